// The address database itself: creation, references, shutdown and final
// destruction, the pools and records, the two bucket tables, killing
// names, entry references, lazy expiry, purging, flushes and the memory
// limit.
#include <dns/log.h>
#include <dns/result.h>
#include <omu/random.h>
#include <omu/stdio.h>

#include <cstdarg>
#include <new>

#include "resolver/adb_p.h"

using namespace adb;

namespace adb {

// The level is tested before the arguments are touched, so a disabled debug message costs one
// check and no formatting.
void DP(int level, const char *format, ...) {
    if (!omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(level))) return;
    va_list args;
    va_start(args, format);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_ADB, OMU_LOG_DEBUG(level),
                   format, args);
    va_end(args);
}

// Time comes from the replaceable clock, so a caller that fetches it once can apply the same value
// to a whole pass.
omu_stdtime_t now(dns_adb_t *adb) {
    omu_stdtime_t t;
    adb->clock(&t);
    return t;
}

// The comparison is strict, and an unset time counts as passed. With now at 1000, a time of 999
// has passed and 1000 has not. Since a new name starts with its times unset, nothing in them keeps
// it alive.
bool passed(omu_stdtime_t t, omu_stdtime_t now) {
    return t == DNS_ADB_INVALIDTIME || t < now;
}

}  // namespace adb

// ---- Pools with per-thread free lists ----

