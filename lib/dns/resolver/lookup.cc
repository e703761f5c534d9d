// Asynchronous name lookup: what the view knows, else one resolver fetch,
// with CNAME and DNAME aliases followed for a bounded number of passes,
// ended by one lookup-done event.
#include <dns/db.h>
#include <dns/lookup.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/util.h>

#include <new>

// Runs a lookup as a small state machine whose centre is lookup_find. dns_lookup_create starts the
// first pass in the caller's own thread; a pass either finishes, restarts on an alias target, or
// starts a fetch and returns. In the last case fetch_done re-enters lookup_find on the task with
// the fetch's result. Results gather in the rdatasets of the lookup and move to the done event as
// clones, so the event can outlive the lookup. A lookup may be destroyed only after that event has
// been sent, when its event, task and view pointers are null.
inline constexpr unsigned int LOOKUP_MAGIC = OMU_MAGIC('l', 'o', 'o', 'k');
#define VALID_LOOKUP(l) OMU_MAGIC_VALID(l, LOOKUP_MAGIC)

struct dns_lookup {
    unsigned int magic;          // LOOKUP_MAGIC; cleared when freed
    omu_mem_t *mctx;             // the lookup's, its event's and the event's contents
    omu_mutex_t lock;            // the whole state, held for every pass
    dns_rdatatype_t type;        // the type asked for
    dns_fixedname_t name;        // the current name: the caller's, then each alias target
    unsigned int options;        // the caller's (no bit has a meaning)
    omu_task_t *task;            // the caller's task, until the done event is sent
    dns_view_t *view;            // a strong reference, until the done event is sent
    dns_lookupevent_t *event;    // the done event, until sent
    dns_fetch_t *fetch;          // the outstanding fetch, or null
    unsigned int restarts;       // passes so far
    omu_boolean_t canceled;      // dns_lookup_cancel was called
    dns_rdataset_t rdataset;     // each search's or fetch's answer
    dns_rdataset_t sigrdataset;  // its signatures
};

namespace {

// Declared ahead because the two sides refer to each other: fetch_done calls it, and it starts the
// fetches that end in fetch_done.
void lookup_find(dns_lookup_t *lookup, dns_fetchevent_t *event);

void disassociate(dns_rdataset_t *rdataset) {
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
}

// Frees whatever the event has collected, and must cope with an event that was never filled:
// dns_lookup_create sets the pointers to null before it can fail. Nothing here reads the lookup,
// which may already be gone.
void levent_destroy(omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_LOOKUPDONE);
    auto *levent = reinterpret_cast<dns_lookupevent_t *>(event);
    auto *mctx = static_cast<omu_mem_t *>(event->ev_destroy_arg);
    if (levent->name != nullptr) {
        if (dns_name_dynamic(levent->name)) dns_name_free(levent->name, mctx);
        omu_mem_put(mctx, levent->name, sizeof(dns_name_t));
    }
    for (dns_rdataset_t *rs : {levent->rdataset, levent->sigrdataset}) {
        if (rs == nullptr) continue;
        disassociate(rs);
        omu_mem_put(mctx, rs, sizeof(dns_rdataset_t));
    }
    // The node is released through its database, so it has to go before the database reference
    // does.
    if (levent->node != nullptr) dns_db_detachnode(levent->db, &levent->node);
    if (levent->db != nullptr) dns_db_detach(&levent->db);
    omu_mem_put(mctx, event, event->ev_size);
}

// Leaves both pointers null, ready for the next search to fill in. It may be called when nothing
// is held.
void release_dbnode(dns_lookupevent_t *event) {
    if (event->node != nullptr) dns_db_detachnode(event->db, &event->node);
    if (event->db != nullptr) dns_db_detach(&event->db);
}

