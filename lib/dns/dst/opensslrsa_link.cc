// RSA keys of the key layer (algorithms 1, 5, 7, 8 and 10): PKCS #1 v1.5
// signatures over MD5, SHA-1, SHA-256 or SHA-512, the RFC 3110 DNS form,
// generation and the private key file fields. The key material is a
// libcrypto key (EVP_PKEY) owned by the key.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <utility>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"
#include "dst/openssl_link.h"

namespace {

// A SHA-256 or SHA-512 signature's DigestInfo (19 bytes of prefix plus the
// hash) must fit the area the signed value is checked in.
constexpr unsigned int MAX_CHECKED_MODULUS = 19 + 1024;

EVP_PKEY *pkeyof(const dst_key_t *key) {
    return static_cast<EVP_PKEY *>(key->keydata);
}

bool rsa_alg(unsigned int alg) {
    return alg == DST_ALG_RSAMD5 || alg == DST_ALG_RSASHA1 || alg == DST_ALG_NSEC3RSASHA1 ||
           alg == DST_ALG_RSASHA256 || alg == DST_ALG_RSASHA512;
}

// The eight numbers of an RSA key, any of which may be absent.
struct rsa_numbers {
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;

    void load(const EVP_PKEY *pkey, bool with_private) {
        n = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_N);
        e = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_E);
        if (!with_private) return;
        d = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_D);
        p = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        dmp1 = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dmq1 = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        iqmp = dst__openssl_getbn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    ~rsa_numbers() {
        BN_free(n);
        BN_free(e);
        // Private values are wiped as they are freed.
        BN_clear_free(d);
        BN_clear_free(p);
        BN_clear_free(q);
        BN_clear_free(dmp1);
        BN_clear_free(dmq1);
        BN_clear_free(iqmp);
    }
    // The private key file's number fields, in file order.
    static constexpr unsigned int NFIELDS = 8;
    void fields(dst__openssl_field (&f)[NFIELDS]) {
        f[0] = {TAG_RSA_MODULUS, &n};
        f[1] = {TAG_RSA_PUBLICEXPONENT, &e};
        f[2] = {TAG_RSA_PRIVATEEXPONENT, &d};
        f[3] = {TAG_RSA_PRIME1, &p};
        f[4] = {TAG_RSA_PRIME2, &q};
        f[5] = {TAG_RSA_EXPONENT1, &dmp1};
        f[6] = {TAG_RSA_EXPONENT2, &dmq1};
        f[7] = {TAG_RSA_COEFFICIENT, &iqmp};
    }
};

