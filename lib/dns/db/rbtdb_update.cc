// The write side of the tree database for zones: storing an rdataset as a
// new version of its type in the writer version (merging or replacing),
// removing records, deleting a type, and finding one type at a node.
#include <dns/rdata.h>
#include <dns/rdataslab.h>
#include <dns/result.h>

#include <new>

#include "db/rbtdb_p.h"

namespace dns__rbtdb {

namespace {

// Walks the type chains at the node and looks for a CNAME living beside other data, both as seen
// at `serial`. KEY, SIG, NSEC and RRSIG may stand next to a CNAME and are not counted: CNAME with
// its RRSIG and an NSEC gives false, CNAME with an A set gives true. A type whose version at
// `serial` is a deletion does not count either.
bool cname_and_other_data(dns_rbtnode_t *node, serial_t serial) {
    bool cname = false, other = false;
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        if (top->type == KEY_CNAME) {
            if (visible_existing(top, serial) != nullptr) cname = true;
        } else {
            dns_rdatatype_t base = keybase(top->type);
            if (base != KEY_KEY && base != KEY_SIG && base != KEY_NSEC && base != KEY_RRSIG &&
                visible_existing(top, serial) != nullptr)
                other = true;
        }
        if (cname && other) return true;
    }
    return false;
}

// Puts `newheader` on top of the chain of `topheader` as put_on_top does,
// and marks the node (and the version's change) as holding an old version
// to clean.
void supersede(dns_rbtnode_t *node, rdatasetheader *prev, rdatasetheader *topheader,
               rdatasetheader *newheader, changed *chg) {
    // `chg` may be null, in which case just the node is flagged. Callers need the node locked,
    // since the chain pointers are rewritten here.
    put_on_top(node, prev, topheader, newheader);
    node->dirty.store(true);
    if (chg != nullptr) chg->dirty = true;
}

// Insists that NSEC3 records and the signatures over them go to NSEC3 nodes, and that nothing else
// does; a mismatch in either direction is a failed REQUIRE, not an error result. It takes and
// drops the tree lock itself, so it has to run before the caller takes the tree or node lock.
void check_nsec3_placement(rbtdb *db, dns_rbtnode_t *node, dns_rdataset_t *rdataset) {
    if (is_cache(db)) return;
    bool nsec3data = rdataset->type == KEY_NSEC3 ||
                     (rdataset->type == KEY_RRSIG && rdataset->covers == KEY_NSEC3);
    // The mark shares a word with the tree's shape bits: read it under the
    // tree lock.
    db->tree_lock.rdlock();
    bool nsec3node = node->nsec == DNS_RBT_NSEC_NSEC3;
    db->tree_lock.rdunlock();
    REQUIRE(nsec3data == nsec3node);
}

// True when some record of `nslab` is already in `oslab` (both slabs
// behind a header), compared as the record type compares them.
bool any_present(unsigned char *oslab, unsigned char *nslab, dns_rdataclass_t rdclass,
                 dns_rdatatype_t type) {
    // Counts and lengths in a slab are two bytes, high byte first: 0x01 0x02 reads as 258.
    auto get16 = [](const unsigned char *p) {
        return static_cast<unsigned int>((p[0] << 8) | p[1]);
    };
    unsigned int ncount = get16(nslab);
    // A slab starts with the record count, then a table of four bytes per record, then the
    // records. With a count of 3 the first record is at offset 2 + 4 * 3 = 14.
    unsigned char *n = nslab + 2 + 4 * ncount;
    for (unsigned int i = 0; i < ncount; i++) {
        unsigned int nlen = get16(n);
        dns_rdata_t nr = DNS_RDATA_INIT;
        omu_region_t r = {n + 4, nlen};
        // A stored RRSIG has one extra byte in front of its rdata; it is stepped over so that the
        // comparison sees the signature's rdata alone.
        if (type == KEY_RRSIG) {
            r.base++;
            r.length--;
        }
        dns_rdata_fromregion(&nr, rdclass, type, &r);
        unsigned int ocount = get16(oslab);
        unsigned char *o = oslab + 2 + 4 * ocount;
        for (unsigned int j = 0; j < ocount; j++) {
            unsigned int olen = get16(o);
            dns_rdata_t orr = DNS_RDATA_INIT;
            omu_region_t q = {o + 4, olen};
            if (type == KEY_RRSIG) {
                q.base++;
                q.length--;
            }
            dns_rdata_fromregion(&orr, rdclass, type, &q);
            if (dns_rdata_compare(&nr, &orr) == 0) return true;
            o += 4 + olen;
        }
        // Each record has a four-byte prefix, of which the first two bytes are the length, so a
        // record of length 5 is followed by the next one 9 bytes on.
        n += 4 + nlen;
    }
    return false;
}

}  // namespace

