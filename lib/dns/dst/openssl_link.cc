// The key layer's link to libcrypto: start and stop, libcrypto errors as
// result codes, the engines, the digests the public-key
// algorithms sign with, and helpers shared by RSA, DSA and Diffie-Hellman.
#include "dst/openssl_link.h"

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "dst/dst_internal.h"

namespace {

// Digests fetched once per start: MD5, SHA-1, SHA-256, SHA-512.
EVP_MD *md_md5 = nullptr;
EVP_MD *md_sha1 = nullptr;
EVP_MD *md_sha256 = nullptr;
EVP_MD *md_sha512 = nullptr;

dst__openssl_wipehook_t wipehook = nullptr;

void release_digests() {
    EVP_MD_free(md_md5);
    EVP_MD_free(md_sha1);
    EVP_MD_free(md_sha256);
    EVP_MD_free(md_sha512);
    md_md5 = md_sha1 = md_sha256 = md_sha512 = nullptr;
}

}  // namespace

// libcrypto 3 runs itself, so starting it here installs nothing into it:
// - No allocator hooks: libcrypto accepts them only before its first
//   allocation, and objects it caches for the whole process (providers,
//   fetched algorithms, per-thread state) outlive the key layer's memory
//   context, which is released at every stop.
// - No locking or thread-identity callbacks: libcrypto locks internally.
// - No replacement random method: libcrypto's own generator, seeded and
//   reseeded from the operating system and safe across fork, serves every
//   key generation and signature. The layer's entropy source keeps serving
//   the layer's own draws (HMAC secrets).
// - No engine loaded here: engines are loaded by name when a key held by
//   one is first asked for, and stay loaded (openssl_engine.cc).
// And the stop never calls OPENSSL_cleanup: after it libcrypto cannot be
// started again in this process, while the key layer can be.
omu_result_t dst__openssl_init(const char *engine) {
    (void)engine;
    if (OPENSSL_init_crypto(0, nullptr) != 1) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);

    // A digest libcrypto cannot give (MD5 under a restricting
    // configuration) leaves its algorithms unregistered, not the layer
    // unstartable.
    md_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    md_sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    md_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    md_sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    ERR_clear_error();
    return OMU_R_SUCCESS;
}

void dst__openssl_destroy(void) {
    // Safe after a failed or partial start.
    dst__openssl_releaseshared();
    release_digests();
    ERR_clear_error();
}

omu_result_t dst__openssl_toresult(omu_result_t fallback) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0) return fallback;
    // libcrypto 3 keeps flags above the reason number (ERR_R_MALLOC_FAILURE
    // carries the fatal flag), so the reason is compared whole, as
    // ERR_GET_REASON gives it; a failed system allocation arrives as a
    // system error with ENOMEM.
    if (ERR_SYSTEM_ERROR(err)) return ERR_GET_REASON(err) == ENOMEM ? OMU_R_NOMEMORY : fallback;
    if (ERR_GET_REASON(err) == ERR_R_MALLOC_FAILURE) return OMU_R_NOMEMORY;
    return fallback;
}

const EVP_MD *dst__openssl_md(unsigned int alg) {
    switch (alg) {
        case DST_ALG_RSAMD5:
            return md_md5;
        case DST_ALG_DSA:
        case DST_ALG_NSEC3DSA:
        case DST_ALG_RSASHA1:
        case DST_ALG_NSEC3RSASHA1:
            return md_sha1;
        case DST_ALG_RSASHA256:
            return md_sha256;
        case DST_ALG_RSASHA512:
            return md_sha512;
        default:
            return nullptr;
    }
}

// ---- Contexts ----

omu_result_t dst__openssl_mdcreate(dst_context_t *dctx) {
    const EVP_MD *md = dst__openssl_md(dctx->key->key_alg);
    REQUIRE(md != nullptr);
    EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
    if (mdctx == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    if (EVP_DigestInit_ex(mdctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(mdctx);
        return dst__openssl_toresult(OMU_R_FAILURE);
    }
    dctx->ctxdata = mdctx;
    return OMU_R_SUCCESS;
}

void dst__openssl_mddestroy(dst_context_t *dctx) {
    if (dctx->ctxdata == nullptr) return;
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(dctx->ctxdata));
    dctx->ctxdata = nullptr;
}

omu_result_t dst__openssl_mdadd(dst_context_t *dctx, const omu_region_t *data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(dctx->ctxdata), data->base, data->length) != 1)
        return dst__openssl_toresult(OMU_R_FAILURE);
    return OMU_R_SUCCESS;
}

