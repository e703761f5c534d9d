// Socket addresses: construction, comparison, hashing and text forms.
#include <omu/sockaddr.h>

#include <cstdio>
#include <cstring>

#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/hash.h>
#include <omu/msgcat.h>

namespace {

// Builds, compares, hashes and prints a tagged union of IPv4, IPv6 and Unix-domain addresses. The
// builders zero the whole object before setting the family, the address and a length equal to the
// size of that family's structure. The other functions mostly switch on the stored family, so an
// object has to be built before it is read. Ports are kept in network byte order inside the
// structure and in host order at the function boundaries. Text output and the address class tests
// go through a temporary omu_netaddr_t, which does the work that depends on the address alone.
constexpr int MSGSET_NETADDR = 12;
constexpr int MSG_UNKNOWNADDR = 1001;
constexpr int MSGSET_SOCKADDR = 16;
constexpr int MSG_UNKNOWNFAMILY = 1301;

// Zeroing the whole object also sets the fields a builder doesn't mention, such as the port, the
// IPv6 scope and the padding. The link is initialised after the memset, which would otherwise
// overwrite it. Because the link is reset, don't rebuild an address that is still on a list.
void clear(omu_sockaddr_t *sa) {
    memset(sa, 0, sizeof(*sa));
    OMU_LINK_INIT(sa, link);
}

// Tells whether 16 address bytes have the form ::ffff:a.b.c.d, in which bytes 12 to 15 hold the
// IPv4 address.
bool v4mapped(const unsigned char *a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, 12) == 0;
}

// Being noreturn, this lets omu_sockaddr_getport end its default case without a return value.
[[noreturn]] void unknown_family(int family) {
    FATAL_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_SOCKADDR, MSG_UNKNOWNFAMILY,
                               "unknown address family: %d"),
                family);
}

}  // namespace

// The flags choose which parts must match; a part whose flag is absent is ignored. Length and
// family are compared whatever the flags, so an IPv4 address never equals its IPv4-mapped IPv6
// form here.
omu_boolean_t omu_sockaddr_compare(const omu_sockaddr_t *a, const omu_sockaddr_t *b,
                                   unsigned int flags) {
    REQUIRE(a != 0 && b != 0);
    if (a->length != b->length) return OMU_FALSE;
    if (a->type.sa.sa_family != b->type.sa.sa_family) return OMU_FALSE;
    switch (a->type.sa.sa_family) {
        case AF_INET:
            if ((flags & OMU_SOCKADDR_CMPADDR) != 0 &&
                memcmp(&a->type.sin.sin_addr, &b->type.sin.sin_addr, 4) != 0)
                return OMU_FALSE;
            if ((flags & OMU_SOCKADDR_CMPPORT) != 0 && a->type.sin.sin_port != b->type.sin.sin_port)
                return OMU_FALSE;
            break;
        case AF_INET6:
            if ((flags & OMU_SOCKADDR_CMPADDR) != 0 &&
                memcmp(&a->type.sin6.sin6_addr, &b->type.sin6.sin6_addr, 16) != 0)
                return OMU_FALSE;
            // Differing scopes fail the match unless CMPSCOPEZERO is also set and one of them is
            // zero, which then acts as a wildcard. With both flags, scopes 0 and 3 match while 2
            // and 3 don't; with CMPSCOPE alone, 0 and 3 differ as well.
            if ((flags & OMU_SOCKADDR_CMPSCOPE) != 0 &&
                a->type.sin6.sin6_scope_id != b->type.sin6.sin6_scope_id &&
                ((flags & OMU_SOCKADDR_CMPSCOPEZERO) == 0 ||
                 (a->type.sin6.sin6_scope_id != 0 && b->type.sin6.sin6_scope_id != 0)))
                return OMU_FALSE;
            if ((flags & OMU_SOCKADDR_CMPPORT) != 0 &&
                a->type.sin6.sin6_port != b->type.sin6.sin6_port)
                return OMU_FALSE;
            break;
        default:
            // Other families are compared byte by byte over the full length, ignoring the flags.
            // For Unix paths this includes the bytes after the terminator, so equal paths match
            // because the builder zeroed that tail.
            if (memcmp(&a->type, &b->type, a->length) != 0) return OMU_FALSE;
    }
    return OMU_TRUE;
}

