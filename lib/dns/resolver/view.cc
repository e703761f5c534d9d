// The view object: creation with its defaults, strong and weak references
// and the freeing rule, the configuration setters and freeze, the cache
// and name flushes, the delegation-only sets, the trust anchors and the
// cache dump.
#include <dns/acache.h>
#include <dns/adb.h>
#include <dns/answergen.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/dnssec.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/order.h>
#include <dns/rbt.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/stats.h>

#include <cstddef>
#include <cstring>

#include "resolver/adb_p.h"

namespace {

// With the lock held. The zone table is taken out (under the lock) by the
// detach that dropped the last strong reference, so a weak detach running
// between that detach's decrement and its shutdown steps does not free the
// view under it: whichever of them comes last frees it, once.
bool all_done(dns_view_t *view) {
    // A strong count that has reached 0 never rises again: read unlocked.
    return view->zonetable == nullptr && omu_refcount_current(&view->references) == 0 &&
           view->weakrefs == 0 &&
           (view->attributes & (DNS_VIEWATTR_RESSHUTDOWN | DNS_VIEWATTR_ADBSHUTDOWN |
                                DNS_VIEWATTR_REQSHUTDOWN)) ==
               (DNS_VIEWATTR_RESSHUTDOWN | DNS_VIEWATTR_ADBSHUTDOWN | DNS_VIEWATTR_REQSHUTDOWN);
}

// Undoes what addname() built: for each entry the name's own bytes go back first, then the
// dns_name_t holding them, and last the bucket array. A null array is normal, since addname()
// makes it only when the first name is added.
void freenames(omu_mem_t *mctx, dns_viewnamelist_t **bucketsp) {
    dns_viewnamelist_t *buckets = *bucketsp;
    if (buckets == nullptr) return;
    for (unsigned int i = 0; i < DNS_VIEW_DELONLYHASH; i++) {
        while (dns_name_t *name = OMU_LIST_HEAD(buckets[i])) {
            OMU_LIST_UNLINK(buckets[i], name, link);
            dns_name_free(name, mctx);
            omu_mem_put(mctx, name, sizeof(*name));
        }
    }
    // The size must match the one addname() allocated with, because the memory context is told the
    // size on release. Clearing the caller's pointer turns a second call into a no-op.
    omu_mem_put(mctx, buckets, DNS_VIEW_DELONLYHASH * sizeof(dns_viewnamelist_t));
    *bucketsp = nullptr;
}

// Lets destroy() pass ACL fields that were never configured, which are still null from the zeroing
// in dns_view_create().
void detachacl(dns_acl_t **aclp) {
    if (*aclp != nullptr) dns_acl_detach(aclp);
}

// Runs once, when all_done() has turned true, with view->lock not held, because the lock itself is
// destroyed here. Optional parts are tested for null; a view that never got a resolver, cache or
// ACLs passes through the same code.
void destroy(dns_view_t *view) {
    // The owner must have taken the view off its list before the last reference went, otherwise
    // the list would keep a pointer into freed memory.
    REQUIRE(!OMU_LINK_LINKED(view, link));
    REQUIRE(all_done(view));
    if (view->order != nullptr) dns_order_detach(&view->order);
    if (view->peers != nullptr) dns_peerlist_detach(&view->peers);
    if (view->dynamickeys != nullptr) dns_tsigkeyring_destroy(&view->dynamickeys);
    if (view->statickeys != nullptr) dns_tsigkeyring_destroy(&view->statickeys);
    if (view->adb != nullptr) dns_adb_detach(&view->adb);
    if (view->resolver != nullptr) dns_resolver_detach(&view->resolver);
    if (view->acache != nullptr) {
        // The additional cache has to be told to drop this database while view->cachedb still
        // points at it, so this comes before the detach of cachedb further down.
        if (view->cachedb != nullptr) (void)dns_acache_putdb(view->acache, view->cachedb);
        dns_acache_detach(&view->acache);
    }
    if (view->requestmgr != nullptr) dns_requestmgr_detach(&view->requestmgr);
    if (view->task != nullptr) omu__task_detach(&view->task);
    if (view->hints != nullptr) dns_db_detach(&view->hints);
    if (view->dlzdatabase != nullptr) dns_dlzdestroy(&view->dlzdatabase);
    if (view->cachedb != nullptr) dns_db_detach(&view->cachedb);
    if (view->cache != nullptr) dns_cache_detach(&view->cache);
    detachacl(&view->matchclients);
    detachacl(&view->matchdestinations);
    detachacl(&view->queryacl);
    detachacl(&view->queryonacl);
    detachacl(&view->recursionacl);
    detachacl(&view->recursiononacl);
    detachacl(&view->sortlist);
    detachacl(&view->transferacl);
    detachacl(&view->notifyacl);
    detachacl(&view->updateacl);
    detachacl(&view->upfwdacl);
    detachacl(&view->denyansweracl);
    if (view->answeracl_exclude != nullptr) dns_rbt_destroy(&view->answeracl_exclude);
    if (view->denyanswernames != nullptr) dns_rbt_destroy(&view->denyanswernames);
    if (view->answernames_exclude != nullptr) dns_rbt_destroy(&view->answernames_exclude);
    freenames(view->mctx, &view->delonly);
    freenames(view->mctx, &view->rootexclude);
    if (view->resstats != nullptr) omu_stats_detach(&view->resstats);
    if (view->resquerystats != nullptr) dns_stats_detach(&view->resquerystats);
    if (view->secroots_priv != nullptr) dns_keytable_detach(&view->secroots_priv);
    if (view->managed_keys != nullptr) dns_zone_detach(&view->managed_keys);
    // No null test for the forwarding table and the ACL environment: dns_view_create() either
    // makes both or fails, so a view that gets this far has them.
    dns_fwdtable_destroy(&view->fwdtable);
    dns_aclenv_destroy(&view->aclenv);
    DESTROYLOCK(&view->lock);
    omu_refcount_destroy(&view->references);
    // Cleared before the memory is returned, so that a stale pointer has a chance of being caught
    // by DNS_VIEW_VALID.
    view->magic = 0;
    // The name came from the same memory context through omu_mem_strdup(). The view's own block
    // goes last, since view->mctx is read from it.
    omu_mem_free(view->mctx, view->name);
    omu_mem_put(view->mctx, view, sizeof(*view));
}

// Common body of the two strong detaches. It gives up the caller's reference and, if that was the
// last, stops the services, lets the zones go and frees the view unless a weak reference or an
// outstanding shutdown report still needs it. In that case the later dns_view_weakdetach() or
// shutdown_done() frees it.
void view_flushanddetach(dns_view_t **viewp, bool flush) {
    REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
    dns_view_t *view = *viewp;
    *viewp = nullptr;
    // The wish to flush is sticky: if one holder detaches with flush and a later one without, the
    // last detach still flushes the zones. It has to be stored before the decrement, because after
    // that another holder may free the view.
    if (flush) view->flush = true;
    unsigned int refs = 0;
    omu_refcount_decrement(&view->references, &refs);
    if (refs == 0) {
        // Only the decisions are taken under the view's lock; the
        // shutdowns themselves run after it. The resolver's shutdown takes
        // its bucket locks and the address database's its own, while fetch
        // contexts start validators (which take the view's lock) under a
        // bucket lock and address lookups start priming (which takes the
        // resolver's) under the database's: the view's lock must be the
        // innermost of them all. The zones are let go after it too: a zone
        // takes its own lock before the view's (dns_zone_setview).
        // Meanwhile the detach holds a weak reference of its own, so that
        // neither a shutdown report nor a zone's weak detach frees the view
        // under it: the last of them all frees it, once.
        LOCK(&view->lock);
        // A set bit means that the part was never created or has already reported its shutdown.
        // dns_view_create() sets all three and dns_view_createresolver() clears each one as its
        // part comes up, so for a view without a resolver no shutdown is called and the null
        // pointers are not used.
        bool resolver = (view->attributes & DNS_VIEWATTR_RESSHUTDOWN) == 0;
        bool adb = (view->attributes & DNS_VIEWATTR_ADBSHUTDOWN) == 0;
        bool requestmgr = (view->attributes & DNS_VIEWATTR_REQSHUTDOWN) == 0;
        // Ownership moves to the local variable. Clearing the field is also what all_done() waits
        // for, so from here on the view counts as having passed its last strong detach.
        dns_zt_t *zonetable = view->zonetable;
        // Atomic: the resolver's lookups read it without the lock.
        __atomic_store_n(&view->zonetable, nullptr, __ATOMIC_RELEASE);
        // Moved out under the lock like the zone table, so that destroy() finds null and does not
        // detach the zone a second time.
        dns_zone_t *managed = view->managed_keys;
        view->managed_keys = nullptr;
        // Copied while the lock is held, as the zones are released after it has been dropped.
        bool flushing = view->flush;
        view->weakrefs++;
        UNLOCK(&view->lock);
        if (resolver) dns_resolver_shutdown(view->resolver);
        if (adb) dns_adb_shutdown(view->adb);
        if (requestmgr) dns_requestmgr_shutdown(view->requestmgr);
        // The additional cache has no bit in view->attributes and all_done() does not wait for it;
        // destroy() just detaches it.
        if (view->acache != nullptr) dns_acache_shutdown(view->acache);
        if (flushing)
            dns_zt_flushanddetach(&zonetable);
        else
            dns_zt_detach(&zonetable);
        if (managed != nullptr) {
            // A failed flush is ignored: the view is going away and the detach has to happen
            // regardless.
            if (flushing) (void)dns_zone_flush(managed);
            dns_zone_detach(&managed);
        }
        LOCK(&view->lock);
        INSIST(view->weakrefs > 0);
        view->weakrefs--;
        // For a view without a resolver the three bits were set all along, so with no other weak
        // holder weakrefs goes 0, 1, 0 and the view is freed right here. With a resolver, missing
        // reports make this false, and the last report frees the view instead.
        bool done = all_done(view);
        UNLOCK(&view->lock);
        if (done) destroy(view);
    }
}

// The three shutdown reports, on the view's task. Whichever of them, the
// last strong detach and the last weak detach comes last frees the view.
void shutdown_done(omu_task_t *task, omu_event_t *event, omu_eventtype_t type,
                   unsigned int bit) {
    REQUIRE(event->ev_type == type);
    auto *view = static_cast<dns_view_t *>(event->ev_arg);
    REQUIRE(DNS_VIEW_VALID(view));
    // The reports must arrive on the task they were registered with in dns_view_createresolver().
    REQUIRE(view->task == task);
    LOCK(&view->lock);
    view->attributes |= bit;
    // Setting the bit and testing for completion happen under one hold of the lock. Were they
    // separate, two finishing parties could both see the view as done and both free it.
    bool done = all_done(view);
    UNLOCK(&view->lock);
    // The event is embedded in the view and has no destructor.
    omu_event_free(&event);
    // Has to follow the release of the event, which lies inside the block that destroy() returns
    // to the memory context.
    if (done) destroy(view);
}

// Each of the three handlers ties one event type to one attribute bit. The pair must match the
// event set up in dns_view_create() and the bit cleared in dns_view_createresolver(), or
// all_done() would wait for a bit that no report sets.
void resolver_shutdown(omu_task_t *task, omu_event_t *event) {
    shutdown_done(task, event, DNS_EVENT_VIEWRESSHUTDOWN, DNS_VIEWATTR_RESSHUTDOWN);
}

void adb_shutdown(omu_task_t *task, omu_event_t *event) {
    shutdown_done(task, event, DNS_EVENT_VIEWADBSHUTDOWN, DNS_VIEWATTR_ADBSHUTDOWN);
}

void req_shutdown(omu_task_t *task, omu_event_t *event) {
    shutdown_done(task, event, DNS_EVENT_VIEWREQSHUTDOWN, DNS_VIEWATTR_REQSHUTDOWN);
}

}  // namespace

