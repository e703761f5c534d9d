// The key layer's process-wide state (start-up, shutdown, the algorithm
// registry, entropy access), sign and verify contexts, and key objects:
// construction, the DNS form, key tags, comparison, sizes and metadata.
#include <dns/name.h>
#include <dns/rcode.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dst/dst_internal.h"

// Signing and verifying code reaches the algorithms through the table that dst_lib_init2 fills: a
// key picks up its function table when it is allocated, and contexts, conversions and comparisons
// call through it. Most entry points assert that the layer is started, and dst_key_free is one of
// them, so keys must be freed before dst_lib_destroy. Builders share dst__key_alloc, then let the
// algorithm fill in the key data and, on most paths, compute the key tag from the DNS form. Keys
// and contexts borrow their memory context, and a context borrows its key, so the borrowed object
// must outlive the borrower.
omu_mem_t *dst__memory_pool = nullptr;

namespace {

// Set near the end of dst_lib_init2 and cleared first in dst_lib_destroy. It is a plain bool with
// no lock, so start-up and shutdown must not run alongside other use of the layer.
bool dst_initialized = false;
// Null is a valid state while the layer runs: dst__entropy_getdata then draws from the kernel.
omu_entropy_t *dst_entropy_pool = nullptr;
unsigned int dst_entropy_flags = 0;
// Indexed by DNSSEC algorithm number. A null slot means the algorithm is unsupported, so an index
// must be checked against DST_MAX_ALGS before it is used here.
dst_func_t *dst_t_func[DST_MAX_ALGS];

// The layer's memory context sits directly on the system allocator; a
// request for 0 bytes still gets a block.
void *default_memalloc(void *, size_t size) {
    // malloc(0) may return null, which a caller would take for memory exhaustion; asking for 1
    // byte keeps null meaning failure.
    return malloc(size == 0 ? 1 : size);
}
void default_memfree(void *, void *ptr) {
    free(ptr);
}

#define REQUIRE_STARTED() REQUIRE(dst_initialized)

}  // namespace

// ---- Helpers shared by the key layer's files ----

void dst__wipe(void *p, size_t len) {
    // A volatile pointer keeps the compiler from dropping the stores as
    // dead: the memory is about to be freed or to go out of scope.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (len-- > 0) *v++ = 0;
}

