// RSA keys through the key layer (algorithms 1, 5, 7, 8, 10): the RFC 3110
// DNS form, generation, PKCS #1 v1.5 signatures checked by the openssl
// tool and against RFC 5702, private key files (ours and ldns-keygen's),
// and the libcrypto adapter the public-key algorithms share.
#define OPENSSL_SUPPRESS_DEPRECATED  // only to inspect a key's RSA flags
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dst/openssl_link.h"
#include "pktest.h"

namespace {

using namespace pktest;

class Rsa : public PkTest {
   protected:
    // One 1024-bit key per algorithm number would cost five generations;
    // the key material does not depend on the number, so one generated
    // key is re-read under each number.
    static void SetUpTestSuite() {
        PkTest::SetUpTestSuite();
        generate_suitekey(DST_ALG_RSASHA256, 1024, &shared_);
    }
    static void TearDownTestSuite() {
        dst_key_free(&shared_);
        PkTest::TearDownTestSuite();
    }

    // The shared key under another algorithm number, private part included.
    dst_key_t *as(unsigned int alg) {
        dst_key_t *k = nullptr;
        unsigned char data[DST_KEY_MAXSIZE];
        omu_buffer_t b;
        omu_buffer_init(&b, data, sizeof(data));
        EXPECT_EQ(dst_key_tobuffer(shared_, &b), OMU_R_SUCCESS);
        EXPECT_EQ(dst_key_frombuffer(dst_key_name(shared_), alg, 256, 3, 1, &b, mctx_, &k),
                  OMU_R_SUCCESS);
        keep(k);
        EXPECT_EQ(dst_key_tofile(shared_, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
        std::string text = readfile(filename(shared_, DST_TYPE_PRIVATE));
        std::string from = "Algorithm: 8 ", to = "Algorithm: " + std::to_string(alg) + " ";
        text.replace(text.find(from), from.size(), to);
        EXPECT_EQ(privatetext(k, text), OMU_R_SUCCESS);
        return k;
    }

    // Writes the public key as PEM for the openssl tool.
    std::string pem(const dst_key_t *key) {
        std::string path = dir_ + "/pub.pem";
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(PEM_write_PUBKEY(f, static_cast<EVP_PKEY *>(key->keydata)), 1);
        fclose(f);
        return path;
    }

    static inline dst_key_t *shared_ = nullptr;
};

TEST_F(Rsa, RegistryHoldsTheFiveNumbers) {
    for (unsigned int alg : {1u, 5u, 7u, 8u, 10u}) EXPECT_TRUE(dst_algorithm_supported(alg)) << alg;
}

// RFC 3110 section 2: the exponent length in one byte, or a zero byte
// and 16 bits when the exponent is longer than 255 bytes.
TEST_F(Rsa, DnsFormOfTheExponent) {
    bytes modulus(128, 0x5a);
    modulus[0] = 0xc1;
    bytes bigexp(256, 0x33);
    bigexp[0] = 0x01;
    struct {
        const char *what;
        bytes exponent;
        bytes lengthbytes;
    } cases[] = {
        {"65537", {0x01, 0x00, 0x01}, {0x03}},
        {"2^30+3", {0x40, 0x00, 0x00, 0x03}, {0x04}},
        {"255 bytes", bytes(255, 0x11), {0xff}},
        {"256 bytes", bigexp, {0x00, 0x01, 0x00}},
    };
    for (const auto &c : cases) {
        bytes data = c.lengthbytes;
        data.insert(data.end(), c.exponent.begin(), c.exponent.end());
        data.insert(data.end(), modulus.begin(), modulus.end());
        dst_key_t *k = nullptr;
        ASSERT_EQ(frombuffer(DST_ALG_RSASHA1, data, &k), OMU_R_SUCCESS) << c.what;
        EXPECT_EQ(dst_key_size(k), 1024u) << c.what;
        EXPECT_FALSE(dst_key_isprivate(k)) << c.what;
        EXPECT_EQ(keydata(k), data) << c.what;
        // One byte less room than the form needs.
        keydata(k, OMU_R_NOSPACE, static_cast<unsigned int>(data.size() - 1));
    }
}

TEST_F(Rsa, MalformedDnsForms) {
    struct {
        const char *what;
        bytes data;
    } cases[] = {
        {"zero length byte and one more byte", {0x00, 0x01}},
        {"zero length byte alone", {0x00}},
        {"exponent longer than the data", {0x04, 0x01, 0x00, 0x01}},
        {"three-byte length longer than the data", {0x00, 0x01, 0x00, 0x01, 0x02}},
    };
    for (const auto &c : cases) {
        dst_key_t *k = nullptr;
        EXPECT_EQ(frombuffer(DST_ALG_RSASHA256, c.data, &k), DST_R_INVALIDPUBLICKEY) << c.what;
        EXPECT_EQ(k, nullptr);
    }
    // An exponent that takes every byte leaves an empty modulus: a key of
    // size 0 that verifies nothing.
    dst_key_t *k = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, {0x03, 0x01, 0x00, 0x01}, &k), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_size(k), 0u);
    EXPECT_EQ(keydata(k), hex("03010001"));
    EXPECT_EQ(verify(k, hex("00"), {}), DST_R_VERIFYFAILURE);
    EXPECT_EQ(verify(k, hex("00"), hex("00")), DST_R_VERIFYFAILURE);
}

TEST_F(Rsa, GeneratedExponents) {
    dst_key_t *k0 = generate(DST_ALG_RSASHA1, 512, 0);
    dst_key_t *k1 = generate(DST_ALG_RSASHA1, 512, 1);
    bytes d0 = keydata(k0), d1 = keydata(k1);
    ASSERT_GE(d0.size(), 5u);
    EXPECT_EQ(bytes(d0.begin(), d0.begin() + 4), hex("03010001"));
    EXPECT_EQ(bytes(d1.begin(), d1.begin() + 5), hex("0440000003"));
    EXPECT_EQ(d0.size(), 4u + 64u);
    EXPECT_EQ(dst_key_size(k0), 512u);
    EXPECT_TRUE(dst_key_isprivate(k0));
    EXPECT_FALSE(dst_key_compare(k0, k1));
}

// Signatures over MD5, SHA-1, SHA-256 and SHA-512 are checked by the
// openssl tool as plain PKCS #1 v1.5 signatures of those digests.
TEST_F(Rsa, SignaturesVerifyWithOpensslTool) {
    if (!have("openssl")) GTEST_SKIP() << "no openssl tool";
    bytes data;
    for (int i = 0; i < 1000; i++) data.push_back(static_cast<unsigned char>(i * 7));
    struct {
        unsigned int alg;
        const char *digest;
    } cases[] = {{1, "md5"}, {5, "sha1"}, {7, "sha1"}, {8, "sha256"}, {10, "sha512"}};
    std::string datafile = dir_ + "/data", sigfile = dir_ + "/sig";
    writefile(datafile, data.data(), data.size());
    for (const auto &c : cases) {
        dst_key_t *k = as(c.alg);
        bytes sig;
        ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS) << c.alg;
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_EQ(verify(k, data, sig), OMU_R_SUCCESS) << c.alg;
        writefile(sigfile, sig.data(), sig.size());
        std::string cmd = std::string("openssl dgst -") + c.digest + " -verify " + pem(k) +
                          " -signature " + sigfile + " " + datafile;
        EXPECT_EQ(run(cmd), 0) << cmd;
        // The same signature under another digest does not verify.
        cmd = std::string("openssl dgst -") + (c.alg == 10 ? "sha256" : "sha512") + " -verify " +
              pem(k) + " -signature " + sigfile + " " + datafile;
        EXPECT_NE(run(cmd), 0) << cmd;
    }
}

