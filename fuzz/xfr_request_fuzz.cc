// Fuzz target of transfer and notify requests as they reach the name
// server over TCP: the input is one raw request message, sent with its
// length prefix on a connection to a listened address whose view serves a
// small zone with a journal (serial 1 to 2). A query the view answers goes
// behind it on the same connection. The properties: nothing crashes or
// asserts, every message before the sentinel's answer parses and has QR and
// the request's id, and the connection either answers the sentinel or is
// closed (an abandoned transfer ends its request).
#include <dns/peer.h>

#include <fstream>

#include "fuzz_server.h"

namespace {

using fuzzsrv::Bytes;

const char kZoneV1[] =
    "$TTL 300\n"
    "@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
    "@ IN NS ns1\n"
    "ns1 IN A 192.0.2.1\n"
    "old IN A 192.0.2.99\n";

struct Runtime : fuzzsrv::Server {
    dns_zone_t *zone = nullptr;
    // The zone is managed as the server's zones are: a request that runs
    // on the zone's task (an UPDATE over the same connection) finds one.
    dns_zonemgr_t *zmgr = nullptr;

    Runtime() : Server("xfr_request") {
        make_view();
        listen(SOCK_STREAM);
    }

    void make_view() {
        std::ofstream(dir + "/example.db") << kZoneV1;
        if (dns_zonemgr_create(mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &zmgr) !=
            OMU_R_SUCCESS)
            abort();
        create_view();
        zone = new_zone("example.", "example.db");
        // Loopback only: no NOTIFY leaves for the zone's servers.
        dns_zone_setnotifytype(zone, dns_notifytype_no);
        if (dns_view_addzone(view, zone) != OMU_R_SUCCESS) abort();
        view->transfer_format = dns_many_answers;
        dns_peer_t *entry = nullptr;
        omu_netaddr_t two;
        in_addr a2;
        a2.s_addr = htonl(0x7f000002);
        omu_netaddr_fromin(&two, &a2);
        if (dns_peer_new(mctx, &two, &entry) != OMU_R_SUCCESS ||
            dns_peer_settransferformat(entry, dns_one_answer) != OMU_R_SUCCESS)
            abort();
        dns_peerlist_addpeer(view->peers, entry);
        dns_peer_detach(&entry);
        dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
        if (dns_zone_load(zone) != OMU_R_SUCCESS) abort();
        // The reload of a changed file writes the difference to the journal.
        std::ofstream(dir + "/example.db", std::ios::trunc) << fuzzsrv::example_zone(2);
        if (dns_zone_load(zone) != OMU_R_SUCCESS) abort();
        // Managed once loaded: both loads stay synchronous.
        if (dns_zonemgr_managezone(zmgr, zone) != OMU_R_SUCCESS) abort();
        serve_view();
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
        // Our close ends the connection with a reset: the side that closes
        // first keeps the TIME-WAIT, and ours, on an address and port of
        // 127.0.0.x, could collide with a later bind of a test. The server
        // sees the reset once it is done with the input.
        linger l{1, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0) abort();
        return fd;
    }
    static void send_msg(int fd, const uint8_t *data, size_t size) {
        Bytes b = {uint8_t(size >> 8), uint8_t(size & 0xff)};
        b.insert(b.end(), data, data + size);
        if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size())) abort();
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
        stop_listening();
        // The zone leaves its manager and goes (on its task) before the
        // tasks do.
        dns_zonemgr_releasezone(zmgr, zone);
        dns_zonemgr_shutdown(zmgr);
        drop_view();
        dns_zone_setview(zone, nullptr);
        dns_zone_detach(&zone);
        dns_zonemgr_detach(&zmgr);
        destroy_tasks();
        destroy_runtime();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65535) return 0;
    Runtime &r = fuzzsrv::runtime<Runtime>();
    r.remember(data, size);
    Bytes request(data, data + size);
    const Bytes s = fuzzsrv::sentinel_for(data, size);
    Bytes sq;
    if (!fuzzsrv::model_question(s, &sq)) abort();
    // The id's low bit picks the packing: many records a message from
    // 127.0.0.1, one from 127.0.0.2 (a server entry of the view says so).
    int fd = r.connect_tcp(size >= 2 && (data[1] & 1) != 0);
    Runtime::send_msg(fd, data, size);
    // The client reads the next request of a connection only when the one
    // before has ended: every answer to the input comes first.
    Runtime::send_msg(fd, s.data(), s.size());
    for (Bytes a; r.recv_msg(fd, &a);) {
        if (fuzzsrv::is_sentinel_answer(a, s, sq)) break;
        // In wire order, as a transfer's reader takes it: one message may
        // hold the same SOA at its start and its end.
        fuzzsrv::check_answer(request, a, DNS_MESSAGEPARSE_PRESERVEORDER);
    }
    close(fd);
    return 0;
}
