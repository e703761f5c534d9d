// The client object: its state machine (exit_check), the end of a
// request, the response send paths with truncation, OPT and TSIG, error
// answers with their guards, timeouts, references, and the services every
// request handler uses (ACL checks, log lines, message dumps).
#include "client_p.h"

#include <atomic>
#include <cstring>

#include <dns/compress.h>
#include <dns/masterdump.h>
#include <dns/message_text.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/log.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>

ns_shardedcount ns_client_requests;

constexpr dns_rcode_t kRcodeFormerr = 1;

namespace {

void client_senddone(omu_task_t *task, omu_event_t *event);


// A mortal client retires when its interface has the accepting clients
// it wants.
void checkactive(ns_client_t *client) {
    if (!client->mortal) return;
    bool need = false;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0 && !ns_g_clienttest) {
        ns_interface_t *ifp = client->interface;
        LOCK(&ifp->lock);
        need = ifp->ntcpcurrent < ifp->ntcptarget;
        UNLOCK(&ifp->lock);
    }
    if (!need && client->newstate > NS_CLIENTSTATE_INACTIVE)
        client->newstate = NS_CLIENTSTATE_INACTIVE;
}

void endrequest(ns_client_t *client) {
    INSIST(client->naccepts == 0 && client->nreads == 0 && client->nsends == 0 &&
           client->nrecvs == 0 && client->nupdates == 0);
    INSIST(client->state == NS_CLIENTSTATE_WORKING);
    ns__client_trace(client, "endrequest");
    if (client->next != nullptr) {
        void (*next)(ns_client_t *) = client->next;
        client->next = nullptr;
        next(client);
    }
    ns__client_dropview(client);
    // The client's own set, left as it is until the next request fills it.
    client->opt = nullptr;
    client->udpsize = 512;
    client->extflags = 0;
    client->ednsversion = -1;
    dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
    if (client->recursionquota != nullptr) omu_quota_detach(&client->recursionquota);
    client->attributes &= NS_CLIENTATTR_TCP;
}