TEST_F(Rsa, VerificationFailures) {
    bytes data = hex("00112233445566778899");
    for (unsigned int alg : {1u, 5u, 8u, 10u}) {
        dst_key_t *k = as(alg);
        bytes sig;
        ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS);
        bytes other = data;
        other[3] ^= 1;
        EXPECT_EQ(verify(k, other, sig), DST_R_VERIFYFAILURE) << alg;
        bytes bad = sig;
        bad[60] ^= 0x80;
        EXPECT_EQ(verify(k, data, bad), DST_R_VERIFYFAILURE) << alg;
        bytes shorter(sig.begin(), sig.end() - 1);
        EXPECT_EQ(verify(k, data, shorter), DST_R_VERIFYFAILURE) << alg;
        bytes longer = sig;
        longer.push_back(0);
        EXPECT_EQ(verify(k, data, longer), DST_R_VERIFYFAILURE) << alg;
        // A signature made with another digest over the same data.
        dst_key_t *k2 = as(alg == 8 ? 10 : 8);
        bytes sig2;
        ASSERT_EQ(sign(k2, data, &sig2), OMU_R_SUCCESS);
        EXPECT_EQ(verify(k, data, sig2), DST_R_VERIFYFAILURE) << alg;
    }
    // Nothing of the failures stays queued for the next caller.
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(Rsa, SignNeedsRoomForTheModulus) {
    dst_key_t *k = as(DST_ALG_RSASHA1);
    EXPECT_EQ(sign(k, hex("01"), nullptr, 127), OMU_R_NOSPACE);
    bytes sig;
    EXPECT_EQ(sign(k, hex("01"), &sig, 128), OMU_R_SUCCESS);
    EXPECT_EQ(sig.size(), 128u);
}

