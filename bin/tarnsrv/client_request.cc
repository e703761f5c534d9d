// Request intake: the handler that runs when a datagram or a TCP message
// has arrived. Cheap rejections first (dropped ports, blackhole, multicast,
// responses), then parse, EDNS, view choice with the signature check, the
// recursion decision, the UDP size, and dispatch by opcode. Also the self
// test the zones use before they send to one of our own addresses.
#include "client_p.h"

#include <cstring>

#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/log.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/notify.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/update.h>

namespace {

constexpr dns_rcode_t kTsigBadkey = 17;

bool allowed(const omu_netaddr_t *addr, const dns_name_t *signer, const dns_acl_t *acl) {
    if (acl == nullptr || dns_acl_isany(acl)) return true;
    // The outcome depends on the client: its answer is not one to keep.
    ns_answermemo_taint();
    int match = 0;
    const dns_aclenv_t *env = ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr;
    return dns_acl_match(addr, signer, acl, env, &match, nullptr) == OMU_R_SUCCESS && match > 0;
}

// The peer's address in the form the access lists and the server list
// take, converted when one of them first needs it: with the lists a
// server has when it is given none ("any", no blackhole, no server
// statements) a request needs no conversion.
struct peer_netaddr {
    const omu_sockaddr_t *sockaddr;
    omu_netaddr_t netaddr;
    bool converted = false;
    explicit peer_netaddr(const omu_sockaddr_t *sa) : sockaddr(sa) {}
    const omu_netaddr_t *get() {
        if (!converted) {
            omu_netaddr_fromsockaddr(&netaddr, sockaddr);
            converted = true;
        }
        return &netaddr;
    }
};

bool allowed(peer_netaddr &addr, const dns_name_t *signer, const dns_acl_t *acl) {
    if (acl == nullptr || dns_acl_isany(acl)) return true;
    return allowed(addr.get(), signer, acl);
}

bool blackholed(peer_netaddr &addr) {
    return ns_g_server != nullptr && ns_g_server->blackholeacl != nullptr &&
           allowed(addr, nullptr, ns_g_server->blackholeacl);
}

const dns_name_t *key_identity(const dns_tsigkey_t *key) {
    return key->generated ? key->creator : &key->name;
}

[[gnu::noinline]] void log_client_line(ns_client_t *client, omu_logcategory_t *category, int level,
                                       const char *what) {
    ns_client_log(client, category, NS_LOGMODULE_CLIENT, level, "%s", what);
}

// The level is tested before the call: the log function takes variable
// arguments, whose set-up every request would pay for at each of its
// debugging lines. The test is made in the handler itself (a load and a
// compare against the loggers' highest level), not behind a call of its own.
[[gnu::always_inline]] inline void log_client(ns_client_t *client, omu_logcategory_t *category,
                                              int level, const char *what) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    log_client_line(client, category, level, what);
}

// The request's local address: the interface's own, or for the wildcard
// interface the connection's local address or the datagram's packet
// information.
omu_result_t find_destaddr(ns_client_t *client) {
    ns_interface_t *ifp = client->interface;
    if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) == 0) {
        // Every request of an interface bound to one address copies it:
        // an IPv4 or IPv6 one as its family, address and scope, not the
        // whole structure, sized for a path name.
        const omu_netaddr_t &na = ifp->netaddr;
        if (na.family == AF_INET || na.family == AF_INET6) {
            client->destaddr.family = na.family;
            client->destaddr.type.in6 = na.type.in6;
            client->destaddr.zone = na.zone;
        } else {
            client->destaddr = na;
        }
        return OMU_R_SUCCESS;
    }
    omu_result_t result = OMU_R_FAILURE;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
        omu_sockaddr_t local;
        result = omu_socket_getsockname(client->tcpsocket, &local);
        if (result == OMU_R_SUCCESS) omu_netaddr_fromsockaddr(&client->destaddr, &local);
    }
    if (result != OMU_R_SUCCESS && omu_sockaddr_pf(&ifp->addr) == AF_INET6 &&
        (client->attributes & NS_CLIENTATTR_PKTINFO) != 0) {
        omu_netaddr_fromin6(&client->destaddr, &client->pktinfo.ipi6_addr);
        if (omu_netaddr_islinklocal(&client->destaddr))
            omu_netaddr_setzone(&client->destaddr, client->pktinfo.ipi6_ifindex);
        result = OMU_R_SUCCESS;
    }
    return result;
}

