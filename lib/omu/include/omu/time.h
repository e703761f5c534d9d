// Absolute times with nanoseconds, relative intervals and whole-second
// clock readings: clock reads, arithmetic, comparison, conversion to the C
// library's time type and the log, HTTP and ISO 8601 text forms.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

#include <cstdint>
#include <ctime>

#define OMU_NS_PER_S 1000000000u  // nanoseconds per second
#define OMU_NS_PER_MS 1000000u    // nanoseconds per millisecond
#define OMU_NS_PER_US 1000u       // nanoseconds per microsecond
#define OMU_US_PER_S 1000000u     // microseconds per second

// A relative time.
struct omu_interval {
    uint32_t seconds;      // whole seconds
    uint32_t nanoseconds;  // always below 1000000000
};
typedef struct omu_interval omu_interval_t;

// An absolute time; (0, 0), the epoch, means "no time set".
struct omu_time {
    uint32_t seconds;      // whole seconds since 1970-01-01 00:00:00 UTC
    uint32_t nanoseconds;  // always below 1000000000
};
typedef struct omu_time omu_time_t;

// Whole seconds since the epoch.
typedef uint32_t omu_stdtime_t;

// The interval (0, 0) and the time (0, 0).
extern const omu_interval_t *const omu_interval_zero;
extern const omu_time_t *const omu_time_epoch;

// Intervals.
void omu_interval_set(omu_interval_t *i, unsigned int seconds, unsigned int nanoseconds);
// True only when both fields are 0.
omu_boolean_t omu_interval_iszero(const omu_interval_t *i);

// Times.
void omu_time_set(omu_time_t *t, unsigned int seconds, unsigned int nanoseconds);
void omu_time_settoepoch(omu_time_t *t);
// True only when both fields are 0.
omu_boolean_t omu_time_isepoch(const omu_time_t *t);

// Reads the clock: "success", "unexpected error" (failed read, or a clock
// before 1970) or "out of range" (seconds beyond 32 bits); t is untouched
// unless the result is success.
[[nodiscard]] omu_result_t omu_time_now(omu_time_t *t);
// The clock plus i: as omu_time_now, and "out of range" when the seconds
// sum does not fit in 32 bits.
[[nodiscard]] omu_result_t omu_time_nowplusinterval(omu_time_t *t, const omu_interval_t *i);

// -1, 0 or 1 as t1 is before, equal to or after t2.
int omu_time_compare(const omu_time_t *t1, const omu_time_t *t2);
// t + i into result: "success" or "out of range" (result untouched).
[[nodiscard]] omu_result_t omu_time_add(const omu_time_t *t, const omu_interval_t *i,
                                        omu_time_t *result);
// t - i into result: "success" or "out of range" below the epoch.
[[nodiscard]] omu_result_t omu_time_subtract(const omu_time_t *t, const omu_interval_t *i,
                                             omu_time_t *result);
// Microseconds from t2 to t1, truncated; 0 when t1 is not later.
uint64_t omu_time_microdiff(const omu_time_t *t1, const omu_time_t *t2);

uint32_t omu_time_seconds(const omu_time_t *t);
uint32_t omu_time_nanoseconds(const omu_time_t *t);
// The seconds as the C library's time type: "success" or "out of range"
// (nothing stored).
[[nodiscard]] omu_result_t omu_time_secondsastimet(const omu_time_t *t, time_t *secondsp);

// Text forms; len > 0, the output always ends in a NUL.
// "%d-%b-%Y %X.mmm" in local time, e.g. 05-Mar-2011 14:07:09.042.
void omu_time_formattimestamp(const omu_time_t *t, char *buf, unsigned int len);
// "%a, %d %b %Y %H:%M:%S GMT", e.g. Sat, 05 Mar 2011 14:07:09 GMT.
void omu_time_formathttptimestamp(const omu_time_t *t, char *buf, unsigned int len);
// "%Y-%m-%dT%H:%M:%SZ", e.g. 2011-03-05T14:07:09Z.
void omu_time_formatISO8601(const omu_time_t *t, char *buf, unsigned int len);

// Whole seconds of the clock; a failed read ends the program.
void omu_stdtime_get(omu_stdtime_t *t);

// The wait on a condition until an absolute time is declared with the
// condition variables.
#include <omu/condition.h>
