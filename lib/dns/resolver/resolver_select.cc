// Choosing where a fetch context's next query goes: gathering forwarders,
// the zone's name-server addresses and the dual-stack alternates, ordering
// them by jittered round-trip time, skipping excluded and bad servers, and
// the context's list of bad servers.
#include <dns/acl.h>
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/forward.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/message_text.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/random.h>
#include <omu/sockaddr.h>
#include <omu/time.h>

#include <cstring>

#include "resolver/resolver_p.h"

namespace {

void fctx_finddone(omu_task_t *task, omu_event_t *event);

bool isstrictsubdomain(const dns_name_t *name1, const dns_name_t *name2) {
    int order;
    unsigned int nlabels;
    return dns_name_fullcompare(name1, name2, &order, &nlabels) == dns_namereln_subdomain;
}

omu_uint32_t random_bits(fetchctx_t *fctx, unsigned int bits) {
    REQUIRE(bits <= 32);
    if (bits == 0) return 0;
    omu_uint32_t answer = 0;
    if (bits >= fctx->rand_bits) {
        // The pool's remaining bits become the high part.
        if (fctx->rand_bits > 0) answer = fctx->rand_buf << (bits - fctx->rand_bits);
        bits -= fctx->rand_bits;
        omu_random_get(&fctx->rand_buf);
        fctx->rand_bits = 32;
    }
    if (bits > 0) {
        omu_uint32_t mask = bits == 32 ? 0xffffffffU : (1U << bits) - 1;
        answer |= fctx->rand_buf & mask;
        fctx->rand_buf = bits == 32 ? 0 : fctx->rand_buf >> bits;
        fctx->rand_bits -= bits;
    }
    return answer;
}

// Jitter on the context's copy: tried servers keep their estimate within
// 128 ms above it; untried ones sort before servers slower than 8 ms.
void randomize_srtt(fetchctx_t *fctx, dns_adbaddrinfo_t *ai) {
    if ((ai->flags & FCTX_ADDRINFO_TRIED) != 0) {
        ai->srtt >>= 10;
        ai->srtt |= random_bits(fctx, 7);
        ai->srtt <<= 10;
    } else {
        ai->srtt = random_bits(fctx, 3) << 10;
    }
}

void sort_adbfind(fetchctx_t *fctx, dns_adbfind_t *find) {
    for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list); ai != nullptr;
         ai = OMU_LIST_NEXT(ai, publink))
        randomize_srtt(fctx, ai);
    OMU_LIST(dns_adbaddrinfo_t) sorted;
    OMU_LIST_INIT(sorted);
    while (dns_adbaddrinfo_t *best = OMU_LIST_HEAD(find->list)) {
        for (dns_adbaddrinfo_t *ai = OMU_LIST_NEXT(best, publink); ai != nullptr;
             ai = OMU_LIST_NEXT(ai, publink))
            if (ai->srtt < best->srtt) best = ai;
        OMU_LIST_UNLINK(find->list, best, publink);
        OMU_LIST_APPEND(sorted, best, publink);
    }
    find->list.head = sorted.head;
    find->list.tail = sorted.tail;
}

void sort_finds(fetchctx_t *fctx, dns_adbfindlist_t *findlist) {
    for (dns_adbfind_t *f = OMU_LIST_HEAD(*findlist); f != nullptr; f = OMU_LIST_NEXT(f, publink))
        sort_adbfind(fctx, f);
    dns_adbfindlist_t sorted;
    OMU_LIST_INIT(sorted);
    while (dns_adbfind_t *best = OMU_LIST_HEAD(*findlist)) {
        INSIST(!OMU_LIST_EMPTY(best->list));
        for (dns_adbfind_t *f = OMU_LIST_NEXT(best, publink); f != nullptr;
             f = OMU_LIST_NEXT(f, publink)) {
            INSIST(!OMU_LIST_EMPTY(f->list));
            if (OMU_LIST_HEAD(f->list)->srtt < OMU_LIST_HEAD(best->list)->srtt) best = f;
        }
        OMU_LIST_UNLINK(*findlist, best, publink);
        OMU_LIST_APPEND(sorted, best, publink);
    }
    *findlist = sorted;
}

// Ascending round-trip time; among equals the newest first.
void insert_bysrtt(dns_adbaddrinfolist_t *list, dns_adbaddrinfo_t *ai) {
    dns_adbaddrinfo_t *cur = OMU_LIST_HEAD(*list);
    while (cur != nullptr && cur->srtt < ai->srtt) cur = OMU_LIST_NEXT(cur, publink);
    if (cur == nullptr)
        OMU_LIST_APPEND(*list, ai, publink);
    else
        OMU_LIST_INSERTBEFORE(*list, cur, ai, publink);
}

