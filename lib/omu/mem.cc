// Memory contexts: accounting, quotas, water marks, the internal allocator
// that serves small blocks from free lists carved out of basic blocks, fill
// patterns and overrun checks, tracking of outstanding allocations, and the
// statistics, dump and XML reports over the process-wide list of contexts.
#include <libxml/xmlwriter.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/msgcat.h>
#include <omu/thread.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mem_p.h"

unsigned int omu_mem_debugging = 0;

namespace {

// Catalogue set and messages of the memory texts.
constexpr int MSGSET_MEM = 11;
constexpr int MSG_ADDTRACE = 901;
constexpr int MSG_DELTRACE = 902;
constexpr int MSG_POOLSTATS = 903;
constexpr int MSG_POOLNAME = 904;
constexpr int MSG_POOLSIZE = 905;
constexpr int MSG_POOLMAXALLOC = 906;
constexpr int MSG_POOLALLOCATED = 907;
constexpr int MSG_POOLFREECOUNT = 908;
constexpr int MSG_POOLFREEMAX = 909;
constexpr int MSG_POOLFILLCOUNT = 910;
constexpr int MSG_POOLGETS = 911;
constexpr int MSG_DUMPALLOC = 912;
constexpr int MSG_NONE = 913;
constexpr int MSG_PTRFILELINE = 914;

const char *msg(int number, const char *text) {
    return omu_msgcat_get(omu_msgcat, MSGSET_MEM, number, text);
}

// The process-wide list of live contexts, guarded by contextslock together
// with totallost.
omu_once_t once = OMU_ONCE_INIT;
omu_mutex_t contextslock;
OMU_LIST(omu__mem) contexts;
uint64_t totallost;

void initialize_action() {
    RUNTIME_CHECK(omu_mutex_init(&contextslock) == OMU_R_SUCCESS);
    OMU_LIST_INIT(contexts);
    totallost = 0;
    omu_lib_initmsgcat();
}

void initialize() {
    RUNTIME_CHECK(omu_once_do(&once, initialize_action) == OMU_R_SUCCESS);
}

void *default_memalloc(void *, size_t size) {
    return malloc(size == 0 ? 1 : size);
}
void default_memfree(void *, void *ptr) {
    free(ptr);
}

omu__mem *CTX(omu_mem_t *ctx0) {
    return reinterpret_cast<omu__mem *>(ctx0);
}

inline size_t quantize(size_t size) {
    // Zero still takes a whole quantum so that every block is distinct.
    if (size == 0) return OMU__MEM_ALIGNMENT;
    return (size + OMU__MEM_ALIGNMENT - 1) & ~(OMU__MEM_ALIGNMENT - 1);
}

inline size_t rmsize(size_t size) {
    return size & ~(OMU__MEM_ALIGNMENT - 1);
}

// The size header lies in front of the pointer handed out by allocate.
inline size_t headersize() {
    return (omu_mem_debugging & OMU_MEMDEBUG_MCTX) != 0 ? 2 * OMU__MEM_ALIGNMENT
                                                        : OMU__MEM_ALIGNMENT;
}

// Obtains one more chunk of basic blocks from the system.
bool more_basic_blocks(omu__mem *ctx) {
    size_t increment = OMU__MEM_BLOCKSPERCHUNK * ctx->mem_target;
    if (ctx->quota != 0 && ctx->total + increment > ctx->quota) return false;

    INSIST(ctx->basic_table_count <= ctx->basic_table_size);
    if (ctx->basic_table_count == ctx->basic_table_size) {
        unsigned int table_size = ctx->basic_table_size + OMU__MEM_TABLEGROW;
        auto **table = static_cast<unsigned char **>(
            (ctx->memalloc)(ctx->arg, table_size * sizeof(unsigned char *)));
        if (table == nullptr) {
            ctx->memalloc_failures++;
            return false;
        }
        if (ctx->basic_table_size != 0) {
            memmove(table, ctx->basic_table, ctx->basic_table_size * sizeof(unsigned char *));
            (ctx->memfree)(ctx->arg, ctx->basic_table);
        }
        ctx->basic_table = table;
        ctx->basic_table_size = table_size;
    }

    auto *chunk = static_cast<unsigned char *>((ctx->memalloc)(ctx->arg, increment));
    if (chunk == nullptr) {
        ctx->memalloc_failures++;
        return false;
    }
    ctx->total += increment;
    ctx->basic_table[ctx->basic_table_count++] = chunk;

    unsigned char *curr = chunk;
    for (size_t i = 0; i < OMU__MEM_BLOCKSPERCHUNK - 1; i++) {
        reinterpret_cast<omu__memelement *>(curr)->next =
            reinterpret_cast<omu__memelement *>(curr + ctx->mem_target);
        curr += ctx->mem_target;
    }
    reinterpret_cast<omu__memelement *>(curr)->next = nullptr;
    OMU__MEM_POISON(chunk, increment);
    ctx->basic_blocks = reinterpret_cast<omu__memelement *>(chunk);

    unsigned char *last = chunk + increment - 1;
    if (ctx->lowest == nullptr || chunk < ctx->lowest) ctx->lowest = chunk;
    if (last > ctx->highest) ctx->highest = last;
    return true;
}

// Cuts one basic block into pieces of new_size bytes for its free list.
bool more_frags(omu__mem *ctx, size_t new_size) {
    if (ctx->basic_blocks == nullptr && !more_basic_blocks(ctx)) return false;

    auto *block = reinterpret_cast<unsigned char *>(ctx->basic_blocks);
    OMU__MEM_UNPOISON(block, ctx->mem_target);
    ctx->basic_blocks = ctx->basic_blocks->next;

    size_t frags = ctx->mem_target / new_size;
    ctx->stats[new_size].blocks++;
    ctx->stats[new_size].freefrags += frags;

    unsigned char *curr = block;
    for (size_t i = 0; i + 1 < frags; i++) {
        reinterpret_cast<omu__memelement *>(curr)->next =
            reinterpret_cast<omu__memelement *>(curr + new_size);
        curr += new_size;
    }
    reinterpret_cast<omu__memelement *>(curr)->next = nullptr;
    ctx->freelists[new_size] = reinterpret_cast<omu__memelement *>(block);

    // The leftover at the end of the block serves requests of its own size.
    size_t left = rmsize(ctx->mem_target - frags * new_size);
    if (left != 0) {
        auto *piece = reinterpret_cast<omu__memelement *>(block + frags * new_size);
        piece->next = ctx->freelists[left];
        ctx->freelists[left] = piece;
        ctx->stats[left].freefrags++;
    }
    OMU__MEM_POISON(block, ctx->mem_target);
    return true;
}

// Internal allocator: one block, the context locked.
inline void *mem_getunlocked(omu__mem *ctx, size_t size) {
    size_t new_size = quantize(size);
    void *ret;

    if (new_size >= ctx->max_size) {
        // Large blocks come straight from the system, counted in the last bucket.
        if (ctx->quota != 0 && ctx->total + size > ctx->quota) return nullptr;
        ret = (ctx->memalloc)(ctx->arg, size);
        if (ret == nullptr) {
            ctx->memalloc_failures++;
            return nullptr;
        }
        ctx->total += size;
        ctx->inuse += size;
        ctx->stats[ctx->max_size].gets++;
        ctx->stats[ctx->max_size].totalgets++;
        memset(ret, OMU__MEM_FILLGET, size);
        return ret;
    }

    if (ctx->freelists[new_size] == nullptr && !more_frags(ctx, new_size)) return nullptr;

    omu__memelement *piece = ctx->freelists[new_size];
    OMU__MEM_UNPOISON(piece, new_size);
    ctx->freelists[new_size] = piece->next;
    ctx->stats[size].gets++;
    ctx->stats[size].totalgets++;
    ctx->stats[new_size].freefrags--;
    ctx->inuse += new_size;
    memset(piece, OMU__MEM_FILLGET, new_size);
    // The slack behind the requested size must stay untouched until the put.
    OMU__MEM_POISON(reinterpret_cast<unsigned char *>(piece) + size, new_size - size);
    return piece;
}

// Without the internal allocator: one block with a guard byte, no lock.
inline void *mem_getsys(omu__mem *ctx, size_t size) {
    auto *ret = static_cast<unsigned char *>((ctx->memalloc)(ctx->arg, size + 1));
    if (ret != nullptr) {
        memset(ret, OMU__MEM_FILLGET, size + 1);
        OMU__MEM_POISON(ret + size, 1);
    }
    return ret;
}

// Counts a block obtained by mem_getsys (or its failure); context locked.
inline void mem_getstats(omu__mem *ctx, void *ptr, size_t size) {
    if (ptr == nullptr) {
        ctx->memalloc_failures++;
        return;
    }
    ctx->total += size;
    ctx->inuse += size;
    omu__memstats *s = &ctx->stats[size > ctx->max_size ? ctx->max_size : size];
    s->gets++;
    s->totalgets++;
}

void mag_countall(omu__mem *ctx);

// A put whose size shows no block out may only be missing another thread's
// uncounted get: count every note before calling it a stray put.
inline void check_outstanding(omu__mem *ctx, size_t size) {
    if (__builtin_expect(ctx->stats[size].gets == 0U, 0)) mag_countall(ctx);
    INSIST(ctx->stats[size].gets != 0U);
}

inline void mem_putinternal(omu__mem *ctx, void *mem, size_t size) {
    size_t new_size = quantize(size);

    if (new_size >= ctx->max_size) {
        memset(mem, OMU__MEM_FILLPUT, size);
        (ctx->memfree)(ctx->arg, mem);
        INSIST(ctx->stats[ctx->max_size].gets != 0U);
        ctx->stats[ctx->max_size].gets--;
        INSIST(size <= ctx->total);
        ctx->inuse -= size;
        ctx->total -= size;
        return;
    }

    auto *bytes = static_cast<unsigned char *>(mem);
    OMU__MEM_UNPOISON(bytes, new_size);
    // Overrun check: the slack of the piece still holds the fill.
    for (size_t i = size; i < new_size; i++) INSIST(bytes[i] == OMU__MEM_FILLGET);
    memset(bytes, OMU__MEM_FILLPUT, new_size);

    auto *piece = static_cast<omu__memelement *>(mem);
    piece->next = ctx->freelists[new_size];
    ctx->freelists[new_size] = piece;
    OMU__MEM_POISON(bytes, new_size);

    check_outstanding(ctx, size);
    ctx->stats[size].gets--;
    ctx->stats[new_size].freefrags++;
    ctx->inuse -= new_size;
}

inline void mem_putsys(omu__mem *ctx, void *mem, size_t size) {
    auto *bytes = static_cast<unsigned char *>(mem);
    OMU__MEM_UNPOISON(bytes, size + 1);
    INSIST(bytes[size] == OMU__MEM_FILLGET);
    memset(bytes, OMU__MEM_FILLPUT, size);
    (ctx->memfree)(ctx->arg, mem);
}

inline void mem_putstats(omu__mem *ctx, size_t size) {
    INSIST(ctx->inuse >= size);
    ctx->inuse -= size;
    omu__memstats *s = &ctx->stats[size > ctx->max_size ? ctx->max_size : size];
    INSIST(s->gets > 0U);
    s->gets--;
}

// Magazines. A thread that finds a context's lock taken by another thread
// gets a magazine for the context: from then on its small gets and puts are
// served from its own stock of pieces, without the context's lock, and noted
// in the magazine. The notes are counted into the context by the next
// thread that holds the context's lock and needs exact figures (a report, a
// water change, the destroy, a put that would otherwise find its size's
// count at zero), and by the owner whenever it takes the lock itself to
// stock or trim its magazine. A thread that never finds the lock taken
// never has a magazine, so one thread alone costs what it always did.
struct magentry {
    uint32_t size;  // the requested size
    bool put;
};

}  // namespace

