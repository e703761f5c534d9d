// Fetches and their shared contexts: creating, joining, cancelling and
// destroying fetches, the clients-per-query check, the fetch summary, and
// the context's life: creation with its starting zone cut, start, the
// lifetime and retry timer, finishing with one event per waiting fetch,
// shutdown and destruction.
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/forward.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/sockaddr.h>
#include <omu/timer.h>

#include <cstring>

#include "resolver/resolver_p.h"

namespace {

void fctx_start(omu_task_t *task, omu_event_t *event);
void fctx_doshutdown(omu_task_t *task, omu_event_t *event);
void fctx_timeout(omu_task_t *task, omu_event_t *event);

void fetch_trace(dns_fetch_t *fetch, fetchctx_t *fctx, const char *label) {
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) return;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                  "fetch %p (fctx %p(%s)): %s", static_cast<void *>(fetch),
                  static_cast<void *>(fctx), fctx__info(fctx).text, label);
}

// A failure is only logged, since the callers are tearing the context down and have no other
// course to take.
void fctx_stoptimer(fetchctx_t *fctx) {
    omu_result_t result =
        omu__timer_reset(fctx->timer, omu_timertype_inactive, nullptr, nullptr, true);
    if (result != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("omu_timer_reset(): %s", omu_result_totext(result));
}

// The queries go first because the four cleanup calls each insist that the query list is empty.
// Both callers run this without holding the bucket lock.
void fctx_stopeverything(fetchctx_t *fctx, omu_boolean_t no_response) {
    fctx__trace(fctx, "stopeverything");
    fctx__cancelqueries(fctx, no_response);
    fctx__cleanupfinds(fctx);
    fctx__cleanupaltfinds(fctx);
    fctx__cleanupforwaddrs(fctx);
    fctx__cleanupaltaddrs(fctx);
    fctx_stoptimer(fctx);
}

// Bucket lock held; the state is done. Returns the number of events sent.
unsigned int fctx_sendevents(fetchctx_t *fctx, omu_result_t result, const char *file, int line) {
    REQUIRE(fctx->state == fetchstate_done);
    fctx__trace(fctx, "sendevents");
    fctx->result = result;
    fctx->exitline = line;
    fctx->exitfile = file;
    omu_time_t now;
    RUNTIME_CHECK(omu_time_now(&now) == OMU_R_SUCCESS);
    // Microseconds since creation; dns_resolver_logfetch splits the value into seconds and a
    // fraction.
    fctx->duration = omu_time_microdiff(&now, &fctx->start);
    unsigned int count = 0;
    while (omu_event_t *head = OMU_LIST_HEAD(fctx->events)) {
        // The event is unlinked before it is sent, since from then on it belongs to the receiver,
        // which may free it at once.
        OMU_LIST_UNLINK(fctx->events, head, ev_link);
        auto *event = reinterpret_cast<dns_fetchevent_t *>(head);
        // While an event waits, ev_sender holds the task reference taken in fctx_join. It is
        // fetched here before the field is overwritten with the context, and the send below gives
        // the reference up.
        auto *task = static_cast<omu_task_t *>(event->common.ev_sender);
        event->common.ev_sender = fctx;
        event->vresult = fctx->vresult;
        // When an answer was cached, each event already carries its own result, such as a denial,
        // a CNAME or a failed name copy, and that must not be overwritten by the context's general
        // one.
        if ((fctx->attributes & FCTX_ATTR_HAVEANSWER) == 0) event->result = result;
        // Success promises the receiver a bound set. The exempt types can be answered by several
        // sets at the node, so their events may arrive with none bound.
        INSIST(event->result != OMU_R_SUCCESS || dns_rdataset_isassociated(event->rdataset) ||
               fctx->type == dns_rdatatype_any || fctx->type == dns_rdatatype_rrsig ||
               fctx->type == dns_rdatatype_sig);
        INSIST(!dns_rdataset_isassociated(event->rdataset) || event->rdataset->type != 0 ||
               event->result == DNS_R_NCACHENXDOMAIN || event->result == DNS_R_NCACHENXRRSET);
        omu_event_t *ev = &event->common;
        omu__task_sendanddetach(&task, &ev);
        count++;
    }
    return count;
}

// Outstanding handles, pending work, queries and validators can each still reach the context, so
// all four must be gone before its memory is. The bucket lock keeps the answer true until the
// caller acts on it.
bool destroyable(fetchctx_t *fctx) {
    return fctx->references == 0 && fctx->pending == 0 && fctx->nqueries == 0 &&
           OMU_LIST_EMPTY(fctx->validators);
}

// The spill growth step applies to contexts that answered after they
// overflowed the limit.
bool wantgrowth(fetchctx_t *fctx) {
    return (fctx->attributes & FCTX_ATTR_HAVEANSWER) != 0 && fctx->spilled;
}

// First action of the control event, run on the bucket's task. It either starts the search or, if
// the last handle went away before the start, finishes the context without asking any server.
void fctx_start(omu_task_t *, omu_event_t *event) {
    auto *fctx = static_cast<fetchctx_t *>(event->ev_arg);
    REQUIRE(VALID_FCTX(fctx));
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fctx__trace(fctx, "start");
    bool done = false, bucket_empty = false;
    LOCK(&bucket->lock);
    INSIST(fctx->state == fetchstate_init);
    if (fctx->want_shutdown) {
        // A shutdown that came before the start: nobody is asked.
        fctx->attributes |= FCTX_ATTR_SHUTTINGDOWN;
        fctx->state = fetchstate_done;
        (void)fctx_sendevents(fctx, OMU_R_CANCELED, __FILE_NAME__, __LINE__);
        // The context has not run yet, so nothing can be outstanding and the reference count alone
        // decides whether it is destroyed here.
        INSIST(fctx->pending == 0 && fctx->nqueries == 0 && OMU_LIST_EMPTY(fctx->validators));
        if (fctx->references == 0) bucket_empty = fctx__destroy(fctx);
        done = true;
    } else {
        fctx->state = fetchstate_active;
        // The control event is embedded in the context and is used twice: having delivered the
        // start, it is armed again for the shutdown. This happens under the same lock as the state
        // change, because fctx__shutdown sends the event as soon as it sees a state other than
        // init.
        OMU_EVENT_INIT(event, sizeof(*event), 0, nullptr, DNS_EVENT_FETCHCONTROL, fctx_doshutdown,
                       fctx, nullptr, nullptr, nullptr);
    }
    UNLOCK(&bucket->lock);
    // The local flags are used from here on because the context may have been destroyed above.
    // Starting the timer and the first try happens outside the lock, which fctx__done takes itself
    // when either fails.
    if (!done) {
        omu_result_t result = fctx__starttimer(fctx);
        if (result != OMU_R_SUCCESS)
            FCTX_DONE(fctx, result);
        else
            fctx__try(fctx, false, false);
    } else if (bucket_empty) {
        res__empty_bucket(res);
    }
}

// Serves two kinds of expiry. The end of the lifetime finishes the context with a timeout, while
// an idle expiry gives up on one query at most and tries again.
void fctx_timeout(omu_task_t *, omu_event_t *event) {
    auto *fctx = static_cast<fetchctx_t *>(event->ev_arg);
    REQUIRE(VALID_FCTX(fctx));
    fctx__trace(fctx, "timeout");
    res__inc_stats(fctx->res, dns_resstatscounter_querytimeout);
    if (event->ev_type == OMU_TIMEREVENT_LIFE) {
        fctx->reason = nullptr;
        FCTX_DONE(fctx, OMU_R_TIMEDOUT);
    } else {
        fctx->timeouts++;
        fctx->timeout = true;
        // The oldest query is given up as unanswered, unless it was sent
        // after the interval that just ran out began.
        auto *tevent = reinterpret_cast<omu_timerevent_t *>(event);
        resquery_t *query = OMU_LIST_HEAD(fctx->queries);
        if (query != nullptr && omu_time_compare(&query->start, &tevent->due) <= 0)
            fctx__cancelquery(&query, nullptr, nullptr, true);
        fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
        // This restores the pure lifetime timer, so the idle interval that just ran out is not in
        // force when the next try begins.
        omu_result_t result = fctx__starttimer(fctx);
        if (result != OMU_R_SUCCESS)
            FCTX_DONE(fctx, result);
        else
            fctx__try(fctx, true, false);
    }
    omu_event_free(&event);
}

// Second action of the control event, sent by fctx__shutdown. It stops all the work of the
// context, cancels the events still waiting and destroys the context if nothing refers to it any
// more.
void fctx_doshutdown(omu_task_t *, omu_event_t *event) {
    auto *fctx = static_cast<fetchctx_t *>(event->ev_arg);
    REQUIRE(VALID_FCTX(fctx));
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fctx__trace(fctx, "doshutdown");
    fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
    // Validators, the NS fetch and the queries are stopped before the bucket lock is taken:
    // cancelling a fetch takes a bucket lock of its own, so doing it under this one could
    // deadlock.
    fctx__cancelvalidators(fctx);
    if (fctx->nsfetch != nullptr) dns_resolver_cancelfetch(fctx->nsfetch);
    fctx_stopeverything(fctx, false);
    bool bucket_empty = false;
    LOCK(&bucket->lock);
    // From here on the last user to let go may destroy the context; fctx__maybe_destroy and
    // dns_resolver_destroyfetch both wait for this flag.
    fctx->attributes |= FCTX_ATTR_SHUTTINGDOWN;
    INSIST(fctx->state == fetchstate_active || fctx->state == fetchstate_done);
    INSIST(fctx->want_shutdown);
    // A context that finished normally has already sent its events, so cancellation results go out
    // only if it was still active.
    if (fctx->state != fetchstate_done) {
        fctx->state = fetchstate_done;
        (void)fctx_sendevents(fctx, OMU_R_CANCELED, __FILE_NAME__, __LINE__);
    }
    // If something is still outstanding, destruction is left to whoever finishes last.
    if (destroyable(fctx)) bucket_empty = fctx__destroy(fctx);
    UNLOCK(&bucket->lock);
    // The control event is part of the record: nothing to free.
    if (bucket_empty) res__empty_bucket(res);
}

// Bucket lock held.
omu_result_t fctx_join(fetchctx_t *fctx, omu_task_t *task, const omu_sockaddr_t *client,
                       dns_messageid_t id, omu_taskaction_t action, void *arg,
                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, dns_fetch_t *fetch) {
    fctx__trace(fctx, "join");
    omu_task_t *clone = nullptr;
    // The event keeps its own reference to the caller's task, so the task outlives the wait.
    // fctx_sendevents or dns_resolver_cancelfetch gives the reference up on delivery.
    omu__task_attach(task, &clone);
    auto *event = reinterpret_cast<dns_fetchevent_t *>(omu_event_allocate(
        fctx->res->mctx, clone, DNS_EVENT_FETCHDONE, action, arg, sizeof(dns_fetchevent_t)));
    if (event == nullptr) {
        omu__task_detach(&clone);
        return OMU_R_NOMEMORY;
    }
    // A placeholder that holds until caching, cancelling or fctx_sendevents puts the real outcome
    // in.
    event->result = DNS_R_SERVFAIL;
    event->qtype = fctx->type;
    event->db = nullptr;
    event->node = nullptr;
    event->rdataset = rdataset;
    event->sigrdataset = sigrdataset;
    event->fetch = fetch;
    event->client = client;
    event->id = id;
    event->vresult = OMU_R_SUCCESS;
    dns_fixedname_init(&event->foundname);
    // The first event carries a signature set whenever any caller wants
    // one: caching fills the first and copies it into the others.
    if (sigrdataset != nullptr)
        OMU_LIST_PREPEND(fctx->events, &event->common, ev_link);
    else
        OMU_LIST_APPEND(fctx->events, &event->common, ev_link);
    // One reference per handle, dropped by dns_resolver_destroyfetch. Delivering the event does
    // not drop it, so the context outlives its events until the handles are destroyed.
    fctx->references++;
    fctx->client = client;
    fetch->priv = fctx;
    fetch->magic = DNS_FETCH_MAGIC;
    return OMU_R_SUCCESS;
}

// Equal options are required too, so a fetch that asked for no validation does not share a context
// with one that did not. The stored hash and the plain fields are compared before the costlier
// name comparison.
bool fctx_match(fetchctx_t *fctx, unsigned int hashval, const dns_name_t *name,
                dns_rdatatype_t type, unsigned int options) {
    return fctx->hashval == hashval && fctx->type == type && fctx->options == options &&
           dns_name_equal(&fctx->name, name);
}

}  // namespace

