// The validator object and its state machine: creation, deferred start,
// cancel and release, the start step, view lookups, fetches and children
// with the deadlock guard, the signature loop and key-set validation
// through trust anchors, DS and lookaside records, and the insecurity proof.
// The NSEC and NSEC3 proofs live in validator_nsec.cc.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/util.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "resolver/validator_p.h"

// ---- Logging ----

void val__logv(dns_validator_t *val, int level, const char *fmt, va_list ap) {
    // The precision of %.*s cuts this string to two characters per level: depth 1 prints two
    // blanks, depth 3 six. From depth 5 on the value is clamped to 9, which shows all eight blanks
    // and the asterisk.
    static const char spaces[] = "        *";
    char msgbuf[2048];
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    int depth = static_cast<int>(val->depth * 2);
    if (static_cast<unsigned int>(depth) >= sizeof(spaces)) depth = sizeof(spaces) - 1;
    // Once the done step has sent the event away there is no name or type left to print, so a late
    // message identifies the validator by its pointer alone.
    if (val->event != nullptr && val->event->name != nullptr) {
        char namebuf[1024];
        char typebuf[11];
        dns_name_format(val->event->name, namebuf, sizeof(namebuf));
        dns_rdatatype_format(val->event->type, typebuf, sizeof(typebuf));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, level,
                      "%.*svalidating @%p: %s %s: %s", depth, spaces, static_cast<void *>(val),
                      namebuf, typebuf, msgbuf);
    } else {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, level,
                      "%.*svalidator @%p: %s", depth, spaces, static_cast<void *>(val), msgbuf);
    }
}

void val__log(dns_validator_t *val, int level, const char *fmt, ...) {
    if (dns_lctx == nullptr || !omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    val__logv(val, level, fmt, ap);
    va_end(ap);
}

static void logcreate(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type,
                      const char *caller, const char *operation) {
    // Tested here as well as in val__log, because otherwise name and type would be turned into
    // text just for val__log to drop the message.
    if (dns_lctx == nullptr || !omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(9))) return;
    char namestr[DNS_NAME_FORMATSIZE];
    char typestr[DNS_RDATATYPE_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_rdatatype_format(type, typestr, sizeof(typestr));
    val__log(val, OMU_LOG_DEBUG(9), "%s: creating %s for %s %s", caller, operation, namestr,
             typestr);
}

// ---- Work bounds ----

dns_validator_t *val__top(dns_validator_t *val) {
    while (val->parent != nullptr) val = val->parent;
    // The verification counter and the capped flag are kept on this outermost validator, so a
    // chain of children shares one budget instead of getting a fresh one at each level.
    return val;
}

// Logs the first bound hit of a validation; later ones stay quiet.
void val__capped(dns_validator_t *val, const char *what) {
    dns_validator_t *top = val__top(val);
    if (top->capped) return;
    top->capped = true;
    val__log(val, OMU_LOG_INFO, "validation work bound reached (%s): treating data as bogus", what);
}

void dns_validator_workdone(dns_validator_t *validator, unsigned int *verifies,
                            unsigned int *hashes) {
    REQUIRE(VALID_VALIDATOR(validator));
    dns_validator_t *top = val__top(validator);
    // Either pointer may be null if the caller does not want that number. The totals are those of
    // the outermost validator, so asking a child gives the work of the whole tree so far and not
    // the child's share.
    if (verifies != nullptr) *verifies = top->verifies;
    if (hashes != nullptr) *hashes = top->nsec3hashes;
}

// ---- Algorithms ----

// A view without a resolver (a checking tool's) validates with what the key
// layer implements.
bool val__alg_supported(dns_validator_t *val, const dns_name_t *name, unsigned int alg) {
    if (val->view->resolver == nullptr) return dst_algorithm_supported(alg);
    return dns_resolver_algorithm_supported(val->view->resolver, name, alg);
}

bool val__digest_supported(dns_validator_t *val, unsigned int digest) {
    if (val->view->resolver == nullptr) return dns_ds_digest_supported(digest);
    return dns_resolver_digest_supported(val->view->resolver, digest);
}

// ---- Marking ----

void val__markanswer(dns_validator_t *val, const char *where) {
    val__log(val, OMU_LOG_DEBUG(3), "marking as answer (%s)", where);
    // Either set may be missing, as in an unsigned or a negative answer. The callers here return
    // OMU_R_SUCCESS after marking, so the receiver tells insecure from secure data by the trust
    // level, not by the result.
    if (val->event->rdataset != nullptr)
        dns_rdataset_settrust(val->event->rdataset, dns_trust_answer);
    if (val->event->sigrdataset != nullptr)
        dns_rdataset_settrust(val->event->sigrdataset, dns_trust_answer);
}

void val__marksecure(dns_validatorevent_t *event) {
    dns_rdataset_settrust(event->rdataset, dns_trust_secure);
    if (event->sigrdataset != nullptr) dns_rdataset_settrust(event->sigrdataset, dns_trust_secure);
}

void val__disassociate(dns_rdataset_t *rdataset) {
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
}

// ---- Done step, free check, freeing ----

void val__done(dns_validator_t *val, omu_result_t result) {
    // A second call finds no event and does nothing, so the result is delivered at most once.
    if (val->event == nullptr) return;
    val->event->result = result;
    // Until now ev_sender held the task reference taken in dns_validator_create. It is saved
    // before the field is overwritten with the validator, and omu_task_sendanddetach gives it back
    // after queuing the event.
    omu_task_t *task = static_cast<omu_task_t *>(val->event->common.ev_sender);
    val->event->common.ev_sender = val;
    val->event->common.ev_type = DNS_EVENT_VALIDATORDONE;
    val->event->common.ev_action = val->action;
    val->event->common.ev_arg = val->arg;
    omu_event_t *ev = &val->event->common;
    // Cleared before the event is queued, since it belongs to the receiver from then on. A null
    // event is also how val__exit_check, destroy and dns_validator_cancel know that the result is
    // out.
    val->event = nullptr;
    omu_task_sendanddetach(&task, &ev);
}

// The memory may go when the owner has released the validator and neither a fetch nor a child is
// outstanding, because both carry val as the argument of their completion callbacks. The INSIST
// states the owner's side of the rule: release only after the done event was sent.
bool val__exit_check(dns_validator_t *val) {
    if ((val->attributes & VALATTR_SHUTDOWN) == 0) return false;
    INSIST(val->event == nullptr);
    return val->fetch == nullptr && val->subvalidator == nullptr;
}

// Gives each built key back to the key cache and frees the array. The size passed to omu_mem_put
// is computed from nkeys, so nkeys is zeroed only afterwards. val->key refers to one of these keys
// and has to be cleared with them.
void val__release_keys(dns_validator_t *val) {
    if (val->keys != nullptr) {
        for (unsigned int i = 0; i < val->nkeys; i++)
            if (val->keys[i] != nullptr) val__keycache_put(&val->keys[i]);
        omu_mem_put(val->view->mctx, val->keys, val->nkeys * sizeof(dns_valkey_t *));
        val->keys = nullptr;
    }
    val->nkeys = 0;
    val->keysparsed = false;
    val->keynext = 0;
    val->key = nullptr;
}

// What isselfsigned remembered is a key reference and a private copy of the signature's data.
// selfsiglen is the size of that copy and is needed to free it, so it is reset last.
static void release_selfsig(dns_validator_t *val) {
    if (val->selfsigkey != nullptr) val__keycache_put(&val->selfsigkey);
    if (val->selfsig != nullptr) omu_mem_put(val->view->mctx, val->selfsig, val->selfsiglen);
    val->selfsig = nullptr;
    val->selfsiglen = 0;
}

static void destroy(dns_validator_t *val) {
    // Runs with the lock released, since the mutex itself is destroyed below. val__exit_check must
    // have been true while the lock was held.
    REQUIRE((val->attributes & VALATTR_SHUTDOWN) != 0);
    REQUIRE(val->event == nullptr);
    REQUIRE(val->fetch == nullptr);
    val__release_keys(val);
    release_selfsig(val);
    if (val->keytable != nullptr) dns_keytable_detach(&val->keytable);
    if (val->subvalidator != nullptr) dns_validator_destroy(&val->subvalidator);
    if (val->havedlvsep) val__disassociate(&val->dlv);
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    // Fetched before the view reference is given up, because the validator's own memory is
    // returned to this context after val->view is gone.
    omu_mem_t *mctx = val->view->mctx;
    if (val->siginfo != nullptr) omu_mem_put(mctx, val->siginfo, sizeof(*val->siginfo));
    if (val->hashes != nullptr)
        omu_mem_put(mctx, val->hashes, DNS_VALIDATOR_HASHCACHE * sizeof(dns_valhash_t));
    DESTROYLOCK(&val->lock);
    dns_view_weakdetach(&val->view);
    val->magic = 0;
    omu_mem_put(mctx, val, sizeof(*val));
}

// Frees the validator when the handler that ran left it idle and released.
void val__finish_handler(dns_validator_t *val) {
    // The decision is made under the lock and the freeing done after it is dropped, because the
    // mutex lives inside the validator. A caller must not touch val once this function has
    // returned.
    bool destroyit = val__exit_check(val);
    UNLOCK(&val->lock);
    if (destroyit) destroy(val);
}

// ---- View lookups ----

// Whether the covering NSEC in frdataset shows that name does not exist.
static bool covering_nsec_ok(dns_validator_t *val, const dns_name_t *name,
                             const dns_name_t *owner) {
    // Only a validated NSEC may deny a name. Lower trust ends in false, which view_find turns into
    // OMU_R_NOTFOUND.
    if (val->frdataset.trust != dns_trust_secure) {
        val__log(val, OMU_LOG_DEBUG(3), "covering nsec: trust %u", val->frdataset.trust);
        return false;
    }
    if (dns_rdataset_first(&val->frdataset) != OMU_R_SUCCESS) return false;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&val->frdataset, &rdata);
    // NS without SOA marks the parent's side of a delegation. Such a record speaks for the parent
    // zone and proves nothing about names below owner, which belong to the child.
    if (dns_nsec_typepresent(&rdata, dns_rdatatype_ns) &&
        !dns_nsec_typepresent(&rdata, dns_rdatatype_soa) && dns_name_issubdomain(name, owner)) {
        val__log(val, OMU_LOG_DEBUG(3), "covering nsec: for parent");
        return false;
    }
    dns_rdata_nsec_t nsec;
    if (dns_rdata_tostruct(&rdata, &nsec, nullptr) != OMU_R_SUCCESS) return false;
    bool ok;
    // The last NSEC of a zone points back to the apex, so its next name does not sort after owner.
    // With owner z.example. and next example., the name zz.example. is accepted as a subdomain of
    // next, and a.test. is refused as outside the zone.
    if (dns_name_compare(owner, &nsec.next) >= 0) {
        ok = dns_name_issubdomain(name, &nsec.next);
        if (!ok) val__log(val, OMU_LOG_DEBUG(3), "covering nsec: not in zone");
    } else {
        // With owner b.example. and next d.example., c.example. is in range. d.example. itself is
        // not, since the record shows that name to exist.
        ok = dns_name_compare(name, &nsec.next) < 0;
        if (!ok) val__log(val, OMU_LOG_DEBUG(3), "covering nsec: not in range");
    }
    if (ok && omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) {
        char a[DNS_NAME_FORMATSIZE], b[DNS_NAME_FORMATSIZE], c[DNS_NAME_FORMATSIZE];
        dns_name_format(name, a, sizeof(a));
        dns_name_format(owner, b, sizeof(b));
        dns_name_format(&nsec.next, c, sizeof(c));
        val__log(val, OMU_LOG_DEBUG(3), "covering nsec found: '%s' '%s' '%s'", a, b, c);
    }
    dns_rdata_freestruct(&nsec);
    return ok;
}