// Gives every header built here a known starting state. Callers fill in type, serial and
// attributes afterwards, so this has to come first or it would wipe them.
void init_header(rdatasetheader *h, dns_rbtnode_t *node) {
    init_rdataset(h);
    h->serial = 0;
    h->rdh_ttl = 0;
    h->type = 0;
    h->attributes = 0;
    h->trust = 0;
    h->noqname_ = nullptr;
    h->closest = nullptr;
    h->next = nullptr;
    h->down = nullptr;
    // Relaxed order is enough, as the header is not yet linked into a node where another thread
    // could reach it.
    h->count.store(next_init_count(), std::memory_order_relaxed);
    h->additional_auth = nullptr;
    h->additional_glue = nullptr;
    h->node = node;
    h->last_used = 0;
    h->resign = 0;
}

// Turns an rdataset into a header followed directly by its slab, in one block: the slab code is
// asked to leave sizeof(rdatasetheader) bytes free at the front. On success the caller owns the
// block; on failure `*hp` is left untouched. The serial stays 0 until the caller sets it.
omu_result_t make_header(rbtdb *db, dns_rbtnode_t *node, dns_rdataset_t *rdataset,
                         rdatasetheader **hp) {
    omu_region_t region;
    omu_result_t result =
        dns_rdataslab_fromrdataset(rdataset, db->common.mctx, &region, sizeof(rdatasetheader));
    if (result != OMU_R_SUCCESS) return result;
    rdatasetheader *h = new (region.base) rdatasetheader();
    init_header(h, node);
    h->rdh_ttl = rdataset->ttl;
    h->type = typekey(rdataset->type, rdataset->covers);
    h->trust = rdataset->trust;
    // The resign time is copied only along with its flag; otherwise it stays 0.
    if ((rdataset->attributes & DNS_RDATASETATTR_RESIGN) != 0) {
        h->attributes |= HEADER_ATTR_RESIGN;
        h->resign = rdataset->resign;
    }
    *hp = h;
    return OMU_R_SUCCESS;
}

// Tells whether storing `type` at the node makes it a point where lookups below must stop. DNAME
// always does. NS does in a zone except at the origin, where it is the zone's own NS set; in a
// stub the origin counts too. In a cache NS never does.
bool delegating_type(rbtdb *db, dns_rbtnode_t *node, dns_rdatatype_t type) {
    if (type == KEY_DNAME) return true;
    if (is_cache(db)) return false;
    return type == KEY_NS && (node != db->origin_node || is_stub(db));
}

