// Task pools and the task manager's XML report (thread model and the list
// of tasks with their references, states and quanta).
#include <libxml/xmlwriter.h>
#include <omu/assertions.h>
#include <omu/taskpool.h>

#include "task_p.h"

namespace {

// Drops the pool's reference on each task it holds, returns the memory and clears the caller's
// pointer. Null slots are skipped, so a half-built pool can be freed too: if the third of 4
// creations fails, slots 0 and 1 are detached and the untouched slot 3 is passed over.
void free_pool(omu_taskpool_t **poolp) {
    omu_taskpool_t *pool = *poolp;
    for (unsigned int i = 0; i < pool->ntasks; i++) {
        if (pool->tasks[i] != nullptr) omu__task_detach(&pool->tasks[i]);
    }
    // The array goes back before the pool, since its address, its size and the memory context are
    // all read from the pool.
    omu_mem_put(pool->mctx, pool->tasks, pool->ntasks * sizeof(omu_task_t *));
    omu_mem_put(pool->mctx, pool, sizeof(*pool));
    *poolp = nullptr;
}

// Indexed by task_state_t, so the order must follow the enum's values 0 to 3.
constexpr const char *state_names[] = {"idle", "ready", "running", "done"};

const xmlChar *x(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

}  // namespace

// All or nothing: *poolp is written only once every task exists. The pool keeps mctx without
// attaching to it, so the context must outlive the pool.
omu_result_t omu_taskpool_create(omu_taskmgr_t *tmgr, omu_mem_t *mctx, unsigned int ntasks,
                                 unsigned int quantum, omu_taskpool_t **poolp) {
    // omu_taskpool_gettask divides by this count.
    INSIST(ntasks > 0);
    REQUIRE(poolp != 0 && *poolp == 0);

    omu_taskpool_t *pool = static_cast<omu_taskpool_t *>(omu_mem_get(mctx, sizeof(*pool)));
    if (pool == nullptr) return OMU_R_NOMEMORY;
    pool->mctx = mctx;
    pool->ntasks = ntasks;
    pool->tasks = static_cast<omu_task_t **>(omu_mem_get(mctx, ntasks * sizeof(omu_task_t *)));
    if (pool->tasks == nullptr) {
        omu_mem_put(mctx, pool, sizeof(*pool));
        return OMU_R_NOMEMORY;
    }
    // Cleared before the first creation because free_pool tests every slot, including those never
    // reached.
    for (unsigned int i = 0; i < ntasks; i++) pool->tasks[i] = nullptr;

    for (unsigned int i = 0; i < ntasks; i++) {
        omu_result_t result = omu__task_create(tmgr, quantum, &pool->tasks[i]);
        if (result != OMU_R_SUCCESS) {
            free_pool(&pool);
            return result;
        }
        omu__task_setname(pool->tasks[i], "taskpool", nullptr);
    }
    *poolp = pool;
    return OMU_R_SUCCESS;
}

// The same hash picks the same task for the pool's life: with 4 tasks, hash 10 gives slot 2. The
// reference attached to targetp is the caller's own to detach.
void omu_taskpool_gettask(omu_taskpool_t *pool, unsigned int hash, omu_task_t **targetp) {
    REQUIRE(pool != nullptr);
    omu__task_attach(pool->tasks[hash % pool->ntasks], targetp);
}

// Gives up only the pool's own references; those handed out by omu_taskpool_gettask stay with
// their holders.
void omu_taskpool_destroy(omu_taskpool_t **poolp) {
    REQUIRE(poolp != 0 && *poolp != 0);
    free_pool(poolp);
}

void omu_taskmgr_renderxml(omu_taskmgr_t *manager0, struct _xmlTextWriter *writer) {
    REQUIRE(OMU_TASKMGR_VALID(manager0));
    REQUIRE(writer != nullptr);
    struct omu__taskmgr *manager = omu__taskmgr_impl(manager0);

    // The manager lock for the whole report, each task's lock for its own
    // element: the manager-before-task order.
    LOCK(&manager->lock);

    xmlTextWriterStartElement(writer, x("thread-model"));
    xmlTextWriterStartElement(writer, x("type"));
    xmlTextWriterWriteString(writer, x("threaded"));
    xmlTextWriterEndElement(writer);
    xmlTextWriterStartElement(writer, x("worker-threads"));
    xmlTextWriterWriteFormatString(writer, "%d", static_cast<int>(manager->workers));
    xmlTextWriterEndElement(writer);
    xmlTextWriterStartElement(writer, x("default-quantum"));
    xmlTextWriterWriteFormatString(writer, "%d", static_cast<int>(manager->default_quantum));
    xmlTextWriterEndElement(writer);
    xmlTextWriterStartElement(writer, x("tasks-running"));
    // Counted before the walk below, while the states are read later under each task's lock, so
    // this number and the tasks shown as running can differ.
    xmlTextWriterWriteFormatString(writer, "%d",
                                   static_cast<int>(omu__taskmgr_tasksrunning(manager)));
    xmlTextWriterEndElement(writer);
    xmlTextWriterEndElement(writer);  // thread-model

    xmlTextWriterStartElement(writer, x("tasks"));
    for (struct omu__task *task = OMU_LIST_HEAD(manager->tasks); task != nullptr;
         task = OMU_LIST_NEXT(task, link)) {
        LOCK(&task->lock);
        xmlTextWriterStartElement(writer, x("task"));
        // An unnamed task gets no name element at all, so a reader of the report must treat it as
        // optional.
        if (task->name[0] != '\0') {
            xmlTextWriterStartElement(writer, x("name"));
            xmlTextWriterWriteFormatString(writer, "%s", task->name);
            xmlTextWriterEndElement(writer);
        }
        xmlTextWriterStartElement(writer, x("references"));
        // Relaxed is enough for a figure that is only printed; a holder may add a reference
        // without the lock even now.
        xmlTextWriterWriteFormatString(
            writer, "%d", static_cast<int>(task->references.load(std::memory_order_relaxed)));
        xmlTextWriterEndElement(writer);
        xmlTextWriterStartElement(writer, x("id"));
        xmlTextWriterWriteFormatString(writer, "%p", static_cast<void *>(task));
        xmlTextWriterEndElement(writer);
        xmlTextWriterStartElement(writer, x("state"));
        xmlTextWriterWriteFormatString(writer, "%s", state_names[task->state]);
        xmlTextWriterEndElement(writer);
        xmlTextWriterStartElement(writer, x("quantum"));
        xmlTextWriterWriteFormatString(writer, "%d", static_cast<int>(task->quantum));
        xmlTextWriterEndElement(writer);
        xmlTextWriterEndElement(writer);  // task
        // The step to the next task can follow this unlock, because link is guarded by the manager
        // lock, still held.
        UNLOCK(&task->lock);
    }
    xmlTextWriterEndElement(writer);  // tasks

    UNLOCK(&manager->lock);
}
