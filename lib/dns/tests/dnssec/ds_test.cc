// The DS builder: the RFC vectors for SHA-1 and SHA-256, case folding of
// the owner, sizes, and refusal of digests it cannot compute.
#include <dns/ds.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/ds_43.h>
#include <dns/rdatatype.h>
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <dst/dst.h>
#include <omu/mem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Turns presentation text into a dns_name_t for the tests. The name pointer refers to storage
// inside fn, so a copied Name would still point into the original; build and the tests keep each
// one as a local and pass only the pointer.
struct Name {
    dns_fixedname_t fn;
    dns_name_t *name;
    explicit Name(const std::string &text) {
        name = dns_fixedname_initname(&fn);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text.data()), text.size());
        omu__buffer_add(&source, text.size());
        // Parsing consumes the active region, so the text must first be counted as used and then
        // marked active; otherwise there would be no input to read.
        omu__buffer_setactive(&source, text.size());
        EXPECT_EQ(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    }
};

// Runs either text decoder, base64 or hex, over a fixed 1024-byte scratch area and trims the
// result to the bytes written. The success check is non-fatal, so after a decoding error the
// caller still gets whatever was stored.
bytes decode(omu_result_t (*fn)(const char *, omu_buffer_t *), const char *text) {
    bytes out(1024);
    omu_buffer_t b;
    omu__buffer_init(&b, out.data(), out.size());
    EXPECT_EQ(fn(text, &b), OMU_R_SUCCESS);
    out.resize(b.used);
    return out;
}

// The DNSKEY of dskey.example.com. from RFC 4034 section 5.4 (flags 256,
// protocol 3, algorithm 5, key tag 60485).
bytes dskey_rdata() {
    // The four fixed DNSKEY bytes come first: flags in network order (0x0100 is 256), protocol,
    // then algorithm. The public key follows directly.
    bytes rdata = {0x01, 0x00, 3, 5};
    bytes key = decode(omu_base64_decodestring,
                       "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/"
                       "2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvx"
                       "egXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9Xzc"
                       "nOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
    rdata.insert(rdata.end(), key.begin(), key.end());
    return rdata;
}

// Keeps the DNSKEY bytes and the rdata describing them together. The rdata is set from a region
// over data, so data has to stay alive and unresized while rdata is in use. Tests alter the public
// rdata fields to vary class, type or length.
struct Key {
    bytes data = dskey_rdata();
    dns_rdata_t rdata;
    Key() {
        dns_rdata_init(&rdata);
        omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_dnskey, &r);
    }
};

