// Key files: names, the public and private formats, reading them back,
// the reader's refusals, and the safe replacement of key files (owner-only
// from creation, never truncated in place). Also the driver the system
// test uses to read key files made by another tool.
#include <dirent.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"
#include "logfile_testutil.h"
#include "namestore_testutil.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so comparisons
// against expected text fail in both cases.
std::string readfile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the contents in place. The mode is set by chmod afterwards because a stream creates
// files subject to the umask and leaves the mode of an existing file alone. The default of 0600
// keeps private key files clear of the permission warning.
void writefile(const std::string &path, const std::string &text, mode_t mode = 0600) {
    std::ofstream f(path);
    f << text;
    f.close();
    chmod(path.c_str(), mode);
}

// Returns a sorted set, so two listings can be compared directly whatever order the directory
// yields. A directory that cannot be opened looks empty.
std::set<std::string> listdir(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    closedir(d);
    return out;
}

// Keeps the permission bits and drops the file type. A missing file gives 0, which fails a
// comparison with 0600.
mode_t modeof(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Fixture for the key file tests. Memory context and library are shared by the suite, while each
// test gets its own temporary directory and its own list of keys. Tests make keys with hmackey()
// or write file text by hand, then read the files back through readnamed() or readpair().
class Keyfile : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        // Local times in the public file's comments are shown in UTC.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; not every time conversion function is required
        // to look at the variable again.
        tzset();
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/keyfile-XXXXXX";
        // mkdtemp replaces the X characters in its argument, so it needs a writable, terminated
        // copy of the template. The finished name is then kept in dir_.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        // The hook argument points to a recorder on the test's stack, which is gone by now.
        // Clearing the hook first keeps a later write from calling it with a dead pointer.
        dst__file_sethook(nullptr, nullptr);
        for (dst_key_t *&k : keys_)
            if (k != nullptr) dst_key_free(&k);
        // rmdir works on an empty directory only, so the files go first. One level is enough as
        // long as tests create plain files and no subdirectories.
        for (const std::string &f : listdir(dir_)) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }

    dns_name_t *name(const char *text) { return names_.name(text); }

    // Makes an HMAC key owned by the fixture, with protocol 3 and class IN. The flags end up in
    // the record: the default 0x0200 is written as 512.
    dst_key_t *hmackey(const char *owner, unsigned int alg, const std::string &secret,
                       unsigned int flags = 0x0200) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(secret.data()), secret.size());
        omu_buffer_add(&b, secret.size());
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_frombuffer(name(owner), alg, flags, 3, 1, &b, mctx_, &k), OMU_R_SUCCESS);
        keys_.push_back(k);
        return k;
    }

    // Builds the name the library gives a key's file. Type 0 gives the base name without a suffix,
    // and a null directory gives the bare file name.
    std::string filename(const dst_key_t *k, int type, const char *directory = nullptr) {
        char buf[512];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_buildfilename(k, type, directory, &b), OMU_R_SUCCESS);
        EXPECT_EQ(buf[omu_buffer_usedlength(&b) - 1], '\0') << "the terminator counts as used";
        return buf;
    }

    std::string path(const std::string &f) { return dir_ + "/" + f; }

    // Hands the result code to the caller and takes ownership of the key on success, so tests may
    // reuse or reset their pointer between reads without freeing anything.
    omu_result_t readnamed(const std::string &file, int type, dst_key_t **kp,
                           const char *dirname = nullptr) {
        omu_result_t r = dst_key_fromnamedfile(file.c_str(), dirname, type, mctx_, kp);
        if (r == OMU_R_SUCCESS) keys_.push_back(*kp);
        return r;
    }

    // Writes a public file for `record` and a private file with `priv`
    // under the base name "Ktest" and reads the pair.
    omu_result_t readpair(const std::string &record, const std::string &priv, dst_key_t **kp) {
        // Both files are overwritten on each call, which lets a loop of cases use the same base
        // name. The files are written with mode 0600.
        writefile(path("Ktest.key"), record);
        writefile(path("Ktest.private"), priv);
        return readnamed(path("Ktest"), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, kp);
    }

    static inline omu_mem_t *mctx_ = nullptr;
    std::string dir_;
    NameStore names_;
    std::vector<dst_key_t *> keys_;
};

