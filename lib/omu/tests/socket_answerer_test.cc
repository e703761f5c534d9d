// Tests of a UDP socket's answerer: datagrams a batched read answers where
// it reads them (the answer goes back to the sender, the receive stays
// queued), the others completing their receives as before, the bound on
// the rounds of reading that only answer, and the datagrams and sockets
// that are never offered.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>

#include "../unix/socket_p.h"
#include "gate_peer.h"
#include "poll_peer.h"
#include "socket_peer.h"

namespace {

using socket_peer::collect;
using socket_peer::loopback;
using socket_peer::SEV;
using socket_peer::Waiter;

// Answers leave before the read that made them completes anything, so
// once the test has its events, every answer there is has arrived at the
// peer (loopback delivers at once): what it has pending is all.
using Peer = socket_peer::UdpPeer;

// Holds a task inside one event until released, so that what arrives
// meanwhile waits for it.
using Gate = gate_peer::Gate;

// The answer to a datagram the answerer answers: "re:" and the datagram,
// except that one starting with 'f' gets an answer shorter than itself
// ("re:f"), and one starting with 'h' one longer than that by a few bytes.
std::string answer_to(const std::string &d) {
    if (d[0] == 'f') return "re:f";
    if (d[0] == 'h') return "re:" + d + "+++++";
    return "re:" + d;
}

// Answers the datagrams whose first byte is even with answer_to; records
// every offer, and where each call's batch of offers began.
struct Answerer {
    struct Call {
        std::string data;
        unsigned int room;
        omu_sockaddr_t from;
    };
    std::mutex m;
    std::vector<Call> calls;
    std::vector<size_t> batches;  // the first of calls of each call
    std::atomic<int> answered{0};
    // Posted (once) at the first call, when set: shows where the reading
    // gave way to another task.
    omu_task_t *other = nullptr;
    omu_event_t *other_ev = nullptr;

    static unsigned int fn(void *arg, omu_socket_offer_t *offers, unsigned int n) {
        auto *a = static_cast<Answerer *>(arg);
        EXPECT_GT(n, 0u);
        unsigned int count = 0;
        std::lock_guard<std::mutex> g(a->m);
        a->batches.push_back(a->calls.size());
        if (a->other_ev != nullptr) omu_task_send(a->other, &a->other_ev);
        for (unsigned int i = 0; i < n; i++) {
            omu_socket_offer_t *o = &offers[i];
            EXPECT_EQ(o->answer, 0u);
            const std::string d(reinterpret_cast<char *>(o->data), o->length);
            a->calls.push_back({d, o->room, *o->from});
            if (d.empty() || d[0] % 2 != 0) continue;
            const std::string answer = answer_to(d);
            if (answer.size() > o->room) continue;
            memcpy(o->data, answer.data(), answer.size());
            o->answer = unsigned(answer.size());
            count++;
        }
        a->answered.fetch_add(int(count));
        return count;
    }
    size_t ncalls() {
        std::lock_guard<std::mutex> g(m);
        return calls.size();
    }
};

class SocketAnswererTest : public socket_peer::Runtime {
protected:
    // One worker, and a task that runs one event a turn: what another task
    // has queued runs between two of the socket's reads.
    SocketAnswererTest() : Runtime(1, 1) {}

    omu_socket_t *make_udp(int pf, omu_sockaddr_t *local, bool wildcard = false) {
        omu_socket_t *sock = nullptr;
        EXPECT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
        omu_sockaddr_t sa;
        if (wildcard)
            omu_sockaddr_anyofpf(&sa, pf);
        else
            loopback(pf, &sa);
        EXPECT_EQ(omu_socket_bind(sock, &sa, 0), OMU_R_SUCCESS);
        EXPECT_EQ(omu_socket_getsockname(sock, local), OMU_R_SUCCESS);
        if (wildcard) {
            in_port_t port = omu_sockaddr_getport(local);
            loopback(pf, local, port);
        }
        return sock;
    }

    void queue_recvs(omu_socket_t *sock, std::vector<std::vector<unsigned char>> &space,
                     size_t count, size_t room) {
        for (size_t i = 0; i < count; i++) {
            space.emplace_back(room);
            omu_region_t r = {space.back().data(), unsigned(room)};
            ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
        }
    }