struct omu__memmag {
    omu__mem *ctx;             // null until linked and once the context is gone
    uint64_t ctxid;            // the context's id: never matched by a later one
    bool dead;                 // the context was destroyed; the owner frees this
    // Held by the owner for each get or put it serves, and by a thread that
    // counts the notes: taken by others only for that short count, so a
    // flag spun on is cheaper than a mutex for the owner's every call.
    std::atomic<bool> busy;
    size_t classes;            // quantized sizes / alignment
    omu__memelement **heads;   // free pieces per quantized size
    unsigned char *counts;     // pieces per quantized size
    magentry log[OMU__MEM_MAGLOG];
    unsigned int nlog;
    OMU_LINK(omu__memmag) link;  // the context's list
    omu__memmag *tnext;          // the owning thread's list
};

namespace {

inline void mag_lock(omu__memmag *m) {
    while (m->busy.exchange(true, std::memory_order_acquire)) {
        unsigned int spins = 0;
        while (m->busy.load(std::memory_order_relaxed))
            if (++spins % 64 == 0) sched_yield();
    }
}
inline void mag_unlock(omu__memmag *m) {
    m->busy.store(false, std::memory_order_release);
}

// Creation and destruction of contexts against the threads' exit: both walk
// magazines of others, so they take this lock first (then a context's, then
// a magazine's).
pthread_mutex_t maglock = PTHREAD_MUTEX_INITIALIZER;
uint64_t nextid;  // under contextslock

void return_pieces(omu__mem *ctx, omu__memmag *m, size_t idx, unsigned int keep) {
    size_t q = idx * OMU__MEM_ALIGNMENT;
    while (m->counts[idx] > keep) {
        omu__memelement *piece = m->heads[idx];
        OMU__MEM_UNPOISON(piece, sizeof(*piece));
        m->heads[idx] = piece->next;
        piece->next = ctx->freelists[q];
        ctx->freelists[q] = piece;
        OMU__MEM_POISON(piece, q);
        m->counts[idx]--;
    }
}

// Counts a magazine's notes into its context, in the order they were made,
// so the peak is the one that order reached. Context and magazine locked.
void mag_count(omu__mem *ctx, omu__memmag *m) {
    for (unsigned int i = 0; i < m->nlog; i++) {
        size_t size = m->log[i].size;
        size_t q = quantize(size);
        if (m->log[i].put) {
            ctx->stats[size].gets--;
            ctx->stats[q].freefrags++;
            ctx->inuse -= q;
        } else {
            ctx->stats[size].gets++;
            ctx->stats[size].totalgets++;
            ctx->stats[q].freefrags--;
            ctx->inuse += q;
            if (ctx->inuse > ctx->maxinuse && ctx->inuse <= ctx->total)
                ctx->maxinuse = ctx->inuse;
        }
    }
    m->nlog = 0;
}

// Every thread's notes into the context: its figures are exact afterwards.
// Every magazine is held before any is counted, so the notes counted are
// one moment's: a block got from a magazine already counted and put into
// one not yet counted would otherwise have its put counted without its
// get, and the count would run short (a put finding its size at zero
// would then be taken for a stray put). The owners wait meanwhile; none
// holds two magazines, so the order of taking cannot deadlock. The
// context locked.
void mag_countall(omu__mem *ctx) {
    for (omu__memmag *m = OMU_LIST_HEAD(ctx->mags); m != nullptr; m = OMU_LIST_NEXT(m, link))
        mag_lock(m);
    for (omu__memmag *m = OMU_LIST_HEAD(ctx->mags); m != nullptr; m = OMU_LIST_NEXT(m, link))
        mag_count(ctx, m);
    for (omu__memmag *m = OMU_LIST_HEAD(ctx->mags); m != nullptr; m = OMU_LIST_NEXT(m, link))
        mag_unlock(m);
}

void mag_free(omu__memmag *m) {
    free(m->heads);
    free(m->counts);
    free(m);
}

// The calling thread's magazines, and the one it used last. Plain pointers,
// so every get and put looks them up without the guard a thread-local
// object with a destructor costs; that object is touched only when the
// thread makes its first magazine, and gives them all back when it ends.
thread_local omu__memmag *tl_head;
thread_local omu__memmag *tl_last;
// Set once the thread's magazines were given back: what the thread's last
// clean-ups get and put goes through the lock.
thread_local bool tl_ended;

struct magthread {
    bool used = false;
    ~magthread() {
        RUNTIME_CHECK(pthread_mutex_lock(&maglock) == 0);
        while (tl_head != nullptr) {
            omu__memmag *m = tl_head;
            tl_head = m->tnext;
            omu__mem *ctx = m->ctx;
            if (!m->dead && ctx != nullptr) {
                omu__mem_lock(ctx);
                mag_lock(m);
                mag_count(ctx, m);
                for (size_t idx = 0; idx < m->classes; idx++) return_pieces(ctx, m, idx, 0);
                OMU_LIST_UNLINK(ctx->mags, m, link);
                mag_unlock(m);
                omu__mem_unlock(ctx);
            }
            mag_free(m);
        }
        tl_last = nullptr;
        tl_ended = true;
        RUNTIME_CHECK(pthread_mutex_unlock(&maglock) == 0);
    }
};
thread_local magthread tmags;

inline omu__memmag *mag_find(const omu__mem *ctx) {
    omu__memmag *m = tl_last;
    if (m != nullptr && m->ctxid == ctx->id) return m;
    for (m = tl_head; m != nullptr; m = m->tnext)
        if (m->ctxid == ctx->id) {
            tl_last = m;
            return m;
        }
    return nullptr;
}

// The thread's magazine for ctx, made when missing (null when memory is
// short or the thread is ending: the caller then just takes the lock).
// Frees the thread's magazines of destroyed contexts on the way. The
// context is not locked; a new magazine is linked to it before it serves
// anything, so every note it takes is one the context's readers count.
omu__memmag *mag_get_or_make(omu__mem *ctx) {
    omu__memmag *m = mag_find(ctx);
    if (m != nullptr || tl_ended) return m;

    RUNTIME_CHECK(pthread_mutex_lock(&maglock) == 0);
    for (omu__memmag **pp = &tl_head; *pp != nullptr;) {
        omu__memmag *d = *pp;
        if (!d->dead) {
            pp = &d->tnext;
            continue;
        }
        *pp = d->tnext;
        if (tl_last == d) tl_last = nullptr;
        mag_free(d);
    }
    RUNTIME_CHECK(pthread_mutex_unlock(&maglock) == 0);

    void *mem = calloc(1, sizeof(omu__memmag));
    if (mem == nullptr) return nullptr;
    m = new (mem) omu__memmag();
    m->classes = ctx->max_size / OMU__MEM_ALIGNMENT + 1;
    m->heads = static_cast<omu__memelement **>(calloc(m->classes, sizeof(omu__memelement *)));
    m->counts = static_cast<unsigned char *>(calloc(m->classes, 1));
    if (m->heads == nullptr || m->counts == nullptr) {
        free(m->heads);
        free(m->counts);
        free(m);
        return nullptr;
    }
    m->ctxid = ctx->id;
    OMU_LINK_INIT(m, link);
    omu__mem_lock(ctx);
    m->ctx = ctx;
    OMU_LIST_APPEND(ctx->mags, m, link);
    omu__mem_unlock(ctx);
    m->tnext = tl_head;
    tl_head = m;
    tl_last = m;
    tmags.used = true;  // registers the return at the thread's end
    return m;
}

// The context locked by the magazine's owner: counts its notes, and stocks
// or trims its pieces of one quantized size.
void mag_service(omu__mem *ctx, omu__memmag *m, size_t q, bool refill) {
    INSIST(m->ctx == ctx);
    mag_lock(m);
    mag_count(ctx, m);
    size_t idx = q / OMU__MEM_ALIGNMENT;
    if (!refill) {
        return_pieces(ctx, m, idx, OMU__MEM_MAGFILL);
    } else if (ctx->magok) {
        if (ctx->freelists[q] == nullptr) (void)more_frags(ctx, q);
        while (m->counts[idx] < OMU__MEM_MAGFILL && ctx->freelists[q] != nullptr) {
            omu__memelement *piece = ctx->freelists[q];
            OMU__MEM_UNPOISON(piece, sizeof(*piece));
            ctx->freelists[q] = piece->next;
            piece->next = m->heads[idx];
            OMU__MEM_POISON(piece, q);
            m->heads[idx] = piece;
            m->counts[idx]++;
        }
    }
    mag_unlock(m);
}

// A get by a thread with a magazine for the context: a piece of it, or null
// when there is none to take (or notes to count first).
inline void *mag_take(omu__mem *ctx, omu__memmag *m, size_t size, size_t q) {
    if (!__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) return nullptr;
    size_t idx = q / OMU__MEM_ALIGNMENT;
    void *piece = nullptr;
    mag_lock(m);
    // Checked again under the magazine's lock: a water change turns this off
    // and then counts every magazine's notes under their locks.
    if (__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED) && m->counts[idx] != 0 &&
        m->nlog < OMU__MEM_MAGLOG) {
        omu__memelement *e = m->heads[idx];
        OMU__MEM_UNPOISON(e, q);
        m->heads[idx] = e->next;
        m->counts[idx]--;
        m->log[m->nlog++] = {uint32_t(size), false};
        piece = e;
    }
    mag_unlock(m);
    return piece;
}

