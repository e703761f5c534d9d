// Timers and timer managers: the heaps of scheduled timers ordered by due
// time (one per shard, each under its own lock), the one timer thread per
// manager that sends tick, idle and life events to the timers' tasks, and
// create, reset, touch and destruction.
#include <omu/assertions.h>
#include <omu/condition.h>
#include <omu/error.h>
#include <omu/heap.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/msgcat.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/thread.h>
#include <omu/timer.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>

namespace {

struct manager;
struct shard;

// The manager's memory context, attached once for the manager and every
// timer record (a record outlives its manager while one of its events is
// still queued), with a count of its users: creating and freeing a timer
// then touches the count, not the context's lock.
struct keeper {
    std::atomic<uint32_t> users{1};  // the manager and every record
    omu_mem_t *mctx = nullptr;       // attached
};

void release(keeper *k) {
    if (k->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    omu_mem_t *mctx = k->mctx;
    k->~keeper();
    omu_mem_putanddetach(&mctx, k, sizeof(keeper));
}

struct timer {
    omu_timer_t common;       // public head
    manager *mgr;             // its manager (not counted)
    shard *home;              // the shard whose heap schedules it, for life
    omu_mutex_t lock;         // guards references, idle, type, expires, interval
    uint32_t references;      // 1 at creation
    omu_time_t idle;          // idle deadline of a once timer; epoch when none
    omu_timertype_t type;     // also changed under the shard's lock
    omu_time_t expires;       // life-time end; epoch when none
    omu_interval_t interval;  // zero when none
    omu_task_t *task;         // where the events go (one reference)
    omu_taskaction_t action;  // action of the events
    void *arg;                // argument of the events
    uint32_t index;           // position in its shard's heap; 0 when not scheduled
    omu_time_t due;           // when it is next due
    OMU_LINK(timer) link;     // in its shard's timers
    // One for the timer itself and one for each of its events not yet
    // freed: the record lives until the last, so an event's destructor
    // can reach it, and a timer none of whose events exists needs no
    // walk of its task's queue to purge them.
    std::atomic<uint32_t> holds{1};
    omu_mem_t *mctx = nullptr;  // the manager's, kept by `keep`
    keeper *keep = nullptr;     // one of its users
};

// Timers are scheduled in shards, each a heap under its own lock; a timer
// stays in the shard it was given at creation, and each thread gives its
// new timers the shards in turn. A resolver's fetch starts, moves and
// stops its timer from several threads, each long before it fires: with
// one heap every worker met every other at its lock, and with a shard per
// creating thread the threads that move another's fetch timers still met
// it there. The timer thread takes each shard's lock only when it wakes
// (a shard's heap has no array until its first timer is scheduled).
constexpr unsigned NSHARDS = 32;

struct shard {
    omu_mutex_t lock;     // guards nscheduled, the heap, and every
                          // scheduled timer's index and due
    uint32_t nscheduled;  // timers in the heap
    omu_heap_t *heap;     // scheduled timers, earliest due on top
    OMU_LIST(timer) timers;  // every timer of the shard, scheduled or not
    // Keeps the next shard's lock off the cache lines of this one (the
    // manager's memory is not aligned to them).
    char pad[64];
};

// A time as one number that orders as the time does (nanoseconds stay
// below 2^32).
constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();
uint64_t key(const omu_time_t &t) { return uint64_t(t.seconds) << 32 | t.nanoseconds; }

struct manager {
    omu_timermgr_t common;   // public head
    omu_mem_t *mctx;         // kept by `keep`
    keeper *keep;            // one of its users
    omu_mutex_t lock;        // guards done, rescan and due
    omu_boolean_t done;      // stops the timer thread
    // Set by whoever scheduled a timer earlier than the thread's wait's
    // end, or poked it: the thread looks at the shards again before it
    // sleeps.
    bool rescan;
    // What the timer thread sleeps until; epoch while it waits without end.
    // It may be older than the shards' tops: a timer removed or moved later
    // does not wake the thread, which finds the new tops when it wakes.
    omu_time_t due;
    // `due` as a key, read without the lock by every schedule to decide
    // whether the thread must be woken; NEVER while the thread waits
    // without end or looks at the shards, so that a timer scheduled then
    // wakes it (or makes it look again).
    std::atomic<uint64_t> deadline{NEVER};
    omu_condition_t wakeup;  // the timer thread's condition
    omu_thread_t thread;     // the timer thread
    shard shards[NSHARDS];
};

// The shard of a new timer: the next in the creating thread's turn, which
// starts where the previous thread's began plus a few, so that threads
// starting together do not walk the shards in step.
shard *home_of(manager *m) {
    static std::atomic<unsigned> threads{0};
    thread_local unsigned turn = threads.fetch_add(1, std::memory_order_relaxed) * 7;
    return &m->shards[turn++ % NSHARDS];
}

// Catalogue texts of the timer thread's reports.
constexpr int MSGSET_TIMER = 5;
constexpr int MSG_EVENTALLOC = 1;
constexpr int MSG_SCHEDFAIL = 2;

// A thread that overslept its deadline by more than this is poked.
constexpr omu_interval_t WATCHDOG = {15, 0};

const omu_timermethods_t timermethods = {
    omu__timer_attach,
    omu__timer_detach,
    omu__timer_reset,
    omu__timer_touch,
};

const omu_timermgrmethods_t timermgrmethods = {
    omu__timermgr_destroy,
    omu__timer_create,
};

#define VALID_TIMER(t) OMU_TIMER_VALID(t)
#define VALID_MANAGER(m) OMU_TIMERMGR_VALID(m)

timer *T(omu_timer_t *t) {
    REQUIRE(VALID_TIMER(t));
    return reinterpret_cast<timer *>(t);
}

manager *M(omu_timermgr_t *m) {
    REQUIRE(VALID_MANAGER(m));
    return reinterpret_cast<manager *>(m);
}

const char *failed() {
    return omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed");
}

// Heap order: the earlier due time nearer the top.
omu_boolean_t sooner(void *v1, void *v2) {
    timer *t1 = static_cast<timer *>(v1);
    timer *t2 = static_cast<timer *>(v2);
    REQUIRE(VALID_TIMER(&t1->common));
    REQUIRE(VALID_TIMER(&t2->common));
    return omu_time_compare(&t1->due, &t2->due) < 0 ? OMU_TRUE : OMU_FALSE;
}

void set_index(void *what, unsigned int index) {
    timer *t = static_cast<timer *>(what);
    REQUIRE(VALID_TIMER(&t->common));
    t->index = index;
}

// The type checks shared by create and reset.
void check_type(omu_timertype_t type, const omu_time_t *expires, const omu_interval_t *interval) {
    REQUIRE(type == omu_timertype_inactive ||
            !(omu_time_isepoch(expires) && omu_interval_iszero(interval)));
    REQUIRE(type != omu_timertype_limited ||
            !(omu_time_isepoch(expires) || omu_interval_iszero(interval)));
    // A ticker's next due time is now plus its interval: with a zero
    // interval it would never move past the current time, and the timer
    // thread would send ticks without end while holding a shard's lock.
    // Such a ticker is refused even when it has a life-time end.
    REQUIRE(type != omu_timertype_ticker || !omu_interval_iszero(interval));
}

omu_time_t read_now(omu_timertype_t type) {
    omu_time_t now = *omu_time_epoch;
    if (type != omu_timertype_inactive) RUNTIME_CHECK(omu_time_now((&now)) == 0);
    return now;
}

// idle = now + interval for a once timer with an interval, else epoch.
omu_result_t set_idle(timer *t, const omu_time_t *now) {
    if (t->type == omu_timertype_once && !omu_interval_iszero(&t->interval))
        return omu_time_add(now, &t->interval, &t->idle);
    omu_time_settoepoch(&t->idle);
    return OMU_R_SUCCESS;
}

// Makes the timer thread look at the shards again before it sleeps.
void wake(manager *m) {
    LOCK(&m->lock);
    m->rescan = true;
    SIGNAL(&m->wakeup);
    UNLOCK(&m->lock);
}

// Under the timer's shard lock; the caller also keeps `idle` steady (timer
// lock, or a timer nobody else knows yet).
omu_result_t schedule(timer *t, const omu_time_t *now, bool signal_ok) {
    REQUIRE(t->type != omu_timertype_inactive);
    manager *m = t->mgr;
    shard *s = t->home;

    omu_time_t due;
    omu_result_t result;
    switch (t->type) {
        case omu_timertype_once:
            if (omu_time_isepoch(&t->idle))
                due = t->expires;
            else if (omu_time_isepoch(&t->expires))
                due = t->idle;
            else
                due = omu_time_compare(&t->idle, &t->expires) < 0 ? t->idle : t->expires;
            break;
        case omu_timertype_ticker:
            result = omu_time_add(now, &t->interval, &due);
            if (result != OMU_R_SUCCESS) return result;
            break;
        case omu_timertype_limited:
            result = omu_time_add(now, &t->interval, &due);
            if (result != OMU_R_SUCCESS) return result;
            if (omu_time_compare(&t->expires, &due) < 0) due = t->expires;
            break;
        default:
            INSIST(0);
    }

    if (t->index > 0) {
        // Re-position in place rather than remove and re-insert.
        int cmp = omu_time_compare(&due, &t->due);
        t->due = due;
        if (cmp < 0)
            omu_heap_increased(s->heap, t->index);
        else if (cmp > 0)
            omu_heap_decreased(s->heap, t->index);
    } else {
        t->due = due;
        result = omu_heap_insert(s->heap, t);
        if (result != OMU_R_SUCCESS) {
            INSIST(result == 1);  // the heap fails only for want of memory
            return result;
        }
        s->nscheduled++;
    }

    if (!signal_ok) return OMU_R_SUCCESS;
    // The timer thread sleeps until `deadline`: a timer due no earlier is
    // found when that sleep ends, so only an earlier one needs the thread
    // woken (a zone resets its timer on every change, most often to the
    // same time, and a fetch's timers are due long after the thread's
    // next wake). The thread publishes NEVER before it reads the shards,
    // so a timer it may have missed always wakes it.
    uint64_t deadline = m->deadline.load(std::memory_order_seq_cst);
    if (deadline != NEVER) {
        omu_time_t asleep, then;
        omu_time_set(&asleep, unsigned(deadline >> 32), unsigned(deadline & 0xffffffffu));
        if (omu_time_add(&asleep, &WATCHDOG, &then) == OMU_R_SUCCESS &&
            omu_time_compare(&then, now) < 0) {
            omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_TIMER, OMU_LOG_WARNING,
                          "*** POKED TIMER ***");
            wake(m);
            return OMU_R_SUCCESS;
        }
    }
    if (key(due) < deadline) wake(m);
    return OMU_R_SUCCESS;
}

// Under the timer's shard lock. The timer thread is not woken even when
// this was the earliest timer: it wakes at the removed timer's due time,
// finds nothing due and sleeps until the new top. Waking it now would cost
// a thread switch for every timer stopped before it fired, which is what
// most timers (a fetch's, a query's) are.
void deschedule(timer *t) {
    shard *s = t->home;
    if (t->index == 0) return;
    omu_heap_delete(s->heap, t->index);
    t->index = 0;
    INSIST(s->nscheduled > 0);
    s->nscheduled--;
}

// Frees a timer's record once neither the timer nor any of its events
// holds it.
void unhold(timer *t) {
    if (t->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    omu_mem_t *mctx = t->mctx;
    keeper *keep = t->keep;
    t->~timer();
    omu_mem_put(mctx, t, sizeof(timer));
    release(keep);
}

// The destructor of a timer's events: the event's memory, then its hold.
void free_event(omu_event_t *event) {
    timer *t = static_cast<timer *>(event->ev_destroy_arg);
    omu_mem_put(t->mctx, event, event->ev_size);
    unhold(t);
}

// Whether an event of the timer may still be queued on its task.
bool events_exist(const timer *t) { return t->holds.load(std::memory_order_acquire) > 1; }

void post(manager *m, timer *t, omu_eventtype_t type) {
    omu_event_t *ev =
        omu_event_allocate(m->mctx, t, type, t->action, t->arg, sizeof(omu_timerevent_t));
    if (ev == nullptr) {
        UNEXPECTED_ERROR("%s", omu_msgcat_get(omu_msgcat, MSGSET_TIMER, MSG_EVENTALLOC,
                                              "couldn't allocate event"));
        return;
    }
    ev->ev_destroy = free_event;
    ev->ev_destroy_arg = t;
    t->holds.fetch_add(1, std::memory_order_relaxed);
    reinterpret_cast<omu_timerevent_t *>(ev)->due = t->due;
    omu__task_send(t->task, &ev);
}

// Under the shard's lock: sends every due timer's event, earliest first,
// and returns whether a timer is left, with the earliest one's due time.
bool dispatch(manager *m, shard *s, const omu_time_t *now, omu_time_t *next) {
    while (s->nscheduled > 0) {
        timer *t = static_cast<timer *>(omu_heap_element(s->heap, 1));
        INSIST(t->type != omu_timertype_inactive);
        if (omu_time_compare(now, &t->due) < 0) {
            *next = t->due;
            return true;
        }

        omu_eventtype_t type = 0;
        bool again = false;
        switch (t->type) {
            case omu_timertype_ticker:
                type = OMU_TIMEREVENT_TICK;
                again = true;
                break;
            case omu_timertype_limited:
                if (omu_time_compare(now, &t->expires) >= 0) {
                    type = OMU_TIMEREVENT_LIFE;
                } else {
                    type = OMU_TIMEREVENT_TICK;
                    again = true;
                }
                break;
            case omu_timertype_once:
                if (!omu_time_isepoch(&t->expires) && omu_time_compare(now, &t->expires) >= 0) {
                    type = OMU_TIMEREVENT_LIFE;
                } else {
                    LOCK(&t->lock);
                    bool idle = !omu_time_isepoch(&t->idle) && omu_time_compare(now, &t->idle) >= 0;
                    UNLOCK(&t->lock);
                    if (idle)
                        type = OMU_TIMEREVENT_IDLE;
                    else
                        again = true;  // touched since it was scheduled
                }
                break;
            default:
                INSIST(0);
        }

        if (type != 0) post(m, t, type);

        t->index = 0;
        omu_heap_delete(s->heap, 1);
        s->nscheduled--;

        if (again) {
            // The timer lock keeps a concurrent touch off `idle` meanwhile.
            LOCK(&t->lock);
            omu_result_t result = schedule(t, now, false);
            UNLOCK(&t->lock);
            if (result != OMU_R_SUCCESS)
                UNEXPECTED_ERROR("%s: %u",
                                 omu_msgcat_get(omu_msgcat, MSGSET_TIMER, MSG_SCHEDFAIL,
                                                "couldn't schedule timer"),
                                 result);
        }
    }
    return false;
}

omu_threadresult_t run(omu_threadarg_t arg) {
    manager *m = static_cast<manager *>(arg);
    LOCK(&m->lock);
    while (!m->done) {
        // From here until the thread sleeps, every timer scheduled wakes it
        // or makes it look again: it may have read that timer's shard
        // before the timer went in.
        m->rescan = false;
        m->deadline.store(NEVER, std::memory_order_seq_cst);
        UNLOCK(&m->lock);

        omu_time_t now;
        RUNTIME_CHECK(omu_time_now((&now)) == 0);
        bool any = false;
        omu_time_t first = *omu_time_epoch;
        for (shard &s : m->shards) {
            omu_time_t next;
            LOCK(&s.lock);
            bool left = dispatch(m, &s, &now, &next);
            UNLOCK(&s.lock);
            if (left && (!any || omu_time_compare(&next, &first) < 0)) first = next;
            any = any || left;
        }

        LOCK(&m->lock);
        if (m->rescan || m->done) continue;
        if (any) {
            m->due = first;
            m->deadline.store(key(first), std::memory_order_seq_cst);
            omu_result_t result = omu_condition_waituntil(&m->wakeup, &m->lock, &m->due);
            INSIST(result == OMU_R_SUCCESS || result == OMU_R_TIMEDOUT);
        } else {
            omu_time_settoepoch(&m->due);
            WAIT(&m->wakeup, &m->lock);
        }
    }
    UNLOCK(&m->lock);
    return nullptr;
}

void purge_events(timer *t) {
    if (events_exist(t))
        (void)omu__task_purgerange(t->task, t, OMU_TIMEREVENT_FIRSTEVENT,
                                   OMU_TIMEREVENT_LASTEVENT, nullptr);
}

// Whether the timer is inactive, read under its own lock. An inactive
// timer is in no heap and the timer thread cannot reach it: until a reset
// makes it active again (which takes the timer lock too), its events can
// be purged and its settings changed without the shard's lock.
bool is_inactive(timer *t) {
    omu_lockguard guard(&t->lock);
    return t->type == omu_timertype_inactive;
}

void destroy(timer *t) {
    // The last reference: nobody can reset the timer any more. An inactive
    // one's events are purged outside the shard's lock, which the timer
    // thread holds while it sends events.
    bool inactive = is_inactive(t);
    if (inactive) purge_events(t);
    LOCK(&t->home->lock);
    if (!inactive) {
        purge_events(t);
        deschedule(t);
    }
    OMU_LIST_UNLINK(t->home->timers, t, link);
    UNLOCK(&t->home->lock);

    omu__task_detach(&t->task);
    DESTROYLOCK(&t->lock);
    t->common.impmagic = 0;
    t->common.magic = 0;
    // An event being handled right now keeps the record until it is freed.
    unhold(t);
}

}  // namespace

omu_result_t omu__timer_create(omu_timermgr_t *manager0, omu_timertype_t type,
                               const omu_time_t *expires, const omu_interval_t *interval,
                               omu_task_t *task, omu_taskaction_t action, void *arg,
                               omu_timer_t **timerp) {
    manager *m = M(manager0);
    if (expires == nullptr) expires = omu_time_epoch;
    if (interval == nullptr) interval = omu_interval_zero;
    REQUIRE(task != 0);
    REQUIRE(action != 0);
    REQUIRE(timerp != 0 && *timerp == 0);
    check_type(type, expires, interval);

    omu_time_t now = read_now(type);

    void *mem = omu_mem_get(m->mctx, sizeof(timer));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    timer *t = new (mem) timer{};
    t->mgr = m;
    t->home = home_of(m);
    t->references = 1;
    t->type = type;
    t->interval = *interval;
    omu_result_t result = set_idle(t, &now);
    if (result != OMU_R_SUCCESS) {
        t->~timer();
        omu_mem_put(m->mctx, t, sizeof(*t));
        return result;
    }
    t->expires = *expires;
    t->task = nullptr;
    omu__task_attach(task, &t->task);
    t->action = action;
    t->arg = arg;
    t->index = 0;
    result = omu_mutex_init(&t->lock);
    if (result != OMU_R_SUCCESS) {
        omu__task_detach(&t->task);
        t->~timer();
        omu_mem_put(m->mctx, t, sizeof(*t));
        return result;
    }
    OMU_LINK_INIT(t, link);
    // Before the timer can fire: its events' destructor reads these.
    t->mctx = m->mctx;
    t->keep = m->keep;
    t->keep->users.fetch_add(1, std::memory_order_relaxed);
    t->common.impmagic = OMU_TIMER_IMPMAGIC;
    t->common.magic = OMU_TIMER_MAGIC;
    t->common.methods = &timermethods;

    // A timer created inactive (as most are, to be set later) is nobody's
    // business of the timer thread yet.
    LOCK(&t->home->lock);
    if (type != omu_timertype_inactive) result = schedule(t, &now, true);
    if (result == OMU_R_SUCCESS) OMU_LIST_APPEND(t->home->timers, t, link);
    UNLOCK(&t->home->lock);

    if (result != OMU_R_SUCCESS) {
        t->common.impmagic = 0;
        t->common.magic = 0;
        DESTROYLOCK(&t->lock);
        omu__task_detach(&t->task);
        t->~timer();
        omu_mem_put(m->mctx, t, sizeof(*t));
        release(m->keep);
        return result;
    }
    *timerp = &t->common;
    return OMU_R_SUCCESS;
}

omu_result_t omu__timer_reset(omu_timer_t *timer0, omu_timertype_t type, const omu_time_t *expires,
                              const omu_interval_t *interval, omu_boolean_t purge) {
    timer *t = T(timer0);
    REQUIRE(VALID_MANAGER(&t->mgr->common));
    if (expires == nullptr) expires = omu_time_epoch;
    if (interval == nullptr) interval = omu_interval_zero;
    check_type(type, expires, interval);

    omu_time_t now = read_now(type);

    if (type == omu_timertype_inactive) {
        // Stopping a timer that is already stopped (a fetch stops its
        // timer when it finishes and again when it shuts down) needs only
        // the timer's own lock.
        omu_lockguard guard(&t->lock);
        if (t->type == omu_timertype_inactive) {
            if (purge) purge_events(t);
            t->expires = *expires;
            t->interval = *interval;
            return set_idle(t, &now);
        }
    }

    LOCK(&t->home->lock);
    LOCK(&t->lock);
    if (purge) purge_events(t);
    t->type = type;
    t->expires = *expires;
    t->interval = *interval;
    omu_result_t result = set_idle(t, &now);
    if (result == OMU_R_SUCCESS) {
        if (type == omu_timertype_inactive)
            deschedule(t);
        else
            result = schedule(t, &now, true);
    }
    UNLOCK(&t->lock);
    UNLOCK(&t->home->lock);
    return result;
}

omu_result_t omu__timer_touch(omu_timer_t *timer0) {
    timer *t = T(timer0);
    omu_lockguard guard(&t->lock);
    return omu_time_nowplusinterval(&t->idle, &t->interval);
}

omu_timertype_t omu__timer_gettype(omu_timer_t *timer0) {
    timer *t = T(timer0);
    omu_lockguard guard(&t->lock);
    return t->type;
}

void omu__timer_attach(omu_timer_t *timer0, omu_timer_t **timerp) {
    timer *t = T(timer0);
    REQUIRE(timerp != 0 && *timerp == 0);
    LOCK(&t->lock);
    t->references++;
    UNLOCK(&t->lock);
    *timerp = timer0;
}

void omu__timer_detach(omu_timer_t **timerp) {
    REQUIRE(timerp != 0);
    timer *t = T(*timerp);
    LOCK(&t->lock);
    REQUIRE(t->references > 0);
    bool last = --t->references == 0;
    UNLOCK(&t->lock);
    if (last) destroy(t);
    *timerp = nullptr;
}

omu_result_t omu__timermgr_create(omu_mem_t *mctx, omu_timermgr_t **managerp) {
    REQUIRE(managerp != 0 && *managerp == 0);
    void *mem = omu_mem_get(mctx, sizeof(manager));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    manager *m = new (mem) manager{};
    m->common.impmagic = OMU_TIMERMGR_IMPMAGIC;
    m->common.magic = OMU_TIMERMGR_MAGIC;
    m->common.methods = &timermgrmethods;
    m->mctx = nullptr;
    m->done = OMU_FALSE;
    m->rescan = false;
    omu_time_settoepoch(&m->due);

    // Undoes the first n shards and the manager's memory.
    auto giveback = [&](unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            DESTROYLOCK(&m->shards[i].lock);
            omu_heap_destroy(&m->shards[i].heap);
        }
        m->common.impmagic = 0;
        m->common.magic = 0;
        m->~manager();
        omu_mem_put(mctx, m, sizeof(*m));
    };

