// Tests of the lexer: token streams under each set of options and comment
// styles, zone-like and configuration-like files with their line numbers,
// push-back, raw token text, the source stack, and bad input.
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lex_p.h"

namespace {

constexpr unsigned int EOL = OMU_LEXOPTION_EOL;
constexpr unsigned int EOFO = OMU_LEXOPTION_EOF;
constexpr unsigned int IWS = OMU_LEXOPTION_INITIALWS;
constexpr unsigned int NUM = OMU_LEXOPTION_NUMBER;
constexpr unsigned int QS = OMU_LEXOPTION_QSTRING;
constexpr unsigned int PAR = OMU_LEXOPTION_PARENS;
constexpr unsigned int CNUM = OMU_LEXOPTION_CSTYLENUMBER;
constexpr unsigned int ESC = OMU_LEXOPTION_ESCAPE;
constexpr unsigned int QSNL = OMU_LEXOPTION_QSTRINGNEWLINES;
constexpr unsigned int OCT = OMU_LEXOPTION_OCTAL;

constexpr unsigned int SEMI = OMU_LEXCOMMENTS_SEMICOLON;
constexpr unsigned int HASH = OMU_LEXCOMMENTS_HASH;
constexpr unsigned int SSTAR = OMU_LEXCOMMENTS_SLASHSTAR;
constexpr unsigned int SSLASH = OMU_LEXCOMMENTS_SLASHSLASH;

// The text of a string token, with each space shown as '_' so that a token
// holding a space stands out from two tokens.
std::string text(const omu_token_t &t) {
    std::string s(t.value.as_textregion.base, t.value.as_textregion.length);
    for (char &c : s)
        if (c == ' ') c = '_';
    return s;
}

// One token as a short text: strings as they are, quoted strings in quotes,
// numbers after '#', specials in brackets, failures after '!'.
std::string describe(omu_result_t result, const omu_token_t &t) {
    if (result != OMU_R_SUCCESS) return std::string("!") + omu_result_totext(result);
    switch (t.type) {
        case omu_tokentype_string:
            return text(t);
        case omu_tokentype_qstring:
            return "\"" + text(t) + "\"";
        case omu_tokentype_number:
            return "#" + std::to_string(t.value.as_ulong);
        case omu_tokentype_eol:
            return "EOL";
        case omu_tokentype_eof:
            return "EOF";
        case omu_tokentype_initialws:
            return t.value.as_char == '\t' ? "WS\\t" : "WS";
        case omu_tokentype_special:
            return std::string("[") + t.value.as_char + "]";
        case omu_tokentype_nomore:
            return "NOMORE";
        default:
            return "?";
    }
}

class LexTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_lex_create(mctx, 8, &lex), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (lex != nullptr) omu_lex_destroy(&lex);
        omu_mem_destroy(&mctx);
    }

    // Opens `text` as a buffer source; the text and the buffer live as long
    // as the test.
    omu_buffer_t *open(const std::string &text) {
        texts.push_back(text);
        std::string &s = texts.back();
        buffers.emplace_back();
        omu_buffer_t *b = &buffers.back();
        omu__buffer_init(b, s.data(), static_cast<unsigned int>(s.size()));
        omu__buffer_add(b, static_cast<unsigned int>(s.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, b), OMU_R_SUCCESS);
        return b;
    }

    void setspecials(const char *chars) {
        omu_lexspecials_t specials;
        memset(specials, 0, sizeof(specials));
        for (const char *p = chars; *p != '\0'; p++) specials[static_cast<unsigned char>(*p)] = 1;
        omu_lex_setspecials(lex, specials);
    }

    // Every token up to the end of input (an eof token or "end of file"),
    // space-separated; with `lines`, each followed by "@" and the source's
    // line number as a reader sees it right after the call.
    std::string lexall(unsigned int options, bool lines = false) {
        std::string out;
        for (int i = 0; i < 200; i++) {
            omu_token_t t;
            omu_result_t r = omu_lex_gettoken(lex, options, &t);
            if (!out.empty()) out += " ";
            out += describe(r, t);
            if (lines) out += "@" + std::to_string(omu_lex_getsourceline(lex));
            if (r == OMU_R_EOF || r == OMU_R_NOMORE) break;
            if (r == OMU_R_SUCCESS && t.type == omu_tokentype_eof) break;
        }
        return out;
    }

    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    std::deque<std::string> texts;
    std::deque<omu_buffer_t> buffers;
};

struct lexcase {
    const char *specials;
    unsigned int comments;
    unsigned int options;
    const char *input;
    const char *expected;
};

void PrintTo(const lexcase &c, std::ostream *os) {
    *os << "input \"" << c.input << "\"";
}

class LexCases : public LexTest, public ::testing::WithParamInterface<lexcase> {};

TEST_P(LexCases, TokenStream) {
    const lexcase &c = GetParam();
    setspecials(c.specials);
    omu_lex_setcomments(lex, c.comments);
    open(c.input);
    EXPECT_EQ(lexall(c.options), c.expected);
}

