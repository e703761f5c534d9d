// Timers moved earlier and later, stopped and re-armed, also from several
// threads at once on the same timers: the timer thread is not woken for a
// timer stopped or moved later, so these check that it still finds every
// due timer. Every event must come once, never before its due time, and
// none may come from a setting that a later reset or stop replaced.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

omu_time_t now() {
    omu_time_t t;
    EXPECT_EQ(omu_time_now(&t), OMU_R_SUCCESS);
    return t;
}

// now + ms, its nanoseconds' last three digits set to `tag`: an event's due
// time then tells which setting of the timer it came from.
omu_time_t due_in(unsigned ms, unsigned tag) {
    omu_time_t t = now();
    omu_interval_t i;
    omu_interval_set(&i, ms / 1000, (ms % 1000) * 1000000u);
    omu_time_t d;
    EXPECT_EQ(omu_time_add(&t, &i, &d), OMU_R_SUCCESS);
    omu_time_set(&d, omu_time_seconds(&d), omu_time_nanoseconds(&d) / 1000 * 1000 + tag);
    return d;
}

unsigned tag_of(const omu_time_t &t) { return omu_time_nanoseconds(&t) % 1000; }

bool same(const omu_time_t &a, const omu_time_t &b) { return omu_time_compare(&a, &b) == 0; }

struct Got {
    omu_eventtype_t type;
    omu_time_t due;  // what the event says it was due at
    omu_time_t at;   // when its action ran
};

// What one timer delivered; shared by all its events.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;

    static void action(omu_task_t *, omu_event_t *ev) {
        auto *l = static_cast<Log *>(ev->ev_arg);
        Got g{ev->ev_type, reinterpret_cast<omu_timerevent_t *>(ev)->due, now()};
        omu_event_free(&ev);
        std::lock_guard<std::mutex> lk(l->mu);
        l->got.push_back(g);
        l->cv.notify_all();
    }
    // Waits (bounded) for an event due at `due`.
    bool wait_for_due(const omu_time_t &due, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [&] {
            for (const Got &g : got)
                if (same(g.due, due)) return true;
            return false;
        });
    }
};

class TimerRescheduleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx, 4, 0, &taskmgr), OMU_R_SUCCESS);
        for (omu_task_t *&t : tasks) ASSERT_EQ(omu__task_create(taskmgr, 0, &t), OMU_R_SUCCESS);
        ASSERT_EQ(omu__timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
    }
    void TearDown() override {
        for (omu_timer_t *&t : timers)
            if (t != nullptr) omu__timer_detach(&t);
        if (timermgr != nullptr) omu__timermgr_destroy(&timermgr);
        for (omu_task_t *&t : tasks)
            if (t != nullptr) omu__task_detach(&t);
        if (taskmgr != nullptr) omu__taskmgr_destroy(&taskmgr);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&mctx);
    }
    // n inactive timers, spread over the tasks.
    void make(size_t n) {
        logs.resize(n);
        timers.assign(n, nullptr);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr,
                                        tasks[i % std::size(tasks)], Log::action, &logs[i], &timers[i]),
                      OMU_R_SUCCESS);
    }
    // Stops the timers and the workers: every event that will ever run has.
    void finish() {
        for (omu_timer_t *&t : timers) omu__timer_detach(&t);
        omu__timermgr_destroy(&timermgr);
        for (omu_task_t *&t : tasks) omu__task_detach(&t);
        omu__taskmgr_destroy(&taskmgr);
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *tasks[6] = {};
    omu_timermgr_t *timermgr = nullptr;
    std::deque<Log> logs;
    std::vector<omu_timer_t *> timers;
};

omu_result_t arm(omu_timer_t *t, const omu_time_t &due, bool purge) {
    return omu__timer_reset(t, omu_timertype_once, &due, nullptr, purge ? OMU_TRUE : OMU_FALSE);
}

omu_result_t stop(omu_timer_t *t) {
    return omu__timer_reset(t, omu_timertype_inactive, nullptr, nullptr, OMU_TRUE);
}

