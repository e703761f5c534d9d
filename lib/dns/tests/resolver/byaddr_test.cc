// The reverse-mapping name builder: IPv4 octets reversed under
// in-addr.arpa. (RFC 1035 3.5), IPv6 nibbles reversed under ip6.arpa.
// (RFC 3596 2.5) or the old ip6.int., and other families refused.
#include <arpa/inet.h>
#include <dns/byaddr.h>
#include <dns/name.h>
#include <gtest/gtest.h>
#include <omu/result.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

// Returns the built name as text, or an empty string when the builder fails, in which case the
// name is never read. The builder's own result goes out through the pointer.
std::string build(int family, const char *text, unsigned int options, omu_result_t *result) {
    omu_netaddr_t na;
    memset(&na, 0, sizeof(na));
    na.family = static_cast<unsigned int>(family);
    // For other families the text is ignored and the address bytes stay zero from the memset.
    if (family == AF_INET || family == AF_INET6) {
        // inet_pton writes 4 or 16 bytes at the start of the address union, depending on the
        // family.
        EXPECT_EQ(1, inet_pton(family, text, &na.type));
    }
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    *result = dns_byaddr_createptrname2(&na, options, name);
    if (*result != OMU_R_SUCCESS) return "";
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return buf;
}

TEST(Byaddr, Names) {
    struct Case {
        int family;
        const char *addr;
        unsigned int options;
        const char *want;
    } cases[] = {
        {AF_INET, "192.0.2.1", 0, "1.2.0.192.in-addr.arpa"},
        {AF_INET, "10.0.0.255", DNS_BYADDROPT_IPV6INT, "255.0.0.10.in-addr.arpa"},
        // RFC 3596 2.5's example address.
        {AF_INET6, "4321:0:1:2:3:4:567:89ab", 0,
         "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa"},
        {AF_INET6, "::1", DNS_BYADDROPT_IPV6INT,
         "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.int"},
    };
    for (const Case &c : cases) {
        omu_result_t result;
        EXPECT_EQ(c.want, build(c.family, c.addr, c.options, &result)) << c.addr;
        EXPECT_EQ(OMU_R_SUCCESS, result);
    }
}

TEST(Byaddr, OtherFamilyIsNotImplemented) {
    omu_result_t result;
    build(AF_UNIX, "", 0, &result);
    EXPECT_EQ(OMU_R_NOTIMPLEMENTED, result);
}

}  // namespace
