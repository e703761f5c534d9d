// The zone object: one authoritative zone of one class with its database,
// files, settings, maintenance times and server lists; loading with
// integrity checks and journal roll-forward, dumps, unload, the
// maintenance timer, and the zone manager that gives zones their tasks,
// timers, disk-I/O turns and the unreachable-primary cache.
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstdio>

typedef struct dns_zone dns_zone_t;
typedef struct dns_zonemgr dns_zonemgr_t;
typedef struct dns_acl dns_acl_t;
typedef struct dns_ssutable dns_ssutable_t;

inline constexpr uint32_t DNS_ZONE_MAGIC = OMU_MAGIC('Z', 'O', 'N', 'E');
inline constexpr uint32_t DNS_ZONEMGR_MAGIC = OMU_MAGIC('Z', 'm', 'g', 'r');
#define DNS_ZONE_VALID(z) OMU_MAGIC_VALID(z, DNS_ZONE_MAGIC)
#define DNS_ZONEMGR_VALID(z) OMU_MAGIC_VALID(z, DNS_ZONEMGR_MAGIC)

// Event types of the zone and its manager (DNS library class 4).
inline constexpr omu_eventtype_t DNS_EVENT_ZONECONTROL = 0x40011;  // starts the shutdown
inline constexpr omu_eventtype_t DNS_EVENT_ZONEIOREADY = 0x4001D;  // an I/O turn granted

typedef enum {
    dns_zone_none = 0,
    dns_zone_master = 1,
    dns_zone_slave = 2,
    dns_zone_stub = 3,
    dns_zone_key = 4,
} dns_zonetype_t;

typedef enum {
    dns_notifytype_no = 0,
    dns_notifytype_yes = 1,
    dns_notifytype_explicit = 2,
    dns_notifytype_masteronly = 3,
} dns_notifytype_t;

// "check-names" severity.
typedef enum {
    dns_severity_ignore = 0,
    dns_severity_warn = 1,
    dns_severity_fail = 2,
} dns_severity_t;

// State flags (run-time state, under the zone lock).
inline constexpr unsigned int DNS_ZONEFLG_REFRESH = 0x00000001U;       // SOA check running
inline constexpr unsigned int DNS_ZONEFLG_NEEDDUMP = 0x00000002U;      // file older than db
inline constexpr unsigned int DNS_ZONEFLG_USEVC = 0x00000004U;         // next SOA query over TCP
inline constexpr unsigned int DNS_ZONEFLG_DUMPING = 0x00000008U;       // a dump is running
inline constexpr unsigned int DNS_ZONEFLG_HASINCLUDE = 0x00000010U;    // last load met $INCLUDE
inline constexpr unsigned int DNS_ZONEFLG_LOADED = 0x00000020U;        // has a loaded database
inline constexpr unsigned int DNS_ZONEFLG_EXITING = 0x00000040U;       // shutdown has begun
inline constexpr unsigned int DNS_ZONEFLG_EXPIRED = 0x00000080U;       // secondary expired
inline constexpr unsigned int DNS_ZONEFLG_NEEDREFRESH = 0x00000100U;   // refresh again after this one
inline constexpr unsigned int DNS_ZONEFLG_NEEDNOTIFY = 0x00000400U;    // NOTIFY is due
inline constexpr unsigned int DNS_ZONEFLG_NOMASTERS = 0x00001000U;     // refresh without primaries
inline constexpr unsigned int DNS_ZONEFLG_LOADING = 0x00002000U;       // a load is running
inline constexpr unsigned int DNS_ZONEFLG_HAVETIMERS = 0x00004000U;    // timers from the SOA
inline constexpr unsigned int DNS_ZONEFLG_FORCEXFER = 0x00008000U;     // next transfer forced
inline constexpr unsigned int DNS_ZONEFLG_NOREFRESH = 0x00010000U;     // dial-up: no timed refresh
inline constexpr unsigned int DNS_ZONEFLG_DIALNOTIFY = 0x00020000U;    // dial-up: NOTIFY on trigger
inline constexpr unsigned int DNS_ZONEFLG_DIALREFRESH = 0x00040000U;   // dial-up: refresh on trigger
inline constexpr unsigned int DNS_ZONEFLG_SHUTDOWN = 0x00080000U;      // shutdown complete
inline constexpr unsigned int DNS_ZONEFLG_NOIXFR = 0x00100000U;        // next transfer is full
inline constexpr unsigned int DNS_ZONEFLG_FLUSH = 0x00200000U;         // write the file now
inline constexpr unsigned int DNS_ZONEFLG_NOEDNS = 0x00400000U;        // query without EDNS
inline constexpr unsigned int DNS_ZONEFLG_USEALTXFRSRC = 0x00800000U;  // alternate sources
inline constexpr unsigned int DNS_ZONEFLG_SOABEFOREAXFR = 0x01000000U;  // SOA before AXFR
inline constexpr unsigned int DNS_ZONEFLG_NEEDCOMPACT = 0x02000000U;    // compact after dump
inline constexpr unsigned int DNS_ZONEFLG_REFRESHING = 0x04000000U;     // managed-key fetches
inline constexpr unsigned int DNS_ZONEFLG_THAW = 0x08000000U;           // load ends a freeze
inline constexpr unsigned int DNS_ZONEFLG_FIRSTXFR = 0x20000000U;       // first dump at once
inline constexpr unsigned int DNS_ZONEFLG_DROPJOURNAL = 0x40000000U;    // freeze: remove the journal
                                                                        // once the dump is in place

