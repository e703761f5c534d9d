// The task manager's worker threads and their ready queues, and the task
// operations: reference counts, sending, purging and unsending events,
// shutdown events, names, worker affinity and exclusive mode.
//
// Each worker owns a first-in-first-out ready queue under its own lock. A
// task that becomes ready joins the queue of its home worker, else of the
// worker that last ran it, so a task fed by one socket or timer keeps to
// one worker. A task that uses up its quantum goes back to the tail of the
// queue of the worker that ran it; when nothing else waits there, the
// worker goes on with it without taking any lock. A worker with an empty
// queue takes the oldest task of another worker's queue before it sleeps.
// With one worker there is one queue, and the order of turns is plain
// arrival order, as it always was.
//
// Waking. A worker woken for work counts as searching until it has taken
// a task or gone back to sleep; while one searches, queueing a task wakes
// nobody (the searcher will find it), and the last searcher to find work
// wakes the next sleeper if more work waits. Otherwise queueing wakes the
// queue's own worker when it sleeps, or another sleeper when the queue's
// worker is busy. So a burst of tasks costs a chain of wake-ups among the
// workers, not one per task on the sending thread.
//
// Sleeping without a shared lock: a worker announces itself (its `sleeping`
// flag under its own lock, then the manager's `nsleeping`, then it stops
// searching) and only then looks at every queue's `nready` once more;
// whoever queues a task raises `nready` first and only then reads
// `nsearching` and `nsleeping`. These are sequentially consistent, so
// either the sleeper sees the task or the queuer sees the sleeper (or a
// searcher that will see the task) and wakes it. Beyond that, a worker
// never sleeps with tasks in its own queue: a task is never stranded, at
// worst it waits for its worker's current turn.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/task.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "task_p.h"

namespace {

using task_t = struct omu__task;
using manager_t = struct omu__taskmgr;
using worker_t = struct omu__taskworker;

constexpr unsigned int default_default_quantum = 5;
constexpr auto sc = std::memory_order_seq_cst;
constexpr auto relaxed = std::memory_order_relaxed;

#define VALID_TASK(t) OMU_TASK_VALID(t)
#define VALID_MANAGER(m) OMU_TASKMGR_VALID(m)

const omu_taskmethods_t task_methods = {
    omu__task_attach,        omu__task_detach, omu__task_destroy,    omu__task_send,
    omu__task_sendanddetach, omu__task_unsend, omu__task_onshutdown, omu__task_shutdown,
    omu__task_setname,       omu__task_purge,  omu__task_purgerange,
};

const omu_taskmgrmethods_t manager_methods = {
    omu__taskmgr_destroy,
    omu__task_create,
};

// The worker the calling thread is, if it is one of some manager's.
thread_local worker_t *current_worker = nullptr;

// Called by a worker with no task to run (omu__task_setidlehook).
std::atomic<void (*)()> idle_hook{nullptr};

// Under the task lock: the idle-to-ready change of send. Returns whether
// the task has to be put on a ready queue. Inline: each receive's
// completion is posted through here, and the call cost about a third of it.
[[gnu::always_inline]] inline bool task_send(task_t *task, omu_event_t **eventp) {
    omu_event_t *event = *eventp;
    REQUIRE(event != 0);
    REQUIRE(event->ev_type > 0);
    REQUIRE(task->state != task_state_done);

    bool was_idle = false;
    if (task->state == task_state_idle) {
        was_idle = true;
        INSIST(OMU_LIST_EMPTY(task->events));
        task->state = task_state_ready;
    }
    INSIST(task->state == task_state_ready || task->state == task_state_running);
    OMU_LIST_ENQUEUE(task->events, event, ev_link);
    *eventp = nullptr;
    return was_idle;
}

// Under the task lock: drops one reference. Returns whether the task has
// to be put on a ready queue.
bool task_detach(task_t *task) {
    unsigned int old = task->references.fetch_sub(1, std::memory_order_acq_rel);
    REQUIRE(old > 0);
    if (old == 1 && task->state == task_state_idle) {
        INSIST(OMU_LIST_EMPTY(task->events));
        // A worker finds it with no events and no references and starts
        // its shutdown.
        task->state = task_state_ready;
        return true;
    }
    return false;
}

// Under the task lock: starts the shutdown once. Returns whether the task
// was idle (and so has to be put on a ready queue).
bool task_shutdown(task_t *task) {
    bool was_idle = false;
    if ((task->flags & TASK_F_SHUTTINGDOWN) != 0) return false;
    task->flags |= TASK_F_SHUTTINGDOWN;
    if (task->state == task_state_idle) {
        INSIST(OMU_LIST_EMPTY(task->events));
        task->state = task_state_ready;
        was_idle = true;
    }
    INSIST(task->state == task_state_ready || task->state == task_state_running);
    // Taken from the tail backwards: the last registered runs first, after
    // everything already queued.
    for (omu_event_t *event = OMU_LIST_TAIL(task->on_shutdown); event != nullptr;) {
        omu_event_t *prev = OMU_LIST_PREV(event, ev_link);
        OMU_LIST_UNLINK(task->on_shutdown, event, ev_link);
        OMU_LIST_ENQUEUE(task->events, event, ev_link);
        event = prev;
    }
    return was_idle;
}

// Under the task lock of a task that just became ready: the worker whose
// queue it joins. Its home, else the worker that ran it last, else (never
// run) the sending worker of this manager, else the next worker in turn.
unsigned int ready_target(task_t *task) {
    manager_t *manager = task->manager;
    if (task->home != OMU_TASK_ANYWORKER) return task->home;
    if (task->last_worker != OMU_TASK_ANYWORKER) return task->last_worker;
    if (current_worker != nullptr && current_worker->manager == manager)
        return current_worker->index;
    return manager->next_worker.fetch_add(1, relaxed) % manager->workers;
}

// Under w's lock: one task came off w's queue. Every change of `nready`
// is made under that lock, so a plain store does; only the raising stores
// take part in the sleep handshake (see the top of the file), and a
// dequeuing worker is awake anyway.
inline void drop_ready(worker_t *w) {
    w->nready.store(w->nready.load(relaxed) - 1, relaxed);
}

bool any_ready(manager_t *manager) {
    for (unsigned int i = 0; i < manager->workers; i++)
        if (manager->queues[i].nready.load(sc) != 0) return true;
    return false;
}

// Under w's lock: wakes worker w, which sleeps. The woken worker counts as
// searching from now on. Woken before the lock is released: the worker takes
// the lock again before it goes on, and once it has, it may run the
// caller's task to its end and the manager may be destroyed, its sleep word
// and all.
void wake_locked(manager_t *manager, worker_t *w) {
    w->sleeping.store(0, std::memory_order_release);
    manager->nsearching.fetch_add(1, sc);
    manager->nsleeping.fetch_sub(1, sc);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&w->sleeping), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Sleeps on w's sleep word until a waker clears it, without w's lock. A
// waker that clears it before the wait begins makes the wait return at once
// (the word is no longer 1); a wait that returns for any other reason finds
// the word still set and waits again.
void sleep_unlocked(worker_t *w) {
    while (w->sleeping.load(std::memory_order_acquire) != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&w->sleeping), FUTEX_WAIT_PRIVATE, 1,
                nullptr, nullptr, 0);
}

