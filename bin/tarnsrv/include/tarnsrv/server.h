// The daemon's single server object: what lives across configuration
// loads (views, caches, managers, quotas, counters, reserved dispatches,
// the session key, the server task and its timers), its start and its
// shutdown, and the reload protocol that turns SIGHUP into one reload at
// a time.
#pragma once

#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/dispatch.h>
#include <dns/name.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/quota.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

#include <tarnsrv/types.h>

// The daemon's event class (upper 16 bits of an event type) and its
// reload event, number 0 of that class.
inline constexpr unsigned int NS_EVENTCLASS = 0x4E43U << 16;
inline constexpr unsigned int NS_EVENT_RELOAD = NS_EVENTCLASS + 0;

inline constexpr unsigned int NS_SERVER_MAGIC = OMU_MAGIC('S', 'V', 'E', 'R');
#define NS_SERVER_VALID(s) OMU_MAGIC_VALID(s, NS_SERVER_MAGIC)

// One reserved UDP dispatch on a privileged query source, kept open so that
// the source port stays usable after the privileges are given up.
struct ns_dispatch {
    omu_sockaddr_t addr;              // the source address and port
    unsigned int dispatchgen;         // generation in which it was last asked for
    dns_dispatch_t *dispatch;         // the UDP dispatch, one reference
    OMU_LINK(ns_dispatch_t) link;     // place in the server's `dispatches`
};
typedef OMU_LIST(ns_dispatch_t) ns_dispatchlist_t;

// One cache of a configuration load: which view made it, and whether the
// address database of that view was cut to the shared limit.
struct ns_cache {
    dns_cache_t *cache;               // the cache; the entry holds one reference
    dns_view_t *primaryview;          // the view that made the entry (not counted)
    omu_boolean_t needflush;          // marked by the cache-flush command
    omu_boolean_t adbsizeadjusted;    // the primary view's address database was limited
    OMU_LINK(ns_cache_t) link;        // place in the cache list
};
// The caches of one load (`head`, `tail`).
struct ns_cachelist {
    ns_cache_t *head;
    ns_cache_t *tail;
};

// The statistics listeners; configured by a later module.
typedef OMU_LIST(ns_statschannel_t) ns_statschannellist_t;

struct ns_server {
    unsigned int magic;               // NS_SERVER_MAGIC while valid
    omu_mem_t *mctx;                  // context of the object and its strings
    omu_task_t *task;                 // the server task, "server"
    omu_quota_t xfroutquota;          // "transfers-out" [10]
    omu_quota_t tcpquota;             // "tcp-clients" [10]
    omu_quota_t recursionquota;       // "recursive-clients" [100, no soft limit]
    dns_acl_t *blackholeacl;          // "blackhole"; null when not configured
    char *statsfile;                  // "statistics-file" ["tarnsrv.stats"]
    char *dumpfile;                   // "dump-file" ["tarnsrv_dump.db"]
    char *tarnkeysfile;               // "tarnkeys-file" ["tarn.keys"]
    char *recfile;                    // "recursing-file" ["tarnsrv.recursing"]
    omu_boolean_t version_set;        // "version" is present
    char *version;                    // its text; null for none
    omu_boolean_t hostname_set;       // "hostname" is present
    char *hostname;                   // its text; null for none
    omu_boolean_t server_usehostname; // "server-id hostname"
    char *server_id;                  // explicit "server-id", or null
    dns_aclenv_t aclenv;              // "localhost", "localnets", match-mapped
    void *loadmgr;                    // not used
    dns_zonemgr_t *zonemgr;           // every zone of every view
    dns_viewlist_t viewlist;          // the active views, built-in ones last
    ns_interfacemgr_t *interfacemgr;  // the listened addresses
    dns_db_t *in_roothints;           // compiled-in IN root hints
    dns_tkeyctx_t *tkeyctx;           // TKEY settings from the options
    omu_timer_t *interface_timer;     // interface rescan
    omu_timer_t *heartbeat_timer;     // dial-up heartbeat
    omu_timer_t *pps_timer;           // request-rate sampling
    omu_uint32_t interface_interval;  // rescan interval in seconds, 0 = off
    omu_uint32_t heartbeat_interval;  // heartbeat interval in seconds, 0 = off
    omu_mutex_t reload_event_lock;    // guards reload_event
    omu_event_t *reload_event;        // the one reload event; null while a reload is queued or runs
    omu_boolean_t flushonshutdown;    // write zones out at shutdown
    omu_boolean_t log_queries;        // log every query
    ns_cachelist_t cachelist;         // the caches of the active views
    omu_stats_t *nsstats;             // name-server counters (36)
    uint64_t nsstatsgen;              // nsstats' number, unique in the process; 0 = none
    dns_stats_t *rcvquerystats;       // received queries by type
    dns_stats_t *opcodestats;         // received requests by opcode
    omu_stats_t *zonestats;           // zone maintenance counters (13)
    omu_stats_t *resolverstats;       // resolver counters (30), also the dispatch manager's
    omu_stats_t *sockstats;           // socket counters (52), the socket manager's
    ns_controls_t *controls;          // control listeners; null until that module exists
    unsigned int dispatchgen;         // generation of the reserved dispatches
    ns_dispatchlist_t dispatches;     // reserved dispatches
    dns_acache_t *acache;             // not used
    ns_statschannellist_t statschannels;  // statistics listeners
    dns_tsigkey_t *sessionkey;        // the session key, or null
    char *session_keyfile;            // the file it was written to, or null
    dns_name_t *session_keyname;      // its name, or null
    unsigned int session_keyalg;      // its key algorithm, 0 when none
    omu_uint16_t session_keybits;     // its size in bits, 0 when none
};

