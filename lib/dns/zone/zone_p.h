// The insides of the zone object and of the zone manager, shared by the
// zone's source files and their tests: the structures, the lock and flag
// helpers, the settable zone clock, and the operations one file of the
// zone calls in another.
#pragma once

#include <dns/adb.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/keytable.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/netaddr.h>
#include <omu/ratelimiter.h>
#include <omu/refcount.h>
#include <omu/rwlock.h>
#include <omu/sockaddr.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/taskpool.h>
#include <omu/time.h>
#include <omu/timer.h>

#include <atomic>

typedef struct dns_request dns_request_t;
typedef struct dns_xfrin_ctx dns_xfrin_ctx_t;
typedef struct dns_notify dns_notify_t;
typedef struct dns_io dns_io_t;
typedef struct dns_load dns_load_t;
typedef struct dns_signing dns_signing_t;
typedef struct dns_nsec3chain dns_nsec3chain_t;
typedef OMU_LIST(dns_zone_t) dns_zonelist_t;
typedef OMU_LIST(dns_io_t) dns_iolist_t;
typedef OMU_LIST(dns_signing_t) dns_signinglist_t;
typedef OMU_LIST(dns_nsec3chain_t) dns_nsec3chainlist_t;
typedef OMU_LIST(dns_notify_t) dns_notifylist_t;

inline constexpr uint32_t DNS_LOAD_MAGIC = OMU_MAGIC('L', 'o', 'a', 'd');
inline constexpr uint32_t DNS_IO_MAGIC = OMU_MAGIC('Z', 'm', 'I', 'O');
#define DNS_LOAD_VALID(l) OMU_MAGIC_VALID(l, DNS_LOAD_MAGIC)
#define DNS_IO_VALID(i) OMU_MAGIC_VALID(i, DNS_IO_MAGIC)

// Load flags of zone_load.
inline constexpr unsigned int DNS_ZONELOADFLAG_NEWONLY = 0x1U;  // skip a zone loaded before
inline constexpr unsigned int DNS_ZONELOADFLAG_THAW = 0x2U;     // the load ends a freeze

// The strings dns_zone_setstring replaces.
typedef enum {
    dns_zonestr_masterfile,
    dns_zonestr_journal,
    dns_zonestr_keydirectory,
} dns_zonestr_t;

// One queued signing-with-key job.
struct dns_signing {
    unsigned int magic;              // 0 (never checked)
    dns_db_t *db;                    // the database being signed (a reference)
    dns_dbiterator_t *dbiterator;    // where the job stands, paused
    dns_secalg_t algorithm;          // key algorithm
    omu_uint16_t keyid;              // key tag
    omu_boolean_t deleteit;          // remove the key's signatures instead
    omu_boolean_t done;              // superseded or finished
    OMU_LINK(dns_signing_t) link;    // place in the zone's signing list
    // Where the current run took the job up: a failed run resumes there
    // rather than at the first node, so one bad node costs one run.
    dns_fixedname_t savename;
    omu_boolean_t saved;             // savename holds a position
};

// One queued NSEC3 chain job.
struct dns_nsec3chain {
    unsigned int magic;                // 0 (never checked)
    dns_db_t *db;                      // the database being changed (a reference)
    dns_dbiterator_t *dbiterator;      // where the job stands, paused
    dns_rdata_nsec3param_t nsec3param; // the chain; salt points at salt below
    unsigned char salt[255];           // the job's own copy of the salt
    omu_boolean_t done;                // superseded by a newer request
    omu_boolean_t seen_nsec;           // building met NSEC: delete them afterwards
    omu_boolean_t delete_nsec;         // the chain is built; NSEC records go now
    omu_boolean_t save_delete_nsec;    // delete_nsec when this run took the job up
    OMU_LINK(dns_nsec3chain_t) link;   // place in the zone's chain list
    dns_fixedname_t savename;          // position when this run took the job up
    omu_boolean_t saved;               // savename holds a position
};

