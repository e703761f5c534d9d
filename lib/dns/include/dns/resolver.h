// The recursive resolver of a view: fetches shared by every caller asking
// the same question, their one completion event, the clients-per-query
// limit, the bad cache of failed key fetches, the disabled algorithms and
// must-be-secure names, and root priming.
#pragma once

#include <dns/dispatch.h>
#include <dns/forward.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>

#include <cstdio>

typedef struct dns_resolver dns_resolver_t;  // one view's resolver
typedef struct dns_fetch dns_fetch_t;        // one caller's handle on a fetch

// ---- Events (class 4, the DNS library's) ----

// A fetch context's own start and shutdown event (internal).
inline constexpr omu_eventtype_t DNS_EVENT_FETCHCONTROL = 0x40000;
// A fetch ended: the one dns_fetchevent_t of each fetch.
inline constexpr omu_eventtype_t DNS_EVENT_FETCHDONE = 0x40001;
// The resolver has finished its shutdown (dns_resolver_whenshutdown).
inline constexpr omu_eventtype_t DNS_EVENT_VIEWRESSHUTDOWN = 0x40002;
// The address database has finished its shutdown.
inline constexpr omu_eventtype_t DNS_EVENT_VIEWADBSHUTDOWN = 0x40003;
// The request manager has finished its shutdown.
inline constexpr omu_eventtype_t DNS_EVENT_VIEWREQSHUTDOWN = 0x40016;

// ---- Fetch options: one word, compared whole when fetches are joined ----

inline constexpr unsigned int DNS_FETCHOPT_TCP = 0x01;         // query over TCP
inline constexpr unsigned int DNS_FETCHOPT_UNSHARED = 0x02;    // never join a running fetch
inline constexpr unsigned int DNS_FETCHOPT_RECURSIVE = 0x04;   // RD set in queries
inline constexpr unsigned int DNS_FETCHOPT_NOEDNS0 = 0x08;     // queries without EDNS
inline constexpr unsigned int DNS_FETCHOPT_NOVALIDATE = 0x20;  // CD set; not validated
inline constexpr unsigned int DNS_FETCHOPT_EDNS512 = 0x40;     // advertise 512 bytes
inline constexpr unsigned int DNS_FETCHOPT_WANTNSID = 0x80;    // ask for and log the NSID

// ---- Resolver options (dns_resolver_create, dns_view_createresolver) ----

// Check owner and embedded names of response records and mark the ones
// that break the check-names rules.
inline constexpr unsigned int DNS_RESOLVER_CHECKNAMES = 0x01;
// Refuse the marked records ("bad name (check-names)") instead of warning.
inline constexpr unsigned int DNS_RESOLVER_CHECKNAMESFAIL = 0x02;

// ---- Resolver statistics counters (indexes into a view's resstats) ----

enum {
    dns_resstatscounter_queryv4 = 0,
    dns_resstatscounter_queryv6 = 1,
    dns_resstatscounter_responsev4 = 2,
    dns_resstatscounter_responsev6 = 3,
    dns_resstatscounter_nxdomain = 4,
    dns_resstatscounter_servfail = 5,
    dns_resstatscounter_formerr = 6,
    dns_resstatscounter_othererror = 7,
    dns_resstatscounter_edns0fail = 8,
    dns_resstatscounter_mismatch = 9,
    dns_resstatscounter_truncated = 10,
    dns_resstatscounter_lame = 11,
    dns_resstatscounter_retry = 12,
    dns_resstatscounter_gluefetchv4 = 13,
    dns_resstatscounter_gluefetchv6 = 14,
    dns_resstatscounter_gluefetchv4fail = 15,
    dns_resstatscounter_gluefetchv6fail = 16,
    dns_resstatscounter_val = 17,
    dns_resstatscounter_valsuccess = 18,
    dns_resstatscounter_valnegsuccess = 19,
    dns_resstatscounter_valfail = 20,
    dns_resstatscounter_queryabort = 21,
    dns_resstatscounter_querysockfail = 22,
    dns_resstatscounter_querytimeout = 23,
    dns_resstatscounter_queryrtt0 = 24,
    dns_resstatscounter_queryrtt1 = 25,
    dns_resstatscounter_queryrtt2 = 26,
    dns_resstatscounter_queryrtt3 = 27,
    dns_resstatscounter_queryrtt4 = 28,
    dns_resstatscounter_queryrtt5 = 29,
    dns_resstatscounter_max = 30
};

// The report name ("Queryv4" ...) and description ("IPv4 queries sent" ...)
// of a counter; null for an index out of range.
const char *dns_resolver_statsname(unsigned int counter);
const char *dns_resolver_statsdesc(unsigned int counter);

