// The SHA-1 message digest of FIPS 180-2 as a streaming computation over a
// context owned by the caller. Nothing is allocated; null pointers are
// internal-state assertion failures.
#pragma once

#include <cstdint>

#define OMU_SHA1_DIGESTLENGTH 20u
#define OMU_SHA1_BLOCK_LENGTH 64u

typedef struct omu_sha1 {
    uint32_t state[5];         // chaining values
    uint32_t count[2];         // message length in bits, 64 bits, low word first
    unsigned char buffer[64];  // the block being filled
} omu_sha1_t;

// Sets the initial chaining values and a bit count of 0.
void omu_sha1_init(omu_sha1_t *context);
// Feeds `len` bytes; `data` must not be null even when `len` is 0.
void omu_sha1_update(omu_sha1_t *context, const unsigned char *data, unsigned int len);
// Writes the 20-byte digest, then zeroes the whole context.
void omu_sha1_final(omu_sha1_t *context, unsigned char *digest);
// Zeroes the whole context.
void omu_sha1_invalidate(omu_sha1_t *context);
