// Fuzz target of incoming NOTIFY: the first byte picks the sender (the
// secondary's primary on another port, a stranger, or the primary's
// address in IPv4-mapped form) and the rest is the message, parsed and
// handed to dns_zone_notifyreceive of a loaded secondary "example." at
// serial 100. Properties: no crash, no leak, the result is one of the four
// the caller turns into a response code, and the zone's data never changes.
#include <arpa/inet.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

dns_zone_t *secondary() {
    static dns_zone_t *zone = [] {
        char tmpl[] = "/tmp/zone_notify_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        const char text[] =
            "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 100 3600 900 604800 300\n"
            "  NS ns1\nns1 A 192.0.2.1\n";
        if (write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1)) abort();
        close(fd);
        static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
        static unsigned char offsets[] = {0, 8};
        dns_name_t origin = DNS_NAME_INITABSOLUTE(wire, offsets);
        dns_zone_t *z = nullptr;
        FUZZ_CHECK(dns_zone_create(&z, fuzz_mctx()) == OMU_R_SUCCESS);
        dns_zone_setclass(z, 1);
        dns_zone_settype(z, dns_zone_slave);
        FUZZ_CHECK(dns_zone_setorigin(z, &origin) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_zone_setfile(z, tmpl) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_zone_setjournal(z, nullptr) == OMU_R_SUCCESS);
        omu_sockaddr_t master;
        struct in_addr a;
        a.s_addr = htonl(0xc0000201);  // 192.0.2.1
        omu_sockaddr_fromin(&master, &a, 53);
        FUZZ_CHECK(dns_zone_setmasters(z, &master, 1) == OMU_R_SUCCESS);
        FUZZ_CHECK(dns_zone_load(z) == OMU_R_SUCCESS);
        unlink(tmpl);
        return z;
    }();
    return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    dns_result_register();
    dns_zone_t *zone = secondary();
    fuzz_leakcheck leaks;

    omu_sockaddr_t from;
    struct in_addr a;
    switch (data[0] % 3) {
        case 0:
            a.s_addr = htonl(0xc0000201);
            omu_sockaddr_fromin(&from, &a, 40000);
            break;
        case 1:
            a.s_addr = htonl(0xc6336401);  // 198.51.100.1
            omu_sockaddr_fromin(&from, &a, 53);
            break;
        default: {
            struct in6_addr m {};
            m.s6_addr[10] = m.s6_addr[11] = 0xff;
            m.s6_addr[12] = 192, m.s6_addr[13] = 0, m.s6_addr[14] = 2, m.s6_addr[15] = 1;
            omu_sockaddr_fromin6(&from, &m, 53);
            break;
        }
    }
    std::string wire(reinterpret_cast<const char *>(data + 1), size - 1);
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t b;
    omu_buffer_init(&b, wire.data(), static_cast<unsigned int>(wire.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(wire.size()));
    if (dns_message_parse(msg, &b, 0) == OMU_R_SUCCESS) {
        omu_result_t result = dns_zone_notifyreceive(zone, &from, msg);
        FUZZ_CHECK(result == OMU_R_SUCCESS || result == DNS_R_FORMERR || result == DNS_R_NOTIMP ||
                   result == DNS_R_REFUSED);
        omu_uint32_t serial = 0;
        FUZZ_CHECK(dns_zone_getserial2(zone, &serial) == OMU_R_SUCCESS && serial == 100);
    }
    dns_message_destroy(&msg);
    return 0;
}
