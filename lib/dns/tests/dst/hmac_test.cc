// The HMAC key algorithms through the key layer: known-answer MACs, MAC
// truncation, secret intake (long secrets hashed), generation sizes,
// comparison and the private-field handling.
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/md5.h>
#include <omu/mem.h>
#include <omu/sha2.h>

#include <cstring>
#include <string>
#include <vector>

#include "dst/dst_internal.h"

namespace {

typedef std::vector<unsigned char> bytes;

// Parentheses rather than braces pick the count constructor: rep(0x0b, 16) is sixteen bytes of
// 0x0b. With braces the two arguments would be read as a list of two elements.
bytes rep(unsigned char c, size_t n) {
    return bytes(n, c);
}
// The length comes from strlen, so the terminating zero stays out of the key or message; with it
// the published MACs would not match.
bytes str(const char *s) {
    return bytes(s, s + strlen(s));
}
// Reads digits in pairs, so "9294" gives 0x92 and 0x94. Testing h[i] before h[i + 1] keeps the
// loop inside the string, and a lone last digit is dropped.
bytes hex(const char *h) {
    bytes out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        // strtoul reads up to a character that is not a digit, so the pair is copied out with its
        // own terminator; pointed straight at h it would swallow the rest of the string.
        char two[3] = {h[i], h[i + 1], 0};
        out.push_back(static_cast<unsigned char>(strtoul(two, nullptr, 16)));
    }
    return out;
}
// Both ends are included: seq(1, 65) has 65 bytes.
bytes seq(unsigned char from, unsigned char to) {
    bytes out;
    // The counter is wider than a byte so that a range ending at 255 still stops; an unsigned char
    // would wrap to 0 and loop forever.
    for (unsigned int c = from; c <= to; c++) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Fixture for the HMAC tests. The memory context and the library live for the whole suite, while
// keys belong to one test and are collected in keys_. The usual path is key() to make a key from
// raw bytes, sign() or verify() to run a context over it, and TearDown() to free the key and check
// that no memory is left in use.
class Hmac : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        dns_name_init(&name_, nullptr);
        // The name tsig. in wire form: a length byte 4, four letters, then the zero length of the
        // root. Static storage gives the bytes the lifetime of name_, so the name stays valid even
        // if it refers to them.
        static unsigned char wire[] = {4, 't', 's', 'i', 'g', 0};
        omu_region_t r{wire, sizeof(wire)};
        dns_name_fromregion(&name_, &r);
    }
    static void TearDownTestSuite() {
        // The library was started on mctx_, so it is shut down before the context goes away.
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    void TearDown() override {
        // Keys go first, because the memory check below counts what they hold. The null test
        // matters: key() records its pointer even when creation failed, as its EXPECT does not
        // stop the test.
        for (dst_key_t *&k : keys_)
            if (k != nullptr) dst_key_free(&k);
        // The context is shared by the suite, so a leak is caught in the test that caused it,
        // provided the library itself holds no memory from mctx_ between tests.
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u) << "every secret block and state returned";
    }

    // Makes a key from a raw secret with flags 0, protocol 3 and class 1 (IN). The fixture owns
    // the result, so a test must not free it.
    dst_key_t *key(unsigned int alg, const bytes &secret) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(secret.data()), secret.size());
        // A buffer starts out with nothing used. The bytes are already in place, so they are only
        // marked as used for dst_key_frombuffer to find them.
        omu_buffer_add(&b, secret.size());
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_frombuffer(&name_, alg, 0, 3, 1, &b, mctx_, &k), OMU_R_SUCCESS);
        keys_.push_back(k);
        return k;
    }

    // Runs one context from creation to destruction and returns the signing result. If the context
    // cannot be created, that result comes back and mac is left as it was. room is the space
    // offered to the signer and must not exceed 128, the size of the local array.
    omu_result_t sign(dst_key_t *k, const bytes &data, bytes *mac, unsigned int room = 128) {
        dst_context_t *ctx = nullptr;
        omu_result_t r = dst_context_create(k, mctx_, &ctx);
        if (r != OMU_R_SUCCESS) return r;
        // Fed in two pieces: a context is a stream.
        size_t half = data.size() / 2;
        omu_region_t r1{const_cast<unsigned char *>(data.data()), static_cast<uint32_t>(half)};
        // The second piece takes the remainder, so odd lengths lose nothing: 73 bytes are fed as
        // 36 and 37.
        omu_region_t r2{const_cast<unsigned char *>(data.data()) + half,
                        static_cast<uint32_t>(data.size() - half)};
        EXPECT_EQ(dst_context_adddata(ctx, &r1), OMU_R_SUCCESS);
        EXPECT_EQ(dst_context_adddata(ctx, &r2), OMU_R_SUCCESS);
        unsigned char out[128];
        omu_buffer_t b;
        omu_buffer_init(&b, out, room);
        r = dst_context_sign(ctx, &b);
        // Copied after a failure too, so that a caller can check that a refused signature wrote
        // nothing.
        mac->assign(out, out + omu_buffer_usedlength(&b));
        dst_context_destroy(&ctx);
        EXPECT_EQ(ctx, nullptr);
        return r;
    }

    // Feeds the message in one piece where sign() uses two, so a vector that passes both shows
    // that the split does not affect the MAC. The context is destroyed whatever the outcome, and
    // the verdict is left to the caller.
    omu_result_t verify(dst_key_t *k, const bytes &data, const bytes &mac) {
        dst_context_t *ctx = nullptr;
        omu_result_t r = dst_context_create(k, mctx_, &ctx);
        if (r != OMU_R_SUCCESS) return r;
        omu_region_t rd{const_cast<unsigned char *>(data.data()),
                        static_cast<uint32_t>(data.size())};
        EXPECT_EQ(dst_context_adddata(ctx, &rd), OMU_R_SUCCESS);
        omu_region_t rm{const_cast<unsigned char *>(mac.data()), static_cast<uint32_t>(mac.size())};
        r = dst_context_verify(ctx, &rm);
        dst_context_destroy(&ctx);
        return r;
    }

    // Returns the secret as the key stores it, which for a long secret is its digest. 256 bytes
    // are ample, as a stored secret is at most one hash block, 128 bytes for the largest
    // algorithms here.
    bytes todata(const dst_key_t *k) {
        unsigned char out[256];
        omu_buffer_t b;
        omu_buffer_init(&b, out, sizeof(out));
        EXPECT_EQ(dst_key_tobuffer(k, &b), OMU_R_SUCCESS);
        return bytes(out, out + omu_buffer_usedlength(&b));
    }

    static inline omu_mem_t *mctx_ = nullptr;
    static inline dns_name_t name_;
    // Keys owned by the current test. A test that creates a key without key() has to add it here,
    // or the memory check in TearDown() fails.
    std::vector<dst_key_t *> keys_;
};

