// SOA timer fields read and written in place, and SOA data built from
// values: exact wire bytes, the names left alone, the largest names, and
// the assertions on records that are not SOA data.
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/soa_6.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The name pointer refers to storage inside fn of the same object, so a copied Name would still
// point into the one it was copied from. Keep each instance where it was constructed.
struct Name {
    dns_fixedname_t fn;
    dns_name_t *name;
    explicit Name(const std::string &text) {
        name = dns_fixedname_initname(&fn);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text.data()), text.size());
        omu__buffer_add(&source, text.size());
        omu__buffer_setactive(&source, text.size());
        // A constructor cannot use ASSERT_EQ, which returns from the enclosing function with a
        // value-less failure, so a parse error is recorded here and the test carries on.
        EXPECT_EQ(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    }
};

// The SOA data "ns.example. host.example. 1 2 3 4 5" in wire form
// (RFC 1035 section 3.3.13: MNAME, RNAME, then five 32-bit fields).
const bytes small_soa = {
    2, 'n', 's', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,            // MNAME
    4, 'h', 'o', 's', 't', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,  // RNAME
    0, 0,   0,   1,   0,   0,   0,   2,   0,   0,   0,   3,            // serial refresh retry
    0, 0,   0,   4,   0,   0,   0,   5,                                // expire minimum
};

TEST(Soa, BuildGivesTheWireFormAndTheGettersReadIt) {
    Name origin("ns.example."), contact("host.example.");
    unsigned char buffer[DNS_SOA_BUFFERSIZE];
    // The nonzero fill gives the loop below its meaning: the record takes 12 + 14 + 20 = 46 bytes,
    // and zeros from index 46 on can only come from the call.
    std::memset(buffer, 0xAA, sizeof(buffer));
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    ASSERT_EQ(dns_soa_buildrdata(origin.name, contact.name, 1, 1, 2, 3, 4, 5, buffer, &rdata),
              OMU_R_SUCCESS);
    // The record points into the caller's buffer and holds no copy, so the buffer must outlive it.
    EXPECT_EQ(rdata.data, buffer);
    EXPECT_EQ(rdata.type, dns_rdatatype_soa);
    EXPECT_EQ(rdata.rdclass, 1);
    ASSERT_EQ(bytes(rdata.data, rdata.data + rdata.length), small_soa);
    // The rest of the caller's buffer was cleared, not left as it was.
    for (size_t i = rdata.length; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], 0) << i;

    // The five values differ, so a getter that reads a neighbouring field fails.
    EXPECT_EQ(dns_soa_getserial(&rdata), 1u);
    EXPECT_EQ(dns_soa_getrefresh(&rdata), 2u);
    EXPECT_EQ(dns_soa_getretry(&rdata), 3u);
    EXPECT_EQ(dns_soa_getexpire(&rdata), 4u);
    EXPECT_EQ(dns_soa_getminimum(&rdata), 5u);
}

TEST(Soa, SettersWriteOnlyTheirFieldBigEndian) {
    using setter = void (*)(omu_uint32_t, dns_rdata_t *);
    using getter = omu_uint32_t (*)(dns_rdata_t *);
    struct Case {
        setter set;
        getter get;
        unsigned int offset;  // within the last 20 bytes
    };
    const Case cases[] = {
        {dns_soa_setserial, dns_soa_getserial, 0},    {dns_soa_setrefresh, dns_soa_getrefresh, 4},
        {dns_soa_setretry, dns_soa_getretry, 8},      {dns_soa_setexpire, dns_soa_getexpire, 12},
        {dns_soa_setminimum, dns_soa_getminimum, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // Each case starts from a fresh copy, because the setter writes through the record into
        // these bytes.
        bytes data = small_soa;
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_soa, &r);

        // Four different bytes, so that a swapped byte order cannot go unnoticed, as it would with
        // a value such as 0.
        c.set(0x01020304u, &rdata);
        EXPECT_EQ(c.get(&rdata), 0x01020304u);
        bytes expect = small_soa;
        // The fields are found from the end because the names before them vary in length. For
        // refresh this is 46 - 20 + 4 = 30.
        size_t at = expect.size() - 20 + c.offset;
        expect[at] = 1, expect[at + 1] = 2, expect[at + 2] = 3, expect[at + 3] = 4;
        // Comparing all the bytes also shows that both names and the other four fields kept their
        // values.
        EXPECT_EQ(data, expect);
    }
}

