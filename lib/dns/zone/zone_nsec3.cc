// NSEC3 chains built and removed in the background, a bounded number of
// nodes per run; the NSEC operations the key-signing pass shares; and the
// queueing and resumption of chain jobs from the zone's signing-state
// records.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>

#include <cstdio>
#include <cstring>

#include "zone/zone_job_p.h"
#include "zone/zone_sign_p.h"

namespace {

// scan_node only ever sets these to true, so each scan needs a freshly declared value; a reused
// one would carry over types from the node before.
struct node_types {
    bool soa = false, ns = false, dname = false, ds = false, nsec = false, nsec3 = false;
    bool other = false;  // a type other than RRSIG
};

// Lists the node's record sets; OMU_R_NOTFOUND when it has none.
omu_result_t scan_node(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, node_types *t) {
    dns_rdatasetiter_t *it = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, version, 0, &it);
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdatasetiter_first(it); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        switch (rds.type) {
            case dns_rdatatype_soa:
                t->soa = true;
                break;
            case dns_rdatatype_ns:
                t->ns = true;
                break;
            case dns_rdatatype_dname:
                t->dname = true;
                break;
            case dns_rdatatype_ds:
                t->ds = true;
                break;
            case dns_rdatatype_nsec:
                t->nsec = true;
                break;
            case dns_rdatatype_nsec3:
                t->nsec3 = true;
                break;
            default:
                break;
        }
        // Signatures do not count as data: a node left with nothing but RRSIG keeps other false,
        // and phase 2 of zone_nsec3chain then gives it no NSEC.
        if (rds.type != dns_rdatatype_rrsig) t->other = true;
        dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&it);
    // Running out of record sets is the normal end. On any other code the flags may be only partly
    // filled in.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Flags take no part in the comparison, so a job marked CREATE or REMOVE still matches the plain
// record of the same chain. The salt bytes are read only when the length is not zero, so an empty
// salt needs no valid pointer.
bool same_chain(const dns_rdata_nsec3param_t *a, unsigned int hash, unsigned int iterations,
                unsigned int saltlen, const unsigned char *salt) {
    return a->hash == hash && a->iterations == iterations && a->salt_length == saltlen &&
           (saltlen == 0 || memcmp(a->salt, salt, saltlen) == 0);
}

// One step of the run's node budget. The budget is shared by both phases
// and must not wrap when the first phase spends it all.
bool take_step(unsigned int *nodes) {
    if (*nodes == 0) return false;
    (*nodes)--;
    return true;
}

using dns__zonejob::free_job;
using dns__zonejob::pause;
using dns__zonejob::pause_all;

// Notes where this run takes the job up, once per run, and the phase the
// chain was in then.
void save_position(dns_nsec3chain_t *c) {
    // Both phases call this for the same job. A second save would record a position that has
    // already advanced, and after a failure the nodes in between would be left out.
    if (c->saved) return;
    dns__zonejob::save_position(c);
    c->save_delete_nsec = c->delete_nsec;
}

// After a failed run: back to where the run took the job up, so that one
// bad node does not redo the whole zone on every retry.
void restore_position(dns_nsec3chain_t *c) {
    // Needs a job whose position was saved. A seek that fails stops the server, since going on
    // from an unknown node could leave gaps in the chain.
    RUNTIME_CHECK(dns__zonejob::seek_saved(c) == OMU_R_SUCCESS);
    pause(c->dbiterator);
    c->delete_nsec = c->save_delete_nsec;
}