// Calls to the next try go through this pointer, so an assignment to it changes the behaviour for
// all contexts at once.
void (*fctx__try)(fetchctx_t *fctx, omu_boolean_t retrying,
                  omu_boolean_t badcache) = fctx__trydefault;

// A zero interval means no idle limit, which leaves only the context's absolute expiry time armed.
omu_result_t fctx__starttimer(fetchctx_t *fctx) {
    omu_interval_t none;
    omu_interval_set(&none, 0, 0);
    return omu__timer_reset(fctx->timer, omu_timertype_once, &fctx->expires, &none, true);
}

// Adds an idle interval to the same absolute expiry, so retries can fire before the end of the
// lifetime but cannot extend it.
omu_result_t fctx__startidletimer(fetchctx_t *fctx, omu_interval_t *interval) {
    return omu__timer_reset(fctx->timer, omu_timertype_once, &fctx->expires, interval, false);
}

void fctx__cleanupfinds(fetchctx_t *fctx) {
    // Queries refer to addresses owned by the finds, so the finds may be destroyed only once no
    // query is left.
    INSIST(OMU_LIST_EMPTY(fctx->queries));
    while (dns_adbfind_t *find = OMU_LIST_HEAD(fctx->finds)) {
        OMU_LIST_UNLINK(fctx->finds, find, publink);
        dns_adb_destroyfind(&find);
    }
    // The current find pointed into the list just emptied and would dangle otherwise.
    fctx->find = nullptr;
}

