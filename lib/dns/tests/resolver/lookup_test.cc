// Asynchronous name lookups and reverse lookups through a view over small
// zones and the cache: answers, alias chains and their bound, negative
// answers, fetch failures and cancellation.
#include <dns/byaddr.h>
#include <dns/lookup.h>
#include <dns/zone.h>
#include <omu/netaddr.h>

#include "resolver_testutil.h"

using restest::ResolverTest;

namespace {

const char *example_zone =
    "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\n"
    "ns1 A 192.0.2.1\nwww A 192.0.2.80\nalias CNAME www\n"
    "a1 CNAME a2\na2 CNAME a3\na3 CNAME www\n"
    "loop1 CNAME loop2\nloop2 CNAME loop1\n"
    "b DNAME b.test.\n";
const char *reverse_zone =
    "$ORIGIN 2.0.192.in-addr.arpa.\n$TTL 300\n@ SOA ns1.example. hostmaster.example. 1 3600 "
    "900 604800 300\n  NS ns1.example.\n"
    "1 PTR one.example.\n1 PTR uno.example.\n1 PTR eins.example.\n";

// Ends every context with the result the test sets.
omu_result_t end_with = DNS_R_SERVFAIL;
void end_at_once(fetchctx_t *fctx, omu_boolean_t, omu_boolean_t) {
    FCTX_DONE(fctx, end_with);
}
void hold(fetchctx_t *, omu_boolean_t, omu_boolean_t) {}

class LookupTest : public ResolverTest {
   public:
    dns_zone_t *zones[2] = {};
    void (*saved)(fetchctx_t *, omu_boolean_t, omu_boolean_t) = nullptr;

    void SetUp() override {
        ResolverTest::SetUp();
        saved = fctx__try;
        restest::spit(path("example.db"), example_zone);
        restest::spit(path("reverse.db"), reverse_zone);
        zones[0] = make_zone("example.db", "example.");
        zones[1] = make_zone("reverse.db", "2.0.192.in-addr.arpa.");
        for (dns_zone_t *z : zones) {
            dns_zone_setview(z, view);
            ASSERT_EQ(dns_view_addzone(view, z), OMU_R_SUCCESS);
            ASSERT_EQ(dns_zone_load(z), OMU_R_SUCCESS);
        }
        cacheadd("a.b.test.", "A", {"192.0.2.7"});
        cacheadd("c1.org.", "CNAME", {"c2.org."});
        cacheadd("c2.org.", "CNAME", {"c3.org."});
        cacheadd("c3.org.", "A", {"198.51.100.3"});
        cacheadd("s1.org.", "CNAME", {"s2.org."}, 3600, dns_trust_secure);
        cacheadd("s2.org.", "A", {"198.51.100.4"}, 3600, dns_trust_secure);
        cacheadd("m1.org.", "CNAME", {"s1.org."});
        cacheadd("z.org.", "CNAME", {"www.example."}, 3600, dns_trust_secure);
        ASSERT_NO_FATAL_FAILURE(make_resolver());
        freeze();
    }
    void release_view_holders() override {
        for (dns_zone_t *&z : zones) {
            if (z == nullptr) continue;
            dns_zone_setview(z, nullptr);
            dns_zone_detach(&z);
        }
    }
    void TearDown() override {
        ResolverTest::TearDown();
        fctx__try = saved;
    }

    struct Outcome {
        omu_result_t result = OMU_R_FAILURE;
        std::string name;  // empty when none
        std::vector<std::string> records;
        bool db = false, node = false;
        bool aliases_secure = false;
    };