static omu_result_t view_find(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type,
                              unsigned int extra_options) {
    // Emptied first because the look-up fills the same two sets. val->keyset and val->dsset may
    // point at frdataset, so a new look-up ends the use of whatever an earlier one left there.
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    if (val->view->zonetable == nullptr) return OMU_R_CANCELED;
    omu_time_t now;
    // The bad cache is asked before the view: a remembered failure for this name and type gives
    // DNS_R_BROKENCHAIN at once, and no fetch is started for data already known to fail.
    if (val->view->resolver != nullptr && omu_time_now(&now) == OMU_R_SUCCESS &&
        dns_resolver_getbadcache(val->view->resolver, name, type, &now)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        char typebuf[DNS_RDATATYPE_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_rdatatype_format(type, typebuf, sizeof(typebuf));
        val__log(val, OMU_LOG_INFO, "bad cache hit (%s/%s)", namebuf, typebuf);
        return DNS_R_BROKENCHAIN;
    }
    // Pending data is accepted because the callers look at the trust level themselves and give
    // data that is not yet validated to a child.
    unsigned int options = DNS_DBFIND_ALLOWPENDING | extra_options;
    // Covering NSEC records are asked for with lookaside names only; a proven gap then answers the
    // question without a fetch.
    if (type == dns_rdatatype_dlv) options |= DNS_DBFIND_COVERINGNSEC;
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    omu_result_t result = dns_view_find(val->view, name, type, 0, options, false, nullptr, nullptr,
                                        found, &val->frdataset, &val->fsigrdataset);
    // DNS_R_NXDOMAIN is passed on without its data, so val__proveunsecure finds an unassociated
    // set and reports DNS_R_NOVALIDNSEC. Cached denials keep their set, as they go through the
    // list further down.
    if (result == DNS_R_NXDOMAIN) {
        val__disassociate(&val->frdataset);
        val__disassociate(&val->fsigrdataset);
        return DNS_R_NXDOMAIN;
    }
    if (result == DNS_R_COVERINGNSEC) {
        val__log(val, OMU_LOG_DEBUG(3), "DNS_R_COVERINGNSEC");
        // Evaluated before the sets are released, since the check reads the NSEC from frdataset.
        // Both outcomes leave the sets empty, so this DNS_R_NCACHENXDOMAIN comes without the
        // negative set that a cached one from the view carries.
        bool ok = dns_rdataset_isassociated(&val->frdataset) && covering_nsec_ok(val, name, found);
        val__disassociate(&val->frdataset);
        val__disassociate(&val->fsigrdataset);
        return ok ? DNS_R_NCACHENXDOMAIN : OMU_R_NOTFOUND;
    }
    if (result == OMU_R_SUCCESS || result == DNS_R_NCACHENXDOMAIN ||
        result == DNS_R_NCACHENXRRSET || result == DNS_R_EMPTYNAME || result == DNS_R_NXRRSET ||
        result == OMU_R_NOTFOUND)
        return result;
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    return OMU_R_NOTFOUND;
}

omu_result_t val__view_find(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type) {
    return view_find(val, name, type, 0);
}

// A zone's DS set as the parent's referral carried it: cached pending with
// additional trust, it is used (to be validated like a fetched one) only
// when signed and still pending, so a new zone costs no question of its
// own for its DS. Anything else is not found and the set is fetched.
static omu_result_t referral_ds(dns_validator_t *val, const dns_name_t *name) {
    // dsvalidated sets this attribute after a referral's copy has failed. It keeps the cached copy
    // from being offered again and so ends a possible circle of failing and retrying.
    if ((val->attributes & VALATTR_DSREFETCHED) != 0) return OMU_R_NOTFOUND;
    // val__validatezonekey has already tried val__view_find, which does not pass ALLOWADDITIONAL.
    // This second look-up does, and can return what the first had to leave out.
    omu_result_t result = view_find(val, name, dns_rdatatype_ds, DNS_DBFIND_ALLOWADDITIONAL);
    if (result == OMU_R_SUCCESS && val->frdataset.trust == dns_trust_pending_additional &&
        dns_rdataset_isassociated(&val->fsigrdataset))
        return OMU_R_SUCCESS;
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    return result == DNS_R_BROKENCHAIN ? result : OMU_R_NOTFOUND;
}

// Whether the NSEC set in frdataset, owned by name, is the parent's side
// of a delegation without a DS set: one record, NS present, SOA and DS
// absent, and every signature made by a zone above name (a zone's own apex
// record always has SOA, but a signer at name could still say otherwise).
// Says nothing of the set's trust.
static bool nsec_unsigned_delegation(dns_validator_t *val, const dns_name_t *name) {
    if (val->frdataset.type != dns_rdatatype_nsec || dns_rdataset_count(&val->frdataset) != 1 ||
        !dns_rdataset_isassociated(&val->fsigrdataset) ||
        dns_rdataset_first(&val->frdataset) != OMU_R_SUCCESS)
        return false;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&val->frdataset, &rdata);
    if (!dns_nsec_typepresent(&rdata, dns_rdatatype_ns) ||
        dns_nsec_typepresent(&rdata, dns_rdatatype_soa) ||
        dns_nsec_typepresent(&rdata, dns_rdatatype_ds))
        return false;
    unsigned int nsigs = 0;
    for (omu_result_t r = dns_rdataset_first(&val->fsigrdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&val->fsigrdataset)) {
        dns_rdata_t sigrdata = DNS_RDATA_INIT;
        dns_rdataset_current(&val->fsigrdataset, &sigrdata);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&sigrdata, &sig, nullptr) != OMU_R_SUCCESS) return false;
        // For example.com. a signature by com. passes. One by example.com. is refused, as the
        // child would be speaking about its own delegation, and one by org. is refused because it
        // is not above the name. A single refusal spoils the whole set.
        if (dns_name_equal(&sig.signer, name) || !dns_name_issubdomain(name, &sig.signer))
            return false;
        nsigs++;
    }
    return nsigs > 0;
}

// The NSEC record a parent's referral to an unsigned zone carries at the
// delegation (cached with additional trust): when it is signed and shows
// a delegation without a DS set, it proves the zone unsigned as a DS
// question would, so the insecurity proof asks no question. Found when
// secure, or pending (then validated first); anything else is not found
// and the DS set is asked for.
static omu_result_t referral_nsec(dns_validator_t *val, const dns_name_t *name) {
    omu_result_t result = view_find(val, name, dns_rdatatype_nsec, DNS_DBFIND_ALLOWADDITIONAL);
    if (result == OMU_R_SUCCESS) {
        // Plain answer trust is not among the accepted levels: an NSEC set that was taken without
        // validation is neither used as proof nor handed to a child.
        dns_trust_t trust = val->frdataset.trust;
        if ((trust >= dns_trust_secure || trust == dns_trust_pending_additional ||
             trust == dns_trust_pending_answer) &&
            nsec_unsigned_delegation(val, name))
            return OMU_R_SUCCESS;
    }
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    return OMU_R_NOTFOUND;
}

// ---- Fetches and children ----

static bool check_deadlock(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    // Starts with val itself and climbs to the outermost validator. A validation that waits for a
    // child which needs the same name and type would not finish, so val__create_fetch and
    // val__create_validator give DNS_R_NOVALIDSIG on true instead of waiting.
    for (dns_validator_t *p = val; p != nullptr; p = p->parent) {
        if (p->event == nullptr || p->event->type != type || !dns_name_equal(p->event->name, name))
            continue;
        // An NSEC3 set can share owner and type with the negative response it helps to prove. An
        // ancestor holding just a message asks about the absence of the data, not about this set,
        // so validating the set under it is no circle.
        if (type == dns_rdatatype_nsec3 && rdataset != nullptr && sigrdataset != nullptr &&
            p->event->message != nullptr && p->event->rdataset == nullptr &&
            p->event->sigrdataset == nullptr)
            continue;
        val__log(val, OMU_LOG_DEBUG(3),
                 "continuing validation would lead to deadlock: aborting validation");
        return true;
    }
    return false;
}

bool val__check_deadlock(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type,
                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    return check_deadlock(val, name, type, rdataset, sigrdataset);
}

omu_result_t val__create_fetch(dns_validator_t *val, dns_name_t *name, dns_rdatatype_t type,
                               omu_taskaction_t callback, const char *caller) {
    // The resolver is given pointers to these sets and fills them when the fetch completes, so
    // they must be empty. Even a call that fails has thus given up the data of the last look-up.
    val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    // With null sets the NSEC3 exception of check_deadlock cannot apply, so a fetch is refused
    // whenever val or an ancestor is asking the same question.
    if (check_deadlock(val, name, type, nullptr, nullptr)) {
        val__log(val, OMU_LOG_DEBUG(3), "deadlock found (create_fetch)");
        return DNS_R_NOVALIDSIG;
    }
    // Nothing can be fetched without a resolver. The callers here pass this result on as the
    // outcome of the validation.
    if (val->view->resolver == nullptr) return OMU_R_NOTFOUND;
    logcreate(val, name, type, caller, "fetch");
    return dns_resolver_createfetch(val->view->resolver, name, type, nullptr, nullptr, nullptr, 0,
                                    val->task, callback, val, &val->frdataset, &val->fsigrdataset,
                                    &val->fetch);
}

omu_result_t val__create_validator(dns_validator_t *val, dns_name_t *name, dns_rdatatype_t type,
                                   dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                   omu_taskaction_t action, const char *caller) {
    if (check_deadlock(val, name, type, rdataset, sigrdataset)) {
        val__log(val, OMU_LOG_DEBUG(3), "deadlock found (create_validator)");
        return DNS_R_NOVALIDSIG;
    }
    logcreate(val, name, type, caller, "validator");
    omu_result_t result =
        dns_validator_create(val->view, name, type, rdataset, sigrdataset, nullptr, 0, val->task,
                             action, val, &val->subvalidator);
    if (result == OMU_R_SUCCESS) {
        // dns_validator_create leaves parent null and depth 0, so both are filled in here. parent
        // is what leads the deadlock check and the work counters up the chain; depth only sets the
        // indentation in the log.
        val->subvalidator->parent = val;
        val->subvalidator->depth = val->depth + 1;
    }
    return result;
}

// The common opening of a fetch completion: the event's references go,
// the fetched data stays in frdataset.
dns_validator_t *val__fetch_event_begin(omu_event_t *event, omu_result_t *resultp,
                                        bool keep_event) {
    INSIST(event->ev_type == DNS_EVENT_FETCHDONE);
    dns_fetchevent_t *devent = reinterpret_cast<dns_fetchevent_t *>(event);
    dns_validator_t *val = static_cast<dns_validator_t *>(event->ev_arg);
    REQUIRE(VALID_VALIDATOR(val));
    *resultp = devent->result;
    // The node goes before the database, because detaching it needs the database.
    if (devent->node != nullptr) dns_db_detachnode(devent->db, &devent->node);
    if (devent->db != nullptr) dns_db_detach(&devent->db);
    val__disassociate(&val->fsigrdataset);
    // dsfetched2 asks for the event to be kept, since it still reads foundname from it, and frees
    // it itself.
    if (!keep_event) omu_event_free(&event);
    // Also clears val->fetch, without which val__exit_check would go on counting the validator as
    // busy and it would not be freed.
    dns_resolver_destroyfetch(&val->fetch);
    INSIST(val->event != nullptr);
    return val;
}

// The common opening of a child completion.
dns_validator_t *val__child_event_begin(omu_event_t *event, omu_result_t *resultp,
                                        bool keep_event) {
    INSIST(event->ev_type == DNS_EVENT_VALIDATORDONE);
    dns_validatorevent_t *devent = reinterpret_cast<dns_validatorevent_t *>(event);
    dns_validator_t *val = static_cast<dns_validator_t *>(event->ev_arg);
    REQUIRE(VALID_VALIDATOR(val));
    *resultp = devent->result;
    if (!keep_event) omu_event_free(&event);
    // The child has sent its done event, as releasing it requires. The call clears
    // val->subvalidator too, so the parent no longer counts as waiting for it.
    dns_validator_destroy(&val->subvalidator);
    INSIST(val->event != nullptr);
    return val;
}

// When a child validation of a key, DS or lookaside set failed on its own,
// the bad data leaves the cache.
void val__expire_fetched(dns_validator_t *val, omu_result_t eresult) {
    // A broken chain says that something above the data failed and not the data itself, so the
    // cached sets stay. After another failure both are expired, to keep a later look-up from
    // meeting the same copy.
    if (eresult == DNS_R_BROKENCHAIN) return;
    if (dns_rdataset_isassociated(&val->frdataset)) dns_rdataset_expire(&val->frdataset);
    if (dns_rdataset_isassociated(&val->fsigrdataset)) dns_rdataset_expire(&val->fsigrdataset);
}

// ---- Signatures ----

dns_keytag_t val__compute_keytag(dns_rdata_t *rdata, dns_rdata_dnskey_t *key) {
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    return dst_region_computeid(&r, key->algorithm);
}

