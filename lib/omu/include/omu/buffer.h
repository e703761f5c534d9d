// Buffers: bounded byte areas with used, consumed and active offsets, the
// big-endian get and put operations over them, and lists of buffers.
// Overrunning a buffer is a broken precondition; only copyregion reports it.
#pragma once

#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstring>

inline constexpr uint32_t OMU_BUFFER_MAGIC = OMU_MAGIC('B', 'u', 'f', '!');
#define OMU_BUFFER_VALID(b) OMU_MAGIC_VALID(b, OMU_BUFFER_MAGIC)

typedef struct omu_buffer omu_buffer_t;

// A buffer. Invariant: current <= used <= length and active <= used.
// Regions: used = [0, used), available = [used, length),
// consumed = [0, current), remaining = [current, used),
// active = [current, active).
struct omu_buffer {
    uint32_t magic;               // OMU_BUFFER_MAGIC while valid, 0 after
    void *base;                   // first byte of the memory described
    uint32_t length;              // size of that memory in bytes
    uint32_t used;                // bytes [0, used) hold data
    uint32_t current;             // read position: [0, current) consumed
    uint32_t active;              // end of the active part
    OMU_LINK(omu_buffer_t) link;  // on an omu_bufferlist_t; all-ones when on none
    omu_mem_t *mctx;              // owner of the block, or null for caller memory
};

// A list of buffers chained through their `link`.
typedef OMU_LIST(omu_buffer_t) omu_bufferlist_t;

// ---- Out-of-line operations ----

// Re-points b at new memory of at least b->length bytes: the old contents
// are moved (overlap-safe) and the offsets kept. The caller frees the old
// memory.
void omu_buffer_reinit(omu_buffer_t *b, void *base, uint32_t length);

// Moves the remaining bytes to the start of the buffer; current becomes 0.
void omu_buffer_compact(omu_buffer_t *b);

// Appends the bytes of r. Returns "success", or "ran out of space" (and
// writes nothing) when r is longer than the available region.
[[nodiscard]] omu_result_t omu_buffer_copyregion(omu_buffer_t *b, const omu_region_t *r);

// Gets one block from mctx holding the buffer and its `length` data bytes,
// and stores the buffer in *dynbuffer (which must be null). Returns
// "success" or "out of memory" (*dynbuffer unchanged).
[[nodiscard]] omu_result_t omu_buffer_allocate(omu_mem_t *mctx, omu_buffer_t **dynbuffer,
                                               unsigned int length);

// Returns a buffer made by omu_buffer_allocate to its context and clears
// *dynbuffer. The buffer must be on no list.
void omu_buffer_free(omu_buffer_t **dynbuffer);

// Sums of used and of available bytes over the buffers of a list.
unsigned int omu_bufferlist_usedcount(omu_bufferlist_t *bl);
unsigned int omu_bufferlist_availablecount(omu_bufferlist_t *bl);

// ---- Inline operations (the hot paths of every wire and text format) ----

// Makes b describe `length` bytes at base; every offset 0, on no list,
// caller-owned memory.
inline void omu__buffer_init(omu_buffer_t *b, void *base, unsigned int length) {
    REQUIRE(b != 0);
    b->magic = OMU_BUFFER_MAGIC;
    b->base = base;
    b->length = length;
    b->used = 0;
    b->current = 0;
    b->active = 0;
    b->mctx = nullptr;
    OMU_LINK_INIT(b, link);
}

// A buffer over no memory.
inline void omu__buffer_initnull(omu_buffer_t *b) {
    omu__buffer_init(b, nullptr, 0);
}

