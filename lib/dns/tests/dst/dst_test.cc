// The key layer's start-up and registry, its result texts, key objects
// (DNS form, key tags, comparison, sizes, metadata), context dispatch,
// entropy access and the GSS-API entry points.
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "dst/dst_internal.h"
#include "namestore_testutil.h"

namespace {

// The memory context and the library are started once for the suite, while names and keys belong
// to one test. A test that stops the library must start it again before it ends, because the next
// tests and TearDown rely on it. Keys put into keys_ are freed after the test, so a test must not
// free those itself.
class Dst : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        // The library was given the memory context at start-up, so it has to stop before the
        // context is destroyed.
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    void TearDown() override {
        for (dst_key_t *&k : keys_)
            if (k != nullptr) dst_key_free(&k);
    }

    dns_name_t *name(const char *text) { return names_.name(text); }

    // A key from DNS-form bytes; the result is returned, the key kept.
    omu_result_t fromdns(const std::vector<unsigned char> &wire, dst_key_t **keyp,
                         const char *owner = "example.") {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(wire.data()), wire.size());
        // A fresh buffer counts as empty; adding the size marks the bytes as used, which makes
        // them readable for the parser.
        omu_buffer_add(&b, wire.size());
        omu_result_t r = dst_key_fromdns(name(owner), 1, &b, mctx_, keyp);
        // Only a successful call hands over a key. After a failure keys_ is unchanged, and callers
        // check that their pointer is still null.
        if (r == OMU_R_SUCCESS) {
            EXPECT_EQ(omu_buffer_remaininglength(&b), 0u) << "the DNS form is consumed";
            keys_.push_back(*keyp);
        }
        return r;
    }

    // Returns what was written even when another result than success is expected, so a caller can
    // also inspect a failed call.
    std::vector<unsigned char> todns(const dst_key_t *key, omu_result_t expect = OMU_R_SUCCESS) {
        unsigned char data[DST_KEY_MAXSIZE];
        omu_buffer_t b;
        omu_buffer_init(&b, data, sizeof(data));
        EXPECT_EQ(dst_key_todns(key, &b), expect);
        return std::vector<unsigned char>(data, data + omu_buffer_usedlength(&b));
    }

    static inline omu_mem_t *mctx_ = nullptr;
    NameStore names_;
    std::vector<dst_key_t *> keys_;
};

TEST_F(Dst, RegistryHoldsTheHmacFamily) {
    // Besides the gaps between the known numbers, the refused list holds 256 and 100000, which do
    // not fit the one-byte algorithm field of a DNS key; the lookup must cope with them as well.
    for (unsigned int alg : {157u, 161u, 162u, 163u, 164u, 165u})
        EXPECT_TRUE(dst_algorithm_supported(alg)) << alg;
    // GSS-API has no implementation; 0, 4, 9 and private numbers none.
    for (unsigned int alg : {0u, 4u, 9u, 158u, 159u, 160u, 166u, 254u, 255u, 256u, 100000u})
        EXPECT_FALSE(dst_algorithm_supported(alg)) << alg;
}

TEST_F(Dst, ResultTexts) {
    // The position is the code's offset from 0x20000, so the UNUSED entries must stay in place.
    // The last one, "no engine", is at offset 21, which is 0x20015.
    const char *texts[] = {
        "algorithm is unsupported",
        "openssl failure",
        "built with no crypto support",
        "illegal operation for a null key",
        "public key is invalid",
        "private key is invalid",
        "UNUSED6",
        "error occurred writing key to disk",
        "invalid algorithm specific parameter",
        "UNUSED9",
        "UNUSED10",
        "sign failure",
        "UNUSED12",
        "UNUSED13",
        "verify failure",
        "not a public key",
        "not a private key",
        "not a key that can compute a secret",
        "failure computing a shared secret",
        "no randomness available",
        "bad key type",
        "no engine",
    };
    // A result code added without its text stops the build here instead of reading past the array
    // below.
    static_assert(sizeof(texts) / sizeof(texts[0]) == DST_R_NRESULTS);
    for (unsigned int i = 0; i < DST_R_NRESULTS; i++)
        EXPECT_STREQ(dst_result_totext(0x20000 + i), texts[i]) << i;
    EXPECT_STREQ(dst_result_totext(DST_R_NOENGINE), "no engine");
    // A code from outside this range still gets its general text.
    EXPECT_STREQ(dst_result_totext(OMU_R_NOSPACE), "ran out of space");
}

