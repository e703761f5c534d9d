// The tree database as a resolver cache: lookups by expiry time and trust
// (answers, aliases, negative entries, the deepest known delegation, DNAMEs
// above the name, covering NSEC records), storing by trust with negative
// entries and replacement, and the memory-pressure purge.
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/time.h>

#include <new>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "name/name_p.h"

namespace dns__rbtdb {

namespace {

inline constexpr rdatatype_t KEY_SIGNS = sigkey(2);

inline bool stale(const rdatasetheader *h) {
    return (h->attributes & HEADER_ATTR_STALE) != 0;
}
inline bool negative(const rdatasetheader *h) {
    return keybase(h->type) == 0;
}
// Served at `now`: still before its expiry, neither replaced nor deleted.
inline bool live(const rdatasetheader *h, omu_stdtime_t now) {
    return h->rdh_ttl > now && !stale(h) && exists(h);
}

void mark_stale(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *h) {
    set_ttl(db, h, 0);
    h->attributes |= HEADER_ATTR_STALE;
    node->dirty.store(true);
    cache_changed(db);
}

// The per-scan expiry rule: walks the node's top headers under its bucket
// lock, removing the ones long expired (freed at once when no one holds
// the node, else marked for the node's cleaning), and calls `f` for every
// header that is served at `now`. Recently expired headers are skipped and
// kept: they are neither served nor touched within the grace period.
template <class F>
void scan(rbtdb *db, dns_rbtnode_t *node, omu_stdtime_t now, F &&f) {
    rdatasetheader *prev = nullptr, *next;
    for (rdatasetheader *h = node_data(node); h != nullptr; h = next) {
        next = h->next;
        if (h->rdh_ttl > now) {
            if (!stale(h) && exists(h)) f(h);
            prev = h;
            continue;
        }
        if (long_expired(h, now)) {
            if (node->references.load(std::memory_order_acquire) == 0) {
                clean_stale_headers(db, db->common.mctx, h);
                cache_changed(db);
                if (prev != nullptr)
                    prev->next = next;
                else
                    set_node_data(node, next);
                free_rdataset(db, db->common.mctx, h);
                continue;
            }
            if (!stale(h)) cache_changed(db);
            h->attributes |= HEADER_ATTR_STALE;
            node->dirty.store(true);
        }
        prev = h;
    }
}

// True when scan() at `now` would remove or mark a header: a shared
// bucket hold does not allow that.
bool scan_writes(dns_rbtnode_t *node, omu_stdtime_t now) {
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next)
        if (h->rdh_ttl <= now && long_expired(h, now)) return true;
    return false;
}

// scan() under a shared bucket hold, in one walk of the headers: calls `f`
// for every header served at `now` and returns true, or returns false as
// soon as it meets a header that scan() would remove or mark, which the
// shared hold does not allow; the caller then drops what `f` was shown and
// comes again under the exclusive hold. A hit thus reads each header line
// once, not once to rule out a write and again to use it.
template <class F>
bool scan_shared(dns_rbtnode_t *node, omu_stdtime_t now, F &&f) {
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
        if (h->rdh_ttl > now) {
            if (!stale(h) && exists(h)) f(h);
        } else if (long_expired(h, now)) {
            return false;
        }
    }
    return true;
}

// The LRU move of a header that was just handed out. At most once per
// CACHE_LRU_INTERVAL per header, so that hits on hot data do not write to
// the header or the bucket's list each time.
bool need_headerupdate(const rdatasetheader *h, omu_stdtime_t now) {
    if ((h->attributes & (HEADER_ATTR_NONEXISTENT | HEADER_ATTR_STALE)) != 0) return false;
    return h->last_used + CACHE_LRU_INTERVAL <= now;
}

void update_header(rbtdb *db, rdatasetheader *h, omu_stdtime_t now) {
    INSIST(is_cache(db));
    INSIST(OMU_LINK_LINKED(h, link));
    headerlist_t &list = db->rdatasets[h->node->locknum];
    OMU_LIST_UNLINK(list, h, link);
    h->last_used = now;
    OMU_LIST_PREPEND(list, h, link);
}

// Hands a header to the caller's rdataset and refreshes its LRU place.
// The move needs the exclusive bucket hold; a caller holding the bucket
// shared has made sure beforehand that no move is due.
void hand_out(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *h, omu_stdtime_t now,
              dns_rdataset_t *rdataset) {
    associate_rdataset(db, node, h, now, rdataset);
    if (need_headerupdate(h, now)) update_header(db, h, now);
}

// Trust the caller has not allowed is not an answer.
bool acceptable(const rdatasetheader *h, unsigned int options) {
    dns_trust_t t = h->trust;
    if ((t == dns_trust_additional || t == dns_trust_pending_additional) &&
        (options & DNS_DBFIND_ALLOWADDITIONAL) == 0)
        return false;
    if (t == dns_trust_glue && (options & DNS_DBFIND_ALLOWGLUE) == 0) return false;
    if ((t == dns_trust_pending_answer || t == dns_trust_pending_additional) &&
        (options & DNS_DBFIND_ALLOWPENDING) == 0)
        return false;
    return true;
}

struct csearch {
    rbtdb *db;
    unsigned int options;
    dns_rbtnodechain_t chain;
    bool need_cleanup;
    dns_rbtnode_t *zonecut;
    rdatasetheader *zonecut_rdataset;
    rdatasetheader *zonecut_sigrdataset;
    omu_stdtime_t now;
    // The node find_at_node answered from when it saw no live NS set
    // there: the cut search that follows may begin above it.
    dns_rbtnode_t *nonsnode;
};

void init_search(csearch *s, rbtdb *db, unsigned int options, omu_stdtime_t now) {
    s->db = db;
    s->options = options;
    dns_rbtnodechain_init(&s->chain, db->common.mctx);
    s->need_cleanup = false;
    s->zonecut = nullptr;
    s->zonecut_rdataset = nullptr;
    s->zonecut_sigrdataset = nullptr;
    s->now = now;
    s->nonsnode = nullptr;
}

// Runs at DNAME nodes on the way down: a live, acceptable DNAME stops the
// search there. A cache knows no zone cuts from its tree; delegations come
// from its NS sets alone.
omu_result_t cache_zonecut_callback(dns_rbtnode_t *node, dns_name_t *name, void *arg) {
    (void)name;
    csearch *s = static_cast<csearch *>(arg);
    REQUIRE(s->zonecut == nullptr);
    rbtdb *db = s->db;
    rdatasetheader *dname = nullptr, *sigdname = nullptr;
    omu_result_t result = DNS_R_CONTINUE;
    lock_node(db, node);
    scan(db, node, s->now, [&](rdatasetheader *h) {
        if (h->type == KEY_DNAME)
            dname = h;
        else if (h->type == KEY_SIGDNAME)
            sigdname = h;
    });
    if (dname != nullptr && ((dname->trust != dns_trust_pending_answer &&
                              dname->trust != dns_trust_pending_additional) ||
                             (s->options & DNS_DBFIND_ALLOWPENDING) != 0)) {
        INSIST(!OMU_LINK_LINKED(node, deadlink));
        new_reference(db, node);
        s->zonecut = node;
        s->zonecut_rdataset = dname;
        s->zonecut_sigrdataset = sigdname;
        s->need_cleanup = true;
        result = DNS_R_PARTIALMATCH;
    }
    unlock_node(db, node);
    return result;
}

