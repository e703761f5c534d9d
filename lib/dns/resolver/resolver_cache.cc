// Storing a classified reply in the view's cache by trust: the marked
// names of an answer, the negative-cache entry of a negative answer,
// pending data handed to the validator below a trust anchor, and the
// filling of every waiting fetch's completion event.
#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>

#include "resolver/resolver_p.h"

namespace {

// Validator options used here.
constexpr unsigned int VALOPT_DLV = 0x1;
// Added when cache_name has already created a validator in the same call, so at most the first
// validator for a name goes without it.
constexpr unsigned int VALOPT_DEFER = 0x2;

// Type 0 marks a cached denial; the type it denies is kept in covers. A null or unassociated set
// counts as not negative, so an event's set can be passed here even when it is missing or still
// unfilled.
bool isnegative(dns_rdataset_t *rdataset) {
    return rdataset != nullptr && dns_rdataset_isassociated(rdataset) && rdataset->type == 0;
}

// Call this only for a set known to be negative. The attribute separates a name that does not
// exist from a name that lacks the type, and a positive set would also come out as
// DNS_R_NCACHENXRRSET.
omu_result_t negresult(const dns_rdataset_t *rdataset) {
    return (rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 ? DNS_R_NCACHENXDOMAIN
                                                                   : DNS_R_NCACHENXRRSET;
}

// Decides whether data at name falls under validation. With validation switched off the answer is
// no, whatever trust anchors exist. A name below no anchor still counts as secure when the view
// has a dlv, and VALOPT_DLV is then ORed into *valoptions, so the caller must have initialised
// that word. On failure *secure is left false.
omu_result_t securedomain(fetchctx_t *fctx, const dns_name_t *name, bool *secure,
                          unsigned int *valoptions) {
    dns_view_t *view = fctx->res->view;
    *secure = false;
    if (!view->enablevalidation) return OMU_R_SUCCESS;
    omu_boolean_t s = false;
    omu_result_t result = dns_view_issecuredomain(view, name, &s);
    if (result != OMU_R_SUCCESS) return result;
    *secure = s;
    if (!*secure && view->dlv != nullptr) {
        *secure = true;
        *valoptions |= VALOPT_DLV;
    }
    return OMU_R_SUCCESS;
}

// Referral NS sets replace cached ones of any trust short of validated
// data: a forged referral must not push out what the validator proved.
unsigned int referral_options(fetchctx_t *fctx, dns_dbnode_t *node, dns_rdataset_t *rds,
                              omu_stdtime_t now) {
    dns_rdataset_t cached;
    dns_rdataset_init(&cached);
    // The overriding option is the default, so it also applies when nothing is cached for this
    // type or the lookup fails. Only a cached set with a trust of dns_trust_secure or higher
    // brings the options back to 0.
    unsigned int options = DNS_DBADD_IGNORETRUST;
    // Passing covers makes a signature set over NS look up its own cached counterpart, so the NS
    // set and its RRSIG are each judged separately.
    if (dns_db_findrdataset(fctx->cache, node, nullptr, rds->type, rds->covers, now, &cached,
                            nullptr) == OMU_R_SUCCESS) {
        if (cached.trust >= dns_trust_secure) options = 0;
        // The lookup bound this local set to cache data, and that binding has to be released
        // before the set goes out of scope.
        dns_rdataset_disassociate(&cached);
    }
    return options;
}

// Stores the marked sets of one name and, for an answer that needs no validation, fills the head
// event and copies it to the rest. fctx__cache_message holds the bucket lock around the call,
// which protects the event list and FCTX_ATTR_HAVEANSWER. An answer that needs validation goes to
// valcreate instead and leaves the events untouched here.
omu_result_t cache_name(fetchctx_t *fctx, dns_name_t *name, dns_adbaddrinfo_t *addrinfo,
                        omu_stdtime_t now) {
    dns_resolver_t *res = fctx->res;
    omu_task_t *task = res->buckets[fctx->bucketnum].task;
    unsigned int valoptions = 0;
    bool secure_domain = false;
    omu_result_t result = securedomain(fctx, name, &secure_domain, &valoptions);
    if (result != OMU_R_SUCCESS) return result;
    // The two flags differ for a fetch with DNS_FETCHOPT_NOVALIDATE: its data in a secure domain
    // is stored at once, but with a pending trust, so the cache still shows that nobody has
    // validated it.
    bool need_validation = secure_domain && (fctx->options & DNS_FETCHOPT_NOVALIDATE) == 0;

    dns_fetchevent_t *event = nullptr;
    dns_rdataset_t *ardataset = nullptr, *asigrdataset = nullptr;
    bool have_answer = false;
    omu_result_t eresult = OMU_R_SUCCESS;
    // The head event is filled once: a reply gives one answer.
    if ((name->attributes & FCTX_NAMEATTR_ANSWER) != 0 && !need_validation &&
        (fctx->attributes & FCTX_ATTR_HAVEANSWER) == 0) {
        // This stays true even if no event is waiting. The context is then still marked as having
        // its answer once the sets are stored.
        have_answer = true;
        event = reinterpret_cast<dns_fetchevent_t *>(OMU_LIST_HEAD(fctx->events));
        if (event != nullptr) {
            result = dns_name_copy(name, dns_fixedname_name(&event->foundname), nullptr);
            if (result != OMU_R_SUCCESS) return result;
            // A question for ANY, RRSIG or SIG can be answered by several sets, so none is bound
            // to the event and the receiver gets only the database and node. A chaining name is
            // the exception: its set is bound whatever the question was.
            if ((fctx->type != dns_rdatatype_any && fctx->type != dns_rdatatype_rrsig &&
                 fctx->type != dns_rdatatype_sig) ||
                (name->attributes & FCTX_NAMEATTR_CHAINING) != 0) {
                ardataset = event->rdataset;
                asigrdataset = event->sigrdataset;
            }
        }
    }
    dns_dbnode_t *node = nullptr;
    // The true argument lets the database create a missing node. From here on the node reference
    // must be either detached or passed to the event on each way out.
    result = dns_db_findnode(fctx->cache, name, true, &node);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdataset_t *vrdataset = nullptr, *vsigrdataset = nullptr;
    bool has_validators = false;
    for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
         rds = OMU_LIST_NEXT(rds, link)) {
        if ((rds->attributes & DNS_RDATASETATTR_CACHE) == 0) continue;
        bool isanswer = (rds->attributes & DNS_RDATASETATTR_ANSWER) != 0;
        if ((rds->attributes & DNS_RDATASETATTR_CHECKNAMES) != 0) {
            bool fail = (res->options & DNS_RESOLVER_CHECKNAMESFAIL) != 0;
            // Eleven bytes hold the longest generic forms, TYPE65535 and CLASS65535, which are ten
            // characters plus the terminator.
            char namebuf[1024], typebuf[11], classbuf[11];
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
            dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER,
                          OMU_LOG_NOTICE, "check-names %s %s/%s/%s", fail ? "failure" : "warning",
                          namebuf, typebuf, classbuf);
            if (fail) {
                // A bad owner name fails the whole reply only when the set is part of the answer;
                // the node is released first because this return bypasses the detach at the end.
                // Elsewhere the bad name costs just this one set.
                if (isanswer) {
                    dns_db_detachnode(fctx->cache, &node);
                    return DNS_R_BADNAME;
                }
                continue;
            }
        }
        // With a maxcachettl of 3600, a set that arrives with a TTL of 86400 is stored with 3600.
        // The cut comes before the TTL is compared with that of the signature.
        if (rds->ttl > res->view->maxcachettl) rds->ttl = res->view->maxcachettl;
        bool external = (rds->attributes & DNS_RDATASETATTR_EXTERNAL) != 0;
        if (external) continue;  // never stored
        // Glue stays out of this branch and keeps its trust, because a parent zone does not sign
        // the glue it hands out.
        if (secure_domain && rds->trust != dns_trust_glue) {
            // Signatures are not handled on their own here. Each is found by the search below and
            // stored or validated together with the set it covers.
            if (rds->type == dns_rdatatype_rrsig) continue;
            dns_rdataset_t *sigrdataset = nullptr;
            for (dns_rdataset_t *s = OMU_LIST_HEAD(name->list); s != nullptr;
                 s = OMU_LIST_NEXT(s, link))
                if (s->type == dns_rdatatype_rrsig && s->covers == rds->type) {
                    sigrdataset = s;
                    break;
                }
            // An unsigned extra set is dropped when validation is needed, but an unsigned answer
            // goes on: only the validator can tell whether the signature is missing for a
            // legitimate reason.
            if (sigrdataset == nullptr && !isanswer && need_validation) continue;
            if (sigrdataset != nullptr) {
                // The set and its signature must expire together, so both take the shorter
                // lifetime: TTLs of 3600 and 300 both become 300.
                dns_ttl_t ttl = rds->ttl < sigrdataset->ttl ? rds->ttl : sigrdataset->ttl;
                rds->ttl = sigrdataset->ttl = ttl;
            }
            // Additional data gets its own, separate pending level, so the cache can still tell it
            // from data that came as an answer after both have been marked unvalidated.
            rds->trust = rds->trust == dns_trust_additional ? dns_trust_pending_additional
                                                            : dns_trust_pending_answer;
            if (sigrdataset != nullptr) sigrdataset->trust = rds->trust;
            if (!need_validation || !isanswer) {
                result = dns_db_addrdataset(fctx->cache, node, nullptr, now, rds, 0, ardataset);
                // Unchanged means that the cache kept what it already had and bound that to
                // ardataset. If the kept entry is a denial, the event must report the denial
                // rather than success, and the signature of the rejected set is not stored.
                if (result == DNS_R_UNCHANGED) {
                    result = OMU_R_SUCCESS;
                    if (!need_validation && isnegative(ardataset)) {
                        eresult = negresult(ardataset);
                        continue;
                    }
                }
                if (result != OMU_R_SUCCESS) break;
                if (sigrdataset != nullptr) {
                    result = dns_db_addrdataset(fctx->cache, node, nullptr, now, sigrdataset, 0,
                                                asigrdataset);
                    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
                    if (result != OMU_R_SUCCESS) break;
                }
            } else if (fctx->type != dns_rdatatype_any && fctx->type != dns_rdatatype_rrsig &&
                       fctx->type != dns_rdatatype_sig) {
                // A question for one specific type has at most one answer set at a name, so a
                // second one means the marking went wrong. The set is only remembered here; its
                // validator is created after the loop, when the other sets have been dealt with.
                INSIST(vrdataset == nullptr);
                vrdataset = rds;
                vsigrdataset = sigrdataset;
            } else {
                result = valcreate(fctx, addrinfo, name, rds->type, rds, sigrdataset,
                                   valoptions | (has_validators ? VALOPT_DEFER : 0), task, node);
                if (result != OMU_R_SUCCESS) break;
                has_validators = true;
            }
            // A CNAME or DNAME replaces the plain success code, which tells the receiver to follow
            // the chain instead of taking the set as the data asked for.
            if ((rds->attributes & DNS_RDATASETATTR_CHAINING) != 0) {
                INSIST(rds->type == dns_rdatatype_cname || rds->type == dns_rdatatype_dname);
                eresult = rds->type == dns_rdatatype_cname ? DNS_R_CNAME : DNS_R_DNAME;
            }
            continue;
        }
        // Picks which of the event's sets, if any, the cache binds to the stored data. Both
        // candidates are null when no event is being filled, and the set is then just stored.
        dns_rdataset_t *added = nullptr;
        if (isanswer)
            added = ardataset;
        else if ((rds->attributes & DNS_RDATASETATTR_ANSWERSIG) != 0)
            added = asigrdataset;
        if ((rds->attributes & DNS_RDATASETATTR_CHAINING) != 0 && isanswer) {
            INSIST(rds->type == dns_rdatatype_cname || rds->type == dns_rdatatype_dname);
            eresult = rds->type == dns_rdatatype_cname ? DNS_R_CNAME : DNS_R_DNAME;
        }
        unsigned int options = 0;
        if (rds->trust == dns_trust_glue &&
            (rds->type == dns_rdatatype_ns ||
             (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_ns)))
            options = referral_options(fctx, node, rds, now);
        result = dns_db_addrdataset(fctx->cache, node, nullptr, now, rds, options, added);
        if (result == DNS_R_UNCHANGED) {
            result = OMU_R_SUCCESS;
            // As in the branch above, a cached denial that outranked this answer decides the
            // result code.
            if (isanswer && isnegative(added)) eresult = negresult(added);
        }
        if (result != OMU_R_SUCCESS) break;
    }
    if (vrdataset != nullptr) {
        omu_result_t r = valcreate(fctx, addrinfo, name, fctx->type, vrdataset, vsigrdataset,
                                   valoptions | (has_validators ? VALOPT_DEFER : 0), task, node);
        result = r;
    }
    if (result == OMU_R_SUCCESS && have_answer) {
        fctx->attributes |= FCTX_ATTR_HAVEANSWER;
        if (event != nullptr) {
            // A denial delivered with a success code would be read as data, so the code has to be
            // one of the two negative ones. fctx_sendevents checks the same rule again before
            // delivery.
            if (isnegative(event->rdataset)) {
                INSIST(eresult == DNS_R_NCACHENXDOMAIN || eresult == DNS_R_NCACHENXRRSET);
            }
            event->result = eresult;
            dns_db_attach(fctx->cache, &event->db);
            // The node reference moves to the event, and clearing the local keeps the detach below
            // from dropping it a second time. This must precede the cloning, which copies the head
            // event's db and node.
            event->node = node;
            node = nullptr;
            fctx__clone_results(fctx);
        }
    }
    if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
    return result;
}

}  // namespace