// A put by a thread with a magazine for the context; the piece is already
// filled.
inline bool mag_give(omu__mem *ctx, omu__memmag *m, void *ptr, size_t size, size_t q) {
    if (!__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) return false;
    size_t idx = q / OMU__MEM_ALIGNMENT;
    bool done = false;
    mag_lock(m);
    if (__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED) && m->counts[idx] < OMU__MEM_MAGMAX &&
        m->nlog < OMU__MEM_MAGLOG) {
        auto *e = static_cast<omu__memelement *>(ptr);
        e->next = m->heads[idx];
        OMU__MEM_POISON(e, q);
        m->heads[idx] = e;
        m->counts[idx]++;
        m->log[m->nlog++] = {uint32_t(size), true};
        done = true;
    }
    mag_unlock(m);
    return done;
}

// Whether magazines may serve: not while a water state could need a call
// at any get or put. The context locked; on the way off every note is
// counted, so the water checks see exact use.
void mag_setok(omu__mem *ctx) {
    bool ok = ctx->hi_water == 0U && !ctx->hi_called &&
              (ctx->flags & (OMU_MEMCREATE_INTERNAL | OMU_MEMCREATE_NOLOCK)) ==
                  OMU_MEMCREATE_INTERNAL;
    __atomic_store_n(&ctx->magok, ok, __ATOMIC_RELAXED);
    if (!ok) mag_countall(ctx);
}

// At destroy: counts every thread's notes and cuts the magazines loose (their
// pieces go with the context's chunks); each owner frees its own later.
void mag_release(omu__mem *ctx) {
    RUNTIME_CHECK(pthread_mutex_lock(&maglock) == 0);
    omu__mem_lock(ctx);
    omu__memmag *m;
    while ((m = OMU_LIST_HEAD(ctx->mags)) != nullptr) {
        mag_lock(m);
        mag_count(ctx, m);
        for (size_t idx = 0; idx < m->classes; idx++) {
            m->heads[idx] = nullptr;
            m->counts[idx] = 0;
        }
        OMU_LIST_UNLINK(ctx->mags, m, link);
        m->ctx = nullptr;
        m->dead = true;
        mag_unlock(m);
    }
    omu__mem_unlock(ctx);
    RUNTIME_CHECK(pthread_mutex_unlock(&maglock) == 0);
}

// Takes the context's lock; true when another thread held it or waits for
// it. The C library marks a lock that has waiters (1 held, 2 held with
// waiters), so the common case is one plain lock: a failed try first costs
// a third of a get and put on one thread. Elsewhere the try comes first.
inline bool mem_lock_busy(omu__mem *ctx) {
#if defined(__GLIBC__)
    omu__mem_lock(ctx);
    if ((ctx->flags & OMU_MEMCREATE_NOLOCK) != 0) return false;
    return __atomic_load_n(&ctx->lock.__data.__lock, __ATOMIC_RELAXED) != 1;
#else
    if ((ctx->flags & OMU_MEMCREATE_NOLOCK) != 0) return false;
    int r = pthread_mutex_trylock(&ctx->lock);
    RUNTIME_CHECK(r == 0 || r == EBUSY);
    if (r == 0) return false;
    omu__mem_lock(ctx);
    return true;
#endif
}

void print_active(omu__mem *ctx, FILE *out) {
    if (ctx->debuglist == nullptr) return;
    fputs(msg(MSG_DUMPALLOC, "Dump of all outstanding memory allocations:\n"), out);
    bool found = false;
    const char *format = msg(MSG_PTRFILELINE, "\tptr %p size %u file %s line %u\n");
    for (size_t i = 0; i <= ctx->max_size; i++) {
        for (omu__memdebuglink *dl = OMU_LIST_HEAD(ctx->debuglist[i]); dl != nullptr;
             dl = OMU_LIST_NEXT(dl, link)) {
            found = true;
            for (unsigned int j = 0; j < OMU__MEM_DEBUGSLOTS; j++)
                if (dl->ptr[j] != nullptr)
                    fprintf(out, format, dl->ptr[j], dl->size[j], dl->file[j], dl->line[j]);
        }
    }
    if (!found) fputs(msg(MSG_NONE, "\tNone.\n"), out);
}

