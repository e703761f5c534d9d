// A UDP responder on the runtime's public API against a raw multi-datagram
// responder, both driven in the same run by the closed-loop load generator
// of udp_loadgen.h, at 1, 4 and 8 workers.
//
// Each responder runs in a child process with one socket per worker, all
// bound to one port with the port-sharing option:
//   raw  one thread per socket: a blocking recvmmsg of up to 64 datagrams,
//        the replies built, one sendmmsg;
//   omu  a task manager with one worker thread per socket and one task per
//        socket, homed on its own worker: 64 receives outstanding with caller-owned events, each
//        completion builds its reply in a send slot of its own, sends it and
//        posts its receive again, as a server does.
// A reply is the query with the response bit set. Reported per run: replies
// per second, the child's CPU (getrusage inside the child, over the measured
// window) in cores and per reply, and datagrams dropped for want of receive
// buffer space (/proc/net/snmp RcvbufErrors, whole system, over the window).
//
// A second table paces the load (default 100000 queries/s, at 1 and 4
// workers): below saturation receives wait, and the CPU spent per reply
// shows the cost of each wait and hand-off.
//
// Options (google-benchmark options given by the benchmark runner are
// ignored): --workers=1,4,8 --seconds=2 --rounds=2 --clients=N (load
// threads; default by worker count) --paced=RATE (0: no paced table).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/task.h>

#include "udp_loadgen.h"

namespace {

constexpr int kBatch = 64;       // raw: datagrams per call; omu: receives per socket
constexpr unsigned kRoom = 512;  // room per datagram
// Events a responder task handles per turn: a whole batch with its replies.
constexpr unsigned kQuantum = 4 * kBatch;

// ---- The child's side: statistics on request ----

int g_report_fd = -1;
int g_only = -1;  // --only=raw (0) or --only=omu (1): one kind, for profiling

// SIGUSR1: write the process's CPU time so far (microseconds) to the pipe.
void on_usr1(int) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    int64_t us = int64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
                 ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    ssize_t rc = write(g_report_fd, &us, sizeof(us));
    (void)rc;
}

void make_reply(unsigned char *p, size_t n) {
    if (n > 2) p[2] |= 0x80;  // the response bit of a DNS header
}

int open_shared(in_port_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, size = int(OMU_SOCKET_SERVER_BUFSIZE);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        perror("bind");
        _exit(2);
    }
    return fd;
}

[[noreturn]] void serve_raw(int workers, in_port_t port, int ready_fd) {
    std::vector<int> fds;
    for (int i = 0; i < workers; i++) fds.push_back(open_shared(port));
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back([fd] { udp_loadgen::raw_respond(fd); });
    char c = 'r';
    ssize_t rc = write(ready_fd, &c, 1);
    (void)rc;
    for (;;) pause();
}

// The runtime's responder: one socket and one task per worker.
struct OmuWorker;

struct SendSlot {
    omu_socketevent_t *ev;  // caller-owned send event, used again and again
    OmuWorker *wk;
    SendSlot *next;  // on the free list
    unsigned char data[kRoom];
};

struct RecvSlot {
    omu_socketevent_t *ev;  // caller-owned receive event
    OmuWorker *wk;
    unsigned char data[kRoom];
};

struct OmuWorker {
    omu_mem_t *mctx = nullptr;
    omu_socket_t *sock = nullptr;
    omu_task_t *task = nullptr;
    SendSlot *free_sends = nullptr;
    RecvSlot recvs[kBatch];
};

void recv_done(omu_task_t *task, omu_event_t *event);
void send_done(omu_task_t *task, omu_event_t *event);

SendSlot *new_send_slot(OmuWorker *wk) {
    SendSlot *s = new SendSlot;
    s->wk = wk;
    s->next = nullptr;
    s->ev = reinterpret_cast<omu_socketevent_t *>(omu_event_allocate(
        wk->mctx, wk->sock, OMU_SOCKEVT_SEND_DONE, send_done, s, sizeof(omu_socketevent_t)));
    return s;
}

void post_recv(RecvSlot *r) {
    omu_region_t region = {r->data, kRoom};
    if (omu_socket_recv2(r->wk->sock, &region, 0, r->wk->task, r->ev, 0) != OMU_R_SUCCESS)
        abort();
}

void send_done(omu_task_t *, omu_event_t *event) {
    SendSlot *s = static_cast<SendSlot *>(event->ev_arg);
    s->next = s->wk->free_sends;
    s->wk->free_sends = s;
}