struct dns_zone {
    unsigned int magic;          // DNS_ZONE_MAGIC, set last
    omu_mutex_t lock;            // the zone lock
    omu_boolean_t locked;        // true while a thread holds lock
    omu_mem_t *mctx;             // attached; every allocation of the zone
    // External references: `erefs`, plus, while the zone is mounted in a
    // zone table, the per-thread cells of `erefblock` (see zone.cc).
    omu_refcount_t erefs;
    omu_mutex_t dblock;          // serialises the changes of db
    // Current database (attached), or null. Written only under dblock and
    // through zone_publishdb; dns_zone_getdb reads it without dblock.
    dns_db_t *db;
    dns_zonemgr_t *zmgr;         // the managing zone manager, or null
    OMU_LINK(dns_zone_t) link;   // place in the manager's zone list
    omu_timer_t *timer;          // the maintenance timer, or null
    unsigned int irefs;          // internal references (under lock)
    dns_name_t origin;           // owned copy of the zone's name
    char *masterfile;            // owned, or null
    dns_masterformat_t masterformat;  // format of masterfile
    char *journal;               // owned, or null
    omu_int32_t journalsize;     // compaction target, -1 none
    dns_rdataclass_t rdclass;    // class (dns_rdataclass_none until set)
    dns_zonetype_t type;         // type (none until set)
    std::atomic<unsigned int> flags;    // DNS_ZONEFLG_* (changed under lock)
    std::atomic<unsigned int> options;  // DNS_ZONEOPT_*
    unsigned int db_argc;        // database words
    char **db_argv;              // owned words
    omu_time_t expiretime;       // secondary expiry
    omu_time_t refreshtime;      // next SOA check
    omu_time_t dumptime;         // next dump
    omu_time_t loadtime;         // master file time at the last load
    omu_time_t notifytime;       // earliest next NOTIFY batch
    omu_time_t resigntime;       // next incremental re-signing
    omu_time_t keywarntime;      // next key-expiry warning
    omu_time_t signingtime;      // next signing-with-key step
    omu_time_t nsec3chaintime;   // next NSEC3 chain step
    omu_time_t refreshkeytime;   // next key maintenance / managed-key refresh
    omu_uint32_t refreshkeycount;  // managed-key refresh counter
    omu_uint32_t refresh;        // SOA refresh (seconds)
    omu_uint32_t retry;          // SOA retry
    omu_uint32_t expire;         // SOA expire
    omu_uint32_t minimum;        // SOA minimum
    omu_stdtime_t key_expiry;    // behind keywarntime
    char *keydirectory;          // owned, or null
    omu_uint32_t maxrefresh;     // bounds of refresh and retry
    omu_uint32_t minrefresh;
    omu_uint32_t maxretry;
    omu_uint32_t minretry;
    omu_sockaddr_t *masters;     // primaries (owned array)
    dns_name_t **masterkeynames;  // per primary TSIG key name or null; array absent when none given
    omu_boolean_t *mastersok;    // refresh-cycle marks
    unsigned int masterscnt;     // number of primaries
    unsigned int curmaster;      // primary being tried
    omu_sockaddr_t masteraddr;   // primary being queried
    dns_notifytype_t notifytype;  // NOTIFY mode
    omu_sockaddr_t *notify;      // also-notify (owned array)
    unsigned int notifycnt;
    omu_task_t *task;            // the zone's task (attached), or null
    omu_sockaddr_t notifysrc4;
    omu_sockaddr_t notifysrc6;
    omu_sockaddr_t xfrsource4;
    omu_sockaddr_t xfrsource6;
    omu_sockaddr_t altxfrsource4;
    omu_sockaddr_t altxfrsource6;
    omu_sockaddr_t sourceaddr;
    dns_xfrin_ctx_t *xfr;        // running transfer in, or null
    dns_tsigkey_t *tsigkey;      // key of the current transfer, or null
    dns_acl_t *update_acl;
    dns_acl_t *forward_acl;
    dns_acl_t *notify_acl;
    dns_acl_t *query_acl;
    dns_acl_t *queryon_acl;
    dns_acl_t *xfr_acl;
    std::atomic<omu_boolean_t> update_disabled;  // frozen
    omu_boolean_t zero_no_soa_ttl;
    dns_severity_t check_names;
    dns_notifylist_t notifies;   // outgoing NOTIFYs
    dns_request_t *request;      // running SOA or NS query
    dns_loadctx_t *lctx;         // running incremental load
    dns_io_t *readio;            // I/O turn of a load
    dns_dumpctx_t *dctx;         // running incremental dump
    dns_io_t *writeio;           // I/O turn of a dump
    omu_uint32_t maxxfrin;
    omu_uint32_t maxxfrout;
    omu_uint32_t idlein;
    omu_uint32_t idleout;
    omu_event_t ctlevent;        // starts the shutdown
    dns_ssutable_t *ssutable;    // update policy, or null
    omu_uint32_t sigvalidityinterval;
    omu_uint32_t sigresigninginterval;
    dns_view_t *view;            // weak reference, or null
    dns_acache_t *acache;        // additional-section cache, or null
    dns_checkmxfunc_t checkmx;
    dns_checksrvfunc_t checksrv;
    dns_checknsfunc_t checkns;
    OMU_LINK(dns_zone_t) statelink;  // place in a manager transfer list
    dns_zonelist_t *statelist;   // which list, or null
    omu_stats_t *stats;          // zone counters, or null
    omu_boolean_t requeststats_on;
    omu_stats_t *requeststats;
    omu_uint32_t notifydelay;
    dns_isselffunc_t isself;
    void *isselfarg;
    char *strnamerd;             // log texts
    char *strname;
    char *strrdclass;
    char *strviewname;
    omu_uint32_t compact_serial;
    dns_signinglist_t signing;
    dns_nsec3chainlist_t nsec3chain;
    omu_uint32_t signatures;
    omu_uint32_t nodes;
    dns_rdatatype_t privatetype;
    omu_uint32_t keyopts;

