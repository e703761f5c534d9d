// Address finds: the database's central decision in dns_adb_createfind,
// the look into the view's own data, the starting of address fetches,
// cancellation and destruction. Nothing else of the database calls into
// this file, so a program that brings its own finds links without it.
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

// Answers requests for a server name's addresses from the name records kept in hashed buckets. A
// find locks the name's bucket, gets or creates its record, fills missing families from the view's
// data, starts fetches for what is still missing, and copies the known addresses into the find. If
// a wanted fetch is then running and the caller asked for an event, the find is queued on the name
// record; otherwise it is complete on return. A queued find ends with an event, which cancelling
// can force, and a find may be destroyed only once no event is outstanding. Locks nest as name
// bucket first, then entry bucket or find.
constexpr unsigned int DNS_FETCHOPT_UNSHARED = 0x02;
constexpr unsigned int DNS_FETCHOPT_NOVALIDATE = 0x20;

// Takes `want` while `have` is held, though the normal order is `want` first. Blocking here could
// deadlock with a thread that holds `want` and waits for `have`, so on a failed try `have` is
// released and both are taken in the proper order. Both are held on return, but whatever `have`
// protects may have changed in between, so callers must read it again.
void violate_locking_hierarchy(omu_mutex_t *have, omu_mutex_t *want) {
    if (omu_mutex_trylock(want) != OMU_R_SUCCESS) {
        UNLOCK(have);
        LOCK(want);
        LOCK(have);
    }
}

// Returns the live record fitting both name and options, or null. The name's bucket lock is held
// on return in either case, so a caller can insert a new record without another thread adding the
// same one first. `*bucketp` says which bucket the caller has locked: -1 for none, and a different
// bucket is released before the right one is taken, so two name locks are never held together
// here.
dns_adbname_t *find_name_and_lock(dns_adb_t *adb, const dns_name_t *name, unsigned int options,
                                  int *bucketp) {
    // The hash ignores letter case, as dns_name_equal does, so spellings differing only in case
    // share a bucket. A hash of 2020 gives bucket 2020 % 1009 = 2.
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
        // The record is passed over only when it carries both the glue and the hint bit and the
        // find asks for neither; one matching option is enough to share it.
        bool glue_hint_fails = (n->flags & NAME_GLUEOK) != 0 &&
                               (options & DNS_ADBFIND_GLUEOK) == 0 &&
                               (n->flags & NAME_HINTOK) != 0 && (options & DNS_ADBFIND_HINTOK) == 0;
        if (glue_hint_fails) continue;
        // This bit must match exactly, so one server name can have two records side by side: one
        // for finds that start at the zone and one for the rest.
        if ((n->flags & NAME_STARTATZONE) != (options & DNS_ADBFIND_STARTATZONE)) continue;
        return n;
    }
    return nullptr;
}

// Looks for one family of the name in the view's own data and records the outcome in the name:
// addresses through import_rdataset, a negative answer as an expiry time, or an alias target. The
// result tells dns_adb_createfind whether to go on, stop or fetch. The name's bucket lock must be
// held, since the record is changed throughout.
omu_result_t dbfind_name(dns_adbname_t *adbname, omu_stdtime_t now, dns_rdatatype_t rdtype) {
    dns_adb_t *adb = adbname->adb;
    bool v4 = rdtype == dns_rdatatype_a;
    // References select the family's fields once, so the code below serves A and AAAA alike.
    unsigned int &err = v4 ? adbname->fetch_err : adbname->fetch6_err;
    omu_stdtime_t &expire = v4 ? adbname->expire_v4 : adbname->expire_v6;
    // Stands for results that reach the default branch below; the handled cases overwrite it.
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
            DP(20,
               v4 ? "adb name %p: Caching auth negative entry for A"
                  : "adb name %p: Caching auth negative entry for AAAA",
               static_cast<void *>(adbname));
            err = result == DNS_R_NXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
            break;
        case DNS_R_NCACHENXDOMAIN:
        case DNS_R_NCACHENXRRSET:
            // The negative answer's own TTL counts, after clamping. With a clamped TTL of 300 at
            // second 1000, the expiry becomes 1300.
            rdataset.ttl = ttlclamp(rdataset.ttl);
            expire = now + rdataset.ttl;
            DP(20,
               v4 ? "adb name %p: Caching negative entry for A (ttl %u)"
                  : "adb name %p: Caching negative entry for AAAA (ttl %u)",
               static_cast<void *>(adbname), rdataset.ttl);
            err = result == DNS_R_NCACHENXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
            break;
        case DNS_R_CNAME:
        case DNS_R_DNAME:
            adbname->flags &= ~(NAME_GLUEOK | NAME_HINTOK);
            rdataset.ttl = ttlclamp(rdataset.ttl);
            // The old target goes first and its expiry is invalidated, so if set_target fails the
            // name is not taken for a cached alias.
            clean_target(adb, &adbname->target);
            adbname->expire_target = DNS_ADB_INVALIDTIME;
            // `fname` is the owner of the record found. A DNAME needs it because only that suffix
            // is replaced: with a.example pointing to b.example, ns.a.example becomes
            // ns.b.example.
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
    // Reached by every branch, as a lookup may leave the rdataset bound whatever its result; an
    // unbound one must not be disassociated.
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    return result;
}

