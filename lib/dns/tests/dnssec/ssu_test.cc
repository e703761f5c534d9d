// The update-policy table: every match type against signers and TCP client
// addresses, the record-type rules, first-match order of grant and deny,
// the rule accessors and iteration, and the table's references.
#include <arpa/inet.h>
#include <dns/name.h>
#include <dns/ssu.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/netaddr.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "namestore_testutil.h"

namespace {

// Sends single requests to small update-policy tables and checks whether they are allowed. The Ssu
// fixture owns a memory context and one table; rule() adds a rule by its keyword, and check()
// turns text into names and an address and asks the table. The array match_cases drives one test
// that gives every case its own table, while other tests look at rule order, stored copies,
// references and broken preconditions. Tables that a test creates must be detached by the end,
// because TearDown expects no memory in use. The constants are the DNS numbers of the record
// types.
constexpr dns_rdatatype_t A = 1, NS = 2, SOA = 6, PTR = 12, TXT = 16, AAAA = 28, RRSIG = 46,
                          ANY = 255;

class Ssu : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_ssutable_create(mctx_, &table_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // A test may have given up its reference already; detaching sets the pointer to null.
        if (table_ != nullptr) dns_ssutable_detach(&table_);
        // Catches a leaked table, rule or reference. It has to run after the detach and before the
        // context is destroyed.
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }

    // An absolute name from text; null for a null text.
    dns_name_t *name(const char *text) {
        if (text == nullptr) return nullptr;
        return names_.name(text);
    }

    // An IPv4 or IPv6 address from text; null for a null text.
    const omu_netaddr_t *addr(const char *text) {
        if (text == nullptr) return nullptr;
        // Each address has its own allocation, so pointers handed out earlier stay valid when the
        // vector grows. They live as long as the fixture.
        addrs_.emplace_back(new omu_netaddr_t);
        omu_netaddr_t *na = addrs_.back().get();
        struct in_addr in4;
        struct in6_addr in6;
        // IPv4 is tried first, and text that does not parse as IPv4 is taken as IPv6. Text that is
        // neither fails the test.
        if (inet_pton(AF_INET, text, &in4) == 1) {
            omu_netaddr_fromin(na, &in4);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
            omu_netaddr_fromin6(na, &in6);
        }
        return na;
    }

    // Appends a rule to table_, so the order of calls is the order of checking. An empty types
    // list is passed as count 0 with a null pointer, the form for a rule without listed types. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void rule(bool grant, const char *identity, const char *keyword, const char *rname,
              std::vector<dns_rdatatype_t> types = {}) {
        unsigned int mtype = 0;
        ASSERT_EQ(dns_ssu_mtypefromstring(keyword, &mtype), OMU_R_SUCCESS) << keyword;
        ASSERT_EQ(
            dns_ssutable_addrule(table_, grant, name(identity), mtype, name(rname),
                                 unsigned(types.size()), types.empty() ? nullptr : types.data()),
            OMU_R_SUCCESS);
    }

    // A null signer stands for an unsigned request and a null tcpaddr for one that did not come
    // over TCP. Both are passed on as null pointers.
    bool check(const char *signer, const char *owner, const char *tcpaddr, dns_rdatatype_t type) {
        return dns_ssutable_checkrules(table_, name(signer), name(owner), addr(tcpaddr), type);
    }

    // The context is created before table_ and destroyed after it, since the table's memory comes
    // from it.
    omu_mem_t *mctx_ = nullptr;
    dns_ssutable_t *table_ = nullptr;
    // Keeps the names made by name() alive until it is cleared, so a test can pass them straight
    // into calls.
    NameStore names_;
    std::vector<std::unique_ptr<omu_netaddr_t>> addrs_;
};