bool havedispatch(dns_resolver_t *res, int pf) {
    return pf == AF_INET ? res->dispatchv4 != nullptr : res->dispatchv6 != nullptr;
}

// Whether the context looks up an address of one of the servers it is to
// ask: then the other lookups of names inside its zone are its siblings,
// each needing the same servers, and any of them may be waiting for it.
bool asks_for_own_server(fetchctx_t *fctx) {
    if (fctx->type != dns_rdatatype_a && fctx->type != dns_rdatatype_aaaa) return false;
    if (!dns_rdataset_isassociated(&fctx->nameservers)) return false;
    dns_rdataset_t ns;
    dns_rdataset_init(&ns);
    dns_rdataset_clone(&fctx->nameservers, &ns);
    bool own = false;
    for (omu_result_t r = dns_rdataset_first(&ns); r == OMU_R_SUCCESS && !own;
         r = dns_rdataset_next(&ns)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&ns, &rdata);
        dns_rdata_ns_t target;
        if (dns_rdata_tostruct(&rdata, &target, nullptr) != OMU_R_SUCCESS) continue;
        own = dns_name_equal(&target.name, &fctx->name);
        dns_rdata_freestruct(&target);
    }
    dns_rdataset_disassociate(&ns);
    return own;
}

bool isaddresslookup(const fetchctx_t *fctx) {
    return fctx->type == dns_rdatatype_a || fctx->type == dns_rdatatype_aaaa;
}

// How many names a search for a ring of waiting lookups looks at. Past
// that the chain of lookups waiting on each other is far longer than any
// delegation needs, and the wait is refused as if it closed a ring.
constexpr unsigned int RING_SEARCHMAX = 128;

// Whether a lookup of target waits, directly or through the lookups it
// waits on, for the addresses of self: then waiting on target would close
// a ring that only the contexts' lifetimes end. Under res->wlock.
// selfhash is the hash of self that the contexts' table files it under.
bool closes_ring(dns_resolver_t *res, const dns_name_t *self, unsigned int selfhash,
                 const dns_name_t *target) {
    const dns_name_t *seen[RING_SEARCHMAX];
    unsigned int hashes[RING_SEARCHMAX];
    unsigned int nseen = 0, next = 0;
    seen[nseen] = target;
    hashes[nseen++] = dns_name_fullhash(target, false);
    // seen[] is the search's queue as well: names from next on are still
    // to be followed.
    while (next < nseen) {
        const dns_name_t *n = seen[next];
        unsigned int h = hashes[next++];
        if (h == selfhash && dns_name_equal(n, self)) return true;
        for (addrwait_t *w = OMU_LIST_HEAD(res->addrwaits); w != nullptr;
             w = OMU_LIST_NEXT(w, link)) {
            if (w->fctx->hashval != h || !dns_name_equal(&w->fctx->name, n)) continue;
            const dns_name_t *t = dns_fixedname_name(&w->target);
            unsigned int th = dns_name_fullhash(t, false);
            bool known = false;
            for (unsigned int i = 0; i < nseen && !known; i++)
                known = hashes[i] == th && dns_name_equal(seen[i], t);
            if (known) continue;
            if (nseen == RING_SEARCHMAX) return true;
            seen[nseen] = t;
            hashes[nseen++] = th;
        }
    }
    return false;
}

// Records that fctx is about to wait for the addresses of target, unless
// that closes a ring (*ring set, nothing recorded). Null without a record
// (a ring, or no memory: then the wait goes unrecorded).
addrwait_t *addrwait_begin(fetchctx_t *fctx, const dns_name_t *target, bool *ring) {
    dns_resolver_t *res = fctx->res;
    omu_mem_t *mctx = res->buckets[fctx->bucketnum].mctx;
    auto *w = static_cast<addrwait_t *>(omu_mem_get(mctx, sizeof(addrwait_t)));
    if (w != nullptr) {
        w->fctx = fctx;
        w->find = nullptr;
        OMU_LINK_INIT(w, link);
        if (dns_name_copy(target, dns_fixedname_initname(&w->target), nullptr) != OMU_R_SUCCESS) {
            omu_mem_put(mctx, w, sizeof(*w));
            w = nullptr;
        }
    }
    // The check and the record are one step: of two lookups that would
    // wait on each other, the second sees the first.
    std::lock_guard<std::mutex> g(res->wlock);
    *ring = closes_ring(res, &fctx->name, fctx->hashval, target);
    if (*ring || w == nullptr) {
        if (w != nullptr) omu_mem_put(mctx, w, sizeof(*w));
        return nullptr;
    }
    OMU_LIST_APPEND(res->addrwaits, w, link);
    fctx->addrwaits++;
    return w;
}

