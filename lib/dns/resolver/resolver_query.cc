// Sending one query of a fetch context to one server: the query record,
// the dispatch it leaves through (shared UDP, a UDP dispatch for a
// configured query source, or a private TCP connection), the message with
// its flags, EDNS, NSID and TSIG, the retry interval, the EDNS fallback
// after timeouts, send and connect completions, and cancelling.
#include <dns/adb.h>
#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>

#include <cstring>

#include "resolver/resolver_p.h"

namespace {

// fctx->reason stores these pointers until fctx__log_edns prints them, so they have to be strings
// with static lifetime, not text built in a local buffer.
constexpr const char *REASON_NOEDNS = "disabling EDNS";
constexpr const char *REASON_EDNS512 = "reducing the advertised EDNS UDP packet size to 512 octets";

// The NSID request: option code 3, length 0. Constant storage outlives
// every rendering that points at it.
constexpr unsigned char nsid_option[4] = {0x00, 0x03, 0x00, 0x00};

// The level is tested first so that fctx__info does not format the fetch's name when debug output
// is off.
void query_trace(resquery_t *query, const char *label) {
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) return;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                  "resquery %p (fctx %p(%s)): %s", static_cast<void *>(query),
                  static_cast<void *>(query->fctx), fctx__info(query->fctx).text, label);
}

bool onlist(fctx_addrlist_t *list, const omu_sockaddr_t *address) {
    for (omu_sockaddr_t *sa = OMU_LIST_HEAD(*list); sa != nullptr; sa = OMU_LIST_NEXT(sa, link))
        if (omu_sockaddr_equal(sa, address)) return true;
    return false;
}

// Remembering is best effort: without memory the server is simply not
// remembered.
void addtolist(fetchctx_t *fctx, fctx_addrlist_t *list, const omu_sockaddr_t *address) {
    if (onlist(list, address)) return;
    omu_sockaddr_t *sa = nullptr;
    // The first entry of the edns list lives inside the context and costs no allocation. Entries
    // are only appended here, so an empty list means edns_first is free. Code that empties the
    // list must not give that entry back with omu_mem_put.
    if (list == &fctx->edns && OMU_LIST_EMPTY(fctx->edns)) {
        sa = &fctx->edns_first;
    } else {
        omu_mem_t *mctx = fctx->res->buckets[fctx->bucketnum].mctx;
        sa = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
        if (sa == nullptr) return;
    }
    *sa = *address;
    OMU_LINK_INIT(sa, link);
    OMU_LIST_APPEND(*list, sa, link);
}

}  // namespace

// Sets how long to wait for a reply before moving on, from the number of restarts and the round
// trip time in microseconds. The result goes into fctx->interval, and the caller still has to
// start the timer with it.
void fctx__setretryinterval(fetchctx_t *fctx, unsigned int rtt) {
    omu_uint64_t us = 800000;
    // Up to two restarts the base stays at 0.8 s, then it doubles: 1.6 s at 3, 3.2 s at 4, 6.4 s
    // at 5. At 6 it would be 12.8 s, which the cap below cuts to 10 s. Limiting the shift to 8
    // keeps a large restart count from overflowing.
    if (fctx->restarts >= 3) us <<= (fctx->restarts - 2 > 8 ? 8 : fctx->restarts - 2);
    // A slow server gets at least twice its round trip time. With rtt 1500000 the wait is 3 s,
    // even on the first pass. The multiplication is done in 64 bits so that a large rtt cannot
    // wrap.
    if (us < 2ULL * rtt) us = 2ULL * rtt;
    if (us > 10000000) us = 10000000;
    omu_interval_set(&fctx->interval, static_cast<unsigned int>(us / 1000000),
                     static_cast<unsigned int>((us % 1000000) * 1000));
}

namespace {

// Builds the OPT pseudo-record from three temporaries of the message and attaches it. If one
// cannot be had, those already taken are put back, so the message is as it was and the caller can
// go on without EDNS.
omu_result_t fctx_addopt(dns_message_t *message, unsigned int version, omu_uint16_t udpsize,
                         bool request_nsid) {
    dns_rdatalist_t *rdatalist = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    omu_result_t result = dns_message_gettemprdatalist(message, &rdatalist);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_message_gettemprdata(message, &rdata);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdatalist(message, &rdatalist);
        return result;
    }
    result = dns_message_gettemprdataset(message, &rdataset);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdata(message, &rdata);
        dns_message_puttemprdatalist(message, &rdatalist);
        return result;
    }
    dns_rdatalist_init(rdatalist);
    rdatalist->type = dns_rdatatype_opt;
    rdatalist->covers = 0;
    // OPT reuses the ordinary record fields: the class carries the UDP payload size we accept, and
    // the TTL carries the extended rcode, version and flags.
    rdatalist->rdclass = udpsize;
    // Extended rcode 0, the version, and DO.
    rdatalist->ttl = (static_cast<dns_ttl_t>(version) << 16) | 0x8000;
    if (request_nsid) {
        rdata->data = const_cast<unsigned char *>(nsid_option);
        rdata->length = sizeof(nsid_option);
    } else {
        rdata->data = nullptr;
        rdata->length = 0;
    }
    rdata->rdclass = rdatalist->rdclass;
    rdata->type = rdatalist->type;
    rdata->flags = 0;
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, rdataset) == OMU_R_SUCCESS);
    return dns_message_setopt(message, rdataset);
}