// Wakes worker w if it sleeps; returns whether it did.
bool wake(manager_t *manager, worker_t *w) {
    LOCK(&w->lock);
    bool was = w->sleeping.load(relaxed);
    if (was) wake_locked(manager, w);
    UNLOCK(&w->lock);
    return was;
}

// Wakes one sleeping worker other than `skip`, if any sleeps.
void wake_one(manager_t *manager, unsigned int skip) {
    unsigned int n = manager->workers;
    for (unsigned int i = 1; i < n; i++) {
        worker_t *w = &manager->queues[(skip + i) % n];
        if (w->sleeping.load(relaxed) && wake(manager, w)) return;
    }
}

// Under worker `skip`'s lock: wakes one other sleeping worker. Two worker
// locks are never waited for at once, so a lock that is taken is passed
// over; whoever holds it is about to wake or feed that worker, and the task
// that asked is run by its busy worker at the latest.
void wake_other(manager_t *manager, unsigned int skip) {
    unsigned int n = manager->workers;
    for (unsigned int i = 1; i < n; i++) {
        worker_t *w = &manager->queues[(skip + i) % n];
        if (!w->sleeping.load(relaxed) || omu_mutex_trylock(&w->lock) != OMU_R_SUCCESS) continue;
        bool was = w->sleeping.load(relaxed);
        if (was) wake_locked(manager, w);
        UNLOCK(&w->lock);
        if (was) return;
    }
}

// Wakes every sleeping worker, so each looks again at the manager's state.
void wake_all(manager_t *manager) {
    for (unsigned int i = 0; i < manager->workers; i++) (void)wake(manager, &manager->queues[i]);
}

// Whether a task just queued needs a worker woken for it: not while a
// searching worker is about (it finds the task, see the top of the file),
// nor in exclusive mode (its end wakes every worker).
bool wake_wanted(manager_t *manager) {
    return manager->nsearching.load(sc) == 0 && !manager->exclusive_requested.load(sc);
}

// Appends a ready task to worker `target`'s queue. Wakes that worker when
// it sleeps; when it is busy (in a turn, or with other tasks waiting before
// this one) wakes another sleeping worker to take the task instead.
void enqueue(manager_t *manager, unsigned int target, task_t *task) {
    worker_t *w = &manager->queues[target];
    LOCK(&w->lock);
    bool others = !OMU_LIST_EMPTY(w->ready);
    OMU_LIST_ENQUEUE(w->ready, task, ready_link);
    w->nready.fetch_add(1, sc);
    if (wake_wanted(manager)) {
        if (w->sleeping.load(relaxed))
            wake_locked(manager, w);
        else if ((others || w->running.load(relaxed) == TASK_WORKER_TURN) &&
                 manager->nsleeping.load(sc) > 0)
            wake_other(manager, target);
    }
    // Nothing of the manager is touched after this: once the lock is free
    // the task may run to its end and the manager be destroyed.
    UNLOCK(&w->lock);
}

// Appends ready tasks, all of one manager, to worker `target`'s queue under
// one holding of its lock, and wakes as enqueue does for the first of them
// (a woken worker searches, so the others would wake nobody more).
void enqueue_many(manager_t *manager, unsigned int target, task_t *const *tasks, unsigned int n) {
    worker_t *w = &manager->queues[target];
    LOCK(&w->lock);
    bool others = !OMU_LIST_EMPTY(w->ready);
    for (unsigned int i = 0; i < n; i++) OMU_LIST_ENQUEUE(w->ready, tasks[i], ready_link);
    w->nready.fetch_add(n, sc);
    if (wake_wanted(manager)) {
        if (w->sleeping.load(relaxed))
            wake_locked(manager, w);
        else if ((others || n > 1 || w->running.load(relaxed) == TASK_WORKER_TURN) &&
                 manager->nsleeping.load(sc) > 0)
            wake_other(manager, target);
    }
    UNLOCK(&w->lock);
}

// With no task lock held: puts a task that just became ready on the queue
// of worker `target` (chosen by ready_target under the task lock).
void task_ready(task_t *task, unsigned int target) {
    manager_t *manager = task->manager;
    REQUIRE(VALID_MANAGER(&manager->common));
    // Only the caller changed the state since the task lock was released,
    // and it cannot leave "ready" before a worker dequeues the task.
    REQUIRE(task->state == task_state_ready);
    enqueue(manager, target, task);
}

