// DNSKEY (type 48) record data as a structure: a zone's DNSSEC public key
// with its flags, protocol and algorithm. Filled by dns_rdata_tostruct,
// read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_dnskey {
    dns_rdatacommon_t common;  // class, type DNSKEY (48), link
    omu_mem_t *mctx;           // owner of the copied key data, or null: it refers to the rdata
    omu_uint16_t flags;        // key flags (0x0100 zone key, 0x0001 SEP, 0x0080 revoked)
    omu_uint8_t protocol;      // protocol number (3)
    omu_uint8_t algorithm;     // DNSSEC algorithm number
    omu_uint16_t datalen;      // bytes at data (may be 0)
    unsigned char *data;       // the public key
} dns_rdata_dnskey_t;
