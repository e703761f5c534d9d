// The client managers of a lightweight-resolver listener and their clients:
// receiving a datagram, checking its header and its sender's access,
// dispatching it by opcode, sending replies and header-only error replies,
// the no-op, and the wind-down of a manager when its task shuts down.
#include <dns/log.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/event.h>
#include <omu/log.h>
#include <omu/result.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <cstring>
#include <new>

#include "skiffd_p.h"

namespace {

// Runs the receive, process and reply cycle of the clients behind a listener.
// ns_skiffdclient_startrecv moves an idle client to its manager's running list and asks for a
// datagram; ns_skiffdclient_recv starts the next receive and then passes the request to a handler.
// A reply leaves through ns_skiffdclient_sendreply, and its completion in ns_skiffdclient_send
// leads to ns_skiffdclient_stateidle, which closes the circle. These steps share the manager's
// idle and running lists and its flags, and during shutdown the same lists and flags decide when
// the manager can be freed.
constexpr int kDebug = OMU_LOG_DEBUG(50);

void ns_skiffdclient_recv(omu_task_t *task, omu_event_t *event);
void ns_skiffdclient_send(omu_task_t *task, omu_event_t *event);
void skiffdclientmgr_shutdown_callback(omu_task_t *task, omu_event_t *event);
void skiffdclientmgr_destroy(ns_skiffdclientmgr_t *cm);

void logerror(const char *fmt, omu_result_t result) {
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SKIFFD, OMU_LOG_ERROR, fmt,
                  omu_result_totext(result));
}

void client_free(ns_skiffdclientmgr_t *cm, ns_skiffdclient_t *client) {
    ns_skiffdclient_log(kDebug, "destroying client %p, manager %p", static_cast<void *>(client),
                        static_cast<void *>(cm));
    client->~ns_skiffdclient_t();
    omu_mem_put(cm->mctx, client, sizeof(ns_skiffdclient_t));
}

// Clients on the running list are left alone, because an event still to come will use them.
void free_idle(ns_skiffdclientmgr_t *cm) {
    while (!OMU_LIST_EMPTY(cm->idle)) {
        ns_skiffdclient_t *client = OMU_LIST_HEAD(cm->idle);
        OMU_LIST_UNLINK(cm->idle, client, link);
        client_free(cm, client);
    }
}

bool allowed(const omu_netaddr_t *addr, const dns_acl_t *acl) {
    // A null list admits everybody. Otherwise the sender passes when the match call succeeds and
    // leaves match above zero: 2 admits, while 0 or -1 refuses.
    if (acl == nullptr) return true;
    int match = 0;
    const dns_aclenv_t *env = ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr;
    return dns_acl_match(addr, nullptr, acl, env, &match, nullptr) == OMU_R_SUCCESS && match > 0;
}

// Whether the sender may have this request answered. Every request needs
// the view's client list and query list; a lookup may leave the view's
// zones for its resolver, so it also needs what the daemon itself asks of
// a recursive client: recursion in the view, and the recursion and cache
// lists. A refused request gets no reply at all, so that the port is of
// no use to a forged source.
bool access_ok(ns_skiffdclient_t *client, uint32_t opcode) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    dns_view_t *view = cm->view;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, &client->address);
    if (!allowed(&na, view->matchclients) || !allowed(&na, cm->skiffd->queryacl)) return false;
    if (opcode == SKIFF_OPCODE_NOOP) return true;
    // allowed() would admit everybody for a null recursionacl, so the null test before it is what
    // makes a view without that list refuse lookups.
    return view->recursion && view->recursionacl != nullptr && allowed(&na, view->recursionacl) &&
           allowed(&na, view->queryacl);
}