    // Runs one lookup to its done event.
    Outcome run(const char *n, dns_rdatatype_t type = dns_rdatatype_a, bool cancel = false) {
        Outcome o;
        dns_lookup_t *lookup = nullptr;
        EXPECT_EQ(
            dns_lookup_create(mctx, name(n), type, view, 0, task, disptest::collect, &w, &lookup),
            OMU_R_SUCCESS);
        if (lookup == nullptr) return o;
        if (cancel) {
            dns_lookup_cancel(lookup);
            dns_lookup_cancel(lookup);
        }
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr);
        if (ev == nullptr) return o;
        EXPECT_EQ(ev->ev_type, DNS_EVENT_LOOKUPDONE);
        EXPECT_EQ(ev->ev_sender, lookup);
        auto *le = reinterpret_cast<dns_lookupevent_t *>(ev);
        o.result = le->result;
        if (le->name != nullptr) o.name = rbtdbtest::text(le->name);
        if (le->rdataset != nullptr) o.records = rbtdbtest::records(le->rdataset);
        o.db = le->db != nullptr;
        o.node = le->node != nullptr;
        o.aliases_secure = le->aliases_secure;
        omu_event_free(&ev);
        dns_lookup_destroy(&lookup);
        EXPECT_EQ(lookup, nullptr);
        return o;
    }
};

TEST_F(LookupTest, AnswersAliasesAndNegatives) {
    struct {
        const char *name;
        omu_result_t result;
        const char *final;  // the event's name, null for none
        std::vector<std::string> records;
    } cases[] = {
        {"www.example.", OMU_R_SUCCESS, "www.example.", {"192.0.2.80"}},
        {"alias.example.", OMU_R_SUCCESS, "www.example.", {"192.0.2.80"}},
        {"a1.example.", OMU_R_SUCCESS, "www.example.", {"192.0.2.80"}},
        {"c1.org.", OMU_R_SUCCESS, "c3.org.", {"198.51.100.3"}},
        // a.b.example under the DNAME b.example -> b.test becomes a.b.test.
        {"a.b.example.", OMU_R_SUCCESS, "a.b.test.", {"192.0.2.7"}},
        {"loop1.example.", OMU_R_QUOTA, nullptr, {}},
        {"nope.example.", DNS_R_NXDOMAIN, nullptr, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.name);
        EXPECT_EQ(o.result, c.result) << omu_result_totext(o.result);
        EXPECT_EQ(o.name, c.final != nullptr ? c.final : "");
        EXPECT_EQ(o.records, c.records);
        // The database of the last search (answer, negative, or the last
        // alias when the bound was reached) comes along.
        EXPECT_TRUE(o.db);
    }
    EXPECT_TRUE(run("www.example.").node);
}

// Whether the aliases followed were all validated: one alias set of any
// other trust (the cache's plain answers, the view's own zones) in the
// chain is enough to say no.
TEST_F(LookupTest, AliasTrust) {
    struct {
        const char *name;
        const char *final;
        bool secure;
    } cases[] = {
        {"s2.org.", "s2.org.", true},         // no alias at all
        {"s1.org.", "s2.org.", true},         // a validated alias
        {"m1.org.", "s2.org.", false},        // an unvalidated one before it
        {"c1.org.", "c3.org.", false},
        {"alias.example.", "www.example.", false},  // the zone's own
        {"z.org.", "www.example.", true},     // validated, into the zone
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.name);
        EXPECT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
        EXPECT_EQ(o.name, c.final);
        EXPECT_EQ(o.aliases_secure, c.secure);
    }
}

// A name the view does not know goes to the resolver: the lookup ends
// with the fetch's outcome, or with "operation canceled" when cancelled
// while it waits; a resolver that no longer takes fetches fails at once.
TEST_F(LookupTest, FetchOutcomes) {
    fctx__try = end_at_once;
    for (omu_result_t r : {DNS_R_SERVFAIL, OMU_R_TIMEDOUT}) {
        end_with = r;
        Outcome o = run("unknown.org.");
        EXPECT_EQ(o.result, r);
        EXPECT_EQ(o.name, "");
        EXPECT_FALSE(o.db);
    }
    fctx__try = hold;
    Outcome o = run("unknown.org.", dns_rdatatype_a, true);
    EXPECT_EQ(o.result, OMU_R_CANCELED);
    EXPECT_TRUE(restest::wait_for([&] { return dns_resolver_nrunning(res) == 0; }));

    ASSERT_NO_FATAL_FAILURE(shutdown_resolver());
    o = run("unknown.org.");
    EXPECT_EQ(o.result, OMU_R_SHUTTINGDOWN);
    // What the view knows needs no resolver.
    EXPECT_EQ(run("www.example.").result, OMU_R_SUCCESS);
}