// Plain strings, white space, line ends and the end of input.
INSTANTIATE_TEST_SUITE_P(
    Basics, LexCases,
    ::testing::Values(lexcase{"", 0, EOFO, "", "EOF"}, lexcase{"", 0, 0, "", "!end of file"},
                      lexcase{"", 0, EOFO, "abc", "abc EOF"},
                      lexcase{"", 0, EOFO, "abc def\tghi  ", "abc def ghi EOF"},
                      lexcase{"", 0, EOL | EOFO, "a\nb\n", "a EOL b EOL EOF"},
                      lexcase{"", 0, EOL | EOFO, "a\r\nb", "a EOL b EOF"},
                      lexcase{"", 0, EOL | EOFO, "a\rx", "a EOL x EOF"},
                      lexcase{"", 0, EOL | EOFO, "\r", "EOL EOF"},
                      lexcase{"", 0, EOFO, "a\r\nb\rc\n", "a b c EOF"},
                      lexcase{"", 0, EOL | EOFO | IWS, " a b\n\tc  d\n",
                              "WS a b EOL WS\\t c d EOL EOF"},
                      lexcase{"", 0, EOFO | IWS, "  a", "WS a EOF"},
                      // A carriage return skipped as white space leaves the
                      // line start as it was.
                      lexcase{"", 0, EOFO | IWS, "\r a", "WS a EOF"},
                      lexcase{"", 0, EOFO, "\x80\xff\xfe z\x81", "\x80\xff\xfe z\x81 EOF"},
                      lexcase{"{}", 0, EOFO, "a{b}c", "a [{] b [}] c EOF"},
                      lexcase{"\"", 0, EOFO, "a\"b", "a [\"] b EOF"}));

// Parentheses joining lines.
INSTANTIATE_TEST_SUITE_P(
    Parens, LexCases,
    ::testing::Values(lexcase{"()", 0, EOL | EOFO | PAR, "a ( b\nc ) d\n", "a b c d EOL EOF"},
                      lexcase{"()", 0, EOL | EOFO | PAR | IWS, "( a\n b ( c\n) d\n)\n e\n",
                              "a b c d EOL WS e EOL EOF"},
                      lexcase{"()", 0, EOL | EOFO | PAR, ") a", "!unbalanced parentheses a EOF"},
                      lexcase{"()", 0, EOL | EOFO | PAR, "( a\n", "a !unbalanced parentheses EOF"},
                      lexcase{"()", 0, EOL | EOFO | PAR, "(a(b))c", "a b c EOF"},
                      lexcase{"()", 0, EOL | EOFO, "(a)\n", "[(] a [)] EOL EOF"},
                      lexcase{"", 0, EOL | EOFO | PAR, "(a)\n", "(a) EOL EOF"}));

// Comments of the four styles and how they meet strings and escapes.
INSTANTIATE_TEST_SUITE_P(
    Comments, LexCases,
    ::testing::Values(lexcase{"", SEMI, EOL | EOFO | NUM, "12;x\n", "#12 EOL EOF"},
                      lexcase{"", SEMI, EOL | EOFO | ESC, "a\\;b ;c\n", "a\\;b EOL EOF"},
                      lexcase{"", SEMI, EOL | EOFO, "a\\;b\n", "a\\ EOL EOF"},
                      lexcase{"", SEMI, EOFO, "; only a comment", "EOF"},
                      lexcase{"", HASH, EOL | EOFO | ESC, "a#c\nb\\#c\n", "a EOL b\\ EOL EOF"},
                      lexcase{"", 0, EOFO, "a#b;c//d", "a#b;c//d EOF"},
                      lexcase{"", SSLASH, EOL | EOFO, "a//c\nb/c /\n", "a EOL b/c / EOL EOF"},
                      lexcase{"", SSTAR, EOL | EOFO, "a /* x\n y */ b\n", "a b EOL EOF"},
                      lexcase{"", SSTAR, EOFO, "a/*x*/b", "a b EOF"},
                      lexcase{"", SSTAR, EOFO, "/***/b /*/ x */c /**/", "b c EOF"},
                      lexcase{"", SSTAR, EOFO, "a /* x", "a !unexpected end of input EOF"},
                      lexcase{"", SSTAR, EOFO, "a /* x *", "a !unexpected end of input EOF"},
                      lexcase{"", SSTAR | SSLASH, EOFO, "a/b/", "a/b/ EOF"},
                      lexcase{"/", SSTAR | SSLASH, EOFO, "a/b", "a [/] b EOF"},
                      lexcase{"", SSTAR, EOFO | NUM, "12/*c*/34", "#12 #34 EOF"},
                      lexcase{"", SSTAR | SEMI, EOFO | QS, "\"/*;\" x", "\"/*;\" x EOF"}));

// Escapes in plain strings.
INSTANTIATE_TEST_SUITE_P(Escapes, LexCases,
                         ::testing::Values(lexcase{"", 0, EOFO | ESC, "a\\ b", "a\\_b EOF"},
                                           lexcase{"", 0, EOFO, "a\\ b", "a\\ b EOF"},
                                           lexcase{"", 0, EOL | EOFO | ESC, "a\\\nb",
                                                   "a\\ EOL b EOF"},
                                           lexcase{"", 0, EOFO | ESC, "a\\\\ b", "a\\\\ b EOF"},
                                           lexcase{"()", 0, EOFO | ESC, "a\\(b", "a\\(b EOF"},
                                           lexcase{"()", 0, EOFO, "a\\(b", "a\\ [(] b EOF"}));