omu_result_t val__verify(dns_validator_t *val, dst_key_t *key, dns_rdata_t *rdata,
                         omu_uint16_t keyid) {
    dns_validator_t *top = val__top(val);
    // Set before the bounds are tested, so it is raised even when the attempt is then refused.
    // validator_start reads it: once a signature was put to the test, the insecurity proof is no
    // longer tried as a fallback.
    val->attributes |= VALATTR_TRIEDVERIFY;
    // The self-signature found when the key set was examined, with the
    // same key over the same set: everything but the time window is known
    // to hold, and no verification is spent on it again.
    bool known = val->selfsigkey != nullptr && key == val->selfsigkey->key &&
                 rdata->length == val->selfsiglen &&
                 memcmp(rdata->data, val->selfsig, val->selfsiglen) == 0;
    if (!known) {
        // Two limits apply: one counted on the outermost validator and shared by its whole tree,
        // one on this validator alone. Both are tested before either counter moves, so a refused
        // attempt is not counted. DNS_R_WORKBOUND tells callers to stop instead of trying the next
        // key.
        if (top->verifies >= DNS_VALIDATOR_MAXVERIFY) {
            val__capped(val, "verifications per validation");
            return DNS_R_WORKBOUND;
        }
        if (val->setverifies >= DNS_VALIDATOR_MAXVERIFYPERSET) {
            val__capped(val, "verifications per record set");
            return DNS_R_WORKBOUND;
        }
        top->verifies++;
        val->setverifies++;
    }
    dns_fixedname_t fwild;
    dns_name_t *wild = dns_fixedname_initname(&fwild);
    bool ignore = false;
    omu_result_t result;
again:
    // isselfsigned verified this signature with the time check switched off, so the validity
    // period is the one thing still open.
    if (known)
        result = dns_dnssec_checkwindow(rdata, ignore);
    else
        result = dns_dnssec_verify2(val->event->name, val->event->rdataset, key, ignore,
                                    val->view->mctx, rdata, wild);
    // The second attempt is made only if the view accepts expired signatures. With ignore set the
    // time window is left out, and the signature is judged on its own.
    if (result == DNS_R_SIGEXPIRED && val->view->acceptexpired) {
        ignore = true;
        goto again;
    }
    if (ignore && (result == OMU_R_SUCCESS || result == DNS_R_FROMWILDCARD))
        val__log(val, OMU_LOG_INFO, "accepted expired %sRRSIG (keyid=%u)",
                 (result == DNS_R_FROMWILDCARD) ? "wildcard " : "", keyid);
    else
        val__log(val, OMU_LOG_DEBUG(3), "verify rdataset (keyid=%u): %s", keyid,
                 omu_result_totext(result));
    if (result == DNS_R_FROMWILDCARD) {
        // A wildcard signature proves the records but not that the asked name is missing. An
        // answer for a.example. made from *.example. still needs that proof, so the wildcard is
        // kept in val->wild and the attribute is set. A question for *.example. itself needs none.
        if (!dns_name_equal(val->event->name, wild)) {
            dns_name_t *w = dns_fixedname_initname(&val->wild);
            RUNTIME_CHECK(dns_name_copy(wild, w, nullptr) == OMU_R_SUCCESS);
            val->attributes |= VALATTR_NEEDNOQNAME;
        }
        result = OMU_R_SUCCESS;
    }
    return result;
}

// The next key of rdataset matching the signature's algorithm and tag;
// the set's keys are parsed once and kept while it is in use, and no more
// than DNS_VALIDATOR_MAXKEYSPERTAG of one tag are tried per signature.
omu_result_t val__get_dst_key(dns_validator_t *val, dns_rdata_rrsig_t *siginfo,
                              dns_rdataset_t *rdataset) {
    // A null val->key means a new signature: the search starts at the first record and the count
    // of tried keys at zero. Otherwise the call goes on behind the candidate handed out last,
    // which is how val__validate works through keys sharing a tag.
    if (val->key == nullptr) {
        val->keynext = 0;
        val->keystried = 0;
    }
    val->key = nullptr;
    if (!val->keysparsed) {
        unsigned int n = dns_rdataset_count(rdataset);
        // Has to run before the new count is stored, since it frees the old array by the old
        // nkeys. It also resets keysparsed, which is why that flag is raised only afterwards.
        val__release_keys(val);
        if (n > 0) {
            val->keys = static_cast<dns_valkey_t **>(
                omu_mem_get(val->view->mctx, n * sizeof(dns_valkey_t *)));
            if (val->keys == nullptr) return OMU_R_NOMEMORY;
            // A null entry means that the key has not been built; val__release_keys skips such
            // entries.
            memset(val->keys, 0, n * sizeof(dns_valkey_t *));
        }
        val->nkeys = n;
        val->keysparsed = true;
        val->keynext = 0;
    }
    // Only records whose algorithm, tag and flags match are built into keys
    // (the tag is computed from the record itself).
    unsigned int i = 0;
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS && i < val->nkeys;
         r = dns_rdataset_next(rdataset), i++) {
        // A record set can only be walked from its start, so records already offered are passed
        // over. With keynext 2, records 0 and 1 are skipped and record 2 is the next to be
        // examined.
        if (i < val->keynext) continue;
        val->keynext = i + 1;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        // The lines below read the first four octets: two of flags, one of protocol, one of
        // algorithm. Shorter data would be read past its end.
        if (rdata.length < 4) continue;
        omu_region_t reg;
        dns_rdata_toregion(&rdata, &reg);
        unsigned int flags = (static_cast<unsigned int>(reg.base[0]) << 8) | reg.base[1];
        if (reg.base[3] != siginfo->algorithm ||
            dst_region_computeid(&reg, siginfo->algorithm) != siginfo->keyid)
            continue;
        if ((flags & 0x0100) == 0) continue;  // not a zone key
        if (val->keys[i] == nullptr && val__keycache_get(&siginfo->signer, rdata.rdclass, &rdata,
                                                         &val->keys[i]) != OMU_R_SUCCESS) {
            // Keys the key layer cannot build match nothing.
            val->keys[i] = nullptr;
            continue;
        }
        dst_key_t *k = val->keys[i]->key;
        if (dst_key_alg(k) != siginfo->algorithm || dst_key_id(k) != siginfo->keyid ||
            !dst_key_iszonekey(k))
            continue;
        // A tag has 16 bits, so different keys can share one. The count covers the keys offered
        // for one signature and is tested before the candidate is handed out, so a refusal leaves
        // val->key null.
        if (val->keystried >= DNS_VALIDATOR_MAXKEYSPERTAG) {
            val__capped(val, "keys per algorithm and tag");
            return DNS_R_WORKBOUND;
        }
        val->keystried++;
        val->key = k;
        return OMU_R_SUCCESS;
    }
    return OMU_R_NOTFOUND;
}

// Lets go of the candidate key and of the key set it came from.
static void release_keyset(dns_validator_t *val) {
    // get_key and resume_with_keyset point keyset at frdataset, so frdataset is empty afterwards.
    // The keys go first, and val->key with them, so the next signature starts its own search.
    val__release_keys(val);
    if (val->keyset != nullptr) {
        val__disassociate(val->keyset);
        val->keyset = nullptr;
    }
}

static void fetch_callback_validator(omu_task_t *task, omu_event_t *event);
static void keyvalidated(omu_task_t *task, omu_event_t *event);

// Finds a key for one signature. Success comes with val->key set, or with it null when the
// signer's key set is insecure. DNS_R_CONTINUE means that this signature cannot help and the next
// should be tried; DNS_R_WAIT that a fetch or child was started whose callback resumes the loop.
// Other results end the validation.
static omu_result_t get_key(dns_validator_t *val, dns_rdata_rrsig_t *siginfo) {
    int order;
    unsigned int nlabels;
    dns_namereln_t reln =
        dns_name_fullcompare(val->event->name, &siginfo->signer, &order, &nlabels);
    if (reln != dns_namereln_subdomain && reln != dns_namereln_equal) return DNS_R_CONTINUE;
    if (reln == dns_namereln_equal) {
        // A key set cannot be proved by looking up that same key set. Signatures by its own keys
        // are the business of val__validatezonekey.
        if (val->event->type == dns_rdatatype_dnskey) return DNS_R_CONTINUE;
        // Types that live at the parent, such as DS, must be signed from above; otherwise the
        // child would vouch for itself.
        if (dns_rdatatype_atparent(val->event->rdataset->type)) return DNS_R_CONTINUE;
    } else if (val->event->rdataset->type == dns_rdatatype_soa ||
               val->event->rdataset->type == dns_rdatatype_ns) {
        // SOA and NS sets are signed by the zone at whose apex they stand, so a signer further up
        // does not fit and the signature is passed over.
        val__log(val, OMU_LOG_DEBUG(3), "%s signer mismatch",
                 val->event->rdataset->type == dns_rdatatype_soa ? "SOA" : "NS");
        return DNS_R_CONTINUE;
    }
    omu_result_t result = val__view_find(val, &siginfo->signer, dns_rdatatype_dnskey);
    if (result == OMU_R_SUCCESS) {
        val->keyset = &val->frdataset;
        // Keys built from an earlier set do not belong to this one; the flag makes
        // val__get_dst_key set up its array anew.
        val->keysparsed = false;
        dns_trust_t trust = val->frdataset.trust;
        // The trust level decides. Signed data not yet validated goes to a child. Pending data
        // without signatures gives a child nothing to check, so the next signature is tried. What
        // is left below secure is an insecure key set: success with a null key. From secure on, a
        // matching key is picked.
        if ((trust == dns_trust_pending_answer || trust == dns_trust_pending_additional ||
             trust == dns_trust_answer) &&
            dns_rdataset_isassociated(&val->fsigrdataset)) {
            result =
                val__create_validator(val, &siginfo->signer, dns_rdatatype_dnskey, &val->frdataset,
                                      &val->fsigrdataset, keyvalidated, "get_key");
            if (result != OMU_R_SUCCESS) return result;
            return DNS_R_WAIT;
        } else if (trust == dns_trust_pending_answer || trust == dns_trust_pending_additional) {
            result = DNS_R_CONTINUE;
        } else if (trust < dns_trust_secure) {
            val->key = nullptr;
            result = OMU_R_SUCCESS;
        } else {
            val__log(val, OMU_LOG_DEBUG(3), "keyset with trust %d", trust);
            result = val__get_dst_key(val, siginfo, val->keyset);
            if (result == OMU_R_NOTFOUND) result = DNS_R_CONTINUE;
        }
    } else if (result == OMU_R_NOTFOUND) {
        result = val__create_fetch(val, &siginfo->signer, dns_rdatatype_dnskey,
                                   fetch_callback_validator, "get_key");
        if (result != OMU_R_SUCCESS) return result;
        return DNS_R_WAIT;
    } else if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET ||
               result == DNS_R_EMPTYNAME || result == DNS_R_NXDOMAIN || result == DNS_R_NXRRSET) {
        result = DNS_R_CONTINUE;
    } else if (result == DNS_R_BROKENCHAIN) {
        return result;
    }
    // The set stays only if keyset refers to it, because further candidate keys may be taken from
    // it. The DNS_R_WAIT returns above bypass these lines, as the fetch or child still works with
    // both sets.
    if (val->keyset != &val->frdataset) val__disassociate(&val->frdataset);
    val__disassociate(&val->fsigrdataset);
    return result;
}

// The TTL of validated data is capped by both the signature's time left
// and its original TTL, so a forged TTL cannot keep signed data longer
// than its zone said (RFC 4035 section 5.3.3).
static void cap_ttl(dns_validator_t *val) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    omu_uint32_t left = val->siginfo->timeexpire - now;
    omu_uint32_t ttl = val->event->rdataset->ttl;
    if (left < ttl) ttl = left;
    // The smallest value wins. With a set TTL of 7200, an original TTL of 3600 and a day left on
    // the signature, both sets end up with 3600.
    if (val->siginfo->originalttl < ttl) ttl = val->siginfo->originalttl;
    val->event->rdataset->ttl = ttl;
    if (val->event->sigrdataset != nullptr) val->event->sigrdataset->ttl = ttl;
}

