// UDP and TCP dispatches: sharing, creation, response entries, receives,
// matching of answers by peer, id, local port and question, delivery to
// requesters, shutdown one requester at a time, and destruction.
#include <dns/acl.h>
#include <dns/log.h>
#include <dns/message.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/util.h>
#include <sys/resource.h>

#include <cstring>
#include <mutex>
#include <new>

#include "transport/dispatch_p.h"

namespace {

// ---- Events ----

dns_dispatchevent_t *allocate_event(dns_dispatch_t *disp) {
    dns_dispatchmgr_t *mgr = disp->mgr;
    void *mem = omu_mempool_get(mgr->epool);
    if (mem == nullptr) return nullptr;
    dns__dispatchmgr_ref(mgr);
    auto *ev = static_cast<dns_dispatchevent_t *>(mem);
    memset(ev, 0, sizeof(*ev));
    OMU_EVENT_INIT(&ev->common, sizeof(*ev), 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
    omu_buffer_init(&ev->buffer, nullptr, 0);
    return ev;
}

// Gives a buffer of an event back to where it came from.
void free_buffer(dns_dispatch_t *disp, void *buf, unsigned int len) {
    REQUIRE(buf != nullptr && len > 0);
    switch (disp->socktype) {
        case omu_sockettype_udp:
            dns__dispatch_freeudpbuffer(disp->mgr, buf, len);
            break;
        case omu_sockettype_tcp:
            INSIST(disp->tcpbuffers > 0);
            disp->tcpbuffers--;
            omu_mem_put(disp->mgr->mctx, buf, len);
            break;
        default:
            INSIST(0 && "unknown socket type");
            break;
    }
}

// Gives an event back to the manager's pool, with the reference to the
// manager it held; safe without the dispatch's lock.
void put_event(dns_dispatchmgr_t *mgr, dns_dispatchevent_t *ev) {
    omu_mempool_put(mgr->epool, ev);
    dns__dispatchmgr_unref(mgr);
}

void free_event(dns_dispatch_t *disp, dns_dispatchevent_t *ev) {
    if (ev->buffer.base != nullptr) {
        free_buffer(disp, ev->buffer.base, ev->buffer.length);
        omu_buffer_init(&ev->buffer, nullptr, 0);
    }
    if (ev == disp->failsafe_ev) {
        INSIST(disp->shutdown_out);
        disp->shutdown_out = 0;
        return;
    }
    put_event(disp->mgr, ev);
}

void set_response_header(dns_dispatchevent_t *ev, dns_dispentry_t *resp) {
    OMU_EVENT_INIT(&ev->common, sizeof(*ev), 0, nullptr, DNS_EVENT_DISPRESPONSE, resp->action,
                   resp->arg, resp, nullptr, nullptr);
}

// ---- Dispatch objects ----

omu_result_t dispatch_allocate(dns_dispatchmgr_t *mgr, unsigned int maxrequests,
                               dns_dispatch_t **dispp) {
    void *mem = omu_mempool_get(mgr->dpool);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *disp = static_cast<dns_dispatch_t *>(mem);
    memset(static_cast<void *>(disp), 0, sizeof(*disp));
    disp->magic = 0;
    disp->mgr = mgr;
    disp->maxrequests = maxrequests;
    disp->attributes = 0;
    OMU_LINK_INIT(disp, link);
    disp->refcount = 1;
    disp->shutdown_why = OMU_R_UNEXPECTED;
    OMU_LIST_INIT(disp->activesockets);
    OMU_LIST_INIT(disp->inactivesockets);
    disp->qid = nullptr;
    disp->port_table = nullptr;
    disp->portpool = nullptr;
    omu_result_t result = omu_mutex_init(&disp->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mempool_put(mgr->dpool, mem);
        return result;
    }
    dns__dispatchmgr_ref(mgr);
    disp->failsafe_ev = allocate_event(disp);
    if (disp->failsafe_ev == nullptr) {
        DESTROYLOCK(&disp->lock);
        omu_mempool_put(mgr->dpool, mem);
        dns__dispatchmgr_unref(mgr);
        return OMU_R_NOMEMORY;
    }
    disp->magic = DNS_DISPATCH_MAGIC;
    *dispp = disp;
    return OMU_R_SUCCESS;
}

// Frees the dispatch; the caller then drops its manager reference with
// dns__dispatchmgr_unref, outside the manager's lock.
void dispatch_free(dns_dispatch_t **dispp) {
    dns_dispatch_t *disp = *dispp;
    *dispp = nullptr;
    dns_dispatchmgr_t *mgr = disp->mgr;
    REQUIRE(VALID_DISPATCHMGR(mgr));
    if (disp->tcpmsg_valid) {
        dns_tcpmsg_invalidate(&disp->tcpmsg);
        disp->tcpmsg_valid = 0;
    }
    INSIST(disp->tcpbuffers == 0);
    INSIST(disp->requests == 0);
    INSIST(!disp->recv_pending);
    INSIST(OMU_LIST_EMPTY(disp->activesockets));
    INSIST(OMU_LIST_EMPTY(disp->inactivesockets));

    dns_dispatchevent_t *fs = disp->failsafe_ev;
    disp->failsafe_ev = nullptr;
    omu_mempool_put(mgr->epool, fs);
    dns__dispatchmgr_unref(mgr);

    if (disp->qid != nullptr) dns__qid_destroy(mgr->mctx, &disp->qid);
    if (disp->port_table != nullptr) {
        for (unsigned int i = 0; i < DISPATCH_PORTTABLE; i++)
            INSIST(OMU_LIST_EMPTY(disp->port_table[i]));
        omu_mem_put(mgr->mctx, disp->port_table, sizeof(*disp->port_table) * DISPATCH_PORTTABLE);
        disp->port_table = nullptr;
    }
    if (disp->portpool != nullptr) omu_mempool_destroy(&disp->portpool);
    DESTROYLOCK(&disp->lock);
    disp->magic = 0;
    omu_mempool_put(mgr->dpool, disp);
    // The dispatch's hold on the manager is dropped by the caller, once it
    // has let go of the manager's lock.
}

bool destroy_disp_ok(dns_dispatch_t *disp) {
    return disp->refcount == 0 && !disp->recv_pending && OMU_LIST_EMPTY(disp->activesockets) &&
           disp->shutting_down;
}

void destroy_disp(omu_task_t *task, omu_event_t *event) {
    (void)task;
    INSIST(event->ev_type == DNS_EVENT_DISPCONTROL);
    auto *disp = static_cast<dns_dispatch_t *>(event->ev_arg);
    dns_dispatchmgr_t *mgr = disp->mgr;

    LOCK(&mgr->lock);
    OMU_LIST_UNLINK(mgr->list, disp, link);
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "shutting down; detaching from sock %p, task %p",
                      static_cast<void *>(disp->socket), static_cast<void *>(disp->task[0]));
    if (disp->socket != nullptr) omu_socket_detach(&disp->socket);
    dispsocket_t *ds;
    while ((ds = OMU_LIST_HEAD(disp->inactivesockets)) != nullptr) {
        OMU_LIST_UNLINK(disp->inactivesockets, ds, link);
        dns__dispsocket_destroy(disp, &ds);
    }
    for (int i = 0; i < disp->ntasks; i++) omu_task_detach(&disp->task[i]);
    omu_event_free(&event);
    dispatch_free(&disp);
    UNLOCK(&mgr->lock);
    dns__dispatchmgr_unref(mgr);
}

void send_destroy(dns_dispatch_t *disp) {
    omu_task_t *t = disp->task[0];
    omu_event_t *ev = disp->ctlevent;
    disp->ctlevent = nullptr;
    omu_task_send(t, &ev);
}

// Cancels the receives that keep a dispatch alive.
void cancel_receives(dns_dispatch_t *disp) {
    if (disp->recv_pending) {
        if (disp->socktype == omu_sockettype_tcp)
            dns_tcpmsg_cancelread(&disp->tcpmsg);
        else
            omu_socket_cancel(disp->socket, disp->task[0], OMU_SOCKET_CANCEL_RECV);
    }
    for (dispsocket_t *ds = OMU_LIST_HEAD(disp->activesockets); ds != nullptr;
         ds = OMU_LIST_NEXT(ds, link))
        omu_socket_cancel(ds->socket, ds->task, OMU_SOCKET_CANCEL_RECV);
}

// The table a dispatch files its entries in.
dns_qid_t *dispatch_qid(dns_dispatch_t *disp) {
    return disp->socktype == omu_sockettype_tcp ? disp->qid : disp->mgr->qid;
}

// Tells the first waiting requester (in bucket order) why the dispatch
// goes; the next is told when that one has removed its entry.
void do_cancel(dns_dispatch_t *disp) {
    if (disp->shutdown_out || disp->requests == 0) return;
    dns_qid_t *qid = dispatch_qid(disp);
    for (unsigned int b = 0; b < qid->qid_nbuckets; b++) {
        omu_mutex_t *lk = qid_lock(qid, b);
        LOCK(lk);
        for (dns_dispentry_t *resp = OMU_LIST_HEAD(qid->qid_table[b]); resp != nullptr;
             resp = OMU_LIST_NEXT(resp, link)) {
            if (resp->disp != disp || resp->item_out) continue;
            dns_dispatchevent_t *ev = disp->failsafe_ev;
            set_response_header(ev, resp);
            ev->result = disp->shutdown_why;
            omu_buffer_init(&ev->buffer, nullptr, 0);
            ev->id = resp->id;
            disp->shutdown_out = 1;
            dns__dispatch_requestlog(disp, resp, OMU_LOG_DEBUG(10),
                                     "cancel: failsafe event %p -> task %p",
                                     static_cast<void *>(ev), static_cast<void *>(resp->task));
            resp->item_out = true;
            omu_event_t *e = &ev->common;
            omu_task_send(resp->task, &e);
            UNLOCK(lk);
            return;
        }
        UNLOCK(lk);
    }
}

// ---- Receives ----

void udp_shrecv(omu_task_t *task, omu_event_t *ev);
void udp_exrecv(omu_task_t *task, omu_event_t *ev);
void tcp_recv(omu_task_t *task, omu_event_t *ev);

// Keeps one receive pending on the shared or TCP socket, or starts the
// receive of an exclusive socket. Dispatch lock held.
omu_result_t startrecv(dns_dispatch_t *disp, dispsocket_t *dispsock) {
    if (disp->shutting_down || (disp->attributes & DNS_DISPATTR_NOLISTEN) != 0)
        return OMU_R_SUCCESS;
    if (dispsock == nullptr && disp->recv_pending) return OMU_R_SUCCESS;
    if ((disp->attributes & DNS_DISPATTR_EXCLUSIVE) != 0 && dispsock == nullptr)
        return OMU_R_SUCCESS;
    // A TCP stream is read only once it is connected, whoever asks.
    if (disp->socktype == omu_sockettype_tcp && (disp->attributes & DNS_DISPATTR_CONNECTED) == 0)
        return OMU_R_SUCCESS;

    omu_result_t result;
    if (disp->socktype == omu_sockettype_udp) {
        // No buffer once maxbuffers are out (the pool's limit). The limit
        // holds back UDP receives only: a TCP read brings its own buffer,
        // and refusing it would hang the TCP fallback exactly when UDP is
        // busiest.
        void *buf = dns__dispatch_allocbuffer(disp->mgr);
        if (buf == nullptr) return OMU_R_NOMEMORY;
        omu_region_t region;
        region.base = static_cast<unsigned char *>(buf);
        region.length = disp->mgr->buffersize;
        if (dispsock != nullptr) {
            result =
                omu_socket_recv(dispsock->socket, &region, 1, dispsock->task, udp_exrecv, dispsock);
            if (result != OMU_R_SUCCESS) {
                dns__dispatch_freeudpbuffer(disp->mgr, buf, disp->mgr->buffersize);
                return result;
            }
            dispsock->recv_pending = true;
        } else {
            result = omu_socket_recv(disp->socket, &region, 1, disp->task[0], udp_shrecv, disp);
            if (result != OMU_R_SUCCESS) {
                dns__dispatch_freeudpbuffer(disp->mgr, buf, disp->mgr->buffersize);
                disp->shutdown_why = result;
                disp->shutting_down = 1;
                do_cancel(disp);
                return OMU_R_SUCCESS;
            }
            INSIST(!disp->recv_pending);
            disp->recv_pending = 1;
        }
        return OMU_R_SUCCESS;
    }

    result = dns_tcpmsg_readmessage(&disp->tcpmsg, disp->task[0], tcp_recv, disp);
    if (result != OMU_R_SUCCESS) {
        disp->shutdown_why = result;
        disp->shutting_down = 1;
        do_cancel(disp);
        return OMU_R_SUCCESS;
    }
    INSIST(!disp->recv_pending);
    disp->recv_pending = 1;
    return OMU_R_SUCCESS;
}

bool blackholed(dns_dispatchmgr_t *mgr, const omu_sockaddr_t *from) {
    if (mgr->blackhole == nullptr) return false;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, from);
    int match = 0;
    if (dns_acl_match(&na, nullptr, mgr->blackhole, nullptr, &match, nullptr) != OMU_R_SUCCESS)
        return false;
    return match > 0;
}