void recv_done(omu_task_t *task, omu_event_t *event) {
    RecvSlot *r = static_cast<RecvSlot *>(event->ev_arg);
    OmuWorker *wk = r->wk;
    omu_socketevent_t *ev = r->ev;
    if (ev->result == OMU_R_SUCCESS) {
        SendSlot *s = wk->free_sends;
        if (s != nullptr)
            wk->free_sends = s->next;
        else
            s = new_send_slot(wk);
        memcpy(s->data, r->data, ev->n);
        make_reply(s->data, ev->n);
        omu_region_t region = {s->data, ev->n};
        if (omu_socket_sendto2(wk->sock, &region, task, &ev->address, nullptr, s->ev, 0) !=
            OMU_R_SUCCESS)
            abort();
    }
    post_recv(r);
}

void start_worker(omu_task_t *, omu_event_t *event) {
    OmuWorker *wk = static_cast<OmuWorker *>(event->ev_arg);
    omu_event_free(&event);
    for (RecvSlot &r : wk->recvs) post_recv(&r);
}

[[noreturn]] void serve_omu(int workers, in_port_t port, int ready_fd) {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
        omu_taskmgr_create(mctx, unsigned(workers), 0, &taskmgr) != OMU_R_SUCCESS ||
        omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS)
        _exit(2);
    omu_sockaddr_t sa;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    omu_sockaddr_fromin(&sa, &lo, port);
    std::vector<OmuWorker *> wks;
    for (int i = 0; i < workers; i++) {
        OmuWorker *wk = new OmuWorker;
        wk->mctx = mctx;
        if (omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &wk->sock) != OMU_R_SUCCESS ||
            omu_socket_bind(wk->sock, &sa, OMU_SOCKET_BIND_REUSEPORT) != OMU_R_SUCCESS ||
            omu_task_create(taskmgr, kQuantum, &wk->task) != OMU_R_SUCCESS)
            _exit(2);
        // Each socket's task has its own worker: one socket, one task, one
        // thread, as a server lays them out.
        omu_task_setaffinity(wk->task, unsigned(i));
        for (RecvSlot &r : wk->recvs) {
            r.wk = wk;
            r.ev = reinterpret_cast<omu_socketevent_t *>(omu_event_allocate(
                mctx, wk->sock, OMU_SOCKEVT_RECV_DONE, recv_done, &r, sizeof(omu_socketevent_t)));
        }
        for (int k = 0; k < 2 * kBatch; k++) {
            SendSlot *s = new_send_slot(wk);
            s->next = wk->free_sends;
            wk->free_sends = s;
        }
        wks.push_back(wk);
    }
    for (OmuWorker *wk : wks) {
        omu_event_t *ev =
            omu_event_allocate(mctx, wk, 1, start_worker, wk, sizeof(omu_event_t));
        omu_task_send(wk->task, &ev);
    }
    char c = 'r';
    ssize_t rc = write(ready_fd, &c, 1);
    (void)rc;
    for (;;) pause();
}

// ---- The parent's side ----

uint64_t rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string line, header;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream h(header), v(line);
        std::string name, value;
        while (h >> name && v >> value)
            if (name == "RcvbufErrors") return std::stoull(value);
        break;
    }
    return 0;
}

in_port_t pick_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

struct Result {
    double rps = 0;
    double cores = 0;
    double us_per_reply = 0;
    uint64_t drops = 0;
    uint64_t resent = 0;
};

int64_t child_cpu(pid_t pid, int report_fd) {
    kill(pid, SIGUSR1);
    int64_t us = -1;
    if (read(report_fd, &us, sizeof(us)) != ssize_t(sizeof(us))) return -1;
    return us;
}

