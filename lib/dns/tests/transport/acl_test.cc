// Access lists: first-entry-wins matching over prefixes, keys, nested lists
// and the environment's lists; any/none/insecure tests; flattening with
// merge; reference counts shared between threads; and a case file worked
// out independently (tests/system/test_acl_model.py).
#include <dns/acl.h>
#include <dns/name.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "namestore_testutil.h"
#include "transport/acl_build.h"

namespace {

class Acl : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_aclenv_init(mctx_, &env_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        for (auto &[name, acl] : named_) dns_acl_detach(&acl);
        named_.clear();
        dns_aclenv_destroy(&env_);
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }

    // Builds a list and files it under name (replacing nothing).
    dns_acl_t *acl(const std::string &name, const std::string &text) {
        dns_acl_t *a = nullptr;
        std::string err = acltest::build(mctx_, text, named_, &a);
        EXPECT_EQ(err, "") << text;
        if (a != nullptr) named_[name] = a;
        return a;
    }
    static omu_netaddr_t addr(const std::string &text) {
        omu_netaddr_t na;
        unsigned int bits;
        EXPECT_TRUE(acltest::parse_prefix(text, &na, &bits)) << text;
        return na;
    }
    int match(const dns_acl_t *a, const std::string &address, const char *key = nullptr,
              const dns_aclenv_t *env = nullptr, const dns_aclelement_t **elt = nullptr) {
        omu_netaddr_t na = addr(address);
        int m = 12345;
        EXPECT_EQ(dns_acl_match(&na, key != nullptr ? names_.name(key) : nullptr, a, env, &m, elt),
                  OMU_R_SUCCESS);
        return m;
    }

    omu_mem_t *mctx_ = nullptr;
    dns_aclenv_t env_{};
    std::map<std::string, dns_acl_t *> named_;
    NameStore names_;
};

// The sign of each answer (+ allow, - deny, 0 no match) for lists written
// as text. "env" cases are matched in an environment whose localhost is
// 127.0.0.1 and ::1 and whose localnets is 192.0.2.0/24; "mapped" also sets
// match_mapped.
struct Case {
    const char *list;
    const char *addr;
    const char *key;
    const char *envkind;  // nullptr, "env", "mapped"
    int want;             // -1, 0, 1
};

