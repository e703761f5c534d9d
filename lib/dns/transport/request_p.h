// The insides of the request manager and of a request, shared by the
// request code and its tests.
#pragma once

#include <dns/request.h>
#include <dns/tsig.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/util.h>

inline constexpr uint32_t REQUESTMGR_MAGIC = OMU_MAGIC('R', 'q', 'u', 'M');
inline constexpr uint32_t REQUEST_MAGIC = OMU_MAGIC('R', 'q', 'u', '!');
#define VALID_REQUESTMGR(m) OMU_MAGIC_VALID(m, REQUESTMGR_MAGIC)
#define VALID_REQUEST(r) OMU_MAGIC_VALID(r, REQUEST_MAGIC)

// The bucket locks shared round-robin by all requests of a manager.
inline constexpr unsigned int DNS_REQUEST_NLOCKS = 7;

// Request state bits.
inline constexpr int DNS_REQUEST_F_CONNECTING = 0x0001;  // a TCP connect is outstanding
inline constexpr int DNS_REQUEST_F_SENDING = 0x0002;     // a send is outstanding
inline constexpr int DNS_REQUEST_F_CANCELED = 0x0004;    // ended; later cancels do nothing
inline constexpr int DNS_REQUEST_F_TIMEDOUT = 0x0008;    // the timer ended it
inline constexpr int DNS_REQUEST_F_TCP = 0x0010;         // over TCP

// A UDP dispatch on which each query gets its own socket and random port,
// kept by the manager for one local address.
struct dns_requestexcl {
    omu_sockaddr_t local;            // the local address, port 0
    dns_dispatch_t *dispatch;        // one reference
    OMU_LINK(dns_requestexcl) link;  // in the manager's `exclusive`
};

typedef OMU_LIST(dns_request_t) dns_requestlist_t;

struct dns_requestmgr {
    uint32_t magic;                         // REQUESTMGR_MAGIC while valid
    omu_mutex_t lock;                       // guards the fields below except `locks`
    omu_mem_t *mctx;                        // attached
    int32_t eref;                           // external references
    int32_t iref;                           // internal references: one per live request
    omu_timermgr_t *timermgr;               // not counted
    omu_socketmgr_t *socketmgr;             // not counted
    omu_taskmgr_t *taskmgr;                 // not counted
    dns_dispatchmgr_t *dispatchmgr;         // not counted
    dns_dispatch_t *dispatchv4;             // default UDP dispatch (attached), or null
    dns_dispatch_t *dispatchv6;             // default UDP dispatch (attached), or null
    omu_boolean_t exiting;                  // set once by shutdown
    omu_eventlist_t whenshutdown;           // sent when shutdown completes
    unsigned int hash;                      // round-robin counter over `locks`
    omu_mutex_t locks[DNS_REQUEST_NLOCKS];  // the bucket locks
    dns_requestlist_t requests;             // live requests, newest last
    OMU_LIST(dns_requestexcl) exclusive;    // per-query-port dispatches by local address
};

struct dns_request {
    uint32_t magic;                // REQUEST_MAGIC while valid
    unsigned int hash;             // bucket: the lock in requestmgr->locks guarding the state
    omu_mem_t *mctx;               // attached
    int32_t flags;                 // DNS_REQUEST_F_* (bucket lock)
    OMU_LINK(dns_request_t) link;  // in the manager's `requests`
    omu_buffer_t *query;           // the bytes sent (TCP: with the length prefix)
    omu_buffer_t *answer;          // copy of the response, or null (bucket lock)
    dns_requestevent_t *event;     // the completion event, null once sent
    dns_dispatch_t *dispatch;      // the dispatch used, or null once released
    dns_dispentry_t *dispentry;    // the response entry in it, or null
    omu_timer_t *timer;            // or null once released
    dns_requestmgr_t *requestmgr;  // held by an internal reference
    omu_buffer_t *tsig;            // the query's TSIG record, or null
    dns_tsigkey_t *tsigkey;        // attached, or null
    omu_event_t ctlevent;          // carries a cancellation to the task
    omu_boolean_t canceling;       // ctlevent is on its way (bucket lock)
    omu_sockaddr_t destaddr;       // the server
    unsigned int udpcount;         // UDP resends still allowed (bucket lock)
    // The answer's result when it came while a send or connect was still
    // outstanding: the completion waits for them and must then report it,
    // not a cancellation (bucket lock). OMU_R_CANCELED until then.
    omu_result_t outcome;
};
