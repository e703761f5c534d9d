// Memory contexts: size classes and their accounting, fills and overrun
// checks, quotas, water marks, size-header blocks, tracking and dumps, and
// the checks made at destruction.
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <omu/util.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mem_p.h"
#include "mem_peer.h"

namespace {

using namespace mem_peer;

// Reads and writes memory that the allocator marks unusable for the
// sanitizer, to look at fills and to plant overruns the way a stray write
// from code outside the sanitizer's view would.
__attribute__((no_sanitize("address"))) unsigned char peek(const void *p, size_t i) {
    return static_cast<const volatile unsigned char *>(p)[i];
}
__attribute__((no_sanitize("address"))) void poke(void *p, size_t i, unsigned char v) {
    static_cast<volatile unsigned char *>(p)[i] = v;
}

std::string stats_of(omu_mem_t *m) {
    return capture([m](FILE *out) { omu__mem_stats(m, out); });
}

class Mem : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        if (mctx != nullptr) omu_mem_destroy(&mctx);
    }
    omu_mem_t *mctx = nullptr;
};

TEST_F(Mem, CreatedWithDefaults) {
    omu__mem *c = priv(mctx);
    EXPECT_EQ(mctx->impmagic, OMU_MAGIC('M', 'e', 'm', 'C'));
    EXPECT_EQ(mctx->magic, OMU_MAGIC('A', 'm', 'c', 'x'));
    EXPECT_EQ(mctx->impmagic, 0x4D656D43u);
    EXPECT_EQ(c->max_size, 1100u);
    EXPECT_EQ(c->mem_target, 4096u);
    EXPECT_EQ(c->flags, OMU_MEMCREATE_INTERNAL);
    EXPECT_EQ(omu_mem_references(mctx), 1u);
    EXPECT_STREQ(omu_mem_getname(mctx), "");
    EXPECT_EQ(omu_mem_gettag(mctx), nullptr);
    EXPECT_EQ(omu_mem_getquota(mctx), 0u);
    EXPECT_EQ(c->total, 0u);
    EXPECT_EQ(c->debuglist, nullptr);
    // The table's slots hold the functions in the documented order.
    EXPECT_EQ(mctx->methods->memget, &omu___mem_get);
    EXPECT_EQ(mctx->methods->memstrdup, &omu___mem_strdup);
    EXPECT_EQ(mctx->methods->inuse, &omu__mem_inuse);
    EXPECT_EQ(mctx->methods->mpcreate, &omu__mempool_create);
    EXPECT_EQ(stats_of(mctx), "");
}