// Builds the libcrypto key from the numbers present: public (n, e), with
// the private exponent, and with the CRT values when all five are there.
// Null on failure.
EVP_PKEY *build(const rsa_numbers &k) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, k.n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, k.e) == 1;
    int selection = EVP_PKEY_PUBLIC_KEY;
    if (ok && k.d != nullptr) {
        selection = EVP_PKEY_KEYPAIR;
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, k.d) == 1;
        if (ok && k.p != nullptr && k.q != nullptr && k.dmp1 != nullptr && k.dmq1 != nullptr &&
            k.iqmp != nullptr)
            ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dmp1) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dmq1) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.iqmp) == 1;
    }
    EVP_PKEY *pkey = ok ? dst__openssl_fromdata("RSA", selection, bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// Every key made here keeps libcrypto's RSA blinding, which is on by
// default: signatures can be asked for from the network (SIG(0), online
// signing), so the private-key operation must not leak timing.

unsigned int modulus_bytes(const EVP_PKEY *pkey) {
    int size = EVP_PKEY_get_size(pkey);
    return size > 0 ? static_cast<unsigned int>(size) : 0;
}

// Signing contexts are kept per thread and key (dst__openssl_cachedsignctx):
// the caller never frees them.
EVP_PKEY_CTX *signing_ctx(EVP_PKEY *pkey, unsigned int alg) {
    return dst__openssl_cachedsignctx(pkey, dst__openssl_md(alg), true, RSA_PKCS1_PADDING);
}

// Frees a verification context at the end of its operation.
struct verify_guard {
    EVP_PKEY_CTX *ctx;
    ~verify_guard() { EVP_PKEY_CTX_free(ctx); }
};

omu_result_t createctx(dst_key_t *key, dst_context_t *dctx) {
    REQUIRE(rsa_alg(key->key_alg));
    return dst__openssl_mdcreate(dctx);
}

omu_result_t sign(dst_context_t *dctx, omu_buffer_t *sig) {
    dst_key_t *key = dctx->key;
    EVP_PKEY *pkey = pkeyof(key);
    unsigned int siglen = modulus_bytes(pkey);
    if (omu_buffer_availablelength(sig) < siglen) return OMU_R_NOSPACE;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    omu_result_t result = dst__openssl_mdfinish(dctx, digest, &dlen);
    if (result != OMU_R_SUCCESS) return result;

    // PKCS #1 v1.5: the DigestInfo of the digest's type, encrypted with
    // the private key.
    EVP_PKEY_CTX *pctx = signing_ctx(pkey, key->key_alg);
    if (pctx == nullptr) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    omu_region_t room;
    omu_buffer_availableregion(sig, &room);
    size_t outlen = siglen;
    int ok = EVP_PKEY_sign(pctx, room.base, &outlen, digest, dlen);
    if (ok != 1 || outlen != siglen) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    omu_buffer_add(sig, siglen);
    return OMU_R_SUCCESS;
}

omu_result_t verify(dst_context_t *dctx, const omu_region_t *sig) {
    dst_key_t *key = dctx->key;
    EVP_PKEY *pkey = pkeyof(key);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    omu_result_t result = dst__openssl_mdfinish(dctx, digest, &dlen);
    if (result != OMU_R_SUCCESS) return result;

    unsigned int modlen = modulus_bytes(pkey);
    // A key with an empty modulus (an exponent that took every byte of
    // its DNS form) verifies nothing.
    if (modlen == 0 || sig->length != modlen) return DST_R_VERIFYFAILURE;
    if ((key->key_alg == DST_ALG_RSASHA256 || key->key_alg == DST_ALG_RSASHA512) &&
        modlen > MAX_CHECKED_MODULUS)
        return DST_R_VERIFYFAILURE;

    // The key's own prepared context, copied for this verification: the
    // per-thread cache of signing contexts would hold only a few keys,
    // while a validator cycles through many.
    verify_guard pctx{
        dst__openssl_verifyctx(key, dst__openssl_md(key->key_alg), RSA_PKCS1_PADDING)};
    if (pctx.ctx == nullptr) return dst__openssl_toresult(DST_R_VERIFYFAILURE);
    int ok = EVP_PKEY_verify(pctx.ctx, sig->base, sig->length, digest, dlen);
    if (ok != 1) return dst__openssl_toresult(DST_R_VERIFYFAILURE);
    return OMU_R_SUCCESS;
}

omu_boolean_t compare(const dst_key_t *key1, const dst_key_t *key2) {
    EVP_PKEY *p1 = pkeyof(key1), *p2 = pkeyof(key2);
    if (p1 == nullptr && p2 == nullptr) return OMU_TRUE;
    if (p1 == nullptr || p2 == nullptr) return OMU_FALSE;
    rsa_numbers a, b;
    a.load(p1, true);
    b.load(p2, true);
    if (!dst__openssl_bnequal(a.n, b.n) || !dst__openssl_bnequal(a.e, b.e)) return OMU_FALSE;
    if (a.d != nullptr || b.d != nullptr) {
        if (a.d == nullptr || b.d == nullptr) return OMU_FALSE;
        if (!dst__openssl_bnequal(a.d, b.d) || !dst__openssl_bnequal(a.p, b.p) ||
            !dst__openssl_bnequal(a.q, b.q))
            return OMU_FALSE;
    }
    return OMU_TRUE;
}

omu_result_t generate(dst_key_t *key, int exp, dst_generate_callback_t) {
    // The progress callback is not driven: libcrypto's generation runs to
    // its end in one call.
    BIGNUM *e = BN_new();
    if (e == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    if (BN_set_word(e, exp == 0 ? 65537UL : 1073741827UL) != 1) {
        BN_free(e);
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    }
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(key->key_size)) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    BN_free(e);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    }
    key->keydata = pkey;
    return OMU_R_SUCCESS;
}

omu_boolean_t isprivate(const dst_key_t *key) {
    // An engine's key never shows its private exponent, yet it signs.
    if (key->label != nullptr && key->keydata != nullptr) return OMU_TRUE;
    return dst__openssl_hasnumber(pkeyof(key), OSSL_PKEY_PARAM_RSA_D) ? OMU_TRUE : OMU_FALSE;
}

omu_result_t todns(const dst_key_t *key, omu_buffer_t *data) {
    REQUIRE(key->keydata != nullptr);
    rsa_numbers k;
    k.load(pkeyof(key), false);
    if (k.n == nullptr || k.e == nullptr) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    unsigned int elen = static_cast<unsigned int>(BN_num_bytes(k.e));
    unsigned int mlen = static_cast<unsigned int>(BN_num_bytes(k.n));

    // RFC 3110: the exponent's length in one byte, or a zero byte and
    // sixteen bits when it does not fit in one.
    unsigned int lenbytes = elen < 256 ? 1 : 3;
    if (omu_buffer_availablelength(data) < lenbytes + elen + mlen) return OMU_R_NOSPACE;
    if (elen < 256) {
        omu_buffer_putuint8(data, static_cast<uint8_t>(elen));
    } else {
        omu_buffer_putuint8(data, 0);
        omu_buffer_putuint16(data, static_cast<uint16_t>(elen));
    }
    omu_region_t r;
    omu_buffer_availableregion(data, &r);
    BN_bn2bin(k.e, r.base);
    BN_bn2bin(k.n, r.base + elen);
    omu_buffer_add(data, elen + mlen);
    return OMU_R_SUCCESS;
}

