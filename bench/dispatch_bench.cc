// Answers matched per second through dispatches against a raw echo
// responder on 127.0.0.1, beside raw clients written on the system calls
// that are the ceiling, all in the same run:
//   raw shared     one socket, recvmmsg/sendmmsg, a flat table of the 65536
//                  ids (an answer counts when its id is out and it comes
//                  from the server);
//   shared         one shared UDP dispatch (then four, each with its own
//                  requester task, on a task manager of four workers);
//   raw exclusive  a socket opened, connected and closed per query, with
//                  epoll over the outstanding ones;
//   exclusive      one exclusive dispatch: a connected socket per query.
// Every client is closed-loop with a window of queries outstanding; each
// answer is taken back (the entry removed) and a new query registered and
// sent, as a requester does. The responder echoes each query with QR set,
// from four threads on port-sharing sockets in a child process, so that it
// is not the limit and the client's CPU (getrusage over the measured
// window) is reported on its own: cores busy and CPU microseconds per
// answer, which show the cost of an answer even on a loaded machine.
//
// Options: --seconds=2 --window=64 --rounds=2 (benchmark-runner options
// are ignored).
#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/random.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr int kBatch = 64;

double g_seconds = 2.0;
int g_window = 64;

// A 31-byte query for "bench.example." A IN; the id is written per query.
void build_query(unsigned char *q, uint16_t id) {
    static const unsigned char tmpl[] = {0,   0,   0x01, 0,   0,   1,   0,   0, 0,   0,   0,
                                         0,   5,   'b',  'e', 'n', 'c', 'h', 7, 'e', 'x', 'a',
                                         'm', 'p', 'l',  'e', 0,   0,   1,   0, 1};
    memcpy(q, tmpl, sizeof(tmpl));
    q[0] = uint8_t(id >> 8);
    q[1] = uint8_t(id);
}
constexpr unsigned kQlen = 31;

// ---- The echo responder ----
struct Responder {
    std::vector<int> fds;
    std::vector<std::thread> ths;
    std::atomic<bool> stop{false};
    sockaddr_in addr{};