TEST_F(Dst, RestartAndMisuse) {
    // The suite has the library running at this point. Stopping it once is allowed, stopping it
    // twice aborts.
    dst_lib_destroy();
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and its
    // library state as they were.
    EXPECT_DEATH(dst_lib_destroy(), "RUNTIME_CHECK");
    // An engine name does not make the start fail, although no engine is used.
    ASSERT_EQ(dst_lib_init2(mctx_, nullptr, "ignored-engine", OMU_ENTROPY_GOODONLY), OMU_R_SUCCESS);
    EXPECT_TRUE(dst_algorithm_supported(DST_ALG_HMACSHA256));
    // Starting a library that is already running breaks a precondition and aborts.
    EXPECT_DEATH((void)dst_lib_init(mctx_, nullptr, 0), "REQUIRE");
    dst_lib_destroy();
    // Leaves the library running with the suite's own settings for the tests that follow.
    ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
}

// RFC 4034 section 5.4: the DNSKEY of dskey.example.com. has key tag 60485.
TEST_F(Dst, KeyTagOfRfc4034Example) {
    const char *b64 =
        "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZ"
        "DRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9Xzc"
        "nOf+EPbtG9DMBmADjFDc2w/rljwvFw==";
    unsigned char data[512] = {0x01, 0x00, 0x03, 0x05};  // flags 256, protocol 3, RSASHA1
    omu_buffer_t b;
    omu_buffer_init(&b, data, sizeof(data));
    // Marks the four header bytes as used, so that the decoded key data is appended behind them
    // and the used region becomes the whole DNSKEY data.
    omu_buffer_add(&b, 4);
    ASSERT_EQ(omu_base64_decodestring(b64, &b), OMU_R_SUCCESS);
    omu_region_t r;
    omu_buffer_usedregion(&b, &r);
    EXPECT_EQ(dst_region_computeid(&r, DST_ALG_RSASHA1), 60485);
}

TEST_F(Dst, KeyTagEdges) {
    // The tag is the sum of the 16-bit words with the carry folded back once. Row one is 0x0100 +
    // 0x0305 = 0x0405; a fifth byte 0xAB adds 0xAB00 and gives 0xAF05. For algorithm 1 the tag is
    // instead read from the third- and second-last bytes: 0x12 0x34 0x56 gives 0x1234.
    struct {
        std::vector<unsigned char> data;
        unsigned int alg;
        dns_keytag_t tag;
    } cases[] = {
        {{0x01, 0x00, 0x03, 0x05}, 5, 0x0405},
        {{0x01, 0x00, 0x03, 0x05, 0xAB}, 5, 0xAF05},  // odd byte is a high byte
        {{0xFF, 0xFF, 0x00, 0x02}, 5, 0x0002},        // 0x10001 folds to 2
        {{0x01, 0x00, 0x03, 0x01}, 1, 0x0003},        // RSAMD5: bytes before the last
        {{0x01, 0x00, 0x03, 0x01, 0x12, 0x34, 0x56}, 1, 0x1234},
    };
    for (const auto &c : cases) {
        omu_region_t r{const_cast<unsigned char *>(c.data.data()),
                       static_cast<uint32_t>(c.data.size())};
        EXPECT_EQ(dst_region_computeid(&r, c.alg), c.tag);
    }
    // Three bytes do not even hold the header of flags, protocol and algorithm, which is a
    // caller's error and not a result code.
    unsigned char three[3] = {1, 0, 3};
    omu_region_t r{three, 3};
    EXPECT_DEATH((void)dst_region_computeid(&r, 5), "REQUIRE");
}

