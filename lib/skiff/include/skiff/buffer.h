// The bounds-checked big-endian buffer every lightweight-resolver packet is
// written and read through: a window on caller-owned bytes. Every bound is a
// precondition checked in every build (the program stops on a breach):
// callers that handle outside bytes check room and remaining bytes first.
#pragma once

#include <cstddef>
#include <cstdint>

// "Buf?" while valid, 0 after invalidation.
inline constexpr uint32_t SKIFF_BUFFER_MAGIC = 0x4275663F;

// A buffer. Invariant: current <= used <= length. [0, current) is consumed,
// [current, used) remains to be read, [used, length) is free for writing.
struct skiff_buffer_t {
    uint32_t magic;       // SKIFF_BUFFER_MAGIC while valid, 0 after invalidation
    unsigned char *base;  // start of the storage (owned by the caller)
    uint32_t length;      // capacity in bytes
    uint32_t used;        // bytes written so far; reads stop here
    uint32_t current;     // read position
    uint32_t active;      // end of an active region; lowered by subtract, read by nothing
};

// Sets the magic, base and length; used, current and active 0.
void skiff_buffer_init(skiff_buffer_t *b, void *base, unsigned int length);
// Magic 0, base null, every count 0.
void skiff_buffer_invalidate(skiff_buffer_t *b);
// used += n; requires used + n <= length.
void skiff_buffer_add(skiff_buffer_t *b, unsigned int n);
// used -= n (requires n <= used); current and active are lowered to used
// where they exceed it.
void skiff_buffer_subtract(skiff_buffer_t *b, unsigned int n);
// used, current and active 0.
void skiff_buffer_clear(skiff_buffer_t *b);
// current 0.
void skiff_buffer_first(skiff_buffer_t *b);
// current += n; requires current + n <= used.
void skiff_buffer_forward(skiff_buffer_t *b, unsigned int n);
// current -= n; requires n <= current.
void skiff_buffer_back(skiff_buffer_t *b, unsigned int n);

// The next 1, 2 or 4 bytes at current as a big-endian value; current
// advances. Requires that many bytes to remain.
uint8_t skiff_buffer_getuint8(skiff_buffer_t *b);
uint16_t skiff_buffer_getuint16(skiff_buffer_t *b);
uint32_t skiff_buffer_getuint32(skiff_buffer_t *b);

// Writes the value big-endian at used; used advances. Requires the room.
void skiff_buffer_putuint8(skiff_buffer_t *b, uint8_t val);
void skiff_buffer_putuint16(skiff_buffer_t *b, uint16_t val);
void skiff_buffer_putuint32(skiff_buffer_t *b, uint32_t val);

// Copies length bytes from base to used (requires the room), or from
// current into base (requires them to remain); the offset advances.
void skiff_buffer_putmem(skiff_buffer_t *b, const void *base, unsigned int length);
void skiff_buffer_getmem(skiff_buffer_t *b, void *base, unsigned int length);

// Bytes left to read and room left to write.
inline uint32_t skiff_buffer_remaining(const skiff_buffer_t *b) {
    return b->used - b->current;
}
inline uint32_t skiff_buffer_available(const skiff_buffer_t *b) {
    return b->length - b->used;
}
