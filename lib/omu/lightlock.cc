// The slow paths of the light lock: waiting for it and waking a waiter.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lightlock_p.h"

// The contended take of a light lock: spins a little (the holder keeps it
// for a few instructions), then marks it waited for and sleeps on it until
// an exchange finds it free. Whoever takes it this way leaves it marked, so
// its release wakes the next waiter, if any.
void omu__lightlock_wait(omu__lightlock *lock) {
    for (unsigned int spins = 0; spins < 16; spins++) {
        uint32_t expected = 0;
        if (lock->state.load(std::memory_order_relaxed) == 0 &&
            lock->state.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    while (lock->state.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&lock->state), FUTEX_WAIT_PRIVATE, 2,
                nullptr, nullptr, 0);
}

void omu__lightlock_wake(omu__lightlock *lock) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&lock->state), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}
