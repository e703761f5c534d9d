// The resolver cache: size limits and water marks, the cleaner's task and
// state machine, loading (trust capped at answer) and dumping (mode 0600,
// at the last detach), flushing as a whole and by name, and expiry by a
// given clock. CacheDumpDriver.LoadAndDump drives the cache-dump system
// test and is skipped unless TARN_CACHEDUMP_IN is set.
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/cache_p.h"
#include "cache_testutil.h"
#include "db/rbtdb_p.h"
#include "rdata_fixture.h"

namespace {

using cachetest::makename;
using cachetest::waitfor;

using rdata_fixture::tohex;

struct Rec {
    std::string owner;
    unsigned int type;
    dns_ttl_t ttl;
    dns_trust_t trust;
    std::string rdata;
};

// Every rdataset of the database visible at `now`, one Rec per record.
std::vector<Rec> records(dns_db_t *db, omu_stdtime_t now) {
    std::vector<Rec> out;
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    omu_result_t result;
    for (result = dns_dbiterator_first(it); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(it)) {
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
        EXPECT_EQ(dns_name_downcase(name, name, nullptr), OMU_R_SUCCESS);
        omu_region_t owner;
        dns_name_toregion(name, &owner);
        dns_rdatasetiter_t *rit = nullptr;
        EXPECT_EQ(dns_db_allrdatasets(db, node, nullptr, now, &rit), OMU_R_SUCCESS);
        for (omu_result_t r = dns_rdatasetiter_first(rit); r == OMU_R_SUCCESS;
             r = dns_rdatasetiter_next(rit)) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_rdatasetiter_current(rit, &rds);
            for (omu_result_t q = dns_rdataset_first(&rds); q == OMU_R_SUCCESS;
                 q = dns_rdataset_next(&rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rdata);
                out.push_back({tohex(owner.base, owner.length), rds.type, rds.ttl, rds.trust,
                               tohex(rdata.data, rdata.length)});
            }
            dns_rdataset_disassociate(&rds);
        }
        dns_rdatasetiter_destroy(&rit);
        dns_db_detachnode(db, &node);
    }
    EXPECT_EQ(result, OMU_R_NOMORE);
    dns_dbiterator_destroy(&it);
    return out;
}

std::vector<Rec> cacherecords(dns_cache_t *cache, omu_stdtime_t now = 0) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    std::vector<Rec> r = records(db, now);
    dns_db_detach(&db);
    return r;
}

class CacheTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        char tmpl[] = "/tmp/cachetest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (imp != nullptr) dns_db_unregister(&imp);
        // Tasks first: a cleaner's shutdown action gives its timer back.
        if (taskmgr != nullptr) omu_taskmgr_destroy(&taskmgr);
        if (timermgr != nullptr) omu_timermgr_destroy(&timermgr);
        // Every cache, database, event and task gave its memory back.
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&mctx);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void managers() {
        ASSERT_EQ(omu_taskmgr_create(mctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
    }
    // The tree database under another name: a cache of it gets the full
    // cleaner (task, timer, events) that "rbt" does without.
    void register_cleaned() {
        ASSERT_EQ(dns_db_register("rbtcleaned", dns_rbtdb_create, nullptr, mctx, &imp),
                  OMU_R_SUCCESS);
    }
    std::string path(const char *name) { return dir + "/" + name; }
    // A cache of the tree database loaded from the file at `in` (fatal
    // assertions: call under ASSERT_NO_FATAL_FAILURE).
    void loadcache(const std::string &in, dns_cache_t **cachep) {
        ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, cachep),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_cache_setfilename(*cachep, in.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_cache_load(*cachep), OMU_R_SUCCESS);
    }
    void writefile(const std::string &p, const std::string &text) {
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    dns_dbimplementation_t *imp = nullptr;
    std::string dir;
};

const char *kCacheFile =
    "a.example. 3600 IN A 192.0.2.1\n"
    "a.example. 3600 IN A 192.0.2.2\n"
    "b.example. 600 IN TXT \"hello\"\n"
    "example. 86400 IN NS ns.example.\n"
    "ns.example. 86400 IN AAAA 2001:db8::1\n";

TEST_F(CacheTest, CreateNamesAndReferences) {
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create2(mctx, nullptr, nullptr, 1, "view1", "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    EXPECT_STREQ(dns_cache_getname(cache), "view1");
    dns_cache_t *second = nullptr;
    dns_cache_attach(cache, &second);
    EXPECT_EQ(second, cache);
    dns_cache_detach(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(DNS_CACHE_VALID(cache));
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    EXPECT_TRUE(dns_db_iscache(db));
    EXPECT_TRUE(dns_name_equal(dns_db_origin(db), dns_rootname));
    dns_db_detach(&db);
    dns_cache_detach(&cache);

    dns_cache_t *unnamed = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &unnamed),
              OMU_R_SUCCESS);
    EXPECT_STREQ(dns_cache_getname(unnamed), "");
    dns_cache_detach(&unnamed);

    // An unknown implementation fails creation and leaves nothing behind.
    dns_cache_t *bad = nullptr;
    EXPECT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "nosuchdb", 0, nullptr, &bad),
              OMU_R_NOTFOUND);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(CacheTest, SizeIsRaisedToTheMinimumAndWaterMarksSwitchTheDatabase) {
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    dns_cache_setcachesize(cache, 1048576);
    EXPECT_EQ(dns_cache_getcachesize(cache), 2097152u);
    dns_cache_setcachesize(cache, 0);
    EXPECT_EQ(dns_cache_getcachesize(cache), 0u);
    dns_cache_setcachesize(cache, 2097152);
    EXPECT_EQ(dns_cache_getcachesize(cache), 2097152u);

    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(db);
    // High mark 2097152 - 2097152/8 = 1835008, low 2097152 - 2097152/4 =
    // 1572864: crossing the high one switches the database to memory
    // pressure, and only falling under the low one switches it back.
    size_t base = omu_mem_inuse(mctx);
    ASSERT_LT(base, 1572864u - 65536);
    size_t bigsize = 1835008 - base + 4096;
    void *big = omu_mem_get(mctx, bigsize);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(rdb->overmem.load());
    EXPECT_TRUE(cache->cleaner.overmem);
    omu_mem_put(mctx, big, bigsize);
    EXPECT_FALSE(rdb->overmem.load());
    // Rising to between the marks does not switch it on ...
    size_t asize = 1572864 - omu_mem_inuse(mctx) + 65536;
    void *a = omu_mem_get(mctx, asize);
    EXPECT_FALSE(rdb->overmem.load());
    // ... above the high one does ...
    size_t bsize = 1835008 - omu_mem_inuse(mctx) + 4096;
    void *b = omu_mem_get(mctx, bsize);
    EXPECT_TRUE(rdb->overmem.load());
    // ... falling back to between the marks keeps it on ...
    omu_mem_put(mctx, b, bsize);
    EXPECT_GT(omu_mem_inuse(mctx), 1572864u);
    EXPECT_TRUE(rdb->overmem.load());
    // ... and under the low one switches it off.
    omu_mem_put(mctx, a, asize);
    EXPECT_FALSE(rdb->overmem.load());

    // Without a limit nothing switches.
    dns_cache_setcachesize(cache, 0);
    big = omu_mem_get(mctx, 4 * 1048576);
    EXPECT_FALSE(rdb->overmem.load());
    omu_mem_put(mctx, big, 4 * 1048576);
    dns_db_detach(&db);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, TreeDatabaseGetsNoCleanerTask) {
    managers();
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, taskmgr, timermgr, 1, "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    EXPECT_EQ(cache->cleaner.task, nullptr);
    EXPECT_EQ(cache->live_tasks, 0);
    dns_cache_setcleaninginterval(cache, 60);
    EXPECT_EQ(dns_cache_getcleaninginterval(cache), 0u);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, OtherDatabasesGetTheCleanerAndKeepTheirArguments) {
    managers();
    register_cleaned();
    char a0[] = "first", a1[] = "second";
    char *argv[] = {a0, a1};
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, taskmgr, timermgr, 1, "rbtcleaned", 2, argv, &cache),
              OMU_R_SUCCESS);
    ASSERT_EQ(cache->db_argc, 2);
    EXPECT_STREQ(cache->db_argv[1], "second");
    EXPECT_NE(cache->db_argv[1], a1);
    EXPECT_NE(cache->cleaner.task, nullptr);
    EXPECT_EQ(cache->live_tasks, 1);
    dns_cache_setcleaninginterval(cache, 60);
    EXPECT_EQ(dns_cache_getcleaninginterval(cache), 60u);
    dns_cache_setcleaninginterval(cache, 0);
    EXPECT_EQ(dns_cache_getcleaninginterval(cache), 0u);
    // The last detach leaves the freeing to the cleaner's task; the
    // fixture checks that it happened once the task manager is gone.
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, LoadCapsTrustAtAnswerAndDumpIsPrivate) {
    std::string in = path("in.db"), out = path("out.db");
    writefile(in, kCacheFile);
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    // Without a file name both do nothing and succeed.
    EXPECT_EQ(dns_cache_load(cache), OMU_R_SUCCESS);
    EXPECT_EQ(dns_cache_dump(cache), OMU_R_SUCCESS);
    EXPECT_TRUE(cacherecords(cache).empty());

    ASSERT_EQ(dns_cache_setfilename(cache, in.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_load(cache), OMU_R_SUCCESS);
    std::vector<Rec> loaded = cacherecords(cache);
    ASSERT_EQ(loaded.size(), 5u);
    for (const Rec &r : loaded) EXPECT_EQ(r.trust, dns_trust_answer) << r.owner;

    ASSERT_EQ(dns_cache_setfilename(cache, out.c_str()), OMU_R_SUCCESS);
    mode_t old = umask(0);  // a permissive umask must not widen the dump
    EXPECT_EQ(dns_cache_dump(cache), OMU_R_SUCCESS);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    std::string cmd = "test $(ls '" + dir + "' | wc -l) -eq 2";
    EXPECT_EQ(system(cmd.c_str()), 0);

    // A dump into a directory that does not exist fails and says so.
    ASSERT_EQ(dns_cache_setfilename(cache, path("nodir/x.db").c_str()), OMU_R_SUCCESS);
    EXPECT_NE(dns_cache_dump(cache), OMU_R_SUCCESS);

    // Loading the dump into a fresh cache gives the same records.
    dns_cache_t *again = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &again),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_setfilename(again, out.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_load(again), OMU_R_SUCCESS);
    std::vector<Rec> back = cacherecords(again);
    ASSERT_EQ(back.size(), loaded.size());
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i].owner, loaded[i].owner);
        EXPECT_EQ(back[i].type, loaded[i].type);
        EXPECT_EQ(back[i].rdata, loaded[i].rdata);
        EXPECT_LE(back[i].ttl, loaded[i].ttl);
        EXPECT_EQ(back[i].trust, dns_trust_answer);
    }
    dns_cache_detach(&again);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, UltimateTrustInAFileIsCappedToo) {
    // A file is not more trustworthy for claiming to be: $DATE or not, a
    // loaded record has at most answer trust (loaded zone data would be
    // "ultimate").
    std::string in = path("claims.db");
    writefile(in, "$DATE 20300101000000\nc.example. 300 IN A 192.0.2.9\n");
    dns_cache_t *cache = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
    std::vector<Rec> r = cacherecords(cache);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LE(r[0].trust, dns_trust_answer);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, LastDetachDumpsOnlyWithAFileName) {
    std::string in = path("in.db"), out = path("final.db");
    writefile(in, kCacheFile);
    for (bool named : {false, true}) {
        dns_cache_t *cache = nullptr;
        ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
        if (named) {
            ASSERT_EQ(dns_cache_setfilename(cache, out.c_str()), OMU_R_SUCCESS);
        }
        dns_cache_t *other = nullptr;
        dns_cache_attach(cache, &other);
        unlink(out.c_str());
        dns_cache_detach(&other);
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "dumped before the last detach";
        if (!named) {
            // Back to the loaded file: the last detach writes over it.
            dns_cache_detach(&cache);
            EXPECT_NE(access(out.c_str(), F_OK), 0);
            continue;
        }
        dns_cache_detach(&cache);
        ASSERT_EQ(access(out.c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        FILE *f = fopen(out.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        char buf[512];
        while (fgets(buf, sizeof(buf), f) != nullptr) text += buf;
        fclose(f);
        EXPECT_NE(text.find("192.0.2.2"), std::string::npos) << text;
        EXPECT_NE(text.find("$DATE"), std::string::npos) << text;
    }
}

// The dump of the last detach may take long (a large cache, a slow disk);
// it runs without the cache's lock, which other threads (the cleaner, the
// water callback) take. Here the dump is held up on a bucket lock of the
// database while the test checks which of the cache's locks are held.
TEST_F(CacheTest, LastDetachDumpsWithoutTheCacheLock) {
    std::string in = path("in.db"), out = path("slow.db");
    writefile(in, kCacheFile);
    dns_cache_t *cache = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
    ASSERT_EQ(dns_cache_setfilename(cache, out.c_str()), OMU_R_SUCCESS);
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(db);
    dns_fixedname_t fa;
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, makename(&fa, "a.example."), OMU_FALSE, &node), OMU_R_SUCCESS);
    unsigned int bucket = dns__rbtdb::as_node(node)->locknum;
    dns_cache_t *c = cache;
    dns__rbtdb::bucket_wrlock(rdb, bucket);
    std::thread detacher([&] { dns_cache_detach(&c); });
    // The dump has begun once it holds the file lock.
    ASSERT_TRUE(waitfor([&] {
        if (omu_mutex_trylock(&cache->filelock) != OMU_R_SUCCESS) return true;
        UNLOCK(&cache->filelock);
        return false;
    }));
    ASSERT_EQ(omu_mutex_trylock(&cache->lock), OMU_R_SUCCESS);
    UNLOCK(&cache->lock);
    dns__rbtdb::bucket_wrunlock(rdb, bucket);
    detacher.join();
    EXPECT_EQ(access(out.c_str(), F_OK), 0);
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
}

TEST_F(CacheTest, FlushSwapsInAnEmptyDatabase) {
    std::string in = path("in.db");
    writefile(in, kCacheFile);
    dns_cache_t *cache = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
    dns_db_t *old = nullptr;
    dns_cache_attachdb(cache, &old);
    ASSERT_EQ(dns_cache_flush(cache), OMU_R_SUCCESS);
    dns_db_t *fresh = nullptr;
    dns_cache_attachdb(cache, &fresh);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(records(fresh, 0).empty());
    // A holder of the old database goes on reading it.
    EXPECT_EQ(records(old, 0).size(), 5u);
    // The idle cleaner now walks the new database.
    ASSERT_NE(cache->cleaner.iterator, nullptr);
    EXPECT_EQ(cache->cleaner.iterator->db, fresh);
    dns_db_detach(&fresh);
    dns_db_detach(&old);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, CleanExpiresByTheGivenClock) {
    std::string in = path("in.db");
    writefile(in, kCacheFile);
    dns_cache_t *cache = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    ASSERT_EQ(cacherecords(cache, now).size(), 5u);

    // The clean is driven by the caller's time, not the system's: an hour
    // plus the grace from now the A records (TTL 3600) and the TXT (600)
    // are gone, the day-long NS and AAAA stay.
    ASSERT_EQ(dns_cache_clean(cache, now + 3600 + 300 + 10), OMU_R_SUCCESS);
    std::vector<Rec> left = cacherecords(cache, now);
    ASSERT_EQ(left.size(), 2u);
    for (const Rec &r : left) EXPECT_TRUE(r.type == 2 || r.type == 28) << r.type;
    // A clean at the present time removes nothing more.
    ASSERT_EQ(dns_cache_clean(cache, now), OMU_R_SUCCESS);
    EXPECT_EQ(cacherecords(cache, now).size(), 2u);
    dns_cache_detach(&cache);
}

TEST_F(CacheTest, FlushnameRemovesEveryRdatasetOfTheName) {
    std::string in = path("in.db");
    writefile(in,
              "a.example. 3600 IN A 192.0.2.1\n"
              "a.example. 3600 IN TXT \"x\"\n"
              "a.example. 3600 IN AAAA 2001:db8::2\n"
              "b.example. 3600 IN A 192.0.2.3\n");
    dns_cache_t *cache = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadcache(in, &cache));
    dns_fixedname_t f1, f2;
    // A name that is not cached: success, nothing changes.
    EXPECT_EQ(dns_cache_flushname(cache, makename(&f1, "nothere.example.")), OMU_R_SUCCESS);
    EXPECT_EQ(cacherecords(cache).size(), 4u);
    EXPECT_EQ(dns_cache_flushname(cache, makename(&f2, "a.example.")), OMU_R_SUCCESS);
    std::vector<Rec> left = cacherecords(cache);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].type, 1u);
    dns_cache_detach(&cache);
}

