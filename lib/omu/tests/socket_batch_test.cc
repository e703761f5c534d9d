// Tests of the server side of UDP sockets: sockets sharing one port, receives
// filled together and still completed one event per datagram, sends made
// while a batch is delivered going out together, server buffer sizes, and a
// responder with one socket and one task per worker under traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/task.h>

#include "gate_peer.h"
#include "poll_peer.h"
#include "socket_peer.h"
#include "task_p.h"
#include "unix/socket_p.h"

namespace {

using namespace std::chrono_literals;

using socket_peer::collect;
using socket_peer::loopback;
using socket_peer::SEV;
using socket_peer::Waiter;

using Peer = socket_peer::UdpPeer;

// A port on the loopback address that nothing is bound to just now.
in_port_t free_port(int pf) {
    Peer probe(pf);
    return omu_sockaddr_getport(&probe.local);
}

// Holds a task inside one event until released, so that what arrives
// meanwhile waits for it.
using Gate = gate_peer::Gate;

class SocketBatchTest : public socket_peer::Runtime {
protected:
    SocketBatchTest() : Runtime(4, 0) {}

    omu_socket_t *make_udp(int pf, in_port_t port, unsigned int options,
                           omu_result_t expect = OMU_R_SUCCESS) {
        omu_socket_t *sock = nullptr;
        EXPECT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
        omu_sockaddr_t sa;
        loopback(pf, &sa, port);
        EXPECT_EQ(omu_socket_bind(sock, &sa, options), expect);
        return sock;
    }
};

// ---- One port, several sockets ----

TEST_F(SocketBatchTest, PortSharingSocketsBothReceive) {
    in_port_t port = free_port(AF_INET);
    omu_socket_t *a = make_udp(AF_INET, port, OMU_SOCKET_BIND_REUSEPORT);
    omu_socket_t *b = make_udp(AF_INET, port, OMU_SOCKET_BIND_REUSEPORT | OMU_SOCKET_BIND_REUSE);
    // Without the option the port is taken.
    omu_socket_t *c = make_udp(AF_INET, port, OMU_SOCKET_BIND_REUSE, OMU_R_ADDRINUSE);
    omu_socket_detach(&c);

    // The kernel picks a socket by the source: many sources reach both.
    constexpr int kSources = 64;
    static char bufs[2 * kSources][64];
    for (int i = 0; i < kSources; i++) {
        omu_region_t ra = {reinterpret_cast<unsigned char *>(bufs[i]), 64};
        omu_region_t rb = {reinterpret_cast<unsigned char *>(bufs[kSources + i]), 64};
        ASSERT_EQ(omu_socket_recv(a, &ra, 0, task, collect, &w), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socket_recv(b, &rb, 0, task, collect, &w), OMU_R_SUCCESS);
    }
    omu_sockaddr_t to;
    loopback(AF_INET, &to, port);
    std::vector<Peer *> peers;
    for (int i = 0; i < kSources; i++) {
        peers.push_back(new Peer(AF_INET));
        peers.back()->sendto("q" + std::to_string(i), to);
    }
    int got_a = 0, got_b = 0;
    std::set<std::string> seen;
    for (int i = 0; i < kSources; i++) {
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        if (ev->common.ev_sender == a) got_a++;
        if (ev->common.ev_sender == b) got_b++;
        seen.insert(std::string(reinterpret_cast<char *>(ev->region.base), ev->n));
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
    }
    EXPECT_EQ(seen.size(), size_t(kSources));
    EXPECT_GT(got_a, 0);
    EXPECT_GT(got_b, 0);
    EXPECT_EQ(got_a + got_b, kSources);

    omu_socket_cancel(a, nullptr, OMU_SOCKET_CANCEL_ALL);
    omu_socket_cancel(b, nullptr, OMU_SOCKET_CANCEL_ALL);
    for (int i = 0; i < kSources; i++) {
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->result, OMU_R_CANCELED);
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
    }
    for (Peer *p : peers) delete p;
    omu_socket_detach(&a);
    omu_socket_detach(&b);
}

// ---- Receives filled together ----

// Datagrams that wait together are delivered one event each, oldest request
// first, in arrival order, each with its own source, length, truncation mark
// and destination information.
TEST_F(SocketBatchTest, WaitingDatagramsCompleteOneEventEach) {
    for (int pf : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(pf == AF_INET ? "IPv4" : "IPv6");
        omu_socket_t *sock = make_udp(pf, 0, 0);
        omu_sockaddr_t local;
        ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);

        // A batch this large also takes the busy socket out of the
        // readiness device; the receive after it must find its way back.
        constexpr int kCount = 40;
        constexpr unsigned int kRoom = 16;
        static unsigned char space[kCount][kRoom];
        Gate gate;
        // The receives queue (nothing waits yet); the task is then held so
        // that every datagram is waiting when the receive worker runs.
        for (int i = 0; i < kCount; i++) {
            omu_region_t r = {space[i], kRoom};
            ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        }
        gate.close_on(mctx, task);
        Peer p1(pf), p2(pf);
        std::vector<std::string> sent;
        for (int i = 0; i < kCount; i++) {
            // Datagram 5 is longer than its request's room.
            std::string s = i == 5 ? std::string(kRoom + 9, 'x') : "datagram-" + std::to_string(i);
            sent.push_back(s);
            (i % 2 == 0 ? p1 : p2).sendto(s, local);
        }
        gate.release();

        for (int i = 0; i < kCount; i++) {
            SCOPED_TRACE(i);
            omu_socketevent_t *ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->result, OMU_R_SUCCESS);
            EXPECT_EQ(ev->region.base, space[i]);
            std::string expect = sent[size_t(i)].substr(0, kRoom);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), expect);
            EXPECT_TRUE(omu_sockaddr_equal(&ev->address, i % 2 == 0 ? &p1.local : &p2.local));
            EXPECT_EQ((ev->attributes & OMU_SOCKEVT_TRUNCATED) != 0, i == 5);
            if (pf == AF_INET6) {
                ASSERT_NE(ev->attributes & OMU_SOCKEVT_HAS_PKTINFO, 0u);
                EXPECT_EQ(memcmp(&ev->pktinfo.ipi6_addr, &in6addr_loopback, 16), 0);
            }
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }

        omu_region_t r = {space[0], kRoom};
        ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        p2.sendto("after", local);
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), "after");
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
        omu_socket_detach(&sock);
    }
}

