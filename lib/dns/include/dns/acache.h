// The additional-section cache: entries that remember, per record of a
// stored rdataset, where the last lookup of its additional data found it
// (zone, database, version, node, name and rdataset clones) or that
// nothing was found; the registry of databases whose release cancels
// their entries; and the cleaner that drops entries not read recently.
#pragma once

#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

inline constexpr uint32_t DNS_ACACHE_MAGIC = OMU_MAGIC('A', 'C', 'H', 'E');
inline constexpr uint32_t DNS_ACACHEENTRY_MAGIC = OMU_MAGIC('A', 'C', 'E', 'T');
#define DNS_ACACHE_VALID(c) OMU_MAGIC_VALID(c, DNS_ACACHE_MAGIC)
#define DNS_ACACHEENTRY_VALID(e) OMU_MAGIC_VALID(e, DNS_ACACHEENTRY_MAGIC)

// Event types of the cache's own task.
inline constexpr omu_eventtype_t DNS_EVENT_ACACHECONTROL = 0x40026;  // shutdown of the entries
inline constexpr omu_eventtype_t DNS_EVENT_ACACHECLEAN = 0x40027;    // one cleaning step
inline constexpr omu_eventtype_t DNS_EVENT_ACACHEOVERMEM = 0x40028;  // memory pressure

// The smallest limit a cache is given (bytes).
inline constexpr omu_uint32_t DNS_ACACHE_MINSIZE = 2097152;

// Told, once, when the cache drops an entry: (entry, address of the
// callback argument stored with it). The callback clears *arg.
typedef void (*dns_acacheentry_callback_t)(dns_acacheentry_t *entry, void **arg);

// The counters of one cleaning period (all but cleaner_runs are reset at
// the end of every run).
typedef struct dns_acachestats {
    unsigned int hits;               // entries read
    unsigned int queries;            // entries read plus misses counted
    unsigned int misses;             // lookups that found no usable slot
    unsigned int adds;               // entries linked
    unsigned int deleted;            // entries destroyed, plus one per database put back
    unsigned int cleaned;            // entries dropped by finished cleaning runs
    unsigned int cleaner_runs;       // finished cleaning runs, never reset
    unsigned int overmem;            // runs that ended over memory
    unsigned int overmem_nocreates;  // entries refused under memory pressure
    unsigned int nomem;              // entries refused for lack of memory
} dns_acachestats_t;

// Every function requires valid objects; broken preconditions (an output
// pointer that is not empty, a missing required argument, the last
// reference going with entries or databases left) are fatal.

// A new cache with one reference into *acachep (which must be null),
// allocating from mctx, running its cleaner on a task of taskmgr; without
// a timer manager there is no cleaner. Results: success, "out of memory",
// a lock's or counter's failure, "unexpected error" (task or timer).
[[nodiscard]] omu_result_t dns_acache_create(dns_acache_t **acachep, omu_mem_t *mctx,
                                             omu_taskmgr_t *taskmgr, omu_timermgr_t *timermgr);
void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp);
// Drops the reference and clears *acachep; the last one (after shutdown
// has released every entry and database) destroys the cache.
void dns_acache_detach(dns_acache_t **acachep);
// Starts releasing every entry and database registration (once; later
// calls do nothing). The release runs on the cache's task.
void dns_acache_shutdown(dns_acache_t *acache);

// Registers a database: success, "already exists", "out of memory".
[[nodiscard]] omu_result_t dns_acache_setdb(dns_acache_t *acache, dns_db_t *db);
// Drops every entry that comes from or points into the database (their
// callbacks are told) and the registration: success, or "not found".
[[nodiscard]] omu_result_t dns_acache_putdb(dns_acache_t *acache, dns_db_t *db);

// A new, unlinked entry for data of origdb with one reference for the
// caller into *entryp (which must be null). Results: success, "not enough
// free resources" (the cache is over its memory limit), "out of memory",
// or the counter's failure.
[[nodiscard]] omu_result_t dns_acache_createentry(dns_acache_t *acache, dns_db_t *origdb,
                                                  dns_acacheentry_callback_t callback, void *cbarg,
                                                  dns_acacheentry_t **entryp);
// Fills the entry with what a lookup found (zone, db, version, node and
// fname with its rdatasets; each may be null, node needs db and fname,
// version needs db; no db means "nothing found") and links it. With a db
// but no version the db's current version is recorded. Results: success,
// "out of memory", a failure to copy the name, "not found" when origdb or
// db is not registered. On failure the entry is unlinked and holds
// nothing; the caller keeps its reference.
[[nodiscard]] omu_result_t dns_acache_setentry(dns_acache_t *acache, dns_acacheentry_t *entry,
                                               dns_zone_t *zone, dns_db_t *db,
                                               dns_dbversion_t *version, dns_dbnode_t *node,
                                               dns_name_t *fname);
// Hands out what the entry remembers: references into *zonep (when zonep
// is given; it must point to null), *dbp, *versionp and *nodep (each must
// point to null; all stay null when the entry records that nothing was
// found), the name copied into fname and a temporary rdataset of msg per
// stored rdataset appended to fname's list. Results: success; "not
// found" (counted as a miss) for an entry the cache has dropped or that
// was cancelled, whose data may be gone; or the failure of taking a
// temporary rdataset (nothing then is handed out).
[[nodiscard]] omu_result_t dns_acache_getentry(dns_acacheentry_t *entry, dns_zone_t **zonep,
                                               dns_db_t **dbp, dns_dbversion_t **versionp,
                                               dns_dbnode_t **nodep, dns_name_t *fname,
                                               dns_message_t *msg, omu_stdtime_t now);
// Releases the entry's data and forgets its callback; the entry stays
// linked (without data) until the cleaner drops it.
void dns_acache_cancelentry(dns_acacheentry_t *entry);
void dns_acache_attachentry(dns_acacheentry_t *source, dns_acacheentry_t **targetp);
// The last reference destroys the entry (which must then be unlinked).
void dns_acache_detachentry(dns_acacheentry_t **entryp);
// Counts a lookup that found no usable entry.
void dns_acache_countquerymiss(dns_acache_t *acache);

// Seconds between cleaning runs (0: no periodic runs); nothing without a
// cleaner. The age a run measures entries by is the time since the last
// run, never less than one second and never more than this interval.
void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t);
// Memory limit in bytes, 0 for none (a non-zero size below
// DNS_ACACHE_MINSIZE becomes DNS_ACACHE_MINSIZE); high water size - size/8,
// low water size - size/4.
void dns_acache_setcachesize(dns_acache_t *acache, size_t size);

// A copy of the counters of the current period.
void dns_acache_getstats(dns_acache_t *acache, dns_acachestats_t *stats);
