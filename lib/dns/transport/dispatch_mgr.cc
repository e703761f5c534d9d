// The dispatch manager: usable source ports, the blackhole, UDP buffer and
// object pools, the shared query-id table, statistics, logging, and the
// reading of the question an answer must repeat.
#include <dns/acl.h>
#include <dns/log.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/portset.h>
#include <omu/util.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "transport/dispatch_p.h"

// ---- Logging ----

omu_boolean_t dns__dispatch_wouldlog(int level) {
    return omu_log_wouldlog(dns_lctx, level);
}

// The message is expanded into the local buffer first and then passed as a single %s argument, so
// percent signs in the finished text are never read as conversions. The prefix format must take
// one pointer and one string, in that order. Text past 2047 characters is cut off.
static void vlog_prefixed(int level, const char *prefixfmt, const void *p, const char *fmt,
                          va_list ap) {
    char msgbuf[2048];
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_DISPATCH, DNS_LOGMODULE_DISPATCH, level, prefixfmt, p,
                  msgbuf);
}

void dns__dispatch_mgrlog(dns_dispatchmgr_t *mgr, int level, const char *fmt, ...) {
    // The level is tested before any formatting, so a disabled debug message costs only this
    // check.
    if (!dns__dispatch_wouldlog(level)) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_prefixed(level, "dispatchmgr %p: %s", mgr, fmt, ap);
    va_end(ap);
}

void dns__dispatch_log(dns_dispatch_t *disp, int level, const char *fmt, ...) {
    if (!dns__dispatch_wouldlog(level)) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_prefixed(level, "dispatch %p: %s", disp, fmt, ap);
    va_end(ap);
}

void dns__dispatch_requestlog(dns_dispatch_t *disp, dns_dispentry_t *resp, int level,
                              const char *fmt, ...) {
    if (!dns__dispatch_wouldlog(level)) return;
    char msgbuf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    va_end(ap);
    // The peer address is read only from an entry that passes its validity check. Any other
    // pointer is printed as a bare value and not followed, which lets a caller log about an entry
    // it does not vouch for.
    if (VALID_RESPONSE(resp)) {
        char peerbuf[256];
        omu_sockaddr_format(&resp->host, peerbuf, sizeof(peerbuf));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DISPATCH, DNS_LOGMODULE_DISPATCH, level,
                      "dispatch %p response %p %s: %s", static_cast<void *>(disp),
                      static_cast<void *>(resp), peerbuf, msgbuf);
    } else {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DISPATCH, DNS_LOGMODULE_DISPATCH, level,
                      "dispatch %p req/resp %p: %s", static_cast<void *>(disp),
                      static_cast<void *>(resp), msgbuf);
    }
}

void dns__dispatch_incstats(dns_dispatchmgr_t *mgr, omu_statscounter_t counter) {
    if (mgr->stats != nullptr) omu_stats_increment(mgr->stats, counter);
}

// ---- Manager life ----

static void destroy_mgr(dns_dispatchmgr_t **mgrp);

// True once shutdown has been asked for, no dispatch is on the list, and the event, entry and
// dispatch pools have nothing handed out. The list and state belong to the manager lock, so both
// callers hold it. UDP buffers and exclusive sockets are not part of this test.
static bool destroy_mgr_ok(dns_dispatchmgr_t *mgr) {
    dns__dispatch_mgrlog(mgr, OMU_LOG_DEBUG(90),
                         "destroy_mgr_ok: shuttingdown=%d, listnonempty=%d, epool=%d, rpool=%d, "
                         "dpool=%d",
                         (mgr->state & MGR_SHUTTINGDOWN) != 0, !OMU_LIST_EMPTY(mgr->list),
                         omu_mempool_getallocated(mgr->epool), omu_mempool_getallocated(mgr->rpool),
                         omu_mempool_getallocated(mgr->dpool));
    return (mgr->state & MGR_SHUTTINGDOWN) != 0 && OMU_LIST_EMPTY(mgr->list) &&
           omu_mempool_getallocated(mgr->epool) == 0 && omu_mempool_getallocated(mgr->rpool) == 0 &&
           omu_mempool_getallocated(mgr->dpool) == 0;
}

void dns__dispatchmgr_ref(dns_dispatchmgr_t *mgr) {
    // Relaxed order is enough for taking a reference, because the caller must already hold one
    // that keeps the manager alive.
    mgr->irefs.fetch_add(1, std::memory_order_relaxed);
}

