// The insides of a universal-hash context, private to hash.cc and its
// tests.
#pragma once

#include <omu/hash.h>
#include <omu/mutex.h>
#include <omu/refcount.h>
#include <omu/util.h>

#include <atomic>

inline constexpr uint32_t OMU_HASH_MAGIC = OMU_MAGIC('H', 'a', 's', 'h');

typedef uint16_t hash_random_t;

struct omu_hash {
    uint32_t magic;                          // 'Hash' while valid
    omu_mem_t *mctx;                         // attached context of the record and vector
    omu_mutex_t lock;                        // guards filling the vector and destruction
    std::atomic<omu_boolean_t> initialized;  // the vector is filled (released after it)
    omu_refcount_t refcnt;                   // references; 1 at creation
    omu_entropy_t *entropy;                  // attached entropy pool, or null
    unsigned int limit;                      // longest key in bytes
    size_t vectorlen;                        // bytes in rndvector: 2 * (limit + 1)
    hash_random_t *rndvector;                // limit + 1 random values
};
