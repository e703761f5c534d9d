// Serial-number comparisons (RFC 1982 section 3.2), with wrap-around and
// the unordered pair of serials exactly 2^31 apart.
#include <gtest/gtest.h>
#include <omu/serial.h>

namespace {

struct Case {
    uint32_t a, b;
    bool lt, gt;  // expected omu_serial_lt(a, b), omu_serial_gt(a, b)
};

// Each case is also checked with its operands swapped, which swaps lt and
// gt except for the unordered pairs.
const Case cases[] = {
    {1, 2, true, false},
    {0, 0, false, false},
    {0xFFFFFFFFu, 0, true, false},            // wraps: 2^32-1 is just behind 0
    {0xFFFFFFFFu, 0x7FFFFFFEu, true, false},  // 2^31-1 ahead across the wrap
    {0, 0x7FFFFFFFu, true, false},            // the farthest ordered distance
    {0x80000000u, 0xFFFFFFFFu, true, false},
    {0, 0x80000000u, false, false},  // 2^31 apart: no order
    {0x7FFFFFFFu, 0xFFFFFFFFu, false, false},
    {0x12345678u, 0x92345678u, false, false},
};

TEST(Serial, OrderTable) {
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
        const bool unordered = (c.a ^ c.b) == 0x80000000u;
        EXPECT_EQ(bool(omu_serial_lt(c.a, c.b)), c.lt);
        EXPECT_EQ(bool(omu_serial_gt(c.a, c.b)), c.gt);
        EXPECT_EQ(bool(omu_serial_le(c.a, c.b)), c.lt || c.a == c.b);
        EXPECT_EQ(bool(omu_serial_ge(c.a, c.b)), c.gt || c.a == c.b);
        EXPECT_EQ(bool(omu_serial_eq(c.a, c.b)), c.a == c.b);
        EXPECT_EQ(bool(omu_serial_ne(c.a, c.b)), c.a != c.b);
        // Swapped operands.
        EXPECT_EQ(bool(omu_serial_lt(c.b, c.a)), c.gt);
        EXPECT_EQ(bool(omu_serial_gt(c.b, c.a)), c.lt);
        if (unordered) {
            EXPECT_FALSE(omu_serial_le(c.a, c.b));
            EXPECT_FALSE(omu_serial_ge(c.a, c.b));
            EXPECT_FALSE(omu_serial_le(c.b, c.a));
            EXPECT_FALSE(omu_serial_ge(c.b, c.a));
        }
    }
}

// For any pair that is not 2^31 apart exactly one of lt, eq, gt holds.
TEST(Serial, TrichotomyOutsideTheUnorderedPair) {
    uint32_t x = 0x9E3779B9u;
    for (int i = 0; i < 10000; i++) {
        x = x * 1664525u + 1013904223u;
        uint32_t a = x;
        uint32_t b = x * 2654435761u + uint32_t(i);
        if ((a ^ b) == 0x80000000u) continue;
        int n = int(bool(omu_serial_lt(a, b))) + int(bool(omu_serial_eq(a, b))) +
                int(bool(omu_serial_gt(a, b)));
        ASSERT_EQ(n, 1) << a << " " << b;
        ASSERT_EQ(bool(omu_serial_lt(a, b)), bool(omu_serial_gt(b, a))) << a << " " << b;
    }
}

}  // namespace