bool is_wildcard(const omu_sockaddr_t *sa) {
    omu_sockaddr_t any;
    omu_sockaddr_anyofpf(&any, omu_sockaddr_pf(sa));
    return omu_sockaddr_eqaddr(sa, &any);
}

// Whether a packet that came in on `disp` may be taken by an entry of
// another dispatch filed under the same port in the shared table.
bool may_cross(dns_dispatch_t *disp, dns_dispatch_t *other) {
    // An exclusive query's answer comes only through its own connected
    // socket; another socket that happens to share the port is no source.
    if ((other->attributes & DNS_DISPATTR_EXCLUSIVE) != 0) return false;
    if (disp->socktype != other->socktype) return false;
    if (omu_sockaddr_getport(&disp->local) != omu_sockaddr_getport(&other->local)) return false;
    if ((other->attributes & DNS_DISPATTR_IPV6) != 0 && (disp->attributes & DNS_DISPATTR_IPV6) == 0)
        return false;
    return is_wildcard(&disp->local) || is_wildcard(&other->local);
}

// Hands a received packet to an entry: the first response goes to the
// requester, later ones wait in `items` until the entry goes. The caller
// holds what guards the entry's item_out (its bucket's lock, or for an
// exclusive entry its dispatch's lock). The buffer passes to the event;
// when no event is to be had it is returned.
bool deliver(dns_dispatch_t *disp, dns_dispentry_t *resp, omu_socketevent_t *sev, void *buf,
             unsigned int buflen, dns_messageid_t id, char tag,
             dns_dispatchevent_t **spare = nullptr) {
    dns_dispatchevent_t *rev = nullptr;
    if (spare != nullptr && *spare != nullptr) {
        rev = *spare;
        *spare = nullptr;
    } else {
        rev = allocate_event(resp->disp);
    }
    if (rev == nullptr) {
        free_buffer(disp, buf, buflen);
        return false;
    }
    omu_buffer_init(&rev->buffer, buf, buflen);
    omu_buffer_add(&rev->buffer, sev->n);
    rev->result = sev->result;
    rev->id = id;
    rev->addr = sev->address;
    rev->pktinfo = sev->pktinfo;
    rev->attributes = sev->attributes;
    if (resp->item_out) {
        OMU_LIST_APPEND(resp->items, &rev->common, ev_link);
        return true;
    }
    set_response_header(rev, resp);
    dns__dispatch_requestlog(disp, resp, OMU_LOG_DEBUG(90),
                             "[%c] Sent event %p buffer %p len %d to task %p", tag,
                             static_cast<void *>(rev), rev->buffer.base, rev->buffer.length,
                             static_cast<void *>(resp->task));
    resp->item_out = true;
    omu_event_t *e = &rev->common;
    omu_task_send(resp->task, &e);
    return true;
}

