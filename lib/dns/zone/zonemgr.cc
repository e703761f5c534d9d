// The zone manager's part that every zone relies on: creation and
// references, adopting and releasing zones (task and timer), forced
// maintenance, the pacing of SOA queries and NOTIFY messages, the disk-I/O
// turns of loads and dumps, the unreachable-primary cache, and moving a
// file that failed to load aside under a unique name.
#include <dns/log.h>
#include <dns/peer.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>

#include <cstring>
#include <new>

#include "zone/zone_p.h"

namespace {

// One reference-counted manager is shared by its zones: a managed zone holds one manager
// reference, so the manager is freed when the last zone or outside holder lets go. Two locks split
// the state. The rwlock covers the references, the zone and transfer lists and the unreachable
// table, and is taken before a zone's own lock; iolock covers the I/O queues and counters. Work is
// handed out as events: a granted I/O ticket or an admitted transfer is told so by an event on a
// task. Giving something back drives the queues on, since a returned ticket can grant the next one
// and a released running zone can start a waiting transfer.
constexpr unsigned int ZONETASKS = 8;

// Runs once the count is 0 and with no lock held, since it destroys both locks. The zone list must
// be empty by then because a managed zone holds a reference. The manager's task and the task pool
// are not released here; dns_zonemgr_shutdown does that.
void zonemgr_free(dns_zonemgr_t *zmgr) {
    INSIST(zmgr->refs == 0);
    INSIST(OMU_LIST_EMPTY(zmgr->zones));
    zmgr->magic = 0;
    DESTROYLOCK(&zmgr->iolock);
    omu_ratelimiter_detach(&zmgr->rl);
    omu_rwlock_destroy(&zmgr->rwlock);
    // The context pointer is copied out first, because the structure that holds it is destroyed
    // before its memory goes back.
    omu_mem_t *mctx = zmgr->mctx;
    zmgr->~dns_zonemgr_t();
    omu_mem_putanddetach(&mctx, zmgr, sizeof(*zmgr));
}

// Sends the I/O-ready event of a ticket, marked canceled or not.
void io_send(dns_io_t *io, bool canceled) {
    omu_event_t *ev = io->event;
    // The ticket gives up the event before it is sent: zonemgr_putio insists on a null event, and
    // the receiver may return the ticket as soon as the event runs. For the same reason callers do
    // not touch the ticket after this call.
    io->event = nullptr;
    if (canceled) ev->ev_attributes |= OMU_EVENTATTR_CANCELED;
    omu_task_send(io->task, &ev);
}

}  // namespace

// ---- Creation, references, shutdown ----

