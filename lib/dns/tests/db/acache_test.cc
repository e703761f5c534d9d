// The additional-section cache: database registrations, entry filling and
// reading, the tree database's slots (one per record) and their callback,
// entries dropped when their database goes, the cleaner's staleness under
// a settable clock (including a run in the same second and a clock set
// back), memory pressure, and memory given back on destruction.
#include <dns/acache.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "db/acache_p.h"
#include "cache_testutil.h"
#include "db/rbtdb_acache_p.h"
#include "db/rbtdb_p.h"

namespace {

using cachetest::makename;
using cachetest::waitfor;

std::atomic<omu_stdtime_t> fake_now{0};
omu_stdtime_t fakeclock() {
    return fake_now.load();
}

// Counts the calls of the cache and empties the argument as the callback
// contract says.
std::atomic<int> callbacks{0};
void testcallback(dns_acacheentry_t *entry, void **arg) {
    EXPECT_NE(entry, nullptr);
    callbacks++;
    *arg = nullptr;
}

const char *kZone =
    "$ORIGIN example.\n"
    "$TTL 3600\n"
    "@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
    "@ NS ns1\n"
    "@ NS ns2\n"
    "@ NS ns3\n"
    "ns1 A 192.0.2.1\n"
    "ns2 A 192.0.2.2\n"
    "ns3 A 192.0.2.3\n";

class AcacheTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dns_result_register();
        fake_now = 1000000;
        dns__acache_setclock(fakeclock);
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_mem_create(0, 0, &amctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
        char tmpl[] = "/tmp/acachetest-XXXXXX";
        ASSERT_NE(mkstemp(tmpl), -1);
        zonefile = tmpl;
        FILE *f = fopen(zonefile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kZone, f);
        fclose(f);
        dns_fixedname_t fo;
        ASSERT_EQ(dns_db_create(mctx, "rbt", makename(&fo, "example."), dns_dbtype_zone, 1, 0,
                                nullptr, &zone),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_load(zone, zonefile.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (acache != nullptr) {
            dns_acache_shutdown(acache);
            dns_acache_detach(&acache);
        }
        dns_message_destroy(&msg);
        if (zone != nullptr) dns_db_detach(&zone);
        omu_taskmgr_destroy(&taskmgr);
        omu_timermgr_destroy(&timermgr);
        // Destruction gave every byte back to the cache's own context.
        EXPECT_EQ(omu_mem_inuse(amctx), 0u);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&amctx);
        omu_mem_detach(&mctx);
        unlink(zonefile.c_str());
        dns__acache_setclock(nullptr);
    }
    void create(bool withtimer = true) {
        ASSERT_EQ(dns_acache_create(&acache, amctx, taskmgr, withtimer ? timermgr : nullptr),
                  OMU_R_SUCCESS);
    }
    dns_acachestats_t stats() {
        dns_acachestats_t s;
        dns_acache_getstats(acache, &s);
        return s;
    }
    unsigned int linked() {
        LOCK(&acache->lock);
        unsigned int n = 0;
        for (dns_acacheentry_t *e = OMU_LIST_HEAD(acache->entries); e != nullptr;
             e = OMU_LIST_NEXT(e, link))
            n++;
        UNLOCK(&acache->lock);
        return n;
    }
    // The NS rdataset of the apex (three records), positioned on record
    // `pos` (0-based), with its node.
    void apexns(dns_rdataset_t *rds, dns_dbnode_t **nodep, unsigned int pos) {
        ASSERT_EQ(dns_db_findnode(zone, dns_db_origin(zone), OMU_FALSE, nodep), OMU_R_SUCCESS);
        dns_rdataset_init(rds);
        ASSERT_EQ(dns_db_findrdataset(zone, *nodep, nullptr, 2, 0, 0, rds, nullptr), OMU_R_SUCCESS);
        ASSERT_EQ(dns_rdataset_count(rds), 3u);
        ASSERT_EQ(dns_rdataset_first(rds), OMU_R_SUCCESS);
        for (unsigned int i = 0; i < pos; i++) ASSERT_EQ(dns_rdataset_next(rds), OMU_R_SUCCESS);
    }
    // The A rdataset of `owner` on the name `fname` (for filling an entry).
    void found(const char *owner, dns_name_t *fname, dns_rdataset_t *rds, dns_dbnode_t **nodep) {
        dns_fixedname_t fo;
        dns_name_t *n = makename(&fo, owner);
        ASSERT_EQ(dns_db_findnode(zone, n, OMU_FALSE, nodep), OMU_R_SUCCESS);
        dns_rdataset_init(rds);
        ASSERT_EQ(dns_db_findrdataset(zone, *nodep, nullptr, 1, 0, 0, rds, nullptr), OMU_R_SUCCESS);
        ASSERT_EQ(dns_name_copy(n, fname, nullptr), OMU_R_SUCCESS);
        OMU_LIST_APPEND(fname->list, rds, link);
    }
    dns__rbtdb::rdatasetheader *header(dns_rdataset_t *rds) {
        return dns__rbtdb::slab_header(rds->private3);
    }

    omu_mem_t *mctx = nullptr, *amctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    dns_acache_t *acache = nullptr;
    dns_db_t *zone = nullptr;
    dns_message_t *msg = nullptr;
    std::string zonefile;
};

TEST_F(AcacheTest, RegistrationResults) {
    create();
    EXPECT_EQ(dns_acache_putdb(acache, zone), OMU_R_NOTFOUND);
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(dns_acache_setdb(acache, zone), OMU_R_EXISTS);
    EXPECT_EQ(acache->dbentries, 1u);
    unsigned int before = stats().deleted;
    EXPECT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(stats().deleted, before + 1);
    EXPECT_EQ(acache->dbentries, 0u);
    EXPECT_EQ(dns_acache_putdb(acache, zone), OMU_R_NOTFOUND);
}

TEST_F(AcacheTest, FillingWithAnUnregisteredOriginLeavesTheEntryEmpty) {
    create();
    dns_acacheentry_t *entry = nullptr;
    ASSERT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &entry), OMU_R_SUCCESS);
    EXPECT_EQ(entry->origdb, zone);
    EXPECT_EQ(dns_acache_setentry(acache, entry, nullptr, zone, nullptr, nullptr, nullptr),
              OMU_R_NOTFOUND);
    EXPECT_EQ(entry->origdb, nullptr);
    EXPECT_EQ(entry->db, nullptr);
    EXPECT_EQ(entry->version, nullptr);
    EXPECT_FALSE(OMU_LINK_LINKED(entry, link));
    EXPECT_EQ(linked(), 0u);
    dns_acache_cancelentry(entry);
    dns_acache_detachentry(&entry);
}