// The receive path proper. A socket it retires is handed out in *toclose
// to be detached once the dispatch's lock is released.
void udp_recv_body(omu_event_t *ev_in, dns_dispatch_t *disp, dispsocket_t *dispsock,
                     omu_socket_t **toclose) {
    auto *sev = reinterpret_cast<omu_socketevent_t *>(ev_in);
    dns_dispatchmgr_t *mgr = disp->mgr;
    void *buf = sev->region.base;
    unsigned int buflen = sev->region.length;

    // The event an exclusive socket's answer is delivered in is taken
    // before the dispatch's lock, which every question and answer of the
    // dispatch takes: its pool's lock is then never held inside it. Given
    // back after the lock when the answer is not delivered.
    dns_dispatchevent_t *spare =
        dispsock != nullptr && sev->result == OMU_R_SUCCESS && disp->socktype == omu_sockettype_udp
            ? allocate_event(disp)
            : nullptr;
    // Through the manager, which the event holds a reference to: the
    // dispatch may be on its way out by the time this runs.
    struct spare_back {
        dns_dispatchmgr_t *mgr;
        dns_dispatchevent_t *&ev;
        ~spare_back() {
            if (ev != nullptr) put_event(mgr, ev);
        }
    } give_back{mgr, spare};

    LOCK(&disp->lock);
    if (dns__dispatch_wouldlog(OMU_LOG_DEBUG(90))) {
        LOCK(&mgr->buffer_lock);
        unsigned int mb = mgr->buffers;
        UNLOCK(&mgr->buffer_lock);
        dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "got packet: requests %d, buffers %d, recvs %d",
                          disp->requests.load(), mb, disp->recv_pending);
    }
    if (dispsock == nullptr && sev->common.ev_type == OMU_SOCKEVT_RECV_DONE) {
        INSIST(disp->recv_pending);
        disp->recv_pending = 0;
    }

    if (dispsock != nullptr) dispsock->recv_pending = false;
    if (dispsock != nullptr && (sev->result == OMU_R_CANCELED || dispsock->resp == nullptr)) {
        dns__dispsocket_deactivate(disp, dispsock, toclose);
        dispsock = nullptr;
    }

    if (disp->shutting_down) {
        // No receive is restarted from here on, so an exclusive socket
        // that still serves an entry is retired now: left active with
        // nothing pending, it would keep the dispatch alive for ever.
        if (dispsock != nullptr) dns__dispsocket_deactivate(disp, dispsock, toclose);
        free_buffer(disp, buf, buflen);
        omu_event_t *e = ev_in;
        omu_event_free(&e);
        bool killit = destroy_disp_ok(disp);
        UNLOCK(&disp->lock);
        if (killit) send_destroy(disp);
        return;
    }

    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id = 0;
    bool exclusive = (disp->attributes & DNS_DISPATTR_EXCLUSIVE) != 0;
    omu_mutex_t *held = nullptr;

    if (exclusive) {
        if (dispsock == nullptr) {
            free_buffer(disp, buf, buflen);
            UNLOCK(&disp->lock);
            omu_event_t *e = ev_in;
            omu_event_free(&e);
            return;
        }
        resp = dispsock->resp;
        id = resp->id;
        if (sev->result != OMU_R_SUCCESS) {
            // The receive failed (an ICMP error on the connected socket,
            // for one): the requester hears the socket's result.
            (void)deliver(disp, resp, sev, buf, buflen, id, 'a');
            goto restart;
        }
    } else if (sev->result != OMU_R_SUCCESS) {
        free_buffer(disp, buf, buflen);
        if (sev->result != OMU_R_CANCELED)
            dns__dispatch_log(disp, OMU_LOG_ERROR, "odd socket result in udp_recv(): %s",
                              omu_result_totext(sev->result));
        UNLOCK(&disp->lock);
        omu_event_t *e = ev_in;
        omu_event_free(&e);
        return;
    }

    if (blackholed(mgr, &sev->address)) {
        if (dns__dispatch_wouldlog(OMU_LOG_DEBUG(10))) {
            char netaddrstr[OMU_SOCKADDR_TEXTSIZE];
            omu_sockaddr_format(&sev->address, netaddrstr, sizeof(netaddrstr));
            dns__dispatch_log(disp, OMU_LOG_DEBUG(10), "blackholed packet from %s", netaddrstr);
        }
        free_buffer(disp, buf, buflen);
        goto restart;
    }

    {
        omu_buffer_t source;
        omu_buffer_init(&source, buf, buflen);
        omu_buffer_add(&source, sev->n);
        dns_messageid_t pid;
        unsigned int flags;
        if (dns_message_peekheader(&source, &pid, &flags) != OMU_R_SUCCESS) {
            free_buffer(disp, buf, buflen);
            dns__dispatch_log(disp, OMU_LOG_DEBUG(10), "got garbage packet");
            goto restart;
        }
        dns__dispatch_log(disp, OMU_LOG_DEBUG(92), "got valid DNS message header, /QR %c, id %u",
                          (flags & 0x8000u) != 0 ? '1' : '0', pid);
        if ((flags & 0x8000u) == 0) {
            free_buffer(disp, buf, buflen);
            goto restart;
        }
        const auto *bytes = static_cast<const unsigned char *>(buf);

        if (!exclusive) {
            dns_qid_t *qid = mgr->qid;
            unsigned int bucket = dns__qid_hash(qid, &sev->address, pid, disp->localport);
            held = qid_lock(qid, bucket);
            LOCK(held);
            resp = dns__qid_entrysearch(qid, &sev->address, pid, disp->localport, bucket);
            dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "search for response in bucket %d: %s",
                              bucket, resp == nullptr ? "not found" : "found");
            if (resp == nullptr || !dns__dispatch_questionmatches(&resp->question, bytes, sev->n)) {
                dns__dispatch_incstats(mgr, DNS_DISPATCH_STATS_MISMATCH);
                free_buffer(disp, buf, buflen);
                goto unlock;
            }
            if (resp->disp != disp && !may_cross(disp, resp->disp)) {
                free_buffer(disp, buf, buflen);
                goto unlock;
            }
        } else {
            bool match = pid == resp->id && omu_sockaddr_equal(&sev->address, &resp->host);
            if (match) {
                // The question is set under the bucket's lock alone.
                omu_mutex_t *lk = qid_lock(mgr->qid, resp->bucket);
                LOCK(lk);
                match = dns__dispatch_questionmatches(&resp->question, bytes, sev->n);
                UNLOCK(lk);
            }
            if (!match) {
                dns__dispatch_requestlog(disp, resp, OMU_LOG_DEBUG(90),
                                         "response to an exclusive socket doesn't match");
                dns__dispatch_incstats(mgr, DNS_DISPATCH_STATS_MISMATCH);
                free_buffer(disp, buf, buflen);
                goto restart;
            }
        }
        id = pid;
        bool delivered = deliver(disp, resp, sev, buf, buflen, id, 'a', &spare);
        // An exclusive socket's query has its answer: anything later on
        // the socket could never be delivered, so no receive is restarted,
        // and the socket is retired as soon as its entry goes.
        if (exclusive && delivered) {
            UNLOCK(&disp->lock);
            omu_event_t *e = ev_in;
            omu_event_free(&e);
            return;
        }
    }

unlock:
    if (held != nullptr) UNLOCK(held);

restart:
    if (startrecv(disp, dispsock) != OMU_R_SUCCESS && dispsock != nullptr)
        dns__dispsocket_deactivate(disp, dispsock, toclose);
    {
        bool killit = disp->shutting_down && destroy_disp_ok(disp);
        UNLOCK(&disp->lock);
        omu_event_t *e = ev_in;
        omu_event_free(&e);
        if (killit) send_destroy(disp);
    }
}

void udp_recv(omu_event_t *ev_in, dns_dispatch_t *disp, dispsocket_t *dispsock) {
    omu_socket_t *toclose = nullptr;
    udp_recv_body(ev_in, disp, dispsock, &toclose);
    if (toclose != nullptr) omu_socket_detach(&toclose);
}

void udp_shrecv(omu_task_t *task, omu_event_t *ev) {
    (void)task;
    auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
    REQUIRE(VALID_DISPATCH(disp));
    udp_recv(ev, disp, nullptr);
}

void udp_exrecv(omu_task_t *task, omu_event_t *ev) {
    (void)task;
    auto *ds = static_cast<dispsocket_t *>(ev->ev_arg);
    REQUIRE(VALID_DISPSOCK(ds));
    udp_recv(ev, ds->disp, ds);
}

