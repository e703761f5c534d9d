// The insides of tasks and task managers, shared by the task code and the
// task-manager report; callers outside the library see only the heads.
#pragma once

#include <omu/condition.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/thread.h>
#include <omu/time.h>

#include "lightlock_p.h"

#include <atomic>
#include <cstdint>

typedef enum {
    task_state_idle = 0,     // no events, on no queue
    task_state_ready = 1,    // on one worker's ready queue
    task_state_running = 2,  // in a turn on a worker
    task_state_done = 3,     // ended; about to be freed
} task_state_t;

#define TASK_F_SHUTTINGDOWN 0x00000001u

// Each task sits on cache lines of its own: neighbours in memory are
// usually run by different workers.
struct alignas(64) omu__task {
    omu_task_t common;                      // public head
    struct omu__taskmgr *manager;           // the task's manager (not counted)
    omu__lightlock lock;                    // guards the fields below but link and ready_link
    task_state_t state;                     // task_state_*
    // Reference count. A holder adds one without the lock (the count is
    // above 0 while it holds, so no 0-transition can race with that); a
    // drop, and every test of reaching 0, runs under the lock.
    std::atomic<unsigned int> references;
    omu_eventlist_t events;                 // queued events
    omu_eventlist_t on_shutdown;            // events posted when the task shuts down
    unsigned int quantum;                   // the most events run in one turn
    unsigned int flags;                     // TASK_F_*
    // Seconds read when the current turn began: written under the lock,
    // read without it (every request reads it).
    std::atomic<omu_stdtime_t> now;
    char name[16];                          // NUL-terminated, empty at creation
    void *tag;                              // set with the name
    unsigned int home;                      // preferred worker (< workers), or OMU_TASK_ANYWORKER
    unsigned int last_worker;               // worker of the last turn, or OMU_TASK_ANYWORKER
    OMU_LINK(struct omu__task) link;        // in the manager's tasks (manager lock)
    OMU_LINK(struct omu__task) ready_link;  // in one worker's ready queue (that worker's lock)
    void *mem;                              // the allocation the task is aligned within
};

// What each worker's `running` holds.
#define TASK_WORKER_IDLE 0u     // sleeping, or about to look for work
#define TASK_WORKER_LOOKING 1u  // taking a task; exclusive mode waits for it
#define TASK_WORKER_TURN 2u     // running a task's turn

// One worker thread and its ready queue. Each sits on cache lines of its
// own: the owner touches its queue once per turn at most; other workers
// read `nready` when they look for work, on a line of its own that changes
// only when the queue's length does. Pairs of lines, not single ones: a
// core that fetches a line may fetch the other line of its 128-byte pair
// with it, and each worker's lines are written for every turn.
struct alignas(128) omu__taskworker {
    struct omu__taskmgr *manager;        // owner (not counted)
    unsigned int index;                  // position in the manager's array
    // Guards ready and sleeping. Taken for every turn (the take of the
    // queue's head) and for every batch of tasks made ready: a light lock,
    // the worker sleeping on `sleeping` itself rather than on a condition
    // variable, which would want a thread-library mutex.
    omu__lightlock lock;
    OMU_LIST(struct omu__task) ready;    // tasks waiting for this worker, FIFO
    std::atomic<unsigned int> running;   // TASK_WORKER_*, changed by the worker only
    std::atomic<unsigned int> turn_seq;  // counts its turns, changed by the worker only
    bool searching;                      // counted in nsearching (the worker's own)
    unsigned int turns;                  // turns since it last looked around (its own)
    unsigned int watched;                // a busy worker it looked at, or OMU_TASK_ANYWORKER
    unsigned int watched_seq;            // that worker's turn_seq then
    alignas(128) std::atomic<unsigned int> nready;  // length of ready, changed under lock
    std::atomic<uint32_t> sleeping;  // 1 asleep (the word it sleeps on), changed under lock
};

// The manager. Every request reads `workers`, `queues` and
// `exclusive_requested`; `nsleeping` and `nsearching` are written whenever
// a worker goes to sleep or wakes, which at several workers is all the
// time. The written ones sit on a 128-byte pair of their own (a core that
// fetches a line may take the other line of its pair with it), so that a
// worker falling asleep does not take the line every other worker reads.
struct alignas(128) omu__taskmgr {
    omu_taskmgr_t common;            // public head
    omu_mem_t *mctx;                 // attached
    unsigned int workers;            // worker threads started; fixed before they run
    struct omu__taskworker *queues;  // one per requested worker; the first `workers` live
    std::atomic<omu_boolean_t> exclusive_requested;  // held or awaited; set under lock
    unsigned int default_quantum;                    // for tasks created with quantum 0
    omu_thread_t *threads;                           // one handle per requested worker
    unsigned int nqueues;                            // queues initialised (the requested workers)
    void *queues_mem;                                // the allocation that queues is aligned within
    size_t queues_size;                              // its size
    void *mem;                                       // the allocation the manager is aligned within
    omu_mutex_t lock;                                // guards tasks, exiting and exclusive waits
    OMU_LIST(struct omu__task) tasks;                // every task, in creation order
    omu_condition_t exclusive_granted;               // an exclusive requester waits here
    omu_boolean_t exiting;                           // set once by destruction
    alignas(128) std::atomic<unsigned int> nsleeping;  // workers with sleeping set
    std::atomic<unsigned int> nsearching;   // workers woken and not yet at work or asleep
    std::atomic<unsigned int> next_worker;  // spreads tasks first sent from outside
    std::atomic<bool> finished;             // exiting and no task left
};

inline struct omu__task *omu__task_impl(omu_task_t *task) {
    return reinterpret_cast<struct omu__task *>(task);
}
inline struct omu__taskmgr *omu__taskmgr_impl(omu_taskmgr_t *manager) {
    return reinterpret_cast<struct omu__taskmgr *>(manager);
}

// Tasks in a turn at this moment, summed over the workers.
unsigned int omu__taskmgr_tasksrunning(struct omu__taskmgr *manager);
