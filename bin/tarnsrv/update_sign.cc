// Re-signing after a dynamic update: the signatures of every changed and
// still visible rrset, and the NSEC or NSEC3 records around every name
// whose existence or delegation status the update changed, all applied to
// the write version and recorded with the update's changes.
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/time.h>
#include <tarnsrv/client.h>

#include <cstring>

#include "update_p.h"

using namespace ns_update;

namespace {

// Size of the key array in update_signatures, and the limit handed to the key search that fills
// it.
constexpr unsigned int MAXZONEKEYS = 32;
// The lowest bit of the DNSKEY flags: 257 (0x0101) marks a key-signing key, 256 (0x0100) does not.
constexpr uint32_t KEYFLAG_KSK = 0x0001;
// Revoking sets this bit in the key's flags, so a key with 257 then has 385 (0x0181).
constexpr uint32_t KEYFLAG_REVOKE = 0x0080;

bool is_ksk(dst_key_t *key) {
    return (dst_key_flags(key) & KEYFLAG_KSK) != 0;
}
bool is_revoked(dst_key_t *key) {
    return (dst_key_flags(key) & KEYFLAG_REVOKE) != 0;
}

// Reads the keys from ver, so a key added by this very update already signs and a deleted one no
// longer does. The caller owns the *nkeys keys returned. Some may lack their private part, which
// is why add_sigs and del_keysigs ask for it.
omu_result_t find_zone_keys(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, omu_mem_t *mctx,
                            unsigned int maxkeys, dst_key_t **keys, unsigned int *nkeys) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, dns_db_origin(db), false, &node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dnssec_findzonekeys2(db, ver, node, dns_db_origin(db),
                                      dns_zone_getkeydirectory(zone), mctx, maxkeys, keys, nkeys);
    dns_db_detachnode(db, &node);
    return result;
}

// What the signing helpers share, filled once in update_signatures. The pointers are borrowed, and
// the keys must outlive run. The initialiser there is positional, so a change in the order of
// these fields has to be made there too.
struct signing {
    ns_client_t *client;
    dns_zone_t *zone;
    dns_db_t *db;
    dns_dbversion_t *ver;
    dst_key_t **keys;
    unsigned int nkeys;
    omu_stdtime_t inception;
    omu_stdtime_t expire;
    // When false, roles are ignored: each key with a private part signs whatever it is asked to,
    // save that a revoked key signs the DNSKEY rrset alone.
    omu_boolean_t check_ksk;
    // Has an effect only where add_sigs finds both kinds of key for an algorithm, which in turn
    // needs check_ksk.
    omu_boolean_t keyset_kskonly;
};

