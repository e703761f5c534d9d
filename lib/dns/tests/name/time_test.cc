// Absolute times as YYYYMMDDHHMMSS: 64-bit writing and reading, range and
// shape checks, the placement of 32-bit times around the present, and a
// driver that the system tests feed with random instants.
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <gtest/gtest.h>
#include <omu/time.h>

#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string result_or(omu_result_t result, const char *buf, unsigned used) {
    if (result != OMU_R_SUCCESS) return std::string("ERR ") + dns_result_totext(result);
    return std::string(buf, used);
}

std::string t64(int64_t t) {
    char buf[32];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu_result_t result = dns_time64_totext(t, &b);
    return result_or(result, buf, b.used);
}

std::string t32(uint32_t value, uint32_t now) {
    char buf[32];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu_result_t result = dns__time32_totext(value, now, &b);
    return result_or(result, buf, b.used);
}

TEST(Time, Write64) {
    struct {
        int64_t t;
        const char *text;
    } cases[] = {
        {0, "19700101000000"},
        {59, "19700101000059"},
        {86399, "19700101235959"},
        {946684800, "20000101000000"},
        {951782400, "20000229000000"},  // 2000 is a leap year (divisible by 400)
        {951868800, "20000301000000"},
        {4107542400, "21000301000000"},  // 2100 is not (divisible by 100)
        {4294967295, "21060207062815"},
        {253402300799, "99991231235959"},
        {253402300800, "ERR out of range"},
        {INT64_MAX, "ERR out of range"},
    };
    for (auto &c : cases) EXPECT_EQ(t64(c.t), c.text) << c.t;
}

TEST(Time, WriteNeedsFourteenBytes) {
    char buf[14];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, 13);
    EXPECT_EQ(dns_time64_totext(0, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0u);
    omu__buffer_init(&b, buf, 14);
    EXPECT_EQ(dns_time64_totext(0, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(buf, b.used), "19700101000000");
}

TEST(Time, Read) {
    struct {
        const char *text;
        omu_result_t result;
        int64_t value;
    } cases[] = {
        {"19700101000000", OMU_R_SUCCESS, 0},
        {"20000101000000", OMU_R_SUCCESS, 946684800},
        {"20000229120000", OMU_R_SUCCESS, 951825600},
        {"20000101235960", OMU_R_SUCCESS, 946771200},  // a leap second counts as 60
        {"20000102000000", OMU_R_SUCCESS, 946771200},
        {"21060207062815", OMU_R_SUCCESS, 4294967295},
        {"21060207062816", OMU_R_SUCCESS, 4294967296},
        {"99991231235959", OMU_R_SUCCESS, 253402300799},
        {"19000229000000", OMU_R_RANGE, 0},  // before 1970
        {"19691231235959", OMU_R_RANGE, 0},
        {"20010229000000", OMU_R_RANGE, 0},  // 2001 is not a leap year
        {"21000229000000", OMU_R_RANGE, 0},
        {"20001301000000", OMU_R_RANGE, 0},
        {"20000001000000", OMU_R_RANGE, 0},
        {"20000100000000", OMU_R_RANGE, 0},
        {"20000431000000", OMU_R_RANGE, 0},
        {"20000101240000", OMU_R_RANGE, 0},
        {"20000101006000", OMU_R_RANGE, 0},
        {"20000101000061", OMU_R_RANGE, 0},
        {"2000010100000", DNS_R_SYNTAX, 0},  // 13 digits
        {"2000010100000x", DNS_R_SYNTAX, 0},
        {"200001010000000", DNS_R_SYNTAX, 0},
        {"2000-1-1000000", DNS_R_SYNTAX, 0},
        {" 2000010100000", DNS_R_SYNTAX, 0},
        {"", DNS_R_SYNTAX, 0},
    };
    for (auto &c : cases) {
        int64_t v = -7;
        uint32_t w = 7;
        EXPECT_EQ(dns_time64_fromtext(c.text, &v), c.result) << c.text;
        EXPECT_EQ(dns_time32_fromtext(c.text, &w), c.result) << c.text;
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(w, uint32_t(c.value)) << c.text;
        } else {
            EXPECT_EQ(v, -7) << c.text;
            EXPECT_EQ(w, 7u) << c.text;
        }
    }
}