// Last step in the life of a query that was started. The caller must already have unlinked it and
// let go of its socket, and no send or connect completion may be outstanding, since that event
// would arrive with a pointer to a recycled record.
void resquery_destroy(resquery_t **queryp) {
    resquery_t *query = *queryp;
    fetchctx_t *fctx = query->fctx;
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    INSIST(!OMU_LINK_LINKED(query, link));
    INSIST(query->tcpsocket == nullptr);
    bool bucket_empty = false, cancel = false;
    // A stale pointer now fails the VALID_QUERY check in the completion handlers.
    query->magic = 0;
    LOCK(&bucket->lock);
    // The count, the spare pool and the shutdown test share one hold of the bucket lock. This
    // query may be the last thing a context that is shutting down was waiting for, so the
    // decrement has to come before fctx__maybe_destroy.
    fctx->nqueries--;
    // Kept for the bucket's next query unless the bucket is going (its
    // spares are freed with it, which may be as soon as the lock is let go).
    bool kept = !bucket->exiting && bucket->nsparequeries < FCTX_SPAREQUERIES;
    if (kept) bucket->spare_queries[bucket->nsparequeries++] = query;
    if ((fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0)
        bucket_empty = fctx__maybe_destroy(fctx, &cancel);
    UNLOCK(&bucket->lock);
    // Once the lock is released, a kept query may already be in use by another context of the
    // bucket, so only a query that was not kept may be touched here.
    if (!kept) omu_mem_put(query->mctx, query, sizeof(*query));
    *queryp = nullptr;
    // Both follow-ups were decided under the lock but run after it is released. The flags are
    // locals, and res was read at the top, so the second step does not need the context, which may
    // be gone.
    if (cancel) fctx__cancelvalidators(fctx);
    if (bucket_empty) res__empty_bucket(res);
}

// Errors saying that this address cannot be reached from here. Waiting for a reply would be
// pointless, so callers go on to another server at once instead of letting the retry interval run
// out.
bool unreachable(omu_result_t result) {
    return result == OMU_R_ADDRNOTAVAIL || result == OMU_R_NOPERM || result == OMU_R_NETUNREACH ||
           result == OMU_R_HOSTUNREACH || result == OMU_R_CONNREFUSED;
}

// Moves the fetch on after a query failed early. The context's timer is restarted first, and if
// that fails the whole fetch ends with the error, because nothing would bound the next attempt.
void retry(fetchctx_t *fctx) {
    fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
    omu_result_t result = fctx__starttimer(fctx);
    if (result != OMU_R_SUCCESS)
        FCTX_DONE(fctx, result);
    else
        fctx__try(fctx, true, false);
}

// Runs after the caller has lowered query->sends. That order matters: with the count at zero,
// fctx__cancelquery destroys the query on the spot, which is why fctx is read before anything
// else.
void process_sendevent(resquery_t *query, omu_event_t *event) {
    auto *sevent = reinterpret_cast<omu_socketevent_t *>(event);
    fetchctx_t *fctx = query->fctx;
    bool want_retry = false;
    if ((query->attributes & RESQUERY_ATTR_CANCELED) != 0) {
        // fctx__cancelquery leaves a query alive while completions are pending, and the last of
        // them to arrive destroys it here.
        if (query->sends == 0 && query->connects == 0) {
            if (query->tcpsocket != nullptr) omu__socket_detach(&query->tcpsocket);
            resquery_destroy(&query);
        }
    } else if (sevent->result != OMU_R_SUCCESS) {
        if (unreachable(sevent->result)) {
            fctx__add_bad(fctx, query->addrinfo, sevent->result, badns_unreachable);
            fctx__cancelquery(&query, nullptr, nullptr, true);
            want_retry = true;
        } else {
            // Other errors drop the query without a round trip penalty and without starting a new
            // attempt from here.
            fctx__cancelquery(&query, nullptr, nullptr, false);
        }
    }
    // The event is the query's own (see resquery_send): nothing to free,
    // and the query may be gone by now.
    if (want_retry) retry(fctx);
}

void resquery_senddone(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == OMU_SOCKEVT_SEND_DONE);
    auto *query = static_cast<resquery_t *>(event->ev_arg);
    REQUIRE(VALID_QUERY(query));
    query_trace(query, "senddone");
    INSIST(query->sends > 0);
    query->sends--;
    process_sendevent(query, event);
}

omu_result_t resquery_send(resquery_t *query);

