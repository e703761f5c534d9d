// The references of a zone's database and of its current version while
// each thread counts its own: the zone holds the database's reference for
// as long as it serves it, the database its current version's. References
// taken on one thread and dropped on another, across a replacement of the
// zone's database and across commits, must leave every count exact, and
// the database and each version must be freed when, and only when, their
// last reference goes (under AddressSanitizer an early free fails the
// run; the databases' own memory context shows them freed). Meant for the
// ThreadSanitizer run as much as for its checks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/rbtdb_p.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// Every reference to the database: its one count and every thread's cell.
omu_int64_t db_refs(dns_db_t *dbarg) {
    auto *db = reinterpret_cast<dns__rbtdb::rbtdb *>(dbarg);
    omu_int64_t n = db->references.load();
    for (auto &s : db->cells.slots) n += s.dbrefs.load();
    return n;
}

// Every reference to a version: its own count and, for the version the
// cells count for, theirs.
omu_int64_t version_refs(dns_db_t *dbarg, dns_dbversion_t *v) {
    auto *db = reinterpret_cast<dns__rbtdb::rbtdb *>(dbarg);
    auto *ver = dns__rbtdb::as_version(v);
    omu_int64_t n = ver->references.load();
    if (db->cell_version == ver)
        for (auto &s : db->cells.slots) n += s.verrefs.load();
    return n;
}

class DbRefsTest : public ZoneTest {
   protected:
    omu_mem_t *dbmctx = nullptr;
    dns_zone_t *zone = nullptr;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(omu_mem_create(0, 0, &dbmctx), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        if (dbmctx != nullptr) omu_mem_detach(&dbmctx);
        ZoneTest::TearDown();
    }
    // A loaded database in the databases' own memory context.
    dns_db_t *loaded_db(unsigned int serial) {
        std::string file = path("incoming.db");
        zonetest::spit(file, "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster " +
                                 std::to_string(serial) + " 3600 900 604800 300\n");
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_db_create(dbmctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr,
                                &db),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_load(db, file.c_str()), OMU_R_SUCCESS);
        unlink(file.c_str());
        return db;
    }
    bool dbs_freed() { return omu_mem_inuse(dbmctx) == 0; }
    // A commit with no change: a new current version, the old one closed.
    static void commit_empty(dns_db_t *db) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_db_closeversion(db, &ver, OMU_TRUE);
    }
};

// References that cross threads while the zone starts or stops serving
// the database, or while a commit supersedes the version they hold: the
// counts are exact after each, and the last release frees.
TEST_F(DbRefsTest, CountsStayExactAcrossThreadsReplacementsAndCommits) {
    struct step {
        const char *what;
        bool served;     // the zone serves the database while they are taken
        bool unserve;    // the zone lets it go before they are dropped
        bool commit;     // a commit supersedes their version in between
    };
    const step cases[] = {
        {"not served", false, false, false},
        {"served throughout", true, false, false},
        {"served, replaced before the drops", true, true, false},
        {"served, a commit before the drops", true, false, true},
        {"served, a commit and a replacement before the drops", true, true, true},
        {"not served, a commit before the drops", false, false, true},
    };
    zone = make_zone(dns_zone_key, "");
    for (const step &c : cases) {
        SCOPED_TRACE(c.what);
        dns_db_t *db = loaded_db(1);
        if (c.served) {
            ASSERT_EQ(dns_zone_replacedb(zone, db, false), OMU_R_SUCCESS);
        }
        const omu_int64_t base = c.served ? 2 : 1;
        EXPECT_EQ(db_refs(db), base);

        // Taken on one thread, dropped on another.
        constexpr int N = 40;
        std::vector<dns_db_t *> dbs(N, nullptr);
        std::vector<dns_dbversion_t *> versions(N, nullptr);
        std::thread([&] {
            for (int i = 0; i < N; i++) {
                if (c.served) {
                    ASSERT_EQ(dns_zone_getdb(zone, &dbs[i]), OMU_R_SUCCESS);
                } else {
                    dns_db_attach(db, &dbs[i]);
                }
                if (i % 2 == 0)
                    dns_db_currentversion(dbs[i], &versions[i]);
                else if (i > 0)
                    dns_db_attachversion(dbs[i], versions[i - 1], &versions[i]);
            }
        }).join();
        EXPECT_EQ(db_refs(db), base + N);
        dns_dbversion_t *held = versions[0];
        EXPECT_EQ(version_refs(db, held), 1 + N);

        if (c.commit) {
            commit_empty(db);
            // The new current version is the database's alone.
            dns_dbversion_t *now = nullptr;
            dns_db_currentversion(db, &now);
            EXPECT_NE(now, held);
            EXPECT_EQ(version_refs(db, now), 2);
            dns_db_closeversion(db, &now, OMU_FALSE);
            // The superseded one lives on for its readers.
            EXPECT_EQ(version_refs(db, held), N);
        }
        if (c.unserve) {
            dns_db_t *other = loaded_db(2);
            ASSERT_EQ(dns_zone_replacedb(zone, other, false), OMU_R_SUCCESS);
            dns_db_detach(&other);
            EXPECT_EQ(db_refs(db), base - 1 + N);
        }
        std::thread([&] {
            for (int i = N; i-- > 0;) {
                dns_db_closeversion(dbs[i], &versions[i], OMU_FALSE);
                dns_db_detach(&dbs[i]);
            }
        }).join();
        EXPECT_EQ(db_refs(db), c.served && !c.unserve ? 2 : 1);
        dns_db_detach(&db);
        if (c.served && !c.unserve) {
            // Still the zone's: freed with the zone's next replacement.
            dns_db_t *other = loaded_db(3);
            ASSERT_EQ(dns_zone_replacedb(zone, other, false), OMU_R_SUCCESS);
            dns_db_detach(&other);
        }
        // Only the zone's current database (once it has one) is left.
        dns_db_t *current = nullptr;
        if (dns_zone_getdb(zone, &current) == OMU_R_SUCCESS) {
            EXPECT_EQ(db_refs(current), 2);
            dns_db_detach(&current);
        }
    }
    dns_zone_detach(&zone);
    EXPECT_TRUE(dbs_freed());
}