// A datagram from source port zero (here: one the socket's length limit
// drops) is not delivered and leaves its request waiting for the next.
TEST_F(SocketBatchTest, DroppedDatagramInABatchKeepsItsRequest) {
    omu_socket_t *sock = make_udp(AF_INET, 0, 0);
    omu_sockaddr_t local;
    ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
    omu_socketmgr_maxudp(sockmgr, 10);

    static unsigned char space[3][64];
    for (auto &s : space) {
        omu_region_t r = {s, 64};
        ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
    }
    Gate gate;
    gate.close_on(mctx, task);
    Peer p(AF_INET);
    p.sendto("one", local);
    p.sendto("far too long for the limit", local);
    p.sendto("two", local);
    p.sendto("three", local);
    gate.release();

    for (const char *expect : {"one", "two", "three"}) {
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), expect);
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
    }
    omu_socket_detach(&sock);
}

// Sends one UDP datagram from source port 0 (which a normal socket cannot
// do) through a raw socket. False when raw sockets are not allowed here.
bool send_from_port_zero(int pf, const omu_sockaddr_t &to, const std::string &payload) {
    int fd = socket(pf, SOCK_RAW, IPPROTO_UDP);
    if (fd < 0) return false;
    if (pf == AF_INET6) {
        // The kernel fills in the checksum, which IPv6 requires.
        int offset = 6;
        setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof(offset));
    }
    std::string packet(8, '\0');
    in_port_t dport = htons(omu_sockaddr_getport(&to));
    uint16_t len = htons(uint16_t(8 + payload.size()));
    memcpy(&packet[2], &dport, 2);  // source port (bytes 0-1) stays 0
    memcpy(&packet[4], &len, 2);    // checksum 0: none, for IPv4
    packet += payload;
    omu_sockaddr_t dst = to;
    // A raw socket's "port" is the protocol: none here.
    if (pf == AF_INET)
        dst.type.sin.sin_port = 0;
    else
        dst.type.sin6.sin6_port = 0;
    ssize_t cc = ::sendto(fd, packet.data(), packet.size(), 0, &dst.type.sa, dst.length);
    close(fd);
    return cc == ssize_t(packet.size());
}

// A datagram from source port 0 is not delivered: its request waits for
// the next datagram, at either address family.
TEST_F(SocketBatchTest, DatagramFromPortZeroIsDroppedAndItsRequestKept) {
    for (int pf : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(pf == AF_INET ? "IPv4" : "IPv6");
        omu_socket_t *sock = make_udp(pf, 0, 0);
        omu_sockaddr_t local;
        ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
        static unsigned char space[2][64];
        for (auto &sp : space) {
            omu_region_t r = {sp, 64};
            ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        }
        Gate gate;
        gate.close_on(mctx, task);
        Peer p(pf);
        if (!send_from_port_zero(pf, local, "zero")) {
            gate.release();
            omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
            for (int i = 0; i < 2; i++) {
                omu_socketevent_t *ev = next_recv();
                ASSERT_NE(ev, nullptr);
                omu_event_t *e = &ev->common;
                omu_event_free(&e);
            }
            omu_socket_detach(&sock);
            GTEST_SKIP() << "no raw sockets here";
        }
        p.sendto("one", local);
        gate.release();
        // Read together, the two fill requests 0 and 1; the dropped one's
        // request 0 stays queued in its place, for the next datagram.
        p.sendto("two", local);
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            omu_socketevent_t *ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->result, OMU_R_SUCCESS);
            EXPECT_EQ(ev->region.base, space[1 - i]);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n),
                      i == 0 ? "one" : "two");
            EXPECT_TRUE(omu_sockaddr_equal(&ev->address, &p.local));
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }
        omu_socket_detach(&sock);
    }
}

