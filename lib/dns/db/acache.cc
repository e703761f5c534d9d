// The additional-section cache: the cache object and its entries, the
// registry of databases whose release drops their entries, the cleaner
// (timer, steps of 1000 entries on the cache's task, memory-pressure
// runs), statistics, shutdown and destruction.
#include <dns/acache.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

#include "db/acache_p.h"

namespace {

// The number of entries one step looks at while it holds the cache lock, so it bounds how long a
// step keeps other threads out. With 2500 fresh entries and no memory pressure a run takes three
// steps, of 1000, 1000 and 500.
constexpr int CLEANER_INCREMENT = 1000;

// Null means the system clock; dns__acache_now() reads this on every call, so a replacement takes
// effect at once.
std::atomic<dns__acache_clock_t> clockfn{nullptr};

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_ACACHE, level, fmt, ap);
    va_end(ap);
}

// Counts the whole memory context the cache was created with, including what other users of that
// context have allocated.
unsigned long inuse(dns_acache_t *acache) {
    return static_cast<unsigned long>(omu_mem_inuse(acache->mctx));
}

// An entry holds a real reference on its zone, so the zone lives as long
// as the entry does.
void zone_attach(dns_zone_t *zone, dns_zone_t **target) { dns_zone_attach(zone, target); }
void zone_detach(dns_zone_t **zonep) { dns_zone_detach(zonep); }

// Entries share a fixed array of locks, so two entries may map to the same one: a thread that
// holds one entry's lock must not take another's. Where the cache lock is needed too, it is taken
// first.
omu_mutex_t *entrylock(dns_acacheentry_t *entry) {
    return &entry->acache->entrylocks[entry->locknum];
}

// These handlers run as events of the cache's one task, so they never overlap each other. That is
// why the cleaner's event pointers, position and counts pass from step to step without a lock of
// their own, except where other threads read or write them.
void acache_incremental_cleaning_action(omu_task_t *task, omu_event_t *event);
void acache_overmem_cleaning_action(omu_task_t *task, omu_event_t *event);
void acache_cleaning_timer_action(omu_task_t *task, omu_event_t *event);
void acache_cleaner_shutdown_action(omu_task_t *task, omu_event_t *event);
void shutdown_task(omu_task_t *task, omu_event_t *event);

// ---- Database registrations ----

unsigned int dbbucketnum(dns_db_t *db) {
    // A registration is found by the handle's identity, so a fixed mix of
    // its address spreads the buckets well enough; the keyed process-wide
    // hash would make every program that uses this cache create that
    // context first, or fail an assertion.
    omu_uint64_t v = static_cast<omu_uint64_t>(reinterpret_cast<uintptr_t>(db));
    // Heap addresses are aligned, so their lowest bits hardly vary; the shift folds higher bits
    // into them before the multiplication. The bucket is taken from the upper half of the product,
    // where the mixing is strongest.
    v ^= v >> 4;
    v *= 0x9E3779B97F4A7C15ULL;
    return static_cast<unsigned int>((v >> 32) % DNS_ACACHE_DBBUCKETS);
}

// Cache lock held, by every caller, and the result is good only for that hold. Comparing addresses
// is enough because a registration keeps a reference on its database, so the address cannot be
// reused by another one while it is listed.
dns__acache_dbentry *finddbent(dns_acache_t *acache, dns_db_t *db) {
    unsigned int b = dbbucketnum(db);
    for (dns__acache_dbentry *e = OMU_LIST_HEAD(acache->dbbucket[b]); e != nullptr;
         e = OMU_LIST_NEXT(e, link))
        if (e->db == db) return e;
    return nullptr;
}

// Takes the entry off the registration lists it is still on.
void unlink_dbentries(dns_acache_t *acache, dns_acacheentry_t *entry) {
    // The entry must still have its `origdb` and `db`, which lead to the lists, so this runs
    // before clear_entry(). The registration is sure to be found: dns_acache_putdb() and
    // shutdown_buckets() remove one only after its lists are empty.
    if (OMU_LINK_LINKED(entry, olink)) {
        dns__acache_dbentry *dbent = finddbent(acache, entry->origdb);
        INSIST(dbent != nullptr);
        OMU_LIST_UNLINK(dbent->originlist, entry, olink);
    }
    if (OMU_LINK_LINKED(entry, rlink)) {
        dns__acache_dbentry *dbent = finddbent(acache, entry->db);
        INSIST(dbent != nullptr);
        OMU_LIST_UNLINK(dbent->referlist, entry, rlink);
    }
}

// ---- Entries ----

void clear_entry(dns_acache_t *acache, dns_acacheentry_t *entry) {
    // Also called for an entry that dup_fname() left half filled, hence the tests for an
    // unassociated rdataset and for a name without memory of its own. Every field is tested and
    // given back separately, so a second call, as when a cancelled entry is destroyed, finds
    // nothing to do.
    if (entry->foundname != nullptr) {
        dns_rdataset_t *rds;
        while ((rds = OMU_LIST_HEAD(entry->foundname->list)) != nullptr) {
            OMU_LIST_UNLINK(entry->foundname->list, rds, link);
            if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
            dns_rdataset_invalidate(rds);
            omu_mem_put(acache->mctx, rds, sizeof(*rds));
        }
        if (dns_name_dynamic(entry->foundname)) dns_name_free(entry->foundname, acache->mctx);
        omu_mem_put(acache->mctx, entry->foundname, sizeof(dns_name_t));
        entry->foundname = nullptr;
    }
    // The node and the version belong to `db` and are released through it, so both go before the
    // database reference does.
    if (entry->node != nullptr) {
        INSIST(entry->db != nullptr);
        dns_db_detachnode(entry->db, &entry->node);
    }
    if (entry->version != nullptr) {
        INSIST(entry->db != nullptr);
        dns_db_closeversion(entry->db, &entry->version, OMU_FALSE);
    }
    if (entry->db != nullptr) dns_db_detach(&entry->db);
    if (entry->zone != nullptr) zone_detach(&entry->zone);
    if (entry->origdb != nullptr) dns_db_detach(&entry->origdb);
}

// The entry's memory comes from the cache's context, so the entry's reference on the cache is
// given back last, through a local copy. That may be the cache's final reference, so the caller
// must not hold the cache lock.
void destroy_entry(dns_acacheentry_t *entry) {
    dns_acache_t *acache = entry->acache;
    clear_entry(acache, entry);
    omu_refcount_destroy(&entry->references);
    entry->magic = 0;
    omu_mem_put(acache->mctx, entry, sizeof(*entry));
    dns_acache_detach(&acache);
}

// References of dropped entries are given back after the cache lock is
// released: the last reference of an entry may be the last one of the
// cache itself, whose destruction must not run under its own lock. The
// entries are chained through their (then free) `link`.
void release_dropped(dns__acache_entrylist_t *dropped) {
    dns_acacheentry_t *entry;
    while ((entry = OMU_LIST_HEAD(*dropped)) != nullptr) {
        OMU_LIST_UNLINK(*dropped, entry, link);
        dns_acache_detachentry(&entry);
    }
}