TEST_F(Rsa, PublicKeyCannotSign) {
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub), OMU_R_SUCCESS);
    EXPECT_FALSE(dst_key_isprivate(pub));
    EXPECT_EQ(sign(pub, hex("01"), nullptr), DST_R_NOTPRIVATEKEY);
    bytes sig;
    ASSERT_EQ(sign(shared_, hex("0102"), &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(pub, hex("0102"), sig), OMU_R_SUCCESS);
}

TEST_F(Rsa, SamePublicPartSharesOneLibcryptoKey) {
    // Key objects built from the same DNS form under any owner share one
    // libcrypto key, and once one has verified, the next starts with a
    // copy of its prepared context. Any other algorithm or public part,
    // however close, gets a key of its own that does not verify the
    // signature.
    bytes data = hex("0102030405060708");
    bytes sig;
    ASSERT_EQ(sign(shared_, data, &sig), OMU_R_SUCCESS);
    bytes form = keydata(shared_);
    auto dnskey = [](unsigned int alg, const bytes &f) {
        bytes w = {0x01, 0x01, 0x03, static_cast<unsigned char>(alg)};
        w.insert(w.end(), f.begin(), f.end());
        return w;
    };
    dst_key_t *first = nullptr;
    ASSERT_EQ(fromdns(dnskey(DST_ALG_RSASHA256, form), &first), OMU_R_SUCCESS);
    ASSERT_EQ(verify(first, data, sig), OMU_R_SUCCESS);

    bytes lastbyte = form, exponent = form;
    lastbyte.back() ^= 0x02;
    ASSERT_EQ(exponent[0], 3u) << "a three-byte exponent (65537)";
    exponent[3] ^= 0x02;
    struct {
        const char *what;
        unsigned int alg;
        bytes form;
        const char *owner;
        bool shares;
        omu_result_t verifies;
    } cases[] = {
        {"same form and owner", DST_ALG_RSASHA256, form, "example.net.", true, OMU_R_SUCCESS},
        {"same form, another owner", DST_ALG_RSASHA256, form, "other.example.", true,
         OMU_R_SUCCESS},
        {"same form, another digest", DST_ALG_RSASHA512, form, "example.net.", false,
         DST_R_VERIFYFAILURE},
        {"last modulus byte changed", DST_ALG_RSASHA256, lastbyte, "example.net.", false,
         DST_R_VERIFYFAILURE},
        {"exponent changed", DST_ALG_RSASHA256, exponent, "example.net.", false,
         DST_R_VERIFYFAILURE},
    };
    for (const auto &c : cases) {
        dst_key_t *k = nullptr;
        ASSERT_EQ(fromdns(dnskey(c.alg, c.form), &k, c.owner), OMU_R_SUCCESS) << c.what;
        EXPECT_EQ(k->keydata == first->keydata, c.shares) << c.what;
        if (c.shares) {
            EXPECT_NE(k->verifyctx, nullptr) << c.what;
        }
        EXPECT_EQ(keydata(k), c.form) << c.what;
        EXPECT_EQ(verify(k, data, sig), c.verifies) << c.what;
        EXPECT_EQ(dst_key_size(k), 1024u) << c.what;
    }
    // A shared key outlives the object it was first built for.
    dst_key_t *again = nullptr;
    ASSERT_EQ(fromdns(dnskey(DST_ALG_RSASHA256, form), &again, "third.example."), OMU_R_SUCCESS);
    for (dst_key_t *&k : keys_)
        if (k == first) dst_key_free(&k);
    EXPECT_EQ(verify(again, data, sig), OMU_R_SUCCESS);
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(Rsa, Compare) {
    dst_key_t *pub1 = nullptr, *pub2 = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub1), OMU_R_SUCCESS);
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub2), OMU_R_SUCCESS);
    EXPECT_TRUE(dst_key_compare(pub1, pub2));
    EXPECT_FALSE(dst_key_compare(pub1, shared_)) << "only one holds d";
    dst_key_t *priv = as(DST_ALG_RSASHA256);
    EXPECT_TRUE(dst_key_compare(priv, shared_));
    EXPECT_FALSE(dst_key_compare(generate(DST_ALG_RSASHA256, 512), shared_));
}

