// Timers on a running task manager: the event each kind sends and when,
// touch and reset, purging of queued timer events, and the preconditions.
// Times are checked with generous margins; no test measures speed.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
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

namespace {

using namespace gate_peer;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Got {
    omu_eventtype_t type;
    omu_time_t due;
    void *sender;
    Clock::time_point at;
};

// Collects the timer events delivered to a task.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;

    static void action(omu_task_t *, omu_event_t *ev) {
        auto *r = static_cast<Recorder *>(ev->ev_arg);
        Got g{ev->ev_type, reinterpret_cast<omu_timerevent_t *>(ev)->due, ev->ev_sender,
              Clock::now()};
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
};

omu_time_t now_plus(std::chrono::milliseconds ms) {
    omu_interval_t i;
    omu_interval_set(&i, unsigned(ms.count() / 1000), unsigned(ms.count() % 1000) * 1000000u);
    omu_time_t t;
    EXPECT_EQ(omu_time_nowplusinterval(&t, &i), OMU_R_SUCCESS);
    return t;
}

omu_interval_t ms_interval(unsigned ms) {
    omu_interval_t i;
    omu_interval_set(&i, ms / 1000, (ms % 1000) * 1000000u);
    return i;
}

int64_t diff_ms(const omu_time_t &a, const omu_time_t &b) {
    return (int64_t(a.seconds) - int64_t(b.seconds)) * 1000 +
           (int64_t(a.nanoseconds) - int64_t(b.nanoseconds)) / 1000000;
}

class TimerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        ASSERT_EQ(omu__timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (timer != nullptr) omu__timer_detach(&timer);
        if (timermgr != nullptr) omu__timermgr_destroy(&timermgr);
        if (task != nullptr) omu__task_detach(&task);
        if (taskmgr != nullptr) omu__taskmgr_destroy(&taskmgr);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&mctx);
    }
    omu_result_t make(omu_timertype_t type, const omu_time_t *expires,
                      const omu_interval_t *interval) {
        return omu__timer_create(timermgr, type, expires, interval, task, Recorder::action, &rec,
                                 &timer);
    }
    // Waits for a timer of its own on the same task, due `after` from now.
    // The timer thread posts events in the order they fall due and the task
    // runs them in turn, so once its event has run, every event of the
    // other timers due before it has run too.
    bool wait_past(std::chrono::milliseconds after) {
        Recorder sentinel;
        omu_time_t due = now_plus(after);
        omu_timer_t *t = nullptr;
        if (omu__timer_create(timermgr, omu_timertype_once, &due, nullptr, task, Recorder::action,
                              &sentinel, &t) != OMU_R_SUCCESS)
            return false;
        bool fired = sentinel.wait_for(1, after + 20s);
        omu__timer_detach(&t);
        return fired;
    }
    void block_task(Gate *gate) {
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, 0x90001, Gate::action, gate, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu__task_send(task, &ev);
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_timer_t *timer = nullptr;
    Recorder rec;
};

TEST_F(TimerTest, TickerTicksAnIntervalAfterEachHandling) {
    omu_interval_t interval = ms_interval(100);
    ASSERT_EQ(make(omu_timertype_ticker, nullptr, &interval), OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(4, 5s));
    omu__timer_detach(&timer);
    auto got = rec.snapshot();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].type, OMU_TIMEREVENT_TICK);
        EXPECT_EQ(got[i].sender, static_cast<void *>(got[0].sender));
        if (i > 0) {
            // Each tick is due one interval after the previous one was
            // handled, never sooner: late ticks are not caught up.
            EXPECT_GE(diff_ms(got[i].due, got[i - 1].due), 99) << "tick " << i;
        }
    }
    EXPECT_NE(got[0].sender, nullptr);
}