// Takes an entry off every list (the cache's entries unless it is the
// cleaner's position) and tells its callback once. Cache lock held.
// Returns whether the list's reference is the caller's to drop.
bool drop_entry(dns_acache_t *acache, dns_acacheentry_t *entry) {
    // The cleaner's position stays on the list, because the next step continues from its link. It
    // is only marked dead by the null callback below; the next step that starts at it finds it
    // stale and drops the list's reference then.
    bool is_position = entry == acache->cleaner.current_entry;
    LOCK(entrylock(entry));
    if (!is_position && OMU_LINK_LINKED(entry, link)) OMU_LIST_UNLINK(acache->entries, entry, link);
    unlink_dbentries(acache, entry);
    // Called with the cache lock and the entry's lock held, so a callback must not call back into
    // functions that take either. It may give up its own reference: the list's is still held here,
    // so the entry cannot be destroyed under the locks.
    if (entry->callback != nullptr) (entry->callback)(entry, &entry->cbarg);
    // A null callback is the mark of a dropped entry: dns_acache_getentry() reports a miss for it
    // and entry_stale() calls it stale. It also makes sure the callback runs at most once. The
    // data itself stays until the last reference goes.
    entry->callback = nullptr;
    UNLOCK(entrylock(entry));
    return !is_position;
}

// ---- The cache ----

bool check_noentry(dns_acache_t *acache) {
    return OMU_LIST_EMPTY(acache->entries) && acache->dbentries == 0;
}

// Leaves `cleaner_runs` alone, so that counter covers the cache's whole life while the others
// start again after each cleaning run. dns_acache_create() sets it to zero itself.
void reset_stats(dns_acache_t *acache) {
    dns__acache_stats &s = acache->stats;
    s.hits = 0;
    s.queries = 0;
    s.misses = 0;
    s.adds = 0;
    s.deleted = 0;
    s.cleaned = 0;
    s.overmem = 0;
    s.overmem_nocreates = 0;
    s.nomem = 0;
}

void water(void *arg, int mark);

// Runs once no references and no live cleaner are left. The water callback is switched off first
// because its argument is this cache. No timer is released here: either none was made or the
// cleaner's shutdown action has already detached it.
void destroy(dns_acache_t *acache) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    omu_mem_setwater(acache->mctx, nullptr, nullptr, 0, 0);
    if (acache->cleaner.overmem_event != nullptr) omu_event_free(&acache->cleaner.overmem_event);
    if (acache->cleaner.resched_event != nullptr) omu_event_free(&acache->cleaner.resched_event);
    if (acache->task != nullptr) omu_task_detach(&acache->task);
    for (unsigned int i = 0; i < DNS_ACACHE_ENTRYLOCKS; i++) DESTROYLOCK(&acache->entrylocks[i]);
    omu_mem_put(acache->mctx, acache->entrylocks, DNS_ACACHE_ENTRYLOCKS * sizeof(omu_mutex_t));
    DESTROYLOCK(&acache->cleaner.lock);
    DESTROYLOCK(&acache->lock);
    omu_refcount_destroy(&acache->refs);
    acache->magic = 0;
    // The context pointer is copied out before the destructor runs, since it is needed to free the
    // object that holds it.
    omu_mem_t *mctx = acache->mctx;
    acache->~dns_acache();
    omu_mem_putanddetach(&mctx, acache, sizeof(dns_acache_t));
}

// ---- The cleaner ----

omu_result_t acache_cleaner_init(dns_acache_t *acache, omu_timermgr_t *timermgr,
                                 dns__acache_cleaner *cleaner) {
    omu_result_t result = omu_mutex_init(&cleaner->lock);
    if (result != OMU_R_SUCCESS) return result;
    cleaner->increment = CLEANER_INCREMENT;
    cleaner->state = acache_cleaner_s_idle;
    cleaner->acache = acache;
    cleaner->overmem = false;
    cleaner->cleaning_timer = nullptr;
    cleaner->resched_event = nullptr;
    cleaner->overmem_event = nullptr;
    cleaner->current_entry = nullptr;
    cleaner->ncleaned = 0;
    cleaner->cleaning_interval = 0;
    cleaner->last_cleanup_time = dns__acache_now();
    // Without a timer manager the cache has no cleaner: there is no timer and no event, and
    // `live_cleaners` stays 0, so the last dns_acache_detach() destroys the cache directly. The
    // water callback then only records the memory state.
    if (timermgr == nullptr) return OMU_R_SUCCESS;

    acache->live_cleaners++;
    result = omu_timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr, acache->task,
                              acache_cleaning_timer_action, cleaner, &cleaner->cleaning_timer);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_timer_create() failed: %s", omu_result_totext(result));
        result = OMU_R_UNEXPECTED;
        goto cleanup;
    }
    // Each of the two events is allocated once and reused. A pointer that is set means the event
    // is at rest here; sending it clears the pointer, and the handler puts it back when done. So
    // no allocation is needed when memory is short, and an event is never queued twice.
    cleaner->resched_event =
        omu_event_allocate(acache->mctx, cleaner, DNS_EVENT_ACACHECLEAN,
                           acache_incremental_cleaning_action, cleaner, sizeof(omu_event_t));
    if (cleaner->resched_event == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    cleaner->overmem_event =
        omu_event_allocate(acache->mctx, cleaner, DNS_EVENT_ACACHEOVERMEM,
                           acache_overmem_cleaning_action, cleaner, sizeof(omu_event_t));
    if (cleaner->overmem_event == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    // Registered last: once it is, nothing else can fail, so a failed
    // set-up never leaves a shutdown action that would run on the task
    // against the cache that creation is about to free.
    result = omu_task_onshutdown(acache->task, acache_cleaner_shutdown_action, acache);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("acache cleaner: omu_task_onshutdown() failed: %s",
                         omu_result_totext(result));
        goto cleanup;
    }
    return OMU_R_SUCCESS;

cleanup:
    if (cleaner->overmem_event != nullptr) omu_event_free(&cleaner->overmem_event);
    if (cleaner->resched_event != nullptr) omu_event_free(&cleaner->resched_event);
    if (cleaner->cleaning_timer != nullptr) omu_timer_detach(&cleaner->cleaning_timer);
    // Takes back the count made above, so that a cache whose creation fails is not left waiting
    // for a cleaner.
    acache->live_cleaners--;
    DESTROYLOCK(&cleaner->lock);
    return result;
}