constexpr Case kCases[] = {
    {"", "10.0.0.1", nullptr, nullptr, 0},
    {"", "2001:db8::1", "k", "env", 0},
    // The first entry that contains the address wins, not the longest.
    {"10.0.0.0/8 !10.1.0.0/16", "10.1.2.3", nullptr, nullptr, 1},
    {"!10.1.0.0/16 10.0.0.0/8", "10.1.2.3", nullptr, nullptr, -1},
    {"!10.1.0.0/16 10.0.0.0/8", "10.2.0.1", nullptr, nullptr, 1},
    {"!10.1.0.0/16 10.0.0.0/8", "11.0.0.1", nullptr, nullptr, 0},
    // The same prefix twice: the first verdict stays.
    {"!10.0.0.0/8 10.0.0.0/8", "10.9.9.9", nullptr, nullptr, -1},
    {"10.0.0.0/8 !10.0.0.0/8", "10.9.9.9", nullptr, nullptr, 1},
    // Keys against "none", in both orders.
    {"key:k none", "192.0.2.9", "k", nullptr, 1},
    {"key:k none", "192.0.2.9", "K.", nullptr, 1},  // names ignore case
    {"key:k none", "192.0.2.9", nullptr, nullptr, -1},
    {"key:k none", "192.0.2.9", "other", nullptr, -1},
    {"none key:k", "192.0.2.9", "k", nullptr, -1},
    {"!key:k any", "192.0.2.9", "k", nullptr, -1},
    {"!key:k any", "192.0.2.9", nullptr, nullptr, 1},
    // A negated nested list: only a positive inner answer counts.
    {"!@inner", "192.0.2.1", nullptr, nullptr, 0},
    {"!@inner", "192.0.2.5", nullptr, nullptr, -1},
    {"!@inner 192.0.2.0/24", "192.0.2.1", nullptr, nullptr, 1},
    {"@inner", "192.0.2.1", nullptr, nullptr, 0},
    {"@inner", "192.0.2.5", nullptr, nullptr, 1},
    {"@inner", "198.51.100.1", nullptr, nullptr, 0},
    // localhost and localnets need an environment.
    {"localhost", "127.0.0.1", nullptr, nullptr, 0},
    {"localhost", "127.0.0.1", nullptr, "env", 1},
    {"localhost", "::1", nullptr, "env", 1},
    {"!localhost any", "127.0.0.1", nullptr, "env", -1},
    {"!localhost any", "127.0.0.2", nullptr, "env", 1},
    {"localnets", "192.0.2.77", nullptr, nullptr, 0},
    {"localnets", "192.0.2.77", nullptr, "env", 1},
    {"localnets", "192.0.3.77", nullptr, "env", 0},
    // IPv4-mapped addresses count as IPv4 only when the environment says so.
    {"192.0.2.1", "::ffff:192.0.2.1", nullptr, nullptr, 0},
    {"192.0.2.1", "::ffff:192.0.2.1", nullptr, "env", 0},
    {"192.0.2.1", "::ffff:192.0.2.1", nullptr, "mapped", 1},
    {"!192.0.2.0/24 any", "::ffff:192.0.2.1", nullptr, "mapped", -1},
    {"localhost", "::ffff:127.0.0.1", nullptr, "mapped", 1},
    // Families never mix; any and none hold both.
    {"192.0.2.0/24", "c000:200::1", nullptr, nullptr, 0},
    {"c000:200::/24", "192.0.2.1", nullptr, nullptr, 0},
    {"10.0.0.0/8 a00::/8", "a00::1", nullptr, nullptr, 1},
    {"!10.0.0.0/8 a00::/8", "a00::1", nullptr, nullptr, 1},
    {"!10.0.0.0/8 a00::/8", "10.0.0.1", nullptr, nullptr, -1},
    {"any", "10.0.0.1", nullptr, nullptr, 1},
    {"any", "2001:db8::1", nullptr, nullptr, 1},
    {"none", "10.0.0.1", nullptr, nullptr, -1},
    {"none", "2001:db8::1", nullptr, nullptr, -1},
    // "any" then a later IPv4 0/0 deny: the first entry keeps slot 0.
    {"any !0.0.0.0/0", "10.0.0.1", nullptr, nullptr, 1},
    {"any !0.0.0.0/0", "2001:db8::1", nullptr, nullptr, 1},
    // A table of one zero-length entry of one family covers that family
    // alone; two families' zero-length entries share the node.
    {"0.0.0.0/0", "10.0.0.1", nullptr, nullptr, 1},
    {"0.0.0.0/0", "2001:db8::1", nullptr, nullptr, 0},
    {"!::/0", "2001:db8::1", nullptr, nullptr, -1},
    {"!::/0", "10.0.0.1", nullptr, nullptr, 0},
    {"0.0.0.0/0 !::/0", "10.0.0.1", nullptr, nullptr, 1},
    {"0.0.0.0/0 !::/0", "2001:db8::1", nullptr, nullptr, -1},
    {"!::/0", "::ffff:10.0.0.1", nullptr, "mapped", 0},
    {"any", "::ffff:10.0.0.1", nullptr, "mapped", 1},
    // With an element beside it the entry's number still orders them.
    {"!0.0.0.0/0 key:k", "10.0.0.1", "k", nullptr, -1},
    {"key:k !0.0.0.0/0", "10.0.0.1", "k", nullptr, 1},
    {"key:k !0.0.0.0/0", "2001:db8::1", nullptr, nullptr, 0},
    // An element numbered before a matching prefix decides; one after it
    // never does.
    {"key:k 10.0.0.0/8", "10.0.0.1", "k", nullptr, 1},
    {"!key:k 10.0.0.0/8", "10.0.0.1", "k", nullptr, -1},
    {"10.0.0.0/8 !key:k", "10.0.0.1", "k", nullptr, 1},
    {"!10.0.0.0/8 key:k", "10.0.0.1", "k", nullptr, -1},
    {"2001:db8::/32 !2001:db8:1::/48", "2001:db8:1::5", nullptr, nullptr, 1},
};