// A file name is K, the owner in lower case, then the algorithm in three digits and the tag in
// five. Tag 7 becomes 00007 and algorithm 5 becomes 005. The numbers are set directly in the key
// to get fixed names.
TEST_F(Keyfile, FileNames) {
    dst_key_t *k = hmackey("Example.COM.", 163, "s");
    k->key_alg = 5;  // the name depends on the numbers only
    k->key_id = 7;
    EXPECT_EQ(filename(k, DST_TYPE_PUBLIC), "Kexample.com.+005+00007.key");
    EXPECT_EQ(filename(k, DST_TYPE_PRIVATE), "Kexample.com.+005+00007.private");
    EXPECT_EQ(filename(k, 0), "Kexample.com.+005+00007");
    EXPECT_EQ(filename(k, DST_TYPE_PUBLIC, "keys"), "keys/Kexample.com.+005+00007.key");
    EXPECT_EQ(filename(k, DST_TYPE_PUBLIC, "keys/"), "keys/Kexample.com.+005+00007.key");
    EXPECT_EQ(filename(k, DST_TYPE_PUBLIC, ""), "Kexample.com.+005+00007.key");
    // The real algorithm is put back before the key is freed, because the rest of the key still
    // belongs to algorithm 163.
    k->key_alg = 163;

    // The root is a single dot, so its file name starts with "K." and gets no second dot.
    dst_key_t *root = hmackey(".", 163, "s");
    root->key_alg = 8;
    root->key_id = 12345;
    EXPECT_EQ(filename(root, DST_TYPE_PUBLIC), "K.+008+12345.key");
    root->key_alg = 163;

    // In name text \032 is a decimal escape for byte 32, a space. File names write that byte in
    // hexadecimal as %20.
    dst_key_t *space = hmackey("a\\032b.example.", 163, "s");
    space->key_id = 65535;
    EXPECT_EQ(filename(space, DST_TYPE_PUBLIC), "Ka%20b.example.+163+65535.key");

    // The name needs 28 bytes with its terminator, so 20 are too few. The directory in the second
    // call is 25 characters long and overflows the buffer by itself.
    char small[20];
    omu_buffer_t b;
    omu_buffer_init(&b, small, sizeof(small));
    EXPECT_EQ(dst_key_buildfilename(k, DST_TYPE_PUBLIC, nullptr, &b), OMU_R_NOSPACE);
    omu_buffer_init(&b, small, sizeof(small));
    EXPECT_EQ(dst_key_buildfilename(k, DST_TYPE_PUBLIC, "a-directory-name-too-long", &b),
              OMU_R_NOSPACE);
    // Asking for both suffixes at once is a programming error, not a failure to report, so the
    // call aborts. The death test runs it in a child process.
    EXPECT_DEATH((void)dst_key_buildfilename(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, nullptr, &b),
                 "REQUIRE");
}

// A full round trip for the six HMAC algorithms: generate, attach metadata, write both files, look
// them up by owner, tag and algorithm, then compare key and metadata. 256 bits fit the block of
// each algorithm, so the size comes back unchanged.
TEST_F(Keyfile, WriteAndReadBackEveryHmac) {
    for (unsigned int alg : {157u, 161u, 162u, 163u, 164u, 165u}) {
        SCOPED_TRACE(alg);
        dst_key_t *k = nullptr;
        ASSERT_EQ(dst_key_generate(name("tsig.example."), alg, 256, 1, 0x0200, 3, 1, mctx_, &k),
                  OMU_R_SUCCESS);
        keys_.push_back(k);
        dst_key_setbits(k, 128);
        dst_key_settime(k, DST_TIME_CREATED, 1700000000);
        dst_key_settime(k, DST_TIME_DSPUBLISH, 1700000100);
        dst_key_setnum(k, DST_NUM_MAXTTL, 3600);
        ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()),
                  OMU_R_SUCCESS);
        std::string pub = path(filename(k, DST_TYPE_PUBLIC));
        std::string priv = path(filename(k, DST_TYPE_PRIVATE));
        // The public file of a symmetric key holds the secret.
        EXPECT_EQ(modeof(pub), 0600u);
        EXPECT_EQ(modeof(priv), 0600u);

        dst_key_t *r = nullptr;
        ASSERT_EQ(dst_key_fromfile(name("tsig.example."), dst_key_id(k), alg,
                                   DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str(), mctx_, &r),
                  OMU_R_SUCCESS);
        keys_.push_back(r);
        EXPECT_TRUE(dst_key_compare(k, r));
        EXPECT_EQ(dst_key_getbits(r), 128);
        EXPECT_EQ(dst_key_size(r), 256u);
        EXPECT_EQ(dst_key_flags(r), 0x0200u);
        omu_stdtime_t t = 0;
        ASSERT_EQ(dst_key_gettime(r, DST_TIME_DSPUBLISH, &t), OMU_R_SUCCESS);
        EXPECT_EQ(t, 1700000100u);
        // PUBLISH was not set while DSPUBLISH was. A reader that confused the two tags would find
        // a value here.
        EXPECT_EQ(dst_key_gettime(r, DST_TIME_PUBLISH, &t), OMU_R_NOTFOUND);
        uint32_t n = 0;
        ASSERT_EQ(dst_key_getnum(r, DST_NUM_MAXTTL, &n), OMU_R_SUCCESS);
        EXPECT_EQ(n, 3600u);
        int major = 0, minor = 0;
        (void)dst_key_getprivateformat(r, &major, &minor);
        // Folds format v1.3 into one number, 1 * 10 + 3 = 13. New keys are written in that format.
        EXPECT_EQ(major * 10 + minor, 13);
        // Only the two files remain: no temporary file is left behind.
        for (const std::string &f : listdir(dir_))
            EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
    }
}

