// Exclusive query sockets: one socket per query, bound to a random usable
// port that no other query of ours to the same peer uses, connected to the
// peer, retired when its query is over and kept for the next query.
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/random.h>
#include <omu/util.h>

#include <cstring>

#include "transport/dispatch_p.h"

namespace {

dispportentry_t *port_search(dns_dispatch_t *disp, in_port_t port) {
    REQUIRE(disp->port_table != nullptr);
    for (dispportentry_t *p = OMU_LIST_HEAD(disp->port_table[port % DISPATCH_PORTTABLE]);
         p != nullptr; p = OMU_LIST_NEXT(p, link))
        if (p->port == port) return p;
    return nullptr;
}

dispportentry_t *new_portentry(dns_dispatch_t *disp, in_port_t port) {
    REQUIRE(disp->port_table != nullptr);
    auto *p = static_cast<dispportentry_t *>(omu_mempool_get(disp->portpool));
    if (p == nullptr) return nullptr;
    p->port = port;
    p->refs = 0;
    OMU_LINK_INIT(p, link);
    OMU_LIST_APPEND(disp->port_table[port % DISPATCH_PORTTABLE], p, link);
    return p;
}

// The port table is only ever touched under the dispatch's lock, which
// every caller here holds.
void deref_portentry(dns_dispatch_t *disp, dispportentry_t **pp) {
    REQUIRE(disp->port_table != nullptr);
    dispportentry_t *p = *pp;
    *pp = nullptr;
    INSIST(p->refs > 0);
    if (--p->refs == 0) {
        OMU_LIST_UNLINK(disp->port_table[p->port % DISPATCH_PORTTABLE], p, link);
        omu_mempool_put(disp->portpool, p);
    }
}

void unlink_socktable(dns_dispatch_t *disp, dispsocket_t *ds) {
    if (!OMU_LINK_LINKED(ds, blink)) return;
    dns_qid_t *qid = disp->mgr->qid;
    omu_mutex_t *lk = qid_lock(qid, ds->bucket);
    LOCK(lk);
    OMU_LIST_UNLINK(qid->sock_table[ds->bucket], ds, blink);
    UNLOCK(lk);
}

}  // namespace

omu_result_t dns__dispsocket_open(dns_dispatch_t *disp, const omu_sockaddr_t *dest,
                                  omu_socketmgr_t *sockmgr, omu_socket_t **sockp,
                                  in_port_t *portp) {
    dns_dispatchmgr_t *mgr = disp->mgr;
    dns_qid_t *qid = mgr->qid;
    int pf = omu_sockaddr_pf(&disp->local);
    bool bindrefused = false;
    omu_result_t result = OMU_R_FAILURE;
    for (unsigned int i = 0; i < DISPATCH_PORTTRIES; i++) {
        in_port_t port;
        omu_result_t r = dns__dispatch_randomport(mgr, pf, &port);
        if (r != OMU_R_SUCCESS) return r;  // no usable port of the family
        omu_sockaddr_t local = disp->local;
        omu_sockaddr_setport(&local, port);
        unsigned int bucket = dns__qid_hash(qid, dest, 0, port);
        omu_mutex_t *lk = qid_lock(qid, bucket);
        LOCK(lk);
        bool clash = dns__qid_socketsearch(qid, dest, port, bucket) != nullptr;
        UNLOCK(lk);
        if (clash) continue;

        // Bound without the address-reuse option: a port another socket
        // holds (ours or anyone's) is refused by the kernel and is another
        // pick. Sharing it would let any local user bind the port too and
        // read our answers.
        omu_socket_t *sock = nullptr;
        r = omu_socket_create(sockmgr, pf, omu_sockettype_udp, &sock);
        if (r == OMU_R_SUCCESS) {
            omu_socket_setname(sock, "dispatcher", nullptr);
            omu_socket_ipv6only(sock, true);
            r = omu_socket_bind(sock, &local, 0);
            if (r != OMU_R_SUCCESS) omu_socket_detach(&sock);
        }
        if (r == OMU_R_ADDRINUSE) {
            bindrefused = true;
            continue;
        }
        if (r != OMU_R_SUCCESS) {
            result = r;
            break;
        }
        // Connected to its peer, the socket takes datagrams from that
        // address and port only, and ICMP errors for the query come back
        // as a failed receive.
        // Done at once, with no completion event to post and free.
        r = omu__socket_connectnow(sock, dest);
        omu_sockaddr_t peer;
        if (r == OMU_R_SUCCESS && omu_socket_getpeername(sock, &peer) != OMU_R_SUCCESS)
            r = OMU_R_NOTCONNECTED;
        if (r != OMU_R_SUCCESS) {
            omu_socket_detach(&sock);
            result = r;
            break;
        }
        *sockp = sock;
        *portp = port;
        return OMU_R_SUCCESS;
    }
    if (result == OMU_R_FAILURE && bindrefused) result = OMU_R_ADDRINUSE;
    return result;
}

