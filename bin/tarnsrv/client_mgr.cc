// The client manager: creates, places and recycles the clients of one
// listened address, pools their memory contexts and TCP buffers; and the
// waits of a client: UDP receive, TCP accept under the TCP-client quota,
// and the read of the next request on a connection.
#include "client_p.h"

#include <cstring>
#include <new>

#include <dns/log.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/error.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

// Builds clients, hands them an interface's sockets, starts them, and runs the waits that lead to
// a request. Placement takes an idle client or makes one, fills in its sockets and worker, links
// it on the active list and posts its control event. A wait counts itself on the client; its
// completion, here for accepts and in ns__client_request for receives and reads, takes the count
// back and then lets the state machine decide whether to go on. The manager's lock covers its
// lists, context slots and buffer pool. Destroying the manager first bars new placements, then
// shuts down the client tasks.
extern omu_taskaction_t ns__client_startaction;
extern omu_taskaction_t ns__client_shutdownaction;
extern omu_taskaction_t ns__client_timeoutaction;
extern omu_taskaction_t ns__client_senddoneaction;

std::atomic<unsigned int> ns__client_tcpidle{NS_CLIENT_TCP_IDLE};

namespace {

// The stamp of the last "quota reached" line, so that a flood of
// connections writes one line per interval.
std::atomic<omu_stdtime_t> tcpquota_logged{0};
constexpr omu_stdtime_t kTcpQuotaLogInterval = 10;

void client_newconn(omu_task_t *task, omu_event_t *event);

// The slot count follows the array's declared size, so resizing mctxpool needs no change here.
constexpr unsigned int kMctxPool = sizeof(ns_clientmgr_t::mctxpool) / sizeof(omu_mem_t *);
// No preference for a slot: the value lies outside any worker index and selects the round-robin
// path in get_clientmctx.
constexpr unsigned int kAnySlot = ~0u;

// A context costs a chunk of basic blocks (256 kB, every page written)
// before its first piece is handed out, far more than a client. The UDP
// clients of one worker's socket share the context of that worker's slot:
// they run on that worker, so its lock is not contended, and the many
// clients that let one read fill a whole batch cost a client's memory
// each, not a context's. Other clients take the slots round-robin.
omu_result_t get_clientmctx(ns_clientmgr_t *manager, unsigned int want, omu_mem_t **mctxp) {
    omu_mem_t *mctx = nullptr;
    // In client test mode the pool is bypassed and each client gets a context of its own, whose
    // sole reference goes to the caller.
    if (ns_g_clienttest) {
        omu_result_t result = omu_mem_create(0, 0, &mctx);
        if (result != OMU_R_SUCCESS) return result;
        omu_mem_setname(mctx, "client", nullptr);
        *mctxp = mctx;
        return OMU_R_SUCCESS;
    }
    // A wanted index beyond the pool wraps around: with 8 slots, say, worker 10 shares slot 2 with
    // worker 2. The function takes no lock itself, because ns__clientmgr_place holds the manager's
    // lock around client creation, and that is what protects mctxpool and nextmctx.
    unsigned int slot = want != kAnySlot ? want % kMctxPool : manager->nextmctx;
    // Slots are filled on first use, so a null entry means "not made yet".
    if (manager->mctxpool[slot] == nullptr) {
        omu_result_t result = omu_mem_create(0, 0, &manager->mctxpool[slot]);
        if (result != OMU_R_SUCCESS) return result;
        omu_mem_setname(manager->mctxpool[slot], "client", nullptr);
    }
    // The caller gets a reference of its own while the slot keeps the first one. A pooled context
    // therefore outlives its clients and is let go in ns__clientmgr_free.
    omu_mem_attach(manager->mctxpool[slot], mctxp);
    // The cursor moves only for callers without a preference, and only after success, so a failed
    // creation leaves the same slot to be tried next time.
    if (want == kAnySlot && ++manager->nextmctx == kMctxPool) manager->nextmctx = 0;
    return OMU_R_SUCCESS;
}

// Acquires the client's parts one by one; a failure jumps to the label that undoes exactly what
// was acquired before it. The cleanup labels therefore stand in reverse order of acquisition, and
// a new part needs both its step and its label at matching places. The finished client belongs to
// no list, interface or manager yet: ns__clientmgr_place adds those. On failure *clientp is left
// untouched.
omu_result_t client_create(ns_clientmgr_t *manager, unsigned int mctxslot, ns_client_t **clientp) {
    omu_mem_t *mctx = nullptr;
    omu_result_t result = get_clientmctx(manager, mctxslot, &mctx);
    if (result != OMU_R_SUCCESS) return result;
    void *mem = omu_mem_get(mctx, sizeof(ns_client_t));
    if (mem == nullptr) {
        omu_mem_detach(&mctx);
        return OMU_R_NOMEMORY;
    }
    std::memset(mem, 0, sizeof(ns_client_t));
    auto *client = new (mem) ns_client_t;
    client->mctx = mctx;

    result = omu_task_create(manager->taskmgr, 0, &client->task);
    if (result != OMU_R_SUCCESS) goto cleanup_client;
    omu_task_setname(client->task, "client", client);

    result = omu_timer_create(manager->timermgr, omu_timertype_inactive, nullptr, nullptr,
                              client->task, ns__client_timeoutaction, client, &client->timer);
    if (result != OMU_R_SUCCESS) goto cleanup_task;

    result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client->message);
    if (result != OMU_R_SUCCESS) goto cleanup_timer;
    ns__client_initopt(client);