void freeclient(ns_client_t *client, bool *locked, bool *destroy_manager) {
    ns_clientmgr_t *manager = client->manager;
    ns_query_free(client);
    omu_mem_put(client->mctx, client->recvbuf, NS_CLIENT_RECV_BUFSIZE);
    omu_mem_put(client->mctx, client->sendbuf, NS_CLIENT_SEND_BUFSIZE);
    omu_event_t *ev = &client->sendevent->common;
    omu_event_free(&ev);
    client->sendevent = nullptr;
    ev = &client->recvevent->common;
    omu_event_free(&ev);
    client->recvevent = nullptr;
    omu_timer_detach(&client->timer);
    if (client->tcpbuf != nullptr) {
        // Not through the pool: the manager lock may be held here.
        INSIST(manager != nullptr);
        omu_mem_put(manager->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
        client->tcpbuf = nullptr;
    }
    client->opt = nullptr;
    // The message may hold the OPT set still: it lets go of it first.
    dns_message_destroy(&client->message);
    if (dns_rdataset_isassociated(&client->optset)) dns_rdataset_disassociate(&client->optset);
    if (manager != nullptr) {
        if (!*locked) {
            LOCK(&manager->lock);
            *locked = true;
        }
        if (client->list != nullptr) {
            OMU_LIST_UNLINK(*client->list, client, link);
            client->list = nullptr;
        }
        if (manager->exiting && OMU_LIST_EMPTY(manager->active) &&
            OMU_LIST_EMPTY(manager->inactive) && OMU_LIST_EMPTY(manager->recursing))
            *destroy_manager = true;
    }
    omu_task_detach(&client->task);
    ns__client_trace(client, "free");
    client->magic = 0;
    omu_mem_t *mctx = client->mctx;
    // The leak check of client-test mode: the client's own context must
    // hold nothing but the client.
    if (ns_g_clienttest && omu_mem_references(mctx) != 1) {
        omu_mem_stats(mctx, stderr);
        INSIST(0);
    }
    client->~ns_client();
    omu_mem_putanddetach(&mctx, client, sizeof(*client));
}

void client_start(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    ns__client_trace(client, "start");
    INSIST(client->nctls == 1);
    client->nctls--;
    if (ns__client_exitcheck(client)) return;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
        ns__client_accept(client);
    else
        ns__client_udprecv(client);
}

void client_shutdown(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    ns__client_trace(client, "shutdown");
    omu_event_free(&event);
    if (client->shutdown != nullptr) {
        client->shutdown(client->shutdown_arg, OMU_R_SHUTTINGDOWN);
        client->shutdown = nullptr;
        client->shutdown_arg = nullptr;
    }
    client->newstate = NS_CLIENTSTATE_FREED;
    client->needshutdown = false;
    (void)ns__client_exitcheck(client);
}

void client_timeout(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    ns__client_trace(client, "timeout");
    omu_event_free(&event);
    if (client->shutdown != nullptr) {
        client->shutdown(client->shutdown_arg, OMU_R_TIMEDOUT);
        client->shutdown = nullptr;
        client->shutdown_arg = nullptr;
    }
    if (client->newstate > NS_CLIENTSTATE_READY) client->newstate = NS_CLIENTSTATE_READY;
    (void)ns__client_exitcheck(client);
}

// The buffer a response is rendered into: for TCP the client's pooled
// 65537-byte buffer, the message part behind the 2-byte length; for UDP
// the client's send buffer, limited to the request's UDP size. The UDP
// buffer belongs to the client (not the stack) because batched sends
// leave after the handler has returned.
omu_result_t allocsendbuf(ns_client_t *client, omu_buffer_t *buffer, omu_buffer_t *tcpbuffer,
                          unsigned int length, unsigned char **datap) {
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
        if (length + 2 > NS_CLIENT_TCP_BUFSIZE) return OMU_R_NOSPACE;
        if (client->tcpbuf == nullptr) {
            client->tcpbuf = ns__clientmgr_gettcpbuf(client->manager);
            if (client->tcpbuf == nullptr) return OMU_R_NOMEMORY;
        }
        omu_buffer_init(tcpbuffer, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
        if (length == 0) {
            omu_buffer_init(buffer, client->tcpbuf + 2, NS_CLIENT_TCP_BUFSIZE - 2);
        } else {
            omu_buffer_putuint16(tcpbuffer, uint16_t(length));
            *buffer = *tcpbuffer;
        }
        *datap = client->tcpbuf;
        return OMU_R_SUCCESS;
    }
    unsigned int space = client->udpsize < NS_CLIENT_SEND_BUFSIZE ? client->udpsize
                                                                   : NS_CLIENT_SEND_BUFSIZE;
    if (length > space) return OMU_R_NOSPACE;
    omu_buffer_init(buffer, client->sendbuf, space);
    *datap = client->sendbuf;
    return OMU_R_SUCCESS;
}

bool blackholed(const omu_netaddr_t *addr) {
    if (ns_g_server == nullptr || ns_g_server->blackholeacl == nullptr) return false;
    int match = 0;
    return dns_acl_match(addr, nullptr, ns_g_server->blackholeacl, &ns_g_server->aclenv, &match,
                         nullptr) == OMU_R_SUCCESS &&
           match > 0;
}

// A request's next step: READING for a TCP client whose request went
// well, else READY, unless a lower state is asked for already.
[[gnu::always_inline]] inline void nextstep(ns_client_t *client, omu_result_t result) {
    REQUIRE(client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_READING);
    ns__client_trace(client, "next");
    if (result != OMU_R_SUCCESS)
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                      "request failed: %s", omu_result_totext(result));
    int newstate = (client->attributes & NS_CLIENTATTR_TCP) != 0 && result == OMU_R_SUCCESS
                       ? NS_CLIENTSTATE_READING
                       : NS_CLIENTSTATE_READY;
    if (client->newstate > newstate) client->newstate = newstate;
    (void)ns__client_exitcheck(client);
}

// The end of a completed send, after its trace: the send's count comes
// down, and a client not asked to a lower state takes the next step.
[[gnu::always_inline]] inline void sendended(ns_client_t *client) {
    INSIST(client->nsends > 0);
    client->nsends--;
    // The TCP buffer stays with the connection for its next response.
    if (ns__client_exitcheck(client)) return;
    nextstep(client, OMU_R_SUCCESS);
}

// A send done at once and without failure, completed where it was made,
// as client_senddone completes it: the event is the client's own, made on
// its own task a moment ago, so the checks of a delivered event have
// nothing to find, and the two calls' frames are spared.
inline void senddone_now(ns_client_t *client) {
    ns__client_trace(client, "senddone");
    sendended(client);
}