// Brings the apex records in line with one chain's progress. It deletes the chain's NSEC3PARAM
// records, and with active false its private-type records too, then adds an NSEC3PARAM with zero
// flags unless the chain is being removed. With active true the private record stays, so
// resume_addnsec3chain can still find the unfinished job. Changes go to the open version and to
// diff.
omu_result_t fixup_nsec3param(dns_db_t *db, dns_dbversion_t *ver, dns_nsec3chain_t *chain,
                              omu_boolean_t active, dns_rdatatype_t privatetype, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    dns_name_t *name = dns_db_origin(db);
    // Stays 0 when the apex has no NSEC3PARAM yet; otherwise the TTL of the existing set is
    // reused, so the added record agrees with any that remain.
    dns_ttl_t ttl = 0;
    const dns_rdata_nsec3param_t *p = &chain->nsec3param;
    RUNTIME_CHECK(dns_db_findnode(db, name, false, &node) == OMU_R_SUCCESS);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        ttl = rdataset.ttl;
        for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            dns_rdata_nsec3param_t param;
            omu_result_t r = dns_rdata_tostruct(&rdata, &param, nullptr);
            if (r != OMU_R_SUCCESS) {
                result = r;
                break;
            }
            if (!same_chain(&param, p->hash, p->iterations, p->salt_length, p->salt)) continue;
            // While the job is unfinished only the record with zero flags is replaced or
            // withdrawn; one that carries flags is left for the final call.
            if (active && param.flags != 0) continue;
            r = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, name, rdataset.ttl, &rdata);
            if (r != OMU_R_SUCCESS) {
                result = r;
                break;
            }
        }
        dns_rdataset_disassociate(&rdataset);
        // NOMORE means the whole set was gone through. Anything else is an error from the
        // iteration or from a deletion, and ends the work here.
        if (result != OMU_R_NOMORE) goto done;
    } else if (result != OMU_R_NOTFOUND) {
        goto done;
    }

    if (!active && privatetype != 0) {
        result = dns_db_findrdataset(db, node, ver, privatetype, 0, 0, &rdataset, nullptr);
        if (result == OMU_R_SUCCESS) {
            for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
                 result = dns_rdataset_next(&rdataset)) {
                dns_rdata_t priv = DNS_RDATA_INIT, rdata = DNS_RDATA_INIT;
                // An NSEC3PARAM record is at most 260 bytes: hash 1, flags 1, iterations 2, salt
                // length 1 and a salt of up to 255.
                unsigned char buf[260];
                dns_rdataset_current(&rdataset, &priv);
                // The private type holds other signing-state records as well; those that do not
                // decode to an NSEC3PARAM are passed over and stay in place.
                if (!dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) continue;
                dns_rdata_nsec3param_t param;
                if (dns_rdata_tostruct(&rdata, &param, nullptr) != OMU_R_SUCCESS) continue;
                if (!same_chain(&param, p->hash, p->iterations, p->salt_length, p->salt)) continue;
                // The deletion must name priv, the record as stored, and not rdata, which is only
                // its decoded form in buf.
                omu_result_t r =
                    update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, name, rdataset.ttl, &priv);
                if (r != OMU_R_SUCCESS) {
                    result = r;
                    break;
                }
            }
            dns_rdataset_disassociate(&rdataset);
            if (result != OMU_R_NOMORE) goto done;
        } else if (result != OMU_R_NOTFOUND) {
            goto done;
        }
    }

    if ((p->flags & DNS_NSEC3FLAG_REMOVE) != 0) {
        result = OMU_R_SUCCESS;
        goto done;
    }
    {
        unsigned char buf[260];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdata_nsec3param_t param = *p;
        result =
            dns_rdata_fromstruct(&rdata, dns_db_class(db), dns_rdatatype_nsec3param, &param, &b);
        if (result != OMU_R_SUCCESS) goto done;
        // Byte 0 of the encoded record is the hash and byte 1 the flags. Clearing the byte after
        // encoding drops CREATE and any other job flag, while the chain's own nsec3param keeps
        // them.
        rdata.data[1] = 0;  // the flags: the chain is active
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, name, ttl, &rdata);
    }
done:
    dns_db_detachnode(db, &node);
    return result;
}

// Tells whether removing this chain would leave the zone with no proof of nonexistence. An NSEC at
// the apex, or an NSEC3PARAM of another chain that is not being removed, makes the answer false.
// For example, when removing a chain of 10 iterations, records for 10 and 5 give false, while a
// record for 10 alone gives true.
omu_result_t need_nsec_chain(dns_db_t *db, dns_dbversion_t *ver,
                             const dns_rdata_nsec3param_t *param, omu_boolean_t *answer) {
    dns_dbnode_t *node = nullptr;
    *answer = false;
    RUNTIME_CHECK(dns_db_findnode(db, dns_db_origin(db), false, &node) == OMU_R_SUCCESS);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        dns_rdataset_disassociate(&rdataset);
        dns_db_detachnode(db, &node);
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_NOTFOUND) {
        dns_db_detachnode(db, &node);
        return result;
    }
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    // Neither NSEC nor NSEC3PARAM at the apex: there is no chain to fall back on, so one has to be
    // built.
    if (result == OMU_R_NOTFOUND) {
        *answer = true;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    bool other = false;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS && !other;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_nsec3param_t p;
        omu_result_t r = dns_rdata_tostruct(&rdata, &p, nullptr);
        if (r != OMU_R_SUCCESS) {
            dns_rdataset_disassociate(&rdataset);
            return r;
        }
        // A chain that is itself on its way out cannot be counted on to take over.
        if ((p.flags & DNS_NSEC3FLAG_REMOVE) != 0) continue;
        if (same_chain(&p, param->hash, param->iterations, param->salt_length, param->salt)) {
            continue;
        }
        other = true;
    }
    dns_rdataset_disassociate(&rdataset);
    *answer = !other;
    return OMU_R_SUCCESS;
}

// Handles one node: deletes the NSEC3 records of this chain and keeps those of other chains at the
// same owner name. A node without NSEC3 is a success, so phase 2 can call it on each node it
// passes.
omu_result_t deletematchingnsec3(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node,
                                 dns_name_t *name, const dns_rdata_nsec3param_t *param,
                                 dns_diff_t *diff) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_nsec3_t n3;
        omu_result_t r = dns_rdata_tostruct(&rdata, &n3, nullptr);
        if (r == OMU_R_SUCCESS) {
            // The same test as same_chain, on the NSEC3 record's own fields. Its flags are
            // ignored, so opt-out and ordinary records of the chain both go.
            if (n3.hash != param->hash || n3.iterations != param->iterations ||
                n3.salt_length != param->salt_length ||
                (n3.salt_length != 0 && memcmp(n3.salt, param->salt, n3.salt_length) != 0)) {
                continue;
            }
            r = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, name, rdataset.ttl, &rdata);
        }
        if (r != OMU_R_SUCCESS) {
            result = r;
            break;
        }
    }
    dns_rdataset_disassociate(&rdataset);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Finds the name an NSEC at oldname should point to: the next one in zone order that has records