    client->sendevent = reinterpret_cast<omu_socketevent_t *>(
        omu_event_allocate(mctx, client, OMU_SOCKEVT_SEND_DONE, ns__client_senddoneaction,
                           client, sizeof(omu_socketevent_t)));
    if (client->sendevent == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup_message;
    }
    client->recvbuf = static_cast<unsigned char *>(omu_mem_get(mctx, NS_CLIENT_RECV_BUFSIZE));
    if (client->recvbuf == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup_sendevent;
    }
    client->sendbuf = static_cast<unsigned char *>(omu_mem_get(mctx, NS_CLIENT_SEND_BUFSIZE));
    if (client->sendbuf == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup_recvbuf;
    }
    // This one event serves every UDP receive of the client, so no more than one receive may be
    // outstanding. ns__client_request asserts that the event it is given is this one.
    client->recvevent = reinterpret_cast<omu_socketevent_t *>(
        omu_event_allocate(mctx, client, OMU_SOCKEVT_RECV_DONE, ns__client_request, client,
                           sizeof(omu_socketevent_t)));
    if (client->recvevent == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup_sendbuf;
    }

    client->magic = NS_CLIENT_MAGIC;
    client->manager = nullptr;
    client->state = NS_CLIENTSTATE_INACTIVE;
    // With newstate at the top of the range, ns__client_exitcheck finds state <= newstate and
    // returns false until something asks the client to move down.
    client->newstate = NS_CLIENTSTATE_MAX;
    // 512 and -1 describe a request without an OPT record. The request handler overwrites both
    // when there is one: an OPT class of 4096 gives a udpsize of 4096, which the view's limit may
    // then lower, while a class of 100 is raised to 512.
    client->udpsize = 512;
    client->ednsversion = -1;
    dns_name_init(&client->signername, nullptr);
    client->signer = nullptr;
    client->peeraddr_valid = false;
    // The control event is embedded in the client rather than allocated, so it can be posted only
    // once at a time; nctls guards that when the client is placed.
    OMU_EVENT_INIT(&client->ctlevent, sizeof(client->ctlevent), 0, nullptr,
                   NS_EVENT_CLIENTCONTROL, ns__client_startaction, client, client, nullptr,
                   nullptr);
    {
        omu_netaddr_t any;
        omu_netaddr_any(&any);
        omu_sockaddr_fromnetaddr(&client->formerrcache.addr, &any, 0);
    }
    client->formerrcache.time = 0;
    client->formerrcache.id = 0;
    OMU_LINK_INIT(client, link);
    client->list = nullptr;

