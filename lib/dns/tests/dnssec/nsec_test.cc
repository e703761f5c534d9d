// NSEC records: the record built for a node (bitmap bytes, delegation
// rule, what never enters the bitmap), type lookups and the NSEC-only
// key check.
#include <dns/db.h>
#include <dns/nsec.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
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

// Checks NSEC records against a throwaway example.com zone. Most tests first load records into the
// open version ver. The record of a node is then built from the types found there and compared as
// raw bytes (build) or as text (build_text, which starts from the bytes of build). Other tests ask
// a ready-made record about single types, ask the zone about its key algorithms, or store a record
// and read it back. Reads must go through ver, because the loaded records are never committed.
class NsecTest : public testing::Test {
   protected:
    // Declared before zone, which is built from mem.mctx. Members are destroyed in reverse order,
    // so the zone goes before its memory.
    Mem mem;
    Zone zone{mem.mctx, "example.com"};
    dns_dbversion_t *ver = nullptr;
    void SetUp() override { ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS); }
    // The false means no commit, so whatever a test added is rolled back. The version must be
    // closed here, while the zone member still exists.
    void TearDown() override { dns_db_closeversion(zone.db, &ver, false); }

    // The NSEC rdata of `owner` pointing to `next`, as bytes.
    std::vector<unsigned char> build(const std::string &owner, const std::string &next) {
        Name o(owner), n(next);
        dns_dbnode_t *node = nullptr;
        // The true creates a missing node, so an owner without records, such as empty.example.com,
        // can be built too.
        EXPECT_EQ(dns_db_findnode(zone.db, o.name, true, &node), OMU_R_SUCCESS);
        static unsigned char buf[DNS_NSEC_BUFFERSIZE];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        EXPECT_EQ(dns_nsec_buildrdata(zone.db, ver, node, n.name, buf, &rdata), OMU_R_SUCCESS);
        dns_db_detachnode(zone.db, &node);
        EXPECT_EQ(rdata.type, dns_rdatatype_nsec);
        EXPECT_EQ(rdata.rdclass, 1);
        // Copied out of the static buffer, which the next call to build uses again.
        return std::vector<unsigned char>(rdata.data, rdata.data + rdata.length);
    }
    std::string build_text(const std::string &owner, const std::string &next) {
        std::vector<unsigned char> b = build(owner, next);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        // The region only points at the bytes of b, so b has to live until the text has been made.
        omu_region_t r = {b.data(), static_cast<unsigned int>(b.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_nsec, &r);
        return rbtdbtest::text(&rdata);
    }
};

// RFC 4034 section 4.3: alfa.example.com with A, MX, RRSIG, NSEC and
// TYPE1234, next host.example.com (letter case of the target kept).
TEST_F(NsecTest, Rfc4034Section43Bytes) {
    nsectest::fill(zone, mem.mctx, ver,
                   "alfa.example.com A 192.0.2.1\n"
                   "alfa.example.com MX 10 mail.example.com.\n"
                   "alfa.example.com TYPE1234 \\# 1 00\n");
    // The next name takes 18 bytes, from 0x04 to the root's 0x00. Window 0 follows with 6 bitmap
    // bytes: 0x40 is type 1 (A), 0x01 in the second byte is type 15 (MX), and 0x03 in the sixth is
    // 46 and 47 (RRSIG, NSEC). TYPE1234 is 4 * 256 + 210, so it sits in window 4, byte 210 / 8 =
    // 26, bit 2, which is 0x20. That window therefore needs 27 (0x1b) bytes.
    const unsigned char want[] = {0x04, 'h',  'o',  's',  't',  0x07, 'e',  'x',  'a',  'm',  'p',
                                  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x06, 0x40, 0x01,
                                  0x00, 0x00, 0x00, 0x03, 0x04, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20};
    EXPECT_EQ(build("alfa.example.com", "host.example.com"),
              std::vector<unsigned char>(want, want + sizeof(want)));
    auto upper = build("alfa.example.com", "HOST.example.com");
    // Byte 0 is the length of the first label, so its first letter is at index 1.
    EXPECT_EQ(upper[1], 'H');
}