// The requests a batch completes leave the queue together; the others (a
// dropped datagram's, whose place it keeps, and those beyond the batch) stay
// queued in order: the next datagram goes to the oldest of them, a cancel
// returns the rest once each, oldest first.
TEST_F(SocketBatchTest, RequestsABatchLeavesQueuedStayInOrder) {
    const std::string too_long = "far too long for the limit";
    const std::vector<std::string> cases[] = {
        {"one", "two", "three"},
        {too_long, "one", "two"},
        {"one", too_long, "two"},
        {"one", "two", too_long},
        {too_long, too_long, "one"},
    };
    constexpr int kQueued = 7;
    for (const std::vector<std::string> &datagrams : cases) {
        SCOPED_TRACE(datagrams[0] + "," + datagrams[1] + "," + datagrams[2]);
        omu_socket_t *sock = make_udp(AF_INET, 0, 0);
        omu_sockaddr_t local;
        ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
        omu_socketmgr_maxudp(sockmgr, 10);

        static unsigned char space[kQueued + 1][64];
        for (int i = 0; i < kQueued; i++) {
            omu_region_t r = {space[i], 64};
            ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        }
        Gate gate;
        gate.close_on(mctx, task);
        Peer p(AF_INET);
        for (const std::string &d : datagrams) p.sendto(d, local);
        gate.release();

        // Datagram i fills request i unless it is dropped; that request
        // stays queued in its place.
        std::vector<int> left;
        for (int i = 0; i < int(datagrams.size()); i++) {
            SCOPED_TRACE(i);
            if (datagrams[size_t(i)] == too_long) {
                left.push_back(i);
                continue;
            }
            omu_socketevent_t *ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->result, OMU_R_SUCCESS);
            EXPECT_EQ(ev->region.base, space[i]);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n),
                      datagrams[size_t(i)]);
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }
        for (int i = int(datagrams.size()); i <= kQueued; i++) left.push_back(i);

        // One more behind the ones left; a datagram then goes to the oldest.
        omu_region_t r = {space[kQueued], 64};
        ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        p.sendto("later", local);
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->region.base, space[left[0]]);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), "later");
        omu_event_t *e = &ev->common;
        omu_event_free(&e);

        omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
        for (size_t j = 1; j < left.size(); j++) {
            SCOPED_TRACE(left[j]);
            ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->result, OMU_R_CANCELED);
            EXPECT_EQ(ev->region.base, space[left[j]]);
            e = &ev->common;
            omu_event_free(&e);
        }
        // Nothing was completed twice: the next completion is a new one.
        omu_region_t again = {space[0], 64};
        ASSERT_EQ(omu_socket_recv(sock, &again, 0, task, collect, &w), OMU_R_SUCCESS);
        p.sendto("last", local);
        ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), "last");
        e = &ev->common;
        omu_event_free(&e);
        omu_socket_detach(&sock);
    }
}

// A completion with the task that ran it.
struct Ran {
    omu_task_t *task;
    omu_socketevent_t *ev;
};
struct RanLog {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Ran> q;
    // The next completion, or none (a null event) within 10 s.
    Ran pop() {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, 10s, [&] { return !q.empty(); })) return {nullptr, nullptr};
        Ran r = q.front();
        q.pop_front();
        return r;
    }
};
void note_task(omu_task_t *task, omu_event_t *ev) {
    RanLog *log = static_cast<RanLog *>(ev->ev_arg);
    std::lock_guard<std::mutex> g(log->m);
    log->q.push_back({task, SEV(ev)});
    log->cv.notify_all();
}

unsigned int references_of(omu_task_t *t) { return omu__task_impl(t)->references.load(); }

// A batch's completions are posted together when every request up to the
// last one filled was completed, and one by one when a dropped datagram's
// request is among them. Either way each goes to the task that asked for
// it, in order, with the socket as its sender, and gives back the task
// reference its queued request held; a request left queued keeps its own.
TEST_F(SocketBatchTest, ABatchsCompletionsGoToTheirOwnTasksAndGiveBackTheirReferences) {
    const std::string too_long = "far too long for the limit";
    const std::vector<std::string> cases[] = {
        {"one", "two", "three", "four"},    // together, the queue emptied
        {"one", "two", "three", too_long},  // together, the last request left
        {"one", too_long, "two", "three"},  // one by one
        {too_long, "one", "two", "three"},  // one by one
    };
    constexpr int kTasks = 4;
    for (const std::vector<std::string> &datagrams : cases) {
        SCOPED_TRACE(datagrams[0] + "," + datagrams[1] + "," + datagrams[2] + "," + datagrams[3]);
        omu_socket_t *sock = make_udp(AF_INET, 0, 0);
        omu_sockaddr_t local;
        ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
        omu_socketmgr_maxudp(sockmgr, 10);

        omu_task_t *tasks[kTasks] = {};
        unsigned int held[kTasks];
        for (int i = 0; i < kTasks; i++) {
            ASSERT_EQ(omu_task_create(taskmgr, 0, &tasks[i]), OMU_R_SUCCESS);
            held[i] = references_of(tasks[i]);
        }
        RanLog log;
        static unsigned char space[kTasks][64];
        for (int i = 0; i < kTasks; i++) {
            omu_region_t r = {space[i], 64};
            ASSERT_EQ(omu_socket_recv(sock, &r, 0, tasks[i], note_task, &log), OMU_R_SUCCESS);
            EXPECT_EQ(references_of(tasks[i]), held[i] + 1);
        }
        // The first request's task reads for the socket: held, it lets
        // every datagram arrive before the one read that takes them all.
        Gate gate;
        gate.close_on(mctx, tasks[0]);
        Peer p(AF_INET);
        for (const std::string &d : datagrams) p.sendto(d, local);
        gate.release();

        // Datagram i fills request i unless it is dropped (the request
        // stays queued); the ones after it fill the requests after it. The
        // tasks run on several workers, so their completions come in any
        // order: each is matched to its task.
        int left = -1;
        std::vector<Ran> got(kTasks, Ran{nullptr, nullptr});
        for (int i = 0; i < kTasks; i++) {
            if (datagrams[size_t(i)] == too_long) {
                left = i;
                continue;
            }
            Ran ran = log.pop();
            ASSERT_NE(ran.ev, nullptr);
            int j = int(std::find(tasks, tasks + kTasks, ran.task) - tasks);
            ASSERT_LT(j, kTasks) << "a completion ran on a task that asked for none";
            EXPECT_EQ(got[size_t(j)].ev, nullptr) << "two completions for task " << j;
            got[size_t(j)] = ran;
        }
        for (int i = 0; i < kTasks; i++) {
            SCOPED_TRACE(i);
            if (i == left) continue;
            omu_socketevent_t *ev = got[size_t(i)].ev;
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->common.ev_sender, static_cast<void *>(sock));
            EXPECT_EQ(ev->result, OMU_R_SUCCESS);
            EXPECT_EQ(ev->region.base, space[i]);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n),
                      datagrams[size_t(i)]);
            // The last one's task may hold the end of the batch's
            // reference a little longer.
            EXPECT_TRUE(poll_peer::eventually([&] { return references_of(tasks[i]) == held[i]; }))
                << references_of(tasks[i]) << " references, " << held[i] << " before";
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }
        if (left >= 0) {
            EXPECT_EQ(references_of(tasks[left]), held[left] + 1);
            omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
            Ran ran = log.pop();
            ASSERT_NE(ran.ev, nullptr);
            EXPECT_EQ(ran.task, tasks[left]);
            EXPECT_EQ(ran.ev->result, OMU_R_CANCELED);
            EXPECT_EQ(ran.ev->region.base, space[left]);
            EXPECT_EQ(references_of(tasks[left]), held[left]);
            omu_event_t *e = &ran.ev->common;
            omu_event_free(&e);
        }
        for (omu_task_t *&t : tasks) omu_task_detach(&t);
        omu_socket_detach(&sock);
    }
}