    bool start(int n) {
        for (int i = 0; i < n; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = addr.sin_port;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return false;
            if (i == 0) {
                socklen_t len = sizeof(addr);
                getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            }
            struct timeval tv = {0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            fds.push_back(fd);
        }
        for (int fd : fds) ths.emplace_back([this, fd] { run(fd); });
        return true;
    }
    void run(int fd) {
        static thread_local unsigned char buf[kBatch][512];
        mmsghdr mm[kBatch];
        iovec iov[kBatch];
        sockaddr_storage from[kBatch];
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < kBatch; i++) {
                iov[i] = {buf[i], sizeof(buf[i])};
                memset(&mm[i], 0, sizeof(mm[i]));
                mm[i].msg_hdr.msg_iov = &iov[i];
                mm[i].msg_hdr.msg_iovlen = 1;
                mm[i].msg_hdr.msg_name = &from[i];
                mm[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            int n = recvmmsg(fd, mm, kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            for (int i = 0; i < n; i++) {
                buf[i][2] |= 0x80;
                iov[i].iov_len = mm[i].msg_len;
            }
            int off = 0;
            while (off < n) {
                int s = sendmmsg(fd, mm + off, unsigned(n - off), 0);
                if (s <= 0) break;
                off += s;
            }
        }
    }
    ~Responder() {
        stop = true;
        for (auto &t : ths) t.join();
        for (int fd : fds) close(fd);
    }
};

double cpu_now() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One measurement: answers per second and client CPU seconds per second.
struct Result {
    double rate = 0, cores = 0;
};

struct XorShift {
    uint64_t s = 0x9e3779b97f4a7c15ull ^ uint64_t(clk::now().time_since_epoch().count());
    uint16_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint16_t(s >> 24);
    }
};

// ---- Raw shared client ----
Result raw_shared(const sockaddr_in &server) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me));
    struct timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> out(65536, 0);
    XorShift rng;
    static unsigned char qbuf[kBatch][64], rbuf[kBatch][512];
    mmsghdr mm[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    auto send_new = [&](int n) {
        int k = 0;
        while (k < n) {
            int b = std::min(kBatch, n - k);
            for (int i = 0; i < b; i++) {
                uint16_t id;
                do id = rng.next();
                while (out[id] != 0);
                out[id] = 1;
                build_query(qbuf[i], id);
                iov[i] = {qbuf[i], kQlen};
                memset(&mm[i], 0, sizeof(mm[i]));
                mm[i].msg_hdr.msg_iov = &iov[i];
                mm[i].msg_hdr.msg_iovlen = 1;
                mm[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&server);
                mm[i].msg_hdr.msg_namelen = sizeof(server);
            }
            int off = 0;
            while (off < b) {
                int s = sendmmsg(fd, mm + off, unsigned(b - off), 0);
                if (s <= 0) break;
                off += s;
            }
            k += b;
        }
    };
    send_new(g_window);
    uint64_t count = 0;
    double c0 = cpu_now();
    auto t0 = clk::now();
    auto end =
        t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(g_seconds));
    while (clk::now() < end) {
        for (int i = 0; i < kBatch; i++) {
            iov[i] = {rbuf[i], sizeof(rbuf[i])};
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
            mm[i].msg_hdr.msg_name = &from[i];
            mm[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        int n = recvmmsg(fd, mm, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            std::fill(out.begin(), out.end(), 0);  // lost: start the window again
            send_new(g_window);
            continue;
        }
        int matched = 0;
        for (int i = 0; i < n; i++) {
            uint16_t id = uint16_t((rbuf[i][0] << 8) | rbuf[i][1]);
            if (mm[i].msg_len < 12 || (rbuf[i][2] & 0x80) == 0 || out[id] == 0 ||
                from[i].sin_addr.s_addr != server.sin_addr.s_addr ||
                from[i].sin_port != server.sin_port)
                continue;
            out[id] = 0;
            matched++;
        }
        count += uint64_t(matched);
        send_new(matched);
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    double cpu = cpu_now() - c0;
    close(fd);
    return {double(count) / secs, cpu / secs};
}

// ---- Raw exclusive client ----
Result raw_exclusive(const sockaddr_in &server) {
    int ep = epoll_create1(0);
    XorShift rng;
    struct Slot {
        int fd = -1;
        uint16_t id = 0;
    };
    std::vector<Slot> slots(static_cast<size_t>(g_window));
    unsigned char q[64], r[512];
    auto open_one = [&](size_t i) {
        Slot &s = slots[i];
        s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        connect(s.fd, reinterpret_cast<const sockaddr *>(&server), sizeof(server));
        s.id = rng.next();
        build_query(q, s.id);
        (void)send(s.fd, q, kQlen, 0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    };
    for (size_t i = 0; i < slots.size(); i++) open_one(i);
    uint64_t count = 0;
    epoll_event evs[kBatch];
    double c0 = cpu_now();
    auto t0 = clk::now();
    auto end =
        t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(g_seconds));
    while (clk::now() < end) {
        int n = epoll_wait(ep, evs, kBatch, 200);
        if (n <= 0) {
            for (size_t i = 0; i < slots.size(); i++) {  // lost: start again
                close(slots[i].fd);
                open_one(i);
            }
            continue;
        }
        for (int k = 0; k < n; k++) {
            size_t i = size_t(evs[k].data.u64);
            Slot &s = slots[i];
            ssize_t got = recv(s.fd, r, sizeof(r), 0);
            if (got < 12 || uint16_t((r[0] << 8) | r[1]) != s.id || (r[2] & 0x80) == 0) continue;
            count++;
            close(s.fd);
            open_one(i);
        }
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    double cpu = cpu_now() - c0;
    for (auto &s : slots) close(s.fd);
    close(ep);
    return {double(count) / secs, cpu / secs};
}

// ---- Dispatch clients ----
struct Requester;
struct Slot {
    Requester *req = nullptr;
    dns_dispentry_t *resp = nullptr;
    unsigned char q[64];
};

struct Requester {
    dns_dispatch_t *disp = nullptr;
    omu_task_t *task = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_sockaddr_t server;
    bool exclusive = false;
    std::vector<Slot> slots;
    std::atomic<uint64_t> answers{0};
    std::atomic<bool> stop{false};
    std::atomic<int> idle{0};
};

void sent(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
}
void on_answer(omu_task_t *task, omu_event_t *ev);

bool ask(Slot *s) {
    Requester *r = s->req;
    dns_messageid_t id;
    omu_result_t res = dns_dispatch_addresponse2(r->disp, &r->server, r->task, on_answer, s, &id,
                                                 &s->resp, r->sockmgr);
    if (res != OMU_R_SUCCESS) return false;
    build_query(s->q, id);
    omu_region_t reg = {s->q, kQlen};
    if (dns_dispatch_setquestion(s->resp, &reg) != OMU_R_SUCCESS) return false;
    omu_socket_t *sock =
        r->exclusive ? dns_dispatch_getentrysocket(s->resp) : dns_dispatch_getsocket(r->disp);
    return omu_socket_sendto(sock, &reg, r->task, sent, nullptr,
                             r->exclusive ? nullptr : &r->server, nullptr) == OMU_R_SUCCESS;
}

void on_answer(omu_task_t *, omu_event_t *ev) {
    auto *s = static_cast<Slot *>(ev->ev_arg);
    auto *dev = reinterpret_cast<dns_dispatchevent_t *>(ev);
    Requester *r = s->req;
    bool ok = dev->result == OMU_R_SUCCESS;
    dns_dispatch_removeresponse(&s->resp, &dev);
    if (ok) r->answers.fetch_add(1, std::memory_order_relaxed);
    if (r->stop.load(std::memory_order_relaxed) || !ask(s)) r->idle++;
}

// One run with `ndisp` requesters (each its own dispatch and task) on a
// task manager of `workers` threads; answers per second over all.
Result run_dispatch(const sockaddr_in &srv, int workers, int ndisp, bool exclusive) {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
        omu_taskmgr_create(mctx, unsigned(workers), 0, &taskmgr) != OMU_R_SUCCESS ||
        omu_socketmgr_create2(mctx, &sockmgr, 16384) != OMU_R_SUCCESS ||
        dns_dispatchmgr_create(mctx, nullptr, &dmgr) != OMU_R_SUCCESS)
        return {};
    std::vector<Requester *> reqs;
    for (int d = 0; d < ndisp; d++) {
        auto *r = new Requester;
        r->sockmgr = sockmgr;
        r->exclusive = exclusive;
        omu_sockaddr_fromin(&r->server, &srv.sin_addr, ntohs(srv.sin_port));
        omu_sockaddr_t local;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&local, &lo, 0);
        unsigned int attrs = DNS_DISPATTR_IPV4 | DNS_DISPATTR_PRIVATE;
        if (exclusive) attrs = DNS_DISPATTR_IPV4 | DNS_DISPATTR_EXCLUSIVE;
        if (dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local, 4096, 4000, 4000, 16411, 16433,
                                attrs, 0, &r->disp) != OMU_R_SUCCESS ||
            omu_task_create(taskmgr, 0, &r->task) != OMU_R_SUCCESS)
            return {};
        r->slots.resize(size_t(g_window));
        for (auto &s : r->slots) s.req = r;
        reqs.push_back(r);
    }
    for (auto *r : reqs)
        for (auto &s : r->slots)
            if (!ask(&s)) r->idle++;
    // Let the loop settle, then count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t a0 = 0, a1 = 0;
    for (auto *r : reqs) a0 += r->answers.load();
    double c0 = cpu_now();
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    for (auto *r : reqs) a1 += r->answers.load();
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    double cpu = cpu_now() - c0;
    // Drain: stop asking and wait for the outstanding queries to come back
    // (or be cancelled with their dispatch).
    for (auto *r : reqs) r->stop = true;
    auto limit = clk::now() + std::chrono::seconds(5);
    for (auto *r : reqs)
        while (r->idle.load() < g_window && clk::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto *r : reqs) {
        if (r->idle.load() < g_window) dns_dispatch_cancel(r->disp);
        while (r->idle.load() < g_window) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        dns_dispatch_detach(&r->disp);
        omu_task_detach(&r->task);
        delete r;
    }
    dns_dispatchmgr_destroy(&dmgr);
    omu_socketmgr_destroy(&sockmgr);
    omu_taskmgr_destroy(&taskmgr);
    omu_mem_destroy(&mctx);
    return {double(a1 - a0) / secs, cpu / secs};
}