omu_result_t setup_dname(csearch *s, dns_dbnode_t **nodep, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset) {
    dns_rbtnode_t *node = s->zonecut;
    if (nodep != nullptr) {
        *nodep = node;
        s->need_cleanup = false;
    }
    lock_node(s->db, node);
    if (rdataset != nullptr) hand_out(s->db, node, s->zonecut_rdataset, s->now, rdataset);
    if (sigrdataset != nullptr && s->zonecut_sigrdataset != nullptr)
        hand_out(s->db, node, s->zonecut_sigrdataset, s->now, sigrdataset);
    unlock_node(s->db, node);
    return DNS_R_DNAME;
}

// The live NS set and its signature at `node`, read under the bucket hold
// the caller took with `shared`. When the shared hold does not allow what
// the hand-out would write (a long-expired header to remove, an LRU move
// due) it returns false having changed nothing; the caller then comes again
// under the exclusive hold. Warm delegations are read by every answer below
// them, so they must not serialise the workers on one bucket.
bool node_ns(csearch *s, dns_rbtnode_t *node, bool shared, rdatasetheader **nsp,
             rdatasetheader **nssigp) {
    *nsp = nullptr;
    *nssigp = nullptr;
    auto visit = [&](rdatasetheader *h) {
        if (h->type == KEY_NS)
            *nsp = h;
        else if (h->type == KEY_SIGNS)
            *nssigp = h;
    };
    if (!shared) {
        scan(s->db, node, s->now, visit);
        return true;
    }
    if (!scan_shared(node, s->now, visit)) {
        *nsp = nullptr;
        *nssigp = nullptr;
        return false;
    }
    if (*nsp != nullptr &&
        (need_headerupdate(*nsp, s->now) ||
         (*nssigp != nullptr && need_headerupdate(*nssigp, s->now))))
        return false;
    return true;
}

// Hands out the NS set found at `node` (and the node, when asked for);
// the bucket is held, shared or exclusive.
omu_result_t hand_out_delegation(csearch *s, dns_rbtnode_t *node, rdatasetheader *ns,
                                 rdatasetheader *nssig, dns_dbnode_t **nodep,
                                 dns_name_t *foundname, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset) {
    rbtdb *db = s->db;
    omu_result_t result = DNS_R_DELEGATION;
    if (foundname != nullptr) result = dns_rbt_fullnamefromnode(node, foundname);
    if (result != OMU_R_SUCCESS && result != DNS_R_DELEGATION) {
        if (nodep != nullptr) *nodep = nullptr;
        return result;
    }
    if (nodep != nullptr) {
        INSIST(!OMU_LINK_LINKED(node, deadlink));
        new_reference(db, node);
        *nodep = node;
    }
    hand_out(db, node, ns, s->now, rdataset);
    if (nssig != nullptr) hand_out(db, node, nssig, s->now, sigrdataset);
    return DNS_R_DELEGATION;
}

// The NS set of the deepest node at or above `node` (on the search chain)
// that has one: "delegation", or "not found" up to the top of the tree.
// `cutnode`, when given, receives the node of the delegation.
// With `above`, `node` itself is known to hold no live NS set and the
// walk begins at the next node up.
omu_result_t find_deepest_zonecut(csearch *s, dns_rbtnode_t *node, dns_dbnode_t **nodep,
                                  dns_name_t *foundname, dns_rdataset_t *rdataset,
                                  dns_rdataset_t *sigrdataset, dns_rbtnode_t **cutnode = nullptr,
                                  bool above = false) {
    rbtdb *db = s->db;
    unsigned int i = s->chain.level_matches;
    if (above) {
        if (i == 0) return OMU_R_NOTFOUND;
        node = s->chain.levels[--i];
    }
    for (;;) {
        rdatasetheader *ns = nullptr, *nssig = nullptr;
        omu_result_t result = OMU_R_NOTFOUND;
        rdlock_node(db, node);
        bool shared = node_ns(s, node, true, &ns, &nssig);
        if (!shared) {
            rdunlock_node(db, node);
            lock_node(db, node);
            (void)node_ns(s, node, false, &ns, &nssig);
        }
        if (ns != nullptr) {
            result = hand_out_delegation(s, node, ns, nssig, nodep, foundname, rdataset,
                                         sigrdataset);
            if (cutnode != nullptr) *cutnode = node;
        }
        if (shared)
            rdunlock_node(db, node);
        else
            unlock_node(db, node);
        if (ns != nullptr || i == 0) return result;
        i--;
        node = s->chain.levels[i];
    }
}

// Walks back from where the failed search left the chain to the nearest
// preceding node that holds data, and returns its NSEC when it has one.
// The walk ends where dns_rbtnodechain_prev changes tree level ("new
// origin"): the caller then gets no covering record and goes on with the
// delegation, which is correct if less complete; a full walk across levels
// would cost more than the proof is worth here.
omu_result_t find_coveringnsec(csearch *s, dns_dbnode_t **nodep, dns_name_t *foundname,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    rbtdb *db = s->db;
    dns_fixedname_t fname, forigin;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_name_t *origin = dns_fixedname_initname(&forigin);
    for (;;) {
        dns_rbtnode_t *node = nullptr;
        omu_result_t result = dns_rbtnodechain_current(&s->chain, name, origin, &node);
        if (result != OMU_R_SUCCESS) return result;
        rdatasetheader *found = nullptr, *foundsig = nullptr;
        bool empty = true;
        lock_node(db, node);
        scan(db, node, s->now, [&](rdatasetheader *h) {
            if (negative(h)) return;
            empty = false;
            if (h->type == KEY_NSEC)
                found = h;
            else if (h->type == KEY_SIGNSEC)
                foundsig = h;
        });
        if (found != nullptr) {
            result = foundname != nullptr ? dns_name_concatenate(name, origin, foundname, nullptr)
                                          : OMU_R_SUCCESS;
            if (result == OMU_R_SUCCESS) {
                hand_out(db, node, found, s->now, rdataset);
                if (foundsig != nullptr) hand_out(db, node, foundsig, s->now, sigrdataset);
                if (nodep != nullptr) {
                    new_reference(db, node);
                    *nodep = node;
                }
                result = DNS_R_COVERINGNSEC;
            }
        } else if (empty) {
            result = dns_rbtnodechain_prev(&s->chain, nullptr, nullptr);
        } else {
            result = OMU_R_NOTFOUND;
        }
        unlock_node(db, node);
        if (found != nullptr || !empty || result != OMU_R_SUCCESS) return result;
    }
}

// In line: every search ends here, mostly with nothing to let go of.
[[gnu::always_inline]] inline void finish_search(csearch *s) {
    if (s->need_cleanup) [[unlikely]] {
        dns_rbtnode_t *node = s->zonecut;
        lock_node(s->db, node);
        (void)decrement_reference(s->db, node, 0, omu_rwlocktype_read, omu_rwlocktype_none, false);
        unlock_node(s->db, node);
        s->need_cleanup = false;
    }
    dns_rbtnodechain_reset(&s->chain);
}