    // Queues a receive into a list of one buffer of `room` bytes.
    void queue_bufferrecv(omu_socket_t *sock, unsigned int room) {
        omu_buffer_t *buffer = nullptr;
        ASSERT_EQ(omu_buffer_allocate(mctx, &buffer, room), OMU_R_SUCCESS);
        omu_bufferlist_t list;
        OMU_LIST_INIT(list);
        OMU_LIST_APPEND(list, buffer, link);
        ASSERT_EQ(omu_socket_recvv(sock, &list, 0, task, collect, &w), OMU_R_SUCCESS);
    }

    // Takes the next completion, a buffer-list receive's, checks that its
    // buffer holds `text`, and frees them.
    void expect_buffered(const std::string &text) {
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->n, text.size());
        omu_buffer_t *b = OMU_LIST_HEAD(ev->bufferlist);
        ASSERT_NE(b, nullptr);
        OMU_LIST_UNLINK(ev->bufferlist, b, link);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(omu_buffer_base(b)), omu_buffer_usedlength(b)),
                  text);
        omu_buffer_free(&b);
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
    }

    // Expects the next completion to be datagram `expect` in region `base`.
    void expect_completion(const std::string &expect, const unsigned char *base) {
        omu_socketevent_t *ev = next_recv();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        EXPECT_EQ(ev->region.base, base);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n), expect);
        omu_event_t *e = &ev->common;
        omu_event_free(&e);
    }

    // Cancels what is queued: the receives come back once each, oldest
    // first, in exactly the regions given, and nothing else is left.
    void expect_queued(omu_socket_t *sock, const std::vector<const unsigned char *> &regions) {
        omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
        for (size_t i = 0; i < regions.size(); i++) {
            SCOPED_TRACE(i);
            omu_socketevent_t *ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->result, OMU_R_CANCELED);
            EXPECT_EQ(ev->region.base, regions[i]);
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }
        EXPECT_EQ(w.pop(std::chrono::milliseconds(0)), nullptr);
    }
};

// Several senders' datagrams read together: the even ones are answered to
// their own senders, in order, and leave their receives queued; the odd
// ones complete their receives (the region each was read into) with their
// bytes, oldest first. Every receive is accounted for afterwards.
TEST_F(SocketAnswererTest, SomeDatagramsAnsweredTheOthersCompleteInOrder) {
    for (int pf : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(pf == AF_INET ? "IPv4" : "IPv6");
        omu_sockaddr_t local;
        omu_socket_t *sock = make_udp(pf, &local);
        Answerer a;
        omu_socket_setanswerer(sock, Answerer::fn, &a);

        constexpr size_t kDatagrams = 12, kQueued = 16, kRoom = 64;
        std::vector<std::vector<unsigned char>> space;
        queue_recvs(sock, space, kQueued, kRoom);
        Gate gate;
        gate.close_on(mctx, task);
        Peer peers[3] = {Peer(pf), Peer(pf), Peer(pf)};
        std::vector<std::string> sent;
        for (size_t i = 0; i < kDatagrams; i++) {
            // First bytes 'a'..'l': 'b', 'd', ... are even.
            std::string d = std::string(1, char('a' + i)) + "-datagram-" + std::to_string(i);
            sent.push_back(d);
            peers[i % 3].sendto(d, local);
        }
        gate.release();

        std::vector<const unsigned char *> left;
        for (size_t i = 0; i < kDatagrams; i++) {
            SCOPED_TRACE(i);
            if (sent[i][0] % 2 == 0)
                left.push_back(space[i].data());
            else
                expect_completion(sent[i], space[i].data());
        }
        for (size_t i = kDatagrams; i < kQueued; i++) left.push_back(space[i].data());
        for (size_t p = 0; p < 3; p++) {
            SCOPED_TRACE(p);
            for (size_t i = p; i < kDatagrams; i += 3) {
                if (sent[i][0] % 2 == 0) {
                    EXPECT_EQ(peers[p].recv(), answer_to(sent[i]));
                }
            }
            EXPECT_EQ(peers[p].pending(), "<none>");
        }
        {
            // Each datagram offered once, whole, with its region's room and
            // its own sender.
            std::lock_guard<std::mutex> g(a.m);
            ASSERT_EQ(a.calls.size(), kDatagrams);
            // Read together, offered together.
            EXPECT_EQ(a.batches, std::vector<size_t>{0});
            for (size_t i = 0; i < kDatagrams; i++) {
                EXPECT_EQ(a.calls[i].data, sent[i]);
                EXPECT_EQ(a.calls[i].room, kRoom);
                EXPECT_TRUE(omu_sockaddr_equal(&a.calls[i].from, &peers[i % 3].local));
            }
        }
        expect_queued(sock, left);
        omu_socket_detach(&sock);
    }
}

