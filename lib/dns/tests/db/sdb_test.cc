// Tests of simple-database drivers as zone databases: what the driver is
// asked, the zone search over its answers, the checks on the records it
// hands over, failures passed up instead of read as absence, and the node
// and rdataset iterators with their node references.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rbtdb_testutil.h"
#include "db/sdb_p.h"

namespace {

using rbtdbtest::Name;
using rbtdbtest::records;
using rbtdbtest::text;
using rbtdbtest::typenum;

// One record a test driver hands over: as text, or as wire bytes when
// `wire` is set.
struct Rec {
    // The text form passes this mnemonic on as it is, while the wire form turns it into a number
    // with typenum first. An unknown mnemonic can thus be tested in text form alone.
    std::string type;
    dns_ttl_t ttl = 300;
    std::string data;
    std::vector<unsigned char> wire;
    // Decides which of data and wire is used; put and d_allnodes look at this flag and not at
    // whether wire is empty.
    bool iswire = false;
};

Rec txt(const std::string &type, const std::string &data, dns_ttl_t ttl = 300) {
    return Rec{type, ttl, data, {}, false};
}
Rec wire(const std::string &type, std::vector<unsigned char> bytes, dns_ttl_t ttl = 300) {
    return Rec{type, ttl, "", std::move(bytes), true};
}

// A driver over a table of names; it records every call it gets.
struct Driver {
    std::map<std::string, std::vector<Rec>> names;  // by the name text the driver is given
    std::vector<Rec> apex;                          // what authority adds
    // Looked at before names, so an entry here wins over records stored under the same name.
    std::map<std::string, omu_result_t> failing;    // names whose lookup fails
    omu_result_t authorityresult = OMU_R_SUCCESS;
    bool checkputs = true;  // return a failed put's result (else ignore it)
    // allnodes: (owner text, record) in listing order.
    std::vector<std::pair<std::string, Rec>> listing;
    std::vector<std::string> calls;
    // One entry for each put, including failed ones that the driver does not report when checkputs
    // is off.
    std::vector<omu_result_t> putresults;
    std::vector<unsigned int> argcs;
    bool destroyed = false;
    // Concurrency probe.
    std::atomic<int> inside{0};
    std::atomic<int> maxinside{0};
    // Turned off for the threaded test: calls and putresults are plain vectors, and pushing to
    // them from overlapping callbacks would be a data race.
    bool record = true;
};

omu_result_t put(dns_sdblookup_t *lookup, const Rec &r) {
    if (r.iswire)
        return dns_sdb_putrdata(lookup, typenum(r.type), r.ttl, r.wire.data(),
                                static_cast<unsigned int>(r.wire.size()));
    return dns_sdb_putrr(lookup, r.type.c_str(), r.ttl, r.data.c_str());
}

// With checkputs on, it stops at the first refused record and returns that result. With it off, it
// offers the remaining records too and reports success, like a driver that ignores what put tells
// it.
omu_result_t putall(Driver *d, dns_sdblookup_t *lookup, const std::vector<Rec> &recs) {
    for (const Rec &r : recs) {
        omu_result_t result = put(lookup, r);
        if (d->record) d->putresults.push_back(result);
        if (result != OMU_R_SUCCESS && d->checkputs) return result;
    }
    return OMU_R_SUCCESS;
}

// Counts a callback in for as long as the object lives, so each early return in d_lookup and
// d_authority counts it out again.
struct Probe {
    Driver *d;
    explicit Probe(Driver *drv) : d(drv) {
        int now = ++d->inside;
        int max = d->maxinside.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into max,
        // so the loop tries again while this thread's count is higher and stops once another
        // thread has stored at least as much.
        while (now > max && !d->maxinside.compare_exchange_weak(max, now)) {
        }
    }
    ~Probe() { --d->inside; }
};

// OMU_R_NOTFOUND is the answer for a name without an entry; a name in failing returns its own
// result instead. The table is only read here, so overlapping calls are no problem once record is
// off.
omu_result_t d_lookup(const char *zone, const char *name, void *dbdata, dns_sdblookup_t *lookup) {
    auto *d = static_cast<Driver *>(dbdata);
    Probe p(d);
    if (d->record) d->calls.push_back(std::string("lookup ") + zone + " " + name);
    auto f = d->failing.find(name);
    if (f != d->failing.end()) return f->second;
    auto it = d->names.find(name);
    if (it == d->names.end()) return OMU_R_NOTFOUND;
    return putall(d, lookup, it->second);
}

// Adds to the origin what d_lookup does not know. A failing authorityresult returns before any
// record is put.
omu_result_t d_authority(const char *zone, void *dbdata, dns_sdblookup_t *lookup) {
    auto *d = static_cast<Driver *>(dbdata);
    Probe p(d);
    if (d->record) d->calls.push_back(std::string("authority ") + zone);
    if (d->authorityresult != OMU_R_SUCCESS) return d->authorityresult;
    return putall(d, lookup, d->apex);
}

// Has no Probe and always records its call, so it must not be used from several threads at once.
// Owners that follow each other are passed on one by one; grouping them into nodes is left to the
// database.
omu_result_t d_allnodes(const char *zone, void *dbdata, dns_sdballnodes_t *allnodes) {
    auto *d = static_cast<Driver *>(dbdata);
    d->calls.push_back(std::string("allnodes ") + zone);
    for (const auto &[owner, r] : d->listing) {
        omu_result_t result =
            r.iswire
                ? dns_sdb_putnamedrdata(allnodes, owner.c_str(), typenum(r.type), r.ttl,
                                        r.wire.data(), static_cast<unsigned int>(r.wire.size()))
                : dns_sdb_putnamedrr(allnodes, owner.c_str(), r.type.c_str(), r.ttl,
                                     r.data.c_str());
        d->putresults.push_back(result);
        if (result != OMU_R_SUCCESS && d->checkputs) return result;
    }
    return OMU_R_SUCCESS;
}

// Hands the Driver back as the per-zone data, so each later callback finds the same object through
// dbdata.
omu_result_t d_create(const char *zone, unsigned int argc, char *argv[], void *driverdata,
                      void **dbdata) {
    OMU_UNUSED(argv);
    auto *d = static_cast<Driver *>(driverdata);
    d->calls.push_back(std::string("create ") + zone);
    d->argcs.push_back(argc);
    *dbdata = driverdata;
    return OMU_R_SUCCESS;
}

void d_destroy(const char *zone, void *driverdata, void **dbdata) {
    auto *d = static_cast<Driver *>(driverdata);
    d->calls.push_back(std::string("destroy ") + zone);
    EXPECT_EQ(*dbdata, driverdata);
    d->destroyed = true;
}

const dns_sdbmethods_t fullmethods = {d_lookup, d_authority, d_allnodes, d_create, d_destroy};
// Without the allnodes callback such a zone can be searched but not listed.
const dns_sdbmethods_t lookuponly = {d_lookup, nullptr, nullptr, d_create, d_destroy};

// Holds the one Driver that all callbacks of a test reach, and the memory context whose count is
// checked at the end. The driver's tables may be changed after open, because the driver is asked
// anew at each search.
class SdbTest : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    dns_sdbimplementation_t *imp = nullptr;
    dns_db_t *db = nullptr;
    Driver d;

    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        // The database goes before the registration it was made from, the order the tests also
        // keep when they close by hand. Both calls reset the pointer, which is how a test that has
        // already closed gets past these checks.
        if (db != nullptr) dns_db_detach(&db);
        if (imp != nullptr) dns_sdb_unregister(&imp);
        // Every node, record, iterator and the database went back.
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }

    // One database at a time: the type name is fixed, and a second registration under it is
    // refused. A test that opens again must detach and unregister first. A failed ASSERT here
    // leaves this helper only, not the calling test.
    void open(const std::string &origin, unsigned int flags,
              const dns_sdbmethods_t *methods = &fullmethods) {
        ASSERT_EQ(dns_sdb_register("testsdb", methods, &d, flags, mctx, &imp), OMU_R_SUCCESS);
        Name o(origin);
        ASSERT_EQ(dns_db_create(mctx, "testsdb", o.name, dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        // Drops the create call, so tests compare just the calls that their own steps cause.
        d.calls.clear();
    }

    // The example zone, as a driver with relative owners sees it.
    void example(unsigned int flags = DNS_SDBFLAG_OWNERRELATIVE | DNS_SDBFLAG_RDATARELATIVE) {
        // The apex is reached through d_authority alone: names has no \"@\" entry, so the lookup
        // of the origin answers not found. Relative names such as \"ns\" are completed to
        // \"ns.example.\" because of the rdata flag.
        d.apex = {txt("SOA", "ns hostmaster 1 3600 600 86400 300"), txt("NS", "ns")};
        d.names["ns"] = {txt("A", "192.0.2.53")};
        d.names["www"] = {txt("A", "192.0.2.1"), txt("A", "192.0.2.2"),
                          txt("TXT", "\"hello world\"")};
        d.names["alias"] = {txt("CNAME", "www")};
        // A delegation with its address record below it, used for the referral and glue cases.
        d.names["sub"] = {txt("NS", "ns.sub")};
        d.names["ns.sub"] = {txt("A", "192.0.2.99")};
        d.names["d"] = {txt("DNAME", "elsewhere.test.")};
        // Neither \"c\" nor \"b.c\" has an entry, so the search has to get past two absent names
        // to reach this one.
        d.names["a.b.c"] = {txt("A", "192.0.2.7")};
        open("example.", flags);
    }

    // Copies of what a search returned, so a test can compare them after the node and the rdataset
    // have been released.
    struct Found {
        omu_result_t result;
        std::string foundname;
        std::string type;  // type of the rdataset handed back, "" for none
        std::vector<std::string> rdatas;
    };

    // Runs one search, copies the outcome and gives back all it received, so a call leaves no
    // references behind and can be repeated. The rdataset and the node may each be missing,
    // depending on the result, and are released only when present.
    Found find(const std::string &qname, const std::string &qtype, unsigned int options = 0) {
        Name n(qname);
        dns_fixedname_t ff;
        dns_name_t *fname = dns_fixedname_initname(&ff);
        dns_rdataset_t rds, sig;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sig);
        dns_dbnode_t *node = nullptr;
        Found f;
        f.result =
            dns_db_find(db, n.name, nullptr, typenum(qtype), options, 0, &node, fname, &rds, &sig);
        // A name without labels means the search set none, as for a query outside the zone; it
        // becomes an empty text.
        f.foundname = dns_name_countlabels(fname) > 0 ? text(fname) : "";
        EXPECT_FALSE(dns_rdataset_isassociated(&sig)) << "no signatures are kept";
        if (dns_rdataset_isassociated(&rds)) {
            char buf[64];
            omu_buffer_t b;
            // One byte is kept back for the terminator, which is written by hand below because the
            // type text is added without one.
            omu_buffer_init(&b, buf, sizeof(buf) - 1);
            EXPECT_EQ(dns_rdatatype_totext(rds.type, &b), OMU_R_SUCCESS);
            buf[omu_buffer_usedlength(&b)] = '\0';
            f.type = buf;
            f.rdatas = records(&rds);
            dns_rdataset_disassociate(&rds);
        }
        if (node != nullptr) dns_db_detachnode(db, &node);
        return f;
    }
};