void resquery_connected(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == OMU_SOCKEVT_CONNECTED);
    auto *query = static_cast<resquery_t *>(event->ev_arg);
    REQUIRE(VALID_QUERY(query));
    query_trace(query, "connected");
    INSIST(query->connects > 0);
    // Lowered before any branch, since fctx__cancelquery uses this count to decide whether it may
    // destroy the query now or must leave that to a later event.
    query->connects--;
    fetchctx_t *fctx = query->fctx;
    dns_resolver_t *res = fctx->res;
    omu_result_t eresult = reinterpret_cast<omu_socket_connev_t *>(event)->result;
    bool want_retry = false;
    // Cancelled while connecting. The dispatch is created only after a successful connect, so the
    // socket is the one thing still to release, and it must go before resquery_destroy, which
    // insists that it is null.
    if ((query->attributes & RESQUERY_ATTR_CANCELED) != 0) {
        omu__socket_detach(&query->tcpsocket);
        resquery_destroy(&query);
    } else if (eresult == OMU_R_SUCCESS) {
        // The retry interval started by fctx__query covered the connect. An established connection
        // gets a fresh 20 seconds for the question and its answer.
        omu_interval_t interval;
        omu_interval_set(&interval, 20, 0);
        omu_result_t result = fctx__startidletimer(fctx, &interval);
        if (result == OMU_R_SUCCESS) {
            unsigned int attrs = DNS_DISPATTR_PRIVATE | DNS_DISPATTR_TCP | DNS_DISPATTR_OWNQUERY |
                                 DNS_DISPATTR_CONNECTED;
            attrs |= omu_sockaddr_pf(&query->addrinfo->sockaddr) == AF_INET ? DNS_DISPATTR_IPV4
                                                                            : DNS_DISPATTR_IPV6;
            result = dns_dispatch_createtcp(query->dispatchmgr, query->tcpsocket, res->taskmgr,
                                            4096, 2, 1, 1, 3, attrs, &query->dispatch);
            // The dispatch holds its own reference to the socket.
            omu__socket_detach(&query->tcpsocket);
            if (result == OMU_R_SUCCESS) {
                // Reading starts before the question is sent. From here on the dispatch owns the
                // connection, and the query reaches the socket through it.
                dns_dispatch_starttcp(query->dispatch);
                result = resquery_send(query);
            }
        }
        // The socket is still held only if the timer could not be started, as the other failures
        // come after the detach above. It has to be null before the cancel, which destroys the
        // query immediately because no connect or send is outstanding.
        if (result != OMU_R_SUCCESS) {
            if (query->tcpsocket != nullptr) omu__socket_detach(&query->tcpsocket);
            fctx__cancelquery(&query, nullptr, nullptr, false);
            omu_event_free(&event);
            FCTX_DONE(fctx, result);
            return;
        }
    } else {
        // Must come before the cancels below: connects is already zero, so they destroy the query
        // at once, and that insists on a null socket.
        omu__socket_detach(&query->tcpsocket);
        if (unreachable(eresult) || eresult == OMU_R_CONNECTIONRESET) {
            // A refused connection moves on without marking the server.
            fctx__cancelquery(&query, nullptr, nullptr, true);
            want_retry = true;
        } else {
            fctx__cancelquery(&query, nullptr, nullptr, false);
        }
    }
    omu_event_free(&event);
    if (want_retry) retry(fctx);
}