// in this version, wrapping from the last name to the first. With bottom set, names below oldname
// are passed over. Given b, ns.b and c, where b is a delegation, the name after b is c, and the
// one after c is the apex.
omu_result_t next_active(dns_db_t *db, dns_dbversion_t *version, dns_name_t *oldname,
                         dns_name_t *newname, omu_boolean_t bottom) {
    dns_dbiterator_t *it = nullptr;
    omu_result_t result = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dbiterator_seek(it, oldname);
    // A whole wrap finds oldname itself at the latest (it has records).
    for (unsigned long guard = 0; result == OMU_R_SUCCESS; guard++) {
        result = dns_dbiterator_next(it);
        // The NSEC chain is a ring, so the last name points back to the first.
        if (result == OMU_R_NOMORE) result = dns_dbiterator_first(it);
        if (result != OMU_R_SUCCESS) break;
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(it, &node, newname);
        if (result != OMU_R_SUCCESS) break;
        if (bottom && dns_name_issubdomain(newname, oldname) && !dns_name_equal(newname, oldname)) {
            dns_db_detachnode(db, &node);
            continue;
        }
        dns_rdatasetiter_t *rit = nullptr;
        result = dns_db_allrdatasets(db, node, version, 0, &rit);
        // The database can hold nodes that are empty in this version. Getting a first record set
        // is enough to show that the name exists; NOMORE or NOTFOUND sends the loop on to the next
        // name.
        if (result == OMU_R_SUCCESS) {
            result = dns_rdatasetiter_first(rit);
            dns_rdatasetiter_destroy(&rit);
        }
        dns_db_detachnode(db, &node);
        if (result == OMU_R_SUCCESS) break;
        if (result != OMU_R_NOMORE && result != OMU_R_NOTFOUND) break;
        result = OMU_R_SUCCESS;
        (void)guard;
    }
    dns_dbiterator_destroy(&it);
    return result;
}

}  // namespace

// A node without an NSEC is a success, so callers need not test for one first. Only the NSEC is
// deleted here; the change goes into diff, from which zone_nsec3chain later has the signatures
// updated.
omu_result_t delete_nsec(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                         dns_name_t *name, dns_diff_t *diff) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        omu_result_t r =
            update_one_rr(db, version, diff, DNS_DIFFOP_DEL, name, rdataset.ttl, &rdata);
        if (r != OMU_R_SUCCESS) {
            result = r;
            break;
        }
    }
    dns_rdataset_disassociate(&rdataset);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Adds without deleting, so the node must not have an NSEC already: updatesecure deletes the old
// one first, and phase 2 passes over nodes that have one. Here bottom must be true at a delegation
// or DNAME, so that the names hidden below it stay out of the chain.
omu_result_t add_nsec(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name, dns_dbnode_t *node,
                      dns_ttl_t ttl, omu_boolean_t bottom, dns_diff_t *diff) {
    dns_fixedname_t fixed;
    dns_name_t *next = dns_fixedname_initname(&fixed);
    omu_result_t result = next_active(db, version, name, next, bottom);
    if (result != OMU_R_SUCCESS) return result;
    // rdata points into this buffer, so it holds only until the same thread calls add_nsec again.
    // Having one per thread keeps zones worked on in parallel from overwriting each other's
    // record.
    static thread_local unsigned char buffer[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    result = dns_nsec_buildrdata(db, version, node, next, buffer, &rdata);
    if (result != OMU_R_SUCCESS) return result;
    return update_one_rr(db, version, diff, DNS_DIFFOP_ADD, name, ttl, &rdata);
}

// Rebuilds the NSEC at a name so that its type bitmap and next name match the version as it is
// now. With update_only set, a name without an NSEC is left without one and the call succeeds.
omu_result_t updatesecure(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name,
                          dns_ttl_t minimum, omu_boolean_t update_only, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, name, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    if (update_only) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        result =
            dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
        if (result == OMU_R_NOTFOUND) {
            dns_db_detachnode(db, &node);
            return OMU_R_SUCCESS;
        }
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            return result;
        }
        dns_rdataset_disassociate(&rdataset);
    }
    result = delete_nsec(db, version, node, name, diff);
    // bottom is false because both callers here pass the apex. Every other name of the zone lies
    // below it, so with bottom true the search would skip them all and come back to the apex
    // itself.
    if (result == OMU_R_SUCCESS) result = add_nsec(db, version, name, node, minimum, false, diff);
    dns_db_detachnode(db, &node);
    return result;
}