// Room for a task and its alignment to a cache line.
constexpr size_t task_allocation = sizeof(task_t) + alignof(task_t);
// The manager is aligned within its allocation the same way.
constexpr size_t manager_allocation = sizeof(manager_t) + alignof(manager_t);

// Aligns a task within fresh memory.
task_t *task_place(void *mem) {
    uintptr_t p = reinterpret_cast<uintptr_t>(mem);
    p = (p + alignof(task_t) - 1) & ~static_cast<uintptr_t>(alignof(task_t) - 1);
    task_t *task = reinterpret_cast<task_t *>(p);
    task->mem = mem;
    return task;
}

// Gives a task's memory back.
void task_put(manager_t *manager, task_t *task) {
    task->common.impmagic = 0;
    task->common.magic = 0;
    omu_mem_put(manager->mctx, task->mem, task_allocation);
}

// Frees a task that is done and already off the manager's lists.
void task_free(task_t *task) {
    DESTROYLOCK(&task->lock);
    task_put(task->manager, task);
}

// Takes the matching events off the queue into `events`, under the task
// lock. With `purging`, no-purge events stay.
unsigned int dequeue_events(task_t *task, void *sender, omu_eventtype_t first, omu_eventtype_t last,
                            void *tag, omu_eventlist_t *events, bool purging) {
    REQUIRE(last >= first);
    unsigned int count = 0;
    LOCK(&task->lock);
    for (omu_event_t *event = OMU_LIST_HEAD(task->events); event != nullptr;) {
        omu_event_t *next = OMU_LIST_NEXT(event, ev_link);
        if (event->ev_type >= first && event->ev_type <= last &&
            (sender == nullptr || event->ev_sender == sender) &&
            (tag == nullptr || event->ev_tag == tag) &&
            (!purging || (event->ev_attributes & OMU_EVENTATTR_NOPURGE) == 0)) {
            OMU_LIST_DEQUEUE(task->events, event, ev_link);
            OMU_LIST_ENQUEUE(*events, event, ev_link);
            count++;
        }
        event = next;
    }
    UNLOCK(&task->lock);
    return count;
}

// One turn of a task on worker `index`, from "running" until the task is
// idle, done or due for requeueing. Returns the state it ended in.
task_state_t run_turn(task_t *task, unsigned int index) {
    LOCK(&task->lock);
    INSIST(task->state == task_state_ready);
    task->state = task_state_running;
    task->last_worker = index;
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    task->now.store(now, std::memory_order_relaxed);

    unsigned int count = 0;
    for (;;) {
        if (omu_event_t *event = omu_list_takehead(task->events, &omu_event_t::ev_link)) {
            if (event->ev_action != nullptr) {
                UNLOCK(&task->lock);
                event->ev_action(&task->common, event);
                LOCK(&task->lock);
            }
            count++;
        }

        if (task->references.load(std::memory_order_acquire) == 0 &&
            OMU_LIST_EMPTY(task->events) &&
            (task->flags & TASK_F_SHUTTINGDOWN) == 0) {
            bool was_idle = task_shutdown(task);
            INSIST(!was_idle);
        }

        if (OMU_LIST_EMPTY(task->events)) {
            if (task->references.load(std::memory_order_acquire) == 0 &&
                (task->flags & TASK_F_SHUTTINGDOWN) != 0)
                task->state = task_state_done;
            else
                task->state = task_state_idle;
            break;
        }
        if (count >= task->quantum) {
            task->state = task_state_ready;
            break;
        }
    }
    task_state_t state = task->state;
    UNLOCK(&task->lock);
    return state;
}

// A worker that stopped looking for work tells a waiting exclusive
// requester, which counts the workers still looking or in a turn.
void leave_running(manager_t *manager, worker_t *w) {
    w->running.store(TASK_WORKER_IDLE, sc);
    if (manager->exclusive_requested.load(sc)) {
        LOCK(&manager->lock);
        SIGNAL(&manager->exclusive_granted);
        UNLOCK(&manager->lock);
    }
}

// Takes the oldest task of another worker's queue, if one waits; with
// `busy_only`, only from a worker in a turn (any other is about to take
// its queue's head itself, or is being woken for it).
task_t *steal(manager_t *manager, worker_t *w, bool busy_only) {
    unsigned int n = manager->workers;
    for (unsigned int i = 1; i < n; i++) {
        worker_t *v = &manager->queues[(w->index + i) % n];
        if (v->nready.load(relaxed) == 0) continue;
        if (busy_only && v->running.load(relaxed) != TASK_WORKER_TURN) continue;
        LOCK(&v->lock);
        task_t *task = omu_list_takehead(v->ready, &task_t::ready_link);
        if (task != nullptr) drop_ready(v);
        UNLOCK(&v->lock);
        if (task != nullptr) return task;
    }
    return nullptr;
}

// What the worker's turns left in its thread goes while the worker still
// counts as looking for work: an exclusive mode, which waits for every
// worker to stop looking, does not start while a hook lets go of things (a
// last reference to a database or a view) that its holder may be changing.
// No turn runs on the worker during one, so a hook called then finds
// nothing left to let go of.
void run_idle_hook() {
    if (void (*hook)() = idle_hook.load(std::memory_order_acquire)) hook();
}