// Takes ownership of `newheader` on every path: it is either linked into the node or freed, so
// callers must not touch it after a failure. The callers in this file hold the node lock around
// the call. With `loading` the old data is replaced outright; otherwise it stays below the new
// header for readers of older versions.
omu_result_t add(rbtdb *db, dns_rbtnode_t *node, version *ver, rdatasetheader *newheader,
                 unsigned int options, bool loading, dns_rdataset_t *addedrdataset,
                 omu_stdtime_t now) {
    // Storing without a version is the cache's own path.
    REQUIRE(ver != nullptr);
    omu_mem_t *mctx = db->common.mctx;
    bool merge = (options & DNS_DBADD_MERGE) != 0;
    changed *chg = nullptr;
    omu_result_t result;

    if (!loading) {
        // The change is recorded before the chain is touched, so running out of memory leaves the
        // node as it was.
        chg = add_changed(db, ver, node);
        if (chg == nullptr) {
            free_rdataset(db, mctx, newheader);
            return OMU_R_NOMEMORY;
        }
    }

    rdatasetheader *topheader_prev = nullptr, *topheader;
    for (topheader = node_data(node); topheader != nullptr; topheader = topheader->next) {
        if (topheader->type == newheader->type) break;
        topheader_prev = topheader;
    }
    // `header` becomes the newest version that was not rolled back, the one to compare and merge
    // with. `topheader` stays the link point, even when it is itself an ignored one.
    rdatasetheader *header = topheader;
    while (header != nullptr && ignored(header)) header = header->down;

    if (header != nullptr) {
        // Deleting a type that is already deleted adds no further version.
        if (!exists(header) && !exists(newheader)) {
            free_rdataset(db, mctx, newheader);
            return DNS_R_UNCHANGED;
        }
        // There are no records to merge when either side is a deletion, so the new header simply
        // replaces the old.
        if (merge && (!exists(header) || !exists(newheader))) merge = false;
        if (merge) {
            unsigned int flags = 0;
            result = OMU_R_SUCCESS;
            // With the exact-TTL option a differing TTL fails the add. Without it the merge is
            // forced: the stored set has TTL 3600 and the same records arrive with 300, so no
            // record is new, yet a version must be stored to carry the new TTL.
            if ((options & DNS_DBADD_EXACT) != 0) flags |= DNS_RDATASLAB_EXACT;
            if ((options & DNS_DBADD_EXACTTTL) != 0 && newheader->rdh_ttl != header->rdh_ttl)
                result = DNS_R_NOTEXACT;
            else if (newheader->rdh_ttl != header->rdh_ttl)
                flags |= DNS_RDATASLAB_FORCE;
            unsigned char *merged = nullptr;
            // Every record of an exact merge must be new.
            if (result == OMU_R_SUCCESS && (options & DNS_DBADD_EXACT) != 0 &&
                any_present(header_slab(header), header_slab(newheader), db->common.rdclass,
                            keybase(header->type)))
                result = DNS_R_NOTEXACT;
            if (result == OMU_R_SUCCESS)
                result = dns_rdataslab_merge(reinterpret_cast<unsigned char *>(header),
                                             reinterpret_cast<unsigned char *>(newheader),
                                             sizeof(rdatasetheader), mctx, db->common.rdclass,
                                             keybase(header->type), flags, &merged);
            // This also covers a merge that adds nothing new: its result goes back to the caller
            // and the stored version stays in place.
            if (result != OMU_R_SUCCESS) {
                free_rdataset(db, mctx, newheader);
                return result;
            }
            rdatasetheader *mh = reinterpret_cast<rdatasetheader *>(merged);
            // The header part is a byte copy of the new header's: make it a
            // header of its own (a block of the memory context's, whatever
            // the new header was).
            new (&mh->count) std::atomic<omu_uint32_t>(newheader->count.load());
            mh->attributes &= ~HEADER_ATTR_CARVED;
            // While loading, a merged set keeps the earlier of the two resign times, so that no
            // signature in it is renewed late: 1000 stored and 2000 arriving gives 1000.
            if (loading && (header->attributes & HEADER_ATTR_RESIGN) != 0 &&
                (newheader->attributes & HEADER_ATTR_RESIGN) != 0 &&
                header->resign < newheader->resign)
                mh->resign = header->resign;
            newheader->heap_index = 0;
            OMU_LINK_INIT(newheader, link);
            free_rdataset(db, mctx, newheader);
            newheader = mh;
            init_rdataset(newheader);
            // The byte copy would otherwise carry along pointers of the header freed just above.
            newheader->additional_auth = nullptr;
            newheader->additional_glue = nullptr;
        }

        // Chains run from newest at the top to oldest, so a version may only be put on one whose
        // serial is not higher than its own.
        INSIST(ver->serial >= topheader->serial);
        if (loading) {
            // No reader needs the older data during a load, so the new header takes over the old
            // one's place in the type list and the old one is freed only after it is unlinked.
            newheader->down = nullptr;
            newheader->next = topheader->next;
            if (topheader_prev != nullptr)
                topheader_prev->next = newheader;
            else
                set_node_data(node, newheader);
            free_rdataset(db, mctx, topheader);
        } else {
            supersede(node, topheader_prev, topheader, newheader, chg);
        }
    } else {
        // Nothing of this type is live here, so a deletion has nothing to hide.
        if (!exists(newheader)) {
            free_rdataset(db, mctx, newheader);
            return DNS_R_UNCHANGED;
        }
        if (topheader != nullptr) {
            // Every version of the chain was rolled back.
            INSIST(!loading);
            INSIST(ver->serial >= topheader->serial);
            supersede(node, topheader_prev, topheader, newheader, chg);
        } else {
            // First header of this type at the node: it goes to the front of the type list, with
            // no older version below.
            newheader->next = node_data(node);
            newheader->down = nullptr;
            set_node_data(node, newheader);
        }
    }
    // A cache being loaded keeps its headers in the LRU lists and heaps
    // like any other; a failed heap entry only leaves the expiry to the
    // scans that meet the header.
    if (is_cache(db))
        (void)cache_enter(db, newheader);
    else if ((newheader->attributes & HEADER_ATTR_RESIGN) != 0)
        (void)resign_insert(db, node->locknum, newheader);

    // The check runs after the header is linked, so that it sees the new data too. On this result
    // the header stays stored in the version, and `addedrdataset` is not filled.
    if (cname_and_other_data(node, ver->serial)) return DNS_R_CNAMEANDOTHER;
    if (addedrdataset != nullptr) associate_rdataset(db, node, newheader, now, addedrdataset);
    return OMU_R_SUCCESS;
}