void dns__dispatchmgr_unref(dns_dispatchmgr_t *mgr) {
    // Release order publishes this holder's writes and acquire order lets the last holder see
    // everyone else's before it tears the manager down. Unless the caller holds another reference,
    // it must not touch the manager after this call.
    unsigned int old = mgr->irefs.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(old > 0);
    if (old == 1) {
        // Nothing is left: no creator, no dispatch, no event, no entry.
        LOCK(&mgr->lock);
        bool ok = destroy_mgr_ok(mgr);
        UNLOCK(&mgr->lock);
        // The count reaching zero and the shutdown conditions must agree. A reference dropped once
        // too often, or an object still out of a pool, stops the program here instead of freeing
        // memory that is in use.
        INSIST(ok);
        destroy_mgr(&mgr);
    }
}

static omu_result_t make_pool(dns_dispatchmgr_t *mgr, size_t size, const char *name,
                              omu_mutex_t *lock, omu_mempool_t **poolp) {
    omu_result_t result = omu_mempool_create(mgr->mctx, size, poolp);
    if (result != OMU_R_SUCCESS) return OMU_R_NOMEMORY;
    omu_mempool_setname(*poolp, name);
    // Tying the lock to the pool makes each get and put take it, so users of these pools need no
    // lock of their own. The lock therefore has to be initialized before the pool and destroyed
    // after it.
    omu_mempool_associatelock(*poolp, lock);
    return OMU_R_SUCCESS;
}