TEST_F(Keyfile, FileContents) {
    // 0x0281 is 641 in the record: 0x0200 plus the revoke bit 0x0080 and the key-signing bit
    // 0x0001. The last two produce the words "revoked key-signing key" in the comment.
    dst_key_t *k = hmackey("Tsig.Example.", 157, "0123456789abcdef", 0x0281);
    // Bits is stored as two bytes, high byte first: 80 is 0x00 0x50, which base64 writes as AFA=.
    dst_key_setbits(k, 80);
    // Zero is a real time, the start of 1970, and must be written. Whether a time is set therefore
    // cannot be told from its value.
    dst_key_settime(k, DST_TIME_CREATED, 0);
    dst_key_settime(k, DST_TIME_ACTIVATE, 86400);
    // DSPublish and Successor appear in the private file but not among the public file's comments,
    // so the expected texts differ on purpose.
    dst_key_settime(k, DST_TIME_DSPUBLISH, 172800);
    dst_key_setnum(k, DST_NUM_SUCCESSOR, 42);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    char tag[8];
    snprintf(tag, sizeof(tag), "%d", dst_key_id(k));
    EXPECT_EQ(readfile(path(filename(k, DST_TYPE_PUBLIC))),
              std::string("; This is a revoked key-signing key, keyid ") + tag +
                  ", for Tsig.Example.\n"
                  "; Created: 19700101000000 (Thu Jan  1 00:00:00 1970)\n"
                  "; Activate: 19700102000000 (Fri Jan  2 00:00:00 1970)\n"
                  "Tsig.Example. IN DNSKEY 641 3 157 MDEyMzQ1Njc4OWFiY2RlZg==\n");
    EXPECT_EQ(readfile(path(filename(k, DST_TYPE_PRIVATE))),
              "Private-key-format: v1.3\n"
              "Algorithm: 157 (HMAC_MD5)\n"
              "Key: MDEyMzQ1Njc4OWFiY2RlZg==\n"
              "Bits: AFA=\n"
              "Successor: 42\n"
              "Created: 19700101000000\n"
              "Activate: 19700102000000\n"
              "DSPublish: 19700103000000\n");

    // A KEY record: no comments.
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_KEY, dir_.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(readfile(path(filename(k, DST_TYPE_PUBLIC))),
              "Tsig.Example. IN KEY 641 3 157 MDEyMzQ1Njc4OWFiY2RlZg==\n");
    // The record type has to match the request: the KEY record is refused without DST_TYPE_KEY and
    // accepted with it. The second read pairs it with the private file left by the first write,
    // since the names do not depend on the record type.
    dst_key_t *r = nullptr;
    EXPECT_EQ(readnamed(path(filename(k, DST_TYPE_PUBLIC)), DST_TYPE_PUBLIC, &r), DST_R_BADKEYTYPE);
    ASSERT_EQ(readnamed(path(filename(k, DST_TYPE_PUBLIC)),
                        DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, &r),
              OMU_R_SUCCESS);
    EXPECT_TRUE(dst_key_compare(k, r));
}

TEST_F(Keyfile, NamedFileForms) {
    dst_key_t *k = hmackey("example.com.", 163, "secret");
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    std::string base = filename(k, 0);
    int both = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
    // All four spellings lead to the same pair of files: a trailing dot or a known suffix is
    // removed before the reader adds its own.
    for (const std::string &form : {base, base + ".", base + ".key", base + ".private"}) {
        dst_key_t *r = nullptr;
        ASSERT_EQ(readnamed(form, both, &r, dir_.c_str()), OMU_R_SUCCESS) << form;
        EXPECT_TRUE(dst_key_compare(k, r)) << form;
        r = nullptr;
        // The name already includes its directory, so the directory argument, which does not
        // exist, is not used.
        ASSERT_EQ(readnamed(path(form), both, &r, "/nonexistent"), OMU_R_SUCCESS) << form;
    }
    dst_key_t *r = nullptr;
    // A directory given with its trailing slash works as well as one without.
    ASSERT_EQ(readnamed(base, both, &r, (dir_ + "/").c_str()), OMU_R_SUCCESS);

    // "foo.key." names foo.key.key and foo.key.private.
    writefile(path("foo.key.key"), readfile(path(base + ".key")));
    writefile(path("foo.key.private"), readfile(path(base + ".private")));
    r = nullptr;
    // One ending is removed, not two: "foo.key." loses the dot, and the ".key" that remains is
    // part of the base name.
    ASSERT_EQ(readnamed(path("foo.key."), both, &r), OMU_R_SUCCESS);
    r = nullptr;
    EXPECT_EQ(readnamed(path("missing"), both, &r), OMU_R_FILENOTFOUND);
}

TEST_F(Keyfile, PublicOnlyNeverOpensThePrivateFile) {
    dst_key_t *k = hmackey("example.com.", 163, "secret");
    // With no private file on disk, a public-only read succeeds and a read of both fails, which
    // shows that the private file is looked for only on request.
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC, dir_.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(listdir(dir_).size(), 1u);
    dst_key_t *r = nullptr;
    ASSERT_EQ(readnamed(path(filename(k, 0)), DST_TYPE_PUBLIC, &r), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_id(r), dst_key_id(k));
    r = nullptr;
    EXPECT_EQ(readnamed(path(filename(k, 0)), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &r),
              OMU_R_FILENOTFOUND);

    // A null key by its flags needs no private file either.
    writefile(path("Knull.key"), "null.example. IN DNSKEY 49408 3 163\n");
    r = nullptr;
    ASSERT_EQ(readnamed(path("Knull"), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &r), OMU_R_SUCCESS);
    EXPECT_TRUE(dst_key_isnullkey(r));
}

