// Small-block get and put of a memory context against the platform's
// malloc and free, with the context's fills and checks on: one thread, and
// several threads sharing one context.
#include <benchmark/benchmark.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/mutex.h>

#include <cstdlib>

namespace {

// One get and one put of the same block, the common pattern of short-lived
// objects. The argument is the block size; the no-lock variant shows what
// the two lock round trips of a get and a put cost.
void getput(benchmark::State &state, unsigned int flags) {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create2(0, 0, &mctx, flags) != OMU_R_SUCCESS) {
        state.SkipWithError("no context");
        return;
    }
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void *p = omu_mem_get(mctx, size);
        benchmark::DoNotOptimize(p);
        omu_mem_put(mctx, p, size);
        benchmark::ClobberMemory();
    }
    omu_mem_destroy(&mctx);
}

void BM_MemGetPut(benchmark::State &state) {
    getput(state, OMU_MEMCREATE_INTERNAL);
}
void BM_MemGetPutNoLock(benchmark::State &state) {
    getput(state, OMU_MEMCREATE_INTERNAL | OMU_MEMCREATE_NOLOCK);
}

// The lock round trip alone.
void BM_MutexLockUnlock(benchmark::State &state) {
    omu_mutex_t lock;
    if (omu_mutex_init(&lock) != OMU_R_SUCCESS) {
        state.SkipWithError("no mutex");
        return;
    }
    for (auto _ : state) {
        LOCK(&lock);
        benchmark::ClobberMemory();
        UNLOCK(&lock);
    }
    DESTROYLOCK(&lock);
}

void BM_MallocFree(benchmark::State &state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void *p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
        benchmark::ClobberMemory();
    }
}

// Many blocks out at once, handed back in the order they came: the free
// lists and the allocator's caches are both exercised beyond one block.
constexpr int kBatch = 64;

void BM_MemGetPutBatch(benchmark::State &state) {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) {
        state.SkipWithError("no context");
        return;
    }
    size_t size = size_t(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (auto &b : blocks) b = omu_mem_get(mctx, size);
        benchmark::DoNotOptimize(blocks);
        for (auto &b : blocks) omu_mem_put(mctx, b, size);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    omu_mem_destroy(&mctx);
}

void BM_MallocFreeBatch(benchmark::State &state) {
    size_t size = size_t(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (auto &b : blocks) b = malloc(size);
        benchmark::DoNotOptimize(blocks);
        for (auto &b : blocks) free(b);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A pool without a lock in front of the context.
void BM_MempoolGetPut(benchmark::State &state) {
    omu_mem_t *mctx = nullptr;
    omu_mempool_t *pool = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
        omu_mempool_create(mctx, size_t(state.range(0)), &pool) != OMU_R_SUCCESS) {
        state.SkipWithError("no pool");
        return;
    }
    for (auto _ : state) {
        void *p = omu_mempool_get(pool);
        benchmark::DoNotOptimize(p);
        omu_mempool_put(pool, p);
        benchmark::ClobberMemory();
    }
    omu_mempool_destroy(&pool);
    omu_mem_destroy(&mctx);
}

// Threads sharing one context, as a server's workers share theirs: each
// keeps a few blocks of the sizes of short-lived objects out and hands them
// back in turn. The context lives for the whole program.
omu_mem_t *shared_context() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        return omu_mem_create(0, 0, &c) == OMU_R_SUCCESS ? c : nullptr;
    }();
    return m;
}

void BM_MemSharedGetPut(benchmark::State &state) {
    omu_mem_t *mctx = shared_context();
    if (mctx == nullptr) {
        state.SkipWithError("no context");
        return;
    }
    constexpr size_t sizes[8] = {48, 200, 64, 96, 320, 48, 128, 64};
    void *held[8];
    for (auto _ : state) {
        for (int i = 0; i < 8; i++) held[i] = omu_mem_get(mctx, sizes[i]);
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < 8; i++) omu_mem_put(mctx, held[i], sizes[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

void BM_MallocSharedFree(benchmark::State &state) {
    constexpr size_t sizes[8] = {48, 200, 64, 96, 320, 48, 128, 64};
    void *held[8];
    for (auto _ : state) {
        for (int i = 0; i < 8; i++) held[i] = malloc(sizes[i]);
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < 8; i++) free(held[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

BENCHMARK(BM_MemGetPut)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MemGetPutNoLock)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MutexLockUnlock);
BENCHMARK(BM_MemGetPutBatch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MallocFreeBatch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MempoolGetPut)->Arg(64);
BENCHMARK(BM_MemSharedGetPut)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
BENCHMARK(BM_MallocSharedFree)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
