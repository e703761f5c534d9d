// Quotas: hard and soft limits, attach and detach, lowered limits, and the
// assertions on misuse.
#include <gtest/gtest.h>
#include <omu/quota.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Takes units from a quota and gives them back, reading q.used directly to see what each call did.
// A reservation is granted with SUCCESS or SOFTQUOTA and refused with QUOTA; a granted unit has to
// be returned by release or detach, because destroy asserts that none is out. The fixture starts
// without limits, and TearDown releases whatever a test still holds so that destroy can pass.
struct Quota : testing::Test {
    omu_quota_t q;
    void SetUp() override { ASSERT_EQ(omu_quota_init(&q, 0), OMU_R_SUCCESS); }
    void TearDown() override {
        while (q.used > 0) omu_quota_release(&q);
        omu_quota_destroy(&q);
    }
};

TEST_F(Quota, ReservationSequences) {
    // A limit of 0 means no limit. With max 3 and soft 1 the first call finds 0 units in use and
    // succeeds, the next two find 1 and 2 and get the soft warning, and the fourth finds 3 and is
    // refused.
    struct {
        int max, soft;
        std::vector<omu_result_t> results;
    } cases[] = {
        {0, 0, {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS}},
        {2, 0, {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_QUOTA, OMU_R_QUOTA}},
        {3, 1, {OMU_R_SUCCESS, OMU_R_SOFTQUOTA, OMU_R_SOFTQUOTA, OMU_R_QUOTA}},
        {0, 2, {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SOFTQUOTA, OMU_R_SOFTQUOTA}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max << " soft " << c.soft);
        omu_quota_max(&q, c.max);
        omu_quota_soft(&q, c.soft);
        int taken = 0;
        for (omu_result_t expect : c.results) {
            EXPECT_EQ(omu_quota_reserve(&q), expect);
            // SOFTQUOTA is a warning, not a refusal: the unit was taken and must be released.
            if (expect != OMU_R_QUOTA) taken++;
            EXPECT_EQ(q.used, taken);
        }
        while (taken-- > 0) omu_quota_release(&q);
        EXPECT_EQ(q.used, 0);
    }
}

TEST_F(Quota, AttachStoresOnlyWhenAUnitWasTaken) {
    omu_quota_max(&q, 2);
    omu_quota_soft(&q, 1);
    // The pointers must start out null, as Misuse below shows. After a refusal c is still null, so
    // there is nothing to detach.
    omu_quota_t *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(omu_quota_attach(&q, &a), OMU_R_SUCCESS);
    EXPECT_EQ(a, &q);
    EXPECT_EQ(omu_quota_attach(&q, &b), OMU_R_SOFTQUOTA);
    EXPECT_EQ(b, &q);
    EXPECT_EQ(omu_quota_attach(&q, &c), OMU_R_QUOTA);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(q.used, 2);
    omu_quota_detach(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(q.used, 1);
    omu_quota_detach(&b);
    EXPECT_EQ(q.used, 0);
}

TEST_F(Quota, LoweredMaxRefusesUntilEnoughReleased) {
    omu_quota_max(&q, 4);
    for (int i = 0; i < 4; i++) ASSERT_EQ(omu_quota_reserve(&q), OMU_R_SUCCESS);
    // Lowering the maximum takes nothing back: 4 units stay in use. Two releases bring that to 2,
    // which still equals the maximum; the third makes room.
    omu_quota_max(&q, 2);
    EXPECT_EQ(q.used, 4);
    EXPECT_EQ(omu_quota_reserve(&q), OMU_R_QUOTA);
    omu_quota_release(&q);
    omu_quota_release(&q);
    EXPECT_EQ(omu_quota_reserve(&q), OMU_R_QUOTA);  // used 2 = max
    omu_quota_release(&q);
    EXPECT_EQ(omu_quota_reserve(&q), OMU_R_SUCCESS);
}

TEST_F(Quota, ConcurrentReservationsNeverExceedMax) {
    omu_quota_max(&q, 50);
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // Four threads make 4000 attempts at 50 units. Test and increment must be one step
            // under a lock, or two threads could both see 49 and both be granted the last unit.
            for (int i = 0; i < 1000; i++)
                if (omu_quota_reserve(&q) == OMU_R_SUCCESS) granted++;
        });
    // After the joins no other thread touches q, so used can be read directly.
    for (auto &t : threads) t.join();
    EXPECT_EQ(granted.load(), 50);
    EXPECT_EQ(q.used, 50);
}

using QuotaDeath = Quota;

TEST_F(QuotaDeath, Misuse) {
    EXPECT_DEATH(omu_quota_release(&q), "INSIST\\(quota->used > 0\\) failed");
    ASSERT_EQ(omu_quota_reserve(&q), OMU_R_SUCCESS);
    // The abort happens in a child process, so here the unit is still held and TearDown releases
    // it.
    EXPECT_DEATH(omu_quota_destroy(&q), "INSIST\\(quota->used == 0\\) failed");
    // Attaching to a pointer that is already set is refused, as overwriting it would lose the unit
    // it stands for.
    omu_quota_t *p = &q;
    EXPECT_DEATH((void)omu_quota_attach(&q, &p), "REQUIRE");
}

}  // namespace
