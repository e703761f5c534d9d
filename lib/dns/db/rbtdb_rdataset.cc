// What the tree database hands its users: rdatasets that read their
// records straight out of a stored slab, iterators over the rdatasets of
// one node, and iterators over all nodes in DNSSEC order.
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataslab.h>
#include <dns/result.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "db/db_p.h"
#include "db/rbt_p.h"
#include "db/rbtdb_acache_p.h"
#include "db/rbtdb_p.h"
#include "rdata/rdata_p.h"
#include "rdataset/rdataset_p.h"

namespace dns__rbtdb {

namespace {

inline unsigned int get16(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}
inline unsigned int get32(const unsigned char *p) {
    return (static_cast<unsigned int>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// ---- Rdataset methods ----

// The rdataset's pin (see reclaimer); its records stay readable until
// the pin is dropped.
inline unsigned int pin_of(const dns_rdataset_t *rdataset) {
    return rdataset->privateuint4 >> PIN_SHIFT;
}
inline void set_cursor(dns_rdataset_t *rdataset, unsigned int left) {
    rdataset->privateuint4 = (rdataset->privateuint4 & ~CURSOR_MASK) | left;
}

// Where dns_rdataset_first puts the cursor of a stored set of `count`
// records at `base`: the first offset of the load-order table, or else
// the first record, behind that table.
inline unsigned char *firstentry(const dns_rdataset_t *rdataset, unsigned char *base,
                                 unsigned int count) {
    return (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0 ? base + 2
                                                                   : base + 2 + 4 * count;
}

void rdataset_disassociate(dns_rdataset_t *rdataset) {
    unpin(static_cast<rbtdb *>(rdataset->private1), pin_of(rdataset));
}

omu_result_t rdataset_first(dns_rdataset_t *rdataset) {
    unsigned char *base = static_cast<unsigned char *>(rdataset->private3);
    unsigned int count = get16(base);
    if (count == 0) {
        rdataset->private5 = nullptr;
        return OMU_R_NOMORE;
    }
    set_cursor(rdataset, count - 1);
    rdataset->private5 = firstentry(rdataset, base, count);
    return OMU_R_SUCCESS;
}

omu_result_t rdataset_next(dns_rdataset_t *rdataset) {
    unsigned int count = rdataset->privateuint4 & CURSOR_MASK;
    if (count == 0) return OMU_R_NOMORE;
    set_cursor(rdataset, count - 1);
    unsigned char *raw = static_cast<unsigned char *>(rdataset->private5);
    if ((rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0)
        raw += 4;
    else
        raw += 4 + get16(raw);
    rdataset->private5 = raw;
    return OMU_R_SUCCESS;
}

void rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    unsigned char *raw = static_cast<unsigned char *>(rdataset->private5);
    REQUIRE(raw != nullptr);
    if ((rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0)
        raw = static_cast<unsigned char *>(rdataset->private3) + get32(raw);
    unsigned int length = get16(raw);
    unsigned char *data = raw + 4;
    unsigned int flags = 0;
    if (rdataset->type == 46) {
        if ((*data & DNS_RDATASLAB_OFFLINE) != 0) flags |= DNS_RDATAFLAG_OFFLINE;
        data++;
        length--;
    }
    // What dns_rdata_fromregion does, its checks included, without the
    // call and the region between: every walk of a found set (a
    // referral's name servers, an alias's target, the additional names)
    // reads its records here.
    dns__rdata_setdata(rdata, rdataset->rdclass, rdataset->type, data, length, flags);
}

void rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    pin_again(static_cast<rbtdb *>(source->private1), pin_of(source));
    // Everything but the target's own magic and list link, which come
    // first: copied in one stretch rather than through a saved copy of
    // the whole target.
    static_assert(offsetof(dns_rdataset_t, link) < offsetof(dns_rdataset_t, rdclass));
    constexpr size_t from = offsetof(dns_rdataset_t, rdclass);
    target->methods = source->methods;
    memcpy(reinterpret_cast<unsigned char *>(target) + from,
           reinterpret_cast<const unsigned char *>(source) + from, sizeof(dns_rdataset_t) - from);
    target->privateuint4 = source->privateuint4 & ~CURSOR_MASK;
    target->private5 = nullptr;
}

unsigned int rdataset_count(dns_rdataset_t *rdataset) {
    return get16(static_cast<unsigned char *>(rdataset->private3));
}

extern dns_rdatasetmethods_t rdataset_methods;

omu_result_t getproof(dns_rdataset_t *rdataset, noqname *proof, dns_name_t *name,
                      dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    rbtdb *db = static_cast<rbtdb *>(rdataset->private1);
    auto fill = [&](dns_rdataset_t *r, dns_rdatatype_t type, dns_rdatatype_t covers,
                    unsigned char *slab) {
        pin_again(db, pin_of(rdataset));
        r->methods = &rdataset_methods;
        r->rdclass = db->common.rdclass;
        r->type = type;
        r->covers = covers;
        r->ttl = rdataset->ttl;
        r->trust = rdataset->trust;
        r->private1 = rdataset->private1;
        r->private2 = rdataset->private2;
        r->private3 = slab;
        r->privateuint4 = rdataset->privateuint4 & ~CURSOR_MASK;
        r->private5 = nullptr;
        r->private6 = nullptr;
        r->private7 = nullptr;
    };
    fill(neg, proof->type, 0, proof->neg);
    fill(negsig, 46, proof->type, proof->negsig);
    dns_name_clone(&proof->name, name);
    return OMU_R_SUCCESS;
}

omu_result_t rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                                 dns_rdataset_t *negsig) {
    return getproof(rdataset, static_cast<noqname *>(rdataset->private6), name, neg, negsig);
}

omu_result_t rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                                 dns_rdataset_t *negsig) {
    return getproof(rdataset, static_cast<noqname *>(rdataset->private7), name, neg, negsig);
}

void rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
    rbtdb *db = static_cast<rbtdb *>(rdataset->private1);
    dns_rbtnode_t *node = as_node(rdataset->private2);
    rdatasetheader *h = slab_header(rdataset->private3);
    lock_node(db, node);
    rdataset->trust = trust;
    // A retired header is off its node: nobody else reads it any more.
    if ((h->attributes & HEADER_ATTR_RETIRED) == 0 && h->trust != trust) {
        h->trust = trust;
        if (is_cache(db)) cache_changed(db);
    }
    unlock_node(db, node);
}

void rdataset_expire(dns_rdataset_t *rdataset) {
    rbtdb *db = static_cast<rbtdb *>(rdataset->private1);
    dns_rbtnode_t *node = as_node(rdataset->private2);
    rdatasetheader *h = slab_header(rdataset->private3);
    lock_node(db, node);
    if ((h->attributes & HEADER_ATTR_RETIRED) == 0) {
        set_ttl(db, h, 0);
        h->attributes |= HEADER_ATTR_STALE;
        node->dirty.store(true);
        if (is_cache(db)) cache_changed(db);
        // The rdataset holds no node reference: when nobody does, the
        // node is cleaned now rather than at some later release. Not once
        // the database is being released: what goes then is freed at
        // once, and other rdatasets may still read it; the release itself
        // frees it when the last of them lets go.
        if (node->references.load(std::memory_order_acquire) == 0 &&
            !db->reclaim.draining.load(std::memory_order_acquire)) {
            new_reference(db, node);
            (void)decrement_reference(db, node, 0, omu_rwlocktype_write, omu_rwlocktype_none,
                                      false);
        }
    }
    unlock_node(db, node);
}

dns_rdatasetmethods_t rdataset_methods = {
    rdataset_disassociate,
    rdataset_first,
    rdataset_next,
    rdataset_current,
    rdataset_clone,
    rdataset_count,
    nullptr,
    rdataset_getnoqname,
    nullptr,
    rdataset_getclosest,
    rdataset_getadditional,
    rdataset_setadditional,
    rdataset_putadditional,
    rdataset_settrust,
    rdataset_expire,
};

}  // namespace

}  // namespace dns__rbtdb