// Takes the head of worker w's own queue, else the oldest task of another
// worker's queue. Null when there is none, or while exclusive mode is
// requested (no turn starts then).
task_t *take(manager_t *manager, worker_t *w) {
    // Announced before exclusive mode is checked: a requester that set its
    // flag after this check sees this worker and waits for its turn.
    w->running.store(TASK_WORKER_LOOKING, sc);
    if (manager->exclusive_requested.load(sc)) {
        run_idle_hook();
        leave_running(manager, w);
        return nullptr;
    }

    task_t *task = nullptr;
    if (w->nready.load(relaxed) != 0) {
        LOCK(&w->lock);
        task = omu_list_takehead(w->ready, &task_t::ready_link);
        if (task != nullptr) drop_ready(w);
        UNLOCK(&w->lock);
    }
    if (task == nullptr) task = steal(manager, w, false);

    if (task == nullptr) {
        run_idle_hook();
        leave_running(manager, w);
        return nullptr;
    }
    INSIST(VALID_TASK(&task->common));
    w->running.store(TASK_WORKER_TURN, relaxed);
    if (w->searching) {
        // Queuers left waking to the searchers; the last one to find work
        // passes that on while work is still waiting.
        w->searching = false;
        if (manager->nsearching.fetch_sub(1, sc) == 1 && manager->nsleeping.load(sc) > 0 &&
            any_ready(manager))
            wake_one(manager, w->index);
    }
    return task;
}

// Puts a task back at the tail of this worker's queue; a sleeping worker
// may take it while this one is busy.
void requeue(manager_t *manager, worker_t *w, task_t *task, bool wake_for_it) {
    LOCK(&w->lock);
    OMU_LIST_ENQUEUE(w->ready, task, ready_link);
    w->nready.fetch_add(1, sc);
    UNLOCK(&w->lock);
    if (wake_for_it && manager->nsleeping.load(sc) > 0 && wake_wanted(manager))
        wake_one(manager, w->index);
}

// How many turns a worker with work of its own runs between two looks at
// another worker's queue: a task queued behind a worker that is stuck in
// one long action waits about twice that many turns of some other worker,
// even when every worker is busy.
constexpr unsigned int look_around = 64;

// Takes the oldest task queued on a worker that has been in one and the
// same turn since this worker last looked at it. Looks at the first
// worker (after this one) with tasks waiting.
task_t *steal_from_stuck(manager_t *manager, worker_t *w) {
    unsigned int n = manager->workers;
    for (unsigned int i = 1; i < n; i++) {
        unsigned int index = (w->index + i) % n;
        worker_t *v = &manager->queues[index];
        if (v->nready.load(relaxed) == 0) continue;
        unsigned int seq = v->turn_seq.load(relaxed);
        bool stuck = w->watched == index && w->watched_seq == seq &&
                     v->running.load(relaxed) == TASK_WORKER_TURN;
        w->watched = index;
        w->watched_seq = seq;
        if (!stuck) return nullptr;
        LOCK(&v->lock);
        task_t *task = omu_list_takehead(v->ready, &task_t::ready_link);
        if (task != nullptr) drop_ready(v);
        UNLOCK(&v->lock);
        return task;
    }
    w->watched = OMU_TASK_ANYWORKER;
    return nullptr;
}

// After a turn that used up the task's quantum: the task goes to the tail
// of this worker's queue and the head comes off it, under one holding of
// the lock. With nothing else waiting here the worker first takes a task
// waiting on another worker's queue (that worker is busy), and now and
// then one queued behind a stuck worker; failing that it goes on with the
// same task, without a lock.
task_t *requeue_and_take(manager_t *manager, worker_t *w, task_t *task) {
    bool alone = w->nready.load(relaxed) == 0;
    task_t *other = nullptr;
    if (manager->workers > 1) {
        if (alone)
            other = steal(manager, w, true);
        else if (++w->turns % look_around == 0)
            other = steal_from_stuck(manager, w);
    }
    if (other != nullptr) {
        INSIST(VALID_TASK(&other->common));
        requeue(manager, w, task, true);
        return other;
    }
    if (alone) return task;
    LOCK(&w->lock);
    task_t *next = omu_list_takehead(w->ready, &task_t::ready_link);
    if (next == nullptr) {
        UNLOCK(&w->lock);
        return task;
    }
    OMU_LIST_ENQUEUE(w->ready, task, ready_link);
    UNLOCK(&w->lock);
    // Others wait here while this worker is busy: a sleeping worker may
    // take them.
    if (manager->nsleeping.load(sc) > 0 && wake_wanted(manager)) wake_one(manager, w->index);
    return next;
}

// Sleeps until woken, unless there is work to take (and no exclusive mode)
// or the manager is finished. Returns whether it is finished.
bool idle(manager_t *manager, worker_t *w) {
    LOCK(&w->lock);
    w->sleeping.store(1, relaxed);
    manager->nsleeping.fetch_add(1, sc);
    if (w->searching) {
        w->searching = false;
        manager->nsearching.fetch_sub(1, sc);
    }
    // Looked at only after announcing the sleep: see the top of the file.
    bool finished = manager->finished.load(sc);
    bool excl = manager->exclusive_requested.load(sc);
    if (finished || (!excl && any_ready(manager))) {
        w->sleeping.store(0, relaxed);
        manager->nsleeping.fetch_sub(1, sc);
        if (!finished) {
            // Searching again: a queuer may have counted on this worker.
            w->searching = true;
            manager->nsearching.fetch_add(1, sc);
        }
    } else {
        UNLOCK(&w->lock);
        sleep_unlocked(w);
        // Taken again before anything else: the waker holds it until it
        // has woken this worker.
        LOCK(&w->lock);
        // The waker counted this worker as searching.
        w->searching = true;
    }
    UNLOCK(&w->lock);
    return finished;
}

// Under the manager lock: once it exits and its last task is gone, the
// workers end.
void check_finished(manager_t *manager) {
    if (manager->exiting && OMU_LIST_EMPTY(manager->tasks)) {
        manager->finished.store(true, sc);
        wake_all(manager);
    }
}