void addrwait_cancel(fetchctx_t *fctx, addrwait_t *w) {
    dns_resolver_t *res = fctx->res;
    {
        std::lock_guard<std::mutex> g(res->wlock);
        OMU_LIST_UNLINK(res->addrwaits, w, link);
        INSIST(fctx->addrwaits > 0);
        fctx->addrwaits--;
    }
    omu_mem_put(res->buckets[fctx->bucketnum].mctx, w, sizeof(*w));
}

void findname(fetchctx_t *fctx, dns_name_t *name, in_port_t port, unsigned int options,
              unsigned int flags, omu_stdtime_t now, bool *need_alternate, unsigned int *lookups,
              bool ownserver = false) {
    dns_resolver_t *res = fctx->res;
    bool inzone = dns_name_issubdomain(name, &fctx->domain);
    if (inzone) options |= DNS_ADBFIND_STARTATZONE;
    options |= DNS_ADBFIND_GLUEOK | DNS_ADBFIND_HINTOK;
    // Bounded work: a referral naming many servers without addresses
    // starts lookups for the first few only; the others are used when
    // their addresses are known.
    if (*lookups >= FCTX_MAXADDRLOOKUPS) options |= DNS_ADBFIND_NOFETCH;
    // A server whose name is the address this context is itself looking
    // up: the database's lookup of that name is this context (or would be
    // one more asking the same servers), so waiting for it only ends when
    // the context's lifetime does. Take what the database holds now and
    // neither wait nor start a lookup.
    // The same holds for the zone's other server names when this context
    // is itself the lookup of one of them: their lookups go to the servers
    // this context has found wanting, and two such lookups would wait for
    // each other.
    if (((fctx->type == dns_rdatatype_a || fctx->type == dns_rdatatype_aaaa) &&
         dns_name_equal(name, &fctx->name)) ||
        (ownserver && inzone))
        options =
            (options & ~(DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_EMPTYEVENT)) | DNS_ADBFIND_NOFETCH;
    // The general form of the same: an address lookup does not wait on a
    // server name whose lookup waits, through however many other lookups,
    // on this one (zones whose server names live in each other's zone).
    // It takes what the database holds for that name now.
    addrwait_t *wait = nullptr;
    if (isaddresslookup(fctx) && (options & DNS_ADBFIND_WANTEVENT) != 0) {
        bool ring = false;
        wait = addrwait_begin(fctx, name, &ring);
        if (ring) {
            options =
                (options & ~(DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_EMPTYEVENT)) | DNS_ADBFIND_NOFETCH;
            if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) {
                char namebuf[DNS_NAME_FORMATSIZE];
                dns_name_format(name, namebuf, sizeof(namebuf));
                omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER,
                              OMU_LOG_DEBUG(3),
                              "fctx %p(%s): not waiting for %s: its lookup waits on this one",
                              static_cast<void *>(fctx), fctx__info(fctx).text, namebuf);
            }
        }
    }
    dns_adbfind_t *find = nullptr;
    omu_result_t result = dns_adb_createfind(fctx->adb, res->buckets[fctx->bucketnum].task,
                                             fctx_finddone, fctx, name, &fctx->name, fctx->type,
                                             options, now, nullptr, res->view->dstport, &find);
    if (wait != nullptr) {
        if (result == OMU_R_SUCCESS && OMU_LIST_EMPTY(find->list) &&
            (find->options & DNS_ADBFIND_WANTEVENT) != 0) {
            // The find reports on this task, after this step: its event
            // cannot come before the record knows it.
            std::lock_guard<std::mutex> g(res->wlock);
            wait->find = find;
        } else {
            addrwait_cancel(fctx, wait);
        }
    }
    if (result != OMU_R_SUCCESS) {
        if (result == DNS_R_ALIAS) {
            dns_adb_destroyfind(&find);
            fctx->adberr++;
        } else if (find != nullptr) {
            dns_adb_destroyfind(&find);
        }
        return;
    }
    bool unshared = (fctx->options & DNS_FETCHOPT_UNSHARED) != 0;
    if (!OMU_LIST_EMPTY(find->list)) {
        INSIST((find->options & DNS_ADBFIND_WANTEVENT) == 0);
        if (flags != 0 || port != 0) {
            for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list); ai != nullptr;
                 ai = OMU_LIST_NEXT(ai, publink)) {
                ai->flags |= flags;
                if (port != 0) omu_sockaddr_setport(&ai->sockaddr, port);
            }
        }
        if ((flags & FCTX_ADDRINFO_FORWARDER) != 0)
            OMU_LIST_APPEND(fctx->altfinds, find, publink);
        else
            OMU_LIST_APPEND(fctx->finds, find, publink);
    } else if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) {
        (*lookups)++;
        LOCK(&res->buckets[fctx->bucketnum].lock);
        fctx->pending++;
        UNLOCK(&res->buckets[fctx->bucketnum].lock);
        if (need_alternate != nullptr && !*need_alternate && unshared) {
            // The find's lookups may be ending on another task right now,
            // which sets their results under the find's lock.
            LOCK(&find->lock);
            const bool v4nx = find->result_v4 == DNS_R_NXDOMAIN;
            const bool v6nx = find->result_v6 == DNS_R_NXDOMAIN;
            UNLOCK(&find->lock);
            if ((res->dispatchv4 == nullptr && !v6nx) || (res->dispatchv6 == nullptr && !v4nx))
                *need_alternate = true;
        }
    } else {
        if ((find->options & DNS_ADBFIND_LAMEPRUNED) != 0)
            fctx->lamecount++;
        else
            fctx->adberr++;
        if (need_alternate != nullptr && !*need_alternate &&
            ((res->dispatchv4 == nullptr && find->result_v6 == DNS_R_NXRRSET) ||
             (res->dispatchv6 == nullptr && find->result_v4 == DNS_R_NXRRSET)))
            *need_alternate = true;
        dns_adb_destroyfind(&find);
    }
}

