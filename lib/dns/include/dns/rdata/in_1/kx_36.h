// KX (type 36, class IN) record data as a structure: a preference and a
// key exchanger host.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_kx {
    dns_rdatacommon_t common;  // class IN, type KX (36), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    omu_uint16_t preference;   // lower values are tried first
    dns_name_t exchange;       // the key exchanger
} dns_rdata_in_kx_t;
