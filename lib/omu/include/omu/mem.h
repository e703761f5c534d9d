// Memory contexts: named, reference-counted, accounted allocators with
// quotas, water marks, per-size statistics, free lists carved from large
// basic blocks, fill patterns and overrun checks, and leak tracking.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>

// Context creation flags.
#define OMU_MEMCREATE_NOLOCK 0x1u    // no mutex: users serialise access
#define OMU_MEMCREATE_INTERNAL 0x2u  // use the internal block allocator

// Process-wide debug bits (omu_mem_debugging).
#define OMU_MEMDEBUG_TRACE 0x1u
#define OMU_MEMDEBUG_RECORD 0x2u
#define OMU_MEMDEBUG_USAGE 0x4u
#define OMU_MEMDEBUG_SIZE 0x8u
#define OMU_MEMDEBUG_MCTX 0x10u
extern unsigned int omu_mem_debugging;

// Water marks reported to a context's owner.
#define OMU_MEMWATER_LOW 0
#define OMU_MEMWATER_HIGH 1

typedef void *(*omu_memalloc_t)(void *arg, size_t size);
typedef void (*omu_memfree_t)(void *arg, void *ptr);
typedef void (*omu_mem_water_t)(void *arg, int mark);

struct omu_mem;
struct omu_mempool;
typedef struct omu_mem omu_mem_t;
typedef struct omu_mempool omu_mempool_t;

// The operation table every context carries (callers call the functions
// directly; the table exists for the layout's sake).
typedef struct omu_memmethods {
    void (*attach)(omu_mem_t *, omu_mem_t **);
    void (*detach)(omu_mem_t **);
    void (*destroy)(omu_mem_t **);
    void *(*memget)(omu_mem_t *, size_t, const char *, unsigned int);
    void (*memput)(omu_mem_t *, void *, size_t, const char *, unsigned int);
    void (*memputanddetach)(omu_mem_t **, void *, size_t, const char *, unsigned int);
    void *(*memallocate)(omu_mem_t *, size_t, const char *, unsigned int);
    void *(*memreallocate)(omu_mem_t *, void *, size_t, const char *, unsigned int);
    char *(*memstrdup)(omu_mem_t *, const char *, const char *, unsigned int);
    void (*memfree)(omu_mem_t *, void *, const char *, unsigned int);
    void (*setdestroycheck)(omu_mem_t *, omu_boolean_t);
    void (*setwater)(omu_mem_t *, omu_mem_water_t, void *, size_t, size_t);
    void (*waterack)(omu_mem_t *, int);
    size_t (*inuse)(omu_mem_t *);
    omu_result_t (*mpcreate)(omu_mem_t *, size_t, omu_mempool_t **);
} omu_memmethods_t;

// The public head of every context.
struct omu_mem {
    uint32_t impmagic;                // OMU_MAGIC('M','e','m','C')
    uint32_t magic;                   // OMU_MAGIC('A','m','c','x')
    const omu_memmethods_t *methods;  // the operation table
};

// Creation. Each stores a new context with one reference in *ctxp (which
// must point to null) and returns "success" or "out of memory" (or the
// mutex initialisation's failure). init_max_size 0 means 1100 and
// target_size 0 means 4096, and other sizes are rounded up to a multiple
// of the 8-byte alignment quantum (every block handed out stays aligned);
// with the internal allocator the basic-block size must be at least the
// size-class limit. memalloc returns memory or null.
[[nodiscard]] omu_result_t omu__mem_create(size_t init_max_size, size_t target_size,
                                           omu_mem_t **ctxp);
[[nodiscard]] omu_result_t omu__mem_create2(size_t init_max_size, size_t target_size,
                                            omu_mem_t **ctxp, unsigned int flags);
[[nodiscard]] omu_result_t omu__mem_createx(size_t init_max_size, size_t target_size,
                                            omu_memalloc_t memalloc, omu_memfree_t memfree,
                                            void *arg, omu_mem_t **ctxp);
[[nodiscard]] omu_result_t omu__mem_createx2(size_t init_max_size, size_t target_size,
                                             omu_memalloc_t memalloc, omu_memfree_t memfree,
                                             void *arg, omu_mem_t **ctxp, unsigned int flags);

// Adds a reference; *targetp must be null and receives the context.
void omu__mem_attach(omu_mem_t *source, omu_mem_t **targetp);
// Drops a reference and clears *ctxp; the last one destroys the context.
void omu__mem_detach(omu_mem_t **ctxp);
// For the owner of the last reference: with other references left it dumps
// the outstanding allocations to standard error and fails its precondition.
// Destruction with memory outstanding (and the destroy check on) dumps the
// outstanding allocations and fails an internal check.
void omu__mem_destroy(omu_mem_t **ctxp);
// The current reference count.
unsigned int omu__mem_references(omu_mem_t *ctx);

// Sized blocks: the caller gives back the size it asked for. A get returns
// null when memory or the quota is exhausted; a put takes a non-null block
// and fails an internal check when the slack behind it was written.
void *omu___mem_get(omu_mem_t *ctx, size_t size, const char *file, unsigned int line);
void omu___mem_put(omu_mem_t *ctx, void *ptr, size_t size, const char *file, unsigned int line);
// A put followed by a detach (*ctxp cleared first); makes no water call.
void omu___mem_putanddetach(omu_mem_t **ctxp, void *ptr, size_t size, const char *file,
                            unsigned int line);