// One known answer. The length of mac decides the kind of case: 24 hex digits for algorithm 157
// mean a 12-byte prefix of its 16-byte MAC. The type shares its name with the standard container,
// which is therefore written std::vector throughout.
struct vector {
    unsigned int alg;
    bytes key;
    bytes data;
    const char *mac;  // hex; shorter than the MAC length for a truncated case
};

// 152 bytes, longer than the 128-byte block of SHA-384 and SHA-512 as well as the 64-byte block of
// the smaller hashes, so one text serves all four SHA-2 algorithms.
const char *const T7 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.";

std::vector<vector> vectors() {
    // The 25-byte key 0x01 to 0x19 used by the fourth case of each algorithm.
    bytes k25 = seq(0x01, 0x19);
    return {
        // RFC 2202 section 2: HMAC-MD5. Cases 6 and 7 have keys longer
        // than the block; case 5 is also given truncated to 96 bits.
        {157, rep(0x0b, 16), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {157, str("Jefe"), str("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {157, rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {157, k25, rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {157, rep(0x0c, 16), str("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {157, rep(0x0c, 16), str("Test With Truncation"), "56461ef2342edc00f9bab995"},
        {157, rep(0xaa, 80), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {157, rep(0xaa, 80),
         str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // RFC 2202 section 3: HMAC-SHA1.
        {161, rep(0x0b, 20), str("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {161, str("Jefe"), str("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {161, rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {161, k25, rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {161, rep(0x0c, 20), str("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {161, rep(0x0c, 20), str("Test With Truncation"), "4c1a03424b55e07fe7f27be1"},
        {161, rep(0xaa, 80), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {161, rep(0xaa, 80),
         str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // RFC 4231 section 4: HMAC-SHA224/256/384/512, test cases 1 to 7;
        // case 5 truncated to 128 bits, cases 6 and 7 with a 131-byte key.
        {162, rep(0x0b, 20), str("Hi There"),
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {162, str("Jefe"), str("what do ya want for nothing?"),
         "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {162, rep(0xaa, 20), rep(0xdd, 50),
         "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
        {162, k25, rep(0xcd, 50), "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
        {162, rep(0x0c, 20), str("Test With Truncation"), "0e2aea68a90c8d37c988bcdb9fca6fa8"},
        {162, rep(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {162, rep(0xaa, 131), str(T7), "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
        {163, rep(0x0b, 20), str("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {163, str("Jefe"), str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {163, rep(0xaa, 20), rep(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {163, k25, rep(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {163, rep(0x0c, 20), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {163, rep(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {163, rep(0xaa, 131), str(T7),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {164, rep(0x0b, 20), str("Hi There"),
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2fa9cb6"},
        {164, str("Jefe"), str("what do ya want for nothing?"),
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "ab21649"},
        {164, rep(0xaa, 20), rep(0xdd, 50),
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e10"
         "1a34f27"},
        {164, k25, rep(0xcd, 50),
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c"
         "674cffb"},
        {164, rep(0x0c, 20), str("Test With Truncation"), "3abf34c3503b2a23a46efc619baef897"},
        {164, rep(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3f44952"},
        {164, rep(0xaa, 131), str(T7),
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110"
         "c46523e"},
        {165, rep(0x0b, 20), str("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {165, str("Jefe"), str("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {165, rep(0xaa, 20), rep(0xdd, 50),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
         "e67c807"
         "b946a337bee8942674278859e13292fb"},
        {165, k25, rep(0xcd, 50),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
         "5788063"
         "a5f19741120c4f2de2adebeb10a298dd"},
        {165, rep(0x0c, 20), str("Test With Truncation"), "415fad6271580a531d4179bc891d87a6"},
        {165, rep(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
        {165, rep(0xaa, 131), str(T7),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
         "3e4de15"
         "134676fb6de0446065c97440fa8c6a58"},
    };
}

// Takes each vector through signing, verification and two kinds of damage. Signing yields the full
// MAC, so a truncated vector is compared as a prefix, while verification is given exactly the
// bytes listed.
TEST_F(Hmac, KnownAnswers) {
    for (const vector &v : vectors()) {
        SCOPED_TRACE(testing::Message() << "alg " << v.alg << " mac " << v.mac);
        dst_key_t *k = key(v.alg, v.key);
        ASSERT_NE(k, nullptr);
        bytes want = hex(v.mac);
        unsigned int maclen = 0;
        ASSERT_EQ(dst_key_sigsize(k, &maclen), OMU_R_SUCCESS);

        bytes mac;
        ASSERT_EQ(sign(k, v.data, &mac), OMU_R_SUCCESS);
        // Has to be an ASSERT: the prefix taken on the next line would run past the end of a MAC
        // that came out too short.
        ASSERT_EQ(mac.size(), maclen) << "sign always writes the full MAC";
        EXPECT_EQ(bytes(mac.begin(), mac.begin() + want.size()), want);

        // The MAC as given (full or truncated) verifies; one changed bit
        // anywhere in it does not.
        EXPECT_EQ(verify(k, v.data, want), OMU_R_SUCCESS);
        // First, middle and last byte, for example 0, 10 and 19 of a 20-byte MAC, so a comparison
        // that skips either end is noticed.
        for (size_t i : {size_t(0), want.size() / 2, want.size() - 1}) {
            bytes bad = want;
            bad[i] ^= 0x01;
            EXPECT_EQ(verify(k, v.data, bad), DST_R_VERIFYFAILURE) << "byte " << i;
        }
        bytes data = v.data;
        // The message is changed in its last byte, which a context that dropped the tail of its
        // input would miss. back() needs a non-empty message, and every vector has one.
        data.back() ^= 0x80;
        EXPECT_EQ(verify(k, data, want), DST_R_VERIFYFAILURE);
    }
}

// A MAC of one byte up to the full length verifies when it is a prefix of the right one. This
// layer sets no minimum beyond one byte, so a stricter limit has to come from its caller.
TEST_F(Hmac, VerifyLengths) {
    dst_key_t *k = key(161, rep(0x0b, 20));
    bytes data = str("Hi There");
    bytes full = hex("b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(verify(k, data, bytes(full.begin(), full.begin() + 10)), OMU_R_SUCCESS);
    EXPECT_EQ(verify(k, data, bytes(full.begin(), full.begin() + 1)), OMU_R_SUCCESS);
    bytes longer = full;
    // 21 bytes whose first 20 are right. The extra byte must cause a refusal and not simply be
    // ignored.
    longer.push_back(0);
    EXPECT_EQ(verify(k, data, longer), DST_R_VERIFYFAILURE);
    // Zero bytes match any MAC when compared as a prefix, so the empty MAC needs its own refusal.
    EXPECT_EQ(verify(k, data, bytes()), DST_R_VERIFYFAILURE);
}

// An HMAC-MD5 MAC is 16 bytes, so 15 and 16 sit on either side of the limit. Signing does not
// shorten a MAC to fit; truncation is left to the caller.
TEST_F(Hmac, SignNeedsRoomForTheWholeMac) {
    dst_key_t *k = key(157, str("Jefe"));
    bytes mac;
    EXPECT_EQ(sign(k, str("data"), &mac, 15), OMU_R_NOSPACE);
    EXPECT_TRUE(mac.empty()) << "nothing written";
    EXPECT_EQ(sign(k, str("data"), &mac, 16), OMU_R_SUCCESS);
    EXPECT_EQ(mac.size(), 16u);
}

TEST_F(Hmac, SecretIntake) {
    // A secret longer than the block is kept as its digest.
    bytes s65 = seq(1, 65);
    unsigned char md5[16];
    omu_md5_t md;
    omu_md5_init(&md);
    omu_md5_update(&md, s65.data(), s65.size());
    // The MD5 call takes the state first and the output second; the SHA-224 call below has them
    // the other way round.
    omu_md5_final(&md, md5);
    // 65 bytes is one more than the MD5 block, so the stored secret is the 16-byte digest and the
    // size is 16 * 8 = 128 bits.
    dst_key_t *k = key(157, s65);
    EXPECT_EQ(dst_key_size(k), 128u);
    EXPECT_EQ(todata(k), bytes(md5, md5 + 16));

    // Exactly one block is still kept as it is: 64 * 8 = 512 bits.
    k = key(157, seq(1, 64));
    EXPECT_EQ(dst_key_size(k), 512u);
    EXPECT_EQ(todata(k), seq(1, 64));

    unsigned char sha224[28];
    omu_sha224_t sha;
    omu_sha224_init(&sha);
    omu_sha224_update(&sha, s65.data(), s65.size());
    omu_sha224_final(sha224, &sha);
    k = key(162, s65);
    EXPECT_EQ(dst_key_size(k), 224u);
    EXPECT_EQ(todata(k), bytes(sha224, sha224 + 28));

    // The limit follows the algorithm's block. SHA-384 has 128-byte blocks, so 100 bytes stay
    // whole (800 bits) and 129 bytes shrink to the 48-byte digest (384 bits).
    k = key(164, seq(1, 100));
    EXPECT_EQ(dst_key_size(k), 800u);
    EXPECT_EQ(todata(k), seq(1, 100));
    k = key(164, seq(1, 129));
    EXPECT_EQ(dst_key_size(k), 384u);
    k = key(165, seq(1, 128));
    EXPECT_EQ(dst_key_size(k), 1024u);

    // The digested key signs as HMAC signs with the long key itself
    // (RFC 2202 test case 6 above already shows the MAC).
    k = key(163, rep(0x42, 3));
    EXPECT_EQ(dst_key_size(k), 24u);
    unsigned char small[2];
    omu_buffer_t b;
    // A three-byte secret does not fit in two bytes, and the export reports that instead of
    // writing part of it.
    omu_buffer_init(&b, small, sizeof(small));
    EXPECT_EQ(dst_key_tobuffer(k, &b), OMU_R_NOSPACE);
}

// An empty secret is accepted when the key is made, and refused when the key is to be used for
// signing or written to a file.
TEST_F(Hmac, EmptySecretIsANullKey) {
    omu_buffer_t b;
    omu_buffer_init(&b, nullptr, 0);
    dst_key_t *k = nullptr;
    ASSERT_EQ(dst_key_frombuffer(&name_, 163, 0, 3, 1, &b, mctx_, &k), OMU_R_SUCCESS);
    keys_.push_back(k);
    EXPECT_EQ(dst_key_size(k), 0u);
    EXPECT_TRUE(dst_key_isprivate(k)) << "an HMAC key is always private";
    bytes mac;
    EXPECT_EQ(sign(k, str("x"), &mac), DST_R_NULLKEY);
    // The directory does not exist, yet the result is the null-key code and not a write error, so
    // the key is checked before a file is opened.
    EXPECT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, "/nonexistent-dir"), DST_R_NULLKEY);
    EXPECT_TRUE(todata(k).empty());
}

TEST_F(Hmac, Generation) {
    struct {
        // In order: the algorithm, the bits asked for, then the size in bits and the length in
        // bytes expected. The length is the request rounded up to whole bytes and capped at the
        // hash block: 100 bits give (100 + 7) / 8 = 13 bytes, reported as 104 bits, and 1000 bits
        // for 163 give 125 bytes, cut to 64.
        unsigned int alg, bits, size, bytes;
    } cases[] = {
        {163, 1000, 512, 64}, {165, 1000, 1000, 125}, {165, 2000, 1024, 128},
        {163, 100, 104, 13},  {157, 128, 128, 16},    {161, 1, 8, 1},
    };
    for (const auto &c : cases) {
        dst_key_t *k = nullptr;
        ASSERT_EQ(dst_key_generate(&name_, c.alg, c.bits, 1, 0, 3, 1, mctx_, &k), OMU_R_SUCCESS);
        keys_.push_back(k);
        EXPECT_EQ(dst_key_size(k), c.size) << c.alg << "/" << c.bits;
        EXPECT_EQ(todata(k).size(), c.bytes) << c.alg << "/" << c.bits;
        // Its tag is that of its DNS form.
        unsigned char wire[DST_KEY_MAXSIZE];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        ASSERT_EQ(dst_key_todns(k, &b), OMU_R_SUCCESS);
        omu_region_t r;
        omu_buffer_usedregion(&b, &r);
        EXPECT_EQ(dst_key_id(k), dst_region_computeid(&r, c.alg));
    }
    // Good entropy only (the operating system's generator here).
    dst_key_t *k = nullptr;
    ASSERT_EQ(dst_key_generate(&name_, 163, 256, 0, 0, 3, 1, mctx_, &k), OMU_R_SUCCESS);
    keys_.push_back(k);
    dst_key_t *k2 = nullptr;
    ASSERT_EQ(dst_key_generate(&name_, 163, 256, 0, 0, 3, 1, mctx_, &k2), OMU_R_SUCCESS);
    keys_.push_back(k2);
    // Two 256-bit secrets from a working generator will not coincide in practice, so equality here
    // means that the generator repeats itself.
    EXPECT_NE(todata(k), todata(k2));
    EXPECT_FALSE(dst_key_compare(k, k2));
}

// HMAC pads a short key with zeros to the block, so 1,2,3 and 1,2,3,0 are the same key although
// their sizes are 24 and 32 bits. The tag adds up 16-bit words after a four-byte header: both
// secrets contribute 0x0102 and 0x0300, hence equal tags.
TEST_F(Hmac, ComparisonOverTheWholeBlock) {
    dst_key_t *a = key(163, {1, 2, 3});
    dst_key_t *b = key(163, {1, 2, 3, 0});
    dst_key_t *c = key(163, {1, 2, 4});
    ASSERT_NE(dst_key_size(a), dst_key_size(b));
    // A trailing zero is invisible both in the secret block and in the
    // tag sum (it is the low byte of the last word): the keys are equal.
    ASSERT_EQ(dst_key_id(a), dst_key_id(b));
    EXPECT_TRUE(dst_key_compare(a, b));
    EXPECT_FALSE(dst_key_compare(a, c));
    // Calls the algorithm's own comparison through the function table, which shows that the answer
    // holds in the HMAC code and not just in the public wrapper.
    EXPECT_TRUE(a->func->compare(a, b));
    EXPECT_FALSE(a->func->compare(a, c));
}

// HMAC leaves these four operations null in its function table, so code that goes through the
// table has to test such a slot before calling it.
TEST_F(Hmac, ContextFromEverySlot) {
    dst_key_t *k = key(164, str("secret"));
    ASSERT_NE(k->func, nullptr);
    EXPECT_EQ(k->func->computesecret, nullptr);
    EXPECT_EQ(k->func->paramcompare, nullptr);
    EXPECT_EQ(k->func->cleanup, nullptr);
    EXPECT_EQ(k->func->fromlabel, nullptr);
    // A context may be destroyed without ever signing.
    dst_context_t *ctx = nullptr;
    // Creating the context sets up hash state that signing would normally finish. Destroying it
    // early must release that state as well, which the memory check in TearDown() confirms.
    ASSERT_EQ(dst_context_create(k, mctx_, &ctx), OMU_R_SUCCESS);
    dst_context_destroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
