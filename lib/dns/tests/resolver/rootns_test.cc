// Root hints: the built-in set, hint files with their warnings and
// errors (file and line), the comparison with the root data in the cache
// after priming, and priming itself (one fetch at a time).
#include <dns/dbiterator.h>
#include <dns/rdatasetiter.h>

#include <map>
#include <set>

#include "resolver_testutil.h"

using restest::ResolverTest;

namespace {

// Loads root hints into databases and checks the records, the log messages and the priming state
// that result. A test builds its input as a string, load() writes it to a file and parses it, and
// contents() flattens the database into a map that can be compared by key. The comparison test
// fills the fixture's cache with data that differs from its hints and searches the log for each
// difference. The priming test blocks a resolver bucket, so that the fetch is still running while
// its state is inspected. Log checks depend on marklog() being called before the step under test.
class RootnsTest : public ResolverTest {
   public:
    // Record texts of db by "owner/type", e.g. "a.root-servers.net./A".
    std::map<std::string, std::set<std::string>> contents(dns_db_t *db) {
        // Keyed by owner and type, so one owner with A and AAAA yields two entries. The inner set
        // drops duplicates, and its size is the number of distinct records.
        std::map<std::string, std::set<std::string>> out;
        dns_dbiterator_t *it = nullptr;
        EXPECT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
        for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
             r = dns_dbiterator_next(it)) {
            dns_dbnode_t *node = nullptr;
            rbtdbtest::Name n;
            EXPECT_EQ(dns_dbiterator_current(it, &node, n.name), OMU_R_SUCCESS);
            dns_rdatasetiter_t *rit = nullptr;
            EXPECT_EQ(dns_db_allrdatasets(db, node, nullptr, 0, &rit), OMU_R_SUCCESS);
            // Each pass binds rs afresh and releases it before the iterator moves on. The node and
            // the rdataset iterator are released per owner as well, before the database iterator
            // is destroyed.
            for (omu_result_t q = dns_rdatasetiter_first(rit); q == OMU_R_SUCCESS;
                 q = dns_rdatasetiter_next(rit)) {
                dns_rdataset_t rs;
                dns_rdataset_init(&rs);
                dns_rdatasetiter_current(rit, &rs);
                char type[32];
                dns_rdatatype_format(rs.type, type, sizeof(type));
                for (const auto &t : rbtdbtest::records(&rs))
                    out[rbtdbtest::text(n.name) + "/" + type].insert(t);
                dns_rdataset_disassociate(&rs);
            }
            dns_rdatasetiter_destroy(&rit);
            dns_db_detachnode(db, &node);
        }
        dns_dbiterator_destroy(&it);
        return out;
    }
    omu_result_t load(const std::string &text, dns_db_t **db, const char *file = "hints") {
        // The file is rewritten on each call, so calls that share the default name replace each
        // other's text. On success the caller owns *db and has to detach it.
        restest::spit(path(file), text);
        return dns_rootns_create(mctx, 1, path(file).c_str(), db);
    }
};

TEST_F(RootnsTest, BuiltInHintsNameTheRootServers) {
    auto c = contents(hints);
    // Stops the test here if the set is missing, since operator[] on the map would just create an
    // empty entry for it.
    ASSERT_EQ(c["./NS"].size(), 13u);
    unsigned int a = 0, aaaa = 0;
    for (char letter = 'a'; letter <= 'm'; letter++) {
        std::string server = std::string(1, letter) + ".root-servers.net.";
        EXPECT_EQ(c["./NS"].count(server), 1u) << server;
        // The totals and the per-server checks complement each other: 13 servers with one address
        // of each type give 13 and 13.
        a += c[server + "/A"].size();
        aaaa += c[server + "/AAAA"].size();
        EXPECT_EQ(c[server + "/A"].size(), 1u) << server;
        EXPECT_EQ(c[server + "/AAAA"].size(), 1u) << server;
    }
    EXPECT_EQ(a, 13u);
    EXPECT_EQ(aaaa, 13u);
    EXPECT_EQ(c["a.root-servers.net./A"].count("198.41.0.4"), 1u);
    EXPECT_EQ(c["m.root-servers.net./AAAA"].count("2001:dc3::35"), 1u);
    // One NS set, 13 A sets and 13 AAAA sets make 1 + 13 + 13 = 27 keys. A lookup of an absent key
    // above would also have added an entry, but its own size check would fail first.
    EXPECT_EQ(c.size(), 27u);  // nothing else
    EXPECT_EQ(logged().find("extra data"), std::string::npos);

    // Without a file name there is nothing to load for this class, so the call fails and leaves
    // the output pointer null.
    dns_db_t *ch = nullptr;
    EXPECT_EQ(dns_rootns_create(mctx, 3, nullptr, &ch), OMU_R_NOTFOUND);
    EXPECT_EQ(ch, nullptr);
}