void tcp_recv(omu_task_t *task, omu_event_t *ev_in) {
    (void)task;
    auto *disp = static_cast<dns_dispatch_t *>(ev_in->ev_arg);
    REQUIRE(VALID_DISPATCH(disp));
    dns_tcpmsg_t *tcpmsg = static_cast<dns_tcpmsg_t *>(ev_in->ev_sender);
    REQUIRE(tcpmsg == &disp->tcpmsg);

    LOCK(&disp->lock);
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "got TCP packet: requests %d, buffers %d, recvs %d",
                      disp->requests.load(), disp->tcpbuffers, disp->recv_pending);
    INSIST(disp->recv_pending);
    disp->recv_pending = 0;

    omu_result_t result = tcpmsg->result;
    if (disp->refcount == 0) result = OMU_R_CANCELED;

    if (result != OMU_R_SUCCESS) {
        disp->shutdown_why = result;
        disp->shutting_down = 1;
        if (result == OMU_R_CANCELED) {
            // nothing more
        } else if (result == OMU_R_EOF) {
            dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "shutting down on EOF");
            do_cancel(disp);
        } else {
            char buf[OMU_SOCKADDR_TEXTSIZE];
            omu_sockaddr_format(&tcpmsg->address, buf, sizeof(buf));
            dns__dispatch_log(disp, result == OMU_R_CONNECTIONRESET ? OMU_LOG_INFO : OMU_LOG_ERROR,
                              "shutting down due to TCP receive error: %s: %s", buf,
                              omu_result_totext(result));
            do_cancel(disp);
        }
        bool killit = destroy_disp_ok(disp);
        UNLOCK(&disp->lock);
        if (killit) send_destroy(disp);
        return;
    }

    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "result %d, length == %d, addr = %p", result,
                      tcpmsg->buffer.length, tcpmsg->buffer.base);
    dns_messageid_t id;
    unsigned int flags;
    if (dns_message_peekheader(&tcpmsg->buffer, &id, &flags) != OMU_R_SUCCESS) {
        dns__dispatch_log(disp, OMU_LOG_DEBUG(10), "got garbage packet");
    } else {
        dns__dispatch_log(disp, OMU_LOG_DEBUG(92), "got valid DNS message header, /QR %c, id %u",
                          (flags & 0x8000u) != 0 ? '1' : '0', id);
        if ((flags & 0x8000u) != 0) {
            dns_qid_t *qid = disp->qid;
            unsigned int bucket = dns__qid_hash(qid, &tcpmsg->address, id, 0);
            omu_mutex_t *lk = qid_lock(qid, bucket);
            LOCK(lk);
            dns_dispentry_t *resp = dns__qid_entrysearch(qid, &tcpmsg->address, id, 0, bucket);
            dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "search for response in bucket %d: %s",
                              bucket, resp == nullptr ? "not found" : "found");
            if (resp != nullptr &&
                dns__dispatch_questionmatches(
                    &resp->question, static_cast<const unsigned char *>(tcpmsg->buffer.base),
                    tcpmsg->buffer.used)) {
                dns_dispatchevent_t *rev = allocate_event(disp);
                if (rev != nullptr) {
                    dns_tcpmsg_keepbuffer(tcpmsg, &rev->buffer);
                    disp->tcpbuffers++;
                    rev->result = OMU_R_SUCCESS;
                    rev->id = id;
                    rev->addr = tcpmsg->address;
                    if (resp->item_out) {
                        OMU_LIST_APPEND(resp->items, &rev->common, ev_link);
                    } else {
                        set_response_header(rev, resp);
                        dns__dispatch_requestlog(disp, resp, OMU_LOG_DEBUG(90),
                                                 "[b] Sent event %p buffer %p len %d to task %p",
                                                 static_cast<void *>(rev), rev->buffer.base,
                                                 rev->buffer.length,
                                                 static_cast<void *>(resp->task));
                        resp->item_out = true;
                        omu_event_t *e = &rev->common;
                        omu_task_send(resp->task, &e);
                    }
                }
            }
            UNLOCK(lk);
        }
    }
    (void)startrecv(disp, nullptr);
    bool killit = disp->shutting_down && destroy_disp_ok(disp);
    UNLOCK(&disp->lock);
    if (killit) send_destroy(disp);
}

// ---- Making UDP dispatches ----

omu_result_t open_socket(omu_socketmgr_t *sockmgr, const omu_sockaddr_t *local,
                         unsigned int options, omu_socket_t **sockp) {
    omu_socket_t *sock = *sockp;
    omu_result_t result;
    if (sock == nullptr) {
        result = omu_socket_create(sockmgr, omu_sockaddr_pf(local), omu_sockettype_udp, &sock);
        if (result != OMU_R_SUCCESS) return result;
        omu_socket_setname(sock, "dispatcher", nullptr);
    } else {
        result = omu_socket_open(sock);
        if (result != OMU_R_SUCCESS) return result;
    }
    omu_socket_ipv6only(sock, true);
    result = omu_socket_bind(sock, local, options);
    if (result != OMU_R_SUCCESS) {
        if (*sockp == nullptr)
            omu_socket_detach(&sock);
        else
            (void)omu_socket_close(sock);
        return result;
    }
    *sockp = sock;
    return OMU_R_SUCCESS;
}

omu_result_t get_udpsocket(dns_dispatchmgr_t *mgr, dns_dispatch_t *disp, omu_socketmgr_t *sockmgr,
                           const omu_sockaddr_t *localaddr, omu_socket_t **sockp) {
    omu_socket_t *sock = nullptr;
    omu_result_t result;
    if (omu_sockaddr_getport(localaddr) != 0) {
        // A no-listen dispatch sits on a server's listening port, whose
        // other per-worker sockets share the port with it.
        unsigned int options = OMU_SOCKET_BIND_REUSE;
        if ((disp->attributes & DNS_DISPATTR_NOLISTEN) != 0) options |= OMU_SOCKET_BIND_REUSEPORT;
        result = open_socket(sockmgr, localaddr, options, &sock);
        if (result == OMU_R_SUCCESS) *sockp = sock;
        return result;
    }
    int pf = omu_sockaddr_pf(localaddr);
    for (unsigned int i = 0; i < DISPATCH_UDPRANDOMTRIES; i++) {
        in_port_t port;
        result = dns__dispatch_randomport(mgr, pf, &port);
        if (result != OMU_R_SUCCESS) return result;
        omu_sockaddr_t local = *localaddr;
        omu_sockaddr_setport(&local, port);
        sock = nullptr;
        result = open_socket(sockmgr, &local, 0, &sock);
        if (result != OMU_R_ADDRINUSE) {
            if (result == OMU_R_SUCCESS) {
                disp->localport = port;
                *sockp = sock;
            }
            return result;
        }
    }

    // Every random pick was taken: let the kernel choose, holding on to
    // the unusable ports it offers so that it does not offer them again.
    omu_socket_t *held[DISPATCH_HELDSOCKETS] = {};
    unsigned int slot = 0;
    result = OMU_R_FAILURE;
    for (unsigned int i = 0; i < DISPATCH_KERNELTRIES; i++) {
        sock = nullptr;
        omu_result_t r = open_socket(sockmgr, localaddr, 0, &sock);
        if (r != OMU_R_SUCCESS) {
            result = r;
            goto done;
        }
        if (dns__dispatch_portavailable(mgr, sock, nullptr)) {
            *sockp = sock;
            result = OMU_R_SUCCESS;
            goto done;
        }
        if (held[slot] != nullptr) omu_socket_detach(&held[slot]);
        held[slot] = sock;
        slot = (slot + 1) % DISPATCH_HELDSOCKETS;
    }
    dns__dispatch_mgrlog(mgr, OMU_LOG_ERROR,
                         "avoid-v%s-udp-ports: unable to allocate an available port",
                         pf == AF_INET ? "4" : "6");
    result = OMU_R_FAILURE;
done:
    for (auto &h : held)
        if (h != nullptr) omu_socket_detach(&h);
    return result;
}

// Exclusive dispatches open a socket per query: the process's descriptor
// limit is raised to the hard limit once, so that a busy resolver does not
// run out of descriptors long before its sockets quota.
void raise_fdlimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &rl);
        }
    });
}