// Goes through the signatures until one gives a verdict. resume is true when a callback has found
// the key, or learnt that the key set is insecure, for the signature under the cursor; the key
// look-up is skipped for that one signature, so the cursor must not have moved in between.
omu_result_t val__validate(dns_validator_t *val, omu_boolean_t resume) {
    dns_validatorevent_t *event = val->event;
    omu_result_t result;
    if (resume) {
        val__log(val, OMU_LOG_DEBUG(3), "resuming validate");
        result = OMU_R_SUCCESS;
    } else if ((val->attributes & VALATTR_FROMCURRENT) != 0) {
        val->attributes &= ~VALATTR_FROMCURRENT;
        result = OMU_R_SUCCESS;
    } else {
        result = dns_rdataset_first(event->sigrdataset);
    }
    for (; result == OMU_R_SUCCESS; result = dns_rdataset_next(event->sigrdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(event->sigrdataset, &rdata);
        if (val->siginfo == nullptr) {
            val->siginfo = static_cast<dns_rdata_rrsig_t *>(
                omu_mem_get(val->view->mctx, sizeof(*val->siginfo)));
            if (val->siginfo == nullptr) return OMU_R_NOMEMORY;
        }
        result = dns_rdata_tostruct(&rdata, val->siginfo, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        if (!val__alg_supported(val, event->name, val->siginfo->algorithm)) {
            // resume vouches for the key of the first signature only. It is dropped on the way to
            // the next one, which would otherwise be checked without a key look-up of its own.
            resume = false;
            continue;
        }
        if (!resume) {
            result = get_key(val, val->siginfo);
            if (result == DNS_R_CONTINUE) continue;
            // DNS_R_WAIT leaves here as well. The loop's state stays in val and in the cursor of
            // the signature set, and the callback enters again with resume set.
            if (result != OMU_R_SUCCESS) return result;
        }
        // No key after a successful look-up means that the signer's key set is itself insecure, so
        // the signature proves nothing. The data becomes a plain answer unless policy demands
        // security for the name.
        if (val->key == nullptr) {
            if (val->mustbesecure) {
                val__log(val, OMU_LOG_WARNING,
                         "must be secure failure, key is insecure, so mark the data as "
                         "insecure also.");
                return DNS_R_MUSTBESECURE;
            }
            val__markanswer(val, "validate");
            return OMU_R_SUCCESS;
        }
        // Different keys can share a tag, so a failed verification is followed by the next key
        // with the same algorithm and tag until the set has no more. The work bound ends the loop
        // at once, as another key would run into it again.
        do {
            result = val__verify(val, val->key, &rdata, val->siginfo->keyid);
            if (result == OMU_R_SUCCESS || result == DNS_R_WORKBOUND) break;
            if (val->keyset != nullptr) {
                omu_result_t r = val__get_dst_key(val, val->siginfo, val->keyset);
                if (r == DNS_R_WORKBOUND) {
                    result = r;
                    break;
                }
                if (r != OMU_R_SUCCESS) break;
            } else {
                break;
            }
        } while (1);
        if (result != OMU_R_SUCCESS)
            val__log(val, OMU_LOG_DEBUG(3), "failed to verify rdataset");
        else
            cap_ttl(val);
        release_keyset(val);
        if (result == DNS_R_WORKBOUND) return DNS_R_NOVALIDSIG;
        // For a wildcard match a good signature is not enough: the answer also needs proof that
        // the exact name does not exist. That proof is looked for in the response message, so
        // without one the validation cannot succeed.
        if ((val->attributes & VALATTR_NEEDNOQNAME) != 0) {
            if (event->message == nullptr) {
                val__log(val, OMU_LOG_DEBUG(3), "no message available for noqname proof");
                return DNS_R_NOVALIDSIG;
            }
            val__log(val, OMU_LOG_DEBUG(3), "looking for noqname proof");
            return val__nsecvalidate(val, false);
        } else if (result == OMU_R_SUCCESS) {
            val__marksecure(event);
            val__log(val, OMU_LOG_DEBUG(3), "marking as secure, noqname proof not needed");
            return OMU_R_SUCCESS;
        } else {
            val__log(val, OMU_LOG_DEBUG(3), "verify failure: %s", omu_result_totext(result));
            resume = false;
        }
    }
    // The loop can end for want of signatures or through an iterator error, and only the former
    // means that no signature was good.
    if (result != OMU_R_NOMORE) {
        val__log(val, OMU_LOG_DEBUG(3), "failed to iterate signatures: %s",
                 omu_result_totext(result));
        return result;
    }
    val__log(val, OMU_LOG_INFO, "no valid signature found");
    return DNS_R_NOVALIDSIG;
}

// The locked part of a completion: a canceled validation ends as
// canceled, otherwise step decides; anything but a wait ends the
// validation, and the handler is left (which may free the validator).
template <typename Step>
static void run_step(dns_validator_t *val, Step step) {
    LOCK(&val->lock);
    omu_result_t result;
    // Read under the lock, which dns_validator_cancel holds when it sets the flag. A canceled
    // validation does no further work but still sends its event, because the owner waits for it.
    if ((val->attributes & VALATTR_CANCELED) != 0) {
        result = OMU_R_CANCELED;
    } else {
        result = step();
    }
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}

// After a key set arrived (fetched or validated by a child): resumes the
// signature loop with its first matching key, or with the next signature.
static omu_result_t resume_with_keyset(dns_validator_t *val) {
    val__log(val, OMU_LOG_DEBUG(3), "keyset with trust %d", val->frdataset.trust);
    if (val->frdataset.trust < dns_trust_secure) {
        // A null key together with resume takes val__validate straight to its branch for insecure
        // keys. keyset is cleared so that nothing there asks this set for candidates.
        val->key = nullptr;
        if (val->keyset == &val->frdataset) val->keyset = nullptr;
        val__release_keys(val);
        return val__validate(val, true);
    }
    val->keysparsed = false;
    val->key = nullptr;
    omu_result_t result = val__get_dst_key(val, val->siginfo, &val->frdataset);
    if (result == OMU_R_SUCCESS) {
        val->keyset = &val->frdataset;
        return val__validate(val, true);
    }
    if (result == DNS_R_WORKBOUND) return DNS_R_NOVALIDSIG;
    // No matching key: go on with the next signature.
    release_keyset(val);
    val__disassociate(&val->frdataset);
    // A resumed loop would stay on the old signature, so the cursor is moved here and the loop
    // entered at the new one. At the end of the set no signature had a usable key.
    result = dns_rdataset_next(val->event->sigrdataset);
    if (result != OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_INFO, "no valid signature found");
        return DNS_R_NOVALIDSIG;
    }
    // Position is on the next signature: the loop takes it as its first.
    return val__validate_from_current(val);
}

// The signature loop starting at the signature under the cursor.
omu_result_t val__validate_from_current(dns_validator_t *val) {
    // validate(resume) keeps the current signature but skips the key
    // lookup; a fresh look at the current one needs the lookup, so the loop
    // is entered as for a new signature with the cursor left in place.
    val->attributes |= VALATTR_FROMCURRENT;
    return val__validate(val, false);
}

static void fetch_callback_validator(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__fetch_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in fetch_callback_validator");
    run_step(val, [val, eresult]() -> omu_result_t {
        if (eresult == OMU_R_SUCCESS) return resume_with_keyset(val);
        val__log(val, OMU_LOG_DEBUG(3), "fetch_callback_validator: got %s",
                 omu_result_totext(eresult));
        // Whatever made the fetch fail, the chain of trust cannot be followed without the key set.
        // Cancellation keeps its own code so that the owner can tell the two apart.
        return eresult == OMU_R_CANCELED ? OMU_R_CANCELED : DNS_R_BROKENCHAIN;
    });
}

static void keyvalidated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__child_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in keyvalidated");
    run_step(val, [val, eresult]() -> omu_result_t {
        if (eresult == OMU_R_SUCCESS) return resume_with_keyset(val);
        // The failed key set leaves the cache, and the outcome is a broken chain because the fault
        // lies above the data asked about.
        val__expire_fetched(val, eresult);
        val__log(val, OMU_LOG_DEBUG(3), "keyvalidated: got %s", omu_result_totext(eresult));
        return DNS_R_BROKENCHAIN;
    });
}

// Whether a key of the set that is not revoked signs the set (its time
// window aside); a revoked key that signs it removes its managed anchor.
// Once one unrevoked key is found the others are not tried (every revoked
// one still is). Secure entry points are tried first, and the signature
// found is remembered: it is the one a DS or anchor most often names, and
// the key set's check then needs no second verification of it.
static bool isselfsigned(dns_validator_t *val) {
    dns_rdataset_t *rdataset = val->event->rdataset;
    dns_rdataset_t *sigrdataset = val->event->sigrdataset;
    dns_name_t *name = val->event->name;
    INSIST(rdataset->type == dns_rdatatype_dnskey);
    bool answer = false;
    // Pass 0 takes the keys with the KSK flag, pass 1 the others. Pass 1 runs even after a
    // success, because a revoked key without that flag has to be found too.
    for (int pass = 0; pass < 2; pass++) {
        for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rdataset)) {
            dns_rdata_t keyrdata = DNS_RDATA_INIT;
            dns_rdataset_current(rdataset, &keyrdata);
            dns_rdata_dnskey_t key;
            if (dns_rdata_tostruct(&keyrdata, &key, nullptr) != OMU_R_SUCCESS) continue;
            bool sep = (key.flags & DST_KEYFLAG_KSK) != 0;
            if (sep != (pass == 0)) continue;
            bool revoked = (key.flags & VAL_KEYFLAG_REVOKE) != 0;
            // Once the answer is known an unrevoked key has nothing to add. A revoked one is still
            // checked, since its valid self-signature is what triggers dns_view_untrust.
            if (answer && !revoked) continue;
            dns_keytag_t keytag = val__compute_keytag(&keyrdata, &key);
            for (omu_result_t s = dns_rdataset_first(sigrdataset); s == OMU_R_SUCCESS;
                 s = dns_rdataset_next(sigrdataset)) {
                dns_rdata_t sigrdata = DNS_RDATA_INIT;
                dns_rdataset_current(sigrdataset, &sigrdata);
                dns_rdata_rrsig_t sig;
                if (dns_rdata_tostruct(&sigrdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
                // Cheap comparisons ahead of the costly verification. A tag can match by accident,
                // so passing them proves nothing yet.
                if (sig.algorithm != key.algorithm || sig.keyid != keytag ||
                    !dns_name_equal(name, &sig.signer))
                    continue;
                dns_valkey_t *vk = nullptr;
                if (val__keycache_get(name, keyrdata.rdclass, &keyrdata, &vk) != OMU_R_SUCCESS)
                    continue;
                // Self-signatures count towards the work bound like any
                // other; past it nothing more is examined.
                dns_validator_t *top = val__top(val);
                if (top->verifies >= DNS_VALIDATOR_MAXVERIFY) {
                    val__capped(val, "verifications per validation");
                    // vk has to be given back on each way out of this loop body: here, after a
                    // failed verification, after a revoked key, and at the end unless val has
                    // taken it over.
                    val__keycache_put(&vk);
                    return answer;
                }
                top->verifies++;
                // The true argument leaves the validity period out, so a set with an expired
                // self-signature still counts as self-signed. val__verify looks at the period
                // later.
                omu_result_t v = dns_dnssec_verify2(name, rdataset, vk->key, true,
                                                    val->view->mctx, &sigrdata, nullptr);
                if (v != OMU_R_SUCCESS) {
                    val__keycache_put(&vk);
                    continue;
                }
                // The signature shows that the holder of the key revoked it, so the anchor is
                // removed from the view. answer is left alone, as a revoked key may not vouch for
                // the set.
                if (revoked) {
                    val__keycache_put(&vk);
                    dns_view_untrust(val->view, name, &key, val->view->mctx);
                    continue;
                }
                answer = true;
                // Only the first good signature is kept. Copy and key are stored together: if the
                // copy cannot be allocated, selfsigkey stays null and the cost is a repeated
                // verification later. Setting vk to null hands the key reference over to val.
                if (val->selfsigkey == nullptr) {
                    val->selfsig = static_cast<unsigned char *>(
                        omu_mem_get(val->view->mctx, sigrdata.length));
                    if (val->selfsig != nullptr) {
                        memcpy(val->selfsig, sigrdata.data, sigrdata.length);
                        val->selfsiglen = sigrdata.length;
                        val->selfsigkey = vk;
                        vk = nullptr;
                    }
                }
                if (vk != nullptr) val__keycache_put(&vk);
                break;
            }
        }
    }
    return answer;
}

