// Incremental re-signing: each pass renews the signatures of a bounded
// number of the record sets that are due, raises the serial, re-signs the
// SOA, journals and commits, and leaves the rest to the next pass.
#include <dns/log.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/log.h>

#include "zone/zone_sign_p.h"

// A signing pass runs in a fixed order: open a version with the keys, check the keys, renew the
// due sets, re-sign the SOA, journal, commit. The signature changes of the loop and of the SOA
// step gather in sig_diff, which zone_journal then takes. A failure at a checked step goes to the
// shared exit, where the open version is dropped instead of committed.
void zone_resigninc(dns_zone_t *zone) {
    // Everything is declared before the first goto, since C++ forbids jumping forward past an
    // initialised variable in the same scope.
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dst_key_t *keys[DNS_ZONE_MAXKEYS];
    unsigned int nkeys = 0;
    dns_diff_t sig_diff;
    // Must come before the first goto, because the exit path clears this diff on every route.
    dns_diff_init(zone->mctx, &sig_diff);
    sig_diff.resign = zone->sigresigninginterval;
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    zone_sigwindow w;
    omu_boolean_t check_ksk, keyset_kskonly;
    omu_result_t result;

    result = begin_signing_pass(zone, "zone_resigninc", &db, &version, keys, &nkeys);
    if (result != OMU_R_SUCCESS) goto failure;
    zone_sigwindow_init(zone, &w);
    check_ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);
    keyset_kskonly = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_DNSKEYKSKONLY);
    // Without a private key the pass could only take signatures away.
    result = check_signing_keys(zone, keys, nkeys, check_ksk, "zone_resigninc");
    if (result != OMU_R_SUCCESS) goto failure;

    result = dns_db_getsigningtime(db, &rdataset, name);
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
        dns_zone_log(zone, OMU_LOG_ERROR, "zone_resigninc:dns_db_getsigningtime -> %s\n",
                     omu_result_totext(result));
    }
    // The counter moves only inside the stop test. With signatures at 2, three sets see 0, 1 and 2
    // and pass; the fourth sees 3 and ends the loop.
    for (unsigned int i = 0; result == OMU_R_SUCCESS;) {
        // Copied out now: the set is disassociated before del_sigs and add_sigs need the covered
        // type.
        omu_stdtime_t resign = rdataset.resign;
        dns_rdatatype_t covers = rdataset.covers;
        // At most signatures + 1 sets a pass; the SOA is done at the end.
        if (covers == dns_rdatatype_soa || i++ > zone->signatures || resign > w.stop) {
            if (covers == dns_rdatatype_soa) dns_db_resigned(db, &rdataset, version);
            dns_rdataset_disassociate(&rdataset);
            break;
        }
        dns_db_resigned(db, &rdataset, version);
        dns_rdataset_disassociate(&rdataset);
        result = del_sigs(zone, db, version, name, covers, &sig_diff, keys, nkeys, w.now);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_resigninc:del_sigs -> %s\n",
                         omu_result_totext(result));
            break;
        }
        result = add_sigs(db, version, name, covers, &sig_diff, keys, nkeys, zone->mctx,
                          w.inception, w.expire, check_ksk, keyset_kskonly);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_resigninc:add_sigs -> %s\n",
                         omu_result_totext(result));
            break;
        }
        result = dns_db_getsigningtime(db, &rdataset, name);
        // With no keys nothing is signed again, so running out of sets is the normal end, and the
        // SOA step still has to run.
        if (nkeys == 0 && result == OMU_R_NOTFOUND) {
            result = OMU_R_SUCCESS;
            break;
        }
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "zone_resigninc:dns_db_getsigningtime -> %s\n",
                         omu_result_totext(result));
        }
    }
    if (result != OMU_R_SUCCESS && result != OMU_R_NOMORE) goto failure;

    result = resign_soa(zone, db, version, &sig_diff, keys, nkeys, &w, check_ksk, keyset_kskonly,
                        "zone_resigninc");
    if (result != OMU_R_SUCCESS) goto failure;
    (void)zone_journal(zone, &sig_diff, "zone_resigninc");
    // A commit leaves version null, so the rollback in the exit path is skipped.
    dns_db_closeversion(db, &version, true);
    result = OMU_R_SUCCESS;

// Success and failure both come through here; result alone decides what is scheduled next.
failure:
    dns_diff_clear(&sig_diff);
    free_zone_keys(keys, &nkeys);
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    if (db != nullptr) dns_db_detach(&db);
    if (result == OMU_R_SUCCESS) {
        set_resigntime(zone);
        LOCK_ZONE(zone);
        zone_needdump(zone, 900);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        UNLOCK_ZONE(zone);
    } else {
        // After a failure the next attempt is timed 300 seconds from now instead of being worked
        // out from the signatures.
        omu_time_t now;
        zone_now(&now);
        zone_addseconds(zone, &now, 300, "zone_resigninc", &zone->resigntime);
    }
}
