// Fuzz target of transfer and notify requests as they reach the name
// server over TCP: the input is one raw request message, sent with its
// length prefix on a connection to a listened address whose view serves a
// small zone with a journal (serial 1 to 2). A query the view answers goes
// behind it on the same connection. The properties: nothing crashes or
// asserts, every message before the sentinel's answer parses and has QR and
// the request's id, and the connection either answers the sentinel or is
// closed (an abandoned transfer ends its request).
#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <netinet/in.h>
#include <omu/entropy.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_wait.h"

// Until the server's counters are in the library this target counts into
// nothing; the real ones win when they are.
__attribute__((weak)) void ns_stats_increment(dns_nsstatscounter_t, omu_stats_t *) {}

namespace {

using Bytes = std::vector<uint8_t>;

const char kZoneV1[] =
    "$TTL 300\n"
    "@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
    "@ IN NS ns1\n"
    "ns1 IN A 192.0.2.1\n"
    "old IN A 192.0.2.99\n";
const char kZone[] =
    "$TTL 300\n"
    "@ IN SOA ns1 hostmaster 2 3600 900 604800 300\n"
    "@ IN NS ns1\n"
    "ns1 IN A 192.0.2.1\n"
    "www IN A 192.0.2.10\n"
    "www IN AAAA 2001:db8::10\n"
    "alias IN CNAME www\n"
    "*.wild IN TXT \"wild\"\n"
    "sub IN NS ns.sub\n"
    "ns.sub IN A 192.0.2.53\n"
    "mx IN MX 10 www\n";
const char kKeyName[] = "fuzz.key.";
const char kSecret[] = "fuzz-secret-0123456789abcdef0123";

struct Runtime {
    omu_mem_t *mctx = nullptr;
    ns_server_t server{};
    omu_entropy_t *entropy = nullptr;
    ns_interfacemgr_t *ifmgr = nullptr;
    dns_view_t *view = nullptr;
    dns_zone_t *zone = nullptr;
    omu_interface_t lo{};
    ns_fakeinterfaces fake{};
    in_port_t port = 0;
    std::string dir;

    Runtime() {
        dns_result_register();
        mctx = fuzz_mctx();
        ns_g_mctx = mctx;
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &ns_g_taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_timermgr_create(mctx, &ns_g_timermgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &ns_g_socketmgr) != OMU_R_SUCCESS) abort();
        if (dns_dispatchmgr_create(mctx, nullptr, &ns_g_dispatchmgr) != OMU_R_SUCCESS) abort();
        server.magic = NS_SERVER_MAGIC;
        server.mctx = mctx;
        if (omu_quota_init(&server.tcpquota, 10) != OMU_R_SUCCESS) abort();
        if (omu_quota_init(&server.recursionquota, 10) != OMU_R_SUCCESS) abort();
        if (omu_quota_init(&server.xfroutquota, 10) != OMU_R_SUCCESS) abort();
        if (dns_aclenv_init(mctx, &server.aclenv) != OMU_R_SUCCESS) abort();
        if (dns_rdatatypestats_create(mctx, &server.rcvquerystats) != OMU_R_SUCCESS) abort();
        if (dns_opcodestats_create(mctx, &server.opcodestats) != OMU_R_SUCCESS) abort();
        // The configuration load always makes one: TKEY queries use it.
        if (omu_entropy_create(mctx, &entropy) != OMU_R_SUCCESS) abort();
        if (dns_tkeyctx_create(mctx, entropy, &server.tkeyctx) != OMU_R_SUCCESS) abort();
        OMU_LIST_INIT(server.viewlist);
        ns_g_server = &server;
        make_view();
        open_interface();
    }