// `lock` held. Without a timer (no cleaner, or after shutdown) nothing is
// stored.
void set_interval(dns_acache_t *acache, unsigned int t) {
    if (acache->cleaner.cleaning_timer == nullptr) return;
    // Stored even if resetting the timer fails below, since run_interval() uses it as the upper
    // limit of an entry's age. An interval of 0 stops the ticks, but a run started by memory
    // pressure still works.
    acache->cleaner.cleaning_interval = t;
    omu_result_t result;
    if (t == 0) {
        result = omu_timer_reset(acache->cleaner.cleaning_timer, omu_timertype_inactive, nullptr,
                                 nullptr, OMU_TRUE);
    } else {
        omu_interval_t interval;
        omu_interval_set(&interval, t, 0);
        result = omu_timer_reset(acache->cleaner.cleaning_timer, omu_timertype_ticker, nullptr,
                                 &interval, OMU_FALSE);
    }
    if (result != OMU_R_SUCCESS)
        logit(OMU_LOG_WARNING, "could not set acache cleaning interval: %s",
              omu_result_totext(result));
    else
        logit(OMU_LOG_NOTICE, "acache %p cleaning interval set to %d.", static_cast<void *>(acache),
              static_cast<int>(t));
}

// Called on the cache's task with the cleaner idle. On an empty cache it changes nothing: the
// cleaner stays idle, no event is sent and no run is counted.
void begin_cleaning(dns__acache_cleaner *cleaner) {
    dns_acache_t *acache = cleaner->acache;
    REQUIRE(cleaner->state == acache_cleaner_s_idle);
    REQUIRE(cleaner->resched_event != nullptr);
    REQUIRE(cleaner->current_entry == nullptr);
    logit(OMU_LOG_DEBUG(1), "begin acache cleaning, mem inuse %lu", inuse(acache));
    LOCK(&acache->lock);
    dns_acacheentry_t *head = OMU_LIST_HEAD(acache->entries);
    // The reference keeps the position from being freed between steps, when no lock is held. It is
    // set under the cache lock because drop_entry() compares against it from other threads.
    if (head != nullptr) dns_acache_attachentry(head, &cleaner->current_entry);
    UNLOCK(&acache->lock);
    if (cleaner->current_entry != nullptr) {
        cleaner->ncleaned = 0;
        cleaner->state = acache_cleaner_s_busy;
        omu_task_send(acache->task, &cleaner->resched_event);
    }
}

// Finishes a run and makes the cleaner idle again. `event` is the one being handled; it goes back
// to `resched_event` at the end, which lets the next begin_cleaning() send it.
void end_cleaning(dns__acache_cleaner *cleaner, omu_event_t *event) {
    dns_acache_t *acache = cleaner->acache;
    REQUIRE(cleaner->state == acache_cleaner_s_busy);
    REQUIRE(event != nullptr);
    REQUIRE(cleaner->resched_event == nullptr);

    LOCK(&acache->lock);
    dns_acacheentry_t *position = cleaner->current_entry;
    // From here on drop_entry() treats this entry like any other, so the position must be given up
    // under the lock.
    cleaner->current_entry = nullptr;
    // A count of 1 means only the cleaner's own reference is left, so the detach below will
    // destroy the entry, and dns_acache_detachentry() insists that it is off the list by then.
    if (position != nullptr && omu_refcount_current(&position->references) == 1) {
        INSIST(position->callback == nullptr);
        if (OMU_LINK_LINKED(position, link)) OMU_LIST_UNLINK(acache->entries, position, link);
    }
    dns__acache_stats &s = acache->stats;
    if (cleaner->overmem) s.overmem++;
    s.cleaned += static_cast<unsigned int>(cleaner->ncleaned);
    s.cleaner_runs++;
    // Logged before the reset, so the figures are those since the previous run ended, except
    // `cleaner_runs`, which is a total.
    logit(OMU_LOG_NOTICE,
          "acache %p stats: hits=%d misses=%d queries=%d adds=%d deleted=%d cleaned=%d "
          "cleaner_runs=%d overmem=%d overmem_nocreates=%d nomem=%d",
          static_cast<void *>(acache), s.hits.load(), s.misses.load(), s.queries.load(),
          s.adds.load(), s.deleted.load(), s.cleaned.load(), s.cleaner_runs.load(),
          s.overmem.load(), s.overmem_nocreates.load(), s.nomem.load());
    reset_stats(acache);
    cleaner->last_cleanup_time = dns__acache_now();
    // The next tick comes a full interval after this run; re-armed with
    // the interval stored now, in this hold of the lock, so that one set
    // meanwhile is not overwritten.
    set_interval(acache, cleaner->cleaning_interval);
    UNLOCK(&acache->lock);
    // This may release the last reference of the cache too. The cache's memory stays valid for the
    // lines below, because `live_cleaners` is still above zero and destruction waits for the
    // shutdown action, a later event or the one running now.
    if (position != nullptr) dns_acache_detachentry(&position);

    logit(OMU_LOG_DEBUG(1), "end acache cleaning, %lu entries cleaned, mem inuse %lu",
          cleaner->ncleaned, inuse(acache));
    if (cleaner->overmem) logit(OMU_LOG_NOTICE, "acache is still in overmem state after cleaning");
    cleaner->ncleaned = 0;
    cleaner->state = acache_cleaner_s_idle;
    cleaner->resched_event = event;
}

// The age a run measures entries by: the time since the last run ended,
// never below one second (a run in the same second as the last one would
// otherwise find every entry not read in this very second stale and wipe
// the cache) and never above the configured interval. A clock that went
// back since the last run gives the configured interval, not a wrapped
// difference.
omu_stdtime_t run_interval(dns__acache_cleaner *cleaner, omu_stdtime_t now32) {
    // With an interval of 3600 and a last run that ended at 1000, a run at 1300 gives 300, one at
    // 1000 gives 1 and one at 10000 gives 3600. With no interval configured the result is always
    // 1.
    omu_stdtime_t hi = cleaner->cleaning_interval > 0 ? cleaner->cleaning_interval : 1;
    if (now32 < cleaner->last_cleanup_time) return hi;
    omu_stdtime_t elapsed = now32 - cleaner->last_cleanup_time;
    if (elapsed < 1) return 1;
    return elapsed < hi ? elapsed : hi;
}

bool entry_stale(dns__acache_cleaner *cleaner, dns_acacheentry_t *entry, omu_stdtime_t now32,
                 omu_stdtime_t interval) {
    // The entry was dropped or cancelled, so its age no longer matters.
    if (entry->callback == nullptr) return true;
    // An entry read "in the future" (the clock was set back) ages from
    // now on; it would otherwise be kept until the clock caught up.
    if (entry->lastused > now32) entry->lastused = now32;
    // Summed in 64 bits, since a time near the top of the 32-bit range would wrap and make a fresh
    // entry look old. The bound itself is kept: with interval 300 and now 1300, an entry last used
    // at 1000 stays and one last used at 999 goes.
    if (static_cast<omu_uint64_t>(entry->lastused) + interval < now32) return true;
    if (!cleaner->overmem) return false;
    omu_stdtime_t passed = now32 - entry->lastused;
    // Under memory pressure younger entries go as well, by chance and more often the older they
    // are. With interval 300, those idle 151 to 300 seconds all go, those idle 76 to 150 go one
    // time in four, and those idle up to 75 one time in eight.
    if (passed > interval / 2) return true;
    omu_uint32_t r = 0;
    omu_random_get(&r);
    if (passed > interval / 4) return (r & 0x03) == 0;
    return (r & 0x07) == 0;
}

