// Helpers of the socket tests: the events the sockets' tasks deliver,
// handed to the test thread, and loopback addresses of either family.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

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

// The runtime a socket test runs on: a memory context, a task manager of
// `workers` workers, one task of `quantum` (0: the default) and a socket
// manager, and the Waiter the tasks hand their events to.
class Runtime : public ::testing::Test {
   protected:
    Runtime(unsigned int workers, unsigned int quantum) : workers_(workers), quantum_(quantum) {}
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, workers_, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(taskmgr, quantum_, &task), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx, &sockmgr), OMU_R_SUCCESS);
    }
    void TearDown() override {
        omu_task_detach(&task);
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
        omu_mem_destroy(&mctx);
    }

    // The next event handed to the Waiter, which must be a receive's
    // completion.
    omu_socketevent_t *next_recv() {
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr);
        if (ev == nullptr) return nullptr;
        EXPECT_EQ(ev->ev_type, OMU_SOCKEVT_RECV_DONE);
        return SEV(ev);
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    Waiter w;

   private:
    unsigned int workers_, quantum_;
};

// A plain system UDP socket on the loopback address: the independent peer.
struct UdpPeer {
    int fd = -1;
    omu_sockaddr_t local;
    explicit UdpPeer(int pf) {
        fd = socket(pf, SOCK_DGRAM, 0);
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        loopback(pf, &local);
        EXPECT_EQ(bind(fd, &local.type.sa, local.length), 0);
        socklen_t len = sizeof(local.type);
        getsockname(fd, &local.type.sa, &len);
        local.length = len;
    }
    ~UdpPeer() { close(fd); }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    void sendto(const std::string &s, const omu_sockaddr_t &to) {
        ASSERT_EQ(::sendto(fd, s.data(), s.size(), 0, &to.type.sa, to.length), ssize_t(s.size()));
    }
    // The next datagram (waiting up to the timeout), or "<none>".
    std::string recv(int flags = 0) {
        char buf[2048];
        ssize_t cc = ::recv(fd, buf, sizeof(buf), flags);
        return cc < 0 ? std::string("<none>") : std::string(buf, size_t(cc));
    }
    // What is waiting now, without waiting, or "<none>".
    std::string pending() { return recv(MSG_DONTWAIT); }
};

}  // namespace socket_peer
