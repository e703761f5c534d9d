// Deferred reclamation in the tree database: rdatasets handed out by
// lookups hold no node reference, so the writer may take their headers and
// nodes off the tree while they are held. These tests check that what a
// reader holds stays readable, that what waits for readers is counted and
// freed when they let go, and that a database released under held
// rdatasets is freed by the last of them. The threaded test runs under
// ThreadSanitizer by `make tsan`.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rbtdb.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;

size_t held(dns_db_t *db) {
    return dns__rbtdb::reclaim_held(reinterpret_cast<dns__rbtdb::rbtdb *>(db));
}

size_t peak(dns_db_t *db) {
    return dns__rbtdb::reclaim_peak(reinterpret_cast<dns__rbtdb::rbtdb *>(db));
}

std::string first_record(dns_rdataset_t *rds) {
    std::vector<std::string> r = records(rds);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " records>";
}

// One rdataset found and kept, with what it read when it was handed out.
struct Held {
    dns_rdataset_t rds;
    std::string seen;
    Held() { dns_rdataset_init(&rds); }
};

TEST(RbtdbReclaim, HeldRdatasetOutlivesDeletionAndItsMemoryIsCounted) {
    Mem mem;
    {
        Zone z(mem.mctx, "example.");
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "a.example.", "A", 300, {"192.0.2.1"}), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "b.example.", "TXT", 300, {"\"keep\""}), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);

        Name a("a.example.");
        Name found;
        dns_rdataset_t rds, clone;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&clone);
        ASSERT_EQ(dns_db_find(z.db, a.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
                  OMU_R_SUCCESS);
        dns_rdataset_clone(&rds, &clone);
        EXPECT_EQ(held(z.db), 0u);

        // The name loses its only rdataset, so the node leaves the tree too.
        size_t before = omu_mem_inuse(mem.mctx);
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(z.db, a.name, OMU_FALSE, &node), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_deleterdataset(z.db, node, ver, 1, 0), OMU_R_SUCCESS);
        dns_db_detachnode(z.db, &node);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        dns_rdataset_t again;
        dns_rdataset_init(&again);
        EXPECT_EQ(dns_db_find(z.db, a.name, nullptr, 1, 0, 0, nullptr, found.name, &again, nullptr),
                  DNS_R_NXDOMAIN);
        EXPECT_EQ(dns_db_nodecount(z.db), 2u);  // the apex and b

        // What the held rdatasets read waits for them, counted and still
        // inside the database's memory context.
        size_t waiting = held(z.db);
        EXPECT_GT(waiting, 0u);
        EXPECT_GE(omu_mem_inuse(mem.mctx) + 64, before);
        EXPECT_EQ(records(&rds), std::vector<std::string>{"192.0.2.1"});
        // Its node has left the tree but not memory: the methods that lock
        // it still work on the handle.
        dns_rdataset_settrust(&rds, dns_trust_secure);
        EXPECT_EQ(rds.trust, dns_trust_secure);
        dns_rdataset_disassociate(&rds);
        // The clone still holds it.
        EXPECT_EQ(held(z.db), waiting);
        EXPECT_EQ(records(&clone), std::vector<std::string>{"192.0.2.1"});
        dns_rdataset_disassociate(&clone);
        // The last holder's release frees it.
        EXPECT_EQ(held(z.db), 0u);
        EXPECT_LT(omu_mem_inuse(mem.mctx), before);
    }
    EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
}

TEST(RbtdbReclaim, DatabaseReleasedUnderHeldRdatasetsIsFreedByTheLastOne) {
    Mem mem;
    dns_rdataset_t rds, clone;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&clone);
    {
        Zone z(mem.mctx, "example.");
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "a.example.", "A", 300, {"192.0.2.1", "192.0.2.2"}),
                  OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        Name a("a.example.");
        Name found;
        ASSERT_EQ(dns_db_find(z.db, a.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
                  OMU_R_SUCCESS);
        // Something waits for reclamation when the last reference goes.
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "a.example.", "A", 300, {"192.0.2.3"}), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }  // the database's last reference
    EXPECT_GT(omu_mem_inuse(mem.mctx), 0u);
    // A clone taken after the release keeps it alive as well.
    dns_rdataset_clone(&rds, &clone);
    dns_rdataset_disassociate(&rds);
    EXPECT_GT(omu_mem_inuse(mem.mctx), 0u);
    std::vector<std::string> r = records(&clone);
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    dns_rdataset_disassociate(&clone);
    EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
}

