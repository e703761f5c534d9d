// Shared fixture of the public-key algorithm tests: a started key layer,
// owner names, keys freed after each test, DNS forms, signing and
// verifying through contexts, a scratch directory and peer tools.
#pragma once

#include <dns/name.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dst/dst_internal.h"
#include "namestore_testutil.h"

namespace pktest {

// Starts the key layer once per suite on a shared memory context and gives each test its own
// scratch directory, name store and list of keys. Helpers that make or read a key hand it to keep,
// so TearDown can free it and then compare the memory in use with what SetUp saw. The free
// functions turn hex, base64 and key-file text into byte vectors and run shell commands for peer
// tools. A key from generate_suitekey stays outside that list and belongs to the suite.
typedef std::vector<unsigned char> bytes;

// Takes digits in pairs and does not skip blanks, so h must be one unbroken run: "01000308" gives
// four bytes. An odd last digit is dropped.
inline bytes hex(const char *h) {
    bytes out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        char two[3] = {h[i], h[i + 1], 0};
        out.push_back(static_cast<unsigned char>(strtoul(two, nullptr, 16)));
    }
    return out;
}

// RFC 4648 base64 through libcrypto, blanks ignored.
inline bytes unbase64(std::string text) {
    // Blanks go first because EVP_DecodeBlock does not skip them inside the text.
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\t') clean += c;
    bytes out(clean.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                            static_cast<int>(clean.size()));
    // Text that does not decode gives an empty vector, which a caller cannot tell from empty
    // input.
    if (n < 0) return {};
    // EVP_DecodeBlock counts a zero byte for each '=': "AQI=" yields n = 3 with one pad, so the
    // two bytes 01 02 are kept.
    size_t pad = 0;
    for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; i--) pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

inline std::string base64(const bytes &b) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL again, as
    // n does not count it.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(),
                            static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// RFC 5702 section 6.1: the RSA/SHA-256 zone key of example.net., its
// DNSKEY rdata (flags 256, protocol 3, algorithm 8) and its private part
// as the RFC prints it.
inline bytes rfc5702_dnskey() {
    bytes dnskey = hex("01000308");
    bytes pubdata = unbase64(
        "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/"
        "DlUmObdk=");
    dnskey.insert(dnskey.end(), pubdata.begin(), pubdata.end());
    return dnskey;
}
inline constexpr const char *RFC5702_PRIVATE =
    "Private-key-format: v1.2\n"
    "Algorithm: 8 (RSASHA256)\n"
    "Modulus: wVwaxrHF2CK64aYKRUibLiH30KpPuPBjel7E8ZydQW1HYWHfoGmidzC2Rnhw"
    "CC293hCzw+TFR2nqn8OVSY5t2Q==\n"
    "PublicExponent: AQAB\n"
    "PrivateExponent: UR44xX6zB3eaeyvTRzmskHADrPCmPWnr8dxsNwiDGHzrMKLN+i/"
    "HAam+97HxIKVWNDH2ba9Mf1SA8xu9dcHZAQ==\n"
    "Prime1: 4c8IvFu1AVXGWeFLLFh5vs7fbdzdC6U82fduE6KkSWk=\n"
    "Prime2: 2zZpBE8ZXVnL74QjG4zINlDfH+EOEtjJJ3RtaYDugvE=\n"
    "Exponent1: G2xAPFfK0KGxGANDVNxd1K1c9wOmmJ51mGbzKFFNMFk=\n"
    "Exponent2: GYxP1Pa7CAwtHm8SAGX594qZVofOMhgd6YFCNyeVpKE=\n"
    "Coefficient: icQdNRjlZGPmuJm2TIadubcO8X7V4y07aVhX464tx8Q=\n";

// A file that cannot be opened reads as an empty string and not as a failure.
inline std::string readfile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The ASSERTs leave only this function, so the calling test runs on after a failed write. They
// also require the return type to stay void.
inline void writefile(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data, 1, len, f), len);
    fclose(f);
}