// The answer at the node the search found. With `shared` the bucket is
// held shared, as most warm-cache hits need no more: they read the headers
// and take references (atomic counts). When the node needs a change (a
// long-expired header to remove, an LRU move) it sets `*retry` and returns
// at once, having changed nothing; the caller then comes again without
// `shared`, under the exclusive hold.
omu_result_t find_at_node(csearch *s, dns_rbtnode_t *node, dns_rdatatype_t type, bool shared,
                          bool *retry, dns_dbnode_t **nodep, dns_name_t *foundname,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    rbtdb *db = s->db;
    unsigned int bucket = node->locknum;
    *retry = false;
    auto unlock = [&] {
        if (shared)
            bucket_rdunlock(db, bucket);
        else
            bucket_wrunlock(db, bucket);
    };
    // Whether handing out these headers would move one in its LRU list.
    auto needs_write = [&](rdatasetheader *a, rdatasetheader *b) {
        return (a != nullptr && need_headerupdate(a, s->now)) ||
               (b != nullptr && need_headerupdate(b, s->now));
    };
    bool cname_ok = type != KEY_KEY && type != KEY_NSEC;
    rdatasetheader *found = nullptr, *foundsig = nullptr, *nsheader = nullptr, *nssig = nullptr,
                   *cnamesig = nullptr;
    rdatatype_t sigtype = sigkey(type);
    rdatatype_t negtype = typekey(0, type);
    bool empty_node = true;

    auto visit = [&](rdatasetheader *h) {
        empty_node = false;
        if (h->type == type || (type == KEY_ANY && !negative(h)) ||
            (cname_ok && h->type == KEY_CNAME)) {
            found = h;
            if (cname_ok && h->type == KEY_CNAME && type != KEY_CNAME) {
                if (cnamesig != nullptr)
                    foundsig = cnamesig;
                else
                    sigtype = KEY_SIGCNAME;
            }
        } else if (h->type == sigtype) {
            foundsig = h;
        } else if (h->type == KEY_NXDOMAIN || h->type == negtype) {
            found = h;
        } else if (h->type == KEY_NS) {
            nsheader = h;
        } else if (h->type == KEY_SIGNS) {
            nssig = h;
        } else if (cname_ok && h->type == KEY_SIGCNAME) {
            cnamesig = h;
        }
    };
    if (shared) {
        bucket_rdlock(db, bucket);
        if (!scan_shared(node, s->now, visit)) {
            bucket_rdunlock(db, bucket);
            *retry = true;
            return OMU_R_SUCCESS;
        }
    } else {
        bucket_wrlock(db, bucket);
        scan(db, node, s->now, visit);
    }

    if (empty_node || found == nullptr || !acceptable(found, s->options)) {
        if (!empty_node && nsheader != nullptr) {
            if (shared && needs_write(nsheader, nssig)) {
                bucket_rdunlock(db, bucket);
                *retry = true;
                return OMU_R_SUCCESS;
            }
            if (nodep != nullptr) {
                INSIST(!OMU_LINK_LINKED(node, deadlink));
                new_reference(db, node);
                *nodep = node;
            }
            hand_out(db, node, nsheader, s->now, rdataset);
            if (nssig != nullptr) hand_out(db, node, nssig, s->now, sigrdataset);
            unlock();
            return DNS_R_DELEGATION;
        }
        unlock();
        return find_deepest_zonecut(s, node, nodep, foundname, rdataset, sigrdataset);
    }

    bool hands_out = type != KEY_ANY || negative(found);
    if (shared && hands_out && needs_write(found, foundsig)) {
        bucket_rdunlock(db, bucket);
        *retry = true;
        return OMU_R_SUCCESS;
    }
    if (nodep != nullptr) {
        INSIST(!OMU_LINK_LINKED(node, deadlink));
        new_reference(db, node);
        *nodep = node;
    }
    // The scan saw every live header: without an NS among them the node
    // is no cut (a question for NS or ANY takes the NS set as its answer,
    // so it tells nothing then).
    s->nonsnode = nsheader == nullptr && type != KEY_NS && type != KEY_ANY ? node : nullptr;
    omu_result_t result;
    if (negative(found))
        result = (found->attributes & HEADER_ATTR_NXDOMAIN) != 0 ? DNS_R_NCACHENXDOMAIN
                                                                 : DNS_R_NCACHENXRRSET;
    else if (found->type != type && type != KEY_ANY && found->type == KEY_CNAME)
        result = DNS_R_CNAME;
    else
        result = OMU_R_SUCCESS;
    if (type != KEY_ANY || result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET) {
        hand_out(db, node, found, s->now, rdataset);
        if (foundsig != nullptr) hand_out(db, node, foundsig, s->now, sigrdataset);
    }
    unlock();
    return result;
}

// The proof an rdataset carries, copied into storage of the database.
omu_result_t copy_proof(rbtdb *db, dns_rdataset_t *rdataset, bool closest, noqname **proofp) {
    omu_mem_t *mctx = db->common.mctx;
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_rdataset_t neg, negsig;
    dns_rdataset_init(&neg);
    dns_rdataset_init(&negsig);
    omu_result_t result = closest ? dns_rdataset_getclosest(rdataset, &name, &neg, &negsig)
                                  : dns_rdataset_getnoqname(rdataset, &name, &neg, &negsig);
    RUNTIME_CHECK(result == OMU_R_SUCCESS);
    noqname *n = static_cast<noqname *>(omu_mem_get(mctx, sizeof(noqname)));
    if (n == nullptr) {
        result = OMU_R_NOMEMORY;
    } else {
        dns_name_init(&n->name, nullptr);
        n->neg = nullptr;
        n->negsig = nullptr;
        n->type = neg.type;
        omu_region_t r;
        result = dns_name_dup(&name, mctx, &n->name);
        if (result == OMU_R_SUCCESS) {
            result = dns_rdataslab_fromrdataset(&neg, mctx, &r, 0);
            if (result == OMU_R_SUCCESS) n->neg = r.base;
        }
        if (result == OMU_R_SUCCESS) {
            result = dns_rdataslab_fromrdataset(&negsig, mctx, &r, 0);
            if (result == OMU_R_SUCCESS) n->negsig = r.base;
        }
        if (result != OMU_R_SUCCESS) {
            if (dns_name_dynamic(&n->name)) dns_name_free(&n->name, mctx);
            if (n->neg != nullptr) omu_mem_put(mctx, n->neg, dns_rdataslab_size(n->neg, 0));
            omu_mem_put(mctx, n, sizeof(*n));
            n = nullptr;
        }
    }
    dns_rdataset_disassociate(&neg);
    dns_rdataset_disassociate(&negsig);
    *proofp = n;
    return result;
}

}  // namespace

dns_rdatastatstype_t stats_type(const rdatasetheader *h) {
    if (h->type == KEY_NXDOMAIN)
        return DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN);
    if (negative(h))
        return DNS_RDATASTATSTYPE_VALUE(keyext(h->type), DNS_RDATASTATSTYPE_ATTR_NXRRSET);
    return DNS_RDATASTATSTYPE_VALUE(keybase(h->type), 0);
}

