// Absolute times in the 14-digit text form YYYYMMDDHHMMSS (UTC): 64-bit
// times, and the 32-bit times of DNSSEC records, which are placed in the
// 2^32-second cycle around the present.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/result.h>

// Appends t (seconds since 1970, t >= 0) as YYYYMMDDHHMMSS. Results:
// "success", "out of range" (after 9999), "ran out of space".
[[nodiscard]] omu_result_t dns_time64_totext(omu_int64_t t, omu_buffer_t *target);

// Appends, as dns_time64_totext, the earliest time at or after the present
// minus (2^31 - 1) seconds that agrees with value modulo 2^32: a signature
// time is read as lying within about 68 years of now.
[[nodiscard]] omu_result_t dns_time32_totext(omu_uint32_t value, omu_buffer_t *target);
// The same with the present given as `now` instead of read from the clock
// (for callers that hold the time already, and for tests).
[[nodiscard]] omu_result_t dns__time32_totext(omu_uint32_t value, omu_uint32_t now,
                                              omu_buffer_t *target);

// Reads exactly 14 digits YYYYMMDDHHMMSS, years 1970 to 9999, second 0-60.
// Results: "success", "syntax error" (wrong shape), "out of range" (a field
// outside its range); nothing stored on failure.
[[nodiscard]] omu_result_t dns_time64_fromtext(const char *source, omu_int64_t *target);
// The same, cut to the low 32 bits.
[[nodiscard]] omu_result_t dns_time32_fromtext(const char *source, omu_uint32_t *target);
