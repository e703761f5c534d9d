// Bounded text writes that either store a complete, terminated text or fill
// the whole target with '^', their truncating twins, the classic bounded
// copy and concatenation, field splitting, and text to 64-bit integer.
#pragma once

#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdarg>

// The character a failed bounded write fills its whole target with.
inline constexpr char OMU_STRING_FILLCHAR = '^';

// Copies source into target (size > 0 bytes). Returns "success", or "ran
// out of space" with all `size` bytes set to '^' (no terminator) when the
// source has `size` or more characters.
[[nodiscard]] omu_result_t omu_string_copy(char *target, size_t size, const char *source);
// Copies source into target, cut to size - 1 characters; always terminated.
void omu_string_copy_truncate(char *target, size_t size, const char *source);

// Appends source to the terminated text in target (shorter than size).
// Returns "success", or "ran out of space" with target filled with '^'.
[[nodiscard]] omu_result_t omu_string_append(char *target, size_t size, const char *source);
// Appends source, cut so that the result stays terminated.
void omu_string_append_truncate(char *target, size_t size, const char *source);

// Formats into target. Returns "success", or "ran out of space" with target
// filled with '^' when the text does not fit in size - 1 characters.
[[nodiscard]] omu_result_t omu_string_printf(char *target, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into target, cut to fit; always terminated.
void omu_string_printf_truncate(char *target, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies at most size - 1 characters, terminated when size > 0.
// Returns the length of src: a result of size or more means a cut copy.
size_t omu_string_strlcpy(char *dst, const char *src, size_t size);
// Appends src to dst within size bytes. Returns the initial length of dst
// (at most size) plus the length of src.
size_t omu_string_strlcat(char *dst, const char *src, size_t size);

// Splits *stringp at the first character of delim: that character becomes
// NUL and *stringp moves past it (or becomes null at the end of the text).
// Returns the field, or null when *stringp was null.
char *omu_string_separate(char **stringp, const char *delim);

// A new terminated copy of the region's bytes, allocated with
// omu_mem_allocate from mctx (free it with omu_mem_free); null when out of
// memory.
char *omu_string_regiondup(omu_mem_t *mctx, const omu_region_t *source);

// Converts text to an unsigned 64-bit value in base 2-36 (0: the base
// comes from a "0x" or "0" prefix). *end is set past the digits used; on a
// bad base, no digits or overflow the result is 0 with *end == source.
uint64_t omu_string_touint64(char *source, char **end, int base);