// Creates the server object; every failure ends the process.
void ns_server_create(omu_mem_t *mctx, ns_server_t **serverp);
// Frees the object after the task manager is gone; clears *serverp.
void ns_server_destroy(ns_server_t **serverp);
// Main thread, on SIGHUP: queues the reload unless one is queued or running.
void ns_server_reloadwanted(ns_server_t *server);
// Whether zones are written out at shutdown ("stop" / "halt").
void ns_server_flushonshutdown(ns_server_t *server, omu_boolean_t flush);
// Keeps a UDP dispatch open on a source with a port below 1024 for as long
// as the configuration asks for it. Failures are only logged.
void ns_add_reserved_dispatch(ns_server_t *server, const omu_sockaddr_t *addr);

// The reload event's action (server task).
void ns_server_reload(omu_task_t *task, omu_event_t *event);

// The commands "reload" and "reconfig": load the configuration again, then
// all zones (reload) or only new ones (reconfig). Results: the load's
// failure, else the zone loading's result.
[[nodiscard]] omu_result_t ns_server_reloadconfig(ns_server_t *server);
[[nodiscard]] omu_result_t ns_server_reconfig(ns_server_t *server);

// Loads the configuration file into the server (exclusive mode on the
// server task). `first_time` only for the start event's load. Results:
// success or the first failure, after which the old views stay active.
[[nodiscard]] omu_result_t ns_server_loadconfiguration(const char *filename, ns_server_t *server,
                                                       omu_boolean_t first_time);
// Loads every zone of the active views (all, or only the never-loaded).
[[nodiscard]] omu_result_t ns_server_loadzones(ns_server_t *server, omu_boolean_t stop);
[[nodiscard]] omu_result_t ns_server_loadnewzones(ns_server_t *server, omu_boolean_t stop);

// The names of the automatic empty zones, in order, ended by null.
extern const char *const ns_server_emptyzones[];
// Number of automatic empty zones.
inline constexpr unsigned int NS_SERVER_NEMPTYZONES = 16;

// ---- Control commands ----
// Each takes the whole command text (split in place at blanks and tabs,
// the first word being the command) and, where noted, the 1024-byte answer
// buffer; texts appended "with NUL" are dropped when they do not fit,
// formatted ones give "ran out of space". Missing arguments give
// "unexpected end of input"; unknown zones and views "not found".

// reload [zone [class [view]]]: the server, or one zone.
[[nodiscard]] omu_result_t ns_server_reloadcommand(ns_server_t *server, char *args,
                                                   omu_buffer_t *text);
// reconfig: the configuration again and only new zones; the load's result.
[[nodiscard]] omu_result_t ns_server_reconfigcommand(ns_server_t *server, char *args);
// refresh zone: "failure" with "not a slave or stub zone" for others.
[[nodiscard]] omu_result_t ns_server_refreshcommand(ns_server_t *server, char *args,
                                                    omu_buffer_t *text);
// retransfer zone: secondary and stub zones only, else "not found".
[[nodiscard]] omu_result_t ns_server_retransfercommand(ns_server_t *server, char *args);
// notify zone.
[[nodiscard]] omu_result_t ns_server_notifycommand(ns_server_t *server, char *args,
                                                   omu_buffer_t *text);
// sign zone: "not master", "permission denied" without automatic keys.
[[nodiscard]] omu_result_t ns_server_sign(ns_server_t *server, char *args);
// freeze / thaw [zone [class [view]]]: "not master", "already frozen".
[[nodiscard]] omu_result_t ns_server_freeze(ns_server_t *server, omu_boolean_t freeze, char *args,
                                            omu_buffer_t *text);
// querylog: flips query logging.
[[nodiscard]] omu_result_t ns_server_togglequerylog(ns_server_t *server);
// trace [level]: 0 to 99, else "out of range".
[[nodiscard]] omu_result_t ns_server_setdebuglevel(ns_server_t *server, char *args);
// validation on|off [view]: "syntax error", "failure" when no view matched.
[[nodiscard]] omu_result_t ns_server_validation(ns_server_t *server, char *args);
// flush [view]: "not found" for an unknown view, "failure" on a failed flush.
[[nodiscard]] omu_result_t ns_server_flushcache(ns_server_t *server, char *args);
// flushname name [view]: "failure" when a view failed or none matched.
[[nodiscard]] omu_result_t ns_server_flushname(ns_server_t *server, char *args);
// status: the report, "ran out of space" when it does not fit.
[[nodiscard]] omu_result_t ns_server_status(ns_server_t *server, omu_buffer_t *text);
// tsig-list: the key names of every view, or "no tsig keys found.\n".
[[nodiscard]] omu_result_t ns_server_tsiglist(ns_server_t *server, omu_buffer_t *text);
// tsig-delete name [view]: negotiated keys only; appends the count.
[[nodiscard]] omu_result_t ns_server_tsigdelete(ns_server_t *server, char *args,
                                                omu_buffer_t *text);
// The service-manager refusal of "stop" and "halt" (never reached here).
[[nodiscard]] omu_result_t ns_smf_add_message(omu_buffer_t *text);

// ---- Dumps ----
// dumpdb [-all|-cache|-zones] [view ...]: the result of starting the dump
// (the dump file's creation among them); the rest is only logged.
[[nodiscard]] omu_result_t ns_server_dumpdb(ns_server_t *server, char *args);
// recursing: the recursing clients into the recursing file.
[[nodiscard]] omu_result_t ns_server_dumprecursing(ns_server_t *server);
// stats: one statistics dump appended to the statistics file.
[[nodiscard]] omu_result_t ns_server_dumpstats(ns_server_t *server);
