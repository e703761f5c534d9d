// The rrset-order table: first fitting rule wins; wildcard rules cover the
// names strictly below them; type and class 255 fit everything.
#include <dns/order.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <vector>

#include "namestore_testutil.h"

namespace {

constexpr dns_rdatatype_t A = 1, MX = 15, ANY = 255;
constexpr dns_rdataclass_t IN = 1, CH = 3, ANYC = 255;

class Order : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_order_create(mctx_, &order_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (order_ != nullptr) dns_order_detach(&order_);
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }
    void add(const char *name, dns_rdatatype_t t, dns_rdataclass_t c, unsigned int mode) {
        ASSERT_EQ(dns_order_add(order_, names_.name(name), t, c, mode), OMU_R_SUCCESS);
    }
    unsigned int find(const char *name, dns_rdatatype_t t, dns_rdataclass_t c = IN) {
        return dns_order_find(order_, names_.name(name), t, c);
    }
    omu_mem_t *mctx_ = nullptr;
    dns_order_t *order_ = nullptr;
    NameStore names_;
};

TEST_F(Order, EmptyTableIsCyclic) {
    EXPECT_EQ(find("example.", A), 0u);
    EXPECT_EQ(find(".", ANY, ANYC), 0u);
}

TEST_F(Order, FirstFittingRuleWins) {
    add("z.example.", A, IN, DNS_ORDER_FIXED);
    add("*.z.example.", ANY, ANYC, DNS_ORDER_RANDOM);
    add("*.p.example.", ANY, ANYC, DNS_ORDER_RANDOM);
    add("w.p.example.", A, IN, DNS_ORDER_FIXED);
    add("CAPS.example.", A, ANYC, DNS_ORDER_FIXED);
    add("ch.example.", A, IN, DNS_ORDER_RANDOM);
    const struct {
        const char *name;
        dns_rdatatype_t type;
        dns_rdataclass_t rdclass;
        unsigned int want;
    } cases[] = {
        {"z.example.", A, IN, DNS_ORDER_FIXED},
        {"Z.EXAMPLE.", A, IN, DNS_ORDER_FIXED},
        {"a.z.example.", A, IN, DNS_ORDER_RANDOM},
        {"b.a.z.example.", MX, CH, DNS_ORDER_RANDOM},
        {"z.example.", MX, IN, 0},                  // the wildcard does not cover z itself
        {"w.p.example.", A, IN, DNS_ORDER_RANDOM},  // the earlier wildcard rule wins
        {"p.example.", A, IN, 0},
        {"caps.example.", A, CH, DNS_ORDER_FIXED},
        {"ch.example.", A, IN, DNS_ORDER_RANDOM},
        {"ch.example.", A, CH, 0},  // class IN does not fit CH
        {"other.example.", A, IN, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.name, c.type, c.rdclass), c.want) << c.name << " " << c.type;
}

TEST_F(Order, RootAndItsWildcardFitEveryName) {
    add(".", ANY, ANYC, DNS_ORDER_RANDOM);
    add("*.", ANY, ANYC, DNS_ORDER_RANDOM);
    for (const char *n : {".", "com.", "a.b.c.example."})
        EXPECT_EQ(find(n, MX, CH), DNS_ORDER_RANDOM) << n;
}

TEST_F(Order, RootWildcardAloneCoversAllButTheRoot) {
    add("*.", ANY, ANYC, DNS_ORDER_FIXED);
    for (const char *n : {"com.", "a.b.c.example.", "*."})
        EXPECT_EQ(find(n, A), DNS_ORDER_FIXED) << n;
    EXPECT_EQ(find(".", A), 0u);
}

// The server's default shape ("type NS order random; order ...") with a
// root rule that must not fit the names below it, and wildcard rules of
// other depths still matched by their names.
TEST_F(Order, RootRulesAndDeeperWildcardsByName) {
    add(".", MX, ANYC, DNS_ORDER_RANDOM);
    add("*.", MX, ANYC, DNS_ORDER_RANDOM);
    add("*.example.", A, IN, DNS_ORDER_RANDOM);
    add(".", ANY, ANYC, DNS_ORDER_FIXED);
    const struct {
        const char *name;
        dns_rdatatype_t type;
        unsigned int want;
    } cases[] = {
        {".", MX, DNS_ORDER_RANDOM},         {"com.", MX, DNS_ORDER_RANDOM},
        {"A.B.example.", MX, DNS_ORDER_RANDOM}, {".", A, DNS_ORDER_FIXED},
        {"com.", A, 0},                      {"*.", A, 0},
        {"www.Example.", A, DNS_ORDER_RANDOM}, {"example.", A, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.name, c.type), c.want) << c.name << " " << c.type;
}