// Both buffers must hold at least len bytes, so callers compare the lengths first. A len of 0
// compares equal.
omu_boolean_t dst__equal_consttime(const unsigned char *a, const unsigned char *b, size_t len) {
    // Every byte is looked at whatever the earlier ones were, so the time
    // taken tells an attacker nothing about how much of a guess matched.
    volatile unsigned char diff = 0;
    // Differences are collected with OR, so one mismatch can't be cancelled by a later byte: 0x5a
    // against 0x5b leaves bit 0 set in diff until the end.
    for (size_t i = 0; i < len; i++) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0 ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t dst__initialized(void) {
    return dst_initialized ? OMU_TRUE : OMU_FALSE;
}

// ---- Library ----

omu_result_t dst_lib_init(omu_mem_t *mctx, omu_entropy_t *ectx, unsigned int eflags) {
    return dst_lib_init2(mctx, ectx, nullptr, eflags);
}

// Builds the state in dependency order: memory pool, entropy, result codes, then the algorithms.
// Any algorithm failure undoes the whole start-up, so the caller ends with a layer that is either
// fully started or down.
omu_result_t dst_lib_init2(omu_mem_t *mctx, omu_entropy_t *ectx, const char *engine,
                           unsigned int eflags) {
    REQUIRE(mctx != nullptr);
    // A second start without a dst_lib_destroy between would overwrite the pool and entropy
    // pointers and lose the references they hold.
    REQUIRE(!dst_initialized);
    // The layer asks its source for whole draws only.
    REQUIRE((eflags & OMU_ENTROPY_PARTIAL) == 0);
    // The DNS library starts the layer without an entropy source; draws
    // then come from the operating system's generator (see
    // dst__entropy_getdata), so no caller ever meets a missing source.

    omu_result_t result =
        omu_mem_createx2(0, 0, default_memalloc, default_memfree, nullptr, &dst__memory_pool, 0);
    // Nothing else has been set up yet and dst_initialized is still false, so there is nothing to
    // undo here.
    if (result != OMU_R_SUCCESS) return result;
    omu_mem_setname(dst__memory_pool, "dst", nullptr);
    omu__mem_setdestroycheck(dst__memory_pool, OMU_FALSE);

    // The attach takes the layer's own reference, which dst_lib_destroy gives back; the caller
    // keeps its own.
    if (ectx != nullptr) omu_entropy_attach(ectx, &dst_entropy_pool);
    dst_entropy_flags = eflags;

    dst_result_register();

    // Clears the table before registration, so that a slot no init function fills reads as
    // unsupported.
    memset(dst_t_func, 0, sizeof(dst_t_func));

    // From here each step runs only if the one before succeeded, so result holds the first failure
    // and later algorithms are left unregistered.
    result = dst__hmacmd5_init(&dst_t_func[DST_ALG_HMACMD5]);
    if (result == OMU_R_SUCCESS) result = dst__hmacsha1_init(&dst_t_func[DST_ALG_HMACSHA1]);
    if (result == OMU_R_SUCCESS) result = dst__hmacsha224_init(&dst_t_func[DST_ALG_HMACSHA224]);
    if (result == OMU_R_SUCCESS) result = dst__hmacsha256_init(&dst_t_func[DST_ALG_HMACSHA256]);
    if (result == OMU_R_SUCCESS) result = dst__hmacsha384_init(&dst_t_func[DST_ALG_HMACSHA384]);
    if (result == OMU_R_SUCCESS) result = dst__hmacsha512_init(&dst_t_func[DST_ALG_HMACSHA512]);
    // OpenSSL is set up before the RSA, DSA and DH registrations below, which are built on it; the
    // HMAC registrations above do not wait for it.
    if (result == OMU_R_SUCCESS) result = dst__openssl_init(engine);
    static constexpr unsigned char rsa_algs[] = {DST_ALG_RSAMD5, DST_ALG_RSASHA1,
                                                 DST_ALG_NSEC3RSASHA1, DST_ALG_RSASHA256,
                                                 DST_ALG_RSASHA512};
    for (unsigned char alg : rsa_algs) {
        if (result != OMU_R_SUCCESS) break;
        // One init function serves all five RSA numbers and is told which it is registering,
        // because they differ in the digest used. NSEC3RSASHA1 is the exception: it signs as
        // RSASHA1 does under another number.
        result = dst__opensslrsa_init(&dst_t_func[alg], alg);
    }
    if (result == OMU_R_SUCCESS) result = dst__openssldsa_init(&dst_t_func[DST_ALG_DSA]);
    if (result == OMU_R_SUCCESS) result = dst__openssldsa_init(&dst_t_func[DST_ALG_NSEC3DSA]);
    if (result == OMU_R_SUCCESS) result = dst__openssldh_init(&dst_t_func[DST_ALG_DH]);

    // Set even when a registration failed, because dst_lib_destroy checks this flag before it will
    // tear down the partly built state.
    dst_initialized = true;
    if (result != OMU_R_SUCCESS) dst_lib_destroy();
    return result;
}

// Also the failure path of dst_lib_init2, so it copes with a table that is only partly filled. It
// resets each piece of state to its initial value, which lets the layer be started again.
void dst_lib_destroy(void) {
    RUNTIME_CHECK(dst_initialized);
    dst_initialized = false;

    for (unsigned int i = 0; i < DST_MAX_ALGS; i++) {
        // A null slot was never registered, and a registered algorithm may have no cleanup of its
        // own.
        if (dst_t_func[i] != nullptr && dst_t_func[i]->cleanup != nullptr) dst_t_func[i]->cleanup();
    }
    dst__openssl_destroy();
    memset(dst_t_func, 0, sizeof(dst_t_func));
    // The pool goes after the algorithms and OpenSSL have been shut down, so memory they give back
    // in those steps still has a pool to return to.
    if (dst__memory_pool != nullptr) omu_mem_detach(&dst__memory_pool);
    if (dst_entropy_pool != nullptr) omu_entropy_detach(&dst_entropy_pool);
    dst_entropy_flags = 0;
}

omu_boolean_t dst_algorithm_supported(unsigned int alg) {
    REQUIRE_STARTED();
    // The range test must come first: the number can come straight from a DNS record, where it may
    // be any value up to 255.
    if (alg >= DST_MAX_ALGS || dst_t_func[alg] == nullptr) return OMU_FALSE;
    return OMU_TRUE;
}

// Turns the yes or no of dst_algorithm_supported into a result code. Callers rely on success here
// before they follow key->func, which is null for an unregistered algorithm.
omu_result_t dst__algorithm_status(unsigned int alg) {
    REQUIRE_STARTED();
    return dst_algorithm_supported(alg) ? omu_result_t(OMU_R_SUCCESS)
                                        : omu_result_t(DST_R_UNSUPPORTEDALG);
}

// ---- Entropy ----

omu_result_t dst__entropy_getdata(unsigned char *buf, unsigned int len, omu_boolean_t pseudo) {
    if (len == 0) return OMU_R_SUCCESS;
    unsigned int flags = dst_entropy_flags;
    // A pseudo-random request drops the demand for good entropy, so it can be met from a drained
    // source. Any other request adds blocking, so it waits for entropy instead of failing early.
    if (pseudo)
        flags &= ~OMU_ENTROPY_GOODONLY;
    else
        flags |= OMU_ENTROPY_BLOCKING;
    if (dst_entropy_pool != nullptr)
        return omu_entropy_getdata(dst_entropy_pool, buf, len, nullptr, flags);

    // No entropy source was given: the kernel's generator, which blocks
    // only until it has been seeded once, serves good and pseudo-random
    // requests alike.
    unsigned int done = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped: if
    // 300 are wanted and 256 arrive, the next call asks for 44 at offset 256.
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; done is unchanged, so
            // the same request is made again.
            if (errno == EINTR) continue;
            // Wipes the bytes already drawn, so a caller that fails is not left with part of a
            // secret in its buffer.
            dst__wipe(buf, len);
            return OMU_R_NOENTROPY;
        }
        done += static_cast<unsigned int>(n);
    }
    return OMU_R_SUCCESS;
}

unsigned int dst__entropy_status(void) {
    // The kernel's generator counts as a full pool once it is seeded.
    if (dst_entropy_pool == nullptr) return OMU_ENTROPY_POOLBITS;
    return omu_entropy_status(dst_entropy_pool);
}

// ---- Contexts ----

