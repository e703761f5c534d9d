// The tree database: creation, external references and release, node
// references with the dead-node lists and pruning, header release and node
// cleaning, wildcard marks, bulk loading, re-signing times and the small
// accessors, and the two method tables.
#include <dns/answergen.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rdataslab.h>
#include <dns/result.h>
#include <omu/random.h>
#include <omu/serial.h>
#include <omu/time.h>

#include <cstdio>
#include <new>
#include <thread>

#include "db/db_p.h"
#include "db/rbt_p.h"
#include "db/rbtdb_acache_p.h"
#include "db/rbtdb_p.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A carved header that is freed stays in its block: marked unusable, so
// that the sanitizer reports a stray access to it as it would to a freed
// header.
#define RBTDB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RBTDB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RBTDB_POISON(p, n) ((void)(p), (void)(n))
#define RBTDB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace dns__rbtdb {

namespace {

std::atomic<omu_uint32_t> init_count{0};

// The block a database object lies in: room to move it to a line boundary.
constexpr size_t RBTDB_BLOCK_SIZE = sizeof(rbtdb) + alignof(rbtdb) - 1;
static_assert(alignof(rbtdb) >= 64, "the per-thread cells need whole lines");

static_assert(alignof(nodelock) <= alignof(rbtdb));

void *line_align(void *p) {
    auto addr = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<void *>((addr + alignof(rbtdb) - 1) & ~uintptr_t(alignof(rbtdb) - 1));
}

size_t node_locks_block_size(unsigned int n) { return n * sizeof(nodelock) + alignof(rbtdb) - 1; }

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, level, fmt, ap);
    va_end(ap);
}

void format_origin(rbtdb *db, char *buf, unsigned int size) {
    if (dns_name_dynamic(&db->common.origin))
        dns_name_format(&db->common.origin, buf, size);
    else
        snprintf(buf, size, "<UNKNOWN>");
}

// ---- Heaps ----

omu_boolean_t ttl_sooner(void *v1, void *v2) {
    auto *h1 = static_cast<rdatasetheader *>(v1);
    auto *h2 = static_cast<rdatasetheader *>(v2);
    return h1->rdh_ttl < h2->rdh_ttl;
}

// The one order of re-signing times, used by the bucket heaps and by the
// scan across buckets in getsigningtime alike: a header that is soonest in
// its heap is then also the one compared across heaps, so the rdataset
// handed out is always the soonest of the whole zone.
bool resign_before(omu_stdtime_t a, omu_stdtime_t b) {
    return a < b;
}

omu_boolean_t resign_sooner(void *v1, void *v2) {
    auto *h1 = static_cast<rdatasetheader *>(v1);
    auto *h2 = static_cast<rdatasetheader *>(v2);
    return resign_before(h1->resign, h2->resign);
}

void set_index(void *what, unsigned int index) {
    static_cast<rdatasetheader *>(what)->heap_index = index;
}

// ---- Database release ----

void free_rbtdb(rbtdb *db, bool log, omu_event_t *event);
void release_when_unpinned(rbtdb *db);
void free_header_memory(omu_mem_t *mctx, rdatasetheader *h);
void free_setblocks(rbtdb *db);
void retire_header(rbtdb *db, rdatasetheader *h);

unsigned int adjust_quantum(unsigned int old, omu_time_t *start) {
    unsigned int pps = dns_pps.load(std::memory_order_relaxed);
    if (pps < 100) pps = 100;
    unsigned int interval = 1000000 / pps;
    if (interval == 0) interval = 1;
    omu_time_t now;
    RUNTIME_CHECK(omu_time_now(&now) == OMU_R_SUCCESS);
    omu_uint64_t usecs = omu_time_microdiff(&now, start);
    if (usecs == 0) {
        old *= 2;
        return old > 1000 ? 1000 : old;
    }
    omu_uint64_t nodes = (static_cast<omu_uint64_t>(old) * interval) / usecs;
    if (nodes == 0) nodes = 1;
    if (nodes > 1000) nodes = 1000;
    nodes = (nodes + 3 * static_cast<omu_uint64_t>(old)) / 4;
    logit(OMU_LOG_DEBUG(1), "adjust_quantum -> %u", static_cast<unsigned int>(nodes));
    return static_cast<unsigned int>(nodes);
}

void free_rbtdb_callback(omu_task_t *task, omu_event_t *event) {
    (void)task;
    free_rbtdb(static_cast<rbtdb *>(event->ev_arg), true, event);
}

void free_rbtdb(rbtdb *db, bool log, omu_event_t *event) {
    char buf[1024];
    REQUIRE(db->current_version != nullptr || OMU_LIST_EMPTY(db->open_versions));
    REQUIRE(db->future_version == nullptr);

    free_spare_rdatasetiter(db);
    // No pin is left: what waited for readers goes now, before the trees.
    if (event == nullptr) {
        size_t held = reclaim_held(db);
        if (held != 0 && log)
            logit(OMU_LOG_DEBUG(1), "free_rbtdb: %zu bytes held for reclamation freed", held);
        reclaim_all(db);
    }

    if (db->current_version.load() != nullptr) {
        version *v = db->current_version.load();
        // Every reader has closed it: only the database's reference is
        // left once the cells are folded in.
        version_cells_move(db, nullptr);
        omu_uint32_t refs = v->references.fetch_sub(1) - 1;
        INSIST(refs == 0);
        OMU_LIST_UNLINK(db->open_versions, v, link);
        free_version(db->common.mctx, v);
        db->current_version = nullptr;
    }

    for (unsigned int i = 0; i < db->node_lock_count; i++) {
        dns_rbtnode_t *node;
        while ((node = OMU_LIST_HEAD(db->deadnodes[i])) != nullptr)
            OMU_LIST_UNLINK(db->deadnodes[i], node, deadlink);
    }

    if (event == nullptr) db->quantum = db->task != nullptr ? 100 : 0;

    for (;;) {
        dns_rbt_t **treep;
        if (db->tree != nullptr)
            treep = &db->tree;
        else if (db->nsec != nullptr)
            treep = &db->nsec;
        else if (db->nsec3 != nullptr)
            treep = &db->nsec3;
        else
            break;
        omu_time_t start;
        RUNTIME_CHECK(omu_time_now(&start) == OMU_R_SUCCESS);
        omu_result_t result = dns_rbt_destroy2(treep, db->quantum);
        if (result == OMU_R_QUOTA) {
            INSIST(db->task != nullptr);
            if (db->quantum != 0) db->quantum = adjust_quantum(db->quantum, &start);
            if (event == nullptr)
                event = omu_event_allocate(db->common.mctx, nullptr, DNS_EVENT_FREESTORAGE,
                                           free_rbtdb_callback, db, sizeof(omu_event_t));
            if (event == nullptr) continue;
            omu_task_send(db->task, &event);
            return;
        }
        INSIST(result == OMU_R_SUCCESS && *treep == nullptr);
    }

    if (event != nullptr) omu_event_free(&event);
    free_setblocks(db);
    if (log) {
        format_origin(db, buf, sizeof(buf));
        logit(OMU_LOG_DEBUG(1), "done free_rbtdb(%s)", buf);
    }
    if (dns_name_dynamic(&db->common.origin)) dns_name_free(&db->common.origin, db->common.mctx);
    for (unsigned int i = 0; i < db->node_lock_count; i++) {
        INSIST(bucket_refs(db, i) == 0);
    }
    omu_mem_t *mctx = db->common.mctx;
    if (db->rdatasets != nullptr) {
        for (unsigned int i = 0; i < db->node_lock_count; i++)
            INSIST(OMU_LIST_EMPTY(db->rdatasets[i]));
        omu_mem_put(mctx, db->rdatasets, db->node_lock_count * sizeof(headerlist_t));
    }
    for (unsigned int i = 0; i < db->node_lock_count; i++) INSIST(OMU_LIST_EMPTY(db->deadnodes[i]));
    omu_mem_put(mctx, db->deadnodes, db->node_lock_count * sizeof(nodelist_t));
    for (unsigned int i = 0; i < db->node_lock_count; i++) omu_heap_destroy(&db->heaps[i]);
    omu_mem_put(mctx, db->heaps, db->node_lock_count * sizeof(omu_heap_t *));
    if (db->rrsetstats != nullptr) dns_stats_detach(&db->rrsetstats);
    omu_mem_put(mctx, db->bucket_slots_block, bucket_slots_block_size(db->node_lock_count));
    for (unsigned int i = 0; i < db->node_lock_count; i++) db->node_locks[i].~nodelock();
    omu_mem_put(mctx, db->node_locks_block, node_locks_block_size(db->node_lock_count));
    INSIST(db->references.load() == 0);
    if (db->task != nullptr) omu_task_detach(&db->task);
    DESTROYLOCK(&db->lock);
    db->common.magic = 0;
    db->common.impmagic = 0;
    omu_ondestroy_t ondest = db->common.ondest;
    void *block = db->self_block;
    db->~rbtdb();
    omu_mem_putanddetach(&mctx, block, RBTDB_BLOCK_SIZE);
    omu_ondestroy_notify(&ondest, db);
}

}  // namespace

void maybe_free_rbtdb(rbtdb *db) {
    // The last external reference is gone: the apex reference the
    // database held for itself goes with it.
    if (db->origin_node != nullptr) {
        dns_dbnode_t *origin = db->origin_node;
        db->origin_node = nullptr;
        detachnode(&db->common, &origin);
    }
    unsigned int inactive = 0;
    for (unsigned int i = 0; i < db->node_lock_count; i++) {
        bucket_wrlock(db, i);
        db->node_locks[i].exiting = true;
        if (bucket_refs(db, i) == 0) inactive++;
        bucket_wrunlock(db, i);
    }
    if (inactive == 0) return;
    bool want_free = false;
    LOCK(&db->lock);
    db->active -= inactive;
    if (db->active == 0) want_free = true;
    UNLOCK(&db->lock);
    if (want_free) release_when_unpinned(db);
}

