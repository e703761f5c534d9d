// The key layer's shared-secret algorithms: HMAC over MD5, SHA-1, SHA-224,
// SHA-256, SHA-384 and SHA-512. The six differ only in their digest, block
// and MAC sizes and field tags, so one template serves them all.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/hmacmd5.h>
#include <omu/hmacsha.h>
#include <omu/md5.h>
#include <omu/mem.h>
#include <omu/sha1.h>
#include <omu/sha2.h>

#include <cstring>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"

// The secret blocks: the secret followed by zeros up to the block size.
typedef struct dst_hmacmd5_key {
    // No length is stored with the block; the number of secret bytes is kept in key->key_size, in
    // bits.
    unsigned char key[OMU_MD5_BLOCK_LENGTH];
} dst_hmacmd5_key_t;
typedef struct dst_hmacsha1_key {
    unsigned char key[OMU_SHA1_BLOCK_LENGTH];
} dst_hmacsha1_key_t;
typedef struct dst_hmacsha224_key {
    unsigned char key[OMU_SHA224_BLOCK_LENGTH];
} dst_hmacsha224_key_t;
typedef struct dst_hmacsha256_key {
    unsigned char key[OMU_SHA256_BLOCK_LENGTH];
} dst_hmacsha256_key_t;
typedef struct dst_hmacsha384_key {
    unsigned char key[OMU_SHA384_BLOCK_LENGTH];
} dst_hmacsha384_key_t;
typedef struct dst_hmacsha512_key {
    unsigned char key[OMU_SHA512_BLOCK_LENGTH];
} dst_hmacsha512_key_t;