// Exit status of a shell command, -1 when it did not run to its end.
inline int run(const std::string &cmd) {
    // The redirection is pasted after cmd, so in a list such as "a; b" it silences only b.
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

inline bool have(const char *tool) {
    return run(std::string("command -v ") + tool) == 0;
}

// The value of a "Field: base64" line of a private key file.
inline bytes privfield(const std::string &file, const std::string &field) {
    // field must carry its colon: "Prime1:" matches "Prime1: 4c8I...", while "Prime1" does not,
    // because a blank has to follow. A missing field gives an empty vector.
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + " ", 0) == 0) return unbase64(line.substr(field.size() + 1));
    return {};
}

class PkTest : public testing::Test {
   protected:
    // A derived suite that defines its own SetUpTestSuite or TearDownTestSuite hides these, so it
    // has to call them itself: this one before it generates a key, the other after it has freed
    // that key.
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        // The key layer was started on mctx_, so it goes before the context does.
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    // A zone key of "example.net." kept for a whole suite (generation is
    // slow); the suite frees it in its TearDownTestSuite.
    static void generate_suitekey(unsigned int alg, unsigned int bits, dst_key_t **keyp) {
        // The name is built here because names_ belongs to a test object, and a static function
        // has none.
        dns_fixedname_t fn;
        dns_name_t *n = dns_fixedname_initname(&fn);
        omu_buffer_t b;
        char text[] = "example.net.";
        omu_buffer_init(&b, text, strlen(text));
        omu_buffer_add(&b, strlen(text));
        ASSERT_EQ(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
        ASSERT_EQ(dst_key_generate(n, alg, bits, 0, 256, 3, 1, mctx_, keyp), OMU_R_SUCCESS);
    }
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/pktestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A suite key already exists by now and is part of this baseline, so it does not count as
        // a leak in TearDown.
        inuse_ = omu_mem_inuse(mctx_);
    }
    void TearDown() override {
        // Keys must go before the memory check below. The names may stay, since NameStore takes
        // them from new and not from mctx_. A null entry comes from a generate that failed.
        for (dst_key_t *&k : keys_)
            if (k != nullptr) dst_key_free(&k);
        keys_.clear();
        EXPECT_EQ(omu_mem_inuse(mctx_), inuse_) << "every key's memory returned";
        run("rm -rf '" + dir_ + "'");
    }

    dns_name_t *name(const char *text) { return names_.name(text); }

    // From here on TearDown frees k; a test that frees it earlier must null its entry in keys_, or
    // it would be freed twice.
    dst_key_t *keep(dst_key_t *k) {
        keys_.push_back(k);
        return k;
    }