omu_result_t dns_zonemgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr, omu_timermgr_t *timermgr,
                                omu_socketmgr_t *socketmgr, dns_zonemgr_t **zmgrp) {
    // On failure *zmgrp stays null and what was built so far is undone through the labels at the
    // end, which run in reverse order of construction and fall through into one another. A new
    // step needs its label at the matching place.
    REQUIRE(mctx != nullptr);
    REQUIRE(zmgrp != nullptr && *zmgrp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(dns_zonemgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_zonemgr_t *zmgr = new (mem) dns_zonemgr_t{};
    zmgr->refs = 1;
    // Attached ahead of the first step that can fail, because free_mem gives the memory back
    // through this reference.
    omu_mem_attach(mctx, &zmgr->mctx);
    zmgr->taskmgr = taskmgr;
    zmgr->timermgr = timermgr;
    zmgr->socketmgr = socketmgr;
    OMU_LIST_INIT(zmgr->zones);
    OMU_LIST_INIT(zmgr->waiting_for_xfrin);
    OMU_LIST_INIT(zmgr->xfrin_in_progress);
    OMU_LIST_INIT(zmgr->high);
    OMU_LIST_INIT(zmgr->low);
    zmgr->transfersin = 10;
    zmgr->transfersperns = 2;
    zmgr->iolimit = 1;
    zmgr->ioactive = 0;

    omu_result_t result = omu_rwlock_init(&zmgr->rwlock, 0, 0);
    if (result != OMU_R_SUCCESS) goto free_mem;
    result = omu_taskpool_create(taskmgr, mctx, ZONETASKS, 2, &zmgr->zonetasks);
    if (result != OMU_R_SUCCESS) goto free_rwlock;
    result = omu_task_create(taskmgr, 1, &zmgr->task);
    if (result != OMU_R_SUCCESS) goto free_taskpool;
    omu_task_setname(zmgr->task, "zmgr", zmgr);
    result = omu_ratelimiter_create(mctx, timermgr, zmgr->task, &zmgr->rl);
    if (result != OMU_R_SUCCESS) goto free_task;
    {
        omu_interval_t interval;
        // The starting pace is 10 events per half second, 20 a second, until
        // dns_zonemgr_setserialqueryrate changes it.
        omu_interval_set(&interval, 0, 500000000);
        RUNTIME_CHECK(omu_ratelimiter_setinterval(zmgr->rl, &interval) == OMU_R_SUCCESS);
        omu_ratelimiter_setpertic(zmgr->rl, 10);
    }
    result = omu_mutex_init(&zmgr->iolock);
    if (result != OMU_R_SUCCESS) goto free_rl;
    // Set last, so that the validity checks accept the manager only when all its parts exist.
    zmgr->magic = DNS_ZONEMGR_MAGIC;
    *zmgrp = zmgr;
    return OMU_R_SUCCESS;

free_rl:
    omu_ratelimiter_detach(&zmgr->rl);
free_task:
    omu_task_detach(&zmgr->task);
free_taskpool:
    omu_taskpool_destroy(&zmgr->zonetasks);
free_rwlock:
    omu_rwlock_destroy(&zmgr->rwlock);
free_mem: {
    omu_mem_t *own = zmgr->mctx;
    zmgr->~dns_zonemgr_t();
    omu_mem_putanddetach(&own, mem, sizeof(dns_zonemgr_t));
}
    return result;
}

void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target) {
    REQUIRE(DNS_ZONEMGR_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    RWLOCK(&source->rwlock, omu_rwlocktype_write);
    REQUIRE(source->refs > 0);
    source->refs++;
    // Catches the counter wrapping round to 0.
    INSIST(source->refs > 0);
    RWUNLOCK(&source->rwlock, omu_rwlocktype_write);
    *target = source;
}

void dns_zonemgr_detach(dns_zonemgr_t **zmgrp) {
    REQUIRE(zmgrp != nullptr && DNS_ZONEMGR_VALID(*zmgrp));
    dns_zonemgr_t *zmgr = *zmgrp;
    *zmgrp = nullptr;
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    zmgr->refs--;
    // The decision is taken under the lock, so exactly one detaching holder sees 0. The freeing
    // waits until the lock is released, because it destroys that lock.
    bool free_now = zmgr->refs == 0;
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    if (free_now) zonemgr_free(zmgr);
}

// Stops the rate limiter and lets go of the tasks but drops no manager reference: the structure
// lives on until its holders detach and its zones are released. No zone can be adopted afterwards,
// since managezone draws a task from the pool destroyed here.
void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    omu_ratelimiter_shutdown(zmgr->rl);
    if (zmgr->task != nullptr) omu_task_destroy(&zmgr->task);
    if (zmgr->zonetasks != nullptr) omu_taskpool_destroy(&zmgr->zonetasks);
}

// ---- Zones ----

omu_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    REQUIRE(DNS_ZONE_VALID(zone));
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    LOCK_ZONE(zone);
    // A zone belongs to at most one manager at a time, and comes in without a task or timer.
    REQUIRE(zone->task == nullptr);
    REQUIRE(zone->timer == nullptr);
    REQUIRE(zone->zmgr == nullptr);

    // The task is picked by the hash of the origin, so zones with the same origin, such as those
    // of different views, share one task, and the zones as a whole are spread over the pool.
    omu_taskpool_gettask(zmgr->zonetasks, dns_name_hash(&zone->origin, false), &zone->task);
    omu_task_setname(zone->task, "zone", zone);
    omu_result_t result = omu_timer_create(zmgr->timermgr, omu_timertype_inactive, nullptr, nullptr,
                                           zone->task, zone_timer, zone, &zone->timer);
    if (result != OMU_R_SUCCESS) {
        // Puts zone->task back to null, so that the zone is as it was before the call and can be
        // offered again.
        omu_task_detach(&zone->task);
    } else {
        // The timer's reference.
        zone->irefs++;
        INSIST(zone->irefs != 0);
        OMU_LIST_APPEND(zmgr->zones, zone, link);
        zone->zmgr = zmgr;
        // Counted directly rather than through dns_zonemgr_attach, which would take the rwlock
        // that is already held here.
        zmgr->refs++;
    }
    UNLOCK_ZONE(zone);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    return result;
}