    // Not part of the zone's behaviour: the time the timer was last armed
    // for (the epoch while inactive), so that tests can see the schedule.
    omu_time_t armedtime;
    // The master file's identity at the last load and at the running one:
    // a reload is skipped only when time (to the nanosecond), size and
    // inode all match (see zone_load).
    omu_uint64_t loadino;
    omu_uint64_t loadsize;
    omu_uint64_t pendingino;
    omu_uint64_t pendingsize;
    // The master file watched for changes since its identity was last
    // taken (zone_filewatch.cc), or null: a reload then needs no stat.
    struct zone_filewatch *filewatch;
    // Every query takes and drops references to its zone, on every worker:
    // while a zone table holds the zone (so the count cannot reach 0),
    // they count in the calling thread's own cell, in a row of cells of
    // that thread's that no other thread writes (zone.cc), and the workers
    // do not pull one line back and forth. The mode, the cells and
    // `erefmounts` (the tables holding the zone) change under the write
    // side of the references' gate only.
    std::atomic<bool> erefsharded{false};
    unsigned int erefmounts = 0;
    struct dns__zone_erefcells *erefblock = nullptr;  // the zone's cells, while sharded
    unsigned int erefcell = 0;                  // their column in the block
    // Zones below this one's origin in the zone tables holding it, summed
    // over those tables (zt.cc keeps it under each table's write hold).
    // While it is 0 a name at or below the origin belongs to this zone in
    // every such table, so a query can look further names of its answer
    // up here without searching the table.
    std::atomic<unsigned int> zonesbelow{0};
};

struct dns_io {
    unsigned int magic;          // DNS_IO_MAGIC
    dns_zonemgr_t *zmgr;         // issuer
    omu_boolean_t high;          // load (true) or dump
    omu_task_t *task;            // requester's task (attached)
    OMU_LINK(dns_io_t) link;     // place in high or low while waiting
    omu_event_t *event;          // the I/O-ready event until it is sent
    omu_boolean_t granted;       // holds a turn (sent without the canceled mark)
};

struct dns_unreachable {
    omu_sockaddr_t remote;
    omu_sockaddr_t local;
    omu_uint32_t expire;         // seconds; free below the present second
    omu_uint32_t last;           // last use
};

inline constexpr unsigned int DNS_ZONEMGR_UNREACHABLE = 10;