bool dns_rbtdb_iszonerdataset(const dns_rdataset_t *rdataset) {
    using namespace dns__rbtdb;
    return rdataset->methods == &rdataset_methods &&
           !is_cache(static_cast<const rbtdb *>(rdataset->private1));
}

bool dns__rbtdb_onerecord(const dns_rdataset_t *rdataset, const unsigned char **data,
                          unsigned int *length) {
    using namespace dns__rbtdb;
    if (rdataset->methods != &rdataset_methods || rdataset->type == 46) return false;
    const unsigned char *base = static_cast<const unsigned char *>(rdataset->private3);
    if (get16(base) != 1) return false;
    // The record as first and current reach it (see there).
    const unsigned char *raw = (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0
                                   ? base + get32(base + 2)
                                   : base + 2 + 4;
    *length = get16(raw);
    *data = raw + 4;
    return true;
}

namespace {

// The `count` records of a stored set from its first, `raw` the place
// dns_rdataset_first gives the cursor: as dns_rdataset_current reads them,
// stepping as dns_rdataset_next steps, the cursor left where the calls
// leave it.
inline void readfrom(dns_rdataset_t *rdataset, unsigned char *base, unsigned char *raw,
                     bool loadorder, dns_rdata_t *rdata, unsigned int count) {
    using namespace dns__rbtdb;
    for (unsigned int i = 0;; i++) {
        unsigned char *record = loadorder ? base + get32(raw) : raw;
        dns_rdata_t *rd = &rdata[i];
        rd->data = record + 4;
        rd->length = get16(record);
        rd->rdclass = rdataset->rdclass;
        rd->type = rdataset->type;
        rd->flags = 0;
        OMU_LINK_INIT(rd, link);
        if (i + 1 == count) break;
        raw += loadorder ? 4 : 4 + get16(raw);
    }
    set_cursor(rdataset, 0);
    rdataset->private5 = raw;
}

}  // namespace

bool dns__rbtdb_readrecords(dns_rdataset_t *rdataset, dns_rdata_t *rdata, unsigned int count) {
    using namespace dns__rbtdb;
    if (rdataset->methods != &rdataset_methods || rdataset->type == 46 || count == 0) return false;
    unsigned char *base = static_cast<unsigned char *>(rdataset->private3);
    const bool loadorder = (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0;
    unsigned char *raw = firstentry(rdataset, base, count);
    // Only from the cursor dns_rdataset_first leaves.
    if (get16(base) != count || rdataset->private5 != raw ||
        (rdataset->privateuint4 & CURSOR_MASK) != count - 1)
        return false;
    readfrom(rdataset, base, raw, loadorder, rdata, count);
    return true;
}

// The records of `rdataset` when it is a stored set of this database of 2
// to `max` records and no signatures (those are read through the cursor):
// its base, and the count in *countp; else null.
static unsigned char *severalstored(dns_rdataset_t *rdataset, unsigned int max,
                                    unsigned int *countp) {
    using namespace dns__rbtdb;
    if (rdataset->methods != &rdataset_methods || rdataset->type == 46) return nullptr;
    unsigned char *base = static_cast<unsigned char *>(rdataset->private3);
    *countp = get16(base);
    return *countp < 2 || *countp > max ? nullptr : base;
}

bool dns__rbtdb_readall(dns_rdataset_t *rdataset, dns_rdata_t *rdata, unsigned int max,
                        unsigned int *countp) {
    using namespace dns__rbtdb;
    unsigned int count;
    unsigned char *base = severalstored(rdataset, max, &count);
    if (base == nullptr) return false;
    // From where dns_rdataset_first puts the cursor.
    const bool loadorder = (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0;
    readfrom(rdataset, base, firstentry(rdataset, base, count), loadorder, rdata, count);
    *countp = count;
    return true;
}

bool dns__rbtdb_storedrecords(dns_rdataset_t *rdataset, unsigned int max,
                              dns__storedrecords *records) {
    using namespace dns__rbtdb;
    unsigned int count;
    unsigned char *base = severalstored(rdataset, max, &count);
    if (base == nullptr) return false;
    const bool loadorder = (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0;
    unsigned char *first = firstentry(rdataset, base, count);
    records->base = base;
    records->first = first;
    records->count = count;
    records->loadorder = loadorder;
    // The cursor on the last record, none left after it.
    unsigned char *last = first;
    if (loadorder) {
        last += 4 * (count - 1);
    } else {
        for (unsigned int i = 1; i < count; i++) last += 4 + get16(last);
    }
    set_cursor(rdataset, 0);
    rdataset->private5 = last;
    return true;
}

namespace dns__rbtdb {

namespace {

// ---- Rdataset iterator ----

struct rbtdb_rdatasetiter {
    dns_rdatasetiter_t common;
    rdatasetheader *current;
};

bool iter_visible(rdatasetheader *top, serial_t serial, omu_stdtime_t now) {
    rdatasetheader *h = visible(top, serial);
    if (h == nullptr || !exists(h)) return false;
    if (now != 0 && now > h->rdh_ttl) return false;
    return true;
}

struct iterstate {
    rbtdb *db;
    dns_rbtnode_t *node;
    serial_t serial;
    omu_stdtime_t now;
};

iterstate iter_state(rbtdb_rdatasetiter *it) {
    iterstate s;
    s.db = reinterpret_cast<rbtdb *>(it->common.db);
    s.node = as_node(it->common.node);
    if (is_cache(s.db)) {
        s.serial = 1;
        s.now = it->common.now;
    } else {
        s.serial = as_version(it->common.version)->serial;
        s.now = 0;
    }
    return s;
}

omu_result_t rdatasetiter_first(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<rbtdb_rdatasetiter *>(iterator);
    iterstate s = iter_state(it);
    // Reading the headers and handing one out (a pin) is what lookups do
    // under the shared hold; writers change the lists only exclusively.
    rdlock_node(s.db, s.node);
    rdatasetheader *top;
    for (top = node_data(s.node); top != nullptr; top = top->next)
        if (iter_visible(top, s.serial, s.now)) break;
    rdunlock_node(s.db, s.node);
    it->current = top;
    return top == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t rdatasetiter_next(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<rbtdb_rdatasetiter *>(iterator);
    if (it->current == nullptr) return OMU_R_NOMORE;
    iterstate s = iter_state(it);
    rdatatype_t type = it->current->type;
    rdatatype_t negtype = keybase(type) == 0 ? typekey(keyext(type), 0) : typekey(0, keybase(type));
    rdlock_node(s.db, s.node);
    rdatasetheader *top;
    for (top = it->current->next; top != nullptr; top = top->next) {
        if (top->type == type || top->type == negtype) continue;
        if (iter_visible(top, s.serial, s.now)) break;
    }
    rdunlock_node(s.db, s.node);
    it->current = top;
    return top == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

void rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
    auto *it = reinterpret_cast<rbtdb_rdatasetiter *>(iterator);
    REQUIRE(it->current != nullptr);
    iterstate s = iter_state(it);
    rdlock_node(s.db, s.node);
    rdatasetheader *h = visible(it->current, s.serial);
    associate_rdataset(s.db, s.node, h != nullptr ? h : it->current, s.now, rdataset);
    rdunlock_node(s.db, s.node);
}

void rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
    auto *it = reinterpret_cast<rbtdb_rdatasetiter *>(*iteratorp);
    dns_db_t *db = it->common.db;
    dns_dbnode_t *node = it->common.node;
    if (it->common.version != nullptr) closeversion(db, &it->common.version, OMU_FALSE);
    it->common.magic = 0;
    *iteratorp = nullptr;
    // The memory is put aside before the node goes: after the database's
    // last detach, the last node reference releases the database itself,
    // which then frees the kept block with it.
    void *expected = nullptr;
    if (!reinterpret_cast<rbtdb *>(db)->spare_rdatasetiter.compare_exchange_strong(
            expected, it, std::memory_order_acq_rel))
        omu_mem_put(db->mctx, it, sizeof(*it));
    detachnode(db, &node);
}

dns_rdatasetitermethods_t rdatasetiter_methods = {
    rdatasetiter_destroy,
    rdatasetiter_first,
    rdatasetiter_next,
    rdatasetiter_current,
};

// ---- Node iterator ----

struct rbtdb_dbiterator {
    dns_dbiterator_t common;
    bool paused;
    bool new_origin;
    omu_rwlocktype_t tree_locked;
    omu_result_t result;
    dns_fixedname_t name;
    dns_fixedname_t origin;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_t nsec3chain;
    dns_rbtnodechain_t *current;
    dns_rbtnode_t *node;
    dns_rbtnode_t *deletions[64];
    int delete_;
    bool nsec3only;
    bool nonsec3;
    omu_uint64_t generation;  // the tree's generation when last paused
    // Whether the iterator holds a reference on `node`. While it holds the
    // tree lock no node can leave the tree (that takes the lock
    // exclusively), so a run of moves takes none; the reference is taken
    // only when the lock is given up (a pause, a flush of deletions), so
    // the node and the place it marks survive until the next move.
    bool held;
};

// The results after which the iterator may start over (first, last) or be
// paused. A seek that found nothing leaves no current node and asks for a
// new start; refusing first, last or pause then would leave the iterator
// stuck for good, and still holding the tree lock.
inline bool may_restart(omu_result_t r) {
    return r == OMU_R_SUCCESS || r == OMU_R_NOMORE || r == OMU_R_NOTFOUND;
}

inline rbtdb *iter_db(rbtdb_dbiterator *it) {
    return reinterpret_cast<rbtdb *>(it->common.db);
}

void resume_iteration(rbtdb_dbiterator *it) {
    REQUIRE(it->paused);
    REQUIRE(it->tree_locked == omu_rwlocktype_none);
    rbtdb *db = iter_db(it);
    db->tree_lock.rdlock();
    it->tree_locked = omu_rwlocktype_read;
    it->paused = false;
    // The tree changed while the iterator was paused: the chain's levels
    // may be stale (a split moves a node one level down). The current node
    // is held, so its name still finds it; rebuild the chain from there.
    if (it->node != nullptr &&
        db->tree_generation.load(std::memory_order_relaxed) != it->generation) {
        dns_fixedname_t fname;
        dns_name_t *name = dns_fixedname_initname(&fname);
        RUNTIME_CHECK(dns_rbt_fullnamefromnode(it->node, name) == OMU_R_SUCCESS);
        dns_rbt_t *tree = it->current == &it->nsec3chain ? db->nsec3 : db->tree;
        dns_rbtnode_t *node = nullptr;
        omu_result_t result = dns_rbt_findnode(tree, name, nullptr, &node, it->current,
                                               DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
        INSIST(result == OMU_R_SUCCESS && node == it->node);
        result = dns_rbtnodechain_current(it->current, dns_fixedname_name(&it->name),
                                          dns_fixedname_name(&it->origin), nullptr);
        INSIST(result == OMU_R_SUCCESS);
    }
}

void reference_iter_node(rbtdb_dbiterator *it) {
    if (it->node == nullptr || it->held) return;
    INSIST(it->tree_locked != omu_rwlocktype_none);
    reactivate_node(iter_db(it), it->node, it->tree_locked);
    it->held = true;
}

// Makes `node` the current node, held by the tree lock alone.
void set_iter_node(rbtdb_dbiterator *it, dns_rbtnode_t *node) {
    INSIST(it->node == nullptr);
    INSIST(it->tree_locked != omu_rwlocktype_none);
    it->node = node;
    it->held = false;
}

void dereference_iter_node(rbtdb_dbiterator *it) {
    dns_rbtnode_t *node = it->node;
    if (node == nullptr) return;
    it->node = nullptr;
    if (!it->held) return;
    it->held = false;
    rbtdb *db = iter_db(it);
    // The drop may delete the node: take its bucket number first.
    unsigned int bucket = node->locknum;
    bucket_wrlock(db, bucket);
    (void)decrement_reference(db, node, 0, omu_rwlocktype_read, it->tree_locked, false);
    bucket_wrunlock(db, bucket);
}

void flush_deletions(rbtdb_dbiterator *it) {
    if (it->delete_ == 0) return;
    rbtdb *db = iter_db(it);
    if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(1)))
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, OMU_LOG_DEBUG(1),
                      "flush_deletions: %d nodes of %u in tree", it->delete_,
                      dns_rbt_nodecount(db->tree));
    bool was_read_locked = it->tree_locked == omu_rwlocktype_read;
    if (was_read_locked) {
        // The drops below may delete nodes: the current one must be held.
        reference_iter_node(it);
        db->tree_lock.rdunlock();
        it->tree_locked = omu_rwlocktype_none;
    }
    db->tree_lock.wrlock();
    it->tree_locked = omu_rwlocktype_write;
    for (int i = 0; i < it->delete_; i++) {
        dns_rbtnode_t *node = it->deletions[i];
        unsigned int bucket = node->locknum;  // the node may be gone after the drop
        bucket_wrlock(db, bucket);
        (void)decrement_reference(db, node, 0, omu_rwlocktype_read, omu_rwlocktype_write, false);
        bucket_wrunlock(db, bucket);
        it->deletions[i] = nullptr;
    }
    it->delete_ = 0;
    db->tree_lock.wrunlock();
    if (was_read_locked) {
        db->tree_lock.rdlock();
        it->tree_locked = omu_rwlocktype_read;
    } else {
        it->tree_locked = omu_rwlocktype_none;
    }
}

void dbiterator_destroy(dns_dbiterator_t **iteratorp) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(*iteratorp);
    rbtdb *db = iter_db(it);
    if (it->tree_locked == omu_rwlocktype_read) {
        db->tree_lock.rdunlock();
        it->tree_locked = omu_rwlocktype_none;
    } else {
        INSIST(it->tree_locked == omu_rwlocktype_none);
    }
    dereference_iter_node(it);
    flush_deletions(it);
    dns_db_t *dbp = nullptr;
    db->common.methods->attach(&db->common, &dbp);
    db->common.methods->detach(&it->common.db);
    dns_rbtnodechain_reset(&it->chain);
    dns_rbtnodechain_reset(&it->nsec3chain);
    it->common.magic = 0;
    omu_mem_put(db->common.mctx, it, sizeof(*it));
    db->common.methods->detach(&dbp);
    *iteratorp = nullptr;
}

// Takes the node the chain stands on as the current node.
omu_result_t take_chain_node(rbtdb_dbiterator *it) {
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbtnodechain_current(it->current, nullptr, nullptr, &node);
    if (result == OMU_R_SUCCESS) set_iter_node(it, node);
    return result;
}

omu_result_t dbiterator_first(dns_dbiterator_t *iterator) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    rbtdb *db = iter_db(it);
    if (!may_restart(it->result)) return it->result;
    if (it->paused) resume_iteration(it);
    dereference_iter_node(it);
    dns_name_t *name = dns_fixedname_name(&it->name);
    dns_name_t *origin = dns_fixedname_name(&it->origin);
    dns_rbtnodechain_reset(&it->chain);
    dns_rbtnodechain_reset(&it->nsec3chain);
    omu_result_t result;
    if (it->nsec3only) {
        it->current = &it->nsec3chain;
        result = dns_rbtnodechain_first(it->current, db->nsec3, name, origin);
    } else {
        it->current = &it->chain;
        result = dns_rbtnodechain_first(it->current, db->tree, name, origin);
        if (result == OMU_R_NOTFOUND && !it->nonsec3) {
            it->current = &it->nsec3chain;
            result = dns_rbtnodechain_first(it->current, db->nsec3, name, origin);
        }
    }
    if (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        result = take_chain_node(it);
        if (result == OMU_R_SUCCESS) it->new_origin = true;
    } else {
        INSIST(result == OMU_R_NOTFOUND);
        result = OMU_R_NOMORE;
    }
    it->result = result;
    return result;
}

omu_result_t dbiterator_last(dns_dbiterator_t *iterator) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    rbtdb *db = iter_db(it);
    if (!may_restart(it->result)) return it->result;
    if (it->paused) resume_iteration(it);
    dereference_iter_node(it);
    dns_name_t *name = dns_fixedname_name(&it->name);
    dns_name_t *origin = dns_fixedname_name(&it->origin);
    dns_rbtnodechain_reset(&it->chain);
    dns_rbtnodechain_reset(&it->nsec3chain);
    omu_result_t result = OMU_R_NOTFOUND;
    if (it->nsec3only) {
        it->current = &it->nsec3chain;
        result = dns_rbtnodechain_last(it->current, db->nsec3, name, origin);
    }
    if (!it->nsec3only && result == OMU_R_NOTFOUND) {
        it->current = &it->chain;
        result = dns_rbtnodechain_last(it->current, db->tree, name, origin);
    }
    if (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        result = take_chain_node(it);
        if (result == OMU_R_SUCCESS) it->new_origin = true;
    } else {
        INSIST(result == OMU_R_NOTFOUND);
        result = OMU_R_NOMORE;
    }
    it->result = result;
    return result;
}

omu_result_t dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *target) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    rbtdb *db = iter_db(it);
    if (it->result != OMU_R_SUCCESS && it->result != OMU_R_NOTFOUND && it->result != OMU_R_NOMORE)
        return it->result;
    if (it->paused) resume_iteration(it);
    dereference_iter_node(it);
    dns_name_t *name = dns_fixedname_name(&it->name);
    dns_name_t *origin = dns_fixedname_name(&it->origin);
    dns_rbtnodechain_reset(&it->chain);
    dns_rbtnodechain_reset(&it->nsec3chain);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result;
    if (it->nsec3only) {
        it->current = &it->nsec3chain;
        result = dns_rbt_findnode(db->nsec3, target, nullptr, &node, it->current,
                                  DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
    } else {
        it->current = &it->chain;
        result = dns_rbt_findnode(db->tree, target, nullptr, &node, it->current,
                                  DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
        if (!it->nonsec3 && result == DNS_R_PARTIALMATCH) {
            dns_rbtnode_t *n3 = nullptr;
            omu_result_t r3 = dns_rbt_findnode(db->nsec3, target, nullptr, &n3, &it->nsec3chain,
                                               DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
            if (r3 == OMU_R_SUCCESS) {
                node = n3;
                it->current = &it->nsec3chain;
                result = r3;
            }
        }
    }
    if (result == OMU_R_SUCCESS) {
        result = dns_rbtnodechain_current(it->current, name, origin, nullptr);
        if (result == OMU_R_SUCCESS) {
            set_iter_node(it, node);
            it->new_origin = true;
        }
    } else if (result == DNS_R_PARTIALMATCH) {
        result = OMU_R_NOTFOUND;
        it->node = nullptr;
    } else {
        it->node = nullptr;
    }
    it->result = result;
    return result;
}

omu_result_t step(rbtdb_dbiterator *it, bool forward) {
    rbtdb *db = iter_db(it);
    REQUIRE(it->node != nullptr);
    if (it->result != OMU_R_SUCCESS) return it->result;
    if (it->paused) resume_iteration(it);
    dns_name_t *name = dns_fixedname_name(&it->name);
    dns_name_t *origin = dns_fixedname_name(&it->origin);
    omu_result_t result = forward ? dns_rbtnodechain_next(it->current, name, origin)
                                  : dns_rbtnodechain_prev(it->current, name, origin);
    if (result == OMU_R_NOMORE && !it->nsec3only && !it->nonsec3) {
        if (forward && it->current == &it->chain) {
            it->current = &it->nsec3chain;
            dns_rbtnodechain_reset(it->current);
            result = dns_rbtnodechain_first(it->current, db->nsec3, name, origin);
            if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
        } else if (!forward && it->current == &it->nsec3chain) {
            it->current = &it->chain;
            dns_rbtnodechain_reset(it->current);
            result = dns_rbtnodechain_last(it->current, db->tree, name, origin);
            if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
        }
    }
    dereference_iter_node(it);
    if (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        it->new_origin = result == DNS_R_NEWORIGIN;
        result = take_chain_node(it);
    }
    it->result = result;
    return result;
}

omu_result_t dbiterator_next(dns_dbiterator_t *iterator) {
    return step(reinterpret_cast<rbtdb_dbiterator *>(iterator), true);
}
omu_result_t dbiterator_prev(dns_dbiterator_t *iterator) {
    return step(reinterpret_cast<rbtdb_dbiterator *>(iterator), false);
}

omu_result_t dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                dns_name_t *name) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    rbtdb *db = iter_db(it);
    dns_rbtnode_t *node = it->node;
    REQUIRE(it->result == OMU_R_SUCCESS);
    REQUIRE(node != nullptr);
    if (it->paused) resume_iteration(it);
    omu_result_t result = OMU_R_SUCCESS;
    if (name != nullptr) {
        dns_name_t *nodename = dns_fixedname_name(&it->name);
        dns_name_t *origin = dns_fixedname_name(&it->origin);
        if (it->common.relative_names) {
            result = dns_name_copy(nodename, name, nullptr);
        } else {
            result = dns_name_concatenate(nodename, origin, name, nullptr);
        }
        if (result != OMU_R_SUCCESS) return result;
        if (it->common.relative_names && it->new_origin) result = DNS_R_NEWORIGIN;
    }
    // The node is in the tree while the tree lock is held; a node that
    // others hold already gains the caller's reference without the bucket
    // lock. A first reference is taken under the bucket's shared hold, as
    // lookups take theirs, unless the node waits on the bucket's dead-node
    // list: taking it off needs the exclusive hold.
    omu_uint32_t refs = node->references.load(std::memory_order_relaxed);
    bool counted = false;
    while (refs > 0 && !counted) {
        INSIST(refs + 1 != 0);
        counted = node->references.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel);
    }
    if (!counted) {
        rdlock_node(db, node);
        if (!OMU_LINK_LINKED(node, deadlink)) {
            new_reference(db, node);
            counted = true;
        }
        rdunlock_node(db, node);
    }
    if (!counted) reactivate_node(db, node, it->tree_locked);
    *nodep = node;

    if (it->common.cleaning && result == OMU_R_SUCCESS) {
        if (it->delete_ == 64) flush_deletions(it);
        omu_result_t expire_result = db->common.methods->expirenode(&db->common, node, 0);
        if (expire_result == OMU_R_SUCCESS && node->down == nullptr) {
            it->deletions[it->delete_++] = node;
            lock_node(db, node);
            attach_held(node);
            unlock_node(db, node);
        }
    }
    return result;
}

