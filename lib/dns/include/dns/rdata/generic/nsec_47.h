// NSEC (type 47) record data as a structure: the next owner name in
// canonical order and the windowed type bitmap. Filled by
// dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_nsec {
    dns_rdatacommon_t common;  // class, type NSEC (47), link
    omu_mem_t *mctx;           // owner of the copied name and bitmap, or null
    dns_name_t next;           // the next owner name
    unsigned char *typebits;   // the windowed bitmap, blocks of window, length, bits
    omu_uint16_t len;          // bytes at typebits (at least one block)
} dns_rdata_nsec_t;
