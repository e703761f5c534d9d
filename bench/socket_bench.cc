// UDP request/response round trips per second over 127.0.0.1: an echo
// server on the socket manager and tasks, against a minimal blocking
// recvmmsg/sendmmsg echo loop, both driven by the same blocking client
// with 1 and 16 requests outstanding. Compare the two as a ratio. A third
// server answers on the socket manager where each datagram is read.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>

namespace {

sockaddr_in loopback_any() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// The client: keeps `window` requests in flight; one iteration is one
// answered request followed by a new one.
void drive(benchmark::State &state, const sockaddr_in &server) {
    int window = int(state.range(0));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in me = loopback_any();
    bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me));
    connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(server));
    char query[64] = "a query of some forty bytes, like DNS";
    char answer[512];
    for (int i = 0; i < window; i++) (void)send(fd, query, 40, 0);
    for (auto _ : state) {
        if (recv(fd, answer, sizeof(answer), 0) != 40) {
            state.SkipWithError("lost an answer");
            break;
        }
        (void)send(fd, query, 40, 0);
    }
    for (int i = 0; i < window; i++) (void)recv(fd, answer, sizeof(answer), 0);
    state.SetItemsProcessed(state.iterations());
    close(fd);
}

// ---- Our echo server: the caller-event receive and send with the
// immediate flag, as the daemon's client code uses them ----

struct Server {
    omu_socket_t *sock = nullptr;
    omu_task_t *task = nullptr;
    omu_event_t *recvev = nullptr;
    omu_event_t *sendev = nullptr;
    unsigned char buf[512];
    std::atomic<bool> canceled{false};
};

void serve(omu_task_t *task, omu_event_t *ev);

// Answers every datagram already there, then leaves the receive waiting.
void serve_loop(Server *s) {
    omu_region_t r = {s->buf, sizeof(s->buf)};
    auto *rev = reinterpret_cast<omu_socketevent_t *>(s->recvev);
    auto *sev = reinterpret_cast<omu_socketevent_t *>(s->sendev);
    for (;;) {
        omu_result_t result = omu_socket_recv2(s->sock, &r, 0, s->task, rev, OMU_SOCKIO_IMMEDIATE);
        if (result == OMU_R_INPROGRESS) return;  // serve() runs when one arrives
        if (rev->result != OMU_R_SUCCESS) continue;
        omu_region_t out = {s->buf, rev->n};
        (void)omu_socket_sendto2(s->sock, &out, s->task, &rev->address, nullptr, sev,
                                 OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_NORETRY);
    }
}

void serve(omu_task_t *, omu_event_t *ev) {
    Server *s = static_cast<Server *>(ev->ev_arg);
    auto *rev = reinterpret_cast<omu_socketevent_t *>(ev);
    if (rev->result == OMU_R_CANCELED) {
        s->canceled = true;
        return;
    }
    if (rev->result == OMU_R_SUCCESS) {
        omu_region_t out = {s->buf, rev->n};
        (void)omu_socket_sendto2(s->sock, &out, s->task, &rev->address, nullptr,
                                 reinterpret_cast<omu_socketevent_t *>(s->sendev),
                                 OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_NORETRY);
    }
    serve_loop(s);
}

void noop(omu_task_t *, omu_event_t *) {}

// What the socket-manager benchmarks run on: two workers, one task, the
// socket manager and a UDP socket bound to a loopback port (`local`).
struct Loopback {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_socket_t *sock = nullptr;
    omu_sockaddr_t local;

    // False, with the benchmark skipped, when any of it cannot be made.
    bool open(benchmark::State &state) {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
            omu_taskmgr_create(mctx, 2, 0, &taskmgr) != OMU_R_SUCCESS ||
            omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS ||
            omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS ||
            omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &sock) != OMU_R_SUCCESS) {
            state.SkipWithError("setup failed");
            return false;
        }
        omu_sockaddr_t sa;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&sa, &lo, 0);
        if (omu_socket_bind(sock, &sa, 0) != OMU_R_SUCCESS ||
            omu_socket_getsockname(sock, &local) != OMU_R_SUCCESS) {
            state.SkipWithError("bind failed");
            return false;
        }
        return true;
    }
    // The socket, the task and the managers go; the memory context stays
    // for what the benchmark has still to free.
    void close() {
        omu_socket_detach(&sock);
        omu_task_detach(&task);
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
    }
};

