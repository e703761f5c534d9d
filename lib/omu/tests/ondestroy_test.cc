// Destroy notifications: order of delivery, the sender handed to the
// receivers, the task references taken and dropped, and the memory
// context's notifier that fires once the context is freed.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/ondestroy.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "task_p.h"

namespace {

// Registers events with a destroy notifier for two tasks, sets it off and checks what arrives. The
// fixture's event method puts a label in ev_arg; once the event is sent, record runs for the
// receiving task, stores label and sender in Seen, and frees the event. The test thread blocks in
// Seen::wait, which gives up after 20 seconds and returns whatever has come, so callers check the
// size before indexing. g_seen links the plain callback to the running fixture and must be set
// before an event is sent.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, void *>> got;  // label, ev_sender

    std::vector<std::pair<std::string, void *>> wait(size_t n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(20), [&] { return got.size() >= n; });
        return got;
    }
};
Seen *g_seen;

void record(omu_task_t *, omu_event_t *ev) {
    {
        std::lock_guard<std::mutex> g(g_seen->m);
        // The sender is kept as a bare address to compare with. It must not be followed, because
        // the object it names may already be freed.
        g_seen->got.emplace_back(static_cast<const char *>(ev->ev_arg), ev->ev_sender);
        g_seen->cv.notify_all();
    }
    omu_event_free(&ev);
}

// Reads the task's private count under its lock, since other threads may be changing it.
unsigned int references(omu_task_t *t) {
    auto *task = omu__task_impl(t);
    LOCK(&task->lock);
    unsigned int n = task->references;
    UNLOCK(&task->lock);
    return n;
}

class OndestroyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_seen = &seen;
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 1, 0, &manager), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(manager, 0, &a), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(manager, 0, &b), OMU_R_SUCCESS);
    }
    void TearDown() override {
        omu_task_detach(&a);
        omu_task_detach(&b);
        omu_taskmgr_destroy(&manager);
        // Tasks, manager and events all take memory from mctx, so this can be 0 only after the
        // tasks and the manager are gone and record has freed what it received.
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    omu_event_t *event(const char *label) {
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, 1000, record, const_cast<char *>(label),
                                             sizeof(omu_event_t));
        EXPECT_NE(ev, nullptr);
        return ev;
    }
    Seen seen;
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *manager = nullptr;
    omu_task_t *a = nullptr, *b = nullptr;
};

TEST_F(OndestroyTest, NotifySendsInRegistrationOrderWithTheDyingSender) {
    omu_ondestroy_t od;
    omu_ondestroy_init(&od);
    EXPECT_EQ(od.magic, 0x44655374u);
    omu_event_t *ea = event("A"), *eb = event("B");
    omu_event_t *keep = ea;
    EXPECT_EQ(omu_ondestroy_register(&od, a, &ea), OMU_R_SUCCESS);
    EXPECT_EQ(ea, keep);  // not cleared
    // Until the notification ev_sender holds the task the event is meant for; notify then replaces
    // it with the dying object.
    EXPECT_EQ(ea->ev_sender, a);
    EXPECT_EQ(omu_ondestroy_register(&od, b, &eb), OMU_R_SUCCESS);
    // One reference is the fixture's, the other was taken by registering and keeps the task alive
    // until the event is sent.
    EXPECT_EQ(references(a), 2u);
    EXPECT_EQ(references(b), 2u);

    // Only the address of this variable matters; its value is not read.
    int dying;
    omu_ondestroy_notify(&od, &dying);
    EXPECT_TRUE(OMU_LIST_EMPTY(od.events));
    // Notify itself gives the references back, so the counts are checked before waiting for
    // delivery.
    EXPECT_EQ(references(a), 1u);
    EXPECT_EQ(references(b), 1u);
    auto got = seen.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "A");
    EXPECT_EQ(got[1].first, "B");
    EXPECT_EQ(got[0].second, &dying);
    EXPECT_EQ(got[1].second, &dying);

    // Notifying again, or an empty notifier, sends nothing.
    omu_ondestroy_notify(&od, &dying);
    omu_ondestroy_t empty;
    omu_ondestroy_init(&empty);
    omu_ondestroy_notify(&empty, nullptr);
    EXPECT_EQ(od.magic, 0x44655374u);
}

TEST_F(OndestroyTest, MemoryContextNotifiesAfterItIsFreed) {
    omu_mem_t *dying = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &dying), OMU_R_SUCCESS);
    // The event comes from the fixture's context, not the dying one, because it has to outlive
    // that context.
    omu_event_t *ev = event("ctx");
    EXPECT_EQ(omu_mem_ondestroy(dying, a, &ev), OMU_R_SUCCESS);
    EXPECT_EQ(references(a), 2u);
    // Saved before the destroy call, as a value to compare and not to use.
    void *identity = dying;
    omu_mem_destroy(&dying);
    auto got = seen.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "ctx");
    EXPECT_EQ(got[0].second, identity);
    EXPECT_EQ(references(a), 1u);
}

TEST(OndestroyDeathTest, BadArgumentsAssert) {
    // Zeroed and not initialised, so the magic number is missing and notify refuses it.
    omu_ondestroy_t od{};
    omu_event_t *none = nullptr;
    EXPECT_DEATH(omu_ondestroy_notify(&od, nullptr), "REQUIRE");
    omu_ondestroy_init(&od);
    EXPECT_DEATH((void)omu_ondestroy_register(&od, nullptr, &none), "REQUIRE\\(task != 0\\)");
    // The pointer just has to be non-null to get past the task check; the null event stops the
    // call next.
    omu_task_t *fake = reinterpret_cast<omu_task_t *>(&od);
    EXPECT_DEATH((void)omu_ondestroy_register(&od, fake, &none), "REQUIRE\\(theevent != 0\\)");
}

}  // namespace
