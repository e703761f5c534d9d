// The view and its zone table over zones loaded from small files, a cache
// filled through the database interface and root hints: table finds and
// walks, the record lookup with its glue, cache and hint rules, the
// zone-cut finder, the view-list finds, the key rings, trust-anchor
// removal, the forwarding table, and the reference rules of the view.
#include <dns/dlz.h>
#include <dns/dnssec.h>
#include <dns/forward.h>
#include <dns/keytable.h>
#include <dns/rdatastruct.h>
#include <dns/tsig.h>
#include <dns/zonekey.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <omu/base64.h>

#include <map>
#include <thread>

#include "rbtdb_testutil.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

const char *example_zone =
    "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\n"
    "ns1 A 192.0.2.1\nwww A 192.0.2.80\nalias CNAME www\n"
    "sub NS ns.sub\nsub NS ns2.sub\nns.sub A 192.0.2.53\nns2.sub A 192.0.2.54\n"
    "sub2 NS ns.sub2\nns.sub2 A 192.0.2.55\n";
// This origin lies two labels under example. and no zone exists for b.example., which gives the
// zone table an interior node without data to step over.
const char *ab_zone =
    "$ORIGIN a.b.example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\n"
    "ns1 A 192.0.2.2\n";

// Joins the records with single spaces, in the order rbtdbtest::records returns them. A two-record
// set therefore compares as one string, such as "ns.sub.example. ns2.sub.example.". An empty set
// gives an empty string.
std::string rdtext(dns_rdataset_t *rs) {
    std::vector<std::string> v = rbtdbtest::records(rs);
    std::string s;
    for (const auto &r : v) s += (s.empty() ? "" : " ") + r;
    return s;
}

const char *rtext(omu_result_t r) { return omu_result_totext(r); }

// Fixture with a frozen view over two loaded zones and one that is mounted but not loaded, plus
// root hints and two caches, one filled and one empty. The fixture keeps its own reference to
// every zone and database, so a test can swap the view's cache or drop the view itself and still
// inspect the rest.
class ViewTest : public ZoneTest {
   protected:
    // A test may detach this and leave it null, or put another view in its place; TearDown
    // releases whatever is here at the end.
    dns_view_t *view = nullptr;
    // The view's table holds references of its own besides these. notloaded has a mount but no
    // data, which is how the tests reach DNS_R_NOTLOADED.
    dns_zone_t *example = nullptr, *ab = nullptr, *notloaded = nullptr;
    // usecache() switches view->cachedb between the first two. The hints stay attached to the view
    // for the whole test.
    dns_db_t *cache = nullptr, *emptycache = nullptr, *hints = nullptr;

    // The crypto library is set up once for the suite, not per test. It is given dstmctx, so the
    // context has to exist first and may be destroyed only after dst_lib_destroy, the order
    // TearDownTestSuite follows.
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    // Static because the suite-level functions have no fixture object; inline lets the definition
    // stand inside the class.
    static inline omu_mem_t *dstmctx = nullptr;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
        zonetest::spit(path("example.db"), example_zone);
        zonetest::spit(path("ab.db"), ab_zone);
        example = make_zone(dns_zone_master, "example.db", "example.");
        ab = make_zone(dns_zone_master, "ab.db", "a.b.example.");
        // missing.db is not written by this fixture, and the load calls below leave this zone out.
        notloaded = make_zone(dns_zone_master, "missing.db", "notloaded.test.");
        // Both directions are set up: the zone learns its view, and the view's table gets the
        // zone. TearDown undoes the first link by hand before it releases the zone.
        for (dns_zone_t *z : {example, ab, notloaded}) {
            dns_zone_setview(z, view);
            ASSERT_EQ(dns_view_addzone(view, z), OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_zone_load(example), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(ab), OMU_R_SUCCESS);

        rbtdbtest::Name root(".");
        // The caches are rooted at "." so that they can hold any owner name, inside or outside the
        // mounted zones.
        ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr,
                                   &cache),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr,
                                   &emptycache),
                  OMU_R_SUCCESS);
        // The cached records are chosen to differ from the zones and hints. deeper.sub.example. is
        // a cut below the one the example zone knows, x.notloaded.test. lies under the zone
        // without data, and the cached root server is "c" where the hints name "a".
        cacheadd("ns.sub.example.", "A", {"192.0.2.99"});
        cacheadd("deeper.sub.example.", "NS", {"ns.deeper.sub.example."});
        cacheadd("x.notloaded.test.", "A", {"192.0.2.7"});
        cacheadd("cached.org.", "A", {"198.51.100.1"});
        cacheadd(".", "NS", {"c.root-servers.net."});

        // The hints are a database of type zone, not cache. They are filled through a version and
        // pass dns_db_iszone(), which the lookup test has to allow for.
        ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                                   &hints),
                  OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(hints, &ver), OMU_R_SUCCESS);
        // put() writes to the database inside the Zone it is given, so hz.db is pointed at the
        // hints for two calls. The original pointer goes back before hz leaves scope, so that hz
        // ends with the database it was built with and the hints are left to the fixture.
        rbtdbtest::Zone hz{mctx, "."};  // only for the put helper's signature
        dns_db_t *keep = hz.db;
        hz.db = hints;
        EXPECT_EQ(rbtdbtest::put(hz, mctx, ver, ".", "NS", 3600000, {"a.root-servers.net."}),
                  OMU_R_SUCCESS);
        EXPECT_EQ(rbtdbtest::put(hz, mctx, ver, "a.root-servers.net.", "A", 3600000,
                                 {"198.41.0.4"}),
                  OMU_R_SUCCESS);
        hz.db = keep;
        // Passing true commits the version; without the commit the two hint records would not be
        // visible to lookups.
        dns_db_closeversion(hints, &ver, true);
        dns_view_sethints(view, hints);
        // A second reference for the view, beside the one in the fixture. Freezing comes last,
        // once zones, hints and cache are in place; tests that add more zones do so on new,
        // unfrozen views.
        dns_db_attach(cache, &view->cachedb);
        dns_view_freeze(view);
    }

    // The view goes first, then the zones with their view pointer cleared, then the databases. The
    // null checks matter: the flushing test ends with view already null, and a SetUp that stopped
    // halfway leaves later members unset.
    void TearDown() override {
        if (view != nullptr) dns_view_detach(&view);
        for (dns_zone_t **z : {&example, &ab, &notloaded})
            if (*z != nullptr) {
                dns_zone_setview(*z, nullptr);
                dns_zone_detach(z);
            }
        for (dns_db_t **d : {&cache, &emptycache, &hints})
            if (*d != nullptr) dns_db_detach(d);
        ZoneTest::TearDown();
    }

    // Puts one rdataset with a TTL of 3600 seconds into the filled cache. The version argument is
    // null because a cache is not versioned, and the current time is passed so that expiry counts
    // from now. The trust level has to be set before the add, since it travels with the rdataset.
    // A failed node lookup ends only this helper, not the calling test.
    void cacheadd(const char *owner, const char *type, const std::vector<std::string> &rdatas,
                  dns_trust_t trust = dns_trust_authanswer) {
        rbtdbtest::Records r(mctx, type, 3600, rdatas);
        r.rdataset.trust = trust;
        rbtdbtest::Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, n.name, true, &node), OMU_R_SUCCESS);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        EXPECT_EQ(dns_db_addrdataset(cache, node, nullptr, now, &r.rdataset, 0, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    }

    // 0: no cache, 1: the filled cache, 2: an empty cache.
    void usecache(int which) {
        // The old reference is released before another is attached, because the attach call
        // expects an empty target. Any value other than 1 or 2 leaves the view without a cache.
        // The fixture's own references keep both databases alive across the switch, so the filled
        // cache can come back later with its records.
        if (view->cachedb != nullptr) dns_db_detach(&view->cachedb);
        if (which == 1) dns_db_attach(cache, &view->cachedb);
        if (which == 2) dns_db_attach(emptycache, &view->cachedb);
    }
};