// ---- Registration and creation ----

TEST_F(SdbTest, RegistrationNamesADatabaseTypeOnce) {
    ASSERT_EQ(dns_sdb_register("testsdb", &fullmethods, &d, 0, mctx, &imp), OMU_R_SUCCESS);
    dns_sdbimplementation_t *again = nullptr;
    // The same name in capitals is refused, so type names are compared without regard to case.
    EXPECT_EQ(dns_sdb_register("TESTSDB", &fullmethods, &d, 0, mctx, &again), OMU_R_EXISTS);
    EXPECT_EQ(again, nullptr);

    Name o("example.");
    // Zones only.
    for (dns_dbtype_t kind : {dns_dbtype_cache, dns_dbtype_stub}) {
        // Refused before the driver hears of it: the list of calls checked below holds a single
        // create.
        EXPECT_EQ(dns_db_create(mctx, "testsdb", o.name, kind, 1, 0, nullptr, &db),
                  OMU_R_NOTIMPLEMENTED);
        EXPECT_EQ(db, nullptr);
    }
    char arg0[] = "one", arg1[] = "two";
    char *argv[] = {arg0, arg1};
    ASSERT_EQ(dns_db_create(mctx, "testsdb", o.name, dns_dbtype_zone, 1, 2, argv, &db),
              OMU_R_SUCCESS);
    EXPECT_TRUE(dns_db_iszone(db));
    EXPECT_FALSE(dns_db_issecure(db));
    EXPECT_TRUE(dns_db_ispersistent(db));
    EXPECT_EQ(dns_db_nodecount(db), 0u);
    // The two arguments of dns_db_create arrive as a count of 2, without the type name or the
    // origin added.
    EXPECT_EQ(d.argcs, std::vector<unsigned int>{2});
    dns_db_detach(&db);
    EXPECT_TRUE(d.destroyed);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"create example", "destroy example"}));

    dns_sdb_unregister(&imp);
    EXPECT_EQ(imp, nullptr);
    // Once unregistered, the type name is unknown again. db stays null, so TearDown has nothing
    // left to close.
    EXPECT_EQ(dns_db_create(mctx, "testsdb", o.name, dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_NOTFOUND);
}

