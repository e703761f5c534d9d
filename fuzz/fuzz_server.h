// A running name server for the fuzz targets that send it requests over
// loopback: the runtime's managers, a server object as the configuration
// load leaves it, a view with one TSIG key, one listened interface on a
// free port of 127.0.0.1, what a stalled run tells, and the checks every
// answer must pass. Each target derives its own runtime, adds its zones
// and tears down what it added, then calls the steps below in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/entropy.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_wait.h"
#include "../lib/omu/task_p.h"
#include "../lib/omu/unix/socket_p.h"
#include "tests/runtime_testutil.h"

// Until the server's counters are in the library these targets count into
// nothing; the real ones win when they are.
__attribute__((weak)) void ns_stats_increment(dns_nsstatscounter_t, omu_stats_t *) {}

namespace fuzzsrv {

using Bytes = std::vector<uint8_t>;

inline const char kKeyName[] = "fuzz.key.";
inline const char kSecret[] = "fuzz-secret-0123456789abcdef0123";

// The zone example. the targets serve, with the SOA serial given: its
// sentinel's name, an alias, a wildcard, a delegation with glue.
inline std::string example_zone(unsigned serial) {
    return "$TTL 300\n"
           "@ IN SOA ns1 hostmaster " + std::to_string(serial) + " 3600 900 604800 300\n"
           "@ IN NS ns1\n"
           "ns1 IN A 192.0.2.1\n"
           "www IN A 192.0.2.10\n"
           "www IN AAAA 2001:db8::10\n"
           "alias IN CNAME www\n"
           "*.wild IN TXT \"wild\"\n"
           "sub IN NS ns.sub\n"
           "ns.sub IN A 192.0.2.53\n"
           "mx IN MX 10 www\n";
}

struct Server {
    omu_mem_t *mctx = nullptr;
    ns_server_t server{};
    omu_entropy_t *entropy = nullptr;
    ns_interfacemgr_t *ifmgr = nullptr;
    dns_view_t *view = nullptr;
    omu_interface_t lo{};
    ns_fakeinterfaces fake{};
    in_port_t port = 0;
    int peer = -1;  // the UDP socket requests go out from, when one is open
    std::string dir;
    std::string label;  // names the files of a stall