omu_result_t cache_enter(rbtdb *db, rdatasetheader *h) {
    INSIST(h->heap_index == 0 && !OMU_LINK_LINKED(h, link));
    omu_result_t result = omu_heap_insert(db->heaps[h->node->locknum], h);
    if (result != OMU_R_SUCCESS) return result;
    OMU_LIST_PREPEND(db->rdatasets[h->node->locknum], h, link);
    cache_changed(db);
    return OMU_R_SUCCESS;
}

void expire_header(rbtdb *db, rdatasetheader *h, bool tree_locked) {
    dns_rbtnode_t *node = h->node;
    mark_stale(db, node, h);
    if (node->references.load(std::memory_order_acquire) == 0) {
        new_reference(db, node);
        (void)decrement_reference(db, node, 0, omu_rwlocktype_write,
                                  tree_locked ? omu_rwlocktype_write : omu_rwlocktype_none, false);
    }
}

void overmem_purge(rbtdb *db, unsigned int locknum_start, omu_stdtime_t now, bool tree_locked) {
    int purgecount = 2;
    unsigned int n = db->node_lock_count;
    for (unsigned int k = 1; k < n && purgecount > 0; k++) {
        unsigned int locknum = (locknum_start + k) % n;
        bucket_wrlock(db, locknum);
        auto *top = static_cast<rdatasetheader *>(omu_heap_element(db->heaps[locknum], 1));
        if (top != nullptr && long_expired(top, now)) {
            expire_header(db, top, tree_locked);
            purgecount--;
        }
        while (purgecount > 0) {
            rdatasetheader *h = OMU_LIST_TAIL(db->rdatasets[locknum]);
            if (h == nullptr) break;
            // Unlinked, it is not met again by later purges, whether or not
            // its node can be cleaned now.
            OMU_LIST_UNLINK(db->rdatasets[locknum], h, link);
            expire_header(db, h, tree_locked);
            purgecount--;
        }
        bucket_wrunlock(db, locknum);
    }
}

omu_result_t cache_add(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *newheader,
                       unsigned int options, dns_rdataset_t *addedrdataset, omu_stdtime_t now) {
    omu_mem_t *mctx = db->common.mctx;
    dns_trust_t trust =
        (options & DNS_DBADD_IGNORETRUST) != 0 ? dns_trust_t(dns_trust_ultimate) : newheader->trust;
    rdatatype_t otherkey = 0;

    if (exists(newheader)) {
        if (newheader->type == KEY_NXDOMAIN) {
            // A name-does-not-exist entry flushes the node. It must not flush
            // data trusted more than itself: otherwise one unvalidated
            // (pending) NXDOMAIN would wipe validated or authoritative answers
            // from the cache. Such data stays, and the caller sees it.
            for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
                if (live(h, now) && h->trust > trust) {
                    free_rdataset(db, mctx, newheader);
                    associate_rdataset(db, node, h, now, addedrdataset);
                    return DNS_R_UNCHANGED;
                }
            }
            for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next)
                mark_stale(db, node, h);
        } else if (negative(newheader)) {
            otherkey = keyext(newheader->type);
        } else {
            for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
                if (h->type != KEY_NXDOMAIN || !exists(h) || h->rdh_ttl <= now) continue;
                if (trust < h->trust) {
                    free_rdataset(db, mctx, newheader);
                    associate_rdataset(db, node, h, now, addedrdataset);
                    return DNS_R_UNCHANGED;
                }
                mark_stale(db, node, h);
            }
            otherkey = typekey(0, keybase(newheader->type));
        }
    }

    // The chain of the same key, or of the other key (the negative entry
    // of a positive type, the positive type of a negative entry).
    rdatasetheader *prev = nullptr, *top;
    for (top = node_data(node); top != nullptr; top = top->next) {
        if (top->type == newheader->type || (otherkey != 0 && top->type == otherkey)) break;
        prev = top;
    }
    rdatasetheader *header = top;

    if (header != nullptr) {
        if (!exists(header) && !exists(newheader)) {
            free_rdataset(db, mctx, newheader);
            return DNS_R_UNCHANGED;
        }
        if (trust < header->trust && (header->rdh_ttl > now || !exists(header))) {
            free_rdataset(db, mctx, newheader);
            if (exists(header)) associate_rdataset(db, node, header, now, addedrdataset);
            return DNS_R_UNCHANGED;
        }
        // The same NS, A or AAAA records again: the stored header stays (a
        // sooner expiry is taken over), so a busy cache does not churn.
        if (header->rdh_ttl > now && exists(header) && exists(newheader) &&
            header->type == newheader->type && header->trust >= newheader->trust &&
            ((header->type == KEY_NS &&
              dns_rdataslab_equalx(reinterpret_cast<unsigned char *>(header),
                                   reinterpret_cast<unsigned char *>(newheader),
                                   sizeof(rdatasetheader), db->common.rdclass, KEY_NS)) ||
             ((header->type == 1 || header->type == 28) &&
              dns_rdataslab_equal(reinterpret_cast<unsigned char *>(header),
                                  reinterpret_cast<unsigned char *>(newheader),
                                  sizeof(rdatasetheader))))) {
            if (header->rdh_ttl > newheader->rdh_ttl) set_ttl(db, header, newheader->rdh_ttl);
            if (header->noqname_ == nullptr && newheader->noqname_ != nullptr) {
                header->noqname_ = newheader->noqname_;
                newheader->noqname_ = nullptr;
                cache_changed(db);
            }
            if (header->closest == nullptr && newheader->closest != nullptr) {
                header->closest = newheader->closest;
                newheader->closest = nullptr;
                cache_changed(db);
            }
            free_rdataset(db, mctx, newheader);
            associate_rdataset(db, node, header, now, addedrdataset);
            return OMU_R_SUCCESS;
        }
        omu_result_t result = cache_enter(db, newheader);
        if (result != OMU_R_SUCCESS) {
            free_rdataset(db, mctx, newheader);
            return result;
        }
        put_on_top(node, prev, top, newheader);
        mark_stale(db, node, header);
    } else {
        if (!exists(newheader)) {
            free_rdataset(db, mctx, newheader);
            return DNS_R_UNCHANGED;
        }
        omu_result_t result = cache_enter(db, newheader);
        if (result != OMU_R_SUCCESS) {
            free_rdataset(db, mctx, newheader);
            return result;
        }
        newheader->next = node_data(node);
        newheader->down = nullptr;
        set_node_data(node, newheader);
    }
    if (exists(newheader)) associate_rdataset(db, node, newheader, now, addedrdataset);
    return OMU_R_SUCCESS;
}