omu_result_t dst_context_create(dst_key_t *key, omu_mem_t *mctx, dst_context_t **dctxp) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(mctx != nullptr);
    REQUIRE(dctxp != nullptr && *dctxp == nullptr);

    if (key->func == nullptr || key->func->createctx == nullptr) return DST_R_UNSUPPORTEDALG;
    // A key made from a bare header, or generated with 0 bits, has a function table but no key
    // data, so it is refused before the algorithm can touch it.
    if (key->keydata == nullptr) return DST_R_NULLKEY;

    dst_context_t *dctx = static_cast<dst_context_t *>(omu_mem_get(mctx, sizeof(*dctx)));
    if (dctx == nullptr) return OMU_R_NOMEMORY;
    // The magic stays 0 until createctx has succeeded, so a half-built context does not pass
    // VALID_CTX.
    dctx->magic = 0;
    dctx->key = key;
    dctx->mctx = mctx;
    dctx->ctxdata = nullptr;
    omu_result_t result = key->func->createctx(key, dctx);
    // Only the context's own memory is returned here. destroyctx is not called, so a createctx
    // that fails must release whatever it allocated itself.
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, dctx, sizeof(*dctx));
        return result;
    }
    dctx->magic = DST_CTX_MAGIC;
    *dctxp = dctx;
    return OMU_R_SUCCESS;
}

void dst_context_destroy(dst_context_t **dctxp) {
    REQUIRE(dctxp != nullptr && VALID_CTX(*dctxp));
    dst_context_t *dctx = *dctxp;
    REQUIRE(dctx->key->func != nullptr && dctx->key->func->destroyctx != nullptr);
    // The algorithm frees its part while the context is still intact and the key still alive; the
    // key must therefore not be freed before its contexts.
    dctx->key->func->destroyctx(dctx);
    dctx->magic = 0;
    omu_mem_put(dctx->mctx, dctx, sizeof(*dctx));
    *dctxp = nullptr;
}

// May be called repeatedly before signing or verifying; each call hands one more piece of the
// message to the algorithm.
omu_result_t dst_context_adddata(dst_context_t *dctx, const omu_region_t *data) {
    REQUIRE(VALID_CTX(dctx));
    REQUIRE(data != nullptr);
    REQUIRE(dctx->key->func != nullptr && dctx->key->func->adddata != nullptr);
    return dctx->key->func->adddata(dctx, data);
}

