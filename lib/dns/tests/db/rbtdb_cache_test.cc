// The tree database as a resolver cache: expiry and its grace period, the
// trust order of stores, negative entries, lookups by trust, delegations,
// DNAMEs, covering NSEC records, LRU order and the memory-pressure purge,
// and lookups on many threads while the cache changes under them. Every
// test sets the clock through the `now` arguments.
#include <dns/rdataslab.h>
#include <omu/mem.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

using namespace rbtdbtest;
using dns__rbtdb::rbtdb;

namespace {

constexpr omu_stdtime_t T0 = 1000000;

// A negative entry as the negative-cache layer stores it: one packed set
// without proof (root owner, type 0, a trust, no records).
class Negative {
   public:
    Negative(dns_rdatatype_t covers, dns_ttl_t ttl, dns_trust_t trust) {
        bytes_[3] = static_cast<unsigned char>(trust);
        dns_rdatalist_init(&list_);
        list_.rdclass = 1;
        list_.type = 0;
        list_.covers = covers;
        list_.ttl = ttl;
        dns_rdata_init(&rdata_);
        omu_region_t r = {bytes_, sizeof(bytes_)};
        dns_rdata_fromregion(&rdata_, 1, 0, &r);
        OMU_LIST_APPEND(list_.rdata, &rdata_, link);
        dns_rdataset_init(&rdataset);
        EXPECT_EQ(dns_rdatalist_tordataset(&list_, &rdataset), OMU_R_SUCCESS);
        rdataset.trust = trust;
        if (covers == dns_rdatatype_any) rdataset.attributes |= DNS_RDATASETATTR_NXDOMAIN;
    }
    ~Negative() {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    }
    dns_rdataset_t rdataset;

   private:
    unsigned char bytes_[6] = {0, 0, 0, 0, 0, 0};
    dns_rdatalist_t list_;
    dns_rdata_t rdata_;
};

// What one lookup handed back.
struct Found {
    omu_result_t result = OMU_R_FAILURE;
    std::string name;                      // foundname
    bool has = false;                      // rdataset associated
    dns_rdatatype_t type = 0, covers = 0;  // of the rdataset
    dns_ttl_t ttl = 0;
    dns_trust_t trust = 0;
    bool sig = false;  // sigrdataset associated
    dns_rdatatype_t sigcovers = 0;
    std::vector<std::string> recs;
};

class Cache : public ::testing::Test {
   protected:
    Mem mem;
    dns_db_t *db = nullptr;

    void SetUp() override { make(mem.mctx); }
    void TearDown() override {
        if (db != nullptr) dns_db_detach(&db);
    }
    void make(omu_mem_t *mctx) {
        Name root(".");
        ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr, &db),
                  OMU_R_SUCCESS);
    }
    rbtdb *impl() { return reinterpret_cast<rbtdb *>(db); }

    omu_result_t store(const std::string &owner, dns_rdataset_t *rs, omu_stdtime_t now,
                       unsigned int options = 0, dns_rdataset_t *added = nullptr) {
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        omu_result_t result = dns_db_findnode(db, n.name, OMU_TRUE, &node);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_db_addrdataset(db, node, nullptr, now, rs, options, added);
        dns_db_detachnode(db, &node);
        return result;
    }
    omu_result_t add(const std::string &owner, const std::string &type, dns_ttl_t ttl,
                     const std::vector<std::string> &rdatas, dns_trust_t trust,
                     omu_stdtime_t now = T0, unsigned int options = 0,
                     dns_rdataset_t *added = nullptr, dns_rdatatype_t covers = 0) {
        Records r(mem.mctx, type, ttl, rdatas, covers);
        r.rdataset.trust = trust;
        return store(owner, &r.rdataset, now, options, added);
    }
    omu_result_t addneg(const std::string &owner, dns_rdatatype_t covers, dns_ttl_t ttl,
                        dns_trust_t trust, omu_stdtime_t now = T0,
                        dns_rdataset_t *added = nullptr) {
        Negative n(covers, ttl, trust);
        return store(owner, &n.rdataset, now, 0, added);
    }

    Found find(const std::string &qname, const std::string &type, omu_stdtime_t now = T0,
               unsigned int options = 0) {
        Name q(qname);
        Name fn;
        dns_rdataset_t rs, sig;
        dns_rdataset_init(&rs);
        dns_rdataset_init(&sig);
        Found f;
        f.result = dns_db_find(db, q.name, nullptr, typenum(type), options, now, nullptr, fn.name,
                               &rs, &sig);
        f.name = text(fn.name);
        collect(f, &rs, &sig);
        return f;
    }
    Found zonecut(const std::string &qname, omu_stdtime_t now = T0, unsigned int options = 0) {
        Name q(qname);
        Name fn;
        dns_rdataset_t rs, sig;
        dns_rdataset_init(&rs);
        dns_rdataset_init(&sig);
        Found f;
        f.result = dns_db_findzonecut(db, q.name, options, now, nullptr, fn.name, &rs, &sig);
        f.name = text(fn.name);
        collect(f, &rs, &sig);
        return f;
    }
    static void collect(Found &f, dns_rdataset_t *rs, dns_rdataset_t *sig) {
        if (dns_rdataset_isassociated(rs)) {
            f.has = true;
            f.type = rs->type;
            f.covers = rs->covers;
            f.ttl = rs->ttl;
            f.trust = rs->trust;
            if (rs->type != 0) f.recs = records(rs);
            dns_rdataset_disassociate(rs);
        }
        if (dns_rdataset_isassociated(sig)) {
            f.sig = true;
            f.sigcovers = sig->covers;
            dns_rdataset_disassociate(sig);
        }
    }

    // The node of a name (a reference the caller gives back), or null.
    dns_dbnode_t *node(const std::string &owner, bool create = false) {
        Name n(owner);
        dns_dbnode_t *nd = nullptr;
        if (dns_db_findnode(db, n.name, create ? OMU_TRUE : OMU_FALSE, &nd) != OMU_R_SUCCESS)
            return nullptr;
        return nd;
    }
    unsigned int bucket(const std::string &owner) {
        dns_dbnode_t *nd = node(owner, true);
        unsigned int b = static_cast<dns_rbtnode_t *>(nd)->locknum;
        dns_db_detachnode(db, &nd);
        return b;
    }
    // Names "<prefix><i>.example." by bucket, made until some bucket b
    // holds `want` of them and `ok(by, b)` holds too; b is returned, or
    // the bucket count when no such bucket came up. The hash key is drawn
    // anew in every process, so no fixed number of names is sure to fill
    // a given bucket: a fixed count left the one wanted empty now and then.
    unsigned int fill_bucket(
        const std::string &prefix, size_t want, std::vector<std::vector<std::string>> &by,
        const std::function<bool(const std::vector<std::vector<std::string>> &, unsigned int)>
            &ok) {
        unsigned int count = impl()->node_lock_count;
        by.assign(count, {});
        for (int i = 0; i < 100000; i++) {
            std::string n = prefix + std::to_string(i) + ".example.";
            unsigned int b = bucket(n);
            by[b].push_back(n);
            for (unsigned int c = 0; c < count; c++)
                if (by[c].size() >= want && ok(by, c)) return c;
        }
        return count;
    }
    // Number of top headers stored at a name (expired ones included).
    unsigned int headers(const std::string &owner) {
        dns_dbnode_t *nd = node(owner);
        if (nd == nullptr) return 0;
        unsigned int n = 0;
        dns_rbtnode_t *rn = static_cast<dns_rbtnode_t *>(nd);
        dns__rbtdb::lock_node(impl(), rn);
        for (auto *h = dns__rbtdb::node_data(rn); h != nullptr; h = h->next) n++;
        dns__rbtdb::unlock_node(impl(), rn);
        dns_db_detachnode(db, &nd);
        return n;
    }
};

const std::vector<std::string> A1 = {"192.0.2.1"};
const std::vector<std::string> A2 = {"192.0.2.2"};
const std::vector<std::string> NS1 = {"ns1.example."};

// ---- Expiry ----