void BM_SocketManagerEcho(benchmark::State &state) {
    Loopback env;
    if (!env.open(state)) return;
    omu_mem_t *mctx = env.mctx;
    Server s;
    s.sock = env.sock;
    s.task = env.task;
    s.recvev = omu_event_allocate(mctx, nullptr, OMU_SOCKEVT_RECV_DONE, serve, &s,
                                  sizeof(omu_socketevent_t));
    s.sendev = omu_event_allocate(mctx, nullptr, OMU_SOCKEVT_SEND_DONE, noop, &s,
                                  sizeof(omu_socketevent_t));
    // The first receive is queued from the caller's thread; from then on
    // everything runs on the task.
    omu_region_t r = {s.buf, sizeof(s.buf)};
    if (omu_socket_recv2(s.sock, &r, 0, s.task, reinterpret_cast<omu_socketevent_t *>(s.recvev),
                         OMU_SOCKIO_IMMEDIATE) != OMU_R_INPROGRESS) {
        state.SkipWithError("socket not idle");
        return;
    }

    drive(state, env.local.type.sin);

    // The task may still be between two receives: cancel until it hears.
    while (!s.canceled.load()) {
        omu_socket_cancel(s.sock, nullptr, OMU_SOCKET_CANCEL_ALL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    env.close();
    omu_event_free(&s.recvev);
    omu_event_free(&s.sendev);
    omu_mem_destroy(&env.mctx);
}

// ---- The same echo answered where it is read: an answerer on the socket
// (the datagram is its own answer), receives queued and never completed ----

constexpr int kAnswerReceives = 64;

unsigned int echo_answer(void *, omu_socket_offer_t *offers, unsigned int n) {
    for (unsigned int i = 0; i < n; i++) offers[i].answer = offers[i].length;
    return n;
}

void count_done(omu_task_t *, omu_event_t *ev) {
    auto *done = static_cast<std::atomic<int> *>(ev->ev_arg);
    omu_event_free(&ev);
    done->fetch_add(1);
}

void BM_SocketManagerAnswerer(benchmark::State &state) {
    Loopback env;
    if (!env.open(state)) return;
    omu_socket_t *sock = env.sock;
    omu_task_t *task = env.task;
    omu_socket_setanswerer(sock, echo_answer, nullptr);
    static unsigned char bufs[kAnswerReceives][512];
    std::atomic<int> done{0};
    for (auto &b : bufs) {
        omu_region_t r = {b, sizeof(b)};
        if (omu_socket_recv(sock, &r, 0, task, count_done, &done) != OMU_R_SUCCESS) {
            state.SkipWithError("receive failed");
            return;
        }
    }

    drive(state, env.local.type.sin);

    if (done.load() != 0) state.SkipWithError("a datagram completed a receive");
    omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
    while (done.load() < kAnswerReceives) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    env.close();
    omu_mem_destroy(&env.mctx);
}

// ---- The minimal loop: one thread, blocking recvmmsg and sendmmsg ----

void BM_MinimalMmsgEcho(benchmark::State &state) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = loopback_any();
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::atomic<bool> stop{false};

    std::thread echo([&] {
        constexpr int BATCH = 64;
        static unsigned char bufs[BATCH][512];
        sockaddr_in from[BATCH];
        iovec iov[BATCH];
        mmsghdr msgs[BATCH];
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < BATCH; i++) {
                iov[i] = {bufs[i], sizeof(bufs[i])};
                memset(&msgs[i], 0, sizeof(msgs[i]));
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            // Blocks for the first datagram, then takes what is there.
            int n = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
            (void)sendmmsg(fd, msgs, unsigned(n), 0);
        }
    });

    drive(state, sa);

    stop = true;
    // Wake the loop with one last datagram to itself.
    (void)sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    echo.join();
    close(fd);
}

BENCHMARK(BM_SocketManagerEcho)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_SocketManagerAnswerer)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_MinimalMmsgEcho)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
