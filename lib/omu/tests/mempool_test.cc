// Memory pools and the memory reports: pool limits and caching, leaks at
// pool destruction, the statistics print with pools, the listings of
// outstanding allocations, the exit check, and the XML memory report.
#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/mutex.h>
#include <omu/util.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mem_p.h"
#include "mem_peer.h"

namespace {

using namespace mem_peer;

// Counts blocks of this size held from the context now, not gets over time: a put lowers it, so
// two gets and one put leave 1. The size indexes the table directly, with no bounds check.
unsigned long outstanding(omu_mem_t *m, size_t size) {
    return priv(m)->stats[size].gets;
}

// Gives each test a fresh context with default flags, plus a pool slot that stays null until the
// test calls make().
class Pool : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    // The pool must go first, because a context that still lists a pool aborts on destroy. Tests
    // that destroy the pool themselves rely on the call resetting the pointer to null, which makes
    // this step skip it.
    void TearDown() override {
        if (pool != nullptr) omu_mempool_destroy(&pool);
        omu_mem_destroy(&mctx);
    }
    // A failed ASSERT leaves only this helper, not the calling test, so the test would carry on
    // with a null pool.
    void make(size_t size) { ASSERT_EQ(omu_mempool_create(mctx, size, &pool), OMU_R_SUCCESS); }
    omu_mem_t *mctx = nullptr;
    omu_mempool_t *pool = nullptr;
};

TEST_F(Pool, NewPoolDefaults) {
    make(24);
    EXPECT_EQ(pool->impmagic, 0x4D454D70u);
    EXPECT_EQ(pool->magic, OMU_MAGIC('A', 'm', 'p', 'l'));
    EXPECT_EQ(pool->methods->get, &omu___mempool_get);
    EXPECT_EQ(pool->methods->setfillcount, &omu__mempool_setfillcount);
    EXPECT_EQ(omu_mempool_getmaxalloc(pool), UINT_MAX);
    EXPECT_EQ(omu_mempool_getfreemax(pool), 1u);
    EXPECT_EQ(omu_mempool_getfillcount(pool), 1u);
    EXPECT_EQ(omu_mempool_getallocated(pool), 0u);
    EXPECT_EQ(omu_mempool_getfreecount(pool), 0u);
    EXPECT_EQ(priv(mctx)->poolcnt, 1u);
    // The pool record is a sized get of the context.
    EXPECT_EQ(outstanding(mctx, sizeof(omu__mempool)), 1u);
}

