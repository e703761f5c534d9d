// Helpers of the request tests: a runtime with a request manager over a
// dispatch manager, calls run on the requester's task, completion events
// handed to the test thread, messages built to a chosen size, and a
// loopback responder (UDP and TCP on one port) made of plain system sockets.
#pragma once

#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/timer.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../omu/tests/port_pair.h"

namespace reqtest {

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
    // The next event, or null when none comes within the bound.
    omu_event_t *pop(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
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

// A closure run on a task, and the test thread waiting for it.
struct OnTask {
    omu_event_t ev;
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
inline void ontask_action(omu_task_t *, omu_event_t *ev) {
    auto *o = static_cast<OnTask *>(ev->ev_arg);
    o->fn();
    std::lock_guard<std::mutex> g(o->m);
    o->done = true;
    o->cv.notify_all();
}
inline void run_on(omu_task_t *task, std::function<void()> fn) {
    OnTask o;
    o.fn = std::move(fn);
    OMU_EVENT_INIT(&o.ev, sizeof(o.ev), 0, nullptr, OMU_EVENTCLASS_APP + 77, ontask_action, &o,
                   nullptr, nullptr, nullptr);
    omu_event_t *ev = &o.ev;
    omu_task_send(task, &ev);
    std::unique_lock<std::mutex> g(o.m);
    ASSERT_TRUE(o.cv.wait_for(g, std::chrono::seconds(30), [&] { return o.done; }));
}

// A runtime: tasks, timers, sockets, a dispatch manager with default
// IPv4 and IPv6 dispatches bound to the loopback addresses (port `port`,
// 0 for one picked once), and a request manager over them.
struct Env {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    dns_dispatch_t *v4 = nullptr, *v6 = nullptr;
    dns_requestmgr_t *rmgr = nullptr;
    omu_stats_t *stats = nullptr;
    omu_task_t *task = nullptr;
    Waiter w;
    Waiter shutdown;

    explicit Env(bool defaults = true, in_port_t port = 0, unsigned int workers = 2) {
        EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        EXPECT_EQ(omu_taskmgr_create(mctx, workers, 0, &taskmgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu_timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu_socketmgr_create2(mctx, &sockmgr, 8192), OMU_R_SUCCESS);
        EXPECT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        EXPECT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dmgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu_stats_create(mctx, &stats, 30), OMU_R_SUCCESS);
        dns_dispatchmgr_setstats(dmgr, stats);
        if (defaults) {
            v4 = getudp(AF_INET, port);
            v6 = getudp(AF_INET6, port);
        }
        EXPECT_EQ(dns_requestmgr_create(mctx, timermgr, sockmgr, taskmgr, dmgr, v4, v6, &rmgr),
                  OMU_R_SUCCESS);
    }
    ~Env() {
        if (rmgr != nullptr) {
            omu_event_t *ev = omu_event_allocate(mctx, nullptr, OMU_EVENTCLASS_APP + 78, collect,
                                                 &shutdown, sizeof(omu_event_t));
            dns_requestmgr_whenshutdown(rmgr, task, &ev);
            dns_requestmgr_shutdown(rmgr);
            omu_event_t *done = shutdown.pop();
            EXPECT_NE(done, nullptr) << "request manager never finished its shutdown";
            if (done != nullptr) omu_event_free(&done);
            dns_requestmgr_detach(&rmgr);
        }
        if (v4 != nullptr) dns_dispatch_detach(&v4);
        if (v6 != nullptr) dns_dispatch_detach(&v6);
        if (dmgr != nullptr) dns_dispatchmgr_destroy(&dmgr);
        omu_task_detach(&task);
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
        omu_timermgr_destroy(&timermgr);
        omu_stats_detach(&stats);
        omu_mem_destroy(&mctx);
    }

    // A dispatch statistics counter.
    uint64_t count(omu_statscounter_t counter) {
        std::pair<omu_statscounter_t, uint64_t> want{counter, 0};
        omu_stats_dump(
            stats,
            [](omu_statscounter_t c, uint64_t v, void *arg) {
                auto *w = static_cast<std::pair<omu_statscounter_t, uint64_t> *>(arg);
                if (c == w->first) w->second = v;
            },
            &want, OMU_STATSDUMP_ALL);
        return want.second;
    }

    dns_dispatch_t *getudp(int pf, in_port_t port = 0) {
        omu_sockaddr_t local;
        loopback(pf, &local, port);
        dns_dispatch_t *disp = nullptr;
        omu_result_t r = dns_dispatch_getudp(
            dmgr, sockmgr, taskmgr, &local, 4096, 1000, 32768, 16411, 16433,
            DNS_DISPATTR_UDP | (pf == AF_INET ? DNS_DISPATTR_IPV4 : DNS_DISPATTR_IPV6),
            DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6, &disp);
        EXPECT_EQ(r, OMU_R_SUCCESS) << omu_result_totext(r);
        return disp;
    }
};

// A name from text, absolute, kept by the caller.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const char *text) {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
    }
};

inline dns_name_t *tempname(dns_message_t *msg, const char *text) {
    Name src(text);
    dns_name_t *name = nullptr;
    EXPECT_EQ(dns_message_gettempname(msg, &name), OMU_R_SUCCESS);
    omu_buffer_t *buf = nullptr;
    EXPECT_EQ(omu_buffer_allocate(msg->mctx, &buf, 255), OMU_R_SUCCESS);
    dns_name_init(name, nullptr);
    EXPECT_EQ(dns_name_copy(src.name, name, buf), OMU_R_SUCCESS);
    dns_message_takebuffer(msg, &buf);
    return name;
}

// A query for qname/qtype (render intent, RD clear). With txtlen > 0 a
// TXT record of that many bytes of record data under the query name goes
// into the additional section: the rendered message is then
// 12 + (name + 4) + 12 + txtlen bytes long.
inline dns_message_t *make_query(omu_mem_t *mctx, const char *qname, uint16_t qtype,
                                 unsigned int txtlen = 0) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
    msg->opcode = 0;
    msg->rdclass = 1;
    dns_name_t *name = tempname(msg, qname);
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(msg, &rds), OMU_R_SUCCESS);
    dns_rdataset_makequestion(rds, 1, qtype);
    OMU_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
    if (txtlen > 0) {
        // Character strings of at most 255 bytes, each with its length byte.
        omu_buffer_t *data = nullptr;
        EXPECT_EQ(omu_buffer_allocate(mctx, &data, txtlen), OMU_R_SUCCESS);
        unsigned int left = txtlen;
        while (left > 0) {
            unsigned int n = left > 256 ? 256 : left;
            unsigned char len = static_cast<unsigned char>(n - 1);
            omu_buffer_putmem(data, &len, 1);
            for (unsigned int i = 1; i < n; i++) {
                unsigned char c = 'a' + (i % 26);
                omu_buffer_putmem(data, &c, 1);
            }
            left -= n;
        }
        dns_rdata_t *rdata = nullptr;
        EXPECT_EQ(dns_message_gettemprdata(msg, &rdata), OMU_R_SUCCESS);
        omu_region_t r;
        omu_buffer_usedregion(data, &r);
        dns_rdata_fromregion(rdata, 1, 16, &r);
        dns_message_takebuffer(msg, &data);
        dns_rdatalist_t *list = nullptr;
        EXPECT_EQ(dns_message_gettemprdatalist(msg, &list), OMU_R_SUCCESS);
        dns_rdatalist_init(list);
        list->rdclass = 1;
        list->type = 16;
        list->ttl = 0;
        OMU_LIST_APPEND(list->rdata, rdata, link);
        dns_rdataset_t *ards = nullptr;
        EXPECT_EQ(dns_message_gettemprdataset(msg, &ards), OMU_R_SUCCESS);
        EXPECT_EQ(dns_rdatalist_tordataset(list, ards), OMU_R_SUCCESS);
        dns_name_t *owner = tempname(msg, qname);
        OMU_LIST_APPEND(owner->list, ards, link);
        dns_message_addname(msg, owner, DNS_SECTION_ADDITIONAL);
    }
    return msg;
}