void log_invalid_signature(ns_client_t *client, omu_result_t result) {
    dns_message_t *message = client->message;
    char tsigrcode[64];
    if (message->tsigkey != nullptr) {
        char namebuf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, tsigrcode, sizeof(tsigrcode) - 1);
        if (dns_tsigrcode_totext(message->tsigstatus, &b) != OMU_R_SUCCESS)
            omu_buffer_putstr(&b, "?");
        tsigrcode[omu_buffer_usedlength(&b)] = '\0';
        dns_name_format(&message->tsigkey->name, namebuf, sizeof(namebuf));
        if (message->tsigkey->generated && message->tsigkey->creator != nullptr) {
            char creatorbuf[1024];
            dns_name_format(message->tsigkey->creator, creatorbuf, sizeof(creatorbuf));
            ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_ERROR,
                          "request has invalid signature: TSIG %s (%s): %s (%s)", namebuf,
                          creatorbuf, omu_result_totext(result), tsigrcode);
        } else {
            ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_ERROR,
                          "request has invalid signature: TSIG %s: %s (%s)", namebuf,
                          omu_result_totext(result), tsigrcode);
        }
    } else {
        omu_buffer_t b;
        omu_buffer_init(&b, tsigrcode, sizeof(tsigrcode) - 1);
        if (dns_rcode_totext(message->sig0status, &b) != OMU_R_SUCCESS)
            omu_buffer_putstr(&b, "?");
        tsigrcode[omu_buffer_usedlength(&b)] = '\0';
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, OMU_LOG_ERROR,
                      "request has invalid signature: %s (%s)", omu_result_totext(result),
                      tsigrcode);
    }
}

}  // namespace

// A parsed request's OPT set is a set over a list (the parser's own):
// its first record is the list's head, read without the set's cursor and
// without a copy of the record; any other set is walked as sets are.
int ns__client_firstoption(dns_rdataset_t *opt) {
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    dns_rdatalist_t *list = nullptr;
    if (opt->methods->first == omu__rdatalist_first &&
        dns_rdatalist_fromrdataset(opt, &list) == OMU_R_SUCCESS) {
        const dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
        if (head == nullptr) return -1;
        data = head->data;
        length = head->length;
    } else {
        if (dns_rdataset_first(opt) != OMU_R_SUCCESS) return -1;
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(opt, &rdata);
        data = rdata.data;
        length = rdata.length;
    }
    if (length < 2) return -1;
    return int((unsigned(data[0]) << 8) | data[1]);
}