    result = ns_query_init(client);
    if (result != OMU_R_SUCCESS) goto cleanup_recvevent;
    // Registered as the last step that can fail: from here on the task holds an action pointing at
    // the client, and no later step takes the cleanup path that would free the client beneath it.
    result = omu_task_onshutdown(client->task, ns__client_shutdownaction, client);
    if (result != OMU_R_SUCCESS) goto cleanup_query;

    client->needshutdown = ns_g_clienttest;
    ns__client_trace(client, "create");
    *clientp = client;
    return OMU_R_SUCCESS;

cleanup_query:
    ns_query_free(client);
cleanup_recvevent: {
    omu_event_t *ev = &client->recvevent->common;
    omu_event_free(&ev);
}
cleanup_sendbuf:
    omu_mem_put(mctx, client->sendbuf, NS_CLIENT_SEND_BUFSIZE);
cleanup_recvbuf:
    omu_mem_put(mctx, client->recvbuf, NS_CLIENT_RECV_BUFSIZE);
cleanup_sendevent: {
    omu_event_t *ev = &client->sendevent->common;
    omu_event_free(&ev);
}
cleanup_message:
    dns_message_destroy(&client->message);
cleanup_timer:
    omu_timer_detach(&client->timer);
cleanup_task:
    omu_task_detach(&client->task);
// The object was built by placement new, so its destructor is called by hand before the memory
// goes back. The local mctx is used because the client's own copy lies in the memory being
// released; the same call drops the context reference taken at the start.
cleanup_client:
    client->magic = 0;
    client->~ns_client();
    omu_mem_putanddetach(&mctx, client, sizeof(ns_client_t));
    return result;
}

// Which of the interface's UDP sockets the i-th client reads, so that
// every worker has a socket of its own.
unsigned int socket_index(ns_interface_t *ifp, omu_socket_t *sock) {
    // The result serves as context slot, answer memo index and worker number alike, so the order
    // of udpsockets must match the order of the workers. A socket that is not in the array yields
    // 0.
    for (unsigned int i = 0; i < ifp->nudpsockets; i++)
        if (ifp->udpsockets[i] == sock) return i;
    return 0;
}

