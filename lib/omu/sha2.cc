// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-2 with its change notice
// for SHA-224): constants, block functions over a rolling sixteen-word
// schedule kept in the context's buffer, updates, finals and text forms.
#include <omu/assertions.h>
#include <omu/sha2.h>

#include <cstring>

#include "digest_p.h"

using namespace omu_digest;

namespace {

// One constant per round, in round order: the first sixteen rounds index it by k, the later ones
// by base + k.
constexpr uint32_t K256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// SHA-224 runs the SHA-256 code from this different starting state, so its digest is not simply a
// shortened SHA-256 digest of the same message.
constexpr uint32_t sha224_initial_hash[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                             0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
constexpr uint32_t sha256_initial_hash[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                             0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Eighty entries, because the 64-bit block function runs 80 rounds where the 32-bit one runs 64.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// As with SHA-224, the separate starting state and a shorter output are what set SHA-384 apart
// from SHA-512.
constexpr uint64_t sha384_initial_hash[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
constexpr uint64_t sha512_initial_hash[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// Indexed by a value from 0 to 15, which end_text ensures by masking each half byte.
constexpr char hex_digits[] = "0123456789abcdef";

// The logical functions of FIPS 180-2, in forms with fewer operations.
#define Ch(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority of the three words. Like the other function macros here it expands arguments
// more than once, so they must have no side effects.
#define Maj(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// The capital Sigmas mix the working variables and use three rotations. The small ones below serve
// the schedule and end in a plain shift, which drops bits instead of wrapping them round; the two
// pairs are not interchangeable.
#define Sigma0_256(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define Sigma1_256(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
#define sigma0_256(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define sigma1_256(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
// The 64-bit versions have their own rotation distances; they are not the 32-bit ones scaled up.
#define Sigma0_512(x) (rotr64((x), 28) ^ rotr64((x), 34) ^ rotr64((x), 39))
#define Sigma1_512(x) (rotr64((x), 14) ^ rotr64((x), 18) ^ rotr64((x), 41))
#define sigma0_512(x) (rotr64((x), 1) ^ rotr64((x), 8) ^ ((x) >> 7))
#define sigma1_512(x) (rotr64((x), 19) ^ rotr64((x), 61) ^ ((x) >> 6))

// The schedule window: word k (0..15) of the context's buffer, host order.
#define W256(k) load_host32(W + 4 * ((k)&15))
// Words are stored through the byte buffer in host order, so the schedule needs no byte swap when
// it is read back. Only the first load from the message is big-endian.
#define SETW256(k, v) store_host32(W + 4 * ((k)&15), (v))
#define W512(k) load_host64(W + 8 * ((k)&15))
#define SETW512(k, v) store_host64(W + 8 * ((k)&15), (v))

// Rounds 0..15 take the message word; later rounds extend the window in
// place. `base` is a multiple of 16 so the window indices are constants.
#define ROUND256_0_TO_15(a, b, c, d, e, f, g, h, k)                            \
    do {                                                                       \
        uint32_t w_ = load_be32(D + 4 * (k));                                  \
        SETW256(k, w_);                                                        \
        uint32_t t1_ = (h) + Sigma1_256(e) + Ch((e), (f), (g)) + K256[k] + w_; \
        (d) += t1_;                                                            \
        (h) = t1_ + Sigma0_256(a) + Maj((a), (b), (c));                        \
    } while (0)

// For round t = base + k the window slots k+1, k+14, k+9 and k hold words t-15, t-2, t-7 and t-16.
// At base 16 and k 0 these are words 1, 14, 9 and 0, and the new word 16 replaces word 0. At k 2,
// slot k+14 wraps to 0 and yields that new word 16, so the rounds cannot be reordered.
#define ROUND256(a, b, c, d, e, f, g, h, k)                                             \
    do {                                                                                \
        uint32_t s0_ = W256((k) + 1);                                                   \
        s0_ = sigma0_256(s0_);                                                          \
        uint32_t s1_ = W256((k) + 14);                                                  \
        s1_ = sigma1_256(s1_);                                                          \
        uint32_t w_ = W256(k) + s1_ + W256((k) + 9) + s0_;                              \
        SETW256(k, w_);                                                                 \
        uint32_t t1_ = (h) + Sigma1_256(e) + Ch((e), (f), (g)) + K256[base + (k)] + w_; \
        (d) += t1_;                                                                     \
        (h) = t1_ + Sigma0_256(a) + Maj((a), (b), (c));                                 \
    } while (0)

// The 64-bit twin of ROUND256_0_TO_15: message words are 8 bytes, so a block is 128 bytes. Only d
// and h are assigned; the other six variables change role through the argument order of the next
// round.
#define ROUND512_0_TO_15(a, b, c, d, e, f, g, h, k)                            \
    do {                                                                       \
        uint64_t w_ = load_be64(D + 8 * (k));                                  \
        SETW512(k, w_);                                                        \
        uint64_t t1_ = (h) + Sigma1_512(e) + Ch((e), (f), (g)) + K512[k] + w_; \
        (d) += t1_;                                                            \
        (h) = t1_ + Sigma0_512(a) + Maj((a), (b), (c));                        \
    } while (0)

// Same slot arithmetic as ROUND256 on 64-bit words. It expects W and base to be in scope where it
// is expanded.
#define ROUND512(a, b, c, d, e, f, g, h, k)                                             \
    do {                                                                                \
        uint64_t s0_ = W512((k) + 1);                                                   \
        s0_ = sigma0_512(s0_);                                                          \
        uint64_t s1_ = W512((k) + 14);                                                  \
        s1_ = sigma1_512(s1_);                                                          \
        uint64_t w_ = W512(k) + s1_ + W512((k) + 9) + s0_;                              \
        SETW512(k, w_);                                                                 \
        uint64_t t1_ = (h) + Sigma1_512(e) + Ch((e), (f), (g)) + K512[base + (k)] + w_; \
        (d) += t1_;                                                                     \
        (h) = t1_ + Sigma0_512(a) + Maj((a), (b), (c));                                 \
    } while (0)

// Sixteen rounds; the variables' roles rotate by naming, so no moves.
#define SIXTEEN(R)                 \
    R(a, b, c, d, e, f, g, h, 0);  \
    R(h, a, b, c, d, e, f, g, 1);  \
    R(g, h, a, b, c, d, e, f, 2);  \
    R(f, g, h, a, b, c, d, e, 3);  \
    R(e, f, g, h, a, b, c, d, 4);  \
    R(d, e, f, g, h, a, b, c, 5);  \
    R(c, d, e, f, g, h, a, b, 6);  \
    R(b, c, d, e, f, g, h, a, 7);  \
    R(a, b, c, d, e, f, g, h, 8);  \
    R(h, a, b, c, d, e, f, g, 9);  \
    R(g, h, a, b, c, d, e, f, 10); \
    R(f, g, h, a, b, c, d, e, 11); \
    R(e, f, g, h, a, b, c, d, 12); \
    R(d, e, f, g, h, a, b, c, 13); \
    R(c, d, e, f, g, h, a, b, 14); \
    R(b, c, d, e, f, g, h, a, 15)

// Adds n bits to the 128-bit count, carrying into the high half.
inline void addinc128(uint64_t w[2], uint64_t n) {
    w[0] += n;
    // Unsigned wrap shows as a sum below the addend: 2^64 - 8 plus 8 gives 0, which is less than
    // 8, so the high half goes up by one.
    if (w[0] < n) {
        w[1]++;
    }
}

// The bit count: 64 bits for SHA-256 and SHA-224, 128 for SHA-512 and
// SHA-384; and the block in the context's buffer compressed.
uint64_t low_bits(const omu_sha256_t *context) {
    return context->bitcount;
}
// The low half is enough to find the place in the buffer, since a block of 1024 bits divides 2^64
// evenly.
uint64_t low_bits(const omu_sha512_t *context) {
    return context->bitcount[0];
}
// The sum is kept modulo 2^64, the width of the length field in the padding.
void add_bits(omu_sha256_t *context, uint64_t n) {
    context->bitcount += n;
}
void add_bits(omu_sha512_t *context, uint64_t n) {
    addinc128(context->bitcount, n);
}
void store_bits(const omu_sha256_t *context, unsigned char *p) {
    store_be64(p, context->bitcount);
}
// The high half comes first in the padded block, although it is element 1 of the array.
void store_bits(const omu_sha512_t *context, unsigned char *p) {
    store_be64(p, context->bitcount[1]);
    store_be64(p + 8, context->bitcount[0]);
}
// The transform builds its schedule in this same buffer, so the message bytes are gone afterwards.
// Whatever follows must write the buffer again before it is next compressed.
void compress_buffer(omu_sha256_t *context) {
    omu_sha256_transform(context, reinterpret_cast<const uint32_t *>(context->buffer));
}
void compress_buffer(omu_sha512_t *context) {
    omu_sha512_transform(context, reinterpret_cast<const uint64_t *>(context->buffer));
}

// Shared by all four hashes. The array reference fixes the table at eight words, and Word is taken
// from the table. A null context is quietly ignored here, whereas the later steps require one.
template <typename Ctx, typename Word>
void start(Ctx *context, const Word (&initial_hash)[8]) {
    if (context == nullptr) {
        return;
    }
    std::memcpy(context->state, initial_hash, sizeof(context->state));
    std::memset(context->buffer, 0, sizeof(context->buffer));
    // The count also tells feed where to write, so clearing it is what makes the buffer empty.
    std::memset(&context->bitcount, 0, sizeof(context->bitcount));
}

// Collects bytes until a block is full, compresses it and keeps the rest. On return the buffer
// holds fewer than a block's bytes, which last relies on when it adds the padding byte. The count
// must match the bytes taken, because the fill level is derived from it and stored nowhere else.
template <typename Ctx>
void feed(Ctx *context, const uint8_t *data, size_t len) {
    constexpr size_t block = sizeof(Ctx::buffer);
    // Tested before the REQUIRE, so an empty update may pass null pointers.
    if (len == 0U) {
        return;
    }
    REQUIRE(context != nullptr && data != nullptr);

    // The count is in bits, hence the shift. With 1504 bits counted in SHA-256, 188 bytes modulo
    // 64 leave 60 in use.
    unsigned int used = (unsigned int)((low_bits(context) >> 3) % block);
    if (used > 0) {
        size_t free_space = block - used;
        // An exact fit does not stop here: it fills the block, which is compressed at once. With
        // 60 used, 3 more bytes are only stored, while 4 complete the block.
        if (len < free_space) {
            std::memcpy(&context->buffer[used], data, len);
            add_bits(context, uint64_t(len) << 3);
            return;
        }
        std::memcpy(&context->buffer[used], data, free_space);
        add_bits(context, uint64_t(free_space) << 3);
        len -= free_space;
        data += free_space;
        compress_buffer(context);
    }
    // From here the buffer is logically empty and input is taken in whole blocks. After 60 waiting
    // bytes, an input of 70 gives 4 to the old block, 64 to one pass of this loop and 2 to the
    // tail below.
    while (len >= block) {
        // Copied into the context so the caller's data needs no alignment.
        std::memcpy(context->buffer, data, block);
        compress_buffer(context);
        add_bits(context, uint64_t(block) << 3);
        len -= block;
        data += block;
    }
    if (len > 0U) {
        // The tail starts at offset 0, since a partly filled buffer has either been completed
        // above or has returned early.
        std::memcpy(context->buffer, data, len);
        add_bits(context, uint64_t(len) << 3);
    }
}

// Pads, appends the bit count and compresses; the digest is left in the
// state.
template <typename Ctx>
void last(Ctx *context) {
    // For SHA-256 block is 64 and room is 56; for SHA-512 they are 128 and 112, as the count there
    // takes 16 bytes.
    constexpr unsigned int block = sizeof(Ctx::buffer);
    constexpr unsigned int room = block - sizeof(Ctx::bitcount);
    unsigned int used = (unsigned int)((low_bits(context) >> 3) % block);
    // feed leaves at least one byte free, so the marker fits. It is written even when the message
    // ends exactly on a block boundary.
    context->buffer[used++] = 0x80;
    // In SHA-256 a 55-byte tail gives used 56 and fits in one block; a 56-byte tail gives 57 and
    // needs two. For SHA-512 the same border lies between 111 and 112.
    if (used > room) {  // no room for the length: it goes into a second block
        std::memset(&context->buffer[used], 0, block - used);
        compress_buffer(context);
        used = 0;
    }
    // The zeroes must be written out, because the buffer still holds old bytes or the schedule of
    // the last block.
    std::memset(&context->buffer[used], 0, room - used);
    // The count covers the message alone, as the padding was written without add_bits.
    store_bits(context, &context->buffer[room]);
    compress_buffer(context);
}

// Writes the first `words` words of the state to a non-null `digest`, then
// zeroes the context.
template <typename Ctx>
void finish(uint8_t *digest, Ctx *context, unsigned int words) {
    // A null digest is allowed and means discard: the hash is not completed, but the context is
    // still wiped.
    REQUIRE(context != nullptr);
    if (digest != nullptr) {
        last(context);
        for (unsigned int i = 0; i < words; i++) {
            // Chosen at compile time from the width of a state word. Words go out big-endian, so
            // the digest bytes are the same on any host.
            if constexpr (sizeof(context->state[0]) == 4) {
                store_be32(digest + 4 * i, context->state[i]);
            } else {
                store_be64(digest + 8 * i, context->state[i]);
            }
        }
    }
    // Wiping also clears the count and state, so the context needs a new init before it can hash
    // again.
    wipe(context, sizeof(*context));
}

// The text form of the digest `final` gives, `Len` bytes, as the end
// functions promise.
template <size_t Len, typename Ctx>
char *end_text(Ctx *context, char *buffer, void (*final)(uint8_t[], Ctx *)) {
    // The caller's buffer must hold two characters per digest byte and a terminating zero: 65 for
    // SHA-256, 57 for SHA-224.
    REQUIRE(context != nullptr);
    // With nowhere to write, the digest is not computed, but the context is wiped just as final
    // would have done.
    if (buffer == nullptr) {
        wipe(context, sizeof(*context));
        return nullptr;
    }
    uint8_t digest[Len];
    final(digest, context);
    for (unsigned int i = 0; i < Len; i++) {
        *buffer++ = hex_digits[(digest[i] >> 4) & 0x0f];
        *buffer++ = hex_digits[digest[i] & 0x0f];
    }
    *buffer = '\0';
    // The binary digest is only an intermediate here, so its stack copy is cleared before
    // returning.
    wipe(digest, sizeof(digest));
    // The pointer has moved along with the writing, so the result points at the terminating zero,
    // not at the first digit. Callers who want the start of the text use the buffer they passed
    // in.
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------- SHA-256

void omu_sha256_transform(omu_sha256_t *context, const uint32_t *data) {
    // `data` may be the context's own buffer: each round reads its message
    // word before it stores the schedule word in the same place.
    const unsigned char *D = reinterpret_cast<const unsigned char *>(data);
    // The schedule lives in the context, so any bytes waiting there are overwritten, also when
    // data points elsewhere.
    unsigned char *W = context->buffer;
    uint32_t a = context->state[0], b = context->state[1], c = context->state[2],
             d = context->state[3], e = context->state[4], f = context->state[5],
             g = context->state[6], h = context->state[7];

    // Sixteen rounds turn the eight names round exactly twice, so a to h hold their own roles
    // again after each group and the next can start with the same list.
    SIXTEEN(ROUND256_0_TO_15);
    // Three more groups at base 16, 32 and 48 bring the total to 64 rounds.
    for (unsigned int base = 16; base < 64; base += 16) {
        SIXTEEN(ROUND256);
    }

    // The working variables are added to the old state modulo 2^32, not stored over it; this
    // chains each block to those before.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
    context->state[5] += f;
    context->state[6] += g;
    context->state[7] += h;
}

void omu_sha256_init(omu_sha256_t *context) {
    start(context, sha256_initial_hash);
}

// For abandoning a hash midway; after final or end the context has been wiped already.
void omu_sha256_invalidate(omu_sha256_t *context) {
    wipe(context, sizeof(*context));
}

void omu_sha256_update(omu_sha256_t *context, const uint8_t *data, size_t len) {
    feed(context, data, len);
}

// Writes all eight state words, 32 bytes. A null digest only wipes the context.
void omu_sha256_final(uint8_t digest[], omu_sha256_t *context) {
    finish(digest, context, 8);
}

char *omu_sha256_end(omu_sha256_t *context, char buffer[]) {
    return end_text<OMU_SHA256_DIGESTLENGTH>(context, buffer, omu_sha256_final);
}

// Hashes one piece of memory in a single call. The local context needs no wipe here, because end
// clears it on both its paths, with a null digest buffer too. Null data is accepted if len is 0.
char *omu_sha256_data(const uint8_t *data, size_t len, char digest[]) {
    omu_sha256_t context;
    omu_sha256_init(&context);
    omu_sha256_update(&context, data, len);
    return omu_sha256_end(&context, digest);
}

// ---------------------------------------------------------------- SHA-224

void omu_sha224_init(omu_sha224_t *context) {
    // The starting state is the only difference from SHA-256 until the final.
    start(context, sha224_initial_hash);
}

void omu_sha224_invalidate(omu_sha224_t *context) {
    wipe(context, sizeof(*context));
}

void omu_sha224_update(omu_sha224_t *context, const uint8_t *data, size_t len) {
    // Both hashes process blocks identically, so the SHA-256 update works on this context
    // unchanged.
    omu_sha256_update(context, data, len);
}

void omu_sha224_final(uint8_t digest[], omu_sha224_t *context) {
    // A full-size temporary is needed: the SHA-256 final writes 32 bytes, while the caller's array
    // need only hold 28.
    uint8_t sha256_digest[OMU_SHA256_DIGESTLENGTH];
    REQUIRE(digest != nullptr);  // no null-digest form: fail loudly, not by a wild write
    omu_sha256_final(sha256_digest, context);
    // Keeps the leading 28 bytes, which leaves out the last state word.
    std::memcpy(digest, sha256_digest, OMU_SHA224_DIGESTLENGTH);
    // The temporary holds the whole result, including the part that is not given out.
    wipe(sha256_digest, sizeof(sha256_digest));
}

// Passes its own final, so the text is built from the 28 bytes and has 56 digits.
char *omu_sha224_end(omu_sha224_t *context, char buffer[]) {
    return end_text<OMU_SHA224_DIGESTLENGTH>(context, buffer, omu_sha224_final);
}

char *omu_sha224_data(const uint8_t *data, size_t len, char digest[]) {
    omu_sha224_t context;
    omu_sha224_init(&context);
    omu_sha224_update(&context, data, len);
    return omu_sha224_end(&context, digest);
}

// ---------------------------------------------------------------- SHA-512

void omu_sha512_transform(omu_sha512_t *context, const uint64_t *data) {
    // Reading through a byte pointer keeps the loads independent of the alignment of data. It may
    // be the context's own buffer, as each of the first sixteen rounds loads its word before
    // storing to the same slot.
    const unsigned char *D = reinterpret_cast<const unsigned char *>(data);
    unsigned char *W = context->buffer;
    uint64_t a = context->state[0], b = context->state[1], c = context->state[2],
             d = context->state[3], e = context->state[4], f = context->state[5],
             g = context->state[6], h = context->state[7];

    SIXTEEN(ROUND512_0_TO_15);
    // Four more groups, at base 16 to 64, make 80 rounds in all.
    for (unsigned int base = 16; base < 80; base += 16) {
        SIXTEEN(ROUND512);
    }

    // Feeds the old state forward, modulo 2^64 in each word.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
    context->state[5] += f;
    context->state[6] += g;
    context->state[7] += h;
}

void omu_sha512_init(omu_sha512_t *context) {
    start(context, sha512_initial_hash);
}

void omu_sha512_invalidate(omu_sha512_t *context) {
    wipe(context, sizeof(*context));
}

void omu_sha512_update(omu_sha512_t *context, const uint8_t *data, size_t len) {
    feed(context, data, len);
}

// Gives callers the padding step alone. The digest stays in the state as host-order words and the
// context is not wiped, so the caller reads it there and clears it. A second call would pad and
// compress once more and change the result.
void omu_sha512_last(omu_sha512_t *context) {
    last(context);
}

// Writes eight 64-bit words, so digest must hold 64 bytes unless it is null.
void omu_sha512_final(uint8_t digest[], omu_sha512_t *context) {
    finish(digest, context, 8);
}

// Needs room for 128 digits and the terminating zero.
char *omu_sha512_end(omu_sha512_t *context, char buffer[]) {
    return end_text<OMU_SHA512_DIGESTLENGTH>(context, buffer, omu_sha512_final);
}

// Works as omu_sha256_data does: the end step wipes the local context, whether or not a text
// buffer is given.
char *omu_sha512_data(const uint8_t *data, size_t len, char digest[]) {
    omu_sha512_t context;
    omu_sha512_init(&context);
    omu_sha512_update(&context, data, len);
    return omu_sha512_end(&context, digest);
}

// ---------------------------------------------------------------- SHA-384

void omu_sha384_init(omu_sha384_t *context) {
    start(context, sha384_initial_hash);
}

void omu_sha384_invalidate(omu_sha384_t *context) {
    wipe(context, sizeof(*context));
}

void omu_sha384_update(omu_sha384_t *context, const uint8_t *data, size_t len) {
    // Shares the SHA-512 block handling and 128-bit count; only the init and the output length are
    // its own.
    omu_sha512_update(context, data, len);
}

void omu_sha384_final(uint8_t digest[], omu_sha384_t *context) {
    // Six of the eight words make 48 bytes. finish can stop after any whole word, so no full-size
    // temporary is needed, and a null digest still just wipes the context.
    finish(digest, context, 6);
}

// Yields 96 digits, so the buffer needs 97 characters.
char *omu_sha384_end(omu_sha384_t *context, char buffer[]) {
    return end_text<OMU_SHA384_DIGESTLENGTH>(context, buffer, omu_sha384_final);
}

char *omu_sha384_data(const uint8_t *data, size_t len, char digest[]) {
    omu_sha384_t context;
    omu_sha384_init(&context);
    // May be called with len 0, which hashes the empty message: the final step then compresses one
    // block of padding alone.
    omu_sha384_update(&context, data, len);
    return omu_sha384_end(&context, digest);
}