// One query as the responder saw it.
struct Seen {
    bool tcp;
    in_port_t srcport;
    Bytes wire;
};

// Answers on 127.0.0.1 over UDP and TCP (one port) from its own thread.
// The handler gets the query and the 1-based count of queries so far and
// returns the answer, or nothing to stay silent.
struct Responder {
    using Handler = std::function<std::optional<Bytes>(const Bytes &q, bool tcp, int nth)>;
    // Datagrams sent to the querier over UDP before the answer: each is
    // the bytes and the local address to send them from (an address of
    // 127/8; port 0: any, -1: the responder's own socket), sent to the
    // querier's port plus `offset` (a forger guessing the port).
    struct Forgery {
        Bytes wire;
        const char *from;
        int port;
        int offset = 0;
    };
    int udp = -1, tcp = -1;
    in_port_t port = 0;
    Handler handler;
    std::function<std::vector<Forgery>(const Bytes &q)> forge;  // set before the thread runs
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;
    std::atomic<bool> stop{false};
    std::thread th;

    using Forger = std::function<std::vector<Forgery>(const Bytes &q)>;
    explicit Responder(Handler h, Forger f = nullptr) : handler(std::move(h)), forge(std::move(f)) {
        port = port_pair::open(&tcp, &udp, 16);
        EXPECT_NE(port, 0);
        th = std::thread([this] { loop(); });
    }
    ~Responder() {
        stop = true;
        th.join();
        close(udp);
        close(tcp);
    }
    omu_sockaddr_t address() {
        omu_sockaddr_t sa;
        loopback(AF_INET, &sa, port);
        return sa;
    }
    // Waits until n queries have come (bounded); returns the count seen.
    size_t wait_for(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, bound, [&] { return seen.size() >= n; });
        return seen.size();
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }

   private:
    int record(const Bytes &q, bool is_tcp, in_port_t sport) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back({is_tcp, sport, q});
        cv.notify_all();
        return static_cast<int>(seen.size());
    }
    static bool readn(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return false;
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    void send_forgery(const Forgery &f, sockaddr_in to) {
        to.sin_port = htons(static_cast<in_port_t>(ntohs(to.sin_port) + f.offset));
        if (f.port < 0) {
            sendto(udp, f.wire.data(), f.wire.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to));
            return;
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, f.from, &sin.sin_addr);
        sin.sin_port = htons(static_cast<in_port_t>(f.port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0)
            sendto(fd, f.wire.data(), f.wire.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to));
        close(fd);
    }
    void serve_tcp(int fd, in_port_t sport) {
        for (;;) {
            uint8_t lb[2];
            if (!readn(fd, lb, 2)) break;
            Bytes q(static_cast<size_t>(lb[0] << 8 | lb[1]));
            if (!readn(fd, q.data(), q.size())) break;
            int nth = record(q, true, sport);
            std::optional<Bytes> a = handler(q, true, nth);
            if (!a) continue;
            Bytes out = {static_cast<uint8_t>(a->size() >> 8), static_cast<uint8_t>(a->size())};
            out.insert(out.end(), a->begin(), a->end());
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        close(fd);
    }
    void loop() {
        while (!stop) {
            struct pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                Bytes q(65535);
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                ssize_t n = recvfrom(udp, q.data(), q.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &flen);
                if (n > 0) {
                    q.resize(static_cast<size_t>(n));
                    int nth = record(q, false, ntohs(from.sin_port));
                    if (forge)
                        for (const Forgery &f : forge(q)) send_forgery(f, from);
                    std::optional<Bytes> a = handler(q, false, nth);
                    if (a)
                        sendto(udp, a->data(), a->size(), 0, reinterpret_cast<sockaddr *>(&from),
                               flen);
                }
            }
            if (p[1].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                int fd = accept(tcp, reinterpret_cast<sockaddr *>(&from), &flen);
                if (fd >= 0) serve_tcp(fd, ntohs(from.sin_port));
            }
        }
    }
};

