// Hexadecimal (base16, RFC 4648 section 8): bytes written as upper-case
// text with optional line breaks, and text of either case read back from a
// lexer or a string.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

// Appends two hexadecimal digits per byte of `source` to `target`'s used
// region, writing `wordbreak` between lines of at most `wordlength`
// characters (raised to at least 2). `source` is consumed as it is written.
// Results: success, "ran out of space" (what fitted stays written).
[[nodiscard]] omu_result_t omu_hex_totext(omu_region_t *source, int wordlength,
                                          const char *wordbreak, omu_buffer_t *target);

// Decodes string tokens of `lexer` into `target` until `length` bytes have
// been found, or, with `length` -1, up to the end of the line or input
// (which is left for the caller). Results: success, "ran out of space",
// "bad hex encoding", "unexpected end of input", or a lexer result.
[[nodiscard]] omu_result_t omu_hex_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length);

// Decodes the NUL-terminated `cstr`, skipping spaces, tabs and line breaks.
// Results: success, "ran out of space", "bad hex encoding".
[[nodiscard]] omu_result_t omu_hex_decodestring(const char *cstr, omu_buffer_t *target);
