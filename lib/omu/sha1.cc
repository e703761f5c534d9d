// SHA-1 (FIPS 180-2): the straight-line block function over a sixteen-word
// rolling workspace, the streaming update and the final padding.
#include <omu/assertions.h>
#include <omu/sha1.h>

#include <cstring>

#include "digest_p.h"

using namespace omu_digest;

namespace {

// The rolling message schedule in the sixteen-word workspace: blk0 loads a
// big-endian message word, blk computes a later schedule word in place.
#define blk0(i) (block[i] = load_be32(buffer + 4 * (i)))
// The indices are i-3, i-8, i-14 and i-16 modulo 16. For i = 16 they are 13, 8, 2 and 0, and the
// result replaces word 0, which no later step needs in its old form. The argument is expanded
// several times, so it must have no side effects.
#define blk(i)                                                                                   \
    (block[(i)&15] = rotl32(                                                                     \
         block[((i) + 13) & 15] ^ block[((i) + 8) & 15] ^ block[((i) + 2) & 15] ^ block[(i)&15], \
         1))

// clang-format off
// The four round kinds; each step rotates the roles of v..z by naming.
#define R0(v, w, x, y, z, i)                                                       \
    z += ((w & (x ^ y)) ^ y) + blk0(i) + 0x5a827999u + rotl32(v, 5); w = rotl32(w, 30);
// Same function and constant as R0; only the source of the word changes, because from step 16 on
// the schedule is computed instead of loaded.
#define R1(v, w, x, y, z, i)                                                       \
    z += ((w & (x ^ y)) ^ y) + blk(i) + 0x5a827999u + rotl32(v, 5); w = rotl32(w, 30);
// Parity: a result bit is 1 when an odd number of the three input bits is 1.
#define R2(v, w, x, y, z, i)                                                       \
    z += (w ^ x ^ y) + blk(i) + 0x6ed9eba1u + rotl32(v, 5); w = rotl32(w, 30);
// Majority: a result bit takes the value that at least two of the three inputs share.
#define R3(v, w, x, y, z, i)                                                       \
    z += (((w | x) & y) | (w & x)) + blk(i) + 0x8f1bbcdcu + rotl32(v, 5); w = rotl32(w, 30);
// Parity again, as in R2, but with its own constant.
#define R4(v, w, x, y, z, i)                                                       \
    z += (w ^ x ^ y) + blk(i) + 0xca62c1d6u + rotl32(v, 5); w = rotl32(w, 30);

// Compresses one 64-byte block of message bytes (any alignment) into state.
void transform(uint32_t state[5], const unsigned char buffer[64]) {
    // A separate workspace, so the schedule never overwrites the caller's data.
    uint32_t block[16];
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];

    // The steps must run in order, as each uses words and variables changed by those before it.
    // The names shift one place per step and repeat after five, so after 80 steps a to e are back
    // in their own roles for the additions below.
    R0(a, b, c, d, e, 0) R0(e, a, b, c, d, 1) R0(d, e, a, b, c, 2) R0(c, d, e, a, b, 3)
    R0(b, c, d, e, a, 4) R0(a, b, c, d, e, 5) R0(e, a, b, c, d, 6) R0(d, e, a, b, c, 7)
    R0(c, d, e, a, b, 8) R0(b, c, d, e, a, 9) R0(a, b, c, d, e, 10) R0(e, a, b, c, d, 11)
    R0(d, e, a, b, c, 12) R0(c, d, e, a, b, 13) R0(b, c, d, e, a, 14) R0(a, b, c, d, e, 15)
    R1(e, a, b, c, d, 16) R1(d, e, a, b, c, 17) R1(c, d, e, a, b, 18) R1(b, c, d, e, a, 19)

    R2(a, b, c, d, e, 20) R2(e, a, b, c, d, 21) R2(d, e, a, b, c, 22) R2(c, d, e, a, b, 23)
    R2(b, c, d, e, a, 24) R2(a, b, c, d, e, 25) R2(e, a, b, c, d, 26) R2(d, e, a, b, c, 27)
    R2(c, d, e, a, b, 28) R2(b, c, d, e, a, 29) R2(a, b, c, d, e, 30) R2(e, a, b, c, d, 31)
    R2(d, e, a, b, c, 32) R2(c, d, e, a, b, 33) R2(b, c, d, e, a, 34) R2(a, b, c, d, e, 35)
    R2(e, a, b, c, d, 36) R2(d, e, a, b, c, 37) R2(c, d, e, a, b, 38) R2(b, c, d, e, a, 39)