// Quoted strings.
INSTANTIATE_TEST_SUITE_P(
    Qstrings, LexCases,
    ::testing::Values(lexcase{"", 0, EOFO | QS, "\"a b\" c", "\"a_b\" c EOF"},
                      lexcase{"", 0, EOFO | QS, "\"a\\\"b\"", "\"a\"b\" EOF"},
                      lexcase{"", 0, EOFO | QS, "\"a\\\\b\"", "\"a\\\\b\" EOF"},
                      lexcase{"", 0, EOFO | QS, "\"a\\\\\" x", "\"a\\\\\" x EOF"},
                      lexcase{"", 0, EOFO | QS, "\"\"", "\"\" EOF"},
                      lexcase{"", 0, EOL | EOFO | QS, "\"ab\ncd\n",
                              "!unbalanced quotes EOL cd EOL EOF"},
                      lexcase{"", 0, EOL | EOFO | QS, "\"a\\\nb\"", "\"a\\\nb\" EOF"},
                      lexcase{"", 0, EOL | EOFO | QS | QSNL, "\"ab\ncd\"", "\"ab\ncd\" EOF"},
                      lexcase{"", 0, EOFO | QS, "\"abc", "!unexpected end of input EOF"},
                      lexcase{"", 0, EOFO, "\"a b\"", "\"a b\" EOF"},
                      lexcase{"", 0, EOFO | QS, "x\"a b\"", "x\"a b\" EOF"},
                      lexcase{"", SEMI | HASH, EOFO | QS, "\"a;b#c\"", "\"a;b#c\" EOF"}));

// Numbers in the three bases and their limits.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LexCases,
    ::testing::Values(
        lexcase{"", 0, EOFO | NUM, "123 123abc 0 007", "#123 123abc #0 #7 EOF"},
        lexcase{"", 0, EOFO, "123", "123 EOF"},
        lexcase{"", 0, EOFO | NUM, "4294967295", "#4294967295 EOF"},
        lexcase{"", 0, EOFO | NUM, "4294967296 1", "!out of range #1 EOF"},
        lexcase{"", 0, EOFO | NUM, "18446744073709551616", "!out of range EOF"},
        lexcase{"", 0, EOFO | NUM, "99999999999999999999999999999999", "!out of range EOF"},
        lexcase{"", 0, EOFO | NUM | OCT, "0778 017 8 19", "0778 #15 8 19 EOF"},
        lexcase{"", 0, EOFO | NUM | OCT, "37777777777 40000000000",
                "#4294967295 !out of range EOF"},
        lexcase{"", 0, EOFO | NUM | CNUM, "0x10 010 09 0x1f 0x 0X20", "#16 #8 09 0x1f 0x #32 EOF"},
        lexcase{"", 0, EOFO | NUM, "0x10", "0x10 EOF"},
        lexcase{"", 0, EOFO | NUM, "1\\2", "1\\2 EOF"},
        lexcase{"()", 0, EOFO | NUM, "12(3)", "#12 [(] #3 [)] EOF"},
        lexcase{"", 0, EOL | EOFO | NUM, "1\r\n2", "#1 EOL #2 EOF"}));

// Numbers and comments that fit the token text at once, as in a zone file
// read with room for whole tokens, meet the same limits.
TEST_F(LexTest, RoomyNumbersAndComments) {
    omu_lex_destroy(&lex);
    ASSERT_EQ(omu_lex_create(mctx, 64, &lex), OMU_R_SUCCESS);
    setspecials("()");
    omu_lex_setcomments(lex, SEMI | HASH);
    open(
        "4294967295 4294967296 00004294967295 18446744073709551616 1x 12;c\n"
        "0 (7 ; in parentheses\n 8) # hash\n");
    EXPECT_EQ(lexall(EOL | EOFO | NUM | PAR, true),
              "#4294967295@1 !out of range@1 #4294967295@1 !out of range@1 1x@1 #12@1 EOL@2 "
              "#0@2 #7@2 #8@3 EOL@4 EOF@4");
}

TEST_F(LexTest, EndOfInputRepeatsUntilClosed) {
    open("");
    omu_token_t t;
    for (int i = 0; i < 3; i++) EXPECT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_EOF);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_SUCCESS);
        EXPECT_EQ(t.type, omu_tokentype_eof);
    }
    EXPECT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    EXPECT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_NOMORE);
    ASSERT_EQ(omu_lex_gettoken(lex, EOFO | OMU_LEXOPTION_NOMORE, &t), OMU_R_SUCCESS);
    EXPECT_EQ(t.type, omu_tokentype_nomore);
    EXPECT_EQ(omu_lex_close(lex), OMU_R_NOMORE);
}

// The options are chosen afresh for every call: the same text reads
// differently call by call.
TEST_F(LexTest, OptionsPerCall) {
    open("12 \"a b\" 7\n");
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, EOL, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "12");
    ASSERT_EQ(omu_lex_gettoken(lex, QS, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "\"a_b\"");
    ASSERT_EQ(omu_lex_gettoken(lex, NUM, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "#7");
    EXPECT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_EOF);
}

// Token text longer than the creation size: the capacity doubles and stays.
TEST_F(LexTest, LongTokensGrowTheText) {
    std::string big(100, 'x');
    std::string quoted = "\"" + std::string(70, 'q') + "\"";
    open(big + " " + quoted + " y");
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, QS, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), big);
    EXPECT_EQ(lex->max_token, 128U);
    ASSERT_EQ(omu_lex_gettoken(lex, QS, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), quoted);
    ASSERT_EQ(omu_lex_gettoken(lex, QS, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "y");
    EXPECT_EQ(lex->max_token, 128U);
    EXPECT_EQ(t.value.as_textregion.base, lex->data);
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);

    // A later source starts its pushback buffer at the grown size.
    open(std::string(300, 'z'));
    EXPECT_EQ(OMU_LIST_HEAD(lex->sources)->pushback->length, 128U);
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    EXPECT_EQ(t.value.as_textregion.length, 300U);
    EXPECT_EQ(lex->max_token, 512U);
}