TEST_F(Dst, FromDnsHeaders) {
    dst_key_t *key = nullptr;
    // One byte short of the four-byte header.
    EXPECT_EQ(fromdns({0x01, 0x00, 0x03}, &key), DST_R_INVALIDPUBLICKEY);
    // The flag 0x1000 announces two more bytes of flags, which are not there.
    EXPECT_EQ(fromdns({0x11, 0x00, 0x03, 0xA3}, &key), DST_R_INVALIDPUBLICKEY);  // 0x1000, no ext
    EXPECT_EQ(key, nullptr);

    // Only the header: a key without key material, whatever the algorithm.
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3}, &key), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_alg(key), 163u);
    EXPECT_EQ(dst_key_flags(key), 0x0100u);
    EXPECT_EQ(dst_key_proto(key), 3u);
    // The header alone is summed: 0x0100 + 0x03A3 = 0x04A3.
    EXPECT_EQ(dst_key_id(key), 0x04A3);
    EXPECT_EQ(dst_key_size(key), 0u);
    EXPECT_EQ(todns(key), (std::vector<unsigned char>{0x01, 0x00, 0x03, 0xA3}));
    dst_context_t *ctx = nullptr;
    // HMAC is supported, but there is no key material to sign with.
    EXPECT_EQ(dst_context_create(key, mctx_, &ctx), DST_R_NULLKEY);

    dst_key_t *alg4 = nullptr;
    // An object can be made from a bare header even when nothing implements its algorithm; the
    // calls below then refuse to work with it.
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x04}, &alg4), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_id(alg4), 0x0404);
    todns(alg4, DST_R_UNSUPPORTEDALG);
    // This key has no material either, yet the result is not DST_R_NULLKEY: the algorithm is
    // checked first.
    EXPECT_EQ(dst_context_create(alg4, mctx_, &ctx), DST_R_UNSUPPORTEDALG);
    EXPECT_FALSE(dst_key_isprivate(alg4));
    EXPECT_EQ(dst_key_setflags(alg4, 0x0101), DST_R_UNSUPPORTEDALG);

    // Key data of an algorithm without implementation is refused.
    dst_key_t *none = nullptr;
    EXPECT_EQ(fromdns({0x01, 0x00, 0x03, 0x04, 0xAA}, &none), DST_R_UNSUPPORTEDALG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Dst, DnsFormRoundTripWithExtendedFlags) {
    // The flags 0x1101 include 0x1000, so 0xBEEF is read as the extended flags and becomes the
    // upper half: 0xBEEF1101. The remaining six bytes are the secret, 48 bits.
    std::vector<unsigned char> wire = {0x11, 0x01, 0x03, 0xA3, 0xBE, 0xEF,
                                       's',  'e',  'c',  'r',  'e',  't'};
    dst_key_t *key = nullptr;
    ASSERT_EQ(fromdns(wire, &key), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_flags(key), 0xBEEF1101u);
    EXPECT_EQ(dst_key_size(key), 48u);
    EXPECT_EQ(todns(key), wire);
    omu_region_t r{wire.data(), static_cast<uint32_t>(wire.size())};
    // The tag covers the whole DNS form, extended flags included.
    EXPECT_EQ(dst_key_id(key), dst_region_computeid(&r, 163));

    // Five bytes take the four-byte header but not the two bytes of extended flags after it. The
    // call fails there and does not take back what it has written.
    unsigned char small[5];
    omu_buffer_t b;
    omu_buffer_init(&b, small, sizeof(small));
    EXPECT_EQ(dst_key_todns(key, &b), OMU_R_NOSPACE);
    EXPECT_EQ(omu_buffer_usedlength(&b), 4u) << "the header bytes stay";

    unsigned char data[16];
    omu_buffer_init(&b, data, sizeof(data));
    // Unlike dst_key_todns, this writes the key data alone, with no header.
    ASSERT_EQ(dst_key_tobuffer(key, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), omu_buffer_usedlength(&b)), "secret");

    // Changing the flags changes the tag.
    dns_keytag_t old = dst_key_id(key);
    ASSERT_EQ(dst_key_setflags(key, 0x0101), OMU_R_SUCCESS);
    EXPECT_NE(dst_key_id(key), old);
    // The new flags lack 0x1000, so the two extended bytes disappear: 4 + 6 = 10 bytes where there
    // were 12.
    EXPECT_EQ(todns(key).size(), 10u);
}

