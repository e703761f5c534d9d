// Requests that start DNSSEC work on a zone (signing with a key, an NSEC3
// chain, an early key pass) and the periodic key maintenance pass, which
// brings the zone's DNSKEY set in line with the key directory and the
// keys' timing metadata and queues the signing that follows.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckeys.h>
#include <dns/log.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/error.h>
#include <omu/log.h>

#include <cstdarg>
#include <cstring>

#include "zone/zone_sign_p.h"

namespace {

// When a failed pass runs again.
constexpr omu_uint32_t REKEY_RETRY = 3600;
// The key TTL when the zone has no SOA or DNSKEY set to take it from.
constexpr dns_ttl_t DEFAULT_KEY_TTL = 3600;
// The signing-state record: algorithm, key tag (2 bytes), removal, done.
constexpr unsigned int SIGNING_RECORD_LEN = 5;

// Key algorithms that cannot be used with NSEC3: RSAMD5, DH, DSA, ECC.
bool nsec_only_algorithm(unsigned int alg) {
    // These are DNSSEC algorithm numbers as a DNSKEY record carries them. 5 is RSASHA1; its
    // counterpart for NSEC3 zones has the separate number 7, which gives false here.
    return alg == 1 || alg == 3 || alg == 4 || alg == 5;
}

// The merge reports every decision here, without the zone's name.
void logmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logmsg(const char *format, ...) {
    va_list args;
    va_start(args, format);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_ZONE, OMU_LOG_DEBUG(1), format,
                   args);
    va_end(args);
}

// Empties the list from the head, so it works on an empty list and may run again on one already
// cleared. A key is unlinked before it is destroyed because the link lives inside the key. The
// memory context must be the one the keys were allocated from.
void clear_keylist(dns_dnsseckeylist_t *list, omu_mem_t *mctx) {
    dns_dnsseckey_t *key;
    while ((key = OMU_LIST_HEAD(*list)) != nullptr) {
        OMU_LIST_UNLINK(*list, key, link);
        dns_dnsseckey_destroy(mctx, &key);
    }
}

// The earliest of the key's timing values strictly after `now`.
omu_result_t next_keyevent(dst_key_t *key, omu_stdtime_t now, omu_stdtime_t *timep) {
    // With now = 1000 and times 900, 1000, 1500 and 1200, the scan skips the first two, takes 1500
    // and then replaces it with 1200. A time equal to now counts as past, since the running pass
    // has already dealt with it.
    bool found = false;
    omu_stdtime_t best = 0;
    for (int i = 0; i <= DST_MAX_TIMES; i++) {
        omu_stdtime_t t;
        // A timing value that is not set for this key fails to read and takes no part in the
        // choice.
        if (dst_key_gettime(key, i, &t) != OMU_R_SUCCESS) continue;
        if (t > now && (!found || t < best)) {
            best = t;
            found = true;
        }
    }
    // The output is left unwritten here, so a caller may read it only after success.
    if (!found) return OMU_R_NOTFOUND;
    *timep = best;
    return OMU_R_SUCCESS;
}

// Whether rdata (owned by name) is in the version.
omu_result_t rr_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdata_t *rdata,
                       bool *flag) {
    dns_dbnode_t *node = nullptr;
    // NSEC3 records live in a tree of their own, so their type decides which lookup is used. The
    // false argument keeps a mere question from creating the node.
    omu_result_t result = rdata->type == dns_rdatatype_nsec3
                              ? dns_db_findnsec3node(db, name, false, &node)
                              : dns_db_findnode(db, name, false, &node);
    // No node at all means no record, which is an answer and not an error.
    if (result == OMU_R_NOTFOUND) {
        *flag = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, ver, rdata->type, 0, 0, &rdataset, nullptr);
    // The node is released before the result is looked at, so that none of the returns below has
    // to do it.
    dns_db_detachnode(db, &node);
    *flag = false;
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t mine = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &mine);
        // The whole rdata must match. For a signing-state record this means that pending and done
        // forms of the same work are different records.
        if (dns_rdata_compare(rdata, &mine) == 0) {
            *flag = true;
            break;
        }
    }
    dns_rdataset_disassociate(&rdataset);
    // Running off the end of the set also leaves a non-success code in result, so that code is not
    // passed on; the answer is in flag.
    return OMU_R_SUCCESS;
}