// One batch whose datagrams are not all offered: one longer than the
// manager's largest datagram (dropped), one truncated (it completes its
// receive, marked so) and one read into a receive naming buffers (it
// completes it) sit between offered ones. The answerer is called once,
// with the offered ones alone, in order; each answer, of its own length,
// goes to its sender, and every receive is accounted for.
TEST_F(SocketAnswererTest, DatagramsNotOfferedAmongOfferedOnes) {
    constexpr unsigned int kRoom = 24, kSmallRoom = 12;
    omu_socketmgr_maxudp(sockmgr, 20);
    omu_sockaddr_t local;
    omu_socket_t *sock = make_udp(AF_INET, &local);
    Answerer a;
    omu_socket_setanswerer(sock, Answerer::fn, &a);
    // Receives R0..R9, datagram i read into Ri: R3 names a buffer, R5 has
    // a smaller region; space[] holds the regions of the others, in order.
    std::vector<std::vector<unsigned char>> space;
    queue_recvs(sock, space, 3, kRoom);
    queue_bufferrecv(sock, kRoom);
    queue_recvs(sock, space, 1, kRoom);
    queue_recvs(sock, space, 1, kSmallRoom);
    queue_recvs(sock, space, 4, kRoom);

    Gate gate;
    gate.close_on(mctx, task);
    Peer p(AF_INET), q(AF_INET);
    const std::string dropped = "b" + std::string(21, 'x');    // 22 bytes > 20
    const std::string truncated = "d" + std::string(15, 'y');  // 16 bytes > 12
    const std::vector<std::pair<Peer *, std::string>> sent = {
        {&p, "b-one"},  {&q, "f-short"}, {&p, dropped},   {&q, "d-buffers"},
        {&p, "h-long"}, {&q, truncated}, {&p, "b-after"}, {&q, "c-odd"},
    };
    for (const auto &[peer, d] : sent) peer->sendto(d, local);
    gate.release();

    // Completed, in order: R3 (the buffers), R5 (truncated), R7 (left
    // alone by the answerer).
    expect_buffered("d-buffers");
    omu_socketevent_t *ev = next_recv();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->region.base, space[4].data());
    EXPECT_NE(ev->attributes & OMU_SOCKEVT_TRUNCATED, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n),
              truncated.substr(0, kSmallRoom));
    omu_event_t *e = &ev->common;
    omu_event_free(&e);
    expect_completion("c-odd", space[6].data());

    EXPECT_EQ(p.recv(), answer_to("b-one"));
    EXPECT_EQ(p.recv(), answer_to("h-long"));
    EXPECT_EQ(p.recv(), answer_to("b-after"));
    EXPECT_EQ(q.recv(), answer_to("f-short"));
    EXPECT_EQ(p.pending(), "<none>");
    EXPECT_EQ(q.pending(), "<none>");
    {
        std::lock_guard<std::mutex> g(a.m);
        EXPECT_EQ(a.batches, std::vector<size_t>{0});
        const std::vector<std::pair<std::string, Peer *>> offered = {
            {"b-one", &p}, {"f-short", &q}, {"h-long", &p}, {"b-after", &p}, {"c-odd", &q}};
        ASSERT_EQ(a.calls.size(), offered.size());
        for (size_t i = 0; i < offered.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(a.calls[i].data, offered[i].first);
            EXPECT_EQ(a.calls[i].room, kRoom);
            EXPECT_TRUE(omu_sockaddr_equal(&a.calls[i].from, &offered[i].second->local));
        }
    }
    // The answered ones' receives, the dropped one's and the two unused.
    expect_queued(sock, {space[0].data(), space[1].data(), space[2].data(), space[3].data(),
                         space[5].data(), space[7].data(), space[8].data()});
    omu_socket_detach(&sock);
    omu_socketmgr_maxudp(sockmgr, 0);
}