// CMPSCOPEZERO is not passed, so a zero scope equals only another zero scope.
omu_boolean_t omu_sockaddr_equal(const omu_sockaddr_t *a, const omu_sockaddr_t *b) {
    return omu_sockaddr_compare(a, b,
                                OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPPORT | OMU_SOCKADDR_CMPSCOPE);
}

omu_boolean_t omu_sockaddr_eqaddr(const omu_sockaddr_t *a, const omu_sockaddr_t *b) {
    return omu_sockaddr_compare(a, b, OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPSCOPE);
}

omu_boolean_t omu_sockaddr_eqaddrprefix(const omu_sockaddr_t *a, const omu_sockaddr_t *b,
                                        unsigned int prefixlen) {
    omu_netaddr_t na, nb;
    omu_netaddr_fromsockaddr(&na, a);
    omu_netaddr_fromsockaddr(&nb, b);
    return omu_netaddr_eqprefix(&na, &nb, prefixlen);
}

omu_result_t omu_sockaddr_totext(const omu_sockaddr_t *sockaddr, omu_buffer_t *target) {
    REQUIRE(sockaddr != nullptr);
    // Five digits and a terminator, enough for the largest port, 65535.
    char pbuf[sizeof("65000")];
    switch (sockaddr->type.sa.sa_family) {
        case AF_INET: snprintf(pbuf, sizeof(pbuf), "%u", ntohs(sockaddr->type.sin.sin_port)); break;
        case AF_INET6:
            snprintf(pbuf, sizeof(pbuf), "%u", ntohs(sockaddr->type.sin6.sin6_port));
            break;
        default: return OMU_R_FAILURE;
    }
    size_t plen = strlen(pbuf);

    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, sockaddr);
    omu_result_t result = omu_netaddr_totext(&netaddr, target);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t avail;
    omu__buffer_availableregion(target, &avail);
    // The 2 covers '#' and the terminating NUL: port 53 gives plen 2 and needs 4 free bytes.
    if (avail.length < plen + 2) return OMU_R_NOSPACE;
    omu__buffer_putuint8(target, '#');
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(pbuf), unsigned(plen));
    // A terminator for callers that print the text, not counted as used.
    omu__buffer_availableregion(target, &avail);
    avail.base[0] = '\0';
    return OMU_R_SUCCESS;
}

// Always leaves a terminated string in the array. Any failure of omu_sockaddr_totext, lack of room
// included, replaces whatever was written with the fallback text, cut to size if necessary.
void omu_sockaddr_format(const omu_sockaddr_t *sa, char *array, unsigned int size) {
    REQUIRE(size >= 1);
    omu_buffer_t buf;
    omu__buffer_init(&buf, array, size);
    if (omu_sockaddr_totext(sa, &buf) == OMU_R_SUCCESS) return;
    snprintf(array, size,
             omu_msgcat_get(omu_msgcat, MSGSET_NETADDR, MSG_UNKNOWNADDR,
                            "<unknown address, family %u>"),
             unsigned(sa->type.sa.sa_family));
    array[size - 1] = '\0';
}