void fctx__cleanupaltfinds(fetchctx_t *fctx) {
    INSIST(OMU_LIST_EMPTY(fctx->queries));
    while (dns_adbfind_t *find = OMU_LIST_HEAD(fctx->altfinds)) {
        OMU_LIST_UNLINK(fctx->altfinds, find, publink);
        dns_adb_destroyfind(&find);
    }
    fctx->altfind = nullptr;
}

namespace {

// Gives up one place at a zone and clears the caller's pointer, so a second call for the same
// context does nothing. The last user removes the record from its hash chain and frees it.
void zone_leave(dns_resolver_t *res, zonecount_t **zcp) {
    zonecount_t *zc = *zcp;
    *zcp = nullptr;
    if (zc == nullptr) return;
    std::lock_guard<std::mutex> g(res->zlock);
    INSIST(zc->count > 0);
    if (--zc->count > 0) return;
    // Walking by the address of the link lets the removal work the same for the first record of a
    // chain as for a later one. The slot is found from the record's own name, hashed exactly as in
    // zone_enter.
    zonecount_t **pp = &res->zones[dns_name_hash(&zc->name, false) % RES_ZONEHASH];
    while (*pp != zc) pp = &(*pp)->next;
    *pp = zc->next;
    dns_name_free(&zc->name, res->mctx);
    omu_mem_put(res->mctx, zc, sizeof(*zc));
}

// The count of name, raised; null when the zone is full (or no memory).
zonecount_t *zone_enter(dns_resolver_t *res, const dns_name_t *name) {
    // The search, the insertion and the count happen under one lock, so two contexts entering the
    // same zone cannot create two records or both take the last place.
    std::lock_guard<std::mutex> g(res->zlock);
    zonecount_t **slot = &res->zones[dns_name_hash(name, false) % RES_ZONEHASH];
    zonecount_t *zc = *slot;
    while (zc != nullptr && !dns_name_equal(&zc->name, name)) zc = zc->next;
    if (zc == nullptr) {
        zc = static_cast<zonecount_t *>(omu_mem_get(res->mctx, sizeof(zonecount_t)));
        if (zc == nullptr) return nullptr;
        dns_name_init(&zc->name, nullptr);
        if (dns_name_dup(name, res->mctx, &zc->name) != OMU_R_SUCCESS) {
            omu_mem_put(res->mctx, zc, sizeof(*zc));
            return nullptr;
        }
        zc->count = 0;
        zc->next = *slot;
        *slot = zc;
    }
    // With a maxperzone of 3, the counts 0, 1 and 2 are raised and accepted, and the fourth
    // context is refused while the other three stay. A refusal is counted in zonedrops.
    if (zc->count >= res->maxperzone) {
        res->zonedrops++;
        return nullptr;
    }
    zc->count++;
    return zc;
}

void cleanupaddrs(fetchctx_t *fctx, dns_adbaddrinfolist_t *list) {
    // The same rule as for the finds: no query may still be using an address that is about to be
    // freed.
    INSIST(OMU_LIST_EMPTY(fctx->queries));
    while (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(*list)) {
        OMU_LIST_UNLINK(*list, ai, publink);
        dns_adb_freeaddrinfo(fctx->adb, &ai);
    }
}
}  // namespace