omu_result_t fromdns(dst_key_t *key, omu_buffer_t *data) {
    omu_region_t r;
    omu_buffer_remainingregion(data, &r);
    if (r.length == 0) return OMU_R_SUCCESS;

    unsigned int elen = r.base[0];
    unsigned int used = 1;
    if (elen == 0) {
        if (r.length < 3) return DST_R_INVALIDPUBLICKEY;
        elen = (static_cast<unsigned int>(r.base[1]) << 8) | r.base[2];
        used = 3;
    }
    if (r.length - used < elen) return DST_R_INVALIDPUBLICKEY;

    // A public part built before is shared, with its prepared verification
    // context: a validator meets the same key under many owners.
    EVP_PKEY_CTX *verify = nullptr;
    EVP_PKEY *pkey = dst__openssl_sharedpublic(key->key_alg, &r, &verify);
    if (pkey == nullptr) {
        rsa_numbers k;
        k.e = BN_bin2bn(r.base + used, static_cast<int>(elen), nullptr);
        k.n = BN_bin2bn(r.base + used + elen, static_cast<int>(r.length - used - elen), nullptr);
        if (k.e == nullptr || k.n == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
        pkey = build(k);
        if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPUBLICKEY);
        dst__openssl_sharepublic(key->key_alg, &r, pkey);
    }
    int bits = EVP_PKEY_get_bits(pkey);
    key->key_size = bits > 0 ? static_cast<unsigned int>(bits) : 0;
    key->keydata = pkey;
    key->verifyctx = verify;
    omu_buffer_forward(data, r.length);
    return OMU_R_SUCCESS;
}

// Loads the key pair label names through its engine into key, which keeps
// copies of the engine name and the label for its private file. With
// `pubhalf` (a key already holding the public part) the engine's key must
// be that one.
omu_result_t fromengine(dst_key_t *key, const char *engine, const char *label,
                        const dst_key_t *pubhalf) {
    EVP_PKEY *pkey = nullptr;
    omu_result_t result = dst__openssl_loadlabel(engine, label, &pkey);
    if (result != OMU_R_SUCCESS) return result;

    rsa_numbers k;
    result = dst__openssl_enginepublic(pkey, &k.n, &k.e);
    if (result == OMU_R_SUCCESS && pubhalf != nullptr && pubhalf->keydata != nullptr) {
        rsa_numbers pk;
        pk.load(pkeyof(pubhalf), false);
        if (!dst__openssl_bnequal(k.n, pk.n) || !dst__openssl_bnequal(k.e, pk.e))
            result = DST_R_INVALIDPRIVATEKEY;
    }
    // The engine's own name: the label's prefix when it carries one.
    const char *colon = strchr(label, ':');
    std::string ename = colon != nullptr ? std::string(label, static_cast<size_t>(colon - label))
                                         : std::string(engine != nullptr ? engine : "");
    char *ecopy = nullptr, *lcopy = nullptr;
    if (result == OMU_R_SUCCESS) {
        ecopy = omu_mem_strdup(key->mctx, ename.c_str());
        lcopy = omu_mem_strdup(key->mctx, label);
        if (ecopy == nullptr || lcopy == nullptr) result = OMU_R_NOMEMORY;
    }
    if (result != OMU_R_SUCCESS) {
        if (ecopy != nullptr) omu_mem_free(key->mctx, ecopy);
        if (lcopy != nullptr) omu_mem_free(key->mctx, lcopy);
        EVP_PKEY_free(pkey);
        return result;
    }
    if (key->keydata != nullptr) dst__openssl_destroypkey(key);
    if (key->engine != nullptr) omu_mem_free(key->mctx, key->engine);
    if (key->label != nullptr) omu_mem_free(key->mctx, key->label);
    key->keydata = pkey;
    key->engine = ecopy;
    key->label = lcopy;
    key->key_size = static_cast<unsigned int>(BN_num_bits(k.n));
    return OMU_R_SUCCESS;
}

