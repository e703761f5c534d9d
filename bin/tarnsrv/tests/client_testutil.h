// Helpers of the client and interface tests: a running runtime (one
// worker unless asked), a server object made by hand, an interface
// manager scanning a stand-in interface list, a view with a small zone,
// and plain sockets that talk to the clients over loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dns/acl.h>
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/iptable.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/netaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>

#include "../../../lib/omu/tests/poll_peer.h"

#include <chrono>
#include <initializer_list>
#include <list>
#include <random>
#include <thread>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_testutil.h"
#include "runtime_testutil.h"

typedef std::vector<unsigned char> bytes;

inline sockaddr_in loopback(in_port_t port, const char *addr = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

// A query in wire form, made by hand so that any header or OPT can be had.
struct Query {
    uint16_t id = 0x1234;
    unsigned int opcode = 0;
    bool qr = false, rd = false;
    std::string name = "example.";
    uint16_t qtype = 1, qclass = 1;
    int qdcount = -1;  // -1: the one question written
    int edns = -1;     // EDNS version, -1: no OPT
    uint16_t udpsize = 4096;
    bool dnssec_ok = false;
    bytes options;  // OPT rdata

    bytes wire() const {
        bytes b;
        auto u16 = [&b](unsigned v) {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        };
        u16(id);
        u16((qr ? 0x8000u : 0) | (opcode << 11) | (rd ? 0x0100u : 0));
        u16(qdcount < 0 ? 1 : unsigned(qdcount));
        u16(0);
        u16(0);
        u16(edns >= 0 ? 1 : 0);
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            b.push_back(uint8_t(dot - start));
            for (size_t i = start; i < dot; i++) b.push_back(uint8_t(name[i]));
            start = dot + 1;
        }
        b.push_back(0);
        u16(qtype);
        u16(qclass);
        if (edns >= 0) {
            b.push_back(0);
            u16(41);
            u16(udpsize);
            b.push_back(0);
            b.push_back(uint8_t(edns));
            u16(dnssec_ok ? 0x8000u : 0);
            u16(unsigned(options.size()));
            b.insert(b.end(), options.begin(), options.end());
        }
        return b;
    }
};

// What the tests read of an answer.
struct Answer {
    bool ok = false;
    uint16_t id = 0;
    unsigned int flags = 0;  // the header's second word
    unsigned int rcode = 0;  // with the OPT's extension
    unsigned int qd = 0, an = 0, ns = 0, ar = 0;
    bool has_opt = false;
    int opt_version = -1;
    uint16_t opt_udpsize = 0;
    uint16_t opt_flags = 0;  // the TTL's low half (DO is 0x8000)
    bytes opt_rdata;
    size_t size = 0;
};

// Header counts and the OPT record (the last additional record) of a
// wire answer, read through the library's parser.
inline Answer read_answer(omu_mem_t *mctx, const bytes &wire) {
    Answer a;
    a.size = wire.size();
    if (wire.size() < 12) return a;
    a.id = uint16_t(wire[0] << 8 | wire[1]);
    a.flags = unsigned(wire[2] << 8 | wire[3]);
    a.rcode = a.flags & 0xF;
    a.qd = unsigned(wire[4] << 8 | wire[5]);
    a.an = unsigned(wire[6] << 8 | wire[7]);
    a.ns = unsigned(wire[8] << 8 | wire[9]);
    a.ar = unsigned(wire[10] << 8 | wire[11]);
    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) return a;
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<unsigned char *>(wire.data()), unsigned(wire.size()));
    omu_buffer_add(&b, unsigned(wire.size()));
    omu_result_t r = dns_message_parse(msg, &b, 0);
    a.ok = r == OMU_R_SUCCESS;
    dns_rdataset_t *opt = dns_message_getopt(msg);
    if (a.ok && opt != nullptr) {
        a.has_opt = true;
        a.opt_version = int((opt->ttl >> 16) & 0xFF);
        a.opt_udpsize = uint16_t(opt->rdclass);
        a.opt_flags = uint16_t(opt->ttl & 0xFFFF);
        a.rcode |= ((opt->ttl >> 24) & 0xFF) << 4;
        if (dns_rdataset_first(opt) == OMU_R_SUCCESS) {
            dns_rdata_t rd;
            dns_rdata_init(&rd);
            dns_rdataset_current(opt, &rd);
            a.opt_rdata.assign(rd.data, rd.data + rd.length);
        }
    }
    dns_message_destroy(&msg);
    return a;
}

