// Helpers of the socket tests: the events the sockets' tasks deliver,
// handed to the test thread, and loopback addresses of either family.
#pragma once

#include <netinet/in.h>
#include <omu/event.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace socket_peer {

// Events delivered to the test thread by the tasks.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::deque<omu_event_t *> q;
    void push(omu_event_t *ev) {
        std::lock_guard<std::mutex> g(m);
        q.push_back(ev);
        cv.notify_all();
    }
    // The next event, or null when none came within `timeout`.
    omu_event_t *pop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, timeout, [&] { return !q.empty(); })) return nullptr;
        omu_event_t *ev = q.front();
        q.pop_front();
        return ev;
    }
};

// The action that hands an event to the Waiter that is its argument.
inline void collect(omu_task_t *, omu_event_t *ev) {
    static_cast<Waiter *>(ev->ev_arg)->push(ev);
}

inline omu_socketevent_t *SEV(omu_event_t *ev) {
    return reinterpret_cast<omu_socketevent_t *>(ev);
}

// The loopback address of family `pf` with `port`.
inline void loopback(int pf, omu_sockaddr_t *sa, in_port_t port = 0) {
    if (pf == AF_INET) {
        struct in_addr in;
        in.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(sa, &in, port);
    } else {
        omu_sockaddr_fromin6(sa, &in6addr_loopback, port);
    }
}

}  // namespace socket_peer
