// Requests and the request manager: rendering or copying the query,
// choosing a dispatch, sending with UDP resends or over TCP, matching the
// answer, the timer, cancellation, and one completion event per request.
#include <dns/acl.h>
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/time.h>

#include <climits>
#include <cstdarg>
#include <cstring>

#include "transport/request_p.h"

namespace {

// These values feed both dns_dispatch_getudp calls below, the one in exclusive_dispatch and the
// one in find_udp_dispatch, so a change here applies to exclusive and shared UDP dispatches alike.
// TCP dispatches take their own literals in create_tcp_dispatch.
constexpr unsigned int kUdpBufferSize = 4096;
constexpr unsigned int kUdpMaxBuffers = 1000;
constexpr unsigned int kUdpMaxRequests = 32768;
constexpr unsigned int kUdpBuckets = 16411;
constexpr unsigned int kUdpIncrement = 16433;
constexpr unsigned int kUdpMask =
    DNS_DISPATTR_TCP | DNS_DISPATTR_UDP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6;

// The level is tested before any formatting, so a message at a disabled level costs little more
// than the call. The arguments are still evaluated by the caller, so they must be valid whatever
// the level.
void req_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void req_log(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_REQUEST, level, fmt, ap);
    va_end(ap);
}

constexpr int kDebug = OMU_LOG_DEBUG(3);

void mgr_destroy(dns_requestmgr_t *requestmgr);
void send_shutdown_events(dns_requestmgr_t *requestmgr);
void req_connected(omu_task_t *task, omu_event_t *event);
void req_senddone(omu_task_t *task, omu_event_t *event);
void req_response(omu_task_t *task, omu_event_t *event);
void req_timeout(omu_task_t *task, omu_event_t *event);
void do_cancel(omu_task_t *task, omu_event_t *event);
void req_cancel(dns_request_t *request);
void req_destroy(dns_request_t *request);

// The lock that guards a request's flags and outcome. It can be used only once launch has set
// requestmgr and hash, since before that requestmgr is null. Where both locks are needed, the
// manager lock is taken first and the bucket lock second, as in mgr_shutdown and
// dns_request_destroy; the opposite order could deadlock against them.
omu_mutex_t *bucket(dns_request_t *request) {
    return &request->requestmgr->locks[request->hash];
}

// ---- Manager references ----

