// The address database of one view: for each name server name its IPv4
// and IPv6 addresses, and for each address its smoothed round-trip time,
// the caller's flag bits and the zones it was found lame for. Callers ask
// for addresses through finds and report on servers through address infos.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/sockaddr.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstdio>

typedef struct dns_adb dns_adb_t;
typedef struct dns_adbfind dns_adbfind_t;
typedef struct dns_adbaddrinfo dns_adbaddrinfo_t;
typedef struct dns_adbname dns_adbname_t;
typedef struct dns_adbentry dns_adbentry_t;
typedef struct dns_view dns_view_t;
typedef struct omu_timermgr omu_timermgr_t;

// Find options (dns_adb_createfind); one of INET and INET6 must be set.
inline constexpr unsigned int DNS_ADBFIND_INET = 0x1U;           // IPv4 addresses wanted
inline constexpr unsigned int DNS_ADBFIND_INET6 = 0x2U;          // IPv6 addresses wanted
inline constexpr unsigned int DNS_ADBFIND_ADDRESSMASK = 0x3U;    // the two families
inline constexpr unsigned int DNS_ADBFIND_EMPTYEVENT = 0x4U;     // event only when found empty
inline constexpr unsigned int DNS_ADBFIND_WANTEVENT = 0x8U;      // event when a fetch ends
inline constexpr unsigned int DNS_ADBFIND_AVOIDFETCHES = 0x10U;  // no fetch when an address is had
inline constexpr unsigned int DNS_ADBFIND_STARTATZONE = 0x20U;   // fetch from the view's zone cut
inline constexpr unsigned int DNS_ADBFIND_GLUEOK = 0x40U;        // glue may be used
inline constexpr unsigned int DNS_ADBFIND_HINTOK = 0x80U;        // hints may be used
inline constexpr unsigned int DNS_ADBFIND_RETURNLAME = 0x100U;   // lame servers too
inline constexpr unsigned int DNS_ADBFIND_LAMEPRUNED = 0x200U;   // set: a lame address left out
// Report only what is known: start no lookup for a missing address (the
// resolver's bound on lookups per gathering).
inline constexpr unsigned int DNS_ADBFIND_NOFETCH = 0x400U;

// Find flags kept by the database.
inline constexpr unsigned int DNS_ADBFIND_EVENTSENT = 0x40000000U;   // the event has been sent
inline constexpr unsigned int DNS_ADBFIND_EVENTFREED = 0x80000000U;  // the event has been freed

// Events sent to a find's task.
inline constexpr omu_eventtype_t DNS_EVENT_ADBMOREADDRESSES = 0x40008;
inline constexpr omu_eventtype_t DNS_EVENT_ADBNOMOREADDRESSES = 0x40009;
inline constexpr omu_eventtype_t DNS_EVENT_ADBCANCELED = 0x4000A;
inline constexpr omu_eventtype_t DNS_EVENT_ADBNAMEDELETED = 0x4000B;
inline constexpr omu_eventtype_t DNS_EVENT_ADBSHUTDOWN = 0x4000C;
inline constexpr omu_eventtype_t DNS_EVENT_ADBEXPIRED = 0x4000D;
inline constexpr omu_eventtype_t DNS_EVENT_ADBCONTROL = 0x4000E;

// The database's own bit in an entry's and an info's flags; every other
// bit belongs to the callers (dns_adb_changeflags).
inline constexpr unsigned int DNS_ADBENTRY_DEAD = 0x80000000U;

#define DNS_ADBFIND_MAGIC OMU_MAGIC('a', 'd', 'b', 'H')
#define DNS_ADBFIND_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBFIND_MAGIC)
#define DNS_ADBADDRINFO_MAGIC OMU_MAGIC('a', 'd', 'A', 'I')
#define DNS_ADBADDRINFO_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBADDRINFO_MAGIC)

// One server address handed to a caller.
struct dns_adbaddrinfo {
    unsigned int magic;       // DNS_ADBADDRINFO_MAGIC while valid
    omu_sockaddr_t sockaddr;  // the address, with the port asked for
    unsigned int srtt;        // smoothed round-trip time (µs) when made or last adjusted
    unsigned int flags;       // the entry's flags when made or last changed
    dns_adbentry_t *entry;    // the entry; one reference held
    OMU_LINK(dns_adbaddrinfo_t) publink;  // in the find's list or a caller's
};