// One step of a run: walks up to `increment` entries from the saved position, drops the stale
// ones, then either ends the run or saves the new position and queues itself again.
void acache_incremental_cleaning_action(omu_task_t *task, omu_event_t *event) {
    dns__acache_cleaner *cleaner = static_cast<dns__acache_cleaner *>(event->ev_arg);
    dns_acache_t *acache = cleaner->acache;
    INSIST(task == acache->task);
    INSIST(event->ev_type == DNS_EVENT_ACACHECLEAN);

    // The memory-pressure handler asked for the run to stop. The state goes back to busy first
    // because end_cleaning() requires it.
    if (cleaner->state == acache_cleaner_s_done) {
        cleaner->state = acache_cleaner_s_busy;
        end_cleaning(cleaner, event);
        return;
    }
    INSIST(cleaner->state == acache_cleaner_s_busy);
    INSIST(cleaner->resched_event == nullptr);

    omu_stdtime_t now32 = dns__acache_now();
    dns__acache_entrylist_t dropped;
    OMU_LIST_INIT(dropped);

    LOCK(&acache->lock);
    dns_acacheentry_t *entry = cleaner->current_entry;
    dns_acacheentry_t *next = nullptr;
    // Worked out afresh in each step, but against the end of the previous run, which does not
    // change until this run ends.
    omu_stdtime_t interval = run_interval(cleaner, now32);
    for (int n = cleaner->increment; n > 0; n--) {
        INSIST(entry != nullptr);
        // Read before the entry can be unlinked, as its `link` is then reused to chain it on
        // `dropped`.
        next = OMU_LIST_NEXT(entry, link);
        LOCK(entrylock(entry));
        bool stale = OMU_LINK_LINKED(entry, link) && entry_stale(cleaner, entry, now32, interval);
        if (stale) {
            OMU_LIST_UNLINK(acache->entries, entry, link);
            // Must come before the callback and before any release, while the entry still names
            // the databases whose lists it is on. Without it a registration would keep pointing at
            // a freed entry.
            unlink_dbentries(acache, entry);
            if (entry->callback != nullptr) (entry->callback)(entry, &entry->cbarg);
            entry->callback = nullptr;
            cleaner->ncleaned++;
        }
        UNLOCK(entrylock(entry));
        if (stale) OMU_LIST_APPEND(dropped, entry, link);

        if (next == nullptr) {
            // Under pressure reaching the end does not finish the run: it starts again at the head
            // and goes round until the low mark is reported or the list is empty. Going round uses
            // up one of the step's turns, so even a very short list cannot hold the lock for ever.
            if (cleaner->overmem && !OMU_LIST_EMPTY(acache->entries)) {
                logit(OMU_LOG_DEBUG(1), "acache cleaner: still overmem, reset and try again");
                next = OMU_LIST_HEAD(acache->entries);
                entry = next;
                continue;
            }
            UNLOCK(&acache->lock);
            release_dropped(&dropped);
            // Called without the cache lock, which end_cleaning() takes itself. The event passes
            // to it, so it must be neither sent nor freed here.
            end_cleaning(cleaner, event);
            return;
        }
        entry = next;
    }

    // Where the next step starts. Over memory with a short list the walk
    // can come round to the position itself; it then simply stays.
    dns_acacheentry_t *old = nullptr;
    // Every way through the loop that leaves no next entry has returned, so a step that gets here
    // has somewhere to go on from.
    INSIST(next != nullptr);
    // The new position is referenced before the lock is released, while its place on the list
    // still guarantees that it exists. The old one is detached only after the unlock, since that
    // may destroy it and take the cache lock.
    if (next != cleaner->current_entry) {
        old = cleaner->current_entry;
        cleaner->current_entry = nullptr;
        dns_acache_attachentry(next, &cleaner->current_entry);
    }
    UNLOCK(&acache->lock);
    release_dropped(&dropped);
    if (old != nullptr) dns_acache_detachentry(&old);
    logit(OMU_LOG_DEBUG(1), "acache cleaner: checked %d entries, mem inuse %lu, sleeping",
          cleaner->increment, inuse(acache));
    // Queued again instead of looping, so other events of the task, such as a memory-pressure
    // change or shutdown, get their turn between steps.
    omu_task_send(task, &event);
}

void acache_cleaning_timer_action(omu_task_t *task, omu_event_t *event) {
    dns__acache_cleaner *cleaner = static_cast<dns__acache_cleaner *>(event->ev_arg);
    (void)task;
    INSIST(event->ev_type == OMU_TIMEREVENT_TICK);
    logit(OMU_LOG_DEBUG(1), "acache cleaning timer fired, cleaner state = %d",
          static_cast<int>(cleaner->state.load()));
    // A tick that comes while a run is under way is dropped; end_cleaning() restarts the interval
    // anyway.
    if (cleaner->state == acache_cleaner_s_idle) begin_cleaning(cleaner);
    omu_event_free(&event);
}

// Acts on the flag as it is now, not as it was when the event was sent. If memory went high and
// low again before this ran, an idle cleaner is left idle.
void acache_overmem_cleaning_action(omu_task_t *task, omu_event_t *event) {
    dns__acache_cleaner *cleaner = static_cast<dns__acache_cleaner *>(event->ev_arg);
    (void)task;
    INSIST(event->ev_type == DNS_EVENT_ACACHEOVERMEM);
    bool want_cleaning = false;
    LOCK(&cleaner->lock);
    INSIST(cleaner->overmem_event == nullptr);
    logit(OMU_LOG_DEBUG(1), "overmem_cleaning_action called, overmem = %d, state = %d",
          cleaner->overmem ? 1 : 0, static_cast<int>(cleaner->state.load()));
    if (cleaner->overmem) {
        if (cleaner->state == acache_cleaner_s_idle) want_cleaning = true;
    } else if (cleaner->state == acache_cleaner_s_busy) {
        // Memory is low again, so the run need not go on. Only the state is changed here; the
        // queued step sees it and ends the run.
        cleaner->state = acache_cleaner_s_done;
    }
    // Put back in the same hold of the lock in which the flag was read, so a later change in
    // water() finds the event and can send it.
    cleaner->overmem_event = event;
    UNLOCK(&cleaner->lock);
    // Called after the unlock because it takes the cache lock. Allocations made under the cache
    // lock can call water(), which takes the cleaner's lock, so taking the two in the opposite
    // order here could deadlock.
    if (want_cleaning) begin_cleaning(cleaner);
}

