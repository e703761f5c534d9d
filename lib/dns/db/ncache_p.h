// The negative cache's check of one packed set, shared with the readers
// that take entries from outside (the raw zone-file reader).
#pragma once

#include <omu/region.h>
#include <omu/result.h>

// Whether `r` is exactly one well-formed packed set: an absolute owner
// name of well-formed labels, type, a trust of at most 9, a count, and
// that many length-prefixed records using up the region. An RRSIG set
// must hold at least one record of at least 18 bytes (its covered type is
// read from the first). Results: success, OMU_R_UNEXPECTEDEND (runs past
// the end), OMU_R_RANGE (a bad label, trust above 9, bytes left over, an
// RRSIG set without a usable first record).
[[nodiscard]] omu_result_t dns__ncache_checkset(const omu_region_t *r);
