// Helpers of the timer, rate limiter and socket tests: an event that keeps its task
// busy until the test opens it, so that later events stay queued; a marker
// that shows a task has run everything queued before it; and a count of
// the events waiting on a task.
#pragma once

#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../task_p.h"

namespace gate_peer {

// Sent with `action` and the gate as its argument.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool finished = false;

    static void action(omu_task_t *, omu_event_t *ev) {
        auto *g = static_cast<Gate *>(ev->ev_arg);
        omu_event_free(&ev);
        std::unique_lock<std::mutex> lk(g->mu);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(lk, [&] { return g->open; });
        g->finished = true;
        g->cv.notify_all();
    }
    // The gate outlives the action that waits on it (opened here too, so a
    // failed check cannot leave a worker stuck).
    ~Gate() {
        std::unique_lock<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return finished; });
    }
    // Sends the gate's event to task and waits until the task has entered
    // it: from then on the task runs nothing else until release.
    void close_on(omu_mem_t *mctx, omu_task_t *task) {
        omu_event_t *ev = omu_event_allocate(mctx, this, 1, action, this, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu_task_send(task, &ev);
        wait_entered();
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
};

// A task runs its events in the order they were sent: once this marker's
// action has run, so has every event queued on the task before it.
struct Marker {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;

    static void action(omu_task_t *, omu_event_t *ev) {
        auto *m = static_cast<Marker *>(ev->ev_arg);
        omu_event_free(&ev);
        std::lock_guard<std::mutex> lk(m->mu);
        m->ran = true;
        m->cv.notify_all();
    }
    // Sends the marker to `task` and waits (generously) until it ran.
    bool pass_through(omu_mem_t *mctx, omu_task_t *task) {
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, 0x90002, action, this, sizeof(omu_event_t));
        if (ev == nullptr) return false;
        omu_task_send(task, &ev);
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran; });
    }
};

// Runs everything queued on `task` so far; false when it did not get there.
inline bool drain(omu_mem_t *mctx, omu_task_t *task) {
    Marker m;
    return m.pass_through(mctx, task);
}

// How many events of types [first, last] wait on `task`'s queue.
inline size_t queued(omu_task_t *task, omu_eventtype_t first, omu_eventtype_t last) {
    omu__task *t = omu__task_impl(task);
    size_t n = 0;
    LOCK(&t->lock);
    for (omu_event_t *ev = OMU_LIST_HEAD(t->events); ev != nullptr; ev = OMU_LIST_NEXT(ev, ev_link))
        if (ev->ev_type >= first && ev->ev_type <= last) n++;
    UNLOCK(&t->lock);
    return n;
}

}  // namespace gate_peer
