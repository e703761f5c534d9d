// Base64 between command-channel regions and text.
#pragma once

#include <omu/result.h>
#include <omucc/types.h>

// Writes the base64 text of source (with "=" padding, wordbreak after every
// wordlength characters) into target's free space; on success source's
// rstart moves to its end and target's rstart past the text. "ran out of
// space" otherwise.
[[nodiscard]] omu_result_t omucc_base64_encode(omucc_region_t *source, int wordlength,
                                               const char *wordbreak, omucc_region_t *target);
// Decodes the NUL-terminated text into target's free space and moves
// target's rstart past the bytes: success, "bad base64 encoding",
// "unexpected end of input" or "ran out of space".
[[nodiscard]] omu_result_t omucc_base64_decode(const char *cstr, omucc_region_t *target);
