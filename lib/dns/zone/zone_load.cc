// Loading a zone from its master file: the decision whether a load is
// needed at all, the database it fills, and the load itself, synchronous
// for a first load and in quanta behind the zone manager's I/O turns for a
// reload of a managed zone.
#include <dns/log.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "db/db_p.h"
#include "zone/zone_p.h"

namespace {

// The master file's modification time (with nanoseconds), size and inode.
bool file_identity(const char *path, omu_time_t *mtime, omu_uint64_t *size, omu_uint64_t *ino) {
    // The outputs are written only when every check has passed. After a false return zone_load
    // therefore still has size and inode 0 and goes on with the current time as load time.
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // omu_time_t counts seconds in 32 unsigned bits. A time of -1 would turn into 4294967295, so
    // times outside the range make the identity unknown instead.
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > 0xffffffffLL) return false;
    omu_time_set(mtime, static_cast<unsigned int>(st.st_mtim.tv_sec),
                 static_cast<unsigned int>(st.st_mtim.tv_nsec));
    *size = static_cast<omu_uint64_t>(st.st_size);
    *ino = static_cast<omu_uint64_t>(st.st_ino);
    return true;
}

// Runs in the zone's task when the zone manager grants the read turn that zone_startload asked
// for. From here on the load object belongs to the load, and it ends in zone_loaddone on every
// path.
void zone_gotreadhandle(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *load = static_cast<dns_load_t *>(event->ev_arg);
    REQUIRE(DNS_LOAD_VALID(load));
    omu_result_t result = OMU_R_CANCELED;
    // The attributes and the argument have to be read before the event is freed.
    bool canceled = (event->ev_attributes & OMU_EVENTATTR_CANCELED) != 0;
    omu_event_free(&event);
    if (!canceled) {
        dns_zone_t *zone = load->zone;
        unsigned int options = get_master_options(zone);
        result = dns_master_loadfileinc3(zone->masterfile, dns_db_origin(load->db),
                                         dns_db_origin(load->db), zone->rdclass, options,
                                         zone->sigresigninginterval, &load->callbacks, zone->task,
                                         zone_loaddone, load, &zone->lctx, zone->mctx,
                                         zone->masterformat);
        // With these results zone_loaddone is called as the loader's completion. Calling it below
        // as well would finish the same load twice.
        if (result == OMU_R_SUCCESS || result == DNS_R_CONTINUE || result == DNS_R_SEENINCLUDE) {
            return;
        }
    }
    // A canceled turn, or a load that could not start, is completed here, so that the references
    // held by load are still given back.
    zone_loaddone(load, result);
}

// The master file's size (0 when it could not be had) lets a tree
// database size its name table once and carve its nodes and sets from
// blocks, as a direct load of the file does; a file that includes others
// only sizes it for itself, and the table grows past that as usual.
void give_sizehint(dns_db_t *db, dns_zone_t *zone, omu_uint64_t size) {
    if (size > 0) dns__rbtdb_loadhint(db, size, zone->masterformat);
}

