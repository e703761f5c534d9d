// How many datagrams each multi-datagram read of a busy UDP socket moves.
// Several clients, each on a task of its own, answer from one socket as a
// server's UDP clients do: a receive, the answer sent from its completion,
// the next receive posted from the send's completion. While requests keep
// waiting, every read must fill the receives of all clients at once: a
// read for only some of them (the receive of the client whose task ran the
// end of the batch, ahead of the others) would split each round in two for
// as long as the load lasts, doubling the system calls per answer.
//
// The reads are counted by a recvmmsg of this program's own, in front of
// the C library's.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/task.h>

#include "gate_peer.h"
#include "socket_peer.h"
#include "unix/socket_p.h"

namespace {

// The descriptor whose reads are counted (-1: none), and what they moved.
std::atomic<int> counted_fd{-1};
std::mutex reads_lock;
std::vector<int> reads;  // the result of each read of counted_fd

}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr *vmessages, unsigned int vlen, int flags,
                        struct timespec *tmo) {
    using fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "recvmmsg"));
    int n = next(fd, vmessages, vlen, flags, tmo);
    if (fd == counted_fd.load()) {
        std::lock_guard<std::mutex> g(reads_lock);
        reads.push_back(n);
    }
    return n;
}

namespace {

using socket_peer::loopback;
using socket_peer::SEV;

constexpr int kClients = 8;
constexpr int kRounds = 4;

struct Server;

struct Client {
    Server *server = nullptr;
    omu_task_t *task = nullptr;
    unsigned char space[64];
    void receive();
};

struct Server {
    omu_socket_t *sock = nullptr;
    Client clients[kClients];
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    int posted = 0;  // receives queued
    int ended = 0;   // clients whose last receive was cancelled
    bool failed = false;
};

void client_sent(omu_task_t *, omu_event_t *event) {
    Client *c = static_cast<Client *>(event->ev_arg);
    bool ok = SEV(event)->result == OMU_R_SUCCESS;
    omu_event_free(&event);
    if (!ok) {
        std::lock_guard<std::mutex> g(c->server->m);
        c->server->failed = true;
        c->server->cv.notify_all();
        return;
    }
    c->receive();
}

void client_recv(omu_task_t *task, omu_event_t *event) {
    Client *c = static_cast<Client *>(event->ev_arg);
    Server *s = c->server;
    omu_socketevent_t *ev = SEV(event);
    if (ev->result != OMU_R_SUCCESS) {
        omu_event_free(&event);
        std::lock_guard<std::mutex> g(s->m);
        s->ended++;
        s->cv.notify_all();
        return;
    }
    omu_region_t r = {ev->region.base, ev->n};
    omu_result_t result = omu_socket_sendto(s->sock, &r, task, client_sent, c, &ev->address,
                                            nullptr);
    omu_event_free(&event);
    std::lock_guard<std::mutex> g(s->m);
    if (result != OMU_R_SUCCESS) s->failed = true;
    s->answered++;
    s->cv.notify_all();
}

void Client::receive() {
    omu_region_t r = {space, sizeof(space)};
    omu_result_t result = omu_socket_recv(server->sock, &r, 0, task, client_recv, this);
    std::lock_guard<std::mutex> g(server->m);
    if (result != OMU_R_SUCCESS) server->failed = true;
    server->posted++;
    server->cv.notify_all();
}

TEST(SocketBatchSize, EveryReadOfABusySocketFillsEveryClientsReceive) {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    // One worker: the order in which the clients' tasks run is the task
    // manager's, not the threads'.
    ASSERT_EQ(omu_taskmgr_create(mctx, 1, 0, &taskmgr), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socketmgr_create(mctx, &sockmgr), OMU_R_SUCCESS);

    Server server;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &server.sock),
              OMU_R_SUCCESS);
    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    ASSERT_EQ(omu_socket_bind(server.sock, &local, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_getsockname(server.sock, &local), OMU_R_SUCCESS);
    int fd = omu__socket_impl(server.sock)->fd;
    ASSERT_GE(fd, 0);

    for (Client &c : server.clients) {
        c.server = &server;
        ASSERT_EQ(omu_task_create(taskmgr, 0, &c.task), OMU_R_SUCCESS);
    }
    // Nothing waits yet: every receive is queued.
    for (Client &c : server.clients) c.receive();

    // The peer's queries all wait in the socket before the worker reads:
    // loopback delivers within the sending call.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    omu_task_t *holder = nullptr;
    ASSERT_EQ(omu_task_create(taskmgr, 0, &holder), OMU_R_SUCCESS);
    counted_fd = fd;
    {
        gate_peer::Gate gate;
        omu_event_t *ev = omu_event_allocate(mctx, &gate, 1, gate_peer::Gate::action, &gate,
                                             sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu_task_send(holder, &ev);
        gate.wait_entered();
        for (int i = 0; i < kClients * kRounds; i++) {
            std::string q = "query-" + std::to_string(i);
            ASSERT_EQ(sendto(peer, q.data(), q.size(), 0, &local.type.sa, local.length),
                      ssize_t(q.size()));
        }
        gate.release();
    }
    {
        std::unique_lock<std::mutex> g(server.m);
        EXPECT_TRUE(server.cv.wait_for(g, std::chrono::seconds(10), [&] {
            return server.failed || server.answered == kClients * kRounds;
        }));
        EXPECT_FALSE(server.failed);
    }
    counted_fd = -1;

    // Every answer came back, in one piece.
    for (int i = 0; i < kClients * kRounds; i++) {
        char buf[64];
        struct timeval tv = {10, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t n = recv(peer, buf, sizeof(buf), 0);
        EXPECT_GT(n, 0);
    }
    {
        std::lock_guard<std::mutex> g(reads_lock);
        std::vector<int> full;
        for (int n : reads)
            if (n > 0) full.push_back(n);
        EXPECT_EQ(full, std::vector<int>(kRounds, kClients));
    }

    // Once every client has posted its next receive (from its last send's
    // completion), each is cancelled; then everything goes.
    {
        std::unique_lock<std::mutex> g(server.m);
        EXPECT_TRUE(server.cv.wait_for(g, std::chrono::seconds(10), [&] {
            return server.posted == kClients * (kRounds + 1);
        }));
    }
    for (Client &c : server.clients) omu_socket_cancel(server.sock, c.task, OMU_SOCKET_CANCEL_RECV);
    {
        std::unique_lock<std::mutex> g(server.m);
        EXPECT_TRUE(server.cv.wait_for(g, std::chrono::seconds(10),
                                       [&] { return server.ended == kClients; }));
    }
    close(peer);
    omu_task_detach(&holder);
    for (Client &c : server.clients) omu_task_detach(&c.task);
    omu_socket_detach(&server.sock);
    omu_socketmgr_destroy(&sockmgr);
    omu_taskmgr_destroy(&taskmgr);
    omu_mem_destroy(&mctx);
}

}  // namespace