// DNS_ZTFIND_NOEXACT rules out a zone whose origin equals the name. So a.b.example. gives itself
// with options 0 but its parent example. with the flag, while example. with the flag finds nothing
// because no zone lies above it.
TEST_F(ViewTest, ZoneTableFindsMountsAndWalks) {
    struct {
        const char *name;
        unsigned int options;
        omu_result_t result;
        const char *origin;
    } rows[] = {
        {"example.", 0, OMU_R_SUCCESS, "example."},
        {"www.example.", 0, DNS_R_PARTIALMATCH, "example."},
        {"a.b.example.", 0, OMU_R_SUCCESS, "a.b.example."},
        {"x.a.b.example.", 0, DNS_R_PARTIALMATCH, "a.b.example."},
        {"b.example.", 0, DNS_R_PARTIALMATCH, "example."},  // interior node, no zone
        {"a.b.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "example."},
        {"www.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "example."},
        {"example.", DNS_ZTFIND_NOEXACT, OMU_R_NOTFOUND, nullptr},
        {"other.org.", 0, OMU_R_NOTFOUND, nullptr},
        {".", 0, OMU_R_NOTFOUND, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " options " + std::to_string(row.options));
        dns_fixedname_t ff;
        // A plain dns_name_t has no storage of its own; the fixed name supplies the buffer that
        // the find copies the matching origin into.
        dns_name_t *found = dns_fixedname_initname(&ff);
        dns_zone_t *zone = nullptr;
        EXPECT_EQ(dns_zt_find(view->zonetable, name(row.name), row.options, found, &zone),
                  row.result);
        // Rows without an origin expect failure, and there a zone pointer left set would mean an
        // unreleased reference.
        if (row.origin == nullptr) {
            EXPECT_EQ(zone, nullptr);
            continue;
        }
        ASSERT_NE(zone, nullptr);
        EXPECT_EQ(rbtdbtest::text(dns_zone_getorigin(zone)), row.origin);
        EXPECT_EQ(rbtdbtest::text(found), row.origin);
        // A successful find hands over a reference, including on DNS_R_PARTIALMATCH, so both
        // outcomes need this release.
        dns_zone_detach(&zone);
    }

    // A second zone of the same origin is refused and holds no reference.
    dns_zone_t *dup = make_zone(dns_zone_master, "", "example.");
    EXPECT_EQ(dns_zt_mount(view->zonetable, dup), OMU_R_EXISTS);
    // The count of 1 is the one reference from make_zone, so the refused mount kept none.
    EXPECT_EQ(omu_refcount_current(&dup->erefs), 1u);
    dns_zone_detach(&dup);

    // A table built child first, then parent: both are walked in name
    // order and the interior node between them is skipped.
    dns_zt_t *zt = nullptr;
    ASSERT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
    std::vector<std::string> seen;
    // The result depends on how many zones have been seen: the first call succeeds, the second
    // returns OMU_R_FAILURE, the third OMU_R_NOMEMORY. Two different errors let the test tell
    // whether the walk reports the first or the last. The lambda captures nothing so that it can
    // serve as a plain function pointer, and the vector arrives through uap.
    auto collect = [](dns_zone_t *z, void *uap) -> omu_result_t {
        auto *v = static_cast<std::vector<std::string> *>(uap);
        v->push_back(rbtdbtest::text(dns_zone_getorigin(z)));
        return v->size() == 2 ? OMU_R_FAILURE : v->size() == 3 ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
    };
    // Walking an empty table succeeds without a single call of the action, even with the stop flag
    // set.
    EXPECT_EQ(dns_zt_apply(zt, true, collect, &seen), OMU_R_SUCCESS);
    EXPECT_TRUE(seen.empty());
    dns_zone_t *zc = make_zone(dns_zone_master, "", "c.b.example.");
    dns_zone_t *zp = make_zone(dns_zone_master, "", "example.");
    dns_zone_t *zd = make_zone(dns_zone_master, "", "d.example.");
    ASSERT_EQ(dns_zt_mount(zt, zc), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zt_mount(zt, zp), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zt_mount(zt, zd), OMU_R_SUCCESS);
    omu_result_t sub = OMU_R_SUCCESS;
    // With the stop flag false all three zones are visited and the walk itself returns success,
    // while the action's error comes back through sub. OMU_R_NOMEMORY from the third call must not
    // overwrite the earlier OMU_R_FAILURE.
    EXPECT_EQ(dns_zt_apply2(zt, false, &sub, collect, &seen), OMU_R_SUCCESS);
    EXPECT_EQ(sub, OMU_R_FAILURE);  // the first failure only
    EXPECT_EQ(seen, (std::vector<std::string>{"example.", "c.b.example.", "d.example."}));
    // collect counts by the vector's size, so the list has to be emptied or the next walk would
    // start at the fourth call.
    seen.clear();
    // Now the stop flag is true: the walk ends at the second zone, and its error is both the
    // return value and the value in sub.
    EXPECT_EQ(dns_zt_apply2(zt, true, &sub, collect, &seen), OMU_R_FAILURE);
    EXPECT_EQ(sub, OMU_R_FAILURE);
    EXPECT_EQ(seen.size(), 2u);  // the third zone is not visited
    // Unmount takes whatever sits under the origin, and only that.
    EXPECT_EQ(dns_zt_unmount(zt, zp), OMU_R_SUCCESS);
    // The origin example. is empty after the first unmount, so a repeat finds nothing to take
    // away. The zones below it keep their mounts, as the next find shows.
    EXPECT_EQ(dns_zt_unmount(zt, zp), OMU_R_NOTFOUND);
    dns_zone_t *found = nullptr;
    EXPECT_EQ(dns_zt_find(zt, name("x.c.b.example."), 0, nullptr, &found), DNS_R_PARTIALMATCH);
    dns_zone_detach(&found);
    EXPECT_EQ(dns_zt_find(zt, name("www.example."), 0, nullptr, &found), OMU_R_NOTFOUND);
    dns_zt_t *second = nullptr;
    // The table is itself counted. Dropping zt leaves it alive through second, so zc still has two
    // references: zc's own and the table's. The last detach releases the mounted zones and the
    // count falls to 1.
    dns_zt_attach(zt, &second);
    dns_zt_detach(&zt);
    EXPECT_EQ(omu_refcount_current(&zc->erefs), 2u);  // still mounted
    dns_zt_detach(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(omu_refcount_current(&zc->erefs), 1u);
    // The loop works on copies of the pointers, so zc, zp and zd keep their old values and must
    // not be used after it.
    for (dns_zone_t *z : {zc, zp, zd}) dns_zone_detach(&z);
}

TEST_F(ViewTest, FindThroughZonesCacheAndHints) {
    struct {
        const char *what;
        // Takes the values of usecache().
        int cachemode;
        const char *name;
        const char *type;
        unsigned int options;
        bool use_hints;
        omu_result_t result;
        const char *data;  // rdataset text, null: disassociated
        char db;           // 'z' zone, 'c' cache, 'h' hints, '-' none handed back
    } rows[] = {
        {"zone answer", 1, "www.example.", "A", 0, false, OMU_R_SUCCESS, "192.0.2.80", 'z'},
        {"zone glue, cache answer", 1, "ns.sub.example.", "A", DNS_DBFIND_ALLOWGLUE, false,
         OMU_R_SUCCESS, "192.0.2.99", 'c'},
        {"zone glue, cache silent", 1, "ns2.sub.example.", "A", DNS_DBFIND_ALLOWGLUE, false,
         DNS_R_GLUE, "192.0.2.54", 'z'},
        {"zone glue, no cache", 0, "ns2.sub.example.", "A", DNS_DBFIND_ALLOWGLUE, false,
         OMU_R_SUCCESS, "192.0.2.54", 'z'},
        {"below a delegation, empty cache", 2, "host.sub.example.", "A", 0, false,
         OMU_R_NOTFOUND, nullptr, 'c'},
        {"below a delegation, no cache", 0, "host.sub.example.", "A", 0, false, OMU_R_NOTFOUND,
         nullptr, '-'},
        {"hints hit", 2, "a.root-servers.net.", "A", 0, true, DNS_R_HINT, "198.41.0.4", 'h'},
        {"hint nxrrset", 2, "a.root-servers.net.", "AAAA", 0, true, DNS_R_HINTNXRRSET, nullptr,
         'h'},
        {"hints miss", 2, "www.nowhere.", "A", 0, true, OMU_R_NOTFOUND, nullptr, '-'},
        {"no hints wanted", 2, "a.root-servers.net.", "A", 0, false, OMU_R_NOTFOUND, nullptr,
         'c'},
        {"zone not loaded, cache", 1, "x.notloaded.test.", "A", 0, false, OMU_R_SUCCESS,
         "192.0.2.7", 'c'},
        {"zone not loaded, no cache", 0, "x.notloaded.test.", "A", 0, false, DNS_R_NOTLOADED,
         nullptr, '-'},
        {"cache only", 1, "cached.org.", "A", 0, false, OMU_R_SUCCESS, "198.51.100.1", 'c'},
        {"no zone, no cache", 0, "cached.org.", "A", 0, false, OMU_R_NOTFOUND, nullptr, '-'},
        {"zone nxdomain", 1, "nope.example.", "A", 0, false, DNS_R_NXDOMAIN, nullptr, 'z'},
        {"zone cname", 1, "alias.example.", "A", 0, false, DNS_R_CNAME, "www.example.", 'z'},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        usecache(row.cachemode);
        dns_db_t *db = nullptr;
        dns_dbnode_t *node = nullptr;
        dns_fixedname_t ff;
        dns_name_t *found = dns_fixedname_initname(&ff);
        // Both sets must be initialised before the call, because the association checks afterwards
        // read them whatever the result was.
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        omu_result_t result =
            dns_view_find(view, name(row.name), rbtdbtest::typenum(row.type), 0, row.options,
                          row.use_hints, &db, &node, found, &rds, &sigs);
        EXPECT_EQ(result, row.result) << rtext(result);
        if (row.data != nullptr) {
            // Fatal rather than expected, since rdtext() walks the set and needs it associated.
            ASSERT_TRUE(dns_rdataset_isassociated(&rds));
            EXPECT_EQ(rdtext(&rds), row.data);
        } else {
            EXPECT_FALSE(dns_rdataset_isassociated(&rds));
        }
        switch (row.db) {
            case 'z': {
                ASSERT_NE(db, nullptr);
                // Being a zone database is not enough to identify the answer's source, as the
                // hints are of type zone as well; the second check rules them out.
                EXPECT_TRUE(dns_db_iszone(db));
                EXPECT_NE(db, hints);
                break;
            }
            case 'c':
                // Compared with the view's present cache because rows use either the filled or the
                // empty one. The null check that follows keeps a row without a cache from passing
                // by comparing null with null.
                EXPECT_EQ(db, view->cachedb);
                EXPECT_NE(db, nullptr);
                break;
            case 'h':
                EXPECT_EQ(db, hints);
                break;
            default:
                EXPECT_EQ(db, nullptr);
                EXPECT_EQ(node, nullptr);
        }
        // Released from the inside out: rdatasets refer to the node's data, and the node can only
        // be detached through its database, so the database reference goes last.
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
        if (node != nullptr) dns_db_detachnode(db, &node);
        if (db != nullptr) dns_db_detach(&db);
    }

    // The simple form: data-less results disassociate, others pass.
    usecache(1);
    // The alias row shows the difference from dns_view_find: the full form returned DNS_R_CNAME
    // with the target as data, and this form turns that into OMU_R_NOTFOUND with nothing attached.
    // DNS_R_NXDOMAIN comes through unchanged.
    struct {
        const char *name;
        omu_result_t result;
        bool data;
    } simple[] = {
        {"alias.example.", OMU_R_NOTFOUND, false},  // cname
        {"nope.example.", DNS_R_NXDOMAIN, false},
        {"host.sub.example.", OMU_R_NOTFOUND, false},
        {"www.example.", OMU_R_SUCCESS, true},
    };
    for (const auto &row : simple) {
        SCOPED_TRACE(row.name);
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        EXPECT_EQ(dns_view_simplefind(view, name(row.name), dns_rdatatype_a, 0, 0, false, &rds,
                                      &sigs),
                  row.result);
        EXPECT_EQ(dns_rdataset_isassociated(&rds) != 0, row.data);
        EXPECT_FALSE(dns_rdataset_isassociated(&sigs));
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
}

TEST_F(ViewTest, FindZoneCutChoosesZoneCacheOrHints) {
    // The deeper cut wins between zone and cache. For host.deeper.sub.example. the zone knows
    // sub.example. but the cache knows deeper.sub.example., so the cache is used; for
    // host.sub2.example. the cache has just the root and the zone's sub2.example. stands. Outside
    // the zones the cached root servers come before the hints. A zone that is not loaded ends the
    // search with an error even though cache and hints are both permitted.
    struct {
        const char *what;
        int cachemode;
        const char *name;
        bool use_hints, use_cache;
        omu_result_t result;
        const char *fname;
        const char *data;
    } rows[] = {
        {"cache knows the child", 1, "host.deeper.sub.example.", false, true, OMU_R_SUCCESS,
         "deeper.sub.example.", "ns.deeper.sub.example."},
        {"cache knows only the root", 1, "host.sub2.example.", false, true, OMU_R_SUCCESS,
         "sub2.example.", "ns.sub2.example."},
        {"cache not used", 1, "host.deeper.sub.example.", false, false, OMU_R_SUCCESS,
         "sub.example.", "ns.sub.example. ns2.sub.example."},
        {"empty cache, zone cut", 2, "host.sub.example.", false, true, OMU_R_SUCCESS,
         "sub.example.", "ns.sub.example. ns2.sub.example."},
        // Inside a zone above any cut the zone's own answer ends the search.
        {"inside the zone", 1, "www.example.", false, true, DNS_R_NXRRSET, nullptr, nullptr},
        {"no zone, hints", 2, "www.nowhere.", true, true, OMU_R_SUCCESS, ".",
         "a.root-servers.net."},
        {"no zone, no hints", 2, "www.nowhere.", false, true, OMU_R_NOTFOUND, nullptr, nullptr},
        {"no zone, cache", 1, "www.nowhere.", true, true, OMU_R_SUCCESS, ".",
         "c.root-servers.net."},
        {"zone not loaded", 1, "x.notloaded.test.", true, true, DNS_R_NOTLOADED, nullptr,
         nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        usecache(row.cachemode);
        dns_fixedname_t ff;
        dns_name_t *fname = dns_fixedname_initname(&ff);
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        // Options and time are both 0 here; the rows vary nothing but the cache, the name and the
        // two switches.
        omu_result_t result = dns_view_findzonecut2(view, name(row.name), fname, 0, 0,
                                                    row.use_hints, row.use_cache, &rds, &sigs);
        EXPECT_EQ(result, row.result) << rtext(result);
        // A null fname in the row means no cut is expected, and then the rdataset must have been
        // left disassociated.
        if (row.fname != nullptr) {
            EXPECT_EQ(rbtdbtest::text(fname), row.fname);
            ASSERT_TRUE(dns_rdataset_isassociated(&rds));
            EXPECT_EQ(rdtext(&rds), row.data);
        } else {
            EXPECT_FALSE(dns_rdataset_isassociated(&rds));
        }
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
    }
}

TEST_F(ViewTest, ZoneFindsInOneViewAndAcrossAList) {
    dns_zone_t *zone = nullptr;
    // Unlike dns_zt_find, which gives a partial match for this name, the view's find accepts the
    // exact origin only.
    EXPECT_EQ(dns_view_findzone(view, name("www.example."), &zone), OMU_R_NOTFOUND);
    EXPECT_EQ(zone, nullptr);
    ASSERT_EQ(dns_view_findzone(view, name("example."), &zone), OMU_R_SUCCESS);
    EXPECT_EQ(zone, example);
    dns_zone_detach(&zone);

    // Two views share the name "_default" and differ in class, and both contain a zone called
    // example. That makes the class the deciding factor in some rows and a cause of ambiguity in
    // others.
    dns_view_t *chaos = nullptr, *other = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 3, "_default", &chaos), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, 1, "Other", &other), OMU_R_SUCCESS);
    dns_zone_t *chz = make_zone(dns_zone_master, "", "example.");
    dns_zone_t *only = make_zone(dns_zone_master, "", "only.test.");
    ASSERT_EQ(dns_view_addzone(chaos, chz), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_addzone(other, only), OMU_R_SUCCESS);
    // The list threads through the link field of each view and takes no references. The views
    // therefore have to be unlinked before they are detached.
    dns_viewlist_t list;
    OMU_LIST_INIT(list);
    OMU_LIST_APPEND(list, view, link);
    OMU_LIST_APPEND(list, chaos, link);
    OMU_LIST_APPEND(list, other, link);

    // With all set, the class is ignored and the name must be found in exactly one view. The first
    // row proves it: class 1 alone would have given the fixture's example zone, yet the second hit
    // in the class 3 view makes the result OMU_R_NOTFOUND. With all false, the class picks the
    // view, so example. gives a different zone for 1 and for 3.
    struct {
        const char *name;
        bool all;
        dns_rdataclass_t rdclass;
        omu_result_t result;
        dns_zone_t *zone;
    } rows[] = {
        {"example.", true, 1, OMU_R_NOTFOUND, nullptr},  // in two views
        {"example.", false, 1, OMU_R_SUCCESS, example},
        {"example.", false, 3, OMU_R_SUCCESS, chz},
        {"only.test.", true, 0, OMU_R_SUCCESS, only},
        {"www.only.test.", true, 0, OMU_R_NOTFOUND, nullptr},
        {"only.test.", false, 3, OMU_R_NOTFOUND, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.all ? " all" : " one class"));
        dns_zone_t *z = nullptr;
        EXPECT_EQ(dns_viewlist_findzone(&list, name(row.name), row.all, row.rdclass, &z),
                  row.result);
        EXPECT_EQ(z, row.zone);
        if (z != nullptr) dns_zone_detach(&z);
    }
    dns_view_t *v = nullptr;
    EXPECT_EQ(dns_viewlist_find(&list, "other", 1, &v), OMU_R_NOTFOUND);  // case counts
    // Name and class have to match together: "Other" exists, but in class 1. The next call picks
    // chaos over the fixture's view by class alone, as their names are equal.
    EXPECT_EQ(dns_viewlist_find(&list, "Other", 3, &v), OMU_R_NOTFOUND);
    ASSERT_EQ(dns_viewlist_find(&list, "_default", 3, &v), OMU_R_SUCCESS);
    EXPECT_EQ(v, chaos);
    dns_view_detach(&v);

    // The fixture's view is unlinked as well but not detached, because TearDown still needs it.
    for (dns_view_t *lv : {view, chaos, other}) OMU_LIST_UNLINK(list, lv, link);
    dns_view_detach(&chaos);
    dns_view_detach(&other);
    dns_zone_detach(&chz);
    dns_zone_detach(&only);
}

TEST_F(ViewTest, TsigKeysComeFromTheStaticRingFirst) {
    dns_tsig_keyring_t *ring = nullptr;
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), OMU_R_SUCCESS);
    dns_view_setkeyring(view, ring);
    // The secrets differ, yet the checks below compare key pointers, which shows directly which
    // ring a key came from.
    unsigned char s1[16] = {1}, s2[16] = {2};
    dns_tsigkey_t *kstatic = nullptr, *kdyn = nullptr, *konlydyn = nullptr;
    // Creating a key also enters it in the given ring and returns a reference to the caller.
    // both.key. goes into both rings; dyn.key. exists in the dynamic ring alone and exercises the
    // fallback.
    ASSERT_EQ(dns_tsigkey_create(name("both.key."), dns_tsig_hmacsha256_name, s1, 16, false,
                                 nullptr, 0, 0, mctx, view->statickeys, &kstatic),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_tsigkey_create(name("both.key."), dns_tsig_hmacsha256_name, s2, 16, false,
                                 nullptr, 0, 0, mctx, view->dynamickeys, &kdyn),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_tsigkey_create(name("dyn.key."), dns_tsig_hmacsha256_name, s2, 16, false,
                                 nullptr, 0, 0, mctx, view->dynamickeys, &konlydyn),
              OMU_R_SUCCESS);
    dns_tsigkey_t *k = nullptr;
    ASSERT_EQ(dns_view_gettsig(view, name("both.key."), &k), OMU_R_SUCCESS);
    EXPECT_EQ(k, kstatic);
    dns_tsigkey_detach(&k);
    ASSERT_EQ(dns_view_gettsig(view, name("dyn.key."), &k), OMU_R_SUCCESS);
    EXPECT_EQ(k, konlydyn);
    dns_tsigkey_detach(&k);
    EXPECT_EQ(dns_view_gettsig(view, name("none.key."), &k), OMU_R_NOTFOUND);
    EXPECT_EQ(k, nullptr);

    // A server entry naming a key the view lacks is an error, not "unsigned".
    omu_netaddr_t a1, a2, a3;
    struct in_addr in;
    in.s_addr = htonl(0xc0000201);
    omu_netaddr_fromin(&a1, &in);
    in.s_addr = htonl(0xc0000202);
    omu_netaddr_fromin(&a2, &in);
    in.s_addr = htonl(0xc0000203);
    omu_netaddr_fromin(&a3, &in);
    dns_peer_t *p1 = nullptr, *p2 = nullptr;
    // Three cases by address: the first peer names a key the view has, the second names one it
    // lacks, and the third address has no peer entry at all.
    ASSERT_EQ(dns_peer_new(mctx, &a1, &p1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_new(mctx, &a2, &p2), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_setkeybycharp(p1, "both.key."), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_setkeybycharp(p2, "missing.key."), OMU_R_SUCCESS);
    dns_peerlist_addpeer(view->peers, p1);
    dns_peerlist_addpeer(view->peers, p2);
    ASSERT_EQ(dns_view_getpeertsig(view, &a1, &k), OMU_R_SUCCESS);
    EXPECT_EQ(k, kstatic);
    dns_tsigkey_detach(&k);
    EXPECT_EQ(dns_view_getpeertsig(view, &a2, &k), OMU_R_FAILURE);
    // No server entry means no key is demanded, hence OMU_R_NOTFOUND here against OMU_R_FAILURE
    // for the entry with the unknown key. A caller has to keep the two apart.
    EXPECT_EQ(dns_view_getpeertsig(view, &a3, &k), OMU_R_NOTFOUND);
    EXPECT_EQ(k, nullptr);
    dns_peer_detach(&p1);
    dns_peer_detach(&p2);
    dns_tsigkey_detach(&kstatic);
    dns_tsigkey_detach(&kdyn);
    dns_tsigkey_detach(&konlydyn);
}

