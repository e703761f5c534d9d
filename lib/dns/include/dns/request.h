// Requests: one DNS message sent to one server and the one response that
// comes back for it, with a total time limit, UDP resends, TCP when asked
// for or when the message does not fit 512 bytes, and TSIG; and the
// request manager of a view that runs them over borrowed dispatches.
#pragma once

#include <dns/dispatch.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omu/types.h>

typedef struct dns_requestmgr dns_requestmgr_t;  // a view's request manager
typedef struct dns_request dns_request_t;        // one outstanding query

// A request ended (its completion event).
inline constexpr omu_eventtype_t DNS_EVENT_REQUESTDONE = 0x40014;
// A request's cancellation on its way to the request's task (internal).
inline constexpr omu_eventtype_t DNS_EVENT_REQUESTCONTROL = 0x40021;

// Option bits of the create calls.
inline constexpr unsigned int DNS_REQUESTOPT_TCP = 0x00000001u;  // TCP from the start

// The completion event. Its action and argument are the caller's, its
// sender the request; the owner frees it with omu_event_free.
typedef struct dns_requestevent {
    struct omu_event common;  // type DNS_EVENT_REQUESTDONE
    omu_result_t result;      // how the request ended (see dns_request_createvia3)
    dns_request_t *request;   // the request
} dns_requestevent_t;

// ---- Manager ----

// A manager over the given managers and default UDP dispatches (either
// may be null; a given one must be a UDP dispatch) with one external
// reference in *requestmgrp (null on entry). Results: success,
// OMU_R_NOMEMORY, a lock's initialisation failure.
[[nodiscard]] omu_result_t dns_requestmgr_create(omu_mem_t *mctx, omu_timermgr_t *timermgr,
                                                 omu_socketmgr_t *socketmgr, omu_taskmgr_t *taskmgr,
                                                 dns_dispatchmgr_t *dispatchmgr,
                                                 dns_dispatch_t *dispatchv4,
                                                 dns_dispatch_t *dispatchv6,
                                                 dns_requestmgr_t **requestmgrp);
// Takes *eventp (cleared); it goes to task, with the manager as sender,
// once shutdown has completed (at once when it already has).
void dns_requestmgr_whenshutdown(dns_requestmgr_t *requestmgr, omu_task_t *task,
                                 omu_event_t **eventp);
// Starts shutdown: new requests fail, outstanding ones are cancelled.
// Calling it again does nothing.
void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr);
// An external reference (the manager must not be shutting down).
void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp);
// Drops an external reference and clears *requestmgrp. The last one must
// come after dns_requestmgr_shutdown.
void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp);

// ---- Requests ----
//
// A create call runs on `task`, where the completion event (action, arg)
// is sent exactly once; *requestp must be null and timeout above 0.
// srcaddr, when given, is of the destination's family. A source address
// with a port other than 0 shares one socket with every request from that
// address and port; with port 0, or without a source address, every UDP
// request gets a socket of its own on a random port (unless the default
// dispatch of the family was given a port, which then stays).
//
// Results of the create calls (nothing is sent and no event follows on
// failure): success; DNS_R_BLACKHOLED; OMU_R_NOMEMORY; DNS_R_FORMERR (raw
// message shorter than 12 or longer than 65535 bytes);
// OMU_R_NOTIMPLEMENTED (neither IPv4 nor IPv6); OMU_R_FAMILYNOSUPPORT (no
// source address and no default dispatch of the family);
// OMU_R_SHUTTINGDOWN; the dispatch, socket, rendering, TSIG and timer
// failures.
//
// Results in the completion event: success (an answer is stored); the
// dispatch's failure; OMU_R_NOMEMORY; OMU_R_TIMEDOUT; OMU_R_CANCELED
// (cancelled, TCP connect failed, a send failed); a UDP resend's failure.