omu_result_t dbiterator_pause(dns_dbiterator_t *iterator) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    rbtdb *db = iter_db(it);
    if (!may_restart(it->result)) return it->result;
    if (it->paused) return OMU_R_SUCCESS;
    it->paused = true;
    it->generation = db->tree_generation.load(std::memory_order_relaxed);
    if (it->tree_locked != omu_rwlocktype_none) {
        INSIST(it->tree_locked == omu_rwlocktype_read);
        // Without the tree lock only a reference keeps the node, and with
        // it the way back to this place.
        reference_iter_node(it);
        db->tree_lock.rdunlock();
        it->tree_locked = omu_rwlocktype_none;
    }
    flush_deletions(it);
    return OMU_R_SUCCESS;
}

omu_result_t dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name) {
    auto *it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    if (it->result != OMU_R_SUCCESS) return it->result;
    return dns_name_copy(dns_fixedname_name(&it->origin), name, nullptr);
}

dns_dbiteratormethods_t dbiterator_methods = {
    dbiterator_destroy, dbiterator_first,   dbiterator_last,  dbiterator_seek,   dbiterator_prev,
    dbiterator_next,    dbiterator_current, dbiterator_pause, dbiterator_origin,
};

// ---- Walk of one version ----

// A node iterator's chain and pauses, with the owner name kept from the
// chain's levels (rebuilt only when they change) and each node's sets read
// straight from its headers under one shared hold of its bucket. While the
// tree lock is held no node can leave the tree and a pin keeps every header
// seen readable, so a run of nodes takes no node reference at all.
struct walk {
    dns_dbwalk_t common;
    rbtdb_dbiterator *it;  // position, tree lock, pauses
    version *ver;          // held open
    bool pinned;
    unsigned int pincode;
    bool origin_valid;        // `origin_start` matches the chain's levels
    unsigned int origin_start;  // where the levels' labels begin in `namebuf`
    unsigned int origin_labels;
    unsigned int origin_levels;  // the chain's level count it was built from
    bool loaded;  // `sets` and `owner` are the current node's
    // `offsets` from the owner's own labels on hold the levels' offsets for
    // an owner starting at `offsets_start` with `offsets_own` labels.
    bool origin_offsets;
    unsigned int offsets_start;
    unsigned int offsets_own;
    // A long run holds every bucket shared at once (see walk_holdall).
    bool allheld;
    bool alltried;              // this run tried to (once is enough)
    unsigned int allslot;       // the reader slot the holds are counted in
    unsigned int runnodes;      // nodes loaded since the run began
    // The chain already stands on the next node (see walk_peek), while the
    // iterator's node is still the current one: `here_end` and
    // `here_levels` are the chain's place at the current node.
    bool ahead;
    omu_result_t ahead_result;  // the chain's step to it
    dns_rbtnode_t *here_end;
    unsigned int here_levels;
    unsigned char namebuf[DNS_NAME_MAXWIRE];
    unsigned char origin_pos[DNS_NAME_MAXLABELS];  // where the levels' labels start
    unsigned char offsets[DNS_NAME_MAXLABELS];     // the owner's label offsets
    dns_name_t owner;
    dns_dbwalkset_t *sets;
    unsigned int nsets;
    unsigned int capacity;
    dns_dbwalkset_t inline_sets[8];
};