bool bad_server(fetchctx_t *fctx, const omu_sockaddr_t *address) {
    for (omu_sockaddr_t *sa = OMU_LIST_HEAD(fctx->bad); sa != nullptr; sa = OMU_LIST_NEXT(sa, link))
        if (omu_sockaddr_equal(sa, address)) return true;
    return false;
}

// Marks every known-bad address; true when nothing is left unmarked.
bool mark_bad(fetchctx_t *fctx) {
    bool all_bad = true;
    auto check = [&](dns_adbaddrinfo_t *ai) {
        if (bad_server(fctx, &ai->sockaddr))
            ai->flags |= FCTX_ADDRINFO_MARK;
        else
            all_bad = false;
    };
    for (dns_adbfindlist_t *fl : {&fctx->finds, &fctx->altfinds})
        for (dns_adbfind_t *f = OMU_LIST_HEAD(*fl); f != nullptr; f = OMU_LIST_NEXT(f, publink))
            for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(f->list); ai != nullptr;
                 ai = OMU_LIST_NEXT(ai, publink))
                check(ai);
    for (dns_adbaddrinfolist_t *al : {&fctx->forwaddrs, &fctx->altaddrs})
        for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(*al); ai != nullptr;
             ai = OMU_LIST_NEXT(ai, publink))
            check(ai);
    return all_bad;
}