// One step of a sequence applied to a timer: armed `ms` from now, or
// stopped (ms < 0).
struct Step {
    int timer;
    int ms;
};

// The earliest timer stopped or moved while the timer thread sleeps until
// it: the thread is not woken, and must still deliver what is now due.
TEST_F(TimerRescheduleTest, TheThreadFindsTimersAfterTheEarliestWasStoppedOrMoved) {
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<int> fires;  // the timers whose last step must fire
    };
    const Case cases[] = {
        {"earliest moved later", {{0, 40}, {0, 250}}, {0}},
        {"earliest moved later past another", {{0, 40}, {1, 120}, {0, 250}}, {0, 1}},
        {"later one moved earlier than the earliest", {{0, 300}, {1, 600}, {1, 60}}, {0, 1}},
        {"earliest stopped, next fires", {{0, 40}, {1, 150}, {0, -1}}, {1}},
        {"only timer stopped, a new one later fires", {{0, 40}, {0, -1}, {1, 200}}, {1}},
        {"stopped and armed again", {{0, 40}, {0, -1}, {0, 120}}, {0}},
        {"every timer stopped", {{0, 40}, {1, 60}, {0, -1}, {1, -1}}, {}},
    };
    make(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (Log &l : logs) {
            std::lock_guard<std::mutex> lk(l.mu);
            l.got.clear();
        }
        omu_time_t last[2];
        omu_time_t done[2] = {now(), now()};  // when the timer's last step returned
        bool armed[2] = {false, false};
        unsigned tag = 1;
        for (const Step &s : c.steps) {
            if (s.ms < 0) {
                ASSERT_EQ(stop(timers[s.timer]), OMU_R_SUCCESS);
                armed[s.timer] = false;
            } else {
                last[s.timer] = due_in(unsigned(s.ms), tag++);
                ASSERT_EQ(arm(timers[s.timer], last[s.timer], true), OMU_R_SUCCESS);
                armed[s.timer] = true;
            }
            done[s.timer] = now();
        }
        for (int i : c.fires) {
            ASSERT_TRUE(armed[i]);
            EXPECT_TRUE(logs[i].wait_for_due(last[i], 10s)) << "timer " << i;
        }
        // Leave nothing behind for the next case.
        for (omu_timer_t *t : timers) ASSERT_EQ(stop(t), OMU_R_SUCCESS);
        for (int i = 0; i < 2; i++) {
            std::lock_guard<std::mutex> lk(logs[i].mu);
            size_t last_seen = 0;
            for (const Got &g : logs[i].got) {
                EXPECT_GE(omu_time_compare(&g.at, &g.due), 0) << "timer " << i << " early";
                EXPECT_EQ(g.type, OMU_TIMEREVENT_LIFE);
                if (armed[i] && same(g.due, last[i]))
                    last_seen++;
                else  // a replaced setting may only have fired before it was replaced
                    EXPECT_LE(omu_time_compare(&g.due, &done[i]), 0) << "timer " << i;
            }
            EXPECT_EQ(last_seen, armed[i] ? 1u : 0u) << "timer " << i;
        }
    }
}

