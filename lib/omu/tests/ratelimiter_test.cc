// The rate limiter on a running task and timer manager: its release
// schedule, per-tick count, stall and release, the late tick of a stalled
// limiter, shutdown with cancelled events, and the two references.
// Times are checked with generous margins; no test measures speed.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/ratelimiter.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gate_peer.h"
#include "poll_peer.h"
#include "ratelimiter_p.h"

namespace {

using namespace gate_peer;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr omu_eventtype_t WORK = 0x90001;

struct Got {
    int id;
    uint32_t attributes;
    Clock::time_point at;
};

// A caller event with its number.
struct Work {
    omu_event_t common;
    int id;
};

// Collects the caller events released to a task.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;

    static void action(omu_task_t *, omu_event_t *ev) {
        auto *r = static_cast<Recorder *>(ev->ev_arg);
        Got g{reinterpret_cast<Work *>(ev)->id, ev->ev_attributes, Clock::now()};
        omu_event_free(&ev);
        std::lock_guard<std::mutex> lk(r->mu);
        r->got.push_back(g);
        r->cv.notify_all();
    }
    bool wait_for(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
    }
    std::vector<Got> snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return got;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return got.size();
    }
};

omu_interval_t ms_interval(unsigned ms) {
    omu_interval_t i;
    omu_interval_set(&i, ms / 1000, (ms % 1000) * 1000000u);
    return i;
}

class RateLimiterTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx, 3, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr, 0, &rltask), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr, 0, &target), OMU_R_SUCCESS);
        ASSERT_EQ(omu__timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_ratelimiter_create(mctx, timermgr, rltask, &rl), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (rl != nullptr) {
            omu_ratelimiter_shutdown(rl);
            omu_ratelimiter_detach(&rl);
        }
        // The shutdown event must run before the timer manager goes.
        omu__task_detach(&rltask);
        omu__task_detach(&target);
        omu__taskmgr_destroy(&taskmgr);
        omu__timermgr_destroy(&timermgr);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&mctx);
    }
    omu_event_t *work(int id) {
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, WORK, Recorder::action, &rec, sizeof(Work));
        EXPECT_NE(ev, nullptr);
        if (ev != nullptr) reinterpret_cast<Work *>(ev)->id = id;
        return ev;
    }
    void enqueue(int id) {
        omu_event_t *ev = work(id);
        ASSERT_EQ(omu_ratelimiter_enqueue(rl, target, &ev), OMU_R_SUCCESS);
        EXPECT_EQ(ev, nullptr);
    }
    void block(omu_task_t *task, Gate *gate) {
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, WORK, Gate::action, gate, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu__task_send(task, &ev);
    }
    // The limiter's state and the number of events it holds back.
    omu_ratelimiter_state_t state() {
        omu_ratelimiter_state_t st;
        size_t n;
        omu__ratelimiter_peek(rl, &st, &n);
        return st;
    }
    size_t held_back() {
        omu_ratelimiter_state_t st;
        size_t n;
        omu__ratelimiter_peek(rl, &st, &n);
        return n;
    }
    bool becomes_idle() {
        return poll_peer::eventually([&] { return state() == omu_ratelimiter_idle; });
    }
    void set_interval(unsigned ms) {
        omu_interval_t i = ms_interval(ms);
        ASSERT_EQ(omu_ratelimiter_setinterval(rl, &i), OMU_R_SUCCESS);
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *rltask = nullptr;
    omu_task_t *target = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_ratelimiter_t *rl = nullptr;
    Recorder rec;
};

// Which tick (0 = at once) each event left on, from its arrival time.
std::vector<int> ticks_of(const std::vector<Got> &got, Clock::time_point start,
                          std::chrono::milliseconds interval) {
    std::vector<int> ticks;
    for (const Got &g : got) ticks.push_back(int((g.at - start + interval / 2) / interval));
    return ticks;
}

TEST_F(RateLimiterTest, BurstLeavesFirstAtOnceThenPerticPerInterval) {
    const auto interval = 800ms;
    set_interval(800);
    omu_ratelimiter_setpertic(rl, 2);
    auto start = Clock::now();
    for (int i = 0; i < 5; i++) enqueue(i);
    ASSERT_TRUE(rec.wait_for(5, 10s));
    auto got = rec.snapshot();
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i].id, i);
    EXPECT_EQ(ticks_of(got, start, interval), (std::vector<int>{0, 1, 1, 2, 2}));

    // The third tick finds the queue empty and makes the limiter idle:
    // the next event goes at once again, sent by the enqueue itself.
    ASSERT_TRUE(becomes_idle()) << "the limiter stayed busy";
    enqueue(5);
    EXPECT_EQ(held_back(), 0u);
    ASSERT_TRUE(rec.wait_for(6, 10s));
}

TEST_F(RateLimiterTest, PerticZeroMeansOne) {
    const auto interval = 500ms;
    set_interval(500);
    omu_ratelimiter_setpertic(rl, 0);
    auto start = Clock::now();
    for (int i = 0; i < 3; i++) enqueue(i);
    ASSERT_TRUE(rec.wait_for(3, 10s));
    EXPECT_EQ(ticks_of(rec.snapshot(), start, interval), (std::vector<int>{0, 1, 2}));
}

