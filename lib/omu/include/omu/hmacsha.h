// HMAC-SHA1, HMAC-SHA224, HMAC-SHA256, HMAC-SHA384 and HMAC-SHA512
// (RFC 2104) as streaming computations over contexts owned by the caller:
// init with a key, update with the message, then sign or verify.
#pragma once

#include <omu/sha1.h>
#include <omu/sha2.h>
#include <omu/types.h>

#include <cstddef>

#define OMU_HMACSHA1_KEYLENGTH 64u
#define OMU_HMACSHA1_DIGESTLENGTH 20u
typedef struct omu_hmacsha1 {
    omu_sha1_t sha1ctx;                         // runs the inner, then the outer hash
    unsigned char key[OMU_HMACSHA1_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacsha1_t;

#define OMU_HMACSHA224_KEYLENGTH 64u
#define OMU_HMACSHA224_DIGESTLENGTH 28u
typedef struct omu_hmacsha224 {
    omu_sha224_t sha224ctx;                       // runs the inner, then the outer hash
    unsigned char key[OMU_HMACSHA224_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacsha224_t;

#define OMU_HMACSHA256_KEYLENGTH 64u
#define OMU_HMACSHA256_DIGESTLENGTH 32u
typedef struct omu_hmacsha256 {
    omu_sha256_t sha256ctx;                       // runs the inner, then the outer hash
    unsigned char key[OMU_HMACSHA256_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacsha256_t;

#define OMU_HMACSHA384_KEYLENGTH 128u
#define OMU_HMACSHA384_DIGESTLENGTH 48u
typedef struct omu_hmacsha384 {
    omu_sha384_t sha384ctx;                       // runs the inner, then the outer hash
    unsigned char key[OMU_HMACSHA384_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacsha384_t;

#define OMU_HMACSHA512_KEYLENGTH 128u
#define OMU_HMACSHA512_DIGESTLENGTH 64u
typedef struct omu_hmacsha512 {
    omu_sha512_t sha512ctx;                       // runs the inner, then the outer hash
    unsigned char key[OMU_HMACSHA512_KEYLENGTH];  // the key as used, zero-padded
} omu_hmacsha512_t;

// For each algorithm (L is its DIGESTLENGTH):
// init: stores the key block (a key longer than the block is replaced by
//   its digest) and starts the inner hash; the key may be reused after.
// invalidate: zeroes the whole context, digest state and key.
// update: feeds message bytes.
// sign: writes the first `len` (at most L) bytes of the MAC. HMAC-SHA1
//   zeroes the context; the SHA-2 HMACs keep the key block until
//   invalidate.
// verify: true exactly when the first `len` (at most L) bytes of the MAC
//   equal those of `digest`.
void omu_hmacsha1_init(omu_hmacsha1_t *ctx, const unsigned char *key, unsigned int len);
void omu_hmacsha1_invalidate(omu_hmacsha1_t *ctx);
void omu_hmacsha1_update(omu_hmacsha1_t *ctx, const unsigned char *buf, unsigned int len);
void omu_hmacsha1_sign(omu_hmacsha1_t *ctx, unsigned char *digest, size_t len);
omu_boolean_t omu_hmacsha1_verify(omu_hmacsha1_t *ctx, unsigned char *digest, size_t len);
void omu_hmacsha224_init(omu_hmacsha224_t *ctx, const unsigned char *key, unsigned int len);
void omu_hmacsha224_invalidate(omu_hmacsha224_t *ctx);
void omu_hmacsha224_update(omu_hmacsha224_t *ctx, const unsigned char *buf, unsigned int len);
void omu_hmacsha224_sign(omu_hmacsha224_t *ctx, unsigned char *digest, size_t len);
omu_boolean_t omu_hmacsha224_verify(omu_hmacsha224_t *ctx, unsigned char *digest, size_t len);
void omu_hmacsha256_init(omu_hmacsha256_t *ctx, const unsigned char *key, unsigned int len);
void omu_hmacsha256_invalidate(omu_hmacsha256_t *ctx);
void omu_hmacsha256_update(omu_hmacsha256_t *ctx, const unsigned char *buf, unsigned int len);
void omu_hmacsha256_sign(omu_hmacsha256_t *ctx, unsigned char *digest, size_t len);
omu_boolean_t omu_hmacsha256_verify(omu_hmacsha256_t *ctx, unsigned char *digest, size_t len);
void omu_hmacsha384_init(omu_hmacsha384_t *ctx, const unsigned char *key, unsigned int len);
void omu_hmacsha384_invalidate(omu_hmacsha384_t *ctx);
void omu_hmacsha384_update(omu_hmacsha384_t *ctx, const unsigned char *buf, unsigned int len);
void omu_hmacsha384_sign(omu_hmacsha384_t *ctx, unsigned char *digest, size_t len);
omu_boolean_t omu_hmacsha384_verify(omu_hmacsha384_t *ctx, unsigned char *digest, size_t len);
void omu_hmacsha512_init(omu_hmacsha512_t *ctx, const unsigned char *key, unsigned int len);
void omu_hmacsha512_invalidate(omu_hmacsha512_t *ctx);
void omu_hmacsha512_update(omu_hmacsha512_t *ctx, const unsigned char *buf, unsigned int len);
void omu_hmacsha512_sign(omu_hmacsha512_t *ctx, unsigned char *digest, size_t len);
omu_boolean_t omu_hmacsha512_verify(omu_hmacsha512_t *ctx, unsigned char *digest, size_t len);
