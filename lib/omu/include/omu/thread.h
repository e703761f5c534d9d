// Threads and once-only initialisation over POSIX threads.
#pragma once

#include <pthread.h>

#include <omu/result.h>

typedef pthread_t omu_thread_t;
typedef omu_threadresult_t (*omu_threadfunc_t)(omu_threadarg_t);
typedef pthread_once_t omu_once_t;
#define OMU_ONCE_INIT PTHREAD_ONCE_INIT

// Starts func(arg) with a stack of at least 65536 bytes.
[[nodiscard]] omu_result_t omu_thread_create(omu_threadfunc_t func, omu_threadarg_t arg,
                                             omu_thread_t *thread);
[[nodiscard]] omu_result_t omu_thread_join(omu_thread_t thread, omu_threadresult_t *result);
omu_thread_t omu_thread_self(void);
void omu_thread_setconcurrency(unsigned int level);
// Runs func exactly once per process for this control.
[[nodiscard]] omu_result_t omu_once_do(omu_once_t *once, void (*func)(void));
