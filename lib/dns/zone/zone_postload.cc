// What becomes of a freshly loaded database: load failures reported, the
// journal replayed, the apex SOA and NS records read and checked, the
// integrity checks, the serial compared with the one in service, the SOA
// timers taken within the zone's limits, and the database installed. Also
// the readers of the apex SOA and NS records, the NSEC3PARAM check and the
// re-signing time that a load leaves behind.
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/serial.h>

#include "zone/zone_p.h"
#include "zone/zone_sign_p.h"

namespace {

// Reads the SOA set at the apex node. The count covers every SOA record found, but the five values
// come from the first one alone. If the lookup itself fails, it returns before any output is
// written, so callers must initialise their variables.
omu_result_t zone_load_soa_rr(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              unsigned int *soacount, omu_uint32_t *serial,
                              omu_uint32_t *refresh, omu_uint32_t *retry, omu_uint32_t *expire,
                              omu_uint32_t *minimum) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    unsigned int count = 0;
    omu_uint32_t v[5] = {0, 0, 0, 0, 0};
    omu_result_t result =
        dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
    // A missing SOA counts as success with a count of 0 and all five values 0. Callers must
    // therefore look at soacount before they trust the serial or the timers.
    if (result == OMU_R_NOTFOUND) {
        result = OMU_R_SUCCESS;
    } else if (result == OMU_R_SUCCESS) {
        for (omu_result_t r = dns_rdataset_first(&rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&rdataset)) {
            // Later records are only counted. With two SOA records the caller gets the first one's
            // serial and a count of 2, which zone_postload rejects.
            if (count == 0) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdata_soa_t soa;
                dns_rdataset_current(&rdataset, &rdata);
                RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &soa, nullptr) == OMU_R_SUCCESS);
                v[0] = soa.serial;
                v[1] = soa.refresh;
                v[2] = soa.retry;
                v[3] = soa.expire;
                v[4] = soa.minimum;
            }
            count++;
        }
        dns_rdataset_disassociate(&rdataset);
    } else {
        return result;
    }
    // Each output is optional, so a caller passes null for whatever it does not need.
    if (soacount != nullptr) *soacount = count;
    if (serial != nullptr) *serial = v[0];
    if (refresh != nullptr) *refresh = v[1];
    if (retry != nullptr) *retry = v[2];
    if (expire != nullptr) *expire = v[3];
    if (minimum != nullptr) *minimum = v[4];
    return OMU_R_SUCCESS;
}

// The upper bound is applied last, so it wins if lo is above hi. For example, clamp(60, 300,
// 86400) gives 300 and clamp(100000, 300, 86400) gives 86400.
omu_uint32_t clamp(omu_uint32_t v, omu_uint32_t lo, omu_uint32_t hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace

// Reads the apex through the current version of db, which is opened and closed here. The node is
// looked up without being created, so a database with no apex node gives an error and leaves the
// outputs untouched. Null outputs also decide which lookups are made at all.
omu_result_t zone_get_from_db(dns_zone_t *zone, dns_db_t *db, unsigned int *nscount,
                              unsigned int *soacount, omu_uint32_t *serial, omu_uint32_t *refresh,
                              omu_uint32_t *retry, omu_uint32_t *expire, omu_uint32_t *minimum,
                              unsigned int *errors) {
    REQUIRE(db != nullptr);
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, &zone->origin, false, &node);
    if (result == OMU_R_SUCCESS) {
        omu_result_t answer = OMU_R_SUCCESS;
        // With both pointers null the NS records are not looked at. zone_postload uses this when
        // it needs only the serial of the data in service.
        if (nscount != nullptr || errors != nullptr) {
            result = zone_count_ns_rr(zone, db, node, version, nscount, errors, true);
            // A failed NS read is remembered but does not stop the SOA read. answer changes only
            // on failure, so a later success cannot hide an earlier error; if both reads fail, the
            // SOA error is the one returned.
            if (result != OMU_R_SUCCESS) answer = result;
        }
        if (soacount != nullptr || serial != nullptr || refresh != nullptr || retry != nullptr ||
            expire != nullptr || minimum != nullptr) {
            result = zone_load_soa_rr(db, node, version, soacount, serial, refresh, retry, expire,
                                      minimum);
            if (result != OMU_R_SUCCESS) answer = result;
        }
        dns_db_detachnode(db, &node);
        result = answer;
    }
    // The false argument closes the version without a commit, as nothing was written.
    dns_db_closeversion(db, &version, false);
    return result;
}