    // The managers and the server object, and a fresh directory
    // /tmp/<label>fuzz.XXXXXX for the zone files.
    explicit Server(const char *name) : label(name) {
        dns_result_register();
        mctx = fuzz_mctx();
        ns_g_mctx = mctx;
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &ns_g_taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_timermgr_create(mctx, &ns_g_timermgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &ns_g_socketmgr) != OMU_R_SUCCESS) abort();
        if (dns_dispatchmgr_create(mctx, nullptr, &ns_g_dispatchmgr) != OMU_R_SUCCESS) abort();
        if (srvtest::init_server(&server, mctx, 10, 10) != OMU_R_SUCCESS) abort();
        if (omu_quota_init(&server.xfroutquota, 10) != OMU_R_SUCCESS) abort();
        // The configuration load always makes one: TKEY queries use it.
        if (omu_entropy_create(mctx, &entropy) != OMU_R_SUCCESS) abort();
        if (dns_tkeyctx_create(mctx, entropy, &server.tkeyctx) != OMU_R_SUCCESS) abort();
        ns_g_server = &server;
        std::string tmpl = "/tmp/" + label + "fuzz.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) abort();
        dir = buf.data();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    static dns_name_t *name(dns_fixedname_t *f, const char *text) {
        dns_fixedname_init(f);
        dns_name_t *n = dns_fixedname_name(f);
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text), unsigned(strlen(text)));
        omu_buffer_add(&src, unsigned(strlen(text)));
        if (dns_name_fromtext(n, &src, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        return n;
    }

    // The view "_default" of class IN with a keyring holding the TSIG key.
    void create_view() {
        dns_fixedname_t fk;
        if (srvtest::make_keyed_view(mctx, name(&fk, kKeyName), kSecret, &view) != OMU_R_SUCCESS)
            abort();
    }
    // A master zone of class IN in the view, from dir/<file>; the caller
    // sets what else it needs, adds it to the view and loads it.
    dns_zone_t *new_zone(const char *origin_text, const char *file) {
        dns_fixedname_t fo;
        dns_name_t *origin = name(&fo, origin_text);
        dns_zone_t *z = nullptr;
        if (srvtest::make_master_zone(mctx, view, origin, dir + "/" + file, &z) != OMU_R_SUCCESS)
            abort();
        return z;
    }
    // The view, its zones added, goes into service.
    void serve_view() {
        dns_view_freeze(view);
        OMU_LIST_APPEND(server.viewlist, view, link);
    }

    // A UDP socket on 127.0.0.1 to send requests from and read answers on.
    void open_peer() {
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (peer < 0 || bind(peer, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) abort();
    }

    // One worker, one interface (lo, 127.0.0.1/8) on a port that was free
    // for `socktype`: requests of one socket are handled in the order they
    // were sent.
    void listen(int socktype) {
        // One UDP client on the socket, so that the answers come in order.
        ns__interface_udpclients.store(1);
        for (int tries = 0; tries < 50 && port == 0; tries++) {
            int u = socket(AF_INET, socktype, 0);
            sockaddr_in p{};
            p.sin_family = AF_INET;
            p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(p);
            if (bind(u, reinterpret_cast<sockaddr *>(&p), sizeof(p)) == 0 &&
                getsockname(u, reinterpret_cast<sockaddr *>(&p), &len) == 0)
                port = ntohs(p.sin_port);
            close(u);
        }
        if (ns_interfacemgr_create(mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr, &ifmgr) !=
            OMU_R_SUCCESS)
            abort();
        server.interfacemgr = ifmgr;
        srvtest::fake_loopback(ifmgr, &lo, &fake);
        if (srvtest::listen_on_port(mctx, ifmgr, port) != OMU_R_SUCCESS) abort();
        if (ns_interfacemgr_scan(ifmgr, false) != OMU_R_SUCCESS) abort();
        if (OMU_LIST_EMPTY(ifmgr->interfaces)) abort();
    }

    // One datagram from the peer to the listened port.
    void send(const uint8_t *data, size_t size) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ssize_t n;
        do
            n = sendto(peer, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(size)) abort();
    }

    // The next datagram for the peer; a generous bound stands for "the
    // server hangs". It is below the engine's time-out of a run (10 s in
    // scripts/run-fuzz), so that the harness tells what it saw before the
    // engine stops it.
    Bytes recv() {
        bool ready = fuzz_readable(peer, 8000);
        if (!ready) dump_recent();
        FUZZ_CHECK(ready);
        Bytes b(65536);
        ssize_t n;
        do
            n = ::recv(peer, b.data(), b.size(), 0);
        while (n < 0 && errno == EINTR);
        FUZZ_CHECK(n >= 0);
        b.resize(size_t(n));
        return b;
    }
    void drain() {
        Bytes b(65536);
        while (fuzz_readable(peer, 0)) (void)::recv(peer, b.data(), b.size(), 0);
    }

    // The inputs of the last runs, written out when the server stops
    // answering: the stall may be the work of an earlier one.
    std::vector<Bytes> recent;
    void remember(const uint8_t *data, size_t size) {
        if (recent.size() == 16) recent.erase(recent.begin());
        recent.emplace_back(data, data + size);
    }
    void dump_recent() {
        for (size_t i = 0; i < recent.size(); i++) {
            std::string path = label + "-stall-" + std::to_string(i);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(recent[i].data()), long(recent[i].size()));
            fprintf(stderr, "input %zu of the last runs: %s\n", i, path.c_str());
        }
        // What the kernel holds for the listening port and for the peer
        // (local address, queues, and the owning inode), in hexadecimal as
        // it shows it: an answer waiting in the peer's queue is one the
        // harness failed to read, not one the server failed to send.
        in_port_t peerport = 0;
        if (peer >= 0) {
            sockaddr_in self{};
            socklen_t selflen = sizeof(self);
            if (getsockname(peer, reinterpret_cast<sockaddr *>(&self), &selflen) == 0)
                peerport = ntohs(self.sin_port);
        }
        char hexport[8], hexpeer[8];
        snprintf(hexport, sizeof(hexport), ":%04X ", port);
        snprintf(hexpeer, sizeof(hexpeer), ":%04X ", peerport);
        for (const char *table : {"/proc/net/udp", "/proc/net/tcp"}) {
            std::ifstream in(table);
            for (std::string line; std::getline(in, line);)
                if (line.find(hexport) != std::string::npos ||
                    (peerport != 0 && line.find(hexpeer) != std::string::npos))
                    fprintf(stderr, "%s\n", line.c_str());
        }
        // Where the clients stand (read without their locks: they are stuck).
        for (ns_interface_t *ifp = OMU_LIST_HEAD(ifmgr->interfaces); ifp != nullptr;
             ifp = OMU_LIST_NEXT(ifp, link)) {
            if (ifp->clientmgr == nullptr) continue;
            for (client_list_t *l :
                 {&ifp->clientmgr->active, &ifp->clientmgr->recursing, &ifp->clientmgr->inactive})
                for (ns_client_t *c = OMU_LIST_HEAD(*l); c != nullptr; c = OMU_LIST_NEXT(c, link))
                    fprintf(stderr,
                            "client %p tcp %d state %d newstate %d recvs %d sends %d reads %d "
                            "accepts %d refs %d ctls %d\n",
                            static_cast<void *>(c), (c->attributes & NS_CLIENTATTR_TCP) != 0,
                            c->state, c->newstate, c->nrecvs, c->nsends, c->nreads, c->naccepts,
                            c->references, c->nctls);
            // The listened sockets as the socket layer holds them: which
            // internal event is in flight, what is queued, and what the
            // readiness device is asked to watch.
            for (unsigned int i = 0; i < ifp->nudpsockets; i++) {
                omu__socket_t *sock = omu__socket_impl(ifp->udpsockets[i]);
                if (sock == nullptr) continue;
                omu__socketmgr_t *m = sock->manager;
                pollinfo_t pi{};
                if (sock->fd >= 0 && unsigned(sock->fd) < m->maxsocks) pi = m->fdpollinfo[sock->fd];
                fprintf(stderr,
                        "udp socket %u fd %d refs %u recvs queued %d sends queued %d "
                        "pending recv %d send %d batch %d holding sends %d "
                        "device want read %d want write %d in set %d\n",
                        i, sock->fd, sock->references, !OMU_LIST_EMPTY(sock->recv_list),
                        !OMU_LIST_EMPTY(sock->send_list), sock->pending_recv,
                        sock->pending_send, sock->pending_batch, sock->holding_sends.load(),
                        pi.want_read, pi.want_write, pi.inset);
            }
        }
        // The tasks with work, and what each worker is doing.
        omu__taskmgr *tm = omu__taskmgr_impl(ns_g_taskmgr);
        for (omu__task *t = OMU_LIST_HEAD(tm->tasks); t != nullptr; t = OMU_LIST_NEXT(t, link)) {
            unsigned int nev = 0;
            for (omu_event_t *e = OMU_LIST_HEAD(t->events); e != nullptr;
                 e = OMU_LIST_NEXT(e, ev_link))
                nev++;
            if (t->state == task_state_idle && nev == 0) continue;
            omu_event_t *e = OMU_LIST_HEAD(t->events);
            fprintf(stderr, "task %p '%s' state %d events %u first type 0x%x\n",
                    static_cast<void *>(t), t->name, int(t->state), nev,
                    e != nullptr ? unsigned(e->ev_type) : 0u);
        }
        for (unsigned int w = 0; w < tm->workers; w++)
            fprintf(stderr, "worker %u running %u turns %u ready %u sleeping %d\n", w,
                    tm->queues[w].running.load(), tm->queues[w].turn_seq.load(),
                    tm->queues[w].nready.load(), int(tm->queues[w].sleeping.load()));
        fprintf(stderr, "exclusive requested %d\n", int(tm->exclusive_requested.load()));
    }

