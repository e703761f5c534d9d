// Query dispatches: the manager that owns every query source of a process
// (usable source ports, blackhole, the shared query-id table, buffer and
// object pools), shared and per-query (exclusive) UDP dispatches, TCP
// dispatches, and the matching of each answer to the query that waits.
#pragma once

#include <dns/types.h>
#include <netinet/in.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/portset.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_dispatchmgr dns_dispatchmgr_t;  // the process's query sources
typedef struct dns_dispatch dns_dispatch_t;        // one query source (UDP or TCP)
typedef struct dns_dispentry dns_dispentry_t;      // one query waiting for its answer
typedef struct dns_acl dns_acl_t;                  // an address-match list
typedef struct dns_portlist dns_portlist_t;        // accepted and ignored

// ---- Event types ----
// A response, a failure or a shutdown notice for a requester.
inline constexpr omu_eventtype_t DNS_EVENT_DISPRESPONSE = 0x40006;
// A dispatch's own destroy event (internal).
inline constexpr omu_eventtype_t DNS_EVENT_DISPCONTROL = 0x40020;
// A packet handed in with dns_dispatch_importrecv (internal).
inline constexpr omu_eventtype_t DNS_EVENT_DISPIMPORT = 0x40023;

// ---- Attribute bits of a dispatch ----
inline constexpr unsigned int DNS_DISPATTR_PRIVATE = 0x00000001u;    // never shared
inline constexpr unsigned int DNS_DISPATTR_TCP = 0x00000002u;        // TCP dispatch
inline constexpr unsigned int DNS_DISPATTR_UDP = 0x00000004u;        // UDP dispatch
inline constexpr unsigned int DNS_DISPATTR_IPV4 = 0x00000008u;       // IPv4 (set by callers)
inline constexpr unsigned int DNS_DISPATTR_IPV6 = 0x00000010u;       // IPv6 (set by callers)
inline constexpr unsigned int DNS_DISPATTR_NOLISTEN = 0x00000020u;   // packets are imported
inline constexpr unsigned int DNS_DISPATTR_OWNQUERY = 0x00000040u;   // stored, never tested
inline constexpr unsigned int DNS_DISPATTR_CONNECTED = 0x00000080u;  // TCP: may read
inline constexpr unsigned int DNS_DISPATTR_EXCLUSIVE = 0x00000200u;  // a socket per query

// ---- Statistics ----
// Counters of the resolver statistics set (at least 30 counters) that
// dispatches report to, with the labels the daemon prints them under.
inline constexpr omu_statscounter_t DNS_DISPATCH_STATS_MISMATCH = 9;        // "Mismatch"
inline constexpr omu_statscounter_t DNS_DISPATCH_STATS_QUERYABORT = 21;     // "QueryAbort"
inline constexpr omu_statscounter_t DNS_DISPATCH_STATS_QUERYSOCKFAIL = 22;  // "QuerySockFail"

// ---- The requester's event ----
// What a requester's action receives for its response entry. It belongs
// to the dispatch: the requester hands it back through
// dns_dispatch_removeresponse and never frees it itself.
typedef struct dns_dispatchevent {
    struct omu_event common;     // type DNS_EVENT_DISPRESPONSE, sender the entry
    omu_result_t result;         // success, or why no answer comes (canceled, EOF, ...)
    int32_t id;                  // the 16-bit message id
    omu_sockaddr_t addr;         // the sender of the response
    struct in6_pktinfo pktinfo;  // IPv6 packet information of the receive
    omu_buffer_t buffer;         // the received bytes (used part); empty for notices
    uint32_t attributes;         // the socket layer's receive attributes
} dns_dispatchevent_t;

// ---- Manager ----

// A manager with ports 1024..65535 for both families, no blackhole and no
// statistics, into *mgrp (which must be null). `entropy` may be null: ids
// and ports come from the runtime's CSPRNG either way. Results: success,
// "out of memory", or a lock initialisation failure.
[[nodiscard]] omu_result_t dns_dispatchmgr_create(omu_mem_t *mctx, omu_entropy_t *entropy,
                                                  dns_dispatchmgr_t **mgrp);
// Clears *mgrp and marks the manager shutting down; it is freed once its
// last dispatch, entry and event are gone.
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp);
// Replaces the blackhole ACL (attached): packets from peers it matches
// positively are dropped on arrival. Null clears it.
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole);
// The current blackhole ACL, or null; no reference is taken.
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr);
// Accepted and ignored.
void dns_dispatchmgr_setblackportlist(dns_dispatchmgr_t *mgr, dns_portlist_t *portlist);
// Always null.
dns_portlist_t *dns_dispatchmgr_getblackportlist(dns_dispatchmgr_t *mgr);
// Installs the usable UDP source ports of each family (the sets are
// copied). Results: success or "out of memory" (the old ports stay).
[[nodiscard]] omu_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr,
                                                         omu_portset_t *v4portset,
                                                         omu_portset_t *v6portset);
// UDP settings. The first successful call fixes the buffer size and the
// query-id table; later calls only raise the buffer limit and the
// exclusive-socket pool's limit. buffersize 512..65535, maxbuffers > 0
// (below 8 counts as 8), buckets < 2097169, increment > buckets. Results:
// success, "out of memory", or a lock initialisation failure.
[[nodiscard]] omu_result_t dns_dispatchmgr_setudp(dns_dispatchmgr_t *mgr, unsigned int buffersize,
                                                  unsigned int maxbuffers, unsigned int maxrequests,
                                                  unsigned int buckets, unsigned int increment);
