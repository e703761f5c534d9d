// Fuzz target of a secondary's and a stub's refresh against a hostile
// primary. A loopback primary answers every SOA or NS query of the zone
// with the input: the first byte picks the zone (bit 0: stub, else a
// secondary of "example." at serial 100); the next two are the answer's
// flags (QR forced, opcode QUERY), the next six its answer, authority and
// additional counts, and the rest follows the query's own question, so
// that the answer matches its query and reaches the zone's callback. A TC
// answer over UDP is retried over TCP and answered the same way.
// Properties: no crash; a secondary's expiry moves only for an
// authoritative NOERROR answer holding the zone's SOA at its own serial.
#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <netinet/in.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../lib/omu/tests/poll_peer.h"
#include "../lib/omu/tests/port_pair.h"
#include "fuzz_common.h"
#include "fuzz_wait.h"
#include "zone/zone_p.h"

namespace {

typedef std::vector<uint8_t> bytes;

// The primary: UDP and TCP on one loopback port, answering each query
// with the current input shaped around the query's id and question.
struct Primary {
    int udp = -1, tcp = -1;
    in_port_t port = 0;
    std::mutex m;
    bytes input;  // flags, counts, then the sections after the question
    std::thread th;

    bytes answer(const bytes &q) {
        std::lock_guard<std::mutex> g(m);
        bytes a;
        if (q.size() < 12) return a;
        size_t qend = 12;
        while (qend < q.size() && q[qend] != 0) qend += 1U + q[qend];
        qend += 5;  // the root label, type and class
        if (qend > q.size()) return a;
        uint8_t in[8] = {};
        for (size_t i = 0; i < 8 && i < input.size(); i++) in[i] = input[i];
        const uint8_t header[12] = {q[0], q[1], static_cast<uint8_t>(0x80 | (in[0] & 0x07)),
                                    in[1], 0, 1, in[2], in[3], in[4], in[5], in[6], in[7]};
        size_t rest = input.size() > 8 ? input.size() - 8 : 0;
        a.resize(12 + (qend - 12) + rest);
        memcpy(a.data(), header, 12);
        memcpy(a.data() + 12, q.data() + 12, qend - 12);
        if (rest > 0) memcpy(a.data() + qend, input.data() + 8, rest);
        if (a.size() > 65535) a.resize(65535);
        return a;
    }

    static bool readn(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            if (!fuzz_readable(fd, 2000)) return false;
            ssize_t k = recv(fd, p, n, 0);
            if (k < 0 && errno == EINTR) continue;  // the engine's timer signal
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    void serve() {
        for (;;) {
            struct pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            if (p[0].revents & POLLIN) {
                bytes q(65535);
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                ssize_t n =
                    recvfrom(udp, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n > 0) {
                    q.resize(static_cast<size_t>(n));
                    bytes a = answer(q);
                    if (!a.empty())
                        sendto(udp, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from),
                               flen);
                }
            }
            if (p[1].revents & POLLIN) {
                int fd = accept(tcp, nullptr, nullptr);
                if (fd < 0) continue;
                uint8_t lb[2];
                while (readn(fd, lb, 2)) {
                    bytes q(static_cast<size_t>(lb[0] << 8 | lb[1]));
                    if (!readn(fd, q.data(), q.size())) break;
                    bytes a = answer(q);
                    uint8_t len[2] = {static_cast<uint8_t>(a.size() >> 8),
                                      static_cast<uint8_t>(a.size())};
                    if (send(fd, len, 2, MSG_NOSIGNAL) < 0 ||
                        send(fd, a.data(), a.size(), MSG_NOSIGNAL) < 0)
                        break;
                }
                close(fd);
            }
        }
    }

