// DSA keys of the key layer (algorithms 3 and 6, RFC 2536): SHA-1
// signatures in the 41-byte T, R, S form, the DNS form of the public key,
// generation and the private key file fields. The key material is a
// libcrypto key (EVP_PKEY) owned by the key.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"
#include "dst/openssl_link.h"

namespace {

constexpr unsigned int SIGLEN = 41;    // T, R and S
constexpr unsigned int QLEN = 20;      // the 160-bit subprime
constexpr unsigned int SCRATCH = 128;  // every number of a key of at most 1024 bits

EVP_PKEY *pkeyof(const dst_key_t *key) {
    return static_cast<EVP_PKEY *>(key->keydata);
}

// Bytes of P, G and Y for size parameter t.
unsigned int width(unsigned int t) {
    return 64 + 8 * t;
}

struct dsa_numbers {
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *x = nullptr, *y = nullptr;

    void load(const EVP_PKEY *pkey, bool with_private) {
        p = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_FFC_P);
        q = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_FFC_Q);
        g = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_FFC_G);
        y = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_PUB_KEY);
        if (with_private) x = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    }
    ~dsa_numbers() {
        BN_free(p);
        BN_free(q);
        BN_free(g);
        BN_free(y);
        BN_clear_free(x);
    }
    // The private key file's fields, in file order.
    static constexpr unsigned int NFIELDS = 5;
    void fields(dst__openssl_field (&f)[NFIELDS]) {
        f[0] = {TAG_DSA_PRIME, &p};
        f[1] = {TAG_DSA_SUBPRIME, &q};
        f[2] = {TAG_DSA_BASE, &g};
        f[3] = {TAG_DSA_PRIVATE, &x};
        f[4] = {TAG_DSA_PUBLIC, &y};
    }
};

EVP_PKEY *build(const dsa_numbers &k) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, k.p) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, k.q) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, k.g) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, k.y) == 1;
    if (ok && k.x != nullptr) ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, k.x) == 1;
    EVP_PKEY *pkey = ok ? dst__openssl_fromdata(
                              "DSA", k.x != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld)
                        : nullptr;
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

EVP_PKEY_CTX *signing_ctx(EVP_PKEY *pkey, bool sign) {
    return dst__openssl_signctx(pkey, dst__openssl_md(DST_ALG_DSA), sign, 0);
}

omu_result_t createctx(dst_key_t *, dst_context_t *dctx) {
    return dst__openssl_mdcreate(dctx);
}

omu_result_t sign(dst_context_t *dctx, omu_buffer_t *sig) {
    dst_key_t *key = dctx->key;
    if (omu_buffer_availablelength(sig) < SIGLEN) return OMU_R_NOSPACE;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    omu_result_t result = dst__openssl_mdfinish(dctx, digest, &dlen);
    if (result != OMU_R_SUCCESS) return result;

    // libcrypto gives the DER Dss-Sig-Value (RFC 2459); the DNS form is r
    // and s at fixed widths.
    EVP_PKEY *pkey = pkeyof(key);
    EVP_PKEY_CTX *pctx = signing_ctx(pkey, true);
    if (pctx == nullptr) return dst__openssl_toresult(OMU_R_FAILURE);
    unsigned char der[256];
    size_t derlen = sizeof(der);
    int ok = EVP_PKEY_sign(pctx, der, &derlen, digest, dlen);
    EVP_PKEY_CTX_free(pctx);
    if (ok != 1) return dst__openssl_toresult(OMU_R_FAILURE);

    const unsigned char *cp = der;
    DSA_SIG *dsasig = d2i_DSA_SIG(nullptr, &cp, static_cast<long>(derlen));
    if (dsasig == nullptr) return dst__openssl_toresult(OMU_R_FAILURE);
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(dsasig, &r, &s);
    omu_region_t room;
    omu_buffer_availableregion(sig, &room);
    room.base[0] = static_cast<unsigned char>((key->key_size - 512) / 64);
    bool fits = BN_bn2binpad(r, room.base + 1, QLEN) == QLEN &&
                BN_bn2binpad(s, room.base + 1 + QLEN, QLEN) == QLEN;
    DSA_SIG_free(dsasig);
    if (!fits) return OMU_R_FAILURE;  // a subprime longer than 160 bits
    omu_buffer_add(sig, SIGLEN);
    return OMU_R_SUCCESS;
}

