// The resolver object: creation with its buckets ("res0" ...), references,
// freezing, the two-step shutdown and its events, alternates, the plain
// accessors and the statistics counters' names.
#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/rbt.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/socket.h>
#include <omu/stats.h>

#include <cstdio>

#include "resolver/resolver_p.h"
#include "resolver/validator_p.h"

// Builds a resolver, counts the references to it and tears it down after its buckets have run
// empty. Each bucket has its own lock, task, memory context and list of fetch contexts, and
// activebuckets counts the buckets not yet found empty during shutdown. dns_resolver_shutdown
// marks the buckets, and res__empty_bucket reports later the ones that still had contexts; at zero
// the waiting events are sent. The last reference may be dropped only after that, and doing so
// runs destroy. Separately, res__spill_grow raises the clients-per-query limit and a timer lowers
// it again.
void res__trace(dns_resolver_t *res, const char *label) {
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) return;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                  "res %p: %s", static_cast<void *>(res), label);
}

namespace {

// Undoes one complete bucket.
void bucket_destroy(fctxbucket_t *b) {
    // nspare is a count, so it is lowered first and then serves as the index of the last pair.
    // With nspare at 2 the loop frees the pairs at 1 and 0. Both message arrays share this one
    // count and must be filled in step.
    while (b->nspare > 0) {
        b->nspare--;
        dns_message_destroy(&b->spare_qmsg[b->nspare]);
        dns_message_destroy(&b->spare_rmsg[b->nspare]);
    }
    // The spare queries are returned to the bucket's own memory context, so this has to happen
    // before that context is detached below.
    while (b->nsparequeries > 0) {
        b->nsparequeries--;
        omu_mem_put(b->mctx, b->spare_queries[b->nsparequeries], sizeof(resquery_t));
    }
    omu_mem_detach(&b->mctx);
    DESTROYLOCK(&b->lock);
    omu__task_shutdown(b->task);
    omu__task_detach(&b->task);
}

// Makes bucket i whole or leaves nothing behind: each failure path undoes the steps already taken.
// The caller depends on this, because its cleanup runs bucket_destroy only on the buckets counted
// in `made`. The fields are set one by one since the bucket array comes as raw memory.
omu_result_t bucket_create(dns_resolver_t *res, unsigned int i) {
    fctxbucket_t *b = &res->buckets[i];
    b->task = nullptr;
    b->mctx = nullptr;
    b->nspare = 0;
    b->nsparequeries = 0;
    omu_result_t result = omu_mutex_init(&b->lock);
    if (result != OMU_R_SUCCESS) return result;
    result = omu__task_create(res->taskmgr, 0, &b->task);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&b->lock);
        return result;
    }
    result = omu_mem_create(0, 0, &b->mctx);
    if (result != OMU_R_SUCCESS) {
        omu__task_detach(&b->task);
        DESTROYLOCK(&b->lock);
        return result;
    }
    // Sixteen bytes hold the longest name: "res", up to ten digits for a 32-bit index and the
    // terminating zero make 14.
    char name[16];
    snprintf(name, sizeof(name), "res%u", i);
    omu__task_setname(b->task, name, res);
    omu_mem_setname(b->mctx, name, nullptr);
    OMU_LIST_INIT(b->fctxs);
    for (auto &chain : b->hash) OMU_LIST_INIT(chain);
    b->exiting = false;
    return OMU_R_SUCCESS;
}

// With res->lock held.
void send_shutdown_events(dns_resolver_t *res) {
    // While an event waits in the list, its ev_sender holds the task to notify, with the reference
    // taken in dns_resolver_whenshutdown. The task is read out before the field is overwritten
    // with the resolver, which is what the receiver sees. Sending then gives up that reference.
    // Unlinking each event first means none is sent twice.
    while (omu_event_t *event = OMU_LIST_HEAD(res->whenshutdown)) {
        OMU_LIST_UNLINK(res->whenshutdown, event, ev_link);
        auto *task = static_cast<omu_task_t *>(event->ev_sender);
        event->ev_sender = res;
        omu__task_sendanddetach(&task, &event);
    }
}