// Fills db from the master file. A zone that already has a database, a manager and a task loads in
// the background and returns DNS_R_CONTINUE, with the old database in use meanwhile. Otherwise the
// file is read before this returns. The caller holds the zone lock.
omu_result_t zone_startload(dns_db_t *db, dns_zone_t *zone, omu_time_t loadtime,
                            omu_uint64_t size) {
    unsigned int options = get_master_options(zone);
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_MANYERRORS)) options |= DNS_MASTER_MANYERRORS;

    if (zone->zmgr != nullptr && zone->db != nullptr && zone->task != nullptr) {
        // load takes references of its own to the memory context, the zone and the new database,
        // because it outlives this call and the caller's reference to db.
        auto *load = static_cast<dns_load_t *>(omu_mem_get(zone->mctx, sizeof(dns_load_t)));
        if (load == nullptr) return OMU_R_NOMEMORY;
        load->mctx = nullptr;
        load->zone = nullptr;
        load->db = nullptr;
        load->loadtime = loadtime;
        load->magic = DNS_LOAD_MAGIC;
        omu_mem_attach(zone->mctx, &load->mctx);
        zone_iattach(zone, &load->zone);
        dns_db_attach(db, &load->db);
        dns_rdatacallbacks_init(&load->callbacks);
        dns_dbload_t *dbload = nullptr;
        omu_result_t result = dns_db_beginload(db, &load->callbacks.add, &dbload);
        // The add callback gets its load state through this pointer, so it must be set before the
        // loader runs.
        load->callbacks.add_private = dbload;
        if (result == OMU_R_SUCCESS) give_sizehint(db, zone, size);
        if (result != OMU_R_SUCCESS) {
            // The zone lock is held: drop the internal reference without
            // the locking detach, which would take it again.
            load->magic = 0;
            dns_db_detach(&load->db);
            zone_idetach(&load->zone);
            // The context pointer is taken out first, since the structure that holds it is what
            // gets freed.
            omu_mem_t *mctx = load->mctx;
            omu_mem_putanddetach(&mctx, load, sizeof(*load));
            return result;
        }
        result = zonemgr_getio(zone->zmgr, true, zone->task, zone_gotreadhandle, load,
                               &zone->readio);
        // Without a turn no event will come, so everything is undone here. The load begun on db is
        // ended before the reference to db goes.
        if (result != OMU_R_SUCCESS) {
            (void)dns_db_endload(db, &dbload);
            load->magic = 0;
            dns_db_detach(&load->db);
            zone_idetach(&load->zone);
            omu_mem_t *mctx = load->mctx;
            omu_mem_putanddetach(&mctx, load, sizeof(*load));
            return result;
        }
        // load now belongs to the queued request and must not be touched here any more.
        return DNS_R_CONTINUE;
    }

    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init(&callbacks);
    dns_dbload_t *dbload = nullptr;
    omu_result_t result = dns_db_beginload(db, &callbacks.add, &dbload);
    if (result != OMU_R_SUCCESS) return result;
    callbacks.add_private = dbload;
    give_sizehint(db, zone, size);
    result = dns_master_loadfile3(zone->masterfile, &zone->origin, &zone->origin, zone->rdclass,
                                  options, zone->sigresigninginterval, &callbacks, zone->mctx,
                                  zone->masterformat);
    // Ended even after a failed read, because dns_db_beginload has to be matched in any case.
    omu_result_t tresult = dns_db_endload(db, &dbload);
    // The error from reading the file is the more telling one and is kept; a failure to end the
    // load only replaces a success. DNS_R_SEENINCLUDE is passed on so that the caller learns of
    // the includes.
    if (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE) {
        if (tresult != OMU_R_SUCCESS) result = tresult;
    }
    return result;
}

}  // namespace

// Translates the zone's type and options into loader flags, for background and direct loads alike.
unsigned int get_master_options(dns_zone_t *zone) {
    unsigned int options = DNS_MASTER_ZONE;
    if (zone->type == dns_zone_slave) options |= DNS_MASTER_SLAVE;
    if (zone->type == dns_zone_key) options |= DNS_MASTER_KEY;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKNS)) options |= DNS_MASTER_CHECKNS;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_FATALNS)) options |= DNS_MASTER_FATALNS;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKNAMES)) options |= DNS_MASTER_CHECKNAMES;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKNAMESFAIL)) options |= DNS_MASTER_CHECKNAMESFAIL;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKWILDCARD)) options |= DNS_MASTER_CHECKWILDCARD;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKMX)) options |= DNS_MASTER_CHECKMX;
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKMXFAIL)) options |= DNS_MASTER_CHECKMXFAIL;
    // Re-signing is asked for only on a master that takes dynamic updates, through either an
    // update ACL or an update policy table.
    if (zone->type == dns_zone_master &&
        (zone->update_acl != nullptr || zone->ssutable != nullptr)) {
        options |= DNS_MASTER_RESIGN;
    }
    return options;
}