TEST_F(AcacheTest, EntriesHandOutWhatWasFoundOrThatNothingWas) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);

    // Nothing found: success, nothing handed out, the name untouched.
    dns_acacheentry_t *none = nullptr;
    ASSERT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &none), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acache_setentry(acache, none, nullptr, nullptr, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    dns_fixedname_t ff;
    dns_name_t *fname = makename(&ff, "untouched.example.");
    dns_db_t *db = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_acachestats_t s0 = stats();
    ASSERT_EQ(dns_acache_getentry(none, nullptr, &db, &ver, &node, fname, msg, 1000005),
              OMU_R_SUCCESS);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(ver, nullptr);
    EXPECT_EQ(node, nullptr);
    dns_fixedname_t fu;
    EXPECT_TRUE(dns_name_equal(fname, makename(&fu, "untouched.example.")));
    EXPECT_EQ(stats().hits, s0.hits + 1);
    EXPECT_EQ(stats().queries, s0.queries + 1);
    EXPECT_EQ(none->lastused, 1000005u);

    // Found data: the database's version of the moment, the node, and
    // clones of the rdatasets on a copy of the name.
    dns_fixedname_t fs;
    dns_name_t *sname = dns_fixedname_initname(&fs);
    dns_rdataset_t a;
    dns_dbnode_t *anode = nullptr;
    found("ns2.example.", sname, &a, &anode);
    dns_acacheentry_t *entry = nullptr;
    ASSERT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &entry), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acache_setentry(acache, entry, nullptr, zone, nullptr, anode, sname),
              OMU_R_SUCCESS);
    dns_dbversion_t *current = nullptr;
    dns_db_currentversion(zone, &current);
    EXPECT_EQ(entry->version, current);
    dns_db_closeversion(zone, &current, OMU_FALSE);
    OMU_LIST_UNLINK(sname->list, &a, link);
    dns_rdataset_disassociate(&a);
    dns_db_detachnode(zone, &anode);
    EXPECT_EQ(linked(), 2u);

    dns_fixedname_t fo;
    dns_name_t *out = dns_fixedname_initname(&fo);
    ASSERT_EQ(dns_acache_getentry(entry, nullptr, &db, &ver, &node, out, msg, 1000010),
              OMU_R_SUCCESS);
    EXPECT_EQ(db, zone);
    EXPECT_NE(ver, nullptr);
    EXPECT_NE(node, nullptr);
    dns_fixedname_t fe;
    EXPECT_TRUE(dns_name_equal(out, makename(&fe, "ns2.example.")));
    dns_rdataset_t *got = OMU_LIST_HEAD(out->list);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, 1u);
    ASSERT_EQ(dns_rdataset_first(got), OMU_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(got, &rdata);
    ASSERT_EQ(rdata.length, 4u);
    EXPECT_EQ(rdata.data[3], 2);
    EXPECT_EQ(OMU_LIST_NEXT(got, link), nullptr);
    OMU_LIST_UNLINK(out->list, got, link);
    dns_rdataset_disassociate(got);
    dns_message_puttemprdataset(msg, &got);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &ver, OMU_FALSE);
    dns_db_detach(&db);

    // A cancelled entry no longer answers "nothing found": it is a miss.
    dns_acache_cancelentry(entry);
    EXPECT_EQ(dns_acache_getentry(entry, nullptr, &db, &ver, &node, out, msg, 1000011),
              OMU_R_NOTFOUND);
    EXPECT_EQ(db, nullptr);

    // Put-back tells the live entry's callback once and unlinks both.
    callbacks = 0;
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(linked(), 1u);  // the cancelled one waits for the cleaner
    dns_acache_detachentry(&entry);
    dns_acache_detachentry(&none);
}