// Runs once, from the detach that brought the reference count to zero, and without the resolver
// lock, which it destroys. By then no fetch context may be left, neither in the nfctx count nor in
// a bucket's list.
void destroy(dns_resolver_t *res) {
    REQUIRE(res->references == 0);
    REQUIRE(!res->priming);
    REQUIRE(res->primefetch == nullptr);
    res__trace(res, "destroy");
    INSIST(res->nfctx == 0);
    DESTROYLOCK(&res->primelock);
    DESTROYLOCK(&res->nlock);
    DESTROYLOCK(&res->lock);
    for (unsigned int i = 0; i < res->nbuckets; i++) {
        INSIST(OMU_LIST_EMPTY(res->buckets[i].fctxs));
        bucket_destroy(&res->buckets[i]);
    }
    omu_mem_put(res->mctx, res->buckets, res->nbuckets * sizeof(fctxbucket_t));
    if (res->dispatchv4 != nullptr) dns_dispatch_detach(&res->dispatchv4);
    if (res->dispatchv6 != nullptr) dns_dispatch_detach(&res->dispatchv6);
    // An alternate given by name owns a copy of that name, made in dns_resolver_addalternate, and
    // it has to be freed before the entry itself. An alternate given by address owns nothing more.
    while (alternate_t *a = OMU_LIST_HEAD(res->alternates)) {
        OMU_LIST_UNLINK(res->alternates, a, link);
        if (!a->isaddress) dns_name_free(&a->_u._n.name, res->mctx);
        omu_mem_put(res->mctx, a, sizeof(*a));
    }
    // This call and dns_resolver_resetmustbesecure check the resolver's magic, so the magic may be
    // cleared only after both have run.
    dns_resolver_reset_algorithms(res);
    res__badcache_destroy(res);
    dns_resolver_resetmustbesecure(res);
    omu__timer_detach(&res->spillattimer);
    val__keycache_detach();
    res->magic = 0;
    res->~dns_resolver();
    omu_mem_put(res->mctx, res, sizeof(*res));
}

}  // namespace