omu_result_t dns_dispatchmgr_create(omu_mem_t *mctx, omu_entropy_t *entropy,
                                    dns_dispatchmgr_t **mgrp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(mgrp != nullptr && *mgrp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(dns_dispatchmgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *mgr = new (mem) dns_dispatchmgr_t();
    mgr->magic = 0;
    mgr->mctx = nullptr;
    omu_mem_attach(mctx, &mgr->mctx);

    omu_result_t result;
    // These are declared ahead of the first goto because C++ does not allow a jump past an
    // initialized variable into its scope. The null values also tell the code after the port setup
    // which sets were really created.
    omu_portset_t *v4 = nullptr, *v6 = nullptr;
    // Each step that fails jumps to the label that undoes only the steps before it. The labels run
    // in reverse order of construction, so a new step needs its own label at the matching place; a
    // failure of the third mutex, for example, destroys the second and then the first.
    if ((result = omu_mutex_init(&mgr->lock)) != OMU_R_SUCCESS) goto free_mgr;
    if ((result = omu_mutex_init(&mgr->ports_lock)) != OMU_R_SUCCESS) goto kill_lock;
    if ((result = omu_mutex_init(&mgr->buffer_lock)) != OMU_R_SUCCESS) goto kill_ports;
    if ((result = omu_mutex_init(&mgr->pool_lock)) != OMU_R_SUCCESS) goto kill_buffer;
    if ((result = omu_mutex_init(&mgr->epool_lock)) != OMU_R_SUCCESS) goto kill_pool;
    if ((result = omu_mutex_init(&mgr->rpool_lock)) != OMU_R_SUCCESS) goto kill_elock;

    if ((result = make_pool(mgr, sizeof(dns_dispatchevent_t), "dispmgr_epool", &mgr->epool_lock,
                            &mgr->epool)) != OMU_R_SUCCESS)
        goto kill_rlock;
    if ((result = make_pool(mgr, sizeof(dns_dispentry_t), "dispmgr_rpool", &mgr->rpool_lock,
                            &mgr->rpool)) != OMU_R_SUCCESS)
        goto kill_epool;
    if ((result = make_pool(mgr, sizeof(dns_dispatch_t), "dispmgr_dpool", &mgr->pool_lock,
                            &mgr->dpool)) != OMU_R_SUCCESS)
        goto kill_rpool;
    omu_mempool_setfreemax(mgr->epool, 1024);
    omu_mempool_setfreemax(mgr->rpool, 1024);
    omu_mempool_setfreemax(mgr->dpool, 1024);

    mgr->blackhole = nullptr;
    mgr->stats = nullptr;
    mgr->entropy = nullptr;
    mgr->state = 0;
    OMU_LIST_INIT(mgr->list);
    // This first reference is the creator's own, and dns_dispatchmgr_destroy gives it back.
    mgr->irefs.store(1, std::memory_order_relaxed);
    mgr->qid = nullptr;
    mgr->buffers = mgr->buffersize = mgr->maxbuffers = 0;
    mgr->bpool = mgr->spool = nullptr;
    mgr->v4ports = mgr->v6ports = nullptr;
    mgr->nv4ports = mgr->nv6ports = 0;
    // The magic has to be set before the ports are, since dns_dispatchmgr_setavailports refuses a
    // manager without it. If that step fails, the magic is cleared again before the unwinding.
    mgr->magic = DNS_DISPATCHMGR_MAGIC;

    result = omu_portset_create(mctx, &v4);
    if (result == OMU_R_SUCCESS) {
        result = omu_portset_create(mctx, &v6);
        if (result == OMU_R_SUCCESS) {
            // The default for both families is every port from 1024 up, 64512 in all, until a
            // caller sets another choice.
            omu_portset_addrange(v4, 1024, 65535);
            omu_portset_addrange(v6, 1024, 65535);
            result = dns_dispatchmgr_setavailports(mgr, v4, v6);
        }
    }
    // The sets served only as input: the manager keeps its own arrays of port numbers, so the sets
    // are destroyed on success as well as on failure.
    if (v4 != nullptr) omu_portset_destroy(mctx, &v4);
    if (v6 != nullptr) omu_portset_destroy(mctx, &v6);
    if (result != OMU_R_SUCCESS) {
        mgr->magic = 0;
        goto kill_dpool;
    }

    // Attached after the last step that can fail, so the unwinding below has no entropy reference
    // to give back.
    if (entropy != nullptr) omu_entropy_attach(entropy, &mgr->entropy);
    *mgrp = mgr;
    return OMU_R_SUCCESS;

kill_dpool:
    // No port arrays need freeing on this path, because dns_dispatchmgr_setavailports installs its
    // arrays only after everything in it has succeeded.
    omu_mempool_destroy(&mgr->dpool);
kill_rpool:
    omu_mempool_destroy(&mgr->rpool);
kill_epool:
    omu_mempool_destroy(&mgr->epool);
kill_rlock:
    DESTROYLOCK(&mgr->rpool_lock);
kill_elock:
    DESTROYLOCK(&mgr->epool_lock);
kill_pool:
    DESTROYLOCK(&mgr->pool_lock);
kill_buffer:
    DESTROYLOCK(&mgr->buffer_lock);
kill_ports:
    DESTROYLOCK(&mgr->ports_lock);
kill_lock:
    DESTROYLOCK(&mgr->lock);
free_mgr:
    mgr->~dns_dispatchmgr_t();
    omu_mem_putanddetach(&mctx, mem, sizeof(dns_dispatchmgr_t));
    return result;
}

// Gives up the creator's reference and marks the manager as shutting down. The memory goes away
// only when the last reference does, so dispatches, events and entries that still hold one may
// outlive this call.
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp) {
    REQUIRE(mgrp != nullptr && VALID_DISPATCHMGR(*mgrp));
    dns_dispatchmgr_t *mgr = *mgrp;
    *mgrp = nullptr;
    LOCK(&mgr->lock);
    mgr->state |= MGR_SHUTTINGDOWN;
    bool killit = destroy_mgr_ok(mgr);
    UNLOCK(&mgr->lock);
    // The result of the check is only logged; the reference count decides when teardown happens.
    // The log line must come before the reference is dropped, as the manager may be gone
    // afterwards.
    dns__dispatch_mgrlog(mgr, OMU_LOG_DEBUG(90), "destroy: killit=%d", killit);
    dns__dispatchmgr_unref(mgr);
}

static void destroy_mgr(dns_dispatchmgr_t **mgrp) {
    dns_dispatchmgr_t *mgr = *mgrp;
    *mgrp = nullptr;
    mgr->magic = 0;
    DESTROYLOCK(&mgr->lock);
    mgr->state = 0;
    // The pools go before the locks tied to them are destroyed further down.
    omu_mempool_destroy(&mgr->epool);
    omu_mempool_destroy(&mgr->rpool);
    omu_mempool_destroy(&mgr->dpool);
    if (mgr->bpool != nullptr) omu_mempool_destroy(&mgr->bpool);
    if (mgr->spool != nullptr) omu_mempool_destroy(&mgr->spool);
    DESTROYLOCK(&mgr->pool_lock);
    DESTROYLOCK(&mgr->epool_lock);
    DESTROYLOCK(&mgr->rpool_lock);
    if (mgr->entropy != nullptr) omu_entropy_detach(&mgr->entropy);
    if (mgr->qid != nullptr) dns__qid_destroy(mgr->mctx, &mgr->qid);
    DESTROYLOCK(&mgr->buffer_lock);
    DESTROYLOCK(&mgr->ports_lock);
    if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
    if (mgr->stats != nullptr) omu_stats_detach(&mgr->stats);
    if (mgr->v4ports != nullptr)
        omu_mem_put(mgr->mctx, mgr->v4ports, mgr->nv4ports * sizeof(in_port_t));
    if (mgr->v6ports != nullptr)
        omu_mem_put(mgr->mctx, mgr->v6ports, mgr->nv6ports * sizeof(in_port_t));
    // The context pointer is copied out because the destructor ends the life of the structure that
    // holds it, and the context is still needed to free the memory and drop the manager's
    // reference.
    omu_mem_t *mctx = mgr->mctx;
    mgr->~dns_dispatchmgr_t();
    omu_mem_putanddetach(&mctx, mgr, sizeof(dns_dispatchmgr_t));
}

// ---- Settings ----

void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    // Null clears the list: a configuration that drops its blackhole must
    // let the hosts it named be heard again.
    if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
    if (blackhole != nullptr) dns_acl_attach(blackhole, &mgr->blackhole);
}

dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    // The pointer is lent, with no reference taken for the caller, and is null when no blackhole
    // is set. Replacing the blackhole drops the manager's reference to it.
    return mgr->blackhole;
}

void dns_dispatchmgr_setblackportlist(dns_dispatchmgr_t *mgr, dns_portlist_t *portlist) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    (void)portlist;
}

dns_portlist_t *dns_dispatchmgr_getblackportlist(dns_dispatchmgr_t *mgr) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    return nullptr;
}

// Turns each port set into a plain array of port numbers in ascending order.
// dns__dispatch_randomport picks from it by index, and port_in depends on the order for its binary
// search. An empty set gives a null array with count zero, which means no port of that family is
// usable. On failure the old arrays stay in force.
omu_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, omu_portset_t *v4portset,
                                           omu_portset_t *v6portset) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    REQUIRE(v4portset != nullptr && v6portset != nullptr);
    unsigned int nv4 = omu_portset_nports(v4portset);
    unsigned int nv6 = omu_portset_nports(v6portset);
    in_port_t *v4 = nullptr, *v6 = nullptr;
    if (nv4 > 0) {
        v4 = static_cast<in_port_t *>(omu_mem_get(mgr->mctx, sizeof(in_port_t) * nv4));
        if (v4 == nullptr) return OMU_R_NOMEMORY;
    }
    if (nv6 > 0) {
        v6 = static_cast<in_port_t *>(omu_mem_get(mgr->mctx, sizeof(in_port_t) * nv6));
        if (v6 == nullptr) {
            if (v4 != nullptr) omu_mem_put(mgr->mctx, v4, sizeof(in_port_t) * nv4);
            return OMU_R_NOMEMORY;
        }
    }
    unsigned int i4 = 0, i6 = 0;
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
    // loop would never end.
    for (unsigned int p = 0; p <= 65535; p++) {
        in_port_t port = static_cast<in_port_t>(p);
        if (omu_portset_isset(v4portset, port)) {
            INSIST(i4 < nv4);
            v4[i4++] = port;
        }
        if (omu_portset_isset(v6portset, port)) {
            INSIST(i6 < nv6);
            v6[i6++] = port;
        }
    }
    // The arrays were sized from the counts taken above, so the sets must not change while they
    // are being walked.
    INSIST(i4 == nv4 && i6 == nv6);

    // Allocation and filling are done by now, so the lock covers only the swap. Each pointer
    // changes together with its count, which readers use as the bound and which later gives the
    // size to free.
    LOCK(&mgr->ports_lock);
    in_port_t *old4 = mgr->v4ports, *old6 = mgr->v6ports;
    unsigned int oldn4 = mgr->nv4ports, oldn6 = mgr->nv6ports;
    mgr->v4ports = v4;
    mgr->nv4ports = nv4;
    mgr->v6ports = v6;
    mgr->nv6ports = nv6;
    UNLOCK(&mgr->ports_lock);
    // Freeing outside the lock is sound because readers use the arrays only while holding it; once
    // the swap is done, none of them can still be looking at the old ones.
    if (old4 != nullptr) omu_mem_put(mgr->mctx, old4, sizeof(in_port_t) * oldn4);
    if (old6 != nullptr) omu_mem_put(mgr->mctx, old6, sizeof(in_port_t) * oldn6);
    return OMU_R_SUCCESS;
}

void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, omu_stats_t *stats) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    LOCK(&mgr->lock);
    // Statistics can be set once, and only before the first dispatch exists.
    // dns__dispatch_incstats reads the pointer without a lock and relies on it not changing under
    // running dispatches.
    REQUIRE(OMU_LIST_EMPTY(mgr->list));
    REQUIRE(mgr->stats == nullptr);
    omu_stats_attach(stats, &mgr->stats);
    UNLOCK(&mgr->lock);
}