// Manager lock held.
void requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp) {
    REQUIRE(VALID_REQUESTMGR(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    REQUIRE(!source->exiting);
    source->iref++;
    *targetp = source;
    req_log(kDebug, "requestmgr_attach: %p: eref %d iref %d", static_cast<void *>(source),
            source->eref, source->iref);
}

// Gives back a request's reference. This takes the manager lock itself, so the caller must not
// hold it. Reaching zero is normal while the manager runs; it matters only after shutdown, when
// the last request to go releases the waiting shutdown events.
void requestmgr_detach(dns_requestmgr_t **requestmgrp) {
    REQUIRE(requestmgrp != nullptr && VALID_REQUESTMGR(*requestmgrp));
    dns_requestmgr_t *requestmgr = *requestmgrp;
    *requestmgrp = nullptr;
    bool destroy = false;
    LOCK(&requestmgr->lock);
    INSIST(requestmgr->iref > 0);
    requestmgr->iref--;
    req_log(kDebug, "requestmgr_detach: %p: eref %d iref %d", static_cast<void *>(requestmgr),
            requestmgr->eref, requestmgr->iref);
    if (requestmgr->iref == 0 && requestmgr->exiting) {
        INSIST(OMU_LIST_HEAD(requestmgr->requests) == nullptr);
        send_shutdown_events(requestmgr);
        // Whichever count falls to zero last destroys the manager: here when the owners left
        // before the last request, in dns_requestmgr_detach when the requests left first. Both
        // counts change under the one lock, so exactly one of the two sees them both at zero.
        if (requestmgr->eref == 0) destroy = true;
    }
    UNLOCK(&requestmgr->lock);
    // Destruction waits until the lock is released, because mgr_destroy destroys that same lock.
    if (destroy) mgr_destroy(requestmgr);
}

// Manager lock held.
unsigned int mgr_gethash(dns_requestmgr_t *requestmgr) {
    req_log(kDebug, "mgr_gethash");
    requestmgr->hash++;
    return requestmgr->hash % DNS_REQUEST_NLOCKS;
}

// Manager lock held.
void send_shutdown_events(dns_requestmgr_t *requestmgr) {
    req_log(kDebug, "send_shutdown_events: %p", static_cast<void *>(requestmgr));
    omu_event_t *event;
    while ((event = OMU_LIST_HEAD(requestmgr->whenshutdown)) != nullptr) {
        OMU_LIST_UNLINK(requestmgr->whenshutdown, event, ev_link);
        omu_task_t *etask = static_cast<omu_task_t *>(event->ev_sender);
        event->ev_sender = requestmgr;
        omu_task_sendanddetach(&etask, &event);
    }
}

// Manager lock held.
void mgr_shutdown(dns_requestmgr_t *requestmgr) {
    if (requestmgr->exiting) return;
    // Set before the walk and under the lock that launch takes to link a request. A request is
    // therefore either on the list already and gets canceled below, or is refused with
    // OMU_R_SHUTTINGDOWN.
    requestmgr->exiting = OMU_TRUE;
    // The list stays stable during the walk: dns_request_cancel just posts an event to the
    // request's task, and unlinking needs the manager lock held here.
    for (dns_request_t *r = OMU_LIST_HEAD(requestmgr->requests); r != nullptr;
         r = OMU_LIST_NEXT(r, link))
        dns_request_cancel(r);
    // With no request left there is no later requestmgr_detach to send the shutdown events, so
    // they go out now. Otherwise the last request to be destroyed sends them.
    if (requestmgr->iref == 0) {
        INSIST(OMU_LIST_HEAD(requestmgr->requests) == nullptr);
        send_shutdown_events(requestmgr);
    }
}

// Frees the manager once both counts are zero. No lock is taken, as nobody holds a reference any
// more and the locks are themselves torn down here.
void mgr_destroy(dns_requestmgr_t *requestmgr) {
    req_log(kDebug, "mgr_destroy");
    REQUIRE(requestmgr->eref == 0 && requestmgr->iref == 0);
    RUNTIME_CHECK(omu_mutex_destroy(&requestmgr->lock) == OMU_R_SUCCESS);
    for (auto &l : requestmgr->locks) RUNTIME_CHECK(omu_mutex_destroy(&l) == OMU_R_SUCCESS);
    if (requestmgr->dispatchv4 != nullptr) dns_dispatch_detach(&requestmgr->dispatchv4);
    if (requestmgr->dispatchv6 != nullptr) dns_dispatch_detach(&requestmgr->dispatchv6);
    dns_requestexcl *x;
    // Each list entry owns one reference to its dispatch, taken when exclusive_dispatch created
    // it. Entries are not dropped earlier, so this is where those references end.
    while ((x = OMU_LIST_HEAD(requestmgr->exclusive)) != nullptr) {
        OMU_LIST_UNLINK(requestmgr->exclusive, x, link);
        dns_dispatch_detach(&x->dispatch);
        omu_mem_put(requestmgr->mctx, x, sizeof(*x));
    }
    requestmgr->magic = 0;
    // The memory context goes last, since the frees above still need it.
    omu_mem_putanddetach(&requestmgr->mctx, requestmgr, sizeof(*requestmgr));
}

// ---- Choosing a dispatch ----

bool isblackholed(dns_dispatchmgr_t *dispatchmgr, const omu_sockaddr_t *destaddr) {
    dns_acl_t *blackhole = dns_dispatchmgr_getblackhole(dispatchmgr);
    if (blackhole == nullptr) return false;
    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, destaddr);
    // Only a positive match refuses the address; zero and negative values let it through. The
    // result of the match call is ignored, and match starts at 0, so a call that fails without
    // setting it counts as no match.
    int match = 0;
    (void)dns_acl_match(&netaddr, nullptr, blackhole, nullptr, &match, nullptr);
    if (match <= 0) return false;
    char text[OMU_NETADDR_TEXTSIZE];
    omu_netaddr_format(&netaddr, text, sizeof(text));
    req_log(OMU_LOG_DEBUG(10), "blackholed address %s", text);
    return true;
}

// Makes a TCP socket for this one request, binds it and wraps it in a dispatch of its own. The
// connection is not opened here: launch does that later, once the request is linked and its timer
// runs.
omu_result_t create_tcp_dispatch(dns_requestmgr_t *requestmgr, const omu_sockaddr_t *srcaddr,
                                 const omu_sockaddr_t *destaddr, dns_dispatch_t **dispatchp) {
    const int pf = omu_sockaddr_pf(destaddr);
    omu_socket_t *sock = nullptr;
    omu_result_t result = omu_socket_create(requestmgr->socketmgr, pf, omu_sockettype_tcp, &sock);
    if (result != OMU_R_SUCCESS) return result;
    omu_sockaddr_t src;
    // Without a source address the socket binds to the wildcard address of the destination's
    // family. With one, the address is kept but its port is cleared, so a source port named by the
    // caller applies to UDP and not to TCP.
    if (srcaddr == nullptr) {
        omu_sockaddr_anyofpf(&src, pf);
    } else {
        src = *srcaddr;
        omu_sockaddr_setport(&src, 0);
    }
    result = omu_socket_bind(sock, &src, 0);
    if (result == OMU_R_SUCCESS) {
        unsigned int attrs = DNS_DISPATTR_PRIVATE | DNS_DISPATTR_TCP | DNS_DISPATTR_OWNQUERY;
        attrs |= pf == AF_INET ? DNS_DISPATTR_IPV4 : DNS_DISPATTR_IPV6;
        result = dns_dispatch_createtcp(requestmgr->dispatchmgr, sock, requestmgr->taskmgr, 4096, 2,
                                        1, 1, 3, attrs, dispatchp);
    }
    // Runs on success and failure alike. After a success the dispatch keeps the socket for itself,
    // as req_getsocket later asks the dispatch for it; after a failure this drops the last use of
    // it.
    omu_socket_detach(&sock);
    return result;
}

unsigned int family_attr(const omu_sockaddr_t *a) {
    return omu_sockaddr_pf(a) == AF_INET ? DNS_DISPATTR_IPV4 : DNS_DISPATTR_IPV6;
}

// A dispatch on which every query gets a socket of its own on a random
// port, one per local address (port 0) for the manager's life. Queries
// that name no fixed source port must not share one port for the life of
// the process: an off-path attacker who learns it has only the id left to
// guess.
omu_result_t exclusive_dispatch(dns_requestmgr_t *requestmgr, const omu_sockaddr_t *local,
                                dns_dispatch_t **dispatchp) {
    omu_sockaddr_t addr = *local;
    omu_sockaddr_setport(&addr, 0);

    // The first of two searches. The manager lock is taken here, so this must be called without
    // it; open_dispatch does so before launch takes the lock. The reference for the caller is
    // attached while the lock is still held.
    LOCK(&requestmgr->lock);
    for (dns_requestexcl *x = OMU_LIST_HEAD(requestmgr->exclusive); x != nullptr;
         x = OMU_LIST_NEXT(x, link)) {
        if (omu_sockaddr_equal(&x->local, &addr)) {
            dns_dispatch_attach(x->dispatch, dispatchp);
            UNLOCK(&requestmgr->lock);
            return OMU_R_SUCCESS;
        }
    }
    UNLOCK(&requestmgr->lock);

    // The new entry is built with the lock released, so other requests are not held up while a
    // dispatch is made. The price is that two callers can build one for the same address at once,
    // which the second search below settles.
    auto *x =
        static_cast<dns_requestexcl *>(omu_mem_get(requestmgr->mctx, sizeof(dns_requestexcl)));
    if (x == nullptr) return OMU_R_NOMEMORY;
    x->local = addr;
    x->dispatch = nullptr;
    OMU_LINK_INIT(x, link);
    omu_result_t result = dns_dispatch_getudp(
        requestmgr->dispatchmgr, requestmgr->socketmgr, requestmgr->taskmgr, &x->local,
        kUdpBufferSize, kUdpMaxBuffers, kUdpMaxRequests, kUdpBuckets, kUdpIncrement,
        DNS_DISPATTR_UDP | DNS_DISPATTR_EXCLUSIVE | family_attr(&addr), kUdpMask, &x->dispatch);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(requestmgr->mctx, x, sizeof(*x));
        return result;
    }

    // Searched again under the lock, since the list may have grown in between. If two requests for
    // the same address both missed on the first search, the first to get here appends its entry;
    // the second finds that entry, uses it and throws its own away, so an address has one entry at
    // most.
    LOCK(&requestmgr->lock);
    for (dns_requestexcl *y = OMU_LIST_HEAD(requestmgr->exclusive); y != nullptr;
         y = OMU_LIST_NEXT(y, link)) {
        if (omu_sockaddr_equal(&y->local, &addr)) {
            // Another request made one meanwhile: use that.
            dns_dispatch_attach(y->dispatch, dispatchp);
            UNLOCK(&requestmgr->lock);
            // The spare dispatch is detached after the lock is released, as no other request has
            // seen it.
            dns_dispatch_detach(&x->dispatch);
            omu_mem_put(requestmgr->mctx, x, sizeof(*x));
            return OMU_R_SUCCESS;
        }
    }
    OMU_LIST_APPEND(requestmgr->exclusive, x, link);
    // Two references exist from here on: the list's own, kept until mgr_destroy, and the caller's,
    // which release_dispatch gives back when the request ends.
    dns_dispatch_attach(x->dispatch, dispatchp);
    UNLOCK(&requestmgr->lock);
    return OMU_R_SUCCESS;
}

// Picks the UDP dispatch from the source address. No source means the manager's default for the
// destination's family; a source with port 0 means an exclusive dispatch on that address; a source
// with a port means a shared dispatch on exactly that port. Each way the caller receives a
// reference of its own.
omu_result_t find_udp_dispatch(dns_requestmgr_t *requestmgr, const omu_sockaddr_t *srcaddr,
                               const omu_sockaddr_t *destaddr, dns_dispatch_t **dispatchp) {
    if (srcaddr == nullptr) {
        dns_dispatch_t *def = nullptr;
        switch (omu_sockaddr_pf(destaddr)) {
            case AF_INET:
                def = requestmgr->dispatchv4;
                break;
            case AF_INET6:
                def = requestmgr->dispatchv6;
                break;
            default:
                return OMU_R_NOTIMPLEMENTED;
        }
        // dns_requestmgr_create accepts a null dispatch for either family. A request to that
        // family then fails here unless it names a source address, which takes the path further
        // down.
        if (def == nullptr) return OMU_R_FAMILYNOSUPPORT;
        // A default dispatch with a port of its own was configured so:
        // that port stays. One bound to a port picked once would send
        // every request from the same port; those get a random port each.
        omu_sockaddr_t local;
        // The order of these tests matters. local is filled by the second one, so the port may be
        // read only after that succeeded, and the exclusive path below is reached only with local
        // filled and its port 0. If the local address cannot be read, the default dispatch is used
        // as it is.
        if ((dns_dispatch_getattributes(def) & DNS_DISPATTR_EXCLUSIVE) != 0 ||
            dns_dispatch_getlocaladdress(def, &local) != OMU_R_SUCCESS ||
            omu_sockaddr_getport(&local) != 0) {
            dns_dispatch_attach(def, dispatchp);
            return OMU_R_SUCCESS;
        }
        return exclusive_dispatch(requestmgr, &local, dispatchp);
    }

    const int pf = omu_sockaddr_pf(srcaddr);
    if (pf != AF_INET && pf != AF_INET6) return OMU_R_NOTIMPLEMENTED;
    if (omu_sockaddr_getport(srcaddr) == 0)
        return exclusive_dispatch(requestmgr, srcaddr, dispatchp);
    // A configured source port: one shared socket on that port.
    omu_sockaddr_t local = *srcaddr;
    return dns_dispatch_getudp(requestmgr->dispatchmgr, requestmgr->socketmgr, requestmgr->taskmgr,
                               &local, kUdpBufferSize, kUdpMaxBuffers, kUdpMaxRequests, kUdpBuckets,
                               kUdpIncrement, DNS_DISPATTR_UDP | family_attr(srcaddr), kUdpMask,
                               dispatchp);
}