TEST_F(Acl, MatchTable) {
    acl("inner", "!192.0.2.1 192.0.2.0/24");
    dns_acl_t *lh = nullptr, *ln = nullptr;
    ASSERT_EQ(acltest::build(mctx_, "127.0.0.1 ::1", named_, &lh), "");
    ASSERT_EQ(acltest::build(mctx_, "192.0.2.0/24", named_, &ln), "");
    dns_aclenv_t env{lh, ln, OMU_FALSE};
    dns_aclenv_t mapped{lh, ln, OMU_TRUE};
    int i = 0;
    for (const Case &c : kCases) {
        dns_acl_t *a = acl(std::string("case").append(std::to_string(i++)), c.list);
        ASSERT_NE(a, nullptr) << c.list;
        const dns_aclenv_t *e = c.envkind == nullptr              ? nullptr
                                : std::string(c.envkind) == "env" ? &env
                                                                  : &mapped;
        int m = match(a, c.addr, c.key, e);
        int sign = m > 0 ? 1 : m < 0 ? -1 : 0;
        EXPECT_EQ(sign, c.want) << "list '" << c.list << "' addr " << c.addr << " key "
                                << (c.key ? c.key : "-") << " env " << (c.envkind ? c.envkind : "-")
                                << " got " << m;
    }
    dns_acl_detach(&lh);
    dns_acl_detach(&ln);
}

TEST_F(Acl, AnswerIsTheDecidingEntrysNumber) {
    // Numbers count entries of both kinds from 1 in written order.
    dns_acl_t *a = acl("a", "key:k !10.0.0.0/8 localhost 192.0.2.0/24");
    EXPECT_EQ(match(a, "10.1.1.1"), -2);
    EXPECT_EQ(match(a, "192.0.2.1"), 4);
    EXPECT_EQ(match(a, "192.0.2.1", "k"), 1);
    EXPECT_EQ(match(a, "127.0.0.1", nullptr, &env_), 0);  // env_'s localhost is empty
}

TEST_F(Acl, ReportsTheDecidingElement) {
    acl("inner", "key:k");
    dns_acl_t *a = acl("a", "10.0.0.0/8 @inner key:j");
    const dns_aclelement_t *elt = nullptr;
    EXPECT_GT(match(a, "11.0.0.1", "k", nullptr, &elt), 0);
    EXPECT_EQ(elt, &a->elements[0]);  // the outer nested element, not the inner key
    elt = nullptr;
    EXPECT_GT(match(a, "11.0.0.1", "j", nullptr, &elt), 0);
    EXPECT_EQ(elt, &a->elements[1]);
    elt = nullptr;
    EXPECT_GT(match(a, "10.0.0.1", "k", nullptr, &elt), 0);
    EXPECT_EQ(elt, nullptr);  // the prefix decided
    elt = nullptr;
    EXPECT_EQ(match(a, "11.0.0.1", "x", nullptr, &elt), 0);
    EXPECT_EQ(elt, nullptr);
}