// One run does its work in a single database version. Phase 1 advances the jobs that build chains,
// phase 2 those that remove them, then the collected changes are signed, journaled and committed.
// A run that uses up its budget commits what it has and leaves each job's iterator at the next
// node for the following run. A failure discards the version and moves the jobs back to match.
void zone_nsec3chain(dns_zone_t *zone) {
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dst_key_t *keys[DNS_ZONE_MAXKEYS];
    unsigned int nkeys = 0;
    // Changes are kept apart by kind because they are signed at different points: the NSEC3 and
    // NSEC3PARAM ones first, the NSEC ones last. Only sig_diff, which update_sigs and resign_soa
    // fill, is written to the journal.
    dns_diff_t param_diff, nsec3_diff, nsec_diff, sig_diff;
    dns_diff_init(zone->mctx, &param_diff);
    dns_diff_init(zone->mctx, &nsec3_diff);
    dns_diff_init(zone->mctx, &nsec_diff);
    dns_diff_init(zone->mctx, &sig_diff);
    sig_diff.resign = zone->sigresigninginterval;
    dns_nsec3chainlist_t cleanup;
    OMU_LIST_INIT(cleanup);
    zone_sigwindow w;
    omu_boolean_t check_ksk = false, keyset_kskonly = false;
    unsigned int nodes = zone->nodes;
    // Signed on purpose of the loop tests: each node added takes off 4, so with 2 left the next
    // node brings it to -2 and the test for more than 0 ends the loop. An unsigned count would
    // wrap to a huge budget.
    int signatures = static_cast<int>(zone->signatures);
    // first marks the start of a walk or of this run's share of it. delegation tells next_node
    // that the node just handled is a zone cut or DNAME, whose subtree is not to be visited.
    bool first = true, delegation = false, buildnsecchain = false, updatensec = false;
    bool committed = false;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_nsec3chain_t *chain = nullptr, *nextchain = nullptr;
    omu_result_t result;

    result = begin_signing_pass(zone, "zone_nsec3chain", &db, &version, keys, &nkeys);
    if (result != OMU_R_SUCCESS) goto failure;
    zone_sigwindow_init(zone, &w);
    check_ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);
    keyset_kskonly = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_DNSKEYKSKONLY);
    result = check_signing_keys(zone, keys, nkeys, check_ksk, "zone_nsec3chain");
    if (result != OMU_R_SUCCESS) goto failure;

    chain = dns__zonejob::begin_run(zone, &zone->nsec3chain);
    // A job can belong to a database the zone has since replaced. Its iterator has nothing to do
    // with this run's version, so it is neither saved nor advanced.
    if (chain != nullptr && chain->db == db) save_position(chain);

    // Phase 1: build chains, and delete NSEC once a chain is complete.
    while (chain != nullptr && take_step(&nodes) && signatures > 0) {
        // This call also supplies nextchain, the only source of it in phase 1. The successor has
        // to be known before the job can leave the zone's list.
        bool moved =
            dns__zonejob::retire_if_stale(zone, &zone->nsec3chain, &cleanup, chain, &nextchain);
        if (moved || chain->db != db || (chain->nsec3param.flags & DNS_NSEC3FLAG_REMOVE) != 0) {
            goto next_chain;
        }
        delegation = false;
        result = dns_dbiterator_current(chain->dbiterator, &node, name);
        if (result != OMU_R_SUCCESS) goto failure;
        // Second walk of a finished chain: the NSEC3 records are in place, so only the old NSEC
        // records are taken out.
        if (chain->delete_nsec) {
            // A running iterator may hold database locks, so it is paused before the database is
            // changed; otherwise the update could block on it.
            pause(chain->dbiterator);
            result = delete_nsec(db, version, node, name, &nsec_diff);
            if (result != OMU_R_SUCCESS) goto failure;
            goto next_addnode;
        }
        // Needed only where a walk is taken up, since the zone may have changed since the last run
        // and put this name under a cut. Later nodes come from next_node, which has been told
        // about the cuts.
        if (first && dns__zonejob::moved_to_cut(db, version, chain->dbiterator, name)) {
            delegation = true;
            goto next_addnode;
        }
        {
            node_types t;
            result = scan_node(db, version, node, &t);
            if (result == OMU_R_NOTFOUND) goto next_addnode;
            if (result != OMU_R_SUCCESS) goto failure;
            // A CREATE job's iterator is made with DNS_DB_NONSEC3 and does not visit NSEC3 nodes,
            // so finding the type here breaks an assumption and stops the server.
            INSIST(!t.nsec3);
            if (t.nsec) chain->seen_nsec = true;
            // Worked cases: a child with NS and no DS is unsecure and a delegation; with a DS it
            // is only a delegation; the apex, which has NS and SOA, is neither; a DNAME node
            // counts as a delegation but not as unsecure. An opt-out chain may leave out the
            // unsecure ones.
            bool unsecure = t.ns && !t.soa && !t.ds;
            delegation = (t.ns && !t.soa) || t.dname;
            pause(chain->dbiterator);
            result = dns_nsec3_addnsec3(db, version, name, &chain->nsec3param, zone->minimum,
                                        unsecure, &nsec3_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:dns_nsec3_addnsec3 -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
            signatures -= 4;
        }
    next_addnode:
        first = false;
        // Each pass holds one node reference. It is dropped before the iterator moves on, as
        // dns_dbiterator_current fills node again.
        if (node != nullptr) dns_db_detachnode(db, &node);
        result = dns__zonejob::next_node(zone, db, chain->dbiterator, delegation, name,
                                         "zone_nsec3chain");
        if (result == OMU_R_NOMORE) {
            pause(chain->dbiterator);
            // A chain built over NSEC records walks the zone once more to
            // delete them; otherwise it is complete.
            if (!chain->delete_nsec && chain->seen_nsec) {
                // The chain is announced in NSEC3PARAM before the first NSEC goes. The deleting
                // walk may take several runs, and in between the zone must still have a complete
                // chain to answer from. The private record stays until the last call, so the job
                // can be resumed.
                result = fixup_nsec3param(db, version, chain, true, zone->privatetype, &param_diff);
                if (result != OMU_R_SUCCESS) goto failure;
                chain->delete_nsec = true;
                result = dns_dbiterator_first(chain->dbiterator);
                if (result != OMU_R_SUCCESS) goto failure;
                pause(chain->dbiterator);
                first = true;
                goto same_chain;
            }
            // All walks are done, so active is false and the private record goes with this call;
            // the job will not be queued again from it.
            result = fixup_nsec3param(db, version, chain, false, zone->privatetype, &param_diff);
            if (result != OMU_R_SUCCESS) goto failure;
            // The job is only parked on cleanup. It is freed after the version is committed,
            // because a later failure in this run has to bring it back.
            dns__zonejob::retire(zone, &zone->nsec3chain, &cleanup, chain);
            goto next_chain;
        }
        if (result != OMU_R_SUCCESS) goto failure;
        pause(chain->dbiterator);
    same_chain:
        continue;
    next_chain:
        pause(chain->dbiterator);
        chain = nextchain;
        first = true;
        if (chain != nullptr && chain->db == db) save_position(chain);
    }

    // Phase 2: remove chains, building an NSEC chain first where the zone
    // would otherwise be left without one.
    LOCK_ZONE(zone);
    // Phase 2 goes over the same list from its head with whatever is left of both budgets. If
    // phase 1 spent either one, no removal work is done in this run.
    chain = OMU_LIST_HEAD(zone->nsec3chain);
    UNLOCK_ZONE(zone);
    first = true;
    buildnsecchain = false;
    if (chain != nullptr && chain->db == db) save_position(chain);
    while (chain != nullptr && take_step(&nodes) && signatures > 0) {
        LOCK_ZONE(zone);
        // Read before the job can be retired, since retiring takes it off this list.
        nextchain = OMU_LIST_NEXT(chain, link);
        UNLOCK_ZONE(zone);
        if (chain->db != db || (chain->nsec3param.flags & DNS_NSEC3FLAG_REMOVE) == 0) {
            goto next_removechain;
        }
        // Asked once at the start of a job's share of the run. NONSEC means the job wants no NSEC
        // chain in place of the old one, and updatensec means that this run has already built one.
        if (first && !updatensec && (chain->nsec3param.flags & DNS_NSEC3FLAG_NONSEC) == 0) {
            omu_boolean_t answer = false;
            result = need_nsec_chain(db, version, &chain->nsec3param, &answer);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:need_nsec_chain -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
            buildnsecchain = answer;
        }
        if (first) {
            zone_debuglog(zone, "zone_nsec3chain", 3, "zone_nsec3chain:buildnsecchain = %u\n",
                          buildnsecchain ? 1U : 0U);
        }
        result = dns_dbiterator_current(chain->dbiterator, &node, name);
        if (result != OMU_R_SUCCESS) goto failure;
        delegation = false;
        // An NSEC or another NSEC3 chain can take over, so this walk deletes the chain's records.
        if (!buildnsecchain) {
            pause(chain->dbiterator);
            // The NSEC3PARAM is withdrawn before the first NSEC3 record is deleted, so that a
            // chain with gaps is not announced. Repeating this in later runs does no harm, as
            // there is then no record left to match.
            if (first) {
                result = fixup_nsec3param(db, version, chain, true, zone->privatetype, &param_diff);
                if (result != OMU_R_SUCCESS) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:fixup_nsec3param -> %s\n",
                                 omu_result_totext(result));
                    goto failure;
                }
            }
            result = deletematchingnsec3(db, version, node, name, &chain->nsec3param, &nsec3_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:deletematchingnsec3 -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
            goto next_removenode;
        }
        if (first && dns__zonejob::moved_to_cut(db, version, chain->dbiterator, name)) {
            delegation = true;
            goto next_removenode;
        }
        {
            node_types t;
            result = scan_node(db, version, node, &t);
            if (result == OMU_R_NOTFOUND) goto next_removenode;
            if (result != OMU_R_SUCCESS) goto failure;
            // Nodes with no data need no NSEC, NSEC3 owner names do not belong in an NSEC chain,
            // and a node that already has an NSEC was covered before.
            if (!t.other || t.nsec3 || t.nsec) goto next_removenode;
            delegation = (t.ns && !t.soa) || t.dname;
            // The apex NSEC is held back until the walk is complete, because need_nsec_chain takes
            // it as proof of a finished chain. Adding it now would make the next run start
            // deleting NSEC3 records while the NSEC chain was half built.
            if (!dns_name_equal(name, &zone->origin)) {
                pause(chain->dbiterator);
                result = add_nsec(db, version, name, node, zone->minimum, delegation, &nsec_diff);
                if (result != OMU_R_SUCCESS) goto failure;
            }
        }
    next_removenode:
        first = false;
        if (node != nullptr) dns_db_detachnode(db, &node);
        result = dns__zonejob::next_node(zone, db, chain->dbiterator, delegation, name,
                                         "zone_nsec3chain");
        // The building walk has reached the end. The same job now starts again from the first node
        // to delete its NSEC3 records, and updatensec has the apex NSEC added before this run
        // commits.
        if (result == OMU_R_NOMORE && buildnsecchain) {
            updatensec = true;
            result = dns_dbiterator_first(chain->dbiterator);
            if (result != OMU_R_SUCCESS) goto failure;
            pause(chain->dbiterator);
            buildnsecchain = false;
            first = true;
            goto same_removechain;
        }
        if (result == OMU_R_NOMORE) {
            // The chain's parameters are still read after it is retired; that works because jobs
            // on cleanup are not freed until the commit.
            dns__zonejob::retire(zone, &zone->nsec3chain, &cleanup, chain);
            pause(chain->dbiterator);
            result = fixup_nsec3param(db, version, chain, false, zone->privatetype, &param_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:fixup_nsec3param -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
            goto next_removechain;
        }
        if (result != OMU_R_SUCCESS) goto failure;
        pause(chain->dbiterator);
    same_removechain:
        continue;
    next_removechain:
        pause(chain->dbiterator);
        chain = nextchain;
        first = true;
        // Has an effect only on jobs phase 1 did not reach; for the others the earlier position
        // stands.
        if (chain != nullptr && chain->db == db) save_position(chain);
    }
    chain = nullptr;

    // Completion: the apex bitmaps follow the NSEC3PARAM changes.
    if (!OMU_LIST_EMPTY(param_diff.tuples)) {
        dns_dbnode_t *apex = nullptr;
        RUNTIME_CHECK(dns_db_findnode(db, &zone->origin, false, &apex) == OMU_R_SUCCESS);
        node_types t;
        result = scan_node(db, version, apex, &t);
        bool has_param = false;
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            if (dns_db_findrdataset(db, apex, version, dns_rdatatype_nsec3param, 0, 0, &rds,
                                    nullptr) == OMU_R_SUCCESS) {
                has_param = true;
                dns_rdataset_disassociate(&rds);
            }
        }
        dns_db_detachnode(db, &apex);
        if (result != OMU_R_SUCCESS) goto failure;
        // An NSEC lists the types at its name, so adding or deleting the NSEC3PARAM set makes the
        // apex NSEC out of date. While an NSEC chain is still being built the apex has none, and
        // this step is passed over.
        if (t.nsec) {
            result = updatesecure(db, version, &zone->origin, zone->minimum, true, &nsec_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:updatesecure -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
        }
        // The NSEC3 record for the apex lists its types too, so it is renewed in the chains the
        // apex still announces.
        if (has_param) {
            result =
                dns_nsec3_addnsec3s(db, version, &zone->origin, zone->minimum, false, &nsec3_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:dns_nsec3_addnsec3s -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
        }
    }
    for (dns_diff_t *d : {&nsec3_diff, &param_diff}) {
        result = update_sigs(d, db, version, keys, nkeys, zone, w.inception, w.expire, w.now,
                             check_ksk, keyset_kskonly, &sig_diff);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:update_sigs -> %s\n",
                         omu_result_totext(result));
            goto failure;
        }
    }
    if (updatensec) {
        // Completes the NSEC chain built in this run. update_only is false because the apex has no
        // NSEC yet, and the record has to be in nsec_diff before that diff is signed below.
        result = updatesecure(db, version, &zone->origin, zone->minimum, false, &nsec_diff);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:updatesecure -> %s\n",
                         omu_result_totext(result));
            goto failure;
        }
    }
    result = update_sigs(&nsec_diff, db, version, keys, nkeys, zone, w.inception, w.expire, w.now,
                         check_ksk, keyset_kskonly, &sig_diff);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain:update_sigs -> %s\n",
                     omu_result_totext(result));
        goto failure;
    }
    // With nothing changed, the SOA serial stays as it is and nothing is journaled, dumped or
    // notified.
    if (!OMU_LIST_EMPTY(sig_diff.tuples)) {
        result = resign_soa(zone, db, version, &sig_diff, keys, nkeys, &w, check_ksk,
                            keyset_kskonly, "zone_nsec3chain");
        if (result != OMU_R_SUCCESS) goto failure;
        (void)zone_journal(zone, &sig_diff, "zone_nsec3chain");
        LOCK_ZONE(zone);
        zone_needdump(zone, 900);
        UNLOCK_ZONE(zone);
        committed = true;
    }
    LOCK_ZONE(zone);
    // Iterators must not hold database locks while the version is closed.
    pause_all(OMU_LIST_HEAD(zone->nsec3chain));
    UNLOCK_ZONE(zone);
    // The commit. It also clears version, so the shared cleanup below does not close it a second
    // time.
    dns_db_closeversion(db, &version, true);
    // Only now is the finished work permanent, so only now can the retired jobs be freed.
    for (dns_nsec3chain_t *c = OMU_LIST_HEAD(cleanup); c != nullptr; c = OMU_LIST_HEAD(cleanup)) {
        OMU_LIST_UNLINK(cleanup, c, link);
        free_job(zone, c);
    }
    set_resigntime(zone);
    result = OMU_R_SUCCESS;

