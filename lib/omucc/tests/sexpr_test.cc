// Command-channel values and association lists: ownership, definition
// order, lookups of the wrong kind, and the two printers' texts.
#include <gtest/gtest.h>
#include <omucc/alist.h>
#include <omucc/sexpr.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Owns one value for the length of a test, so a failed ASSERT that returns early still releases
// it. The destructor hands over the address of the pointer, and does so too while it is still
// null.
struct Tree {
    omucc_sexpr_t *s = nullptr;
    ~Tree() { omucc_sexpr_free(&s); }
};

// Collects what f writes to a stream in memory, so a printer's whole output can be compared as one
// string.
template <typename F>
std::string printed(F f) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    f(out);
    // The buffer and its length can be relied on only after a flush or close, so the close must
    // come before the copy. The buffer is then the caller's to free.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Points at the caller's bytes without copying them; rend is one past the last byte. The length is
// passed in because test data may hold a NUL, where strlen would stop short.
omucc_region_t region(const char *bytes, size_t n) {
    omucc_region_t r;
    r.rstart = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes));
    r.rend = r.rstart + n;
    return r;
}

TEST(Sexpr, BinaryCells) {
    omucc_region_t empty = region("", 0);
    Tree e;
    e.s = omucc_sexpr_frombinary(&empty);
    ASSERT_NE(e.s, nullptr);
    EXPECT_TRUE(omucc_sexpr_binaryp(e.s));
    EXPECT_EQ(OMUCC_REGION_SIZE(*omucc_sexpr_tobinary(e.s)), 0u);
    EXPECT_STREQ(omucc_sexpr_tostring(e.s), "");

    omucc_region_t withnul = region("ab\0cd", 5);
    Tree b;
    b.s = omucc_sexpr_frombinary(&withnul);
    // The string view ends at the embedded NUL, while the region still reports all five bytes.
    EXPECT_STREQ(omucc_sexpr_tostring(b.s), "ab");
    EXPECT_EQ(OMUCC_REGION_SIZE(*omucc_sexpr_tobinary(b.s)), 5u);
    // The NUL makes the printer choose hex, two digits a byte: 61 62 00 63 64. The printable text
    // below comes out in single quotes instead.
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(b.s, f); }), "0x6162006364");
    omucc_region_t text = region("hi there", 8);
    Tree t;
    t.s = omucc_sexpr_frombinary(&text);
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(t.s, f); }), "'hi there'");
}

TEST(Sexpr, PrintListsAndPairs) {
    Tree list;
    // The list starts as a null pointer, which is the empty list, so the first append has to store
    // the new head through the address.
    ASSERT_NE(omucc_sexpr_addtolist(&list.s, omucc_sexpr_fromstring("a")), nullptr);
    ASSERT_NE(omucc_sexpr_addtolist(&list.s, omucc_sexpr_fromstring("b")), nullptr);
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(list.s, f); }), "(\"a\" \"b\")");
    Tree pair;
    // The tail is a string and not a list, which is what brings out the dot in the printed form.
    pair.s = omucc_sexpr_cons(omucc_sexpr_fromstring("a"), omucc_sexpr_fromstring("b"));
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(pair.s, f); }), "(\"a\" . \"b\")");
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(nullptr, f); }), "nil");
    // The constant is not put in a Tree, so this test does not free it.
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(omucc_sexpr_tconst(), f); }), "t");
    EXPECT_TRUE(omucc_sexpr_listp(nullptr));
    EXPECT_TRUE(omucc_sexpr_emptyp(nullptr));
    EXPECT_FALSE(omucc_sexpr_listp(omucc_sexpr_tconst()));
}

TEST(Alist, DefineKeepsOrderAndReplacesInPlace) {
    Tree t;
    t.s = omucc_alist_create();
    EXPECT_TRUE(omucc_alist_emptyp(t.s));
    ASSERT_NE(omucc_alist_definestring(t.s, "x", "1"), nullptr);
    ASSERT_NE(omucc_alist_definestring(t.s, "y", "2"), nullptr);
    // The second definition of x must change the value where it stands: x stays ahead of y in the
    // text below.
    ASSERT_NE(omucc_alist_definestring(t.s, "x", "3"), nullptr);
    EXPECT_EQ(printed([&](FILE *f) { omucc_sexpr_print(t.s, f); }),
              "(\"*alist*\" (\"x\" . \"3\") (\"y\" . \"2\"))");
    char *s = nullptr;
    EXPECT_EQ(omucc_alist_lookupstring(t.s, "x", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "3");
    // The key is there but holds a string, so the binary lookup reports EXISTS and not NOTFOUND.
    // The next line shows that keys are case-sensitive.
    EXPECT_EQ(omucc_alist_lookupbinary(t.s, "x", nullptr), OMU_R_EXISTS);
    EXPECT_EQ(omucc_alist_lookupstring(t.s, "X", nullptr), OMU_R_NOTFOUND);

    // Bound to the empty list: lookup cannot tell it from absent, assq can.
    ASSERT_NE(omucc_alist_define(t.s, "nil", nullptr), nullptr);
    EXPECT_EQ(omucc_alist_lookup(t.s, "nil"), nullptr);
    EXPECT_NE(omucc_alist_assq(t.s, "nil"), nullptr);
    EXPECT_EQ(omucc_alist_assq(t.s, "absent"), nullptr);

    omucc_alist_delete(t.s, "x");
    // Deleting an absent key must do no harm.
    omucc_alist_delete(t.s, "absent");
    EXPECT_EQ(omucc_alist_assq(t.s, "x"), nullptr);
    omucc_region_t r = region("z", 1);
    ASSERT_NE(omucc_alist_definebinary(t.s, "b", &r), nullptr);
    omucc_region_t *got = nullptr;
    EXPECT_EQ(omucc_alist_lookupbinary(t.s, "b", &got), OMU_R_SUCCESS);
    EXPECT_EQ(OMUCC_REGION_SIZE(*got), 1u);
}

TEST(Alist, PrettyPrint) {
    Tree t;
    t.s = omucc_alist_create();
    omucc_sexpr_t *inner = omucc_alist_create();
    ASSERT_NE(omucc_alist_define(t.s, "_ctrl", inner), nullptr);
    // The inner list is filled after it was attached, and the entry shows up in the outer list's
    // output, so define must keep the pointer and not a copy.
    ASSERT_NE(omucc_alist_definestring(inner, "_ser", "1"), nullptr);
    omucc_sexpr_t *list = nullptr;
    ASSERT_NE(omucc_sexpr_addtolist(&list, omucc_sexpr_fromstring("a")), nullptr);
    ASSERT_NE(omucc_alist_define(t.s, "l", list), nullptr);
    EXPECT_EQ(printed([&](FILE *f) { omucc_alist_prettyprint(t.s, 0, f); }),
              "{\n    _ctrl => {\n        _ser => \"1\"\n    },\n    l => (\n        \"a\"\n    "
              ")\n}");
}

}  // namespace