// Decides whether the zone's NSEC3PARAM records can be served. A static zone needs just one usable
// record, while in a dynamic master a single unsupported hash fails the zone. With one supported
// and one unsupported record, a static zone gets a warning and loads, but a dynamic one returns
// DNS_R_BADZONE.
omu_result_t check_nsec3param(dns_zone_t *zone, dns_db_t *db) {
    bool dynamic = zone->type == dns_zone_master && zone_isdynamic(zone);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, &zone->origin, false, &node);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "nsec3param lookup failure: %s",
                     omu_result_totext(result));
        return result;
    }
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3param, 0, 0, &rdataset,
                                 nullptr);
    // A zone without NSEC3PARAM records has nothing to check and passes.
    if (result == OMU_R_NOTFOUND) {
        result = OMU_R_SUCCESS;
    } else if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "nsec3param lookup failure: %s",
                     omu_result_totext(result));
    } else {
        bool ok = false;
        for (omu_result_t r = dns_rdataset_first(&rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_nsec3param_t nsec3param;
            dns_rdataset_current(&rdataset, &rdata);
            RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &nsec3param, nullptr) == OMU_R_SUCCESS);
            // Hash 245 is accepted here only with the test option set and only in a zone that is
            // not dynamic. Otherwise it goes through the same tests as any other number.
            if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_NSEC3TESTZONE) && nsec3param.hash == 245 &&
                !dynamic) {
                dns_zone_log(zone, OMU_LOG_WARNING,
                             "nsec3 test \"unknown\" hash algorithm found: %u",
                             static_cast<unsigned int>(nsec3param.hash));
                ok = true;
            } else if (dns_nsec3_supportedhash(nsec3param.hash)) {
                ok = true;
            } else if (dynamic) {
                dns_zone_log(zone, OMU_LOG_ERROR,
                             "unsupported nsec3 hash algorithm in dynamic zone: %u",
                             static_cast<unsigned int>(nsec3param.hash));
                result = DNS_R_BADZONE;
                // Setting ok here only keeps the "no supported" message below from being logged as
                // well. The result stays DNS_R_BADZONE.
                ok = true;
                break;
            } else {
                dns_zone_log(zone, OMU_LOG_WARNING, "unsupported nsec3 hash algorithm: %u",
                             static_cast<unsigned int>(nsec3param.hash));
            }
        }
        // Reached with ok false when no record was usable, which in a static zone means that each
        // one has already been logged as unsupported.
        if (!ok) {
            result = DNS_R_BADZONE;
            dns_zone_log(zone, OMU_LOG_ERROR, "no supported nsec3 hash algorithm");
        }
        dns_rdataset_disassociate(&rdataset);
    }
    dns_db_closeversion(db, &version, false);
    dns_db_detachnode(db, &node);
    return result;
}

// Takes the next re-signing time from zone->db, so it has to run after the new database is
// installed. The time is set to the epoch first, and both early returns leave it so, which clears
// any value from the previous database.
void set_resigntime(dns_zone_t *zone) {
    omu_time_settoepoch(&zone->resigntime);
    if (zone->db == nullptr) return;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    if (dns_db_getsigningtime(zone->db, &rdataset, name) != OMU_R_SUCCESS) return;
    omu_uint32_t nanosecs;
    omu_random_get(&nanosecs);
    // The database gives whole seconds; the random part adds a fraction below one second. For
    // example, 4294967295 % 1000000000 gives 294967295 nanoseconds.
    omu_time_set(&zone->resigntime, rdataset.resign, nanosecs % 1000000000);
    dns_rdataset_disassociate(&rdataset);
}

