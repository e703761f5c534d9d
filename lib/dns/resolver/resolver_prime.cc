// Priming: one fetch at a time of the root's NS set, started when a view
// lookup could only answer from the hints, and the comparison of the hints
// with the answer once it is in the cache.
#include <dns/db.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <omu/assertions.h>

#include "resolver/resolver_p.h"

namespace {

void prime_done(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
    auto *fevent = reinterpret_cast<dns_fetchevent_t *>(event);
    auto *res = static_cast<dns_resolver_t *>(event->ev_arg);
    REQUIRE(VALID_RESOLVER(res));
    res__trace(res, "prime_done");
    LOCK(&res->lock);
    INSIST(res->priming);
    res->priming = false;
    LOCK(&res->primelock);
    dns_fetch_t *fetch = res->primefetch;
    res->primefetch = nullptr;
    UNLOCK(&res->primelock);
    UNLOCK(&res->lock);

    dns_view_t *view = res->view;
    if (fevent->result == OMU_R_SUCCESS && view->cache != nullptr && view->hints != nullptr &&
        view->cachedb != nullptr) {
        dns_db_t *db = nullptr;
        dns_db_attach(view->cachedb, &db);
        dns_root_checkhints(view, view->hints, db);
        dns_db_detach(&db);
    }
    if (fevent->node != nullptr) dns_db_detachnode(fevent->db, &fevent->node);
    if (fevent->db != nullptr) dns_db_detach(&fevent->db);
    dns_rdataset_t *rdataset = fevent->rdataset;
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    INSIST(fevent->sigrdataset == nullptr);
    omu_mem_put(res->mctx, rdataset, sizeof(*rdataset));
    omu_event_free(&event);
    dns_resolver_destroyfetch(&fetch);
}

}  // namespace

void dns_resolver_prime(dns_resolver_t *res) {
    REQUIRE(VALID_RESOLVER(res));
    REQUIRE(res->frozen);
    res__trace(res, "dns_resolver_prime");
    bool want = false;
    LOCK(&res->lock);
    if (!res->exiting && !res->priming) {
        INSIST(res->primefetch == nullptr);
        res->priming = true;
        want = true;
    }
    UNLOCK(&res->lock);
    if (!want) return;

    // The lookup that asked goes on answering from the hints; the answer
    // reaches the cache and is compared with the hints when it arrives.
    res__trace(res, "priming");
    auto *rdataset = static_cast<dns_rdataset_t *>(omu_mem_get(res->mctx, sizeof(dns_rdataset_t)));
    if (rdataset == nullptr) {
        LOCK(&res->lock);
        INSIST(res->priming);
        res->priming = false;
        UNLOCK(&res->lock);
        return;
    }
    dns_rdataset_init(rdataset);
    LOCK(&res->primelock);
    omu_result_t result = dns_resolver_createfetch(
        res, dns_rootname, dns_rdatatype_ns, nullptr, nullptr, nullptr, 0, res->buckets[0].task,
        prime_done, res, rdataset, nullptr, &res->primefetch);
    UNLOCK(&res->primelock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(res->mctx, rdataset, sizeof(*rdataset));
        LOCK(&res->lock);
        INSIST(res->priming);
        res->priming = false;
        UNLOCK(&res->lock);
    }
}