// Builds a DS and checks what holds for each successful call: the result lies in the caller's
// buffer and has type DS and the class of the key. Since ds.data points at a local array, the
// bytes are copied into a vector before returning.
bytes build(const char *owner, dns_rdata_t *key, unsigned int digest_type) {
    Name name(owner);
    unsigned char buffer[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds;
    dns_rdata_init(&ds);
    EXPECT_EQ(dns_ds_buildrdata(name.name, key, digest_type, buffer, &ds), OMU_R_SUCCESS);
    EXPECT_EQ(ds.data, buffer);
    EXPECT_EQ(ds.type, dns_rdatatype_ds);
    EXPECT_EQ(ds.rdclass, key->rdclass);
    return bytes(ds.data, ds.data + ds.length);
}

TEST(Ds, DigestsOfTheRfcKey) {
    struct Case {
        unsigned int digest_type;
        const char *digest;
    };
    const Case cases[] = {
        // RFC 4034 section 5.4.
        {1, "2BB183AF5F22588179A53B0A98631FAD1A292118"},
        // RFC 4509 section 2.3.
        {2, "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digest_type);
        Key key;
        // The DS starts with the key tag in network order, 0xEC45 = 236 * 256 + 69 = 60485, then
        // the key's algorithm and the digest type.
        bytes expect = {0xEC, 0x45, 5, static_cast<unsigned char>(c.digest_type)};  // tag 60485
        bytes digest = decode(omu_hex_decodestring, c.digest);
        expect.insert(expect.end(), digest.begin(), digest.end());
        bytes ds = build("dskey.example.com.", &key.rdata, c.digest_type);
        EXPECT_EQ(ds, expect);
        // Four header bytes plus a 20-byte SHA-1 digest give 24; plus 32 bytes of SHA-256 they
        // give 36.
        EXPECT_EQ(ds.size(), c.digest_type == 1 ? 24u : 36u);

        // The structure form agrees on every field.
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        omu_region_t r{ds.data(), static_cast<unsigned int>(ds.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_ds, &r);
        dns_rdata_ds_t st;
        ASSERT_EQ(dns_rdata_tostruct(&rdata, &st, nullptr), OMU_R_SUCCESS);
        EXPECT_EQ(st.key_tag, 60485);
        EXPECT_EQ(st.algorithm, 5);
        EXPECT_EQ(st.digest_type, c.digest_type);
        EXPECT_EQ(st.length, digest.size());
    }
}

TEST(Ds, OwnerCaseDoesNotChangeTheDigest) {
    Key key;
    for (unsigned int type : {1u, 2u}) {
        EXPECT_EQ(build("DSKEY.Example.COM.", &key.rdata, type),
                  build("dskey.example.com.", &key.rdata, type));
        // A different owner must change the result, otherwise a builder that ignored the name
        // would pass the case check above.
        EXPECT_NE(build("dskey.example.net.", &key.rdata, type),
                  build("dskey.example.com.", &key.rdata, type));
    }
}

// The class is carried over to the DS, which build verifies, but it is not part of the DS bytes or
// the digest input, so both classes yield identical data.
TEST(Ds, ClassComesFromTheKey) {
    Key key;
    key.rdata.rdclass = 3;
    bytes ch = build("dskey.example.com.", &key.rdata, 1);
    key.rdata.rdclass = 1;
    EXPECT_EQ(ch, build("dskey.example.com.", &key.rdata, 1));
}

TEST(Ds, AlgorithmOneTakesTheTagFromTheKeyEnd) {
    // For algorithm 1 the tag is the 16 bits before the last byte of the
    // data (RFC 4034 appendix B.1), not the checksum.
    bytes data = {0x01, 0x00, 3, 1, 0x01, 0x03, 0xAB, 0xCD, 0xEF};
    dns_rdata_t key;
    dns_rdata_init(&key);
    omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
    dns_rdata_fromregion(&key, 1, dns_rdatatype_dnskey, &r);
    bytes ds = build("example.", &key, 2);
    // Stops before the indexing below if build came back short, since its own checks do not end
    // the test.
    ASSERT_GE(ds.size(), 4u);
    EXPECT_EQ(ds[0], 0xAB);
    EXPECT_EQ(ds[1], 0xCD);
    EXPECT_EQ(ds[2], 1);
}

TEST(Ds, OnlySha1AndSha256AreComputed) {
    EXPECT_FALSE(dns_ds_digest_supported(0));
    EXPECT_TRUE(dns_ds_digest_supported(1));
    EXPECT_TRUE(dns_ds_digest_supported(2));
    EXPECT_FALSE(dns_ds_digest_supported(3));
    EXPECT_FALSE(dns_ds_digest_supported(4));

    Key key;
    Name owner("dskey.example.com.");
    for (unsigned int type : {0u, 3u, 4u, 255u}) {
        unsigned char buffer[DNS_DS_BUFFERSIZE];
        // The fill pattern makes any write to the buffer visible, so a refusal has to happen
        // before output starts.
        std::memset(buffer, 0x5A, sizeof(buffer));
        dns_rdata_t ds;
        dns_rdata_init(&ds);
        EXPECT_EQ(dns_ds_buildrdata(owner.name, &key.rdata, type, buffer, &ds),
                  OMU_R_NOTIMPLEMENTED);
        for (unsigned char c : buffer) ASSERT_EQ(c, 0x5A);  // untouched
        EXPECT_EQ(ds.data, nullptr);
    }
}

// Violated preconditions abort the process instead of returning a result. The threadsafe style
// re-executes the test binary for each death check, and changes to key between checks are made in
// the parent's flow.
TEST(DsDeathTest, KeyMustBeDnskeyData) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Key key;
    Name owner("dskey.example.com.");
    unsigned char buffer[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds;
    dns_rdata_init(&ds);
    key.rdata.type = dns_rdatatype_ds;
    EXPECT_DEATH((void)dns_ds_buildrdata(owner.name, &key.rdata, 1, buffer, &ds), "REQUIRE");
    EXPECT_DEATH((void)dns_ds_buildrdata(owner.name, nullptr, 1, buffer, &ds), "REQUIRE");
    // The valid type is restored first, so that the length alone breaks the precondition. Three
    // bytes cannot hold the four fixed DNSKEY bytes.
    key.rdata.type = dns_rdatatype_dnskey;
    key.rdata.length = 3;
    EXPECT_DEATH((void)dns_ds_buildrdata(owner.name, &key.rdata, 1, buffer, &ds), "REQUIRE");
}

// ---- Driver for the system test ----

// Reads the public key file of each key named in TARN_DS_KEYS (':'-separated
// base names, "K<owner>+<alg>+<tag>") and prints for digest types 1, 2 and 4
// "DS <base> <digest type> <DS text>", or the result when none is built.
TEST(DsDriver, Build) {
    const char *keys = getenv("TARN_DS_KEYS");
    if (keys == nullptr) GTEST_SKIP() << "TARN_DS_KEYS not set";
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
    std::stringstream list(keys);
    std::string file;
    while (std::getline(list, file, ':')) {
        // Empty pieces, as from a doubled or leading colon, are skipped instead of being opened as
        // a file.
        if (file.empty()) continue;
        dst_key_t *key = nullptr;
        ASSERT_EQ(dst_key_fromnamedfile(file.c_str(), nullptr, DST_TYPE_PUBLIC, mctx, &key),
                  OMU_R_SUCCESS)
            << file;
        unsigned char keydata[4096];
        omu_buffer_t kb;
        omu_buffer_init(&kb, keydata, sizeof(keydata));
        ASSERT_EQ(dst_key_todns(key, &kb), OMU_R_SUCCESS);
        dns_rdata_t dnskey = DNS_RDATA_INIT;
        omu_region_t r;
        omu_buffer_usedregion(&kb, &r);
        dns_rdata_fromregion(&dnskey, 1, dns_rdatatype_dnskey, &r);
        // Type 4 is one the builder refuses, so it exercises the line that prints a result text.
        for (unsigned int digest : {1u, 2u, 4u}) {
            unsigned char buffer[DNS_DS_BUFFERSIZE];
            dns_rdata_t ds;
            dns_rdata_init(&ds);
            omu_result_t result =
                dns_ds_buildrdata(const_cast<dns_name_t *>(dst_key_name(key)), &dnskey, digest,
                                  buffer, &ds);
            // A refusal is output for the system test to compare, not a failure of this test, and
            // the remaining digest types still run.
            if (result != OMU_R_SUCCESS) {
                printf("DS %s %u %s\n", file.c_str(), digest, omu_result_totext(result));
                continue;
            }
            char text[512];
            omu_buffer_t tb;
            // One byte is held back so the terminator written after the conversion fits even when
            // the text fills the other 511.
            omu_buffer_init(&tb, text, sizeof(text) - 1);
            ASSERT_EQ(dns_rdata_totext(&ds, nullptr, &tb), OMU_R_SUCCESS);
            text[omu_buffer_usedlength(&tb)] = '\0';
            printf("DS %s %u %s\n", file.c_str(), digest, text);
        }
        // The owner name passed to the builder is obtained from this key, so the key is released
        // only after the last digest type.
        dst_key_free(&key);
    }
    // Teardown reverses setup: the library was initialised with mctx and must be shut down before
    // that context is destroyed.
    dst_lib_destroy();
    omu_mem_destroy(&mctx);
}

}  // namespace
