// The command-channel symbol table: case folding, the three existence
// policies, removal during iteration and the undefine action's calls.
#include <gtest/gtest.h>
#include <omucc/symtab.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Records the keys passed to the undefine action. A multiset keeps repeats, so a key released
// twice would show as a count of 2.
struct Freed {
    std::multiset<std::string> keys;
};

// The undefine action of these tests. It owns the key at this point, and must copy it into the
// record before freeing it. The arg pointer is the test's Freed, which therefore has to outlive
// the table.
void free_key(char *key, unsigned int type, omucc_symvalue_t value, void *arg) {
    OMU_UNUSED(type);
    OMU_UNUSED(value);
    static_cast<Freed *>(arg)->keys.insert(key);
    free(key);
}

// Gives key0, key1 and so on; 16 bytes hold "key", ten digits and the final NUL.
std::string keyname(unsigned int i) {
    char k[16];
    snprintf(k, sizeof(k), "key%u", i);
    return k;
}

omucc_symvalue_t val(unsigned int v) {
    omucc_symvalue_t s;
    s.as_uinteger = v;
    return s;
}

TEST(Symtab, CaseInsensitiveKeysAreOne) {
    Freed freed;
    omucc_symtab_t *t = nullptr;
    ASSERT_EQ(omucc_symtab_create(7, free_key, &freed, OMU_FALSE, &t), OMU_R_SUCCESS);
    ASSERT_EQ(omucc_symtab_define(t, strdup("AbC"), 1, val(1), omucc_symexists_reject),
              OMU_R_SUCCESS);
    // A rejected define leaves the key with the caller, so the test frees dup itself. It keeps the
    // pointer for that, unlike the calls that pass strdup directly.
    char *dup = strdup("abc");
    EXPECT_EQ(omucc_symtab_define(t, dup, 1, val(2), omucc_symexists_reject), OMU_R_EXISTS);
    free(dup);
    omucc_symvalue_t v;
    // Type 0 matches an element of any type. The lookup below asks for type 2 and fails, although
    // the name is present with type 1.
    ASSERT_EQ(omucc_symtab_lookup(t, "ABC", 0, &v), OMU_R_SUCCESS);
    EXPECT_EQ(v.as_uinteger, 1u);
    EXPECT_EQ(omucc_symtab_lookup(t, "abc", 2, nullptr), OMU_R_NOTFOUND);
    // Replace calls the undefine action for the old element.
    ASSERT_EQ(omucc_symtab_define(t, strdup("abc"), 1, val(3), omucc_symexists_replace),
              OMU_R_SUCCESS);
    // The old element is released under the spelling it was defined with, "AbC", and not under
    // that of the replacement.
    EXPECT_EQ(freed.keys.count("AbC"), 1u);
    ASSERT_EQ(omucc_symtab_lookup(t, "aBc", 1, &v), OMU_R_SUCCESS);
    EXPECT_EQ(v.as_uinteger, 3u);
    omucc_symtab_destroy(&t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(freed.keys.count("abc"), 1u);

    omucc_symtab_t *cs = nullptr;
    // With no undefine action the table does not free keys, so an array on the stack can serve as
    // one.
    ASSERT_EQ(omucc_symtab_create(7, nullptr, nullptr, OMU_TRUE, &cs), OMU_R_SUCCESS);
    char key[] = "AbC";
    ASSERT_EQ(omucc_symtab_define(cs, key, 1, val(1), omucc_symexists_reject), OMU_R_SUCCESS);
    EXPECT_EQ(omucc_symtab_lookup(cs, "abc", 0, nullptr), OMU_R_NOTFOUND);
    EXPECT_EQ(omucc_symtab_lookup(cs, "AbC", 0, nullptr), OMU_R_SUCCESS);
    omucc_symtab_destroy(&cs);
}

TEST(Symtab, AddPolicyKeepsBothNewestFirst) {
    Freed freed;
    omucc_symtab_t *t = nullptr;
    ASSERT_EQ(omucc_symtab_create(1, free_key, &freed, OMU_TRUE, &t), OMU_R_SUCCESS);
    ASSERT_EQ(omucc_symtab_define(t, strdup("k"), 1, val(1), omucc_symexists_add), OMU_R_SUCCESS);
    ASSERT_EQ(omucc_symtab_define(t, strdup("k"), 1, val(2), omucc_symexists_add), OMU_R_SUCCESS);
    omucc_symvalue_t v;
    ASSERT_EQ(omucc_symtab_lookup(t, "k", 1, &v), OMU_R_SUCCESS);
    EXPECT_EQ(v.as_uinteger, 2u);
    // Removes only the newest of the two elements, which uncovers the older one with value 1.
    ASSERT_EQ(omucc_symtab_undefine(t, "k", 1), OMU_R_SUCCESS);
    ASSERT_EQ(omucc_symtab_lookup(t, "k", 1, &v), OMU_R_SUCCESS);
    EXPECT_EQ(v.as_uinteger, 1u);
    ASSERT_EQ(omucc_symtab_undefine(t, "k", 0), OMU_R_SUCCESS);
    EXPECT_EQ(omucc_symtab_undefine(t, "k", 0), OMU_R_NOTFOUND);
    // Both copies of "k" went through the action, one for each successful undefine.
    EXPECT_EQ(freed.keys.count("k"), 2u);
    omucc_symtab_destroy(&t);
}

TEST(Symtab, ForeachRemovesAndDestroyFreesEachKeyOnce) {
    Freed freed;
    omucc_symtab_t *t = nullptr;
    ASSERT_EQ(omucc_symtab_create(3, free_key, &freed, OMU_FALSE, &t), OMU_R_SUCCESS);
    for (unsigned int i = 0; i < 50; i++) {
        ASSERT_EQ(
            omucc_symtab_define(t, strdup(keyname(i).c_str()), 1, val(i), omucc_symexists_reject),
            OMU_R_SUCCESS);
    }
    // Remove the odd values; then the rest go at destroy.
    omucc_symtab_foreach(
        t,
        [](char *, unsigned int, omucc_symvalue_t v, void *) -> omu_boolean_t {
            // Returning true asks the table to drop the element during the walk. Of the values 0
            // to 49, the odd ones are 25.
            return v.as_uinteger % 2 == 1;
        },
        nullptr);
    EXPECT_EQ(freed.keys.size(), 25u);
    // The walk took key3 and left key4, which is also found in upper case because this table folds
    // case.
    EXPECT_EQ(omucc_symtab_lookup(t, "key3", 0, nullptr), OMU_R_NOTFOUND);
    EXPECT_EQ(omucc_symtab_lookup(t, "KEY4", 0, nullptr), OMU_R_SUCCESS);
    unsigned int seen = 0;
    omucc_symtab_foreach(
        t,
        [](char *, unsigned int, omucc_symvalue_t, void *arg) -> omu_boolean_t {
            ++*static_cast<unsigned int *>(arg);
            // Returning false keeps the element, so this second walk only counts the survivors.
            return OMU_FALSE;
        },
        &seen);
    EXPECT_EQ(seen, 25u);
    omucc_symtab_destroy(&t);
    EXPECT_EQ(freed.keys.size(), 50u);
    // The total of 50 alone could hide one key freed twice and another missed; a count of 1 for
    // each name rules that out.
    for (unsigned int i = 0; i < 50; i++) EXPECT_EQ(freed.keys.count(keyname(i)), 1u);
}

}  // namespace
