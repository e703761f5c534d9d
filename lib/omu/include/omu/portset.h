// Port sets: sets of UDP/TCP port numbers, from which query source ports
// are chosen. No lock: users serialise access to one set.
#pragma once

#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/result.h>

typedef struct omu_portset {
    unsigned int nports;  // number of ports in the set
    uint32_t buf[2048];   // port p is bit p % 32 (1 << (p % 32)) of word p / 32
} omu_portset_t;

// Allocates an empty set on mctx into *portsetp (which must be null):
// "success" or "out of memory".
[[nodiscard]] omu_result_t omu_portset_create(omu_mem_t *mctx, omu_portset_t **portsetp);
// Frees the set to the context it was created on and clears *portsetp.
void omu_portset_destroy(omu_mem_t *mctx, omu_portset_t **portsetp);
// Whether port is in the set.
omu_boolean_t omu_portset_isset(omu_portset_t *portset, in_port_t port);
// The number of ports in the set.
unsigned int omu_portset_nports(omu_portset_t *portset);
// Add or remove one port; the count changes only when membership does.
void omu_portset_add(omu_portset_t *portset, in_port_t port);
void omu_portset_remove(omu_portset_t *portset, in_port_t port);
// Add or remove every port from port_lo to port_hi inclusive (port_lo <=
// port_hi); a range ending at 65535 does not wrap.
void omu_portset_addrange(omu_portset_t *portset, in_port_t port_lo, in_port_t port_hi);
void omu_portset_removerange(omu_portset_t *portset, in_port_t port_lo, in_port_t port_hi);