TEST_F(Acl, AnyAndNone) {
    dns_acl_t *any = nullptr, *none = nullptr;
    ASSERT_EQ(dns_acl_any(mctx_, &any), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_none(mctx_, &none), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_acl_isany(any));
    EXPECT_FALSE(dns_acl_isnone(any));
    EXPECT_TRUE(dns_acl_isnone(none));
    EXPECT_FALSE(dns_acl_isany(none));
    EXPECT_GT(match(any, "2001:db8::1"), 0);
    EXPECT_LT(match(none, "192.0.2.1"), 0);
    EXPECT_FALSE(dns_acl_isany(acl("l", "any localhost")));
    EXPECT_FALSE(dns_acl_isany(acl("two", "any 10.0.0.0/8")));
    EXPECT_FALSE(dns_acl_isany(acl("v4", "0.0.0.0/0")));
    EXPECT_FALSE(dns_acl_isany(acl("empty", "")));
    EXPECT_FALSE(dns_acl_isany(nullptr));
    dns_acl_detach(&any);
    dns_acl_detach(&none);
}

// A list that dns_acl_isany calls "any" is admitted without a match by
// the server's request checks: it must match every address and signer a
// request can come with, mapped IPv4 addresses under either setting.
TEST_F(Acl, AnyAdmitsEveryRequest) {
    dns_acl_t *made = nullptr;
    ASSERT_EQ(dns_acl_any(mctx_, &made), OMU_R_SUCCESS);
    dns_aclenv_t mapped;
    ASSERT_EQ(dns_aclenv_init(mctx_, &mapped), OMU_R_SUCCESS);
    mapped.match_mapped = OMU_TRUE;
    for (dns_acl_t *a : {made, acl("text", "any")}) {
        ASSERT_TRUE(dns_acl_isany(a));
        for (const char *address : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "2001:db8::1",
                                    "::", "::ffff:192.0.2.1", "fe80::1"}) {
            for (const char *key : {static_cast<const char *>(nullptr), "k"}) {
                EXPECT_GT(match(a, address, key), 0) << address;
                EXPECT_GT(match(a, address, key, &env_), 0) << address;
                EXPECT_GT(match(a, address, key, &mapped), 0) << address;
            }
        }
    }
    dns_aclenv_destroy(&mapped);
    dns_acl_detach(&made);
}

