// The tree database's side of the additional-section cache: one slot per
// stored record (authoritative and glue kinds) on each rdataset header,
// the rdataset methods that read, fill and empty the slots, and the
// callback through which the cache empties a slot when it drops the entry.
#include <dns/acache.h>
#include <dns/db.h>
#include <dns/rdataset.h>
#include <omu/mem.h>
#include <omu/mutex.h>

#include "db/rbtdb_acache_p.h"
#include "db/rbtdb_p.h"

namespace dns__rbtdb {

namespace {

// What the cache hands back to the callback: where the slot is. It holds a
// database and a node reference, so the node (and the database) outlive
// every entry made for one of its records.
struct acache_cbarg {
    dns_rdatasetadditional_t type;  // which array
    unsigned int count;             // slot index
    dns_db_t *db;                   // the tree database (a reference)
    dns_dbnode_t *node;             // the rdataset's node (a reference)
    rdatasetheader *header;         // holder of the slot; null once the header was freed
    // Set (under the node lock) when the cache told the callback while
    // the slot did not hold this entry; see rdataset_setadditional.
    bool dropped;
    // With `header` null: the slot's entry reference, handed over when
    // the header was freed.
    dns_acacheentry_t *orphan_entry;
};

inline unsigned int get16(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}

acachectl *slots(rdatasetheader *h, dns_rdatasetadditional_t type) {
    switch (type) {
        case dns_rdatasetadditional_fromauth:
            return h->additional_auth;
        case dns_rdatasetadditional_fromglue:
            return h->additional_glue;
        case dns_rdatasetadditional_fromcache:
            return nullptr;
    }
    INSIST(0);
    return nullptr;
}

acachectl **slotsp(rdatasetheader *h, dns_rdatasetadditional_t type) {
    switch (type) {
        case dns_rdatasetadditional_fromauth:
            return &h->additional_auth;
        case dns_rdatasetadditional_fromglue:
            return &h->additional_glue;
        case dns_rdatasetadditional_fromcache:
            break;
    }
    INSIST(0);
    return nullptr;
}

// Frees the argument; the node and the database go last, the memory
// context with the database.
void free_cbarg(acache_cbarg **cbargp) {
    acache_cbarg *cbarg = *cbargp;
    *cbargp = nullptr;
    dns_db_t *db = cbarg->db;
    dns_db_detachnode(db, &cbarg->node);
    omu_mem_put(db->mctx, cbarg, sizeof(*cbarg));
    dns_db_detach(&db);
}

// Told by the cache (with the entry's lock held) when it drops the entry.
void acache_callback(dns_acacheentry_t *entry, void **arg) {
    REQUIRE(arg != nullptr);
    acache_cbarg *cbarg = static_cast<acache_cbarg *>(*arg);
    REQUIRE(cbarg != nullptr);
    REQUIRE(cbarg->type == dns_rdatasetadditional_fromauth ||
            cbarg->type == dns_rdatasetadditional_fromglue);
    rbtdb *db = reinterpret_cast<rbtdb *>(cbarg->db);
    dns_rbtnode_t *node = as_node(cbarg->node);

    bool release = false;
    dns_acacheentry_t *slotentry = nullptr;
    lock_node(db, node);
    if (cbarg->header == nullptr) {
        // The header went first; the slot's reference waits here.
        INSIST(cbarg->orphan_entry == entry);
        slotentry = cbarg->orphan_entry;
        cbarg->orphan_entry = nullptr;
        release = true;
    } else {
        acachectl *array = slots(cbarg->header, cbarg->type);
        if (array != nullptr && array[cbarg->count].entry == entry) {
            INSIST(array[cbarg->count].cbarg == cbarg);
            slotentry = entry;
            array[cbarg->count].entry = nullptr;
            array[cbarg->count].cbarg = nullptr;
            release = true;
        } else {
            // Whoever took the entry out of the slot (or is about to put
            // it in) owns the argument and the slot's reference.
            cbarg->dropped = true;
        }
    }
    unlock_node(db, node);
    if (release) {
        // Not the entry's last reference: the cache holds one while it
        // tells the callback.
        dns_acache_detachentry(&slotentry);
        free_cbarg(&cbarg);
    }
    *arg = nullptr;
}

void acache_cancelentry(omu_mem_t *mctx, dns_acacheentry_t *entry, acache_cbarg **cbargp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(entry != nullptr);
    REQUIRE(cbargp != nullptr && *cbargp != nullptr);
    dns_acache_cancelentry(entry);
    free_cbarg(cbargp);
}

unsigned int slotindex(dns_rdataset_t *rdataset, unsigned int *totalp) {
    unsigned int total = get16(static_cast<unsigned char *>(rdataset->private3));
    unsigned int remaining = rdataset->privateuint4 & CURSOR_MASK;
    INSIST(total > remaining);
    if (totalp != nullptr) *totalp = total;
    return total - remaining - 1;
}

}  // namespace

omu_result_t rdataset_getadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                    dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t **zonep,
                                    dns_db_t **dbp, dns_dbversion_t **versionp,
                                    dns_dbnode_t **nodep, dns_name_t *fname, dns_message_t *msg,
                                    omu_stdtime_t now) {
    (void)qtype;
    rbtdb *db = static_cast<rbtdb *>(rdataset->private1);
    dns_rbtnode_t *node = as_node(rdataset->private2);
    rdatasetheader *header = slab_header(rdataset->private3);
    unsigned int count = slotindex(rdataset, nullptr);

    dns_acacheentry_t *entry = nullptr;
    lock_node(db, node);
    acachectl *array =
        (header->attributes & HEADER_ATTR_RETIRED) != 0 ? nullptr : slots(header, type);
    if (array == nullptr || array[count].entry == nullptr) {
        if (type != dns_rdatasetadditional_fromcache) dns_acache_countquerymiss(acache);
        unlock_node(db, node);
        return OMU_R_NOTFOUND;
    }
    dns_acache_attachentry(static_cast<dns_acacheentry_t *>(array[count].entry), &entry);
    unlock_node(db, node);

    omu_result_t result = dns_acache_getentry(entry, zonep, dbp, versionp, nodep, fname, msg, now);
    dns_acache_detachentry(&entry);
    return result;
}