// Checks from the cheapest reason not to load to the dearest, then fills a new database and hands
// it to zone_postload. DNS_R_CONTINUE means that the load is still running, DNS_R_UPTODATE that
// the file is the one already loaded. The zone lock is taken here, so the caller must not hold it.
omu_result_t zone_load(dns_zone_t *zone, unsigned int flags) {
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_result_t result;
    omu_time_t now, loadtime;
    dns_db_t *db = nullptr;
    omu_uint64_t size = 0, ino = 0;

    LOCK_ZONE(zone);
    zone_now(&now);
    INSIST(zone->type != dns_zone_none);

    // A second load is not started beside a running one. A wish to thaw is noted in the flags, so
    // that it is not lost with this request.
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADING)) {
        if ((flags & DNS_ZONELOADFLAG_THAW) != 0) DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_THAW);
        result = DNS_R_CONTINUE;
        goto cleanup;
    }
    if (zone->db != nullptr && zone->masterfile == nullptr) {
        result = OMU_R_SUCCESS;
        goto cleanup;
    }
    // Updates may have reached the database and not yet the file, so reading the file again could
    // drop them. A master reports this as DNS_R_DYNAMIC; for other types it counts as success.
    if (zone->db != nullptr && zone_isdynamic(zone)) {
        result = zone->type == dns_zone_master ? DNS_R_DYNAMIC : OMU_R_SUCCESS;
        goto cleanup;
    }

    loadtime = now;
    if (zone->masterfile != nullptr) {
        // For a load of new zones only, a load time that is already set is enough to skip the
        // zone, whether or not the file has changed.
        if ((flags & DNS_ZONELOADFLAG_NEWONLY) != 0 && zone_timeset(&zone->loadtime)) {
            result = OMU_R_SUCCESS;
            goto cleanup;
        }
        // A watched file with no change reported since its identity was
        // taken still has that identity: no stat is needed to skip it.
        if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) &&
            !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HASINCLUDE) &&
            zone_filewatch_unchanged(zone->filewatch, zone->masterfile, &zone->loadtime,
                                     zone->loadsize, zone->loadino)) {
            dns_zone_log(zone, OMU_LOG_DEBUG(1), "skipping load: master file older than last load");
            result = DNS_R_UPTODATE;
            goto cleanup;
        }
        omu_time_t filetime;
        // Watched anew, with its identity taken after the watch: whatever
        // changes from here on is reported.
        if (zone_filewatch_retry(zone->filewatch, zone->masterfile)) {
            zone_filewatch_free(&zone->filewatch);
            zone->filewatch = zone_filewatch_arm(zone->masterfile);
        }
        // The identity comes from the watch if there is one, otherwise from the file system.
        bool known = zone_filewatch_armed(zone->filewatch);
        if (known) {
            zone_filewatch_identity(zone->filewatch, &filetime, &size, &ino);
        } else {
            known = file_identity(zone->masterfile, &filetime, &size, &ino);
        }
        // If the identity is unknown the load goes ahead. So it does for a zone whose file
        // includes others, since the identity covers the main file only and an edit in an included
        // one would go unseen.
        if (known) {
            // Only the very file that was loaded is skipped: an edit in
            // the same second, or an older copy put in its place, differs
            // in its nanoseconds, size or inode and is loaded.
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HASINCLUDE) &&
                omu_time_compare(&filetime, &zone->loadtime) == 0 && size == zone->loadsize &&
                ino == zone->loadino) {
                dns_zone_log(zone, OMU_LOG_DEBUG(1),
                             "skipping load: master file older than last load");
                result = DNS_R_UPTODATE;
                goto cleanup;
            }
            loadtime = filetime;
        }
    }
    // Kept apart from loadsize and loadino, which describe the file last loaded and are what the
    // skip test above compares with.
    zone->pendingino = ino;
    zone->pendingsize = size;

    INSIST(zone->db_argc >= 1);
    // A built-in zone has no file that could change, so one load is enough.
    if (zone->type == dns_zone_master && strcmp(zone->db_argv[0], "_builtin") == 0 &&
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
        result = OMU_R_SUCCESS;
        goto cleanup;
    }
    // A secondary without a file has nothing to load yet. Its refresh is made due at once, so that
    // the data comes from a primary, and no database is created here.
    if ((zone->type == dns_zone_slave || zone->type == dns_zone_stub) &&
        (strcmp(zone->db_argv[0], "rbt") == 0 || strcmp(zone->db_argv[0], "rbt64") == 0) &&
        (zone->masterfile == nullptr || !omu_file_exists(zone->masterfile))) {
        if (zone->masterfile != nullptr) dns_zone_log(zone, OMU_LOG_DEBUG(1), "no master file");
        zone->refreshtime = now;
        if (zone->task != nullptr) zone_settimer(zone, &now);
        result = OMU_R_SUCCESS;
        goto cleanup;
    }

    dns_zone_log(zone, OMU_LOG_DEBUG(1), "starting load");
    // A new database is filled each time, so a load that fails leaves the current one untouched.
    result = dns_db_create(zone->mctx, zone->db_argv[0], &zone->origin,
                           zone->type == dns_zone_stub ? dns_dbtype_stub : dns_dbtype_zone,
                           zone->rdclass, zone->db_argc - 1, zone->db_argv + 1, &db);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "loading zone: creating database: %s",
                     omu_result_totext(result));
        goto cleanup;
    }
    dns_db_settask(db, zone->task);

    // A persistent database brings its own data: no file is read, and it goes on to zone_postload
    // with the success of its creation.
    if (!dns_db_ispersistent(db)) {
        if (zone->masterfile != nullptr) {
            result = zone_startload(db, zone, loadtime, size);
        } else {
            // Only a master fails without a file. Other types go on to zone_postload with this
            // result.
            result = DNS_R_NOMASTERFILE;
            if (zone->type == dns_zone_master) {
                dns_zone_log(zone, OMU_LOG_ERROR, "loading zone: no master file configured");
                goto cleanup;
            }
            dns_zone_log(zone, OMU_LOG_INFO, "loading zone: no master file configured: continuing");
        }
    }
    if (result == DNS_R_CONTINUE) {
        // Set while the zone lock is still held, so that the next request finds the load running.
        // The local reference to db is dropped below, but the load has its own.
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADING);
        if ((flags & DNS_ZONELOADFLAG_THAW) != 0) DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_THAW);
        goto cleanup;
    }
    result = zone_postload(zone, db, loadtime, result);

cleanup:
    UNLOCK_ZONE(zone);
    // Dropped after the unlock, since letting go of the last reference can free a whole database
    // and needs no zone lock.
    if (db != nullptr) dns_db_detach(&db);
    return result;
}

omu_result_t dns_zone_load(dns_zone_t *zone) { return zone_load(zone, 0); }

omu_result_t dns_zone_loadnew(dns_zone_t *zone) {
    return zone_load(zone, DNS_ZONELOADFLAG_NEWONLY);
}

omu_result_t dns_zone_loadandthaw(dns_zone_t *zone) {
    omu_result_t result = zone_load(zone, DNS_ZONELOADFLAG_THAW);
    // Updates are enabled here only if the load is already over. With DNS_R_CONTINUE the THAW flag
    // set by zone_load carries the wish on, and after an error the zone stays frozen.
    if (result == OMU_R_SUCCESS || result == DNS_R_UPTODATE || result == DNS_R_SEENINCLUDE ||
        result == DNS_R_NOMASTERFILE) {
        // Under the lock, like every other writer of the frozen state.
        LOCK_ZONE(zone);
        zone->update_disabled = false;
        UNLOCK_ZONE(zone);
    }
    return result;
}