inline walk *as_walk(dns_dbwalk_t *w) {
    return reinterpret_cast<walk *>(w);
}

// A run of many nodes takes a shared hold of every bucket at once instead
// of one per node: a bucket costs two atomic operations a run, not two a
// node. It never waits while it holds any: a bucket whose writer is
// already waiting or inside makes it give back all it took, and the run
// goes on node by node, as short runs always do. A writer that comes
// later waits for the run's end (the pause), as a writer of the tree
// already waits for the tree lock the run holds.
void walk_releaseall(walk *w) {
    if (!w->allheld) return;
    w->allheld = false;
    rbtdb *db = iter_db(w->it);
    for (unsigned int b = 0; b < db->node_lock_count; b++) {
        bucketslot &s = bucket_slot(db, w->allslot, b);
        if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            db->node_locks[b].writer.load(std::memory_order_seq_cst) != 0)
            s.readers.notify_all();
    }
}

void walk_holdall(walk *w) {
    rbtdb *db = iter_db(w->it);
    w->alltried = true;
    if (!db->shared_buckets) return;
    unsigned int slot = reader_slot();
    for (unsigned int b = 0; b < db->node_lock_count; b++) {
        bucketslot &s = bucket_slot(db, slot, b);
        s.readers.fetch_add(1, std::memory_order_seq_cst);
        if (db->node_locks[b].writer.load(std::memory_order_seq_cst) != 0) {
            // Back off from this one and every one before it.
            if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1) s.readers.notify_all();
            for (unsigned int a = 0; a < b; a++) {
                bucketslot &t = bucket_slot(db, slot, a);
                if (t.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                    db->node_locks[a].writer.load(std::memory_order_seq_cst) != 0)
                    t.readers.notify_all();
            }
            return;
        }
    }
    w->allslot = slot;
    w->allheld = true;
}