void acache_cleaner_shutdown_action(omu_task_t *task, omu_event_t *event) {
    dns_acache_t *acache = static_cast<dns_acache_t *>(event->ev_arg);
    dns__acache_cleaner *cleaner = &acache->cleaner;
    INSIST(task == acache->task);
    INSIST(event->ev_type == OMU_TASKEVENT_SHUTDOWN);

    // Busy with no `resched_event` means a step is queued and will not run. The run is ended here
    // in its place, and the shutdown event takes the place of the step's event, which is purged
    // below; destroy() frees it.
    if (cleaner->state == acache_cleaner_s_busy && cleaner->resched_event == nullptr)
        end_cleaning(cleaner, event);
    else
        omu_event_free(&event);

    bool should_free = false;
    LOCK(&acache->lock);
    acache->live_cleaners--;
    INSIST(acache->live_cleaners == 0);
    // The last dns_acache_detach() came while the cleaner was alive and left the destruction to
    // this action. If references remain, the count of 0 set above lets the final detach destroy
    // the cache itself.
    if (omu_refcount_current(&acache->refs) == 0) {
        INSIST(check_noentry(acache));
        should_free = true;
    }
    // Once the timer is gone set_interval() does nothing, so a later call cannot re-arm it.
    if (cleaner->cleaning_timer != nullptr) omu_timer_detach(&cleaner->cleaning_timer);
    (void)omu_task_purge(task, cleaner, DNS_EVENT_ACACHECLEAN, nullptr);
    UNLOCK(&acache->lock);
    if (should_free) destroy(acache);
}

// Called by the memory context from whichever thread allocates or frees, possibly with the cache
// lock held. So it only sets the flag and sends an event, and leaves the cleaning to the task.
void water(void *arg, int mark) {
    dns_acache_t *acache = static_cast<dns_acache_t *>(arg);
    REQUIRE(DNS_ACACHE_VALID(acache));
    bool overmem = mark == OMU_MEMWATER_HIGH;
    logit(OMU_LOG_DEBUG(1), "acache memory reaches %s watermark, mem inuse %lu",
          overmem ? "high" : "low", inuse(acache));
    LOCK(&acache->cleaner.lock);
    if (acache->cleaner.overmem != overmem) {
        acache->cleaner.overmem = overmem;
        // A null pointer means the handler has not yet run for an earlier change. It will read the
        // flag just stored, so no second event is needed.
        if (acache->cleaner.overmem_event != nullptr)
            omu_task_send(acache->task, &acache->cleaner.overmem_event);
    }
    // Acknowledged every time: until it is, the context calls again on
    // every allocation above the mark.
    omu_mem_waterack(acache->mctx, mark);
    UNLOCK(&acache->cleaner.lock);
}

// ---- Shutdown ----

void shutdown_entries(dns_acache_t *acache, dns__acache_entrylist_t *dropped) {
    REQUIRE(acache->shutting_down);
    dns_acacheentry_t *entry, *next;
    for (entry = OMU_LIST_HEAD(acache->entries); entry != nullptr; entry = next) {
        // Read first, since drop_entry() unlinks the entry and its link is then used for
        // `dropped`. The cleaner's position, if there is one, stays listed for the cleaner to
        // drop; its reference on the cache keeps the cache alive until then.
        next = OMU_LIST_NEXT(entry, link);
        if (drop_entry(acache, entry)) OMU_LIST_APPEND(*dropped, entry, link);
    }
}

void shutdown_buckets(dns_acache_t *acache) {
    REQUIRE(acache->shutting_down);
    for (unsigned int i = 0; i < DNS_ACACHE_DBBUCKETS; i++) {
        dns__acache_dbentry *dbent;
        while ((dbent = OMU_LIST_HEAD(acache->dbbucket[i])) != nullptr) {
            // Holds because shutdown_entries() ran before, in the same hold of the lock, and
            // drop_entry() takes even the cleaner's position off the registration lists.
            INSIST(OMU_LIST_EMPTY(dbent->originlist) && OMU_LIST_EMPTY(dbent->referlist));
            OMU_LIST_UNLINK(acache->dbbucket[i], dbent, link);
            dns_db_detach(&dbent->db);
            omu_mem_put(acache->mctx, dbent, sizeof(*dbent));
            acache->dbentries--;
        }
    }
    INSIST(acache->dbentries == 0);
}

void shutdown_task(omu_task_t *task, omu_event_t *event) {
    (void)task;
    dns_acache_t *acache = static_cast<dns_acache_t *>(event->ev_arg);
    REQUIRE(DNS_ACACHE_VALID(acache));
    INSIST(event == &acache->cevent);
    dns__acache_entrylist_t dropped;
    OMU_LIST_INIT(dropped);
    LOCK(&acache->lock);
    shutdown_entries(acache, &dropped);
    shutdown_buckets(acache);
    UNLOCK(&acache->lock);
    release_dropped(&dropped);
    // Gives back the reference dns_acache_shutdown() took for this event. The event is part of the
    // cache and is not freed by itself; after this line the cache may be gone, so nothing may
    // follow that touches it.
    dns_acache_detach(&acache);
}

// Copies the name and its rdatasets into the entry. On failure the part already made stays in
// `foundname`, and the caller must run clear_entry() to free it.
omu_result_t dup_fname(dns_acache_t *acache, dns_acacheentry_t *entry, dns_name_t *fname) {
    void *p = omu_mem_get(acache->mctx, sizeof(dns_name_t));
    if (p == nullptr) return OMU_R_NOMEMORY;
    // Stored and initialised before the copy that can fail, so that clear_entry() finds a valid,
    // empty name. In the same way nothing between getting an rdataset and appending it can fail,
    // so none is lost.
    entry->foundname = static_cast<dns_name_t *>(p);
    dns_name_init(entry->foundname, nullptr);
    omu_result_t result = dns_name_dup(fname, acache->mctx, entry->foundname);
    if (result != OMU_R_SUCCESS) return result;
    for (dns_rdataset_t *rds = OMU_LIST_HEAD(fname->list); rds != nullptr;
         rds = OMU_LIST_NEXT(rds, link)) {
        void *q = omu_mem_get(acache->mctx, sizeof(dns_rdataset_t));
        if (q == nullptr) return OMU_R_NOMEMORY;
        dns_rdataset_t *copy = static_cast<dns_rdataset_t *>(q);
        dns_rdataset_init(copy);
        dns_rdataset_clone(rds, copy);
        OMU_LIST_APPEND(entry->foundname->list, copy, link);
    }
    return OMU_R_SUCCESS;
}

}  // namespace

void dns__acache_setclock(dns__acache_clock_t clock) {
    clockfn.store(clock);
}

omu_stdtime_t dns__acache_now(void) {
    dns__acache_clock_t fn = clockfn.load();
    if (fn != nullptr) return fn();
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    return now;
}

// ---- Public functions ----