namespace {

void attach(dns_db_t *source, dns_db_t **targetp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(source);
    REQUIRE(VALID_RBTDB(db));
    treelock &gate = refs_gate();
    gate.rdlock();
    if (db->refs_percell.load(std::memory_order_relaxed)) {
        db->cells.mine().dbrefs.fetch_add(1, std::memory_order_relaxed);
    } else {
        omu_uint32_t old = db->references.fetch_add(1, std::memory_order_relaxed);
        INSIST(old > 0);
    }
    gate.rdunlock();
    *targetp = source;
}

void detach(dns_db_t **dbp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(*dbp);
    REQUIRE(VALID_RBTDB(db));
    *dbp = nullptr;
    treelock &gate = refs_gate();
    gate.rdlock();
    if (db->refs_percell.load(std::memory_order_relaxed)) {
        // The owner's reference is still counted: this one is not the
        // last. Release what this holder wrote; the fold acquires it.
        db->cells.mine().dbrefs.fetch_sub(1, std::memory_order_release);
        gate.rdunlock();
        return;
    }
    omu_uint32_t old = db->references.fetch_sub(1, std::memory_order_acq_rel);
    gate.rdunlock();
    INSIST(old > 0);
    if (old == 1) maybe_free_rbtdb(db);
}

void overmem(dns_db_t *db, omu_boolean_t flag) {
    rbtdb *r = reinterpret_cast<rbtdb *>(db);
    if (is_cache(r)) r->overmem.store(flag != 0);
}

// ---- Node deletion ----

void delete_node(rbtdb *db, dns_rbtnode_t *node) {
    INSIST(!OMU_LINK_LINKED(node, deadlink));
    tree_changed(db);
    omu_result_t result = OMU_R_SUCCESS;
    switch (node->nsec) {
        case DNS_RBT_NSEC_PLAIN:
            result = dns_rbt_deletenode(db->tree, node, false);
            break;
        case DNS_RBT_NSEC_HASNSEC: {
            dns_fixedname_t fname;
            dns_name_t *name = dns_fixedname_initname(&fname);
            result = dns_rbt_fullnamefromnode(node, name);
            dns_rbtnode_t *nsecnode = nullptr;
            if (result == OMU_R_SUCCESS)
                result = dns_rbt_findnode(db->nsec, name, nullptr, &nsecnode, nullptr,
                                          DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
            if (result != OMU_R_SUCCESS) {
                logit(OMU_LOG_WARNING, "delete_node: dns_rbt_findnode(nsec): %s",
                      omu_result_totext(result));
            } else {
                result = dns_rbt_deletenode(db->nsec, nsecnode, false);
                if (result != OMU_R_SUCCESS)
                    logit(OMU_LOG_WARNING, "delete_nsecnode(): dns_rbt_deletenode(nsecnode): %s",
                          omu_result_totext(result));
            }
            result = dns_rbt_deletenode(db->tree, node, false);
            break;
        }
        case DNS_RBT_NSEC_NSECTREE:
            result = dns_rbt_deletenode(db->nsec, node, false);
            break;
        case DNS_RBT_NSEC_NSEC3:
            result = dns_rbt_deletenode(db->nsec3, node, false);
            break;
    }
    if (result != OMU_R_SUCCESS)
        logit(OMU_LOG_WARNING, "delete_nsecnode(): dns_rbt_deletenode: %s",
              omu_result_totext(result));
}

void prune_tree(omu_task_t *task, omu_event_t *event) {
    (void)task;
    rbtdb *db = static_cast<rbtdb *>(event->ev_sender);
    dns_rbtnode_t *node = static_cast<dns_rbtnode_t *>(event->ev_arg);
    omu_event_free(&event);

    db->tree_lock.wrlock();
    unsigned int locknum = node->locknum;
    bucket_wrlock(db, locknum);
    for (;;) {
        dns_rbtnode_t *up = node->uppernode;
        (void)decrement_reference(db, node, 0, omu_rwlocktype_write, omu_rwlocktype_write, true);
        if (up != nullptr && up->down == nullptr) {
            if (up->locknum != locknum) {
                bucket_wrunlock(db, locknum);
                locknum = up->locknum;
                bucket_wrlock(db, locknum);
            }
            new_reference(db, up);
            if (OMU_LINK_LINKED(up, deadlink))
                OMU_LIST_UNLINK(db->deadnodes[locknum], up, deadlink);
            node = up;
            continue;
        }
        break;
    }
    bucket_wrunlock(db, locknum);
    db->tree_lock.wrunlock();
    dns_db_t *dbp = &db->common;
    detach(&dbp);
}

void cleanup_dead_nodes_callback(omu_task_t *task, omu_event_t *event) {
    rbtdb *db = static_cast<rbtdb *>(event->ev_arg);
    bool again = false;
    db->tree_lock.wrlock();
    for (unsigned int i = 0; i < db->node_lock_count; i++) {
        bucket_wrlock(db, i);
        cleanup_dead_nodes(db, i);
        if (!OMU_LIST_EMPTY(db->deadnodes[i])) again = true;
        bucket_wrunlock(db, i);
    }
    db->tree_lock.wrunlock();
    if (again) {
        omu_task_send(task, &event);
        return;
    }
    omu_event_free(&event);
    omu_uint32_t old = db->references.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1) maybe_free_rbtdb(db);
}

}  // namespace

treelock &refs_gate() {
    // Never destroyed: a database may be released by a static destructor.
    alignas(treelock) static unsigned char storage[sizeof(treelock)];
    static treelock *gate = new (storage) treelock;
    return *gate;
}

// Another database type is not laid out as ours: its magic is read
// through the common part only.
static bool is_rbtdb(const dns_db_t *db) {
    return db->magic == DNS_DB_MAGIC &&
           (db->impmagic == DNS_RBTDB_MAGIC || db->impmagic == DNS_RBTDB64_MAGIC);
}

void owned_begin(dns_db_t *dbarg) {
    if (!is_rbtdb(dbarg)) return;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    treelock &gate = refs_gate();
    gate.wrlock();
    if (db->refs_owners++ == 0) db->refs_percell.store(true, std::memory_order_relaxed);
    gate.wrunlock();
}

void owned_end(dns_db_t *dbarg) {
    if (!is_rbtdb(dbarg)) return;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    treelock &gate = refs_gate();
    gate.wrlock();
    INSIST(db->refs_owners > 0);
    if (--db->refs_owners == 0) {
        // No attach or detach is between reading the mode and counting
        // (they hold the read side): the cells' sum moves into the one
        // count, and from here on a detach sees it reach 0. The owner
        // still holds its reference, so the total is at least 1.
        db->refs_percell.store(false, std::memory_order_relaxed);
        omu_int64_t sum = db->cells.take(&refcells::slot::dbrefs);
        omu_int64_t total = omu_int64_t(db->references.load(std::memory_order_relaxed)) + sum;
        INSIST(total >= 1 && total <= omu_int64_t(UINT32_MAX));
        db->references.fetch_add(omu_uint32_t(sum), std::memory_order_acq_rel);
    }
    gate.wrunlock();
}

omu_event_t *allocate_deadnodes_event(rbtdb *db) {
    if (db->task == nullptr) return nullptr;
    return omu_event_allocate(db->common.mctx, nullptr, DNS_EVENT_RBTDEADNODES,
                              cleanup_dead_nodes_callback, db, sizeof(omu_event_t));
}

void send_deadnodes_event(rbtdb *db, omu_event_t *event) {
    omu_uint32_t old = db->references.fetch_add(1, std::memory_order_relaxed);
    INSIST(old > 0);
    omu_task_send(db->task, &event);
}

namespace {

// ---- Header release ----

void free_noqname(omu_mem_t *mctx, noqname **np) {
    noqname *n = *np;
    if (dns_name_dynamic(&n->name)) dns_name_free(&n->name, mctx);
    if (n->neg != nullptr) omu_mem_put(mctx, n->neg, dns_rdataslab_size(n->neg, 0));
    if (n->negsig != nullptr) omu_mem_put(mctx, n->negsig, dns_rdataslab_size(n->negsig, 0));
    omu_mem_put(mctx, n, sizeof(*n));
    *np = nullptr;
}

void free_acachearray(omu_mem_t *mctx, rdatasetheader *h, acachectl *array) {
    if (array == nullptr) return;
    unsigned char *raw = header_slab(h);
    unsigned int count = (raw[0] << 8) | raw[1];
    // Slots that still hold additional-cache entries are handed over to
    // those entries, which the additional cache releases later.
    acache_orphanslots(array, count);
    omu_mem_put(mctx, array, count * sizeof(acachectl));
}

size_t header_size(rdatasetheader *h) {
    if (!exists(h)) return sizeof(*h);
    return dns_rdataslab_size(reinterpret_cast<unsigned char *>(h), sizeof(*h));
}

// What a header owns besides itself goes with it: its proofs and its
// additional-cache slots.
void free_header_memory(omu_mem_t *mctx, rdatasetheader *h) {
    if (h->noqname_ != nullptr) free_noqname(mctx, &h->noqname_);
    if (h->closest != nullptr) free_noqname(mctx, &h->closest);
    size_t size = header_size(h);
    if (exists(h)) {
        free_acachearray(mctx, h, h->additional_auth);
        free_acachearray(mctx, h, h->additional_glue);
    }
    bool carved = (h->attributes & HEADER_ATTR_CARVED) != 0;
    h->~rdatasetheader();
    // A carved header's bytes go with its block, when the database goes.
    if (carved)
        RBTDB_POISON(h, size);
    else
        omu_mem_put(mctx, h, size);
}

// The load blocks, once no header in them is in use.
void free_setblocks(rbtdb *db) {
    while (db->setblocks != nullptr) {
        setblock *block = db->setblocks;
        db->setblocks = block->next;
        size_t size = block->size;
        RBTDB_UNPOISON(block, size);
        omu_mem_put(db->common.mctx, block, size);
    }
}

// Pins of one parity over all slots (reclaim lock held, or no pin can
// appear any more).
omu_uint64_t pins_of(reclaimer &r, unsigned int parity) {
    omu_uint64_t n = 0;
    for (auto &s : r.slots)
        n += s.pins[parity].load(std::memory_order_seq_cst) & ~reclaimer::DRAINING;
    return n;
}

// Held memory is reported when it passes 16 MiB and at every doubling
// after that: a reader that keeps old data for long holds it all up.
constexpr size_t RECLAIM_REPORT = size_t(16) << 20;

// Frees the objects retired in epochs of one parity (reclaim lock held).
void free_retired(rbtdb *db, unsigned int parity) {
    reclaimer &r = db->reclaim;
    omu_mem_t *mctx = db->common.mctx;
    size_t freed = 0;
    rdatasetheader *h;
    while ((h = OMU_LIST_HEAD(r.headers[parity])) != nullptr) {
        OMU_LIST_UNLINK(r.headers[parity], h, link);
        freed += header_size(h);
        free_header_memory(mctx, h);
    }
    dns_rbtnode_t *node;
    while ((node = OMU_LIST_HEAD(r.nodes[parity])) != nullptr) {
        OMU_LIST_UNLINK(r.nodes[parity], node, deadlink);
        freed += dns__rbt_nodesize(node);
        dns__rbt_freenode(mctx, node);
    }
    size_t held = r.held.fetch_sub(freed, std::memory_order_relaxed) - freed;
    if (held < RECLAIM_REPORT / 2) r.report_at = RECLAIM_REPORT;
}

bool lists_empty(reclaimer &r) {
    return OMU_LIST_EMPTY(r.headers[0]) && OMU_LIST_EMPTY(r.headers[1]) &&
           OMU_LIST_EMPTY(r.nodes[0]) && OMU_LIST_EMPTY(r.nodes[1]);
}

void account_retired(rbtdb *db, size_t size) {
    reclaimer &r = db->reclaim;
    size_t held = r.held.fetch_add(size, std::memory_order_relaxed) + size;
    if (held > r.held_peak) r.held_peak = held;
    if (held >= r.report_at) {
        char buf[1024];
        format_origin(db, buf, sizeof(buf));
        logit(OMU_LOG_INFO, "%s: %zu bytes wait for reclamation (readers still hold older data)",
              buf, held);
        r.report_at = held * 2;
    }
    r.pending.store(true, std::memory_order_relaxed);
}

void retire_header(rbtdb *db, rdatasetheader *h) {
    reclaimer &r = db->reclaim;
    h->attributes |= HEADER_ATTR_RETIRED;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        unsigned int parity = r.epoch.load(std::memory_order_relaxed) & 1;
        OMU_LINK_INIT(h, link);
        OMU_LIST_APPEND(r.headers[parity], h, link);
        account_retired(db, header_size(h));
    }
    reclaim_poll(db, 0);
}