// RFC 4034 section 2.3: the DNSKEY of example.com., 256 3 5 (tag 2642);
// section 5.4: that of dskey.example.com. (tag 60485).
constexpr const char *rfc4034_example =
    "AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8nokfzj31GajIQKY+5C"
    "ptLr3buXA10hWqTkF7H6RfoRqXQeogmMHfpftf6zMv1LyBUgia7za6ZEzOJBOztyvhjL742i"
    "U/TpPSEDhm2SNKLijfUppn1UaNvv4w==";
constexpr const char *rfc4034_dskey =
    "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZ"
    "DRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9Xzc"
    "nOf+EPbtG9DMBmADjFDc2w/rljwvFw==";

TEST_F(ViewTest, UntrustRemovesOnlyManagedAnchorsAndFailsClosed) {
    dns_keytable_t *kt = nullptr;
    // A new view has no trust-anchor table; dns_view_initsecroots has to come before anything that
    // uses one.
    EXPECT_EQ(dns_view_getsecroots(view, &kt), OMU_R_NOTFOUND);
    ASSERT_EQ(dns_view_initsecroots(view, mctx), OMU_R_SUCCESS);

    // Holds the decoded key bytes together with the DNSKEY structure that points into them.
    // Copying a Key would leave s.data aimed at the old object, so it is allocated on the heap and
    // handed around by pointer. Whoever calls make() deletes it.
    struct Key {
        unsigned char data[512];
        omu_buffer_t b;
        dns_rdata_dnskey_t s;
    };
    auto make = [&](const char *b64, omu_uint16_t flags) {
        auto *k = new Key;
        omu_buffer_init(&k->b, k->data, sizeof(k->data));
        EXPECT_EQ(omu_base64_decodestring(b64, &k->b), OMU_R_SUCCESS);
        k->s.common.rdclass = 1;
        k->s.common.rdtype = dns_rdatatype_dnskey;
        // Null because the key data lives in this object's own array and was not allocated from a
        // memory context.
        k->s.mctx = nullptr;
        k->s.flags = flags;
        k->s.protocol = 3;
        k->s.algorithm = 5;
        k->s.datalen = static_cast<omu_uint16_t>(omu_buffer_usedlength(&k->b));
        k->s.data = k->data;
        return k;
    };
    // Turns a base64 key into a trust anchor in stages: DNSKEY structure, wire-form rdata, dst
    // key, table entry. The rdata points into wire, so that buffer must last until the key is
    // built; 600 bytes cover the 512 of key data plus 4 of fixed fields. The table receives the
    // key by address and this code does not free it afterwards.
    auto anchor = [&](const char *owner, const char *b64, bool managed) {
        Key *k = make(b64, 256);
        unsigned char wire[600];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        dns_rdata_t rd = DNS_RDATA_INIT;
        ASSERT_EQ(dns_rdata_fromstruct(&rd, 1, dns_rdatatype_dnskey, &k->s, &b), OMU_R_SUCCESS);
        dst_key_t *key = nullptr;
        ASSERT_EQ(dns_dnssec_keyfromrdata(name(owner), &rd, mctx, &key), OMU_R_SUCCESS);
        ASSERT_EQ(dns_keytable_add(view->secroots_priv, managed, &key), OMU_R_SUCCESS);
        delete k;
    };
    anchor("example.com.", rfc4034_example, true);
    anchor("dskey.example.com.", rfc4034_dskey, false);

    struct {
        const char *owner;
        const char *key;
        bool stays;
    } rows[] = {
        {"example.com.", rfc4034_example, false},    // managed: goes
        {"dskey.example.com.", rfc4034_dskey, true},  // static: stays
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.owner);
        // The flags become 256 + 128 = 384, the same key with its revoke bit set. The stored
        // anchor was built with 256, and dns_view_untrust changes the caller's structure in place
        // back to that value.
        Key *k = make(row.key, 256 | 0x0080);
        dns_view_untrust(view, name(row.owner), &k->s, mctx);
        EXPECT_EQ(k->s.flags, 256) << "the revoke flag is cleared";
        dns_keynode_t *node = nullptr;
        omu_result_t r = dns_keytable_find(view->secroots_priv, name(row.owner), &node);
        ASSERT_EQ(r, OMU_R_SUCCESS) << "the name stays a secure entry point";
        // Removing a managed key leaves a node with no key in it. The name therefore still counts
        // as secure, and data under it cannot validate, instead of being accepted as unsigned.
        EXPECT_EQ(dns_keynode_key(node) != nullptr, row.stays);
        dns_keytable_detachkeynode(view->secroots_priv, &node);
        // Starts as the opposite of the expected answer, so a call that returns success without
        // writing the result is caught. The check after the second init does the same with true.
        omu_boolean_t secure = false;
        EXPECT_EQ(dns_view_issecuredomain(view, name(row.owner), &secure), OMU_R_SUCCESS);
        EXPECT_TRUE(secure);
        delete k;
    }
    // A second init replaces the table with an empty one.
    ASSERT_EQ(dns_view_initsecroots(view, mctx), OMU_R_SUCCESS);
    omu_boolean_t secure = true;
    EXPECT_EQ(dns_view_issecuredomain(view, name("example.com."), &secure), OMU_R_SUCCESS);
    EXPECT_FALSE(secure);
}