// ---- The fetch-done event ----

// Sent once per fetch to the caller's task with the caller's action and
// argument; its sender is then the fetch context. The receiver owns it:
// it detaches node and db when set, disassociates the rdatasets it does
// not keep, frees the event (omu_event_free) and then destroys the fetch.
typedef struct dns_fetchevent {
    struct omu_event common;       // type DNS_EVENT_FETCHDONE
    dns_fetch_t *fetch;            // the handle this event reports on
    omu_result_t result;           // success, a typed answer result (DNS_R_NCACHENXDOMAIN,
                                   // DNS_R_CNAME ...), the fetch's failure, or
                                   // OMU_R_CANCELED after dns_resolver_cancelfetch
    dns_rdatatype_t qtype;         // the type fetched
    dns_db_t *db;                  // cache database holding the answer (attached), or null
    dns_dbnode_t *node;            // its node (attached), or null
    dns_rdataset_t *rdataset;      // the caller's rdataset, associated with the answer if any
    dns_rdataset_t *sigrdataset;   // the caller's signature rdataset, or null
    dns_fixedname_t foundname;     // owner name of the answer
    const omu_sockaddr_t *client;  // the client address given at creation, or null
    dns_messageid_t id;            // the client's query id given at creation
    omu_result_t vresult;          // the context's validation result
} dns_fetchevent_t;

// ---- Resolver object ----

// A resolver for view with ntasks buckets (tasks and memory contexts named
// "res0", "res1" ...), one reference, not frozen. At least one dispatch is
// given; each given one is attached. Results: success, OMU_R_NOMEMORY, or
// the failure of a task, memory context, lock or timer; nothing is left
// behind on failure.
[[nodiscard]] omu_result_t dns_resolver_create(dns_view_t *view, omu_taskmgr_t *taskmgr,
                                               unsigned int ntasks, omu_socketmgr_t *socketmgr,
                                               omu_timermgr_t *timermgr, unsigned int options,
                                               dns_dispatchmgr_t *dispatchmgr,
                                               dns_dispatch_t *dispatchv4,
                                               dns_dispatch_t *dispatchv6, dns_resolver_t **resp);
// Ends configuration: fetches and priming may start. Twice is fatal.
void dns_resolver_freeze(dns_resolver_t *res);
// Takes a reference; the resolver must not be shutting down.
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp);
// Drops a reference and clears *resp; the last one frees the resolver and
// must come after its shutdown has completed.
void dns_resolver_detach(dns_resolver_t **resp);
// Takes *eventp (cleared) and sends it to task, with the resolver as
// sender, when shutdown has completed; at once when it already has.
void dns_resolver_whenshutdown(dns_resolver_t *res, omu_task_t *task, omu_event_t **eventp);
// Stops every fetch context; the registered events follow once the last
// bucket has emptied. Later calls do nothing.
void dns_resolver_shutdown(dns_resolver_t *res);

// A dual-stack alternate server: exactly one of alt (address and port) and
// name (with port). Before freezing only. Results: success,
// OMU_R_NOMEMORY, the name copy's failure.
[[nodiscard]] omu_result_t dns_resolver_addalternate(dns_resolver_t *resolver,
                                                     const omu_sockaddr_t *alt,
                                                     const dns_name_t *name, omu_uint16_t port);

// ---- Accessors (no lock: written only while the resolver is configured) ----

dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *resolver);
// The dispatch of that family, or null; no reference is taken.
dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *resolver);
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *resolver);
omu_socketmgr_t *dns_resolver_socketmgr(dns_resolver_t *resolver);
omu_taskmgr_t *dns_resolver_taskmgr(dns_resolver_t *resolver);
// Seconds a lame server stays lame; also the base of the bad-cache lifetime.
omu_uint32_t dns_resolver_getlamettl(dns_resolver_t *resolver);
void dns_resolver_setlamettl(dns_resolver_t *resolver, omu_uint32_t lame_ttl);
// The EDNS UDP payload size advertised (4096 at creation).
omu_uint16_t dns_resolver_getudpsize(dns_resolver_t *resolver);
void dns_resolver_setudpsize(dns_resolver_t *resolver, omu_uint16_t udpsize);
// Whether an NXDOMAIN to an SOA fetch is cached with TTL 0.
omu_boolean_t dns_resolver_getzeronosoattl(dns_resolver_t *resolver);
void dns_resolver_setzeronosoattl(dns_resolver_t *resolver, omu_boolean_t state);
unsigned int dns_resolver_getoptions(dns_resolver_t *resolver);
// Fetch contexts in existence.
unsigned int dns_resolver_nrunning(dns_resolver_t *resolver);