// Books the context under its current domain, so it has to be called after fctx->domain has been
// set. The place at the previous zone is given up whether or not the new one is granted, and on
// failure fctx->zone is left null.
omu_result_t fctx__movezone(fetchctx_t *fctx) {
    dns_resolver_t *res = fctx->res;
    zonecount_t *zc = zone_enter(res, &fctx->domain);
    zone_leave(res, &fctx->zone);
    if (zc == nullptr) {
        if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(1))) {
            char domainbuf[DNS_NAME_FORMATSIZE];
            dns_name_format(&fctx->domain, domainbuf, sizeof(domainbuf));
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER,
                          OMU_LOG_DEBUG(1), "fctx %p(%s): too many fetches at zone '%s'",
                          static_cast<void *>(fctx), fctx__info(fctx).text, domainbuf);
        }
        return DNS_R_SERVFAIL;
    }
    fctx->zone = zc;
    return OMU_R_SUCCESS;
}

void fctx__cleanupforwaddrs(fetchctx_t *fctx) {
    cleanupaddrs(fctx, &fctx->forwaddrs);
}

void fctx__cleanupaltaddrs(fetchctx_t *fctx) {
    cleanupaddrs(fctx, &fctx->altaddrs);
}

// Builds the text name/type, such as example.com/A, in the object itself. Callers use it as a
// temporary, whose text lives until the end of the logging statement.
fctx__info::fctx__info(const fetchctx_t *fctx) {
    dns_name_format(&fctx->name, text, DNS_NAME_FORMATSIZE);
    size_t n = strlen(text);
    text[n++] = '/';
    dns_rdatatype_format(fctx->type, text + n, static_cast<unsigned int>(sizeof(text) - n));
}

void fctx__trace(fetchctx_t *fctx, const char *label) {
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) return;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                  "fctx %p(%s'): %s", static_cast<void *>(fctx), fctx__info(fctx).text, label);
}

// Ends the context with a result: all work is stopped, then the events go out under the bucket
// lock. The caller's file and line are recorded for dns_resolver_logfetch. The context itself
// stays until its handles are gone and the shutdown has run.
void fctx__done(fetchctx_t *fctx, omu_result_t result, const char *file, int line) {
    REQUIRE(line >= 0);
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fctx__trace(fctx, "done");
    if (result == OMU_R_SUCCESS) fctx__log_edns(fctx);
    fctx->reason = nullptr;
    // Runs before the lock is taken, like the same step in fctx_doshutdown. On success the
    // remaining queries are cancelled with the no-response flag set.
    fctx_stopeverything(fctx, result == OMU_R_SUCCESS);
    // A finished context waits for nobody, whatever finds still report.
    fctx__addrwait_end(fctx, nullptr);
    LOCK(&bucket->lock);
    fctx->state = fetchstate_done;
    fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
    unsigned int count = fctx_sendevents(fctx, result, file, line);
    // Worked out before the unlock because afterwards a receiver may destroy its handle and with
    // it the context. Only locals are used below, and growing the limit outside the lock keeps the
    // resolver lock from being taken inside a bucket lock.
    bool grow = wantgrowth(fctx);
    UNLOCK(&bucket->lock);
    if (grow) res__spill_grow(res, count);
}

// Asks for the shutdown once; further calls return early, which matters because the single control
// event must not be queued twice.
void fctx__shutdown(fetchctx_t *fctx) {
    fctx__trace(fctx, "shutdown");
    if (fctx->want_shutdown) return;
    fctx->want_shutdown = true;
    // In the init state the queued start event carries out the shutdown.
    if (fctx->state != fetchstate_init) {
        omu_event_t *cevent = &fctx->control_event;
        omu__task_send(fctx->res->buckets[fctx->bucketnum].task, &cevent);
    }
}

// Frees a context that nobody uses any more, with the bucket lock held. It returns true when this
// was the last context of a bucket that is shutting down; the caller must then unlock and call
// res__empty_bucket.
bool fctx__destroy(fetchctx_t *fctx) {
    REQUIRE(VALID_FCTX(fctx));
    REQUIRE(fctx->state == fetchstate_done || fctx->state == fetchstate_init);
    REQUIRE(OMU_LIST_EMPTY(fctx->events));
    REQUIRE(OMU_LIST_EMPTY(fctx->queries));
    REQUIRE(OMU_LIST_EMPTY(fctx->finds));
    REQUIRE(OMU_LIST_EMPTY(fctx->altfinds));
    REQUIRE(OMU_LIST_EMPTY(fctx->validators));
    REQUIRE(fctx->pending == 0);
    REQUIRE(fctx->references == 0);
    fctx__addrwait_end(fctx, nullptr);
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    omu_mem_t *mctx = bucket->mctx;
    fctx__trace(fctx, "destroy");
    OMU_LIST_UNLINK(bucket->fctxs, fctx, link);
    OMU_LIST_UNLINK(bucket->hash[fctx->hashval % FCTX_HASHSIZE], fctx, hashlink);
    for (fctx_addrlist_t *list :
         {&fctx->bad, &fctx->edns, &fctx->edns512, &fctx->bad_edns, &fctx->badvers}) {
        while (omu_sockaddr_t *sa = OMU_LIST_HEAD(*list)) {
            OMU_LIST_UNLINK(*list, sa, link);
            // The address embedded in the context was not allocated separately and goes away with
            // the context, so it is only unlinked.
            if (sa != &fctx->edns_first) omu_mem_put(mctx, sa, sizeof(*sa));
        }
    }
    zone_leave(res, &fctx->zone);
    omu__timer_detach(&fctx->timer);
    // Messages are costly to build, so a live bucket keeps up to FCTX_SPAREMSGS pairs for
    // fctx__create. A bucket that is exiting keeps none, since no new context will come to use
    // them.
    if (!bucket->exiting && bucket->nspare < FCTX_SPAREMSGS) {
        // Reset as between two queries of one context: nothing of this
        // context's questions or answers stays in them. The query message
        // is reset by every send as soon as it is rendered (and on each of
        // the send's failures), so it is clean here already.
        if (fctx->rmessage_used) dns_message_reset(fctx->rmessage, DNS_MESSAGE_INTENTPARSE);
        bucket->spare_qmsg[bucket->nspare] = fctx->qmessage;
        bucket->spare_rmsg[bucket->nspare] = fctx->rmessage;
        bucket->nspare++;
        fctx->qmessage = nullptr;
        fctx->rmessage = nullptr;
    } else {
        dns_message_destroy(&fctx->rmessage);
        dns_message_destroy(&fctx->qmessage);
    }
    // The name counts as allocated only if it has labels; an empty one was merely initialised.
    if (dns_name_countlabels(&fctx->domain) > 0) dns_name_free(&fctx->domain, mctx);
    if (dns_rdataset_isassociated(&fctx->nameservers))
        dns_rdataset_disassociate(&fctx->nameservers);
    // The name's bytes live in namedata inside the context, so there is no separate memory to
    // free.
    dns_name_invalidate(&fctx->name);
    if (dns_name_dynamic(&fctx->nsname)) dns_name_free(&fctx->nsname, mctx);
    if (dns_rdataset_isassociated(&fctx->nsrrset)) dns_rdataset_disassociate(&fctx->nsrrset);
    if (fctx->cache != nullptr) dns_db_detach(&fctx->cache);
    fctx->magic = 0;
    omu_mem_put(mctx, fctx, sizeof(*fctx));
    LOCK(&res->nlock);
    res->nfctx--;
    UNLOCK(&res->nlock);
    // Evaluated after the context was unlinked, so an empty list means that no context is left in
    // the bucket.
    return bucket->exiting && OMU_LIST_EMPTY(bucket->fctxs);
}

