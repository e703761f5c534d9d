// Tests of base32 and base32hex: the RFC 4648 vectors, line breaking,
// either case, the pad checks, decoding from a lexer, a string and a
// region, and agreement with coreutils.
#include <gtest/gtest.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <string>

#include "encoding_peer.h"

namespace {

using namespace encoding_peer;

using decoderegion_t = omu_result_t (*)(omu_region_t *, omu_buffer_t *);

// RFC 4648 section 10.
TEST(Base32, RfcVectors) {
    const char *vectors[][3] = {
        {"", "", ""},
        {"f", "MY======", "CO======"},
        {"fo", "MZXQ====", "CPNG===="},
        {"foo", "MZXW6===", "CPNMU==="},
        {"foob", "MZXW6YQ=", "CPNMUOG="},
        {"fooba", "MZXW6YTB", "CPNMUOJ1"},
        {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(omu_base32_totext, v[0], -1, "\n"), v[1]);
        EXPECT_EQ(encode(omu_base32hex_totext, v[0], -1, "\n"), v[2]);
        std::string data;
        EXPECT_EQ(decode(omu_base32_decodestring, v[1], &data), OMU_R_SUCCESS) << v[1];
        EXPECT_EQ(data, v[0]);
        EXPECT_EQ(decode(omu_base32hex_decodestring, v[2], &data), OMU_R_SUCCESS) << v[2];
        EXPECT_EQ(data, v[0]);
        // Either case decodes; a region is read byte for byte.
        std::string lower = v[1];
        for (char &c : lower) c = static_cast<char>(tolower(c));
        EXPECT_EQ(decode(omu_base32_decodestring, lower.c_str(), &data), OMU_R_SUCCESS);
        EXPECT_EQ(data, v[0]);
        membuf out(64);
        std::string hex = v[2];
        omu_region_t r = region_of(hex);
        EXPECT_EQ(omu_base32hex_decoderegion(&r, &out.b), OMU_R_SUCCESS);
        EXPECT_EQ(r.length, 0U);
        EXPECT_EQ(out.used(), v[0]);
    }
    EXPECT_EQ(encode(omu_base32_totext, std::string(1, '\0'), -1, ""), "AA======");
}

TEST(Base32, LineBreaks) {
    std::string ten = "0123456789";  // two groups
    EXPECT_EQ(encode(omu_base32_totext, ten, 0, "\n"), "GAYTEMZU\nGU3DOOBZ");
    EXPECT_EQ(encode(omu_base32_totext, ten, 7, "\n"), "GAYTEMZU\nGU3DOOBZ");
    EXPECT_EQ(encode(omu_base32_totext, ten, 16, "\n"), "GAYTEMZU\nGU3DOOBZ");
    EXPECT_EQ(encode(omu_base32_totext, ten, 17, "\n"), "GAYTEMZUGU3DOOBZ");
    // A negative word length writes one unbroken line.
    std::string text = encode(omu_base32_totext, random_bytes(500, 3), -1, "\n");
    EXPECT_EQ(text.size(), 800U);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(encode(omu_base32_totext, "01234567", 8, " "), "GAYTEMZU GU3DO===");
}

TEST(Base32, DecodeChecks) {
    struct {
        decodestring_t fn;
        const char *text;
        omu_result_t result;
        const char *data;
    } cases[] = {
        {omu_base32_decodestring, "MZXQ====", OMU_R_SUCCESS, "fo"},
        {omu_base32_decodestring, "mzxw6===", OMU_R_SUCCESS, "foo"},
        {omu_base32_decodestring, "MzXw6===", OMU_R_SUCCESS, "foo"},
        {omu_base32_decodestring, "MZXW 6===\n", OMU_R_SUCCESS, "foo"},
        {omu_base32_decodestring, "MZ======", OMU_R_BADBASE32, ""},  // low 2 bits of 2nd
        {omu_base32_decodestring, "MZXR====", OMU_R_BADBASE32, ""},  // low 4 bits of 4th
        {omu_base32_decodestring, "MZXW7===", OMU_R_BADBASE32, ""},  // low bit of 5th
        {omu_base32_decodestring, "MZXW6YR=", OMU_R_BADBASE32, ""},  // low 3 bits of 7th
        {omu_base32_decodestring, "M=======", OMU_R_BADBASE32, ""},  // 1 digit
        {omu_base32_decodestring, "MZX=====", OMU_R_BADBASE32, ""},  // 3 digits
        {omu_base32_decodestring, "MZXW6Y==", OMU_R_BADBASE32, ""},  // 6 digits
        {omu_base32_decodestring, "========", OMU_R_BADBASE32, ""},  // 0 digits
        {omu_base32_decodestring, "MZXQ===A", OMU_R_BADBASE32, ""},  // digit after pad
        {omu_base32_decodestring, "MY======MY======", OMU_R_BADBASE32, "f"},
        {omu_base32_decodestring, "MZXW6", OMU_R_BADBASE32, ""},           // incomplete group
        {omu_base32_decodestring, "MZXW6YTB1", OMU_R_BADBASE32, "fooba"},  // '1' is no digit
        {omu_base32hex_decodestring, "CPNMU===", OMU_R_SUCCESS, "foo"},
        {omu_base32hex_decodestring, "cpnmu===", OMU_R_SUCCESS, "foo"},
        {omu_base32hex_decodestring, "MZXW6===", OMU_R_BADBASE32, ""},  // W is no digit
    };
    for (const auto &c : cases) {
        std::string data;
        EXPECT_EQ(decode(c.fn, c.text, &data), c.result) << c.text;
        EXPECT_EQ(data, c.data) << c.text;
    }
}

// A region is not a text: nothing is skipped, and what was accepted is
// consumed.
TEST(Base32, RegionSkipsNothing) {
    membuf out(64);
    std::string text = "MZXW6===\n";
    omu_region_t r = region_of(text);
    EXPECT_EQ(omu_base32_decoderegion(&r, &out.b), OMU_R_BADBASE32);
    EXPECT_EQ(r.length, 1U);
    EXPECT_EQ(out.used(), "foo");
}

TEST(Base32, OutOfSpace) {
    membuf small(12);
    std::string foobar = "foobar";
    omu_region_t r = region_of(foobar);
    EXPECT_EQ(omu_base32_totext(&r, -1, "\n", &small.b), OMU_R_NOSPACE);
    EXPECT_EQ(small.used(), "MZXW6YTB");
    EXPECT_EQ(r.length, 1U);

    membuf full(4);
    EXPECT_EQ(omu_base32_decodestring("MZXW6YTB", &full.b), OMU_R_NOSPACE);
    EXPECT_EQ(full.b.used, 0U);
}

TEST(Base32, FromLexer) {
    {
        lexer lx("CPNMU===\nx");
        membuf out(16);
        EXPECT_EQ(omu_base32hex_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "foo");
        // The padded group ended the read before the end of line.
        EXPECT_EQ(lx.next(), omu_tokentype_eol);
    }
    {
        lexer lx("MZXW6YTB ( OI======\n)\n");
        membuf out(16);
        EXPECT_EQ(omu_base32_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "foobar");
    }
    {
        lexer lx("MZXW6YTB MZXW6YTB\n");
        membuf out(16);
        EXPECT_EQ(omu_base32_tobuffer(lx.lex, &out.b, -1), OMU_R_SUCCESS);
        EXPECT_EQ(out.used(), "foobafooba");
        EXPECT_EQ(lx.next(), omu_tokentype_eol);
        EXPECT_EQ(lx.next(), omu_tokentype_eof);
    }
    {
        lexer lx("MZXW6YTB\n");
        membuf out(16);
        EXPECT_EQ(omu_base32_tobuffer(lx.lex, &out.b, 3), OMU_R_BADBASE32);
    }
    {
        lexer lx("MZXW6YTB\n");
        membuf out(16);
        EXPECT_EQ(omu_base32_tobuffer(lx.lex, &out.b, 6), OMU_R_UNEXPECTEDEND);
    }
}

struct peer {
    const char *command;
    totext_t totext;
    decodestring_t decode;
};

// Random data against coreutils `base32` and `basenc --base32hex`: our
// text (80 characters a line) is byte for byte theirs, and each decodes
// the other's.
TEST(Base32, AgreesWithCoreutils) {
    if (!have("base32") || !have("basenc")) GTEST_SKIP() << "coreutils base32/basenc not found";
    const peer peers[] = {{"base32", omu_base32_totext, omu_base32_decodestring},
                          {"basenc --base32hex", omu_base32hex_totext, omu_base32hex_decodestring}};
    for (const peer &p : peers) {
        for (size_t n : {0, 1, 2, 3, 4, 5, 6, 49, 50, 51, 1000, 3001}) {
            ASSERT_NO_FATAL_FAILURE(agrees_with(p.command, p.totext, p.decode, 80, n,
                                                static_cast<unsigned int>(n) + 11));
        }
    }
}

}  // namespace
