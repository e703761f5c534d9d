// Address lookups' results: importing address records into names and
// entries, alias targets, the find records and their events, and the
// completion of address fetches on the database's task.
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

// Destroy callback of the event embedded in a find. It releases no memory, since the event is part
// of the find; it records under the find's lock that the event is finished with.
void event_free(omu_event_t *event) {
    auto *find = static_cast<dns_adbfind_t *>(event->ev_destroy_arg);
    INSIST(DNS_ADBFIND_VALID(find));
    LOCK(&find->lock);
    find->flags |= DNS_ADBFIND_EVENTFREED;
    event->ev_destroy_arg = nullptr;
    UNLOCK(&find->lock);
}

}  // namespace

namespace adb {

// Hands the find's event to its task (held in the sender field until now).
void send_find_event(dns_adbfind_t *find, omu_eventtype_t type) {
    // The event lives inside the find, so the find must outlast its delivery.
    omu_event_t *ev = &find->event;
    // The task has to be read before the sender field is overwritten with the find on the next
    // line.
    auto *task = static_cast<omu_task_t *>(ev->ev_sender);
    ev->ev_sender = find;
    ev->ev_type = type;
    ev->ev_destroy = event_free;
    ev->ev_destroy_arg = find;
    // Set before the event is handed over; clean_finds_at_name insists that this flag is clear,
    // which keeps a find from being notified twice.
    find->flags |= DNS_ADBFIND_EVENTSENT;
    DP(5, "sending event %p to task %p for find %p", static_cast<void *>(ev),
       static_cast<void *>(task), static_cast<void *>(find));
    omu_task_sendanddetach(&task, &ev);
}

// The result a find reports for each lookup status.
const omu_result_t find_err_map[FIND_ERR_MAX] = {
    OMU_R_SUCCESS, OMU_R_CANCELED,   OMU_R_FAILURE,  DNS_R_NXDOMAIN,
    DNS_R_NXRRSET, OMU_R_UNEXPECTED, OMU_R_NOTFOUND,
};

// Keeps cache times between ten seconds and one day: 5 becomes 10, 3600 is unchanged and 200000
// becomes 86400.
dns_ttl_t ttlclamp(dns_ttl_t ttl) {
    return std::clamp<dns_ttl_t>(ttl, 10, 86400);
}

void inc_stats(dns_adb_t *adb, int counter) {
    // The view may have no resolver statistics, in which case the count is dropped.
    if (adb->view->resstats != nullptr) omu_stats_increment(adb->view->resstats, counter);
}

// Works out where an alias leads and stores a copy in target, allocated from the database's memory
// context and released by clean_target. For a CNAME that is the record's own name; for a DNAME it
// is built from the queried name. Only the first record of the set is used.
omu_result_t set_target(dns_adb_t *adb, const dns_name_t *name, const dns_name_t *fname,
                        dns_rdataset_t *rdataset, dns_name_t *target) {
    // The target must be empty on entry, since overwriting a filled one would lose its memory;
    // dns__adb_fetchdone calls clean_target first.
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
    if (!dns_name_issubdomain(name, fname) || dns_name_equal(name, fname)) return OMU_R_UNEXPECTED;
    dns_rdata_dname_t dname;
    result = dns_rdata_tostruct(&rdata, &dname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    dns_fixedname_t fixed1, fixed2;
    dns_name_t *prefix = dns_fixedname_initname(&fixed1);
    dns_name_t *newtarget = dns_fixedname_initname(&fixed2);
    // Cuts off the owner's labels and puts the DNAME target in their place: for a.b.old.test with
    // owner old.test and target new.test, the prefix is a.b and the result a.b.new.test. Joining
    // can fail if the result is too long for a DNS name.
    dns_name_split(name, dns_name_countlabels(fname), prefix, nullptr);
    result = dns_name_concatenate(prefix, &dname.dname, newtarget, nullptr);
    dns_rdata_freestruct(&dname);
    if (result != OMU_R_SUCCESS) return result;
    return dns_name_dup(newtarget, adb->mctx, target);
}

// Hooks each address in the set to the name, reusing an existing entry for the address or creating
// one. The family's expiry is updated even when the set is empty or memory runs out. The caller
// must hold the name's bucket lock.
omu_result_t import_rdataset(dns_adbname_t *adbname, dns_rdataset_t *rdataset, omu_stdtime_t now) {
    dns_adb_t *adb = adbname->adb;
    dns_rdatatype_t rdtype = rdataset->type;
    INSIST(rdtype == dns_rdatatype_a || rdtype == dns_rdatatype_aaaa);
    bool v4 = rdtype == dns_rdatatype_a;
    dns_adbnamehooklist_t *hooks = v4 ? &adbname->v4 : &adbname->v6;
    unsigned int family = v4 ? DNS_ADBFIND_V4 : DNS_ADBFIND_V6;
    // Carries the entry bucket that is locked from one address to the next; -1 means none is
    // locked yet.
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
        // Allocated before the entry lookup, so that a failure here leaves no entry changed.
        nh = new_adbnamehook(adb, nullptr);
        if (nh == nullptr) {
            adbname->partial_result |= family;
            result = OMU_R_NOMEMORY;
            break;
        }
        // The bucket is locked whether or not an entry was found, so the new entry can be linked,
        // or the found one's refcnt raised, without another thread interfering.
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
            // If this name already has a hook to the entry, the new hook is freed and refcnt stays
            // as it is, so a repeated address is counted once per name.
            dns_adbnamehook *anh = OMU_LIST_HEAD(*hooks);
            while (anh != nullptr && anh->entry != found) anh = OMU_LIST_NEXT(anh, plink);
            if (anh == nullptr) {
                found->refcnt++;
                nh->entry = found;
            } else {
                free_adbnamehook(adb, &nh);
            }
        }
        // Also set for a duplicate address: the name does have a usable address, even though no
        // hook was added.
        added = true;
        if (nh != nullptr) OMU_LIST_APPEND(*hooks, nh, plink);
        nh = nullptr;
        result = dns_rdataset_next(rdataset);
    }
    // A hook left over here belongs to an address whose entry could not be allocated; it was never
    // put on the list.
    if (nh != nullptr) free_adbnamehook(adb, &nh);
    if (addr_bucket != -1) UNLOCK(&adb->entrylocks[addr_bucket]);