namespace {

// The path down to the parents of names lately found, per worker: the
// names below one parent (every answer under one delegation) are searched
// from the parent's node instead of from the top, which hashes and probes
// each level of the parent's labels again. The kept nodes hold no
// reference: they are used only while the tree's generation reads the
// same, and every node added to or taken out of the tree moves it (under
// the tree's exclusive lock, which the search's shared hold excludes), as
// does a node's first DNAME. The walk calls the DNAME check at nodes that
// may hold one; when a kept level is such a node, the kept path also needs
// the cache's change count, the second and the lookup's options unchanged
// (a DNAME entered, expired or of other trust would stop the walk there).
struct parentpath {
    const rbtdb *db = nullptr;
    omu_uint64_t uid = 0;
    omu_uint64_t generation = 0;
    omu_uint64_t changes = 0;
    omu_stdtime_t now = 0;
    unsigned int options = 0;
    bool callbacks = false;   // some kept level calls the DNAME check
    unsigned int depth = 0;   // levels[depth - 1] is the parent's node
    unsigned int labels = 0;  // the parent's labels
    unsigned int length = 0;  // its bytes
    dns_rbtnode_t *levels[8];
    unsigned char name[DNS_NAME_MAXWIRE];  // the parent as the names spell it
};
constexpr unsigned int kParentPaths = 4;
struct parentpaths {
    parentpath e[kParentPaths];
    unsigned int next = 0;
};
thread_local parentpaths keptpaths;

bool pathsusable(const rbtdb *db) {
    return !db->loading.load(std::memory_order_relaxed) && !db->tree->generalsearch;
}

// The kept path to `name`'s parent that holds for this search, if any.
const parentpath *keptparent(const csearch *s, const dns_name_t *name) {
    const rbtdb *db = s->db;
    if (name->labels < 2 || name->length <= name->ndata[0] + 1u || !pathsusable(db)) return nullptr;
    const unsigned char *p = name->ndata + name->ndata[0] + 1;
    const unsigned int length = name->length - (name->ndata[0] + 1u);
    omu_uint64_t generation = 0;
    bool readgeneration = false;
    for (const parentpath &e : keptpaths.e) {
        if (e.db != db || e.length != length || e.uid != db->uid) continue;
        if (!readgeneration) {
            generation = db->tree_generation.load(std::memory_order_relaxed);
            readgeneration = true;
        }
        if (e.generation != generation || !dns__name_samebytes(e.name, p, length)) continue;
        // No level has begun to call the DNAME check since the path was
        // kept: a node's first DNAME moves the generation
        // (cache_addrdataset).
        if (e.callbacks && (e.now != s->now || e.options != s->options ||
                            e.changes != db->cache_changes.load(std::memory_order_acquire)))
            continue;
        return &e;
    }
    return nullptr;
}

// Keeps the path to the parent of the name an exact search found at the
// chain's end, when the parent's node is the chain's last level and spells
// the name's parent byte for byte.
void keepparent(const csearch *s, const dns_name_t *name, dns_rbtnode_t *found,
                omu_uint64_t changes) {
    const rbtdb *db = s->db;
    const dns_rbtnodechain_t &chain = s->chain;
    const unsigned int depth = chain.level_count;
    if (found->offsetlen != 1 || depth == 0 || depth > 8 || name->labels < 2 || !pathsusable(db))
        return;
    const unsigned char *p = name->ndata + name->ndata[0] + 1;
    const unsigned int length = name->length - (name->ndata[0] + 1u);
    unsigned int at = 0, labels = 0;
    bool callbacks = false;
    for (unsigned int i = depth; i-- > 0;) {
        dns_rbtnode_t *n = chain.levels[i];
        if (at + n->namelen > length ||
            !dns__name_samebytes(dns__rbtnode_name(n), p + at, n->namelen))
            return;
        at += n->namelen;
        labels += n->offsetlen;
        callbacks = callbacks || n->find_callback;
    }
    if (at != length || labels != name->labels - 1) return;
    parentpath &e = keptpaths.e[keptpaths.next];
    keptpaths.next = (keptpaths.next + 1) % kParentPaths;
    e.db = db;
    e.uid = db->uid;
    e.generation = db->tree_generation.load(std::memory_order_relaxed);
    e.changes = changes;
    e.now = s->now;
    e.options = s->options;
    e.callbacks = callbacks;
    e.depth = depth;
    e.labels = labels;
    e.length = length;
    memcpy(e.levels, chain.levels, depth * sizeof(e.levels[0]));
    memcpy(e.name, p, length);
}

// The search of cache_find, with the tree held shared by the caller; the
// node of an exact match is left in *exactp (no reference taken). In line
// in its three callers: a frame of its own costs every cached answer.
[[gnu::always_inline]] inline omu_result_t find_locked(csearch *s, const dns_name_t *name,
                                                       dns_rdatatype_t type, dns_dbnode_t **nodep,
                                                       dns_name_t *foundname,
                                                       dns_rdataset_t *rdataset,
                                                       dns_rdataset_t *sigrdataset,
                                                       dns_rbtnode_t **exactp) {
    rbtdb *db = s->db;
    unsigned int options = s->options;
    dns_rbtnode_t *node = nullptr;
    *exactp = nullptr;
    omu_result_t result;
    if (const parentpath *kept = keptparent(s, name); kept != nullptr) {
        dns__rbtstart start{kept->levels, kept->depth, kept->labels, true, nullptr};
        result = dns__rbt_findnodefrom(db->tree, name, foundname, &node, &s->chain,
                                       DNS_RBTFIND_ALLOWEMPTY, cache_zonecut_callback, s, nullptr,
                                       start);
    } else {
        // Read before the walk: a change during it leaves the kept path
        // unused by the next search.
        const omu_uint64_t changes = db->cache_changes.load(std::memory_order_acquire);
        result = dns_rbt_findnode(db->tree, name, foundname, &node, &s->chain,
                                  DNS_RBTFIND_ALLOWEMPTY, cache_zonecut_callback, s);
        if (result == OMU_R_SUCCESS && dns_name_isabsolute(name))
            keepparent(s, name, node, changes);
    }
    if (result == DNS_R_PARTIALMATCH) {
        result = OMU_R_NOTFOUND;
        // Below a live DNAME the name is rewritten, not denied: an NSEC
        // met on the walk back must not turn the redirection into a
        // negative answer, so the covering record is only looked for
        // when no DNAME stopped the search.
        if ((options & DNS_DBFIND_COVERINGNSEC) != 0 && s->zonecut == nullptr) {
            result = find_coveringnsec(s, nodep, foundname, rdataset, sigrdataset);
            if (result != DNS_R_COVERINGNSEC) result = OMU_R_NOTFOUND;
        }
        if (result == DNS_R_COVERINGNSEC) {
            // The NSEC, its signature and the node are handed over.
        } else if (s->zonecut != nullptr) {
            result = setup_dname(s, nodep, rdataset, sigrdataset);
        } else {
            result = find_deepest_zonecut(s, node, nodep, foundname, rdataset, sigrdataset);
        }
    } else if (result == OMU_R_SUCCESS) {
        bool retry;
        result =
            find_at_node(s, node, type, true, &retry, nodep, foundname, rdataset, sigrdataset);
        if (retry)
            result = find_at_node(s, node, type, false, &retry, nodep, foundname, rdataset,
                                  sigrdataset);
        *exactp = node;
    }
    return result;
}

// Holds the node's bucket and calls `visit` for each of its live headers.
// The hold is shared unless a long-expired header is to be marked: the
// additional data of every answer below a delegation is read from the same
// few nodes, and an exclusive hold there would queue all the workers.
// Returns whether the hold is shared, for release_hold.
template <typename Visit>
bool hold_and_visit_live(rbtdb *db, dns_rbtnode_t *node, omu_stdtime_t now, Visit &&visit) {
    bool shared = true;
    rdlock_node(db, node);
    if (scan_writes(node, now)) {
        rdunlock_node(db, node);
        shared = false;
        lock_node(db, node);
    }
    for (rdatasetheader *h = node_data(node); h != nullptr; h = h->next) {
        if (h->rdh_ttl <= now) {
            if (long_expired(h, now)) {
                if (!stale(h)) cache_changed(db);
                h->attributes |= HEADER_ATTR_STALE;
                node->dirty.store(true);
            }
            continue;
        }
        if (!exists(h) || stale(h)) continue;
        visit(h);
    }
    return shared;
}

void release_hold(rbtdb *db, dns_rbtnode_t *node, bool shared) {
    if (shared)
        rdunlock_node(db, node);
    else
        unlock_node(db, node);
}

// The set of one type (and its signature) at a node the caller keeps from
// going: by a reference, or by holding the tree shared.
omu_result_t findrdataset_at(rbtdb *db, dns_rbtnode_t *node, dns_rdatatype_t type,
                             dns_rdatatype_t covers, omu_stdtime_t now, dns_rdataset_t *rdataset,
                             dns_rdataset_t *sigrdataset) {
    rdatatype_t matchtype = typekey(type, covers);
    rdatatype_t negtype = typekey(0, type);
    rdatatype_t sigmatchtype = covers == 0 ? sigkey(type) : 0;

    rdatasetheader *found = nullptr, *foundsig = nullptr;
    bool shared = hold_and_visit_live(db, node, now, [&](rdatasetheader *h) {
        if (h->type == matchtype || h->type == KEY_NXDOMAIN || h->type == negtype)
            found = h;
        else if (sigmatchtype != 0 && h->type == sigmatchtype)
            foundsig = h;
    });
    if (found != nullptr) {
        associate_rdataset(db, node, found, now, rdataset);
        if (foundsig != nullptr) associate_rdataset(db, node, foundsig, now, sigrdataset);
    }
    release_hold(db, node, shared);
    if (found == nullptr) return OMU_R_NOTFOUND;
    if (negative(found))
        return (found->attributes & HEADER_ATTR_NXDOMAIN) != 0 ? DNS_R_NCACHENXDOMAIN
                                                               : DNS_R_NCACHENXRRSET;
    return OMU_R_SUCCESS;
}

// What findrdataset_at gives for each of `count` types (at most
// kMaxSetsAt) in turn, up to the first "no such name", in one hold of the
// node's bucket and one walk of its headers: a name server's A and AAAA
// sets are read for every answer below its delegation.
constexpr unsigned int kMaxSetsAt = 4;
void findrdatasets_at(rbtdb *db, dns_rbtnode_t *node, unsigned int count,
                      const dns_rdatatype_t *types, omu_stdtime_t now,
                      dns_rdataset_t *const *rdatasets, dns_rdataset_t *const *sigrdatasets,
                      omu_result_t *results) {
    INSIST(count <= kMaxSetsAt);
    rdatatype_t matchtype[kMaxSetsAt], negtype[kMaxSetsAt], sigmatchtype[kMaxSetsAt];
    rdatasetheader *found[kMaxSetsAt] = {}, *foundsig[kMaxSetsAt] = {};
    for (unsigned int i = 0; i < count; i++) {
        matchtype[i] = typekey(types[i], 0);
        negtype[i] = typekey(0, types[i]);
        sigmatchtype[i] = sigkey(types[i]);
    }
    bool shared = hold_and_visit_live(db, node, now, [&](rdatasetheader *h) {
        for (unsigned int i = 0; i < count; i++) {
            if (h->type == matchtype[i] || h->type == KEY_NXDOMAIN || h->type == negtype[i])
                found[i] = h;
            else if (h->type == sigmatchtype[i])
                foundsig[i] = h;
        }
    });
    for (unsigned int i = 0; i < count; i++) {
        rdatasetheader *f = found[i];
        if (f == nullptr) {
            results[i] = OMU_R_NOTFOUND;
            continue;
        }
        associate_rdataset(db, node, f, now, rdatasets[i]);
        if (foundsig[i] != nullptr && sigrdatasets != nullptr)
            associate_rdataset(db, node, foundsig[i], now, sigrdatasets[i]);
        results[i] = !negative(f) ? OMU_R_SUCCESS
                     : (f->attributes & HEADER_ATTR_NXDOMAIN) != 0 ? DNS_R_NCACHENXDOMAIN
                                                                   : DNS_R_NCACHENXRRSET;
        if (results[i] == DNS_R_NCACHENXDOMAIN) break;
    }
    release_hold(db, node, shared);
}

}  // namespace