    void make_view() {
        char tmpl[] = "/tmp/xfrrequestfuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        std::ofstream(dir + "/example.db") << kZoneV1;
        if (dns_view_create(mctx, 1, "_default", &view) != OMU_R_SUCCESS) abort();
        dns_tsig_keyring_t *ring = nullptr;
        if (dns_tsigkeyring_create(mctx, &ring) != OMU_R_SUCCESS) abort();
        dns_view_setkeyring(view, ring);
        dns_fixedname_t fk, fo;
        dns_name_t *keyname = name(&fk, kKeyName), *origin = name(&fo, "example.");
        dns_tsigkey_t *k = nullptr;
        if (dns_tsigkey_create(keyname, dns_tsig_hmacsha256_name, (unsigned char *)kSecret,
                               int(strlen(kSecret)), false, nullptr, 0, 0, mctx, view->statickeys,
                               &k) != OMU_R_SUCCESS)
            abort();
        dns_tsigkey_detach(&k);
        if (dns_zone_create(&zone, mctx) != OMU_R_SUCCESS) abort();
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        if (dns_zone_setorigin(zone, origin) != OMU_R_SUCCESS) abort();
        if (dns_zone_setfile(zone, (dir + "/example.db").c_str()) != OMU_R_SUCCESS) abort();
        dns_zone_setview(zone, view);
        if (dns_view_addzone(view, zone) != OMU_R_SUCCESS) abort();
        view->transfer_format = dns_many_answers;
        dns_peer_t *peer = nullptr;
        omu_netaddr_t two;
        in_addr a2;
        a2.s_addr = htonl(0x7f000002);
        omu_netaddr_fromin(&two, &a2);
        if (dns_peer_new(mctx, &two, &peer) != OMU_R_SUCCESS ||
            dns_peer_settransferformat(peer, dns_one_answer) != OMU_R_SUCCESS)
            abort();
        dns_peerlist_addpeer(view->peers, peer);
        dns_peer_detach(&peer);
        dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
        if (dns_zone_load(zone) != OMU_R_SUCCESS) abort();
        // The reload of a changed file writes the difference to the journal.
        std::ofstream(dir + "/example.db", std::ios::trunc) << kZone;
        if (dns_zone_load(zone) != OMU_R_SUCCESS) abort();
        dns_view_freeze(view);
        OMU_LIST_APPEND(server.viewlist, view, link);
    }

    static dns_name_t *name(dns_fixedname_t *f, const char *text) {
        dns_fixedname_init(f);
        dns_name_t *n = dns_fixedname_name(f);
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text), unsigned(strlen(text)));
        omu_buffer_add(&src, unsigned(strlen(text)));
        if (dns_name_fromtext(n, &src, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        return n;
    }

    // One worker, one UDP socket, one client: requests are handled in
    // the order they were sent.
    void open_interface() {
        ns__interface_udpclients.store(1);
        for (int tries = 0; tries < 50 && port == 0; tries++) {
            int u = socket(AF_INET, SOCK_STREAM, 0);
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
        std::strcpy(lo.name, "lo");
        lo.af = AF_INET;
        in_addr a;
        inet_pton(AF_INET, "127.0.0.1", &a);
        omu_netaddr_fromin(&lo.address, &a);
        inet_pton(AF_INET, "255.0.0.0", &a);
        omu_netaddr_fromin(&lo.netmask, &a);
        fake = {&lo, 1, OMU_R_SUCCESS};
        ns_interfacemgr_setiterhook(ifmgr, &fake);
        ns_listenlist_t *l4 = nullptr, *l6 = nullptr;
        if (ns_listenlist_default(mctx, port, true, &l4) != OMU_R_SUCCESS ||
            ns_listenlist_default(mctx, port, false, &l6) != OMU_R_SUCCESS)
            abort();
        ns_interfacemgr_setlistenon4(ifmgr, l4);
        ns_interfacemgr_setlistenon6(ifmgr, l6);
        ns_listenlist_detach(&l4);
        ns_listenlist_detach(&l6);
        if (ns_interfacemgr_scan(ifmgr, false) != OMU_R_SUCCESS) abort();
        if (OMU_LIST_EMPTY(ifmgr->interfaces)) abort();
    }

    // A new connection for each run: a failed transfer closes its own.
    int connect_tcp(bool one_answer) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(one_answer ? 0x7f000002 : INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) abort();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || !fuzz_connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to))) abort();
        return fd;
    }
    static void send_msg(int fd, const uint8_t *data, size_t size) {
        Bytes b = {uint8_t(size >> 8), uint8_t(size & 0xff)};
        b.insert(b.end(), data, data + size);
        if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size())) abort();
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
            std::string path = "xfr_request-stall-" + std::to_string(i);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(recent[i].data()), long(recent[i].size()));
            fprintf(stderr, "input %zu of the last runs: %s\n", i, path.c_str());
        }
        // What the kernel holds for the listening port (local address,
        // queues, and the owning inode), in hexadecimal as it shows it.
        char hexport[8];
        snprintf(hexport, sizeof(hexport), ":%04X ", port);
        std::ifstream tcp("/proc/net/tcp");
        for (std::string line; std::getline(tcp, line);)
            if (line.find(hexport) != std::string::npos) fprintf(stderr, "%s\n", line.c_str());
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
        }
    }

    // Exactly n bytes; false at the end of the connection. A generous
    // bound on every wait stands for "the server hangs".
    bool read_exactly(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            bool ready = fuzz_readable(fd, 8000);
            if (!ready) dump_recent();
            FUZZ_CHECK(ready);
            ssize_t got;
            do
                got = ::recv(fd, p, n, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    // The next message, or nothing when the server closed the connection.
    bool recv_msg(int fd, Bytes *out) {
        uint8_t len[2];
        if (!read_exactly(fd, len, 2)) return false;
        out->resize((size_t(len[0]) << 8) | len[1]);
        return read_exactly(fd, out->data(), out->size());
    }

    ~Runtime() {
        ns_interfacemgr_shutdown(ifmgr);
        ns_interfacemgr_detach(&ifmgr);
        omu_taskmgr_destroy(&ns_g_taskmgr);
        OMU_LIST_UNLINK(server.viewlist, view, link);
        dns_view_detach(&view);
        dns_zone_setview(zone, nullptr);
        dns_zone_detach(&zone);
        omu_timermgr_destroy(&ns_g_timermgr);
        dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
        omu_socketmgr_destroy(&ns_g_socketmgr);
        dns_aclenv_destroy(&server.aclenv);
        omu_quota_destroy(&server.tcpquota);
        omu_quota_destroy(&server.recursionquota);
        omu_quota_destroy(&server.xfroutquota);
        dns_stats_detach(&server.rcvquerystats);
        dns_stats_detach(&server.opcodestats);
        dns_tkeyctx_destroy(&server.tkeyctx);
        omu_entropy_detach(&entropy);
        dst_lib_destroy();
        ns_g_server = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) abort();
    }
};