// With tcp set, a new dispatch is made for the request; without it, the request may share one with
// others. Both return a reference that ends up in request->dispatch.
omu_result_t get_dispatch(bool tcp, dns_requestmgr_t *requestmgr, const omu_sockaddr_t *srcaddr,
                          const omu_sockaddr_t *destaddr, dns_dispatch_t **dispatchp) {
    if (tcp) return create_tcp_dispatch(requestmgr, srcaddr, destaddr, dispatchp);
    return find_udp_dispatch(requestmgr, srcaddr, destaddr, dispatchp);
}

// An exclusive dispatch has a socket per entry, so the entry must exist before this is called and
// must not have been removed. Any other dispatch has one socket for all. req_cancel repeats this
// choice by hand because there the entry may be null, which would trip the INSIST here.
omu_socket_t *req_getsocket(dns_request_t *request) {
    if ((dns_dispatch_getattributes(request->dispatch) & DNS_DISPATTR_EXCLUSIVE) != 0) {
        INSIST(request->dispentry != nullptr);
        return dns_dispatch_getentrysocket(request->dispentry);
    }
    return dns_dispatch_getsocket(request->dispatch);
}

// ---- Building a request ----

omu_result_t new_request(omu_mem_t *mctx, dns_request_t **requestp) {
    auto *request = static_cast<dns_request_t *>(omu_mem_get(mctx, sizeof(dns_request_t)));
    if (request == nullptr) return OMU_R_NOMEMORY;
    std::memset(request, 0, sizeof(*request));
    request->hash = 0;
    request->mctx = nullptr;
    omu_mem_attach(mctx, &request->mctx);
    request->flags = 0;
    OMU_LINK_INIT(request, link);
    request->query = request->answer = request->tsig = nullptr;
    request->event = nullptr;
    request->dispatch = nullptr;
    request->dispentry = nullptr;
    request->timer = nullptr;
    // Stays null until launch links the request. A create that fails before then therefore gives
    // back no manager reference, as none was taken.
    request->requestmgr = nullptr;
    request->tsigkey = nullptr;
    // The cancel event is embedded in the request, so canceling needs no memory and cannot fail
    // for lack of it. In return it can be queued only once at a time, which the canceling flag
    // ensures, and the request must outlive it.
    OMU_EVENT_INIT(&request->ctlevent, sizeof(request->ctlevent), 0, nullptr,
                   DNS_EVENT_REQUESTCONTROL, do_cancel, request, nullptr, nullptr, nullptr);
    request->canceling = OMU_FALSE;
    request->udpcount = 0;
    // What held_result reports if the request ends without a time-out or an answer. req_response
    // replaces it when an answer event comes first.
    request->outcome = OMU_R_CANCELED;
    request->magic = REQUEST_MAGIC;
    *requestp = request;
    return OMU_R_SUCCESS;
}

// Renders message into a new buffer of exactly its length (with the TCP
// length prefix when tcp). DNS_R_USETCP when it does not fit UDP.
omu_result_t req_render(dns_message_t *message, omu_buffer_t **bufferp, bool tcp, omu_mem_t *mctx) {
    req_log(kDebug, "request_render");
    omu_buffer_t *scratch = nullptr, *buf = nullptr;
    dns_compress_t cctx;
    bool cleanup_cctx = false;
    omu_region_t r;

    omu_result_t result = omu_buffer_allocate(mctx, &scratch, 65535);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_compress_init(&cctx, -1, mctx);
    if (result != OMU_R_SUCCESS) goto cleanup;
    cleanup_cctx = true;

    result = dns_message_renderbegin(message, &cctx, scratch);
    if (result != OMU_R_SUCCESS) goto cleanup;
    for (dns_section_t s : {DNS_SECTION_QUESTION, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY,
                            DNS_SECTION_ADDITIONAL}) {
        result = dns_message_rendersection(message, s, 0);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }
    result = dns_message_renderend(message);
    if (result != OMU_R_SUCCESS) goto cleanup;
    // Ended here and the mark cleared, so that the cleanup path, which the size test below can
    // still take, does not end it a second time.
    dns_compress_invalidate(&cctx);
    cleanup_cctx = false;

    omu_buffer_usedregion(scratch, &r);
    // 512 bytes is the classic DNS limit for UDP. A message of exactly 512 goes out over UDP; 513
    // returns DNS_R_USETCP, and dns_request_createvia3 renders it again for TCP.
    if (!tcp && r.length > 512) {
        result = DNS_R_USETCP;
        goto cleanup;
    }
    result = omu_buffer_allocate(mctx, &buf, r.length + (tcp ? 2 : 0));
    if (result != OMU_R_SUCCESS) goto cleanup;
    // DNS over TCP puts the length in two bytes before the message, and the count leaves out those
    // two bytes. A message of 600 bytes makes a buffer of 602 that starts with 0x02 0x58. The cast
    // loses nothing, as the scratch buffer holds at most 65535 bytes.
    if (tcp) omu_buffer_putuint16(buf, static_cast<uint16_t>(r.length));
    result = omu_buffer_copyregion(buf, &r);
    if (result != OMU_R_SUCCESS) goto cleanup;
    omu_buffer_free(&scratch);
    *bufferp = buf;
    return OMU_R_SUCCESS;

cleanup:
    // Puts the message back as it was before rendering, so that the same message can be rendered
    // again when the caller switches to TCP.
    dns_message_renderreset(message);
    if (buf != nullptr) omu_buffer_free(&buf);
    if (scratch != nullptr) omu_buffer_free(&scratch);
    if (cleanup_cctx) dns_compress_invalidate(&cctx);
    return result;
}

// Arms the timer that drives both the resends and the end of the request. A nonzero udpresend
// gives repeated ticks within the life time; zero gives a single expiry. TCP passes zero, since it
// does not resend.
omu_result_t set_timer(omu_timer_t *timer, unsigned int timeout, unsigned int udpresend) {
    omu_interval_t interval;
    omu_time_t expires;
    omu_interval_set(&interval, timeout, 0);
    omu_result_t result = omu_time_nowplusinterval(&expires, &interval);
    if (result != OMU_R_SUCCESS) return result;
    omu_interval_set(&interval, udpresend, 0);
    const omu_timertype_t type = udpresend != 0 ? omu_timertype_limited : omu_timertype_once;
    return omu_timer_reset(timer, type, &expires, &interval, OMU_FALSE);
}

// Bucket lock held (except during creation, on the request's own task).
omu_result_t req_send(dns_request_t *request, omu_task_t *task, const omu_sockaddr_t *address) {
    req_log(kDebug, "req_send: request %p", static_cast<void *>(request));
    omu_socket_t *sock = req_getsocket(request);
    INSIST(sock != nullptr);
    omu_region_t r;
    omu_buffer_usedregion(request->query, &r);
    // The mark goes on before the send: the caller may be on another
    // thread than the task, whose completion can run before the call
    // returns.
    request->flags |= DNS_REQUEST_F_SENDING;
    omu_result_t result =
        omu_socket_sendto(sock, &r, task, req_senddone, request, address, nullptr);
    // A send that failed at once brings no req_senddone to clear the mark. Left set, it would keep
    // the completion event from ever going out.
    if (result != OMU_R_SUCCESS) request->flags &= ~DNS_REQUEST_F_SENDING;
    return result;
}

