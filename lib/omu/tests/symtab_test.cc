// Symbol tables: the define policies, typed and untyped lookups, case
// folding, and exactly one undefine call for every entry that leaves.
#include <gtest/gtest.h>
#include <omu/symtab.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using Call = std::tuple<std::string, unsigned int, int>;  // key, type, value

// Holds one table at a time along with a record of its undefine calls. The fixture passes itself
// as the table's callback argument, which is how the static action finds the record to write to.
struct Symtab : testing::Test {
    omu_mem_t *mctx = nullptr;
    omu_symtab_t *st = nullptr;
    std::vector<Call> undefined;

    // Copies the key into a string, so the record does not depend on how long the key lives. It
    // reads the value as an integer and therefore suits only tables filled through v().
    static void action(char *key, unsigned int type, omu_symvalue_t value, void *arg) {
        static_cast<Symtab *>(arg)->undefined.emplace_back(key, type, value.as_integer);
    }
    // Overwrites st, so an earlier table must have been destroyed first, as CaseFolding does at
    // the end of each round.
    void make(bool case_sensitive, unsigned int size = 7) {
        ASSERT_EQ(omu_symtab_create(mctx, size, action, this, case_sensitive, &st), OMU_R_SUCCESS);
    }
    static omu_symvalue_t v(int n) {
        omu_symvalue_t value;
        value.as_integer = n;
        return value;
    }
    // The value found, or -1 for "not found".
    int lookup(const char *key, unsigned int type) {
        omu_symvalue_t value;
        // A lookup that reported success without storing a value would return this -2, which
        // differs from "not found" and from the values the tests define.
        value.as_integer = -2;
        omu_result_t r = omu_symtab_lookup(st, key, type, &value);
        if (r == OMU_R_NOTFOUND) return -1;
        EXPECT_EQ(r, OMU_R_SUCCESS);
        return value.as_integer;
    }
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        // The table goes before the memory check, since its own memory comes from mctx and would
        // be counted as in use. Tests that destroy the table themselves leave st null and skip
        // this.
        if (st != nullptr) omu_symtab_destroy(&st);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
};

