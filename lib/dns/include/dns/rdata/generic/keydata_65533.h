// KEYDATA (private type 65533) record data as a structure: the state of a
// managed trust anchor (refresh and hold-down times) and the DNSKEY data
// it holds. Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_keydata {
    dns_rdatacommon_t common;  // class, type KEYDATA (65533), link
    omu_mem_t *mctx;           // owner of the copied key data, or null: it refers to the rdata
    omu_uint32_t refresh;      // next refresh, seconds since 1970 modulo 2^32
    omu_uint32_t addhd;        // add hold-down, same encoding
    omu_uint32_t removehd;     // remove hold-down, same encoding
    omu_uint16_t flags;        // DNSKEY flags
    omu_uint8_t protocol;      // protocol number
    omu_uint8_t algorithm;     // DNSSEC algorithm number
    omu_uint16_t datalen;      // bytes at data (may be 0)
    unsigned char *data;       // the public key
} dns_rdata_keydata_t;
