// Diffie-Hellman keys of the key layer (algorithm 2, RFC 2539): the shared
// secret of TKEY key agreement, the DNS form with its three well-known
// primes, generation and the private key file fields. The key material
// is a libcrypto key (EVP_PKEY) and the number of the well-known prime it
// uses, if any.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"
#include "dst/openssl_link.h"

namespace {

// The 768-bit MODP group prime of RFC 2409 section 6.1.
constexpr char PRIME768[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFF"
    "FFFFFFFF";
// The 1024-bit MODP group prime of RFC 2409 section 6.2.
constexpr char PRIME1024[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// The 1536-bit MODP group prime of RFC 3526 section 2.
constexpr char PRIME1536[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327"
    "FFFFFFFFFFFFFFFF";

// Shared values, made when the algorithm is installed and released by its
// cleanup: the generator 2 and the well-known primes, indexed by their
// number in the DNS form (1, 2, 3).
BIGNUM *bn2 = nullptr;
BIGNUM *wellknown[4] = {};
constexpr unsigned int wellknown_bits[4] = {0, 768, 1024, 1536};

struct dh_key {
    EVP_PKEY *pkey;
    unsigned int prime;  // 1, 2 or 3 for a well-known prime with generator 2; else 0
};

dh_key *dhof(const dst_key_t *key) {
    return static_cast<dh_key *>(key->keydata);
}

struct dh_numbers {
    BIGNUM *p = nullptr, *g = nullptr, *x = nullptr, *y = nullptr;
    void load(const EVP_PKEY *pkey, bool with_private) {
        p = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_FFC_P);
        g = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_FFC_G);
        y = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_PUB_KEY);
        if (with_private) x = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    }
    ~dh_numbers() {
        BN_free(p);
        BN_free(g);
        BN_free(y);
        BN_clear_free(x);
    }
    // The private key file's fields, in file order.
    static constexpr unsigned int NFIELDS = 4;
    void fields(dst__openssl_field (&f)[NFIELDS]) {
        f[0] = {TAG_DH_PRIME, &p};
        f[1] = {TAG_DH_GENERATOR, &g};
        f[2] = {TAG_DH_PRIVATE, &x};
        f[3] = {TAG_DH_PUBLIC, &y};
    }
};

// Builds the libcrypto key; without y and x, only the domain parameters.
EVP_PKEY *build(const BIGNUM *p, const BIGNUM *g, const BIGNUM *y, const BIGNUM *x) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1;
    int selection = EVP_PKEY_KEY_PARAMETERS;
    if (ok && y != nullptr) {
        selection = EVP_PKEY_PUBLIC_KEY;
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y) == 1;
    }
    if (ok && x != nullptr) {
        selection = EVP_PKEY_KEYPAIR;
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x) == 1;
    }
    EVP_PKEY *pkey = ok ? dst__openssl_fromdata("DH", selection, bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

omu_result_t attach(dst_key_t *key, EVP_PKEY *pkey, unsigned int prime) {
    dh_key *dh = static_cast<dh_key *>(omu_mem_get(key->mctx, sizeof(dh_key)));
    if (dh == nullptr) {
        EVP_PKEY_free(pkey);
        return OMU_R_NOMEMORY;
    }
    dh->pkey = pkey;
    dh->prime = prime;
    key->keydata = dh;
    return OMU_R_SUCCESS;
}

// The number of the well-known prime p is with generator g, or 0.
unsigned int wellknown_number(const BIGNUM *p, const BIGNUM *g) {
    if (p == nullptr || g == nullptr || BN_cmp(g, bn2) != 0) return 0;
    for (unsigned int i = 1; i <= 3; i++)
        if (BN_cmp(p, wellknown[i]) == 0) return i;
    return 0;
}

omu_result_t computesecret(const dst_key_t *pub, const dst_key_t *priv, omu_buffer_t *secret) {
    REQUIRE(pub->keydata != nullptr && priv->keydata != nullptr);
    EVP_PKEY *privkey = dhof(priv)->pkey;
    int size = EVP_PKEY_get_size(privkey);
    if (size <= 0) return dst__openssl_toresult(DST_R_COMPUTESECRETFAILURE);
    size_t n = static_cast<size_t>(size);
    if (omu_buffer_availablelength(secret) < n) return OMU_R_NOSPACE;

    // The secret is exactly as long as the prime: libcrypto is asked to
    // pad it with leading zeros, and a shorter value is still moved to the
    // end of the n bytes behind zeros. Both ends of a key agreement thus
    // derive the same bytes whatever the value's leading zeros (an
    // unpadded value counted as n bytes would leave a tail of stale
    // memory in the secret one time in 256).
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, privkey, nullptr);
    omu_region_t room;
    omu_buffer_availableregion(secret, &room);
    size_t outlen = n;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, dhof(pub)->pkey) == 1 &&
              EVP_PKEY_derive(ctx, room.base, &outlen) == 1 && outlen <= n;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        dst__wipe(room.base, n);
        return dst__openssl_toresult(DST_R_COMPUTESECRETFAILURE);
    }
    if (outlen < n) {
        memmove(room.base + (n - outlen), room.base, outlen);
        memset(room.base, 0, n - outlen);
    }
    omu_buffer_add(secret, static_cast<unsigned int>(n));
    return OMU_R_SUCCESS;
}

