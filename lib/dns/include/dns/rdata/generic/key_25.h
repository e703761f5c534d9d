// KEY (type 25) record data as a structure: key flags, protocol, algorithm
// and the public key (used among others for SIG(0)). Filled by
// dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_key {
    dns_rdatacommon_t common;  // class, type KEY (25), link
    omu_mem_t *mctx;           // owner of the copied key data, or null: it refers to the rdata
    omu_uint16_t flags;        // key flags (0xC000 set: no key)
    omu_uint8_t protocol;      // protocol number (3 DNSSEC ...)
    omu_uint8_t algorithm;     // DNSSEC algorithm number
    omu_uint16_t datalen;      // bytes at data (may be 0)
    unsigned char *data;       // the public key
} dns_rdata_key_t;