// A change may not bring NSEC-only key algorithms and an NSEC3 chain
// together: resolvers could not validate the zone's denials.
bool dnskey_sane(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
    // The caller asks before it applies the diff, so the new keys are visible only in the tuples,
    // and the version still shows the old set. Both have to be examined. A false return stands for
    // a conflict as well as for a failed lookup.
    omu_boolean_t nseconly = false;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->op != DNS_DIFFOP_ADD || t->rdata.type != dns_rdatatype_dnskey) continue;
        // DNSKEY rdata starts with two octets of flags and one of protocol; the algorithm is the
        // fourth octet, hence the length test before reading index 3.
        if (t->rdata.length > 3 && nsec_only_algorithm(t->rdata.data[3])) {
            nseconly = true;
            break;
        }
    }
    // The version is consulted only if the added keys have not settled the question.
    if (!nseconly && dns_nsec_nseconly(db, ver, &nseconly) != OMU_R_SUCCESS) return false;
    omu_boolean_t nsec3 = false;
    if (dns_nsec3_activex(db, ver, false, zone->privatetype, &nsec3) != OMU_R_SUCCESS) {
        return false;
    }
    if (nseconly && nsec3) {
        dns_zone_log(zone, OMU_LOG_ERROR, "NSEC only DNSKEYs and NSEC3 chains not allowed");
        return false;
    }
    return true;
}

// An unsigned zone keeps no NSEC3 chain: with the last DNSKEY gone,
// every chain is scheduled for removal.
omu_result_t clean_nsec3param(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                              dns_diff_t *diff) {
    // This must run after the DNSKEY changes are applied to the version, because it is the set as
    // it will be that decides. While a DNSKEY set remains, the function changes nothing and
    // returns success.
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rdataset, nullptr);
    // Only the presence of the set matters, so it is let go at once, before the result is
    // examined.
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(db, &node);
    if (result == OMU_R_NOTFOUND) return dns_nsec3param_deletechains(db, ver, zone, diff);
    return result;
}

// Signs one apex set again with the keys the version now has.
omu_result_t sign_apex(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t type,
                       dns_diff_t *diff) {
    // The keys are looked up through the version passed in, so DNSKEY changes must be applied to
    // it before this is called. Old signatures go first and new ones follow, both recorded in
    // diff; a failure between the two leaves the version half done, and the caller has to discard
    // it.
    dst_key_t *keys[DNS_ZONE_MAXKEYS];
    unsigned int nkeys = 0;
    omu_result_t result =
        find_zone_keys(zone, db, ver, zone->mctx, DNS_ZONE_MAXKEYS, keys, &nkeys);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "sign_apex:find_zone_keys -> %s\n",
                     omu_result_totext(result));
        return result;
    }
    zone_sigwindow w;
    zone_sigwindow_init(zone, &w);
    omu_boolean_t check_ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);
    omu_boolean_t kskonly = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_DNSKEYKSKONLY);
    // Every SOA signature is taken away before the new ones are made:
    // without a private key for an algorithm the zone would lose that
    // algorithm's SOA signatures for good, so the pass stops instead.
    if (type != dns_rdatatype_dnskey) {
        result = check_signing_keys(zone, keys, nkeys, check_ksk, "sign_apex");
    }
    if (result == OMU_R_SUCCESS) {
        result = del_sigs(zone, db, ver, &zone->origin, type, diff, keys, nkeys, w.now);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "sign_apex:del_sigs -> %s\n",
                         omu_result_totext(result));
        }
    }
    if (result == OMU_R_SUCCESS) {
        // The shorter-lived or otherwise separate SOA expiry of the window is used for whichever
        // type is signed here, the DNSKEY set included.
        result = add_sigs(db, ver, &zone->origin, type, diff, keys, nkeys, zone->mctx,
                          w.inception, w.soaexpire, check_ksk, kskonly);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "sign_apex:add_sigs -> %s\n",
                         omu_result_totext(result));
        }
    }
    // Every path that got past the key lookup ends here, so the loaded keys are released after a
    // failed step too.
    free_zone_keys(keys, &nkeys);
    return result;
}

