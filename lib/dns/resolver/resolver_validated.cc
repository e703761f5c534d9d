// Validation of what a fetch context caches: starting validators for its
// pending data (valcreate), cancelling them, and taking their results
// (validated): validated data replaces the pending copy, failed data is
// deleted and its server marked bad, and a broken chain of trust for a key
// or delegation goes to the bad cache.
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rbt.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/time.h>
#include <omu/util.h>

#include "resolver/resolver_p.h"

// A broken chain of trust for a key or delegation stays in the bad cache
// at least this long (or the lame TTL when that is longer).
inline constexpr unsigned int BADCACHE_MINTTL = 30;

void fctx__cancelvalidators(fetchctx_t *fctx) {
    for (dns_validator_t *v = OMU_LIST_HEAD(fctx->validators); v != nullptr;
         v = OMU_LIST_NEXT(v, link))
        dns_validator_cancel(v);
}

static void validated(omu_task_t *task, omu_event_t *event);

// The node a validation's result goes to, held from the validator's
// creation to the end of its handler (with its own reference to the
// cache, as the context may be gone by then).
struct heldnode {
    dns_db_t *db = nullptr;
    dns_dbnode_t *node = nullptr;

    heldnode() = default;
    heldnode(const heldnode &) = delete;
    heldnode &operator=(const heldnode &) = delete;
    ~heldnode() { release(); }
    void release() {
        if (node != nullptr) dns_db_detachnode(db, &node);
        if (db != nullptr) dns_db_detach(&db);
    }
    // name's node in cache: a new reference to the held one, or a lookup.
    omu_result_t find(dns_db_t *cache, const dns_name_t *name, dns_dbnode_t **nodep) {
        if (node != nullptr && db == cache) {
            dns_db_attachnode(db, node, nodep);
            return OMU_R_SUCCESS;
        }
        return dns_db_findnode(cache, name, true, nodep);
    }
};

omu_result_t valcreate(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, dns_name_t *name,
                       dns_rdatatype_t type, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                       unsigned int valoptions, omu_task_t *task, dns_dbnode_t *node) {
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    dns_valarg_t *valarg = static_cast<dns_valarg_t *>(omu_mem_get(bucket->mctx, sizeof(*valarg)));
    if (valarg == nullptr) return OMU_R_NOMEMORY;
    valarg->fctx = fctx;
    valarg->addrinfo = addrinfo;
    valarg->db = nullptr;
    valarg->node = nullptr;
    if (node != nullptr) {
        dns_db_attach(fctx->cache, &valarg->db);
        dns_db_attachnode(fctx->cache, node, &valarg->node);
    }
    if (!OMU_LIST_EMPTY(fctx->validators)) INSIST((valoptions & DNS_VALIDATOR_DEFER) != 0);
    dns_validator_t *validator = nullptr;
    omu_result_t result =
        dns_validator_create(fctx->res->view, name, type, rdataset, sigrdataset, fctx->rmessage,
                             valoptions, task, validated, valarg, &validator);
    if (result != OMU_R_SUCCESS) {
        if (valarg->node != nullptr) dns_db_detachnode(valarg->db, &valarg->node);
        if (valarg->db != nullptr) dns_db_detach(&valarg->db);
        omu_mem_put(bucket->mctx, valarg, sizeof(*valarg));
        return result;
    }
    res__inc_stats(fctx->res, dns_resstatscounter_val);
    if ((valoptions & DNS_VALIDATOR_DEFER) == 0) {
        INSIST(fctx->validator == nullptr);
        fctx->validator = validator;
    }
    OMU_LIST_APPEND(fctx->validators, validator, link);
    return OMU_R_SUCCESS;
}

// The rdatasets of name/type stored in the cache, in place of their
// pending copies.
static omu_result_t cache_store(dns_db_t *cache, dns_dbnode_t *node, omu_stdtime_t now,
                                dns_rdataset_t *rdataset, dns_rdataset_t *place) {
    return dns_db_addrdataset(cache, node, nullptr, now, rdataset, 0, place);
}

