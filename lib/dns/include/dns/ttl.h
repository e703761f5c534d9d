// Durations in master-file text: a plain number of seconds or number-unit
// pieces such as 1w2d3h4m5s, read and written in a short or a spelled-out
// form. Reading allocates nothing; it is on the zone-loading path.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/region.h>
#include <omu/result.h>

// Appends src as a duration: terse "1w2d3h" (a lone piece's unit in upper
// case: "1H", "0S") or, with verbose, "1 week 2 days 3 hours".
// Results: "success", "ran out of space" (pieces already written stay).
[[nodiscard]] omu_result_t dns_ttl_totext(omu_uint32_t src, omu_boolean_t verbose,
                                          omu_buffer_t *target);

// Reads a duration of at most 63 characters: digits optionally followed by
// a unit letter (w d h m s, any case), repeated; a unitless number may only
// stand alone or after pieces summing to 0. Results: "success",
// "bad ttl" (malformed, or a total beyond 32 bits).
[[nodiscard]] omu_result_t dns_ttl_fromtext(omu_textregion_t *source, omu_uint32_t *ttl);

// The same parse for counters such as the SOA timers; every failure is
// "syntax error".
[[nodiscard]] omu_result_t dns_counter_fromtext(omu_textregion_t *source, omu_uint32_t *ttl);
