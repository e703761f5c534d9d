// Descriptor reuse under load: many threads open sockets, receive on them
// and close them while datagrams keep arriving, so that a descriptor
// number is released with readiness pending and taken at once by another
// thread's new socket. Every completion must come from the socket that
// asked, carry only that socket's datagrams, and no descriptor may be left
// open afterwards. And a control message of a released owner, read late by
// the watcher, must not arm the number's next owner.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>

#include "socket_peer.h"
#include "unix/socket_p.h"

namespace {

using socket_peer::collect;
using socket_peer::loopback;
using socket_peer::SEV;
using socket_peer::Waiter;

uint64_t g_counts[omu_sockstatscounter_max];
void dumper(omu_statscounter_t c, uint64_t v, void *) { g_counts[c] = v; }

unsigned int open_descriptors() {
    unsigned int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The tag a datagram for one socket carries: the thread, the round and the
// socket's port, so a datagram read by any other socket is recognised.
std::string tag_for(unsigned int thread, unsigned int round, in_port_t port) {
    char buf[64];
    snprintf(buf, sizeof(buf), "t%u r%u p%u", thread, round, unsigned(port));
    return buf;
}

class SocketReuseTest : public ::testing::Test {
protected:
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_stats_t *stats = nullptr;
    unsigned int fds_before = 0;

    void SetUp() override {
        fds_before = open_descriptors();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 4, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx, &sockmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_stats_create(mctx, &stats, omu_sockstatscounter_max), OMU_R_SUCCESS);
        omu_socketmgr_setstats(sockmgr, stats);
    }
    void TearDown() override {
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
        omu_stats_detach(&stats);
        omu_mem_destroy(&mctx);
        EXPECT_EQ(open_descriptors(), fds_before) << "a descriptor was left open";
    }
    uint64_t count(omu_statscounter_t c) {
        memset(g_counts, 0, sizeof(g_counts));
        omu_stats_dump(stats, dumper, nullptr, OMU_STATSDUMP_ALL);
        return g_counts[c];
    }
};

struct Outcome {
    std::atomic<unsigned int> wrong{0};     // a completion from or for another socket
    std::atomic<unsigned int> lost{0};      // a completion that never came
    std::atomic<unsigned int> failed{0};    // a setup call that failed
    std::atomic<unsigned int> received{0};  // datagrams received as tagged
};

// One thread's rounds over one family: open a UDP socket, receive the
// datagram sent to it, queue a second receive, spray it with more of its
// own datagrams, then cancel and close it while they may still be arriving
// (and the watcher may hold a report for the descriptor).
void udp_rounds(omu_socketmgr_t *sockmgr, omu_taskmgr_t *taskmgr, int pf, unsigned int id,
                unsigned int rounds, Outcome *out) {
    omu_task_t *task = nullptr;
    if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) {
        out->failed++;
        return;
    }
    int peer = socket(pf, SOCK_DGRAM, 0);
    Waiter w;
    for (unsigned int round = 0; round < rounds; round++) {
        omu_socket_t *sock = nullptr;
        if (omu_socket_create(sockmgr, pf, omu_sockettype_udp, &sock) != OMU_R_SUCCESS) {
            out->failed++;
            break;
        }
        omu_sockaddr_t local;
        loopback(pf, &local);
        if (omu_socket_bind(sock, &local, 0) != OMU_R_SUCCESS ||
            omu_socket_getsockname(sock, &local) != OMU_R_SUCCESS) {
            out->failed++;
            omu_socket_detach(&sock);
            break;
        }
        const std::string tag = tag_for(id, round, omu_sockaddr_getport(&local));
        unsigned char buf[2][128];
        for (unsigned int i = 0; i < 2; i++) {
            omu_region_t r = {buf[i], sizeof(buf[i])};
            if (omu_socket_recv(sock, &r, 1, task, collect, &w) != OMU_R_SUCCESS) out->failed++;
            // The first receive is queued empty; the second finds the spray
            // arriving, or is cancelled with datagrams still coming.
            unsigned int copies = i == 0 ? 1 : 3;
            for (unsigned int k = 0; k < copies; k++)
                (void)sendto(peer, tag.data(), tag.size(), 0, &local.type.sa, local.length);
            if (i == 1) omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_RECV);
            omu_event_t *ev = w.pop();
            if (ev == nullptr) {
                out->lost++;
                continue;
            }
            omu_socketevent_t *dev = SEV(ev);
            if (ev->ev_sender != sock || ev->ev_type != OMU_SOCKEVT_RECV_DONE) {
                out->wrong++;
            } else if (dev->result == OMU_R_SUCCESS) {
                if (std::string(reinterpret_cast<char *>(buf[i]), dev->n) == tag)
                    out->received++;
                else
                    out->wrong++;
            } else if (!(i == 1 && dev->result == OMU_R_CANCELED)) {
                out->wrong++;
            }
            omu_event_free(&ev);
        }
        omu_socket_detach(&sock);
    }
    close(peer);
    omu_task_detach(&task);
}