// Creates a resolver with one reference, held by the caller through *resp, and ntasks buckets. At
// least one of the two dispatches must be given. On failure *resp stays null and the steps already
// done are undone in reverse order.
omu_result_t dns_resolver_create(dns_view_t *view, omu_taskmgr_t *taskmgr, unsigned int ntasks,
                                 omu_socketmgr_t *socketmgr, omu_timermgr_t *timermgr,
                                 unsigned int options, dns_dispatchmgr_t *dispatchmgr,
                                 dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6,
                                 dns_resolver_t **resp) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(ntasks > 0);
    REQUIRE(resp != nullptr && *resp == nullptr);
    REQUIRE(dispatchmgr != nullptr);
    REQUIRE(dispatchv4 != nullptr || dispatchv6 != nullptr);

    void *mem = omu_mem_get(view->mctx, sizeof(dns_resolver_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *res = new (mem) dns_resolver_t{};
    res->mctx = view->mctx;
    res->rdclass = view->rdclass;
    res->socketmgr = socketmgr;
    res->timermgr = timermgr;
    res->taskmgr = taskmgr;
    res->dispatchmgr = dispatchmgr;
    // The view and its memory context are stored as they are, with no reference taken here, so
    // both must outlive the resolver.
    res->view = view;
    res->options = options;
    res->lame_ttl = 0;
    OMU_LIST_INIT(res->alternates);
    OMU_LIST_INIT(res->addrwaits);
    res->udpsize = RES_UDPSIZE_DEFAULT;
    res->spillatmax = RES_SPILLATMAX_DEFAULT;
    res->spillatmin = RES_SPILLAT_DEFAULT;
    res->spillat = RES_SPILLAT_DEFAULT;
    res->references = 1;
    OMU_LIST_INIT(res->whenshutdown);
    res->nbuckets = ntasks;
    // Starts at the full number of buckets. Shutdown takes away the empty ones and
    // res__empty_bucket the others, so each bucket is counted down once.
    res->activebuckets = ntasks;

    omu_result_t result = OMU_R_SUCCESS;
    unsigned int made = 0;
    res->buckets =
        static_cast<fctxbucket_t *>(omu_mem_get(res->mctx, ntasks * sizeof(fctxbucket_t)));
    if (res->buckets == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup_res;
    }
    // After a failure `made` is the index of the bucket that failed, and so also the number of
    // complete ones. If bucket 3 fails, buckets 0 to 2 are destroyed.
    for (made = 0; made < ntasks; made++) {
        result = bucket_create(res, made);
        if (result != OMU_R_SUCCESS) goto cleanup_buckets;
    }
    if (dispatchv4 != nullptr) {
        dns_dispatch_attach(dispatchv4, &res->dispatchv4);
        // The exclusive flag is remembered because dns_resolver_shutdown cancels socket operations
        // only on a dispatch that is not exclusive.
        res->exclusivev4 = (dns_dispatch_getattributes(dispatchv4) & DNS_DISPATTR_EXCLUSIVE) != 0;
    }
    if (dispatchv6 != nullptr) {
        dns_dispatch_attach(dispatchv6, &res->dispatchv6);
        res->exclusivev6 = (dns_dispatch_getattributes(dispatchv6) & DNS_DISPATTR_EXCLUSIVE) != 0;
    }
    result = omu_mutex_init(&res->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_dispatches;
    result = omu_mutex_init(&res->nlock);
    if (result != OMU_R_SUCCESS) goto cleanup_lock;
    result = omu_mutex_init(&res->primelock);
    if (result != OMU_R_SUCCESS) goto cleanup_nlock;
    {
        // The timer is created inactive and is first started by res__spill_grow. The local task
        // reference is dropped whether or not the timer could be made, so it must come before the
        // result is tested.
        omu_task_t *task = nullptr;
        result = omu__task_create(taskmgr, 0, &task);
        if (result != OMU_R_SUCCESS) goto cleanup_primelock;
        omu__task_setname(task, "resspill", res);
        result = omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr, task,
                                   res__spillattimer_countdown, res, &res->spillattimer);
        omu__task_detach(&task);
        if (result != OMU_R_SUCCESS) goto cleanup_primelock;
    }
    val__keycache_attach();
    // The magic is set last, when nothing can fail any more. The public functions check it, so
    // they accept only a completed resolver.
    res->magic = RES_MAGIC;
    *resp = res;
    res__trace(res, "create");
    return OMU_R_SUCCESS;

// The labels fall through from the latest step to the earliest. A new step in the creation needs
// its label at the matching place here, or a later failure would leak it or undo something never
// done.
cleanup_primelock:
    DESTROYLOCK(&res->primelock);
cleanup_nlock:
    DESTROYLOCK(&res->nlock);
cleanup_lock:
    DESTROYLOCK(&res->lock);
cleanup_dispatches:
    if (res->dispatchv4 != nullptr) dns_dispatch_detach(&res->dispatchv4);
    if (res->dispatchv6 != nullptr) dns_dispatch_detach(&res->dispatchv6);
cleanup_buckets:
    // bucket_create undid its own partial steps; `made` buckets are whole.
    for (unsigned int i = 0; i < made; i++) bucket_destroy(&res->buckets[i]);
    omu_mem_put(res->mctx, res->buckets, ntasks * sizeof(fctxbucket_t));
cleanup_res:
    res->~dns_resolver();
    omu_mem_put(view->mctx, res, sizeof(*res));
    return result;
}

// After this dns_resolver_addalternate refuses to run. Freezing is one-way and may be done only
// once.
void dns_resolver_freeze(dns_resolver_t *res) {
    REQUIRE(VALID_RESOLVER(res));
    REQUIRE(!res->frozen);
    res->frozen = true;
}

// A new reference may be taken only before shutdown has begun, and the check is made under the
// same lock that sets `exiting`.
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp) {
    REQUIRE(VALID_RESOLVER(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    res__trace(source, "attach");
    LOCK(&source->lock);
    REQUIRE(!source->exiting);
    INSIST(source->references > 0);
    source->references++;
    // Catches the counter wrapping round to zero.
    INSIST(source->references != 0);
    UNLOCK(&source->lock);
    *targetp = source;
}

// Drops the caller's reference and clears its pointer. Whoever drops the last one must have seen
// the shutdown finished first: the resolver must be exiting with no active bucket, otherwise the
// INSIST stops the program.
void dns_resolver_detach(dns_resolver_t **resp) {
    REQUIRE(resp != nullptr && VALID_RESOLVER(*resp));
    dns_resolver_t *res = *resp;
    *resp = nullptr;
    res__trace(res, "detach");
    LOCK(&res->lock);
    INSIST(res->references > 0);
    bool last = --res->references == 0;
    if (last) {
        INSIST(res->exiting && res->activebuckets == 0);
    }
    UNLOCK(&res->lock);
    // destroy does away with res->lock, so it runs after the unlock. If this was not the last
    // reference, another thread may already have destroyed the resolver, so res is not touched
    // again.
    if (last) destroy(res);
}

// Takes over the event and clears the caller's pointer. If shutdown is already complete the event
// is sent at once; otherwise it waits for send_shutdown_events. Both the test and the append are
// made under the lock, so an event cannot slip in behind the final sending.
void dns_resolver_whenshutdown(dns_resolver_t *res, omu_task_t *task, omu_event_t **eventp) {
    REQUIRE(VALID_RESOLVER(res));
    REQUIRE(eventp != nullptr && *eventp != nullptr);
    omu_event_t *event = *eventp;
    *eventp = nullptr;
    LOCK(&res->lock);
    if (res->exiting && res->activebuckets == 0) {
        event->ev_sender = res;
        omu__task_send(task, &event);
    } else {
        // A reference of its own keeps the task alive while the event waits, perhaps long after
        // the caller has let go of the task.
        omu_task_t *clone = nullptr;
        omu__task_attach(task, &clone);
        event->ev_sender = clone;
        OMU_LIST_APPEND(res->whenshutdown, event, ev_link);
    }
    UNLOCK(&res->lock);
}

// Starts the shutdown and returns without waiting for the fetch contexts to end. A second call
// finds `exiting` set and does nothing. The resolver lock is held throughout and each bucket lock
// is taken inside it, which fixes the lock order for other code.
void dns_resolver_shutdown(dns_resolver_t *res) {
    REQUIRE(VALID_RESOLVER(res));
    res__trace(res, "shutdown");
    LOCK(&res->lock);
    if (!res->exiting) {
        res__trace(res, "exiting");
        res->exiting = true;
        for (unsigned int i = 0; i < res->nbuckets; i++) {
            fctxbucket_t *b = &res->buckets[i];
            LOCK(&b->lock);
            for (fetchctx_t *fctx = OMU_LIST_HEAD(b->fctxs); fctx != nullptr;
                 fctx = OMU_LIST_NEXT(fctx, link))
                fctx__shutdown(fctx);
            if (res->dispatchv4 != nullptr && !res->exclusivev4)
                omu__socket_cancel(dns_dispatch_getsocket(res->dispatchv4), b->task,
                                   OMU_SOCKET_CANCEL_ALL);
            if (res->dispatchv6 != nullptr && !res->exclusivev6)
                omu__socket_cancel(dns_dispatch_getsocket(res->dispatchv6), b->task,
                                   OMU_SOCKET_CANCEL_ALL);
            b->exiting = true;
            // A bucket with no contexts will have nobody to report it empty later, so it is
            // counted off here. The others are counted off through res__empty_bucket.
            if (OMU_LIST_EMPTY(b->fctxs)) {
                INSIST(res->activebuckets > 0);
                res->activebuckets--;
            }
            UNLOCK(&b->lock);
        }
        // If all the buckets were idle, the shutdown is complete already and no later call would
        // send the events.
        if (res->activebuckets == 0) send_shutdown_events(res);
        // The countdown insists that the resolver is not exiting, so its timer is stopped in the
        // same locked section that sets the flag.
        omu_result_t result =
            omu__timer_reset(res->spillattimer, omu_timertype_inactive, nullptr, nullptr, true);
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
    }
    UNLOCK(&res->lock);
}

// Reports that one bucket has run empty during shutdown, and must be called once for each bucket
// that shutdown did not count off itself. It takes the resolver lock, so the caller must not hold
// a bucket lock. The last such call sends the waiting events.
void res__empty_bucket(dns_resolver_t *res) {
    res__trace(res, "empty_bucket");
    LOCK(&res->lock);
    INSIST(res->activebuckets > 0);
    res->activebuckets--;
    if (res->activebuckets == 0) send_shutdown_events(res);
    UNLOCK(&res->lock);
}

// Adds either an address or a name with a port, exactly one of the two; the port is ignored for an
// address. The list is changed without a lock, which is why this belongs to the time before
// dns_resolver_freeze.
omu_result_t dns_resolver_addalternate(dns_resolver_t *resolver, const omu_sockaddr_t *alt,
                                       const dns_name_t *name, omu_uint16_t port) {
    REQUIRE(VALID_RESOLVER(resolver));
    REQUIRE(!resolver->frozen);
    REQUIRE((alt == nullptr) != (name == nullptr));
    auto *a = static_cast<alternate_t *>(omu_mem_get(resolver->mctx, sizeof(alternate_t)));
    if (a == nullptr) return OMU_R_NOMEMORY;
    memset(a, 0, sizeof(*a));
    if (alt != nullptr) {
        a->isaddress = true;
        a->_u.addr = *alt;
    } else {
        a->isaddress = false;
        dns_name_init(&a->_u._n.name, nullptr);
        // The entry gets its own copy of the name, so the caller keeps its name. If the copy
        // fails, the entry is not yet in the list and only its block has to be returned.
        omu_result_t result = dns_name_dup(name, resolver->mctx, &a->_u._n.name);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(resolver->mctx, a, sizeof(*a));
            return result;
        }
        a->_u._n.port = port;
    }
    OMU_LINK_INIT(a, link);
    OMU_LIST_APPEND(resolver->alternates, a, link);
    return OMU_R_SUCCESS;
}

// ---- Accessors ----

dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->dispatchmgr;
}

dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->dispatchv4;
}

dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->dispatchv6;
}

omu_socketmgr_t *dns_resolver_socketmgr(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->socketmgr;
}

omu_taskmgr_t *dns_resolver_taskmgr(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->taskmgr;
}

omu_uint32_t dns_resolver_getlamettl(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->lame_ttl;
}

void dns_resolver_setlamettl(dns_resolver_t *resolver, omu_uint32_t lame_ttl) {
    REQUIRE(VALID_RESOLVER(resolver));
    resolver->lame_ttl = lame_ttl;
}

omu_uint16_t dns_resolver_getudpsize(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->udpsize;
}

void dns_resolver_setudpsize(dns_resolver_t *resolver, omu_uint16_t udpsize) {
    REQUIRE(VALID_RESOLVER(resolver));
    resolver->udpsize = udpsize;
}

omu_boolean_t dns_resolver_getzeronosoattl(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->zero_no_soa_ttl;
}

void dns_resolver_setzeronosoattl(dns_resolver_t *resolver, omu_boolean_t state) {
    REQUIRE(VALID_RESOLVER(resolver));
    resolver->zero_no_soa_ttl = state;
}

unsigned int dns_resolver_getoptions(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    return resolver->options;
}

// The count has its own lock, apart from the resolver's. The number may be out of date as soon as
// it is returned.
unsigned int dns_resolver_nrunning(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    LOCK(&resolver->nlock);
    unsigned int n = resolver->nfctx;
    UNLOCK(&resolver->nlock);
    return n;
}