// Either hands the client to a handler, which from then on has to bring it back to idle, or falls
// through to the end, where a dropped request returns the client at once. The handler goes on
// parsing from where the header left b.
void process_request(ns_skiffdclient_t *client) {
    skiff_buffer_t b;
    // Sized to the received bytes, not to the whole buffer, so parsing can't run into what a
    // longer datagram left there earlier: when 40 bytes follow 200, just the 40 are visible.
    skiff_buffer_init(&b, client->buffer, client->recvlength);
    skiff_buffer_add(&b, client->recvlength);
    skiff_result_t result = skiff_skiffpacket_parseheader(&b, &client->pkt);
    if (result != SKIFF_R_SUCCESS) {
        ns_skiffdclient_log(kDebug, "invalid packet header received");
    } else if ((client->pkt.pktflags & SKIFF_PACKET_RESPONSE) != 0) {
        // A response is never answered: two services could otherwise be
        // set talking to each other by one forged datagram.
        ns_skiffdclient_log(kDebug, "response received, dropped");
    } else {
        uint32_t opcode = client->pkt.opcode;
        ns_skiffdclient_log(kDebug, "opcode %08x", opcode);
        bool known = opcode == SKIFF_OPCODE_NOOP || opcode == SKIFF_OPCODE_GETADDRSBYNAME ||
                     opcode == SKIFF_OPCODE_GETNAMEBYADDR || opcode == SKIFF_OPCODE_GETRDATABYNAME;
        if (!known) {
            ns_skiffdclient_log(kDebug, "unknown opcode %08x", opcode);
        } else if (!access_ok(client, opcode)) {
            char text[128];
            omu_sockaddr_format(&client->address, text, sizeof(text));
            ns_skiffdclient_log(kDebug, "request from %s refused", text);
        } else {
            switch (opcode) {
                case SKIFF_OPCODE_NOOP:
                    ns_skiffdclient_processnoop(client, &b);
                    return;
                case SKIFF_OPCODE_GETADDRSBYNAME:
                    ns_skiffdclient_processgabn(client, &b);
                    return;
                case SKIFF_OPCODE_GETNAMEBYADDR:
                    ns_skiffdclient_processgnba(client, &b);
                    return;
                // Only SKIFF_OPCODE_GETRDATABYNAME gets here, since the known test has already
                // removed opcodes outside the four.
                default:
                    ns_skiffdclient_processgrbn(client, &b);
                    return;
            }
        }
    }
    ns_skiffdclient_log(kDebug, "restarting client %p...", static_cast<void *>(client));
    ns_skiffdclient_stateidle(client);
}

void ns_skiffdclient_recv(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_skiffdclient_t *>(event->ev_arg);
    auto *dev = reinterpret_cast<omu_socketevent_t *>(event);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(dev->region.base == client->buffer);
    INSIST(client->state == NS_SKIFFDCLIENT_STATERECV);
    client->state = NS_SKIFFDCLIENT_STATERECVDONE;
    // Cleared before ns_skiffdclient_startrecv is reached on either path below. While the flag is
    // set that function returns without starting anything, and the manager would stop receiving.
    cm->flags &= ~NS_SKIFFDCLIENTMGR_FLAGRECVPENDING;

    ns_skiffdclient_log(kDebug, "event received: task %p, length %u, result %u (%s)",
                        static_cast<void *>(task), dev->n, dev->result,
                        omu_result_totext(dev->result));
    // During shutdown ns_skiffdclient_stateidle may free both the client and the manager, so
    // nothing here may use them after that call.
    if (dev->result != OMU_R_SUCCESS) {
        omu_event_free(&event);
        ns_skiffdclient_stateidle(client);
        return;
    }
    // dev is the same object as event, so the length, the sender and the packet information are
    // copied into the client before the event is freed.
    client->recvlength = dev->n;
    client->address = dev->address;
    if ((dev->attributes & OMU_SOCKEVT_HAS_PKTINFO) != 0) {
        client->pktinfo = dev->pktinfo;
        client->pktinfo_valid = OMU_TRUE;
    } else {
        client->pktinfo_valid = OMU_FALSE;
    }
    omu_event_free(&event);

    // Another idle client starts waiting before this request is processed, so a slow lookup
    // doesn't hold up the socket. During shutdown the call may try to destroy the manager, but
    // this client is still on the running list, which keeps cm alive for process_request.
    omu_result_t result = ns_skiffdclient_startrecv(cm);
    if (result != OMU_R_SUCCESS) logerror("could not start skiff client handler: %s", result);
    process_request(client);
}

