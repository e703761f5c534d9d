// Statistics counter sets. Counters are relaxed 64-bit atomics: every
// update is indivisible and none is lost, and the query path takes no lock.
#include <omu/assertions.h>
#include <omu/stats.h>

#include <atomic>
#include <new>

#include "stats_p.h"

#define VALID_STATS(s) OMU_MAGIC_VALID(s, OMU_STATS_MAGIC)

static_assert(std::atomic<omu_stat_t>::is_always_lock_free,
              "counters must be updated without a lock");

omu_result_t omu_stats_create(omu_mem_t *mctx, omu_stats_t **statsp, int ncounters) {
    REQUIRE(mctx != nullptr);
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    REQUIRE(ncounters >= 0);

    auto *stats = static_cast<omu_stats_t *>(omu_mem_get(mctx, sizeof(omu_stats_t)));
    if (stats == nullptr) return OMU_R_NOMEMORY;
    size_t n = size_t(ncounters);
    void *raw = omu_mem_get(mctx, sizeof(std::atomic<omu_stat_t>) * n);
    if (raw == nullptr) {
        omu_mem_put(mctx, stats, sizeof(*stats));
        return OMU_R_NOMEMORY;
    }
    auto *copied = static_cast<uint64_t *>(omu_mem_get(mctx, sizeof(uint64_t) * n));
    if (copied == nullptr) {
        omu_mem_put(mctx, raw, sizeof(std::atomic<omu_stat_t>) * n);
        omu_mem_put(mctx, stats, sizeof(*stats));
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = omu_mutex_init(&stats->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, copied, sizeof(uint64_t) * n);
        omu_mem_put(mctx, raw, sizeof(std::atomic<omu_stat_t>) * n);
        omu_mem_put(mctx, stats, sizeof(*stats));
        return result;
    }

    stats->counters = static_cast<std::atomic<omu_stat_t> *>(raw);
    for (size_t i = 0; i < n; i++) new (&stats->counters[i]) std::atomic<omu_stat_t>(0);
    for (size_t i = 0; i < n; i++) copied[i] = 0;
    stats->copiedcounters = copied;
    stats->ncounters = ncounters;
    stats->references = 1;
    stats->mctx = nullptr;
    omu_mem_attach(mctx, &stats->mctx);
    stats->magic = OMU_STATS_MAGIC;
    *statsp = stats;
    return OMU_R_SUCCESS;
}

void omu_stats_attach(omu_stats_t *stats, omu_stats_t **statsp) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    {
        omu_lockguard g(&stats->lock);
        stats->references++;
    }
    *statsp = stats;
}

void omu_stats_detach(omu_stats_t **statsp) {
    REQUIRE(statsp != nullptr && VALID_STATS(*statsp));
    omu_stats_t *stats = *statsp;
    *statsp = nullptr;

    unsigned int left;
    {
        omu_lockguard g(&stats->lock);
        INSIST(stats->references > 0);
        left = --stats->references;
    }
    if (left != 0) return;

    size_t n = size_t(stats->ncounters);
    omu_mem_put(stats->mctx, stats->copiedcounters, sizeof(uint64_t) * n);
    for (size_t i = 0; i < n; i++) stats->counters[i].~atomic();
    omu_mem_put(stats->mctx, stats->counters, sizeof(std::atomic<omu_stat_t>) * n);
    DESTROYLOCK(&stats->lock);
    stats->magic = 0;
    omu_mem_putanddetach(&stats->mctx, stats, sizeof(*stats));
}

int omu_stats_ncounters(omu_stats_t *stats) {
    REQUIRE(VALID_STATS(stats));
    return stats->ncounters;
}

void omu_stats_increment(omu_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(counter >= 0 && counter < stats->ncounters);
    stats->counters[counter].fetch_add(1, std::memory_order_relaxed);
}

void omu_stats_decrement(omu_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(counter >= 0 && counter < stats->ncounters);
    stats->counters[counter].fetch_sub(1, std::memory_order_relaxed);
}

void omu_stats_dump(omu_stats_t *stats, omu_stats_dumper_t dump_fn, void *arg,
                    unsigned int options) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(dump_fn != nullptr);
    // One pass of copies before any callback, so the callbacks may take
    // their time while the counters keep moving. The snapshot belongs to
    // the set, not to the caller, so two threads dumping at once share it:
    // its slots are read and written atomically so that neither can report
    // a half-written value.
    for (int i = 0; i < stats->ncounters; i++)
        std::atomic_ref<uint64_t>(stats->copiedcounters[i])
            .store(stats->counters[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (int i = 0; i < stats->ncounters; i++) {
        uint64_t value =
            std::atomic_ref<uint64_t>(stats->copiedcounters[i]).load(std::memory_order_relaxed);
        if ((options & OMU_STATSDUMP_ALL) == 0 && value == 0) continue;
        dump_fn(i, value, arg);
    }
}
