// Statistics counter sets. Counters are relaxed 64-bit atomics: no update
// is lost, and the query path takes no lock. Each thread counts into a
// block of its own (one of OMU_STATS_SHARDS, made on its first update), so
// that workers answering queries at once do not fight over the cache lines
// of the counters every query bumps, and a thread alone on its block needs
// no locked instruction; a read adds the blocks up.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/stats.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "stats_p.h"

#define VALID_STATS(s) OMU_MAGIC_VALID(s, OMU_STATS_MAGIC)

static_assert(std::atomic<omu_stat_t>::is_always_lock_free,
              "counters must be updated without a lock");
static_assert(sizeof(std::atomic<omu_stat_t>) == sizeof(omu_stat_t));

namespace {

// Slot 0 is shared: by the threads beyond the other slots and by any thread
// whose own block could not be had. Every other slot belongs to one live
// thread at a time, which updates its block with a plain load and store: a
// locked read-modify-write costs many times that, several times a request.
// A thread that ends gives its slot back for the next thread to start
// counting (its counts stay in the block, which is summed as before).
pthread_mutex_t slotlock = PTHREAD_MUTEX_INITIALIZER;
unsigned int nextslot = 1;                       // under slotlock
unsigned int freeslots[OMU_STATS_SHARDS];        // under slotlock
unsigned int nfree;                              // under slotlock

// The calling thread's slot; plain, so that an update reads it without the
// guard of an object with a destructor.
thread_local unsigned int myslot = ~0u;
// The same slot when the thread has one of its own, else 0: the one test
// the common update makes before it reaches its block. A thread that has
// not counted yet, or counts in the shared slot, takes the general path.
thread_local unsigned int ownslot = 0;

// Touched only when the thread takes its slot; gives it back at the end.
struct slotowner {
    unsigned int slot = 0;
    ~slotowner() {
        // What the thread's last clean-ups count goes to the shared slot.
        myslot = 0;
        ownslot = 0;
        if (slot == 0) return;
        RUNTIME_CHECK(pthread_mutex_lock(&slotlock) == 0);
        freeslots[nfree++] = slot;
        RUNTIME_CHECK(pthread_mutex_unlock(&slotlock) == 0);
    }
};
thread_local slotowner owner;

[[gnu::noinline]] unsigned int take_slot() {
    RUNTIME_CHECK(pthread_mutex_lock(&slotlock) == 0);
    unsigned int slot = 0;
    if (nfree > 0)
        slot = freeslots[--nfree];
    else if (nextslot < OMU_STATS_SHARDS)
        slot = nextslot++;
    RUNTIME_CHECK(pthread_mutex_unlock(&slotlock) == 0);
    owner.slot = slot;
    myslot = slot;
    ownslot = slot;
    return slot;
}

inline unsigned int thread_slot() {
    unsigned int slot = myslot;
    if (slot == ~0u) [[unlikely]]
        slot = take_slot();
    return slot;
}

size_t block_bytes(int ncounters) {
    size_t used = sizeof(std::atomic<omu_stat_t>) * size_t(ncounters);
    size_t lines = (used + OMU_STATS_LINE - 1) / OMU_STATS_LINE;
    // Slack to start the block on a line of its own.
    return lines * OMU_STATS_LINE + OMU_STATS_LINE;
}

// A zeroed block inside the memory at raw, starting on a cache line.
std::atomic<omu_stat_t> *make_block(void *raw, int ncounters) {
    auto addr = reinterpret_cast<uintptr_t>(raw);
    addr = (addr + OMU_STATS_LINE - 1) & ~uintptr_t(OMU_STATS_LINE - 1);
    auto *block = reinterpret_cast<std::atomic<omu_stat_t> *>(addr);
    for (int i = 0; i < ncounters; i++) new (&block[i]) std::atomic<omu_stat_t>(0);
    return block;
}

// Makes the block of `slot` (the calling thread's) on its first update.
// When memory runs out the update goes to slot 0's block: slower, never
// lost. Out of line: it runs once per thread and set.
[[gnu::noinline]] std::atomic<omu_stat_t> *new_block(omu_stats_t *stats, unsigned int slot) {
    std::atomic<omu_stat_t> *block;
    void *raw = omu_mem_get(stats->mctx, stats->shardbytes);
    if (raw == nullptr) return stats->counters;
    std::atomic<omu_stat_t> *fresh = make_block(raw, stats->ncounters);
    {
        // The lock orders the record of the allocation with the free of the
        // set; the block itself is published by the atomic store.
        omu_lockguard g(&stats->lock);
        block = stats->shards[slot].load(std::memory_order_relaxed);
        if (block == nullptr) {
            stats->shardmem[slot] = raw;
            stats->shards[slot].store(fresh, std::memory_order_release);
            return fresh;
        }
    }
    // Another thread of the same slot was first.
    omu_mem_put(stats->mctx, raw, stats->shardbytes);
    return block;
}

// The block of the calling thread's slot, made when it has none yet.
inline std::atomic<omu_stat_t> *my_block(omu_stats_t *stats, unsigned int slot) {
    std::atomic<omu_stat_t> *block = stats->shards[slot].load(std::memory_order_acquire);
    if (block != nullptr) [[likely]]
        return block;
    return new_block(stats, slot);
}

// Adds `delta` (1, or -1 modulo 2^64) to the calling thread's count of
// `counter`, whatever its slot: takes the slot and makes the block when
// they are missing. A thread alone on its slot writes the block with a
// plain store (readers load it atomically and see one value or the other);
// the shared block and the fallback take the read-modify-write.
[[gnu::noinline]] void add_general(omu_stats_t *stats, omu_statscounter_t counter,
                                   omu_stat_t delta) {
    unsigned int slot = thread_slot();
    std::atomic<omu_stat_t> *block = my_block(stats, slot);
    std::atomic<omu_stat_t> &c = block[counter];
    if (slot != 0 && block != stats->counters)
        c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    else
        c.fetch_add(delta, std::memory_order_relaxed);
}

// The same for the common case, a thread with a slot of its own whose
// block this set has made already: two loads and a test before the store.
// Every request bumps several counters, so the rest (the slot's first
// taking, the block's making, the shared slot's locked add) is out of line.
// An own slot's block is never the fallback block, which only slot 0 holds.
inline void add(omu_stats_t *stats, omu_statscounter_t counter, omu_stat_t delta) {
    unsigned int slot = ownslot;
    if (slot != 0) [[likely]] {
        std::atomic<omu_stat_t> *block = stats->shards[slot].load(std::memory_order_acquire);
        if (block != nullptr) [[likely]] {
            std::atomic<omu_stat_t> &c = block[counter];
            c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
            return;
        }
    }
    add_general(stats, counter, delta);
}

// Each of two counters on the general path; out of line, so that the
// common case below keeps no frame and ends in a jump here.
[[gnu::noinline]] void add2_general(omu_stats_t *stats, omu_statscounter_t a,
                                    omu_statscounter_t b) {
    add_general(stats, a, 1);
    add_general(stats, b, 1);
}

// Two counters of the same thread in one go: the common case stores both
// in the block it has loaded once; the rest counts each on the general path.
inline void add2(omu_stats_t *stats, omu_statscounter_t a, omu_statscounter_t b) {
    unsigned int slot = ownslot;
    if (slot != 0) [[likely]] {
        std::atomic<omu_stat_t> *block = stats->shards[slot].load(std::memory_order_acquire);
        if (block != nullptr) [[likely]] {
            // One after the other: when a and b are the same counter the
            // second load sees the first store.
            std::atomic<omu_stat_t> &ca = block[a];
            ca.store(ca.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            std::atomic<omu_stat_t> &cb = block[b];
            cb.store(cb.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
    }
    add2_general(stats, a, b);
}

// The sum of one counter over every block; wraps as the counter would.
uint64_t total(omu_stats_t *stats, int counter) {
    uint64_t sum = 0;
    for (auto &shard : stats->shards) {
        std::atomic<omu_stat_t> *block = shard.load(std::memory_order_acquire);
        if (block != nullptr) sum += block[counter].load(std::memory_order_relaxed);
    }
    return sum;
}

}  // namespace

omu_result_t omu_stats_create(omu_mem_t *mctx, omu_stats_t **statsp, int ncounters) {
    REQUIRE(mctx != nullptr);
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    REQUIRE(ncounters >= 0);

    auto *stats = static_cast<omu_stats_t *>(omu_mem_get(mctx, sizeof(omu_stats_t)));
    if (stats == nullptr) return OMU_R_NOMEMORY;
    new (stats) omu_stats_t;
    size_t n = size_t(ncounters);
    stats->shardbytes = block_bytes(ncounters);
    void *raw = omu_mem_get(mctx, stats->shardbytes);
    if (raw == nullptr) {
        stats->~omu_stats_t();
        omu_mem_put(mctx, stats, sizeof(*stats));
        return OMU_R_NOMEMORY;
    }
    auto *copied = static_cast<uint64_t *>(omu_mem_get(mctx, sizeof(uint64_t) * n));
    if (copied == nullptr) {
        omu_mem_put(mctx, raw, stats->shardbytes);
        stats->~omu_stats_t();
        omu_mem_put(mctx, stats, sizeof(*stats));
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = omu_mutex_init(&stats->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, copied, sizeof(uint64_t) * n);
        omu_mem_put(mctx, raw, stats->shardbytes);
        stats->~omu_stats_t();
        omu_mem_put(mctx, stats, sizeof(*stats));
        return result;
    }

    stats->counters = make_block(raw, ncounters);
    for (unsigned int s = 0; s < OMU_STATS_SHARDS; s++) {
        stats->shards[s].store(nullptr, std::memory_order_relaxed);
        stats->shardmem[s] = nullptr;
    }
    stats->shards[0].store(stats->counters, std::memory_order_relaxed);
    stats->shardmem[0] = raw;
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
    for (unsigned int s = 0; s < OMU_STATS_SHARDS; s++) {
        std::atomic<omu_stat_t> *block = stats->shards[s].load(std::memory_order_acquire);
        if (block == nullptr) continue;
        for (size_t i = 0; i < n; i++) block[i].~atomic();
        omu_mem_put(stats->mctx, stats->shardmem[s], stats->shardbytes);
    }
    DESTROYLOCK(&stats->lock);
    stats->magic = 0;
    omu_mem_t *mctx = stats->mctx;
    stats->mctx = nullptr;
    stats->~omu_stats_t();
    omu_mem_putanddetach(&mctx, stats, sizeof(*stats));
}

int omu_stats_ncounters(omu_stats_t *stats) {
    REQUIRE(VALID_STATS(stats));
    return stats->ncounters;
}

void omu_stats_increment(omu_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(counter >= 0 && counter < stats->ncounters);
    add(stats, counter, 1);
}

void omu_stats_increment2(omu_stats_t *stats, omu_statscounter_t a, omu_statscounter_t b) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(a >= 0 && a < stats->ncounters);
    REQUIRE(b >= 0 && b < stats->ncounters);
    add2(stats, a, b);
}

std::atomic<omu_stat_t> *omu_stats_ownblock(omu_stats_t *stats) {
    REQUIRE(VALID_STATS(stats));
    unsigned int slot = thread_slot();
    if (slot == 0) return nullptr;
    std::atomic<omu_stat_t> *block = my_block(stats, slot);
    // Out of memory, my_block gives the shared block.
    return block == stats->counters ? nullptr : block;
}

void omu_stats_decrement(omu_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(VALID_STATS(stats));
    REQUIRE(counter >= 0 && counter < stats->ncounters);
    // Into the thread's own block too: the sum wraps, so a decrement in one
    // block cancels an increment in another.
    add(stats, counter, omu_stat_t(0) - 1);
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
            .store(total(stats, i), std::memory_order_relaxed);
    for (int i = 0; i < stats->ncounters; i++) {
        uint64_t value =
            std::atomic_ref<uint64_t>(stats->copiedcounters[i]).load(std::memory_order_relaxed);
        if ((options & OMU_STATSDUMP_ALL) == 0 && value == 0) continue;
        dump_fn(i, value, arg);
    }
}