static omu_result_t start_positive_validation(dns_validator_t *val) {
    // A key set signed by one of its own keys is tied to a trust anchor or DS set. Without such a
    // signature it takes the ordinary loop, where get_key passes over signatures whose signer is
    // the key set's own name.
    if (val->event->type == dns_rdatatype_dnskey && isselfsigned(val))
        return val__validatezonekey(val);
    return val__validate(val, false);
}

// ---- Key sets through trust anchors and DS ----

bool val__check_ds(dns_validator_t *val, dns_name_t *name, dns_rdataset_t *rdataset) {
    // One usable record is enough, but digest type and algorithm must be supported in the same
    // record. val__proveunsecure takes a secure set without such a record as the end of the signed
    // tree, not as a failure.
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t dsrdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &dsrdata);
        dns_rdata_ds_t ds;
        if (dns_rdata_tostruct(&dsrdata, &ds, nullptr) != OMU_R_SUCCESS) continue;
        if (val__digest_supported(val, ds.digest_type) &&
            val__alg_supported(val, name, ds.algorithm))
            return true;
    }
    return false;
}

namespace {

// The key set's records as the DS check meets them: each record's tag and
// algorithm, and its DS digest of the one digest type in use, each computed
// at most once per check however many DS records name the key. Records
// past the first MAXKEYS are examined afresh for every DS record.
struct keydigests {
    static constexpr unsigned int MAXKEYS = 32;
    // An entry leaves UNSEEN for BAD if the record cannot be parsed, else for TAGGED. The first DS
    // record that names its tag and algorithm moves it on to DIGESTED or UNDIGESTIBLE. The digest
    // is the costly part and so waits for that moment.
    enum state : unsigned char { UNSEEN, BAD, TAGGED, DIGESTED, UNDIGESTIBLE };
    struct entry {
        state st = UNSEEN;
        dns_keytag_t tag = 0;
        dns_secalg_t alg = 0;
        dns_rdata_t dsrdata = DNS_RDATA_INIT;
        // dsrdata is built over this buffer, so an entry must stay where it is once it is
        // DIGESTED.
        unsigned char ds[DNS_DS_BUFFERSIZE];
    };
    entry keys[MAXKEYS];
};

// The record of the key set that the DS record dsrdata (of digest type
// digest, naming keyid and algorithm) is the digest of, in keyrdata.
// Results: success, OMU_R_NOMORE.
omu_result_t keyfromds(dns_validator_t *val, dns_rdataset_t *rdataset, keydigests *memo,
                       dns_rdata_t *dsrdata, omu_uint8_t digest, omu_uint16_t keyid,
                       dns_secalg_t algorithm, dns_rdata_t *keyrdata) {
    unsigned int i = 0;
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset), i++) {
        keydigests::entry fresh;
        // Entries belong to records by position, which holds because each call walks the same key
        // set from its start. From position 32 on, fresh is used: it starts UNSEEN and is
        // forgotten at the end of the turn.
        keydigests::entry &e = i < keydigests::MAXKEYS ? memo->keys[i] : fresh;
        dns_rdata_reset(keyrdata);
        dns_rdataset_current(rdataset, keyrdata);
        if (e.st == keydigests::UNSEEN) {
            dns_rdata_dnskey_t key;
            if (dns_rdata_tostruct(keyrdata, &key, nullptr) != OMU_R_SUCCESS) {
                e.st = keydigests::BAD;
                continue;
            }
            e.tag = val__compute_keytag(keyrdata, &key);
            e.alg = key.algorithm;
            e.st = keydigests::TAGGED;
        }
        if (e.st == keydigests::BAD || e.st == keydigests::UNDIGESTIBLE) continue;
        if (keyid != e.tag || algorithm != e.alg) continue;
        if (e.st == keydigests::TAGGED) {
            omu_result_t b = dns_ds_buildrdata(val->event->name, keyrdata, digest, e.ds,
                                               &e.dsrdata);
            if (b != OMU_R_SUCCESS) {
                val__log(val, OMU_LOG_DEBUG(3), "dns_ds_buildrdata() -> %s",
                         omu_result_totext(b));
                e.st = keydigests::UNDIGESTIBLE;
                continue;
            }
            e.st = keydigests::DIGESTED;
        }
        // Equal tag and algorithm are only a hint; the digest decides. If it differs the walk goes
        // on, as another key may have the same tag.
        if (dns_rdata_compare(dsrdata, &e.dsrdata) == 0) return OMU_R_SUCCESS;
    }
    return OMU_R_NOMORE;
}

}  // namespace