void ns_skiffdclient_send(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_skiffdclient_t *>(event->ev_arg);
    auto *dev = reinterpret_cast<omu_socketevent_t *>(event);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(client->state == NS_SKIFFDCLIENT_STATESEND);
    INSIST(dev->region.base == client->sendbuf);
    ns_skiffdclient_log(kDebug, "task %p for client %p got send-done event",
                        static_cast<void *>(task), static_cast<void *>(client));
    // A reply rendered into client->buffer, as ns_skiffdclient_errorpktsend does, is part of the
    // client and isn't freed. Any other came from the skiff context and goes back with its
    // allocated size, not the sent length. The fields are then cleared because
    // ns_skiffdclient_stateidle insists on it.
    if (client->sendbuf != client->buffer)
        skiff_context_freemem(cm->skiffctx, client->sendbuf, client->sendalloc);
    client->sendbuf = nullptr;
    client->sendlength = 0;
    client->sendalloc = 0;
    ns_skiffdclient_stateidle(client);
    omu_event_free(&event);
}

void skiffdclientmgr_shutdown_callback(omu_task_t *task, omu_event_t *event) {
    auto *cm = static_cast<ns_skiffdclientmgr_t *>(event->ev_arg);
    INSIST((cm->flags & NS_SKIFFDCLIENTMGR_FLAGSHUTTINGDOWN) == 0);
    ns_skiffdclient_log(kDebug, "got shutdown event, task %p, skiffdclientmgr %p",
                        static_cast<void *>(task), static_cast<void *>(cm));
    free_idle(cm);
    // Only the receive is cancelled: a reply already handed to the socket
    // still goes out, so that a manager replaced by a reload finishes the
    // requests it holds; its client comes back when the send completes.
    omu_socket_cancel(cm->sock, cm->task, OMU_SOCKET_CANCEL_RECV);
    for (ns_skiffdclient_t *client = OMU_LIST_HEAD(cm->running); client != nullptr;
         client = OMU_LIST_NEXT(client, link))
        ns_skiffdclient_cancelfinds(client);
    // Raised after the walk because skiffdclientmgr_destroy acts on this flag: until it is set,
    // that function can't free the manager whose list is being walked.
    cm->flags |= NS_SKIFFDCLIENTMGR_FLAGSHUTTINGDOWN;
    omu_event_free(&event);
    // A manager whose clients were all idle has nothing left to wait for.
    skiffdclientmgr_destroy(cm);
}

// Called by the shutdown callback and again by ns_skiffdclient_startrecv when a client comes back
// during shutdown. The manager goes with its last running client: with two running, the first
// return frees just that client, and the second frees the client and the manager.
void skiffdclientmgr_destroy(ns_skiffdclientmgr_t *cm) {
    if ((cm->flags & NS_SKIFFDCLIENTMGR_FLAGSHUTTINGDOWN) == 0) return;
    free_idle(cm);
    if (!OMU_LIST_EMPTY(cm->running)) return;
    skiff_context_destroy(&cm->skiffctx);
    cm->view = nullptr;
    omu_socket_detach(&cm->sock);
    omu_task_detach(&cm->task);
    // The listener's reference is dropped last. It may be what keeps the ns_skiffd_t alive, whose
    // memory context cm->mctx borrows, so the manager's memory has to go back first. The pointer
    // is saved because cm is gone by then.
    ns_skifflistener_t *listener = cm->listener;
    ns_skifflistener_unlinkcm(listener, cm);
    ns_skiffdclient_log(kDebug, "destroying manager %p", static_cast<void *>(cm));
    omu_mem_t *mctx = cm->mctx;
    cm->~ns_skiffdclientmgr_t();
    omu_mem_put(mctx, cm, sizeof(ns_skiffdclientmgr_t));
    ns_skifflistener_detach(&listener);
}

}  // namespace

void ns_skiffdclient_log(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_ADB, level, format, ap);
    va_end(ap);
}