// ---- Clients-per-query ----

void dns_resolver_setclientsperquery(dns_resolver_t *resolver, omu_uint32_t min, omu_uint32_t max) {
    REQUIRE(VALID_RESOLVER(resolver));
    LOCK(&resolver->lock);
    // The current limit goes back to the minimum, so growth reached so far is lost. A timer still
    // running needs no care here: its next tick finds the limit at the minimum and stops it. A max
    // of 0 means no upper bound.
    resolver->spillatmin = min;
    resolver->spillat = min;
    resolver->spillatmax = max;
    UNLOCK(&resolver->lock);
}

// A null pointer skips that value. The ones asked for are read under one lock and so belong
// together.
void dns_resolver_getclientsperquery(dns_resolver_t *resolver, omu_uint32_t *cur, omu_uint32_t *min,
                                     omu_uint32_t *max) {
    REQUIRE(VALID_RESOLVER(resolver));
    LOCK(&resolver->lock);
    if (cur != nullptr) *cur = resolver->spillat;
    if (min != nullptr) *min = resolver->spillatmin;
    if (max != nullptr) *max = resolver->spillatmax;
    UNLOCK(&resolver->lock);
}

// Runs after the finishing context's bucket lock is released: shutdown
// takes the resolver lock before the bucket locks, so growth must not
// take them the other way round.
void res__spill_grow(dns_resolver_t *res, unsigned int count) {
    unsigned int max = res->spillatmax.load();
    // A quick way out without the lock when the count has reached the upper bound. The bound is
    // read again under the lock before it is used, since it may have been changed meanwhile.
    if (count >= max && max != 0) return;
    bool logit = false;
    unsigned int spillat = 0;
    LOCK(&res->lock);
    // The limit grows only if the count equals the limit now in force. If two contexts both finish
    // with a count of 10 while the limit is 10, the first raises it and the second no longer
    // matches, so one burst does not raise it twice.
    if (count == res->spillat && !res->exiting) {
        unsigned int old = res->spillat;
        spillat = old + RES_SPILL_STEP;
        max = res->spillatmax;
        // The step is cut off at the bound: from 98 with a max of 100, a larger step than 2 still
        // gives 100.
        if (max != 0 && spillat > max) spillat = max;
        res->spillat = spillat;
        logit = spillat != old;
        omu_interval_t i;
        // Each growth starts the ticker afresh, so the decay is put off while the limit is still
        // rising.
        omu_interval_set(&i, RES_SPILL_DECAY, 0);
        omu_result_t result =
            omu__timer_reset(res->spillattimer, omu_timertype_ticker, nullptr, &i, true);
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
    }
    UNLOCK(&res->lock);
    if (logit)
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_NOTICE,
                      "clients-per-query increased to %u", spillat);
}