TEST_F(TimerTest, OnceEventDependsOnWhichDeadlineComesFirst) {
    struct Case {
        const char *name;
        int expires_ms;  // relative to now; 0 = none
        unsigned interval_ms;
        omu_eventtype_t want;
    } cases[] = {
        {"life-time end first", 100, 5000, OMU_TIMEREVENT_LIFE},
        {"idle deadline first", 5000, 100, OMU_TIMEREVENT_IDLE},
        {"only an interval", 0, 100, OMU_TIMEREVENT_IDLE},
        {"only a life-time end", 150, 0, OMU_TIMEREVENT_LIFE},
        {"life-time end already past", -1000, 100, OMU_TIMEREVENT_LIFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        omu_time_t expires = *omu_time_epoch;
        if (c.expires_ms > 0) expires = now_plus(std::chrono::milliseconds(c.expires_ms));
        if (c.expires_ms < 0) {
            ASSERT_EQ(omu_time_now(&expires), OMU_R_SUCCESS);
            expires.seconds -= unsigned(-c.expires_ms / 1000);
        }
        omu_interval_t interval = ms_interval(c.interval_ms);
        omu_timer_t *t = nullptr;
        ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_once, &expires, &interval, task,
                                    Recorder::action, &r, &t),
                  OMU_R_SUCCESS);
        EXPECT_EQ(omu__timer_gettype(t), omu_timertype_once);
        ASSERT_TRUE(r.wait_for(1, 5s));
        // A second event due within the next 300 ms would have run before
        // this wait ends.
        ASSERT_TRUE(wait_past(300ms));
        omu__timer_detach(&t);
        auto got = r.snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.want);
        if (c.want == OMU_TIMEREVENT_LIFE) {
            // The event carries the due time it fired at, not its making.
            EXPECT_EQ(got[0].due.seconds, expires.seconds);
            EXPECT_EQ(got[0].due.nanoseconds, expires.nanoseconds);
        }
    }
}

TEST_F(TimerTest, TouchingKeepsAnIdleTimerQuiet) {
    omu_interval_t interval = ms_interval(300);
    ASSERT_EQ(make(omu_timertype_once, nullptr, &interval), OMU_R_SUCCESS);
    // Time passing between touches is the subject here: touched more
    // often than its interval, the timer must stay quiet.
    auto until = Clock::now() + 1500ms;
    Clock::time_point last;
    bool held_up = false;  // this thread was kept from touching for most of an interval
    while (Clock::now() < until) {
        Clock::time_point before = Clock::now();
        ASSERT_EQ(omu__timer_touch(timer), OMU_R_SUCCESS);
        if (last != Clock::time_point() && Clock::now() - last >= 250ms) held_up = true;
        last = before;
        std::this_thread::sleep_for(75ms);
    }
    size_t early = rec.snapshot().size();
    // Only a machine that starved this thread past the interval may see
    // the idle event while touching: that is the timer right, not wrong.
    if (!held_up) {
        EXPECT_EQ(early, 0u);
    }
    if (early == 0) {
        ASSERT_TRUE(rec.wait_for(1, 20s));
    }
    // Nothing must follow the one idle event; a window to show a second.
    std::this_thread::sleep_for(400ms);
    auto got = rec.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, OMU_TIMEREVENT_IDLE);
    // It fires one interval after the last touch, not before.
    if (early == 0) {
        EXPECT_GE(got[0].at - last, 250ms);
    }
}

TEST_F(TimerTest, LimitedTicksUntilItsEndThenOneLifeEvent) {
    // The end is far enough past the first tick that only a thread starved
    // for most of a second could miss every tick.
    omu_interval_t interval = ms_interval(100);
    omu_time_t expires = now_plus(1000ms);
    ASSERT_EQ(make(omu_timertype_limited, &expires, &interval), OMU_R_SUCCESS);
    {
        std::unique_lock<std::mutex> lk(rec.mu);
        ASSERT_TRUE(rec.cv.wait_for(lk, 20s, [&] {
            return !rec.got.empty() && rec.got.back().type == OMU_TIMEREVENT_LIFE;
        })) << "no life-time event";
    }
    size_t at_end = rec.snapshot().size();
    // Nothing must follow the life-time event: one due within the next
    // 300 ms would have run before this wait ends.
    ASSERT_TRUE(wait_past(300ms));
    auto got = rec.snapshot();
    EXPECT_EQ(got.size(), at_end);
    ASSERT_GE(got.size(), 2u);
    EXPECT_LE(got.size(), 11u);
    for (size_t i = 0; i + 1 < got.size(); i++) {
        EXPECT_EQ(got[i].type, OMU_TIMEREVENT_TICK) << i;
        EXPECT_LT(omu_time_compare(&got[i].due, &expires), 0) << i;
    }
    EXPECT_EQ(got.back().type, OMU_TIMEREVENT_LIFE);
    EXPECT_GE(omu_time_compare(&got.back().due, &expires), 0);
}