namespace {

// A thread takes its shard number on first use and keeps it for life. Numbers are handed out in
// turn and wrap at SHARDS, so threads can share a shard, which is why each shard still has a lock.
unsigned int myshard() {
    static std::atomic<unsigned int> next{0};
    thread_local unsigned int shard = next.fetch_add(1) % dns_adbpool::SHARDS;
    return shard;
}

// Sets up the shared pool first, then the shard locks. On failure it undoes its own work, so the
// caller must not expect a half-built pool to be usable.
omu_result_t poolinit(dns_adb_t *adb, dns_adbpool *p, size_t size, const char *name) {
    p->pool = nullptr;
    omu_result_t result = omu_mempool_create(adb->mctx, size, &p->pool);
    if (result != OMU_R_SUCCESS) return result;
    omu_mempool_setfreemax(p->pool, 64);
    omu_mempool_setfillcount(p->pool, 16);
    omu_mempool_setname(p->pool, name);
    // All pools share mplock. The pool takes it by itself, which is why poolget and poolput call
    // the pool without locking.
    omu_mempool_associatelock(p->pool, &adb->mplock);
    for (unsigned int i = 0; i < dns_adbpool::SHARDS; i++) {
        p->shards[i].count = 0;
        result = omu_mutex_init(&p->shards[i].lock);
        // Undoes the locks already made, in reverse: if i is 2 when the call fails, locks 1 and 0
        // are destroyed and lock 2 is left alone.
        if (result != OMU_R_SUCCESS) {
            while (i-- > 0) DESTROYLOCK(&p->shards[i].lock);
            omu_mempool_destroy(&p->pool);
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

void pooldestroy(dns_adbpool *p) {
    // A null pool was never set up. Creation sets all pool pointers to null early, so its undo
    // path can call this on every pool, however many were started.
    if (p->pool == nullptr) return;
    for (auto &s : p->shards) {
        // Items parked in the shards still belong to the pool and must go back before it is
        // destroyed.
        for (unsigned int i = 0; i < s.count; i++) omu_mempool_put(p->pool, s.items[i]);
        s.count = 0;
        DESTROYLOCK(&s.lock);
    }
    omu_mempool_destroy(&p->pool);
}

}  // namespace

namespace adb {

// Tries the thread's own shard first, last in and first out, and falls back to the shared pool
// when the shard is empty. The item comes back with stale contents, so the new_ functions must set
// the fields they rely on. Null means out of memory.
void *poolget(dns_adb_t *, dns_adbpool *p) {
    dns_adbpool::shard &s = p->shards[myshard()];
    LOCK(&s.lock);
    void *item = s.count > 0 ? s.items[--s.count] : nullptr;
    UNLOCK(&s.lock);
    if (item != nullptr) return item;
    return omu_mempool_get(p->pool);
}

void poolput(dns_adb_t *adb, dns_adbpool *p, void *item) {
    // Over memory, records go straight back so that the context shrinks.
    if (!adb->overmem.load(std::memory_order_relaxed)) {
        dns_adbpool::shard &s = p->shards[myshard()];
        LOCK(&s.lock);
        if (s.count < dns_adbpool::SHARDITEMS) {
            // Clearing item marks it as taken by the shard. If the shard is full, item stays set
            // and falls through to the shared pool.
            s.items[s.count++] = item;
            item = nullptr;
        }
        UNLOCK(&s.lock);
        if (item == nullptr) return;
    }
    omu_mempool_put(p->pool, item);
}

// ---- Records ----

dns_adbname_t *new_adbname(dns_adb_t *adb, const dns_name_t *dnsname) {
    // The record starts outside any bucket, with lock_bucket at -1, and needs link_name before it
    // can be found. The name is duplicated, so the caller keeps its own copy. If that fails, the
    // record returns to the pool and null is returned.
    auto *name = static_cast<dns_adbname_t *>(poolget(adb, &adb->nmp));
    if (name == nullptr) return nullptr;
    dns_name_init(&name->name, nullptr);
    if (dns_name_dup(dnsname, adb->mctx, &name->name) != OMU_R_SUCCESS) {
        poolput(adb, &adb->nmp, name);
        return nullptr;
    }
    dns_name_init(&name->target, nullptr);
    name->magic = DNS_ADBNAME_MAGIC;
    name->adb = adb;
    name->partial_result = 0;
    name->flags = 0;
    name->lock_bucket = -1;
    name->expire_target = DNS_ADB_INVALIDTIME;
    name->expire_v4 = DNS_ADB_INVALIDTIME;
    name->expire_v6 = DNS_ADB_INVALIDTIME;
    name->dbmiss_v4 = DNS_ADB_INVALIDTIME;
    name->dbmiss_v6 = DNS_ADB_INVALIDTIME;
    OMU_LIST_INIT(name->v4);
    OMU_LIST_INIT(name->v6);
    name->fetch_a = nullptr;
    name->fetch_aaaa = nullptr;
    name->fetch_err = FIND_ERR_UNEXPECTED;
    name->fetch6_err = FIND_ERR_UNEXPECTED;
    OMU_LIST_INIT(name->finds);
    name->last_used = 0;
    OMU_LINK_INIT(name, plink);
    return name;
}

void free_adbname(dns_adb_t *adb, dns_adbname_t **namep) {
    dns_adbname_t *name = *namep;
    *namep = nullptr;
    // The checks state what must be done first: hooks, finds and fetches gone, and the name
    // unlinked from its bucket. kill_name does these steps in that order.
    INSIST(DNS_ADBNAME_VALID(name));
    INSIST(OMU_LIST_EMPTY(name->v4) && OMU_LIST_EMPTY(name->v6));
    INSIST(!name_has_fetch(name));
    INSIST(OMU_LIST_EMPTY(name->finds));
    INSIST(!OMU_LINK_LINKED(name, plink));
    INSIST(name->lock_bucket == -1);
    INSIST(name->adb == adb);
    clean_target(adb, &name->target);
    // With the magic cleared, a leftover pointer to this record fails the next validity check
    // instead of passing as a live name.
    name->magic = 0;
    dns_name_free(&name->name, adb->mctx);
    poolput(adb, &adb->nmp, name);
}

// Stores the entry pointer without counting it. The caller must take the reference with
// inc_entry_refcnt, because clean_namehooks gives one back for each hook that has an entry.
dns_adbnamehook *new_adbnamehook(dns_adb_t *adb, dns_adbentry_t *entry) {
    auto *hook = static_cast<dns_adbnamehook *>(poolget(adb, &adb->nhmp));
    if (hook == nullptr) return nullptr;
    hook->magic = DNS_ADBNAMEHOOK_MAGIC;
    hook->entry = entry;
    OMU_LINK_INIT(hook, plink);
    return hook;
}

void free_adbnamehook(dns_adb_t *adb, dns_adbnamehook **hookp) {
    dns_adbnamehook *hook = *hookp;
    *hookp = nullptr;
    INSIST(DNS_ADBNAMEHOOK_VALID(hook));
    // The hook's reference must already be given back and the pointer cleared; freeing the hook
    // does not touch the entry's count.
    INSIST(hook->entry == nullptr);
    INSIST(!OMU_LINK_LINKED(hook, plink));
    hook->magic = 0;
    poolput(adb, &adb->nhmp, hook);
}

// Keeps its own copy of the query name, released in free_adblameinfo. The record belongs to no
// entry until the caller links it into a lameinfo list.
dns_adblameinfo *new_adblameinfo(dns_adb_t *adb, const dns_name_t *qname, dns_rdatatype_t qtype) {
    auto *li = static_cast<dns_adblameinfo *>(poolget(adb, &adb->limp));
    if (li == nullptr) return nullptr;
    dns_name_init(&li->qname, nullptr);
    if (dns_name_dup(qname, adb->mctx, &li->qname) != OMU_R_SUCCESS) {
        poolput(adb, &adb->limp, li);
        return nullptr;
    }
    li->magic = DNS_ADBLAMEINFO_MAGIC;
    li->qtype = qtype;
    li->lame_timer = 0;
    OMU_LINK_INIT(li, plink);
    return li;
}

void free_adblameinfo(dns_adb_t *adb, dns_adblameinfo **lip) {
    dns_adblameinfo *li = *lip;
    *lip = nullptr;
    INSIST(DNS_ADBLAMEINFO_VALID(li));
    INSIST(!OMU_LINK_LINKED(li, plink));
    dns_name_free(&li->qname, adb->mctx);
    li->magic = 0;
    poolput(adb, &adb->limp, li);
}

// Returns an unlinked entry with no references. The address is not set here, so the caller must
// fill in sockaddr before find_entry_and_lock can match it.
dns_adbentry_t *new_adbentry(dns_adb_t *adb) {
    auto *e = static_cast<dns_adbentry_t *>(poolget(adb, &adb->emp));
    if (e == nullptr) return nullptr;
    e->magic = DNS_ADBENTRY_MAGIC;
    e->lock_bucket = -1;
    e->refcnt = 0;
    e->flags = 0;
    uint32_t r;
    omu_random_get(&r);
    // Starts with a small random value from 1 to 32, so that new entries do not all tie. For
    // example, a random value of 0xff is masked to 31 and gives 32.
    e->srtt = (r & 0x1f) + 1;
    e->expires = 0;
    OMU_LIST_INIT(e->lameinfo);
    OMU_LINK_INIT(e, plink);
    return e;
}

// The entry must be unlinked and unreferenced. Its lame records are owned by it and go with it.
// What unlink_entry returned is not handled here: the caller must pass it on to dec_adb_irefcnt.
void free_adbentry(dns_adb_t *adb, dns_adbentry_t **entryp) {
    dns_adbentry_t *e = *entryp;
    *entryp = nullptr;
    INSIST(DNS_ADBENTRY_VALID(e));
    INSIST(e->lock_bucket == -1);
    INSIST(e->refcnt == 0);
    INSIST(!OMU_LINK_LINKED(e, plink));
    e->magic = 0;
    while (dns_adblameinfo *li = OMU_LIST_HEAD(e->lameinfo)) {
        OMU_LIST_UNLINK(e->lameinfo, li, plink);
        free_adblameinfo(adb, &li);
    }
    poolput(adb, &adb->emp, e);
}

dns_adbfetch *new_adbfetch(dns_adb_t *adb) {
    auto *f = static_cast<dns_adbfetch *>(poolget(adb, &adb->afmp));
    if (f == nullptr) return nullptr;
    f->magic = DNS_ADBFETCH_MAGIC;
    f->fetch = nullptr;
    dns_rdataset_init(&f->rdataset);
    return f;
}

// Releases the rdataset if one is still attached. The fetch pointer itself is not released here,
// so it must be dealt with before this call.
void free_adbfetch(dns_adb_t *adb, dns_adbfetch **fetchp) {
    dns_adbfetch *f = *fetchp;
    *fetchp = nullptr;
    INSIST(DNS_ADBFETCH_VALID(f));
    f->magic = 0;
    if (dns_rdataset_isassociated(&f->rdataset)) dns_rdataset_disassociate(&f->rdataset);
    poolput(adb, &adb->afmp, f);
}

// ---- Buckets ----

void link_name(dns_adb_t *adb, int bucket, dns_adbname_t *name) {
    INSIST(name->lock_bucket == -1);
    name->lock_bucket = bucket;
    OMU_LIST_PREPEND(adb->names[bucket], name, plink);
    adb->name_refcnt[bucket]++;
}

// Returns true when this was the last name of a bucket that is shutting down. The caller must then
// call dec_adb_irefcnt, because the bucket holds one internal reference until that moment.
bool unlink_name(dns_adb_t *adb, dns_adbname_t *name) {
    int bucket = name->lock_bucket;
    INSIST(bucket != -1);
    // The dead flag tells which list holds the name, so flag and list must change together under
    // the bucket lock, as in kill_name.
    if (name_dead(name))
        OMU_LIST_UNLINK(adb->deadnames[bucket], name, plink);
    else
        OMU_LIST_UNLINK(adb->names[bucket], name, plink);
    name->lock_bucket = -1;
    INSIST(adb->name_refcnt[bucket] > 0);
    adb->name_refcnt[bucket]--;
    return adb->name_sd[bucket] && adb->name_refcnt[bucket] == 0;
}

// The caller holds the bucket's entry lock. While over the memory limit, adding one entry first
// pushes out up to two from the tail, so the bucket tends to shrink as it is used.
void link_entry(dns_adb_t *adb, int bucket, dns_adbentry_t *entry) {
    if (adb->overmem.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 2; i++) {
            dns_adbentry_t *e = OMU_LIST_TAIL(adb->entries[bucket]);
            if (e == nullptr) break;
            if (e->refcnt == 0) {
                bool r = unlink_entry(adb, e);
                INSIST(!r);  // the bucket is live: a new entry enters it
                free_adbentry(adb, &e);
                continue;
            }
            // Still held: freed with its last reference.
            INSIST((e->flags & DNS_ADBENTRY_DEAD) == 0);
            // Marking an entry dead hides it from find_entry_and_lock, which walks the live list.
            // The bucket's count stays the same because the entry remains linked, and the flag
            // makes dec_entry_refcnt free it at zero.
            e->flags |= DNS_ADBENTRY_DEAD;
            OMU_LIST_UNLINK(adb->entries[bucket], e, plink);
            OMU_LIST_PREPEND(adb->deadentries[bucket], e, plink);
        }
    }
    INSIST(entry->lock_bucket == -1);
    entry->lock_bucket = bucket;
    OMU_LIST_PREPEND(adb->entries[bucket], entry, plink);
    adb->entry_refcnt[bucket]++;
}

// Works like unlink_name for entries: true means a bucket that is shutting down has become empty
// and its internal reference must be dropped. The count covers live and dead entries alike.
bool unlink_entry(dns_adb_t *adb, dns_adbentry_t *entry) {
    int bucket = entry->lock_bucket;
    INSIST(bucket != -1);
    if ((entry->flags & DNS_ADBENTRY_DEAD) != 0)
        OMU_LIST_UNLINK(adb->deadentries[bucket], entry, plink);
    else
        OMU_LIST_UNLINK(adb->entries[bucket], entry, plink);
    entry->lock_bucket = -1;
    INSIST(adb->entry_refcnt[bucket] > 0);
    adb->entry_refcnt[bucket]--;
    return adb->entry_sd[bucket] && adb->entry_refcnt[bucket] == 0;
}

// On input *bucketp is -1 or the bucket whose lock the caller holds; on return it is the address's
// bucket, locked, even when null is returned. The caller must unlock it. With 5 coming in and an
// address in bucket 9, lock 5 is released before lock 9 is taken, so two entry locks are not held
// together here.
dns_adbentry_t *find_entry_and_lock(dns_adb_t *adb, const omu_sockaddr_t *addr, int *bucketp,
                                    omu_stdtime_t now) {
    int bucket = static_cast<int>(omu_sockaddr_hash(addr, true) % DNS_ADB_NBUCKETS);
    if (*bucketp == -1) {
        LOCK(&adb->entrylocks[bucket]);
    } else if (*bucketp != bucket) {
        UNLOCK(&adb->entrylocks[*bucketp]);
        LOCK(&adb->entrylocks[bucket]);
    }
    *bucketp = bucket;
    dns_adbentry_t *e = OMU_LIST_HEAD(adb->entries[bucket]);
    while (e != nullptr) {
        // The successor is read first, because the expiry check may free the current entry.
        dns_adbentry_t *next = OMU_LIST_NEXT(e, plink);
        dns_adbentry_t *cur = e;
        // The bucket is live (the caller looks or adds) or holds the
        // entry's last records; expiring one here never ends the database.
        bool r = check_expire_entry(adb, &cur, now);
        INSIST(!r);
        if (cur != nullptr && omu_sockaddr_equal(addr, &cur->sockaddr)) {
            // Moving a hit to the front keeps recently used entries away from the tail, where
            // link_entry evicts.
            OMU_LIST_UNLINK(adb->entries[bucket], cur, plink);
            OMU_LIST_PREPEND(adb->entries[bucket], cur, plink);
            return cur;
        }
        e = next;
    }
    return nullptr;
}

// ---- References ----

void inc_entry_refcnt(dns_adb_t *adb, dns_adbentry_t *entry, bool lock) {
    int bucket = entry->lock_bucket;
    if (lock) LOCK(&adb->entrylocks[bucket]);
    entry->refcnt++;
    if (lock) UNLOCK(&adb->entrylocks[bucket]);
}

// Drops one reference. At zero the entry normally stays cached until check_expire_entry removes
// it; it is freed at once if its bucket is shutting down, it has no expiry time, memory is over
// the limit or it is marked dead. True means the last reference to the whole database is gone, and
// the caller must see that check_exit runs.
bool dec_entry_refcnt(dns_adb_t *adb, dns_adbentry_t *entry, bool lock) {
    // Saved now because unlink_entry resets lock_bucket to -1, while the unlock below still needs
    // the number.
    int bucket = entry->lock_bucket;
    INSIST(bucket != -1);
    if (lock) LOCK(&adb->entrylocks[bucket]);
    INSIST(entry->refcnt > 0);
    entry->refcnt--;
    bool destroy = false, result = false;
    if (entry->refcnt == 0 &&
        (adb->entry_sd[bucket] || entry_expires(entry) == 0 ||
         adb->overmem.load(std::memory_order_relaxed) || (entry->flags & DNS_ADBENTRY_DEAD) != 0)) {
        destroy = true;
        result = unlink_entry(adb, entry);
    }
    if (lock) UNLOCK(&adb->entrylocks[bucket]);
    if (!destroy) return false;
    // Freeing after the unlock works because the entry is out of its bucket with no references
    // left, so a lookup can no longer reach it.
    free_adbentry(adb, &entry);
    if (result) result = dec_adb_irefcnt(adb);
    return result;
}

// Drops an internal reference and returns true if no internal or external one remains. Counts
// above 1 go down without a lock: 3 becomes 2 and false is returned. The step that may reach zero
// is done under reflock, so that it cannot interleave with dns_adb_detach or dns_adb_whenshutdown.
bool dec_adb_irefcnt(dns_adb_t *adb) {
    unsigned int v = adb->irefcnt.load(std::memory_order_relaxed);
    while (v > 1)
        if (adb->irefcnt.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) return false;
    LOCK(&adb->reflock);
    // The count may have risen while waiting for the lock, so the old value is tested again. The
    // waiting events are sent when it was 1.
    v = adb->irefcnt.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(v > 0);
    if (v == 1) {
        while (omu_event_t *event = OMU_LIST_HEAD(adb->whenshutdown)) {
            OMU_LIST_UNLINK(adb->whenshutdown, event, ev_link);
            // While an event waits, ev_sender holds the attached task it must go to. The task is
            // taken out, the database put in its place, and the send gives up the task reference.
            auto *task = static_cast<omu_task_t *>(event->ev_sender);
            event->ev_sender = adb;
            omu_task_sendanddetach(&task, &event);
        }
    }
    // Both counts are read under reflock, as in dns_adb_detach. If one internal and one external
    // reference are left, whichever goes second sees both at zero, so the end is noticed by one
    // side.
    bool result = adb->irefcnt.load() == 0 && adb->erefcnt == 0;
    UNLOCK(&adb->reflock);
    return result;
}

void inc_adb_irefcnt(dns_adb_t *adb) {
    adb->irefcnt.fetch_add(1, std::memory_order_relaxed);
}

// The caller holds adb->lock and has learned that both counts are zero. The control event is part
// of the database object, so sending it needs no allocation, but it can be sent only once.
void check_exit(dns_adb_t *adb) {
    if (!adb->shutting_down) return;
    INSIST(!adb->cevent_sent);
    adb->cevent_sent = true;
    omu_event_t *event = &adb->cevent;
    omu_task_send(adb->task, &event);
}

// For callers that do not hold adb->lock. It must not be called with a bucket lock held, since
// adb->lock is taken before those.
void exit_check_locked(dns_adb_t *adb) {
    LOCK(&adb->lock);
    check_exit(adb);
    UNLOCK(&adb->lock);
}

// ---- Killing names ----

bool clean_namehooks(dns_adb_t *adb, dns_adbnamehooklist_t *list) {
    int addr_bucket = -1;
    bool result = false;
    while (dns_adbnamehook *hook = OMU_LIST_HEAD(*list)) {
        INSIST(DNS_ADBNAMEHOOK_VALID(hook));
        if (dns_adbentry_t *entry = hook->entry) {
            INSIST(DNS_ADBENTRY_VALID(entry));
            // The bucket number can be read before its lock is taken, because the hook's reference
            // keeps the entry linked in that bucket.
            if (addr_bucket != entry->lock_bucket) {
                if (addr_bucket != -1) UNLOCK(&adb->entrylocks[addr_bucket]);
                addr_bucket = entry->lock_bucket;
                LOCK(&adb->entrylocks[addr_bucket]);
            }
            result = dec_entry_refcnt(adb, entry, false);
            hook->entry = nullptr;
        }
        OMU_LIST_UNLINK(*list, hook, plink);
        free_adbnamehook(adb, &hook);
    }
    if (addr_bucket != -1) UNLOCK(&adb->entrylocks[addr_bucket]);
    return result;
}

// The caller holds the name's bucket lock. A name without fetches is freed here. One with a fetch
// is stripped and moved to the dead list, and a second call, once the fetch is gone, frees it. The
// caller's pointer is cleared either way. True means the database has no references left.
bool kill_name(dns_adbname_t **namep, omu_eventtype_t ev) {
    dns_adbname_t *name = *namep;
    *namep = nullptr;
    INSIST(DNS_ADBNAME_VALID(name));
    dns_adb_t *adb = name->adb;
    DP(5, "killing name %p", static_cast<void *>(name));

    // This is that second call: finds, hooks and target went the first time, so just the record
    // remains.
    if (name_dead(name) && !name_has_fetch(name)) {
        bool result = unlink_name(adb, name);
        free_adbname(adb, &name);
        if (result) result = dec_adb_irefcnt(adb);
        return result;
    }

    // The finds waiting on the name are told the reason through ev, before the addresses go.
    clean_finds_at_name(name, ev, DNS_ADBFIND_ADDRESSMASK);
    bool result = clean_namehooks(adb, &name->v4);
    if (clean_namehooks(adb, &name->v6)) result = true;
    clean_target(adb, &name->target);

    if (!name_has_fetch(name)) {
        // Releasing entries cannot have ended the database, because this name is still linked and
        // its bucket still holds an internal reference.
        INSIST(!result);
        result = unlink_name(adb, name);
        free_adbname(adb, &name);
        if (result) result = dec_adb_irefcnt(adb);
        return result;
    }

    // A fetch runs: the name waits, dead, for its completion.
    cancel_fetches_at_name(name);
    // A name may be killed again while its fetch is still running; it must not be moved a second
    // time.
    if (!name_dead(name)) {
        int bucket = name->lock_bucket;
        OMU_LIST_UNLINK(adb->names[bucket], name, plink);
        OMU_LIST_APPEND(adb->deadnames[bucket], name, plink);
        name->flags |= NAME_IS_DEAD;
    }
    return result;
}

// ---- Expiry and purging ----

bool check_expire_namehooks(dns_adbname_t *name, omu_stdtime_t now) {
    dns_adb_t *adb = name->adb;
    bool result4 = false, result6 = false;
    if (name->fetch_a == nullptr && passed(name->expire_v4, now)) {
        if (!OMU_LIST_EMPTY(name->v4)) {
            DP(5, "expiring v4 for name %p", static_cast<void *>(name));
            result4 = clean_namehooks(adb, &name->v4);
            // The bit must go with the addresses, or the name would still claim partial results
            // for an empty list.
            name->partial_result &= ~DNS_ADBFIND_V4;
        }
        name->expire_v4 = DNS_ADB_INVALIDTIME;
        name->fetch_err = FIND_ERR_UNEXPECTED;
    }
    if (name->fetch_aaaa == nullptr && passed(name->expire_v6, now)) {
        if (!OMU_LIST_EMPTY(name->v6)) {
            DP(5, "expiring v6 for name %p", static_cast<void *>(name));
            result6 = clean_namehooks(adb, &name->v6);
            name->partial_result &= ~DNS_ADBFIND_V6;
        }
        name->expire_v6 = DNS_ADB_INVALIDTIME;
        name->fetch6_err = FIND_ERR_UNEXPECTED;
    }
    if (passed(name->expire_target, now)) {
        clean_target(adb, &name->target);
        name->expire_target = DNS_ADB_INVALIDTIME;
    }
    return result4 || result6;
}

// Kills the name when nothing in it is worth keeping. It does not drop addresses itself, so
// check_expire_namehooks must run first where old addresses should go. False covers both a kept
// and a killed name; *namep is null after a kill.
bool check_expire_name(dns_adbname_t **namep, omu_stdtime_t now) {
    dns_adbname_t *name = *namep;
    INSIST(DNS_ADBNAME_VALID(name));
    if (!OMU_LIST_EMPTY(name->v4) || !OMU_LIST_EMPTY(name->v6)) return false;
    if (name_has_fetch(name)) return false;
    if (!passed(name->expire_v4, now) || !passed(name->expire_v6, now) ||
        !passed(name->expire_target, now))
        return false;
    return kill_name(namep, DNS_EVENT_ADBEXPIRED);
}

// Makes room from the tail of a live bucket whose name lock is held. Normally it looks at one name
// and removes at most that one; over the memory limit it looks at up to ten and removes at most
// two.
bool check_stale_name(dns_adb_t *adb, int bucket, omu_stdtime_t now) {
    bool overmem = adb->overmem.load(std::memory_order_relaxed);
    int victims = 0, scans = 0;
    int max_victims = overmem ? 2 : 1;
    int max_scans = overmem ? 10 : 1;
    dns_adbname_t *victim = OMU_LIST_TAIL(adb->names[bucket]);
    while (victim != nullptr && victims < max_victims && scans < max_scans) {
        INSIST(!name_dead(victim));
        scans++;
        // Read before the name can be freed; the walk runs backwards from the oldest end.
        dns_adbname_t *next = OMU_LIST_PREV(victim, plink);
        dns_adbname_t *cur = victim;
        bool result = check_expire_name(&cur, now);
        INSIST(!result);
        if (cur == nullptr) {
            victims++;
        } else if (!name_has_fetch(cur) && (overmem || cur->last_used + 1800 <= now)) {
            // Reached for a name without a fetch when memory is over the limit or it has long been
            // unused: one last used at 1000 qualifies from 2800 on. Unlike expiry, this drops
            // addresses that are still valid.
            result = kill_name(&cur, DNS_EVENT_ADBCANCELED);
            INSIST(!result);
            victims++;
        }
        victim = next;
    }
    return false;
}

// Frees an entry that is unreferenced and has a time that is due. An expiry of 0 means none is
// set. Here the time itself counts as due: with now at 1000 an entry expiring at 1000 goes,
// whereas passed() would still keep a name. *entryp is cleared when the entry is freed.
bool check_expire_entry(dns_adb_t *adb, dns_adbentry_t **entryp, omu_stdtime_t now) {
    dns_adbentry_t *entry = *entryp;
    INSIST(DNS_ADBENTRY_VALID(entry));
    omu_stdtime_t expires = entry_expires(entry);
    if (entry->refcnt != 0 || expires == 0 || expires > now) return false;
    DP(5, "killing entry %p", static_cast<void *>(entry));
    bool result = unlink_entry(adb, entry);
    free_adbentry(adb, &entry);
    *entryp = nullptr;
    if (result) result = dec_adb_irefcnt(adb);
    return result;
}

bool cleanup_names(dns_adb_t *adb, int bucket, omu_stdtime_t now) {
    DP(100, "cleaning name bucket %d", bucket);
    bool result = false;
    LOCK(&adb->namelocks[bucket]);
    // Names of a bucket that is shutting down have already been killed; what is left waits for its
    // fetches.
    if (adb->name_sd[bucket]) {
        UNLOCK(&adb->namelocks[bucket]);
        return false;
    }
    dns_adbname_t *name = OMU_LIST_HEAD(adb->names[bucket]);
    while (name != nullptr) {
        dns_adbname_t *next = OMU_LIST_NEXT(name, plink);
        INSIST(!result);
        // Old addresses go first, since check_expire_name keeps a name that has any. Dropping them
        // also releases entries, whose locks are taken inside the name lock.
        result = check_expire_namehooks(name, now);
        if (!result) result = check_expire_name(&name, now);
        name = next;
    }
    UNLOCK(&adb->namelocks[bucket]);
    return result;
}

bool cleanup_entries(dns_adb_t *adb, int bucket, omu_stdtime_t now) {
    DP(100, "cleaning entry bucket %d", bucket);
    bool result = false;
    LOCK(&adb->entrylocks[bucket]);
    dns_adbentry_t *entry = OMU_LIST_HEAD(adb->entries[bucket]);
    while (entry != nullptr) {
        // Saved because the entry may be freed by the check that follows.
        dns_adbentry_t *next = OMU_LIST_NEXT(entry, plink);
        INSIST(!result);
        result = check_expire_entry(adb, &entry, now);
        entry = next;
    }
    UNLOCK(&adb->entrylocks[bucket]);
    return result;
}

}  // namespace adb

// ---- Creation and destruction ----

namespace {

// Runs once no reference is left. Pools go before mplock, which they use, and the memory context
// is released last because the object itself came from it.
void destroy(dns_adb_t *adb) {
    adb->magic = 0;
    omu_task_detach(&adb->task);
    for (dns_adbpool *p :
         {&adb->nmp, &adb->nhmp, &adb->limp, &adb->emp, &adb->ahmp, &adb->aimp, &adb->afmp})
        pooldestroy(p);
    RUNTIME_CHECK(omu_mutexblock_destroy(adb->entrylocks, DNS_ADB_NBUCKETS) == OMU_R_SUCCESS);
    RUNTIME_CHECK(omu_mutexblock_destroy(adb->namelocks, DNS_ADB_NBUCKETS) == OMU_R_SUCCESS);
    DESTROYLOCK(&adb->reflock);
    DESTROYLOCK(&adb->lock);
    DESTROYLOCK(&adb->mplock);
    DESTROYLOCK(&adb->overmemlock);
    adb->~dns_adb();
    omu_mem_putanddetach(&adb->mctx, adb, sizeof(*adb));
}

void shutdown_task(omu_task_t *, omu_event_t *event) {
    auto *adb = static_cast<dns_adb_t *>(event->ev_arg);
    INSIST(DNS_ADB_VALID(adb));
    // Whoever sent the event may still be inside its locked section.
    LOCK(&adb->lock);
    UNLOCK(&adb->lock);
    destroy(adb);
}

// Called by the memory context when usage crosses a mark. The flag it sets is what makes poolput
// bypass the shards, link_entry evict and dec_entry_refcnt free at zero. A repeated report of the
// same state changes nothing and is not acknowledged.
void water(void *arg, int mark) {
    auto *adb = static_cast<dns_adb_t *>(arg);
    INSIST(DNS_ADB_VALID(adb));
    bool overmem = mark == OMU_MEMWATER_HIGH;
    DP(1, "adb reached %s water mark", overmem ? "high" : "low");
    LOCK(&adb->overmemlock);
    if (adb->overmem.load() != overmem) {
        adb->overmem.store(overmem);
        omu_mem_waterack(adb->mctx, mark);
    }
    UNLOCK(&adb->overmemlock);
}

// Marks each name bucket as shutting down and kills its names. The bucket's internal reference is
// dropped here if it is empty, otherwise by whoever unlinks its last name, which may be much later
// when a fetch ends.
bool shutdown_names(dns_adb_t *adb) {
    bool result = false;
    for (unsigned int b = 0; b < DNS_ADB_NBUCKETS; b++) {
        LOCK(&adb->namelocks[b]);
        // Set under the bucket lock, so that a concurrent unlink_name sees either the flag or the
        // remaining count correctly.
        adb->name_sd[b] = true;
        if (adb->name_refcnt[b] == 0) {
            result = dec_adb_irefcnt(adb);
        } else {
            dns_adbname_t *name = OMU_LIST_HEAD(adb->names[b]);
            while (name != nullptr) {
                dns_adbname_t *next = OMU_LIST_NEXT(name, plink);
                result = kill_name(&name, DNS_EVENT_ADBSHUTDOWN);
                name = next;
            }
        }
        UNLOCK(&adb->namelocks[b]);
    }
    return result;
}

// Does the same for the entry buckets. Entries still referenced stay linked; with entry_sd set,
// dec_entry_refcnt frees them at their last release and then drops the bucket's reference.
bool shutdown_entries(dns_adb_t *adb) {
    bool result = false;
    for (unsigned int b = 0; b < DNS_ADB_NBUCKETS; b++) {
        LOCK(&adb->entrylocks[b]);
        adb->entry_sd[b] = true;
        if (adb->entry_refcnt[b] == 0) {
            result = dec_adb_irefcnt(adb);
        } else {
            dns_adbentry_t *entry = OMU_LIST_HEAD(adb->entries[b]);
            while (entry != nullptr) {
                dns_adbentry_t *next = OMU_LIST_NEXT(entry, plink);
                if (entry->refcnt == 0 && entry_expires(entry) != 0) {
                    result = unlink_entry(adb, entry);
                    free_adbentry(adb, &entry);
                    if (result) result = dec_adb_irefcnt(adb);
                }
                entry = next;
            }
        }
        UNLOCK(&adb->entrylocks[b]);
    }
    return result;
}

}  // namespace

omu_result_t dns_adb_create(omu_mem_t *mem, dns_view_t *view, omu_timermgr_t *timermgr,
                            omu_taskmgr_t *taskmgr, dns_adb_t **newadb) {
    REQUIRE(mem != nullptr);
    REQUIRE(view != nullptr);
    REQUIRE(timermgr != nullptr);
    REQUIRE(taskmgr != nullptr);
    REQUIRE(newadb != nullptr && *newadb == nullptr);

    void *raw = omu_mem_get(mem, sizeof(dns_adb_t));
    if (raw == nullptr) return OMU_R_NOMEMORY;
    dns_adb_t *adb = new (raw) dns_adb_t;
    adb->magic = 0;
    // The creator starts with the one external reference and must give it back with
    // dns_adb_detach.
    adb->erefcnt = 1;
    adb->irefcnt = 0;
    adb->mctx = nullptr;
    adb->view = view;
    adb->taskmgr = taskmgr;
    adb->task = nullptr;
    adb->overmem = false;
    adb->cevent_sent = false;
    adb->shutting_down = false;
    adb->clock = omu_stdtime_get;
    adb->have_fetcher = false;
    adb->fetcher = {};
    OMU_LIST_INIT(adb->whenshutdown);
    // The control event is prepared now and carries the database as its argument, so shutdown
    // cannot fail for lack of memory.
    OMU_EVENT_INIT(&adb->cevent, sizeof(adb->cevent), 0, nullptr, DNS_EVENT_ADBCONTROL,
                   shutdown_task, adb, adb, nullptr, nullptr);
    for (dns_adbpool *p :
         {&adb->nmp, &adb->nhmp, &adb->limp, &adb->emp, &adb->ahmp, &adb->aimp, &adb->afmp})
        p->pool = nullptr;
    omu_mem_attach(mem, &adb->mctx);

    omu_result_t result;
    // Each stage means the steps before it succeeded. If the entry lock block fails, stage is 5,
    // so the name locks and the four single locks are undone but no pool is touched.
    int stage = 0;  // how far creation got, for the undo below
    if ((result = omu_mutex_init(&adb->lock)) != OMU_R_SUCCESS) goto fail;
    stage = 1;
    if ((result = omu_mutex_init(&adb->mplock)) != OMU_R_SUCCESS) goto fail;
    stage = 2;
    if ((result = omu_mutex_init(&adb->reflock)) != OMU_R_SUCCESS) goto fail;
    stage = 3;
    if ((result = omu_mutex_init(&adb->overmemlock)) != OMU_R_SUCCESS) goto fail;
    stage = 4;
    if ((result = omu_mutexblock_init(adb->namelocks, DNS_ADB_NBUCKETS)) != OMU_R_SUCCESS)
        goto fail;
    stage = 5;
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) {
        OMU_LIST_INIT(adb->names[i]);
        OMU_LIST_INIT(adb->deadnames[i]);
        adb->name_sd[i] = false;
        adb->name_refcnt[i] = 0;
        // Each bucket, for names and for entries, holds one internal reference, so the count
        // starts at twice DNS_ADB_NBUCKETS and cannot reach zero before shutdown marks the
        // buckets.
        adb->irefcnt++;
    }
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) {
        OMU_LIST_INIT(adb->entries[i]);
        OMU_LIST_INIT(adb->deadentries[i]);
        adb->entry_sd[i] = false;
        adb->entry_refcnt[i] = 0;
        adb->irefcnt++;
    }
    if ((result = omu_mutexblock_init(adb->entrylocks, DNS_ADB_NBUCKETS)) != OMU_R_SUCCESS)
        goto fail;
    stage = 6;
    {
        // The surrounding block ends the table's scope before the fail label; otherwise the
        // earlier gotos would jump past its initialisation, which C++ forbids.
        struct {
            dns_adbpool *pool;
            size_t size;
            const char *name;
        } const pools[] = {
            {&adb->nmp, sizeof(dns_adbname_t), "adbname"},
            {&adb->nhmp, sizeof(dns_adbnamehook), "adbnamehook"},
            {&adb->limp, sizeof(dns_adblameinfo), "adblameinfo"},
            {&adb->emp, sizeof(dns_adbentry_t), "adbentry"},
            {&adb->ahmp, sizeof(dns_adbfind_t), "adbfind"},
            {&adb->aimp, sizeof(dns_adbaddrinfo_t), "adbaddrinfo"},
            {&adb->afmp, sizeof(dns_adbfetch), "adbfetch"},
        };
        for (const auto &p : pools)
            if ((result = poolinit(adb, p.pool, p.size, p.name)) != OMU_R_SUCCESS) goto fail;
    }
    if ((result = omu_task_create(taskmgr, 0, &adb->task)) != OMU_R_SUCCESS) goto fail;
    omu_task_setname(adb->task, "ADB", adb);
    // Set last, so that the validity checks in the public functions accept nothing but a fully
    // built database.
    adb->magic = DNS_ADB_MAGIC;
    *newadb = adb;
    return OMU_R_SUCCESS;

fail:
    if (stage >= 6) {
        for (dns_adbpool *p :
             {&adb->nmp, &adb->nhmp, &adb->limp, &adb->emp, &adb->ahmp, &adb->aimp, &adb->afmp})
            pooldestroy(p);
        RUNTIME_CHECK(omu_mutexblock_destroy(adb->entrylocks, DNS_ADB_NBUCKETS) == OMU_R_SUCCESS);
    }
    if (stage >= 5)
        RUNTIME_CHECK(omu_mutexblock_destroy(adb->namelocks, DNS_ADB_NBUCKETS) == OMU_R_SUCCESS);
    if (stage >= 4) DESTROYLOCK(&adb->overmemlock);
    if (stage >= 3) DESTROYLOCK(&adb->reflock);
    if (stage >= 2) DESTROYLOCK(&adb->mplock);
    if (stage >= 1) DESTROYLOCK(&adb->lock);
    adb->~dns_adb();
    omu_mem_putanddetach(&adb->mctx, adb, sizeof(*adb));
    return result;
}