TEST_F(Ssu, KeywordsNameTheMatchTypes) {
    const std::pair<const char *, unsigned int> cases[] = {
        {"name", DNS_SSUMATCHTYPE_NAME},
        {"subdomain", DNS_SSUMATCHTYPE_SUBDOMAIN},
        {"zonesub", DNS_SSUMATCHTYPE_SUBDOMAIN},
        {"wildcard", DNS_SSUMATCHTYPE_WILDCARD},
        {"self", DNS_SSUMATCHTYPE_SELF},
        {"selfsub", DNS_SSUMATCHTYPE_SELFSUB},
        {"selfwild", DNS_SSUMATCHTYPE_SELFWILD},
        {"krb5-self", DNS_SSUMATCHTYPE_SELFKRB5},
        {"ms-self", DNS_SSUMATCHTYPE_SELFMS},
        {"ms-subdomain", DNS_SSUMATCHTYPE_SUBDOMAINMS},
        {"krb5-subdomain", DNS_SSUMATCHTYPE_SUBDOMAINKRB5},
        {"tcp-self", DNS_SSUMATCHTYPE_TCPSELF},
        {"6to4-self", DNS_SSUMATCHTYPE_6TO4SELF},
    };
    // One bit for each match type that some keyword has produced.
    unsigned int seen = 0;
    for (const auto &[text, value] : cases) {
        // A value no keyword stands for, so a lookup that wrote nothing would show.
        unsigned int got = 99;
        EXPECT_EQ(dns_ssu_mtypefromstring(text, &got), OMU_R_SUCCESS) << text;
        EXPECT_EQ(got, value) << text;
        seen |= 1u << got;
    }
    // The right side has bits 0 to DNS_SSUMATCHTYPE_MAX set. A type without a keyword would leave
    // a gap, and a value above the maximum would add a bit. Two keywords for one type, subdomain
    // and zonesub, set the same bit and do no harm.
    EXPECT_EQ(seen, (1u << (DNS_SSUMATCHTYPE_MAX + 1)) - 1) << "every value has a keyword";
    unsigned int got = 99;
    EXPECT_EQ(dns_ssu_mtypefromstring("selfish", &got), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_ssu_mtypefromstring("", &got), OMU_R_NOTFOUND);
    // Neither failed lookup touched the output.
    EXPECT_EQ(got, 99u);
}

// Each case is one grant rule and one request against it.
struct MatchCase {
    // Shown by SCOPED_TRACE when the case fails, so it should tell the cases apart.
    const char *what;
    // the rule
    const char *identity;
    // Looked up by rule() through dns_ssu_mtypefromstring, so it must be one of the known
    // keywords.
    const char *keyword;
    // Decides for name, subdomain and wildcard. The self types take the name from the signer or
    // the address instead: in "selfsub: beside" the owner equals rname and is still refused.
    const char *rname;
    // Empty means ordinary data only: the cases allow A, TXT, PTR and AAAA this way but refuse NS,
    // SOA and RRSIG. Those need to be listed or covered by ANY.
    std::vector<dns_rdatatype_t> types;
    // the request
    const char *signer;  // null: unsigned
    // The name to be updated. Letter case makes no difference, as the in-addr.arpa cases show.
    const char *owner;
    const char *tcpaddr;  // null: not over TCP
    dns_rdatatype_t type;
    // The answer for the rule as a grant. As a deny, the same rule must give false in every case.
    bool allowed;
};