// A successful run passes through here as well, with result set to OMU_R_SUCCESS, and shares the
// cleanup from pause_all onward.
failure:
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "zone_nsec3chain: %s\n", omu_result_totext(result));
        // The version and its work are gone: every job this run took up,
        // finished or not, goes back to where the run found it.
        for (dns_nsec3chain_t *c = OMU_LIST_TAIL(cleanup); c != nullptr;
             c = OMU_LIST_TAIL(cleanup)) {
            OMU_LIST_UNLINK(cleanup, c, link);
            // A job marked done has been replaced by a newer one for the same chain, so it is
            // dropped and not brought back.
            if (c->done) {
                free_job(zone, c);
                continue;
            }
            restore_position(c);
            LOCK_ZONE(zone);
            // Taking from the tail and putting at the head keeps the order: jobs A, B on cleanup
            // end up as A, B at the front of the zone's list.
            OMU_LIST_PREPEND(zone->nsec3chain, c, link);
            UNLOCK_ZONE(zone);
        }
        LOCK_ZONE(zone);
        for (dns_nsec3chain_t *c = OMU_LIST_HEAD(zone->nsec3chain); c != nullptr;
             c = OMU_LIST_NEXT(c, link)) {
            // Jobs that were advanced but not finished are still on the zone's list. Their
            // iterators have passed nodes whose changes were discarded, so they go back too.
            if (c->saved && !c->done) restore_position(c);
        }
        UNLOCK_ZONE(zone);
    }
    LOCK_ZONE(zone);
    pause_all(OMU_LIST_HEAD(zone->nsec3chain));
    UNLOCK_ZONE(zone);
    dns_diff_clear(&param_diff);
    dns_diff_clear(&nsec3_diff);
    dns_diff_clear(&nsec_diff);
    dns_diff_clear(&sig_diff);
    free_zone_keys(keys, &nkeys);
    // The order matters: the node and the version belong to the database, so both are released
    // before the reference to it. A version still open at this point is closed without committing.
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    if (db != nullptr) dns_db_detach(&db);

    LOCK_ZONE(zone);
    // Secondaries learn of the new chain from a NOTIFY, not only at their
    // next refresh.
    if (committed) DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    dns__zonejob::schedule_next_run(zone, OMU_LIST_EMPTY(zone->nsec3chain),
                                    zone->update_disabled || result != OMU_R_SUCCESS,
                                    "zone_nsec3chain", &zone->nsec3chaintime);
    UNLOCK_ZONE(zone);
}