// One get on a fresh context: where it is counted and what it costs.
TEST(MemSizes, OneGetOnAFreshContext) {
    struct Case {
        size_t size;
        size_t inuse;       // quantized for small blocks, exact for large ones
        size_t total;       // one chunk for small, the block itself for large
        const char *stats;  // the whole statistics print
    } cases[] = {
        {0, 8, 262144, "      0:           1 gets,           1 rem\n"},
        {1, 8, 262144, "      1:           1 gets,           1 rem\n"},
        {13, 16, 262144, "     13:           1 gets,           1 rem\n"},
        {16, 16, 262144, "     16:           1 gets,           1 rem (1 bl, 255 ff)\n"},
        {40, 40, 262144, "     40:           1 gets,           1 rem (1 bl, 101 ff)\n"},
        {1096, 1096, 262144, "   1096:           1 gets,           1 rem (1 bl, 2 ff)\n"},
        {1097, 1097, 1097, ">= 1100:           1 gets,           1 rem\n"},
        {1100, 1100, 1100, ">= 1100:           1 gets,           1 rem\n"},
        {70000, 70000, 70000, ">= 1100:           1 gets,           1 rem\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        omu_mem_t *m = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
        void *p = omu_mem_get(m, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(omu_mem_inuse(m), c.inuse);
        EXPECT_EQ(priv(m)->total, c.total);
        EXPECT_EQ(stats_of(m), c.stats);
        omu_mem_put(m, p, c.size);
        EXPECT_EQ(omu_mem_inuse(m), 0u);
        // Chunks stay with the context; large blocks go back at once.
        EXPECT_EQ(priv(m)->total, c.total == 262144 ? 262144u : 0u);
        omu_mem_destroy(&m);
    }
}

TEST_F(Mem, FirstSmallGetCutsOneChunk) {
    omu__mem *c = priv(mctx);
    void *p = omu_mem_get(mctx, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c->basic_table_count, 1u);
    EXPECT_EQ(c->basic_table_size, 1024u);
    EXPECT_EQ(c->total, 64u * 4096u);
    // 102 pieces of 40 from one block, one handed out; the 16-byte
    // leftover is a free piece of its own size.
    EXPECT_EQ(c->stats[40].blocks, 1u);
    EXPECT_EQ(c->stats[40].freefrags, 101u);
    EXPECT_EQ(c->stats[16].freefrags, 1u);
    EXPECT_EQ(c->stats[16].blocks, 0u);
    EXPECT_EQ(c->highest - c->lowest + 1, 262144);
    // The pieces of a block are consecutive; a returned piece is reused first.
    void *q = omu_mem_get(mctx, 40);
    EXPECT_EQ(static_cast<char *>(q) - static_cast<char *>(p), 40);
    omu_mem_put(mctx, q, 40);
    EXPECT_EQ(omu_mem_get(mctx, 33), q);  // 33 quantizes to 40 as well
    EXPECT_EQ(omu_mem_get(mctx, 16), static_cast<char *>(p) + 102 * 40);  // the leftover
    EXPECT_EQ(stats_of(mctx),
              "     16:           1 gets,           1 rem\n"
              "     33:           1 gets,           1 rem\n"
              "     40:           2 gets,           1 rem (1 bl, 100 ff)\n");
    omu_mem_put(mctx, static_cast<char *>(p) + 102 * 40, 16);
    omu_mem_put(mctx, q, 33);
    omu_mem_put(mctx, p, 40);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_EQ(c->stats[40].freefrags, 102u);
    EXPECT_EQ(c->stats[16].freefrags, 1u);
}

TEST_F(Mem, BlocksAndChunksRunOutInTurn) {
    omu__mem *c = priv(mctx);
    // 1096-byte pieces: three per block, 192 per chunk.
    std::vector<void *> v;
    for (int i = 0; i < 193; i++) v.push_back(omu_mem_get(mctx, 1096));
    EXPECT_EQ(c->basic_table_count, 2u);
    EXPECT_EQ(c->total, 2u * 262144u);
    EXPECT_EQ(c->stats[1096].blocks, 65u);
    EXPECT_EQ(c->stats[1096].freefrags, 2u);
    EXPECT_EQ(c->stats[808].freefrags, 65u);  // one leftover per block
    EXPECT_EQ(omu_mem_inuse(mctx), 193u * 1096u);
    for (void *p : v) omu_mem_put(mctx, p, 1096);
    EXPECT_EQ(c->total, 2u * 262144u);
}

TEST_F(Mem, FillsOnGetAndPut) {
    auto *p = static_cast<unsigned char *>(omu_mem_get(mctx, 13));
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(peek(p, i), 0xBE) << i;
    memset(p, 0, 13);
    omu_mem_put(mctx, p, 13);
    // The first word holds the free-list link; the rest is the put fill.
    for (size_t i = 8; i < 16; i++) EXPECT_EQ(peek(p, i), 0xDE) << i;

    auto *big = static_cast<unsigned char *>(omu_mem_get(mctx, 2000));
    for (size_t i = 0; i < 2000; i++) ASSERT_EQ(big[i], 0xBE) << i;
    omu_mem_put(mctx, big, 2000);
}

TEST(MemDeathTest, OverrunOfTheSlackIsCaughtAtPut) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    auto *p = static_cast<unsigned char *>(omu_mem_get(m, 13));
    EXPECT_DEATH(
        {
            poke(p, 13, 0);
            omu_mem_put(m, p, 13);
        },
        "mem\\.cc:[0-9]+: INSIST\\(bytes\\[i\\] == OMU__MEM_FILLGET\\) failed");
    // Writing the last byte of the slack is caught as well.
    EXPECT_DEATH(
        {
            poke(p, 15, 0);
            omu_mem_put(m, p, 13);
        },
        "INSIST\\(bytes\\[i\\] == OMU__MEM_FILLGET\\) failed");
    omu_mem_put(m, p, 13);
    omu_mem_destroy(&m);
}

TEST(MemDeathTest, OverrunOfTheGuardByteIsCaughtAtPut) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create2(0, 0, &m, 0), OMU_R_SUCCESS);
    auto *p = static_cast<unsigned char *>(omu_mem_get(m, 13));
    EXPECT_DEATH(
        {
            poke(p, 13, 0);
            omu_mem_put(m, p, 13);
        },
        "mem\\.cc:[0-9]+: INSIST\\(bytes\\[size\\] == OMU__MEM_FILLGET\\) failed");
    omu_mem_put(m, p, 13);
    omu_mem_destroy(&m);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizer the stray write itself is reported, in both kinds of
// context, while a write inside the block is fine.
TEST(MemDeathTest, SanitizerSeesTheOverrunAtOnce) {
    for (unsigned int flags : {OMU_MEMCREATE_INTERNAL, 0u}) {
        omu_mem_t *m = nullptr;
        ASSERT_EQ(omu_mem_create2(0, 0, &m, flags), OMU_R_SUCCESS);
        auto *p = static_cast<volatile unsigned char *>(omu_mem_get(m, 13));
        p[12] = 1;
        EXPECT_DEATH(p[13] = 1, "use-after-poison|heap-buffer-overflow");
        omu_mem_put(m, const_cast<unsigned char *>(p), 13);
        EXPECT_DEATH((void)p[0], "use-after-(poison|free)");  // a put block is off limits
        omu_mem_destroy(&m);
    }
}
#endif

