// What callers learn about servers, kept in the address database's
// entries: lameness per query name and type, smoothed round-trip times,
// the callers' flag bits, and stand-alone address infos for configured
// servers.
#include "resolver/adb_p.h"

using namespace adb;

namespace adb {

// Works on one entry per server address, guarded by the lock of its bucket, and on address infos,
// the handles through which callers reach an entry. dns_adb_findaddrinfo finds or makes the entry,
// copies its state into an info and takes a reference, which dns_adb_freeaddrinfo gives back. In
// between, the info is passed in to mark lameness, adjust the round-trip time or change flags; the
// last two update the info's copy along with the entry. entry_is_lame reads the marks and drops
// expired ones on its way, so its caller needs the bucket lock.
bool entry_is_lame(dns_adb_t *adb, dns_adbentry_t *entry, const dns_name_t *qname,
                   dns_rdatatype_t qtype, omu_stdtime_t now) {
    bool is_bad = false;
    dns_adblameinfo *li = OMU_LIST_HEAD(entry->lameinfo);
    // The walk goes on after a match so that expired marks further down are dropped too. With now
    // at 101, a mark of 100 is freed and one of 101 still counts.
    while (li != nullptr) {
        dns_adblameinfo *next = OMU_LIST_NEXT(li, plink);
        // A mark holds up to and including its own second.
        if (li->lame_timer < now) {
            OMU_LIST_UNLINK(entry->lameinfo, li, plink);
            free_adblameinfo(adb, &li);
        } else if (!is_bad && li->qtype == qtype && dns_name_equal(qname, &li->qname)) {
            is_bad = true;
        }
        li = next;
    }
    return is_bad;
}

// Takes a snapshot of the entry, so the info's time and flags can fall behind it later. No
// reference is taken here; dns_adb_findaddrinfo adds it once the info exists.
dns_adbaddrinfo_t *new_adbaddrinfo(dns_adb_t *adb, dns_adbentry_t *entry, in_port_t port) {
    auto *ai = static_cast<dns_adbaddrinfo_t *>(poolget(adb, &adb->aimp));
    if (ai == nullptr) return nullptr;
    ai->magic = DNS_ADBADDRINFO_MAGIC;
    ai->sockaddr = entry->sockaddr;
    omu_sockaddr_setport(&ai->sockaddr, port);
    ai->srtt = entry_srtt(entry);
    ai->flags = entry->flags;
    ai->entry = entry;
    OMU_LINK_INIT(ai, publink);
    return ai;
}

void free_adbaddrinfo(dns_adb_t *adb, dns_adbaddrinfo_t **infop) {
    dns_adbaddrinfo_t *ai = *infop;
    *infop = nullptr;
    INSIST(DNS_ADBADDRINFO_VALID(ai));
    // The entry must have been let go before this point: dns_adb_freeaddrinfo drops the reference
    // and clears the pointer first.
    INSIST(ai->entry == nullptr);
    INSIST(!OMU_LINK_LINKED(ai, publink));
    ai->magic = 0;
    poolput(adb, &adb->aimp, ai);
}

}  // namespace adb

// Keeps at most one mark per name and type: an existing one is reused, even if its time has
// passed, and a new one is made only when none matches.
omu_result_t dns_adb_marklame(dns_adb_t *adb, dns_adbaddrinfo_t *addr, dns_name_t *qname,
                              dns_rdatatype_t qtype, omu_stdtime_t expire_time) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(DNS_ADBADDRINFO_VALID(addr));
    REQUIRE(qname != nullptr);
    dns_adbentry_t *entry = addr->entry;
    INSIST(DNS_ADBENTRY_VALID(entry));
    int bucket = entry->lock_bucket;
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&adb->entrylocks[bucket]);
    dns_adblameinfo *li = OMU_LIST_HEAD(entry->lameinfo);
    while (li != nullptr && !(li->qtype == qtype && dns_name_equal(qname, &li->qname)))
        li = OMU_LIST_NEXT(li, plink);
    if (li != nullptr) {
        // A mark is lengthened, never shortened.
        if (expire_time > li->lame_timer) li->lame_timer = expire_time;
    } else {
        li = new_adblameinfo(adb, qname, qtype);
        if (li == nullptr) {
            result = OMU_R_NOMEMORY;
        } else {
            li->lame_timer = expire_time;
            OMU_LIST_PREPEND(entry->lameinfo, li, plink);
        }
    }
    UNLOCK(&adb->entrylocks[bucket]);
    return result;
}

