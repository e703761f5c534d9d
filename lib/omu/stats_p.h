// The insides of a statistics counter set, private to stats.cc and its
// tests.
#pragma once

#include <omu/mutex.h>
#include <omu/stats.h>
#include <omu/util.h>

#include <atomic>

inline constexpr uint32_t OMU_STATS_MAGIC = OMU_MAGIC('S', 't', 'a', 't');

struct omu_stats {
    uint32_t magic;                     // 'Stat' while valid
    omu_mem_t *mctx;                    // attached memory context
    int ncounters;                      // number of counters, fixed at creation
    omu_mutex_t lock;                   // guards references only
    unsigned int references;            // references; 1 at creation
    std::atomic<omu_stat_t> *counters;  // the counters, bumped without a lock
    uint64_t *copiedcounters;           // snapshot of the dump, made at creation
};