// Option bits (configuration).
inline constexpr unsigned int DNS_ZONEOPT_MANYERRORS = 0x00000010U;
inline constexpr unsigned int DNS_ZONEOPT_IXFRFROMDIFFS = 0x00000020U;
inline constexpr unsigned int DNS_ZONEOPT_NOMERGE = 0x00000040U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKNS = 0x00000080U;
inline constexpr unsigned int DNS_ZONEOPT_FATALNS = 0x00000100U;
inline constexpr unsigned int DNS_ZONEOPT_MULTIMASTER = 0x00000200U;
inline constexpr unsigned int DNS_ZONEOPT_USEALTXFRSRC = 0x00000400U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKNAMES = 0x00000800U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKNAMESFAIL = 0x00001000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKWILDCARD = 0x00002000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKMX = 0x00004000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKMXFAIL = 0x00008000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKINTEGRITY = 0x00010000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKSIBLING = 0x00020000U;
inline constexpr unsigned int DNS_ZONEOPT_NOCHECKNS = 0x00040000U;
inline constexpr unsigned int DNS_ZONEOPT_WARNMXCNAME = 0x00080000U;
inline constexpr unsigned int DNS_ZONEOPT_IGNOREMXCNAME = 0x00100000U;
inline constexpr unsigned int DNS_ZONEOPT_WARNSRVCNAME = 0x00200000U;
inline constexpr unsigned int DNS_ZONEOPT_IGNORESRVCNAME = 0x00400000U;
inline constexpr unsigned int DNS_ZONEOPT_UPDATECHECKKSK = 0x00800000U;
inline constexpr unsigned int DNS_ZONEOPT_TRYTCPREFRESH = 0x01000000U;
inline constexpr unsigned int DNS_ZONEOPT_NOTIFYTOSOA = 0x02000000U;
inline constexpr unsigned int DNS_ZONEOPT_NSEC3TESTZONE = 0x04000000U;
inline constexpr unsigned int DNS_ZONEOPT_SECURETOINSECURE = 0x08000000U;
inline constexpr unsigned int DNS_ZONEOPT_DNSKEYKSKONLY = 0x10000000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKDUPRR = 0x20000000U;
inline constexpr unsigned int DNS_ZONEOPT_CHECKDUPRRFAIL = 0x40000000U;

// Key-option bits ("auto-dnssec").
inline constexpr unsigned int DNS_ZONEKEY_ALLOW = 0x1U;
inline constexpr unsigned int DNS_ZONEKEY_MAINTAIN = 0x2U;
inline constexpr unsigned int DNS_ZONEKEY_CREATE = 0x4U;