void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbx) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(adbx != nullptr && *adbx == nullptr);
    LOCK(&adb->reflock);
    adb->erefcnt++;
    UNLOCK(&adb->reflock);
    *adbx = adb;
}

// Giving up the last external reference does not start the shutdown. If internal references
// remain, the final dec_adb_irefcnt reports the end instead.
void dns_adb_detach(dns_adb_t **adbx) {
    REQUIRE(adbx != nullptr && DNS_ADB_VALID(*adbx));
    dns_adb_t *adb = *adbx;
    *adbx = nullptr;
    LOCK(&adb->reflock);
    REQUIRE(adb->erefcnt > 0);
    adb->erefcnt--;
    bool need_exit = adb->erefcnt == 0 && adb->irefcnt.load() == 0;
    UNLOCK(&adb->reflock);
    if (need_exit) {
        LOCK(&adb->lock);
        // Holds because the internal count can reach zero only after dns_adb_shutdown has marked
        // the buckets.
        INSIST(adb->shutting_down);
        check_exit(adb);
        UNLOCK(&adb->lock);
    }
}

// Takes over the event and sends it to the task once the internal count is zero, at once if that
// has already happened. Testing and queuing under reflock means the final decrement cannot slip in
// between and leave the event unsent.
void dns_adb_whenshutdown(dns_adb_t *adb, omu_task_t *task, omu_event_t **eventp) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(eventp != nullptr && *eventp != nullptr);
    omu_event_t *event = *eventp;
    *eventp = nullptr;
    LOCK(&adb->lock);
    LOCK(&adb->reflock);
    if (adb->shutting_down && adb->irefcnt.load() == 0) {  // no bucket record, no find
        event->ev_sender = adb;
        omu_task_send(task, &event);
    } else {
        omu_task_t *clone = nullptr;
        // The attached task reference keeps the task alive while the event waits; dec_adb_irefcnt
        // hands it over when sending.
        omu_task_attach(task, &clone);
        event->ev_sender = clone;
        OMU_LIST_APPEND(adb->whenshutdown, event, ev_link);
    }
    UNLOCK(&adb->reflock);
    UNLOCK(&adb->lock);
}