// Finds one type at a node as the given version sees it, and its signature set where there is one.
// A null version means the current one, opened and closed here. `sigrdataset` is only filled
// together with `rdataset`: a signature without its type gives OMU_R_NOTFOUND.
omu_result_t zone_findrdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *versionarg,
                               dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    (void)now;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(type != KEY_ANY);
    dns_rbtnode_t *node = as_node(nodearg);
    dns_dbversion_t *vp = versionarg;
    bool close_version = false;
    if (vp == nullptr) {
        currentversion(dbarg, &vp);
        close_version = true;
    }
    serial_t serial = as_version(vp)->serial;
    rdatatype_t matchtype = typekey(type, covers);
    // Asking for A with `covers` 0 also looks for the signatures over A. Asking for RRSIG covering
    // A looks for that set alone, and 0 here means no second type is wanted.
    rdatatype_t sigmatchtype = covers == 0 ? sigkey(type) : 0;

    rdatasetheader *found = nullptr, *foundsig = nullptr;
    // A shared hold, as the other lookups take: the answer hands out a pin,
    // not a node reference, and writes nothing of the node. Every positive
    // answer looks up the glue of the zone's name servers here, so an
    // exclusive hold had all workers queue on the same few buckets.
    rdlock_node(db, node);
    for (rdatasetheader *top = node_data(node); top != nullptr; top = top->next) {
        if (top->type != matchtype && (sigmatchtype == 0 || top->type != sigmatchtype)) continue;
        // A type that is deleted, or not yet present, at this serial is passed over as if it were
        // not in the list.
        rdatasetheader *h = visible_existing(top, serial);
        if (h == nullptr) continue;
        if (top->type == matchtype)
            found = h;
        else
            foundsig = h;
        if (found != nullptr && (sigmatchtype == 0 || foundsig != nullptr)) break;
    }
    if (found != nullptr) {
        // The answer is bound while the node lock is held, before a writer can change the chain.
        associate_rdataset(db, node, found, 0, rdataset);
        if (foundsig != nullptr) associate_rdataset(db, node, foundsig, 0, sigrdataset);
    }
    rdunlock_node(db, node);
    // Closes just a version opened above; one passed in by the caller stays open.
    if (close_version) closeversion(dbarg, &vp, OMU_FALSE);
    return found != nullptr ? OMU_R_SUCCESS : OMU_R_NOTFOUND;
}

// Links `newheader` as the newest version of its type. `prev` is the header before `topheader` in
// the type list, or null when `topheader` comes first, and then the node's data pointer has to
// move instead.
void put_on_top(dns_rbtnode_t *node, rdatasetheader *prev, rdatasetheader *topheader,
                rdatasetheader *newheader) {
    newheader->next = topheader->next;
    newheader->down = topheader;
    // From here on the old header's `next` leads up to the header that replaced it, not to the
    // next type. Type walks must therefore go along the top headers only. The new header's `next`
    // has to be read from it before this line.
    topheader->next = newheader;
    if (prev != nullptr)
        prev->next = newheader;
    else
        set_node_data(node, newheader);
}

// Enters the node's full name in the separate NSEC tree and marks the node as having an NSEC. The
// node is marked only once the name is in that tree, so a failure leaves the mark unset and a
// later add tries again. The caller holds the tree write lock, as this may change the tree.
omu_result_t mark_nsec_node(rbtdb *db, dns_rbtnode_t *node) {
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_result_t result = dns_rbt_fullnamefromnode(node, name);
    dns_rbtnode_t *nsecnode = nullptr;
    if (result == OMU_R_SUCCESS) result = dns_rbt_addnode(db->nsec, name, &nsecnode);
    if (result == OMU_R_SUCCESS) {
        nsecnode->nsec = DNS_RBT_NSEC_NSECTREE;
        node->nsec = DNS_RBT_NSEC_HASNSEC;
    } else if (result == OMU_R_EXISTS) {
        // The name is in the NSEC tree already: only the mark was missing.
        node->nsec = DNS_RBT_NSEC_HASNSEC;
        result = OMU_R_SUCCESS;
    }
    return result;
}