// Completes the wait begun by ns__client_accept, on the client's own task. The outcomes are: the
// client is leaving, the accept failed, the peer is blackholed, the TCP quota is used up, or the
// connection is served. Blackholed and over-quota connections go back through the state machine by
// setting newstate to READY, which lies below READING.
void client_newconn(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    auto *nevent = reinterpret_cast<omu_socket_newconnev_t *>(event);
    REQUIRE(NS_CLIENT_VALID(client) && task == client->task);
    REQUIRE(event->ev_type == OMU_SOCKEVT_NEW_CONN);
    INSIST(client->state == NS_CLIENTSTATE_READY);
    INSIST(client->naccepts == 1);
    // Both pending-accept counts are lowered before any exit from this function, whether or not
    // the accept succeeded. If one were left standing, the assertion in the next ns__client_accept
    // would fail or the interface would count a waiting client it does not have.
    client->naccepts--;

    ns_interface_t *ifp = client->interface;
    LOCK(&ifp->lock);
    INSIST(ifp->ntcpcurrent > 0);
    ifp->ntcpcurrent--;
    UNLOCK(&ifp->lock);

    if (nevent->result == OMU_R_SUCCESS) {
        client->tcpsocket = nevent->newsocket;
        // Ownership of the new socket passes to the client; clearing the event's pointer leaves a
        // single holder when the event is freed.
        nevent->newsocket = nullptr;
        omu_socket_setname(client->tcpsocket, "client-tcp", nullptr);
        client->state = NS_CLIENTSTATE_READING;
        client->peeraddr = nevent->address;
        client->peeraddr_valid = true;
        ns__client_trace(client, "new TCP connection");
    } else {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                      "accept failed: %s", omu_result_totext(nevent->result));
    }

    // On true the client may not be touched any more, so only the event is released here.
    if (ns__client_exitcheck(client)) {
        omu_event_free(&event);
        return;
    }
    // The result is copied out because the next statement frees the event that holds it.
    omu_result_t accept_result = nevent->result;
    omu_event_free(&event);
    if (accept_result != OMU_R_SUCCESS) return;

    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
    if (ns_g_server != nullptr && ns_g_server->blackholeacl != nullptr) {
        int match = 0;
        // Only a positive match rejects the peer; a failed lookup or a negative match lets the
        // connection through. The test comes before the quota is attached, so a blackholed peer
        // uses up none of it.
        if (dns_acl_match(&netaddr, nullptr, ns_g_server->blackholeacl, &ns_g_server->aclenv,
                          &match, nullptr) == OMU_R_SUCCESS &&
            match > 0) {
            ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT,
                          OMU_LOG_DEBUG(10), "blackholed connection attempt");
            client->newstate = NS_CLIENTSTATE_READY;
            (void)ns__client_exitcheck(client);
            return;
        }
    }

    // The message reader has to be set up on the new socket before ns__client_read can use it, and
    // tcpmsg_valid records that it now exists.
    dns_tcpmsg_init(client->mctx, client->tcpsocket, &client->tcpmsg);
    client->tcpmsg_valid = true;

    // Over the TCP-client quota the new connection is closed at once and
    // this client goes on accepting: serving it anyway would leave the
    // interface without an accepting client and the limit without effect.
    omu_result_t result = OMU_R_QUOTA;
    // The preset OMU_R_QUOTA means that without a server object the connection is turned away like
    // one over the limit. Reaching only the soft limit still counts as admitted.
    if (ns_g_server != nullptr) result = omu_quota_attach(&ns_g_server->tcpquota, &client->tcpquota);
    if (result != OMU_R_SUCCESS && result != OMU_R_SOFTQUOTA) {
        omu_stdtime_t now;
        omu_task_getcurrenttime(client->task, &now);
        omu_stdtime_t last = tcpquota_logged.load(std::memory_order_relaxed);
        // With a last line at second 100, a refusal at 105 is silent and one at 110 may log. Of
        // several tasks that pass the test together, the exchange lets just one through. Zero
        // means "never logged", hence a current time of 0 is stored as 1.
        if ((last == 0 || now - last >= kTcpQuotaLogInterval) &&
            tcpquota_logged.compare_exchange_strong(last, now == 0 ? 1 : now,
                                                    std::memory_order_relaxed))
            ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_WARNING,
                          "no more TCP clients: %s", omu_result_totext(result));
        client->newstate = NS_CLIENTSTATE_READY;
        (void)ns__client_exitcheck(client);
        return;
    }
    // Done before the read, so that another client can take over accepting while this one is busy
    // with its connection. Failure is logged and no more: the connection already accepted is still
    // served.
    result = ns_client_replace(client);
    if (result != OMU_R_SUCCESS)
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_WARNING,
                      "no more TCP clients: %s", omu_result_totext(result));
    ns__client_read(client);
}

}  // namespace

void ns__clientmgr_trace(ns_clientmgr_t *manager, const char *what) {
    if (!omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(3))) return;
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, OMU_LOG_DEBUG(3),
                  "clientmgr @%p: %s", static_cast<void *>(manager), what);
}

// ---- Waits ----

void ns__client_udprecv(ns_client_t *client) {
    ns__client_trace(client, "udprecv");
    omu_region_t r = {client->recvbuf, NS_CLIENT_RECV_BUFSIZE};
    // The event is reused, so flags from the previous datagram must go: the request handler reads
    // the packet information and multicast bits from it and would otherwise apply old ones to a
    // new request.
    client->recvevent->attributes = 0;
    client->recvevent->result = OMU_R_SUCCESS;
    omu_result_t result =
        omu_socket_recv2(client->udpsocket, &r, 1, client->task, client->recvevent, 0);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_socket_recv2() failed: %s", omu_result_totext(result));
        return;  // the client stays ready without a receive
    }
    INSIST(client->nrecvs == 0);
    // Paired with the decrement in ns__client_request, which insists on finding exactly one
    // receive outstanding.
    client->nrecvs++;
}

