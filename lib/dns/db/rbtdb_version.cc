// Versions of the tree database: one writer and many readers, commit and
// rollback, the change records that say which nodes to clean once no
// reader can see their older data, and each version's security state and
// NSEC3 parameters.
#include <dns/answergen.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include <cstring>
#include <new>

#include "db/rbtdb_p.h"

namespace dns__rbtdb {

version *allocate_version(omu_mem_t *mctx, serial_t serial, unsigned int references, bool writer) {
    void *p = omu_mem_get(mctx, sizeof(version));
    if (p == nullptr) return nullptr;
    version *v = new (p) version();
    v->serial = serial;
    v->references.store(references);
    v->writer = writer;
    v->commit_ok = false;
    OMU_LIST_INIT(v->changed_list);
    OMU_LIST_INIT(v->resigned_list);
    OMU_LINK_INIT(v, link);
    v->secure = dns_db_insecure;
    v->havensec3 = false;
    v->hash = static_cast<dns_hash_t>(0);
    v->flags = 0;
    v->iterations = 0;
    v->salt_length = 0;
    memset(v->salt, 0, sizeof(v->salt));
    return v;
}

void free_version(omu_mem_t *mctx, version *v) {
    INSIST(OMU_LIST_EMPTY(v->changed_list));
    v->~version();
    omu_mem_put(mctx, v, sizeof(*v));
}

changed *add_changed(rbtdb *db, version *ver, dns_rbtnode_t *node) {
    changed *c = static_cast<changed *>(omu_mem_get(db->common.mctx, sizeof(changed)));
    LOCK(&db->lock);
    REQUIRE(ver->writer);
    if (c != nullptr) {
        // The caller holds a reference and the bucket lock.
        attach_held(node);
        c->node = node;
        c->dirty = false;
        OMU_LINK_INIT(c, link);
        OMU_LIST_APPEND(ver->changed_list, c, link);
    } else {
        ver->commit_ok = false;
    }
    UNLOCK(&db->lock);
    return c;
}

namespace {

void make_least_version(rbtdb *db, version *ver, changedlist_t *cleanup) {
    db->least_serial = ver->serial;
    *cleanup = ver->changed_list;
    OMU_LIST_INIT(ver->changed_list);
}

void append_list(changedlist_t *to, changedlist_t *from) {
    changed *c;
    while ((c = OMU_LIST_HEAD(*from)) != nullptr) {
        OMU_LIST_UNLINK(*from, c, link);
        OMU_LIST_APPEND(*to, c, link);
    }
}

void cleanup_nondirty(version *ver, changedlist_t *cleanup) {
    changed *c, *next;
    for (c = OMU_LIST_HEAD(ver->changed_list); c != nullptr; c = next) {
        next = OMU_LIST_NEXT(c, link);
        if (!c->dirty) {
            OMU_LIST_UNLINK(ver->changed_list, c, link);
            OMU_LIST_APPEND(*cleanup, c, link);
        }
    }
}

omu_uint16_t get16(const unsigned char *p) {
    return static_cast<omu_uint16_t>((p[0] << 8) | p[1]);
}

// The NSEC3 parameters of the origin as the version sees them.
void setnsec3parameters(rbtdb *db, version *ver) {
    db->tree_lock.rdlock();
    ver->havensec3 = false;
    dns_rbtnode_t *node = db->origin_node;
    lock_node(db, node);
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        rdatasetheader *h = visible(top, ver->serial);
        if (h == nullptr || !exists(h) || h->type != KEY_NSEC3PARAM) continue;
        unsigned char *raw = header_slab(h);
        unsigned int count = get16(raw);
        raw += 2 + 4 * count;
        while (count-- > 0) {
            unsigned int length = get16(raw);
            const unsigned char *d = raw + 4;
            raw += 4 + length;
            // Hash algorithm, flags, iterations, salt length, salt.
            if (length < 5 || length < 5u + d[4]) continue;
            unsigned int hash = d[0];
            if (hash != 245 && hash != dns_hash_sha1) continue;
            if (d[1] != 0) continue;
            ver->hash = static_cast<dns_hash_t>(hash);
            ver->flags = d[1];
            ver->iterations = get16(d + 2);
            ver->salt_length = d[4];
            memcpy(ver->salt, d + 5, d[4]);
            ver->havensec3 = true;
            if (hash != 245) break;
        }
        break;
    }
    unlock_node(db, node);
    db->tree_lock.rdunlock();
}

// A DNSKEY whose flags say zone key (and not "no key") with protocol
// DNSSEC or ALL.
bool iszonekey(const dns_rdata_t *rdata) {
    if (rdata->length < 4) return false;
    unsigned int flags = get16(rdata->data);
    unsigned int proto = rdata->data[2];
    if ((flags & 0x8000) != 0) return false;
    if ((flags & 0x0300) != 0x0100) return false;
    return proto == 3 || proto == 255;
}

}  // namespace