omu_result_t verify(dst_context_t *dctx, const omu_region_t *sig) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    omu_result_t result = dst__openssl_mdfinish(dctx, digest, &dlen);
    if (result != OMU_R_SUCCESS) return result;
    if (sig->length != SIGLEN) return DST_R_VERIFYFAILURE;

    // The T byte plays no part.
    DSA_SIG *dsasig = DSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sig->base + 1, QLEN, nullptr);
    BIGNUM *s = BN_bin2bn(sig->base + 1 + QLEN, QLEN, nullptr);
    if (dsasig == nullptr || r == nullptr || s == nullptr) {
        DSA_SIG_free(dsasig);
        BN_free(r);
        BN_free(s);
        return dst__openssl_toresult(OMU_R_NOMEMORY);
    }
    DSA_SIG_set0(dsasig, r, s);
    unsigned char *der = nullptr;
    int derlen = i2d_DSA_SIG(dsasig, &der);
    DSA_SIG_free(dsasig);
    if (derlen <= 0) return dst__openssl_toresult(OMU_R_NOMEMORY);

    EVP_PKEY_CTX *pctx = signing_ctx(pkeyof(dctx->key), false);
    int ok =
        pctx != nullptr ? EVP_PKEY_verify(pctx, der, static_cast<size_t>(derlen), digest, dlen) : 0;
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    if (ok != 1) return dst__openssl_toresult(DST_R_VERIFYFAILURE);
    return OMU_R_SUCCESS;
}

omu_boolean_t compare(const dst_key_t *key1, const dst_key_t *key2) {
    EVP_PKEY *p1 = pkeyof(key1), *p2 = pkeyof(key2);
    if (p1 == nullptr && p2 == nullptr) return OMU_TRUE;
    if (p1 == nullptr || p2 == nullptr) return OMU_FALSE;
    dsa_numbers a, b;
    a.load(p1, true);
    b.load(p2, true);
    if (!dst__openssl_bnequal(a.p, b.p) || !dst__openssl_bnequal(a.q, b.q) ||
        !dst__openssl_bnequal(a.g, b.g) || !dst__openssl_bnequal(a.y, b.y))
        return OMU_FALSE;
    return dst__openssl_bnequal(a.x, b.x) ? OMU_TRUE : OMU_FALSE;
}

omu_result_t generate(dst_key_t *key, int, dst_generate_callback_t) {
    // Parameters of key_size bits with a 160-bit subprime, by the
    // FIPS 186-2 method that RFC 2536 keys use. The seed comes from
    // libcrypto's own generator: a seed handed in is used for one try
    // only, and most seeds give no prime. The progress callback is not
    // driven.
    EVP_PKEY *params = nullptr, *pkey = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    char type[] = "fips186_2";
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
        OSSL_PARAM_construct_end(),
    };
    bool ok = ctx != nullptr && EVP_PKEY_paramgen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_params(ctx, settings) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, static_cast<int>(key->key_size)) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160) == 1 &&
              EVP_PKEY_paramgen(ctx, &params) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The key pair is drawn here rather than by libcrypto's key
    // generation, which refuses domain sizes other than those of
    // FIPS 186-4 (512 to 960 bits among them): x uniform in [1, q-1] from
    // libcrypto's generator, y = g^x mod p in constant time.
    dsa_numbers k;
    BN_CTX *bnctx = nullptr;
    if (ok) {
        k.load(params, false);
        bnctx = BN_CTX_new();
        k.x = BN_secure_new();
        k.y = BN_new();
        BIGNUM *qm1 = k.q != nullptr ? BN_dup(k.q) : nullptr;
        ok = k.p != nullptr && k.q != nullptr && k.g != nullptr && bnctx != nullptr &&
             k.x != nullptr && k.y != nullptr && qm1 != nullptr && BN_sub_word(qm1, 1) == 1 &&
             BN_priv_rand_range(k.x, qm1) == 1 && BN_add_word(k.x, 1) == 1;
        BN_free(qm1);
        if (ok) {
            BN_set_flags(k.x, BN_FLG_CONSTTIME);
            ok = BN_mod_exp_mont_consttime(k.y, k.g, k.x, k.p, bnctx, nullptr) == 1;
        }
        if (ok) pkey = build(k);
        ok = ok && pkey != nullptr;
    }
    BN_CTX_free(bnctx);
    EVP_PKEY_free(params);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    }
    key->keydata = pkey;
    return OMU_R_SUCCESS;
}

omu_boolean_t isprivate(const dst_key_t *key) {
    return dst__openssl_hasnumber(pkeyof(key), OSSL_PKEY_PARAM_PRIV_KEY) ? OMU_TRUE : OMU_FALSE;
}