TEST_F(SdbTest, UndefinedFlagIsFatal) {
    // The call dies in a child process, so imp stays null here and TearDown has nothing to
    // unregister.
    EXPECT_DEATH({ (void)dns_sdb_register("testsdb", &fullmethods, &d, 0x08, mctx, &imp); },
                 "flags");
}

TEST_F(SdbTest, ReadOnlySingleVersion) {
    example();
    dns_dbversion_t *v = nullptr;
    dns_db_currentversion(db, &v);
    ASSERT_NE(v, nullptr);
    dns_dbversion_t *v2 = nullptr;
    dns_db_attachversion(db, v, &v2);
    // Attaching gives the same pointer, as there is just one version. Each handle still has to be
    // closed.
    EXPECT_EQ(v2, v);
    dns_db_closeversion(db, &v2, OMU_FALSE);
    EXPECT_EQ(v2, nullptr);

    dns_dbversion_t *nv = nullptr;
    EXPECT_EQ(dns_db_newversion(db, &nv), OMU_R_NOTIMPLEMENTED);
    dns_addrdatasetfunc_t add = nullptr;
    dns_dbload_t *load = nullptr;
    EXPECT_EQ(dns_db_beginload(db, &add, &load), OMU_R_NOTIMPLEMENTED);

    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    // A well-formed A record, so the refusals that follow come from the database being read-only
    // and not from bad data.
    rbtdbtest::Records r(mctx, "A", 300, {"192.0.2.9"});
    EXPECT_EQ(dns_db_addrdataset(db, node, v, 0, &r.rdataset, 0, nullptr), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_subtractrdataset(db, node, v, &r.rdataset, 0, nullptr), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_deleterdataset(db, node, v, 1, 0), OMU_R_NOTIMPLEMENTED);
    // The found data is the driver's, seen in the single version.
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(db, node, v, 1, 0, 0, &rds, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(records(&rds), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    dns_rdataset_disassociate(&rds);
    // No signatures are kept.
    EXPECT_EQ(dns_db_findrdataset(db, node, v, dns_rdatatype_rrsig, 1, 0, &rds, nullptr),
              OMU_R_NOTIMPLEMENTED);
    // An absent type is reported as not found, unlike the signature request above, which is not
    // supported at all.
    EXPECT_EQ(dns_db_findrdataset(db, node, v, typenum("MX"), 0, 0, &rds, nullptr), OMU_R_NOTFOUND);
    // Closing with commit is fatal, but in the child process. The parent still holds v and closes
    // it below without commit.
    EXPECT_DEATH({ (void)dns_db_closeversion(db, &v, OMU_TRUE); }, "commit");
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &v, OMU_FALSE);
}

// ---- What the driver is asked ----

TEST_F(SdbTest, NamesReachTheDriverAsTheFlagsSay) {
    struct Case {
        const char *origin;
        unsigned int flags;
        const char *qname;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"example.", DNS_SDBFLAG_OWNERRELATIVE, "www.example.", {"lookup example www"}},
        {"example.",
         DNS_SDBFLAG_OWNERRELATIVE,
         "example.",
         {"lookup example @", "authority example"}},
        {"example.", 0, "www.example.", {"lookup example www.example"}},
        {"example.", 0, "example.", {"lookup example example", "authority example"}},
        // Intermediate names first, from below the origin down; the origin
        // itself is asked only when it is the query name.
        {"example.",
         DNS_SDBFLAG_OWNERRELATIVE,
         "a.b.c.example.",
         {"lookup example c", "lookup example b.c", "lookup example a.b.c"}},
        {".", DNS_SDBFLAG_OWNERRELATIVE, "www.", {"lookup . www"}},
        {".", 0, ".", {"lookup . .", "authority ."}},
        // Outside the zone: NXDOMAIN without a call.
        {"example.", 0, "example.org.", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        // Flags are fixed at registration, so each case registers and opens anew. The driver's
        // table is empty, so each lookup answers not found; for a.b.c that makes the search go on
        // through all three names.
        open(c.origin, c.flags);
        (void)find(c.qname, "A");
        EXPECT_EQ(d.calls, c.calls);
        dns_db_detach(&db);
        dns_sdb_unregister(&imp);
    }
}

TEST_F(SdbTest, ConcurrentFlagLiftsTheDriverLock) {
    // Without the flag the driver never sees two calls at once, whatever
    // the number of threads searching.
    d.record = false;
    d.names["www"] = {txt("A", "192.0.2.1")};
    for (unsigned int flags : {0u, unsigned(DNS_SDBFLAG_CONCURRENT)}) {
        SCOPED_TRACE(flags);
        // Starts each round from zero, so the maximum of one flag setting does not carry over to
        // the other.
        d.maxinside = 0;
        open("example.", DNS_SDBFLAG_OWNERRELATIVE | flags);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 4; t++) {
            // Each thread has its own names and rdataset and shares just the database. Successes
            // are counted in an atomic and checked after the join, which keeps assertions out of
            // the threads.
            threads.emplace_back([&] {
                Name n("www.example.");
                for (int i = 0; i < 300; i++) {
                    dns_fixedname_t ff;
                    dns_name_t *fname = dns_fixedname_initname(&ff);
                    dns_rdataset_t rds;
                    dns_rdataset_init(&rds);
                    if (dns_db_find(db, n.name, nullptr, 1, 0, 0, nullptr, fname, &rds, nullptr) ==
                        OMU_R_SUCCESS)
                        ok++;
                    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
                }
            });
        }
        // All threads must be done before the database is detached below.
        for (auto &t : threads) t.join();
        // 4 threads times 300 searches; each must succeed with or without the flag.
        EXPECT_EQ(ok.load(), 1200);
        // The limit holds only without the flag. With it, calls may overlap, but whether they do
        // depends on scheduling, so nothing is asserted.
        if (flags == 0) {
            EXPECT_EQ(d.maxinside.load(), 1);
        }
        dns_db_detach(&db);
        dns_sdb_unregister(&imp);
    }
}