// Zone statistics counters (indexes into the zone's counter set).
enum {
    dns_zonestatscounter_notifyoutv4 = 0,  // "NotifyOutv4"
    dns_zonestatscounter_notifyoutv6 = 1,  // "NotifyOutv6"
    dns_zonestatscounter_notifyinv4 = 2,   // "NotifyInv4"
    dns_zonestatscounter_notifyinv6 = 3,   // "NotifyInv6"
    dns_zonestatscounter_notifyrej = 4,    // "NotifyRej"
    dns_zonestatscounter_soaoutv4 = 5,     // "SOAOutv4"
    dns_zonestatscounter_soaoutv6 = 6,     // "SOAOutv6"
    dns_zonestatscounter_axfrreqv4 = 7,    // "AXFRReqv4"
    dns_zonestatscounter_axfrreqv6 = 8,    // "AXFRReqv6"
    dns_zonestatscounter_ixfrreqv4 = 9,    // "IXFRReqv4"
    dns_zonestatscounter_ixfrreqv6 = 10,   // "IXFRReqv6"
    dns_zonestatscounter_xfrsuccess = 11,  // "XfrSuccess"
    dns_zonestatscounter_xfrfail = 12,     // "XfrFail"
    dns_zonestatscounter_max = 13,
};
// The counters' report names and descriptions, by index.
extern const char *const dns_zonestats_names[dns_zonestatscounter_max];
extern const char *const dns_zonestats_descriptions[dns_zonestatscounter_max];

// Integrity-check hooks for names outside the zone (the checking tools
// install them; the daemon none). True means acceptable.
typedef omu_boolean_t (*dns_checkmxfunc_t)(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner);
typedef omu_boolean_t (*dns_checksrvfunc_t)(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner);
// a and aaaa carry glue found in the zone, or are null for an outside target.
typedef omu_boolean_t (*dns_checknsfunc_t)(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner,
                                           dns_rdataset_t *a, dns_rdataset_t *aaaa);
// Whether dstaddr is this server itself for the view and key.
typedef omu_boolean_t (*dns_isselffunc_t)(dns_view_t *view, dns_tsigkey_t *key,
                                          omu_sockaddr_t *srcaddr, omu_sockaddr_t *dstaddr,
                                          dns_rdataclass_t rdclass, void *arg);

// Every function asserts a valid zone (or manager); broken preconditions
// are fatal.

// ---- The object ----

// A new zone with one external reference in *zonep (null before).
// Results: success, "out of memory", a mutex or counter failure.
[[nodiscard]] omu_result_t dns_zone_create(dns_zone_t **zonep, omu_mem_t *mctx);
// External references. The last detach shuts a managed zone down on its
// task; a zone without a task is freed at once.
void dns_zone_attach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_detach(dns_zone_t **zonep);
// Internal references (for the zone's own pending work; the lock is taken).
void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_idetach(dns_zone_t **zonep);
omu_mem_t *dns_zone_getmctx(dns_zone_t *zone);
dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone);
// The name/class/view text into buf (length at least 2, always terminated).
void dns_zone_name(dns_zone_t *zone, char *buf, size_t length);
// The zone's log writers: "zone <name/class[/view]>: message" in category
// "general" (or the given one), module "dns/zone".
void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dns_zone_logc(dns_zone_t *zone, omu_logcategory_t *category, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Resets timer to fire once at now + maxtime seconds, or after idletime
// seconds (and 1 ns) without a touch. Results: the time addition's or the
// reset's.
[[nodiscard]] omu_result_t dns_timer_setidle(omu_timer_t *timer, unsigned int maxtime,
                                             unsigned int idletime, omu_boolean_t purge);

// ---- Identity ----

void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass);  // once
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone);
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type);  // once
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone);
// Results: success, "out of memory" (the zone then has no origin).
[[nodiscard]] omu_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin);
dns_name_t *dns_zone_getorigin(dns_zone_t *zone);
void dns_zone_setview(dns_zone_t *zone, dns_view_t *view);  // weak reference
dns_view_t *dns_zone_getview(dns_zone_t *zone);

// ---- Files and database ----

// The master file (text format) and, derived from it, the journal
// "<file>.jnl"; null clears both. Results: success, "out of memory".
[[nodiscard]] omu_result_t dns_zone_setfile(dns_zone_t *zone, const char *file);
[[nodiscard]] omu_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file,
                                             dns_masterformat_t format);
const char *dns_zone_getfile(dns_zone_t *zone);
[[nodiscard]] omu_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal);
const char *dns_zone_getjournal(dns_zone_t *zone);
// The database implementation words ("rbt" by default).
[[nodiscard]] omu_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc,
                                              const char *const *dbargv);