// Takes the tree lock back after a pause (the chain is rebuilt when the
// tree changed meanwhile), and a pin for what the run reads.
void walk_resume(walk *w) {
    rbtdb_dbiterator *it = w->it;
    rbtdb *db = iter_db(it);
    if (it->paused) {
        resume_iteration(it);
        w->origin_valid = false;
        w->runnodes = 0;
        w->alltried = false;
    }
    if (!w->pinned) {
        w->pincode = pin(db);
        w->pinned = true;
    }
}

// The chain's level count at the current node, also while it looks ahead.
inline unsigned int walk_levels(const walk *w) {
    return w->ahead ? w->here_levels : w->it->current->level_count;
}

// The chain's step to the next node, taken while the current one is
// loaded and handed out, so that the next node's lines are fetched while
// the caller works: the next node's own lines are asked for here, its
// sets' when the walk moves onto it, before it loads the current one.
// The iterator stays on the current node. A step does nothing to the
// chain but move its end and either add one level or drop some (whose
// entries stay), so the end and the level count give the place back. The
// chain's last node is not looked past: the step from there moves on to
// the NSEC3 names, which the walk's own step does.
void walk_peek(walk *w) {
    dns_rbtnodechain_t *chain = w->it->current;
    w->here_end = chain->end;
    w->here_levels = chain->level_count;
    omu_result_t result = dns_rbtnodechain_next(chain, nullptr, nullptr);
    if (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        w->ahead = true;
        w->ahead_result = result;
        // Its data pointer and its name (behind the node), and the node the
        // step after it goes down to first, if any (its links share the
        // line the step just read).
        dns_rbtnode_t *end = chain->end;
        __builtin_prefetch(&end->data);
        __builtin_prefetch(reinterpret_cast<const char *>(end + 1) + 32);
        dns_rbtnode_t *below = end->down != nullptr ? end->down : end->right;
        if (below != nullptr) __builtin_prefetch(below);
        return;
    }
    chain->end = w->here_end;
    chain->level_count = w->here_levels;
}