    // Addresses learned as glue or additional data get the shortest lifetime whatever their own
    // TTL: 3600 becomes 10.
    if (rdataset->trust == dns_trust_glue || rdataset->trust == dns_trust_additional)
        rdataset->ttl = 10;
    else
        rdataset->ttl = ttlclamp(rdataset->ttl);
    omu_stdtime_t *expire = v4 ? &adbname->expire_v4 : &adbname->expire_v6;
    DP(20,
       v4 ? "expire_v4 set to MIN(%u,%u) import_rdataset"
          : "expire_v6 set to MIN(%u,%u) import_rdataset",
       *expire, now + rdataset->ttl);
    *expire = std::min<omu_stdtime_t>(*expire, now + rdataset->ttl);
    // One imported address is enough for success. If memory runs out on the third of three
    // records, the first two are kept, partial_result marks the family, and the caller still sees
    // success.
    if (added) return OMU_R_SUCCESS;
    return result;
}

// Safe to repeat: the label count tells whether there is anything to free, and reinitialising
// brings it back to zero.
void clean_target(dns_adb_t *adb, dns_name_t *target) {
    if (dns_name_countlabels(target) > 0) {
        dns_name_free(target, adb->mctx);
        dns_name_init(target, nullptr);
    }
}

// Only requests cancellation. The fetch pointers stay set, because dns__adb_fetchdone matches its
// event against them and clears them itself.
void cancel_fetches_at_name(dns_adbname_t *name) {
    dns_adb_t *adb = name->adb;
    if (name->fetch_a != nullptr) adb->fetcher.cancelfetch(adb->fetcher.arg, name->fetch_a->fetch);
    if (name->fetch_aaaa != nullptr)
        adb->fetcher.cancelfetch(adb->fetcher.arg, name->fetch_aaaa->fetch);
}

// Returns a find tied to no name, or null if the pool or the mutex fails. The database's internal
// reference is taken after the last step that can fail, so the error paths have no count to undo.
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
    // Set last, so the validity check passes only for a fully built find.
    find->magic = DNS_ADBFIND_MAGIC;
    return find;
}

// Clears the caller's pointer and returns what dec_adb_irefcnt reports about the database
// reference taken in new_adbfind. The find must already be off its name and have an empty address
// list.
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