TEST_F(Symtab, TypesCoexistAndTypeZeroFindsNewest) {
    make(true);
    ASSERT_EQ(omu_symtab_define(st, "zone", 1, v(10), omu_symexists_reject), OMU_R_SUCCESS);
    ASSERT_EQ(omu_symtab_define(st, "zone", 2, v(20), omu_symexists_reject), OMU_R_SUCCESS);
    EXPECT_EQ(lookup("zone", 1), 10);
    EXPECT_EQ(lookup("zone", 2), 20);
    // Type 0 matches entries of whatever type, and the one defined last wins: 20, not 10.
    EXPECT_EQ(lookup("zone", 0), 20);
    EXPECT_EQ(lookup("zone", 3), -1);
    EXPECT_EQ(lookup("view", 0), -1);
    // Without a value pointer the lookup only answers whether it exists.
    EXPECT_EQ(omu_symtab_lookup(st, "zone", 1, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(omu_symtab_lookup(st, "zone", 9, nullptr), OMU_R_NOTFOUND);
    EXPECT_TRUE(undefined.empty());
}

TEST_F(Symtab, Policies) {
    make(true);
    ASSERT_EQ(omu_symtab_define(st, "k", 1, v(1), omu_symexists_reject), OMU_R_SUCCESS);

    // A refused define keeps the old value and makes no undefine call for the new one, so whatever
    // the new key or value owns stays with the caller.
    EXPECT_EQ(omu_symtab_define(st, "k", 1, v(2), omu_symexists_reject), OMU_R_EXISTS);
    EXPECT_EQ(lookup("k", 1), 1);
    EXPECT_TRUE(undefined.empty());

    EXPECT_EQ(omu_symtab_define(st, "k", 1, v(3), omu_symexists_replace), OMU_R_SUCCESS);
    // The action receives the value that was replaced, 1, not the new 3.
    EXPECT_EQ(undefined, (std::vector<Call>{{"k", 1, 1}}));
    EXPECT_EQ(lookup("k", 1), 3);

    // Add hides the old entry; undefining the new one shows it again.
    EXPECT_EQ(omu_symtab_define(st, "k", 1, v(4), omu_symexists_add), OMU_R_SUCCESS);
    EXPECT_EQ(lookup("k", 1), 4);
    EXPECT_EQ(omu_symtab_undefine(st, "k", 1), OMU_R_SUCCESS);
    EXPECT_EQ(lookup("k", 1), 3);
    // Value 3 is still in the table here and so is not in the record; it leaves when TearDown
    // destroys the table.
    EXPECT_EQ(undefined, (std::vector<Call>{{"k", 1, 1}, {"k", 1, 4}}));
}

TEST_F(Symtab, CaseFolding) {
    struct {
        bool case_sensitive;
        int foo_upper;        // value found for "FOO" after defining Foo=1
        omu_result_t second;  // defining FOO=2 with reject
    } cases[] = {
        {false, 1, OMU_R_EXISTS},
        {true, -1, OMU_R_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.case_sensitive ? "case-sensitive" : "case-blind");
        make(c.case_sensitive);
        ASSERT_EQ(omu_symtab_define(st, "Foo", 1, v(1), omu_symexists_reject), OMU_R_SUCCESS);
        EXPECT_EQ(lookup("FOO", 1), c.foo_upper);
        EXPECT_EQ(omu_symtab_define(st, "FOO", 1, v(2), omu_symexists_reject), c.second);
        // Holds in both rows for different reasons: in the case-blind table the second define was
        // refused, and in the case-sensitive one FOO became an entry of its own.
        EXPECT_EQ(lookup("Foo", 1), 1);
        omu_symtab_destroy(&st);
    }
}

TEST_F(Symtab, HighBytesInCaseBlindKeys) {
    make(false);
    // Bytes above 0x7f are not folded and must not upset the hash.
    ASSERT_EQ(omu_symtab_define(st, "\xC4x", 1, v(1), omu_symexists_reject), OMU_R_SUCCESS);
    // The hex escape ends before the letter, so the key is two bytes. Finding it with a capital X
    // shows that the letter beside the high byte is still folded.
    EXPECT_EQ(lookup("\xC4X", 1), 1);
}

TEST_F(Symtab, UndefineMissingCallsNothing) {
    make(true);
    ASSERT_EQ(omu_symtab_define(st, "a", 1, v(1), omu_symexists_reject), OMU_R_SUCCESS);
    EXPECT_EQ(omu_symtab_undefine(st, "b", 0), OMU_R_NOTFOUND);
    // The key exists but not with this type, so nothing is removed.
    EXPECT_EQ(omu_symtab_undefine(st, "a", 2), OMU_R_NOTFOUND);
    EXPECT_TRUE(undefined.empty());
    EXPECT_EQ(omu_symtab_undefine(st, "a", 0), OMU_R_SUCCESS);
    // Undefining with type 0 hands the action the entry's real type, 1.
    EXPECT_EQ(undefined, (std::vector<Call>{{"a", 1, 1}}));
    EXPECT_EQ(lookup("a", 0), -1);
}

TEST_F(Symtab, DestroyUndefinesEveryEntryOnce) {
    make(true, 3);  // few buckets, so buckets hold several entries
    // The list is complete before the first define and outlives the table. The table hands back
    // the key pointers it was given, so the strings must neither move nor be freed until the
    // destroy has made its calls.
    std::vector<std::string> keys;
    for (int i = 0; i < 20; i++) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(omu_symtab_define(st, keys[size_t(i)].c_str(), 1 + unsigned(i % 2), v(i),
                                    omu_symexists_reject),
                  OMU_R_SUCCESS);
    for (int i = 0; i < 20; i++) EXPECT_EQ(lookup(keys[size_t(i)].c_str(), 0), i);
    omu_symtab_destroy(&st);
    EXPECT_EQ(st, nullptr);
    // Exactly 20 calls, each with a value from 0 to 19 and none seen twice, mean one call per
    // entry. No order among the calls is demanded.
    ASSERT_EQ(undefined.size(), 20u);
    std::vector<bool> seen(20);
    for (const auto &[key, type, value] : undefined) {
        // The range is asserted, not just expected, because value indexes seen and keys below.
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 20);
        EXPECT_FALSE(seen[size_t(value)]);
        seen[size_t(value)] = true;
        EXPECT_EQ(key, keys[size_t(value)]);
        EXPECT_EQ(type, 1 + unsigned(value % 2));
    }
}

// Makes its own table because the fixture's action neither frees keys nor understands pointer
// values. Here each entry's value carries the memory context that its key was allocated from.
TEST_F(Symtab, ActionMayFreeAllocatedKeys) {
    ASSERT_EQ(omu_symtab_create(
                  mctx, 5,
                  [](char *key, unsigned int, omu_symvalue_t value, void *) {
                      omu_mem_free(static_cast<omu_mem_t *>(value.as_pointer), key);
                  },
                  nullptr, true, &st),
              OMU_R_SUCCESS);
    omu_symvalue_t value;
    value.as_pointer = mctx;
    for (const char *k : {"one", "two", "three"})
        ASSERT_EQ(omu_symtab_define(st, omu_mem_strdup(mctx, k), 1, value, omu_symexists_add),
                  OMU_R_SUCCESS);
    // A second allocation with the same text. Replacing must give the old key to the action and
    // keep this one; mixing them up would free one of them twice or never.
    char *again = omu_mem_strdup(mctx, "two");
    ASSERT_EQ(omu_symtab_define(st, again, 1, value, omu_symexists_replace), OMU_R_SUCCESS);
    ASSERT_EQ(omu_symtab_undefine(st, "one", 1), OMU_R_SUCCESS);
    // TearDown's destroy frees the rest; it checks that nothing leaks.
}

using SymtabDeath = Symtab;

// Type 0 stands for "any type" in lookup and undefine, so no entry may be defined with it.
TEST_F(SymtabDeath, TypeZeroDefinitionAndBadPolicy) {
    make(true);
    EXPECT_DEATH((void)omu_symtab_define(st, "a", 0, v(1), omu_symexists_reject),
                 "REQUIRE\\(type != 0\\) failed");
    // The define in the death check above ran in a child process, so "a" is still free here. It
    // must exist before the next line, so that the invalid policy is tried against an existing
    // entry.
    ASSERT_EQ(omu_symtab_define(st, "a", 1, v(1), omu_symexists_reject), OMU_R_SUCCESS);
    EXPECT_DEATH((void)omu_symtab_define(st, "a", 1, v(1), omu_symexists_t(7)), "INSIST");
}

}  // namespace