omu_result_t fctx_getaddresses(fetchctx_t *fctx, omu_boolean_t badcache) {
    dns_resolver_t *res = fctx->res;
    fctx__trace(fctx, "getaddresses");
    fctx->restarts++;
    if (fctx->restarts > FCTX_MAXRESTARTS) {
        fctx__trace(fctx, "too many restarts");
        return DNS_R_SERVFAIL;
    }
    INSIST(OMU_LIST_EMPTY(fctx->forwaddrs));
    INSIST(OMU_LIST_EMPTY(fctx->altaddrs));

    // A resolver made without its view's address database has nowhere to
    // find servers: nothing is gathered and the context fails below.
    bool haveadb = fctx->adb != nullptr;
    // Forwarders: the context never has its own, so the view's table.
    const omu_sockaddr_t *fwd = nullptr;
    dns_forwarders_t *forwarders = nullptr;
    if (haveadb && res->view->fwdtable != nullptr) {
        dns_fixedname_t ffound, fparent;
        dns_name_t *found = dns_fixedname_initname(&ffound);
        const dns_name_t *lookup = &fctx->name;
        if (dns_rdatatype_atparent(fctx->type) && dns_name_countlabels(&fctx->name) > 1) {
            dns_name_t *parent = dns_fixedname_initname(&fparent);
            dns_name_getlabelsequence(&fctx->name, 1, dns_name_countlabels(&fctx->name) - 1,
                                      parent);
            lookup = parent;
        }
        if (dns_fwdtable_find2(res->view->fwdtable, lookup, found, &forwarders) == OMU_R_SUCCESS) {
            fwd = OMU_LIST_HEAD(forwarders->addrs);
            fctx->fwdpolicy = forwarders->fwdpolicy;
            if (fctx->fwdpolicy == dns_fwdpolicy_only && isstrictsubdomain(found, &fctx->domain)) {
                omu_mem_t *mctx = res->buckets[fctx->bucketnum].mctx;
                dns_name_t copy;
                dns_name_init(&copy, nullptr);
                omu_result_t result = dns_name_dup(found, mctx, &copy);
                if (result != OMU_R_SUCCESS) return result;
                dns_name_free(&fctx->domain, mctx);
                dns_name_init(&fctx->domain, nullptr);
                result = dns_name_dup(&copy, mctx, &fctx->domain);
                dns_name_free(&copy, mctx);
                if (result != OMU_R_SUCCESS) return result;
                result = fctx__movezone(fctx);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
    }
    for (; fwd != nullptr; fwd = OMU_LIST_NEXT(fwd, link)) {
        if (!havedispatch(res, omu_sockaddr_pf(fwd))) continue;
        dns_adbaddrinfo_t *ai = nullptr;
        if (dns_adb_findaddrinfo(fctx->adb, fwd, &ai, 0) != OMU_R_SUCCESS) continue;
        ai->flags |= FCTX_ADDRINFO_FORWARDER;
        insert_bysrtt(&fctx->forwaddrs, ai);
    }

    if (haveadb && fctx->fwdpolicy != dns_fwdpolicy_only) {
        unsigned int stdoptions = DNS_ADBFIND_EMPTYEVENT | DNS_ADBFIND_WANTEVENT;
        if (fctx->restarts == 1) stdoptions |= DNS_ADBFIND_AVOIDFETCHES;
        if (res->dispatchv4 != nullptr) stdoptions |= DNS_ADBFIND_INET;
        if (res->dispatchv6 != nullptr) stdoptions |= DNS_ADBFIND_INET6;
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        INSIST(OMU_LIST_EMPTY(fctx->finds));
        INSIST(OMU_LIST_EMPTY(fctx->altfinds));
        bool need_alternate = false;
        unsigned int lookups = 0;
        if ((stdoptions & DNS_ADBFIND_ADDRESSMASK) != 0 &&
            dns_rdataset_isassociated(&fctx->nameservers)) {
            bool ownserver = asks_for_own_server(fctx);
            omu_result_t result;
            for (result = dns_rdataset_first(&fctx->nameservers); result == OMU_R_SUCCESS;
                 result = dns_rdataset_next(&fctx->nameservers)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&fctx->nameservers, &rdata);
                dns_rdata_ns_t ns;
                if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
                findname(fctx, &ns.name, 0, stdoptions, 0, now, &need_alternate, &lookups,
                         ownserver);
                dns_rdata_freestruct(&ns);
            }
            if (result != OMU_R_NOMORE) return result;
        }
        if (need_alternate) {
            int family = res->dispatchv6 != nullptr ? AF_INET6 : AF_INET;
            for (alternate_t *a = OMU_LIST_HEAD(res->alternates); a != nullptr;
                 a = OMU_LIST_NEXT(a, link)) {
                if (!a->isaddress) {
                    findname(fctx, &a->_u._n.name, a->_u._n.port, stdoptions,
                             FCTX_ADDRINFO_FORWARDER, now, nullptr, &lookups);
                    continue;
                }
                if (omu_sockaddr_pf(&a->_u.addr) != family) continue;
                dns_adbaddrinfo_t *ai = nullptr;
                if (dns_adb_findaddrinfo(fctx->adb, &a->_u.addr, &ai, 0) != OMU_R_SUCCESS) continue;
                ai->flags |= FCTX_ADDRINFO_FORWARDER;
                insert_bysrtt(&fctx->altaddrs, ai);
            }
        }
    }

    bool all_bad = mark_bad(fctx);
    if (all_bad) {
        LOCK(&res->buckets[fctx->bucketnum].lock);
        unsigned int pending = fctx->pending;
        UNLOCK(&res->buckets[fctx->bucketnum].lock);
        if (pending > 0) return DNS_R_WAIT;
        fctx__trace(fctx, "no addresses");
        if (badcache && (fctx->type == dns_rdatatype_dnskey || fctx->type == dns_rdatatype_dlv ||
                         fctx->type == dns_rdatatype_ds)) {
            omu_interval_t i;
            omu_interval_set(&i, res->lame_ttl > 30 ? res->lame_ttl : 30, 0);
            omu_time_t expire;
            if (omu_time_nowplusinterval(&expire, &i) == OMU_R_SUCCESS)
                dns_resolver_addbadcache(res, &fctx->name, fctx->type, &expire);
        }
        return OMU_R_FAILURE;
    }
    sort_finds(fctx, &fctx->finds);
    sort_finds(fctx, &fctx->altfinds);
    return OMU_R_SUCCESS;
}

void possibly_mark(fetchctx_t *fctx, dns_adbaddrinfo_t *addr) {
    dns_resolver_t *res = fctx->res;
    const omu_sockaddr_t *sa = &addr->sockaddr;
    const char *msg = nullptr;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sa);
    dns_acl_t *blackhole = dns_dispatchmgr_getblackhole(res->dispatchmgr);
    int match;
    bool bogus = false;
    dns_peer_t *peer = nullptr;
    if (res->view->peers != nullptr &&
        dns_peerlist_peerbyaddr(res->view->peers, &na, &peer) == OMU_R_SUCCESS) {
        omu_boolean_t b = false;
        if (dns_peer_getbogus(peer, &b) == OMU_R_SUCCESS) bogus = b;
    }
    if ((blackhole != nullptr &&
         dns_acl_match(&na, nullptr, blackhole, &res->view->aclenv, &match, nullptr) ==
             OMU_R_SUCCESS &&
         match > 0) ||
        bogus) {
        msg = "ignoring blackholed / bogus server: ";
    } else if (omu_sockaddr_ismulticast(sa)) {
        msg = "ignoring multicast address: ";
    } else if (omu_sockaddr_isexperimental(sa)) {
        msg = "ignoring experimental address: ";
    } else if (sa->type.sa.sa_family == AF_INET6) {
        const unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
        static const unsigned char zero[12] = {};
        if (memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) {
            msg = "ignoring IPv6 mapped IPV4 address: ";
        } else if (memcmp(b, zero, 12) == 0) {
            // The unspecified and loopback addresses are not IPv4-compatible.
            omu_uint32_t last = (omu_uint32_t(b[12]) << 24) | (omu_uint32_t(b[13]) << 16) |
                                (omu_uint32_t(b[14]) << 8) | b[15];
            if (last != 0 && last != 1) msg = "ignoring IPv6 compatibility IPV4 address: ";
        }
    }
    if (msg == nullptr) return;
    addr->flags |= FCTX_ADDRINFO_MARK;
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3))) return;
    char buf[64];
    omu_netaddr_format(&na, buf, sizeof(buf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                  "fctx %p(%s): %s %s", static_cast<void *>(fctx), fctx__info(fctx).text, msg, buf);
}

