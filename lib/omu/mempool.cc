// Memory pools: fixed-size items drawn from a memory context several at a
// time, with returned items cached on a short free list for reuse.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/mempool.h>

#include <climits>
#include <cstring>

#include "mem_p.h"

namespace {

omu__mempool *POOL(omu_mempool_t *p) {
    return reinterpret_cast<omu__mempool *>(p);
}

// Holds the owner's lock, when the pool has one, for a scope.
class poolguard {
   public:
    explicit poolguard(omu__mempool *pool) : lock_(pool->lock) {
        if (lock_ != nullptr) LOCK(lock_);
    }
    ~poolguard() {
        if (lock_ != nullptr) UNLOCK(lock_);
    }
    poolguard(const poolguard &) = delete;
    poolguard &operator=(const poolguard &) = delete;

   private:
    omu_mutex_t *lock_;
};

// Cached items hold the next cached item in their first word; the sanitizer
// sees them as unusable while they wait on the list.
inline void push(omu__mempool *pool, void *mem) {
    auto *item = static_cast<omu__memelement *>(mem);
    item->next = pool->items;
    pool->items = item;
    OMU__MEM_POISON(mem, pool->size);
}

inline void *pop(omu__mempool *pool) {
    omu__memelement *item = pool->items;
    OMU__MEM_UNPOISON(item, pool->size);
    pool->items = item->next;
    return item;
}

// Returns an item to the context the way a sized put does; the context is
// locked by the caller only with the internal allocator.
inline void release_locked(omu__mem *mctx, void *mem, size_t size) {
    if ((mctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_putunlocked(mctx, mem, size);
    } else {
        omu__mem_putsystem(mctx, mem, size);
        omu__mem_putstats(mctx, size);
    }
}

const omu_mempoolmethods_t mempoolmethods = {
    omu__mempool_destroy,      omu___mempool_get,          omu___mempool_put,
    omu__mempool_getallocated, omu__mempool_setmaxalloc,   omu__mempool_setfreemax,
    omu__mempool_setname,      omu__mempool_associatelock, omu__mempool_setfillcount,
};

}  // namespace

omu_result_t omu__mempool_create(omu_mem_t *mctx0, size_t size, omu_mempool_t **mpctxp) {
    auto *mctx = reinterpret_cast<omu__mem *>(mctx0);
    REQUIRE(VALID_CONTEXT(mctx));
    REQUIRE(size > 0U);
    REQUIRE(mpctxp != nullptr && *mpctxp == nullptr);

    auto *mpctx = static_cast<omu__mempool *>(omu_mem_get(mctx0, sizeof(omu__mempool)));
    if (mpctx == nullptr) return OMU_R_NOMEMORY;

    mpctx->common.impmagic = OMU__MEMPOOL_MAGIC;
    mpctx->common.magic = OMU__MEMPOOL_PUBLICMAGIC;
    mpctx->common.methods = &mempoolmethods;
    mpctx->lock = nullptr;
    mpctx->mctx = mctx;
    // A cached item carries the free-list link in its first word, so an item
    // is never smaller than that link; smaller items would have the link
    // written over their slack and past the end of the block.
    mpctx->size = size < sizeof(omu__memelement) ? sizeof(omu__memelement) : size;
    mpctx->maxalloc = UINT_MAX;
    mpctx->allocated = 0;
    mpctx->freecount = 0;
    mpctx->freemax = 1;
    mpctx->fillcount = 1;
    mpctx->gets = 0;
    memset(mpctx->name, 0, sizeof(mpctx->name));
    mpctx->items = nullptr;
    OMU_LINK_INIT(mpctx, link);

    omu__mem_lock(mctx);
    OMU_LIST_APPEND(mctx->pools, mpctx, link);
    mctx->poolcnt++;
    omu__mem_unlock(mctx);

    *mpctxp = &mpctx->common;
    return OMU_R_SUCCESS;
}

void omu__mempool_setname(omu_mempool_t *mpctx0, const char *name) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    REQUIRE(name != nullptr);
    poolguard guard(mpctx);
    memset(mpctx->name, 0, sizeof(mpctx->name));
    strncpy(mpctx->name, name, sizeof(mpctx->name) - 1);
}

void omu__mempool_destroy(omu_mempool_t **mpctxp) {
    REQUIRE(mpctxp != nullptr);
    omu__mempool *mpctx = POOL(*mpctxp);
    REQUIRE(VALID_MEMPOOL(mpctx));
    if (mpctx->allocated > 0)
        UNEXPECTED_ERROR("omu__mempool_destroy(): mempool %s leaked memory", mpctx->name);
    REQUIRE(mpctx->allocated == 0);

    omu__mem *mctx = mpctx->mctx;
    omu_mutex_t *lock = mpctx->lock;
    if (lock != nullptr) LOCK(lock);

    omu__mem_lock(mctx);
    while (mpctx->items != nullptr) {
        INSIST(mpctx->freecount > 0);
        mpctx->freecount--;
        release_locked(mctx, pop(mpctx), mpctx->size);
    }
    omu__mem_unlock(mctx);

    omu__mem_lock(mctx);
    OMU_LIST_UNLINK(mctx->pools, mpctx, link);
    mctx->poolcnt--;
    omu__mem_unlock(mctx);

    mpctx->common.impmagic = 0;
    mpctx->common.magic = 0;
    omu_mem_put(&mctx->common, mpctx, sizeof(omu__mempool));

    if (lock != nullptr) UNLOCK(lock);
    *mpctxp = nullptr;
}

