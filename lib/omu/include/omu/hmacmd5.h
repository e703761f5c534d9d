// HMAC-MD5 (RFC 2104) as a streaming computation over a context owned by
// the caller: init with a key, update with the message, then sign or verify.
#pragma once

#include <omu/md5.h>
#include <omu/types.h>

#include <cstddef>

#define OMU_HMACMD5_KEYLENGTH 64u

typedef struct omu_hmacmd5 {
    omu_md5_t md5ctx;                          // runs the inner, then the outer hash
    unsigned char key[OMU_HMACMD5_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacmd5_t;

// Stores the key block (a key longer than 64 bytes is replaced by its MD5
// digest) and starts the inner hash. The key may be reused after the call.
void omu_hmacmd5_init(omu_hmacmd5_t *ctx, const unsigned char *key, unsigned int len);
// Zeroes the whole context.
void omu_hmacmd5_invalidate(omu_hmacmd5_t *ctx);
// Feeds message bytes.
void omu_hmacmd5_update(omu_hmacmd5_t *ctx, const unsigned char *buf, unsigned int len);
// Writes the 16-byte MAC and zeroes the context.
void omu_hmacmd5_sign(omu_hmacmd5_t *ctx, unsigned char *digest);
// True exactly when the MAC equals the 16 bytes of `digest`; zeroes the
// context.
omu_boolean_t omu_hmacmd5_verify(omu_hmacmd5_t *ctx, unsigned char *digest);
// The same for the first `len` (at most 16) bytes of the MAC.
omu_boolean_t omu_hmacmd5_verify2(omu_hmacmd5_t *ctx, unsigned char *digest, size_t len);