namespace {

// ---- The members' differences ----

struct hmacmd5 {
    // Each of these structs gives the hmac template the same set of names: the constants, the
    // state and block types, and thin wrappers over one digest's library calls. All are resolved
    // at compile time, so a missing or misspelt member stops the build.
    static constexpr unsigned int alg = DST_ALG_HMACMD5;
    static constexpr unsigned int maclen = OMU_MD5_DIGESTLENGTH;
    static constexpr uint16_t keytag = TAG_HMACMD5_KEY;
    static constexpr uint16_t bitstag = TAG_HMACMD5_BITS;
    typedef omu_hmacmd5_t state;
    typedef dst_hmacmd5_key_t keyblock;
    static void init(state *s, const unsigned char *k, unsigned int n) {
        omu_hmacmd5_init(s, k, n);
    }
    static void update(state *s, const unsigned char *d, unsigned int n) {
        omu_hmacmd5_update(s, d, n);
    }
    // The MD5 call takes no MAC length, while the SHA calls are given maclen. The wrappers hide
    // this difference from the template.
    static void finish(state *s, unsigned char *mac) { omu_hmacmd5_sign(s, mac); }
    static void invalidate(state *s) { omu_hmacmd5_invalidate(s); }
    static void digest(const unsigned char *d, unsigned int n, unsigned char *out) {
        omu_md5_t md;
        omu_md5_init(&md);
        omu_md5_update(&md, d, n);
        omu_md5_final(&md, out);
    }
};

struct hmacsha1 {
    static constexpr unsigned int alg = DST_ALG_HMACSHA1;
    static constexpr unsigned int maclen = OMU_SHA1_DIGESTLENGTH;
    static constexpr uint16_t keytag = TAG_HMACSHA1_KEY;
    static constexpr uint16_t bitstag = TAG_HMACSHA1_BITS;
    typedef omu_hmacsha1_t state;
    typedef dst_hmacsha1_key_t keyblock;
    static void init(state *s, const unsigned char *k, unsigned int n) {
        omu_hmacsha1_init(s, k, n);
    }
    static void update(state *s, const unsigned char *d, unsigned int n) {
        omu_hmacsha1_update(s, d, n);
    }
    static void finish(state *s, unsigned char *mac) { omu_hmacsha1_sign(s, mac, maclen); }
    static void invalidate(state *s) { omu_hmacsha1_invalidate(s); }
    static void digest(const unsigned char *d, unsigned int n, unsigned char *out) {
        omu_sha1_t sha;
        omu_sha1_init(&sha);
        omu_sha1_update(&sha, d, n);
        omu_sha1_final(&sha, out);
    }
};

// Pastes BITS into the type, constant and function names, so 256 yields omu_hmacsha256_t and
// OMU_SHA256_DIGESTLENGTH. The final call takes the output first here, the reverse of MD5 and
// SHA-1. As finish already invalidates the state and destroyctx does so again, invalidate must
// tolerate a second call.
#define SHA2_MEMBER(NAME, BITS, TAGKEY, TAGBITS)                                         \
    struct NAME {                                                                        \
        static constexpr unsigned int alg = DST_ALG_HMACSHA##BITS;                       \
        static constexpr unsigned int maclen = OMU_SHA##BITS##_DIGESTLENGTH;             \
        static constexpr uint16_t keytag = TAGKEY;                                       \
        static constexpr uint16_t bitstag = TAGBITS;                                     \
        typedef omu_hmacsha##BITS##_t state;                                             \
        typedef dst_hmacsha##BITS##_key_t keyblock;                                      \
        static void init(state *s, const unsigned char *k, unsigned int n) {             \
            omu_hmacsha##BITS##_init(s, k, n);                                           \
        }                                                                                \
        static void update(state *s, const unsigned char *d, unsigned int n) {           \
            omu_hmacsha##BITS##_update(s, d, n);                                         \
        }                                                                                \
        static void finish(state *s, unsigned char *mac) {                               \
            omu_hmacsha##BITS##_sign(s, mac, maclen);                                    \
            omu_hmacsha##BITS##_invalidate(s);                                           \
        }                                                                                \
        static void invalidate(state *s) { omu_hmacsha##BITS##_invalidate(s); }          \
        static void digest(const unsigned char *d, unsigned int n, unsigned char *out) { \
            omu_sha##BITS##_t sha;                                                       \
            omu_sha##BITS##_init(&sha);                                                  \
            omu_sha##BITS##_update(&sha, d, n);                                          \
            omu_sha##BITS##_final(out, &sha);                                            \
        }                                                                                \
    }

SHA2_MEMBER(hmacsha224, 224, TAG_HMACSHA224_KEY, TAG_HMACSHA224_BITS);
SHA2_MEMBER(hmacsha256, 256, TAG_HMACSHA256_KEY, TAG_HMACSHA256_BITS);
SHA2_MEMBER(hmacsha384, 384, TAG_HMACSHA384_KEY, TAG_HMACSHA384_BITS);
SHA2_MEMBER(hmacsha512, 512, TAG_HMACSHA512_KEY, TAG_HMACSHA512_BITS);
#undef SHA2_MEMBER

// ---- The shared implementation ----

template <class M>
struct hmac {
    // The struct holds nothing but the key bytes, so its size is the digest's block size. The
    // assertion below lets intake write a whole digest into the block.
    static constexpr unsigned int block = sizeof(typename M::keyblock);
    static_assert(M::maclen <= block);

    static typename M::keyblock *keyof(const dst_key_t *key) {
        return static_cast<typename M::keyblock *>(key->keydata);
    }

    // Also called by intake when a key may not have a secret yet, hence the null test. The block
    // is wiped before its memory goes back, because it holds the secret itself.
    static void destroy(dst_key_t *key) {
        typename M::keyblock *hkey = keyof(key);
        if (hkey == nullptr) return;
        dst__wipe(hkey, sizeof(*hkey));
        omu_mem_put(key->mctx, hkey, sizeof(*hkey));
        key->keydata = nullptr;
    }

