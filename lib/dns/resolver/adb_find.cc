// Address finds: the database's central decision in dns_adb_createfind,
// the look into the view's own data, address fetches and their completion,
// the import of address records, alias targets, the find events,
// cancellation and destruction.
#include <dns/db.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/stats.h>

#include <algorithm>
#include <cstring>

#include "resolver/adb_p.h"

using namespace adb;

namespace {

constexpr unsigned int DNS_FETCHOPT_UNSHARED = 0x02;
constexpr unsigned int DNS_FETCHOPT_NOVALIDATE = 0x20;

// The result a find reports for each lookup status.
constexpr omu_result_t find_err_map[FIND_ERR_MAX] = {
    OMU_R_SUCCESS,  OMU_R_CANCELED,   OMU_R_FAILURE,  DNS_R_NXDOMAIN,
    DNS_R_NXRRSET,  OMU_R_UNEXPECTED, OMU_R_NOTFOUND,
};

dns_ttl_t ttlclamp(dns_ttl_t ttl) { return std::clamp<dns_ttl_t>(ttl, 10, 86400); }

void inc_stats(dns_adb_t *adb, int counter) {
    if (adb->view->resstats != nullptr) omu_stats_increment(adb->view->resstats, counter);
}

void violate_locking_hierarchy(omu_mutex_t *have, omu_mutex_t *want) {
    if (omu_mutex_trylock(want) != OMU_R_SUCCESS) {
        UNLOCK(have);
        LOCK(want);
        LOCK(have);
    }
}

void event_free(omu_event_t *event) {
    auto *find = static_cast<dns_adbfind_t *>(event->ev_destroy_arg);
    INSIST(DNS_ADBFIND_VALID(find));
    LOCK(&find->lock);
    find->flags |= DNS_ADBFIND_EVENTFREED;
    event->ev_destroy_arg = nullptr;
    UNLOCK(&find->lock);
}

// Hands the find's event to its task (held in the sender field until now).
void send_find_event(dns_adbfind_t *find, omu_eventtype_t type) {
    omu_event_t *ev = &find->event;
    auto *task = static_cast<omu_task_t *>(ev->ev_sender);
    ev->ev_sender = find;
    ev->ev_type = type;
    ev->ev_destroy = event_free;
    ev->ev_destroy_arg = find;
    find->flags |= DNS_ADBFIND_EVENTSENT;
    DP(5, "sending event %p to task %p for find %p", static_cast<void *>(ev),
       static_cast<void *>(task), static_cast<void *>(find));
    omu_task_sendanddetach(&task, &ev);
}

dns_adbname_t *find_name_and_lock(dns_adb_t *adb, const dns_name_t *name, unsigned int options,
                                  int *bucketp) {
    int bucket = static_cast<int>(dns_name_fullhash(name, false) % DNS_ADB_NBUCKETS);
    if (*bucketp == -1) {
        LOCK(&adb->namelocks[bucket]);
    } else if (*bucketp != bucket) {
        UNLOCK(&adb->namelocks[*bucketp]);
        LOCK(&adb->namelocks[bucket]);
    }
    *bucketp = bucket;
    for (dns_adbname_t *n = OMU_LIST_HEAD(adb->names[bucket]); n != nullptr;
         n = OMU_LIST_NEXT(n, plink)) {
        if (name_dead(n) || !dns_name_equal(name, &n->name)) continue;
        bool glue_hint_fails = (n->flags & NAME_GLUEOK) != 0 &&
                               (options & DNS_ADBFIND_GLUEOK) == 0 &&
                               (n->flags & NAME_HINTOK) != 0 && (options & DNS_ADBFIND_HINTOK) == 0;
        if (glue_hint_fails) continue;
        if ((n->flags & NAME_STARTATZONE) != (options & DNS_ADBFIND_STARTATZONE)) continue;
        return n;
    }
    return nullptr;
}

omu_result_t set_target(dns_adb_t *adb, const dns_name_t *name, const dns_name_t *fname,
                        dns_rdataset_t *rdataset, dns_name_t *target) {
    REQUIRE(dns_name_countlabels(target) == 0);
    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    if (rdataset->type == dns_rdatatype_cname) {
        dns_rdata_cname_t cname;
        result = dns_rdata_tostruct(&rdata, &cname, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_name_dup(&cname.cname, adb->mctx, target);
        dns_rdata_freestruct(&cname);
        return result;
    }
    INSIST(rdataset->type == dns_rdatatype_dname);
    // The view answers a DNAME only for names below its owner.
    if (!dns_name_issubdomain(name, fname) || dns_name_equal(name, fname))
        return OMU_R_UNEXPECTED;
    dns_rdata_dname_t dname;
    result = dns_rdata_tostruct(&rdata, &dname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    dns_fixedname_t fixed1, fixed2;
    dns_name_t *prefix = dns_fixedname_initname(&fixed1);
    dns_name_t *newtarget = dns_fixedname_initname(&fixed2);
    dns_name_split(name, dns_name_countlabels(fname), prefix, nullptr);
    result = dns_name_concatenate(prefix, &dname.dname, newtarget, nullptr);
    dns_rdata_freestruct(&dname);
    if (result != OMU_R_SUCCESS) return result;
    return dns_name_dup(newtarget, adb->mctx, target);
}

omu_result_t import_rdataset(dns_adbname_t *adbname, dns_rdataset_t *rdataset, omu_stdtime_t now) {
    dns_adb_t *adb = adbname->adb;
    dns_rdatatype_t rdtype = rdataset->type;
    INSIST(rdtype == dns_rdatatype_a || rdtype == dns_rdatatype_aaaa);
    bool v4 = rdtype == dns_rdatatype_a;
    dns_adbnamehooklist_t *hooks = v4 ? &adbname->v4 : &adbname->v6;
    unsigned int family = v4 ? DNS_ADBFIND_V4 : DNS_ADBFIND_V6;
    int addr_bucket = -1;
    bool added = false;
    dns_adbnamehook *nh = nullptr;

    omu_result_t result = dns_rdataset_first(rdataset);
    while (result == OMU_R_SUCCESS) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        omu_sockaddr_t sockaddr;
        if (v4) {
            INSIST(rdata.length == 4);
            struct in_addr ina;
            memcpy(&ina.s_addr, rdata.data, 4);
            omu_sockaddr_fromin(&sockaddr, &ina, 0);
        } else {
            INSIST(rdata.length == 16);
            struct in6_addr in6a;
            memcpy(in6a.s6_addr, rdata.data, 16);
            omu_sockaddr_fromin6(&sockaddr, &in6a, 0);
        }
        INSIST(nh == nullptr);
        nh = new_adbnamehook(adb, nullptr);
        if (nh == nullptr) {
            adbname->partial_result |= family;
            result = OMU_R_NOMEMORY;
            break;
        }
        dns_adbentry_t *found = find_entry_and_lock(adb, &sockaddr, &addr_bucket, now);
        if (found == nullptr) {
            dns_adbentry_t *entry = new_adbentry(adb);
            if (entry == nullptr) {
                adbname->partial_result |= family;
                result = OMU_R_NOMEMORY;
                break;
            }
            entry->sockaddr = sockaddr;
            entry->refcnt = 1;
            nh->entry = entry;
            link_entry(adb, addr_bucket, entry);
        } else {
            dns_adbnamehook *anh = OMU_LIST_HEAD(*hooks);
            while (anh != nullptr && anh->entry != found) anh = OMU_LIST_NEXT(anh, plink);
            if (anh == nullptr) {
                found->refcnt++;
                nh->entry = found;
            } else {
                free_adbnamehook(adb, &nh);
            }
        }
        added = true;
        if (nh != nullptr) OMU_LIST_APPEND(*hooks, nh, plink);
        nh = nullptr;
        result = dns_rdataset_next(rdataset);
    }
    if (nh != nullptr) free_adbnamehook(adb, &nh);
    if (addr_bucket != -1) UNLOCK(&adb->entrylocks[addr_bucket]);

    if (rdataset->trust == dns_trust_glue || rdataset->trust == dns_trust_additional)
        rdataset->ttl = 10;
    else
        rdataset->ttl = ttlclamp(rdataset->ttl);
    omu_stdtime_t *expire = v4 ? &adbname->expire_v4 : &adbname->expire_v6;
    DP(20, v4 ? "expire_v4 set to MIN(%u,%u) import_rdataset"
              : "expire_v6 set to MIN(%u,%u) import_rdataset",
       *expire, now + rdataset->ttl);
    *expire = std::min<omu_stdtime_t>(*expire, now + rdataset->ttl);
    if (added) return OMU_R_SUCCESS;
    return result;
}

omu_result_t dbfind_name(dns_adbname_t *adbname, omu_stdtime_t now, dns_rdatatype_t rdtype) {
    dns_adb_t *adb = adbname->adb;
    bool v4 = rdtype == dns_rdatatype_a;
    unsigned int &err = v4 ? adbname->fetch_err : adbname->fetch6_err;
    omu_stdtime_t &expire = v4 ? adbname->expire_v4 : adbname->expire_v6;
    err = FIND_ERR_UNEXPECTED;

    dns_fixedname_t fixed;
    dns_name_t *fname = dns_fixedname_initname(&fixed);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result = dns_view_find(
        adb->view, &adbname->name, rdtype, now,
        (adbname->flags & NAME_GLUEOK) != 0 ? DNS_DBFIND_ALLOWGLUE : 0,
        (adbname->flags & NAME_HINTOK) != 0, nullptr, nullptr, fname, &rdataset, nullptr);
    switch (result) {
        case DNS_R_GLUE:
        case DNS_R_HINT:
        case OMU_R_SUCCESS:
            err = FIND_ERR_SUCCESS;
            result = import_rdataset(adbname, &rdataset, now);
            break;
        case DNS_R_NXDOMAIN:
        case DNS_R_NXRRSET:
            // Authoritative: from the view's own zones.
            expire = now + 30;
            DP(20, v4 ? "adb name %p: Caching auth negative entry for A"
                      : "adb name %p: Caching auth negative entry for AAAA",
               static_cast<void *>(adbname));
            err = result == DNS_R_NXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
            break;
        case DNS_R_NCACHENXDOMAIN:
        case DNS_R_NCACHENXRRSET:
            rdataset.ttl = ttlclamp(rdataset.ttl);
            expire = now + rdataset.ttl;
            DP(20, v4 ? "adb name %p: Caching negative entry for A (ttl %u)"
                      : "adb name %p: Caching negative entry for AAAA (ttl %u)",
               static_cast<void *>(adbname), rdataset.ttl);
            err = result == DNS_R_NCACHENXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
            break;
        case DNS_R_CNAME:
        case DNS_R_DNAME:
            adbname->flags &= ~(NAME_GLUEOK | NAME_HINTOK);
            rdataset.ttl = ttlclamp(rdataset.ttl);
            clean_target(adb, &adbname->target);
            adbname->expire_target = DNS_ADB_INVALIDTIME;
            result = set_target(adb, &adbname->name, fname, &rdataset, &adbname->target);
            if (result == OMU_R_SUCCESS) {
                result = DNS_R_ALIAS;
                DP(20, "adb name %p: caching alias target", static_cast<void *>(adbname));
                adbname->expire_target = now + rdataset.ttl;
            }
            err = FIND_ERR_SUCCESS;
            break;
        default:
            break;
    }
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    return result;
}

omu_result_t fetch_name(dns_adbname_t *adbname, bool start_at_zone, dns_rdatatype_t type) {
    dns_adb_t *adb = adbname->adb;
    bool v4 = type == dns_rdatatype_a;
    INSIST((v4 ? adbname->fetch_a : adbname->fetch_aaaa) == nullptr);
    (v4 ? adbname->fetch_err : adbname->fetch6_err) = FIND_ERR_NOTFOUND;
    // Without a resolver to ask the family stays unfetched.
    if (!adb->have_fetcher) return OMU_R_NOTIMPLEMENTED;

    unsigned int options = DNS_FETCHOPT_NOVALIDATE;
    dns_fixedname_t fixed;
    dns_name_t *domain = nullptr;
    dns_rdataset_t nameservers;
    dns_rdataset_init(&nameservers);
    omu_result_t result;
    dns_adbfetch *fetch = nullptr;
    if (start_at_zone) {
        DP(50, "fetch_name: starting at zone for name %p", static_cast<void *>(adbname));
        domain = dns_fixedname_initname(&fixed);
        result = dns_view_findzonecut2(adb->view, &adbname->name, domain, 0, 0, true, false,
                                       &nameservers, nullptr);
        if (result != OMU_R_SUCCESS && result != DNS_R_HINT) goto cleanup;
        options |= DNS_FETCHOPT_UNSHARED;
    }
    fetch = new_adbfetch(adb);
    if (fetch == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    result = adb->fetcher.createfetch(adb->fetcher.arg, &adbname->name, type, domain,
                                      domain != nullptr ? &nameservers : nullptr, options,
                                      adb->task, dns__adb_fetchdone, adbname, &fetch->rdataset,
                                      &fetch->fetch);
    if (result != OMU_R_SUCCESS) {
        free_adbfetch(adb, &fetch);
        goto cleanup;
    }
    if (v4) {
        adbname->fetch_a = fetch;
        inc_stats(adb, DNS_RESSTATSCOUNTER_GLUEFETCHV4);
    } else {
        adbname->fetch_aaaa = fetch;
        inc_stats(adb, DNS_RESSTATSCOUNTER_GLUEFETCHV6);
    }
cleanup:
    if (dns_rdataset_isassociated(&nameservers)) dns_rdataset_disassociate(&nameservers);
    return result;
}

void copy_namehook_lists(dns_adb_t *adb, dns_adbfind_t *find, const dns_name_t *qname,
                         dns_rdatatype_t qtype, dns_adbname_t *name, omu_stdtime_t now) {
    struct {
        unsigned int family;
        dns_adbnamehooklist_t *hooks;
    } const families[] = {{DNS_ADBFIND_INET, &name->v4}, {DNS_ADBFIND_INET6, &name->v6}};
    for (const auto &f : families) {
        if ((find->options & f.family) == 0) continue;
        for (dns_adbnamehook *hook = OMU_LIST_HEAD(*f.hooks); hook != nullptr;
             hook = OMU_LIST_NEXT(hook, plink)) {
            dns_adbentry_t *entry = hook->entry;
            int bucket = entry->lock_bucket;
            LOCK(&adb->entrylocks[bucket]);
            if ((find->options & DNS_ADBFIND_RETURNLAME) == 0 &&
                entry_is_lame(adb, entry, qname, qtype, now)) {
                find->options |= DNS_ADBFIND_LAMEPRUNED;
                UNLOCK(&adb->entrylocks[bucket]);
                continue;
            }
            dns_adbaddrinfo_t *ai = new_adbaddrinfo(adb, entry, find->port);
            if (ai == nullptr) {
                find->partial_result |= f.family;
                UNLOCK(&adb->entrylocks[bucket]);
                return;
            }
            inc_entry_refcnt(adb, entry, false);
            OMU_LIST_APPEND(find->list, ai, publink);
            UNLOCK(&adb->entrylocks[bucket]);
        }
    }
}

}  // namespace

namespace adb {

void clean_target(dns_adb_t *adb, dns_name_t *target) {
    if (dns_name_countlabels(target) > 0) {
        dns_name_free(target, adb->mctx);
        dns_name_init(target, nullptr);
    }
}

void cancel_fetches_at_name(dns_adbname_t *name) {
    dns_adb_t *adb = name->adb;
    if (name->fetch_a != nullptr) adb->fetcher.cancelfetch(adb->fetcher.arg, name->fetch_a->fetch);
    if (name->fetch_aaaa != nullptr)
        adb->fetcher.cancelfetch(adb->fetcher.arg, name->fetch_aaaa->fetch);
}

dns_adbfind_t *new_adbfind(dns_adb_t *adb) {
    auto *find = static_cast<dns_adbfind_t *>(poolget(adb, &adb->ahmp));
    if (find == nullptr) return nullptr;
    find->magic = 0;
    find->adb = adb;
    find->partial_result = 0;
    find->options = 0;
    find->flags = 0;
    find->query_pending = 0;
    find->port = 0;
    find->result_v4 = OMU_R_UNEXPECTED;
    find->result_v6 = OMU_R_UNEXPECTED;
    OMU_LINK_INIT(find, publink);
    OMU_LINK_INIT(find, plink);
    OMU_LIST_INIT(find->list);
    find->adbname = nullptr;
    find->name_bucket = -1;
    if (omu_mutex_init(&find->lock) != OMU_R_SUCCESS) {
        poolput(adb, &adb->ahmp, find);
        return nullptr;
    }
    OMU_EVENT_INIT(&find->event, sizeof(omu_event_t), 0, nullptr, 0, nullptr, nullptr, nullptr,
                   nullptr, find);
    inc_adb_irefcnt(adb);
    find->magic = DNS_ADBFIND_MAGIC;
    return find;
}

bool free_adbfind(dns_adb_t *adb, dns_adbfind_t **findp) {
    dns_adbfind_t *find = *findp;
    *findp = nullptr;
    INSIST(OMU_LIST_EMPTY(find->list));
    INSIST(!OMU_LINK_LINKED(find, publink));
    INSIST(!OMU_LINK_LINKED(find, plink));
    INSIST(find->name_bucket == -1);
    INSIST(find->adbname == nullptr);
    find->magic = 0;
    DESTROYLOCK(&find->lock);
    poolput(adb, &adb->ahmp, find);
    return dec_adb_irefcnt(adb);
}

void clean_finds_at_name(dns_adbname_t *name, omu_eventtype_t evtype, unsigned int addrs) {
    DP(50, "ENTER clean_finds_at_name, name %p, evtype %08x, addrs %08x",
       static_cast<void *>(name), evtype, addrs);
    dns_adbfind_t *find = OMU_LIST_HEAD(name->finds);
    while (find != nullptr) {
        LOCK(&find->lock);
        dns_adbfind_t *next = OMU_LIST_NEXT(find, plink);
        bool process = false;
        switch (evtype) {
            case DNS_EVENT_ADBMOREADDRESSES:
                DP(3, "DNS_EVENT_ADBMOREADDRESSES");
                if ((find->flags & addrs) != 0) {
                    find->flags &= ~addrs;
                    process = true;
                }
                break;
            case DNS_EVENT_ADBNOMOREADDRESSES:
                DP(3, "DNS_EVENT_ADBNOMOREADDRESSES");
                find->flags &= ~addrs;
                if ((find->flags & DNS_ADBFIND_ADDRESSMASK) == 0) process = true;
                break;
            default:
                find->flags &= ~addrs;
                process = true;
                break;
        }
        if (process) {
            DP(5, "cfan: processing find %p", static_cast<void *>(find));
            OMU_LIST_UNLINK(name->finds, find, plink);
            find->adbname = nullptr;
            find->name_bucket = -1;
            INSIST((find->flags & DNS_ADBFIND_EVENTSENT) == 0);
            find->result_v4 = find_err_map[name->fetch_err];
            find->result_v6 = find_err_map[name->fetch6_err];
            send_find_event(find, evtype);
        } else {
            DP(5, "cfan: skipping find %p", static_cast<void *>(find));
        }
        UNLOCK(&find->lock);
        find = next;
    }
    DP(50, "EXIT clean_finds_at_name, name %p", static_cast<void *>(name));
}

}  // namespace adb

omu_result_t dns_adb_createfind(dns_adb_t *adb, omu_task_t *task, omu_taskaction_t action,
                                void *arg, dns_name_t *name, dns_name_t *qname,
                                dns_rdatatype_t qtype, unsigned int options, omu_stdtime_t now,
                                dns_name_t *target, omu_uint16_t port, dns_adbfind_t **findp) {
    REQUIRE(DNS_ADB_VALID(adb));
    if (task != nullptr) REQUIRE(action != nullptr);
    REQUIRE(name != nullptr);
    REQUIRE(qname != nullptr);
    REQUIRE(findp != nullptr && *findp == nullptr);
    REQUIRE(target == nullptr || dns_name_hasbuffer(target));
    REQUIRE((options & DNS_ADBFIND_ADDRESSMASK) != 0);
    if ((options & DNS_ADBFIND_WANTEVENT) != 0) REQUIRE(task != nullptr && action != nullptr);

    omu_result_t result = OMU_R_UNEXPECTED;
    unsigned int wanted_addresses = options & DNS_ADBFIND_ADDRESSMASK;
    unsigned int wanted_fetches = 0, query_pending = 0;
    bool want_event = false, alias = false;
    if (now == 0) now = adb::now(adb);

    dns_adbfind_t *find = new_adbfind(adb);
    if (find == nullptr) return OMU_R_NOMEMORY;
    find->port = port;
    find->options = options;
    find->flags |= wanted_addresses;

    int bucket = -1;
    dns_adbname_t *adbname = find_name_and_lock(adb, name, options, &bucket);
    if (adb->name_sd[bucket]) {
        DP(5, "dns_adb_createfind: returning OMU_R_SHUTTINGDOWN");
        bool last = free_adbfind(adb, &find);
        UNLOCK(&adb->namelocks[bucket]);
        if (last) exit_check_locked(adb);
        return OMU_R_SHUTTINGDOWN;
    }
    if (adbname == nullptr) {
        bool r = check_stale_name(adb, bucket, now);
        INSIST(!r);
        adbname = new_adbname(adb, name);
        if (adbname == nullptr) {
            bool last = free_adbfind(adb, &find);
            INSIST(!last);  // this bucket still holds its reference
            UNLOCK(&adb->namelocks[bucket]);
            return OMU_R_NOMEMORY;
        }
        link_name(adb, bucket, adbname);
        adbname->flags |=
            options & (DNS_ADBFIND_HINTOK | DNS_ADBFIND_GLUEOK | DNS_ADBFIND_STARTATZONE);
    } else {
        OMU_LIST_UNLINK(adb->names[bucket], adbname, plink);
        OMU_LIST_PREPEND(adb->names[bucket], adbname, plink);
    }
    adbname->last_used = now;
    {
        bool r = check_expire_namehooks(adbname, now);
        INSIST(!r);
    }

    if (dns_name_countlabels(&adbname->target) > 0 &&
        adbname->expire_target != DNS_ADB_INVALIDTIME && adbname->expire_target >= now) {
        DP(5, "dns_adb_createfind: name %p is an alias (cached)", static_cast<void *>(adbname));
        alias = true;
        goto post_copy;
    }

    if (OMU_LIST_EMPTY(adbname->v4) && passed(adbname->expire_v4, now) &&
        (wanted_addresses & DNS_ADBFIND_INET) != 0) {
        result = dbfind_name(adbname, now, dns_rdatatype_a);
        if (result == OMU_R_SUCCESS) {
            DP(5, "dns_adb_createfind: found A for name %p in db", static_cast<void *>(adbname));
            goto v6;
        }
        if (result == DNS_R_ALIAS) {
            DP(5, "dns_adb_createfind: name %p is an alias", static_cast<void *>(adbname));
            alias = true;
            goto post_copy;
        }
        // The name does not exist: no AAAA records either.
        if (result == DNS_R_NXDOMAIN || result == DNS_R_NCACHENXDOMAIN) goto fetch;
        if (result == DNS_R_NXRRSET || result == DNS_R_NCACHENXRRSET ||
            result == DNS_R_HINTNXRRSET)
            goto v6;
        if (adbname->fetch_a == nullptr) wanted_fetches |= DNS_ADBFIND_INET;
    }

v6:
    if (OMU_LIST_EMPTY(adbname->v6) && passed(adbname->expire_v6, now) &&
        (wanted_addresses & DNS_ADBFIND_INET6) != 0) {
        result = dbfind_name(adbname, now, dns_rdatatype_aaaa);
        if (result == OMU_R_SUCCESS) {
            DP(5, "dns_adb_createfind: found AAAA for name %p", static_cast<void *>(adbname));
            goto fetch;
        }
        if (result == DNS_R_ALIAS) {
            DP(5, "dns_adb_createfind: name %p is an alias", static_cast<void *>(adbname));
            alias = true;
            goto post_copy;
        }
        if (result == DNS_R_NXDOMAIN || result == DNS_R_NCACHENXDOMAIN ||
            result == DNS_R_NXRRSET || result == DNS_R_NCACHENXRRSET)
            goto fetch;
        if (adbname->fetch_aaaa == nullptr) wanted_fetches |= DNS_ADBFIND_INET6;
    }

fetch: {
    bool have_address =
        ((wanted_addresses & DNS_ADBFIND_INET) != 0 && !OMU_LIST_EMPTY(adbname->v4)) ||
        ((wanted_addresses & DNS_ADBFIND_INET6) != 0 && !OMU_LIST_EMPTY(adbname->v6));
    if (wanted_fetches != 0 && !((options & DNS_ADBFIND_AVOIDFETCHES) != 0 && have_address)) {
        bool start_at_zone = (options & DNS_ADBFIND_STARTATZONE) != 0;
        if ((wanted_fetches & DNS_ADBFIND_INET) != 0 &&
            fetch_name(adbname, start_at_zone, dns_rdatatype_a) == OMU_R_SUCCESS)
            DP(5, "dns_adb_createfind: started A fetch for name %p", static_cast<void *>(adbname));
        if ((wanted_fetches & DNS_ADBFIND_INET6) != 0 &&
            fetch_name(adbname, start_at_zone, dns_rdatatype_aaaa) == OMU_R_SUCCESS)
            DP(5, "dns_adb_createfind: started AAAA fetch for name %p",
               static_cast<void *>(adbname));
    }
    copy_namehook_lists(adb, find, qname, qtype, adbname, now);
}

post_copy:
    if (adbname->fetch_a != nullptr) query_pending |= DNS_ADBFIND_INET;
    if (adbname->fetch_aaaa != nullptr) query_pending |= DNS_ADBFIND_INET6;

    if ((options & DNS_ADBFIND_WANTEVENT) != 0 &&
        !((options & DNS_ADBFIND_EMPTYEVENT) != 0 && !OMU_LIST_EMPTY(find->list)) &&
        (query_pending & wanted_addresses) != 0 && !alias)
        want_event = true;

    find->query_pending = query_pending & wanted_addresses;
    find->flags &= ~DNS_ADBFIND_ADDRESSMASK;
    if (want_event) {
        find->adbname = adbname;
        find->name_bucket = bucket;
        OMU_LIST_APPEND(adbname->finds, find, plink);
        find->flags |= query_pending & wanted_addresses;
        DP(5, "createfind: attaching find %p to adbname %p", static_cast<void *>(find),
           static_cast<void *>(adbname));
    } else {
        find->options &= ~DNS_ADBFIND_WANTEVENT;
        find->flags |= DNS_ADBFIND_EVENTSENT | DNS_ADBFIND_EVENTFREED;
    }
    find->partial_result |= adbname->partial_result & wanted_addresses;

    if (alias) {
        if (target != nullptr) {
            result = dns_name_copy(&adbname->target, target, nullptr);
            if (result != OMU_R_SUCCESS) goto out;
        }
        result = DNS_R_ALIAS;
    } else {
        result = OMU_R_SUCCESS;
    }
    find->result_v4 = find_err_map[adbname->fetch_err];
    find->result_v6 = find_err_map[adbname->fetch6_err];

out:
    if (want_event) {
        INSIST((find->flags & DNS_ADBFIND_ADDRESSMASK) != 0);
        omu_task_t *taskp = nullptr;
        omu_task_attach(task, &taskp);
        find->event.ev_sender = taskp;
        find->event.ev_action = action;
        find->event.ev_arg = arg;
    }
    *findp = find;
    UNLOCK(&adb->namelocks[bucket]);
    return result;
}

void dns_adb_cancelfind(dns_adbfind_t *find) {
    REQUIRE(DNS_ADBFIND_VALID(find));
    LOCK(&find->lock);
    DP(5, "dns_adb_cancelfind on find %p", static_cast<void *>(find));
    dns_adb_t *adb = find->adb;
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE((find->flags & DNS_ADBFIND_EVENTFREED) == 0);
    REQUIRE((find->options & DNS_ADBFIND_WANTEVENT) != 0);

    int bucket = find->name_bucket;
    if (bucket != -1) {
        // The find's lock may be let go meanwhile: read its name again.
        violate_locking_hierarchy(&find->lock, &adb->namelocks[bucket]);
        if (find->adbname != nullptr) {
            OMU_LIST_UNLINK(find->adbname->finds, find, plink);
            find->adbname = nullptr;
            find->name_bucket = -1;
        }
        UNLOCK(&adb->namelocks[bucket]);
    }
    if ((find->flags & DNS_ADBFIND_EVENTSENT) == 0) {
        find->result_v4 = OMU_R_CANCELED;
        find->result_v6 = OMU_R_CANCELED;
        send_find_event(find, DNS_EVENT_ADBCANCELED);
    }
    UNLOCK(&find->lock);
}

void dns_adb_destroyfind(dns_adbfind_t **findp) {
    REQUIRE(findp != nullptr && DNS_ADBFIND_VALID(*findp));
    dns_adbfind_t *find = *findp;
    *findp = nullptr;
    LOCK(&find->lock);
    DP(5, "dns_adb_destroyfind on find %p", static_cast<void *>(find));
    dns_adb_t *adb = find->adb;
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE((find->flags & DNS_ADBFIND_EVENTFREED) != 0);
    REQUIRE(find->name_bucket == -1);
    UNLOCK(&find->lock);

    while (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list)) {
        OMU_LIST_UNLINK(find->list, ai, publink);
        dns_adbentry_t *entry = ai->entry;
        ai->entry = nullptr;
        INSIST(DNS_ADBENTRY_VALID(entry));
        RUNTIME_CHECK(!dec_entry_refcnt(adb, entry, true));
        free_adbaddrinfo(adb, &ai);
    }
    // The database lock only when this was the last reference: taking it
    // for every find would make it the finds' one shared lock.
    if (free_adbfind(adb, &find)) exit_check_locked(adb);
}

// The completion of an address fetch, on the database's task.
void dns__adb_fetchdone(omu_task_t *, omu_event_t *ev) {
    INSIST(ev->ev_type == DNS_EVENT_FETCHDONE);
    auto *dev = reinterpret_cast<dns__adbfetchevent *>(ev);
    auto *name = static_cast<dns_adbname_t *>(ev->ev_arg);
    INSIST(DNS_ADBNAME_VALID(name));
    dns_adb_t *adb = name->adb;
    INSIST(DNS_ADB_VALID(adb));
    int bucket = name->lock_bucket;
    LOCK(&adb->namelocks[bucket]);
    INSIST(name_has_fetch(name));

    unsigned int family;
    dns_adbfetch *fetch;
    if (name->fetch_a != nullptr && name->fetch_a->fetch == dev->fetch) {
        family = DNS_ADBFIND_INET;
        fetch = name->fetch_a;
        name->fetch_a = nullptr;
    } else if (name->fetch_aaaa != nullptr && name->fetch_aaaa->fetch == dev->fetch) {
        family = DNS_ADBFIND_INET6;
        fetch = name->fetch_aaaa;
        name->fetch_aaaa = nullptr;
    } else {
        INSIST(false);
        return;
    }
    bool v4 = family == DNS_ADBFIND_INET;
    adb->fetcher.destroyfetch(adb->fetcher.arg, &fetch->fetch);
    dev->fetch = nullptr;
    omu_eventtype_t ev_status = DNS_EVENT_ADBNOMOREADDRESSES;
    if (dev->node != nullptr) dns_db_detachnode(dev->db, &dev->node);
    if (dev->db != nullptr) dns_db_detach(&dev->db);

    if (name_dead(name)) {
        free_adbfetch(adb, &fetch);
        omu_event_free(&ev);
        bool last = kill_name(&name, DNS_EVENT_ADBCANCELED);
        UNLOCK(&adb->namelocks[bucket]);
        if (last) exit_check_locked(adb);
        return;
    }

    omu_stdtime_t now = adb::now(adb);
    omu_result_t result = dev->result;
    omu_stdtime_t &expire = v4 ? name->expire_v4 : name->expire_v6;
    unsigned int &err = v4 ? name->fetch_err : name->fetch6_err;
    int failcounter = v4 ? DNS_RESSTATSCOUNTER_GLUEFETCHV4FAIL : DNS_RESSTATSCOUNTER_GLUEFETCHV6FAIL;
    if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET) {
        dev->rdataset->ttl = ttlclamp(dev->rdataset->ttl);
        DP(20, v4 ? "adb fetch name %p: caching negative entry for A (ttl %u)"
                  : "adb fetch name %p: caching negative entry for AAAA (ttl %u)",
           static_cast<void *>(name), dev->rdataset->ttl);
        expire = std::min<omu_stdtime_t>(expire, now + dev->rdataset->ttl);
        err = result == DNS_R_NCACHENXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
        inc_stats(adb, failcounter);
    } else if (result == DNS_R_CNAME || result == DNS_R_DNAME) {
        dev->rdataset->ttl = ttlclamp(dev->rdataset->ttl);
        clean_target(adb, &name->target);
        name->expire_target = DNS_ADB_INVALIDTIME;
        result = set_target(adb, &name->name, dns_fixedname_name(&dev->foundname),
                            dev->rdataset, &name->target);
        if (result == OMU_R_SUCCESS) {
            DP(20, "adb fetch name %p: caching alias target", static_cast<void *>(name));
            name->expire_target = now + dev->rdataset->ttl;
            ev_status = DNS_EVENT_ADBMOREADDRESSES;
            err = FIND_ERR_SUCCESS;
        }
    } else if (result != OMU_R_SUCCESS) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(&name->name, buf, sizeof(buf));
        DP(5, "adb: fetch of '%s' %s failed: %s", buf, v4 ? "A" : "AAAA",
           dns_result_totext(result));
        expire = std::min<omu_stdtime_t>(expire, now + 300);
        err = FIND_ERR_FAILURE;
        inc_stats(adb, failcounter);
    } else if (import_rdataset(name, &fetch->rdataset, now) == OMU_R_SUCCESS) {
        ev_status = DNS_EVENT_ADBMOREADDRESSES;
        err = FIND_ERR_SUCCESS;
    }

    free_adbfetch(adb, &fetch);
    omu_event_free(&ev);
    clean_finds_at_name(name, ev_status, family);
    UNLOCK(&adb->namelocks[bucket]);
}