TEST_F(Pool, OneItemIsCachedTheRestGoesBack) {
    make(24);
    void *a = omu_mempool_get(pool);
    void *b = omu_mempool_get(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // With a fill count of 1, each get on an empty cache fetches exactly one item, so pool and
    // context agree on 2 here.
    EXPECT_EQ(outstanding(mctx, 24), 2u);
    EXPECT_EQ(omu_mempool_getallocated(pool), 2u);
    omu_mempool_put(pool, a);
    omu_mempool_put(pool, b);
    EXPECT_EQ(omu_mempool_getfreecount(pool), 1u);
    EXPECT_EQ(omu_mempool_getallocated(pool), 0u);
    EXPECT_EQ(outstanding(mctx, 24), 1u);  // b went back to the context
    // The cached item is handed out again, as it is.
    EXPECT_EQ(omu_mempool_get(pool), a);
    EXPECT_EQ(outstanding(mctx, 24), 1u);
    // TearDown destroys the pool, and that requires no items out, so the reused item has to be
    // returned first.
    omu_mempool_put(pool, a);
}

// The limit applies to items out at one time, not to gets in total. With 2 out the third get
// yields null; one put brings the count to 1 and the next get succeeds again.
TEST_F(Pool, MaxallocCapsItemsOut) {
    make(16);
    omu_mempool_setmaxalloc(pool, 2);
    void *a = omu_mempool_get(pool);
    void *b = omu_mempool_get(pool);
    EXPECT_EQ(omu_mempool_get(pool), nullptr);
    omu_mempool_put(pool, a);
    a = omu_mempool_get(pool);
    EXPECT_NE(a, nullptr);
    omu_mempool_put(pool, a);
    omu_mempool_put(pool, b);
}

TEST_F(Pool, FillcountFetchesABatch) {
    make(24);
    omu_mempool_setfillcount(pool, 8);
    omu_mempool_setname(pool, "addresses");
    void *a = omu_mempool_get(pool);
    // The empty cache triggers a fetch of 8; one item goes to the caller and 7 stay cached. The
    // context sees all 8 as outstanding, whoever holds them.
    EXPECT_EQ(omu_mempool_getfreecount(pool), 7u);
    EXPECT_EQ(outstanding(mctx, 24), 8u);
    // Pool gets do not move the context's peak.
    EXPECT_EQ(priv(mctx)->maxinuse, 104u);
    // The expected text and the peak above both hard-code the record size, so a change to the
    // struct stops the build here rather than failing as a puzzling text mismatch.
    static_assert(sizeof(omu__mempool) == 104, "the print below counts the record as 104");
    // The free counts fit one 4096-byte block per size: 170 pieces of 24 less 8 taken leaves 162,
    // and 39 pieces of 104 less 1 leaves 38. The pool row counts pool gets, so it shows 1 although
    // 8 items were fetched. The final N means no lock is associated.
    EXPECT_EQ(capture([this](FILE *f) { omu_mem_stats(mctx, f); }),
              "     24:           8 gets,           8 rem (1 bl, 162 ff)\n"
              "    104:           1 gets,           1 rem (1 bl, 38 ff)\n"
              "[Pool statistics]\n"
              "           name       size   maxalloc  allocated  freecount    freemax  fillcount"
              "       gets L\n"
              "      addresses         24 4294967295          1          7          1          8"
              "          1 N\n");
    omu_mempool_put(pool, a);
    EXPECT_EQ(omu_mempool_getfreecount(pool), 7u);  // freemax 1: no more caching
    EXPECT_EQ(outstanding(mctx, 24), 7u);
    // Destroying the idle pool returns every cached item and the record.
    omu_mempool_destroy(&pool);
    EXPECT_EQ(pool, nullptr);
    // Zero covers both the 7 cached items and the 104-byte record, so a leak of either would show
    // here.
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    EXPECT_EQ(priv(mctx)->poolcnt, 0u);
}

// The free limit is consulted when an item is put, not when the limit is set, so a cache already
// above a lowered limit shrinks only through later gets and puts.
TEST_F(Pool, LowerFreemaxReleasesNothingAtOnce) {
    make(32);
    omu_mempool_setfreemax(pool, 4);
    std::vector<void *> v;
    for (int i = 0; i < 4; i++) v.push_back(omu_mempool_get(pool));
    for (void *p : v) omu_mempool_put(pool, p);
    EXPECT_EQ(omu_mempool_getfreecount(pool), 4u);
    omu_mempool_setfreemax(pool, 1);
    EXPECT_EQ(omu_mempool_getfreecount(pool), 4u);
    EXPECT_EQ(outstanding(mctx, 32), 4u);
    // Served from the cache, which drops from 4 to 3 without the context being asked for anything.
    void *a = omu_mempool_get(pool);
    omu_mempool_put(pool, a);  // 3 cached, over the limit: straight back
    EXPECT_EQ(omu_mempool_getfreecount(pool), 3u);
    EXPECT_EQ(outstanding(mctx, 32), 3u);
    EXPECT_EQ(omu_mempool_getfreemax(pool), 1u);
}

// The name is cut to 15 characters without an error. It is read through the internal record.
TEST_F(Pool, NameKeepsFifteenCharacters) {
    make(8);
    omu_mempool_setname(pool, "a-very-long-pool-name");
    EXPECT_EQ(std::string(reinterpret_cast<omu__mempool *>(pool)->name), "a-very-long-poo");
}

TEST_F(Pool, ContextQuotaLimitsThePool) {
    // The quota is one byte short of two items: 262144 + 2000 = 264144 fits, but a second item
    // would need 266144 against a limit of 266143.
    omu_mem_setquota(mctx, 262144 + 3999);  // the record's chunk and one item
    make(2000);                             // large items: each one counts against the quota
    void *a = omu_mempool_get(pool);
    void *b = omu_mempool_get(pool);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    // The refused get must not be counted as an item out, or the pool could not be destroyed after
    // the single put.
    EXPECT_EQ(omu_mempool_getallocated(pool), 1u);
    omu_mempool_put(pool, a);
}

TEST_F(Pool, ItemsSmallerThanALinkStaySound) {
    // A cached item holds the list link; one-byte items must still come
    // back to the context with their slack intact.
    make(1);
    omu_mempool_setfreemax(pool, 4);
    omu_mempool_setfillcount(pool, 4);
    std::vector<char *> v;
    // Six gets with batches of 4 fetch 8 items, leaving 2 cached. The first two puts fill the
    // cache to its limit of 4, the other four go straight back to the context, and the destroy
    // returns the cached ones. Both return paths are thus exercised.
    for (int i = 0; i < 6; i++) {
        v.push_back(static_cast<char *>(omu_mempool_get(pool)));
        *v.back() = char('a' + i);
    }
    for (char *p : v) omu_mempool_put(pool, p);
    omu_mempool_destroy(&pool);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST(PoolLock, EveryOperationTakesTheOwnersLock) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu_mempool_t *p = nullptr;
    ASSERT_EQ(omu_mempool_create(m, 100, &p), OMU_R_SUCCESS);
    omu_mutex_t lock;
    ASSERT_EQ(omu_mutex_init(&lock), OMU_R_SUCCESS);
    // The lock is tied to the pool before any thread starts, so all the threads work under it from
    // their first call.
    omu_mempool_associatelock(p, &lock);
    omu_mempool_setname(p, "locked");
    omu_mempool_setmaxalloc(p, 3);
    // While someone else holds the lock, the pool cannot be used.
    LOCK(&lock);
    // What aborts is the second association: the pool's lock pointer must still be null, so a lock
    // can be set once and not replaced.
    EXPECT_DEATH(omu_mempool_associatelock(p, &lock), "REQUIRE\\(mpctx->lock == nullptr\\)");
    UNLOCK(&lock);
    std::string s = capture([m](FILE *f) { omu_mem_stats(m, f); });
    // The row shows the limit of 3, default free and fill counts of 1, no gets so far, and Y for
    // the associated lock.
    EXPECT_NE(s.find("         locked        100          3          0          0          1"
                     "          1          0 Y\n"),
              std::string::npos)
        << s;
    // Many threads through one locked pool keep the counts straight.
    std::vector<pthread_t> threads(4);
    for (auto &t : threads)
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void *arg) -> void * {
                          auto *pool = static_cast<omu_mempool_t *>(arg);
                          for (int i = 0; i < 2000; i++) {
                              void *item = omu_mempool_get(pool);
                              // Four threads compete for at most 3 items, so a get may return
                              // null, and a put of null would abort.
                              if (item != nullptr) omu_mempool_put(pool, item);
                          }
                          return nullptr;
                      },
                      p),
                  0);
    // All threads must have finished before the count is read and before the pool and the lock are
    // destroyed.
    for (auto &t : threads) pthread_join(t, nullptr);
    EXPECT_EQ(omu_mempool_getallocated(p), 0u);
    omu_mempool_destroy(&p);
    // The pool keeps a pointer to the lock, so the lock has to outlive it.
    DESTROYLOCK(&lock);
    EXPECT_EQ(omu_mem_inuse(m), 0u);
    omu_mem_destroy(&m);
}

