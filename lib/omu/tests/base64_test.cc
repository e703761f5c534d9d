// Tests of base64: the RFC 4648 vectors, line breaking, the pad-bit and
// padding checks, decoding from a lexer, and agreement with coreutils.
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <string>

#include "encoding_peer.h"

namespace {

using namespace encoding_peer;

std::string encode(const std::string &data, int wordlength, const char *brk) {
    return encoding_peer::encode(omu_base64_totext, data, wordlength, brk);
}

omu_result_t decode(const char *text, std::string *data) {
    return encoding_peer::decode(omu_base64_decodestring, text, data);
}

// RFC 4648 section 10.
TEST(Base64, RfcVectors) {
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v[0], 1000, "\n"), v[1]);
        std::string data;
        EXPECT_EQ(decode(v[1], &data), OMU_R_SUCCESS) << v[1];
        EXPECT_EQ(data, v[0]);
    }
    EXPECT_EQ(encode(std::string(1, '\0'), 64, "\n"), "AA==");
}

TEST(Base64, LineBreaks) {
    std::string data = random_bytes(90, 1);  // 120 characters
    std::string text = encode(data, 64, "\n");
    ASSERT_EQ(text.size(), 121U);
    EXPECT_EQ(text.find('\n'), 60U);
    EXPECT_NE(text.back(), '\n');
    // A short final group goes on a line of its own after a break.
    text = encode(random_bytes(91, 1), 64, "\n");
    ASSERT_EQ(text.size(), 60 + 1 + 60 + 1 + 4U);
    EXPECT_EQ(text[60], '\n');
    EXPECT_EQ(text[121], '\n');
    EXPECT_EQ(text.substr(124), "==");
    // Word lengths below 4 are 4: one group per line.
    EXPECT_EQ(encode("foobar", 0, "\n"), "Zm9v\nYmFy");
    EXPECT_EQ(encode("foobarx", -5, " "), "Zm9v YmFy eA==");
    EXPECT_EQ(encode("foobar", 8, "\n"), "Zm9v\nYmFy");
    EXPECT_EQ(encode("foobar", 9, "\n"), "Zm9vYmFy");
    EXPECT_EQ(encode("foobar", 64, "--"), "Zm9vYmFy");
}

TEST(Base64, DecodeChecks) {
    struct {
        const char *text;
        omu_result_t result;
        const char *data;
    } cases[] = {
        {"Zg==", OMU_R_SUCCESS, "f"},       {" Zm9v\nYmFy\r\n\t", OMU_R_SUCCESS, "foobar"},
        {"Zh==", OMU_R_BADBASE64, ""},       // pad bits not zero
        {"Zm9=", OMU_R_BADBASE64, ""},       // low 2 bits of the third digit
        {"Zg", OMU_R_BADBASE64, ""},         // no pad characters
        {"Zg=", OMU_R_BADBASE64, ""},        // incomplete group
        {"Zg==Zg==", OMU_R_BADBASE64, "f"},  // data after a padded group
        {"Zg==\n", OMU_R_SUCCESS, "f"},     {"Z===", OMU_R_BADBASE64, ""},
        {"====", OMU_R_BADBASE64, ""},      {"Zg=a", OMU_R_BADBASE64, ""},
        {"Zm 9v", OMU_R_SUCCESS, "foo"},    {"Zm9v!", OMU_R_BADBASE64, "foo"},
        {"Zm-v", OMU_R_BADBASE64, ""},
    };
    for (const auto &c : cases) {
        std::string data;
        EXPECT_EQ(decode(c.text, &data), c.result) << c.text;
        EXPECT_EQ(data, c.data) << c.text;
    }
}

TEST(Base64, OutOfSpace) {
    membuf small(6);
    std::string foobar = "foobar";
    omu_region_t r = region_of(foobar);
    EXPECT_EQ(omu_base64_totext(&r, 64, "\n", &small.b), OMU_R_NOSPACE);
    EXPECT_EQ(small.used(), "Zm9v");  // what fitted stays
    EXPECT_EQ(r.length, 3U);

    membuf full(2);
    EXPECT_EQ(omu_base64_decodestring("Zm9v", &full.b), OMU_R_NOSPACE);
    EXPECT_EQ(full.b.used, 0U);
}

TEST(Base64, FromLexer) {
    {
        lexer lx("Zm9v\n");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, 2), OMU_R_BADBASE64);
    }
    {
        lexer lx("Zm9v\n");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, 4), OMU_R_UNEXPECTEDEND);
    }
    {
        // Words and lines inside parentheses join; the end of line that
        // ends an unbounded read is left for the caller.
        lexer lx("Zm9v ( YmFy\n  YmF6 ) ; comment\nnext");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "foobarbaz");
        EXPECT_EQ(lx.next(), omu_tokentype_eol);
        EXPECT_EQ(lx.next(), omu_tokentype_string);
    }
    {
        lexer lx("Zm9vYmFy Zm9v\n");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, 6), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "foobar");
        EXPECT_EQ(lx.next(), omu_tokentype_string);
    }
    {
        lexer lx("Zm9v\n");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, 0), OMU_R_SUCCESS);
        EXPECT_EQ(out.b.used, 0U);
        EXPECT_EQ(lx.next(), omu_tokentype_string);
    }
    {
        lexer lx("");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(lx.next(), omu_tokentype_eof);
    }
    {
        // After a padded group the read stops; the rest is the caller's.
        lexer lx("Zg== Zm9v\n");
        membuf out(16);
        EXPECT_EQ(omu_base64_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "f");
        EXPECT_EQ(lx.next(), omu_tokentype_string);
    }
}

// Random data of many lengths against coreutils, both ways: our text is
// byte for byte theirs (76 characters a line), and each decodes the other's.
TEST(Base64, AgreesWithCoreutils) {
    if (!have("base64")) GTEST_SKIP() << "coreutils base64 not found";
    for (size_t n : {0, 1, 2, 3, 56, 57, 58, 1000, 4097}) {
        ASSERT_NO_FATAL_FAILURE(agrees_with("base64", omu_base64_totext, omu_base64_decodestring,
                                            76, n, static_cast<unsigned int>(n) + 7));
    }
}

}  // namespace