// Starts the release of a database whose external and node references
// are all gone; frees it now, or leaves that to the last pin.
void release_when_unpinned(rbtdb *db) {
    constexpr omu_uint64_t BIG = omu_uint64_t(1) << 62;
    reclaimer &r = db->reclaim;
    r.drain.store(BIG, std::memory_order_seq_cst);
    r.draining.store(true, std::memory_order_seq_cst);
    omu_uint64_t outstanding = 0;
    for (auto &s : r.slots)
        for (auto &c : s.pins)
            outstanding +=
                c.fetch_or(reclaimer::DRAINING, std::memory_order_seq_cst) & ~reclaimer::DRAINING;
    if (r.drain.fetch_sub(BIG - outstanding, std::memory_order_acq_rel) == BIG - outstanding) {
        char buf[1024];
        format_origin(db, buf, sizeof(buf));
        logit(OMU_LOG_DEBUG(1), "calling free_rbtdb(%s)", buf);
        free_rbtdb(db, true, nullptr);
    }
}

void clean_cache_node(rbtdb *db, dns_rbtnode_t *node) {
    rdatasetheader *prev = nullptr, *cur, *next;
    for (cur = node_data(node); cur != nullptr; cur = next) {
        next = cur->next;
        clean_stale_headers(db, db->common.mctx, cur);
        if (!exists(cur) || (cur->attributes & HEADER_ATTR_STALE) != 0) {
            if (prev != nullptr)
                prev->next = next;
            else
                set_node_data(node, next);
            free_rdataset(db, db->common.mctx, cur);
        } else {
            prev = cur;
        }
    }
    node->dirty.store(false);
}

void clean_zone_node(rbtdb *db, dns_rbtnode_t *node, serial_t least_serial) {
    REQUIRE(least_serial != 0);
    omu_mem_t *mctx = db->common.mctx;
    bool still_dirty = false;
    rdatasetheader *top_prev = nullptr, *current, *top_next;

    for (current = node_data(node); current != nullptr; current = top_next) {
        top_next = current->next;

        // Drop versions that repeat their parent's serial or were rolled back.
        rdatasetheader *dparent = current, *dcurrent, *down_next;
        for (dcurrent = current->down; dcurrent != nullptr; dcurrent = down_next) {
            down_next = dcurrent->down;
            INSIST(dcurrent->serial <= dparent->serial);
            if (dcurrent->serial == dparent->serial || ignored(dcurrent)) {
                if (down_next != nullptr) down_next->next = dparent;
                dparent->down = down_next;
                free_rdataset(db, mctx, dcurrent);
            } else {
                dparent = dcurrent;
            }
        }

        if (ignored(current)) {
            down_next = current->down;
            if (down_next == nullptr) {
                if (top_prev != nullptr)
                    top_prev->next = current->next;
                else
                    set_node_data(node, current->next);
                free_rdataset(db, mctx, current);
                continue;
            }
            if (top_prev != nullptr)
                top_prev->next = down_next;
            else
                set_node_data(node, down_next);
            down_next->next = top_next;
            free_rdataset(db, mctx, current);
            current = down_next;
        }

        // Keep the newest version the oldest open version can still read
        // (the first at or below the least serial, the top included) and
        // free only what lies below it. Freeing the first version below
        // the least serial instead would take away the data of a reader
        // of that oldest version whenever no header was written in the
        // serials between.
        dparent = current;
        while (dparent != nullptr && dparent->serial > least_serial) dparent = dparent->down;
        if (dparent != nullptr && dparent->down != nullptr) {
            dcurrent = dparent->down;
            do {
                down_next = dcurrent->down;
                INSIST(dcurrent->serial <= least_serial);
                free_rdataset(db, mctx, dcurrent);
                dcurrent = down_next;
            } while (dcurrent != nullptr);
            dparent->down = nullptr;
        }

        if (current->down != nullptr) {
            still_dirty = true;
            top_prev = current;
        } else if (!exists(current)) {
            if (top_prev != nullptr)
                top_prev->next = current->next;
            else
                set_node_data(node, current->next);
            free_rdataset(db, mctx, current);
        } else {
            top_prev = current;
        }
    }
    if (!still_dirty) node->dirty.store(false);
}

bool only_node_of_level(dns_rbtnode_t *node) {
    dns_rbtnode_t *up = node->uppernode;
    return up != nullptr && up->down == node && node->left == nullptr && node->right == nullptr;
}

}  // namespace

// ---- Deferred reclamation ----

unsigned int pin(rbtdb *db) {
    reclaimer &r = db->reclaim;
    unsigned int s = reader_slot();
    for (;;) {
        omu_uint64_t e = r.epoch.load(std::memory_order_seq_cst);
        unsigned int parity = static_cast<unsigned int>(e & 1);
        r.slots[s].pins[parity].fetch_add(1, std::memory_order_seq_cst);
        // A pin counts for the epoch it was read in only if the epoch has
        // not moved meanwhile: otherwise an advance may have found this
        // count drained already.
        if (r.epoch.load(std::memory_order_seq_cst) == e) return PIN_MARK | (s << 1) | parity;
        r.slots[s].pins[parity].fetch_sub(1, std::memory_order_seq_cst);
    }
}

void pin_again(rbtdb *db, unsigned int code) {
    INSIST((code & PIN_MARK) != 0);
    reclaimer &r = db->reclaim;
    omu_uint64_t old =
        r.slots[(code >> 1) & 0xF].pins[code & 1].fetch_add(1, std::memory_order_seq_cst);
    INSIST((old & ~reclaimer::DRAINING) > 0);
    // Counted after the release began: the release does not know of it.
    if ((old & reclaimer::DRAINING) != 0) r.drain.fetch_add(1, std::memory_order_relaxed);
}

// The last pin of a database whose release began: frees it. Out of line,
// so that the dropping of every other pin carries no buffer for the log
// line in its frame.
[[gnu::noinline, gnu::cold]] static void release_last_pin(rbtdb *db) {
    char buf[1024];
    format_origin(db, buf, sizeof(buf));
    logit(OMU_LOG_DEBUG(1), "calling free_rbtdb(%s)", buf);
    free_rbtdb(db, true, nullptr);
}

void unpin(rbtdb *db, unsigned int code) {
    INSIST((code & PIN_MARK) != 0);
    reclaimer &r = db->reclaim;
    // The database may be gone once the pin is dropped, so any help with
    // reclamation comes first, while the pin still keeps it. Only a pin of
    // the epoch before the current one can be what holds an advance up
    // (and those are few: the lookups under way when the epoch moved).
    if (r.pending.load(std::memory_order_relaxed) && !r.draining.load(std::memory_order_relaxed) &&
        ((r.epoch.load(std::memory_order_relaxed) + 1) & 1) == (code & 1))
        reclaim_poll(db, code);
    omu_uint64_t old =
        r.slots[(code >> 1) & 0xF].pins[code & 1].fetch_sub(1, std::memory_order_acq_rel);
    INSIST((old & ~reclaimer::DRAINING) > 0);
    if ((old & reclaimer::DRAINING) != 0 && r.drain.fetch_sub(1, std::memory_order_acq_rel) == 1)
        release_last_pin(db);
}

void reclaim_poll(rbtdb *db, unsigned int mine) {
    reclaimer &r = db->reclaim;
    if (!r.lock.try_lock()) return;
    // Two moves at most: one frees what was retired two epochs ago, the
    // next what was retired in the epoch just left, when no pin of either
    // is left (besides the caller's own, about to go).
    for (int round = 0; round < 2; round++) {
        omu_uint64_t e = r.epoch.load(std::memory_order_relaxed);
        unsigned int old = static_cast<unsigned int>((e + 1) & 1);
        omu_uint64_t allowed = (mine & PIN_MARK) != 0 && (mine & 1) == old ? 1 : 0;
        if (pins_of(r, old) != allowed) break;
        free_retired(db, old);
        r.epoch.store(e + 1, std::memory_order_seq_cst);
        if (lists_empty(r)) break;
    }
    r.pending.store(!lists_empty(r), std::memory_order_relaxed);
    r.lock.unlock();
}

void retire_node(dns_rbtnode_t *node, void *arg) {
    rbtdb *db = static_cast<rbtdb *>(arg);
    reclaimer &r = db->reclaim;
    if (r.draining.load(std::memory_order_acquire)) {
        dns__rbt_freenode(db->common.mctx, node);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(r.lock);
        unsigned int parity = r.epoch.load(std::memory_order_relaxed) & 1;
        OMU_LINK_INIT(node, deadlink);
        OMU_LIST_APPEND(r.nodes[parity], node, deadlink);
        account_retired(db, dns__rbt_nodesize(node));
    }
    if (is_cache(db)) cache_changed(db);
    reclaim_poll(db, 0);
}

size_t reclaim_held(rbtdb *db) {
    return db->reclaim.held.load(std::memory_order_relaxed);
}

size_t reclaim_peak(rbtdb *db) {
    std::lock_guard<std::mutex> guard(db->reclaim.lock);
    return db->reclaim.held_peak;
}

void reclaim_all(rbtdb *db) {
    reclaimer &r = db->reclaim;
    std::lock_guard<std::mutex> guard(r.lock);
    free_retired(db, 0);
    free_retired(db, 1);
    r.pending.store(false, std::memory_order_relaxed);
}