// A UDP socket of the test on 127.0.0.1 (port 0: any).
class UdpPeer {
   public:
    int fd = -1;
    // Bound to `addr`, another loopback address to look like another peer.
    explicit UdpPeer(in_port_t port = 0, const char *addr = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Only a named port is shared. With the option set, a bind to port
        // 0 may be handed a port that another socket (a server's listener,
        // another test's peer, in any process) holds with the option too;
        // from then on this socket takes every datagram sent to that port,
        // and the other's requests or replies vanish without a drop.
        if (port != 0) {
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        sockaddr_in sa = loopback(port, addr);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    }
    ~UdpPeer() {
        if (fd >= 0) close(fd);
    }
    bool bound = false;
    void send(const bytes &b, in_port_t port) {
        sockaddr_in sa = loopback(port);
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)),
                  ssize_t(b.size()));
    }
    // The next datagram within the bound, or empty.
    bytes recv(int ms = 10000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        bytes b(65536);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    // True when a datagram is already queued (no waiting).
    bool pending() {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// A TCP connection of the test.
class TcpPeer {
   public:
    int fd = -1;
    // rcvbuf: the receive buffer asked for before connecting (0: the
    // system's), a small one to make the server's writes wait for reads.
    explicit TcpPeer(in_port_t port, int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in sa = loopback(port);
        connected = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    }
    ~TcpPeer() {
        if (fd >= 0) close(fd);
    }
    bool connected = false;
    void send(const bytes &b) {
        bytes f;
        f.push_back(uint8_t(b.size() >> 8));
        f.push_back(uint8_t(b.size()));
        f.insert(f.end(), b.begin(), b.end());
        ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
    }
    void sendraw(const bytes &f) { ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size())); }
    // Reads exactly n bytes within the bound; false on end of file or time out.
    bool readn(unsigned char *p, size_t n, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n > 0) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return false;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, left) != 1) return false;
            ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    // The next framed message, or empty at end of file or after the bound.
    bytes recv(int ms = 10000) {
        unsigned char len[2];
        if (!readn(len, 2, ms)) return {};
        bytes b(size_t(len[0] << 8 | len[1]));
        if (!readn(b.data(), b.size(), ms)) return {};
        return b;
    }
    // True once the server has closed the connection, within the bound.
    bool closed_by_peer(int ms = 10000) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) != 1) return false;
        unsigned char c;
        return read(fd, &c, 1) == 0;
    }
};

// The zone the view serves.
inline std::string example_zone() {
    std::string z =
        "$TTL 300\n"
        "@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
        "@ IN NS ns1\n"
        "ns1 IN A 192.0.2.1\n"
        "www IN A 192.0.2.10\n"
        "txt IN TXT \"" + std::string(250, 'x') + "\"\n"
        "mx IN MX 10 many\n";
    // An answer of one record whose additional data cannot fit in 512.
    for (int i = 1; i <= 60; i++) z += "many IN A 198.51.100." + std::to_string(i) + "\n";
    // An answer of about 6 KB.
    for (int i = 0; i < 30; i++)
        z += "big IN TXT \"" + std::to_string(i) + std::string(200, 'b') + "\"\n";
    return z;
}

inline const char kKeyName[] = "client-test.key.";
inline const char kKeySecret[] = "client-test-secret-0123456789abc";