bool run_one(bool raw, int workers, int clients, double seconds, double rate, Result *res) {
    in_port_t port = pick_port();
    int ready[2], report[2];
    if (pipe(ready) != 0 || pipe(report) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(ready[0]);
        close(report[0]);
        g_report_fd = report[1];
        signal(SIGUSR1, on_usr1);
        if (raw)
            serve_raw(workers, port, ready[1]);
        else
            serve_omu(workers, port, ready[1]);
    }
    close(ready[1]);
    close(report[1]);
    char c;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (ok) {
        udp_loadgen::Config cfg;
        cfg.server.sin_family = AF_INET;
        cfg.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        cfg.server.sin_port = htons(port);
        cfg.threads = clients;
        cfg.sockets_per_thread = 16;
        cfg.window = 32;
        cfg.rate = rate;
        udp_loadgen::Generator gen(cfg);
        ok = gen.start();
        if (ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
            uint64_t drops0 = rcvbuf_errors();
            int64_t cpu0 = child_cpu(pid, report[0]);
            auto t0 = std::chrono::steady_clock::now();
            gen.begin_count();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            udp_loadgen::Totals tot = gen.end_count();
            auto t1 = std::chrono::steady_clock::now();
            int64_t cpu1 = child_cpu(pid, report[0]);
            uint64_t drops1 = rcvbuf_errors();
            double wall = std::chrono::duration<double>(t1 - t0).count();
            res->rps = double(tot.replies) / wall;
            res->cores = double(cpu1 - cpu0) / 1e6 / wall;
            res->us_per_reply =
                tot.replies > 0 ? double(cpu1 - cpu0) / double(tot.replies) : 0.0;
            res->drops = drops1 - drops0;
            res->resent = tot.resent;
            ok = cpu0 >= 0 && cpu1 >= 0;
        }
        gen.stop();
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    close(report[0]);
    return ok;
}

std::vector<int> parse_list(const std::string &s) {
    std::vector<int> v;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
    return v;
}

// Runs raw and omu alternately, `rounds` times each, and sums them up: the
// machine's background load drifts, and alternating spreads it over both.
bool measure(int workers, int clients, double seconds, double rate, int rounds, Result *raw,
             Result *omu) {
    *raw = Result{};
    *omu = Result{};
    for (int r = 0; r < rounds; r++) {
        for (int kind = 0; kind < 2; kind++) {
            if (g_only >= 0 && kind != g_only) continue;
            Result one;
            if (!run_one(kind == 0, workers, clients, seconds, rate, &one)) return false;
            Result *sum = kind == 0 ? raw : omu;
            sum->rps += one.rps / rounds;
            sum->cores += one.cores / rounds;
            sum->us_per_reply += one.us_per_reply / rounds;
            sum->drops += one.drops;
            sum->resent += one.resent;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> workers = {1, 4, 8};
    double seconds = 2.0;
    int clients = 0;
    int rounds = 2;
    double paced = 100000;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--workers=", 0) == 0)
            workers = parse_list(a.substr(10));
        else if (a.rfind("--seconds=", 0) == 0)
            seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--paced=", 0) == 0)
            paced = std::atof(a.c_str() + 8);
        else if (a == "--only=raw" || a == "--only=omu")
            g_only = a == "--only=raw" ? 0 : 1;
        else if (a.rfind("--clients=", 0) == 0)
            clients = std::atoi(a.c_str() + 10);
        // Anything else (the runner's benchmark options) is ignored.
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("UDP responder, 40-byte queries over 127.0.0.1; raw and omu alternate, %d x "
                "%.1f s each per line\n\n",
                rounds, seconds);
    std::printf("Saturated (closed loop, 16 sockets x 32 queries per load thread):\n");
    std::printf("%-7s %7s %11s %11s %6s %9s %9s %9s %9s %11s\n", "workers", "clients",
                "raw rep/s", "omu rep/s", "ratio", "raw cores", "omu cores", "raw us/r",
                "omu us/r", "drops r/o");
    for (int n : workers) {
        int c = clients > 0 ? clients : (n == 1 ? 2 : n <= 4 ? 5 : 6);
        Result raw, omu;
        if (!measure(n, c, seconds, 0, rounds, &raw, &omu)) {
            std::fprintf(stderr, "run at %d workers failed\n", n);
            return 1;
        }
        std::printf("%-7d %7d %11.0f %11.0f %6.2f %9.2f %9.2f %9.2f %9.2f %5llu/%-5llu\n", n, c,
                    raw.rps, omu.rps, raw.rps > 0 ? omu.rps / raw.rps : 0.0, raw.cores,
                    omu.cores, raw.us_per_reply, omu.us_per_reply,
                    (unsigned long long)raw.drops, (unsigned long long)omu.drops);
        std::fflush(stdout);
    }
    if (paced > 0) {
        std::printf("\nPaced at %.0f queries/s (below saturation: receives wait):\n", paced);
        std::printf("%-7s %11s %11s %9s %9s %9s %9s\n", "workers", "raw rep/s", "omu rep/s",
                    "raw cores", "omu cores", "raw us/r", "omu us/r");
        for (int n : workers) {
            if (n > 4) continue;
            Result raw, omu;
            if (!measure(n, 2, seconds, paced, rounds, &raw, &omu)) {
                std::fprintf(stderr, "paced run at %d workers failed\n", n);
                return 1;
            }
            std::printf("%-7d %11.0f %11.0f %9.2f %9.2f %9.2f %9.2f\n", n, raw.rps, omu.rps,
                        raw.cores, omu.cores, raw.us_per_reply, omu.us_per_reply);
            std::fflush(stdout);
        }
    }
    return 0;
}
