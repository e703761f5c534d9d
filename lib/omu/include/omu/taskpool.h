// Task pools, fixed sets of tasks over which work is spread by a hash so
// that one key always lands on the same task, and the XML report of a
// task manager's state and tasks.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>

struct omu_taskpool {
    omu_mem_t *mctx;      // of the pool and its array (stored, not attached)
    unsigned int ntasks;  // number of tasks, at least 1
    omu_task_t **tasks;   // ntasks tasks, each pointer holding one reference
};
typedef struct omu_taskpool omu_taskpool_t;

// Creates ntasks (> 0) tasks named "taskpool" on tmgr; *poolp must be null.
// "success", "out of memory", or the failing task creation's result (for
// example "shutting down"); nothing is left behind on failure.
[[nodiscard]] omu_result_t omu_taskpool_create(omu_taskmgr_t *tmgr, omu_mem_t *mctx,
                                               unsigned int ntasks, unsigned int quantum,
                                               omu_taskpool_t **poolp);
// Attaches the task at hash modulo ntasks to *targetp (which must be null).
void omu_taskpool_gettask(omu_taskpool_t *pool, unsigned int hash, omu_task_t **targetp);
// Detaches every task, frees the pool and clears *poolp.
void omu_taskpool_destroy(omu_taskpool_t **poolp);

// Writes the "thread-model" and "tasks" elements of the manager's report
// into the element the caller has opened. The writer's results are not
// examined.
struct _xmlTextWriter;
void omu_taskmgr_renderxml(omu_taskmgr_t *manager, struct _xmlTextWriter *writer);