omu_threadresult_t worker(omu_threadarg_t arg) {
    worker_t *w = static_cast<worker_t *>(arg);
    manager_t *manager = w->manager;

    // The creator holds the manager lock until every thread is started and
    // `workers` is final.
    LOCK(&manager->lock);
    UNLOCK(&manager->lock);
    current_worker = w;

    task_t *task = nullptr;
    for (;;) {
        if (task == nullptr) {
            task = take(manager, w);
            if (task == nullptr) {
                if (idle(manager, w)) break;
                continue;
            }
        }

        w->turn_seq.store(w->turn_seq.load(relaxed) + 1, relaxed);
        task_state_t state = run_turn(task, w->index);

        if (state == task_state_done) {
            REQUIRE(OMU_LIST_EMPTY(task->events));
            REQUIRE(OMU_LIST_EMPTY(task->on_shutdown));
            REQUIRE(task->references.load(std::memory_order_acquire) == 0);
            REQUIRE(task->state == task_state_done);
            LOCK(&manager->lock);
            OMU_LIST_UNLINK(manager->tasks, task, link);
            check_finished(manager);
            UNLOCK(&manager->lock);
            // Off every list of the manager: nothing can reach it any more.
            task_free(task);
            task = nullptr;
        } else if (state == task_state_ready) {
            // Between two turns a requested exclusive mode comes first.
            if (manager->exclusive_requested.load(sc)) {
                requeue(manager, w, task, false);
                task = nullptr;
            } else {
                task = requeue_and_take(manager, w, task);
            }
        } else {
            task = nullptr;
        }
        // With no task in hand, take() leaves the turn state.
    }
    current_worker = nullptr;
    return nullptr;
}

}  // namespace

void omu__task_setidlehook(void (*hook)()) { idle_hook.store(hook, std::memory_order_release); }

bool omu__task_onworker() { return current_worker != nullptr; }

namespace {

void destroy_queues(manager_t *manager, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        worker_t *w = &manager->queues[i];
        DESTROYLOCK(&w->lock);
        w->~worker_t();
    }
}

void manager_free(manager_t *manager) {
    destroy_queues(manager, manager->nqueues);
    (void)omu_condition_destroy(&manager->exclusive_granted);
    omu_mem_t *mctx = manager->mctx;
    omu_mem_put(mctx, manager->queues_mem, manager->queues_size);
    omu_mem_free(mctx, manager->threads);
    DESTROYLOCK(&manager->lock);
    manager->common.impmagic = 0;
    manager->common.magic = 0;
    void *mem = manager->mem;
    manager->~manager_t();
    omu_mem_putanddetach(&mctx, mem, manager_allocation);
}

// Gives back what creation built so far, before the context is attached.
void creation_failed(omu_mem_t *mctx, manager_t *manager, unsigned int nqueues, bool granted) {
    destroy_queues(manager, nqueues);
    if (granted) (void)omu_condition_destroy(&manager->exclusive_granted);
    if (manager->queues_mem != nullptr)
        omu_mem_put(mctx, manager->queues_mem, manager->queues_size);
    if (manager->threads != nullptr) omu_mem_free(mctx, manager->threads);
    DESTROYLOCK(&manager->lock);
    manager->common.impmagic = 0;
    manager->common.magic = 0;
    void *mem = manager->mem;
    manager->~manager_t();
    omu_mem_put(mctx, mem, manager_allocation);
}

}  // namespace

