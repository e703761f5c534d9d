// Port sets: membership and counting, ranges up to the last port, and the
// reversed-range assertion.
#include <gtest/gtest.h>
#include <omu/portset.h>

namespace {

// Changes a port set through its functions and checks membership and count after each step. The
// fixture gives each test its own memory context and an empty set; TearDown checks that destroying
// the set clears the pointer and returns all its memory. The count is taken in two ways, from
// omu_portset_nports and from count_members, which asks about every port, so a counter that drifts
// from the real membership shows up.
struct Portset : testing::Test {
    omu_mem_t *mctx = nullptr;
    omu_portset_t *ps = nullptr;
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_portset_create(mctx, &ps), OMU_R_SUCCESS);
    }
    void TearDown() override {
        omu_portset_destroy(mctx, &ps);
        EXPECT_EQ(ps, nullptr);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    unsigned int count_members() {
        unsigned int n = 0;
        // p is wider than a port on purpose: a 16-bit counter would wrap from 65535 to 0 and the
        // loop would not end.
        for (unsigned int p = 0; p <= 65535; p++) n += omu_portset_isset(ps, in_port_t(p)) ? 1 : 0;
        return n;
    }
};

TEST_F(Portset, CreatedEmpty) {
    EXPECT_EQ(omu_portset_nports(ps), 0u);
    EXPECT_EQ(count_members(), 0u);
}

TEST_F(Portset, AddRemoveCountOnlyMembershipChanges) {
    // Ports on word edges and both ends of the range.
    for (in_port_t p :
         {in_port_t(0), in_port_t(31), in_port_t(32), in_port_t(53), in_port_t(65535)}) {
        omu_portset_add(ps, p);
        // The second add finds the port present and must not count it, so ten calls give 5 ports.
        omu_portset_add(ps, p);
        EXPECT_TRUE(omu_portset_isset(ps, p)) << p;
    }
    EXPECT_EQ(omu_portset_nports(ps), 5u);
    EXPECT_FALSE(omu_portset_isset(ps, 30));
    EXPECT_FALSE(omu_portset_isset(ps, 33));
    // Port p is bit p % 32 of word p / 32; 53 is 32 + 21.
    EXPECT_EQ(ps->buf[0], 0x80000001u);  // bits 0 and 31 of word 0
    EXPECT_EQ(ps->buf[1], 0x00200001u);  // ports 32 and 53: bits 0 and 21 of word 1

    omu_portset_remove(ps, 1000);  // absent
    EXPECT_EQ(omu_portset_nports(ps), 5u);
    omu_portset_remove(ps, 31);
    omu_portset_remove(ps, 31);
    EXPECT_FALSE(omu_portset_isset(ps, 31));
    EXPECT_EQ(omu_portset_nports(ps), 4u);
    EXPECT_EQ(count_members(), 4u);
}

TEST_F(Portset, Ranges) {
    // The cases share one set, so each has to leave it empty for the next. The full range holds
    // 65536 ports, one more than 16 bits can express, hence the wider type for the count.
    struct {
        in_port_t lo, hi;
        unsigned int added;
    } cases[] = {
        {65530, 65535, 6},  // ends at the last port without wrapping to 0
        {1024, 1024, 1},
        {0, 65535, 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << "-" << c.hi);
        omu_portset_addrange(ps, c.lo, c.hi);
        EXPECT_EQ(omu_portset_nports(ps), c.added);
        EXPECT_EQ(count_members(), c.added);
        EXPECT_TRUE(omu_portset_isset(ps, c.lo));
        EXPECT_TRUE(omu_portset_isset(ps, c.hi));
        // Below port 0 there is none: the cast would turn -1 into 65535, which is a member in the
        // full range.
        if (c.lo > 0) {
            EXPECT_FALSE(omu_portset_isset(ps, in_port_t(c.lo - 1)));
        }
        omu_portset_removerange(ps, c.lo, c.hi);
        EXPECT_EQ(omu_portset_nports(ps), 0u);
    }
}

TEST_F(Portset, RemoveRangeCountsOnlyMembers) {
    omu_portset_addrange(ps, 100, 199);
    // Ports 150 to 199 go and the absent ones from 200 up must not lower the count: 100 - 50 = 50.
    omu_portset_removerange(ps, 150, 65535);
    EXPECT_EQ(omu_portset_nports(ps), 50u);
    EXPECT_TRUE(omu_portset_isset(ps, 149));
    EXPECT_FALSE(omu_portset_isset(ps, 150));
}

using PortsetDeath = Portset;

TEST_F(PortsetDeath, ReversedRange) {
    // A range of one port is fine, as 1024 to 1024 above; a reversed one aborts and is not taken
    // as empty.
    EXPECT_DEATH(omu_portset_addrange(ps, 10, 9), "REQUIRE\\(port_lo <= port_hi\\) failed");
    EXPECT_DEATH(omu_portset_removerange(ps, 10, 9), "REQUIRE\\(port_lo <= port_hi\\) failed");
}

}  // namespace