// Scope is not hashed, so IPv6 addresses that differ only in scope share a hash value and must be
// told apart by comparison. Pass address_only when the lookup ignores ports, as
// omu_sockaddr_eqaddr does; otherwise equal addresses with different ports would usually land
// apart.
unsigned int omu_sockaddr_hash(const omu_sockaddr_t *sockaddr, omu_boolean_t address_only) {
    REQUIRE(sockaddr != nullptr);
    const unsigned char *key;
    unsigned int length;
    in_port_t port = 0;
    switch (sockaddr->type.sa.sa_family) {
        case AF_INET:
            key = reinterpret_cast<const unsigned char *>(&sockaddr->type.sin.sin_addr);
            length = 4;
            port = ntohs(sockaddr->type.sin.sin_port);
            break;
        case AF_INET6: {
            const auto *a = reinterpret_cast<const unsigned char *>(&sockaddr->type.sin6.sin6_addr);
            if (v4mapped(a)) {
                key = a + 12;
                length = 4;
            } else {
                key = a;
                length = 16;
            }
            port = ntohs(sockaddr->type.sin6.sin6_port);
            break;
        }
        default:
            UNEXPECTED_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_SOCKADDR, MSG_UNKNOWNFAMILY,
                                            "unknown address family: %d"),
                             int(sockaddr->type.sa.sa_family));
            // An unknown family is reported, then hashed over its raw bytes for the stored length,
            // with port left at 0.
            key = reinterpret_cast<const unsigned char *>(&sockaddr->type);
            length = sockaddr->length;
            break;
    }
    unsigned int h = omu_hash_calc(key, length, OMU_TRUE);
    if (!address_only) {
        uint32_t p = port;
        h ^= omu_hash_calc(reinterpret_cast<const unsigned char *>(&p), sizeof(p), OMU_TRUE);
    }
    return h;
}

void omu_sockaddr_any(omu_sockaddr_t *sockaddr) {
    clear(sockaddr);
    sockaddr->type.sin.sin_family = AF_INET;
    sockaddr->type.sin.sin_addr.s_addr = INADDR_ANY;
    sockaddr->length = sizeof(sockaddr->type.sin);
}

void omu_sockaddr_any6(omu_sockaddr_t *sockaddr) {
    clear(sockaddr);
    sockaddr->type.sin6.sin6_family = AF_INET6;
    sockaddr->type.sin6.sin6_addr = in6addr_any;
    sockaddr->length = sizeof(sockaddr->type.sin6);
}

// The family is matched against the AF_ constants; any other value trips the assertion.
void omu_sockaddr_anyofpf(omu_sockaddr_t *sockaddr, int pf) {
    switch (pf) {
        case AF_INET: omu_sockaddr_any(sockaddr); break;
        case AF_INET6: omu_sockaddr_any6(sockaddr); break;
        default: INSIST(0);
    }
}

void omu_sockaddr_fromin(omu_sockaddr_t *sockaddr, const struct in_addr *ina, in_port_t port) {
    clear(sockaddr);
    sockaddr->type.sin.sin_family = AF_INET;
    sockaddr->type.sin.sin_addr = *ina;
    sockaddr->type.sin.sin_port = htons(port);
    sockaddr->length = sizeof(sockaddr->type.sin);
}

void omu_sockaddr_fromin6(omu_sockaddr_t *sockaddr, const struct in6_addr *ina6, in_port_t port) {
    clear(sockaddr);
    sockaddr->type.sin6.sin6_family = AF_INET6;
    sockaddr->type.sin6.sin6_addr = *ina6;
    sockaddr->type.sin6.sin6_port = htons(port);
    sockaddr->length = sizeof(sockaddr->type.sin6);
}

void omu_sockaddr_v6fromin(omu_sockaddr_t *sockaddr, const struct in_addr *ina, in_port_t port) {
    clear(sockaddr);
    sockaddr->type.sin6.sin6_family = AF_INET6;
    auto *a = reinterpret_cast<unsigned char *>(&sockaddr->type.sin6.sin6_addr);
    a[10] = 0xff;
    a[11] = 0xff;
    memcpy(a + 12, ina, 4);
    sockaddr->type.sin6.sin6_port = htons(port);
    sockaddr->length = sizeof(sockaddr->type.sin6);
}