// Flags of 0 turn the internal allocator off. The pool's caching works the same way; what changes
// is how the context accounts for sizes and blocks.
TEST(PoolNoInternal, ItemsComeStraightFromTheSystem) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create2(0, 0, &m, 0), OMU_R_SUCCESS);
    omu_mempool_t *p = nullptr;
    ASSERT_EQ(omu_mempool_create(m, 40, &p), OMU_R_SUCCESS);
    omu_mempool_setfillcount(p, 3);
    void *a = omu_mempool_get(p);
    void *b = omu_mempool_get(p);
    // The first get fetches 3 and the second is served from the cache, leaving 1 cached, so the
    // total stays at 3.
    EXPECT_EQ(outstanding(m, 40), 3u);
    omu_mempool_put(p, a);
    omu_mempool_put(p, b);
    // One item is still cached, which already meets the free limit of 1, so both puts go straight
    // back: 3 becomes 1.
    EXPECT_EQ(outstanding(m, 40), 1u);
    // Exact sizes and no block counts without the internal allocator.
    EXPECT_EQ(capture([m](FILE *f) { omu_mem_stats(m, f); }),
              "     40:           3 gets,           1 rem\n"
              "    104:           1 gets,           1 rem\n"
              "[Pool statistics]\n"
              "           name       size   maxalloc  allocated  freecount    freemax  fillcount"
              "       gets L\n"
              "                        40 4294967295          0          1          1          3"
              "          2 N\n");
    omu_mempool_destroy(&p);
    EXPECT_EQ(omu_mem_inuse(m), 0u);
    omu_mem_destroy(&m);
}

