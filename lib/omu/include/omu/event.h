// Events: the records that carry all asynchronous work to a task
// (an action, its argument and the sender), their allocation from a memory
// context and their release through the event's own destructor.
#pragma once

#include <omu/list.h>
#include <omu/mem.h>
#include <omu/types.h>

#include <cstddef>
#include <cstdint>

struct omu_task;
typedef struct omu_task omu_task_t;
struct omu_event;
typedef struct omu_event omu_event_t;

// Upper 16 bits: the event class; lower 16 bits: the number within it.
typedef uint32_t omu_eventtype_t;

// The function run for an event; it owns the event from then on.
typedef void (*omu_taskaction_t)(omu_task_t *task, omu_event_t *event);
// Releases an event; called by omu_event_free.
typedef void (*omu_eventdestructor_t)(omu_event_t *event);

// The event is protected from the task purge operations.
#define OMU_EVENTATTR_NOPURGE 0x00000001u
#define OMU_EVENTATTR_CANCELED 0x00000002u  // the event was cancelled, not done

// Event classes: a class covers (class << 16) to (class << 16) + 0xffff.
#define OMU_EVENTCLASS(eclass) ((omu_eventtype_t)(eclass) << 16)
#define OMU_EVENTCLASS_TASK OMU_EVENTCLASS(0)
#define OMU_EVENTCLASS_TIMER OMU_EVENTCLASS(1)
#define OMU_EVENTCLASS_SOCKET OMU_EVENTCLASS(2)
#define OMU_EVENTCLASS_APP OMU_EVENTCLASS(5)
#define OMU_EVENTCLASS_RATELIMITER OMU_EVENTCLASS(7)
// The last type of a class.
#define OMU_EVENTCLASS_LAST(eclass) (OMU_EVENTCLASS(eclass) + 0xffffu)

struct omu_event {
    size_t ev_size;                      // size of the whole record in bytes
    uint32_t ev_attributes;              // OMU_EVENTATTR_* bits, 0 at allocation
    void *ev_tag;                        // opaque selector for purge and unsend
    omu_eventtype_t ev_type;             // class and number; above 0 when queued
    omu_taskaction_t ev_action;          // run for the event
    void *ev_arg;                        // passed along for the action
    void *ev_sender;                     // on whose behalf the event was sent
    omu_eventdestructor_t ev_destroy;    // frees the event, or null
    void *ev_destroy_arg;                // for allocated events: their context
    OMU_LINK(struct omu_event) ev_link;  // queue link, all-ones when on no list
};

// A list of events chained through ev_link.
typedef OMU_LIST(omu_event_t) omu_eventlist_t;

// Initialises an event embedded in another object, every field given.
#define OMU_EVENT_INIT(event, size, attributes, tag, type, action, arg, sender, destroy, \
                       destroy_arg)                                                      \
    do {                                                                                 \
        (event)->ev_size = (size);                                                       \
        (event)->ev_attributes = (attributes);                                           \
        (event)->ev_tag = (tag);                                                         \
        (event)->ev_type = (type);                                                       \
        (event)->ev_action = (action);                                                   \
        (event)->ev_arg = (arg);                                                         \
        (event)->ev_sender = (sender);                                                   \
        (event)->ev_destroy = (destroy);                                                 \
        (event)->ev_destroy_arg = (destroy_arg);                                         \
        OMU_LINK_INIT_TYPE((event), ev_link, struct omu_event);                          \
    } while (0)

// Allocates size bytes (at least the base event, action not null) from
// mctx and fills the base event; the context must outlive the event and is
// not attached. Returns the event, or null when no memory is to be had.
[[nodiscard]] omu_event_t *omu_event_allocate(omu_mem_t *mctx, void *sender, omu_eventtype_t type,
                                              omu_taskaction_t action, void *arg, size_t size);

// Runs the event's destructor (when it has one) and clears *eventp. The
// event must be on no list.
void omu_event_free(omu_event_t **eventp);