void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(zone->zmgr == zmgr);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    LOCK_ZONE(zone);
    OMU_LIST_UNLINK(zmgr->zones, zone, link);
    // The zone leaves the transfer lists with its manager, which may be
    // freed before the zone: a waiting zone gives back the list's
    // reference; a running one keeps it until its transfer ends, which
    // then finds no manager, and its place goes to a waiting zone now.
    bool free_zone = false, resume = false;
    if (zone->statelist == &zmgr->waiting_for_xfrin) {
        OMU_LIST_UNLINK(zmgr->waiting_for_xfrin, zone, statelink);
        zone->statelist = nullptr;
        INSIST(zone->irefs > 0);
        zone->irefs--;
        // The waiting list's reference may have been the last thing keeping the zone. The answer
        // is kept until both locks are released, because the zone's lock is part of the zone that
        // zone_free ends.
        free_zone = exit_check(zone);
    } else if (zone->statelist == &zmgr->xfrin_in_progress) {
        OMU_LIST_UNLINK(zmgr->xfrin_in_progress, zone, statelink);
        zone->statelist = nullptr;
        resume = true;
    }
    zone->zmgr = nullptr;
    zmgr->refs--;
    // With the count at 0 no managed zone is left, so there is no transfer to resume and the
    // manager can go once its lock is released.
    bool free_now = zmgr->refs == 0;
    UNLOCK_ZONE(zone);
    // Called after the zone's lock is dropped, because starting a transfer locks the waiting zone:
    // two zone locks are not held at once. One place came free, so one zone is started at most.
    if (resume && !free_now) zmgr_resume_xfrs(zmgr, false);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    if (free_zone) zone_free(zone);
    if (free_now) zonemgr_free(zmgr);
}

omu_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    // The read hold keeps the zone list still during the walk. Resuming transfers moves zones
    // between lists and needs the write side, hence the second, separate hold. The list may change
    // between the two, which does no harm, as the second part starts afresh from the waiting list.
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    for (dns_zone_t *z = OMU_LIST_HEAD(zmgr->zones); z != nullptr; z = OMU_LIST_NEXT(z, link)) {
        dns_zone_maintenance(z);
    }
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    zmgr_resume_xfrs(zmgr, true);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    return OMU_R_SUCCESS;
}

// Starts a walk over the managed zones that dns_zone_next carries on. An empty list gives
// OMU_R_NOMORE and a null pointer. The zone handed back carries no added reference.
omu_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    REQUIRE(first != nullptr && *first == nullptr);
    *first = OMU_LIST_HEAD(zmgr->zones);
    return *first == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // The target must be null on entry, so a loop has to clear its variable before it asks for the
    // following zone.
    REQUIRE(next != nullptr && *next == nullptr);
    *next = OMU_LIST_NEXT(zone, link);
    return *next == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

// ---- Rate of SOA queries and NOTIFY messages ----

void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    // A rate of 0 is raised to 1, which also keeps the divisions below from dividing by 0.
    if (value == 0) value = 1;
    unsigned int s, ns, pertic;
    if (value == 1) {
        // One a second is given as a whole second, since 1000000000 would not fit the nanosecond
        // part, which must stay below one second.
        s = 1;
        ns = 0;
        pertic = 1;
    } else if (value <= 10) {
        s = 0;
        // Up to 10 a second, one event goes out per tick: a rate of 4 gives a tick of 250000000
        // ns.
        ns = 1000000000 / value;
        pertic = 1;
    } else {
        s = 0;
        // Above 10 a second, ten events share a tick ten times as long, which keeps the timer from
        // firing too often. A rate of 25 gives 40000000 * 10 = 400000000 ns, so 10 events every
        // 0.4 s. Even for 11 the product is 909090900, still below a full second.
        ns = (1000000000 / value) * 10;
        pertic = 10;
    }
    omu_interval_t interval;
    omu_interval_set(&interval, s, ns);
    RUNTIME_CHECK(omu_ratelimiter_setinterval(zmgr->rl, &interval) == OMU_R_SUCCESS);
    omu_ratelimiter_setpertic(zmgr->rl, pertic);
    zmgr->serialqueryrate = value;
}

unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    return zmgr->serialqueryrate;
}

// ---- Disk I/O turns ----

void dns_zonemgr_setiolimit(dns_zonemgr_t *zmgr, omu_uint32_t iolimit) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    // With a limit of 0 the test in zonemgr_getio would queue every request and zonemgr_putio
    // would grant none, so loads and dumps would wait for ever.
    REQUIRE(iolimit > 0);
    zmgr->iolimit = iolimit;
}

omu_uint32_t dns_zonemgr_getiolimit(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    return zmgr->iolimit;
}

// A ticket is "out" from request to return, granted or waiting; the turns
// in use are the granted ones. A ticket canceled while it waited has never
// had a turn, so returning it frees none: handing its "turn" on would let
// two holders run under a limit of 1. The next waiter gets its turn when a
// granted ticket comes back, or at once when turns are free.
omu_result_t zonemgr_getio(dns_zonemgr_t *zmgr, omu_boolean_t high, omu_task_t *task,
                           omu_taskaction_t action, void *arg, dns_io_t **iop) {
    // Success means that the ticket exists, not that the turn has come: the action runs later on
    // the task, when the event arrives. The event is allocated now, so that granting or canceling
    // later cannot fail for lack of memory. The caller must hand the ticket back with
    // zonemgr_putio, also after a canceled event.
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    REQUIRE(iop != nullptr && *iop == nullptr);
    auto *io = static_cast<dns_io_t *>(omu_mem_get(zmgr->mctx, sizeof(dns_io_t)));
    if (io == nullptr) return OMU_R_NOMEMORY;
    io->event = omu_event_allocate(zmgr->mctx, task, DNS_EVENT_ZONEIOREADY, action, arg,
                                   sizeof(omu_event_t));
    if (io->event == nullptr) {
        omu_mem_put(zmgr->mctx, io, sizeof(*io));
        return OMU_R_NOMEMORY;
    }
    io->zmgr = zmgr;
    io->high = high;
    io->task = nullptr;
    omu_task_attach(task, &io->task);
    OMU_LINK_INIT(io, link);
    io->granted = false;
    io->magic = DNS_IO_MAGIC;

    LOCK(&zmgr->iolock);
    zmgr->ioactive++;
    bool queue = zmgr->iogranted >= zmgr->iolimit;
    if (queue) {
        if (high) {
            OMU_LIST_APPEND(zmgr->high, io, link);
        } else {
            OMU_LIST_APPEND(zmgr->low, io, link);
        }
    } else {
        zmgr->iogranted++;
        io->granted = true;
    }
    UNLOCK(&zmgr->iolock);
    *iop = io;
    // Sent after the lock is released and after *iop is set, so that the action finds its ticket
    // in place even if it runs at once on another thread.
    if (!queue) io_send(io, false);
    return OMU_R_SUCCESS;
}

