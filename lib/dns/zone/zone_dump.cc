// Writing a zone back to its file: when a dump is due, the synchronous and
// the incremental dump (behind the zone manager's I/O turns), the journal
// compaction after a dump, flush, dumps to an open stream, and unload.
// Every file dump goes through the dumper's temporary file, forced to disk
// and renamed over the zone file, so a dump that fails or is killed leaves
// the previous file whole.
#include <dns/answergen.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>

#include "zone/zone_p.h"

namespace {

// Writes the zone database to its master file, either at once in zone_dump or in steps through
// zone_gotwritehandle and dump_done. The DUMPING flag admits one file dump at a time: was_dumping
// claims it, and the end of the dump clears it or keeps it for a second pass. A change arriving
// meanwhile sets NEEDDUMP again, which together with FLUSH causes that second pass. A failed dump
// is scheduled anew through zone_needdump. Where the zone lock and dblock are held together, the
// zone lock is taken first.
void zone_gotwritehandle(omu_task_t *task, omu_event_t *event);
void dump_done(void *arg, omu_result_t result);

// A freeze asked for the journal to go once the file holds every update:
// this dump succeeded, was renamed into place and needs no second pass.
void drop_journal(dns_zone_t *zone) {
    // The flag is cleared before the file is removed, so one request removes the journal once and
    // later dumps leave a new journal alone.
    REQUIRE(LOCKED_ZONE(zone));
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DROPJOURNAL)) return;
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DROPJOURNAL);
    if (zone->journal != nullptr) (void)omu_file_remove(zone->journal);
}

}  // namespace

// Schedules a dump at most about `delay` seconds ahead; a zone without a file or not loaded is
// left as it is.
void zone_needdump(dns_zone_t *zone, unsigned int delay) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(LOCKED_ZONE(zone));
    if (zone->masterfile == nullptr || !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) return;

    omu_time_t now, dumptime;
    zone_now(&now);
    // Passes a quarter of the delay as jitter, 225 for a delay of 900, so that zones changed
    // together need not all be written together.
    omu_uint32_t d = omu_random_jitter(delay, delay / 4);
    zone_addseconds(zone, &now, d, "delay", &dumptime);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
    // An earlier due time wins: with a dump due in 100 seconds, a request for 900 changes nothing,
    // so steady updates cannot keep pushing the dump back.
    if (!zone_timeset(&zone->dumptime) || zone_earlier(&dumptime, &zone->dumptime)) {
        zone->dumptime = dumptime;
    }
    if (zone->task != nullptr) zone_settimer(zone, &now);
}

void dns_zone_markdirty(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    set_resigntime(zone);
    zone_needdump(zone, 900);
    UNLOCK_ZONE(zone);
}

// Tests and claims in one step under the zone lock. False means the caller now owns the dump and
// has to call zone_dump, which sees to it that the flag is cleared again.
omu_boolean_t was_dumping(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING)) return true;
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_DUMPING);
    // Cleared before writing starts, so that NEEDDUMP found set afterwards means a change came in
    // during the dump.
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
    omu_time_settoepoch(&zone->dumptime);
    return false;
}