omu_result_t dst__openssl_mdfinish(dst_context_t *dctx, unsigned char *md, unsigned int *mdlen) {
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(dctx->ctxdata), md, mdlen) != 1)
        return dst__openssl_toresult(OMU_R_FAILURE);
    return OMU_R_SUCCESS;
}

// ---- Numbers ----

BIGNUM *dst__openssl_getbn(const EVP_PKEY *pkey, const char *param) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) {
        // Absent parameters are normal (a public key has no private
        // value); the refusal is not an error of the caller's operation.
        ERR_clear_error();
        return nullptr;
    }
    return bn;
}

bool dst__openssl_bnequal(const BIGNUM *a, const BIGNUM *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return BN_cmp(a, b) == 0;
}

namespace {

// One thread's key-building contexts, one per key type, made on the
// type's first build and kept ready: making one fetches the type's key
// management by name, which costs about half as much as the build itself
// and takes libcrypto's shared method store at every new key (a validator
// meeting a new zone builds its keys). A build leaves nothing of the key
// in the context.
struct build_cache {
    static constexpr unsigned int SIZE = 4;
    static constexpr size_t TYPELEN = 16;
    char types[SIZE][TYPELEN] = {};
    EVP_PKEY_CTX *ctxs[SIZE] = {};

    // Ready to build a key of type, or null when none could be made (the
    // caller then makes its own).
    EVP_PKEY_CTX *get(const char *type) {
        unsigned int i = 0;
        for (; i < SIZE && ctxs[i] != nullptr; i++)
            if (strcmp(types[i], type) == 0) return ctxs[i];
        if (i == SIZE || strlen(type) >= TYPELEN) return nullptr;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1) {
            EVP_PKEY_CTX_free(ctx);
            ERR_clear_error();
            return nullptr;
        }
        memcpy(types[i], type, strlen(type) + 1);
        ctxs[i] = ctx;
        return ctx;
    }
    ~build_cache() {
        for (EVP_PKEY_CTX *ctx : ctxs) EVP_PKEY_CTX_free(ctx);
    }
};

thread_local build_cache thread_builders;

}  // namespace

EVP_PKEY *dst__openssl_fromdata(const char *type, int selection, OSSL_PARAM_BLD *bld) {
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    if (params == nullptr) return nullptr;
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = thread_builders.get(type);
    EVP_PKEY_CTX *own = nullptr;
    if (ctx == nullptr) {
        own = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        if (own != nullptr && EVP_PKEY_fromdata_init(own) == 1) ctx = own;
    }
    if (ctx == nullptr || EVP_PKEY_fromdata(ctx, &pkey, selection, params) != 1) pkey = nullptr;
    EVP_PKEY_CTX_free(own);
    // The parameter array holds copies of the private values: wiped before
    // it is freed.
    for (OSSL_PARAM *p = params; p->key != nullptr; p++)
        if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
    return pkey;
}

bool dst__openssl_hasnumber(const EVP_PKEY *pkey, const char *param) {
    if (pkey == nullptr) return false;
    // Asked without room, libcrypto only reports the number's size: the
    // number is not copied out, which every signature would otherwise pay
    // for (the private-key test runs before each one).
    OSSL_PARAM params[] = {OSSL_PARAM_BN(param, nullptr, 0), OSSL_PARAM_END};
    if (EVP_PKEY_get_params(pkey, params) != 1) {
        ERR_clear_error();
        return false;
    }
    return OSSL_PARAM_modified(&params[0]) == 1 && params[0].return_size > 0;
}

// ---- Keys held as a libcrypto key ----

namespace {

// Bumped before every key's libcrypto key is released: a thread whose
// cached contexts were made before the last bump drops them on its next
// use, so released key material does not stay pinned by idle caches.
std::atomic<uint64_t> released_keys{0};

// One thread's sign and verify contexts, newest replacing the oldest.
struct ctx_cache {
    struct entry {
        EVP_PKEY *pkey = nullptr;  // the key asked for, one reference held
        const EVP_MD *md = nullptr;
        bool sign = false;
        int padding = 0;
        EVP_PKEY_CTX *ctx = nullptr;  // ready to sign or verify again
    };
    static constexpr unsigned int SIZE = 8;
    entry entries[SIZE];
    unsigned int next = 0;
    uint64_t seen = 0;  // released_keys when the entries were checked

