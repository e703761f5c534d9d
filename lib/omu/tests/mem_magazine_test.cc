// Memory contexts shared by threads: the gets and puts a thread serves from
// its own magazine while the context's lock is taken are counted exactly in
// every figure the context reports, blocks got on one thread and put on
// another balance, and the magazines give their pieces back when the thread
// ends and when the context goes.
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mem_p.h"
#include "mem_peer.h"

namespace {

using namespace mem_peer;

// A thread that runs one step at a time on request and stays alive between
// steps, so its magazine lives as long as the test wants.
class Runner {
   public:
    Runner() : thread_([this] { loop(); }) {}
    ~Runner() { stop(); }
    void run(std::function<void()> f) {
        std::unique_lock<std::mutex> l(mu_);
        work_ = std::move(f);
        has_work_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !has_work_; });
    }
    // Ends the thread and waits until its exit (and the magazine's return)
    // is complete.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            quit_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

   private:
    void loop() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return has_work_ || quit_; });
            if (has_work_) {
                // Run without the runner's lock: the step takes the
                // context's locks, which the test may hold meanwhile.
                l.unlock();
                work_();
                l.lock();
                has_work_ = false;
                cv_.notify_all();
                continue;
            }
            return;
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> work_;
    bool has_work_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Holds the context's lock the way a busy thread would, so a get or put on
// another thread finds it taken.
struct Busy {
    omu__mem *c;
    explicit Busy(omu_mem_t *m) : c(priv(m)) { EXPECT_EQ(pthread_mutex_lock(&c->lock), 0); }
    ~Busy() { EXPECT_EQ(pthread_mutex_unlock(&c->lock), 0); }
};

std::string stats_of(omu_mem_t *m) {
    return capture([m](FILE *out) { omu__mem_stats(m, out); });
}

unsigned long freefrags(omu_mem_t *m) {
    (void)omu_mem_inuse(m);  // counts every thread's notes first
    unsigned long n = 0;
    for (size_t i = 0; i <= priv(m)->max_size; i++) n += priv(m)->stats[i].freefrags;
    return n;
}

class MemMagazine : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        if (mctx != nullptr) omu_mem_destroy(&mctx);
    }
    omu_mem_t *mctx = nullptr;
};

TEST_F(MemMagazine, GotOnOneThreadPutOnAnotherCountsExactly) {
    Runner a, b;
    a.run([&] { omu__mem_magstock(priv(mctx), 37); });
    b.run([&] { omu__mem_magstock(priv(mctx), 37); });
    const unsigned long free_before = freefrags(mctx);
    EXPECT_GT(free_before, 0u);

    // Five gets on a while the lock is taken: none can wait for the lock (the
    // step would never end), so all come from a's magazine.
    std::vector<void *> blocks;
    {
        Busy busy(mctx);
        a.run([&] {
            for (int i = 0; i < 5; i++) {
                void *p = omu_mem_get(mctx, 37);
                ASSERT_NE(p, nullptr);
                memset(p, 0x5A, 37);
                blocks.push_back(p);
            }
        });
    }
    ASSERT_EQ(blocks.size(), 5u);
    for (size_t i = 0; i < blocks.size(); i++)
        for (size_t j = i + 1; j < blocks.size(); j++) EXPECT_NE(blocks[i], blocks[j]);
    // Read while a still holds its notes: the figures count them.
    EXPECT_EQ(omu_mem_inuse(mctx), 5u * 40u);
    EXPECT_NE(stats_of(mctx).find("     37:           5 gets,           5 rem\n"), std::string::npos)
        << stats_of(mctx);
    EXPECT_EQ(freefrags(mctx), free_before - 5);
    EXPECT_EQ(priv(mctx)->maxinuse, 5u * 40u);

    // Put back on b, again with the lock taken: into b's magazine.
    {
        Busy busy(mctx);
        b.run([&] {
            for (void *p : blocks) omu_mem_put(mctx, p, 37);
        });
    }
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_EQ(freefrags(mctx), free_before);
    EXPECT_NE(stats_of(mctx).find("     37:           5 gets,           0 rem"), std::string::npos)
        << stats_of(mctx);

    // b ends holding more pieces than it took: they all go back to the
    // context's free lists, and a get on this thread finds them.
    b.stop();
    EXPECT_EQ(freefrags(mctx), free_before);
    omu__mem *c = priv(mctx);
    unsigned int listed = 0;
    {
        Busy busy(mctx);
        for (omu__memelement *e = c->freelists[40]; e != nullptr;) {
            listed++;
            OMU__MEM_UNPOISON(e, sizeof(*e));
            omu__memelement *next = e->next;
            OMU__MEM_POISON(e, 40);
            e = next;
        }
    }
    // a still keeps its three; everything else of size 40 is listed.
    EXPECT_EQ(listed, c->stats[40].freefrags - 3);
    a.stop();
}