// The caller must have claimed DUMPING and must not hold the zone lock, which is taken here. With
// `compact` the dump is only queued, and success then means that it was started, not that the file
// is written.
omu_result_t zone_dump(dns_zone_t *zone, omu_boolean_t compact) {
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_result_t result;
    for (;;) {
        dns_db_t *db = nullptr;
        char *masterfile = nullptr;
        dns_masterformat_t format = dns_masterformat_text;
        bool hadfile = false;

        // The database and file name are captured under short locks and used after release, so a
        // slow write does not block the zone. dblock is released before the zone lock is taken,
        // because other paths here nest them the other way round.
        LOCK(&zone->dblock);
        if (zone->db != nullptr) dns_db_attach(zone->db, &db);
        UNLOCK(&zone->dblock);
        LOCK_ZONE(zone);
        if (zone->masterfile != nullptr) {
            // Tells a failed copy of the name from a zone that has no file; both leave
            // `masterfile` null.
            hadfile = true;
            masterfile = omu_mem_strdup(zone->mctx, zone->masterfile);
            format = zone->masterformat;
        }
        UNLOCK_ZONE(zone);

        if (db == nullptr) {
            result = DNS_R_NOTLOADED;
        } else if (hadfile && masterfile == nullptr) {
            result = OMU_R_NOMEMORY;
        } else if (masterfile == nullptr) {
            result = DNS_R_NOMASTERFILE;
        } else if (compact) {
            dns_zone_t *dummy = nullptr;
            LOCK_ZONE(zone);
            // The queued event carries a bare zone pointer, so this reference keeps the zone alive
            // until dump_done drops it. If nothing was queued, it is given back here.
            zone_iattach(zone, &dummy);
            result = zonemgr_getio(zone->zmgr, false, zone->task, zone_gotwritehandle, zone,
                                   &zone->writeio);
            if (result != OMU_R_SUCCESS) {
                zone_idetach(&dummy);
            } else {
                result = DNS_R_CONTINUE;
            }
            UNLOCK_ZONE(zone);
        } else {
            dns_dbversion_t *version = nullptr;
            dns_db_currentversion(db, &version);
            result = dns_master_dump2(zone->mctx, db, version, &dns_master_style_default,
                                      masterfile, format);
            dns_db_closeversion(db, &version, false);
        }
        if (db != nullptr) dns_db_detach(&db);
        if (masterfile != nullptr) omu_mem_free(zone->mctx, masterfile);

        // The dump goes on in the zone's task; DUMPING has to stay set, and dump_done does the
        // closing work.
        if (result == DNS_R_CONTINUE) return OMU_R_SUCCESS;

        bool again = false;
        LOCK_ZONE(zone);
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DUMPING);
        if (result != OMU_R_SUCCESS) {
            zone_needdump(zone, 900);
        } else if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FLUSH) &&
                   DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP) &&
                   DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
            // Changed while it was written, and a flush wants it on disk.
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
            // The claim is renewed under the same lock, so no other dump can slip in between the
            // two passes.
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_DUMPING);
            omu_time_settoepoch(&zone->dumptime);
            again = true;
        } else {
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_FLUSH);
            drop_journal(zone);
        }
        UNLOCK_ZONE(zone);
        if (!again) return result;
        compact = false;
    }
}

namespace {

void zone_gotwritehandle(omu_task_t *task, omu_event_t *event) {
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    INSIST(task == zone->task);
    zone_debuglog(zone, "zone_gotwritehandle", 1, "enter");
    omu_result_t result = OMU_R_CANCELED;
    // Read before the event is freed just below.
    bool canceled = (event->ev_attributes & OMU_EVENTATTR_CANCELED) != 0;
    omu_event_free(&event);
    if (!canceled) {
        LOCK_ZONE(zone);
        LOCK(&zone->dblock);
        if (zone->db == nullptr) {
            result = DNS_R_NOTLOADED;
        } else {
            dns_dbversion_t *version = nullptr;
            dns_db_currentversion(zone->db, &version);
            result = dns_master_dumpinc2(zone->mctx, zone->db, version, &dns_master_style_default,
                                         zone->masterfile, zone->task, dump_done, zone,
                                         &zone->dctx, zone->masterformat);
            dns_db_closeversion(zone->db, &version, false);
        }
        UNLOCK(&zone->dblock);
        UNLOCK_ZONE(zone);
        // The dump is running and will call dump_done itself; calling it here too would drop the
        // reference twice. Every other result, cancellation included, must go through dump_done to
        // release the I/O turn and the reference.
        if (result == DNS_R_CONTINUE) return;
    }
    dump_done(zone, result);
}

// Ends an incremental dump, and consumes the zone reference taken in zone_dump.
void dump_done(void *arg, omu_result_t result) {
    auto *zone = static_cast<dns_zone_t *>(arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    zone_debuglog(zone, "dump_done", 1, "enter");

    bool postponed = false;
    if (result == OMU_R_SUCCESS && zone->journal != nullptr && zone->journalsize != -1 &&
        zone->dctx != nullptr) {
        // The serial comes from the version that was dumped, not from the current one. If serial
        // 10 was written while the zone moved on to 12, the journal still has to supply the
        // changes after 10.
        omu_uint32_t serial;
        dns_db_t *db = dns_dumpctx_db(zone->dctx);
        dns_dbversion_t *version = dns_dumpctx_version(zone->dctx);
        if (dns_db_getsoaserial(db, version, &serial) == OMU_R_SUCCESS) {
            LOCK_ZONE(zone);
            bool xfrin = zone->xfr != nullptr;
            // A transfer is in progress, so the journal is left alone; the serial is stored and
            // NEEDCOMPACT set below for a later compaction.
            if (xfrin) zone->compact_serial = serial;
            UNLOCK_ZONE(zone);
            if (!xfrin) {
                omu_result_t tresult = dns_journal_compact(
                    zone->mctx, zone->journal, serial,
                    static_cast<omu_uint32_t>(zone->journalsize));
                if (tresult == OMU_R_SUCCESS || tresult == OMU_R_NOSPACE ||
                    tresult == OMU_R_NOTFOUND) {
                    dns_zone_log(zone, OMU_LOG_DEBUG(3), "dns_journal_compact: %s",
                                 omu_result_totext(tresult));
                } else {
                    dns_zone_log(zone, OMU_LOG_ERROR, "dns_journal_compact failed: %s",
                                 omu_result_totext(tresult));
                }
            } else {
                postponed = true;
            }
        }
    }

    bool again = false;
    LOCK_ZONE(zone);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DUMPING);
    if (postponed) DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDCOMPACT);
    // A cancelled dump is not scheduled again, whereas any other failure is retried with a delay
    // of 900.
    if (result != OMU_R_SUCCESS && result != OMU_R_CANCELED) {
        zone_needdump(zone, 900);
    } else if (result == OMU_R_SUCCESS && DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FLUSH) &&
               DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP) &&
               DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_DUMPING);
        omu_time_settoepoch(&zone->dumptime);
        again = true;
    } else if (result == OMU_R_SUCCESS) {
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_FLUSH);
        drop_journal(zone);
    }
    // Released only now, since the compaction above read the database and version from this
    // context.
    if (zone->dctx != nullptr) dns_dumpctx_detach(&zone->dctx);
    if (zone->writeio != nullptr) zonemgr_putio(&zone->writeio);
    UNLOCK_ZONE(zone);
    // Runs after the unlock because zone_dump takes the lock itself, and before the reference is
    // dropped because the zone may not outlive that.
    if (again) (void)zone_dump(zone, false);
    dns_zone_idetach(&zone);
}

}  // namespace