    void clear() {
        for (entry &e : entries) {
            EVP_PKEY_CTX_free(e.ctx);
            EVP_PKEY_free(e.pkey);
            e = entry();
        }
    }
    ~ctx_cache() { clear(); }
};

thread_local ctx_cache thread_ctxs;

}  // namespace

void dst__openssl_destroypkey(dst_key_t *key) {
    released_keys.fetch_add(1, std::memory_order_release);
    // The prepared verification context holds the key material too: it
    // goes with it, so a key given new material never verifies with the old.
    EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX *>(key->verifyctx));
    key->verifyctx = nullptr;
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key->keydata));
    key->keydata = nullptr;
}

// ---- Public keys shared by their DNS form ----

namespace {

// The libcrypto keys built from DNS-form public keys, found again by
// algorithm and the whole public part (never by tag or hash alone), so
// that every key object built from the same record data shares one: a
// validator meets one key under many owners (a signer that uses one key
// pair for many zones) and rebuilds a key whose object its own cache let
// go. Sharing also shares libcrypto's per-key set-up of the first
// verification (the modulus's Montgomery form) and the key's prepared
// verification context, which a new key object gets as a copy.
// Direct-mapped: a collision replaces the older entry, which only costs a
// rebuild later.
struct shared_public {
    static constexpr unsigned int SLOTS = 256;
    // Longer public parts are not kept (RSA-4096 is 515 bytes).
    static constexpr unsigned int MAXLEN = 528;
    struct entry {
        unsigned int alg = 0;
        unsigned int len = 0;
        EVP_PKEY *pkey = nullptr;        // one reference held
        EVP_PKEY_CTX *verify = nullptr;  // prepared verification context, or null
        unsigned char data[MAXLEN];
    };
    std::mutex lock;
    entry slots[SLOTS];
};

shared_public &sharedkeys() {
    static shared_public s;
    return s;
}

unsigned int shared_slot(unsigned int alg, const unsigned char *data, unsigned int len) {
    uint32_t h = 2166136261u ^ alg;
    for (unsigned int i = 0; i < len; i++) h = (h ^ data[i]) * 16777619u;
    return h % shared_public::SLOTS;
}

void release_entry(shared_public::entry &e) {
    EVP_PKEY_CTX_free(e.verify);
    EVP_PKEY_free(e.pkey);
    e.verify = nullptr;
    e.pkey = nullptr;
    e.len = 0;
}

}  // namespace

