// Private layout of memory contexts and memory pools, and the block-level
// steps that the context code and the pool code share.
#pragma once

#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/mutex.h>
#include <omu/ondestroy.h>
#include <omu/util.h>
#include <omu/error.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free pieces and the slack behind handed-out blocks are marked unusable, so
// the sanitizer reports a stray access at once instead of at the next put.
#define OMU__MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OMU__MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OMU__MEM_POISON(p, n) ((void)(p), (void)(n))
#define OMU__MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

constexpr uint32_t OMU__MEM_MAGIC = OMU_MAGIC('M', 'e', 'm', 'C');
constexpr uint32_t OMU__MEM_PUBLICMAGIC = OMU_MAGIC('A', 'm', 'c', 'x');
constexpr uint32_t OMU__MEMPOOL_MAGIC = OMU_MAGIC('M', 'E', 'M', 'p');
constexpr uint32_t OMU__MEMPOOL_PUBLICMAGIC = OMU_MAGIC('A', 'm', 'p', 'l');

#define VALID_CONTEXT(c) ((c) != nullptr && (c)->common.impmagic == OMU__MEM_MAGIC)
#define VALID_MEMPOOL(c) ((c) != nullptr && (c)->common.impmagic == OMU__MEMPOOL_MAGIC)

constexpr size_t OMU__MEM_ALIGNMENT = 8;            // quantum of piece sizes
constexpr size_t OMU__MEM_DEFMAXSIZE = 1100;        // default size-class limit
constexpr size_t OMU__MEM_DEFTARGET = 4096;         // default basic-block size
constexpr size_t OMU__MEM_BLOCKSPERCHUNK = 64;      // basic blocks per system chunk
constexpr unsigned int OMU__MEM_TABLEGROW = 1024;   // chunk-table growth step
constexpr unsigned int OMU__MEM_DEBUGSLOTS = 1024;  // slots per tracking record
constexpr unsigned char OMU__MEM_FILLGET = 0xBE;
constexpr unsigned char OMU__MEM_FILLPUT = 0xDE;

// A free piece: the next free piece of the same size in its first word.
struct omu__memelement {
    omu__memelement *next;
};

// Per-size statistics.
struct omu__memstats {
    unsigned long gets;       // blocks of this size now outstanding
    unsigned long totalgets;  // blocks of this size ever handed out
    unsigned long blocks;     // basic blocks cut into pieces of this size
    unsigned long freefrags;  // free pieces of this size
};

// One record of outstanding allocations of one size.
struct omu__memdebuglink {
    OMU_LINK(omu__memdebuglink) link;
    const void *ptr[OMU__MEM_DEBUGSLOTS];    // block, null in a free slot
    unsigned int size[OMU__MEM_DEBUGSLOTS];  // requested size
    const char *file[OMU__MEM_DEBUGSLOTS];   // caller's source file
    unsigned int line[OMU__MEM_DEBUGSLOTS];  // caller's source line
    unsigned int count;                      // slots in use
};
typedef OMU_LIST(omu__memdebuglink) omu__memdebuglist_t;

struct omu__mempool;
struct omu__memmag;

// A thread's magazine for one context: free small pieces kept by the thread
// (still counted as free pieces of the context), and the gets and puts the
// thread made from it without the context's lock, not yet counted in the
// context's figures. Every reader of the figures counts them first.
constexpr unsigned int OMU__MEM_MAGFILL = 8;   // pieces moved in per refill
constexpr unsigned int OMU__MEM_MAGMAX = 16;   // pieces kept per size at most
constexpr unsigned int OMU__MEM_MAGLOG = 64;   // uncounted gets and puts at most

