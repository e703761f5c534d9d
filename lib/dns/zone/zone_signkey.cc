// Signing the whole zone with a new key, or removing a key's signatures,
// node by node in the background; the jobs are queued here and resumed
// after load from the zone's signing-state records.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/log.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>

#include <cstring>

#include "zone/zone_job_p.h"
#include "zone/zone_sign_p.h"

namespace {

// Works through queued jobs that sign a zone with one key or strip one key's signatures, within a
// node and signature limit per run. zone_signwithkey queues a job with its own database iterator,
// for a direct request or for a state record that resume_signingwithkey reads. zone_sign then
// walks the nodes with del_sig and sign_a_node and commits the run as one version. At the end of a
// job updatesignwithkey settles its state record in that same version. The iterator carries the
// position from run to run, so a failed run, whose changes are dropped, also has to put the
// positions back.
bool is_ksk(dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_KSK) != 0;
}
bool is_revoked(dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_REVOKE) != 0;
}

using dns__zonejob::free_job;
using dns__zonejob::pause;
using dns__zonejob::pause_all;
using dns__zonejob::save_position;

// After a failed run: back to where the run took the job up.
void restore_position(dns_signing_t *s) {
    (void)dns__zonejob::seek_saved(s);
    // Paused whatever the seek returned, since the job goes back to waiting and a libdns iterator
    // may hold database locks until it is paused.
    pause(s->dbiterator);
}

// Goes over the node's sets twice: first to learn which types are present, because the chain
// records and the delegation rule depend on the whole node, then to sign. *delegation goes out
// true at a zone cut or a DNAME, and zone_sign hands it to next_node with the name. *signatures is
// the run's remaining allowance and can drop below zero here.
omu_result_t sign_a_node(dns_db_t *db, dns_name_t *name, dns_dbnode_t *node,
                         dns_dbversion_t *version, bool build_nsec3, bool build_nsec,
                         dst_key_t *key, omu_stdtime_t inception, omu_stdtime_t expire,
                         dns_ttl_t minimum, bool key_is_ksk, bool keyset_kskonly, bool *delegation,
                         dns_diff_t *diff, int *signatures, omu_mem_t *mctx) {
    dns_rdatasetiter_t *it = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, version, 0, &it);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    bool soa = false, ns = false, ds = false, dname = false, nsec = false, nsec3 = false;
    bool seen_rr = false;
    for (result = dns_rdatasetiter_first(it); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        switch (rds.type) {
            case dns_rdatatype_soa:
                soa = true;
                break;
            case dns_rdatatype_ns:
                ns = true;
                break;
            case dns_rdatatype_ds:
                ds = true;
                break;
            case dns_rdatatype_dname:
                dname = true;
                break;
            case dns_rdatatype_nsec:
                nsec = true;
                break;
            case dns_rdatatype_nsec3:
                nsec3 = true;
                break;
            default:
                break;
        }
        // A node that holds nothing but signatures gets no NSEC or NSEC3 record.
        if (rds.type != dns_rdatatype_rrsig) seen_rr = true;
        dns_rdataset_disassociate(&rds);
    }
    if (result != OMU_R_NOMORE) goto done;
    // NS without SOA marks the cut to a child zone; the apex has both.
    if (ns && !soa) *delegation = true;
    // The fifth argument tells the NSEC3 code of an unsigned delegation, NS with neither DS nor
    // SOA, which opt-out may leave out of the chain. Adding chain records is charged as one
    // signature, as it is for NSEC below.
    if (build_nsec3 && !nsec3 && seen_rr) {
        result = dns_nsec3_addnsec3s(db, version, name, minimum, !ds && ns && !soa, diff);
        if (result != OMU_R_SUCCESS) goto done;
        (*signatures)--;
    }
    // The origin is left out on purpose: zone_sign gives it its NSEC through updatesecure after
    // the whole walk, so the apex does not announce a chain that still has gaps.
    if (build_nsec && !nsec3 && !nsec && seen_rr && !dns_name_equal(name, dns_db_origin(db))) {
        result = add_nsec(db, version, name, node, minimum, (ns && !soa) || dname, diff);
        if (result != OMU_R_SUCCESS) goto done;
        (*signatures)--;
    }
    for (result = dns_rdatasetiter_first(it); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        dns_rdatatype_t type = rds.type;
        // The SOA is left to resign_soa, which signs it after the serial has changed. Signatures
        // are not themselves signed.
        bool skip = type == dns_rdatatype_soa || type == dns_rdatatype_rrsig;
        if (type == dns_rdatatype_dnskey) {
            if (!key_is_ksk && keyset_kskonly) skip = true;
        } else if (key_is_ksk) {
            skip = true;
        }
        // At a cut the parent zone speaks only for DS and NSEC; the NS set and any glue stay
        // unsigned.
        if (*delegation && type != dns_rdatatype_ds && type != dns_rdatatype_nsec) skip = true;
        // A set that already carries this key's signature costs nothing from the allowance, so a
        // job that starts over passes finished nodes without signing them twice.
        if (!skip && signed_with_key(db, node, version, type, key)) skip = true;
        if (!skip) {
            unsigned char data[1024];
            omu_buffer_t buffer;
            omu_buffer_init(&buffer, data, sizeof(data));
            dns_rdata_t sig = DNS_RDATA_INIT;
            result = dns_dnssec_sign(name, &rds, key, &inception, &expire, mctx, &buffer, &sig);
            if (result == OMU_R_SUCCESS) {
                result =
                    update_one_rr(db, version, diff, DNS_DIFFOP_ADDRESIGN, name, rds.ttl, &sig);
            }
            (*signatures)--;
        }
        dns_rdataset_disassociate(&rds);
        if (result != OMU_R_SUCCESS) goto done;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    if (dname) *delegation = true;
done:
    dns_rdatasetiter_destroy(&it);
    return result;
}