// What adding and deleting a tracked block both do first: print the trace
// line (message `number`, `text` when the catalog has none) when tracing
// is on, then find the debug list of blocks of this size. Null when the
// context keeps no lists.
omu__memdebuglist_t *trace_list(omu__mem *ctx, int number, const char *text, const void *ptr,
                                size_t size, const char *file, unsigned int line) {
    if ((omu_mem_debugging & OMU_MEMDEBUG_TRACE) != 0)
        fprintf(stderr, msg(number, text), ptr, (unsigned int)size, file, line,
                static_cast<void *>(ctx));
    if (ctx->debuglist == nullptr) return nullptr;

    size_t index = size > ctx->max_size ? ctx->max_size : size;
    return &ctx->debuglist[index];
}

void destroy(omu__mem *ctx) {
    mag_release(ctx);
    LOCK(&contextslock);
    OMU_LIST_UNLINK(contexts, ctx, link);
    totallost += ctx->inuse;
    UNLOCK(&contextslock);

    ctx->common.impmagic = 0;
    ctx->common.magic = 0;

    INSIST(OMU_LIST_EMPTY(ctx->pools));

    if (ctx->debuglist != nullptr) {
        for (size_t i = 0; i <= ctx->max_size; i++) {
            if (ctx->checkfree) {
                if (!OMU_LIST_EMPTY(ctx->debuglist[i])) print_active(ctx, stderr);
                INSIST(OMU_LIST_EMPTY(ctx->debuglist[i]));
                continue;
            }
            omu__memdebuglink *dl;
            while ((dl = OMU_LIST_HEAD(ctx->debuglist[i])) != nullptr) {
                OMU_LIST_UNLINK(ctx->debuglist[i], dl, link);
                free(dl);
            }
        }
        (ctx->memfree)(ctx->arg, ctx->debuglist);
    }

    INSIST(ctx->references == 0);

    if (ctx->checkfree) {
        for (size_t i = 0; i <= ctx->max_size; i++) {
            if (ctx->stats[i].gets != 0U) print_active(ctx, stderr);
            INSIST(ctx->stats[i].gets == 0U);
        }
    }

    (ctx->memfree)(ctx->arg, ctx->stats);

    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        for (unsigned int i = 0; i < ctx->basic_table_count; i++) {
            OMU__MEM_UNPOISON(ctx->basic_table[i], OMU__MEM_BLOCKSPERCHUNK * ctx->mem_target);
            (ctx->memfree)(ctx->arg, ctx->basic_table[i]);
        }
        (ctx->memfree)(ctx->arg, ctx->freelists);
        if (ctx->basic_table != nullptr) (ctx->memfree)(ctx->arg, ctx->basic_table);
    }

    // The notifier goes out after the record is gone, so a receiver never
    // sees a context that still exists.
    omu_ondestroy_t ondest = ctx->ondestroy;
    if ((ctx->flags & OMU_MEMCREATE_NOLOCK) == 0) DESTROYLOCK(&ctx->lock);
    omu_memfree_t memfree = ctx->memfree;
    void *arg = ctx->arg;
    (memfree)(arg, ctx);
    omu_ondestroy_notify(&ondest, ctx);
}

// Puts back a size-header block; with water false no water call is made.
void mem_free(omu__mem *ctx, void *ptr, const char *file, unsigned int line, bool water) {
    size_t *header = static_cast<size_t *>(ptr) - 1;
    size_t size = *header;
    void *base = header;
    if ((omu_mem_debugging & OMU_MEMDEBUG_MCTX) != 0) {
        omu__mem **owner = reinterpret_cast<omu__mem **>(ptr) - 2;
        INSIST(*owner == ctx);
        base = owner;
    }

    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_lock(ctx);
        mem_putinternal(ctx, base, size);
    } else {
        mem_putsys(ctx, base, size);
        omu__mem_lock(ctx);
        mem_putstats(ctx, size);
    }
    if (omu__mem_tracking(ctx)) omu__mem_deletetrace(ctx, ptr, size, file, line);

    // Free itself leaves the high state when use drops below the low mark.
    if (water && ctx->hi_called && (ctx->inuse < ctx->lo_water || ctx->lo_water == 0U)) {
        ctx->hi_called = false;
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    omu__mem_unlock(ctx);
    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_LOW);
}

// In size-checking mode a sized put must give back the size it was got with.
void check_sizeheader(void *ptr, size_t size) {
    if ((omu_mem_debugging & OMU_MEMDEBUG_SIZE) == 0) return;
    size_t stored = static_cast<size_t *>(ptr)[-1];
    if (size == 0) size = 1;  // what allocate keeps for a block of no bytes
    INSIST(stored - headersize() == size);
}

constexpr omu_memmethods_t memmethods = {
    omu__mem_attach,   omu__mem_detach,        omu__mem_destroy,         omu___mem_get,
    omu___mem_put,     omu___mem_putanddetach, omu___mem_allocate,       omu___mem_reallocate,
    omu___mem_strdup,  omu___mem_free,         omu__mem_setdestroycheck, omu__mem_setwater,
    omu__mem_waterack, omu__mem_inuse,         omu__mempool_create,
};

}  // namespace

// Shared with the pool code.

void *omu__mem_getlocked(omu__mem *ctx, size_t size) {
    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) return mem_getunlocked(ctx, size);
    void *ptr = mem_getsys(ctx, size);
    mem_getstats(ctx, ptr, size);
    return ptr;
}

void omu__mem_putunlocked(omu__mem *ctx, void *mem, size_t size) {
    mem_putinternal(ctx, mem, size);
}

void omu__mem_putsystem(omu__mem *ctx, void *mem, size_t size) {
    mem_putsys(ctx, mem, size);
}

void omu__mem_putstats(omu__mem *ctx, size_t size) {
    mem_putstats(ctx, size);
}

void omu__mem_magstock(omu__mem *ctx, size_t size) {
    REQUIRE(VALID_CONTEXT(ctx));
    size_t q = quantize(size);
    REQUIRE(q < ctx->max_size);
    if (!__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) return;
    omu__memmag *m = mag_get_or_make(ctx);
    if (m == nullptr) return;
    omu__mem_lock(ctx);
    if (ctx->freelists[q] == nullptr) (void)more_frags(ctx, q);
    mag_service(ctx, m, q, true);
    omu__mem_unlock(ctx);
}

void omu__mem_addtrace(omu__mem *ctx, const void *ptr, size_t size, const char *file,
                       unsigned int line) {
    omu__memdebuglist_t *list =
        trace_list(ctx, MSG_ADDTRACE, "add %p size %u file %s line %u mctx %p\n", ptr, size,
                   file, line);
    if (list == nullptr) return;

    for (omu__memdebuglink *dl = OMU_LIST_HEAD(*list); dl != nullptr;
         dl = OMU_LIST_NEXT(dl, link)) {
        if (dl->count == OMU__MEM_DEBUGSLOTS) continue;
        for (unsigned int i = 0; i < OMU__MEM_DEBUGSLOTS; i++) {
            if (dl->ptr[i] == nullptr) {
                dl->ptr[i] = ptr;
                dl->size[i] = (unsigned int)size;
                dl->file[i] = file;
                dl->line[i] = line;
                dl->count++;
                return;
            }
        }
        INSIST(false);  // count said a slot was free
    }

    auto *dl = static_cast<omu__memdebuglink *>(malloc(sizeof(omu__memdebuglink)));
    INSIST(dl != nullptr);
    OMU_LINK_INIT(dl, link);
    memset(dl->ptr, 0, sizeof(dl->ptr));
    memset(dl->size, 0, sizeof(dl->size));
    memset(dl->file, 0, sizeof(dl->file));
    memset(dl->line, 0, sizeof(dl->line));
    dl->ptr[0] = ptr;
    dl->size[0] = (unsigned int)size;
    dl->file[0] = file;
    dl->line[0] = line;
    dl->count = 1;
    OMU_LIST_PREPEND(*list, dl, link);
    ctx->debuglistcnt++;
}

