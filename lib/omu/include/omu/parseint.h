// Strict conversion of whole texts to unsigned 32-, 16- and 8-bit integers.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

// Each parses the whole of `string` in `base` (0 for C prefixes, 2-36).
// The text must start with a letter or digit. Returns "success" (value
// stored in *uip), "not a valid number" or "out of range"; *uip is left
// untouched on failure.
[[nodiscard]] omu_result_t omu_parse_uint32(uint32_t *uip, const char *string, int base);
[[nodiscard]] omu_result_t omu_parse_uint16(uint16_t *uip, const char *string, int base);
[[nodiscard]] omu_result_t omu_parse_uint8(uint8_t *uip, const char *string, int base);