// What resolution stored is found by lookups until flushname removes it,
// and a flushed name is gone for lookups too.
TEST_F(CacheTest, FlushnameRemovesWhatLookupsFind) {
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    dns_fixedname_t fa, fb;
    dns_name_t *a = makename(&fa, "a.example.");
    dns_name_t *b = makename(&fb, "b.example.");
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    unsigned char addr[4] = {192, 0, 2, 1};
    unsigned char txt[3] = {2, 'h', 'i'};
    auto store = [&](dns_name_t *owner, dns_rdatatype_t type, unsigned char *data,
                     unsigned int len) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {data, len};
        dns_rdata_fromregion(&rdata, 1, type, &r);
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        list.ttl = 300;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
        rds.trust = dns_trust_answer;
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(db, owner, OMU_TRUE, &node), OMU_R_SUCCESS);
        omu_result_t result = dns_db_addrdataset(db, node, nullptr, now, &rds, 0, nullptr);
        EXPECT_EQ(result, OMU_R_SUCCESS) << omu_result_totext(result);
        dns_db_detachnode(db, &node);
        dns_rdataset_disassociate(&rds);
    };
    auto finds = [&](dns_name_t *owner, dns_rdatatype_t type) {
        dns_fixedname_t ff;
        dns_name_t *found = dns_fixedname_initname(&ff);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result =
            dns_db_find(db, owner, nullptr, type, 0, now, nullptr, found, &rds, nullptr);
        EXPECT_NE(result, OMU_R_NOTIMPLEMENTED);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        return result == OMU_R_SUCCESS;
    };
    store(a, 1, addr, 4);
    store(a, 16, txt, 3);
    store(b, 1, addr, 4);
    EXPECT_TRUE(finds(a, 1));
    EXPECT_TRUE(finds(a, 16));
    ASSERT_EQ(dns_cache_flushname(cache, a), OMU_R_SUCCESS);
    EXPECT_FALSE(finds(a, 1));
    EXPECT_FALSE(finds(a, 16));
    EXPECT_TRUE(finds(b, 1));
    dns_db_detach(&db);
    dns_cache_detach(&cache);
}

