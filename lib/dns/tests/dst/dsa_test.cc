// DSA keys through the key layer (algorithms 3 and 6, RFC 2536): the DNS
// form, generation, the 41-byte signatures (checked by the openssl tool),
// private key files (ours and ldns-keygen's) and comparison.
#include <openssl/dsa.h>
#include <openssl/pem.h>

#include "dst/openssl_link.h"
#include "pktest.h"

namespace {

using namespace pktest;

// Both keys are made once and shared by the tests below, so a test must neither change nor free
// them. They cover both algorithm numbers and both ends of the size range: 1024 bits (T = 8) and
// 512 bits (T = 0).
class Dsa : public PkTest {
   protected:
    static void SetUpTestSuite() {
        // The base set-up comes before key generation, and tear-down runs in the opposite order:
        // keys first, then the base.
        PkTest::SetUpTestSuite();
        generate_suitekey(DST_ALG_DSA, 1024, &k1024_);
        generate_suitekey(DST_ALG_NSEC3DSA, 512, &k512_);
    }
    static void TearDownTestSuite() {
        dst_key_free(&k1024_);
        dst_key_free(&k512_);
        PkTest::TearDownTestSuite();
    }

    // The signature in the DER form the openssl tool reads.
    static bytes der(const bytes &sig) {
        // A DNS signature is T in byte 0, R in bytes 1 to 20 and S in bytes 21 to 40. DER has no
        // place for T, so it is skipped.
        DSA_SIG *s = DSA_SIG_new();
        // DSA_SIG_set0 takes ownership of both numbers, so freeing s later frees them too.
        DSA_SIG_set0(s, BN_bin2bn(sig.data() + 1, 20, nullptr),
                     BN_bin2bn(sig.data() + 21, 20, nullptr));
        unsigned char *out = nullptr;
        // With out null, i2d_DSA_SIG allocates the buffer itself; it is copied into result and
        // then released with OPENSSL_free.
        int n = i2d_DSA_SIG(s, &out);
        bytes result(out, out + n);
        OPENSSL_free(out);
        DSA_SIG_free(s);
        return result;
    }

    static inline dst_key_t *k1024_ = nullptr;
    static inline dst_key_t *k512_ = nullptr;
};

TEST_F(Dsa, RegistryHoldsBothNumbers) {
    EXPECT_TRUE(dst_algorithm_supported(DST_ALG_DSA));
    EXPECT_TRUE(dst_algorithm_supported(DST_ALG_NSEC3DSA));
}

// RFC 2536 section 2: T, Q (20 bytes), then P, G and Y of 64 + 8T bytes.
TEST_F(Dsa, DnsFormSizes) {
    // The sizes follow from 1 + 20 + 3 * (64 + 8T): T = 8 gives 21 + 3 * 128 = 405 and T = 0 gives
    // 21 + 3 * 64 = 213.
    struct {
        dst_key_t *key;
        unsigned int t, size;
    } cases[] = {{k1024_, 8, 405}, {k512_, 0, 213}};
    for (const auto &c : cases) {
        // T counts steps of 64 bits above 512: 1024 - 64 * 0 = 1024 for T = 8, and 1024 - 64 * 8 =
        // 512 for T = 0.
        EXPECT_EQ(dst_key_size(c.key), 1024u - 64 * (8 - c.t));
        bytes data = keydata(c.key);
        ASSERT_EQ(data.size(), c.size);
        EXPECT_EQ(data[0], c.t);
        dst_key_t *pub = nullptr;
        // Starts at a value other than 0, so the check below shows that the call consumed the
        // input and reported it.
        unsigned int left = 99;
        // The key data does not name its algorithm, so the bytes of the NSEC3DSA key can be read
        // as DSA too.
        ASSERT_EQ(frombuffer(DST_ALG_DSA, data, &pub, &left), OMU_R_SUCCESS);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(keydata(pub), data);
        EXPECT_EQ(dst_key_size(pub), dst_key_size(c.key));
        EXPECT_FALSE(dst_key_isprivate(pub));
        // A limit one byte below the needed size must give OMU_R_NOSPACE.
        keydata(c.key, OMU_R_NOSPACE, c.size - 1);
    }
}

TEST_F(Dsa, MalformedDnsForms) {
    bytes good = keydata(k1024_);
    bytes t9 = good;
    // T may be at most 8. A T of 9 would also call for 21 + 3 * 136 = 429 bytes, more than the 405
    // present.
    t9[0] = 9;
    // With 404 bytes, Y is one byte short.
    bytes shortened(good.begin(), good.end() - 1);
    for (const bytes *data : {&t9, &shortened}) {
        dst_key_t *k = nullptr;
        EXPECT_EQ(frombuffer(DST_ALG_DSA, *data, &k), DST_R_INVALIDPUBLICKEY);
        EXPECT_EQ(k, nullptr);
    }
    // A byte more than the form is not part of the key.
    bytes longer = good;
    longer.push_back(0x42);
    dst_key_t *k = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DSA, longer, &k), OMU_R_SUCCESS);
    // Writing the key out again gives the 405 bytes without the extra one.
    EXPECT_EQ(keydata(k), good);
}