// Factor is the weight of the old time in tenths. With 5000 stored, rtt 1000 and factor 7 the
// result is 500 * 7 + 100 * 3 = 3800; factor 0 takes the new time alone, rounded down to a
// multiple of ten.
void dns_adb_adjustsrtt(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int rtt,
                        unsigned int factor) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(DNS_ADBADDRINFO_VALID(addr));
    REQUIRE(factor <= 10);
    dns_adbentry_t *entry = addr->entry;
    INSIST(DNS_ADBENTRY_VALID(entry));
    omu_stdtime_t t = adb::now(adb);
    // No bucket lock: the info's reference keeps the entry, and the time
    // is folded in with one compare-and-swap.
    std::atomic_ref<unsigned int> srtt(entry->srtt);
    uint32_t old = srtt.load(std::memory_order_relaxed), next;
    do {
        // Factor 10 ignores rtt and ages the stored time by two percent, 5000 becoming 4900. The
        // product is formed in 64 bits because old * 98 can exceed 32; the other branch divides
        // first for the same reason.
        if (factor == 10)
            next = static_cast<uint32_t>((static_cast<uint64_t>(old) * 98) / 100);
        else
            next = (old / 10) * factor + (rtt / 10) * (10 - factor);
    } while (!srtt.compare_exchange_weak(old, next, std::memory_order_relaxed));
    addr->srtt = next;
    set_entry_expires(entry, t + 1800);
}

void dns_adb_changeflags(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int bits,
                         unsigned int mask) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(DNS_ADBADDRINFO_VALID(addr));
    dns_adbentry_t *entry = addr->entry;
    INSIST(DNS_ADBENTRY_VALID(entry));
    int bucket = entry->lock_bucket;
    // The dead mark is the database's own, never a caller's.
    mask &= ~DNS_ADBENTRY_DEAD;
    LOCK(&adb->entrylocks[bucket]);
    // Bits outside the mask survive. With a mask of 0x3, flags 0x5 and bits 0x2 give 0x4 | 0x2 =
    // 0x6. Entry and info are changed separately, as their other bits may differ.
    entry->flags = (entry->flags & ~mask) | (bits & mask);
    addr->flags = (addr->flags & ~mask) | (bits & mask);
    UNLOCK(&adb->entrylocks[bucket]);
}

omu_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const omu_sockaddr_t *sa,
                                  dns_adbaddrinfo_t **addrp, omu_stdtime_t now) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(sa != nullptr);
    REQUIRE(addrp != nullptr && *addrp == nullptr);
    omu_result_t result = OMU_R_SUCCESS;
    int bucket = -1;
    dns_adbentry_t *entry = find_entry_and_lock(adb, sa, &bucket, now);
    // The bucket's lock is held from here on, whether or not an entry was found, so each way out
    // goes through the unlock.
    if (adb->entry_sd[bucket]) {
        result = OMU_R_SHUTTINGDOWN;
        goto unlock;
    }
    if (entry == nullptr) {
        entry = new_adbentry(adb);
        if (entry == nullptr) {
            result = OMU_R_NOMEMORY;
            goto unlock;
        }
        entry->sockaddr = *sa;
        link_entry(adb, bucket, entry);
        DP(50, "findaddrinfo: new entry %p", static_cast<void *>(entry));
    } else {
        DP(50, "findaddrinfo: found entry %p", static_cast<void *>(entry));
    }
    {
        dns_adbaddrinfo_t *addr = new_adbaddrinfo(adb, entry, omu_sockaddr_getport(sa));
        if (addr == nullptr) {
            // A new entry nothing holds: drop it again unless it may stay.
            if (entry->refcnt == 0 && entry_expires(entry) == 0) {
                bool r = unlink_entry(adb, entry);
                INSIST(!r);
                free_adbentry(adb, &entry);
            }
            result = OMU_R_NOMEMORY;
        } else {
            // Counted under the same lock hold that found or linked the entry, so it cannot be
            // dropped in between.
            inc_entry_refcnt(adb, entry, false);
            *addrp = addr;
        }
    }
unlock:
    UNLOCK(&adb->entrylocks[bucket]);
    return result;
}

void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddrinfo_t **addrp) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(addrp != nullptr && DNS_ADBADDRINFO_VALID(*addrp));
    dns_adbaddrinfo_t *addr = *addrp;
    *addrp = nullptr;
    dns_adbentry_t *entry = addr->entry;
    INSIST(DNS_ADBENTRY_VALID(entry));
    omu_stdtime_t t = adb::now(adb);
    int bucket = entry->lock_bucket;
    LOCK(&adb->entrylocks[bucket]);
    // The expiry is written while the info's reference still holds the entry; after the decrement
    // the entry is not touched again.
    set_entry_expires(entry, t + 1800);
    bool last = dec_entry_refcnt(adb, entry, false);
    UNLOCK(&adb->entrylocks[bucket]);
    addr->entry = nullptr;
    free_adbaddrinfo(adb, &addr);
    if (last) exit_check_locked(adb);
}
