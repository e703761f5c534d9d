// NSEC3 (type 50) record data as a structure: the hash parameters, the
// next hashed owner and the windowed type bitmap; and the NSEC3 hash
// algorithm numbers. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

// NSEC3 hash algorithms.
typedef omu_uint8_t dns_hash_t;
enum : dns_hash_t {
    dns_hash_sha1 = 1,  // SHA-1, 20-byte hashes
};

typedef struct dns_rdata_nsec3 {
    dns_rdatacommon_t common;     // class, type NSEC3 (50), link
    omu_mem_t *mctx;              // owner of the copied salt, hash and bitmap, or null
    dns_hash_t hash;              // hash algorithm
    omu_uint8_t flags;            // 0x01 opt-out; others carried unchanged
    dns_iterations_t iterations;  // additional hash iterations
    omu_uint8_t salt_length;      // bytes at salt
    omu_uint8_t next_length;      // bytes at next
    omu_uint16_t len;             // bytes at typebits (may be 0)
    unsigned char *salt;          // the salt
    unsigned char *next;          // the raw next hashed owner
    unsigned char *typebits;      // the windowed type bitmap
} dns_rdata_nsec3_t;