TEST_F(LexTest, UngetGivesTheSameTokenAndLine) {
    setspecials("()");
    omu_lex_setcomments(lex, SEMI);
    open("a ; c\n\n  ( b\n c ) \"q \\\" r\" z");
    unsigned int opts = EOL | EOFO | PAR | QS;
    omu_token_t t;
    std::string seen;
    for (int i = 0; i < 20; i++) {
        omu_result_t r = omu_lex_gettoken(lex, opts, &t);
        ASSERT_EQ(r, OMU_R_SUCCESS);
        std::string first = describe(r, t);
        unsigned long line = omu_lex_getsourceline(lex);
        unsigned int parens = lex->paren_count;
        omu_lex_ungettoken(lex, &t);
        r = omu_lex_gettoken(lex, opts, &t);
        ASSERT_EQ(r, OMU_R_SUCCESS);
        EXPECT_EQ(describe(r, t), first);
        EXPECT_EQ(omu_lex_getsourceline(lex), line) << first;
        EXPECT_EQ(lex->paren_count, parens) << first;
        seen += first + "@" + std::to_string(line) + " ";
        if (t.type == omu_tokentype_eof) break;
    }
    EXPECT_EQ(seen, "a@1 EOL@2 EOL@3 b@3 c@4 \"q_\"_r\"@4 z@4 EOF@4 ");
}

TEST_F(LexTest, UngetOfEndOfInput) {
    open("");
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_SUCCESS);
    ASSERT_EQ(t.type, omu_tokentype_eof);
    omu_lex_ungettoken(lex, &t);
    omu_lex_ungettoken(lex, &t);  // allowed again for eof
    ASSERT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_SUCCESS);
    EXPECT_EQ(t.type, omu_tokentype_eof);
}

TEST_F(LexTest, LastTokenText) {
    open("  \"a \\\" b\" x\\ y\n");
    omu_token_t t;
    omu_region_t r;
    ASSERT_EQ(omu_lex_gettoken(lex, QS | ESC | EOL, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "\"a_\"_b\"");
    omu_lex_getlasttokentext(lex, &t, &r);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.base), r.length), "\"a \\\" b\"");
    ASSERT_EQ(omu_lex_gettoken(lex, QS | ESC | EOL, &t), OMU_R_SUCCESS);
    omu_lex_getlasttokentext(lex, &t, &r);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.base), r.length), "x\\ y");
}

using LexDeathTest = LexTest;

TEST_F(LexDeathTest, SecondUngetAsserts) {
    open("a b");
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    omu_lex_ungettoken(lex, &t);
    EXPECT_DEATH(omu_lex_ungettoken(lex, &t), "REQUIRE");
}

TEST_F(LexTest, SourceStack) {
    EXPECT_EQ(omu_lex_getsourcename(lex), nullptr);
    EXPECT_EQ(omu_lex_getsourceline(lex), 0UL);
    EXPECT_FALSE(omu_lex_isfile(lex));
    EXPECT_EQ(omu_lex_setsourcename(lex, "x"), OMU_R_NOTFOUND);

    omu_buffer_t *outer = open("a\nb\nc\n");
    char expected[64];
    snprintf(expected, sizeof(expected), "buffer-%p", static_cast<void *>(outer));
    EXPECT_STREQ(omu_lex_getsourcename(lex), expected);

    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, EOL, &t), OMU_R_SUCCESS);  // a
    ASSERT_EQ(omu_lex_gettoken(lex, EOL, &t), OMU_R_SUCCESS);  // eol
    EXPECT_EQ(omu_lex_getsourceline(lex), 2UL);

    // An include: the inner source is read to its end, then closed, and
    // the outer one goes on where it was.
    open("x y");
    ASSERT_EQ(omu_lex_setsourcename(lex, "inner.db"), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_lex_getsourcename(lex), "inner.db");
    EXPECT_EQ(omu_lex_getsourceline(lex), 1UL);
    EXPECT_EQ(lexall(EOL | EOFO), "x y EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_lex_getsourcename(lex), expected);
    EXPECT_EQ(omu_lex_getsourceline(lex), 2UL);
    EXPECT_EQ(lexall(EOL | EOFO), "b EOL c EOL EOF");
    // The buffer's position advanced with the reading.
    EXPECT_EQ(outer->current, outer->used);
}

