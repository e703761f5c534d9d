// The task manager's worker threads and ready queue, and the task
// operations: reference counts, sending, purging and unsending events,
// shutdown events, names and exclusive mode.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/task.h>

#include <cstring>

#include "task_p.h"

namespace {

using task_t = struct omu__task;
using manager_t = struct omu__taskmgr;

constexpr unsigned int default_default_quantum = 5;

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

// Under the task lock: the idle-to-ready change of send. Returns whether
// the task has to be put on the ready queue.
bool task_send(task_t *task, omu_event_t **eventp) {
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
// to be put on the ready queue.
bool task_detach(task_t *task) {
    REQUIRE(task->references > 0);
    task->references--;
    if (task->references == 0 && task->state == task_state_idle) {
        INSIST(OMU_LIST_EMPTY(task->events));
        // A worker finds it with no events and no references and starts
        // its shutdown.
        task->state = task_state_ready;
        return true;
    }
    return false;
}

// Under the task lock: starts the shutdown once. Returns whether the task
// was idle (and so has to be put on the ready queue).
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

// With no task lock held: puts a task that just became ready on the ready
// queue and wakes one worker.
void task_ready(task_t *task) {
    manager_t *manager = task->manager;
    REQUIRE(VALID_MANAGER(&manager->common));
    // Only the caller changed the state since the task lock was released,
    // and it cannot leave "ready" before a worker dequeues the task.
    REQUIRE(task->state == task_state_ready);
    LOCK(&manager->lock);
    OMU_LIST_ENQUEUE(manager->ready_tasks, task, ready_link);
    SIGNAL(&manager->work_available);
    UNLOCK(&manager->lock);
}

// Frees a task that is done and already off the manager's lists.
void task_free(task_t *task) {
    manager_t *manager = task->manager;
    DESTROYLOCK(&task->lock);
    task->common.impmagic = 0;
    task->common.magic = 0;
    omu_mem_put(manager->mctx, task, sizeof(*task));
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

// One turn of a task on a worker, from "running" until the task is idle,
// done or due for requeueing. Returns the state it ended in.
task_state_t run_turn(task_t *task) {
    LOCK(&task->lock);
    INSIST(task->state == task_state_ready);
    task->state = task_state_running;
    omu_stdtime_get(&task->now);

    unsigned int count = 0;
    for (;;) {
        if (!OMU_LIST_EMPTY(task->events)) {
            omu_event_t *event = OMU_LIST_HEAD(task->events);
            OMU_LIST_DEQUEUE(task->events, event, ev_link);
            if (event->ev_action != nullptr) {
                UNLOCK(&task->lock);
                event->ev_action(&task->common, event);
                LOCK(&task->lock);
            }
            count++;
        }

        if (task->references == 0 && OMU_LIST_EMPTY(task->events) &&
            (task->flags & TASK_F_SHUTTINGDOWN) == 0) {
            bool was_idle = task_shutdown(task);
            INSIST(!was_idle);
        }

        if (OMU_LIST_EMPTY(task->events)) {
            if (task->references == 0 && (task->flags & TASK_F_SHUTTINGDOWN) != 0)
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

bool finished(const manager_t *manager) {
    return manager->exiting && OMU_LIST_EMPTY(manager->tasks);
}

omu_threadresult_t worker(omu_threadarg_t arg) {
    manager_t *manager = static_cast<manager_t *>(arg);

    LOCK(&manager->lock);
    while (!finished(manager)) {
        while ((OMU_LIST_EMPTY(manager->ready_tasks) || manager->exclusive_requested) &&
               !finished(manager))
            WAIT(&manager->work_available, &manager->lock);

        task_t *task = OMU_LIST_HEAD(manager->ready_tasks);
        if (task == nullptr || manager->exclusive_requested) continue;
        INSIST(VALID_TASK(&task->common));
        OMU_LIST_DEQUEUE(manager->ready_tasks, task, ready_link);
        manager->tasks_running++;
        UNLOCK(&manager->lock);

        task_state_t state = run_turn(task);

        LOCK(&manager->lock);
        if (state == task_state_done) {
            REQUIRE(OMU_LIST_EMPTY(task->events));
            REQUIRE(OMU_LIST_EMPTY(task->on_shutdown));
            REQUIRE(task->references == 0);
            REQUIRE(task->state == task_state_done);
            OMU_LIST_UNLINK(manager->tasks, task, link);
            if (manager->exiting && OMU_LIST_EMPTY(manager->tasks))
                BROADCAST(&manager->work_available);
            // Off every list of the manager: nothing can reach it any more.
            task_free(task);
        }
        manager->tasks_running--;
        if (manager->exclusive_requested && manager->tasks_running == 1)
            SIGNAL(&manager->exclusive_granted);
        // No signal: this worker loops back and takes the next one itself.
        if (state == task_state_ready) OMU_LIST_ENQUEUE(manager->ready_tasks, task, ready_link);
    }
    UNLOCK(&manager->lock);
    return nullptr;
}

void manager_free(manager_t *manager) {
    (void)omu_condition_destroy(&manager->exclusive_granted);
    (void)omu_condition_destroy(&manager->work_available);
    omu_mem_t *mctx = manager->mctx;
    omu_mem_free(mctx, manager->threads);
    DESTROYLOCK(&manager->lock);
    manager->common.impmagic = 0;
    manager->common.magic = 0;
    omu_mem_putanddetach(&mctx, manager, sizeof(*manager));
}

}  // namespace

omu_result_t omu__taskmgr_create(omu_mem_t *mctx, unsigned int workers,
                                 unsigned int default_quantum, omu_taskmgr_t **managerp) {
    REQUIRE(workers > 0);
    REQUIRE(managerp != 0 && *managerp == 0);

    manager_t *manager = static_cast<manager_t *>(omu_mem_get(mctx, sizeof(manager_t)));
    if (manager == nullptr) return OMU_R_NOMEMORY;
    manager->common.impmagic = OMU_TASKMGR_IMPMAGIC;
    manager->common.magic = OMU_TASKMGR_MAGIC;
    manager->common.methods = &manager_methods;
    manager->mctx = nullptr;
    omu_result_t result = omu_mutex_init(&manager->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, manager, sizeof(*manager));
        return result;
    }

    manager->workers = 0;
    manager->threads =
        static_cast<omu_thread_t *>(omu_mem_allocate(mctx, workers * sizeof(omu_thread_t)));
    if (manager->threads == nullptr) {
        DESTROYLOCK(&manager->lock);
        omu_mem_put(mctx, manager, sizeof(*manager));
        return OMU_R_NOMEMORY;
    }

    bool have_work = omu_condition_init(&manager->work_available) == OMU_R_SUCCESS;
    bool have_excl = have_work && omu_condition_init(&manager->exclusive_granted) == OMU_R_SUCCESS;
    if (!have_excl) {
        UNEXPECTED_ERROR("omu_condition_init() %s",
                         omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"));
        if (have_work) (void)omu_condition_destroy(&manager->work_available);
        omu_mem_free(mctx, manager->threads);
        DESTROYLOCK(&manager->lock);
        omu_mem_put(mctx, manager, sizeof(*manager));
        return OMU_R_UNEXPECTED;
    }

    manager->default_quantum = default_quantum == 0 ? default_default_quantum : default_quantum;
    OMU_LIST_INIT(manager->tasks);
    OMU_LIST_INIT(manager->ready_tasks);
    manager->tasks_running = 0;
    manager->exclusive_requested = OMU_FALSE;
    manager->exiting = OMU_FALSE;
    omu_mem_attach(mctx, &manager->mctx);

    LOCK(&manager->lock);
    for (unsigned int i = 0; i < workers; i++) {
        if (omu_thread_create(worker, manager, &manager->threads[manager->workers]) ==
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
        if (task_shutdown(task)) OMU_LIST_ENQUEUE(manager->ready_tasks, task, ready_link);
        UNLOCK(&task->lock);
    }
    BROADCAST(&manager->work_available);
    UNLOCK(&manager->lock);

    // The workers end once every task has been freed.
    for (unsigned int i = 0; i < manager->workers; i++)
        RUNTIME_CHECK(omu_thread_join(manager->threads[i], nullptr) == OMU_R_SUCCESS);

    manager_free(manager);
    *managerp = nullptr;
}

omu_result_t omu__task_create(omu_taskmgr_t *manager0, unsigned int quantum, omu_task_t **taskp) {
    REQUIRE(VALID_MANAGER(manager0));
    REQUIRE(taskp != 0 && *taskp == 0);
    manager_t *manager = omu__taskmgr_impl(manager0);

    task_t *task = static_cast<task_t *>(omu_mem_get(manager->mctx, sizeof(task_t)));
    if (task == nullptr) return OMU_R_NOMEMORY;
    task->common.impmagic = OMU_TASK_IMPMAGIC;
    task->common.magic = OMU_TASK_MAGIC;
    task->common.methods = &task_methods;
    task->manager = manager;
    omu_result_t result = omu_mutex_init(&task->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(manager->mctx, task, sizeof(*task));
        return result;
    }
    task->state = task_state_idle;
    task->references = 1;
    OMU_LIST_INIT(task->events);
    OMU_LIST_INIT(task->on_shutdown);
    task->quantum = quantum;
    task->flags = 0;
    task->now = 0;
    memset(task->name, 0, sizeof(task->name));
    task->tag = nullptr;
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
        task->common.impmagic = 0;
        task->common.magic = 0;
        omu_mem_put(manager->mctx, task, sizeof(*task));
        return OMU_R_SHUTTINGDOWN;
    }
    *taskp = &task->common;
    return OMU_R_SUCCESS;
}

void omu__task_attach(omu_task_t *source0, omu_task_t **targetp) {
    REQUIRE(VALID_TASK(source0));
    REQUIRE(targetp != 0 && *targetp == 0);
    task_t *source = omu__task_impl(source0);

    LOCK(&source->lock);
    source->references++;
    UNLOCK(&source->lock);
    *targetp = source0;
}

void omu__task_detach(omu_task_t **taskp) {
    REQUIRE(taskp != 0);
    REQUIRE(VALID_TASK(*taskp));
    task_t *task = omu__task_impl(*taskp);

    LOCK(&task->lock);
    bool was_idle = task_detach(task);
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task);
    *taskp = nullptr;
}

void omu__task_send(omu_task_t *task0, omu_event_t **eventp) {
    REQUIRE(VALID_TASK(task0));
    REQUIRE(eventp != 0);
    task_t *task = omu__task_impl(task0);

    LOCK(&task->lock);
    bool was_idle = task_send(task, eventp);
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task);
}

void omu__task_sendanddetach(omu_task_t **taskp, omu_event_t **eventp) {
    REQUIRE(taskp != 0);
    REQUIRE(VALID_TASK(*taskp));
    REQUIRE(eventp != 0);
    task_t *task = omu__task_impl(*taskp);

    LOCK(&task->lock);
    bool idle1 = task_send(task, eventp);
    bool idle2 = task_detach(task);
    UNLOCK(&task->lock);
    INSIST(!(idle1 && idle2));
    if (idle1 || idle2) task_ready(task);
    *taskp = nullptr;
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
    UNLOCK(&task->lock);
    if (was_idle) task_ready(task);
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

    LOCK(&task->lock);
    *t = task->now;
    UNLOCK(&task->lock);
}

omu_result_t omu__task_beginexclusive(omu_task_t *task0) {
    REQUIRE(VALID_TASK(task0));
    task_t *task = omu__task_impl(task0);
    manager_t *manager = task->manager;
    REQUIRE(task->state == task_state_running);

    LOCK(&manager->lock);
    if (manager->exclusive_requested) {
        UNLOCK(&manager->lock);
        return OMU_R_LOCKBUSY;
    }
    manager->exclusive_requested = OMU_TRUE;
    // The caller's own task is the one that stays running.
    while (manager->tasks_running > 1) WAIT(&manager->exclusive_granted, &manager->lock);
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
    manager->exclusive_requested = OMU_FALSE;
    BROADCAST(&manager->work_available);
    UNLOCK(&manager->lock);
}