// Blocks that remember their size in a header; allocate returns null when
// out of memory.
void *omu___mem_allocate(omu_mem_t *ctx, size_t size, const char *file, unsigned int line);
// size 0 frees ptr (when given) and returns null; otherwise the new block
// holding the old contents (ptr then freed), or null with ptr untouched.
void *omu___mem_reallocate(omu_mem_t *ctx, void *ptr, size_t size, const char *file,
                           unsigned int line);
void omu___mem_free(omu_mem_t *ctx, void *ptr, const char *file, unsigned int line);
// A copy of s with its terminator, or null when out of memory.
char *omu___mem_strdup(omu_mem_t *ctx, const char *s, const char *file, unsigned int line);
// The block-and-header step of allocate: no lock, no water decision.
void *omu__mem_allocateunlocked(omu_mem_t *ctx, size_t size);

// Settings and queries.
void omu__mem_setdestroycheck(omu_mem_t *ctx, omu_boolean_t flag);
// 0 means no quota; only contexts with the internal allocator honour it.
void omu__mem_setquota(omu_mem_t *ctx, size_t quota);
size_t omu__mem_getquota(omu_mem_t *ctx);
// Bytes now handed out.
size_t omu__mem_inuse(omu_mem_t *ctx);
// Installs (water not null, hiwater >= lowater) or removes the callback; an
// old callback still in the high state gets one OMU_MEMWATER_LOW call.
void omu__mem_setwater(omu_mem_t *ctx, omu_mem_water_t water, void *water_arg, size_t hiwater,
                       size_t lowater);
// The owner's acknowledgement: LOW clears the high state, HIGH sets it.
void omu__mem_waterack(omu_mem_t *ctx, int flag);
// Keeps the first 15 characters of name.
void omu__mem_setname(omu_mem_t *ctx, const char *name, void *tag);
// The name ("" when unset) and the tag, read without locking.
const char *omu__mem_getname(omu_mem_t *ctx);
void *omu__mem_gettag(omu_mem_t *ctx);

// Reports.
// One context's per-size statistics, its pools and its outstanding
// allocations, printed to out.
void omu__mem_stats(omu_mem_t *ctx, FILE *out);
// The outstanding allocations of one context (nothing without tracking).
void omu__mem_printactive(omu_mem_t *ctx, FILE *file);
// "context: %p" and the outstanding allocations of every live context.
void omu__mem_printallactive(FILE *file);
// At exit: with any context alive, prints each and fails an internal check.
void omu__mem_checkdestroyed(FILE *file);
// Appends the "contexts" and "summary" elements of the memory report to
// an XML text writer opened by the caller.
struct _xmlTextWriter;
void omu_mem_renderxml(struct _xmlTextWriter *writer);

// Short forms that supply the call site.
#define omu_mem_get(c, s) omu___mem_get((c), (s), __FILE_NAME__, __LINE__)
#define omu_mem_put(c, p, s) omu___mem_put((c), (p), (s), __FILE_NAME__, __LINE__)
#define omu_mem_putanddetach(cp, p, s) \
    omu___mem_putanddetach((cp), (p), (s), __FILE_NAME__, __LINE__)
#define omu_mem_allocate(c, s) omu___mem_allocate((c), (s), __FILE_NAME__, __LINE__)
#define omu_mem_reallocate(c, p, s) omu___mem_reallocate((c), (p), (s), __FILE_NAME__, __LINE__)
#define omu_mem_free(c, p) omu___mem_free((c), (p), __FILE_NAME__, __LINE__)
#define omu_mem_strdup(c, s) omu___mem_strdup((c), (s), __FILE_NAME__, __LINE__)
#define omu_mem_create(m, t, cp) omu__mem_create((m), (t), (cp))
#define omu_mem_create2(m, t, cp, f) omu__mem_create2((m), (t), (cp), (f))
#define omu_mem_attach(s, tp) omu__mem_attach((s), (tp))
#define omu_mem_detach(cp) omu__mem_detach((cp))
#define omu_mem_destroy(cp) omu__mem_destroy((cp))
#define omu_mem_inuse(c) omu__mem_inuse((c))
#define omu_mem_setname(c, n, t) omu__mem_setname((c), (n), (t))
#define omu_mem_getname(c) omu__mem_getname((c))
#define omu_mem_setwater(c, w, a, h, l) omu__mem_setwater((c), (w), (a), (h), (l))
#define omu_mem_waterack(c, f) omu__mem_waterack((c), (f))
#define omu_mem_setquota(c, q) omu__mem_setquota((c), (q))
#define omu_mem_getquota(c) omu__mem_getquota((c))
#define omu_mem_setdestroycheck(c, f) omu__mem_setdestroycheck((c), (f))
#define omu_mem_references(c) omu__mem_references((c))
#define omu_mem_createx(m, t, a, f, arg, cp) omu__mem_createx((m), (t), (a), (f), (arg), (cp))
#define omu_mem_createx2(m, t, a, f, arg, cp, fl) \
    omu__mem_createx2((m), (t), (a), (f), (arg), (cp), (fl))
#define omu_mem_gettag(c) omu__mem_gettag((c))
#define omu_mem_stats(c, o) omu__mem_stats((c), (o))
#define omu_mem_printactive(c, f) omu__mem_printactive((c), (f))
#define omu_mem_printallactive(f) omu__mem_printallactive((f))
#define omu_mem_checkdestroyed(f) omu__mem_checkdestroyed((f))

#include <omu/mempool.h>
