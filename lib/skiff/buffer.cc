// The lightweight-resolver buffer, and the library's check-failure report.
#include <skiff/buffer.h>

#include <cstring>

#include "check_p.h"

// Tracks read and write positions over one caller-supplied block of bytes, with integers stored
// high byte first. Bytes below `used` hold data, those from `used` to `length` are free room, and
// `current` is the next byte to read. Puts append at `used` and gets consume at `current`. The
// code keeps current <= used <= length, so the unsigned subtractions in the checks cannot wrap. A
// broken precondition ends the process here instead of returning an error, so callers must test
// sizes first.
void skiff__checkfailed(const char *file, int line, const char *cond) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
    fflush(stderr);
    abort();
}

#define VALID_BUFFER(b) ((b) != nullptr && (b)->magic == SKIFF_BUFFER_MAGIC)

void skiff_buffer_init(skiff_buffer_t *b, void *base, unsigned int length) {
    SKIFF_CHECK(b != nullptr);
    b->magic = SKIFF_BUFFER_MAGIC;
    b->base = static_cast<unsigned char *>(base);
    b->length = length;
    // The block starts with no readable data: bytes already in `base` must be counted in with
    // skiff_buffer_add before a get can reach them. The memory stays the caller's, as nothing here
    // allocates or frees it.
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

void skiff_buffer_invalidate(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    b->magic = 0;
    b->base = nullptr;
    b->length = 0;
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

void skiff_buffer_add(skiff_buffer_t *b, unsigned int n) {
    SKIFF_CHECK(VALID_BUFFER(b));
    // Compared with the room left because used + n could wrap. With length 512 and used 500, n may
    // be at most 12.
    SKIFF_CHECK(n <= b->length - b->used);
    b->used += n;
}

void skiff_buffer_subtract(skiff_buffer_t *b, unsigned int n) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(n <= b->used);
    b->used -= n;
    // Both marks must stay inside the data: with used 10 and current 8, removing 4 leaves used and
    // current at 6.
    if (b->current > b->used) b->current = b->used;
    if (b->active > b->used) b->active = b->used;
}

void skiff_buffer_clear(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

void skiff_buffer_first(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    b->current = 0;
}

void skiff_buffer_forward(skiff_buffer_t *b, unsigned int n) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(n <= b->used - b->current);
    b->current += n;
}

void skiff_buffer_back(skiff_buffer_t *b, unsigned int n) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(n <= b->current);
    b->current -= n;
}

uint8_t skiff_buffer_getuint8(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->used - b->current >= 1);
    return b->base[b->current++];
}

uint16_t skiff_buffer_getuint16(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->used - b->current >= 2);
    const unsigned char *p = b->base + b->current;
    b->current += 2;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t skiff_buffer_getuint32(skiff_buffer_t *b) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->used - b->current >= 4);
    const unsigned char *p = b->base + b->current;
    b->current += 4;
    // Each byte is widened before its shift, since 0x80 or more moved up 24 places would not fit a
    // signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void skiff_buffer_putuint8(skiff_buffer_t *b, uint8_t val) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->length - b->used >= 1);
    b->base[b->used++] = val;
}

void skiff_buffer_putuint16(skiff_buffer_t *b, uint16_t val) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->length - b->used >= 2);
    unsigned char *p = b->base + b->used;
    p[0] = static_cast<unsigned char>(val >> 8);
    p[1] = static_cast<unsigned char>(val);
    b->used += 2;
}

void skiff_buffer_putuint32(skiff_buffer_t *b, uint32_t val) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(b->length - b->used >= 4);
    unsigned char *p = b->base + b->used;
    p[0] = static_cast<unsigned char>(val >> 24);
    p[1] = static_cast<unsigned char>(val >> 16);
    p[2] = static_cast<unsigned char>(val >> 8);
    p[3] = static_cast<unsigned char>(val);
    b->used += 4;
}

void skiff_buffer_putmem(skiff_buffer_t *b, const void *base, unsigned int length) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(length <= b->length - b->used);
    SKIFF_CHECK(base != nullptr || length == 0);
    // A null `base` is allowed with length 0, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (length > 0) memcpy(b->base + b->used, base, length);
    b->used += length;
}

void skiff_buffer_getmem(skiff_buffer_t *b, void *base, unsigned int length) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(length <= b->used - b->current);
    SKIFF_CHECK(base != nullptr || length == 0);
    if (length > 0) memcpy(base, b->base + b->current, length);
    b->current += length;
}
