// Host address lists: literals first, then the system resolver.
#include <netdb.h>
#include <omu/assertions.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <sys/socket.h>
#include <tarnlib/getaddresses.h>

#include <cstring>

// Reads hostname as IPv4 text, then as IPv6 text with an optional % scope, and hands anything else
// to getaddrinfo. The two probes made first decide how an IPv4 literal is stored, whether an IPv6
// literal is accepted and which family the resolver is asked for. *addrcount is written once a
// literal is accepted or the resolver has answered, so earlier error returns leave it untouched.
omu_result_t tarnlib_getaddresses(const char *hostname, in_port_t port, omu_sockaddr_t *addrs,
                                  int addrsize, int *addrcount) {
    REQUIRE(hostname != nullptr);
    REQUIRE(addrs != nullptr);
    REQUIRE(addrcount != nullptr);
    REQUIRE(addrsize > 0);

    bool have_ipv4 = omu_net_probeipv4() == OMU_R_SUCCESS;
    bool have_ipv6 = omu_net_probeipv6() == OMU_R_SUCCESS;

    struct in_addr in4;
    if (omu_net_pton(AF_INET, hostname, &in4) == 1) {
        if (have_ipv4)
            omu_sockaddr_fromin(&addrs[0], &in4, port);
        else
            omu_sockaddr_v6fromin(&addrs[0], &in4, port);
        *addrcount = 1;
        return OMU_R_SUCCESS;
    }

    // 127 characters and the terminator exactly fill tmpbuf, the bound the strcpy relies on;
    // longer text goes straight to the resolver.
    if (strlen(hostname) <= 127) {
        char tmpbuf[128];
        strcpy(tmpbuf, hostname);
        char *scope = strchr(tmpbuf, '%');
        // Cuts the copy in two: "fe80::1%7" becomes "fe80::1" with scope at "7". hostname itself
        // stays whole for the resolver.
        if (scope != nullptr) *scope++ = '\0';
        struct in6_addr in6;
        if (omu_net_pton(AF_INET6, tmpbuf, &in6) == 1) {
            if (!have_ipv6) return OMU_R_FAMILYNOSUPPORT;
            uint32_t zone = 0;
            if (scope != nullptr) {
                omu_result_t result = omu_netscope_pton(AF_INET6, scope, &in6, &zone);
                if (result != OMU_R_SUCCESS) return result;
            }
            omu_netaddr_t na;
            omu_netaddr_fromin6(&na, &in6);
            omu_netaddr_setzone(&na, zone);
            omu_sockaddr_fromnetaddr(&addrs[0], &na, port);
            *addrcount = 1;
            return OMU_R_SUCCESS;
        }
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // With neither family available this branch wins, and IPv4 is asked for.
    if (!have_ipv6)
        hints.ai_family = PF_INET;
    else if (!have_ipv4)
        hints.ai_family = PF_INET6;
    else {
        hints.ai_family = PF_UNSPEC;
        hints.ai_flags = AI_ADDRCONFIG;
    }
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai_list = nullptr;
    int err = getaddrinfo(hostname, nullptr, &hints, &ai_list);
    // ai_flags is nonzero only when both families were found, so a resolver that rejects
    // AI_ADDRCONFIG gets one retry without it.
    if (err == EAI_BADFLAGS && hints.ai_flags != 0) {
        hints.ai_flags = 0;
        err = getaddrinfo(hostname, nullptr, &hints, &ai_list);
    }
    if (err != 0) {
        switch (err) {
            case EAI_NONAME:
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
            case EAI_NODATA:
#endif
                return OMU_R_NOTFOUND;
            default:
                return OMU_R_FAILURE;
        }
    }

    int i = 0;
    for (struct addrinfo *ai = ai_list; ai != nullptr && i < addrsize; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
            omu_sockaddr_fromin(&addrs[i], &sin->sin_addr, port);
        } else if (ai->ai_family == AF_INET6) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr);
            omu_sockaddr_fromin6(&addrs[i], &sin6->sin6_addr, port);
        } else {
            // Skips the i++ below, so other families leave no gap in addrs and use up none of
            // addrsize.
            continue;
        }
        i++;
    }
    freeaddrinfo(ai_list);
    *addrcount = i;
    return i == 0 ? OMU_R_NOTFOUND : OMU_R_SUCCESS;
}