omu_boolean_t compare(const dst_key_t *key1, const dst_key_t *key2) {
    dh_key *d1 = dhof(key1), *d2 = dhof(key2);
    if (d1 == nullptr && d2 == nullptr) return OMU_TRUE;
    if (d1 == nullptr || d2 == nullptr) return OMU_FALSE;
    dh_numbers a, b;
    a.load(d1->pkey, true);
    b.load(d2->pkey, true);
    if (!dst__openssl_bnequal(a.p, b.p) || !dst__openssl_bnequal(a.g, b.g) ||
        !dst__openssl_bnequal(a.y, b.y))
        return OMU_FALSE;
    return dst__openssl_bnequal(a.x, b.x) ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t paramcompare(const dst_key_t *key1, const dst_key_t *key2) {
    dh_key *d1 = dhof(key1), *d2 = dhof(key2);
    if (d1 == nullptr && d2 == nullptr) return OMU_TRUE;
    if (d1 == nullptr || d2 == nullptr) return OMU_FALSE;
    dh_numbers a, b;
    a.load(d1->pkey, false);
    b.load(d2->pkey, false);
    return dst__openssl_bnequal(a.p, b.p) && dst__openssl_bnequal(a.g, b.g) ? OMU_TRUE : OMU_FALSE;
}

omu_result_t generate(dst_key_t *key, int generator, dst_generate_callback_t) {
    // The progress callback is not driven: libcrypto's generation runs to
    // its end in one call.
    EVP_PKEY *params = nullptr;
    unsigned int prime = 0;
    if (generator == 0) {
        for (unsigned int i = 1; i <= 3; i++)
            if (key->key_size == wellknown_bits[i]) prime = i;
        generator = 2;
    }
    if (prime != 0) {
        params = build(wellknown[prime], bn2, nullptr, nullptr);
        if (params == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    } else {
        // A new safe prime of key_size bits for the generator.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        char type[] = "generator";
        size_t pbits = key->key_size;
        OSSL_PARAM settings[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
            OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
            OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &generator),
            OSSL_PARAM_construct_end(),
        };
        bool ok = ctx != nullptr && EVP_PKEY_paramgen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_params(ctx, settings) == 1 &&
                  EVP_PKEY_paramgen(ctx, &params) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            EVP_PKEY_free(params);
            return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
        }
    }

    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(params);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    }
    return attach(key, pkey, prime);
}

omu_boolean_t isprivate(const dst_key_t *key) {
    dh_key *dh = dhof(key);
    if (dh == nullptr) return OMU_FALSE;
    return dst__openssl_hasnumber(dh->pkey, OSSL_PKEY_PARAM_PRIV_KEY) ? OMU_TRUE : OMU_FALSE;
}

void destroy(dst_key_t *key) {
    dh_key *dh = dhof(key);
    if (dh == nullptr) return;
    EVP_PKEY_free(dh->pkey);
    omu_mem_put(key->mctx, dh, sizeof(*dh));
    key->keydata = nullptr;
}