void iszonesecure(rbtdb *db, version *ver, dns_rbtnode_t *origin) {
    dns_db_t *dbp = &db->common;
    dns_rdataset_t keyset, nsecset, signsecset;
    dns_rdataset_init(&keyset);
    bool haszonekey = false;
    omu_result_t result = zone_findrdataset(dbp, origin, ver, 48, 0, 0, &keyset, nullptr);
    if (result == OMU_R_SUCCESS) {
        for (result = dns_rdataset_first(&keyset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&keyset)) {
            dns_rdata_t keyrdata = DNS_RDATA_INIT;
            dns_rdataset_current(&keyset, &keyrdata);
            if (iszonekey(&keyrdata)) {
                haszonekey = true;
                break;
            }
        }
        dns_rdataset_disassociate(&keyset);
    }
    if (!haszonekey) {
        ver->secure = dns_db_insecure;
        ver->havensec3 = false;
        return;
    }
    dns_rdataset_init(&nsecset);
    dns_rdataset_init(&signsecset);
    bool hasnsec = false;
    result = zone_findrdataset(dbp, origin, ver, 47, 0, 0, &nsecset, &signsecset);
    if (result == OMU_R_SUCCESS) {
        if (dns_rdataset_isassociated(&signsecset)) {
            hasnsec = true;
            dns_rdataset_disassociate(&signsecset);
        }
        dns_rdataset_disassociate(&nsecset);
    }
    setnsec3parameters(db, ver);
    ver->secure = ver->havensec3 || hasnsec ? dns_db_secure : dns_db_insecure;
}

void version_cells_move(rbtdb *db, version *to) {
    version *from = db->cell_version;
    if (from != nullptr) {
        // The database's reference still holds `from` (its commit closes
        // it after this), so the total is at least 1.
        omu_int64_t sum = db->cells.take(&refcells::slot::verrefs);
        omu_int64_t total = omu_int64_t(from->references.load()) + sum;
        INSIST(total >= 1 && total <= omu_int64_t(UINT32_MAX));
        from->references.fetch_add(omu_uint32_t(sum), std::memory_order_acq_rel);
        from->percell.store(false, std::memory_order_relaxed);
    }
    db->cell_version = to;
    if (to != nullptr) to->percell.store(true, std::memory_order_relaxed);
}

void currentversion(dns_db_t *dbarg, dns_dbversion_t **versionp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    // The database's own reference keeps the current version until a
    // commit has passed the gate's write side (closeversion), so the count
    // taken under the read side is never the first.
    treelock &gate = refs_gate();
    gate.rdlock();
    version *v = db->current_version.load(std::memory_order_acquire);
    if (v->percell.load(std::memory_order_relaxed)) {
        db->cells.mine().verrefs.fetch_add(1, std::memory_order_relaxed);
    } else {
        omu_uint32_t old = v->references.fetch_add(1, std::memory_order_relaxed);
        INSIST(old > 0);
    }
    gate.rdunlock();
    *versionp = v;
}

bool iscurrentversion(dns_db_t *dbarg, dns_dbversion_t *versionarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    // The caller's reference keeps `versionarg` from going, so its address
    // names no other version while compared.
    return db->current_version.load(std::memory_order_acquire) == as_version(versionarg);
}

omu_result_t newversion(dns_db_t *dbarg, dns_dbversion_t **versionp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    REQUIRE(db->future_version == nullptr);
    LOCK(&db->lock);
    RUNTIME_CHECK(db->next_serial != 0 && db->next_serial <= db->serial_limit);
    version *v = allocate_version(db->common.mctx, db->next_serial, 1, true);
    if (v != nullptr) {
        v->commit_ok = true;
        v->secure = db->current_version.load()->secure;
        v->havensec3 = db->current_version.load()->havensec3;
        if (v->havensec3) {
            v->flags = db->current_version.load()->flags;
            v->iterations = db->current_version.load()->iterations;
            v->hash = db->current_version.load()->hash;
            v->salt_length = db->current_version.load()->salt_length;
            memcpy(v->salt, db->current_version.load()->salt, v->salt_length);
        }
        db->next_serial++;
        db->future_version = v;
    }
    UNLOCK(&db->lock);
    if (v == nullptr) return OMU_R_NOMEMORY;
    *versionp = v;
    return OMU_R_SUCCESS;
}