// In line where it is called: the response's send calls it once a request.
[[gnu::always_inline]] inline omu_result_t sendpkg(ns_client_t *client, omu_buffer_t *buffer) {
    omu_socket_t *sock;
    omu_sockaddr_t *address = nullptr;
    unsigned int flags;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
        sock = client->tcpsocket;
        flags = OMU_SOCKIO_IMMEDIATE;
    } else {
        sock = client->udpsocket;
        address = &client->peeraddr;
        // The peer's address is converted only for a list to check it in.
        if (ns_g_server != nullptr && ns_g_server->blackholeacl != nullptr) {
            omu_netaddr_t netaddr;
            omu_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
            if (blackholed(&netaddr)) return DNS_R_BLACKHOLED;
        }
        // UDP responses go out through the socket layer's batches: a
        // response made while a batch of requests is delivered leaves with
        // the others in one write, and is done for the client at once: no
        // completion turn, the request ends here. The socket reads nothing
        // for this client before the response has gone, so the send buffer
        // stays as it is until then. Only a client that goes on reading
        // after this request may leave its response so: a mortal one (an
        // extra client made for a recursion) retires at the end of its
        // request and cancels what it still has queued, a held response
        // included; its response completes as any other send.
        flags = client->mortal ? 0 : OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_HOLD;
    }
    const struct in6_pktinfo *pktinfo = nullptr;
    if ((client->attributes & NS_CLIENTATTR_PKTINFO) != 0 &&
        (client->attributes & NS_CLIENTATTR_MULTICAST) == 0)
        pktinfo = &client->pktinfo;

    omu_region_t r;
    omu_buffer_usedregion(buffer, &r);
    ns__client_trace(client, "sendto");
    client->sendevent->attributes = 0;
    client->sendevent->result = OMU_R_SUCCESS;
    omu_result_t result = omu_socket_sendto2(sock, &r, client->task, address, pktinfo,
                                             client->sendevent, flags);
    if (result == OMU_R_SUCCESS || result == OMU_R_INPROGRESS) {
        client->nsends++;
        // Done at once (sent, held for the batch, or failed with the
        // failure in the event): the completion runs here.
        if ((flags & OMU_SOCKIO_IMMEDIATE) != 0 && result == OMU_R_SUCCESS) {
            if (client->sendevent->result == OMU_R_SUCCESS)
                senddone_now(client);
            else
                client_senddone(client->task, &client->sendevent->common);
        }
        return OMU_R_SUCCESS;
    }
    return result;
}

void client_senddone(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    REQUIRE(event == &client->sendevent->common);
    ns__client_trace(client, "senddone");
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    if (sev->result != OMU_R_SUCCESS)
        ns_client_log(client, OMU_LOGCATEGORY_GENERAL, NS_LOGMODULE_CLIENT, OMU_LOG_WARNING,
                      "error sending response: %s", omu_result_totext(sev->result));
    sendended(client);
}

void settimer(ns_client_t *client, omu_timertype_t type, unsigned int seconds) {
    omu_interval_t interval;
    omu_interval_set(&interval, seconds, 0);
    omu_result_t result =
        omu_timer_reset(client->timer, type, nullptr, type == omu_timertype_inactive ? nullptr
                                                                                  : &interval,
                        true);
    if (result != OMU_R_SUCCESS && type != omu_timertype_inactive) {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_ERROR,
                      "setting timeout: %s", omu_result_totext(result));
        return;
    }
    client->timerset = type != omu_timertype_inactive;
}

}  // namespace

void ns__client_tracelog(ns_client_t *client, const char *what) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                  "%s", what);
}

// ---- The state machine ----