void put_number(unsigned char *&cp, const BIGNUM *bn) {
    unsigned int len = static_cast<unsigned int>(BN_num_bytes(bn));
    cp[0] = static_cast<unsigned char>(len >> 8);
    cp[1] = static_cast<unsigned char>(len);
    BN_bn2bin(bn, cp + 2);
    cp += 2 + len;
}

omu_result_t todns(const dst_key_t *key, omu_buffer_t *data) {
    REQUIRE(key->keydata != nullptr);
    dh_key *dh = dhof(key);
    dh_numbers k;
    k.load(dh->pkey, false);
    if (k.p == nullptr || k.g == nullptr || k.y == nullptr)
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);

    unsigned int ylen = static_cast<unsigned int>(BN_num_bytes(k.y));
    unsigned int total = 6 + ylen;
    if (dh->prime != 0)
        total += 1;
    else
        total += static_cast<unsigned int>(BN_num_bytes(k.p) + BN_num_bytes(k.g));
    if (omu_buffer_availablelength(data) < total) return OMU_R_NOSPACE;

    omu_region_t r;
    omu_buffer_availableregion(data, &r);
    unsigned char *cp = r.base;
    if (dh->prime != 0) {
        // RFC 2539: prime length 1 introduces a well-known prime by its
        // number; the generator (2) is then not written.
        *cp++ = 0;
        *cp++ = 1;
        *cp++ = static_cast<unsigned char>(dh->prime);
        *cp++ = 0;
        *cp++ = 0;
    } else {
        put_number(cp, k.p);
        put_number(cp, k.g);
    }
    put_number(cp, k.y);
    omu_buffer_add(data, total);
    return OMU_R_SUCCESS;
}

