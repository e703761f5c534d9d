// The iterated hash with salt that names NSEC3 records (RFC 5155's
// IH(salt, x, k)), over SHA-1, the only NSEC3 hash algorithm.
#pragma once

#include <cstddef>

#define OMU_NSEC3_HASH_SHA1 1u
#define OMU_ITERATED_HASH_MAXLEN 20  // bytes written by the only algorithm

// Writes SHA-1(in || salt) and then `iterations` times SHA-1(previous ||
// salt) to `out` (at least 20 bytes); a negative count gives one round.
// Returns 20, or 0 (nothing written) when `hashalg` is not 1. The count is
// not bounded here: callers limit it.
int omu_iterated_hash(unsigned char out[], unsigned int hashalg, int iterations,
                      const unsigned char *salt, int saltlength, const unsigned char *in,
                      int inlength);