// A lookup cancelled while it is not waiting for a fetch is only marked:
// the first pass already answered.
TEST_F(LookupTest, CancelAfterTheAnswer) {
    Outcome o = run("www.example.", dns_rdatatype_a, true);
    EXPECT_EQ(o.result, OMU_R_SUCCESS);
}

// ---- Reverse lookups ----

class ByaddrTest : public LookupTest {
   public:
    struct Reverse {
        omu_result_t result = OMU_R_FAILURE;
        std::vector<std::string> names;
    };
    Reverse reverse(const char *addr, bool cancel = false) {
        Reverse r;
        omu_netaddr_t na;
        struct in_addr in;
        EXPECT_EQ(inet_pton(AF_INET, addr, &in), 1);
        omu_netaddr_fromin(&na, &in);
        dns_byaddr_t *byaddr = nullptr;
        EXPECT_EQ(dns_byaddr_create(mctx, &na, view, 0, task, disptest::collect, &w, &byaddr),
                  OMU_R_SUCCESS);
        if (byaddr == nullptr) return r;
        if (cancel) {
            dns_byaddr_cancel(byaddr);
            dns_byaddr_cancel(byaddr);
        }
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr);
        if (ev == nullptr) return r;
        EXPECT_EQ(ev->ev_type, DNS_EVENT_BYADDRDONE);
        EXPECT_EQ(ev->ev_sender, byaddr);
        auto *be = reinterpret_cast<dns_byaddrevent_t *>(ev);
        r.result = be->result;
        for (dns_name_t *n = OMU_LIST_HEAD(be->names); n != nullptr; n = OMU_LIST_NEXT(n, link))
            r.names.push_back(rbtdbtest::text(n));
        omu_event_free(&ev);
        dns_byaddr_destroy(&byaddr);
        EXPECT_EQ(byaddr, nullptr);
        return r;
    }
};

TEST_F(ByaddrTest, PtrTargetsInRecordOrder) {
    Reverse r = reverse("192.0.2.1");
    EXPECT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(r.names, (std::vector<std::string>{"one.example.", "uno.example.", "eins.example."}));
    r = reverse("192.0.2.9");
    EXPECT_EQ(r.result, DNS_R_NXDOMAIN);
    EXPECT_TRUE(r.names.empty());
}

TEST_F(ByaddrTest, FailuresAndCancel) {
    fctx__try = end_at_once;
    end_with = DNS_R_SERVFAIL;
    Reverse r = reverse("198.51.100.1");
    EXPECT_EQ(r.result, DNS_R_SERVFAIL);
    EXPECT_TRUE(r.names.empty());
    fctx__try = hold;
    r = reverse("198.51.100.1", true);
    EXPECT_EQ(r.result, OMU_R_CANCELED);

    omu_netaddr_t other;
    memset(&other, 0, sizeof(other));
    other.family = AF_UNIX;
    dns_byaddr_t *byaddr = nullptr;
    EXPECT_EQ(dns_byaddr_create(mctx, &other, view, 0, task, disptest::collect, &w, &byaddr),
              OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(byaddr, nullptr);
}

TEST(ByaddrNames, OldNibbleFormIsIp6Int) {
    omu_netaddr_t na;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &na.type.in6), 1);
    na.family = AF_INET6;
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_byaddr_createptrname(&na, false, n), OMU_R_SUCCESS);
    EXPECT_EQ(rbtdbtest::text(n),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.int.");
}

}  // namespace