// ---- Bucket locks ----

[[gnu::noinline]] void bucket_rdlock_wait(rbtdb *db, unsigned int b) {
    nodelock &l = db->node_locks[b];
    bucketslot &s = bucket_slot(db, reader_slot(), b);
    do {
        if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1) s.readers.notify_all();
        l.writer.wait(1, std::memory_order_seq_cst);
        s.readers.fetch_add(1, std::memory_order_seq_cst);
    } while (l.writer.load(std::memory_order_seq_cst) != 0);
}

// ---- Node references ----

unsigned int zone_node_lock_count() {
    static const unsigned int count = [] {
        unsigned int want = 4 * std::thread::hardware_concurrency();
        if (want < ZONE_NODE_LOCK_COUNT_MIN) want = ZONE_NODE_LOCK_COUNT_MIN;
        if (want > 1021) want = 1021;
        auto prime = [](unsigned int n) {
            for (unsigned int d = 2; d * d <= n; d++)
                if (n % d == 0) return false;
            return true;
        };
        while (!prime(want)) want++;
        return want;
    }();
    return count;
}

omu_uint32_t next_init_count() {
    return init_count.fetch_add(1, std::memory_order_relaxed);
}

void new_reference(rbtdb *db, dns_rbtnode_t *node) {
    omu_uint32_t old = node->references.fetch_add(1, std::memory_order_acq_rel);
    INSIST(old + 1 != 0);
    if (old == 0) {
        bucket_refs_add(db, node->locknum, 1);
    }
}

// The caller holds a reference already, so the count cannot be 0 and no
// cleaning can race with the increment: no lock is needed.
void attach_held(dns_rbtnode_t *node) {
    omu_uint32_t old = node->references.fetch_add(1, std::memory_order_relaxed);
    INSIST(old > 0);
    INSIST(old + 1 != 0);
}

void reactivate_node(rbtdb *db, dns_rbtnode_t *node, omu_rwlocktype_t treelocked) {
    unsigned int n = node->locknum;
    bucket_wrlock(db, n);
    new_reference(db, node);
    bool maybe_cleanup = treelocked == omu_rwlocktype_write && !OMU_LIST_EMPTY(db->deadnodes[n]);
    if (OMU_LINK_LINKED(node, deadlink) || maybe_cleanup) {
        if (OMU_LINK_LINKED(node, deadlink)) OMU_LIST_UNLINK(db->deadnodes[n], node, deadlink);
        if (treelocked == omu_rwlocktype_write) cleanup_dead_nodes(db, n);
    }
    bucket_wrunlock(db, n);
}

void cleanup_dead_nodes(rbtdb *db, unsigned int bucketnum) {
    for (int count = 10; count > 0; count--) {
        dns_rbtnode_t *node = OMU_LIST_HEAD(db->deadnodes[bucketnum]);
        if (node == nullptr) break;
        OMU_LIST_UNLINK(db->deadnodes[bucketnum], node, deadlink);
        INSIST(node->references.load() == 0 && node_data(node) == nullptr);
        delete_node(db, node);
    }
}

bool decrement_reference(rbtdb *db, dns_rbtnode_t *node, serial_t least_serial,
                         omu_rwlocktype_t nlock, omu_rwlocktype_t tlock, bool pruning) {
    (void)nlock;

    // The shape of the tree (`down`) may only be read with the tree lock;
    // a node that holds data needs no look at it.
    if (!node->dirty.load() && node_data(node) != nullptr) {
        omu_uint32_t old = node->references.fetch_sub(1, std::memory_order_acq_rel);
        INSIST(old > 0);
        if (old == 1) {
            bucket_refs_add(db, node->locknum, -1);
            return true;
        }
        return false;
    }

    omu_uint32_t old = node->references.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(old > 0);
    // The apex keeps the database's own reference: when the last other
    // holder goes, the node is cleaned as any other, but it stays.
    if (old == 2 && node == db->origin_node) {
        if (node->dirty.load()) {
            if (least_serial == 0) {
                LOCK(&db->lock);
                least_serial = db->least_serial;
                UNLOCK(&db->lock);
            }
            clean_zone_node(db, node, least_serial);
        }
        return false;
    }
    if (old > 1) return false;

    if (node->dirty.load()) {
        if (is_cache(db)) {
            clean_cache_node(db, node);
        } else {
            if (least_serial == 0) {
                LOCK(&db->lock);
                least_serial = db->least_serial;
                UNLOCK(&db->lock);
            }
            clean_zone_node(db, node, least_serial);
        }
    }
    bucket_refs_add(db, node->locknum, -1);
    if (node_data(node) != nullptr) return true;

    bool write_locked;
    if (tlock == omu_rwlocktype_write)
        write_locked = true;
    else if (tlock == omu_rwlocktype_read)
        write_locked = db->tree_lock.tryupgrade();
    else
        write_locked = db->tree_lock.trywrlock();

    bool no_reference = true;
    if (tlock != omu_rwlocktype_none || write_locked) {
        if (node->down != nullptr) {
            // Still a level above other names: it stays in the tree.
        } else if (write_locked && node->references.load() == 0) {
            if (!pruning && only_node_of_level(node) && db->task != nullptr) {
                omu_event_t *ev = omu_event_allocate(db->common.mctx, nullptr, DNS_EVENT_RBTPRUNE,
                                                     prune_tree, node, sizeof(omu_event_t));
                if (ev != nullptr) {
                    new_reference(db, node);
                    dns_db_t *dbp = nullptr;
                    attach(&db->common, &dbp);
                    ev->ev_sender = db;
                    omu_task_send(db->task, &ev);
                    no_reference = false;
                } else {
                    logit(OMU_LOG_INFO, "decrement_reference: failed to allocate pruning event");
                    INSIST(!OMU_LINK_LINKED(node, deadlink));
                    OMU_LIST_APPEND(db->deadnodes[node->locknum], node, deadlink);
                }
            } else {
                if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(1))) {
                    char printname[1024];
                    logit(OMU_LOG_DEBUG(1), "decrement_reference: delete from rbt: %p %s",
                          static_cast<void *>(node),
                          dns_rbt_formatnodename(node, printname, sizeof(printname)));
                }
                delete_node(db, node);
            }
        } else if (node->references.load() == 0) {
            if (!OMU_LINK_LINKED(node, deadlink))
                OMU_LIST_APPEND(db->deadnodes[node->locknum], node, deadlink);
        } else {
            no_reference = false;
        }
    } else if (node->references.load() == 0) {
        // Without the tree lock the node cannot be looked at or removed;
        // the next purge of its bucket deals with it.
        if (!OMU_LINK_LINKED(node, deadlink))
            OMU_LIST_APPEND(db->deadnodes[node->locknum], node, deadlink);
    } else {
        no_reference = false;
    }

    if (write_locked && tlock == omu_rwlocktype_none) db->tree_lock.wrunlock();
    if (write_locked && tlock == omu_rwlocktype_read) db->tree_lock.downgrade();
    return no_reference;
}

// ---- Headers ----

rdatasetheader *new_rdataset(rbtdb *db, omu_mem_t *mctx) {
    (void)db;
    void *p = omu_mem_get(mctx, sizeof(rdatasetheader));
    if (p == nullptr) return nullptr;
    rdatasetheader *h = new (p) rdatasetheader();
    init_rdataset(h);
    return h;
}

void init_rdataset(rdatasetheader *h) {
    OMU_LINK_INIT(h, link);
    h->heap_index = 0;
}

void free_rdataset(rbtdb *db, omu_mem_t *mctx, rdatasetheader *h) {
    unsigned int idx = h->node->locknum;
    // A cache's header that was stored (a new one that lost is neither on
    // the LRU list nor in the heap): readers that keep sets across lookups
    // let their pins go at their next lookup, so that it can be freed soon.
    if (is_cache(db) && (OMU_LINK_LINKED(h, link) || h->heap_index != 0)) cache_changed(db);
    if (OMU_LINK_LINKED(h, link)) {
        INSIST(is_cache(db));
        OMU_LIST_UNLINK(db->rdatasets[idx], h, link);
    }
    if (h->heap_index != 0) omu_heap_delete(db->heaps[idx], h->heap_index);
    h->heap_index = 0;
    if ((h->attributes & HEADER_ATTR_STATCOUNT) != 0 && db->rrsetstats != nullptr)
        dns_rdatasetstats_decrement(db->rrsetstats, stats_type(h));
    h->attributes &= ~HEADER_ATTR_STATCOUNT;
    // Once the database is being released no reader is left: free at once.
    // Otherwise a reader may still hold an rdataset over this header (or
    // its proofs and additional-cache slots): it is retired.
    if (db->reclaim.draining.load(std::memory_order_acquire)) {
        free_header_memory(mctx, h);
        return;
    }
    retire_header(db, h);
}

void clean_stale_headers(rbtdb *db, omu_mem_t *mctx, rdatasetheader *top) {
    rdatasetheader *d = top->down;
    while (d != nullptr) {
        rdatasetheader *next = d->down;
        free_rdataset(db, mctx, d);
        d = next;
    }
    top->down = nullptr;
}

void rollback_node(dns_rbtnode_t *node, serial_t serial) {
    bool make_dirty = false;
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next)
        for (rdatasetheader *d = h; d != nullptr; d = d->down)
            if (d->serial == serial) {
                d->attributes |= HEADER_ATTR_IGNORE;
                make_dirty = true;
            }
    if (make_dirty) node->dirty.store(true);
}

omu_result_t resign_insert(rbtdb *db, unsigned int idx, rdatasetheader *h) {
    INSIST(!is_cache(db));
    INSIST(h->heap_index == 0);
    INSIST(!OMU_LINK_LINKED(h, link));
    return omu_heap_insert(db->heaps[idx], h);
}

void set_ttl(rbtdb *db, rdatasetheader *h, dns_ttl_t newttl) {
    dns_ttl_t oldttl = h->rdh_ttl;
    h->rdh_ttl = newttl;
    if (!is_cache(db) || newttl == oldttl) return;
    cache_changed(db);
    if (h->heap_index == 0) return;
    omu_heap_t *heap = db->heaps[h->node->locknum];
    if (heap == nullptr) return;
    if (newttl < oldttl)
        omu_heap_increased(heap, h->heap_index);
    else
        omu_heap_decreased(heap, h->heap_index);
}

// ---- Wildcard marks ----

