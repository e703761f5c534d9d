// Exchanging a zone's database as a whole (after a full transfer, or a
// reload of a zone that already has data): the checks a new database must
// pass, the differences journalled under "ixfr-from-differences", the zone
// file and journal of a transferred zone; attaching a database to the zone
// and its additional-section cache; and the end of an incremental load.
#include <dns/acache.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/serial.h>
#include <omu/strerror.h>

#include <cerrno>
#include <cstdio>

#include "zone/zone_p.h"

namespace {

void logplain(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logplain(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_ZONE, level, fmt, ap);
    va_end(ap);
}

// Removes a file; a failure other than its absence is logged with `what`.
void remove_file(const char *what, const char *path) {
    if (remove(path) == 0 || errno == ENOENT) return;
    char strbuf[128];
    omu__strerror(errno, strbuf, sizeof(strbuf));
    logplain(OMU_LOG_WARNING, "unable to remove %s '%s': '%s'", what, path, strbuf);
}

}  // namespace

void zone_attachdb(dns_zone_t *zone, dns_db_t *db) {
    REQUIRE(zone->db == nullptr && db != nullptr);
    dns_db_t *mine = nullptr;
    dns_db_attach(db, &mine);
    dns_db_t *old = zone_publishdb(zone, mine);
    INSIST(old == nullptr);
    if (zone->acache != nullptr) {
        omu_result_t result = dns_acache_setdb(zone->acache, db);
        if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) {
            UNEXPECTED_ERROR("dns_acache_setdb() failed: %s", omu_result_totext(result));
        }
    }
}

void zone_detachdb(dns_zone_t *zone) {
    REQUIRE(zone->db != nullptr);
    if (zone->acache != nullptr) (void)dns_acache_putdb(zone->acache, zone->db);
    dns_db_t *old = zone_publishdb(zone, nullptr);
    dns_db_detach(&old);
}

void zone_swapdb(dns_zone_t *zone, dns_db_t *db) {
    REQUIRE(db != nullptr);
    dns_db_t *mine = nullptr;
    dns_db_attach(db, &mine);
    if (zone->acache != nullptr && zone->db != nullptr)
        (void)dns_acache_putdb(zone->acache, zone->db);
    dns_db_t *old = zone_publishdb(zone, mine);
    if (zone->acache != nullptr) {
        omu_result_t result = dns_acache_setdb(zone->acache, db);
        if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) {
            UNEXPECTED_ERROR("dns_acache_setdb() failed: %s", omu_result_totext(result));
        }
    }
    if (old != nullptr) dns_db_detach(&old);
}