// ---- The zone search ----

TEST_F(SdbTest, FindGivesTheKindOfAnswer) {
    example();
    struct Case {
        const char *qname;
        const char *qtype;
        unsigned int options;
        omu_result_t result;
        const char *foundname;
        const char *type;  // "" for no rdataset
    };
    const Case cases[] = {
        {"www.example.", "A", 0, OMU_R_SUCCESS, "www.example.", "A"},
        {"www.example.", "TXT", 0, OMU_R_SUCCESS, "www.example.", "TXT"},
        {"www.example.", "ANY", 0, OMU_R_SUCCESS, "www.example.", ""},
        {"www.example.", "MX", 0, DNS_R_NXRRSET, "www.example.", ""},
        {"www.example.", "CNAME", 0, DNS_R_NXRRSET, "www.example.", ""},
        {"alias.example.", "A", 0, DNS_R_CNAME, "alias.example.", "CNAME"},
        {"alias.example.", "CNAME", 0, OMU_R_SUCCESS, "alias.example.", "CNAME"},
        // Below a delegation, at it, and past it with glue allowed.
        {"host.sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example.", "NS"},
        {"sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example.", "NS"},
        {"sub.example.", "ANY", 0, DNS_R_ZONECUT, "sub.example.", ""},
        {"ns.sub.example.", "A", DNS_DBFIND_ALLOWGLUE, OMU_R_SUCCESS, "ns.sub.example.", "A"},
        // The apex NS is no cut.
        {"example.", "NS", 0, OMU_R_SUCCESS, "example.", "NS"},
        {"example.", "SOA", 0, OMU_R_SUCCESS, "example.", "SOA"},
        // DNAME above the query name redirects; at the name it is data.
        {"x.d.example.", "A", 0, DNS_R_DNAME, "d.example.", "DNAME"},
        {"d.example.", "DNAME", 0, OMU_R_SUCCESS, "d.example.", "DNAME"},
        {"d.example.", "A", 0, DNS_R_NXRRSET, "d.example.", ""},
        // Absent intermediate names are stepped over.
        {"a.b.c.example.", "A", 0, OMU_R_SUCCESS, "a.b.c.example.", "A"},
        {"b.c.example.", "A", 0, DNS_R_NXDOMAIN, "b.c.example.", ""},
        {"nothere.example.", "A", 0, DNS_R_NXDOMAIN, "nothere.example.", ""},
        {"example.org.", "A", 0, DNS_R_NXDOMAIN, "", ""},
    };
    // The first deciding name on the way down wins. For host.sub.example. the search meets the NS
    // set at sub and stops with a delegation, so host is not reached; with glue allowed, ns.sub is
    // answered with its address. ANY succeeds with a node but no rdataset, hence the empty type.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.qname) + " " + c.qtype);
        Found f = find(c.qname, c.qtype, c.options);
        EXPECT_EQ(f.result, c.result) << dns_result_totext(f.result);
        EXPECT_EQ(f.foundname, c.foundname);
        EXPECT_EQ(f.type, c.type);
    }
    // The records come as the driver gave them, names completed with the
    // origin.
    EXPECT_EQ(find("alias.example.", "A").rdatas, std::vector<std::string>{"www.example."});
    EXPECT_EQ(find("www.example.", "TXT").rdatas, std::vector<std::string>{"\"hello world\""});
}