omu_result_t add_wildcard_magic(rbtdb *db, const dns_name_t *name) {
    unsigned int n = dns_name_countlabels(name);
    INSIST(n >= 2);
    dns_name_t foundname;
    dns_offsets_t offsets;
    dns_name_init(&foundname, offsets);
    dns_name_getlabelsequence(name, 1, n - 1, &foundname);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbt_addnode(db->tree, &foundname, &node);
    if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) return result;
    if (result == OMU_R_SUCCESS) node->nsec = DNS_RBT_NSEC_PLAIN;
    node->find_callback = 1;
    node->wild.store(true);
    return OMU_R_SUCCESS;
}

omu_result_t add_empty_wildcards(rbtdb *db, const dns_name_t *name) {
    unsigned int n = dns_name_countlabels(name);
    unsigned int l = dns_name_countlabels(&db->common.origin);
    for (unsigned int i = l + 1; i < n; i++) {
        dns_fixedname_t fname;
        dns_name_t *wname = dns_fixedname_initname(&fname);
        dns_name_getlabelsequence(name, n - i, i, wname);
        if (dns_name_iswildcard(wname)) {
            omu_result_t result = add_wildcard_magic(db, wname);
            if (result != OMU_R_SUCCESS) return result;
            dns_rbtnode_t *node = nullptr;
            result = dns_rbt_addnode(db->tree, wname, &node);
            if (result == OMU_R_SUCCESS)
                node->nsec = DNS_RBT_NSEC_PLAIN;
            else if (result != OMU_R_EXISTS)
                return result;
        }
    }
    return OMU_R_SUCCESS;
}

// ---- Node methods ----

void attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    attach_held(as_node(source));
    *targetp = source;
}

void detachnode(dns_db_t *dbarg, dns_dbnode_t **targetp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(targetp != nullptr && *targetp != nullptr);
    dns_rbtnode_t *node = as_node(*targetp);
    *targetp = nullptr;

    // While others hold the node too, the count cannot reach 0 here and
    // no cleaning is due: drop the reference without the bucket lock.
    omu_uint32_t cur = node->references.load(std::memory_order_relaxed);
    // The apex holds one reference for the database: its last other
    // holder takes the slow path, which cleans it.
    const omu_uint32_t floor = node == db->origin_node ? 2 : 1;
    while (cur > floor) {
        if (node->references.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return;
    }

    // In a cache, the last reference of a node that keeps its data and
    // needs no cleaning goes under a shared hold: nothing but the counts
    // changes, and those are atomic. Writers change `dirty`, the data and
    // `exiting` only under the exclusive hold, so the test stays true
    // until the release.
    unsigned int n = node->locknum;
    nodelock &b = db->node_locks[n];
    if (db->shared_buckets) {
        bucket_rdlock(db, n);
        if (!b.exiting && !node->dirty.load() && node_data(node) != nullptr) {
            omu_uint32_t old = node->references.fetch_sub(1, std::memory_order_acq_rel);
            INSIST(old > 0);
            if (old == 1) bucket_refs_add(db, n, -1);
            bucket_rdunlock(db, n);
            return;
        }
        bucket_rdunlock(db, n);
    }

    bool inactive = false;
    bucket_wrlock(db, n);
    if (decrement_reference(db, node, 0, omu_rwlocktype_read, omu_rwlocktype_none, false)) {
        if (b.exiting && bucket_refs(db, n) == 0) inactive = true;
    }
    bucket_wrunlock(db, n);
    if (inactive) {
        bool want_free = false;
        LOCK(&db->lock);
        db->active--;
        if (db->active == 0) want_free = true;
        UNLOCK(&db->lock);
        if (want_free) release_when_unpinned(db);
    }
}

namespace {

omu_result_t expirenode(dns_db_t *dbarg, dns_dbnode_t *nodearg, omu_stdtime_t now) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = as_node(nodearg);
    if (now == 0) omu_stdtime_get(&now);
    bool force_expire = false;
    bool log = omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(2));
    char printname[1024];
    if (db->overmem.load()) {
        omu_uint32_t val;
        omu_random_get(&val);
        // The level below a node changes with deletions under the tree
        // write lock (its root is kept in `down`): read it under the tree.
        db->tree_lock.rdlock();
        bool leaf = node->down == nullptr;
        db->tree_lock.rdunlock();
        force_expire = leaf && val % 4 == 0;
        if (log) {
            dns_rbt_formatnodename(node, printname, sizeof(printname));
            logit(OMU_LOG_DEBUG(2), "overmem cache: %s %s", force_expire ? "FORCE" : "check",
                  printname);
        }
    }
    lock_node(db, node);
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
        if (long_expired(h, now)) {
            if ((h->attributes & HEADER_ATTR_STALE) == 0) cache_changed(db);
            h->attributes |= HEADER_ATTR_STALE;
            node->dirty.store(true);
            if (log) logit(OMU_LOG_DEBUG(2), "overmem cache: stale %s", printname);
        } else if (force_expire) {
            if ((h->attributes & HEADER_ATTR_RETAIN) == 0) {
                set_ttl(db, h, 0);
                h->attributes |= HEADER_ATTR_STALE;
                node->dirty.store(true);
                cache_changed(db);
            } else if (log) {
                logit(OMU_LOG_DEBUG(2), "overmem cache: reprieve by RETAIN() %s", printname);
            }
        } else if (db->overmem.load() && log) {
            logit(OMU_LOG_DEBUG(2), "overmem cache: saved %s", printname);
        }
    }
    unlock_node(db, node);
    return OMU_R_SUCCESS;
}

void printnode(dns_db_t *dbarg, dns_dbnode_t *nodearg, FILE *out) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = as_node(nodearg);
    lock_node(db, node);
    fprintf(out, "node %p, %u references, locknum = %u\n", static_cast<void *>(node),
            node->references.load(), node->locknum);
    if (node_data(node) == nullptr) fprintf(out, "(empty)\n");
    for (rdatasetheader *t = node_data(node); t != nullptr; t = t->next) {
        fprintf(out, "\ttype %u", t->type);
        for (rdatasetheader *d = t; d != nullptr; d = d->down)
            fprintf(out, "%s\tserial = %lu, ttl = %u, trust = %u, attributes = %u, resign = %u\n",
                    d == t ? "" : "\t", static_cast<unsigned long>(d->serial), d->rdh_ttl,
                    static_cast<unsigned int>(d->trust), static_cast<unsigned int>(d->attributes),
                    static_cast<unsigned int>(d->resign));
    }
    unlock_node(db, node);
}

// ---- Loading ----

struct rbtdb_load {
    rbtdb *db;
    omu_stdtime_t now;
    // The node of the main tree that the last set was added to, and its
    // owner's wire form as the loader gave it: loaders hand over the sets
    // of one owner one after the other, and the next set of the same
    // spelling goes to that node without another walk of the tree. Null
    // after any failure (the node may have been taken out again), and
    // always in a cache.
    dns_rbtnode_t *lastnode;
    unsigned int lastlength;
    unsigned char lastname[DNS_NAME_MAXWIRE];
    // The rotation start of the next loaded set. Any start will do, so a
    // load counts on from one value of the shared counter instead of a
    // locked add on it for every set, which waited for the stores into
    // the fresh slab before it (the load's costliest instruction).
    omu_uint32_t nextcount;
    // The free room of the newest load block (see setblock), carved from
    // its start; carveleft 0 before the first block. Whether this load
    // carves is settled at its first set, once the load's size is known.
    unsigned char *carve;
    size_t carveleft;
    enum { CARVE_UNKNOWN, CARVE_YES, CARVE_NO } carving;
    // hashval % node_lock_count without a division, for every new node:
    // the multiplier of the exact remainder by multiplication (as the
    // tree's bucket index does it).
    omu_uint64_t lockmod;
};

inline unsigned int load_locknum(const rbtdb_load *load, omu_uint32_t hashval) {
    return dns__rbt_fastmod(load->lockmod, hashval, load->db->node_lock_count);
}

// Bytes of a load block, and the largest set carved from one: a larger
// set gets a block of its own from the memory context, so that little of
// a block is ever left unused.
constexpr size_t SETBLOCK_SIZE = 1024;
constexpr size_t SETBLOCK_MAXSET = SETBLOCK_SIZE / 4;
constexpr size_t SETBLOCK_ALIGN = alignof(rdatasetheader);
constexpr size_t SETBLOCK_FIRST =
    (sizeof(setblock) + SETBLOCK_ALIGN - 1) & ~(SETBLOCK_ALIGN - 1);

// `size` bytes for a header with its slab: carved from the newest load
// block during a large zone load (the tree carves its nodes then too; a
// small load would leave most of a block unused, and a cache must give
// memory back name by name), else got from the memory context. *carvedp
// tells which.
void *load_setmemory(rbtdb_load *load, size_t size, bool *carvedp) {
    rbtdb *db = load->db;
    *carvedp = false;
    if (__builtin_expect(load->carving == rbtdb_load::CARVE_UNKNOWN, 0))
        load->carving = !is_cache(db) && db->tree->bulk ? rbtdb_load::CARVE_YES
                                                        : rbtdb_load::CARVE_NO;
    if (size > SETBLOCK_MAXSET || load->carving != rbtdb_load::CARVE_YES)
        return omu_mem_get(db->common.mctx, size);
    size = (size + SETBLOCK_ALIGN - 1) & ~(SETBLOCK_ALIGN - 1);
    if (load->carveleft < size) {
        void *p = omu_mem_get(db->common.mctx, SETBLOCK_SIZE);
        if (p == nullptr) return nullptr;
        auto *block = static_cast<setblock *>(p);
        block->next = db->setblocks;
        block->size = SETBLOCK_SIZE;
        db->setblocks = block;
        load->carve = static_cast<unsigned char *>(p) + SETBLOCK_FIRST;
        load->carveleft = SETBLOCK_SIZE - SETBLOCK_FIRST;
    }
    void *p = load->carve;
    load->carve += size;
    load->carveleft -= size;
    *carvedp = true;
    return p;
}

