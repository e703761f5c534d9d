// Durations as text: terse and verbose writing, reading number-unit pieces,
// refusing malformed and overflowing totals, and the two readers' results.
#include <dns/result.h>
#include <dns/ttl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the TTL text writer against fixed tables, puts both TTL readers through one shared table,
// and feeds the writer's terse output back to a reader. ttltext folds the writer's outcome, text
// or error, into one string, and parse runs a given reader over a region with a set end, so the
// loops compare plain values. The tests share no state and may run in any order.
std::string ttltext(uint32_t v, bool verbose) {
    char buf[128];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu_result_t result = dns_ttl_totext(v, verbose, &b);
    // An error comes back as text in angle brackets, which equals no expected duration, so a
    // failed write shows in the caller's comparison.
    if (result != OMU_R_SUCCESS) return std::string("<") + omu_result_totext(result) + ">";
    // buf is not initialised, so the string is cut at b.used and not at a NUL.
    return std::string(buf, b.used);
}

// The region is followed by more digits and units, which must not be read.
omu_result_t parse(omu_result_t (*fn)(omu_textregion_t *, uint32_t *), const std::string &text,
                   uint32_t *v) {
    std::string padded = text + "1w9";
    // For "3600" the bytes in memory are "36001w9", but the region ends after 4 of them; a reader
    // that overran it would return another total or an error.
    omu_textregion_t r{padded.data(), uint32_t(text.size())};
    return fn(&r, v);
}

// Zero units are left out, though 0 itself still needs a piece, "0S". A lone unit is written in
// upper case: 3600 gives "1H", while 3661 = 3600 + 60 + 1 gives "1h1m1s". The largest value splits
// as 7101 * 604800 + 3 * 86400 + 6 * 3600 + 28 * 60 + 15.
TEST(Ttl, WriteTerse) {
    struct {
        uint32_t v;
        const char *text;
    } cases[] = {
        {0, "0S"},
        {1, "1S"},
        {59, "59S"},
        {60, "1M"},
        {3600, "1H"},
        {3661, "1h1m1s"},
        {86400, "1D"},
        {604800, "1W"},
        {691200, "1w1d"},
        {604801, "1w1s"},
        {788645, "1w2d3h4m5s"},
        {4294967295u, "7101w3d6h28m15s"},
    };
    for (auto &c : cases) EXPECT_EQ(ttltext(c.v, false), c.text) << c.v;
}

TEST(Ttl, WriteVerbose) {
    struct {
        uint32_t v;
        const char *text;
    } cases[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {7200, "2 hours"},  // never upper-cased
        {60, "1 minute"},
        {90061, "1 day 1 hour 1 minute 1 second"},
        {1209600 + 2 * 86400 + 120, "2 weeks 2 days 2 minutes"},
    };
    for (auto &c : cases) EXPECT_EQ(ttltext(c.v, true), c.text) << c.v;
}