void omu__mem_deletetrace(omu__mem *ctx, const void *ptr, size_t size, const char *file,
                          unsigned int line) {
    omu__memdebuglist_t *list =
        trace_list(ctx, MSG_DELTRACE, "del %p size %u file %s line %u mctx %p\n", ptr, size,
                   file, line);
    if (list == nullptr) return;

    for (omu__memdebuglink *dl = OMU_LIST_HEAD(*list); dl != nullptr;
         dl = OMU_LIST_NEXT(dl, link)) {
        for (unsigned int i = 0; i < OMU__MEM_DEBUGSLOTS; i++) {
            if (dl->ptr[i] != ptr) continue;
            dl->ptr[i] = nullptr;
            dl->size[i] = 0;
            dl->file[i] = nullptr;
            dl->line[i] = 0;
            INSIST(dl->count > 0);
            dl->count--;
            if (dl->count == 0) {
                OMU_LIST_UNLINK(*list, dl, link);
                free(dl);
            }
            return;
        }
    }
    // Putting back a block this context never handed out.
    bool block_was_tracked = false;
    INSIST(block_was_tracked);
}

// Creation and sharing.

omu_result_t omu__mem_createx2(size_t init_max_size, size_t target_size, omu_memalloc_t memalloc,
                               omu_memfree_t memfree, void *arg, omu_mem_t **ctxp,
                               unsigned int flags) {
    REQUIRE(ctxp != nullptr && *ctxp == nullptr);
    REQUIRE(memalloc != nullptr);
    REQUIRE(memfree != nullptr);

    size_t max_size = init_max_size == 0 ? OMU__MEM_DEFMAXSIZE : init_max_size;
    size_t mem_target = target_size == 0 ? OMU__MEM_DEFTARGET : target_size;
    // Basic blocks are cut from a chunk at mem_target bytes apart, so a
    // target that is not a multiple of the alignment quantum would start
    // every other block (and every piece cut from it) misaligned: round it
    // up to the quantum.
    mem_target = (mem_target + OMU__MEM_ALIGNMENT - 1) & ~(OMU__MEM_ALIGNMENT - 1);
    // A basic block smaller than the largest small piece could not hold one
    // piece, and the carving would run past the block.
    REQUIRE((flags & OMU_MEMCREATE_INTERNAL) == 0 || mem_target >= max_size);

    initialize();

    auto *ctx = static_cast<omu__mem *>((memalloc)(arg, sizeof(omu__mem)));
    if (ctx == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(ctx), 0, sizeof(*ctx));

    if ((flags & OMU_MEMCREATE_NOLOCK) == 0) {
        omu_result_t result = omu_mutex_init(&ctx->lock);
        if (result != OMU_R_SUCCESS) {
            (memfree)(arg, ctx);
            return result;
        }
    }

    ctx->max_size = max_size;
    ctx->flags = flags;
    ctx->references = 1;
    omu_ondestroy_init(&ctx->ondestroy);
    ctx->tag = nullptr;
    ctx->quota = 0;
    ctx->total = 0;
    ctx->inuse = 0;
    ctx->maxinuse = 0;
    ctx->hi_water = 0;
    ctx->lo_water = 0;
    ctx->hi_called = false;
    ctx->water = nullptr;
    ctx->water_arg = nullptr;
    ctx->common.impmagic = OMU__MEM_MAGIC;
    ctx->common.magic = OMU__MEM_PUBLICMAGIC;
    ctx->common.methods = &memmethods;
    ctx->memalloc = memalloc;
    ctx->memfree = memfree;
    ctx->arg = arg;
    ctx->stats = nullptr;
    ctx->checkfree = true;
    ctx->debuglist = nullptr;
    ctx->debuglistcnt = 0;
    OMU_LIST_INIT(ctx->pools);
    OMU_LIST_INIT(ctx->mags);
    ctx->poolcnt = 0;
    ctx->freelists = nullptr;
    ctx->basic_blocks = nullptr;
    ctx->basic_table = nullptr;
    ctx->basic_table_count = 0;
    ctx->basic_table_size = 0;
    ctx->lowest = nullptr;
    ctx->highest = nullptr;
    OMU_LINK_INIT(ctx, link);

    bool ok = false;
    do {
        ctx->stats =
            static_cast<omu__memstats *>((memalloc)(arg, (max_size + 1) * sizeof(omu__memstats)));
        if (ctx->stats == nullptr) break;
        memset(ctx->stats, 0, (max_size + 1) * sizeof(omu__memstats));

        if ((flags & OMU_MEMCREATE_INTERNAL) != 0) {
            ctx->mem_target = mem_target;
            ctx->freelists = static_cast<omu__memelement **>(
                (memalloc)(arg, max_size * sizeof(omu__memelement *)));
            if (ctx->freelists == nullptr) break;
            memset(ctx->freelists, 0, max_size * sizeof(omu__memelement *));
        }

        if ((omu_mem_debugging & OMU_MEMDEBUG_RECORD) != 0) {
            ctx->debuglist = static_cast<omu__memdebuglist_t *>(
                (memalloc)(arg, (max_size + 1) * sizeof(omu__memdebuglist_t)));
            if (ctx->debuglist == nullptr) break;
            for (size_t i = 0; i <= max_size; i++) OMU_LIST_INIT(ctx->debuglist[i]);
        }
        ctx->memalloc_failures = 0;
        ok = true;
    } while (false);

    if (!ok) {
        if (ctx->stats != nullptr) (memfree)(arg, ctx->stats);
        if (ctx->freelists != nullptr) (memfree)(arg, ctx->freelists);
        if (ctx->debuglist != nullptr) (memfree)(arg, ctx->debuglist);
        if ((flags & OMU_MEMCREATE_NOLOCK) == 0) DESTROYLOCK(&ctx->lock);
        (memfree)(arg, ctx);
        return OMU_R_NOMEMORY;
    }

    mag_setok(ctx);
    LOCK(&contextslock);
    ctx->id = ++nextid;
    OMU_LIST_APPEND(contexts, ctx, link);
    UNLOCK(&contextslock);

    *ctxp = &ctx->common;
    return OMU_R_SUCCESS;
}

omu_result_t omu__mem_createx(size_t init_max_size, size_t target_size, omu_memalloc_t memalloc,
                              omu_memfree_t memfree, void *arg, omu_mem_t **ctxp) {
    return omu__mem_createx2(init_max_size, target_size, memalloc, memfree, arg, ctxp,
                             OMU_MEMCREATE_INTERNAL);
}

omu_result_t omu__mem_create(size_t init_max_size, size_t target_size, omu_mem_t **ctxp) {
    return omu__mem_createx2(init_max_size, target_size, default_memalloc, default_memfree, nullptr,
                             ctxp, OMU_MEMCREATE_INTERNAL);
}

omu_result_t omu__mem_create2(size_t init_max_size, size_t target_size, omu_mem_t **ctxp,
                              unsigned int flags) {
    return omu__mem_createx2(init_max_size, target_size, default_memalloc, default_memfree, nullptr,
                             ctxp, flags);
}