// Called with the zone locked and with the outcome of the load in result, where DNS_R_SEENINCLUDE
// is a success too. Nothing is installed until all checks have passed, so a failure leaves the
// data in service in place. For slave, stub and key zones, failures reaching cleanup are returned
// as success.
omu_result_t zone_postload(dns_zone_t *zone, dns_db_t *db, omu_time_t loadtime,
                           omu_result_t result) {
    REQUIRE(LOCKED_ZONE(zone));
    // Saved now because the flag is overwritten below, and the serial comparison needs to know
    // about the previous load.
    bool hadinclude = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HASINCLUDE);
    bool needdump = false;
    omu_time_t now;
    zone_now(&now);
    unsigned int nscount = 0, soacount = 0, errors = 0;
    omu_uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
    bool takesupdates = zone->type == dns_zone_master &&
                        (zone->update_acl != nullptr || zone->ssutable != nullptr);
    // The database a key zone starts again with after a failed load.
    dns_db_t *fresh = nullptr;
    // Detaches fresh on every way out, including each goto cleanup. db becomes a plain alias of
    // fresh for a key zone, so the guard has to live until the function returns.
    struct FreshGuard {
        dns_db_t **db;
        ~FreshGuard() {
            if (*db != nullptr) dns_db_detach(db);
        }
    } freshguard{&fresh};

    if (result != OMU_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
        if (zone->type == dns_zone_slave || zone->type == dns_zone_stub) {
            // A slave or stub with no file yet is an ordinary start, so it gets a debug message
            // only, and DNS_R_NOMASTERFILE is not logged at all. Both still go to cleanup, which
            // makes a refresh due at once.
            if (result == OMU_R_FILENOTFOUND) {
                dns_zone_log(zone, OMU_LOG_DEBUG(1), "no master file");
            } else if (result != DNS_R_NOMASTERFILE) {
                dns_zone_log(zone, OMU_LOG_ERROR, "loading from master file %s failed: %s",
                             zone->masterfile != nullptr ? zone->masterfile : "",
                             omu_result_totext(result));
            }
        } else {
            dns_zone_log(zone, OMU_LOG_ERROR, "loading from master file %s failed: %s",
                         zone->masterfile != nullptr ? zone->masterfile : "",
                         omu_result_totext(result));
        }
        if (zone->type != dns_zone_key) goto cleanup;
        // A key zone starts again from an empty database with an SOA of
        // its own, to be filled from the configured keys.
        result = keyzone_loadfailed(zone, result, &fresh);
        if (result != OMU_R_SUCCESS) goto cleanup;
        db = fresh;
    }

    dns_zone_log(zone, OMU_LOG_DEBUG(2), "number of nodes in database: %u",
                 dns_db_nodecount(db));
    // This must come before the journal step, which overwrites result. A key zone that has started
    // afresh arrives with OMU_R_SUCCESS, so its flag is cleared.
    if (result == DNS_R_SEENINCLUDE) {
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_HASINCLUDE);
    } else {
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_HASINCLUDE);
    }

    // Journalled changes are replayed only onto the first database a zone
    // gets; a zone that already has data got them as they came.
    if (zone->journal != nullptr && !DNS_ZONE_OPTION(zone, DNS_ZONEOPT_NOMERGE) &&
        !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
        result = dns_journal_rollforward2(zone->mctx, db,
                                          takesupdates ? DNS_JOURNALOPT_RESIGN : 0,
                                          zone->sigresigninginterval, zone->journal);
        // DNS_R_UPTODATE and DNS_R_NOJOURNAL mean there was nothing to replay and the load goes
        // on. OMU_R_NOTFOUND and OMU_R_RANGE are let through here only to get their own message in
        // the next test.
        if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND && result != DNS_R_UPTODATE &&
            result != DNS_R_NOJOURNAL && result != OMU_R_RANGE) {
            dns_zone_log(zone, OMU_LOG_ERROR, "journal rollforward failed: %s",
                         omu_result_totext(result));
            goto cleanup;
        }
        if (result == OMU_R_NOTFOUND || result == OMU_R_RANGE) {
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "journal rollforward failed: journal out of sync with zone");
            goto cleanup;
        }
        dns_zone_log(zone, OMU_LOG_DEBUG(1), "journal rollforward completed successfully: %s",
                     omu_result_totext(result));
        // Only OMU_R_SUCCESS means that changes were applied, so that the database is now ahead of
        // the master file and has to be written out.
        if (result == OMU_R_SUCCESS) needdump = true;
    }

    // Recorded before the checks below, so a database that they reject still leaves these three
    // values updated.
    zone->loadtime = loadtime;
    zone->loadino = zone->pendingino;
    zone->loadsize = zone->pendingsize;
    dns_zone_log(zone, OMU_LOG_DEBUG(1), "loaded");
    result = zone_get_from_db(zone, db, &nscount, &soacount, &serial, &refresh, &retry, &expire,
                              &minimum, &errors);
    if (result != OMU_R_SUCCESS && zone->type != dns_zone_key) {
        dns_zone_log(zone, OMU_LOG_ERROR, "could not find NS and/or SOA records");
    }

    switch (zone->type) {
        case dns_zone_master:
        case dns_zone_slave:
        case dns_zone_stub: {
            // Both counts are tested before leaving, so a zone lacking SOA and NS records gets
            // both messages in one load. The SOA test is needed because a missing SOA is read as
            // success.
            if (soacount != 1) {
                dns_zone_log(zone, OMU_LOG_ERROR, "has %d SOA records", static_cast<int>(soacount));
                result = DNS_R_BADZONE;
            }
            if (nscount == 0) {
                dns_zone_log(zone, OMU_LOG_ERROR, "has no NS records");
                result = DNS_R_BADZONE;
            }
            if (result != OMU_R_SUCCESS) goto cleanup;
            // Errors found in the NS records reject a master only; slave and stub zones carry on
            // with them.
            if (zone->type == dns_zone_master && errors != 0) {
                result = DNS_R_BADZONE;
                goto cleanup;
            }
            if (zone->type != dns_zone_stub) {
                result = check_nsec3param(zone, db);
                if (result != OMU_R_SUCCESS) goto cleanup;
            }
            if (zone->type == dns_zone_master) {
                // One walk over the new data serves both checks.
                omu_boolean_t intok = true, dupok = true;
                // Both results start as true, so a check that is switched off counts as passed.
                bool integrity = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKINTEGRITY);
                bool dup = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKDUPRR);
                if (integrity || dup) zone_check_db(zone, db, integrity, dup, &intok, &dupok);
                if (!intok || !dupok) {
                    result = DNS_R_BADZONE;
                    goto cleanup;
                }
            }
            if (zone->db != nullptr) {
                // An unreadable serial of the data in service is a failure
                // of this load, not of the server: the zone keeps it.
                omu_uint32_t oldserial = 0;
                unsigned int oldsoacount = 0;
                result = zone_get_from_db(zone, zone->db, nullptr, &oldsoacount, &oldserial,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
                // A count of 0 comes back as success with serial 0. Without this line that 0 would
                // be compared as if it were a real serial.
                if (result == OMU_R_SUCCESS && oldsoacount == 0) result = OMU_R_NOTFOUND;
                if (result != OMU_R_SUCCESS) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "could not read the serial in service: %s",
                                 omu_result_totext(result));
                    goto cleanup;
                }
                // With this option the serial must move forward, and an equal one is refused. The
                // sums wrap at 32 bits: for an old serial of 4294967295 the range logged is 0 to
                // 2147483646.
                if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_IXFRFROMDIFFS) &&
                    !omu_serial_gt(serial, oldserial)) {
                    omu_uint32_t serialmin = oldserial + 1;
                    omu_uint32_t serialmax = oldserial + 0x7fffffffU;
                    dns_zone_log(zone, OMU_LOG_ERROR,
                                 "ixfr-from-differences: new serial (%u) out of range [%u - %u]",
                                 serial, serialmin, serialmax);
                    result = DNS_R_BADZONE;
                    goto cleanup;
                } else if (!omu_serial_ge(serial, oldserial)) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "zone serial (%u/%u) has gone backwards",
                                 serial, oldserial);
                } else if (serial == oldserial && !hadinclude) {
                    dns_zone_log(zone, OMU_LOG_ERROR,
                                 "zone serial (%u) unchanged. zone may fail to transfer to "
                                 "slaves.",
                                 serial);
                }
            }
            // The product is taken in 64 bits: three times a refresh of 2000000000 is 6000000000,
            // which would wrap to 1705032704 in 32 bits. The outcome is only a warning.
            if (takesupdates && dns_db_issecure(db) &&
                static_cast<omu_uint64_t>(zone->sigresigninginterval) <
                    3ULL * static_cast<omu_uint64_t>(refresh)) {
                dns_zone_log(zone, OMU_LOG_WARNING, "sig-re-signing-interval less than 3 * refresh.");
            }
            zone->refresh = clamp(refresh, zone->minrefresh, zone->maxrefresh);
            zone->retry = clamp(retry, zone->minretry, zone->maxretry);
            {
                // Expire may not be shorter than one refresh plus one retry, and a sum that wraps
                // is held at the maximum. With refresh 3600 and retry 900, an expire of 1000
                // becomes 4500 and one of 20000000 becomes 14515200. If the floor itself is above
                // 14515200, the floor wins.
                omu_uint32_t floor = zone->refresh + zone->retry;
                if (floor < zone->refresh) floor = 0xffffffffU;
                zone->expire = expire < floor ? floor : (expire > 14515200 ? 14515200 : expire);
            }
            zone->minimum = minimum;
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_HAVETIMERS);

            if (zone->type == dns_zone_slave || zone->type == dns_zone_stub) {
                omu_time_t t;
                omu_result_t tresult = OMU_R_FAILURE;
                // Expiry is counted from the modification time of the journal, or else of the
                // master file, so a restart does not give old data a new full lifetime. If neither
                // time can be read, the zone gets only one retry interval from now.
                if (zone->journal != nullptr) tresult = omu_file_getmodtime(zone->journal, &t);
                if (tresult != OMU_R_SUCCESS && zone->masterfile != nullptr) {
                    tresult = omu_file_getmodtime(zone->masterfile, &t);
                }
                if (tresult == OMU_R_SUCCESS) {
                    zone_addseconds(zone, &t, zone->expire, "zone->expire", &zone->expiretime);
                } else {
                    zone_addseconds(zone, &now, zone->retry, "zone->retry", &zone->expiretime);
                }
                omu_uint32_t delay = omu_random_jitter(zone->retry, (zone->retry * 3) / 4);
                zone_addseconds(zone, &now, delay, "delay", &zone->refreshtime);
                // If the data would expire before the planned refresh, or has already expired, the
                // refresh is made due now.
                if (!zone_earlier(&zone->refreshtime, &zone->expiretime)) {
                    zone->refreshtime = now;
                }
            }
            break;
        }
        case dns_zone_key:
            // A key zone skips the SOA and NS count tests, but the apex read must have succeeded.
            // sync_keyzone then works on db before it is installed.
            if (result != OMU_R_SUCCESS) goto cleanup;
            result = sync_keyzone(zone, db);
            if (result != OMU_R_SUCCESS) goto cleanup;
            break;
        default:
            UNEXPECTED_ERROR("unexpected zone type %d", static_cast<int>(zone->type));
            result = OMU_R_UNEXPECTED;
            goto cleanup;
    }

    if (zone->type == dns_zone_master) {
        zone_check_dnskeys(zone, db);
        if (DNS_ZONEKEY_OPTION(zone, DNS_ZONEKEY_MAINTAIN)) zone->refreshkeytime = now;
    }

    // The database lock covers only the swap and is released before any jump to cleanup. Only a
    // first database sets the loaded and notify flags here.
    LOCK(&zone->dblock);
    if (zone->db != nullptr) {
        result = zone_replacedb(zone, db, false);
        UNLOCK(&zone->dblock);
        if (result != OMU_R_SUCCESS) goto cleanup;
    } else {
        zone_attachdb(zone, db);
        UNLOCK(&zone->dblock);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    }

    result = OMU_R_SUCCESS;
    // A replayed journal gets the database dumped, with 30 passed as the delay for a key zone and
    // 900 for the others.
    if (needdump) zone_needdump(zone, zone->type == dns_zone_key ? 30 : 900);
    if (zone->task != nullptr) {
        if (zone->type == dns_zone_master) {
            // These three steps depend on the database just installed. The timer is set after them
            // so that it takes account of the new re-signing time along with the refresh times set
            // above.
            set_resigntime(zone);
            resume_signingwithkey(zone);
            resume_addnsec3chain(zone);
        }
        zone_settimer(zone, &now);
    }
    if (!dns_db_ispersistent(db)) {
        dns_zone_log(zone, OMU_LOG_INFO, "loaded serial %u%s", serial,
                     dns_db_issecure(db) ? " (DNSSEC signed)" : "");
    }
    return result;

cleanup:
    // For these types the local files are only copies or can be rebuilt, so both are handed to
    // zone_saveunique and a refresh is made due now. OMU_R_SUCCESS is returned even though nothing
    // was installed, so the caller cannot tell from the result. A master zone keeps its files and
    // returns the error.
    if (zone->type == dns_zone_slave || zone->type == dns_zone_stub ||
        zone->type == dns_zone_key) {
        if (zone->journal != nullptr) zone_saveunique(zone, zone->journal, "jn-XXXXXXXX");
        if (zone->masterfile != nullptr) zone_saveunique(zone, zone->masterfile, "db-XXXXXXXX");
        zone->refreshtime = now;
        if (zone->task != nullptr) zone_settimer(zone, &now);
        return OMU_R_SUCCESS;
    }
    dns_zone_log(zone, OMU_LOG_ERROR, "not loaded due to errors.");
    return result;
}
