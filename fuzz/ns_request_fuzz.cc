// Fuzz target of the name server's request intake: the input is one raw
// datagram, sent over loopback to a listened address whose one client
// serves a small loaded view. The properties: nothing crashes or asserts,
// and every answer parses, has QR, the request's id, and either no
// question or the request's own (its first question first).
#include <fstream>

#include "fuzz_server.h"

namespace {

const char kZone[] =
    "$TTL 300\n"
    "@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
    "@ IN NS ns1\n"
    "ns1 IN A 192.0.2.1\n"
    "www IN A 192.0.2.10\n"
    "www IN AAAA 2001:db8::10\n"
    "alias IN CNAME www\n"
    "*.wild IN TXT \"wild\"\n"
    "sub IN NS ns.sub\n"
    "ns.sub IN A 192.0.2.53\n"
    "mx IN MX 10 www\n";

struct Runtime : fuzzsrv::Server {
    dns_zone_t *zone = nullptr;

    Runtime() : Server("ns_request") {
        std::ofstream(dir + "/example.db") << kZone;
        create_view();
        zone = new_zone("example.", "example.db");
        if (dns_view_addzone(view, zone) != OMU_R_SUCCESS) abort();
        if (dns_zone_load(zone) != OMU_R_SUCCESS) abort();
        serve_view();
        open_peer();
        listen(SOCK_DGRAM);
    }

    ~Runtime() {
        stop_listening();
        destroy_tasks();
        drop_view();
        dns_zone_setview(zone, nullptr);
        dns_zone_detach(&zone);
        destroy_runtime();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;  // more than the client's receive buffer
    fuzzsrv::exchange_udp(fuzzsrv::runtime<Runtime>(), data, size);
    return 0;
}
