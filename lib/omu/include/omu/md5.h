// The MD5 message digest of RFC 1321 as a streaming computation over a
// context owned by the caller. Nothing is allocated and nothing is checked:
// the caller passes valid pointers.
#pragma once

#include <cstdint>

#define OMU_MD5_DIGESTLENGTH 16u
#define OMU_MD5_BLOCK_LENGTH 64u

typedef struct omu_md5 {
    uint32_t buf[4];    // chaining values A, B, C, D
    uint32_t bytes[2];  // message bytes fed so far, 64 bits, low word first
    uint32_t in[16];    // the 64-byte block being filled
} omu_md5_t;

// Sets the initial chaining values and a byte count of 0.
void omu_md5_init(omu_md5_t *ctx);
// Feeds `len` bytes.
void omu_md5_update(omu_md5_t *ctx, const unsigned char *buf, unsigned int len);
// Writes the 16-byte digest, then zeroes the whole context.
void omu_md5_final(omu_md5_t *ctx, unsigned char *digest);
// Zeroes the whole context.
void omu_md5_invalidate(omu_md5_t *ctx);