// Builds the view in steps, each with a cleanup label that undoes it, the labels standing in
// reverse order of the steps. A new step needs its label at the matching place. No initialised
// local may be declared between the first goto and the labels, as C++ forbids jumping past an
// initialisation.
omu_result_t dns_view_create(omu_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                             dns_view_t **viewp) {
    REQUIRE(name != nullptr);
    REQUIRE(viewp != nullptr && *viewp == nullptr);
    auto *view = static_cast<dns_view_t *>(omu_mem_get(mctx, sizeof(dns_view_t)));
    if (view == nullptr) return OMU_R_NOMEMORY;
    // The rest of the code relies on this zeroing: setters require some fields to be null, and
    // destroy() takes null to mean that a part was never set.
    memset(static_cast<void *>(view), 0, sizeof(*view));
    view->name = omu_mem_strdup(mctx, name);
    if (view->name == nullptr) {
        omu_mem_put(mctx, view, sizeof(*view));
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = omu_mutex_init(&view->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_name;
    result = dns_zt_create(mctx, rdclass, &view->zonetable);
    if (result != OMU_R_SUCCESS) {
        // The cause is written to the log here because the caller gets only the general
        // OMU_R_UNEXPECTED. The forwarding table below is handled the same way.
        UNEXPECTED_ERROR("dns_zt_create() failed: %s",
                         omu_result_totext(result));
        result = OMU_R_UNEXPECTED;
        goto cleanup_mutex;
    }
    result = dns_fwdtable_create(mctx, &view->fwdtable);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("dns_fwdtable_create() failed: %s",
                         omu_result_totext(result));
        result = OMU_R_UNEXPECTED;
        goto cleanup_zt;
    }
    // Stored without taking a reference, so the memory context must outlive the view, including
    // any time it survives on weak references after the last strong detach.
    view->mctx = mctx;
    view->rdclass = rdclass;
    // The one reference belongs to the caller, who receives it through viewp and gives it back
    // with dns_view_detach() or dns_view_flushanddetach().
    result = omu_refcount_init(&view->references, 1);
    if (result != OMU_R_SUCCESS) goto cleanup_fwdtable;
    // Parts that do not exist yet count as already shut down. Without this, a view that never gets
    // a resolver would wait for reports that cannot come and would not be freed.
    view->attributes = DNS_VIEWATTR_RESSHUTDOWN | DNS_VIEWATTR_ADBSHUTDOWN |
                       DNS_VIEWATTR_REQSHUTDOWN;
    result = dns_tsigkeyring_create(mctx, &view->dynamickeys);
    if (result != OMU_R_SUCCESS) goto cleanup_references;

    // Defaults that hold until the configuration replaces them. Fields not named here keep the
    // zero of the memset above, for example rootdelonly and frozen, both false.
    view->recursion = true;
    view->auth_nxdomain = false;
    view->additionalfromcache = true;
    view->additionalfromauth = true;
    view->minimalresponses = false;
    view->enablednssec = true;
    view->enablevalidation = true;
    view->acceptexpired = false;
    view->transfer_format = dns_one_answer;
    view->requestixfr = true;
    view->provideixfr = true;
    view->requestnsid = false;
    // Seconds: 7 * 24 * 3600 is 604800, one week, for positive answers; 3 * 3600 is 10800, three
    // hours, for negative ones.
    view->maxcachettl = 7 * 24 * 3600;
    view->maxncachettl = 3 * 3600;
    view->dstport = 53;
    view->checknames = false;
    dns_fixedname_init(&view->dlv_fixed);
    view->managed_keys = nullptr;

    result = dns_order_create(mctx, &view->order);
    if (result != OMU_R_SUCCESS) goto cleanup_dynkeys;
    result = dns_peerlist_new(mctx, &view->peers);
    if (result != OMU_R_SUCCESS) goto cleanup_order;
    result = dns_aclenv_init(mctx, &view->aclenv);
    if (result != OMU_R_SUCCESS) goto cleanup_peers;

    OMU_LINK_INIT(view, link);
    // The three shutdown events are part of the view, so reporting a shutdown needs no allocation
    // that could fail. They carry the view as argument without a counted reference; the cleared
    // attribute bits are what keep the view alive until they have been handled.
    OMU_EVENT_INIT(&view->resevent, sizeof(view->resevent), 0, nullptr,
                   DNS_EVENT_VIEWRESSHUTDOWN, resolver_shutdown, view, nullptr, nullptr, nullptr);
    OMU_EVENT_INIT(&view->adbevent, sizeof(view->adbevent), 0, nullptr,
                   DNS_EVENT_VIEWADBSHUTDOWN, adb_shutdown, view, nullptr, nullptr, nullptr);
    OMU_EVENT_INIT(&view->reqevent, sizeof(view->reqevent), 0, nullptr,
                   DNS_EVENT_VIEWREQSHUTDOWN, req_shutdown, view, nullptr, nullptr, nullptr);
    // Set last, once every step has succeeded, so a half-built view does not pass DNS_VIEW_VALID.
    view->magic = DNS_VIEW_MAGIC;
    *viewp = view;
    return OMU_R_SUCCESS;

// Entered by goto at the label of the last step that succeeded, then falls through all the earlier
// ones. If dns_peerlist_new() fails, for instance, the jump goes to cleanup_order and the peer
// list, which does not exist, is left alone.
cleanup_peers:
    dns_peerlist_detach(&view->peers);
cleanup_order:
    dns_order_detach(&view->order);
cleanup_dynkeys:
    dns_tsigkeyring_destroy(&view->dynamickeys);
cleanup_references:
    // Released without a check of its value: nobody else holds the view.
    omu_refcount_decrement(&view->references, nullptr);
    omu_refcount_destroy(&view->references);
cleanup_fwdtable:
    dns_fwdtable_destroy(&view->fwdtable);
cleanup_zt:
    dns_zt_detach(&view->zonetable);
cleanup_mutex:
    DESTROYLOCK(&view->lock);
cleanup_name:
    omu_mem_free(mctx, view->name);
    omu_mem_put(mctx, view, sizeof(*view));
    return result;
}

// The caller must already hold a strong reference, or otherwise know that one exists: once the
// count has reached 0 the shutdown has begun and cannot be taken back.
void dns_view_attach(dns_view_t *source, dns_view_t **targetp) {
    REQUIRE(DNS_VIEW_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    omu_refcount_increment(&source->references, nullptr);
    *targetp = source;
}

void dns_view_detach(dns_view_t **viewp) {
    view_flushanddetach(viewp, false);
}

void dns_view_flushanddetach(dns_view_t **viewp) {
    view_flushanddetach(viewp, true);
}

// A weak reference keeps the view's memory but not its services. Its holder may find zonetable
// null and the resolver shut down, because those depend on the strong count alone.
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp) {
    REQUIRE(DNS_VIEW_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    // A plain counter, not an atomic one: it is changed and tested together with the attribute
    // bits, so the lock has to cover it.
    source->weakrefs++;
    UNLOCK(&source->lock);
    *targetp = source;
}

void dns_view_weakdetach(dns_view_t **viewp) {
    REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
    dns_view_t *view = *viewp;
    *viewp = nullptr;
    LOCK(&view->lock);
    INSIST(view->weakrefs > 0);
    view->weakrefs--;
    // A record that dns_view_create did not make (it has no forwarding
    // table) belongs to whoever built it.
    bool done = view->fwdtable != nullptr && all_done(view);
    // Released before destroy(), which destroys this very lock. Since done was worked out under
    // the lock, only one of the competing parties sees it true.
    UNLOCK(&view->lock);
    if (done) destroy(view);
}

// ---- Recursion machinery ----

namespace {

// The address database fetches missing addresses through the view's
// resolver; the completion event it reads has the resolver's layout.
static_assert(offsetof(dns__adbfetchevent, fetch) == offsetof(dns_fetchevent_t, fetch));
static_assert(offsetof(dns__adbfetchevent, result) == offsetof(dns_fetchevent_t, result));
static_assert(offsetof(dns__adbfetchevent, qtype) == offsetof(dns_fetchevent_t, qtype));
static_assert(offsetof(dns__adbfetchevent, db) == offsetof(dns_fetchevent_t, db));
static_assert(offsetof(dns__adbfetchevent, node) == offsetof(dns_fetchevent_t, node));
static_assert(offsetof(dns__adbfetchevent, rdataset) == offsetof(dns_fetchevent_t, rdataset));
static_assert(offsetof(dns__adbfetchevent, sigrdataset) ==
              offsetof(dns_fetchevent_t, sigrdataset));
static_assert(offsetof(dns__adbfetchevent, foundname) == offsetof(dns_fetchevent_t, foundname));

// Turns the database's callback into a resolver call. arg is the resolver stored in the fetcher by
// dns_view_createresolver(); the two null arguments stand for things the address database does not
// supply.
omu_result_t adb_createfetch(void *arg, const dns_name_t *name, dns_rdatatype_t type,
                             const dns_name_t *domain, dns_rdataset_t *nameservers,
                             unsigned int options, omu_task_t *task, omu_taskaction_t action,
                             void *cbarg, dns_rdataset_t *rdataset, dns_fetch_t **fetchp) {
    return dns_resolver_createfetch(static_cast<dns_resolver_t *>(arg), name, type, domain,
                                    nameservers, nullptr, options, task, action, cbarg, rdataset,
                                    nullptr, fetchp);
}

// The first argument, the resolver, is not needed here: the fetch alone is enough for the call.
void adb_cancelfetch(void *, dns_fetch_t *fetch) { dns_resolver_cancelfetch(fetch); }

void adb_destroyfetch(void *, dns_fetch_t **fetchp) { dns_resolver_destroyfetch(fetchp); }

}  // namespace

// Brings up the resolver, the address database and the request manager in that order. After a
// failure past the resolver's creation, the finished parts are shut down but stay attached to the
// view. The caller still owns its reference and has to detach the view; a second call would fail
// the check that view->resolver is null.
omu_result_t dns_view_createresolver(dns_view_t *view, omu_taskmgr_t *taskmgr,
                                     unsigned int ntasks, omu_socketmgr_t *socketmgr,
                                     omu_timermgr_t *timermgr, unsigned int options,
                                     dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                     dns_dispatch_t *dispatchv6) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    REQUIRE(view->resolver == nullptr);

    // The shutdown reports of all three parts run on this task, so it must exist before the first
    // of them is registered.
    omu_result_t result = omu__task_create(taskmgr, 0, &view->task);
    if (result != OMU_R_SUCCESS) return result;
    omu__task_setname(view->task, "view", view);

    result = dns_resolver_create(view, taskmgr, ntasks, socketmgr, timermgr, options,
                                 dispatchmgr, dispatchv4, dispatchv6, &view->resolver);
    if (result != OMU_R_SUCCESS) {
        // Nothing has been registered on the task yet, so it can simply be dropped, leaving the
        // view as it was before the call.
        omu__task_detach(&view->task);
        return result;
    }
    omu_event_t *event = &view->resevent;
    // The report is registered before the bit is cleared below. From then on all_done() stays
    // false until resolver_shutdown() has run, even if a later step in this function fails.
    dns_resolver_whenshutdown(view->resolver, view->task, &event);
    view->attributes &= ~DNS_VIEWATTR_RESSHUTDOWN;

    omu_mem_t *mctx = nullptr;
    // The address database gets a memory context of its own, so its memory is accounted apart from
    // the view's.
    result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS) {
        dns_resolver_shutdown(view->resolver);
        return result;
    }
    result = dns_adb_create(mctx, view, timermgr, taskmgr, &view->adb);
    omu_mem_setname(mctx, "ADB", nullptr);
    omu_mem_detach(&mctx);  // the address database holds its own
    if (result != OMU_R_SUCCESS) {
        // The database's bit was not cleared, so the view waits only for the resolver's report.
        dns_resolver_shutdown(view->resolver);
        return result;
    }
    // The resolver outlives the database: the view frees it only after
    // the database has shut down.
    dns__adbfetcher fetcher = {adb_createfetch, adb_cancelfetch, adb_destroyfetch,
                               view->resolver};
    dns__adb_setfetcher(view->adb, &fetcher);
    event = &view->adbevent;
    dns_adb_whenshutdown(view->adb, view->task, &event);
    view->attributes &= ~DNS_VIEWATTR_ADBSHUTDOWN;

    result = dns_requestmgr_create(view->mctx, timermgr, socketmgr,
                                   dns_resolver_taskmgr(view->resolver),
                                   dns_resolver_dispatchmgr(view->resolver), dispatchv4,
                                   dispatchv6, &view->requestmgr);
    if (result != OMU_R_SUCCESS) {
        // Both parts have their events registered and their bits cleared, so both must be told to
        // stop, or their reports would not come. The request manager's bit is still set and needs
        // nothing.
        dns_adb_shutdown(view->adb);
        dns_resolver_shutdown(view->resolver);
        return result;
    }
    event = &view->reqevent;
    dns_requestmgr_whenshutdown(view->requestmgr, view->task, &event);
    view->attributes &= ~DNS_VIEWATTR_REQSHUTDOWN;
    return OMU_R_SUCCESS;
}

