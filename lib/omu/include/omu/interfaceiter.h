// Interface enumeration: a snapshot of the machine's configured addresses
// with interface name, netmask, point-to-point destination and flags; the
// IPv6 entries come first (when IPv6 works), then the IPv4 entries.
#pragma once

#include <omu/mem.h>
#include <omu/netaddr.h>

#define OMU_INTERFACE_NAMESIZE 32

// Flags of an interface.
#define OMU_INTERFACEFLAG_UP 0x00000001u
#define OMU_INTERFACEFLAG_POINTTOPOINT 0x00000002u
#define OMU_INTERFACEFLAG_LOOPBACK 0x00000004u

typedef struct omu_interface {
    char name[OMU_INTERFACE_NAMESIZE];  // interface name, NUL-padded
    unsigned int af;                    // AF_INET or AF_INET6
    omu_netaddr_t address;              // the address; IPv6 link-local carries its zone
    omu_netaddr_t netmask;              // the netmask, same family
    omu_netaddr_t dstaddress;           // point-to-point peer, else all zero
    uint32_t flags;                     // OMU_INTERFACEFLAG_*
} omu_interface_t;

typedef struct omu_interfaceiter omu_interfaceiter_t;

// Reads the interface list once: "success", "out of memory" or
// "unexpected error".
[[nodiscard]] omu_result_t omu_interfaceiter_create(omu_mem_t *mctx, omu_interfaceiter_t **iterp);
// The first usable entry: "success" or "no more".
omu_result_t omu_interfaceiter_first(omu_interfaceiter_t *iter);
// The next one; the last first/next must have given "success".
omu_result_t omu_interfaceiter_next(omu_interfaceiter_t *iter);
// Copies the entry the iterator stands on: "success".
omu_result_t omu_interfaceiter_current(omu_interfaceiter_t *iter, omu_interface_t *ifdata);
void omu_interfaceiter_destroy(omu_interfaceiter_t **iterp);