TEST_F(Cache, ExpiryGraceAndRemoval) {
    ASSERT_EQ(add("www.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    Found f = find("www.example.", "A", T0 + 99);
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_EQ(f.ttl, 1u);  // what is left of the lifetime
    EXPECT_EQ(f.recs, A1);

    // Expiring this very second: not served, nothing cached above it.
    EXPECT_EQ(find("www.example.", "A", T0 + 100).result, OMU_R_NOTFOUND);
    // Within the grace period it is left in place.
    EXPECT_EQ(find("www.example.", "A", T0 + 100 + 299).result, OMU_R_NOTFOUND);
    EXPECT_EQ(headers("www.example."), 1u);
    // From 300 seconds on the next lookup frees it.
    EXPECT_EQ(find("www.example.", "A", T0 + 100 + 300).result, OMU_R_NOTFOUND);
    EXPECT_EQ(headers("www.example."), 0u);
}

// Hits that need no LRU move (the lookups that only read the bucket)
// still hand out successive rotation starts, so that successive answers
// from a set of several records start at successive records.
TEST_F(Cache, HitsHandOutSuccessiveRotationStarts) {
    ASSERT_EQ(add("www.example.", "A", 1000, {"192.0.2.1", "192.0.2.2"}, dns_trust_answer),
              OMU_R_SUCCESS);
    auto start = [&] {
        Name q("www.example.");
        Name fn;
        dns_rdataset_t rs;
        dns_rdataset_init(&rs);
        EXPECT_EQ(dns_db_find(db, q.name, nullptr, 1, 0, T0 + 1, nullptr, fn.name, &rs, nullptr),
                  OMU_R_SUCCESS);
        omu_uint32_t count = rs.count;
        if (dns_rdataset_isassociated(&rs)) dns_rdataset_disassociate(&rs);
        return count;
    };
    omu_uint32_t first = start();
    omu_uint32_t second = start();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(start(), second + 1);
}

TEST_F(Cache, LongExpiredHeaderOfAHeldNodeIsOnlyMarked) {
    ASSERT_EQ(add("www.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    dns_dbnode_t *held = node("www.example.");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(find("www.example.", "A", T0 + 400).result, OMU_R_NOTFOUND);
    auto *h = dns__rbtdb::node_data(static_cast<dns_rbtnode_t *>(held));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->attributes & dns__rbtdb::HEADER_ATTR_STALE, 0);
    // The last holder's release cleans it.
    dns_db_detachnode(db, &held);
    EXPECT_EQ(headers("www.example."), 0u);
}

// A hit reads the node's headers under the shared hold and is shown the
// live set before it meets a long-expired one further down the node's
// list; it must then come again under the exclusive hold, remove that
// one, and still answer with the set it had seen.
TEST_F(Cache, HitBesideALongExpiredSetRemovesItAndAnswers) {
    ASSERT_EQ(add("www.example.", "AAAA", 100, {"2001:db8::1"}, dns_trust_answer),
              OMU_R_SUCCESS);
    ASSERT_EQ(add("www.example.", "A", 10000, A1, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(headers("www.example."), 2u);
    Found f = find("www.example.", "A", T0 + 400);
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_EQ(f.recs, A1);
    EXPECT_EQ(f.ttl, 10000u - 400);
    EXPECT_EQ(headers("www.example."), 1u);
}

TEST_F(Cache, FindRdatasetByTimeAndNegativeEntries) {
    ASSERT_EQ(add("www.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(addneg("www.example.", 28, 100, dns_trust_answer), OMU_R_SUCCESS);
    dns_dbnode_t *nd = node("www.example.");
    ASSERT_NE(nd, nullptr);
    dns_rdataset_t rs;
    dns_rdataset_init(&rs);
    EXPECT_EQ(dns_db_findrdataset(db, nd, nullptr, 1, 0, T0 + 10, &rs, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(rs.ttl, 90u);
    dns_rdataset_disassociate(&rs);
    EXPECT_EQ(dns_db_findrdataset(db, nd, nullptr, 28, 0, T0 + 10, &rs, nullptr),
              DNS_R_NCACHENXRRSET);
    dns_rdataset_disassociate(&rs);
    EXPECT_EQ(dns_db_findrdataset(db, nd, nullptr, 1, 0, T0 + 100, &rs, nullptr), OMU_R_NOTFOUND);
    // With the clock at 0 the current time is used: long past T0.
    EXPECT_EQ(dns_db_findrdataset(db, nd, nullptr, 1, 0, 0, &rs, nullptr), OMU_R_NOTFOUND);
    auto *h = dns__rbtdb::node_data(static_cast<dns_rbtnode_t *>(nd));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->attributes & dns__rbtdb::HEADER_ATTR_STALE, 0);
    dns_db_detachnode(db, &nd);
}

// ---- The add decision ----

struct Prior {
    const char *type;  // "A", "NS", or "-A" / "-ANY" for a negative entry
    dns_trust_t trust;
    dns_ttl_t ttl;
    std::vector<std::string> rdatas;
};

struct AddCase {
    const char *what;
    std::vector<Prior> before;  // stored at T0
    Prior add;                  // stored at T0 + age
    omu_stdtime_t age;
    unsigned int options;
    omu_result_t result;         // of the add
    dns_trust_t added_trust;     // trust of what addedrdataset shows
    dns_rdatatype_t added_type;  // its type (0 for a negative entry)
    // Lookup of A at T0 + age afterwards.
    omu_result_t a_result;
    dns_trust_t a_trust;
    dns_ttl_t a_ttl;
};

TEST_F(Cache, AddDecisionTable) {
    const dns_trust_t pend = dns_trust_pending_answer, addl = dns_trust_additional,
                      glue = dns_trust_glue, ans = dns_trust_answer, auth = dns_trust_authanswer,
                      sec = dns_trust_secure;
    // clang-format off
    const std::vector<AddCase> cases = {
        // what; before; add; age; options; result, added trust, added type;
        // then A looked up: result, trust, TTL
        {"first store", {}, {"A", ans, 100, A1}, 0, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 100},
        {"lower trust loses to live data", {{"A", ans, 100, A1}}, {"A", addl, 100, A2}, 10, 0,
         DNS_R_UNCHANGED, ans, 1, OMU_R_SUCCESS, ans, 90},
        {"pending loses to validated", {{"A", sec, 100, A1}}, {"A", pend, 100, A2}, 10, 0,
         DNS_R_UNCHANGED, sec, 1, OMU_R_SUCCESS, sec, 90},
        {"lower trust wins once the old data expired", {{"A", sec, 100, A1}}, {"A", ans, 100, A2}, 100, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 100},
        {"equal trust replaces", {{"A", ans, 100, A1}}, {"A", ans, 50, A2}, 10, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 50},
        {"higher trust replaces", {{"A", glue, 100, A1}}, {"A", auth, 100, A2}, 10, 0,
         OMU_R_SUCCESS, auth, 1, OMU_R_SUCCESS, auth, 100},
        {"ignoring trust replaces anything", {{"A", sec, 100, A1}}, {"A", glue, 100, A2}, 10, DNS_DBADD_IGNORETRUST,
         OMU_R_SUCCESS, glue, 1, OMU_R_SUCCESS, glue, 100},
        {"same A records keep the old header, sooner expiry taken", {{"A", ans, 100, A1}}, {"A", ans, 50, A1}, 10, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 50},
        {"same A records keep the old header and its later expiry", {{"A", ans, 100, A1}}, {"A", ans, 500, A1}, 10, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 90},
        {"same A records of higher trust replace", {{"A", ans, 100, A1}}, {"A", sec, 500, A1}, 10, 0,
         OMU_R_SUCCESS, sec, 1, OMU_R_SUCCESS, sec, 500},
        // A lookup of A at a node with only NS gives the NS set as a delegation.
        {"same NS records of equal trust keep the old header, sooner expiry taken", {{"NS", ans, 100, NS1}}, {"NS", ans, 50, NS1}, 10, 0,
         OMU_R_SUCCESS, ans, 2, DNS_R_DELEGATION, ans, 50},
        // Lower trust loses before the records are compared.
        {"same NS records of lower trust lose", {{"NS", ans, 100, NS1}}, {"NS", glue, 50, NS1}, 10, 0,
         DNS_R_UNCHANGED, ans, 2, DNS_R_DELEGATION, ans, 90},
        {"other NS records of equal trust replace", {{"NS", ans, 100, NS1}}, {"NS", ans, 150, {"ns2.example."}}, 10, 0,
         OMU_R_SUCCESS, ans, 2, DNS_R_DELEGATION, ans, 150},
        {"negative entry loses to trusted data", {{"A", sec, 100, A1}}, {"-A", ans, 100, {}}, 10, 0,
         DNS_R_UNCHANGED, sec, 1, OMU_R_SUCCESS, sec, 90},
        {"negative entry replaces data of its trust", {{"A", ans, 100, A1}}, {"-A", ans, 100, {}}, 10, 0,
         OMU_R_SUCCESS, ans, 0, DNS_R_NCACHENXRRSET, ans, 100},
        {"data replaces a weaker negative entry", {{"-A", addl, 100, {}}}, {"A", ans, 100, A2}, 10, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 100},
        {"data loses to a stronger NXDOMAIN entry", {{"-ANY", auth, 100, {}}}, {"A", ans, 100, A2}, 10, 0,
         DNS_R_UNCHANGED, auth, 0, DNS_R_NCACHENXDOMAIN, auth, 90},
        {"data expires an NXDOMAIN entry of its trust", {{"-ANY", ans, 100, {}}}, {"A", ans, 100, A2}, 10, 0,
         OMU_R_SUCCESS, ans, 1, OMU_R_SUCCESS, ans, 100},
        {"NXDOMAIN flushes the name", {{"A", ans, 100, A1}, {"NS", glue, 100, NS1}}, {"-ANY", ans, 100, {}}, 10, 0,
         OMU_R_SUCCESS, ans, 0, DNS_R_NCACHENXDOMAIN, ans, 100},
        // A pending (unvalidated) NXDOMAIN must never flush validated or
        // authoritative data: the entry is refused and the data stays.
        {"pending NXDOMAIN keeps validated data", {{"A", sec, 100, A1}}, {"-ANY", pend, 100, {}}, 10, 0,
         DNS_R_UNCHANGED, sec, 1, OMU_R_SUCCESS, sec, 90},
        {"pending NXDOMAIN keeps authoritative data", {{"NS", glue, 100, NS1}, {"A", auth, 100, A1}}, {"-ANY", pend, 100, {}}, 10, 0,
         DNS_R_UNCHANGED, auth, 1, OMU_R_SUCCESS, auth, 90},
        {"pending NXDOMAIN keeps a stronger NXDOMAIN", {{"-ANY", auth, 100, {}}}, {"-ANY", pend, 30, {}}, 10, 0,
         DNS_R_UNCHANGED, auth, 0, DNS_R_NCACHENXDOMAIN, auth, 90},
        {"NXDOMAIN wins over expired validated data", {{"A", sec, 100, A1}}, {"-ANY", pend, 100, {}}, 100, 0,
         OMU_R_SUCCESS, pend, 0, DNS_R_NCACHENXDOMAIN, pend, 100},
    };
    // clang-format on
    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        make(mem.mctx);
        auto put = [&](const Prior &p, omu_stdtime_t now, unsigned int options,
                       dns_rdataset_t *added) {
            std::string t = p.type;
            if (t == "-A") return addneg("n.example.", 1, p.ttl, p.trust, now, added);
            if (t == "-ANY") return addneg("n.example.", 255, p.ttl, p.trust, now, added);
            return add("n.example.", t, p.ttl, p.rdatas, p.trust, now, options, added);
        };
        for (const Prior &p : c.before) ASSERT_EQ(put(p, T0, 0, nullptr), OMU_R_SUCCESS);
        dns_rdataset_t added;
        dns_rdataset_init(&added);
        omu_stdtime_t now = T0 + c.age;
        EXPECT_EQ(put(c.add, now, c.options, &added), c.result);
        ASSERT_TRUE(dns_rdataset_isassociated(&added));
        EXPECT_EQ(added.trust, c.added_trust);
        EXPECT_EQ(added.type, c.added_type);
        dns_rdataset_disassociate(&added);
        Found f = find("n.example.", "A", now,
                       DNS_DBFIND_ALLOWPENDING | DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_ALLOWADDITIONAL);
        EXPECT_EQ(f.result, c.a_result);
        EXPECT_EQ(f.trust, c.a_trust);
        EXPECT_EQ(f.ttl, c.a_ttl);
    }
}

// The change count (dns_rbtdb_cachechanges) lets a reader keep what a
// lookup at one second handed out for as long as it stands: it must move
// with every store, deletion, early expiry and trust change that a lookup
// at that second would see, and should stay for what changes nothing
// (lookups, the same records again with no sooner expiry, a store that
// loses), so that such kept sets stay in use while nothing changes.
TEST_F(Cache, ChangeCountMovesWithWhatLookupsSee) {
    const dns_trust_t ans = dns_trust_answer, sec = dns_trust_secure, addl = dns_trust_additional;
    // The set a lookup of A at n.example. hands out: its trust changed, or
    // it expired early, through the handed-out set itself.
    auto through = [&](const std::function<void(dns_rdataset_t *)> &f) {
        Name q("n.example.");
        Name fn;
        dns_rdataset_t rs;
        dns_rdataset_init(&rs);
        ASSERT_EQ(dns_db_find(db, q.name, nullptr, 1, 0, T0 + 1, nullptr, fn.name, &rs, nullptr),
                  OMU_R_SUCCESS);
        f(&rs);
        dns_rdataset_disassociate(&rs);
    };
    auto del = [&](dns_rdatatype_t type) {
        dns_dbnode_t *nd = node("n.example.");
        ASSERT_NE(nd, nullptr);
        (void)dns_db_deleterdataset(db, nd, nullptr, type, 0);
        dns_db_detachnode(db, &nd);
    };
    struct Case {
        const char *what;
        std::function<void()> op;
        bool moves;
    };
    // Each on a cache holding A (192.0.2.1, 100 s from T0, trust answer)
    // and NS at n.example.
    const std::vector<Case> cases = {
        {"a set of a new type", [&] { add("n.example.", "AAAA", 100, {"2001:db8::1"}, ans, T0 + 1); }, true},
        {"a set at a new name", [&] { add("m.example.", "A", 100, A1, ans, T0 + 1); }, true},
        {"other records replace", [&] { add("n.example.", "A", 100, A2, ans, T0 + 1); }, true},
        {"the same records with a sooner expiry", [&] { add("n.example.", "A", 50, A1, ans, T0 + 1); }, true},
        {"the same records of higher trust", [&] { add("n.example.", "A", 100, A1, sec, T0 + 1); }, true},
        {"a negative entry replaces", [&] { addneg("n.example.", 1, 100, ans, T0 + 1); }, true},
        {"NXDOMAIN flushes the name", [&] { addneg("n.example.", 255, 100, ans, T0 + 1); }, true},
        {"the set deleted", [&] { del(1); }, true},
        {"trust changed through a handed-out set",
         [&] { through([](dns_rdataset_t *rs) { dns_rdataset_settrust(rs, dns_trust_secure); }); }, true},
        {"expired early through a handed-out set",
         [&] { through([](dns_rdataset_t *rs) { dns_rdataset_expire(rs); }); }, true},
        {"the same records with a later expiry", [&] { add("n.example.", "A", 500, A1, ans, T0 + 1); }, false},
        {"a store of lower trust loses", [&] { add("n.example.", "A", 100, A2, addl, T0 + 1); }, false},
        {"a deletion of a type not there", [&] { del(28); }, false},
        {"the same trust set again",
         [&] { through([](dns_rdataset_t *rs) { dns_rdataset_settrust(rs, dns_trust_answer); }); }, false},
        {"lookups",
         [&] {
             (void)find("n.example.", "A", T0 + 1);
             (void)find("n.example.", "MX", T0 + 1);
             (void)find("x.n.example.", "A", T0 + 1);
             (void)zonecut("x.n.example.", T0 + 1);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        make(mem.mctx);
        ASSERT_EQ(add("n.example.", "A", 100, A1, ans), OMU_R_SUCCESS);
        ASSERT_EQ(add("n.example.", "NS", 100, NS1, ans), OMU_R_SUCCESS);
        const omu_uint64_t before = dns_rbtdb_cachechanges(db);
        c.op();
        EXPECT_EQ(dns_rbtdb_cachechanges(db) != before, c.moves);
    }
    // A zone database has no count.
    Name origin("example.");
    dns_db_t *zone = nullptr;
    ASSERT_EQ(dns_rbtdb_create(mem.mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                               &zone),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbtdb_cachechanges(zone), 0u);
    dns_db_detach(&zone);
}

TEST_F(Cache, NxdomainFlushMarksEveryOtherTypeStale) {
    ASSERT_EQ(add("n.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(add("n.example.", "TXT", 100, {"\"t\""}, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(addneg("n.example.", 255, 100, dns_trust_answer, T0 + 1), OMU_R_SUCCESS);
    for (const char *t : {"A", "TXT", "MX"}) {
        SCOPED_TRACE(t);
        Found f = find("n.example.", t, T0 + 2);
        EXPECT_EQ(f.result, DNS_R_NCACHENXDOMAIN);
        EXPECT_TRUE(f.has);
        EXPECT_EQ(f.covers, dns_rdatatype_any);
    }
    // Only the entry is live: positive data stored later at equal trust
    // expires it in turn.
    ASSERT_EQ(add("n.example.", "A", 100, A2, dns_trust_answer, T0 + 3), OMU_R_SUCCESS);
    EXPECT_EQ(find("n.example.", "A", T0 + 4).recs, A2);
    EXPECT_EQ(find("n.example.", "TXT", T0 + 4).result, OMU_R_NOTFOUND);
}

TEST_F(Cache, DeleteRdataset) {
    ASSERT_EQ(add("n.example.", "A", 100, A1, dns_trust_secure), OMU_R_SUCCESS);
    dns_dbnode_t *nd = node("n.example.");
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(dns_db_deleterdataset(db, nd, nullptr, dns_rdatatype_any, 0), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_deleterdataset(db, nd, nullptr, dns_rdatatype_rrsig, 0), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_deleterdataset(db, nd, nullptr, 28, 0), DNS_R_UNCHANGED);
    // Deleting ignores trust.
    EXPECT_EQ(dns_db_deleterdataset(db, nd, nullptr, 1, 0), OMU_R_SUCCESS);
    dns_db_detachnode(db, &nd);
    EXPECT_EQ(find("n.example.", "A").result, OMU_R_NOTFOUND);
    ASSERT_EQ(add("n.example.", "A", 100, A2, dns_trust_glue), OMU_R_SUCCESS);
    EXPECT_EQ(find("n.example.", "A", T0, DNS_DBFIND_ALLOWGLUE).recs, A2);
}

// ---- Lookups ----

TEST_F(Cache, TrustPermissionsOfLookups) {
    ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(add("sub.example.", "NS", 100, {"ns.sub.example."}, dns_trust_glue), OMU_R_SUCCESS);
    struct {
        const char *owner;
        dns_trust_t trust;
        unsigned int options;
        omu_result_t result;
        const char *foundname;
    } cases[] = {
        {"ns.sub.example.", dns_trust_glue, 0, DNS_R_DELEGATION, "sub.example."},
        {"ns.sub.example.", dns_trust_glue, DNS_DBFIND_ALLOWGLUE, OMU_R_SUCCESS, "ns.sub.example."},
        {"p.example.", dns_trust_pending_answer, 0, DNS_R_DELEGATION, "example."},
        {"p.example.", dns_trust_pending_answer, DNS_DBFIND_ALLOWPENDING, OMU_R_SUCCESS,
         "p.example."},
        {"a.example.", dns_trust_additional, 0, DNS_R_DELEGATION, "example."},
        {"a.example.", dns_trust_additional, DNS_DBFIND_ALLOWADDITIONAL, OMU_R_SUCCESS,
         "a.example."},
        {"pa.example.", dns_trust_pending_additional, DNS_DBFIND_ALLOWADDITIONAL, DNS_R_DELEGATION,
         "example."},
        {"pa.example.", dns_trust_pending_additional, DNS_DBFIND_ALLOWPENDING, DNS_R_DELEGATION,
         "example."},
        {"pa.example.", dns_trust_pending_additional,
         DNS_DBFIND_ALLOWPENDING | DNS_DBFIND_ALLOWADDITIONAL, OMU_R_SUCCESS, "pa.example."},
        {"s.example.", dns_trust_secure, 0, OMU_R_SUCCESS, "s.example."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " options " + std::to_string(c.options));
        ASSERT_EQ(add(c.owner, "A", 100, A1, c.trust), OMU_R_SUCCESS);
        Found f = find(c.owner, "A", T0 + 1, c.options);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.name, c.foundname);
        EXPECT_EQ(f.type, c.result == OMU_R_SUCCESS ? 1 : 2);
    }
    // Glue at the delegation node itself: the node's own NS set answers.
    ASSERT_EQ(add("sub.example.", "A", 100, A1, dns_trust_glue), OMU_R_SUCCESS);
    Found f = find("sub.example.", "A", T0 + 1);
    EXPECT_EQ(f.result, DNS_R_DELEGATION);
    EXPECT_EQ(f.name, "sub.example.");
    EXPECT_EQ(f.recs, std::vector<std::string>{"ns.sub.example."});
    // Nothing cached at or above a name.
    EXPECT_EQ(find("www.example.net.", "A").result, OMU_R_NOTFOUND);
}

TEST_F(Cache, NegativeAnswers) {
    ASSERT_EQ(addneg("gone.example.", 255, 100, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(addneg("here.example.", 28, 100, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(add("here.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    for (const char *t : {"A", "AAAA", "MX", "ANY"}) {
        SCOPED_TRACE(t);
        Found f = find("gone.example.", t);
        EXPECT_EQ(f.result, DNS_R_NCACHENXDOMAIN);
        EXPECT_TRUE(f.has);  // the entry itself, also for ANY
        EXPECT_EQ(f.type, 0);
    }
    Found f = find("here.example.", "AAAA");
    EXPECT_EQ(f.result, DNS_R_NCACHENXRRSET);
    EXPECT_EQ(f.covers, 28);
    EXPECT_EQ(find("here.example.", "A").result, OMU_R_SUCCESS);
    // A positive ANY answer hands nothing over.
    f = find("here.example.", "ANY");
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_FALSE(f.has);
    // Negative entries obey trust like any data.
    ASSERT_EQ(addneg("p.example.", 1, 100, dns_trust_pending_answer), OMU_R_SUCCESS);
    EXPECT_EQ(find("p.example.", "A").result, OMU_R_NOTFOUND);
    EXPECT_EQ(find("p.example.", "A", T0, DNS_DBFIND_ALLOWPENDING).result, DNS_R_NCACHENXRRSET);
}

TEST_F(Cache, CnameWithItsSignatureInEitherOrder) {
    const std::vector<std::string> sig = {
        "CNAME 8 3 100 20300101000000 20200101000000 1 example. AAAA"};
    for (bool sigfirst : {false, true}) {
        SCOPED_TRACE(sigfirst ? "signature stored first" : "CNAME stored first");
        TearDown();
        make(mem.mctx);
        if (sigfirst) {
            ASSERT_EQ(add("c.example.", "RRSIG", 100, sig, dns_trust_secure, T0, 0, nullptr, 5),
                      OMU_R_SUCCESS);
        }
        ASSERT_EQ(add("c.example.", "CNAME", 100, {"t.example."}, dns_trust_secure), OMU_R_SUCCESS);
        if (!sigfirst) {
            ASSERT_EQ(add("c.example.", "RRSIG", 100, sig, dns_trust_secure, T0, 0, nullptr, 5),
                      OMU_R_SUCCESS);
        }
        Found f = find("c.example.", "A");
        EXPECT_EQ(f.result, DNS_R_CNAME);
        EXPECT_EQ(f.type, 5);
        EXPECT_TRUE(f.sig);
        EXPECT_EQ(f.sigcovers, 5);
        f = find("c.example.", "CNAME");
        EXPECT_EQ(f.result, OMU_R_SUCCESS);
        EXPECT_TRUE(f.sig);
        // KEY and NSEC lookups do not follow an alias.
        EXPECT_EQ(find("c.example.", "NSEC").result, OMU_R_NOTFOUND);
        EXPECT_EQ(find("c.example.", "KEY").result, OMU_R_NOTFOUND);
    }
}

TEST_F(Cache, DnameAboveTheName) {
    ASSERT_EQ(add("d.example.", "DNAME", 100, {"other.example."}, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(add("www.d.example.", "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
    Found f = find("www.d.example.", "A");
    EXPECT_EQ(f.result, DNS_R_DNAME);
    EXPECT_EQ(f.name, "d.example.");
    EXPECT_EQ(f.type, 39);
    // At its own name the DNAME is data.
    EXPECT_EQ(find("d.example.", "DNAME").result, OMU_R_SUCCESS);
    // An NSEC before a name below the DNAME does not deny the name: the
    // DNAME rewrites it.
    ASSERT_EQ(add("d.example.", "NSEC", 100, {"e.example. DNAME NSEC RRSIG"}, dns_trust_secure),
              OMU_R_SUCCESS);
    EXPECT_EQ(find("zz.d.example.", "A", T0, DNS_DBFIND_COVERINGNSEC).result, DNS_R_DNAME);
    // Expired, it no longer redirects.
    EXPECT_EQ(find("www.d.example.", "A", T0 + 100).result, OMU_R_SUCCESS);

    // A pending DNAME is invisible without permission.
    ASSERT_EQ(add("p.example.", "DNAME", 100, {"other.example."}, dns_trust_pending_answer),
              OMU_R_SUCCESS);
    ASSERT_EQ(add("www.p.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    EXPECT_EQ(find("www.p.example.", "A").result, OMU_R_SUCCESS);
    EXPECT_EQ(find("www.p.example.", "A", T0, DNS_DBFIND_ALLOWPENDING).result, DNS_R_DNAME);
    // The node handed back holds a reference of the caller's.
    Name q("x.p.example.");
    Name fn;
    dns_dbnode_t *nd = nullptr;
    EXPECT_EQ(dns_db_find(db, q.name, nullptr, 1, DNS_DBFIND_ALLOWPENDING, T0, &nd, fn.name,
                          nullptr, nullptr),
              DNS_R_DNAME);
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(text(fn.name), "p.example.");
    dns_db_detachnode(db, &nd);
}

TEST_F(Cache, CoveringNsec) {
    ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(add("b.example.", "NSEC", 100, {"d.example. A NSEC RRSIG"}, dns_trust_secure),
              OMU_R_SUCCESS);
    ASSERT_EQ(add("b.example.", "RRSIG", 100,
                  {"NSEC 8 2 100 20300101000000 20200101000000 1 example. AAAA"}, dns_trust_secure,
                  T0, 0, nullptr, 47),
              OMU_R_SUCCESS);
    // An empty node between (only a negative entry) is walked over.
    ASSERT_EQ(addneg("bb.example.", 1, 100, dns_trust_secure), OMU_R_SUCCESS);
    Found f = find("c.example.", "A", T0, DNS_DBFIND_COVERINGNSEC);
    EXPECT_EQ(f.result, DNS_R_COVERINGNSEC);
    EXPECT_EQ(f.name, "b.example.");
    EXPECT_EQ(f.type, 47);
    EXPECT_TRUE(f.sig);
    // Without the option: the delegation above.
    EXPECT_EQ(find("c.example.", "A").result, DNS_R_DELEGATION);
    // A preceding node with data but no NSEC ends the attempt.
    ASSERT_EQ(add("bc.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    f = find("c.example.", "A", T0, DNS_DBFIND_COVERINGNSEC);
    EXPECT_EQ(f.result, DNS_R_DELEGATION);
    EXPECT_EQ(f.name, "example.");
    // Once the NSEC has expired it is not offered.
    EXPECT_EQ(find("bb0.example.", "A", T0 + 100, DNS_DBFIND_COVERINGNSEC).result, OMU_R_NOTFOUND);
}

TEST_F(Cache, DeepestDelegation) {
    ASSERT_EQ(add("example.", "NS", 1000, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(add("sub.example.", "NS", 100, {"ns.sub.example."}, dns_trust_glue), OMU_R_SUCCESS);
    Found f = zonecut("a.b.sub.example.");
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_EQ(f.name, "sub.example.");
    f = zonecut("sub.example.");
    EXPECT_EQ(f.name, "sub.example.");
    f = zonecut("sub.example.", T0, DNS_DBFIND_ABOVEONLY);
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_EQ(f.name, "example.");
    EXPECT_EQ(f.recs, NS1);
    // The lower cut expired: the one above serves.
    f = zonecut("a.sub.example.", T0 + 100);
    EXPECT_EQ(f.name, "example.");
    f = find("a.sub.example.", "A", T0 + 100);
    EXPECT_EQ(f.result, DNS_R_DELEGATION);
    EXPECT_EQ(f.name, "example.");
    EXPECT_EQ(zonecut("example.net.", T0).result, OMU_R_NOTFOUND);
    EXPECT_EQ(zonecut("a.example.", T0 + 1000).result, OMU_R_NOTFOUND);
}

// A delegation is read by every answer below it, mostly under a shared
// bucket hold; what a hit must still write (the LRU move once per interval,
// the removal of a long-expired header met on the way up) goes under the
// exclusive one. Both lookups that end at a cut are checked: the zone-cut
// search and a find that turns into a delegation.
TEST_F(Cache, DelegationHitsKeepTheLruAndExpiryRules) {
    struct Lookup {
        const char *what;
        std::function<Found(omu_stdtime_t)> run;
        omu_result_t result;
    };
    const std::vector<Lookup> lookups = {
        {"zone cut", [&](omu_stdtime_t now) { return zonecut("a.b.example.", now); },
         OMU_R_SUCCESS},
        {"find below the cut", [&](omu_stdtime_t now) { return find("a.b.example.", "A", now); },
         DNS_R_DELEGATION},
    };
    for (const Lookup &l : lookups) {
        SCOPED_TRACE(l.what);
        if (db != nullptr) dns_db_detach(&db);
        make(mem.mctx);
        ASSERT_EQ(add("example.", "NS", 100000, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
        ASSERT_EQ(add("b.example.", "NS", 100, {"ns.b.example."}, dns_trust_glue),
                  OMU_R_SUCCESS);
        dns_dbnode_t *cut = node("example.");
        ASSERT_NE(cut, nullptr);
        auto *ns = dns__rbtdb::node_data(static_cast<dns_rbtnode_t *>(cut));
        dns_db_detachnode(db, &cut);
        ASSERT_NE(ns, nullptr);

        // The lower cut is still live: it answers.
        Found f = l.run(T0 + 10);
        EXPECT_EQ(f.result, l.result);
        EXPECT_EQ(f.name, "b.example.");
        EXPECT_EQ(ns->last_used, T0);
        // Expired but within the grace period: the cut above answers and
        // the lower one is kept. The hand-out, a minute or more after the
        // store, moves the header; one within the minute after leaves it.
        f = l.run(T0 + 100);
        EXPECT_EQ(f.name, "example.");
        EXPECT_EQ(f.recs, NS1);
        EXPECT_EQ(f.ttl, 100000u - 100);
        EXPECT_EQ(headers("b.example."), 1u);
        EXPECT_EQ(ns->last_used, T0 + 100);
        EXPECT_EQ(l.run(T0 + 159).name, "example.");
        EXPECT_EQ(ns->last_used, T0 + 100);
        EXPECT_EQ(l.run(T0 + 160).name, "example.");
        EXPECT_EQ(ns->last_used, T0 + 160);
        // Long expired: the walk up removes the lower cut's header.
        f = l.run(T0 + 400);
        EXPECT_EQ(f.result, l.result);
        EXPECT_EQ(f.name, "example.");
        EXPECT_EQ(headers("b.example."), 0u);
    }
}

// ---- LRU order and memory pressure ----

// Names of the same bucket, and one of the bucket just before it (whose
// adds purge that bucket first).
struct Buckets {
    std::vector<std::string> same;
    std::string before;
};

TEST_F(Cache, LruRefreshDecidesWhatThePurgeTakes) {
    unsigned int count = impl()->node_lock_count;
    std::vector<std::vector<std::string>> by;
    unsigned int b = fill_bucket("n", 3, by, [count](const auto &lists, unsigned int c) {
        return !lists[(c + count - 1) % count].empty();
    });
    ASSERT_LT(b, count) << "no bucket with three names after one with a name";
    const std::string &other = by[(b + count - 1) % count].at(0);
    const std::string x = by[b][0], y = by[b][1], z = by[b][2];
    ASSERT_EQ(add(x, "A", 1000, A1, dns_trust_answer, T0), OMU_R_SUCCESS);
    ASSERT_EQ(add(y, "A", 1000, A1, dns_trust_answer, T0), OMU_R_SUCCESS);
    ASSERT_EQ(add(z, "A", 1000, A1, dns_trust_answer, T0), OMU_R_SUCCESS);
    // The oldest is refreshed by a hit once its last move is old enough;
    // further hits within the interval leave the list alone.
    EXPECT_EQ(find(x, "A", T0 + 60).result, OMU_R_SUCCESS);
    EXPECT_EQ(find(x, "A", T0 + 61).result, OMU_R_SUCCESS);
    auto *head = OMU_LIST_HEAD(impl()->rdatasets[b]);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->last_used, T0 + 60);
    dns_dbnode_t *xn = node(x);
    EXPECT_EQ(head->node, static_cast<dns_rbtnode_t *>(xn));
    dns_db_detachnode(db, &xn);

    dns_db_overmem(db, OMU_TRUE);
    ASSERT_EQ(add(other, "A", 1000, A1, dns_trust_answer, T0 + 70), OMU_R_SUCCESS);
    dns_db_overmem(db, OMU_FALSE);
    EXPECT_EQ(find(x, "A", T0 + 70).result, OMU_R_SUCCESS);
    EXPECT_EQ(find(y, "A", T0 + 70).result, OMU_R_NOTFOUND);
    EXPECT_EQ(find(z, "A", T0 + 70).result, OMU_R_NOTFOUND);
    EXPECT_EQ(find(other, "A", T0 + 70).result, OMU_R_SUCCESS);
}

TEST_F(Cache, AddsExpireTheLongExpiredHeapTop) {
    // Names of one bucket: an add there looks at the bucket's soonest expiry.
    std::vector<std::vector<std::string>> by;
    unsigned int b = fill_bucket("h", 2, by, [](const auto &, unsigned int) { return true; });
    ASSERT_LT(b, impl()->node_lock_count) << "no bucket with two names";
    ASSERT_EQ(add(by[b][0], "A", 10, A1, dns_trust_answer, T0), OMU_R_SUCCESS);
    ASSERT_EQ(add(by[b][1], "A", 10, A1, dns_trust_answer, T0 + 309), OMU_R_SUCCESS);
    EXPECT_EQ(headers(by[b][0]), 1u);  // 299 seconds past its expiry
    ASSERT_EQ(add(by[b][1], "A", 10, A2, dns_trust_answer, T0 + 310), OMU_R_SUCCESS);
    EXPECT_EQ(headers(by[b][0]), 0u);
}

struct WaterState {
    dns_db_t *db;
    omu_mem_t *mctx;
    std::atomic<int> highs{0};
};

void water(void *arg, int mark) {
    auto *w = static_cast<WaterState *>(arg);
    dns_db_overmem(w->db, mark == OMU_MEMWATER_HIGH ? OMU_TRUE : OMU_FALSE);
    if (mark == OMU_MEMWATER_HIGH) w->highs++;
    omu_mem_waterack(w->mctx, mark);
}

TEST_F(Cache, StaysWithinItsMemoryUnderAFloodOfNames) {
    Mem own;
    TearDown();
    make(own.mctx);
    constexpr size_t hi = 1 << 20, lo = 3 << 18;
    WaterState w{db, own.mctx};
    omu_mem_setwater(own.mctx, water, &w, hi, lo);
    size_t peak = 0;
    constexpr int N = 40000;
    for (int i = 0; i < N; i++) {
        std::string n = "host" + std::to_string(i) + ".flood.example.";
        ASSERT_EQ(add(n, "A", 3600, A1, dns_trust_answer, T0 + i / 100), OMU_R_SUCCESS);
        size_t inuse = omu_mem_inuse(own.mctx);
        if (inuse > peak) peak = inuse;
        // Still serving what came in last.
        if (i % 1000 == 999) {
            EXPECT_EQ(find(n, "A", T0 + i / 100).result, OMU_R_SUCCESS) << n;
        }
    }
    EXPECT_GT(w.highs.load(), 0);
    // Two expired headers per add keep it near the high water mark (a
    // little above it while the add that crossed it completes).
    EXPECT_LT(peak, hi + (64 << 10));
    EXPECT_LT(omu_mem_inuse(own.mctx), hi + (64 << 10));
    // The oldest names made room.
    EXPECT_EQ(find("host0.flood.example.", "A", T0 + N / 100).result, OMU_R_NOTFOUND);
    EXPECT_LT(dns_db_nodecount(db), static_cast<unsigned int>(N / 2));
    dns_db_detach(&db);
    omu_mem_setwater(own.mctx, nullptr, nullptr, 0, 0);
}

TEST_F(Cache, PrintNodeShowsEveryVersion) {
    ASSERT_EQ(add("n.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    dns_dbnode_t *nd = node("n.example.");
    ASSERT_NE(nd, nullptr);
    // Held, the replaced version stays below the new one.
    ASSERT_EQ(add("n.example.", "A", 100, A2, dns_trust_answer, T0 + 1), OMU_R_SUCCESS);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    dns_db_printnode(db, nd, out);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    EXPECT_NE(s.find("references, locknum = "), std::string::npos) << s;
    EXPECT_NE(s.find("\ttype 1\tserial = 1, ttl = 1000101, trust = 5, attributes = 64, resign = 0\n"
                     "\t\tserial = 1, ttl = 0, trust = 5, attributes = 66, resign = 0\n"),
              std::string::npos)
        << s;
    dns_db_detachnode(db, &nd);
}

TEST_F(Cache, LoadedDataEntersTheLruAndExpires) {
    char path[] = "/tmp/cachedb_load_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char zone[] = "www.example. 100 IN A 192.0.2.1\n";
    ASSERT_EQ(write(fd, zone, sizeof(zone) - 1), static_cast<ssize_t>(sizeof(zone) - 1));
    close(fd);
    ASSERT_EQ(dns_db_load(db, path), OMU_R_SUCCESS);
    unlink(path);
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    Found f = find("www.example.", "A", now);
    EXPECT_EQ(f.result, OMU_R_SUCCESS);
    EXPECT_LE(f.ttl, 100u);
    // No more than answer trust: a fresh answer replaces it.
    EXPECT_EQ(f.trust, dns_trust_answer);
    ASSERT_EQ(add("www.example.", "A", 100, A2, dns_trust_answer, now), OMU_R_SUCCESS);
    EXPECT_EQ(find("www.example.", "A", now).recs, A2);
    EXPECT_EQ(find("www.example.", "A", now + 101).result, OMU_R_NOTFOUND);
    unsigned int listed = 0;
    for (unsigned int i = 0; i < impl()->node_lock_count; i++)
        for (auto *h = OMU_LIST_HEAD(impl()->rdatasets[i]); h != nullptr;
             h = OMU_LIST_NEXT(h, link))
            listed++;
    EXPECT_EQ(listed, 1u);  // the replaced loaded header left with its node cleaning
}

// ---- Threads ----

// Readers on every core look names up while one thread replaces their
// data with an advancing clock, another expires nodes and purges under
// memory pressure. Every answer must be one a consistent cache can give.
TEST_F(Cache, LookupsWhileAddsExpiryAndPurgesRun) {
    constexpr int NAMES = 200;
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++) names.push_back("t" + std::to_string(i) + ".example.");
    ASSERT_EQ(add("example.", "NS", 100000, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
    for (auto &n : names) ASSERT_EQ(add(n, "A", 30, A1, dns_trust_answer), OMU_R_SUCCESS);

    std::atomic<omu_stdtime_t> clock{T0};
    std::atomic<bool> stop{false}, stop_cleaner{false};
    std::atomic<long> bad{0}, hits{0};
    unsigned int nreaders = std::thread::hardware_concurrency();
    if (nreaders < 2) nreaders = 2;
    if (nreaders > 16) nreaders = 16;
    std::vector<std::thread> readers;
    for (unsigned int t = 0; t < nreaders; t++) {
        readers.emplace_back([&, t] {
            unsigned int i = t;
            while (!stop.load()) {
                i = (i * 1103515245u + 12345u);
                const std::string &n = names[i % NAMES];
                Found f = find(n, "A", clock.load());
                if (f.result == OMU_R_SUCCESS) {
                    hits++;
                    if (f.recs.size() != 1 || f.name != n) bad++;
                } else if (f.result == DNS_R_DELEGATION) {
                    if (f.name != "example." && f.name != n) bad++;
                } else if (f.result != DNS_R_NCACHENXRRSET && f.result != OMU_R_NOTFOUND) {
                    // Not found: the purge may take the NS set above too.
                    bad++;
                }
            }
        });
    }
    std::thread cleaner([&] {
        int round = 0;
        while (!stop_cleaner.load()) {
            dns_db_overmem(db, (round++ % 4) == 0 ? OMU_TRUE : OMU_FALSE);
            for (int i = round % 7; i < NAMES; i += 7) {
                dns_dbnode_t *nd = node(names[i]);
                if (nd == nullptr) continue;
                EXPECT_EQ(dns_db_expirenode(db, nd, clock.load()), OMU_R_SUCCESS);
                dns_db_detachnode(db, &nd);
            }
        }
        dns_db_overmem(db, OMU_FALSE);
    });
    for (int round = 0; round < 60; round++) {
        omu_stdtime_t now = clock.fetch_add(20) + 20;
        for (int i = 0; i < NAMES; i++) {
            int k = (i + round) % NAMES;
            omu_result_t r = (k % 5 == 0) ? addneg(names[k], 1, 30, dns_trust_answer, now)
                                          : add(names[k], "A", 30, (k + round) % 2 ? A1 : A2,
                                                dns_trust_answer, now);
            EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_UNCHANGED) << dns_result_totext(r);
        }
    }
    stop_cleaner.store(true);
    cleaner.join();
    // The final state, positive everywhere: the readers must find it.
    omu_stdtime_t last = clock.load();
    for (auto &n : names)
        ASSERT_EQ(add(n, "A", 30, A1, dns_trust_answer, last, DNS_DBADD_IGNORETRUST),
                  OMU_R_SUCCESS);
    long before = hits.load();
    while (hits.load() < before + 1000) std::this_thread::yield();
    stop.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

// Names new to the cache, each brought by several threads at once (as
// workers caching replies to the same questions do) while others look them
// up: the node is added once, and a lookup sees the whole set or nothing.
// A lookup right after a thread's own store finds it.
TEST_F(Cache, SameNewNamesAddedAndFoundOnManyThreads) {
    constexpr int NAMES = 2000;
    const std::vector<std::string> set = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++)
        names.push_back("n" + std::to_string(i) + ".w" + std::to_string(i % 7) + ".example.");
    unsigned int nodes0 = dns_db_nodecount(db);

    unsigned int nthreads = std::thread::hardware_concurrency();
    if (nthreads < 4) nthreads = 4;
    if (nthreads > 12) nthreads = 12;
    std::atomic<unsigned int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> bad{0}, partial{0}, hits{0}, misses{0};
    auto check = [&](const std::string &n, const Found &f) {
        if (f.result == OMU_R_SUCCESS) {
            hits++;
            if (f.name != n) bad++;
            if (f.recs != set) partial++;
        } else if (f.result == OMU_R_NOTFOUND) {
            misses++;
        } else {
            bad++;
        }
    };
    std::vector<std::thread> threads;
    // Adders: every one walks all the names from its own place, finding
    // each before and after storing it.
    for (unsigned int t = 0; t < nthreads / 2; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < NAMES; k++) {
                const std::string &n = names[(k + t * 97) % NAMES];
                check(n, find(n, "A"));
                omu_result_t r = add(n, "A", 3600, set, dns_trust_answer);
                if (r != OMU_R_SUCCESS && r != DNS_R_UNCHANGED) bad++;
                Found f = find(n, "A");
                if (f.result != OMU_R_SUCCESS || f.recs != set) bad++;
            }
        });
    }
    // Readers: names at random until the adders are done.
    for (unsigned int t = nthreads / 2; t < nthreads; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            unsigned int i = t;
            while (!stop.load()) {
                i = i * 1103515245u + 12345u;
                const std::string &n = names[(i >> 8) % NAMES];
                check(n, find(n, "A"));
            }
        });
    }
    while (ready.load() < nthreads) std::this_thread::yield();
    go.store(true);
    for (unsigned int t = 0; t < nthreads / 2; t++) threads[t].join();
    stop.store(true);
    for (unsigned int t = nthreads / 2; t < nthreads; t++) threads[t].join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_GT(hits.load(), 0);
    // Every name was asked before anything was stored: some misses.
    EXPECT_GT(misses.load(), 0);
    // One node per name, and for the seven parents and "example.", however
    // many threads raced to add them.
    EXPECT_EQ(dns_db_nodecount(db), nodes0 + NAMES + 7 + 1);
    for (auto &n : names) EXPECT_EQ(find(n, "A").recs, set) << n;
}

// The hot set of a recursive server: the delegation every answer shows and
// the addresses of its name server, read from many threads through the
// zone-cut search and the node's own lookups while the entries expire, are
// stored again with other data, and a cleaner expires their nodes. Every
// hit must be live (a TTL left, what one of the stores held) and nothing a
// reader holds may be freed under it.
TEST_F(Cache, HotDelegationAndGlueHitsWhileTheyExpire) {
    constexpr dns_ttl_t TTL = 30;
    constexpr omu_stdtime_t STEP = 20;
    const std::vector<std::string> NS2 = {"ns2.example."};
    ASSERT_EQ(add("example.", "NS", TTL, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
    ASSERT_EQ(add("ns1.example.", "A", TTL, A1, dns_trust_additional), OMU_R_SUCCESS);

    std::atomic<omu_stdtime_t> clock{T0};
    std::atomic<bool> stop{false}, stop_cleaner{false};
    std::atomic<long> bad{0}, cuts{0}, addresses{0};
    unsigned int nreaders = std::thread::hardware_concurrency();
    if (nreaders < 2) nreaders = 2;
    if (nreaders > 8) nreaders = 8;
    // Live at the reader's `now` (some TTL left), and expiring no later
    // than the newest store can: the reader's clock may be behind it.
    auto live_ttl = [&](omu_stdtime_t now, dns_ttl_t ttl) {
        return ttl >= 1 && now + ttl <= clock.load() + TTL;
    };
    std::vector<std::thread> readers;
    for (unsigned int t = 0; t < nreaders; t++) {
        readers.emplace_back([&, t] {
            const std::string below = "h" + std::to_string(t) + ".example.";
            while (!stop.load()) {
                omu_stdtime_t now = clock.load();
                Found f = zonecut(below, now);
                if (f.result == OMU_R_SUCCESS) {
                    cuts++;
                    if (f.name != "example." || (f.recs != NS1 && f.recs != NS2) ||
                        !live_ttl(now, f.ttl))
                        bad++;
                } else if (f.result != OMU_R_NOTFOUND) {
                    bad++;
                }
                dns_dbnode_t *nd = node("ns1.example.");
                if (nd == nullptr) continue;
                dns_rdataset_t rs;
                dns_rdataset_init(&rs);
                omu_result_t r =
                    dns_db_findrdataset(db, nd, nullptr, dns_rdatatype_a, 0, now, &rs, nullptr);
                if (r == OMU_R_SUCCESS) {
                    addresses++;
                    std::vector<std::string> recs = records(&rs);
                    if ((recs != A1 && recs != A2) || !live_ttl(now, rs.ttl)) bad++;
                } else if (r != OMU_R_NOTFOUND) {
                    bad++;
                }
                if (dns_rdataset_isassociated(&rs)) dns_rdataset_disassociate(&rs);
                dns_db_detachnode(db, &nd);
            }
        });
    }
    std::thread cleaner([&] {
        int round = 0;
        while (!stop_cleaner.load()) {
            dns_db_overmem(db, (round++ % 3) == 0 ? OMU_TRUE : OMU_FALSE);
            for (const char *owner : {"example.", "ns1.example."}) {
                dns_dbnode_t *nd = node(owner);
                if (nd == nullptr) continue;
                EXPECT_EQ(dns_db_expirenode(db, nd, clock.load()), OMU_R_SUCCESS);
                dns_db_detachnode(db, &nd);
            }
        }
        dns_db_overmem(db, OMU_FALSE);
    });
    // Each step outlives the previous stores by less than a TTL, and every
    // 25th step lets them all expire past the grace period first.
    for (int round = 1; round <= 100; round++) {
        omu_stdtime_t now = clock.fetch_add(round % 25 == 0 ? 400 : STEP) +
                            (round % 25 == 0 ? 400 : STEP);
        EXPECT_EQ(add("example.", "NS", TTL, round % 2 ? NS2 : NS1, dns_trust_authauthority, now,
                      DNS_DBADD_IGNORETRUST),
                  OMU_R_SUCCESS);
        EXPECT_EQ(add("ns1.example.", "A", TTL, round % 2 ? A2 : A1, dns_trust_additional, now,
                      DNS_DBADD_IGNORETRUST),
                  OMU_R_SUCCESS);
    }
    stop_cleaner.store(true);
    cleaner.join();
    // Live data at the last clock: the readers must see it.
    omu_stdtime_t last = clock.load();
    ASSERT_EQ(add("example.", "NS", TTL, NS1, dns_trust_authauthority, last,
                  DNS_DBADD_IGNORETRUST),
              OMU_R_SUCCESS);
    ASSERT_EQ(add("ns1.example.", "A", TTL, A1, dns_trust_additional, last, DNS_DBADD_IGNORETRUST),
              OMU_R_SUCCESS);
    long c = cuts.load(), a = addresses.load();
    while (cuts.load() < c + 100 || addresses.load() < a + 100) std::this_thread::yield();
    stop.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// The name table of a cache and of a zone grows once it holds one name
// per bucket: every name added keeps below that limit, and all of them
// are still found after the table has grown several times.
TEST_F(Cache, NameTableGrowsAtOneNamePerBucket) {
    dns_db_t *zone = nullptr;
    Name origin("example.");
    ASSERT_EQ(dns_rbtdb_create(mem.mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                               &zone),
              OMU_R_SUCCESS);
    struct kind {
        const char *what;
        dns_db_t *db;
    };
    const kind kinds[] = {{"cache", db}, {"zone", zone}};
    constexpr unsigned int N = 2000;
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.what);
        dns_rbt_t *tree = reinterpret_cast<rbtdb *>(k.db)->tree;
        const unsigned int first = tree->hashsize;
        // The nodes are held: a cache node without data would go with
        // its last reference.
        std::vector<dns_dbnode_t *> held(N, nullptr);
        for (unsigned int i = 0; i < N; i++) {
            Name n("h" + std::to_string(i) + ".example.");
            ASSERT_EQ(dns_db_findnode(k.db, n.name, OMU_TRUE, &held[i]), OMU_R_SUCCESS);
            ASSERT_LT(tree->nodecount, tree->hashsize) << "after h" << i;
        }
        EXPECT_GT(tree->hashsize, first);
        for (unsigned int i = 0; i < N; i++) {
            Name n("h" + std::to_string(i) + ".example.");
            dns_dbnode_t *nd = nullptr;
            EXPECT_EQ(dns_db_findnode(k.db, n.name, OMU_FALSE, &nd), OMU_R_SUCCESS) << i;
            EXPECT_EQ(nd, held[i]) << i;
            if (nd != nullptr) dns_db_detachnode(k.db, &nd);
        }
        for (dns_dbnode_t *&nd : held) dns_db_detachnode(k.db, &nd);
    }
    dns_db_detach(&zone);
}

// The additional data's lookup in one search: for every kind of entry at
// (or above) an address name it returns what the lookup of the node
// (type ANY) and the node's own A and AAAA lookups return, the same sets
// with the same TTLs, trust and signatures, and it leaves the node's
// reference count alone while the sets are held.
TEST_F(Cache, AddressSetsInOneLookupMatchTheNodesOwnLookups) {
    const std::vector<std::string> A6 = {"2001:db8::1"};
    const std::vector<std::string> SIGA = {"A 8 3 100 20300101000000 20200101000000 1 example. AAAA"};
    const unsigned int GLUE = DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_ALLOWADDITIONAL;
    struct kase {
        const char *what;
        std::function<void()> fill;
        const char *qname;
        unsigned int options;
        omu_stdtime_t now;
    };
    auto both = [&](dns_trust_t t) {
        return [this, t, A6] {
            ASSERT_EQ(add("ns.example.", "A", 100, A1, t), OMU_R_SUCCESS);
            ASSERT_EQ(add("ns.example.", "AAAA", 100, A6, t), OMU_R_SUCCESS);
        };
    };
    const kase cases[] = {
        {"glue A and AAAA", both(dns_trust_glue), "ns.example.", GLUE, T0 + 10},
        {"glue without the glue option", both(dns_trust_glue), "ns.example.", 0, T0},
        {"additional A and AAAA", both(dns_trust_additional), "ns.example.", GLUE, T0},
        {"answer A only",
         [&] { ASSERT_EQ(add("ns.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS); },
         "ns.example.", GLUE, T0},
        {"AAAA only",
         [&] { ASSERT_EQ(add("ns.example.", "AAAA", 100, A6, dns_trust_answer), OMU_R_SUCCESS); },
         "ns.example.", GLUE, T0},
        {"signed A beside a negative AAAA",
         [&] {
             ASSERT_EQ(add("ns.example.", "A", 100, A1, dns_trust_secure), OMU_R_SUCCESS);
             ASSERT_EQ(add("ns.example.", "RRSIG", 100, SIGA, dns_trust_secure, T0, 0, nullptr, 1),
                       OMU_R_SUCCESS);
             ASSERT_EQ(addneg("ns.example.", 28, 100, dns_trust_answer), OMU_R_SUCCESS);
         },
         "ns.example.", GLUE, T0},
        {"alias only",
         [&] {
             ASSERT_EQ(add("ns.example.", "CNAME", 100, {"t.example."}, dns_trust_answer), OMU_R_SUCCESS);
         },
         "ns.example.", GLUE, T0},
        {"no such name",
         [&] { ASSERT_EQ(addneg("ns.example.", dns_rdatatype_any, 100, dns_trust_answer), OMU_R_SUCCESS); },
         "ns.example.", GLUE, T0},
        {"expired addresses", both(dns_trust_glue), "ns.example.", GLUE, T0 + 200},
        {"a name below a delegation",
         [&] { ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_glue), OMU_R_SUCCESS); },
         "ns.example.", GLUE, T0},
        {"an empty name above another",
         [&] { ASSERT_EQ(add("a.ns.example.", "A", 100, A1, dns_trust_glue), OMU_R_SUCCESS); },
         "ns.example.", GLUE, T0},
    };
    static const dns_rdatatype_t types[2] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        make(mem.mctx);
        k.fill();
        Name q(k.qname);

        // The node's lookups, as the additional data made them before.
        Name fn1;
        dns_dbnode_t *nd = nullptr;
        omu_result_t want = dns_db_find(db, q.name, nullptr, dns_rdatatype_any, k.options, k.now,
                                        &nd, fn1.name, nullptr, nullptr);
        Found wantsets[2];
        if (want == OMU_R_SUCCESS) {
            for (int i = 0; i < 2; i++) {
                dns_rdataset_t rs, sig;
                dns_rdataset_init(&rs);
                dns_rdataset_init(&sig);
                wantsets[i].result =
                    dns_db_findrdataset(db, nd, nullptr, types[i], 0, k.now, &rs, &sig);
                collect(wantsets[i], &rs, &sig);
                if (wantsets[i].result == DNS_R_NCACHENXDOMAIN) break;
            }
        }
        if (nd != nullptr) dns_db_detachnode(db, &nd);

        // The one search, with a reference of ours on the node to watch.
        dns_dbnode_t *watch = node(k.qname);
        omu_uint32_t refs =
            watch != nullptr ? static_cast<dns_rbtnode_t *>(watch)->references.load() : 0;
        Name fn2;
        dns_rdataset_t rs[2], sig[2];
        dns_rdataset_t *rsp[2] = {&rs[0], &rs[1]}, *sigp[2] = {&sig[0], &sig[1]};
        for (int i = 0; i < 2; i++) {
            dns_rdataset_init(&rs[i]);
            dns_rdataset_init(&sig[i]);
        }
        omu_result_t results[2];
        omu_result_t got = dns_rbtdb_cachefindsets(db, q.name, k.options, k.now, fn2.name, 2,
                                                   types, rsp, sigp, results);
        EXPECT_EQ(got, want);
        if (want == OMU_R_SUCCESS || want == DNS_R_DELEGATION) {
            EXPECT_EQ(text(fn2.name), text(fn1.name));
        }
        if (watch != nullptr) {
            EXPECT_EQ(static_cast<dns_rbtnode_t *>(watch)->references.load(), refs);
            dns_db_detachnode(db, &watch);
        }
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i == 0 ? "A" : "AAAA");
            Found f;
            f.result = results[i];
            collect(f, &rs[i], &sig[i]);
            if (want != OMU_R_SUCCESS) {
                EXPECT_EQ(f.result, OMU_R_NOTFOUND);
                EXPECT_FALSE(f.has);
                continue;
            }
            if (i == 1 && wantsets[0].result == DNS_R_NCACHENXDOMAIN) {
                EXPECT_FALSE(f.has);
                continue;
            }
            EXPECT_EQ(f.result, wantsets[i].result);
            EXPECT_EQ(f.has, wantsets[i].has);
            EXPECT_EQ(f.type, wantsets[i].type);
            EXPECT_EQ(f.ttl, wantsets[i].ttl);
            EXPECT_EQ(f.trust, wantsets[i].trust);
            EXPECT_EQ(f.recs, wantsets[i].recs);
            EXPECT_EQ(f.sig, wantsets[i].sig);
        }
    }
    // Another kind of database is left to the caller's lookups.
    dns_db_t *zone = nullptr;
    Name origin("example.");
    ASSERT_EQ(dns_rbtdb_create(mem.mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                               &zone),
              OMU_R_SUCCESS);
    dns_rdataset_t rs, *rsp[2] = {&rs, &rs};
    dns_rdataset_init(&rs);
    omu_result_t results[2];
    EXPECT_EQ(dns_rbtdb_cachefindsets(zone, origin.name, 0, T0, nullptr, 2, types, rsp, nullptr,
                                      results),
              OMU_R_NOTIMPLEMENTED);
    dns_db_detach(&zone);
}

// An answer and the delegation above it in one search: for every kind of
// entry the answer is what dns_db_find gives and, for a positive answer
// only, the delegation is what dns_db_findzonecut gives for the same name,
// options and time; the answer's node is the one dns_db_find hands out.
TEST_F(Cache, AnswerWithItsCutMatchesTheTwoLookups) {
    const std::vector<std::string> NS2 = {"ns2.example."};
    const std::vector<std::string> SIGNS = {"NS 8 2 100 20300101000000 20200101000000 1 example. AAAA"};
    struct kase {
        const char *what;
        std::function<void()> fill;
        const char *qname;
        const char *type;
        unsigned int options;
        omu_stdtime_t now;
        bool cut;  // a positive answer: the delegation comes with it
    };
    auto leaf = [this] {
        ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
        ASSERT_EQ(add("h.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    };
    auto twolevels = [this, NS2] {
        ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
        ASSERT_EQ(add("sub.example.", "NS", 50, NS2, dns_trust_glue), OMU_R_SUCCESS);
        ASSERT_EQ(add("h.a.sub.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
    };
    const kase cases[] = {
        {"below one delegation", leaf, "h.example.", "A", 0, T0, true},
        {"below two: the nearer", twolevels, "h.a.sub.example.", "A", 0, T0, true},
        {"the nearer one expired", twolevels, "h.a.sub.example.", "A", 0, T0 + 60, true},
        {"a delegation at the answer's own name",
         [this] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
             ASSERT_EQ(add("example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "example.", "A", 0, T0, true},
        {"the answer's own delegation expired, one above it live",
         [this, NS2] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
             ASSERT_EQ(add("h.example.", "NS", 30, NS2, dns_trust_glue), OMU_R_SUCCESS);
             ASSERT_EQ(add("h.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.example.", "A", 0, T0 + 60, true},
        {"a delegation's own NS set asked for",
         [this, NS2] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
             ASSERT_EQ(add("h.example.", "NS", 100, NS2, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.example.", "NS", 0, T0, true},
        {"a signed delegation at the answer's own name",
         [this, SIGNS] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_secure), OMU_R_SUCCESS);
             ASSERT_EQ(add("example.", "RRSIG", 100, SIGNS, dns_trust_secure, T0, 0, nullptr, 2),
                       OMU_R_SUCCESS);
             ASSERT_EQ(add("example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "example.", "A", 0, T0, true},
        {"a signed delegation",
         [this, SIGNS] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_secure), OMU_R_SUCCESS);
             ASSERT_EQ(add("example.", "RRSIG", 100, SIGNS, dns_trust_secure, T0, 0, nullptr, 2),
                       OMU_R_SUCCESS);
             ASSERT_EQ(add("h.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.example.", "A", 0, T0, true},
        {"no delegation above",
         [this] { ASSERT_EQ(add("h.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS); },
         "h.example.", "A", 0, T0, true},
        {"the question in other case", leaf, "H.Example.", "A", 0, T0, true},
        {"the tree's levels split by other names",
         [this, NS2] {
             ASSERT_EQ(add("c.example.", "NS", 100, NS2, dns_trust_glue), OMU_R_SUCCESS);
             ASSERT_EQ(add("h.a.b.c.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
             ASSERT_EQ(add("x.b.c.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
             ASSERT_EQ(add("y.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
             ASSERT_EQ(add("Z.C.Example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.a.b.c.example.", "A", 0, T0, true},
        {"from above only", leaf, "h.example.", "A", DNS_DBFIND_ABOVEONLY, T0, false},
        {"the answer expired", leaf, "h.example.", "A", 0, T0 + 200, false},
        {"no such type", leaf, "h.example.", "AAAA", 0, T0, false},
        {"a negative entry",
         [this, leaf] {
             leaf();
             ASSERT_EQ(addneg("h.example.", 28, 100, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.example.", "AAAA", 0, T0, false},
        {"an alias",
         [this] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
             ASSERT_EQ(add("h.example.", "CNAME", 100, {"t.example."}, dns_trust_answer),
                       OMU_R_SUCCESS);
         },
         "h.example.", "A", 0, T0, false},
        {"a name not cached", leaf, "other.example.", "A", 0, T0, false},
        {"below a DNAME",
         [this] {
             ASSERT_EQ(add("example.", "NS", 100, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
             ASSERT_EQ(add("d.example.", "DNAME", 100, {"t.example."}, dns_trust_answer),
                       OMU_R_SUCCESS);
             ASSERT_EQ(add("h.d.example.", "A", 100, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         "h.d.example.", "A", 0, T0, false},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        make(mem.mctx);
        k.fill();
        const Found want = find(k.qname, k.type, k.now, k.options);
        const Found wantcut = zonecut(k.qname, k.now, k.options);
        Name q(k.qname);
        dns_dbnode_t *wantnode = nullptr;
        {
            Name fn;
            (void)dns_db_find(db, q.name, nullptr, typenum(k.type), k.options, k.now, &wantnode,
                              fn.name, nullptr, nullptr);
        }

        Name fn, cn;
        dns_rdataset_t rs, sig, crs, csig;
        for (dns_rdataset_t *r : {&rs, &sig, &crs, &csig}) dns_rdataset_init(r);
        dns_dbnode_t *gotnode = nullptr;
        omu_result_t cutresult = OMU_R_FAILURE;
        Found got, gotcut;
        got.result = dns_rbtdb_cachefindwithcut(db, q.name, typenum(k.type), k.options, k.now,
                                                &gotnode, fn.name, &rs, &sig, cn.name, &crs,
                                                &csig, &cutresult);
        got.name = text(fn.name);
        collect(got, &rs, &sig);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.has, want.has);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.ttl, want.ttl);
        EXPECT_EQ(got.trust, want.trust);
        EXPECT_EQ(got.recs, want.recs);
        EXPECT_EQ(got.sig, want.sig);
        EXPECT_EQ(gotnode, wantnode);
        if (gotnode != nullptr) dns_db_detachnode(db, &gotnode);
        if (wantnode != nullptr) dns_db_detachnode(db, &wantnode);

        gotcut.result = cutresult;
        collect(gotcut, &crs, &csig);

        // The same search for a caller that has the cut above the name's
        // parent: the same answer; the cut left to the caller exactly when
        // the answer's node holds no live NS set (the parent's cut is then
        // the answer's), else the same cut as above.
        {
            Name kfn, kcn;
            dns_rdataset_t krs, ksig, kcrs, kcsig;
            for (dns_rdataset_t *r : {&krs, &ksig, &kcrs, &kcsig}) dns_rdataset_init(r);
            omu_result_t kcutresult = OMU_R_FAILURE;
            Found kgot, kcut;
            kgot.result = dns_rbtdb_cachefindwithkeptcut(db, q.name, typenum(k.type), k.options,
                                                         k.now, nullptr, kfn.name, &krs, &ksig,
                                                         kcn.name, &kcrs, &kcsig, &kcutresult);
            kgot.name = text(kfn.name);
            collect(kgot, &krs, &ksig);
            EXPECT_EQ(kgot.result, want.result);
            EXPECT_EQ(kgot.name, want.name);
            EXPECT_EQ(kgot.ttl, want.ttl);
            EXPECT_EQ(kgot.recs, want.recs);
            EXPECT_EQ(kgot.sig, want.sig);
            const bool ownns = find(k.qname, "NS", k.now, k.options).result == OMU_R_SUCCESS;
            const bool above = k.cut && std::string(k.type) != "NS" && !ownns;
            EXPECT_EQ(kcutresult == DNS_R_PARTIALMATCH, above) << "cut left to the caller";
            if (kcutresult == DNS_R_PARTIALMATCH) {
                EXPECT_FALSE(dns_rdataset_isassociated(&kcrs));
                const std::string qn = k.qname;
                std::string parent = qn.substr(qn.find('.') + 1);
                if (parent.empty()) parent = ".";
                const Found pcut = zonecut(parent, k.now, k.options);
                EXPECT_EQ(pcut.result, wantcut.result);
                if (wantcut.result == OMU_R_SUCCESS) {
                    EXPECT_EQ(pcut.name, wantcut.name);
                }
                EXPECT_EQ(pcut.ttl, wantcut.ttl);
                EXPECT_EQ(pcut.trust, wantcut.trust);
                EXPECT_EQ(pcut.recs, wantcut.recs);
                EXPECT_EQ(pcut.sig, wantcut.sig);
            } else {
                kcut.result = kcutresult;
                collect(kcut, &kcrs, &kcsig);
                EXPECT_EQ(kcut.result, cutresult);
                if (kcutresult == OMU_R_SUCCESS) {
                    EXPECT_EQ(text(kcn.name), text(cn.name));
                }
                EXPECT_EQ(kcut.ttl, gotcut.ttl);
                EXPECT_EQ(kcut.recs, gotcut.recs);
                EXPECT_EQ(kcut.sig, gotcut.sig);
            }
        }
        // A positive answer always brings it, but for a search from above.
        EXPECT_EQ(want.result == OMU_R_SUCCESS && (k.options & DNS_DBFIND_ABOVEONLY) == 0, k.cut);
        if (!k.cut) {
            EXPECT_EQ(cutresult, OMU_R_NOTIMPLEMENTED);
            EXPECT_FALSE(gotcut.has);
            continue;
        }
        EXPECT_EQ(gotcut.result, wantcut.result);
        if (wantcut.result == OMU_R_SUCCESS) {
            EXPECT_EQ(text(cn.name), wantcut.name);
        }
        EXPECT_EQ(gotcut.has, wantcut.has);
        EXPECT_EQ(gotcut.ttl, wantcut.ttl);
        EXPECT_EQ(gotcut.trust, wantcut.trust);
        EXPECT_EQ(gotcut.recs, wantcut.recs);
        EXPECT_EQ(gotcut.sig, wantcut.sig);
    }
    // Other databases and the types a caller iterates are left to dns_db_find.
    Name q("h.example.");
    Name fn, cn;
    dns_rdataset_t rs, crs;
    dns_rdataset_init(&rs);
    dns_rdataset_init(&crs);
    omu_result_t cutresult;
    for (dns_rdatatype_t t : {dns_rdatatype_any, dns_rdatatype_rrsig}) {
        EXPECT_EQ(dns_rbtdb_cachefindwithcut(db, q.name, t, 0, T0, nullptr, fn.name, &rs, nullptr,
                                             cn.name, &crs, nullptr, &cutresult),
                  OMU_R_NOTIMPLEMENTED);
        EXPECT_EQ(dns_rbtdb_cachefindwithkeptcut(db, q.name, t, 0, T0, nullptr, fn.name, &rs,
                                                 nullptr, cn.name, &crs, nullptr, &cutresult),
                  OMU_R_NOTIMPLEMENTED);
    }
    dns_db_t *zone = nullptr;
    Name origin("example.");
    ASSERT_EQ(dns_rbtdb_create(mem.mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                               &zone),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbtdb_cachefindwithcut(zone, q.name, dns_rdatatype_a, 0, T0, nullptr, fn.name,
                                         &rs, nullptr, cn.name, &crs, nullptr, &cutresult),
              OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rbtdb_cachefindwithkeptcut(zone, q.name, dns_rdatatype_a, 0, T0, nullptr,
                                             fn.name, &rs, nullptr, cn.name, &crs, nullptr,
                                             &cutresult),
              OMU_R_NOTIMPLEMENTED);
    dns_db_detach(&zone);
}

}  // namespace

namespace {

// A lookup's result compared in full.
bool sameFound(const Found &a, const Found &b) {
    return a.result == b.result && a.name == b.name && a.has == b.has && a.type == b.type &&
           a.covers == b.covers && a.ttl == b.ttl && a.trust == b.trust && a.sig == b.sig &&
           a.recs == b.recs;
}

}  // namespace

// A search of a name below a parent searched before starts at the parent's
// node, kept by the worker: each step changes the cache under the kept
// path, then asks names below that parent (a sibling first, which keeps
// the path, then the names of the step), each compared with the general
// search from the top.
TEST_F(Cache, KeptParentPathsGiveTheGeneralSearchesAnswers) {
    struct step {
        const char *what;
        std::function<void()> change;
        omu_stdtime_t now;
        unsigned int options;
        std::vector<std::string> names;  // asked after "h0.leaf.example."
    };
    ASSERT_EQ(add("h0.leaf.example.", "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
    ASSERT_EQ(add("h1.leaf.example.", "A", 1000, A2, dns_trust_answer), OMU_R_SUCCESS);
    const step steps[] = {
        {"siblings", [] {}, T0, 0, {"h1.leaf.example.", "h1.leaf.example."}},
        {"a name not there, and in other case",
         [] {},
         T0,
         DNS_DBFIND_COVERINGNSEC,
         {"zz.leaf.example.", "H1.LEAF.example.", "h1.Leaf.example."}},
        {"a new sibling",
         [this] {
             ASSERT_EQ(add("h2.leaf.example.", "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         T0,
         0,
         {"h2.leaf.example.", "h1.leaf.example."}},
        {"a name beside the parent splits its node, a delegation above",
         [this] {
             ASSERT_EQ(add("x.example.", "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
             ASSERT_EQ(add("example.", "NS", 1000, NS1, dns_trust_authauthority), OMU_R_SUCCESS);
         },
         T0,
         0,
         {"h1.leaf.example.", "zz.leaf.example.", "h2.leaf.example."}},
        {"a name between the parent and the top",
         [this] {
             ASSERT_EQ(add("y.leaf.example.", "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
         },
         T0,
         0,
         {"h1.leaf.example."}},
        {"a DNAME at the parent, whose node took none before",
         [this] {
             ASSERT_EQ(add("leaf.example.", "DNAME", 100, {"other.example."}, dns_trust_answer),
                       OMU_R_SUCCESS);
         },
         T0,
         0,
         {"h1.leaf.example.", "zz.leaf.example."}},
        {"the DNAME expired", [] {}, T0 + 100, 0, {"h1.leaf.example.", "h2.leaf.example."}},
        {"a pending DNAME, not allowed",
         [this] {
             ASSERT_EQ(add("leaf.example.", "DNAME", 100, {"other.example."},
                           dns_trust_pending_answer, T0 + 200),
                       OMU_R_SUCCESS);
         },
         T0 + 200,
         0,
         {"h1.leaf.example."}},
        {"the pending DNAME allowed",
         [] {},
         T0 + 200,
         DNS_DBFIND_ALLOWPENDING,
         {"h1.leaf.example.", "h2.leaf.example."}},
        {"the pending DNAME not allowed again", [] {}, T0 + 200, 0, {"h2.leaf.example."}},
        {"the DNAME replaced by a trusted one",
         [this] {
             ASSERT_EQ(
                 add("leaf.example.", "DNAME", 100, {"third.example."}, dns_trust_answer, T0 + 200),
                 OMU_R_SUCCESS);
         },
         T0 + 200,
         0,
         {"h1.leaf.example."}},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        for (const std::string &q : st.names) {
            SCOPED_TRACE(q);
            (void)find("h0.leaf.example.", "A", st.now, st.options);
            Found kept = find(q, "A", st.now, st.options);
            dns__rbt_setgeneralsearch(impl()->tree, true);
            Found general = find(q, "A", st.now, st.options);
            dns__rbt_setgeneralsearch(impl()->tree, false);
            EXPECT_TRUE(sameFound(kept, general)) << kept.result << " " << kept.name << " against "
                                                  << general.result << " " << general.name;
        }
    }
}

// A kept path runs through nodes that never held a DNAME, so it asks none
// of them; when one of them takes its first DNAME (the node there before,
// so no node is added), the next name below must stop at it.
TEST_F(Cache, KeptParentPathsStopAtAFirstDnameOnAnyLevel) {
    struct kase {
        const char *what;
        std::string parent;  // the kept path's last level
        std::string dname;   // the level that takes the DNAME
    };
    const kase cases[] = {
        {"at the parent", "p.q1.example.", "p.q1.example."},
        {"one level above the parent", "p.q2.example.", "q2.example."},
        {"two levels above, at the top of the names", "p.q3.test.", "test."},
    };
    for (const kase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(add("h0." + c.parent, "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
        ASSERT_EQ(add("h1." + c.parent, "A", 1000, A2, dns_trust_answer), OMU_R_SUCCESS);
        // The DNAME's node exists before the path is kept.
        if (c.dname != c.parent) {
            ASSERT_EQ(add(c.dname, "A", 1000, A1, dns_trust_answer), OMU_R_SUCCESS);
        }
        EXPECT_EQ(find("h0." + c.parent, "A").result, OMU_R_SUCCESS);
        EXPECT_EQ(find("h1." + c.parent, "A").result, OMU_R_SUCCESS);
        ASSERT_EQ(add(c.dname, "DNAME", 100, {"other.example."}, dns_trust_answer), OMU_R_SUCCESS);
        for (const char *first : {"h1.", "h0."}) {
            SCOPED_TRACE(first);
            Found kept = find(first + c.parent, "A");
            dns__rbt_setgeneralsearch(impl()->tree, true);
            Found general = find(first + c.parent, "A");
            dns__rbt_setgeneralsearch(impl()->tree, false);
            EXPECT_EQ(kept.result, DNS_R_DNAME);
            EXPECT_EQ(kept.name, c.dname);
            EXPECT_TRUE(sameFound(kept, general)) << kept.result << " " << kept.name << " against "
                                                  << general.result << " " << general.name;
        }
    }
}