// The first successful call builds the buffer pool, the exclusive-socket pool and the shared
// query-id table. Later calls can only raise limits: their buffer size, bucket count and increment
// are checked but otherwise ignored. The two pools are made or dropped together under the buffer
// lock, so a call that finds the buffer pool also finds the socket pool and returns early.
omu_result_t dns_dispatchmgr_setudp(dns_dispatchmgr_t *mgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    REQUIRE(buffersize >= 512 && buffersize < 65536);
    REQUIRE(maxbuffers > 0);
    REQUIRE(buckets < DNS_QID_MAXBUCKETS);
    REQUIRE(increment > buckets);

    if (maxbuffers < 8) maxbuffers = 8;

    omu_result_t result;
    LOCK(&mgr->buffer_lock);
    if (mgr->bpool != nullptr) {
        // With a limit of 20 in force, a call asking for 50 raises it to 50, while one asking for
        // 10 leaves it at 20.
        if (maxbuffers > mgr->maxbuffers) {
            omu_mempool_setmaxalloc(mgr->bpool, maxbuffers);
            omu_mempool_setfreemax(mgr->bpool, maxbuffers);
            mgr->maxbuffers = maxbuffers;
        }
    } else {
        result = omu_mempool_create(mgr->mctx, buffersize, &mgr->bpool);
        if (result != OMU_R_SUCCESS) {
            UNLOCK(&mgr->buffer_lock);
            return OMU_R_NOMEMORY;
        }
        omu_mempool_setname(mgr->bpool, "dispmgr_bpool");
        omu_mempool_setmaxalloc(mgr->bpool, maxbuffers);
        // Buffers taken back stay in the pool rather than going back to
        // the context on every answer; the buffer lock guards the pool.
        omu_mempool_setfreemax(mgr->bpool, maxbuffers);
    }

    if (mgr->spool != nullptr) {
        // Later calls only raise the exclusive-socket limit: lowering it
        // under a resolver that asked for more would fail its queries.
        unsigned int want = maxrequests > 4096 ? maxrequests : 4096;
        // A first call with 1000 requests sets the limit to 1000; a second call with the same 1000
        // wants 4096 and raises it to that, and a third with 5000 raises it to 5000.
        if (want > omu_mempool_getmaxalloc(mgr->spool)) omu_mempool_setmaxalloc(mgr->spool, want);
        UNLOCK(&mgr->buffer_lock);
        return OMU_R_SUCCESS;
    }

    result = omu_mempool_create(mgr->mctx, sizeof(dispsocket_t), &mgr->spool);
    if (result != OMU_R_SUCCESS) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    omu_mempool_setname(mgr->spool, "dispmgr_spool");
    omu_mempool_setmaxalloc(mgr->spool, maxrequests > 0 ? maxrequests : 1);
    // Unlike the buffer pool, whose users hold the buffer lock themselves, this pool takes its own
    // lock on each get and put.
    omu_mempool_associatelock(mgr->spool, &mgr->pool_lock);

    result = dns__qid_allocate(mgr, buckets, increment, &mgr->qid, true);
    if (result != OMU_R_SUCCESS) goto cleanup;

    // Recorded only when everything exists. The size is what dns__dispatch_freeudpbuffer compares
    // against, so it must stay the size the pool was created with.
    mgr->buffersize = buffersize;
    mgr->maxbuffers = maxbuffers;
    UNLOCK(&mgr->buffer_lock);
    return OMU_R_SUCCESS;

cleanup:
    omu_mempool_destroy(&mgr->bpool);
    if (mgr->spool != nullptr) omu_mempool_destroy(&mgr->spool);
    UNLOCK(&mgr->buffer_lock);
    return result;
}

// ---- Ports ----