TEST_F(SdbTest, AuthorityFillsTheApexWhenLookupKnowsNothing) {
    example();
    // lookup answers "not found" for "@"; authority still makes a node.
    Found f = find("example.", "SOA");
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_EQ(f.rdatas,
              std::vector<std::string>{"ns.example. hostmaster.example. 1 3600 600 86400 300"});
    EXPECT_EQ(d.calls, (std::vector<std::string>{"lookup example @", "authority example"}));
}

TEST_F(SdbTest, RootZoneTextIsADot) {
    d.apex = {txt("SOA", "a.root. b.root. 1 2 3 4 5")};
    open(".", 0);
    // Without relative owners, other names lose their final dot; the root would be left as an
    // empty text, so it is passed as \".\".
    EXPECT_EQ(find(".", "SOA").result, OMU_R_SUCCESS);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"lookup . .", "authority ."}));
}

// ---- Driver failures are failures ----

TEST_F(SdbTest, DriverFailurePassesUpInsteadOfNxdomain) {
    example();
    d.failing["www"] = OMU_R_FAILURE;
    // For a.b.c.example. the driver is asked for \"c\" first. Not found would let the search
    // continue, but this failure must end it, since \"c\" might have held a delegation.
    d.failing["c"] = OMU_R_NOMEMORY;  // an intermediate name
    EXPECT_EQ(find("www.example.", "A").result, OMU_R_FAILURE);
    EXPECT_EQ(find("a.b.c.example.", "A").result, OMU_R_NOMEMORY);

    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_FAILURE);
    // A failed findnode must leave the caller's pointer null, so there is no node to detach.
    EXPECT_EQ(node, nullptr);

    // A failing authority fails the origin too.
    d.authorityresult = OMU_R_FAILURE;
    EXPECT_EQ(find("example.", "SOA").result, OMU_R_FAILURE);
    // "not found" is the one answer that means absence.
    EXPECT_EQ(find("nothere.example.", "A").result, DNS_R_NXDOMAIN);
}