void omu__mem_attach(omu_mem_t *source0, omu_mem_t **targetp) {
    omu__mem *source = CTX(source0);
    REQUIRE(VALID_CONTEXT(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    omu__mem_lock(source);
    source->references++;
    omu__mem_unlock(source);
    *targetp = source0;
}

void omu__mem_detach(omu_mem_t **ctxp) {
    REQUIRE(ctxp != nullptr);
    omu__mem *ctx = CTX(*ctxp);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    INSIST(ctx->references > 0);
    ctx->references--;
    bool want_destroy = ctx->references == 0;
    omu__mem_unlock(ctx);
    if (want_destroy) destroy(ctx);
    *ctxp = nullptr;
}

void omu__mem_destroy(omu_mem_t **ctxp) {
    REQUIRE(ctxp != nullptr);
    omu__mem *ctx = CTX(*ctxp);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    if (ctx->references != 1) print_active(ctx, stderr);
    REQUIRE(ctx->references == 1);
    ctx->references--;
    omu__mem_unlock(ctx);
    destroy(ctx);
    *ctxp = nullptr;
}

unsigned int omu__mem_references(omu_mem_t *ctx0) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    unsigned int references = ctx->references;
    omu__mem_unlock(ctx);
    return references;
}

// Sized blocks.

namespace {

// Records a new peak of use, printed when usage is debugged and the use is
// above the high mark. Called with the lock held.
void note_peak(omu__mem *ctx) {
    if (ctx->inuse > ctx->maxinuse && ctx->inuse <= ctx->total) {
        ctx->maxinuse = ctx->inuse;
        if (ctx->hi_water != 0U && ctx->inuse > ctx->hi_water &&
            (omu_mem_debugging & OMU_MEMDEBUG_USAGE) != 0)
            fprintf(stderr, "maxinuse = %lu\n", (unsigned long)ctx->inuse);
    }
}

// Every sized get that the fast path below does not take.
__attribute__((noinline)) void *get_general(omu__mem *ctx, size_t size, const char *file,
                                            unsigned int line) {
    omu_mem_t *ctx0 = &ctx->common;
    if ((omu_mem_debugging & (OMU_MEMDEBUG_SIZE | OMU_MEMDEBUG_MCTX)) != 0)
        return omu___mem_allocate(ctx0, size, file, line);

    void *ptr;
    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_lock(ctx);
        ptr = mem_getunlocked(ctx, size);
    } else {
        ptr = mem_getsys(ctx, size);
        omu__mem_lock(ctx);
        mem_getstats(ctx, ptr, size);
    }
    if (ptr != nullptr && omu__mem_tracking(ctx)) omu__mem_addtrace(ctx, ptr, size, file, line);

    // The high state is left to the owner: until its callback acknowledges,
    // every get above the mark calls it again.
    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if (ctx->hi_water != 0U && !ctx->hi_called && ctx->inuse > ctx->hi_water) {
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    note_peak(ctx);
    omu__mem_unlock(ctx);

    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_HIGH);
    return ptr;
}

// Every sized put that the fast path below does not take.
__attribute__((noinline)) void put_general(omu__mem *ctx, void *ptr, size_t size, const char *file,
                                           unsigned int line) {
    omu_mem_t *ctx0 = &ctx->common;
    if ((omu_mem_debugging & (OMU_MEMDEBUG_SIZE | OMU_MEMDEBUG_MCTX)) != 0) {
        check_sizeheader(ptr, size);
        omu___mem_free(ctx0, ptr, file, line);
        return;
    }

    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_lock(ctx);
        mem_putinternal(ctx, ptr, size);
    } else {
        mem_putsys(ctx, ptr, size);
        omu__mem_lock(ctx);
        mem_putstats(ctx, size);
    }
    if (omu__mem_tracking(ctx)) omu__mem_deletetrace(ctx, ptr, size, file, line);

    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if (ctx->hi_called && (ctx->inuse < ctx->lo_water || ctx->lo_water == 0U)) {
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    omu__mem_unlock(ctx);

    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_LOW);
}

// The locked halves of the fast paths below; the context is locked on entry
// and unlocked on return. mag is the thread's magazine when it has one for
// the context: it is stocked, trimmed and its notes counted while the lock
// is held anyway.
inline void *get_locked(omu__mem *ctx, size_t size, size_t new_size, omu__memmag *mag,
                        const char *file, unsigned int line) {
    omu__memelement *piece = ctx->freelists[new_size];
    if (__builtin_expect(piece == nullptr, 0)) {
        if (mag != nullptr) mag_service(ctx, mag, new_size, false);
        omu__mem_unlock(ctx);
        return get_general(ctx, size, file, line);
    }
    OMU__MEM_UNPOISON(piece, new_size);
    ctx->freelists[new_size] = piece->next;
    ctx->stats[size].gets++;
    ctx->stats[size].totalgets++;
    ctx->stats[new_size].freefrags--;
    ctx->inuse += new_size;

    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if (__builtin_expect(ctx->hi_water != 0U, 0) && !ctx->hi_called && ctx->inuse > ctx->hi_water) {
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    // No usage print: no debug bits. Use above the total is a sum that still
    // waits for another thread's gets to be counted, not a peak.
    if (ctx->inuse > ctx->maxinuse && ctx->inuse <= ctx->total) ctx->maxinuse = ctx->inuse;
    if (mag != nullptr) mag_service(ctx, mag, new_size, true);
    omu__mem_unlock(ctx);

    memset(piece, OMU__MEM_FILLGET, new_size);
    OMU__MEM_POISON(reinterpret_cast<unsigned char *>(piece) + size, new_size - size);
    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_HIGH);
    return piece;
}

inline void put_locked(omu__mem *ctx, void *ptr, size_t size, size_t new_size,
                       omu__memmag *mag) {
    check_outstanding(ctx, size);
    auto *piece = static_cast<omu__memelement *>(ptr);
    piece->next = ctx->freelists[new_size];
    ctx->freelists[new_size] = piece;
    OMU__MEM_POISON(ptr, new_size);
    ctx->stats[size].gets--;
    ctx->stats[new_size].freefrags++;
    ctx->inuse -= new_size;
    if (mag != nullptr) mag_service(ctx, mag, new_size, false);

    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if (__builtin_expect(ctx->hi_called, 0) &&
        (ctx->inuse < ctx->lo_water || ctx->lo_water == 0U)) {
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    omu__mem_unlock(ctx);

    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_LOW);
}

// A small get by a thread that has magazines: from its magazine for the
// context when it has one, the lock then taken only to stock it or count
// its notes.
__attribute__((noinline)) void *get_shared(omu__mem *ctx, size_t size, size_t new_size,
                                           const char *file, unsigned int line) {
    omu__memmag *mag = mag_find(ctx);
    bool busy = false;
    if (mag != nullptr) {
        void *p = mag_take(ctx, mag, size, new_size);
        if (p != nullptr) {
            memset(p, OMU__MEM_FILLGET, new_size);
            OMU__MEM_POISON(static_cast<unsigned char *>(p) + size, new_size - size);
            return p;
        }
        omu__mem_lock(ctx);
    } else {
        busy = mem_lock_busy(ctx);
    }
    void *p = get_locked(ctx, size, new_size, mag, file, line);
    if (busy && __atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) (void)mag_get_or_make(ctx);
    return p;
}

// A get that found the lock busy, the lock held: the thread gets a
// magazine for the context once it is done.
__attribute__((noinline)) void *get_busy(omu__mem *ctx, size_t size, size_t new_size,
                                         const char *file, unsigned int line) {
    void *p = get_locked(ctx, size, new_size, nullptr, file, line);
    if (__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) (void)mag_get_or_make(ctx);
    return p;
}

// The same for a small put; the piece is already checked and filled.
__attribute__((noinline)) void put_shared(omu__mem *ctx, void *ptr, size_t size,
                                          size_t new_size) {
    omu__memmag *mag = mag_find(ctx);
    bool busy = false;
    if (mag != nullptr) {
        if (mag_give(ctx, mag, ptr, size, new_size)) return;
        omu__mem_lock(ctx);
    } else {
        busy = mem_lock_busy(ctx);
    }
    put_locked(ctx, ptr, size, new_size, mag);
    if (busy && __atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) (void)mag_get_or_make(ctx);
}

__attribute__((noinline)) void put_busy(omu__mem *ctx, void *ptr, size_t size, size_t new_size) {
    put_locked(ctx, ptr, size, new_size, nullptr);
    if (__atomic_load_n(&ctx->magok, __ATOMIC_RELAXED)) (void)mag_get_or_make(ctx);
}

}  // namespace

// The fast paths serve small pieces of an internal context with no debug
// bits set from a free list that has one; they do what the general code
// does, with the fills done outside the lock (the piece belongs to the
// caller on either side of it). A thread without magazines goes straight
// to the lock.
void *omu___mem_get(omu_mem_t *ctx0, size_t size, const char *file, unsigned int line) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    // A context with tracking lists keeps an entry for every block, so its
    // gets and puts always take the general path.
    if (__builtin_expect(omu_mem_debugging != 0 || (ctx->flags & OMU_MEMCREATE_INTERNAL) == 0 ||
                             ctx->debuglist != nullptr,
                         0))
        return get_general(ctx, size, file, line);
    size_t new_size = quantize(size);
    if (__builtin_expect(new_size >= ctx->max_size, 0)) return get_general(ctx, size, file, line);
    if (__builtin_expect(tl_head != nullptr, 0)) return get_shared(ctx, size, new_size, file, line);
    if (__builtin_expect(mem_lock_busy(ctx), 0)) return get_busy(ctx, size, new_size, file, line);
    return get_locked(ctx, size, new_size, nullptr, file, line);
}

