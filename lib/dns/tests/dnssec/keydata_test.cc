// KEYDATA <-> DNSKEY structure conversion: fields carried across, key
// bytes shared without a memory context and copied with one, and a round
// trip through the wire form.
#include <dns/keydata.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Owns a memory context for one test. Declare it before anything that allocates from it, since
// locals are destroyed in reverse order and the destructor gives up this reference.
struct Mem {
    omu_mem_t *mctx = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
};

// A filled-in KEYDATA whose key bytes live in the neighbouring vector. kd.data points into that
// vector, so a copied Keydata would still point at the original's bytes, and anything that
// reallocates key must set kd.data again.
struct Keydata {
    bytes key = {0x03, 0x01, 0x00, 0x01, 0xC0, 0xFF, 0xEE};
    dns_rdata_keydata_t kd;
    Keydata() {
        kd.common.rdclass = 1;
        kd.common.rdtype = dns_rdatatype_keydata;
        OMU_LINK_INIT(&kd.common, link);
        // No context here: the vector owns the key bytes, not the structure.
        kd.mctx = nullptr;
        // The three times differ from one another, so two swapped fields would change the encoded
        // bytes.
        kd.refresh = 1000;
        kd.addhd = 2000;
        kd.removehd = 3000;
        kd.flags = 257;
        kd.protocol = 3;
        kd.algorithm = 8;
        kd.datalen = static_cast<omu_uint16_t>(key.size());
        kd.data = key.data();
    }
};

