// Signing-state records: the two forms of the private-type records, the
// active-chain query and which chains a zone has or is about to have.
#include <dns/db.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nsec_testutil.h"

namespace {

using nsectest::Mem;
using nsectest::Name;
using nsectest::Rdata;
using nsectest::Zone;

// Checks the records that track signing work in a zone, kept at the apex under a private type
// number. One group of tests converts between NSEC3PARAM data and its private form, which is the
// same data behind a leading zero byte. The Chains fixture fills the apex of a small zone with
// NSEC, NSEC3PARAM and private records, then asks which chains exist or are coming. Its helpers
// share one uncommitted version, so records added by successive apex calls are seen together until
// the version is closed. Passing 0 instead of this type leaves the private records out of the
// answer.
constexpr dns_rdatatype_t kPrivate = 65534;

// Two hex digits make one byte: "0801" gives 0x08 0x01. A single digit left at the end is dropped,
// and an empty string gives an empty vector.
std::vector<unsigned char> bytes(const std::string &hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A chain record is a zero byte followed by complete NSEC3PARAM data: hash, flags, two bytes of
// iterations, salt length and salt. In 000180000c04aabbccdd the salt length 04 matches the four
// bytes left; with 05 one byte is lacking and the record is refused. A first byte other than zero,
// such as 08, marks a key-signing record.
TEST(PrivateRecord, FromPrivate) {
    struct Case {
        const char *hex;
        bool chain;
    } cases[] = {
        {"", false},                      // empty
        {"0801e40000", false},            // a key-signing record
        {"00", false},                    // the marker alone
        {"00010000", false},              // fewer than 5 bytes after it
        {"000100000a00", true},           // 1 0 10 -
        {"000100000a0000", false},        // one byte too many
        {"000180000c04aabbccdd", true},   // 1 0x80 12 aabbccdd
        {"000180000c05aabbccdd", false},  // salt runs past the end
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> src = bytes(c.hex);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {src.data(), static_cast<unsigned int>(src.size())};
        dns_rdata_fromregion(&rdata, 1, kPrivate, &r);
        // Backing store for param, so it must outlive the comparison below.
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        dns_rdata_t param = DNS_RDATA_INIT;
        ASSERT_EQ(dns_nsec3param_fromprivate(&rdata, &param, buf, sizeof(buf)), c.chain) << c.hex;
        if (c.chain) {
            EXPECT_EQ(param.type, dns_rdatatype_nsec3param);
            // The result is the source without its marker byte, flags included: the 0x80 of the
            // accepted salted case is kept. Skipping one byte is valid because the accepted cases
            // are not empty.
            EXPECT_EQ(std::vector<unsigned char>(param.data, param.data + param.length),
                      std::vector<unsigned char>(src.begin() + 1, src.end()));
        }
    }
}

TEST(PrivateRecord, RoundTrip) {
    Mem mem;
    Rdata param(mem.mctx, dns_rdatatype_nsec3param, "1 1 100 0123456789abcdef");
    // One byte more than the largest NSEC3PARAM, for the marker put in front.
    unsigned char pbuf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
    dns_rdata_t priv = DNS_RDATA_INIT;
    dns_nsec3param_toprivate(&param.rdata, &priv, kPrivate, pbuf, sizeof(pbuf));
    EXPECT_EQ(priv.type, kPrivate);
    EXPECT_EQ(priv.rdclass, 1);
    // 5 fixed bytes and 8 of salt make 13, so the private form has 14.
    ASSERT_EQ(priv.length, param.rdata.length + 1);
    EXPECT_EQ(priv.data[0], 0);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t back = DNS_RDATA_INIT;
    ASSERT_TRUE(dns_nsec3param_fromprivate(&priv, &back, buf, sizeof(buf)));
    EXPECT_EQ(dns_rdata_compare(&back, &param.rdata), 0);
}

TEST(PrivateRecordDeath, ToPrivateBufferTooSmall) {
    Mem mem;
    Rdata param(mem.mctx, dns_rdatatype_nsec3param, "1 0 1 aabb");
    // The parameters take 5 + 2 = 7 bytes and the marker makes 8, so this buffer is exactly one
    // byte short.
    unsigned char pbuf[7];
    dns_rdata_t priv = DNS_RDATA_INIT;
    EXPECT_DEATH(dns_nsec3param_toprivate(&param.rdata, &priv, kPrivate, pbuf, sizeof(pbuf)),
                 "REQUIRE");
}

// Each test starts with an apex that holds only an SOA. apex() adds to what is there and replaces
// nothing in the helper itself; a fresh start needs TearDown and SetUp.
class Chains : public testing::Test {
   protected:
    Mem mem;
    Zone zone{mem.mctx, "example"};
    dns_dbversion_t *ver = nullptr;
    void SetUp() override {
        ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS);
        nsectest::fill(zone, mem.mctx, ver, "example SOA ns.example. h.example. 1 2 3 4 5\n");
    }
    void TearDown() override { dns_db_closeversion(zone.db, &ver, false); }
    // Puts the owner "example" before each line, so callers write only type and data. Empty lines
    // are skipped, so an empty string adds no record.
    void apex(const std::string &lines, dns_ttl_t ttl = 3600) {
        std::string out;
        std::istringstream in(lines);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out += "example " + l + "\n";
        nsectest::fill(zone, mem.mctx, ver, out, ttl);
    }
    std::pair<bool, bool> chains(dns_rdatatype_t type = kPrivate) {
        omu_boolean_t nsec = false, nsec3 = false;
        EXPECT_EQ(dns_private_chains(zone.db, ver, type, &nsec, &nsec3), OMU_R_SUCCESS);
        return {nsec, nsec3};
    }
    bool active(bool complete, dns_rdatatype_t type = kPrivate) {
        // Starts as the opposite of complete. A true from a complete-only query, or a false from
        // the wider one, must therefore come from the call.
        omu_boolean_t answer = !complete;
        EXPECT_EQ(dns_nsec3_activex(zone.db, ver, complete, type, &answer), OMU_R_SUCCESS);
        return answer;
    }
};

// The cases of the table of answers: what the apex holds and the private
// records in it. Private records are "\# len hex" of type 65534.
TEST_F(Chains, Table) {
    const std::string nsec = "NSEC example. SOA RRSIG NSEC\n";
    const std::string param = "NSEC3PARAM 1 0 10 aabb\n";
    // Builds the generic notation for unknown types, whose length counts bytes, not digits:
    // 000180000500 becomes "\# 6 000180000500".
    auto priv = [](const char *hex) {
        return std::string("TYPE65534 \\# ") + std::to_string(strlen(hex) / 2) + " " + hex + "\n";
    };
    // A removal announces NSEC only if it concerns the last NSEC3 chain and nothing replaces it.
    // With iterations 0b (11) instead of 0a (10) it names another chain, a second NSEC3PARAM
    // leaves one behind, and a chain being built takes over; in those cases nsec stays false. For
    // a zone without a chain, a key in progress means NSEC is coming, unless an NSEC3 chain is
    // being built as well.
    struct Case {
        const char *name;
        std::string plain, privates;
        bool nsec, nsec3;
    } cases[] = {
        {"nothing", "", "", false, false},
        {"nsec only", nsec, "", true, false},
        {"nsec3param only", param, "", false, true},
        {"both", nsec + param, "", true, true},
        {"nsec, chain built", nsec, priv("000180000a02aabb"), true, true},
        {"nsec, chain removed", nsec, priv("000140000a02aabb"), true, false},
        {"nsec3, removal to nsec", param, priv("000140000a02aabb"), true, true},
        {"nsec3, removal without nsec", param, priv("000150000a02aabb"), false, true},
        {"nsec3, another chain removed", param, priv("000140000b02aabb"), false, true},
        {"nsec3, a chain built", param, priv("000140000a02aabb") + priv("000180000500"), false,
         true},
        {"two nsec3params", param + "NSEC3PARAM 1 0 5 -\n", priv("000140000a02aabb"), false, true},
        {"unsigned, key in progress", "",
         priv("08303900"
              "00"),
         true, false},
        {"unsigned, key and chain built", "", priv("0830390000") + priv("000180000500"), false,
         true},
        {"unsigned, key done", "", priv("0830390001"), false, false},
        {"unsigned, key withdrawn", "", priv("0830390100"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Closing without commit drops the records of the previous case, and SetUp opens a new
        // version with just the SOA. The pair leaves ver open for the fixture's own TearDown.
        TearDown();
        SetUp();
        apex(c.plain);
        apex(c.privates, 0);
        EXPECT_EQ(chains(), std::make_pair(c.nsec, c.nsec3));
        // Without private records only the apex counts.
        auto plain = chains(0);
        // The blank after NSEC matters: without it the search would also find NSEC3PARAM.
        bool has_nsec = c.plain.find("NSEC ") != std::string::npos;
        bool has_param = c.plain.find("NSEC3PARAM") != std::string::npos;
        EXPECT_EQ(plain, std::make_pair(has_nsec, has_param));
    }
    // Null answers are not written.
    EXPECT_EQ(dns_private_chains(zone.db, ver, kPrivate, nullptr, nullptr), OMU_R_SUCCESS);
}

TEST_F(Chains, Active) {
    EXPECT_FALSE(active(false));
    EXPECT_FALSE(active(true));
    // A chain being built counts unless only complete chains are asked for.
    apex("TYPE65534 \\# 6 000180000500\n", 0);
    EXPECT_TRUE(active(false));
    EXPECT_FALSE(active(true));
    // With type 0 the private record is not looked at, so the chain being built no longer counts.
    EXPECT_FALSE(active(false, 0));
    // Starts as true to show that the call writes it. This variant takes no private type and
    // ignores the chain being built too.
    omu_boolean_t answer = true;
    EXPECT_EQ(dns_nsec3_active(zone.db, ver, false, &answer), OMU_R_SUCCESS);
    EXPECT_FALSE(answer);
    // An NSEC3PARAM with flags other than 0 is no complete chain.
    apex("NSEC3PARAM 1 1 5 -\n");
    EXPECT_FALSE(active(true));
    apex("NSEC3PARAM 1 0 5 -\n");
    EXPECT_TRUE(active(true));
    // This answer rests on the NSEC3PARAM at the apex, so it is the same without a private type.
    EXPECT_TRUE(active(true, 0));
}

}  // namespace
