// Tasks and task managers: reference-counted queues of events run by a
// manager's worker threads, one worker per task at a time and at most a
// quantum of events per turn, with shutdown events and exclusive mode.
// Each worker keeps its own ready queue; an idle worker takes work from a
// busy one, and a task goes back to the worker that last ran it.
#pragma once

#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

struct omu_taskmgr;
typedef struct omu_taskmgr omu_taskmgr_t;

// Event types of the task class.
#define OMU_TASKEVENT_FIRSTEVENT OMU_EVENTCLASS_TASK
#define OMU_TASKEVENT_SHUTDOWN (OMU_EVENTCLASS_TASK + 1)
#define OMU_TASKEVENT_LASTEVENT OMU_EVENTCLASS_LAST(0)

#define OMU_TASK_IMPMAGIC OMU_MAGIC('T', 'A', 'S', 'K')
#define OMU_TASK_MAGIC OMU_MAGIC('A', 't', 's', 't')
#define OMU_TASKMGR_IMPMAGIC OMU_MAGIC('T', 'S', 'K', 'M')
#define OMU_TASKMGR_MAGIC OMU_MAGIC('A', 't', 'm', 'g')
#define OMU_TASK_VALID(t) ((t) != nullptr && (t)->impmagic == OMU_TASK_IMPMAGIC)
#define OMU_TASKMGR_VALID(m) ((m) != nullptr && (m)->impmagic == OMU_TASKMGR_IMPMAGIC)

// The longest task name kept, without its terminator.
#define OMU_TASK_NAMELEN 15

// Operation tables, filled at creation; callers call the functions directly.
typedef struct omu_taskmethods {
    void (*attach)(omu_task_t *source, omu_task_t **targetp);
    void (*detach)(omu_task_t **taskp);
    void (*destroy)(omu_task_t **taskp);
    void (*send)(omu_task_t *task, omu_event_t **eventp);
    void (*sendanddetach)(omu_task_t **taskp, omu_event_t **eventp);
    unsigned int (*unsend)(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag,
                           omu_eventlist_t *events);
    omu_result_t (*onshutdown)(omu_task_t *task, omu_taskaction_t action, void *arg);
    void (*shutdown)(omu_task_t *task);
    void (*setname)(omu_task_t *task, const char *name, void *tag);
    unsigned int (*purgeevents)(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag);
    unsigned int (*purgerange)(omu_task_t *task, void *sender, omu_eventtype_t first,
                               omu_eventtype_t last, void *tag);
} omu_taskmethods_t;

typedef struct omu_taskmgrmethods {
    void (*destroy)(omu_taskmgr_t **managerp);
    omu_result_t (*taskcreate)(omu_taskmgr_t *manager, unsigned int quantum, omu_task_t **taskp);
} omu_taskmgrmethods_t;

// Public heads; the rest of each object is private to the task code.
struct omu_task {
    uint32_t impmagic;                 // OMU_TASK_IMPMAGIC while valid
    uint32_t magic;                    // OMU_TASK_MAGIC while valid
    const omu_taskmethods_t *methods;  // the task operation table
};
struct omu_taskmgr {
    uint32_t impmagic;                    // OMU_TASKMGR_IMPMAGIC while valid
    uint32_t magic;                       // OMU_TASKMGR_MAGIC while valid
    const omu_taskmgrmethods_t *methods;  // the manager operation table
};

// Managers.

// Starts up to `workers` (> 0) worker threads; quantum 0 means 5 events.
// *managerp must be null. "success" when at least one worker started,
// "out of memory", a mutex-initialisation failure, "unexpected error"
// (condition variable) or "no available threads" (no worker started).
[[nodiscard]] omu_result_t omu__taskmgr_create(omu_mem_t *mctx, unsigned int workers,
                                               unsigned int default_quantum,
                                               omu_taskmgr_t **managerp);
// Shuts every task down, waits until all are freed and the workers ended,
// frees the manager and clears *managerp. Not from one of its workers.
void omu__taskmgr_destroy(omu_taskmgr_t **managerp);