    // Takes the remaining bytes of data in as the secret (the read
    // position stays): a secret longer than the block is replaced by its
    // digest, as HMAC itself would do with it.
    static omu_result_t intake(dst_key_t *key, omu_buffer_t *data) {
        omu_region_t r;
        omu_buffer_remainingregion(data, &r);
        // An empty input is not an error: the key keeps whatever it had, and keydata stays null if
        // there was nothing.
        if (r.length == 0) return OMU_R_SUCCESS;

        auto *hkey = static_cast<typename M::keyblock *>(
            omu_mem_get(key->mctx, sizeof(typename M::keyblock)));
        if (hkey == nullptr) return OMU_R_NOMEMORY;
        // The zeros after a short secret are part of the stored value: createctx and compare both
        // use the whole block.
        memset(hkey->key, 0, sizeof(hkey->key));
        unsigned int keylen = r.length;
        // For HMAC-SHA256, with a 64-byte block, a 100-byte secret becomes its 32-byte digest and
        // key_size is 256. A 20-byte secret is copied as it is and key_size is 160. A secret of
        // exactly 64 bytes is not hashed.
        if (r.length > block) {
            M::digest(r.base, r.length, hkey->key);
            keylen = M::maclen;
        } else {
            memcpy(hkey->key, r.base, r.length);
        }
        // Done only once the new block is complete, so running out of memory leaves the old secret
        // in place.
        destroy(key);  // a second "Key:" line replaces the first
        key->key_size = keylen * 8;
        key->keydata = hkey;
        return OMU_R_SUCCESS;
    }

    static omu_result_t createctx(dst_key_t *key, dst_context_t *dctx) {
        auto *st =
            static_cast<typename M::state *>(omu_mem_get(dctx->mctx, sizeof(typename M::state)));
        if (st == nullptr) return OMU_R_NOMEMORY;
        // The full block is passed instead of the secret's real length. HMAC pads a short key with
        // zeros to the block size anyway, so the MAC is the same.
        M::init(st, keyof(key)->key, block);
        dctx->ctxdata = st;
        return OMU_R_SUCCESS;
    }

    // Invalidates the state before freeing it, because it is derived from the secret. A context
    // whose ctxdata is null is left alone, so a second call does nothing.
    static void destroyctx(dst_context_t *dctx) {
        auto *st = static_cast<typename M::state *>(dctx->ctxdata);
        if (st == nullptr) return;
        M::invalidate(st);
        omu_mem_put(dctx->mctx, st, sizeof(*st));
        dctx->ctxdata = nullptr;
    }

    static omu_result_t adddata(dst_context_t *dctx, const omu_region_t *data) {
        M::update(static_cast<typename M::state *>(dctx->ctxdata), data->base, data->length);
        return OMU_R_SUCCESS;
    }

    static omu_result_t sign(dst_context_t *dctx, omu_buffer_t *sig) {
        // Tested before finish, which ends the computation: a caller that gets OMU_R_NOSPACE still
        // has an unfinished state and can try again with a larger buffer.
        if (omu_buffer_availablelength(sig) < M::maclen) return OMU_R_NOSPACE;
        unsigned char mac[M::maclen];
        M::finish(static_cast<typename M::state *>(dctx->ctxdata), mac);
        omu_buffer_putmem(sig, mac, M::maclen);
        dst__wipe(mac, sizeof(mac));
        return OMU_R_SUCCESS;
    }

    // The received MAC may be truncated to its first n bytes. The
    // comparison takes the same time wherever the first difference lies,
    // so a forger learns nothing from how fast a guess was refused.
    static omu_result_t verify(dst_context_t *dctx, const omu_region_t *sig) {
        // Length 0 has to be refused explicitly, since a comparison of no bytes would find no
        // difference and accept the message. More than maclen bytes would read past the end of
        // mac.
        if (sig->length == 0 || sig->length > M::maclen) return DST_R_VERIFYFAILURE;
        unsigned char mac[M::maclen];
        M::finish(static_cast<typename M::state *>(dctx->ctxdata), mac);
        omu_boolean_t ok = dst__equal_consttime(mac, sig->base, sig->length);
        dst__wipe(mac, sizeof(mac));
        return ok ? omu_result_t(OMU_R_SUCCESS) : omu_result_t(DST_R_VERIFYFAILURE);
    }

