// Helpers of the dispatch tests: a runtime (tasks, sockets, a dispatch
// manager with statistics), the requester's events handed to the test
// thread, hand-built queries and answers, and a responder made of a plain
// system socket on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace disptest {

using Bytes = std::vector<uint8_t>;

inline void loopback(int pf, omu_sockaddr_t *sa, in_port_t port = 0) {
    if (pf == AF_INET) {
        struct in_addr in;
        in.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(sa, &in, port);
    } else {
        omu_sockaddr_fromin6(sa, &in6addr_loopback, port);
    }
}

inline omu_sockaddr_t from_storage(const sockaddr_storage &ss, socklen_t len) {
    omu_sockaddr_t sa;
    memset(&sa, 0, sizeof(sa));
    memcpy(&sa.type, &ss, len);
    sa.length = len;
    OMU_LINK_INIT(&sa, link);
    return sa;
}

// Wire form of a name given as "www.example." (lower or mixed case).
inline Bytes wire_name(const std::string &text) {
    Bytes out;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        for (size_t i = start; i < dot; i++) out.push_back(static_cast<uint8_t>(text[i]));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A query with one question (or none when name is empty).
inline Bytes make_query(uint16_t id, const std::string &name, uint16_t type = 1,
                        uint16_t qclass = 1) {
    Bytes m = {static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               0x01,
               0x00,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
    if (!name.empty()) {
        m[5] = 1;
        Bytes n = wire_name(name);
        m.insert(m.end(), n.begin(), n.end());
        m.push_back(static_cast<uint8_t>(type >> 8));
        m.push_back(static_cast<uint8_t>(type));
        m.push_back(static_cast<uint8_t>(qclass >> 8));
        m.push_back(static_cast<uint8_t>(qclass));
    }
    return m;
}

// The answer to a query: the same bytes with QR set (and rcode).
inline Bytes make_answer(const Bytes &query, uint8_t rcode = 0) {
    Bytes a = query;
    a[2] |= 0x80;
    a[3] = static_cast<uint8_t>((a[3] & 0xf0) | rcode);
    return a;
}

inline uint16_t msg_id(const Bytes &m) {
    return static_cast<uint16_t>((m[0] << 8) | m[1]);
}
inline void set_id(Bytes &m, uint16_t id) {
    m[0] = static_cast<uint8_t>(id >> 8);
    m[1] = static_cast<uint8_t>(id);
}

// Events delivered by tasks, handed to the test thread.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::deque<omu_event_t *> q;
    void push(omu_event_t *ev) {
        std::lock_guard<std::mutex> g(m);
        q.push_back(ev);
        cv.notify_all();
    }
    omu_event_t *pop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, timeout, [&] { return !q.empty(); })) return nullptr;
        omu_event_t *ev = q.front();
        q.pop_front();
        return ev;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return q.size();
    }
};

inline void collect(omu_task_t *, omu_event_t *ev) {
    static_cast<Waiter *>(ev->ev_arg)->push(ev);
}

inline dns_dispatchevent_t *DEV(omu_event_t *ev) {
    return reinterpret_cast<dns_dispatchevent_t *>(ev);
}

// Sends made by the tests whose completion has not run yet: a socket must
// not be let go with a send still queued on it.
inline std::atomic<unsigned int> g_sends_pending{0};

// The completion of a send made by the tests: frees the copy that was sent.
inline void send_done(omu_task_t *, omu_event_t *ev) {
    delete static_cast<Bytes *>(ev->ev_arg);
    omu_event_free(&ev);
    g_sends_pending--;
}

// Sends bytes from a dispatch's (or an entry's) socket.
inline void send_from(omu_socket_t *sock, omu_task_t *task, const Bytes &bytes,
                      const omu_sockaddr_t *to) {
    auto *copy = new Bytes(bytes);
    omu_region_t r;
    r.base = copy->data();
    r.length = static_cast<uint32_t>(copy->size());
    g_sends_pending++;
    omu_result_t result = omu_socket_sendto(sock, &r, task, send_done, copy, to, nullptr);
    if (result != OMU_R_SUCCESS) {
        g_sends_pending--;
        delete copy;
    }
    ASSERT_EQ(result, OMU_R_SUCCESS);
}

inline uint64_t g_counts[64];
inline void count_dumper(omu_statscounter_t c, uint64_t v, void *) {
    if (c < 64) g_counts[c] = v;
}

// A runtime with a dispatch manager and a requester task.
struct Env {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_stats_t *stats = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    omu_task_t *task = nullptr;
    Waiter w;

    explicit Env(unsigned int workers = 4) {
        EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        EXPECT_EQ(omu_taskmgr_create(mctx, workers, 0, &taskmgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu_socketmgr_create2(mctx, &sockmgr, 8192), OMU_R_SUCCESS);
        EXPECT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        EXPECT_EQ(omu_stats_create(mctx, &stats, 30), OMU_R_SUCCESS);
        EXPECT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dmgr), OMU_R_SUCCESS);
        dns_dispatchmgr_setstats(dmgr, stats);
    }
    ~Env() {
        if (dmgr != nullptr) dns_dispatchmgr_destroy(&dmgr);
        omu_task_detach(&task);
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
        omu_stats_detach(&stats);
        // A manager that was never freed still holds the context: the
        // destroy below then fails its precondition.
        omu_mem_destroy(&mctx);
    }

    uint64_t count(int counter) {
        memset(g_counts, 0, sizeof(g_counts));
        omu_stats_dump(stats, count_dumper, nullptr, OMU_STATSDUMP_ALL);
        return g_counts[counter];
    }

    dns_dispatch_t *getudp(int pf, unsigned int attributes = 0, unsigned int mask = 0,
                           in_port_t port = 0, unsigned int maxrequests = 32768,
                           unsigned int maxbuffers = 1000) {
        omu_sockaddr_t local;
        loopback(pf, &local, port);
        dns_dispatch_t *disp = nullptr;
        omu_result_t r = dns_dispatch_getudp(
            dmgr, sockmgr, taskmgr, &local, 4096, maxbuffers, maxrequests, 16411, 16433,
            attributes | (pf == AF_INET ? DNS_DISPATTR_IPV4 : DNS_DISPATTR_IPV6), mask, &disp);
        EXPECT_EQ(r, OMU_R_SUCCESS) << omu_result_totext(r);
        return disp;
    }
};