// RFC 5702 section 6.1: the RSA/SHA-256 example key and the signature of
// www.example.net. 3600 IN A 192.0.2.91 (inception 2000-01-01, expiration
// 2030-01-01, key tag 9033).
TEST_F(Rsa, Rfc5702Example) {
    dst_key_t *k = nullptr;
    ASSERT_EQ(fromdns(rfc5702_dnskey(), &k), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_id(k), 9033);
    EXPECT_EQ(dst_key_size(k), 512u);

    ASSERT_EQ(privatetext(k, RFC5702_PRIVATE), OMU_R_SUCCESS);
    ASSERT_TRUE(dst_key_isprivate(k));

    // The signed data: the RRSIG fields up to the signer, then the record
    // in canonical form.
    bytes data =
        hex("0001"
            "08"
            "03"
            "00000e10"
            "70dbd880"
            "386d4380"
            "2349");
    bytes signer = hex("076578616d706c65036e657400");
    data.insert(data.end(), signer.begin(), signer.end());
    bytes rr =
        hex("03777777076578616d706c65036e657400"
            "0001"
            "0001"
            "00000e10"
            "0004"
            "c000025b");
    data.insert(data.end(), rr.begin(), rr.end());

    bytes expect = unbase64(
        "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/"
        "lPtPiVYP4bwg==");
    bytes sig;
    ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig, expect);
    EXPECT_EQ(verify(k, data, expect), OMU_R_SUCCESS);
}

TEST_F(Rsa, PrivateFileRoundTrip) {
    for (unsigned int alg : {1u, 8u, 10u}) {
        dst_key_t *k = as(alg);
        dst_key_t *back = nullptr;
        ASSERT_EQ(roundtrip(k, &back), OMU_R_SUCCESS) << alg;
        EXPECT_TRUE(dst_key_compare(k, back)) << alg;
        EXPECT_EQ(dst_key_size(back), 1024u);
        bytes sig;
        ASSERT_EQ(sign(back, hex("abcdef"), &sig), OMU_R_SUCCESS);
        EXPECT_EQ(verify(k, hex("abcdef"), sig), OMU_R_SUCCESS);
    }
}

// Scratch areas that held private numbers for the key file are wiped
// before they are returned.
std::vector<std::pair<size_t, bool>> wiped;
void record_wipe(const unsigned char *area, size_t size) {
    bool zero = true;
    for (size_t i = 0; i < size; i++) zero = zero && area[i] == 0;
    wiped.emplace_back(size, zero);
}