EVP_PKEY *dst__openssl_sharedpublic(unsigned int alg, const omu_region_t *dnsform,
                                    EVP_PKEY_CTX **verifyp) {
    REQUIRE(verifyp != nullptr && *verifyp == nullptr);
    if (dnsform->length == 0 || dnsform->length > shared_public::MAXLEN) return nullptr;
    shared_public &s = sharedkeys();
    shared_public::entry &e = s.slots[shared_slot(alg, dnsform->base, dnsform->length)];
    std::lock_guard<std::mutex> g(s.lock);
    if (e.pkey == nullptr || e.alg != alg || e.len != dnsform->length ||
        memcmp(e.data, dnsform->base, e.len) != 0)
        return nullptr;
    if (EVP_PKEY_up_ref(e.pkey) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    if (e.verify != nullptr) {
        *verifyp = EVP_PKEY_CTX_dup(e.verify);
        if (*verifyp == nullptr) ERR_clear_error();
    }
    return e.pkey;
}

void dst__openssl_sharepublic(unsigned int alg, const omu_region_t *dnsform, EVP_PKEY *pkey) {
    REQUIRE(pkey != nullptr);
    if (dnsform->length == 0 || dnsform->length > shared_public::MAXLEN) return;
    if (EVP_PKEY_up_ref(pkey) != 1) {
        ERR_clear_error();
        return;
    }
    shared_public &s = sharedkeys();
    shared_public::entry &e = s.slots[shared_slot(alg, dnsform->base, dnsform->length)];
    EVP_PKEY *oldkey;
    EVP_PKEY_CTX *oldctx;
    {
        std::lock_guard<std::mutex> g(s.lock);
        oldkey = e.pkey;
        oldctx = e.verify;
        e.alg = alg;
        e.len = dnsform->length;
        memcpy(e.data, dnsform->base, e.len);
        e.pkey = pkey;
        e.verify = nullptr;
    }
    // Freed outside the lock: the last reference may take a while.
    EVP_PKEY_CTX_free(oldctx);
    EVP_PKEY_free(oldkey);
}

namespace {

// A key's first prepared verification context, offered to the shared
// entry of its libcrypto key (found by the key's address) so that the
// next key object built from the same public part starts with a copy.
void share_verifyctx(EVP_PKEY *pkey, EVP_PKEY_CTX *ready) {
    shared_public &s = sharedkeys();
    EVP_PKEY_CTX *copy = nullptr;
    std::lock_guard<std::mutex> g(s.lock);
    for (shared_public::entry &e : s.slots) {
        if (e.pkey != pkey) continue;
        if (e.verify == nullptr) {
            copy = EVP_PKEY_CTX_dup(ready);
            if (copy == nullptr) ERR_clear_error();
            e.verify = copy;
        }
        return;
    }
}

}  // namespace

void dst__openssl_releaseshared(void) {
    shared_public &s = sharedkeys();
    std::lock_guard<std::mutex> g(s.lock);
    for (shared_public::entry &e : s.slots) release_entry(e);
}

EVP_PKEY_CTX *dst__openssl_verifyctx(dst_key_t *key, const EVP_MD *md, int rsa_padding) {
    EVP_PKEY *pkey = static_cast<EVP_PKEY *>(key->keydata);
    REQUIRE(pkey != nullptr);
    // Made once per key: the first verifications may race to make it, and
    // the loser's copy is dropped. From then on it is only read.
    std::atomic_ref<void *> slot(key->verifyctx);
    EVP_PKEY_CTX *ready = static_cast<EVP_PKEY_CTX *>(slot.load(std::memory_order_acquire));
    if (ready == nullptr) {
        EVP_PKEY_CTX *made = dst__openssl_signctx(pkey, md, false, rsa_padding);
        if (made == nullptr) return nullptr;
        void *expected = nullptr;
        if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            ready = made;
            share_verifyctx(pkey, ready);
        } else {
            EVP_PKEY_CTX_free(made);
            ready = static_cast<EVP_PKEY_CTX *>(expected);
        }
    }
    // A copy per operation: a verification writes into its context (the
    // digest state of the signature method), so threads never share one.
    // Copying costs about a hundredth of making one.
    EVP_PKEY_CTX *copy = EVP_PKEY_CTX_dup(ready);
    if (copy != nullptr) return copy;
    // An engine's method may refuse to be copied: a fresh context then.
    ERR_clear_error();
    return dst__openssl_signctx(pkey, md, false, rsa_padding);
}

EVP_PKEY_CTX *dst__openssl_cachedsignctx(EVP_PKEY *pkey, const EVP_MD *md, bool sign,
                                         int rsa_padding) {
    ctx_cache &cache = thread_ctxs;
    uint64_t released = released_keys.load(std::memory_order_acquire);
    if (cache.seen != released) {
        cache.clear();
        cache.seen = released;
    }
    for (const ctx_cache::entry &e : cache.entries)
        if (e.ctx != nullptr && e.pkey == pkey && e.md == md && e.sign == sign &&
            e.padding == rsa_padding)
            return e.ctx;

    // A signer gets a private copy of the key: libcrypto's RSA blinding
    // belongs to the first thread that signs with a key, and every other
    // thread's private operation would queue on one lock.
    EVP_PKEY *use = sign ? EVP_PKEY_dup(pkey) : pkey;
    if (use == nullptr) {
        // An engine's key cannot be copied (its private half never leaves
        // the engine): it signs as it is.
        ERR_clear_error();
        if (EVP_PKEY_up_ref(pkey) != 1) return nullptr;
        use = pkey;
    }
    EVP_PKEY_CTX *ctx = dst__openssl_signctx(use, md, sign, rsa_padding);
    if (sign) EVP_PKEY_free(use);  // the context holds its own reference
    if (ctx == nullptr) return nullptr;
    // The reference keeps the address from being reused by another key
    // while the entry exists.
    EVP_PKEY_up_ref(pkey);
    ctx_cache::entry &slot = cache.entries[cache.next];
    cache.next = (cache.next + 1) % ctx_cache::SIZE;
    EVP_PKEY_CTX_free(slot.ctx);
    EVP_PKEY_free(slot.pkey);
    slot = {pkey, md, sign, rsa_padding, ctx};
    return ctx;
}

