// The insides of the resolver cache and its cleaner, shared by cache.cc
// and its tests.
#pragma once

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/timer.h>

typedef enum {
    cleaner_s_idle = 0,  // no run
    cleaner_s_busy = 1,  // a run is stepping through the database
    cleaner_s_done = 2,  // the run ends at its next step
} dns__cache_cleanerstate_t;

struct dns__cache_cleaner {
    omu_mutex_t lock;    // guards state, overmem, replaceiterator, overmem_event, iterator swaps
    dns_cache_t *cache;  // the owner (no reference)
    omu_task_t *task;    // the cleaner's task, or null
    unsigned int cleaning_interval;   // seconds between runs; 0 none
    omu_timer_t *cleaning_timer;      // periodic timer on task, or null
    omu_event_t *resched_event;       // the step event while not queued
    omu_event_t *overmem_event;       // the memory-pressure event while not queued
    dns_dbiterator_t *iterator;       // node iterator over the database being cleaned
    unsigned int increment;           // nodes per step
    dns__cache_cleanerstate_t state;  // see above
    omu_boolean_t overmem;            // use is above the high water mark
    omu_boolean_t replaceiterator;    // the database was swapped during a run
};

struct dns_cache {
    unsigned int magic;    // DNS_CACHE_MAGIC
    omu_mutex_t lock;      // references, live_tasks, db, size, cleaning interval
    omu_mutex_t filelock;  // filename; serialises load and dump
    omu_mem_t *mctx;       // attached; carries the water marks
    char *name;            // own copy
    int references;        // outside references
    int live_tasks;        // 1 while the cleaner's task exists
    dns_rdataclass_t rdclass;
    dns_db_t *db;  // current database (one reference)
    dns__cache_cleaner cleaner;
    char *db_type;  // own copy
    int db_argc;
    char **db_argv;     // own copies, or null
    omu_uint32_t size;  // limit in bytes, 0 none
    char *filename;     // dump file, or null
};
