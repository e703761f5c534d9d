// Network capability probes: which socket families work, whether IPv6
// sockets take the IPv6-only and packet-information options, and the UDP
// source-port range.
#include <omu/net.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>
#include <omu/thread.h>

namespace {

omu_result_t ipv4_result = OMU_R_NOTFOUND;
omu_result_t ipv6_result = OMU_R_NOTFOUND;
omu_result_t unix_result = OMU_R_NOTFOUND;
omu_result_t ipv6only_result = OMU_R_NOTFOUND;
omu_result_t ipv6pktinfo_result = OMU_R_NOTFOUND;
omu_once_t once = OMU_ONCE_INIT;
omu_once_t once_ipv6only = OMU_ONCE_INIT;
omu_once_t once_ipv6pktinfo = OMU_ONCE_INIT;

const char *failed() {
    return omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed");
}

// A socket that cannot be opened for a reason other than a missing family.
omu_result_t socket_failure(int err) {
    char strbuf[OMU_STRERRORSIZE];
    omu__strerror(err, strbuf, sizeof(strbuf));
    UNEXPECTED_ERROR("socket() %s: %s", failed(), strbuf);
    return OMU_R_UNEXPECTED;
}

void log_nov6(const char *why) {
    omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_ERROR, "%s",
                  why);
    omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_ERROR,
                  "IPv6 is not supported.");
}

omu_result_t try_proto(int domain) {
    int s = socket(domain, SOCK_STREAM, 0);
    if (s == -1) {
        switch (errno) {
            case EAFNOSUPPORT:
            case EPROTONOSUPPORT:
            case EINVAL: return OMU_R_NOTFOUND;
            default: return socket_failure(errno);
        }
    }
    omu_result_t result = OMU_R_SUCCESS;
    if (domain == PF_INET6) {
        struct sockaddr_in6 sin6;
        socklen_t len = sizeof(sin6);
        if (getsockname(s, reinterpret_cast<struct sockaddr *>(&sin6), &len) < 0) {
            log_nov6("retrieving the address of an IPv6 socket from the kernel failed.");
            result = OMU_R_NOTFOUND;
        } else if (len != sizeof(sin6)) {
            log_nov6("IPv6 structures in kernel and user space do not match.");
            result = OMU_R_NOTFOUND;
        }
    }
    close(s);
    return result;
}

void initialize_action() {
    ipv4_result = try_proto(PF_INET);
    ipv6_result = try_proto(PF_INET6);
    unix_result = try_proto(PF_UNIX);
}

void initialize() { RUNTIME_CHECK(omu_once_do(&once, initialize_action) == OMU_R_SUCCESS); }

// Opens a socket of `type` and sets an IPv6 option to 1 on it.
omu_result_t try_option(int type, int option) {
    int s = socket(PF_INET6, type, type == SOCK_DGRAM ? IPPROTO_UDP : 0);
    if (s == -1) return socket_failure(errno);
    int on = 1;
    omu_result_t result =
        setsockopt(s, IPPROTO_IPV6, option, &on, sizeof(on)) < 0 ? OMU_R_NOTFOUND : OMU_R_SUCCESS;
    close(s);
    return result;
}

void try_ipv6only() {
    initialize();
    if (ipv6_result != OMU_R_SUCCESS) {
        ipv6only_result = ipv6_result;
        return;
    }
    ipv6only_result = try_option(SOCK_STREAM, IPV6_V6ONLY);
    if (ipv6only_result == OMU_R_SUCCESS) ipv6only_result = try_option(SOCK_DGRAM, IPV6_V6ONLY);
}

void try_ipv6pktinfo() {
    initialize();
    if (ipv6_result != OMU_R_SUCCESS) {
        ipv6pktinfo_result = ipv6_result;
        return;
    }
    ipv6pktinfo_result = try_option(SOCK_DGRAM, IPV6_RECVPKTINFO);
}

}  // namespace

omu_result_t omu_net_probeipv4(void) {
    initialize();
    return ipv4_result;
}

omu_result_t omu_net_probeipv6(void) {
    initialize();
    return ipv6_result;
}

omu_result_t omu_net_probeunix(void) {
    initialize();
    return unix_result;
}

omu_result_t omu_net_probe_ipv6only(void) {
    RUNTIME_CHECK(omu_once_do(&once_ipv6only, try_ipv6only) == OMU_R_SUCCESS);
    return ipv6only_result;
}

omu_result_t omu_net_probe_ipv6pktinfo(void) {
    RUNTIME_CHECK(omu_once_do(&once_ipv6pktinfo, try_ipv6pktinfo) == OMU_R_SUCCESS);
    return ipv6pktinfo_result;
}

void omu_net_disableipv4(void) {
    initialize();
    if (ipv4_result == OMU_R_SUCCESS) ipv4_result = OMU_R_DISABLED;
}

void omu_net_disableipv6(void) {
    initialize();
    if (ipv6_result == OMU_R_SUCCESS) ipv6_result = OMU_R_DISABLED;
}

void omu_net_enableipv4(void) {
    initialize();
    if (ipv4_result == OMU_R_DISABLED) ipv4_result = OMU_R_SUCCESS;
}

void omu_net_enableipv6(void) {
    initialize();
    if (ipv6_result == OMU_R_DISABLED) ipv6_result = OMU_R_SUCCESS;
}

omu_result_t omu_net_getudpportrange(int af, in_port_t *low, in_port_t *high) {
    (void)af;
    REQUIRE(low != 0 && high != 0);
    *low = 1024;
    *high = 65535;
    return OMU_R_SUCCESS;
}