omu_result_t dst_context_sign(dst_context_t *dctx, omu_buffer_t *sig) {
    REQUIRE(VALID_CTX(dctx));
    REQUIRE(sig != nullptr);
    dst_key_t *key = dctx->key;
    // The support check comes before key->func is followed below, and the key data check before
    // isprivate and sign see the key.
    omu_result_t result = dst__algorithm_status(key->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    if (key->keydata == nullptr) return DST_R_NULLKEY;
    // An algorithm with no sign function or no isprivate test is reported the same way as a key
    // that holds only its public half.
    if (key->func->sign == nullptr || key->func->isprivate == nullptr || !key->func->isprivate(key))
        return DST_R_NOTPRIVATEKEY;
    return key->func->sign(dctx, sig);
}

// Needs no private half, so unlike dst_context_sign it does not ask isprivate. The result is the
// algorithm's own verdict on sig over the data added so far.
omu_result_t dst_context_verify(dst_context_t *dctx, omu_region_t *sig) {
    REQUIRE(VALID_CTX(dctx));
    REQUIRE(sig != nullptr);
    dst_key_t *key = dctx->key;
    omu_result_t result = dst__algorithm_status(key->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    if (key->keydata == nullptr) return DST_R_NULLKEY;
    if (key->func->verify == nullptr) return DST_R_NOTPUBLICKEY;
    return key->func->verify(dctx, sig);
}

// ---- Key construction ----

dst_key_t *dst__key_alloc(const dns_name_t *name, unsigned int alg, unsigned int flags,
                          unsigned int protocol, unsigned int bits, dns_rdataclass_t rdclass,
                          omu_mem_t *mctx) {
    dst_key_t *key = static_cast<dst_key_t *>(omu_mem_get(mctx, sizeof(*key)));
    if (key == nullptr) return nullptr;
    // Later code depends on the zeroes: dst_key_free tests engine and label for null, the metadata
    // starts out as not set, and key_id is 0 until it is computed.
    memset(key, 0, sizeof(*key));
    key->key_name = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
    if (key->key_name == nullptr) {
        omu_mem_put(mctx, key, sizeof(*key));
        return nullptr;
    }
    dns_name_init(key->key_name, nullptr);
    // On failure the pieces are returned by hand in reverse order; dst_key_free can't be used
    // because the key has no magic and no name to free.
    if (dns_name_dup(name, mctx, key->key_name) != OMU_R_SUCCESS) {
        omu_mem_put(mctx, key->key_name, sizeof(dns_name_t));
        omu_mem_put(mctx, key, sizeof(*key));
        return nullptr;
    }
    key->key_alg = alg;
    key->key_flags = flags;
    key->key_proto = protocol;
    key->mctx = mctx;
    key->keydata = nullptr;
    key->key_size = bits;
    key->key_class = rdclass;
    // Copied once, here. A number out of range or without a registered algorithm gives null, which
    // users of func must rule out first.
    key->func = alg < DST_MAX_ALGS ? dst_t_func[alg] : nullptr;
    key->fmt_major = 0;
    key->fmt_minor = 0;
    key->magic = DST_KEY_MAGIC;
    return key;
}

// The tag is a checksum over the DNS form, flags included, so it has to be computed again after
// the flags or the key data change. If the conversion fails, key_id keeps its previous value.
omu_result_t dst__key_computeid(dst_key_t *key) {
    unsigned char dns[DST_KEY_MAXSIZE];
    omu_buffer_t buf;
    omu_buffer_init(&buf, dns, sizeof(dns));
    omu_result_t result = dst_key_todns(key, &buf);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t r;
    omu_buffer_usedregion(&buf, &r);
    key->key_id = dst_region_computeid(&r, key->key_alg);
    return OMU_R_SUCCESS;
}

namespace {

// Builds a key from the algorithm's key data in source (shared by
// dst_key_fromdns and dst_key_frombuffer).
omu_result_t frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                        unsigned int protocol, dns_rdataclass_t rdclass, omu_buffer_t *source,
                        omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE(dns_name_isabsolute(name));
    REQUIRE(source != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);

    dst_key_t *key = dst__key_alloc(name, alg, flags, protocol, 0, rdclass, mctx);
    if (key == nullptr) return OMU_R_NOMEMORY;

    // An empty source is valid and gives a key without key data. The algorithm is not checked in
    // that case, so such a key may have a null func.
    if (omu_buffer_remaininglength(source) > 0) {
        omu_result_t result = dst__algorithm_status(alg);
        if (result == OMU_R_SUCCESS && key->func->fromdns == nullptr) result = DST_R_UNSUPPORTEDALG;
        if (result == OMU_R_SUCCESS) result = key->func->fromdns(key, source);
        if (result != OMU_R_SUCCESS) {
            // dst_key_free also releases any key data that fromdns attached before it failed.
            dst_key_free(&key);
            return result;
        }
        // The key data is all of the source: what the algorithm left
        // unread counts as consumed too.
        omu_buffer_forward(source, omu_buffer_remaininglength(source));
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}

}  // namespace

// Reads a whole key record: 16 bits of flags, 8 of protocol, 8 of algorithm, an optional 16 bits
// of extended flags, then the key data. The buffer's read position moves on even when a later step
// fails.
omu_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass, omu_buffer_t *source,
                             omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE_STARTED();
    REQUIRE(source != nullptr);

    if (omu_buffer_remaininglength(source) < 4) return DST_R_INVALIDPUBLICKEY;
    omu_region_t r;
    // The region is taken before the header is read, because the tag covers the header as well.
    // The reads below advance the buffer but leave r as it is.
    omu_buffer_remainingregion(source, &r);
    uint32_t flags = omu_buffer_getuint16(source);
    unsigned int proto = omu_buffer_getuint8(source);
    unsigned int alg = omu_buffer_getuint8(source);
    // The tag comes from the bytes as received, not from a re-encoding, so it matches what the
    // sender computed and is known even if the algorithm is unsupported.
    dns_keytag_t id = dst_region_computeid(&r, alg);

    if ((flags & DST_KEYFLAG_EXTENDED) != 0) {
        if (omu_buffer_remaininglength(source) < 2) return DST_R_INVALIDPUBLICKEY;
        // The extra word supplies bits 16 to 31: a word of 0x0001 adds 0x00010000 to the flags.
        flags |= uint32_t(omu_buffer_getuint16(source)) << 16;
    }

    dst_key_t *key = nullptr;
    omu_result_t result = frombuffer(name, alg, flags, proto, rdclass, source, mctx, &key);
    if (result != OMU_R_SUCCESS) return result;
    key->key_id = id;
    *keyp = key;
    return OMU_R_SUCCESS;
}

// Here source holds the key data alone and the header fields come as arguments. There is no
// complete record to take the tag from, so it is computed from the new key's own DNS form.
omu_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                unsigned int protocol, dns_rdataclass_t rdclass,
                                omu_buffer_t *source, omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE_STARTED();
    dst_key_t *key = nullptr;
    omu_result_t result = frombuffer(name, alg, flags, protocol, rdclass, source, mctx, &key);
    if (result != OMU_R_SUCCESS) return result;
    result = dst__key_computeid(key);
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return result;
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}

omu_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                              unsigned int param, unsigned int flags, unsigned int protocol,
                              dns_rdataclass_t rdclass, omu_mem_t *mctx, dst_key_t **keyp) {
    return dst_key_generate2(name, alg, bits, param, flags, protocol, rdclass, mctx, keyp, nullptr);
}

// The algorithm is checked even when bits is 0, so an unsupported number never yields a key.
// callback is passed to the algorithm untouched.
omu_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                               unsigned int param, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, omu_mem_t *mctx, dst_key_t **keyp,
                               dst_generate_callback_t callback) {
    REQUIRE_STARTED();
    REQUIRE(dns_name_isabsolute(name));
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);

    omu_result_t result = dst__algorithm_status(alg);
    if (result != OMU_R_SUCCESS) return result;

    dst_key_t *key = dst__key_alloc(name, alg, flags, protocol, bits, rdclass, mctx);
    if (key == nullptr) return OMU_R_NOMEMORY;

    // Returns before generate and before the tag is computed: the key has no key data and its tag
    // stays 0. Contexts refuse such a key with DST_R_NULLKEY.
    if (bits == 0) {
        // No key material asked for: a null key by its type bits.
        key->key_flags |= DST_KEYFLAG_TYPEMASK;
        *keyp = key;
        return OMU_R_SUCCESS;
    }
    if (key->func->generate == nullptr) {
        dst_key_free(&key);
        return DST_R_UNSUPPORTEDALG;
    }
    result = key->func->generate(key, static_cast<int>(param), callback);
    // The tag can be computed only once generate has filled in the key data it covers.
    if (result == OMU_R_SUCCESS) result = dst__key_computeid(key);
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return result;
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}