TEST_F(Dst, FromBufferComputesTheTag) {
    unsigned char secret[] = "0123456789abcdef";
    omu_buffer_t b;
    // Sixteen leaves out the terminating zero byte of the string literal.
    omu_buffer_init(&b, secret, 16);
    omu_buffer_add(&b, 16);
    dst_key_t *key = nullptr;
    // The buffer holds only key data here; flags, protocol and class come as arguments. The tag
    // must equal the one computed over the full DNS form.
    ASSERT_EQ(dst_key_frombuffer(name("Example.COM."), 161, 0x0200, 3, 1, &b, mctx_, &key),
              OMU_R_SUCCESS);
    keys_.push_back(key);
    std::vector<unsigned char> wire = todns(key);
    omu_region_t r{wire.data(), static_cast<uint32_t>(wire.size())};
    EXPECT_EQ(dst_key_id(key), dst_region_computeid(&r, 161));
    // Names compare without regard to case.
    EXPECT_TRUE(dns_name_equal(dst_key_name(key), name("example.com.")));
    EXPECT_EQ(dst_key_class(key), 1);
}

TEST_F(Dst, GenerateNullKey) {
    dst_key_t *key = nullptr;
    // A size of 0 bits asks for a key without material. The call adds the flag bits 0xC000 to the
    // given 0x0100, and the tag stays 0 instead of being computed.
    ASSERT_EQ(dst_key_generate(name("example."), 163, 0, 0, 0x0100, 3, 1, mctx_, &key),
              OMU_R_SUCCESS);
    keys_.push_back(key);
    EXPECT_EQ(dst_key_flags(key) & 0xC000u, 0xC000u);
    EXPECT_EQ(dst_key_id(key), 0);
    EXPECT_TRUE(dst_key_isnullkey(key));
    dst_context_t *ctx = nullptr;
    EXPECT_EQ(dst_context_create(key, mctx_, &ctx), DST_R_NULLKEY);

    dst_key_t *none = nullptr;
    // The size is 0 here too, but the unsupported algorithm is refused even for a null key.
    EXPECT_EQ(dst_key_generate(name("example."), 4, 0, 0, 0, 3, 1, mctx_, &none),
              DST_R_UNSUPPORTEDALG);
    // HMAC is supported, yet its keys cannot be loaded by label.
    EXPECT_EQ(
        dst_key_fromlabel(name("example."), 163, 0, 3, 1, nullptr, "label", nullptr, mctx_, &none),
        DST_R_UNSUPPORTEDALG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Dst, ZoneAndNullKeyPredicates) {
    // Both predicates need protocol 3 or 255 and the owner bits 0x0100, so 0x0200 and 0xC200
    // satisfy neither. The top bits then decide: 0x0100 is a zone key, 0xC100 a null key, and
    // 0x8100 is neither.
    struct {
        unsigned char f0, f1, proto;
        bool zone, null;
    } cases[] = {
        {0x01, 0x00, 3, true, false},   {0x01, 0x01, 255, true, false},
        {0x01, 0x00, 4, false, false},  {0x81, 0x00, 3, false, false},
        {0x02, 0x00, 3, false, false},  {0xC1, 0x00, 3, false, true},
        {0xC1, 0x00, 255, false, true}, {0xC2, 0x00, 3, false, false},
        {0xC1, 0x00, 1, false, false},
    };
    for (const auto &c : cases) {
        dst_key_t *key = nullptr;
        // These keys have no material, yet 0x0100 does not count as a null key: the predicate
        // looks at flags and protocol, not at the key data.
        ASSERT_EQ(fromdns({c.f0, c.f1, c.proto, 0xA3}, &key), OMU_R_SUCCESS);
        EXPECT_EQ(bool(dst_key_iszonekey(key)), c.zone) << int(c.f0) << " " << int(c.proto);
        EXPECT_EQ(bool(dst_key_isnullkey(key)), c.null) << int(c.f0) << " " << int(c.proto);
    }
}

TEST_F(Dst, PublicComparisonAndRevokedTwins) {
    std::vector<unsigned char> base = {0x01, 0x00, 0x03, 0xA3, 'k', 'e', 'y'};
    std::vector<unsigned char> revoked = base, ksk = base, other = base;
    // 0x80 in the low flags byte is the REVOKE bit and raises the tag by 128; the 0x01 set for ksk
    // raises it by 1.
    revoked[1] |= 0x80;
    ksk[1] |= 0x01;
    other[6] = 'Y';
    dst_key_t *a = nullptr, *r = nullptr, *k = nullptr, *o = nullptr;
    ASSERT_EQ(fromdns(base, &a), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns(revoked, &r), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns(ksk, &k), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns(other, &o), OMU_R_SUCCESS);
    // The words sum to 0x0100 + 0x03A3 + 0x6B65 + 0x7900 = 0xE908, and the revoked form to 0xE988.
    // Nothing wraps, so the difference is exactly 128; the test after next covers the other case.
    ASSERT_EQ(dst_key_id(r), dns_keytag_t(dst_key_id(a) + 128));

    EXPECT_TRUE(dst_key_pubcompare(a, a, OMU_FALSE));
    // The last argument permits a key to match its revoked form, in either order. Without it the
    // differing tags decide.
    EXPECT_TRUE(dst_key_pubcompare(a, r, OMU_TRUE));
    EXPECT_TRUE(dst_key_pubcompare(r, a, OMU_TRUE));
    EXPECT_FALSE(dst_key_pubcompare(a, r, OMU_FALSE));
    EXPECT_FALSE(dst_key_pubcompare(a, k, OMU_TRUE)) << "tags differ by one";
    EXPECT_FALSE(dst_key_pubcompare(a, o, OMU_TRUE));
    EXPECT_TRUE(dst_key_compare(a, a));
    // The full comparison has no such allowance, so a key and its revoked form are different here.
    EXPECT_FALSE(dst_key_compare(a, r)) << "tags differ";
    EXPECT_FALSE(dst_key_compare(a, o));
    EXPECT_TRUE(dst_key_paramcompare(a, a));
    EXPECT_FALSE(dst_key_paramcompare(a, o)) << "no parameter comparison for HMAC";

    // Revoked twins are never matched for RSAMD5, whose tag is not a sum.
    dst_key_t *m1 = nullptr, *m2 = nullptr;
    // Read from the bytes before the last, the tags are 0x0003 and 0x8003. The REVOKE bit lands in
    // the high byte, so they are not 128 apart.
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x01}, &m1), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns({0x01, 0x80, 0x03, 0x01}, &m2), OMU_R_SUCCESS);
    EXPECT_FALSE(dst_key_pubcompare(m1, m2, OMU_TRUE));
}