// The same for TCP, whose accepts and receives are armed through the
// watcher's control messages: a listener accepts one connection, reads the
// tagged message from it, and both are closed with the peer still writing.
void tcp_rounds(omu_socketmgr_t *sockmgr, omu_taskmgr_t *taskmgr, unsigned int id,
                unsigned int rounds, Outcome *out) {
    omu_task_t *task = nullptr;
    if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) {
        out->failed++;
        return;
    }
    Waiter w;
    for (unsigned int round = 0; round < rounds; round++) {
        omu_socket_t *listener = nullptr;
        omu_sockaddr_t local;
        loopback(AF_INET, &local);
        if (omu_socket_create(sockmgr, AF_INET, omu_sockettype_tcp, &listener) != OMU_R_SUCCESS) {
            out->failed++;
            break;
        }
        if (omu_socket_bind(listener, &local, 0) != OMU_R_SUCCESS ||
            omu_socket_getsockname(listener, &local) != OMU_R_SUCCESS ||
            omu_socket_listen(listener, 0) != OMU_R_SUCCESS ||
            omu_socket_accept(listener, task, collect, &w) != OMU_R_SUCCESS) {
            out->failed++;
            omu_socket_detach(&listener);
            break;
        }
        const std::string tag = tag_for(id, round, omu_sockaddr_getport(&local));
        int peer = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(peer, &local.type.sa, local.length) != 0) out->failed++;
        omu_event_t *ev = w.pop();
        omu_socket_t *conn = nullptr;
        if (ev == nullptr) {
            out->lost++;
        } else {
            auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
            if (ev->ev_sender != listener || ev->ev_type != OMU_SOCKEVT_NEW_CONN)
                out->wrong++;
            else if (nev->result == OMU_R_SUCCESS)
                conn = nev->newsocket;
            else
                out->failed++;
            omu_event_free(&ev);
        }
        if (conn != nullptr) {
            unsigned char buf[64];
            omu_region_t r = {buf, unsigned(tag.size())};
            if (omu_socket_recv(conn, &r, 0, task, collect, &w) != OMU_R_SUCCESS) out->failed++;
            (void)send(peer, tag.data(), tag.size(), MSG_NOSIGNAL);
            ev = w.pop();
            if (ev == nullptr) {
                out->lost++;
            } else {
                omu_socketevent_t *dev = SEV(ev);
                if (ev->ev_sender != conn || dev->result != OMU_R_SUCCESS ||
                    std::string(reinterpret_cast<char *>(buf), dev->n) != tag)
                    out->wrong++;
                else
                    out->received++;
                omu_event_free(&ev);
            }
            // More data on its way as the connection is closed.
            (void)send(peer, tag.data(), tag.size(), MSG_NOSIGNAL);
            omu_socket_detach(&conn);
        }
        omu_socket_detach(&listener);
        close(peer);
    }
    omu_task_detach(&task);
}