// Renders the question into query->data, registers for the reply and sends. It is called directly
// for UDP and from resquery_connected for TCP. On failure the dispatch entry, the TSIG state and
// the message contents are released, but the query and its reference to the dispatch stay with the
// caller.
omu_result_t resquery_send(resquery_t *query) {
    fetchctx_t *fctx = query->fctx;
    dns_resolver_t *res = fctx->res;
    dns_view_t *view = res->view;
    dns_message_t *qmsg = fctx->qmessage;
    dns_adbaddrinfo_t *ai = query->addrinfo;
    bool tcp = (query->options & DNS_FETCHOPT_TCP) != 0;
    query_trace(query, "send");

    omu_buffer_t tcpbuffer;
    omu_buffer_init(&tcpbuffer, query->data, sizeof(query->data));
    // For TCP the message is rendered two bytes into the storage, leaving room for the length
    // prefix, so prefix and message go out as one region without copying. tcpbuffer covers the
    // same storage from its start.
    if (tcp)
        omu_buffer_init(&query->buffer, query->data + 2, sizeof(query->data) - 2);
    else
        omu_buffer_init(&query->buffer, query->data, sizeof(query->data));

    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrdataset = nullptr;
    omu_result_t result = dns_message_gettempname(qmsg, &qname);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_message_gettemprdataset(qmsg, &qrdataset);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttempname(qmsg, &qname);
        return result;
    }

    bool cleanup_cctx = false;
    dns_compress_t cctx;
    dns_peer_t *peer = nullptr;
    omu_netaddr_t ipaddr;
    omu_netaddr_fromsockaddr(&ipaddr, &ai->sockaddr);
    dns_tsigkey_t *tsigkey = nullptr;
    omu_socket_t *sock = nullptr;
    omu_region_t r;

    // Registration comes before rendering because the dispatch chooses the message id, which has
    // to be in the header. It also means that the entry exists before a reply can arrive.
    result = dns_dispatch_addresponse2(query->dispatch, &ai->sockaddr,
                                       res->buckets[fctx->bucketnum].task, resquery__response,
                                       query, &query->id, &query->dispentry, res->socketmgr);
    // Name and rdataset are not part of the message yet, so they are returned one by one. Once
    // they are added below, resetting the message takes them back.
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdataset(qmsg, &qrdataset);
        dns_message_puttempname(qmsg, &qname);
        return result;
    }

    qmsg->opcode = dns_opcode_query;
    dns_name_init(qname, nullptr);
    // The clone shares the storage of fctx->name, so the name must stay unchanged until rendering
    // is done.
    dns_name_clone(&fctx->name, qname);
    dns_rdataset_makequestion(qrdataset, res->rdclass, fctx->type);
    OMU_LIST_APPEND(qname->list, qrdataset, link);
    dns_message_addname(qmsg, qname, DNS_SECTION_QUESTION);
    qname = nullptr;
    qrdataset = nullptr;

    qmsg->flags = 0;
    // Servers found by iteration are asked without RD. A forwarder is expected to do the recursion
    // for us, so it gets the flag whatever the options say.
    if ((query->options & DNS_FETCHOPT_RECURSIVE) != 0 ||
        (ai->flags & FCTX_ADDRINFO_FORWARDER) != 0)
        qmsg->flags |= DNS_MESSAGEFLAG_RD;
    // CD asks the server to return data even if its own validation would reject it, leaving the
    // judgement to this side. With validation enabled it is set only for names below a trust
    // anchor or when lookaside is configured.
    if ((query->options & DNS_FETCHOPT_NOVALIDATE) != 0) {
        qmsg->flags |= DNS_MESSAGEFLAG_CD;
    } else if (view->enablevalidation) {
        omu_boolean_t secure = false;
        // A failed lookup counts as not secure, so the query still goes out, just without CD on
        // this account.
        if (dns_view_issecuredomain(view, &fctx->name, &secure) != OMU_R_SUCCESS) secure = false;
        if (secure || view->dlv != nullptr) qmsg->flags |= DNS_MESSAGEFLAG_CD;
    }
    qmsg->id = query->id;

    result = dns_compress_init(&cctx, -1, res->mctx);
    if (result != OMU_R_SUCCESS) goto cleanup_message;
    cleanup_cctx = true;
    result = dns_message_renderbegin(qmsg, &cctx, &query->buffer);
    if (result != OMU_R_SUCCESS) goto cleanup_message;
    result = dns_message_rendersection(qmsg, DNS_SECTION_QUESTION, 0);
    if (result != OMU_R_SUCCESS) goto cleanup_message;

    // The result can be ignored because peer stays null when there is no entry, and each use below
    // tests for that.
    if (view->peers != nullptr) (void)dns_peerlist_peerbyaddr(view->peers, &ipaddr, &peer);

    // EDNS: what the server is known to take, then the fallback after
    // timeouts, then the OPT record itself.
    if ((ai->flags & FCTX_ADDRINFO_NOEDNS0) == 0 && peer != nullptr) {
        omu_boolean_t useedns = true;
        if (dns_peer_getsupportedns(peer, &useedns) == OMU_R_SUCCESS && !useedns) {
            query->options |= DNS_FETCHOPT_NOEDNS0;
            dns_adb_changeflags(fctx->adb, ai, FCTX_ADDRINFO_NOEDNS0, FCTX_ADDRINFO_NOEDNS0);
        }
    }
    if ((ai->flags & FCTX_ADDRINFO_NOEDNS0) != 0) query->options |= DNS_FETCHOPT_NOEDNS0;
    // Steps down after a timeout. Suppose a server got a full EDNS query, which put it on the edns
    // list: the next query to it advertises 512 octets and puts it on edns512, and after another
    // timeout it is asked without EDNS. Independently of the server, 3 timeouts in the fetch force
    // the 512 step and 6 force plain DNS.
    if (fctx->timeout) {
        if ((query->options & DNS_FETCHOPT_NOEDNS0) == 0 &&
            (onlist(&fctx->edns512, &ai->sockaddr) || fctx->timeouts >= 6)) {
            query->options |= DNS_FETCHOPT_NOEDNS0;
            fctx->reason = REASON_NOEDNS;
        } else if ((query->options & DNS_FETCHOPT_NOEDNS0) == 0 &&
                   (onlist(&fctx->edns, &ai->sockaddr) || fctx->timeouts >= 3)) {
            query->options |= DNS_FETCHOPT_EDNS512;
            fctx->reason = REASON_EDNS512;
        }
        // One timeout affects one query. The flag is consumed here even when no step down was
        // made.
        fctx->timeout = false;
    }
    if ((query->options & DNS_FETCHOPT_NOEDNS0) == 0) {
        unsigned int version = 0;
        // The address flags keep the EDNS version in their top eight bits, and it is used only
        // when EDNSOK says that it was learned.
        if ((ai->flags & FCTX_ADDRINFO_EDNSOK) != 0) version = ai->flags >> 24;
        omu_uint16_t udpsize = res->udpsize;
        // The 512 fallback wins over a size configured for the peer, which in turn wins over the
        // resolver's default. Otherwise a configured size would undo the step down.
        if ((query->options & DNS_FETCHOPT_EDNS512) != 0) {
            udpsize = 512;
        } else if (peer != nullptr) {
            omu_uint16_t psize;
            if (dns_peer_getudpsize(peer, &psize) == OMU_R_SUCCESS) udpsize = psize;
        }
        omu_boolean_t reqnsid = view->requestnsid;
        if (peer != nullptr) {
            omu_boolean_t b;
            if (dns_peer_getrequestnsid(peer, &b) == OMU_R_SUCCESS) reqnsid = b;
        }
        // Failing to build the OPT record is not fatal: the question goes out as plain DNS, and
        // the option is set so that the code below sees what is really being sent.
        if (fctx_addopt(qmsg, version, udpsize, reqnsid) == OMU_R_SUCCESS) {
            if (reqnsid) query->options |= DNS_FETCHOPT_WANTNSID_SENT;
        } else {
            query->options |= DNS_FETCHOPT_NOEDNS0;
        }
    }
    // Recorded only after the OPT record was attached, so the list names servers that this fetch
    // has really tried with EDNS.
    if ((query->options & DNS_FETCHOPT_NOEDNS0) == 0) addtolist(fctx, &fctx->edns, &ai->sockaddr);
    if ((query->options & DNS_FETCHOPT_EDNS512) != 0)
        addtolist(fctx, &fctx->edns512, &ai->sockaddr);
    // Without EDNS there is no DO bit either, so CD would mean nothing.
    if ((query->options & DNS_FETCHOPT_NOEDNS0) != 0) qmsg->flags &= ~DNS_MESSAGEFLAG_CD;

    // Not finding a key is the normal case and means an unsigned query. Any other failure stops
    // the send, so a server that needs a signature is not asked without one. The key has to be set
    // before dns_message_renderend, which adds the signature.
    result = dns_view_getpeertsig(view, &ipaddr, &tsigkey);
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) goto cleanup_message;
    if (tsigkey != nullptr) {
        result = dns_message_settsigkey(qmsg, tsigkey);
        dns_tsigkey_detach(&tsigkey);
        if (result != OMU_R_SUCCESS) goto cleanup_message;
    }
    result = dns_message_rendersection(qmsg, DNS_SECTION_ADDITIONAL, 0);
    if (result != OMU_R_SUCCESS) goto cleanup_message;
    result = dns_message_renderend(qmsg);
    if (result != OMU_R_SUCCESS) goto cleanup_message;
    dns_compress_invalidate(&cctx);
    cleanup_cctx = false;
    // The signature of a reply also covers that of the request, so the key and the request's TSIG
    // are kept with the query. The message they come from is reset a few lines below.
    if (dns_message_gettsigkey(qmsg) != nullptr) {
        dns_tsigkey_attach(dns_message_gettsigkey(qmsg), &query->tsigkey);
        result = dns_message_getquerytsig(qmsg, res->mctx, &query->tsig);
        if (result != OMU_R_SUCCESS) goto cleanup_message;
    }
    // A reply counts only when it repeats this question (names compared
    // without case): the dispatch drops any other as a mismatch and keeps
    // waiting, so a forgery with the right id cannot end the query.
    omu_buffer_usedregion(&query->buffer, &r);
    result = dns_dispatch_setquestion(query->dispentry, &r);
    if (result != OMU_R_SUCCESS) goto cleanup_message;
    if (tcp) {
        // A 40-octet message gets the prefix 0x0028, and adding 40 to the used length makes the
        // region sent 42 octets, starting at query->data.
        omu_buffer_putuint16(&tcpbuffer, static_cast<omu_uint16_t>(r.length));
        omu_buffer_add(&tcpbuffer, r.length);
    }
    // The message object belongs to the context and serves its next query too. The rendered octets
    // are in query->data, so the reset does not touch what is about to be sent.
    dns_message_reset(qmsg, DNS_MESSAGE_INTENTRENDER);

    if (query->exclusivesocket)
        sock = dns_dispatch_getentrysocket(query->dispentry);
    else
        sock = dns_dispatch_getsocket(query->dispatch);
    // An exclusive socket is connected to this server by the dispatch that
    // opened it for this entry (it checks the peer before handing the
    // socket out): connecting it again would cost a system call and a
    // completion event per question and change nothing.
    if (tcp)
        omu_buffer_usedregion(&tcpbuffer, &r);
    else
        omu_buffer_usedregion(&query->buffer, &r);
    {
        // Sent at once where the socket can: a send that is done (or has
        // failed) by the time the call returns needs no completion event
        // and no second turn of the bucket's task. A failure is still
        // handled as its completion, on the task, as before; a send that
        // has to wait completes through the same event later.
        omu_task_t *btask = res->buckets[fctx->bucketnum].task;
        omu_socketevent_t *sev = &query->sendevent;
        memset(static_cast<void *>(sev), 0, sizeof(*sev));
        OMU_EVENT_INIT(&sev->common, sizeof(*sev), 0, nullptr, OMU_SOCKEVT_SEND_DONE,
                       resquery_senddone, query, nullptr, nullptr, nullptr);
        OMU_LINK_INIT(&sev->address, link);
        // The TCP socket is already connected, so no address is given. The region points into
        // query->data, which has to stay in place until a pending send completes.
        result = omu__socket_sendto2(sock, &r, btask, tcp ? nullptr : &ai->sockaddr, nullptr, sev,
                                     OMU_SOCKIO_IMMEDIATE);
        if (result != OMU_R_SUCCESS && result != OMU_R_INPROGRESS) {
            // A connect already started completes on its own and finds the
            // query cancelled by the caller.
            goto cleanup_entry;
        }
        // query->sends counts completion events still to come. A send finished successfully leaves
        // it at 0, and the query may be destroyed at any time. A pending send counts 1. An
        // immediate failure also counts 1, because its event is posted by hand and
        // resquery_senddone will lower the count.
        if (result == OMU_R_INPROGRESS) {
            query->sends++;
        } else if (sev->result != OMU_R_SUCCESS) {
            query->sends++;
            omu_event_t *ev = &sev->common;
            ev->ev_sender = btask;
            omu__task_send(btask, &ev);
        }
        result = OMU_R_SUCCESS;
    }
    query_trace(query, "sent");
    return OMU_R_SUCCESS;

