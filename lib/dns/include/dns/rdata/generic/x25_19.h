// X25 (type 19) record data as a structure: a PSDN address, at least four
// decimal digits.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_x25 {
    dns_rdatacommon_t common;  // class, type X25 (19), link
    omu_mem_t *mctx;           // owner of the copied address, or null: it refers to the rdata
    unsigned char *x25;        // the address digits (no length byte, not terminated)
    omu_uint8_t x25_len;       // number of digits (4 or more)
} dns_rdata_x25_t;