TEST_F(MemMagazine, AMagazineServesItsOwnerWithoutTheLockAndIsCounted) {
    // Once a thread has a magazine it serves itself from it first, whether
    // or not the lock is taken just then; what it puts lands there, and its
    // notes are counted by every reader and at its end.
    std::vector<void *> blocks;
    for (int i = 0; i < 6; i++) blocks.push_back(omu_mem_get(mctx, 72));
    Runner b;
    b.run([&] {
        omu__mem_magstock(priv(mctx), 72);
        void *p = omu_mem_get(mctx, 72);
        omu_mem_put(mctx, p, 72);
        for (void *q : blocks) omu_mem_put(mctx, q, 72);
    });
    ASSERT_NE(priv(mctx)->mags.head, nullptr);  // b's magazine
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_NE(stats_of(mctx).find("     72:           7 gets,           0 rem"), std::string::npos)
        << stats_of(mctx);
    const unsigned long free_before = freefrags(mctx);
    b.stop();
    EXPECT_EQ(priv(mctx)->mags.head, nullptr);  // given back at b's end
    EXPECT_EQ(freefrags(mctx), free_before);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(MemMagazine, APutOnAnotherThreadIsNoStrayPut) {
    // The get is an uncounted note of a; the put on this thread takes the
    // lock and finds no block of the size counted out. It must count a's
    // notes first instead of failing the put.
    Runner a;
    a.run([&] { omu__mem_magstock(priv(mctx), 100); });
    void *p = nullptr;
    {
        Busy busy(mctx);
        a.run([&] { p = omu_mem_get(mctx, 100); });
    }
    ASSERT_NE(p, nullptr);
    omu_mem_put(mctx, p, 100);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_NE(stats_of(mctx).find("    100:           1 gets,           0 rem"), std::string::npos);
    a.stop();
}

TEST_F(MemMagazine, ALeakOnAMagazineIsSeenAtDestroy) {
    // A block served from a magazine and never put is reported by the check
    // at destroy like any other.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            omu_mem_t *m = nullptr;
            if (omu_mem_create(0, 0, &m) != OMU_R_SUCCESS) abort();
            Runner a;
            a.run([&] { omu__mem_magstock(priv(m), 24); });
            {
                Busy busy(m);
                a.run([&] { (void)omu_mem_get(m, 24); });
            }
            omu_mem_destroy(&m);
        },
        "INSIST\\(ctx->stats\\[i\\]\\.gets == 0U\\)");
}

TEST_F(MemMagazine, DestroyWhileAThreadKeepsAMagazine) {
    // The context goes while a still has pieces and notes for it; a's later
    // use of another context and its end touch nothing of the first.
    omu_mem_t *other = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &other), OMU_R_SUCCESS);
    Runner a;
    a.run([&] { omu__mem_magstock(priv(mctx), 64); });
    void *p = nullptr;
    {
        Busy busy(mctx);
        a.run([&] { p = omu_mem_get(mctx, 64); });
    }
    a.run([&] { omu_mem_put(mctx, p, 64); });
    omu_mem_destroy(&mctx);
    a.run([&] {
        omu__mem_magstock(priv(other), 64);
        void *q = omu_mem_get(other, 64);
        omu_mem_put(other, q, 64);
    });
    a.stop();
    EXPECT_EQ(omu_mem_inuse(other), 0u);
    omu_mem_destroy(&other);
}

