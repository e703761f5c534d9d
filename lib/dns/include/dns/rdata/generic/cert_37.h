// CERT (type 37) record data as a structure: certificate type, key tag,
// algorithm and the certificate or revocation list.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_cert {
    dns_rdatacommon_t common;    // class, type CERT (37), link
    omu_mem_t *mctx;             // owner of the copied payload, or null: it refers to the rdata
    omu_uint16_t type;           // certificate type (PKIX 1, PGP 3, URI 253 ...)
    omu_uint16_t key_tag;        // key tag of the key the certificate is for
    omu_uint8_t algorithm;       // DNSSEC algorithm number
    omu_uint16_t length;         // bytes at certificate (may be 0)
    unsigned char *certificate;  // the certificate or revocation list
} dns_rdata_cert_t;