TEST_F(TimerTest, ResetToAnEarlierTimeWakesTheThread) {
    omu_time_t far = now_plus(30s);
    ASSERT_EQ(make(omu_timertype_once, &far, nullptr), OMU_R_SUCCESS);
    // Once a timer due before far has fired, the timer thread has gone
    // round with far scheduled and next waits until far: the reset below
    // must wake it.
    ASSERT_TRUE(wait_past(50ms));
    omu_time_t soon = now_plus(100ms);
    ASSERT_EQ(omu__timer_reset(timer, omu_timertype_once, &soon, nullptr, OMU_FALSE),
              OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(1, 5s));
    EXPECT_EQ(rec.snapshot()[0].type, OMU_TIMEREVENT_LIFE);
}

TEST_F(TimerTest, ResetToInactiveOfTheEarliestLetsTheNextOneFire) {
    omu_time_t first = now_plus(300ms);
    ASSERT_EQ(make(omu_timertype_once, &first, nullptr), OMU_R_SUCCESS);
    Recorder r2;
    omu_timer_t *second = nullptr;
    omu_time_t later = now_plus(600ms);
    ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_once, &later, nullptr, task,
                                Recorder::action, &r2, &second),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu__timer_reset(timer, omu_timertype_inactive, nullptr, nullptr, OMU_FALSE),
              OMU_R_SUCCESS);
    EXPECT_EQ(omu__timer_gettype(timer), omu_timertype_inactive);
    ASSERT_TRUE(r2.wait_for(1, 5s));
    // The first was due long before the second: past that, a window in
    // which it must not fire.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.snapshot().size(), 0u);
    omu__timer_detach(&second);

    // Reactivated, the first fires again.
    omu_interval_t interval = ms_interval(50);
    ASSERT_EQ(omu__timer_reset(timer, omu_timertype_once, nullptr, &interval, OMU_FALSE),
              OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(1, 5s));
    EXPECT_EQ(rec.snapshot()[0].type, OMU_TIMEREVENT_IDLE);
}

// Ticks pile up on a busy task; what happens to them when the timer is
// reset or dropped while they wait.
TEST_F(TimerTest, QueuedTicksArePurgedOnlyWhenAsked) {
    enum Op { reset_purge, reset_keep, detach_last, detach_shared };
    struct Case {
        const char *name;
        Op op;
        bool delivered;
    } cases[] = {
        {"reset with purge", reset_purge, false},
        {"reset without purge", reset_keep, true},
        {"detach of the last reference", detach_last, false},
        {"detach of one of two references", detach_shared, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        Gate gate;
        block_task(&gate);
        omu_interval_t interval = ms_interval(40);
        omu_timer_t *t = nullptr;
        ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_ticker, nullptr, &interval, task,
                                    Recorder::action, &r, &t),
                  OMU_R_SUCCESS);
        omu_timer_t *other = nullptr;
        if (c.op == detach_shared) omu__timer_attach(t, &other);
        // Several ticks queue up behind the gate.
        ASSERT_TRUE(poll_peer::eventually([&] {
            return queued(task, OMU_TIMEREVENT_TICK, OMU_TIMEREVENT_TICK) >= 1;
        })) << "no tick queued";
        switch (c.op) {
            case reset_purge:
            case reset_keep:
                ASSERT_EQ(omu__timer_reset(t, omu_timertype_inactive, nullptr, nullptr,
                                           c.op == reset_purge ? OMU_TRUE : OMU_FALSE),
                          OMU_R_SUCCESS);
                break;
            case detach_last:
            case detach_shared:
                omu__timer_detach(&t);
                EXPECT_EQ(t, nullptr);
                if (other != nullptr) {
                    // The survivor stops ticking but keeps what was queued.
                    ASSERT_EQ(omu__timer_reset(other, omu_timertype_inactive, nullptr, nullptr,
                                               OMU_FALSE),
                              OMU_R_SUCCESS);
                }
                break;
        }
        gate.release();
        // Whatever was still queued has run once a later marker has.
        ASSERT_TRUE(drain(mctx, task));
        EXPECT_EQ(r.snapshot().size() > 0, c.delivered);
        if (t != nullptr) omu__timer_detach(&t);
        if (other != nullptr) omu__timer_detach(&other);
    }
}

