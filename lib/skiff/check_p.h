// The library's one check of broken preconditions and impossible states. It
// stays in every build type (unlike `assert`, which NDEBUG removes, and the
// buffer bounds with it): it names the condition, file and line, then aborts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] void skiff__checkfailed(const char *file, int line, const char *cond);

#define SKIFF_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : skiff__checkfailed(__FILE__, __LINE__, #cond))

inline constexpr uint32_t SKIFF_MAGIC(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}