    // Compares the padded blocks, not key_size, so secrets that differ only in trailing zeros
    // within the block count as equal; they also produce the same MACs. Two keys without a secret
    // are equal, and one with and one without are not.
    static omu_boolean_t compare(const dst_key_t *key1, const dst_key_t *key2) {
        const typename M::keyblock *h1 = keyof(key1), *h2 = keyof(key2);
        if (h1 == nullptr && h2 == nullptr) return OMU_TRUE;
        if (h1 == nullptr || h2 == nullptr) return OMU_FALSE;
        return dst__equal_consttime(h1->key, h2->key, block);
    }

    // Reads the wanted size in bits from key->key_size and stores the random secret through
    // intake, which sets key_size again from the bytes used. A request for 100 bits takes (100 +
    // 7) / 8 = 13 bytes and ends as 104 bits.
    static omu_result_t generate(dst_key_t *key, int pseudorandom_ok, dst_generate_callback_t) {
        unsigned int bytes = (key->key_size + 7) / 8;
        // Capping at the block size keeps intake on its copying path; a longer secret would only
        // be hashed down to maclen bytes.
        if (bytes > block) {
            bytes = block;
            key->key_size = block * 8;
        }
        unsigned char data[block];
        memset(data, 0, sizeof(data));
        omu_result_t result = dst__entropy_getdata(data, bytes, pseudorandom_ok != 0);
        if (result == OMU_R_SUCCESS) {
            omu_buffer_t b;
            omu_buffer_init(&b, data, block);
            // Marks the random bytes as present in the buffer. Without this intake would see an
            // empty region and store nothing.
            omu_buffer_add(&b, bytes);
            result = intake(key, &b);
        }
        // Runs on failure too, as data may already hold part of the random secret.
        dst__wipe(data, sizeof(data));
        return result;
    }

    // A shared secret has no public half, so every such key counts as private.
    static omu_boolean_t isprivate(const dst_key_t *) { return OMU_TRUE; }

    // Writes the secret without its padding. If the original was longer than the block, what comes
    // out is its digest, which yields the same MACs when read back through fromdns.
    static omu_result_t todns(const dst_key_t *key, omu_buffer_t *data) {
        REQUIRE(key->keydata != nullptr);
        unsigned int bytes = (key->key_size + 7) / 8;
        if (omu_buffer_availablelength(data) < bytes) return OMU_R_NOSPACE;
        omu_buffer_putmem(data, keyof(key)->key, bytes);
        return OMU_R_SUCCESS;
    }

    static omu_result_t fromdns(dst_key_t *key, omu_buffer_t *data) { return intake(key, data); }

    // Builds a two-field list for the writer, matching what check_hmac demands when old is false.
    // The data pointers borrow the key's block and the local bits array, so the list must not be
    // passed to dst__privstruct_free.
    static omu_result_t tofile(const dst_key_t *key, const char *directory) {
        if (key->keydata == nullptr) return DST_R_NULLKEY;
        dst_private_t priv;
        memset(&priv, 0, sizeof(priv));
        // The truncation is stored as two bytes, high byte first: key_bits 160 becomes 00 A0.
        // parse puts them together in the same order.
        unsigned char bits[2] = {static_cast<unsigned char>(key->key_bits >> 8),
                                 static_cast<unsigned char>(key->key_bits & 0xff)};
        priv.elements[0].tag = M::keytag;
        priv.elements[0].length = static_cast<uint16_t>((key->key_size + 7) / 8);
        priv.elements[0].data = keyof(key)->key;
        priv.elements[1].tag = M::bitstag;
        priv.elements[1].length = sizeof(bits);
        priv.elements[1].data = bits;
        priv.nelements = 2;
        return dst__privstruct_writefile(key, &priv, directory);
    }