// Called by work that has just ended, to find out whether it was the last. Nothing happens before
// FCTX_ATTR_SHUTTINGDOWN is set. With *cancelp set, the caller has to unlock and cancel the
// validators; a true return asks it to report the empty bucket instead.
bool fctx__maybe_destroy(fetchctx_t *fctx, bool *cancelp) {
    REQUIRE(VALID_FCTX(fctx));
    REQUIRE(cancelp != nullptr);
    *cancelp = false;
    if ((fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) == 0) return false;
    // Validators still running must be cancelled first (their completion
    // comes back here), but not under this lock: cancelling one cancels its
    // fetch, which takes a bucket lock. While the list is not empty the
    // context cannot be destroyed, so the caller may cancel after unlocking.
    if (!OMU_LIST_EMPTY(fctx->validators)) {
        *cancelp = true;
        return false;
    }
    if (!destroyable(fctx)) return false;
    return fctx__destroy(fctx);
}

// Builds a context in the init state and links it into its bucket, with the bucket lock held by
// the caller. The starting zone cut comes from the caller if given, otherwise from the forwarding
// table or the view. No query is sent here, and the caller queues the start event only after a
// fetch has joined.
omu_result_t fctx__create(dns_resolver_t *res, const dns_name_t *name, unsigned int hashval,
                          dns_rdatatype_t type, const dns_name_t *domain,
                          dns_rdataset_t *nameservers, unsigned int options, unsigned int bucketnum,
                          fetchctx_t **fctxp) {
    REQUIRE(fctxp != nullptr && *fctxp == nullptr);
    REQUIRE((domain == nullptr) == (nameservers == nullptr));
    fctxbucket_t *bucket = &res->buckets[bucketnum];
    omu_mem_t *mctx = bucket->mctx;
    dns_view_t *view = res->view;

    auto *fctx = static_cast<fetchctx_t *>(omu_mem_get(mctx, sizeof(fetchctx_t)));
    if (fctx == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(fctx), 0, sizeof(*fctx));
    omu_result_t result;
    dns_name_init(&fctx->name, nullptr);
    {
        // The name is copied into the context's own buffer, so the caller's name need not outlive
        // the call.
        omu_buffer_t b;
        omu_buffer_init(&b, fctx->namedata, sizeof(fctx->namedata));
        result = dns_name_copy(name, &fctx->name, &b);
        if (result != OMU_R_SUCCESS) goto cleanup_fctx;
    }
    dns_name_init(&fctx->domain, nullptr);
    dns_rdataset_init(&fctx->nameservers);
    fctx->res = res;
    fctx->type = type;
    fctx__trace(fctx, "create");
    fctx->options = options;
    fctx->bucketnum = bucketnum;
    fctx->hashval = hashval;
    fctx->state = fetchstate_init;
    OMU_LINK_INIT(fctx, link);
    OMU_LINK_INIT(fctx, hashlink);
    OMU_LIST_INIT(fctx->events);
    OMU_LIST_INIT(fctx->queries);
    OMU_LIST_INIT(fctx->finds);
    OMU_LIST_INIT(fctx->altfinds);
    OMU_LIST_INIT(fctx->forwaddrs);
    OMU_LIST_INIT(fctx->altaddrs);
    OMU_LIST_INIT(fctx->forwarders);
    OMU_LIST_INIT(fctx->bad);
    OMU_LIST_INIT(fctx->edns);
    OMU_LIST_INIT(fctx->edns512);
    OMU_LIST_INIT(fctx->bad_edns);
    OMU_LIST_INIT(fctx->badvers);
    OMU_LIST_INIT(fctx->validators);
    fctx->fwdpolicy = dns_fwdpolicy_none;
    dns_name_init(&fctx->nsname, nullptr);
    dns_rdataset_init(&fctx->nsrrset);
    fctx->result = OMU_R_FAILURE;
    fctx->vresult = OMU_R_SUCCESS;
    // Stays negative until fctx_sendevents records where the context ended, which
    // dns_resolver_logfetch insists on.
    fctx->exitline = -1;
    RUNTIME_CHECK(omu_time_now(&fctx->start) == OMU_R_SUCCESS);

    if (domain != nullptr) {
        // A cut supplied by the caller is used as it is: no forwarder is looked up, and the policy
        // stays dns_fwdpolicy_none.
        result = dns_name_dup(domain, mctx, &fctx->domain);
        if (result != OMU_R_SUCCESS) goto cleanup_name;
        dns_rdataset_clone(nameservers, &fctx->nameservers);
    } else {
        dns_fixedname_t ffound;
        dns_name_t *found = dns_fixedname_initname(&ffound);
        // A type kept at the parent side of a cut is forwarded by its
        // parent's entry.
        dns_fixedname_t fparent;
        const dns_name_t *lookup = name;
        // A DS question for example.com is looked up as com: the name has three labels counting
        // the root, and the last two are kept. The root itself has one label and no parent, so it
        // is looked up unchanged.
        if (dns_rdatatype_atparent(type) && dns_name_countlabels(name) > 1) {
            dns_name_t *parent = dns_fixedname_initname(&fparent);
            dns_name_getlabelsequence(name, 1, dns_name_countlabels(name) - 1, parent);
            lookup = parent;
        }
        dns_forwarders_t *forwarders = nullptr;
        if (view->fwdtable != nullptr &&
            dns_fwdtable_find2(view->fwdtable, lookup, found, &forwarders) == OMU_R_SUCCESS)
            fctx->fwdpolicy = forwarders->fwdpolicy;
        // In this case no zone cut is looked up and the nameservers set stays unassociated.
        if (fctx->fwdpolicy == dns_fwdpolicy_only) {
            // The forwarders are the only servers.
            result = dns_name_dup(found, mctx, &fctx->domain);
            if (result != OMU_R_SUCCESS) goto cleanup_name;
        } else {
            // For a type kept at the parent, the cut at the name itself would lead to the child's
            // servers, so only cuts above it are accepted.
            unsigned int findoptions = dns_rdatatype_atparent(type) ? DNS_DBFIND_ABOVEONLY : 0;
            result = dns_view_findzonecut(view, name, found, 0, findoptions, true,
                                          &fctx->nameservers, nullptr);
            if (result != OMU_R_SUCCESS) goto cleanup_name;
            result = dns_name_dup(found, mctx, &fctx->domain);
            if (result != OMU_R_SUCCESS) {
                dns_rdataset_disassociate(&fctx->nameservers);
                goto cleanup_name;
            }
        }
    }
    // A cut that does not contain the name could not lead to its answer. The check covers cuts
    // supplied by the caller as well as those found above.
    INSIST(dns_name_issubdomain(&fctx->name, &fctx->domain));
    fctx->res = res;
    result = fctx__movezone(fctx);
    if (result != OMU_R_SUCCESS) goto cleanup_domain;

    // Takes the pair stored last. The index is lowered first because nspare counts the pairs, so
    // the last one sits at nspare - 1.
    if (bucket->nspare > 0) {
        bucket->nspare--;
        fctx->qmessage = bucket->spare_qmsg[bucket->nspare];
        fctx->rmessage = bucket->spare_rmsg[bucket->nspare];
    } else {
        result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &fctx->qmessage);
        if (result != OMU_R_SUCCESS) goto cleanup_zone;
        result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &fctx->rmessage);
        if (result != OMU_R_SUCCESS) goto cleanup_qmessage;
    }
    {
        omu_interval_t lifetime;
        // Fixed once at creation, so joining fetches and retries all share the same deadline.
        omu_interval_set(&lifetime, FCTX_LIFETIME, 0);
        result = omu_time_nowplusinterval(&fctx->expires, &lifetime);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("omu_time_nowplusinterval: %s", omu_result_totext(result));
            result = OMU_R_UNEXPECTED;
            goto cleanup_rmessage;
        }
    }
    omu_interval_set(&fctx->interval, FCTX_INTERVAL, 0);
    // The timer is created inactive, because fctx_start arms it. Its events run on the bucket's
    // task, the same one that runs the control event.
    result = omu__timer_create(res->timermgr, omu_timertype_inactive, nullptr, nullptr,
                               bucket->task, fctx_timeout, fctx, &fctx->timer);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_timer_create: %s", omu_result_totext(result));
        result = OMU_R_UNEXPECTED;
        goto cleanup_rmessage;
    }
    if (view->cachedb != nullptr) dns_db_attach(view->cachedb, &fctx->cache);
    fctx->adb = view->adb;
    // The context becomes valid and findable only after the last step that can fail, so the
    // cleanup path below has no list to unlink it from and no counter to lower.
    fctx->magic = FCTX_MAGIC;
    OMU_LIST_APPEND(bucket->fctxs, fctx, link);
    OMU_LIST_APPEND(bucket->hash[fctx->hashval % FCTX_HASHSIZE], fctx, hashlink);
    LOCK(&res->nlock);
    res->nfctx++;
    UNLOCK(&res->nlock);
    *fctxp = fctx;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse order and fall through, so each failure jumps to the label