// dbfind_name, except that a family the view's data had nothing for (no
// records, no negative answer: a name known only as a delegation's glue of
// the other family, say) is not looked up again within the same second.
// Every context that asks a zone's servers asks for both families of each
// server name, so without this a busy zone whose servers have no IPv6
// address cost a cache search per new question. The outcome of a skipped
// look is the missed one's: no addresses, a fetch wanted.
omu_result_t dbfind_family(dns_adbname_t *adbname, omu_stdtime_t now, dns_rdatatype_t rdtype) {
    bool v4 = rdtype == dns_rdatatype_a;
    omu_stdtime_t &missed = v4 ? adbname->dbmiss_v4 : adbname->dbmiss_v6;
    // If A was missed at second 1000, another find in second 1000 skips the search, and one at
    // 1001 searches again. The AAAA mark is separate.
    if (missed == now) {
        (v4 ? adbname->fetch_err : adbname->fetch6_err) = FIND_ERR_UNEXPECTED;
        return OMU_R_NOTFOUND;
    }
    omu_result_t result = dbfind_name(adbname, now, rdtype);
    switch (result) {
        // Only these results set the mark. Negative answers carry their own expiry, and other
        // outcomes clear it so that the next find looks again.
        case OMU_R_NOTFOUND:
        case DNS_R_DELEGATION:
        case DNS_R_EMPTYNAME:
        case DNS_R_EMPTYWILD:
        case DNS_R_ZONECUT:
            missed = now;
            break;
        default:
            missed = DNS_ADB_INVALIDTIME;
            break;
    }
    return result;
}

// Starts one fetch for one family and hangs it on the name, where it marks the family as pending.
// Failure to start leaves the family's fetch pointer null and its status at FIND_ERR_NOTFOUND, and
// the find carries on with what is known.
omu_result_t fetch_name(dns_adbname_t *adbname, bool start_at_zone, dns_rdatatype_t type) {
    dns_adb_t *adb = adbname->adb;
    bool v4 = type == dns_rdatatype_a;
    // A second fetch would overwrite the pointer to the first, so callers check for a running one
    // beforehand.
    INSIST((v4 ? adbname->fetch_a : adbname->fetch_aaaa) == nullptr);
    (v4 ? adbname->fetch_err : adbname->fetch6_err) = FIND_ERR_NOTFOUND;
    // Without a resolver to ask the family stays unfetched.
    if (!adb->have_fetcher) return OMU_R_NOTIMPLEMENTED;

    unsigned int options = DNS_FETCHOPT_NOVALIDATE;
    // Everything with an initializer is declared before the first goto, because C++ forbids
    // jumping over such declarations into their scope.
    dns_fixedname_t fixed;
    dns_name_t *domain = nullptr;
    dns_rdataset_t nameservers;
    dns_rdataset_init(&nameservers);
    omu_result_t result;
    dns_adbfetch *fetch = nullptr;
    // Finds the enclosing zone cut and its servers in the view and passes them to the fetcher as
    // the starting point. Otherwise `domain` stays null and no servers are passed.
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
    // The name record is the callback argument and the answer goes into the fetch record's
    // rdataset, so both must outlive the running fetch.
    result = adb->fetcher.createfetch(
        adb->fetcher.arg, &adbname->name, type, domain, domain != nullptr ? &nameservers : nullptr,
        options, adb->task, dns__adb_fetchdone, adbname, &fetch->rdataset, &fetch->fetch);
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

// Adds an address info to the find for each usable address of the requested families, IPv4 first.
// Runs under the name's bucket lock, which keeps the hook lists still; each entry's own bucket
// lock is taken inside it.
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
            // Servers lame for this query name and type are left out unless the caller asked for
            // them. The option bit tells the caller that the list was shortened, so an empty list
            // need not mean there are no addresses.
            if ((find->options & DNS_ADBFIND_RETURNLAME) == 0 &&
                entry_is_lame(adb, entry, qname, qtype, now)) {
                find->options |= DNS_ADBFIND_LAMEPRUNED;
                UNLOCK(&adb->entrylocks[bucket]);
                continue;
            }
            dns_adbaddrinfo_t *ai = new_adbaddrinfo(adb, entry, find->port);
            // Out of memory: the family is marked partial and copying ends, but infos already
            // appended stay usable.
            if (ai == nullptr) {
                find->partial_result |= f.family;
                UNLOCK(&adb->entrylocks[bucket]);
                return;
            }
            // The info's reference keeps the entry alive after the locks are gone;
            // dns_adb_destroyfind gives it back. False means the bucket lock is already held.
            inc_entry_refcnt(adb, entry, false);
            OMU_LIST_APPEND(find->list, ai, publink);
            UNLOCK(&adb->entrylocks[bucket]);
        }
    }
}

}  // namespace