// Builds a key from a label that the algorithm resolves, through engine if it uses one. The size
// starts at 0, since it isn't known until fromlabel has looked at the key.
omu_result_t dst_key_fromlabel(const dns_name_t *name, unsigned int alg, unsigned int flags,
                               unsigned int protocol, dns_rdataclass_t rdclass, const char *engine,
                               const char *label, const char *pin, omu_mem_t *mctx,
                               dst_key_t **keyp) {
    REQUIRE_STARTED();
    REQUIRE(dns_name_isabsolute(name));
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    REQUIRE(label != nullptr);

    omu_result_t result = dst__algorithm_status(alg);
    if (result != OMU_R_SUCCESS) return result;
    dst_key_t *key = dst__key_alloc(name, alg, flags, protocol, 0, rdclass, mctx);
    if (key == nullptr) return OMU_R_NOMEMORY;
    if (key->func->fromlabel == nullptr) {
        dst_key_free(&key);
        return DST_R_UNSUPPORTEDALG;
    }
    result = key->func->fromlabel(key, engine, label, pin);
    if (result == OMU_R_SUCCESS) result = dst__key_computeid(key);
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return result;
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}

// Wraps an existing security context as a key without taking ownership: freeing the key leaves
// gssctx in place, and the caller must keep it alive while the key is used. No start-up step
// registers this algorithm, so func is null and the tag stays 0.
omu_result_t dst_key_fromgssapi(const dns_name_t *name, gss_ctx_id_t gssctx, omu_mem_t *mctx,
                                dst_key_t **keyp) {
    REQUIRE(gssctx != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    dst_key_t *key = dst__key_alloc(name, DST_ALG_GSSAPI, 0, 3, 0, 1 /* IN */, mctx);
    if (key == nullptr) return OMU_R_NOMEMORY;
    key->keydata = gssctx;
    *keyp = key;
    return OMU_R_SUCCESS;
}

// Adds the private half to a key that has none; a key that is already private fails the assertion.
// On a parse error the key still belongs to the caller, who must free it.
omu_result_t dst_key_privatefrombuffer(dst_key_t *key, omu_buffer_t *buffer) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(!dst_key_isprivate(key));
    REQUIRE(buffer != nullptr);

    if (key->func == nullptr || key->func->parse == nullptr) return DST_R_UNSUPPORTEDALG;
    omu_lex_t *lex = nullptr;
    omu_result_t result = omu_lex_create(key->mctx, 1500, &lex);
    if (result != OMU_R_SUCCESS) return result;
    result = omu_lex_openbuffer(lex, buffer);
    if (result == OMU_R_SUCCESS) result = key->func->parse(key, lex, nullptr);
    // Runs whether or not opening or parsing worked, so the lexer is not leaked on the error path.
    omu_lex_destroy(&lex);
    return result;
}

// Frees in dependency order: key data through its algorithm, then strings and name, then the
// object. Contexts made from the key must already be gone.
void dst_key_free(dst_key_t **keyp) {
    REQUIRE_STARTED();
    REQUIRE(keyp != nullptr && VALID_KEY(*keyp));
    dst_key_t *key = *keyp;
    // Saved first because the key is wiped, its mctx field included, before its memory is handed
    // back.
    omu_mem_t *mctx = key->mctx;

    if (key->keydata != nullptr) {
        if (key->key_alg == DST_ALG_GSSAPI && key->func == nullptr) {
            // A GSS-API context belongs to the GSS layer, which deletes it.
            key->keydata = nullptr;
        } else {
            REQUIRE(key->func != nullptr && key->func->destroy != nullptr);
            key->func->destroy(key);
        }
    }
    if (key->engine != nullptr) omu_mem_free(mctx, key->engine);
    if (key->label != nullptr) omu_mem_free(mctx, key->label);
    dns_name_free(key->key_name, mctx);
    omu_mem_put(mctx, key->key_name, sizeof(dns_name_t));
    dst__wipe(key, sizeof(*key));
    omu_mem_put(mctx, key, sizeof(*key));
    *keyp = nullptr;
}

// ---- DNS form ----

omu_result_t dst_key_todns(const dst_key_t *key, omu_buffer_t *target) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(target != nullptr);

    // Success also means that key->func can be followed on the lines below.
    omu_result_t result = dst__algorithm_status(key->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    if (key->func->todns == nullptr) return DST_R_UNSUPPORTEDALG;

    if (omu_buffer_availablelength(target) < 4) return OMU_R_NOSPACE;
    omu_buffer_putuint16(target, static_cast<uint16_t>(key->key_flags & 0xffff));
    omu_buffer_putuint8(target, static_cast<uint8_t>(key->key_proto));
    omu_buffer_putuint8(target, static_cast<uint8_t>(key->key_alg));

    if ((key->key_flags & DST_KEYFLAG_EXTENDED) != 0) {
        if (omu_buffer_availablelength(target) < 2) return OMU_R_NOSPACE;
        // The upper 16 bits follow the algorithm byte: with flags 0x00011000 the record starts 10
        // 00, then protocol and algorithm, then 00 01.
        omu_buffer_putuint16(target, static_cast<uint16_t>((key->key_flags >> 16) & 0xffff));
    }
    // A key without key data is complete as a bare header, which is also enough for a key tag.
    if (key->keydata == nullptr) return OMU_R_SUCCESS;
    return key->func->todns(key, target);
}

// Writes the key data without the four header bytes or the extended flags, which is the form
// dst_key_frombuffer takes as its source.
omu_result_t dst_key_tobuffer(const dst_key_t *key, omu_buffer_t *target) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(target != nullptr);

    omu_result_t result = dst__algorithm_status(key->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    if (key->func->todns == nullptr) return DST_R_UNSUPPORTEDALG;
    // A key made from a bare record header has no key data to append; the
    // algorithms are only ever asked for data they hold.
    if (key->keydata == nullptr) return OMU_R_SUCCESS;
    return key->func->todns(key, target);
}