// Repeated calls do nothing. Names are killed before entries because their hooks hold entry
// references. If references remain, this returns with the database still alive and its end comes
// later.
void dns_adb_shutdown(dns_adb_t *adb) {
    REQUIRE(DNS_ADB_VALID(adb));
    LOCK(&adb->lock);
    if (!adb->shutting_down) {
        adb->shutting_down = true;
        // Marks of 0 disable the limit; a high state is reported low.
        omu_mem_setwater(adb->mctx, water, adb, 0, 0);
        bool result = shutdown_names(adb);
        if (!result) result = shutdown_entries(adb);
        if (result) check_exit(adb);
    }
    UNLOCK(&adb->lock);
}

// ---- Flushes and the memory limit ----

void dns_adb_flush(dns_adb_t *adb) {
    REQUIRE(DNS_ADB_VALID(adb));
    LOCK(&adb->lock);
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++)
        RUNTIME_CHECK(!cleanup_names(adb, static_cast<int>(i), DNS_ADB_INVALIDTIME));
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++)
        RUNTIME_CHECK(!cleanup_entries(adb, static_cast<int>(i), DNS_ADB_INVALIDTIME));
    UNLOCK(&adb->lock);
}

void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(name != nullptr);
    LOCK(&adb->lock);
    int bucket = static_cast<int>(dns_name_fullhash(name, false) % DNS_ADB_NBUCKETS);
    LOCK(&adb->namelocks[bucket]);
    dns_adbname_t *adbname = OMU_LIST_HEAD(adb->names[bucket]);
    // The walk goes on after a match, so if the bucket holds several records for the name, all
    // live ones are killed. Entries they pointed to may stay cached.
    while (adbname != nullptr) {
        dns_adbname_t *next = OMU_LIST_NEXT(adbname, plink);
        if (!name_dead(adbname) && dns_name_equal(name, &adbname->name)) {
            bool result = kill_name(&adbname, DNS_EVENT_ADBCANCELED);
            RUNTIME_CHECK(!result);
        }
        adbname = next;
    }
    UNLOCK(&adb->namelocks[bucket]);
    UNLOCK(&adb->lock);
}