// Takes the chain back to the current node.
void walk_unpeek(walk *w) {
    if (!w->ahead) return;
    w->ahead = false;
    dns_rbtnodechain_t *chain = w->it->current;
    chain->end = w->here_end;
    chain->level_count = w->here_levels;
}

// The labels of the levels above the current node, right-aligned in
// `namebuf`: the top level's last.
omu_result_t walk_origin(walk *w) {
    dns_rbtnodechain_t *chain = w->it->current;
    const unsigned int levels = walk_levels(w);
    unsigned int start = DNS_NAME_MAXWIRE;
    unsigned int labels = 0;
    for (unsigned int i = 0; i < levels; i++) {
        dns_rbtnode_t *level = chain->levels[i];
        if (level->namelen > start) return OMU_R_NOSPACE;
        start -= level->namelen;
        std::memcpy(w->namebuf + start, dns__rbtnode_name(level), level->namelen);
        labels += level->offsetlen;
    }
    unsigned int n = 0;
    for (unsigned int p = start; p < DNS_NAME_MAXWIRE; p += w->namebuf[p] + 1u) {
        if (n == labels) return OMU_R_FAILURE;
        w->origin_pos[n++] = static_cast<unsigned char>(p);
    }
    if (n != labels) return OMU_R_FAILURE;
    w->origin_start = start;
    w->origin_labels = labels;
    w->origin_levels = levels;
    w->origin_offsets = false;
    w->origin_valid = true;
    return OMU_R_SUCCESS;
}

// The current node's owner name and its sets in the walked version.
omu_result_t walk_load(walk *w) {
    rbtdb_dbiterator *it = w->it;
    rbtdb *db = iter_db(it);
    dns_rbtnode_t *node = it->node;
    // A step changes the levels only by adding or dropping one; going
    // below the root name does so without a new origin.
    if (!w->origin_valid || w->origin_levels != walk_levels(w)) {
        omu_result_t result = walk_origin(w);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (node->namelen > w->origin_start) return OMU_R_NOSPACE;
    unsigned int start = w->origin_start - node->namelen;
    std::memcpy(w->namebuf + start, dns__rbtnode_name(node), node->namelen);
    // The node's own label offsets, then the levels' from where they now
    // start: the owner carries a full offsets table, which writing it uses.
    unsigned int own = node->offsetlen;
    if (own + w->origin_labels > DNS_NAME_MAXLABELS) return OMU_R_NOSPACE;
    std::memcpy(w->offsets, dns__rbtnode_offsets(node), own);
    // The levels' offsets depend only on where the owner starts and how
    // many labels come before them: a run of owners of one length under
    // one origin keeps them.
    if (!w->origin_offsets || start != w->offsets_start || own != w->offsets_own) {
        for (unsigned int j = 0; j < w->origin_labels; j++)
            w->offsets[own + j] = static_cast<unsigned char>(w->origin_pos[j] - start);
        w->offsets_start = start;
        w->offsets_own = own;
        w->origin_offsets = true;
    }
    w->owner.ndata = w->namebuf + start;
    w->owner.length = DNS_NAME_MAXWIRE - start;
    w->owner.labels = w->origin_labels + own;

    // The sets as the node's rdataset iterator would give them.
    serial_t serial = w->ver->serial;
    unsigned int n = 0;
    omu_result_t result = OMU_R_SUCCESS;
    // Past as many nodes as there are buckets, holding them all is cheaper.
    // Not while the iterator still holds a node reference: dropping it takes
    // the node's bucket exclusively.
    if (!w->allheld && !w->alltried && ++w->runnodes > db->node_lock_count && !it->held)
        walk_holdall(w);
    const bool each = !w->allheld;
    if (each) rdlock_node(db, node);
    rdatasetheader *last = nullptr;
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        if (last != nullptr) {
            rdatatype_t type = last->type;
            rdatatype_t negtype =
                keybase(type) == 0 ? typekey(keyext(type), 0) : typekey(0, keybase(type));
            if (top->type == type || top->type == negtype) continue;
        }
        rdatasetheader *h = visible_existing(top, serial);
        if (h == nullptr) continue;
        last = top;
        if (n == w->capacity) {
            unsigned int capacity = w->capacity * 2;
            auto *sets = static_cast<dns_dbwalkset_t *>(
                omu_mem_get(db->common.mctx, capacity * sizeof(dns_dbwalkset_t)));
            if (sets == nullptr) {
                result = OMU_R_NOMEMORY;
                break;
            }
            std::memcpy(sets, w->sets, n * sizeof(dns_dbwalkset_t));
            if (w->sets != w->inline_sets)
                omu_mem_put(db->common.mctx, w->sets, w->capacity * sizeof(dns_dbwalkset_t));
            w->sets = sets;
            w->capacity = capacity;
        }
        dns_dbwalkset_t *set = &w->sets[n++];
        set->type = keybase(h->type);
        set->covers = keyext(h->type);
        set->ttl = h->rdh_ttl;
        set->slab = header_slab(h);
        set->count = get16(set->slab);
    }
    if (each) rdunlock_node(db, node);
    w->nsets = n;
    w->loaded = result == OMU_R_SUCCESS;
    return result;
}