struct dns_zonemgr {
    unsigned int magic;          // DNS_ZONEMGR_MAGIC
    omu_mem_t *mctx;             // attached
    int refs;                    // under rwlock
    omu_taskmgr_t *taskmgr;
    omu_timermgr_t *timermgr;
    omu_socketmgr_t *socketmgr;
    omu_taskpool_t *zonetasks;   // 8 tasks shared by the zones
    omu_task_t *task;            // "zmgr"
    omu_ratelimiter_t *rl;       // SOA queries and NOTIFY
    omu_rwlock_t rwlock;         // refs, lists, unreachable cache
    omu_mutex_t iolock;          // ioactive, high, low
    dns_zonelist_t zones;
    dns_zonelist_t waiting_for_xfrin;
    dns_zonelist_t xfrin_in_progress;
    omu_uint32_t transfersin;
    omu_uint32_t transfersperns;
    unsigned int serialqueryrate;
    omu_uint32_t iolimit;
    omu_uint32_t ioactive;       // tickets out, granted or waiting
    omu_uint32_t iogranted;      // tickets holding a turn
    dns_iolist_t high;
    dns_iolist_t low;
    struct dns_unreachable unreachable[DNS_ZONEMGR_UNREACHABLE];
};

struct dns_load {
    unsigned int magic;          // DNS_LOAD_MAGIC
    omu_mem_t *mctx;             // attached
    dns_zone_t *zone;            // internal reference
    dns_db_t *db;                // the database being filled
    omu_time_t loadtime;         // recorded on success
    dns_rdatacallbacks_t callbacks;
};

// ---- Locks and flags ----

#define LOCK_ZONE(z)              \
    do {                          \
        LOCK(&(z)->lock);         \
        INSIST(!(z)->locked);     \
        (z)->locked = true;       \
    } while (0)
#define UNLOCK_ZONE(z)            \
    do {                          \
        INSIST((z)->locked);      \
        (z)->locked = false;      \
        UNLOCK(&(z)->lock);       \
    } while (0)
#define LOCKED_ZONE(z) ((z)->locked)

#define DNS_ZONE_FLAG(z, f) (((z)->flags.load(std::memory_order_relaxed) & (f)) != 0)
#define DNS_ZONE_SETFLAG(z, f) ((void)(z)->flags.fetch_or((f), std::memory_order_relaxed))
#define DNS_ZONE_CLRFLAG(z, f) ((void)(z)->flags.fetch_and(~(f), std::memory_order_relaxed))
#define DNS_ZONE_OPTION(z, o) (((z)->options.load(std::memory_order_relaxed) & (o)) != 0)
#define DNS_ZONEKEY_OPTION(z, o) (((z)->keyopts & (o)) != 0)

// ---- The zone clock ----

// Reads "now" for every zone decision; tests replace it so that due times
// can be checked without waiting.
typedef omu_result_t (*dns__zone_clock_t)(omu_time_t *now);
void dns__zone_setclock(dns__zone_clock_t clock);  // null restores the system clock
void zone_now(omu_time_t *now);                    // a clock failure is fatal

// The epoch test and "t1 earlier than t2" in one place.
inline bool zone_timeset(const omu_time_t *t) { return !omu_time_isepoch(t); }
inline bool zone_earlier(const omu_time_t *a, const omu_time_t *b) {
    return omu_time_compare(a, b) < 0;
}
// now + seconds; on overflow logs "epoch approaching: upgrade required:
// now + %s failed" with `what` and adds half the interval.
void zone_addseconds(dns_zone_t *zone, const omu_time_t *now, omu_uint32_t seconds,
                     const char *what, omu_time_t *result);

// ---- The object (zone.cc) ----