TEST_F(SdbTest, RecordDataIsCheckedBeforeItIsKept) {
    struct Case {
        const char *label;
        Rec rec;
        omu_result_t result;
    };
    // Wire data must fill its type exactly: an A record takes 4 bytes, so 3 end too early and 5
    // leave one over. Text goes through the parser and fails with the parser's own result.
    const std::vector<Case> cases = {
        {"good wire A", wire("A", {192, 0, 2, 1}), OMU_R_SUCCESS},
        {"short A", wire("A", {192, 0, 2}), OMU_R_UNEXPECTEDEND},
        {"long A", wire("A", {192, 0, 2, 1, 5}), DNS_R_EXTRADATA},
        // A compression pointer means nothing outside a message.
        {"pointer in NS", wire("NS", {0xc0, 0x0c}), DNS_R_DISALLOWED},
        {"cut name in NS", wire("NS", {3, 'n', 's'}), OMU_R_UNEXPECTEDEND},
        {"meta type", wire("ANY", {0}), DNS_R_METATYPE},
        {"text meta type", txt("OPT", "\\# 0"), DNS_R_METATYPE},
        {"bad address text", txt("A", "192.0.2.300"), DNS_R_BADDOTTEDQUAD},
        {"second record in one text", txt("A", "192.0.2.1\n192.0.2.2"), DNS_R_EXTRATOKEN},
        {"unknown type", txt("NOSUCHTYPE", "x"), DNS_R_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        d.names.clear();
        d.putresults.clear();
        d.names["x"] = {c.rec};
        d.checkputs = false;  // a careless driver: it reports success regardless
        open("example.", DNS_SDBFLAG_OWNERRELATIVE);
        // Opening the zone asks for no records; the single put below is caused by the search.
        ASSERT_EQ(d.putresults.size(), 0u);
        // The question is for A even where the bad record is of another type. The put's failure
        // belongs to the whole lookup, not to one type.
        Found f = find("x.example.", "A");
        ASSERT_EQ(d.putresults.size(), 1u);
        EXPECT_EQ(d.putresults[0], c.result) << dns_result_totext(d.putresults[0]);
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(f.result, OMU_R_SUCCESS);
            EXPECT_EQ(f.rdatas, std::vector<std::string>{"192.0.2.1"});
        } else {
            // The lookup fails with the put's failure even though the
            // driver said success: nothing half-filled is served.
            EXPECT_EQ(f.result, c.result);
        }
        dns_db_detach(&db);
        dns_sdb_unregister(&imp);
    }
}

TEST_F(SdbTest, TwoTtlsForOneTypeKeepTheFirst) {
    example();
    // Set after the zone was opened, which works because the driver is asked at search time. Both
    // records belong to one rdataset, which has a single TTL, so 600 is refused after 300.
    d.names["x"] = {txt("A", "192.0.2.1", 300), txt("A", "192.0.2.2", 600)};
    d.checkputs = true;
    // The driver passes the put's failure up; the search fails with it.
    EXPECT_EQ(find("x.example.", "A").result, DNS_R_BADTTL);
    EXPECT_EQ(d.putresults, (std::vector<omu_result_t>{OMU_R_SUCCESS, DNS_R_BADTTL}));
}

TEST_F(SdbTest, FailedPutLeavesEarlierRecords) {
    example();
    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    // A node found by name is also the handle that the put functions take, so the tests can add
    // records to it directly without going through the driver.
    auto *lookup = static_cast<dns_sdblookup_t *>(node);
    EXPECT_EQ(dns_sdb_putrr(lookup, "MX", 60, "10 mail"), OMU_R_SUCCESS);
    // Differs from the stored TTL by one second and is refused. The set keeps its one record and
    // the TTL of 60, as the checks below show.
    EXPECT_EQ(dns_sdb_putrr(lookup, "MX", 61, "20 mail2"), DNS_R_BADTTL);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, typenum("MX"), 0, 0, &rds, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(records(&rds), std::vector<std::string>{"10 mail.example."});
    EXPECT_EQ(rds.ttl, 60u);
    dns_rdataset_disassociate(&rds);
    dns_db_detachnode(db, &node);
}

