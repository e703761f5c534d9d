// Statistics counters bumped by several threads at once, as every worker
// bumps the daemon's query counters for every query: the counter set
// (a block per thread, summed when read) against the same counters as one
// shared array of atomics, which every thread's update pulls to its core.
#include <benchmark/benchmark.h>
#include <omu/mem.h>
#include <omu/stats.h>

#include <atomic>

namespace {

constexpr int kCounters = 52;
// The counters a query bumps: a few neighbours on the same lines.
constexpr int kBumped[] = {0, 3, 7, 12};

omu_mem_t *g_mctx = nullptr;
omu_stats_t *g_stats = nullptr;
std::atomic<uint64_t> g_shared[kCounters];

void BM_StatsSet(benchmark::State &state) {
    if (state.thread_index() == 0) {
        if (omu_mem_create(0, 0, &g_mctx) != OMU_R_SUCCESS ||
            omu_stats_create(g_mctx, &g_stats, kCounters) != OMU_R_SUCCESS)
            state.SkipWithError("no counter set");
    }
    for (auto _ : state)
        for (int c : kBumped) omu_stats_increment(g_stats, c);
    state.SetItemsProcessed(state.iterations() * int64_t(std::size(kBumped)));
    if (state.thread_index() == 0) {
        omu_stats_detach(&g_stats);
        omu_mem_destroy(&g_mctx);
    }
}
BENCHMARK(BM_StatsSet)->ThreadRange(1, 8)->UseRealTime();

void BM_SharedAtomics(benchmark::State &state) {
    for (auto _ : state)
        for (int c : kBumped) g_shared[c].fetch_add(1, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations() * int64_t(std::size(kBumped)));
}
BENCHMARK(BM_SharedAtomics)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
