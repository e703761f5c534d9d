// The rate limiter: a first-in first-out queue of caller events drained by
// a ticker, at most `pertic` events per tick, with stall, release and a
// once-only shutdown that cancels what still waits.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/ratelimiter.h>
#include <omu/task.h>

#include <atomic>
#include <new>

#include "ratelimiter_p.h"

// Callers enqueue events, each for a target task. On an idle limiter an event goes out at once and
// starts the ticker; while the limiter is ratelimited or stalled, events wait in pending, and a
// tick sends from the head until its quota is spent. The tick that finds the queue empty, not the
// one that sends the last event, returns the limiter to idle. State, queue and timer change
// together under the lock. The memory goes back only after shutdown's completion event has run and
// the other references have been detached.
struct omu_ratelimiter {
    omu_mem_t *mctx;                // context the limiter came from (not attached)
    omu_mutex_t lock;               // guards everything below except pertic
    int refs;                       // the owner's and the shutdown event's
    omu_task_t *task;               // receives the ticks and the shutdown event
    omu_timer_t *timer;             // inactive except while releasing
    omu_interval_t interval;        // time between ticks
    std::atomic<uint32_t> pertic;   // events per tick, at least 1; read without the lock
    omu_ratelimiter_state_t state;  // see the header
    omu_event_t shutdownevent;      // completes shutdown on the limiter's task
    omu_eventlist_t pending;        // queued events, their task in ev_sender
};

namespace {

void ratelimiter_tick(omu_task_t *task, omu_event_t *event);
void ratelimiter_shutdowncomplete(omu_task_t *task, omu_event_t *event);

// Runs with the lock held, since it reads interval. Enqueue and release set the state to
// ratelimited only after this succeeds.
omu_result_t start_ticking(omu_ratelimiter_t *rl) {
    return omu__timer_reset(rl->timer, omu_timertype_ticker, nullptr, &rl->interval, OMU_FALSE);
}

// A failed stop is fatal, because the callers go on to record a state in which no tick should
// release events.
void stop_ticking(omu_ratelimiter_t *rl) {
    RUNTIME_CHECK(omu__timer_reset(rl->timer, omu_timertype_inactive, nullptr, nullptr,
                                   OMU_FALSE) == OMU_R_SUCCESS);
}

void ratelimiter_tick(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    // The limiter pointer is read out first, because ev_arg lives in the event that is about to be
    // freed.
    omu_ratelimiter_t *rl = static_cast<omu_ratelimiter_t *>(event->ev_arg);
    omu_event_free(&event);

    // The quota is read once, so a setpertic during this tick takes effect from the next one.
    uint32_t pertic = rl->pertic.load(std::memory_order_relaxed);
    while (pertic != 0) {
        omu_event_t *p = nullptr;
        {
            // The lock is taken anew for each event and dropped before the send, so a stall or
            // shutdown between two events ends the tick early.
            omu_lockguard guard(&rl->lock);
            // A tick that was already on its way when a stall stopped the
            // timer must neither release the queue of the stalled limiter
            // nor undo the stall by making it idle: it only frees its event.
            // Shutdown likewise leaves nothing for a late tick to do.
            if (rl->state == omu_ratelimiter_stalled || rl->state == omu_ratelimiter_shuttingdown)
                return;
            pertic--;
            p = OMU_LIST_HEAD(rl->pending);
            if (p != nullptr) {
                OMU_LIST_UNLINK(rl->pending, p, ev_link);
            } else {
                // Going idle takes spare quota. With pertic 3 and two events queued, the third
                // pass finds the list empty and stops the timer; with three queued, all are sent
                // and the next tick goes idle. An event enqueued in between still waits for that
                // tick, which keeps it spaced from the last one.
                stop_ticking(rl);
                rl->state = omu_ratelimiter_idle;
                pertic = 0;
            }
        }
        if (p != nullptr) {
            // While an event is queued, ev_sender holds its destination, stored there by enqueue.
            omu_task_t *target = static_cast<omu_task_t *>(p->ev_sender);
            omu__task_send(target, &p);
        }
    }
}

void ratelimiter_shutdowncomplete(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_ratelimiter_t *rl = static_cast<omu_ratelimiter_t *>(event->ev_arg);
    // Drops the reference that create took for this event. The event is not freed here because it
    // is embedded in the limiter, which this call may destroy.
    omu_ratelimiter_detach(&rl);
}

}  // namespace