TEST(Ttl, WriteOutOfSpaceKeepsWholePieces) {
    // "1h1m" takes four of the 5 bytes; the last piece needs two and finds one.
    char buf[5];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_ttl_totext(3661, false, &b), OMU_R_NOSPACE);
    EXPECT_EQ(std::string(buf, b.used), "1h1m");  // the seconds piece did not fit
    // With one byte of room even "1H" does not fit, and no half piece may be left behind.
    omu__buffer_init(&b, buf, 1);
    EXPECT_EQ(dns_ttl_totext(3600, false, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0u);
    // The upper-casing of a lone piece touches only what it wrote.
    omu__buffer_init(&b, buf, sizeof(buf));
    omu__buffer_putstr(&b, "x");
    EXPECT_EQ(dns_ttl_totext(5, false, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(buf, b.used), "x5S");
}

TEST(Ttl, Read) {
    struct {
        const char *text;
        omu_result_t result;  // of dns_counter_fromtext; dns_ttl_fromtext says "bad ttl"
        uint32_t v;
    } cases[] = {
        {"1w2d3h4m5s", OMU_R_SUCCESS, 788645},
        {"1W2D3H4M5S", OMU_R_SUCCESS, 788645},
        {"1H30M", OMU_R_SUCCESS, 5400},
        {"3600", OMU_R_SUCCESS, 3600},
        {"0", OMU_R_SUCCESS, 0},
        {"0h30", OMU_R_SUCCESS, 30},  // a bare number after pieces summing to 0
        {"1s1s1s", OMU_R_SUCCESS, 3},
        {"5m1h", OMU_R_SUCCESS, 3900},  // any order
        {"4294967295", OMU_R_SUCCESS, 4294967295u},
        {"4294967295s", OMU_R_SUCCESS, 4294967295u},
        {"7101w3d6h28m15s", OMU_R_SUCCESS, 4294967295u},
        {"000000000000000000000000000000000000000000000000000000000007s", OMU_R_SUCCESS, 7},
        {"1h30", DNS_R_SYNTAX, 0},
        {"1hh", DNS_R_SYNTAX, 0},
        {"h", DNS_R_SYNTAX, 0},
        {"", DNS_R_SYNTAX, 0},
        {"1x", DNS_R_SYNTAX, 0},
        {"1 h", DNS_R_SYNTAX, 0},
        {"-1", DNS_R_SYNTAX, 0},
        {"+1", DNS_R_SYNTAX, 0},
        {"4294967296", DNS_R_SYNTAX, 0},
        {"99999999999999999999s", DNS_R_SYNTAX, 0},
        // A total beyond 32 bits is refused, not wrapped.
        {"1000000w", DNS_R_SYNTAX, 0},
        {"4294967295s1s", DNS_R_SYNTAX, 0},
        {"7101w3d6h28m16s", DNS_R_SYNTAX, 0},
        {"7102w", DNS_R_SYNTAX, 0},
        {"4294967295w", DNS_R_SYNTAX, 0},
        // 63 characters are read, 64 are not.
        {"00000000000000000000000000000000000000000000000000000000000001s", OMU_R_SUCCESS, 1},
        {"000000000000000000000000000000000000000000000000000000000000001s", DNS_R_SYNTAX, 0},
    };
    for (auto &c : cases) {
        // Both start from 12345, a value no row expects, so a store made before a failure would
        // show.
        uint32_t v = 12345, w = 12345;
        EXPECT_EQ(parse(dns_counter_fromtext, c.text, &v), c.result) << c.text;
        // dns_ttl_fromtext must accept the same texts as dns_counter_fromtext, but it reports a
        // refusal as DNS_R_BADTTL whatever the cause.
        EXPECT_EQ(parse(dns_ttl_fromtext, c.text, &w), c.result == OMU_R_SUCCESS
                                                           ? omu_result_t(OMU_R_SUCCESS)
                                                           : omu_result_t(DNS_R_BADTTL))
            << c.text;
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(v, c.v) << c.text;
            EXPECT_EQ(w, c.v) << c.text;
        } else {
            EXPECT_EQ(v, 12345u) << c.text << ": stored on failure";
            EXPECT_EQ(w, 12345u) << c.text << ": stored on failure";
        }
    }
}

TEST(Ttl, WrittenFormsReadBack) {
    uint32_t values[] = {0,      1,           59,          60,          61,
                         3599,   3600,        86399,       86400,       604799,
                         604800, 2147483647u, 2147483648u, 4294967294u, 4294967295u};
    for (uint32_t x : values) {
        std::string text = ttltext(x, false);
        uint32_t back = 0;
        ASSERT_EQ(parse(dns_ttl_fromtext, text, &back), OMU_R_SUCCESS) << text;
        EXPECT_EQ(back, x) << text;
    }
    // A walk over the whole range with a stride that hits every unit.
    for (uint64_t x = 0; x <= 0xffffffffu; x += 999983) {
        // x has 64 bits so that the step past 0xffffffff ends the loop; in 32 bits it would wrap
        // and start over. The last value tried is 4295 * 999983 = 4294926985.
        std::string text = ttltext(uint32_t(x), false);
        uint32_t back = 0;
        ASSERT_EQ(parse(dns_ttl_fromtext, text, &back), OMU_R_SUCCESS) << text;
        ASSERT_EQ(back, x) << text;
    }
}

}  // namespace