    omu_result_t result;
    for (unsigned i = 0; i < NSHARDS; i++) {
        shard &s = m->shards[i];
        s.nscheduled = 0;
        s.heap = nullptr;
        OMU_LIST_INIT(s.timers);
        result = omu_heap_create(mctx, sooner, set_index, 0, &s.heap);
        if (result != OMU_R_SUCCESS) {
            INSIST(result == 1);  // the heap fails only for want of memory
            giveback(i);
            return OMU_R_NOMEMORY;
        }
        result = omu_mutex_init(&s.lock);
        if (result != OMU_R_SUCCESS) {
            omu_heap_destroy(&s.heap);
            giveback(i);
            return result;
        }
    }
    result = omu_mutex_init(&m->lock);
    if (result != OMU_R_SUCCESS) {
        giveback(NSHARDS);
        return result;
    }
    void *kmem = omu_mem_get(mctx, sizeof(keeper));
    if (kmem == nullptr) {
        DESTROYLOCK(&m->lock);
        giveback(NSHARDS);
        return OMU_R_NOMEMORY;
    }
    m->keep = new (kmem) keeper{};
    omu_mem_attach(mctx, &m->keep->mctx);
    m->mctx = m->keep->mctx;
    if (omu_condition_init(&m->wakeup) != OMU_R_SUCCESS) {
        release(m->keep);
        DESTROYLOCK(&m->lock);
        giveback(NSHARDS);
        UNEXPECTED_ERROR("omu_condition_init() %s", failed());
        return OMU_R_UNEXPECTED;
    }
    if (omu_thread_create(run, m, &m->thread) != OMU_R_SUCCESS) {
        release(m->keep);
        (void)omu_condition_destroy(&m->wakeup);
        DESTROYLOCK(&m->lock);
        giveback(NSHARDS);
        UNEXPECTED_ERROR("omu_thread_create() %s", failed());
        return OMU_R_UNEXPECTED;
    }
    *managerp = &m->common;
    return OMU_R_SUCCESS;
}

void omu__timermgr_destroy(omu_timermgr_t **managerp) {
    REQUIRE(managerp != 0);
    manager *m = M(*managerp);

    for (shard &s : m->shards) {
        LOCK(&s.lock);
        REQUIRE(OMU_LIST_EMPTY(s.timers));
        UNLOCK(&s.lock);
    }
    LOCK(&m->lock);
    m->done = OMU_TRUE;
    SIGNAL(&m->wakeup);
    UNLOCK(&m->lock);

    if (omu_thread_join(m->thread, nullptr) != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("omu_thread_join() %s", failed());

    (void)omu_condition_destroy(&m->wakeup);
    DESTROYLOCK(&m->lock);
    for (shard &s : m->shards) {
        DESTROYLOCK(&s.lock);
        omu_heap_destroy(&s.heap);
    }
    m->common.impmagic = 0;
    m->common.magic = 0;
    omu_mem_t *mctx = m->mctx;
    keeper *keep = m->keep;
    m->~manager();
    omu_mem_put(mctx, m, sizeof(*m));
    release(keep);
    *managerp = nullptr;
}

void omu__timermgr_poke(omu_timermgr_t *manager0) {
    manager *m = M(manager0);
    wake(m);
}