TEST_F(MemMagazine, WaterMarksTurnMagazinesOff) {
    // With a high mark every get must see exact use to decide the call, so
    // the magazines stop serving and their notes are counted at once.
    Runner a;
    a.run([&] { omu__mem_magstock(priv(mctx), 40); });
    void *p = nullptr;
    {
        Busy busy(mctx);
        a.run([&] { p = omu_mem_get(mctx, 40); });
    }
    int calls = 0;
    omu_mem_setwater(
        mctx, [](void *arg, int) { ++*static_cast<int *>(arg); }, &calls, 1000, 500);
    EXPECT_FALSE(priv(mctx)->magok);
    EXPECT_EQ(priv(mctx)->inuse, 40u);  // counted without another reader
    // A thread meeting the taken lock now waits for it: run it unblocked.
    a.run([&] {
        omu__mem_magstock(priv(mctx), 40);  // no magazine while water is set
        void *q = omu_mem_get(mctx, 40);
        omu_mem_put(mctx, q, 40);
    });
    omu_mem_setwater(mctx, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(priv(mctx)->magok);
    a.run([&] { omu_mem_put(mctx, p, 40); });
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_EQ(calls, 0);
    a.stop();
}

TEST_F(MemMagazine, ThreadsHandingBlocksOnBalance) {
    // Each thread gets blocks and hands them to the next thread, which puts
    // them: most puts land on another thread than their get, under real
    // contention. The totals come back exact and every block is whole.
    constexpr int kThreads = 4, kRounds = 4000;
    struct Mailbox {
        std::mutex mu;
        std::deque<std::pair<void *, size_t>> q;
    } boxes[kThreads];
    std::vector<std::thread> threads;
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Mailbox &mine = boxes[t], &next = boxes[(t + 1) % kThreads];
            for (int i = 0; i < kRounds; i++) {
                size_t size = size_t(1 + (i * 53 + t * 7) % 600);
                void *p = omu_mem_get(mctx, size);
                memset(p, (unsigned char)size, size);
                {
                    std::lock_guard<std::mutex> l(next.mu);
                    next.q.emplace_back(p, size);
                }
                std::pair<void *, size_t> got{nullptr, 0};
                {
                    std::lock_guard<std::mutex> l(mine.mu);
                    if (!mine.q.empty()) {
                        got = mine.q.front();
                        mine.q.pop_front();
                    }
                }
                if (got.first != nullptr) {
                    auto *b = static_cast<unsigned char *>(got.first);
                    for (size_t j = 0; j < got.second; j++)
                        if (b[j] != (unsigned char)got.second) bad[t]++;
                    omu_mem_put(mctx, got.first, got.second);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], 0) << t;
    for (auto &box : boxes)
        for (auto &[p, size] : box.q) omu_mem_put(mctx, p, size);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    unsigned long total = 0, out = 0;
    for (size_t i = 0; i <= 1100; i++) {
        total += priv(mctx)->stats[i].totalgets;
        out += priv(mctx)->stats[i].gets;
    }
    EXPECT_EQ(total, unsigned(kThreads * kRounds));
    EXPECT_EQ(out, 0u);
    EXPECT_LE(priv(mctx)->maxinuse, priv(mctx)->total);
}

// While one thread's count of every magazine's notes goes on, blocks keep
// moving from one magazine to another. A block whose put is counted while
// its get, made after its magazine was counted, is not would make the
// count one short: a put that finds its size's count at zero would then be
// taken for a stray put and stop the process.
TEST_F(MemMagazine, CountsTakenWhileBlocksMoveBetweenMagazinesNeverRunShort) {
    constexpr size_t kSize = 88;
    constexpr int kMovers = 4;
    std::atomic<bool> stop{false};
    // One slot per mover pair: the getter leaves a block, the putter takes it.
    std::atomic<void *> slots[kMovers];
    for (auto &s : slots) s.store(nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMovers; i++) {
        threads.emplace_back([&, i] {
            omu__mem_magstock(priv(mctx), kSize);
            while (!stop.load(std::memory_order_relaxed)) {
                void *p = omu_mem_get(mctx, kSize);
                void *expected = nullptr;
                while (!slots[i].compare_exchange_weak(expected, p) &&
                       !stop.load(std::memory_order_relaxed))
                    expected = nullptr;
                if (expected != nullptr) omu_mem_put(mctx, p, kSize);
            }
        });
        threads.emplace_back([&, i] {
            omu__mem_magstock(priv(mctx), kSize);
            while (!stop.load(std::memory_order_relaxed)) {
                void *p = slots[i].exchange(nullptr);
                if (p != nullptr) omu_mem_put(mctx, p, kSize);
            }
        });
    }
    // The only block of the size the counted figures can rely on: each
    // report counts every magazine, and the block's put afterwards goes
    // through the lock and its check.
    void *mine = omu_mem_get(mctx, kSize);
    for (int round = 0; round < 60000; round++) {
        EXPECT_GE(omu_mem_inuse(mctx), kSize);
        omu_mem_put(mctx, mine, kSize);
        mine = omu_mem_get(mctx, kSize);
    }
    stop = true;
    for (auto &t : threads) t.join();
    for (auto &s : slots)
        if (void *p = s.exchange(nullptr)) omu_mem_put(mctx, p, kSize);
    omu_mem_put(mctx, mine, kSize);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

}  // namespace