// ---- Queueing and resumption ----

static void flagnames(unsigned int flags, char *buf, size_t len) {
    // Writes the set bits in table order, joined by a bar: REMOVE and NONSEC together give
    // REMOVE|NONSEC. A bit that is not in the table is not shown.
    buf[0] = 0;
    if (flags == 0) {
        snprintf(buf, len, "NONE");
        return;
    }
    static const struct {
        unsigned int bit;
        const char *name;
    } names[] = {{DNS_NSEC3FLAG_REMOVE, "REMOVE"},
                 {DNS_NSEC3FLAG_CREATE, "CREATE"},
                 {DNS_NSEC3FLAG_NONSEC, "NONSEC"},
                 {DNS_NSEC3FLAG_OPTOUT, "OPTOUT"}};
    for (const auto &n : names) {
        if ((flags & n.bit) == 0) continue;
        size_t l = strlen(buf);
        snprintf(buf + l, len - l, "%s%s", l == 0 ? "" : "|", n.name);
    }
}

// Queues a job to build or remove one chain; the caller holds the zone lock. The job gets its own
// copy of the parameters and its own database reference. On failure it is freed here and the error
// returned; OMU_R_NOTFOUND means that the zone has no database.
omu_result_t zone_addnsec3chain(dns_zone_t *zone, dns_rdata_nsec3param_t *nsec3param) {
    REQUIRE(LOCKED_ZONE(zone));
    auto *c = static_cast<dns_nsec3chain_t *>(omu_mem_get(zone->mctx, sizeof(dns_nsec3chain_t)));
    if (c == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(c), 0, sizeof(*c));
    c->magic = 0;
    c->nsec3param.common.rdclass = nsec3param->common.rdclass;
    c->nsec3param.common.rdtype = nsec3param->common.rdtype;
    c->nsec3param.mctx = nullptr;
    c->nsec3param.hash = nsec3param->hash;
    c->nsec3param.iterations = nsec3param->iterations;
    c->nsec3param.flags = nsec3param->flags;
    c->nsec3param.salt_length = nsec3param->salt_length;
    // The salt is copied because the caller's may live in a local buffer, as it does in
    // resume_addnsec3chain, while the job lasts over many runs.
    if (nsec3param->salt_length != 0) memcpy(c->salt, nsec3param->salt, nsec3param->salt_length);
    c->nsec3param.salt = c->salt;
    OMU_LINK_INIT(c, link);

    // Room for the longest text: four names of 6 letters, three bars and the ending zero make 28.
    char flags[28];
    flagnames(nsec3param->flags, flags, sizeof(flags));
    // Two hex digits for each of up to 255 salt bytes, plus the ending zero. Each snprintf below
    // writes its own zero, which the next byte's digits overwrite.
    char salt[255 * 2 + 1];
    if (nsec3param->salt_length == 0) {
        snprintf(salt, sizeof(salt), "-");
    } else {
        for (unsigned int i = 0; i < nsec3param->salt_length; i++) {
            snprintf(salt + 2 * i, 3, "%02X", nsec3param->salt[i]);
        }
    }
    dns_zone_log(zone, OMU_LOG_INFO, "zone_addnsec3chain(%u,%s,%u,%s)", nsec3param->hash, flags,
                 nsec3param->iterations, salt);

    for (dns_nsec3chain_t *o = OMU_LIST_HEAD(zone->nsec3chain); o != nullptr;
         o = OMU_LIST_NEXT(o, link)) {
        // The newest request for a chain wins: a removal queued after a creation makes the
        // creation done. The old job is only marked, not unlinked or freed here, and leaves the
        // list when the background run comes to it.
        if (o->db == zone->db &&
            same_chain(&o->nsec3param, c->nsec3param.hash, c->nsec3param.iterations,
                       c->nsec3param.salt_length, c->salt)) {
            o->done = true;
        }
    }
    omu_result_t result = OMU_R_NOTFOUND;
    if (zone->db != nullptr) {
        dns_db_attach(zone->db, &c->db);
        // Building walks ordinary names only. A removal has to visit the NSEC3 nodes as well,
        // because the records it deletes are there.
        unsigned int opts = (c->nsec3param.flags & DNS_NSEC3FLAG_CREATE) != 0 ? DNS_DB_NONSEC3 : 0;
        result = dns_db_createiterator(c->db, opts, &c->dbiterator);
        if (result == OMU_R_SUCCESS) {
            (void)dns_dbiterator_first(c->dbiterator);
            pause(c->dbiterator);
            OMU_LIST_APPEND(zone->nsec3chain, c, link);
            // The list owns the job now; clearing c keeps the free below from touching it.
            c = nullptr;
            // A time that is already set is kept, so queueing several jobs in a row does not keep
            // moving the next run.
            if (!zone_timeset(&zone->nsec3chaintime)) {
                omu_time_t now;
                zone_now(&now);
                zone->nsec3chaintime = now;
                if (zone->task != nullptr) zone_settimer(zone, &now);
            }
        }
    }
    if (c != nullptr) free_job(zone, c);
    return result;
}