// An rdataset iterator keeps the database alive through its node, without
// a reference of its own to it: one still open when the database's last
// reference goes reads on, and its destruction frees the database, for a
// zone (the iterator holds a version) and a cache alike.
TEST(RbtdbReclaim, DatabaseReleasedUnderAWalkIsFreedByItsLastIterator) {
    for (dns_dbtype_t kind : {dns_dbtype_zone, dns_dbtype_cache}) {
        SCOPED_TRACE(kind == dns_dbtype_zone ? "zone" : "cache");
        Mem mem;
        dns_rdatasetiter_t *rit = nullptr;
        dns_dbnode_t *node = nullptr;
        dns_db_t *db = nullptr;
        {
            Zone z(mem.mctx, "example.", "", kind);
            dns_dbversion_t *ver = nullptr;
            if (kind == dns_dbtype_zone) {
                ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
            }
            for (const char *owner : {"a.example.", "b.example."})
                ASSERT_EQ(put(z, mem.mctx, ver, owner, "A", 300, {"192.0.2.1"}), OMU_R_SUCCESS);
            ASSERT_EQ(put(z, mem.mctx, ver, "a.example.", "TXT", 300, {"\"t\""}), OMU_R_SUCCESS);
            if (ver != nullptr) dns_db_closeversion(z.db, &ver, OMU_TRUE);
            // Walk to a.example. and open its rdatasets; a second iterator
            // was created and destroyed before, so one block is kept.
            for (int round = 0; round < 2; round++) {
                Name a("a.example.");
                ASSERT_EQ(dns_db_findnode(z.db, a.name, OMU_FALSE, &node), OMU_R_SUCCESS);
                ASSERT_EQ(dns_db_allrdatasets(z.db, node, nullptr, 0, &rit), OMU_R_SUCCESS);
                if (round == 0) {
                    dns_rdatasetiter_destroy(&rit);
                    dns_db_detachnode(z.db, &node);
                }
            }
            dns_db_attach(z.db, &db);
        }
        // The walk's own handle on the database goes too: the node and the
        // rdataset iterator are all that keep it.
        dns_db_detachnode(db, &node);
        dns_db_detach(&db);
        EXPECT_GT(omu_mem_inuse(mem.mctx), 0u);
        int sets = 0;
        for (omu_result_t r = dns_rdatasetiter_first(rit); r == OMU_R_SUCCESS;
             r = dns_rdatasetiter_next(rit)) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_rdatasetiter_current(rit, &rds);
            EXPECT_EQ(dns_rdataset_count(&rds), 1u);
            dns_rdataset_disassociate(&rds);
            sets++;
        }
        EXPECT_EQ(sets, 2);
        dns_rdatasetiter_destroy(&rit);
        EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
    }
}

// A cache rdataset expired by its holder after the cache's last
// reference went: its clone still reads the records, and the cache goes
// with the last of them.
TEST(RbtdbReclaim, ExpiringAHeldRdatasetOfAReleasedCacheKeepsItsClone) {
    Mem mem;
    dns_rdataset_t rds, clone;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&clone);
    {
        Zone c(mem.mctx, ".", "", dns_dbtype_cache);
        Name a("a.example.");
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(c.db, a.name, OMU_TRUE, &node), OMU_R_SUCCESS);
        Records r(mem.mctx, "A", 300, {"192.0.2.7"});
        r.rdataset.trust = dns_trust_answer;
        ASSERT_EQ(dns_db_addrdataset(c.db, node, nullptr, 1000, &r.rdataset, 0, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(c.db, &node);
        Name found;
        ASSERT_EQ(
            dns_db_find(c.db, a.name, nullptr, 1, 0, 1000, nullptr, found.name, &rds, nullptr),
            OMU_R_SUCCESS);
        dns_rdataset_clone(&rds, &clone);
    }
    dns_rdataset_expire(&rds);
    dns_rdataset_disassociate(&rds);
    EXPECT_EQ(records(&clone), std::vector<std::string>{"192.0.2.7"});
    EXPECT_GT(omu_mem_inuse(mem.mctx), 0u);
    dns_rdataset_disassociate(&clone);
    EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
}