// Whether the last character was an end of line belongs to each source:
// a source opened in the middle of a line starts at the beginning of its
// own first line, and one that ends in the middle of a line leaves the
// source below as it was.
TEST_F(LexTest, EachSourceKeepsItsOwnLineStart) {
    omu_token_t t;
    open("a\n b\n");
    ASSERT_EQ(omu_lex_gettoken(lex, EOL | IWS, &t), OMU_R_SUCCESS);  // a
    ASSERT_EQ(omu_lex_gettoken(lex, EOL | IWS, &t), OMU_R_SUCCESS);  // eol
    open("x");  // ends inside its line
    EXPECT_EQ(lexall(EOL | EOFO | IWS), "x EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    // " b" still begins a line of the outer source.
    EXPECT_EQ(lexall(EOL | EOFO | IWS), "WS b EOL EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);

    open("a b");
    ASSERT_EQ(omu_lex_gettoken(lex, EOL | IWS, &t), OMU_R_SUCCESS);  // a, inside its line
    open(" y\n");  // a new source starts at a line's beginning
    EXPECT_EQ(lexall(EOL | EOFO | IWS), "WS y EOL EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    EXPECT_EQ(lexall(EOL | EOFO | IWS), "b EOF");
}

TEST_F(LexTest, BufferPositionAdvancesAsRead) {
    omu_buffer_t *b = open("abc def");
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    // "abc" and the space that ended it were read; the space waits in the
    // pushback buffer for the next call.
    EXPECT_EQ(b->current, 4U);
}

TEST_F(LexTest, FileSources) {
    EXPECT_EQ(omu_lex_openfile(lex, "/nonexistent/lex/file"), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_lex_getsourcename(lex), nullptr);

    std::string path = std::string(TARN_SOURCE_DIR) + "/lib/omu/tests/data/lex_config.conf";
    ASSERT_EQ(omu_lex_openfile(lex, path.c_str()), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_lex_getsourcename(lex), path.c_str());
    EXPECT_TRUE(omu_lex_isfile(lex));
    omu_token_t t;
    ASSERT_EQ(omu_lex_gettoken(lex, EOL, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "#");
    // Closing the source closes the file; destroying the lexer with it
    // still open must close it too.
}

TEST_F(LexTest, StreamSources) {
    char text[] = "s1 \"q\xe9\" s2\n";
    FILE *fp = fmemopen(text, strlen(text), "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(omu_lex_openstream(lex, fp), OMU_R_SUCCESS);
    char expected[64];
    snprintf(expected, sizeof(expected), "stream-%p", static_cast<void *>(fp));
    EXPECT_STREQ(omu_lex_getsourcename(lex), expected);
    EXPECT_TRUE(omu_lex_isfile(lex));
    EXPECT_EQ(lexall(EOL | EOFO | QS), "s1 \"q\xe9\" s2 EOL EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    // The stream is the caller's and still open.
    EXPECT_EQ(fseek(fp, 0, SEEK_SET), 0);
    EXPECT_EQ(fgetc(fp), 's');
    fclose(fp);
}

// A read error on the stream sticks to the source until it is closed.
TEST_F(LexTest, StreamErrorIsSticky) {
    FILE *fp = fopen("/", "r");  // reading a directory fails
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(omu_lex_openstream(lex, fp), OMU_R_SUCCESS);
    omu_token_t t;
    EXPECT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_IOERROR);
    clearerr(fp);
    EXPECT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_IOERROR);
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    fclose(fp);
}

// A file that is not a regular one (a pipe) is read only when nothing is
// left: a complete token is handed out without waiting for more text. The
// pipe does not block here, so a read with nothing written fails, and the
// tokens would come back as a read failure.
TEST_F(LexTest, PipeIsReadOnlyWhenEmpty) {
    std::string dir = ::testing::TempDir();
    std::string path = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "lex_fifo.XXXXXX";
    ASSERT_NE(mkdtemp(path.data()), nullptr);
    std::string fifo = path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // never waits for a reader
    ASSERT_GE(w, 0);
    const char first[] = "a b\nc";
    ASSERT_EQ(write(w, first, strlen(first)), static_cast<ssize_t>(strlen(first)));
    ASSERT_EQ(omu_lex_openfile(lex, fifo.c_str()), OMU_R_SUCCESS);
    int r = fileno(OMU_LIST_HEAD(lex->sources)->file);
    ASSERT_EQ(fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    for (int i = 0; i < 3; i++) {
        omu_token_t t;
        omu_result_t res = omu_lex_gettoken(lex, EOL | EOFO, &t);
        got += (got.empty() ? "" : " ") + describe(res, t);
    }
    EXPECT_EQ(got, "a b EOL");
    const char rest[] = " d\n";
    ASSERT_EQ(write(w, rest, strlen(rest)), static_cast<ssize_t>(strlen(rest)));
    close(w);
    EXPECT_EQ(lexall(EOL | EOFO), "c d EOL EOF");
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    unlink(fifo.c_str());
    rmdir(path.c_str());
}

// The same for a file the lexer opened (and reads ahead) itself.
TEST_F(LexTest, FileErrorIsSticky) {
    ASSERT_EQ(omu_lex_openfile(lex, "/"), OMU_R_SUCCESS);  // reading a directory fails
    omu_token_t t;
    EXPECT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_IOERROR);
    EXPECT_EQ(omu_lex_gettoken(lex, EOFO, &t), OMU_R_IOERROR);
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
}

TEST_F(LexTest, SpecialsAndCommentsRoundTrip) {
    omu_lexspecials_t in, out;
    memset(in, 0, sizeof(in));
    in[static_cast<unsigned char>('{')] = 1;
    in[0xff] = 1;
    omu_lex_setspecials(lex, in);
    omu_lex_getspecials(lex, out);
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
    EXPECT_EQ(omu_lex_getcomments(lex), 0U);
    omu_lex_setcomments(lex, SEMI | HASH);
    EXPECT_EQ(omu_lex_getcomments(lex), SEMI | HASH);
    open(
        "a\xff"
        "b");
    EXPECT_EQ(lexall(EOFO), "a [\xff] b EOF");
}

// A zone-like file as the master-file reader reads it.
TEST_F(LexTest, ZoneFixture) {
    setspecials("()");
    omu_lex_setcomments(lex, SEMI);
    std::string path = std::string(TARN_SOURCE_DIR) + "/lib/omu/tests/data/lex_zone.db";
    ASSERT_EQ(omu_lex_openfile(lex, path.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(lexall(EOL | EOFO | IWS | PAR | ESC | QS | NUM, true),
              "$ORIGIN@1 example.@1 EOL@2 "
              "$TTL@2 #3600@2 EOL@3 "
              "@@3 IN@3 SOA@3 ns1@3 hostmaster@3 #2024010101@3 "
              "#7200@4 #3600@4 "
              "#1209600@5 #300@5 EOL@6 "
              "WS\\t@6 IN@6 NS@6 ns1@6 EOL@7 "
              "ns1@7 IN@7 A@7 192.0.2.1@7 EOL@8 "
              "txt@8 IN@8 TXT@8 \"a_\"quoted\"_;_string\"@8 plain\\;semi@8 EOL@9 "
              "EOL@10 "
              "esc@10 IN@10 TXT@10 a\\_b@10 EOL@11 EOF@11");
}

// A configuration-like file as the configuration parser reads it.
TEST_F(LexTest, ConfigFixture) {
    setspecials("{};");
    omu_lex_setcomments(lex, SSTAR | SSLASH | HASH);
    std::string path = std::string(TARN_SOURCE_DIR) + "/lib/omu/tests/data/lex_config.conf";
    ASSERT_EQ(omu_lex_openfile(lex, path.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(lexall(EOFO | QS | NUM | CNUM, true),
              "options@2 [{]@2 "
              "directory@3 \"/var/tmp\"@3 [;]@3 "
              "port@5 #53@5 [;]@5 "
              "listen-on@6 [{]@6 127.0.0.1@6 [;]@6 [}]@6 [;]@6 "
              "[}]@7 [;]@7 EOF@8");
}

// The same zone text from a buffer gives the same stream as from the file.
TEST_F(LexTest, BufferAndFileAgree) {
    setspecials("()");
    omu_lex_setcomments(lex, SEMI);
    std::string path = std::string(TARN_SOURCE_DIR) + "/lib/omu/tests/data/lex_zone.db";
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::string text;
    int c;
    while ((c = fgetc(fp)) != EOF) text += static_cast<char>(c);
    fclose(fp);
    unsigned int opts = EOL | EOFO | IWS | PAR | ESC | QS | NUM;
    ASSERT_EQ(omu_lex_openfile(lex, path.c_str()), OMU_R_SUCCESS);
    std::string fromfile = lexall(opts, true);
    ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
    open(text);
    EXPECT_EQ(lexall(opts, true), fromfile);
}

TEST_F(LexTest, MasterToken) {
    setspecials("()");
    open("abc 12 \"q\" 99999999999\n");
    omu_token_t t;
    // A string where a number is wanted is pushed back.
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_number, omu_boolean_false),
              OMU_R_BADNUMBER);
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_false),
              OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "abc");
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_number, omu_boolean_false),
              OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "#12");
    // Without the quoted-string option the quotes are part of a string.
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_number, omu_boolean_false),
              OMU_R_BADNUMBER);
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_qstring, omu_boolean_false),
              OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "\"q\"");
    // "out of range" pushes the number back, so it repeats.
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_number, omu_boolean_false),
              OMU_R_RANGE);
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_number, omu_boolean_false),
              OMU_R_RANGE);
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_false),
              OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "99999999999");
    // The end of the line: refused, then accepted.
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_false),
              OMU_R_UNEXPECTEDEND);
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_true),
              OMU_R_SUCCESS);
    EXPECT_EQ(t.type, omu_tokentype_eol);
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_false),
              OMU_R_UNEXPECTEDEND);
    ASSERT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_true),
              OMU_R_SUCCESS);
    EXPECT_EQ(t.type, omu_tokentype_eof);
}

