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

typedef enum {
    task_state_idle = 0,     // no events, on no queue
    task_state_ready = 1,    // on the manager's ready queue
    task_state_running = 2,  // in a turn on a worker
    task_state_done = 3,     // ended; about to be freed
} task_state_t;

#define TASK_F_SHUTTINGDOWN 0x00000001u

struct omu__task {
    omu_task_t common;                      // public head
    struct omu__taskmgr *manager;           // the task's manager (not counted)
    omu_mutex_t lock;                       // guards the fields below but link and ready_link
    task_state_t state;                     // task_state_*
    unsigned int references;                // reference count
    omu_eventlist_t events;                 // queued events
    omu_eventlist_t on_shutdown;            // events posted when the task shuts down
    unsigned int quantum;                   // the most events run in one turn
    unsigned int flags;                     // TASK_F_*
    omu_stdtime_t now;                      // seconds read when the current turn began
    char name[16];                          // NUL-terminated, empty at creation
    void *tag;                              // set with the name
    OMU_LINK(struct omu__task) link;        // in the manager's tasks
    OMU_LINK(struct omu__task) ready_link;  // in the manager's ready_tasks
};

struct omu__taskmgr {
    omu_taskmgr_t common;              // public head
    omu_mem_t *mctx;                   // attached
    omu_mutex_t lock;                  // guards the fields below, and tasks' link and ready_link
    unsigned int workers;              // worker threads actually started
    omu_thread_t *threads;             // one handle per requested worker
    unsigned int default_quantum;      // for tasks created with quantum 0
    OMU_LIST(struct omu__task) tasks;  // every task, in creation order
    OMU_LIST(struct omu__task) ready_tasks;  // tasks waiting for a worker, FIFO
    omu_condition_t work_available;          // idle workers wait here
    omu_condition_t exclusive_granted;       // an exclusive requester waits here
    unsigned int tasks_running;              // tasks in a turn right now
    omu_boolean_t exclusive_requested;       // exclusive mode held or awaited
    omu_boolean_t exiting;                   // set once by destruction
};

inline struct omu__task *omu__task_impl(omu_task_t *task) {
    return reinterpret_cast<struct omu__task *>(task);
}
inline struct omu__taskmgr *omu__taskmgr_impl(omu_taskmgr_t *manager) {
    return reinterpret_cast<struct omu__taskmgr *>(manager);
}