// Adds (or deletes) one signing-state record at the apex, applied to the
// version and kept in diff.
omu_result_t signing_tuple(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                           dns_diffop_t op, dns_name_t *origin, dns_rdata_t *rdata) {
    dns_difftuple_t *tuple = nullptr;
    omu_result_t result = dns_difftuple_create(diff->mctx, op, origin, 0, rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    return do_one_tuple(&tuple, db, ver, diff);
}

// One pending signing-state record per zone key the change adds or
// removes, and the completed record of the same work gone.
omu_result_t add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype,
                                 dns_dbversion_t *ver, dns_diff_t *diff) {
    dns_name_t *origin = dns_db_origin(db);
    // The loop appends to the very list it walks. It still ends, because the tuples it adds are of
    // the private type and are passed over by the type test when the walk reaches them.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->rdata.type != dns_rdatatype_dnskey || t->rdata.length < 4) continue;
        unsigned int flags = static_cast<unsigned int>(t->rdata.data[0] << 8 | t->rdata.data[1]);
        // A zone key (owner type zone) that may authenticate.
        if ((flags & 0x8300) != 0x0100) continue;
        omu_region_t r;
        dns_rdata_toregion(&t->rdata, &r);
        unsigned char alg = t->rdata.data[3];
        // The tag is computed over the complete rdata, flags included, so a key whose flags change
        // gets another tag and its own record.
        dns_keytag_t tag = dst_region_computeid(&r, alg);
        // Adding a key with algorithm 8 and tag 12345 (0x3039) gives the octets 08 30 39 00 00;
        // removing it gives 08 30 39 01 00.
        unsigned char data[SIGNING_RECORD_LEN] = {
            alg, static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag & 0xff),
            static_cast<unsigned char>(t->op == DNS_DIFFOP_ADD ? 0 : 1), 0};
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t dr = {data, sizeof(data)};
        dns_rdata_fromregion(&rdata, t->rdata.rdclass, privatetype, &dr);
        bool flag = false;
        omu_result_t result = rr_exists(db, ver, origin, &rdata, &flag);
        if (result != OMU_R_SUCCESS) return result;
        // The work is already pending, so a second record would be a duplicate. The check for a
        // completed record is skipped as well in this case.
        if (flag) continue;
        result = signing_tuple(db, ver, diff, DNS_DIFFOP_ADD, origin, &rdata);
        if (result != OMU_R_SUCCESS) return result;

        // This rewrites the array that rdata also describes, so it has to come after the pending
        // record has been added. The same octets with the last one set, 08 30 39 00 01 in the
        // example, are the completed form.
        data[4] = 1;
        dns_rdata_t done = DNS_RDATA_INIT;
        dns_rdata_fromregion(&done, t->rdata.rdclass, privatetype, &dr);
        result = rr_exists(db, ver, origin, &done, &flag);
        if (result != OMU_R_SUCCESS) return result;
        // Deleting a record that is not there would put a change into the diff, and so into the
        // journal, that never took place.
        if (!flag) continue;
        result = signing_tuple(db, ver, diff, DNS_DIFFOP_DEL, origin, &done);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// After the commit, under the zone lock: a signing job per DNSKEY change
