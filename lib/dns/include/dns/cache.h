// The resolver cache: one cache database that views attach to and may
// share, its memory limit with water marks, its dump file, flushing as a
// whole or by name, and the cleaner that walks the database in steps.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_cache dns_cache_t;

inline constexpr uint32_t DNS_CACHE_MAGIC = OMU_MAGIC('$', '$', '$', '$');
#define DNS_CACHE_VALID(c) OMU_MAGIC_VALID(c, DNS_CACHE_MAGIC)

// Event types of the cleaner.
inline constexpr omu_eventtype_t DNS_EVENT_CACHECLEAN = 0x4000F;    // one cleaning step
inline constexpr omu_eventtype_t DNS_EVENT_CACHEOVERMEM = 0x4001B;  // memory pressure

// The smallest limit a cache is given (bytes); smaller non-zero sizes are
// raised to it.
inline constexpr omu_uint32_t DNS_CACHE_MINSIZE = 2097152;

// Every function requires a valid cache; broken preconditions are fatal.

// dns_cache_create2 with the name "".
[[nodiscard]] omu_result_t dns_cache_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                            omu_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                                            const char *db_type, unsigned int db_argc,
                                            char **db_argv, dns_cache_t **cachep);

// Creates a cache of database implementation `db_type` (root origin,
// class rdclass, the implementation arguments copied) with one reference
// into *cachep (which must be null). taskmgr and timermgr may be null;
// with the type "rbt" (which expires its data itself) the cleaner gets
// neither task nor timer. Results: success, "out of memory", "unexpected
// error" (task or timer creation), or the failure of creating the
// database, its task or the cleaner's iterator.
[[nodiscard]] omu_result_t dns_cache_create2(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                             omu_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                                             const char *cachename, const char *db_type,
                                             unsigned int db_argc, char **db_argv,
                                             dns_cache_t **cachep);

// One more reference into *targetp (which must be null).
void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp);

// Drops the reference in *cachep and clears it. The last one dumps the
// cache to its file (when one is set; a failure is only logged) and frees
// the cache, through the cleaner's task when it has one.
void dns_cache_detach(dns_cache_t **cachep);

// Attaches *dbp (which must be null) to the current cache database.
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp);

// Sets the file the cache is loaded from and dumped to: success, or "out
// of memory" (the old name is kept).
[[nodiscard]] omu_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename);

// Loads the file into the current database, once per database (a flush
// gives a new one); TTLs are aged by the time since the file's $DATE. Data
// from the file never gets more than answer trust. Success without a file
// name, or the load's result (a bad file gives the reader's error).
[[nodiscard]] omu_result_t dns_cache_load(dns_cache_t *cache);

// Writes the current database to the file (mode 0600, through a
// temporary file that is forced to disk and renamed over the target).
// Success without a file name, or the dump's failure (the old file then
// stays as it was).
[[nodiscard]] omu_result_t dns_cache_dump(dns_cache_t *cache);

// Seconds between periodic cleaning runs, 0 for none. Only a cleaner with
// a timer stores it; without one the interval stays 0.
void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int t);
unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache);

const char *dns_cache_getname(dns_cache_t *cache);

// Expires every node of the current database as of `now`: success, or the
// node iterator's failure. A failed expiry of one node is reported and
// the walk goes on.
[[nodiscard]] omu_result_t dns_cache_clean(dns_cache_t *cache, omu_stdtime_t now);

// Memory limit in bytes, 0 for none; a non-zero size below
// DNS_CACHE_MINSIZE becomes DNS_CACHE_MINSIZE. The high water mark is
// size - size/8 and the low one size - size/4: above the high mark the
// database purges old data on every addition and the cleaner runs until
// use falls below the low mark.
void dns_cache_setcachesize(dns_cache_t *cache, omu_uint32_t size);
omu_uint32_t dns_cache_getcachesize(dns_cache_t *cache);

// Replaces the database by a fresh empty one; holders of the old one keep
// it until they detach (views attach again with dns_cache_attachdb).
// Success, or the failure of creating the new database (nothing changed).
[[nodiscard]] omu_result_t dns_cache_flush(dns_cache_t *cache);

// Removes every rdataset (positive and negative) at `name`: success (also
// when the name is not cached), or the failure of the lookup or deletion.
[[nodiscard]] omu_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name);