TEST(MemDeathTest, PutMisuse) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 24);
    EXPECT_DEATH(omu_mem_put(m, nullptr, 24), "REQUIRE\\(ptr != nullptr\\) failed");
    // Putting back a size that was never got (same piece size, other bucket).
    EXPECT_DEATH(omu_mem_put(m, p, 17), "INSIST\\(ctx->stats\\[size\\]\\.gets != 0U\\) failed");
    omu_mem_t bogus = {};
    EXPECT_DEATH((void)omu_mem_get(&bogus, 8), "REQUIRE\\(VALID_CONTEXT\\(ctx\\)\\) failed");
    omu_mem_put(m, p, 24);
    omu_mem_destroy(&m);
}

TEST(MemNoInternal, CountsEveryByteEverHandedOut) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create2(0, 0, &m, 0), OMU_R_SUCCESS);
    omu__mem *c = priv(m);
    EXPECT_EQ(c->freelists, nullptr);
    void *a = omu_mem_get(m, 13);
    void *b = omu_mem_get(m, 5000);
    EXPECT_EQ(omu_mem_inuse(m), 5013u);  // exact sizes, no quantum
    EXPECT_EQ(c->total, 5013u);
    omu_mem_put(m, a, 13);
    omu_mem_put(m, b, 5000);
    EXPECT_EQ(omu_mem_inuse(m), 0u);
    EXPECT_EQ(c->total, 5013u);  // never decreased
    // No quota applies without the internal allocator.
    omu_mem_setquota(m, 100);
    void *d = omu_mem_get(m, 1000);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(stats_of(m),
              "     13:           1 gets,           0 rem\n"
              "   1000:           1 gets,           1 rem\n"
              ">= 1100:           1 gets,           0 rem\n");
    omu_mem_put(m, d, 1000);
    omu_mem_destroy(&m);
}

TEST(MemNoLock, WorksWithoutAMutex) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create2(0, 0, &m, OMU_MEMCREATE_NOLOCK | OMU_MEMCREATE_INTERNAL),
              OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 100);
    omu_mem_t *other = nullptr;
    omu_mem_attach(m, &other);
    EXPECT_EQ(omu_mem_references(m), 2u);
    omu_mem_detach(&other);
    EXPECT_EQ(other, nullptr);
    omu_mem_put(m, p, 100);
    omu_mem_destroy(&m);
    EXPECT_EQ(m, nullptr);
}

// A system allocator that refuses after a number of calls and records sizes.
struct Limited {
    int left;
    std::vector<size_t> sizes;
    static void *alloc(void *arg, size_t size) {
        auto *l = static_cast<Limited *>(arg);
        if (l->left-- <= 0) return nullptr;
        l->sizes.push_back(size);
        return malloc(size);
    }
    static void release(void *, void *p) { free(p); }
};

TEST(MemFailures, SystemRefusalsAreCounted) {
    // Record, statistics, free-list heads: three calls make the context.
    Limited l{3, {}};
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_createx(0, 0, Limited::alloc, Limited::release, &l, &m), OMU_R_SUCCESS);
    EXPECT_EQ(l.sizes[1], 1101 * sizeof(omu__memstats));
    EXPECT_EQ(l.sizes[2], 1100 * sizeof(void *));
    EXPECT_EQ(omu_mem_get(m, 10), nullptr);  // the chunk table is refused
    EXPECT_EQ(priv(m)->memalloc_failures, 1u);
    l.left = 1;
    EXPECT_EQ(omu_mem_get(m, 10), nullptr);  // the table is had, the chunk refused
    EXPECT_EQ(priv(m)->memalloc_failures, 2u);
    EXPECT_EQ(l.sizes.back(), 1024 * sizeof(void *));
    EXPECT_EQ(omu_mem_get(m, 5000), nullptr);  // a large block
    EXPECT_EQ(priv(m)->memalloc_failures, 3u);
    EXPECT_EQ(omu_mem_allocate(m, 10), nullptr);
    EXPECT_EQ(omu_mem_strdup(m, "x"), nullptr);
    EXPECT_EQ(omu_mem_inuse(m), 0u);
    EXPECT_EQ(priv(m)->total, 0u);
    l.left = 1;
    void *p = omu_mem_get(m, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(l.sizes.back(), 262144u);
    omu_mem_put(m, p, 10);
    omu_mem_destroy(&m);
}

TEST(MemFailures, CreationFailsCleanly) {
    for (int n = 0; n < 3; n++) {
        Limited l{n, {}};
        omu_mem_t *m = nullptr;
        EXPECT_EQ(omu_mem_createx(0, 0, Limited::alloc, Limited::release, &l, &m), OMU_R_NOMEMORY)
            << n;
        EXPECT_EQ(m, nullptr);
    }
}