dns_keytag_t dst_region_computeid(const omu_region_t *source, unsigned int alg) {
    REQUIRE(source != nullptr);
    // Four bytes is a bare header. It also keeps p[size - 3] within the region for RSAMD5.
    REQUIRE(source->length >= 4);

    const unsigned char *p = source->base;
    unsigned int size = source->length;

    // This algorithm has no checksum; its tag is taken from near the end of the key, without the
    // last byte. A record ending in 12 34 56 has the tag 0x1234.
    if (alg == DST_ALG_RSAMD5)
        return static_cast<dns_keytag_t>((unsigned(p[size - 3]) << 8) | p[size - 2]);

    // RFC 4034 appendix B: the data as big-endian 16-bit words, an odd
    // final byte as a high byte, the carries folded back in once.
    uint32_t ac = 0;
    // The bytes 01 01 03 05 give 0x0101 + 0x0305 = 0x0406, tag 1030.
    for (; size > 1; size -= 2, p += 2) ac += (uint32_t(p[0]) << 8) + p[1];
    if (size > 0) ac += uint32_t(p[0]) << 8;
    // A sum of 0x12345 becomes 0x12346 here and the tag 0x2346. A carry caused by this addition is
    // cut off by the mask: 0x1ffff becomes 0x20000, tag 0.
    ac += (ac >> 16) & 0xffff;
    return static_cast<dns_keytag_t>(ac & 0xffff);
}

// ---- Accessors ----

dns_name_t *dst_key_name(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_name;
}

unsigned int dst_key_size(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_size;
}

unsigned int dst_key_proto(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_proto;
}

unsigned int dst_key_alg(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_alg;
}

uint32_t dst_key_flags(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_flags;
}

dns_keytag_t dst_key_id(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_id;
}

dns_rdataclass_t dst_key_class(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_class;
}

// Returns what dst_key_setbits stored, not the key's size; 0 until it has been set.
uint16_t dst_key_getbits(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    return key->key_bits;
}

// Other algorithms keep their own structures in keydata, so the pointer is handed out as a
// security context only for GSSAPI and is null otherwise.
gss_ctx_id_t dst_key_getgssctx(const dst_key_t *key) {
    REQUIRE(key != nullptr);
    return key->key_alg == DST_ALG_GSSAPI ? static_cast<gss_ctx_id_t>(key->keydata) : nullptr;
}

// ---- Predicates ----

omu_boolean_t dst_key_iszonekey(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    if ((key->key_flags & DST_KEYFLAG_NOAUTH) != 0) return OMU_FALSE;
    if ((key->key_flags & DST_KEYFLAG_OWNERMASK) != DST_KEYFLAG_OWNERZONE) return OMU_FALSE;
    if (key->key_proto != 3 && key->key_proto != 255) return OMU_FALSE;
    return OMU_TRUE;
}

omu_boolean_t dst_key_isnullkey(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    // The type field must have all its bits set, which marks a record with no key. Testing for any
    // set bit would also match keys that are merely restricted in use.
    if ((key->key_flags & DST_KEYFLAG_TYPEMASK) != DST_KEYFLAG_TYPEMASK) return OMU_FALSE;
    if ((key->key_flags & DST_KEYFLAG_OWNERMASK) != DST_KEYFLAG_OWNERZONE) return OMU_FALSE;
    if (key->key_proto != 3 && key->key_proto != 255) return OMU_FALSE;
    return OMU_TRUE;
}

omu_boolean_t dst_key_isprivate(const dst_key_t *key) {
    REQUIRE(VALID_KEY(key));
    // Covers GSSAPI keys and keys with an unregistered algorithm, which count as not private.
    if (key->func == nullptr) return OMU_FALSE;
    REQUIRE(key->func->isprivate != nullptr);
    return key->func->isprivate(key);
}

namespace {

typedef omu_boolean_t (*comparefunc_t)(const dst_key_t *, const dst_key_t *);

// Rejects on algorithm and tag first, then lets method decide. Equal tags do not prove equal keys,
// since the tag is only 16 bits. With match_revoked_key, differing tags are accepted if one key is
// the revoked form of the other.
omu_boolean_t comparekeys(const dst_key_t *key1, const dst_key_t *key2,
                          omu_boolean_t match_revoked_key, comparefunc_t method) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key1));
    REQUIRE(VALID_KEY(key2));

    if (key1 == key2) return OMU_TRUE;
    if (key1->key_alg != key2->key_alg) return OMU_FALSE;
    if (key1->key_id != key2->key_id) {
        if (!match_revoked_key) return OMU_FALSE;
        // This algorithm's tag is taken from the key data and not the flags, so revoking a key
        // can't change it; different tags mean different keys.
        if (key1->key_alg == DST_ALG_RSAMD5) return OMU_FALSE;
        bool r1 = (key1->key_flags & DST_KEYFLAG_REVOKE) != 0;
        bool r2 = (key2->key_flags & DST_KEYFLAG_REVOKE) != 0;
        // Exactly one of the two must be revoked, otherwise the revoke bit can't account for the
        // differing tags.
        if (r1 == r2) return OMU_FALSE;
        const dst_key_t *revoked = r1 ? key1 : key2;
        const dst_key_t *other = r1 ? key2 : key1;
        // The tag of the other key's revoked form, computed: the checksum
        // folds its carry back in, so it is the plain tag plus 128 for most
        // keys but one more for about one in 500.
        unsigned char data[DST_KEY_MAXSIZE];
        omu_buffer_t b;
        omu_buffer_init(&b, data, sizeof(data));
        if (dst_key_todns(other, &b) != OMU_R_SUCCESS) return OMU_FALSE;
        omu_region_t r;
        omu_buffer_usedregion(&b, &r);
        if (r.length < 4) return OMU_FALSE;
        // Byte 1 is the low half of the flags, where the revoke bit lives: flags 0x0101 become
        // 0x0181. Only the encoded copy changes, not the key.
        r.base[1] |= static_cast<unsigned char>(DST_KEYFLAG_REVOKE & 0xff);
        if (revoked->key_id != dst_region_computeid(&r, other->key_alg)) return OMU_FALSE;
    }
    if (method == nullptr) return OMU_FALSE;
    return method(key1, key2);
}