// Sends the completion event. Until this point ev_sender holds the task reference taken in
// create_common; it is replaced with the request, and the send gives the reference up. Clearing
// request->event is what limits a request to one completion, since send_if_done tests it.
void req_sendevent(dns_request_t *request, omu_result_t result) {
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "req_sendevent: request %p", static_cast<void *>(request));
    omu_task_t *task = static_cast<omu_task_t *>(request->event->common.ev_sender);
    request->event->common.ev_sender = request;
    request->event->result = result;
    omu_event_t *ev = &request->event->common;
    request->event = nullptr;
    omu_task_sendanddetach(&task, &ev);
}

// Bucket lock held: the completion goes out once nothing is outstanding.
void send_if_done(dns_request_t *request, omu_result_t result) {
    if ((request->flags & (DNS_REQUEST_F_CONNECTING | DNS_REQUEST_F_SENDING)) == 0 &&
        !request->canceling && request->event != nullptr)
        req_sendevent(request, result);
}

// What a request ended by an earlier event reports once its outstanding
// send or connect is done: the time-out, the answer that came before the
// send was confirmed (a fast server on loopback), or a cancellation.
omu_result_t held_result(dns_request_t *request) {
    if ((request->flags & DNS_REQUEST_F_TIMEDOUT) != 0) return OMU_R_TIMEDOUT;
    return request->outcome;
}

// Undoes a create that failed after the request was made. The request
// holds everything it acquired; `task` is the reference taken for the
// completion event, if any.
omu_result_t create_failed(dns_request_t *request, const char *what, omu_result_t result) {
    if (request->event != nullptr) {
        omu_task_t *task = static_cast<omu_task_t *>(request->event->common.ev_sender);
        // No completion will be sent, so the task reference has to be given back by hand before
        // the event is freed.
        if (task != nullptr) omu_task_detach(&task);
        request->event->common.ev_sender = nullptr;
    }
    req_destroy(request);
    req_log(kDebug, "%s: failed %s", what, dns_result_totext(result));
    return result;
}

// The common start of the create calls: the request, its timer and its
// completion event.
omu_result_t create_common(dns_requestmgr_t *requestmgr, unsigned int timeout,
                           unsigned int *udptimeout, unsigned int udpretries, omu_task_t *task,
                           omu_taskaction_t action, void *arg, dns_request_t **requestp) {
    dns_request_t *request = nullptr;
    omu_result_t result = new_request(requestmgr->mctx, &request);
    if (result != OMU_R_SUCCESS) return result;

    // A count of UINT_MAX would wrap to 0 below and divide by zero; it is
    // as good as endless anyway, since the life time ends every request.
    if (udpretries == UINT_MAX) udpretries = UINT_MAX - 1;
    // Spreads the sends over the life time when the caller gave a count but no interval. With
    // timeout 10 and udpretries 2 the interval is 10 / 3 = 3: the first two ticks resend and the
    // third, finding no resends left, ends the request. With timeout 2 and udpretries 4 the
    // division gives 0, which set_timer would take as no resends, so it becomes 1.
    if (*udptimeout == 0 && udpretries != 0) {
        *udptimeout = timeout / (udpretries + 1);
        if (*udptimeout == 0) *udptimeout = 1;
    }
    request->udpcount = udpretries;

    // The timer is made inactive and armed by launch. Its events go to the request's task, like
    // those of the socket and the dispatch, so the handlers do not run at the same time as one
    // another.
    result = omu_timer_create(requestmgr->timermgr, omu_timertype_inactive, nullptr, nullptr, task,
                              req_timeout, request, &request->timer);
    if (result != OMU_R_SUCCESS) {
        *requestp = request;
        return result;
    }
    // Allocated at the start, so that reporting the end of a request later cannot fail for lack of
    // memory.
    omu_event_t *ev = omu_event_allocate(requestmgr->mctx, nullptr, DNS_EVENT_REQUESTDONE, action,
                                         arg, sizeof(dns_requestevent_t));
    if (ev == nullptr) {
        *requestp = request;
        return OMU_R_NOMEMORY;
    }
    request->event = reinterpret_cast<dns_requestevent_t *>(ev);
    omu_task_t *tclone = nullptr;
    // Keeps the task alive until the completion is sent. The event's sender field doubles as the
    // place to store the reference; req_sendevent or create_failed gives it back.
    omu_task_attach(task, &tclone);
    request->event->common.ev_sender = tclone;
    request->event->request = request;
    request->event->result = OMU_R_FAILURE;
    *requestp = request;
    return OMU_R_SUCCESS;
}

// Steps shared after the query is built: link, arm, send or connect.
omu_result_t launch(dns_requestmgr_t *requestmgr, dns_request_t *request, bool tcp,
                    unsigned int timeout, unsigned int udptimeout, const omu_sockaddr_t *destaddr,
                    omu_task_t *task) {
    LOCK(&requestmgr->lock);
    // Tested under the same lock that mgr_shutdown holds, so no request can join the list after
    // the shutdown has walked it.
    if (requestmgr->exiting) {
        UNLOCK(&requestmgr->lock);
        return OMU_R_SHUTTINGDOWN;
    }
    requestmgr_attach(requestmgr, &request->requestmgr);
    request->hash = mgr_gethash(requestmgr);
    OMU_LIST_APPEND(requestmgr->requests, request, link);
    UNLOCK(&requestmgr->lock);

    omu_result_t result = set_timer(request->timer, timeout, tcp ? 0 : udptimeout);
    if (result == OMU_R_SUCCESS) {
        // Kept for the resends in req_timeout and for the log line when a connect fails. The link
        // copied from the caller's address belongs to whatever list that address is on, so it is
        // reset in the copy.
        request->destaddr = *destaddr;
        OMU_LINK_INIT(&request->destaddr, link);
        if (tcp) {
            // Marked before the connect, as for a send (req_send).
            request->flags |= DNS_REQUEST_F_CONNECTING | DNS_REQUEST_F_TCP;
            result =
                omu_socket_connect(req_getsocket(request), destaddr, task, req_connected, request);
            if (result != OMU_R_SUCCESS)
                request->flags &= ~(DNS_REQUEST_F_CONNECTING | DNS_REQUEST_F_TCP);
        } else {
            result = req_send(request, task, destaddr);
        }
    }
    if (result != OMU_R_SUCCESS) {
        LOCK(&requestmgr->lock);
        // create_failed will free the request without unlinking it; left on the list it would be a
        // dangling entry for the next shutdown to walk.
        OMU_LIST_UNLINK(requestmgr->requests, request, link);
        UNLOCK(&requestmgr->lock);
    }
    return result;
}

// The opening both create calls share once their arguments are checked:
// the log line, the blackhole test and the request itself. On failure
// nothing is left behind and *requestp stays unset.
omu_result_t begin_create(dns_requestmgr_t *requestmgr, const omu_sockaddr_t *destaddr,
                          unsigned int timeout, unsigned int *udptimeout, unsigned int udpretries,
                          omu_task_t *task, omu_taskaction_t action, void *arg, const char *what,
                          dns_request_t **requestp) {
    req_log(kDebug, "%s", what);

    // Tested before anything is allocated, so a refused destination leaves nothing to undo.
    if (isblackholed(requestmgr->dispatchmgr, destaddr)) return DNS_R_BLACKHOLED;

    dns_request_t *request = nullptr;
    omu_result_t result =
        create_common(requestmgr, timeout, udptimeout, udpretries, task, action, arg, &request);
    if (request == nullptr) return result;
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
    *requestp = request;
    return OMU_R_SUCCESS;
}

