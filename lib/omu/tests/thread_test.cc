// Threads, mutex blocks, reference counters and the reader-writer lock's
// grant order under its quotas.
#include <omu/condition.h>
#include <omu/mutex.h>
#include <omu/refcount.h>
#include <omu/rwlock.h>
#include <omu/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "poll_peer.h"

namespace {

// Reports its own thread's stack size through arg and hands arg back as the thread's result, so
// the joiner can check both ways out of a thread. If the attributes can't be read, size stays 0
// and the caller's lower bound fails.
void *stack_probe(void *arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t *>(arg) = size;
    return arg;
}

TEST(Thread, CreateAndJoinKeepsLargeDefaultStack) {
    size_t size = 0;
    omu_thread_t t;
    ASSERT_EQ(omu_thread_create(stack_probe, &size, &t), OMU_R_SUCCESS);
    void *ret = nullptr;
    ASSERT_EQ(omu_thread_join(t, &ret), OMU_R_SUCCESS);
    EXPECT_EQ(ret, &size);
    EXPECT_GE(size, 65536u);
}

TEST(Mutexblock, InitLockDestroy) {
    omu_mutex_t block[5];
    ASSERT_EQ(omu_mutexblock_init(block, 5), OMU_R_SUCCESS);
    // Trylock is called by the thread that already holds the mutex and must still report busy, so
    // a second acquire by the owner isn't granted. Each mutex is unlocked again before the block
    // is destroyed.
    for (auto &m : block) {
        LOCK(&m);
        EXPECT_EQ(omu_mutex_trylock(&m), OMU_R_LOCKBUSY);
        UNLOCK(&m);
    }
    EXPECT_EQ(omu_mutexblock_destroy(block, 5), OMU_R_SUCCESS);
}

TEST(Refcount, CountsAndPreconditions) {
    omu_refcount_t ref;
    ASSERT_EQ(omu_refcount_init(&ref, 1), OMU_R_SUCCESS);
    unsigned int n = 0;
    // The count goes 1, 2, 1, 0. Each call stores the new count in n, and the second decrement
    // overwrites the 1 left by the first.
    omu_refcount_increment(&ref, &n);
    EXPECT_EQ(n, 2u);
    omu_refcount_decrement(&ref, &n);
    omu_refcount_decrement(&ref, &n);
    EXPECT_EQ(n, 0u);
    // The death check runs the statement in a child process, so this process's counter is still 0
    // when it is destroyed below.
    EXPECT_DEATH(omu_refcount_decrement(&ref, nullptr), "REQUIRE\\(refs > 0\\) failed");
    omu_refcount_destroy(&ref);
}

// Waits (generously) until the lock shows the wanted numbers of waiters.
void wait_for_waiters(omu_rwlock_t *rwl, unsigned int readers, unsigned int writers) {
    bool ok = poll_peer::eventually([&] {
        LOCK(&rwl->lock);
        bool there = rwl->readers_waiting == readers && rwl->writers_waiting == writers;
        UNLOCK(&rwl->lock);
        return there;
    });
    if (!ok) FAIL() << "waiters never arrived";
}

TEST(Rwlock, ZeroQuotasBecomeFour) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    EXPECT_EQ(rwl.read_quota, 4u);
    EXPECT_EQ(rwl.write_quota, 4u);
    omu_rwlock_destroy(&rwl);
}

TEST(Rwlock, ReadersJoinUntilQuotaWhileWriterWaits) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    // One thread takes both read holds: the lock counts holds, so each one needs its own unlock
    // later.
    RWLOCK(&rwl, omu_rwlocktype_read);
    RWLOCK(&rwl, omu_rwlocktype_read);

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        RWLOCK(&rwl, omu_rwlocktype_write);
        wrote = true;
        RWUNLOCK(&rwl, omu_rwlocktype_write);
    });
    // The writer must already be queued here, since the trylocks below test how many readers may
    // still join ahead of a waiting writer.
    wait_for_waiters(&rwl, 0, 1);

    // Two more readers fit under the read quota of 4; the fifth must queue.
    EXPECT_EQ(omu_rwlock_trylock(&rwl, omu_rwlocktype_read), OMU_R_SUCCESS);
    EXPECT_EQ(omu_rwlock_trylock(&rwl, omu_rwlocktype_read), OMU_R_SUCCESS);
    EXPECT_EQ(rwl.granted, 4u);
    EXPECT_EQ(omu_rwlock_trylock(&rwl, omu_rwlocktype_read), OMU_R_LOCKBUSY);
    EXPECT_FALSE(wrote.load());

    // The writer gets in only after all four read holds are gone; with one left over, the join
    // below would hang.
    for (int i = 0; i < 4; i++) RWUNLOCK(&rwl, omu_rwlocktype_read);
    writer.join();
    EXPECT_TRUE(wrote.load());
    omu_rwlock_destroy(&rwl);
}