const MatchCase match_cases[] = {
    // name
    {"name: the very name",
     "key.example.",
     "name",
     "host.example.",
     {},
     "key.example.",
     "host.example.",
     nullptr,
     A,
     true},
    {"name: not a child",
     "key.example.",
     "name",
     "host.example.",
     {},
     "key.example.",
     "www.host.example.",
     nullptr,
     A,
     false},
    {"name: another signer",
     "key.example.",
     "name",
     "host.example.",
     {},
     "other.example.",
     "host.example.",
     nullptr,
     A,
     false},
    {"name: unsigned over TCP",
     "key.example.",
     "name",
     "host.example.",
     {},
     nullptr,
     "host.example.",
     "192.0.2.1",
     A,
     false},
    // subdomain (and zonesub)
    {"subdomain: the apex",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     TXT,
     true},
    {"subdomain: deep below",
     "key.example.",
     "zonesub",
     "example.",
     {},
     "key.example.",
     "a.b.c.example.",
     nullptr,
     TXT,
     true},
    {"subdomain: outside",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.net.",
     nullptr,
     TXT,
     false},
    // wildcard
    {"wildcard: below",
     "key.example.",
     "wildcard",
     "*.example.",
     {},
     "key.example.",
     "a.example.",
     nullptr,
     A,
     true},
    {"wildcard: not the parent",
     "key.example.",
     "wildcard",
     "*.example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     A,
     false},
    // identities that are wildcards match the signers strictly below them
    {"identity *.a.b. and x.a.b.",
     "*.a.b.",
     "name",
     "host.example.",
     {},
     "x.a.b.",
     "host.example.",
     nullptr,
     A,
     true},
    {"identity *.a.b. and a.b.",
     "*.a.b.",
     "name",
     "host.example.",
     {},
     "a.b.",
     "host.example.",
     nullptr,
     A,
     false},
    // self
    {"self: own name",
     "*.example.",
     "self",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     true},
    {"self: another name",
     "*.example.",
     "self",
     "example.",
     {},
     "host.example.",
     "other.example.",
     nullptr,
     A,
     false},
    {"self: identity mismatch",
     "*.example.",
     "self",
     "example.",
     {},
     "host.example.net.",
     "host.example.net.",
     nullptr,
     A,
     false},
    // selfsub
    {"selfsub: own name",
     "*.example.",
     "selfsub",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     true},
    {"selfsub: below",
     "*.example.",
     "selfsub",
     "example.",
     {},
     "host.example.",
     "a.b.host.example.",
     nullptr,
     A,
     true},
    {"selfsub: beside",
     "*.example.",
     "selfsub",
     "example.",
     {},
     "host.example.",
     "example.",
     nullptr,
     A,
     false},
    // selfwild
    {"selfwild: below",
     "*.example.",
     "selfwild",
     "example.",
     {},
     "host.example.",
     "www.host.example.",
     nullptr,
     A,
     true},
    {"selfwild: not itself",
     "*.example.",
     "selfwild",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     false},
    // the realm rules need GSS-API, which is not built in: never a match
    {"krb5-self",
     "EXAMPLE.",
     "krb5-self",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     false},
    {"ms-self",
     "EXAMPLE.",
     "ms-self",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     false},
    {"ms-subdomain",
     "EXAMPLE.",
     "ms-subdomain",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     false},
    {"krb5-subdomain",
     "EXAMPLE.",
     "krb5-subdomain",
     "example.",
     {},
     "host.example.",
     "host.example.",
     nullptr,
     A,
     false},
    // tcp-self: the client's own reverse name
    {"tcp-self v4",
     "*.2.0.192.IN-ADDR.ARPA.",
     "tcp-self",
     ".",
     {},
     nullptr,
     "7.2.0.192.in-addr.arpa.",
     "192.0.2.7",
     PTR,
     true},
    {"tcp-self v4 with a signer too",
     "*.2.0.192.IN-ADDR.ARPA.",
     "tcp-self",
     ".",
     {},
     "key.example.",
     "7.2.0.192.in-addr.arpa.",
     "192.0.2.7",
     PTR,
     true},
    {"tcp-self v4: someone else's name",
     "*.2.0.192.IN-ADDR.ARPA.",
     "tcp-self",
     ".",
     {},
     nullptr,
     "8.2.0.192.IN-ADDR.ARPA.",
     "192.0.2.7",
     PTR,
     false},
    {"tcp-self v4: outside the identity",
     "*.2.0.192.IN-ADDR.ARPA.",
     "tcp-self",
     ".",
     {},
     nullptr,
     "7.100.51.198.IN-ADDR.ARPA.",
     "198.51.100.7",
     PTR,
     false},
    {"tcp-self over UDP",
     "*.2.0.192.IN-ADDR.ARPA.",
     "tcp-self",
     ".",
     {},
     "key.example.",
     "7.2.0.192.IN-ADDR.ARPA.",
     nullptr,
     PTR,
     false},
    // 6to4-self: the /48 reverse zone of the client's 6to4 prefix
    {"6to4-self v4",
     "*.2.0.0.2.IP6.ARPA.",
     "6to4-self",
     ".",
     {},
     nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.IP6.ARPA.",
     "192.0.2.1",
     NS,
     false},  // NS is not a user type
    {"6to4-self v4 user type",
     "*.2.0.0.2.IP6.ARPA.",
     "6to4-self",
     ".",
     {},
     nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.IP6.ARPA.",
     "192.0.2.1",
     AAAA,
     true},
    {"6to4-self v6 same prefix",
     "*.2.0.0.2.IP6.ARPA.",
     "6to4-self",
     ".",
     {ANY},
     nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.",
     "2002:c000:201::1",
     NS,
     true},
    {"6to4-self: another prefix's zone",
     "*.2.0.0.2.IP6.ARPA.",
     "6to4-self",
     ".",
     {},
     nullptr,
     "2.0.2.0.0.0.0.c.2.0.0.2.IP6.ARPA.",
     "192.0.2.1",
     AAAA,
     false},
    // An IPv6 client outside 2002::/16 has no 6to4 prefix, even when the
    // first six bytes of its address spell a name the identity covers.
    {"6to4-self: not a 6to4 address",
     "*.IP6.ARPA.",
     "6to4-self",
     ".",
     {},
     nullptr,
     "0.0.0.c.8.b.d.0.1.0.0.2.IP6.ARPA.",
     "2001:db8:c000::1",
     AAAA,
     false},
    // record types
    {"no types: TXT",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     TXT,
     true},
    {"no types: NS",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     NS,
     false},
    {"no types: SOA",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     SOA,
     false},
    {"no types: RRSIG",
     "key.example.",
     "subdomain",
     "example.",
     {},
     "key.example.",
     "example.",
     nullptr,
     RRSIG,
     false},
    {"listed type",
     "key.example.",
     "subdomain",
     "example.",
     {TXT, A},
     "key.example.",
     "example.",
     nullptr,
     A,
     true},
    {"unlisted type",
     "key.example.",
     "subdomain",
     "example.",
     {TXT, A},
     "key.example.",
     "example.",
     nullptr,
     AAAA,
     false},
    {"NS listed",
     "key.example.",
     "subdomain",
     "example.",
     {NS},
     "key.example.",
     "example.",
     nullptr,
     NS,
     true},
    {"ANY covers SOA",
     "key.example.",
     "subdomain",
     "example.",
     {A, ANY},
     "key.example.",
     "example.",
     nullptr,
     SOA,
     true},
    {"ANY covers RRSIG",
     "key.example.",
     "subdomain",
     "example.",
     {ANY},
     "key.example.",
     "example.",
     nullptr,
     RRSIG,
     true},
};