omu_result_t loadnode(rbtdb *db, const dns_name_t *name, dns_rbtnode_t **nodep, bool hasnsec) {
    dns_rbtnode_t *node = nullptr;
    omu_result_t noderesult = dns_rbt_addnode(db->tree, name, &node);
    if (!hasnsec) {
        *nodep = node;
        return noderesult;
    }
    if (noderesult == OMU_R_EXISTS && node->nsec == DNS_RBT_NSEC_HASNSEC) {
        *nodep = node;
        return noderesult;
    }
    if (noderesult != OMU_R_SUCCESS && noderesult != OMU_R_EXISTS) return noderesult;

    dns_rbtnode_t *nsecnode = nullptr;
    omu_result_t nsecresult = dns_rbt_addnode(db->nsec, name, &nsecnode);
    if (nsecresult == OMU_R_SUCCESS) {
        nsecnode->nsec = DNS_RBT_NSEC_NSECTREE;
        node->nsec = DNS_RBT_NSEC_HASNSEC;
        *nodep = node;
        return noderesult;
    }
    if (nsecresult == OMU_R_EXISTS) {
        logit(OMU_LOG_WARNING, "addnode: NSEC node already exists");
        node->nsec = DNS_RBT_NSEC_HASNSEC;
        *nodep = node;
        return noderesult;
    }
    if (noderesult == OMU_R_SUCCESS) {
        omu_result_t tmp = dns_rbt_deletenode(db->tree, node, false);
        if (tmp != OMU_R_SUCCESS)
            logit(OMU_LOG_WARNING,
                  "loading_addrdataset: dns_rbt_deletenode: %s after dns_rbt_addnode(NSEC): %s",
                  omu_result_totext(tmp), omu_result_totext(nsecresult));
    }
    return nsecresult;
}

// Whether a label other than the first of the absolute `name` is "*": only
// then can the name lie below a wildcard that add_empty_wildcards would
// make (most owners of a zone have none, and the full check builds a name
// for each of their suffixes).
bool inner_wildcard(const dns_name_t *name) {
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    p += p[0] + 1;
    while (p < end && p[0] != 0) {
        if (p[0] == 1 && p[1] == '*') return true;
        p += p[0] + 1;
    }
    return false;
}

// The node a loaded set of `type` (covering `covers`) goes to, found or
// made, with the empty wildcards and the wildcard mark its owner needs.
// *nsec3p tells whether it is a node of the NSEC3 tree.
[[gnu::always_inline]] inline omu_result_t loading_node(rbtdb_load *load, const dns_name_t *name, dns_rdatatype_t type,
                          dns_rdatatype_t covers, bool *nsec3p, dns_rbtnode_t **nodep) {
    rbtdb *db = load->db;
    omu_result_t result;

    if (type == 6 /* SOA */ && !is_cache(db) && !dns_name_equal(name, &db->common.origin))
        return DNS_R_NOTZONETOP;

    bool nsec3 = type == KEY_NSEC3 || (type == KEY_RRSIG && covers == KEY_NSEC3);
    *nsec3p = nsec3;
    // The same owner as the set before, spelt the same: its node, its
    // empty wildcards and its wildcard mark are there already. An NSEC set
    // still goes the whole way, for its node in the NSEC tree.
    dns_rbtnode_t *node = nullptr;
    if (!nsec3 && type != KEY_NSEC && load->lastnode != nullptr &&
        name->length == load->lastlength && memcmp(name->ndata, load->lastname, name->length) == 0)
        node = load->lastnode;
    load->lastnode = nullptr;
    if (node != nullptr) {
        if (type == KEY_NS && dns_name_iswildcard(name)) return DNS_R_INVALIDNS;
        *nodep = node;
        return OMU_R_SUCCESS;
    }
    if (!nsec3 && inner_wildcard(name)) {
        result = add_empty_wildcards(db, name);
        if (result != OMU_R_SUCCESS) return result;
    }
    // dns_name_iswildcard, without the call for every new owner.
    if (name->length >= 2 && name->ndata[0] == 1 && name->ndata[1] == '*') {
        if (type == KEY_NS) return DNS_R_INVALIDNS;
        if (type == KEY_NSEC3) return DNS_R_INVALIDNSEC3;
        result = add_wildcard_magic(db, name);
        if (result != OMU_R_SUCCESS) return result;
    }

    if (nsec3) {
        result = dns_rbt_addnode(db->nsec3, name, &node);
        if (result == OMU_R_SUCCESS) node->nsec = DNS_RBT_NSEC_NSEC3;
    } else {
        result = loadnode(db, name, &node, type == KEY_NSEC);
    }
    if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) return result;
    if (result == OMU_R_SUCCESS)
        node->locknum = static_cast<omu_uint16_t>(load_locknum(load, node->hashval));
    *nodep = node;
    return OMU_R_SUCCESS;
}

// Makes the header in front of the new slab `region` and adds it to `node`
// in the load's version. The slab is the database's from here on.
[[gnu::always_inline]] inline omu_result_t loading_addheader(rbtdb_load *load, const dns_name_t *name, dns_rbtnode_t *node,
                               bool nsec3, omu_region_t *region, dns_rdatatype_t type,
                               dns_rdatatype_t covers, dns_ttl_t ttl, dns_trust_t trust,
                               bool resign, omu_uint32_t resigntime,
                               omu_uint16_t attributes = 0) {
    rbtdb *db = load->db;
    // Every field is set below: no clearing of the whole header first.
    rdatasetheader *h = new (region->base) rdatasetheader;
    init_rdataset(h);
    h->rdh_ttl = ttl + load->now;
    h->type = typekey(type, covers);
    h->attributes = attributes;
    h->trust = trust;
    // A file read into a cache was validated by no one: it gets at most
    // answer trust (the loader hands out ultimate trust, which no later
    // answer could ever replace).
    if (is_cache(db) && h->trust > dns_trust_answer) h->trust = dns_trust_answer;
    h->serial = 1;
    h->noqname_ = nullptr;
    h->closest = nullptr;
    h->count.store(load->nextcount++, std::memory_order_relaxed);
    h->additional_auth = nullptr;
    h->additional_glue = nullptr;
    h->last_used = 0;
    h->node = node;
    h->next = nullptr;
    h->down = nullptr;
    if (resign) {
        h->attributes |= HEADER_ATTR_RESIGN;
        h->resign = resigntime;
    } else {
        h->resign = 0;
    }

    omu_result_t result = add(db, node, db->current_version, h, DNS_DBADD_MERGE, true, nullptr, 0);
    if (result == OMU_R_SUCCESS && delegating_type(db, node, type))
        node->find_callback = 1;
    else if (result == DNS_R_UNCHANGED)
        result = OMU_R_SUCCESS;
    // A cache's nodes can be cleaned by other threads between two adds, so
    // only a zone's load remembers its node.
    if (result == OMU_R_SUCCESS && !nsec3 && !is_cache(db) && name->length > 0 &&
        name->length <= sizeof(load->lastname)) {
        load->lastnode = node;
        load->lastlength = name->length;
        memcpy(load->lastname, name->ndata, name->length);
    }
    return result;
}

omu_result_t loading_addrdataset(void *arg, dns_name_t *name, dns_rdataset_t *rdataset) {
    rbtdb_load *load = static_cast<rbtdb_load *>(arg);
    rbtdb *db = load->db;
    bool nsec3 = false;
    dns_rbtnode_t *node = nullptr;
    omu_result_t result =
        loading_node(load, name, rdataset->type, rdataset->covers, &nsec3, &node);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t region;
    if (dns_rdataset_count(rdataset) == 1) {
        // Most sets of a zone hold one record: its slab is laid out at once.
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        // An iteration that disagrees with the count is refused, as the
        // general builder refuses it.
        result = dns_rdataset_first(rdataset);
        if (result != OMU_R_SUCCESS) return result == OMU_R_NOMORE ? OMU_R_FAILURE : result;
        dns_rdataset_current(rdataset, &rdata);
        result = dns_rdataset_next(rdataset);
        if (result != OMU_R_NOMORE) return result == OMU_R_SUCCESS ? OMU_R_FAILURE : result;
        result = dns__rdataslab_fromrdata(&rdata, db->common.mctx, &region, sizeof(rdatasetheader));
    } else {
        result = dns_rdataslab_fromrdataset(rdataset, db->common.mctx, &region,
                                            sizeof(rdatasetheader));
    }
    if (result != OMU_R_SUCCESS) return result;
    return loading_addheader(load, name, node, nsec3, &region, rdataset->type, rdataset->covers,
                             rdataset->ttl, rdataset->trust,
                             (rdataset->attributes & DNS_RDATASETATTR_RESIGN) != 0,
                             rdataset->resign);
}

// A set in wire form: its slab is laid out from the records first, so that
// a set the layout cannot take (records out of order, repeated, or anything
// else the general builder would have to decide) is given back untouched,
// and the caller hands it over as an rdataset, which then meets every rule
// and gives every result the general path gives.
omu_result_t loading_addwire(rbtdb_load *load, const dns_name_t *name, const dns__wireset *set) {
    size_t size = 0;
    if (dns__rdataslab_wiresize(set->records, set->length, set->count, set->rdclass, set->type,
                                sizeof(rdatasetheader), &size) != OMU_R_SUCCESS)
        return OMU_R_NOTIMPLEMENTED;
    bool nsec3 = false;
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = loading_node(load, name, set->type, set->covers, &nsec3, &node);
    if (result != OMU_R_SUCCESS) return result;
    bool carved = false;
    auto *slab = static_cast<unsigned char *>(load_setmemory(load, size, &carved));
    if (slab == nullptr) return OMU_R_NOMEMORY;
    INSIST(dns__rdataslab_wirelayout(set->records, set->count, set->type, slab,
                                     sizeof(rdatasetheader)) == size);
    omu_region_t region = {slab, static_cast<unsigned int>(size)};
    return loading_addheader(load, name, node, nsec3, &region, set->type, set->covers, set->ttl,
                             dns_trust_ultimate, false, 0,
                             carved ? HEADER_ATTR_CARVED : omu_uint16_t{0});
}

// A set of one record, as loading_addrdataset would take an rdataset of it.
omu_result_t loading_addrecord(rbtdb_load *load, const dns_name_t *name, dns_ttl_t ttl,
                               dns_rdatatype_t covers, const dns_rdata_t *rdata, bool resign,
                               omu_uint32_t resigntime) {
    rbtdb *db = load->db;
    bool nsec3 = false;
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = loading_node(load, name, rdata->type, covers, &nsec3, &node);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t region;
    result = dns__rdataslab_fromrdata(rdata, db->common.mctx, &region, sizeof(rdatasetheader));
    if (result != OMU_R_SUCCESS) return result;
    return loading_addheader(load, name, node, nsec3, &region, rdata->type, covers, ttl,
                             dns_trust_ultimate, resign, resigntime);
}

