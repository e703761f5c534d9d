// Message digests and the NSEC3 iterated hash: known answers of the
// standards, padding edges, splits, the zeroing of contexts, the SHA-2 text
// forms, and a driver through which a Python test compares random messages
// against an independent implementation.
#include <gtest/gtest.h>
#include <omu/hmacmd5.h>
#include <omu/hmacsha.h>
#include <omu/iterated_hash.h>
#include <omu/md5.h>
#include <omu/sha1.h>
#include <omu/sha2.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "digest_peer.h"

namespace {

using namespace digest_peer;

// One digest algorithm behind a uniform shape: feed pieces, get the digest.
struct Algorithm {
    // The key that algorithm() looks up, also used by the known answers and by the request file's
    // ALG field.
    const char *name;
    size_t length;
    // Feeds the pieces in order and returns the digest in lower-case hex. Each call sets up its
    // own context, so one entry can be used any number of times.
    std::function<std::string(const std::vector<std::string_view> &)> digest;
};

// Ctx appears in no parameter, so callers must name it; the other types are deduced. The lambda
// captures by value because it outlives this call.
template <typename Ctx, typename Init, typename Update, typename Final>
std::function<std::string(const std::vector<std::string_view> &)> make(size_t len, Init init,
                                                                       Update update, Final final) {
    return [=](const std::vector<std::string_view> &pieces) {
        Ctx ctx;
        std::memset(&ctx, 0xa5, sizeof(ctx));  // init must not depend on prior contents
        init(&ctx);
        for (auto p : pieces) {
            // An empty piece is passed on as well. SHA-1 insists on a non-null pointer even for
            // zero bytes, so such a piece must still point somewhere.
            update(&ctx, reinterpret_cast<const unsigned char *>(p.data()), p.size());
        }
        std::vector<unsigned char> out(len);
        final(&ctx, out.data());
        return tohex(out.data(), len);
    };
}

// Built on first use and kept for the whole run, so references into it stay valid. The SHA-2
// finals take the digest before the context, the reverse of MD5 and SHA-1, and their lambdas swap
// the arguments. The length passed to make sizes the output array, so it must match what the final
// function writes.
const std::vector<Algorithm> &algorithms() {
    static const std::vector<Algorithm> algs = {
        {"md5", 16,
         make<omu_md5_t>(
             16, omu_md5_init,
             [](omu_md5_t *c, const unsigned char *d, size_t n) { omu_md5_update(c, d, n); },
             omu_md5_final)},
        {"sha1", 20,
         make<omu_sha1_t>(
             20, omu_sha1_init,
             [](omu_sha1_t *c, const unsigned char *d, size_t n) { omu_sha1_update(c, d, n); },
             omu_sha1_final)},
        {"sha224", 28,
         make<omu_sha224_t>(28, omu_sha224_init, omu_sha224_update,
                            [](omu_sha224_t *c, unsigned char *o) { omu_sha224_final(o, c); })},
        {"sha256", 32,
         make<omu_sha256_t>(32, omu_sha256_init, omu_sha256_update,
                            [](omu_sha256_t *c, unsigned char *o) { omu_sha256_final(o, c); })},
        {"sha384", 48,
         make<omu_sha384_t>(48, omu_sha384_init, omu_sha384_update,
                            [](omu_sha384_t *c, unsigned char *o) { omu_sha384_final(o, c); })},
        {"sha512", 64,
         make<omu_sha512_t>(64, omu_sha512_init, omu_sha512_update,
                            [](omu_sha512_t *c, unsigned char *o) { omu_sha512_final(o, c); })},
    };
    return algs;
}

// An unknown name fails the test but still returns the first entry, because the caller needs a
// valid reference to go on with.
const Algorithm &algorithm(std::string_view name) {
    for (const auto &a : algorithms()) {
        if (name == a.name) {
            return a;
        }
    }
    ADD_FAILURE() << "no algorithm " << name;
    return algorithms()[0];
}

// 56 bytes, the shortest length whose padding no longer fits in a single 64-byte block.
const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, which plays the same part for the 128-byte blocks of SHA-384 and SHA-512.
const std::string kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

struct KnownAnswer {
    const char *alg;
    // Owned by the static table, so the views the tests cut from it stay valid.
    std::string message;
    const char *digest;
};

// RFC 1321 appendix A.5 (MD5); FIPS 180-2 appendices A to D and RFC 6234
// section 8.5 tests 1 to 4 (SHA family, including the million "a"s and the
// 640-byte "01234567" message); the padding edges (55, 56, 63, 64 bytes,
// and 111, 112, 127, 128 for the 128-byte blocks) are digests computed by
// an independent implementation.
const std::vector<KnownAnswer> &known_answers() {
    // The edge lengths follow from the padding. With 64-byte blocks it takes at least 9 bytes, one
    // marker and an 8-byte length: 55 + 9 = 64 just fits, while 56 needs a second block. With
    // 128-byte blocks it takes at least 17: 111 + 17 = 128 fits and 112 does not.
    static const std::vector<KnownAnswer> v = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        {"md5", rep("a", 1000000), "7707d6ae4e027c70eea2a935c2296f21"},
        {"md5", rep("a", 55), "ef1772b6dff9a122358552954ad0df65"},
        {"md5", rep("a", 56), "3b0c8ac703f828b04c6c197006d17218"},
        {"md5", rep("a", 63), "b06521f39153d618550606be297466d5"},
        {"md5", rep("a", 64), "014842d480b571495a4a0363793f7367"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", rep("01234567", 80), "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"sha1", rep("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha1", rep("a", 55), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"sha1", rep("a", 56), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {"sha1", rep("a", 63), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {"sha1", rep("a", 64), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {"sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha224", kMsg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"sha224", rep("01234567", 80), "567f69f168cd7844e65259ce658fe7aadfa25216e68eca0eb7ab8262"},
        {"sha224", rep("a", 1000000), "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {"sha224", rep("a", 55), "fb0bd626a70c28541dfa781bb5cc4d7d7f56622a58f01a0b1ddd646f"},
        {"sha224", rep("a", 56), "d40854fc9caf172067136f2e29e1380b14626bf6f0dd06779f820dcd"},
        {"sha224", rep("a", 63), "1d4e051f4d6fed2a63fd2421e65834cec00d64456553de3496ae8b1d"},
        {"sha224", rep("a", 64), "a88cd5cde6d6fe9136a4e58b49167461ea95d388ca2bdb7afdc3cbf4"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", kMsg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", rep("01234567", 80),
         "594847328451bdfa85056225462cc1d867d877fb388df0ce35f25ab5562bfbb5"},
        {"sha256", rep("a", 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha256", rep("a", 55),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"sha256", rep("a", 56),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"sha256", rep("a", 63),
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"sha256", rep("a", 64),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"sha384", "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14"
         "898b95b"},
        {"sha384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {"sha384", kMsg896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa9"
         "1746039"},
        {"sha384", rep("01234567", 80),
         "2fc64a4f500ddb6828f6a3430b8dd72a368eb7f3a8322a70bc84275b9c0b3ab00d27a5cc3c2d224aa6b61a0d7"
         "9fb4596"},
        {"sha384", rep("a", 1000000),
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87"
         "f3d8985"},
        {"sha384", rep("a", 111),
         "3c37955051cb5c3026f94d551d5b5e2ac38d572ae4e07172085fed81f8466b8f90dc23a8ffcdea0b8d8e58e8f"
         "dacc80a"},
        {"sha384", rep("a", 112),
         "187d4e07cb306103c69967bf544d0dfbe9042577599c73c330abc0cb64c61236d5ed565ee19119d8c31779a38"
         "f791fcd"},
        {"sha384", rep("a", 127),
         "9bd06b1763c2cf7aef40e795dc65bc96d59c41b537f3ad72ebdefd485476b5717c1aeb37c327fe9c1831b12b9"
         "efd08ae"},
        {"sha384", rep("a", 128),
         "edb12730a366098b3b2beac75a3bef1b0969b15c48e2163c23d96994f8d1bef760c7e27f3c464d3829f56c0d5"
         "3808b0b"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
         "77eec2f63b931bd47417a81a538327af927da3e"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", kMsg896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
         "4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"sha512", rep("01234567", 80),
         "89d05ba632c699c31231ded4ffc127d5a894dad412c0e024db872d1abd2ba8141a0f85072a9be1e2aa04cf33c"
         "765cb510813a39cd5a84c4acaa64d3f3fb7bae9"},
        {"sha512", rep("a", 1000000),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce"
         "577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {"sha512", rep("a", 111),
         "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b9538282"
         "74461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {"sha512", rep("a", 112),
         "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d97"
         "0929b719ecbb152f58f130a407c8830604b70ca"},
        {"sha512", rep("a", 127),
         "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782a"
         "ce147dce3642554199876374291f5d921629502"},
        {"sha512", rep("a", 128),
         "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd57"
         "9f3e33abdfbe351909519a846d465c59582f321"},
    };
    return v;
}

TEST(Digest, KnownAnswersWholeAndInPieces) {
    for (const auto &ka : known_answers()) {
        const Algorithm &a = algorithm(ka.alg);
        SCOPED_TRACE(std::string(ka.alg) + " of " + std::to_string(ka.message.size()) + " bytes");
        std::string_view m = ka.message;
        // This runs first, so a wrong digest here points at the algorithm itself, and a failure
        // only further down points at the buffering between updates.
        EXPECT_EQ(a.digest({m}), ka.digest);

        // Uneven pieces around the block size, and one byte at a time.
        std::vector<std::string_view> pieces;
        // The sizes are used in turn and start over after 587 bytes. The first three end at 1, 8
        // and 71, so the third already crosses a 64-byte boundary from a partly filled block. The
        // 0 puts an empty update into the middle of longer messages.
        static const size_t sizes[] = {1, 7, 63, 64, 65, 127, 128, 129, 0, 3};
        for (size_t off = 0, i = 0; off < m.size(); i++) {
            // The last piece is cut to what is left. For 640 bytes one round covers 587, then come
            // 1, 7 and 45 in place of 63. A size of 0 does not stall the loop, because i moves on
            // regardless.
            size_t n = std::min(sizes[i % std::size(sizes)], m.size() - off);
            pieces.push_back(m.substr(off, n));
            off += n;
        }
        // For the empty message there are no pieces at all, so final comes straight after init.
        EXPECT_EQ(a.digest(pieces), ka.digest);
        // Keeps the million-byte messages out of the byte-by-byte pass.
        if (m.size() <= 1000) {
            pieces.clear();
            for (size_t i = 0; i < m.size(); i++) {
                pieces.push_back(m.substr(i, 1));
            }
            EXPECT_EQ(a.digest(pieces), ka.digest);
        }
    }
}

// Looks at the raw bytes of the object, so any padding between fields counts too: clearing the
// fields one at a time may not be enough to pass.
template <typename T>
bool all_zero(const T &obj) {
    const auto *p = reinterpret_cast<const unsigned char *>(&obj);
    for (size_t i = 0; i < sizeof(obj); i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Each context is filled and wiped twice, once by final and once by invalidate without asking for
// a digest. The message is shorter than a block, so unwiped message bytes would still be sitting
// in the context.
TEST(Digest, FinalAndInvalidateZeroTheContext) {
    // The text is 18 bytes long; the count is written out in each update and has to follow any
    // change to it.
    const auto *msg = reinterpret_cast<const unsigned char *>("some message bytes");
    // Large enough for SHA-512, the longest digest written here.
    unsigned char out[64];
    {
        omu_md5_t c;
        omu_md5_init(&c);
        omu_md5_update(&c, msg, 18);
        omu_md5_final(&c, out);
        EXPECT_TRUE(all_zero(c));
        // A wiped context may be used again, but only after another init.
        omu_md5_init(&c);
        omu_md5_update(&c, msg, 18);
        omu_md5_invalidate(&c);
        EXPECT_TRUE(all_zero(c));
    }
    {
        omu_sha1_t c;
        omu_sha1_init(&c);
        omu_sha1_update(&c, msg, 18);
        omu_sha1_final(&c, out);
        EXPECT_TRUE(all_zero(c));
        omu_sha1_init(&c);
        omu_sha1_update(&c, msg, 18);
        omu_sha1_invalidate(&c);
        EXPECT_TRUE(all_zero(c));
    }
// Builds the type and function names from the algorithm's name. The braces give each expansion its
// own c, and the name is added to the failure message because all the expansions share these
// checks.
#define SHA2_ZERO_CHECK(alg)              \
    {                                     \
        omu_##alg##_t c;                  \
        omu_##alg##_init(&c);             \
        omu_##alg##_update(&c, msg, 18);  \
        omu_##alg##_final(out, &c);       \
        EXPECT_TRUE(all_zero(c)) << #alg; \
        omu_##alg##_init(&c);             \
        omu_##alg##_update(&c, msg, 18);  \
        omu_##alg##_invalidate(&c);       \
        EXPECT_TRUE(all_zero(c)) << #alg; \
    }
    SHA2_ZERO_CHECK(sha224)
    SHA2_ZERO_CHECK(sha256)
    SHA2_ZERO_CHECK(sha384)
    SHA2_ZERO_CHECK(sha512)
#undef SHA2_ZERO_CHECK
}

TEST(Digest, Sha2NullDigestAndZeroLengthUpdate) {
    omu_sha256_t c256;
    omu_sha256_init(&c256);
    omu_sha256_update(&c256, nullptr, 0);  // pointers are not looked at
    // Even the context may be null when the length is 0. With a length of 1, null data is a failed
    // REQUIRE, as NullPointers shows.
    omu_sha256_update(nullptr, nullptr, 0);
    // A null digest means that no result is wanted; the context must be wiped all the same.
    omu_sha256_final(nullptr, &c256);
    EXPECT_TRUE(all_zero(c256));

    omu_sha384_t c384;
    omu_sha384_init(&c384);
    // Feeds real data first, so that final has message bytes to clear.
    omu_sha384_update(&c384, reinterpret_cast<const uint8_t *>("abc"), 3);
    omu_sha384_final(nullptr, &c384);
    EXPECT_TRUE(all_zero(c384));

    omu_sha512_t c512;
    omu_sha512_init(&c512);
    omu_sha512_update(nullptr, nullptr, 0);
    omu_sha512_final(nullptr, &c512);
    EXPECT_TRUE(all_zero(c512));

    omu_sha256_init(nullptr);  // ignored
}

TEST(Digest, Sha2TextForms) {
    const auto *abc = reinterpret_cast<const uint8_t *>("abc");
    struct {
        const char *alg;
        // Two hex digits for each digest byte, so 28 bytes give 56 characters. The terminating NUL
        // comes on top of that.
        size_t chars;
        // Does the whole job in one call, while the other form finishes a context that was fed by
        // hand. Both return a pointer to the NUL they wrote.
        std::function<char *(char *)> data;
        std::function<char *(char *)> end;  // with a fresh, fed context
    } forms[] = {
        {"sha224", 56, [&](char *b) { return omu_sha224_data(abc, 3, b); },
         [&](char *b) {
             // The context is made inside the lambda because the end call finishes it; a shared
             // one could not serve a second call.
             omu_sha224_t c;
             omu_sha224_init(&c);
             omu_sha224_update(&c, abc, 3);
             return omu_sha224_end(&c, b);
         }},
        {"sha256", 64, [&](char *b) { return omu_sha256_data(abc, 3, b); },
         [&](char *b) {
             omu_sha256_t c;
             omu_sha256_init(&c);
             omu_sha256_update(&c, abc, 3);
             return omu_sha256_end(&c, b);
         }},
        {"sha384", 96, [&](char *b) { return omu_sha384_data(abc, 3, b); },
         [&](char *b) {
             omu_sha384_t c;
             omu_sha384_init(&c);
             omu_sha384_update(&c, abc, 3);
             return omu_sha384_end(&c, b);
         }},
        {"sha512", 128, [&](char *b) { return omu_sha512_data(abc, 3, b); },
         [&](char *b) {
             omu_sha512_t c;
             omu_sha512_init(&c);
             omu_sha512_update(&c, abc, 3);
             return omu_sha512_end(&c, b);
         }},
    };
    for (auto &f : forms) {
        SCOPED_TRACE(f.alg);
        // The expected text comes from the binary digest turned into hex by tohex, so this test
        // compares two routes through the library. The known answers tie the first of them to
        // fixed values.
        std::string expect = algorithm(f.alg).digest({"abc"});
        for (auto &fn : {f.data, f.end}) {
            // The longest form takes 128 digits and a NUL; the extra bytes leave room to see a
            // write past the end.
            char buf[OMU_SHA512_DIGESTSTRINGLENGTH + 8];
            // With a non-zero fill, a NUL found at the end must have been written by the call.
            std::memset(buf, 'X', sizeof(buf));
            char *end = fn(buf);
            // Stops the test on a mismatch, since the next line reads through the returned
            // pointer.
            ASSERT_EQ(end, buf + f.chars);
            EXPECT_EQ(*end, '\0');
            EXPECT_EQ(std::string(buf), expect);
            EXPECT_EQ(buf[f.chars + 1], 'X');  // nothing beyond the NUL
        }
    }

    // Without a buffer: the context is zeroed and null comes back.
    omu_sha256_t c;
    omu_sha256_init(&c);
    omu_sha256_update(&c, abc, 3);
    EXPECT_EQ(omu_sha256_end(&c, nullptr), nullptr);
    EXPECT_TRUE(all_zero(c));
    omu_sha512_t c5;
    omu_sha512_init(&c5);
    // Nothing was fed here: a context fresh from init is wiped as well.
    EXPECT_EQ(omu_sha512_end(&c5, nullptr), nullptr);
    EXPECT_TRUE(all_zero(c5));
}

TEST(DigestDeathTest, NullPointers) {
    omu_sha1_t c1;
    omu_sha1_init(&c1);
    // SHA-1 insists on data even for zero bytes; SHA-2 requires it for more.
    EXPECT_DEATH(omu_sha1_update(&c1, nullptr, 0), "INSIST\\(data != nullptr\\) failed");
    // SHA-1 refuses a null digest, whereas the SHA-2 finals accept one and just wipe the context.
    EXPECT_DEATH(omu_sha1_final(&c1, nullptr), "INSIST\\(digest != nullptr\\) failed");
    omu_sha256_t c2;
    omu_sha256_init(&c2);
    // Matches any REQUIRE text, so only the kind of check is pinned down here, not its wording.
    EXPECT_DEATH(omu_sha256_update(&c2, nullptr, 1), "REQUIRE\\(.*\\) failed");
    // The null digest is allowed; it is the null context that fails.
    EXPECT_DEATH(omu_sha256_final(nullptr, nullptr), "REQUIRE\\(context != nullptr\\) failed");
}

// RFC 4648 base32 with the extended hex alphabet, lower case, no padding:
// the form NSEC3 owner names take.
std::string base32hex(const unsigned char *p, size_t n) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    // Old bits are shifted out at the top and lost, which does no harm: fewer than 5 bits are
    // carried over, so at most 12 matter at a time, and the mask with 31 drops the rest.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        acc = (acc << 8) | p[i];
        bits += 8;
        // Takes digits from the top of the pending bits. A byte ff gives 31, the digit v, and
        // leaves 3 bits over.
        while (bits >= 5) {
            out += alphabet[(acc >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Fills the leftover bits with zeros on the right: the 3 bits left from ff become 11100, or
    // 28, the digit s. A 20-byte hash is 160 bits, exactly 32 digits, and never gets here.
    if (bits > 0) {
        out += alphabet[(acc << (5 - bits)) & 31];
    }
    return out;
}

// Turns a dotted name into DNS wire form, a length byte before each label and a zero byte at the
// end. So a.example becomes 01 a 07 example 00, 11 bytes in all. An empty name gives just the zero
// byte.
std::string wire_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        out += char(label.size());
        out += label;
        // After the last label the name becomes empty, which ends the loop. A trailing dot has the
        // same effect and adds no empty label.
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out += '\0';
    return out;
}

TEST(IteratedHash, Rfc5155AppendixA) {
    // RFC 5155 appendix A: salt aabbccdd, 12 iterations, SHA-1.
    static const struct {
        const char *name;
        const char *hash;
    } cases[] = {
        {"example", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
        {"a.example", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
        {"ai.example", "gjeqe526plbf1g8mklp59enfd789njgi"},
        {"ns1.example", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
        {"ns2.example", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
        {"w.example", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
        {"*.w.example", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
        {"x.w.example", "b4um86eghhds6nea196smvmlo4ors995"},
        {"y.w.example", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
        {"x.y.w.example", "2vptu5timamqttgl4luu9kg21e0aor3s"},
        {"xx.example", "t644ebqk9bibcna874givr6joj62mlhv"},
    };
    const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
    for (const auto &c : cases) {
        std::string wire = wire_name(c.name);
        unsigned char out[20];
        // The name is hashed in wire form with its final zero byte; the dotted text would give
        // other hashes. The return value is the digest length, 20 for SHA-1, and it is asserted
        // because out is not filled otherwise.
        ASSERT_EQ(omu_iterated_hash(out, 1, 12, salt, 4, u8(wire), int(wire.size())), 20);
        EXPECT_EQ(base32hex(out, 20), c.hash) << c.name;
    }
}

TEST(IteratedHash, IterationCountSaltAndAlgorithm) {
    const std::string in = wire_name("example");
    const std::string salt = unhex("aabbccdd");
    // The expected values are built by hand from plain SHA-1: once is the hash of input and salt,
    // twice is the hash of once and salt. The salt therefore goes in again on every round. The
    // unhex call turns the text back into the raw 20 bytes that the next round hashes.
    std::string once = unhex(algorithm("sha1").digest({in, salt}));
    std::string twice = unhex(algorithm("sha1").digest({once, salt}));
    unsigned char out[20];

    // 0 and any negative count: one SHA-1 of input then salt.
    for (int iterations : {0, -1, -100}) {
        ASSERT_EQ(omu_iterated_hash(out, 1, iterations, u8(salt), 4, u8(in), int(in.size())), 20);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 20), once) << iterations;
    }
    // The count is of additional rounds, so 1 means two hashes, and the 12 of the RFC example
    // means 13.
    ASSERT_EQ(omu_iterated_hash(out, 1, 1, u8(salt), 4, u8(in), int(in.size())), 20);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 20), twice);

    // No salt: the input alone.
    ASSERT_EQ(omu_iterated_hash(out, 1, 0, nullptr, 0, u8(in), int(in.size())), 20);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 20),
              unhex(algorithm("sha1").digest({in})));

    // The input may be the output array: it is read whole before writing.
    unsigned char buf[20];
    // Starts from the result of the first round, so that one more hash over it must give twice,
    // which is already known.
    std::memcpy(buf, once.data(), 20);
    ASSERT_EQ(omu_iterated_hash(buf, 1, 0, u8(salt), 4, buf, 20), 20);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 20), twice);

    // Only algorithm 1 exists; nothing is written for another.
    std::memset(out, 0x5a, sizeof(out));
    EXPECT_EQ(omu_iterated_hash(out, 2, 12, u8(salt), 4, u8(in), int(in.size())), 0);
    for (unsigned char b : out) {
        ASSERT_EQ(b, 0x5a);
    }
}

// ---------------------------------------------------------------------------
// Driver for tests/system/test_digests.py. With TARN_DIGEST_REQUESTS naming a
// file of requests and TARN_DIGEST_RESULTS naming the file to write, each
// request line is answered by one result line; without them the test is
// skipped. Request lines (fields separated by one space, bytes in hex, "-"
// for no bytes):
//   digest ALG MSG CUTS            -> the digest in hex
//   sign ALG KEY MSG CUTS LEN      -> the first LEN bytes of the HMAC in hex
//   verify ALG KEY MSG CUTS MAC    -> "1" or "0", verifying len(MAC) bytes
// ALG is md5, sha1, sha224, sha256, sha384 or sha512; CUTS is a comma list
// of offsets at which the message is split into separate updates, or "-".
// ---------------------------------------------------------------------------

std::string field_bytes(const std::string &f) {
    // Request lines are split at white space, where an empty field would vanish and shift the ones
    // after it; the dash holds its place.
    return f == "-" ? std::string() : unhex(f);
}

// Splits the message at the given offsets, which must not decrease. Ten bytes with cuts 3,3,8 give
// pieces of 3, 0, 5 and 2 bytes, so a repeated offset is the way to ask for an empty update. The
// pieces are views into msg, which must outlive them.
std::vector<std::string_view> cut(const std::string &msg, const std::string &cuts) {
    std::vector<std::string_view> pieces;
    size_t prev = 0;
    if (cuts != "-") {
        std::stringstream ss(cuts);
        std::string item;
        while (std::getline(ss, item, ',')) {
            size_t at = std::stoul(item);
            // An offset that goes backwards or past the end fails the test. The loop stops there
            // and the rest of the message goes out as one piece.
            if (at < prev || at > msg.size()) {
                ADD_FAILURE() << "bad cut " << at;
                break;
            }
            pieces.push_back(std::string_view(msg).substr(prev, at - prev));
            prev = at;
        }
    }
    // Added in every case: it is the whole message when there are no cuts, and empty when the last
    // cut is at the end.
    pieces.push_back(std::string_view(msg).substr(prev));
    return pieces;
}

// An HMAC behind one shape: init, feed pieces, then sign or verify.
template <typename Ctx>
struct HmacOps {
    void (*init)(Ctx *, const unsigned char *, unsigned int);
    void (*update)(Ctx *, const unsigned char *, unsigned int);
    // The last argument is the number of MAC bytes wanted, which may be fewer than the full
    // length.
    void (*sign)(Ctx *, unsigned char *, size_t);
    // Takes the MAC through a non-const pointer, which is why hmac_run hands it a copy of its own.
    omu_boolean_t (*verify)(Ctx *, unsigned char *, size_t);
    // Size of the full MAC in bytes. It sizes the output array, so a sign request must not ask for
    // more.
    size_t length;
};

// Feeds the pieces to a new context and then signs or verifies. The last argument depends on
// which: the MAC in hex for verify, a decimal byte count for sign.
template <typename Ctx>
std::string hmac_run(const HmacOps<Ctx> &ops, const std::string &key,
                     const std::vector<std::string_view> &pieces, bool verify,
                     std::string mac_or_len) {
    Ctx ctx;
    ops.init(&ctx, u8(key), unsigned(key.size()));
    for (auto p : pieces) {
        ops.update(&ctx, reinterpret_cast<const unsigned char *>(p.data()), unsigned(p.size()));
    }
    if (verify) {
        std::string mac = field_bytes(mac_or_len);
        // Grows an empty MAC to one byte, so that the pointer passed on refers to a real element.
        // The length in n is taken from the field again and stays 0 in that case.
        mac.resize(std::max<size_t>(mac.size(), 1));
        size_t n = field_bytes(mac_or_len).size();
        bool ok = ops.verify(&ctx, reinterpret_cast<unsigned char *>(mac.data()), n);
        return ok ? "1" : "0";
    }
    size_t n = std::stoul(mac_or_len);
    std::vector<unsigned char> out(ops.length, 0);
    ops.sign(&ctx, out.data(), n);
    // Only the first n bytes are reported, so the answer is 2 * n characters long.
    return tohex(out.data(), n);
}

// Gives HMAC-MD5 the shape HmacOps expects. The library call takes no length and is given room for
// all 16 bytes, so the result goes to a local array first and the leading part is copied out. The
// length must not exceed 16.
void md5_sign(omu_hmacmd5_t *c, unsigned char *d, size_t len) {
    unsigned char full[16];
    omu_hmacmd5_sign(c, full);
    std::memcpy(d, full, len);
}

std::string hmac_dispatch(const std::string &alg, const std::string &key,
                          const std::vector<std::string_view> &pieces, bool verify,
                          const std::string &arg) {
    // MD5 stands apart from the macro below because its sign needs the adapter and its verify with
    // a length has a different name.
    if (alg == "md5") {
        return hmac_run<omu_hmacmd5_t>(
            {omu_hmacmd5_init, omu_hmacmd5_update, md5_sign, omu_hmacmd5_verify2, 16}, key, pieces,
            verify, arg);
    }
// The algorithm's name is both compared as text and pasted into the type and function names, so
// the request file's spelling must match the library's. L is the full MAC length in bytes.
#define DISPATCH(name, L)                                                                        \
    if (alg == #name) {                                                                          \
        return hmac_run<omu_hmac##name##_t>({omu_hmac##name##_init, omu_hmac##name##_update,     \
                                             omu_hmac##name##_sign, omu_hmac##name##_verify, L}, \
                                            key, pieces, verify, arg);                           \
    }
    DISPATCH(sha1, 20)
    DISPATCH(sha224, 28)
    DISPATCH(sha256, 32)
    DISPATCH(sha384, 48)
    DISPATCH(sha512, 64)
#undef DISPATCH
    ADD_FAILURE() << "no HMAC " << alg;
    // The empty string still gives the request its result line, so later answers stay in step with
    // their requests.
    return "";
}

TEST(PeerDriver, AnswerRequestFile) {
    const char *requests = std::getenv("TARN_DIGEST_REQUESTS");
    const char *results = std::getenv("TARN_DIGEST_RESULTS");
    // Both variables are needed; with just one of them set the test is skipped as well.
    if (requests == nullptr || results == nullptr) {
        GTEST_SKIP() << "driven by tests/system/test_digests.py";
    }
    std::ifstream in(requests);
    std::ofstream out(results);
    ASSERT_TRUE(in && out);
    std::string line;
    unsigned int answered = 0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::vector<std::string> f;
        // Splits at any run of white space. A blank line therefore yields no fields and is
        // rejected below as a bad request.
        for (std::string w; ss >> w;) {
            f.push_back(w);
        }
        // The number of fields is checked before the fields are used, so the indexing below stays
        // within f.
        if (f.size() == 4 && f[0] == "digest") {
            std::string msg = field_bytes(f[2]);
            // The pieces point into msg, which lives until the end of this block and so outlasts
            // the digest call.
            out << algorithm(f[1]).digest(cut(msg, f[3])) << "\n";
        } else if (f.size() == 6 && (f[0] == "sign" || f[0] == "verify")) {
            std::string key = field_bytes(f[2]);
            std::string msg = field_bytes(f[3]);
            out << hmac_dispatch(f[1], key, cut(msg, f[4]), f[0] == "verify", f[5]) << "\n";
        } else {
            // Leaves the test at the first bad line; later requests get no answer.
            FAIL() << "bad request line: " << line;
        }
        answered++;
    }
    // An empty request file counts as a failure, so a run that compared nothing cannot pass
    // unnoticed.
    ASSERT_GT(answered, 0u);
    std::cout << "answered " << answered << " requests\n";
}

}  // namespace
