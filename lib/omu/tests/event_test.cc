// Event records: allocation sizes and fields, the standard destructor that
// returns the whole record, and release of embedded events.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>

namespace {

// Only its address matters in these tests: omu_event_allocate asserts on a null action, so each
// event needs some function to carry.
void noop(omu_task_t *, omu_event_t *) {}

class EventTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override { omu_mem_destroy(&mctx); }
    omu_mem_t *mctx = nullptr;
};

TEST_F(EventTest, AllocateFillsBaseEventAndFreeReturnsWholeRecord) {
    int sender, arg;
    struct big {
        omu_event_t common;
        char payload[100];
    };
    // The sizes cover a bare header and one with 100 bytes behind it. Using sizeof(big) includes
    // any padding, so the in-use count can be compared exactly.
    for (size_t size : {sizeof(omu_event_t), sizeof(big)}) {
        SCOPED_TRACE(size);
        size_t before = omu_mem_inuse(mctx);
        omu_event_t *ev = omu_event_allocate(mctx, &sender, 0x10001, noop, &arg, size);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->ev_size, size);
        EXPECT_EQ(ev->ev_attributes, 0u);
        EXPECT_EQ(ev->ev_tag, nullptr);
        EXPECT_EQ(ev->ev_type, 0x10001u);
        EXPECT_EQ(ev->ev_action, noop);
        EXPECT_EQ(ev->ev_arg, &arg);
        EXPECT_EQ(ev->ev_sender, &sender);
        EXPECT_NE(ev->ev_destroy, nullptr);
        // The destructor receives nothing but the event, so the record itself has to carry the
        // context its memory goes back to.
        EXPECT_EQ(ev->ev_destroy_arg, mctx);
        EXPECT_FALSE(OMU_LINK_LINKED(ev, ev_link));
        EXPECT_EQ(omu_mem_inuse(mctx), before + size);
        omu_event_free(&ev);
        EXPECT_EQ(ev, nullptr);
        EXPECT_EQ(omu_mem_inuse(mctx), before);
    }
}

TEST_F(EventTest, FreeOfEmbeddedEventOnlyClearsPointer) {
    // The two integers sit on either side of the event, so a write that strays outside it would
    // change 7 or 9.
    struct owner {
        int before = 7;
        omu_event_t ev;
        int after = 9;
    } o;
    // With a null destructor, omu_event_free has nothing to call, and storage the event does not
    // own stays with its owner.
    OMU_EVENT_INIT(&o.ev, sizeof(o.ev), 0, nullptr, 0x70001, noop, nullptr, &o, nullptr, nullptr);
    omu_event_t copy = o.ev;
    omu_event_t *p = &o.ev;
    omu_event_free(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(memcmp(&copy, &o.ev, sizeof(copy)), 0);
    EXPECT_EQ(o.before, 7);
    EXPECT_EQ(o.after, 9);
}

TEST_F(EventTest, DestructorIsCalledWithTheEvent) {
    // Static storage lets the lambda below reach it without a capture; a capturing lambda would
    // not convert to a plain function pointer.
    static omu_event_t *seen;
    // A static outlives one run of the test, so it is cleared in case the test is repeated in the
    // same process.
    seen = nullptr;
    omu_event_t ev;
    OMU_EVENT_INIT(
        &ev, sizeof(ev), 0, nullptr, 1, noop, nullptr, nullptr, [](omu_event_t *e) { seen = e; },
        nullptr);
    omu_event_t *p = &ev;
    omu_event_free(&p);
    EXPECT_EQ(seen, &ev);
}

using EventDeathTest = EventTest;

TEST_F(EventDeathTest, PreconditionsAssert) {
    EXPECT_DEATH((void)omu_event_allocate(mctx, nullptr, 1, noop, nullptr, sizeof(omu_event_t) - 1),
                 "REQUIRE\\(size >= sizeof\\(struct omu_event\\)\\) failed");
    EXPECT_DEATH((void)omu_event_allocate(mctx, nullptr, 1, nullptr, nullptr, sizeof(omu_event_t)),
                 "REQUIRE\\(action != 0\\) failed");
    // Two separate checks: here the caller's pointer exists but holds null, while the last call
    // passes no pointer at all.
    omu_event_t *none = nullptr;
    EXPECT_DEATH(omu_event_free(&none), "REQUIRE\\(event != 0\\) failed");
    EXPECT_DEATH(omu_event_free(nullptr), "REQUIRE\\(eventp != 0\\) failed");
}

}  // namespace