cleanup_message:
    if (cleanup_cctx) dns_compress_invalidate(&cctx);
    dns_message_reset(qmsg, DNS_MESSAGE_INTENTRENDER);
cleanup_entry:
    // Also undoes the TSIG state when the failure came after signing. Removing the entry ends
    // delivery of replies to a query that the caller is about to discard.
    if (query->tsigkey != nullptr) dns_tsigkey_detach(&query->tsigkey);
    if (query->tsig != nullptr) omu_buffer_free(&query->tsig);
    dns_dispatch_removeresponse(&query->dispentry, nullptr);
    return result;
}

}  // namespace

// Starts one query to addrinfo and returns without waiting for its result. When it fails after the
// idle timer was set, the query record is freed and the ordinary timer is put back, so the context
// is left ready for its caller to try another server or give up.
omu_result_t fctx__query(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, unsigned int options) {
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fctx__trace(fctx, "query");
    unsigned int srtt = addrinfo->srtt;
    // A forwarder may have to do a whole recursion before it answers. An srtt of 30000 is raised
    // to 1000000, so the wait becomes at least 2 s instead of 0.8 s.
    if ((addrinfo->flags & FCTX_ADDRINFO_FORWARDER) != 0 && srtt < 1000000) srtt = 1000000;
    fctx__setretryinterval(fctx, srtt);
    omu_result_t result = fctx__startidletimer(fctx, &fctx->interval);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(fctx->validator == nullptr);
    // A context's first query finds its reply message as it was made or
    // reset when it was handed on.
    if (fctx->rmessage_used) dns_message_reset(fctx->rmessage, DNS_MESSAGE_INTENTPARSE);
    fctx->rmessage_used = true;

    resquery_t *query = nullptr;
    LOCK(&bucket->lock);
    if (bucket->nsparequeries > 0) query = bucket->spare_queries[--bucket->nsparequeries];
    UNLOCK(&bucket->lock);
    if (query == nullptr)
        query = static_cast<resquery_t *>(omu_mem_get(bucket->mctx, sizeof(resquery_t)));
    if (query == nullptr) {
        RUNTIME_CHECK(fctx__starttimer(fctx) == OMU_R_SUCCESS);
        return OMU_R_NOMEMORY;
    }
    // A spare still holds its previous contents. Everything before data is cleared and the large
    // wire buffer is skipped, so a new field that relies on starting as zero must be declared
    // ahead of data.
    memset(static_cast<void *>(query), 0, offsetof(resquery_t, data));
    query->mctx = bucket->mctx;
    query->options = options;
    query->addrinfo = addrinfo;
    RUNTIME_CHECK(omu_time_now(&query->start) == OMU_R_SUCCESS);
    query->dispatchmgr = res->dispatchmgr;
    query->fctx = fctx;
    OMU_LINK_INIT(query, link);

    omu_sockaddr_t srcaddr;
    bool have_src = false;
    int pf = omu_sockaddr_pf(&addrinfo->sockaddr);
    if (res->view->peers != nullptr) {
        omu_netaddr_t dstip;
        omu_netaddr_fromsockaddr(&dstip, &addrinfo->sockaddr);
        dns_peer_t *peer = nullptr;
        if (dns_peerlist_peerbyaddr(res->view->peers, &dstip, &peer) == OMU_R_SUCCESS &&
            dns_peer_getquerysource(peer, &srcaddr) == OMU_R_SUCCESS)
            have_src = true;
    }

    if ((options & DNS_FETCHOPT_TCP) != 0) {
        // Without a configured source, TCP leaves from the same local address as the shared UDP
        // dispatch of that family.
        if (!have_src) {
            dns_dispatch_t *d = pf == AF_INET    ? res->dispatchv4
                                : pf == AF_INET6 ? res->dispatchv6
                                                 : nullptr;
            if (pf != AF_INET && pf != AF_INET6)
                result = OMU_R_NOTIMPLEMENTED;
            else if (d == nullptr)
                result = OMU_R_FAMILYNOSUPPORT;
            else
                result = dns_dispatch_getlocaladdress(d, &srcaddr);
            if (result != OMU_R_SUCCESS) goto cleanup_query;
        }
        // Only the address is taken over. Port 0 lets the system choose a free port for each
        // connection, so several can be open side by side.
        omu_sockaddr_setport(&srcaddr, 0);
        result = omu__socket_create(res->socketmgr, pf, omu_sockettype_tcp, &query->tcpsocket);
        if (result != OMU_R_SUCCESS) goto cleanup_query;
        result = omu__socket_bind(query->tcpsocket, &srcaddr, 0);
        if (result != OMU_R_SUCCESS) {
            omu__socket_detach(&query->tcpsocket);
            goto cleanup_query;
        }
    } else if (have_src) {
        unsigned int attrs = DNS_DISPATTR_UDP;
        int spf = omu_sockaddr_pf(&srcaddr);
        if (spf == AF_INET)
            attrs |= DNS_DISPATTR_IPV4;
        else if (spf == AF_INET6)
            attrs |= DNS_DISPATTR_IPV6;
        else {
            result = OMU_R_NOTIMPLEMENTED;
            goto cleanup_query;
        }
        result = dns_dispatch_getudp(res->dispatchmgr, res->socketmgr, res->taskmgr, &srcaddr, 4096,
                                     1000, 32768, 16411, 16433, attrs, 0x1e, &query->dispatch);
        if (result != OMU_R_SUCCESS) goto cleanup_query;
    } else if (pf == AF_INET && res->dispatchv4 != nullptr) {
        // The query holds its own reference to the shared dispatch, dropped on cancel or in the
        // cleanup below. The exclusive flag makes it send through its entry's socket instead of
        // the common one.
        dns_dispatch_attach(res->dispatchv4, &query->dispatch);
        query->exclusivesocket = res->exclusivev4;
    } else if (pf == AF_INET6 && res->dispatchv6 != nullptr) {
        dns_dispatch_attach(res->dispatchv6, &query->dispatch);
        query->exclusivesocket = res->exclusivev6;
    } else {
        result = OMU_R_NOTIMPLEMENTED;
        goto cleanup_query;
    }

    // Must be set before connecting or sending, because the completion handlers require a valid
    // query.
    query->magic = QUERY_MAGIC;
    // For TCP only the connect starts here. query->dispatch stays null until resquery_connected
    // creates it and sends the question.
    if ((options & DNS_FETCHOPT_TCP) != 0) {
        result = omu__socket_connect(query->tcpsocket, &addrinfo->sockaddr, bucket->task,
                                     resquery_connected, query);
        if (result != OMU_R_SUCCESS) {
            omu__socket_detach(&query->tcpsocket);
            goto cleanup_query;
        }
        query->connects++;
        query_trace(query, "connecting via TCP");
    } else {
        result = resquery_send(query);
        if (result != OMU_R_SUCCESS) {
            dns_dispatch_detach(&query->dispatch);
            goto cleanup_query;
        }
    }

    // Bookkeeping waits until the query is really under way. The failure paths therefore have
    // nothing to uncount or unlink, and free the record directly instead of going through
    // resquery_destroy.
    fctx->querysent++;
    fctx->allqueries++;
    OMU_LIST_APPEND(fctx->queries, query, link);
    LOCK(&bucket->lock);
    // Taken under the lock because resquery_destroy lowers the count and tests for shutdown under
    // the same lock.
    fctx->nqueries++;
    UNLOCK(&bucket->lock);
    res__inc_stats(res, pf == AF_INET ? dns_resstatscounter_queryv4 : dns_resstatscounter_queryv6);
    if (res->view->resquerystats != nullptr)
        dns_rdatatypestats_increment(res->view->resquerystats, fctx->type);
    return OMU_R_SUCCESS;

cleanup_query:
    if (query->dispatch != nullptr) dns_dispatch_detach(&query->dispatch);
    query->magic = 0;
    omu_mem_put(bucket->mctx, query, sizeof(*query));
    RUNTIME_CHECK(fctx__starttimer(fctx) == OMU_R_SUCCESS);
    return result;
}