TEST(Time, Place32AroundNow) {
    EXPECT_EQ(t32(1000000000, 1000000000), "20010909014640");
    // From 2096, a small value is read as after the 2^32 wrap (2106) and a
    // value of 2065 as before now.
    EXPECT_EQ(t32(100, 4000000000u), t64(100 + 4294967296LL));
    EXPECT_EQ(t32(100, 4000000000u).substr(0, 4), "2106");
    EXPECT_EQ(t32(3000000000u, 4000000000u), t64(3000000000LL));
    EXPECT_EQ(t32(3000000000u, 4000000000u).substr(0, 4), "2065");
    // The window's edges: now - (2^31 - 1) is kept, one second earlier wraps.
    uint32_t now = 3000000000u;
    EXPECT_EQ(t32(now - 0x7fffffffu, now), t64(now - 0x7fffffffLL));
    EXPECT_EQ(t32(now - 0x80000000u, now), t64(now - 0x80000000LL + 4294967296LL));
    // Early clocks never place a time before 1970.
    EXPECT_EQ(t32(4294967295u, 0), t64(4294967295LL));
}

TEST(Time, Place32WithTheClock) {
    omu_stdtime_t before;
    omu_stdtime_get(&before);
    char buf[16];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_time32_totext(before, &b), OMU_R_SUCCESS);
    // However far the clock moved since, the value is read as itself.
    EXPECT_EQ(std::string(buf, b.used), t64(before));
}

TEST(Time, WrittenFormsReadBack) {
    for (int64_t t = 0; t <= 253402300799; t += 77777777 /* about 2.5 years */) {
        std::string text = t64(t);
        int64_t back = -1;
        ASSERT_EQ(dns_time64_fromtext(text.c_str(), &back), OMU_R_SUCCESS) << text;
        ASSERT_EQ(back, t) << text;
    }
}

TEST(TimeDeathTest, NegativeTime) {
    char buf[16];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    EXPECT_DEATH((void)dns_time64_totext(-1, &b), "REQUIRE");
}

// Reads one case per line from the file named by TARN_TTLTIME_CASES and
// writes one answer per line to TARN_TTLTIME_ANSWERS:
//   t64 <seconds>          -> YYYYMMDDHHMMSS
//   t32 <value> <now>      -> YYYYMMDDHHMMSS
//   f64 <text>             -> seconds
//   ttl <seconds>          -> terse|verbose
//   rttl <text>            -> seconds
// A failure answers "ERR <result text>".
TEST(TimeDriver, CasesFromFile) {
    const char *in = getenv("TARN_TTLTIME_CASES");
    const char *out = getenv("TARN_TTLTIME_ANSWERS");
    if (in == nullptr || out == nullptr) GTEST_SKIP() << "driver for the system tests";
    std::ifstream cases(in);
    std::ofstream answers(out);
    ASSERT_TRUE(cases.good());
    ASSERT_TRUE(answers.good());
    std::string line;
    while (std::getline(cases, line)) {
        std::istringstream words(line);
        std::string op, arg, arg2;
        words >> op >> arg >> arg2;
        std::string answer;
        if (op == "t64") {
            answer = t64(std::stoll(arg));
        } else if (op == "t32") {
            answer = t32(uint32_t(std::stoul(arg)), uint32_t(std::stoul(arg2)));
        } else if (op == "f64") {
            int64_t v;
            omu_result_t result = dns_time64_fromtext(arg.c_str(), &v);
            answer = result == OMU_R_SUCCESS ? std::to_string(v) : result_or(result, "", 0);
        } else if (op == "ttl") {
            char buf[128];
            omu_buffer_t b;
            omu__buffer_init(&b, buf, sizeof(buf));
            uint32_t v = uint32_t(std::stoul(arg));
            omu_result_t result = dns_ttl_totext(v, false, &b);
            answer = result_or(result, buf, b.used) + "|";
            omu__buffer_init(&b, buf, sizeof(buf));
            result = dns_ttl_totext(v, true, &b);
            answer += result_or(result, buf, b.used);
        } else if (op == "rttl") {
            omu_textregion_t r{arg.data(), uint32_t(arg.size())};
            uint32_t v;
            omu_result_t result = dns_ttl_fromtext(&r, &v);
            answer = result == OMU_R_SUCCESS ? std::to_string(v) : result_or(result, "", 0);
        } else {
            FAIL() << "unknown case: " << line;
        }
        answers << answer << "\n";
    }
    answers.close();
    ASSERT_TRUE(answers.good());
}

}  // namespace