void omu___mem_put(omu_mem_t *ctx0, void *ptr, size_t size, const char *file, unsigned int line) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(ptr != nullptr);
    if (__builtin_expect(omu_mem_debugging != 0 || (ctx->flags & OMU_MEMCREATE_INTERNAL) == 0 ||
                             ctx->debuglist != nullptr,
                         0))
        return put_general(ctx, ptr, size, file, line);
    size_t new_size = quantize(size);
    if (__builtin_expect(new_size >= ctx->max_size, 0))
        return put_general(ctx, ptr, size, file, line);

    auto *bytes = static_cast<unsigned char *>(ptr);
    OMU__MEM_UNPOISON(bytes, new_size);
    // Overrun check: the slack of the piece still holds the fill.
    for (size_t i = size; i < new_size; i++) INSIST(bytes[i] == OMU__MEM_FILLGET);
    memset(bytes, OMU__MEM_FILLPUT, new_size);

    if (__builtin_expect(tl_head != nullptr, 0)) return put_shared(ctx, ptr, size, new_size);
    if (__builtin_expect(mem_lock_busy(ctx), 0)) return put_busy(ctx, ptr, size, new_size);
    put_locked(ctx, ptr, size, new_size, nullptr);
}

void omu___mem_putanddetach(omu_mem_t **ctxp, void *ptr, size_t size, const char *file,
                            unsigned int line) {
    REQUIRE(ctxp != nullptr);
    omu__mem *ctx = CTX(*ctxp);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(ptr != nullptr);

    // The caller's pointer goes first: the context may be gone below.
    *ctxp = nullptr;

    if ((omu_mem_debugging & (OMU_MEMDEBUG_SIZE | OMU_MEMDEBUG_MCTX)) != 0) {
        check_sizeheader(ptr, size);
        mem_free(ctx, ptr, file, line, false);
        omu__mem_lock(ctx);
    } else if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_lock(ctx);
        mem_putinternal(ctx, ptr, size);
        if (omu__mem_tracking(ctx)) omu__mem_deletetrace(ctx, ptr, size, file, line);
    } else {
        mem_putsys(ctx, ptr, size);
        omu__mem_lock(ctx);
        mem_putstats(ctx, size);
        if (omu__mem_tracking(ctx)) omu__mem_deletetrace(ctx, ptr, size, file, line);
    }

    INSIST(ctx->references > 0);
    ctx->references--;
    bool want_destroy = ctx->references == 0;
    omu__mem_unlock(ctx);
    if (want_destroy) destroy(ctx);
}

// Blocks that remember their size.

void *omu__mem_allocateunlocked(omu_mem_t *ctx0, size_t size) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));

    bool withctx = (omu_mem_debugging & OMU_MEMDEBUG_MCTX) != 0;
    // A block of no bytes still owns one: with the header alone its address
    // would be the end of its own piece, which is where the next piece
    // begins, so two live blocks would share an address.
    if (size == 0) size = 1;
    size += withctx ? 2 * OMU__MEM_ALIGNMENT : OMU__MEM_ALIGNMENT;
    void *block = (ctx->flags & OMU_MEMCREATE_INTERNAL) != 0 ? mem_getunlocked(ctx, size)
                                                             : mem_getsys(ctx, size);
    if (block == nullptr) return nullptr;
    auto *slot = static_cast<size_t *>(block);
    if (withctx) {
        *reinterpret_cast<omu__mem **>(slot) = ctx;
        slot++;
    }
    *slot = size;
    return slot + 1;
}

void *omu___mem_allocate(omu_mem_t *ctx0, size_t size, const char *file, unsigned int line) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));

    void *ptr;
    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        omu__mem_lock(ctx);
        ptr = omu__mem_allocateunlocked(ctx0, size);
    } else {
        ptr = omu__mem_allocateunlocked(ctx0, size);
        omu__mem_lock(ctx);
        if (ptr != nullptr)
            mem_getstats(ctx, ptr, static_cast<size_t *>(ptr)[-1]);
        else
            ctx->memalloc_failures++;
    }
    if (ptr != nullptr && omu__mem_tracking(ctx))
        omu__mem_addtrace(ctx, ptr, static_cast<size_t *>(ptr)[-1], file, line);

    // Unlike the sized get, allocate enters the high state itself.
    omu_mem_water_t callback = nullptr;
    void *callback_arg = nullptr;
    if (ctx->hi_water != 0U && !ctx->hi_called && ctx->inuse > ctx->hi_water) {
        ctx->hi_called = true;
        callback = ctx->water;
        callback_arg = ctx->water_arg;
    }
    note_peak(ctx);
    omu__mem_unlock(ctx);

    if (callback != nullptr) (callback)(callback_arg, OMU_MEMWATER_HIGH);
    return ptr;
}

void omu___mem_free(omu_mem_t *ctx0, void *ptr, const char *file, unsigned int line) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(ptr != nullptr);
    mem_free(ctx, ptr, file, line, true);
}

void *omu___mem_reallocate(omu_mem_t *ctx0, void *ptr, size_t size, const char *file,
                           unsigned int line) {
    REQUIRE(VALID_CONTEXT(CTX(ctx0)));

    if (size == 0U) {
        if (ptr != nullptr) omu___mem_free(ctx0, ptr, file, line);
        return nullptr;
    }
    void *new_ptr = omu___mem_allocate(ctx0, size, file, line);
    if (new_ptr != nullptr && ptr != nullptr) {
        size_t oldsize = static_cast<size_t *>(ptr)[-1] - headersize();
        memcpy(new_ptr, ptr, oldsize < size ? oldsize : size);
        omu___mem_free(ctx0, ptr, file, line);
    }
    return new_ptr;
}

char *omu___mem_strdup(omu_mem_t *mctx0, const char *s, const char *file, unsigned int line) {
    REQUIRE(VALID_CONTEXT(CTX(mctx0)));
    REQUIRE(s != nullptr);
    size_t len = strlen(s) + 1;
    auto *ns = static_cast<char *>(omu___mem_allocate(mctx0, len, file, line));
    if (ns != nullptr) memcpy(ns, s, len);
    return ns;
}

// Settings and queries.

void omu__mem_setdestroycheck(omu_mem_t *ctx0, omu_boolean_t flag) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    ctx->checkfree = flag;
    omu__mem_unlock(ctx);
}

void omu__mem_setquota(omu_mem_t *ctx0, size_t quota) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    ctx->quota = quota;
    omu__mem_unlock(ctx);
}

size_t omu__mem_getquota(omu_mem_t *ctx0) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    size_t quota = ctx->quota;
    omu__mem_unlock(ctx);
    return quota;
}

size_t omu__mem_inuse(omu_mem_t *ctx0) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    mag_countall(ctx);
    size_t inuse = ctx->inuse;
    omu__mem_unlock(ctx);
    return inuse;
}

void omu__mem_setwater(omu_mem_t *ctx0, omu_mem_water_t water, void *water_arg, size_t hiwater,
                       size_t lowater) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(hiwater >= lowater);

    bool callwater = false;
    omu__mem_lock(ctx);
    omu_mem_water_t oldwater = ctx->water;
    void *oldwater_arg = ctx->water_arg;
    if (water == nullptr) {
        callwater = ctx->hi_called;
        ctx->water = nullptr;
        ctx->water_arg = nullptr;
        ctx->hi_water = 0;
        ctx->lo_water = 0;
    } else {
        if (ctx->hi_called && (ctx->water != water || ctx->water_arg != water_arg ||
                               ctx->inuse < lowater || lowater == 0U))
            callwater = true;
        ctx->water = water;
        ctx->water_arg = water_arg;
        ctx->hi_water = hiwater;
        ctx->lo_water = lowater;
    }
    ctx->hi_called = false;
    mag_setok(ctx);
    omu__mem_unlock(ctx);

    if (callwater && oldwater != nullptr) (oldwater)(oldwater_arg, OMU_MEMWATER_LOW);
}

void omu__mem_waterack(omu_mem_t *ctx0, int flag) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    if (flag == OMU_MEMWATER_LOW)
        ctx->hi_called = false;
    else if (flag == OMU_MEMWATER_HIGH)
        ctx->hi_called = true;
    mag_setok(ctx);
    omu__mem_unlock(ctx);
}