// A copy of the words, ended by a null pointer, in one block from mctx that
// the caller releases with one omu_mem_free; *argv must be null.
// Results: success, "out of memory".
[[nodiscard]] omu_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, omu_mem_t *mctx);
// Attaches the current database to *dbp: success or DNS_R_NOTLOADED.
[[nodiscard]] omu_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp);
// The zone's database at this moment (null when not loaded), not attached:
// only to compare with a database the caller holds, never to use.
dns_db_t *dns_zone_peekdb(dns_zone_t *zone);
// The current SOA serial: success, DNS_R_NOTLOADED, a lookup failure.
[[nodiscard]] omu_result_t dns_zone_getserial2(dns_zone_t *zone, omu_uint32_t *serialp);
omu_uint32_t dns_zone_getserial(dns_zone_t *zone);  // 0 when not loaded
void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache);
void dns_zone_settask(dns_zone_t *zone, omu_task_t *task);
void dns_zone_gettask(dns_zone_t *zone, omu_task_t **target);
// Replaces the database as a full transfer does (checks, differences,
// file and journal handling): success, DNS_R_BADZONE, OMU_R_RANGE, a
// lookup or journal failure; on failure the zone keeps its database.
[[nodiscard]] omu_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, omu_boolean_t dump);

// ---- Flags, options, small settings ----

void dns_zone_setflag(dns_zone_t *zone, unsigned int flags, omu_boolean_t value);
void dns_zone_setoption(dns_zone_t *zone, unsigned int option, omu_boolean_t value);
unsigned int dns_zone_getoptions(dns_zone_t *zone);
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, omu_boolean_t value);
unsigned int dns_zone_getkeyopts(dns_zone_t *zone);
void dns_zone_setnotifytype(dns_zone_t *zone, dns_notifytype_t notifytype);
void dns_zone_setupdatedisabled(dns_zone_t *zone, omu_boolean_t state);
omu_boolean_t dns_zone_getupdatedisabled(dns_zone_t *zone);
void dns_zone_setzeronosoattl(dns_zone_t *zone, omu_boolean_t state);
omu_boolean_t dns_zone_getzeronosoattl(dns_zone_t *zone);
void dns_zone_setchecknames(dns_zone_t *zone, dns_severity_t severity);
dns_severity_t dns_zone_getchecknames(dns_zone_t *zone);
void dns_zone_setjournalsize(dns_zone_t *zone, omu_int32_t size);
omu_int32_t dns_zone_getjournalsize(dns_zone_t *zone);
void dns_zone_setmaxxfrin(dns_zone_t *zone, omu_uint32_t maxxfrin);
omu_uint32_t dns_zone_getmaxxfrin(dns_zone_t *zone);
void dns_zone_setmaxxfrout(dns_zone_t *zone, omu_uint32_t maxxfrout);
omu_uint32_t dns_zone_getmaxxfrout(dns_zone_t *zone);
void dns_zone_setidlein(dns_zone_t *zone, omu_uint32_t idlein);  // 0 means 3600
omu_uint32_t dns_zone_getidlein(dns_zone_t *zone);
void dns_zone_setidleout(dns_zone_t *zone, omu_uint32_t idleout);
omu_uint32_t dns_zone_getidleout(dns_zone_t *zone);
void dns_zone_setminrefreshtime(dns_zone_t *zone, omu_uint32_t val);  // above 0
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, omu_uint32_t val);
void dns_zone_setminretrytime(dns_zone_t *zone, omu_uint32_t val);
void dns_zone_setmaxretrytime(dns_zone_t *zone, omu_uint32_t val);
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx);
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv);
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns);
void dns_zone_setstats(dns_zone_t *zone, omu_stats_t *stats);
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg);
void dns_zone_setnotifydelay(dns_zone_t *zone, omu_uint32_t delay);
omu_uint32_t dns_zone_getnotifydelay(dns_zone_t *zone);
[[nodiscard]] omu_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory);
const char *dns_zone_getkeydirectory(dns_zone_t *zone);
void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table);
void dns_zone_setsigvalidityinterval(dns_zone_t *zone, omu_uint32_t interval);
omu_uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone);
void dns_zone_setsigresigninginterval(dns_zone_t *zone, omu_uint32_t interval);
omu_uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone);
void dns_zone_setsignatures(dns_zone_t *zone, omu_uint32_t signatures);
void dns_zone_setnodes(dns_zone_t *zone, omu_uint32_t nodes);
void dns_zone_setprivatetype(dns_zone_t *zone, dns_rdatatype_t type);
dns_rdatatype_t dns_zone_getprivatetype(dns_zone_t *zone);
// Dial-up modes: 0 no, 1 yes, 2 notify, 3 notify-passive, 4 refresh, 5 passive.
void dns_zone_setdialup(dns_zone_t *zone, unsigned int dialup);