TEST_F(AcacheTest, TreeDatabaseSlotsFollowTheRecordPosition) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_rdataset_t ns;
    dns_dbnode_t *apex = nullptr;
    apexns(&ns, &apex, 1);  // second record: slot 1
    dns__rbtdb::rdatasetheader *h = header(&ns);

    // The cache-kind slot keeps nothing and counts no miss.
    dns_fixedname_t ff;
    dns_name_t *fname = dns_fixedname_initname(&ff);
    dns_db_t *db = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_dbnode_t *node = nullptr;
    unsigned int misses = stats().misses;
    EXPECT_EQ(dns_rdataset_getadditional(&ns, dns_rdatasetadditional_fromcache, 1, acache, nullptr,
                                         &db, &ver, &node, fname, msg, 1000000),
              OMU_R_NOTFOUND);
    EXPECT_EQ(stats().misses, misses);
    EXPECT_EQ(dns_rdataset_setadditional(&ns, dns_rdatasetadditional_fromcache, 1, acache, nullptr,
                                         nullptr, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_putadditional(acache, &ns, dns_rdatasetadditional_fromcache, 1),
              OMU_R_SUCCESS);
    EXPECT_EQ(linked(), 0u);
    // An empty authoritative slot is a counted miss.
    EXPECT_EQ(dns_rdataset_getadditional(&ns, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         &db, &ver, &node, fname, msg, 1000000),
              OMU_R_NOTFOUND);
    EXPECT_EQ(stats().misses, misses + 1);
    // Without a cache the wrappers give "failure".
    EXPECT_EQ(dns_rdataset_putadditional(nullptr, &ns, dns_rdatasetadditional_fromauth, 1),
              OMU_R_FAILURE);

    // Remember "ns2 has these A records" for the second NS record.
    dns_fixedname_t fs;
    dns_name_t *sname = dns_fixedname_initname(&fs);
    dns_rdataset_t a;
    dns_dbnode_t *anode = nullptr;
    found("ns2.example.", sname, &a, &anode);
    ASSERT_EQ(dns_rdataset_setadditional(&ns, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         zone, nullptr, anode, sname),
              OMU_R_SUCCESS);
    ASSERT_NE(h->additional_auth, nullptr);
    EXPECT_EQ(h->additional_auth[0].entry, nullptr);
    EXPECT_NE(h->additional_auth[1].entry, nullptr);
    EXPECT_EQ(h->additional_auth[2].entry, nullptr);
    EXPECT_EQ(h->additional_glue, nullptr);
    dns_acacheentry_t *first = static_cast<dns_acacheentry_t *>(h->additional_auth[1].entry);

    // Read back through the slot.
    ASSERT_EQ(dns_rdataset_getadditional(&ns, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         &db, &ver, &node, fname, msg, 1000001),
              OMU_R_SUCCESS);
    EXPECT_EQ(db, zone);
    dns_fixedname_t fe;
    EXPECT_TRUE(dns_name_equal(fname, makename(&fe, "ns2.example.")));
    dns_rdataset_t *got;
    while ((got = OMU_LIST_HEAD(fname->list)) != nullptr) {
        OMU_LIST_UNLINK(fname->list, got, link);
        dns_rdataset_disassociate(got);
        dns_message_puttemprdataset(msg, &got);
    }
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &ver, OMU_FALSE);
    dns_db_detach(&db);
    // The other records' slots are still misses.
    dns_rdataset_t other;
    dns_rdataset_init(&other);
    dns_rdataset_clone(&ns, &other);
    ASSERT_EQ(dns_rdataset_first(&other), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_getadditional(&other, dns_rdatasetadditional_fromauth, 1, acache,
                                         nullptr, &db, &ver, &node, fname, msg, 1000001),
              OMU_R_NOTFOUND);
    dns_rdataset_disassociate(&other);

    // Replacing the slot's entry cancels the old one: it loses its
    // callback and data, and the put-back below never tells it again.
    ASSERT_EQ(dns_rdataset_setadditional(&ns, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         nullptr, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    EXPECT_NE(h->additional_auth[1].entry, first);
    EXPECT_EQ(linked(), 2u);  // the cancelled one stays until a cleaner run

    // Emptying the slot: then "not found".
    EXPECT_EQ(dns_rdataset_putadditional(acache, &ns, dns_rdatasetadditional_fromauth, 1),
              OMU_R_SUCCESS);
    EXPECT_EQ(h->additional_auth[1].entry, nullptr);
    EXPECT_EQ(dns_rdataset_putadditional(acache, &ns, dns_rdatasetadditional_fromauth, 1),
              OMU_R_NOTFOUND);

    OMU_LIST_UNLINK(sname->list, &a, link);
    dns_rdataset_disassociate(&a);
    dns_db_detachnode(zone, &anode);
    dns_rdataset_disassociate(&ns);
    dns_db_detachnode(zone, &apex);
    // The two cancelled entries stay listed (without data or callback)
    // until a cleaner run or the shutdown drops them.
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(linked(), 2u);
}

// An entry made through a slot lives only as long as its database's
// registration: the put-back has the callback empty the slot and give
// back the references the entry's argument held.
TEST_F(AcacheTest, PutBackEmptiesTheSlotsAndFreesEverything) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_rdataset_t ns;
    dns_dbnode_t *apex = nullptr;
    apexns(&ns, &apex, 0);
    dns__rbtdb::rdatasetheader *h = header(&ns);
    for (dns_rdatasetadditional_t kind :
         {dns_rdatasetadditional_fromauth, dns_rdatasetadditional_fromglue}) {
        for (unsigned int i = 0; i < 3; i++) {
            if (i > 0) {
                ASSERT_EQ(dns_rdataset_next(&ns), OMU_R_SUCCESS);
            }
            ASSERT_EQ(dns_rdataset_setadditional(&ns, kind, 1, acache, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr),
                      OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_rdataset_first(&ns), OMU_R_SUCCESS);
    }
    EXPECT_EQ(linked(), 6u);
    size_t withentries = omu_mem_inuse(amctx);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_EQ(h->additional_auth[i].entry, nullptr);
        EXPECT_EQ(h->additional_auth[i].cbarg, nullptr);
        EXPECT_EQ(h->additional_glue[i].entry, nullptr);
    }
    EXPECT_EQ(linked(), 0u);
    EXPECT_LT(omu_mem_inuse(amctx), withentries);
    dns_rdataset_disassociate(&ns);
    dns_db_detachnode(zone, &apex);
}

