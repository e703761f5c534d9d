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

// The completion of a UDP connect, which the socket layer makes at once.
void connect_done(omu_task_t *task, omu_event_t *ev) {
    (void)task;
    omu_event_free(&ev);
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

omu_result_t dns__dispsocket_get(dns_dispatch_t *disp, const omu_sockaddr_t *dest,
                                 omu_socketmgr_t *sockmgr, dispsocket_t **dsp, in_port_t *portp) {
    dns_dispatchmgr_t *mgr = disp->mgr;
    dns_qid_t *qid = mgr->qid;
    int pf = omu_sockaddr_pf(&disp->local);
    in_port_t port;
    omu_result_t result = dns__dispatch_randomport(mgr, pf, &port);
    if (result != OMU_R_SUCCESS) return result;

    dispsocket_t *ds = OMU_LIST_HEAD(disp->inactivesockets);
    if (ds != nullptr) {
        OMU_LIST_UNLINK(disp->inactivesockets, ds, link);
    } else {
        ds = static_cast<dispsocket_t *>(omu_mempool_get(mgr->spool));
        if (ds == nullptr) return OMU_R_NOMEMORY;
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

    omu_socket_t *sock = nullptr;
    dispportentry_t *portentry = nullptr;
    unsigned int bucket = 0;
    bool bindrefused = false;
    result = OMU_R_FAILURE;
    for (unsigned int i = 0; i < DISPATCH_PORTTRIES; i++) {
        if (i > 0 && dns__dispatch_randomport(mgr, pf, &port) != OMU_R_SUCCESS) {
            result = OMU_R_ADDRNOTAVAIL;
            break;
        }
        omu_sockaddr_t local = disp->local;
        omu_sockaddr_setport(&local, port);
        bucket = dns__qid_hash(qid, dest, 0, port);
        omu_mutex_t *lk = qid_lock(qid, bucket);
        LOCK(lk);
        bool clash = dns__qid_socketsearch(qid, dest, port, bucket) != nullptr;
        UNLOCK(lk);
        // A port another of our sockets holds is another pick: sharing it
        // would need the address-reuse option, which also lets any local
        // user bind the port and read our answers.
        if (clash || port_search(disp, port) != nullptr) continue;

        sock = nullptr;
        omu_result_t r = omu_socket_create(sockmgr, pf, omu_sockettype_udp, &sock);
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
        r = omu_socket_connect(sock, dest, ds->task, connect_done, nullptr);
        omu_sockaddr_t peer;
        if (r == OMU_R_SUCCESS && omu_socket_getpeername(sock, &peer) != OMU_R_SUCCESS)
            r = OMU_R_NOTCONNECTED;
        if (r != OMU_R_SUCCESS) {
            omu_socket_detach(&sock);
            result = r;
            break;
        }
        portentry = new_portentry(disp, port);
        if (portentry == nullptr) {
            omu_socket_detach(&sock);
            result = OMU_R_NOMEMORY;
            break;
        }
        portentry->refs++;
        result = OMU_R_SUCCESS;
        break;
    }
    if (result == OMU_R_FAILURE && bindrefused) result = OMU_R_ADDRINUSE;

    if (result != OMU_R_SUCCESS) {
        dns__dispsocket_destroy(disp, &ds);
        return result;
    }

    ds->socket = sock;
    ds->recv_pending = false;
    ds->host = *dest;
    ds->portentry = portentry;
    ds->bucket = bucket;
    omu_mutex_t *lk = qid_lock(qid, bucket);
    LOCK(lk);
    OMU_LIST_APPEND(qid->sock_table[bucket], ds, blink);
    UNLOCK(lk);
    *dsp = ds;
    *portp = port;
    return OMU_R_SUCCESS;
}

void dns__dispsocket_deactivate(dns_dispatch_t *disp, dispsocket_t *ds) {
    OMU_LIST_UNLINK(disp->activesockets, ds, link);
    if (ds->resp != nullptr) {
        INSIST(ds->resp->dispsocket == ds);
        ds->resp->dispsocket = nullptr;
        ds->resp = nullptr;
    }
    INSIST(ds->portentry != nullptr);
    deref_portentry(disp, &ds->portentry);
    if (disp->nsockets > DISPATCH_SOCKKEEP) {
        dns__dispsocket_destroy(disp, &ds);
        return;
    }
    unlink_socktable(disp, ds);
    // The object (with its task) is kept; the socket itself is let go
    // rather than closed and reopened, since a requester may still hold a
    // reference to it or have a send in flight.
    if (ds->socket != nullptr) omu_socket_detach(&ds->socket);
    OMU_LIST_APPEND(disp->inactivesockets, ds, link);
}

void dns__dispsocket_destroy(dns_dispatch_t *disp, dispsocket_t **dsp) {
    dispsocket_t *ds = *dsp;
    *dsp = nullptr;
    REQUIRE(VALID_DISPSOCK(ds));
    INSIST(!OMU_LINK_LINKED(ds, link));
    disp->nsockets--;
    ds->magic = 0;
    if (ds->portentry != nullptr) deref_portentry(disp, &ds->portentry);
    if (ds->socket != nullptr) omu_socket_detach(&ds->socket);
    unlink_socktable(disp, ds);
    omu_task_detach(&ds->task);
    omu_mempool_put(disp->mgr->spool, ds);
}