bool ns__client_exitmove(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    bool locked = false;
    bool destroy_manager = false;
    ns_clientmgr_t *manager = nullptr;

    if (client->state <= client->newstate) return false;

    if (client->nupdates == 0 && client->newstate == NS_CLIENTSTATE_FREED)
        ns__client_dropview(client);

    if (client->state == NS_CLIENTSTATE_WORKING) {
        INSIST(client->newstate <= NS_CLIENTSTATE_READING);
        if (client->nupdates > 0) return true;
        if (client->nsends > 0) {
            omu_socket_t *sock = (client->attributes & NS_CLIENTATTR_TCP) != 0
                                     ? client->tcpsocket
                                     : client->udpsocket;
            omu_socket_cancel(sock, client->task, OMU_SOCKET_CANCEL_SEND);
        }
        if (client->nsends != 0 || client->nrecvs != 0 || client->references != 0) return true;
        // Only this client's own task moves it onto the recursing list (a
        // client killing the oldest query may move it off again), so a
        // client that is not there needs no manager lock, which every
        // worker's clients share: the lock is taken only to move it back.
        if (client->manager != nullptr &&
            std::atomic_ref<client_list_t *>(client->list).load(std::memory_order_relaxed) ==
                &client->manager->recursing) {
            LOCK(&client->manager->lock);
            if (client->list == &client->manager->recursing) {
                OMU_LIST_UNLINK(*client->list, client, link);
                OMU_LIST_APPEND(client->manager->active, client, link);
                client->list = &client->manager->active;
            }
            UNLOCK(&client->manager->lock);
        }
        endrequest(client);
        client->state = NS_CLIENTSTATE_READING;
        INSIST(client->recursionquota == nullptr);
        if (client->newstate == NS_CLIENTSTATE_READING) {
            ns__client_read(client);
            client->newstate = NS_CLIENTSTATE_MAX;
            return true;
        }
    }

    if (client->state == NS_CLIENTSTATE_READING) {
        INSIST(client->newstate <= NS_CLIENTSTATE_READY);
        if (client->nreads > 0) dns_tcpmsg_cancelread(&client->tcpmsg);
        if (client->nreads != 0) return true;
        if (client->tcpmsg_valid) {
            dns_tcpmsg_invalidate(&client->tcpmsg);
            client->tcpmsg_valid = false;
        }
        if (client->tcpsocket != nullptr) {
            ns__client_trace(client, "closetcp");
            omu_socket_detach(&client->tcpsocket);
        }
        // The response buffer goes back to the pool with the connection.
        if (client->tcpbuf != nullptr) {
            ns__clientmgr_puttcpbuf(client->manager, client->tcpbuf);
            client->tcpbuf = nullptr;
        }
        if (client->tcpquota != nullptr) omu_quota_detach(&client->tcpquota);
        if (client->timerset) settimer(client, omu_timertype_inactive, 0);
        client->peeraddr_valid = false;
        client->state = NS_CLIENTSTATE_READY;
        INSIST(client->recursionquota == nullptr);
        checkactive(client);
        if (client->newstate == NS_CLIENTSTATE_READY) {
            INSIST(client->naccepts == 0 && client->nrecvs == 0);
            if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
                ns__client_accept(client);
            else
                ns__client_udprecv(client);
            client->newstate = NS_CLIENTSTATE_MAX;
            return true;
        }
    }

    if (client->state == NS_CLIENTSTATE_READY) {
        INSIST(client->newstate <= NS_CLIENTSTATE_INACTIVE);
        if (client->naccepts > 0)
            omu_socket_cancel(client->tcplistener, client->task, OMU_SOCKET_CANCEL_ACCEPT);
        if (client->naccepts != 0) return true;
        if (client->nrecvs > 0)
            omu_socket_cancel(client->udpsocket, client->task, OMU_SOCKET_CANCEL_RECV);
        if (client->nrecvs != 0) return true;
        if (client->nctls > 0) return true;
        if (client->interface != nullptr) ns_interface_detach(&client->interface);
        client->memo = nullptr;  // the interface's
        INSIST(client->naccepts == 0 && client->recursionquota == nullptr);
        if (client->tcplistener != nullptr) omu_socket_detach(&client->tcplistener);
        if (client->udpsocket != nullptr) {
            // A response held for a batch's write is done for this client
            // but still names its send event and buffer: it leaves the
            // socket's queue (unsent) before they can go.
            if ((client->attributes & NS_CLIENTATTR_TCP) == 0)
                omu_socket_cancel(client->udpsocket, client->task, OMU_SOCKET_CANCEL_SEND);
            omu_socket_detach(&client->udpsocket);
        }
        if (client->dispatch != nullptr) dns_dispatch_detach(&client->dispatch);
        client->attributes = 0;
        client->mortal = false;

        manager = client->manager;
        if (manager != nullptr) {
            LOCK(&manager->lock);
            locked = true;
            if (client->list != nullptr) OMU_LIST_UNLINK(*client->list, client, link);
            OMU_LIST_APPEND(manager->inactive, client, link);
            client->list = &manager->inactive;
        }
        client->state = NS_CLIENTSTATE_INACTIVE;
        INSIST(client->recursionquota == nullptr);
        if (client->state == client->newstate) {
            client->newstate = NS_CLIENTSTATE_MAX;
            if (client->needshutdown) omu_task_shutdown(client->task);
            goto unlock;
        }
    }

    if (client->state == NS_CLIENTSTATE_INACTIVE) {
        INSIST(client->newstate == NS_CLIENTSTATE_FREED);
        manager = client->manager;
        freeclient(client, &locked, &destroy_manager);
        client = nullptr;
    }

unlock:
    if (locked) UNLOCK(&manager->lock);
    if (destroy_manager && manager != nullptr) ns__clientmgr_free(manager);
    return true;
}

// ---- Services for request handlers ----

void ns_client_next(ns_client_t *client, omu_result_t result) {
    REQUIRE(NS_CLIENT_VALID(client));
    nextstep(client, result);
}