// Lowers the limit by one per tick until it is back at the minimum, then stops the timer. With a
// limit of 12 and a minimum of 10, the first tick gives 11 and the second gives 10 and turns the
// timer off.
void res__spillattimer_countdown(omu_task_t *, omu_event_t *event) {
    auto *res = static_cast<dns_resolver_t *>(event->ev_arg);
    REQUIRE(VALID_RESOLVER(res));
    bool logit = false;
    unsigned int spillat = 0;
    LOCK(&res->lock);
    INSIST(!res->exiting);
    if (res->spillat > res->spillatmin) {
        res->spillat--;
        logit = true;
    }
    if (res->spillat <= res->spillatmin) {
        omu_result_t result =
            omu__timer_reset(res->spillattimer, omu_timertype_inactive, nullptr, nullptr, true);
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
    }
    // Copied under the lock, because the message is written after the lock is released.
    spillat = res->spillat;
    UNLOCK(&res->lock);
    if (logit)
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_NOTICE,
                      "clients-per-query decreased to %u", spillat);
    omu_event_free(&event);
}

namespace {

// One table per fact: each counter's report name and description.
struct StatsName {
    const char *name;
    const char *desc;
};
// The rows are indexed by counter value and must keep the order of the dns_resstatscounter
// constants. A missing row at the end would compile and give null strings; one too many would not
// compile.
constexpr StatsName statsnames[dns_resstatscounter_max] = {
    {"Queryv4", "IPv4 queries sent"},
    {"Queryv6", "IPv6 queries sent"},
    {"Responsev4", "IPv4 responses received"},
    {"Responsev6", "IPv6 responses received"},
    {"NXDOMAIN", "NXDOMAIN received"},
    {"SERVFAIL", "SERVFAIL received"},
    {"FORMERR", "FORMERR received"},
    {"OtherError", "other errors received"},
    {"EDNS0Fail", "EDNS(0) query failures"},
    {"Mismatch", "mismatch responses received"},
    {"Truncated", "truncated responses received"},
    {"Lame", "lame delegations received"},
    {"Retry", "query retries"},
    {"GlueFetchv4", "IPv4 NS address fetches"},
    {"GlueFetchv6", "IPv6 NS address fetches"},
    {"GlueFetchv4Fail", "IPv4 NS address fetch failed"},
    {"GlueFetchv6Fail", "IPv6 NS address fetch failed"},
    {"ValAttempt", "DNSSEC validation attempted"},
    {"ValOk", "DNSSEC validation succeeded"},
    {"ValNegOk", "DNSSEC NX validation succeeded"},
    {"ValFail", "DNSSEC validation failed"},
    {"QueryAbort", "queries aborted due to quota"},
    {"QuerySockFail", "failures in opening query sockets"},
    {"QueryTimeout", "query timeouts"},
    {"QryRTT10", "queries with RTT < 10ms"},
    {"QryRTT100", "queries with RTT 10-100ms"},
    {"QryRTT500", "queries with RTT 100-500ms"},
    {"QryRTT800", "queries with RTT 500-800ms"},
    {"QryRTT1600", "queries with RTT 800-1600ms"},
    {"QryRTT1600+", "queries with RTT > 1600ms"},
};

}  // namespace

// Gives null for a number outside the table, so a caller can loop until it gets null.
const char *dns_resolver_statsname(unsigned int counter) {
    return counter < dns_resstatscounter_max ? statsnames[counter].name : nullptr;
}

const char *dns_resolver_statsdesc(unsigned int counter) {
    return counter < dns_resstatscounter_max ? statsnames[counter].desc : nullptr;
}

void res__inc_stats(dns_resolver_t *res, unsigned int counter) {
    // A view without resolver statistics simply counts nothing.
    if (res->view->resstats != nullptr)
        omu_stats_increment(res->view->resstats, static_cast<omu_statscounter_t>(counter));
}