// Four threads reset, move and stop the same timers at random, then each
// gives its share of them a last setting: every last setting fires once,
// no stopped timer fires after its stop, and no event is early.
TEST_F(TimerRescheduleTest, ConcurrentResetsAndStopsLoseNoEventAndSendNoneEarly) {
    constexpr size_t kTimers = 240;
    constexpr unsigned kThreads = 4;
    constexpr unsigned kOps = 3000;
    constexpr unsigned kChaos = 1, kMiddle = 3, kFinal = 2;  // due-time tags
    make(kTimers);

    std::vector<std::thread> threads;
    for (unsigned k = 0; k < kThreads; k++) {
        threads.emplace_back([this, k] {
            std::mt19937 rng(1234 + k);
            for (unsigned n = 0; n < kOps; n++) {
                omu_timer_t *t = timers[rng() % kTimers];
                unsigned op = rng() % 8;
                omu_result_t r;
                if (op < 3)  // soon, often earlier than what it had
                    r = arm(t, due_in(rng() % 15, kChaos), rng() % 2 == 0);
                else if (op < 5)  // later
                    r = arm(t, due_in(200 + rng() % 800, kChaos), rng() % 2 == 0);
                else if (op < 6) {  // idle deadline with a life-time end
                    omu_time_t end = due_in(300, kChaos);
                    omu_interval_t idle;
                    omu_interval_set(&idle, 0, (1 + rng() % 10) * 1000000u);
                    r = omu__timer_reset(t, omu_timertype_once, &end, &idle, OMU_TRUE);
                } else
                    r = stop(t);
                if (r != OMU_R_SUCCESS) ADD_FAILURE() << "reset: " << r;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    threads.clear();

    // Last settings, each timer by one thread: stopped; armed soon then
    // moved later; armed late then moved earlier.
    std::vector<omu_time_t> final_due(kTimers), final_done(kTimers);
    std::vector<int> kind(kTimers);
    for (unsigned k = 0; k < kThreads; k++) {
        threads.emplace_back([&, k] {
            for (size_t i = k; i < kTimers; i += kThreads) {
                kind[i] = int(i / kThreads % 3);
                omu_result_t r1 = OMU_R_SUCCESS, r2;
                switch (kind[i]) {
                    case 0:
                        r1 = arm(timers[i], due_in(5, kMiddle), true);
                        r2 = stop(timers[i]);
                        break;
                    case 1:
                        r1 = arm(timers[i], due_in(5, kMiddle), false);
                        final_due[i] = due_in(60 + unsigned(i % 50), kFinal);
                        r2 = arm(timers[i], final_due[i], true);
                        break;
                    default:
                        r1 = arm(timers[i], due_in(5000, kMiddle), false);
                        final_due[i] = due_in(20 + unsigned(i % 50), kFinal);
                        r2 = arm(timers[i], final_due[i], true);
                        break;
                }
                final_done[i] = now();
                if (r1 != OMU_R_SUCCESS || r2 != OMU_R_SUCCESS) ADD_FAILURE() << "reset " << i;
            }
        });
    }
    for (std::thread &th : threads) th.join();

    for (size_t i = 0; i < kTimers; i++) {
        if (kind[i] != 0) {
            EXPECT_TRUE(logs[i].wait_for_due(final_due[i], 20s)) << "timer " << i;
        }
    }
    finish();

    size_t events = 0;
    for (size_t i = 0; i < kTimers; i++) {
        size_t finals = 0;
        for (const Got &g : logs[i].got) {
            events++;
            EXPECT_GE(omu_time_compare(&g.at, &g.due), 0) << "timer " << i << " early";
            // Idle deadlines carry no tag: only a life-time end can be final.
            if (g.type == OMU_TIMEREVENT_LIFE && tag_of(g.due) == kFinal) {
                finals++;
                EXPECT_TRUE(same(g.due, final_due[i])) << "timer " << i;
            } else {
                // Fired before its setting was replaced for the last time.
                EXPECT_LE(omu_time_compare(&g.due, &final_done[i]), 0) << "timer " << i;
            }
        }
        EXPECT_EQ(finals, kind[i] == 0 ? 0u : 1u) << "timer " << i;
    }
    EXPECT_GE(events, kTimers * 2 / 3);
}

// Timers restarted again and again at the deadline they already have,
// while their deadlines pass and the timer thread sends their events: a
// restart purges the events it finds, so it must leave the timer scheduled
// when the timer thread had already taken it out for one of them. After
// each timer's last restart an event must still come, and none may come
// early. Each thread restarts its own timers.
TEST_F(TimerRescheduleTest, RestartsAtTheSameDeadlineLoseNoEvent) {
    constexpr size_t kTimers = 200;
    constexpr unsigned kThreads = 4;
    make(kTimers);
    std::vector<omu_time_t> due(kTimers), last_start(kTimers);
    for (size_t i = 0; i < kTimers; i++) {
        due[i] = due_in(2 + unsigned(i % 40), 7);
        ASSERT_EQ(arm(timers[i], due[i], true), OMU_R_SUCCESS);
    }
    // Restart until every deadline is well past, so that restarts meet the
    // timer thread at work on each timer.
    const omu_time_t until = due_in(60, 0);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < kThreads; k++) {
        threads.emplace_back([&, k] {
            std::mt19937 rng(99 + k);
            const size_t mine = kTimers / kThreads;
            for (;;) {
                omu_time_t t = now();
                if (omu_time_compare(&t, &until) > 0) break;
                size_t i = k + kThreads * (rng() % mine);
                last_start[i] = t;
                if (arm(timers[i], due[i], true) != OMU_R_SUCCESS) ADD_FAILURE() << "reset " << i;
            }
        });
    }
    for (std::thread &th : threads) th.join();

    for (size_t i = 0; i < kTimers; i++) {
        std::unique_lock<std::mutex> lk(logs[i].mu);
        bool after = logs[i].cv.wait_for(lk, 20s, [&] {
            for (const Got &g : logs[i].got)
                if (omu_time_compare(&g.at, &last_start[i]) >= 0) return true;
            return false;
        });
        EXPECT_TRUE(after) << "timer " << i << ": no event after its last restart";
        for (const Got &g : logs[i].got) {
            EXPECT_EQ(g.type, OMU_TIMEREVENT_LIFE);
            EXPECT_TRUE(same(g.due, due[i])) << "timer " << i;
            EXPECT_GE(omu_time_compare(&g.at, &g.due), 0) << "timer " << i << " early";
        }
    }
    finish();
}

// Timers are scheduled apart, in several heaps (a thread's new timers go
// to them in turn, and threads start at different ones): a timer due
// sooner than the one the timer thread sleeps until must wake it
// whichever heap holds either and whichever thread made them. A missed
// wake shows as the near timer's event arriving only after the far one's
// due time, past the bounded wait.
TEST_F(TimerRescheduleTest, AnEarlierTimerOfAnotherThreadWakesTheTimerThread) {
    struct Case {
        const char *what;
        bool far_first;  // the far timer is armed before the near one
        bool same_thread;
    };
    const Case cases[] = {
        {"near timer of another thread after a far one", true, false},
        {"near timer of the same thread after a far one", true, true},
        {"far timer of another thread after a near one", false, false},
    };
    logs.resize(2);
    timers.assign(2, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (Log &l : logs) {
            std::lock_guard<std::mutex> lk(l.mu);
            l.got.clear();
        }
        const omu_time_t far = due_in(30000, 1);
        omu_time_t near;
        // Each timer is created and armed on a thread of its own, or both
        // on one.
        auto on_thread = [](auto &&f) { std::thread(f).join(); };
        auto create_and_arm = [&](int i, const omu_time_t &due) {
            ASSERT_EQ(omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr,
                                        tasks[i], Log::action, &logs[i], &timers[i]),
                      OMU_R_SUCCESS);
            ASSERT_EQ(arm(timers[i], due, true), OMU_R_SUCCESS);
        };
        if (c.same_thread) {
            on_thread([&] {
                create_and_arm(0, far);
                near = due_in(30, 2);
                create_and_arm(1, near);
            });
        } else if (c.far_first) {
            on_thread([&] { create_and_arm(0, far); });
            near = due_in(30, 2);
            on_thread([&] { create_and_arm(1, near); });
        } else {
            near = due_in(30, 2);
            on_thread([&] { create_and_arm(1, near); });
            on_thread([&] { create_and_arm(0, far); });
        }
        EXPECT_TRUE(logs[1].wait_for_due(near, 10s));
        for (omu_timer_t *&t : timers) omu__timer_detach(&t);
        std::lock_guard<std::mutex> lk(logs[0].mu);
        EXPECT_TRUE(logs[0].got.empty());
    }
}

// Eight threads each create their own timers (spread over the heaps),
// then reset, move and stop their own and each other's at random while the timer thread sends
// events; each timer's last setting is given by a thread other than its
// creator. Every last setting fires once, a stopped timer sends nothing
// after its stop, and no event is early.
TEST_F(TimerRescheduleTest, ResetsOfOtherThreadsTimersLoseNoEventAndSendNoneEarly) {
    constexpr size_t kPerThread = 30;
    constexpr unsigned kThreads = 8;
    constexpr size_t kTimers = kPerThread * kThreads;
    constexpr unsigned kOps = 2000;
    constexpr unsigned kChaos = 1, kFinal = 2;  // due-time tags
    logs.resize(kTimers);
    timers.assign(kTimers, nullptr);
    std::vector<omu_time_t> final_due(kTimers), final_done(kTimers);
    std::vector<char> stopped(kTimers);  // not vector<bool>: threads write neighbours

    // Holds the threads until every timer exists, then until every
    // thread's random phase is over.
    std::mutex mu;
    std::condition_variable cv;
    unsigned created = 0, churned = 0;
    auto barrier = [&](unsigned &count) {
        std::unique_lock<std::mutex> lk(mu);
        if (++count == kThreads) cv.notify_all();
        cv.wait(lk, [&] { return count == kThreads; });
    };

    std::vector<std::thread> threads;
    for (unsigned k = 0; k < kThreads; k++) {
        threads.emplace_back([&, k] {
            for (size_t i = k * kPerThread; i < (k + 1) * kPerThread; i++) {
                if (omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr,
                                      tasks[i % std::size(tasks)], Log::action, &logs[i],
                                      &timers[i]) != OMU_R_SUCCESS)
                    ADD_FAILURE() << "create " << i;
            }
            barrier(created);
            std::mt19937 rng(777 + k);
            for (unsigned n = 0; n < kOps; n++) {
                omu_timer_t *t = timers[rng() % kTimers];
                unsigned op = rng() % 6;
                omu_result_t r;
                if (op < 2)
                    r = arm(t, due_in(rng() % 15, kChaos), rng() % 2 == 0);
                else if (op < 4)
                    r = arm(t, due_in(200 + rng() % 800, kChaos), rng() % 2 == 0);
                else
                    r = stop(t);
                if (r != OMU_R_SUCCESS) ADD_FAILURE() << "reset: " << r;
            }
            barrier(churned);
            // The next thread's timers: stopped, or moved to a last setting
            // soon after an earlier or a later one.
            size_t first = (k + 1) % kThreads * kPerThread;
            for (size_t i = first; i < first + kPerThread; i++) {
                omu_result_t r1 = OMU_R_SUCCESS, r2;
                stopped[i] = i % 3 == 0;
                if (stopped[i]) {
                    r1 = arm(timers[i], due_in(5, kChaos), false);
                    r2 = stop(timers[i]);
                } else {
                    r1 = arm(timers[i], due_in(i % 3 == 1 ? 3 : 4000, kChaos), false);
                    final_due[i] = due_in(20 + unsigned(i % 60), kFinal);
                    r2 = arm(timers[i], final_due[i], true);
                }
                final_done[i] = now();
                if (r1 != OMU_R_SUCCESS || r2 != OMU_R_SUCCESS) ADD_FAILURE() << "reset " << i;
            }
        });
    }
    for (std::thread &th : threads) th.join();

    for (size_t i = 0; i < kTimers; i++) {
        if (!stopped[i]) {
            EXPECT_TRUE(logs[i].wait_for_due(final_due[i], 20s)) << "timer " << i;
        }
    }
    finish();

    for (size_t i = 0; i < kTimers; i++) {
        size_t finals = 0;
        for (const Got &g : logs[i].got) {
            EXPECT_EQ(g.type, OMU_TIMEREVENT_LIFE);
            EXPECT_GE(omu_time_compare(&g.at, &g.due), 0) << "timer " << i << " early";
            if (tag_of(g.due) == kFinal) {
                finals++;
                EXPECT_TRUE(same(g.due, final_due[i])) << "timer " << i;
            } else {
                EXPECT_LE(omu_time_compare(&g.due, &final_done[i]), 0) << "timer " << i;
            }
        }
        EXPECT_EQ(finals, stopped[i] ? 0u : 1u) << "timer " << i;
    }
}

}  // namespace