TEST_F(LexTest, MasterTokenUnexpected) {
    setspecials("{");
    open("{ x");
    omu_token_t t;
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_true),
              OMU_R_UNEXPECTEDTOKEN);
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "[{]");
    // Unbalanced parentheses come through unchanged.
    setspecials("()");
    open(") y");
    EXPECT_EQ(omu_lex_getmastertoken(lex, &t, omu_tokentype_string, omu_boolean_true),
              OMU_R_UNBALANCED);
}

TEST_F(LexTest, OctalToken) {
    open("17 8 40000000000\n");
    omu_token_t t;
    ASSERT_EQ(omu_lex_getoctaltoken(lex, &t, omu_boolean_false), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "#15");
    EXPECT_EQ(omu_lex_getoctaltoken(lex, &t, omu_boolean_false), OMU_R_BADNUMBER);
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    EXPECT_EQ(describe(OMU_R_SUCCESS, t), "8");
    EXPECT_EQ(omu_lex_getoctaltoken(lex, &t, omu_boolean_false), OMU_R_RANGE);
    ASSERT_EQ(omu_lex_gettoken(lex, 0, &t), OMU_R_SUCCESS);
    EXPECT_EQ(omu_lex_getoctaltoken(lex, &t, omu_boolean_false), OMU_R_UNEXPECTEDEND);
    ASSERT_EQ(omu_lex_getoctaltoken(lex, &t, omu_boolean_true), OMU_R_SUCCESS);
    EXPECT_EQ(t.type, omu_tokentype_eol);
}