// A dispatch for the request and its entry there, whose id the query
// must carry.
omu_result_t open_dispatch(dns_requestmgr_t *requestmgr, dns_request_t *request, bool tcp,
                           omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr, omu_task_t *task,
                           dns_messageid_t *idp) {
    omu_result_t result = get_dispatch(tcp, requestmgr, srcaddr, destaddr, &request->dispatch);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dispatch_addresponse2(request->dispatch, destaddr, task, req_response, request,
                                       idp, &request->dispentry, requestmgr->socketmgr);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(req_getsocket(request) != nullptr);
    return OMU_R_SUCCESS;
}

// The close both create calls share once the query is built: the request
// goes out and is handed to the caller, or is undone.
omu_result_t finish_create(dns_requestmgr_t *requestmgr, dns_request_t *request, bool tcp,
                           unsigned int timeout, unsigned int udptimeout,
                           const omu_sockaddr_t *destaddr, omu_task_t *task, const char *what,
                           dns_request_t **requestp) {
    omu_result_t result = launch(requestmgr, request, tcp, timeout, udptimeout, destaddr, task);
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
    req_log(kDebug, "%s: request %p", what, static_cast<void *>(request));
    *requestp = request;
    return OMU_R_SUCCESS;
}

// The question the answer must repeat, for the dispatch to check.
omu_result_t set_question(dns_request_t *request, bool tcp) {
    omu_region_t r;
    omu_buffer_usedregion(request->query, &r);
    if (tcp) {
        r.base += 2;
        r.length -= 2;
    }
    return dns_dispatch_setquestion(request->dispentry, &r);
}

// The entry is removed before the dispatch it belongs to is let go. Both pointers are null
// afterwards, so calling this again does nothing; req_cancel, req_destroy and the switch to TCP
// all rely on that.
void release_dispatch(dns_request_t *request) {
    if (request->dispentry != nullptr) dns_dispatch_removeresponse(&request->dispentry, nullptr);
    if (request->dispatch != nullptr) dns_dispatch_detach(&request->dispatch);
}

// ---- Handlers (all on the request's task) ----

void req_connected(omu_task_t *task, omu_event_t *event) {
    REQUIRE(event->ev_type == OMU_SOCKEVT_CONNECTED);
    auto *request = static_cast<dns_request_t *>(event->ev_arg);
    REQUIRE(VALID_REQUEST(request));
    REQUIRE((request->flags & DNS_REQUEST_F_CONNECTING) != 0);
    const omu_result_t result = reinterpret_cast<omu_socket_connev_t *>(event)->result;
    req_log(kDebug, "req_connected: request %p", static_cast<void *>(request));

    LOCK(bucket(request));
    request->flags &= ~DNS_REQUEST_F_CONNECTING;
    // The request ended while the connect was outstanding, by a time-out or a cancellation. Its
    // completion was held back for this handler, so it goes out now with the earlier reason and
    // not with the result of the connect.
    if ((request->flags & DNS_REQUEST_F_CANCELED) != 0) {
        send_if_done(request, held_result(request));
    } else if (result != OMU_R_SUCCESS) {
        // The owner is told "operation canceled"; the reason is logged here
        // so that a refused or unreachable server can be told apart.
        char peer[64];
        omu_sockaddr_format(&request->destaddr, peer, sizeof(peer));
        req_log(OMU_LOG_INFO, "request %p: connect to %s failed: %s", static_cast<void *>(request),
                peer, omu_result_totext(result));
        req_cancel(request);
        send_if_done(request, OMU_R_CANCELED);
    } else {
        dns_dispatch_starttcp(request->dispatch);
        // The null address means the connected peer. On success nothing more is done here: the
        // next event is the send's completion, the answer or the timer.
        omu_result_t sresult = req_send(request, task, nullptr);
        if (sresult != OMU_R_SUCCESS) {
            req_cancel(request);
            send_if_done(request, OMU_R_CANCELED);
        }
    }
    UNLOCK(bucket(request));
    omu_event_free(&event);
}

// A successful send of a running request changes nothing but the mark, and the request goes on
// waiting for its answer or the timer. A failed send ends it with OMU_R_CANCELED, whatever the
// socket's own error was.
void req_senddone(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == OMU_SOCKEVT_SEND_DONE);
    auto *request = static_cast<dns_request_t *>(event->ev_arg);
    REQUIRE(VALID_REQUEST(request));
    REQUIRE((request->flags & DNS_REQUEST_F_SENDING) != 0);
    const omu_result_t result = reinterpret_cast<omu_socketevent_t *>(event)->result;
    req_log(kDebug, "req_senddone: request %p", static_cast<void *>(request));

    LOCK(bucket(request));
    request->flags &= ~DNS_REQUEST_F_SENDING;
    // An answer, a time-out or a cancellation came before this event and left the completion for
    // it to send.
    if ((request->flags & DNS_REQUEST_F_CANCELED) != 0) {
        send_if_done(request, held_result(request));
    } else if (result != OMU_R_SUCCESS) {
        req_cancel(request);
        send_if_done(request, OMU_R_CANCELED);
    }
    UNLOCK(bucket(request));
    omu_event_free(&event);
}

// Takes the answer, or the error the dispatch reports in its place, and ends the request. A
// failure to store the answer is reported in the same way as a dispatch error, with no answer
// kept.
void req_response(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_DISPRESPONSE);
    auto *request = static_cast<dns_request_t *>(event->ev_arg);
    REQUIRE(VALID_REQUEST(request));
    auto *devent = reinterpret_cast<dns_dispatchevent_t *>(event);
    omu_result_t result = devent->result;
    req_log(kDebug, "req_response: request %p: %s", static_cast<void *>(request),
            omu_result_totext(result));

    LOCK(bucket(request));
    if (result == OMU_R_SUCCESS) {
        omu_region_t r;
        omu_buffer_usedregion(&devent->buffer, &r);
        // The answer is copied because its buffer is part of the dispatch's event, which is handed
        // back a few lines below. The copy must therefore come first.
        result = omu_buffer_allocate(request->mctx, &request->answer, r.length);
        if (result == OMU_R_SUCCESS) {
            result = omu_buffer_copyregion(request->answer, &r);
            if (result != OMU_R_SUCCESS) omu_buffer_free(&request->answer);
        }
    }
    // The event belongs to the dispatch: it goes back with the entry.
    if (request->dispentry != nullptr) dns_dispatch_removeresponse(&request->dispentry, &devent);
    // A request that had already ended keeps its first reason; a late answer does not replace it.
    if ((request->flags & DNS_REQUEST_F_CANCELED) == 0) request->outcome = result;
    // Used for success too: DNS_REQUEST_F_CANCELED means that the request has ended, for whatever
    // reason. This stops the timer and any send still under way, and the entry is already gone by
    // now.
    req_cancel(request);
    send_if_done(request, result);
    UNLOCK(bucket(request));
}

// Handles both the resend ticks and the end of the life time. An event queued before the request
// ended finds it marked as canceled and is dropped.
void req_timeout(omu_task_t *task, omu_event_t *event) {
    auto *request = static_cast<dns_request_t *>(event->ev_arg);
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "req_timeout: request %p", static_cast<void *>(request));

    LOCK(bucket(request));
    if ((request->flags & DNS_REQUEST_F_CANCELED) == 0) {
        // Each tick uses up one resend. With udpcount 2, two ticks resend and the third ends the
        // request as timed out, even if some life time is left. An event that is not a tick ends
        // it at once, however many resends remain.
        if (event->ev_type == OMU_TIMEREVENT_TICK && request->udpcount != 0) {
            request->udpcount--;
            // A tick that finds the previous send still outstanding is counted but sends nothing.
            // There is one SENDING mark, so with two sends under way the first completion would
            // clear it, and the second would fail the check in req_senddone.
            if ((request->flags & DNS_REQUEST_F_SENDING) == 0) {
                omu_result_t result = req_send(request, task, &request->destaddr);
                if (result != OMU_R_SUCCESS) {
                    req_cancel(request);
                    send_if_done(request, result);
                }
            }
        } else {
            // Set before the request is ended, so that held_result can still tell a time-out from
            // a cancellation if a send or connect delays the completion.
            request->flags |= DNS_REQUEST_F_TIMEDOUT;
            req_cancel(request);
            send_if_done(request, OMU_R_TIMEDOUT);
        }
    }
    UNLOCK(bucket(request));
    omu_event_free(&event);
}