TEST_F(Ssu, EveryMatchType) {
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.what);
        dns_ssutable_detach(&table_);
        // A new table for every case, so that it holds this one rule and no earlier rule can
        // decide first.
        ASSERT_EQ(dns_ssutable_create(mctx_, &table_), OMU_R_SUCCESS);
        rule(true, c.identity, c.keyword, c.rname, c.types);
        EXPECT_EQ(bool(check(c.signer, c.owner, c.tcpaddr, c.type)), c.allowed);
        // The same rule as a deny never allows anything.
        dns_ssutable_detach(&table_);
        ASSERT_EQ(dns_ssutable_create(mctx_, &table_), OMU_R_SUCCESS);
        rule(false, c.identity, c.keyword, c.rname, c.types);
        // False is right on both paths: a deny that matches refuses, and one that does not match
        // leaves the request without any grant.
        EXPECT_FALSE(check(c.signer, c.owner, c.tcpaddr, c.type));
    }
}

TEST_F(Ssu, TcpSelfIPv6NibbleName) {
    // The identity covers 2001:db8::/32: its eight nibbles 2001 0db8, read backwards, are
    // 8.b.d.0.1.0.0.2.
    rule(true, "*.8.b.d.0.1.0.0.2.IP6.ARPA.", "tcp-self", ".");
    // 2001:db8:4321:1::3456:789a, least significant nibble first.
    const char *own = "a.9.8.7.6.5.4.3.0.0.0.0.0.0.0.0.1.0.0.0.1.2.3.4.8.b.d.0.1.0.0.2.IP6.ARPA.";
    EXPECT_TRUE(check(nullptr, own, "2001:db8:4321:1::3456:789a", AAAA));
    // The address differs from the owner only in its last nibble, b instead of a, which is the
    // first label of the name. The identity still covers it, so the refusal comes from the owner.
    EXPECT_FALSE(check(nullptr, own, "2001:db8:4321:1::3456:789b", AAAA));
    // Without a TCP address there is no name to derive, so the rule cannot match.
    EXPECT_FALSE(check(nullptr, own, nullptr, AAAA));
}