TEST_F(SocketReuseTest, ReleasedDescriptorsReachNoOtherSocket) {
    constexpr unsigned int kUdpThreads = 6;
    constexpr unsigned int kTcpThreads = 2;
    constexpr unsigned int kUdpRounds = 300;
    constexpr unsigned int kTcpRounds = 60;
    Outcome out;
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kUdpThreads; t++)
        threads.emplace_back(udp_rounds, sockmgr, taskmgr, t % 2 == 0 ? AF_INET : AF_INET6, t,
                             kUdpRounds, &out);
    for (unsigned int t = 0; t < kTcpThreads; t++)
        threads.emplace_back(tcp_rounds, sockmgr, taskmgr, kUdpThreads + t, kTcpRounds, &out);
    for (auto &th : threads) th.join();

    EXPECT_EQ(out.failed.load(), 0u);
    EXPECT_EQ(out.lost.load(), 0u);
    EXPECT_EQ(out.wrong.load(), 0u);
    // Every first receive gets its datagram (loopback does not drop one
    // sent to an idle socket); every TCP round reads its message.
    EXPECT_GE(out.received.load(), kUdpThreads * kUdpRounds + kTcpThreads * kTcpRounds);

    // Each socket opened was closed through the manager.
    uint64_t opened = 0, closed = 0;
    for (omu_statscounter_t c : {omu_sockstatscounter_udp4open, omu_sockstatscounter_udp6open,
                                 omu_sockstatscounter_tcp4open, omu_sockstatscounter_tcp4accept})
        opened += count(c);
    for (omu_statscounter_t c : {omu_sockstatscounter_udp4close, omu_sockstatscounter_udp6close,
                                 omu_sockstatscounter_tcp4close})
        closed += count(c);
    EXPECT_EQ(opened, uint64_t(kUdpThreads * kUdpRounds + 2 * kTcpThreads * kTcpRounds));
    EXPECT_EQ(closed, opened);
}

// A control message sent by a socket that released its descriptor before
// the watcher read it must not arm the number's next owner. The message is
// put in the queue by hand once the number has changed hands, as if the
// watcher had been slow to read it; the watcher has read it when it has
// acted on a later message (a listener's accept, armed through the queue).
TEST_F(SocketReuseTest, ControlMessageOfAReleasedOwnerIsDropped) {
    omu__socketmgr_t *manager = omu__socketmgr_impl(sockmgr);
    omu_socket_t *first = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &first), OMU_R_SUCCESS);
    const int fd = omu__socket_impl(first)->fd;
    const uint32_t gen = manager->fdgen[fd].load();
    omu_socket_detach(&first);

    omu_socket_t *next = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &next), OMU_R_SUCCESS);
    ASSERT_EQ(omu__socket_impl(next)->fd, fd) << "the released number was not reused";
    EXPECT_NE(manager->fdgen[fd].load(), gen);

    {
        omu_lockguard guard(&manager->ctl_lock);
        ASSERT_LT(manager->ctl_count, SOCKET_CTLQ_SIZE);
        manager->ctlq[manager->ctl_cur][manager->ctl_count++] = omu__ctlmsg_t{fd, POKE_READ, gen};
    }

    omu_task_t *task = nullptr;
    ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
    Waiter w;
    omu_socket_t *listener = nullptr;
    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_tcp, &listener), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_bind(listener, &local, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_getsockname(listener, &local), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_listen(listener, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_accept(listener, task, collect, &w), OMU_R_SUCCESS);
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer, &local.type.sa, local.length), 0);
    omu_event_t *ev = w.pop();
    ASSERT_NE(ev, nullptr);
    auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
    ASSERT_EQ(nev->result, OMU_R_SUCCESS);
    omu_socket_detach(&nev->newsocket);
    omu_event_free(&ev);

    bool armed;
    {
        omu_lockguard guard(omu__socket_fdlock(manager, fd));
        armed = manager->fdpollinfo[fd].want_read || manager->fdpollinfo[fd].inset;
    }
    EXPECT_FALSE(armed) << "the new owner was armed by its predecessor's message";

    close(peer);
    omu_socket_detach(&listener);
    omu_socket_detach(&next);
    omu_task_detach(&task);
}

}  // namespace
