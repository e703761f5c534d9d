// The address database as the zone sees it: an address lookup of a name
// server name, delivering its addresses now or through events later.
// Only what the zone calls is declared here; the database itself is the
// resolver's.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/sockaddr.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>

#include <cstdio>

typedef struct dns_adb dns_adb_t;
typedef struct dns_adbfind dns_adbfind_t;
typedef struct dns_adbaddrinfo dns_adbaddrinfo_t;

// Lookup options.
inline constexpr unsigned int DNS_ADBFIND_INET = 0x1U;         // IPv4 addresses
inline constexpr unsigned int DNS_ADBFIND_INET6 = 0x2U;        // IPv6 addresses
inline constexpr unsigned int DNS_ADBFIND_WANTEVENT = 0x8U;    // an event when not complete
inline constexpr unsigned int DNS_ADBFIND_RETURNLAME = 0x100U;  // lame servers too

// Events sent to the lookup's task.
inline constexpr omu_eventtype_t DNS_EVENT_ADBMOREADDRESSES = 0x40008;
inline constexpr omu_eventtype_t DNS_EVENT_ADBNOMOREADDRESSES = 0x40009;
inline constexpr omu_eventtype_t DNS_EVENT_ADBCANCELED = 0x4000A;

// One address of a lookup.
struct dns_adbaddrinfo {
    omu_sockaddr_t sockaddr;            // the address, with the lookup's port
    OMU_LINK(dns_adbaddrinfo_t) publink;  // place in the lookup's list
};

// A lookup. `options` keeps DNS_ADBFIND_WANTEVENT while an event is to
// come; `list` holds the addresses found so far.
struct dns_adbfind {
    unsigned int magic;
    unsigned int options;
    OMU_LIST(dns_adbaddrinfo_t) list;
};

// Starts a lookup of name. Results: success (*findp set), or a failure
// (nothing started).
[[nodiscard]] omu_result_t dns_adb_createfind(dns_adb_t *adb, omu_task_t *task,
                                              omu_taskaction_t action, void *arg,
                                              dns_name_t *name, dns_name_t *qname,
                                              dns_rdatatype_t qtype, unsigned int options,
                                              omu_stdtime_t now, dns_name_t *target,
                                              omu_uint16_t port, dns_adbfind_t **findp);
// Cancels a lookup whose event has not come yet: the event comes, of type
// DNS_EVENT_ADBCANCELED.
void dns_adb_cancelfind(dns_adbfind_t *find);
// Frees a lookup (no event outstanding) and clears *findp.
void dns_adb_destroyfind(dns_adbfind_t **findp);

// ---- What the view calls (its recursion machinery) ----

// A database for view in its own reference on mctx; timermgr and taskmgr
// must be given. *adbp null on entry. Results: success, OMU_R_NOMEMORY,
// the failing step's result.
[[nodiscard]] omu_result_t dns_adb_create(omu_mem_t *mctx, dns_view_t *view,
                                          omu_timermgr_t *timermgr, omu_taskmgr_t *taskmgr,
                                          dns_adb_t **adbp);
// Drops an external reference and clears *adbp.
void dns_adb_detach(dns_adb_t **adbp);
// Starts the shutdown; later calls do nothing.
void dns_adb_shutdown(dns_adb_t *adb);
// Takes *eventp (cleared) and sends it to task, with the database as
// sender, once it has shut down.
void dns_adb_whenshutdown(dns_adb_t *adb, omu_task_t *task, omu_event_t **eventp);
// Forgets every name and address; forgets one name.
void dns_adb_flush(dns_adb_t *adb);
void dns_adb_flushname(dns_adb_t *adb, dns_name_t *name);
// Writes the database's listing to f.
void dns_adb_dump(dns_adb_t *adb, FILE *f);