omu_boolean_t algcompare(const dst_key_t *key1, const dst_key_t *key2) {
    // comparekeys has already matched the algorithms, so key1's function table fits key2 as well.
    if (key1->func == nullptr || key1->func->compare == nullptr) return OMU_FALSE;
    return key1->func->compare(key1, key2);
}

// The DNS form without its flags (and without the extended flags).
bool flagless_form(const dst_key_t *key, unsigned char *data, unsigned int *len) {
    omu_buffer_t b;
    omu_buffer_init(&b, data, DST_KEY_MAXSIZE);
    if (dst_key_todns(key, &b) != OMU_R_SUCCESS) return false;
    unsigned int n = omu_buffer_usedlength(&b);
    INSIST(n >= 4);
    // Must be read before the flags are cleared below, as this bit is the only sign that two extra
    // flag bytes follow the header.
    bool extended = (data[0] & (DST_KEYFLAG_EXTENDED >> 8)) != 0;
    data[0] = 0;
    data[1] = 0;
    if (extended) {
        INSIST(n >= 6);
        // Closes the gap left by the extended flags so that key data starts at offset 4 in both
        // forms. The ranges overlap, hence memmove: with n = 136, 130 bytes move down and n
        // becomes 134.
        memmove(data + 4, data + 6, n - 6);
        n -= 2;
    }
    *len = n;
    return true;
}

// Compares protocol, algorithm and key data. The flags are left out, so a key and its revoked form
// come out equal.
omu_boolean_t pubcompare(const dst_key_t *key1, const dst_key_t *key2) {
    unsigned char d1[DST_KEY_MAXSIZE], d2[DST_KEY_MAXSIZE];
    unsigned int l1 = 0, l2 = 0;
    if (!flagless_form(key1, d1, &l1) || !flagless_form(key2, d2, &l2)) return OMU_FALSE;
    if (l1 != l2) return OMU_FALSE;
    // The DNS form of a symmetric key is its secret: compare it without
    // an early exit.
    omu_boolean_t equal = dst__equal_consttime(d1, d2, l1);
    dst__wipe(d1, sizeof(d1));
    dst__wipe(d2, sizeof(d2));
    return equal;
}

}  // namespace

// Needs equal tags and leaves the rest to the algorithm's own compare function; an algorithm
// without one never matches, except a key with itself.
omu_boolean_t dst_key_compare(const dst_key_t *key1, const dst_key_t *key2) {
    return comparekeys(key1, key2, OMU_FALSE, algcompare);
}

omu_boolean_t dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2,
                                 omu_boolean_t match_revoked_key) {
    return comparekeys(key1, key2, match_revoked_key, pubcompare);
}

// Does not look at tags, because different keys may share the same parameters. An algorithm
// without paramcompare gives false unless both pointers are the same key.
omu_boolean_t dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key1));
    REQUIRE(VALID_KEY(key2));
    if (key1 == key2) return OMU_TRUE;
    if (key1->key_alg == key2->key_alg && key1->func != nullptr &&
        key1->func->paramcompare != nullptr && key1->func->paramcompare(key1, key2))
        return OMU_TRUE;
    return OMU_FALSE;
}

// ---- Setters and metadata ----

omu_result_t dst_key_setflags(dst_key_t *key, uint32_t flags) {
    REQUIRE(VALID_KEY(key));
    key->key_flags = flags;
    return dst__key_computeid(key);
}

void dst_key_setbits(dst_key_t *key, uint16_t bits) {
    REQUIRE(VALID_KEY(key));
    if (bits != 0) {
        unsigned int maxbytes = 0;
        RUNTIME_CHECK(dst_key_sigsize(key, &maxbytes) == OMU_R_SUCCESS);
        // The value can't exceed the signature's length in bits: for HMAC-SHA256, 32 bytes allow
        // up to 256. A value of 0 skips the check, and so works for algorithms whose signature
        // size is unknown.
        REQUIRE(bits <= maxbytes * 8);
    }
    key->key_bits = bits;
}

