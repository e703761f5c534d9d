// What the rate limiter's tests read of its insides: the state and the
// number of events queued, taken together under the limiter's lock.
#pragma once

#include <omu/ratelimiter.h>

#include <cstddef>

// The limiter's state and how many events wait in its queue.
void omu__ratelimiter_peek(omu_ratelimiter_t *rl, omu_ratelimiter_state_t *statep,
                           size_t *npendingp);