omu_result_t cache_find(dns_db_t *dbarg, const dns_name_t *name, dns_dbversion_t *version,
                        dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                        dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                        dns_rdataset_t *sigrdataset) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(version == nullptr);
    if (now == 0) omu_stdtime_get(&now);
    csearch s;
    init_search(&s, db, options, now);

    db->tree_lock.rdlock();
    dns_rbtnode_t *exact;
    omu_result_t result =
        find_locked(&s, name, type, nodep, foundname, rdataset, sigrdataset, &exact);
    db->tree_lock.rdunlock();
    finish_search(&s);
    return result;
}

omu_result_t cache_findsets(dns_db_t *dbarg, const dns_name_t *name, unsigned int options,
                            omu_stdtime_t now, dns_name_t *foundname, unsigned int count,
                            const dns_rdatatype_t *types, dns_rdataset_t *const *rdatasets,
                            dns_rdataset_t *const *sigrdatasets, omu_result_t *results) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (now == 0) omu_stdtime_get(&now);
    for (unsigned int i = 0; i < count; i++) results[i] = OMU_R_NOTFOUND;
    csearch s;
    init_search(&s, db, options, now);

    // The tree held shared keeps the node found in it, as a reference
    // would: no node is taken out of the tree while it is held.
    db->tree_lock.rdlock();
    dns_rbtnode_t *exact;
    omu_result_t result = find_locked(&s, name, KEY_ANY, nullptr, foundname, nullptr,
                                      nullptr, &exact);
    if (result == OMU_R_SUCCESS) {
        INSIST(exact != nullptr);
        if (count <= kMaxSetsAt) {
            findrdatasets_at(db, exact, count, types, now, rdatasets, sigrdatasets, results);
        } else {
            for (unsigned int i = 0; i < count; i++) {
                results[i] =
                    findrdataset_at(db, exact, types[i], 0, now, rdatasets[i],
                                    sigrdatasets != nullptr ? sigrdatasets[i] : nullptr);
                if (results[i] == DNS_R_NCACHENXDOMAIN) break;
            }
        }
    }
    db->tree_lock.rdunlock();
    finish_search(&s);
    return result;
}