// Carries out on the request's own task what dns_request_cancel asked for from any thread.
void do_cancel(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_REQUESTCONTROL);
    auto *request = static_cast<dns_request_t *>(event->ev_arg);
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "do_cancel: request %p", static_cast<void *>(request));
    LOCK(bucket(request));
    // Cleared first, as send_if_done holds the completion back while it is set. The embedded event
    // has been delivered, so the owner may free the request from here on.
    request->canceling = OMU_FALSE;
    // The request may have ended between the asking and this event, with its completion held back
    // by canceling. So the ending is skipped in that case, but the attempt to send the completion
    // is not.
    if ((request->flags & DNS_REQUEST_F_CANCELED) == 0) req_cancel(request);
    send_if_done(request, OMU_R_CANCELED);
    UNLOCK(bucket(request));
    // The event is part of the request: nothing to free.
}

// Bucket lock held.
void req_cancel(dns_request_t *request) {
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "req_cancel: request %p", static_cast<void *>(request));
    request->flags |= DNS_REQUEST_F_CANCELED;
    if (request->timer != nullptr) omu_timer_detach(&request->timer);
    // The socket work is canceled so that its handlers run soon; they clear the marks that hold
    // the completion back. The socket has to be found before release_dispatch below, which drops
    // the entry and the dispatch it is reached through.
    if ((request->flags & (DNS_REQUEST_F_CONNECTING | DNS_REQUEST_F_SENDING)) != 0 &&
        request->dispatch != nullptr) {
        omu_socket_t *sock = nullptr;
        if ((dns_dispatch_getattributes(request->dispatch) & DNS_DISPATTR_EXCLUSIVE) == 0)
            sock = dns_dispatch_getsocket(request->dispatch);
        else if (request->dispentry != nullptr)
            sock = dns_dispatch_getentrysocket(request->dispentry);
        if (sock != nullptr) {
            if ((request->flags & DNS_REQUEST_F_CONNECTING) != 0)
                omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_CONNECT);
            if ((request->flags & DNS_REQUEST_F_SENDING) != 0)
                omu_socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_SEND);
        }
    }
    release_dispatch(request);
}

// Frees a request at any stage of its life, releasing what is set and skipping what is not. It
// does not unlink the request, and it must be called without the manager lock, which
// requestmgr_detach takes.
void req_destroy(dns_request_t *request) {
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "req_destroy: request %p", static_cast<void *>(request));
    request->magic = 0;
    if (request->query != nullptr) omu_buffer_free(&request->query);
    if (request->answer != nullptr) omu_buffer_free(&request->answer);
    if (request->event != nullptr) {
        omu_event_t *ev = &request->event->common;
        request->event = nullptr;
        omu_event_free(&ev);
    }
    release_dispatch(request);
    if (request->timer != nullptr) omu_timer_detach(&request->timer);
    if (request->tsig != nullptr) omu_buffer_free(&request->tsig);
    if (request->tsigkey != nullptr) dns_tsigkey_detach(&request->tsigkey);
    // This may destroy the manager, if it is closing and this was its last user. The request has
    // its own reference to the memory context, so the last line still works then.
    if (request->requestmgr != nullptr) requestmgr_detach(&request->requestmgr);
    omu_mem_putanddetach(&request->mctx, request, sizeof(*request));
}

// Broken preconditions stop the program here and are not returned as errors. The families must
// agree because the dispatch is bound to the source address and then sends to the destination.
void check_create_args(dns_requestmgr_t *requestmgr, omu_sockaddr_t *srcaddr,
                       omu_sockaddr_t *destaddr, unsigned int timeout, omu_task_t *task,
                       omu_taskaction_t action, dns_request_t **requestp) {
    REQUIRE(VALID_REQUESTMGR(requestmgr));
    REQUIRE(destaddr != nullptr);
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);
    REQUIRE(requestp != nullptr && *requestp == nullptr);
    REQUIRE(timeout > 0);
    if (srcaddr != nullptr) REQUIRE(omu_sockaddr_pf(srcaddr) == omu_sockaddr_pf(destaddr));
}

}  // namespace

// ---- Manager ----

omu_result_t dns_requestmgr_create(omu_mem_t *mctx, omu_timermgr_t *timermgr,
                                   omu_socketmgr_t *socketmgr, omu_taskmgr_t *taskmgr,
                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **requestmgrp) {
    req_log(kDebug, "dns_requestmgr_create");
    REQUIRE(mctx != nullptr);
    REQUIRE(timermgr != nullptr && socketmgr != nullptr && taskmgr != nullptr);
    REQUIRE(dispatchmgr != nullptr);
    REQUIRE(requestmgrp != nullptr && *requestmgrp == nullptr);
    if (dispatchv4 != nullptr)
        REQUIRE((dns_dispatch_getattributes(dispatchv4) & DNS_DISPATTR_UDP) != 0);
    if (dispatchv6 != nullptr)
        REQUIRE((dns_dispatch_getattributes(dispatchv6) & DNS_DISPATTR_UDP) != 0);

    auto *requestmgr = static_cast<dns_requestmgr_t *>(omu_mem_get(mctx, sizeof(dns_requestmgr_t)));
    if (requestmgr == nullptr) return OMU_R_NOMEMORY;
    std::memset(requestmgr, 0, sizeof(*requestmgr));
    omu_result_t result = omu_mutex_init(&requestmgr->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, requestmgr, sizeof(*requestmgr));
        return result;
    }
    for (unsigned int i = 0; i < DNS_REQUEST_NLOCKS; i++) {
        result = omu_mutex_init(&requestmgr->locks[i]);
        if (result != OMU_R_SUCCESS) {
            // Destroys just the locks that were made. If lock 3 fails, i counts down through 2, 1
            // and 0; if lock 0 fails, the loop body does not run.
            while (i-- > 0)
                RUNTIME_CHECK(omu_mutex_destroy(&requestmgr->locks[i]) == OMU_R_SUCCESS);
            RUNTIME_CHECK(omu_mutex_destroy(&requestmgr->lock) == OMU_R_SUCCESS);
            omu_mem_put(mctx, requestmgr, sizeof(*requestmgr));
            return result;
        }
    }
    requestmgr->timermgr = timermgr;
    requestmgr->socketmgr = socketmgr;
    requestmgr->taskmgr = taskmgr;
    requestmgr->dispatchmgr = dispatchmgr;
    requestmgr->dispatchv4 = nullptr;
    requestmgr->dispatchv6 = nullptr;
    if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &requestmgr->dispatchv4);
    if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &requestmgr->dispatchv6);
    requestmgr->mctx = nullptr;
    omu_mem_attach(mctx, &requestmgr->mctx);
    requestmgr->eref = 1;
    requestmgr->iref = 0;
    requestmgr->exiting = OMU_FALSE;
    requestmgr->hash = 0;
    OMU_LIST_INIT(requestmgr->whenshutdown);
    OMU_LIST_INIT(requestmgr->requests);
    OMU_LIST_INIT(requestmgr->exclusive);
    // Set last, so that VALID_REQUESTMGR holds only for a manager that is fully built.
    requestmgr->magic = REQUESTMGR_MAGIC;
    req_log(kDebug, "dns_requestmgr_create: %p", static_cast<void *>(requestmgr));
    *requestmgrp = requestmgr;
    return OMU_R_SUCCESS;
}