omu_result_t omu__taskmgr_create(omu_mem_t *mctx, unsigned int workers,
                                 unsigned int default_quantum, omu_taskmgr_t **managerp) {
    REQUIRE(workers > 0);
    REQUIRE(managerp != 0 && *managerp == 0);

    void *mem = omu_mem_get(mctx, manager_allocation);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    uintptr_t at = reinterpret_cast<uintptr_t>(mem);
    at = (at + alignof(manager_t) - 1) & ~static_cast<uintptr_t>(alignof(manager_t) - 1);
    manager_t *manager = new (reinterpret_cast<void *>(at)) manager_t;
    manager->mem = mem;
    manager->common.impmagic = OMU_TASKMGR_IMPMAGIC;
    manager->common.magic = OMU_TASKMGR_MAGIC;
    manager->common.methods = &manager_methods;
    manager->mctx = nullptr;
    manager->threads = nullptr;
    manager->queues = nullptr;
    manager->queues_mem = nullptr;
    manager->queues_size = 0;
    omu_result_t result = omu_mutex_init(&manager->lock);
    if (result != OMU_R_SUCCESS) {
        manager->~manager_t();
        omu_mem_put(mctx, mem, manager_allocation);
        return result;
    }

    manager->workers = 0;
    manager->threads =
        static_cast<omu_thread_t *>(omu_mem_allocate(mctx, workers * sizeof(omu_thread_t)));
    // The queues sit on cache lines of their own.
    manager->queues_size = workers * sizeof(worker_t) + alignof(worker_t);
    manager->queues_mem =
        manager->threads == nullptr ? nullptr : omu_mem_get(mctx, manager->queues_size);
    if (manager->queues_mem == nullptr) {
        creation_failed(mctx, manager, 0, false);
        return OMU_R_NOMEMORY;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(manager->queues_mem);
    base = (base + alignof(worker_t) - 1) & ~static_cast<uintptr_t>(alignof(worker_t) - 1);
    manager->queues = reinterpret_cast<worker_t *>(base);

    bool granted = omu_condition_init(&manager->exclusive_granted) == OMU_R_SUCCESS;
    unsigned int nqueues = 0;
    result = granted ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
    while (result == OMU_R_SUCCESS && nqueues < workers) {
        worker_t *w = new (&manager->queues[nqueues]) worker_t;
        w->manager = manager;
        w->index = nqueues;
        OMU_LIST_INIT(w->ready);
        w->nready.store(0, relaxed);
        w->sleeping.store(0, relaxed);
        w->running.store(TASK_WORKER_IDLE, relaxed);
        w->searching = false;
        w->turns = 0;
        w->turn_seq.store(0, relaxed);
        w->watched = OMU_TASK_ANYWORKER;
        w->watched_seq = 0;
        result = omu_mutex_init(&w->lock);
        if (result != OMU_R_SUCCESS) {
            w->~worker_t();
            break;
        }
        nqueues++;
    }
    if (result != OMU_R_SUCCESS) {
        if (result == OMU_R_UNEXPECTED)
            UNEXPECTED_ERROR(
                "omu_condition_init() %s",
                omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"));
        creation_failed(mctx, manager, nqueues, granted);
        return result;
    }

    manager->nqueues = nqueues;
    manager->default_quantum = default_quantum == 0 ? default_default_quantum : default_quantum;
    OMU_LIST_INIT(manager->tasks);
    manager->exclusive_requested.store(OMU_FALSE, relaxed);
    manager->nsleeping.store(0, relaxed);
    manager->nsearching.store(0, relaxed);
    manager->next_worker.store(0, relaxed);
    manager->finished.store(false, relaxed);
    manager->exiting = OMU_FALSE;
    omu_mem_attach(mctx, &manager->mctx);

    // A thread that fails to start leaves its slot to the next one, so the
    // first `workers` queues are the live ones; the threads wait for this
    // lock before they read `workers`.
    LOCK(&manager->lock);
    for (unsigned int i = 0; i < workers; i++) {
        unsigned int slot = manager->workers;
        if (omu_thread_create(worker, &manager->queues[slot], &manager->threads[slot]) ==
            OMU_R_SUCCESS)
            manager->workers++;
    }
    UNLOCK(&manager->lock);

    if (manager->workers == 0) {
        // The memory-context reference goes with the record.
        manager_free(manager);
        return OMU_R_NOTHREADS;
    }
    omu_thread_setconcurrency(workers);

    *managerp = &manager->common;
    return OMU_R_SUCCESS;
}

void omu__taskmgr_destroy(omu_taskmgr_t **managerp) {
    REQUIRE(managerp != 0);
    REQUIRE(VALID_MANAGER(*managerp));
    manager_t *manager = omu__taskmgr_impl(*managerp);
    LOCK(&manager->lock);
    INSIST(!manager->exiting);
    manager->exiting = OMU_TRUE;
    for (task_t *task = OMU_LIST_HEAD(manager->tasks); task != nullptr;
         task = OMU_LIST_NEXT(task, link)) {
        LOCK(&task->lock);
        bool was_idle = task_shutdown(task);
        unsigned int target = was_idle ? ready_target(task) : 0;
        UNLOCK(&task->lock);
        // Worker locks come after the manager's and the tasks'.
        if (was_idle) enqueue(manager, target, task);
    }
    check_finished(manager);
    UNLOCK(&manager->lock);

    // The workers end once every task has been freed.
    for (unsigned int i = 0; i < manager->workers; i++)
        RUNTIME_CHECK(omu_thread_join(manager->threads[i], nullptr) == OMU_R_SUCCESS);

    manager_free(manager);
    *managerp = nullptr;
}

unsigned int omu__taskmgr_workers(omu_taskmgr_t *manager0) {
    REQUIRE(VALID_MANAGER(manager0));
    return omu__taskmgr_impl(manager0)->workers;
}

unsigned int omu__taskmgr_tasksrunning(struct omu__taskmgr *manager) {
    unsigned int n = 0;
    for (unsigned int i = 0; i < manager->workers; i++)
        if (manager->queues[i].running.load(sc) == TASK_WORKER_TURN) n++;
    return n;
}

omu_result_t omu__task_create(omu_taskmgr_t *manager0, unsigned int quantum, omu_task_t **taskp) {
    REQUIRE(VALID_MANAGER(manager0));
    REQUIRE(taskp != 0 && *taskp == 0);
    manager_t *manager = omu__taskmgr_impl(manager0);

    void *mem = omu_mem_get(manager->mctx, task_allocation);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    task_t *task = task_place(mem);
    task->common.impmagic = OMU_TASK_IMPMAGIC;
    task->common.magic = OMU_TASK_MAGIC;
    task->common.methods = &task_methods;
    task->manager = manager;
    omu_result_t result = omu_mutex_init(&task->lock);
    if (result != OMU_R_SUCCESS) {
        task_put(manager, task);
        return result;
    }
    task->state = task_state_idle;
    task->references.store(1, std::memory_order_relaxed);
    OMU_LIST_INIT(task->events);
    OMU_LIST_INIT(task->on_shutdown);
    task->quantum = quantum;
    task->flags = 0;
    task->now.store(0, std::memory_order_relaxed);
    memset(task->name, 0, sizeof(task->name));
    task->tag = nullptr;
    task->home = OMU_TASK_ANYWORKER;
    task->last_worker = OMU_TASK_ANYWORKER;
    OMU_LINK_INIT(task, link);
    OMU_LINK_INIT(task, ready_link);

    bool exiting;
    LOCK(&manager->lock);
    exiting = manager->exiting;
    if (!exiting) {
        if (task->quantum == 0) task->quantum = manager->default_quantum;
        OMU_LIST_APPEND(manager->tasks, task, link);
    }
    UNLOCK(&manager->lock);

    if (exiting) {
        DESTROYLOCK(&task->lock);
        task_put(manager, task);
        return OMU_R_SHUTTINGDOWN;
    }
    *taskp = &task->common;
    return OMU_R_SUCCESS;
}

void omu__task_attach(omu_task_t *source0, omu_task_t **targetp) {
    REQUIRE(VALID_TASK(source0));
    REQUIRE(targetp != 0 && *targetp == 0);
    task_t *source = omu__task_impl(source0);

    // The caller holds a reference (or runs the task), so the count
    // cannot reach 0 meanwhile: the task's lock, which every event post
    // and turn also takes, is left alone.
    unsigned int old = source->references.fetch_add(1, std::memory_order_relaxed);
    INSIST(old + 1 != 0);
    *targetp = source0;
}

void omu__task_detach(omu_task_t **taskp) {
    REQUIRE(taskp != 0);
    REQUIRE(VALID_TASK(*taskp));
    task_t *task = omu__task_impl(*taskp);

    LOCK(&task->lock);
    bool was_idle = task_detach(task);
    unsigned int target = was_idle ? ready_target(task) : 0;
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task, target);
    *taskp = nullptr;
}

void omu__task_send(omu_task_t *task0, omu_event_t **eventp) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(eventp != 0);
    task_t *task = omu__task_impl(task0);

    // A running task (one sending to itself, say) takes the event in its
    // current turn: only its own lock is touched.
    LOCK(&task->lock);
    bool was_idle = task_send(task, eventp);
    unsigned int target = was_idle ? ready_target(task) : 0;
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task, target);
}