// ---- Source addresses (copied; getters return the zone's copy) ----

omu_result_t dns_zone_setxfrsource4(dns_zone_t *zone, const omu_sockaddr_t *xfrsource);
omu_sockaddr_t *dns_zone_getxfrsource4(dns_zone_t *zone);
omu_result_t dns_zone_setxfrsource6(dns_zone_t *zone, const omu_sockaddr_t *xfrsource);
omu_sockaddr_t *dns_zone_getxfrsource6(dns_zone_t *zone);
omu_result_t dns_zone_setaltxfrsource4(dns_zone_t *zone, const omu_sockaddr_t *xfrsource);
omu_sockaddr_t *dns_zone_getaltxfrsource4(dns_zone_t *zone);
omu_result_t dns_zone_setaltxfrsource6(dns_zone_t *zone, const omu_sockaddr_t *xfrsource);
omu_sockaddr_t *dns_zone_getaltxfrsource6(dns_zone_t *zone);
omu_result_t dns_zone_setnotifysrc4(dns_zone_t *zone, const omu_sockaddr_t *notifysrc);
omu_sockaddr_t *dns_zone_getnotifysrc4(dns_zone_t *zone);
omu_result_t dns_zone_setnotifysrc6(dns_zone_t *zone, const omu_sockaddr_t *notifysrc);
omu_sockaddr_t *dns_zone_getnotifysrc6(dns_zone_t *zone);

// ---- Server lists ----

// Replaces the primaries and their optional TSIG key names (keynames null,
// or count entries of which any may be null). An identical list changes
// nothing. Results: success, "out of memory" (no primaries left).
[[nodiscard]] omu_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone,
                                                       const omu_sockaddr_t *masters,
                                                       dns_name_t **keynames, omu_uint32_t count);
[[nodiscard]] omu_result_t dns_zone_setmasters(dns_zone_t *zone, const omu_sockaddr_t *masters,
                                               omu_uint32_t count);
// Results: success, "out of memory" (the list left empty).
[[nodiscard]] omu_result_t dns_zone_setalsonotify(dns_zone_t *zone, const omu_sockaddr_t *notify,
                                                  omu_uint32_t count);

// ---- Access-control lists (attached) ----

void dns_zone_setnotifyacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setqueryacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setqueryonacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setupdateacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setforwardacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setxfracl(dns_zone_t *zone, dns_acl_t *acl);
dns_acl_t *dns_zone_getnotifyacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryonacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getupdateacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getforwardacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getxfracl(dns_zone_t *zone);
void dns_zone_clearnotifyacl(dns_zone_t *zone);
void dns_zone_clearqueryacl(dns_zone_t *zone);
void dns_zone_clearqueryonacl(dns_zone_t *zone);
void dns_zone_clearupdateacl(dns_zone_t *zone);
void dns_zone_clearforwardacl(dns_zone_t *zone);
void dns_zone_clearxfracl(dns_zone_t *zone);

// ---- Loading ----

// Loads the master file when it changed. Results: success (also a loaded
// dynamic secondary, a secondary without a file yet), DNS_R_CONTINUE (an
// incremental load runs), DNS_R_UPTODATE, DNS_R_DYNAMIC (a loaded master
// that takes updates), DNS_R_NOMASTERFILE, DNS_R_BADZONE, the loader's and
// the journal's failures.
[[nodiscard]] omu_result_t dns_zone_load(dns_zone_t *zone);
// The same, but a zone with a file that has been loaded before is left alone.
[[nodiscard]] omu_result_t dns_zone_loadnew(dns_zone_t *zone);
// Reloads a frozen master and lets updates in again when the load worked.
[[nodiscard]] omu_result_t dns_zone_loadandthaw(dns_zone_t *zone);

// ---- Dump and unload ----