// ---- Configuration ----

void dns_view_setcache(dns_view_t *view, dns_cache_t *cache) {
    dns_view_setcache2(view, cache, false);
}

// cache and cachedb are set and dropped as a pair. The caller must hold its own reference to the
// new cache, because the old one is let go before the new one is attached; this matters when both
// are the same cache.
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, omu_boolean_t shared) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    view->cacheshared = shared;
    if (view->cache != nullptr) {
        // Withdraws the old database from the additional cache before the view's reference goes.
        // The new one is announced at the end, when cachedb is valid.
        if (view->acache != nullptr) (void)dns_acache_putdb(view->acache, view->cachedb);
        dns_db_detach(&view->cachedb);
        dns_cache_detach(&view->cache);
    }
    dns_cache_attach(cache, &view->cache);
    dns_cache_attachdb(cache, &view->cachedb);
    INSIST(DNS_DB_VALID(view->cachedb));
    if (view->acache != nullptr) (void)dns_acache_setdb(view->acache, view->cachedb);
}

omu_boolean_t dns_view_iscacheshared(dns_view_t *view) {
    REQUIRE(DNS_VIEW_VALID(view));
    return view->cacheshared;
}

// Can be set once: there is no replacing, and the database must be of the zone kind, not a cache.
// The view takes its own reference, so the caller keeps its own.
void dns_view_sethints(dns_view_t *view, dns_db_t *hints) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    REQUIRE(view->hints == nullptr);
    REQUIRE(dns_db_iszone(hints));
    dns_db_attach(hints, &view->hints);
}