TEST(Soa, SerialAtTheTopOfItsRange) {
    bytes data = small_soa;
    size_t serial = data.size() - 20;
    // All bits set gives 4294967295, which a getter that went through a signed value or dropped a
    // byte could get wrong.
    std::memset(&data[serial], 0xFF, 4);
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_soa, &r);
    EXPECT_EQ(dns_soa_getserial(&rdata), 4294967295u);
    EXPECT_EQ(dns_soa_getrefresh(&rdata), 2u);

    // Zero over all ones: a byte the setter skipped would still read 0xFF.
    dns_soa_setserial(0, &rdata);
    EXPECT_EQ(dns_soa_getserial(&rdata), 0u);
    EXPECT_EQ(bytes(data.begin(), data.begin() + serial),
              bytes(small_soa.begin(), small_soa.begin() + serial));  // names untouched
    EXPECT_EQ(bytes(&data[serial], &data[serial] + 4), (bytes{0, 0, 0, 0}));
}

TEST(Soa, LargestNamesFitTheBuildBuffer) {
    // 3 labels of 63 and one of 61 with their length bytes and the root:
    // 255 bytes, the longest a name can be.
    std::string text = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                       std::string(63, 'c') + "." + std::string(61, 'd') + ".";
    Name origin(text), contact(text);
    // 3 * 64 + 62 + 1 = 255, counting each label with its length byte.
    ASSERT_EQ(origin.name->length, 255u);
    unsigned char buffer[DNS_SOA_BUFFERSIZE];
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    ASSERT_EQ(dns_soa_buildrdata(origin.name, contact.name, 1, 7, 8, 9, 10, 11, buffer, &rdata),
              OMU_R_SUCCESS);
    // 255 + 255 + 20: the contact is written in full even though it equals the origin.
    EXPECT_EQ(rdata.length, 530u);
    EXPECT_EQ(dns_soa_getserial(&rdata), 7u);
    EXPECT_EQ(dns_soa_getminimum(&rdata), 11u);

    // The structure form reads back what was built.
    dns_rdata_soa_t soa;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &soa, nullptr), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_name_equal(&soa.origin, origin.name));
    EXPECT_TRUE(dns_name_equal(&soa.contact, contact.name));
    // Retry and expire are the middle fields that the getters above did not read.
    EXPECT_EQ(soa.retry, 9u);
    EXPECT_EQ(soa.expire, 10u);
}

TEST(SoaDeathTest, NotSoaDataIsFatal) {
    // This style runs the test binary again for each death check instead of continuing in a forked
    // copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bytes data = small_soa;
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
    // The bytes are valid SOA data and only the type is wrong, so the type alone must trigger the
    // assertion.
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
    EXPECT_DEATH((void)dns_soa_getserial(&rdata), "REQUIRE");
    EXPECT_DEATH(dns_soa_setminimum(1, &rdata), "REQUIRE");

    dns_rdata_t shortsoa;
    dns_rdata_init(&shortsoa);
    // One byte less than the five fields need: counting 20 back from the end would land before the
    // data.
    omu_region_t r19{data.data(), 19};
    dns_rdata_fromregion(&shortsoa, 1, dns_rdatatype_soa, &r19);
    EXPECT_DEATH((void)dns_soa_getexpire(&shortsoa), "REQUIRE");

    Name origin("ns.example.");
    unsigned char buffer[DNS_SOA_BUFFERSIZE];
    dns_rdata_t out;
    dns_rdata_init(&out);
    // The other pointers are valid, which leaves the null contact as the cause.
    EXPECT_DEATH((void)dns_soa_buildrdata(origin.name, nullptr, 1, 0, 0, 0, 0, 0, buffer, &out),
                 "REQUIRE");
}

}  // namespace