omu_result_t todns(const dst_key_t *key, omu_buffer_t *data) {
    REQUIRE(key->keydata != nullptr);
    dsa_numbers k;
    k.load(pkeyof(key), false);
    if (k.p == nullptr || k.q == nullptr || k.g == nullptr || k.y == nullptr)
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    // A prime that is not 512 + 64T bits long for some T of 0 to 8 has no
    // RFC 2536 form.
    unsigned int plen = static_cast<unsigned int>(BN_num_bytes(k.p));
    unsigned int t = (plen - 64) / 8;
    if (plen < 64 || t > 8 || width(t) != plen) return DST_R_INVALIDPUBLICKEY;
    unsigned int w = width(t);
    if (static_cast<unsigned int>(BN_num_bytes(k.q)) > QLEN ||
        static_cast<unsigned int>(BN_num_bytes(k.g)) > w ||
        static_cast<unsigned int>(BN_num_bytes(k.y)) > w)
        return DST_R_INVALIDPUBLICKEY;
    if (omu_buffer_availablelength(data) < 1 + QLEN + 3 * w) return OMU_R_NOSPACE;

    omu_region_t r;
    omu_buffer_availableregion(data, &r);
    r.base[0] = static_cast<unsigned char>(t);
    BN_bn2binpad(k.q, r.base + 1, QLEN);
    BN_bn2binpad(k.p, r.base + 1 + QLEN, static_cast<int>(w));
    BN_bn2binpad(k.g, r.base + 1 + QLEN + w, static_cast<int>(w));
    BN_bn2binpad(k.y, r.base + 1 + QLEN + 2 * w, static_cast<int>(w));
    omu_buffer_add(data, 1 + QLEN + 3 * w);
    return OMU_R_SUCCESS;
}

omu_result_t fromdns(dst_key_t *key, omu_buffer_t *data) {
    omu_region_t r;
    omu_buffer_remainingregion(data, &r);
    if (r.length == 0) return OMU_R_SUCCESS;

    unsigned int t = r.base[0];
    if (t > 8) return DST_R_INVALIDPUBLICKEY;
    unsigned int w = width(t);
    unsigned int total = 1 + QLEN + 3 * w;
    if (r.length < total) return DST_R_INVALIDPUBLICKEY;

    dsa_numbers k;
    const unsigned char *cp = r.base + 1;
    k.q = BN_bin2bn(cp, QLEN, nullptr);
    k.p = BN_bin2bn(cp + QLEN, static_cast<int>(w), nullptr);
    k.g = BN_bin2bn(cp + QLEN + w, static_cast<int>(w), nullptr);
    k.y = BN_bin2bn(cp + QLEN + 2 * w, static_cast<int>(w), nullptr);
    if (k.q == nullptr || k.p == nullptr || k.g == nullptr || k.y == nullptr)
        return dst__openssl_toresult(OMU_R_NOMEMORY);
    EVP_PKEY *pkey = build(k);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPUBLICKEY);

    key->key_size = 8 * w;
    key->keydata = pkey;
    omu_buffer_forward(data, total);
    return OMU_R_SUCCESS;
}

omu_result_t tofile(const dst_key_t *key, const char *directory) {
    if (key->keydata == nullptr) return DST_R_NULLKEY;
    dsa_numbers k;
    k.load(pkeyof(key), true);
    dst__openssl_field fields[dsa_numbers::NFIELDS];
    k.fields(fields);

    // A key without x has no private file; its field set is refused by the
    // writer. Numbers longer than the scratch areas (only a hand-made
    // private file can give them) are refused, not cut.
    return dst__openssl_writeprivate(key, directory, fields, dsa_numbers::NFIELDS, SCRATCH, nullptr,
                                     0);
}

omu_result_t parse(dst_key_t *key, omu_lex_t *lexer, dst_key_t *) {
    dst_private_t priv;
    omu_result_t result = dst__privstruct_parse(key, DST_ALG_DSA, lexer, key->mctx, &priv);
    if (result != OMU_R_SUCCESS) return result;

    dsa_numbers k;
    dst__openssl_field fields[dsa_numbers::NFIELDS];
    k.fields(fields);
    result = dst__openssl_readprivate(&priv, fields, dsa_numbers::NFIELDS, false);
    dst__privstruct_free(&priv, key->mctx);
    if (result != OMU_R_SUCCESS) return result;
    if (k.p == nullptr || k.q == nullptr || k.g == nullptr || k.x == nullptr || k.y == nullptr)
        return DST_R_INVALIDPRIVATEKEY;

    EVP_PKEY *pkey = build(k);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPRIVATEKEY);
    if (key->keydata != nullptr) dst__openssl_destroypkey(key);
    key->keydata = pkey;
    key->key_size = static_cast<unsigned int>(BN_num_bits(k.p));
    return OMU_R_SUCCESS;
}

dst_func_t openssldsa_functions = {
    createctx,
    dst__openssl_mddestroy,
    dst__openssl_mdadd,
    sign,
    verify,
    nullptr /* computesecret */,
    compare,
    nullptr /* paramcompare */,
    generate,
    isprivate,
    dst__openssl_destroypkey,
    todns,
    fromdns,
    tofile,
    parse,
    nullptr /* cleanup */,
    nullptr /* fromlabel */,
};

}  // namespace

omu_result_t dst__openssldsa_init(dst_func_t **funcp) {
    REQUIRE(funcp != nullptr);
    if (*funcp == nullptr && dst__openssl_md(DST_ALG_DSA) != nullptr)
        *funcp = &openssldsa_functions;
    return OMU_R_SUCCESS;
}
