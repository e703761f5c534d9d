// Helper of the timer and rate limiter tests: an event that keeps its task
// busy until the test opens it, so that later events stay queued.
#pragma once

#include <omu/event.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace gate_peer