// for the last step that succeeded.
cleanup_rmessage:
    dns_message_destroy(&fctx->rmessage);
cleanup_qmessage:
    dns_message_destroy(&fctx->qmessage);
cleanup_zone:
    zone_leave(res, &fctx->zone);
cleanup_domain:
    if (dns_name_countlabels(&fctx->domain) > 0) dns_name_free(&fctx->domain, mctx);
    if (dns_rdataset_isassociated(&fctx->nameservers))
        dns_rdataset_disassociate(&fctx->nameservers);
cleanup_name:
    dns_name_invalidate(&fctx->name);
cleanup_fctx:
    omu_mem_put(mctx, fctx, sizeof(*fctx));
    return result;
}

// ---- The fetch interface ----

omu_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name,
                                      dns_rdatatype_t type, const dns_name_t *domain,
                                      dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                      unsigned int options, omu_task_t *task,
                                      omu_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                      dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
    return dns_resolver_createfetch2(res, name, type, domain, nameservers, forwarders, nullptr, 0,
                                     options, task, action, arg, rdataset, sigrdataset, fetchp);
}

// Starts a fetch or joins one already running for the same question. On success the caller gets a
// handle and, later, one event on its task. On any failure the handle is freed, *fetchp stays null
// and no event will come, also for the DNS_R_DUPLICATE and DNS_R_DROP refusals.
omu_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, const dns_name_t *domain,
                                       dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                       const omu_sockaddr_t *client, dns_messageid_t id,
                                       unsigned int options, omu_task_t *task,
                                       omu_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                       dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
    REQUIRE(VALID_RESOLVER(res));
    REQUIRE(res->frozen);
    if (domain != nullptr) {
        REQUIRE(nameservers != nullptr && DNS_RDATASET_VALID(nameservers));
        REQUIRE(nameservers->type == dns_rdatatype_ns);
    } else {
        REQUIRE(nameservers == nullptr);
    }
    REQUIRE(forwarders == nullptr);
    REQUIRE(!dns_rdataset_isassociated(rdataset));
    REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
    REQUIRE(fetchp != nullptr && *fetchp == nullptr);

    if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(1))) {
        char namebuf[DNS_NAME_FORMATSIZE], typebuf[64];
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_rdatatype_format(type, typebuf, sizeof(typebuf));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(1),
                      "createfetch: %s %s", namebuf, typebuf);
    }
    auto *fetch = static_cast<dns_fetch_t *>(omu_mem_get(res->mctx, sizeof(dns_fetch_t)));
    if (fetch == nullptr) return OMU_R_NOMEMORY;
    fetch->magic = 0;
    fetch->priv = nullptr;

    // One hash serves twice, choosing the bucket and then the chain inside it. Equal names
    // therefore share a bucket and its lock.
    unsigned int hashval = dns_name_fullhash(name, false);
    unsigned int bucketnum = hashval % res->nbuckets;
    fctxbucket_t *bucket = &res->buckets[bucketnum];
    // Read once, before the bucket lock: the resolver lock is never taken
    // inside a bucket lock.
    unsigned int spillat = res->spillat.load();
    unsigned int spillatmin = res->spillatmin.load();

    omu_result_t result = OMU_R_SUCCESS;
    fetchctx_t *fctx = nullptr;
    bool newfctx = false;
    LOCK(&bucket->lock);
    if (bucket->exiting) {
        result = OMU_R_SHUTTINGDOWN;
        goto unlock;
    }
    // An unshared fetch skips the search and always gets a context of its own, which also bypasses
    // the client limits below.
    if ((options & DNS_FETCHOPT_UNSHARED) == 0) {
        for (fctx = OMU_LIST_HEAD(bucket->hash[hashval % FCTX_HASHSIZE]); fctx != nullptr;
             fctx = OMU_LIST_NEXT(fctx, hashlink))
            if (fctx_match(fctx, hashval, name, type, options)) break;
    }
    if (fctx != nullptr && client != nullptr) {
        unsigned int count = 0;
        for (omu_event_t *e = OMU_LIST_HEAD(fctx->events); e != nullptr;
             e = OMU_LIST_NEXT(e, ev_link)) {
            auto *ev = reinterpret_cast<dns_fetchevent_t *>(e);
            count++;
            // The same client repeating the same message ID is a retransmission. Its first event
            // will answer it, so no second one is added.
            if (ev->client != nullptr && ev->id == id && omu_sockaddr_equal(ev->client, client)) {
                result = DNS_R_DUPLICATE;
                goto unlock;
            }
        }
        // Suppose spillatmin is 10 and spillat is 100. Up to 99 waiting events a client may join;
        // with 100 waiting the next is dropped and spilled is set. From then on clients are
        // dropped even at 50 waiting events, and are accepted again only below 10. A spillatmin of
        // 0 turns the limit off.
        if (count >= spillatmin && spillatmin != 0) {
            if (count >= spillat) fctx->spilled = true;
            if (fctx->spilled) {
                result = DNS_R_DROP;
                goto unlock;
            }
        }
    }
    // A context can match and still be of no use: it may be done, have dealt out its results
    // already, or have no waiting event left. Joining it could leave the new event without an
    // answer, so a fresh context is made.
    if (fctx == nullptr || fctx->state == fetchstate_done || fctx->cloned ||
        OMU_LIST_EMPTY(fctx->events)) {
        fctx = nullptr;
        result =
            fctx__create(res, name, hashval, type, domain, nameservers, options, bucketnum, &fctx);
        if (result != OMU_R_SUCCESS) goto unlock;
        newfctx = true;
    }
    result = fctx_join(fctx, task, client, id, action, arg, rdataset, sigrdataset, fetch);
    // A new context is started only after the first fetch has joined, so it has an event to answer
    // when it runs. If the join fails, the context has no events or references and can be
    // destroyed right away.
    if (newfctx) {
        if (result != OMU_R_SUCCESS) {
            (void)fctx__destroy(fctx);  // the bucket is not exiting: never empties it
        } else {
            omu_event_t *event = &fctx->control_event;
            OMU_EVENT_INIT(event, sizeof(*event), 0, nullptr, DNS_EVENT_FETCHCONTROL, fctx_start,
                           fctx, nullptr, nullptr, nullptr);
            omu__task_send(bucket->task, &event);
        }
    }
    // The handle is stored before the bucket lock goes: the event may be
    // delivered on another task as soon as it does, and its receiver
    // compares the event's fetch with the handle it holds.
    if (result == OMU_R_SUCCESS) {
        fetch_trace(fetch, fctx, "created");
        *fetchp = fetch;
    }
