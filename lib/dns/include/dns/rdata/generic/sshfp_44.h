// SSHFP (type 44) record data as a structure: the algorithm of a host key,
// the fingerprint type and the fingerprint.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_sshfp {
    dns_rdatacommon_t common;  // class, type SSHFP (44), link
    omu_mem_t *mctx;           // owner of the copied fingerprint, or null: it refers to the rdata
    omu_uint8_t algorithm;     // host key algorithm (1 RSA, 2 DSA ...)
    omu_uint8_t digest_type;   // fingerprint type (1 SHA-1 ...)
    omu_uint16_t length;       // bytes at digest (at least 2 in any record)
    unsigned char *digest;     // the fingerprint
} dns_rdata_sshfp_t;