// Tasks.

// A new idle task holding the caller's reference; quantum 0 takes the
// manager's default. *taskp must be null. "success", "out of memory", a
// mutex-initialisation failure, or "shutting down" when the manager exits.
[[nodiscard]] omu_result_t omu__task_create(omu_taskmgr_t *manager, unsigned int quantum,
                                            omu_task_t **taskp);
// One more reference into *targetp (which must be null).
void omu__task_attach(omu_task_t *source, omu_task_t **targetp);
// Drops the reference in *taskp and clears it; the last one ends the task.
void omu__task_detach(omu_task_t **taskp);
// Queues *eventp (type above 0) on the task and clears *eventp.
void omu__task_send(omu_task_t *task, omu_event_t **eventp);
// Send and detach in one step; clears *taskp and *eventp.
void omu__task_sendanddetach(omu_task_t **taskp, omu_event_t **eventp);

// Sends of one run (a batch of completions, say) whose tasks join their
// ready queues together: one hold of a worker's queue for the tasks of a
// run going to that worker, instead of one each. A task made ready waits in
// the batch until omu__task_readybatch_flush, which the sender calls before
// it lets the batch go (and before it posts anything that must run after
// these events); until then nothing runs it.
struct omu_taskreadybatch {
    static constexpr unsigned int capacity = 64;
    void *tasks[capacity];
    unsigned int targets[capacity];
    unsigned int n = 0;
};
// omu__task_send and omu__task_sendanddetach, with the readying deferred.
void omu__task_send_batched(omu_task_t *task, omu_event_t **eventp, omu_taskreadybatch *batch);
void omu__task_sendanddetach_batched(omu_task_t **taskp, omu_event_t **eventp,
                                     omu_taskreadybatch *batch);
// omu__task_sendanddetach_batched for each of n events whose ev_sender is
// the task they go to, holding a reference to it that the send gives up:
// each event's ev_sender becomes `sender` before it is sent, and the
// events are sent in the order given. One call for a run of completions
// instead of one each (a UDP read's datagrams, say).
void omu__task_sendanddetach_run(omu_event_t *const *events, unsigned int n, void *sender,
                                 omu_taskreadybatch *batch);
// Queues the tasks the batch made ready, in the order they became ready.
void omu__task_readybatch_flush(omu_taskreadybatch *batch);

// Removes and frees, in queue order, the queued events with first <= type
// <= last, the given sender and tag (null: any) and without the no-purge
// attribute. Returns how many were removed.
unsigned int omu__task_purgerange(omu_task_t *task, void *sender, omu_eventtype_t first,
                                  omu_eventtype_t last, void *tag);
// purgerange over one type.
unsigned int omu__task_purge(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag);
// Removes and frees that very event when it is queued and purgeable; true
// when it was.
omu_boolean_t omu__task_purgeevent(omu_task_t *task, omu_event_t *event);
// As purgerange, but no-purge events are taken too, and the events are
// appended to `events` instead of being freed. Returns how many.
unsigned int omu__task_unsendrange(omu_task_t *task, void *sender, omu_eventtype_t first,
                                   omu_eventtype_t last, void *tag, omu_eventlist_t *events);
// unsendrange over one type.
unsigned int omu__task_unsend(omu_task_t *task, void *sender, omu_eventtype_t type, void *tag,
                              omu_eventlist_t *events);

// Registers action(arg) to run when the task shuts down (last registered
// runs first). "success", "out of memory", or "shutting down" when the
// task already is.
[[nodiscard]] omu_result_t omu__task_onshutdown(omu_task_t *task, omu_taskaction_t action,
                                                void *arg);
// Starts the task's shutdown once: its on-shutdown events are queued after
// what is already queued.
void omu__task_shutdown(omu_task_t *task);
// Shutdown of *taskp, then detach.
void omu__task_destroy(omu_task_t **taskp);