// ---- Sends made while a batch is delivered ----

struct Echo {
    omu_socket_t *sock;
    Peer *peer;
    Waiter *w;
    std::atomic<int> early{0};  // replies the peer could read inside a handler
    std::atomic<int> handled{0};
};

void echo_sent(omu_task_t *, omu_event_t *ev) { static_cast<Waiter *>(ev->ev_arg)->push(ev); }

void echo_recv(omu_task_t *task, omu_event_t *event) {
    omu_socketevent_t *ev = SEV(event);
    Echo *echo = static_cast<Echo *>(event->ev_arg);
    ASSERT_EQ(ev->result, OMU_R_SUCCESS);
    omu_region_t r = {ev->region.base, ev->n};
    ASSERT_EQ(omu_socket_sendto(echo->sock, &r, task, echo_sent, echo->w, &ev->address, nullptr),
              OMU_R_SUCCESS);
    // Loopback delivers within the sending call: a reply sent at once would
    // already be readable.
    if (echo->peer->recv(MSG_DONTWAIT) != "<none>") echo->early++;
    echo->handled++;
    omu_event_free(&event);
}

TEST_F(SocketBatchTest, SendsOfABatchGoOutTogetherInOrder) {
    omu_socket_t *sock = make_udp(AF_INET6, 0, 0);
    omu_sockaddr_t local;
    ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
    Peer peer(AF_INET6);
    Echo echo{sock, &peer, &w};

    constexpr int kCount = 20;
    static unsigned char space[kCount][32];
    for (auto &s : space) {
        omu_region_t r = {s, 32};
        ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, echo_recv, &echo), OMU_R_SUCCESS);
    }
    Gate gate;
    gate.close_on(mctx, task);
    for (int i = 0; i < kCount; i++) peer.sendto("echo-" + std::to_string(i), local);
    gate.release();

    // Every completion names its own datagram, in the order of the sends.
    for (int i = 0; i < kCount; i++) {
        omu_event_t *e = w.pop();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->ev_type, OMU_SOCKEVT_SEND_DONE);
        omu_socketevent_t *ev = SEV(e);
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        EXPECT_EQ(ev->region.base, space[i]);
        EXPECT_EQ(ev->n, ev->region.length);
        EXPECT_TRUE(omu_sockaddr_equal(&ev->address, &peer.local));
        omu_event_free(&e);
    }
    EXPECT_EQ(echo.handled.load(), kCount);
    EXPECT_EQ(echo.early.load(), 0);
    for (int i = 0; i < kCount; i++) EXPECT_EQ(peer.recv(), "echo-" + std::to_string(i));

    // Outside a batch a send is made at once. The batch's sends may have
    // scheduled one more end of batch on the task, after their completions:
    // let the task run past it first.
    {
        Gate flush;
        flush.close_on(mctx, task);
        flush.release();
    }
    omu_region_t r = {space[0], 4};
    ASSERT_EQ(omu_socket_sendto(sock, &r, task, collect, &w, &peer.local, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(peer.recv(MSG_DONTWAIT), "echo");
    omu_event_t *e = w.pop();
    ASSERT_NE(e, nullptr);
    omu_event_free(&e);
    omu_socket_detach(&sock);
}

// ---- Buffer sizes ----

long proc_value(const char *path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

TEST_F(SocketBatchTest, ServerSocketsGetLargeBuffers) {
    unsigned int want = OMU_SOCKET_SERVER_BUFSIZE;
    long rmax = proc_value("/proc/sys/net/core/rmem_max");
    long wmax = proc_value("/proc/sys/net/core/wmem_max");
    // Whether this process may pass the system's limits (the forcing
    // options need the network-administration capability).
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    int size = int(want);
    bool privileged = setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0;
    close(probe);
    // The kernel reports twice what it was given, capped by its limit
    // unless the process may pass that.
    unsigned int rexpect = privileged || rmax >= long(want) ? want : unsigned(2 * rmax);
    unsigned int wexpect = privileged || wmax >= long(want) ? want : unsigned(2 * wmax);

    struct {
        int pf;
        unsigned int options;
    } servers[] = {{AF_INET, OMU_SOCKET_BIND_REUSEPORT},
                   {AF_INET6, OMU_SOCKET_BIND_REUSEPORT},
                   {AF_INET, OMU_SOCKET_BIND_REUSE}};
    for (auto [pf, options] : servers) {
        in_port_t port = free_port(pf);
        omu_socket_t *server = make_udp(pf, port, options);
        unsigned int rcv = 0, snd = 0;
        ASSERT_EQ(omu_socket_getbuffersizes(server, &rcv, &snd), OMU_R_SUCCESS);
        EXPECT_GE(rcv, rexpect);
        EXPECT_GE(snd, wexpect);
        omu_socket_detach(&server);
    }

    // A client's socket (a port of the system's choosing, or a specific
    // one bound without sharing) keeps the system's default.
    long rdef = proc_value("/proc/sys/net/core/rmem_default");
    for (in_port_t port : {in_port_t(0), free_port(AF_INET)}) {
        omu_socket_t *client = make_udp(AF_INET, port, 0);
        unsigned int rcv = 0, snd = 0;
        ASSERT_EQ(omu_socket_getbuffersizes(client, &rcv, &snd), OMU_R_SUCCESS);
        if (rdef > 0 && 2 * rdef < long(want)) {
            EXPECT_LT(rcv, want);
        }
        omu_socket_detach(&client);
    }
}

// ---- A responder: one socket and one task per worker ----

struct Worker {
    omu_socket_t *sock = nullptr;
    omu_task_t *task = nullptr;
    Waiter *done = nullptr;
    omu_mem_t *mctx = nullptr;
    // Touched by the worker's task only, one event at a time.
    bool stopping = false;
    int receives = 0;  // receives posted and not yet completed
    int sends = 0;     // replies sent and not yet completed
    int answered = 0;
    // Enough for batches large enough to take the socket out of the
    // readiness device while busy.
    static constexpr int kSlots = 48;
    static constexpr unsigned int kRoom = 512;
    unsigned char space[kSlots][kRoom];

    void post(unsigned char *slot);
    void maybe_done() {
        if (stopping && receives == 0 && sends == 0) {
            omu_event_t *ev =
                omu_event_allocate(mctx, this, 1, collect, this, sizeof(omu_event_t));
            done->push(ev);
        }
    }
};

void responder_sent(omu_task_t *, omu_event_t *event) {
    omu_socketevent_t *ev = SEV(event);
    Worker *wk = static_cast<Worker *>(event->ev_arg);
    EXPECT_EQ(ev->result, OMU_R_SUCCESS);
    delete[] ev->region.base;
    wk->sends--;
    omu_event_free(&event);
    wk->maybe_done();
}

void responder_recv(omu_task_t *task, omu_event_t *event) {
    omu_socketevent_t *ev = SEV(event);
    Worker *wk = static_cast<Worker *>(event->ev_arg);
    wk->receives--;
    if (ev->result == OMU_R_SUCCESS) {
        // The reply goes out of a buffer of its own, so that the receive
        // can be posted again at once, as a server does.
        unsigned char *reply = new unsigned char[ev->n + 1];
        reply[0] = 'R';
        memcpy(reply + 1, ev->region.base, ev->n);
        omu_region_t r = {reply, ev->n + 1};
        EXPECT_EQ(omu_socket_sendto(wk->sock, &r, task, responder_sent, wk, &ev->address,
                                    nullptr),
                  OMU_R_SUCCESS);
        wk->sends++;
        wk->answered++;
        if (!wk->stopping) wk->post(ev->region.base);
    } else {
        EXPECT_EQ(ev->result, OMU_R_CANCELED);
    }
    omu_event_free(&event);
    wk->maybe_done();
}

void Worker::post(unsigned char *slot) {
    omu_region_t r = {slot, kRoom};
    EXPECT_EQ(omu_socket_recv(sock, &r, 0, task, responder_recv, this), OMU_R_SUCCESS);
    receives++;
}

void responder_start(omu_task_t *, omu_event_t *event) {
    Worker *wk = static_cast<Worker *>(event->ev_arg);
    for (auto &slot : wk->space) wk->post(slot);
    omu_event_free(&event);
}

void responder_stop(omu_task_t *, omu_event_t *event) {
    Worker *wk = static_cast<Worker *>(event->ev_arg);
    wk->stopping = true;
    omu_socket_cancel(wk->sock, wk->task, OMU_SOCKET_CANCEL_RECV);
    omu_event_free(&event);
    wk->maybe_done();
}

TEST_F(SocketBatchTest, ResponderWithASocketPerWorkerAnswersEveryQuery) {
    constexpr int kWorkers = 4;
    constexpr int kPeers = 8;
    constexpr int kWindow = 24;
    constexpr int kQueries = 4000;

    in_port_t port = free_port(AF_INET);
    Waiter done;
    std::vector<Worker *> workers;
    for (int i = 0; i < kWorkers; i++) {
        Worker *wk = new Worker;
        wk->done = &done;
        wk->mctx = mctx;
        wk->sock = make_udp(AF_INET, port, OMU_SOCKET_BIND_REUSEPORT);
        ASSERT_EQ(omu_task_create(taskmgr, 0, &wk->task), OMU_R_SUCCESS);
        omu_event_t *ev = omu_event_allocate(mctx, wk, 1, responder_start, wk, sizeof(omu_event_t));
        omu_task_send(wk->task, &ev);
        workers.push_back(wk);
    }

    omu_sockaddr_t server;
    loopback(AF_INET, &server, port);
    std::vector<Peer *> peers;
    for (int i = 0; i < kPeers; i++) peers.push_back(new Peer(AF_INET));
    int sent = 0, replies = 0;
    std::set<int> answered;
    auto send_next = [&](Peer *p) {
        if (sent < kQueries) p->sendto(std::to_string(sent++), server);
    };
    // Every socket is bound: queries that come before its receives are
    // posted wait in the kernel.
    for (int k = 0; k < kWindow; k++)
        for (Peer *p : peers) send_next(p);
    while (replies < kQueries) {
        for (Peer *p : peers) {
            if (replies == sent) break;
            std::string r = p->recv();
            ASSERT_NE(r, "<none>") << "no reply after " << replies;
            ASSERT_EQ(r[0], 'R');
            int id = std::stoi(r.substr(1));
            EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
            replies++;
            send_next(p);
        }
    }
    EXPECT_EQ(answered.size(), size_t(kQueries));

    for (Worker *wk : workers) {
        omu_event_t *ev = omu_event_allocate(mctx, wk, 1, responder_stop, wk, sizeof(omu_event_t));
        omu_task_send(wk->task, &ev);
    }
    int total = 0;
    for (int i = 0; i < kWorkers; i++) {
        omu_event_t *ev = done.pop();
        ASSERT_NE(ev, nullptr);
        omu_event_free(&ev);
    }
    for (Worker *wk : workers) {
        total += wk->answered;
        omu_socket_detach(&wk->sock);
        omu_task_detach(&wk->task);
        delete wk;
    }
    EXPECT_EQ(total, kQueries);
    for (Peer *p : peers) delete p;
}


// ---- One receive at a time ----

// A server's UDP client in miniature: one receive at a time, with events of
// its own that it posts again and again. A datagram that starts with 'q' is
// answered, and the receive is posted again from the send's completion; 'd'
// is dropped, and the receive is posted again at once from the receive's
// completion. 'a' and 'b' go to a helper task, as a request handled
// elsewhere does: it answers 'a' and posts the receive again for 'b', on
// its own thread, while the client's task may be ending the batch that
// delivered the datagram. Exactly one of the receive, the send and the
// helper's job is under way at a time, and each hands over to the next.
struct OneAtATime {
    omu_socket_t *sock = nullptr;
    omu_task_t *task = nullptr;
    omu_task_t *helper = nullptr;
    omu_mem_t *mctx = nullptr;
    omu_socketevent_t *recvev = nullptr;
    omu_socketevent_t *sendev = nullptr;
    Waiter *done = nullptr;
    bool stopping = false;
    // Set on the helper's task as well as the client's own.
    std::atomic<bool> receiving{false};
    std::atomic<bool> sending{false};
    // Jobs with the helper, each of which posts and then reports back. A
    // count, not a flag: the receive a job posts may complete, and hand the
    // helper the next job, before the first job's report is in.
    int helping = 0;
    bool finished = false;
    // Answers sent as a server's client does: done at once when held for
    // the batch's write, the receive then posted again straight away.
    bool hold = false;
    std::atomic<int> held{0};        // answers done at once
    std::atomic<int> waited{0};      // answers that had to wait for their event
    std::atomic<int> senddones{0};   // completion events of answers
    // A 'c' answer is cancelled once it is done: held, it never goes out.
    std::atomic<int> cancelled{0};
    unsigned char in[64];
    unsigned char out[65];

    void post() {
        receiving = true;  // before the call: the completion may run first
        omu_region_t r = {in, sizeof(in)};
        EXPECT_EQ(omu_socket_recv2(sock, &r, 1, task, recvev, 0), OMU_R_SUCCESS);
    }
    void answer() {
        out[0] = 'R';
        memcpy(out + 1, in, recvev->n);
        omu_region_t r = {out, recvev->n + 1};
        sending = true;
        if (!hold) {
            EXPECT_EQ(omu_socket_sendto2(sock, &r, task, &recvev->address, nullptr, sendev, 0),
                      OMU_R_SUCCESS);
            return;
        }
        omu_result_t result =
            omu_socket_sendto2(sock, &r, task, &recvev->address, nullptr, sendev,
                               OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_HOLD);
        if (result == OMU_R_INPROGRESS) {
            waited++;
            return;
        }
        EXPECT_EQ(result, OMU_R_SUCCESS);
        EXPECT_EQ(sendev->result, OMU_R_SUCCESS);
        held++;
        if (in[0] == 'c') {
            omu_socket_cancel(sock, task, OMU_SOCKET_CANCEL_SEND);
            cancelled++;
        }
        // The out buffer is written again only by the answer to the next
        // datagram, which the socket delivers after this one has gone.
        // (Posted even when stopping, as from the helper: a stop cancels
        // the receive that is under way.)
        sending = false;
        post();
    }
    void maybe_done() {
        if (!stopping || receiving || sending || helping != 0 || finished) return;
        finished = true;
        done->push(omu_event_allocate(mctx, this, 1, collect, done, sizeof(omu_event_t)));
    }
};

// Back on the client's task after the helper's job: a stop that came
// meanwhile could not cancel a receive the helper had not yet posted. The
// last job's report does it, once no job can post another.
void one_helped_back(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    omu_event_free(&event);
    c->helping--;
    if (c->stopping && c->receiving && c->helping == 0)
        omu_socket_cancel(c->sock, c->task, OMU_SOCKET_CANCEL_RECV);
    c->maybe_done();
}

void one_helped(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    omu_event_free(&event);
    if (c->in[0] == 'a')
        c->answer();
    else
        c->post();
    omu_event_t *back = omu_event_allocate(c->mctx, c, 1, one_helped_back, c, sizeof(omu_event_t));
    ASSERT_NE(back, nullptr);
    omu_task_send(c->task, &back);
}

void one_recvdone(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    c->receiving = false;
    if (SEV(event)->result != OMU_R_SUCCESS) {
        EXPECT_EQ(SEV(event)->result, OMU_R_CANCELED);
    } else if (c->in[0] == 'q' || (c->in[0] == 'c' && c->hold)) {
        c->answer();
    } else if (c->in[0] == 'a' || c->in[0] == 'b') {
        omu_event_t *job = omu_event_allocate(c->mctx, c, 1, one_helped, c, sizeof(omu_event_t));
        ASSERT_NE(job, nullptr);
        c->helping++;
        omu_task_send(c->helper, &job);
    } else if (!c->stopping) {
        c->post();
    }
    c->maybe_done();
}

void one_senddone(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    EXPECT_EQ(SEV(event)->result, OMU_R_SUCCESS);
    c->senddones++;
    c->sending = false;
    if (!c->stopping) c->post();
    c->maybe_done();
}

void one_start(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    omu_event_free(&event);
    c->post();
}

void one_stop(omu_task_t *, omu_event_t *event) {
    OneAtATime *c = static_cast<OneAtATime *>(event->ev_arg);
    omu_event_free(&event);
    c->stopping = true;
    if (c->receiving && c->helping == 0)
        omu_socket_cancel(c->sock, c->task, OMU_SOCKET_CANCEL_RECV);
    c->maybe_done();
}

// Stops each client (a stop cancels its receive) and waits until all have
// ended; then lets go of their sockets and tasks.
void stop_clients(omu_mem_t *mctx, std::vector<OneAtATime *> &clients, Waiter &done) {
    for (OneAtATime *c : clients) {
        omu_event_t *ev = omu_event_allocate(mctx, c, 1, one_stop, c, sizeof(omu_event_t));
        omu_task_send(c->task, &ev);
    }
    for (size_t i = 0; i < clients.size(); i++) {
        omu_event_t *ev = done.pop();
        ASSERT_NE(ev, nullptr);
        omu_event_free(&ev);
    }
    for (OneAtATime *c : clients) {
        omu_socket_detach(&c->sock);
        omu_task_detach(&c->task);
    }
}

// After the task manager is gone: the clients' events and the clients.
void free_clients(std::vector<OneAtATime *> &clients) {
    for (OneAtATime *c : clients) {
        omu_event_t *e = &c->recvev->common;
        omu_event_free(&e);
        e = &c->sendev->common;
        omu_event_free(&e);
        delete c;
    }
}

// Every request of a round reaches a client that has its one receive
// queued (posted from either completion, on its own task or the helper's)
// and the round's last datagram is answered: a wake-up lost between the
// readiness report, the batch end and the next receive leaves a client
// waiting with the datagram in the kernel, and its peer without an answer.
TEST_F(SocketBatchTest, OneReceiveAtATimeIsNeverLeftWaiting) {
    constexpr int kClients = 8;
    constexpr int kRounds = 1200;
    // The datagrams of a round, all but the last dropped; the rounds cycle
    // through them.
    const char *const kPatterns[] = {"q", "dq", "a", "ba", "bq", "da", "ddq", "bba", "dbq"};

    for (unsigned int workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        omu_taskmgr_t *tm = nullptr;
        ASSERT_EQ(omu_taskmgr_create(mctx, workers, 0, &tm), OMU_R_SUCCESS);
        omu_task_t *helper = nullptr;
        ASSERT_EQ(omu_task_create(tm, 0, &helper), OMU_R_SUCCESS);
        Waiter done;
        std::vector<OneAtATime *> clients;
        std::vector<Peer *> peers;
        std::vector<omu_sockaddr_t> addrs(kClients);
        for (int i = 0; i < kClients; i++) {
            OneAtATime *c = new OneAtATime;
            c->mctx = mctx;
            c->done = &done;
            c->helper = helper;
            c->sock = make_udp(AF_INET, 0, 0);
            ASSERT_EQ(omu_socket_getsockname(c->sock, &addrs[size_t(i)]), OMU_R_SUCCESS);
            ASSERT_EQ(omu_task_create(tm, 0, &c->task), OMU_R_SUCCESS);
            c->recvev = SEV(omu_event_allocate(mctx, c, OMU_SOCKEVT_RECV_DONE, one_recvdone, c,
                                               sizeof(omu_socketevent_t)));
            c->sendev = SEV(omu_event_allocate(mctx, c, OMU_SOCKEVT_SEND_DONE, one_senddone, c,
                                               sizeof(omu_socketevent_t)));
            ASSERT_NE(c->recvev, nullptr);
            ASSERT_NE(c->sendev, nullptr);
            omu_event_t *ev = omu_event_allocate(mctx, c, 1, one_start, c, sizeof(omu_event_t));
            omu_task_send(c->task, &ev);
            clients.push_back(c);
            peers.push_back(new Peer(AF_INET));
        }

        // The last round is a lone 'q': once it is answered nothing is left
        // under way but each client's receive.
        // A failure ends the rounds but not the clients, which still stop.
        bool answered = true;
        for (int round = 0; round <= kRounds && answered; round++) {
            std::string pattern = round == kRounds ? "q" : kPatterns[round % std::size(kPatterns)];
            std::string last = pattern.substr(pattern.size() - 1) + std::to_string(round);
            for (int i = 0; i < kClients; i++)
                for (char kind : pattern)
                    peers[size_t(i)]->sendto(std::string(1, kind) + std::to_string(round),
                                             addrs[size_t(i)]);
            for (int i = 0; i < kClients; i++) {
                // The peer's receive gives up after a bounded wait.
                std::string got = peers[size_t(i)]->recv();
                if (got == "R" + last) continue;
                ADD_FAILURE() << "client " << i << " round " << round << " (" << pattern
                              << "): " << got;
                answered = false;
            }
        }

        stop_clients(mctx, clients, done);
        if (HasFatalFailure()) return;
        omu_task_detach(&helper);
        omu_taskmgr_destroy(&tm);
        free_clients(clients);
        for (Peer *p : peers) delete p;
    }
}

// Several such clients, each on a task of its own, share one socket, as a
// server's clients share a worker's socket: the answers of a batch go out
// together at its end, and the receives that their send completions post
// again are filled by one read after them. Each burst of a round has more
// or fewer datagrams than there are clients; every query must be answered
// whichever client's receive it fills, and the last burst leaves nothing in
// the kernel.
//
// With held answers (done at once, the receive posted again at once) the
// same must hold, and each answer must carry its own query: a client's
// next datagram is delivered only after its held answer has gone, for the
// answer is written into the same buffer. A held answer that is cancelled
// ('c') leaves reading going.
TEST_F(SocketBatchTest, ClientsSharingASocketAreNeverLeftWaiting) {
    constexpr int kClients = 6;
    constexpr int kRounds = 600;
    const char *const kBursts[] = {"q",   "qq",       "qqqqqqq",  "dqq",     "qaqbq",
                                   "aaa", "qqqqqqqqqqqq", "bdqd", "qdqdqdqdq", "bbbq"};
    const char *const kHeldBursts[] = {"q", "qqqqqqqqqqqqqqqqqq", "cq", "qcqcqcqcqcqcqcq",
                                       "dqq", "qaqbq", "ccccccccq", "bbbq"};

    for (auto [workers, hold] : {std::pair{1u, false}, std::pair{4u, false},
                                 std::pair{1u, true}, std::pair{4u, true}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers" + (hold ? ", held answers" : ""));
        omu_taskmgr_t *tm = nullptr;
        ASSERT_EQ(omu_taskmgr_create(mctx, workers, 0, &tm), OMU_R_SUCCESS);
        omu_task_t *helper = nullptr;
        ASSERT_EQ(omu_task_create(tm, 0, &helper), OMU_R_SUCCESS);
        omu_socket_t *sock = make_udp(AF_INET, 0, 0);
        omu_sockaddr_t addr;
        ASSERT_EQ(omu_socket_getsockname(sock, &addr), OMU_R_SUCCESS);
        Waiter done;
        std::vector<OneAtATime *> clients;
        for (int i = 0; i < kClients; i++) {
            OneAtATime *c = new OneAtATime;
            c->mctx = mctx;
            c->done = &done;
            c->helper = helper;
            c->hold = hold;
            omu_socket_attach(sock, &c->sock);
            ASSERT_EQ(omu_task_create(tm, 0, &c->task), OMU_R_SUCCESS);
            c->recvev = SEV(omu_event_allocate(mctx, c, OMU_SOCKEVT_RECV_DONE, one_recvdone, c,
                                               sizeof(omu_socketevent_t)));
            c->sendev = SEV(omu_event_allocate(mctx, c, OMU_SOCKEVT_SEND_DONE, one_senddone, c,
                                               sizeof(omu_socketevent_t)));
            ASSERT_NE(c->recvev, nullptr);
            ASSERT_NE(c->sendev, nullptr);
            omu_event_t *ev = omu_event_allocate(mctx, c, 1, one_start, c, sizeof(omu_event_t));
            omu_task_send(c->task, &ev);
            clients.push_back(c);
        }
        Peer peer(AF_INET);

        bool answered = true;
        for (int round = 0; round <= kRounds && answered; round++) {
            std::string burst = round == kRounds ? "q"
                                : hold ? kHeldBursts[round % std::size(kHeldBursts)]
                                       : kBursts[round % std::size(kBursts)];
            std::multiset<std::string> want, got;
            for (size_t j = 0; j < burst.size(); j++) {
                std::string d = std::string(1, burst[j]) + std::to_string(round) + "." +
                                std::to_string(j);
                peer.sendto(d, addr);
                if (burst[j] == 'q' || burst[j] == 'a') want.insert("R" + d);
            }
            // The peer's receive gives up after a bounded wait. A 'c' that
            // was not held (its batch had ended) went out at once before
            // the cancel: such answers are not counted.
            while (got.size() < want.size()) {
                std::string r = peer.recv();
                if (r.compare(0, 2, "Rc") == 0) continue;
                got.insert(r);
                if (r == "<none>") break;
            }
            if (got == want) continue;
            ADD_FAILURE() << "round " << round << " (" << burst << "): "
                          << (got.count("<none>") ? "an answer is missing" : "wrong answers");
            answered = false;
        }

        stop_clients(mctx, clients, done);
        if (HasFatalFailure()) return;
        int held = 0, waited = 0, senddones = 0, cancelled = 0;
        for (OneAtATime *c : clients) {
            held += c->held;
            waited += c->waited;
            senddones += c->senddones;
            cancelled += c->cancelled;
        }
        if (hold) {
            // Most answers are made while their batch is delivered.
            EXPECT_GT(held, 0);
            EXPECT_GT(cancelled, 0);
            EXPECT_EQ(senddones, waited) << "a held answer posted a completion";
        }
        omu_socket_detach(&sock);
        omu_task_detach(&helper);
        omu_taskmgr_destroy(&tm);
        free_clients(clients);
    }
}

}  // namespace