// The node iterator's forward step (from the names into the NSEC3 names)
// without the relative name and origin it builds: the walk keeps its own.
omu_result_t walk_step(rbtdb_dbiterator *it) {
    rbtdb *db = iter_db(it);
    omu_result_t result = dns_rbtnodechain_next(it->current, nullptr, nullptr);
    if (result == OMU_R_NOMORE && it->current == &it->chain) {
        it->current = &it->nsec3chain;
        dns_rbtnodechain_reset(it->current);
        result = dns_rbtnodechain_first(it->current, db->nsec3, nullptr, nullptr);
        if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
    }
    if (it->held)
        dereference_iter_node(it);
    else
        it->node = nullptr;  // held by the tree lock alone: nothing to give back
    if (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) set_iter_node(it, it->current->end);
    it->result = result == DNS_R_NEWORIGIN ? OMU_R_SUCCESS : result;
    return result;
}

// The step when the chain already looked ahead: the iterator moves onto
// the chain's node.
omu_result_t walk_stepahead(walk *w) {
    rbtdb_dbiterator *it = w->it;
    w->ahead = false;
    if (it->held)
        dereference_iter_node(it);
    else
        it->node = nullptr;
    set_iter_node(it, it->current->end);
    it->result = OMU_R_SUCCESS;
    return w->ahead_result;
}

// Loads the node the iterator stands on, moving on past nodes without
// data in the version. Its sets' lines are asked for first, then the
// chain looks ahead (its misses overlap theirs), then the node is read.
omu_result_t walk_settle(walk *w, omu_result_t result) {
    rbtdb_dbiterator *it = w->it;
    for (;;) {
        if (result == DNS_R_NEWORIGIN) {
            w->origin_valid = false;
            result = OMU_R_SUCCESS;
        }
        if (result != OMU_R_SUCCESS) return result;
        // Only a hint: the pointer is read again under the bucket's hold.
        const char *h = static_cast<const char *>(it->node->data.load(std::memory_order_relaxed));
        if (h != nullptr) {
            // The header, then its slab's count, offsets and first record.
            __builtin_prefetch(h);
            __builtin_prefetch(h + sizeof(rdatasetheader));
            __builtin_prefetch(h + sizeof(rdatasetheader) + 48);
        }
        walk_peek(w);
        result = walk_load(w);
        if (result != OMU_R_SUCCESS || w->nsets > 0) return result;
        result = w->ahead ? walk_stepahead(w) : walk_step(it);
    }
}

omu_result_t walk_first(walk *w) {
    rbtdb_dbiterator *it = w->it;
    w->loaded = false;
    walk_unpeek(w);
    walk_resume(w);
    w->origin_valid = false;
    omu_result_t result = dbiterator_first(&it->common);
    return walk_settle(w, result == OMU_R_SUCCESS ? DNS_R_NEWORIGIN : result);
}

omu_result_t walk_next(walk *w) {
    rbtdb_dbiterator *it = w->it;
    REQUIRE(it->node != nullptr && it->result == OMU_R_SUCCESS);
    w->loaded = false;
    walk_resume(w);
    return walk_settle(w, w->ahead ? walk_stepahead(w) : walk_step(it));
}

void walk_pause(walk *w) {
    rbtdb *db = iter_db(w->it);
    w->loaded = false;
    // Before the iterator's pause, which may hold a bucket exclusively and
    // keeps the iterator's node: the chain must stand on it again.
    walk_releaseall(w);
    walk_unpeek(w);
    if (w->pinned) {
        w->pinned = false;
        unpin(db, w->pincode);
    }
    (void)dbiterator_pause(&w->it->common);
}

}  // namespace

// ---- Association ----

void associate_rdataset(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *h, omu_stdtime_t now,
                        dns_rdataset_t *rdataset) {
    if (rdataset == nullptr) return;
    INSIST(rdataset->methods == nullptr);
    rdataset->methods = &rdataset_methods;
    rdataset->rdclass = db->common.rdclass;
    rdataset->type = keybase(h->type);
    rdataset->covers = keyext(h->type);
    // A cache header handed out by a lookup that decided on it before
    // another thread expired it shows a TTL of 0, not a wrapped one.
    rdataset->ttl = h->rdh_ttl > now ? h->rdh_ttl - now : 0;
    rdataset->trust = h->trust;
    if ((h->attributes & HEADER_ATTR_NXDOMAIN) != 0)
        rdataset->attributes |= DNS_RDATASETATTR_NXDOMAIN;
    if ((h->attributes & HEADER_ATTR_OPTOUT) != 0) rdataset->attributes |= DNS_RDATASETATTR_OPTOUT;
    rdataset->private1 = db;
    rdataset->private2 = node;
    rdataset->private3 = header_slab(h);
    // The rotation start advances with every hand-out of a set so that
    // successive answers from it start at successive records. The step
    // is counted per thread (in a small table by header), not in the
    // header: a hot set of several records would otherwise have every
    // reader write the header's line, which every other core reading it
    // must then fetch again. A set of one record has one order whatever
    // the start, so it counts nothing.
    omu_uint32_t count = h->count.load(std::memory_order_relaxed);
    if (get16(header_slab(h)) > 1) {
        thread_local omu_uint32_t steps[64];
        auto slot = static_cast<unsigned int>(
            (reinterpret_cast<uintptr_t>(h) * 0x9E3779B97F4A7C15ull) >> 58);
        count += steps[slot]++;
    }
    rdataset->count = count == 0xFFFFFFFFu ? 0 : count;
    // A pin, not a node reference: the lookup writes only its own slot's
    // line, and the header stays readable until the rdataset lets go.
    rdataset->privateuint4 = pin(db) << PIN_SHIFT;
    rdataset->private5 = nullptr;
    rdataset->private6 = h->noqname_;
    if (h->noqname_ != nullptr) rdataset->attributes |= DNS_RDATASETATTR_NOQNAME;
    rdataset->private7 = h->closest;
    if (h->closest != nullptr) rdataset->attributes |= DNS_RDATASETATTR_CLOSEST;
    if ((h->attributes & HEADER_ATTR_RESIGN) != 0) {
        rdataset->attributes |= DNS_RDATASETATTR_RESIGN;
        rdataset->resign = h->resign;
    } else {
        rdataset->resign = 0;
    }
}

omu_result_t createiterator(dns_db_t *dbarg, unsigned int options, dns_dbiterator_t **iteratorp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE((options & (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3)) != (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3));
    void *p = omu_mem_get(db->common.mctx, sizeof(rbtdb_dbiterator));
    if (p == nullptr) return OMU_R_NOMEMORY;
    auto *it = new (p) rbtdb_dbiterator();
    it->common.methods = &dbiterator_methods;
    it->common.db = nullptr;
    db->common.methods->attach(dbarg, &it->common.db);
    it->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
    it->common.magic = DNS_DBITERATOR_MAGIC;
    it->common.cleaning = OMU_FALSE;
    it->paused = true;
    it->generation = db->tree_generation.load(std::memory_order_relaxed);
    it->new_origin = false;
    it->tree_locked = omu_rwlocktype_none;
    it->result = OMU_R_SUCCESS;
    dns_fixedname_init(&it->name);
    dns_fixedname_init(&it->origin);
    dns_rbtnodechain_init(&it->chain, db->common.mctx);
    dns_rbtnodechain_init(&it->nsec3chain, db->common.mctx);
    it->node = nullptr;
    it->held = false;
    it->delete_ = 0;
    for (auto &d : it->deletions) d = nullptr;
    it->nsec3only = (options & DNS_DB_NSEC3ONLY) != 0;
    it->nonsec3 = (options & DNS_DB_NONSEC3) != 0;
    it->current = it->nsec3only ? &it->nsec3chain : &it->chain;
    *iteratorp = &it->common;
    return OMU_R_SUCCESS;
}