void omu__mempool_associatelock(omu_mempool_t *mpctx0, omu_mutex_t *lock) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    REQUIRE(mpctx->lock == nullptr);
    REQUIRE(lock != nullptr);
    mpctx->lock = lock;
}

namespace {

// The general get and put: the owner's lock, batches from the context,
// the limit on items out and allocation tracking.
[[gnu::noinline]] void *getslow(omu__mempool *mpctx, const char *file, unsigned int line) {
    omu__mem *mctx = mpctx->mctx;
    void *item = nullptr;

    {
        poolguard guard(mpctx);
        if (mpctx->allocated >= mpctx->maxalloc) return nullptr;

        if (mpctx->items == nullptr) {
            // Fetch a batch; items fresh from the context carry the get fill.
            omu__mem_lock(mctx);
            for (unsigned int i = 0; i < mpctx->fillcount; i++) {
                void *mem = omu__mem_getlocked(mctx, mpctx->size);
                if (mem == nullptr) break;
                push(mpctx, mem);
                mpctx->freecount++;
            }
            omu__mem_unlock(mctx);
        }
        if (mpctx->items == nullptr) return nullptr;

        item = pop(mpctx);
        INSIST(mpctx->freecount > 0);
        mpctx->freecount--;
        mpctx->gets++;
        mpctx->allocated++;
    }

    if (omu__mem_tracking(mctx)) {
        omu__mem_lock(mctx);
        omu__mem_addtrace(mctx, item, mpctx->size, file, line);
        omu__mem_unlock(mctx);
    }
    return item;
}

[[gnu::noinline]] void putslow(omu__mempool *mpctx, void *mem, const char *file, unsigned int line) {
    omu__mem *mctx = mpctx->mctx;

    poolguard guard(mpctx);
    INSIST(mpctx->allocated > 0);
    mpctx->allocated--;

    if (omu__mem_tracking(mctx)) {
        omu__mem_lock(mctx);
        omu__mem_deletetrace(mctx, mem, mpctx->size, file, line);
        omu__mem_unlock(mctx);
    }

    if (mpctx->freecount >= mpctx->freemax) {
        if ((mctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
            omu__mem_lock(mctx);
            omu__mem_putunlocked(mctx, mem, mpctx->size);
            omu__mem_unlock(mctx);
        } else {
            omu__mem_putsystem(mctx, mem, mpctx->size);
            omu__mem_lock(mctx);
            omu__mem_putstats(mctx, mpctx->size);
            omu__mem_unlock(mctx);
        }
        return;
    }

    push(mpctx, mem);
    mpctx->freecount++;
}

}  // namespace

// Most gets and puts find a pool without a lock or tracking, an item cached
// (or room to cache one) and no limit in the way: they are served here
// without the general path's set-up.
void *omu___mempool_get(omu_mempool_t *mpctx0, const char *file, unsigned int line) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    if (mpctx->lock == nullptr && mpctx->items != nullptr &&
        mpctx->allocated < mpctx->maxalloc && !omu__mem_tracking(mpctx->mctx)) {
        void *item = pop(mpctx);
        INSIST(mpctx->freecount > 0);
        mpctx->freecount--;
        mpctx->gets++;
        mpctx->allocated++;
        return item;
    }
    return getslow(mpctx, file, line);
}

void omu___mempool_put(omu_mempool_t *mpctx0, void *mem, const char *file, unsigned int line) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    REQUIRE(mem != nullptr);
    if (mpctx->lock == nullptr && mpctx->freecount < mpctx->freemax &&
        !omu__mem_tracking(mpctx->mctx)) {
        INSIST(mpctx->allocated > 0);
        mpctx->allocated--;
        push(mpctx, mem);
        mpctx->freecount++;
        return;
    }
    putslow(mpctx, mem, file, line);
}

void omu__mempool_setfreemax(omu_mempool_t *mpctx0, unsigned int limit) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    mpctx->freemax = limit;
}

unsigned int omu__mempool_getfreemax(omu_mempool_t *mpctx0) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    return mpctx->freemax;
}

unsigned int omu__mempool_getfreecount(omu_mempool_t *mpctx0) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    return mpctx->freecount;
}

void omu__mempool_setmaxalloc(omu_mempool_t *mpctx0, unsigned int limit) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    REQUIRE(limit > 0);
    poolguard guard(mpctx);
    mpctx->maxalloc = limit;
}

unsigned int omu__mempool_getmaxalloc(omu_mempool_t *mpctx0) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    return mpctx->maxalloc;
}

unsigned int omu__mempool_getallocated(omu_mempool_t *mpctx0) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    return mpctx->allocated;
}

void omu__mempool_setfillcount(omu_mempool_t *mpctx0, unsigned int limit) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    REQUIRE(limit > 0);
    poolguard guard(mpctx);
    mpctx->fillcount = limit;
}

unsigned int omu__mempool_getfillcount(omu_mempool_t *mpctx0) {
    omu__mempool *mpctx = POOL(mpctx0);
    REQUIRE(VALID_MEMPOOL(mpctx));
    poolguard guard(mpctx);
    return mpctx->fillcount;
}