// The REVOKE bit adds 128 to the tag's sum; when that sum's low half is
// within 128 of wrapping, the folded carry makes the revoked tag 129 more
// (about one key in 512). Such a twin is still the same key, and a key
// whose tag is merely 128 more is not.
TEST_F(Dst, RevokedTwinsAreMatchedWhenTheTagCarries) {
    // The header words sum to 0x0100 + 0x03A3 = 0x04A3; the key data's
    // one word brings the sum to just below or at the wrap.
    struct {
        unsigned char hi, lo;
        unsigned int step;
    } cases[] = {
        {0xFA, 0x00, 128},  // 0xFEA3
        {0xFA, 0xDC, 128},  // 0xFF7F: the revoked sum is 0xFFFF
        {0xFA, 0xDD, 129},  // 0xFF80: the revoked sum wraps
        {0xFB, 0x00, 129},  // 0xFFA3
        {0xFB, 0x5C, 129},  // 0xFFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        std::vector<unsigned char> base = {0x01, 0x00, 0x03, 0xA3, c.hi, c.lo};
        std::vector<unsigned char> revoked = base;
        revoked[1] |= 0x80;
        dst_key_t *a = nullptr, *r = nullptr;
        ASSERT_EQ(fromdns(base, &a), OMU_R_SUCCESS);
        ASSERT_EQ(fromdns(revoked, &r), OMU_R_SUCCESS);
        // The cast keeps the sum to 16 bits, as the revoked tag may have wrapped to a small
        // number.
        ASSERT_EQ(dst_key_id(r), dns_keytag_t(dst_key_id(a) + c.step));
        EXPECT_TRUE(dst_key_pubcompare(a, r, OMU_TRUE));
        EXPECT_TRUE(dst_key_pubcompare(r, a, OMU_TRUE));
        EXPECT_FALSE(dst_key_pubcompare(a, r, OMU_FALSE));

        // Another key whose revoked tag is the twin's: not a match.
        std::vector<unsigned char> impostor = revoked;
        // The added byte starts a new word with value 0, so the tag stays the same while the key
        // data is one byte longer. A match on tags alone would accept it, so the data must be
        // compared as well.
        impostor.push_back(0x00);
        dst_key_t *i = nullptr;
        ASSERT_EQ(fromdns(impostor, &i), OMU_R_SUCCESS);
        ASSERT_EQ(dst_key_id(i), dst_key_id(r));
        EXPECT_FALSE(dst_key_pubcompare(a, i, OMU_TRUE));
    }
}