omu_result_t dns_acache_create(dns_acache_t **acachep, omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                               omu_timermgr_t *timermgr) {
    REQUIRE(acachep != nullptr && *acachep == nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(taskmgr != nullptr);

    void *p = omu_mem_get(mctx, sizeof(dns_acache_t));
    if (p == nullptr) return OMU_R_NOMEMORY;
    // Built in place in memory from the context, so each failure path below has to call the
    // destructor itself before giving the memory back.
    dns_acache_t *acache = new (p) dns_acache_t();
    omu_result_t result = omu_refcount_init(&acache->refs, 1);
    if (result != OMU_R_SUCCESS) {
        acache->~dns_acache();
        omu_mem_put(mctx, p, sizeof(dns_acache_t));
        return result;
    }
    result = omu_mutex_init(&acache->lock);
    if (result != OMU_R_SUCCESS) {
        // The count has to be down to zero before the counter may be destroyed.
        omu_refcount_decrement(&acache->refs, nullptr);
        omu_refcount_destroy(&acache->refs);
        acache->~dns_acache();
        omu_mem_put(mctx, p, sizeof(dns_acache_t));
        return result;
    }
    acache->mctx = nullptr;
    omu_mem_attach(mctx, &acache->mctx);
    OMU_LIST_INIT(acache->entries);
    acache->shutting_down = false;
    acache->task = nullptr;
    acache->entrylocks = nullptr;
    acache->live_cleaners = 0;
    // Counts the entry locks set up so far, so that a failure in the middle destroys just those.
    unsigned int nlocks = 0;

    result = omu_task_create(taskmgr, 1, &acache->task);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_task_create() failed(): %s", omu_result_totext(result));
        result = OMU_R_UNEXPECTED;
        goto cleanup;
    }
    omu_task_setname(acache->task, "acachetask", acache);
    // The shutdown event is part of the cache, so shutting down needs no allocation that could
    // fail. Its argument is filled in by dns_acache_shutdown().
    OMU_EVENT_INIT(&acache->cevent, sizeof(acache->cevent), 0, nullptr, DNS_EVENT_ACACHECONTROL,
                   shutdown_task, nullptr, nullptr, nullptr, nullptr);
    acache->cevent_sent = false;
    acache->dbentries = 0;
    for (unsigned int i = 0; i < DNS_ACACHE_DBBUCKETS; i++) OMU_LIST_INIT(acache->dbbucket[i]);

    acache->entrylocks =
        static_cast<omu_mutex_t *>(omu_mem_get(mctx, DNS_ACACHE_ENTRYLOCKS * sizeof(omu_mutex_t)));
    if (acache->entrylocks == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    for (nlocks = 0; nlocks < DNS_ACACHE_ENTRYLOCKS; nlocks++) {
        result = omu_mutex_init(&acache->entrylocks[nlocks]);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }
    // The last step that can fail: once it succeeds, the task has a shutdown action that points at
    // this cache, and the clean-up below must not run any more.
    result = acache_cleaner_init(acache, timermgr, &acache->cleaner);
    if (result != OMU_R_SUCCESS) goto cleanup;

    acache->stats.cleaner_runs = 0;
    reset_stats(acache);
    // Set last, so a cache that is not fully built does not pass DNS_ACACHE_VALID().
    acache->magic = DNS_ACACHE_MAGIC;
    *acachep = acache;
    return OMU_R_SUCCESS;

cleanup:
    if (acache->task != nullptr) omu_task_detach(&acache->task);
    DESTROYLOCK(&acache->lock);
    omu_refcount_decrement(&acache->refs, nullptr);
    omu_refcount_destroy(&acache->refs);
    if (acache->entrylocks != nullptr) {
        for (unsigned int i = 0; i < nlocks; i++) DESTROYLOCK(&acache->entrylocks[i]);
        omu_mem_put(mctx, acache->entrylocks, DNS_ACACHE_ENTRYLOCKS * sizeof(omu_mutex_t));
    }
    {
        omu_mem_t *own = acache->mctx;
        acache->~dns_acache();
        omu_mem_putanddetach(&own, p, sizeof(dns_acache_t));
    }
    return result;
}

void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp) {
    REQUIRE(DNS_ACACHE_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    omu_refcount_increment(&source->refs, nullptr);
    *targetp = source;
}

// Must not be called with the cache lock held, as the last reference takes it. Destruction then
// happens either here or, with a live cleaner, in its shutdown action on the task.
void dns_acache_detach(dns_acache_t **acachep) {
    REQUIRE(acachep != nullptr);
    dns_acache_t *acache = *acachep;
    REQUIRE(DNS_ACACHE_VALID(acache));
    *acachep = nullptr;
    unsigned int refs;
    omu_refcount_decrement(&acache->refs, &refs);
    if (refs != 0) return;

    bool should_free = false;
    LOCK(&acache->lock);
    // Every entry holds a reference on the cache, but a registration does not. So each database
    // must have been taken out with dns_acache_putdb(), or the cache shut down, before the last
    // reference goes.
    INSIST(check_noentry(acache));
    if (acache->live_cleaners > 0)
        omu_task_shutdown(acache->task);
    else
        should_free = true;
    UNLOCK(&acache->lock);
    if (should_free) destroy(acache);
}

// Starts the shutdown and returns; the entries and registrations are released later, on the task.
// A second call does nothing, which matters because the event inside the cache can be sent only
// once.
void dns_acache_shutdown(dns_acache_t *acache) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    LOCK(&acache->lock);
    if (!acache->shutting_down) {
        INSIST(!acache->cevent_sent);
        acache->shutting_down = true;
        omu_mem_setwater(acache->mctx, nullptr, nullptr, 0, 0);
        // The event carries its own reference, so the caller may detach right after this call and
        // the cache still exists when shutdown_task() runs.
        dns_acache_t *ref = nullptr;
        dns_acache_attach(acache, &ref);
        acache->cevent.ev_arg = ref;
        omu_event_t *ev = &acache->cevent;
        omu_task_send(acache->task, &ev);
        acache->cevent_sent = true;
    }
    UNLOCK(&acache->lock);
}

// A database has to be registered here before dns_acache_setentry() accepts entries that come from
// it or refer to it. The registration holds a reference, so the database lives at least until
// dns_acache_putdb() or shutdown.
omu_result_t dns_acache_setdb(dns_acache_t *acache, dns_db_t *db) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    REQUIRE(db != nullptr);
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&acache->lock);
    if (finddbent(acache, db) != nullptr) {
        result = OMU_R_EXISTS;
    } else {
        void *p = omu_mem_get(acache->mctx, sizeof(dns__acache_dbentry));
        if (p == nullptr) {
            result = OMU_R_NOMEMORY;
        } else {
            dns__acache_dbentry *dbent = static_cast<dns__acache_dbentry *>(p);
            OMU_LINK_INIT(dbent, link);
            dbent->db = nullptr;
            dns_db_attach(db, &dbent->db);
            OMU_LIST_INIT(dbent->originlist);
            OMU_LIST_INIT(dbent->referlist);
            OMU_LIST_APPEND(acache->dbbucket[dbbucketnum(db)], dbent, link);
            acache->dbentries++;
        }
    }
    UNLOCK(&acache->lock);
    return result;
}

