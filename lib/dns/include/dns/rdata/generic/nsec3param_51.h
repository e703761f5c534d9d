// NSEC3PARAM (type 51) record data as a structure: the hash parameters of
// a zone's NSEC3 chain. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <dns/rdata/generic/nsec3_50.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_nsec3param {
    dns_rdatacommon_t common;     // class, type NSEC3PARAM (51), link
    omu_mem_t *mctx;              // owner of the copied salt, or null: it refers to the rdata
    dns_hash_t hash;              // hash algorithm
    omu_uint8_t flags;            // chain flags, carried unchanged
    dns_iterations_t iterations;  // additional hash iterations
    omu_uint8_t salt_length;      // bytes at salt
    unsigned char *salt;          // the salt
} dns_rdata_nsec3param_t;