[[nodiscard]] omu_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                              omu_sockaddr_t *address, unsigned int options,
                                              dns_tsigkey_t *key, unsigned int timeout,
                                              omu_task_t *task, omu_taskaction_t action, void *arg,
                                              dns_request_t **requestp);
[[nodiscard]] omu_result_t dns_request_createvia(dns_requestmgr_t *requestmgr,
                                                 dns_message_t *message, omu_sockaddr_t *srcaddr,
                                                 omu_sockaddr_t *destaddr, unsigned int options,
                                                 dns_tsigkey_t *key, unsigned int timeout,
                                                 omu_task_t *task, omu_taskaction_t action,
                                                 void *arg, dns_request_t **requestp);
// udpretries = timeout / udptimeout (0 when udptimeout is 0).
[[nodiscard]] omu_result_t dns_request_createvia2(dns_requestmgr_t *requestmgr,
                                                  dns_message_t *message, omu_sockaddr_t *srcaddr,
                                                  omu_sockaddr_t *destaddr, unsigned int options,
                                                  dns_tsigkey_t *key, unsigned int timeout,
                                                  unsigned int udptimeout, omu_task_t *task,
                                                  omu_taskaction_t action, void *arg,
                                                  dns_request_t **requestp);
// Renders message (its id set to the one the dispatch chose; signed with
// key, or unsigned when key is null) and sends it. UDP is resent every
// udptimeout seconds (timeout / (udpretries + 1), at least 1, when
// udptimeout is 0 and udpretries is not) at most udpretries times.
[[nodiscard]] omu_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr,
                                                  dns_message_t *message, omu_sockaddr_t *srcaddr,
                                                  omu_sockaddr_t *destaddr, unsigned int options,
                                                  dns_tsigkey_t *key, unsigned int timeout,
                                                  unsigned int udptimeout, unsigned int udpretries,
                                                  omu_task_t *task, omu_taskaction_t action,
                                                  void *arg, dns_request_t **requestp);
[[nodiscard]] omu_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, omu_buffer_t *msgbuf,
                                                 omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                                 unsigned int options, unsigned int timeout,
                                                 omu_task_t *task, omu_taskaction_t action,
                                                 void *arg, dns_request_t **requestp);
[[nodiscard]] omu_result_t dns_request_createraw2(dns_requestmgr_t *requestmgr,
                                                  omu_buffer_t *msgbuf, omu_sockaddr_t *srcaddr,
                                                  omu_sockaddr_t *destaddr, unsigned int options,
                                                  unsigned int timeout, unsigned int udptimeout,
                                                  omu_task_t *task, omu_taskaction_t action,
                                                  void *arg, dns_request_t **requestp);
// Sends the used bytes of msgbuf (the caller's buffer is not changed; the
// copy sent carries the dispatch's id). TCP when asked or when longer than
// 512 bytes.
[[nodiscard]] omu_result_t dns_request_createraw3(dns_requestmgr_t *requestmgr,
                                                  omu_buffer_t *msgbuf, omu_sockaddr_t *srcaddr,
                                                  omu_sockaddr_t *destaddr, unsigned int options,
                                                  unsigned int timeout, unsigned int udptimeout,
                                                  unsigned int udpretries, omu_task_t *task,
                                                  omu_taskaction_t action, void *arg,
                                                  dns_request_t **requestp);

// Asks the request to end; its completion event still comes, once. Any
// thread, any time between create and destroy.
void dns_request_cancel(dns_request_t *request);
// Parses the stored answer into message and, for a signed request,
// verifies its TSIG against the query's. Only after a successful
// completion. Results: success, the parse failures, the TSIG results
// (DNS_R_EXPECTEDTSIG for an unsigned answer, DNS_R_TSIGVERIFYFAILURE ...).
[[nodiscard]] omu_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                                   unsigned int options);
// Whether the request went over TCP.
omu_boolean_t dns_request_usedtcp(dns_request_t *request);
// Frees a request whose completion event has arrived; clears *requestp.
void dns_request_destroy(dns_request_t **requestp);