// Drops the entries made for this database and those whose data lies in it. References on dropped
// entries held elsewhere stay valid, but reading such an entry gives a miss.
omu_result_t dns_acache_putdb(dns_acache_t *acache, dns_db_t *db) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    REQUIRE(db != nullptr);
    dns__acache_entrylist_t dropped;
    OMU_LIST_INIT(dropped);

    LOCK(&acache->lock);
    dns__acache_dbentry *dbent = finddbent(acache, db);
    if (dbent == nullptr) {
        UNLOCK(&acache->lock);
        return OMU_R_NOTFOUND;
    }
    dns_acacheentry_t *entry;
    while ((entry = OMU_LIST_HEAD(dbent->originlist)) != nullptr) {
        // Unlinked here by hand, so drop_entry() only has the entry's other list left to deal
        // with. An entry whose origin and data are both in this database leaves both lists in this
        // first loop, so the second one cannot drop it again.
        OMU_LIST_UNLINK(dbent->originlist, entry, olink);
        if (drop_entry(acache, entry)) OMU_LIST_APPEND(dropped, entry, link);
    }
    while ((entry = OMU_LIST_HEAD(dbent->referlist)) != nullptr) {
        OMU_LIST_UNLINK(dbent->referlist, entry, rlink);
        if (drop_entry(acache, entry)) OMU_LIST_APPEND(dropped, entry, link);
    }
    OMU_LIST_UNLINK(acache->dbbucket[dbbucketnum(db)], dbent, link);
    dns_db_detach(&dbent->db);
    omu_mem_put(acache->mctx, dbent, sizeof(*dbent));
    acache->dbentries--;
    acache->stats.deleted++;
    UNLOCK(&acache->lock);
    release_dropped(&dropped);
    return OMU_R_SUCCESS;
}

// Makes an entry that belongs to the caller alone: its one reference is the caller's and it is on
// no list until dns_acache_setentry() adds it. `callback` must not be null for the entry to be
// readable, since null marks a dropped one.
omu_result_t dns_acache_createentry(dns_acache_t *acache, dns_db_t *origdb,
                                    dns_acacheentry_callback_t callback, void *cbarg,
                                    dns_acacheentry_t **entryp) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    REQUIRE(origdb != nullptr);
    REQUIRE(entryp != nullptr && *entryp == nullptr);

    // Growth is refused until the low mark is reported, so that the cleaner is not working against
    // new entries.
    if (acache->cleaner.overmem) {
        acache->stats.overmem_nocreates++;
        return OMU_R_NORESOURCES;
    }
    void *p = omu_mem_get(acache->mctx, sizeof(dns_acacheentry_t));
    if (p == nullptr) {
        acache->stats.nomem++;
        return OMU_R_NOMEMORY;
    }
    dns_acacheentry_t *entry = static_cast<dns_acacheentry_t *>(p);
    omu_uint32_t r = 0;
    omu_random_get(&r);
    // Picked at random to spread entries over the locks, and never changed afterwards: the lock
    // taken and the lock released are both looked up through it.
    entry->locknum = r % DNS_ACACHE_ENTRYLOCKS;
    omu_result_t result = omu_refcount_init(&entry->references, 1);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(acache->mctx, p, sizeof(dns_acacheentry_t));
        return result;
    }
    OMU_LINK_INIT(entry, link);
    OMU_LINK_INIT(entry, olink);
    OMU_LINK_INIT(entry, rlink);
    entry->acache = nullptr;
    dns_acache_attach(acache, &entry->acache);
    entry->zone = nullptr;
    entry->db = nullptr;
    entry->version = nullptr;
    entry->node = nullptr;
    entry->foundname = nullptr;
    entry->callback = callback;
    entry->cbarg = cbarg;
    entry->origdb = nullptr;
    dns_db_attach(origdb, &entry->origdb);
    entry->lastused = dns__acache_now();
    entry->magic = DNS_ACACHEENTRY_MAGIC;
    *entryp = entry;
    return OMU_R_SUCCESS;
}

// Fills the entry and puts it on the lists, once per entry. A null `db` records that nothing was
// found, which dns_acache_getentry() later returns as a success with no data.
omu_result_t dns_acache_setentry(dns_acache_t *acache, dns_acacheentry_t *entry, dns_zone_t *zone,
                                 dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 dns_name_t *fname) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    REQUIRE(DNS_ACACHEENTRY_VALID(entry));
    REQUIRE(node == nullptr || (db != nullptr && fname != nullptr));
    REQUIRE(version == nullptr || db != nullptr);

    omu_result_t result = OMU_R_SUCCESS;
    dns__acache_dbentry *odbent = nullptr, *rdbent = nullptr;
    LOCK(&acache->lock);
    LOCK(entrylock(entry));
    INSIST(!OMU_LINK_LINKED(entry, link));

    if (zone != nullptr) zone_attach(zone, &entry->zone);
    if (db != nullptr) dns_db_attach(db, &entry->db);
    if (db != nullptr) {
        dns_dbversion_t *current = nullptr;
        // Without a version given the current one is used. The temporary hold on it is closed once
        // the entry has attached its own.
        if (version == nullptr) {
            dns_db_currentversion(db, &current);
            version = current;
        }
        dns_db_attachversion(db, version, &entry->version);
        if (current != nullptr) dns_db_closeversion(db, &current, OMU_FALSE);
    }
    if (node != nullptr) {
        dns_db_attachnode(db, node, &entry->node);
        // Incomplete data is never kept: a failure here fails the entry.
        result = dup_fname(acache, entry, fname);
        if (result != OMU_R_SUCCESS) goto fail;
    }
    // The registration may have gone since the entry was created, through dns_acache_putdb() or
    // shutdown. Adding the entry then would leave it where no release of the database could find
    // it, so it is refused.
    odbent = finddbent(acache, entry->origdb);
    if (odbent == nullptr) {
        result = OMU_R_NOTFOUND;
        goto fail;
    }
    if (db != nullptr) {
        rdbent = finddbent(acache, db);
        if (rdbent == nullptr) {
            result = OMU_R_NOTFOUND;
            goto fail;
        }
    }
    // The links are made only after everything that can fail, so the failure path has no list to
    // undo.
    OMU_LIST_APPEND(acache->entries, entry, link);
    OMU_LIST_APPEND(odbent->originlist, entry, olink);
    if (rdbent != nullptr) OMU_LIST_APPEND(rdbent->referlist, entry, rlink);
    // The reference of the cache's list, given back by whoever later takes the entry off it. The
    // caller keeps its own.
    omu_refcount_increment(&entry->references, nullptr);
    UNLOCK(entrylock(entry));
    acache->stats.adds++;
    UNLOCK(&acache->lock);
    return OMU_R_SUCCESS;

fail:
    // Gives back `origdb` as well, so an entry that failed cannot be set again; all that is left
    // for the caller is to detach it.
    clear_entry(acache, entry);
    UNLOCK(entrylock(entry));
    UNLOCK(&acache->lock);
    return result;
}

