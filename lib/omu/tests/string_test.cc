// Bounded text writes (complete or all '^'), their truncating twins,
// strlcpy/strlcat, field splitting, region duplication and text to
// 64-bit integers.
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <omu/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The explicit length lets a buffer with no NUL in it be compared, such as one filled with '^' to
// its last byte; building the string from the pointer alone would read on until some NUL turned
// up.
std::string bytes(const char *p, size_t n) {
    return std::string(p, n);
}

// Size counts the terminating NUL, which sets the limits in the rows: "hello" has 5 characters, so
// size 6 succeeds and size 5 fails, and "abc" plus "defg" makes 7 characters and needs 8.
TEST(String, BoundedWritesSucceedOrFillWithCarets) {
    struct {
        const char *what;
        // Must stay below the 16 bytes of target, since the byte at index size is read after the
        // call.
        size_t size;
        const char *initial;  // target contents before an append
        const char *source;
        omu_result_t result;
        // A null pointer marks a row that must fail and selects the check for carets instead.
        const char *text;  // expected text on success
    } cases[] = {
        {"copy", 6, "", "hello", OMU_R_SUCCESS, "hello"},
        {"copy", 5, "", "hello", OMU_R_NOSPACE, nullptr},
        {"copy", 1, "", "", OMU_R_SUCCESS, ""},
        {"copy", 1, "", "x", OMU_R_NOSPACE, nullptr},
        {"append", 8, "abc", "defg", OMU_R_SUCCESS, "abcdefg"},
        {"append", 7, "abc", "defg", OMU_R_NOSPACE, nullptr},
        {"append", 4, "abc", "", OMU_R_SUCCESS, "abc"},
        {"printf", 6, "", "hello", OMU_R_SUCCESS, "hello"},
        {"printf", 5, "", "hello", OMU_R_NOSPACE, nullptr},
    };
    for (auto &c : cases) {
        char target[16];
        // The dots go in before the initial text, so that a write beyond size shows up as a
        // changed byte. The initial text and its NUL have to fit within size, or they would
        // overwrite the dot that is checked at the end.
        memset(target, '.', sizeof(target));
        strcpy(target, c.initial);
        omu_result_t r;
        std::string w = c.what;
        if (w == "copy")
            r = omu_string_copy(target, c.size, c.source);
        else if (w == "append")
            r = omu_string_append(target, c.size, c.source);
        else
            r = omu_string_printf(target, c.size, "%s", c.source);
        SCOPED_TRACE(w + " " + c.source + " size " + std::to_string(c.size));
        EXPECT_EQ(r, c.result);
        // On failure all size bytes are '^', the last one included, so there is no NUL to stop a C
        // string comparison and the bytes are compared by count.
        if (c.text != nullptr)
            EXPECT_STREQ(target, c.text);
        else
            EXPECT_EQ(bytes(target, c.size), std::string(c.size, '^'));
        EXPECT_EQ(target[c.size], '.');  // nothing beyond size is touched
    }
}

TEST(String, PrintfFormats) {
    char target[32];
    EXPECT_EQ(omu_string_printf(target, sizeof(target), "%s/%d/%04x", "a", -5, 255u),
              OMU_R_SUCCESS);
    EXPECT_STREQ(target, "a/-5/00ff");
}

TEST(String, TruncatingTwinsCut) {
    char target[8];
    // Size 5 holds 4 characters and the NUL, so the "o" is dropped.
    omu_string_copy_truncate(target, 5, "hello");
    EXPECT_STREQ(target, "hell");
    omu_string_copy_truncate(target, 1, "hello");
    EXPECT_STREQ(target, "");

    strcpy(target, "ab");
    // "ab" uses 2 of the 4 characters that fit in size 5, which leaves room for "cd" only. The
    // next append finds the target full and leaves it as it is.
    omu_string_append_truncate(target, 5, "cdef");
    EXPECT_STREQ(target, "abcd");
    omu_string_append_truncate(target, 5, "zz");
    EXPECT_STREQ(target, "abcd");

    // The whole text "1234-5678" would take 9 characters; size 6 keeps the first 5.
    omu_string_printf_truncate(target, 6, "%d-%d", 1234, 5678);
    EXPECT_STREQ(target, "1234-");
}

TEST(String, Strlcpy) {
    char dst[8] = "xxxxxxx";
    // With size 0 nothing is written, not even a NUL, and the result is still the length of the
    // source. A result not less than size therefore tells the caller that the text was cut, as
    // with 6 against size 4 below.
    EXPECT_EQ(omu_string_strlcpy(dst, "abc", 0), 3u);
    EXPECT_STREQ(dst, "xxxxxxx");
    EXPECT_EQ(omu_string_strlcpy(dst, "abcdef", 4), 6u);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(omu_string_strlcpy(dst, "ab", 8), 2u);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(omu_string_strlcpy(dst, "abcdef", 1), 6u);
    EXPECT_STREQ(dst, "");
}