void ns__client_accept(ns_client_t *client) {
    ns__client_trace(client, "accept");
    omu_result_t result =
        omu_socket_accept(client->tcplistener, client->task, client_newconn, client);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_socket_accept() failed: %s", omu_result_totext(result));
        return;
    }
    INSIST(client->naccepts == 0);
    client->naccepts++;
    // ntcpcurrent counts the clients waiting in accept on this interface. Clients on different
    // tasks share it, hence the interface's lock, whereas naccepts belongs to this client alone.
    LOCK(&client->interface->lock);
    client->interface->ntcpcurrent++;
    UNLOCK(&client->interface->lock);
}

// Waits for the next message on an accepted connection; tcpmsg must have been initialised by
// client_newconn. If the read cannot be started, the client is passed to ns_client_next with the
// error, and neither the timer nor nreads is touched.
void ns__client_read(ns_client_t *client) {
    ns__client_trace(client, "read");
    omu_result_t result =
        dns_tcpmsg_readmessage(&client->tcpmsg, client->task, ns__client_request, client);
    if (result != OMU_R_SUCCESS) {
        ns_client_next(client, result);
        return;
    }
    // An idle connection is closed after this long.
    ns_client_settimeout(client, ns__client_tcpidle.load(std::memory_order_relaxed));
    // Setting both fields together leaves no move pending, so ns__client_exitcheck returns false
    // until a new one is asked for. The request handler insists on READING for a TCP client when
    // the message arrives.
    client->state = client->newstate = NS_CLIENTSTATE_READING;
    INSIST(client->nreads == 0);
    client->nreads++;
}

// ---- Manager ----