void free_spare_rdatasetiter(rbtdb *db) {
    void *p = db->spare_rdatasetiter.exchange(nullptr, std::memory_order_acq_rel);
    if (p != nullptr) omu_mem_put(db->common.mctx, p, sizeof(rbtdb_rdatasetiter));
}

omu_result_t allrdatasets(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *versionarg,
                          omu_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = as_node(nodearg);
    void *p = db->spare_rdatasetiter.exchange(nullptr, std::memory_order_acq_rel);
    if (p == nullptr) p = omu_mem_get(db->common.mctx, sizeof(rbtdb_rdatasetiter));
    if (p == nullptr) return OMU_R_NOMEMORY;
    auto *it = new (p) rbtdb_rdatasetiter();
    dns_dbversion_t *ver = nullptr;
    if (!is_cache(db)) {
        now = 0;
        if (versionarg == nullptr) {
            currentversion(dbarg, &ver);
        } else {
            version *v = as_version(versionarg);
            omu_uint32_t old = v->references.fetch_add(1);
            INSIST(old >= 1);
            ver = v;
        }
    } else {
        if (now == 0) omu_stdtime_get(&now);
    }
    it->common.magic = DNS_RDATASETITER_MAGIC;
    it->common.methods = &rdatasetiter_methods;
    it->common.db = dbarg;
    it->common.node = node;
    it->common.version = ver;
    it->common.now = now;
    it->current = nullptr;
    attach_held(node);
    *iteratorp = &it->common;
    return OMU_R_SUCCESS;
}

}  // namespace dns__rbtdb

// ---- The walk's entry points ----

omu_result_t dns__rbtdb_walkcreate(dns_db_t *dbarg, dns_dbversion_t *versionarg,
                                   dns_dbwalk_t **walkp) {
    using namespace dns__rbtdb;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (is_cache(db)) return OMU_R_NOTIMPLEMENTED;
    void *p = omu_mem_get(db->common.mctx, sizeof(walk));
    if (p == nullptr) return OMU_R_NOMEMORY;
    auto *w = new (p) walk();
    dns_dbiterator_t *iterator = nullptr;
    omu_result_t result = createiterator(dbarg, 0, &iterator);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(db->common.mctx, p, sizeof(walk));
        return result;
    }
    w->it = reinterpret_cast<rbtdb_dbiterator *>(iterator);
    dns_dbversion_t *ver = nullptr;
    if (versionarg == nullptr)
        currentversion(dbarg, &ver);
    else
        attachversion(dbarg, versionarg, &ver);
    w->ver = as_version(ver);
    w->pinned = false;
    w->origin_valid = false;
    w->loaded = false;
    w->allheld = false;
    w->alltried = false;
    w->allslot = 0;
    w->runnodes = 0;
    w->origin_offsets = false;
    w->offsets_start = 0;
    w->offsets_own = 0;
    w->ahead = false;
    w->ahead_result = OMU_R_SUCCESS;
    w->here_end = nullptr;
    w->here_levels = 0;
    w->sets = w->inline_sets;
    w->nsets = 0;
    w->capacity = sizeof(w->inline_sets) / sizeof(w->inline_sets[0]);
    dns_name_init(&w->owner, w->offsets);
    w->owner.attributes = DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_READONLY;
    w->common.db = nullptr;
    db->common.methods->attach(dbarg, &w->common.db);
    w->common.magic = DNS_DBWALK_MAGIC;
    *walkp = &w->common;
    return OMU_R_SUCCESS;
}

namespace dns__rbtdb {
namespace {
// The node a move reached, handed to the caller when the move succeeded.
omu_result_t walk_handout(walk *w, omu_result_t result, const dns_name_t **owner,
                          const dns_dbwalkset_t **sets, unsigned int *count) {
    if (result == OMU_R_SUCCESS) {
        *owner = &w->owner;
        *sets = w->sets;
        *count = w->nsets;
    }
    return result;
}
}  // namespace
}  // namespace dns__rbtdb

omu_result_t dns__rbtdb_walkfirst(dns_dbwalk_t *walkarg, const dns_name_t **owner,
                                  const dns_dbwalkset_t **sets, unsigned int *count) {
    using namespace dns__rbtdb;
    walk *w = as_walk(walkarg);
    return walk_handout(w, walk_first(w), owner, sets, count);
}

omu_result_t dns__rbtdb_walknext(dns_dbwalk_t *walkarg, const dns_name_t **owner,
                                 const dns_dbwalkset_t **sets, unsigned int *count) {
    using namespace dns__rbtdb;
    walk *w = as_walk(walkarg);
    return walk_handout(w, walk_next(w), owner, sets, count);
}

void dns__rbtdb_walkcurrent(dns_dbwalk_t *walkarg, const dns_name_t **owner,
                            const dns_dbwalkset_t **sets, unsigned int *count) {
    using namespace dns__rbtdb;
    walk *w = as_walk(walkarg);
    REQUIRE(w->it->node != nullptr && w->it->result == OMU_R_SUCCESS);
    if (!w->loaded) {
        // After a pause: the same node again, its sets read anew (the
        // version sees the same ones, so they fit the array they filled).
        walk_resume(w);
        RUNTIME_CHECK(walk_load(w) == OMU_R_SUCCESS);
    }
    *owner = &w->owner;
    *sets = w->sets;
    *count = w->nsets;
}

void dns__rbtdb_walkpause(dns_dbwalk_t *walk) {
    dns__rbtdb::walk_pause(dns__rbtdb::as_walk(walk));
}

void dns__rbtdb_walkdestroy(dns_dbwalk_t **walkp) {
    using namespace dns__rbtdb;
    walk *w = as_walk(*walkp);
    *walkp = nullptr;
    rbtdb *db = reinterpret_cast<rbtdb *>(w->common.db);
    walk_releaseall(w);
    if (w->pinned) {
        w->pinned = false;
        unpin(db, w->pincode);
    }
    dns_dbiterator_t *iterator = &w->it->common;
    dbiterator_destroy(&iterator);
    dns_dbversion_t *ver = w->ver;
    closeversion(&db->common, &ver, OMU_FALSE);
    if (w->sets != w->inline_sets)
        omu_mem_put(db->common.mctx, w->sets, w->capacity * sizeof(dns_dbwalkset_t));
    w->common.magic = 0;
    dns_db_t *dbp = w->common.db;
    w->~walk();
    omu_mem_put(db->common.mctx, w, sizeof(walk));
    db->common.methods->detach(&dbp);
}
