// HMACs over MD5, SHA-1 and the SHA-2 family: the RFC 2202 and RFC 4231
// vectors (truncated and long-key cases included), the key block, truncated
// verification and what sign leaves in the context.
#include <gtest/gtest.h>
#include <omu/hmacmd5.h>
#include <omu/hmacsha.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "digest_peer.h"

namespace {

using namespace digest_peer;

// Runs six HMACs through one set of tests by describing each as a row of sizes and function
// pointers that work on an untyped context. The table from hmacs() drives the tests of behaviour,
// while vectors() holds published cases that find their row by name through hmac(). A computation
// goes init, update, then sign or verify; both of the last two use up the context, so init must
// run again before it is reused. The tests also read the raw bytes of a context to see which parts
// are cleared.
template <typename T>
bool all_zero(const T *p, size_t n) {
    // Reading through unsigned char is allowed for an object of any type, and it covers padding as
    // well as members. A length of 0 gives true.
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// One HMAC behind a uniform shape. `sign` takes a length (HMAC-MD5 signs
// all 16 bytes, so the wrapper truncates); `digest_part` is the size of the
// leading digest context inside the HMAC context.
struct Hmac {
    // hmac() looks rows up by this string, so it must match the alg text used in vectors(). The
    // macro rows get it by turning their first argument into a string.
    const char *name;
    size_t L;  // MAC length
    size_t B;  // block and key length
    // Size of the whole HMAC context, the range that must be zero after sign when sign_invalidates
    // is set.
    size_t ctx_size;
    size_t digest_part;
    // True for MD5 and SHA-1, where sign clears the whole context. For the others sign clears the
    // digest part and the key block stays readable.
    bool sign_invalidates;
    // The three arguments are the context, the key and the key's length. A null key is passed
    // together with length 0.
    void (*init)(void *, const unsigned char *, unsigned int);
    void (*update)(void *, const unsigned char *, unsigned int);
    // The length may not exceed L, and the output needs room for that many bytes.
    void (*sign)(void *, unsigned char *, size_t);
    // Signs internally and compares the given number of leading bytes, so it ends the computation
    // just as sign does. The MAC pointer is not const, which is why callers cast or use a mutable
    // string.
    bool (*verify)(void *, unsigned char *, size_t);
    // Points into the context itself, so the bytes change with the next init and last no longer
    // than the context.
    const unsigned char *(*key)(void *);
};

// Builds a row by pasting alg into the type and function names: sha1 gives omu_hmacsha1_t,
// omu_hmacsha1_init and so on. The argument named field is the digest member inside that type; its
// size is taken with sizeof on a null pointer, which is never evaluated. The lambdas capture
// nothing, so they convert to the plain function pointers of Hmac, and they cast the context back
// to its real type before the call.
#define SHA_HMAC(alg, L, B, field, inv)                                                 \
    Hmac {                                                                              \
#alg, L, B, sizeof(omu_hmac##alg##_t), sizeof(((omu_hmac##alg##_t *)nullptr)->field), \
            inv,                                                                               \
            [](void *c, const unsigned char *k, unsigned int n) {                              \
                omu_hmac##alg##_init(static_cast<omu_hmac##alg##_t *>(c), k, n);               \
            },                                                                                 \
            [](void *c, const unsigned char *m, unsigned int n) {                              \
                omu_hmac##alg##_update(static_cast<omu_hmac##alg##_t *>(c), m, n);             \
            },                                                                                 \
            [](void *c, unsigned char *d, size_t n) {                                          \
                omu_hmac##alg##_sign(static_cast<omu_hmac##alg##_t *>(c), d, n);               \
            },                                                                                 \
            [](void *c, unsigned char *d, size_t n) {                                          \
                return omu_hmac##alg##_verify(static_cast<omu_hmac##alg##_t *>(c), d, n) != 0; \
            },                                                                                 \
            [](void *c) -> const unsigned char * {                                             \
                return static_cast<omu_hmac##alg##_t *>(c)->key;                               \
            } \
    }

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. B is 64 up to SHA-256 and 128 for SHA-384 and SHA-512. MD5 is written out by hand
// because its sign takes no length and its verify has another name.
const std::vector<Hmac> &hmacs() {
    static const std::vector<Hmac> v = {
        {"md5", 16, 64, sizeof(omu_hmacmd5_t), sizeof(omu_md5_t), true,
         [](void *c, const unsigned char *k, unsigned int n) {
             omu_hmacmd5_init(static_cast<omu_hmacmd5_t *>(c), k, n);
         },
         [](void *c, const unsigned char *m, unsigned int n) {
             omu_hmacmd5_update(static_cast<omu_hmacmd5_t *>(c), m, n);
         },
         [](void *c, unsigned char *d, size_t n) {
             // omu_hmacmd5_sign writes all 16 bytes, but the caller may have asked for fewer, for
             // example 12. Signing into a local array keeps the rest out of the caller's buffer; n
             // must not be above 16.
             unsigned char full[16];
             omu_hmacmd5_sign(static_cast<omu_hmacmd5_t *>(c), full);
             std::memcpy(d, full, n);
         },
         [](void *c, unsigned char *d, size_t n) {
             return omu_hmacmd5_verify2(static_cast<omu_hmacmd5_t *>(c), d, n) != 0;
         },
         [](void *c) -> const unsigned char * { return static_cast<omu_hmacmd5_t *>(c)->key; }},
        SHA_HMAC(sha1, 20, 64, sha1ctx, true),
        SHA_HMAC(sha224, 28, 64, sha224ctx, false),
        SHA_HMAC(sha256, 32, 64, sha256ctx, false),
        SHA_HMAC(sha384, 48, 128, sha384ctx, false),
        SHA_HMAC(sha512, 64, 128, sha512ctx, false),
    };
    return v;
}

const Hmac &hmac(std::string_view name) {
    for (const auto &h : hmacs()) {
        if (name == h.name) {
            return h;
        }
    }
    // An unknown name records a failure without stopping the test. The first row is returned
    // because the function has to give back a valid reference.
    ADD_FAILURE() << name;
    return hmacs()[0];
}

// Raw storage that can hold any of the contexts, since a test does not know the type behind a row.
// The array must be at least as large as the largest ctx_size and aligned for each type, so check
// both when adding a row.
struct Context {
    alignas(16) unsigned char bytes[512];
};

// Computes a MAC in a context of its own and returns it as hex, so it does not disturb a context
// the calling test is using. len may be shorter than L but not longer.
std::string mac_of(const Hmac &h, const std::string &key, const std::string &msg, size_t len) {
    Context c;
    h.init(c.bytes, u8(key), unsigned(key.size()));
    h.update(c.bytes, u8(msg), unsigned(msg.size()));
    // 64 bytes fit the longest MAC, that of SHA-512.
    unsigned char out[64];
    h.sign(c.bytes, out, len);
    return tohex(out, len);
}

// One published case. Key and data are std::string so that they can hold arbitrary bytes with a
// known length.
struct Vector {
    const char *alg;
    const char *name;
    std::string key;
    std::string data;
    size_t truncated;  // 0: the full MAC
    // Expected MAC in lower-case hex, two digits per byte compared: with truncated at 12 it has 24
    // digits.
    const char *mac;
};

// 152 bytes, longer than the 128-byte block of SHA-384 and SHA-512 and so than the 64-byte block
// of the other two that use it.
const std::string kRfc4231Case7 =
    "This is a test using a larger than block-size key and a larger than block-size data. The "
    "key needs to be hashed before being used by the HMAC algorithm.";

// RFC 2202 sections 2 and 3 (HMAC-MD5, HMAC-SHA1) and RFC 4231 section 4
// (HMAC-SHA224 to HMAC-SHA512); case 5 of each is the truncated output,
// cases 6 and 7 the keys longer than a block.
const std::vector<Vector> &vectors() {
    // Built on the first call, from inside a test, by which time kRfc4231Case7 has been
    // constructed. Calling this from another global's initializer could copy that string too
    // early. The long keys are sized by block: 80 bytes exceed the 64 of MD5 and SHA-1, and 131
    // exceed the 128 of SHA-384 and SHA-512.
    static const std::vector<Vector> v = {
        {"md5", "RFC 2202 1", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), std::string("Hi There"), 0,
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"md5", "RFC 2202 2", std::string("Jefe"), std::string("what do ya want for nothing?"), 0,
         "750c783e6ab0b503eaa86e310a5db738"},
        {"md5", "RFC 2202 3", unhex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), rep("\xdd", 50), 0,
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {"md5", "RFC 2202 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0, "697eaf0aca3a3aea3a75164746ffaa79"},
        {"md5", "RFC 2202 5", unhex("0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"),
         std::string("Test With Truncation"), 12, "56461ef2342edc00f9bab995"},
        {"md5", "RFC 2202 6", rep("\xaa", 80),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"md5", "RFC 2202 7", rep("\xaa", 80),
         std::string("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         0, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"sha1", "RFC 2202 1", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
         std::string("Hi There"), 0, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"sha1", "RFC 2202 2", std::string("Jefe"), std::string("what do ya want for nothing?"), 0,
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"sha1", "RFC 2202 3", unhex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), rep("\xdd", 50),
         0, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"sha1", "RFC 2202 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"sha1", "RFC 2202 5", unhex("0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"),
         std::string("Test With Truncation"), 12, "4c1a03424b55e07fe7f27be1"},
        {"sha1", "RFC 2202 6", rep("\xaa", 80),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"sha1", "RFC 2202 7", rep("\xaa", 80),
         std::string("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         0, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"sha224", "RFC 4231 1", rep("\x0b", 20), std::string("Hi There"), 0,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"sha224", "RFC 4231 2", std::string("Jefe"), std::string("what do ya want for nothing?"),
         0, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"sha224", "RFC 4231 3", rep("\xaa", 20), rep("\xdd", 50), 0,
         "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
        {"sha224", "RFC 4231 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0, "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
        {"sha224", "RFC 4231 5", rep("\x0c", 20), std::string("Test With Truncation"), 16,
         "0e2aea68a90c8d37c988bcdb9fca6fa8"},
        {"sha224", "RFC 4231 6", rep("\xaa", 131),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {"sha224", "RFC 4231 7", rep("\xaa", 131), kRfc4231Case7, 0,
         "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
        {"sha256", "RFC 4231 1", rep("\x0b", 20), std::string("Hi There"), 0,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"sha256", "RFC 4231 2", std::string("Jefe"), std::string("what do ya want for nothing?"),
         0, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"sha256", "RFC 4231 3", rep("\xaa", 20), rep("\xdd", 50), 0,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"sha256", "RFC 4231 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"sha256", "RFC 4231 5", rep("\x0c", 20), std::string("Test With Truncation"), 16,
         "a3b6167473100ee06e0c796c2955552b"},
        {"sha256", "RFC 4231 6", rep("\xaa", 131),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"sha256", "RFC 4231 7", rep("\xaa", 131), kRfc4231Case7, 0,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"sha384", "RFC 4231 1", rep("\x0b", 20), std::string("Hi There"), 0,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2fa9cb6"},
        {"sha384", "RFC 4231 2", std::string("Jefe"), std::string("what do ya want for nothing?"),
         0,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "ab21649"},
        {"sha384", "RFC 4231 3", rep("\xaa", 20), rep("\xdd", 50), 0,
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e10"
         "1a34f27"},
        {"sha384", "RFC 4231 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0,
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c"
         "674cffb"},
        {"sha384", "RFC 4231 5", rep("\x0c", 20), std::string("Test With Truncation"), 16,
         "3abf34c3503b2a23a46efc619baef897"},
        {"sha384", "RFC 4231 6", rep("\xaa", 131),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3f44952"},
        {"sha384", "RFC 4231 7", rep("\xaa", 131), kRfc4231Case7, 0,
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110"
         "c46523e"},
        {"sha512", "RFC 4231 1", rep("\x0b", 20), std::string("Hi There"), 0,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"sha512", "RFC 4231 2", std::string("Jefe"), std::string("what do ya want for nothing?"),
         0,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"sha512", "RFC 4231 3", rep("\xaa", 20), rep("\xdd", 50), 0,
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
         "e67c807b946a337bee8942674278859e13292fb"},
        {"sha512", "RFC 4231 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         rep("\xcd", 50), 0,
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
         "5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"sha512", "RFC 4231 5", rep("\x0c", 20), std::string("Test With Truncation"), 16,
         "415fad6271580a531d4179bc891d87a6"},
        {"sha512", "RFC 4231 6", rep("\xaa", 131),
         std::string("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"sha512", "RFC 4231 7", rep("\xaa", 131), kRfc4231Case7, 0,
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
         "3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    return v;
}

TEST(Hmac, RfcVectorsSignAndVerify) {
    for (const auto &v : vectors()) {
        const Hmac &h = hmac(v.alg);
        SCOPED_TRACE(std::string(v.alg) + " " + v.name);
        // The length for both sign and verify: 12 for the truncated MD5 case, 16 for a full MD5
        // MAC.
        size_t len = v.truncated != 0 ? v.truncated : h.L;
        EXPECT_EQ(mac_of(h, v.key, v.data, len), v.mac);

        // The message fed in two pieces gives the same MAC.
        Context c;
        h.init(c.bytes, u8(v.key), unsigned(v.key.size()));
        // With an odd length the second piece takes the extra byte: 73 bytes are fed as 36 and 37.
        size_t half = v.data.size() / 2;
        h.update(c.bytes, u8(v.data), unsigned(half));
        h.update(c.bytes, u8(v.data) + half, unsigned(v.data.size() - half));
        // The vector is hex text while verify compares raw bytes, so it is converted first. The
        // string is not const because verify wants a mutable pointer.
        std::string mac = unhex(v.mac);
        EXPECT_TRUE(h.verify(c.bytes, reinterpret_cast<unsigned char *>(mac.data()), len));

        // A difference in any compared byte fails verification.
        for (size_t i : {size_t(0), len - 1}) {
            std::string bad = mac;
            // Flips a single bit, in the first compared byte and then in the last. For a MAC cut
            // to 12 bytes the last is byte 11, so an off-by-one in the compared length would show.
            bad[i] ^= 0x01;
            // The verify before this used up the context, so key and message have to be fed again
            // on each pass.
            h.init(c.bytes, u8(v.key), unsigned(v.key.size()));
            h.update(c.bytes, u8(v.data), unsigned(v.data.size()));
            EXPECT_FALSE(h.verify(c.bytes, reinterpret_cast<unsigned char *>(bad.data()), len))
                << "byte " << i;
        }
    }
}

TEST(Hmac, TruncatedVerifyComparesOnlyThePrefix) {
    const std::string key = "key", msg = "message";
    for (const auto &h : hmacs()) {
        SCOPED_TRACE(h.name);
        std::string mac = unhex(mac_of(h, key, msg, h.L));
        std::string tampered = mac;
        // The shortest MAC here has 16 bytes, so the changed byte is at index 15 or later and lies
        // outside the 10-byte prefix for all rows.
        tampered[h.L - 1] ^= 0xff;  // beyond the first 10 bytes
        Context c;
        h.init(c.bytes, u8(key), unsigned(key.size()));
        h.update(c.bytes, u8(msg), unsigned(msg.size()));
        EXPECT_TRUE(h.verify(c.bytes, reinterpret_cast<unsigned char *>(tampered.data()), 10));
        h.init(c.bytes, u8(key), unsigned(key.size()));
        h.update(c.bytes, u8(msg), unsigned(msg.size()));
        // The same altered MAC, now compared in full, reaches the changed last byte and must be
        // refused.
        EXPECT_FALSE(h.verify(c.bytes, reinterpret_cast<unsigned char *>(tampered.data()), h.L));
        // A zero-length comparison has nothing to differ in.
        h.init(c.bytes, u8(key), unsigned(key.size()));
        // No message was fed after init, so the computed MAC belongs to another message
        // altogether; with length 0 that makes no difference.
        EXPECT_TRUE(h.verify(c.bytes, reinterpret_cast<unsigned char *>(tampered.data()), 0));
        // A shorter sign writes exactly the MAC's first bytes.
        EXPECT_EQ(mac_of(h, key, msg, 7), tohex(u8(mac), 7));
    }
}

TEST(Hmac, KeyBlock) {
    for (const auto &h : hmacs()) {
        SCOPED_TRACE(h.name);
        Context c;
        // Exactly B bytes: used as they are.
        std::string exact;
        for (size_t i = 0; i < h.B; i++) {
            // Gives neighbouring bytes different values, so a shifted or shortened copy would
            // show. In a 128-byte key, byte 73 is 73 * 7 + 1 = 512, which is stored as 0; the
            // comparison by memcmp does not stop there.
            exact += char(i * 7 + 1);
        }
        h.init(c.bytes, u8(exact), unsigned(exact.size()));
        // The stored block is the key itself, not the key combined with a pad, so it can be
        // compared directly.
        EXPECT_EQ(std::memcmp(h.key(c.bytes), exact.data(), h.B), 0);

        // B + 1 bytes: replaced by their digest, then zeros. The digest of
        // the key is the MAC's own hash: HMAC with an empty message under
        // the digest-as-key equals HMAC under the long key.
        std::string longer = exact + "x";
        h.init(c.bytes, u8(longer), unsigned(longer.size()));
        // Copies the block out, since the init with an empty key further down overwrites it in the
        // context.
        std::string block(reinterpret_cast<const char *>(h.key(c.bytes)), h.B);
        // The digest fills the first L bytes and zeros the rest: 44 zeros for SHA-1 (64 - 20), 64
        // for SHA-512 (128 - 64).
        EXPECT_TRUE(all_zero(block.data() + h.L, h.B - h.L));
        EXPECT_FALSE(all_zero(block.data(), h.L));
        // The digest has L bytes, fewer than B, so as a key it is taken without hashing. Equal
        // MACs therefore show that the block held the right digest, with no need to call the plain
        // hash functions.
        EXPECT_EQ(mac_of(h, longer, "m", h.L), mac_of(h, block.substr(0, h.L), "m", h.L));

        // An empty key: an all-zero block.
        h.init(c.bytes, nullptr, 0);
        // Checks all B bytes, and since the context last held the long key's digest, zeros here
        // mean that init wrote the block anew.
        EXPECT_TRUE(all_zero(h.key(c.bytes), h.B));
    }
}

TEST(Hmac, WhatSignLeavesInTheContext) {
    const std::string key = "a secret key", msg = "message";
    for (const auto &h : hmacs()) {
        SCOPED_TRACE(h.name);
        Context c;
        // Fills the storage with a nonzero pattern, so that zeros found later were written by the
        // HMAC functions and were not there by chance. This includes bytes that init may leave
        // alone.
        std::memset(c.bytes, 0x77, sizeof(c.bytes));
        h.init(c.bytes, u8(key), unsigned(key.size()));
        h.update(c.bytes, u8(msg), unsigned(msg.size()));
        unsigned char out[64];
        h.sign(c.bytes, out, h.L);
        // The two outcomes differ by algorithm and the tests pin both, so a change that clears
        // more or less in one of them must update its row in hmacs().
        if (h.sign_invalidates) {
            EXPECT_TRUE(all_zero(c.bytes, h.ctx_size));
        } else {
            // The digest part is zeroed by its final; the key block stays.
            EXPECT_TRUE(all_zero(c.bytes, h.digest_part));
            // Compares the 12 bytes of the key at the start of the block; the padding after them
            // is not looked at.
            EXPECT_EQ(std::memcmp(h.key(c.bytes), key.data(), key.size()), 0);
        }
        // The same holds after verify, which signs.
        h.init(c.bytes, u8(key), unsigned(key.size()));
        // out still holds the MAC of "message", while the context was started again without an
        // update.
        EXPECT_FALSE(h.verify(c.bytes, out, h.L));  // MAC of an empty message differs
        // The context is cleared after a failed verification too, not just after a match.
        EXPECT_TRUE(all_zero(c.bytes, h.sign_invalidates ? h.ctx_size : h.digest_part));
    }
    // Invalidate zeroes every byte of any HMAC context.
    omu_hmacsha256_t s;
    // The table has no entry for invalidate, so three types are called by name. Init comes first
    // and nothing is signed, which means the clearing seen here is the work of invalidate alone,
    // key block included.
    omu_hmacsha256_init(&s, u8(key), unsigned(key.size()));
    omu_hmacsha256_invalidate(&s);
    EXPECT_TRUE(all_zero(&s, sizeof(s)));
    omu_hmacsha512_t s5;
    omu_hmacsha512_init(&s5, u8(key), unsigned(key.size()));
    omu_hmacsha512_invalidate(&s5);
    EXPECT_TRUE(all_zero(&s5, sizeof(s5)));
    omu_hmacmd5_t m;
    omu_hmacmd5_init(&m, u8(key), unsigned(key.size()));
    omu_hmacmd5_invalidate(&m);
    EXPECT_TRUE(all_zero(&m, sizeof(m)));
}

TEST(HmacDeathTest, LengthAboveMacLength) {
    omu_hmacsha1_t c;
    unsigned char out[64];
    omu_hmacsha1_init(&c, nullptr, 0);
    // 21 is one more than the 20 bytes of a SHA-1 MAC. The pattern leaves the right side of the
    // comparison open, because the text printed there depends on how the length constant is
    // written.
    EXPECT_DEATH(omu_hmacsha1_sign(&c, out, 21), "REQUIRE\\(len <= .*\\) failed");
    omu_hmacsha256_t c2;
    omu_hmacsha256_init(&c2, nullptr, 0);
    // 33 is one above the SHA-256 length. The buffer has 64 bytes, so the length limit is the one
    // condition broken.
    EXPECT_DEATH((void)omu_hmacsha256_verify(&c2, out, 33), "REQUIRE");
    omu_hmacmd5_t c3;
    omu_hmacmd5_init(&c3, nullptr, 0);
    // MD5 has its length check in verify2, since its sign takes no length; 17 is one above the 16
    // bytes of the MAC.
    EXPECT_DEATH((void)omu_hmacmd5_verify2(&c3, out, 17), "REQUIRE");
}

}  // namespace