void ns_client_send(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    ns__client_trace(client, "send");
    dns_message_t *message = client->message;
    if ((client->attributes & NS_CLIENTATTR_RA) != 0) message->flags |= DNS_MESSAGEFLAG_RA;

    unsigned int render_opts =
        (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0 ? 0 : DNS_MESSAGERENDER_OMITDNSSEC;
    unsigned int preferred_glue = 0;
    if (client->view != nullptr) {
        if (client->view->preferred_glue == dns_rdatatype_a)
            preferred_glue = DNS_MESSAGERENDER_PREFER_A;
        else if (client->view->preferred_glue == dns_rdatatype_aaaa)
            preferred_glue = DNS_MESSAGERENDER_PREFER_AAAA;
    }

    omu_buffer_t buffer, tcpbuffer;
    unsigned char *data = nullptr;
    dns_compress_t cctx;
    bool cleanup_cctx = false;
    bool opt_included = false;
    omu_result_t result = allocsendbuf(client, &buffer, &tcpbuffer, 0, &data);
    if (result != OMU_R_SUCCESS) goto done;

    result = dns_compress_init(&cctx, -1, client->mctx);
    if (result != OMU_R_SUCCESS) goto done;
    dns_compress_setmethods(&cctx, DNS_COMPRESS_ALL);
    cleanup_cctx = true;

    result = dns_message_renderbegin(message, &cctx, &buffer);
    if (result != OMU_R_SUCCESS) goto done;
    if (client->opt != nullptr) {
        // Lent: the message's reset lets go of it without taking it in.
        result = dns__message_setkeptopt(message, client->opt);
        if (result != OMU_R_SUCCESS) goto done;
        client->opt = nullptr;
        opt_included = true;
    }
    result = dns_message_rendersection(message, DNS_SECTION_QUESTION, 0);
    if (result == OMU_R_NOSPACE) {
        message->flags |= DNS_MESSAGEFLAG_TC;
        goto renderend;
    }
    if (result != OMU_R_SUCCESS) goto done;
    result = dns_message_rendersection(message, DNS_SECTION_ANSWER,
                                       DNS_MESSAGERENDER_PARTIAL | render_opts);
    if (result == OMU_R_NOSPACE) {
        message->flags |= DNS_MESSAGEFLAG_TC;
        goto renderend;
    }
    if (result != OMU_R_SUCCESS) goto done;
    result = dns_message_rendersection(message, DNS_SECTION_AUTHORITY,
                                       DNS_MESSAGERENDER_PARTIAL | render_opts);
    if (result == OMU_R_NOSPACE) {
        message->flags |= DNS_MESSAGEFLAG_TC;
        goto renderend;
    }
    if (result != OMU_R_SUCCESS) goto done;
    result = dns_message_rendersection(message, DNS_SECTION_ADDITIONAL,
                                       preferred_glue | render_opts);
    if (result != OMU_R_SUCCESS && result != OMU_R_NOSPACE) goto done;

renderend:
    result = dns_message_renderend(message);
    if (result != OMU_R_SUCCESS) goto done;
    dns_compress_invalidate(&cctx);
    cleanup_cctx = false;

    // Counted whatever the send's outcome, and before it: a send that
    // completes at once ends the request (the message is reset for the
    // next one), and a peer may read the counters as soon as it has the
    // answer.
    if (opt_included)
        ns_stats_increment2(dns_nsstatscounter_response, dns_nsstatscounter_edns0out);
    else
        ns_stats_increment(dns_nsstatscounter_response);
    if (dns_message_gettsigkey(message) != nullptr) ns_stats_increment(dns_nsstatscounter_tsigout);
    if (message->sig0key != nullptr) ns_stats_increment(dns_nsstatscounter_sig0out);
    if ((message->flags & DNS_MESSAGEFLAG_TC) != 0)
        ns_stats_increment(dns_nsstatscounter_truncatedresp);
    {
        omu_buffer_t *out = &buffer;
        if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
            omu_region_t r;
            omu_buffer_usedregion(&buffer, &r);
            omu_buffer_putuint16(&tcpbuffer, uint16_t(r.length));
            omu_buffer_add(&tcpbuffer, r.length);
            out = &tcpbuffer;
        } else {
            ns_answermemo_offer(client, static_cast<unsigned char *>(out->base), out->used);
        }
        result = sendpkg(client, out);
    }
    if (result == OMU_R_SUCCESS) return;

done:
    if (cleanup_cctx) dns_compress_invalidate(&cctx);
    ns_client_next(client, result);
}

void ns_client_sendraw(ns_client_t *client, dns_message_t *message) {
    REQUIRE(NS_CLIENT_VALID(client));
    ns__client_trace(client, "sendraw");
    omu_region_t *mr = dns_message_getrawmessage(message);
    omu_result_t result = OMU_R_UNEXPECTEDEND;
    if (mr != nullptr && mr->length >= 2) {
        omu_buffer_t buffer, tcpbuffer;
        unsigned char *data = nullptr;
        result = allocsendbuf(client, &buffer, &tcpbuffer, mr->length, &data);
        if (result == OMU_R_SUCCESS) {
            omu_region_t avail;
            omu_buffer_availableregion(&buffer, &avail);
            if (avail.length < mr->length) {
                result = OMU_R_NOSPACE;
            } else {
                unsigned char *p = static_cast<unsigned char *>(avail.base);
                std::memcpy(p, mr->base, mr->length);
                omu_buffer_add(&buffer, mr->length);
                p[0] = uint8_t(client->message->id >> 8);
                p[1] = uint8_t(client->message->id & 0xff);
                result = sendpkg(client, &buffer);
                if (result == OMU_R_SUCCESS) return;
            }
        }
    }
    ns_client_next(client, result);
}

int ns_client_dropport(in_port_t port) {
    switch (port) {
    case 7:   // echo
    case 13:  // daytime
    case 19:  // chargen
    case 37:  // time
        return 1;
    case 464:  // kpasswd
        return 2;
    }
    return 0;
}