// An entry pins the node of the record it serves (its argument holds a
// node reference), so a superseded version's header stays until the
// entry goes; the put-back then lets the node be cleaned.
TEST_F(AcacheTest, EntryKeepsTheOldHeaderUntilPutBack) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_rdataset_t ns;
    dns_dbnode_t *apex = nullptr;
    apexns(&ns, &apex, 2);
    dns__rbtdb::rdatasetheader *old = header(&ns);
    ASSERT_EQ(dns_rdataset_setadditional(&ns, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         nullptr, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    dns_rdataset_disassociate(&ns);
    dns_dbversion_t *v = nullptr;
    ASSERT_EQ(dns_db_newversion(zone, &v), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_deleterdataset(zone, apex, v, 2, 0), OMU_R_SUCCESS);
    dns_db_closeversion(zone, &v, OMU_TRUE);
    dns_db_detachnode(zone, &apex);

    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(zone);
    auto present = [&] {
        dns_dbnode_t *n = nullptr;
        EXPECT_EQ(dns_db_findnode(zone, dns_db_origin(zone), OMU_FALSE, &n), OMU_R_SUCCESS);
        auto *rnode = dns__rbtdb::as_node(n);
        bool found = false;
        dns__rbtdb::lock_node(rdb, rnode);
        for (auto *t = dns__rbtdb::node_data(rnode); t != nullptr; t = t->next)
            for (auto *d = t; d != nullptr; d = d->down) found = found || d == old;
        dns__rbtdb::unlock_node(rdb, rnode);
        dns_db_detachnode(zone, &n);
        return found;
    };
    EXPECT_TRUE(present());
    EXPECT_EQ(linked(), 1u);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(linked(), 0u);
    EXPECT_FALSE(present());
}

// Should a header ever be freed while its slots hold entries, the slots
// are handed over to the entries' arguments, and the cache's callback
// releases them later without reading the freed header.
TEST_F(AcacheTest, OrphanedSlotsAreReleasedByTheCallback) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_rdataset_t ns;
    dns_dbnode_t *apex = nullptr;
    apexns(&ns, &apex, 0);
    for (unsigned int i = 0; i < 2; i++) {
        ASSERT_EQ(dns_rdataset_setadditional(&ns, dns_rdatasetadditional_fromglue, 1, acache,
                                             nullptr, nullptr, nullptr, nullptr, nullptr),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_rdataset_next(&ns), OMU_R_SUCCESS);
    }
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(zone);
    auto *rnode = dns__rbtdb::as_node(apex);
    dns__rbtdb::rdatasetheader *h = header(&ns);
    dns__rbtdb::lock_node(rdb, rnode);
    dns__rbtdb::acachectl *array = h->additional_glue;
    h->additional_glue = nullptr;
    dns__rbtdb::acache_orphanslots(array, 3);
    dns__rbtdb::unlock_node(rdb, rnode);
    for (unsigned int i = 0; i < 3; i++) EXPECT_EQ(array[i].entry, nullptr);
    omu_mem_put(zone->mctx, array, 3 * sizeof(dns__rbtdb::acachectl));
    EXPECT_EQ(linked(), 2u);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
    EXPECT_EQ(linked(), 0u);
    dns_rdataset_disassociate(&ns);
    dns_db_detachnode(zone, &apex);
}

