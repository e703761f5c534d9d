// Small helpers every file uses: four-character magic numbers and the
// validity check built on them.
#pragma once

#include <omu/types.h>

// Four characters read as one big-endian 32-bit number.
constexpr uint32_t OMU_MAGIC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// True when p is non-null and its first field `magic` holds m.
#define OMU_MAGIC_VALID(p, m) ((p) != nullptr && (p)->magic == (m))

#define OMU_MIN(a, b) ((a) < (b) ? (a) : (b))
#define OMU_MAX(a, b) ((a) > (b) ? (a) : (b))