TEST_F(SdbTest, TextSizesAndLimits) {
    example();
    Name ns("ns.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, ns.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    auto *lookup = static_cast<dns_sdblookup_t *>(node);

    // 1500 characters of text: six strings of 250 letters.
    std::string one(248, 'a');
    std::string data;
    for (int i = 0; i < 6; i++) data += "\"" + one + "\"" + (i < 5 ? " " : "");
    ASSERT_EQ(data.size(), 1505u);
    EXPECT_EQ(dns_sdb_putrr(lookup, "TXT", 60, data.c_str()), OMU_R_SUCCESS);

    // Wire form over 65535 bytes: 300 strings of 255 bytes.
    std::string big;
    for (int i = 0; i < 300; i++) big += "\"" + std::string(255, 'b') + "\" ";
    // On the wire each string takes a length byte more, so this is 300 * 256 = 76800 bytes, more
    // than the 16-bit length of a record can state.
    EXPECT_EQ(dns_sdb_putrr(lookup, "SPF", 60, big.c_str()), OMU_R_NOSPACE);
    // Just below the limit still fits: 256 strings of 255 bytes = 65536
    // bytes do not, 255 of them (65280) do.
    std::string fits;
    for (int i = 0; i < 255; i++) fits += "\"" + std::string(255, 'c') + "\" ";
    EXPECT_EQ(dns_sdb_putrr(lookup, "SPF", 60, fits.c_str()), OMU_R_SUCCESS);

    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, typenum("SPF"), 0, 0, &rds, nullptr),
              OMU_R_SUCCESS);
    // The first record is the one that fitted, which also shows that the refused one left nothing
    // in the set.
    ASSERT_EQ(dns_rdataset_first(&rds), OMU_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    // 255 strings of 1 length byte and 255 letters each, 65280 bytes.
    EXPECT_EQ(rdata.length, 255u * 256u);
    dns_rdataset_disassociate(&rds);

    // The SOA helper, and its text limit.
    EXPECT_EQ(dns_sdb_putsoa(lookup, "ns.example.", "hostmaster.example.", 42), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(records(&rds), std::vector<std::string>{
                                 "ns.example. hostmaster.example. 42 28800 7200 604800 86400"});
    EXPECT_EQ(rds.ttl, 86400u);
    dns_rdataset_disassociate(&rds);
    std::string longname(1100, 'x');
    // Two names of 1100 characters are more than the helper's text space takes. The result is an
    // error and not a shortened record.
    EXPECT_EQ(dns_sdb_putsoa(lookup, longname.c_str(), longname.c_str(), 1), OMU_R_NOSPACE);
    dns_db_detachnode(db, &node);
}

// ---- Rdatasets and their node references ----

TEST_F(SdbTest, RdatasetsHoldTheNode) {
    example();
    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    dns_rdataset_t a, clone;
    dns_rdataset_init(&a);
    dns_rdataset_init(&clone);
    ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &a, nullptr), OMU_R_SUCCESS);
    // The clone has a node reference of its own, so releasing the original rdataset below does not
    // affect it.
    dns_rdataset_clone(&a, &clone);
    // The node goes only when the last holder lets it go.
    dns_db_detachnode(db, &node);
    dns_rdataset_disassociate(&a);
    // The caller's node reference and the first rdataset are gone by now, so the clone alone keeps
    // the records readable.
    EXPECT_EQ(records(&clone), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // The database too outlives its last detach while data is held.
    dns_db_detach(&db);
    EXPECT_FALSE(d.destroyed);
    EXPECT_EQ(dns_rdataset_count(&clone), 2u);
    // The last holder: releasing it frees the node, and with the node goes the last hold on the
    // database, which then calls the driver's destroy.
    dns_rdataset_disassociate(&clone);
    EXPECT_TRUE(d.destroyed);
}

TEST_F(SdbTest, AllRdatasetsInTheOrderOfFirstPut) {
    example();
    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    dns_rdatasetiter_t *it = nullptr;
    ASSERT_EQ(dns_db_allrdatasets(db, node, nullptr, 0, &it), OMU_R_SUCCESS);
    dns_db_detachnode(db, &node);  // the iterator holds its own reference
    std::vector<dns_rdatatype_t> types;
    for (omu_result_t r = dns_rdatasetiter_first(it); r == OMU_R_SUCCESS;
         r = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        types.push_back(rds.type);
        dns_rdataset_disassociate(&rds);
    }
    // Two A records and one TXT were put, but records of one type share a rdataset, so there are
    // two entries: type 1, then type 16.
    EXPECT_EQ(types, (std::vector<dns_rdatatype_t>{1, 16}));
    dns_rdatasetiter_destroy(&it);
}

// ---- The node iterator ----

TEST_F(SdbTest, IteratorNeedsAllnodesAndRefusesNsec3Options) {
    open("example.", 0, &lookuponly);
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_NOTIMPLEMENTED);
    dns_db_detach(&db);
    dns_sdb_unregister(&imp);
    open("example.", 0);
    // This driver does have allnodes, so the refusal is due to the option. The empty call list
    // below shows that the driver was not even asked.
    EXPECT_EQ(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_createiterator(db, DNS_DB_NONSEC3, &it), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(it, nullptr);
    EXPECT_TRUE(d.calls.empty());
}

// Without held, each node is released at once. With it, the references pass to the caller, who
// must detach every node in the vector.
std::vector<std::string> walk(dns_dbiterator_t *it, std::vector<dns_dbnode_t *> *held = nullptr) {
    std::vector<std::string> names;
    for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_fixedname_t f;
        dns_name_t *name = dns_fixedname_initname(&f);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
        names.push_back(text(name));
        if (held != nullptr)
            held->push_back(node);
        else
            dns_db_detachnode(it->db, &node);
    }
    return names;
}

