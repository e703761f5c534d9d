// Timers: ticker, once, limited and inactive timers that turn the passing of
// time into tick, idle and life-time events on tasks, kept by a timer
// manager in heaps ordered by due time (its timers spread over several,
// each under its own lock) and fired by one timer thread.
#pragma once

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

struct omu_timer;
typedef struct omu_timer omu_timer_t;
struct omu_timermgr;
typedef struct omu_timermgr omu_timermgr_t;

typedef enum {
    omu_timertype_ticker = 0,    // fires every interval, for ever
    omu_timertype_once = 1,      // fires once: life-time end or idle deadline
    omu_timertype_limited = 2,   // ticks until the life-time end, then a life event
    omu_timertype_inactive = 3,  // not scheduled
} omu_timertype_t;

// Event types sent by timers (the whole timer class is what reset and
// destruction purge).
#define OMU_TIMEREVENT_FIRSTEVENT OMU_EVENTCLASS_TIMER
#define OMU_TIMEREVENT_TICK (OMU_EVENTCLASS_TIMER + 1)
#define OMU_TIMEREVENT_IDLE (OMU_EVENTCLASS_TIMER + 2)
#define OMU_TIMEREVENT_LIFE (OMU_EVENTCLASS_TIMER + 3)
#define OMU_TIMEREVENT_LASTEVENT OMU_EVENTCLASS_LAST(1)

// The event a timer sends. Its sender is the timer, its action and argument
// are the timer's; it comes from the manager's memory context and the
// action frees it with omu_event_free.
struct omu_timerevent {
    struct omu_event common;  // the base event
    omu_time_t due;           // the due time at which the timer fired
};
typedef struct omu_timerevent omu_timerevent_t;

#define OMU_TIMER_IMPMAGIC OMU_MAGIC('T', 'I', 'M', 'R')
#define OMU_TIMER_MAGIC OMU_MAGIC('A', 't', 'm', 'r')
#define OMU_TIMERMGR_IMPMAGIC OMU_MAGIC('T', 'I', 'M', 'M')
#define OMU_TIMERMGR_MAGIC OMU_MAGIC('A', 't', 'm', 'g')
#define OMU_TIMER_VALID(t) ((t) != nullptr && (t)->impmagic == OMU_TIMER_IMPMAGIC)
#define OMU_TIMERMGR_VALID(m) ((m) != nullptr && (m)->impmagic == OMU_TIMERMGR_IMPMAGIC)

// Operation tables, filled at creation; callers call the functions directly.
typedef struct omu_timermethods {
    void (*attach)(omu_timer_t *timer, omu_timer_t **timerp);
    void (*detach)(omu_timer_t **timerp);
    omu_result_t (*reset)(omu_timer_t *timer, omu_timertype_t type, const omu_time_t *expires,
                          const omu_interval_t *interval, omu_boolean_t purge);
    omu_result_t (*touch)(omu_timer_t *timer);
} omu_timermethods_t;

typedef struct omu_timermgrmethods {
    void (*destroy)(omu_timermgr_t **managerp);
    omu_result_t (*timercreate)(omu_timermgr_t *manager, omu_timertype_t type,
                                const omu_time_t *expires, const omu_interval_t *interval,
                                omu_task_t *task, omu_taskaction_t action, void *arg,
                                omu_timer_t **timerp);
} omu_timermgrmethods_t;

// Public heads; the rest of each object is private to the timer code.
struct omu_timer {
    uint32_t impmagic;                  // OMU_TIMER_IMPMAGIC while valid
    uint32_t magic;                     // OMU_TIMER_MAGIC while valid
    const omu_timermethods_t *methods;  // the timer operation table
};
struct omu_timermgr {
    uint32_t impmagic;                     // OMU_TIMERMGR_IMPMAGIC while valid
    uint32_t magic;                        // OMU_TIMERMGR_MAGIC while valid
    const omu_timermgrmethods_t *methods;  // the manager operation table
};

// Creates a manager and starts its timer thread; *managerp must be null.
// "success", "out of memory", a mutex-initialisation failure, or
// "unexpected error" when the condition or the thread cannot be made.
[[nodiscard]] omu_result_t omu__timermgr_create(omu_mem_t *mctx, omu_timermgr_t **managerp);
// Stops the thread and frees the manager; every timer must be detached.
void omu__timermgr_destroy(omu_timermgr_t **managerp);
// Wakes the timer thread so that it recomputes its sleep.
void omu__timermgr_poke(omu_timermgr_t *manager);

// Creates a timer whose events go to `task` (one reference is held).
// A null `expires` means none, a null `interval` means zero. An active
// timer needs an expiry or an interval, a limited one both, and a ticker a
// non-zero interval. "success", "out of memory", a mutex-initialisation
// failure or "out of range" from the idle-time or due-time addition.
[[nodiscard]] omu_result_t omu__timer_create(omu_timermgr_t *manager, omu_timertype_t type,
                                             const omu_time_t *expires,
                                             const omu_interval_t *interval, omu_task_t *task,
                                             omu_taskaction_t action, void *arg,
                                             omu_timer_t **timerp);
// Changes type and times and reschedules; with `purge` the timer's queued
// events are first removed from its task. Same checks as create. A failure
// leaves the new settings stored and the schedule as it was.
[[nodiscard]] omu_result_t omu__timer_reset(omu_timer_t *timer, omu_timertype_t type,
                                            const omu_time_t *expires,
                                            const omu_interval_t *interval, omu_boolean_t purge);
// Moves the idle deadline to now + interval: "success" or the result of the
// time addition ("out of range", "unexpected error").
[[nodiscard]] omu_result_t omu__timer_touch(omu_timer_t *timer);
omu_timertype_t omu__timer_gettype(omu_timer_t *timer);
// One more reference, stored in *timerp (which must be null).
void omu__timer_attach(omu_timer_t *timer, omu_timer_t **timerp);
// Drops a reference and clears *timerp; the last one purges the timer's
// queued events from its task, unschedules and frees it.
void omu__timer_detach(omu_timer_t **timerp);

// Short forms.
#define omu_timermgr_create omu__timermgr_create
#define omu_timermgr_destroy omu__timermgr_destroy
#define omu_timermgr_poke omu__timermgr_poke
#define omu_timer_create omu__timer_create
#define omu_timer_reset omu__timer_reset
#define omu_timer_touch omu__timer_touch
#define omu_timer_gettype omu__timer_gettype
#define omu_timer_attach omu__timer_attach
#define omu_timer_detach omu__timer_detach