TEST_F(Ssu, FirstMatchingRuleDecides) {
    // deny, then a grant for the same signer and name: denied
    rule(false, "key.example.", "name", "host.example.", {A});
    // Wider than the deny in front of it: it covers the whole of example. and, having no type
    // list, both A and TXT.
    rule(true, "key.example.", "subdomain", "example.");
    // Both rules fit this request, and the deny is met first.
    EXPECT_FALSE(check("key.example.", "host.example.", nullptr, A));
    // The deny covers A only: the grant behind it decides for TXT.
    EXPECT_TRUE(check("key.example.", "host.example.", nullptr, TXT));
    // A rule that does not match is passed over.
    EXPECT_TRUE(check("key.example.", "other.example.", nullptr, A));

    // grant, then deny: granted
    dns_ssutable_detach(&table_);
    ASSERT_EQ(dns_ssutable_create(mctx_, &table_), OMU_R_SUCCESS);
    rule(true, "key.example.", "name", "host.example.");
    rule(false, "key.example.", "subdomain", "example.");
    // Both rules fit again, but now the grant comes first and the deny is not reached.
    EXPECT_TRUE(check("key.example.", "host.example.", nullptr, A));
    // The name rule covers host.example. alone, so this owner falls through to the deny.
    EXPECT_FALSE(check("key.example.", "other.example.", nullptr, A));

    // No rule matches: denied; neither signer nor address: denied.
    EXPECT_FALSE(check("other.example.", "host.example.", nullptr, A));
    // With no signer and no address there is nothing to compare with an identity.
    EXPECT_FALSE(check(nullptr, "host.example.", nullptr, A));

    // An empty table allows nothing.
    dns_ssutable_detach(&table_);
    ASSERT_EQ(dns_ssutable_create(mctx_, &table_), OMU_R_SUCCESS);
    EXPECT_FALSE(check("key.example.", "host.example.", "192.0.2.1", A));
}

TEST_F(Ssu, SelfWildWithALongSigner) {
    // A signer of 255 bytes: "*" in front would exceed the longest name,
    // so the selfwild rule is passed over (checking does not fail) and the
    // next rule decides.
    std::string signer;
    // Adds three labels of 63 letters, the longest a label may be: a, b and c repeated.
    for (int i = 0; i < 3; i++) signer += std::string(63, char('a' + i)) + ".";
    signer += std::string(61, 'd') + ".";  // 3 * 64 + 62 + 1 = 255 bytes in wire form
    // The identity "*." matches any signer below the root, so both rules apply to the long and the
    // short signer alike.
    rule(false, "*.", "selfwild", ".");
    rule(true, "*.", "selfsub", ".");
    // The owner is the signer itself, since no child would fit into 255 bytes: "*" in front adds 2
    // and makes 257. The selfsub grant covers the signer's own name, so it allows the request.
    EXPECT_TRUE(check(signer.c_str(), signer.c_str(), nullptr, A));
    EXPECT_FALSE(check("host.", "www.host.", nullptr, A)) << "the deny matches";
}