// Ends a caller-memory buffer; it must be on no list.
inline void omu__buffer_invalidate(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    OMU__CHECK(omu_assertiontype_require, !OMU_LINK_LINKED(b, link),
               "!((void *)((b)->link.prev) != (void *)(-1))");
    REQUIRE(b->mctx == 0);
    b->magic = 0;
    b->base = nullptr;
    b->length = 0;
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

// Room checks are evaluated in a form that cannot wrap round (a count near
// 2^32 would otherwise pass an "offset + n <= limit" test) and report the
// condition in its plain form.
#define OMU__BUFFER_FITS(cond, text) OMU__CHECK(omu_assertiontype_require, cond, text)

#define OMU__BUFFER_BYTES(b) (static_cast<unsigned char *>((b)->base))

inline void omu__buffer_region(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    r->base = OMU__BUFFER_BYTES(b);
    r->length = b->length;
}

inline void omu__buffer_usedregion(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    r->base = OMU__BUFFER_BYTES(b);
    r->length = b->used;
}

inline void omu__buffer_availableregion(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    r->base = OMU__BUFFER_BYTES(b) + b->used;
    r->length = b->length - b->used;
}

inline void omu__buffer_consumedregion(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    r->base = OMU__BUFFER_BYTES(b);
    r->length = b->current;
}

inline void omu__buffer_remainingregion(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    r->base = OMU__BUFFER_BYTES(b) + b->current;
    r->length = b->used - b->current;
}

// Null and 0 when there is no active part.
inline void omu__buffer_activeregion(omu_buffer_t *b, omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    if (b->current < b->active) {
        r->base = OMU__BUFFER_BYTES(b) + b->current;
        r->length = b->active - b->current;
    } else {
        r->base = nullptr;
        r->length = 0;
    }
}

// Marks n more bytes as used (written by the caller into the available region).
inline void omu__buffer_add(omu_buffer_t *b, unsigned int n) {
    REQUIRE(OMU_BUFFER_VALID(b));
    OMU__BUFFER_FITS(n <= b->length - b->used, "b->used + n <= b->length");
    b->used += n;
}

// Drops the last n used bytes; current and active follow used down.
inline void omu__buffer_subtract(omu_buffer_t *b, unsigned int n) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used >= n);
    b->used -= n;
    if (b->current > b->used) b->current = b->used;
    if (b->active > b->used) b->active = b->used;
}

inline void omu__buffer_clear(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

// The active part becomes the n bytes after current.
inline void omu__buffer_setactive(omu_buffer_t *b, unsigned int n) {
    REQUIRE(OMU_BUFFER_VALID(b));
    OMU__BUFFER_FITS(n <= b->used - b->current, "b->current + n <= b->used");
    b->active = b->current + n;
}

// Rewinds the read position.
inline void omu__buffer_first(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    b->current = 0;
}

inline void omu__buffer_forward(omu_buffer_t *b, unsigned int n) {
    REQUIRE(OMU_BUFFER_VALID(b));
    OMU__BUFFER_FITS(n <= b->used - b->current, "b->current + n <= b->used");
    b->current += n;
}

inline void omu__buffer_back(omu_buffer_t *b, unsigned int n) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(n <= b->current);
    b->current -= n;
}

// Big-endian writes at used, byte by byte so any alignment works.
inline void omu__buffer_putuint8(omu_buffer_t *b, uint8_t val) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used + 1 <= b->length);
    unsigned char *cp = OMU__BUFFER_BYTES(b) + b->used;
    b->used += 1;
    cp[0] = val;
}

inline void omu__buffer_putuint16(omu_buffer_t *b, uint16_t val) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used + 2 <= b->length);
    unsigned char *cp = OMU__BUFFER_BYTES(b) + b->used;
    b->used += 2;
    cp[0] = static_cast<unsigned char>(val >> 8);
    cp[1] = static_cast<unsigned char>(val);
}

// Writes the low 24 bits of val.
inline void omu__buffer_putuint24(omu_buffer_t *b, uint32_t val) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used + 3 <= b->length);
    unsigned char *cp = OMU__BUFFER_BYTES(b) + b->used;
    b->used += 3;
    cp[0] = static_cast<unsigned char>(val >> 16);
    cp[1] = static_cast<unsigned char>(val >> 8);
    cp[2] = static_cast<unsigned char>(val);
}

inline void omu__buffer_putuint32(omu_buffer_t *b, uint32_t val) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used + 4 <= b->length);
    unsigned char *cp = OMU__BUFFER_BYTES(b) + b->used;
    b->used += 4;
    cp[0] = static_cast<unsigned char>(val >> 24);
    cp[1] = static_cast<unsigned char>(val >> 16);
    cp[2] = static_cast<unsigned char>(val >> 8);
    cp[3] = static_cast<unsigned char>(val);
}

// Writes bits 47-0 of val (bits above 47 are dropped).
inline void omu__buffer_putuint48(omu_buffer_t *b, uint64_t val) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used + 6 <= b->length);
    unsigned char *cp = OMU__BUFFER_BYTES(b) + b->used;
    b->used += 6;
    cp[0] = static_cast<unsigned char>(val >> 40);
    cp[1] = static_cast<unsigned char>(val >> 32);
    cp[2] = static_cast<unsigned char>(val >> 24);
    cp[3] = static_cast<unsigned char>(val >> 16);
    cp[4] = static_cast<unsigned char>(val >> 8);
    cp[5] = static_cast<unsigned char>(val);
}