// Bad input of every kind ends in a result, after which reading goes on
// to the end of input; nothing is left allocated.
TEST_F(LexTest, BadInputGivesResults) {
    setspecials("(){};\"");
    omu_lex_setcomments(lex, SSTAR | SSLASH | HASH | SEMI);
    struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {"\"", "!unexpected end of input EOF"},
        {"\"\\", "!unexpected end of input EOF"},
        {"\"a\\\n", "!unexpected end of input EOF"},
        {"((((", "!unbalanced parentheses EOF"},
        {"))))",
         "!unbalanced parentheses !unbalanced parentheses !unbalanced parentheses "
         "!unbalanced parentheses EOF"},
        {"(\"a\n", "!unbalanced quotes !unbalanced parentheses EOF"},
        {"/*", "!unexpected end of input EOF"},
        {"*/", "*/ EOF"},
        {"\\", "\\ EOF"},
        {"0x", "0x EOF"},
        {"0777777777777777777", "!out of range EOF"},
        {"a\\\"b\"", "a\\\"b !unexpected end of input EOF"},
        {"\r\r\r\n\n", "EOL EOL EOL EOL EOF"},
    };
    for (const auto &c : cases) {
        open(c.input);
        EXPECT_EQ(lexall(EOL | EOFO | IWS | NUM | QS | PAR | CNUM | ESC), c.expected) << c.input;
        ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
        EXPECT_EQ(lex->paren_count, 0U);
    }
    // A number of thousands of digits is "out of range", not a crash.
    open("1" + std::string(4000, '0') + " x");
    EXPECT_EQ(lexall(NUM | EOFO), "!out of range x EOF");
}

}  // namespace