// Whether a FORMERR to this peer for this id went out less than two
// seconds ago; if not, this one is recorded. Several clients read each UDP
// socket, and a peer's datagrams all reach the same socket but not the
// same client, so their record is the socket's (kept by the interface);
// a TCP client keeps its own.
static bool formerr_repeated(ns_client_t *client, dns_messageid_t id) {
    ns_interface_t *ifp = client->interface;
    ns_formerrcache_t *shared = nullptr;
    if ((client->attributes & NS_CLIENTATTR_TCP) == 0 && ifp != nullptr &&
        ifp->formerrcaches != nullptr)
        for (unsigned int i = 0; i < ifp->nudpsockets; i++)
            if (ifp->udpsockets[i] == client->udpsocket) shared = &ifp->formerrcaches[i];
    auto repeated = [&](omu_sockaddr_t *addr, omu_stdtime_t *time, auto *cachedid) {
        if (omu_sockaddr_equal(&client->peeraddr, addr) && id == *cachedid &&
            omu_stdtime_t(client->requesttime - *time) < 2)
            return true;
        *addr = client->peeraddr;
        *time = client->requesttime;
        *cachedid = id;
        return false;
    };
    if (shared == nullptr)
        return repeated(&client->formerrcache.addr, &client->formerrcache.time,
                        &client->formerrcache.id);
    omu_lockguard g(&ifp->lock);
    return repeated(&shared->addr, &shared->time, &shared->id);
}

void ns_client_error(ns_client_t *client, omu_result_t result) {
    REQUIRE(NS_CLIENT_VALID(client));
    ns__client_trace(client, "error");
    dns_message_t *message = client->message;
    dns_rcode_t rcode = dns_result_torcode(result);

    // An error answer to a small service's port would start a packet loop.
    if (rcode == kRcodeFormerr &&
        ns_client_dropport(omu_sockaddr_getport(&client->peeraddr)) != 0) {
        char buf[64];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf) - 1);
        if (dns_rcode_totext(rcode, &b) != OMU_R_SUCCESS) omu_buffer_putstr(&b, "UNKNOWN RCODE");
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(10),
                      "dropped error (%.*s) response: suspicious port",
                      int(omu_buffer_usedlength(&b)), buf);
        ns_client_next(client, OMU_R_SUCCESS);
        return;
    }

    message->flags &= ~DNS_MESSAGEFLAG_QR;
    message->flags &= ~(DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
    omu_result_t r = dns_message_reply(message, true);
    if (r != OMU_R_SUCCESS) {
        r = dns_message_reply(message, false);
        if (r != OMU_R_SUCCESS) {
            ns_client_next(client, r);
            return;
        }
    }
    message->rcode = rcode;

    if (rcode == kRcodeFormerr && formerr_repeated(client, message->id)) {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(1),
                      "possible error packet loop, FORMERR dropped");
        ns_client_next(client, OMU_R_SUCCESS);
        return;
    }
    ns_client_send(client);
}

namespace {

// The NSID option as the OPT record's data, in a buffer the message frees
// at its reset; out of line, with the host name's room, so that an answer
// without it keeps no such frame.
[[gnu::noinline]] void addnsid(dns_message_t *message, dns_rdata_t *rdata) {
    char host[1024];
    const char *id = nullptr;
    if (ns_g_server->server_usehostname) {
        if (ns_os_gethostname(host, sizeof(host)) == OMU_R_SUCCESS) id = host;
    } else {
        id = ns_g_server->server_id;
    }
    if (id == nullptr) return;
    size_t len = std::strlen(id);
    if (len > 1024) len = 1024;
    omu_buffer_t *buffer = nullptr;
    if (omu_buffer_allocate(message->mctx, &buffer, unsigned(len + 4)) != OMU_R_SUCCESS) return;
    omu_buffer_putuint16(buffer, 3);  // NSID
    omu_buffer_putuint16(buffer, uint16_t(len));
    omu_buffer_putmem(buffer, reinterpret_cast<const unsigned char *>(id), unsigned(len));
    omu_region_t r;
    omu_buffer_usedregion(buffer, &r);
    rdata->data = static_cast<unsigned char *>(r.base);
    rdata->length = r.length;
    dns_message_takebuffer(message, &buffer);
}

}  // namespace

