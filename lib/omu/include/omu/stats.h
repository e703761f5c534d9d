// Statistics counter sets: reference-counted arrays of 64-bit counters
// that any thread bumps without a lock, with a snapshot dump.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>

#include <atomic>

typedef uint64_t omu_stat_t;
// A counter's index; each user numbers its counters from 0.
typedef int omu_statscounter_t;
// Called by the dump once per reported counter.
typedef void (*omu_stats_dumper_t)(omu_statscounter_t counter, uint64_t value, void *arg);

// Dump option: report counters that are 0 too.
#define OMU_STATSDUMP_ALL 0x01u

// Defined in the private stats_p.h; users reach it only through these calls.
typedef struct omu_stats omu_stats_t;

// Creates a set of ncounters counters, all 0, with one reference, attached
// to mctx, into *statsp (which must be null). "success", "out of memory"
// or the lock's failure; a failure leaves nothing allocated.
[[nodiscard]] omu_result_t omu_stats_create(omu_mem_t *mctx, omu_stats_t **statsp, int ncounters);
// Adds a reference and stores stats in *statsp (which must be null).
void omu_stats_attach(omu_stats_t *stats, omu_stats_t **statsp);
// Drops a reference and clears *statsp; the last one frees the set.
void omu_stats_detach(omu_stats_t **statsp);
// The number of counters, fixed at creation.
int omu_stats_ncounters(omu_stats_t *stats);
// Add or subtract 1 (modulo 2^64); counter must lie in 0..ncounters-1.
void omu_stats_increment(omu_stats_t *stats, omu_statscounter_t counter);
void omu_stats_decrement(omu_stats_t *stats, omu_statscounter_t counter);
// Adds 1 to counter a and 1 to counter b (the same counter twice adds 2),
// as two increments would: for events counted together, the set's checks
// and the thread's block are taken once for both.
void omu_stats_increment2(omu_stats_t *stats, omu_statscounter_t a, omu_statscounter_t b);
// The calling thread's own block of counters in the set (index as above),
// for a caller that counts in it by itself, many times: only this thread
// may change it, with a relaxed load and store of a counter (readers load
// it atomically), and only while the set lives and the thread has not
// begun to end (the thread's slot then passes on). Takes the thread's slot
// and makes the block when they are missing. Null when the thread counts
// in the shared block, whose updates must be atomic adds: count through
// the calls above then.
std::atomic<omu_stat_t> *omu_stats_ownblock(omu_stats_t *stats);
// Copies every counter into the snapshot, then calls dump_fn(index, value,
// arg) in index order, skipping zeros unless options has OMU_STATSDUMP_ALL.
void omu_stats_dump(omu_stats_t *stats, omu_stats_dumper_t dump_fn, void *arg,
                    unsigned int options);
