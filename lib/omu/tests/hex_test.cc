// Tests of hexadecimal: the RFC 4648 vectors, line breaking, either case,
// decoding from a lexer and a string, and agreement with coreutils.
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <omu/result.h>

#include <string>

#include "encoding_peer.h"

namespace {

using namespace encoding_peer;

// Checks the hexadecimal encoder and decoder by passing the library functions to the shared
// helpers of encoding_peer, which these two wrappers bind to hex. Most tests compare whole strings
// in both directions. The space and lexer tests call the library directly, because they also look
// at what is left in the input region, the output buffer or the token stream after a call.
std::string encode(const std::string &data, int wordlength, const char *brk) {
    return encoding_peer::encode(omu_hex_totext, data, wordlength, brk);
}

// Returns the result code and fills in the bytes decoded, also on failure, so tests can see what
// was written before the error.
omu_result_t decode(const char *text, std::string *data) {
    return encoding_peer::decode(omu_hex_decodestring, text, data);
}

// RFC 4648 section 10.
TEST(Hex, RfcVectors) {
    const char *vectors[][2] = {{"", ""},
                                {"f", "66"},
                                {"fo", "666F"},
                                {"foo", "666F6F"},
                                {"foob", "666F6F62"},
                                {"fooba", "666F6F6261"},
                                {"foobar", "666F6F626172"}};
    for (const auto &v : vectors) {
        // The width of 1000 is far beyond the longest text, so no break is inserted.
        EXPECT_EQ(encode(v[0], 1000, "\n"), v[1]);
        std::string data;
        EXPECT_EQ(decode(v[1], &data), OMU_R_SUCCESS) << v[1];
        EXPECT_EQ(data, v[0]);
    }
}

TEST(Hex, LineBreaks) {
    // Widths 0 and 4 both give one byte per group, while 5 gives two (four digits). A byte's
    // digits are never split, and no break follows the last group.
    EXPECT_EQ(encode("foo", 0, "\n"), "66\n6F\n6F");
    EXPECT_EQ(encode("foo", 4, "\n"), "66\n6F\n6F");
    EXPECT_EQ(encode("foo", 5, " "), "666F 6F");
    // The length is given because the data starts with a zero byte.
    EXPECT_EQ(encode(std::string("\x00\xff\x0a", 3), 100, " "), "00FF0A");
}

TEST(Hex, DecodeChecks) {
    struct {
        const char *text;
        omu_result_t result;
        const char *data;
    } cases[] = {
        {"0a", OMU_R_SUCCESS, "\x0a"},      {"0A", OMU_R_SUCCESS, "\x0a"},
        {"6 6\n6f\t", OMU_R_SUCCESS, "fo"}, {"0", OMU_R_BADHEX, ""},
        {"0g", OMU_R_BADHEX, ""},           {"660x", OMU_R_BADHEX, "f"},
        {"666", OMU_R_BADHEX, "f"},
    };
    // White space may stand even between the two digits of a byte. Whole bytes before an error
    // stay in the output: "666" yields "f" and then fails on the lone digit.
    for (const auto &c : cases) {
        std::string data;
        EXPECT_EQ(decode(c.text, &data), c.result) << c.text;
        EXPECT_EQ(data, c.data) << c.text;
    }
}

TEST(Hex, OutOfSpace) {
    membuf small(3);
    std::string foo = "foo";
    omu_region_t r = region_of(foo);
    // After "66" one of the three bytes is free, too few for "6F". The region has moved past the
    // one byte encoded, leaving 2.
    EXPECT_EQ(omu_hex_totext(&r, 100, "\n", &small.b), OMU_R_NOSPACE);
    EXPECT_EQ(small.used(), "66");
    EXPECT_EQ(r.length, 2U);

    membuf full(1);
    EXPECT_EQ(omu_hex_decodestring("6666", &full.b), OMU_R_NOSPACE);
    EXPECT_EQ(full.used(), "f");
}

TEST(Hex, FromLexer) {
    {
        lexer lx("AABB CC\n");
        membuf out(16);
        // The count is in bytes, not digits. Reading stops once two bytes are complete, so CC is
        // still there as the next token.
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, 2), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "\xaa\xbb");
        EXPECT_EQ(lx.next(), omu_tokentype_string);
    }
    {
        lexer lx("AABBCC\n");
        membuf out(16);
        // Here the word runs on past the two bytes asked for, which is an error rather than a
        // remainder.
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, 2), OMU_R_BADHEX);
    }
    {
        lexer lx("AABB\n");
        membuf out(16);
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, 3), OMU_R_UNEXPECTEDEND);
    }
    {
        lexer lx("aa ( bb\n cc ) ; x\nnext");
        membuf out(16);
        // A length of -1 reads to the end of the line. The parentheses carry the data over a
        // newline, the text after the semicolon is skipped, and the end-of-line token is left for
        // the caller.
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "\xaa\xbb\xcc");
        EXPECT_EQ(lx.next(), omu_tokentype_eol);
    }
    {
        // A byte's two digits may stand in two words; an odd count is bad.
        lexer lx("a b\n");
        membuf out(16);
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "\xab");
    }
    {
        lexer lx("a bc\n");
        membuf out(16);
        EXPECT_EQ(omu_hex_tobuffer(lx.lex, &out.b, -1), OMU_R_BADHEX);
    }
}

// Random data against coreutils `basenc --base16`: our text (76 characters
// a line) is byte for byte theirs, and each decodes the other's.
TEST(Hex, AgreesWithCoreutils) {
    if (!have("basenc")) GTEST_SKIP() << "coreutils basenc not found";
    // 38 bytes make 76 digits, exactly one full line, so 37, 38 and 39 test the text just below,
    // at and above a line's end.
    for (size_t n : {0, 1, 37, 38, 39, 1000, 4000}) {
        ASSERT_NO_FATAL_FAILURE(agrees_with("basenc --base16", omu_hex_totext, omu_hex_decodestring,
                                            76, n, static_cast<unsigned int>(n) + 5));
    }
}

}  // namespace