TEST_F(TimerTest, TouchFollowsTheNewInterval) {
    // A reset to a once timer with a longer interval; a touch measures from
    // now with that interval.
    omu_interval_t interval = ms_interval(100);
    ASSERT_EQ(make(omu_timertype_once, nullptr, &interval), OMU_R_SUCCESS);
    omu_interval_t longer = ms_interval(800);
    ASSERT_EQ(omu__timer_reset(timer, omu_timertype_once, nullptr, &longer, OMU_TRUE),
              OMU_R_SUCCESS);
    auto t0 = Clock::now();
    ASSERT_EQ(omu__timer_touch(timer), OMU_R_SUCCESS);
    ASSERT_TRUE(rec.wait_for(1, 5s));
    EXPECT_GE(rec.snapshot()[0].at - t0, 500ms);
    EXPECT_EQ(rec.snapshot()[0].type, OMU_TIMEREVENT_IDLE);
}

using TimerDeathTest = TimerTest;

TEST_F(TimerDeathTest, RefusesTimersThatCanNeverFireOrNeverStop) {
    omu_time_t expires = now_plus(10s);
    omu_interval_t interval = ms_interval(100);
    EXPECT_DEATH((void)make(omu_timertype_ticker, nullptr, nullptr), "REQUIRE");
    EXPECT_DEATH((void)make(omu_timertype_once, nullptr, nullptr), "REQUIRE");
    EXPECT_DEATH((void)make(omu_timertype_limited, nullptr, &interval),
                 "type != omu_timertype_limited");
    EXPECT_DEATH((void)make(omu_timertype_limited, &expires, nullptr),
                 "type != omu_timertype_limited");
    // A ticker with a life-time end but no interval would spin.
    EXPECT_DEATH((void)make(omu_timertype_ticker, &expires, nullptr),
                 "type != omu_timertype_ticker");
    ASSERT_EQ(make(omu_timertype_inactive, nullptr, nullptr), OMU_R_SUCCESS);
    EXPECT_DEATH((void)omu__timer_reset(timer, omu_timertype_ticker, &expires, nullptr, OMU_FALSE),
                 "type != omu_timertype_ticker");
}

TEST_F(TimerDeathTest, ManagerWithALiveTimerCannotBeDestroyed) {
    ASSERT_EQ(make(omu_timertype_inactive, nullptr, nullptr), OMU_R_SUCCESS);
    EXPECT_DEATH(omu__timermgr_destroy(&timermgr), "REQUIRE\\(OMU_LIST_EMPTY");
}

}  // namespace

// The timer's last reference goes while one of its events is being
// handled: the event is freed afterwards, and nothing is left over.
TEST_F(TimerTest, AnEventOutlivingItsTimerFreesCleanly) {
    struct Holder {
        omu_timer_t *timer = nullptr;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        void *sender = nullptr;
        static void action(omu_task_t *, omu_event_t *ev) {
            auto *h = static_cast<Holder *>(ev->ev_arg);
            omu__timer_detach(&h->timer);  // the last reference
            h->sender = ev->ev_sender;
            omu_event_free(&ev);
            std::lock_guard<std::mutex> lk(h->mu);
            h->done = true;
            h->cv.notify_all();
        }
    } h;
    // Made inactive and then started, so that the handler sees the
    // pointer stored.
    ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr, task,
                                Holder::action, &h, &h.timer),
              OMU_R_SUCCESS);
    void *created = h.timer;
    omu_time_t soon = now_plus(10ms);
    ASSERT_EQ(omu__timer_reset(h.timer, omu_timertype_once, &soon, nullptr, OMU_FALSE),
              OMU_R_SUCCESS);
    std::unique_lock<std::mutex> lk(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lk, 30s, [&] { return h.done; }));
    EXPECT_EQ(h.timer, nullptr);
    EXPECT_EQ(h.sender, created);
    // TearDown checks that every byte came back.
}