// No reference is taken: the view takes over the caller's ring and destroys it on replacement or
// in destroy(). The caller must not destroy it afterwards, nor pass the ring that is already
// installed, since the old one is destroyed first.
void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(ring != nullptr);
    if (view->statickeys != nullptr) dns_tsigkeyring_destroy(&view->statickeys);
    view->statickeys = ring;
}

void dns_view_setdstport(dns_view_t *view, omu_uint16_t dstport) {
    REQUIRE(DNS_VIEW_VALID(view));
    view->dstport = dstport;
}

omu_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    // The zone table exists as long as a strong reference does; the last strong detach takes it
    // out. Callers of this and of the other zone-table functions therefore need a strong
    // reference, not just a weak one.
    return dns_zt_mount(view->zonetable, zone);
}

void dns_view_setresstats(dns_view_t *view, omu_stats_t *stats) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    REQUIRE(view->resstats == nullptr);
    omu_stats_attach(stats, &view->resstats);
}

void dns_view_getresstats(dns_view_t *view, omu_stats_t **statsp) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    // Without statistics *statsp stays null, which the caller has to test. Otherwise the caller
    // gets a reference of its own and must detach it.
    if (view->resstats != nullptr) omu_stats_attach(view->resstats, statsp);
}

void dns_view_setresquerystats(dns_view_t *view, dns_stats_t *stats) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    REQUIRE(view->resquerystats == nullptr);
    dns_stats_attach(stats, &view->resquerystats);
}