omu_result_t dispatch_createudp(dns_dispatchmgr_t *mgr, omu_socketmgr_t *sockmgr,
                                omu_taskmgr_t *taskmgr, omu_sockaddr_t *localaddr,
                                unsigned int maxrequests, unsigned int attributes,
                                dns_dispatch_t **dispp) {
    dns_dispatch_t *disp = nullptr;
    omu_result_t result = dispatch_allocate(mgr, maxrequests, &disp);
    if (result != OMU_R_SUCCESS) return result;
    omu_socket_t *sock = nullptr;

    if ((attributes & DNS_DISPATTR_EXCLUSIVE) != 0) {
        raise_fdlimit();
        if (!is_wildcard(localaddr)) {
            result = open_socket(sockmgr, localaddr, 0, &sock);
            if (sock != nullptr) omu_socket_detach(&sock);
            if (result != OMU_R_SUCCESS) goto deallocate;
        }
        disp->port_table = static_cast<decltype(disp->port_table)>(
            omu_mem_get(mgr->mctx, sizeof(*disp->port_table) * DISPATCH_PORTTABLE));
        if (disp->port_table == nullptr) {
            result = OMU_R_NOMEMORY;
            goto deallocate;
        }
        for (unsigned int i = 0; i < DISPATCH_PORTTABLE; i++) OMU_LIST_INIT(disp->port_table[i]);
        if (omu_mempool_create(mgr->mctx, sizeof(dispportentry_t), &disp->portpool) !=
            OMU_R_SUCCESS) {
            result = OMU_R_NOMEMORY;
            goto deallocate;
        }
        omu_mempool_setname(disp->portpool, "disp_portpool");
        omu_mempool_setfreemax(disp->portpool, 128);
    } else {
        disp->attributes = attributes;  // get_udpsocket binds by them
        result = get_udpsocket(mgr, disp, sockmgr, localaddr, &sock);
        if (result != OMU_R_SUCCESS) goto deallocate;
    }

    disp->socktype = omu_sockettype_udp;
    disp->socket = sock;
    disp->local = *localaddr;
    disp->ntasks = (attributes & DNS_DISPATTR_EXCLUSIVE) != 0 ? DISPATCH_MAXTASKS : 1;
    for (int i = 0; i < disp->ntasks; i++) {
        disp->task[i] = nullptr;
        result = omu_task_create(taskmgr, 0, &disp->task[i]);
        if (result != OMU_R_SUCCESS) {
            while (--i >= 0) {
                omu_task_shutdown(disp->task[i]);
                omu_task_detach(&disp->task[i]);
            }
            goto kill_socket;
        }
        omu_task_setname(disp->task[i], "udpdispatch", disp);
    }

    disp->ctlevent = omu_event_allocate(mgr->mctx, disp, DNS_EVENT_DISPCONTROL, destroy_disp, disp,
                                        sizeof(omu_event_t));
    if (disp->ctlevent == nullptr) {
        result = OMU_R_NOMEMORY;
        goto kill_tasks;
    }

    attributes &= ~DNS_DISPATTR_TCP;
    attributes |= DNS_DISPATTR_UDP;
    disp->attributes = attributes;
    OMU_LIST_APPEND(mgr->list, disp, link);

    dns__dispatch_mgrlog(mgr, OMU_LOG_DEBUG(90), "created UDP dispatcher %p",
                         static_cast<void *>(disp));
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "created task %p",
                      static_cast<void *>(disp->task[0]));
    if (disp->socket != nullptr)
        dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "created socket %p",
                          static_cast<void *>(disp->socket));
    *dispp = disp;
    return OMU_R_SUCCESS;

kill_tasks:
    for (int i = disp->ntasks - 1; i >= 0; i--) {
        omu_task_shutdown(disp->task[i]);
        omu_task_detach(&disp->task[i]);
    }
kill_socket:
    if (disp->socket != nullptr) omu_socket_detach(&disp->socket);
deallocate:
    disp->refcount = 0;
    dispatch_free(&disp);
    dns__dispatchmgr_unref(mgr);  // the caller's hold on the manager keeps it
    return result;
}

bool local_addr_match(dns_dispatch_t *disp, const omu_sockaddr_t *addr) {
    REQUIRE(disp->socket != nullptr);
    if (addr == nullptr) return true;
    if (omu_sockaddr_getport(addr) == 0 && omu_sockaddr_getport(&disp->local) == 0 &&
        !dns__dispatch_portavailable(disp->mgr, disp->socket, nullptr))
        return false;
    if (omu_sockaddr_equal(&disp->local, addr)) return true;
    if (omu_sockaddr_getport(addr) == 0) return false;
    if (!omu_sockaddr_eqaddr(&disp->local, addr)) return false;
    omu_sockaddr_t sockaddr;
    if (omu_socket_getsockname(disp->socket, &sockaddr) != OMU_R_SUCCESS) return false;
    return omu_sockaddr_equal(&sockaddr, addr);
}

// Manager lock held. A found dispatch comes back locked.
dns_dispatch_t *dispatch_find(dns_dispatchmgr_t *mgr, const omu_sockaddr_t *local,
                              unsigned int attributes, unsigned int mask) {
    attributes &= ~(DNS_DISPATTR_PRIVATE | DNS_DISPATTR_EXCLUSIVE);
    mask |= DNS_DISPATTR_PRIVATE | DNS_DISPATTR_EXCLUSIVE;
    for (dns_dispatch_t *disp = OMU_LIST_HEAD(mgr->list); disp != nullptr;
         disp = OMU_LIST_NEXT(disp, link)) {
        LOCK(&disp->lock);
        if (!disp->shutting_down && (disp->attributes & mask) == (attributes & mask) &&
            local_addr_match(disp, local))
            return disp;
        UNLOCK(&disp->lock);
    }
    return nullptr;
}

}  // namespace

// ---- Public: getting dispatches ----

omu_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, omu_socketmgr_t *sockmgr,
                                 omu_taskmgr_t *taskmgr, omu_sockaddr_t *localaddr,
                                 unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets,
                                 unsigned int increment, unsigned int attributes, unsigned int mask,
                                 dns_dispatch_t **dispp) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    REQUIRE(sockmgr != nullptr);
    REQUIRE(localaddr != nullptr);
    REQUIRE(taskmgr != nullptr);
    REQUIRE(buffersize >= 512 && buffersize < 65536);
    REQUIRE(maxbuffers > 0);
    REQUIRE(buckets < DNS_QID_MAXBUCKETS);
    REQUIRE(increment > buckets);
    REQUIRE(dispp != nullptr && *dispp == nullptr);
    REQUIRE((attributes & DNS_DISPATTR_TCP) == 0);

    omu_result_t result =
        dns_dispatchmgr_setudp(mgr, buffersize, maxbuffers, maxrequests, buckets, increment);
    if (result != OMU_R_SUCCESS) return result;

    LOCK(&mgr->lock);
    if ((attributes & DNS_DISPATTR_EXCLUSIVE) != 0) {
        REQUIRE(omu_sockaddr_getport(localaddr) == 0);
    } else {
        dns_dispatch_t *disp = dispatch_find(mgr, localaddr, attributes, mask);
        if (disp != nullptr) {
            disp->refcount++;
            if (disp->maxrequests < maxrequests) disp->maxrequests = maxrequests;
            if ((disp->attributes & DNS_DISPATTR_NOLISTEN) == 0 &&
                (attributes & DNS_DISPATTR_NOLISTEN) != 0) {
                disp->attributes |= DNS_DISPATTR_NOLISTEN;
                if (disp->recv_pending)
                    omu_socket_cancel(disp->socket, disp->task[0], OMU_SOCKET_CANCEL_RECV);
            }
            UNLOCK(&disp->lock);
            UNLOCK(&mgr->lock);
            *dispp = disp;
            return OMU_R_SUCCESS;
        }
    }
    dns_dispatch_t *disp = nullptr;
    result = dispatch_createudp(mgr, sockmgr, taskmgr, localaddr, maxrequests, attributes, &disp);
    UNLOCK(&mgr->lock);
    if (result == OMU_R_SUCCESS) *dispp = disp;
    return result;
}