TEST_F(Mem, QuotaRefusesWhatWouldExceedIt) {
    omu_mem_setquota(mctx, 100000);
    EXPECT_EQ(omu_mem_getquota(mctx), 100000u);
    EXPECT_EQ(omu_mem_get(mctx, 10), nullptr);  // a chunk of 262144 would exceed it
    EXPECT_EQ(priv(mctx)->memalloc_failures, 0u);
    void *a = omu_mem_get(mctx, 60000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(omu_mem_get(mctx, 40001), nullptr);  // 100001
    void *b = omu_mem_get(mctx, 40000);            // exactly the quota
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(omu_mem_allocate(mctx, 2000), nullptr);
    omu_mem_put(mctx, a, 60000);
    omu_mem_put(mctx, b, 40000);
    omu_mem_setquota(mctx, 0);
    void *c = omu_mem_get(mctx, 10);
    EXPECT_NE(c, nullptr);
    omu_mem_put(mctx, c, 10);
}

// Records the water calls a context makes; acknowledges them when asked to.
struct Water {
    omu_mem_t *mctx = nullptr;
    bool ack = true;
    std::vector<int> calls;
    static void cb(void *arg, int mark) {
        auto *w = static_cast<Water *>(arg);
        w->calls.push_back(mark);
        if (w->ack) omu_mem_waterack(w->mctx, mark);
    }
};

TEST_F(Mem, WaterMarksWithAnAcknowledgingOwner) {
    Water w{mctx, true, {}};
    omu_mem_setwater(mctx, Water::cb, &w, 1000, 500);
    std::vector<void *> v;
    for (int i = 0; i < 5; i++) v.push_back(omu_mem_get(mctx, 200));  // 1000: not above
    EXPECT_TRUE(w.calls.empty());
    v.push_back(omu_mem_get(mctx, 200));  // 1200
    v.push_back(omu_mem_get(mctx, 200));  // 1400
    EXPECT_EQ(w.calls, std::vector<int>({OMU_MEMWATER_HIGH}));
    while (v.size() > 3) {  // down to 600: not below 500
        omu_mem_put(mctx, v.back(), 200);
        v.pop_back();
    }
    EXPECT_EQ(w.calls.size(), 1u);
    omu_mem_put(mctx, v.back(), 200);  // 400
    v.pop_back();
    omu_mem_put(mctx, v.back(), 200);  // 200: already low
    v.pop_back();
    EXPECT_EQ(w.calls, std::vector<int>({OMU_MEMWATER_HIGH, OMU_MEMWATER_LOW}));
    omu_mem_put(mctx, v.back(), 200);
    omu_mem_setwater(mctx, nullptr, nullptr, 0, 0);
    EXPECT_EQ(w.calls.size(), 2u);
}

TEST_F(Mem, WaterMarksWithASilentOwner) {
    Water w{mctx, false, {}};
    omu_mem_setwater(mctx, Water::cb, &w, 1000, 500);
    void *big = omu_mem_get(mctx, 1200);
    void *a = omu_mem_get(mctx, 8);
    void *b = omu_mem_get(mctx, 8);
    // Every get above the mark calls again; puts owe nothing while the
    // owner never entered the high state.
    EXPECT_EQ(w.calls, std::vector<int>(3, OMU_MEMWATER_HIGH));
    omu_mem_put(mctx, a, 8);
    omu_mem_put(mctx, b, 8);
    omu_mem_put(mctx, big, 1200);
    EXPECT_EQ(w.calls.size(), 3u);

    // Once the state is set, gets stay quiet and every put below the low
    // mark calls until the owner acknowledges.
    omu_mem_waterack(mctx, OMU_MEMWATER_HIGH);
    a = omu_mem_get(mctx, 8);
    EXPECT_EQ(w.calls.size(), 3u);
    omu_mem_put(mctx, a, 8);
    EXPECT_EQ(w.calls.size(), 4u);
    EXPECT_EQ(w.calls.back(), OMU_MEMWATER_LOW);
    a = omu_mem_get(mctx, 8);
    omu_mem_put(mctx, a, 8);
    EXPECT_EQ(w.calls.size(), 5u);
    omu_mem_waterack(mctx, 7);  // neither mark: nothing changes
    a = omu_mem_get(mctx, 8);
    omu_mem_put(mctx, a, 8);
    EXPECT_EQ(w.calls.size(), 6u);
    omu_mem_waterack(mctx, OMU_MEMWATER_LOW);
    a = omu_mem_get(mctx, 8);
    omu_mem_put(mctx, a, 8);
    EXPECT_EQ(w.calls.size(), 6u);
    EXPECT_EQ(w.calls.back(), OMU_MEMWATER_LOW);
}

TEST_F(Mem, WaterMarksAndAllocateEnterTheStateThemselves) {
    Water w{mctx, false, {}};
    omu_mem_setwater(mctx, Water::cb, &w, 1000, 0);
    void *a = omu_mem_allocate(mctx, 1200);
    void *b = omu_mem_allocate(mctx, 10);
    EXPECT_EQ(w.calls, std::vector<int>({OMU_MEMWATER_HIGH}));
    omu_mem_free(mctx, b);  // low mark 0: any free leaves the state
    EXPECT_EQ(w.calls, std::vector<int>({OMU_MEMWATER_HIGH, OMU_MEMWATER_LOW}));
    omu_mem_free(mctx, a);
    EXPECT_EQ(w.calls.size(), 2u);
}

TEST_F(Mem, NewWaterCallbackOwesTheOldOneALowCall) {
    Water old{mctx, true, {}}, fresh{mctx, true, {}};
    omu_mem_setwater(mctx, Water::cb, &old, 1000, 500);
    void *p = omu_mem_get(mctx, 2000);
    ASSERT_EQ(old.calls.size(), 1u);
    // Same callback and argument, use still above the new low mark: no call.
    omu_mem_setwater(mctx, Water::cb, &old, 1000, 500);
    EXPECT_EQ(old.calls.size(), 1u);
    // The state was cleared by that call; the next get reports high again.
    void *q = omu_mem_get(mctx, 8);
    EXPECT_EQ(old.calls.size(), 2u);
    omu_mem_setwater(mctx, Water::cb, &fresh, 10000, 5000);
    EXPECT_EQ(old.calls,
              std::vector<int>({OMU_MEMWATER_HIGH, OMU_MEMWATER_HIGH, OMU_MEMWATER_LOW}));
    EXPECT_TRUE(fresh.calls.empty());
    omu_mem_put(mctx, q, 8);
    omu_mem_put(mctx, p, 2000);
    EXPECT_TRUE(fresh.calls.empty());
    // Removing the callback in the high state gives it a low call too.
    omu_mem_waterack(mctx, OMU_MEMWATER_HIGH);
    omu_mem_setwater(mctx, nullptr, nullptr, 0, 0);
    EXPECT_EQ(fresh.calls, std::vector<int>({OMU_MEMWATER_LOW}));
}

TEST_F(Mem, PutAndDetachMakesNoWaterCall) {
    Water w{mctx, true, {}};
    omu_mem_setwater(mctx, Water::cb, &w, 100, 50);
    void *p = omu_mem_get(mctx, 200);
    ASSERT_EQ(w.calls.size(), 1u);
    omu_mem_t *ref = nullptr;
    omu_mem_attach(mctx, &ref);
    omu_mem_putanddetach(&ref, p, 200);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(omu_mem_references(mctx), 1u);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(Mem, PutAndDetachOfTheLastReferenceDestroys) {
    void *p = omu_mem_get(mctx, 30);
    omu_mem_putanddetach(&mctx, p, 30);
    EXPECT_EQ(mctx, nullptr);
}

TEST_F(Mem, UsageDebugPrintsNewPeaksAboveTheMark) {
    Debugging d(OMU_MEMDEBUG_USAGE);
    Water w{mctx, true, {}};
    omu_mem_setwater(mctx, Water::cb, &w, 100, 50);
    testing::internal::CaptureStderr();
    void *a = omu_mem_get(mctx, 80);  // peak 80, below the mark
    void *b = omu_mem_get(mctx, 40);  // peak 120
    omu_mem_put(mctx, b, 40);
    b = omu_mem_get(mctx, 40);            // 120 again: no new peak
    void *c = omu_mem_allocate(mctx, 8);  // 136
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxinuse = 120\nmaxinuse = 136\n");
    EXPECT_EQ(priv(mctx)->maxinuse, 136u);
    omu_mem_free(mctx, c);
    omu_mem_put(mctx, b, 40);
    omu_mem_put(mctx, a, 80);
    omu_mem_setwater(mctx, nullptr, nullptr, 0, 0);
}

TEST_F(Mem, AllocateKeepsItsSizeInAHeader) {
    auto *p = static_cast<unsigned char *>(omu_mem_allocate(mctx, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<size_t *>(p)[-1], 18u);
    EXPECT_EQ(omu_mem_inuse(mctx), 24u);  // 18 quantized
    EXPECT_EQ(stats_of(mctx), "     18:           1 gets,           1 rem\n");
    omu_mem_free(mctx, p);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(Mem, AllocateOfNothingIsADistinctBlock) {
    // The header alone would end where the next piece begins: a sized get
    // of the same quantum then handed out the very address of the empty
    // block while it was still out.
    void *empty = omu_mem_allocate(mctx, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(reinterpret_cast<size_t *>(empty)[-1], 9u);  // one byte plus the header
    std::vector<void *> pieces;
    for (int i = 0; i < 8; i++) {
        pieces.push_back(omu_mem_get(mctx, 0));
        pieces.push_back(omu_mem_get(mctx, 8));
    }
    for (void *p : pieces) EXPECT_NE(p, empty);
    for (size_t i = 0; i < pieces.size(); i++) omu_mem_put(mctx, pieces[i], i % 2 == 0 ? 0 : 8);
    omu_mem_free(mctx, empty);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(Mem, Reallocate) {
    auto *p = static_cast<char *>(omu_mem_allocate(mctx, 10));
    memcpy(p, "0123456789", 10);
    auto *q = static_cast<char *>(omu_mem_reallocate(mctx, p, 20));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q, 10), "0123456789");
    for (int i = 10; i < 20; i++) EXPECT_EQ(static_cast<unsigned char>(q[i]), 0xBE) << i;
    EXPECT_EQ(omu_mem_inuse(mctx), 32u);  // the old block is gone: 28 quantized
    auto *r = static_cast<char *>(omu_mem_reallocate(mctx, q, 4));  // shrinking copies 4
    EXPECT_EQ(std::string(r, 4), "0123");
    EXPECT_EQ(omu_mem_inuse(mctx), 16u);
    EXPECT_EQ(omu_mem_reallocate(mctx, r, 0), nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_EQ(omu_mem_reallocate(mctx, nullptr, 0), nullptr);
    void *s = omu_mem_reallocate(mctx, nullptr, 5);  // no old block: just allocates
    EXPECT_EQ(omu_mem_inuse(mctx), 16u);
    // Failure leaves the old block untouched.
    omu_mem_setquota(mctx, 262144);
    EXPECT_EQ(omu_mem_reallocate(mctx, s, 5000), nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), 16u);
    omu_mem_free(mctx, s);
}

TEST_F(Mem, Strdup) {
    char *e = omu_mem_strdup(mctx, "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    EXPECT_EQ(reinterpret_cast<size_t *>(e)[-1], 9u);  // 1 byte plus the header
    char *s = omu_mem_strdup(mctx, "example.com");
    EXPECT_STREQ(s, "example.com");
    EXPECT_NE(s, e);
    omu_mem_free(mctx, s);
    omu_mem_free(mctx, e);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST(MemDebug, SizeModeRoutesSizedBlocksThroughTheHeader) {
    Debugging d(OMU_MEMDEBUG_SIZE);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 24);
    EXPECT_EQ(static_cast<size_t *>(p)[-1], 32u);
    EXPECT_EQ(stats_of(m), "     32:           1 gets,           1 rem (1 bl, 127 ff)\n");
    EXPECT_DEATH(omu_mem_put(m, p, 23), "INSIST\\(stored - headersize\\(\\) == size\\) failed");
    omu_mem_put(m, p, 24);
    EXPECT_EQ(omu_mem_inuse(m), 0u);
    omu_mem_destroy(&m);
}

TEST(MemDebug, ContextModeChecksTheOwner) {
    Debugging d(OMU_MEMDEBUG_MCTX);
    omu_mem_t *m = nullptr, *other = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    ASSERT_EQ(omu_mem_create(0, 0, &other), OMU_R_SUCCESS);
    void *p = omu_mem_allocate(m, 10);
    EXPECT_EQ(static_cast<void **>(p)[-2], m);
    EXPECT_EQ(static_cast<size_t *>(p)[-1], 26u);
    EXPECT_DEATH(omu_mem_free(other, p), "INSIST\\(\\*owner == ctx\\) failed");
    // A reallocated block keeps its contents with the larger header.
    memcpy(p, "abcdefghij", 10);
    void *q = omu_mem_reallocate(m, p, 30);
    EXPECT_EQ(std::string(static_cast<char *>(q), 10), "abcdefghij");
    omu_mem_free(m, q);
    void *g = omu_mem_get(other, 5);  // a sized get, in context mode, carries a header too
    omu_mem_put(other, g, 5);
    omu_mem_destroy(&other);
    omu_mem_destroy(&m);
}

TEST(MemDebug, TraceWritesEveryGetAndPut) {
    Debugging d(OMU_MEMDEBUG_TRACE);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    EXPECT_EQ(priv(m)->debuglist, nullptr);  // tracing alone keeps no records
    testing::internal::CaptureStderr();
    void *p = omu_mem_get(m, 24);
    int line = __LINE__ - 1;
    omu_mem_put(m, p, 24);
    std::string got = testing::internal::GetCapturedStderr();
    std::string want = "add " + ptrtext(p) + " size 24 file mem_test.cc line " +
                       std::to_string(line) + " mctx " + ptrtext(m) + "\n" + "del " + ptrtext(p) +
                       " size 24 file mem_test.cc line " + std::to_string(line + 2) + " mctx " +
                       ptrtext(m) + "\n";
    EXPECT_EQ(got, want);
    omu_mem_destroy(&m);
}

TEST(MemDebug, RecordKeepsEveryOutstandingAllocation) {
    Debugging d(OMU_MEMDEBUG_RECORD);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu__mem *c = priv(m);
    ASSERT_NE(c->debuglist, nullptr);
    EXPECT_EQ(capture([m](FILE *f) { omu_mem_printactive(m, f); }),
              "Dump of all outstanding memory allocations:\n\tNone.\n");

    void *big = omu_mem_get(m, 3000);
    int bigline = __LINE__ - 1;
    void *a = omu_mem_allocate(m, 4);
    int aline = __LINE__ - 1;
    // Sizes are listed in order; large ones, in the last list, keep their size.
    EXPECT_EQ(capture([m](FILE *f) { omu_mem_printactive(m, f); }),
              "Dump of all outstanding memory allocations:\n"
              "\tptr " +
                  ptrtext(a) + " size 12 file mem_test.cc line " + std::to_string(aline) +
                  "\n"
                  "\tptr " +
                  ptrtext(big) + " size 3000 file mem_test.cc line " + std::to_string(bigline) +
                  "\n");
    omu_mem_free(m, a);
    omu_mem_put(m, big, 3000);

    // One record holds 1024 entries; the 1025th starts a second one.
    std::vector<void *> v;
    for (int i = 0; i < 1025; i++) v.push_back(omu_mem_get(m, 8));
    // Records ever made: one each for sizes 12 and 1100 (released since),
    // two for size 8, the newer at the head.
    EXPECT_EQ(c->debuglistcnt, 4u);
    EXPECT_EQ(OMU_LIST_HEAD(c->debuglist[8])->count, 1u);
    EXPECT_EQ(OMU_LIST_TAIL(c->debuglist[8])->count, 1024u);
    // A slot freed in the older record; the next entry goes to the first
    // record with room, the head.
    omu_mem_put(m, v[0], 8);
    v[0] = omu_mem_get(m, 8);
    EXPECT_EQ(c->debuglistcnt, 4u);
    EXPECT_EQ(OMU_LIST_HEAD(c->debuglist[8])->count, 2u);
    EXPECT_EQ(OMU_LIST_TAIL(c->debuglist[8])->count, 1023u);
    for (void *p : v) omu_mem_put(m, p, 8);
    EXPECT_TRUE(OMU_LIST_EMPTY(c->debuglist[8]));
    EXPECT_EQ(capture([m](FILE *f) { omu_mem_printactive(m, f); }),
              "Dump of all outstanding memory allocations:\n\tNone.\n");
    omu_mem_destroy(&m);
}

// A context created while recording keeps its entries in step with its
// blocks even when the debug bits change while blocks are out: a block got
// while recording and put after the bits were cleared leaves no entry for
// destroy to report, and one got after they were cleared is still tracked.
TEST(MemDebug, RecordingSurvivesDebugBitsChangedWhileBlocksAreOut) {
    omu_mem_t *m = nullptr;
    void *small = nullptr, *large = nullptr, *later = nullptr;
    {
        Debugging d(OMU_MEMDEBUG_RECORD);
        ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
        small = omu_mem_get(m, 24);
        large = omu_mem_get(m, 3000);
    }
    omu__mem *c = priv(m);
    ASSERT_NE(c->debuglist, nullptr);
    {
        Debugging none(0);
        omu_mem_put(m, small, 24);
        omu_mem_put(m, large, 3000);
        EXPECT_TRUE(OMU_LIST_EMPTY(c->debuglist[24]));
        EXPECT_TRUE(OMU_LIST_EMPTY(c->debuglist[c->max_size]));
        later = omu_mem_get(m, 40);
        int line = __LINE__ - 1;
        EXPECT_EQ(capture([m](FILE *f) { omu_mem_printactive(m, f); }),
                  "Dump of all outstanding memory allocations:\n\tptr " + ptrtext(later) +
                      " size 40 file mem_test.cc line " + std::to_string(line) + "\n");
    }
    {
        // Put back while recording again: the entry made without the bit is found.
        Debugging d(OMU_MEMDEBUG_RECORD);
        omu_mem_put(m, later, 40);
    }
    EXPECT_EQ(capture([m](FILE *f) { omu_mem_printactive(m, f); }),
              "Dump of all outstanding memory allocations:\n\tNone.\n");
    omu_mem_destroy(&m);
    EXPECT_EQ(m, nullptr);
}

TEST(MemDeathTest, RecordCatchesForeignBlocks) {
    Debugging d(OMU_MEMDEBUG_RECORD);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 8);
    void *q = omu_mem_get(m, 8);
    omu_mem_put(m, q, 8);
    // q is a piece of this context again, but nobody holds it.
    EXPECT_DEATH(omu_mem_put(m, q, 8), "INSIST\\(block_was_tracked\\) failed");
    omu_mem_put(m, p, 8);
    omu_mem_destroy(&m);
}

TEST(MemDeathTest, DestroyWithOtherReferences) {
    {
        Debugging d(OMU_MEMDEBUG_RECORD);
        omu_mem_t *m = nullptr, *ref = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
        omu_mem_attach(m, &ref);
        EXPECT_DEATH(omu_mem_destroy(&m),
                     "^Dump of all outstanding memory allocations:\n\tNone\\.\n"
                     "mem\\.cc:[0-9]+: REQUIRE\\(ctx->references == 1\\) failed");
        omu_mem_detach(&ref);
        omu_mem_destroy(&m);
    }
    omu_mem_t *m = nullptr, *ref = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu_mem_attach(m, &ref);
    EXPECT_DEATH(omu_mem_destroy(&m), "^mem\\.cc:[0-9]+: REQUIRE\\(ctx->references == 1\\) failed");
    omu_mem_detach(&ref);
    EXPECT_EQ(ref, nullptr);
    EXPECT_NE(m, nullptr);
    omu_mem_detach(&m);
}

TEST(MemDeathTest, DestroyWithMemoryOutstanding) {
    {
        Debugging d(OMU_MEMDEBUG_RECORD);
        omu_mem_t *m = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
        void *p = omu_mem_get(m, 24);
        int line = __LINE__ - 1;
        EXPECT_DEATH(omu_mem_destroy(&m),
                     "^Dump of all outstanding memory allocations:\n\tptr 0x[0-9a-f]+ size 24 "
                     "file mem_test\\.cc line " +
                         std::to_string(line) +
                         "\nmem\\.cc:[0-9]+: INSIST\\(OMU_LIST_EMPTY\\(ctx->debuglist\\[i\\]\\)\\) "
                         "failed");
        omu_mem_put(m, p, 24);
        omu_mem_destroy(&m);
    }
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 24);
    EXPECT_DEATH(omu_mem_destroy(&m),
                 "^mem\\.cc:[0-9]+: INSIST\\(ctx->stats\\[i\\]\\.gets == 0U\\)");
    omu_mem_put(m, p, 24);
    omu_mem_destroy(&m);
}

TEST(MemDestroy, WithoutTheCheckOutstandingMemoryIsLost) {
    Debugging d(OMU_MEMDEBUG_RECORD);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu_mem_setdestroycheck(m, false);
    (void)omu_mem_get(m, 24);
    (void)omu_mem_get(m, 500);
    // Records and chunks are released; nothing fails. (Large blocks still
    // out would be the owner's leak: they live outside the chunks.)
    omu_mem_destroy(&m);
    EXPECT_EQ(m, nullptr);
}

TEST_F(Mem, ThreadsShareOneContext) {
    // Each thread keeps a few blocks of mixed sizes out and checks its own
    // contents, so a piece handed to two threads at once shows up.
    constexpr int kThreads = 4, kRounds = 3000;
    struct Arg {
        omu_mem_t *mctx;
        int id;
        bool ok;
    } args[kThreads];
    std::vector<pthread_t> threads(kThreads);
    for (int t = 0; t < kThreads; t++) {
        args[t] = {mctx, t, true};
        ASSERT_EQ(pthread_create(
                      &threads[t], nullptr,
                      [](void *p) -> void * {
                          auto *a = static_cast<Arg *>(p);
                          void *held[4] = {};
                          size_t sizes[4] = {};
                          for (int i = 0; i < kRounds; i++) {
                              int slot = i % 4;
                              if (held[slot] != nullptr) {
                                  auto *b = static_cast<unsigned char *>(held[slot]);
                                  for (size_t j = 0; j < sizes[slot]; j++)
                                      if (b[j] != (unsigned char)a->id) a->ok = false;
                                  omu_mem_put(a->mctx, held[slot], sizes[slot]);
                              }
                              sizes[slot] = size_t(1 + (i * 37) % 1500);
                              held[slot] = omu_mem_get(a->mctx, sizes[slot]);
                              memset(held[slot], a->id, sizes[slot]);
                          }
                          for (int slot = 0; slot < 4; slot++)
                              omu_mem_put(a->mctx, held[slot], sizes[slot]);
                          return nullptr;
                      },
                      &args[t]),
                  0);
    }
    for (auto &t : threads) pthread_join(t, nullptr);
    for (auto &a : args) EXPECT_TRUE(a.ok) << a.id;
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    unsigned long total = 0;
    for (size_t i = 0; i <= 1100; i++) total += priv(mctx)->stats[i].totalgets;
    EXPECT_EQ(total, unsigned(kThreads * kRounds));
}

TEST_F(Mem, NameKeepsFifteenCharacters) {
    int tag;
    omu_mem_setname(mctx, "abcdefghijklmnopqrst", &tag);
    EXPECT_STREQ(omu_mem_getname(mctx), "abcdefghijklmno");
    EXPECT_EQ(omu_mem_gettag(mctx), &tag);
    omu_mem_setname(mctx, "short", nullptr);
    EXPECT_EQ(std::string(priv(mctx)->name, 16), std::string("short\0\0\0\0\0\0\0\0\0\0\0", 16));
}

// Basic blocks are cut at the target size, so a target that is not a
// multiple of the alignment quantum is rounded up to one: every piece of
// every size, whichever basic block it was cut from, stays aligned.
TEST(MemCreate, TargetSizeOffTheQuantumStillAlignsEveryPiece) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 4100, &m), OMU_R_SUCCESS);
    EXPECT_EQ(priv(m)->mem_target, 4104u);
    std::vector<std::pair<void *, size_t>> out;
    // 1096-byte pieces fill three to a block and leave 816-byte leftovers;
    // 8-byte pieces fill a block each 513 gets.
    for (size_t size : {1096u, 816u, 8u, 24u}) {
        for (int i = 0; i < 600; i++) {
            void *p = omu_mem_get(m, size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "size " << size << " get " << i;
            out.emplace_back(p, size);
        }
    }
    EXPECT_GT(priv(m)->basic_table_count, 1u);  // the gets crossed chunks, not just blocks
    for (auto [p, size] : out) omu_mem_put(m, p, size);
    omu_mem_destroy(&m);
}

TEST(MemCreate, CallerLimits) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(64, 1024, &m), OMU_R_SUCCESS);
    EXPECT_EQ(priv(m)->max_size, 64u);
    EXPECT_EQ(priv(m)->mem_target, 1024u);
    void *small = omu_mem_get(m, 56);
    void *large = omu_mem_get(m, 57);  // quantized 64: at the limit, so large
    EXPECT_EQ(priv(m)->total, 64u * 1024u + 57u);
    EXPECT_EQ(stats_of(m),
              "     56:           1 gets,           1 rem (1 bl, 17 ff)\n"
              ">=   64:           1 gets,           1 rem\n");
    omu_mem_put(m, small, 56);
    omu_mem_put(m, large, 57);
    omu_mem_destroy(&m);
    EXPECT_DEATH((void)omu_mem_create(2000, 1024, &m),
                 "REQUIRE\\(\\(flags & OMU_MEMCREATE_INTERNAL\\) == 0 \\|\\| mem_target >= "
                 "max_size\\) failed");
}

}  // namespace
