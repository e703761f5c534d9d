// Memory pools: items of one fixed size drawn from a memory context, with a
// short list of returned items kept for reuse, an optional cap on items out
// and an optional owner-supplied lock.
#pragma once

#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/result.h>
#include <omu/types.h>

// The operation table every pool carries (callers call the functions
// directly; the table exists for the layout's sake).
typedef struct omu_mempoolmethods {
    void (*destroy)(omu_mempool_t **);
    void *(*get)(omu_mempool_t *, const char *, unsigned int);
    void (*put)(omu_mempool_t *, void *, const char *, unsigned int);
    unsigned int (*getallocated)(omu_mempool_t *);
    void (*setmaxalloc)(omu_mempool_t *, unsigned int);
    void (*setfreemax)(omu_mempool_t *, unsigned int);
    void (*setname)(omu_mempool_t *, const char *);
    void (*associatelock)(omu_mempool_t *, omu_mutex_t *);
    void (*setfillcount)(omu_mempool_t *, unsigned int);
} omu_mempoolmethods_t;

// The public head of every pool.
struct omu_mempool {
    uint32_t impmagic;                    // OMU_MAGIC('M','E','M','p')
    uint32_t magic;                       // OMU_MAGIC('A','m','p','l')
    const omu_mempoolmethods_t *methods;  // the operation table
};

// Creates a pool of items of size bytes (> 0) drawn from mctx; *mpctxp must
// be null. "success", or "out of memory" when the pool record cannot be had.
// No limit on items out, one item cached, one fetched at a time.
[[nodiscard]] omu_result_t omu__mempool_create(omu_mem_t *mctx, size_t size,
                                               omu_mempool_t **mpctxp);
// Destroys a pool whose items have all come back (a leak is reported
// through the unexpected-error hook and fails the precondition), returns its
// cached items to the context and clears *mpctxp.
void omu__mempool_destroy(omu_mempool_t **mpctxp);
// Keeps the first 15 characters of name.
void omu__mempool_setname(omu_mempool_t *mpctx, const char *name);
// Once per pool: from then on every operation on the pool takes lock.
void omu__mempool_associatelock(omu_mempool_t *mpctx, omu_mutex_t *lock);

// An item, or null when maxalloc items are out or the context has none.
void *omu___mempool_get(omu_mempool_t *mpctx, const char *file, unsigned int line);
// Gives back an item (not null); at least one must be out.
void omu___mempool_put(omu_mempool_t *mpctx, void *mem, const char *file, unsigned int line);

// Limits and counters, each under the pool's lock when it has one.
void omu__mempool_setfreemax(omu_mempool_t *mpctx, unsigned int limit);
unsigned int omu__mempool_getfreemax(omu_mempool_t *mpctx);
unsigned int omu__mempool_getfreecount(omu_mempool_t *mpctx);
// limit > 0
void omu__mempool_setmaxalloc(omu_mempool_t *mpctx, unsigned int limit);
unsigned int omu__mempool_getmaxalloc(omu_mempool_t *mpctx);
unsigned int omu__mempool_getallocated(omu_mempool_t *mpctx);
// limit > 0
void omu__mempool_setfillcount(omu_mempool_t *mpctx, unsigned int limit);
unsigned int omu__mempool_getfillcount(omu_mempool_t *mpctx);

// Short forms; get and put supply the call site.
#define omu_mempool_get(p) omu___mempool_get((p), __FILE_NAME__, __LINE__)
#define omu_mempool_put(p, m) omu___mempool_put((p), (m), __FILE_NAME__, __LINE__)
#define omu_mempool_create(c, s, pp) omu__mempool_create((c), (s), (pp))
#define omu_mempool_destroy(pp) omu__mempool_destroy((pp))
#define omu_mempool_setname(p, n) omu__mempool_setname((p), (n))
#define omu_mempool_associatelock(p, l) omu__mempool_associatelock((p), (l))
#define omu_mempool_setfreemax(p, l) omu__mempool_setfreemax((p), (l))
#define omu_mempool_getfreemax(p) omu__mempool_getfreemax((p))
#define omu_mempool_getfreecount(p) omu__mempool_getfreecount((p))
#define omu_mempool_setmaxalloc(p, l) omu__mempool_setmaxalloc((p), (l))
#define omu_mempool_getmaxalloc(p) omu__mempool_getmaxalloc((p))
#define omu_mempool_getallocated(p) omu__mempool_getallocated((p))
#define omu_mempool_setfillcount(p, l) omu__mempool_setfillcount((p), (l))
#define omu_mempool_getfillcount(p) omu__mempool_getfillcount((p))