// Searches for the current name, not necessarily the one the caller gave. Database and node go
// straight into the done event, while the records go into the lookup's own rdatasets.
omu_result_t view_find(dns_lookup_t *lookup, dns_name_t *foundname) {
    dns_rdatatype_t type = lookup->type;
    if (type == dns_rdatatype_rrsig) type = dns_rdatatype_any;  // the signatures of any type
    return dns_view_find(lookup->view, dns_fixedname_name(&lookup->name), type, 0, 0, false,
                         &lookup->event->db, &lookup->event->node, foundname, &lookup->rdataset,
                         &lookup->sigrdataset);
}

// Passes the event on to lookup_find, which takes over its references and frees it.
void fetch_done(omu_task_t *task, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
    auto *lookup = static_cast<dns_lookup_t *>(event->ev_arg);
    REQUIRE(VALID_LOOKUP(lookup));
    REQUIRE(lookup->task == task);
    auto *fevent = reinterpret_cast<dns_fetchevent_t *>(event);
    REQUIRE(fevent->fetch == lookup->fetch);
    lookup_find(lookup, fevent);
}

// Success means only that a fetch is under way; its answer comes through fetch_done. Without a
// resolver the search's not-found result stands and is sent to the caller.
omu_result_t start_fetch(dns_lookup_t *lookup) {
    REQUIRE(lookup->fetch == nullptr);
    if (lookup->view->resolver == nullptr) return OMU_R_NOTFOUND;  // nobody to ask
    return dns_resolver_createfetch(lookup->view->resolver, dns_fixedname_name(&lookup->name),
                                    lookup->type, nullptr, nullptr, nullptr, 0, lookup->task,
                                    fetch_done, lookup, &lookup->rdataset, &lookup->sigrdataset,
                                    &lookup->fetch);
}

// Gives the event its own name and rdatasets. The name is the one the last pass used, so after
// aliases it is the final target and not the caller's original. An rdataset with nothing in it
// becomes a null pointer.
omu_result_t build_event(dns_lookup_t *lookup) {
    omu_mem_t *mctx = lookup->mctx;
    dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
    auto *name = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
    if (name == nullptr) return OMU_R_NOMEMORY;
    dns_name_init(name, nullptr);
    omu_result_t result = dns_name_dup(dns_fixedname_name(&lookup->name), mctx, name);
    if (result != OMU_R_SUCCESS) goto fail;
    if (dns_rdataset_isassociated(&lookup->rdataset)) {
        rdataset = static_cast<dns_rdataset_t *>(omu_mem_get(mctx, sizeof(dns_rdataset_t)));
        if (rdataset == nullptr) {
            result = OMU_R_NOMEMORY;
            goto fail;
        }
        dns_rdataset_init(rdataset);
        dns_rdataset_clone(&lookup->rdataset, rdataset);
    }
    if (dns_rdataset_isassociated(&lookup->sigrdataset)) {
        sigrdataset = static_cast<dns_rdataset_t *>(omu_mem_get(mctx, sizeof(dns_rdataset_t)));
        if (sigrdataset == nullptr) {
            result = OMU_R_NOMEMORY;
            goto fail;
        }
        dns_rdataset_init(sigrdataset);
        dns_rdataset_clone(&lookup->sigrdataset, sigrdataset);
    }
    // Stored only once everything has been made. A failure above leaves the event's pointers null,
    // so the cleanup below and levent_destroy never free the same thing.
    lookup->event->name = name;
    lookup->event->rdataset = rdataset;
    lookup->event->sigrdataset = sigrdataset;
    return OMU_R_SUCCESS;

fail:
    if (rdataset != nullptr) {
        disassociate(rdataset);
        omu_mem_put(mctx, rdataset, sizeof(*rdataset));
    }
    // The name owns memory only if the duplication succeeded, hence the test before freeing its
    // contents.
    if (dns_name_dynamic(name)) dns_name_free(name, mctx);
    omu_mem_put(mctx, name, sizeof(*name));
    return result;
}