// and the chain work the change recorded.
void queue_jobs(dns_zone_t *zone, dns_diff_t *diff) {
    // Two walks over the committed diff: the first turns DNSKEY tuples into signing jobs, the
    // second turns added private-type tuples into NSEC3 chain jobs.
    REQUIRE(LOCKED_ZONE(zone));
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->rdata.type != dns_rdatatype_dnskey || t->rdata.length < 4) continue;
        omu_region_t r;
        dns_rdata_toregion(&t->rdata, &r);
        dns_secalg_t alg = t->rdata.data[3];
        dns_keytag_t tag = dst_region_computeid(&r, alg);
        omu_result_t result = zone_signwithkey(zone, alg, tag, t->op == DNS_DIFFOP_DEL);
        // The new keys are already committed, so a job that cannot be queued is logged and the
        // remaining ones still get their turn.
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_signwithkey failed: %s",
                         omu_result_totext(result));
        }
    }
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->op != DNS_DIFFOP_ADD || t->rdata.type != zone->privatetype) continue;
        unsigned char buf[260];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        // Signing-state records share the private type with chain records. They do not convert to
        // NSEC3 parameters and are skipped here. buf holds the converted octets and must live as
        // long as rdata is used.
        if (!dns_nsec3param_fromprivate(&t->rdata, &rdata, buf, sizeof(buf))) continue;
        dns_rdata_nsec3param_t nsec3param;
        // Without a memory context the structure refers to the rdata instead of owning copies, so
        // there is nothing to free, but it is valid only within this iteration.
        if (dns_rdata_tostruct(&rdata, &nsec3param, nullptr) != OMU_R_SUCCESS) continue;
        // The flags say what is to be done with the chain; with none set there is no work to
        // queue.
        if (nsec3param.flags == 0) continue;
        omu_result_t result = zone_addnsec3chain(zone, &nsec3param);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_addnsec3chain failed: %s",
                         omu_result_totext(result));
        }
    }
}

}  // namespace

