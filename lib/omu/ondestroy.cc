// Destroy notifications: registration parks a task reference in each
// event; notification sends the events and drops those references.
#include <omu/assertions.h>
#include <omu/ondestroy.h>
#include <omu/task.h>

#define VALID_ONDESTROY(od) OMU_ONDESTROY_VALID(od)

void omu_ondestroy_init(omu_ondestroy_t *ondest) {
    REQUIRE(ondest != nullptr);
    ondest->magic = OMU_ONDESTROY_MAGIC;
    OMU_LIST_INIT(ondest->events);
}

// Until notification, ev_sender holds the task to be told rather than a sender. The attach keeps
// that task alive while the event waits in the list.
omu_result_t omu_ondestroy_register(omu_ondestroy_t *ondest, omu_task_t *task,
                                    omu_event_t **eventp) {
    REQUIRE(VALID_ONDESTROY(ondest));
    REQUIRE(task != 0);
    REQUIRE(eventp != 0);
    omu_event_t *theevent = *eventp;
    REQUIRE(theevent != 0);

    omu_task_t *thetask = nullptr;
    omu__task_attach(task, &thetask);
    theevent->ev_sender = thetask;
    OMU_LIST_APPEND(ondest->events, theevent, ev_link);
    return OMU_R_SUCCESS;
}

void omu_ondestroy_notify(omu_ondestroy_t *ondest, void *sender) {
    REQUIRE(VALID_ONDESTROY(ondest));

    omu_event_t *event;
    // Takes the head afresh each time, so events go out in order of registration and the list ends
    // empty; a second call sends nothing.
    while ((event = OMU_LIST_HEAD(ondest->events)) != nullptr) {
        OMU_LIST_UNLINK(ondest->events, event, ev_link);
        // The task must be read out before ev_sender is overwritten with the real sender, or its
        // reference would be lost.
        omu_task_t *task = static_cast<omu_task_t *>(event->ev_sender);
        event->ev_sender = sender;
        omu__task_sendanddetach(&task, &event);
    }
}