TEST(PoolDebug, RecordTracksPoolItems) {
    // The flags are set before the context is created, so that the context is set up with
    // recording.
    Debugging d(OMU_MEMDEBUG_RECORD);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu_mempool_t *p = nullptr;
    ASSERT_EQ(omu_mempool_create(m, 48, &p), OMU_R_SUCCESS);
    void *item = omu_mempool_get(p);
    // Names the line of the get directly above, which the listing must report. Nothing may be
    // inserted between the two lines.
    int line = __LINE__ - 1;
    std::string dump = capture([m](FILE *f) { omu_mem_printactive(m, f); });
    EXPECT_NE(dump.find("\tptr " + ptrtext(item) + " size 48 file mempool_test.cc line " +
                        std::to_string(line) + "\n"),
              std::string::npos)
        << dump;
    omu_mempool_put(p, item);
    dump = capture([m](FILE *f) { omu_mem_printactive(m, f); });
    // The returned item sits in the pool's cache, yet is no longer listed as outstanding. Only its
    // size is searched for, since the pool record itself is still out.
    EXPECT_EQ(dump.find("size 48"), std::string::npos) << dump;
    omu_mempool_destroy(&p);
    omu_mem_destroy(&m);
}

// Each EXPECT_DEATH statement runs in a child process, so the aborts leave this process's pool and
// context intact and the same item stays out until the real put.
TEST(PoolDeathTest, DestroyWithItemsOut) {
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    omu_mempool_t *p = nullptr;
    ASSERT_EQ(omu_mempool_create(m, 24, &p), OMU_R_SUCCESS);
    omu_mempool_setname(p, "clients");
    void *item = omu_mempool_get(p);
    EXPECT_DEATH(omu_mempool_destroy(&p),
                 "^mempool\\.cc:[0-9]+: omu__mempool_destroy\\(\\): mempool clients leaked "
                 "memory\nmempool\\.cc:[0-9]+: REQUIRE\\(mpctx->allocated == 0\\) failed");
    // A context that still has pools cannot be destroyed.
    EXPECT_DEATH(omu_mem_destroy(&m), "INSIST\\(OMU_LIST_EMPTY\\(ctx->pools\\)\\) failed");
    EXPECT_DEATH(omu_mempool_put(p, nullptr), "REQUIRE\\(mem != nullptr\\)");
    EXPECT_DEATH(omu_mempool_setmaxalloc(p, 0), "REQUIRE\\(limit > 0\\)");
    EXPECT_DEATH(omu_mempool_setfillcount(p, 0), "REQUIRE\\(limit > 0\\)");
    EXPECT_DEATH((void)omu_mempool_create(m, 0, &p), "REQUIRE\\(size > 0U\\)");
    // This put runs in the parent and brings the count to 0, which is what makes the repeated put
    // below trip the check on the count.
    omu_mempool_put(p, item);
    EXPECT_DEATH(omu_mempool_put(p, item), "INSIST\\(mpctx->allocated > 0\\)");
    omu_mempool_destroy(&p);
    omu_mem_destroy(&m);
}