// Ends a query, whether answered, failed or abandoned. finish is the arrival time of a reply, and
// no_response says that the server stayed silent or unreachable. With neither, the server's round
// trip estimate is left alone. The caller's pointer is cleared, since the query may be freed
// before this returns.
void fctx__cancelquery(resquery_t **queryp, dns_dispatchevent_t **deventp, omu_time_t *finish,
                       omu_boolean_t no_response) {
    resquery_t *query = *queryp;
    *queryp = nullptr;
    fetchctx_t *fctx = query->fctx;
    dns_resolver_t *res = fctx->res;
    fctx__trace(fctx, "cancelquery");
    // A query is cancelled once. A second call would release its resources again while a
    // completion may still be due.
    REQUIRE((query->attributes & RESQUERY_ATTR_CANCELED) == 0);
    query->attributes |= RESQUERY_ATTR_CANCELED;

    if (finish != nullptr || no_response) {
        unsigned int rtt, factor;
        if (finish != nullptr) {
            // The difference is in microseconds and is clamped to 32 bits. A reply after 120 ms
            // gives rtt 120000 and ms 120, and is counted in queryrtt2.
            omu_uint64_t us = omu_time_microdiff(finish, &query->start);
            rtt = us > 0xffffffffULL ? 0xffffffffU : static_cast<unsigned int>(us);
            factor = 7;
            unsigned int ms = rtt / 1000;
            unsigned int counter = ms < 10     ? dns_resstatscounter_queryrtt0
                                   : ms < 100  ? dns_resstatscounter_queryrtt1
                                   : ms < 500  ? dns_resstatscounter_queryrtt2
                                   : ms < 800  ? dns_resstatscounter_queryrtt3
                                   : ms < 1600 ? dns_resstatscounter_queryrtt4
                                               : dns_resstatscounter_queryrtt5;
            res__inc_stats(res, counter);
        } else {
            // Silence makes the server look 200 ms slower than before, up to 10 s: an srtt of
            // 300000 is reported as 500000. Servers that keep failing thus lose ground to the
            // others.
            omu_uint64_t r = static_cast<omu_uint64_t>(query->addrinfo->srtt) + 200000;
            rtt = r > 10000000 ? 10000000 : static_cast<unsigned int>(r);
            factor = 0;
        }
        dns_adb_adjustsrtt(fctx->adb, query->addrinfo, rtt, factor);
    }
    if ((query->addrinfo->flags & FCTX_ADDRINFO_TRIED) == 0)
        dns_adb_changeflags(fctx->adb, query->addrinfo, FCTX_ADDRINFO_TRIED, FCTX_ADDRINFO_TRIED);

    if (finish != nullptr) {
        // Servers passed over this time age, so that they are tried again
        // some day.
        auto age = [&](dns_adbaddrinfo_t *ai) {
            if ((ai->flags & FCTX_ADDRINFO_MARK) == 0) dns_adb_adjustsrtt(fctx->adb, ai, 0, 10);
        };
        for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(fctx->forwaddrs); ai != nullptr;
             ai = OMU_LIST_NEXT(ai, publink))
            age(ai);
        // Addresses from finds, and the alternates below, are aged only if the context's
        // attributes say that it got as far as them. Forwarders are aged in any case.
        if ((fctx->attributes & FCTX_ATTR_TRIEDFIND) != 0)
            for (dns_adbfind_t *f = OMU_LIST_HEAD(fctx->finds); f != nullptr;
                 f = OMU_LIST_NEXT(f, publink))
                for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(f->list); ai != nullptr;
                     ai = OMU_LIST_NEXT(ai, publink))
                    age(ai);
        if ((fctx->attributes & FCTX_ATTR_TRIEDALT) != 0) {
            for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(fctx->altaddrs); ai != nullptr;
                 ai = OMU_LIST_NEXT(ai, publink))
                age(ai);
            for (dns_adbfind_t *f = OMU_LIST_HEAD(fctx->altfinds); f != nullptr;
                 f = OMU_LIST_NEXT(f, publink))
                for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(f->list); ai != nullptr;
                     ai = OMU_LIST_NEXT(ai, publink))
                    age(ai);
        }
    }

    // Only a TCP query connects itself (an exclusive UDP socket comes
    // connected from its dispatch).
    if (query->connects > 0) {
        // The cancel makes the connect event arrive, and resquery_connected then releases the
        // socket and destroys the query. Connect and send are never pending together, since TCP
        // sends only after connecting.
        INSIST(query->tcpsocket != nullptr);
        omu__socket_cancel(query->tcpsocket, nullptr, OMU_SOCKET_CANCEL_CONNECT);
    } else if (query->sends > 0) {
        // The socket is looked up now because the entry and the dispatch, through which it is
        // reached, are released just below.
        omu_socket_t *sock = nullptr;
        if (query->exclusivesocket && query->dispentry != nullptr)
            sock = dns_dispatch_getentrysocket(query->dispentry);
        else if (query->dispatch != nullptr)
            sock = dns_dispatch_getsocket(query->dispatch);
        // Only this bucket's sends: the dispatch's socket is shared by
        // every context of the resolver.
        if (sock != nullptr)
            omu__socket_cancel(sock, res->buckets[fctx->bucketnum].task, OMU_SOCKET_CANCEL_SEND);
    }
    // From here no reply reaches this query. deventp goes along so that a caller handling a reply
    // can hand its event back to the dispatch.
    if (query->dispentry != nullptr) dns_dispatch_removeresponse(&query->dispentry, deventp);
    if (OMU_LINK_LINKED(query, link)) OMU_LIST_UNLINK(fctx->queries, query, link);
    if (query->tsig != nullptr) omu_buffer_free(&query->tsig);
    if (query->tsigkey != nullptr) dns_tsigkey_detach(&query->tsigkey);
    if (query->dispatch != nullptr) dns_dispatch_detach(&query->dispatch);
    // With an event still due, the query stays allocated, marked cancelled and stripped of its
    // resources, and the handler of that event destroys it.
    if (query->connects == 0 && query->sends == 0) resquery_destroy(&query);
}

void fctx__cancelqueries(fetchctx_t *fctx, omu_boolean_t no_response) {
    fctx__trace(fctx, "cancelqueries");
    // Ends because each cancel unlinks the query at the head, even when the record itself lives on
    // until its completion arrives.
    while (resquery_t *query = OMU_LIST_HEAD(fctx->queries))
        fctx__cancelquery(&query, nullptr, nullptr, no_response);
}

// Reports that a fetch succeeded only after EDNS was reduced or dropped. resquery_send overwrites
// the reason at each step, so the message names the last one.
void fctx__log_edns(fetchctx_t *fctx) {
    if (fctx->reason == nullptr) return;
    char domainbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(&fctx->domain, domainbuf, sizeof(domainbuf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_EDNS_DISABLED, DNS_LOGMODULE_RESOLVER, OMU_LOG_INFO,
                  "success resolving '%s' (in '%s'?) after %s", fctx__info(fctx).text, domainbuf,
                  fctx->reason);
    // Cleared so that one fallback is logged once, even if this is called again for the same
    // context.
    fctx->reason = nullptr;
}