omu_result_t dns__dispsocket_adopt(dns_dispatch_t *disp, const omu_sockaddr_t *dest,
                                   omu_socket_t **sockp, in_port_t port, dispsocket_t **dsp) {
    dns_dispatchmgr_t *mgr = disp->mgr;
    dns_qid_t *qid = mgr->qid;
    unsigned int bucket = dns__qid_hash(qid, dest, 0, port);

    // The kernel gave the port to this socket alone, so none of ours can
    // hold it; a clash here would be a socket bound before it was retired.
    if (port_search(disp, port) != nullptr) {
        omu_socket_detach(sockp);
        return OMU_R_ADDRINUSE;
    }

    dispsocket_t *ds = OMU_LIST_HEAD(disp->inactivesockets);
    if (ds != nullptr) {
        OMU_LIST_UNLINK(disp->inactivesockets, ds, link);
    } else {
        ds = static_cast<dispsocket_t *>(omu_mempool_get(mgr->spool));
        if (ds == nullptr) {
            omu_socket_detach(sockp);
            return OMU_R_NOMEMORY;
        }
        memset(ds, 0, sizeof(*ds));
        disp->nsockets++;
        ds->socket = nullptr;
        ds->disp = disp;
        ds->portentry = nullptr;
        ds->resp = nullptr;
        OMU_LINK_INIT(ds, link);
        OMU_LINK_INIT(ds, blink);
        uint32_t r;
        omu_random_get(&r);
        ds->task = nullptr;
        omu_task_attach(disp->task[r % static_cast<uint32_t>(disp->ntasks)], &ds->task);
        ds->magic = DISPSOCK_MAGIC;
    }

    dispportentry_t *portentry = new_portentry(disp, port);
    if (portentry == nullptr) {
        omu_socket_detach(sockp);
        dns__dispsocket_destroy(disp, &ds);
        return OMU_R_NOMEMORY;
    }
    portentry->refs++;
    ds->socket = *sockp;
    *sockp = nullptr;
    ds->recv_pending = false;
    ds->host = *dest;
    ds->portentry = portentry;
    ds->bucket = bucket;
    omu_mutex_t *lk = qid_lock(qid, bucket);
    LOCK(lk);
    OMU_LIST_APPEND(qid->sock_table[bucket], ds, blink);
    UNLOCK(lk);
    *dsp = ds;
    return OMU_R_SUCCESS;
}

void dns__dispsocket_deactivate(dns_dispatch_t *disp, dispsocket_t *ds, omu_socket_t **closep) {
    REQUIRE(closep == nullptr || *closep == nullptr);
    OMU_LIST_UNLINK(disp->activesockets, ds, link);
    if (ds->resp != nullptr) {
        INSIST(ds->resp->dispsocket == ds);
        ds->resp->dispsocket = nullptr;
        ds->resp = nullptr;
    }
    // Out of the id table's socket list before the port entry goes: the
    // table's searches read the entry under the table's bucket lock only.
    unlink_socktable(disp, ds);
    INSIST(ds->portentry != nullptr);
    deref_portentry(disp, &ds->portentry);
    if (disp->nsockets > DISPATCH_SOCKKEEP) {
        dns__dispsocket_destroy(disp, &ds);
        return;
    }
    // The object (with its task) is kept; the socket itself is let go
    // rather than closed and reopened, since a requester may still hold a
    // reference to it or have a send in flight.
    if (ds->socket != nullptr) {
        if (closep != nullptr) {
            *closep = ds->socket;
            ds->socket = nullptr;
        } else {
            omu_socket_detach(&ds->socket);
        }
    }
    OMU_LIST_APPEND(disp->inactivesockets, ds, link);
}

void dns__dispsocket_destroy(dns_dispatch_t *disp, dispsocket_t **dsp) {
    dispsocket_t *ds = *dsp;
    *dsp = nullptr;
    REQUIRE(VALID_DISPSOCK(ds));
    INSIST(!OMU_LINK_LINKED(ds, link));
    disp->nsockets--;
    ds->magic = 0;
    unlink_socktable(disp, ds);  // before the port entry goes, as above
    if (ds->portentry != nullptr) deref_portentry(disp, &ds->portentry);
    if (ds->socket != nullptr) omu_socket_detach(&ds->socket);
    omu_task_detach(&ds->task);
    omu_mempool_put(disp->mgr->spool, ds);
}