TEST(Rwlock, TrylockFailsBehindWaitingReaders) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    // No other thread uses this lock, so the field is set without taking its mutex. It must go
    // back to 0 before the second trylock, which is expected to succeed.
    rwl.readers_waiting = 1;  // as if a reader were queued
    EXPECT_EQ(omu_rwlock_trylock(&rwl, omu_rwlocktype_read), OMU_R_LOCKBUSY);
    rwl.readers_waiting = 0;
    EXPECT_EQ(omu_rwlock_trylock(&rwl, omu_rwlocktype_read), OMU_R_SUCCESS);
    RWUNLOCK(&rwl, omu_rwlocktype_read);
    omu_rwlock_destroy(&rwl);
}

TEST(Rwlock, UpgradeOnlyWhenAlone) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    RWLOCK(&rwl, omu_rwlocktype_read);
    RWLOCK(&rwl, omu_rwlocktype_read);
    // With two read holds the upgrade is refused and leaves both in place. After one unlock the
    // remaining hold is alone and can become a write hold, which must then be released as a write.
    EXPECT_EQ(omu_rwlock_tryupgrade(&rwl), OMU_R_LOCKBUSY);
    RWUNLOCK(&rwl, omu_rwlocktype_read);
    EXPECT_EQ(omu_rwlock_tryupgrade(&rwl), OMU_R_SUCCESS);
    EXPECT_EQ(rwl.type, omu_rwlocktype_write);
    RWUNLOCK(&rwl, omu_rwlocktype_write);
    EXPECT_EQ(rwl.active, 0u);
    EXPECT_EQ(rwl.original, omu_rwlocktype_none);
    omu_rwlock_destroy(&rwl);
}

TEST(Rwlock, DowngradeOfPlainWriteHoldKeepsReadersWaiting) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    RWLOCK(&rwl, omu_rwlocktype_write);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        RWLOCK(&rwl, omu_rwlocktype_read);
        read = true;
        RWUNLOCK(&rwl, omu_rwlocktype_read);
    });
    wait_for_waiters(&rwl, 1, 0);
    // The hold passes from write to read without a gap, so it is released below as a read. The
    // queued reader is let in only by that release, although two readers could share the lock.
    omu_rwlock_downgrade(&rwl);
    // A window in which the reader must stay waiting; it can only miss a
    // wrong wake-up, never fail a right lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(read.load());
    RWUNLOCK(&rwl, omu_rwlocktype_read);
    reader.join();
    EXPECT_TRUE(read.load());
    omu_rwlock_destroy(&rwl);
}

TEST(Rwlock, WritersRunInARowUpToQuota) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    RWLOCK(&rwl, omu_rwlocktype_write);

    std::mutex order_lock;
    std::vector<char> order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(c);
    };
    std::vector<std::thread> threads;
    // Writers start one at a time, each seen in the queue before the next. The write hold above
    // keeps all of them waiting, so the counts can only grow.
    for (int i = 0; i < 6; i++) {
        threads.emplace_back([&] {
            RWLOCK(&rwl, omu_rwlocktype_write);
            note('W');
            RWUNLOCK(&rwl, omu_rwlocktype_write);
        });
        wait_for_waiters(&rwl, 0, unsigned(i + 1));
    }
    threads.emplace_back([&] {
        RWLOCK(&rwl, omu_rwlocktype_read);
        note('R');
        RWUNLOCK(&rwl, omu_rwlocktype_read);
    });
    wait_for_waiters(&rwl, 1, 6);
    // Released only once all seven threads are queued, so the order depends on the quota of 4 and
    // not on thread start-up. The holder plus three writers use up the quota, the reader follows,
    // and the last three writers finish.
    RWUNLOCK(&rwl, omu_rwlocktype_write);
    for (auto &t : threads) t.join();

    // The holder counted as the first of the run: three more writers follow,
    // then the waiting reader gets in before the remaining writers.
    std::string s(order.begin(), order.end());
    EXPECT_EQ(s, "WWWRWWW");
    omu_rwlock_destroy(&rwl);
}

TEST(RwlockDeathTest, DestroyBusyLock) {
    omu_rwlock_t rwl;
    ASSERT_EQ(omu_rwlock_init(&rwl, 0, 0), OMU_R_SUCCESS);
    RWLOCK(&rwl, omu_rwlocktype_read);
    // The failed destroy happens in a child process; here the read hold is intact and is released
    // before the real destroy.
    EXPECT_DEATH(omu_rwlock_destroy(&rwl), "REQUIRE");
    RWUNLOCK(&rwl, omu_rwlocktype_read);
    omu_rwlock_destroy(&rwl);
}

}  // namespace
