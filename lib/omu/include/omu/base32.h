// Base32 and base32hex (RFC 4648 sections 6 and 7): bytes written as text
// with optional line breaks, and text read back from a lexer, a string or
// a region. Decoding accepts either case; encoding writes upper case.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

// Append the encoded form of `source` to `target`'s used region, writing
// `wordbreak` between lines of at most `wordlength` characters (0 to 7 are
// raised to 8; a negative value writes one unbroken line). `source` is
// consumed as it is written.
// Results: success, "ran out of space" (what fitted stays written).
[[nodiscard]] omu_result_t omu_base32_totext(omu_region_t *source, int wordlength,
                                             const char *wordbreak, omu_buffer_t *target);
[[nodiscard]] omu_result_t omu_base32hex_totext(omu_region_t *source, int wordlength,
                                                const char *wordbreak, omu_buffer_t *target);

// Decode string tokens of `lexer` into `target` until `length` bytes have
// been found, or, with `length` -1, up to the end of the line or input
// (which is left for the caller). Results: success, "ran out of space",
// "bad base32 encoding", "unexpected end of input", or a lexer result.
[[nodiscard]] omu_result_t omu_base32_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length);
[[nodiscard]] omu_result_t omu_base32hex_tobuffer(omu_lex_t *lexer, omu_buffer_t *target,
                                                  int length);

// Decode the NUL-terminated `cstr`, skipping spaces, tabs and line breaks.
// Results: success, "ran out of space", "bad base32 encoding".
[[nodiscard]] omu_result_t omu_base32_decodestring(const char *cstr, omu_buffer_t *target);
[[nodiscard]] omu_result_t omu_base32hex_decodestring(const char *cstr, omu_buffer_t *target);

// Decode every byte of `source` (none skipped), consuming each one accepted.
// Results: success, "ran out of space", "bad base32 encoding".
[[nodiscard]] omu_result_t omu_base32_decoderegion(omu_region_t *source, omu_buffer_t *target);
[[nodiscard]] omu_result_t omu_base32hex_decoderegion(omu_region_t *source, omu_buffer_t *target);