// The flag starts out true and is only ever cleared, so one alias that is not secure decides for
// the whole chain. With no alias it stays true; it says nothing about the final answer's own
// trust.
void note_alias(dns_lookup_t *lookup) {
    if (lookup->rdataset.trust != dns_trust_secure) lookup->event->aliases_secure = false;
}

// The alias target replaces the current name. Results: success, the
// conversions' failures.
omu_result_t follow_cname(dns_lookup_t *lookup) {
    // Only the first record is used.
    omu_result_t result = dns_rdataset_first(&lookup->rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&lookup->rdataset, &rdata);
    dns_rdata_cname_t cname;
    result = dns_rdata_tostruct(&rdata, &cname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_name_copy(&cname.cname, dns_fixedname_name(&lookup->name), nullptr);
    dns_rdata_freestruct(&cname);
    return result;
}

// Replaces the part of the current name that matches the DNAME's owner by its target. For
// a.b.example.com with the owner example.com and the target example.net, the common part is three
// labels counting the root, the prefix is a.b, and the new name is a.b.example.net.
omu_result_t follow_dname(dns_lookup_t *lookup, dns_name_t *foundname) {
    dns_name_t *name = dns_fixedname_name(&lookup->name);
    int order;
    unsigned int nlabels;
    dns_namereln_t reln = dns_name_fullcompare(name, foundname, &order, &nlabels);
    // A DNAME redirects names below its owner and not the owner itself, so an equal name is not
    // expected here.
    INSIST(reln == dns_namereln_subdomain);
    omu_result_t result = dns_rdataset_first(&lookup->rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&lookup->rdataset, &rdata);
    dns_rdata_dname_t dname;
    result = dns_rdata_tostruct(&rdata, &dname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    dns_fixedname_t fprefix;
    dns_name_t *prefix = dns_fixedname_initname(&fprefix);
    dns_name_split(name, nlabels, prefix, nullptr);
    dns_fixedname_t fnew;
    dns_name_t *target = dns_fixedname_initname(&fnew);
    // Built in a separate name and copied back only on success. If the result would be too long,
    // the current name stays whole and the error ends the lookup.
    result = dns_name_concatenate(prefix, &dname.dname, target, nullptr);
    dns_rdata_freestruct(&dname);
    if (result == OMU_R_SUCCESS) result = dns_name_copy(target, name, nullptr);
    return result;
}

// One or more passes, under the lookup's lock.
void lookup_find(dns_lookup_t *lookup, dns_fetchevent_t *event) {
    LOCK(&lookup->lock);
    omu_result_t result = OMU_R_FAILURE;
    bool want_restart, send_event;
    do {
        // Each pass counts, including one entered from fetch_done. An alias that has to be fetched
        // therefore uses two: the search that missed and the pass that handles the answer.
        lookup->restarts++;
        want_restart = false;
        send_event = true;
        dns_fixedname_t ffound;
        dns_name_t *foundname = dns_fixedname_initname(&ffound);
        bool fromfetch = false;
        // The event is null on the first pass and on restarts, which search the view. A non-null
        // event means a fetch has ended and its result is used without searching.
        if (event == nullptr && !lookup->canceled) {
            INSIST(!dns_rdataset_isassociated(&lookup->rdataset));
            INSIST(!dns_rdataset_isassociated(&lookup->sigrdataset));
            // A previous pass that ended in an alias may have left its database and node here;
            // they must go before the search stores new ones.
            release_dbnode(lookup->event);
            result = view_find(lookup, foundname);
            if (result == OMU_R_NOTFOUND) {
                // The search may have left the cache database there.
                release_dbnode(lookup->event);
                result = start_fetch(lookup);
                if (result == OMU_R_SUCCESS) send_event = false;
                // Skips the switch and the release of the rdatasets, which a started fetch has
                // been given to fill. If no fetch could be started, send_event is still true and
                // the error is reported.
                goto done;
            }
        } else if (event != nullptr) {
            result = event->result;
            // This name lives inside the fetch event, as do the database and node used below, so
            // that event is not freed until the switch is done.
            foundname = dns_fixedname_name(&event->foundname);
            // Ends the fetch before a restart may begin another, as start_fetch requires that none
            // is outstanding.
            dns_resolver_destroyfetch(&lookup->fetch);
            INSIST(event->rdataset == &lookup->rdataset);
            INSIST(event->sigrdataset == &lookup->sigrdataset);
            fromfetch = true;
        }
        // A canceled lookup that was not waiting ends here as well.
        if (lookup->canceled) result = OMU_R_CANCELED;
        switch (result) {
            case OMU_R_SUCCESS:
                result = build_event(lookup);
                if (fromfetch && result == OMU_R_SUCCESS) {
                    release_dbnode(lookup->event);
                    // Takes references of its own, because those in the fetch event are dropped at
                    // the end of this pass. When the answer came from the view, view_find has
                    // already put them in place.
                    if (event->db != nullptr) dns_db_attach(event->db, &lookup->event->db);
                    if (event->node != nullptr)
                        dns_db_attachnode(lookup->event->db, event->node, &lookup->event->node);
                }
                break;
            case DNS_R_CNAME:
                note_alias(lookup);
                result = follow_cname(lookup);
                if (result == OMU_R_SUCCESS) {
                    want_restart = true;
                    send_event = false;
                }
                break;
            case DNS_R_DNAME:
                note_alias(lookup);
                result = follow_dname(lookup, foundname);
                if (result == OMU_R_SUCCESS) {
                    want_restart = true;
                    send_event = false;
                }
                break;
            default:
                break;
        }
        // The done event holds clones by now, and an alias has been read into the name. Both sets
        // must be empty before a restart, as the checks at the top of the next pass insist.
        disassociate(&lookup->rdataset);
        disassociate(&lookup->sigrdataset);
    done:
        if (event != nullptr) {
            if (event->node != nullptr) dns_db_detachnode(event->db, &event->node);
            if (event->db != nullptr) dns_db_detach(&event->db);
            omu_event_t *ev = &event->common;
            omu_event_free(&ev);
            event = nullptr;
        }
        // Limits alias loops. Only a wish to go on is refused: with a limit of 3, an answer on the
        // third pass is delivered, but an alias on that pass ends the lookup with a quota error.
        if (want_restart && lookup->restarts >= DNS_LOOKUP_MAXRESTARTS) {
            want_restart = false;
            result = OMU_R_QUOTA;
            send_event = true;
        }
    } while (want_restart);

    // False only when a fetch has been started, in which case the lookup stays alive and
    // fetch_done continues it.
    if (send_event) {
        lookup->event->result = result;
        lookup->event->common.ev_sender = lookup;
        omu_event_t *ev = &lookup->event->common;
        // The pointer is cleared before the send, since the event then belongs to its receiver and
        // dns_lookup_destroy requires null here.
        lookup->event = nullptr;
        omu__task_sendanddetach(&lookup->task, &ev);
        dns_view_detach(&lookup->view);
    }
    UNLOCK(&lookup->lock);
}

}  // namespace

// Returns errors only for setting up the object. Whatever goes wrong in the first pass, such as a
// failure to start a fetch, is reported through the done event while this still returns success.
omu_result_t dns_lookup_create(omu_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                               dns_view_t *view, unsigned int options, omu_task_t *task,
                               omu_taskaction_t action, void *arg, dns_lookup_t **lookupp) {
    REQUIRE(mctx != nullptr && name != nullptr && DNS_VIEW_VALID(view));
    REQUIRE(task != nullptr && lookupp != nullptr && *lookupp == nullptr);
    auto *lookup = static_cast<dns_lookup_t *>(omu_mem_get(mctx, sizeof(dns_lookup_t)));
    if (lookup == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(lookup), 0, sizeof(*lookup));
    lookup->mctx = mctx;
    lookup->options = options;
    auto *ev = omu_event_allocate(mctx, lookup, DNS_EVENT_LOOKUPDONE, action, arg,
                                  sizeof(dns_lookupevent_t));
    if (ev == nullptr) {
        omu_mem_put(mctx, lookup, sizeof(*lookup));
        return OMU_R_NOMEMORY;
    }
    lookup->event = reinterpret_cast<dns_lookupevent_t *>(ev);
    ev->ev_destroy = levent_destroy;
    ev->ev_destroy_arg = mctx;
    lookup->event->result = OMU_R_FAILURE;
    // Set before any step that can fail, because the cleanup frees the event and levent_destroy
    // examines these pointers.
    lookup->event->name = nullptr;
    lookup->event->rdataset = nullptr;
    lookup->event->sigrdataset = nullptr;
    lookup->event->db = nullptr;
    lookup->event->node = nullptr;
    lookup->event->aliases_secure = true;
    omu__task_attach(task, &lookup->task);
    omu_result_t result = omu_mutex_init(&lookup->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_event;
    dns_fixedname_init(&lookup->name);
    result = dns_name_copy(name, dns_fixedname_name(&lookup->name), nullptr);
    if (result != OMU_R_SUCCESS) goto cleanup_lock;
    lookup->type = type;
    lookup->view = nullptr;
    // Attached after the last step that can fail, so the cleanup has no view to release.
    dns_view_attach(view, &lookup->view);
    lookup->fetch = nullptr;
    lookup->restarts = 0;
    lookup->canceled = false;
    dns_rdataset_init(&lookup->rdataset);
    dns_rdataset_init(&lookup->sigrdataset);
    lookup->magic = LOOKUP_MAGIC;
    *lookupp = lookup;
    // The first pass may finish and send the done event before this call returns. The caller's
    // pointer is therefore stored beforehand, and the magic is set for the checks in fetch_done.
    lookup_find(lookup, nullptr);
    return OMU_R_SUCCESS;

cleanup_lock:
    DESTROYLOCK(&lookup->lock);
cleanup_event:
    omu__task_detach(&lookup->task);
    ev = &lookup->event->common;
    omu_event_free(&ev);
    omu_mem_put(mctx, lookup, sizeof(*lookup));
    return result;
}

// Does not send the done event itself. With a fetch outstanding, that fetch is cancelled and its
// event leads to lookup_find, which sees the flag and reports cancellation. Otherwise the flag
// alone is set, for a pass that has yet to begin.
void dns_lookup_cancel(dns_lookup_t *lookup) {
    REQUIRE(VALID_LOOKUP(lookup));
    LOCK(&lookup->lock);
    if (!lookup->canceled) {
        lookup->canceled = true;
        if (lookup->fetch != nullptr) {
            INSIST(lookup->view != nullptr && lookup->view->resolver != nullptr);
            dns_resolver_cancelfetch(lookup->fetch);
        }
    }
    UNLOCK(&lookup->lock);
}

// Meant for the receiver of the done event. The three checks confirm that it has been sent and
// that task and view have been released; the lock is not taken, so nobody else may still be using
// the lookup.
void dns_lookup_destroy(dns_lookup_t **lookupp) {
    REQUIRE(lookupp != nullptr && VALID_LOOKUP(*lookupp));
    dns_lookup_t *lookup = *lookupp;
    REQUIRE(lookup->event == nullptr);
    REQUIRE(lookup->task == nullptr);
    REQUIRE(lookup->view == nullptr);
    disassociate(&lookup->rdataset);
    disassociate(&lookup->sigrdataset);
    DESTROYLOCK(&lookup->lock);
    lookup->magic = 0;
    omu_mem_put(lookup->mctx, lookup, sizeof(*lookup));
    *lookupp = nullptr;
}