// sub.example.com has NS but no SOA, so it is a delegation: its A and TXT stay out of the bitmap
// and only NS and DS are kept. The apex has NS as well, but its SOA makes it authoritative and its
// A is listed.
TEST_F(NsecTest, NodeTypes) {
    nsectest::fill(zone, mem.mctx, ver,
                   "example.com SOA ns.example.com. h.example.com. 1 2 3 4 5\n"
                   "example.com NS ns.example.com.\n"
                   "example.com A 192.0.2.1\n"
                   "mx.example.com A 192.0.2.1\n"
                   "mx.example.com MX 1 mx.example.com.\n"
                   "sub.example.com NS ns.sub.example.com.\n"
                   "sub.example.com DS 1 8 2 "
                   "0000000000000000000000000000000000000000000000000000000000000000\n"
                   "sub.example.com A 192.0.2.2\n"
                   "sub.example.com TXT \"glue-side data\"\n"
                   "high.example.com TYPE256 \\# 0\n"
                   "high.example.com TYPE1234 \\# 0\n");
    struct Case {
        const char *owner;
        const char *want;
    } cases[] = {
        {"empty.example.com", "n.example.com. RRSIG NSEC"},
        {"mx.example.com", "n.example.com. A MX RRSIG NSEC"},
        {"example.com", "n.example.com. A NS SOA RRSIG NSEC"},
        {"sub.example.com", "n.example.com. NS DS RRSIG NSEC"},
        // Window 0, then window 1 and 4: windows without bits in between
        // are not written.
        {"high.example.com", "n.example.com. RRSIG NSEC TYPE256 TYPE1234"},
    };
    for (const Case &c : cases) EXPECT_EQ(build_text(c.owner, "n.example.com"), c.want) << c.owner;
    // The empty non-terminal: one window 0 of length 6 ending in 0x03.
    auto b = build("empty.example.com", "n.example.com");
    // The last 8 bytes are the window number, the length and the six bitmap bytes. RRSIG and NSEC
    // are set although the node holds neither.
    std::vector<unsigned char> tail(b.end() - 8, b.end());
    EXPECT_EQ(tail, (std::vector<unsigned char>{0, 6, 0, 0, 0, 0, 0, 0x03}));
    // A signature set adds nothing of its own.
    nsectest::fill(zone, mem.mctx, ver,
                   "mx.example.com RRSIG A 8 3 3600 20300101000000 20000101000000 1 "
                   "example.com. AAAA\n");
    // The node now holds a real RRSIG set, and the text is the same as before it was added.
    EXPECT_EQ(build_text("mx.example.com", "n.example.com"), "n.example.com. A MX RRSIG NSEC");
}

// A type is looked up by window (type / 256), byte and bit. Type 48 falls in byte 6 of window 0,
// one past its 6 bytes, so it counts as absent. Type 1270 is 4 * 256 + 246, byte 30 of a window
// that has 27. Types 1233 and 1235 are the clear neighbours of the set bit 1234.
TEST_F(NsecTest, TypePresent) {
    Rdata r(mem.mctx, dns_rdatatype_nsec, "host.example.com. A MX RRSIG NSEC TYPE1234");
    struct Case {
        dns_rdatatype_t type;
        bool present;
    } cases[] = {
        {1, true},     {15, true},    {46, true},    {47, true},   {2, false}, {48, false},
        {1234, true},  {1233, false}, {1235, false}, {256, false},  // window 1 is not in the record
        {1270, false},  // window 4 is too short to hold it
        {65535, false}};
    for (const Case &c : cases)
        EXPECT_EQ(dns_nsec_typepresent(&r.rdata, c.type), c.present) << c.type;
}

TEST_F(NsecTest, NsecOnly) {
    // Starts as true, so the false expected below must have been written by the call. A zone
    // without any DNSKEY gives success and false, not an error.
    omu_boolean_t answer = true;
    EXPECT_EQ(dns_nsec_nseconly(zone.db, ver, &answer), OMU_R_SUCCESS);
    EXPECT_FALSE(answer);
    nsectest::fill(zone, mem.mctx, ver,
                   "example.com DNSKEY 256 3 8 AwEAAQ==\n"
                   "example.com DNSKEY 257 3 13 AwEAAQ==\n");
    EXPECT_EQ(dns_nsec_nseconly(zone.db, ver, &answer), OMU_R_SUCCESS);
    EXPECT_FALSE(answer);
    // Algorithm 5 (RSA/SHA-1) predates NSEC3, and one such key is enough to turn the answer to
    // true. Algorithms 8 and 13 above can be used with either kind of chain.
    nsectest::fill(zone, mem.mctx, ver, "example.com DNSKEY 256 3 5 AwEAAQ==\n");
    EXPECT_EQ(dns_nsec_nseconly(zone.db, ver, &answer), OMU_R_SUCCESS);
    EXPECT_TRUE(answer);
}

TEST_F(NsecTest, BuildStoresAndRepeats) {
    nsectest::fill(zone, mem.mctx, ver, "www.example.com A 192.0.2.1\n");
    Name owner("www.example.com"), next("example.com");
    dns_dbnode_t *node = nullptr;
    // The false is enough here, because loading the A record has already created the node.
    ASSERT_EQ(dns_db_findnode(zone.db, owner.name, false, &node), OMU_R_SUCCESS);
    ASSERT_EQ(dns_nsec_build(zone.db, ver, node, next.name, 300), OMU_R_SUCCESS);
    // The same record again is "unchanged" to the database: success.
    ASSERT_EQ(dns_nsec_build(zone.db, ver, node, next.name, 300), OMU_R_SUCCESS);
    dns_rdataset_t rs;
    dns_rdataset_init(&rs);
    ASSERT_EQ(dns_db_findrdataset(zone.db, node, ver, dns_rdatatype_nsec, 0, 0, &rs, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(rs.ttl, 300u);
    // Exactly one record is expected after two builds. At the second build the node already held
    // an NSEC, which does not change the bitmap.
    EXPECT_EQ(rbtdbtest::records(&rs), std::vector<std::string>{"example.com. A RRSIG NSEC"});
    // The set and the node are given back before TearDown closes the version they were read
    // through.
    dns_rdataset_disassociate(&rs);
    dns_db_detachnode(zone.db, &node);
}

}  // namespace
