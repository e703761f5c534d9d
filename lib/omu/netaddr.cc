// Network addresses: construction, comparison, prefixes and text forms.
#include <omu/netaddr.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/msgcat.h>
#include <omu/sockaddr.h>

namespace {

// Catalogue set and message of the fallback text of the format operations.
constexpr int MSGSET_NETADDR = 12;
constexpr int MSG_UNKNOWNADDR = 1001;

// Views the address from its first byte. IPv4 and IPv6 addresses are both held in network order,
// so byte 0 is the most significant and the prefix and class tests below can work byte by byte for
// either family.
const unsigned char *bytes(const omu_netaddr_t *na) {
    return reinterpret_cast<const unsigned char *>(&na->type);
}

}  // namespace

// The zone takes part for every family, so fe80::1 in zone 1 differs from fe80::1 in zone 2. A
// family outside the three cases compares unequal, even to itself.
omu_boolean_t omu_netaddr_equal(const omu_netaddr_t *a, const omu_netaddr_t *b) {
    REQUIRE(a != nullptr && b != nullptr);
    if (a->family != b->family || a->zone != b->zone) return OMU_FALSE;
    switch (a->family) {
        case AF_INET: return memcmp(&a->type.in, &b->type.in, 4) == 0;
        case AF_INET6: return memcmp(&a->type.in6, &b->type.in6, 16) == 0;
        case AF_UNIX: return strcmp(a->type.un, b->type.un) == 0;
        default: return OMU_FALSE;
    }
}

// Compares only the leading prefixlen bits: whole bytes with memcmp, then the remaining bits of
// the next byte under a mask. A length of 0 matches any two IPv4 or any two IPv6 addresses whose
// zones pass the test; other families never match.
omu_boolean_t omu_netaddr_eqprefix(const omu_netaddr_t *a, const omu_netaddr_t *b,
                                   unsigned int prefixlen) {
    REQUIRE(a != nullptr && b != nullptr);
    if (a->family != b->family) return OMU_FALSE;
    // The zone test is one-sided: b with zone 0 matches a in any zone, but b with a zone needs the
    // same one in a. Swapping the arguments can therefore change the answer.
    if (a->zone != b->zone && b->zone != 0) return OMU_FALSE;
    unsigned int ipbytes;
    switch (a->family) {
        case AF_INET: ipbytes = 4; break;
        case AF_INET6: ipbytes = 16; break;
        default: return OMU_FALSE;
    }
    // Too long a prefix is cut to the full address, which also keeps the byte reads below inside
    // it.
    if (prefixlen > ipbytes * 8) prefixlen = ipbytes * 8;
    unsigned int nbytes = prefixlen / 8, nbits = prefixlen % 8;
    if (nbytes > 0 && memcmp(bytes(a), bytes(b), nbytes) != 0) return OMU_FALSE;
    if (nbits > 0) {
        unsigned int mask = (0xffu << (8 - nbits)) & 0xffu;
        if ((bytes(a)[nbytes] & mask) != (bytes(b)[nbytes] & mask)) return OMU_FALSE;
    }
    return OMU_TRUE;
}

// Appends the text without a terminating null, so a caller who wants a C string must add one, as
// omu_netaddr_format does.
omu_result_t omu_netaddr_totext(const omu_netaddr_t *netaddr, omu_buffer_t *target) {
    REQUIRE(netaddr != nullptr);
    char abuf[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    char zbuf[sizeof("%4294967295")];
    const char *r = nullptr;
    size_t zlen = 0;
    switch (netaddr->family) {
        case AF_INET: r = inet_ntop(AF_INET, &netaddr->type.in, abuf, sizeof(abuf)); break;
        case AF_INET6:
            r = inet_ntop(AF_INET6, &netaddr->type.in6, abuf, sizeof(abuf));
            // Zone 0 means no zone and prints nothing; zone 3 gives a "%3" suffix. It is built
            // apart from the address so that both lengths are known before anything is written.
            if (r != nullptr && netaddr->zone != 0) {
                int n = snprintf(zbuf, sizeof(zbuf), "%%%u", netaddr->zone);
                if (n < 0 || size_t(n) >= sizeof(zbuf)) return OMU_R_FAILURE;
                zlen = size_t(n);
            }
            break;
        case AF_UNIX: r = netaddr->type.un; break;
        default: return OMU_R_FAILURE;
    }
    if (r == nullptr) return OMU_R_FAILURE;

    size_t alen = strlen(r);
    omu_region_t avail;
    omu__buffer_availableregion(target, &avail);
    // Address and zone are checked together, before the first put, so a short buffer is left
    // untouched rather than holding half the text.
    if (alen + zlen > avail.length) return OMU_R_NOSPACE;
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(r), unsigned(alen));
    if (zlen > 0) omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(zbuf), unsigned(zlen));
    return OMU_R_SUCCESS;
}

