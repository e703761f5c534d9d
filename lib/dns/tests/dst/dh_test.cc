// Diffie-Hellman keys through the key layer (algorithm 2, RFC 2539): the
// DNS form with its well-known primes, generation, the shared secret
// computed at both ends, private key files and comparison.
#include <openssl/bn.h>

#include "pktest.h"

namespace {

using namespace pktest;

bytes bnbytes(BIGNUM *bn) {
    bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

bytes u16(size_t v) {
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Dh : public PkTest {
   protected:
    // Writes the private file of key and gives its text.
    std::string privfile(const dst_key_t *key) {
        EXPECT_EQ(dst_key_tofile(key, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
        return readfile(filename(key, DST_TYPE_PRIVATE));
    }

    bytes secret(const dst_key_t *pub, const dst_key_t *priv, omu_result_t expect = OMU_R_SUCCESS,
                 unsigned int room = 1024) {
        bytes out(room);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), room);
        EXPECT_EQ(dst_key_computesecret(pub, priv, &b), expect);
        out.resize(omu_buffer_usedlength(&b));
        return out;
    }

    // A key with the private value x and public value y over prime p and
    // generator 2, read from private-file text.
    dst_key_t *withvalues(const bytes &p, const bytes &x, const bytes &y) {
        bytes pub = cat({u16(p.size()), p, u16(1), {2}, u16(y.size()), y});
        dst_key_t *k = nullptr;
        EXPECT_EQ(frombuffer(DST_ALG_DH, pub, &k), OMU_R_SUCCESS);
        std::string text = "Private-key-format: v1.3\nAlgorithm: 2 (DH)\nPrime(p): " + base64(p) +
                           "\nGenerator(g): Ag==\nPrivate_value(x): " + base64(x) +
                           "\nPublic_value(y): " + base64(y) + "\n";
        EXPECT_EQ(privatetext(k, text), OMU_R_SUCCESS);
        return k;
    }
};

TEST_F(Dh, RegistryAndNoContexts) {
    EXPECT_TRUE(dst_algorithm_supported(DST_ALG_DH));
    dst_key_t *k = generate(DST_ALG_DH, 768);
    dst_context_t *ctx = nullptr;
    EXPECT_EQ(dst_context_create(k, mctx_, &ctx), DST_R_UNSUPPORTEDALG);
    unsigned int n = 0;
    ASSERT_EQ(dst_key_secretsize(k, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 96u);
}

// RFC 2539 section 2 with the primes of RFC 2409 section 6 and RFC 3526
// section 2: a generated key on a well-known prime is written by the
// prime's number, and its private file holds the prime in full, equal to
// libcrypto's own copy of the published prime.
TEST_F(Dh, WellKnownPrimes) {
    struct {
        unsigned int bits, number;
        BIGNUM *(*published)(BIGNUM *);
    } cases[] = {{768, 1, BN_get_rfc2409_prime_768},
                 {1024, 2, BN_get_rfc2409_prime_1024},
                 {1536, 3, BN_get_rfc3526_prime_1536}};
    for (const auto &c : cases) {
        dst_key_t *k = generate(DST_ALG_DH, c.bits);
        EXPECT_EQ(dst_key_size(k), c.bits);
        EXPECT_TRUE(dst_key_isprivate(k));
        bytes data = keydata(k);
        ASSERT_GE(data.size(), 7u);
        EXPECT_EQ(bytes(data.begin(), data.begin() + 5),
                  cat({{0, 1}, {uint8_t(c.number)}, {0, 0}}));
        size_t ylen = (size_t(data[5]) << 8) | data[6];
        EXPECT_EQ(data.size(), 7 + ylen);

        std::string text = privfile(k);
        EXPECT_EQ(privfield(text, "Prime(p):"), bnbytes(c.published(nullptr))) << c.bits;
        EXPECT_EQ(privfield(text, "Generator(g):"), bytes{2});

        // Read back from DNS data: the same key (public part).
        dst_key_t *pub = nullptr;
        ASSERT_EQ(frombuffer(DST_ALG_DH, data, &pub), OMU_R_SUCCESS);
        EXPECT_EQ(dst_key_size(pub), c.bits);
        EXPECT_EQ(keydata(pub), data);
        EXPECT_TRUE(dst_key_paramcompare(pub, k));
        EXPECT_FALSE(dst_key_compare(pub, k)) << "only one holds x";
        keydata(k, OMU_R_NOSPACE, static_cast<unsigned int>(data.size() - 1));
    }
}

TEST_F(Dh, DnsFormCases) {
    bytes y = {0x12, 0x34};
    bytes p16(16, 0xab);
    p16[15] = 0xad;
    struct {
        const char *what;
        bytes data;
        omu_result_t expect;
        unsigned int bits;
    } cases[] = {
        {"prime number 2 in two bytes", cat({{0, 2, 0, 3}, {0, 0}, u16(2), y}), OMU_R_SUCCESS,
         1536},
        {"prime number 4", cat({{0, 1, 4}, {0, 0}, u16(2), y}), DST_R_INVALIDPUBLICKEY, 0},
        {"prime number 0", cat({{0, 1, 0}, {0, 0}, u16(2), y}), DST_R_INVALIDPUBLICKEY, 0},
        {"prime length 15", cat({u16(15), bytes(15, 0xab), u16(1), {2}, u16(2), y}),
         DST_R_INVALIDPUBLICKEY, 0},
        {"prime length 3", cat({u16(3), {1, 2, 3}, u16(1), {2}, u16(2), y}), DST_R_INVALIDPUBLICKEY,
         0},
        {"prime length 16", cat({u16(16), p16, u16(1), {2}, u16(2), y}), OMU_R_SUCCESS, 128},
        {"well-known prime, generator 02", cat({{0, 1, 1}, u16(1), {2}, u16(2), y}), OMU_R_SUCCESS,
         768},
        {"well-known prime, generator 05", cat({{0, 1, 1}, u16(1), {5}, u16(2), y}),
         DST_R_INVALIDPUBLICKEY, 0},
        {"full prime without generator", cat({u16(16), p16, {0, 0}, u16(2), y}),
         DST_R_INVALIDPUBLICKEY, 0},
        {"public value past the end", cat({{0, 1, 2}, {0, 0}, u16(3), y}), DST_R_INVALIDPUBLICKEY,
         0},
        {"prime past the end", cat({u16(40), p16}), DST_R_INVALIDPUBLICKEY, 0},
        {"no generator length", {0, 1, 2, 0}, DST_R_INVALIDPUBLICKEY, 0},
    };
    for (const auto &c : cases) {
        dst_key_t *k = nullptr;
        EXPECT_EQ(frombuffer(DST_ALG_DH, c.data, &k), c.expect) << c.what;
        if (c.expect == OMU_R_SUCCESS && k != nullptr) {
            EXPECT_EQ(dst_key_size(k), c.bits) << c.what;
            EXPECT_FALSE(dst_key_isprivate(k));
        }
    }
    // The shared primes survive the refused keys: a well-known key still
    // reads and computes.
    dst_key_t *a = generate(DST_ALG_DH, 768);
    dst_key_t *b = generate(DST_ALG_DH, 768);
    EXPECT_EQ(secret(a, b), secret(b, a));
}

// A well-known prime given in full in DNS data stays in full; read from a
// private file it takes the short form.
TEST_F(Dh, FullFormOfAWellKnownPrime) {
    bytes p = bnbytes(BN_get_rfc2409_prime_1024(nullptr));
    dst_key_t *gen = generate(DST_ALG_DH, 1024);
    std::string text = privfile(gen);
    bytes y = privfield(text, "Public_value(y):");
    bytes full = cat({u16(p.size()), p, u16(1), {2}, u16(y.size()), y});
    dst_key_t *k = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DH, full, &k), OMU_R_SUCCESS);
    EXPECT_EQ(keydata(k), full);
    EXPECT_TRUE(dst_key_paramcompare(k, gen));

    ASSERT_EQ(privatetext(k, text), OMU_R_SUCCESS);
    EXPECT_TRUE(dst_key_isprivate(k));
    EXPECT_EQ(keydata(k), keydata(gen));
    // Same numbers (the tags differ: each was computed over the form the
    // key was read in).
    EXPECT_EQ(privfile(k), text);
}

// The shared secret is as long as the prime at both ends, whatever its
// leading zeros. With x = 1 at one end (y = 2) and x = 700 at the other
// (y = 2^700, below the 768-bit prime), both ends compute 2^700 exactly,
// which in 96 bytes starts with 8 zero bytes.
TEST_F(Dh, SecretHasTheLengthOfThePrimeAtBothEnds) {
    bytes p = bnbytes(BN_get_rfc2409_prime_768(nullptr));
    bytes y700(88, 0);
    y700[0] = 0x10;  // 2^700 = 2^(8 * 87 + 4)
    dst_key_t *a = withvalues(p, {0x02, 0xbc}, y700);
    dst_key_t *b = withvalues(p, {0x01}, {0x02});
    bytes expect(96, 0);
    expect[8] = 0x10;
    EXPECT_EQ(secret(a, b), expect) << "a's public value with b's private value";
    EXPECT_EQ(secret(b, a), expect) << "b's public value with a's private value";

    // Random keys agree too.
    for (int i = 0; i < 8; i++) {
        dst_key_t *c = generate(DST_ALG_DH, 768);
        dst_key_t *d = generate(DST_ALG_DH, 768);
        bytes s1 = secret(c, d), s2 = secret(d, c);
        EXPECT_EQ(s1.size(), 96u);
        EXPECT_EQ(s1, s2);
    }
}

TEST_F(Dh, SecretFailures) {
    dst_key_t *a = generate(DST_ALG_DH, 768);
    dst_key_t *b = generate(DST_ALG_DH, 768);
    EXPECT_EQ(secret(a, b, OMU_R_NOSPACE, 95).size(), 0u);
    EXPECT_EQ(secret(a, b, OMU_R_SUCCESS, 96).size(), 96u);

    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DH, keydata(b), &pub), OMU_R_SUCCESS);
    secret(a, pub, DST_R_NOTPRIVATEKEY);
    EXPECT_EQ(secret(pub, a), secret(b, a)) << "the public half serves as the peer";