// Adds one signature per suitable key for the rrset at name, to ver and to diff. Old signatures
// are not removed, so callers delete them first or check that there are none. The rrset must exist
// in ver; a missing one is returned as a failure.
omu_result_t add_sigs(const signing &g, dns_name_t *name, dns_rdatatype_t type, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = type == dns_rdatatype_nsec3
                              ? dns_db_findnsec3node(g.db, name, false, &node)
                              : dns_db_findnode(g.db, name, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(g.db, node, g.ver, type, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(g.db, &node);
    if (result != OMU_R_SUCCESS) return result;

    bool added_sig = false;
    // Shared by the keys in turn: every pass starts it afresh, so a signature has to be applied
    // before the next one is made.
    unsigned char data[1024];
    for (unsigned int i = 0; i < g.nkeys; i++) {
        if (!dst_key_isprivate(g.keys[i])) continue;
        bool both = false;
        // A revoked key takes no part in the division of roles, neither as the key looked at nor,
        // in the loop below, as a partner.
        if (g.check_ksk && !is_revoked(g.keys[i])) {
            bool have_ksk = is_ksk(g.keys[i]);
            bool have_nonksk = !have_ksk;
            // Roles are divided per algorithm. With a key-signing and a zone-signing key of
            // algorithm 8 and a lone key-signing key of algorithm 13, the first leaves ordinary
            // data to its partner, while the lone key signs everything, or its algorithm would
            // have no signatures on the data.
            for (unsigned int j = 0; j < g.nkeys && !both; j++) {
                if (j == i || dst_key_alg(g.keys[i]) != dst_key_alg(g.keys[j])) continue;
                if (is_revoked(g.keys[j])) continue;
                if (is_ksk(g.keys[j]))
                    have_ksk = true;
                else
                    have_nonksk = true;
                both = have_ksk && have_nonksk;
            }
        }
        // With both kinds present, the key-signing key signs the DNSKEY rrset alone. The other key
        // signs the rest, and the DNSKEY rrset too unless keyset_kskonly is set.
        if (both) {
            if (type == dns_rdatatype_dnskey) {
                if (!is_ksk(g.keys[i]) && g.keyset_kskonly) continue;
            } else if (is_ksk(g.keys[i])) {
                continue;
            }
        } else if (is_revoked(g.keys[i]) && type != dns_rdatatype_dnskey) {
            // A revoked key still signs the DNSKEY rrset, since a revocation has to be proved by
            // the revoked key itself.
            continue;
        }
        omu_buffer_t buffer;
        omu_buffer_init(&buffer, data, sizeof(data));
        dns_rdata_t sig_rdata = DNS_RDATA_INIT;
        // Local copies, because dns_dnssec_sign takes pointers to modifiable times while g is
        // shared and constant.
        omu_stdtime_t inception = g.inception, expire = g.expire;
        result = dns_dnssec_sign(name, &rdataset, g.keys[i], &inception, &expire, g.client->mctx,
                                 &buffer, &sig_rdata);
        if (result == OMU_R_SUCCESS)
            result = update_one_rr(g.db, g.ver, diff, DNS_DIFFOP_ADDRESIGN, name, rdataset.ttl,
                                   &sig_rdata);
        if (result != OMU_R_SUCCESS) {
            dns_rdataset_disassociate(&rdataset);
            return result;
        }
        added_sig = true;
    }
    dns_rdataset_disassociate(&rdataset);
    // Keys may have been found without one that could sign. Failing here keeps a changed rrset
    // from passing as signed with no signature at all.
    if (!added_sig) {
        update_log(g.client, g.zone, OMU_LOG_ERROR,
                   "found no active private keys, unable to generate any signatures");
        return OMU_R_NOTFOUND;
    }
    return OMU_R_SUCCESS;
}

// Removes the signatures over the DNSKEY rrset before it is signed again. The plain delete_if used
// for other types would also drop signatures that cannot be made anew here.
omu_result_t del_keysigs(const signing &g, dns_name_t *name, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(g.db, name, false, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(g.db, node, g.ver, dns_rdatatype_rrsig, dns_rdatatype_dnskey, 0,
                                 &rdataset, nullptr);
    dns_db_detachnode(g.db, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_rrsig_t rrsig;
        result = dns_rdata_tostruct(&rdata, &rrsig, nullptr);
        if (result != OMU_R_SUCCESS) break;
        bool found = false, keep = false;
        for (unsigned int i = 0; i < g.nkeys; i++) {
            // Given signatures by ids 100 (no private part here), 200 (private part here) and 300
            // (not among the zone's keys), 100 stays while 200 and 300 go. add_sigs then makes 200
            // again.
            if (rrsig.keyid == dst_key_id(g.keys[i])) {
                found = true;
                // The signature of a key-signing key kept offline stays.
                keep = !dst_key_isprivate(g.keys[i]);
                break;
            }
        }
        if (found && keep) continue;
        result = update_one_rr(g.db, g.ver, diff, DNS_DIFFOP_DEL, name, rdataset.ttl, &rdata);
        if (result != OMU_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&rdataset);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Signs those rrsets at name that have no signature yet. This matters for names that were hidden
// below a delegation or DNAME and have come to light: their own data did not change, so the main
// pass over diff did not sign it.
omu_result_t add_exposed_sigs(const signing &g, dns_name_t *name, bool cut, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(g.db, name, false, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdatasetiter_t *iter = nullptr;
    result = dns_db_allrdatasets(g.db, node, g.ver, 0, &iter);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(g.db, &node);
        return result;
    }
    // Collect the types first: signing changes the node being iterated.
    dns_rdatatype_t types[256];
    unsigned int ntypes = 0;
    for (result = dns_rdatasetiter_first(iter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(iter)) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        dns_rdatasetiter_current(iter, &rdataset);
        dns_rdatatype_t type = rdataset.type;
        dns_rdataset_disassociate(&rdataset);
        if (type == dns_rdatatype_rrsig) continue;
        // At a delegation the NS records and glue belong to the child and stay unsigned, while the
        // DS is the parent's. The NSEC there is signed later, by sign_chain_changes.
        if (cut && type != dns_rdatatype_ds) continue;
        if (ntypes < sizeof(types) / sizeof(types[0])) types[ntypes++] = type;
    }
    dns_rdatasetiter_destroy(&iter);
    dns_db_detachnode(g.db, &node);
    // Running out of rrsets is the expected end; another code means the list of types may be
    // incomplete, and nothing is signed from it.
    if (result != OMU_R_NOMORE) return result;
    for (unsigned int i = 0; i < ntypes; i++) {
        omu_boolean_t flag = false;
        result = rrset_exists(g.db, g.ver, name, dns_rdatatype_rrsig, types[i], &flag);
        if (result != OMU_R_SUCCESS) return result;
        // The rrset was signed already, by the main pass or an earlier visit; signing again would
        // add to what is there.
        if (flag) continue;
        result = add_sigs(g, name, types[i], diff);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// ---- Name lists ----

omu_result_t namelist_append_name(dns_diff_t *list, dns_name_t *name) {
    // A name list borrows the diff type for its links, its copies of names and its sort. The
    // operation and the empty rdata are fillers, since these lists are not applied to the
    // database.
    static dns_rdata_t dummy_rdata = DNS_RDATA_INIT;
    dns_difftuple_t *tuple = nullptr;
    omu_result_t result =
        dns_difftuple_create(list->mctx, DNS_DIFFOP_EXISTS, name, 0, &dummy_rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    dns_diff_append(list, &tuple);
    return OMU_R_SUCCESS;
}

// Appends name and the names below it. The database is walked in DNSSEC order, where the names
// below follow their parent directly, so the walk can stop at the first one outside.
omu_result_t namelist_append_subdomain(dns_db_t *db, dns_name_t *name, dns_diff_t *affected) {
    dns_fixedname_t fixedname;
    dns_name_t *child = dns_fixedname_initname(&fixedname);
    dns_dbiterator_t *dbit = nullptr;
    omu_result_t result = dns_db_createiterator(db, DNS_DB_NONSEC3, &dbit);
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_dbiterator_seek(dbit, name); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(dbit)) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dbit, &node, child);
        if (result != OMU_R_SUCCESS) break;
        // The name in child is all that is needed, so the node reference is given back before the
        // checks that may leave the loop.
        dns_db_detachnode(db, &node);
        // From sub.example the walk takes a.sub.example and b.sub.example and ends at t.example.
        if (!dns_name_issubdomain(child, name)) break;
        result = namelist_append_name(affected, child);
        if (result != OMU_R_SUCCESS) break;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    dns_dbiterator_destroy(&dbit);
    return result;
}

// The sort works on an array of tuple pointers, so each argument points to a pointer.
int name_order(const void *av, const void *bv) {
    const dns_difftuple_t *a = *static_cast<const dns_difftuple_t *const *>(av);
    const dns_difftuple_t *b = *static_cast<const dns_difftuple_t *const *>(bv);
    return dns_name_compare(&a->name, &b->name);
}

// Sorts the list and leaves one tuple per name. A name can be put there as a changed name, as a
// neighbour and as part of a subtree, and without this its chain record would be worked on several
// times.
omu_result_t uniqify_name_list(dns_diff_t *list) {
    omu_result_t result = dns_diff_sort(list, name_order);
    if (result != OMU_R_SUCCESS) return result;
    dns_difftuple_t *p = OMU_LIST_HEAD(list->tuples);
    while (p != nullptr) {
        dns_difftuple_t *q;
        do {
            // q is fetched anew after each removal while p stays, so a run such as a, a, a, b
            // shrinks to a, b before p moves on.
            q = OMU_LIST_NEXT(p, link);
            if (q == nullptr || !dns_name_equal(&p->name, &q->name)) break;
            OMU_LIST_UNLINK(list->tuples, q, link);
            dns_difftuple_free(&q);
        } while (true);
        p = OMU_LIST_NEXT(p, link);
    }
    return OMU_R_SUCCESS;
}

// ---- Activity and the chain ----

omu_result_t is_active(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, bool *flag, bool *cut,
                       bool *unsecure) {
    // Decides whether name belongs in the chain of ver. *flag is set for names with authoritative
    // data, empty names with others below them, and delegation points; *cut marks the last kind.
    // *unsecure, which may be left null, marks a delegation without a DS.
    dns_fixedname_t foundfixed;
    dns_name_t *foundname = dns_fixedname_initname(&foundfixed);
    // Wildcard matching is off, since a name covered by a wildcard would otherwise seem to exist.
    // Glue is allowed so that the result tells a delegation point from a name below one.
    omu_result_t result =
        dns_db_find(db, name, ver, dns_rdatatype_any, DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_NOWILDCARD,
                    0, nullptr, foundname, nullptr, nullptr);
    *flag = false;
    *cut = false;
    if (unsecure != nullptr) *unsecure = false;
    if (result == OMU_R_SUCCESS || result == DNS_R_EMPTYNAME) {
        *flag = true;
        return OMU_R_SUCCESS;
    }
    if (result == DNS_R_ZONECUT) {
        *flag = true;
        *cut = true;
        if (unsecure != nullptr) {
            result = dns_db_find(db, name, ver, dns_rdatatype_ds, 0, 0, nullptr, foundname, nullptr,
                                 nullptr);
            *unsecure = result == DNS_R_NXRRSET;
        }
        return OMU_R_SUCCESS;
    }
    // Names below a delegation or DNAME and names that do not exist are not active. That is an
    // answer and not a failure, so the flags stay false and success is returned.
    if (result == DNS_R_GLUE || result == DNS_R_DNAME || result == DNS_R_DELEGATION ||
        result == DNS_R_NXDOMAIN)
        return OMU_R_SUCCESS;
    return result;
}

// Finds the neighbour of oldname in chain order, treating the zone as a circle: after the last
// name comes the first. A name that is alone in the chain gets itself as neighbour.
omu_result_t next_active(const signing &g, dns_name_t *oldname, dns_name_t *newname, bool forward) {
    dns_dbiterator_t *dbit = nullptr;
    omu_result_t result = dns_db_createiterator(g.db, 0, &dbit);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dbiterator_seek(dbit, oldname);
    if (result != OMU_R_SUCCESS) {
        dns_dbiterator_destroy(&dbit);
        return result;
    }
    int wraps = 0;
    // In a secure zone the presence of an NSEC shows that a name is in the chain. Before that
    // there may be no NSECs to go by, and the data at the name is examined instead.
    bool secure = dns_db_issecure(g.db);
    for (;;) {
        result = forward ? dns_dbiterator_next(dbit) : dns_dbiterator_prev(dbit);
        if (result == OMU_R_NOMORE) {
            // One wrap is normal. A second means the whole zone was passed without finding a chain
            // name, and going on would loop without end.
            if (++wraps == 2) {
                update_log(g.client, g.zone, OMU_LOG_ERROR, "secure zone with no NSECs");
                result = DNS_R_BADZONE;
                break;
            }
            result = forward ? dns_dbiterator_first(dbit) : dns_dbiterator_last(dbit);
        }
        if (result != OMU_R_SUCCESS) break;
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dbit, &node, newname);
        if (result != OMU_R_SUCCESS) break;
        dns_db_detachnode(g.db, &node);
        // The iterator may hold database locks, so it is paused before the lookups below, which
        // may need the same locks.
        result = dns_dbiterator_pause(dbit);
        if (result != OMU_R_SUCCESS) break;
        if (secure) {
            omu_boolean_t has_nsec = false;
            result = rrset_exists(g.db, g.ver, newname, dns_rdatatype_nsec, 0, &has_nsec);
            if (result != OMU_R_SUCCESS) break;
            if (has_nsec) break;
        } else {
            dns_fixedname_t ffound;
            dns_name_t *found = dns_fixedname_initname(&ffound);
            result = dns_db_find(g.db, newname, g.ver, dns_rdatatype_soa, DNS_DBFIND_NOWILDCARD, 0,
                                 nullptr, found, nullptr, nullptr);
            // The SOA lookup is just a probe for whether the name exists in its own right. A
            // delegation counts when it is newname itself, because the delegation point has a
            // chain record.
            if (result == OMU_R_SUCCESS || result == DNS_R_EMPTYNAME || result == DNS_R_NXRRSET ||
                result == DNS_R_CNAME ||
                (result == DNS_R_DELEGATION && dns_name_equal(newname, found))) {
                result = OMU_R_SUCCESS;
                break;
            }
            // NXDOMAIN means the node holds nothing in this version, and the search moves on to
            // the next one.
            if (result != DNS_R_NXDOMAIN) break;
        }
    }
    dns_dbiterator_destroy(&dbit);
    return result;
}

// Replaces the NSEC at name by one that points to the next chain name. Names that are to join the
// chain must have an NSEC by now, be it a placeholder, or next_active would step over them and the
// new record would bypass them.
omu_result_t add_nsec(const signing &g, dns_name_t *name, dns_ttl_t nsecttl, dns_diff_t *diff) {
    dns_fixedname_t fixedname;
    dns_name_t *target = dns_fixedname_initname(&fixedname);
    omu_result_t result = next_active(g, name, target, true);
    if (result != OMU_R_SUCCESS) return result;
    dns_dbnode_t *node = nullptr;
    result = dns_db_findnode(g.db, name, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    auto *buffer = static_cast<unsigned char *>(omu_mem_get(g.client->mctx, DNS_NSEC_BUFFERSIZE));
    if (buffer == nullptr) {
        dns_db_detachnode(g.db, &node);
        return OMU_R_NOMEMORY;
    }
    std::memset(buffer, 0, DNS_NSEC_BUFFERSIZE);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    result = dns_nsec_buildrdata(g.db, g.ver, node, target, buffer, &rdata);
    dns_db_detachnode(g.db, &node);
    if (result == OMU_R_SUCCESS)
        result = delete_if(true_p, g.db, g.ver, name, dns_rdatatype_nsec, 0, nullptr, diff);
    if (result == OMU_R_SUCCESS)
        result = update_one_rr(g.db, g.ver, diff, DNS_DIFFOP_ADD, name, nsecttl, &rdata);
    // rdata was built in this buffer, so it is released only after the record has been added.
    omu_mem_put(g.client->mctx, buffer, DNS_NSEC_BUFFERSIZE);
    return result;
}

// The single zero octet encodes the root as next name, with no type bitmap. The record just marks
// name as part of the chain for next_active, until add_nsec replaces it.
omu_result_t add_placeholder_nsec(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                  dns_diff_t *diff) {
    unsigned char data[1] = {0};
    omu_region_t r = {data, 1};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rdata, dns_db_class(db), dns_rdatatype_nsec, &r);
    return update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, name, 0, &rdata);
}

// Returning "exists" for the first rrset that is not a chain record or its signature ends
// foreach_rrset early; non_nsec_rrset_exists reads that code as the answer yes.
omu_result_t non_nsec_rrset_exists_action(void *, dns_rdataset_t *rrset) {
    if (rrset->type == dns_rdatatype_nsec || rrset->type == dns_rdatatype_nsec3 ||
        (rrset->type == dns_rdatatype_rrsig &&
         (rrset->covers == dns_rdatatype_nsec || rrset->covers == dns_rdatatype_nsec3)))
        return OMU_R_SUCCESS;
    return OMU_R_EXISTS;
}

omu_result_t non_nsec_rrset_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                   omu_boolean_t *exists) {
    omu_result_t result = foreach_rrset(db, ver, name, non_nsec_rrset_exists_action, nullptr);
    *exists = result == OMU_R_EXISTS;
    return (result == OMU_R_EXISTS || result == OMU_R_SUCCESS) ? OMU_R_SUCCESS : result;
}

// Whether an NS or a DNAME rrset appeared or disappeared at the name.
omu_result_t cut_changed(dns_db_t *db, dns_dbversion_t *oldver, dns_dbversion_t *newver,
                         dns_name_t *name, bool *changed) {
    // These two types hide the names below them. If one appears or goes, names whose own data did
    // not change leave or enter the chain.
    for (dns_rdatatype_t type : {dns_rdatatype_ns, dns_rdatatype_dname}) {
        omu_boolean_t a = false, b = false;
        omu_result_t result = rrset_exists(db, oldver, name, type, 0, &a);
        if (result == OMU_R_SUCCESS) result = rrset_exists(db, newver, name, type, 0, &b);
        if (result != OMU_R_SUCCESS) return result;
        if (a != b) {
            *changed = true;
            return OMU_R_SUCCESS;
        }
    }
    *changed = false;
    return OMU_R_SUCCESS;
}

// Moves the tuples in order and drops opposite pairs on the way. If a rebuilt NSEC equals the old
// one, its deletion and addition cancel, and no signing work follows.
void move_minimal(dns_diff_t *from, dns_diff_t *to) {
    while (!OMU_LIST_EMPTY(from->tuples)) {
        dns_difftuple_t *t = OMU_LIST_HEAD(from->tuples);
        OMU_LIST_UNLINK(from->tuples, t, link);
        dns_diff_appendminimal(to, &t);
    }
}

// Signs (or drops the signatures of) each chain record that changed.
omu_result_t sign_chain_changes(const signing &g, dns_diff_t *nsec_mindiff, dns_rdatatype_t type,
                                dns_diff_t *sig_diff) {
    // The order of the list counts: a replaced record appears as deletion, then addition, so the
    // old signatures are gone before the new one is made. The other way round the fresh signature
    // would be deleted.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(nsec_mindiff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        omu_result_t result;
        if (t->op == DNS_DIFFOP_DEL) {
            result = delete_if(true_p, g.db, g.ver, &t->name, dns_rdatatype_rrsig, type, nullptr,
                               sig_diff);
        } else {
            INSIST(t->op == DNS_DIFFOP_ADD);
            result = add_sigs(g, &t->name, type, sig_diff);
        }
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Working lists of one run. The destructor clears them, so run can return at any point without
// leaking tuples. Signature and chain changes gather here because run walks diff while they arise,
// and adding to diff then could disturb the walk.
struct lists {
    dns_diff_t diffnames, affected, sig_diff, nsec_diff, nsec_mindiff;
    explicit lists(omu_mem_t *mctx) {
        for (dns_diff_t *d : {&diffnames, &affected, &sig_diff, &nsec_diff, &nsec_mindiff})
            dns_diff_init(mctx, d);
    }
    ~lists() {
        for (dns_diff_t *d : {&diffnames, &affected, &sig_diff, &nsec_diff, &nsec_mindiff})
            dns_diff_clear(d);
    }
};

// Signs the changed data, removes orphaned chain records, then rebuilds the NSEC chain and after
// it the NSEC3 chains. The update must already be applied to g.ver. On failure, changes made to
// that version so far stay there, so the caller has to discard it.
omu_result_t run(signing &g, dns_dbversion_t *oldver, dns_diff_t *diff, lists &l) {
    dns_db_t *db = g.db;
    dns_dbversion_t *newver = g.ver;
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(g.zone);
    omu_result_t result;

    // The TTL of every chain record: the SOA minimum of the new version.
    dns_ttl_t nsecttl;
    {
        dns_dbnode_t *node = nullptr;
        result = dns_db_getoriginnode(db, &node);
        if (result != OMU_R_SUCCESS) return result;
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        result = dns_db_findrdataset(db, node, newver, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
        dns_db_detachnode(db, &node);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_rdataset_first(&rdataset);
        if (result != OMU_R_SUCCESS) {
            dns_rdataset_disassociate(&rdataset);
            return result;
        }
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        nsecttl = dns_soa_getminimum(&rdata);
        dns_rdataset_disassociate(&rdataset);
    }

    // Signatures of the changed data.
    result = dns_diff_sort(diff, temp_order);
    if (result != OMU_R_SUCCESS) return result;
    // The sort has put equal names together and, within them, equal types. Three changed address
    // records at one name thus lead to one round of signing. name points into a tuple of diff,
    // which stays in place because the results go to sig_diff.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;) {
        dns_name_t *name = &t->name;
        result = namelist_append_name(&l.diffnames, name);
        if (result != OMU_R_SUCCESS) return result;
        while (t != nullptr && dns_name_equal(&t->name, name)) {
            dns_rdatatype_t type = t->rdata.type;
            if (type != dns_rdatatype_rrsig) {
                // Old signatures go first in either case, since they cover data that has changed
                // and add_sigs would merely add to them.
                if (type == dns_rdatatype_dnskey)
                    result = del_keysigs(g, name, &l.sig_diff);
                else
                    result = delete_if(true_p, db, newver, name, dns_rdatatype_rrsig, type, nullptr,
                                       &l.sig_diff);
                if (result != OMU_R_SUCCESS) return result;
                omu_boolean_t visible = false;
                result = rrset_visible(db, newver, name, type, &visible);
                if (result != OMU_R_SUCCESS) return result;
                // An rrset that was deleted, or that is hidden in the new version, loses its
                // signatures and gets no new ones.
                if (visible) {
                    result = add_sigs(g, name, type, &l.sig_diff);
                    if (result != OMU_R_SUCCESS) return result;
                }
            }
            while (t != nullptr && dns_name_equal(&t->name, name) && t->rdata.type == type)
                t = OMU_LIST_NEXT(t, link);
        }
    }
    update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "updated data signatures");

    // Chain records of names left with nothing else.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(l.diffnames.tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        omu_boolean_t exists = false;
        result = non_nsec_rrset_exists(db, newver, &t->name, &exists);
        if (result != OMU_R_SUCCESS) return result;
        // If just NSEC or NSEC3 data and its signatures remain, the name has to disappear; left in
        // place, its NSEC would keep it in the chain and next_active would stop at it.
        if (!exists) {
            result =
                delete_if(true_p, db, newver, &t->name, dns_rdatatype_any, 0, nullptr, &l.sig_diff);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "removed any orphaned NSEC records");

    omu_boolean_t build_nsec = false, build_nsec3 = false;
    result = dns_private_chains(db, newver, privatetype, &build_nsec, &build_nsec3);
    if (result != OMU_R_SUCCESS) return result;

    if (build_nsec) {
        update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "rebuilding NSEC chain");
        for (dns_difftuple_t *t = OMU_LIST_HEAD(l.diffnames.tuples); t != nullptr;
             t = OMU_LIST_NEXT(t, link)) {
            omu_boolean_t existed = false, exists = false;
            result = name_exists(db, oldver, &t->name, &existed);
            if (result == OMU_R_SUCCESS) result = name_exists(db, newver, &t->name, &exists);
            if (result != OMU_R_SUCCESS) return result;
            // A neighbour's record changes only when a name comes or goes. If b is added between a
            // and c, a must now point to b, so a is put on the list. With mere data changes at b,
            // a still points to b.
            if (existed == exists) continue;
            dns_fixedname_t fixedname;
            dns_name_t *prevname = dns_fixedname_initname(&fixedname);
            result = next_active(g, &t->name, prevname, false);
            if (result == OMU_R_SUCCESS) result = namelist_append_name(&l.affected, prevname);
            if (result != OMU_R_SUCCESS) return result;
        }
        for (dns_difftuple_t *t = OMU_LIST_HEAD(l.diffnames.tuples); t != nullptr;
             t = OMU_LIST_NEXT(t, link)) {
            bool changed = false;
            // A new delegation hides the names below it and a removed one uncovers them, so the
            // whole subtree has to be looked at again.
            result = cut_changed(db, oldver, newver, &t->name, &changed);
            if (result == OMU_R_SUCCESS && changed)
                result = namelist_append_subdomain(db, &t->name, &l.affected);
            if (result != OMU_R_SUCCESS) return result;
        }
        // The changed names go on the list too, because the types listed in their own NSEC may
        // differ now. This leaves diffnames empty.
        OMU_LIST_APPENDLIST(l.affected.tuples, l.diffnames.tuples, link);
        result = uniqify_name_list(&l.affected);
        if (result != OMU_R_SUCCESS) return result;

        for (dns_difftuple_t *t = OMU_LIST_HEAD(l.affected.tuples); t != nullptr;
             t = OMU_LIST_NEXT(t, link)) {
            omu_boolean_t exists = false;
            result = name_exists(db, newver, &t->name, &exists);
            if (result != OMU_R_SUCCESS) return result;
            // The NSEC of a vanished name was deleted with the orphans above.
            if (!exists) continue;
            bool flag = false, cut = false;
            result = is_active(db, newver, &t->name, &flag, &cut, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            // The name exists but is hidden below a delegation or DNAME, so it keeps neither an
            // NSEC nor signatures.
            if (!flag) {
                result = delete_if(true_p, db, newver, &t->name, dns_rdatatype_nsec, 0, nullptr,
                                   &l.nsec_diff);
                if (result == OMU_R_SUCCESS)
                    result = delete_if(rrsig_p, db, newver, &t->name, dns_rdatatype_any, 0, nullptr,
                                       diff);
                if (result != OMU_R_SUCCESS) return result;
            } else {
                omu_boolean_t has_nsec = false;
                result = rrset_exists(db, newver, &t->name, dns_rdatatype_nsec, 0, &has_nsec);
                if (result != OMU_R_SUCCESS) return result;
                // An origin without an NSEC is not given a placeholder; the loop below then passes
                // over it.
                if (!has_nsec && !dns_name_equal(&t->name, dns_db_origin(db))) {
                    result = add_placeholder_nsec(db, newver, &t->name, diff);
                    if (result != OMU_R_SUCCESS) return result;
                }
                result = add_exposed_sigs(g, &t->name, cut, diff);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
        // This must be a second loop. add_nsec looks for the next name that has an NSEC, so the
        // placeholders of all affected names have to be in place and the NSECs of hidden names
        // gone before the first link is made.
        for (dns_difftuple_t *t = OMU_LIST_HEAD(l.affected.tuples); t != nullptr;
             t = OMU_LIST_NEXT(t, link)) {
            omu_boolean_t has_nsec = false;
            result = rrset_exists(db, newver, &t->name, dns_rdatatype_nsec, 0, &has_nsec);
            if (result != OMU_R_SUCCESS) return result;
            if (!has_nsec) continue;
            result = add_nsec(g, &t->name, nsecttl, &l.nsec_diff);
            if (result != OMU_R_SUCCESS) return result;
        }
        move_minimal(&l.nsec_diff, &l.nsec_mindiff);
        update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "signing rebuilt NSEC chain");
        result = sign_chain_changes(g, &l.nsec_mindiff, dns_rdatatype_nsec, &l.sig_diff);
        if (result != OMU_R_SUCCESS) return result;
    }

    // diff is no longer being walked, so the results can join it. A placeholder added to diff
    // earlier cancels here against its deletion by add_nsec.
    move_minimal(&l.sig_diff, diff);
    move_minimal(&l.nsec_mindiff, diff);
    INSIST(OMU_LIST_EMPTY(l.nsec_diff.tuples));

    if (!build_nsec3) {
        update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "no NSEC3 chains to rebuild");
        return OMU_R_SUCCESS;
    }

    update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "rebuilding NSEC3 chains");
    dns_diff_clear(&l.diffnames);
    dns_diff_clear(&l.affected);
    // The moves above appended tuples out of order, and the next loop again relies on equal names
    // being adjacent.
    result = dns_diff_sort(diff, temp_order);
    if (result != OMU_R_SUCCESS) return result;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;) {
        dns_name_t *name = &t->name;
        // Changes to signatures or NSEC records alone do not call for new NSEC3 records. A name
        // whose changes are all of these kinds is thus left off the list.
        if (t->rdata.type == dns_rdatatype_nsec || t->rdata.type == dns_rdatatype_rrsig) {
            t = OMU_LIST_NEXT(t, link);
            continue;
        }
        result = namelist_append_name(&l.affected, name);
        if (result != OMU_R_SUCCESS) return result;
        bool changed = false;
        result = cut_changed(db, oldver, newver, name, &changed);
        if (result == OMU_R_SUCCESS && changed)
            result = namelist_append_subdomain(db, name, &l.affected);
        if (result != OMU_R_SUCCESS) return result;
        while (t != nullptr && dns_name_equal(&t->name, name)) t = OMU_LIST_NEXT(t, link);
    }
    for (dns_difftuple_t *t = OMU_LIST_HEAD(l.affected.tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        bool flag = false, cut = false, unsecure = false;
        // Unlike the NSEC pass, this one asks for unsecure, because a chain with opt-out may leave
        // out delegations that have no DS.
        result = is_active(db, newver, &t->name, &flag, &cut, &unsecure);
        if (result != OMU_R_SUCCESS) return result;
        if (!flag) {
            // A name that is hidden or gone loses its signatures first, then its record in the
            // NSEC3 chains.
            result = delete_if(rrsig_p, db, newver, &t->name, dns_rdatatype_any, 0, nullptr, diff);
            if (result == OMU_R_SUCCESS)
                result = dns_nsec3_delnsec3sx(db, newver, &t->name, privatetype, &l.nsec_diff);
        } else {
            result = add_exposed_sigs(g, &t->name, cut, diff);
            if (result == OMU_R_SUCCESS)
                result = dns_nsec3_addnsec3sx(db, newver, &t->name, nsecttl, unsecure, privatetype,
                                              &l.nsec_diff);
        }
        if (result != OMU_R_SUCCESS) return result;
    }
    // As with NSEC, the minimal form comes before signing, so records that came out unchanged keep
    // their signatures.
    move_minimal(&l.nsec_diff, &l.nsec_mindiff);
    update_log(g.client, g.zone, OMU_LOG_DEBUG(3), "signing rebuilt NSEC3 chain");
    result = sign_chain_changes(g, &l.nsec_mindiff, dns_rdatatype_nsec3, &l.sig_diff);
    if (result != OMU_R_SUCCESS) return result;
    move_minimal(&l.sig_diff, diff);
    move_minimal(&l.nsec_mindiff, diff);
    return OMU_R_SUCCESS;
}

}  // namespace

namespace ns_update {

// Brings signatures and chains of newver in line with the changes in diff, which must already be
// applied, and adds its own changes to diff. oldver serves for comparison, to see which names and
// delegations came or went.
omu_result_t update_signatures(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                               dns_dbversion_t *oldver, dns_dbversion_t *newver, dns_diff_t *diff,
                               omu_uint32_t sigvalidityinterval) {
    dst_key_t *zone_keys[MAXZONEKEYS];
    unsigned int nkeys = 0;
    lists l(client->mctx);
    // Lets signatures added through this list be scheduled for renewal at the zone's interval.
    l.sig_diff.resign = dns_zone_getsigresigninginterval(zone);

    omu_result_t result =
        find_zone_keys(zone, db, newver, client->mctx, MAXZONEKEYS, zone_keys, &nkeys);
    if (result != OMU_R_SUCCESS) {
        update_log(client, zone, OMU_LOG_ERROR,
                   "could not get zone keys for secure dynamic update");
        return result;
    }
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    unsigned int options = dns_zone_getoptions(zone);
    // Signatures count as valid from an hour ago, so validators whose clocks run slow accept them
    // at once. With a validity of 86400 seconds they run from now - 3600 to now + 86400, which is
    // 25 hours in all.
    signing g = {client,
                 zone,
                 db,
                 newver,
                 zone_keys,
                 nkeys,
                 now - 3600,
                 now + sigvalidityinterval,
                 (options & DNS_ZONEOPT_UPDATECHECKKSK) != 0,
                 (options & DNS_ZONEOPT_DNSKEYKSKONLY) != 0};
    result = run(g, oldver, diff, l);
    // run is finished, so g no longer uses the keys; they are freed whether it succeeded or not.
    for (unsigned int i = 0; i < nkeys; i++) dst_key_free(&zone_keys[i]);
    return result;
}

}  // namespace ns_update