void attachversion(dns_db_t *dbarg, dns_dbversion_t *source, dns_dbversion_t **targetp) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    version *v = as_version(source);
    treelock &gate = refs_gate();
    gate.rdlock();
    if (v->percell.load(std::memory_order_relaxed)) {
        db->cells.mine().verrefs.fetch_add(1, std::memory_order_relaxed);
    } else {
        omu_uint32_t refs = v->references.fetch_add(1) + 1;
        INSIST(refs > 1);
    }
    gate.rdunlock();
    *targetp = v;
}

void closeversion(dns_db_t *dbarg, dns_dbversion_t **versionp, omu_boolean_t commit) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    version *ver = as_version(*versionp);
    changedlist_t cleanup;
    headerlist_t resigned;
    OMU_LIST_INIT(cleanup);
    OMU_LIST_INIT(resigned);
    bool rollback = false;
    version *cleanup_version = nullptr;
    dns_dbversion_t *superseded = nullptr;

    treelock &gate = refs_gate();
    gate.rdlock();
    if (ver->percell.load(std::memory_order_relaxed)) {
        // The current version: the database's reference keeps it, so
        // this is not the last. The fold at the next commit acquires what
        // this holder wrote.
        db->cells.mine().verrefs.fetch_sub(1, std::memory_order_release);
        gate.rdunlock();
        INSIST(!commit || !ver->writer);
        *versionp = nullptr;
        return;
    }
    omu_uint32_t refs = ver->references.fetch_sub(1) - 1;
    gate.rdunlock();
    if (refs > 0) {
        if (commit) {
            LOCK(&db->lock);
            INSIST(!ver->writer);
            UNLOCK(&db->lock);
        }
        *versionp = nullptr;
        return;
    }

    // The security state of a committed version is worked out while the
    // version is still the writer's alone: once it is current, readers
    // read it without any lock of the writer's.
    if (ver->writer && commit && !is_cache(db)) iszonesecure(db, ver, db->origin_node);

    LOCK(&db->lock);
    serial_t serial = ver->serial;
    bool writer = ver->writer;
    if (writer) {
        if (commit) {
            INSIST(ver->commit_ok);
            INSIST(ver == db->future_version);
            // The database's reference on the superseded version is kept
            // until lookups that read it without a reference of their own
            // are done (below): until then it stays open, so neither the
            // least serial nor the cleaning passes it.
            superseded = db->current_version;
            cleanup_nondirty(ver, &cleanup);
            ver->writer = false;
            // The database's reference first: currentversion takes no
            // lock, and a reader may count its own as soon as the version
            // is current.
            omu_uint32_t r = ver->references.fetch_add(1) + 1;
            INSIST(r == 1);
            db->current_version = ver;
            db->current_serial = ver->serial;
            db->future_version = nullptr;
            OMU_LIST_PREPEND(db->open_versions, ver, link);
            resigned = ver->resigned_list;
            OMU_LIST_INIT(ver->resigned_list);
        } else {
            cleanup = ver->changed_list;
            OMU_LIST_INIT(ver->changed_list);
            resigned = ver->resigned_list;
            OMU_LIST_INIT(ver->resigned_list);
            rollback = true;
            cleanup_version = ver;
            db->future_version = nullptr;
        }
    } else {
        if (ver != db->current_version) {
            cleanup_version = ver;
            version *newer = OMU_LIST_PREV(ver, link);
            if (newer == nullptr) newer = db->current_version;
            INSIST(ver->serial < newer->serial);
            if (ver->serial == db->least_serial) {
                INSIST(OMU_LIST_EMPTY(cleanup));
                make_least_version(db, newer, &cleanup);
                // The closing version's own records go along.
                append_list(&cleanup, &ver->changed_list);
            } else {
                append_list(&newer->changed_list, &ver->changed_list);
            }
        } else {
            if (ver->serial == db->least_serial) INSIST(OMU_LIST_EMPTY(ver->changed_list));
        }
        OMU_LIST_UNLINK(db->open_versions, ver, link);
    }
    serial_t least_serial = db->least_serial;
    UNLOCK(&db->lock);

    // The committed version is current from here: an answer kept from the
    // version before must not be given out again. A cache's data change
    // without this, and answers from a cache are never kept.
    if (superseded != nullptr && !is_cache(db)) dns_answergen_bump();

    // Lookups that took the old current version without a reference did
    // so under the tree lock; once it has been held for writing they are
    // all done, and the database's reference on that version may go.
    if (superseded != nullptr) {
        db->tree_lock.wrlock();
        db->tree_lock.wrunlock();
        // The same for currentversion's readers, which may have loaded the
        // superseded version and not yet counted their reference. The
        // cells count the superseded version's readers: their sum moves
        // into its own count, and the new current version takes the cells.
        refs_gate().wrlock();
        version_cells_move(db, db->current_version.load(std::memory_order_relaxed));
        refs_gate().wrunlock();
    }

    if (cleanup_version != nullptr) free_version(db->common.mctx, cleanup_version);

    rdatasetheader *h;
    while ((h = OMU_LIST_HEAD(resigned)) != nullptr) {
        OMU_LIST_UNLINK(resigned, h, link);
        dns_rbtnode_t *node = h->node;
        unsigned int bucket = node->locknum;  // the node may be gone after the drop
        bucket_wrlock(db, bucket);
        if (rollback) (void)resign_insert(db, node->locknum, h);
        (void)decrement_reference(db, node, least_serial, omu_rwlocktype_write, omu_rwlocktype_none,
                                  false);
        bucket_wrunlock(db, bucket);
    }

    if (!OMU_LIST_EMPTY(cleanup)) {
        omu_event_t *event = allocate_deadnodes_event(db);
        omu_rwlocktype_t tlock = omu_rwlocktype_none;
        if (event == nullptr) {
            db->tree_lock.wrlock();
            tlock = omu_rwlocktype_write;
        }
        changed *c;
        while ((c = OMU_LIST_HEAD(cleanup)) != nullptr) {
            OMU_LIST_UNLINK(cleanup, c, link);
            dns_rbtnode_t *node = c->node;
            unsigned int n = node->locknum;
            bucket_wrlock(db, n);
            if (tlock == omu_rwlocktype_write) cleanup_dead_nodes(db, n);
            if (rollback) rollback_node(node, serial);
            (void)decrement_reference(db, node, least_serial, omu_rwlocktype_write, tlock, false);
            bucket_wrunlock(db, n);
            omu_mem_put(db->common.mctx, c, sizeof(*c));
        }
        if (event != nullptr) {
            send_deadnodes_event(db, event);
        } else {
            db->tree_lock.wrunlock();
        }
    }
    *versionp = nullptr;
    // As a reader's close: frees the version when no reader holds it, and
    // hands its change records on or cleans them.
    if (superseded != nullptr) closeversion(dbarg, &superseded, OMU_FALSE);
}