// Readers on every core look names up in a zone and in a cache and keep
// what they were handed for a while, one writer adds, replaces, deletes and
// commits or rolls back versions, a cleaner walks the cache expiring nodes
// and the cache's data expire as its clock runs. Every rdataset, when its
// reader lets it go, must still read what it read when it was handed out.
TEST(RbtdbReclaim, HandedOutRdatasetsStayReadableUnderWritersCleanerAndExpiry) {
    constexpr int NAMES = 32;
    constexpr int ROUNDS = 400;
    constexpr int KEEP = 8;
    Mem mem;
    Zone z(mem.mctx, "example.");
    Zone c(mem.mctx, ".", "", dns_dbtype_cache);
    std::vector<Name *> names;
    for (int i = 0; i < NAMES; i++)
        names.push_back(new Name("n" + std::to_string(i) + ".example."));
    auto value = [](int v) {
        return "10.1." + std::to_string(v / 256 % 256) + "." + std::to_string(v % 256);
    };
    auto cache_put = [&](int i, int v, omu_stdtime_t now, dns_ttl_t ttl) {
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(c.db, names[i]->name, OMU_TRUE, &node) != OMU_R_SUCCESS) return false;
        Records r(mem.mctx, "A", ttl, {value(v)});
        r.rdataset.trust = dns_trust_answer;
        omu_result_t result = dns_db_addrdataset(c.db, node, nullptr, now, &r.rdataset, 0, nullptr);
        dns_db_detachnode(c.db, &node);
        return result == OMU_R_SUCCESS;
    };
    {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (int i = 0; i < NAMES; i++) {
            ASSERT_EQ(
                put(z, mem.mctx, ver, "n" + std::to_string(i) + ".example.", "A", 300, {value(i)}),
                OMU_R_SUCCESS);
            ASSERT_TRUE(cache_put(i, i, 1000, 30));
        }
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }

    std::atomic<bool> done{false};
    std::atomic<omu_stdtime_t> clock{1000};
    std::atomic<long> failures{0}, kept{0};
    unsigned int nreaders = std::thread::hardware_concurrency();
    if (nreaders < 2) nreaders = 2;
    if (nreaders > 32) nreaders = 32;

    auto reader = [&](unsigned int seed) {
        Held ring[KEEP];
        unsigned int x = seed * 2654435761u + 7;
        auto release = [&](Held &h) {
            if (!dns_rdataset_isassociated(&h.rds)) return;
            if (first_record(&h.rds) != h.seen) failures.fetch_add(1);
            dns_rdataset_disassociate(&h.rds);
        };
        for (long n = 0; n < 2000 || !done.load(); n++) {
            x = x * 1103515245u + 12345u;
            Held &h = ring[n % KEEP];
            release(h);
            Name found;
            dns_db_t *db = (x >> 20) % 2 == 0 ? z.db : c.db;
            omu_result_t r = dns_db_find(db, names[(x >> 8) % NAMES]->name, nullptr, 1, 0,
                                         clock.load(), nullptr, found.name, &h.rds, nullptr);
            if (dns_rdataset_isassociated(&h.rds)) {
                if (r != OMU_R_SUCCESS) {
                    dns_rdataset_disassociate(&h.rds);
                    continue;
                }
                h.seen = first_record(&h.rds);
                if (h.seen.rfind("10.1.", 0) != 0) failures.fetch_add(1);
                kept.fetch_add(1, std::memory_order_relaxed);
            }
        }
        for (Held &h : ring) release(h);
    };

    // The cache's cleaner: walk every node, expiring what the clock allows.
    auto cleaner = [&]() {
        for (int round = 0; round < 3 || !done.load(); round++) {
            dns_dbiterator_t *it = nullptr;
            if (dns_db_createiterator(c.db, 0, &it) != OMU_R_SUCCESS) {
                failures.fetch_add(1);
                return;
            }
            for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
                 r = dns_dbiterator_next(it)) {
                dns_dbnode_t *node = nullptr;
                if (dns_dbiterator_current(it, &node, nullptr) != OMU_R_SUCCESS) break;
                if (dns_dbiterator_pause(it) != OMU_R_SUCCESS) failures.fetch_add(1);
                (void)dns_db_expirenode(c.db, node, clock.load());
                dns_db_detachnode(c.db, &node);
            }
            dns_dbiterator_destroy(&it);
        }
    };

    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < nreaders; i++) threads.emplace_back(reader, i + 1);
    threads.emplace_back(cleaner);

    for (int k = 1; k <= ROUNDS; k++) {
        int i = k % NAMES;
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        Name &name = *names[i];
        dns_dbnode_t *node = nullptr;
        if (k % 4 == 0) {
            // The name goes altogether (its node leaves the tree once clean).
            if (dns_db_findnode(z.db, name.name, OMU_FALSE, &node) == OMU_R_SUCCESS) {
                omu_result_t r = dns_db_deleterdataset(z.db, node, ver, 1, 0);
                EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_UNCHANGED);
                dns_db_detachnode(z.db, &node);
            }
        } else {
            ASSERT_EQ(
                put(z, mem.mctx, ver, "n" + std::to_string(i) + ".example.", "A", 300, {value(k)}),
                OMU_R_SUCCESS);
        }
        dns_db_closeversion(z.db, &ver, k % 5 == 0 ? OMU_FALSE : OMU_TRUE);

        // The cache: a replacement, an expiry of a handed-out set, time on.
        omu_stdtime_t now = clock.fetch_add(1) + 1;
        EXPECT_TRUE(cache_put(i, k, now, 5 + k % 7));
        if (k % 3 == 0) {
            Name found;
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            if (dns_db_find(c.db, names[(i + 1) % NAMES]->name, nullptr, 1, 0, now, nullptr,
                            found.name, &rds, nullptr) == OMU_R_SUCCESS)
                dns_rdataset_expire(&rds);
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        }
    }
    done.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(kept.load(), 0);
    // Data were retired while readers held them, in both databases.
    EXPECT_GT(peak(z.db), 0u);
    EXPECT_GT(peak(c.db), 0u);
    // With every reader gone, the next retirement frees all that waits.
    {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "n1.example.", "A", 300, {value(1)}), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        EXPECT_EQ(held(z.db), 0u);
    }
    for (Name *n : names) delete n;
}

}  // namespace