// The key is named by algorithm and tag because zone_sign has already freed it from its list.
// Every RRSIG set at the node is searched, whatever type it covers.
omu_result_t del_sig(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name, dns_dbnode_t *node,
                     unsigned int nkeys, dns_secalg_t algorithm, omu_uint16_t keyid,
                     dns_diff_t *diff) {
    dns_rdatasetiter_t *it = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, version, 0, &it);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdatasetiter_first(it); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        // Starts as NOMORE so that a set of a type not handled here counts as finished in the test
        // below the loops.
        omu_result_t r = OMU_R_NOMORE;
        // nkeys is the count without the departing key. At 0 no key is left to sign the zone, so
        // its NSEC records go along with the signatures.
        if (nkeys == 0 && rds.type == dns_rdatatype_nsec) {
            for (r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(&rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rdata);
                r = update_one_rr(db, version, diff, DNS_DIFFOP_DEL, name, rds.ttl, &rdata);
                if (r != OMU_R_SUCCESS) break;
            }
        } else if (rds.type == dns_rdatatype_rrsig) {
            for (r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(&rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rdata);
                dns_rdata_rrsig_t rrsig;
                r = dns_rdata_tostruct(&rdata, &rrsig, nullptr);
                if (r != OMU_R_SUCCESS) break;
                if (rrsig.algorithm != algorithm || rrsig.keyid != keyid) continue;
                r = update_one_rr(db, version, diff, DNS_DIFFOP_DELRESIGN, name, rds.ttl, &rdata);
                if (r != OMU_R_SUCCESS) break;
            }
        }
        dns_rdataset_disassociate(&rds);
        if (r != OMU_R_NOMORE) {
            result = r;
            break;
        }
    }
    dns_rdatasetiter_destroy(&it);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// A signing-state record has five bytes: algorithm, key tag with the high byte first, a removal
