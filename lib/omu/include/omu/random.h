// The cheap pseudo-random generator: numbers for uses that need no
// security (unique file names, jitter of timers, fallback hash keys).
// Bytes that must be unpredictable come from omu_entropy_getdata instead.
#pragma once

#include <cstddef>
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

// ---- Unpredictable numbers ----
// A CSPRNG for values an off-path attacker must not guess (query ids,
// source ports): every thread keeps its own buffer of bytes read from the
// kernel's generator (getrandom(2)), so a draw takes no lock, and a child
// process throws away what it inherited at fork instead of repeating its
// parent's numbers. The kernel failing to deliver is fatal.

// Fills `length` bytes at `data` (data must not be null unless length is 0).
void omu_random_buf(void *data, size_t length);
// 32 unpredictable bits.
uint32_t omu_random_uint32(void);
// 16 unpredictable bits.
uint16_t omu_random_uint16(void);