omu_result_t fromdns(dst_key_t *key, omu_buffer_t *data) {
    omu_region_t r;
    omu_buffer_remainingregion(data, &r);
    if (r.length == 0) return OMU_R_SUCCESS;

    const unsigned char *cp = r.base;
    unsigned int left = r.length;
    auto take16 = [&](unsigned int *v) {
        if (left < 2) return false;
        *v = (static_cast<unsigned int>(cp[0]) << 8) | cp[1];
        cp += 2;
        left -= 2;
        return true;
    };

    dh_numbers k;
    unsigned int prime = 0;
    unsigned int plen = 0;
    if (!take16(&plen)) return DST_R_INVALIDPUBLICKEY;
    if (plen == 1 || plen == 2) {
        if (left < plen) return DST_R_INVALIDPUBLICKEY;
        prime = plen == 1 ? cp[0] : (static_cast<unsigned int>(cp[0]) << 8) | cp[1];
        if (prime < 1 || prime > 3) return DST_R_INVALIDPUBLICKEY;
        cp += plen;
        left -= plen;
    } else if (plen < 16) {
        return DST_R_INVALIDPUBLICKEY;
    } else {
        if (left < plen) return DST_R_INVALIDPUBLICKEY;
        k.p = BN_bin2bn(cp, static_cast<int>(plen), nullptr);
        if (k.p == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
        cp += plen;
        left -= plen;
    }

    unsigned int glen = 0;
    if (!take16(&glen) || left < glen) return DST_R_INVALIDPUBLICKEY;
    if (prime != 0) {
        if (glen != 0) {
            BIGNUM *g = BN_bin2bn(cp, static_cast<int>(glen), nullptr);
            if (g == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
            bool two = BN_cmp(g, bn2) == 0;
            BN_free(g);
            if (!two) return DST_R_INVALIDPUBLICKEY;
        }
    } else {
        if (glen == 0) return DST_R_INVALIDPUBLICKEY;
        k.g = BN_bin2bn(cp, static_cast<int>(glen), nullptr);
        if (k.g == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    }
    cp += glen;
    left -= glen;

    unsigned int ylen = 0;
    if (!take16(&ylen) || left < ylen) return DST_R_INVALIDPUBLICKEY;
    k.y = BN_bin2bn(cp, static_cast<int>(ylen), nullptr);
    if (k.y == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    cp += ylen;

    const BIGNUM *p = prime != 0 ? wellknown[prime] : k.p;
    const BIGNUM *g = prime != 0 ? bn2 : k.g;
    EVP_PKEY *pkey = build(p, g, k.y, nullptr);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPUBLICKEY);
    omu_result_t result = attach(key, pkey, prime);
    if (result != OMU_R_SUCCESS) return result;
    key->key_size = static_cast<unsigned int>(BN_num_bits(p));
    omu_buffer_forward(data, static_cast<unsigned int>(cp - r.base));
    return OMU_R_SUCCESS;
}

omu_result_t tofile(const dst_key_t *key, const char *directory) {
    if (key->keydata == nullptr) return DST_R_NULLKEY;
    dh_numbers k;
    k.load(dhof(key)->pkey, true);
    if (k.p == nullptr) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    dst__openssl_field fields[dh_numbers::NFIELDS];
    k.fields(fields);

    // Scratch areas as long as the prime, which holds g, x and y of every
    // proper key; a longer number (only a hand-made private file can give
    // one) is refused rather than cut. A key without x gives an incomplete
    // field set, which the writer refuses.
    size_t size = static_cast<size_t>(BN_num_bytes(k.p));
    return dst__openssl_writeprivate(key, directory, fields, dh_numbers::NFIELDS, size, nullptr, 0);
}

omu_result_t parse(dst_key_t *key, omu_lex_t *lexer, dst_key_t *) {
    dst_private_t priv;
    omu_result_t result = dst__privstruct_parse(key, DST_ALG_DH, lexer, key->mctx, &priv);
    if (result != OMU_R_SUCCESS) return result;

    dh_numbers k;
    dst__openssl_field fields[dh_numbers::NFIELDS];
    k.fields(fields);
    result = dst__openssl_readprivate(&priv, fields, dh_numbers::NFIELDS, false);
    dst__privstruct_free(&priv, key->mctx);
    if (result != OMU_R_SUCCESS) return result;
    if (k.p == nullptr || k.g == nullptr || k.x == nullptr || k.y == nullptr)
        return DST_R_INVALIDPRIVATEKEY;

    EVP_PKEY *pkey = build(k.p, k.g, k.y, k.x);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPRIVATEKEY);
    // A key on a well-known prime is written back in the short form.
    unsigned int bits = static_cast<unsigned int>(BN_num_bits(k.p));
    unsigned int prime = wellknown_number(k.p, k.g);
    if (prime != 0 && wellknown_bits[prime] != bits) prime = 0;
    if (key->keydata != nullptr) destroy(key);
    result = attach(key, pkey, prime);
    if (result != OMU_R_SUCCESS) return result;
    key->key_size = bits;
    return OMU_R_SUCCESS;
}

void cleanup(void) {
    BN_free(bn2);
    bn2 = nullptr;
    for (BIGNUM *&p : wellknown) {
        BN_free(p);
        p = nullptr;
    }
}

// A number from its hexadecimal text; any failure is fatal, the texts are
// this file's own.
BIGNUM *fromhex(const char *text) {
    size_t len = strlen(text);
    RUNTIME_CHECK(len % 2 == 0 && len < 1024);
    for (size_t i = 0; i < len; i++)
        RUNTIME_CHECK((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f') ||
                      (text[i] >= 'A' && text[i] <= 'F'));
    BIGNUM *bn = nullptr;
    RUNTIME_CHECK(BN_hex2bn(&bn, text) == static_cast<int>(len));
    return bn;
}

dst_func_t openssldh_functions = {
    nullptr /* createctx */,
    nullptr /* destroyctx */,
    nullptr /* adddata */,
    nullptr /* sign */,
    nullptr /* verify */,
    computesecret,
    compare,
    paramcompare,
    generate,
    isprivate,
    destroy,
    todns,
    fromdns,
    tofile,
    parse,
    cleanup,
    nullptr /* fromlabel */,
};

}  // namespace

omu_result_t dst__openssldh_init(dst_func_t **funcp) {
    REQUIRE(funcp != nullptr);
    if (*funcp != nullptr) return OMU_R_SUCCESS;
    bn2 = BN_new();
    RUNTIME_CHECK(bn2 != nullptr && BN_set_word(bn2, 2) == 1);
    wellknown[1] = fromhex(PRIME768);
    wellknown[2] = fromhex(PRIME1024);
    wellknown[3] = fromhex(PRIME1536);
    *funcp = &openssldh_functions;
    return OMU_R_SUCCESS;
}