omu_result_t rdataset_setadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                    dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t *zone,
                                    dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                    dns_name_t *fname) {
    (void)qtype;
    if (type == dns_rdatasetadditional_fromcache) return OMU_R_SUCCESS;
    REQUIRE(type == dns_rdatasetadditional_fromauth || type == dns_rdatasetadditional_fromglue);

    rbtdb *rdb = static_cast<rbtdb *>(rdataset->private1);
    dns_rbtnode_t *rnode = as_node(rdataset->private2);
    rdatasetheader *header = slab_header(rdataset->private3);
    unsigned int total;
    unsigned int count = slotindex(rdataset, &total);
    omu_mem_t *mctx = rdb->common.mctx;

    void *p = omu_mem_get(mctx, sizeof(acache_cbarg));
    if (p == nullptr) return OMU_R_NOMEMORY;
    acache_cbarg *cbarg = static_cast<acache_cbarg *>(p);
    cbarg->type = type;
    cbarg->count = count;
    cbarg->header = header;
    cbarg->dropped = false;
    cbarg->orphan_entry = nullptr;
    cbarg->db = nullptr;
    cbarg->node = nullptr;
    // The rdataset holds a pin, not a node reference: the reference the
    // entry keeps is taken under the bucket lock, and only while the
    // header is still on its node (a retired header's node may be gone
    // from the tree; there is nothing worth caching for it then).
    lock_node(rdb, rnode);
    if ((header->attributes & HEADER_ATTR_RETIRED) != 0) {
        unlock_node(rdb, rnode);
        omu_mem_put(mctx, cbarg, sizeof(acache_cbarg));
        return OMU_R_SUCCESS;
    }
    new_reference(rdb, rnode);
    unlock_node(rdb, rnode);
    cbarg->node = rnode;
    dns_db_attach(&rdb->common, &cbarg->db);

    dns_acacheentry_t *newentry = nullptr, *oldentry = nullptr;
    acache_cbarg *oldcbarg = nullptr;
    omu_result_t result =
        dns_acache_createentry(acache, &rdb->common, acache_callback, cbarg, &newentry);
    if (result != OMU_R_SUCCESS) goto fail;
    result = dns_acache_setentry(acache, newentry, zone, db, version, node, fname);
    if (result != OMU_R_SUCCESS) goto fail;

    lock_node(rdb, rnode);
    if (cbarg->dropped) {
        // The cache dropped the entry between linking it and this point
        // (a put-back of its database, a cleaning run, a shutdown). Put
        // in the slot it would be a dead entry that no callback ever
        // clears again; it is cancelled instead and the slot keeps what
        // it held.
        unlock_node(rdb, rnode);
        acache_cancelentry(mctx, newentry, &cbarg);
        dns_acache_detachentry(&newentry);
        return OMU_R_SUCCESS;
    }
    {
        acachectl **arrayp = slotsp(header, type);
        if (*arrayp == nullptr) {
            void *a = omu_mem_get(mctx, total * sizeof(acachectl));
            if (a == nullptr) {
                unlock_node(rdb, rnode);
                result = OMU_R_NOMEMORY;
                goto fail;
            }
            acachectl *array = static_cast<acachectl *>(a);
            for (unsigned int i = 0; i < total; i++) {
                array[i].entry = nullptr;
                array[i].cbarg = nullptr;
            }
            *arrayp = array;
        }
        acachectl *slot = &(*arrayp)[count];
        if (slot->entry != nullptr) {
            oldentry = static_cast<dns_acacheentry_t *>(slot->entry);
            oldcbarg = static_cast<acache_cbarg *>(slot->cbarg);
            INSIST(oldcbarg != nullptr);
        }
        slot->entry = newentry;
        slot->cbarg = cbarg;
    }
    unlock_node(rdb, rnode);

    if (oldentry != nullptr) {
        acache_cancelentry(mctx, oldentry, &oldcbarg);
        dns_acache_detachentry(&oldentry);
    }
    return OMU_R_SUCCESS;

fail:
    if (newentry != nullptr) {
        acache_cancelentry(mctx, newentry, &cbarg);
        dns_acache_detachentry(&newentry);
    } else {
        free_cbarg(&cbarg);
    }
    return result;
}

