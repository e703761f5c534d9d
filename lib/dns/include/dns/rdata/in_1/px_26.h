// PX (type 26, class IN) record data as a structure: a preference and the
// two domains of an X.400 address mapping.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_px {
    dns_rdatacommon_t common;  // class IN, type PX (26), link
    omu_mem_t *mctx;           // owner of the copied names, or null: they refer to the rdata
    omu_uint16_t preference;   // lower values are tried first
    dns_name_t map822;         // the RFC 822 domain of the mapping
    dns_name_t mapx400;        // the X.400 domain of the mapping
} dns_rdata_in_px_t;