TEST_F(AcacheTest, OverMemoryNoEntryIsMade) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_acache_setcachesize(acache, 1);  // raised to 2 MiB: marks 1835008 / 1572864
    size_t size = 1835008 - omu_mem_inuse(amctx) + 4096;
    void *big = omu_mem_get(amctx, size);
    ASSERT_TRUE(acache->cleaner.overmem.load());
    dns_acacheentry_t *entry = nullptr;
    EXPECT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &entry),
              OMU_R_NORESOURCES);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(stats().overmem_nocreates, 1u);
    omu_mem_put(amctx, big, size);
    EXPECT_FALSE(acache->cleaner.overmem.load());
    ASSERT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &entry), OMU_R_SUCCESS);
    dns_acache_detachentry(&entry);
    dns_acache_setcachesize(acache, 0);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
}

// Cleaning runs come from the timer (one second here) and judge entries by
// the cache's clock, which the test sets.
class AcacheCleanerTest : public AcacheTest {
   protected:
    dns_acacheentry_t *make(omu_stdtime_t lastused) {
        dns_acacheentry_t *e = nullptr;
        EXPECT_EQ(dns_acache_createentry(acache, zone, testcallback, nullptr, &e), OMU_R_SUCCESS);
        EXPECT_EQ(dns_acache_setentry(acache, e, nullptr, nullptr, nullptr, nullptr, nullptr),
                  OMU_R_SUCCESS);
        LOCK(&acache->entrylocks[e->locknum]);
        e->lastused = lastused;
        UNLOCK(&acache->entrylocks[e->locknum]);
        return e;
    }
    // Lets exactly one more run happen with the clock at `now`.
    void run_at(omu_stdtime_t now) {
        unsigned int runs = stats().cleaner_runs;
        fake_now = now;
        dns_acache_setcleaninginterval(acache, 1);
        ASSERT_TRUE(waitfor([&] { return stats().cleaner_runs > runs; }));
        dns_acache_setcleaninginterval(acache, 0);
        ASSERT_TRUE(waitfor([&] { return acache->cleaner.state == acache_cleaner_s_idle; }));
    }
    bool linked_entry(dns_acacheentry_t *e) {
        LOCK(&acache->lock);
        bool l = OMU_LINK_LINKED(e, link);
        UNLOCK(&acache->lock);
        return l;
    }
};

