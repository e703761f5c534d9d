// NULL (type 10) record data as a structure: opaque bytes.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_null {
    dns_rdatacommon_t common;  // class, type NULL (10), link
    omu_mem_t *mctx;           // owner of the copied bytes, or null: they refer to the rdata
    omu_uint16_t length;       // number of data bytes
    unsigned char *data;       // the bytes (may be null when length is 0)
} dns_rdata_null_t;
