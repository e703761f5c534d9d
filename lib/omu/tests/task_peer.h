// Helpers of the task-manager tests: a log of what actions did (in order,
// and on which thread) and a gate that holds actions until the test opens
// it, with the event actions that use them.
#pragma once

#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace task_peer {

using namespace std::chrono_literals;

// What the actions did, in order, and where.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;

    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Waits (generously) until n lines are there; returns a copy.
    std::vector<std::string> wait(size_t n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, 20s, [&] { return lines.size() >= n; });
        return lines;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return lines.size();
    }
};

// Holds every action that passes it until the test opens it; counts the
// actions inside and the threads they ran on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    std::set<std::thread::id> threads;

    void pass() {
        std::unique_lock<std::mutex> g(m);
        entered++;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    // Waits (generously) until n actions are inside.
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 20s, [&] { return entered >= n; });
    }
    void wait_entered() { ASSERT_TRUE(wait_entered(1)); }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// The log the actions write to; each suite points it at its own.
inline Log *g_log = nullptr;

// Each event's argument is a label (a C string with static storage).
inline void log_action(omu_task_t *, omu_event_t *ev) {
    g_log->add(static_cast<const char *>(ev->ev_arg));
    omu_event_free(&ev);
}

// Each event's argument is a Gate.
inline void gate_action(omu_task_t *, omu_event_t *ev) {
    static_cast<Gate *>(ev->ev_arg)->pass();
    omu_event_free(&ev);
}

}  // namespace task_peer