// Tells whether what the cache returned fits the question. An unassociated set has nothing to
// contradict it and passes, and so does anything for ANY, RRSIG or SIG.
bool fctx__answers_type(const fetchctx_t *fctx, dns_rdataset_t *rdataset) {
    if (!dns_rdataset_isassociated(rdataset)) return true;
    if (fctx->type == dns_rdatatype_any || fctx->type == dns_rdatatype_rrsig ||
        fctx->type == dns_rdatatype_sig)
        return true;
    // For a question about A, a denial that covers A or ANY fits, and so does one for the whole
    // name, while a denial that covers only MX does not.
    if (rdataset->type == 0)
        return rdataset->covers == fctx->type || rdataset->covers == dns_rdatatype_any ||
               (rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0;
    return rdataset->type == fctx->type;
}

void fctx__log_overruled(fetchctx_t *fctx) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(&fctx->name, namebuf, sizeof(namebuf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_NOTICE,
                  "denial of %s (%s) overruled by better cached data", namebuf, fctx__info(fctx).text);
}

// Deals the head event's outcome out to the other waiting events, so the head must be completely
// filled before the call. The cloned flag is set even when nobody waits: dns_resolver_createfetch2
// then starts a new context instead of joining this one, where a late event would miss the copy.
void fctx__clone_results(fetchctx_t *fctx) {
    fctx__trace(fctx, "clone_results");
    fctx->cloned = true;
    omu_event_t *head = OMU_LIST_HEAD(fctx->events);
    if (head == nullptr) return;
    auto *hevent = reinterpret_cast<dns_fetchevent_t *>(head);
    for (omu_event_t *e = OMU_LIST_NEXT(head, ev_link); e != nullptr;
         e = OMU_LIST_NEXT(e, ev_link)) {
        auto *event = reinterpret_cast<dns_fetchevent_t *>(e);
        omu_result_t r = dns_name_copy(dns_fixedname_name(&hevent->foundname),
                                       dns_fixedname_name(&event->foundname), nullptr);
        // A failed name copy spoils only this one event; the others still get the head's result.
        event->result = r != OMU_R_SUCCESS ? r : hevent->result;
        // Each event takes its own references, because each receiver releases its event
        // independently of the others.
        if (hevent->db != nullptr) dns_db_attach(hevent->db, &event->db);
        if (hevent->node != nullptr) dns_db_attachnode(hevent->db, hevent->node, &event->node);
        if (hevent->rdataset != nullptr && dns_rdataset_isassociated(hevent->rdataset)) {
            INSIST(event->rdataset != nullptr);
            dns_rdataset_clone(hevent->rdataset, event->rdataset);
        }
        // Holds because fctx_join puts events with a signature set at the front: if the head has
        // none, no later event has one either.
        INSIST(event->sigrdataset == nullptr || hevent->sigrdataset != nullptr);
        if (hevent->sigrdataset != nullptr && dns_rdataset_isassociated(hevent->sigrdataset) &&
            event->sigrdataset != nullptr)
            dns_rdataset_clone(hevent->sigrdataset, event->sigrdataset);
    }
}

// Adds a denial to the cache and reports through *eresultp what the cache holds afterwards, which
// need not be that denial. *eresultp is written only on success.
omu_result_t fctx__ncache_adderesult(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                                     dns_rdatatype_t covers, omu_stdtime_t now, dns_ttl_t maxttl,
                                     bool optout, dns_rdataset_t *ardataset,
                                     omu_result_t *eresultp) {
    dns_rdataset_t rdataset;
    // The type of the resulting set is needed even if no event wants it, so a local set stands in
    // and is released before the return.
    if (ardataset == nullptr) {
        dns_rdataset_init(&rdataset);
        ardataset = &rdataset;
    }
    omu_result_t result =
        dns_ncache_addoptout(message, cache, node, covers, now, maxttl, optout, ardataset);
    if (result == OMU_R_SUCCESS || result == DNS_R_UNCHANGED) {
        if (ardataset->type == 0)
            *eresultp = negresult(ardataset);
        else
            *eresultp = OMU_R_SUCCESS;  // better positive data outranks the denial
        result = OMU_R_SUCCESS;
    }
    if (ardataset == &rdataset && dns_rdataset_isassociated(ardataset))
        dns_rdataset_disassociate(ardataset);
    return result;
}

// Walks the answer, authority and additional sections, which are numbered consecutively, and
// caches each name marked FCTX_NAMEATTR_CACHE. The first failure stops the walk; names stored
// before it stay in the cache.
omu_result_t fctx__cache_message(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, omu_stdtime_t now) {
    fctx__trace(fctx, "cache_message");
    fctx->attributes &= ~FCTX_ATTR_WANTCACHE;
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    dns_message_t *msg = fctx->rmessage;
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&bucket->lock);
    for (dns_section_t section = DNS_SECTION_ANSWER;
         result == OMU_R_SUCCESS && section <= DNS_SECTION_ADDITIONAL; section++) {
        result = dns_message_firstname(msg, section);
        while (result == OMU_R_SUCCESS) {
            dns_name_t *name = nullptr;
            dns_message_currentname(msg, section, &name);
            if ((name->attributes & FCTX_NAMEATTR_CACHE) != 0) {
                result = cache_name(fctx, name, addrinfo, now);
                if (result != OMU_R_SUCCESS) break;
            }
            result = dns_message_nextname(msg, section);
        }
        // Running out of names is the normal end of a section, also of an empty one. Without this
        // reset the outer loop would stop after the first section.
        if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    }
    UNLOCK(&bucket->lock);
    return result;
}