// Tables whose rules are all for "." and "*." answer names below the root
// in class IN from a table by type; one more rule for a name no case asks
// about, added last, makes a table that walks its rules for every name.
// Both must give every name, type and class the same mode.
TEST_F(Order, RootRuleTablesAgreeWithTheWalk) {
    struct Rule {
        const char *name;
        dns_rdatatype_t type;
        dns_rdataclass_t rdclass;
        unsigned int mode;
    };
    constexpr dns_rdatatype_t NS = 2;
    const std::vector<std::vector<Rule>> tables = {
        {},
        // The server's defaults: "type NS order random; order cyclic".
        {{".", NS, ANYC, DNS_ORDER_RANDOM},
         {"*.", NS, ANYC, DNS_ORDER_RANDOM},
         {".", ANY, ANYC, DNS_ORDER_CYCLIC},
         {"*.", ANY, ANYC, DNS_ORDER_CYCLIC}},
        {{"*.", A, IN, DNS_ORDER_FIXED}, {"*.", MX, CH, DNS_ORDER_RANDOM}},
        {{".", ANY, ANYC, DNS_ORDER_FIXED}, {"*.", ANY, CH, DNS_ORDER_RANDOM}},
        {{"*.", ANY, IN, DNS_ORDER_FIXED}, {"*.", A, IN, DNS_ORDER_RANDOM}},
        {{"*.", 254, IN, DNS_ORDER_RANDOM},
         {"*.", 300, IN, DNS_ORDER_FIXED},
         {"*.", ANY, ANYC, DNS_ORDER_FIXED}},
    };
    for (size_t i = 0; i < tables.size(); i++) {
        SCOPED_TRACE(i);
        dns_order_t *table = nullptr, *walked = nullptr;
        ASSERT_EQ(dns_order_create(mctx_, &table), OMU_R_SUCCESS);
        ASSERT_EQ(dns_order_create(mctx_, &walked), OMU_R_SUCCESS);
        for (const Rule &r : tables[i]) {
            ASSERT_EQ(dns_order_add(table, names_.name(r.name), r.type, r.rdclass, r.mode),
                      OMU_R_SUCCESS);
            ASSERT_EQ(dns_order_add(walked, names_.name(r.name), r.type, r.rdclass, r.mode),
                      OMU_R_SUCCESS);
        }
        ASSERT_EQ(
            dns_order_add(walked, names_.name("never.asked.invalid."), ANY, ANYC, DNS_ORDER_FIXED),
            OMU_R_SUCCESS);
        EXPECT_TRUE(table->generic);
        EXPECT_FALSE(walked->generic);
        unsigned int differ = 0;
        for (const char *n : {".", "com.", "a.b.example."})
            for (dns_rdataclass_t c : {IN, CH, ANYC, dns_rdataclass_t(4)})
                for (unsigned int t = 0; t < 320; t++) {
                    const dns_name_t *name = names_.name(n);
                    unsigned int want = dns_order_find(walked, name, dns_rdatatype_t(t), c);
                    unsigned int got = dns_order_find(table, name, dns_rdatatype_t(t), c);
                    if (got != want && differ++ < 5)
                        ADD_FAILURE() << n << " type " << t << " class " << c << ": " << got
                                      << " against " << want;
                }
        EXPECT_EQ(differ, 0u);
        dns_order_detach(&table);
        dns_order_detach(&walked);
    }
}

TEST_F(Order, ReferencesKeepTheTable) {
    add("x.", A, IN, DNS_ORDER_FIXED);
    dns_order_t *other = nullptr;
    dns_order_attach(order_, &other);
    dns_order_detach(&order_);
    EXPECT_EQ(order_, nullptr);
    EXPECT_EQ(dns_order_find(other, names_.name("x."), A, IN), DNS_ORDER_FIXED);
    order_ = other;
}

TEST_F(Order, BadModeIsAnAssertion) {
    EXPECT_DEATH((void)dns_order_add(order_, names_.name("x."), A, IN, 0x1), "REQUIRE");
}

}  // namespace
