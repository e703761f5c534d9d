// Base64 (RFC 4648 section 4): bytes written as text with optional line
// breaks, and text read back into bytes from a lexer or a string.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

// Appends the base64 form of `source` to `target`'s used region, writing
// `wordbreak` between lines of at most `wordlength` characters (raised to
// at least 4). `source` is consumed as it is written.
// Results: success, "ran out of space" (what fitted stays written).
[[nodiscard]] omu_result_t omu_base64_totext(omu_region_t *source, int wordlength,
                                             const char *wordbreak, omu_buffer_t *target);

// Decodes string tokens of `lexer` into `target` until `length` bytes have
// been found, or, with `length` -1, up to the end of the line or input
// (which is left for the caller). Results: success, "ran out of space",
// "bad base64 encoding", "unexpected end of input", or a lexer result.
[[nodiscard]] omu_result_t omu_base64_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length);

// Decodes the NUL-terminated `cstr`, skipping spaces, tabs and line breaks.
// Results: success, "ran out of space", "bad base64 encoding".
[[nodiscard]] omu_result_t omu_base64_decodestring(const char *cstr, omu_buffer_t *target);
