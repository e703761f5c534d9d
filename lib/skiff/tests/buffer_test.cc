// The lightweight-resolver buffer and packet header: offsets, big-endian
// bytes, the header table's accept and refuse cases, and the check that
// stops the program on a broken bound in every build type.
#include <gtest/gtest.h>
#include <skiff/buffer.h>
#include <skiff/packet.h>

#include <cstring>
#include <vector>

#include "testutil.h"

namespace {

TEST(SkiffBuffer, InitAddSubtractAndOffsets) {
    unsigned char mem[16];
    skiff_buffer_t b;
    // Filled with a nonzero pattern so that the zero offsets checked below must come from
    // skiff_buffer_init and not from memory that happened to be clear.
    memset(&b, 0x5a, sizeof(b));
    skiff_buffer_init(&b, mem, sizeof(mem));
    EXPECT_EQ(b.magic, 0x4275663Fu);
    EXPECT_EQ(b.base, mem);
    EXPECT_EQ(b.length, 16u);
    EXPECT_EQ(b.used, 0u);
    EXPECT_EQ(b.current, 0u);
    EXPECT_EQ(b.active, 0u);

    skiff_buffer_add(&b, 10);
    skiff_buffer_forward(&b, 8);
    // Set by hand above current, so that the later subtract has two different offsets to pull
    // down.
    b.active = 9;
    skiff_buffer_back(&b, 2);
    // Forward 8 and back 2.
    EXPECT_EQ(b.current, 6u);
    // Subtracting below current pulls current and active down to used.
    skiff_buffer_subtract(&b, 6);
    // 10 - 6 leaves 4 bytes used. Current was 6 and active 9, both past the new end, so both drop
    // to 4.
    EXPECT_EQ(b.used, 4u);
    EXPECT_EQ(b.current, 4u);
    EXPECT_EQ(b.active, 4u);
    skiff_buffer_first(&b);
    EXPECT_EQ(b.current, 0u);
    skiff_buffer_clear(&b);
    EXPECT_EQ(b.used + b.current + b.active, 0u);

    skiff_buffer_invalidate(&b);
    EXPECT_EQ(b.magic, 0u);
    EXPECT_EQ(b.base, nullptr);
    EXPECT_EQ(b.length, 0u);
}

TEST(SkiffBuffer, BigEndianGetAndPut) {
    unsigned char mem[16];
    skiff_buffer_t b;
    skiff_buffer_init(&b, mem, sizeof(mem));
    // 258 is 0x00000102, whose last two bytes differ, so a swapped byte order would show.
    skiff_buffer_putuint32(&b, 258);
    skiff_buffer_putuint16(&b, 0x1234);
    skiff_buffer_putuint8(&b, 0xfe);
    const unsigned char raw[] = {0xde, 0xad};
    skiff_buffer_putmem(&b, raw, 2);
    const unsigned char want[] = {0, 0, 1, 2, 0x12, 0x34, 0xfe, 0xde, 0xad};
    // 4 + 2 + 1 + 2 = 9 bytes. An assertion, because the comparison and the reads below rely on
    // that many having been written.
    ASSERT_EQ(b.used, sizeof(want));
    EXPECT_EQ(memcmp(mem, want, sizeof(want)), 0);

    // The gets start from the first byte although the puts moved `used` to 9: reading advances
    // `current`, a separate offset.
    EXPECT_EQ(skiff_buffer_getuint32(&b), 258u);
    EXPECT_EQ(skiff_buffer_getuint16(&b), 0x1234u);
    EXPECT_EQ(skiff_buffer_getuint8(&b), 0xfeu);
    unsigned char out[2];
    skiff_buffer_getmem(&b, out, 2);
    EXPECT_EQ(memcmp(out, raw, 2), 0);
    EXPECT_EQ(b.current, b.used);
}

// Every bound is checked in every build, with the condition in the report.
TEST(SkiffBufferDeathTest, BrokenBoundsStopTheProgram) {
    // In this style googletest runs the test binary again for each death assertion, and that child
    // process runs the test up to the statement under test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char mem[4] = {0x12, 0x34, 0, 0};
    skiff_buffer_t b;
    skiff_buffer_init(&b, mem, sizeof(mem));
    // Five bytes into a four-byte buffer. The statement runs in the child process, so `b` is
    // unchanged here.
    EXPECT_DEATH(skiff_buffer_add(&b, 5), "check failed: n <= b->length - b->used");
    skiff_buffer_add(&b, 2);
    // Two bytes are used and this read needs four. The pattern leaves the line number open, so
    // edits to the buffer's source do not break it.
    EXPECT_DEATH(skiff_buffer_getuint32(&b), "buffer.cc:[0-9]+: check failed");
    EXPECT_DEATH(skiff_buffer_forward(&b, 3), "check failed");
    // Current is still 0, so there is nothing to step back over.
    EXPECT_DEATH(skiff_buffer_back(&b, 1), "check failed: n <= b->current");
    EXPECT_DEATH(skiff_buffer_subtract(&b, 3), "check failed");
    // Two of the four bytes are free and this put needs all four.
    EXPECT_DEATH(skiff_buffer_putuint32(&b, 1), "check failed");
    // Shows that the failed calls above did not move this process's buffer: the first two bytes
    // are still unread.
    EXPECT_EQ(skiff_buffer_getuint16(&b), 0x1234u);

    skiff_buffer_invalidate(&b);
    EXPECT_DEATH(skiff_buffer_getuint8(&b), "VALID_BUFFER");
    EXPECT_DEATH(skiff_buffer_putuint8(&b, 1), "VALID_BUFFER");
    EXPECT_DEATH(skiff_buffer_clear(&b), "VALID_BUFFER");
    EXPECT_DEATH(skiff_buffer_first(&b), "VALID_BUFFER");
    // Even a second invalidate is refused, so a buffer must be invalidated once per init.
    EXPECT_DEATH(skiff_buffer_invalidate(&b), "VALID_BUFFER");
}

TEST(SkiffHeader, RendersTheFixedLayout) {
    // Field values differ from one another, so two fields written in the wrong order would change
    // the bytes. 16384 is 0x4000, seen as 00 00 40 00 in the expected array.
    skiff_skiffpacket_t pkt = {0x11223344, 0x5566, 0x7788, 0x99aabbcc, 0x00010003,
                               0x0000000c, 16384,  0xa1a2, 0xb1b2};
    unsigned char mem[28];
    skiff_buffer_t b;
    skiff_buffer_init(&b, mem, sizeof(mem));
    ASSERT_EQ(skiff_skiffpacket_renderheader(&b, &pkt), SKIFF_R_SUCCESS);
    const unsigned char want[28] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                    0xbb, 0xcc, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0c,
                                    0x00, 0x00, 0x40, 0x00, 0xa1, 0xa2, 0xb1, 0xb2};
    EXPECT_EQ(memcmp(mem, want, 28), 0);