// Readers on four threads take the zone's database and its current
// version and hand both to the next reader, which lets them go, while the
// main thread commits and replaces the database again and again: every
// commit and every replacement meets readers holding what it supersedes.
TEST_F(DbRefsTest, CommitsAndReplacementsUnderReadersLoseNoReference) {
    zone = make_zone(dns_zone_key, "");
    dns_db_t *first = loaded_db(1);
    ASSERT_EQ(dns_zone_replacedb(zone, first, false), OMU_R_SUCCESS);
    dns_db_detach(&first);

    constexpr int READERS = 4;
    struct held {
        dns_db_t *db = nullptr;
        dns_dbversion_t *version = nullptr;
    };
    std::vector<std::atomic<held *>> handoff(READERS);
    for (auto &h : handoff) h.store(nullptr);
    auto drop = [](held *h) {
        if (h == nullptr) return;
        dns_db_closeversion(h->db, &h->version, OMU_FALSE);
        dns_db_detach(&h->db);
        delete h;
    };
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> reads{0};
    std::atomic<unsigned int> bad{0};
    auto reader = [&](int me) {
        while (!stop.load()) {
            auto *h = new held;
            if (dns_zone_getdb(zone, &h->db) != OMU_R_SUCCESS) {
                bad++;
                delete h;
                continue;
            }
            dns_db_currentversion(h->db, &h->version);
            omu_uint32_t serial = 0;
            if (dns_db_getsoaserial(h->db, h->version, &serial) != OMU_R_SUCCESS) bad++;
            reads++;
            drop(handoff[(me + 1) % READERS].exchange(h));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; i++) threads.emplace_back(reader, i);

    auto some_reads = [&] {
        unsigned int before = reads.load();
        while (reads.load() < before + 20) std::this_thread::yield();
    };
    for (unsigned int turn = 0; turn < 30; turn++) {
        for (int k = 0; k < 3; k++) {
            some_reads();
            dns_db_t *db = nullptr;
            ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
            commit_empty(db);
            dns_db_detach(&db);
        }
        some_reads();
        dns_db_t *next = loaded_db(2 + turn);
        ASSERT_EQ(dns_zone_replacedb(zone, next, false), OMU_R_SUCCESS);
        dns_db_detach(&next);
    }
    some_reads();
    stop.store(true);
    for (auto &t : threads) t.join();
    for (auto &h : handoff) drop(h.exchange(nullptr));

    EXPECT_EQ(bad.load(), 0u);
    dns_db_t *current = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &current), OMU_R_SUCCESS);
    EXPECT_EQ(db_refs(current), 2);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(current, &ver);
    EXPECT_EQ(version_refs(current, ver), 2);
    dns_db_closeversion(current, &ver, OMU_FALSE);
    dns_db_detach(&current);
    dns_zone_detach(&zone);
    EXPECT_TRUE(dbs_freed());
}

}  // namespace