omu_result_t dns_zone_dump(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    bool dumping = was_dumping(zone);
    UNLOCK_ZONE(zone);
    if (dumping) return OMU_R_ALREADYRUNNING;
    return zone_dump(zone, false);
}

// Writes pending changes at once. If a dump is already running, it returns OMU_R_ALREADYRUNNING
// and the FLUSH flag makes that dump go round again; with nothing pending it returns success
// without writing.
omu_result_t dns_zone_flush(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_result_t result = OMU_R_SUCCESS;
    // Starts as true so that a zone with nothing to write skips the dump below.
    bool dumping = true;
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_FLUSH);
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP) && zone->masterfile != nullptr) {
        result = OMU_R_ALREADYRUNNING;
        dumping = was_dumping(zone);
    }
    UNLOCK_ZONE(zone);
    if (!dumping) result = zone_dump(zone, false);
    return result;
}

omu_result_t dns_zone_dumptostream2(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(fd != nullptr);
    dns_db_t *db = nullptr;
    LOCK(&zone->dblock);
    // The own reference keeps this database usable if the zone switches to another one or unloads
    // during the write. DUMPING is not involved, so a stream dump can run beside a file dump.
    if (zone->db != nullptr) dns_db_attach(zone->db, &db);
    UNLOCK(&zone->dblock);
    if (db == nullptr) return DNS_R_NOTLOADED;
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    omu_result_t result = dns_master_dumptostream2(zone->mctx, db, version, style, format, fd);
    dns_db_closeversion(db, &version, false);
    dns_db_detach(&db);
    return result;
}

omu_result_t dns_zone_dumptostream(dns_zone_t *zone, FILE *fd) {
    return dns_zone_dumptostream2(zone, fd, dns_masterformat_text, &dns_master_style_default);
}

omu_result_t dns_zone_fulldumptostream(dns_zone_t *zone, FILE *fd) {
    return dns_zone_dumptostream2(zone, fd, dns_masterformat_text, &dns_master_style_full);
}

void zone_unload(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    LOCK(&zone->dblock);
    if (zone->db != nullptr) zone_detachdb(zone);
    UNLOCK(&zone->dblock);
    // With LOADED gone, zone_needdump ignores further requests, and clearing NEEDDUMP cancels one
    // still pending.
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_LOADED);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
    // Dropping the database moved the generation on already; a zone that
    // had none changes its loaded state here all the same.
    dns_answergen_bump();
}

void dns_zone_unload(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    zone_unload(zone);
    UNLOCK_ZONE(zone);
}