void zonemgr_putio(dns_io_t **iop) {
    REQUIRE(iop != nullptr && DNS_IO_VALID(*iop));
    dns_io_t *io = *iop;
    *iop = nullptr;
    // A ticket still in a queue must not be returned, as the list would keep a pointer to freed
    // memory. It has to be granted, or canceled with zonemgr_cancelio, and its event sent first.
    INSIST(!OMU_LINK_LINKED(io, link));
    INSIST(io->event == nullptr);
    dns_zonemgr_t *zmgr = io->zmgr;
    bool granted = io->granted;
    omu_task_detach(&io->task);
    io->magic = 0;
    omu_mem_put(zmgr->mctx, io, sizeof(*io));

    dns_io_t *next = nullptr;
    LOCK(&zmgr->iolock);
    INSIST(zmgr->ioactive > 0);
    zmgr->ioactive--;
    // With a limit of 1, let A hold the turn and B wait: ioactive is 2 and iogranted 1. If B is
    // canceled and returned, ioactive drops to 1 and iogranted stays 1, so nobody else starts.
    // When A returns, iogranted drops to 0 and the next waiter is granted.
    if (granted) {
        INSIST(zmgr->iogranted > 0);
        zmgr->iogranted--;
    }
    if (zmgr->iogranted < zmgr->iolimit) {
        // Low-priority tickets get a turn here only when the high queue is empty; within a queue
        // the order is first come, first served.
        next = OMU_LIST_HEAD(zmgr->high);
        if (next != nullptr) {
            OMU_LIST_UNLINK(zmgr->high, next, link);
        } else {
            next = OMU_LIST_HEAD(zmgr->low);
            if (next != nullptr) OMU_LIST_UNLINK(zmgr->low, next, link);
        }
        if (next != nullptr) {
            zmgr->iogranted++;
            // Unlinked and marked under the same hold of iolock, so a cancel that comes in now
            // finds the ticket unlinked and leaves it alone. That way its one event is sent once.
            next->granted = true;
        }
    }
    UNLOCK(&zmgr->iolock);
    if (next != nullptr) io_send(next, false);
}

// Turns a waiting ticket's event into a canceled one. A ticket that is already granted is in no
// queue and is left as it is: its normal event was or will be sent. In both cases the ticket
// remains the holder's to return.
void zonemgr_cancelio(dns_io_t *io) {
    REQUIRE(DNS_IO_VALID(io));
    bool send = false;
    LOCK(&io->zmgr->iolock);
    if (OMU_LINK_LINKED(io, link)) {
        if (io->high) {
            OMU_LIST_UNLINK(io->zmgr->high, io, link);
        } else {
            OMU_LIST_UNLINK(io->zmgr->low, io, link);
        }
        send = true;
    }
    UNLOCK(&io->zmgr->iolock);
    if (send) io_send(io, true);
}

// ---- Unreachable primaries ----

omu_boolean_t dns_zonemgr_unreachable(dns_zonemgr_t *zmgr, omu_sockaddr_t *remote,
                                      omu_sockaddr_t *local, omu_time_t *now) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    omu_uint32_t seconds = omu_time_seconds(now);
    omu_rwlocktype_t locktype = omu_rwlocktype_read;
    RWLOCK(&zmgr->rwlock, locktype);
    bool found = false;
    for (unsigned int i = 0; i < DNS_ZONEMGR_UNREACHABLE; i++) {
        dns_unreachable &u = zmgr->unreachable[i];
        // An entry counts through its expiry second: one added at 1000 expires at 1600, still
        // matches at 1600 and no longer at 1601. Both addresses must match, since a primary out of
        // reach from one local address may answer another.
        if (u.expire >= seconds && omu_sockaddr_equal(&u.remote, remote) &&
            omu_sockaddr_equal(&u.local, local)) {
            // The time of last use only steers which entry is replaced, so it is skipped when the
            // upgrade fails rather than waiting for other readers. locktype follows the upgrade
            // because the unlock must name the mode really held. A hit does not extend the expiry.
            if (omu_rwlock_tryupgrade(&zmgr->rwlock) == OMU_R_SUCCESS) {
                locktype = omu_rwlocktype_write;
                u.last = seconds;
            }
            found = true;
            break;
        }
    }
    RWUNLOCK(&zmgr->rwlock, locktype);
    return found;
}