TEST_F(Rsa, PrivateNumbersAreWipedAfterWriting) {
    wiped.clear();
    dst__openssl_setwipehook(record_wipe);
    omu_result_t r = dst_key_tofile(shared_, DST_TYPE_PRIVATE, dir_.c_str());
    dst__openssl_setwipehook(nullptr);
    ASSERT_EQ(r, OMU_R_SUCCESS);
    ASSERT_EQ(wiped.size(), 8u) << "one area per number";
    for (const auto &w : wiped) {
        EXPECT_EQ(w.first, 128u);
        EXPECT_TRUE(w.second);
    }
}

TEST_F(Rsa, PrivateFileOfAnotherModulus) {
    dst_key_t *other = generate(DST_ALG_RSASHA256, 512);
    ASSERT_EQ(dst_key_tofile(other, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    std::string text = readfile(filename(other, DST_TYPE_PRIVATE));
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(privatetext(pub, text), DST_R_INVALIDPRIVATEKEY);
    EXPECT_FALSE(dst_key_isprivate(pub));

    // Through the file pair: the public file of one key, the private file
    // of the other under its name.
    ASSERT_EQ(dst_key_tofile(shared_, DST_TYPE_PUBLIC, dir_.c_str()), OMU_R_SUCCESS);
    writefile(filename(shared_, DST_TYPE_PRIVATE), text.data(), text.size());
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_fromfile(dst_key_name(shared_), dst_key_id(shared_), DST_ALG_RSASHA256,
                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str(), mctx_, &k),
              DST_R_INVALIDPRIVATEKEY);
    EXPECT_EQ(k, nullptr);
}

// A key said to live in an engine that cannot be loaded cannot be had,
// from its private file or by label; a label names its engine or needs one.
TEST_F(Rsa, EngineKeysWithoutTheirEngine) {
    ASSERT_EQ(dst_key_tofile(shared_, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    std::string text = readfile(filename(shared_, DST_TYPE_PRIVATE));
    std::string engine =
        "Private-key-format: v1.3\nAlgorithm: 8 (RSASHA256)\n" +
        text.substr(text.find("Modulus:"), text.find("PrivateExponent:") - text.find("Modulus:")) +
        "Engine: " + base64({'n', 'o', 'e', 'n', 'g', 0}) + "\n" +
        "Label: " + base64({'n', 'o', 'e', 'n', 'g', ':', 'k', 'e', 'y', '1', 0}) + "\n";
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(privatetext(pub, engine), DST_R_NOENGINE);
    EXPECT_FALSE(dst_key_isprivate(pub));

    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_fromlabel(name("example.net."), DST_ALG_RSASHA256, 256, 3, 1, "noeng",
                                "key1", nullptr, mctx_, &k),
              DST_R_NOENGINE);
    EXPECT_EQ(dst_key_fromlabel(name("example.net."), DST_ALG_RSASHA256, 256, 3, 1, nullptr,
                                "key1", nullptr, mctx_, &k),
              DST_R_NOENGINE);
    EXPECT_EQ(dst_key_fromlabel(name("example.net."), DST_ALG_RSASHA256, 256, 3, 1, nullptr,
                                "noeng:key1", nullptr, mctx_, &k),
              DST_R_NOENGINE);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(dst__openssl_getengine(nullptr), nullptr);
    EXPECT_EQ(dst__openssl_getengine("noeng"), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A key pair made in a SoftHSM2 token (a configuration of its own in the
// scratch directory) is loaded through the pkcs11 engine by PKCS#11 URI,
// the PIN read from the file the URI names: it signs, its signatures verify
// with its DNS form alone, and its private file (engine and label, no
// private numbers) reads back into a key that signs too.
TEST_F(Rsa, TokenKeyThroughThePkcs11Engine) {
    const char *module = "/usr/lib/softhsm/libsofthsm2.so";
    if (!have("softhsm2-util") || !have("pkcs11-tool") || access(module, R_OK) != 0)
        GTEST_SKIP() << "no SoftHSM2 and pkcs11-tool";
    std::string conf = dir_ + "/softhsm2.conf";
    std::string tokens = dir_ + "/tokens";
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    std::string conftext = "directories.tokendir = " + tokens + "\nobjectstore.backend = file\n";
    writefile(conf, conftext.data(), conftext.size());
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    std::string pinfile = dir_ + "/pin";
    writefile(pinfile, "4321\n", 5);
    ASSERT_EQ(run("softhsm2-util --init-token --free --label tarnunit --so-pin 98765 --pin 4321"),
              0);
    ASSERT_EQ(run(std::string("pkcs11-tool --module ") + module +
                  " --token-label tarnunit --login --pin 4321 --keypairgen --key-type rsa:1024"
                  " --label zsk --id 0a"),
              0);
    if (dst__openssl_getengine("pkcs11") == nullptr) GTEST_SKIP() << "no pkcs11 engine";

    std::string uri = "pkcs11:token=tarnunit;object=zsk?pin-source=file:" + pinfile;
    // The PIN is never taken from the label itself.
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_fromlabel(name("example.net."), DST_ALG_RSASHA256, 256, 3, 1, nullptr,
                                "pkcs11:token=tarnunit;object=zsk?pin-value=4321", nullptr, mctx_,
                                &k),
              DST_R_INVALIDPRIVATEKEY);
    ASSERT_EQ(dst_key_fromlabel(name("example.net."), DST_ALG_RSASHA256, 256, 3, 1, nullptr,
                                uri.c_str(), nullptr, mctx_, &k),
              OMU_R_SUCCESS);
    keep(k);
    EXPECT_TRUE(dst_key_isprivate(k));
    EXPECT_EQ(dst_key_size(k), 1024u);

    bytes data = hex("0102030405060708090a");
    bytes sig;
    ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig.size(), 128u);
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(k), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(verify(pub, data, sig), OMU_R_SUCCESS);
    bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(verify(pub, other, sig), DST_R_VERIFYFAILURE);

    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    std::string text = readfile(filename(k, DST_TYPE_PRIVATE));
    EXPECT_NE(text.find("Engine: " + base64({'p', 'k', 'c', 's', '1', '1', 0})), std::string::npos);
    EXPECT_EQ(privfield(text, "Label:"), [&] {
        bytes b(uri.begin(), uri.end());
        b.push_back(0);
        return b;
    }());
    EXPECT_EQ(text.find("PrivateExponent:"), std::string::npos);
    EXPECT_EQ(text.find("4321"), std::string::npos);

    dst_key_t *back = nullptr;
    ASSERT_EQ(dst_key_fromfile(dst_key_name(k), dst_key_id(k), DST_ALG_RSASHA256,
                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str(), mctx_, &back),
              OMU_R_SUCCESS);
    keep(back);
    EXPECT_TRUE(dst_key_isprivate(back));
    EXPECT_TRUE(dst_key_compare(k, back));
    bytes sig2;
    ASSERT_EQ(sign(back, data, &sig2), OMU_R_SUCCESS);
    EXPECT_EQ(sig2, sig);  // PKCS #1 v1.5 signatures are deterministic
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(Rsa, LdnsKeygenKeyReadsBack) {
    if (!have("ldns-keygen")) GTEST_SKIP() << "no ldns-keygen";
    ASSERT_EQ(run("cd '" + dir_ + "' && ldns-keygen -a RSASHA256 -b 1024 example.net"), 0);
    FILE *ls = popen(("cd '" + dir_ + "' && ls K*.private").c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), ls), nullptr);
    pclose(ls);
    std::string file = line;
    file = file.substr(0, file.find(".private"));
    dst_key_t *k = nullptr;
    ASSERT_EQ(readpair(file, &k), OMU_R_SUCCESS) << file;
    EXPECT_EQ(dst_key_alg(k), DST_ALG_RSASHA256);
    EXPECT_EQ(dst_key_size(k), 1024u);
    EXPECT_TRUE(dst_key_isprivate(k));
    // The tag in the file name is the one we compute.
    EXPECT_NE(file.find("+008+" + std::string(5 - std::to_string(dst_key_id(k)).size(), '0') +
                        std::to_string(dst_key_id(k))),
              std::string::npos);
    bytes data = hex("feedface");
    bytes sig;
    ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(k, data, sig), OMU_R_SUCCESS);
    // The private file written back holds ldns-keygen's numbers.
    std::string theirs = readfile(dir_ + "/" + file + ".private");
    std::string sub = dir_ + "/ours";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, sub.c_str()), OMU_R_SUCCESS);
    std::string ours = readfile(sub + "/" + file + ".private");
    for (const char *f : {"Modulus:", "PublicExponent:", "PrivateExponent:", "Prime1:", "Prime2:",
                          "Exponent1:", "Exponent2:", "Coefficient:"}) {
        EXPECT_FALSE(privfield(theirs, f).empty()) << f;
        EXPECT_EQ(privfield(ours, f), privfield(theirs, f)) << f;
    }
}

