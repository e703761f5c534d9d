// Host address lists: literals of both families with their scopes, the
// length at which a text stops being tried as a literal, and names through
// the system resolver (localhost from the hosts file; no query leaves the
// host).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <omu/net.h>
#include <omu/sockaddr.h>
#include <tarnlib/getaddresses.h>

#include <string>

namespace {

TEST(GetAddresses, Ipv4Literal) {
    omu_sockaddr_t addrs[3];
    int n = -1;
    ASSERT_EQ(tarnlib_getaddresses("127.0.0.1", 953, addrs, 3, &n), OMU_R_SUCCESS);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(addrs[0].type.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(addrs[0].type.sin.sin_port), 953);
    EXPECT_EQ(addrs[0].type.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(GetAddresses, Ipv6LiteralsAndScopes) {
    if (omu_net_probeipv6() != OMU_R_SUCCESS) GTEST_SKIP() << "no IPv6";
    omu_sockaddr_t addrs[1];
    int n = -1;
    ASSERT_EQ(tarnlib_getaddresses("::1", 53, addrs, 1, &n), OMU_R_SUCCESS);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(addrs[0].type.sa.sa_family, AF_INET6);
    EXPECT_EQ(ntohs(addrs[0].type.sin6.sin6_port), 53);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 0u);

    ASSERT_EQ(tarnlib_getaddresses("fe80::1%0", 53, addrs, 1, &n), OMU_R_SUCCESS);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 0u);
    ASSERT_EQ(tarnlib_getaddresses("fe80::1%7", 53, addrs, 1, &n), OMU_R_SUCCESS);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 7u);
    unsigned int lo = if_nametoindex("lo");
    if (lo != 0) {
        ASSERT_EQ(tarnlib_getaddresses("fe80::1%lo", 53, addrs, 1, &n), OMU_R_SUCCESS);
        EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, lo);
    }
    n = -1;
    EXPECT_EQ(tarnlib_getaddresses("2001:db8::1%nosuch", 53, addrs, 1, &n), OMU_R_FAILURE);
    EXPECT_EQ(n, -1);  // a literal's failure leaves the count alone
}

TEST(GetAddresses, LongTextIsNotALiteral) {
    if (omu_net_probeipv6() != OMU_R_SUCCESS) GTEST_SKIP() << "no IPv6";
    // A numeric scope padded with zeros: at 127 characters it is read as
    // a literal and keeps its zone; at 128 it goes to the system resolver
    // (which reads numbers itself, without a query), whose addresses are
    // taken without a zone.
    omu_sockaddr_t addrs[1];
    int n = 0;
    std::string literal = "fe80::1%" + std::string(118, '0') + "7";
    ASSERT_EQ(literal.size(), 127u);
    ASSERT_EQ(tarnlib_getaddresses(literal.c_str(), 53, addrs, 1, &n), OMU_R_SUCCESS);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 7u);
    std::string longer = "fe80::1%" + std::string(119, '0') + "7";
    ASSERT_EQ(longer.size(), 128u);
    omu_result_t result = tarnlib_getaddresses(longer.c_str(), 53, addrs, 1, &n);
    if (result == OMU_R_SUCCESS) {
        EXPECT_EQ(addrs[0].type.sa.sa_family, AF_INET6);
        EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 0u);
    } else {
        // A resolver that refuses such a scope refuses it as a name.
        EXPECT_TRUE(result == OMU_R_NOTFOUND || result == OMU_R_FAILURE) << result;
    }
}

TEST(GetAddresses, NamesThroughTheResolver) {
    omu_sockaddr_t addrs[10];
    int n = 0;
    ASSERT_EQ(tarnlib_getaddresses("localhost", 8053, addrs, 10, &n), OMU_R_SUCCESS);
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++) {
        int f = addrs[i].type.sa.sa_family;
        ASSERT_TRUE(f == AF_INET || f == AF_INET6);
        EXPECT_EQ(omu_sockaddr_getport(&addrs[i]), 8053);
    }
    int one = 0;
    ASSERT_EQ(tarnlib_getaddresses("localhost", 1, addrs, 1, &one), OMU_R_SUCCESS);
    EXPECT_EQ(one, 1);
}

}  // namespace
