// Helpers shared by the digest and HMAC files: byte-order loads and stores
// that work on any alignment and host order, and a wipe of secret material
// that the compiler may not drop as a dead store.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace omu_digest {

inline uint32_t load_be32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t load_le32(const unsigned char *p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
}
inline uint64_t load_be64(const unsigned char *p) {
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline void store_le32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
inline void store_be64(unsigned char *p, uint64_t v) {
    store_be32(p, (uint32_t)(v >> 32));
    store_be32(p + 4, (uint32_t)v);
}

// Host-order words kept in a byte array (the SHA-2 message window lives in
// the context's byte buffer); memcpy keeps the access free of aliasing
// trouble and compiles to one move.
inline uint32_t load_host32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void store_host32(unsigned char *p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}
inline uint64_t load_host64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void store_host64(unsigned char *p, uint64_t v) {
    std::memcpy(p, &v, sizeof(v));
}

inline constexpr uint32_t rotl32(uint32_t x, unsigned int n) {
    return (x << n) | (x >> ((32 - n) & 31));
}
inline constexpr uint32_t rotr32(uint32_t x, unsigned int n) {
    return (x >> n) | (x << ((32 - n) & 31));
}
inline constexpr uint64_t rotr64(uint64_t x, unsigned int n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

// Zeroes digest state, keys and intermediate digests. A plain memset before
// the object goes out of scope is a dead store the optimiser may remove;
// explicit_bzero is kept.
inline void wipe(void *p, size_t len) {
    explicit_bzero(p, len);
}

}  // namespace omu_digest

// Clears working variables that live in registers: the zero is assigned and
// then handed to an empty asm statement as an input, so the compiler must
// really materialise it instead of dropping the assignment as dead.
#define OMU__DIGEST_CLEAR_REG(v)                        \
    do {                                                \
        (v) = 0;                                        \
        __asm__ __volatile__("" : : "r"(v) : "memory"); \
    } while (0)

namespace omu_digest {

// Compares two byte strings in time that depends only on `len`, not on
// where they differ, so a forger cannot learn a MAC byte by byte from the
// time a check takes. The result is that of memcmp(a, b, len) == 0.
inline bool equal_consttime(const unsigned char *a, const unsigned char *b, size_t len) {
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < len; i++) {
        diff = diff | (unsigned char)(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace omu_digest