bool unmarked(const dns_adbaddrinfo_t *ai) {
    return (ai->flags & FCTX_ADDRINFO_MARK) == 0;
}

// The first usable address of a find, marked; null when none is left.
dns_adbaddrinfo_t *takefrom(fetchctx_t *fctx, dns_adbfind_t *find) {
    for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list); ai != nullptr;
         ai = OMU_LIST_NEXT(ai, publink)) {
        if (!unmarked(ai)) continue;
        possibly_mark(fctx, ai);
        if (unmarked(ai)) {
            ai->flags |= FCTX_ADDRINFO_MARK;
            return ai;
        }
    }
    return nullptr;
}

// One turn around a find list from the find after *pos; *pos becomes the
// find where the walk stopped.
dns_adbaddrinfo_t *walkfinds(fetchctx_t *fctx, dns_adbfindlist_t *list, dns_adbfind_t **pos) {
    dns_adbfind_t *start = *pos == nullptr ? nullptr : OMU_LIST_NEXT(*pos, publink);
    if (start == nullptr) start = OMU_LIST_HEAD(*list);
    dns_adbfind_t *find = start;
    dns_adbaddrinfo_t *ai = nullptr;
    while (find != nullptr) {
        ai = takefrom(fctx, find);
        if (ai != nullptr) break;
        find = OMU_LIST_NEXT(find, publink);
        if (find == nullptr) find = OMU_LIST_HEAD(*list);
        if (find == start) break;
    }
    *pos = find;
    return ai;
}