omu_result_t ns_clientmgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                 omu_timermgr_t *timermgr, ns_clientmgr_t **managerp) {
    REQUIRE(managerp != nullptr && *managerp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(ns_clientmgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    // The zeroing matters beyond tidiness: null entries in mctxpool tell get_clientmctx which
    // contexts are still to be made and ns__clientmgr_free which ones to skip.
    std::memset(mem, 0, sizeof(ns_clientmgr_t));
    auto *manager = static_cast<ns_clientmgr_t *>(mem);
    omu_result_t result = omu_mutex_init(&manager->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, manager, sizeof(*manager));
        return result;
    }
    // These three pointers are borrowed, with no reference taken. The memory context has to
    // outlive the manager, since the pooled buffers and the manager itself are returned to it at
    // the end.
    manager->mctx = mctx;
    manager->taskmgr = taskmgr;
    manager->timermgr = timermgr;
    manager->exiting = false;
    OMU_LIST_INIT(manager->active);
    OMU_LIST_INIT(manager->recursing);
    OMU_LIST_INIT(manager->inactive);
    manager->nextmctx = 0;
    manager->ntcpbufs = 0;
    manager->magic = NS_CLIENTMGR_MAGIC;
    ns__clientmgr_trace(manager, "create");
    *managerp = manager;
    return OMU_R_SUCCESS;
}

// The caller must not hold the manager's lock, which is destroyed here, and nobody else may still
// use the manager. The manager's own memory goes last because it holds the pools and the context
// pointer needed to release them.
void ns__clientmgr_free(ns_clientmgr_t *manager) {
    REQUIRE(OMU_LIST_EMPTY(manager->active) && OMU_LIST_EMPTY(manager->inactive) &&
            OMU_LIST_EMPTY(manager->recursing));
    ns__clientmgr_trace(manager, "clientmgr_destroy");
    for (auto &m : manager->mctxpool)
        if (m != nullptr) omu_mem_detach(&m);
    for (unsigned int i = 0; i < manager->ntcpbufs; i++)
        omu_mem_put(manager->mctx, manager->tcpbufpool[i], NS_CLIENT_TCP_BUFSIZE);
    DESTROYLOCK(&manager->lock);
    manager->magic = 0;
    omu_mem_put(manager->mctx, manager, sizeof(*manager));
}

// Takes the most recently returned buffer, if there is one. Otherwise it allocates after releasing
// the lock, so other users of the manager do not wait for the allocator. The result is null when
// that allocation fails, and the contents of a pooled buffer are whatever its last user left.
unsigned char *ns__clientmgr_gettcpbuf(ns_clientmgr_t *manager) {
    unsigned char *buf = nullptr;
    LOCK(&manager->lock);
    if (manager->ntcpbufs > 0) buf = manager->tcpbufpool[--manager->ntcpbufs];
    UNLOCK(&manager->lock);
    if (buf == nullptr)
        buf = static_cast<unsigned char *>(omu_mem_get(manager->mctx, NS_CLIENT_TCP_BUFSIZE));
    return buf;
}

void ns__clientmgr_puttcpbuf(ns_clientmgr_t *manager, unsigned char *buf) {
    LOCK(&manager->lock);
    constexpr unsigned int cap = sizeof(manager->tcpbufpool) / sizeof(manager->tcpbufpool[0]);
    // Setting buf to null marks it as taken by the pool. When the pool is full the pointer
    // survives, and the buffer is freed below, outside the lock.
    if (manager->ntcpbufs < cap) {
        manager->tcpbufpool[manager->ntcpbufs++] = buf;
        buf = nullptr;
    }
    UNLOCK(&manager->lock);
    if (buf != nullptr) omu_mem_put(manager->mctx, buf, NS_CLIENT_TCP_BUFSIZE);
}

// Holds the manager's lock over the whole loop, which protects the lists and context slots and
// keeps ns_clientmgr_destroy from slipping in between two placements. A given sock sends all n UDP
// clients to that one socket; with tcp set, it is not used.
omu_result_t ns__clientmgr_place(ns_clientmgr_t *manager, unsigned int n, ns_interface_t *ifp,
                                 bool tcp, omu_socket_t *sock) {
    REQUIRE(NS_CLIENTMGR_VALID(manager));
    REQUIRE(n > 0);
    ns__clientmgr_trace(manager, "createclients");
    omu_result_t result = OMU_R_SUCCESS;
    unsigned int i;
    LOCK(&manager->lock);
    // A manager being destroyed takes no new clients: a replacement made
    // after the shutdown of the others would never be told to go.
    if (manager->exiting) {
        UNLOCK(&manager->lock);
        return OMU_R_SHUTTINGDOWN;
    }
    for (i = 0; i < n; i++) {
        // A UDP client reads the socket of one worker and runs there. The
        // clients of one worker are made one after another, so that their
        // tasks and other pieces lie side by side in memory: made in turn
        // for the workers, each worker's neighbours in memory were other
        // workers' clients, and the task's line (posted to and locked for
        // every request) was found cold by its own worker about every time.
        omu_socket_t *s = sock;
        unsigned int index = 0;
        if (!tcp) {
            if (s == nullptr) {
                // Splits the n clients into consecutive runs, one per socket: for 6 clients and 2
                // sockets, i = 0 to 2 give index 0 and i = 3 to 5 give index 1. As i is below n,
                // the index stays below nudpsockets, and the 64-bit product cannot overflow.
                index = static_cast<unsigned int>(uint64_t(i) * ifp->nudpsockets / n);
                s = ifp->udpsockets[index];
            } else {
                index = socket_index(ifp, s);
            }
        }
        ns_client_t *client = nullptr;
        // An idle client is preferred to a new one, except in client test mode. It keeps the
        // memory context it was made with, which may belong to another worker's slot, and so its
        // sockets, affinity and other placement fields are set afresh below.
        if (!ns_g_clienttest && (client = OMU_LIST_HEAD(manager->inactive)) != nullptr) {
            ns__clientmgr_trace(manager, "recycle");
            OMU_LIST_UNLINK(manager->inactive, client, link);
            client->list = nullptr;
        } else {
            ns__clientmgr_trace(manager, "create new");
            result = client_create(manager, tcp ? kAnySlot : index, &client);
            if (result != OMU_R_SUCCESS) break;
        }
        ns_interface_attach(ifp, &client->interface);
        client->state = NS_CLIENTSTATE_READY;
        INSIST(client->recursionquota == nullptr);
        if (tcp) {
            client->attributes |= NS_CLIENTATTR_TCP;
            // The client takes its own reference to the listener, as the UDP branch does for its
            // socket and dispatch. TCP clients are tied to no worker, in line with their
            // round-robin contexts.
            omu_socket_attach(ifp->tcpsocket, &client->tcplistener);
            omu__task_setaffinity(client->task, OMU_TASK_ANYWORKER);
        } else {
            dns_dispatch_attach(ifp->udpdispatch, &client->dispatch);
            omu_socket_attach(s, &client->udpsocket);
            client->memo = ifp->answermemos != nullptr ? ifp->answermemos[index] : nullptr;
            // The worker that owns the socket runs its client.
            omu__task_setaffinity(client->task, index);
        }
        client->manager = manager;
        OMU_LIST_APPEND(manager->active, client, link);
        client->list = &manager->active;
        // The embedded control event must not be in flight already, or it would be queued twice.
        INSIST(client->nctls == 0);
        client->nctls++;
        omu_event_t *ev = &client->ctlevent;
        // Posted only after the sockets, state, manager and list are in place, because the start
        // action may run on another worker straight away.
        omu_task_send(client->task, &ev);
    }
    UNLOCK(&manager->lock);
    // Partial success is reported as success: if n is 8 and the third creation fails, i is 2 and
    // two clients are running. An error comes back only when not a single client was placed, so
    // callers cannot take success to mean all n.
    if (i != 0) result = OMU_R_SUCCESS;
    return result;
}

omu_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp) {
    return ns__clientmgr_place(manager, n, ifp, tcp, nullptr);
}