// A DNS responder on a plain system UDP socket: each datagram goes to the
// handler, which may answer through reply(). The default handler answers
// every query by echoing it with QR set.
struct Responder {
    int fd = -1;
    omu_sockaddr_t addr;
    std::thread th;
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> received{0};
    std::function<void(Responder &, const Bytes &, const omu_sockaddr_t &)> handler;

    explicit Responder(int pf = AF_INET) {
        fd = socket(pf, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        omu_sockaddr_t sa;
        loopback(pf, &sa);
        EXPECT_EQ(bind(fd, &sa.type.sa, sa.length), 0);
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        addr = from_storage(ss, len);
        handler = [](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
            if (q.size() >= 12 && (q[2] & 0x80) == 0) r.reply(make_answer(q), from);
        };
    }
    void start() {
        th = std::thread([this] {
            uint8_t buf[65536];
            while (!stop.load()) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                sockaddr_storage ss;
                socklen_t len = sizeof(ss);
                ssize_t n =
                    recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&ss), &len);
                if (n < 0) continue;
                received++;
                handler(*this, Bytes(buf, buf + n), from_storage(ss, len));
            }
        });
    }
    void reply(const Bytes &b, const omu_sockaddr_t &to) {
        (void)sendto(fd, b.data(), b.size(), 0, &to.type.sa, to.length);
    }
    // Stops the thread; the socket stays open until destruction.
    void halt() {
        stop = true;
        if (th.joinable()) th.join();
    }
    ~Responder() {
        halt();
        if (fd >= 0) close(fd);
    }
};

// A TCP peer made of plain system sockets: a listener on the loopback
// address, and the accepted connection once accept_one() has run.
struct TcpPeer {
    int lfd = -1, cfd = -1;
    omu_sockaddr_t addr;
    TcpPeer() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        omu_sockaddr_t sa;
        loopback(AF_INET, &sa);
        EXPECT_EQ(bind(lfd, &sa.type.sa, sa.length), 0);
        EXPECT_EQ(listen(lfd, 4), 0);
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        addr = from_storage(ss, len);
    }
    void accept_one() {
        cfd = accept(lfd, nullptr, nullptr);
        EXPECT_GE(cfd, 0);
        struct timeval tv = {20, 0};
        setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    void write_all(const Bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(cfd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    // A message with its length prefix.
    void write_msg(const Bytes &m) {
        Bytes b = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
        b.insert(b.end(), m.begin(), m.end());
        write_all(b);
    }
    // Reads one length-prefixed message (empty on failure).
    Bytes read_msg() {
        uint8_t hdr[2];
        if (!read_exact(hdr, 2)) return {};
        Bytes m((hdr[0] << 8) | hdr[1]);
        if (!read_exact(m.data(), m.size())) return {};
        return m;
    }
    bool read_exact(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(cfd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void close_conn() {
        if (cfd >= 0) close(cfd);
        cfd = -1;
    }
    ~TcpPeer() {
        close_conn();
        if (lfd >= 0) close(lfd);
    }
};

// An omu TCP socket connected to the peer (whose accept has run).
inline omu_socket_t *connect_tcp(Env &env, TcpPeer &peer) {
    omu_socket_t *sock = nullptr;
    EXPECT_EQ(omu_socket_create(env.sockmgr, AF_INET, omu_sockettype_tcp, &sock), OMU_R_SUCCESS);
    Waiter w;
    EXPECT_EQ(omu_socket_connect(sock, &peer.addr, env.task, collect, &w), OMU_R_SUCCESS);
    peer.accept_one();
    omu_event_t *ev = w.pop();
    EXPECT_NE(ev, nullptr);
    if (ev != nullptr) {
        EXPECT_EQ(reinterpret_cast<omu_socket_connev_t *>(ev)->result, OMU_R_SUCCESS);
        omu_event_free(&ev);
    }
    return sock;
}

// Waits (bounded) until cond holds.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::yield();
    }
    return cond();
}

// Registers one query to `peer` on `disp` and removes it again, unanswered,
// as a resolver's question does when it gives up: whether the dispatch
// took it. The answer handler is never called.
inline bool register_and_remove(dns_dispatch_t *disp, const Env &env, omu_sockaddr_t peer) {
    dns_messageid_t id;
    dns_dispentry_t *resp = nullptr;
    auto never_called = [](omu_task_t *, omu_event_t *ev) { omu_event_free(&ev); };
    if (dns_dispatch_addresponse2(disp, &peer, env.task, never_called, nullptr, &id, &resp,
                                  env.sockmgr) != OMU_R_SUCCESS)
        return false;
    dns_dispatch_removeresponse(&resp, nullptr);
    return true;
}

}  // namespace disptest