// Always leaves some terminated text in array: the address if it fits with its null, otherwise the
// fallback message, cut to size if need be.
void omu_netaddr_format(const omu_netaddr_t *na, char *array, unsigned int size) {
    REQUIRE(size >= 1);
    omu_buffer_t buf;
    omu__buffer_init(&buf, array, size);
    omu_result_t result = omu_netaddr_totext(na, &buf);
    if (result == OMU_R_SUCCESS) {
        omu_region_t avail;
        omu__buffer_availableregion(&buf, &avail);
        if (avail.length >= 1) {
            omu__buffer_putuint8(&buf, 0);
            return;
        }
    }
    snprintf(array, size,
             omu_msgcat_get(omu_msgcat, MSGSET_NETADDR, MSG_UNKNOWNADDR,
                            "<unknown address, family %u>"),
             na->family);
    array[size - 1] = '\0';
}

// Succeeds only if every bit after the prefix is zero, that is, if the address is a proper network
// address for that length.
omu_result_t omu_netaddr_prefixok(const omu_netaddr_t *na, unsigned int prefixlen) {
    REQUIRE(na != nullptr);
    unsigned int ipbytes;
    switch (na->family) {
        case AF_INET:
            if (prefixlen > 32) return OMU_R_RANGE;
            ipbytes = 4;
            break;
        case AF_INET6:
            if (prefixlen > 128) return OMU_R_RANGE;
            ipbytes = 16;
            break;
        default: return OMU_R_NOTIMPLEMENTED;
    }
    const unsigned char *p = bytes(na);
    unsigned int nbytes = prefixlen / 8, nbits = prefixlen % 8;
    if (nbits != 0) {
        if ((p[nbytes] & (0xffu >> nbits)) != 0) return OMU_R_FAILURE;
        nbytes++;
    }
    for (unsigned int i = nbytes; i < ipbytes; i++)
        if (p[i] != 0) return OMU_R_FAILURE;
    return OMU_R_SUCCESS;
}

omu_result_t omu_netaddr_masktoprefixlen(const omu_netaddr_t *s, unsigned int *lenp) {
    REQUIRE(s != nullptr && lenp != nullptr);
    unsigned int ipbytes;
    switch (s->family) {
        case AF_INET: ipbytes = 4; break;
        case AF_INET6: ipbytes = 16; break;
        default: return OMU_R_NOTIMPLEMENTED;
    }
    const unsigned char *p = bytes(s);
    unsigned int i = 0, nbits = 0;
    while (i < ipbytes && p[i] == 0xff) i++;
    if (i < ipbytes) {
        unsigned int c = p[i];
        // Shifts the ones out at the top, so whatever is left in c afterwards is a one that
        // followed a zero.
        while ((c & 0x80) != 0 && nbits < 8) {
            c = (c << 1) & 0xff;
            nbits++;
        }
        if (c != 0) return OMU_R_MASKNONCONTIG;
        for (unsigned int j = i + 1; j < ipbytes; j++)
            if (p[j] != 0) return OMU_R_MASKNONCONTIG;
    }
    *lenp = i * 8 + nbits;
    return OMU_R_SUCCESS;
}