// The query turned into an answer: QR set, the question kept, `extra`
// bytes of a TXT record appended as an answer record when given.
inline Bytes echo_answer(const Bytes &q, unsigned int extra = 0, bool tc = false) {
    Bytes a = q;
    if (a.size() < 12) return a;
    a[2] |= 0x80;
    if (tc) a[2] |= 0x02;
    // Keep only the question section: drop answer, authority, additional.
    size_t off = 12;
    unsigned qd = static_cast<unsigned>(a[4] << 8 | a[5]);
    for (unsigned i = 0; i < qd && off < a.size(); i++) {
        while (off < a.size() && a[off] != 0) off += a[off] + 1u;
        off += 5;
    }
    if (off <= a.size()) a.resize(off);
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    if (extra > 0) {
        a[7] = 1;
        Bytes rr = {0xc0,
                    0x0c,
                    0,
                    16,
                    0,
                    1,
                    0,
                    0,
                    0,
                    0,
                    static_cast<uint8_t>(extra >> 8),
                    static_cast<uint8_t>(extra)};
        a.insert(a.end(), rr.begin(), rr.end());
        unsigned int left = extra;
        while (left > 0) {
            unsigned int n = left > 256 ? 256 : left;
            a.push_back(static_cast<uint8_t>(n - 1));
            for (unsigned int i = 1; i < n; i++) a.push_back('x');
            left -= n;
        }
    }
    return a;
}

inline dns_requestevent_t *REV(omu_event_t *ev) {
    return reinterpret_cast<dns_requestevent_t *>(ev);
}

}  // namespace reqtest