// Hands out fresh references, which the caller must release. Only the entry's lock is taken, so
// lookups do not wait for a cleaning step except while it handles an entry with the same lock.
omu_result_t dns_acache_getentry(dns_acacheentry_t *entry, dns_zone_t **zonep, dns_db_t **dbp,
                                 dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                                 dns_name_t *fname, dns_message_t *msg, omu_stdtime_t now) {
    REQUIRE(DNS_ACACHEENTRY_VALID(entry));
    REQUIRE(zonep == nullptr || *zonep == nullptr);
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    REQUIRE(fname != nullptr);
    REQUIRE(msg != nullptr);
    dns_acache_t *acache = entry->acache;
    REQUIRE(DNS_ACACHE_VALID(acache));

    LOCK(entrylock(entry));
    // An entry the cache has dropped or that was cancelled may have lost
    // its data; reading it as "nothing was found" would wrongly leave the
    // additional data out, so it counts as a miss and the caller looks
    // the name up again.
    if (entry->callback == nullptr) {
        UNLOCK(entrylock(entry));
        dns_acache_countquerymiss(acache);
        return OMU_R_NOTFOUND;
    }
    // The use that keeps an entry from going stale. The time is the caller's, and entry_stale()
    // corrects one that lies ahead of the cleaner's clock.
    entry->lastused = now;
    if (entry->zone != nullptr && zonep != nullptr) zone_attach(entry->zone, zonep);
    if (entry->db != nullptr) {
        dns_db_attach(entry->db, dbp);
        dns_db_attachversion(entry->db, entry->version, versionp);
    }
    if (entry->node != nullptr) {
        INSIST(entry->foundname != nullptr);
        dns_db_attachnode(entry->db, entry->node, nodep);
        omu_result_t result = dns_name_copy(entry->foundname, fname, nullptr);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(entry->foundname->list);
             result == OMU_R_SUCCESS && rds != nullptr; rds = OMU_LIST_NEXT(rds, link)) {
            dns_rdataset_t *out = nullptr;
            result = dns_message_gettemprdataset(msg, &out);
            if (result != OMU_R_SUCCESS) break;
            dns_rdataset_clone(rds, out);
            OMU_LIST_APPEND(fname->list, out, link);
        }
        // Undoes all that was handed out, so the caller gets either the full set or none. The list
        // of `fname` is emptied completely, so it must have been empty on entry. Such a failure
        // counts neither as a hit nor as a query.
        if (result != OMU_R_SUCCESS) {
            UNLOCK(entrylock(entry));
            dns_rdataset_t *out;
            while ((out = OMU_LIST_HEAD(fname->list)) != nullptr) {
                OMU_LIST_UNLINK(fname->list, out, link);
                dns_rdataset_disassociate(out);
                dns_message_puttemprdataset(msg, &out);
            }
            // Node and version are released through the database, so its reference goes after
            // them.
            dns_db_detachnode(*dbp, nodep);
            dns_db_closeversion(*dbp, versionp, OMU_FALSE);
            dns_db_detach(dbp);
            if (zonep != nullptr && *zonep != nullptr) zone_detach(zonep);
            return result;
        }
    }
    acache->stats.hits++;
    acache->stats.queries++;
    UNLOCK(entrylock(entry));
    return OMU_R_SUCCESS;
}

// Empties the entry without calling its callback. The caller's reference remains to be detached,
// and the entry stays on the cache's list until the cleaner, a shutdown or nothing but a null
// callback marks it for dropping.
void dns_acache_cancelentry(dns_acacheentry_t *entry) {
    REQUIRE(DNS_ACACHEENTRY_VALID(entry));
    dns_acache_t *acache = entry->acache;
    REQUIRE(DNS_ACACHE_VALID(acache));
    LOCK(&acache->lock);
    LOCK(entrylock(entry));
    // Has to come before clear_entry(), which forgets the databases needed to find the lists.
    unlink_dbentries(acache, entry);
    // The entry's zone reference may be the zone's last: it is given back
    // after the locks, since a zone that goes takes its database out of
    // this cache on the way.
    dns_zone_t *zone = entry->zone;
    entry->zone = nullptr;
    clear_entry(acache, entry);
    entry->callback = nullptr;
    entry->cbarg = nullptr;
    UNLOCK(entrylock(entry));
    UNLOCK(&acache->lock);
    if (zone != nullptr) zone_detach(&zone);
}

void dns_acache_attachentry(dns_acacheentry_t *source, dns_acacheentry_t **targetp) {
    REQUIRE(DNS_ACACHEENTRY_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    omu_refcount_increment(&source->references, nullptr);
    *targetp = source;
}

void dns_acache_detachentry(dns_acacheentry_t **entryp) {
    REQUIRE(entryp != nullptr);
    dns_acacheentry_t *entry = *entryp;
    REQUIRE(DNS_ACACHEENTRY_VALID(entry));
    *entryp = nullptr;
    unsigned int refs;
    omu_refcount_decrement(&entry->references, &refs);
    if (refs != 0) return;
    // The list holds a reference of its own, so the count reaches zero only for an entry that was
    // never added or has been taken off.
    INSIST(!OMU_LINK_LINKED(entry, link));
    entry->acache->stats.deleted++;
    destroy_entry(entry);
}

void dns_acache_countquerymiss(dns_acache_t *acache) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    acache->stats.misses++;
    acache->stats.queries++;
}

void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    LOCK(&acache->lock);
    set_interval(acache, t);
    UNLOCK(&acache->lock);
}

void dns_acache_setcachesize(dns_acache_t *acache, size_t size) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    // A small size other than 0 is raised to the minimum, while 0 sets both marks to 0 in the call
    // below.
    if (size != 0 && size < DNS_ACACHE_MINSIZE) size = DNS_ACACHE_MINSIZE;
    // The high mark is seven eighths of the size and the low mark three quarters: 16777216 bytes
    // give 14680064 and 12582912. The gap keeps the cache from switching in and out of pressure
    // with every few allocations.
    size_t hiwater = size - (size >> 3);
    size_t lowater = size - (size >> 2);
    if (size == 0 || hiwater == 0 || lowater == 0)
        omu_mem_setwater(acache->mctx, water, acache, 0, 0);
    else
        omu_mem_setwater(acache->mctx, water, acache, hiwater, lowater);
}

void dns_acache_getstats(dns_acache_t *acache, dns_acachestats_t *stats) {
    REQUIRE(DNS_ACACHE_VALID(acache));
    REQUIRE(stats != nullptr);
    // The counters are read one after another without the cache lock, so under load they may not
    // add up exactly. All but `cleaner_runs` start again from zero after each cleaning run.
    const dns__acache_stats &s = acache->stats;
    stats->hits = s.hits;
    stats->queries = s.queries;
    stats->misses = s.misses;
    stats->adds = s.adds;
    stats->deleted = s.deleted;
    stats->cleaned = s.cleaned;
    stats->cleaner_runs = s.cleaner_runs;
    stats->overmem = s.overmem;
    stats->overmem_nocreates = s.overmem_nocreates;
    stats->nomem = s.nomem;
}