void omu_netaddr_fromin(omu_netaddr_t *netaddr, const struct in_addr *ina) {
    // Clearing the whole structure also sets the zone to 0, which omu_netaddr_equal compares.
    memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET;
    netaddr->type.in = *ina;
}

void omu_netaddr_fromin6(omu_netaddr_t *netaddr, const struct in6_addr *ina6) {
    memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET6;
    netaddr->type.in6 = *ina6;
}

omu_result_t omu_netaddr_frompath(omu_netaddr_t *netaddr, const char *path) {
    // Leaves room for the null that strcpy adds. The test comes before the memset, so a path that
    // is too long leaves *netaddr unchanged.
    if (strlen(path) > sizeof(netaddr->type.un) - 1) return OMU_R_NOSPACE;
    memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_UNIX;
    strcpy(netaddr->type.un, path);
    return OMU_R_SUCCESS;
}

void omu_netaddr_any(omu_netaddr_t *netaddr) {
    memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET;
    netaddr->type.in.s_addr = INADDR_ANY;
}

void omu_netaddr_any6(omu_netaddr_t *netaddr) {
    memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET6;
    netaddr->type.in6 = in6addr_any;
}

void omu_netaddr_setzone(omu_netaddr_t *netaddr, uint32_t zone) {
    // Only IPv6 addresses may carry a zone; the other constructors leave it 0.
    REQUIRE(netaddr->family == AF_INET6);
    netaddr->zone = zone;
}

uint32_t omu_netaddr_getzone(const omu_netaddr_t *netaddr) { return netaddr->zone; }

void omu_netaddr_fromsockaddr(omu_netaddr_t *t, const omu_sockaddr_t *s) {
    memset(t, 0, sizeof(*t));
    int family = s->type.sa.sa_family;
    t->family = unsigned(family);
    switch (family) {
        case AF_INET:
            t->type.in = s->type.sin.sin_addr;
            t->zone = 0;
            break;
        case AF_INET6:
            memcpy(&t->type.in6, &s->type.sin6.sin6_addr, 16);
            // The socket address's scope id becomes the zone, so addresses taken from sockets on
            // different links stay distinct.
            t->zone = s->type.sin6.sin6_scope_id;
            break;
        case AF_UNIX:
            memcpy(t->type.un, s->type.sunix.sun_path, sizeof(t->type.un));
            t->zone = 0;
            break;
        // Any family but these three is a caller error and trips the assertion instead of
        // returning a result.
        default: INSIST(0);
    }
}

void omu_netaddr_fromv4mapped(omu_netaddr_t *t, const omu_netaddr_t *s) {
    REQUIRE(s->family == AF_INET6);
    REQUIRE(IN6_IS_ADDR_V4MAPPED(&s->type.in6));
    memset(t, 0, sizeof(*t));
    t->family = AF_INET;
    memcpy(&t->type.in, reinterpret_cast<const unsigned char *>(&s->type.in6) + 12, 4);
}

omu_boolean_t omu_netaddr_ismulticast(const omu_netaddr_t *na) {
    switch (na->family) {
        case AF_INET: return (bytes(na)[0] & 0xf0) == 0xe0;
        case AF_INET6: return bytes(na)[0] == 0xff;
        default: return OMU_FALSE;
    }
}

omu_boolean_t omu_netaddr_isexperimental(const omu_netaddr_t *na) {
    return na->family == AF_INET && (bytes(na)[0] & 0xf0) == 0xf0;
}

omu_boolean_t omu_netaddr_islinklocal(const omu_netaddr_t *na) {
    return na->family == AF_INET6 && bytes(na)[0] == 0xfe && (bytes(na)[1] & 0xc0) == 0x80;
}

// Matches fec0::/10, the other half of the range beside link-local: second byte 0xc0 to 0xff.
omu_boolean_t omu_netaddr_issitelocal(const omu_netaddr_t *na) {
    return na->family == AF_INET6 && bytes(na)[0] == 0xfe && (bytes(na)[1] & 0xc0) == 0xc0;
}