omu_result_t tofile(const dst_key_t *key, const char *directory) {
    if (key->keydata == nullptr) return DST_R_NULLKEY;
    rsa_numbers k;
    k.load(pkeyof(key), true);
    if (k.n == nullptr || k.e == nullptr) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);

    // Each number goes through a scratch area as long as the modulus, which
    // holds every number of a proper key; a longer one (only a hand-made
    // private file can give it) is refused rather than cut.
    size_t size = static_cast<size_t>(BN_num_bytes(k.n));
    dst__openssl_field fields[rsa_numbers::NFIELDS];
    k.fields(fields);
    // The engine and label names follow the numbers, with their final NUL.
    dst_private_element_t names[2];
    unsigned int nnames = 0;
    if (key->engine != nullptr)
        names[nnames++] = {TAG_RSA_ENGINE, static_cast<uint16_t>(strlen(key->engine) + 1),
                           reinterpret_cast<unsigned char *>(key->engine)};
    if (key->label != nullptr)
        names[nnames++] = {TAG_RSA_LABEL, static_cast<uint16_t>(strlen(key->label) + 1),
                           reinterpret_cast<unsigned char *>(key->label)};
    return dst__openssl_writeprivate(key, directory, fields, rsa_numbers::NFIELDS, size, names,
                                     nnames);
}

omu_result_t parse(dst_key_t *key, omu_lex_t *lexer, dst_key_t *pub) {
    dst_private_t priv;
    omu_result_t result = dst__privstruct_parse(key, DST_ALG_RSA, lexer, key->mctx, &priv);
    if (result != OMU_R_SUCCESS) return result;

    // A key held by an engine: the file names the engine and the label,
    // the key itself is loaded from the engine.
    std::string engine, label;
    bool has_label = false;
    for (unsigned int i = 0; i < priv.nelements; i++) {
        const dst_private_element_t &el = priv.elements[i];
        if (el.tag != TAG_RSA_LABEL && el.tag != TAG_RSA_ENGINE) continue;
        // Stored with their final NUL; read up to the first one.
        std::string text(reinterpret_cast<const char *>(el.data),
                         strnlen(reinterpret_cast<const char *>(el.data), el.length));
        if (el.tag == TAG_RSA_LABEL) {
            label = text;
            has_label = true;
        } else {
            engine = text;
        }
    }
    if (has_label) {
        dst__privstruct_free(&priv, key->mctx);
        return fromengine(key, engine.empty() ? nullptr : engine.c_str(), label.c_str(),
                          pub != nullptr ? pub : key);
    }

    rsa_numbers k;
    dst__openssl_field fields[rsa_numbers::NFIELDS];
    k.fields(fields);
    // "Engine:" and "PIN:" carry no number and are passed over.
    result = dst__openssl_readprivate(&priv, fields, rsa_numbers::NFIELDS, true);
    dst__privstruct_free(&priv, key->mctx);
    if (result != OMU_R_SUCCESS) return result;

    // The private file must describe the key of the public file: the
    // modulus and exponent are taken from the public key where the private
    // file lacks them, and must agree where both have them. The public key
    // itself is only read. Without a public key file the key's own public
    // part (from its DNS form) plays that role.
    const dst_key_t *pubhalf = pub != nullptr ? pub : key;
    if (pubhalf->keydata != nullptr) {
        rsa_numbers pk;
        pk.load(pkeyof(pubhalf), false);
        if (k.n == nullptr)
            std::swap(k.n, pk.n);
        else if (pk.n != nullptr && BN_cmp(k.n, pk.n) != 0)
            return DST_R_INVALIDPRIVATEKEY;
        if (k.e == nullptr)
            std::swap(k.e, pk.e);
        else if (pk.e != nullptr && BN_cmp(k.e, pk.e) != 0)
            return DST_R_INVALIDPRIVATEKEY;
    }
    if (k.n == nullptr || k.e == nullptr) return DST_R_INVALIDPRIVATEKEY;

    EVP_PKEY *pkey = build(k);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_INVALIDPRIVATEKEY);
    if (key->keydata != nullptr) dst__openssl_destroypkey(key);
    key->keydata = pkey;
    key->key_size = static_cast<unsigned int>(BN_num_bits(k.n));
    return OMU_R_SUCCESS;
}

omu_result_t fromlabel(dst_key_t *key, const char *engine, const char *label, const char *pin) {
    // A PIN is never passed in: it comes from the file the label names.
    (void)pin;
    return fromengine(key, engine, label, nullptr);
}

dst_func_t opensslrsa_functions = {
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
    fromlabel,
};

}  // namespace

omu_result_t dst__opensslrsa_init(dst_func_t **funcp, unsigned char algorithm) {
    REQUIRE(funcp != nullptr);
    // An algorithm whose digest libcrypto cannot give stays unregistered.
    if (*funcp == nullptr && dst__openssl_md(algorithm) != nullptr) *funcp = &opensslrsa_functions;
    return OMU_R_SUCCESS;
}
