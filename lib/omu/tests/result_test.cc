// Result texts, catalogue defaults, assertion and error-hook output, and
// the errno table.
#include <omu/assertions.h>
#include <omu/backtrace.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/result.h>
#include <omu/strerror.h>
#include <omu/util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "unix/errno2result.h"

namespace {

TEST(Result, BaseTexts) {
    struct {
        omu_result_t code;
        const char *text;
    } cases[] = {
        {OMU_R_SUCCESS, "success"},
        {OMU_R_NOMEMORY, "out of memory"},
        {OMU_R_NOSPACE, "ran out of space"},
        {OMU_R_RANGE, "out of range"},
        {OMU_R_BADBASE32, "bad base32 encoding"},
        {61, "(result code text not available)"},
        {0x70000, "(result code text not available)"},
    };
    // 61 lies among the low codes and 0x70000 in a range that no test here registers. Both must
    // give the placeholder text, not null.
    for (auto &c : cases) EXPECT_STREQ(omu_result_totext(c.code), c.text) << c.code;
}

// Nothing here undoes a registration, so each test uses a base of its own, and 0x70000 and 0xA0000
// must stay unregistered for the placeholder checks. The text arrays are static so that they
// outlive the test body.
TEST(Result, RegisteredRangeAnswersOnlyItsCodes) {
    static const char *texts[] = {"first", "second"};
    ASSERT_EQ(omu_result_register(0x80000, 2, texts, nullptr, 1), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_result_totext(0x80000), "first");
    EXPECT_STREQ(omu_result_totext(0x80001), "second");
    // Base plus 2 is the first code past the two texts.
    EXPECT_STREQ(omu_result_totext(0x80002), "(result code text not available)");

    // A registration of no texts holds no code, not the whole number space.
    static const char *none[] = {nullptr};
    ASSERT_EQ(omu_result_register(0x90000, 0, none, nullptr, 1), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_result_totext(0x90000), "(result code text not available)");
    // Far above the empty range's base, this catches an upper bound that wrapped below zero.
    EXPECT_STREQ(omu_result_totext(0xA0000), "(result code text not available)");
}

TEST(ResultDeathTest, RegisterPreconditions) {
    static const char *texts[] = {"x"};
    EXPECT_DEATH((void)omu_result_register(0x12345, 1, texts, nullptr, 1),
                 "result.cc:[0-9]+: REQUIRE\\(base % OMU_RESULTCLASS_SIZE == 0\\) failed\\.");
    // The count must be rejected before the texts are read, since the array holds one entry, not
    // 65537.
    EXPECT_DEATH((void)omu_result_register(0xB0000, 65537, texts, nullptr, 1), "REQUIRE");
}

TEST(Msgcat, NullHandleGivesDefault) {
    EXPECT_STREQ(omu_msgcat_get(nullptr, 1, 101, "failed"), "failed");
    omu_msgcat_t *cat = nullptr;
    // Opening returns no result: a missing catalogue still yields a handle, whose lookups fall
    // back to the caller's default and which must be closed.
    omu_msgcat_open("no-such-catalogue.cat", &cat);
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(omu_msgcat_get(cat, 2, 5, "fallback"), "fallback");
    omu_msgcat_close(&cat);
    EXPECT_EQ(cat, nullptr);
    // A null handle is accepted, but the set number is checked even then.
    EXPECT_DEATH(omu_msgcat_get(nullptr, 0, 1, "x"), "REQUIRE\\(set > 0\\)");
}

TEST(AssertionDeathTest, DefaultReportIsOneLine) {
    int x = 1;
    // The anchors pin the entire error output: a directory before the file name, or a second line,
    // would fail the match. Each death statement runs in a child process, so the test carries on.
    EXPECT_DEATH(REQUIRE(x == 2), "^result_test.cc:[0-9]+: REQUIRE\\(x == 2\\) failed\\.\n$");
    EXPECT_DEATH(INSIST(x < 0), "INSIST\\(x < 0\\) failed\\.");
    EXPECT_DEATH(ENSURE(x > 5), "ENSURE\\(x > 5\\) failed\\.");
    EXPECT_DEATH(INVARIANT(!x), "INVARIANT\\(!x\\) failed\\.");
}

TEST(Assertion, TypeTexts) {
    EXPECT_STREQ(omu_assertion_typetotext(omu_assertiontype_require), "REQUIRE");
    EXPECT_STREQ(omu_assertion_typetotext(omu_assertiontype_invariant), "INVARIANT");
    // Unlike an unknown result code, an unknown assertion type gives null, so callers must check
    // before printing.
    EXPECT_EQ(omu_assertion_typetotext(static_cast<omu_assertiontype_t>(4)), nullptr);
}

// The hook's signature has no user argument, so the text is passed to the test through this
// global.
std::string captured;
void capture(const char *file, int line, const char *format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, args);
    captured = std::string(file) + ":" + std::to_string(line) + ": " + buf;
}