TEST_F(Keyfile, PublicFileSyntax) {
    const std::string data = " 256 3 163 c2VjcmV0\n";
    // TTL and class are optional, letter case does not matter, and parentheses let a record span
    // lines. "@" fails because a key file has no origin to put in its place. Algorithm 4 is
    // reported as unsupported even without key data, so the algorithm is judged first, while a
    // missing algorithm is an unexpected end.
    struct {
        std::string text;
        int type;
        omu_result_t result;
    } cases[] = {
        {"example. IN DNSKEY" + data, DST_TYPE_PUBLIC, OMU_R_SUCCESS},
        {"; comment\n\nexample. 3600 CH DNSKEY" + data, DST_TYPE_PUBLIC, OMU_R_SUCCESS},
        {"example 1h dnskey" + data, DST_TYPE_PUBLIC, OMU_R_SUCCESS},
        {"example. IN DNSKEY ( 256 3 163\n c2VjcmV0 )\n", DST_TYPE_PUBLIC, OMU_R_SUCCESS},
        {"@ IN DNSKEY" + data, DST_TYPE_PUBLIC, OMU_R_UNEXPECTEDTOKEN},
        {"example. IN A 192.0.2.1\n", DST_TYPE_PUBLIC, OMU_R_UNEXPECTEDTOKEN},
        {"example. IN KEY" + data, DST_TYPE_PUBLIC, DST_R_BADKEYTYPE},
        {"example. IN DNSKEY" + data, DST_TYPE_PUBLIC | DST_TYPE_KEY, DST_R_BADKEYTYPE},
        {"example. IN DNSKEY 256 3 4 c2VjcmV0\n", DST_TYPE_PUBLIC, DST_R_UNSUPPORTEDALG},
        {"example. IN DNSKEY 256 3 4\n", DST_TYPE_PUBLIC, DST_R_UNSUPPORTEDALG},
        {"example. IN DNSKEY 256 3\n", DST_TYPE_PUBLIC, OMU_R_UNEXPECTEDEND},
        {"", DST_TYPE_PUBLIC, OMU_R_EOF},
    };
    for (const auto &c : cases) {
        // The file is rewritten for each case, so nothing from the previous text is left.
        writefile(path("Kpub.key"), c.text);
        dst_key_t *r = nullptr;
        omu_result_t result = readnamed(path("Kpub"), c.type, &r);
        EXPECT_EQ(result, c.result) << c.text << dst_result_totext(result);
        if (result == OMU_R_SUCCESS) {
            // The key data is six bytes, 48 bits, in each of the accepted cases.
            EXPECT_EQ(dst_key_size(r), 48u);
        }
    }
}