static bool port_in(const in_port_t *ports, unsigned int n, in_port_t port) {
    if (ports == nullptr) return false;
    unsigned int lo = 0, hi = n;
    while (lo < hi) {
        unsigned int mid = lo + (hi - lo) / 2;
        if (ports[mid] == port) return true;
        if (ports[mid] < port)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

omu_boolean_t dns__dispatch_portavailable(dns_dispatchmgr_t *mgr, omu_socket_t *sock,
                                          const omu_sockaddr_t *addr) {
    REQUIRE(sock != nullptr || addr != nullptr);
    omu_sockaddr_t sockaddr;
    if (sock != nullptr) {
        // When a socket is given, the address it is really bound to replaces the one passed in. If
        // that address cannot be read, the port counts as not available.
        if (omu_socket_getsockname(sock, &sockaddr) != OMU_R_SUCCESS) return false;
        addr = &sockaddr;
    }
    in_port_t port = omu_sockaddr_getport(addr);
    LOCK(&mgr->ports_lock);
    bool ok = omu_sockaddr_pf(addr) == AF_INET ? port_in(mgr->v4ports, mgr->nv4ports, port)
                                               : port_in(mgr->v6ports, mgr->nv6ports, port);
    UNLOCK(&mgr->ports_lock);
    return ok;
}

omu_result_t dns__dispatch_randomport(dns_dispatchmgr_t *mgr, int pf, in_port_t *portp) {
    LOCK(&mgr->ports_lock);
    const in_port_t *ports = pf == AF_INET ? mgr->v4ports : mgr->v6ports;
    unsigned int n = pf == AF_INET ? mgr->nv4ports : mgr->nv6ports;
    // With no usable port the caller's variable is left untouched.
    if (n == 0) {
        UNLOCK(&mgr->ports_lock);
        return OMU_R_ADDRNOTAVAIL;
    }
    // A set of all 65536 ports does not fit the 16-bit bound: the low
    // 16 bits of a draw are then uniform on their own.
    unsigned int idx =
        n > 65535 ? dispatch_random() : dispatch_uniformrandom(static_cast<uint16_t>(n));
    *portp = ports[idx];
    UNLOCK(&mgr->ports_lock);
    return OMU_R_SUCCESS;
}

// ---- UDP buffers ----

void *dns__dispatch_allocbuffer(dns_dispatchmgr_t *mgr) {
    LOCK(&mgr->buffer_lock);
    // Null is returned both before dns_dispatchmgr_setudp has made a pool and when the pool has
    // nothing to give. Only a buffer really handed out is counted, which keeps the count equal to
    // the puts still owed.
    void *buf = mgr->bpool != nullptr ? omu_mempool_get(mgr->bpool) : nullptr;
    if (buf != nullptr) mgr->buffers++;
    UNLOCK(&mgr->buffer_lock);
    return buf;
}

void dns__dispatch_freeudpbuffer(dns_dispatchmgr_t *mgr, void *buf, unsigned int len) {
    REQUIRE(buf != nullptr && len != 0);
    LOCK(&mgr->buffer_lock);
    INSIST(mgr->buffers > 0);
    // The pool holds buffers of one size, so another length means that the buffer did not come
    // from here.
    INSIST(len == mgr->buffersize);
    mgr->buffers--;
    omu_mempool_put(mgr->bpool, buf);
    UNLOCK(&mgr->buffer_lock);
}

bool dns__dispatch_buffersout(dns_dispatchmgr_t *mgr) {
    LOCK(&mgr->buffer_lock);
    // Before dns_dispatchmgr_setudp has run, both numbers are zero and the answer is true. The
    // answer is a snapshot that may be out of date as soon as the lock is released.
    bool out = mgr->buffers >= mgr->maxbuffers;
    UNLOCK(&mgr->buffer_lock);
    return out;
}

// ---- The query-id table ----

omu_result_t dns__qid_allocate(dns_dispatchmgr_t *mgr, unsigned int buckets, unsigned int increment,
                               dns_qid_t **qidp, bool shared) {
    REQUIRE(VALID_DISPATCHMGR(mgr));
    REQUIRE(buckets > 0 && buckets < DNS_QID_MAXBUCKETS);
    REQUIRE(increment > buckets);
    REQUIRE(qidp != nullptr && *qidp == nullptr);

    auto *qid = static_cast<dns_qid_t *>(omu_mem_get(mgr->mctx, sizeof(dns_qid_t)));
    if (qid == nullptr) return OMU_R_NOMEMORY;
    // Zeroing comes first so that the failure path can tell from the null pointers which arrays
    // were obtained.
    memset(qid, 0, sizeof(*qid));
    // A shared table spreads its locking over several mutexes and also indexes sockets; a private
    // one has a single mutex and no socket table.
    qid->nlocks = shared ? DNS_QID_STRIPES : 1;
    qid->qid_table = static_cast<decltype(qid->qid_table)>(
        omu_mem_get(mgr->mctx, buckets * sizeof(*qid->qid_table)));
    if (qid->qid_table == nullptr) goto fail;
    if (shared) {
        qid->sock_table = static_cast<decltype(qid->sock_table)>(
            omu_mem_get(mgr->mctx, buckets * sizeof(*qid->sock_table)));
        if (qid->sock_table == nullptr) goto fail;
    }
    qid->locks =
        static_cast<omu_mutex_t *>(omu_mem_get(mgr->mctx, qid->nlocks * sizeof(omu_mutex_t)));
    if (qid->locks == nullptr) goto fail;
    for (unsigned int i = 0; i < qid->nlocks; i++) {
        omu_result_t result = omu_mutex_init(&qid->locks[i]);
        // At this point i is the mutex that failed, and the loop below destroys only those before
        // it: a failure at 3 destroys 2, 1 and 0. This path frees everything itself and returns
        // the mutex error, where the shared failure path reports lack of memory.
        if (result != OMU_R_SUCCESS) {
            while (i-- > 0) DESTROYLOCK(&qid->locks[i]);
            omu_mem_put(mgr->mctx, qid->locks, qid->nlocks * sizeof(omu_mutex_t));
            qid->locks = nullptr;
            if (qid->sock_table != nullptr)
                omu_mem_put(mgr->mctx, qid->sock_table, buckets * sizeof(*qid->sock_table));
            omu_mem_put(mgr->mctx, qid->qid_table, buckets * sizeof(*qid->qid_table));
            omu_mem_put(mgr->mctx, qid, sizeof(*qid));
            return result;
        }
    }
    for (unsigned int i = 0; i < buckets; i++) {
        OMU_LIST_INIT(qid->qid_table[i]);
        if (qid->sock_table != nullptr) OMU_LIST_INIT(qid->sock_table[i]);
    }
    omu_random_buf(qid->hashkey, sizeof(qid->hashkey));
    qid->qid_nbuckets = buckets;
    qid->qid_increment = increment;
    qid->magic = DNS_QID_MAGIC;
    *qidp = qid;
    return OMU_R_SUCCESS;

fail:
    if (qid->sock_table != nullptr)
        omu_mem_put(mgr->mctx, qid->sock_table, buckets * sizeof(*qid->sock_table));
    if (qid->qid_table != nullptr)
        omu_mem_put(mgr->mctx, qid->qid_table, buckets * sizeof(*qid->qid_table));
    omu_mem_put(mgr->mctx, qid, sizeof(*qid));
    return OMU_R_NOMEMORY;
}

// Frees the table but not what is linked into it, so entries and sockets must be gone already. The
// context must be the one it was allocated from, since sizes are worked out again from the stored
// bucket and lock counts.
void dns__qid_destroy(omu_mem_t *mctx, dns_qid_t **qidp) {
    REQUIRE(qidp != nullptr && VALID_QID(*qidp));
    dns_qid_t *qid = *qidp;
    *qidp = nullptr;
    qid->magic = 0;
    omu_mem_put(mctx, qid->qid_table, qid->qid_nbuckets * sizeof(*qid->qid_table));
    if (qid->sock_table != nullptr)
        omu_mem_put(mctx, qid->sock_table, qid->qid_nbuckets * sizeof(*qid->sock_table));
    for (unsigned int i = 0; i < qid->nlocks; i++) DESTROYLOCK(&qid->locks[i]);
    omu_mem_put(mctx, qid->locks, qid->nlocks * sizeof(omu_mutex_t));
    omu_mem_put(mctx, qid, sizeof(*qid));
}

// A keyed hash of the peer's address bytes (an IPv4-mapped address as its
// IPv4 part), stable for the table's life. The table draws its own key so
// that it needs no process-wide hash set up first, and so that nobody can
// aim many peers at one bucket.
static uint32_t addr_hash(const dns_qid_t *qid, const omu_sockaddr_t *sa) {
    const unsigned char *p;
    unsigned int n;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (sa->type.sa.sa_family == AF_INET6) {
        p = reinterpret_cast<const unsigned char *>(&sa->type.sin6.sin6_addr);
        n = 16;
        if (memcmp(p, mapped, 12) == 0) {
            p += 12;
            n = 4;
        }
    } else {
        p = reinterpret_cast<const unsigned char *>(&sa->type.sin.sin_addr);
        n = 4;
    }
    uint64_t h = qid->hashkey[0];
    // Multiplying after each byte makes the result depend on the order of the bytes as well as
    // their values. The shifts that follow carry high bits downwards, which matters because only
    // the low 32 bits are returned.
    for (unsigned int i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    h ^= qid->hashkey[1];
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

unsigned int dns__qid_hash(dns_qid_t *qid, const omu_sockaddr_t *dest, dns_messageid_t id,
                           in_port_t port) {
    uint32_t h = addr_hash(qid, dest);
    // The id fills the upper half and the port the lower, so neither overlaps the other: id 0x1234
    // with port 5300 (0x14b4) gives 0x123414b4. The peer's own port is not hashed, so peers that
    // differ only in that share a bucket and are left to the search to compare.
    h ^= (static_cast<uint32_t>(id) << 16) | port;
    unsigned int bucket = h % qid->qid_nbuckets;
    INSIST(bucket < qid->qid_nbuckets);
    return bucket;
}

dns_dispentry_t *dns__qid_entrysearch(dns_qid_t *qid, const omu_sockaddr_t *dest,
                                      dns_messageid_t id, in_port_t port, unsigned int bucket) {
    // The bucket must come from dns__qid_hash with the same address, id and port, or an existing
    // entry is missed. No lock is taken here; the caller has to hold the one that guards the
    // bucket.
    REQUIRE(bucket < qid->qid_nbuckets);
    for (dns_dispentry_t *e = OMU_LIST_HEAD(qid->qid_table[bucket]); e != nullptr;
         e = OMU_LIST_NEXT(e, link)) {
        if (e->id == id && omu_sockaddr_equal(dest, &e->host) && e->port == port) return e;
    }
    return nullptr;
}

dispsocket_t *dns__qid_socketsearch(dns_qid_t *qid, const omu_sockaddr_t *dest, in_port_t port,
                                    unsigned int bucket) {
    REQUIRE(bucket < qid->qid_nbuckets);
    // Only a shared table has a socket index, so a private one simply has no match.
    if (qid->sock_table == nullptr) return nullptr;
    for (dispsocket_t *s = OMU_LIST_HEAD(qid->sock_table[bucket]); s != nullptr;
         s = OMU_LIST_NEXT(s, blink)) {
        // A socket without a port entry is passed over, as there is no port to compare.
        if (s->portentry != nullptr && s->portentry->port == port &&
            omu_sockaddr_equal(dest, &s->host))
            return s;
    }
    return nullptr;
}

// ---- Questions ----
// The question is read by hand: the first name of a message cannot be
// compressed (nothing precedes it to point at), so a pointer there is bad
// input, and every length is checked before it is used.

omu_result_t dns__dispatch_readquestion(const unsigned char *msg, unsigned int len,
                                        dispquestion *q) {
    // Cleared before anything can fail, so a caller that reuses the structure never sees an
    // earlier question as present. After an error the other fields may be partly filled and must
    // not be used.
    q->present = false;
    if (len < 12) return OMU_R_UNEXPECTEDEND;
    // The opcode sits below the top bit of the third byte, which marks a response: 0x28 and 0xa8
    // both give 5.
    q->opcode = static_cast<uint8_t>((msg[2] >> 3) & 0x0f);
    q->qdcount = static_cast<uint16_t>((msg[4] << 8) | msg[5]);
    // An empty question section counts as success with nothing present, which lets
    // dns__dispatch_questionmatches tell it from a malformed message.
    if (q->qdcount == 0) return OMU_R_SUCCESS;
    unsigned int off = 12, namelen = 0;
    for (;;) {
        if (off >= len) return OMU_R_UNEXPECTEDEND;
        unsigned int l = msg[off];
        // A compression pointer has its two top bits set and so reads as 192 or more, which this
        // test rejects along with the reserved label types.
        if (l > 63) return OMU_R_FAILURE;
        if (off + 1 + l > len) return OMU_R_UNEXPECTEDEND;
        if (namelen + 1 + l > sizeof(q->name)) return OMU_R_FAILURE;
        // The name is kept in wire form, length bytes included, so label boundaries take part in
        // the comparison. The closing zero is stored too: the name a.nl takes 6 bytes and the root
        // takes 1.
        q->name[namelen++] = static_cast<unsigned char>(l);
        for (unsigned int i = 0; i < l; i++) {
            unsigned char c = msg[off + 1 + i];
            // Letter case does not count in DNS names, so both sides are folded to lower case and
            // can then be compared byte by byte. Only ASCII letters change; other bytes are kept
            // as they are.
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
            q->name[namelen++] = c;
        }
        off += 1 + l;
        if (l == 0) break;
    }
    // Type and class need four more bytes. For a.nl the name ends at offset 18, so the message
    // must be at least 22 bytes long. Only the first question is read, whatever the count says.
    if (off + 4 > len) return OMU_R_UNEXPECTEDEND;
    q->namelen = static_cast<uint16_t>(namelen);
    q->qtype = static_cast<uint16_t>((msg[off] << 8) | msg[off + 1]);
    q->qclass = static_cast<uint16_t>((msg[off + 2] << 8) | msg[off + 3]);
    q->present = true;
    return OMU_R_SUCCESS;
}

bool dns__dispatch_questionmatches(const dispquestion *q, const unsigned char *msg,
                                   unsigned int len) {
    // With no question recorded for the query there is nothing to hold the answer to, so it is
    // accepted.
    if (!q->present) return true;
    dispquestion got;
    if (dns__dispatch_readquestion(msg, len, &got) != OMU_R_SUCCESS) return false;
    if (!got.present) {
        // A server that could not parse the query may answer FORMERR
        // without repeating the question; an UPDATE answer may leave out
        // every section, the zone section included (RFC 2136, 3.8), as our
        // own primaries' answers do; but only an UPDATE's answer: a query
        // is never answered by a question-less "UPDATE" reply.
        unsigned int opcode = (msg[2] >> 3) & 0x0f;
        return got.qdcount == 0 &&
               ((msg[3] & 0x0f) == 1 || (opcode == 5 && q->opcode == 5));
    }
    // The lengths are compared before the bytes, so memcmp covers only the part of both names that
    // was filled in, and a name that is merely the start of another does not match.
    return got.qdcount == q->qdcount && got.qtype == q->qtype && got.qclass == q->qclass &&
           got.namelen == q->namelen && memcmp(got.name, q->name, q->namelen) == 0;
}
