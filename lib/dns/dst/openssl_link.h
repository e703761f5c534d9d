// The link between the key layer's public-key algorithms (RSA, DSA,
// Diffie-Hellman) and libcrypto: error translation, engine lookup, the
// digests, and small helpers for numbers, key building and scratch memory
// that hold private values.
#pragma once

#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"

// Turns the calling thread's earliest queued libcrypto error into a result:
// OMU_R_NOMEMORY when libcrypto ran out of memory, else `fallback`. The
// thread's error queue is emptied either way.
[[nodiscard]] omu_result_t dst__openssl_toresult(omu_result_t fallback);

// The crypto engine of that name (an ENGINE), loaded and initialised on
// first use and kept for the life of the process; null when none can be
// had.
void *dst__openssl_getengine(const char *engine);
// Loads the RSA key pair `label` names through an engine: the engine is the
// text before the label's first ':' (a PKCS#11 URI "pkcs11:..." is passed
// whole), else `engine`. A "pin-source=file:<path>" attribute names the file
// whose first line is the PIN; a PIN in the label itself is refused.
// Results: success, DST_R_NOENGINE (no engine named or loadable),
// DST_R_INVALIDPRIVATEKEY (a PIN in the label, an unreadable PIN file, not
// an RSA key), DST_R_OPENSSLFAILURE (the engine could not load it).
[[nodiscard]] omu_result_t dst__openssl_loadlabel(const char *engine, const char *label,
                                                  EVP_PKEY **pkeyp);
// The modulus and public exponent of an engine's RSA key, as new numbers.
// Results: success, DST_R_INVALIDPRIVATEKEY, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dst__openssl_enginepublic(EVP_PKEY *pkey, BIGNUM **n, BIGNUM **e);

// The message digest an algorithm number signs with (MD5 for 1, SHA-1 for
// 3, 5, 6 and 7, SHA-256 for 8, SHA-512 for 10), fetched once while the
// layer starts; null for other numbers or a digest libcrypto cannot give.
const EVP_MD *dst__openssl_md(unsigned int alg);

// ---- Sign and verify contexts over a running libcrypto digest ----

// Starts the digest of the key's algorithm in dctx->ctxdata. Results:
// success, OMU_R_NOMEMORY, OMU_R_FAILURE.
[[nodiscard]] omu_result_t dst__openssl_mdcreate(dst_context_t *dctx);
void dst__openssl_mddestroy(dst_context_t *dctx);
// Results: success, OMU_R_FAILURE.
[[nodiscard]] omu_result_t dst__openssl_mdadd(dst_context_t *dctx, const omu_region_t *data);
// Finishes the digest into md (EVP_MAX_MD_SIZE bytes). Results: success,
// OMU_R_FAILURE.
[[nodiscard]] omu_result_t dst__openssl_mdfinish(dst_context_t *dctx, unsigned char *md,
                                                 unsigned int *mdlen);

// ---- Numbers ----

// A number parameter of a key (OSSL_PKEY_PARAM_...), a new BIGNUM the
// caller frees, or null when the key has none. Private values are freed
// with BN_clear_free.
BIGNUM *dst__openssl_getbn(const EVP_PKEY *pkey, const char *param);
// Equal numbers, both absent counting as equal.
bool dst__openssl_bnequal(const BIGNUM *a, const BIGNUM *b);
// Builds a key of libcrypto type `type` ("RSA", "DSA", "DH") from the
// parameters in bld; selection is EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEYPAIR
// or EVP_PKEY_KEY_PARAMETERS. Null on failure (the error stays queued).
EVP_PKEY *dst__openssl_fromdata(const char *type, int selection, OSSL_PARAM_BLD *bld);

// True when the key has the number parameter `param` (a null key has
// none); the number itself is never copied out.
bool dst__openssl_hasnumber(const EVP_PKEY *pkey, const char *param);

// ---- Keys held as a libcrypto key ----

// The destroy operation of algorithms whose key material is an EVP_PKEY
// owned by the key.
void dst__openssl_destroypkey(dst_key_t *key);

