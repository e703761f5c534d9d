// Interface enumeration over getifaddrs. The system's list is read once at
// creation; walking it yields the IPv6 entries first (when IPv6 works),
// then the IPv4 entries, skipping other families and unset addresses.
#include <omu/interfaceiter.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/net.h>
#include <omu/strerror.h>
#include <omu/util.h>

namespace {
constexpr uint32_t IFITER_MAGIC = OMU_MAGIC('I', 'F', 'I', 'T');
constexpr int MSGSET_IFITER = 7;
constexpr int MSG_GETIFCONFIG = 502;
}  // namespace

struct omu_interfaceiter {
    uint32_t magic;            // "IFIT"; cleared when destroyed
    omu_mem_t *mctx;           // memory of the iterator (not attached)
    int mode;                  // 4: IPv4 entries only; 6: IPv6 entries, then IPv4
    struct ifaddrs *ifaddrs;   // the snapshot taken at creation
    struct ifaddrs *pos;       // the entry the walk stands on
    int pass;                  // the family being walked: AF_INET6, then AF_INET
    omu_interface_t current;   // the entry returned by current
    omu_result_t result;       // of the last first/next; "failure" after creation
};

#define VALID_IFITER(t) OMU_MAGIC_VALID(t, IFITER_MAGIC)

namespace {

// A system socket address into a network address. An IPv6 link-local
// address without a scope identifier may carry its zone in bytes 2 and 3.
void get_addr(unsigned int family, omu_netaddr_t *dst, const struct sockaddr *src,
              const char *ifname) {
    memset(dst, 0, sizeof(*dst));
    dst->family = family;
    switch (family) {
        case AF_INET:
            memcpy(&dst->type.in, &reinterpret_cast<const struct sockaddr_in *>(src)->sin_addr, 4);
            break;
        case AF_INET6: {
            const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(src);
            memcpy(&dst->type.in6, &sin6->sin6_addr, 16);
            auto *b = reinterpret_cast<unsigned char *>(&dst->type.in6);
            if (sin6->sin6_scope_id != 0) {
                dst->zone = sin6->sin6_scope_id;
            } else if (IN6_IS_ADDR_LINKLOCAL(&dst->type.in6)) {
                uint16_t zone16 = uint16_t((b[2] << 8) | b[3]);
                if (zone16 != 0) {
                    dst->zone = zone16;
                    b[2] = 0;
                    b[3] = 0;
                } else if (ifname != nullptr) {
                    // Only scoped (link-local) addresses get a zone: a global
                    // address with one would compare unequal to itself as
                    // written in configuration.
                    unsigned int idx = if_nametoindex(ifname);
                    if (idx != 0) dst->zone = idx;
                }
            }
            break;
        }
        default: INSIST(0);
    }
}

bool all_zero(const omu_netaddr_t &na) {
    const auto *b = reinterpret_cast<const unsigned char *>(&na.type);
    unsigned int n = na.family == AF_INET ? 4 : 16;
    for (unsigned int i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

// Fills iter->current from the entry at pos: "success" or "ignore".
omu_result_t internal_current(omu_interfaceiter_t *iter) {
    const struct ifaddrs *ifa = iter->pos;
    if (ifa->ifa_addr == nullptr) return OMU_R_IGNORE;
    unsigned int family = ifa->ifa_addr->sa_family;
    if (family != unsigned(iter->pass)) return OMU_R_IGNORE;

    omu_interface_t *cur = &iter->current;
    memset(cur, 0, sizeof(*cur));
    cur->af = family;
    strncpy(cur->name, ifa->ifa_name, sizeof(cur->name) - 1);

    get_addr(family, &cur->address, ifa->ifa_addr, ifa->ifa_name);
    if (all_zero(cur->address)) return OMU_R_IGNORE;

    if ((ifa->ifa_flags & IFF_UP) != 0) cur->flags |= OMU_INTERFACEFLAG_UP;
    if ((ifa->ifa_flags & IFF_POINTOPOINT) != 0) cur->flags |= OMU_INTERFACEFLAG_POINTTOPOINT;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) cur->flags |= OMU_INTERFACEFLAG_LOOPBACK;

    if ((cur->flags & OMU_INTERFACEFLAG_POINTTOPOINT) != 0 && ifa->ifa_dstaddr != nullptr &&
        ifa->ifa_dstaddr->sa_family == family)
        get_addr(family, &cur->dstaddress, ifa->ifa_dstaddr, nullptr);

    if (ifa->ifa_netmask != nullptr) {
        get_addr(family, &cur->netmask, ifa->ifa_netmask, nullptr);
        cur->netmask.zone = 0;
    } else {
        cur->netmask.family = family;
    }
    return OMU_R_SUCCESS;
}

// Moves one entry on, switching from the IPv6 pass to the IPv4 pass at
// the end of the list: "success" or "no more".
omu_result_t internal_next(omu_interfaceiter_t *iter) {
    if (iter->pos != nullptr) iter->pos = iter->pos->ifa_next;
    if (iter->pos == nullptr && iter->pass == AF_INET6) {
        iter->pass = AF_INET;
        iter->pos = iter->ifaddrs;
    }
    return iter->pos == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t skip_ignored(omu_interfaceiter_t *iter, omu_result_t result) {
    while (result == OMU_R_SUCCESS) {
        if (iter->pos == nullptr) return OMU_R_NOMORE;
        if (internal_current(iter) != OMU_R_IGNORE) return OMU_R_SUCCESS;
        result = internal_next(iter);
    }
    return result;
}

}  // namespace

omu_result_t omu_interfaceiter_create(omu_mem_t *mctx, omu_interfaceiter_t **iterp) {
    REQUIRE(mctx != 0);
    REQUIRE(iterp != 0);
    REQUIRE(*iterp == 0);

    auto *iter = static_cast<omu_interfaceiter_t *>(omu_mem_get(mctx, sizeof(omu_interfaceiter_t)));
    if (iter == nullptr) return OMU_R_NOMEMORY;
    memset(iter, 0, sizeof(*iter));
    iter->mctx = mctx;
    iter->mode = omu_net_probeipv6() == OMU_R_SUCCESS ? 6 : 4;

    if (getifaddrs(&iter->ifaddrs) < 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_IFITER, MSG_GETIFCONFIG,
                                        "get interface configuration: %s"),
                         strbuf);
        omu_mem_put(mctx, iter, sizeof(*iter));
        return OMU_R_UNEXPECTED;
    }
    iter->result = OMU_R_FAILURE;
    iter->magic = IFITER_MAGIC;
    *iterp = iter;
    return OMU_R_SUCCESS;
}