namespace {

// Sends the event and lets go of the caller's reference in one hold of the
// task's lock; a task made ready by either is handed to `ready` with its
// worker.
template <typename Ready>
void sendanddetach_with(omu_task_t **taskp, omu_event_t **eventp, Ready ready) {
    task_t *task = omu__task_impl(*taskp);

    LOCK(&task->lock);
    bool idle1 = task_send(task, eventp);
    bool idle2 = task_detach(task);
    unsigned int target = idle1 || idle2 ? ready_target(task) : 0;
    UNLOCK(&task->lock);
    INSIST(!(idle1 && idle2));
    if (idle1 || idle2) ready(task, target);
    *taskp = nullptr;
}

}  // namespace

void omu__task_sendanddetach(omu_task_t **taskp, omu_event_t **eventp) {
    REQUIRE(taskp != 0);
    REQUIRE(VALID_TASK(*taskp));
    REQUIRE(eventp != 0);
    sendanddetach_with(taskp, eventp,
                       [](task_t *task, unsigned int target) { task_ready(task, target); });
}

namespace {

// Records a task made ready for the batch's flush; a full batch is flushed
// first.
void defer_ready(omu_taskreadybatch *batch, task_t *task, unsigned int target) {
    if (batch->n == omu_taskreadybatch::capacity) omu__task_readybatch_flush(batch);
    batch->tasks[batch->n] = task;
    batch->targets[batch->n] = target;
    batch->n++;
}

}  // namespace

void omu__task_send_batched(omu_task_t *task0, omu_event_t **eventp, omu_taskreadybatch *batch) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(eventp != 0);
    REQUIRE(batch != nullptr);
    task_t *task = omu__task_impl(task0);

    LOCK(&task->lock);
    bool was_idle = task_send(task, eventp);
    unsigned int target = was_idle ? ready_target(task) : 0;
    UNLOCK(&task->lock);
    if (was_idle) defer_ready(batch, task, target);
}

void omu__task_sendanddetach_batched(omu_task_t **taskp, omu_event_t **eventp,
                                     omu_taskreadybatch *batch) {
    REQUIRE(taskp != 0);
    REQUIRE(VALID_TASK(*taskp));
    REQUIRE(eventp != 0);
    REQUIRE(batch != nullptr);
    sendanddetach_with(taskp, eventp, [batch](task_t *task, unsigned int target) {
        defer_ready(batch, task, target);
    });
}

void omu__task_sendanddetach_run(omu_event_t *const *events, unsigned int n, void *sender,
                                 omu_taskreadybatch *batch) {
    REQUIRE(n == 0 || events != nullptr);
    REQUIRE(batch != nullptr);
    auto defer = [batch](task_t *task, unsigned int target) { defer_ready(batch, task, target); };
    for (unsigned int i = 0; i < n; i++) {
        omu_event_t *event = events[i];
        REQUIRE(event != nullptr);
        omu_task_t *task = static_cast<omu_task_t *>(event->ev_sender);
        REQUIRE(VALID_TASK(task));
        // Set before the send: a running task may take the event as soon
        // as its lock is let go.
        event->ev_sender = sender;
        sendanddetach_with(&task, &event, defer);
    }
}

void omu__task_readybatch_flush(omu_taskreadybatch *batch) {
    REQUIRE(batch != nullptr);
    // Runs of the same manager and worker go in one holding of the queue;
    // the order of readying is kept within each worker's queue.
    task_t *run[omu_taskreadybatch::capacity];
    unsigned int n = batch->n;
    if (n == 0) return;
    // Usually every task of a batch goes to one worker (a socket's clients
    // keep to the socket's worker): one pass, no sorting into runs.
    {
        task_t *first = static_cast<task_t *>(batch->tasks[0]);
        manager_t *manager = first->manager;
        REQUIRE(VALID_MANAGER(&manager->common));
        unsigned int target = batch->targets[0];
        unsigned int k = 0;
        for (; k < n; k++) {
            task_t *t = static_cast<task_t *>(batch->tasks[k]);
            if (batch->targets[k] != target || t->manager != manager) break;
            REQUIRE(t->state == task_state_ready);
            run[k] = t;
        }
        if (k == n) {
            enqueue_many(manager, target, run, n);
            batch->n = 0;
            return;
        }
    }
    bool taken[omu_taskreadybatch::capacity] = {};
    for (unsigned int i = 0; i < n; i++) {
        if (taken[i]) continue;
        task_t *first = static_cast<task_t *>(batch->tasks[i]);
        manager_t *manager = first->manager;
        REQUIRE(VALID_MANAGER(&manager->common));
        unsigned int target = batch->targets[i];
        unsigned int k = 0;
        for (unsigned int j = i; j < n; j++) {
            task_t *t = static_cast<task_t *>(batch->tasks[j]);
            if (taken[j] || batch->targets[j] != target || t->manager != manager) continue;
            // Only the batch's owner can move it on from "ready".
            REQUIRE(t->state == task_state_ready);
            taken[j] = true;
            run[k++] = t;
        }
        enqueue_many(manager, target, run, k);
    }
    batch->n = 0;
}