// "any" and "none" are told from the list's table as it is at each call:
// a table changed in place (entries added, elements appended, a slot's
// verdict replaced) is seen at once. Each answer is also compared with
// the slots' verdicts read through, whatever constant they point to.
TEST_F(Acl, AnyAndNoneFollowTheTableAsItIsNow) {
    // Exactly one zero-length entry, no elements, and `want` in both slots.
    auto read_through = [](const dns_acl_t *a, int want) {
        if (a->length != 0 || a->iptable->radix->num_added_node != 1) return false;
        const omu_radix_node_t *head = a->iptable->radix->head;
        if (head == nullptr || head->prefix == nullptr || head->prefix->bitlen != 0) return false;
        return dns_iptable_slotverdict(head, 0) == want && dns_iptable_slotverdict(head, 1) == want;
    };
    auto check = [&](const dns_acl_t *a, bool any, bool none, const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(dns_acl_isany(a) != 0, any);
        EXPECT_EQ(dns_acl_isnone(a) != 0, none);
        EXPECT_EQ(dns_acl_isany(a) != 0, read_through(a, 1));
        EXPECT_EQ(dns_acl_isnone(a) != 0, read_through(a, -1));
    };

    const struct {
        const char *list;
        bool any, none;
    } texts[] = {
        {"any", true, false},
        {"none", false, true},
        {"!any", false, true},
        {"!none", true, false},
        {"any any", true, false},
        {"none any", false, true},
        {"any none", true, false},
        {"0.0.0.0/0", false, false},
        {"::/0", false, false},
        {"0.0.0.0/0 ::/0", false, false},
        {"any 10.0.0.0/8", false, false},
        {"10.0.0.0/8", false, false},
        {"key:k", false, false},
        {"any key:k", false, false},
        {"", false, false},
        {"localhost", false, false},
    };
    for (const auto &t : texts) {
        const dns_acl_t *a = acl(t.list, t.list);
        ASSERT_NE(a, nullptr);
        check(a, t.any, t.none, t.list);
    }
    // A nested "any" is an element, not the table's entry.
    check(acl("nested", "@any"), false, false, "@any");

    // An empty list that gets the zero-length entry, then one more.
    dns_acl_t *grown = nullptr;
    ASSERT_EQ(dns_acl_create(mctx_, 0, &grown), OMU_R_SUCCESS);
    check(grown, false, false, "created empty");
    ASSERT_EQ(dns_iptable_addprefix(grown->iptable, nullptr, 0, OMU_TRUE), OMU_R_SUCCESS);
    check(grown, true, false, "zero-length entry added");
    omu_netaddr_t net = addr("10.0.0.0");
    ASSERT_EQ(dns_iptable_addprefix(grown->iptable, &net, 8, OMU_TRUE), OMU_R_SUCCESS);
    check(grown, false, false, "a second entry added");
    dns_acl_detach(&grown);

    // "any" with an element merged in after it.
    dns_acl_t *merged = nullptr;
    ASSERT_EQ(dns_acl_any(mctx_, &merged), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_merge(merged, acl("lh", "localhost"), OMU_TRUE), OMU_R_SUCCESS);
    check(merged, false, false, "localhost merged after any");
    dns_acl_detach(&merged);

    // The head's verdicts replaced in place, by the table's own constants
    // and by other values of the same meaning.
    dns_acl_t *any = nullptr;
    ASSERT_EQ(dns_acl_any(mctx_, &any), OMU_R_SUCCESS);
    omu_radix_node_t *head = any->iptable->radix->head;
    void *const saved[2] = {head->data[0], head->data[1]};
    omu_boolean_t yes = OMU_TRUE, no = OMU_FALSE;
    auto *pos = const_cast<omu_boolean_t *>(&dns_iptable_pos);
    auto *neg = const_cast<omu_boolean_t *>(&dns_iptable_neg);
    const struct {
        void *v4, *v6;
        bool any, none;
        const char *what;
    } slots[] = {
        {pos, pos, true, false, "both allow"},
        {pos, nullptr, false, false, "no IPv6 verdict"},
        {nullptr, pos, false, false, "no IPv4 verdict"},
        {pos, neg, false, false, "IPv6 denies"},
        {neg, pos, false, false, "IPv4 denies"},
        {neg, neg, false, true, "both deny"},
        {&yes, &yes, true, false, "both allow, own values"},
        {&yes, pos, true, false, "own value and the constant"},
        {pos, &no, false, false, "IPv6 denies, own value"},
        {&no, &no, false, true, "both deny, own values"},
        {&no, neg, false, true, "own deny and the constant"},
        {&yes, &no, false, false, "own values disagree"},
        {nullptr, nullptr, false, false, "no verdicts"},
    };
    for (const auto &c : slots) {
        head->data[0] = c.v4;
        head->data[1] = c.v6;
        check(any, c.any, c.none, c.what);
    }
    head->data[0] = saved[0];
    head->data[1] = saved[1];
    check(any, true, false, "restored");
    dns_acl_detach(&any);
}

TEST_F(Acl, Insecure) {
    const struct {
        const char *list;
        bool insecure;
    } cases[] = {
        {"127.0.0.1 ::1 localhost key:k", false},
        {"!10.0.0.0/8", false},
        {"", false},
        {"none", false},
        {"10.0.0.1", true},
        {"localnets", true},
        {"!localnets", false},
        {"any", true},
        {"127.0.0.0/8", true},
        {"::1/127", true},
        {"@open", true},
        {"!@open", false},
        {"@closed", false},
        // An IPv6 entry that shares its node with a denied IPv4 one of the
        // same bits and length still opens the list to IPv6 peers.
        {"!10.0.0.0/8 a00::/8", true},
        {"!127.0.0.1 7f00:1::/32", true},
    };
    acl("open", "!10.0.0.0/8 192.0.2.0/24");
    acl("closed", "127.0.0.1 !any");
    int i = 0;
    for (const auto &c : cases) {
        dns_acl_t *a = acl(std::string("c").append(std::to_string(i++)), c.list);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(dns_acl_isinsecure(a), c.insecure) << c.list;
    }
}

