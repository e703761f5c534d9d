// Fuzz target of the name server's request intake: the input is one raw
// datagram, sent over loopback to a listened address whose one client
// serves a small loaded view. The properties: nothing crashes or asserts,
// and every answer parses, has QR, the request's id, and either no
// question or the request's own (its first question first).
#include <fstream>

#include "fuzz_server.h"

namespace {

struct Runtime : fuzzsrv::Server {
    dns_zone_t *zone = nullptr;

    Runtime() : Server("ns_request") {
        std::ofstream(dir + "/example.db") << fuzzsrv::example_zone(1);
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