// A zone table took (mounted) or is about to drop (unmounted) its
// reference on the zone: from the first mount to the last unmount the
// zone's external references count per thread (zt.cc calls these).
void zone_erefs_mounted(dns_zone_t *zone);
void zone_erefs_unmounted(dns_zone_t *zone);
// The external references: exact while no table holds the zone, and at
// least 1 while one does.
unsigned int zone_erefs_current(dns_zone_t *zone);
void zone_iattach(dns_zone_t *source, dns_zone_t **target);
void zone_idetach(dns_zone_t **zonep);
omu_boolean_t exit_check(dns_zone_t *zone);
void zone_free(dns_zone_t *zone);
void zone_debuglog(dns_zone_t *zone, const char *me, int debuglevel, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void notify_log(dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void inc_stats(dns_zone_t *zone, omu_statscounter_t counter);
unsigned int message_count(dns_message_t *msg, dns_section_t section, dns_rdatatype_t type);
[[nodiscard]] omu_result_t dns_zone_setstring(dns_zone_t *zone, char **field, const char *value);
// Rebuild the cached log texts after a class, origin or view change.
void zone_rebuildnames(dns_zone_t *zone);
void zone_shutdown(omu_task_t *task, omu_event_t *event);

// ---- Settings (zone_settings.cc) ----

omu_boolean_t zone_isdynamic(dns_zone_t *zone);

// ---- Journal write (zone_update.cc); the change helpers are in
// <dns/diff.h> ----

[[nodiscard]] omu_result_t zone_journal(dns_zone_t *zone, dns_diff_t *diff, const char *caller);

// ---- Integrity checks (zone_check.cc) ----

omu_boolean_t integrity_checks(dns_zone_t *zone, dns_db_t *db);
omu_boolean_t zone_check_mx(dns_zone_t *zone, dns_db_t *db, dns_name_t *name, dns_name_t *owner);
omu_boolean_t zone_check_srv(dns_zone_t *zone, dns_db_t *db, dns_name_t *name, dns_name_t *owner);
omu_boolean_t zone_check_glue(dns_zone_t *zone, dns_db_t *db, dns_name_t *name,
                              dns_name_t *owner);
omu_boolean_t zone_check_dup(dns_zone_t *zone, dns_db_t *db);
// Both of the above in one walk over the database (as post-load runs them).
void zone_check_db(dns_zone_t *zone, dns_db_t *db, omu_boolean_t integrity, omu_boolean_t dup,
                   omu_boolean_t *intok, omu_boolean_t *dupok);
omu_boolean_t zone_rrset_check_dup(dns_zone_t *zone, dns_name_t *owner, dns_rdataset_t *rdataset);
void zone_check_dnskeys(dns_zone_t *zone, dns_db_t *db);
omu_boolean_t zone_check_ns(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, omu_boolean_t logit);
[[nodiscard]] omu_result_t zone_count_ns_rr(dns_zone_t *zone, dns_db_t *db, dns_dbnode_t *node,
                                            dns_dbversion_t *version, unsigned int *nscount,
                                            unsigned int *errors, omu_boolean_t logit);

// ---- Timer and duties (zone_timer.cc) ----

void zone_settimer(dns_zone_t *zone, omu_time_t *now);
void zone_timer(omu_task_t *task, omu_event_t *event);
void zone_maintenance(dns_zone_t *zone);
void cancel_refresh(dns_zone_t *zone);
void zone_expire(dns_zone_t *zone);

// ---- Dump and unload (zone_dump.cc) ----

void zone_needdump(dns_zone_t *zone, unsigned int delay);
omu_boolean_t was_dumping(dns_zone_t *zone);
[[nodiscard]] omu_result_t zone_dump(dns_zone_t *zone, omu_boolean_t compact);
void zone_unload(dns_zone_t *zone);

// ---- Post-load (zone_postload.cc) ----

[[nodiscard]] omu_result_t zone_postload(dns_zone_t *zone, dns_db_t *db, omu_time_t loadtime,
                                         omu_result_t result);
[[nodiscard]] omu_result_t zone_get_from_db(dns_zone_t *zone, dns_db_t *db, unsigned int *nscount,
                                            unsigned int *soacount, omu_uint32_t *serial,
                                            omu_uint32_t *refresh, omu_uint32_t *retry,
                                            omu_uint32_t *expire, omu_uint32_t *minimum,
                                            unsigned int *errors);
[[nodiscard]] omu_result_t check_nsec3param(dns_zone_t *zone, dns_db_t *db);
void set_resigntime(dns_zone_t *zone);

// ---- Watching master files for changes (zone_filewatch.cc) ----

struct zone_filewatch;
// Watches the file at path and takes its identity (time to the
// nanosecond, size, inode), in that order. Null when that cannot be done
// now (try again next time); a watch that is not armed when the path
// cannot be watched reliably as it stands (a relative path, a link on it,
// a file system that does not report every change): such a file is
// stat'ed every time, and not tried again while the zone's file is path.
zone_filewatch *zone_filewatch_arm(const char *path);
// Whether a zone holding fw for its file path should arm it anew.
bool zone_filewatch_retry(const zone_filewatch *fw, const char *path);
bool zone_filewatch_armed(const zone_filewatch *fw);
void zone_filewatch_identity(const zone_filewatch *fw, omu_time_t *mtime, omu_uint64_t *size,
                             omu_uint64_t *ino);
// True only when fw watches path, its identity is the one given and
// nothing on the file or its path changed since it was taken.
bool zone_filewatch_unchanged(const zone_filewatch *fw, const char *path,
                              const omu_time_t *mtime, omu_uint64_t size, omu_uint64_t ino);
void zone_filewatch_free(zone_filewatch **fwp);

// ---- Loading (zone_load.cc) ----

[[nodiscard]] omu_result_t zone_load(dns_zone_t *zone, unsigned int flags);
unsigned int get_master_options(dns_zone_t *zone);

// ---- Database replacement and load completion (zone_replace.cc) ----

[[nodiscard]] omu_result_t zone_replacedb(dns_zone_t *zone, dns_db_t *db, omu_boolean_t dump);
void zone_attachdb(dns_zone_t *zone, dns_db_t *db);
void zone_detachdb(dns_zone_t *zone);
// Replaces zone->db (or sets it) with db in one step (dblock held).
void zone_swapdb(dns_zone_t *zone, dns_db_t *db);
// Puts db in place of zone->db (dblock held) and returns the database it
// replaces, or null. The caller's reference on db passes to the zone, the
// zone's reference on the old one to the caller; once this returns, no
// reader of dns_zone_getdb is still about to attach the old one.
dns_db_t *zone_publishdb(dns_zone_t *zone, dns_db_t *db);
// The current database attached to *dbp without dblock, or null when the
// zone has none.
void zone_readdb(dns_zone_t *zone, dns_db_t **dbp);
void zone_loaddone(void *arg, omu_result_t result);

// ---- The manager's share (zonemgr.cc) ----

[[nodiscard]] omu_result_t zonemgr_getio(dns_zonemgr_t *zmgr, omu_boolean_t high,
                                         omu_task_t *task, omu_taskaction_t action, void *arg,
                                         dns_io_t **iop);
void zonemgr_putio(dns_io_t **iop);
void zonemgr_cancelio(dns_io_t *io);
void zone_saveunique(dns_zone_t *zone, const char *path, const char *templat);

// ---- Transfers in (zonemgr.cc, zone_xfr.cc) ----

inline constexpr omu_eventtype_t DNS_EVENT_ZONESTARTXFRIN = 0x40019;  // transfer quota granted
// With the manager's write lock held: the zone (waiting) starts when the
// total and per-primary quotas allow. Success, OMU_R_QUOTA or
// OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t zmgr_start_xfrin_ifquota(dns_zonemgr_t *zmgr, dns_zone_t *zone);
// With the manager's write lock held: walks the waiting list; without
// `multi` it stops after the first zone started.
void zmgr_resume_xfrs(dns_zonemgr_t *zmgr, omu_boolean_t multi);
// The transfer-start event's action (on the zone's task).
void got_transfer_quota(omu_task_t *task, omu_event_t *event);
// The transfer's completion, also called when its start failed.
void zone_xfrdone(dns_zone_t *zone, omu_result_t result);

// ---- What the zone asks of its view and the resolver ----
//
// The resolver's EDNS size (dns_resolver_getudpsize, <dns/resolver.h>)
// goes into the zone's own SOA queries.
//
// The zone finds the TSIG keys of its primaries and NOTIFY targets through
// the view (dns_view_gettsig, dns_view_getpeertsig); it calls them through
// these pointers, which tests point at key tables of their own.
extern omu_result_t (*zone__gettsig)(dns_view_t *view, const dns_name_t *keyname,
                                     dns_tsigkey_t **keyp);
extern omu_result_t (*zone__getpeertsig)(dns_view_t *view, const omu_netaddr_t *peeraddr,
                                         dns_tsigkey_t **keyp);
// The NOTIFY targets' addresses come from the view's address database
// (dns_adb_createfind and its partners) through these pointers, which
// tests point at address tables of their own.
extern omu_result_t (*zone__adb_createfind)(dns_adb_t *adb, omu_task_t *task,
                                            omu_taskaction_t action, void *arg, dns_name_t *name,
                                            dns_name_t *qname, dns_rdatatype_t qtype,
                                            unsigned int options, omu_stdtime_t now,
                                            dns_name_t *target, omu_uint16_t port,
                                            dns_adbfind_t **findp);
extern void (*zone__adb_cancelfind)(dns_adbfind_t *find);
extern void (*zone__adb_destroyfind)(dns_adbfind_t **findp);

// Response codes the zone's queries and NOTIFYs act on (RFC 1035, 2136).
inline constexpr dns_rcode_t ZONE_RCODE_NOERROR = 0;
inline constexpr dns_rcode_t ZONE_RCODE_FORMERR = 1;
inline constexpr dns_rcode_t ZONE_RCODE_SERVFAIL = 2;
inline constexpr dns_rcode_t ZONE_RCODE_NOTIMP = 4;
inline constexpr dns_rcode_t ZONE_RCODE_REFUSED = 5;

// ---- Refresh by SOA query (zone_refresh.cc) ----

inline constexpr omu_eventtype_t DNS_EVENT_ZONESOAQUERY = 0x40018;  // a queued SOA query released
void queue_soa_query(dns_zone_t *zone);
void soa_query(omu_task_t *task, omu_event_t *event);
[[nodiscard]] omu_result_t create_query(dns_zone_t *zone, dns_rdatatype_t rdtype,
                                        dns_message_t **messagep);
[[nodiscard]] omu_result_t add_opt(dns_message_t *message, omu_uint16_t udpsize,
                                   omu_boolean_t reqnsid);
// What the view says about querying the primary at masterip, for the SOA
// and the stub's NS queries alike: *reqnsid starts from the view; a peer
// entry for the address may mark the zone as not speaking EDNS, set
// zone->sourceaddr (*have_xfrsource then becomes true), and give the UDP
// size (the resolver's, then the entry's own) and NSID request. What the
// entry does not say leaves the caller's values as they were. Zone locked.
void zone_peersettings(dns_zone_t *zone, const omu_netaddr_t *masterip, omu_uint16_t *udpsize,
                       omu_boolean_t *reqnsid, bool *have_xfrsource);
// Adds the OPT record to a query unless the primary is marked as not
// speaking EDNS; a failure only costs the option, with a debug line under
// the caller's name me. Zone locked.
void zone_queryopt(dns_zone_t *zone, dns_message_t *message, omu_uint16_t udpsize,
                   omu_boolean_t reqnsid, const char *me);
void refresh_callback(omu_task_t *task, omu_event_t *event);
// The serial of an SOA record, read only when its data is long enough to
// hold the five timer fields: false otherwise.
omu_boolean_t zone_soaserial(dns_rdata_t *rdata, omu_uint32_t *serialp);
// The serial of the zone's database, for callers that hold the zone lock.
[[nodiscard]] omu_result_t zone_dbserial(dns_zone_t *zone, omu_uint32_t *serialp);
// The text of a response code for a log line ("%.*s" with *len), the
// number where the buffer cannot take the mnemonic.
void zone_rcodetext(dns_rcode_t rcode, char *buf, size_t size, int *len);
// Advances curmaster at least once and past every primary already marked
// as answered, for the next try of a refresh (zone locked).
void zone_nextmaster(dns_zone_t *zone);
// Puts the zone on its manager's list of zones waiting for a transfer in
// (one internal reference held until the transfer's completion) and starts
// it when the quotas allow (zone_xfr.cc).
void queue_xfrin(dns_zone_t *zone);
// Takes a zone still waiting off that list, dropping the list's reference
// (zone locked).
void zone_unqueue_xfrin(dns_zone_t *zone);

// ---- Stub zones (zone_stub.cc) ----

typedef struct dns_stub dns_stub_t;
void ns_query(dns_zone_t *zone, dns_rdataset_t *soardataset, dns_stub_t *stub);
void stub_callback(omu_task_t *task, omu_event_t *event);
[[nodiscard]] omu_result_t save_nsrrset(dns_message_t *message, dns_name_t *name, dns_db_t *db,
                                        dns_dbversion_t *version);

// ---- Outgoing NOTIFY (zone_notify.cc) ----

inline constexpr omu_eventtype_t DNS_EVENT_NOTIFYSENDTOADDR = 0x40017;  // a NOTIFY released
inline constexpr unsigned int DNS_NOTIFY_NOSOA = 0x1U;
void zone_notify(dns_zone_t *zone, omu_time_t *now);
void notify_done(omu_task_t *task, omu_event_t *event);
// Cancels the lookups and requests of every outgoing NOTIFY (zone locked).
void zone_cancelnotifies(dns_zone_t *zone);

// ---- Key maintenance (zone_rekey.cc) ----

// The key maintenance pass of a master zone (called without the zone
// lock): the DNSKEY set made to match the key directory and the keys'
// timing, the change signed, journalled and its signing queued, and
// refreshkeytime set to the next key event (the epoch when none), or an
// hour on after any failure.
void zone_rekey(dns_zone_t *zone);

// ---- The managed-keys zone (zone_keyzone.cc, zone_keyfetch.cc) ----
//
// Every operation on the secure roots is applied to each view of the list
// that `view` belongs to. Callers hold the zone lock unless noted.

// After a key zone's load: drops the records of trust points no longer
// managed, loads the others into the secure roots and gives managed keys
// without records new ones, due for refresh at once.
[[nodiscard]] omu_result_t sync_keyzone(dns_zone_t *zone, dns_db_t *db);
// An SOA with all numbers 0 for a key zone that starts empty.
[[nodiscard]] omu_result_t add_soa(dns_zone_t *zone, dns_db_t *db);
// A key zone whose file failed to load: the file (and journal) moved aside
// with the reset logged, and *dbp a fresh database holding only the SOA.
[[nodiscard]] omu_result_t keyzone_loadfailed(dns_zone_t *zone, omu_result_t loadresult,
                                              dns_db_t **dbp);
[[nodiscard]] omu_result_t create_keydata(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                          dns_diff_t *diff, dns_keytable_t *keytable,
                                          dns_keynode_t **keynodep, omu_boolean_t *changed);
[[nodiscard]] omu_result_t delete_keydata(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                          dns_name_t *name, dns_rdataset_t *rdataset);
void load_secroots(dns_zone_t *zone, dns_name_t *name, dns_rdataset_t *rdataset);
void trust_key(dns_view_t *view, const dns_name_t *keyname, dns_rdata_dnskey_t *dnskey,
               omu_mem_t *mctx);
void untrust_key(dns_view_t *view, const dns_name_t *keyname, omu_mem_t *mctx,
                 dns_rdata_dnskey_t *dnskey);
void fail_secure(dns_view_t *view, const dns_name_t *keyname);
[[nodiscard]] omu_result_t compute_tag(const dns_name_t *name, dns_rdata_dnskey_t *dnskey,
                                       omu_mem_t *mctx, dns_keytag_t *tag);
// Moves refreshkeytime to this key's next event when that comes sooner
// (or the time held is stale) and re-arms the timer.
void set_refreshkeytimer(dns_zone_t *zone, dns_rdata_keydata_t *key, omu_uint32_t now);
// Record data of a DNSKEY or KEYDATA structure in the caller's buffer.
[[nodiscard]] omu_result_t dnskey_rdata(dns_rdata_dnskey_t *dnskey, unsigned char *buf,
                                        unsigned int size, dns_rdata_t *rdata);
[[nodiscard]] omu_result_t keydata_rdata(dns_zone_t *zone, dns_rdata_keydata_t *keydata,
                                         unsigned char *buf, unsigned int size,
                                         dns_rdata_t *rdata);

// The managed-key refresh (called without the zone lock, on the zone's
// task): records past their remove hold-down deleted, and a DNSKEY fetch
// started for every trust point with a record due.
void zone_refreshkeys(dns_zone_t *zone);
// The fetch's completion (event DNS_EVENT_FETCHDONE on the zone's task).
void keyfetch_done(omu_task_t *task, omu_event_t *event);
// The key fetch goes to the view's resolver through these pointers, which
// tests point at a fetch of their own.
extern omu_result_t (*zone__createfetch)(dns_resolver_t *res, const dns_name_t *name,
                                         dns_rdatatype_t type, const dns_name_t *domain,
                                         dns_rdataset_t *nameservers,
                                         dns_forwarders_t *forwarders, unsigned int options,
                                         omu_task_t *task, omu_taskaction_t action, void *arg,
                                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                         dns_fetch_t **fetchp);
extern void (*zone__destroyfetch)(dns_fetch_t **fetchp);