// Starts the shutdown and does not wait for it. With clients left on the lists, the manager lives
// on after this call while they wind down; with none, it is freed here. The caller's pointer is
// cleared either way.
void ns_clientmgr_destroy(ns_clientmgr_t **managerp) {
    REQUIRE(managerp != nullptr);
    ns_clientmgr_t *manager = *managerp;
    REQUIRE(NS_CLIENTMGR_VALID(manager));
    ns__clientmgr_trace(manager, "destroy");
    LOCK(&manager->lock);
    // Set under the same lock that ns__clientmgr_place takes before testing it, so a placement
    // either finishes first and its clients are seen by the loops below, or is refused.
    manager->exiting = true;
    for (ns_client_t *c = OMU_LIST_HEAD(manager->recursing); c != nullptr;
         c = OMU_LIST_NEXT(c, link))
        omu_task_shutdown(c->task);
    for (ns_client_t *c = OMU_LIST_HEAD(manager->active); c != nullptr; c = OMU_LIST_NEXT(c, link))
        omu_task_shutdown(c->task);
    for (ns_client_t *c = OMU_LIST_HEAD(manager->inactive); c != nullptr;
         c = OMU_LIST_NEXT(c, link))
        omu_task_shutdown(c->task);
    // Decided while the lock is held and remembered in a local, since the lists may change once it
    // is released. The free itself must come after the unlock because it destroys the lock.
    bool need_destroy = OMU_LIST_EMPTY(manager->active) && OMU_LIST_EMPTY(manager->inactive) &&
                        OMU_LIST_EMPTY(manager->recursing);
    UNLOCK(&manager->lock);
    if (need_destroy) ns__clientmgr_free(manager);
    *managerp = nullptr;
}

void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager) {
    REQUIRE(NS_CLIENTMGR_VALID(manager));
    // Held for the whole dump, so the list cannot change during the walk; a slow output file
    // therefore also delays placements and the buffer pool.
    LOCK(&manager->lock);
    for (ns_client_t *client = OMU_LIST_HEAD(manager->recursing); client != nullptr;
         client = OMU_LIST_NEXT(client, link)) {
        char peerbuf[64], namebuf[1024];
        ns_client_name(client, peerbuf, sizeof(peerbuf));
        const char *sep = "", *name = "";
        // Views with these two names are printed without a label: sep and name stay empty, and the
        // peer is followed directly by the query name.
        if (client->view != nullptr && std::strcmp(client->view->name, "_tarn") != 0 &&
            std::strcmp(client->view->name, "_default") != 0) {
            sep = ": view ";
            name = client->view->name;
        }
        // A client without a query name is still listed, with an empty pair of quotes.
        if (client->query.qname != nullptr)
            dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
        else
            namebuf[0] = '\0';
        fprintf(f, "; client %s%s%s: '%s' requesttime %d\n", peerbuf, sep, name, namebuf,
                int(client->requesttime));
    }
    UNLOCK(&manager->lock);
}