omu_result_t ns__client_addopt(ns_client_t *client) {
    REQUIRE(client->opt == nullptr);
    // The client's own set over its own list of one record, made when the
    // client was: the message lends it out for the response and lets go of
    // it at its reset, before the next request. Only what a request
    // decides is written again: the UDP size, the TTL (whose DO bit the
    // query may clear, and whose top byte the render fills) and the data.
    dns_rdataset_t *rdataset = &client->optset;
    dns_rdatalist_t *rdatalist = &client->optlist;
    dns_rdata_t *rdata = &client->optrdata;
    INSIST(rdataset->methods != nullptr && rdataset->private1 == rdatalist &&
           OMU_LIST_HEAD(rdatalist->rdata) == rdata);

    // The class field carries the UDP size we accept: the view's
    // resolver's when it has one.
    const dns_rdataclass_t udpsize = client->view != nullptr && client->view->resolver != nullptr
                                         ? dns_resolver_getudpsize(client->view->resolver)
                                         : ns_g_udpsize;
    // Extended rcode 0, version 0, DO echoed.
    const dns_ttl_t ttl = client->extflags & 0x8000u;
    rdatalist->rdclass = udpsize;
    rdatalist->ttl = ttl;
    rdata->rdclass = udpsize;
    rdataset->rdclass = udpsize;
    rdataset->ttl = ttl;
    rdataset->attributes = 0;

    rdata->data = nullptr;
    rdata->length = 0;
    if ((client->attributes & NS_CLIENTATTR_WANTNSID) != 0 && ns_g_server != nullptr &&
        (ns_g_server->server_usehostname || ns_g_server->server_id != nullptr))
        addnsid(client->message, rdata);
    client->opt = rdataset;
    return OMU_R_SUCCESS;
}

// The client's OPT set over its list of one record, made once.
void ns__client_initopt(ns_client_t *client) {
    dns_rdatalist_t *rdatalist = &client->optlist;
    dns_rdata_t *rdata = &client->optrdata;
    dns_rdatalist_init(rdatalist);
    rdatalist->type = dns_rdatatype_opt;
    dns_rdata_init(rdata);
    rdata->type = dns_rdatatype_opt;
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    dns_rdataset_init(&client->optset);
    RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, &client->optset) == OMU_R_SUCCESS);
    client->opt = nullptr;
}

void ns_client_settimeout(ns_client_t *client, unsigned int seconds) {
    REQUIRE(NS_CLIENT_VALID(client));
    settimer(client, omu_timertype_once, seconds);
}

void ns_client_recursing(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    ns_clientmgr_t *manager = client->manager;
    LOCK(&manager->lock);
    if (client->list != nullptr) OMU_LIST_UNLINK(*client->list, client, link);
    OMU_LIST_APPEND(manager->recursing, client, link);
    client->list = &manager->recursing;
    UNLOCK(&manager->lock);
}

void ns_client_killoldestquery(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    ns_clientmgr_t *manager = client->manager;
    LOCK(&manager->lock);
    ns_client_t *oldest = OMU_LIST_HEAD(manager->recursing);
    if (oldest != nullptr) {
        ns_query_cancel(oldest);
        OMU_LIST_UNLINK(manager->recursing, oldest, link);
        OMU_LIST_APPEND(manager->active, oldest, link);
        // Read without the lock by the oldest client's own task.
        std::atomic_ref<client_list_t *>(oldest->list)
            .store(&manager->active, std::memory_order_relaxed);
    }
    UNLOCK(&manager->lock);
}

omu_result_t ns_client_replace(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    REQUIRE(client->manager != nullptr);
    ns__client_trace(client, "replace");
    bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
    omu_result_t result = ns__clientmgr_place(client->manager, 1, client->interface, tcp,
                                              tcp ? nullptr : client->udpsocket);
    if (result != OMU_R_SUCCESS) return result;
    client->mortal = true;
    return OMU_R_SUCCESS;
}

bool ns_client_shuttingdown(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    return client->newstate == NS_CLIENTSTATE_FREED;
}

void ns_client_attach(ns_client_t *source, ns_client_t **target) {
    REQUIRE(NS_CLIENT_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    source->references++;
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(10)))
        ns_client_log(source, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(10),
                      "ns_client_attach: ref = %d", source->references);
    *target = source;
}

void ns_client_detach(ns_client_t **clientp) {
    REQUIRE(clientp != nullptr);
    ns_client_t *client = *clientp;
    REQUIRE(NS_CLIENT_VALID(client));
    INSIST(client->references > 0);
    client->references--;
    *clientp = nullptr;
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(10)))
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(10),
                      "ns_client_detach: ref = %d", client->references);
    (void)ns__client_exitcheck(client);
}

void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
    REQUIRE(NS_CLIENT_VALID(client));
    if (client->manager != nullptr) LOCK(&client->manager->lock);
    if (client->query.restarts > 0 && client->query.qname != nullptr)
        dns_message_puttempname(client->message, &client->query.qname);
    client->query.qname = name;
    client->query.nozonename = nullptr;
    if (client->manager != nullptr) UNLOCK(&client->manager->lock);
}

omu_sockaddr_t *ns_client_getsockaddr(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    return &client->peeraddr;
}

