// Host address lists on a host whose IPv4 is switched off (before any
// probe of this process): an IPv4 literal becomes its IPv4-mapped IPv6
// address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <omu/net.h>
#include <omu/sockaddr.h>
#include <tarnlib/getaddresses.h>

#include <cstring>

namespace {

TEST(GetAddressesWithoutIpv4, Ipv4LiteralIsMapped) {
    omu_net_disableipv4();
    ASSERT_NE(omu_net_probeipv4(), OMU_R_SUCCESS);
    if (omu_net_probeipv6() != OMU_R_SUCCESS) GTEST_SKIP() << "no IPv6 either";
    omu_sockaddr_t addrs[1];
    int n = 0;
    ASSERT_EQ(tarnlib_getaddresses("127.0.0.1", 953, addrs, 1, &n), OMU_R_SUCCESS);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(addrs[0].type.sa.sa_family, AF_INET6);
    EXPECT_EQ(ntohs(addrs[0].type.sin6.sin6_port), 953);
    struct in6_addr mapped;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped), 1);
    EXPECT_EQ(memcmp(&addrs[0].type.sin6.sin6_addr, &mapped, sizeof(mapped)), 0);
}

}  // namespace
