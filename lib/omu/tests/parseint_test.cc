// Strict parsing of whole texts into 32-, 16- and 8-bit unsigned integers.
#include <gtest/gtest.h>
#include <omu/parseint.h>

namespace {

// Runs tables of texts through the three parsers and checks both the result code and what is left
// in the output. The output is seeded with a marker before each call, because a refused text must
// leave it alone. The tables share one Case type, whose value is read on success only.
constexpr uint32_t untouched = 0xA5A5A5A5;

struct Case {
    const char *text;
    int base;
    omu_result_t result;
    uint32_t value;  // expected on success
};

TEST(ParseInt, Uint32) {
    // Malformed text is BADNUMBER and a well-formed number that is too big is RANGE. The last two
    // RANGE rows are the largest 64-bit value and one more, where the C library's own conversion
    // overflows. Base 0 goes by the prefix: "0x10" is 16 and "010" is 8. In base 36 "zz" is 35 *
    // 36 + 35 = 1295.
    const Case cases[] = {
        {"0", 10, OMU_R_SUCCESS, 0},
        {"4294967295", 10, OMU_R_SUCCESS, 4294967295u},
        {"4294967296", 10, OMU_R_RANGE, 0},  // fits unsigned long, not 32 bits
        {"18446744073709551615", 10, OMU_R_RANGE, 0},
        {"18446744073709551616", 10, OMU_R_RANGE, 0},
        {"ff", 16, OMU_R_SUCCESS, 255},
        {"FF", 16, OMU_R_SUCCESS, 255},
        {"0x10", 0, OMU_R_SUCCESS, 16},
        {"010", 0, OMU_R_SUCCESS, 8},
        {"zz", 36, OMU_R_SUCCESS, 1295},
        {" 1", 10, OMU_R_BADNUMBER, 0},
        {"+1", 10, OMU_R_BADNUMBER, 0},
        {"-1", 10, OMU_R_BADNUMBER, 0},
        {"12x", 10, OMU_R_BADNUMBER, 0},
        {"12 ", 10, OMU_R_BADNUMBER, 0},
        {"", 10, OMU_R_BADNUMBER, 0},
        {"x", 10, OMU_R_BADNUMBER, 0},
        {"12", 1, OMU_R_BADNUMBER, 0},  // a base the C library refuses
        {"12", 37, OMU_R_BADNUMBER, 0},
    };
    for (auto &c : cases) {
        uint32_t v = untouched;
        EXPECT_EQ(omu_parse_uint32(&v, c.text, c.base), c.result) << '"' << c.text << '"';
        EXPECT_EQ(v, c.result == OMU_R_SUCCESS ? c.value : untouched) << '"' << c.text << '"';
    }
}

TEST(ParseInt, NarrowForms) {
    // 4294967296 has 16 zero low bits, so plain narrowing would turn it into 0; it has to be
    // refused.
    const Case cases16[] = {
        {"65535", 10, OMU_R_SUCCESS, 65535}, {"65536", 10, OMU_R_RANGE, 0},
        {"4294967296", 10, OMU_R_RANGE, 0},  {"ffff", 16, OMU_R_SUCCESS, 0xffff},
        {"1a", 10, OMU_R_BADNUMBER, 0},
    };
    for (auto &c : cases16) {
        uint16_t v = 0xA5A5;
        EXPECT_EQ(omu_parse_uint16(&v, c.text, c.base), c.result) << c.text;
        EXPECT_EQ(v, c.result == OMU_R_SUCCESS ? c.value : 0xA5A5u) << c.text;
    }
    // Eight binary ones are 255, the largest value that fits, and 256 is the first to be refused.
    const Case cases8[] = {
        {"255", 10, OMU_R_SUCCESS, 255},     {"256", 10, OMU_R_RANGE, 0},
        {"0", 10, OMU_R_SUCCESS, 0},         {"+5", 10, OMU_R_BADNUMBER, 0},
        {"11111111", 2, OMU_R_SUCCESS, 255},
    };
    for (auto &c : cases8) {
        uint8_t v = 0xA5;
        EXPECT_EQ(omu_parse_uint8(&v, c.text, c.base), c.result) << c.text;
        EXPECT_EQ(v, c.result == OMU_R_SUCCESS ? c.value : 0xA5u) << c.text;
    }
}

}  // namespace
