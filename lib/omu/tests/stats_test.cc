// Statistics counter sets: counting, wrap-around, the dump's order and its
// zero filter, references, lock-free concurrent updates.
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <omu/stats.h>

#include <atomic>
#include <cstdlib>
#include <latch>

#include <thread>
#include <utility>
#include <vector>

#include "stats_p.h"

namespace {

using Dumped = std::vector<std::pair<int, uint64_t>>;

void collect(omu_statscounter_t counter, uint64_t value, void *arg) {
    static_cast<Dumped *>(arg)->emplace_back(counter, value);
}

struct Stats : testing::Test {
    omu_mem_t *mctx = nullptr;
    omu_stats_t *stats = nullptr;
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_stats_create(mctx, &stats, 5), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (stats != nullptr) omu_stats_detach(&stats);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    // A context of the internal allocator, which honours a quota: with a
    // set of enough counters that each block is a large one, taken from the
    // system, a quota of one byte refuses every block after the first.
    static void quotacontext(omu_mem_t **ctxp) {
        ASSERT_EQ(omu_mem_createx(
                      0, 0, [](void *, size_t size) { return malloc(size); },
                      [](void *, void *ptr) { free(ptr); }, nullptr, ctxp),
                  OMU_R_SUCCESS);
    }
    Dumped dump(unsigned int options) {
        Dumped d;
        omu_stats_dump(stats, collect, &d, options);
        return d;
    }
};

TEST_F(Stats, FreshSetDumpsNothingUnlessAll) {
    EXPECT_EQ(omu_stats_ncounters(stats), 5);
    EXPECT_TRUE(dump(0).empty());
    EXPECT_EQ(dump(OMU_STATSDUMP_ALL), (Dumped{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
}

TEST_F(Stats, CountsAndDumpsInIndexOrder) {
    for (int i = 0; i < 3; i++) omu_stats_increment(stats, 4);
    omu_stats_increment(stats, 1);
    omu_stats_increment(stats, 2);
    omu_stats_decrement(stats, 2);
    EXPECT_EQ(dump(0), (Dumped{{1, 1}, {4, 3}}));
    EXPECT_EQ(dump(OMU_STATSDUMP_ALL), (Dumped{{0, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 3}}));
}

TEST_F(Stats, DecrementAtZeroWraps) {
    omu_stats_decrement(stats, 0);
    EXPECT_EQ(dump(0), (Dumped{{0, UINT64_MAX}}));
    omu_stats_increment(stats, 0);
    EXPECT_TRUE(dump(0).empty());
}

TEST_F(Stats, LastDetachFrees) {
    omu_stats_t *other = nullptr;
    omu_stats_attach(stats, &other);
    EXPECT_EQ(other, stats);
    omu_stats_detach(&stats);
    EXPECT_EQ(stats, nullptr);
    omu_stats_increment(other, 3);  // still alive through the second reference
    Dumped d;
    omu_stats_dump(other, collect, &d, 0);
    EXPECT_EQ(d, (Dumped{{3, 1}}));
    EXPECT_NE(omu_mem_inuse(mctx), 0u);
    omu_stats_detach(&other);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(Stats, ConcurrentUpdatesAreNotLost) {
    constexpr int kThreads = 4, kRounds = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                omu_stats_increment(stats, 0);
                omu_stats_increment(stats, 1);
                omu_stats_decrement(stats, 1);
            }
        });
    // A dump while the counters move must not disturb them.
    for (int i = 0; i < 100; i++) (void)dump(0);
    for (auto &t : threads) t.join();
    EXPECT_EQ(dump(0), (Dumped{{0, uint64_t(kThreads) * kRounds}}));
}

// Each thread counts into a block of its own; a read adds them up. The
// updates of one counter spread over threads (more threads than blocks, so
// some share one) must add up exactly, a decrement in one thread must cancel
// an increment in another, and every block must go with the set.
TEST_F(Stats, UpdatesFromManyThreadsAddUp) {
    constexpr int kThreads = 40, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                omu_stats_increment(stats, 2);
                // Even threads add to counter 3, odd ones take away: the
                // halves cancel only when the blocks are summed.
                if (t % 2 == 0)
                    omu_stats_increment(stats, 3);
                else
                    omu_stats_decrement(stats, 3);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(dump(0), (Dumped{{2, uint64_t(kThreads) * kRounds}}));
    // The blocks made by the threads are the set's and go with it.
    omu_stats_detach(&stats);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

// Only some threads have a slot of their own (updated with plain stores);
// the rest share slot 0 and must update it atomically. Twice as many
// threads as slots, all counting at once, so that at least half of them
// hammer the shared block together: a lost update there shows as a short
// total, one in an own block as well.
TEST_F(Stats, SharedSlotAndOwnSlotsAddUpUnderContention) {
    constexpr int kThreads = 2 * int(OMU_STATS_SHARDS), kRounds = 20000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; i++) {
                omu_stats_increment(stats, 0);
                omu_stats_increment(stats, 4);
                omu_stats_decrement(stats, 4);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(dump(0), (Dumped{{0, uint64_t(kThreads) * kRounds}}));
}

// A thread that ends gives its slot back and a later thread takes it over:
// rounds of threads, each round as many as there are slots and all counting
// at once. A slot handed to two live threads loses updates; one given back
// while its first owner still counts does too.
TEST_F(Stats, SlotsOfEndedThreadsAreTakenOverWithoutLoss) {
    constexpr int kRounds = 4, kThreads = int(OMU_STATS_SHARDS), kCounts = 20000;
    for (int round = 0; round < kRounds; round++) {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kCounts; i++) omu_stats_increment(stats, 1);
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(dump(0), (Dumped{{1, uint64_t(round + 1) * kThreads * kCounts}}));
    }
}

// A thread whose own block cannot be made (the context's quota reached)
// counts into the shared block instead, atomically, on every update until
// a block can be had; then into its own. Threads made while the quota
// holds, all counting at once, then the same threads after it is lifted:
// nothing may be lost or counted twice on either side of the change.
TEST_F(Stats, OwnSlotWithoutABlockCountsInTheSharedOne) {
    constexpr int kThreads = 4, kCounts = 5000;
    // A set of blocks a quota can refuse (quotacontext).
    omu_mem_t *quotactx = nullptr;
    ASSERT_NO_FATAL_FAILURE(quotacontext(&quotactx));
    omu_stats_detach(&stats);
    ASSERT_EQ(omu_stats_create(quotactx, &stats, 400), OMU_R_SUCCESS);
    omu__mem_setquota(quotactx, 1);
    std::latch quota_lifted(1);
    std::latch counted(kThreads), start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kCounts; i++) {
                omu_stats_increment(stats, 1);
                omu_stats_increment(stats, 2);
                omu_stats_decrement(stats, 2);
            }
            counted.count_down();
            quota_lifted.wait();
            for (int i = 0; i < kCounts; i++) omu_stats_increment(stats, 1);
        });
    auto blocks = [&] {
        int n = 0;
        for (auto &shard : stats->shards) n += shard.load() != nullptr;
        return n;
    };
    counted.wait();
    EXPECT_EQ(blocks(), 1);  // the shared one only: every update went there
    EXPECT_EQ(dump(0), (Dumped{{1, uint64_t(kThreads) * kCounts}}));
    omu__mem_setquota(quotactx, 0);
    quota_lifted.count_down();
    for (auto &t : threads) t.join();
    EXPECT_EQ(blocks(), 1 + kThreads);
    EXPECT_EQ(dump(0), (Dumped{{1, 2 * uint64_t(kThreads) * kCounts}}));
    omu_stats_detach(&stats);
    EXPECT_EQ(omu_mem_inuse(quotactx), 0u);
    omu_mem_destroy(&quotactx);
}