void omu_sockaddr_fromnetaddr(omu_sockaddr_t *sockaddr, const omu_netaddr_t *na, in_port_t port) {
    clear(sockaddr);
    switch (na->family) {
        case AF_INET:
            sockaddr->type.sin.sin_family = AF_INET;
            sockaddr->type.sin.sin_addr = na->type.in;
            sockaddr->type.sin.sin_port = htons(port);
            sockaddr->length = sizeof(sockaddr->type.sin);
            break;
        case AF_INET6:
            sockaddr->type.sin6.sin6_family = AF_INET6;
            sockaddr->type.sin6.sin6_addr = na->type.in6;
            // The zone becomes the scope id, which omu_sockaddr_fromin6 by contrast leaves at
            // zero.
            sockaddr->type.sin6.sin6_scope_id = na->zone;
            sockaddr->type.sin6.sin6_port = htons(port);
            sockaddr->length = sizeof(sockaddr->type.sin6);
            break;
        default: INSIST(0);
    }
}

omu_result_t omu_sockaddr_frompath(omu_sockaddr_t *sockaddr, const char *path) {
    // Uses >= because the terminator needs a byte too. The test comes before clear(), so a path
    // that is too long leaves the sockaddr unchanged.
    if (strlen(path) >= sizeof(sockaddr->type.sunix.sun_path)) return OMU_R_NOSPACE;
    clear(sockaddr);
    sockaddr->type.sunix.sun_family = AF_UNIX;
    strcpy(sockaddr->type.sunix.sun_path, path);
    // The length is that of the whole structure, not of the path, so it is the same for every Unix
    // address.
    sockaddr->length = sizeof(sockaddr->type.sunix);
    return OMU_R_SUCCESS;
}

int omu_sockaddr_pf(const omu_sockaddr_t *sockaddr) { return sockaddr->type.sa.sa_family; }

// Only IPv4 and IPv6 have a port; for any other family, Unix included, this ends in the fatal
// error rather than being ignored.
void omu_sockaddr_setport(omu_sockaddr_t *sockaddr, in_port_t port) {
    switch (sockaddr->type.sa.sa_family) {
        case AF_INET: sockaddr->type.sin.sin_port = htons(port); break;
        case AF_INET6: sockaddr->type.sin6.sin6_port = htons(port); break;
        default: unknown_family(sockaddr->type.sa.sa_family);
    }
}

in_port_t omu_sockaddr_getport(const omu_sockaddr_t *sockaddr) {
    switch (sockaddr->type.sa.sa_family) {
        case AF_INET: return ntohs(sockaddr->type.sin.sin_port);
        case AF_INET6: return ntohs(sockaddr->type.sin6.sin6_port);
        default: unknown_family(sockaddr->type.sa.sa_family);
    }
}

// Families without an IP address answer false here, before any conversion to a netaddr is tried.
omu_boolean_t omu_sockaddr_ismulticast(const omu_sockaddr_t *sockaddr) {
    int f = sockaddr->type.sa.sa_family;
    if (f != AF_INET && f != AF_INET6) return OMU_FALSE;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sockaddr);
    return omu_netaddr_ismulticast(&na);
}

// Asked of IPv4 only: an IPv6 sockaddr gets false even when it holds a mapped IPv4 address.
omu_boolean_t omu_sockaddr_isexperimental(const omu_sockaddr_t *sockaddr) {
    if (sockaddr->type.sa.sa_family != AF_INET) return OMU_FALSE;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sockaddr);
    return omu_netaddr_isexperimental(&na);
}

omu_boolean_t omu_sockaddr_issitelocal(const omu_sockaddr_t *sockaddr) {
    if (sockaddr->type.sa.sa_family != AF_INET6) return OMU_FALSE;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sockaddr);
    return omu_netaddr_issitelocal(&na);
}

// As with the site-local test, only IPv6 can answer true; an IPv4 address gets false whatever its
// range.
omu_boolean_t omu_sockaddr_islinklocal(const omu_sockaddr_t *sockaddr) {
    if (sockaddr->type.sa.sa_family != AF_INET6) return OMU_FALSE;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sockaddr);
    return omu_netaddr_islinklocal(&na);
}