    static omu_result_t parse(dst_key_t *key, omu_lex_t *lexer, dst_key_t *) {
        dst_private_t priv;
        omu_result_t result = dst__privstruct_parse(key, M::alg, lexer, key->mctx, &priv);
        // There is nothing to free here, because the reader has already emptied priv on failure.
        if (result != OMU_R_SUCCESS) return result;

        // Set first because an old file may lack the truncation field; 0 then stands for
        // full-length MACs.
        key->key_bits = 0;
        for (unsigned int i = 0; i < priv.nelements && result == OMU_R_SUCCESS; i++) {
            const dst_private_element_t *e = &priv.elements[i];
            if (e->tag == M::keytag) {
                omu_buffer_t b;
                omu_buffer_init(&b, e->data, e->length);
                // As in generate, the decoded bytes have to be marked as used before intake can
                // see them. intake makes its own copy, so priv can be freed afterwards.
                omu_buffer_add(&b, e->length);
                result = intake(key, &b);
            } else if (e->tag == M::bitstag) {
                // Exactly two bytes are expected, high byte first: 01 00 gives 256. Another length
                // is refused rather than read as a shorter or longer number.
                if (e->length != 2)
                    result = DST_R_INVALIDPRIVATEKEY;
                else
                    key->key_bits = static_cast<uint16_t>((unsigned(e->data[0]) << 8) | e->data[1]);
            } else {
                result = DST_R_INVALIDPRIVATEKEY;
            }
        }
        // Reached after success and after a bad field alike, so the decoded secret in the reader's
        // buffers is wiped either way.
        dst__privstruct_free(&priv, key->mctx);
        memset(&priv, 0, sizeof(priv));
        return result;
    }

    // The entries are matched to dst_func_t by position, so their order must follow that struct.
    // The null slots are operations these algorithms do not provide.
    static constexpr dst_func_t table = {
        createctx,
        destroyctx,
        adddata,
        sign,
        verify,
        nullptr /* computesecret */,
        compare,
        nullptr /* paramcompare */,
        generate,
        isprivate,
        destroy,
        todns,
        fromdns,
        tofile,
        parse,
        nullptr /* cleanup */,
        nullptr /* fromlabel */,
    };
};

// Non-const copies of the constexpr tables, because callers receive a plain dst_func_t pointer.
// They have static storage, so the pointers stay valid for the whole run.
dst_func_t hmacmd5_functions = hmac<hmacmd5>::table;
dst_func_t hmacsha1_functions = hmac<hmacsha1>::table;
dst_func_t hmacsha224_functions = hmac<hmacsha224>::table;
dst_func_t hmacsha256_functions = hmac<hmacsha256>::table;
dst_func_t hmacsha384_functions = hmac<hmacsha384>::table;
dst_func_t hmacsha512_functions = hmac<hmacsha512>::table;

// Fills the slot only if it is empty, so repeating an init call is harmless and a table that is
// already there is kept. Both cases report success.
omu_result_t install(dst_func_t **funcp, dst_func_t *table) {
    REQUIRE(funcp != nullptr);
    if (*funcp == nullptr) *funcp = table;
    return OMU_R_SUCCESS;
}

}  // namespace

// This and the five functions below differ only in the table they offer to install.
omu_result_t dst__hmacmd5_init(dst_func_t **funcp) {
    return install(funcp, &hmacmd5_functions);
}
omu_result_t dst__hmacsha1_init(dst_func_t **funcp) {
    return install(funcp, &hmacsha1_functions);
}
omu_result_t dst__hmacsha224_init(dst_func_t **funcp) {
    return install(funcp, &hmacsha224_functions);
}
omu_result_t dst__hmacsha256_init(dst_func_t **funcp) {
    return install(funcp, &hmacsha256_functions);
}
omu_result_t dst__hmacsha384_init(dst_func_t **funcp) {
    return install(funcp, &hmacsha384_functions);
}
omu_result_t dst__hmacsha512_init(dst_func_t **funcp) {
    return install(funcp, &hmacsha512_functions);
}