// Two counters counted in one call land as two increments would, on the
// fast path of a thread with its own block and on the general path (a
// thread's first update, and every update into the shared block while a
// quota refuses the thread's own). The same counter twice counts twice.
TEST_F(Stats, IncrementOfTwoMatchesTwoIncrements) {
    const std::pair<int, int> pairs[] = {{0, 1}, {3, 3}, {4, 0}, {2, 4}, {1, 1}};
    auto run = [&](omu_stats_t *set, bool paired) {
        std::thread([&] {
            for (int round = 0; round < 3; round++)
                for (int i = 0; i <= round; i++)
                    for (auto [a, b] : pairs) {
                        if (paired) {
                            omu_stats_increment2(set, a, b);
                        } else {
                            omu_stats_increment(set, a);
                            omu_stats_increment(set, b);
                        }
                    }
        }).join();
        Dumped d;
        omu_stats_dump(set, collect, &d, 0);
        return d;
    };
    const Dumped expected = {{0, 12}, {1, 18}, {2, 6}, {3, 12}, {4, 12}};
    omu_stats_t *single = nullptr;
    ASSERT_EQ(omu_stats_create(mctx, &single, 5), OMU_R_SUCCESS);
    EXPECT_EQ(run(single, false), expected);
    EXPECT_EQ(run(stats, true), expected);
    omu_stats_detach(&single);

    // Into the shared block: a context whose quota refuses every block
    // after the set's first (large blocks, taken from the system).
    omu_mem_t *quotactx = nullptr;
    ASSERT_NO_FATAL_FAILURE(quotacontext(&quotactx));
    omu_stats_t *shared = nullptr;
    ASSERT_EQ(omu_stats_create(quotactx, &shared, 400), OMU_R_SUCCESS);
    omu__mem_setquota(quotactx, 1);
    EXPECT_EQ(run(shared, true), expected);
    int blocks = 0;
    for (auto &shard : shared->shards) blocks += shard.load() != nullptr;
    EXPECT_EQ(blocks, 1);
    omu__mem_setquota(quotactx, 0);
    omu_stats_detach(&shared);
    EXPECT_EQ(omu_mem_inuse(quotactx), 0u);
    omu_mem_destroy(&quotactx);
}