omu_result_t omu_ratelimiter_create(omu_mem_t *mctx, omu_timermgr_t *timermgr, omu_task_t *task,
                                    omu_ratelimiter_t **ratelimiterp) {
    REQUIRE(ratelimiterp != 0 && *ratelimiterp == 0);
    void *mem = omu_mem_get(mctx, sizeof(omu_ratelimiter_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_ratelimiter_t *rl = new (mem) omu_ratelimiter_t{};
    rl->mctx = mctx;
    rl->refs = 1;
    // Stored without attaching: the task must stay valid until shutdown has sent its event to it.
    rl->task = task;
    rl->timer = nullptr;
    rl->interval = *omu_interval_zero;
    rl->pertic = 1;
    rl->state = omu_ratelimiter_idle;
    OMU_LIST_INIT(rl->pending);

    omu_result_t result = omu_mutex_init(&rl->lock);
    if (result != OMU_R_SUCCESS) {
        // Placement new needs a destructor call by hand. The lock is not destroyed on this path,
        // as its initialisation failed; the timer failure path below does destroy it.
        rl->~omu_ratelimiter_t();
        omu_mem_put(mctx, rl, sizeof(*rl));
        return result;
    }
    // Created inactive, so no tick comes before the first enqueue or release starts the timer.
    result = omu__timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr, task,
                               ratelimiter_tick, rl, &rl->timer);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&rl->lock);
        rl->~omu_ratelimiter_t();
        omu_mem_put(mctx, rl, sizeof(*rl));
        return result;
    }
    // The second reference belongs to the shutdown event still to come.
    rl->refs++;
    OMU_EVENT_INIT(&rl->shutdownevent, sizeof(omu_event_t), 0, nullptr,
                   OMU_RATELIMITEREVENT_SHUTDOWN, ratelimiter_shutdowncomplete, rl, rl, nullptr,
                   nullptr);
    *ratelimiterp = rl;
    return OMU_R_SUCCESS;
}

omu_result_t omu_ratelimiter_setinterval(omu_ratelimiter_t *rl, const omu_interval_t *interval) {
    REQUIRE(rl != 0);
    REQUIRE(interval != 0);
    omu_lockguard guard(&rl->lock);
    rl->interval = *interval;
    // Only a running ticker is reset. In the idle and stalled states the new value is used when
    // ticking next starts.
    if (rl->state == omu_ratelimiter_ratelimited) return start_ticking(rl);
    return OMU_R_SUCCESS;
}

void omu_ratelimiter_setpertic(omu_ratelimiter_t *rl, uint32_t pertic) {
    REQUIRE(rl != 0);
    // Zero becomes 1, since a tick without quota would neither drain the queue nor ever go idle.
    rl->pertic.store(pertic == 0 ? 1 : pertic, std::memory_order_relaxed);
}

omu_result_t omu_ratelimiter_enqueue(omu_ratelimiter_t *rl, omu_task_t *task,
                                     omu_event_t **eventp) {
    REQUIRE(rl != 0);
    REQUIRE(eventp != 0 && *eventp != 0);
    REQUIRE(task != 0);
    omu_event_t *ev = *eventp;
    // The field must be free, as the limiter borrows it for the target task.
    REQUIRE(ev->ev_sender == 0);

    omu_result_t result = OMU_R_SUCCESS;
    bool sendnow = false;
    LOCK(&rl->lock);
    switch (rl->state) {
        case omu_ratelimiter_ratelimited:
        case omu_ratelimiter_stalled:
            // The limiter takes the event over, so the caller's pointer is cleared. The target is
            // not attached and must stay valid until the event is sent.
            ev->ev_sender = task;
            OMU_LIST_APPEND(rl->pending, ev, ev_link);
            *eventp = nullptr;
            break;
        case omu_ratelimiter_idle:
            // The ticker starts before the event goes out, so later events are spaced from this
            // one. On failure the limiter stays idle and the caller keeps the event.
            result = start_ticking(rl);
            if (result == OMU_R_SUCCESS) {
                ev->ev_sender = task;
                rl->state = omu_ratelimiter_ratelimited;
                sendnow = true;
            }
            break;
        case omu_ratelimiter_shuttingdown:
            result = OMU_R_SHUTTINGDOWN;
            break;
    }
    UNLOCK(&rl->lock);
    // Sent after the unlock; only the idle case gets here, and the event never enters the queue.
    if (sendnow) omu__task_send(task, eventp);
    return result;
}