dns_adbaddrinfo_t *fctx_nextaddress(fetchctx_t *fctx) {
    for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(fctx->forwaddrs); ai != nullptr;
         ai = OMU_LIST_NEXT(ai, publink)) {
        if (!unmarked(ai)) continue;
        possibly_mark(fctx, ai);
        if (unmarked(ai)) {
            ai->flags |= FCTX_ADDRINFO_MARK;
            fctx->find = nullptr;
            return ai;
        }
    }
    fctx->attributes |= FCTX_ATTR_TRIEDFIND;
    dns_adbfind_t *pos = fctx->find;
    dns_adbaddrinfo_t *ai = walkfinds(fctx, &fctx->finds, &pos);
    fctx->find = pos;
    if (ai != nullptr) return ai;

    fctx->attributes |= FCTX_ATTR_TRIEDALT;
    pos = fctx->altfind;
    dns_adbaddrinfo_t *faddr = walkfinds(fctx, &fctx->altfinds, &pos);
    dns_adbaddrinfo_t *chosen = nullptr;
    for (dns_adbaddrinfo_t *a = OMU_LIST_HEAD(fctx->altaddrs); a != nullptr;
         a = OMU_LIST_NEXT(a, publink)) {
        if (!unmarked(a)) continue;
        possibly_mark(fctx, a);
        if (!unmarked(a)) continue;
        if (faddr != nullptr && a->srtt >= faddr->srtt) continue;
        // A faster alternate address wins; the find's address stays
        // available for a later turn.
        a->flags |= FCTX_ADDRINFO_MARK;
        if (faddr != nullptr) faddr->flags &= ~FCTX_ADDRINFO_MARK;
        chosen = a;
        break;
    }
    if (chosen != nullptr) return chosen;
    fctx->altfind = pos;
    return faddr;
}

void fctx_finddone(omu_task_t *, omu_event_t *event) {
    auto *fctx = static_cast<fetchctx_t *>(event->ev_arg);
    auto *find = static_cast<dns_adbfind_t *>(event->ev_sender);
    REQUIRE(VALID_FCTX(fctx));
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    fctx__trace(fctx, "finddone");
    fctx__addrwait_end(fctx, find);
    bool want_try = false, want_done = false, bucket_empty = false;
    LOCK(&bucket->lock);
    INSIST(fctx->pending > 0);
    fctx->pending--;
    if ((fctx->attributes & FCTX_ATTR_ADDRWAIT) != 0) {
        INSIST((fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) == 0);
        if (event->ev_type == DNS_EVENT_ADBMOREADDRESSES) {
            fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
            want_try = true;
        } else {
            // A failed lookup while others still run keeps the context
            // waiting for them: giving up the wait here would leave it
            // idle until its timer, though the last lookup's end is what
            // decides.
            fctx->findfail++;
            if (fctx->pending == 0) {
                fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
                want_done = true;
            }
        }
    } else if ((fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0 && fctx->pending == 0 &&
               fctx->nqueries == 0 && OMU_LIST_EMPTY(fctx->validators) && fctx->references == 0) {
        bucket_empty = fctx__destroy(fctx);
    }
    UNLOCK(&bucket->lock);
    omu_event_free(&event);
    dns_adb_destroyfind(&find);
    if (want_try)
        fctx__try(fctx, true, false);
    else if (want_done)
        FCTX_DONE(fctx, OMU_R_FAILURE);
    else if (bucket_empty)
        res__empty_bucket(res);
}

}  // namespace

void fctx__addrwait_end(fetchctx_t *fctx, dns_adbfind_t *find) {
    dns_resolver_t *res = fctx->res;
    omu_mem_t *mctx = res->buckets[fctx->bucketnum].mctx;
    // The count changes only in the context's own steps on its bucket's
    // task (a wait begun, given up or ended), and a context that is done
    // begins none: read without the resolver-wide lock, a context that
    // waits for nobody (every one whose server addresses were known) ends
    // no wait and takes no lock.
    if (fctx->addrwaits == 0) return;
    std::lock_guard<std::mutex> g(res->wlock);
    addrwait_t *w = fctx->addrwaits == 0 ? nullptr : OMU_LIST_HEAD(res->addrwaits);
    while (w != nullptr) {
        addrwait_t *next = OMU_LIST_NEXT(w, link);
        if (w->fctx == fctx && (find == nullptr || w->find == find)) {
            OMU_LIST_UNLINK(res->addrwaits, w, link);
            omu_mem_put(mctx, w, sizeof(*w));
            INSIST(fctx->addrwaits > 0);
            if (--fctx->addrwaits == 0 || find != nullptr) break;
        }
        w = next;
    }
}

