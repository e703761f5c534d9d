// NXT (type 30) record data as a structure: the next owner name and the
// bit field of the types present (types 1 to 127 when its format bit is
// clear). Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_nxt {
    dns_rdatacommon_t common;  // class, type NXT (30), link
    omu_mem_t *mctx;           // owner of the copied name and bits, or null
    dns_name_t next;           // the next owner name
    unsigned char *typebits;   // the bit field: bit t at byte t / 8, mask 0x80 >> (t % 8)
    omu_uint16_t len;          // bytes at typebits (may be 0)
} dns_rdata_nxt_t;