// ---- Fetches ----

// Starts or joins the fetch of name/type. domain and nameservers (an NS
// set) are given together or not at all; forwarders must be null; rdataset
// is not associated, sigrdataset null or not associated; *fetchp null.
// On success the completion event (action, arg) is later delivered exactly
// once to task, by completion or by cancellation. client and id identify a
// client query for the duplicate and clients-per-query checks (client may
// be null). Results: success, OMU_R_NOMEMORY, OMU_R_SHUTTINGDOWN (the
// name's bucket is exiting), DNS_R_DUPLICATE (that client already waits
// with that id), DNS_R_DROP (the context has spilled), or the failure of
// creating the context (the zone-cut search's, a timer's ...).
[[nodiscard]] omu_result_t dns_resolver_createfetch2(
    dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *domain,
    dns_rdataset_t *nameservers, dns_forwarders_t *forwarders, const omu_sockaddr_t *client,
    dns_messageid_t id, unsigned int options, omu_task_t *task, omu_taskaction_t action, void *arg,
    dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp);
// dns_resolver_createfetch2 without client and id.
[[nodiscard]] omu_result_t dns_resolver_createfetch(
    dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *domain,
    dns_rdataset_t *nameservers, dns_forwarders_t *forwarders, unsigned int options,
    omu_task_t *task, omu_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
    dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp);
// Delivers the fetch's event now with OMU_R_CANCELED if it still waits;
// the context goes on for the other fetches. Nothing after delivery.
void dns_resolver_cancelfetch(dns_fetch_t *fetch);
// Frees the handle after its event was delivered; clears *fetchp.
void dns_resolver_destroyfetch(dns_fetch_t **fetchp);
// Writes the finished context's summary line, once per context unless
// duplicateok.
void dns_resolver_logfetch(dns_fetch_t *fetch, omu_log_t *lctx, omu_logcategory_t *category,
                           omu_logmodule_t *module, int level, omu_boolean_t duplicateok);

// Clients-per-query: the current limit and the floor become min, the
// ceiling max (0: none).
void dns_resolver_setclientsperquery(dns_resolver_t *resolver, omu_uint32_t min, omu_uint32_t max);
// Any of the pointers may be null.
void dns_resolver_getclientsperquery(dns_resolver_t *resolver, omu_uint32_t *cur, omu_uint32_t *min,
                                     omu_uint32_t *max);

// ---- Bad cache ----

// Records (or refreshes) name/type until the absolute time expire.
void dns_resolver_addbadcache(dns_resolver_t *resolver, const dns_name_t *name,
                              dns_rdatatype_t type, const omu_time_t *expire);
// True while an entry for name/type lives at now.
omu_boolean_t dns_resolver_getbadcache(dns_resolver_t *resolver, const dns_name_t *name,
                                       dns_rdatatype_t type, const omu_time_t *now);
// Removes every entry of name (any type), or with a null name everything.
void dns_resolver_flushbadcache(dns_resolver_t *resolver, const dns_name_t *name);
// ";\n; Bad cache\n;\n" and "; name/type [ttl ms]" per live entry.
void dns_resolver_printbadcache(dns_resolver_t *resolver, FILE *fp);

// ---- Disabled algorithms and must-be-secure names ----

// Results: success, OMU_R_RANGE (alg above 255), OMU_R_NOMEMORY, the
// tree's failure.
[[nodiscard]] omu_result_t dns_resolver_disable_algorithm(dns_resolver_t *resolver,
                                                          const dns_name_t *name, unsigned int alg);
// False when the closest configured name at or above name disables alg;
// otherwise whether the key layer implements it.
omu_boolean_t dns_resolver_algorithm_supported(dns_resolver_t *resolver, const dns_name_t *name,
                                               unsigned int alg);
// Whether the key layer computes that DS digest type.
omu_boolean_t dns_resolver_digest_supported(dns_resolver_t *resolver, unsigned int digest);
void dns_resolver_reset_algorithms(dns_resolver_t *resolver);
// Results: success, OMU_R_EXISTS (name already set), the tree's failure.
[[nodiscard]] omu_result_t dns_resolver_setmustbesecure(dns_resolver_t *resolver,
                                                        const dns_name_t *name,
                                                        omu_boolean_t value);
// The value of the closest configured name at or above name; false if none.
omu_boolean_t dns_resolver_getmustbesecure(dns_resolver_t *resolver, const dns_name_t *name);
void dns_resolver_resetmustbesecure(dns_resolver_t *resolver);

// ---- Priming ----

// Starts one fetch of the root's NS set unless one runs or the resolver
// is exiting; the resolver must be frozen.
void dns_resolver_prime(dns_resolver_t *res);