    // 27 bytes free: refused, nothing written.
    unsigned char small[27];
    skiff_buffer_init(&b, small, sizeof(small));
    EXPECT_EQ(skiff_skiffpacket_renderheader(&b, &pkt), SKIFF_R_UNEXPECTEDEND);
    EXPECT_EQ(b.used, 0u);
}

TEST(SkiffHeader, ParseTable) {
    struct Case {
        const char *what;
        size_t present;       // bytes in the buffer
        uint32_t length;      // the header's length field
        skiff_result_t want;  // result
        uint32_t consumed;    // bytes read
    } cases[] = {
        {"exactly 28 bytes", 28, 28, SKIFF_R_SUCCESS, 28},
        {"27 bytes", 27, 27, SKIFF_R_UNEXPECTEDEND, 0},
        {"length beyond the bytes present", 40, 41, SKIFF_R_UNEXPECTEDEND, 4},
        {"length short of the bytes present", 40, 28, SKIFF_R_SUCCESS, 28},
        {"length below a header", 30, 3, SKIFF_R_SUCCESS, 28},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> v = headerbytes(SKIFF_OPCODE_NOOP, true);
        // Cuts the 28-byte header short or pads it with filler, depending on the row. The length
        // field is then overwritten in big-endian order, whatever the helper had put there.
        v.resize(c.present, 0xee);
        v[0] = static_cast<unsigned char>(c.length >> 24);
        v[1] = static_cast<unsigned char>(c.length >> 16);
        v[2] = static_cast<unsigned char>(c.length >> 8);
        v[3] = static_cast<unsigned char>(c.length);
        skiff_buffer_t b = over(v);
        skiff_skiffpacket_t pkt;
        EXPECT_EQ(skiff_skiffpacket_parseheader(&b, &pkt), c.want);
        // Tells the two refusals apart: too few bytes for a header consumes nothing, while a
        // length past the bytes present is found after its four bytes are read.
        EXPECT_EQ(b.current, c.consumed);
        // With nothing consumed, `pkt` was not written and holds no value to compare. With four or
        // more, the length is set even in the row that is refused.
        if (c.consumed >= 4) {
            EXPECT_EQ(pkt.length, c.length);
        }
    }
}

TEST(SkiffHeader, AnyVersionAndFlagsAreReturnedAsTheyCame) {
    std::vector<unsigned char> v;
    // Matches the 28 bytes put together here. A larger value would be refused before the fields of
    // interest were read.
    put32(v, 28);
    put16(v, 5);
    put16(v, 0xfff3);
    put32(v, 0xdeadbeef);
    put32(v, 0x12345678);
    put32(v, 99);
    put32(v, 7);
    put16(v, 3);
    put16(v, 4);
    skiff_buffer_t b = over(v);
    skiff_skiffpacket_t pkt;
    ASSERT_EQ(skiff_skiffpacket_parseheader(&b, &pkt), SKIFF_R_SUCCESS);
    EXPECT_EQ(pkt.version, 5u);
    EXPECT_EQ(pkt.pktflags, 0xfff3u);
    EXPECT_EQ(pkt.serial, 0xdeadbeefu);
    EXPECT_EQ(pkt.opcode, 0x12345678u);
    EXPECT_EQ(pkt.result, 99u);
    EXPECT_EQ(pkt.recvlength, 7u);
    EXPECT_EQ(pkt.authtype, 3u);
    EXPECT_EQ(pkt.authlength, 4u);
}

}  // namespace