// Rebuilds the job queue from the private-type records at the apex, where unfinished chain work is
// recorded. The zone lock must be held, as zone_addnsec3chain requires it. If two records describe
// the same chain, the later one read replaces the job of the earlier.
void resume_addnsec3chain(dns_zone_t *zone) {
    if (zone->privatetype == 0 || zone->db == nullptr) return;
    dns_db_t *db = zone->db;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, &zone->origin, false, &node) != OMU_R_SUCCESS) return;
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    if (dns_db_findrdataset(db, node, version, zone->privatetype, 0, 0, &rdataset, nullptr) ==
        OMU_R_SUCCESS) {
        for (omu_result_t r = dns_rdataset_first(&rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&rdataset)) {
            dns_rdata_t priv = DNS_RDATA_INIT, rdata = DNS_RDATA_INIT;
            unsigned char buf[260];
            dns_rdataset_current(&rdataset, &priv);
            if (!dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) continue;
            dns_rdata_nsec3param_t param;
            // The private record came from a zone file: a malformed one is
            // skipped, never fatal.
            if (dns_rdata_tostruct(&rdata, &param, nullptr) != OMU_R_SUCCESS) continue;
            // Without CREATE or REMOVE the record asks for no work.
            if ((param.flags & (DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_REMOVE)) == 0) continue;
            omu_result_t result = zone_addnsec3chain(zone, &param);
            // A job that cannot be queued is logged, and the remaining records are still tried.
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_addnsec3chain failed: %s",
                             omu_result_totext(result));
            }
        }
        dns_rdataset_disassociate(&rdataset);
    }
    dns_db_detachnode(db, &node);
    // The version was opened only for reading, so there is nothing to commit.
    dns_db_closeversion(db, &version, false);
}
