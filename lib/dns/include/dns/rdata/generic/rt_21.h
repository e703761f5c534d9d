// RT (type 21) record data as a structure: a preference and an
// intermediate host to route through.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_rt {
    dns_rdatacommon_t common;  // class, type RT (21), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    omu_uint16_t preference;   // lower values are tried first
    dns_name_t host;           // the intermediate host
} dns_rdata_rt_t;
