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

#include "dst_internal.h"

// Turns the calling thread's earliest queued libcrypto error into a result:
// OMU_R_NOMEMORY when libcrypto ran out of memory, else `fallback`. The
// thread's error queue is emptied either way.
[[nodiscard]] omu_result_t dst__openssl_toresult(omu_result_t fallback);

// The crypto engine of that name: never one, engines are not built in.
void *dst__openssl_getengine(const char *engine);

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

// ---- Scratch memory for private values ----

// Scratch areas for numbers converted for the private key file, from
// mctx; scratch_put overwrites the area with zeros before it is returned.
unsigned char *dst__openssl_scratch_get(omu_mem_t *mctx, size_t size);
void dst__openssl_scratch_put(omu_mem_t *mctx, unsigned char *area, size_t size);

// Test hook: called by dst__openssl_scratch_put with each area after it
// was wiped and before it is returned. Null removes it.
typedef void (*dst__openssl_wipehook_t)(const unsigned char *area, size_t size);
void dst__openssl_setwipehook(dst__openssl_wipehook_t hook);