struct omu__mem {
    omu_mem_t common;
    omu_ondestroy_t ondestroy;  // events sent once the context has been freed
    uint32_t flags;
    omu_mutex_t lock;
    omu_memalloc_t memalloc;
    omu_memfree_t memfree;
    void *arg;
    size_t max_size;
    bool checkfree;
    omu__memstats *stats;
    unsigned int references;
    char name[16];
    void *tag;
    size_t quota;
    size_t total;
    size_t inuse;
    size_t maxinuse;
    size_t hi_water;
    size_t lo_water;
    bool hi_called;
    omu_mem_water_t water;
    void *water_arg;
    OMU_LIST(omu__mempool) pools;
    unsigned int poolcnt;
    size_t mem_target;
    omu__memelement **freelists;
    omu__memelement *basic_blocks;
    unsigned char **basic_table;
    unsigned int basic_table_count;
    unsigned int basic_table_size;
    unsigned char *lowest;
    unsigned char *highest;
    omu__memdebuglist_t *debuglist;
    unsigned int debuglistcnt;
    unsigned int memalloc_failures;
    OMU_LINK(omu__mem) link;
    uint64_t id;                    // never reused, unlike the address
    bool magok;                     // magazines allowed (no water state); atomic access
    OMU_LIST(omu__memmag) mags;     // the threads' magazines, under lock
};

struct omu__mempool {
    omu_mempool_t common;
    omu_mutex_t *lock;
    omu__mem *mctx;
    OMU_LINK(omu__mempool) link;
    omu__memelement *items;
    size_t size;
    unsigned int maxalloc;
    unsigned int allocated;
    unsigned int freecount;
    unsigned int freemax;
    unsigned int fillcount;
    unsigned int gets;
    char name[16];
};

// The context lock is taken on every get and put, so the platform calls are
// made here directly rather than through the out-of-line mutex wrappers; the
// check on their result is the same runtime check LOCK and UNLOCK make.
inline void omu__mem_lock(omu__mem *ctx) {
    if ((ctx->flags & OMU_MEMCREATE_NOLOCK) == 0)
        RUNTIME_CHECK(pthread_mutex_lock(&ctx->lock) == 0);
}
inline void omu__mem_unlock(omu__mem *ctx) {
    if ((ctx->flags & OMU_MEMCREATE_NOLOCK) == 0)
        RUNTIME_CHECK(pthread_mutex_unlock(&ctx->lock) == 0);
}

// Obtains one block of size bytes the way a sized get does, counting it in
// the statistics; the caller holds the context lock.
void *omu__mem_getlocked(omu__mem *ctx, size_t size);
// Internal allocator only: returns a block; the caller holds the lock.
void omu__mem_putunlocked(omu__mem *ctx, void *mem, size_t size);
// Without the internal allocator: checks, fills and releases a block (no
// lock), then omu__mem_putstats counts it back under the lock.
void omu__mem_putsystem(omu__mem *ctx, void *mem, size_t size);
void omu__mem_putstats(omu__mem *ctx, size_t size);
// Tracking entries; the caller holds the context lock.
void omu__mem_addtrace(omu__mem *ctx, const void *ptr, size_t size, const char *file,
                       unsigned int line);
void omu__mem_deletetrace(omu__mem *ctx, const void *ptr, size_t size, const char *file,
                          unsigned int line);

// Whether a get or put on ctx goes through the tracking entries. A context
// that has tracking lists (it was created while recording) records every
// block for its whole life, whatever the debug bits are now: deciding by the
// current bits alone would leave the entry of a block got while recording
// behind once the bits were cleared, and destroy would report it as leaked.
inline bool omu__mem_tracking(const omu__mem *ctx) {
    return (omu_mem_debugging & OMU_MEMDEBUG_TRACE) != 0 || ctx->debuglist != nullptr;
}

// Gives the calling thread its magazine for ctx, stocked with free pieces of
// size's quantized size, as a thread gets it once it found the context's
// lock taken (a context whose magazines are off is left alone).
// Lets a test drive the magazine path without depending on thread timing.
void omu__mem_magstock(omu__mem *ctx, size_t size);