// The timing and the numeric metadata are alike: a value and whether it
// is set, for each type from 0 to the family's last. These serve both,
// over one family's two arrays (N entries: types 0 to N-1).
namespace {

// N is deduced from the arrays, so the range check follows their size, and both arrays must have
// the same length to compile.
template <typename T, size_t N>
void setmeta(T (&values)[N], omu_boolean_t (&isset)[N], int type, T value) {
    REQUIRE(type >= 0 && static_cast<size_t>(type) < N);
    values[type] = value;
    isset[type] = OMU_TRUE;
}

// Clears only the mark. The old value stays in its array but getmeta no longer returns it.
template <size_t N>
void unsetmeta(omu_boolean_t (&isset)[N], int type) {
    REQUIRE(type >= 0 && static_cast<size_t>(type) < N);
    isset[type] = OMU_FALSE;
}

// For a type that is not set it returns OMU_R_NOTFOUND and leaves *valuep as it was, so callers
// must check the result before using the value.
template <typename T, size_t N>
omu_result_t getmeta(const T (&values)[N], const omu_boolean_t (&isset)[N], int type, T *valuep) {
    REQUIRE(valuep != nullptr);
    REQUIRE(type >= 0 && static_cast<size_t>(type) < N);
    if (!isset[type]) return OMU_R_NOTFOUND;
    *valuep = values[type];
    return OMU_R_SUCCESS;
}

}  // namespace

void dst_key_settime(dst_key_t *key, int type, omu_stdtime_t when) {
    REQUIRE(VALID_KEY(key));
    setmeta(key->times, key->timeset, type, when);
}

void dst_key_unsettime(dst_key_t *key, int type) {
    REQUIRE(VALID_KEY(key));
    unsetmeta(key->timeset, type);
}

omu_result_t dst_key_gettime(const dst_key_t *key, int type, omu_stdtime_t *timep) {
    REQUIRE(VALID_KEY(key));
    return getmeta(key->times, key->timeset, type, timep);
}

void dst_key_setnum(dst_key_t *key, int type, uint32_t value) {
    REQUIRE(VALID_KEY(key));
    setmeta(key->nums, key->numset, type, value);
}

void dst_key_unsetnum(dst_key_t *key, int type) {
    REQUIRE(VALID_KEY(key));
    unsetmeta(key->numset, type);
}

omu_result_t dst_key_getnum(const dst_key_t *key, int type, uint32_t *valuep) {
    REQUIRE(VALID_KEY(key));
    return getmeta(key->nums, key->numset, type, valuep);
}

omu_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp) {
    REQUIRE(VALID_KEY(key));
    REQUIRE(majorp != nullptr && minorp != nullptr);
    *majorp = key->fmt_major;
    *minorp = key->fmt_minor;
    return OMU_R_SUCCESS;
}

void dst_key_setprivateformat(dst_key_t *key, int major, int minor) {
    REQUIRE(VALID_KEY(key));
    key->fmt_major = major;
    key->fmt_minor = minor;
}

// ---- Sizes and secrets ----

omu_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(n != nullptr);
    switch (key->key_alg) {
        case DST_ALG_RSAMD5:
        case DST_ALG_RSASHA1:
        case DST_ALG_NSEC3RSASHA1:
        case DST_ALG_RSASHA256:
        case DST_ALG_RSASHA512:
            *n = (key->key_size + 7) / 8;
            break;
        case DST_ALG_DSA:
        case DST_ALG_NSEC3DSA:
            *n = 41;  // T, R and S of RFC 2536
            break;
        case DST_ALG_HMACMD5:
            *n = 16;
            break;
        case DST_ALG_GSSAPI:
            *n = 128;
            break;
        case DST_ALG_HMACSHA1:
            *n = 20;
            break;
        case DST_ALG_HMACSHA224:
            *n = 28;
            break;
        case DST_ALG_HMACSHA256:
            *n = 32;
            break;
        case DST_ALG_HMACSHA384:
            *n = 48;
            break;
        case DST_ALG_HMACSHA512:
            *n = 64;
            break;
        default:
            return DST_R_UNSUPPORTEDALG;
    }
    return OMU_R_SUCCESS;
}

// Defined for Diffie-Hellman only, where the shared secret is at most as long as the prime: a
// 1024-bit key gives 128 bytes.
omu_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(key));
    REQUIRE(n != nullptr);
    if (key->key_alg != DST_ALG_DH) return DST_R_UNSUPPORTEDALG;
    *n = (key->key_size + 7) / 8;
    return OMU_R_SUCCESS;
}

omu_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                   omu_buffer_t *secret) {
    REQUIRE_STARTED();
    REQUIRE(VALID_KEY(pub) && VALID_KEY(priv));
    REQUIRE(secret != nullptr);

    omu_result_t result = dst__algorithm_status(pub->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    result = dst__algorithm_status(priv->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    if (pub->keydata == nullptr || priv->keydata == nullptr) return DST_R_NULLKEY;
    // Both keys must use the same algorithm, which is also why calling through pub's function
    // table below is valid for priv.
    if (pub->key_alg != priv->key_alg || pub->func->computesecret == nullptr ||
        priv->func->computesecret == nullptr)
        return DST_R_KEYCANNOTCOMPUTESECRET;
    // Checked after key data is known to be present. pub may hold just its public half; priv must
    // hold the private one.
    if (!dst_key_isprivate(priv)) return DST_R_NOTPRIVATEKEY;
    return pub->func->computesecret(pub, priv, secret);
}

void dst_key_format(const dst_key_t *key, char *cp, unsigned int size) {
    REQUIRE(VALID_KEY(key));
    REQUIRE(cp != nullptr && size > 0);
    char namestr[DNS_NAME_FORMATSIZE];
    char algstr[DNS_SECALG_FORMATSIZE];
    dns_name_format(key->key_name, namestr, sizeof(namestr));
    dns_secalg_format(static_cast<dns_secalg_t>(key->key_alg), algstr, sizeof(algstr));
    // Gives name/algorithm/tag. snprintf cuts the text to fit and still ends it with a null byte,
    // which is why size must be above 0.
    snprintf(cp, size, "%s/%s/%d", namestr, algstr, key->key_id);
}