    Primary() {
        port = port_pair::open(&tcp, &udp, 8);
        if (port == 0) abort();
        th = std::thread([this] { serve(); });
        th.detach();
    }
};

struct World {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    dns_dispatch_t *v4 = nullptr;
    dns_requestmgr_t *rmgr = nullptr;
    dns_view_t *view = nullptr;
    dns_zonemgr_t *zmgr = nullptr;
    Primary *primary = nullptr;
    std::string file;
};

World *world() {
    static World *w = [] {
        auto *w = new World;
        dns_result_register();
        // Zones are freed on their tasks after the run that made them, so
        // they come from a context of their own, not the leak-checked one.
        FUZZ_CHECK(omu_mem_create(0, 0, &w->mctx) == OMU_R_SUCCESS);
        FUZZ_CHECK(dst_lib_init(w->mctx, nullptr, 0) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_taskmgr_create(w->mctx, 2, 0, &w->taskmgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_timermgr_create(w->mctx, &w->timermgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_socketmgr_create2(w->mctx, &w->sockmgr, 4096) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_dispatchmgr_create(w->mctx, nullptr, &w->dmgr) == OMU_R_SUCCESS);
        omu_sockaddr_t local;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&local, &lo, 0);
        FUZZ_CHECK(dns_dispatch_getudp(w->dmgr, w->sockmgr, w->taskmgr, &local, 4096, 100, 1024,
                                       17, 19, DNS_DISPATTR_UDP | DNS_DISPATTR_IPV4,
                                       DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 |
                                           DNS_DISPATTR_IPV6,
                                       &w->v4) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_requestmgr_create(w->mctx, w->timermgr, w->sockmgr, w->taskmgr, w->dmgr,
                                         w->v4, nullptr, &w->rmgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_view_create(w->mctx, 1, "_default", &w->view) == OMU_R_SUCCESS);
        w->view->requestmgr = w->rmgr;
        FUZZ_CHECK(dns_zonemgr_create(w->mctx, w->taskmgr, w->timermgr, w->sockmgr, &w->zmgr) ==
                   OMU_R_SUCCESS);
        dns_zonemgr_setserialqueryrate(w->zmgr, 1000000);
        w->primary = new Primary;

        char tmpl[] = "/tmp/zone_refresh_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        FUZZ_CHECK(fd >= 0);
        const char text[] =
            "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 100 3600 900 604800 300\n"
            "  NS ns1\nns1 A 192.0.2.1\n";
        FUZZ_CHECK(write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1));
        close(fd);
        w->file = tmpl;
        return w;
    }();
    return w;
}

// Whether the answer is one a refresh may take as "up to date": NOERROR,
// authoritative, and an SOA of example. at serial 100 in the answer.
bool up_to_date_answer(const bytes &wire) {
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    bytes copy = wire;
    omu_buffer_t b;
    omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
    bool ok = false;
    if (dns_message_parse(msg, &b, 0) == OMU_R_SUCCESS && msg->rcode == 0 &&
        (msg->flags & DNS_MESSAGEFLAG_AA) != 0) {
        for (omu_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER); r == OMU_R_SUCCESS;
             r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if (rds->type != dns_rdatatype_soa) continue;
                for (omu_result_t s = dns_rdataset_first(rds); s == OMU_R_SUCCESS;
                     s = dns_rdataset_next(rds)) {
                    dns_rdata_t rdata = DNS_RDATA_INIT;
                    dns_rdataset_current(rds, &rdata);
                    if (rdata.length >= 20 && dns_soa_getserial(&rdata) == 100) ok = true;
                }
            }
        }
    }
    dns_message_destroy(&msg);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    World *w = world();
    bool stub = (data[0] & 1) != 0;
    {
        std::lock_guard<std::mutex> g(w->primary->m);
        w->primary->input.assign(data + 1, data + size);
    }

    static unsigned char origin_wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_wire, offsets);
    dns_zone_t *zone = nullptr;
    FUZZ_CHECK(dns_zone_create(&zone, w->mctx) == OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, stub ? dns_zone_stub : dns_zone_slave);
    FUZZ_CHECK(dns_zone_setorigin(zone, &origin) == OMU_R_SUCCESS);
    if (!stub) {
        FUZZ_CHECK(dns_zone_setfile(zone, w->file.c_str()) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_zone_setjournal(zone, nullptr) == OMU_R_SUCCESS);
    }
    omu_sockaddr_t master;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    omu_sockaddr_fromin(&master, &lo, w->primary->port);
    FUZZ_CHECK(dns_zone_setmasters(zone, &master, 1) == OMU_R_SUCCESS);
    dns_zone_setview(zone, w->view);
    if (!stub) FUZZ_CHECK(dns_zone_load(zone) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zonemgr_managezone(w->zmgr, zone) == OMU_R_SUCCESS);

    // An expiry long past, so that any move shows.
    LOCK_ZONE(zone);
    omu_time_set(&zone->expiretime, 1, 0);
    omu_uint32_t oldexpire = 1;
    UNLOCK_ZONE(zone);
    dns_zone_refresh(zone);
    // A refresh ends when the callback has taken the answer (or, for an
    // answer the transport refuses, when its query times out: such an
    // input shows as slow, not as a finding).
    auto waiting = [zone] {
        LOCK_ZONE(zone);
        bool on = zone->statelist != nullptr;
        UNLOCK_ZONE(zone);
        return on;
    };
    (void)poll_peer::eventually(
        [&] { return !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH) || waiting(); },
        std::chrono::seconds(60));

    if (!stub) {
        LOCK_ZONE(zone);
        bool moved = omu_time_seconds(&zone->expiretime) != oldexpire;
        UNLOCK_ZONE(zone);
        if (moved) {
            bytes q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                       0, 0, 6, 0, 1};
            FUZZ_CHECK(up_to_date_answer(w->primary->answer(q)));
        }
    }
    // A zone that asked for a transfer leaves the waiting list first.
    LOCK_ZONE(zone);
    zone_unqueue_xfrin(zone);
    UNLOCK_ZONE(zone);
    dns_zonemgr_releasezone(w->zmgr, zone);
    dns_zone_detach(&zone);
    return 0;
}