// RFC 2536 section 3: T, R, S; checked by the openssl tool as a DSA
// signature over SHA-1.
TEST_F(Dsa, SignaturesVerifyWithOpensslTool) {
    if (!have("openssl")) GTEST_SKIP() << "no openssl tool";
    bytes data;
    for (int i = 0; i < 777; i++) data.push_back(static_cast<unsigned char>(i * 13));
    std::string datafile = dir_ + "/data", sigfile = dir_ + "/sig", pemfile = dir_ + "/pub.pem";
    writefile(datafile, data.data(), data.size());
    for (dst_key_t *k : {k1024_, k512_}) {
        bytes sig;
        ASSERT_EQ(sign(k, data, &sig), OMU_R_SUCCESS);
        ASSERT_EQ(sig.size(), 41u);
        // T is derived from the key size: (1024 - 512) / 64 = 8 and (512 - 512) / 64 = 0.
        EXPECT_EQ(sig[0], (dst_key_size(k) - 512) / 64);
        EXPECT_EQ(verify(k, data, sig), OMU_R_SUCCESS);

        bytes d = der(sig);
        writefile(sigfile, d.data(), d.size());
        FILE *f = fopen(pemfile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The key layer keeps an EVP_PKEY behind keydata; only its public half goes into the PEM
        // file.
        ASSERT_EQ(PEM_write_PUBKEY(f, static_cast<EVP_PKEY *>(k->keydata)), 1);
        // Closing flushes the file, which must be complete before the tool reads it.
        fclose(f);
        std::string cmd =
            "openssl dgst -sha1 -verify " + pemfile + " -signature " + sigfile + " " + datafile;
        EXPECT_EQ(run(cmd), 0) << cmd;
        // One flipped bit must make the tool refuse, which shows that its earlier success depended
        // on the data.
        data[0] ^= 1;
        writefile(datafile, data.data(), data.size());
        EXPECT_NE(run(cmd), 0) << "changed data";
        // The data and its file are shared by both rounds of the loop, so both are put back before
        // the next key signs.
        data[0] ^= 1;
        writefile(datafile, data.data(), data.size());
    }
}

TEST_F(Dsa, VerificationIgnoresTAndNeeds41Bytes) {
    bytes data = hex("0011223344");
    bytes sig;
    ASSERT_EQ(sign(k1024_, data, &sig), OMU_R_SUCCESS);
    // The signer writes T = 8 for this key; other values, even ones above 8, do not affect
    // verification.
    for (unsigned char t : {0, 3, 8, 200}) {
        bytes s = sig;
        s[0] = t;
        EXPECT_EQ(verify(k1024_, data, s), OMU_R_SUCCESS) << unsigned(t);
    }
    EXPECT_EQ(verify(k1024_, data, bytes(sig.begin(), sig.end() - 1)), DST_R_VERIFYFAILURE);
    bytes longer = sig;
    longer.push_back(0);
    EXPECT_EQ(verify(k1024_, data, longer), DST_R_VERIFYFAILURE);
    bytes bad = sig;
    // Byte 30 lies within S (bytes 21 to 40), so T and R stay intact.
    bad[30] ^= 4;
    EXPECT_EQ(verify(k1024_, data, bad), DST_R_VERIFYFAILURE);
    EXPECT_EQ(verify(k512_, data, sig), DST_R_VERIFYFAILURE) << "another key";
    // Room for 40 bytes is one too few for a signature.
    EXPECT_EQ(sign(k1024_, data, nullptr, 40), OMU_R_NOSPACE);
}

// An r or s shorter than 20 bytes keeps its place: it is written behind
// zero bytes. About one signature in 128 has such a number.
TEST_F(Dsa, ShortNumbersAreLeftFilled) {
    bytes data = hex("5a");
    bool seen = false;
    // The top byte of R or of S is zero in about 2 of 256 signatures, so 4000 tries should meet
    // some 31 of them; finding none is practically impossible.
    for (int i = 0; i < 4000 && !seen; i++) {
        data.push_back(static_cast<unsigned char>(i));
        bytes sig;
        ASSERT_EQ(sign(k512_, data, &sig), OMU_R_SUCCESS);
        ASSERT_EQ(sig.size(), 41u);
        // Bytes 1 and 21 are the most significant bytes of R and S.
        if (sig[1] == 0 || sig[21] == 0) {
            seen = true;
            // Written unpadded, the number would move and not verify.
            EXPECT_EQ(verify(k512_, data, sig), OMU_R_SUCCESS);
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(Dsa, Compare) {
    dst_key_t *pub1 = nullptr, *pub2 = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DSA, keydata(k1024_), &pub1), OMU_R_SUCCESS);
    ASSERT_EQ(frombuffer(DST_ALG_DSA, keydata(k1024_), &pub2), OMU_R_SUCCESS);
    EXPECT_TRUE(dst_key_compare(pub1, pub2));
    // Equal public numbers are not enough: a key with the private number x differs from one
    // without it.
    EXPECT_FALSE(dst_key_compare(pub1, k1024_)) << "only one holds x";
    EXPECT_TRUE(dst_key_compare(k1024_, k1024_));
}

TEST_F(Dsa, PrivateFileRoundTrip) {
    std::vector<std::pair<size_t, bool>> none;
    for (dst_key_t *k : {k1024_, k512_}) {
        dst_key_t *back = nullptr;
        ASSERT_EQ(roundtrip(k, &back), OMU_R_SUCCESS);
        EXPECT_TRUE(dst_key_compare(k, back));
        EXPECT_EQ(dst_key_size(back), dst_key_size(k));
        EXPECT_EQ(dst_key_alg(back), dst_key_alg(k));
        bytes sig;
        // Signing with the key read back and verifying with the original shows that the private
        // number survived the file.
        ASSERT_EQ(sign(back, hex("77"), &sig), OMU_R_SUCCESS);
        EXPECT_EQ(verify(k, hex("77"), sig), OMU_R_SUCCESS);
    }
    // A public key has no private file.
    dst_key_t *pub = nullptr;
    ASSERT_EQ(frombuffer(DST_ALG_DSA, keydata(k1024_), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_tofile(pub, DST_TYPE_PRIVATE, dir_.c_str()), DST_R_INVALIDPRIVATEKEY);
}

// Size and all-zero state of the areas reported to the hook. It is global because the hook is a
// plain function with no argument for a context.
std::vector<std::pair<size_t, bool>> wiped;
void record_wipe(const unsigned char *area, size_t size) {
    bool zero = true;
    for (size_t i = 0; i < size; i++) zero = zero && area[i] == 0;
    wiped.emplace_back(size, zero);
}

TEST_F(Dsa, PrivateNumbersAreWipedAfterWriting) {
    wiped.clear();
    dst__openssl_setwipehook(record_wipe);
    omu_result_t r = dst_key_tofile(k1024_, DST_TYPE_PRIVATE, dir_.c_str());
    // The hook is removed before the first assertion, since a failing ASSERT returns at once and
    // would leave it installed for later tests.
    dst__openssl_setwipehook(nullptr);
    ASSERT_EQ(r, OMU_R_SUCCESS);
    // Five areas match the five number fields compared in the ldns-keygen test below.
    ASSERT_EQ(wiped.size(), 5u);
    for (const auto &w : wiped) EXPECT_TRUE(w.second);
}

TEST_F(Dsa, LdnsKeygenKeyReadsBack) {
    if (!have("ldns-keygen")) GTEST_SKIP() << "no ldns-keygen";
    if (run("cd '" + dir_ + "' && ldns-keygen -a DSA -b 1024 example.net") != 0)
        GTEST_SKIP() << "ldns-keygen makes no DSA keys here";
    // The file name contains a key tag that is not known beforehand, so it is looked up in the
    // directory.
    FILE *ls = popen(("cd '" + dir_ + "' && ls K*.private").c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), ls), nullptr);
    pclose(ls);
    std::string file = line;
    // Cutting at ".private" also drops the newline that fgets keeps.
    file = file.substr(0, file.find(".private"));
    dst_key_t *k = nullptr;
    ASSERT_EQ(readpair(file, &k), OMU_R_SUCCESS) << file;
    EXPECT_EQ(dst_key_alg(k), DST_ALG_DSA);
    EXPECT_EQ(dst_key_size(k), 1024u);
    EXPECT_TRUE(dst_key_isprivate(k));
    bytes sig;
    ASSERT_EQ(sign(k, hex("c0ffee"), &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(k, hex("c0ffee"), sig), OMU_R_SUCCESS);
    std::string theirs = readfile(dir_ + "/" + file + ".private");
    // Our file gets the same name as theirs, so it goes into its own directory and does not
    // overwrite the one being compared.
    std::string sub = dir_ + "/ours";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, sub.c_str()), OMU_R_SUCCESS);
    std::string ours = readfile(sub + "/" + file + ".private");
    for (const char *f :
         {"Prime(p):", "Subprime(q):", "Base(g):", "Private_value(x):", "Public_value(y):"}) {
        // Without this check, a field absent from both files would compare as equal.
        EXPECT_FALSE(privfield(theirs, f).empty()) << f;
        EXPECT_EQ(privfield(ours, f), privfield(theirs, f)) << f;
    }
}

}  // namespace