// A sign (or verify) context over pkey for digests of type md; a nonzero
// rsa_padding is set as the RSA padding mode first. Null on failure (the
// error stays queued).
EVP_PKEY_CTX *dst__openssl_signctx(EVP_PKEY *pkey, const EVP_MD *md, bool sign, int rsa_padding);

// The libcrypto key already built from the DNS-form public part dnsform
// of algorithm alg, with a new reference, or null when none is kept; in
// *verifyp (which must be null) a copy of its prepared verification
// context when one was offered, else null. The whole public part is
// compared: a key is never shared with a different one.
EVP_PKEY *dst__openssl_sharedpublic(unsigned int alg, const omu_region_t *dnsform,
                                    EVP_PKEY_CTX **verifyp);
// Keeps pkey (public only, never changed afterwards) as the key of that
// public part; the table takes its own reference.
void dst__openssl_sharepublic(unsigned int alg, const omu_region_t *dnsform, EVP_PKEY *pkey);
// Lets go of every shared key (the layer's stop).
void dst__openssl_releaseshared(void);
// A verification context over the key's libcrypto key for digests of type
// md (a nonzero rsa_padding set as its RSA padding), for one operation:
// the caller frees it with EVP_PKEY_CTX_free. It is a copy of a context
// the key prepares on its first verification and keeps until its material
// is released, so that no verification pays for fetching the signature
// method and setting it up again, and concurrent verifications with one
// key (each with its own copy) need no lock. The key's md and padding must
// be the same on every call. Null on failure (the error stays queued).
EVP_PKEY_CTX *dst__openssl_verifyctx(dst_key_t *key, const EVP_MD *md, int rsa_padding);

// The same context kept for reuse by the calling thread: made on first use
// for this key, digest and direction, then handed out again (never to be
// freed by the caller). Making a context costs about one 1024-bit RSA
// verification, so a context per operation would double its price. Null
// on failure (the error stays queued).
EVP_PKEY_CTX *dst__openssl_cachedsignctx(EVP_PKEY *pkey, const EVP_MD *md, bool sign,
                                         int rsa_padding);

// ---- Private key files ----

// A number field of a private key file: its tag and the key's number for
// it (null when the key lacks it).
struct dst__openssl_field {
    uint16_t tag;
    BIGNUM **bn;
};

// Writes key's private key file into directory: the numbers of `fields`
// present, in order, each through a scratch area of `size` bytes, then
// the `nextra` elements of `extra` (text fields). A number longer than
// `size` is refused (DST_R_INVALIDPRIVATEKEY) rather than cut. Every
// scratch area is wiped before it is returned. Results: those of
// dst__privstruct_writefile, DST_R_INVALIDPRIVATEKEY, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dst__openssl_writeprivate(const dst_key_t *key, const char *directory,
                                                     const dst__openssl_field *fields,
                                                     unsigned int nfields, size_t size,
                                                     const dst_private_element_t *extra,
                                                     unsigned int nextra);

// Reads the numbers of a parsed private key file into the slots of
// `fields` by tag; a repeated field replaces the earlier one (wiped). A
// field of no slot is passed over when `others` is true, else it gives
// DST_R_INVALIDPRIVATEKEY. Results: success, DST_R_INVALIDPRIVATEKEY,
// OMU_R_NOMEMORY. The numbers read so far stay in their slots either way.
[[nodiscard]] omu_result_t dst__openssl_readprivate(const dst_private_t *priv,
                                                    const dst__openssl_field *fields,
                                                    unsigned int nfields, bool others);

// ---- Scratch memory for private values ----

// Scratch areas for numbers converted for the private key file, from
// mctx; scratch_put overwrites the area with zeros before it is returned.
unsigned char *dst__openssl_scratch_get(omu_mem_t *mctx, size_t size);
void dst__openssl_scratch_put(omu_mem_t *mctx, unsigned char *area, size_t size);

// Test hook: called by dst__openssl_scratch_put with each area after it
// was wiped and before it is returned. Null removes it.
typedef void (*dst__openssl_wipehook_t)(const unsigned char *area, size_t size);
void dst__openssl_setwipehook(dst__openssl_wipehook_t hook);