static void validated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    REQUIRE(event->ev_type == DNS_EVENT_VALIDATORDONE);
    dns_valarg_t *valarg = static_cast<dns_valarg_t *>(event->ev_arg);
    fetchctx_t *fctx = valarg->fctx;
    dns_adbaddrinfo_t *addrinfo = valarg->addrinfo;
    heldnode held;
    held.db = valarg->db;
    held.node = valarg->node;
    REQUIRE(VALID_FCTX(fctx));
    REQUIRE(!OMU_LIST_EMPTY(fctx->validators));
    dns_validatorevent_t *vevent = reinterpret_cast<dns_validatorevent_t *>(event);
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    dns_resolver_t *res = fctx->res;
    fctx->vresult = vevent->result;
    fctx__trace(fctx, "received validation completion event");

    // The validator leaves the context's list under the bucket lock: a
    // fetch destroyed on another thread reads the list there to decide
    // whether the context can go. A context already shutting down is
    // destroyed in the same hold, when this was its last activity, so that
    // nobody else can free it first.
    dns_validator_t *validator = vevent->validator;
    vevent->validator = nullptr;
    bool negative = vevent->rdataset == nullptr;
    bool shuttingdown, cancel = false, empty = false;
    LOCK(&bucket->lock);
    OMU_LIST_UNLINK(fctx->validators, validator, link);
    fctx->validator = nullptr;
    shuttingdown = (fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0;
    if (shuttingdown) empty = fctx__maybe_destroy(fctx, &cancel);
    UNLOCK(&bucket->lock);
    // From here on a shutting-down context may be gone (unless validators
    // are left to cancel); the validator and its argument never needed it.
    dns_validator_destroy(&validator);
    omu_mem_put(bucket->mctx, valarg, sizeof(*valarg));
    if (shuttingdown) {
        if (cancel) fctx__cancelvalidators(fctx);
        omu_event_free(&event);
        if (empty) res__empty_bucket(res);
        return;
    }

    LOCK(&bucket->lock);
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    omu_result_t eresult = OMU_R_SUCCESS;
    bool chaining = false;
    if (vevent->result == OMU_R_SUCCESS && !negative && vevent->rdataset != nullptr &&
        (vevent->rdataset->attributes & DNS_RDATASETATTR_CHAINING) != 0) {
        chaining = true;
        if (vevent->rdataset->type == dns_rdatatype_cname) {
            eresult = DNS_R_CNAME;
        } else {
            INSIST(vevent->rdataset->type == dns_rdatatype_dname);
            eresult = DNS_R_DNAME;
        }
    }
    dns_fetchevent_t *hevent = reinterpret_cast<dns_fetchevent_t *>(OMU_LIST_HEAD(fctx->events));
    dns_rdataset_t *ardataset = nullptr, *asigrdataset = nullptr;
    if (hevent != nullptr) {
        if (!negative && !chaining &&
            (fctx->type == dns_rdatatype_any || fctx->type == dns_rdatatype_rrsig ||
             fctx->type == dns_rdatatype_sig)) {
            // An ANY, RRSIG or SIG fetch is answered from the cache.
        } else {
            ardataset = hevent->rdataset;
            asigrdataset = hevent->sigrdataset;
        }
    }

    dns_dbnode_t *node = nullptr;
    omu_result_t result = OMU_R_SUCCESS;
    if (vevent->result != OMU_R_SUCCESS) {
        fctx__trace(fctx, "validation failed");
        res__inc_stats(res, dns_resstatscounter_valfail);
        fctx->valfail++;
        fctx->vresult = vevent->result;
        if (vevent->result != DNS_R_BROKENCHAIN) {
            // The bogus data leaves the cache with its signatures.
            if (vevent->rdataset != nullptr &&
                held.find(fctx->cache, vevent->name, &node) == OMU_R_SUCCESS) {
                (void)dns_db_deleterdataset(fctx->cache, node, nullptr, vevent->type, 0);
                if (vevent->sigrdataset != nullptr &&
                    dns_rdataset_isassociated(vevent->sigrdataset))
                    (void)dns_db_deleterdataset(fctx->cache, node, nullptr, dns_rdatatype_rrsig,
                                                vevent->type);
            }
        } else if (!negative && vevent->rdataset != nullptr) {
            // A broken chain keeps the data cached (as it is, pending).
            if (held.find(fctx->cache, vevent->name, &node) == OMU_R_SUCCESS) {
                (void)cache_store(fctx->cache, node, now, vevent->rdataset, nullptr);
                if (vevent->sigrdataset != nullptr &&
                    dns_rdataset_isassociated(vevent->sigrdataset))
                    (void)cache_store(fctx->cache, node, now, vevent->sigrdataset, nullptr);
            }
        }
        if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
        // The server of data that failed validation is not asked again by
        // this fetch (a validation started without one blames nobody).
        if (addrinfo != nullptr) fctx__add_bad(fctx, addrinfo, vevent->result, badns_validation);
        omu_result_t vresult = vevent->result;
        dns_name_t *vname = vevent->name;
        OMU_UNUSED(vname);
        omu_event_free(&event);
        INSIST(fctx->validator == nullptr);
        dns_validator_t *next = OMU_LIST_HEAD(fctx->validators);
        if (next != nullptr) {
            fctx->validator = next;
            UNLOCK(&bucket->lock);
            dns_validator_send(next);
            return;
        }
        UNLOCK(&bucket->lock);
        if (vresult == DNS_R_BROKENCHAIN) {
            omu_time_t expire;
            omu_interval_t i;
            unsigned int ttl = res->lame_ttl > BADCACHE_MINTTL ? res->lame_ttl : BADCACHE_MINTTL;
            omu_interval_set(&i, ttl, 0);
            if (negative &&
                (fctx->type == dns_rdatatype_dnskey || fctx->type == dns_rdatatype_dlv ||
                 fctx->type == dns_rdatatype_ds) &&
                omu_time_nowplusinterval(&expire, &i) == OMU_R_SUCCESS)
                dns_resolver_addbadcache(res, &fctx->name, fctx->type, &expire);
            FCTX_DONE(fctx, DNS_R_BROKENCHAIN);
        } else {
            fctx__try(fctx, true, true);
        }
        return;
    }

    if (negative) {
        fctx__trace(fctx, "nonexistence validation OK");
        res__inc_stats(res, dns_resstatscounter_valnegsuccess);
        dns_rdatatype_t covers = fctx->rmessage->rcode == RES_RCODE_NXDOMAIN
                                     ? static_cast<dns_rdatatype_t>(dns_rdatatype_any)
                                     : fctx->type;
        result = held.find(fctx->cache, vevent->name, &node);
        if (result == OMU_R_SUCCESS) {
            dns_ttl_t ttl = res->view->maxncachettl;
            if (fctx->type == dns_rdatatype_soa && covers == dns_rdatatype_any &&
                res->zero_no_soa_ttl)
                ttl = 0;
            result = fctx__ncache_adderesult(fctx->rmessage, fctx->cache, node, covers, now, ttl,
                                             vevent->optout, ardataset, &eresult);
        }
        if (result == OMU_R_SUCCESS && ardataset != nullptr &&
            !fctx__answers_type(fctx, ardataset)) {
            // As for a denial that needs no validation: better cached data
            // of another type outranks it, so the server denied a name
            // known to exist. That answers nothing; the next server is
            // asked, and this one not again.
            dns_rdataset_disassociate(ardataset);
            fctx__log_overruled(fctx);
            if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
            if (addrinfo != nullptr) fctx__add_bad(fctx, addrinfo, DNS_R_FORMERR, badns_response);
            UNLOCK(&bucket->lock);
            omu_event_free(&event);
            fctx__try(fctx, true, false);
            return;
        }
    } else {
        res__inc_stats(res, dns_resstatscounter_valsuccess);
        fctx__trace(fctx, "validation OK");
        if (vevent->proofs[DNS_VALIDATOR_NOQNAMEPROOF] != nullptr) {
            // A wildcard answer is cached with its proofs; an rdataset that
            // cannot carry them is cached without (and revalidated later).
            if (dns_rdataset_addnoqname(vevent->rdataset,
                                        vevent->proofs[DNS_VALIDATOR_NOQNAMEPROOF]) ==
                OMU_R_SUCCESS) {
                INSIST(vevent->sigrdataset != nullptr);
                vevent->sigrdataset->ttl = vevent->rdataset->ttl;
                if (vevent->proofs[DNS_VALIDATOR_CLOSESTENCLOSER] != nullptr)
                    (void)dns_rdataset_addclosest(vevent->rdataset,
                                                  vevent->proofs[DNS_VALIDATOR_CLOSESTENCLOSER]);
            }
        }
        result = held.find(fctx->cache, vevent->name, &node);
        if (result == OMU_R_SUCCESS) {
            result = cache_store(fctx->cache, node, now, vevent->rdataset, ardataset);
            if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
        }
        if (result == OMU_R_SUCCESS) {
            if (ardataset != nullptr && dns_rdataset_isassociated(ardataset) &&
                ardataset->type == 0) {
                eresult = (ardataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0
                              ? DNS_R_NCACHENXDOMAIN
                              : DNS_R_NCACHENXRRSET;
            } else if (vevent->sigrdataset != nullptr &&
                       dns_rdataset_isassociated(vevent->sigrdataset)) {
                result = cache_store(fctx->cache, node, now, vevent->sigrdataset, asigrdataset);
                if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
            }
        }
        if (result == OMU_R_SUCCESS && !OMU_LIST_EMPTY(fctx->validators)) {
            INSIST(fctx->type == dns_rdatatype_any || fctx->type == dns_rdatatype_rrsig ||
                   fctx->type == dns_rdatatype_sig);
            dns_db_detachnode(fctx->cache, &node);
            dns_validator_t *next = OMU_LIST_HEAD(fctx->validators);
            fctx->validator = next;
            UNLOCK(&bucket->lock);
            dns_validator_send(next);
            omu_event_free(&event);
            return;
        }
    }

    if (result == OMU_R_SUCCESS) {
        // Authority NS and NSEC sets proved secure along the way are kept
        // in their secure form.
        for (omu_result_t r = dns_message_firstname(fctx->rmessage, DNS_SECTION_AUTHORITY);
             r == OMU_R_SUCCESS; r = dns_message_nextname(fctx->rmessage, DNS_SECTION_AUTHORITY)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(fctx->rmessage, DNS_SECTION_AUTHORITY, &name);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if ((rds->type != dns_rdatatype_ns && rds->type != dns_rdatatype_nsec) ||
                    rds->trust != dns_trust_secure)
                    continue;
                dns_rdataset_t *sig = nullptr;
                for (dns_rdataset_t *s = OMU_LIST_HEAD(name->list); s != nullptr;
                     s = OMU_LIST_NEXT(s, link))
                    if (s->type == dns_rdatatype_rrsig && s->covers == rds->type) sig = s;
                if (sig == nullptr || sig->trust != dns_trust_secure) continue;
                dns_dbnode_t *nsnode = nullptr;
                if (dns_db_findnode(fctx->cache, name, true, &nsnode) != OMU_R_SUCCESS) continue;
                if (cache_store(fctx->cache, nsnode, now, rds, nullptr) == OMU_R_SUCCESS)
                    (void)cache_store(fctx->cache, nsnode, now, sig, nullptr);
                dns_db_detachnode(fctx->cache, &nsnode);
            }
        }
        fctx->attributes |= FCTX_ATTR_HAVEANSWER;
        if (hevent != nullptr) {
            hevent->result = eresult;
            RUNTIME_CHECK(dns_name_copy(vevent->name, dns_fixedname_name(&hevent->foundname),
                                        nullptr) == OMU_R_SUCCESS);
            dns_db_attach(fctx->cache, &hevent->db);
            hevent->node = node;
            node = nullptr;
            fctx__clone_results(fctx);
        }
    }
    if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
    UNLOCK(&bucket->lock);
    FCTX_DONE(fctx, result);
    omu_event_free(&event);
}