// flag and a done flag. Algorithm 8 with tag 4660, once signed, reads 8, 18, 52, 0, 1. A finished
// signing job leaves one such done record behind, while a finished removal leaves none for its
// key.
omu_result_t updatesignwithkey(dns_zone_t *zone, dns_signing_t *signing, dns_dbversion_t *version,
                               bool build_nsec3, dns_ttl_t minimum, dns_diff_t *diff) {
    dns_db_t *db = signing->db;
    dns_name_t *origin = dns_db_origin(db);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, origin, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, version, zone->privatetype, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    // With no state records at the origin there is nothing to settle, and no done record is added
    // either, even after signing.
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    bool seen_done = false, have_rr = false;
    dns_ttl_t ttl = rdataset.ttl;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        // A record of another length or another key is kept, and have_rr notes that the type is
        // still present at the origin.
        if (rdata.length != 5 || rdata.data[0] != signing->algorithm ||
            rdata.data[1] != ((signing->keyid >> 8) & 0xff) ||
            rdata.data[2] != (signing->keyid & 0xff)) {
            have_rr = true;
            continue;
        }
        // After signing, an existing done record stays and makes a new one needless, while a
        // pending one is deleted. After a removal both kinds go.
        if (!signing->deleteit && rdata.data[4] != 0) {
            seen_done = true;
            have_rr = true;
            continue;
        }
        omu_result_t r = update_one_rr(db, version, diff, DNS_DIFFOP_DEL, origin, ttl, &rdata);
        if (r != OMU_R_SUCCESS) {
            result = r;
            break;
        }
    }
    dns_rdataset_disassociate(&rdataset);
    if (result != OMU_R_NOMORE) return result;
    result = OMU_R_SUCCESS;
    if (!signing->deleteit && !seen_done) {
        unsigned char data[5] = {signing->algorithm,
                                 static_cast<unsigned char>((signing->keyid >> 8) & 0xff),
                                 static_cast<unsigned char>(signing->keyid & 0xff), 0, 1};
        dns_rdata_t rdata = DNS_RDATA_INIT;
        {
            omu_region_t r;
            r.base = data;
            r.length = sizeof(data);
            dns_rdata_fromregion(&rdata, dns_db_class(db), zone->privatetype, &r);
        }
        result = update_one_rr(db, version, diff, DNS_DIFFOP_ADD, origin, ttl, &rdata);
    } else if (!have_rr) {
        // Reached only after a removal that deleted the last state record. The type has then
        // vanished from the origin, so the type list in its NSEC3 or NSEC record has to be built
        // again.
        if (build_nsec3) {
            result = dns_nsec3_addnsec3s(db, version, origin, minimum, false, diff);
            if (result != OMU_R_SUCCESS) return result;
        }
        result = updatesecure(db, version, origin, minimum, true, diff);
    }
    return result;
}

}  // namespace

// The caller holds the zone lock. The job starts at the first node of the current database and
// holds its own reference to that database, so it can outlive a change of zone->db.
omu_result_t zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm, omu_uint16_t keyid,
                              omu_boolean_t deleteit) {
    REQUIRE(LOCKED_ZONE(zone));
    auto *s = static_cast<dns_signing_t *>(omu_mem_get(zone->mctx, sizeof(dns_signing_t)));
    if (s == nullptr) return OMU_R_NOMEMORY;
    // Zeroed so that db and dbiterator are null when an early exit passes the job to free_job.
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->algorithm = algorithm;
    s->keyid = keyid;
    s->deleteit = deleteit;
    OMU_LINK_INIT(s, link);
    for (dns_signing_t *o = OMU_LIST_HEAD(zone->signing); o != nullptr;
         o = OMU_LIST_NEXT(o, link)) {
        // A queued job for the same database, key and direction makes this one a duplicate, which
        // is dropped with success. A job in the opposite direction is only marked done, not freed,
        // because zone_sign may be working on it without the lock.
        if (o->db != zone->db || o->algorithm != algorithm || o->keyid != keyid) continue;
        if (o->deleteit == deleteit) {
            free_job(zone, s);
            return OMU_R_SUCCESS;
        }
        o->done = true;
    }
    if (zone->db == nullptr) {
        free_job(zone, s);
        return OMU_R_NOTFOUND;
    }
    dns_db_attach(zone->db, &s->db);
    omu_result_t result = dns_db_createiterator(s->db, 0, &s->dbiterator);
    if (result == OMU_R_SUCCESS) result = dns_dbiterator_first(s->dbiterator);
    // An empty database ends here too, since there is no first node; the job is freed without
    // having been queued.
    if (result != OMU_R_SUCCESS) {
        free_job(zone, s);
        return result;
    }
    pause(s->dbiterator);
    OMU_LIST_APPEND(zone->signing, s, link);
    // A run already planned keeps its time. Before the zone has a task no timer can be armed, so
    // only the time is stored.
    if (!zone_timeset(&zone->signingtime)) {
        omu_time_t now;
        zone_now(&now);
        zone->signingtime = now;
        if (zone->task != nullptr) zone_settimer(zone, &now);
    }
    return OMU_R_SUCCESS;
}