// Memory pressure starts a run of the cleaner, which keeps walking while
// use stays above the high mark, and ends at its next step once use falls
// below the low mark. A flush during the run leaves the run to end and
// points the cleaner at the new database.
TEST_F(CacheTest, CleanerRunsUnderMemoryPressureAndFollowsAFlush) {
    managers();
    register_cleaned();
    std::string in = path("in.db");
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "n" + std::to_string(i) + ".example. 3600 IN A 192.0.2." + std::to_string(i % 250) +
                "\n";
    writefile(in, text);
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, taskmgr, timermgr, 1, "rbtcleaned", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_setfilename(cache, in.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_load(cache), OMU_R_SUCCESS);
    dns__cache_cleaner *cleaner = &cache->cleaner;
    auto state = [&] {
        LOCK(&cleaner->lock);
        dns__cache_cleanerstate_t s = cleaner->state;
        UNLOCK(&cleaner->lock);
        return s;
    };
    EXPECT_EQ(state(), cleaner_s_idle);

    dns_cache_setcachesize(cache, 4194304);
    size_t base = omu_mem_inuse(mctx);
    ASSERT_LT(base, 4194304u - 4194304u / 4);
    size_t bigsize = 4194304 - base + 65536;
    void *big = omu_mem_get(mctx, bigsize);
    ASSERT_NE(big, nullptr);
    ASSERT_TRUE(waitfor([&] { return state() == cleaner_s_busy; }));

    ASSERT_EQ(dns_cache_flush(cache), OMU_R_SUCCESS);
    dns_db_t *fresh = nullptr;
    dns_cache_attachdb(cache, &fresh);
    // Still over memory: the flushed run is told to end, and the cleaner
    // comes back to idle on the new database.
    omu_mem_put(mctx, big, bigsize);
    EXPECT_FALSE(cleaner->overmem);
    ASSERT_TRUE(waitfor([&] { return state() == cleaner_s_idle; }));
    LOCK(&cache->lock);
    LOCK(&cleaner->lock);
    EXPECT_FALSE(cleaner->replaceiterator);
    ASSERT_NE(cleaner->iterator, nullptr);
    EXPECT_EQ(cleaner->iterator->db, fresh);
    UNLOCK(&cleaner->lock);
    UNLOCK(&cache->lock);
    dns_db_detach(&fresh);
    dns_cache_detach(&cache);
}