// The first context is created before recording is switched on, so it contributes only its
// heading, while the second also gets a dump of its allocations.
TEST(MemReports, PrintAllActiveListsEveryContextInCreationOrder) {
    omu_mem_t *plain = nullptr, *recorded = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &plain), OMU_R_SUCCESS);
    {
        Debugging d(OMU_MEMDEBUG_RECORD);
        ASSERT_EQ(omu_mem_create(0, 0, &recorded), OMU_R_SUCCESS);
        void *p = omu_mem_get(recorded, 10);
        int line = __LINE__ - 1;
        // The listing covers every live context in the process and is compared in full, so a
        // context left over from another test would break this match.
        EXPECT_EQ(capture([](FILE *f) { omu_mem_printallactive(f); }),
                  "context: " + ptrtext(plain) + "\n" + "context: " + ptrtext(recorded) + "\n" +
                      "Dump of all outstanding memory allocations:\n" + "\tptr " + ptrtext(p) +
                      " size 10 file mempool_test.cc line " + std::to_string(line) + "\n");
        omu_mem_put(recorded, p, 10);
    }
    omu_mem_destroy(&recorded);
    omu_mem_destroy(&plain);
}

TEST(MemReports, CheckDestroyed) {
    // Nothing alive: nothing written.
    EXPECT_EQ(capture([](FILE *f) { omu_mem_checkdestroyed(f); }), "");
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    // The remaining context is listed first and the abort follows, so the output names what was
    // left alive. The child dies; the context here survives and still needs destroying.
    EXPECT_DEATH(omu_mem_checkdestroyed(stderr),
                 "^context: " + ptrtext(m) +
                     "\nmem\\.cc:[0-9]+: INSIST\\(OMU_LIST_EMPTY\\(contexts\\)\\) failed");
    omu_mem_destroy(&m);
}

// Runs a shell command and returns what it printed.
std::string run(const std::string &cmd, int *status) {
    // Only standard output is captured; a caller that wants error output adds a redirection. If
    // the pipe cannot be opened, status is left untouched, so callers preset it to -1 to make that
    // case fail.
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    *status = pclose(f);
    return out;
}

// Renders the report into a temporary file per test and reads it back with xmllint, so the checks
// do not depend on the library that wrote it alone.
class MemXml : public ::testing::Test {
   protected:
    void SetUp() override {
        // A writable array is needed, because mkstemp replaces the X characters in place with the
        // name it chose.
        char tmpl[] = "/tmp/memxml-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is wanted; the XML writer opens the file again by path.
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }

    // Replaces the file's contents with a new report, so it can be called repeatedly in one test.
    // The report supplies only the children; the document and its root element are written here.
    void render() {
        xmlTextWriterPtr writer = xmlNewTextWriterFilename(path.c_str(), 0);
        ASSERT_NE(writer, nullptr);
        ASSERT_GE(xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr), 0);
        ASSERT_GE(xmlTextWriterStartElement(writer, BAD_CAST "memory"), 0);
        omu_mem_renderxml(writer);
        ASSERT_GE(xmlTextWriterEndElement(writer), 0);
        ASSERT_GE(xmlTextWriterEndDocument(writer), 0);
        // Freeing the writer closes the file, so queries must come after this call.
        xmlFreeTextWriter(writer);
    }
    // The value of an XPath expression over the document, by an outside reader.
    std::string xpath(const std::string &expr) {
        // The expression is placed in single quotes for the shell, so it must not contain any
        // itself; that is why the predicates use double quotes.
        int status = -1;
        std::string out = run("xmllint --xpath '" + expr + "' " + path, &status);
        EXPECT_EQ(status, 0) << expr;
        // Drops the one newline that ends the tool's output, so that values compare exactly.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string path;
};

