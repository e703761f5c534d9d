// RRSIG (type 46) record data as a structure: a DNSSEC signature over one
// record set, laid out as SIG. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_rrsig {
    dns_rdatacommon_t common;  // class, type RRSIG (46), link
    omu_mem_t *mctx;           // owner of the copied signer and signature, or null
    dns_rdatatype_t covered;   // the type covered
    dns_secalg_t algorithm;    // DNSSEC algorithm number
    omu_uint8_t labels;        // label count of the signed owner name
    omu_uint32_t originalttl;  // TTL of the signed set
    omu_uint32_t timeexpire;   // expiration, seconds since 1970 modulo 2^32
    omu_uint32_t timesigned;   // inception, same encoding
    omu_uint16_t keyid;        // key tag of the signing key
    dns_name_t signer;         // the signer's name (the zone)
    omu_uint16_t siglen;       // bytes at signature (may be 0)
    unsigned char *signature;  // the signature bytes
} dns_rdata_rrsig_t;