void fctx__add_bad(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, omu_result_t reason,
                   badnstype_t badtype) {
    if (reason == DNS_R_LAME)
        fctx->lamecount++;
    else if (badtype == badns_unreachable)
        fctx->neterr++;
    else if (badtype == badns_response)
        fctx->badresp++;
    const omu_sockaddr_t *address = &addrinfo->sockaddr;
    if (bad_server(fctx, address)) return;
    fctx__trace(fctx, "add_bad");
    omu_mem_t *mctx = fctx->res->buckets[fctx->bucketnum].mctx;
    auto *sa = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
    if (sa == nullptr) return;
    *sa = *address;
    OMU_LINK_INIT(sa, link);
    OMU_LIST_APPEND(fctx->bad, sa, link);
    if (reason == DNS_R_LAME) return;
    dns_message_t *rmsg = fctx->rmessage;
    if (reason == DNS_R_UNEXPECTEDRCODE && rmsg->rcode == RES_RCODE_SERVFAIL &&
        (addrinfo->flags & FCTX_ADDRINFO_FORWARDER) != 0)
        return;
    char code[64] = "";
    if (reason == DNS_R_UNEXPECTEDRCODE) {
        omu_buffer_t b;
        omu_buffer_init(&b, code + 1, sizeof(code) - 2);
        if (dns_rcode_totext(static_cast<dns_rcode_t>(rmsg->rcode), &b) == OMU_R_SUCCESS) {
            code[0] = ' ';
            code[1 + omu_buffer_usedlength(&b)] = '\0';
        }
    } else if (reason == DNS_R_UNEXPECTEDOPCODE) {
        omu_buffer_t b;
        omu_buffer_init(&b, code + 1, sizeof(code) - 2);
        if (dns_opcode_totext(static_cast<dns_opcode_t>(rmsg->opcode), &b) == OMU_R_SUCCESS) {
            code[0] = ' ';
            code[1 + omu_buffer_usedlength(&b)] = '\0';
        }
    }
    char namebuf[DNS_NAME_FORMATSIZE], typebuf[64], classbuf[64], addrbuf[80];
    dns_name_format(&fctx->name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(fctx->type, typebuf, sizeof(typebuf));
    dns_rdataclass_format(fctx->res->rdclass, classbuf, sizeof(classbuf));
    omu_sockaddr_format(address, addrbuf, sizeof(addrbuf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_LAME_SERVERS, DNS_LOGMODULE_RESOLVER, OMU_LOG_INFO,
                  "error (%s%s) resolving '%s/%s/%s': %s", omu_result_totext(reason), code, namebuf,
                  typebuf, classbuf, addrbuf);
}

void fctx__trydefault(fetchctx_t *fctx, omu_boolean_t retrying, omu_boolean_t badcache) {
    fctx__trace(fctx, "try");
    REQUIRE((fctx->attributes & FCTX_ATTR_ADDRWAIT) == 0);
    // Bounded work per question, however many servers and referrals.
    if (fctx->allqueries >= FCTX_MAXQUERIES) {
        fctx__trace(fctx, "too many queries");
        FCTX_DONE(fctx, DNS_R_SERVFAIL);
        return;
    }
    dns_adbaddrinfo_t *addrinfo = fctx_nextaddress(fctx);
    if (addrinfo == nullptr) {
        fctx__cancelqueries(fctx, true);
        fctx__cleanupfinds(fctx);
        fctx__cleanupaltfinds(fctx);
        fctx__cleanupforwaddrs(fctx);
        fctx__cleanupaltaddrs(fctx);
        omu_result_t result = fctx_getaddresses(fctx, badcache);
        if (result == DNS_R_WAIT) {
            fctx__trace(fctx, "addrwait");
            fctx->attributes |= FCTX_ATTR_ADDRWAIT;
            return;
        }
        if (result != OMU_R_SUCCESS) {
            FCTX_DONE(fctx, result);
            return;
        }
        addrinfo = fctx_nextaddress(fctx);
        if (addrinfo == nullptr) {
            FCTX_DONE(fctx, DNS_R_SERVFAIL);
            return;
        }
    }
    omu_result_t result = fctx__query(fctx, addrinfo, fctx->options);
    if (result != OMU_R_SUCCESS)
        FCTX_DONE(fctx, result);
    else if (retrying)
        res__inc_stats(fctx->res, dns_resstatscounter_retry);
}