TEST_F(Acl, InsecureFromManyThreadsAtOnce) {
    // The answer lives in each call's own walk: calls on different lists
    // from several threads never see each other's answers.
    dns_acl_t *open = acl("open", "127.0.0.1 10.0.0.1");
    dns_acl_t *closed = acl("closed", "127.0.0.1 ::1 !10.0.0.0/8");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; i++) {
                if (t % 2 == 0 ? !dns_acl_isinsecure(open) : dns_acl_isinsecure(closed)) wrong++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Acl, MergeFlattensAfterTheDestination) {
    dns_acl_t *dest = acl("dest", "10.0.0.0/8 key:a");
    dns_acl_t *src = acl("src", "192.0.2.1 localhost !key:b");
    ASSERT_EQ(dns_acl_merge(dest, src, OMU_FALSE), OMU_R_SUCCESS);
    ASSERT_EQ(dest->length, 3u);
    // dest's counter was 2: src's 1, 2, 3 become 3, 4, 5, all denying.
    EXPECT_EQ(dest->elements[1].type, dns_aclelementtype_localhost);
    EXPECT_EQ(dest->elements[1].node_num, 4);
    EXPECT_TRUE(dest->elements[1].negative);
    EXPECT_EQ(dest->elements[2].type, dns_aclelementtype_keyname);
    EXPECT_EQ(dest->elements[2].node_num, 5);
    EXPECT_TRUE(dest->elements[2].negative);
    EXPECT_EQ(dest->iptable->radix->num_added_node, 5);
    EXPECT_EQ(match(dest, "192.0.2.1"), -3);
    EXPECT_EQ(match(dest, "10.0.0.1", "b"), 1);
    EXPECT_EQ(match(dest, "11.0.0.1", "b"), -5);
    EXPECT_EQ(match(dest, "11.0.0.1", "a"), 2);
    // The source keeps its own entries and signs.
    EXPECT_EQ(match(src, "192.0.2.1"), 1);

    // With pos true the signs stay; entries number after the first merge.
    dns_acl_t *more = acl("more", "!198.51.100.0/24 key:c");
    ASSERT_EQ(dns_acl_merge(dest, more, OMU_TRUE), OMU_R_SUCCESS);
    EXPECT_EQ(match(dest, "198.51.100.1"), -6);
    EXPECT_EQ(match(dest, "11.0.0.1", "c"), 7);
    EXPECT_EQ(dest->iptable->radix->num_added_node, 7);
}

TEST_F(Acl, MergeGrowsTheElementArray) {
    dns_acl_t *dest = nullptr;
    ASSERT_EQ(dns_acl_create(mctx_, 1, &dest), OMU_R_SUCCESS);
    named_["dest"] = dest;
    std::string text;
    for (int i = 0; i < 9; i++) text += "key:k" + std::to_string(i) + " ";
    dns_acl_t *src = acl("src", text);
    ASSERT_EQ(dns_acl_merge(dest, src, OMU_TRUE), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_merge(dest, src, OMU_TRUE), OMU_R_SUCCESS);
    EXPECT_EQ(dest->length, 18u);
    EXPECT_GE(dest->alloc, 18u);
    EXPECT_EQ(match(dest, "10.0.0.1", "k8"), 9);
    // The names were copied: the source can go first.
    dns_acl_detach(&named_["src"]);
    named_.erase("src");
    EXPECT_EQ(match(dest, "10.0.0.1", "k3"), 4);
}