void dns_adb_setadbsize(dns_adb_t *adb, omu_uint32_t size) {
    REQUIRE(DNS_ADB_VALID(adb));
    if (size != 0U && size < 1048576U) size = 1048576U;
    // Nonzero sizes below 1048576 are raised to it. The high mark is seven eighths and the low
    // mark three quarters: 8000000 gives 7000000 and 6000000, and the minimum gives 917504 and
    // 786432. The gap keeps the state from flipping at one threshold. A size of 0 turns the limit
    // off.
    size_t hiwater = size - size / 8;
    size_t lowater = size - size / 4;
    if (size == 0U || hiwater == 0U || lowater == 0U)
        omu_mem_setwater(adb->mctx, water, adb, 0, 0);
    else
        omu_mem_setwater(adb->mctx, water, adb, hiwater, lowater);
}

// ---- Hooks for wiring and tests ----

void dns__adb_setclock(dns_adb_t *adb, void (*clock)(omu_stdtime_t *)) {
    REQUIRE(DNS_ADB_VALID(adb));
    adb->clock = clock != nullptr ? clock : omu_stdtime_get;
}

void dns__adb_setfetcher(dns_adb_t *adb, const dns__adbfetcher *fetcher) {
    REQUIRE(DNS_ADB_VALID(adb));
    LOCK(&adb->lock);
    adb->have_fetcher = fetcher != nullptr;
    // The structure is copied, so the caller's own need not outlive the call. Null clears the copy
    // as well as the flag.
    adb->fetcher = fetcher != nullptr ? *fetcher : dns__adbfetcher{};
    UNLOCK(&adb->lock);
}