void dns_view_getresquerystats(dns_view_t *view, dns_stats_t **statsp) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    if (view->resquerystats != nullptr) dns_stats_attach(view->resquerystats, statsp);
}

void dns_view_setrootdelonly(dns_view_t *view, omu_boolean_t value) {
    REQUIRE(DNS_VIEW_VALID(view));
    view->rootdelonly = value;
}

omu_boolean_t dns_view_getrootdelonly(dns_view_t *view) {
    REQUIRE(DNS_VIEW_VALID(view));
    return view->rootdelonly;
}

namespace {

// Adding and looking up must both use this bucket number, or a stored name would be searched for
// in the wrong list.
unsigned int bucketof(const dns_name_t *name) {
    return dns_name_hash(name, false) % DNS_VIEW_DELONLYHASH;
}

// buckets must not be null, and hash must be bucketof() of the same name. Only that one bucket is
// searched.
bool inset(dns_viewnamelist_t *buckets, const dns_name_t *name, unsigned int hash) {
    for (dns_name_t *n = OMU_LIST_HEAD(buckets[hash]); n != nullptr; n = OMU_LIST_NEXT(n, link))
        if (dns_name_equal(n, name)) return true;
    return false;
}

// Adds a copy of name to one of the two sets, so the caller's name need not live on. The set's
// array is made on first use; if a later allocation fails the empty array stays, which is a valid
// set and is released by freenames().
omu_result_t addname(omu_mem_t *mctx, dns_viewnamelist_t **bucketsp, const dns_name_t *name) {
    if (*bucketsp == nullptr) {
        auto *b = static_cast<dns_viewnamelist_t *>(
            omu_mem_get(mctx, DNS_VIEW_DELONLYHASH * sizeof(dns_viewnamelist_t)));
        if (b == nullptr) return OMU_R_NOMEMORY;
        for (unsigned int i = 0; i < DNS_VIEW_DELONLYHASH; i++) OMU_LIST_INIT(b[i]);
        *bucketsp = b;
    }
    unsigned int hash = bucketof(name);
    // Adding a name twice counts as success and stores nothing, so a configuration may repeat a
    // name.
    if (inset(*bucketsp, name, hash)) return OMU_R_SUCCESS;
    auto *item = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
    if (item == nullptr) return OMU_R_NOMEMORY;
    dns_name_init(item, nullptr);
    omu_result_t result = dns_name_dup(name, mctx, item);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, item, sizeof(*item));
        return result;
    }
    // Linked in only after the copy has succeeded, so the lists hold complete names and the error
    // path above has nothing to unlink.
    OMU_LIST_APPEND((*bucketsp)[hash], item, link);
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name) {
    REQUIRE(DNS_VIEW_VALID(view));
    return addname(view->mctx, &view->delonly, name);
}