// Stores an rdataset in the open writer version: builds the header before any lock is held, takes
// the tree lock if the type needs it, then the node lock, and leaves chain work to `add`. Caches
// are turned away.
omu_result_t addrdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *versionarg,
                         omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                         dns_rdataset_t *addedrdataset) {
    (void)now;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (is_cache(db)) return OMU_R_NOTIMPLEMENTED;
    version *ver = as_version(versionarg);
    REQUIRE(ver != nullptr && ver->writer);
    dns_rbtnode_t *node = as_node(nodearg);
    check_nsec3_placement(db, node, rdataset);

    rdatasetheader *newheader = nullptr;
    omu_result_t result = make_header(db, node, rdataset, &newheader);
    if (result != OMU_R_SUCCESS) return result;
    // Must be set before `add`, which checks it against the chain.
    newheader->serial = ver->serial;

    bool delegating = delegating_type(db, node, rdataset->type);
    // The NSEC-tree mark sits in the node's shape word, which only a
    // holder of the tree write lock may read while others change the tree.
    bool nsec = rdataset->type == KEY_NSEC;
    // Only NS at a cut, DNAME and NSEC pay for the tree write lock; an A or MX set needs just the
    // node lock. The tree lock is taken before the node lock and released after it.
    bool tree_locked = delegating || nsec;
    if (tree_locked) {
        db->tree_lock.wrlock();
        tree_changed(db);
    }
    lock_node(db, node);
    if (nsec && node->nsec != DNS_RBT_NSEC_HASNSEC) {
        result = mark_nsec_node(db, node);
        // `add` will not run in this case, so the header has to be freed here; after a call to
        // `add` it must not be.
        if (result != OMU_R_SUCCESS) free_rdataset(db, db->common.mctx, newheader);
    }
    if (result == OMU_R_SUCCESS)
        result = add(db, node, ver, newheader, options, false, addedrdataset, 0);
    // Makes tree searches stop at this node to look at the delegation. It is set only once the
    // data is stored.
    if (result == OMU_R_SUCCESS && delegating) node->find_callback = 1;
    unlock_node(db, node);
    if (tree_locked) db->tree_lock.wrunlock();
    return result;
}