// The manager isn't handed back to the caller: it is reached through listener->cmgrs and later
// frees itself. The listener must already have its socket.
omu_result_t ns_skiffdclientmgr_create(ns_skifflistener_t *listener, unsigned int nclients,
                                       omu_taskmgr_t *taskmgr) {
    REQUIRE(NS_SKIFFLISTENER_VALID(listener));
    ns_skiffd_t *skiffd = listener->manager;
    omu_mem_t *mctx = skiffd->mctx;
    void *mem = omu_mem_get(mctx, sizeof(ns_skiffdclientmgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *cm = new (mem) ns_skiffdclientmgr_t;
    cm->listener = nullptr;
    ns_skifflistener_attach(listener, &cm->listener);
    cm->sock = nullptr;
    omu_socket_attach(listener->sock, &cm->sock);
    // The memory context, view and skiffd are borrowed without references of their own. The
    // counted reference on the listener covers them, since the listener holds the ns_skiffd_t,
    // which holds the other two.
    cm->mctx = mctx;
    cm->view = skiffd->view;
    cm->skiffd = skiffd;
    cm->skiffctx = nullptr;
    cm->task = nullptr;
    cm->flags = 0;
    OMU_LINK_INIT(cm, link);
    OMU_LIST_INIT(cm->idle);
    OMU_LIST_INIT(cm->running);

    omu_result_t result = OMU_R_FAILURE;
    if (skiff_context_create(&cm->skiffctx, mctx, ns__skiffd_memalloc, ns__skiffd_memfree,
                             SKIFF_CONTEXT_SERVERMODE) != SKIFF_R_SUCCESS)
        goto fail;

    for (unsigned int i = 0; i < nclients; i++) {
        void *cmem = omu_mem_get(mctx, sizeof(ns_skiffdclient_t));
        // A client that can't be allocated is skipped; the manager is given up just when none
        // could be made.
        if (cmem == nullptr) continue;
        auto *client = new (cmem) ns_skiffdclient_t;
        ns_skiffdclient_log(kDebug, "created client %p, manager %p", static_cast<void *>(client),
                            static_cast<void *>(cm));
        ns_skiffdclient_initialize(client, cm);
    }
    if (OMU_LIST_EMPTY(cm->idle)) goto fail;

    result = omu_task_create(taskmgr, 0, &cm->task);
    if (result != OMU_R_SUCCESS) goto fail;
    omu_task_setname(cm->task, "skiffdclient", nullptr);
    result = omu_task_onshutdown(cm->task, skiffdclientmgr_shutdown_callback, cm);
    if (result != OMU_R_SUCCESS) goto fail;

    // Linked as the last step, so a manager that failed halfway isn't seen by
    // listener_startclients and the fail path needs no unlink.
    ns_skifflistener_linkcm(listener, cm);
    return OMU_R_SUCCESS;

fail:
    free_idle(cm);
    if (cm->task != nullptr) omu_task_detach(&cm->task);
    if (cm->skiffctx != nullptr) skiff_context_destroy(&cm->skiffctx);
    omu_socket_detach(&cm->sock);
    ns_skifflistener_t *l = cm->listener;
    cm->~ns_skiffdclientmgr_t();
    omu_mem_put(mctx, mem, sizeof(ns_skiffdclientmgr_t));
    ns_skifflistener_detach(&l);
    return result;
}

// Keeps at most one receive outstanding per manager. Success also covers having nothing to do: a
// receive is already pending, or no client is idle, and then the next ns_skiffdclient_stateidle
// starts one. During shutdown it may free cm, so a caller may use cm afterwards only while one of
// its clients is still running.
omu_result_t ns_skiffdclient_startrecv(ns_skiffdclientmgr_t *cm) {
    if ((cm->flags & NS_SKIFFDCLIENTMGR_FLAGSHUTTINGDOWN) != 0) {
        skiffdclientmgr_destroy(cm);
        return OMU_R_SUCCESS;
    }
    if ((cm->flags & NS_SKIFFDCLIENTMGR_FLAGRECVPENDING) != 0) return OMU_R_SUCCESS;
    if (OMU_LIST_EMPTY(cm->idle)) return OMU_R_SUCCESS;
    ns_skiffdclient_t *client = OMU_LIST_HEAD(cm->idle);
    INSIST(client->state == NS_SKIFFDCLIENT_STATEIDLE);
    omu_region_t r;
    r.base = client->buffer;
    r.length = NS_SKIFFD_BUFSIZE;
    // The client is marked receiving before the request is made: the first
    // receives are started by the configuration load, not by the manager's
    // task, and their completion may run before the call returns.
    cm->flags |= NS_SKIFFDCLIENTMGR_FLAGRECVPENDING;
    client->state = NS_SKIFFDCLIENT_STATERECV;
    OMU_LIST_UNLINK(cm->idle, client, link);
    OMU_LIST_APPEND(cm->running, client, link);
    omu_result_t result = omu_socket_recv(cm->sock, &r, 0, cm->task, ns_skiffdclient_recv, client);
    if (result != OMU_R_SUCCESS) {
        // Undoes the changes made before the call, so that a later call can try again with the
        // same client.
        OMU_LIST_UNLINK(cm->running, client, link);
        OMU_LIST_PREPEND(cm->idle, client, link);
        client->state = NS_SKIFFDCLIENT_STATEIDLE;
        cm->flags &= ~NS_SKIFFDCLIENTMGR_FLAGRECVPENDING;
    }
    return result;
}

// Ends a request. The client must be on the running list with its reply, arg and finds already
// released, which the INSISTs check in part before it can be reused. When the manager is shutting
// down this call frees the client and perhaps the manager, so callers must touch neither
// afterwards.
void ns_skiffdclient_stateidle(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(client->sendbuf == nullptr && client->sendlength == 0);
    INSIST(client->arg == nullptr);
    INSIST(client->v4find == nullptr && client->v6find == nullptr);
    OMU_LIST_UNLINK(cm->running, client, link);
    OMU_LIST_PREPEND(cm->idle, client, link);
    client->state = NS_SKIFFDCLIENT_STATEIDLE;
    omu_result_t result = ns_skiffdclient_startrecv(cm);
    if (result != OMU_R_SUCCESS) logerror("could not start skiff client handler: %s", result);
}

// Starts the send and leaves the state to the caller, who sets NS_SKIFFDCLIENT_STATESEND on
// success. client->sendbuf must already equal r->base, because ns_skiffdclient_send checks it, and
// the bytes must stay in place until then.
omu_result_t ns_skiffdclient_sendreply(ns_skiffdclient_t *client, omu_region_t *r) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    // The packet information is the IPv6 form: it only describes a reply
    // that leaves an IPv6 socket.
    const struct in6_pktinfo *pktinfo = nullptr;
    if (client->pktinfo_valid && omu_sockaddr_pf(&client->address) == PF_INET6)
        pktinfo = &client->pktinfo;
    return omu_socket_sendto(cm->sock, r, cm->task, ns_skiffdclient_send, client, &client->address,
                             pktinfo);
}

// Replies with a bare header; fields of pkt not set here keep the values they had. Rendering
// overwrites client->buffer, so the request can't be read from it any more. If rendering or
// sending fails, no reply goes out and the client returns to idle.
void ns_skiffdclient_errorpktsend(ns_skiffdclient_t *client, uint32_t result) {
    INSIST(client->state != NS_SKIFFDCLIENT_STATEIDLE);
    client->pkt.length = SKIFF_PACKET_HEADERLEN;
    client->pkt.pktflags |= SKIFF_PACKET_RESPONSE;
    client->pkt.recvlength = SKIFF_RECVLENGTH;
    client->pkt.authtype = 0;
    client->pkt.authlength = 0;
    client->pkt.result = result;

    skiff_buffer_t b;
    skiff_buffer_init(&b, client->buffer, NS_SKIFFD_BUFSIZE);
    if (skiff_skiffpacket_renderheader(&b, &client->pkt) == SKIFF_R_SUCCESS) {
        client->sendbuf = client->buffer;
        client->sendlength = b.used;
        client->sendalloc = 0;
        omu_region_t r;
        r.base = client->buffer;
        r.length = b.used;
        if (ns_skiffdclient_sendreply(client, &r) == OMU_R_SUCCESS) {
            client->state = NS_SKIFFDCLIENT_STATESEND;
            return;
        }
    }
    client->sendbuf = nullptr;
    client->sendlength = 0;
    client->sendalloc = 0;
    ns_skiffdclient_stateidle(client);
}

void ns_skiffdclient_initialize(ns_skiffdclient_t *client, ns_skiffdclientmgr_t *cmgr) {
    memset(&client->address, 0, sizeof(client->address));
    memset(&client->pktinfo, 0, sizeof(client->pktinfo));
    client->pktinfo_valid = OMU_FALSE;
    client->clientmgr = cmgr;
    OMU_LINK_INIT(client, link);
    client->state = NS_SKIFFDCLIENT_STATEIDLE;
    client->arg = nullptr;
    client->recvlength = 0;
    memset(&client->pkt, 0, sizeof(client->pkt));
    client->sendbuf = nullptr;
    client->sendlength = 0;
    client->sendalloc = 0;
    // Covers the same storage as the received datagram, so text added through recv_buffer
    // overwrites request bytes.
    omu_buffer_init(&client->recv_buffer, client->buffer, NS_SKIFFD_BUFSIZE);
    client->find = nullptr;
    client->v4find = nullptr;
    client->v6find = nullptr;
    client->find_wanted = 0;
    dns_fixedname_init(&client->query_name);
    dns_fixedname_init(&client->target_name);
    memset(&client->searchctx, 0, sizeof(client->searchctx));
    memset(&client->gabn, 0, sizeof(client->gabn));
    memset(&client->gnba, 0, sizeof(client->gnba));
    memset(&client->grbn, 0, sizeof(client->grbn));
    client->byaddr = nullptr;
    client->options = 0;
    memset(&client->na, 0, sizeof(client->na));
    client->lookup = nullptr;
    client->rdtype = 0;
    OMU_LIST_APPEND(cmgr->idle, client, link);
}

// Leaves pkt.length alone, unlike ns_skiffdclient_errorpktsend, which sets it for a header without
// a body.
void ns_skiffdclient_setreply(ns_skiffdclient_t *client, uint32_t result) {
    client->pkt.pktflags |= SKIFF_PACKET_RESPONSE;
    client->pkt.recvlength = SKIFF_RECVLENGTH;
    client->pkt.authtype = 0;
    client->pkt.authlength = 0;
    client->pkt.result = result;
}

// Takes over the memory behind b. For a reply of 60 bytes in a buffer of 64, sendlength is 60 and
// sendalloc 64: the first is what gets sent, the second is needed to free the buffer. Once the
// send has started, ns_skiffdclient_send frees it; if it can't start, the buffer is freed here and
// a header-only error is tried instead.
void ns_skiffdclient_sendrendered(ns_skiffdclient_t *client, skiff_buffer_t *b) {
    client->sendbuf = b->base;
    client->sendlength = b->used;
    client->sendalloc = b->length;
    omu_region_t r;
    r.base = b->base;
    r.length = b->used;
    if (ns_skiffdclient_sendreply(client, &r) == OMU_R_SUCCESS) {
        client->state = NS_SKIFFDCLIENT_STATESEND;
        return;
    }
    skiff_context_freemem(client->clientmgr->skiffctx, b->base, b->length);
    client->sendbuf = nullptr;
    client->sendlength = 0;
    client->sendalloc = 0;
    ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}

void ns_skiffdclient_processnoop(ns_skiffdclient_t *client, skiff_buffer_t *b) {
    INSIST(client->state == NS_SKIFFDCLIENT_STATERECVDONE);
    INSIST(client->byaddr == nullptr);
    skiff_context_t *ctx = client->clientmgr->skiffctx;
    skiff_nooprequest_t *req = nullptr;
    if (skiff_nooprequest_parse(ctx, b, &client->pkt, &req) != SKIFF_R_SUCCESS) {
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    // Comes before rendering, which is given client->pkt as the reply's header.
    ns_skiffdclient_setreply(client, SKIFF_R_SUCCESS);
    skiff_noopresponse_t resp;
    resp.datalength = req->datalength;
    resp.data = req->data;
    skiff_buffer_t out;
    skiff_result_t result = skiff_noopresponse_render(ctx, &resp, &client->pkt, &out);
    // The response borrows the request's data, so the request is freed only after rendering is
    // done with it.
    skiff_nooprequest_free(ctx, &req);
    if (result != SKIFF_R_SUCCESS) {
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    ns_skiffdclient_sendrendered(client, &out);
}

omu_result_t ns_skiffdclient_nametext(ns_skiffdclient_t *client, const dns_name_t *name,
                                      char **textp, uint16_t *lenp) {
    omu_buffer_t *b = &client->recv_buffer;
    unsigned int start = b->used;
    omu_result_t result = dns_name_totext(name, OMU_TRUE, b);
    if (result != OMU_R_SUCCESS) return result;
    *textp = reinterpret_cast<char *>(omu_buffer_base(b) + start);
    *lenp = static_cast<uint16_t>(b->used - start);
    return OMU_R_SUCCESS;
}