    // A failed generation is recorded but does not stop the test, and the caller then receives
    // null.
    dst_key_t *generate(unsigned int alg, unsigned int bits, unsigned int param = 0,
                        unsigned int flags = 256) {
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_generate(name("example.net."), alg, bits, param, flags, 3, 1, mctx_, &k),
                  OMU_R_SUCCESS);
        return keep(k);
    }

    // A key from its algorithm's key data; `left` receives the bytes the
    // algorithm did not consume.
    omu_result_t frombuffer(unsigned int alg, const bytes &data, dst_key_t **keyp,
                            unsigned int *left = nullptr) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(data.data()), data.size());
        omu_buffer_add(&b, data.size());
        omu_result_t r = dst_key_frombuffer(name("example.net."), alg, 256, 3, 1, &b, mctx_, keyp);
        if (r == OMU_R_SUCCESS) keep(*keyp);
        // Filled in after a refusal too, so a test can see how far the reader got.
        if (left != nullptr) *left = omu_buffer_remaininglength(&b);
        return r;
    }

    // Unlike frombuffer, this takes whole DNSKEY rdata, with flags, protocol and algorithm in
    // front of the key data.
    omu_result_t fromdns(const bytes &wire, dst_key_t **keyp, const char *owner = "example.net.") {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(wire.data()), wire.size());
        omu_buffer_add(&b, wire.size());
        omu_result_t r = dst_key_fromdns(name(owner), 1, &b, mctx_, keyp);
        if (r == OMU_R_SUCCESS) keep(*keyp);
        return r;
    }

    // The algorithm's key data (no header).
    bytes keydata(const dst_key_t *key, omu_result_t expect = OMU_R_SUCCESS,
                  unsigned int room = 4096) {
        // A small room together with another expected result lets a test provoke a failure; the
        // returned bytes then show how much was written.
        bytes data(room);
        omu_buffer_t b;
        omu_buffer_init(&b, data.data(), room);
        EXPECT_EQ(dst_key_tobuffer(key, &b), expect);
        data.resize(omu_buffer_usedlength(&b));
        return data;
    }

    // Signs data through a context fed in two pieces.
    omu_result_t sign(dst_key_t *k, const bytes &data, bytes *sig, unsigned int room = 4096) {
        dst_context_t *ctx = nullptr;
        omu_result_t r = dst_context_create(k, mctx_, &ctx);
        if (r != OMU_R_SUCCESS) return r;
        // The cut makes the context carry its state from one call to the next. One byte of data
        // splits into 0 and 1, so an empty piece is also fed.
        size_t half = data.size() / 2;
        omu_region_t r1{const_cast<unsigned char *>(data.data()), static_cast<unsigned int>(half)};
        omu_region_t r2{const_cast<unsigned char *>(data.data()) + half,
                        static_cast<unsigned int>(data.size() - half)};
        EXPECT_EQ(dst_context_adddata(ctx, &r1), OMU_R_SUCCESS);
        EXPECT_EQ(dst_context_adddata(ctx, &r2), OMU_R_SUCCESS);
        bytes out(room);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), room);
        r = dst_context_sign(ctx, &b);
        if (r != OMU_R_SUCCESS) {
            EXPECT_EQ(omu_buffer_usedlength(&b), 0u) << "nothing written";
        }
        out.resize(omu_buffer_usedlength(&b));
        if (sig != nullptr) *sig = out;
        dst_context_destroy(&ctx);
        return r;
    }

    // Feeds the data in one piece, so a signature made by sign also shows that the cut there does
    // not matter.
    omu_result_t verify(dst_key_t *k, const bytes &data, const bytes &sig) {
        dst_context_t *ctx = nullptr;
        omu_result_t r = dst_context_create(k, mctx_, &ctx);
        if (r != OMU_R_SUCCESS) return r;
        omu_region_t rd{const_cast<unsigned char *>(data.data()),
                        static_cast<unsigned int>(data.size())};
        EXPECT_EQ(dst_context_adddata(ctx, &rd), OMU_R_SUCCESS);
        omu_region_t rs{const_cast<unsigned char *>(sig.data()),
                        static_cast<unsigned int>(sig.size())};
        r = dst_context_verify(ctx, &rs);
        dst_context_destroy(&ctx);
        return r;
    }

    // Writes both files of key into the scratch directory and reads them
    // back through the key-file reader.
    omu_result_t roundtrip(const dst_key_t *key, dst_key_t **back) {
        omu_result_t r = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str());
        if (r != OMU_R_SUCCESS) return r;
        // The files are looked up by the key's name, id and algorithm, so the writer and the
        // reader have to agree on the file name.
        r = dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key),
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str(), mctx_, back);
        if (r == OMU_R_SUCCESS) keep(*back);
        return r;
    }

    std::string filename(const dst_key_t *key, int type) {
        char buf[512];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_buildfilename(key, type, dir_.c_str(), &b), OMU_R_SUCCESS);
        // Returned as a C string, which relies on the file name in buf ending in a NUL.
        return buf;
    }

    // Reads a file pair written by a peer tool, named without suffix.
    omu_result_t readpair(const std::string &base, dst_key_t **keyp) {
        omu_result_t r = dst_key_fromnamedfile(base.c_str(), dir_.c_str(),
                                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx_, keyp);
        if (r == OMU_R_SUCCESS) keep(*keyp);
        return r;
    }

    // Turns private-key-file text into the private part of a public key.
    omu_result_t privatetext(dst_key_t *key, const std::string &text) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text.data()), text.size());
        omu_buffer_add(&b, text.size());
        return dst_key_privatefrombuffer(key, &b);
    }

    static inline omu_mem_t *mctx_ = nullptr;
    std::string dir_;
    size_t inuse_ = 0;
    NameStore names_;
    std::vector<dst_key_t *> keys_;
};

}  // namespace pktest
