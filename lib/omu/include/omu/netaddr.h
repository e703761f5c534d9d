// Network addresses: a bare IPv4, IPv6 (with zone) or unix-domain address
// without a port, as access lists, address tables and configuration take it.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <omu/result.h>
#include <omu/types.h>

struct omu_buffer;
struct omu_sockaddr;

// The longest network-address text plus its NUL.
#define OMU_NETADDR_TEXTSIZE 57

typedef struct omu_netaddr {
    unsigned int family;  // AF_INET, AF_INET6 or AF_UNIX
    union {
        struct in_addr in;    // IPv4, network byte order
        struct in6_addr in6;  // IPv6, network byte order
        char un[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];  // NUL-terminated path
    } type;
    uint32_t zone;  // IPv6 scope identifier; 0 means none
} omu_netaddr_t;

// Same family, same zone and same address (paths compared as strings).
omu_boolean_t omu_netaddr_equal(const omu_netaddr_t *a, const omu_netaddr_t *b);
// The first prefixlen bits are equal (clamped to the address size); a zone
// of 0 in b matches any zone of a. Only IPv4 and IPv6 compare.
omu_boolean_t omu_netaddr_eqprefix(const omu_netaddr_t *a, const omu_netaddr_t *b,
                                   unsigned int prefixlen);
// Appends the text form (no NUL): "success", "failure" or "ran out of space".
[[nodiscard]] omu_result_t omu_netaddr_totext(const omu_netaddr_t *netaddr,
                                              struct omu_buffer *target);
// The text form into array, always NUL-terminated; a fallback text on failure.
void omu_netaddr_format(const omu_netaddr_t *na, char *array, unsigned int size);
// "success" when no bit beyond the prefix is set, else "failure"; "out of
// range" for a prefix beyond the address, "not implemented" for other families.
[[nodiscard]] omu_result_t omu_netaddr_prefixok(const omu_netaddr_t *na, unsigned int prefixlen);
// A netmask to its prefix length; "address mask not contiguous" on holes.
[[nodiscard]] omu_result_t omu_netaddr_masktoprefixlen(const omu_netaddr_t *s,
                                                       unsigned int *lenp);

void omu_netaddr_fromin(omu_netaddr_t *netaddr, const struct in_addr *ina);
void omu_netaddr_fromin6(omu_netaddr_t *netaddr, const struct in6_addr *ina6);
// "ran out of space" for a path of 108 characters or more.
[[nodiscard]] omu_result_t omu_netaddr_frompath(omu_netaddr_t *netaddr, const char *path);
void omu_netaddr_any(omu_netaddr_t *netaddr);
void omu_netaddr_any6(omu_netaddr_t *netaddr);
void omu_netaddr_setzone(omu_netaddr_t *netaddr, uint32_t zone);
uint32_t omu_netaddr_getzone(const omu_netaddr_t *netaddr);
void omu_netaddr_fromsockaddr(omu_netaddr_t *t, const struct omu_sockaddr *s);
// t becomes the IPv4 address inside the IPv4-mapped IPv6 address s.
void omu_netaddr_fromv4mapped(omu_netaddr_t *t, const omu_netaddr_t *s);

omu_boolean_t omu_netaddr_ismulticast(const omu_netaddr_t *na);
omu_boolean_t omu_netaddr_isexperimental(const omu_netaddr_t *na);
omu_boolean_t omu_netaddr_islinklocal(const omu_netaddr_t *na);
omu_boolean_t omu_netaddr_issitelocal(const omu_netaddr_t *na);