omu_result_t omu_ratelimiter_stall(omu_ratelimiter_t *rl) {
    REQUIRE(rl != 0);
    omu_lockguard guard(&rl->lock);
    switch (rl->state) {
        case omu_ratelimiter_shuttingdown:
            return OMU_R_SHUTTINGDOWN;
        case omu_ratelimiter_ratelimited:
            // Queued events stay where they are, and enqueue keeps adding to them until release.
            stop_ticking(rl);
            rl->state = omu_ratelimiter_stalled;
            break;
        case omu_ratelimiter_idle:
            rl->state = omu_ratelimiter_stalled;
            break;
        case omu_ratelimiter_stalled:
            break;
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu_ratelimiter_release(omu_ratelimiter_t *rl) {
    REQUIRE(rl != 0);
    omu_lockguard guard(&rl->lock);
    switch (rl->state) {
        case omu_ratelimiter_shuttingdown:
            return OMU_R_SHUTTINGDOWN;
        case omu_ratelimiter_stalled:
            // A backlog resumes at the first tick, not at once. With nothing queued the limiter
            // becomes idle, so the next event is sent immediately.
            if (!OMU_LIST_EMPTY(rl->pending)) {
                omu_result_t result = start_ticking(rl);
                if (result != OMU_R_SUCCESS) return result;
                rl->state = omu_ratelimiter_ratelimited;
            } else {
                rl->state = omu_ratelimiter_idle;
            }
            break;
        case omu_ratelimiter_ratelimited:
        case omu_ratelimiter_idle:
            break;
    }
    return OMU_R_SUCCESS;
}

void omu_ratelimiter_shutdown(omu_ratelimiter_t *rl) {
    REQUIRE(rl != 0);
    omu_lockguard guard(&rl->lock);
    // Shutdown is not repeated: the timer is gone and the embedded shutdown
    // event may still be queued.
    if (rl->state == omu_ratelimiter_shuttingdown) return;
    rl->state = omu_ratelimiter_shuttingdown;
    (void)omu__timer_reset(rl->timer, omu_timertype_inactive, nullptr, nullptr, OMU_FALSE);
    for (omu_event_t *ev = OMU_LIST_HEAD(rl->pending); ev != nullptr;
         ev = OMU_LIST_HEAD(rl->pending)) {
        OMU_LIST_UNLINK(rl->pending, ev, ev_link);
        // Waiting events are delivered early rather than dropped; the attribute lets the receiver
        // tell a cancellation from its turn.
        ev->ev_attributes |= OMU_EVENTATTR_CANCELED;
        omu_task_t *target = static_cast<omu_task_t *>(ev->ev_sender);
        omu__task_send(target, &ev);
    }
    omu__timer_detach(&rl->timer);
    // Sent last, so its completion gives up the shutdown reference only after the queue has been
    // emptied.
    omu_event_t *ev = &rl->shutdownevent;
    omu__task_send(rl->task, &ev);
}

void omu_ratelimiter_attach(omu_ratelimiter_t *source, omu_ratelimiter_t **target) {
    REQUIRE(source != 0);
    REQUIRE(target != 0 && *target == 0);
    omu_lockguard guard(&source->lock);
    REQUIRE(source->refs > 0);
    source->refs++;
    *target = source;
}

void omu_ratelimiter_detach(omu_ratelimiter_t **rlp) {
    REQUIRE(rlp != 0 && *rlp != 0);
    omu_ratelimiter_t *rl = *rlp;
    *rlp = nullptr;
    bool last;
    {
        omu_lockguard guard(&rl->lock);
        REQUIRE(rl->refs > 0);
        // The verdict is taken under the lock, but destruction waits until the guard has gone,
        // since the guard must not unlock a destroyed mutex.
        last = --rl->refs == 0;
    }
    if (last) {
        DESTROYLOCK(&rl->lock);
        // Copied out because the limiter's fields cannot be read after its destructor.
        omu_mem_t *mctx = rl->mctx;
        rl->~omu_ratelimiter_t();
        omu_mem_put(mctx, rl, sizeof(*rl));
    }
}

void omu__ratelimiter_peek(omu_ratelimiter_t *rl, omu_ratelimiter_state_t *statep,
                           size_t *npendingp) {
    REQUIRE(rl != 0);
    REQUIRE(statep != 0 && npendingp != 0);
    omu_lockguard guard(&rl->lock);
    *statep = rl->state;
    size_t n = 0;
    for (omu_event_t *ev = OMU_LIST_HEAD(rl->pending); ev != nullptr;
         ev = OMU_LIST_NEXT(ev, ev_link))
        n++;
    *npendingp = n;
}