TEST(String, Strlcat) {
    char dst[8];
    memcpy(dst, "abcd", 4);  // no NUL within the 4 bytes looked at
    // Without a NUL inside size, size itself counts as the length of the target: 4 + 3 = 7, and
    // nothing is appended.
    EXPECT_EQ(omu_string_strlcat(dst, "xyz", 4), 7u);
    EXPECT_EQ(bytes(dst, 4), "abcd");

    strcpy(dst, "ab");
    // The result is the length the full text would have had, 2 + 6 = 8, while size 6 leaves room
    // for just "cde" after "ab".
    EXPECT_EQ(omu_string_strlcat(dst, "cdefgh", 6), 8u);
    EXPECT_STREQ(dst, "abcde");
    strcpy(dst, "ab");
    EXPECT_EQ(omu_string_strlcat(dst, "cd", 8), 4u);
    EXPECT_STREQ(dst, "abcd");
    strcpy(dst, "ab");
    EXPECT_EQ(omu_string_strlcat(dst, "cd", 3), 4u);  // room only for the NUL
    EXPECT_STREQ(dst, "ab");
}

// Two delimiters in a row, or one at the end, yield an empty field, and an empty text yields one
// empty field rather than none. An empty delimiter set leaves the text whole.
TEST(String, Separate) {
    struct {
        const char *text, *delim;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}}, {"a b\tc", " \t", {"a", "b", "c"}},
        {"abc", "", {"abc"}},          {"", ",", {""}},
        {"a,", ",", {"a", ""}},
    };
    for (auto &c : cases) {
        // The texts in the table are literals, which must not be modified, so the splitter gets a
        // writable copy.
        char buf[32];
        strcpy(buf, c.text);
        char *p = buf;
        std::vector<std::string> got;
        while (char *f = omu_string_separate(&p, c.delim)) got.push_back(f);
        EXPECT_EQ(got, c.fields) << c.text;
        // The last field sets the pointer to null, and a null pointer makes the next call return
        // null; that is what ends the loop above.
        EXPECT_EQ(p, nullptr);
    }
    char *none = nullptr;
    EXPECT_EQ(omu_string_separate(&none, ","), nullptr);
}

TEST(String, Regiondup) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    unsigned char data[] = {'a', 'b', 0, 'c'};
    omu_region_t r = {data, 4};
    char *s = omu_string_regiondup(mctx, &r);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab");  // the embedded NUL ends the text
    // The string comparison stops at the embedded NUL, so the byte after it and the added
    // terminator at index 4 are checked one by one.
    EXPECT_EQ(s[3], 'c');
    EXPECT_EQ(s[4], '\0');
    omu_mem_free(mctx, s);
    // An empty region still gives an allocated string, holding just the NUL, which has to be freed
    // like the other one.
    r.length = 0;
    s = omu_string_regiondup(mctx, &r);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    omu_mem_free(mctx, s);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    omu_mem_destroy(&mctx);
}

// Base 0 chooses by prefix: "0x" or "0X" is hexadecimal, a leading "0" octal (017 is 1*8 + 7 =
// 15), anything else decimal. Letters count as digits from 10 up in either case, so "zz" in base
// 36 is 35*36 + 35 = 1295. Bases 1, -1 and 37 are refused.
TEST(String, Touint64) {
    struct {
        const char *text;
        int base;
        uint64_t value;
        // Tells a real zero from a failure, as both return 0: "0" ends at offset 1, while
        // overflow, a bad base or a text without digits leaves the end at 0.
        ptrdiff_t end;  // offset of *end in the text
    } cases[] = {
        {"0x1F", 0, 31, 4},
        {"0X1f", 0, 31, 4},
        {"017", 0, 15, 3},
        {"17", 0, 17, 2},
        {"0", 0, 0, 1},
        {"0x1F", 16, 0, 1},  // an explicit base 16 keeps the "0x": stops at x
        {"zz", 36, 1295, 2},
        {"ZZ", 36, 1295, 2},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 0},  // overflow
        {"99999999999999999999999", 10, 0, 0},
        {"ffffffffffffffff", 16, UINT64_MAX, 16},
        {"10000000000000000", 16, 0, 0},
        {"   ", 10, 0, 0},
        {"", 10, 0, 0},
        {"  \t+42xyz", 10, 42, 6},
        {"-5", 10, 0, 0},
        {"129", 8, 10, 2},  // 9 is no octal digit
        {"101", 2, 5, 3},
        {"12", 1, 0, 0},
        {"12", -1, 0, 0},
        {"12", 37, 0, 0},
        {"+", 10, 0, 0},
        // Skipped white space, a sign or a "0x" prefix with no digit after
        // it reads nothing: *end stays at the start of the text.
        {"  x", 10, 0, 0},
        {"+x", 10, 0, 0},
        {" +-5", 10, 0, 0},
        {"\t-5", 10, 0, 0},
        {"0xg", 0, 0, 0},
        {" 0x", 0, 0, 0},
        {"+0x 1", 0, 0, 0},
        {"0x1g", 0, 1, 3},
        {"08", 0, 0, 1},  // the "0" prefix is itself a digit
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        // Starts as null and not as buf, so that a row expecting offset 0 cannot pass just because
        // the call left end alone.
        char *end = nullptr;
        EXPECT_EQ(omu_string_touint64(buf, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - buf, c.end) << c.text << " base " << c.base;
    }
}

// Each death statement runs in a child process, so target is unchanged in this one. The second
// pattern escapes its parentheses because it is matched as a regular expression.
TEST(StringDeathTest, Preconditions) {
    char target[4] = "abc";  // holds 3 characters: not shorter than size 3
    EXPECT_DEATH((void)omu_string_append(target, 3, "x"), "REQUIRE");
    EXPECT_DEATH((void)omu_string_copy(target, 0, "x"), "REQUIRE\\(size > 0U\\)");
}

}  // namespace