// ---- The system test's driver ----

const char *trustname(dns_trust_t t) {
    static const char *names[] = {
        "none",   "pending-additional", "pending-answer", "additional", "glue",
        "answer", "authauthority",      "authanswer",     "secure",     "ultimate"};
    return t < sizeof(names) / sizeof(names[0]) ? names[t] : "bad";
}

// Environment: TARN_CACHEDUMP_IN (a cache file to load), TARN_CACHEDUMP_OUT
// (written by the last detach). Prints "LOAD <result>", one
// "RR <owner wire hex> <ttl> <type> <trust> <rdata hex>" line per record
// and "DONE".
TEST(CacheDumpDriver, LoadAndDump) {
    const char *in = getenv("TARN_CACHEDUMP_IN");
    if (in == nullptr) GTEST_SKIP() << "TARN_CACHEDUMP_IN not set";
    const char *out = getenv("TARN_CACHEDUMP_OUT");
    ASSERT_NE(out, nullptr) << "TARN_CACHEDUMP_OUT not set";
    dns_result_register();
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, 1, "rbt", 0, nullptr, &cache),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_cache_setfilename(cache, in), OMU_R_SUCCESS);
    omu_result_t result = dns_cache_load(cache);
    printf("LOAD %s\n", omu_result_totext(result));
    for (const Rec &r : cacherecords(cache))
        printf("RR %s %u %u %s %s\n", r.owner.c_str(), r.ttl, r.type, trustname(r.trust),
               r.rdata.c_str());
    ASSERT_EQ(dns_cache_setfilename(cache, out), OMU_R_SUCCESS);
    dns_cache_detach(&cache);
    printf("DONE\n");
    fflush(stdout);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    omu_mem_detach(&mctx);
}

}  // namespace