TEST_F(MemXml, ReportIsWellFormedAndAddsUp) {
    Debugging d(0);
    render();
    // Lost bytes add up over the whole process, and earlier tests may have added some, so the
    // starting value is kept and only the increase is checked.
    uint64_t lost0 = std::stoull(xpath("string(/memory/summary/Lost)"));
    {
        // A context destroyed with memory out adds it to the lost bytes.
        omu_mem_t *lossy = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &lossy), OMU_R_SUCCESS);
        // Without this, destroying the context with 20 bytes still out would abort.
        omu_mem_setdestroycheck(lossy, false);
        (void)omu_mem_get(lossy, 20);
        omu_mem_destroy(&lossy);
    }

    omu_mem_t *main = nullptr, *plain = nullptr, *ref = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &main), OMU_R_SUCCESS);
    ASSERT_EQ(omu_mem_create2(0, 0, &plain, 0), OMU_R_SUCCESS);
    omu_mem_setname(main, "main", nullptr);
    omu_mem_attach(main, &ref);
    omu_mem_setwater(
        main, [](void *, int) {}, nullptr, 1000000, 500000);
    omu_mempool_t *pool = nullptr;
    ASSERT_EQ(omu_mempool_create(plain, 64, &pool), OMU_R_SUCCESS);  // a 104-byte record
    void *a = omu_mem_get(main, 100);
    void *b = omu_mem_get(main, 5000);
    void *c = omu_mem_get(plain, 30);
    render();

    int status = -1;
    run("xmllint --noout " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(xpath("count(//context)"), "2");
    // A path prefix picking the context by its printed address; element names are appended to it.
    const std::string m = "//context[id=\"" + ptrtext(main) + "\"]/";
    EXPECT_EQ(xpath("string(" + m + "name)"), "main");
    EXPECT_EQ(xpath("string(" + m + "references)"), "2");
    // One 262144-byte chunk plus the 5000-byte request, which is too large for the chunk and
    // counts on its own. In use is 5104, because the 100-byte request is rounded up to 104.
    EXPECT_EQ(xpath("string(" + m + "total)"), "267144");
    EXPECT_EQ(xpath("string(" + m + "inuse)"), "5104");
    EXPECT_EQ(xpath("string(" + m + "maxinuse)"), "5104");
    EXPECT_EQ(xpath("string(" + m + "blocksize)"), "262144");
    EXPECT_EQ(xpath("string(" + m + "pools)"), "0");
    EXPECT_EQ(xpath("string(" + m + "hiwater)"), "1000000");
    EXPECT_EQ(xpath("string(" + m + "lowater)"), "500000");
    // The context without the internal allocator and without a name, whole.
    EXPECT_EQ(xpath("//context[2]"),
              "<context><id>" + ptrtext(plain) +
                  "</id><references>1</references><total>134</total><inuse>134</inuse>"
                  "<maxinuse>134</maxinuse><blocksize>-</blocksize><pools>1</pools>"
                  "<hiwater>0</hiwater><lowater>0</lowater></context>");

    // The fixed part of each context. The expected sum takes it twice and adds one pointer and the
    // single pool record.
    size_t base = sizeof(omu__mem) + 1101 * sizeof(omu__memstats) + 1100 * sizeof(void *);
    EXPECT_EQ(xpath("string(/memory/summary/TotalUse)"), std::to_string(267144 + 134));
    EXPECT_EQ(xpath("string(/memory/summary/InUse)"), std::to_string(5104 + 134));
    EXPECT_EQ(xpath("string(/memory/summary/BlockSize)"), "262144");
    EXPECT_EQ(xpath("string(/memory/summary/ContextSize)"),
              std::to_string(2 * base + 1 * sizeof(void *) + sizeof(omu_mempool_t)));
    // The 20 lost bytes count as 24, their size after rounding up to a multiple of 8.
    EXPECT_EQ(xpath("string(/memory/summary/Lost)"), std::to_string(lost0 + 24));
    EXPECT_EQ(xpath("name(/memory/*[1])") + xpath("name(/memory/*[2])"), "contextssummary");

    omu_mem_put(plain, c, 30);
    omu_mem_put(main, b, 5000);
    omu_mem_put(main, a, 100);
    // The pool belongs to the unnamed context and must be gone before that context is destroyed.
    omu_mempool_destroy(&pool);
    omu_mem_detach(&ref);
    omu_mem_destroy(&plain);
    omu_mem_destroy(&main);
}

TEST_F(MemXml, RecordedContextsCountTheirTrackingInTheContextSize) {
    Debugging d(OMU_MEMDEBUG_RECORD);
    omu_mem_t *m = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
    void *p = omu_mem_get(m, 16);
    render();
    // On top of the fixed part come a table of 1101 tracking lists and one link record, for the
    // single allocation still out. The report is therefore rendered before the put.
    size_t want = sizeof(omu__mem) + 1101 * sizeof(omu__memstats) + 1100 * sizeof(void *) +
                  sizeof(void *) + 1101 * sizeof(omu__memdebuglist_t) + sizeof(omu__memdebuglink);
    EXPECT_EQ(xpath("string(/memory/summary/ContextSize)"), std::to_string(want));
    omu_mem_put(m, p, 16);
    omu_mem_destroy(&m);
}

}  // namespace