// The match of a list that is not "any": kept out of line so that the
// common case below needs no stack frame.
[[gnu::noinline]] static omu_result_t checkacl_match(ns_client_t *client, omu_netaddr_t *netaddr,
                                                     dns_acl_t *acl) {
    // The outcome depends on the client: its answer is not one to keep.
    ns_answermemo_taint();
    omu_netaddr_t tmp;
    if (netaddr == nullptr) {
        omu_netaddr_fromsockaddr(&tmp, &client->peeraddr);
        netaddr = &tmp;
    }
    int match = 0;
    const dns_aclenv_t *env = ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr;
    omu_result_t result = dns_acl_match(netaddr, client->signer, acl, env, &match, nullptr);
    if (result == OMU_R_SUCCESS && match > 0) return OMU_R_SUCCESS;
    return DNS_R_REFUSED;
}

omu_result_t ns_client_checkaclsilent(ns_client_t *client, omu_netaddr_t *netaddr, dns_acl_t *acl,
                                      bool default_allow) {
    REQUIRE(NS_CLIENT_VALID(client));
    if (acl == nullptr) return default_allow ? OMU_R_SUCCESS : DNS_R_REFUSED;
    // "any" (the lists a server is given when it sets none) admits every
    // address and signer, and "none" (the cache list of a view that does
    // not recurse, asked on every referral) refuses them all: no address
    // to convert, no table to search. Read from the list's contents as
    // they are now, so a list refilled in place is seen.
    if (dns_acl_isany(acl)) return OMU_R_SUCCESS;
    if (dns_acl_isnone(acl)) return DNS_R_REFUSED;
    return checkacl_match(client, netaddr, acl);
}

omu_result_t ns_client_checkacl(ns_client_t *client, omu_sockaddr_t *sockaddr, const char *opname,
                                dns_acl_t *acl, bool default_allow, int log_level) {
    omu_netaddr_t netaddr;
    omu_netaddr_t *na = nullptr;
    if (sockaddr != nullptr) {
        omu_netaddr_fromsockaddr(&netaddr, sockaddr);
        na = &netaddr;
    }
    omu_result_t result = ns_client_checkaclsilent(client, na, acl, default_allow);
    if (result == OMU_R_SUCCESS)
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                      "%s approved", opname);
    else
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, log_level,
                      "%s denied", opname);
    return result;
}

void ns_client_aclmsg(const char *msg, dns_name_t *name, dns_rdatatype_t type,
                      dns_rdataclass_t rdclass, char *buf, size_t len) {
    char namebuf[1024], typebuf[11], classbuf[11];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
    (void)snprintf(buf, len, "%s '%s/%s/%s'", msg, namebuf, typebuf, classbuf);
}

void ns_client_name(ns_client_t *client, char *buf, size_t size) {
    if (client->peeraddr_valid)
        omu_sockaddr_format(&client->peeraddr, buf, unsigned(size));
    else
        (void)snprintf(buf, size, "@%p", static_cast<void *>(client));
}

void ns_client_logv(ns_client_t *client, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *fmt, va_list ap) {
    char msgbuf[2048];
    char peerbuf[64];
    const char *viewsep = "", *viewname = "";
    (void)vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    ns_client_name(client, peerbuf, sizeof(peerbuf));
    if (client->view != nullptr && std::strcmp(client->view->name, "_tarn") != 0 &&
        std::strcmp(client->view->name, "_default") != 0) {
        viewsep = ": view ";
        viewname = client->view->name;
    }
    omu_log_write(ns_g_lctx, category, module, level, "client %s%s%s: %s", peerbuf, viewsep,
                  viewname, msgbuf);
}

void ns_client_log(ns_client_t *client, omu_logcategory_t *category, omu_logmodule_t *module,
                   int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    ns_client_logv(client, category, module, level, fmt, ap);
    va_end(ap);
}

void ns_client_dumpmessage(ns_client_t *client, const char *reason) {
    // Grows by 1024 bytes until the text fits.
    for (unsigned int len = 1024; len <= 65536 * 4; len += 1024) {
        auto *buf = static_cast<char *>(omu_mem_get(client->mctx, len));
        if (buf == nullptr) return;
        omu_buffer_t buffer;
        omu_buffer_init(&buffer, buf, len);
        omu_result_t result =
            dns_message_totext(client->message, &dns_master_style_debug, 0, &buffer);
        if (result == OMU_R_SUCCESS) {
            ns_client_log(client, NS_LOGCATEGORY_UNMATCHED, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(1),
                          "%s\n%.*s", reason, int(omu_buffer_usedlength(&buffer)), buf);
        }
        omu_mem_put(client->mctx, buf, len);
        if (result != OMU_R_NOSPACE) return;
    }
}

// The client's own handlers, for the manager file that creates clients.
omu_taskaction_t ns__client_startaction = client_start;
omu_taskaction_t ns__client_shutdownaction = client_shutdown;
omu_taskaction_t ns__client_timeoutaction = client_timeout;
omu_taskaction_t ns__client_senddoneaction = client_senddone;