// Schedules a dump about 900 s from now and recomputes the re-signing time.
void dns_zone_markdirty(dns_zone_t *zone);
// Writes the file now: success, OMU_R_ALREADYRUNNING, DNS_R_NOTLOADED,
// DNS_R_NOMASTERFILE, the dumper's failure.
[[nodiscard]] omu_result_t dns_zone_dump(dns_zone_t *zone);
// Writes the file now when it is out of date: as dns_zone_dump; success
// when there is nothing to write.
[[nodiscard]] omu_result_t dns_zone_flush(dns_zone_t *zone);
// The current version to an open stream: success, DNS_R_NOTLOADED, the
// dumper's failure.
[[nodiscard]] omu_result_t dns_zone_dumptostream2(dns_zone_t *zone, FILE *fd,
                                                  dns_masterformat_t format,
                                                  const dns_master_style_t *style);
[[nodiscard]] omu_result_t dns_zone_dumptostream(dns_zone_t *zone, FILE *fd);
[[nodiscard]] omu_result_t dns_zone_fulldumptostream(dns_zone_t *zone, FILE *fd);
// Drops the database (flags LOADED and NEEDDUMP cleared).
void dns_zone_unload(dns_zone_t *zone);

// ---- Maintenance ----

// Re-arms the timer from now, so that due work runs.
void dns_zone_maintenance(dns_zone_t *zone);
// Starts an SOA check of a secondary or stub zone.
void dns_zone_refresh(dns_zone_t *zone);
// Asks for NOTIFY messages to the zone's slaves: the next maintenance at
// or after the NOTIFY time sends them.
void dns_zone_notify(dns_zone_t *zone);
// Whether the zone accepts a NOTIFY from `from`: success (accepted,
// ignored by a master zone, or up to date), DNS_R_FORMERR (no question, or
// an SOA whose serial cannot be read), DNS_R_NOTIMP (not this zone's SOA),
// DNS_R_REFUSED (sender neither a primary nor allowed by allow-notify).
[[nodiscard]] omu_result_t dns_zone_notifyreceive(dns_zone_t *zone, omu_sockaddr_t *from,
                                                  dns_message_t *msg);
// Expires the zone: its data is dropped, timers back to the defaults.
void dns_zone_expire(dns_zone_t *zone);
// The apex NS count of a version and the number of in-zone targets without
// addresses: success or a lookup failure.
[[nodiscard]] omu_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db,
                                            dns_dbversion_t *version, omu_uint32_t *numns,
                                            omu_uint32_t *errors);

// ---- The zone manager ----

// A manager with one reference: its task pool (8 tasks), its own task
// "zmgr" and the rate limiter of SOA queries and NOTIFY messages.
// Results: success, "out of memory", a task, timer or lock failure.
[[nodiscard]] omu_result_t dns_zonemgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                              omu_timermgr_t *timermgr,
                                              omu_socketmgr_t *socketmgr, dns_zonemgr_t **zmgrp);
void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target);
void dns_zonemgr_detach(dns_zonemgr_t **zmgrp);
// Stops the rate limiter and destroys the tasks; frees nothing else.
void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr);
// Gives the zone a task and an inactive timer and lists it: success or the
// timer's failure.
[[nodiscard]] omu_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
// Re-arms every managed zone's timer from now. Returns success.
omu_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr);
// Iterate the managed zones: success, or OMU_R_NOMORE with a null result.
[[nodiscard]] omu_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first);
[[nodiscard]] omu_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next);
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value);
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr);
void dns_zonemgr_setiolimit(dns_zonemgr_t *zmgr, omu_uint32_t iolimit);  // above 0
omu_uint32_t dns_zonemgr_getiolimit(dns_zonemgr_t *zmgr);
// Whether the primary/source pair was found unreachable within 600 s.
omu_boolean_t dns_zonemgr_unreachable(dns_zonemgr_t *zmgr, omu_sockaddr_t *remote,
                                      omu_sockaddr_t *local, omu_time_t *now);
void dns_zonemgr_unreachableadd(dns_zonemgr_t *zmgr, omu_sockaddr_t *remote,
                                omu_sockaddr_t *local, omu_time_t *now);

// ---- Update forwarding, signing requests, key maintenance ----

typedef struct dns_rdata_nsec3param dns_rdata_nsec3param_t;

// How a forwarded update ended: success with the master's parsed answer
// (the callee owns it and destroys it), or a failure and no answer.
typedef void (*dns_updatecallback_t)(void *arg, omu_result_t result, dns_message_t *answer);