namespace {

// Everything a reader can observe of one token call: result, token, line
// after the call and the raw text of the token; and what decides the calls
// after it: the open parentheses, whether a line just ended and the
// characters left unread.
std::string observe(omu_lex_t *lex, unsigned int options) {
    omu_token_t t;
    omu_result_t r = omu_lex_gettoken(lex, options, &t);
    std::string out = describe(r, t) + "@" + std::to_string(omu_lex_getsourceline(lex));
    omu_buffer_t *pb = OMU_LIST_HEAD(lex->sources)->pushback;
    out += "(" + std::to_string(lex->paren_count) + (lex->last_was_eol ? "^" : "") + "<" +
           std::string(static_cast<char *>(pb->base) + pb->current, pb->used - pb->current) + ">";
    if (r == OMU_R_SUCCESS) {
        omu_region_t raw;
        omu_lex_getlasttokentext(lex, &t, &raw);
        out += "/" + std::string(reinterpret_cast<char *>(raw.base), raw.length);
    }
    return out;
}

// Buffers are read by a short cut for the usual tokens, streams one
// character at a time: on random text of the characters that matter, under
// many option sets, both give the same results, lines and raw texts,
// including after a push-back. A token pushed back is handed out again by
// the buffer's lexer without reading it twice where that gives the same
// token; the stream's lexer is made to read it again each time (a change of
// its comment styles drops what it kept), so the two also check the one way
// against the other, with the same options for the next call, every other
// time without the quoted-string option, and now and then with numbers
// read the other way.
TEST_F(LexTest, BufferAndStreamAgreeOnRandomText) {
    static const char alphabet[] = "ab1 0 9x \t\t\n\n\r\"\\;/*#(){}=";
    const unsigned int optionsets[] = {
        EOL | EOFO | IWS | PAR | ESC | QS,
        EOL | EOFO | IWS | PAR | ESC | QS | NUM,
        EOFO | QS | NUM | CNUM,
        EOL | EOFO | NUM | OCT | ESC,
        EOL | EOFO | QS | QSNL,
        EOFO,
        // Initial white space without line ends: carriage returns and
        // newlines are white space then, yet a space after a newline is
        // still a token of its own.
        EOFO | IWS | PAR | ESC,
    };
    constexpr int noptionsets = sizeof(optionsets) / sizeof(optionsets[0]);
    const unsigned int commentsets[] = {SEMI, SSTAR | SSLASH | HASH, 0, SEMI | HASH | SSTAR};
    unsigned int seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    omu_lex_t *other = nullptr;
    ASSERT_EQ(omu_lex_create(mctx, 4, &other), OMU_R_SUCCESS);
    for (int round = 0; round < 5000; round++) {
        std::string text;
        size_t len = next() % 40;
        // Every fourth text is mostly digits, so that long numbers (near
        // and beyond 2^32 - 1) and comments after them come up often.
        static const char digits[] = "4294967295 0\n;#";
        // Another fourth has long words and quoted strings, read by a
        // lexer with room for them, as zone files are.
        static const char words[] = "abcdefghijklmnopqrstuvwxyz.-_ \t\n\"()";
        const char *chars = alphabet;
        size_t nchars = sizeof(alphabet) - 1;
        if (round % 4 == 3) {
            chars = digits;
            nchars = sizeof(digits) - 1;
        } else if (round % 4 == 1) {
            chars = words;
            nchars = sizeof(words) - 1;
            len = next() % 160;
        }
        for (size_t i = 0; i < len; i++) text += chars[next() % nchars];
        // Every other such round the roomy lexer, the next round a small
        // one again (whose text and pushback grow over the rounds).
        bool roomy = round % 4 == 1 && (round / 4) % 2 == 0;
        if (roomy || (round % 4 == 2 && (round / 4) % 2 == 0)) {
            omu_lex_destroy(&lex);
            ASSERT_EQ(omu_lex_create(mctx, roomy ? 256 : 8, &lex), OMU_R_SUCCESS);
        }
        unsigned int options = optionsets[round % noptionsets];
        unsigned int comments = commentsets[(round / noptionsets) % 4];
        const char *specials = (round % 3 == 0) ? "(){}" : (round % 3 == 1) ? "()\"" : "";
        setspecials(specials);
        omu_lex_setcomments(lex, comments);
        omu_lexspecials_t sp;
        omu_lex_getspecials(lex, sp);
        omu_lex_setspecials(other, sp);
        omu_lex_setcomments(other, comments);
        lex->paren_count = other->paren_count = 0;
        lex->last_was_eol = other->last_was_eol = omu_boolean_true;

        open(text);
        std::string copy = text;
        FILE *fp = fmemopen(copy.data(), copy.size() + (copy.empty() ? 1 : 0), "r");
        ASSERT_NE(fp, nullptr);
        if (copy.empty()) fgetc(fp);  // an empty stream: read past its one byte
        ASSERT_EQ(omu_lex_openstream(other, fp), OMU_R_SUCCESS);
        unsigned int now = options;
        for (int i = 0; i < 60; i++) {
            std::string a = observe(lex, now), b = observe(other, now);
            ASSERT_EQ(a, b) << "text \"" << text << "\" options " << now << " comments "
                            << comments << " specials " << specials << " token " << i;
            now = options;
            if (i % 5 == 2 && a.find('!') == std::string::npos) {
                omu_token_t t;
                t.type = omu_tokentype_unknown;
                if (a.rfind("EOF", 0) == 0) t.type = omu_tokentype_eof;
                omu_lex_ungettoken(lex, &t);
                omu_lex_ungettoken(other, &t);
                omu_lex_setcomments(other, comments);
                if (i % 10 == 7) now = options & ~QS;
                if (i % 15 == 2) now = options ^ NUM;
            }
            if (a.rfind("EOF", 0) == 0 || a.rfind("!end of file", 0) == 0) break;
        }
        ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
        ASSERT_EQ(omu_lex_close(other), OMU_R_SUCCESS);
        fclose(fp);
    }
    omu_lex_destroy(&other);
}


// A file the lexer opens itself is read ahead in chunks of many kilobytes:
// tokens, numbers, comments and quoted strings that straddle the end of a
// chunk, and ones longer than a chunk, come out exactly as a stream read
// one character at a time gives them, with the same lines and raw texts,
// also when tokens are pushed back and read again.
TEST_F(LexTest, FileReadAheadAgreesWithStream) {
    unsigned int seed = 4242;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    // Zone-like text: words, numbers, comments, quoted strings, brackets.
    static const char chars[] = "abcdefgh.-0123456789   \t\n\n;\"()\\";
    std::string mixed;
    while (mixed.size() < 300000) mixed += chars[next() % (sizeof(chars) - 1)];
    const std::string longs[] = {
        "a " + std::string(150000, 'x') + " y\n",
        "a ;" + std::string(150000, 'c') + "\nz 12\n",
        "n " + std::string(70000, '7') + " 4294967295\n",
        "q \"" + std::string(140000, 'v') + "\" end",
    };
    struct setup {
        const char *specials;
        unsigned int comments;
        unsigned int options;
    };
    const setup setups[] = {
        {"()", SEMI, EOL | EOFO | IWS | PAR | ESC | QS | NUM},
        {"()\"", SEMI | HASH, EOL | EOFO | NUM | ESC},
        {"", SSTAR | SSLASH | HASH, EOFO | QS | NUM | CNUM},
    };
    std::vector<std::string> inputs(std::begin(longs), std::end(longs));
    inputs.push_back(mixed);
    std::string dir = ::testing::TempDir();
    std::string path = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "lex_readahead.XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    omu_lex_t *other = nullptr;
    ASSERT_EQ(omu_lex_create(mctx, 8, &other), OMU_R_SUCCESS);
    for (const std::string &input : inputs) {
        FILE *w = fopen(path.c_str(), "w");
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(fwrite(input.data(), 1, input.size(), w), input.size());
        ASSERT_EQ(fclose(w), 0);
        for (const setup &su : setups) {
            setspecials(su.specials);
            omu_lex_setcomments(lex, su.comments);
            omu_lexspecials_t sp;
            omu_lex_getspecials(lex, sp);
            omu_lex_setspecials(other, sp);
            omu_lex_setcomments(other, su.comments);
            lex->paren_count = other->paren_count = 0;
            ASSERT_EQ(omu_lex_openfile(lex, path.c_str()), OMU_R_SUCCESS);
            FILE *fp = fopen(path.c_str(), "r");
            ASSERT_NE(fp, nullptr);
            ASSERT_EQ(omu_lex_openstream(other, fp), OMU_R_SUCCESS);
            size_t tokens = 0;
            while (tokens < 1000000) {
                std::string a = observe(lex, su.options), b = observe(other, su.options);
                ASSERT_EQ(a.substr(0, 200), b.substr(0, 200))
                    << "input of " << input.size() << " options " << su.options << " token "
                    << tokens;
                ASSERT_EQ(a, b);
                tokens++;
                if (a.rfind("EOF", 0) == 0 || a.rfind("!end of file", 0) == 0) break;
                // Tokens given back are read again from what was read
                // ahead, also when a refill came between.
                if (tokens % 5 == 2 && a[0] != '!') {
                    omu_token_t t;
                    t.type = omu_tokentype_unknown;
                    omu_lex_ungettoken(lex, &t);
                    omu_lex_ungettoken(other, &t);
                }
                // A failure the readers recover from passes; any other
                // ends the text.
                if (a[0] == '!' && a.rfind("!unbalanced", 0) != 0 &&
                    a.rfind("!out of range", 0) != 0 && a.rfind("!unexpected end", 0) != 0)
                    break;
            }
            EXPECT_GT(tokens, 2U);
            ASSERT_EQ(omu_lex_close(lex), OMU_R_SUCCESS);
            ASSERT_EQ(omu_lex_close(other), OMU_R_SUCCESS);
            fclose(fp);
        }
    }
    omu_lex_destroy(&other);
    unlink(path.c_str());
}

}  // namespace