omu_result_t val__checkkey(dns_validator_t *val, dns_rdata_t *keyrdata, omu_uint16_t keyid,
                           dns_secalg_t algorithm) {
    dns_valkey_t *vk = nullptr;
    // The key whose self-signature the examination of the key set verified
    // is used as the validator holds it: the key cache is direct-mapped,
    // and a key of a sub-validation that took its slot meanwhile would make
    // the look-up build another object, whose check of that same signature
    // would then not be known to hold and be verified again.
    const dns_valkey_t *self = val->selfsigkey;
    const bool useself = self != nullptr && self->rdclass == keyrdata->rdclass &&
                         self->datalen == keyrdata->length &&
                         memcmp(self->data + self->ownerlen, keyrdata->data, self->datalen) == 0;
    omu_result_t result = OMU_R_NOMORE;
    for (omu_result_t r = dns_rdataset_first(val->event->sigrdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(val->event->sigrdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(val->event->sigrdataset, &rdata);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&rdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
        // Signatures by other keys do not help here: the set must be signed by the very key that
        // the DS or lookaside record names. If none matches, result stays OMU_R_NOMORE.
        if (keyid != sig.keyid || algorithm != sig.algorithm) continue;
        if (!useself && vk == nullptr &&
            val__keycache_get(val->event->name, keyrdata->rdclass, keyrdata, &vk) !=
                OMU_R_SUCCESS) {
            vk = nullptr;
            continue;
        }
        result = val__verify(val, useself ? self->key : vk->key, &rdata, sig.keyid);
        if (result == OMU_R_SUCCESS || result == DNS_R_WORKBOUND) break;
    }
    if (vk != nullptr) val__keycache_put(&vk);
    return result;
}

// The digest type to use with a DS or lookaside set: SHA-256 when a
// usable SHA-256 record is present (RFC 4509: SHA-1 records are then
// ignored), else SHA-1.
omu_uint8_t val__choose_digest(dns_validator_t *val, dns_rdataset_t *set) {
    for (omu_result_t r = dns_rdataset_first(set); r == OMU_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t dsrdata = DNS_RDATA_INIT;
        dns_rdataset_current(set, &dsrdata);
        dns_rdata_ds_t ds;
        if (dns_rdata_tostruct(&dsrdata, &ds, nullptr) != OMU_R_SUCCESS) continue;
        if (!val__alg_supported(val, val->event->name, ds.algorithm)) continue;
        // A set with a SHA-1 and a SHA-256 record yields SHA-256, and val__keyset_by_digests then
        // passes over the SHA-1 one. The digest must have the 32 octets of SHA-256, so a malformed
        // record cannot switch the SHA-1 records off.
        if (ds.digest_type == DNS_DSDIGEST_SHA256 && ds.length == 32) return DNS_DSDIGEST_SHA256;
    }
    return DNS_DSDIGEST_SHA1;
}

// Walks a DS-shaped set (DS or lookaside) against the event's key set.
// Results: success (a key it names signed the set), OMU_R_NOTFOUND (no
// record with a supported algorithm and digest), DNS_R_NOVALIDSIG.
omu_result_t val__keyset_by_digests(dns_validator_t *val, dns_rdataset_t *set, bool dlv) {
    omu_uint8_t digest_type = val__choose_digest(val, set);
    bool supported = false;
    omu_result_t result = OMU_R_NOMORE;
    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    // The clone has a cursor of its own, so walking the keys does not disturb the cursor of the
    // event's set.
    dns_rdataset_clone(val->event->rdataset, &keyset);
    keydigests memo;
    for (omu_result_t r = dns_rdataset_first(set); r == OMU_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t dsrdata = DNS_RDATA_INIT;
        dns_rdataset_current(set, &dsrdata);
        dns_rdata_ds_t ds;
        if (dns_rdata_tostruct(&dsrdata, &ds, nullptr) != OMU_R_SUCCESS) continue;
        if (!val__digest_supported(val, ds.digest_type)) continue;
        // memo keeps one digest per key, which is only right as long as a single digest type
        // reaches keyfromds. This line sees to that.
        if (ds.digest_type != digest_type) continue;
        if (!val__alg_supported(val, val->event->name, ds.algorithm)) continue;
        supported = true;
        // A lookaside record is compared as the DS record it stands for.
        if (dlv) dsrdata.type = dns_rdatatype_ds;
        dns_rdata_t keyrdata = DNS_RDATA_INIT;
        result = keyfromds(val, &keyset, &memo, &dsrdata, ds.digest_type, ds.key_tag,
                           ds.algorithm, &keyrdata);
        if (result != OMU_R_SUCCESS) {
            val__log(val, OMU_LOG_DEBUG(3),
                     dlv ? "no DNSKEY matching DLV" : "no DNSKEY matching DS");
            continue;
        }
        if (dlv)
            val__log(val, OMU_LOG_DEBUG(3), "Found matching DLV record: checking for signature");
        result = val__checkkey(val, &keyrdata, ds.key_tag, ds.algorithm);
        if (result == OMU_R_SUCCESS) break;
        if (result == DNS_R_WORKBOUND) {
            dns_rdataset_disassociate(&keyset);
            return DNS_R_NOVALIDSIG;
        }
        val__log(val, OMU_LOG_DEBUG(3),
                 dlv ? "no RRSIG matching DLV key" : "no RRSIG matching DS key");
    }
    dns_rdataset_disassociate(&keyset);
    // result comes from the last record tried. After success is ruled out, supported separates a
    // set without a usable record from one that was usable and did not match. val__validatezonekey
    // treats the former as insecure and the latter as a failure.
    if (result == OMU_R_SUCCESS) return OMU_R_SUCCESS;
    if (!supported) return OMU_R_NOTFOUND;
    return DNS_R_NOVALIDSIG;
}

static void dsfetched(omu_task_t *task, omu_event_t *event);
static omu_result_t delegation_without_ds(dns_validator_t *val, dns_name_t *name, const char *tag);
static void dsvalidated(omu_task_t *task, omu_event_t *event);

// Ties a self-signed key set to something trusted: first the anchors at its own name, then the
// parent's DS set, which is looked up, taken from a referral or fetched. When it has to wait,
// dsfetched or dsvalidated enters it again with val->dsset set, and the anchors are not tried a
// second time.
omu_result_t val__validatezonekey(dns_validator_t *val) {
    dns_validatorevent_t *event = val->event;
    omu_result_t result;
    if (val->havedlvsep && val->dlv.trust >= dns_trust_secure &&
        dns_name_equal(event->name, dns_fixedname_name(&val->dlvsep)))
        return val__dlv_validatezonekey(val);

    if (val->dsset == nullptr) {
        if (!val->havedlvsep) {
            bool atsep = false;
            for (result = dns_rdataset_first(event->sigrdataset); result == OMU_R_SUCCESS;
                 result = dns_rdataset_next(event->sigrdataset)) {
                dns_rdata_t sigrdata = DNS_RDATA_INIT;
                dns_rdataset_current(event->sigrdataset, &sigrdata);
                dns_rdata_rrsig_t sig;
                if (dns_rdata_tostruct(&sigrdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
                if (!dns_name_equal(event->name, &sig.signer)) continue;
                dns_keynode_t *keynode = nullptr;
                omu_result_t kr = dns_keytable_findkeynode(val->keytable, event->name,
                                                           sig.algorithm, sig.keyid, &keynode);
                if (kr == OMU_R_NOTFOUND) {
                    dns_fixedname_t fdeep;
                    dns_name_t *deep = dns_fixedname_initname(&fdeep);
                    // No anchor fits this name, algorithm and tag. If there is none at or above
                    // the name either, the zone is outside all secure trees, and the outcome is
                    // insecure or a lookaside search. Otherwise a DS set may still lead to the
                    // anchor, and the next signature is examined.
                    if (dns_keytable_finddeepestmatch(val->keytable, event->name, deep) !=
                        OMU_R_SUCCESS) {
                        if (val->mustbesecure) {
                            val__log(val, OMU_LOG_WARNING,
                                     "must be secure failure, not beneath secure root");
                            return DNS_R_MUSTBESECURE;
                        }
                        val__log(val, OMU_LOG_DEBUG(3), "not beneath secure root");
                        if (val->view->dlv == nullptr) {
                            val__markanswer(val, "validatezonekey (1)");
                            return OMU_R_SUCCESS;
                        }
                        return val__startfinddlvsep(val, dns_rootname);
                    }
                    continue;
                }
                if (kr == OMU_R_SUCCESS || kr == DNS_R_PARTIALMATCH) atsep = true;
                bool verified = false;
                while (kr == OMU_R_SUCCESS) {
                    dst_key_t *dstkey = dns_keynode_key(keynode);
                    omu_result_t v = val__verify(val, dstkey, &sigrdata, sig.keyid);
                    if (v == OMU_R_SUCCESS) {
                        verified = true;
                        dns_keytable_detachkeynode(val->keytable, &keynode);
                        break;
                    }
                    // Several anchors can share algorithm and tag. The next node is found before
                    // the current one is detached, because the search starts from the current one.
                    dns_keynode_t *next = nullptr;
                    // After the work bound another anchor could not be tried anyway;
                    // OMU_R_NOTFOUND with a null next ends the loop.
                    kr = v == DNS_R_WORKBOUND
                             ? OMU_R_NOTFOUND
                             : dns_keytable_findnextkeynode(val->keytable, keynode, &next);
                    dns_keytable_detachkeynode(val->keytable, &keynode);
                    keynode = next;
                }
                if (keynode != nullptr) dns_keytable_detachkeynode(val->keytable, &keynode);
                if (verified) {
                    val__marksecure(event);
                    val__log(val, OMU_LOG_DEBUG(3), "signed by trusted key; marking as secure");
                    return OMU_R_SUCCESS;
                }
            }
            // An anchor exists at this very name and none of the signatures verified with it. The
            // DS route is closed then, so that a DS set from the parent does not override what was
            // configured.
            if (atsep) {
                char namebuf[DNS_NAME_FORMATSIZE];
                dns_name_format(event->name, namebuf, sizeof(namebuf));
                val__log(val, OMU_LOG_NOTICE,
                         "unable to find a DNSKEY which verifies the DNSKEY RRset and also "
                         "matches a trusted key for '%s'",
                         namebuf);
                val__log(val, OMU_LOG_NOTICE,
                         "please check the 'trusted-keys' for '%s' in tarnsrv.conf.", namebuf);
                return DNS_R_NOVALIDKEY;
            }
            // The root has no parent and hence no DS set, so the search ends here. The attribute
            // separates a root key that failed from the case in which there was nothing to check
            // it with.
            if (dns_name_equal(event->name, dns_rootname)) {
                if ((val->attributes & VALATTR_TRIEDVERIFY) != 0) {
                    val__log(val, OMU_LOG_DEBUG(3), "root key failed to validate");
                    return DNS_R_NOVALIDSIG;
                }
                val__log(val, OMU_LOG_DEBUG(3), "no trusted root key");
                return DNS_R_NOVALIDDS;
            }
        }
        result = val__view_find(val, event->name, dns_rdatatype_ds);
        // The plain look-up comes first and the referral's copy second; a fetch follows only when
        // both find nothing. A broken chain from either goes to the last else below.
        if (result == OMU_R_NOTFOUND) result = referral_ds(val, event->name);
        if (result == OMU_R_SUCCESS) {
            // Marks the look-up as done: when dsvalidated calls again, the whole search for
            // anchors and DS set is skipped.
            val->dsset = &val->frdataset;
            dns_trust_t trust = val->frdataset.trust;
            if ((trust == dns_trust_pending_answer || trust == dns_trust_pending_additional ||
                 trust == dns_trust_answer) &&
                dns_rdataset_isassociated(&val->fsigrdataset)) {
                result = val__create_validator(val, event->name, dns_rdatatype_ds, &val->frdataset,
                                               &val->fsigrdataset, dsvalidated, "validatezonekey");
                if (result != OMU_R_SUCCESS) return result;
                return DNS_R_WAIT;
            } else if (trust == dns_trust_pending_answer || trust == dns_trust_pending_additional) {
                // Pending and unsigned, so a child would have nothing to check. The pointer is
                // cleared along with the set it refers to.
                val__disassociate(&val->frdataset);
                val->dsset = nullptr;
                val__log(val, OMU_LOG_DEBUG(2), "unsigned DS record");
                return DNS_R_NOVALIDSIG;
            }
        } else if (result == OMU_R_NOTFOUND) {
            result =
                val__create_fetch(val, event->name, dns_rdatatype_ds, dsfetched, "validatezonekey");
            if (result != OMU_R_SUCCESS) return result;
            return DNS_R_WAIT;
        } else if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET ||
                   result == DNS_R_EMPTYNAME || result == DNS_R_NXDOMAIN ||
                   result == DNS_R_NXRRSET) {
            // Not necessarily the end: if no signature was put to the test, validator_start turns
            // this result into an attempt to prove the zone unsigned.
            val__disassociate(&val->frdataset);
            val__disassociate(&val->fsigrdataset);
            val__log(val, OMU_LOG_DEBUG(2), "no DS record");
            return DNS_R_NOVALIDSIG;
        } else {
            return result;
        }
    }

    INSIST(val->dsset != nullptr);
    // A DS set that is itself insecure cannot make the zone below it secure, so the key set is
    // accepted as a plain answer unless policy forbids it.
    if (val->dsset->trust < dns_trust_secure) {
        if (val->mustbesecure) {
            val__log(val, OMU_LOG_WARNING, "must be secure failure, insecure DS");
            return DNS_R_MUSTBESECURE;
        }
        val__markanswer(val, "validatezonekey (2)");
        return OMU_R_SUCCESS;
    }
    result = val__keyset_by_digests(val, val->dsset, false);
    if (result == OMU_R_SUCCESS) {
        val__marksecure(event);
        val__log(val, OMU_LOG_DEBUG(3), "marking as secure (DS)");
        return OMU_R_SUCCESS;
    }
    if (result == OMU_R_NOTFOUND) {
        if (val->mustbesecure) {
            val__log(val, OMU_LOG_WARNING,
                     "must be secure failure, no supported algorithm/digest (DS)");
            return DNS_R_MUSTBESECURE;
        }
        val__log(val, OMU_LOG_DEBUG(3), "no supported algorithm/digest (DS)");
        val__markanswer(val, "validatezonekey (3)");
        return OMU_R_SUCCESS;
    }
    val__log(val, OMU_LOG_INFO, "no valid signature found (DS)");
    return DNS_R_NOVALIDSIG;
}

static void dsfetched(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__fetch_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in dsfetched");
    run_step(val, [val, eresult]() -> omu_result_t {
        omu_result_t result;
        if (eresult == OMU_R_SUCCESS) {
            val__log(val, OMU_LOG_DEBUG(3), "dsset with trust %d", val->frdataset.trust);
            val->dsset = &val->frdataset;
            result = val__validatezonekey(val);
        } else if (eresult == DNS_R_NXRRSET || eresult == DNS_R_NCACHENXRRSET ||
                   eresult == DNS_R_SERVFAIL) {
            val__log(val, OMU_LOG_DEBUG(3), "falling back to insecurity proof (%s)",
                     omu_result_totext(eresult));
            // The task changes from proving the key set to showing the zone unsigned. dsvalidated
            // reads the attribute, as it serves both and must know which one to resume.
            val->attributes |= VALATTR_INSECURITY;
            result = val__proveunsecure(val, false, false);
        } else {
            val__log(val, OMU_LOG_DEBUG(3), "dsfetched: got %s", omu_result_totext(eresult));
            result = eresult == OMU_R_CANCELED ? OMU_R_CANCELED : DNS_R_BROKENCHAIN;
        }
        return result;
    });
}

static void dsvalidated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__child_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in dsvalidated");
    run_step(val, [val, eresult]() -> omu_result_t {
        omu_result_t result;
        if (eresult == OMU_R_SUCCESS) {
            // The walk also sends cached denials of the DS set to a child. Such a set does not
            // have type DS, which tells the two cases apart.
            bool isds = val->frdataset.type == dns_rdatatype_ds;
            val__log(val, OMU_LOG_DEBUG(3), "%s with trust %d", isds ? "dsset" : "ds non-existance",
                     val->frdataset.trust);
            // During the proof, a validated denial at a delegation gives the verdict at once and
            // other outcomes resume the walk. Outside the proof the validated DS set is put to
            // use.
            if ((val->attributes & VALATTR_INSECURITY) != 0 && !isds &&
                val__isdelegation(dns_fixedname_name(&val->fname), &val->frdataset,
                                  DNS_R_NCACHENXRRSET)) {
                result = delegation_without_ds(val, dns_fixedname_name(&val->fname), "dsvalidated");
            } else if ((val->attributes & VALATTR_INSECURITY) != 0) {
                result = val__proveunsecure(val, isds, true);
            } else {
                result = val__validatezonekey(val);
            }
        } else {
            // A referral's copy that does not validate may be a forgery or a
            // stale copy: it goes, and the set is asked for once on its own.
            bool referral = (val->attributes & (VALATTR_INSECURITY | VALATTR_DSREFETCHED)) == 0 &&
                            eresult != DNS_R_BROKENCHAIN &&
                            dns_rdataset_isassociated(&val->frdataset) &&
                            val->frdataset.type == dns_rdatatype_ds &&
                            val->frdataset.trust == dns_trust_pending_additional;
            val__expire_fetched(val, eresult);
            val__log(val, OMU_LOG_DEBUG(3), "dsvalidated: got %s", omu_result_totext(eresult));
            result = DNS_R_BROKENCHAIN;
            if (referral) {
                // With the attribute set, referral is false the next time, so a second failure is
                // final. The sets are emptied and dsset cleared because the fetch fills frdataset
                // anew.
                val->attributes |= VALATTR_DSREFETCHED;
                val__disassociate(&val->frdataset);
                val__disassociate(&val->fsigrdataset);
                val->dsset = nullptr;
                result = val__create_fetch(val, val->event->name, dns_rdatatype_ds, dsfetched,
                                           "dsvalidated");
                if (result == OMU_R_SUCCESS) result = DNS_R_WAIT;
            }
        }
        return result;
    });
}

// ---- Insecurity proof ----

bool val__isdelegation(dns_name_t *name, dns_rdataset_t *rdataset, omu_result_t dbresult) {
    REQUIRE(dbresult == DNS_R_NXRRSET || dbresult == DNS_R_NCACHENXRRSET);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    omu_result_t result;
    // A zone database hands over the NSEC set itself; it is cloned to leave the caller's cursor
    // alone. A cached denial packs its proofs into one set, from which the NSEC at name is taken
    // out. If it has none, the NSEC3 records are asked at the end.
    if (dbresult == DNS_R_NXRRSET) {
        dns_rdataset_clone(rdataset, &set);
        result = OMU_R_SUCCESS;
    } else {
        result = dns_ncache_getrdataset(rdataset, name, dns_rdatatype_nsec, &set);
        if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) return false;
    }
    if (result == OMU_R_SUCCESS) {
        // What a lookup hands back with NXRRSET comes from a database, not
        // from us: anything but an NSEC set shows no delegation.
        bool found = false;
        if (set.type == dns_rdatatype_nsec && dns_rdataset_first(&set) == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&set, &rdata);
            found = dns_nsec_typepresent(&rdata, dns_rdatatype_ns);
        }
        dns_rdataset_disassociate(&set);
        return found;
    }
    if (dbresult != DNS_R_NCACHENXRRSET) return false;
    return val__nsec3_isdelegation(name, rdataset);
}

