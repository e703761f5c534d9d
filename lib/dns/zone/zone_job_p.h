// The bookkeeping the zone's background jobs share (signing with a key,
// NSEC3 chain work): each walks the database with an iterator kept paused
// between runs, a bounded number of nodes per run, and a failed run sends
// it back to where that run took it up.
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/time.h>

#include "zone/zone_p.h"

// A job type has `db`, `dbiterator`, `done`, `saved`, `savename` and the
// list `link` of dns_signing_t and dns_nsec3chain_t.
namespace dns__zonejob {

// A job's iterator holds the database's lock while it is not paused.
inline void pause(dns_dbiterator_t *it) {
    if (it != nullptr) (void)dns_dbiterator_pause(it);
}

// Pauses every job of a list, from its head.
template <typename Job>
void pause_all(Job *head) {
    for (Job *j = head; j != nullptr; j = OMU_LIST_NEXT(j, link)) pause(j->dbiterator);
}

template <typename Job>
void free_job(dns_zone_t *zone, Job *job) {
    if (job->dbiterator != nullptr) dns_dbiterator_destroy(&job->dbiterator);
    if (job->db != nullptr) dns_db_detach(&job->db);
    omu_mem_put(zone->mctx, job, sizeof(*job));
}

// Starts a run over the zone's `jobs`: no job has a position saved by it
// yet. Returns the first job.
template <typename List>
auto begin_run(dns_zone_t *zone, List *jobs) {
    LOCK_ZONE(zone);
    for (auto *j = OMU_LIST_HEAD(*jobs); j != nullptr; j = OMU_LIST_NEXT(j, link)) {
        j->saved = false;
    }
    auto *head = OMU_LIST_HEAD(*jobs);
    UNLOCK_ZONE(zone);
    return head;
}

// Notes where this run takes the job up, once per run.
template <typename Job>
void save_position(Job *job) {
    if (job->saved) return;
    dns_dbnode_t *node = nullptr;
    dns_name_t *name = dns_fixedname_initname(&job->savename);
    if (dns_dbiterator_current(job->dbiterator, &node, name) == OMU_R_SUCCESS) {
        dns_db_detachnode(job->db, &node);
    }
    job->saved = true;
    pause(job->dbiterator);
}

// Puts the iterator back where this run took the job up, or on the first
// node when nothing was saved or the name is gone; the result of the last
// positioning. The iterator is left unpaused.
template <typename Job>
omu_result_t seek_saved(Job *job) {
    omu_result_t result = OMU_R_FAILURE;
    if (job->saved)
        result = dns_dbiterator_seek(job->dbiterator, dns_fixedname_name(&job->savename));
    if (result != OMU_R_SUCCESS) result = dns_dbiterator_first(job->dbiterator);
    return result;
}

// A job superseded, or of a database the zone no longer serves, leaves
// `jobs` for `cleanup`: true then. `*next` is the job after it in `jobs`,
// read under the same lock.
template <typename List, typename Job>
bool retire_if_stale(dns_zone_t *zone, List *jobs, List *cleanup, Job *job, Job **next) {
    bool moved = false;
    LOCK_ZONE(zone);
    *next = OMU_LIST_NEXT(job, link);
    LOCK(&zone->dblock);
    if (job->done || job->db != zone->db) {
        OMU_LIST_UNLINK(*jobs, job, link);
        OMU_LIST_APPEND(*cleanup, job, link);
        moved = true;
    }
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
    return moved;
}

// A job whose walk is over leaves `jobs` for this run's `cleanup`, from
// where a failed run puts it back.
template <typename List, typename Job>
void retire(dns_zone_t *zone, List *jobs, List *cleanup, Job *job) {
    LOCK_ZONE(zone);
    OMU_LIST_UNLINK(*jobs, job, link);
    UNLOCK_ZONE(zone);
    OMU_LIST_APPEND(*cleanup, job, link);
}

// On the first node of a run: a job that stopped below a zone cut or a
// DNAME goes on from the cut, so that the names below it are passed over
// as in an unbroken walk. True when `name` was moved up to the cut.
inline bool moved_to_cut(dns_db_t *db, dns_dbversion_t *version, dns_dbiterator_t *it,
                         dns_name_t *name) {
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    pause(it);
    omu_result_t r = dns_db_find(db, name, version, dns_rdatatype_soa, DNS_DBFIND_NOWILDCARD, 0,
                                 nullptr, found, nullptr, nullptr);
    if ((r == DNS_R_DELEGATION || r == DNS_R_DNAME) && !dns_name_equal(name, found)) {
        RUNTIME_CHECK(dns_name_copy(found, name, nullptr) == OMU_R_SUCCESS);
        return true;
    }
    return false;
}

// Moves the iterator to the next node, past the names below `name` when
// that is a delegation: success, OMU_R_NOMORE at the end of the database,
// or the failure, logged as "<caller>:dns_dbiterator_next -> ..." when the
// step itself failed.
inline omu_result_t next_node(dns_zone_t *zone, dns_db_t *db, dns_dbiterator_t *it, bool delegation,
                              const dns_name_t *name, const char *caller) {
    dns_fixedname_t fnext;
    dns_name_t *nextname = dns_fixedname_initname(&fnext);
    for (;;) {
        omu_result_t result = dns_dbiterator_next(it);
        if (result == OMU_R_NOMORE) return result;
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "%s:dns_dbiterator_next -> %s\n", caller,
                         omu_result_totext(result));
            return result;
        }
        if (!delegation) return OMU_R_SUCCESS;
        dns_dbnode_t *n = nullptr;
        result = dns_dbiterator_current(it, &n, nextname);
        if (result != OMU_R_SUCCESS) return result;
        dns_db_detachnode(db, &n);
        if (!dns_name_issubdomain(nextname, name)) return OMU_R_SUCCESS;
    }
}

// Under the zone lock, at the end of a run: when the next run is due.
// None while no job is left; a minute on when updates are disabled or the
// run failed; otherwise at once (10 ms on).
inline void schedule_next_run(dns_zone_t *zone, bool idle, bool retry_later, const char *caller,
                              omu_time_t *when) {
    omu_time_t now;
    zone_now(&now);
    if (idle) {
        omu_time_settoepoch(when);
    } else if (retry_later) {
        zone_addseconds(zone, &now, 60, caller, when);
    } else {
        omu_interval_t i;
        omu_interval_set(&i, 0, 10000000);
        if (omu_time_add(&now, &i, when) != OMU_R_SUCCESS) *when = now;
    }
}

}  // namespace dns__zonejob