// Far more datagrams than a few rounds of reading take, nearly all
// answered: the read gives way after its rounds (another task, made ready
// at the first answer, runs before all are answered), and reading goes on
// by itself, as ends of batch on the reading task, until every one is
// answered; the one datagram left alone among them completes its receive.
// Reading is armed only once the socket is found empty.
TEST_F(SocketAnswererTest, AllAnsweredGivesWayAndKeepsReading) {
    omu_sockaddr_t local;
    omu_socket_t *sock = make_udp(AF_INET, &local);
    Answerer a;
    omu_task_t *other = nullptr;
    ASSERT_EQ(omu_task_create(taskmgr, 0, &other), OMU_R_SUCCESS);
    std::atomic<int> seen_at{-1};
    struct Probe {
        Answerer *a;
        std::atomic<int> *seen_at;
        Waiter *w;
    } probe{&a, &seen_at, &w};
    a.other = other;
    a.other_ev = omu_event_allocate(
        mctx, &probe, 1,
        [](omu_task_t *, omu_event_t *ev) {
            auto *p = static_cast<Probe *>(ev->ev_arg);
            p->seen_at->store(p->a->answered.load());
            p->w->push(ev);
        },
        &probe, sizeof(omu_event_t));
    ASSERT_NE(a.other_ev, nullptr);
    omu_socket_setanswerer(sock, Answerer::fn, &a);

    constexpr size_t kQueued = 4, kDatagrams = 100, kLeftAlone = 70;
    std::vector<std::vector<unsigned char>> space;
    queue_recvs(sock, space, kQueued, 64);
    const unsigned int arms = omu__socket_readarms(sock);
    Gate gate;
    gate.close_on(mctx, task);
    Peer p(AF_INET);
    std::vector<std::string> sent;
    for (size_t i = 0; i < kDatagrams; i++) {
        // Far past the rounds' bound: 70 datagrams are 17 rounds of 4.
        // Every other answer is shorter than its datagram: a read into a
        // region must offer the region's room, whatever was sent from it.
        if (i == kLeftAlone)
            sent.push_back("a-amid");
        else
            sent.push_back((i % 2 == 0 ? "b" : "f") + std::to_string(i) + "-flood");
        p.sendto(sent.back(), local);
    }
    gate.release();

    for (size_t i = 0; i < kDatagrams; i++) {
        SCOPED_TRACE(i);
        if (i != kLeftAlone) {
            ASSERT_EQ(p.recv(), answer_to(sent[i]));
        }
    }
    // The probe, then the datagram left alone (the probe ran before it).
    omu_event_t *ev = w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ev_type, omu_eventtype_t(1));
    EXPECT_GT(seen_at.load(), 0);
    EXPECT_LT(seen_at.load(), int(kDatagrams - 1));
    omu_event_free(&ev);
    // Each round reads one datagram into each queued receive, in order.
    static_assert(kLeftAlone % kQueued == 2);
    expect_completion("a-amid", space[2].data());
    // The flood went on without the watcher: once the socket is found
    // empty, reading is armed, once.
    ASSERT_TRUE(poll_peer::eventually([&] { return omu__socket_readarms(sock) > arms; },
                                      std::chrono::seconds(10)));
    EXPECT_EQ(omu__socket_readarms(sock), arms + 1);

    // Still reading (armed), for a datagram the answerer leaves alone too.
    p.sendto("a-last", local);
    expect_completion("a-last", space[0].data());
    expect_queued(sock, {space[1].data(), space[3].data()});
    omu_task_detach(&other);
    omu_socket_detach(&sock);
}

