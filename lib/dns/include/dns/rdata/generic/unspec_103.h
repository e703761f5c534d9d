// UNSPEC (type 103) record data as a structure: opaque bytes.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_unspec {
    dns_rdatacommon_t common;  // class, type UNSPEC (103), link
    omu_mem_t *mctx;           // owner of the copied bytes, or null: they refer to the rdata
    unsigned char *data;       // the bytes (may be null when datalen is 0)
    omu_uint16_t datalen;      // number of data bytes
} dns_rdata_unspec_t;