omu_result_t rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                    dns_rdatasetadditional_t type, dns_rdatatype_t qtype) {
    (void)acache, (void)qtype;
    if (type == dns_rdatasetadditional_fromcache) return OMU_R_SUCCESS;
    rbtdb *db = static_cast<rbtdb *>(rdataset->private1);
    dns_rbtnode_t *node = as_node(rdataset->private2);
    rdatasetheader *header = slab_header(rdataset->private3);
    unsigned int count = slotindex(rdataset, nullptr);

    lock_node(db, node);
    acachectl *array =
        (header->attributes & HEADER_ATTR_RETIRED) != 0 ? nullptr : slots(header, type);
    if (array == nullptr || array[count].entry == nullptr) {
        unlock_node(db, node);
        return OMU_R_NOTFOUND;
    }
    dns_acacheentry_t *entry = static_cast<dns_acacheentry_t *>(array[count].entry);
    acache_cbarg *cbarg = static_cast<acache_cbarg *>(array[count].cbarg);
    array[count].entry = nullptr;
    array[count].cbarg = nullptr;
    unlock_node(db, node);

    if (cbarg != nullptr) acache_cancelentry(db->common.mctx, entry, &cbarg);
    dns_acache_detachentry(&entry);
    return OMU_R_SUCCESS;
}

// A header may go while its slots still hold entries: an older version of
// a zone's rdataset is cleaned once no reader needs it, whatever the
// additional cache remembers for it. Cancelling those entries here is not
// possible (the cache's locks come before this bucket lock, which is
// held), so each slot's argument is cut loose from the header and given
// the slot's reference; the cache's callback releases both when it drops
// the entry, and never reads the freed header.
void acache_orphanslots(acachectl *array, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        if (array[i].entry == nullptr) continue;
        acache_cbarg *cbarg = static_cast<acache_cbarg *>(array[i].cbarg);
        INSIST(cbarg != nullptr);
        cbarg->header = nullptr;
        cbarg->orphan_entry = static_cast<dns_acacheentry_t *>(array[i].entry);
        array[i].entry = nullptr;
        array[i].cbarg = nullptr;
    }
}

}  // namespace dns__rbtdb