omu_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name) {
    REQUIRE(DNS_VIEW_VALID(view));
    return addname(view->mctx, &view->rootexclude, name);
}

// Two rules are tried in turn: the root rule, which covers the root and top-level names except the
// excluded ones, then the explicit set. An exclusion cancels only the first rule; a name that is
// also in delonly is still delegation-only.
omu_boolean_t dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name) {
    REQUIRE(DNS_VIEW_VALID(view));
    if (!view->rootdelonly && view->delonly == nullptr) return false;
    unsigned int hash = bucketof(name);
    // The count includes the root label: "com." has 2 labels and falls under the rule,
    // "example.com." has 3 and goes on to the explicit set.
    if (view->rootdelonly && dns_name_countlabels(name) <= 2) {
        if (view->rootexclude == nullptr) return true;
        if (!inset(view->rootexclude, name, hash)) return true;
    }
    if (view->delonly == nullptr) return false;
    return inset(view->delonly, name, hash);
}

// Ends the setup phase. Setters that require !frozen can no longer be called, and there is no way
// back, as a second freeze fails its check too.
void dns_view_freeze(dns_view_t *view) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(!view->frozen);
    if (view->resolver != nullptr) {
        // A resolver needs somewhere to keep what it learns, so dns_view_setcache() must have been
        // called before the freeze. A view without a resolver may go without a cache.
        REQUIRE(view->cachedb != nullptr);
        dns_resolver_freeze(view->resolver);
    }
    view->frozen = true;
    // A frozen view is about to serve (a new configuration's): what it was
    // set up with may answer differently from what answered before.
    dns_answergen_bump();
}