// Sends the received update msg, byte for byte, over TCP to the zone's
// masters in order until one answers NOERROR, NXDOMAIN, REFUSED, YXDOMAIN,
// YXRRSET or NXRRSET; callback then runs once on the zone's task, with
// success and that answer, or with the last failure (OMU_R_NOMORE after
// the last master). No signature is added: a master trusting our address
// trusts every client we forward for. Results: success (the callback will
// run); otherwise nothing was sent and the callback will not run:
// OMU_R_NOMEMORY, OMU_R_UNEXPECTEDEND (msg has no received wire form),
// OMU_R_NOMORE (no masters), OMU_R_NOTIMPLEMENTED (a master neither IPv4
// nor IPv6), OMU_R_CANCELED (the zone is going or has no view, request
// manager or task), or the request manager's failure.
[[nodiscard]] omu_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                                  dns_updatecallback_t callback,
                                                  void *callback_arg);

// Queues signing the zone with the key (or, with deleteit, removing its
// signatures). Results: success (also for a request already queued),
// OMU_R_NOMEMORY, OMU_R_NOTFOUND (no database), an iterator failure.
[[nodiscard]] omu_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm,
                                                omu_uint16_t keyid, omu_boolean_t deleteit);
// Queues building (or, by its flags, removing) one NSEC3 chain. Results:
// those of the chain request: success, OMU_R_NOMEMORY, OMU_R_NOTFOUND,
// an iterator failure.
[[nodiscard]] omu_result_t dns_zone_addnsec3chain(dns_zone_t *zone,
                                                  dns_rdata_nsec3param_t *nsec3param);
// Makes the key maintenance pass of a master zone with a task due now.
void dns_zone_rekey(dns_zone_t *zone);

// ---- Settings with logic ----

typedef enum {
    dns_dialuptype_no = 0,
    dns_dialuptype_yes = 1,
    dns_dialuptype_notify = 2,
    dns_dialuptype_notifypassive = 3,
    dns_dialuptype_refresh = 4,
    dns_dialuptype_passive = 5,
} dns_dialuptype_t;

// The dial-up heartbeat: NOTIFY messages when the mode asks for them, and
// a refresh of a secondary or stub zone when it asks for that.
void dns_zone_dialup(dns_zone_t *zone);
// Forces a full transfer from the masters, completed even when the
// master's serial is not newer; a master zone is left alone.
void dns_zone_forcereload(dns_zone_t *zone);
omu_boolean_t dns_zone_isforced(dns_zone_t *zone);
// Kept for callers of the older interface: always OMU_R_NOTIMPLEMENTED.
[[nodiscard]] omu_result_t dns_zone_setstatistics(dns_zone_t *zone, omu_boolean_t on);
// Always null (see dns_zone_setstats).
omu_uint64_t *dns_zone_getstatscounters(dns_zone_t *zone);
// Switches counting of requests by type on (stats given) or off (null).
void dns_zone_setrequeststats(dns_zone_t *zone, omu_stats_t *stats);
// The request counters while counting is on, else null. Checks nothing.
omu_stats_t *dns_zone_getrequeststats(dns_zone_t *zone);
// Attaches the zone's update policy to *table (which must be null), or
// leaves it null when the zone has none.
void dns_zone_getssutable(dns_zone_t *zone, dns_ssutable_t **table);
// "check-names" for one record of a transfer or update: success, or with
// failures fatal DNS_R_BADOWNERNAME or DNS_R_BADNAME (each logged).
[[nodiscard]] omu_result_t dns_zone_checknames(dns_zone_t *zone, dns_name_t *name,
                                               dns_rdata_t *rdata);

// ---- Transfers in: quotas and counts ----

// Starts as many waiting transfers as the quotas allow. Returns success.
omu_result_t dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr);
// Transfers running at once in total (10 at creation) and from one primary
// (2 at creation, unless the primary's server entry says otherwise).
void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, omu_uint32_t value);
omu_uint32_t dns_zonemgr_getttransfersin(dns_zonemgr_t *zmgr);
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, omu_uint32_t value);
omu_uint32_t dns_zonemgr_getttransfersperns(dns_zonemgr_t *zmgr);
// Zones counted by state for the status report.
inline constexpr int DNS_ZONESTATE_XFERRUNNING = 1;   // "xfers running"
inline constexpr int DNS_ZONESTATE_XFERDEFERRED = 2;  // "xfers deferred"
inline constexpr int DNS_ZONESTATE_SOAQUERY = 3;      // "soa queries in progress"
inline constexpr int DNS_ZONESTATE_ANY = 4;           // "number of zones"
unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state);