// One maintenance pass. It reads the DNSKEY set into dnskeys and the key directory into keys,
// merges the two into a diff, and applies, signs and journals that diff in a new database version.
// The version is committed only if all of this succeeded. After that the jobs are queued and the
// next pass is timed. The zone lock is taken just for the short updates of zone fields, so the
// caller must not hold it.
void zone_rekey(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_mem_t *mctx = zone->mctx;
    dns_db_t *db = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_rdataset_t soaset, soasigs, keyset, keysigs;
    dns_dnsseckeylist_t dnskeys, keys, rmkeys;
    dns_diff_t diff;
    dns_ttl_t ttl = DEFAULT_KEY_TTL;
    // Function-wide variables are declared up here because C++ rejects a goto that jumps over an
    // initialisation in the same scope.
    bool commit = false, newactive = false;
    omu_boolean_t check_ksk;
    omu_time_t now;
    omu_stdtime_t nowsecs;
    omu_result_t result;

    // Everything the cleanup looks at is put into a defined empty state before the first jump, so
    // cleanup can run from any point.
    dns_rdataset_init(&soaset);
    dns_rdataset_init(&soasigs);
    dns_rdataset_init(&keyset);
    dns_rdataset_init(&keysigs);
    OMU_LIST_INIT(dnskeys);
    OMU_LIST_INIT(keys);
    OMU_LIST_INIT(rmkeys);
    dns_diff_init(mctx, &diff);
    zone_now(&now);
    nowsecs = omu_time_seconds(&now);

    const char *dir = dns_zone_getkeydirectory(zone);
    check_ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);

    result = dns_zone_getdb(zone, &db);
    if (result != OMU_R_SUCCESS) goto trylater;
    result = dns_db_newversion(db, &ver);
    if (result != OMU_R_SUCCESS) goto trylater;
    result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) goto trylater;

    dns_zone_log(zone, OMU_LOG_INFO, "reconfiguring zone keys");

    // The SOA signatures stay associated after the SOA set is released, because the key list below
    // is built with them.
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &soaset, &soasigs);
    if (result != OMU_R_SUCCESS) goto trylater;
    ttl = soaset.ttl;
    dns_rdataset_disassociate(&soaset);

    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &keyset, &keysigs);
    if (result == OMU_R_SUCCESS) {
        // An existing DNSKEY set overrides the SOA's TTL, so added keys match the records already
        // there.
        ttl = keyset.ttl;
        result = dns_dnssec_keylistfromrdataset(&zone->origin, dir, mctx, &keyset, &keysigs,
                                                &soasigs, false, false, &dnskeys);
        if (result != OMU_R_SUCCESS) goto trylater;
    } else if (result != OMU_R_NOTFOUND) {
        // A missing DNSKEY set is normal for a zone not yet signed, and dnskeys then stays empty.
        // Other failures end the pass.
        goto trylater;
    }

    result = dns_dnssec_findmatchingkeys(&zone->origin, dir, mctx, &keys);
    // If no keys can be had from the directory, the zone is left as it is. That does not count as
    // a failed pass: the version is closed unchanged and the next key event is still worked out.
    if (result == OMU_R_SUCCESS) {
        // Brings dnskeys up to date with what the directory holds and writes the resulting DNSKEY
        // additions and deletions to diff. Nothing reaches the database until the diff is applied.
        result = dns_dnssec_updatekeys(&dnskeys, &keys, &rmkeys, &zone->origin, ttl, &diff,
                                       !check_ksk, mctx, logmsg);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_rekey:couldn't update zone keys: %s",
                         omu_result_totext(result));
            goto trylater;
        }

        for (dns_dnsseckey_t *k = OMU_LIST_HEAD(dnskeys); k != nullptr;
             k = OMU_LIST_NEXT(k, link)) {
            // A key published earlier may begin to sign now without any change to the DNSKEY set,
            // so an empty diff alone does not show that there is nothing to do.
            if (k->first_sign) {
                newactive = true;
                break;
            }
        }

        // When the sanity check refuses, the changes are dropped without a retry in an hour; the
        // pass goes on to the scheduling below.
        if ((newactive || !OMU_LIST_EMPTY(diff.tuples)) && dnskey_sane(zone, db, ver, &diff)) {
            // The order matters from here on. The later steps read the version and expect the new
            // key set in it, and each adds its own changes to the same diff.
            result = dns_diff_apply(&diff, db, ver);
            if (result != OMU_R_SUCCESS) goto trylater;
            result = clean_nsec3param(zone, db, ver, &diff);
            if (result != OMU_R_SUCCESS) goto trylater;
            result = sign_apex(zone, db, ver, dns_rdatatype_dnskey, &diff);
            if (result != OMU_R_SUCCESS) goto trylater;
            result = add_signing_records(db, zone->privatetype, ver, &diff);
            if (result != OMU_R_SUCCESS) goto trylater;
            // The serial goes up before the SOA is signed, since the signature covers the serial.
            // The other way round the new signature would be invalid at once.
            result = increment_soa_serial(db, ver, &diff, mctx);
            if (result != OMU_R_SUCCESS) goto trylater;
            result = sign_apex(zone, db, ver, dns_rdatatype_soa, &diff);
            if (result != OMU_R_SUCCESS) goto trylater;
            // The journal is written last, when the diff is complete, and before the commit, so a
            // failed write still lets the whole version be thrown away.
            result = zone_journal(zone, &diff, "zone_rekey");
            if (result != OMU_R_SUCCESS) goto trylater;
            commit = true;
        }
    }

    // This clears ver, which keeps the cleanup from closing the version a second time. With commit
    // false, all changes made in it are discarded.
    dns_db_closeversion(db, &ver, commit);

    if (commit) {
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        zone_needdump(zone, 900);
        zone_settimer(zone, &now);
        // The diff must still be intact here; it is cleared only in the cleanup.
        queue_jobs(zone, &diff);
        UNLOCK_ZONE(zone);
    }

    // The next pass: the earliest key event still to come.
    LOCK_ZONE(zone);
    // The epoch stands for no pass planned. Without the maintain option, or without a future key
    // event, it stays that way.
    omu_time_settoepoch(&zone->refreshkeytime);
    UNLOCK_ZONE(zone);
    if (DNS_ZONEKEY_OPTION(zone, DNS_ZONEKEY_MAINTAIN)) {
        for (dns_dnsseckey_t *k = OMU_LIST_HEAD(dnskeys); k != nullptr;
             k = OMU_LIST_NEXT(k, link)) {
            omu_stdtime_t then;
            if (next_keyevent(k->key, nowsecs, &then) != OMU_R_SUCCESS) continue;
            omu_time_t timethen;
            // With nowsecs = 1000 and an event at 1200, the pass is due 200 seconds after now. The
            // difference cannot wrap, because next_keyevent returns only times later than nowsecs.
            zone_addseconds(zone, &now, then - nowsecs, "then - now", &timethen);
            LOCK_ZONE(zone);
            // The first event found is taken as it is, later ones only if they are earlier, so the
            // minimum over the keys remains.
            if (!zone_timeset(&zone->refreshkeytime) ||
                zone_earlier(&timethen, &zone->refreshkeytime)) {
                zone->refreshkeytime = timethen;
                zone_settimer(zone, &now);
            }
            UNLOCK_ZONE(zone);
        }
    }
    result = OMU_R_SUCCESS;
    goto cleanup;