TEST(ErrorDeathTest, FatalAndRuntimeCheckLines) {
    EXPECT_DEATH(FATAL_ERROR("disk %s", "gone"), "^result_test.cc:[0-9]+: fatal error: disk gone\n$");
    int rc = 3;
    // The report quotes the condition's source text; the value 3 does not appear.
    EXPECT_DEATH(RUNTIME_CHECK(rc == 0),
                 "^result_test.cc:[0-9]+: fatal error: RUNTIME_CHECK\\(rc == 0\\) failed\n$");
}

TEST(Error, UnexpectedHookAndErrnoTable) {
    // The hook stays installed beyond this test unless reset. The checks that follow are EXPECTs,
    // which don't return early, so the reset at the end is reached.
    omu_error_setunexpected(capture);
    captured.clear();
    EXPECT_EQ(omu__errno2result(EACCES), OMU_R_NOPERM);
    EXPECT_EQ(omu__errno2result(ENOENT), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu__errno2result(ELOOP), OMU_R_INVALIDFILE);
    EXPECT_EQ(omu__errno2result(EMFILE), OMU_R_TOOMANYOPENFILES);
    EXPECT_EQ(omu__errno2result(ECONNABORTED), OMU_R_CONNECTIONRESET);
    EXPECT_EQ(omu__errno2result(EHOSTUNREACH), OMU_R_HOSTUNREACH);
    // Errnos in the table must convert without calling the hook; this has to be checked before
    // EISCONN fills the string.
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(omu__errno2result(EISCONN), OMU_R_UNEXPECTED);
    EXPECT_NE(captured.find("unable to convert errno to omu_result: " + std::to_string(EISCONN)),
              std::string::npos);
    omu_error_setunexpected(nullptr);
}

TEST(Strerror, Truncates) {
    char buf[128];
    omu__strerror(ENOENT, buf, sizeof(buf));
    EXPECT_STREQ(buf, strerror(ENOENT));
    // A size of 1 has room for the terminator alone; starting from 'x' shows that it was really
    // written.
    char one[1] = {'x'};
    omu__strerror(ENOENT, one, 1);
    EXPECT_EQ(one[0], '\0');
}

TEST(Backtrace, NotAvailableAndEmptyTable) {
    void *addrs[4];
    int n = 0;
    EXPECT_EQ(omu_backtrace_gettrace(addrs, 4, &n), OMU_R_NOTIMPLEMENTED);
    // The null array is reported in preference to the missing implementation.
    EXPECT_EQ(omu_backtrace_gettrace(nullptr, 4, &n), OMU_R_FAILURE);
    const char *sym = nullptr;
    unsigned long off = 0;
    EXPECT_EQ(omu_backtrace_getsymbol(addrs, &sym, &off), OMU_R_NOTFOUND);
    const void *a = nullptr;
    EXPECT_EQ(omu_backtrace_getsymbolfromindex(-1, &a, &sym), OMU_R_RANGE);
    // With an empty table even index 0 is out of range.
    EXPECT_EQ(omu_backtrace_getsymbolfromindex(0, &a, &sym), OMU_R_RANGE);
}

TEST(Magic, BigEndianCharacters) {
    // The first character takes the top byte: 'M' is 0x4D, 'C' 0x43, 'a' 0x61 and 't' 0x74.
    static_assert(OMU_MAGIC('M', 'C', 'a', 't') == 0x4D436174);
    static_assert(OMU_MAGIC('R', 'W', 'L', 'k') == 0x52574C6B);
    EXPECT_EQ(OMU_MAGIC('M', 'e', 'm', 'C'), 0x4D656D43u);
}

}  // namespace
