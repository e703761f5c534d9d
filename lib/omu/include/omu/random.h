// The cheap pseudo-random generator: numbers for uses that need no
// security (unique file names, jitter of timers, fallback hash keys).
// Bytes that must be unpredictable come from omu_entropy_getdata instead.
#pragma once

#include <cstdint>

// Reseeds the generator with `seed` (after its once-per-process seeding
// from the process id and the time). The same seed gives the same sequence.
void omu_random_seed(uint32_t seed);

// Stores 32 pseudo-random bits in *val (val must not be null).
void omu_random_get(uint32_t *val);

// `max` minus a pseudo-random amount below `jitter`: a `jitter` of 0 gives
// `max`; otherwise the result lies in (max - jitter, max]. `jitter` must be
// below `max` unless both are 0.
uint32_t omu_random_jitter(uint32_t max, uint32_t jitter);