trylater:
    // Whatever failed, the pass runs again in an hour, not at the next
    // tick of the timer.
    LOCK_ZONE(zone);
    zone_addseconds(zone, &now, REKEY_RETRY, "zone_rekey", &zone->refreshkeytime);
    UNLOCK_ZONE(zone);

cleanup:
    dns_diff_clear(&diff);
    clear_keylist(&dnskeys, mctx);
    clear_keylist(&keys, mctx);
    clear_keylist(&rmkeys, mctx);
    // The version is still open only if a step failed before the close above; closing it without
    // commit undoes whatever was applied.
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    if (dns_rdataset_isassociated(&soaset)) dns_rdataset_disassociate(&soaset);
    if (dns_rdataset_isassociated(&soasigs)) dns_rdataset_disassociate(&soasigs);
    if (dns_rdataset_isassociated(&keyset)) dns_rdataset_disassociate(&keyset);
    if (dns_rdataset_isassociated(&keysigs)) dns_rdataset_disassociate(&keysigs);
    if (node != nullptr) dns_db_detachnode(db, &node);
    // The database goes last, since closing the version and detaching the node both need it.
    if (db != nullptr) dns_db_detach(&db);
}

// ---- Requests ----

omu_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm, omu_uint16_t keyid,
                                  omu_boolean_t deleteit) {
    REQUIRE(DNS_ZONE_VALID(zone));
    dns_zone_log(zone, OMU_LOG_NOTICE, "dns_zone_signwithkey(algorithm=%u, keyid=%u)",
                 static_cast<unsigned int>(algorithm), static_cast<unsigned int>(keyid));
    // zone_signwithkey is also called by queue_jobs with the lock already held, so the locking is
    // done in this wrapper.
    LOCK_ZONE(zone);
    omu_result_t result = zone_signwithkey(zone, algorithm, keyid, deleteit);
    UNLOCK_ZONE(zone);
    return result;
}

omu_result_t dns_zone_addnsec3chain(dns_zone_t *zone, dns_rdata_nsec3param_t *nsec3param) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(nsec3param != nullptr);
    static constexpr char hex[] = "0123456789ABCDEF";
    // The salt length is a single octet, so at most 255 octets become 510 hex digits plus the
    // terminator.
    char salt[255 * 2 + 1];
    if (nsec3param->salt_length == 0) {
        // A dash is the usual text form of an empty salt.
        strcpy(salt, "-");
    } else {
        for (unsigned int i = 0; i < nsec3param->salt_length; i++) {
            // High half first: the octet 0xA7 is written as "A7".
            salt[2 * i] = hex[nsec3param->salt[i] >> 4];
            salt[2 * i + 1] = hex[nsec3param->salt[i] & 0xf];
        }
        salt[2 * nsec3param->salt_length] = '\0';
    }
    dns_zone_log(zone, OMU_LOG_NOTICE, "dns_zone_addnsec3chain(hash=%u, iterations=%u, salt=%s)",
                 static_cast<unsigned int>(nsec3param->hash),
                 static_cast<unsigned int>(nsec3param->iterations), salt);
    LOCK_ZONE(zone);
    omu_result_t result = zone_addnsec3chain(zone, nsec3param);
    UNLOCK_ZONE(zone);
    return result;
}

// Does not run the pass itself. It makes the key refresh due now and resets the timer, so the work
// is done later from the zone's own timer handling.
void dns_zone_rekey(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (zone->type != dns_zone_master) return;
    LOCK_ZONE(zone);
    // Without a task the zone has nothing to run timed work on, and the request has no effect.
    if (zone->task != nullptr) {
        omu_time_t now;
        zone_now(&now);
        zone->refreshkeytime = now;
        zone_settimer(zone, &now);
    }
    UNLOCK_ZONE(zone);
}
