// The universal hash: a keyed hash of short byte strings (DNS names,
// socket addresses) whose key is a vector of random 16-bit values drawn
// once. One process-wide context serves the program; others may be made.
#pragma once

#include <omu/entropy.h>
#include <omu/mem.h>
#include <omu/result.h>

// Defined in the private hash_p.h.
typedef struct omu_hash omu_hash_t;

// Creates a context for keys of up to `limit` bytes into *hctxp (which must
// be null), drawing its key later from `entropy` (attached; may be null).
// The key is not drawn yet. "success", "out of range" (limit above 256),
// "out of memory" or the lock's failure; a failure leaves nothing behind.
[[nodiscard]] omu_result_t omu_hash_ctxcreate(omu_mem_t *mctx, omu_entropy_t *entropy,
                                              unsigned int limit, omu_hash_t **hctxp);
// Creates the process-wide context (there must be none yet); results as
// omu_hash_ctxcreate, "success" when another thread just created it.
[[nodiscard]] omu_result_t omu_hash_create(omu_mem_t *mctx, omu_entropy_t *entropy,
                                           unsigned int limit);
// Draws the key now unless it is drawn already.
void omu_hash_ctxinit(omu_hash_t *hctx);
// omu_hash_ctxinit on the process-wide context, which must exist.
void omu_hash_init(void);
// One more reference in *hctxp (which must be null).
void omu_hash_ctxattach(omu_hash_t *hctx, omu_hash_t **hctxp);
// Drops a reference, destroying the context with the last, and clears *hctxp.
void omu_hash_ctxdetach(omu_hash_t **hctxp);
// Destroys the process-wide context, whose reference must be the last.
void omu_hash_destroy(void);
// The hash of keylen (<= the context's limit) bytes at key; with
// case_sensitive false ASCII letters hash as lower case. Draws the key
// first if it is not drawn yet.
uint32_t omu_hash_ctxcalc(omu_hash_t *hctx, const unsigned char *key, unsigned int keylen,
                          omu_boolean_t case_sensitive);
// omu_hash_ctxcalc with the process-wide context, which must exist.
uint32_t omu_hash_calc(const unsigned char *key, unsigned int keylen, omu_boolean_t case_sensitive);