TEST_F(RootnsTest, HintFiles) {
    const std::string good = ". 3600000 NS ns.root.test.\nns.root.test. 3600000 A 192.0.2.1\n";
    // Each later row adds one surplus record to the good text. Surplus data does not make the load
    // fail, so the warning is the only visible difference between the rows.
    struct {
        const char *what;
        std::string text;
        omu_result_t result;
        bool warned;
    } cases[] = {
        {"ns and addresses", good, OMU_R_SUCCESS, false},
        {"an MX record", good + ". 3600 MX 10 mail.test.\n", OMU_R_SUCCESS, true},
        {"an address nobody names", good + "other.test. 3600 A 192.0.2.9\n", OMU_R_SUCCESS, true},
        {"an NS set below the root", good + "test. 3600 NS ns.root.test.\n", OMU_R_SUCCESS, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        marklog();
        dns_db_t *db = nullptr;
        ASSERT_EQ(load(c.text, &db), c.result);
        ASSERT_NE(db, nullptr);
        std::string log = logged();
        // The warning quotes the full path, so the search also proves that it names the file that
        // was loaded.
        std::string warning = "extra data in root hints '" + path("hints") + "'";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
        dns_db_detach(&db);
    }
    // A record without any TTL in a hints file gets 0; an include works.
    restest::spit(path("addr"), "ns.root.test. A 192.0.2.1\n");
    dns_db_t *db = nullptr;
    // Neither file gives a TTL or a $TTL directive, so there is no earlier value for the NS record
    // to inherit.
    ASSERT_EQ(load(". NS ns.root.test.\n$INCLUDE " + path("addr") + "\n", &db), OMU_R_SUCCESS);
    auto c = contents(db);
    EXPECT_EQ(c["ns.root.test./A"].count("192.0.2.1"), 1u);
    dns_rdataset_t rs;
    dns_rdataset_init(&rs);
    rbtdbtest::Name found;
    // contents() keeps only record texts, so the TTL has to be read from the rdataset itself.
    ASSERT_EQ(dns_db_find(db, dns_rootname, nullptr, dns_rdatatype_ns, 0, 0, nullptr, found.name,
                          &rs, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(rs.ttl, 0u);
    dns_rdataset_disassociate(&rs);
    dns_db_detach(&db);
}

TEST_F(RootnsTest, BrokenFilesNameFileAndLine) {
    marklog();
    dns_db_t *db = nullptr;
    // The first line is valid and the second has an octet of 300, above the limit of 255. One good
    // record is not enough: no database is handed back.
    omu_result_t r = load(". 3600000 NS ns.root.test.\nns.root.test. 3600000 A 192.0.2.300\n", &db,
                          "broken.hints");
    EXPECT_NE(r, OMU_R_SUCCESS);
    EXPECT_EQ(db, nullptr);
    std::string log = logged();
    // The log must hold the path followed by ":2:", the line of the bad address.
    EXPECT_NE(log.find(path("broken.hints") + ":2:"), std::string::npos) << log;

    EXPECT_EQ(dns_rootns_create(mctx, 1, path("missing.hints").c_str(), &db), OMU_R_FILENOTFOUND);
    EXPECT_EQ(db, nullptr);
}

// ---- Comparing hints and cache ----

TEST_F(RootnsTest, CheckhintsReportsEveryDifference) {
    dns_db_t *h = nullptr;
    // The hints list servers a and b, the cache lists a and c. For a, the hints have addresses .1
    // and .2 while the cache has .1 and .9, so .9 is missing and .2 is extra.
    ASSERT_EQ(load(". 3600000 NS a.root.test.\n. 3600000 NS b.root.test.\n"
                   "a.root.test. 3600000 A 192.0.2.1\n"
                   "a.root.test. 3600000 A 192.0.2.2\n"
                   "b.root.test. 3600000 A 192.0.2.3\n",
                   &h),
              OMU_R_SUCCESS);
    // The root now says: a (one address changed, an AAAA added) and c.
    cacheadd(".", "NS", {"a.root.test.", "c.root.test."});
    cacheadd("a.root.test.", "A", {"192.0.2.1", "192.0.2.9"});
    cacheadd("a.root.test.", "AAAA", {"2001:db8::1"});
    // The default view's name is left out of the messages, any other name is put after
    // "checkhints". The prefix is matched together with the text that follows, so a stray view
    // name would fail the first row.
    struct {
        const char *view;
        const char *prefix;
    } views[] = {{"_default", "checkhints"}, {"internal", "checkhints: view internal"}};
    for (auto &v : views) {
        dns_view_t *other = nullptr;
        // This view only supplies the name for the messages; hints and cache are passed
        // separately.
        ASSERT_EQ(dns_view_create(mctx, 1, v.view, &other), OMU_R_SUCCESS);
        marklog();
        dns_root_checkhints(other, h, cache);
        std::string log = logged();
        std::string p = v.prefix;
        for (const std::string &line : {
                 p + ": a.root.test/A (192.0.2.9) missing from hints",
                 p + ": a.root.test/AAAA (2001:db8::1) missing from hints",
                 p + ": a.root.test/A (192.0.2.2) extra record in hints",
                 p + ": unable to find root NS 'c.root.test' in hints",
                 p + ": extra NS 'b.root.test' in hints",
             })
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        // The address present on both sides must not be reported. Messages put the address in
        // parentheses, hence the closing one in the search text.
        EXPECT_EQ(log.find("192.0.2.1)"), std::string::npos) << log;
        dns_view_detach(&other);
    }
    // No root NS set in the cache: one warning and nothing else.
    dns_db_t *empty = nullptr;
    rbtdbtest::Name root(".");
    ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr, &empty),
              OMU_R_SUCCESS);
    marklog();
    dns_root_checkhints(view, h, empty);
    std::string log = logged();
    // The search text ends at the colon, so the reason that follows is not pinned down.
    EXPECT_NE(log.find("checkhints: unable to get root NS rrset from cache: "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("missing from hints"), std::string::npos);
    dns_db_detach(&empty);
    dns_db_detach(&h);
}

// ---- Priming ----

TEST_F(RootnsTest, OnePrimingFetchAtATime) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    freeze();
    gate_peer::Gate gate;
    // Priming fetches the root name, so holding that name's bucket keeps the fetch from finishing.
    // Without the gate it could end between the two calls, and the count of one would depend on
    // timing.
    ASSERT_NO_FATAL_FAILURE(gate_bucket(gate, bucketof(dns_rootname)));
    dns_resolver_prime(res);
    dns_resolver_prime(res);
    EXPECT_EQ(dns_resolver_nrunning(res), 1u);
    // The flag is shared with the resolver's own threads, so it is read under the resolver's lock.
    LOCK(&res->lock);
    EXPECT_TRUE(res->priming);
    UNLOCK(&res->lock);
    // A view lookup answered from the hints asks for priming too: still one.
    dns_rdataset_t rs;
    dns_rdataset_init(&rs);
    EXPECT_EQ(dns_view_simplefind(view, name("a.root-servers.net."), dns_rdatatype_a, 0, 0, true,
                                  &rs, nullptr),
              DNS_R_HINT);
    // A hint answer may or may not leave rs bound, and only a bound set can be disassociated.
    if (dns_rdataset_isassociated(&rs)) dns_rdataset_disassociate(&rs);
    EXPECT_EQ(dns_resolver_nrunning(res), 1u);
    gate.release();
    // The fetch ends (nobody is asked yet); priming may start again.
    ASSERT_TRUE(restest::wait_for([&] {
        LOCK(&res->lock);
        bool p = res->priming;
        UNLOCK(&res->lock);
        return !p && dns_resolver_nrunning(res) == 0;
    }));
    EXPECT_EQ(res->primefetch, nullptr);
    marklog();
    dns_resolver_prime(res);
    ASSERT_TRUE(restest::wait_for([&] {
        LOCK(&res->lock);
        bool p = res->priming;
        UNLOCK(&res->lock);
        return !p && dns_resolver_nrunning(res) == 0;
    }));
    // The failed fetch leads to no comparison.
    EXPECT_EQ(logged().find("checkhints"), std::string::npos);
    // An exiting resolver does not prime.
    ASSERT_NO_FATAL_FAILURE(shutdown_resolver());
    // The flag is read directly after the call, without waiting, because a refused call must not
    // set it at all.
    dns_resolver_prime(res);
    LOCK(&res->lock);
    EXPECT_FALSE(res->priming);
    UNLOCK(&res->lock);
}

}  // namespace
