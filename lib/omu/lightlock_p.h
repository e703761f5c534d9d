// A light lock for the runtime's per-object locks that are taken and given
// back several times for every request (a task's: posting an event, the
// turn before and after its action; a socket's: queueing a read or a
// write), almost never waited for and held for a few instructions. Inline,
// a compare-exchange to take and an exchange to give back, a futex only
// when another thread waits; spelled like a mutex (LOCK, UNLOCK,
// DESTROYLOCK, omu_mutex_init, omu_mutex_trylock). Not for use with a
// condition variable.
#pragma once

#include <omu/mutex.h>
#include <omu/result.h>

#include <atomic>
#include <cstdint>

struct omu__lightlock {
    std::atomic<uint32_t> state{0};  // 0 free, 1 held, 2 held and maybe waited for
};

void omu__lightlock_wait(omu__lightlock *lock);  // out of line: the contended take
void omu__lightlock_wake(omu__lightlock *lock);  // out of line: wakes one waiter

inline omu_result_t omu__mutex_init(omu__lightlock *lock, const char *, unsigned int) {
    lock->state.store(0, std::memory_order_relaxed);
    return OMU_R_SUCCESS;
}
inline omu_result_t omu_mutex_lock(omu__lightlock *lock) {
    uint32_t expected = 0;
    if (!lock->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[unlikely]]
        omu__lightlock_wait(lock);
    return OMU_R_SUCCESS;
}
inline omu_result_t omu_mutex_unlock(omu__lightlock *lock) {
    if (lock->state.exchange(0, std::memory_order_release) == 2) [[unlikely]]
        omu__lightlock_wake(lock);
    return OMU_R_SUCCESS;
}
// "success" only when the lock was free.
inline omu_result_t omu_mutex_trylock(omu__lightlock *lock) {
    uint32_t expected = 0;
    return lock->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)
               ? OMU_R_SUCCESS
               : OMU_R_LOCKBUSY;
}
// "unexpected error" when the lock is held.
inline omu_result_t omu_mutex_destroy(omu__lightlock *lock) {
    return lock->state.load(std::memory_order_relaxed) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

// Scoped holder of a light lock.
class omu__lightguard {
public:
    explicit omu__lightguard(omu__lightlock *lock) : lock_(lock) { LOCK(lock_); }
    ~omu__lightguard() { UNLOCK(lock_); }
    omu__lightguard(const omu__lightguard &) = delete;
    omu__lightguard &operator=(const omu__lightguard &) = delete;

private:
    omu__lightlock *lock_;
};