// One caller's find. The caller reads `list`, `options`, `partial_result`,
// `result_v4` and `result_v6`; the rest is the database's.
struct dns_adbfind {
    unsigned int magic;                // DNS_ADBFIND_MAGIC while valid
    OMU_LIST(dns_adbaddrinfo_t) list;  // the addresses: IPv4 first, then IPv6
    unsigned int query_pending;        // wanted families with a fetch running at creation
    unsigned int partial_result;       // families that may miss addresses (memory)
    unsigned int options;             // the caller's options; WANTEVENT cleared when no event comes
    omu_result_t result_v4;           // outcome of the IPv4 lookup
    omu_result_t result_v6;           // outcome of the IPv6 lookup
    OMU_LINK(dns_adbfind_t) publink;  // for the caller's own lists
    omu_mutex_t lock;                 // serialises the sending of the event
    omu_uint16_t port;                // port of every address info
    int name_bucket;                  // bucket of the awaited name, -1 when none
    unsigned int flags;               // awaited families, EVENTSENT, EVENTFREED
    dns_adbname_t *adbname;           // the name waited on, or null
    dns_adb_t *adb;                   // the database
    omu_event_t event;                // the find's one event
    OMU_LINK(dns_adbfind_t) plink;    // in the name's list of waiting finds
};

// ---- The database ----

// Creates the database of view with its own task "ADB" (timermgr must be
// given; it is not used). Results: success, "out of memory", or the
// failure of the step that failed (nothing is left behind).
[[nodiscard]] omu_result_t dns_adb_create(omu_mem_t *mctx, dns_view_t *view,
                                          omu_timermgr_t *timermgr, omu_taskmgr_t *taskmgr,
                                          dns_adb_t **newadb);
// One more external reference into *adbp (which must be null).
void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp);
// Drops an external reference and clears *adbp. The owner shuts the
// database down before it drops its last reference.
void dns_adb_detach(dns_adb_t **adbp);
// Starts the shutdown; later calls do nothing.
void dns_adb_shutdown(dns_adb_t *adb);
// Takes *eventp (cleared) and sends it to task once the database has shut
// down and no internal reference remains; its sender is then the database.
void dns_adb_whenshutdown(dns_adb_t *adb, omu_task_t *task, omu_event_t **eventp);

// ---- Finds ----

// Finds the addresses of name for a query of (qname, qtype) (see the
// options above); now 0 means the current time; target, when given, needs
// a buffer of its own and receives the alias target; port goes into every
// address info. A task and an action are needed with WANTEVENT. Results:
// success; DNS_R_ALIAS (no addresses, no event); "out of memory" and
// "shutting down" (no find); the failure of copying the alias target (the
// find is still returned). Whenever a find is returned the caller destroys
// it; while `options` keeps WANTEVENT exactly one event comes first.
[[nodiscard]] omu_result_t dns_adb_createfind(dns_adb_t *adb, omu_task_t *task,
                                              omu_taskaction_t action, void *arg, dns_name_t *name,
                                              dns_name_t *qname, dns_rdatatype_t qtype,
                                              unsigned int options, omu_stdtime_t now,
                                              dns_name_t *target, omu_uint16_t port,
                                              dns_adbfind_t **findp);
// Makes sure the event of a find that still has WANTEVENT comes: now, as
// DNS_EVENT_ADBCANCELED, unless another event is already on its way.
void dns_adb_cancelfind(dns_adbfind_t *find);
// Frees a find whose event (if any) has been freed and clears *findp.
void dns_adb_destroyfind(dns_adbfind_t **findp);

// ---- Reports on servers ----

// addr is lame for (qname, qtype) until expire_time. Results: success,
// "out of memory" (nothing recorded).
[[nodiscard]] omu_result_t dns_adb_marklame(dns_adb_t *adb, dns_adbaddrinfo_t *addr,
                                            dns_name_t *qname, dns_rdatatype_t qtype,
                                            omu_stdtime_t expire_time);
// Folds a round-trip time (µs) into addr's smoothed value with weight
// factor 0..10; 10 ages the value and ignores rtt.
void dns_adb_adjustsrtt(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int rtt,
                        unsigned int factor);
// Sets the bits of mask in the entry's (and addr's) flags to those of bits.
void dns_adb_changeflags(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int bits,
                         unsigned int mask);
// An address info for exactly sockaddr (port included), making the entry
// if needed; *addrp must be null. Results: success, "shutting down",
// "out of memory".
[[nodiscard]] omu_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const omu_sockaddr_t *sockaddr,
                                                dns_adbaddrinfo_t **addrp, omu_stdtime_t now);
// Releases an info from dns_adb_findaddrinfo and clears *addrp; its entry
// is kept for another 1800 seconds.
void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddrinfo_t **addrp);

// ---- Upkeep ----

// Drops all address data and every name and entry nothing holds.
void dns_adb_flush(dns_adb_t *adb);
// Removes every record of the server name, however it was made.
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name);
// The memory limit in bytes; 0 means none, others are at least 1 MiB.
void dns_adb_setadbsize(dns_adb_t *adb, omu_uint32_t size);

// ---- Listings ----

// Expires what is out of date and writes the database's listing to f.
void dns_adb_dump(dns_adb_t *adb, FILE *f);
// Writes the listing of one find to f, for debugging.
void dns_adb_dumpfind(dns_adbfind_t *find, FILE *f);