// Registers an event to be sent to task once the manager is closing and its last request is gone.
// The caller's pointer is cleared, as the event is the manager's from here on.
void dns_requestmgr_whenshutdown(dns_requestmgr_t *requestmgr, omu_task_t *task,
                                 omu_event_t **eventp) {
    REQUIRE(VALID_REQUESTMGR(requestmgr));
    REQUIRE(task != nullptr);
    REQUIRE(eventp != nullptr && *eventp != nullptr);
    req_log(kDebug, "dns_requestmgr_whenshutdown");
    omu_event_t *event = *eventp;
    *eventp = nullptr;
    LOCK(&requestmgr->lock);
    // The shutdown has finished and the list has been emptied, so an event added now would wait
    // for a send that does not come. It goes out at once instead.
    if (requestmgr->exiting && requestmgr->iref == 0) {
        event->ev_sender = requestmgr;
        omu_task_send(task, &event);
    } else {
        omu_task_t *tclone = nullptr;
        omu_task_attach(task, &tclone);
        // The sender field carries the task reference while the event waits; send_shutdown_events
        // takes it out again.
        event->ev_sender = tclone;
        OMU_LIST_APPEND(requestmgr->whenshutdown, event, ev_link);
    }
    UNLOCK(&requestmgr->lock);
}

// Starts the shutdown and returns without waiting for it. Requests get their cancellation on their
// own tasks, and their owners must still destroy them before the shutdown events go out.
void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr) {
    REQUIRE(VALID_REQUESTMGR(requestmgr));
    req_log(kDebug, "dns_requestmgr_shutdown: %p", static_cast<void *>(requestmgr));
    LOCK(&requestmgr->lock);
    mgr_shutdown(requestmgr);
    UNLOCK(&requestmgr->lock);
}

// Adds an external reference. This is not allowed once the manager is closing, so a caller that
// needs its own reference must take it before the shutdown.
void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp) {
    REQUIRE(VALID_REQUESTMGR(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    REQUIRE(!source->exiting);
    source->eref++;
    *targetp = source;
    req_log(kDebug, "dns_requestmgr_attach: %p: eref %d iref %d", static_cast<void *>(source),
            source->eref, source->iref);
    UNLOCK(&source->lock);
}

void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp) {
    REQUIRE(requestmgrp != nullptr && VALID_REQUESTMGR(*requestmgrp));
    dns_requestmgr_t *requestmgr = *requestmgrp;
    *requestmgrp = nullptr;
    bool destroy = false;
    LOCK(&requestmgr->lock);
    INSIST(requestmgr->eref > 0);
    requestmgr->eref--;
    req_log(kDebug, "dns_requestmgr_detach: %p: eref %d iref %d", static_cast<void *>(requestmgr),
            requestmgr->eref, requestmgr->iref);
    if (requestmgr->eref == 0 && requestmgr->iref == 0) {
        // The last external reference may be dropped only after dns_requestmgr_shutdown if no
        // request is left, otherwise this check stops the program. If requests remain, eref falls
        // to zero quietly and the last requestmgr_detach destroys the manager.
        INSIST(requestmgr->exiting && OMU_LIST_HEAD(requestmgr->requests) == nullptr);
        destroy = true;
    }
    UNLOCK(&requestmgr->lock);
    if (destroy) mgr_destroy(requestmgr);
}

// ---- Requests ----

omu_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                omu_sockaddr_t *address, unsigned int options, dns_tsigkey_t *key,
                                unsigned int timeout, omu_task_t *task, omu_taskaction_t action,
                                void *arg, dns_request_t **requestp) {
    return dns_request_createvia3(requestmgr, message, nullptr, address, options, key, timeout, 0,
                                  0, task, action, arg, requestp);
}

omu_result_t dns_request_createvia(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                   omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                   unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                   omu_task_t *task, omu_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
    return dns_request_createvia3(requestmgr, message, srcaddr, destaddr, options, key, timeout, 0,
                                  0, task, action, arg, requestp);
}

omu_result_t dns_request_createvia2(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                    unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, omu_task_t *task,
                                    omu_taskaction_t action, void *arg, dns_request_t **requestp) {
    // Turns the interval into a count for dns_request_createvia3. With timeout 10 and udptimeout 3
    // there are 3 resends, so at most 4 sends. An interval longer than the timeout gives 0
    // resends, and an interval of 0 is kept from dividing.
    const unsigned int udpretries = udptimeout != 0 ? timeout / udptimeout : 0;
    return dns_request_createvia3(requestmgr, message, srcaddr, destaddr, options, key, timeout,
                                  udptimeout, udpretries, task, action, arg, requestp);
}

// Creates a request from a message: opens a dispatch to get the id, renders the query with it, and
// launches. The message itself is changed, as it receives the id and the key. The completion event
// comes once for each call that succeeds.
omu_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                    unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    omu_task_t *task, omu_taskaction_t action, void *arg,
                                    dns_request_t **requestp) {
    REQUIRE(message != nullptr);
    check_create_args(requestmgr, srcaddr, destaddr, timeout, task, action, requestp);
    static const char what[] = "dns_request_createvia";

    dns_request_t *request = nullptr;
    omu_result_t result = begin_create(requestmgr, destaddr, timeout, &udptimeout, udpretries, task,
                                       action, arg, what, &request);
    if (result != OMU_R_SUCCESS) return result;

    // The request keeps its own reference to the key, because dns_request_getresponse needs it to
    // check the answer after the caller may have let the key go.
    if (key != nullptr) dns_tsigkey_attach(key, &request->tsigkey);
    bool tcp = (options & DNS_REQUESTOPT_TCP) != 0;
    bool first = true;
    // Runs once, or twice when a UDP query turns out too long. The second pass has tcp set, so it
    // cannot take that branch again and the loop ends.
    for (;;) {
        dns_messageid_t id;
        result = open_dispatch(requestmgr, request, tcp, srcaddr, destaddr, task, &id);
        if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
        message->id = id;
        // The key stays on the message through the second pass, so it is set in the first one
        // alone. It has to be there before rendering, as that is when the signature is made.
        if (first) {
            // Only the key argument signs: a key the caller left on the
            // message is removed.
            result = dns_message_settsigkey(message, request->tsigkey);
            if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
            first = false;
        }
        result = req_render(message, &request->query, tcp, request->mctx);
        if (result == DNS_R_USETCP && !tcp) {
            // Too big for UDP: again over TCP, with a new dispatch and id.
            release_dispatch(request);
            tcp = true;
            continue;
        }
        if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
        break;
    }
    // The dispatch drops answers that do not repeat the question. A signed
    // query's answer is bound to it by its TSIG instead, and a server's
    // TSIG error (BADSIG, BADKEY, BADTIME) may come without a question:
    // that answer must reach the caller.
    if (request->tsigkey == nullptr) {
        result = set_question(request, tcp);
        if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
    }
    // Keeps the signature of the query, which dns_request_getresponse needs to verify the
    // answer's. It exists only after rendering, so it is fetched here.
    result = dns_message_getquerytsig(message, request->mctx, &request->tsig);
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);

    return finish_create(requestmgr, request, tcp, timeout, udptimeout, destaddr, task, what,
                         requestp);
}

omu_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, omu_buffer_t *msgbuf,
                                   omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout, omu_task_t *task,
                                   omu_taskaction_t action, void *arg, dns_request_t **requestp) {
    return dns_request_createraw3(requestmgr, msgbuf, srcaddr, destaddr, options, timeout, 0, 0,
                                  task, action, arg, requestp);
}

omu_result_t dns_request_createraw2(dns_requestmgr_t *requestmgr, omu_buffer_t *msgbuf,
                                    omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                    unsigned int options, unsigned int timeout,
                                    unsigned int udptimeout, omu_task_t *task,
                                    omu_taskaction_t action, void *arg, dns_request_t **requestp) {
    // The same rule as in dns_request_createvia2: timeout 9 with udptimeout 4 gives 2 resends.
    const unsigned int udpretries = udptimeout != 0 ? timeout / udptimeout : 0;
    return dns_request_createraw3(requestmgr, msgbuf, srcaddr, destaddr, options, timeout,
                                  udptimeout, udpretries, task, action, arg, requestp);
}