// Returns OMU_R_SUCCESS even when no address is known yet; the list, query_pending and the
// per-family results tell the rest. On shutdown or lack of memory `*findp` stays null. Once a name
// record is in hand the find is always delivered, also with DNS_R_ALIAS or a failed target copy,
// and the caller must then destroy it.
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
    // Checked under the bucket lock and before a record is created, so no name is added to a
    // bucket that is shutting down.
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
        // Moving a name to the front lets later searches reach frequently used names sooner.
        OMU_LIST_UNLINK(adb->names[bucket], adbname, plink);
        OMU_LIST_PREPEND(adb->names[bucket], adbname, plink);
    }
    adbname->last_used = now;
    {
        // Expired addresses must go before the lists are tested for emptiness below, or stale ones
        // would suppress a new lookup. The braces let the gotos pass over `r`.
        bool r = check_expire_namehooks(adbname, now);
        INSIST(!r);
    }

    // A valid alias makes addresses irrelevant, so lookups, fetches and copying are all skipped.
    // With expiry 1060 the target still serves at second 1060 but not at 1061.
    if (dns_name_countlabels(&adbname->target) > 0 &&
        adbname->expire_target != DNS_ADB_INVALIDTIME && adbname->expire_target >= now) {
        DP(5, "dns_adb_createfind: name %p is an alias (cached)", static_cast<void *>(adbname));
        alias = true;
        goto post_copy;
    }

    // A lookup happens only when the family is wanted, has no addresses, and no earlier answer,
    // such as a cached negative one, is still in force.
    if (OMU_LIST_EMPTY(adbname->v4) && passed(adbname->expire_v4, now) &&
        (wanted_addresses & DNS_ADBFIND_INET) != 0) {
        result = dbfind_family(adbname, now, dns_rdatatype_a);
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
        // The name exists but has no A records, so AAAA is still worth a look and no A fetch is
        // started.
        if (result == DNS_R_NXRRSET || result == DNS_R_NCACHENXRRSET || result == DNS_R_HINTNXRRSET)
            goto v6;
        // With an A fetch already running none is added; the find can wait for that one, since
        // `query_pending` is read from the name itself.
        if (adbname->fetch_a == nullptr) wanted_fetches |= DNS_ADBFIND_INET;
    }

v6:
    if (OMU_LIST_EMPTY(adbname->v6) && passed(adbname->expire_v6, now) &&
        (wanted_addresses & DNS_ADBFIND_INET6) != 0) {
        result = dbfind_family(adbname, now, dns_rdatatype_aaaa);
        if (result == OMU_R_SUCCESS) {
            DP(5, "dns_adb_createfind: found AAAA for name %p", static_cast<void *>(adbname));
            goto fetch;
        }
        if (result == DNS_R_ALIAS) {
            DP(5, "dns_adb_createfind: name %p is an alias", static_cast<void *>(adbname));
            alias = true;
            goto post_copy;
        }
        if (result == DNS_R_NXDOMAIN || result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NXRRSET ||
            result == DNS_R_NCACHENXRRSET)
            goto fetch;
        if (adbname->fetch_aaaa == nullptr) wanted_fetches |= DNS_ADBFIND_INET6;
    }

