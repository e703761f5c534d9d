// Buffers and regions: offsets through every operation, big-endian wire
// bytes, the one reported overflow, context-owned buffers, buffer lists,
// region order, and the assertion texts of broken preconditions.
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/region.h>

#include <cstring>
#include <vector>

namespace {

// Drives the buffer and region operations over small arrays and checks what each one does to the
// offsets used, current and active. Many tests start from Filled, whose length 16, used 10,
// current 4 and active 9 give every region a different extent. Current never passes used, while
// active may fall behind current, and several tests turn on that. Tests that need allocated
// buffers run in the BufferMem fixture, which gives each its own memory context. The death tests
// match the text of the failed check, so rewording a REQUIRE condition in the library breaks them.
struct Offsets {
    uint32_t used, current, active;
};

// Compares all three offsets, so a test also notices an operation that moves an offset it should
// have left alone.
void expect_offsets(const omu_buffer_t &b, Offsets o) {
    EXPECT_EQ(b.used, o.used);
    EXPECT_EQ(b.current, o.current);
    EXPECT_EQ(b.active, o.active);
}

// A buffer over 10 bytes 0..9 with 4 read and the active part 5 (active 9).
struct Filled {
    unsigned char mem[16];
    // Points into mem of the same object, so a Filled must not be copied: the copy's base would
    // still refer to the first object's array.
    omu_buffer_t b;
    Filled() {
        omu__buffer_init(&b, mem, sizeof(mem));
        // Each byte's value equals its offset, which shows where a byte came from after it has
        // been moved.
        for (uint8_t i = 0; i < 10; i++) omu__buffer_putuint8(&b, i);
        omu__buffer_forward(&b, 4);
        // The count is taken from current, not from the start: 4 + 5 puts active at 9.
        omu__buffer_setactive(&b, 5);
    }
};

TEST(Buffer, InitSetsEverything) {
    unsigned char mem[8];
    omu_buffer_t b;
    // A non-zero fill makes any field that init forgets show up in the checks below.
    memset(&b, 0xA5, sizeof(b));
    omu__buffer_init(&b, mem, sizeof(mem));
    EXPECT_EQ(b.magic, 0x42756621u);
    EXPECT_EQ(b.base, mem);
    EXPECT_EQ(b.length, 8u);
    expect_offsets(b, {0, 0, 0});
    EXPECT_FALSE(OMU_LINK_LINKED(&b, link));
    EXPECT_EQ(b.link.next, OMU_LINK_UNLINKED(omu_buffer_t));
    // A null mctx marks memory that belongs to the caller; omu_buffer_free refuses such a buffer,
    // as BrokenPreconditions shows.
    EXPECT_EQ(b.mctx, nullptr);

    omu__buffer_invalidate(&b);
    EXPECT_EQ(b.magic, 0u);
    EXPECT_EQ(b.base, nullptr);
    EXPECT_EQ(b.length, 0u);
}

// The regions fit together: used 10 and available 6 make the whole 16, and consumed 4 and
// remaining 6 make the used 10.
TEST(Buffer, RegionsOfTheTable) {
    Filled f;
    omu_region_t r;
    struct {
        void (*fn)(omu_buffer_t *, omu_region_t *);
        uint32_t offset, length;
        const char *name;
    } cases[] = {
        {omu__buffer_region, 0, 16, "whole"},
        {omu__buffer_usedregion, 0, 10, "used"},
        {omu__buffer_availableregion, 10, 6, "available"},
        {omu__buffer_consumedregion, 0, 4, "consumed"},
        {omu__buffer_remainingregion, 4, 6, "remaining"},
        {omu__buffer_activeregion, 4, 5, "active"},
    };
    for (auto &c : cases) {
        c.fn(&f.b, &r);
        EXPECT_EQ(r.base, f.mem + c.offset) << c.name;
        EXPECT_EQ(r.length, c.length) << c.name;
    }
    // No active part when current has reached active.
    omu__buffer_forward(&f.b, 5);
    // Current is now 4 + 5 = 9, equal to active. The result is a null base, not an empty region at
    // mem + 9.
    omu__buffer_activeregion(&f.b, &r);
    EXPECT_EQ(r.base, nullptr);
    EXPECT_EQ(r.length, 0u);
}

TEST(Buffer, NullBufferHasEmptyRegions) {
    omu_buffer_t b;
    omu__buffer_initnull(&b);
    omu_region_t r;
    omu__buffer_usedregion(&b, &r);
    EXPECT_EQ(r.length, 0u);
    omu__buffer_availableregion(&b, &r);
    EXPECT_EQ(r.length, 0u);
    omu__buffer_remainingregion(&b, &r);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(b.base, nullptr);
}

// Taking 3 off used 10 leaves 7, so active 9 comes down to 7 and current 4 stays. Taking 5 more
// leaves 2, which now pulls both down. Without this, current could end up beyond used.
TEST(Buffer, SubtractPullsCurrentAndActiveDown) {
    Filled f;
    omu__buffer_subtract(&f.b, 3);
    expect_offsets(f.b, {7, 4, 7});
    omu__buffer_subtract(&f.b, 5);
    expect_offsets(f.b, {2, 2, 2});
}

TEST(Buffer, OffsetMoves) {
    Filled f;
    omu__buffer_back(&f.b, 4);
    expect_offsets(f.b, {10, 0, 9});
    // Ten is the furthest current may go, since it may equal used. Active stays at 9, now behind
    // current.
    omu__buffer_forward(&f.b, 10);
    expect_offsets(f.b, {10, 10, 9});
    omu__buffer_first(&f.b);
    expect_offsets(f.b, {10, 0, 9});
    // Add only raises used, here to the full length of 16; it takes no data, so the bytes must be
    // put there by other means.
    omu__buffer_add(&f.b, 6);
    expect_offsets(f.b, {16, 0, 9});
    omu__buffer_clear(&f.b);
    expect_offsets(f.b, {0, 0, 0});
}

TEST(Buffer, CompactMovesRemainingToStart) {
    Filled f;
    omu_buffer_compact(&f.b);
    // Everything shifts down by the old current of 4: used 10 becomes 6 and active 9 becomes 5.
    // The move from bytes 4..9 to 0..5 overlaps itself, so the contents are checked as well.
    expect_offsets(f.b, {6, 0, 5});
    const unsigned char want[] = {4, 5, 6, 7, 8, 9};
    EXPECT_EQ(memcmp(f.mem, want, sizeof(want)), 0);

    Filled g;
    omu__buffer_back(&g.b, 4);
    omu__buffer_setactive(&g.b, 3);  // active 3
    omu__buffer_forward(&g.b, 4);    // current 4: active is not beyond it
    omu_buffer_compact(&g.b);
    // Active 3 minus current 4 would wrap round as an unsigned number, so compact has to set it to
    // 0 in this case.
    expect_offsets(g.b, {6, 0, 0});
}

TEST(Buffer, PutsAreBigEndian) {
    unsigned char mem[32];
    omu_buffer_t b;
    omu__buffer_init(&b, mem, sizeof(mem));
    omu__buffer_putuint8(&b, 0xFE);
    omu__buffer_putuint16(&b, 0x1234);
    // The value is wider than the field: the top byte 0x11 is dropped and 22 33 44 is written. The
    // 48-bit put below drops 0x0123 in the same way.
    omu__buffer_putuint24(&b, 0x11223344);
    omu__buffer_putuint32(&b, 0xDEADBEEF);
    omu__buffer_putuint48(&b, 0x0123456789ABCDEFull);
    omu__buffer_putmem(&b, reinterpret_cast<const unsigned char *>("xy"), 2);
    omu__buffer_putstr(&b, "abc");
    const unsigned char want[] = {0xFE, 0x12, 0x34, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0x45,
                                  0x67, 0x89, 0xAB, 0xCD, 0xEF, 'x',  'y',  'a',  'b',  'c'};
    ASSERT_EQ(b.used, sizeof(want));
    EXPECT_EQ(memcmp(mem, want, sizeof(want)), 0);

    EXPECT_EQ(omu_buffer_getuint8(&b), 0xFE);
    EXPECT_EQ(omu_buffer_getuint16(&b), 0x1234);
    // Steps over the three bytes of the 24-bit value, so that the next read starts at offset 6.
    omu__buffer_forward(&b, 3);
    EXPECT_EQ(omu_buffer_getuint32(&b), 0xDEADBEEFu);
    EXPECT_EQ(omu_buffer_getuint48(&b), 0x0000456789ABCDEFull);
    EXPECT_EQ(b.current, 16u);
}

TEST(Buffer, GetsWorkAtOddOffsets) {
    unsigned char mem[8] = {0, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    omu_buffer_t b;
    omu__buffer_init(&b, mem, sizeof(mem));
    // Declares the array's bytes as used; the gets check their width against used minus current
    // and would fail on an empty buffer.
    omu__buffer_add(&b, 8);
    omu__buffer_forward(&b, 1);
    EXPECT_EQ(omu_buffer_getuint16(&b), 0x8001);
    EXPECT_EQ(omu_buffer_getuint32(&b), 0xFFFFFFFFu);
}

TEST(Buffer, PutstrFillsExactlyWithoutTerminator) {
    unsigned char mem[4] = {'.', '.', '.', '.'};
    omu_buffer_t b;
    // The buffer is given 3 of the 4 bytes, which leaves mem[3] as a guard that a written
    // terminator would overwrite.
    omu__buffer_init(&b, mem, 3);
    omu__buffer_putstr(&b, "abc");
    EXPECT_EQ(b.used, 3u);
    EXPECT_EQ(mem[3], '.');
}

TEST(Buffer, CopyregionReportsNoSpace) {
    unsigned char mem[8];
    unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    omu_buffer_t b;
    omu__buffer_init(&b, mem, sizeof(mem));
    omu__buffer_add(&b, 3);
    omu_region_t r = {src, 6};  // one more than the 5 available
    // Lack of room is an ordinary result here, not a failed assertion as with the puts, and
    // nothing is added to used.
    EXPECT_EQ(omu_buffer_copyregion(&b, &r), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 3u);
    r.length = 5;
    EXPECT_EQ(omu_buffer_copyregion(&b, &r), OMU_R_SUCCESS);
    EXPECT_EQ(b.used, 8u);
    EXPECT_EQ(memcmp(mem + 3, src, 5), 0);
    r.length = 0;
    // The buffer is full by now, but an empty region still fits.
    EXPECT_EQ(omu_buffer_copyregion(&b, &r), OMU_R_SUCCESS);
}

TEST(Buffer, ReinitMovesContentsAndKeepsOffsets) {
    unsigned char small[4], large[8];
    omu_buffer_t b;
    omu__buffer_init(&b, small, sizeof(small));
    omu__buffer_putuint32(&b, 0x01020304);
    omu__buffer_forward(&b, 1);
    omu_buffer_reinit(&b, large, sizeof(large));
    EXPECT_EQ(b.base, large);
    EXPECT_EQ(b.length, 8u);
    expect_offsets(b, {4, 1, 0});
    // Reads the second byte through the new base, which shows that the contents were copied and
    // that current kept its place.
    EXPECT_EQ(omu_buffer_getuint8(&b), 2);
}

// Makes a fresh context for each test and destroys it afterwards. Tests free their own buffers
// before they end, ahead of TearDown.
class BufferMem : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override { omu_mem_destroy(&mctx); }
    omu_mem_t *mctx = nullptr;
};

TEST_F(BufferMem, AllocateAndFree) {
    omu_buffer_t *b = nullptr;
    ASSERT_EQ(omu_buffer_allocate(mctx, &b, 100), OMU_R_SUCCESS);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(OMU_BUFFER_VALID(b));
    EXPECT_EQ(b->mctx, mctx);
    EXPECT_EQ(b->length, 100u);
    // Header and data share one allocation, with the data directly behind the header.
    EXPECT_EQ(b->base, reinterpret_cast<unsigned char *>(b + 1));
    for (int i = 0; i < 100; i++) omu__buffer_putuint8(b, static_cast<uint8_t>(i));
    EXPECT_GE(omu_mem_inuse(mctx), sizeof(omu_buffer_t) + 100);
    omu_buffer_free(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(BufferMem, ListCounts) {
    omu_bufferlist_t bl;
    OMU_LIST_INIT(bl);
    EXPECT_EQ(omu_bufferlist_usedcount(&bl), 0u);
    EXPECT_EQ(omu_bufferlist_availablecount(&bl), 0u);

    omu_buffer_t *b1 = nullptr, *b2 = nullptr;
    ASSERT_EQ(omu_buffer_allocate(mctx, &b1, 10), OMU_R_SUCCESS);
    ASSERT_EQ(omu_buffer_allocate(mctx, &b2, 20), OMU_R_SUCCESS);
    omu__buffer_add(b1, 4);
    omu__buffer_add(b2, 15);
    OMU_LIST_APPEND(bl, b1, link);
    OMU_LIST_APPEND(bl, b2, link);
    // Used is 4 + 15 = 19, and available is (10 - 4) + (20 - 15) = 11.
    EXPECT_EQ(omu_bufferlist_usedcount(&bl), 19u);
    EXPECT_EQ(omu_bufferlist_availablecount(&bl), 11u);
    // Buffers leave the list before they are freed; the list would otherwise hold pointers to
    // released memory.
    OMU_LIST_UNLINK(bl, b1, link);
    OMU_LIST_UNLINK(bl, b2, link);
    omu_buffer_free(&b1);
    omu_buffer_free(&b2);
}

// The first differing byte decides, so 62 sorts after 61 62 63 although it is shorter. Only when
// one region is a prefix of the other does length count, the shorter coming first.
TEST(Region, Compare) {
    unsigned char ab[] = {0x61, 0x62}, abc[] = {0x61, 0x62, 0x63}, b[] = {0x62};
    unsigned char hi[] = {0xFF}, lo[] = {0x01};
    struct {
        omu_region_t r1, r2;
        int want;
    } cases[] = {
        {{ab, 2}, {abc, 3}, -1}, {{abc, 3}, {ab, 2}, 1},  {{nullptr, 0}, {nullptr, 0}, 0},
        {{b, 1}, {abc, 3}, 1},   {{abc, 3}, {abc, 3}, 0}, {{hi, 1}, {lo, 1}, 1},  // unsigned
        {{lo, 1}, {hi, 1}, -1},
    };
    for (auto &c : cases) EXPECT_EQ(omu_region_compare(&c.r1, &c.r2), c.want);
}

TEST(BufferDeathTest, BrokenPreconditions) {
    unsigned char mem[16];
    omu_buffer_t b;
    omu__buffer_init(&b, mem, sizeof(mem));
    EXPECT_DEATH(omu__buffer_init(nullptr, mem, 1), "REQUIRE\\(b != 0\\) failed");

    omu_buffer_t null;
    omu__buffer_initnull(&null);
    EXPECT_DEATH(omu__buffer_putuint8(&null, 1), "REQUIRE\\(b->used \\+ 1 <= b->length\\)");

    omu_buffer_t three;
    omu__buffer_init(&three, mem, 2);
    EXPECT_DEATH(omu__buffer_putstr(&three, "abc"),
                 "REQUIRE\\(l <= \\(\\(b\\)->length - \\(b\\)->used\\)\\) failed");

    // Each death statement runs in a child process, so f is still at used 10, current 4, active 9
    // for every line below.
    Filled f;
    EXPECT_DEATH(omu__buffer_subtract(&f.b, 11), "REQUIRE\\(b->used >= n\\) failed");
    EXPECT_DEATH(omu__buffer_forward(&f.b, 7), "REQUIRE\\(b->current \\+ n <= b->used\\)");
    EXPECT_DEATH(omu__buffer_back(&f.b, 5), "REQUIRE\\(n <= b->current\\) failed");
    EXPECT_DEATH(omu__buffer_setactive(&f.b, 7), "REQUIRE\\(b->current \\+ n <= b->used\\)");
    // One step forward leaves 10 - 5 = 5 bytes for a 6-byte read. The outer parentheses keep the
    // comma expression a single macro argument.
    EXPECT_DEATH((omu__buffer_forward(&f.b, 1), (void)omu_buffer_getuint48(&f.b)),
                 "REQUIRE\\(b->used - b->current >= 6\\)");
    // Each read one byte short of its width (6 bytes remain to be read).
    EXPECT_DEATH((omu__buffer_forward(&f.b, 6), (void)omu_buffer_getuint8(&f.b)),
                 "REQUIRE\\(b->used - b->current >= 1\\) failed");
    EXPECT_DEATH((omu__buffer_forward(&f.b, 5), (void)omu_buffer_getuint16(&f.b)),
                 "REQUIRE\\(b->used - b->current >= 2\\) failed");
    EXPECT_DEATH((omu__buffer_forward(&f.b, 3), (void)omu_buffer_getuint32(&f.b)),
                 "REQUIRE\\(b->used - b->current >= 4\\) failed");
    EXPECT_DEATH(omu__buffer_add(&f.b, 7), "REQUIRE\\(b->used \\+ n <= b->length\\)");
    // A count near 2^32 must not wrap round the room check.
    EXPECT_DEATH(omu__buffer_add(&f.b, 0xFFFFFFFFu), "REQUIRE\\(b->used \\+ n <= b->length\\)");
    // Opaque to the optimiser, which would otherwise warn about the copy
    // that the failed check never reaches.
    volatile unsigned int huge = 0xFFFFFFF8u;
    EXPECT_DEATH(omu__buffer_putmem(&f.b, mem, huge),
                 "REQUIRE\\(b->used \\+ length <= b->length\\)");
    // In 32 bits 4 + 0xFFFFFFFF wraps to 3, which would pass a check made on the wrapped sum.
    EXPECT_DEATH(omu__buffer_forward(&f.b, 0xFFFFFFFFu), "b->current \\+ n <= b->used");

    unsigned char small[8];
    EXPECT_DEATH(omu_buffer_reinit(&b, small, 8), "REQUIRE\\(b->length <= length\\) failed");

    omu_buffer_t *caller = &b;
    EXPECT_DEATH(omu_buffer_free(&caller), "REQUIRE\\(\\(\\*dynbuffer\\)->mctx != 0\\) failed");

    omu_buffer_t linked;
    omu__buffer_init(&linked, mem, 1);
    omu_bufferlist_t bl;
    OMU_LIST_INIT(bl);
    OMU_LIST_APPEND(bl, &linked, link);
    EXPECT_DEATH(omu__buffer_invalidate(&linked),
                 "REQUIRE\\(!\\(\\(void \\*\\)\\(\\(b\\)->link.prev\\) != \\(void "
                 "\\*\\)\\(-1\\)\\)\\) failed");
    omu_buffer_t bad;
    // A zeroed buffer has magic 0, the same value omu__buffer_invalidate leaves behind.
    memset(&bad, 0, sizeof(bad));
    EXPECT_DEATH(omu__buffer_clear(&bad), "REQUIRE\\(OMU_BUFFER_VALID\\(b\\)\\) failed");
}

}  // namespace
