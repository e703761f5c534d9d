// HMAC over SHA-1 and the SHA-2 family (RFC 2104): one template over the
// digest's operations, instantiated per algorithm, and a check of received
// MACs that takes the same time wherever they differ.
#include <omu/assertions.h>
#include <omu/hmacsha.h>

#include <cstring>

#include "digest_p.h"

using namespace omu_digest;

namespace {

#define IPAD 0x36
#define OPAD 0x5c

// The digest operations one HMAC needs, with one calling shape: SHA-1's
// update takes an unsigned length and final takes the context first.
struct sha1_ops {
    using ctx_t = omu_sha1_t;
    static constexpr size_t B = OMU_SHA1_BLOCK_LENGTH, L = OMU_SHA1_DIGESTLENGTH;
    static void init(ctx_t *c) { omu_sha1_init(c); }
    static void update(ctx_t *c, const unsigned char *d, size_t n) {
        omu_sha1_update(c, d, (unsigned int)n);
    }
    static void final(ctx_t *c, unsigned char *out) { omu_sha1_final(c, out); }
};
#define SHA2_OPS(name, alg, block, len)                                                \
    struct name {                                                                      \
        using ctx_t = omu_##alg##_t;                                                   \
        static constexpr size_t B = block, L = len;                                    \
        static void init(ctx_t *c) { omu_##alg##_init(c); }                            \
        static void update(ctx_t *c, const unsigned char *d, size_t n) {               \
            omu_##alg##_update(c, d, n);                                               \
        }                                                                              \
        static void final(ctx_t *c, unsigned char *out) { omu_##alg##_final(out, c); } \
    };
SHA2_OPS(sha224_ops, sha224, OMU_SHA224_BLOCK_LENGTH, OMU_SHA224_DIGESTLENGTH)
SHA2_OPS(sha256_ops, sha256, OMU_SHA256_BLOCK_LENGTH, OMU_SHA256_DIGESTLENGTH)
SHA2_OPS(sha384_ops, sha384, OMU_SHA384_BLOCK_LENGTH, OMU_SHA384_DIGESTLENGTH)
SHA2_OPS(sha512_ops, sha512, OMU_SHA512_BLOCK_LENGTH, OMU_SHA512_DIGESTLENGTH)

// Ctx is the HMAC context; its first member is the digest context, reached
// through `dctx`.
template <typename Ops, typename Ctx>
void hmac_init(Ctx *ctx, typename Ops::ctx_t *dctx, const unsigned char *key, unsigned int len) {
    unsigned char ipad[Ops::B];
    static_assert(sizeof(ctx->key) == Ops::B);

    std::memset(ctx->key, 0, sizeof(ctx->key));
    if (len > sizeof(ctx->key)) {
        typename Ops::ctx_t kctx;
        Ops::init(&kctx);
        Ops::update(&kctx, key, len);
        Ops::final(&kctx, ctx->key);  // zeroes kctx
    } else if (len > 0) {
        std::memcpy(ctx->key, key, len);
    }
    Ops::init(dctx);
    std::memset(ipad, IPAD, sizeof(ipad));
    for (size_t i = 0; i < Ops::B; i++) {
        ipad[i] ^= ctx->key[i];
    }
    Ops::update(dctx, ipad, sizeof(ipad));
    wipe(ipad, sizeof(ipad));  // key material
}

// Finishes the MAC into mac[L]; the digest part of the context is zeroed by
// the digest's own final.
template <typename Ops, typename Ctx>
void hmac_finish(Ctx *ctx, typename Ops::ctx_t *dctx, unsigned char *mac) {
    unsigned char opad[Ops::B];

    Ops::final(dctx, mac);  // the inner digest
    std::memset(opad, OPAD, sizeof(opad));
    for (size_t i = 0; i < Ops::B; i++) {
        opad[i] ^= ctx->key[i];
    }
    Ops::init(dctx);
    Ops::update(dctx, opad, sizeof(opad));
    Ops::update(dctx, mac, Ops::L);
    Ops::final(dctx, mac);
    wipe(opad, sizeof(opad));
}

}  // namespace

// HMAC-SHA1 invalidates its context in sign; the SHA-2 HMACs keep the key
// block for the owner to invalidate.
#define HMAC_FUNCTIONS(alg, OPS, field, invalidate_in_sign)                                \
    void omu_hmac##alg##_init(omu_hmac##alg##_t *ctx, const unsigned char *key,            \
                              unsigned int len) {                                          \
        hmac_init<OPS>(ctx, &ctx->field, key, len);                                        \
    }                                                                                      \
    void omu_hmac##alg##_invalidate(omu_hmac##alg##_t *ctx) {                              \
        wipe(ctx, sizeof(*ctx));                                                           \
    }                                                                                      \
    void omu_hmac##alg##_update(omu_hmac##alg##_t *ctx, const unsigned char *buf,          \
                                unsigned int len) {                                        \
        OPS::update(&ctx->field, buf, len);                                                \
    }                                                                                      \
    void omu_hmac##alg##_sign(omu_hmac##alg##_t *ctx, unsigned char *digest, size_t len) { \
        unsigned char mac[OPS::L];                                                         \
        REQUIRE(len <= OPS::L);                                                            \
        hmac_finish<OPS>(ctx, &ctx->field, mac);                                           \
        if (invalidate_in_sign) {                                                          \
            omu_hmac##alg##_invalidate(ctx);                                               \
        }                                                                                  \
        std::memcpy(digest, mac, len);                                                     \
        wipe(mac, sizeof(mac));                                                            \
    }                                                                                      \
    omu_boolean_t omu_hmac##alg##_verify(omu_hmac##alg##_t *ctx, unsigned char *digest,    \
                                         size_t len) {                                     \
        unsigned char mac[OPS::L];                                                         \
        REQUIRE(len <= OPS::L);                                                            \
        omu_hmac##alg##_sign(ctx, mac, OPS::L);                                            \
        /* Constant time: same answer as a byte-by-byte equality test. */                  \
        bool ok = equal_consttime(digest, mac, len);                                       \
        wipe(mac, sizeof(mac));                                                            \
        return ok ? OMU_TRUE : OMU_FALSE;                                                  \
    }

HMAC_FUNCTIONS(sha1, sha1_ops, sha1ctx, true)
HMAC_FUNCTIONS(sha224, sha224_ops, sha224ctx, false)
HMAC_FUNCTIONS(sha256, sha256_ops, sha256ctx, false)
HMAC_FUNCTIONS(sha384, sha384_ops, sha384ctx, false)
HMAC_FUNCTIONS(sha512, sha512_ops, sha512ctx, false)