TEST_F(RateLimiterTest, StalledLimiterQueuesAndReleaseStartsTheTicks) {
    const auto interval = 600ms;
    set_interval(600);
    ASSERT_EQ(omu_ratelimiter_stall(rl), OMU_R_SUCCESS);
    enqueue(0);
    enqueue(1);
    EXPECT_EQ(held_back(), 2u);
    // A window of more than an interval in which nothing must leave.
    std::this_thread::sleep_for(interval * 3 / 2);
    EXPECT_EQ(rec.count(), 0u);
    auto released = Clock::now();
    ASSERT_EQ(omu_ratelimiter_release(rl), OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(2, 10s));
    // Release starts the ticker: nothing leaves at once.
    EXPECT_EQ(ticks_of(rec.snapshot(), released, interval), (std::vector<int>{1, 2}));

    // Released with nothing waiting, a stalled limiter becomes idle: the
    // next event goes at once, sent by the enqueue itself.
    ASSERT_TRUE(becomes_idle()) << "the limiter stayed busy";
    ASSERT_EQ(omu_ratelimiter_stall(rl), OMU_R_SUCCESS);
    EXPECT_EQ(state(), omu_ratelimiter_stalled);
    ASSERT_EQ(omu_ratelimiter_release(rl), OMU_R_SUCCESS);
    EXPECT_EQ(state(), omu_ratelimiter_idle);
    enqueue(2);
    EXPECT_EQ(held_back(), 0u);
    ASSERT_TRUE(rec.wait_for(3, 10s));
}

TEST_F(RateLimiterTest, LateTickKeepsAStalledLimiterStalled) {
    set_interval(50);
    Gate gate;
    block(rltask, &gate);  // ticks pile up on the limiter's task
    for (int i = 0; i < 4; i++) enqueue(i);
    ASSERT_TRUE(rec.wait_for(1, 5s));  // the first went at once
    ASSERT_TRUE(poll_peer::eventually([&] {
        return queued(rltask, OMU_TIMEREVENT_TICK, OMU_TIMEREVENT_TICK) >= 1;
    })) << "no tick queued";
    ASSERT_EQ(omu_ratelimiter_stall(rl), OMU_R_SUCCESS);
    gate.release();  // the queued ticks now run on a stalled limiter
    // Once a later marker has run on each task, so have the ticks and
    // anything they released.
    ASSERT_TRUE(drain(mctx, rltask));
    ASSERT_TRUE(drain(mctx, target));
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_EQ(held_back(), 3u);
    // Still stalled, not idle: a new event is queued, not sent.
    EXPECT_EQ(state(), omu_ratelimiter_stalled);
    enqueue(4);
    EXPECT_EQ(held_back(), 4u);
    ASSERT_TRUE(drain(mctx, target));
    EXPECT_EQ(rec.count(), 1u);
    ASSERT_EQ(omu_ratelimiter_release(rl), OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(5, 5s));
    auto got = rec.snapshot();
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i].id, i);
}

TEST_F(RateLimiterTest, ShutdownCancelsWaitingEventsInOrder) {
    set_interval(60000);
    for (int i = 0; i < 4; i++) enqueue(i);
    ASSERT_TRUE(rec.wait_for(1, 5s));
    omu_ratelimiter_shutdown(rl);
    ASSERT_TRUE(rec.wait_for(4, 5s));
    auto got = rec.snapshot();
    EXPECT_EQ(got[0].attributes & OMU_EVENTATTR_CANCELED, 0u);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(got[i].id, i);
        EXPECT_NE(got[i].attributes & OMU_EVENTATTR_CANCELED, 0u) << i;
    }

    omu_event_t *ev = work(9);
    EXPECT_EQ(omu_ratelimiter_enqueue(rl, target, &ev), OMU_R_SHUTTINGDOWN);
    ASSERT_NE(ev, nullptr);  // still the caller's
    omu_event_free(&ev);
    EXPECT_EQ(omu_ratelimiter_stall(rl), OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(omu_ratelimiter_release(rl), OMU_R_SHUTTINGDOWN);
    omu_ratelimiter_detach(&rl);
}

// The memory lives until both the owner's detach and the shutdown event
// have happened, in either order (the sanitizer sees any early free).
TEST_F(RateLimiterTest, FreedAfterDetachAndShutdownEventInEitherOrder) {
    for (bool detach_first : {true, false}) {
        SCOPED_TRACE(detach_first ? "owner first" : "shutdown event first");
        omu_ratelimiter_t *r = nullptr;
        ASSERT_EQ(omu_ratelimiter_create(mctx, timermgr, rltask, &r), OMU_R_SUCCESS);
        omu_ratelimiter_t *extra = nullptr;
        omu_ratelimiter_attach(r, &extra);
        omu_ratelimiter_detach(&extra);
        EXPECT_EQ(extra, nullptr);
        Gate gate;
        block(rltask, &gate);
        gate.wait_entered();
        omu_ratelimiter_shutdown(r);  // the timer is gone; the limiter stays
        size_t held = omu_mem_inuse(mctx);
        if (detach_first) {
            omu_ratelimiter_detach(&r);
            EXPECT_EQ(omu_mem_inuse(mctx), held);  // the shutdown event still holds it
            gate.release();
        } else {
            gate.release();
            // The shutdown event has run once a later marker has.
            ASSERT_TRUE(drain(mctx, rltask));
            EXPECT_EQ(omu_mem_inuse(mctx), held);  // the owner still holds it
            omu_ratelimiter_detach(&r);
        }
        EXPECT_EQ(r, nullptr);
        EXPECT_TRUE(poll_peer::eventually([&] { return omu_mem_inuse(mctx) < held; }))
            << "the limiter was never freed";
    }
}

}  // namespace