TEST_F(AcacheCleanerTest, StaleEntriesGoRecentOnesStay) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    const omu_stdtime_t t = 1000000;
    dns_acacheentry_t *fresh = make(t + 10);
    dns_acacheentry_t *old = make(t - 100);
    callbacks = 0;
    run_at(t + 10);
    EXPECT_TRUE(linked_entry(fresh));
    EXPECT_FALSE(linked_entry(old));
    EXPECT_EQ(callbacks.load(), 1);
    dns_acache_detachentry(&old);
    dns_acache_detachentry(&fresh);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
}

// A run in the same second as the previous one measures by one second,
// not by none: an entry read a second ago survives.
TEST_F(AcacheCleanerTest, RunInTheSameSecondDoesNotWipe) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    const omu_stdtime_t t = 2000000;
    dns_acacheentry_t *keeper = make(t);  // a run needs an entry to start
    run_at(t);                            // the previous run ends at t
    dns_acacheentry_t *e = make(t - 1);
    run_at(t);
    EXPECT_TRUE(linked_entry(e));
    dns_acache_detachentry(&e);
    dns_acache_detachentry(&keeper);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
}

// After the clock is set back, entries read "in the future" are aged from
// the present instead of being kept until the clock catches up.
TEST_F(AcacheCleanerTest, ClockSetBackNeitherWipesNorFreezes) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    const omu_stdtime_t t = 3000000;
    dns_acacheentry_t *keeper = make(t + 1000);
    run_at(t + 1000);  // last run "in the future"
    dns_acacheentry_t *e = make(t + 500);
    run_at(t);  // the clock went back a thousand seconds
    EXPECT_TRUE(linked_entry(e));
    run_at(t + 5);  // five unread seconds later it is stale
    EXPECT_FALSE(linked_entry(e));
    dns_acache_detachentry(&e);
    dns_acache_detachentry(&keeper);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
}

// Over the high mark a run drops even entries read this very second (at
// random), and keeps walking the list until use falls below the low mark
// or nothing is left.
TEST_F(AcacheCleanerTest, OverMemoryRunsDropFreshEntriesToo) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    const omu_stdtime_t t = 4000000;
    fake_now = t;
    unsigned int runs = stats().cleaner_runs;
    dns_acacheentry_t *e[5];
    for (auto &x : e) {
        x = make(t);
        dns_acache_detachentry(&x);  // the list keeps them
    }
    EXPECT_EQ(linked(), 5u);
    dns_acache_setcachesize(acache, 2097152);
    size_t size = 1835008 - omu_mem_inuse(amctx) + 4096;
    void *big = omu_mem_get(amctx, size);
    ASSERT_TRUE(waitfor([&] { return linked() == 0; }));
    ASSERT_TRUE(waitfor([&] { return acache->cleaner.state == acache_cleaner_s_idle; }));
    EXPECT_GT(stats().cleaner_runs, runs);
    omu_mem_put(amctx, big, size);
    EXPECT_FALSE(acache->cleaner.overmem.load());
    dns_acache_setcachesize(acache, 0);
    ASSERT_EQ(dns_acache_putdb(acache, zone), OMU_R_SUCCESS);
}

TEST_F(AcacheCleanerTest, WithoutTimerManagerThereIsNoCleaner) {
    create(false);
    EXPECT_EQ(acache->live_cleaners, 0);
    dns_acache_setcleaninginterval(acache, 30);
    EXPECT_EQ(acache->cleaner.cleaning_interval, 0u);
}

TEST_F(AcacheCleanerTest, SecondShutdownDoesNothing) {
    create();
    ASSERT_EQ(dns_acache_setdb(acache, zone), OMU_R_SUCCESS);
    dns_acacheentry_t *e = make(1000000);
    dns_acache_detachentry(&e);  // the list keeps it
    callbacks = 0;
    dns_acache_shutdown(acache);
    dns_acache_shutdown(acache);
    ASSERT_TRUE(waitfor([&] { return linked() == 0; }));
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(acache->dbentries, 0u);
}

}  // namespace