// A thread's own block, handed out for the caller to count in: the same
// block on every call of the thread, another thread's is another, and
// counts stored through it add up with the set's calls in the dump. A
// thread in the shared block (its own refused by a quota) gets none and
// counts through the calls.
TEST_F(Stats, OwnBlockIsTheThreadsAndCountsWithTheCalls) {
    auto bump = [](std::atomic<omu_stat_t> &c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    };
    // Both threads live at once: an ended thread's slot (and block) would
    // pass on to the next.
    std::atomic<omu_stat_t> *blocks[2] = {};
    std::latch both(2);
    std::vector<std::thread> threads;
    for (auto &b : blocks)
        threads.emplace_back([&] {
            b = omu_stats_ownblock(stats);
            both.arrive_and_wait();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(omu_stats_ownblock(stats), b);
            bump(b[1]);
            omu_stats_increment(stats, 1);
            omu_stats_increment2(stats, 4, 1);
            bump(b[4]);
        });
    for (auto &t : threads) t.join();
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_EQ(dump(0), (Dumped{{1, 6}, {4, 4}}));

    omu_mem_t *quotactx = nullptr;
    ASSERT_NO_FATAL_FAILURE(quotacontext(&quotactx));
    omu_stats_t *shared = nullptr;
    ASSERT_EQ(omu_stats_create(quotactx, &shared, 400), OMU_R_SUCCESS);
    omu__mem_setquota(quotactx, 1);
    std::thread([&] {
        EXPECT_EQ(omu_stats_ownblock(shared), nullptr);
        omu_stats_increment(shared, 7);
    }).join();
    omu__mem_setquota(quotactx, 0);
    Dumped d;
    omu_stats_dump(shared, collect, &d, 0);
    EXPECT_EQ(d, (Dumped{{7, 1}}));
    omu_stats_detach(&shared);
    EXPECT_EQ(omu_mem_inuse(quotactx), 0u);
    omu_mem_destroy(&quotactx);
}

using StatsDeath = Stats;

TEST_F(StatsDeath, CounterOutOfRange) {
    EXPECT_DEATH(omu_stats_increment(stats, 5), "REQUIRE");
    EXPECT_DEATH(omu_stats_decrement(stats, -1), "REQUIRE");
    EXPECT_DEATH(omu_stats_increment2(stats, 0, 5), "REQUIRE");
    EXPECT_DEATH(omu_stats_increment2(stats, -1, 0), "REQUIRE");
}

}  // namespace