omu_result_t beginload(dns_db_t *dbarg, dns_addrdatasetfunc_t *addp, dns_dbload_t **dbloadp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    void *p = omu_mem_get(db->common.mctx, sizeof(rbtdb_load));
    if (p == nullptr) return OMU_R_NOMEMORY;
    rbtdb_load *load = static_cast<rbtdb_load *>(p);
    load->db = db;
    load->lastnode = nullptr;
    load->lastlength = 0;
    load->nextcount = next_init_count();
    load->carve = nullptr;
    load->carveleft = 0;
    load->carving = rbtdb_load::CARVE_UNKNOWN;
    load->lockmod = dns__rbt_hashmod(db->node_lock_count);
    if (is_cache(db))
        omu_stdtime_get(&load->now);
    else
        load->now = 0;
    LOCK(&db->lock);
    REQUIRE((db->attributes & (RBTDB_STATE_LOADED | RBTDB_STATE_LOADING)) == 0);
    db->attributes |= RBTDB_STATE_LOADING;
    UNLOCK(&db->lock);
    // Lookups that take the tree lock after this see the load begun and
    // use no memo of a cut until it ends.
    db->tree_lock.wrlock();
    db->loading.store(true, std::memory_order_relaxed);
    tree_changed(db);
    db->tree_lock.wrunlock();
    *addp = loading_addrdataset;
    *dbloadp = load;
    return OMU_R_SUCCESS;
}

}  // namespace

void loadhint(dns_db_t *dbarg, omu_uint64_t bytes, dns_masterformat_t format) {
    // Any implementation may come here: look at the generic part first.
    if (dbarg->impmagic != DNS_RBTDB_MAGIC && dbarg->impmagic != DNS_RBTDB64_MAGIC) return;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    // A record takes some 24 bytes of text or 48 of raw form at the least
    // (names with one short record each); a name has one record or more.
    // A table of as many buckets is what growing (at one name per bucket)
    // would reach for that many names, at most one step further, without
    // the walks over every name each growth makes on the way.
    omu_uint64_t names = bytes / (format == dns_masterformat_raw ? 48 : 24);
    constexpr omu_uint64_t LIMIT = omu_uint64_t(1) << 28;
    if (names > LIMIT) names = LIMIT;
    db->tree_lock.wrlock();
    dns__rbt_reserve(db->tree, names);
    // A cache drops names all the time and must get their memory back to
    // keep to its size: its nodes are not carved from blocks.
    if (is_cache(db)) dns__rbt_endbulk(db->tree);
    db->tree_lock.wrunlock();
}

namespace {

omu_result_t endload(dns_db_t *dbarg, dns_dbload_t **dbloadp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(dbloadp != nullptr);
    rbtdb_load *load = static_cast<rbtdb_load *>(*dbloadp);
    REQUIRE(load != nullptr && load->db == db);
    LOCK(&db->lock);
    REQUIRE((db->attributes & RBTDB_STATE_LOADING) != 0);
    REQUIRE((db->attributes & RBTDB_STATE_LOADED) == 0);
    db->attributes &= ~RBTDB_STATE_LOADING;
    db->attributes |= RBTDB_STATE_LOADED;
    UNLOCK(&db->lock);
    // What the load wrote in place is behind a new generation.
    db->tree_lock.wrlock();
    tree_changed(db);
    db->loading.store(false, std::memory_order_relaxed);
    db->tree_lock.wrunlock();
    dns__rbt_endbulk(db->tree);
    if (!is_cache(db) && db->origin_node != nullptr)
        iszonesecure(db, db->current_version, db->origin_node);
    // A database may serve while it loads (or be attached before its end):
    // what it answers changes here without a commit.
    if (!is_cache(db)) dns_answergen_bump();
    omu_mem_put(db->common.mctx, load, sizeof(*load));
    *dbloadp = nullptr;
    return OMU_R_SUCCESS;
}

omu_result_t dump(dns_db_t *dbarg, dns_dbversion_t *version, const char *filename,
                  dns_masterformat_t masterformat) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    return dns_master_dump2(db->common.mctx, dbarg, version, &dns_master_style_default, filename,
                            masterformat);
}

// ---- Accessors ----

unsigned int nodecount(dns_db_t *dbarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    db->tree_lock.rdlock();
    unsigned int n = dns_rbt_nodecount(db->tree);
    db->tree_lock.rdunlock();
    return n;
}

void settask(dns_db_t *dbarg, omu_task_t *task) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    LOCK(&db->lock);
    if (db->task != nullptr) omu_task_detach(&db->task);
    if (task != nullptr) omu_task_attach(task, &db->task);
    UNLOCK(&db->lock);
}

omu_boolean_t ispersistent(dns_db_t *db) {
    (void)db;
    return OMU_FALSE;
}

omu_result_t getoriginnode(dns_db_t *dbarg, dns_dbnode_t **nodep) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    dns_rbtnode_t *onode = db->origin_node;
    if (onode == nullptr) return OMU_R_NOTFOUND;
    // A shared hold is enough for a reference, as in the finds; every
    // answer that adds the zone's name servers comes here.
    rdlock_node(db, onode);
    new_reference(db, onode);
    rdunlock_node(db, onode);
    *nodep = onode;
    return OMU_R_SUCCESS;
}

// ---- Re-signing ----

omu_result_t setsigningtime(dns_db_t *dbarg, dns_rdataset_t *rdataset, omu_stdtime_t resign) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(!is_cache(db));
    REQUIRE(rdataset != nullptr && rdataset->private3 != nullptr && rdataset->private1 == db);
    rdatasetheader *h = slab_header(rdataset->private3);
    omu_result_t result = OMU_R_SUCCESS;
    unsigned int idx = h->node->locknum;
    bucket_wrlock(db, idx);
    omu_stdtime_t old = h->resign;
    h->resign = resign;
    if (h->heap_index != 0) {
        INSIST((h->attributes & HEADER_ATTR_RESIGN) != 0);
        if (resign == 0) {
            omu_heap_delete(db->heaps[idx], h->heap_index);
            h->heap_index = 0;
        } else if (resign_before(resign, old)) {
            omu_heap_increased(db->heaps[idx], h->heap_index);
        } else if (resign_before(old, resign)) {
            omu_heap_decreased(db->heaps[idx], h->heap_index);
        }
    } else if (resign != 0) {
        h->attributes |= HEADER_ATTR_RESIGN;
        result = resign_insert(db, idx, h);
    }
    bucket_wrunlock(db, idx);
    return result;
}

omu_result_t getsigningtime(dns_db_t *dbarg, dns_rdataset_t *rdataset, dns_name_t *foundname) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(!is_cache(db));
    rdatasetheader *found = nullptr;
    unsigned int locknum = 0;
    for (unsigned int i = 0; i < db->node_lock_count; i++) {
        bucket_wrlock(db, i);
        auto *top = static_cast<rdatasetheader *>(omu_heap_element(db->heaps[i], 1));
        if (top == nullptr) {
            bucket_wrunlock(db, i);
            continue;
        }
        if (found == nullptr) {
            found = top;
            locknum = i;
        } else if (resign_before(top->resign, found->resign)) {
            bucket_wrunlock(db, locknum);
            found = top;
            locknum = i;
        } else {
            bucket_wrunlock(db, i);
        }
    }
    if (found == nullptr) return OMU_R_NOTFOUND;
    associate_rdataset(db, found->node, found, 0, rdataset);
    omu_result_t result = OMU_R_SUCCESS;
    if (foundname != nullptr) result = dns_rbt_fullnamefromnode(found->node, foundname);
    bucket_wrunlock(db, locknum);
    return result;
}

void resigned(dns_db_t *dbarg, dns_rdataset_t *rdataset, dns_dbversion_t *versionarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(!is_cache(db));
    REQUIRE(rdataset != nullptr && rdataset->private3 != nullptr);
    version *ver = as_version(versionarg);
    REQUIRE(ver != nullptr && ver->writer);
    rdatasetheader *h = slab_header(rdataset->private3);
    unsigned int idx = h->node->locknum;
    bucket_wrlock(db, idx);
    LOCK(&db->lock);
    REQUIRE(ver == db->future_version);
    new_reference(db, h->node);
    if (h->heap_index != 0) omu_heap_delete(db->heaps[idx], h->heap_index);
    h->heap_index = 0;
    OMU_LIST_APPEND(ver->resigned_list, h, link);
    UNLOCK(&db->lock);
    bucket_wrunlock(db, idx);
}

dns_stats_t *getrrsetstats(dns_db_t *dbarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(is_cache(db));
    return db->rrsetstats;
}

void delete_callback(void *data, void *arg) {
    rbtdb *db = static_cast<rbtdb *>(arg);
    rdatasetheader *current = static_cast<rdatasetheader *>(data);
    unsigned int locknum = current->node->locknum;
    // A database being released has no other user left to lock out.
    bool locked = !db->reclaim.draining.load(std::memory_order_relaxed);
    if (locked) bucket_wrlock(db, locknum);
    while (current != nullptr) {
        rdatasetheader *next = current->next;
        // Older versions hang below each top; they go with it.
        rdatasetheader *d = current->down;
        while (d != nullptr) {
            rdatasetheader *dn = d->down;
            free_rdataset(db, db->common.mctx, d);
            d = dn;
        }
        free_rdataset(db, db->common.mctx, current);
        current = next;
    }
    if (locked) bucket_wrunlock(db, locknum);
}

// ---- Method tables ----

dns_dbmethods_t zone_methods = {
    attach,           detach,           beginload,         endload,      dump,
    currentversion,   newversion,       attachversion,     closeversion, findnode,
    zone_find,        zone_findzonecut, attachnode,        detachnode,   expirenode,
    printnode,        createiterator,   zone_findrdataset, allrdatasets, addrdataset,
    subtractrdataset, deleterdataset,   issecure,          nodecount,    ispersistent,
    overmem,          settask,          getoriginnode,     nullptr,      getnsec3parameters,
    findnsec3node,    setsigningtime,   getsigningtime,    resigned,     isdnssec,
    nullptr,          iscurrentversion,
};

// The cache's own lookups and stores live in rbtdb_cache.cc.
dns_dbmethods_t cache_methods = {
    attach,         detach,
    beginload,      endload,
    dump,           currentversion,
    newversion,     attachversion,
    closeversion,   findnode,
    cache_find,     cache_findzonecut,
    attachnode,     detachnode,
    expirenode,     printnode,
    createiterator, cache_findrdataset,
    allrdatasets,   cache_addrdataset,
    nullptr,        cache_deleterdataset,
    issecure,       nodecount,
    ispersistent,   overmem,
    settask,        getoriginnode,
    nullptr,        nullptr,
    nullptr,        nullptr,
    nullptr,        nullptr,
    isdnssec,       getrrsetstats,
};