namespace {

// The cut find's search, put in line into the public cut finds:
// each answer from the cache passes through them, and a call of fourteen
// arguments costs a frame that copies them all again.
[[gnu::always_inline]] inline omu_result_t findwithcut(
    dns_db_t *dbarg, const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
    omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
    dns_rdataset_t *sigrdataset, dns_name_t *cutname, dns_rdataset_t *cutrdataset,
    dns_rdataset_t *cutsigrdataset, omu_result_t *cutresult, bool keptabove) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (now == 0) omu_stdtime_get(&now);
    *cutresult = OMU_R_NOTIMPLEMENTED;
    csearch s;
    init_search(&s, db, options, now);

    db->tree_lock.rdlock();
    dns_rbtnode_t *exact;
    omu_result_t result =
        find_locked(&s, name, type, nodep, foundname, rdataset, sigrdataset, &exact);
    if (result == OMU_R_SUCCESS && exact != nullptr && !s.need_cleanup &&
        (options & DNS_DBFIND_ABOVEONLY) == 0) {
        // The search for the exact name left the chain as cache_findzonecut's
        // own search of it would (a DNAME on the way would have stopped it
        // short): the cut is found from there with no second descent.
        if (keptabove && s.nonsnode == exact) {
            // The answer's node is no cut: the caller has the delegation
            // above it.
            *cutresult = DNS_R_PARTIALMATCH;
            db->tree_lock.rdunlock();
            finish_search(&s);
            return result;
        }
        // The cut's name ends the answer's found name (both the tree's):
        // taken from there by the cut node's label count, which is cheaper
        // than building it from the nodes.
        dns_rbtnode_t *cutnode = nullptr;
        bool fromfound = foundname != nullptr && dns_name_isabsolute(foundname);
        // The answer's node was scanned for its NS set already when the
        // answer came from it: the walk then starts above it.
        omu_result_t cut =
            find_deepest_zonecut(&s, exact, nullptr, fromfound ? nullptr : cutname, cutrdataset,
                                 cutsigrdataset, &cutnode, s.nonsnode == exact);
        if (cut == DNS_R_DELEGATION && fromfound) {
            unsigned int labels = 0;
            for (dns_rbtnode_t *n = cutnode; n != nullptr; n = n->uppernode) labels += n->offsetlen;
            if (labels <= foundname->labels) {
                // The suffix's bytes, copied as a wire name into the cut's
                // buffer when they fit there.
                unsigned int skip = foundname->labels - labels;
                const unsigned char *p = foundname->ndata;
                if (foundname->offsets != nullptr) {
                    p += foundname->offsets[skip];
                } else {
                    for (unsigned int i = 0; i < skip; i++) p += *p + 1;
                }
                omu_region_t r;
                r.base = const_cast<unsigned char *>(p);
                r.length = static_cast<unsigned int>(foundname->ndata + foundname->length - p);
                if (cutname->buffer != nullptr && cutname->buffer->length >= r.length) {
                    dns_name_fromregion(cutname, &r);
                    cut = OMU_R_SUCCESS;
                } else {
                    cut = OMU_R_NOSPACE;
                }
            } else {
                cut = dns_rbt_fullnamefromnode(cutnode, cutname);
            }
            if (cut != OMU_R_SUCCESS) {
                // As the node's own naming would fail: no cut, sets back.
                dns_rdataset_disassociate(cutrdataset);
                if (cutsigrdataset != nullptr && dns_rdataset_isassociated(cutsigrdataset))
                    dns_rdataset_disassociate(cutsigrdataset);
            } else {
                cut = DNS_R_DELEGATION;
            }
        }
        *cutresult = cut == DNS_R_DELEGATION ? OMU_R_SUCCESS : cut;
    }
    db->tree_lock.rdunlock();
    finish_search(&s);
    return result;
}

}  // namespace

omu_result_t cache_findzonecut(dns_db_t *dbarg, const dns_name_t *name, unsigned int options,
                               omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (now == 0) omu_stdtime_get(&now);
    csearch s;
    init_search(&s, db, options, now);
    unsigned int rbtoptions = DNS_RBTFIND_ALLOWEMPTY;
    if ((options & DNS_DBFIND_ABOVEONLY) != 0) rbtoptions |= DNS_RBTFIND_SKIPEXACT;

    db->tree_lock.rdlock();
    dns_rbtnode_t *node = nullptr;
    omu_result_t result =
        dns_rbt_findnode(db->tree, name, foundname, &node, &s.chain, rbtoptions, nullptr, nullptr);
    if (result == DNS_R_PARTIALMATCH) {
        result = find_deepest_zonecut(&s, node, nodep, foundname, rdataset, sigrdataset);
    } else if (result == OMU_R_SUCCESS) {
        // The exact node first; find_deepest_zonecut looks at it again
        // when it has no NS set, then goes up the chain.
        result = find_deepest_zonecut(&s, node, nodep, foundname, rdataset, sigrdataset);
    }
    db->tree_lock.rdunlock();
    INSIST(!s.need_cleanup);
    dns_rbtnodechain_reset(&s.chain);
    return result == DNS_R_DELEGATION ? OMU_R_SUCCESS : result;
}

omu_result_t cache_findrdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *version,
                                dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    (void)version;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    REQUIRE(type != KEY_ANY);
    if (now == 0) omu_stdtime_get(&now);
    return findrdataset_at(db, as_node(nodearg), type, covers, now, rdataset, sigrdataset);
}