// Attaches the resolver statistics counters; once, before the first dispatch.
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, omu_stats_t *stats);

// ---- Dispatches ----

// A UDP dispatch for localaddr with one reference for the caller into
// *dispp (which must be null): an existing one whose attributes agree on
// the bits of `mask` (never a private or exclusive one), or a new one.
// `attributes` must not hold DNS_DISPATTR_TCP; with DNS_DISPATTR_EXCLUSIVE
// the port of localaddr must be 0. Results: success, the failures of
// dns_dispatchmgr_setudp, "out of memory", "address not available" (port
// 0 asked and the family has no usable ports), "failure" (no usable port
// could be bound), or the socket layer's result.
[[nodiscard]] omu_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, omu_socketmgr_t *sockmgr,
                                               omu_taskmgr_t *taskmgr, omu_sockaddr_t *localaddr,
                                               unsigned int buffersize, unsigned int maxbuffers,
                                               unsigned int maxrequests, unsigned int buckets,
                                               unsigned int increment, unsigned int attributes,
                                               unsigned int mask, dns_dispatch_t **dispp);
// A TCP dispatch over the caller's TCP socket (attached) with one
// reference into *dispp. `attributes` must hold DNS_DISPATTR_TCP and not
// DNS_DISPATTR_UDP; buffersize and maxbuffers are ignored. Results:
// success, "out of memory", or a task or lock creation failure.
[[nodiscard]] omu_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, omu_socket_t *sock,
                                                  omu_taskmgr_t *taskmgr, unsigned int buffersize,
                                                  unsigned int maxbuffers, unsigned int maxrequests,
                                                  unsigned int buckets, unsigned int increment,
                                                  unsigned int attributes, dns_dispatch_t **dispp);
// Marks a TCP dispatch connected and starts reading its socket.
void dns_dispatch_starttcp(dns_dispatch_t *disp);
// One more reference into *dispp (which must be null).
void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp);
// Drops the reference in *dispp and clears it; the last one shuts the
// dispatch down.
void dns_dispatch_detach(dns_dispatch_t **dispp);

// Registers a query to `dest`: chooses its id (into *idp) and, on an
// exclusive dispatch, its own socket on a random port (sockmgr required
// then). Events for it go to `task` with `action` and `arg`. Results:
// success, "shutting down", "quota reached", "no more" (64 ids in a row
// taken), "out of memory", "address not available", "address in use" or
// "failure" (no port for an exclusive socket), or the socket layer's result.
[[nodiscard]] omu_result_t dns_dispatch_addresponse2(dns_dispatch_t *disp, omu_sockaddr_t *dest,
                                                     omu_task_t *task, omu_taskaction_t action,
                                                     void *arg, dns_messageid_t *idp,
                                                     dns_dispentry_t **resp,
                                                     omu_socketmgr_t *sockmgr);
// The same for a dispatch that is not exclusive.
[[nodiscard]] omu_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, omu_sockaddr_t *dest,
                                                    omu_task_t *task, omu_taskaction_t action,
                                                    void *arg, dns_messageid_t *idp,
                                                    dns_dispentry_t **resp);
// Registers a query whose question must be repeated by its answer: as
// dns_dispatch_addresponse2, and `query` (the rendered query; its id bytes
// are ignored) gives the question to compare. An answer whose question
// differs, or that has none and is not a FORMERR, is dropped as a
// mismatch and the entry keeps waiting. A query that cannot be read gives
// "unexpected end of input" or the name parser's failure.
[[nodiscard]] omu_result_t dns_dispatch_addresponse3(dns_dispatch_t *disp, omu_sockaddr_t *dest,
                                                     omu_task_t *task, omu_taskaction_t action,
                                                     void *arg, const omu_region_t *query,
                                                     dns_messageid_t *idp, dns_dispentry_t **resp,
                                                     omu_socketmgr_t *sockmgr);
// Records (or replaces) the question an entry's answer must carry, from
// the rendered query (the same checks as dns_dispatch_addresponse3).
[[nodiscard]] omu_result_t dns_dispatch_setquestion(dns_dispentry_t *resp,
                                                    const omu_region_t *query);
// Removes the entry (clearing *resp) and gives back the event the
// requester received (clearing *sockevent), or, with a null sockevent,
// takes back an event sent but not yet run.
void dns_dispatch_removeresponse(dns_dispentry_t **resp, dns_dispatchevent_t **sockevent);

// The dispatch's own socket (none for an exclusive dispatch); no reference.
omu_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp);
// The entry's exclusive socket (connected to its peer), or none.
omu_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp);
// UDP: copies the local address asked for into *addrp, success. TCP:
// "not implemented".
[[nodiscard]] omu_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp,
                                                        omu_sockaddr_t *addrp);
// Shuts the dispatch down with "operation canceled": its waiting
// requesters are told one at a time.
void dns_dispatch_cancel(dns_dispatch_t *disp);
// The attribute word.
unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp);
// Sets the bits of mask to their values in attributes (never
// DNS_DISPATTR_EXCLUSIVE; an exclusive dispatch never becomes no-listen).
void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask);
// Hands a packet read by someone else to a no-listen dispatch; the caller
// keeps its event and buffer. Dropped when no event or buffer is to be
// had, or when it is longer than the manager's UDP buffers.
void dns_dispatch_importrecv(dns_dispatch_t *disp, omu_event_t *event);