void dns_zonemgr_unreachableadd(dns_zonemgr_t *zmgr, omu_sockaddr_t *remote,
                                omu_sockaddr_t *local, omu_time_t *now) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    omu_uint32_t seconds = omu_time_seconds(now);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    unsigned int slot = 0, oldest = 0;
    // Starting from the present, only entries used before now can become the oldest. If there are
    // none and no entry has expired, slot 0 is replaced.
    omu_uint32_t last = seconds;
    bool found = false, freeslot = false;
    unsigned int i;
    for (i = 0; i < DNS_ZONEMGR_UNREACHABLE; i++) {
        dns_unreachable &u = zmgr->unreachable[i];
        // An entry for the pair is reused even when it has expired. The scan therefore goes on
        // after a free slot is seen, as stopping there could leave two entries for one pair.
        if (omu_sockaddr_equal(&u.remote, remote) && omu_sockaddr_equal(&u.local, local)) {
            found = true;
            break;
        }
        // Slots not yet used have an expiry of 0 from the manager's creation, so they count as
        // expired too. The last such slot in the table is taken.
        if (u.expire < seconds) {
            slot = i;
            freeslot = true;
        }
        if (u.last < last) {
            last = u.last;
            oldest = i;
        }
    }
    if (found) {
        zmgr->unreachable[i].expire = seconds + 600;
        zmgr->unreachable[i].last = seconds;
    } else {
        // An expired slot is preferred; with none, the least recently used entry makes way, though
        // it is still in force.
        dns_unreachable &u = zmgr->unreachable[freeslot ? slot : oldest];
        u.expire = seconds + 600;
        u.last = seconds;
        u.remote = *remote;
        u.local = *local;
    }
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
}

// ---- Saving a failed file ----

void zone_saveunique(dns_zone_t *zone, const char *path, const char *templat) {
    // Room for both strings and two bytes more, one of them for the terminating null.
    size_t buflen = strlen(path) + strlen(templat) + 2;
    char *buf = static_cast<char *>(omu_mem_allocate(zone->mctx, buflen));
    // Saving the file is best effort: if memory, the name or the rename fails, the function
    // returns without a message and reports nothing to its caller.
    if (buf == nullptr) return;
    if (omu_file_template(path, templat, buf, buflen) == OMU_R_SUCCESS &&
        omu_file_renameunique(path, buf) == OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_WARNING, "saved '%s' as '%s'", path, buf);
    }
    omu_mem_free(zone->mctx, buf);
}

// ---- Transfers in: quotas, the waiting and running lists, counts ----

omu_result_t zmgr_start_xfrin_ifquota(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
    // The caller must hold the manager's rwlock for writing, since the count and the move between
    // lists have to be one step: otherwise two callers could both take the last place. The zone
    // must be on the waiting list.
    omu_netaddr_t masterip;
    omu_netaddr_fromsockaddr(&masterip, &zone->masteraddr);
    // Limits are read afresh for each attempt, and a peer entry for the primary may replace the
    // per-server one; the overall limit has no such exception.
    omu_uint32_t maxtransfersin = zmgr->transfersin;
    omu_uint32_t maxtransfersperns = zmgr->transfersperns;
    if (zone->view != nullptr && zone->view->peers != nullptr) {
        dns_peer_t *peer = nullptr;
        if (dns_peerlist_peerbyaddr(zone->view->peers, &masterip, &peer) == OMU_R_SUCCESS) {
            (void)dns_peer_gettransfers(peer, &maxtransfersperns);
        }
    }
    omu_uint32_t nxfrsin = 0, nxfrsperns = 0;
    for (dns_zone_t *x = OMU_LIST_HEAD(zmgr->xfrin_in_progress); x != nullptr;
         x = OMU_LIST_NEXT(x, statelink)) {
        nxfrsin++;
        omu_netaddr_t xip;
        omu_netaddr_fromsockaddr(&xip, &x->masteraddr);
        // Compared as network addresses, so the port does not matter: transfers from two ports of
        // one host count against the same limit.
        if (omu_netaddr_equal(&xip, &masterip)) nxfrsperns++;
    }
    // With the starting limits of 10 and 2, a third transfer from one address is refused although
    // only 2 of the 10 places are taken, while a zone with another primary can still start.
    if (nxfrsin >= maxtransfersin || nxfrsperns >= maxtransfersperns) return OMU_R_QUOTA;

    // Allocated before the lists are touched, so that on failure the zone simply stays in the
    // waiting list.
    omu_event_t *e = omu_event_allocate(zmgr->mctx, zmgr, DNS_EVENT_ZONESTARTXFRIN,
                                        got_transfer_quota, zone, sizeof(omu_event_t));
    if (e == nullptr) return OMU_R_NOMEMORY;
    LOCK_ZONE(zone);
    INSIST(zone->statelist == &zmgr->waiting_for_xfrin);
    OMU_LIST_UNLINK(zmgr->waiting_for_xfrin, zone, statelink);
    // The list's reference to the zone moves along with it, so irefs does not change.
    OMU_LIST_APPEND(zmgr->xfrin_in_progress, zone, statelink);
    zone->statelist = &zmgr->xfrin_in_progress;
    omu_task_send(zone->task, &e);
    dns_zone_log(zone, OMU_LOG_INFO, "Transfer started.");
    UNLOCK_ZONE(zone);
    return OMU_R_SUCCESS;
}