// RSA blinding stays on for every key made here: signatures can be asked
// for from the network, and an unblinded private-key operation leaks its
// timing.
TEST_F(Rsa, BlindingStaysOn) {
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(shared_), &pub), OMU_R_SUCCESS);
    for (const dst_key_t *k : {shared_, as(DST_ALG_RSASHA1), pub}) {
        const RSA *rsa = EVP_PKEY_get0_RSA(static_cast<EVP_PKEY *>(k->keydata));
        ASSERT_NE(rsa, nullptr);
        EXPECT_EQ(RSA_test_flags(rsa, RSA_FLAG_NO_BLINDING), 0);
    }
}

// ---- The libcrypto adapter ----

TEST_F(Rsa, ErrorQueueToResult) {
    ERR_clear_error();
    EXPECT_EQ(dst__openssl_toresult(DST_R_OPENSSLFAILURE), DST_R_OPENSSLFAILURE) << "empty queue";

    // The earliest error decides, and the queue is emptied.
    ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
    EXPECT_EQ(dst__openssl_toresult(DST_R_VERIFYFAILURE), OMU_R_NOMEMORY);
    EXPECT_EQ(ERR_peek_error(), 0ul);

    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
    ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    EXPECT_EQ(dst__openssl_toresult(DST_R_VERIFYFAILURE), DST_R_VERIFYFAILURE);
    EXPECT_EQ(ERR_peek_error(), 0ul);

    // Reason number 65 is not an allocation failure in libcrypto 3 (its
    // reasons carry flag bits above the number).
    ERR_raise(ERR_LIB_BN, 65);
    EXPECT_EQ(dst__openssl_toresult(DST_R_OPENSSLFAILURE), DST_R_OPENSSLFAILURE);

    ERR_raise(ERR_LIB_SYS, ENOMEM);
    EXPECT_EQ(dst__openssl_toresult(DST_R_OPENSSLFAILURE), OMU_R_NOMEMORY);
}

