// Rate limiter: releases caller events to their tasks at most `pertic` per
// interval, queueing the rest first in, first out; it can be stalled and
// released, and is shut down once, cancelling what still waits.
#pragma once

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>

struct omu_ratelimiter;
typedef struct omu_ratelimiter omu_ratelimiter_t;

typedef enum {
    omu_ratelimiter_stalled = 0,       // queues events, releases none
    omu_ratelimiter_ratelimited = 1,   // the timer ticks and releases queued events
    omu_ratelimiter_idle = 2,          // nothing queued; the next event goes at once
    omu_ratelimiter_shuttingdown = 3,  // refuses everything
} omu_ratelimiter_state_t;

// The type of the limiter's own shutdown event.
#define OMU_RATELIMITEREVENT_SHUTDOWN (OMU_EVENTCLASS_RATELIMITER + 1)

// Creates a limiter whose inactive timer on `timermgr` and whose shutdown
// event go to `task`; the interval is zero and one event is released per
// tick until set. "success", "out of memory", or the failure of the lock or
// the timer creation.
[[nodiscard]] omu_result_t omu_ratelimiter_create(omu_mem_t *mctx, omu_timermgr_t *timermgr,
                                                  omu_task_t *task,
                                                  omu_ratelimiter_t **ratelimiterp);
// Stores the interval; a ticking limiter restarts its ticker with it and
// returns that reset's result, otherwise "success".
[[nodiscard]] omu_result_t omu_ratelimiter_setinterval(omu_ratelimiter_t *rl,
                                                       const omu_interval_t *interval);
// Events released per tick; 0 means 1.
void omu_ratelimiter_setpertic(omu_ratelimiter_t *rl, uint32_t pertic);
// Hands *eventp (with no sender) to the limiter for `task`. "success" (the
// event is queued or sent and *eventp cleared), "shutting down", or the
// failure to start the ticker (the caller keeps the event).
[[nodiscard]] omu_result_t omu_ratelimiter_enqueue(omu_ratelimiter_t *rl, omu_task_t *task,
                                                   omu_event_t **eventp);
// Stops releasing: "success" or "shutting down".
[[nodiscard]] omu_result_t omu_ratelimiter_stall(omu_ratelimiter_t *rl);
// Resumes releasing: "success", "shutting down" or the failure to start
// the ticker (the limiter stays stalled).
[[nodiscard]] omu_result_t omu_ratelimiter_release(omu_ratelimiter_t *rl);
// Cancels every waiting event (sent with OMU_EVENTATTR_CANCELED), drops the
// timer and sends the shutdown event to the limiter's task. Called once, not
// while a tick of the limiter runs.
void omu_ratelimiter_shutdown(omu_ratelimiter_t *rl);
void omu_ratelimiter_attach(omu_ratelimiter_t *source, omu_ratelimiter_t **target);
// The last of the owner's and the shutdown event's references frees it.
void omu_ratelimiter_detach(omu_ratelimiter_t **rlp);