TEST_F(ViewTest, ForwardingTableDeepestMatch) {
    // Borrowed from the view, which owns the table; there is nothing to detach here.
    dns_fwdtable_t *ft = view->fwdtable;
    dns_forwarders_t *fwd = nullptr;
    EXPECT_EQ(dns_fwdtable_find(ft, name("www.example."), &fwd), OMU_R_NOTFOUND);

    omu_sockaddrlist_t addrs;
    OMU_LIST_INIT(addrs);
    // One list serves two entries and shrinks in between: "." is added with both addresses, then
    // sa[0] is unlinked and corp.example. gets port 5353 alone. That "." still reports two
    // addresses later shows the table made its own copies.
    omu_sockaddr_t sa[2];
    struct in_addr in;
    in.s_addr = htonl(0xc0000201);
    omu_sockaddr_fromin(&sa[0], &in, 53);
    in.s_addr = htonl(0xc0000202);
    omu_sockaddr_fromin(&sa[1], &in, 5353);
    OMU_LIST_APPEND(addrs, &sa[0], link);
    OMU_LIST_APPEND(addrs, &sa[1], link);
    ASSERT_EQ(dns_fwdtable_add(ft, name("."), &addrs, dns_fwdpolicy_first), OMU_R_SUCCESS);
    OMU_LIST_UNLINK(addrs, &sa[0], link);
    ASSERT_EQ(dns_fwdtable_add(ft, name("corp.example."), &addrs, dns_fwdpolicy_only),
              OMU_R_SUCCESS);
    // Memory use before and after the refused duplicate must agree, so whatever the add allocated
    // before it noticed the existing name has been given back.
    size_t before = omu_mem_inuse(mctx);
    EXPECT_EQ(dns_fwdtable_add(ft, name("corp.example."), &addrs, dns_fwdpolicy_first),
              OMU_R_EXISTS);
    EXPECT_EQ(omu_mem_inuse(mctx), before);
    // An empty list with the policy dns_fwdpolicy_none is a valid entry. It switches forwarding
    // off for one branch below corp.example., which the last row of the table checks.
    omu_sockaddrlist_t none;
    OMU_LIST_INIT(none);
    ASSERT_EQ(dns_fwdtable_add(ft, name("local.corp.example."), &none, dns_fwdpolicy_none),
              OMU_R_SUCCESS);
    // The caller's list stays the caller's.
    OMU_LIST_UNLINK(addrs, &sa[1], link);

    // The deepest entry at or above the name decides. a.local.corp.example. lies under three
    // entries and gets local.corp.example. with no addresses, not the address of corp.example. one
    // level higher.
    struct {
        const char *name;
        const char *found;
        dns_fwdpolicy_t policy;
        size_t naddrs;
    } rows[] = {
        {"www.corp.example.", "corp.example.", dns_fwdpolicy_only, 1},
        {"corp.example.", "corp.example.", dns_fwdpolicy_only, 1},
        {"www.example.", ".", dns_fwdpolicy_first, 2},
        {".", ".", dns_fwdpolicy_first, 2},
        {"a.local.corp.example.", "local.corp.example.", dns_fwdpolicy_none, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dns_fixedname_t ff;
        dns_name_t *found = dns_fixedname_initname(&ff);
        // Cleared for each row so a result from the row before cannot be mistaken for a new one.
        // The find hands out a pointer to the table's entry, with no release to follow, so after a
        // delete the name is looked up again.
        fwd = nullptr;
        ASSERT_EQ(dns_fwdtable_find2(ft, name(row.name), found, &fwd), OMU_R_SUCCESS);
        EXPECT_EQ(rbtdbtest::text(found), row.found);
        EXPECT_EQ(fwd->fwdpolicy, row.policy);
        size_t n = 0;
        for (omu_sockaddr_t *a = OMU_LIST_HEAD(fwd->addrs); a != nullptr; a = OMU_LIST_NEXT(a, link))
            n++;
        EXPECT_EQ(n, row.naddrs);
    }
    ASSERT_EQ(dns_fwdtable_find(ft, name("www.corp.example."), &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(omu_sockaddr_getport(OMU_LIST_HEAD(fwd->addrs)), 5353);
    // Deletion wants the exact name. A find for x.corp.example. would match corp.example., but a
    // delete must not remove an ancestor.
    EXPECT_EQ(dns_fwdtable_delete(ft, name("x.corp.example.")), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_fwdtable_delete(ft, name("corp.example.")), OMU_R_SUCCESS);
    // With corp.example. gone the same name falls back to the root entry, whose policy is
    // dns_fwdpolicy_first.
    ASSERT_EQ(dns_fwdtable_find(ft, name("www.corp.example."), &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_first);
    // Emptied entry by entry (a name deleted twice counts once), the table
    // finds nothing; an entry added to the empty table is found again.
    EXPECT_EQ(dns_fwdtable_delete(ft, name("corp.example.")), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_fwdtable_delete(ft, name("local.corp.example.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_fwdtable_find(ft, name("www.corp.example."), &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(dns_fwdtable_delete(ft, name(".")), OMU_R_SUCCESS);
    EXPECT_EQ(dns_fwdtable_find(ft, name("www.corp.example."), &fwd), OMU_R_NOTFOUND);
    ASSERT_EQ(dns_fwdtable_add(ft, name("example."), &none, dns_fwdpolicy_none), OMU_R_SUCCESS);
    ASSERT_EQ(dns_fwdtable_find(ft, name("www.example."), &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_none);
}

TEST_F(ViewTest, DefaultsAndDelegationOnly) {
    dns_view_t *v = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "fresh", &v), OMU_R_SUCCESS);
    EXPECT_TRUE(v->recursion && v->additionalfromcache && v->additionalfromauth &&
                v->enablednssec && v->enablevalidation && v->requestixfr && v->provideixfr);
    EXPECT_FALSE(v->auth_nxdomain || v->minimalresponses || v->acceptexpired || v->frozen);
    EXPECT_EQ(v->transfer_format, dns_one_answer);
    // 604800 seconds are seven days; the negative limit of 10800 is three hours.
    EXPECT_EQ(v->maxcachettl, 604800u);
    EXPECT_EQ(v->maxncachettl, 10800u);
    EXPECT_EQ(v->dstport, 53);
    EXPECT_EQ(v->attributes, 0x7u);
    EXPECT_EQ(omu_refcount_current(&v->references), 1u);
    omu_stats_t *st = nullptr;
    // Without statistics set on the view the call leaves st alone, so the null it started with
    // remains.
    dns_view_getresstats(v, &st);
    EXPECT_EQ(st, nullptr);

    EXPECT_FALSE(dns_view_isdelegationonly(v, name("com.")));
    ASSERT_EQ(dns_view_adddelegationonly(v, name("Example.NET.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_adddelegationonly(v, name("example.net.")), OMU_R_SUCCESS);
    // The names are spread over hash buckets, so the count runs over the whole array. It must be
    // 1: the two additions differ in letter case alone, and DNS names compare without regard to
    // case.
    size_t n = 0;
    for (unsigned int i = 0; i < DNS_VIEW_DELONLYHASH; i++)
        for (dns_name_t *x = OMU_LIST_HEAD(v->delonly[i]); x; x = OMU_LIST_NEXT(x, link)) n++;
    EXPECT_EQ(n, 1u);
    dns_view_setrootdelonly(v, true);
    ASSERT_EQ(dns_view_excludedelegationonly(v, name("org.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_excludedelegationonly(v, name("net.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_adddelegationonly(v, name("net.")), OMU_R_SUCCESS);
    // The root switch covers "." and single-label names, so com. is true and example.com. false.
    // An exclusion lifts that for org., but net. is excluded and also added by name, and the
    // explicit entry wins. Explicit entries match exactly: EXAMPLE.net. hits in spite of its case,
    // a.example.net. below it does not.
    struct {
        const char *name;
        bool delonly;
    } rows[] = {
        {".", true},          {"com.", true},          {"org.", false}, {"net.", true},
        {"example.com.", false}, {"EXAMPLE.net.", true}, {"a.example.net.", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(dns_view_isdelegationonly(v, name(row.name)) != 0, row.delonly) << row.name;
    dns_view_detach(&v);
}

TEST_F(ViewTest, CacheDumpAndFlushes) {
    char *text = nullptr;
    size_t len = 0;
    // The stream allocates the buffer itself. text and len are dependable only after the fclose,
    // and the buffer must be freed by this test once it is copied.
    FILE *f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dns_view_dumpdbtostream(view, f), OMU_R_SUCCESS);
    fclose(f);
    std::string out(text, len);
    free(text);
    // rfind with position 0 can match at the very start only, so this is a test for the header as
    // a prefix.
    EXPECT_EQ(out.rfind(";\n; Cache dump of view '_default'\n;\n", 0), 0u) << out;
    EXPECT_NE(out.find("cached.org."), std::string::npos) << out;
    EXPECT_EQ(out.find("www.example."), std::string::npos) << "zones are not in the cache dump";

    // Without a cache both flushes have nothing to do.
    usecache(0);
    EXPECT_EQ(dns_view_flushcache(view), OMU_R_SUCCESS);
    EXPECT_EQ(dns_view_flushname(view, name("cached.org.")), OMU_R_SUCCESS);
    // Flushing must not create a cache for a view that had none.
    EXPECT_EQ(view->cachedb, nullptr);
}


// The view is freed once, by whichever release comes last, in any order;
// ASan reports a second free or a leak.
TEST_F(ViewTest, ReferencesInEveryOrderFreeTheViewOnce) {
    // Taken after SetUp, so the fixture's own memory is part of the baseline and any difference
    // comes from the views made below.
    size_t before = omu_mem_inuse(mctx);
    for (int order = 0; order < 6; order++) {
        SCOPED_TRACE(order);
        dns_view_t *s1 = nullptr, *s2 = nullptr, *w = nullptr;
        ASSERT_EQ(dns_view_create(mctx, 1, "refs", &s1), OMU_R_SUCCESS);
        dns_view_attach(s1, &s2);
        dns_view_weakattach(s1, &w);
        // Three references have 3! = 6 release orders, all listed. The table stores addresses of
        // the pointer variables, so each release clears the variable itself and p == &w picks out
        // the weak one.
        dns_view_t **seq[6][3] = {{&s1, &s2, &w}, {&s1, &w, &s2}, {&w, &s1, &s2},
                                  {&s2, &s1, &w}, {&s2, &w, &s1}, {&w, &s2, &s1}};
        for (dns_view_t **p : seq[order]) {
            if (p == &w)
                dns_view_weakdetach(p);
            else
                dns_view_detach(p);
            EXPECT_EQ(*p, nullptr);
        }
    }
    EXPECT_EQ(omu_mem_inuse(mctx), before);
}

// The last strong and the last weak reference dropped at the same moment
// on two threads: the view is freed once, after its shutdown steps.
TEST_F(ViewTest, LastStrongAndWeakDetachRace) {
    size_t before = omu_mem_inuse(mctx);
    // One round may miss the overlap; many rounds give the two releases a real chance to meet.
    for (int round = 0; round < 500; round++) {
        dns_view_t *strong = nullptr, *weak = nullptr;
        ASSERT_EQ(dns_view_create(mctx, 1, "race", &strong), OMU_R_SUCCESS);
        dns_view_weakattach(strong, &weak);
        // A start gate: each thread adds one and spins until the count is 2, so neither detaches
        // before the other is ready.
        std::atomic<int> ready{0};
        std::thread t([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            dns_view_weakdetach(&weak);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        dns_view_detach(&strong);
        // The join must come before weak is read and before ready and weak go out of scope, since
        // the thread uses both by reference.
        t.join();
        EXPECT_EQ(strong, nullptr);
        EXPECT_EQ(weak, nullptr);
    }
    EXPECT_EQ(omu_mem_inuse(mctx), before);
}

TEST_F(ViewTest, AFlushingDetachThenAPlainLastOneWritesEveryZone) {
    // Change the zone in memory; only a flush puts the change on disk.
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(example, &db), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
    // The same pointer swap as in SetUp, here to let put() write into the zone's live database.
    // The original pointer is put back before z is destroyed.
    rbtdbtest::Zone z{mctx, "."};
    dns_db_t *keep = z.db;
    z.db = db;
    EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "new.example.", "A", 300, {"192.0.2.200"}),
              OMU_R_SUCCESS);
    z.db = keep;
    dns_db_closeversion(db, &ver, true);
    dns_db_detach(&db);
    // The record went straight into the database, past the zone, so the zone has to be told that
    // its file is out of date. Otherwise a flush would have nothing to write.
    dns_zone_markdirty(example);

    // The plain round has to run first: it must leave the file untouched and a live view behind,
    // whereas the flushing round ends with the view gone.
    for (bool flushfirst : {false, true}) {
        SCOPED_TRACE(flushfirst ? "flush then plain" : "plain only");
        dns_view_t *other = nullptr;
        dns_view_attach(view, &other);
        if (flushfirst) {
            dns_view_flushanddetach(&other);
            // This plain detach is the last one, yet the file is written. The earlier flushing
            // detach was not the last reference, so the view had to remember the request until its
            // shutdown.
            dns_view_detach(&view);
            EXPECT_NE(zonetest::slurp(path("example.db")).find("192.0.2.200"), std::string::npos);
        } else {
            dns_view_detach(&other);
            EXPECT_EQ(zonetest::slurp(path("example.db")).find("192.0.2.200"), std::string::npos);
            // Build the view again for the second round.
            dns_view_t *again = nullptr;
            ASSERT_EQ(dns_view_create(mctx, 1, "_default", &again), OMU_R_SUCCESS);
            // The zone enters the new view before the old one is released. The release of the old
            // view is then the last plain detach of this round, and the file must still lack the
            // new address.
            ASSERT_EQ(dns_view_addzone(again, example), OMU_R_SUCCESS);
            dns_view_detach(&view);
            EXPECT_EQ(zonetest::slurp(path("example.db")).find("192.0.2.200"), std::string::npos);
            // Hands the replacement to the fixture, which makes it the view of the second round.
            view = again;
        }
    }
    EXPECT_EQ(view, nullptr);
}

// A loadable-zone driver in test code: it serves "dlz.test." from a real
// database and decides on transfers by the client's port.
struct TestDriver {
    // Borrowed from the Zone in the test and not counted here, so that Zone has to outlive the
    // driver's use.
    dns_db_t *db = nullptr;
    // Its address alone matters: td_create returns it as the instance data, giving a non-null
    // pointer without an allocation.
    int instance = 0;
    // Set by td_destroy, so the test can see that releasing the view also ended the driver
    // instance.
    bool destroyed = false;
};
omu_result_t td_create(omu_mem_t *, const char *, unsigned int, char *[], void *arg,
                       void **dbdata) {
    *dbdata = &static_cast<TestDriver *>(arg)->instance;
    return OMU_R_SUCCESS;
}
void td_destroy(void *arg, void *) { static_cast<TestDriver *>(arg)->destroyed = true; }
omu_result_t td_findzone(void *arg, void *, omu_mem_t *, dns_rdataclass_t, dns_name_t *name,
                         dns_db_t **dbp) {
    auto *d = static_cast<TestDriver *>(arg);
    if (rbtdbtest::text(name) != "dlz.test.") return OMU_R_NOTFOUND;
    dns_db_attach(d->db, dbp);
    return OMU_R_SUCCESS;
}
// Both the zone name and client port 5300 must match. On refusal dbp is left untouched, and the
// test relies on that when it checks for null.
omu_result_t td_allowxfr(void *arg, void *, omu_mem_t *, dns_rdataclass_t, dns_name_t *name,
                         omu_sockaddr_t *client, dns_db_t **dbp) {
    auto *d = static_cast<TestDriver *>(arg);
    if (rbtdbtest::text(name) != "dlz.test." || omu_sockaddr_getport(client) != 5300)
        return OMU_R_NOPERM;
    dns_db_attach(d->db, dbp);
    return OMU_R_SUCCESS;
}
// Filled by position: create, destroy, find zone, allow transfer. The second table leaves the last
// one null, which has to lead to refused transfers rather than a call through a null pointer.
const dns_dlzmethods_t td_methods = {td_create, td_destroy, td_findzone, td_allowxfr};
const dns_dlzmethods_t td_noxfr = {td_create, td_destroy, td_findzone, nullptr};

TEST_F(ViewTest, LoadableZonesAreFoundThroughTheView) {
    for (bool withxfr : {true, false}) {
        SCOPED_TRACE(withxfr ? "driver decides transfers" : "driver without transfers");
        TestDriver d;
        rbtdbtest::Zone z{mctx, "dlz.test."};
        d.db = z.db;
        dns_dlzimplementation_t *imp = nullptr;
        // The address of d becomes the arg of every driver function, so d must stay in place until
        // the driver is unregistered at the end of the loop body.
        ASSERT_EQ(dns_dlzregister("testdlz", withxfr ? &td_methods : &td_noxfr, &d, mctx, &imp),
                  OMU_R_SUCCESS);
        dns_view_t *v = nullptr;
        ASSERT_EQ(dns_view_create(mctx, 1, "dlzview", &v), OMU_R_SUCCESS);
        dns_db_t *db = nullptr;
        // The driver is registered but the view has no instance yet. Registration alone must not
        // make zones appear.
        EXPECT_EQ(dns_dlzfindzone(v, name("www.dlz.test."), 0, &db), OMU_R_NOTFOUND);
        // The second string has to equal the registered name, as that is how the driver is found;
        // the instance is stored directly in the view.
        ASSERT_EQ(dns_dlzcreate(mctx, "one", "testdlz", 0, nullptr, &v->dlzdatabase),
                  OMU_R_SUCCESS);

        ASSERT_EQ(dns_dlzfindzone(v, name("www.dlz.test."), 0, &db), OMU_R_SUCCESS);
        EXPECT_EQ(db, z.db);
        dns_db_detach(&db);
        EXPECT_EQ(dns_dlzfindzone(v, name("www.other.test."), 0, &db), OMU_R_NOTFOUND);
        EXPECT_EQ(db, nullptr);

        omu_sockaddr_t client;
        struct in_addr in;
        in.s_addr = htonl(0x7f000001);
        // The port is the one thing that changes between the two clients; both have the address
        // 127.0.0.1.
        for (in_port_t port : {5300, 5301}) {
            omu_sockaddr_fromin(&client, &in, port);
            omu_result_t r = dns_dlzallowzonexfr(v, name("dlz.test."), &client, &db);
            if (withxfr && port == 5300) {
                EXPECT_EQ(r, OMU_R_SUCCESS);
                EXPECT_EQ(db, z.db);
                if (db != nullptr) dns_db_detach(&db);
            } else {
                // Any failure code will do, because the refusal comes from the driver's own answer
                // in one case and from the absent transfer function in the other.
                EXPECT_NE(r, OMU_R_SUCCESS) << "port " << port;
                EXPECT_EQ(db, nullptr);
            }
        }
        dns_view_detach(&v);  // the instance goes with the view
        EXPECT_TRUE(d.destroyed);
        // Last, because the view's instance still needs the driver's methods while it is being
        // destroyed.
        dns_dlzunregister(&imp);
    }
}

}  // namespace
