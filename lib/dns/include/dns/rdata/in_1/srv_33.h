// SRV (type 33, class IN) record data as a structure: the host and port of
// a service, with a priority and a weight for choosing among records.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_srv {
    dns_rdatacommon_t common;  // class IN, type SRV (33), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    omu_uint16_t priority;     // lower values are tried first
    omu_uint16_t weight;       // relative share among records of equal priority
    omu_uint16_t port;         // the service's port on the target
    dns_name_t target;         // the host offering the service ("." for none)
} dns_rdata_in_srv_t;
