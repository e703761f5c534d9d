// The reverse-mapping name builder.
#include <dns/byaddr.h>
#include <omu/buffer.h>
#include <omu/util.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

omu_result_t dns_byaddr_createptrname2(const omu_netaddr_t *address, unsigned int options,
                                       dns_name_t *name) {
    REQUIRE(address != nullptr);
    REQUIRE(name != nullptr);
    // 32 nibbles of "x." and the suffix are well under this.
    char text[128];
    size_t len = 0;
    if (address->family == AF_INET) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address->type.in);
        len = static_cast<size_t>(
            snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]));
    } else if (address->family == AF_INET6) {
        static const char hex[] = "0123456789abcdef";
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address->type.in6);
        for (int i = 15; i >= 0; i--) {
            text[len++] = hex[b[i] & 0xf];
            text[len++] = '.';
            text[len++] = hex[(b[i] >> 4) & 0xf];
            text[len++] = '.';
        }
        const char *suffix = (options & DNS_BYADDROPT_IPV6INT) != 0 ? "ip6.int." : "ip6.arpa.";
        memcpy(text + len, suffix, strlen(suffix));
        len += strlen(suffix);
    } else {
        return OMU_R_NOTIMPLEMENTED;
    }
    omu_buffer_t source;
    omu_buffer_init(&source, text, static_cast<unsigned int>(len));
    omu_buffer_add(&source, static_cast<unsigned int>(len));
    return dns_name_fromtext(name, &source, dns_rootname, 0, nullptr);
}