omu_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, omu_socket_t *sock,
                                    omu_taskmgr_t *taskmgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment,
                                    unsigned int attributes, dns_dispatch_t **dispp) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    REQUIRE(sock != nullptr && omu_socket_gettype(sock) == omu_sockettype_tcp);
    REQUIRE(taskmgr != nullptr);
    REQUIRE((attributes & DNS_DISPATTR_TCP) != 0);
    REQUIRE((attributes & DNS_DISPATTR_UDP) == 0);
    REQUIRE(dispp != nullptr && *dispp == nullptr);
    (void)buffersize;
    (void)maxbuffers;

    LOCK(&mgr->lock);
    dns_dispatch_t *disp = nullptr;
    omu_result_t result = dispatch_allocate(mgr, maxrequests, &disp);
    if (result != OMU_R_SUCCESS) {
        UNLOCK(&mgr->lock);
        return result;
    }
    result = dns__qid_allocate(mgr, buckets, increment, &disp->qid, false);
    if (result != OMU_R_SUCCESS) goto deallocate;

    disp->socktype = omu_sockettype_tcp;
    omu_socket_attach(sock, &disp->socket);
    disp->ntasks = 1;
    disp->task[0] = nullptr;
    result = omu_task_create(taskmgr, 0, &disp->task[0]);
    if (result != OMU_R_SUCCESS) goto kill_socket;

    disp->ctlevent = omu_event_allocate(mgr->mctx, disp, DNS_EVENT_DISPCONTROL, destroy_disp, disp,
                                        sizeof(omu_event_t));
    if (disp->ctlevent == nullptr) {
        result = OMU_R_NOMEMORY;
        goto kill_task;
    }
    omu_task_setname(disp->task[0], "tcpdispatch", disp);
    dns_tcpmsg_init(mgr->mctx, disp->socket, &disp->tcpmsg);
    disp->tcpmsg_valid = 1;
    disp->attributes = attributes | DNS_DISPATTR_PRIVATE;
    OMU_LIST_APPEND(mgr->list, disp, link);
    UNLOCK(&mgr->lock);

    dns__dispatch_mgrlog(mgr, OMU_LOG_DEBUG(90), "created TCP dispatcher %p",
                         static_cast<void *>(disp));
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "created task %p",
                      static_cast<void *>(disp->task[0]));
    *dispp = disp;
    return OMU_R_SUCCESS;

kill_task:
    omu_task_shutdown(disp->task[0]);
    omu_task_detach(&disp->task[0]);
kill_socket:
    omu_socket_detach(&disp->socket);
deallocate:
    disp->refcount = 0;
    dispatch_free(&disp);
    UNLOCK(&mgr->lock);
    dns__dispatchmgr_unref(mgr);
    return result;
}

void dns_dispatch_starttcp(dns_dispatch_t *disp) {
    REQUIRE(VALID_DISPATCH(disp));
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "starttcp %p", static_cast<void *>(disp->task[0]));
    LOCK(&disp->lock);
    disp->attributes |= DNS_DISPATTR_CONNECTED;
    (void)startrecv(disp, nullptr);
    UNLOCK(&disp->lock);
}

// The caller holds a reference, so the count cannot be at zero (and the
// dispatch shutting down for want of references) meanwhile: no lock.
void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE(dispp != nullptr && *dispp == nullptr);
    unsigned int prev = disp->refcount.fetch_add(1, std::memory_order_relaxed);
    INSIST(prev > 0);
    *dispp = disp;
}

void dns_dispatch_detach(dns_dispatch_t **dispp) {
    REQUIRE(dispp != nullptr && VALID_DISPATCH(*dispp));
    dns_dispatch_t *disp = *dispp;
    *dispp = nullptr;
    // A reference that is not the last goes without the lock: nothing
    // else changes. Only the lock's holder takes the count to zero, so
    // the drop to zero is seen by exactly one thread, under the lock.
    unsigned int refs = disp->refcount.load(std::memory_order_relaxed);
    while (refs > 1) {
        if (disp->refcount.compare_exchange_weak(refs, refs - 1, std::memory_order_release,
                                                 std::memory_order_relaxed))
            return;
    }
    LOCK(&disp->lock);
    unsigned int prev = disp->refcount.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(prev > 0);
    if (prev == 1) {
        cancel_receives(disp);
        disp->shutting_down = 1;
    }
    dns__dispatch_log(disp, OMU_LOG_DEBUG(90), "detach: refcount %u", prev - 1);
    bool killit = destroy_disp_ok(disp);
    UNLOCK(&disp->lock);
    if (killit) send_destroy(disp);
}

// ---- Public: response entries ----

// Undoes a registration whose exclusive receive could not be started after
// the dispatch's lock was released: the entry leaves the table, its socket
// is destroyed, and an event that reached the entry meanwhile (the
// shutdown notice, or the abort of an oldest query) is taken back, the
// notice passed on to the next requester.
static void addresponse_undo(dns_dispatch_t *disp, dns_dispentry_t *res) {
    dns_dispatchmgr_t *mgr = disp->mgr;
    dns_qid_t *qid = dispatch_qid(disp);
    LOCK(&disp->lock);
    omu_mutex_t *lk = qid_lock(qid, res->bucket);
    LOCK(lk);
    OMU_LIST_UNLINK(qid->qid_table[res->bucket], res, link);
    UNLOCK(lk);
    dispsocket_t *ds = res->dispsocket;
    INSIST(ds != nullptr);
    ds->recv_pending = false;
    OMU_LIST_UNLINK(disp->activesockets, ds, link);
    ds->resp = nullptr;
    res->dispsocket = nullptr;
    dns__dispsocket_destroy(disp, &ds);
    INSIST(disp->requests > 0);
    disp->requests--;
    // Not the last reference: the caller's registration held one more.
    unsigned int prev = disp->refcount.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(prev > 1);
    if (res->item_out) {
        omu_eventlist_t events;
        OMU_LIST_INIT(events);
        unsigned int n = omu_task_unsend(res->task, res, DNS_EVENT_DISPRESPONSE, nullptr, &events);
        INSIST(n == 1);
        auto *ev = reinterpret_cast<dns_dispatchevent_t *>(OMU_LIST_HEAD(events));
        OMU_LIST_UNLINK(events, &ev->common, ev_link);
        res->item_out = false;
        free_event(disp, ev);
    }
    if (disp->shutting_down) do_cancel(disp);
    bool killit = destroy_disp_ok(disp);
    UNLOCK(&disp->lock);
    omu_task_detach(&res->task);
    res->magic = 0;
    res->~dns_dispentry_t();
    omu_mempool_put(mgr->rpool, res);
    dns__dispatchmgr_unref(mgr);
    if (killit) send_destroy(disp);
}