static void dsfetched2(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__fetch_event_begin(event, &eresult, true);
    dns_fetchevent_t *devent = reinterpret_cast<dns_fetchevent_t *>(event);
    val__log(val, OMU_LOG_DEBUG(3), "in dsfetched2: %s", omu_result_totext(eresult));
    // The steps of run_step are written out here because the event has to be freed between the
    // verdict and the done step: tname points into it and is used until then.
    LOCK(&val->lock);
    omu_result_t result;
    if ((val->attributes & VALATTR_CANCELED) != 0) {
        result = OMU_R_CANCELED;
    } else if (eresult == DNS_R_NXRRSET || eresult == DNS_R_NCACHENXRRSET) {
        dns_name_t *tname = dns_fixedname_name(&devent->foundname);
        if (dns_rdataset_isassociated(&val->frdataset) &&
            val__isdelegation(tname, &val->frdataset, eresult)) {
            result = delegation_without_ds(val, tname, "dsfetched2");
        } else {
            result = val__proveunsecure(val, false, true);
        }
    } else if (eresult == OMU_R_SUCCESS || eresult == DNS_R_NXDOMAIN ||
               eresult == DNS_R_NCACHENXDOMAIN) {
        // A name that does not exist is no zone cut, so the walk goes on at the next label. With a
        // DS set it goes on as well, unless nothing in the set is supported.
        result = val__proveunsecure(val, eresult == OMU_R_SUCCESS, true);
    } else {
        result = eresult == OMU_R_CANCELED ? OMU_R_CANCELED : DNS_R_NOVALIDDS;
    }
    omu_event_free(&event);
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}

// Whether lookaside may still be tried by this validation.
static bool dlv_available(dns_validator_t *val) {
    // VALATTR_DLV stays set through a restart with lookaside, so an insecure verdict is then final
    // and does not start the search over.
    return val->view->dlv != nullptr && (val->attributes & VALATTR_DLV) == 0;
}

// The insecure verdict of the proof at name: answer, lookaside, or
// must-be-secure.
static omu_result_t insecure_at(dns_validator_t *val, dns_name_t *name, const char *tag) {
    if (!dlv_available(val)) {
        val__markanswer(val, tag);
        return OMU_R_SUCCESS;
    }
    return val__startfinddlvsep(val, name);
}

// The verdict at an unsigned delegation name: insecure (or lookaside),
// bogus for a must-be-secure name.
static omu_result_t unsigned_delegation(dns_validator_t *val, dns_name_t *name, const char *tag) {
    if (val->mustbesecure) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        val__log(val, OMU_LOG_WARNING, "must be secure failure, %s is a delegation", namebuf);
        return DNS_R_MUSTBESECURE;
    }
    return insecure_at(val, name, tag);
}
// The verdict at a delegation name shown to have no DS set: insecure (or
// lookaside), bogus for a must-be-secure name.
static omu_result_t delegation_without_ds(dns_validator_t *val, dns_name_t *name, const char *tag) {
    if (val->mustbesecure) {
        val__log(val, OMU_LOG_WARNING, "must be secure failure, no DS and this is a delegation");
        return DNS_R_MUSTBESECURE;
    }
    return insecure_at(val, name, tag);
}

// The insecurity proof's question for the DS set at name.
static omu_result_t fetch_walk_ds(dns_validator_t *val, dns_name_t *name) {
    // A started fetch becomes DNS_R_WAIT, and dsfetched2 takes the walk up again from val->labels
    // and val->fname.
    omu_result_t result =
        val__create_fetch(val, name, dns_rdatatype_ds, dsfetched2, "proveunsecure");
    return result == OMU_R_SUCCESS ? DNS_R_WAIT : result;
}

// A referral's NSEC record at the walk's current name, validated by a
// child: secure, it ends the proof there; failed, it leaves the cache and
// the DS set is asked for as if it had not been there.
static void nsecvalidated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__child_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in nsecvalidated");
    run_step(val, [val, eresult]() -> omu_result_t {
        dns_name_t *tname = dns_fixedname_name(&val->fname);
        omu_result_t result;
        // Success of the child is not enough, because it may have accepted the record as an
        // insecure answer. The trust must be secure, and the delegation test is made again on the
        // validated set.
        if (eresult == OMU_R_SUCCESS && val->frdataset.trust >= dns_trust_secure &&
            nsec_unsigned_delegation(val, tname)) {
            result = unsigned_delegation(val, tname, "nsecvalidated");
        } else {
            if (eresult != OMU_R_SUCCESS) val__expire_fetched(val, eresult);
            val__log(val, OMU_LOG_DEBUG(3), "nsecvalidated: got %s", omu_result_totext(eresult));
            result = fetch_walk_ds(val, tname);
        }
        return result;
    });
}

omu_result_t val__proveunsecure(dns_validator_t *val, omu_boolean_t have_ds, omu_boolean_t resume) {
    dns_validatorevent_t *event = val->event;
    dns_fixedname_t fsecroot;
    dns_name_t *secroot = dns_fixedname_initname(&fsecroot);
    omu_result_t result;
    if (val->havedlvsep) {
        RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&val->dlvsep), secroot, nullptr) ==
                      OMU_R_SUCCESS);
    } else {
        dns_fixedname_t ftmp;
        dns_name_t *tmp = dns_fixedname_initname(&ftmp);
        RUNTIME_CHECK(dns_name_copy(event->name, tmp, nullptr) == OMU_R_SUCCESS);
        // A DS set belongs to the parent zone, so the anchor is searched for with the first label
        // removed: for the DS set of example.com. from com. upwards. The root has one label and
        // nothing to remove.
        if (event->type == dns_rdatatype_ds && dns_name_countlabels(tmp) > 1)
            dns_name_getlabelsequence(event->name, 1, dns_name_countlabels(event->name) - 1, tmp);
        result = dns_keytable_finddeepestmatch(val->keytable, tmp, secroot);
        if (result == OMU_R_NOTFOUND) {
            if (val->mustbesecure) {
                val__log(val, OMU_LOG_WARNING, "must be secure failure, not beneath secure root");
                return DNS_R_MUSTBESECURE;
            }
            val__log(val, OMU_LOG_DEBUG(3), "not beneath secure root");
            if (!dlv_available(val)) {
                val__markanswer(val, "proveunsecure (1)");
                return OMU_R_SUCCESS;
            }
            return val__startfinddlvsep(val, dns_rootname);
        } else if (result != OMU_R_SUCCESS) {
            return result;
        }
    }

    if (!resume) {
        // Label counts include the root, so an anchor there has 1 and the walk starts at 2 with
        // the top-level domain. The anchor's own name needs no check, as trust in it is
        // configured.
        val->labels = dns_name_countlabels(secroot) + 1;
    } else {
        val__log(val, OMU_LOG_DEBUG(3), "resuming proveunsecure");
        dns_name_t *fname = dns_fixedname_name(&val->fname);
        // Resumed with a DS set for fname. If it is secure but names nothing supported, the proof
        // is complete; otherwise this label is settled and the walk moves on.
        if (have_ds && val->frdataset.trust >= dns_trust_secure &&
            !val__check_ds(val, fname, &val->frdataset)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(fname, namebuf, sizeof(namebuf));
            // While lookaside is still open a must-be-secure name gets that chance first; without
            // it the name fails here.
            if (!dlv_available(val) && val->mustbesecure) {
                val__log(val, OMU_LOG_WARNING,
                         "must be secure failure at '%s', can't fall back to DLV", namebuf);
                return DNS_R_MUSTBESECURE;
            }
            val__log(val, OMU_LOG_DEBUG(3), "no supported algorithm/digest (%s/DS)", namebuf);
            return insecure_at(val, fname, "proveunsecure (2)");
        }
        val->labels++;
    }

    unsigned int total = dns_name_countlabels(event->name);
    for (; val->labels <= total; val->labels++) {
        // Kept in the validator and not in a local, because dsvalidated and nsecvalidated need the
        // name after a wait.
        dns_name_t *tname = dns_fixedname_initname(&val->fname);
        if (val->labels == total)
            RUNTIME_CHECK(dns_name_copy(event->name, tname, nullptr) == OMU_R_SUCCESS);
        else
            dns_name_split(event->name, val->labels, nullptr, tname);
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(tname, namebuf, sizeof(namebuf));
        val__log(val, OMU_LOG_DEBUG(3), "checking existence of DS at '%s'", namebuf);

        result = val__view_find(val, tname, dns_rdatatype_ds);
        if (result == DNS_R_NXRRSET || result == DNS_R_NCACHENXRRSET) {
            dns_trust_t trust = val->frdataset.trust;
            if (dns_rdataset_isassociated(&val->frdataset) &&
                (trust == dns_trust_pending_answer || trust == dns_trust_pending_additional ||
                 trust == dns_trust_answer)) {
                // A denial carries its proof inside the set, so there is no separate signature set
                // to pass. A cached one has type 0, which sends the child to negative validation
                // in validator_start.
                result = val__create_validator(val, tname, dns_rdatatype_ds, &val->frdataset,
                                               nullptr, dsvalidated, "proveunsecure");
                if (result != OMU_R_SUCCESS) return result;
                return DNS_R_WAIT;
            }
            // A zone without NSEC records can answer without any proof. A zone cut exactly at
            // tname is then a delegation without a DS set, which settles the matter; a cut further
            // up means that tname is an ordinary name and the walk goes on.
            if (result == DNS_R_NXRRSET && !dns_rdataset_isassociated(&val->frdataset)) {
                dns_fixedname_t ffound;
                dns_name_t *found = dns_fixedname_initname(&ffound);
                if (dns_view_findzonecut2(val->view, tname, found, 0, 0, false, false, nullptr,
                                          nullptr) == OMU_R_SUCCESS &&
                    dns_name_equal(tname, found)) {
                    if (val->mustbesecure) {
                        val__log(val, OMU_LOG_WARNING, "must be secure failure, no DS at zone cut");
                        return DNS_R_MUSTBESECURE;
                    }
                    return insecure_at(val, tname, "proveunsecure (3)");
                }
                continue;
            }
            if (trust < dns_trust_secure) {
                val__log(val, OMU_LOG_WARNING,
                         "can't validate existing negative responses (no DS)");
                return DNS_R_NOVALIDSIG;
            }
            // A secure denial of the DS set shows insecurity only at a delegation. At an ordinary
            // name inside a zone it is what one expects, and the next label is tried.
            if (val__isdelegation(tname, &val->frdataset, result)) {
                if (val->mustbesecure) {
                    val__log(val, OMU_LOG_WARNING, "must be secure failure, %s is a delegation",
                             namebuf);
                    return DNS_R_MUSTBESECURE;
                }
                return insecure_at(val, tname, "proveunsecure (4)");
            }
            continue;
        } else if (result == OMU_R_SUCCESS) {
            if (val->frdataset.trust >= dns_trust_secure) {
                if (!val__check_ds(val, tname, &val->frdataset)) {
                    val__log(val, OMU_LOG_DEBUG(3), "no supported algorithm/digest (%s/DS)",
                             namebuf);
                    if (val->mustbesecure) {
                        val__log(val, OMU_LOG_WARNING,
                                 "must be secure failure, no supported algorithm/digest (%s/DS)",
                                 namebuf);
                        return DNS_R_MUSTBESECURE;
                    }
                    return insecure_at(val, tname, "proveunsecure (5)");
                }
                // Secure and supported: the chain of trust continues below tname, so an unsigned
                // delegation can only be further down.
                continue;
            } else if (!dns_rdataset_isassociated(&val->fsigrdataset)) {
                val__log(val, OMU_LOG_DEBUG(3), "DS is unsigned");
                return DNS_R_NOVALIDSIG;
            }
            result = val__create_validator(val, tname, dns_rdatatype_ds, &val->frdataset,
                                           &val->fsigrdataset, dsvalidated, "proveunsecure");
            if (result != OMU_R_SUCCESS) return result;
            return DNS_R_WAIT;
        } else if (result == DNS_R_NXDOMAIN || result == DNS_R_NCACHENXDOMAIN) {
            // val__view_find gives no set along with DNS_R_NXDOMAIN, so there is no proof whose
            // trust could be looked at.
            if (!dns_rdataset_isassociated(&val->frdataset)) return DNS_R_NOVALIDNSEC;
            if (val->frdataset.trust < dns_trust_secure) {
                val__log(val, OMU_LOG_WARNING,
                         "can't validate existing negative responses (not a zone cut)");
                return DNS_R_NOVALIDSIG;
            }
            continue;
        } else if (result == OMU_R_NOTFOUND) {
            result = referral_nsec(val, tname);
            if (result == OMU_R_SUCCESS && val->frdataset.trust >= dns_trust_secure)
                return unsigned_delegation(val, tname, "proveunsecure (6)");
            if (result == OMU_R_SUCCESS) {
                result = val__create_validator(val, tname, dns_rdatatype_nsec, &val->frdataset,
                                               &val->fsigrdataset, nsecvalidated,
                                               "proveunsecure");
                if (result == OMU_R_SUCCESS) return DNS_R_WAIT;
                if (result != DNS_R_NOVALIDSIG) return result;
                // A validation of the record already under way (the
                // deadlock guard): the DS set is asked for instead.
            }
            return fetch_walk_ds(val, tname);
        } else if (result == DNS_R_BROKENCHAIN) {
            return result;
        }
    }
    // No unsigned delegation was found on the way down, so the data ought to have been signed. If
    // signatures were present, validator_start puts its earlier result back in place of this code.
    val__log(val, OMU_LOG_DEBUG(3), "insecurity proof failed");
    return DNS_R_NOTINSECURE;
}