// Has to be called with the zone lock held, as zone_signwithkey requires. Positions are not part
// of the state records, so each resumed job starts at the first node again and relies on
// signed_with_key to pass over what is done.
void resume_signingwithkey(dns_zone_t *zone) {
    if (zone->db == nullptr || zone->privatetype == 0) return;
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
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            // Skips records of another length, those with algorithm 0 and those marked done. The
            // bytes 8, 18, 52, 1, 0 become a removal job for algorithm 8 and tag 18 * 256 + 52 =
            // 4660.
            if (rdata.length != 5 || rdata.data[0] == 0 || rdata.data[4] != 0) continue;
            omu_result_t result =
                zone_signwithkey(zone, rdata.data[0],
                                 static_cast<omu_uint16_t>((rdata.data[1] << 8) | rdata.data[2]),
                                 rdata.data[3] != 0);
            // One failure is logged and the remaining records still get their jobs.
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "zone_signwithkey failed: %s",
                             omu_result_totext(result));
            }
        }
        dns_rdataset_disassociate(&rdataset);
    }
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &version, false);
}

void zone_sign(dns_zone_t *zone) {
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dst_key_t *keys[DNS_ZONE_MAXKEYS];
    unsigned int nkeys = 0;
    dns_diff_t sig_diff, post_diff;
    dns_diff_init(zone->mctx, &sig_diff);
    dns_diff_init(zone->mctx, &post_diff);
    sig_diff.resign = zone->sigresigninginterval;
    dns_signinglist_t cleanup;
    OMU_LIST_INIT(cleanup);
    zone_sigwindow w;
    omu_boolean_t check_ksk = false, keyset_kskonly = false;
    omu_boolean_t build_nsec = false, build_nsec3 = false;
    unsigned int nodes = zone->nodes;
    int signatures = static_cast<int>(zone->signatures);
    bool first = true, delegation = false, commit = false;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_signing_t *signing = nullptr, *nextsigning = nullptr;
    omu_result_t result;

    result = begin_signing_pass(zone, "zone_sign", &db, &version, keys, &nkeys);
    if (result != OMU_R_SUCCESS) goto failure;
    zone_sigwindow_init(zone, &w);
    check_ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);
    keyset_kskonly = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_DNSKEYKSKONLY);

    signing = dns__zonejob::begin_run(zone, &zone->signing);
    result = dns_private_chains(db, version, zone->privatetype, &build_nsec, &build_nsec3);
    if (result != OMU_R_SUCCESS) goto failure;
    // The zone's records ask for neither kind of chain, so NSEC is the default.
    if (!build_nsec && !build_nsec3) build_nsec = true;
    // Saved before the iterator moves, so that restore_position can bring the job back here if the
    // run fails.
    if (signing != nullptr && signing->db == db) save_position(signing);

    // The limits are tested between nodes, so a node once begun is finished: with one signature
    // left, five unsigned sets for one key still get five and the count ends at -4. Switching to
    // the next job uses up a node as well.
    while (signing != nullptr && nodes-- > 0 && signatures > 0) {
        bool moved =
            dns__zonejob::retire_if_stale(zone, &zone->signing, &cleanup, signing, &nextsigning);
        // The version and the keys belong to db, so a job on another database is not worked on in
        // this run.
        if (moved || signing->db != db) goto next_signing;
        delegation = false;
        // The departing key must not sign again, so it leaves the list for the rest of the run,
        // later jobs included. Removing A from A, B, C leaves B, C, C with nkeys at 2; the lower
        // count keeps free_zone_keys from freeing C twice.
        if (first && signing->deleteit) {
            unsigned int j = 0;
            for (unsigned int i = 0; i < nkeys; i++) {
                if (dst_key_alg(keys[i]) == signing->algorithm &&
                    dst_key_id(keys[i]) == signing->keyid) {
                    dst_key_free(&keys[i]);
                } else {
                    keys[j++] = keys[i];
                }
            }
            nkeys = j;
        }
        if (first && !signing->deleteit) {
            // A key whose private part cannot be read signs nothing; the
            // job must not be recorded as done, so the run fails and the
            // job is retried until the key files are back.
            for (unsigned int i = 0; i < nkeys; i++) {
                if (dst_key_alg(keys[i]) == signing->algorithm &&
                    dst_key_id(keys[i]) == signing->keyid && !dst_key_isprivate(keys[i])) {
                    dns_zone_log(zone, OMU_LOG_ERROR,
                                 "zone_sign: no private key for algorithm %u key tag %u",
                                 signing->algorithm, signing->keyid);
                    result = DST_R_NOTPRIVATEKEY;
                    goto failure;
                }
            }
        }
        result = dns_dbiterator_current(signing->dbiterator, &node, name);
        if (result != OMU_R_SUCCESS) goto failure;
        if (signing->deleteit) {
            // Paused before del_sig changes the version, because an active iterator may hold
            // database locks.
            pause(signing->dbiterator);
            result = del_sig(db, version, name, node, nkeys, signing->algorithm, signing->keyid,
                             &sig_diff);
            if (result != OMU_R_SUCCESS) goto failure;
        }
        // Needed only where a job is taken up, as the zone may have gained a cut above that
        // position since the last run. Later cuts are met by the walk itself and reported to
        // next_node.
        if (first && dns__zonejob::moved_to_cut(db, version, signing->dbiterator, name)) {
            delegation = true;
            goto next_node;
        }
        pause(signing->dbiterator);
        for (unsigned int i = 0; i < nkeys; i++) {
            if (!dst_key_isprivate(keys[i])) continue;
            if (!signing->deleteit && (dst_key_alg(keys[i]) != signing->algorithm ||
                                       dst_key_id(keys[i]) != signing->keyid)) {
                continue;
            }
            // A removal signs with the remaining private keys of the same algorithm, so that sets
            // which lose a signature are still covered by that algorithm.
            if (signing->deleteit && dst_key_alg(keys[i]) != signing->algorithm) continue;
            bool both = ksk_and_zsk(keys, nkeys, i, check_ksk);
            // A KSK without a ZSK partner gets false here unless it is revoked, and so signs
            // ordinary sets as well. In a pair, or when revoked, a KSK signs only DNSKEY.
            bool key_is_ksk = (both || is_revoked(keys[i])) && is_ksk(keys[i]);
            result =
                sign_a_node(db, name, node, version, build_nsec3, build_nsec, keys[i], w.inception,
                            w.expire, zone->minimum, key_is_ksk, both && keyset_kskonly,
                            &delegation, &sig_diff, &signatures, zone->mctx);
            if (result != OMU_R_SUCCESS) goto failure;
            // Signing uses exactly one key, which has just been found. A removal goes on to the
            // other keys of the algorithm.
            if (!signing->deleteit) break;
        }
    next_node:
        first = false;
        if (node != nullptr) dns_db_detachnode(db, &node);
        result =
            dns__zonejob::next_node(zone, db, signing->dbiterator, delegation, name, "zone_sign");
        if (result == OMU_R_NOMORE) {
            // The finished job waits in cleanup and is freed only after the commit, so a later
            // failure can still queue it again.
            dns__zonejob::retire(zone, &zone->signing, &cleanup, signing);
            pause(signing->dbiterator);
            // The walk is complete, so the origin can now get the NSEC record that sign_a_node
            // left out. With no keys left there is no chain to announce.
            if (nkeys != 0 && build_nsec) {
                result = updatesecure(db, version, &zone->origin, zone->minimum, false, &post_diff);
                if (result != OMU_R_SUCCESS) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "updatesecure -> %s\n",
                                 omu_result_totext(result));
                    goto failure;
                }
            }
            result =
                updatesignwithkey(zone, signing, version, build_nsec3, zone->minimum, &post_diff);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR, "updatesignwithkey -> %s\n",
                             omu_result_totext(result));
                goto failure;
            }
            // The chain is built, so the remaining jobs of this run do not add NSEC records again.
            build_nsec = false;
            goto next_signing;
        }
        if (result != OMU_R_SUCCESS) goto failure;
        pause(signing->dbiterator);
        continue;
    next_signing:
        pause(signing->dbiterator);
        signing = nextsigning;
        first = true;
        if (signing != nullptr && signing->db == db) save_position(signing);
    }
    signing = nullptr;

    // The origin changes in post_diff have no signatures yet; update_sigs signs them and moves
    // them to sig_diff, so this has to come before the test below.
    if (!OMU_LIST_EMPTY(post_diff.tuples)) {
        result = update_sigs(&post_diff, db, version, keys, nkeys, zone, w.inception, w.expire,
                             w.now, check_ksk, keyset_kskonly, &sig_diff);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_sign:update_sigs -> %s\n",
                         omu_result_totext(result));
            goto failure;
        }
    }
    // An empty sig_diff, as after walking nodes that were already signed, means no new serial, no
    // journal entry and a version closed without a commit.
    if (!OMU_LIST_EMPTY(sig_diff.tuples)) {
        commit = true;
        result = resign_soa(zone, db, version, &sig_diff, keys, nkeys, &w, check_ksk,
                            keyset_kskonly, "zone_sign");
        if (result != OMU_R_SUCCESS) goto failure;
        // The journal is written before the commit. If that fails, the version is dropped, so the
        // database does not run ahead of its journal.
        result = zone_journal(zone, &sig_diff, "zone_sign");
        if (result != OMU_R_SUCCESS) goto failure;
    }
    LOCK_ZONE(zone);
    // Iterators of waiting and finished jobs are paused first, since locks they hold could block
    // the closing of the version.
    pause_all(OMU_LIST_HEAD(zone->signing));
    UNLOCK_ZONE(zone);
    pause_all(OMU_LIST_HEAD(cleanup));
    dns_db_closeversion(db, &version, commit);
    for (dns_signing_t *s = OMU_LIST_HEAD(cleanup); s != nullptr; s = OMU_LIST_HEAD(cleanup)) {
        OMU_LIST_UNLINK(cleanup, s, link);
        free_job(zone, s);
    }
    set_resigntime(zone);
    if (commit) {
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        zone_needdump(zone, 900);
        UNLOCK_ZONE(zone);
    }
    result = OMU_R_SUCCESS;

