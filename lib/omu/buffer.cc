// Buffers: the operations that are not inline in the header, namely
// moves, checked region copies, buffers owned by a memory context, and the
// counts of buffer lists.
#include <omu/buffer.h>

#include <cstring>
#include <new>

// Moves, fills, allocates and measures buffers whose read and write positions are offsets from
// base. Because of that, storage can be changed or shifted by copying bytes and adjusting a few
// fields. Allocated buffers share one block with their data and remember the memory context that
// takes the block back.
void omu_buffer_reinit(omu_buffer_t *b, void *base, uint32_t length) {
    // The buffer may be mid-construction elsewhere; only its fields matter.
    REQUIRE(b->length <= length);
    REQUIRE(base != 0);
    // The whole old length is copied, not just the used part, and memmove allows the two areas to
    // overlap. The old storage is not released here.
    if (b->length > 0) memmove(base, b->base, b->length);
    b->base = base;
    b->length = length;
}

// Drops the bytes already read and slides the rest to the front. With current 4, active 7 and used
// 10, the result is current 0, active 3 and used 6.
void omu_buffer_compact(omu_buffer_t *b) {
    REQUIRE(OMU_BUFFER_VALID(b));
    uint32_t remaining = b->used - b->current;
    if (remaining > 0) memmove(b->base, omu_buffer_current(b), remaining);
    // Must come before current is cleared; an active mark at or behind current becomes 0.
    b->active = b->active > b->current ? b->active - b->current : 0;
    b->current = 0;
    b->used = remaining;
}

omu_result_t omu_buffer_copyregion(omu_buffer_t *b, const omu_region_t *r) {
    REQUIRE(OMU_BUFFER_VALID(b));
    REQUIRE(r != 0);
    // Subtracting on the buffer's side avoids the wrap-around that used + r->length could have. On
    // no space the buffer is unchanged.
    if (r->length > b->length - b->used) return OMU_R_NOSPACE;
    if (r->length > 0) memcpy(omu_buffer_used(b), r->base, r->length);
    b->used += r->length;
    return OMU_R_SUCCESS;
}

// The block is the buffer structure followed directly by its data bytes.
static size_t blocksize(size_t length) {
    return sizeof(omu_buffer_t) + length;
}

omu_result_t omu_buffer_allocate(omu_mem_t *mctx, omu_buffer_t **dynbuffer, unsigned int length) {
    REQUIRE(dynbuffer != 0);
    REQUIRE(*dynbuffer == 0);
    void *block = omu_mem_get(mctx, blocksize(length));
    if (block == nullptr) return OMU_R_NOMEMORY;
    omu_buffer_t *b = new (block) omu_buffer_t;
    // b + 1 is the first byte after the structure, where the data area starts.
    omu__buffer_init(b, reinterpret_cast<unsigned char *>(b + 1), length);
    b->mctx = mctx;
    *dynbuffer = b;
    return OMU_R_SUCCESS;
}

void omu_buffer_free(omu_buffer_t **dynbuffer) {
    REQUIRE(dynbuffer != 0);
    REQUIRE(OMU_BUFFER_VALID(*dynbuffer));
    REQUIRE((*dynbuffer)->mctx != 0);
    omu_buffer_t *b = *dynbuffer;
    *dynbuffer = nullptr;
    omu_mem_t *mctx = b->mctx;
    // Context and size are read before the buffer is invalidated. The size matches the block only
    // if length is still the one given at allocation.
    size_t size = blocksize(b->length);
    b->mctx = nullptr;
    omu__buffer_invalidate(b);
    omu_mem_put(mctx, b, size);
}

unsigned int omu_bufferlist_usedcount(omu_bufferlist_t *bl) {
    REQUIRE(bl != 0);
    uint32_t n = 0;
    for (omu_buffer_t *b = bl->head; b != nullptr; b = b->link.next) {
        REQUIRE(OMU_BUFFER_VALID(b));
        n += b->used;
    }
    return n;
}

// Adds up the free tail of each buffer; an empty list gives 0.
unsigned int omu_bufferlist_availablecount(omu_bufferlist_t *bl) {
    REQUIRE(bl != 0);
    uint32_t n = 0;
    for (omu_buffer_t *b = bl->head; b != nullptr; b = b->link.next) {
        REQUIRE(OMU_BUFFER_VALID(b));
        n += b->length - b->used;
    }
    return n;
}

// Orders by unsigned bytes, then by length, so a prefix sorts first: "ab" before "abc". The result
// is exactly -1, 0 or 1.
int omu_region_compare(omu_region_t *r1, omu_region_t *r2) {
    REQUIRE(r1 != 0);
    REQUIRE(r2 != 0);
    uint32_t l = OMU_MIN(r1->length, r2->length);
    int result = l > 0 ? memcmp(r1->base, r2->base, l) : 0;
    if (result != 0) return result < 0 ? -1 : 1;
    if (r1->length == r2->length) return 0;
    return r1->length < r2->length ? -1 : 1;
}