// ---- Zone-table actions ----

omu_result_t dns_view_load(dns_view_t *view, omu_boolean_t stop) {
    REQUIRE(DNS_VIEW_VALID(view));
    return dns_zt_load(view->zonetable, stop);
}

omu_result_t dns_view_loadnew(dns_view_t *view, omu_boolean_t stop) {
    REQUIRE(DNS_VIEW_VALID(view));
    return dns_zt_loadnew(view->zonetable, stop);
}

omu_result_t dns_view_freezezones(dns_view_t *view, omu_boolean_t value) {
    REQUIRE(DNS_VIEW_VALID(view));
    return dns_zt_freezezones(view->zonetable, value);
}

namespace {
omu_result_t dialup(dns_zone_t *zone, void *arg) {
    (void)arg;
    dns_zone_dialup(zone);
    return OMU_R_SUCCESS;
}
}  // namespace

void dns_view_dialup(dns_view_t *view) {
    REQUIRE(DNS_VIEW_VALID(view));
    // Every zone gets its heartbeat; the action cannot fail.
    (void)dns_zt_apply(view->zonetable, false, dialup, nullptr);
}

// ---- Cache and names ----

omu_result_t dns_view_flushcache(dns_view_t *view) {
    return dns_view_flushcache2(view, false);
}

// With fixuponly the cache's contents are left alone and just the view's own links to it are
// renewed. That suits a view whose shared cache has already been flushed through another view.
omu_result_t dns_view_flushcache2(dns_view_t *view, omu_boolean_t fixuponly) {
    REQUIRE(DNS_VIEW_VALID(view));
    if (view->cachedb == nullptr) return OMU_R_SUCCESS;
    if (!fixuponly) {
        omu_result_t result = dns_cache_flush(view->cache);
        // After a failed flush the view is unchanged: it keeps its database, bad-cache entries and
        // address database.
        if (result != OMU_R_SUCCESS) return result;
    }
    if (view->acache != nullptr) (void)dns_acache_putdb(view->acache, view->cachedb);
    dns_db_detach(&view->cachedb);
    // Fetches the cache's current database anew, since the one the view held need not be the
    // cache's any more after a flush. The additional cache is moved from old to new around this
    // step.
    dns_cache_attachdb(view->cache, &view->cachedb);
    if (view->acache != nullptr) (void)dns_acache_setdb(view->acache, view->cachedb);
    // A null name asks for the whole bad cache to go, whereas dns_view_flushname() passes the one
    // name.
    if (view->resolver != nullptr) dns_resolver_flushbadcache(view->resolver, nullptr);
    if (view->adb != nullptr) dns_adb_flush(view->adb);
    return OMU_R_SUCCESS;
}

omu_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name) {
    REQUIRE(DNS_VIEW_VALID(view));
    // The address database is flushed first because it may hold entries even when the view has no
    // cache and the function returns early. The cast only satisfies the callee's parameter type.
    if (view->adb != nullptr) dns_adb_flushname(view->adb, const_cast<dns_name_t *>(name));
    if (view->cache == nullptr) return OMU_R_SUCCESS;
    if (view->resolver != nullptr) dns_resolver_flushbadcache(view->resolver, name);
    return dns_cache_flushname(view->cache, name);
}

// ---- Trust anchors ----

omu_result_t dns_view_initsecroots(dns_view_t *view, omu_mem_t *mctx) {
    REQUIRE(DNS_VIEW_VALID(view));
    // Replaces any earlier table, so anchors added before are gone from the view. Holders that got
    // the old table from dns_view_getsecroots() keep it through their own references. If creating
    // the new one fails, the view is left without a table.
    if (view->secroots_priv != nullptr) dns_keytable_detach(&view->secroots_priv);
    return dns_keytable_create(mctx, &view->secroots_priv);
}

omu_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(ktp != nullptr && *ktp == nullptr);
    if (view->secroots_priv == nullptr) return OMU_R_NOTFOUND;
    // The caller owns this reference and has to detach it, as dns_view_untrust() does.
    dns_keytable_attach(view->secroots_priv, ktp);
    return OMU_R_SUCCESS;
}

