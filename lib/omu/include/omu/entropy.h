// The entropy pool: a 4096-bit pool with an estimate of its real entropy,
// fed by sources (random devices and files, an entropy daemon over a
// unix-domain socket, caller timing samples, callbacks such as the keyboard)
// and drawn from with SHA-1 by omu_entropy_getdata.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdint>
#include <cstdio>

// The entropy object and one of its sources; their insides are private.
typedef struct omu_entropy omu_entropy_t;
typedef struct omu_entropysource omu_entropysource_t;

// Flags of omu_entropy_getdata.
#define OMU_ENTROPY_GOODONLY 0x01u  // only bytes backed by estimated entropy
#define OMU_ENTROPY_PARTIAL 0x02u   // a shorter result is acceptable
#define OMU_ENTROPY_BLOCKING 0x04u  // may wait for sources to deliver

// Keyboard use of omu_entropy_usebestsource.
#define OMU_ENTROPY_KEYBOARDYES 1    // keyboard only
#define OMU_ENTROPY_KEYBOARDNO 2     // file or device only
#define OMU_ENTROPY_KEYBOARDMAYBE 3  // keyboard only if the file fails

// Size of the pool in bits, and the bits a pool needs to count as seeded.
#define OMU_ENTROPY_POOLBITS 4096u
#define OMU_ENTROPY_THRESHOLD 80u

// Callback source functions; all run under the entropy object's lock.
// start: success lets the source be asked for samples; any other result
// ends this fill with nothing from the source (start is retried next time).
typedef omu_result_t (*omu_entropystart_t)(omu_entropysource_t *source, void *arg,
                                           omu_boolean_t blocking);
// get: adds samples with omu_entropy_addcallbacksample and returns success
// (ask again), "queue is full" (crunch the queue now), "not blocking"
// (nothing without blocking) or any other result (the source has failed).
typedef omu_result_t (*omu_entropyget_t)(omu_entropysource_t *source, void *arg,
                                         omu_boolean_t blocking);
typedef void (*omu_entropystop_t)(omu_entropysource_t *source, void *arg);

// A new object with one reference, an empty pool and no sources in *entp
// (which must be null): "success", "out of memory" or the mutex's result.
[[nodiscard]] omu_result_t omu_entropy_create(omu_mem_t *mctx, omu_entropy_t **entp);
// One more reference in *entp (which must be null).
void omu_entropy_attach(omu_entropy_t *ent, omu_entropy_t **entp);
// Drops a reference and clears *entp. The object is destroyed once no
// reference is left and only file and socket sources remain.
void omu_entropy_detach(omu_entropy_t **entp);

// Mixes `length` caller bytes into the pool, crediting `entropy` bits, and
// marks the pool as seeded.
void omu_entropy_putdata(omu_entropy_t *ent, void *data, unsigned int length, uint32_t entropy);
// The pool's estimate of real entropy in bits (0 to 4096).
unsigned int omu_entropy_status(omu_entropy_t *ent);
// Prints one statistics line to `out`.
void omu_entropy_stats(omu_entropy_t *ent, FILE *out);

// Fills `data` with `length` (> 0) random bytes; `returned`, when given,
// receives the count produced. Without OMU_ENTROPY_GOODONLY the call always
// succeeds. With it, "out of entropy" when the pool runs below its
// threshold (data zeroed, *returned 0) unless OMU_ENTROPY_PARTIAL is set
// (then success with the bytes made so far; `returned` is required).
[[nodiscard]] omu_result_t omu_entropy_getdata(omu_entropy_t *ent, void *data, unsigned int length,
                                               unsigned int *returned, unsigned int flags);

// Sources. Each create returns "success" or "out of memory" unless noted.
// A callback source; `get` is required, `start` and `stop` may be null.
[[nodiscard]] omu_result_t omu_entropy_createcallbacksource(omu_entropy_t *ent,
                                                            omu_entropystart_t start,
                                                            omu_entropyget_t get,
                                                            omu_entropystop_t stop, void *arg,
                                                            omu_entropysource_t **sourcep);
// Calls the stop function of every started callback source.
void omu_entropy_stopcallbacksources(omu_entropy_t *ent);
// From a get function only (the lock is already held): queues one sample.
// "success", "queue is full" (the queue now holds 32) or "no more" (it was
// full; nothing stored).
[[nodiscard]] omu_result_t omu_entropy_addcallbacksample(omu_entropysource_t *source,
                                                         uint32_t sample, uint32_t extra);
// A source of timing samples that the caller adds.
[[nodiscard]] omu_result_t omu_entropy_createsamplesource(omu_entropy_t *ent,
                                                          omu_entropysource_t **sourcep);
// Queues one sample; a full queue is mixed into the pool at once. Results
// as omu_entropy_addcallbacksample.
[[nodiscard]] omu_result_t omu_entropy_addsample(omu_entropysource_t *source, uint32_t sample,
                                                 uint32_t extra);
// A file source for a device or file of random data, or for a socket or
// FIFO path an entropy-daemon socket source. "success", "out of memory",
// "unexpected error", "ran out of space" (a socket path too long for a
// socket address), or the result of the failed system call.
[[nodiscard]] omu_result_t omu_entropy_createfilesource(omu_entropy_t *ent, const char *fname);
// Removes and destroys a source and clears *sourcep; may destroy the object.
void omu_entropy_destroysource(omu_entropysource_t **sourcep);

// Adds the best source available: the file `randomfile` (null: the system's
// random device) and, as `use_keyboard` asks (OMU_ENTROPY_KEYBOARD*), a
// keyboard callback source stored in *source (which must be null). Returns
// success or the failing creation's result.
[[nodiscard]] omu_result_t omu_entropy_usebestsource(omu_entropy_t *ectx,
                                                     omu_entropysource_t **source,
                                                     const char *randomfile, int use_keyboard);