// Keeps at most 15 characters of name, and tag.
void omu__task_setname(omu_task_t *task, const char *name, void *tag);
const char *omu__task_getname(omu_task_t *task);
void *omu__task_gettag(omu_task_t *task);
// The seconds read when the task's current turn began.
void omu__task_getcurrenttime(omu_task_t *task, omu_stdtime_t *t);

// From within the task's own event action only. "success" once every
// other task has stopped running; "lock busy" when another task holds or
// waits for exclusive mode.
[[nodiscard]] omu_result_t omu__task_beginexclusive(omu_task_t *task);
void omu__task_endexclusive(omu_task_t *task);

// Worker affinity. Without a hint a task becomes ready on the worker that
// last ran it (the first time: the sending worker, or the next worker in
// turn when the sender is no worker of this manager).

// A value for omu__task_setaffinity: no home worker, follow the last one.
#define OMU_TASK_ANYWORKER (~0u)
// Gives the task a home: from now on it becomes ready on worker `worker`
// modulo the manager's worker count, wherever it ran last (for instance
// one socket and its task per worker). An idle worker still takes it when
// the home worker is busy, so this is a preference, not a binding.
// OMU_TASK_ANYWORKER removes the home.
void omu__task_setaffinity(omu_task_t *task, unsigned int worker);
// The number of worker threads the manager started (at least 1).
unsigned int omu__taskmgr_workers(omu_taskmgr_t *manager);

// Per-thread state that a worker's task turns share (references kept from
// one request to the next, say) must not outlive the work: every worker
// thread of every manager calls `hook`, outside every lock, each time it
// finds no task to run (before it sleeps, and once more before it ends),
// and before it lets a requested exclusive mode begin: what the hook lets
// go of then goes before the exclusive holder starts its changes.
// One hook for the process; null removes it.
void omu__task_setidlehook(void (*hook)());
// Whether the calling thread is a worker of some manager (and so calls the
// idle hook).
bool omu__task_onworker();

// Short forms.
#define omu_taskmgr_create(m, w, q, mp) omu__taskmgr_create((m), (w), (q), (mp))
#define omu_taskmgr_destroy(mp) omu__taskmgr_destroy((mp))
#define omu_task_create(m, q, tp) omu__task_create((m), (q), (tp))
#define omu_task_attach(s, tp) omu__task_attach((s), (tp))
#define omu_task_detach(tp) omu__task_detach((tp))
#define omu_task_send(t, ep) omu__task_send((t), (ep))
#define omu_task_sendanddetach(tp, ep) omu__task_sendanddetach((tp), (ep))
#define omu_task_purgerange(t, s, f, l, g) omu__task_purgerange((t), (s), (f), (l), (g))
#define omu_task_purge(t, s, y, g) omu__task_purge((t), (s), (y), (g))
#define omu_task_purgeevent(t, e) omu__task_purgeevent((t), (e))
#define omu_task_unsendrange(t, s, f, l, g, e) omu__task_unsendrange((t), (s), (f), (l), (g), (e))
#define omu_task_unsend(t, s, y, g, e) omu__task_unsend((t), (s), (y), (g), (e))
#define omu_task_onshutdown(t, a, g) omu__task_onshutdown((t), (a), (g))
#define omu_task_shutdown(t) omu__task_shutdown((t))
#define omu_task_destroy(tp) omu__task_destroy((tp))
#define omu_task_setname(t, n, g) omu__task_setname((t), (n), (g))
#define omu_task_getname(t) omu__task_getname((t))
#define omu_task_gettag(t) omu__task_gettag((t))
#define omu_task_getcurrenttime(t, n) omu__task_getcurrenttime((t), (n))
#define omu_task_beginexclusive(t) omu__task_beginexclusive((t))
#define omu_task_endexclusive(t) omu__task_endexclusive((t))
#define omu_task_setaffinity(t, w) omu__task_setaffinity((t), (w))
#define omu_taskmgr_workers(m) omu__taskmgr_workers((m))
#define omu_task_setidlehook(h) omu__task_setidlehook((h))
