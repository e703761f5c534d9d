// Mutexes and blocks of mutexes over POSIX threads. Every lock, unlock and
// destroy whose failure the caller cannot survive is wrapped in
// RUNTIME_CHECK(... == OMU_R_SUCCESS).
#pragma once

#include <pthread.h>

#include <omu/error.h>
#include <omu/result.h>

typedef pthread_mutex_t omu_mutex_t;

// "success", "out of memory" (ENOMEM) or "unexpected error" (reported with
// the caller's file and line).
[[nodiscard]] omu_result_t omu__mutex_init(omu_mutex_t *mp, const char *file, unsigned int line);
#define omu_mutex_init(mp) omu__mutex_init((mp), __FILE_NAME__, __LINE__)

[[nodiscard]] omu_result_t omu_mutex_lock(omu_mutex_t *mp);
[[nodiscard]] omu_result_t omu_mutex_unlock(omu_mutex_t *mp);
// "success" only when the mutex was free.
[[nodiscard]] omu_result_t omu_mutex_trylock(omu_mutex_t *mp);
[[nodiscard]] omu_result_t omu_mutex_destroy(omu_mutex_t *mp);

// Initialises count mutexes; on failure the ones already made are destroyed.
[[nodiscard]] omu_result_t omu_mutexblock_init(omu_mutex_t *block, unsigned int count);
// Destroys them in order; "unexpected error" at the first failure.
[[nodiscard]] omu_result_t omu_mutexblock_destroy(omu_mutex_t *block, unsigned int count);

// Lock and unlock under a runtime check.
#define LOCK(mp) RUNTIME_CHECK(omu_mutex_lock((mp)) == OMU_R_SUCCESS)
#define UNLOCK(mp) RUNTIME_CHECK(omu_mutex_unlock((mp)) == OMU_R_SUCCESS)
#define DESTROYLOCK(mp) RUNTIME_CHECK(omu_mutex_destroy((mp)) == OMU_R_SUCCESS)

#ifdef __cplusplus
// Scoped holder of a mutex: locks on construction, unlocks on destruction.
class omu_lockguard {
public:
    explicit omu_lockguard(omu_mutex_t *mp);
    ~omu_lockguard();
    omu_lockguard(const omu_lockguard &) = delete;
    omu_lockguard &operator=(const omu_lockguard &) = delete;

private:
    omu_mutex_t *mp_;
};
#endif
