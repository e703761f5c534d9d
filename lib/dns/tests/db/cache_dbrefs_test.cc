// The references of a cache's database while each thread counts its own:
// the cache holds the database's reference for as long as it is current,
// and every other reference (the views', each query's) is counted in the
// calling thread's cell. References taken on one thread and dropped on
// another, across flushes that replace the database, must leave every
// count exact, and each database must be freed when, and only when, its
// last reference goes (under AddressSanitizer an early free fails the
// run; the cache's memory context shows them freed). Meant for the
// ThreadSanitizer run as much as for its checks.
#include <dns/cache.h>
#include <dns/db.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/rbtdb_p.h"

namespace {

dns__rbtdb::rbtdb *impl(dns_db_t *db) { return reinterpret_cast<dns__rbtdb::rbtdb *>(db); }

// Every reference to the database: its one count and every thread's cell.
omu_int64_t db_refs(dns_db_t *db) {
    omu_int64_t n = impl(db)->references.load();
    for (auto &s : impl(db)->cells.slots) n += s.dbrefs.load();
    return n;
}

class CacheDbRefs : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    dns_cache_t *cache = nullptr;

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
                  OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (cache != nullptr) dns_cache_detach(&cache);
        if (mctx != nullptr) {
            EXPECT_EQ(omu_mem_inuse(mctx), 0u);
            omu_mem_detach(&mctx);
        }
    }
    dns_db_t *current() {
        dns_db_t *db = nullptr;
        dns_cache_attachdb(cache, &db);
        return db;
    }
};

// References that cross threads while the database is the cache's, or
// after a flush (or the cache's end) has taken it out: the counts are
// exact after each step, and the last release frees the database.
TEST_F(CacheDbRefs, CountsStayExactAcrossThreadsFlushesAndTheCachesEnd) {
    struct step {
        const char *what;
        bool flush;    // the cache is flushed before the drops
        bool destroy;  // the cache goes before the drops
    };
    const step cases[] = {
        {"current throughout", false, false},
        {"flushed before the drops", true, false},
        {"the cache gone before the drops", false, true},
        {"flushed, then the cache gone, before the drops", true, true},
    };
    for (const step &c : cases) {
        SCOPED_TRACE(c.what);
        if (cache == nullptr) {
            ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
                      OMU_R_SUCCESS);
        }
        dns_db_t *db = current();
        EXPECT_TRUE(impl(db)->refs_percell.load());
        // The cache's, this one, and what the cache itself holds (its
        // cleaner's iterator).
        const omu_int64_t base = db_refs(db);
        EXPECT_GE(base, 2);

        // Taken on one thread, dropped on another.
        constexpr int N = 40;
        std::vector<dns_db_t *> dbs(N, nullptr);
        std::thread([&] {
            for (int i = 0; i < N; i++) dns_cache_attachdb(cache, &dbs[i]);
        }).join();
        EXPECT_EQ(db_refs(db), base + N);

        if (c.flush) {
            ASSERT_EQ(dns_cache_flush(cache), OMU_R_SUCCESS);
            dns_db_t *now = current();
            EXPECT_NE(now, db);
            EXPECT_EQ(db_refs(now), base);
            dns_db_detach(&now);
        }
        if (c.destroy) dns_cache_detach(&cache);
        if (c.flush || c.destroy) {
            // No longer the cache's (nor its cleaner's): every reference
            // left is in the one count, so the last release sees it
            // reach 0.
            EXPECT_FALSE(impl(db)->refs_percell.load());
            EXPECT_EQ(impl(db)->references.load(), omu_uint32_t(1 + N));
        }
        std::thread([&] {
            for (int i = N; i-- > 0;) dns_db_detach(&dbs[i]);
        }).join();
        EXPECT_EQ(db_refs(db), c.flush || c.destroy ? 1 : base);
        dns_db_detach(&db);
        if (cache != nullptr) {
            dns_db_t *now = current();
            EXPECT_EQ(db_refs(now), base);
            dns_db_detach(&now);
        }
    }
    // The last case took the cache and every database with it.
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

// Readers on four threads take the cache's database and hand it to the
// next reader, which lets it go, while the main thread flushes the cache
// again and again: every flush meets readers holding the database it
// replaces, and each replaced one is freed by whichever reader drops it
// last.
TEST_F(CacheDbRefs, FlushesUnderReadersLoseNoReference) {
    constexpr int READERS = 4;
    std::vector<std::atomic<dns_db_t *>> handoff(READERS);
    for (auto &h : handoff) h.store(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> reads{0};
    auto reader = [&](int me) {
        while (!stop.load()) {
            dns_db_t *db = nullptr;
            dns_cache_attachdb(cache, &db);
            reads++;
            dns_db_t *theirs = handoff[(me + 1) % READERS].exchange(db);
            if (theirs != nullptr) dns_db_detach(&theirs);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; i++) threads.emplace_back(reader, i);
    constexpr int FLUSHES = 200;
    for (int i = 0; i < FLUSHES; i++) {
        // Wait for the readers to come round between flushes.
        unsigned int before = reads.load();
        while (reads.load() < before + 8) std::this_thread::yield();
        ASSERT_EQ(dns_cache_flush(cache), OMU_R_SUCCESS);
    }
    stop.store(true);
    for (auto &t : threads) t.join();
    for (auto &h : handoff) {
        dns_db_t *db = h.exchange(nullptr);
        if (db != nullptr) dns_db_detach(&db);
    }
    // Only the cache's current database is left, with what a fresh one
    // holds.
    dns_db_t *db = current();
    dns_cache_t *fresh = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &fresh),
              OMU_R_SUCCESS);
    dns_db_t *freshdb = nullptr;
    dns_cache_attachdb(fresh, &freshdb);
    EXPECT_EQ(db_refs(db), db_refs(freshdb));
    dns_db_detach(&freshdb);
    dns_cache_detach(&fresh);
    dns_db_detach(&db);
    dns_cache_detach(&cache);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

}  // namespace
