// The insides of the additional-section cache, shared by acache.cc and its
// tests, and the clock the cache reads (settable, so that tests can age
// entries without waiting).
#pragma once

#include <dns/acache.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/refcount.h>

#include <atomic>

inline constexpr unsigned int DNS_ACACHE_ENTRYLOCKS = 1009;
inline constexpr unsigned int DNS_ACACHE_DBBUCKETS = 67;

typedef enum {
    acache_cleaner_s_idle = 0,
    acache_cleaner_s_busy = 1,
    acache_cleaner_s_done = 2,
} dns__acache_cleanerstate_t;

struct dns__acache_dbentry;
typedef OMU_LIST(dns_acacheentry_t) dns__acache_entrylist_t;

struct dns_acacheentry {
    unsigned int magic;    // DNS_ACACHEENTRY_MAGIC
    unsigned int locknum;  // index into the cache's entry locks
    omu_refcount_t references;
    dns_acache_t *acache;               // owner (a reference)
    OMU_LINK(dns_acacheentry_t) link;   // cache's entries
    OMU_LINK(dns_acacheentry_t) olink;  // originlist of origdb's registration
    OMU_LINK(dns_acacheentry_t) rlink;  // referlist of db's registration
    dns_db_t *origdb;                   // where the rdataset lives (a reference)
    dns_zone_t *zone;                   // where the data was found, or null
    dns_db_t *db;                       // where the data was found, or null: nothing found
    dns_dbversion_t *version;           // version of db read
    dns_dbnode_t *node;                 // node of db, or null
    dns_name_t *foundname;              // owned copy with owned rdataset clones
    dns_acacheentry_callback_t callback;
    void *cbarg;
    omu_stdtime_t lastused;  // under the entry lock
};

struct dns__acache_dbentry {
    OMU_LINK(dns__acache_dbentry) link;
    dns_db_t *db;                        // a reference
    dns__acache_entrylist_t originlist;  // through olink
    dns__acache_entrylist_t referlist;   // through rlink
};
typedef OMU_LIST(dns__acache_dbentry) dns__acache_dbentrylist_t;

struct dns__acache_cleaner {
    omu_mutex_t lock;  // overmem, overmem_event against the water callback
    dns_acache_t *acache;
    unsigned int cleaning_interval;  // seconds; 0 none
    omu_stdtime_t last_cleanup_time;
    omu_timer_t *cleaning_timer;
    omu_event_t *resched_event;        // held while idle
    omu_event_t *overmem_event;        // held while not queued
    dns_acacheentry_t *current_entry;  // position (a reference), under the cache lock
    int increment;
    unsigned long ncleaned;
    std::atomic<dns__acache_cleanerstate_t> state;  // changed on the cache's task only
    std::atomic<bool> overmem;                      // written under lock, read anywhere
};

struct dns__acache_stats {
    std::atomic<unsigned int> hits, queries, misses, adds, deleted, cleaned, cleaner_runs, overmem,
        overmem_nocreates, nomem;
};

struct dns_acache {
    unsigned int magic;  // DNS_ACACHE_MAGIC
    omu_mem_t *mctx;
    omu_refcount_t refs;
    omu_mutex_t *entrylocks;  // DNS_ACACHE_ENTRYLOCKS of them
    omu_mutex_t lock;         // entries, dbbucket, dbentries, shutting_down, cevent_sent, position
    int live_cleaners;
    dns__acache_cleaner cleaner;
    dns__acache_entrylist_t entries;
    unsigned int dbentries;
    dns__acache_dbentrylist_t dbbucket[DNS_ACACHE_DBBUCKETS];
    bool shutting_down;
    omu_task_t *task;
    omu_event_t cevent;
    bool cevent_sent;
    dns__acache_stats stats;
};

// The clock of the cache (null restores the system clock). For tests.
typedef omu_stdtime_t (*dns__acache_clock_t)(void);
void dns__acache_setclock(dns__acache_clock_t clock);
omu_stdtime_t dns__acache_now(void);
