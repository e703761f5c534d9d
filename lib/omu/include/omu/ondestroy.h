// Destroy notifications: a list of events that an object sends to
// interested tasks when it is destroyed, each event holding one reference
// to its task until it is sent.
#pragma once

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>

#define OMU_ONDESTROY_MAGIC OMU_MAGIC('D', 'e', 'S', 't')
#define OMU_ONDESTROY_VALID(od) ((od) != nullptr && (od)->magic == OMU_ONDESTROY_MAGIC)

// Embedded in its owner; the owner's lock serialises registration and
// notification.
struct omu_ondestroy {
    uint32_t magic;          // OMU_ONDESTROY_MAGIC
    omu_eventlist_t events;  // registered events, in registration order
};
typedef struct omu_ondestroy omu_ondestroy_t;

// Sets the magic and an empty list.
void omu_ondestroy_init(omu_ondestroy_t *ondest);

// Attaches task, parks that reference in the event's ev_sender and appends
// the event; the event now belongs to the notifier (*eventp is left as it
// is). Always "success".
omu_result_t omu_ondestroy_register(omu_ondestroy_t *ondest, omu_task_t *task,
                                    omu_event_t **eventp);

// Sends every registered event, head first, to its task with `sender` as
// ev_sender, dropping the reference registration took. The list is empty
// afterwards.
void omu_ondestroy_notify(omu_ondestroy_t *ondest, void *sender);

// Registers *event on a memory context's notifier, under the context's
// lock, to be sent to task once the context has been freed; the result of
// the registration. Defined with the memory contexts.
omu_result_t omu__mem_ondestroy(omu_mem_t *ctx0, omu_task_t *task, omu_event_t **event);
#define omu_mem_ondestroy(c, t, e) omu__mem_ondestroy((c), (t), (e))