// Handles a reply without answer records. If validation is needed the validator gets the whole
// message and nothing is cached here; otherwise the denial is stored and the waiting events are
// filled under the bucket lock.
omu_result_t fctx__ncache_message(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo,
                                  dns_rdatatype_t covers, omu_stdtime_t now) {
    fctx__trace(fctx, "ncache_message");
    fctx->attributes &= ~FCTX_ATTR_WANTNCACHE;
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    dns_message_t *message = fctx->rmessage;
    INSIST(message->counts[DNS_SECTION_ANSWER] == 0);
    dns_name_t *name = &fctx->name;
    unsigned int valoptions = 0;
    bool secure_domain = false;
    omu_result_t result = securedomain(fctx, name, &secure_domain, &valoptions);
    if (result != OMU_R_SUCCESS) return result;
    bool need_validation = secure_domain && (fctx->options & DNS_FETCHOPT_NOVALIDATE) == 0;
    if (secure_domain) {
        // The authority records carry the proof of the denial, so in a secure domain they are
        // marked as pending before they are either validated or stored.
        for (result = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
             result == OMU_R_SUCCESS;
             result = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
            dns_name_t *aname = nullptr;
            dns_message_currentname(message, DNS_SECTION_AUTHORITY, &aname);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(aname->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link))
                rds->trust = dns_trust_pending_answer;
        }
        // OMU_R_NOMORE is the expected way out of the walk, so any other code is a real failure.
        if (result != OMU_R_NOMORE) return result;
    }
    // There is no set to validate, hence the two null pointers. This return comes before the
    // bucket lock is taken, so there is nothing to unlock.
    if (need_validation)
        return valcreate(fctx, addrinfo, name, fctx->type, nullptr, nullptr, valoptions,
                         bucket->task);

    LOCK(&bucket->lock);
    dns_fetchevent_t *event = nullptr;
    dns_rdataset_t *ardataset = nullptr;
    dns_dbnode_t *node = nullptr;
    omu_result_t eresult = OMU_R_SUCCESS;
    if ((fctx->attributes & FCTX_ATTR_HAVEANSWER) == 0) {
        event = reinterpret_cast<dns_fetchevent_t *>(OMU_LIST_HEAD(fctx->events));
        if (event != nullptr) {
            result = dns_name_copy(name, dns_fixedname_name(&event->foundname), nullptr);
            if (result != OMU_R_SUCCESS) {
                UNLOCK(&bucket->lock);
                return result;
            }
            ardataset = event->rdataset;
        }
    }
    result = dns_db_findnode(fctx->cache, name, true, &node);
    if (result == OMU_R_SUCCESS) {
        // This caps how long the denial may be kept. With zero_no_soa_ttl set, a denied SOA
        // question whose covers is ANY gets a cap of 0.
        dns_ttl_t maxttl = res->view->maxncachettl;
        if (fctx->type == dns_rdatatype_soa && covers == dns_rdatatype_any && res->zero_no_soa_ttl)
            maxttl = 0;
        result = fctx__ncache_adderesult(message, fctx->cache, node, covers, now, maxttl, false,
                                         ardataset, &eresult);
        if (result == OMU_R_SUCCESS && ardataset != nullptr &&
            !fctx__answers_type(fctx, ardataset)) {
            // The cache kept better data than this denial, but not data
            // for the question: a name-does-not-exist entry gives way to
            // any better set at the name, whatever its type. That is no
            // answer, and the server denied a name known to exist.
            dns_rdataset_disassociate(ardataset);
            fctx__log_overruled(fctx);
            result = DNS_R_FORMERR;
        }
    }
    // If the cache step failed or the denial was overruled, the events stay unfilled and
    // FCTX_ATTR_HAVEANSWER stays clear, so fctx_sendevents can later give them the context's final
    // result.
    if (result == OMU_R_SUCCESS && (fctx->attributes & FCTX_ATTR_HAVEANSWER) == 0) {
        fctx->attributes |= FCTX_ATTR_HAVEANSWER;
        if (event != nullptr) {
            event->result = eresult;
            dns_db_attach(fctx->cache, &event->db);
            event->node = node;
            node = nullptr;
            fctx__clone_results(fctx);
        }
    }
    UNLOCK(&bucket->lock);
    if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
    return result;
}
