// Condition variables over POSIX threads.
#pragma once

#include <pthread.h>

#include <omu/mutex.h>

typedef pthread_cond_t omu_condition_t;
struct omu_time;

[[nodiscard]] omu_result_t omu_condition_init(omu_condition_t *c);
// The caller must hold m, which is released during the wait and held again on return. Wakeups can
// be spurious, so retest the awaited state in a loop.
[[nodiscard]] omu_result_t omu_condition_wait(omu_condition_t *c, omu_mutex_t *m);
[[nodiscard]] omu_result_t omu_condition_signal(omu_condition_t *c);
[[nodiscard]] omu_result_t omu_condition_broadcast(omu_condition_t *c);
// No thread may still be waiting on c.
[[nodiscard]] omu_result_t omu_condition_destroy(omu_condition_t *c);
// Waits until the absolute time t; "timed out" when it passes first.
[[nodiscard]] omu_result_t omu_condition_waituntil(omu_condition_t *c, omu_mutex_t *m,
                                                  const struct omu_time *t);

// These forms put any result but success through RUNTIME_CHECK; the timed wait has none, as "timed
// out" is an ordinary outcome.
#define WAIT(cp, mp) RUNTIME_CHECK(omu_condition_wait((cp), (mp)) == OMU_R_SUCCESS)
#define SIGNAL(cp) RUNTIME_CHECK(omu_condition_signal((cp)) == OMU_R_SUCCESS)
#define BROADCAST(cp) RUNTIME_CHECK(omu_condition_broadcast((cp)) == OMU_R_SUCCESS)