    // Teardown, in this order around what the target itself holds: the
    // interfaces, then (once the target has let go of the tasks' work)
    // the tasks, the view, and last everything else.
    void stop_listening() {
        ns_interfacemgr_shutdown(ifmgr);
        ns_interfacemgr_detach(&ifmgr);
    }
    void destroy_tasks() { omu_taskmgr_destroy(&ns_g_taskmgr); }
    // The view leaves the server's list in exclusive mode, as the daemon
    // changes its views: a client of a connection still open may be
    // reading the list for its next request.
    // (Once the tasks are gone, no client runs any more.)
    void drop_view() {
        if (ns_g_taskmgr == nullptr) {
            OMU_LIST_UNLINK(server.viewlist, view, link);
        } else {
            omu_task_t *t = nullptr;
            if (omu_task_create(ns_g_taskmgr, 0, &t) != OMU_R_SUCCESS) abort();
            bool ran = srvtest::call_on_task(mctx, t, [&] {
                bool excl = omu_task_beginexclusive(t) == OMU_R_SUCCESS;
                OMU_LIST_UNLINK(server.viewlist, view, link);
                if (excl) omu_task_endexclusive(t);
            });
            if (!ran) abort();
            omu_task_detach(&t);
        }
        dns_view_detach(&view);
    }
    void destroy_runtime() {
        omu_timermgr_destroy(&ns_g_timermgr);
        dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
        omu_socketmgr_destroy(&ns_g_socketmgr);
        srvtest::destroy_server(&server);
        omu_quota_destroy(&server.xfroutquota);
        dns_tkeyctx_destroy(&server.tkeyctx);
        omu_entropy_detach(&entropy);
        dst_lib_destroy();
        ns_g_server = nullptr;
        if (peer >= 0) close(peer);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) abort();
    }
};