unsigned int omu__task_purgerange(omu_task_t *task0, void *sender, omu_eventtype_t first,
                                  omu_eventtype_t last, void *tag) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);

    // Freed after the task lock is released: a destructor is caller code.
    omu_eventlist_t events = OMU_LIST_INITIALIZER;
    unsigned int count = dequeue_events(task, sender, first, last, tag, &events, true);
    for (omu_event_t *event = OMU_LIST_HEAD(events); event != nullptr;) {
        omu_event_t *next = OMU_LIST_NEXT(event, ev_link);
        OMU_LIST_UNLINK(events, event, ev_link);
        omu_event_free(&event);
        event = next;
    }
    return count;
}

unsigned int omu__task_purge(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag) {
    return omu__task_purgerange(task, sender, type, type, tag);
}

omu_boolean_t omu__task_purgeevent(omu_task_t *task0, omu_event_t *event) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);

    bool found = false;
    LOCK(&task->lock);
    for (omu_event_t *curr = OMU_LIST_HEAD(task->events); curr != nullptr;
         curr = OMU_LIST_NEXT(curr, ev_link)) {
        if (curr == event) {
            if ((event->ev_attributes & OMU_EVENTATTR_NOPURGE) == 0) {
                OMU_LIST_DEQUEUE(task->events, event, ev_link);
                found = true;
            }
            break;
        }
    }
    UNLOCK(&task->lock);
    if (!found) return OMU_FALSE;
    omu_event_free(&event);
    return OMU_TRUE;
}

unsigned int omu__task_unsendrange(omu_task_t *task0, void *sender, omu_eventtype_t first,
                                   omu_eventtype_t last, void *tag, omu_eventlist_t *events) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(events != 0);
    return dequeue_events(omu__task_impl(task0), sender, first, last, tag, events, false);
}

unsigned int omu__task_unsend(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag,
                              omu_eventlist_t *events) {
    return omu__task_unsendrange(task, sender, type, type, tag, events);
}

omu_result_t omu__task_onshutdown(omu_task_t *task0, omu_taskaction_t action, void *arg) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(action != 0);
    task_t *task = omu__task_impl(task0);

    omu_event_t *event = omu_event_allocate(task->manager->mctx, nullptr, OMU_TASKEVENT_SHUTDOWN,
                                            action, arg, sizeof(*event));
    if (event == nullptr) return OMU_R_NOMEMORY;

    bool disallowed = false;
    LOCK(&task->lock);
    if ((task->flags & TASK_F_SHUTTINGDOWN) != 0)
        disallowed = true;
    else
        OMU_LIST_ENQUEUE(task->on_shutdown, event, ev_link);
    UNLOCK(&task->lock);

    if (disallowed) {
        omu_event_free(&event);
        return OMU_R_SHUTTINGDOWN;
    }
    return OMU_R_SUCCESS;
}

void omu__task_shutdown(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);

    LOCK(&task->lock);
    bool was_idle = task_shutdown(task);
    unsigned int target = was_idle ? ready_target(task) : 0;
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task, target);
}

void omu__task_destroy(omu_task_t **taskp) {
    REQUIRE(taskp != 0);
    omu__task_shutdown(*taskp);
    omu__task_detach(taskp);
}

void omu__task_setname(omu_task_t *task0, const char *name, void *tag) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(name != 0);
    task_t *task = omu__task_impl(task0);

    LOCK(&task->lock);
    memset(task->name, 0, sizeof(task->name));
    strncpy(task->name, name, OMU_TASK_NAMELEN);
    task->tag = tag;
    UNLOCK(&task->lock);
}

const char *omu__task_getname(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    return omu__task_impl(task0)->name;
}

void *omu__task_gettag(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    return omu__task_impl(task0)->tag;
}

void omu__task_getcurrenttime(omu_task_t *task0, omu_stdtime_t *t) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(t != 0);
    task_t *task = omu__task_impl(task0);

    // The owner of the task reads the time its own turn set; a reader on
    // another thread gets one turn's or the next's, as with the lock.
    *t = task->now.load(std::memory_order_relaxed);
}

void omu__task_setaffinity(omu_task_t *task0, unsigned int worker) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);

    // Reduced here, not at every readying: the worker count is final once
    // the manager exists.
    unsigned int home =
        worker == OMU_TASK_ANYWORKER ? worker : worker % task->manager->workers;
    LOCK(&task->lock);
    task->home = home;
    UNLOCK(&task->lock);
}

omu_result_t omu__task_beginexclusive(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);
    manager_t *manager = task->manager;
    REQUIRE(task->state == task_state_running);

    LOCK(&manager->lock);
    if (manager->exclusive_requested.load(relaxed)) {
        UNLOCK(&manager->lock);
        return OMU_R_LOCKBUSY;
    }
    manager->exclusive_requested.store(OMU_TRUE, sc);
    // Every worker but the caller's own must be out of its turn (and out of
    // taking one): each that leaves signals under this lock.
    for (;;) {
        unsigned int busy = 0;
        for (unsigned int i = 0; i < manager->workers; i++)
            if (manager->queues[i].running.load(sc) != TASK_WORKER_IDLE) busy++;
        if (busy <= 1) break;
        WAIT(&manager->exclusive_granted, &manager->lock);
    }
    UNLOCK(&manager->lock);
    return OMU_R_SUCCESS;
}

void omu__task_endexclusive(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);
    manager_t *manager = task->manager;
    REQUIRE(task->state == task_state_running);

    LOCK(&manager->lock);
    REQUIRE(manager->exclusive_requested);
    manager->exclusive_requested.store(OMU_FALSE, sc);
    // Workers that slept through exclusive mode look at their queues again.
    wake_all(manager);
    UNLOCK(&manager->lock);
}