omu_result_t omu_interfaceiter_first(omu_interfaceiter_t *iter) {
    REQUIRE(VALID_IFITER(iter));
    iter->pass = iter->mode == 6 ? AF_INET6 : AF_INET;
    iter->pos = iter->ifaddrs;
    omu_result_t result = OMU_R_SUCCESS;
    if (iter->pos == nullptr && iter->pass == AF_INET6) result = internal_next(iter);
    iter->result = skip_ignored(iter, result);
    return iter->result;
}

omu_result_t omu_interfaceiter_next(omu_interfaceiter_t *iter) {
    REQUIRE(VALID_IFITER(iter));
    REQUIRE(iter->result == 0);
    iter->result = skip_ignored(iter, internal_next(iter));
    return iter->result;
}

omu_result_t omu_interfaceiter_current(omu_interfaceiter_t *iter, omu_interface_t *ifdata) {
    REQUIRE(VALID_IFITER(iter));
    REQUIRE(iter->result == 0);
    memcpy(ifdata, &iter->current, sizeof(*ifdata));
    return OMU_R_SUCCESS;
}

void omu_interfaceiter_destroy(omu_interfaceiter_t **iterp) {
    REQUIRE(iterp != nullptr);
    omu_interfaceiter_t *iter = *iterp;
    REQUIRE(VALID_IFITER(iter));
    if (iter->ifaddrs != nullptr) freeifaddrs(iter->ifaddrs);
    iter->magic = 0;
    omu_mem_put(iter->mctx, iter, sizeof(*iter));
    *iterp = nullptr;
}