// The successful path falls through to here as well. Its version pointer is null after
// closeversion, so the cleanup does not close it a second time.
failure:
    if (result != OMU_R_SUCCESS) {
        // The version and its work are gone: every job this run took up,
        // finished or not, goes back to where the run found it.
        for (dns_signing_t *s = OMU_LIST_TAIL(cleanup); s != nullptr; s = OMU_LIST_TAIL(cleanup)) {
            OMU_LIST_UNLINK(cleanup, s, link);
            restore_position(s);
            LOCK_ZONE(zone);
            OMU_LIST_PREPEND(zone->signing, s, link);
            UNLOCK_ZONE(zone);
        }
        LOCK_ZONE(zone);
        for (dns_signing_t *s = OMU_LIST_HEAD(zone->signing); s != nullptr;
             s = OMU_LIST_NEXT(s, link)) {
            // Jobs that were not taken up have not moved, so they need no restoring.
            if (s->saved) restore_position(s);
        }
        UNLOCK_ZONE(zone);
    }
    LOCK_ZONE(zone);
    pause_all(OMU_LIST_HEAD(zone->signing));
    UNLOCK_ZONE(zone);
    dns_diff_clear(&sig_diff);
    dns_diff_clear(&post_diff);
    free_zone_keys(keys, &nkeys);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    if (db != nullptr) dns_db_detach(&db);

    LOCK_ZONE(zone);
    // Reached on every path, including a refusal by begin_signing_pass, so that jobs still queued
    // are planned again. Disabled updates are passed on in the same way as a failed run.
    dns__zonejob::schedule_next_run(zone, OMU_LIST_EMPTY(zone->signing),
                                    zone->update_disabled || result != OMU_R_SUCCESS, "zone_sign",
                                    &zone->signingtime);
    UNLOCK_ZONE(zone);
}