TEST(Keydata, ToDnskeyWithoutContextSharesTheKey) {
    Keydata k;
    // Differs from the fixture's class 1, so a class hard-coded in the conversion would fail the
    // check below.
    k.kd.common.rdclass = 3;
    dns_rdata_dnskey_t dk;
    // Fills the target with a nonzero pattern, so a field the conversion forgets to set cannot
    // pass by luck; a skipped mctx, for instance, would not read as null.
    std::memset(&dk, 0xA5, sizeof(dk));
    ASSERT_EQ(dns_keydata_todnskey(&k.kd, &dk, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(dk.common.rdclass, 3);
    EXPECT_EQ(dk.common.rdtype, dns_rdatatype_dnskey);
    EXPECT_EQ(dk.mctx, nullptr);
    EXPECT_EQ(dk.flags, 257);
    EXPECT_EQ(dk.protocol, 3);
    EXPECT_EQ(dk.algorithm, 8);
    EXPECT_EQ(dk.datalen, k.key.size());
    // The same bytes, not a copy: a change to the KEYDATA's key shows.
    EXPECT_EQ(dk.data, k.key.data());
}

TEST(Keydata, WithContextTheKeyIsAnOwnedCopy) {
    Mem m;
    // The baseline for the leak check at the end. The fixture's vector uses the ordinary heap and
    // does not count towards this figure.
    size_t before = omu_mem_inuse(m.mctx);
    Keydata k;
    dns_rdata_dnskey_t dk;
    ASSERT_EQ(dns_keydata_todnskey(&k.kd, &dk, m.mctx), OMU_R_SUCCESS);
    EXPECT_EQ(dk.mctx, m.mctx);
    ASSERT_NE(dk.data, k.key.data());
    EXPECT_EQ(bytes(dk.data, dk.data + dk.datalen), k.key);
    k.key[0] = 0;  // the copy does not follow the source
    EXPECT_EQ(dk.data[0], 0x03);
    EXPECT_GT(omu_mem_inuse(m.mctx), before);

    // The structure release frees the copy like one of its own.
    dns_rdata_freestruct(&dk);
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(Keydata, FromDnskeySetsTheTimesAndCopiesTheRest) {
    Mem m;
    size_t before = omu_mem_inuse(m.mctx);
    bytes key = {1, 2, 3, 4, 5};
    dns_rdata_dnskey_t dk;
    dk.common.rdclass = 1;
    dk.common.rdtype = dns_rdatatype_dnskey;
    OMU_LINK_INIT(&dk.common, link);
    dk.mctx = nullptr;
    dk.flags = 256;
    dk.protocol = 3;
    dk.algorithm = 13;
    dk.datalen = static_cast<omu_uint16_t>(key.size());
    dk.data = key.data();

    dns_rdata_keydata_t kd;
    // Three distinct times expose mixed-up arguments, and 0xFFFFFFFF shows that the full 32-bit
    // range survives.
    ASSERT_EQ(dns_keydata_fromdnskey(&kd, &dk, 0xFFFFFFFFu, 7, 0, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(kd.common.rdclass, 1);
    EXPECT_EQ(kd.common.rdtype, dns_rdatatype_keydata);
    EXPECT_EQ(kd.mctx, nullptr);
    EXPECT_EQ(kd.refresh, 0xFFFFFFFFu);
    EXPECT_EQ(kd.addhd, 7u);
    EXPECT_EQ(kd.removehd, 0u);
    EXPECT_EQ(kd.flags, 256);
    EXPECT_EQ(kd.protocol, 3);
    EXPECT_EQ(kd.algorithm, 13);
    EXPECT_EQ(kd.datalen, 5);
    EXPECT_EQ(kd.data, key.data());

    dns_rdata_keydata_t owned;
    ASSERT_EQ(dns_keydata_fromdnskey(&owned, &dk, 1, 2, 3, m.mctx), OMU_R_SUCCESS);
    EXPECT_EQ(owned.mctx, m.mctx);
    ASSERT_NE(owned.data, key.data());
    EXPECT_EQ(bytes(owned.data, owned.data + owned.datalen), key);
    dns_rdata_freestruct(&owned);
    // Back to the baseline: only the owned copy was charged to the context, while the first
    // conversion borrowed the local vector.
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(Keydata, RoundTripThroughTheWireForm) {
    // KEYDATA data: refresh, add and remove hold-down, then the DNSKEY data.
    Keydata k;
    unsigned char wire[64];
    omu_buffer_t b;
    omu__buffer_init(&b, wire, sizeof(wire));
    dns_rdata_t kdrdata;
    dns_rdata_init(&kdrdata);
    ASSERT_EQ(dns_rdata_fromstruct(&kdrdata, 1, dns_rdatatype_keydata, &k.kd, &b), OMU_R_SUCCESS);
    // Three 32-bit times take 12 bytes, flags, protocol and algorithm take 2 + 1 + 1 = 4, and the
    // key takes 7: 23 in all, well within the 64-byte array.
    ASSERT_EQ(kdrdata.length, 12u + 4u + k.key.size());

    dns_rdata_keydata_t kd;
    ASSERT_EQ(dns_rdata_tostruct(&kdrdata, &kd, nullptr), OMU_R_SUCCESS);
    dns_rdata_dnskey_t dk;
    ASSERT_EQ(dns_keydata_todnskey(&kd, &dk, nullptr), OMU_R_SUCCESS);
    // A separate array for each encoding, because the comparisons below still read the first one
    // after b is set up again.
    unsigned char dkwire[64];
    omu__buffer_init(&b, dkwire, sizeof(dkwire));
    dns_rdata_t dkrdata;
    dns_rdata_init(&dkrdata);
    ASSERT_EQ(dns_rdata_fromstruct(&dkrdata, 1, dns_rdatatype_dnskey, &dk, &b), OMU_R_SUCCESS);
    // The DNSKEY data is the KEYDATA data without its three times.
    EXPECT_EQ(bytes(dkrdata.data, dkrdata.data + dkrdata.length),
              bytes(kdrdata.data + 12, kdrdata.data + kdrdata.length));

    dns_rdata_keydata_t back;
    // A DNSKEY carries no times, so the fixture's values are passed in again; any others would
    // break the byte-for-byte comparison.
    ASSERT_EQ(dns_keydata_fromdnskey(&back, &dk, 1000, 2000, 3000, nullptr), OMU_R_SUCCESS);
    unsigned char backwire[64];
    omu__buffer_init(&b, backwire, sizeof(backwire));
    dns_rdata_t backrdata;
    dns_rdata_init(&backrdata);
    ASSERT_EQ(dns_rdata_fromstruct(&backrdata, 1, dns_rdatatype_keydata, &back, &b), OMU_R_SUCCESS);
    EXPECT_EQ(bytes(backrdata.data, backrdata.data + backrdata.length),
              bytes(kdrdata.data, kdrdata.data + kdrdata.length));
}

TEST(Keydata, OutOfMemoryLeavesNothingAllocated) {
    Mem m;
    // Leaves one byte of headroom above current use, so the 4096-byte key copy cannot fit.
    omu_mem_setquota(m.mctx, omu_mem_inuse(m.mctx) + 1);
    Keydata k;
    k.key.assign(4096, 0x42);
    // Growing the vector from 7 to 4096 bytes moves its storage, so the pointer taken in the
    // constructor is stale and must be renewed.
    k.kd.data = k.key.data();
    k.kd.datalen = 4096;
    size_t before = omu_mem_inuse(m.mctx);
    dns_rdata_dnskey_t dk;
    EXPECT_EQ(dns_keydata_todnskey(&k.kd, &dk, m.mctx), OMU_R_NOMEMORY);
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(KeydataDeathTest, NullStructuresAreFatal) {
    // The threadsafe style re-executes the test binary for each death test instead of continuing
    // in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Keydata k;
    dns_rdata_dnskey_t dk;
    // Each call runs in a child process that must die with REQUIRE in its error output; only one
    // structure is null at a time, so each check is exercised separately.
    EXPECT_DEATH((void)dns_keydata_todnskey(nullptr, &dk, nullptr), "REQUIRE");
    EXPECT_DEATH((void)dns_keydata_todnskey(&k.kd, nullptr, nullptr), "REQUIRE");
    EXPECT_DEATH((void)dns_keydata_fromdnskey(&k.kd, nullptr, 0, 0, 0, nullptr), "REQUIRE");
}

}  // namespace