TEST_F(SdbTest, IteratorListsNodesOriginFirst) {
    // Five records make four nodes: a new node starts when the owner differs from the one just
    // before, so the later \"a\" does not join the earlier one.
    d.listing = {
        {"a", txt("A", "192.0.2.1")},
        {"a", txt("TXT", "\"x\"")},  // follows its owner: same node
        {"b", txt("A", "192.0.2.2")},
        {"@", txt("SOA", "ns hm 1 2 3 4 5")},
        {"a", txt("AAAA", "2001:db8::1")},  // comes back: a further node
    };
    open("example.", DNS_SDBFLAG_RDATARELATIVE);
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
    // Apart from the origin, which is moved to the front, nodes come newest first: the \"a\" with
    // AAAA, then \"b\", then the \"a\" with A and TXT.
    EXPECT_EQ(walk(it),
              (std::vector<std::string>{"example.", "a.example.", "b.example.", "a.example."}));
    // Backwards from the end, and seeking the first node of a name.
    ASSERT_EQ(dns_dbiterator_last(it), OMU_R_SUCCESS);
    // last stands on the final node, so one step forward is already the end.
    EXPECT_EQ(dns_dbiterator_next(it), OMU_R_NOMORE);
    Name a("a.example.");
    // Two nodes have this name. The search starts at the front, so it stops at the AAAA node in
    // second place.
    EXPECT_EQ(dns_dbiterator_seek(it, a.name), OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_dbiterator_current(it, &node, nullptr), OMU_R_SUCCESS);
    dns_rdatasetiter_t *rit = nullptr;
    ASSERT_EQ(dns_db_allrdatasets(db, node, nullptr, 0, &rit), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdatasetiter_first(rit), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdatasetiter_next(rit), OMU_R_NOMORE);  // only the AAAA node comes first
    dns_rdatasetiter_destroy(&rit);
    dns_db_detachnode(db, &node);
    // From second place back to the origin, and the next step back leaves the list.
    ASSERT_EQ(dns_dbiterator_prev(it), OMU_R_SUCCESS);
    ASSERT_EQ(dns_dbiterator_prev(it), OMU_R_NOMORE);
    Name none("none.example.");
    EXPECT_EQ(dns_dbiterator_seek(it, none.name), OMU_R_NOTFOUND);
    dns_dbiterator_destroy(&it);
    EXPECT_EQ(it, nullptr);
    // A single call, though the list was walked, entered from the end and searched: the driver is
    // asked once and the iterator works on the nodes it built.
    EXPECT_EQ(d.calls, std::vector<std::string>{"allnodes example"});
}

TEST_F(SdbTest, RelativeIteratorNamesAreRelativeToTheRoot) {
    // Listed first, the origin would come last without being recognised.
    d.listing = {{"@", txt("NS", "ns")}, {"www", txt("A", "192.0.2.1")}};
    open("example.", DNS_SDBFLAG_RDATARELATIVE);
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, DNS_DB_RELATIVENAMES, &it), OMU_R_SUCCESS);
    // The origin still comes first.
    EXPECT_EQ(walk(it), (std::vector<std::string>{"example", "www.example"}));
    dns_fixedname_t f;
    dns_name_t *origin = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_dbiterator_origin(it, origin), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_name_equal(origin, dns_rootname));
    dns_dbiterator_destroy(&it);
}

TEST_F(SdbTest, NodeHeldByCallerOutlivesTheIterator) {
    d.listing = {{"a", txt("A", "192.0.2.1")}, {"b", txt("A", "192.0.2.2")}};
    open("example.", DNS_SDBFLAG_RDATARELATIVE);
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
    // Receives one reference per node from walk, and each is given back in the loop below.
    std::vector<dns_dbnode_t *> held;
    EXPECT_EQ(walk(it, &held).size(), 2u);
    dns_dbiterator_destroy(&it);
    // The iterator dropped only its own references: the nodes we hold are
    // still whole (AddressSanitizer would see a use after free).
    std::vector<std::string> seen;
    // By reference, because detaching resets the pointer in the vector itself.
    for (dns_dbnode_t *&node : held) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &rds, nullptr), OMU_R_SUCCESS);
        for (const std::string &s : records(&rds)) seen.push_back(s);
        dns_rdataset_disassociate(&rds);
        dns_db_detachnode(db, &node);
    }
    // Newest first, so the record of \"b\" comes before that of \"a\".
    EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
}

TEST_F(SdbTest, ListingWithBadRecordFailsAsAWhole) {
    d.listing = {{"a", txt("A", "192.0.2.1")},
                 {"b", wire("A", {1, 2, 3})},
                 {"bad name..", txt("A", "192.0.2.3")}};
    // The driver ignores the failed puts and reports success, so the failure has to be remembered
    // by the database.
    d.checkputs = false;
    open("example.", DNS_SDBFLAG_RDATARELATIVE);
    dns_dbiterator_t *it = nullptr;
    // The result is that of the first bad put, the short A record; the later empty label does not
    // replace it. The node already built for \"a\" must be freed, which TearDown checks through
    // the memory count.
    EXPECT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_UNEXPECTEDEND);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(d.putresults,
              (std::vector<omu_result_t>{OMU_R_SUCCESS, OMU_R_UNEXPECTEDEND, DNS_R_EMPTYLABEL}));
}

TEST_F(SdbTest, ExpireNodeIsFatal) {
    example();
    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    // Called through the method table directly. The child process dies, while the parent still
    // holds the node and has to detach it.
    EXPECT_DEATH({ (void)db->methods->expirenode(db, node, 0); }, "");
    dns_db_detachnode(db, &node);
}

}  // namespace