omu_result_t dns_view_issecuredomain(dns_view_t *view, const dns_name_t *name,
                                     omu_boolean_t *secure_domain) {
    REQUIRE(DNS_VIEW_VALID(view));
    // Here a missing table is a caller's error, unlike in dns_view_getsecroots(), which answers
    // OMU_R_NOTFOUND. dns_view_initsecroots() must have succeeded before.
    REQUIRE(view->secroots_priv != nullptr);
    return dns_keytable_issecuredomain(view->secroots_priv, name, secure_domain);
}

namespace {

// The node of keytable holding a key equal to key, or null.
dns_keynode_t *findexact(dns_keytable_t *kt, const dns_name_t *name, dst_key_t *key) {
    dns_keynode_t *node = nullptr;
    omu_result_t result = dns_keytable_findkeynode(
        kt, name, static_cast<dns_secalg_t>(dst_key_alg(key)), dst_key_id(key), &node);
    // Algorithm and key id only narrow the search, as different keys can share a 16-bit id; the
    // full comparison decides. A matching node is returned still attached, so the caller must
    // detach it. On a mismatch the next node is fetched before the current one is released,
    // because the search continues from it.
    while (result == OMU_R_SUCCESS) {
        if (dst_key_compare(dns_keynode_key(node), key)) return node;
        dns_keynode_t *next = nullptr;
        result = dns_keytable_findnextkeynode(kt, node, &next);
        dns_keytable_detachkeynode(kt, &node);
        node = next;
    }
    return nullptr;
}

}  // namespace

// In-band data (a revoked self-signature) may end a managed anchor, never
// a static one: those are the operator's and stay until reconfigured. A
// name whose last anchor goes stays a secure entry point with no key, so
// that validation below it fails closed instead of turning insecure.
void dns_view_untrust(dns_view_t *view, const dns_name_t *keyname, dns_rdata_dnskey_t *dnskey,
                      omu_mem_t *mctx) {
    REQUIRE(dnskey != nullptr);
    // The anchor was configured without the revoke bit, and the key id is computed over the record
    // data, flags included. Flags 0x0181 become 0x0101 (385 becomes 257), which restores the id
    // and the key as stored; with the bit left in, findexact() would look under another id. The
    // change is made in the caller's structure.
    dnskey->flags &= ~0x0080;  // DNS_KEYFLAG_REVOKE

    unsigned char data[4096];
    omu_buffer_t buffer;
    // The rebuilt record data lies in this stack buffer, so rdata is usable only within this
    // function. If the conversion or the key's construction fails, the function returns with the
    // anchors untouched.
    omu_buffer_init(&buffer, data, sizeof(data));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    if (dns_rdata_fromstruct(&rdata, dnskey->common.rdclass, dns_rdatatype_dnskey, dnskey,
                             &buffer) != OMU_R_SUCCESS)
        return;
    dst_key_t *key = nullptr;
    if (dns_dnssec_keyfromrdata(keyname, &rdata, mctx, &key) != OMU_R_SUCCESS) return;

    dns_keytable_t *kt = nullptr;
    if (dns_view_getsecroots(view, &kt) == OMU_R_SUCCESS) {
        dns_keynode_t *node = findexact(kt, keyname, key);
        if (node != nullptr) {
            // Read while the node is still attached; after the detach below it may no longer be
            // touched.
            bool managed = dns_keynode_managed(node);
            dns_keytable_detachkeynode(kt, &node);
            if (!managed) {
                char namebuf[1024];
                dns_name_format(keyname, namebuf, sizeof(namebuf));
                omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_RESOLVER,
                              OMU_LOG_NOTICE,
                              "revoked key %s/%u is a static trust anchor: kept", namebuf,
                              dst_key_id(key));
            } else if (dns_keytable_deletekeynode(kt, key) == OMU_R_SUCCESS) {
                // Checks whether another anchor remains at this name. If one does, only the
                // reference from the search is dropped; if not, the name is marked secure without
                // a key.
                dns_keynode_t *left = nullptr;
                if (dns_keytable_find(kt, keyname, &left) == OMU_R_SUCCESS)
                    dns_keytable_detachkeynode(kt, &left);
                else
                    (void)dns_keytable_marksecure(kt, keyname);
            }
        }
        dns_keytable_detach(&kt);
    }
    // Reached on every path after the key was built, including those where no table or no matching
    // anchor was found.
    dst_key_free(&key);
}

// ---- Cache dump ----

omu_result_t dns_view_dumpdbtostream(dns_view_t *view, FILE *fp) {
    REQUIRE(DNS_VIEW_VALID(view));
    // Lines starting with a semicolon are comments in master file format, so the heading does not
    // disturb a reader of the dump. It is written even for a view without a cache, which counts as
    // success.
    fprintf(fp, ";\n; Cache dump of view '%s'\n;\n", view->name);
    if (view->cachedb == nullptr) return OMU_R_SUCCESS;
    omu_result_t result = dns_master_dumptostream(view->mctx, view->cachedb, nullptr,
                                                  &dns_master_style_cache, fp);
    if (result != OMU_R_SUCCESS) return result;
    if (view->adb != nullptr) dns_adb_dump(view->adb, fp);
    if (view->resolver != nullptr) dns_resolver_printbadcache(view->resolver, fp);
    return OMU_R_SUCCESS;
}
