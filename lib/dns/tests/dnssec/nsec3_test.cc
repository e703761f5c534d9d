// NSEC3 hashing and records: the hashes of RFC 5155 appendix A, letter
// case and algorithm handling, the record built for a node, type lookups
// and the iteration cap of a zone's keys.
#include <dns/db.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "nsec_testutil.h"

namespace {

using nsectest::Mem;
using nsectest::Name;
using nsectest::Rdata;
using nsectest::Zone;

// Checks name hashing, the building of NSEC3 rdata, type lookup and the iteration cap against
// results obtained apart from them: fixed vectors, libcrypto digests and expected text. The hash
// tests need no zone, and most go through hashed, which gives back an owner name or an error text.
// Nsec3Record opens a zone version with ordinary, delegated and already signed names, and its
// build turns one node into record text. MaxIterations starts the key layer around each test and
// feeds it keys made by rsakey.
const unsigned char kSalt[] = {0xaa, 0xbb, 0xcc, 0xdd};

// On failure the result's text is returned in place of a name, so a comparison with the expected
// owner fails and shows the reason. The defaults are the appendix's parameters. A caller that
// passes raw must provide NSEC3_MAX_HASH_LENGTH bytes.
std::string hashed(const std::string &name, unsigned int iterations = 12,
                   const unsigned char *salt = kSalt, size_t saltlen = 4, size_t *length = nullptr,
                   unsigned char *raw = nullptr) {
    Name n(name), origin("example");
    dns_fixedname_t f;
    omu_result_t r = dns_nsec3_hashname(&f, raw, length, n.name, origin.name, dns_hash_sha1,
                                        iterations, salt, saltlen);
    if (r != OMU_R_SUCCESS) return dns_result_totext(r);
    return rbtdbtest::text(dns_fixedname_name(&f));
}

// RFC 5155 appendix A: salt aabbccdd, 12 iterations (the appendix writes
// the labels in lower case).
TEST(Nsec3Hash, Rfc5155AppendixA) {
    const char *const vectors[][2] = {
        {"example", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
        {"a.example", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
        {"ai.example", "gjeqe526plbf1g8mklp59enfd789njgi"},
        {"ns1.example", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
        {"ns2.example", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
        {"w.example", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
        {"*.w.example", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
        {"x.w.example", "b4um86eghhds6nea196smvmlo4ors995"},
        {"y.w.example", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
        {"x.y.w.example", "2vptu5timamqttgl4luu9kg21e0aor3s"},
        {"xx.example", "t644ebqk9bibcna874givr6joj62mlhv"},
    };
    for (auto &v : vectors) {
        std::string label = v[1];
        // Hash labels come out in upper case, so the vectors are raised to match. The cast matters
        // because toupper is undefined for negative char values.
        for (char &c : label) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        size_t length = 0;
        EXPECT_EQ(hashed(v[0], 12, kSalt, 4, &length), label + ".example.") << v[0];
        EXPECT_EQ(length, 20u);
        // Letter case of the name plays no part.
        std::string upper = v[0];
        for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(hashed(upper), label + ".example.") << upper;
    }
}

// Zero iterations hash once; an empty salt hashes the name alone. Checked
// against libcrypto's SHA-1 of the wire form.
TEST(Nsec3Hash, OneRoundAndEmptySalt) {
    // Wire form puts a length before each label and ends with the empty root label, 13 bytes here.
    // It is in lower case while the call below passes "WWW", so the digests agree only if the name
    // is folded before hashing.
    const unsigned char wire[] = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    unsigned char want[20];
    SHA1(wire, sizeof(wire), want);
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    size_t length = 0;
    std::string text = hashed("WWW.example", 0, nullptr, 0, &length, raw);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + 20),
              std::vector<unsigned char>(want, want + 20));
    // 20 bytes are 160 bits, and base32 holds 5 bits per character, which makes 32 characters
    // without padding.
    EXPECT_EQ(text.size(), 32u + strlen(".example."));
    // raw was not initialised, so zeros after the digest show that the function clears the rest of
    // the buffer.
    for (unsigned int i = 20; i < NSEC3_MAX_HASH_LENGTH; i++) EXPECT_EQ(raw[i], 0) << i;

    // One more round: SHA-1(SHA-1(wire) || salt) with a one-byte salt.
    unsigned char salt = 0x42;
    // Sized for the second round, a 20-byte digest plus one byte of salt. The first round needs
    // only 13 + 1 = 14 bytes.
    unsigned char in[21];
    unsigned char first[20], second[20];
    memcpy(in, wire, sizeof(wire));
    in[sizeof(wire)] = salt;
    SHA1(in, sizeof(wire) + 1, first);
    memcpy(in, first, 20);
    in[20] = salt;
    SHA1(in, 21, second);
    // An iteration count of 1 means one additional round, so SHA-1 runs twice in all. The salt is
    // appended in both rounds.
    hashed("www.example", 1, &salt, 1, &length, raw);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + 20),
              std::vector<unsigned char>(second, second + 20));
}

// SHA-1 is the one algorithm accepted; the values 0 and 2 on either side of it are refused. An
// unknown algorithm has length 0, so the length lookup and dns_nsec3_supportedhash must agree.
TEST(Nsec3Hash, Algorithms) {
    Name n("example"), origin("example");
    dns_fixedname_t f;
    dns_fixedname_init(&f);
    EXPECT_EQ(dns_nsec3_hashname(&f, nullptr, nullptr, n.name, origin.name, 2, 0, nullptr, 0),
              DNS_R_BADALG);
    EXPECT_EQ(dns_nsec3_hashlength(dns_hash_sha1), 20u);
    EXPECT_EQ(dns_nsec3_hashlength(2), 0u);
    EXPECT_EQ(dns_nsec3_hashlength(0), 0u);
    EXPECT_TRUE(dns_nsec3_supportedhash(dns_hash_sha1));
    EXPECT_FALSE(dns_nsec3_supportedhash(0));
    EXPECT_FALSE(dns_nsec3_supportedhash(2));
}

class Nsec3Record : public testing::Test {
   protected:
    // mem is declared before zone because zone is built from its context. Members are destroyed in
    // reverse order, so the context outlives the zone.
    Mem mem;
    Zone zone{mem.mctx, "example"};
    dns_dbversion_t *ver = nullptr;
    void SetUp() override {
        ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS);
        // a.example already holds an RRSIG and an NSEC, to show that stored chain and signature
        // records do not shape the bitmap. The address at insecure.example lies at a cut, where it
        // is glue.
        nsectest::fill(zone, mem.mctx, ver,
                       "example SOA ns.example. h.example. 1 2 3 4 5\n"
                       "example NS ns.example.\n"
                       "example DNSKEY 256 3 8 AwEAAQ==\n"
                       "a.example A 192.0.2.1\n"
                       "insecure.example NS ns.insecure.example.\n"
                       "insecure.example A 192.0.2.9\n"
                       "secure.example NS ns.secure.example.\n"
                       "secure.example DS 1 8 2 "
                       "0000000000000000000000000000000000000000000000000000000000000000\n"
                       "high.example TYPE1234 \\# 0\n"
                       "a.example RRSIG A 8 2 3600 20300101000000 20000101000000 1 "
                       "example. AAAA\n"
                       "a.example NSEC b.example. A RRSIG NSEC\n");
    }
    void TearDown() override { dns_db_closeversion(zone.db, &ver, false); }

    // A null owner leaves node null, which asks for the record of an empty non-terminal. Flags
    // default to 1, the Opt-Out bit.
    std::string build(const char *owner, unsigned int flags = 1) {
        dns_dbnode_t *node = nullptr;
        if (owner != nullptr) {
            Name o(owner);
            EXPECT_EQ(dns_db_findnode(zone.db, o.name, false, &node), OMU_R_SUCCESS);
        }
        // rdata refers to this buffer, which the next call overwrites, so the record is turned
        // into text before returning.
        static unsigned char buf[DNS_NSEC3_BUFFERSIZE];
        unsigned char next[20];
        for (unsigned int i = 0; i < 20; i++) next[i] = static_cast<unsigned char>(i);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        EXPECT_EQ(
            dns_nsec3_buildrdata(zone.db, ver, node, 1, flags, 10, kSalt, 4, next, 20, buf, &rdata),
            OMU_R_SUCCESS);
        if (node != nullptr) dns_db_detachnode(zone.db, &node);
        if (owner == nullptr) {
            // Five fixed bytes (algorithm, flags, two of iterations, salt length), four of salt,
            // one hash length and 20 of next hash make 30.
            EXPECT_EQ(rdata.length, 5u + 4u + 1u + 20u);  // no bitmap
        }
        EXPECT_EQ(rdata.type, dns_rdatatype_nsec3);
        return rbtdbtest::text(&rdata);
    }
};

TEST_F(Nsec3Record, NodeTypes) {
    // RRSIG is expected wherever the node has something to sign, stored signature or not: example
    // has none and still gets the bit, while insecure.example does not.
    struct Case {
        const char *owner;
        const char *types;
    } cases[] = {
        {nullptr, ""},
        {"a.example", " A RRSIG"},  // its RRSIG and NSEC sets add nothing
        {"example", " NS SOA RRSIG DNSKEY"},
        {"insecure.example", " NS"},  // no DS: unsigned, and the glue is gone
        {"secure.example", " NS DS RRSIG"},
        {"high.example", " RRSIG TYPE1234"},
    };
    for (const Case &c : cases) {
        std::string text = build(c.owner);
        EXPECT_EQ(text.substr(0, 16), "1 1 10 AABBCCDD ") << text;
        // The fixed prefix is 16 characters long, so the search starts at the next hash. The space
        // after the hash begins the type list; without one the list is empty.
        size_t end = text.find(' ', 16);
        EXPECT_EQ(end == std::string::npos ? "" : text.substr(end), c.types)
            << (c.owner ? c.owner : "(none)");
    }
    EXPECT_EQ(build(nullptr, 0).substr(0, 16), "1 0 10 AABBCCDD ");
}

TEST_F(Nsec3Record, TypePresent) {
    Rdata r(mem.mctx, dns_rdatatype_nsec3,
            "1 0 1 - 00000000000000000000000000000000 A NS RRSIG TYPE1234");
    // Types are stored in windows of 256. The first window ends with the byte holding 46, so 47 is
    // a clear bit in that byte and 50 lies past the end. 1234 is bit 210 of window 4, and 1235 is
    // its clear neighbour. 256 and 65535 fall in windows that are absent.
    struct Case {
        dns_rdatatype_t type;
        bool present;
    } cases[] = {{1, true},    {2, true},     {46, true},   {47, false},   {50, false},
                 {1234, true}, {1235, false}, {256, false}, {65535, false}};
    for (const Case &c : cases)
        EXPECT_EQ(dns_nsec3_typepresent(&r.rdata, c.type), c.present) << c.type;
    Rdata empty(mem.mctx, dns_rdatatype_nsec3, "1 0 1 - 00000000000000000000000000000000");
    EXPECT_FALSE(dns_nsec3_typepresent(&empty.rdata, 1));
}

// DNSKEY records of RSA keys with a modulus of the given size (exponent
// 65537); the key layer sizes them by the modulus.
std::string rsakey(unsigned int algorithm, unsigned int bits) {
    // The exponent comes first, as its length 3 and the bytes 1, 0, 1, which is 65537. The modulus
    // follows: 0xc1 sets its top bit, so it has exactly the requested size, and the "| 1" makes it
    // odd.
    std::vector<unsigned char> key = {3, 1, 0, 1};
    for (unsigned int i = 0; i < bits / 8; i++)
        key.push_back(static_cast<unsigned char>(i == 0 ? 0xc1 : (i * 7 + 3) | 1));
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four base64 characters. A 1024-bit key has 4 + 128 = 132 bytes and needs
    // no padding; a 2048-bit key has 260, which leaves two over and ends in one "=".
    for (size_t i = 0; i < key.size(); i += 3) {
        unsigned int v = key[i] << 16;
        if (i + 1 < key.size()) v |= key[i + 1] << 8;
        if (i + 2 < key.size()) v |= key[i + 2];
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += i + 1 < key.size() ? b64[(v >> 6) & 63] : '=';
        out += i + 2 < key.size() ? b64[v & 63] : '=';
    }
    return "example DNSKEY 256 3 " + std::to_string(algorithm) + " " + out + "\n";
}

// The cap depends on the size of parsed keys, so the key layer must be running. The zones are
// local to the test body and are gone before TearDown shuts it down.
class MaxIterations : public testing::Test {
   protected:
    Mem mem;
    void SetUp() override { ASSERT_EQ(dst_lib_init(mem.mctx, nullptr, 0), OMU_R_SUCCESS); }
    void TearDown() override { dst_lib_destroy(); }
};

// The smallest usable key sets the cap: 150 at 1024 bits, 500 at 2048 and 2500 at 4096. 1032 bits
// is just past the first step and already gives 500. Without a usable key the cap is 0.
TEST_F(MaxIterations, BySmallestKey) {
    struct Case {
        std::string keys;
        unsigned int want;
    } cases[] = {
        {"", 0},
        {rsakey(8, 1024) + rsakey(8, 2048), 150},
        {rsakey(8, 2048), 500},
        {rsakey(8, 2048) + rsakey(8, 1536), 500},
        {rsakey(8, 4096), 2500},
        {rsakey(8, 1032), 500},
        // An algorithm the key layer does not know is passed over, not a
        // failure of the whole zone.
        {rsakey(8, 2048) + "example DNSKEY 256 3 200 AwEAAQ==\n", 500},
        {"example DNSKEY 256 3 200 AwEAAQ==\n", 0},
    };
    for (const Case &c : cases) {
        // Each case gets a zone of its own, so keys from an earlier case cannot lower the result.
        Zone zone(mem.mctx, "example");
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS);
        nsectest::fill(zone, mem.mctx, ver, "example SOA ns.example. h.example. 1 2 3 4 5\n");
        if (!c.keys.empty()) nsectest::fill(zone, mem.mctx, ver, c.keys);
        // The starting value matches no expected result, so a case that wants 0 passes only if the
        // function really wrote it.
        unsigned int iterations = 12345;
        EXPECT_EQ(dns_nsec3_maxiterations(zone.db, ver, mem.mctx, &iterations), OMU_R_SUCCESS);
        EXPECT_EQ(iterations, c.want) << c.keys;
        dns_db_closeversion(zone.db, &ver, false);
    }
}

}  // namespace