unlock:
    UNLOCK(&bucket->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(res->mctx, fetch, sizeof(*fetch));
        return result;
    }
    return OMU_R_SUCCESS;
}

// Delivers the cancellation to this one fetch and leaves the others sharing the context alone. The
// handle and its reference remain, so the caller still has to destroy the fetch. Once the context
// is done the event has already been sent, and the call has no effect.
void dns_resolver_cancelfetch(dns_fetch_t *fetch) {
    REQUIRE(DNS_FETCH_VALID(fetch));
    fetchctx_t *fctx = fetch->priv;
    REQUIRE(VALID_FCTX(fctx));
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    fetch_trace(fetch, fctx, "cancelfetch");
    LOCK(&bucket->lock);
    if (fctx->state != fetchstate_done) {
        for (omu_event_t *e = OMU_LIST_HEAD(fctx->events); e != nullptr;
             e = OMU_LIST_NEXT(e, ev_link)) {
            auto *event = reinterpret_cast<dns_fetchevent_t *>(e);
            if (event->fetch != fetch) continue;
            // Unlinking keeps the order of the rest, so events with a signature set still come
            // first, as fctx__clone_results requires.
            OMU_LIST_UNLINK(fctx->events, e, ev_link);
            auto *task = static_cast<omu_task_t *>(event->common.ev_sender);
            event->common.ev_sender = fctx;
            event->result = OMU_R_CANCELED;
            omu_event_t *ev = &event->common;
            omu__task_sendanddetach(&task, &ev);
            // A fetch has one event, and the list position is no longer valid after the send, so
            // the loop must stop here.
            break;
        }
    }
    UNLOCK(&bucket->lock);
}