TEST_F(Acl, EnvironmentCopySharesTheLists) {
    dns_aclenv_t other;
    ASSERT_EQ(dns_aclenv_init(mctx_, &other), OMU_R_SUCCESS);
    other.match_mapped = OMU_TRUE;
    ASSERT_EQ(dns_iptable_addprefix(other.localhost->iptable, nullptr, 0, OMU_TRUE), OMU_R_SUCCESS);
    dns_aclenv_copy(&env_, &other);
    EXPECT_EQ(env_.localhost, other.localhost);
    EXPECT_EQ(env_.localnets, other.localnets);
    EXPECT_TRUE(env_.match_mapped);
    dns_aclenv_copy(&env_, &env_);  // copying onto itself keeps the lists alive
    EXPECT_EQ(env_.localhost->refcount.load(), 2u);
    dns_aclenv_destroy(&other);
    dns_acl_t *a = acl("a", "localhost");
    EXPECT_GT(match(a, "10.0.0.1", nullptr, &env_), 0);
}

TEST_F(Acl, SharedBetweenThreads) {
    // Matching and taking references from many threads at once; the
    // last detach, wherever it runs, frees the list.
    dns_acl_t *a = acl("a", "!10.1.0.0/16 10.0.0.0/8 key:k");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                dns_acl_t *mine = nullptr;
                dns_acl_attach(a, &mine);
                omu_netaddr_t na = addr(i % 2 ? "10.1.2.3" : "10.2.3.4");
                int m = 0;
                (void)dns_acl_match(&na, nullptr, mine, nullptr, &m, nullptr);
                if (m != (i % 2 ? -1 : 2)) wrong++;
                dns_acl_detach(&mine);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(a->refcount.load(), 1u);
}

TEST_F(Acl, MisuseIsAnAssertion) {
    dns_acl_t *a = acl("a", "any");
    omu_netaddr_t na = addr("10.0.0.1");
    int m;
    const dns_aclelement_t *stale = &a->elements[0];
    EXPECT_DEATH((void)dns_acl_match(&na, nullptr, a, nullptr, &m, &stale), "REQUIRE");
    dns_acl_t *notacl = nullptr;
    EXPECT_DEATH(dns_acl_detach(&notacl), "REQUIRE");
}

// Replays a case file written by tests/system/test_acl_model.py from its
// own first-match model over Python's ipaddress. Lines:
//   acl NAME ENTRY...         builds a list (entries as acl_build.h reads them)
//   env localhost|localnets NAME, env mapped 0|1, env none
//   match NAME ADDRESS KEY|- +|-|0
TEST_F(Acl, CaseFileFromIndependentModel) {
    const char *path = getenv("TARN_ACL_CASES");
    if (path == nullptr) GTEST_SKIP() << "TARN_ACL_CASES names no case file";
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    dns_aclenv_t env{nullptr, nullptr, OMU_FALSE};
    bool use_env = true;
    int matches = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "acl") {
            std::string name, rest;
            words >> name;
            std::getline(words, rest);
            ASSERT_EQ(named_.count(name), 0u) << line;
            ASSERT_NE(acl(name, rest), nullptr) << line;
        } else if (op == "env") {
            std::string what, arg;
            words >> what >> arg;
            if (what == "localhost")
                env.localhost = named_.at(arg);
            else if (what == "localnets")
                env.localnets = named_.at(arg);
            else if (what == "mapped")
                env.match_mapped = arg == "1";
            else if (what == "none")
                use_env = false;
            else
                FAIL() << line;
        } else if (op == "match") {
            std::string name, address, key, want;
            words >> name >> address >> key >> want;
            int m = match(named_.at(name), address, key == "-" ? nullptr : key.c_str(),
                          use_env ? &env : nullptr);
            const char *got = m > 0 ? "+" : m < 0 ? "-" : "0";
            EXPECT_EQ(got, want) << line << " (answer " << m << ")";
            matches++;
        } else if (!op.empty()) {
            FAIL() << "bad line: " << line;
        }
    }
    EXPECT_GT(matches, 0);
}

}  // namespace