TEST_F(Dst, PublicComparisonIgnoresExtendedFlags) {
    // Both forms sum to the same tag: 0x1100 + 0xEFFF carries into the fold.
    dst_key_t *a = nullptr, *b = nullptr;
    // The sum is 0x0100 + 0x03A3 + 0x6B00 = 0x6FA3. The second key sums to 0x16FA2, and folding
    // the carry gives 0x6FA3 too.
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3, 'k'}, &a), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns({0x11, 0x00, 0x03, 0xA3, 0xEF, 0xFF, 'k'}, &b), OMU_R_SUCCESS);
    ASSERT_EQ(dst_key_id(a), dst_key_id(b));
    EXPECT_EQ(dst_key_flags(b), 0xEFFF1100u);
    // Flags and DNS forms differ, but the tags and key data agree, and that is enough for both
    // comparisons.
    EXPECT_TRUE(dst_key_pubcompare(a, b, OMU_FALSE));
    EXPECT_TRUE(dst_key_compare(a, b));
}

TEST_F(Dst, SignatureSizes) {
    // These sizes depend on the algorithm alone, so keys without material will do. The DSA size is
    // 1 + 20 + 20 = 41 bytes for T, R and S.
    struct {
        unsigned int alg;
        unsigned int size;
    } sizes[] = {{157, 16}, {161, 20},  {162, 28}, {163, 32}, {164, 48},
                 {165, 64}, {160, 128}, {3, 41},   {6, 41}};
    for (const auto &s : sizes) {
        dst_key_t *key = nullptr;
        ASSERT_EQ(fromdns({0x01, 0x00, 0x03, static_cast<unsigned char>(s.alg)}, &key),
                  OMU_R_SUCCESS);
        unsigned int n = 0;
        ASSERT_EQ(dst_key_sigsize(key, &n), OMU_R_SUCCESS) << s.alg;
        EXPECT_EQ(n, s.size) << s.alg;
        // Only Diffie-Hellman, algorithm 2, yields a secret size in this test.
        EXPECT_EQ(dst_key_secretsize(key, &n), DST_R_UNSUPPORTEDALG);
    }
    dst_key_t *rsa = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x08}, &rsa), OMU_R_SUCCESS);
    unsigned int n = 0;
    // The size is set directly in the object to avoid needing a real RSA key. Bits are rounded up
    // to bytes: 1024 gives 128 and 1025 gives 129.
    rsa->key_size = 1024;
    ASSERT_EQ(dst_key_sigsize(rsa, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 128u);
    rsa->key_size = 1025;
    ASSERT_EQ(dst_key_sigsize(rsa, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 129u);

    dst_key_t *dh = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x02}, &dh), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_sigsize(dh, &n), DST_R_UNSUPPORTEDALG);
    // Rounded in the same way: 768 bits are 96 bytes.
    dh->key_size = 768;
    ASSERT_EQ(dst_key_secretsize(dh, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 96u);
    dst_key_t *alg4 = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x04}, &alg4), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_sigsize(alg4, &n), DST_R_UNSUPPORTEDALG);
}

TEST_F(Dst, TruncationBits) {
    dst_key_t *key = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3, 1, 2, 3}, &key), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_getbits(key), 0);
    // 256 is the full SHA-256 output, 32 * 8 bits, and the largest value accepted; 257 aborts. The
    // initial value 0 can be set again.
    dst_key_setbits(key, 256);
    EXPECT_EQ(dst_key_getbits(key), 256);
    dst_key_setbits(key, 0);
    EXPECT_EQ(dst_key_getbits(key), 0);
    EXPECT_DEATH(dst_key_setbits(key, 257), "REQUIRE");
}