fetch : {
    // Scoped in its own block because the alias paths jump past it to post_copy.
    bool have_address =
        ((wanted_addresses & DNS_ADBFIND_INET) != 0 && !OMU_LIST_EMPTY(adbname->v4)) ||
        ((wanted_addresses & DNS_ADBFIND_INET6) != 0 && !OMU_LIST_EMPTY(adbname->v6));
    // With DNS_ADBFIND_AVOIDFETCHES one known address of a wanted family is enough: if both are
    // wanted, IPv4 is present and only AAAA is missing, no AAAA fetch starts. Without the option
    // it would.
    if (wanted_fetches != 0 && (options & DNS_ADBFIND_NOFETCH) == 0 &&
        !((options & DNS_ADBFIND_AVOIDFETCHES) != 0 && have_address)) {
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
    // Read from the name rather than from `wanted_fetches`, so fetches started by earlier finds
    // count and ones that failed to start do not.
    if (adbname->fetch_a != nullptr) query_pending |= DNS_ADBFIND_INET;
    if (adbname->fetch_aaaa != nullptr) query_pending |= DNS_ADBFIND_INET6;

    // An event is promised only if a wanted family has a running fetch. A find for IPv6 alone does
    // not wait for an A fetch, and with DNS_ADBFIND_EMPTYEVENT a find that already has an address
    // does not wait at all.
    if ((options & DNS_ADBFIND_WANTEVENT) != 0 &&
        !((options & DNS_ADBFIND_EMPTYEVENT) != 0 && !OMU_LIST_EMPTY(find->list)) &&
        (query_pending & wanted_addresses) != 0 && !alias)
        want_event = true;

    find->query_pending = query_pending & wanted_addresses;
    // The family bits set at the start meant "wanted"; from here they mean "still awaited", and
    // stay clear when no event will come.
    find->flags &= ~DNS_ADBFIND_ADDRESSMASK;
    if (want_event) {
        find->adbname = adbname;
        find->name_bucket = bucket;
        OMU_LIST_APPEND(adbname->finds, find, plink);
        find->flags |= query_pending & wanted_addresses;
        DP(5, "createfind: attaching find %p to adbname %p", static_cast<void *>(find),
           static_cast<void *>(adbname));
    } else {
        // Marks the event as already over: dns_adb_cancelfind refuses such a find, and
        // dns_adb_destroyfind accepts it at once.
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
    // The find is already on the name's list, so its event must be complete before the bucket lock
    // is released; after that another thread may send it. The task reference keeps the task alive
    // until then.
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

// Ends the wait early. The caller still receives an event, DNS_EVENT_ADBCANCELED or one sent just
// before, and must let it be freed before destroying the find. Calling this for a find without an
// event, or after its event was freed, breaks the checks below.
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
        // Another thread may have taken the find off the name while its lock was released, and
        // unlinking it twice would corrupt the list.
        if (find->adbname != nullptr) {
            OMU_LIST_UNLINK(find->adbname->finds, find, plink);
            find->adbname = nullptr;
            find->name_bucket = -1;
        }
        UNLOCK(&adb->namelocks[bucket]);
    }
    // An event already under way keeps its own results; sending a second one would reuse the event
    // embedded in the find.
    if ((find->flags & DNS_ADBFIND_EVENTSENT) == 0) {
        find->result_v4 = OMU_R_CANCELED;
        find->result_v6 = OMU_R_CANCELED;
        send_find_event(find, DNS_EVENT_ADBCANCELED);
    }
    UNLOCK(&find->lock);
}

// Gives back the address infos, their entry references and the find itself, and clears the
// caller's pointer. The find must be off its name's list, with its event freed or never promised.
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
    // Once detached and without a pending event, the find belongs to this caller alone, so its
    // list is emptied without the lock.
    UNLOCK(&find->lock);

    while (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list)) {
        OMU_LIST_UNLINK(find->list, ai, publink);
        dns_adbentry_t *entry = ai->entry;
        ai->entry = nullptr;
        INSIST(DNS_ADBENTRY_VALID(entry));
        // True makes the call take the entry's bucket lock, as none is held here. The find's own
        // internal reference still holds the database, so this cannot be the last one.
        RUNTIME_CHECK(!dec_entry_refcnt(adb, entry, true));
        free_adbaddrinfo(adb, &ai);
    }
    // The database lock only when this was the last reference: taking it
    // for every find would make it the finds' one shared lock.
    if (free_adbfind(adb, &find)) exit_check_locked(adb);
}