EVP_PKEY_CTX *dst__openssl_signctx(EVP_PKEY *pkey, const EVP_MD *md, bool sign, int rsa_padding) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (pctx == nullptr) return nullptr;
    int ok = sign ? EVP_PKEY_sign_init(pctx) : EVP_PKEY_verify_init(pctx);
    if (ok == 1 && rsa_padding != 0) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, rsa_padding);
    if (ok == 1) ok = EVP_PKEY_CTX_set_signature_md(pctx, md);
    if (ok != 1) {
        EVP_PKEY_CTX_free(pctx);
        return nullptr;
    }
    return pctx;
}

// ---- Private key files ----

omu_result_t dst__openssl_writeprivate(const dst_key_t *key, const char *directory,
                                       const dst__openssl_field *fields, unsigned int nfields,
                                       size_t size, const dst_private_element_t *extra,
                                       unsigned int nextra) {
    REQUIRE(nfields + nextra <= DST_MAX_ELEMENTS);
    unsigned char *areas[DST_MAX_ELEMENTS] = {};
    dst_private_t priv;
    memset(&priv, 0, sizeof(priv));
    omu_result_t result = OMU_R_SUCCESS;
    for (unsigned int i = 0; i < nfields; i++) {
        const BIGNUM *bn = *fields[i].bn;
        if (bn == nullptr) continue;
        if (static_cast<size_t>(BN_num_bytes(bn)) > size) {
            result = DST_R_INVALIDPRIVATEKEY;
            break;
        }
        areas[i] = dst__openssl_scratch_get(key->mctx, size);
        if (areas[i] == nullptr) {
            result = OMU_R_NOMEMORY;
            break;
        }
        dst_private_element_t *el = &priv.elements[priv.nelements++];
        el->tag = fields[i].tag;
        el->length = static_cast<uint16_t>(BN_bn2bin(bn, areas[i]));
        el->data = areas[i];
    }
    if (result == OMU_R_SUCCESS) {
        for (unsigned int i = 0; i < nextra; i++) priv.elements[priv.nelements++] = extra[i];
        result = dst__privstruct_writefile(key, &priv, directory);
    }
    for (unsigned int i = 0; i < nfields; i++) dst__openssl_scratch_put(key->mctx, areas[i], size);
    memset(&priv, 0, sizeof(priv));
    return result;
}

omu_result_t dst__openssl_readprivate(const dst_private_t *priv, const dst__openssl_field *fields,
                                      unsigned int nfields, bool others) {
    for (unsigned int i = 0; i < priv->nelements; i++) {
        const dst_private_element_t *el = &priv->elements[i];
        BIGNUM **slot = nullptr;
        for (unsigned int f = 0; f < nfields && slot == nullptr; f++)
            if (fields[f].tag == el->tag) slot = fields[f].bn;
        if (slot == nullptr) {
            if (others) continue;
            return DST_R_INVALIDPRIVATEKEY;
        }
        BN_clear_free(*slot);
        *slot = BN_bin2bn(el->data, el->length, nullptr);
        if (*slot == nullptr) return dst__openssl_toresult(OMU_R_NOMEMORY);
    }
    return OMU_R_SUCCESS;
}

// ---- Scratch memory ----

unsigned char *dst__openssl_scratch_get(omu_mem_t *mctx, size_t size) {
    return static_cast<unsigned char *>(omu_mem_get(mctx, size == 0 ? 1 : size));
}

void dst__openssl_scratch_put(omu_mem_t *mctx, unsigned char *area, size_t size) {
    if (area == nullptr) return;
    if (size == 0) size = 1;
    // Private numbers converted for the key file must not linger in freed
    // memory.
    dst__wipe(area, size);
    if (wipehook != nullptr) wipehook(area, size);
    omu_mem_put(mctx, area, size);
}

void dst__openssl_setwipehook(dst__openssl_wipehook_t hook) {
    wipehook = hook;
}