// A key file must mean the key it is written back as: RSA data that the
// key's DNS form cannot reproduce (an empty exponent or modulus, numbers
// with leading zero bytes, a short exponent in the long length form) is
// refused in a key file, while the same data from the wire keeps its bytes
// and its tag.
TEST_F(Keyfile, RsaDataThatDoesNotWriteBackIsRefused) {
    struct Case {
        const char *what;
        const char *data;
        omu_result_t result;
    };
    const Case cases[] = {
        {"sound", "AwEAAcEBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", OMU_R_SUCCESS},
        {"empty exponent and modulus", "AAAA", DST_R_INVALIDPUBLICKEY},
        {"exponent with a leading zero byte", "BAABAAHBAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/", DST_R_INVALIDPUBLICKEY},
        {"modulus with a leading zero byte", "AwEAAQDBAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/", DST_R_INVALIDPUBLICKEY},
        {"short exponent in the long form", "AAADAQABwQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==", DST_R_INVALIDPUBLICKEY},
        {"empty modulus", "AwEAAQ==", DST_R_INVALIDPUBLICKEY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is read as the public key of algorithm 8 (RSA/SHA-256), with flags and
        // protocol fixed, so the key data alone decides the result.
        writefile(path("Krsa.key"), std::string("example. IN DNSKEY 256 3 8 ") + c.data + "\n");
        dst_key_t *k = nullptr;
        omu_result_t result = readnamed(path("Krsa"), DST_TYPE_PUBLIC, &k);
        EXPECT_EQ(result, c.result) << dst_result_totext(result);
        // From the wire the record is a key whatever its form, under the tag
        // of its own bytes.
        std::vector<unsigned char> wire = {1, 0, 3, 8};
        omu_buffer_t text;
        std::string b64 = c.data;
        omu_buffer_init(&text, b64.data(), b64.size());
        unsigned char raw[512];
        omu_buffer_t rb;
        omu_buffer_init(&rb, raw, sizeof(raw));
        ASSERT_EQ(omu_base64_decodestring(c.data, &rb), OMU_R_SUCCESS);
        wire.insert(wire.end(), raw, raw + omu_buffer_usedlength(&rb));
        omu_region_t r{wire.data(), static_cast<unsigned int>(wire.size())};
        // The tag is taken over the raw record before the library parses it, so a key rebuilt from
        // normalised numbers would show a different one.
        dns_keytag_t tag = dst_region_computeid(&r, 8);
        omu_buffer_t src;
        omu_buffer_init(&src, wire.data(), wire.size());
        omu_buffer_add(&src, wire.size());
        dst_key_t *w = nullptr;
        result = dst_key_fromdns(name("example."), 1, &src, mctx_, &w);
        if (result == OMU_R_SUCCESS) {
            EXPECT_EQ(dst_key_id(w), tag);
            // Freed here because this key was not added to keys_.
            dst_key_free(&w);
        }
    }
}

// Public half of the hand-written pairs. A private file must agree with it in algorithm (157) and
// key data to be accepted.
const char *const KEYRECORD = "tsig.example. IN DNSKEY 512 3 157 c2VjcmV0\n";

TEST_F(Keyfile, PrivateFileSyntax) {
    // The two header lines come first and in this order. They are kept apart from the fields so
    // that a case can change one part alone.
    const std::string head = "Private-key-format: v1.3\nAlgorithm: 157 (HMAC_MD5)\n";
    const std::string fields = "Key: c2VjcmV0\nBits: AAA=\n";
    // At most 18 lines are read after the header lines.
    std::string lines16;
    // These fill the line allowance: 16 plus Key and Bits make 18, which is accepted. With one
    // more, Key is the nineteenth line, is not read, and the file is refused for lack of a secret.
    for (int i = 0; i < 16; i++) lines16 += "MaxTTL: 1\n";
    // Header tags are case-sensitive and allow no blank line before or between them; field tags
    // ignore case, and blank lines among them are skipped without counting. An unknown field is an
    // error in v1.3 but ignored in v1.4, so files of a later minor version stay readable, while
    // v2.0 is refused. Bits may be missing but must be two bytes when present, and Key is required
    // once.
    struct {
        std::string text;
        omu_result_t result;
    } cases[] = {
        {head + fields, OMU_R_SUCCESS},
        {"Private-key-format: v1.2\nAlgorithm: 157\n" + fields, OMU_R_SUCCESS},
        {"Private-key-format: v0.9\nAlgorithm: 157\n" + fields, OMU_R_SUCCESS},
        {"Private-key-format: v2.0\nAlgorithm: 157\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {"Private-key-format: 1.3\nAlgorithm: 157\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {"private-key-format: v1.3\nAlgorithm: 157\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {"Private-key-format: v1.4\nAlgorithm: 157\nFuture: abc\n" + fields, OMU_R_SUCCESS},
        {head + "Future: abc\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {"\n" + head + fields, DST_R_INVALIDPRIVATEKEY},
        {"Private-key-format: v1.3\n\nAlgorithm: 157\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {head + "\nKey: c2VjcmV0\n\n\nBits: AAA=\n\n", OMU_R_SUCCESS},
        {head + "Created: 20240101000000\nkey: c2VjcmV0\nBITS: AAA=\n", OMU_R_SUCCESS},
        {"Private-key-format: v1.3\nAlgorithm: 163\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {"Private-key-format: v1.3\nAlgorithm: HMAC\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {head + "Key: c2VjcmV0\nBits: AAAA\n", DST_R_INVALIDPRIVATEKEY},  // 3 bytes
        {head + "Key: c2VjcmV0\n", OMU_R_SUCCESS},                        // Bits: optional
        {head + "Bits: AAA=\n", DST_R_INVALIDPRIVATEKEY},
        {head + fields + "Bits: AAA=\n", DST_R_INVALIDPRIVATEKEY},
        {head + "Key: c2VjcmV0!\nBits: AAA=\n", OMU_R_BADBASE64},
        {head + "Created: 2024\n" + fields, DNS_R_SYNTAX},
        {head + "MaxTTL: soon\n" + fields, DST_R_INVALIDPRIVATEKEY},
        {head + "Key: " + std::string(700, 'A') + "\nBits: AAA=\n", OMU_R_NOSPACE},
        {head + lines16 + "Bits: AAA=\nKey: c2VjcmV0\n", OMU_R_SUCCESS},
        {head + lines16 + "\n\nBits: AAA=\nKey: c2VjcmV0\n", OMU_R_SUCCESS},
        {head + lines16 + "MaxTTL: 1\nBits: AAA=\nKey: c2VjcmV0\n", DST_R_INVALIDPRIVATEKEY},
    };
    for (const auto &c : cases) {
        dst_key_t *r = nullptr;
        // Only the private text varies; the public record stays the same, so a different result
        // comes from the private file.
        omu_result_t result = readpair(KEYRECORD, c.text, &r);
        EXPECT_EQ(result, c.result) << c.text << " -> " << dst_result_totext(result);
        if (result == OMU_R_SUCCESS) {
            EXPECT_EQ(dst_key_size(r), 48u);
        }
    }
}

TEST_F(Keyfile, BitsAndMetadataFromThePrivateFile) {
    dst_key_t *r = nullptr;
    // Metadata stands before the key fields here, so the reader cannot depend on the order in
    // which the library writes them.
    ASSERT_EQ(readpair(KEYRECORD,
                       "Private-key-format: v1.3\nAlgorithm: 157 (HMAC_MD5)\n"
                       "RollPeriod: 86400\nInactive: 20300101000000\n"
                       "Key: c2VjcmV0\nBits: AFA=\n",
                       &r),
              OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_getbits(r), 80);
    uint32_t n = 0;
    ASSERT_EQ(dst_key_getnum(r, DST_NUM_ROLLPERIOD, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 86400u);
    omu_stdtime_t t = 0;
    ASSERT_EQ(dst_key_gettime(r, DST_TIME_INACTIVE, &t), OMU_R_SUCCESS);
    // The fourteen digits are read as UTC: 21915 days after the start of 1970, times 86400
    // seconds.
    EXPECT_EQ(t, 1893456000u);

    // The secret alone (as older files and other tools write it): full MACs.
    r = nullptr;
    for (unsigned int alg : {157u, 163u}) {
        std::string rec = "tsig.example. IN DNSKEY 512 3 " + std::to_string(alg) + " c2VjcmV0\n";
        std::string priv =
            "Private-key-format: v1.2\nAlgorithm: " + std::to_string(alg) + "\nKey: c2VjcmV0\n";
        ASSERT_EQ(readpair(rec, priv, &r), OMU_R_SUCCESS) << alg;
        // Without a Bits field the value is 0, which stands for an untruncated MAC and not for an
        // empty one.
        EXPECT_EQ(dst_key_getbits(r), 0);
        r = nullptr;
    }
}

TEST_F(Keyfile, VersionIsKeptAndMetadataOnlyFromV13) {
    dst_key_t *r = nullptr;
    ASSERT_EQ(readpair(KEYRECORD,
                       "Private-key-format: v1.2\nAlgorithm: 157\nKey: c2VjcmV0\nBits: AAA=\n", &r),
              OMU_R_SUCCESS);
    // The time is set in memory, but format v1.2 has no metadata, so it must be missing from the
    // file written next. The key keeps the version it was read with and is not raised to v1.3.
    dst_key_settime(r, DST_TIME_CREATED, 1000);
    ASSERT_EQ(dst_key_tofile(r, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    // The file is named after the key's owner and tag, not after the "Ktest" it was read from. The
    // algorithm name in brackets is added on writing; the text read had the bare number.
    EXPECT_EQ(readfile(path(filename(r, DST_TYPE_PRIVATE))),
              "Private-key-format: v1.2\nAlgorithm: 157 (HMAC_MD5)\nKey: c2VjcmV0\nBits: AAA=\n");
}

TEST_F(Keyfile, PrivateFileOfAnotherKey) {
    dst_key_t *a = hmackey("tsig.example.", 163, "first secret");
    dst_key_t *b = hmackey("tsig.example.", 163, "second secret");
    // Owner and algorithm are the same, so the tags must differ or the two keys would share file
    // names and the second write would replace the first.
    ASSERT_NE(dst_key_id(a), dst_key_id(b));
    ASSERT_EQ(dst_key_tofile(a, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dst_key_tofile(b, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    // a's public file beside b's private file.
    writefile(path("Kmix.key"), readfile(path(filename(a, DST_TYPE_PUBLIC))));
    // Each file is well formed by itself; the pair is refused because the two halves describe
    // different keys.
    writefile(path("Kmix.private"), readfile(path(filename(b, DST_TYPE_PRIVATE))));
    dst_key_t *r = nullptr;
    EXPECT_EQ(readnamed(path("Kmix"), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &r),
              DST_R_INVALIDPRIVATEKEY);
    // a's files under b's name, asked for by name and tag.
    rename(path(filename(a, DST_TYPE_PUBLIC)).c_str(), path(filename(b, DST_TYPE_PUBLIC)).c_str());
    rename(path(filename(a, DST_TYPE_PRIVATE)).c_str(),
           path(filename(b, DST_TYPE_PRIVATE)).c_str());
    EXPECT_EQ(dst_key_fromfile(name("tsig.example."), dst_key_id(b), 163,
                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str(), mctx_, &r),
              DST_R_INVALIDPRIVATEKEY);
    EXPECT_EQ(r, nullptr);
    // No file exists for algorithm 4 and tag 1, yet the result is not "file not found": the
    // algorithm is rejected before the file is looked for.
    EXPECT_EQ(
        dst_key_fromfile(name("tsig.example."), 1, 4, DST_TYPE_PUBLIC, dir_.c_str(), mctx_, &r),
        DST_R_UNSUPPORTEDALG);
}

TEST_F(Keyfile, WriteFailures) {
    dst_key_t *k = hmackey("tsig.example.", 163, "secret");
    EXPECT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, (dir_ + "/missing").c_str()),
              DST_R_WRITEERROR);
    // 300 characters do not fit in the buffer for the file name, so this fails while the name is
    // built, before a file is created.
    std::string longdir(300, 'd');
    EXPECT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, longdir.c_str()), OMU_R_NOSPACE);

    // The writer refuses an incomplete field set and writes nothing.
    dst_private_t priv;
    memset(&priv, 0, sizeof(priv));
    unsigned char secret[] = "secret";
    // The length is 6, the letters alone; sizeof would also count the terminator. The Bits element
    // is left out, which the writer refuses although the reader accepts a file without it.
    priv.elements[0] = {TAG_HMACSHA256_KEY, 6, secret};
    priv.nelements = 1;
    EXPECT_EQ(dst__privstruct_writefile(k, &priv, dir_.c_str()), DST_R_INVALIDPRIVATEKEY);
    // The directory must still be empty after the three failed writes, temporary files included.
    EXPECT_TRUE(listdir(dir_).empty());
}

// ---- Safe replacement ----

struct recorder {
    std::vector<mode_t> modes;     // of the temporary file at each step
    std::vector<bool> targetseen;  // whether the target existed at each step
    std::string target;
    int failat = -1;  // step at which the write is made to fail
    int exitat = -1;  // step at which the process ends abruptly
    // Number of hook calls so far. Steps count from 0, so the default of -1 in failat and exitat
    // matches none of them and a plain recorder just observes.
    int steps = 0;
};

// Hook that the key file writer calls between its steps. It notes the state on disk, then lets the
// write go on, makes it fail or ends the process, as the recorder passed in arg directs.
omu_boolean_t record_step(const char *tmpname, int fd, void *arg) {
    auto *rec = static_cast<recorder *>(arg);
    struct stat st;
    // With a negative descriptor, the temporary file is looked up by name instead.
    if (fd >= 0 ? fstat(fd, &st) == 0 : stat(tmpname, &st) == 0)
        rec->modes.push_back(st.st_mode & 07777);
    rec->targetseen.push_back(access(rec->target.c_str(), F_OK) == 0);
    int step = rec->steps++;
    // _exit skips exit handlers and stream flushing, so the process stops as abruptly as if it had
    // been killed. Status 0 tells the parent that the chosen step was reached.
    if (step == rec->exitat) _exit(0);
    return step == rec->failat ? OMU_FALSE : OMU_TRUE;
}

TEST_F(Keyfile, OwnerOnlyFromTheMomentOfCreation) {
    // Under this umask a file created with the usual 0666 would be 0644. Seeing 0600 at the first
    // step therefore means that the writer asked for it on creation.
    umask(022);
    dst_key_t *k = hmackey("tsig.example.", 163, "secret");
    dst_key_settime(k, DST_TIME_CREATED, 1000);
    recorder rec;
    rec.target = path(filename(k, DST_TYPE_PRIVATE));
    dst__file_sethook(record_step, &rec);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    // Guards the loops below, which would pass without checking anything if the hook had not been
    // called.
    ASSERT_GE(rec.modes.size(), 4u) << "open, header, two fields, metadata, close";
    for (mode_t m : rec.modes) EXPECT_EQ(m, 0600u);
    for (bool seen : rec.targetseen) EXPECT_FALSE(seen) << "the target appears only by the rename";
    // The rename keeps the mode of the temporary file, so the finished file has the same
    // permissions.
    EXPECT_EQ(modeof(rec.target), 0600u);
}

TEST_F(Keyfile, InterruptedWriteLeavesThePreviousFile) {
    dst_key_t *k = hmackey("tsig.example.", 163, "secret");
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    std::string pubfile = path(filename(k, DST_TYPE_PUBLIC));
    std::string privfile = path(filename(k, DST_TYPE_PRIVATE));
    // Snapshots of the first version: the contents to restore before each round, and the file
    // names that may exist after a failed write.
    const std::string oldpub = readfile(pubfile), oldpriv = readfile(privfile);
    const std::set<std::string> files = listdir(dir_);

    // The same key (same names) with new contents.
    dst_key_setbits(k, 128);
    dst_key_settime(k, DST_TIME_CREATED, 1000);
    // The publish time puts a "; Publish" line in the new public file. The old one has no such
    // line, so the checks below use it to tell the versions apart.
    dst_key_settime(k, DST_TIME_PUBLISH, 2000);

    // Count the steps of a full write of both files.
    recorder count;
    dst__file_sethook(record_step, &count);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()), OMU_R_SUCCESS);
    const int total = count.steps;
    ASSERT_GT(total, 6);

    for (int step = 0; step < total; step++) {
        SCOPED_TRACE(step);
        // A round may have completed the public file, and the dry run replaced both, so the old
        // contents are put back first.
        writefile(pubfile, oldpub);
        writefile(privfile, oldpriv);
        recorder rec;
        rec.failat = step;
        // Each round registers its own recorder, as the step count has to start at 0 and the
        // previous one no longer exists.
        dst__file_sethook(record_step, &rec);
        EXPECT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()),
                  DST_R_WRITEERROR);
        // Whichever file the failure hit is as it was; a file whose write
        // had already completed holds the new contents.
        std::string pub = readfile(pubfile), priv = readfile(privfile);
        // The private file is old after every step. The public file is written first, and even the
        // last hook call comes before the private file's rename.
        EXPECT_EQ(priv, oldpriv);
        EXPECT_TRUE(pub == oldpub || pub.find("; Publish") != std::string::npos);
        EXPECT_EQ(listdir(dir_), files) << "no temporary file is left";
    }

    // A process that dies in the middle leaves the old file whole too.
    for (int step = 0; step < total; step++) {
        SCOPED_TRACE(step);
        writefile(pubfile, oldpub);
        writefile(privfile, oldpriv);
        // The write runs in a child process, which ends with 0 at the chosen step. If that step is
        // not reached, the child ends with 1 and the check fails. Its files are on disk, so the
        // parent can inspect them afterwards.
        EXPECT_EXIT(
            {
                recorder rec;
                rec.exitat = step;
                dst__file_sethook(record_step, &rec);
                (void)dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str());
                _exit(1);
            },
            testing::ExitedWithCode(0), "");
        std::string pub = readfile(pubfile), priv = readfile(privfile);
        EXPECT_EQ(priv, oldpriv);
        EXPECT_TRUE(pub == oldpub || pub.find("; Publish") != std::string::npos);
        // A process that dies cannot remove its temporary file, unlike a write that fails. Names
        // absent from the first listing are deleted so that leftovers do not pile up from round to
        // round.
        for (const std::string &f : listdir(dir_))
            if (files.count(f) == 0) unlink(path(f).c_str());  // the dead writer's temporary
    }
}

// ---- The permission warning ----

class KeyfileLog : public Keyfile {
   protected:
    // Hides the base class function of the same name, so that one has to be called explicitly. It
    // runs first because the log is opened on the mctx_ it creates.
    static void SetUpTestSuite() {
        Keyfile::SetUpTestSuite();
        ASSERT_NO_FATAL_FAILURE(
            log_.open(mctx_, OMU_LOG_INFO, OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL));
        dns_log_setcontext(log_.lctx);
    }
    static void TearDownTestSuite() {
        // Undoes the setup in reverse: the library lets go of the log context before the log is
        // closed, and the memory context goes last.
        dns_log_setcontext(nullptr);
        log_.close();
        Keyfile::TearDownTestSuite();
    }
    std::string logged() { return log_.since(start_); }
    // Remembers the current end of the log, so logged() returns just what was written after this
    // call. Without it, messages of earlier reads would be counted again.
    void mark() { start_ = log_.end(); }
    static inline LogFile log_;
    long start_ = 0;
};

TEST_F(KeyfileLog, WarnsAboutAPrivateFileOthersCanRead) {
    const std::string priv =
        "Private-key-format: v1.3\nAlgorithm: 157\nKey: c2VjcmV0\nBits: AAA=\n";
    // The public file is left readable by others on purpose: the warning concerns the private file
    // alone, so the first read must log nothing.
    writefile(path("Ktest.key"), KEYRECORD, 0644);
    writefile(path("Ktest.private"), priv, 0600);
    mark();
    dst_key_t *r = nullptr;
    ASSERT_EQ(readnamed(path("Ktest"), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &r), OMU_R_SUCCESS);
    EXPECT_EQ(logged(), "");

    // One mode opens the file to the group, the other to everybody else; either is enough for the
    // warning. It stays a warning, as the key is still read successfully.
    for (mode_t mode : {0640, 0604}) {
        chmod(path("Ktest.private").c_str(), mode);
        // Marked after the mode change and before the read, so the text found belongs to this
        // mode.
        mark();
        r = nullptr;
        ASSERT_EQ(readnamed(path("Ktest"), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &r), OMU_R_SUCCESS);
        char want[64];
        snprintf(want, sizeof(want), "(mode %04o)", unsigned(mode));
        std::string text = logged();
        EXPECT_NE(text.find("dns/dnssec: warning: private key file " + path("Ktest.private") +
                            " is readable by others"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

// ---- Driver for the system test ----

// Reads each key file named in TARN_KEYFILE_READ (':'-separated, with or
// without suffix; TARN_KEYFILE_TYPE "KEY" for KEY records) and prints one
// line per file: "KEYFILE <file> <result> [<owner> <alg> <tag> <bits>
// <flags> <base64 key data>]".
TEST(KeyfileDriver, Read) {
    const char *files = getenv("TARN_KEYFILE_READ");
    // Without the variable the test is skipped, so an ordinary run of the suite does not depend on
    // outside files.
    if (files == nullptr) GTEST_SKIP() << "TARN_KEYFILE_READ not set";
    const char *t = getenv("TARN_KEYFILE_TYPE");
    int type = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
    if (t != nullptr && strcmp(t, "KEY") == 0) type |= DST_TYPE_KEY;
    omu_mem_t *mctx = nullptr;
    // This test does not use the fixture, so it creates and destroys its own memory context and
    // library.
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
    std::stringstream list(files);
    std::string file;
    while (std::getline(list, file, ':')) {
        // Doubled or leading separators give empty entries, which are passed over: "a::b" reads
        // two files.
        if (file.empty()) continue;
        dst_key_t *key = nullptr;
        omu_result_t r = dst_key_fromnamedfile(file.c_str(), nullptr, type, mctx, &key);
        // A file that cannot be read is reported by its result text and the loop goes on; deciding
        // whether that was expected is left to whoever reads the output.
        printf("KEYFILE %s %s", file.c_str(), r == OMU_R_SUCCESS ? "ok" : dst_result_totext(r));
        if (r == OMU_R_SUCCESS) {
            char owner[DNS_NAME_FORMATSIZE];
            dns_name_format(dst_key_name(key), owner, sizeof(owner));
            unsigned char data[DST_KEY_MAXSIZE];
            omu_buffer_t b;
            omu_buffer_init(&b, data, sizeof(data));
            EXPECT_EQ(dst_key_tobuffer(key, &b), OMU_R_SUCCESS);
            omu_region_t reg;
            omu_buffer_usedregion(&b, &reg);
            char text[2048];
            omu_buffer_t tb;
            // One byte is held back for the terminator written below, which printf needs.
            omu_buffer_init(&tb, text, sizeof(text) - 1);
            EXPECT_EQ(omu_base64_totext(&reg, 0, "", &tb), OMU_R_SUCCESS);
            text[omu_buffer_usedlength(&tb)] = '\0';
            // The format adds the final dot after the owner, so the name is printed as an absolute
            // one.
            printf(" %s. %u %u %u %u %s", owner, dst_key_alg(key), dst_key_id(key),
                   dst_key_size(key), dst_key_flags(key), text);
            dst_key_free(&key);
        }
        printf("\n");
    }
    dst_lib_destroy();
    omu_mem_destroy(&mctx);
}

}  // namespace

namespace {

// Generates HMAC keys of every algorithm and several sizes for owner
// TARN_KEYFILE_OWNER (default "example.com.") into the directory
// TARN_KEYFILE_WRITE and prints "WROTE <base name> <alg> <tag> <bits>".
TEST(KeyfileDriver, Write) {
    const char *dir = getenv("TARN_KEYFILE_WRITE");
    // Skipped unless a target directory is given, as the generated files are left there for
    // another program to read.
    if (dir == nullptr) GTEST_SKIP() << "TARN_KEYFILE_WRITE not set";
    const char *owner = getenv("TARN_KEYFILE_OWNER");
    if (owner == nullptr) owner = "example.com.";
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(owner), strlen(owner));
    omu_buffer_add(&b, strlen(owner));
    // The root serves as origin, so an owner given without its final dot means the same absolute
    // name as one with it.
    ASSERT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    for (unsigned int alg : {157u, 161u, 162u, 163u, 164u, 165u}) {
        // 100 is not a whole number of bytes and becomes 104. 1024 exceeds the 64-byte block of
        // algorithms 157 to 163 and is cut to 512. The size printed below is therefore taken from
        // the key and not from this list.
        for (unsigned int bits : {8u, 100u, 256u, 512u, 1024u}) {
            dst_key_t *key = nullptr;
            ASSERT_EQ(dst_key_generate(name, alg, bits, 0, 0x0200, 3, 1, mctx, &key),
                      OMU_R_SUCCESS);
            ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir), OMU_R_SUCCESS);
            char base[512];
            omu_buffer_t fb;
            omu_buffer_init(&fb, base, sizeof(base));
            // Type 0 gives the base name without suffix, one of the forms the reading test
            // accepts. The terminator is part of the result, so it can be printed directly.
            ASSERT_EQ(dst_key_buildfilename(key, 0, nullptr, &fb), OMU_R_SUCCESS);
            printf("WROTE %s %u %u %u\n", base, alg, dst_key_id(key), dst_key_size(key));
            dst_key_free(&key);
        }
    }
    dst_lib_destroy();
    omu_mem_destroy(&mctx);
}

}  // namespace