// The target's one runtime, made on the first input and torn down at exit.
template <class R>
R *&instance() {
    static R *p = nullptr;
    return p;
}
template <class R>
void teardown() {
    delete instance<R>();
    instance<R>() = nullptr;
}
template <class R>
R &runtime() {
    if (instance<R>() == nullptr) {
        instance<R>() = new R();
        atexit(teardown<R>);
    }
    return *instance<R>();
}

// The first question as its labels (lower-cased), type and class; false
// when the bytes hold none. Compression pointers are followed backwards,
// as the wire reader does (a pointer may even land in the header).
inline bool model_question(const Bytes &m, Bytes *out) {
    if (m.size() < 12 || ((m[4] << 8) | m[5]) == 0) return false;
    size_t off = 12, end = 0;
    size_t limit = 12;  // pointers must go below the first one's place
    bool jumped = false;
    out->clear();
    for (int hops = 0;; hops++) {
        if (off >= m.size() || hops > 255) return false;
        uint8_t l = m[off];
        if ((l & 0xC0) == 0xC0) {
            if (off + 1 >= m.size()) return false;
            size_t target = (size_t(l & 0x3F) << 8) | m[off + 1];
            if (!jumped) end = off + 2;
            if (target >= (jumped ? limit : off)) return false;
            limit = target;
            jumped = true;
            off = target;
            continue;
        }
        if (l > 63 || off + 1 + l > m.size()) return false;
        out->push_back(l);
        for (size_t i = 0; i < l; i++) out->push_back(uint8_t(tolower(m[off + 1 + i])));
        off += 1 + size_t(l);
        if (l == 0) break;
    }
    if (!jumped) end = off;
    if (end + 4 > m.size()) return false;
    out->insert(out->end(), m.begin() + long(end), m.begin() + long(end) + 4);
    return out->size() <= 255 + 4;
}

// A query the view answers, with an id the input does not have.
inline Bytes sentinel(uint8_t hi) {
    return {hi,  0xed, 0x01, 0x00, 0, 1,   0,   0,   0,   0,   0,   0,   8, 's', 'e', 'n', 't',
            'i', 'n',  'e',  'l',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0,   16,  0,   1};
}
// The sentinel for an input: its id differs from the input's.
inline Bytes sentinel_for(const uint8_t *data, size_t size) {
    return sentinel(size >= 1 && data[0] == 0xfe ? 0xbe : 0xfe);
}
// Whether an answer is the sentinel's (whose question is sq).
inline bool is_sentinel_answer(const Bytes &a, const Bytes &s, const Bytes &sq) {
    Bytes aq;
    return a.size() >= 12 && a[0] == s[0] && a[1] == s[1] && model_question(a, &aq) && aq == sq;
}

// Every answer to an input: it parses (with the given options), has QR and
// the request's id, and either no question or the request's own.
inline void check_answer(const Bytes &request, const Bytes &answer, unsigned int parseoptions = 0) {
    FUZZ_CHECK(request.size() >= 12);
    FUZZ_CHECK(answer.size() >= 12);
    FUZZ_CHECK((answer[2] & 0x80) != 0);
    FUZZ_CHECK(answer[0] == request[0] && answer[1] == request[1]);
    unsigned qd = (answer[4] << 8) | answer[5];
    // The question section is the request's, or left out.
    FUZZ_CHECK(qd <= unsigned((request[4] << 8) | request[5]));
    if (qd >= 1) {
        Bytes qa, qr;
        FUZZ_CHECK(model_question(answer, &qa));
        FUZZ_CHECK(model_question(request, &qr));
        FUZZ_CHECK(qa == qr);
    }
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<uint8_t *>(answer.data()), unsigned(answer.size()));
    omu_buffer_add(&b, unsigned(answer.size()));
    FUZZ_CHECK(dns_message_parse(msg, &b, parseoptions) == OMU_R_SUCCESS);
    dns_message_destroy(&msg);
}

// Sends one datagram and the sentinel behind it, and checks every answer
// up to the sentinel's: one client handles the datagrams of the socket in
// order, so the input's answers come first.
inline void exchange_udp(Server &s, const uint8_t *data, size_t size) {
    s.drain();
    s.remember(data, size);
    Bytes request(data, data + size);
    const Bytes sent = sentinel_for(data, size);
    Bytes sq;
    if (!model_question(sent, &sq)) abort();
    s.send(data, size);
    s.send(sent.data(), sent.size());
    for (;;) {
        Bytes a = s.recv();
        if (is_sentinel_answer(a, sent, sq)) break;
        check_answer(request, a);
    }
}

}  // namespace fuzzsrv