// Big-endian reads at current, byte by byte so any alignment works; each
// advances current by the width read.
inline uint8_t omu_buffer_getuint8(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used - b->current >= 1);
    const unsigned char *cp = OMU__BUFFER_BYTES(b) + b->current;
    b->current += 1;
    return cp[0];
}

inline uint16_t omu_buffer_getuint16(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used - b->current >= 2);
    const unsigned char *cp = OMU__BUFFER_BYTES(b) + b->current;
    b->current += 2;
    return static_cast<uint16_t>((unsigned(cp[0]) << 8) | unsigned(cp[1]));
}

inline uint32_t omu_buffer_getuint32(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used - b->current >= 4);
    const unsigned char *cp = OMU__BUFFER_BYTES(b) + b->current;
    b->current += 4;
    return (uint32_t(cp[0]) << 24) | (uint32_t(cp[1]) << 16) | (uint32_t(cp[2]) << 8) |
           uint32_t(cp[3]);
}

inline uint64_t omu_buffer_getuint48(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(b->used - b->current >= 6);
    const unsigned char *cp = OMU__BUFFER_BYTES(b) + b->current;
    b->current += 6;
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = (v << 8) | cp[i];
    return v;
}

inline void omu__buffer_putmem(omu_buffer_t *b, const unsigned char *base, unsigned int length) {
    REQUIRE(OMU_BUFFER_VALID(b));
    OMU__BUFFER_FITS(length <= b->length - b->used, "b->used + length <= b->length");
    if (length > 0) memcpy(OMU__BUFFER_BYTES(b) + b->used, base, length);
    b->used += length;
}

// Appends source without its terminator.
inline void omu__buffer_putstr(omu_buffer_t *b, const char *source) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(source != 0);
    size_t l = strlen(source);
    REQUIRE(l <= ((b)->length - (b)->used));
    if (l > 0) memcpy(OMU__BUFFER_BYTES(b) + b->used, source, l);
    b->used += static_cast<uint32_t>(l);
}

// Short forms without the double underscore, for callers that prefer them.
#define omu_buffer_init(b, base, length) omu__buffer_init((b), (base), (length))
#define omu_buffer_initnull(b) omu__buffer_initnull((b))
#define omu_buffer_invalidate(b) omu__buffer_invalidate((b))
#define omu_buffer_region(b, r) omu__buffer_region((b), (r))
#define omu_buffer_usedregion(b, r) omu__buffer_usedregion((b), (r))
#define omu_buffer_availableregion(b, r) omu__buffer_availableregion((b), (r))
#define omu_buffer_consumedregion(b, r) omu__buffer_consumedregion((b), (r))
#define omu_buffer_remainingregion(b, r) omu__buffer_remainingregion((b), (r))
#define omu_buffer_activeregion(b, r) omu__buffer_activeregion((b), (r))
#define omu_buffer_add(b, n) omu__buffer_add((b), (n))
#define omu_buffer_subtract(b, n) omu__buffer_subtract((b), (n))
#define omu_buffer_clear(b) omu__buffer_clear((b))
#define omu_buffer_setactive(b, n) omu__buffer_setactive((b), (n))
#define omu_buffer_first(b) omu__buffer_first((b))
#define omu_buffer_forward(b, n) omu__buffer_forward((b), (n))
#define omu_buffer_back(b, n) omu__buffer_back((b), (n))
#define omu_buffer_putuint8(b, v) omu__buffer_putuint8((b), (v))
#define omu_buffer_putuint16(b, v) omu__buffer_putuint16((b), (v))
#define omu_buffer_putuint24(b, v) omu__buffer_putuint24((b), (v))
#define omu_buffer_putuint32(b, v) omu__buffer_putuint32((b), (v))
#define omu_buffer_putuint48(b, v) omu__buffer_putuint48((b), (v))
#define omu_buffer_putmem(b, p, n) omu__buffer_putmem((b), (p), (n))
#define omu_buffer_putstr(b, s) omu__buffer_putstr((b), (s))

// Pointers to the byte at an offset, and sizes of the parts.
#define omu_buffer_base(b) (static_cast<unsigned char *>((b)->base))
#define omu_buffer_current(b) (omu_buffer_base(b) + (b)->current)
#define omu_buffer_used(b) (omu_buffer_base(b) + (b)->used)
#define omu_buffer_usedlength(b) ((b)->used)
#define omu_buffer_availablelength(b) ((b)->length - (b)->used)
#define omu_buffer_remaininglength(b) ((b)->used - (b)->current)
#define omu_buffer_consumedlength(b) ((b)->current)