TEST_F(Dst, Metadata) {
    dst_key_t *key = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3}, &key), OMU_R_SUCCESS);
    // DST_MAX_TIMES is itself a valid index, hence <=; the first invalid one is tried at the end
    // of the test.
    for (int i = 0; i <= DST_MAX_TIMES; i++) {
        omu_stdtime_t t = 0;
        EXPECT_EQ(dst_key_gettime(key, i, &t), OMU_R_NOTFOUND);
        dst_key_settime(key, i, 1000u + i);
        ASSERT_EQ(dst_key_gettime(key, i, &t), OMU_R_SUCCESS);
        EXPECT_EQ(t, 1000u + i);
        dst_key_unsettime(key, i);
        EXPECT_EQ(dst_key_gettime(key, i, &t), OMU_R_NOTFOUND);
    }
    for (int i = 0; i <= DST_MAX_NUMERIC; i++) {
        uint32_t v = 0;
        EXPECT_EQ(dst_key_getnum(key, i, &v), OMU_R_NOTFOUND);
        // For index 0 the stored value is 0 and must still be found, so whether an item is set is
        // kept apart from its value.
        dst_key_setnum(key, i, 7u * i);
        ASSERT_EQ(dst_key_getnum(key, i, &v), OMU_R_SUCCESS);
        EXPECT_EQ(v, 7u * i);
        dst_key_unsetnum(key, i);
        EXPECT_EQ(dst_key_getnum(key, i, &v), OMU_R_NOTFOUND);
    }
    // Starting from -1 shows that the zeros checked below were written by the call, which succeeds
    // even before a format is set.
    int major = -1, minor = -1;
    EXPECT_EQ(dst_key_getprivateformat(key, &major, &minor), OMU_R_SUCCESS);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    dst_key_setprivateformat(key, 1, 2);
    EXPECT_EQ(dst_key_getprivateformat(key, &major, &minor), OMU_R_SUCCESS);
    EXPECT_EQ(major * 10 + minor, 12);
    EXPECT_DEATH(dst_key_settime(key, DST_MAX_TIMES + 1, 0), "REQUIRE");
    EXPECT_DEATH(dst_key_setnum(key, DST_MAX_NUMERIC + 1, 0), "REQUIRE");
}

TEST_F(Dst, Format) {
    dst_key_t *key = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0x08}, &key, "example."), OMU_R_SUCCESS);
    // A fixed tag makes the text predictable. The final dot of the owner name does not appear in
    // it.
    key->key_id = 4711;
    char text[DST_KEY_FORMATSIZE];
    dst_key_format(key, text, sizeof(text));
    EXPECT_STREQ(text, "example/RSASHA256/4711");
    // Ten bytes hold nine characters and the terminating zero, so the text is cut to "example/R".
    char small[10];
    dst_key_format(key, small, sizeof(small));
    EXPECT_STREQ(small, "example/R");
}

TEST_F(Dst, ComputeSecretRefusesHmac) {
    // The keys a and b share an algorithm, c has another one and n has no material. HMAC is
    // refused whether or not the algorithms agree, and a missing key is reported as such.
    dst_key_t *a = nullptr, *b = nullptr, *c = nullptr, *n = nullptr;
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3, 1}, &a), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3, 2}, &b), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA1, 2}, &c), OMU_R_SUCCESS);
    ASSERT_EQ(fromdns({0x01, 0x00, 0x03, 0xA3}, &n), OMU_R_SUCCESS);
    unsigned char out[64];
    omu_buffer_t sb;
    omu_buffer_init(&sb, out, sizeof(out));
    EXPECT_EQ(dst_key_computesecret(a, b, &sb), DST_R_KEYCANNOTCOMPUTESECRET);
    EXPECT_EQ(dst_key_computesecret(a, c, &sb), DST_R_KEYCANNOTCOMPUTESECRET);
    EXPECT_EQ(dst_key_computesecret(a, n, &sb), DST_R_NULLKEY);
    // A refused call leaves the output buffer untouched.
    EXPECT_EQ(omu_buffer_usedlength(&sb), 0u);
}

