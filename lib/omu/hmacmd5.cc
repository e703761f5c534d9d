// HMAC-MD5 (RFC 2104): key block, inner and outer hash, and a check of a
// received MAC that takes the same time wherever it differs.
#include <omu/assertions.h>
#include <omu/hmacmd5.h>

#include <cstring>

#include "digest_p.h"

using namespace omu_digest;

// Computes a keyed MD5 code in two passes: init absorbs the key block XORed with the inner pad,
// update adds message bytes, and sign hashes the inner digest again behind the outer pad. The key
// block stays in the context until sign, because the outer pass needs it. Sign then wipes the
// context, and verification goes through sign, so another message needs a new init.
#define PADLEN 64
#define IPAD 0x36
#define OPAD 0x5c

void omu_hmacmd5_init(omu_hmacmd5_t *ctx, const unsigned char *key, unsigned int len) {
    unsigned char ipad[PADLEN];

    std::memset(ctx->key, 0, sizeof(ctx->key));
    // An 80-byte key is replaced by its 16-byte digest, while a 20-byte key is copied; the zero
    // fill above pads both.
    if (len > sizeof(ctx->key)) {
        omu_md5_t md5ctx;
        omu_md5_init(&md5ctx);
        omu_md5_update(&md5ctx, key, len);
        omu_md5_final(&md5ctx, ctx->key);
    } else if (len > 0) {
        std::memcpy(ctx->key, key, len);
    }
    omu_md5_init(&ctx->md5ctx);
    std::memset(ipad, IPAD, sizeof(ipad));
    for (unsigned int i = 0; i < PADLEN; i++) {
        ipad[i] ^= ctx->key[i];
    }
    omu_md5_update(&ctx->md5ctx, ipad, sizeof(ipad));
    wipe(ipad, sizeof(ipad));  // key material
}

void omu_hmacmd5_invalidate(omu_hmacmd5_t *ctx) {
    wipe(ctx, sizeof(*ctx));
}

void omu_hmacmd5_update(omu_hmacmd5_t *ctx, const unsigned char *buf, unsigned int len) {
    omu_md5_update(&ctx->md5ctx, buf, len);
}

void omu_hmacmd5_sign(omu_hmacmd5_t *ctx, unsigned char *digest) {
    unsigned char opad[PADLEN];

    omu_md5_final(&ctx->md5ctx, digest);  // the inner digest, in the caller's array
    std::memset(opad, OPAD, sizeof(opad));
    for (unsigned int i = 0; i < PADLEN; i++) {
        opad[i] ^= ctx->key[i];
    }
    omu_md5_init(&ctx->md5ctx);
    omu_md5_update(&ctx->md5ctx, opad, sizeof(opad));
    // The inner digest is absorbed before the final call overwrites the same array.
    omu_md5_update(&ctx->md5ctx, digest, OMU_MD5_DIGESTLENGTH);
    omu_md5_final(&ctx->md5ctx, digest);
    wipe(opad, sizeof(opad));
    omu_hmacmd5_invalidate(ctx);
}

omu_boolean_t omu_hmacmd5_verify(omu_hmacmd5_t *ctx, unsigned char *digest) {
    return omu_hmacmd5_verify2(ctx, digest, OMU_MD5_DIGESTLENGTH);
}

omu_boolean_t omu_hmacmd5_verify2(omu_hmacmd5_t *ctx, unsigned char *digest, size_t len) {
    unsigned char newdigest[OMU_MD5_DIGESTLENGTH];

    // A shorter len checks a truncated MAC against the leading bytes.
    REQUIRE(len <= OMU_MD5_DIGESTLENGTH);
    omu_hmacmd5_sign(ctx, newdigest);
    // Constant time: same answer as a byte-by-byte equality test.
    bool ok = equal_consttime(digest, newdigest, len);
    wipe(newdigest, sizeof(newdigest));
    return ok ? OMU_TRUE : OMU_FALSE;
}