void ns__client_request(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    INSIST(client->recursionquota == nullptr);
    INSIST(client->state == ((client->attributes & NS_CLIENTATTR_TCP) != 0
                                 ? NS_CLIENTSTATE_READING
                                 : NS_CLIENTSTATE_READY));
    ns_client_requests.fetch_add(1, std::memory_order_relaxed);
    // What the request does is recorded while it is handled (a UDP
    // request's, to keep its answer for repeats), and the recording ends
    // with the handler, whichever way it returns.
    struct memoscope {
        ~memoscope() { ns_answermemo_end(); }
    } const memoscoped;

    omu_buffer_t source;
    omu_result_t result;
    const bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
    if (event->ev_type == OMU_SOCKEVT_RECV_DONE) {
        INSIST(!tcp);
        auto *sevent = reinterpret_cast<omu_socketevent_t *>(event);
        INSIST(sevent == client->recvevent);
        omu_buffer_init(&source, client->recvbuf, NS_CLIENT_RECV_BUFSIZE);
        result = sevent->result;
        ns_answermemo_begin(client, result == OMU_R_SUCCESS ? sevent->n : 0);
        if (result == OMU_R_SUCCESS) {
            omu_buffer_add(&source, sevent->n);
            // A UDP sender's address is IPv4 or IPv6: copied as far as an
            // IPv6 address goes (its bytes past its length are no part of
            // it), not the whole structure, sized for a path name.
            const omu_sockaddr_t &from = sevent->address;
            if (from.length <= sizeof(from.type.sin6)) {
                std::memcpy(&client->peeraddr.type, &from.type, sizeof(from.type.sin6));
                client->peeraddr.length = from.length;
                OMU_LINK_INIT(&client->peeraddr, link);
            } else {
                client->peeraddr = from;
            }
            client->peeraddr_valid = true;
        }
        if ((sevent->attributes & OMU_SOCKEVT_HAS_PKTINFO) != 0) {
            // The answer leaves from the address the datagram came to.
            ns_answermemo_taint();
            client->attributes |= NS_CLIENTATTR_PKTINFO;
            client->pktinfo = sevent->pktinfo;
        }
        if ((sevent->attributes & OMU_SOCKEVT_MULTICAST_DEST) != 0)
            client->attributes |= NS_CLIENTATTR_MULTICAST;
        INSIST(client->nrecvs == 1);
        client->nrecvs--;
    } else {
        INSIST(tcp);
        ns_answermemo_begin(client, 0);
        REQUIRE(event->ev_type == DNS_EVENT_TCPMSG && event->ev_sender == &client->tcpmsg);
        source = client->tcpmsg.buffer;
        result = client->tcpmsg.result;
        INSIST(client->nreads == 1);
        client->nreads--;
    }

    if (ns__client_exitcheck(client)) return;
    client->state = client->newstate = NS_CLIENTSTATE_WORKING;
    omu_task_getcurrenttime(task, &client->requesttime);
    client->now = client->requesttime;

    if (result != OMU_R_SUCCESS) {
        if (tcp) {
            ns_client_next(client, result);
        } else {
            if (result != OMU_R_CANCELED)
                ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_ERROR,
                              "UDP client handler shutting down due to fatal receive error: %s",
                              omu_result_totext(result));
            omu_task_shutdown(client->task);
        }
        return;
    }

    peer_netaddr netaddr(&client->peeraddr);

    if (ns_client_dropport(omu_sockaddr_getport(&client->peeraddr)) == 1) {
        log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(10),
                   "dropped request: suspicious port");
        ns_client_next(client, OMU_R_SUCCESS);
        return;
    }
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(3)))
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                      "%s request", tcp ? "TCP" : "UDP");

    if (!tcp && blackholed(netaddr)) {
        log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(10), "blackholed UDP datagram");
        ns_client_next(client, OMU_R_SUCCESS);
        return;
    }
    if ((client->attributes & NS_CLIENTATTR_MULTICAST) != 0) {
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(2), "dropping multicast request");
        ns_client_next(client, DNS_R_REFUSED);
        return;
    }

    dns_messageid_t id;
    unsigned int flags;
    result = dns_message_peekheader(&source, &id, &flags);
    if (result != OMU_R_SUCCESS) {
        ns_client_next(client, result);
        return;
    }
    if ((flags & DNS_MESSAGEFLAG_QR) != 0) {
        if (tcp) {
            log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "unexpected response");
            ns_client_next(client, DNS_R_FORMERR);
        } else {
            // Answers to our own queries can arrive on a listening socket.
            dns_dispatch_importrecv(client->dispatch, event);
            ns_client_next(client, OMU_R_SUCCESS);
        }
        return;
    }

    // The request is counted by its family (and TCP) on every way on from
    // here; a UDP request with an OPT record we take has its EDNS counted
    // in the same call, once the parse has shown it.
    const dns_nsstatscounter_t family = omu_sockaddr_pf(&client->peeraddr) == AF_INET
                                            ? dns_nsstatscounter_requestv4
                                            : dns_nsstatscounter_requestv6;
    auto countrequest = [&] {
        if (tcp)
            ns_stats_increment2(family, dns_nsstatscounter_tcp);
        else
            ns_stats_increment(family);
    };

    dns_message_t *message = client->message;
    result = dns_message_parse(message, &source, 0);
    if (result != OMU_R_SUCCESS) {
        countrequest();
        ns_client_error(client, result);
        return;
    }

    ns_stats_opcode(dns_opcode_t(message->opcode));
    const bool notimp = message->opcode != dns_opcode_query &&
                        message->opcode != dns_opcode_notify &&
                        message->opcode != dns_opcode_update;
    message->rcode = 0;

    dns_rdataset_t *opt = dns_message_getopt(message);
    if (opt != nullptr) {
        client->udpsize = opt->rdclass < 512 ? 512 : uint16_t(opt->rdclass);
        client->extflags = uint16_t(opt->ttl & 0xFFFF);
        client->ednsversion = int16_t((opt->ttl >> 16) & 0xFF);
        if (client->ednsversion > 0) {
            countrequest();
            ns_stats_increment(dns_nsstatscounter_badednsver);
            result = ns__client_addopt(client);
            ns_client_error(client, result == OMU_R_SUCCESS ? DNS_R_BADVERS : result);
            return;
        }
        // Only the first option is looked at.
        if (ns__client_firstoption(opt) == 3) client->attributes |= NS_CLIENTATTR_WANTNSID;
        if (tcp) {
            countrequest();
            ns_stats_increment(dns_nsstatscounter_edns0in);
        } else {
            ns_stats_increment2(family, dns_nsstatscounter_edns0in);
        }
        result = ns__client_addopt(client);
        if (result != OMU_R_SUCCESS) {
            ns_client_error(client, result);
            return;
        }
    } else {
        countrequest();
    }

    if (message->rdclass == 0) {
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(1),
                   "message class could not be determined");
        ns_client_dumpmessage(client, "message class could not be determined");
        ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_FORMERR);
        return;
    }

    result = find_destaddr(client);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("failed to get request's destination: %s", omu_result_totext(result));
        ns_client_next(client, OMU_R_SUCCESS);
        return;
    }

    // Every return from here on ends the handler's hold on a lent view.
    struct endhandler {
        ns_client_t *client;
        ~endhandler() { ns__client_endhandler(client); }
    } const ending{client};

    omu_result_t sigresult = OMU_R_SUCCESS;
    if (ns_g_server != nullptr) {
        for (dns_view_t *view = OMU_LIST_HEAD(ns_g_server->viewlist); view != nullptr;
             view = OMU_LIST_NEXT(view, link)) {
            if (message->rdclass != view->rdclass && message->rdclass != 255 /* ANY */)
                continue;
            sigresult = ns__client_rechecksig(message, view);
            const dns_name_t *tsig = nullptr;
            if (sigresult == OMU_R_SUCCESS && message->tsigkey != nullptr)
                tsig = key_identity(message->tsigkey);
            if (allowed(netaddr, tsig, view->matchclients) &&
                allowed(&client->destaddr, tsig, view->matchdestinations) &&
                ((message->flags & DNS_MESSAGEFLAG_RD) != 0 || !view->matchrecursiveonly)) {
                ns__client_setview(client, view);
                break;
            }
        }
    }

    if (client->view == nullptr) {
        // The error answer of a signed request carries the TSIG error.
        dns_message_resetsig(message);
        omu_buffer_t b;
        omu_buffer_init(&b, source.base, source.used);
        omu_buffer_add(&b, source.used);
        (void)dns_tsig_verify(&b, message, nullptr, nullptr);
        char classname[11];
        dns_rdataclass_format(message->rdclass, classname, sizeof(classname));
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(1),
                      "no matching view in class '%s'", classname);
        ns_client_dumpmessage(client, "no matching view in class");
        ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_REFUSED);
        return;
    }
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(5)))
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(5),
                      "using view '%s'", client->view->name);

    client->signer = nullptr;
    dns_name_init(&client->signername, nullptr);
    result = ns__client_signer(message, &client->signername);
    // A signed answer is made for its request alone.
    if (result != OMU_R_NOTFOUND || message->tsig != nullptr || message->sig0 != nullptr ||
        message->tsigkey != nullptr)
        ns_answermemo_taint();
    if (result != OMU_R_NOTFOUND)
        ns_stats_increment(message->tsig != nullptr ? dns_nsstatscounter_tsigin
                                                    : dns_nsstatscounter_sig0in);
    if (result == OMU_R_SUCCESS) {
        log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(3),
                   "request has valid signature");
        client->signer = &client->signername;
    } else if (result == OMU_R_NOTFOUND) {
        log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(3), "request is not signed");
    } else if (result == DNS_R_NOIDENTITY) {
        log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(3),
                   "request is signed by a nonauthoritative key");
    } else {
        ns_stats_increment(dns_nsstatscounter_invalidsig);
        log_invalid_signature(client, result);
        if (!(message->tsigstatus == kTsigBadkey && message->opcode == dns_opcode_update)) {
            ns_client_error(client, sigresult);
            return;
        }
    }

    dns_view_t *view = client->view;
    bool ra = false;
    // A view that recurses answers from its cache too, and offers recursion
    // by the client's address: none of its answers is kept.
    if (view->resolver != nullptr && view->recursion) ns_answermemo_taint();
    // The cache's lists are often the recursion lists themselves (a view
    // that sets none takes them): a list already passed is not asked again.
    if (view->resolver != nullptr && view->recursion &&
        ns_client_checkaclsilent(client, nullptr, view->recursionacl, true) == OMU_R_SUCCESS &&
        (view->queryacl == view->recursionacl ||
         ns_client_checkaclsilent(client, nullptr, view->queryacl, true) == OMU_R_SUCCESS) &&
        ns_client_checkaclsilent(client, &client->destaddr, view->recursiononacl, true) ==
            OMU_R_SUCCESS &&
        (view->queryonacl == view->recursiononacl ||
         ns_client_checkaclsilent(client, &client->destaddr, view->queryonacl, true) ==
             OMU_R_SUCCESS))
        ra = true;
    if (ra) client->attributes |= NS_CLIENTATTR_RA;
    log_client(client, DNS_LOGCATEGORY_SECURITY, OMU_LOG_DEBUG(3),
               ra ? "recursion available" : "recursion not available");

    if (client->udpsize > 512) {
        uint16_t udpsize = view->maxudp;
        dns_peer_t *peer = nullptr;
        // A view always has a server list, most often without a server in
        // it: the peer's address is converted only for one that has.
        if (view->peers != nullptr && !OMU_LIST_EMPTY(view->peers->elements)) {
            ns_answermemo_taint();  // the size may be the client's server entry's
            uint16_t peer_udpsize;
            if (dns_peerlist_peerbyaddr(view->peers, netaddr.get(), &peer) == OMU_R_SUCCESS &&
                dns_peer_getmaxudp(peer, &peer_udpsize) == OMU_R_SUCCESS)
                udpsize = peer_udpsize;
        }
        if (udpsize != 0 && client->udpsize > udpsize) client->udpsize = udpsize;
    }

    if (message->opcode != dns_opcode_query) ns_answermemo_taint();
    switch (message->opcode) {
    case dns_opcode_query:
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "query");
        ns_query_start(client);
        break;
    case dns_opcode_update:
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "update");
        ns_client_settimeout(client, 60);
        ns_update_start(client, sigresult);
        break;
    case dns_opcode_notify:
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "notify");
        ns_client_settimeout(client, 60);
        ns_notify_start(client);
        break;
    case dns_opcode_iquery:
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "iquery");
        ns_client_error(client, DNS_R_NOTIMP);
        break;
    default:
        log_client(client, NS_LOGCATEGORY_CLIENT, OMU_LOG_DEBUG(3), "unknown opcode");
        ns_client_error(client, DNS_R_NOTIMP);
        break;
    }
}

omu_boolean_t ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, omu_sockaddr_t *srcaddr,
                               omu_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg) {
    (void)arg;
    if (ns_g_server == nullptr || ns_g_server->interfacemgr == nullptr ||
        !ns_interfacemgr_listeningon(ns_g_server->interfacemgr, dstaddr))
        return false;
    omu_netaddr_t netsrc, netdst;
    omu_netaddr_fromsockaddr(&netsrc, srcaddr);
    omu_netaddr_fromsockaddr(&netdst, dstaddr);
    for (dns_view_t *view = OMU_LIST_HEAD(ns_g_server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (view->matchrecursiveonly) continue;
        if (rdclass != view->rdclass) continue;
        const dns_name_t *tsig = nullptr;
        if (mykey != nullptr) {
            dns_tsigkey_t *key = nullptr;
            if (dns_view_gettsig(view, &mykey->name, &key) != OMU_R_SUCCESS) continue;
            bool same = dst_key_compare(key->key, mykey->key);
            dns_tsigkey_detach(&key);
            if (!same) continue;
            tsig = key_identity(mykey);
        }
        if (allowed(&netsrc, tsig, view->matchclients) &&
            allowed(&netdst, tsig, view->matchdestinations))
            return view == myview;
    }
    return false;
}