omu_result_t getnsec3parameters(dns_db_t *dbarg, dns_dbversion_t *versionarg, dns_hash_t *hash,
                                omu_uint8_t *flags, omu_uint16_t *iterations, unsigned char *salt,
                                size_t *salt_length) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(!is_cache(db));
    db->tree_lock.rdlock();
    version *ver = as_version(versionarg);
    if (ver == nullptr) ver = db->current_version.load();
    omu_result_t result = OMU_R_NOTFOUND;
    if (ver->havensec3) {
        if (hash != nullptr) *hash = ver->hash;
        if (salt != nullptr && salt_length != nullptr) {
            REQUIRE(*salt_length >= ver->salt_length);
            memcpy(salt, ver->salt, ver->salt_length);
        }
        if (salt_length != nullptr) *salt_length = ver->salt_length;
        if (iterations != nullptr) *iterations = ver->iterations;
        if (flags != nullptr) *flags = ver->flags;
        result = OMU_R_SUCCESS;
    }
    db->tree_lock.rdunlock();
    return result;
}

omu_boolean_t issecure(dns_db_t *dbarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    db->tree_lock.rdlock();
    bool secure = db->current_version.load()->secure == dns_db_secure;
    db->tree_lock.rdunlock();
    return secure;
}

omu_boolean_t isdnssec(dns_db_t *dbarg) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    db->tree_lock.rdlock();
    bool dnssec = db->current_version.load()->secure != dns_db_insecure;
    db->tree_lock.rdunlock();
    return dnssec;
}

}  // namespace dns__rbtdb