// Everything a registration can do without the dispatch's lock is done
// before it is taken (the socket opened, the entry and an exclusive
// socket's receive buffer taken from their pools) or after it is released
// (that receive started): the lock, which every query and answer of the
// dispatch takes, is held only for the lists and counts it guards.
static omu_result_t addresponse(dns_dispatch_t *disp, omu_sockaddr_t *dest, omu_task_t *task,
                                omu_taskaction_t action, void *arg, const dispquestion *question,
                                dns_messageid_t *idp, dns_dispentry_t **resp,
                                omu_socketmgr_t *sockmgr) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE(task != nullptr);
    REQUIRE(dest != nullptr);
    REQUIRE(resp != nullptr && *resp == nullptr);
    REQUIRE(idp != nullptr);
    bool exclusive = (disp->attributes & DNS_DISPATTR_EXCLUSIVE) != 0;
    if (exclusive) REQUIRE(sockmgr != nullptr);
    dns_dispatchmgr_t *mgr = disp->mgr;

    omu_socket_t *newsock = nullptr;
    in_port_t localport = 0;
    void *rbuf = nullptr;  // the exclusive socket's receive buffer
    if (exclusive) {
        // Refusals first, before any socket is opened, read without the
        // lock (every query passes here): they are checked again under
        // it below, for the dispatch may change meanwhile.
        omu_result_t refused = disp->shutting_down ? OMU_R_SHUTTINGDOWN
                               : disp->requests.load(std::memory_order_relaxed) >=
                                       disp->maxrequests.load(std::memory_order_relaxed)
                                   ? OMU_R_QUOTA
                                   : OMU_R_SUCCESS;
        if (refused != OMU_R_SUCCESS) return refused;
        omu_result_t result = dns__dispsocket_open(disp, dest, sockmgr, &newsock, &localport);
        if (result != OMU_R_SUCCESS) {
            dns__dispatch_incstats(mgr, DNS_DISPATCH_STATS_QUERYSOCKFAIL);
            return result;
        }
        // No buffer once maxbuffers are out: the query is refused. The
        // buffer is taken before the lock as if the dispatch listens (the
        // attributes may change only under the lock, where they are read
        // below); a dispatch that does not listen gives it back there.
        rbuf = dns__dispatch_allocbuffer(mgr);
        if (rbuf == nullptr) {
            omu_socket_detach(&newsock);
            return OMU_R_NOMEMORY;
        }
    }

    void *mem = omu_mempool_get(mgr->rpool);
    if (mem == nullptr) {
        if (rbuf != nullptr) dns__dispatch_freeudpbuffer(mgr, rbuf, mgr->buffersize);
        if (newsock != nullptr) omu_socket_detach(&newsock);
        return OMU_R_NOMEMORY;
    }
    dns__dispatchmgr_ref(mgr);
    auto *res = new (mem) dns_dispentry_t();
    res->magic = 0;
    if (question != nullptr) res->question = *question;
    res->task = nullptr;
    omu_task_attach(task, &res->task);
    // Gives back what was taken before the lock when the registration
    // fails; the dispatch's lock is not held.
    auto fail = [&](omu_result_t result) {
        omu_task_detach(&res->task);
        res->~dns_dispentry_t();
        omu_mempool_put(mgr->rpool, mem);
        dns__dispatchmgr_unref(mgr);
        if (rbuf != nullptr) dns__dispatch_freeudpbuffer(mgr, rbuf, mgr->buffersize);
        if (newsock != nullptr) omu_socket_detach(&newsock);
        return result;
    };

    LOCK(&disp->lock);
    if (disp->shutting_down || disp->requests >= disp->maxrequests) {
        omu_result_t result = disp->shutting_down ? OMU_R_SHUTTINGDOWN : OMU_R_QUOTA;
        UNLOCK(&disp->lock);
        return fail(result);
    }

    if (exclusive && disp->nsockets > DISPATCH_SOCKQUOTA) {
        // Too many sockets: abort the oldest query so that its requester
        // gives its socket back.
        dispsocket_t *oldest = OMU_LIST_HEAD(disp->activesockets);
        if (oldest != nullptr) {
            dns_dispentry_t *oldresp = oldest->resp;
            if (oldresp != nullptr && !oldresp->item_out) {
                dns_dispatchevent_t *rev = allocate_event(oldresp->disp);
                if (rev != nullptr) {
                    set_response_header(rev, oldresp);
                    rev->result = OMU_R_CANCELED;
                    rev->id = oldresp->id;
                    oldresp->item_out = true;
                    omu_event_t *e = &rev->common;
                    omu_task_send(oldresp->task, &e);
                    dns__dispatch_incstats(mgr, DNS_DISPATCH_STATS_QUERYABORT);
                }
            }
            OMU_LIST_UNLINK(disp->activesockets, oldest, link);
            OMU_LIST_APPEND(disp->activesockets, oldest, link);
        }
    }

    dns_qid_t *qid = dispatch_qid(disp);
    dispsocket_t *dispsocket = nullptr;
    if (exclusive) {
        omu_result_t result = dns__dispsocket_adopt(disp, dest, &newsock, localport, &dispsocket);
        if (result != OMU_R_SUCCESS) {
            UNLOCK(&disp->lock);
            dns__dispatch_incstats(mgr, DNS_DISPATCH_STATS_QUERYSOCKFAIL);
            return fail(result);
        }
    } else {
        localport = disp->localport;
    }

    dns_messageid_t id = dispatch_random();
    bool ok = false;
    unsigned int bucket = 0;
    for (unsigned int i = 0; i < DISPATCH_IDTRIES; i++) {
        bucket = dns__qid_hash(qid, dest, id, localport);
        omu_mutex_t *lk = qid_lock(qid, bucket);
        LOCK(lk);
        if (dns__qid_entrysearch(qid, dest, id, localport, bucket) == nullptr) {
            disp->refcount++;
            disp->requests++;
            res->disp = disp;
            res->id = id;
            res->port = localport;
            res->bucket = bucket;
            res->host = *dest;
            res->action = action;
            res->arg = arg;
            res->dispsocket = dispsocket;
            if (dispsocket != nullptr) dispsocket->resp = res;
            res->item_out = false;
            OMU_LIST_INIT(res->items);
            OMU_LINK_INIT(res, link);
            res->magic = DNS_DISPENTRY_MAGIC;
            OMU_LIST_APPEND(qid->qid_table[bucket], res, link);
            UNLOCK(lk);
            ok = true;
            break;
        }
        UNLOCK(lk);
        id = static_cast<dns_messageid_t>((id + qid->qid_increment) & 0xffffu);
    }
    if (!ok) {
        if (dispsocket != nullptr) dns__dispsocket_destroy(disp, &dispsocket);
        UNLOCK(&disp->lock);
        return fail(OMU_R_NOMORE);
    }

    dns__dispatch_requestlog(disp, res, OMU_LOG_DEBUG(90), "attached to task %p",
                             static_cast<void *>(res->task));

    if (dispsocket != nullptr) {
        // The receive is started below, once the lock is released; marked
        // pending now, so that nothing retires the socket meanwhile (its
        // entry is not yet the requester's, and the socket stays active).
        bool listen = (disp->attributes & DNS_DISPATTR_NOLISTEN) == 0;
        dispsocket->recv_pending = listen;
        OMU_LIST_APPEND(disp->activesockets, dispsocket, link);
        UNLOCK(&disp->lock);
        if (!listen) {  // a dispatch that does not listen
            if (rbuf != nullptr) dns__dispatch_freeudpbuffer(mgr, rbuf, mgr->buffersize);
            *idp = id;
            *resp = res;
            return OMU_R_SUCCESS;
        }
        omu_region_t region;
        region.base = static_cast<unsigned char *>(rbuf);
        region.length = mgr->buffersize;
        omu_result_t result =
            omu_socket_recv(dispsocket->socket, &region, 1, dispsocket->task, udp_exrecv, dispsocket);
        if (result != OMU_R_SUCCESS) {
            dns__dispatch_freeudpbuffer(mgr, rbuf, mgr->buffersize);
            addresponse_undo(disp, res);
            return result;
        }
        *idp = id;
        *resp = res;
        return OMU_R_SUCCESS;
    }

    if ((disp->attributes & DNS_DISPATTR_UDP) != 0 ||
        (disp->attributes & DNS_DISPATTR_CONNECTED) != 0) {
        omu_result_t result = startrecv(disp, nullptr);
        if (result != OMU_R_SUCCESS) {
            omu_mutex_t *lk = qid_lock(qid, bucket);
            LOCK(lk);
            OMU_LIST_UNLINK(qid->qid_table[bucket], res, link);
            UNLOCK(lk);
            disp->refcount--;
            disp->requests--;
            UNLOCK(&disp->lock);
            res->magic = 0;
            return fail(result);
        }
    }
    UNLOCK(&disp->lock);
    *idp = id;
    *resp = res;
    return OMU_R_SUCCESS;
}

omu_result_t dns_dispatch_addresponse2(dns_dispatch_t *disp, omu_sockaddr_t *dest, omu_task_t *task,
                                       omu_taskaction_t action, void *arg, dns_messageid_t *idp,
                                       dns_dispentry_t **resp, omu_socketmgr_t *sockmgr) {
    return addresponse(disp, dest, task, action, arg, nullptr, idp, resp, sockmgr);
}

omu_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, omu_sockaddr_t *dest, omu_task_t *task,
                                      omu_taskaction_t action, void *arg, dns_messageid_t *idp,
                                      dns_dispentry_t **resp) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE((disp->attributes & DNS_DISPATTR_EXCLUSIVE) == 0);
    return addresponse(disp, dest, task, action, arg, nullptr, idp, resp, nullptr);
}

omu_result_t dns_dispatch_addresponse3(dns_dispatch_t *disp, omu_sockaddr_t *dest, omu_task_t *task,
                                       omu_taskaction_t action, void *arg,
                                       const omu_region_t *query, dns_messageid_t *idp,
                                       dns_dispentry_t **resp, omu_socketmgr_t *sockmgr) {
    REQUIRE(query != nullptr);
    dispquestion q;
    omu_result_t result = dns__dispatch_readquestion(query->base, query->length, &q);
    if (result != OMU_R_SUCCESS) return result;
    return addresponse(disp, dest, task, action, arg, &q, idp, resp, sockmgr);
}

omu_result_t dns_dispatch_setquestion(dns_dispentry_t *resp, const omu_region_t *query) {
    REQUIRE(VALID_RESPONSE(resp));
    REQUIRE(query != nullptr);
    dispquestion q;
    omu_result_t result = dns__dispatch_readquestion(query->base, query->length, &q);
    if (result != OMU_R_SUCCESS) return result;
    // Every reader of the question (the receive paths) holds the entry's
    // bucket lock, so that lock alone guards it.
    dns_dispatch_t *disp = resp->disp;
    omu_mutex_t *lk = qid_lock(dispatch_qid(disp), resp->bucket);
    LOCK(lk);
    resp->question = q;
    UNLOCK(lk);
    return OMU_R_SUCCESS;
}