Runtime *g_rt = nullptr;

void teardown() {
    delete g_rt;
    g_rt = nullptr;
}

Runtime &rt() {
    if (g_rt == nullptr) {
        g_rt = new Runtime();
        atexit(teardown);
    }
    return *g_rt;
}

// The first question as its labels (lower-cased), type and class; false
// when the bytes hold none. Compression pointers are followed backwards,
// as the wire reader does (a pointer may even land in the header).
bool model_question(const Bytes &m, Bytes *out) {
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
Bytes sentinel(uint8_t hi) {
    return {hi,  0xed, 0x01, 0x00, 0, 1,   0,   0,   0,   0,   0,   0,   8, 's', 'e', 'n', 't',
            'i', 'n',  'e',  'l',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0,   16,  0,   1};
}

void check_answer(const Bytes &request, const Bytes &answer) {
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
    // In wire order, as a transfer's reader takes it: one message may
    // hold the same SOA at its start and its end.
    FUZZ_CHECK(dns_message_parse(msg, &b, DNS_MESSAGEPARSE_PRESERVEORDER) == OMU_R_SUCCESS);
    dns_message_destroy(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65535) return 0;
    Runtime &r = rt();
    r.remember(data, size);
    Bytes request(data, data + size);
    const Bytes s = sentinel(size >= 1 && data[0] == 0xfe ? 0xbe : 0xfe);
    Bytes sq;
    if (!model_question(s, &sq)) abort();
    // The id's low bit picks the packing: many records a message from
    // 127.0.0.1, one from 127.0.0.2 (a server entry of the view says so).
    int fd = r.connect_tcp(size >= 2 && (data[1] & 1) != 0);
    Runtime::send_msg(fd, data, size);
    // The client reads the next request of a connection only when the one
    // before has ended: every answer to the input comes first.
    Runtime::send_msg(fd, s.data(), s.size());
    for (Bytes a; r.recv_msg(fd, &a);) {
        Bytes aq;
        if (a.size() >= 12 && a[0] == s[0] && a[1] == s[1] && model_question(a, &aq) && aq == sq)
            break;
        check_answer(request, a);
    }
    close(fd);
    return 0;
}