// The runtime, a server object made by hand (no configuration), the
// interface manager on 127.0.0.1 at a free port, and optionally a view.
class ClientEnv : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    static inline omu_mem_t *dstmctx = nullptr;

    omu_mem_t *mctx = nullptr;
    LogCapture log;
    ns_server_t server{};
    ns_interfacemgr_t *ifmgr = nullptr;
    dns_view_t *view = nullptr;
    dns_zone_t *zone = nullptr;
    in_port_t port = 0;
    std::string dir;
    omu_interface_t lo{};
    ns_fakeinterfaces fake{};
    unsigned int workers = 1;
    bool refuse_all = false;  // the view matches no client
    int loglevel = OMU_LOG_DEBUG(1);  // the capture's channel takes this level and above

    void start(bool with_view = true, int tcpclients = 10) {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(log.open(mctx, loglevel));
        ns_g_lctx = log.lctx;
        dns_log_setcontext(log.lctx);
        ns_g_mctx = mctx;
        ASSERT_EQ(omu_taskmgr_create(mctx, workers, 0, &ns_g_taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mctx, &ns_g_timermgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx, &ns_g_socketmgr), OMU_R_SUCCESS);
        ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &ns_g_dispatchmgr), OMU_R_SUCCESS);

        ASSERT_EQ(srvtest::init_server(&server, mctx, tcpclients, 100), OMU_R_SUCCESS);
        ASSERT_EQ(omu_stats_create(mctx, &server.nsstats, dns_nsstatscounter_max), OMU_R_SUCCESS);
        ns_g_server = &server;
        if (with_view) {
            ASSERT_NO_FATAL_FAILURE(make_view());
        }
        // Views and zones a test builds itself go in here, before the
        // listening clients exist: what the clients' threads read is then
        // published by their creation.
        ASSERT_NO_FATAL_FAILURE(before_listen());

        port = free_port();
        ASSERT_NE(port, 0);
        ASSERT_EQ(ns_interfacemgr_create(mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr,
                                         &ifmgr),
                  OMU_R_SUCCESS);
        server.interfacemgr = ifmgr;
        srvtest::fake_loopback(ifmgr, &lo, &fake);
        setlisten(port);
        ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    }

    virtual void before_listen() {}

    void setlisten(in_port_t p) {
        ASSERT_EQ(srvtest::listen_on_port(mctx, ifmgr, p), OMU_R_SUCCESS);
    }

    void make_view() {
        char tmpl[] = "/tmp/clienttest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/example.db") << example_zone();
        ASSERT_EQ(srvtest::make_keyed_view(mctx, name(kKeyName), kKeySecret, &view), OMU_R_SUCCESS);
        ASSERT_EQ(
            srvtest::make_master_zone(mctx, view, name("example."), dir + "/example.db", &zone),
            OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        if (refuse_all) {
            ASSERT_EQ(dns_acl_none(mctx, &view->matchclients), OMU_R_SUCCESS);
        }
        dns_view_freeze(view);
        OMU_LIST_APPEND(server.viewlist, view, link);
    }

    dns_name_t *name(const char *text) {
        names_.emplace_back();
        dns_fixedname_init(&names_.back());
        dns_name_t *n = dns_fixedname_name(&names_.back());
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text), unsigned(strlen(text)));
        omu_buffer_add(&src, unsigned(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(n, &src, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
        return n;
    }

    void TearDown() override { stop(); }

    // Everything start() made is taken down; start() may run again. The
    // settings a test changes between the two are seen by the new threads.
    void stop() {
        if (ifmgr != nullptr) {
            ns_interfacemgr_shutdown(ifmgr);
            ns_interfacemgr_detach(&ifmgr);
        }
        server.interfacemgr = nullptr;
        // Waits for every client task; the last client frees its interface.
        if (ns_g_taskmgr != nullptr) omu_taskmgr_destroy(&ns_g_taskmgr);
        if (view != nullptr) {
            OMU_LIST_UNLINK(server.viewlist, view, link);
            dns_view_detach(&view);
        }
        if (zone != nullptr) {
            dns_zone_setview(zone, nullptr);
            dns_zone_detach(&zone);
        }
        if (ns_g_timermgr != nullptr) omu_timermgr_destroy(&ns_g_timermgr);
        if (ns_g_dispatchmgr != nullptr) dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
        if (ns_g_socketmgr != nullptr) omu_socketmgr_destroy(&ns_g_socketmgr);
        if (mctx != nullptr) {
            if (server.blackholeacl != nullptr) dns_acl_detach(&server.blackholeacl);
            srvtest::destroy_server(&server);
            omu_stats_detach(&server.nsstats);
        }
        ns_g_server = nullptr;
        dns_log_setcontext(nullptr);
        ns_g_lctx = nullptr;
        log.close();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
        }
        names_.clear();
        if (mctx != nullptr) omu_mem_destroy(&mctx);
        ns_g_mctx = nullptr;
    }

    // A list of the given IPv4 addresses (each a /32).
    dns_acl_t *acl_of(std::initializer_list<const char *> addrs) {
        dns_acl_t *acl = nullptr;
        EXPECT_EQ(dns_acl_create(mctx, 0, &acl), OMU_R_SUCCESS);
        for (const char *a : addrs) {
            in_addr in;
            EXPECT_EQ(inet_pton(AF_INET, a, &in), 1);
            omu_netaddr_t na;
            omu_netaddr_fromin(&na, &in);
            EXPECT_EQ(dns_iptable_addprefix(acl->iptable, &na, 32, OMU_TRUE), OMU_R_SUCCESS);
        }
        return acl;
    }

    // Waits (bounded) until the log holds `text`.
    bool logged(const std::string &text, int ms = 10000) {
        return poll_peer::eventually(
            [&] { return log.text().find(text) != std::string::npos; },
            std::chrono::milliseconds(ms));
    }

    // The value of one of the server's name-server counters.
    uint64_t counter(dns_nsstatscounter_t which) {
        struct Want {
            omu_statscounter_t which;
            uint64_t value = 0;
        } want{omu_statscounter_t(which)};
        omu_stats_dump(
            server.nsstats,
            [](omu_statscounter_t c, uint64_t v, void *arg) {
                auto *w = static_cast<Want *>(arg);
                if (c == w->which) w->value = v;
            },
            &want, OMU_STATSDUMP_ALL);
        return want.value;
    }

    Answer ask_udp(const Query &q, UdpPeer &peer) {
        peer.send(q.wire(), port);
        bytes b = peer.recv();
        return read_answer(mctx, b);
    }

   private:
    std::list<dns_fixedname_t> names_;
};