void zmgr_resume_xfrs(dns_zonemgr_t *zmgr, omu_boolean_t multi) {
    dns_zone_t *next = nullptr;
    for (dns_zone_t *zone = OMU_LIST_HEAD(zmgr->waiting_for_xfrin); zone != nullptr;
         zone = next) {
        // Read before the attempt, because a successful start relinks the zone through the same
        // statelink into the running list, and the walk would go on there.
        next = OMU_LIST_NEXT(zone, statelink);
        omu_result_t result = zmgr_start_xfrin_ifquota(zmgr, zone);
        if (result == OMU_R_SUCCESS) {
            // Without multi, one freed place starts one zone; with it the walk goes on for as many
            // as the limits admit.
            if (!multi) break;
        } else if (result != OMU_R_QUOTA) {
            dns_zone_log(zone, OMU_LOG_DEBUG(1), "starting zone transfer: %s",
                         omu_result_totext(result));
            break;
        }
    }
}

omu_result_t dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    zmgr_resume_xfrs(zmgr, true);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    return OMU_R_SUCCESS;
}

// The new limit counts from the next attempt to start a transfer. Running transfers are not
// stopped by a lower value, and waiting ones are not started by a higher one until something
// resumes them, such as dns_zonemgr_resumexfrs. With 0 no transfer starts.
void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, omu_uint32_t value) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    zmgr->transfersin = value;
}

omu_uint32_t dns_zonemgr_getttransfersin(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    return zmgr->transfersin;
}

void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, omu_uint32_t value) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    // Applies to primaries without a limit of their own in the view's peer list; as with the
    // overall limit, 0 admits none.
    zmgr->transfersperns = value;
}

omu_uint32_t dns_zonemgr_getttransfersperns(dns_zonemgr_t *zmgr) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    return zmgr->transfersperns;
}

unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state) {
    REQUIRE(DNS_ZONEMGR_VALID(zmgr));
    unsigned int count = 0;
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    switch (state) {
        case DNS_ZONESTATE_XFERRUNNING:
            for (dns_zone_t *z = OMU_LIST_HEAD(zmgr->xfrin_in_progress); z != nullptr;
                 z = OMU_LIST_NEXT(z, statelink)) {
                count++;
            }
            break;
        case DNS_ZONESTATE_XFERDEFERRED:
            for (dns_zone_t *z = OMU_LIST_HEAD(zmgr->waiting_for_xfrin); z != nullptr;
                 z = OMU_LIST_NEXT(z, statelink)) {
                count++;
            }
            break;
        case DNS_ZONESTATE_SOAQUERY:
            for (dns_zone_t *z = OMU_LIST_HEAD(zmgr->zones); z != nullptr;
                 z = OMU_LIST_NEXT(z, link)) {
                if (DNS_ZONE_FLAG(z, DNS_ZONEFLG_REFRESH)) count++;
            }
            break;
        case DNS_ZONESTATE_ANY:
            for (dns_zone_t *z = OMU_LIST_HEAD(zmgr->zones); z != nullptr;
                 z = OMU_LIST_NEXT(z, link)) {
                // Zones of the view named "_tarn" are left out of the total; a zone with no view,
                // or with an unnamed one, is counted.
                if (z->view == nullptr || z->view->name == nullptr ||
                    strcmp(z->view->name, "_tarn") != 0) {
                    count++;
                }
            }
            break;
        default:
            // An unknown state is a caller's error and stops the program rather than giving a
            // count of 0.
            INSIST(0);
    }
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    return count;
}
