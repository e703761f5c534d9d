// MD5 (RFC 1321): initial values, the straight-line block function, the
// streaming update and the final padding with the little-endian bit length.
#include <omu/md5.h>

#include <bit>
#include <cstring>

#include "digest_p.h"

using namespace omu_digest;

namespace {

// The four auxiliary functions of RFC 1321; F and G in the forms that need
// one operation fewer.
#define MD5_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_F2(x, y, z) MD5_F1(z, x, y)
#define MD5_F3(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_F4(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5STEP(f, w, x, y, z, data, s) ((w) += f(x, y, z) + (data), (w) = rotl32((w), (s)) + (x))

// One 64-byte block, given as sixteen little-endian message words already
// converted to host order, written out as all 64 steps.
void transform(uint32_t buf[4], const uint32_t in[16]) {
    uint32_t a = buf[0];
    uint32_t b = buf[1];
    uint32_t c = buf[2];
    uint32_t d = buf[3];

    MD5STEP(MD5_F1, a, b, c, d, in[0] + 0xd76aa478u, 7);
    MD5STEP(MD5_F1, d, a, b, c, in[1] + 0xe8c7b756u, 12);
    MD5STEP(MD5_F1, c, d, a, b, in[2] + 0x242070dbu, 17);
    MD5STEP(MD5_F1, b, c, d, a, in[3] + 0xc1bdceeeu, 22);
    MD5STEP(MD5_F1, a, b, c, d, in[4] + 0xf57c0fafu, 7);
    MD5STEP(MD5_F1, d, a, b, c, in[5] + 0x4787c62au, 12);
    MD5STEP(MD5_F1, c, d, a, b, in[6] + 0xa8304613u, 17);
    MD5STEP(MD5_F1, b, c, d, a, in[7] + 0xfd469501u, 22);
    MD5STEP(MD5_F1, a, b, c, d, in[8] + 0x698098d8u, 7);
    MD5STEP(MD5_F1, d, a, b, c, in[9] + 0x8b44f7afu, 12);
    MD5STEP(MD5_F1, c, d, a, b, in[10] + 0xffff5bb1u, 17);
    MD5STEP(MD5_F1, b, c, d, a, in[11] + 0x895cd7beu, 22);
    MD5STEP(MD5_F1, a, b, c, d, in[12] + 0x6b901122u, 7);
    MD5STEP(MD5_F1, d, a, b, c, in[13] + 0xfd987193u, 12);
    MD5STEP(MD5_F1, c, d, a, b, in[14] + 0xa679438eu, 17);
    MD5STEP(MD5_F1, b, c, d, a, in[15] + 0x49b40821u, 22);

    MD5STEP(MD5_F2, a, b, c, d, in[1] + 0xf61e2562u, 5);
    MD5STEP(MD5_F2, d, a, b, c, in[6] + 0xc040b340u, 9);
    MD5STEP(MD5_F2, c, d, a, b, in[11] + 0x265e5a51u, 14);
    MD5STEP(MD5_F2, b, c, d, a, in[0] + 0xe9b6c7aau, 20);
    MD5STEP(MD5_F2, a, b, c, d, in[5] + 0xd62f105du, 5);
    MD5STEP(MD5_F2, d, a, b, c, in[10] + 0x02441453u, 9);
    MD5STEP(MD5_F2, c, d, a, b, in[15] + 0xd8a1e681u, 14);
    MD5STEP(MD5_F2, b, c, d, a, in[4] + 0xe7d3fbc8u, 20);
    MD5STEP(MD5_F2, a, b, c, d, in[9] + 0x21e1cde6u, 5);
    MD5STEP(MD5_F2, d, a, b, c, in[14] + 0xc33707d6u, 9);
    MD5STEP(MD5_F2, c, d, a, b, in[3] + 0xf4d50d87u, 14);
    MD5STEP(MD5_F2, b, c, d, a, in[8] + 0x455a14edu, 20);
    MD5STEP(MD5_F2, a, b, c, d, in[13] + 0xa9e3e905u, 5);
    MD5STEP(MD5_F2, d, a, b, c, in[2] + 0xfcefa3f8u, 9);
    MD5STEP(MD5_F2, c, d, a, b, in[7] + 0x676f02d9u, 14);
    MD5STEP(MD5_F2, b, c, d, a, in[12] + 0x8d2a4c8au, 20);

    MD5STEP(MD5_F3, a, b, c, d, in[5] + 0xfffa3942u, 4);
    MD5STEP(MD5_F3, d, a, b, c, in[8] + 0x8771f681u, 11);
    MD5STEP(MD5_F3, c, d, a, b, in[11] + 0x6d9d6122u, 16);
    MD5STEP(MD5_F3, b, c, d, a, in[14] + 0xfde5380cu, 23);
    MD5STEP(MD5_F3, a, b, c, d, in[1] + 0xa4beea44u, 4);
    MD5STEP(MD5_F3, d, a, b, c, in[4] + 0x4bdecfa9u, 11);
    MD5STEP(MD5_F3, c, d, a, b, in[7] + 0xf6bb4b60u, 16);
    MD5STEP(MD5_F3, b, c, d, a, in[10] + 0xbebfbc70u, 23);
    MD5STEP(MD5_F3, a, b, c, d, in[13] + 0x289b7ec6u, 4);
    MD5STEP(MD5_F3, d, a, b, c, in[0] + 0xeaa127fau, 11);
    MD5STEP(MD5_F3, c, d, a, b, in[3] + 0xd4ef3085u, 16);
    MD5STEP(MD5_F3, b, c, d, a, in[6] + 0x04881d05u, 23);
    MD5STEP(MD5_F3, a, b, c, d, in[9] + 0xd9d4d039u, 4);
    MD5STEP(MD5_F3, d, a, b, c, in[12] + 0xe6db99e5u, 11);
    MD5STEP(MD5_F3, c, d, a, b, in[15] + 0x1fa27cf8u, 16);
    MD5STEP(MD5_F3, b, c, d, a, in[2] + 0xc4ac5665u, 23);

    MD5STEP(MD5_F4, a, b, c, d, in[0] + 0xf4292244u, 6);
    MD5STEP(MD5_F4, d, a, b, c, in[7] + 0x432aff97u, 10);
    MD5STEP(MD5_F4, c, d, a, b, in[14] + 0xab9423a7u, 15);
    MD5STEP(MD5_F4, b, c, d, a, in[5] + 0xfc93a039u, 21);
    MD5STEP(MD5_F4, a, b, c, d, in[12] + 0x655b59c3u, 6);
    MD5STEP(MD5_F4, d, a, b, c, in[3] + 0x8f0ccc92u, 10);
    MD5STEP(MD5_F4, c, d, a, b, in[10] + 0xffeff47du, 15);
    MD5STEP(MD5_F4, b, c, d, a, in[1] + 0x85845dd1u, 21);
    MD5STEP(MD5_F4, a, b, c, d, in[8] + 0x6fa87e4fu, 6);
    MD5STEP(MD5_F4, d, a, b, c, in[15] + 0xfe2ce6e0u, 10);
    MD5STEP(MD5_F4, c, d, a, b, in[6] + 0xa3014314u, 15);
    MD5STEP(MD5_F4, b, c, d, a, in[13] + 0x4e0811a1u, 21);
    MD5STEP(MD5_F4, a, b, c, d, in[4] + 0xf7537e82u, 6);
    MD5STEP(MD5_F4, d, a, b, c, in[11] + 0xbd3af235u, 10);
    MD5STEP(MD5_F4, c, d, a, b, in[2] + 0x2ad7d2bbu, 15);
    MD5STEP(MD5_F4, b, c, d, a, in[9] + 0xeb86d391u, 21);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

// The message words are little-endian: on a big-endian host the block
// copied into the context is converted in place before it is compressed.
[[maybe_unused]] void to_host(uint32_t in[16]) {
    for (int i = 0; i < 16; i++) {
        in[i] = load_le32(reinterpret_cast<const unsigned char *>(&in[i]));
    }
}

inline void compress_block(omu_md5_t *ctx) {
    if constexpr (std::endian::native != std::endian::little) {
        to_host(ctx->in);
    }
    transform(ctx->buf, ctx->in);
}

}  // namespace

void omu_md5_init(omu_md5_t *ctx) {
    ctx->buf[0] = 0x67452301u;
    ctx->buf[1] = 0xefcdab89u;
    ctx->buf[2] = 0x98badcfeu;
    ctx->buf[3] = 0x10325476u;
    ctx->bytes[0] = 0;
    ctx->bytes[1] = 0;
}

void omu_md5_invalidate(omu_md5_t *ctx) {
    wipe(ctx, sizeof(*ctx));
}

void omu_md5_update(omu_md5_t *ctx, const unsigned char *buf, unsigned int len) {
    uint32_t t = ctx->bytes[0];
    // Update the 64-bit byte count, carrying into the high word.
    if ((ctx->bytes[0] = t + len) < t) {
        ctx->bytes[1]++;
    }
    // Space left in ctx->in (1 to 64 bytes).
    t = 64 - (t & 0x3f);
    unsigned char *in = reinterpret_cast<unsigned char *>(ctx->in);
    if (t > len) {
        std::memcpy(in + 64 - t, buf, len);
        return;
    }
    // Complete the waiting block, then compress whole blocks, each copied
    // into the context first so the caller's data needs no alignment.
    std::memcpy(in + 64 - t, buf, t);
    compress_block(ctx);
    buf += t;
    len -= t;
    while (len >= 64) {
        std::memcpy(in, buf, 64);
        compress_block(ctx);
        buf += 64;
        len -= 64;
    }
    std::memcpy(in, buf, len);
}

void omu_md5_final(omu_md5_t *ctx, unsigned char *digest) {
    int count = ctx->bytes[0] & 0x3f;  // bytes waiting in ctx->in
    unsigned char *p = reinterpret_cast<unsigned char *>(ctx->in) + count;

    *p++ = 0x80;
    // Bytes of padding needed to make 56 bytes (-8..55).
    count = 56 - 1 - count;
    if (count < 0) {  // no room for the length: pad this block, then another
        std::memset(p, 0, count + 8);
        compress_block(ctx);
        p = reinterpret_cast<unsigned char *>(ctx->in);
        count = 56;
    }
    std::memset(p, 0, count);
    // The bit length, little-endian; compress_block converts the words, so
    // the length words are written in host order here.
    if constexpr (std::endian::native == std::endian::little) {
        ctx->in[14] = ctx->bytes[0] << 3;
        ctx->in[15] = (ctx->bytes[1] << 3) | (ctx->bytes[0] >> 29);
    } else {
        unsigned char *q = reinterpret_cast<unsigned char *>(&ctx->in[14]);
        store_le32(q, ctx->bytes[0] << 3);
        store_le32(q + 4, (ctx->bytes[1] << 3) | (ctx->bytes[0] >> 29));
    }
    compress_block(ctx);

    for (int i = 0; i < 4; i++) {
        store_le32(digest + 4 * i, ctx->buf[i]);
    }
    wipe(ctx, sizeof(*ctx));
}