// Once cleared, or replaced, the answerer is not called again: every
// datagram completes a receive (or goes to the new answerer).
TEST_F(SocketAnswererTest, ClearedOrReplacedAnswererIsNotCalled) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "cleared");
        omu_sockaddr_t local;
        omu_socket_t *sock = make_udp(AF_INET, &local);
        Answerer first, second;
        omu_socket_setanswerer(sock, Answerer::fn, &first);
        std::vector<std::vector<unsigned char>> space;
        queue_recvs(sock, space, 4, 64);
        Peer p(AF_INET);
        p.sendto("b-before", local);
        EXPECT_EQ(p.recv(), answer_to("b-before"));

        if (replace)
            omu_socket_setanswerer(sock, Answerer::fn, &second);
        else
            omu_socket_setanswerer(sock, nullptr, nullptr);
        const char *after[] = {"b-one", "d-two", "f-three"};
        for (size_t i = 0; i < 3; i++) {
            p.sendto(after[i], local);
            if (replace)
                EXPECT_EQ(p.recv(), answer_to(after[i]));
            else
                expect_completion(after[i], space[i].data());
        }
        EXPECT_EQ(p.pending(), "<none>");
        EXPECT_EQ(first.ncalls(), 1u);
        EXPECT_EQ(second.ncalls(), replace ? 3u : 0u);
        std::vector<const unsigned char *> left;
        for (size_t i = replace ? 0 : 3; i < 4; i++) left.push_back(space[i].data());
        expect_queued(sock, left);
        omu_socket_detach(&sock);
    }
}

// Datagrams and sockets the answerer is never offered: each such datagram
// takes the usual path (completes, or is dropped and leaves its receive
// queued), and an answerable datagram read after it is still answered.
TEST_F(SocketAnswererTest, DatagramsNotOffered) {
    struct Case {
        const char *name;
        int pf;
        bool wildcard;       // bound to the wildcard address
        int maxudp;          // the manager's largest datagram (0: no limit)
        bool bufferlist;     // the receive names buffers, not a region
        std::string datagram;
        bool completes;      // false: dropped, the receive stays queued
        bool truncated;
    };
    const Case cases[] = {
        {"truncated", AF_INET, false, 0, false, "b" + std::string(40, 'x'), true, true},
        {"over the largest datagram", AF_INET, false, 12, false, "b-thirteen-xx", false, false},
        {"buffer list", AF_INET, false, 0, true, "b-buffers", true, false},
        {"IPv6 wildcard socket", AF_INET6, true, 0, false, "b-wild", true, false},
    };
    constexpr unsigned int kRoom = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        omu_socketmgr_maxudp(sockmgr, c.maxudp);
        omu_sockaddr_t local;
        omu_socket_t *sock = make_udp(c.pf, &local, c.wildcard);
        Answerer a;
        omu_socket_setanswerer(sock, Answerer::fn, &a);
        std::vector<std::vector<unsigned char>> space;
        if (c.bufferlist) queue_bufferrecv(sock, kRoom);
        queue_recvs(sock, space, 2, kRoom);
        Peer p(c.pf);
        p.sendto(c.datagram, local);
        p.sendto("b-after", local);
        if (c.bufferlist) {
            expect_buffered(c.datagram);
        } else if (c.completes) {
            omu_socketevent_t *ev = next_recv();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->region.base, space[0].data());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ev->region.base), ev->n),
                      c.datagram.substr(0, kRoom));
            EXPECT_EQ((ev->attributes & OMU_SOCKEVT_TRUNCATED) != 0, c.truncated);
            omu_event_t *e = &ev->common;
            omu_event_free(&e);
        }
        std::vector<const unsigned char *> left;
        if (c.wildcard) {
            // Nothing is answered on this socket: the next datagram
            // completes the next receive.
            expect_completion("b-after", space[1].data());
        } else {
            // Answered into the oldest receive still queued.
            EXPECT_EQ(p.recv(), answer_to("b-after"));
            if (!c.completes || c.bufferlist) left.push_back(space[0].data());
            left.push_back(space[1].data());
        }
        EXPECT_EQ(p.pending(), "<none>");
        {
            std::lock_guard<std::mutex> g(a.m);
            ASSERT_EQ(a.calls.size(), c.wildcard ? 0u : 1u);
            if (!c.wildcard) {
                EXPECT_EQ(a.calls[0].data, "b-after");
            }
        }
        expect_queued(sock, left);
        omu_socket_detach(&sock);
        omu_socketmgr_maxudp(sockmgr, 0);
    }
}

}  // namespace