// libcrypto keeps its own allocator: hooks could only be installed
// before its first allocation and would point into a memory context that
// the layer releases at every stop.
TEST_F(Rsa, LibcryptoKeepsItsAllocator) {
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    EXPECT_EQ(m, &CRYPTO_malloc);
    EXPECT_EQ(r, &CRYPTO_realloc);
    EXPECT_EQ(f, &CRYPTO_free);
}

// The layer stops without libcrypto's global cleanup, after which
// libcrypto could not be used again in this process: a second start
// still generates, signs and verifies, with libcrypto's own generator.
TEST_F(Rsa, RestartKeepsLibcryptoUsable) {
    for (dst_key_t *&k : keys_)
        if (k != nullptr) dst_key_free(&k);
    keys_.clear();
    dst_key_free(&shared_);
    dst_lib_destroy();
    ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
    EXPECT_EQ(RAND_status(), 1);
    dst_key_t *a = generate(DST_ALG_RSASHA256, 512);
    dst_key_t *b = generate(DST_ALG_RSASHA256, 512);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(dst_key_compare(a, b)) << "two generations differ";
    bytes sig;
    ASSERT_EQ(sign(a, hex("0102"), &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(a, hex("0102"), sig), OMU_R_SUCCESS);
    ASSERT_EQ(dst_key_generate(name("example.net."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1, mctx_,
                               &shared_),
              OMU_R_SUCCESS);
}

}  // namespace