TEST_F(Ssu, RulesKeepCopiesInOrder) {
    rule(true, "key.example.", "name", "host.example.", {A, TXT});
    rule(false, "*.example.", "selfsub", "example.");

    dns_ssurule_t *r = nullptr;
    // The rules returned here and below belong to the table. The test does not release them and
    // uses them only while the table is attached.
    ASSERT_EQ(dns_ssutable_firstrule(table_, &r), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_ssurule_isgrant(r));
    EXPECT_EQ(dns_ssurule_matchtype(r), DNS_SSUMATCHTYPE_NAME);
    EXPECT_TRUE(dns_name_equal(dns_ssurule_identity(r), name("key.example.")));
    EXPECT_TRUE(dns_name_equal(dns_ssurule_name(r), name("host.example.")));
    dns_rdatatype_t *types = nullptr;
    // The count is the return value and the array comes back through the pointer, in the order the
    // types were given.
    ASSERT_EQ(dns_ssurule_types(r, &types), 2u);
    EXPECT_EQ(types[0], A);
    EXPECT_EQ(types[1], TXT);

    dns_ssurule_t *second = nullptr;
    ASSERT_EQ(dns_ssutable_nextrule(r, &second), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_ssurule_isgrant(second));
    EXPECT_EQ(dns_ssurule_matchtype(second), DNS_SSUMATCHTYPE_SELFSUB);
    EXPECT_EQ(dns_ssurule_types(second, &types), 0u);
    // types still pointed at the first rule's array before this call, so null here shows that the
    // call resets it for a rule without types.
    EXPECT_EQ(types, nullptr);

    dns_ssurule_t *none = nullptr;
    EXPECT_EQ(dns_ssutable_nextrule(second, &none), OMU_R_NOMORE);
    // At the end of the list the output keeps the null it started with.
    EXPECT_EQ(none, nullptr);

    // The rules' names do not depend on the caller's names.
    names_.clear();
    EXPECT_TRUE(dns_name_equal(dns_ssurule_name(r), name("host.example.")));

    dns_ssutable_t *empty = nullptr;
    ASSERT_EQ(dns_ssutable_create(mctx_, &empty), OMU_R_SUCCESS);
    EXPECT_EQ(dns_ssutable_firstrule(empty, &none), OMU_R_NOMORE);
    EXPECT_EQ(none, nullptr);
    // A second table from the same context; if it were left attached, the memory check in TearDown
    // would fail.
    dns_ssutable_detach(&empty);
}

TEST_F(Ssu, ReferencesKeepTheTable) {
    rule(true, "key.example.", "name", "host.example.");
    dns_ssutable_t *zone_ref = nullptr;
    dns_ssutable_attach(table_, &zone_ref);
    // Attaching gives another pointer to the same table, not a copy.
    EXPECT_EQ(zone_ref, table_);
    dns_ssutable_detach(&table_);
    // Detaching clears the caller's pointer, which also tells TearDown to skip its own detach.
    EXPECT_EQ(table_, nullptr);
    // Still usable through the other reference; its detach frees it all
    // (TearDown checks the memory).
    EXPECT_TRUE(
        dns_ssutable_checkrules(zone_ref, name("key.example."), name("host.example."), nullptr, A));
    // The last reference, so the table and its rule are freed here.
    dns_ssutable_detach(&zone_ref);
}

// Each EXPECT_DEATH runs its call in a child process, so a failed check ends only the child and
// table_ stays unchanged for the next one.
TEST_F(Ssu, BrokenPreconditionsAreFatal) {
    // The match types run from 0 to DNS_SSUMATCHTYPE_MAX, and 12 lies just above that range.
    EXPECT_DEATH(
        (void)dns_ssutable_addrule(table_, OMU_TRUE, name("key."), 12, name("a."), 0, nullptr),
        "REQUIRE");
    // The wildcard match type needs a wildcard name.
    EXPECT_DEATH((void)dns_ssutable_addrule(table_, OMU_TRUE, name("key."),
                                            DNS_SSUMATCHTYPE_WILDCARD, name("a."), 0, nullptr),
                 "REQUIRE");
    // A count of 1 with a null list is a contradiction; null goes only with a count of 0, as
    // rule() passes it.
    EXPECT_DEATH((void)dns_ssutable_addrule(table_, OMU_TRUE, name("key."), DNS_SSUMATCHTYPE_NAME,
                                            name("a."), 1, nullptr),
                 "REQUIRE");
}

}  // namespace