    R3(a, b, c, d, e, 40) R3(e, a, b, c, d, 41) R3(d, e, a, b, c, 42) R3(c, d, e, a, b, 43)
    R3(b, c, d, e, a, 44) R3(a, b, c, d, e, 45) R3(e, a, b, c, d, 46) R3(d, e, a, b, c, 47)
    R3(c, d, e, a, b, 48) R3(b, c, d, e, a, 49) R3(a, b, c, d, e, 50) R3(e, a, b, c, d, 51)
    R3(d, e, a, b, c, 52) R3(c, d, e, a, b, 53) R3(b, c, d, e, a, 54) R3(a, b, c, d, e, 55)
    R3(e, a, b, c, d, 56) R3(d, e, a, b, c, 57) R3(c, d, e, a, b, 58) R3(b, c, d, e, a, 59)

    R4(a, b, c, d, e, 60) R4(e, a, b, c, d, 61) R4(d, e, a, b, c, 62) R4(c, d, e, a, b, 63)
    R4(b, c, d, e, a, 64) R4(a, b, c, d, e, 65) R4(e, a, b, c, d, 66) R4(d, e, a, b, c, 67)
    R4(c, d, e, a, b, 68) R4(b, c, d, e, a, 69) R4(a, b, c, d, e, 70) R4(e, a, b, c, d, 71)
    R4(d, e, a, b, c, 72) R4(c, d, e, a, b, 73) R4(b, c, d, e, a, 74) R4(a, b, c, d, e, 75)
    R4(e, a, b, c, d, 76) R4(d, e, a, b, c, 77) R4(c, d, e, a, b, 78) R4(b, c, d, e, a, 79)

        // clang-format on
        state[0] += a;
    // The block's result is added to the previous state modulo 2^32, which chains the blocks
    // together.
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;

    // The working variables and the workspace hold message-derived values.
    OMU__DIGEST_CLEAR_REG(a);
    OMU__DIGEST_CLEAR_REG(b);
    OMU__DIGEST_CLEAR_REG(c);
    OMU__DIGEST_CLEAR_REG(d);
    OMU__DIGEST_CLEAR_REG(e);
    wipe(block, sizeof(block));
}

}  // namespace

void omu_sha1_init(omu_sha1_t *context) {
    INSIST(context != nullptr);
    // The standard starting state; any other value would give digests that do not match SHA-1.
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xc3d2e1f0u;
    context->count[0] = 0;
    context->count[1] = 0;
}

// Clears a context that will not be finished. It needs a new init before further use.
void omu_sha1_invalidate(omu_sha1_t *context) {
    wipe(context, sizeof(*context));
}

void omu_sha1_update(omu_sha1_t *context, const unsigned char *data, unsigned int len) {
    INSIST(context != nullptr);
    INSIST(data != nullptr);

    // The bit count also gives the fill level: 480 bits are 60 bytes, so the next byte goes to
    // buffer[60].
    unsigned int j = (context->count[0] >> 3) & 63;  // bytes waiting
    uint32_t bits = uint32_t(len) << 3;
    // A sum smaller than its addend has wrapped. From 0xfffffff8, adding one byte (8 bits) gives
    // 0, which is below 8, so 1 is carried.
    if ((context->count[0] += bits) < bits) {
        context->count[1]++;
    }
    // Adds the three top bits of len that the shift by 3 pushed out of the low word.
    context->count[1] += uint32_t(len) >> 29;

    unsigned int i = 0;
    // With 60 bytes waiting and 10 new ones, 4 fill the buffer and it is compressed; the loop
    // finds no whole block, and the last 6 bytes go to the start of the buffer.
    if (j + len > 63) {
        i = 64 - j;
        std::memcpy(&context->buffer[j], data, i);
        transform(context->state, context->buffer);
        // Whole blocks go straight from the caller's data to the block
        // function, which copies them into its own workspace.
        for (; i + 63 < len; i += 64) {
            transform(context->state, &data[i]);
        }
        j = 0;
    }
    // Stores the tail, always shorter than a block once the branch above has run. The count
    // already includes it.
    std::memcpy(&context->buffer[j], &data[i], len - i);
}

void omu_sha1_final(omu_sha1_t *context, unsigned char *digest) {
    INSIST(context != nullptr);
    INSIST(digest != nullptr);

    unsigned int j = (context->count[0] >> 3) & 63;
    // There is always room for this byte, because update never leaves a full buffer behind.
    context->buffer[j++] = 0x80;
    // A 55-byte tail makes j 56 and the length still fits; a 56-byte tail makes it 57 and needs
    // another block.
    if (j > 56) {  // no room for the length: a second block follows
        std::memset(&context->buffer[j], 0, 64 - j);
        transform(context->state, context->buffer);
        j = 0;
    }
    std::memset(&context->buffer[j], 0, 56 - j);
    // High word first, giving one big-endian 64-bit count. The padding was written past update, so
    // it is not counted.
    store_be32(&context->buffer[56], context->count[1]);
    store_be32(&context->buffer[60], context->count[0]);
    transform(context->state, context->buffer);

    for (unsigned int i = 0; i < 5; i++) {
        store_be32(digest + 4 * i, context->state[i]);
    }
    // The context is spent: another message needs omu_sha1_init first.
    wipe(context, sizeof(*context));
}
