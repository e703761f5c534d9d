// The insides of a statistics counter set, private to stats.cc and its
// tests.
#pragma once

#include <omu/mutex.h>
#include <omu/stats.h>
#include <omu/util.h>

#include <atomic>
#include <cstddef>

inline constexpr uint32_t OMU_STATS_MAGIC = OMU_MAGIC('S', 't', 'a', 't');

// Blocks of counters a set spreads its updates over. Each thread updates
// the block of its own slot, so that threads counting the same events do
// not pull one cache line back and forth on every update; reads add the
// blocks up. Slot 0 is shared, updated atomically: by the threads beyond
// the others and by any that could not get a block of its own. Each other
// slot has one thread, which updates it without a locked instruction.
inline constexpr unsigned int OMU_STATS_SHARDS = 16;
// Size of a cache line: blocks start on one and fill whole lines.
inline constexpr size_t OMU_STATS_LINE = 64;

struct omu_stats {
    uint32_t magic;                     // 'Stat' while valid
    omu_mem_t *mctx;                    // attached memory context
    int ncounters;                      // number of counters, fixed at creation
    omu_mutex_t lock;                   // guards references only
    unsigned int references;            // references; 1 at creation
    std::atomic<omu_stat_t> *counters;  // block of slot 0, made at creation; also
                                        // the fallback when a block cannot be had
    // Block of each slot (slot 0: counters), made the first time a thread of
    // that slot counts; null until then. Set once, freed with the set.
    std::atomic<std::atomic<omu_stat_t> *> shards[OMU_STATS_SHARDS];
    void *shardmem[OMU_STATS_SHARDS];   // what was allocated for each block
    size_t shardbytes;                  // bytes allocated per block (with alignment slack)
    uint64_t *copiedcounters;           // snapshot of the dump, made at creation
};