omu_result_t create(omu_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                    dns_rdataclass_t rdclass, unsigned int impmagic, serial_t serial_limit,
                    dns_db_t **dbp) {
    REQUIRE(mctx != nullptr && dbp != nullptr && *dbp == nullptr);
    REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
    // The context hands out blocks aligned to 8 bytes only, and the
    // database's per-thread cells must each own a cache line: laid out at
    // an arbitrary address, a cell would share its line with a neighbour's
    // and the first with the current version pointer that every lookup
    // reads. The object goes at a line boundary inside a larger block.
    void *p = omu_mem_get(mctx, RBTDB_BLOCK_SIZE);
    if (p == nullptr) return OMU_R_NOMEMORY;
    rbtdb *db = new (line_align(p)) rbtdb();
    db->self_block = p;
    dns_name_init(&db->common.origin, nullptr);
    db->common.attributes = 0;
    if (type == dns_dbtype_cache) {
        db->common.methods = &cache_methods;
        db->common.attributes |= DNS_DBATTR_CACHE;
        // Lookups on every core meet in the buckets' mutexes: a cache gets
        // as many buckets as a zone (about four per core).
        db->node_lock_count = zone_node_lock_count();
    } else {
        db->common.methods = &zone_methods;
        db->common.attributes |= DNS_DBATTR_VERSIONED;
        if (type == dns_dbtype_stub) db->common.attributes |= DNS_DBATTR_STUB;
        db->node_lock_count = zone_node_lock_count();
    }
    db->common.rdclass = rdclass;
    db->common.mctx = nullptr;
    db->serial_limit = serial_limit;
    INSIST(db->node_lock_count < (1 << 10));

    omu_result_t result = omu_mutex_init(&db->lock);
    if (result != OMU_R_SUCCESS) {
        db->~rbtdb();
        omu_mem_put(mctx, p, RBTDB_BLOCK_SIZE);
        return result;
    }
    unsigned int n = db->node_lock_count;
    auto undo = [&](unsigned int heaps_made) {
        for (unsigned int i = 0; i < heaps_made; i++) omu_heap_destroy(&db->heaps[i]);
        if (db->deadnodes != nullptr) omu_mem_put(mctx, db->deadnodes, n * sizeof(nodelist_t));
        if (db->heaps != nullptr) omu_mem_put(mctx, db->heaps, n * sizeof(omu_heap_t *));
        if (db->rdatasets != nullptr) omu_mem_put(mctx, db->rdatasets, n * sizeof(headerlist_t));
        if (db->rrsetstats != nullptr) dns_stats_detach(&db->rrsetstats);
        if (db->bucket_slots_block != nullptr)
            omu_mem_put(mctx, db->bucket_slots_block, bucket_slots_block_size(n));
        if (db->node_locks != nullptr) {
            for (unsigned int i = 0; i < n; i++) db->node_locks[i].~nodelock();
            omu_mem_put(mctx, db->node_locks_block, node_locks_block_size(n));
        }
        DESTROYLOCK(&db->lock);
        db->~rbtdb();
        omu_mem_put(mctx, p, RBTDB_BLOCK_SIZE);
    };

    // Each bucket's lock on lines of its own, like the database object.
    void *locks = omu_mem_get(mctx, node_locks_block_size(n));
    if (locks == nullptr) {
        undo(0);
        return OMU_R_NOMEMORY;
    }
    db->node_locks_block = locks;
    db->node_locks = static_cast<nodelock *>(line_align(locks));
    for (unsigned int i = 0; i < n; i++) new (&db->node_locks[i]) nodelock();
    // Every lookup, zone or cache, reads under a shared hold.
    db->shared_buckets = true;
    db->bucket_stride = bucket_stride_for(n);
    db->bucket_slots_block = omu_mem_get(mctx, bucket_slots_block_size(n));
    if (db->bucket_slots_block == nullptr) {
        undo(0);
        return OMU_R_NOMEMORY;
    }
    {
        auto addr = reinterpret_cast<uintptr_t>(db->bucket_slots_block);
        db->bucket_slots = reinterpret_cast<bucketslot *>((addr + 63) & ~uintptr_t(63));
        for (unsigned int i = 0; i < READER_SLOTS * db->bucket_stride; i++)
            new (&db->bucket_slots[i]) bucketslot();
    }

    if (is_cache(db)) {
        result = dns_rdatasetstats_create(mctx, &db->rrsetstats);
        if (result != OMU_R_SUCCESS) {
            undo(0);
            return result;
        }
        db->rdatasets = static_cast<headerlist_t *>(omu_mem_get(mctx, n * sizeof(headerlist_t)));
        if (db->rdatasets == nullptr) {
            undo(0);
            return OMU_R_NOMEMORY;
        }
        for (unsigned int i = 0; i < n; i++) OMU_LIST_INIT(db->rdatasets[i]);
    }
    db->heaps = static_cast<omu_heap_t **>(omu_mem_get(mctx, n * sizeof(omu_heap_t *)));
    if (db->heaps == nullptr) {
        undo(0);
        return OMU_R_NOMEMORY;
    }
    for (unsigned int i = 0; i < n; i++) db->heaps[i] = nullptr;
    for (unsigned int i = 0; i < n; i++) {
        result = omu_heap_create(mctx, is_cache(db) ? ttl_sooner : resign_sooner, set_index, 0,
                                 &db->heaps[i]);
        if (result != OMU_R_SUCCESS) {
            undo(i);
            return result;
        }
    }
    db->deadnodes = static_cast<nodelist_t *>(omu_mem_get(mctx, n * sizeof(nodelist_t)));
    if (db->deadnodes == nullptr) {
        undo(n);
        return OMU_R_NOMEMORY;
    }
    for (unsigned int i = 0; i < n; i++) OMU_LIST_INIT(db->deadnodes[i]);
    db->active = n;

    // From here on the release routine gives everything back.
    omu_mem_attach(mctx, &db->common.mctx);
    omu_ondestroy_init(&db->common.ondest);
    db->common.magic = DNS_DB_MAGIC;
    db->common.impmagic = impmagic;
    db->current_version = nullptr;
    db->future_version = nullptr;
    OMU_LIST_INIT(db->open_versions);
    db->references.store(1);

    auto fail = [&](omu_result_t r) {
        db->references.store(0);
        db->reclaim.draining.store(true);
        free_rbtdb(db, false, nullptr);
        return r;
    };
    result = dns_name_dupwithoffsets(origin, mctx, &db->common.origin);
    if (result != OMU_R_SUCCESS) return fail(result);
    result = dns_rbt_create(mctx, delete_callback, db, &db->tree);
    if (result != OMU_R_SUCCESS) return fail(result);
    result = dns_rbt_create(mctx, delete_callback, db, &db->nsec);
    if (result != OMU_R_SUCCESS) return fail(result);
    result = dns_rbt_create(mctx, delete_callback, db, &db->nsec3);
    if (result != OMU_R_SUCCESS) return fail(result);
    // Nodes taken out of the trees wait for the readers that found them.
    for (dns_rbt_t *t : {db->tree, db->nsec, db->nsec3}) {
        t->node_retire = retire_node;
        t->retire_arg = db;
    }
    // Every answer searches the names, few add to them, and each name
    // ahead in a bucket's chain is one more dependent load (in a large zone
    // mostly a cache miss): at most one name per bucket keeps the chains
    // short, for one to three pointers of table per name.
    dns__rbt_setgrowthload(db->tree, 1);

    if (!is_cache(db)) {
        dns_rbtnode_t *node = nullptr;
        result = dns_rbt_addnode(db->tree, &db->common.origin, &node);
        if (result != OMU_R_SUCCESS) {
            INSIST(result != OMU_R_EXISTS);
            return fail(result);
        }
        node->nsec = DNS_RBT_NSEC_PLAIN;
        node->locknum = static_cast<omu_uint16_t>(node->hashval % db->node_lock_count);
        db->origin_node = node;
        // The database keeps its own reference to the apex for its whole
        // life: callers hold the node briefly even in an empty zone, and
        // their last release must not delete a node the database goes on
        // using.
        new_reference(db, node);
    }

    static std::atomic<omu_uint64_t> uids{0};
    db->uid = uids.fetch_add(1, std::memory_order_relaxed) + 1;
    db->attributes = 0;
    db->overmem.store(false);
    db->task = nullptr;
    db->current_serial = 1;
    db->least_serial = 1;
    db->next_serial = 2;
    version *first = allocate_version(mctx, 1, 1, false);
    if (first == nullptr) return fail(OMU_R_NOMEMORY);
    first->secure = dns_db_insecure;
    // The database's own reference keeps its current version: readers
    // count theirs per thread (see refcells).
    version_cells_move(db, first);
    OMU_LIST_APPEND(db->open_versions, first, link);
    db->current_version.store(first);

    *dbp = &db->common;
    return OMU_R_SUCCESS;
}

}  // namespace
}  // namespace dns__rbtdb

omu_result_t dns_rbtdb_create(omu_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                              dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                              void *driverarg, dns_db_t **dbp) {
    (void)argc;
    (void)argv;
    (void)driverarg;
    return dns__rbtdb::create(mctx, origin, type, rdclass, DNS_RBTDB_MAGIC, 0xFFFFFFFFu, dbp);
}

omu_result_t dns_rbtdb64_create(omu_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                                dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                void *driverarg, dns_db_t **dbp) {
    (void)argc;
    (void)argv;
    (void)driverarg;
    return dns__rbtdb::create(mctx, origin, type, rdclass, DNS_RBTDB64_MAGIC,
                              ~dns__rbtdb::serial_t(0), dbp);
}

void dns__rbtdb_loadhint(dns_db_t *db, omu_uint64_t bytes, dns_masterformat_t format) {
    dns__rbtdb::loadhint(db, bytes, format);
}

omu_result_t dns__rbtdb_loadwire(dns_addrdatasetfunc_t add, void *add_private,
                                 const dns_name_t *owner, const dns__wireset *set) {
    REQUIRE(owner != nullptr && set != nullptr);
    // Only the tree database's own load takes a set this way; any other
    // hook (another database, a caller's wrapper) is given rdatasets.
    if (add != dns__rbtdb::loading_addrdataset || add_private == nullptr)
        return OMU_R_NOTIMPLEMENTED;
    return dns__rbtdb::loading_addwire(static_cast<dns__rbtdb::rbtdb_load *>(add_private), owner,
                                       set);
}

omu_result_t dns__rbtdb_loadrecord(dns_addrdatasetfunc_t add, void *add_private,
                                   const dns_name_t *owner, dns_ttl_t ttl, dns_rdatatype_t covers,
                                   const dns_rdata_t *rdata, bool resign,
                                   omu_uint32_t resigntime) {
    REQUIRE(owner != nullptr && rdata != nullptr);
    if (add != dns__rbtdb::loading_addrdataset || add_private == nullptr)
        return OMU_R_NOTIMPLEMENTED;
    return dns__rbtdb::loading_addrecord(static_cast<dns__rbtdb::rbtdb_load *>(add_private), owner,
                                         ttl, covers, rdata, resign, resigntime);
}