TEST_F(Dst, EntropyWithoutASource) {
    // A request for no bytes succeeds, even with a null pointer.
    EXPECT_EQ(dst__entropy_getdata(nullptr, 0, OMU_FALSE), OMU_R_SUCCESS);
    unsigned char a[32] = {}, b[32] = {}, zero[32] = {};
    ASSERT_EQ(dst__entropy_getdata(a, sizeof(a), OMU_FALSE), OMU_R_SUCCESS);
    ASSERT_EQ(dst__entropy_getdata(b, sizeof(b), OMU_TRUE), OMU_R_SUCCESS);
    // Buffers that stay zero or repeat would mean that no random bytes were delivered; for 32
    // bytes chance can be ruled out as the cause.
    EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST_F(Dst, EntropyFromTheGivenSource) {
    omu_entropy_t *ent = nullptr;
    ASSERT_EQ(omu_entropy_create(mctx_, &ent), OMU_R_SUCCESS);
    // The source is given at start-up, so the running library has to be stopped first.
    dst_lib_destroy();
    ASSERT_EQ(dst_lib_init(mctx_, ent, OMU_ENTROPY_GOODONLY), OMU_R_SUCCESS);
    // An unseeded pool serves pseudo-random bytes but not good ones.
    unsigned char buf[16];
    EXPECT_EQ(dst__entropy_status(), 0u);
    EXPECT_EQ(dst__entropy_getdata(buf, sizeof(buf), OMU_TRUE), OMU_R_SUCCESS);
    dst_key_t *key = nullptr;
    // Generation succeeds while the pool is still unseeded, so this HMAC key does not depend on
    // good entropy here.
    EXPECT_EQ(dst_key_generate(name("example."), 163, 128, 1, 0, 3, 1, mctx_, &key), OMU_R_SUCCESS);
    // This key is not put into keys_; it is freed here, before the library that made it is stopped
    // below.
    if (key != nullptr) dst_key_free(&key);
    unsigned char seed[512];
    for (unsigned int i = 0; i < sizeof(seed); i++) seed[i] = static_cast<unsigned char>(i * 7);
    // The 512 bytes are credited with 4096 bits, 8 for each byte. The status then rises above 0
    // and good bytes can be had.
    omu_entropy_putdata(ent, seed, sizeof(seed), 4096);
    EXPECT_GT(dst__entropy_status(), 0u);
    EXPECT_EQ(dst__entropy_getdata(buf, sizeof(buf), OMU_FALSE), OMU_R_SUCCESS);
    // The library stops using the pool before the test gives up its reference; afterwards the
    // suite's library is started again without a source.
    dst_lib_destroy();
    omu_entropy_detach(&ent);
    ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
}

TEST_F(Dst, GssApiIsAbsent) {
    gss_cred_id_t cred = nullptr;
    gss_ctx_id_t ctx = nullptr;
    // These entry points exist but report that they are not implemented, and the handles must
    // remain null.
    EXPECT_EQ(dst_gssapi_acquirecred(name("example."), OMU_TRUE, &cred), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dst_gssapi_releasecred(&cred), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dst_gssapi_initctx(name("example."), nullptr, nullptr, &ctx), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dst_gssapi_acceptctx(cred, nullptr, nullptr, &ctx, nullptr, mctx_),
              OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dst_gssapi_deletectx(mctx_, &ctx), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(dst_gssapi_identitymatchesrealmkrb5(name("a."), name("a."), name("a.")));
    EXPECT_FALSE(dst_gssapi_identitymatchesrealmms(name("a."), name("a."), name("a.")));

    char buf[16];
    // The caller's own buffer is returned, so the result can be used directly. In 16 bytes the
    // text is cut to 15 characters and a terminating zero.
    EXPECT_EQ(gss_error_tostring(1, 2, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "GSSAPI error: M");
    char big[64];
    EXPECT_STREQ(gss_error_tostring(1, 2, big, sizeof(big)), "GSSAPI error: Major = 1, Minor = 2.");

    // A GSS-API key dispatches nowhere.
    dst_key_t *key = nullptr;
    // Only the address of this variable is used, as a stand-alone handle that must come back
    // unchanged from dst_key_getgssctx.
    int fake;
    ASSERT_EQ(
        dst_key_fromgssapi(name("example."), reinterpret_cast<gss_ctx_id_t>(&fake), mctx_, &key),
        OMU_R_SUCCESS);
    keys_.push_back(key);
    EXPECT_EQ(dst_key_alg(key), DST_ALG_GSSAPI);
    EXPECT_EQ(dst_key_getgssctx(key), reinterpret_cast<gss_ctx_id_t>(&fake));
    dst_context_t *dctx = nullptr;
    // The key object can be created, but no implementation is registered for its algorithm, so no
    // signing context can be made from it.
    EXPECT_EQ(dst_context_create(key, mctx_, &dctx), DST_R_UNSUPPORTEDALG);
}

}  // namespace
