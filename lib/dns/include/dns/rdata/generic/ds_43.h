// DS (type 43) record data as a structure: the tag, algorithm and digest
// of a child zone's key. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_ds {
    dns_rdatacommon_t common;  // class, type DS (43), link
    omu_mem_t *mctx;           // owner of the copied digest, or null: it refers to the rdata
    omu_uint16_t key_tag;      // tag of the key digested
    omu_uint8_t algorithm;     // that key's DNSSEC algorithm
    omu_uint8_t digest_type;   // 1 SHA-1 (20 bytes), 2 SHA-256 (32 bytes), others any length
    omu_uint16_t length;       // bytes at digest
    unsigned char *digest;     // the digest
} dns_rdata_ds_t;