// ---- Start step ----

static void validator_start(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    REQUIRE(event->ev_type == DNS_EVENT_VALIDATORSTART);
    dns_validatorevent_t *vevent = reinterpret_cast<dns_validatorevent_t *>(event);
    dns_validator_t *val = vevent->validator;
    // Without an event the result has already been delivered and there is nothing to start.
    if (val->event == nullptr) return;
    LOCK(&val->lock);
    if ((val->attributes & VALATTR_DLV) != 0)
        val__log(val, OMU_LOG_DEBUG(3), "restarting using DLV");
    else
        val__log(val, OMU_LOG_DEBUG(3), "starting");
    omu_result_t result;
    dns_validatorevent_t *ev = val->event;
    // The sets present select the kind of work: both for a signed answer, records alone for an
    // unsigned one, neither for a negative response in the message, and a set of type 0 for a
    // cached denial. The lookaside option takes precedence when there is a record set.
    if ((val->options & DNS_VALIDATOR_DLV) != 0 && ev->rdataset != nullptr) {
        val__log(val, OMU_LOG_DEBUG(3), "looking for DLV");
        result = val__startfinddlvsep(val, dns_rootname);
    } else if (ev->rdataset != nullptr && ev->sigrdataset != nullptr) {
        INSIST(dns_rdataset_isassociated(ev->rdataset));
        INSIST(dns_rdataset_isassociated(ev->sigrdataset));
        val__log(val, OMU_LOG_DEBUG(3), "attempting positive response validation");
        result = start_positive_validation(val);
        // The fallback is for answers none of whose signatures could be put to the test, as the
        // zone may then be unsigned by design. A signature that was tried and failed keeps
        // DNS_R_NOVALIDSIG, and so does an answer for which the proof fails too.
        if (result == DNS_R_NOVALIDSIG && (val->attributes & VALATTR_TRIEDVERIFY) == 0) {
            omu_result_t saved = result;
            val__log(val, OMU_LOG_DEBUG(3), "falling back to insecurity proof");
            val->attributes |= VALATTR_INSECURITY;
            result = val__proveunsecure(val, false, false);
            if (result == DNS_R_NOTINSECURE) result = saved;
        }
    } else if (ev->rdataset != nullptr && ev->rdataset->type != 0) {
        INSIST(dns_rdataset_isassociated(ev->rdataset));
        val__log(val, OMU_LOG_DEBUG(3), "attempting insecurity proof");
        val->attributes |= VALATTR_INSECURITY;
        result = val__proveunsecure(val, false, false);
        if (result == DNS_R_NOTINSECURE)
            val__log(val, OMU_LOG_INFO,
                     "got insecure response; parent indicates it should be secure");
    } else if (ev->rdataset == nullptr && ev->sigrdataset == nullptr) {
        INSIST(ev->message != nullptr);
        val__log(val, OMU_LOG_DEBUG(3), "attempting negative response validation");
        // NXDOMAIN needs two proofs: that the name does not exist and that no wildcard could have
        // answered for it. Other codes are taken as a name that lacks the type, which needs one.
        if (ev->message->rcode == VAL_RCODE_NXDOMAIN)
            val->attributes |= VALATTR_NEEDNOQNAME | VALATTR_NEEDNOWILDCARD;
        else
            val->attributes |= VALATTR_NEEDNODATA;
        result = val__nsecvalidate(val, false);
    } else if (ev->rdataset != nullptr && ev->rdataset->type == 0) {
        val__log(val, OMU_LOG_DEBUG(3), "attempting negative response validation");
        // A cached NXDOMAIN is stored as covering type ANY, so covers plays the part here that the
        // response code plays above.
        if (ev->rdataset->covers == dns_rdatatype_any)
            val->attributes |= VALATTR_NEEDNOQNAME | VALATTR_NEEDNOWILDCARD;
        else
            val->attributes |= VALATTR_NEEDNODATA;
        result = val__nsecvalidate(val, false);
    } else {
        INSIST(0);
        result = OMU_R_UNEXPECTED;
    }
    // On DNS_R_WAIT the event stays with the validator and a callback goes on. Otherwise the done
    // step must come before val__finish_handler, where a released validator is expected to have
    // sent its event.
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}

// ---- Creation, send, cancel, destroy ----

omu_result_t dns_validator_create(dns_view_t *view, dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                  dns_message_t *message, unsigned int options, omu_task_t *task,
                                  omu_taskaction_t action, void *arg,
                                  dns_validator_t **validatorp) {
    REQUIRE(name != nullptr);
    // Accepted are records with or without signatures, or neither set but a message. Signatures
    // without records are refused, and validator_start relies on that.
    REQUIRE(rdataset != nullptr || (sigrdataset == nullptr && message != nullptr));
    REQUIRE(validatorp != nullptr && *validatorp == nullptr);
    dns_validator_t *val =
        static_cast<dns_validator_t *>(omu_mem_get(view->mctx, sizeof(dns_validator_t)));
    if (val == nullptr) return OMU_R_NOMEMORY;
    // Zeroing also covers the fields not set one by one below, among them the work counters, the
    // parsed keys and the remembered self-signature.
    memset(static_cast<void *>(val), 0, sizeof(*val));
    val->view = nullptr;
    dns_view_weakattach(view, &val->view);
    omu_task_t *tclone = nullptr;
    dns_validatorevent_t *event = reinterpret_cast<dns_validatorevent_t *>(
        omu_event_allocate(view->mctx, nullptr, DNS_EVENT_VALIDATORSTART, validator_start, nullptr,
                           sizeof(dns_validatorevent_t)));
    if (event == nullptr) {
        dns_view_weakdetach(&val->view);
        omu_mem_put(view->mctx, val, sizeof(*val));
        return OMU_R_NOMEMORY;
    }
    // This reference keeps the task alive for the done event. It travels in ev_sender and is given
    // back by val__done, or below when creation fails.
    omu_task_attach(task, &tclone);
    event->common.ev_sender = tclone;
    event->validator = val;
    event->result = OMU_R_FAILURE;
    // Name, sets and message are stored as pointers and not copied, so the caller has to keep them
    // until the done event arrives. The verdict is written into the caller's own sets as trust and
    // TTL.
    event->name = name;
    event->type = type;
    event->rdataset = rdataset;
    event->sigrdataset = sigrdataset;
    event->message = message;
    for (auto &p : event->proofs) p = nullptr;
    event->optout = false;
    omu_result_t result = omu_mutex_init(&val->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_event;
    val->event = event;
    val->options = options;
    val->attributes = 0;
    val->fetch = nullptr;
    val->subvalidator = nullptr;
    val->parent = nullptr;
    val->keytable = nullptr;
    result = dns_view_getsecroots(val->view, &val->keytable);
    if (result != OMU_R_SUCCESS) goto cleanup_mutex;
    val->key = nullptr;
    val->siginfo = nullptr;
    val->task = task;
    val->action = action;
    val->arg = arg;
    val->labels = 0;
    val->currentset = nullptr;
    val->keyset = nullptr;
    val->dsset = nullptr;
    dns_rdataset_init(&val->dlv);
    val->havedlvsep = false;
    val->depth = 0;
    val->authcount = 0;
    val->authfail = 0;
    val->mustbesecure =
        view->resolver != nullptr ? dns_resolver_getmustbesecure(view->resolver, name) : false;
    dns_rdataset_init(&val->frdataset);
    dns_rdataset_init(&val->fsigrdataset);
    dns_fixedname_init(&val->wild);
    dns_fixedname_init(&val->fname);
    dns_fixedname_init(&val->dlvsep);
    OMU_LINK_INIT(val, link);
    // Set last, so VALID_VALIDATOR holds only for a completely built object; the failure paths
    // below free one that did not get it.
    val->magic = VALIDATOR_MAGIC;
    // A single event serves from start to end: it is queued as the start event, stays reachable
    // through val->event, and goes out again as the done event. With DNS_VALIDATOR_DEFER it is
    // held back for dns_validator_send.
    if ((options & DNS_VALIDATOR_DEFER) == 0) {
        omu_event_t *ev = &event->common;
        omu_task_send(task, &ev);
    }
    *validatorp = val;
    return OMU_R_SUCCESS;

cleanup_mutex:
    DESTROYLOCK(&val->lock);
cleanup_event:
    omu_task_detach(&tclone);
    {
        omu_event_t *ev = &event->common;
        omu_event_free(&ev);
    }
    dns_view_weakdetach(&val->view);
    omu_mem_put(view->mctx, val, sizeof(*val));
    return result;
}

void dns_validator_send(dns_validator_t *validator) {
    REQUIRE(VALID_VALIDATOR(validator));
    LOCK(&validator->lock);
    // Holds once and only for a deferred validator that was not canceled: the flag is cleared here
    // and in dns_validator_cancel, so a second send or one after a cancel stops at this check.
    INSIST((validator->options & DNS_VALIDATOR_DEFER) != 0);
    omu_event_t *event = &validator->event->common;
    validator->options &= ~DNS_VALIDATOR_DEFER;
    UNLOCK(&validator->lock);
    omu_task_send(validator->task, &event);
}

void dns_validator_cancel(dns_validator_t *validator) {
    REQUIRE(VALID_VALIDATOR(validator));
    LOCK(&validator->lock);
    val__log(validator, OMU_LOG_DEBUG(3), "dns_validator_cancel");
    if ((validator->attributes & VALATTR_CANCELED) == 0) {
        // Once work has started the flag does not deliver a result by itself. The fetch or child
        // completes, and its callback sees the flag and ends the validation with OMU_R_CANCELED.
        validator->attributes |= VALATTR_CANCELED;
        if (validator->event != nullptr) {
            if (validator->fetch != nullptr) dns_resolver_cancelfetch(validator->fetch);
            // The child is locked while the parent's lock is held, so locks are taken from parent
            // to child; taking them the other way round could block both.
            if (validator->subvalidator != nullptr) dns_validator_cancel(validator->subvalidator);
            // A deferred validator has no callback coming that could send the event, so it is sent
            // from here.
            if ((validator->options & DNS_VALIDATOR_DEFER) != 0) {
                validator->options &= ~DNS_VALIDATOR_DEFER;
                val__done(validator, OMU_R_CANCELED);
            }
        }
    }
    UNLOCK(&validator->lock);
}

void dns_validator_destroy(dns_validator_t **validatorp) {
    REQUIRE(validatorp != nullptr);
    dns_validator_t *val = *validatorp;
    REQUIRE(VALID_VALIDATOR(val));
    LOCK(&val->lock);
    val->attributes |= VALATTR_SHUTDOWN;
    val__log(val, OMU_LOG_DEBUG(3), "dns_validator_destroy");
    // The owner must have received the done event before releasing, as val__exit_check insists. If
    // a fetch or child is still outstanding only the flag is set, and the handler that leaves the
    // validator idle frees it. The caller's pointer is cleared in both cases.
    bool destroyit = val__exit_check(val);
    UNLOCK(&val->lock);
    if (destroyit) destroy(val);
    *validatorp = nullptr;
}

// Restart from a found lookaside record: the held start event goes to the
// task again.
void val__dlv_validator_start(dns_validator_t *val) {
    val__log(val, OMU_LOG_DEBUG(3), "dlv_validator_start");
    // Dropping the other attributes keeps marks of the first attempt, such as VALATTR_TRIEDVERIFY
    // and VALATTR_INSECURITY, from steering the second. VALATTR_DLV stays and makes dlv_available
    // false. Clearing the option below keeps validator_start from searching for a lookaside record
    // again.
    val->attributes &= VALATTR_DLV;
    val->options &= ~DNS_VALIDATOR_DLV;
    omu_event_t *event = &val->event->common;
    // The same event goes back to the task while val->event still refers to it. The step that
    // restarts has to end in DNS_R_WAIT, or val__done would send the event a second time.
    event->ev_type = DNS_EVENT_VALIDATORSTART;
    event->ev_action = validator_start;
    omu_task_send(val->task, &event);
}