void dns_dispatch_removeresponse(dns_dispentry_t **resp, dns_dispatchevent_t **sockevent) {
    REQUIRE(resp != nullptr && VALID_RESPONSE(*resp));
    dns_dispentry_t *res = *resp;
    *resp = nullptr;
    dns_dispatch_t *disp = res->disp;
    REQUIRE(VALID_DISPATCH(disp));
    dns_dispatchmgr_t *mgr = disp->mgr;
    REQUIRE(VALID_DISPATCHMGR(mgr));
    dns_dispatchevent_t *ev = nullptr;
    if (sockevent != nullptr) {
        REQUIRE(*sockevent != nullptr);
        ev = *sockevent;
        *sockevent = nullptr;
    }
    dns_qid_t *qid = dispatch_qid(disp);

    LOCK(&disp->lock);
    INSIST(disp->requests > 0);
    disp->requests--;
    unsigned int prev = disp->refcount.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(prev > 0);
    if (prev == 1) {
        cancel_receives(disp);
        disp->shutting_down = 1;
    }

    omu_mutex_t *lk = qid_lock(qid, res->bucket);
    LOCK(lk);
    OMU_LIST_UNLINK(qid->qid_table[res->bucket], res, link);
    UNLOCK(lk);
    // Unlinked under the bucket's lock: no other dispatch can reach the
    // entry any more, so its item_out can be read without that lock.

    if (ev == nullptr && res->item_out) {
        omu_eventlist_t events;
        OMU_LIST_INIT(events);
        unsigned int n = omu_task_unsend(res->task, res, DNS_EVENT_DISPRESPONSE, nullptr, &events);
        INSIST(n == 1);
        ev = reinterpret_cast<dns_dispatchevent_t *>(OMU_LIST_HEAD(events));
        OMU_LIST_UNLINK(events, &ev->common, ev_link);
    }
    // The answer's event and buffer of a UDP dispatch go back to their
    // pools once the lock is released (those pools' locks are then never
    // taken inside it); the shutdown notice and a TCP buffer are the
    // dispatch's own, given back here.
    dns_dispatchevent_t *later = nullptr;
    if (ev != nullptr) {
        REQUIRE(res->item_out);
        res->item_out = false;
        if (disp->socktype == omu_sockettype_udp && ev != disp->failsafe_ev)
            later = ev;
        else
            free_event(disp, ev);
    }

    dns__dispatch_requestlog(disp, res, OMU_LOG_DEBUG(90), "detaching from task %p",
                             static_cast<void *>(res->task));

    omu_socket_t *toclose = nullptr;
    if (res->dispsocket != nullptr) {
        dispsocket_t *ds = res->dispsocket;
        if (ds->recv_pending) {
            // Retired when the cancelled receive comes back.
            omu_socket_cancel(ds->socket, ds->task, OMU_SOCKET_CANCEL_RECV);
            ds->resp = nullptr;
            res->dispsocket = nullptr;
        } else {
            dns__dispsocket_deactivate(disp, ds, &toclose);  // nothing will come back for it
        }
    }

    omu_event_t *item;
    while ((item = OMU_LIST_HEAD(res->items)) != nullptr) {
        OMU_LIST_UNLINK(res->items, item, ev_link);
        free_event(disp, reinterpret_cast<dns_dispatchevent_t *>(item));
    }

    res->magic = 0;

    if (disp->shutting_down)
        do_cancel(disp);
    else
        (void)startrecv(disp, nullptr);

    bool killit = destroy_disp_ok(disp);
    UNLOCK(&disp->lock);
    // The entry is out of every list: what remains of it is let go
    // without the dispatch's lock.
    if (later != nullptr) {
        if (later->buffer.base != nullptr)
            dns__dispatch_freeudpbuffer(mgr, later->buffer.base, later->buffer.length);
        put_event(mgr, later);
    }
    if (toclose != nullptr) omu_socket_detach(&toclose);
    omu_task_detach(&res->task);
    res->~dns_dispentry_t();
    omu_mempool_put(mgr->rpool, res);
    dns__dispatchmgr_unref(mgr);
    if (killit) send_destroy(disp);
}

// ---- Public: the rest ----

omu_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp) {
    REQUIRE(VALID_DISPATCH(disp));
    return disp->socket;
}

omu_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp) {
    REQUIRE(VALID_RESPONSE(resp));
    return resp->dispsocket != nullptr ? resp->dispsocket->socket : nullptr;
}

omu_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, omu_sockaddr_t *addrp) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE(addrp != nullptr);
    if (disp->socktype == omu_sockettype_udp) {
        *addrp = disp->local;
        return OMU_R_SUCCESS;
    }
    return OMU_R_NOTIMPLEMENTED;
}

void dns_dispatch_cancel(dns_dispatch_t *disp) {
    REQUIRE(VALID_DISPATCH(disp));
    LOCK(&disp->lock);
    if (!disp->shutting_down) {
        disp->shutdown_why = OMU_R_CANCELED;
        disp->shutting_down = 1;
        do_cancel(disp);
    }
    UNLOCK(&disp->lock);
}

unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp) {
    REQUIRE(VALID_DISPATCH(disp));
    return disp->attributes;
}

void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE((attributes & DNS_DISPATTR_EXCLUSIVE) == 0);
    if ((disp->attributes & DNS_DISPATTR_EXCLUSIVE) != 0)
        REQUIRE((mask & DNS_DISPATTR_NOLISTEN) == 0 || (attributes & DNS_DISPATTR_NOLISTEN) == 0);
    LOCK(&disp->lock);
    if ((mask & DNS_DISPATTR_NOLISTEN) != 0) {
        if ((disp->attributes & DNS_DISPATTR_NOLISTEN) != 0 &&
            (attributes & DNS_DISPATTR_NOLISTEN) == 0) {
            disp->attributes &= ~DNS_DISPATTR_NOLISTEN;
            (void)startrecv(disp, nullptr);
        } else if ((disp->attributes & DNS_DISPATTR_NOLISTEN) == 0 &&
                   (attributes & DNS_DISPATTR_NOLISTEN) != 0) {
            disp->attributes |= DNS_DISPATTR_NOLISTEN;
            if (disp->recv_pending && disp->socket != nullptr)
                omu_socket_cancel(disp->socket, disp->task[0], OMU_SOCKET_CANCEL_RECV);
        }
    }
    disp->attributes &= ~mask;
    disp->attributes |= (attributes & mask);
    UNLOCK(&disp->lock);
}

void dns_dispatch_importrecv(dns_dispatch_t *disp, omu_event_t *event) {
    REQUIRE(VALID_DISPATCH(disp));
    REQUIRE((disp->attributes & DNS_DISPATTR_NOLISTEN) != 0);
    REQUIRE(event != nullptr);
    auto *sevent = reinterpret_cast<omu_socketevent_t *>(event);
    dns_dispatchmgr_t *mgr = disp->mgr;
    // The size comes from the network: a datagram too long for our buffers
    // cannot be an answer we would take, so it is dropped, not asserted on.
    if (sevent->n > mgr->buffersize) {
        dns__dispatch_log(disp, OMU_LOG_DEBUG(10), "dropped imported packet of %u bytes",
                          sevent->n);
        return;
    }

    omu_event_t *ev = omu_event_allocate(mgr->mctx, nullptr, DNS_EVENT_DISPIMPORT, udp_shrecv, disp,
                                         sizeof(omu_socketevent_t));
    if (ev == nullptr) return;
    auto *newsevent = reinterpret_cast<omu_socketevent_t *>(ev);
    void *buf = dns__dispatch_allocbuffer(mgr);
    if (buf == nullptr) {
        omu_event_free(&ev);
        return;
    }
    const void *src = sevent->region.base;
    if (src == nullptr && !OMU_LIST_EMPTY(sevent->bufferlist))
        src = OMU_LIST_HEAD(sevent->bufferlist)->base;
    if (sevent->n > 0) memcpy(buf, src, sevent->n);
    newsevent->region.base = static_cast<unsigned char *>(buf);
    newsevent->region.length = mgr->buffersize;
    OMU_LIST_INIT(newsevent->bufferlist);
    newsevent->n = sevent->n;
    newsevent->result = sevent->result;
    newsevent->address = sevent->address;
    newsevent->timestamp = sevent->timestamp;
    newsevent->pktinfo = sevent->pktinfo;
    newsevent->attributes = sevent->attributes;
    omu_task_send(disp->task[0], &ev);
}