omu_result_t zone_replacedb(dns_zone_t *zone, dns_db_t *db, omu_boolean_t dump) {
    REQUIRE(LOCKED_ZONE(zone));
    unsigned int nscount = 0, soacount = 0;
    omu_result_t result = zone_get_from_db(zone, db, &nscount, &soacount, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "retrieving SOA and NS records failed: %s",
                     omu_result_totext(result));
        return result;
    }
    if (soacount != 1) {
        dns_zone_log(zone, OMU_LOG_ERROR, "has %d SOA records", static_cast<int>(soacount));
        result = DNS_R_BADZONE;
    }
    if (nscount == 0 && zone->type != dns_zone_key) {
        dns_zone_log(zone, OMU_LOG_ERROR, "has no NS records");
        result = DNS_R_BADZONE;
    }
    if (result != OMU_R_SUCCESS) return result;
    result = check_nsec3param(zone, db);
    if (result != OMU_R_SUCCESS) return result;

    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);

    if (zone->db != nullptr && zone->journal != nullptr &&
        DNS_ZONE_OPTION(zone, DNS_ZONEOPT_IXFRFROMDIFFS) &&
        !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FORCEXFER)) {
        dns_zone_log(zone, OMU_LOG_DEBUG(3), "generating diffs");
        omu_uint32_t serial, oldserial;
        result = dns_db_getsoaserial(db, ver, &serial);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "ixfr-from-differences: unable to get new serial");
            goto fail;
        }
        {
            unsigned int oldsoa = 0;
            result = zone_get_from_db(zone, zone->db, nullptr, &oldsoa, &oldserial, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
            // The data in service has been checked when it was installed.
            RUNTIME_CHECK(result == OMU_R_SUCCESS && oldsoa == 1);
        }
        if (zone->type == dns_zone_slave && !omu_serial_gt(serial, oldserial)) {
            omu_uint32_t serialmin = oldserial + 1;
            omu_uint32_t serialmax = oldserial + 0x7fffffffU;
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "ixfr-from-differences: failed: new serial (%u) out of range [%u - %u]",
                         serial, serialmin, serialmax);
            result = OMU_R_RANGE;
            goto fail;
        }
        result = dns_db_diff(zone->mctx, db, ver, zone->db, nullptr, zone->journal);
        if (result != OMU_R_SUCCESS) {
            // Changed records under an unchanged serial cannot become a
            // journal transaction: the zone keeps the data it serves.
            if (result == DNS_R_BADZONE) {
                dns_zone_log(zone, OMU_LOG_ERROR,
                             "ixfr-from-differences: records changed but the serial (%u) did "
                             "not: not loaded",
                             serial);
            } else {
                dns_zone_log(zone, OMU_LOG_ERROR, "ixfr-from-differences: failed: %s",
                             omu_result_totext(result));
            }
            goto fail;
        }
        if (dump) {
            zone_needdump(zone, 900);
        } else if (zone->journalsize != -1) {
            omu_result_t tresult = dns_journal_compact(zone->mctx, zone->journal, serial,
                                                       static_cast<omu_uint32_t>(zone->journalsize));
            if (tresult == OMU_R_SUCCESS || tresult == OMU_R_NOSPACE || tresult == OMU_R_NOTFOUND) {
                dns_zone_log(zone, OMU_LOG_DEBUG(3), "dns_journal_compact: %s",
                             omu_result_totext(tresult));
            } else {
                dns_zone_log(zone, OMU_LOG_ERROR, "dns_journal_compact failed: %s",
                             omu_result_totext(tresult));
            }
        }
    } else {
        if (dump && zone->masterfile != nullptr) {
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FORCEXFER)) {
                // A forced transfer replaces the zone file outright. It is
                // written at once through the dumper's temporary file and
                // renamed over the old one, so that there is never a moment
                // without a zone file (as deleting it first would leave).
                result = dns_master_dump2(zone->mctx, db, ver, &dns_master_style_default,
                                          zone->masterfile, zone->masterformat);
                if (result != OMU_R_SUCCESS) {
                    // The old file stays; the new data is written again
                    // by the next dump, at once.
                    logplain(OMU_LOG_WARNING, "unable to write masterfile '%s': '%s'",
                             zone->masterfile, omu_result_totext(result));
                    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
                        zone_needdump(zone, 0);
                    } else {
                        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_FIRSTXFR);
                    }
                }
            } else if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
                DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_FIRSTXFR);
            } else {
                zone_needdump(zone, 0);
            }
        }
        if (dump && zone->journal != nullptr) {
            logplain(OMU_LOG_DEBUG(3), "removing journal file");
            remove_file("journal", zone->journal);
        }
    }

    dns_db_closeversion(db, &ver, false);
    logplain(OMU_LOG_DEBUG(3), "replacing zone database");
    // In one step: dns_zone_getdb takes no lock, and a reader between a
    // detach and an attach would find the zone not loaded.
    zone_swapdb(zone, db);
    dns_db_settask(zone->db, zone->task);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    return OMU_R_SUCCESS;

fail:
    dns_db_closeversion(db, &ver, false);
    return result;
}

omu_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, omu_boolean_t dump) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    LOCK(&zone->dblock);
    omu_result_t result = zone_replacedb(zone, db, dump);
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
    return result;
}

void zone_loaddone(void *arg, omu_result_t result) {
    auto *load = static_cast<dns_load_t *>(arg);
    REQUIRE(DNS_LOAD_VALID(load));
    dns_zone_t *zone = load->zone;
    zone_debuglog(zone, "zone_loaddone", 1, "enter");

    dns_dbload_t *dbload = load->callbacks.add_private;
    omu_result_t tresult = dns_db_endload(load->db, &dbload);
    if (tresult != OMU_R_SUCCESS && (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE)) {
        result = tresult;
    }

    LOCK_ZONE(zone);
    (void)zone_postload(zone, load->db, load->loadtime, result);
    if (zone->readio != nullptr) zonemgr_putio(&zone->readio);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_LOADING);
    if ((result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE) &&
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_THAW)) {
        zone->update_disabled = false;
    }
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_THAW);
    dns_loadctx_t *lctx = zone->lctx;
    zone->lctx = nullptr;
    UNLOCK_ZONE(zone);

    load->magic = 0;
    dns_db_detach(&load->db);
    if (lctx != nullptr) dns_loadctx_detach(&lctx);
    dns_zone_idetach(&load->zone);
    omu_mem_t *mctx = load->mctx;
    omu_mem_putanddetach(&mctx, load, sizeof(*load));
}