// Removes the given records from a type by storing what remains as a new version; the old version
// stays below it. Removing the last record stores a deletion header and still returns
// DNS_R_NXRRSET, so that result means the type is gone, not that nothing was done.
omu_result_t subtractrdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *versionarg,
                              dns_rdataset_t *rdataset, unsigned int options,
                              dns_rdataset_t *newrdataset) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    version *ver = as_version(versionarg);
    REQUIRE(ver != nullptr && ver->writer);
    dns_rbtnode_t *node = as_node(nodearg);
    check_nsec3_placement(db, node, rdataset);
    omu_mem_t *mctx = db->common.mctx;

    rdatasetheader *newheader = nullptr;
    omu_result_t result = make_header(db, node, rdataset, &newheader);
    if (result != OMU_R_SUCCESS) return result;
    newheader->serial = ver->serial;
    newheader->trust = 0;

    lock_node(db, node);
    // Recorded before the outcome is known, so the node is listed as changed even if the
    // subtraction then fails.
    changed *chg = add_changed(db, ver, node);
    if (chg == nullptr) {
        free_rdataset(db, mctx, newheader);
        unlock_node(db, node);
        return OMU_R_NOMEMORY;
    }
    rdatasetheader *topheader_prev = nullptr, *topheader;
    for (topheader = node_data(node); topheader != nullptr; topheader = topheader->next) {
        if (topheader->type == newheader->type) break;
        topheader_prev = topheader;
    }
    rdatasetheader *header = topheader;
    while (header != nullptr && ignored(header)) header = header->down;

    if (header != nullptr && exists(header)) {
        unsigned int flags = 0;
        unsigned char *subresult = nullptr;
        result = OMU_R_SUCCESS;
        // An exact subtraction also needs equal TTLs: records given with TTL 300 against a set
        // stored with 3600 fail with DNS_R_NOTEXACT.
        if ((options & DNS_DBSUB_EXACT) != 0) {
            flags |= DNS_RDATASLAB_EXACT;
            if (newheader->rdh_ttl != header->rdh_ttl) result = DNS_R_NOTEXACT;
        }
        if (result == OMU_R_SUCCESS)
            result = dns_rdataslab_subtract(reinterpret_cast<unsigned char *>(header),
                                            reinterpret_cast<unsigned char *>(newheader),
                                            sizeof(rdatasetheader), mctx, db->common.rdclass,
                                            keybase(header->type), flags, &subresult);
        if (result == OMU_R_SUCCESS) {
            // The header with the records to remove has done its work; the result takes over its
            // variable, so the linking below serves both outcomes.
            free_rdataset(db, mctx, newheader);
            newheader = reinterpret_cast<rdatasetheader *>(subresult);
            // The atomic is constructed anew in the copied bytes, with the old set's count carried
            // over.
            new (&newheader->count) std::atomic<omu_uint32_t>(header->count.load());
            init_rdataset(newheader);
            // A byte copy of the old header's, in a block of its own.
            newheader->attributes &= ~HEADER_ATTR_CARVED;
            newheader->serial = ver->serial;
            newheader->additional_auth = nullptr;
            newheader->additional_glue = nullptr;
            // The proofs belong to the old header.
            newheader->noqname_ = nullptr;
            newheader->closest = nullptr;
        } else if (result == DNS_R_NXRRSET) {
            // No record is left, so an empty header marked as nonexistent takes the place of the
            // set. Readers of this version then find no such type, while older versions still see
            // the records.
            free_rdataset(db, mctx, newheader);
            newheader = new_rdataset(db, mctx);
            if (newheader == nullptr) {
                unlock_node(db, node);
                return OMU_R_NOMEMORY;
            }
            init_header(newheader, node);
            newheader->type = topheader->type;
            newheader->attributes = HEADER_ATTR_NONEXISTENT;
            newheader->serial = ver->serial;
            newheader->count.store(0);
        } else {
            free_rdataset(db, mctx, newheader);
            unlock_node(db, node);
            return result;
        }
        INSIST(ver->serial >= topheader->serial);
        supersede(node, topheader_prev, topheader, newheader, chg);
    } else {
        free_rdataset(db, mctx, newheader);
        // With nothing live to subtract from, an exact request fails and any other reports that
        // nothing changed.
        result = (options & DNS_DBSUB_EXACT) != 0 ? DNS_R_NOTEXACT : DNS_R_UNCHANGED;
    }

    // Skipped for DNS_R_NXRRSET, since a deletion header has no records to hand out.
    if (result == OMU_R_SUCCESS && newrdataset != nullptr)
        associate_rdataset(db, node, newheader, 0, newrdataset);
    unlock_node(db, node);
    return result;
}

// Deletes a whole type by adding a header marked as nonexistent in the writer version; no records
// are freed here. Deleting a type that is not there gives DNS_R_UNCHANGED from `add`, which frees
// the header.
omu_result_t deleterdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *versionarg,
                            dns_rdatatype_t type, dns_rdatatype_t covers) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    // A deletion header stands for a single type key, so ANY, and RRSIG without a covered type,
    // cannot be expressed by it.
    if (type == KEY_ANY) return OMU_R_NOTIMPLEMENTED;
    if (type == KEY_RRSIG && covers == 0) return OMU_R_NOTIMPLEMENTED;
    if (is_cache(db)) return OMU_R_NOTIMPLEMENTED;
    version *ver = as_version(versionarg);
    REQUIRE(ver != nullptr && ver->writer);
    dns_rbtnode_t *node = as_node(nodearg);
    rdatasetheader *newheader = new_rdataset(db, db->common.mctx);
    if (newheader == nullptr) return OMU_R_NOMEMORY;
    init_header(newheader, node);
    newheader->type = typekey(type, covers);
    newheader->attributes = HEADER_ATTR_NONEXISTENT;
    newheader->serial = ver->serial;
    // An empty header has no records to rotate through, so the starting count set by `init_header`
    // is cleared.
    newheader->count.store(0);
    lock_node(db, node);
    omu_result_t result = add(db, node, ver, newheader, DNS_DBADD_IGNORETRUST, false, nullptr, 0);
    unlock_node(db, node);
    return result;
}

}  // namespace dns__rbtdb