// Creates a request from a message already in wire form. The bytes are copied and just the id is
// replaced, so the caller's buffer is not changed. No key is involved, and the answer is not
// verified later.
omu_result_t dns_request_createraw3(dns_requestmgr_t *requestmgr, omu_buffer_t *msgbuf,
                                    omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr,
                                    unsigned int options, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    omu_task_t *task, omu_taskaction_t action, void *arg,
                                    dns_request_t **requestp) {
    REQUIRE(msgbuf != nullptr);
    check_create_args(requestmgr, srcaddr, destaddr, timeout, task, action, requestp);
    static const char what[] = "dns_request_createraw";

    dns_request_t *request = nullptr;
    omu_result_t result = begin_create(requestmgr, destaddr, timeout, &udptimeout, udpretries, task,
                                       action, arg, what, &request);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t r;
    omu_buffer_usedregion(msgbuf, &r);
    // 12 bytes is the DNS header, without which there is no id to replace; 65535 is the most the
    // two-byte TCP length can state. The request exists by now, so a bad length has to go through
    // create_failed.
    if (r.length < 12 || r.length > 65535) return create_failed(request, what, DNS_R_FORMERR);
    // The length is known up front here, so TCP is chosen before a dispatch is opened and no
    // second pass is needed as in dns_request_createvia3.
    const bool tcp = (options & DNS_REQUESTOPT_TCP) != 0 || r.length > 512;

    dns_messageid_t id;
    result = open_dispatch(requestmgr, request, tcp, srcaddr, destaddr, task, &id);
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);

    result = omu_buffer_allocate(request->mctx, &request->query, r.length + (tcp ? 2 : 0));
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
    if (tcp) omu_buffer_putuint16(request->query, static_cast<uint16_t>(r.length));
    result = omu_buffer_copyregion(request->query, &r);
    if (result != OMU_R_SUCCESS) return create_failed(request, what, result);
    // The id is the first two bytes of the header, high byte first, after the length prefix on
    // TCP. An id of 0x1234 puts 0x12 and 0x34 at offsets 0 and 1 for UDP, at 2 and 3 for TCP. The
    // dispatch matches answers by the id it gave out, so the caller's own id cannot stay.
    unsigned char *idbytes = static_cast<unsigned char *>(request->query->base) + (tcp ? 2 : 0);
    idbytes[0] = static_cast<unsigned char>(id >> 8);
    idbytes[1] = static_cast<unsigned char>(id & 0xff);
    // A raw message the dispatch cannot read a question from (an update's
    // zone section is one too) is still sent; its answer is then matched
    // by id, address and port alone.
    if (set_question(request, tcp) != OMU_R_SUCCESS)
        req_log(kDebug, "%s: request %p: no question to match", what, static_cast<void *>(request));

    return finish_create(requestmgr, request, tcp, timeout, udptimeout, destaddr, task, what,
                         requestp);
}

// Asks for a cancellation from any thread. The work is done by do_cancel on the request's task,
// and the owner still gets the completion event and must wait for it before destroying the
// request.
void dns_request_cancel(dns_request_t *request) {
    REQUIRE(VALID_REQUEST(request));
    req_log(kDebug, "dns_request_cancel: request %p", static_cast<void *>(request));
    LOCK(bucket(request));
    // Tests both marks for a reason: canceling means that the embedded event is already queued and
    // must not be queued twice, and an ended request may have sent its completion, after which
    // request->event is null and the task is no longer at hand.
    if (!request->canceling && (request->flags & DNS_REQUEST_F_CANCELED) == 0) {
        omu_event_t *ev = &request->ctlevent;
        omu_task_send(static_cast<omu_task_t *>(request->event->common.ev_sender), &ev);
        // May follow the send, because do_cancel has to take the bucket lock held here before it
        // can clear the mark.
        request->canceling = OMU_TRUE;
    }
    UNLOCK(bucket(request));
}

// Parses the stored answer into message and verifies it if the request had a key. Call it only
// after a completion with OMU_R_SUCCESS: without a stored answer the check below stops the
// program.
omu_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                     unsigned int options) {
    REQUIRE(VALID_REQUEST(request));
    REQUIRE(message != nullptr);
    // The lock covers just the reading of the pointer. The buffer itself lives until the request
    // is destroyed, which is the caller's to prevent while this runs.
    LOCK(bucket(request));
    omu_buffer_t *stored = request->answer;
    UNLOCK(bucket(request));
    REQUIRE(stored != nullptr);
    req_log(kDebug, "dns_request_getresponse: request %p", static_cast<void *>(request));

    // The signature of the query and the key go on the message before parsing, so that both are in
    // place when the answer is verified.
    omu_result_t result = dns_message_setquerytsig(message, request->tsig);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_message_settsigkey(message, request->tsigkey);
    if (result != OMU_R_SUCCESS) return result;
    // Parse and verify read views of the answer, so that the stored bytes
    // stay as they came.
    omu_region_t r;
    omu_buffer_usedregion(stored, &r);
    omu_buffer_t source;
    omu_buffer_init(&source, r.base, r.length);
    // Marks the bytes as used, since a freshly initialized buffer counts as empty and the parser
    // would find nothing in it.
    omu_buffer_add(&source, r.length);
    result = dns_message_parse(message, &source, options);
    if (result != OMU_R_SUCCESS) return result;
    if (request->tsigkey != nullptr) {
        omu_buffer_t raw;
        omu_buffer_init(&raw, r.base, r.length);
        omu_buffer_add(&raw, r.length);
        // Works on the raw bytes, since a signature covers the message as it was received. It gets
        // a view of its own because parsing has moved the read position in the first. Its result
        // becomes the result of the call, so a message can be parsed and still be reported as
        // failed.
        result = dns_tsig_verify(&raw, message, nullptr, nullptr);
    }
    return result;
}

// True as well when the caller did not ask for TCP but the query was too long for UDP. The mark
// stays after the connection is gone, so this can be asked after completion.
omu_boolean_t dns_request_usedtcp(dns_request_t *request) {
    REQUIRE(VALID_REQUEST(request));
    // The flags are the bucket's; the owner may ask from any thread.
    LOCK(bucket(request));
    const bool tcp = (request->flags & DNS_REQUEST_F_TCP) != 0;
    UNLOCK(bucket(request));
    return tcp;
}

// Frees a request whose completion event has been sent. A request that is still running must be
// canceled first and its completion awaited, or the checks below stop the program.
void dns_request_destroy(dns_request_t **requestp) {
    REQUIRE(requestp != nullptr && VALID_REQUEST(*requestp));
    dns_request_t *request = *requestp;
    req_log(kDebug, "dns_request_destroy: request %p", static_cast<void *>(request));
    dns_requestmgr_t *requestmgr = request->requestmgr;
    // The manager lock is needed for the list, the bucket lock for the flags. Both are released
    // before req_destroy, which takes the manager lock again to give back the request's reference.
    LOCK(&requestmgr->lock);
    LOCK(bucket(request));
    OMU_LIST_UNLINK(requestmgr->requests, request, link);
    INSIST((request->flags & (DNS_REQUEST_F_CONNECTING | DNS_REQUEST_F_SENDING)) == 0);
    UNLOCK(bucket(request));
    UNLOCK(&requestmgr->lock);
    // req_cancel clears these three when a request ends, so one that is still set means the
    // request has not ended.
    INSIST(request->dispentry == nullptr);
    INSIST(request->dispatch == nullptr);
    INSIST(request->timer == nullptr);
    req_destroy(request);
    *requestp = nullptr;
}
