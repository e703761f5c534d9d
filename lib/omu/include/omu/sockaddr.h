// Socket addresses: an address with its port in the system's socket form,
// with comparison, hashing and the "address#port" text form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <omu/list.h>
#include <omu/netaddr.h>

// The longest socket-address text plus its NUL.
#define OMU_SOCKADDR_TEXTSIZE 63

// Flags of omu_sockaddr_compare.
#define OMU_SOCKADDR_CMPADDR 0x0001u      // compare the addresses
#define OMU_SOCKADDR_CMPPORT 0x0002u      // compare the ports
#define OMU_SOCKADDR_CMPSCOPE 0x0004u     // compare the IPv6 scopes
#define OMU_SOCKADDR_CMPSCOPEZERO 0x0008u // a scope of 0 matches any scope

typedef struct omu_sockaddr {
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
        struct sockaddr_un sunix;
    } type;                                // the address; family in type.sa.sa_family
    unsigned int length;                   // valid bytes of type, as the socket calls take it
    OMU_LINK(struct omu_sockaddr) link;    // for callers' lists; unlinked by every constructor
} omu_sockaddr_t;

omu_boolean_t omu_sockaddr_compare(const omu_sockaddr_t *a, const omu_sockaddr_t *b,
                                   unsigned int flags);
// Address, port and scope.
omu_boolean_t omu_sockaddr_equal(const omu_sockaddr_t *a, const omu_sockaddr_t *b);
// Address and scope, not the port.
omu_boolean_t omu_sockaddr_eqaddr(const omu_sockaddr_t *a, const omu_sockaddr_t *b);
omu_boolean_t omu_sockaddr_eqaddrprefix(const omu_sockaddr_t *a, const omu_sockaddr_t *b,
                                        unsigned int prefixlen);
// Appends "address#port" and a NUL not counted as used: "success",
// "failure" (not IPv4 or IPv6) or "ran out of space".
[[nodiscard]] omu_result_t omu_sockaddr_totext(const omu_sockaddr_t *sockaddr,
                                               struct omu_buffer *target);
// The text form into array, always NUL-terminated; a fallback on failure.
void omu_sockaddr_format(const omu_sockaddr_t *sa, char *array, unsigned int size);
// An IPv4-mapped address hashes like its IPv4 address.
unsigned int omu_sockaddr_hash(const omu_sockaddr_t *sockaddr, omu_boolean_t address_only);

void omu_sockaddr_any(omu_sockaddr_t *sockaddr);
void omu_sockaddr_any6(omu_sockaddr_t *sockaddr);
void omu_sockaddr_anyofpf(omu_sockaddr_t *sockaddr, int pf);
void omu_sockaddr_fromin(omu_sockaddr_t *sockaddr, const struct in_addr *ina, in_port_t port);
void omu_sockaddr_fromin6(omu_sockaddr_t *sockaddr, const struct in6_addr *ina6, in_port_t port);
void omu_sockaddr_v6fromin(omu_sockaddr_t *sockaddr, const struct in_addr *ina, in_port_t port);
void omu_sockaddr_fromnetaddr(omu_sockaddr_t *sockaddr, const omu_netaddr_t *na, in_port_t port);
// "ran out of space" for a path of 108 characters or more.
[[nodiscard]] omu_result_t omu_sockaddr_frompath(omu_sockaddr_t *sockaddr, const char *path);
int omu_sockaddr_pf(const omu_sockaddr_t *sockaddr);
// Ports are in host order; families other than IPv4 and IPv6 are fatal.
void omu_sockaddr_setport(omu_sockaddr_t *sockaddr, in_port_t port);
in_port_t omu_sockaddr_getport(const omu_sockaddr_t *sockaddr);

omu_boolean_t omu_sockaddr_ismulticast(const omu_sockaddr_t *sockaddr);
omu_boolean_t omu_sockaddr_isexperimental(const omu_sockaddr_t *sockaddr);
omu_boolean_t omu_sockaddr_issitelocal(const omu_sockaddr_t *sockaddr);
omu_boolean_t omu_sockaddr_islinklocal(const omu_sockaddr_t *sockaddr);