Result best(int rounds, const std::function<Result()> &f) {
    Result b;
    for (int i = 0; i < rounds; i++) {
        Result r = f();
        if (r.rate > b.rate) b = r;
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 2;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        if (a.rfind("--seconds=", 0) == 0)
            g_seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--window=", 0) == 0)
            g_window = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(a.c_str() + 9));
    }
    // The responder lives in a child, started before any thread exists.
    int pfd[2];
    if (pipe(pfd) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        Responder resp;
        uint16_t port = 0;
        if (resp.start(4)) port = resp.addr.sin_port;
        (void)write(pfd[1], &port, sizeof(port));
        pause();
        _exit(0);
    }
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (read(pfd[0], &srv.sin_port, sizeof(srv.sin_port)) != sizeof(srv.sin_port) ||
        srv.sin_port == 0) {
        std::fprintf(stderr, "responder failed\n");
        return 1;
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{child};
    std::printf("Answers matched per second over 127.0.0.1, window %d, best of %d x %.1f s\n\n",
                g_window, rounds, g_seconds);
    if (!only.empty()) {
        int w = std::atoi(only.c_str() + 2);
        Result v = only[0] == 's'   ? run_dispatch(srv, w, w, false)
                   : only[0] == 'x' ? run_dispatch(srv, w, 1, true)
                                    : raw_shared(srv);
        std::printf("%s %.0f %.2f\n", only.c_str(), v.rate, v.cores);
        return 0;
    }
    Result raw = best(rounds, [&] { return raw_shared(srv); });
    Result sh1 = best(rounds, [&] { return run_dispatch(srv, 1, 1, false); });
    Result sh4 = best(rounds, [&] { return run_dispatch(srv, 4, 4, false); });
    Result rawx = best(rounds, [&] { return raw_exclusive(srv); });
    Result ex1 = best(rounds, [&] { return run_dispatch(srv, 1, 1, true); });
    Result ex4 = best(rounds, [&] { return run_dispatch(srv, 4, 1, true); });
    auto line = [](const char *what, const Result &r, double ratio, const char *of) {
        std::printf("%-40s %11.0f %7.2f %7.2f %8.2f  %s\n", what, r.rate, ratio, r.cores,
                    r.rate > 0 ? r.cores * 1e6 / r.rate : 0.0, of);
    };
    std::printf("%-40s %11s %7s %7s %8s\n", "client", "answers/s", "ratio", "cores", "us/ans");
    line("raw shared (recvmmsg/sendmmsg, ids)", raw, 1.0, "");
    line("shared dispatch, 1 worker", sh1, sh1.rate / raw.rate, "of raw; target >= 0.5");
    line("4 shared dispatches, 4 workers", sh4, sh4.rate / sh1.rate, "of 1 worker; target >= 3");
    line("raw exclusive (socket per query)", rawx, 1.0, "");
    line("exclusive dispatch, 1 worker", ex1, ex1.rate / rawx.rate, "of raw; target >= 0.7");
    line("exclusive dispatch, 4 workers", ex4, ex4.rate / rawx.rate, "of raw");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("\nload average at the end: %.1f\n", load[0]);
    return 0;
}