    // Peers on another prime, or with a degenerate public value, give no
    // secret.
    dst_key_t *other = generate(DST_ALG_DH, 1024);
    secret(other, a, DST_R_COMPUTESECRETFAILURE);
    dst_key_t *one = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DH, cat({{0, 1, 1}, {0, 0}, u16(1), {1}}), &one), OMU_R_SUCCESS);
    secret(one, a, DST_R_COMPUTESECRETFAILURE);

    dst_key_t *rsa = generate(DST_ALG_RSASHA256, 512);
    secret(rsa, a, DST_R_KEYCANNOTCOMPUTESECRET);
}

TEST_F(Dh, GenerateNewPrimes) {
    struct {
        unsigned int bits;
        int generator;
        unsigned char g;
    } cases[] = {{512, 0, 2}, {768, 5, 5}};
    for (const auto &c : cases) {
        dst_key_t *k = generate(DST_ALG_DH, c.bits, static_cast<unsigned int>(c.generator));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(dst_key_size(k), c.bits);
        bytes data = keydata(k);
        ASSERT_GE(data.size(), 2u + c.bits / 8 + 3);
        EXPECT_EQ(bytes(data.begin(), data.begin() + 2), u16(c.bits / 8)) << "prime in full";
        size_t at = 2 + c.bits / 8;
        EXPECT_EQ(bytes(data.begin() + at, data.begin() + at + 3), cat({u16(1), {c.g}}));
        dst_key_t *peer = nullptr;
        ASSERT_EQ(dst_key_generate(name("peer.example."), DST_ALG_DH, c.bits,
                                   static_cast<unsigned int>(c.generator), 0, 3, 1, mctx_, &peer),
                  OMU_R_SUCCESS);
        keep(peer);
        EXPECT_FALSE(dst_key_paramcompare(k, peer)) << "each generation makes its own prime";
    }
}

TEST_F(Dh, PrivateFileRoundTrip) {
    for (unsigned int bits : {768u, 1536u}) {
        dst_key_t *k = generate(DST_ALG_DH, bits, 0, 0);
        dst_key_t *back = nullptr;
        ASSERT_EQ(roundtrip(k, &back), OMU_R_SUCCESS);
        EXPECT_TRUE(dst_key_compare(k, back));
        EXPECT_EQ(keydata(back), keydata(k));
        EXPECT_EQ(dst_key_size(back), bits);
        dst_key_t *peer = generate(DST_ALG_DH, bits);
        EXPECT_EQ(secret(peer, back), secret(back, peer));
        EXPECT_EQ(secret(peer, back), secret(peer, k));
    }
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DH, keydata(generate(DST_ALG_DH, 768)), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_tofile(pub, DST_TYPE_PRIVATE, dir_.c_str()), DST_R_INVALIDPRIVATEKEY);
}

}  // namespace