omu_result_t cache_addrdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *version,
                               omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                               dns_rdataset_t *addedrdataset) {
    (void)version;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    dns_rbtnode_t *node = as_node(nodearg);
    if (now == 0) omu_stdtime_get(&now);

    rdatasetheader *newheader = nullptr;
    omu_result_t result = make_header(db, node, rdataset, &newheader);
    if (result != OMU_R_SUCCESS) return result;
    // The expiry is absolute; a TTL that would carry it past the end of
    // the clock's range is cut at the last second instead of wrapping into
    // the past.
    omu_uint64_t expiry = static_cast<omu_uint64_t>(rdataset->ttl) + now;
    newheader->rdh_ttl = expiry > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<dns_ttl_t>(expiry);
    newheader->serial = 1;
    newheader->attributes &= ~HEADER_ATTR_RESIGN;
    newheader->resign = 0;
    newheader->last_used = now;
    if ((rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0)
        newheader->attributes |= HEADER_ATTR_NXDOMAIN;
    if ((rdataset->attributes & DNS_RDATASETATTR_OPTOUT) != 0)
        newheader->attributes |= HEADER_ATTR_OPTOUT;
    if ((rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0) {
        result = copy_proof(db, rdataset, false, &newheader->noqname_);
        if (result != OMU_R_SUCCESS) {
            free_rdataset(db, db->common.mctx, newheader);
            return result;
        }
    }
    if ((rdataset->attributes & DNS_RDATASETATTR_CLOSEST) != 0) {
        result = copy_proof(db, rdataset, true, &newheader->closest);
        if (result != OMU_R_SUCCESS) {
            free_rdataset(db, db->common.mctx, newheader);
            return result;
        }
    }

    bool delegating = delegating_type(db, node, rdataset->type);
    bool nsec = rdataset->type == KEY_NSEC;
    bool overmem = db->overmem.load(std::memory_order_relaxed);
    bool tree_locked = delegating || nsec || overmem;
    if (tree_locked) db->tree_lock.wrlock();
    if (overmem) overmem_purge(db, node->locknum, now, tree_locked);

    lock_node(db, node);
    if (db->rrsetstats != nullptr) {
        newheader->attributes |= HEADER_ATTR_STATCOUNT;
        dns_rdatasetstats_increment(db->rrsetstats, stats_type(newheader));
    }
    if (tree_locked) cleanup_dead_nodes(db, node->locknum);
    auto *top = static_cast<rdatasetheader *>(omu_heap_element(db->heaps[node->locknum], 1));
    if (top != nullptr && long_expired(top, now)) expire_header(db, top, tree_locked);
    if (tree_locked && !delegating && !nsec) {
        db->tree_lock.wrunlock();
        tree_locked = false;
    }

    if (nsec && node->nsec != DNS_RBT_NSEC_HASNSEC) {
        tree_changed(db);
        result = mark_nsec_node(db, node);
        if (result != OMU_R_SUCCESS) free_rdataset(db, db->common.mctx, newheader);
    }
    if (result == OMU_R_SUCCESS)
        result = cache_add(db, node, newheader, options, addedrdataset, now);
    if (result == OMU_R_SUCCESS && delegating) {
        // The first DNAME of the node makes the walk stop there from now
        // on: the tree's generation moves (the tree is held exclusively),
        // so that no kept path through the node skips the check.
        if (!node->find_callback) tree_changed(db);
        node->find_callback = 1;
    }
    unlock_node(db, node);
    if (tree_locked) db->tree_lock.wrunlock();
    return result;
}

omu_result_t cache_deleterdataset(dns_db_t *dbarg, dns_dbnode_t *nodearg, dns_dbversion_t *version,
                                  dns_rdatatype_t type, dns_rdatatype_t covers) {
    (void)version;
    rbtdb *db = reinterpret_cast<rbtdb *>(dbarg);
    REQUIRE(VALID_RBTDB(db));
    if (type == KEY_ANY) return OMU_R_NOTIMPLEMENTED;
    if (type == KEY_RRSIG && covers == 0) return OMU_R_NOTIMPLEMENTED;
    dns_rbtnode_t *node = as_node(nodearg);
    rdatasetheader *newheader = new_rdataset(db, db->common.mctx);
    if (newheader == nullptr) return OMU_R_NOMEMORY;
    init_header(newheader, node);
    newheader->type = typekey(type, covers);
    newheader->attributes = HEADER_ATTR_NONEXISTENT;
    newheader->serial = 1;
    newheader->count.store(0);
    lock_node(db, node);
    omu_result_t result = cache_add(db, node, newheader, DNS_DBADD_IGNORETRUST, nullptr, 0);
    unlock_node(db, node);
    return result;
}

}  // namespace dns__rbtdb

omu_uint64_t dns_rbtdb_cachechanges(dns_db_t *db) {
    REQUIRE(DNS_DB_VALID(db));
    // Read before every answer from the cache: the cache test of
    // dns_db_iscache without its call.
    if ((db->impmagic != DNS_RBTDB_MAGIC && db->impmagic != DNS_RBTDB64_MAGIC) ||
        (db->attributes & DNS_DBATTR_CACHE) == 0)
        return 0;
    return reinterpret_cast<dns__rbtdb::rbtdb *>(db)->cache_changes.load(
        std::memory_order_acquire);
}

omu_result_t dns_rbtdb_cachefindsets(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                     omu_stdtime_t now, dns_name_t *foundname, unsigned int count,
                                     const dns_rdatatype_t *types,
                                     dns_rdataset_t *const *rdatasets,
                                     dns_rdataset_t *const *sigrdatasets, omu_result_t *results) {
    REQUIRE(DNS_DB_VALID(db));
    REQUIRE(name != nullptr && types != nullptr && rdatasets != nullptr && results != nullptr);
    if ((db->impmagic != DNS_RBTDB_MAGIC && db->impmagic != DNS_RBTDB64_MAGIC) ||
        !dns_db_iscache(db))
        return OMU_R_NOTIMPLEMENTED;
    return dns__rbtdb::cache_findsets(db, name, options, now, foundname, count, types, rdatasets,
                                      sigrdatasets, results);
}

namespace {

// The two public cut finds: their checks, then the search (keptabove: the
// caller has the delegation above the answer's parent). In line in both,
// with the search: no frame between the caller and the search's own.
[[gnu::always_inline]] inline omu_result_t checkedfindwithcut(
    dns_db_t *db, const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
    omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
    dns_rdataset_t *sigrdataset, dns_name_t *cutname, dns_rdataset_t *cutrdataset,
    dns_rdataset_t *cutsigrdataset, omu_result_t *cutresult, bool keptabove) {
    REQUIRE(DNS_DB_VALID(db));
    REQUIRE(name != nullptr && cutname != nullptr && cutrdataset != nullptr &&
            cutresult != nullptr);
    // The cache test of dns_db_iscache, read here (the handle was checked
    // valid above).
    if ((db->impmagic != DNS_RBTDB_MAGIC && db->impmagic != DNS_RBTDB64_MAGIC) ||
        (db->attributes & DNS_DBATTR_CACHE) == 0 || type == dns_rdatatype_any ||
        type == dns_rdatatype_rrsig)
        return OMU_R_NOTIMPLEMENTED;
    return dns__rbtdb::findwithcut(db, name, type, options, now, nodep, foundname, rdataset,
                                   sigrdataset, cutname, cutrdataset, cutsigrdataset, cutresult,
                                   keptabove);
}

}  // namespace

omu_result_t dns_rbtdb_cachefindwithcut(dns_db_t *db, const dns_name_t *name,
                                        dns_rdatatype_t type, unsigned int options,
                                        omu_stdtime_t now, dns_dbnode_t **nodep,
                                        dns_name_t *foundname, dns_rdataset_t *rdataset,
                                        dns_rdataset_t *sigrdataset, dns_name_t *cutname,
                                        dns_rdataset_t *cutrdataset,
                                        dns_rdataset_t *cutsigrdataset,
                                        omu_result_t *cutresult) {
    return checkedfindwithcut(db, name, type, options, now, nodep, foundname, rdataset,
                              sigrdataset, cutname, cutrdataset, cutsigrdataset, cutresult, false);
}

omu_result_t dns_rbtdb_cachefindwithkeptcut(dns_db_t *db, const dns_name_t *name,
                                            dns_rdatatype_t type, unsigned int options,
                                            omu_stdtime_t now, dns_dbnode_t **nodep,
                                            dns_name_t *foundname, dns_rdataset_t *rdataset,
                                            dns_rdataset_t *sigrdataset, dns_name_t *cutname,
                                            dns_rdataset_t *cutrdataset,
                                            dns_rdataset_t *cutsigrdataset,
                                            omu_result_t *cutresult) {
    return checkedfindwithcut(db, name, type, options, now, nodep, foundname, rdataset,
                              sigrdataset, cutname, cutrdataset, cutsigrdataset, cutresult, true);
}