// Wakes the finds waiting on a name, according to the event type and the address families in
// addrs. A woken find is detached from the name, given both families' results and sent its event.
// Call it with the name's bucket locked and after fetch_err and fetch6_err are up to date, since
// they are copied here.
void clean_finds_at_name(dns_adbname_t *name, omu_eventtype_t evtype, unsigned int addrs) {
    DP(50, "ENTER clean_finds_at_name, name %p, evtype %08x, addrs %08x", static_cast<void *>(name),
       evtype, addrs);
    dns_adbfind_t *find = OMU_LIST_HEAD(name->finds);
    while (find != nullptr) {
        LOCK(&find->lock);
        // Read before the find is unlinked and its event sent; after that the receiver may dispose
        // of it.
        dns_adbfind_t *next = OMU_LIST_NEXT(find, plink);
        bool process = false;
        switch (evtype) {
            case DNS_EVENT_ADBMOREADDRESSES:
                DP(3, "DNS_EVENT_ADBMOREADDRESSES");
                // New addresses wake just the finds that still wait for that family; a find
                // waiting only for AAAA stays queued when A records arrive.
                if ((find->flags & addrs) != 0) {
                    find->flags &= ~addrs;
                    process = true;
                }
                break;
            case DNS_EVENT_ADBNOMOREADDRESSES:
                DP(3, "DNS_EVENT_ADBNOMOREADDRESSES");
                // A find waiting for both families is not woken when A fails, only when AAAA has
                // failed too and no wanted family remains.
                find->flags &= ~addrs;
                if ((find->flags & DNS_ADBFIND_ADDRESSMASK) == 0) process = true;
                break;
            // Other events, such as cancellation, end the wait for every find on the name.
            default:
                find->flags &= ~addrs;
                process = true;
                break;
        }
        if (process) {
            DP(5, "cfan: processing find %p", static_cast<void *>(find));
            OMU_LIST_UNLINK(name->finds, find, plink);
            // These two resets are what free_adbfind checks for before it lets a find go.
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
// The completion of an address fetch, on the database's task.
void dns__adb_fetchdone(omu_task_t *, omu_event_t *ev) {
    INSIST(ev->ev_type == DNS_EVENT_FETCHDONE);
    auto *dev = reinterpret_cast<dns__adbfetchevent *>(ev);
    auto *name = static_cast<dns_adbname_t *>(ev->ev_arg);
    INSIST(DNS_ADBNAME_VALID(name));
    dns_adb_t *adb = name->adb;
    INSIST(DNS_ADB_VALID(adb));
    // Copied because the name may be gone after kill_name, while its bucket still has to be
    // unlocked.
    int bucket = name->lock_bucket;
    LOCK(&adb->namelocks[bucket]);
    INSIST(name_has_fetch(name));

    unsigned int family;
    dns_adbfetch *fetch;
    // The event does not say which family it answers, so it is matched by fetch handle. Clearing
    // the name's pointer marks that family as no longer being fetched.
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
    // Assume failure; only a stored alias target or an imported address changes this to the event
    // announcing more addresses.
    omu_eventtype_t ev_status = DNS_EVENT_ADBNOMOREADDRESSES;
    if (dev->node != nullptr) dns_db_detachnode(dev->db, &dev->node);
    if (dev->db != nullptr) dns_db_detach(&dev->db);

    // The name was killed while the fetch was running, so the answer is dropped. The exit check
    // waits until the bucket lock is released.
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
    // These references pick the A or AAAA fields once, so the branches below serve both families.
    omu_stdtime_t &expire = v4 ? name->expire_v4 : name->expire_v6;
    unsigned int &err = v4 ? name->fetch_err : name->fetch6_err;
    int failcounter =
        v4 ? DNS_RESSTATSCOUNTER_GLUEFETCHV4FAIL : DNS_RESSTATSCOUNTER_GLUEFETCHV6FAIL;
    // A cached negative answer is remembered for its clamped TTL, so the name's status records
    // whether the name or just this record type is absent.
    if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET) {
        dev->rdataset->ttl = ttlclamp(dev->rdataset->ttl);
        DP(20,
           v4 ? "adb fetch name %p: caching negative entry for A (ttl %u)"
              : "adb fetch name %p: caching negative entry for AAAA (ttl %u)",
           static_cast<void *>(name), dev->rdataset->ttl);
        expire = std::min<omu_stdtime_t>(expire, now + dev->rdataset->ttl);
        err = result == DNS_R_NCACHENXDOMAIN ? FIND_ERR_NXDOMAIN : FIND_ERR_NXRRSET;
        inc_stats(adb, failcounter);
    } else if (result == DNS_R_CNAME || result == DNS_R_DNAME) {
        dev->rdataset->ttl = ttlclamp(dev->rdataset->ttl);
        // The old target is dropped before the new one is built. If set_target fails, the name is
        // left with no alias, an unset expiry and its previous fetch status, and waiters are told
        // there are no more addresses.
        clean_target(adb, &name->target);
        name->expire_target = DNS_ADB_INVALIDTIME;
        result = set_target(adb, &name->name, dns_fixedname_name(&dev->foundname), dev->rdataset,
                            &name->target);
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
        // A failed fetch is remembered for at most 300 seconds; an earlier expiry is kept.
        expire = std::min<omu_stdtime_t>(expire, now + 300);
        err = FIND_ERR_FAILURE;
        inc_stats(adb, failcounter);
    } else if (import_rdataset(name, &fetch->rdataset, now) == OMU_R_SUCCESS) {
        ev_status = DNS_EVENT_ADBMOREADDRESSES;
        err = FIND_ERR_SUCCESS;
    }

    free_adbfetch(adb, &fetch);
    omu_event_free(&ev);
    // Runs after the status is stored, because the finds copy it, and before the bucket is
    // unlocked, because the list of finds belongs to the name.
    clean_finds_at_name(name, ev_status, family);
    UNLOCK(&adb->namelocks[bucket]);
}