// Drops the handle's reference. The last one either destroys a context whose shutdown has already
// run and left nothing outstanding, or requests the shutdown, which then finishes the job on the
// bucket's task.
void dns_resolver_destroyfetch(dns_fetch_t **fetchp) {
    REQUIRE(fetchp != nullptr && DNS_FETCH_VALID(*fetchp));
    dns_fetch_t *fetch = *fetchp;
    fetchctx_t *fctx = fetch->priv;
    REQUIRE(VALID_FCTX(fctx));
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fetch_trace(fetch, fctx, "destroyfetch");
    bool bucket_empty = false;
    LOCK(&bucket->lock);
    if (fctx->state != fetchstate_done) {
        // A fetch is destroyed only after its event was delivered.
        for (omu_event_t *e = OMU_LIST_HEAD(fctx->events); e != nullptr;
             e = OMU_LIST_NEXT(e, ev_link))
            RUNTIME_CHECK(reinterpret_cast<dns_fetchevent_t *>(e)->fetch != fetch);
    }
    INSIST(fctx->references > 0);
    fctx->references--;
    if (fctx->references == 0) {
        // The shutdown flag is part of the test because before the shutdown has run, the control
        // event and the timer may still lead back to the context.
        if (fctx->pending == 0 && fctx->nqueries == 0 && OMU_LIST_EMPTY(fctx->validators) &&
            (fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0)
            bucket_empty = fctx__destroy(fctx);
        else
            fctx__shutdown(fctx);
    }
    // Freed under the bucket's lock: once it is released, another thread
    // may end the context's last query, empty the bucket and free the
    // resolver, whose memory context this reads. (An emptied bucket keeps
    // the resolver until res__empty_bucket below has counted it.)
    fetch->magic = 0;
    omu_mem_put(res->mctx, fetch, sizeof(*fetch));
    *fetchp = nullptr;
    UNLOCK(&bucket->lock);
    if (bucket_empty) res__empty_bucket(res);
}

void dns_resolver_logfetch(dns_fetch_t *fetch, omu_log_t *lctx, omu_logcategory_t *category,
                           omu_logmodule_t *module, int level, omu_boolean_t duplicateok) {
    REQUIRE(DNS_FETCH_VALID(fetch));
    fetchctx_t *fctx = fetch->priv;
    REQUIRE(VALID_FCTX(fctx));
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    LOCK(&bucket->lock);
    // Only a context that has sent its events has an exit line, so a fetch may be logged only
    // after its completion.
    INSIST(fctx->exitline >= 0);
    // Fetches sharing a context would print the same summary, so it is written once unless the
    // caller accepts duplicates.
    if (!fctx->logged || duplicateok) {
        char domainbuf[DNS_NAME_FORMATSIZE];
        dns_name_format(&fctx->domain, domainbuf, sizeof(domainbuf));
        // The duration is in microseconds: 2050000 prints as 2.050000, where the %06llu keeps the
        // leading zero of the fraction.
        omu_log_write(lctx, category, module, level,
                      "fetch completed at %s:%d for %s in %llu.%06llu: %s/%s "
                      "[domain:%s,referral:%u,restart:%u,qrysent:%u,timeout:%u,lame:%u,"
                      "neterr:%u,badresp:%u,adberr:%u,findfail:%u,valfail:%u]",
                      fctx->exitfile, fctx->exitline, fctx__info(fctx).text,
                      static_cast<unsigned long long>(fctx->duration / 1000000),
                      static_cast<unsigned long long>(fctx->duration % 1000000),
                      omu_result_totext(fctx->result), omu_result_totext(fctx->vresult), domainbuf,
                      fctx->referrals, fctx->restarts, fctx->querysent, fctx->timeouts,
                      fctx->lamecount, fctx->neterr, fctx->badresp, fctx->adberr, fctx->findfail,
                      fctx->valfail);
        fctx->logged = true;
    }
    UNLOCK(&bucket->lock);
}