void omu__mem_setname(omu_mem_t *ctx0, const char *name, void *tag) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(name != nullptr);
    omu__mem_lock(ctx);
    memset(ctx->name, 0, sizeof(ctx->name));
    strncpy(ctx->name, name, sizeof(ctx->name) - 1);
    ctx->tag = tag;
    omu__mem_unlock(ctx);
}

const char *omu__mem_getname(omu_mem_t *ctx0) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    return ctx->name;
}

void *omu__mem_gettag(omu_mem_t *ctx0) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    return ctx->tag;
}

// Reports.

void omu__mem_stats(omu_mem_t *ctx0, FILE *out) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(out != nullptr);

    omu__mem_lock(ctx);
    mag_countall(ctx);
    for (size_t i = 0; i <= ctx->max_size; i++) {
        const omu__memstats *s = &ctx->stats[i];
        if (s->totalgets == 0U && s->gets == 0U) continue;
        fprintf(out, "%s%5lu: %11lu gets, %11lu rem", i == ctx->max_size ? ">=" : "  ",
                (unsigned long)i, s->totalgets, s->gets);
        if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0 && (s->blocks != 0U || s->freefrags != 0U))
            fprintf(out, " (%lu bl, %lu ff)", s->blocks, s->freefrags);
        fputc('\n', out);
    }

    const omu__mempool *pool = OMU_LIST_HEAD(ctx->pools);
    if (pool != nullptr) {
        fputs(msg(MSG_POOLSTATS, "[Pool statistics]\n"), out);
        fprintf(out, "%15s %10s %10s %10s %10s %10s %10s %10s %1s\n", msg(MSG_POOLNAME, "name"),
                msg(MSG_POOLSIZE, "size"), msg(MSG_POOLMAXALLOC, "maxalloc"),
                msg(MSG_POOLALLOCATED, "allocated"), msg(MSG_POOLFREECOUNT, "freecount"),
                msg(MSG_POOLFREEMAX, "freemax"), msg(MSG_POOLFILLCOUNT, "fillcount"),
                msg(MSG_POOLGETS, "gets"), "L");
    }
    for (; pool != nullptr; pool = OMU_LIST_NEXT(pool, link))
        fprintf(out, "%15s %10lu %10u %10u %10u %10u %10u %10u %s\n", pool->name,
                (unsigned long)pool->size, pool->maxalloc, pool->allocated, pool->freecount,
                pool->freemax, pool->fillcount, pool->gets, pool->lock == nullptr ? "N" : "Y");

    print_active(ctx, out);
    omu__mem_unlock(ctx);
}

void omu__mem_printactive(omu_mem_t *ctx0, FILE *file) {
    omu__mem *ctx = CTX(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    REQUIRE(file != nullptr);
    omu__mem_lock(ctx);
    print_active(ctx, file);
    omu__mem_unlock(ctx);
}

void omu__mem_printallactive(FILE *file) {
    REQUIRE(file != nullptr);
    initialize();
    LOCK(&contextslock);
    for (omu__mem *ctx = OMU_LIST_HEAD(contexts); ctx != nullptr; ctx = OMU_LIST_NEXT(ctx, link)) {
        fprintf(file, "context: %p\n", static_cast<void *>(ctx));
        omu__mem_lock(ctx);
        print_active(ctx, file);
        omu__mem_unlock(ctx);
    }
    UNLOCK(&contextslock);
}

void omu__mem_checkdestroyed(FILE *file) {
    REQUIRE(file != nullptr);
    initialize();
    LOCK(&contextslock);
    if (!OMU_LIST_EMPTY(contexts)) {
        for (omu__mem *ctx = OMU_LIST_HEAD(contexts); ctx != nullptr;
             ctx = OMU_LIST_NEXT(ctx, link)) {
            fprintf(file, "context: %p\n", static_cast<void *>(ctx));
            print_active(ctx, file);
        }
        fflush(file);
        INSIST(OMU_LIST_EMPTY(contexts));
    }
    UNLOCK(&contextslock);
}

namespace {

struct summarystat {
    uint64_t total;
    uint64_t inuse;
    uint64_t blocksize;
    uint64_t contextsize;
};

const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

void element_u64(xmlTextWriterPtr writer, const char *name, uint64_t value) {
    xmlTextWriterStartElement(writer, X(name));
    xmlTextWriterWriteFormatString(writer, "%llu", (unsigned long long)value);
    xmlTextWriterEndElement(writer);
}

void renderctx(omu__mem *ctx, summarystat *summary, xmlTextWriterPtr writer) {
    REQUIRE(VALID_CONTEXT(ctx));

    xmlTextWriterStartElement(writer, X("context"));

    xmlTextWriterStartElement(writer, X("id"));
    xmlTextWriterWriteFormatString(writer, "%p", static_cast<void *>(ctx));
    xmlTextWriterEndElement(writer);

    if (ctx->name[0] != 0) {
        xmlTextWriterStartElement(writer, X("name"));
        xmlTextWriterWriteFormatString(writer, "%s", ctx->name);
        xmlTextWriterEndElement(writer);
    }

    omu__mem_lock(ctx);
    mag_countall(ctx);
    summary->contextsize += sizeof(*ctx) + (ctx->max_size + 1) * sizeof(omu__memstats) +
                            ctx->max_size * sizeof(omu__memelement *) +
                            ctx->basic_table_count * sizeof(unsigned char *);
    if (ctx->debuglist != nullptr)
        summary->contextsize += (ctx->max_size + 1) * sizeof(omu__memdebuglist_t) +
                                ctx->debuglistcnt * sizeof(omu__memdebuglink);

    xmlTextWriterStartElement(writer, X("references"));
    xmlTextWriterWriteFormatString(writer, "%d", ctx->references);
    xmlTextWriterEndElement(writer);

    summary->total += ctx->total;
    element_u64(writer, "total", ctx->total);
    summary->inuse += ctx->inuse;
    element_u64(writer, "inuse", ctx->inuse);
    element_u64(writer, "maxinuse", ctx->maxinuse);

    if ((ctx->flags & OMU_MEMCREATE_INTERNAL) != 0) {
        uint64_t blocksize =
            uint64_t(ctx->basic_table_count) * OMU__MEM_BLOCKSPERCHUNK * ctx->mem_target;
        summary->blocksize += blocksize;
        element_u64(writer, "blocksize", blocksize);
    } else {
        xmlTextWriterStartElement(writer, X("blocksize"));
        xmlTextWriterWriteString(writer, X("-"));
        xmlTextWriterEndElement(writer);
    }

    xmlTextWriterStartElement(writer, X("pools"));
    xmlTextWriterWriteFormatString(writer, "%u", ctx->poolcnt);
    xmlTextWriterEndElement(writer);
    summary->contextsize += ctx->poolcnt * sizeof(omu_mempool_t);

    element_u64(writer, "hiwater", ctx->hi_water);
    element_u64(writer, "lowater", ctx->lo_water);
    omu__mem_unlock(ctx);

    xmlTextWriterEndElement(writer);  // context
}

}  // namespace

void omu_mem_renderxml(struct _xmlTextWriter *writer) {
    REQUIRE(writer != nullptr);
    summarystat summary = {};
    uint64_t lost;

    xmlTextWriterStartElement(writer, X("contexts"));
    initialize();
    LOCK(&contextslock);
    lost = totallost;
    for (omu__mem *ctx = OMU_LIST_HEAD(contexts); ctx != nullptr; ctx = OMU_LIST_NEXT(ctx, link))
        renderctx(ctx, &summary, writer);
    UNLOCK(&contextslock);
    xmlTextWriterEndElement(writer);  // contexts

    xmlTextWriterStartElement(writer, X("summary"));
    element_u64(writer, "TotalUse", summary.total);
    element_u64(writer, "InUse", summary.inuse);
    element_u64(writer, "BlockSize", summary.blocksize);
    element_u64(writer, "ContextSize", summary.contextsize);
    element_u64(writer, "Lost", lost);
    xmlTextWriterEndElement(writer);  // summary
}

omu_result_t omu__mem_ondestroy(omu_mem_t *ctx0, omu_task_t *task, omu_event_t **event) {
    omu__mem *ctx = reinterpret_cast<omu__mem *>(ctx0);
    REQUIRE(VALID_CONTEXT(ctx));
    omu__mem_lock(ctx);
    omu_result_t result = omu_ondestroy_register(&ctx->ondestroy, task, event);
    omu__mem_unlock(ctx);
    return result;
}
