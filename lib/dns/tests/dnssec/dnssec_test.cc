// RRSIG signing and verification: the RFC 5702 example reproduced byte for
// byte, the labels field, the validity window, the signer's position,
// wildcards, key checks, equality with ldns-signzone over the same record
// sets, and single-byte damage to sets and signatures.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/rbtdb.h>
#include <dns/rdatastruct.h>
#include <omu/time.h>

#include <cstdio>

#include "dnssec_testutil.h"

using namespace pktest;
using namespace dnssectest;

namespace {

// 2000-01-01 and 2030-01-01 00:00:00 UTC.
constexpr uint32_t T2000 = 946684800;
// Both fit in 32 bits and lie 946771200 seconds apart, below 2^31, so serial arithmetic puts T2000
// before T2030 and sign accepts the pair as a window.
constexpr uint32_t T2030 = 1893456000;

// Shared fixture for the signing and verifying tests. load turns zone text into record sets,
// zonekey makes a key, and sign and verify each wrap one library call by binding a set for the
// length of that call. Signatures travel between them as plain RRSIG record bytes, so a test can
// change single fields by offset before verifying.
class Dnssec : public PkTest {
   protected:
    // A static member hides the base's version instead of overriding it, so the base's suite setup
    // has to be called by hand.
    static void SetUpTestSuite() {
        PkTest::SetUpTestSuite();
        dns_result_register();
    }

    // Zone text loaded into record sets.
    void load(Zone *z, const std::string &text, const char *origin) {
        // Each call overwrites the same file, so a test may load several zones one after another.
        // A failed ASSERT here leaves only this helper, not the calling test, which is why callers
        // that index z.sets often check its size first.
        std::string file = dir_ + "/zone";
        writefile(file, text.data(), text.size());
        ASSERT_EQ(z->load(file, name(origin), mctx_), OMU_R_SUCCESS)
            << (z->errors.empty() ? "" : z->errors[0]);
    }

    // Flags 256 (0x0100) mark a zone key, 3 is the DNSSEC protocol number and 1 is class IN. The
    // owner given here becomes the signer name in the signatures the key makes. Tests hand no key
    // back themselves: it goes through keep. After a failed generation the result may be null.
    dst_key_t *zonekey(const char *owner, unsigned int alg = DST_ALG_RSASHA256,
                       unsigned int bits = 512, unsigned int flags = 256) {
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_generate(name(owner), alg, bits, 0, flags, 3, 1, mctx_, &k),
                  OMU_R_SUCCESS);
        return keep(k);
    }

    // Signs the set at `owner` (another owner may be given to sign under).
    omu_result_t sign(RRset &s, dst_key_t *key, uint32_t inception, uint32_t expire, bytes *out,
                      const dns_name_t *owner = nullptr) {
        // The bound set has to outlive the library call, so it stays a local here. On failure
        // `out` is left as it was, and a test that reuses a signature variable still holds the
        // earlier bytes.
        Bound b(s);
        bytes buf(4096);
        omu_buffer_t ob;
        omu_buffer_init(&ob, buf.data(), buf.size());
        dns_rdata_t sig;
        dns_rdata_init(&sig);
        // The library takes both times by pointer, hence the local copies.
        omu_stdtime_t inc = inception, exp = expire;
        omu_result_t r = dns_dnssec_sign(owner != nullptr ? owner : s.name(), &b.set, key, &inc,
                                         &exp, mctx_, &ob, &sig);
        if (r == OMU_R_SUCCESS) {
            EXPECT_EQ(sig.type, dns_rdatatype_rrsig);
            // The record points into buf rather than owning its bytes, and buf goes away on
            // return. The bytes are therefore copied to `out` below, and the record itself is not
            // handed back.
            EXPECT_EQ(sig.data, buf.data());
            EXPECT_EQ(sig.length, omu_buffer_usedlength(&ob));
            out->assign(sig.data, sig.data + sig.length);
        } else {
            EXPECT_EQ(omu_buffer_usedlength(&ob), 0u) << "nothing written on failure";
        }
        return r;
    }

    // Verifies through dns_dnssec_verify2, the call that can tell a wildcard match from a plain
    // one. `owner` replaces the set's own name, as for an answer synthesised from a wildcard.
    // `replace` puts other records in place of the set's while its name and type stay. The clock
    // is ignored unless a test asks for it, so fixed windows in the past still verify.
    omu_result_t verify(RRset &s, dst_key_t *key, const bytes &sig, bool ignoretime = true,
                        const dns_name_t *owner = nullptr, dns_name_t *wild = nullptr,
                        const std::vector<bytes> *replace = nullptr) {
        Bound b(s, replace);
        dns_rdata_t rd;
        dns_rdata_init(&rd);
        // The region type holds a non-const pointer, so the const of the signature's bytes has to
        // be cast away.
        omu_region_t r{const_cast<unsigned char *>(sig.data()),
                       static_cast<unsigned int>(sig.size())};
        dns_rdata_fromregion(&rd, s.rdclass, dns_rdatatype_rrsig, &r);
        return dns_dnssec_verify2(owner != nullptr ? owner : s.name(), &b.set, key, ignoretime,
                                  mctx_, &rd, wild);
    }

    // The RFC 5702 section 6.1 key (its private part as the RFC prints it).
    dst_key_t *rfc5702key() {
        // Built in two steps: the public key comes from the DNSKEY bytes, then the private part is
        // added to that same key. The second step needs the first to have produced a key, hence
        // the null check between them.
        dst_key_t *k = nullptr;
        EXPECT_EQ(fromdns(rfc5702_dnskey(), &k), OMU_R_SUCCESS);
        if (k == nullptr) return nullptr;
        EXPECT_EQ(privatetext(k, RFC5702_PRIVATE), OMU_R_SUCCESS);
        return k;
    }
};

// RFC 5702 section 6.1: www.example.net. 3600 IN A 192.0.2.91 signed with
// the RSA/SHA-256 example key (tag 9033), inception 2000-01-01, expiration
// 2030-01-01. PKCS #1 v1.5 is deterministic, so the whole RRSIG matches.
TEST_F(Dnssec, Rfc5702Section61) {
    dst_key_t *k = rfc5702key();
    ASSERT_NE(k, nullptr);
    // The tag is checked first because it is also written into the expected bytes: 9033 is 0x2349.
    // A wrongly built key then shows up here and not as a puzzling signature mismatch.
    ASSERT_EQ(dst_key_id(k), 9033);
    Zone z;
    load(&z, "www.example.net. 3600 IN A 192.0.2.91\n", "example.net.");
    ASSERT_EQ(z.sets.size(), 1u);
    // This is the RRSIG layout the other tests index into: type covered at bytes 0-1, algorithm at
    // 2, labels at 3, original TTL at 4-7, expiration at 8-11, inception at 12-15, key tag at
    // 16-17. The signer name starts at 18 and the signature follows it. Expiration comes before
    // inception, the reverse of the argument order of sign.
    bytes expect =
        hex("0001"      // type covered A
            "08"        // RSASHA256
            "03"        // labels
            "00000e10"  // original TTL
            "70dbd880"  // expiration 2030-01-01
            "386d4380"  // inception 2000-01-01
            "2349"      // key tag 9033
            "076578616d706c65036e657400");
    bytes sigpart = unbase64(
        "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/"
        "lPtPiVYP4bwg==");
    expect.insert(expect.end(), sigpart.begin(), sigpart.end());

    bytes sig;
    ASSERT_EQ(sign(z.sets[0], k, T2000, T2030, &sig), OMU_R_SUCCESS);
    // Comparing whole records also checks the header fields, which a successful verification alone
    // would not pin to these exact values.
    EXPECT_EQ(sig, expect);
    EXPECT_EQ(verify(z.sets[0], k, expect, true), OMU_R_SUCCESS);
    EXPECT_EQ(verify(z.sets[0], k, expect, false), OMU_R_SUCCESS) << "valid until 2030";
    // Owner case does not matter: the digest uses the lower-cased owner.
    EXPECT_EQ(verify(z.sets[0], k, expect, true, name("WWW.Example.NET.")), OMU_R_SUCCESS);
}

// The labels field: no root label, no leading "*".
TEST_F(Dnssec, LabelsField) {
    // A key owned by the root is at or above every owner in the table, so the signer's position
    // cannot be what decides a case.
    dst_key_t *k = zonekey(".");
    // Only a leftmost "*" is left out of the count: "*.a.b." gives 2, while "b.*.c." keeps its
    // inner star and gives 3. Both "." and "*." come to 0.
    struct {
        const char *owner;
        unsigned int labels;
    } cases[] = {{"*.a.b.", 2}, {"a.b.c.", 3}, {".", 0}, {"*.", 0}, {"b.*.c.", 3}};
    for (auto &c : cases) {
        Zone z;
        load(&z, std::string(c.owner) + " 300 IN TXT \"x\"\n", ".");
        ASSERT_EQ(z.sets.size(), 1u) << c.owner;
        bytes sig;
        ASSERT_EQ(sign(z.sets[0], k, T2000, T2030, &sig), OMU_R_SUCCESS) << c.owner;
        EXPECT_EQ(sig[3], c.labels) << c.owner;
        omu_result_t r = verify(z.sets[0], k, sig);
        // Owners that begin with "*" have one label more than the field says, so they come back as
        // DNS_R_FROMWILDCARD. The others give plain success. Either answer means that the
        // signature held.
        EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_FROMWILDCARD) << c.owner << " " << r;
    }
}

// A set holding a record twice is digested as holding it once, and the
// order in which records come does not matter.
TEST_F(Dnssec, DuplicatesAndOrder) {
    dst_key_t *k = zonekey("example.");
    Zone z;
    load(&z, "a.example. 300 IN A 192.0.2.1\na.example. 300 IN A 192.0.2.2\n", "example.");
    RRset &s = z.sets[0];
    ASSERT_EQ(s.data.size(), 2u);
    bytes once;
    ASSERT_EQ(sign(s, k, T2000, T2030, &once), OMU_R_SUCCESS);
    // Both records appear twice and in reversed order, so a digest that skipped either the sorting
    // or the removal of duplicates would not match the signature over the two records.
    std::vector<bytes> dup = {s.data[1], s.data[0], s.data[1], s.data[0]};
    EXPECT_EQ(verify(s, k, once, true, nullptr, nullptr, &dup), OMU_R_SUCCESS);
    // Built by hand so that its data really holds four entries when it reaches the signer.
    RRset twice;
    dns_fixedname_init(twice.owner.get());
    ASSERT_EQ(dns_name_copy(s.name(), twice.name(), nullptr), OMU_R_SUCCESS);
    twice.type = s.type;
    // The TTL goes into the RRSIG as the original TTL field, so without this copy the two
    // signatures could differ for a reason unrelated to duplicates.
    twice.ttl = s.ttl;
    twice.data = dup;
    bytes sig2;
    ASSERT_EQ(sign(twice, k, T2000, T2030, &sig2), OMU_R_SUCCESS);
    EXPECT_EQ(sig2, once) << "deterministic signature over the same canonical set";
    // The opposite case: duplicates may be dropped, but a record that is truly missing has to
    // break the signature.
    std::vector<bytes> one = {s.data[0]};
    EXPECT_EQ(verify(s, k, once, true, nullptr, nullptr, &one), DNS_R_SIGINVALID);
}

// A set with no records is reported as OMU_R_NOMORE by both operations, not as a bad signature.
// The signature passed to verify is a good one over the real set, so the absent records are the
// only thing wrong.
TEST_F(Dnssec, EmptySet) {
    dst_key_t *k = zonekey("example.");
    Zone z;
    load(&z, "a.example. 300 IN A 192.0.2.1\n", "example.");
    bytes sig;
    ASSERT_EQ(sign(z.sets[0], k, T2000, T2030, &sig), OMU_R_SUCCESS);
    std::vector<bytes> none;
    EXPECT_EQ(verify(z.sets[0], k, sig, true, nullptr, nullptr, &none), OMU_R_NOMORE);
    RRset empty;
    dns_fixedname_init(empty.owner.get());
    ASSERT_EQ(dns_name_copy(z.sets[0].name(), empty.name(), nullptr), OMU_R_SUCCESS);
    // Type 1 is A, the type of the loaded set, leaving the missing records as the difference from
    // the set that was signed above.
    empty.type = 1;
    EXPECT_EQ(sign(empty, k, T2000, T2030, &sig), OMU_R_NOMORE);
}

// Signing and verifying order inception and expiry by the same serial
// arithmetic (RFC 1982).
TEST_F(Dnssec, ValidityWindow) {
    dst_key_t *k = zonekey("example.");
    Zone z;
    load(&z, "a.example. 300 IN A 192.0.2.1\n", "example.");
    RRset &s = z.sets[0];
    bytes sig;
    // The window's checks alone (for a signature verified before with the
    // clock ignored) say what the full verification says of it.
    auto window = [](bytes &b, bool ignoretime) {
        // Neither a key nor a record set goes in here. The window check needs just the RRSIG
        // record, so it can be repeated cheaply on a signature whose cryptography was checked
        // earlier.
        dns_rdata_t rd = DNS_RDATA_INIT;
        omu_region_t r{b.data(), static_cast<unsigned int>(b.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_rrsig, &r);  // class IN
        return dns_dnssec_checkwindow(&rd, ignoretime);
    };
    EXPECT_EQ(sign(s, k, T2000, T2000, &sig), DNS_R_INVALIDTIME) << "empty window";
    EXPECT_EQ(sign(s, k, T2030, T2000, &sig), DNS_R_INVALIDTIME) << "inverted window";
    // With inception 100 and expiry 2147483748, each is exactly half the number circle from the
    // other. RFC 1982 defines no order for such a pair, so it cannot form a window.
    EXPECT_EQ(sign(s, k, 100, 100u + 0x80000000u, &sig), DNS_R_INVALIDTIME)
        << "2^31 apart: no order";
    // Across the wrap of the 32-bit clock: expiry numerically below the
    // inception but later in serial order. Verification accepts it, so
    // signing does too.
    ASSERT_EQ(sign(s, k, 0xffffff00u, 0x100u, &sig), OMU_R_SUCCESS);
    // From 0xffffff00 to 0x100 is 0x200 modulo 2^32, a window of 512 seconds. The clock is ignored
    // because the present time does not lie in it.
    EXPECT_EQ(verify(s, k, sig, true), OMU_R_SUCCESS);

    // The three windows that follow are placed around the current time with 1000 seconds to spare
    // on each side, so a slow run does not carry the clock over an edge. Each is checked with and
    // without the clock, by the full verification and by the window check alone, and the two have
    // to agree.
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    ASSERT_EQ(sign(s, k, now + 1000, now + 2000, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(s, k, sig, false), DNS_R_SIGFUTURE);
    EXPECT_EQ(window(sig, false), DNS_R_SIGFUTURE);
    EXPECT_EQ(verify(s, k, sig, true), OMU_R_SUCCESS);
    EXPECT_EQ(window(sig, true), OMU_R_SUCCESS);
    ASSERT_EQ(sign(s, k, now - 2000, now - 1000, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(s, k, sig, false), DNS_R_SIGEXPIRED);
    EXPECT_EQ(window(sig, false), DNS_R_SIGEXPIRED);
    EXPECT_EQ(verify(s, k, sig, true), OMU_R_SUCCESS);
    EXPECT_EQ(window(sig, true), OMU_R_SUCCESS);
    // This signature, valid now, is also the starting point for the two damaged records below.
    ASSERT_EQ(sign(s, k, now - 1000, now + 1000, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(verify(s, k, sig, false), OMU_R_SUCCESS);
    EXPECT_EQ(window(sig, false), OMU_R_SUCCESS);

    // Inception and expiry swapped in a received record: refused even when
    // the clock is not looked at, and before any cryptography.
    bytes swapped = sig;
    // Both copies read from the untouched `sig`. Reading from `swapped` would lose one of the
    // times after the first copy. Afterwards the expiration field holds now - 1000 and the
    // inception field now + 1000.
    std::copy(sig.begin() + 8, sig.begin() + 12, swapped.begin() + 12);
    std::copy(sig.begin() + 12, sig.begin() + 16, swapped.begin() + 8);
    EXPECT_EQ(verify(s, k, swapped, true), DNS_R_SIGINVALID);
    EXPECT_EQ(window(swapped, true), DNS_R_SIGINVALID);
    bytes apart = sig;
    // The sum wraps modulo 2^32 as unsigned arithmetic, which is what puts the two times exactly
    // 2^31 apart whatever the clock says.
    uint32_t inc = now - 1000, exp = inc + 0x80000000u;
    for (int i = 0; i < 4; i++) {
        // Record fields are big-endian, so i = 0 stores the top byte (a shift by 24) and i = 3 the
        // lowest (a shift by 0). Expiration goes to bytes 8-11 and inception to bytes 12-15.
        apart[8 + i] = static_cast<unsigned char>(exp >> (24 - 8 * i));
        apart[12 + i] = static_cast<unsigned char>(inc >> (24 - 8 * i));
    }
    EXPECT_EQ(verify(s, k, apart, true), DNS_R_SIGINVALID) << "2^31 apart";
    // Even with the clock consulted the answer is DNS_R_SIGINVALID and not expired or future: a
    // window without an order is refused before it is compared with the time.
    EXPECT_EQ(window(apart, false), DNS_R_SIGINVALID) << "2^31 apart";
}

// Where the signer may be: NS, SOA and DNSKEY by their owner, DS never by
// its owner, everything at or below the signer.
TEST_F(Dnssec, SignerPosition) {
    // All four types share the owner a.b.c., so between cases just the type and the signer vary.
    Zone z;
    load(&z,
         "a.b.c. 300 IN A 192.0.2.1\n"
         "a.b.c. 300 IN NS ns.a.b.c.\n"
         "a.b.c. 300 IN DS 1 8 2 "
         "0000000000000000000000000000000000000000000000000000000000000000\n"
         "a.b.c. 300 IN SOA ns.a.b.c. h.a.b.c. 1 2 3 4 5\n",
         "c.");
    // The A rows give the general rule: "c." and the owner itself may sign, the unrelated "d." and
    // the deeper "x.a.b.c." may not. DS belongs to the parent side, so its own owner is refused.
    // NS and SOA belong to the zone's apex, so even a name above the owner is refused.
    struct {
        dns_rdatatype_t type;
        const char *signer;
        omu_result_t expect;
    } cases[] = {
        {dns_rdatatype_a, "c.", OMU_R_SUCCESS},
        {dns_rdatatype_a, "a.b.c.", OMU_R_SUCCESS},
        {dns_rdatatype_a, "d.", DNS_R_SIGINVALID},
        {dns_rdatatype_a, "x.a.b.c.", DNS_R_SIGINVALID},
        {dns_rdatatype_ds, "c.", OMU_R_SUCCESS},
        {dns_rdatatype_ds, "a.b.c.", DNS_R_SIGINVALID},
        {dns_rdatatype_ns, "a.b.c.", OMU_R_SUCCESS},
        {dns_rdatatype_ns, "c.", DNS_R_SIGINVALID},
        {dns_rdatatype_soa, "a.b.c.", OMU_R_SUCCESS},
        {dns_rdatatype_soa, "b.c.", DNS_R_SIGINVALID},
    };
    for (auto &c : cases) {
        dst_key_t *k = zonekey(c.signer);
        RRset *s = z.find(name("a.b.c."), c.type);
        ASSERT_NE(s, nullptr);
        bytes sig;
        // Signing succeeds in every row, including those that verification refuses. The signer's
        // position is enforced when verifying, not when signing, so callers of the signer have to
        // choose the right key themselves.
        ASSERT_EQ(sign(*s, k, T2000, T2030, &sig), OMU_R_SUCCESS);
        EXPECT_EQ(verify(*s, k, sig), c.expect) << c.type << " by " << c.signer;
    }
    // The covered type must be the set's.
    dst_key_t *k = zonekey("c.");
    bytes sig;
    ASSERT_EQ(sign(*z.find(name("a.b.c."), dns_rdatatype_a), k, T2000, T2030, &sig), OMU_R_SUCCESS);
    // Byte 1 is the low byte of the type covered; this turns A (1) into NS (2), so the field now
    // names the type of the set it is tried on.
    sig[1] = dns_rdatatype_ns;
    EXPECT_EQ(verify(*z.find(name("a.b.c."), dns_rdatatype_ns), k, sig), DNS_R_SIGINVALID);
}

// A set synthesised from a wildcard: the RRSIG's labels field is below the
// owner's label count; one above it is refused (RFC 4035 section 5.3.1).
TEST_F(Dnssec, Wildcard) {
    dst_key_t *k = zonekey("c.");
    Zone z;
    load(&z, "*.c. 300 IN MX 10 mail.c.\n", "c.");
    RRset &s = z.sets[0];
    bytes sig;
    ASSERT_EQ(sign(s, k, T2000, T2030, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig[3], 1);

    dns_fixedname_t wf;
    dns_name_t *wild = dns_fixedname_initname(&wf);
    // The owner x.y.c. has three labels and the field says 1. The digest therefore uses "*."
    // followed by the last label, which is *.c., the name that was signed. That name is also what
    // comes back through `wild`.
    EXPECT_EQ(verify(s, k, sig, true, name("x.y.c."), wild), DNS_R_FROMWILDCARD);
    EXPECT_EQ(nametext(wild), "*.c");
    // The output name is optional: with null the wildcard match is still reported through the
    // result code.
    EXPECT_EQ(verify(s, k, sig, true, name("X.c."), nullptr), DNS_R_FROMWILDCARD);
    EXPECT_EQ(verify(s, k, sig, true, name("x.y.d."), nullptr), DNS_R_SIGINVALID)
        << "signer c. is not above x.y.d.";
    {
        Bound b(s);
        dns_rdata_t rd;
        dns_rdata_init(&rd);
        omu_region_t r{sig.data(), static_cast<unsigned int>(sig.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_rrsig, &r);
        // dns_dnssec_verify has no output for the wildcard name and reports the same match as
        // plain success. Code that must prove that no closer name exists needs dns_dnssec_verify2
        // to learn that a wildcard was used.
        EXPECT_EQ(dns_dnssec_verify(name("x.y.c."), &b.set, k, OMU_TRUE, mctx_, &rd),
                  OMU_R_SUCCESS);
    }

    // Over the ordinary owner x.y.c. (3 labels): a labels field of 4 would
    // be read as the full owner by a lenient checker; it is refused.
    Zone z2;
    load(&z2, "x.y.c. 300 IN MX 10 mail.c.\n", "c.");
    ASSERT_EQ(sign(z2.sets[0], k, T2000, T2030, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig[3], 3);
    EXPECT_EQ(verify(z2.sets[0], k, sig), OMU_R_SUCCESS);
    // All three values exceed the owner's three labels, and no owner name could be rebuilt from
    // them.
    for (unsigned char labels : {4, 5, 255}) {
        bytes more = sig;
        more[3] = labels;
        EXPECT_EQ(verify(z2.sets[0], k, more), DNS_R_SIGINVALID) << int(labels);
    }
    bytes fewer = sig;
    // A field of 2 is a legal value for a three-label owner, so this record gets past the range
    // check and fails on the digest instead.
    fewer[3] = 2;
    EXPECT_EQ(verify(z2.sets[0], k, fewer), DNS_R_SIGINVALID)
        << "digest over *.y.c. does not match a signature over x.y.c.";
}

// Only zone keys sign and verify data.
TEST_F(Dnssec, KeyMustBeZoneKey) {
    Zone z;
    load(&z, "a.example. 300 IN A 192.0.2.1\n", "example.");
    dst_key_t *good = zonekey("example.");
    bytes sig;
    ASSERT_EQ(sign(z.sets[0], good, T2000, T2030, &sig), OMU_R_SUCCESS);
    // Two of these values, 0x8100 and 0x0300, do contain the zone key bit 0x0100. Testing that bit
    // alone would therefore accept keys that have to be refused.
    for (unsigned int flags : {0x0200u, 0x0000u, 0x8100u, 0x0300u}) {
        dst_key_t *k = zonekey("example.", DST_ALG_RSASHA256, 512, flags);
        bytes other;
        EXPECT_EQ(sign(z.sets[0], k, T2000, T2030, &other), DNS_R_KEYUNAUTHORIZED) << flags;
        // The signature carries the good key's tag, yet the answer concerns the key's own standing
        // and is not a mere signature mismatch.
        bytes withtag = sig;
        EXPECT_EQ(verify(z.sets[0], k, withtag), DNS_R_KEYUNAUTHORIZED) << flags;
    }
    // A public key cannot sign.
    dst_key_t *pub = nullptr;
    // Rebuilt from the good key's public data, so what it lacks against `good` is the private
    // part.
    ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(good), &pub), OMU_R_SUCCESS);
    EXPECT_EQ(sign(z.sets[0], pub, T2000, T2030, &sig), DST_R_NOTPRIVATEKEY);
}

TEST_F(Dnssec, AlgorithmsRoundTrip) {
    Zone z;
    load(&z,
         "x.example. 300 IN TXT \"one\" \"two\"\n"
         "x.example. 300 IN TXT \"three\"\n",
         "example.");
    struct {
        // Signatures are checked by verifying and not by comparing bytes, because DSA uses a fresh
        // random value for each signature and gives different bytes every time.
        unsigned int alg, bits;
    } algs[] = {{DST_ALG_RSASHA1, 1024},   {DST_ALG_NSEC3RSASHA1, 1024}, {DST_ALG_RSASHA256, 1024},
                {DST_ALG_RSASHA512, 1024}, {DST_ALG_RSAMD5, 1024},       {DST_ALG_DSA, 512},
                {DST_ALG_NSEC3DSA, 512}};
    for (auto &a : algs) {
        dst_key_t *k = zonekey("example.", a.alg, a.bits);
        ASSERT_NE(k, nullptr) << a.alg;
        bytes sig;
        ASSERT_EQ(sign(z.sets[0], k, T2000, T2030, &sig), OMU_R_SUCCESS) << a.alg;
        unsigned int siglen = 0;
        ASSERT_EQ(dst_key_sigsize(k, &siglen), OMU_R_SUCCESS);
        // The fixed fields take 18 bytes and the signer "example." takes 9 in wire form (1 + 7 +
        // 1). For a 1024-bit RSA key the signature adds 128, which makes 155 in total.
        EXPECT_EQ(sig.size(), 18u + 9u + siglen) << a.alg;
        EXPECT_EQ(sig[2], a.alg);
        EXPECT_EQ(verify(z.sets[0], k, sig), OMU_R_SUCCESS) << a.alg;
        // The last byte belongs to the signature proper, so the header stays intact and the
        // refusal has to come from the cryptographic check.
        sig.back() ^= 1;
        EXPECT_EQ(verify(z.sets[0], k, sig), DNS_R_SIGINVALID) << a.alg;
    }
}

// A DNSKEY set signed by one of its keys signs itself; a signature by a
// key outside the set, or with another tag, does not count.
TEST_F(Dnssec, SelfSigns) {
    // 257 is the zone key flag 256 plus the secure entry point bit 1. The second key has the same
    // owner name and algorithm, so a signature by it differs in the key and not in the signer's
    // name.
    dst_key_t *ksk = zonekey("example.", DST_ALG_RSASHA256, 512, 257);
    dst_key_t *other = zonekey("example.");
    Zone z;
    bytes kd(4096);
    omu_buffer_t b;
    omu_buffer_init(&b, kd.data(), kd.size());
    ASSERT_EQ(dst_key_todns(ksk, &b), OMU_R_SUCCESS);
    kd.resize(omu_buffer_usedlength(&b));
    // The first four bytes of the key record are flags (2), protocol (1) and algorithm (1). They
    // are written out as "257 3 8", and the base64 text covers just the key material after them.
    load(&z, "example. 300 IN DNSKEY 257 3 8 " + base64(bytes(kd.begin() + 4, kd.end())) + "\n",
         "example.");
    RRset &keys = z.sets[0];
    // Makes sure that the zone text gave back exactly the key that signs below; otherwise the
    // negative results would prove nothing.
    ASSERT_EQ(keys.data[0], kd);

    // Wraps the given signatures in an RRSIG set that covers DNSKEY and asks whether the set's
    // first key made one of them. An empty list is allowed and answers false.
    auto selfsigns = [&](const std::vector<bytes> &sigs) {
        RRset sigset;
        dns_fixedname_init(sigset.owner.get());
        EXPECT_EQ(dns_name_copy(keys.name(), sigset.name(), nullptr), OMU_R_SUCCESS);
        sigset.type = dns_rdatatype_rrsig;
        sigset.covers = dns_rdatatype_dnskey;
        sigset.ttl = 300;
        sigset.data = sigs;
        Bound kb(keys), sb(sigset);
        return dns_dnssec_selfsigns(&kb.rd[0], keys.name(), &kb.set, &sb.set, OMU_TRUE, mctx_);
    };
    bytes bysk, byother;
    ASSERT_EQ(sign(keys, ksk, T2000, T2030, &bysk), OMU_R_SUCCESS);
    ASSERT_EQ(sign(keys, other, T2000, T2030, &byother), OMU_R_SUCCESS);
    EXPECT_TRUE(selfsigns({bysk}));
    // One matching signature is enough, wherever it stands in the set.
    EXPECT_TRUE(selfsigns({byother, bysk}));
    EXPECT_FALSE(selfsigns({byother}));
    EXPECT_FALSE(selfsigns({}));
    bytes badtag = bysk;
    // Byte 17 is the low byte of the key tag. With it changed, the record no longer points to the
    // key, although the signature bytes are untouched.
    badtag[17] ^= 1;
    EXPECT_FALSE(selfsigns({badtag}));
    bytes badsig = bysk;
    badsig.back() ^= 1;
    EXPECT_FALSE(selfsigns({badsig}));
}

// The zone keys of an apex: private keys from the key directory when they
// are there and active, public keys otherwise; revoked keys found under
// their pre-revocation tag; keys that are not zone keys skipped.
TEST_F(Dnssec, FindZoneKeys) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    // Every key is published in the past. An active one also has a past activation time, while an
    // inactive one has no activation time and went out of use 10 seconds ago.
    auto timed = [&](dst_key_t *k, bool active) {
        dst_key_settime(k, DST_TIME_PUBLISH, now - 1000);
        if (active)
            dst_key_settime(k, DST_TIME_ACTIVATE, now - 1000);
        else
            dst_key_settime(k, DST_TIME_INACTIVE, now - 10);
        return k;
    };
    // Each key stands for one outcome: usable, published without a file, revoked, inactive, not a
    // zone key, and one with another owner. The last gets files but no DNSKEY record, so files in
    // the directory alone must not bring a key into the result.
    dst_key_t *signing = timed(zonekey("example."), true);
    dst_key_t *nofile = timed(zonekey("example."), true);
    dst_key_t *revoked = timed(zonekey("example."), true);
    dst_key_t *inactive = timed(zonekey("example."), false);
    dst_key_t *host = timed(zonekey("example.", DST_ALG_RSASHA256, 512, 0x0200), true);
    dst_key_t *other = timed(zonekey("other.example."), true);
    // `nofile` is left out on purpose: its DNSKEY record will be the only trace of it.
    for (dst_key_t *k : {signing, revoked, inactive, host, other})
        ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir_.c_str()),
                  OMU_R_SUCCESS);
    // The order matters. The files were written under the old tag, and setting the revoke flag
    // afterwards changes the tag, because the flags are part of the data it is computed from. The
    // lookup then has to find a file whose name no longer matches the published key.
    dns_keytag_t before = dst_key_id(revoked);
    ASSERT_EQ(dst_key_setflags(revoked, 256 | DST_KEYFLAG_REVOKE), OMU_R_SUCCESS);
    ASSERT_NE(dst_key_id(revoked), before);

    auto dnskey = [&](dst_key_t *k) {
        bytes d(2048);
        omu_buffer_t b;
        omu_buffer_init(&b, d.data(), d.size());
        EXPECT_EQ(dst_key_todns(k, &b), OMU_R_SUCCESS);
        d.resize(omu_buffer_usedlength(&b));
        return d;
    };
    dns_db_t *db = nullptr;
    ASSERT_EQ(
        dns_rbtdb_create(mctx_, name("example."), dns_dbtype_zone, 1, 0, nullptr, nullptr, &db),
        OMU_R_SUCCESS);
    // Each call opens a new database version, adds one set and commits it. The node is created if
    // it is missing and is released before the version closes, so later lookups in the current
    // version see the data.
    auto store = [&](const char *owner, dns_rdatatype_t type, std::vector<bytes> data) {
        RRset s;
        dns_fixedname_init(s.owner.get());
        EXPECT_EQ(dns_name_copy(name(owner), s.name(), nullptr), OMU_R_SUCCESS);
        s.type = type;
        s.ttl = 300;
        s.data = data;
        Bound b(s);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(db, name(owner), OMU_TRUE, &node), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &b.set, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(db, &node);
        dns_db_closeversion(db, &ver, OMU_TRUE);
    };
    store("example.", dns_rdatatype_dnskey,
          {dnskey(signing), dnskey(nofile), dnskey(revoked), dnskey(inactive), dnskey(host)});
    store("www.example.", dns_rdatatype_a, {{192, 0, 2, 1}});
    store("sub.example.", dns_rdatatype_dnskey, {dnskey(host)});

    auto find = [&](const char *owner, unsigned int maxkeys, std::vector<dst_key_t *> *found) {
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_findnode(db, name(owner), OMU_FALSE, &node), OMU_R_SUCCESS);
        dst_key_t *keys[DNS_MAXZONEKEYS] = {};
        // Starting from 99 makes the later check meaningful: a count of 0 after a failure shows
        // that the call itself set it.
        unsigned int n = 99;
        omu_result_t r = dns_dnssec_findzonekeys2(db, ver, node, name(owner), dir_.c_str(), mctx_,
                                                  maxkeys, keys, &n);
        // The returned keys belong to the caller, so every one is handed to keep, also when a test
        // just counts them.
        for (unsigned int i = 0; i < n; i++) found->push_back(keep(keys[i]));
        if (r != OMU_R_SUCCESS) {
            EXPECT_EQ(n, 0u);
        }
        dns_db_detachnode(db, &node);
        // The version was opened for reading, so it is closed without a commit.
        dns_db_closeversion(db, &ver, OMU_FALSE);
        return r;
    };
    std::vector<dst_key_t *> found;
    ASSERT_EQ(find("example.", DNS_MAXZONEKEYS, &found), OMU_R_SUCCESS);
    ASSERT_EQ(found.size(), 4u) << "the host key is no zone key";
    // Looks keys up by tag because the order in which they are returned is not something the test
    // relies on.
    auto by = [&](dns_keytag_t tag) -> dst_key_t * {
        for (dst_key_t *k : found)
            if (dst_key_id(k) == tag) return k;
        return nullptr;
    };
    ASSERT_NE(by(dst_key_id(signing)), nullptr);
    EXPECT_TRUE(dst_key_isprivate(by(dst_key_id(signing))));
    ASSERT_NE(by(dst_key_id(nofile)), nullptr);
    EXPECT_FALSE(dst_key_isprivate(by(dst_key_id(nofile)))) << "published, cannot sign";
    ASSERT_NE(by(dst_key_id(inactive)), nullptr);
    EXPECT_FALSE(dst_key_isprivate(by(dst_key_id(inactive)))) << "not active: public only";
    // Searched by the tag after revocation, the one the DNSKEY record in the database has. The
    // private part can only have come from the file stored under the earlier tag.
    dst_key_t *rk = by(dst_key_id(revoked));
    ASSERT_NE(rk, nullptr) << "found under its pre-revocation file";
    EXPECT_TRUE(dst_key_isprivate(rk));
    EXPECT_NE(dst_key_flags(rk) & DST_KEYFLAG_REVOKE, 0u);

    std::vector<dst_key_t *> one;
    // Reaching the limit is not an error: the search stops with as many keys as were asked for and
    // still reports success.
    EXPECT_EQ(find("example.", 1, &one), OMU_R_SUCCESS);
    EXPECT_EQ(one.size(), 1u);

    std::vector<dst_key_t *> none;
    EXPECT_EQ(find("sub.example.", DNS_MAXZONEKEYS, &none), OMU_R_NOTFOUND);
    EXPECT_TRUE(none.empty());
    {
        // Asks the database directly which code it gives for a missing DNSKEY set, so the test
        // does not have to fix that code itself and can demand that the key search passes it on.
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(db, name("www.example."), OMU_FALSE, &node), OMU_R_SUCCESS);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t dbresult =
            dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rds, nullptr);
        dns_db_detachnode(db, &node);
        dns_db_closeversion(db, &ver, OMU_FALSE);
        EXPECT_NE(dbresult, OMU_R_SUCCESS);
        EXPECT_EQ(find("www.example.", DNS_MAXZONEKEYS, &none), dbresult)
            << "the database's answer, unchanged";
    }
    // Comes last, after the nodes and versions taken from the database have been given back.
    dns_db_detach(&db);
}

// RFC 4035 appendix A's example zone (records as there; the signatures are
// made by ldns-signzone with a fresh key at the appendix's times, the
// appendix's own signature bytes not being reproduced here).
const char appendix_a[] =
    "$ORIGIN example.\n"
    "$TTL 3600\n"
    "@ IN SOA ns1 bugs.x.w 1081539377 3600 300 3600000 3600\n"
    "@ NS ns1\n"
    "@ NS ns2\n"
    "@ MX 1 xx\n"
    "a NS ns1.a\n"
    "a NS ns2.a\n"
    "a DS 57855 5 1 B6DCD485719ADCA18E5F3D48A2331627FDD3636B\n"
    "ns1.a A 192.0.2.5\n"
    "ns2.a A 192.0.2.6\n"
    "ai A 192.0.2.9\n"
    "ai HINFO \"KLH-10\" \"ITS\"\n"
    "ai AAAA 2001:db8::f00:baa9\n"
    "b NS ns1.b\n"
    "b NS ns2.b\n"
    "ns1.b A 192.0.2.7\n"
    "ns2.b A 192.0.2.8\n"
    "ns1 A 192.0.2.1\n"
    "ns2 A 192.0.2.2\n"
    "*.w MX 1 ai\n"
    "x.w MX 1 xx\n"
    "x.y.w MX 1 xx\n"
    "xx A 192.0.2.10\n"
    "xx HINFO \"KLH-10\" \"TOPS-20\"\n"
    "xx AAAA 2001:db8::f00:baaa\n";

// Adds ldns's command line tools as a second, independent signer. ldnskey makes a key pair in the
// scratch directory and returns its base name, which then serves both to read the key here and to
// name it to ldnssign.
class DnssecPeer : public Dnssec {
   protected:
    void SetUp() override {
        Dnssec::SetUp();
        // Skipping inside SetUp keeps the test body from running, so the tests need no check of
        // their own.
        if (!have("ldns-keygen") || !have("ldns-signzone")) GTEST_SKIP() << "ldns tools absent";
    }

    // An ldns-keygen key in the scratch directory, and its file base name.
    std::string ldnskey(const char *alg, int bits, const char *owner, bool ksk = false) {
        // Runs inside the scratch directory because the tool writes its key files to the current
        // one. With -k it makes a key signing key.
        std::string cmd = "cd '" + dir_ + "' && ldns-keygen " + (ksk ? "-k " : "") + "-a " + alg +
                          " -b " + std::to_string(bits) + " " + owner;
        FILE *p = popen(cmd.c_str(), "r");
        char line[256] = "";
        // The tool prints the base name of the files as its first line. If it cannot be started or
        // prints nothing, the line stays empty and so does the returned name.
        if (p == nullptr || fgets(line, sizeof(line), p) == nullptr) line[0] = 0;
        if (p != nullptr) pclose(p);
        std::string base(line);
        while (!base.empty() && (base.back() == '\n' || base.back() == '\r')) base.pop_back();
        return base;
    }

    // Signs zone text with ldns-signzone at fixed times; loads the output.
    void ldnssign(Zone *z, const std::string &text, const std::vector<std::string> &keys,
                  const char *origin) {
        std::string in = dir_ + "/in.zone", out = dir_ + "/out.zone";
        writefile(in, text.data(), text.size());
        std::string cmd = "cd '" + dir_ + "' && ldns-signzone -o " + origin +
                          " -i 20040409183619 -e 20040509183619 -f out.zone in.zone";
        // Keys are given by base name without a directory, which works because the command first
        // changes to the directory that holds them.
        for (auto &k : keys) cmd += " " + k;
        ASSERT_EQ(run(cmd), 0) << cmd;
        ASSERT_EQ(z->load(out, name(origin), mctx_), OMU_R_SUCCESS);
    }
};

// These have to name the same instants as the -i and -e arguments in ldnssign. Both times are part
// of the signed data, so one second of difference would change every signature. They lie 2592000
// seconds, or 30 days, apart.
constexpr uint32_t INCEPTION = 1081535779;   // 20040409183619
constexpr uint32_t EXPIRATION = 1084127779;  // 20040509183619

// For each algorithm: every RRSIG ldns-signzone made verifies here, and
// ours over the same set with the same key and times is the same bytes.
TEST_F(DnssecPeer, SameRrsigsAsLdnsSignzone) {
    // All three are RSA algorithms with PKCS #1 v1.5 padding, which is deterministic. That is what
    // allows a comparison of bytes with another implementation.
    struct {
        const char *name;
        unsigned int alg;
        int bits;
    } algs[] = {{"RSASHA256", 8, 2048}, {"RSASHA512", 10, 1024}, {"RSASHA1", 5, 1024}};
    for (auto &a : algs) {
        std::string base = ldnskey(a.name, a.bits, "example");
        ASSERT_FALSE(base.empty()) << a.name;
        dst_key_t *k = nullptr;
        ASSERT_EQ(readpair(base, &k), OMU_R_SUCCESS) << base;
        Zone z;
        ldnssign(&z, appendix_a, {base}, "example.");
        unsigned int compared = 0;
        for (RRset &sigs : z.sets) {
            if (sigs.type != dns_rdatatype_rrsig) continue;
            RRset *covered = z.find(sigs.name(), sigs.covers);
            ASSERT_NE(covered, nullptr) << sigs.text();
            // A single key signed the zone, so each set has exactly one signature and data[0] is
            // the whole story.
            ASSERT_EQ(sigs.data.size(), 1u);
            const bytes &theirs = sigs.data[0];
            ASSERT_EQ(theirs[2], a.alg);
            ASSERT_EQ(verify(*covered, k, theirs),
                      dns_name_iswildcard(covered->name()) ? DNS_R_FROMWILDCARD : OMU_R_SUCCESS)
                << covered->text();
            bytes ours;
            ASSERT_EQ(sign(*covered, k, INCEPTION, EXPIRATION, &ours), OMU_R_SUCCESS);
            EXPECT_EQ(ours, theirs) << a.name << " " << covered->text();
            compared++;
        }
        // A lower bound keeps the loop from passing by finding nothing to compare.
        EXPECT_GE(compared, 15u) << a.name;
        // The wildcard's signature explains a synthesised answer.
        RRset *wmx = z.find(name("*.w.example."), dns_rdatatype_mx);
        RRset *wsig = z.find(name("*.w.example."), dns_rdatatype_rrsig, dns_rdatatype_mx);
        ASSERT_TRUE(wmx != nullptr && wsig != nullptr);
        dns_fixedname_t wf;
        dns_name_t *wild = dns_fixedname_initname(&wf);
        // The signature's labels field is 2, for w.example., and the queried name has four labels.
        // The digest name is therefore rebuilt as *.w.example. although a.z.w.example. is not in
        // the zone.
        EXPECT_EQ(verify(*wmx, k, wsig->data[0], true, name("a.z.w.example."), wild),
                  DNS_R_FROMWILDCARD);
        EXPECT_EQ(nametext(wild), "*.w.example");
    }
}

// Every RRSIG of the signed appendix A zone verifies (ignoring time), the
// wildcard ones report it; one byte changed anywhere in a set's records or
// in its signature fails.
TEST_F(DnssecPeer, AppendixAZoneVerifiesAndEveryByteCounts) {
    std::string zsk = ldnskey("RSASHA256", 1024, "example");
    std::string ksk = ldnskey("RSASHA256", 1024, "example", true);
    dst_key_t *kz = nullptr, *kk = nullptr;
    ASSERT_EQ(readpair(zsk, &kz), OMU_R_SUCCESS);
    ASSERT_EQ(readpair(ksk, &kk), OMU_R_SUCCESS);
    Zone z;
    ldnssign(&z, appendix_a, {zsk, ksk}, "example.");

    unsigned int verified = 0, wild = 0, flips = 0;
    for (RRset &sigs : z.sets) {
        if (sigs.type != dns_rdatatype_rrsig) continue;
        RRset *covered = z.find(sigs.name(), sigs.covers);
        ASSERT_NE(covered, nullptr);
        for (const bytes &sig : sigs.data) {
            // The tag is stored big-endian: bytes 0x23 and 0x49, for example, give 9033. It
            // decides which of the two keys the signature is tried with.
            dns_keytag_t tag = static_cast<dns_keytag_t>((sig[16] << 8) | sig[17]);
            dst_key_t *k = tag == dst_key_id(kz) ? kz : tag == dst_key_id(kk) ? kk : nullptr;
            ASSERT_NE(k, nullptr) << "tag " << tag;
            omu_result_t r = verify(*covered, k, sig);
            bool iswild = dns_name_iswildcard(covered->name());
            EXPECT_EQ(r, iswild ? DNS_R_FROMWILDCARD : OMU_R_SUCCESS) << covered->text();
            verified++;
            if (iswild) wild++;

            // Every byte of the signature record.
            for (size_t i = 0; i < sig.size(); i++) {
                bytes bad = sig;
                // Flipping the lowest bit cannot merely change the case of a letter, which differs
                // in bit 0x20. That matters because names are lower-cased for the digest, and a
                // change of case alone could go unnoticed and still verify.
                bad[i] ^= 0x01;
                // A flip that leaves no well-formed record, such as one in a length byte of the
                // signer's name, is passed over and not counted. What is left are records that
                // parse and have to fail on their content.
                if (!wellformed(1, dns_rdatatype_rrsig, bad)) continue;
                omu_result_t br = verify(*covered, k, bad);
                // Both codes mean that the signature held, so ruling out plain success alone would
                // let a wildcard set slip through.
                EXPECT_TRUE(br != OMU_R_SUCCESS && br != DNS_R_FROMWILDCARD)
                    << covered->text() << " signature byte " << i;
                flips++;
            }
            // Every byte of every record of the set.
            for (size_t j = 0; j < covered->data.size(); j++) {
                for (size_t i = 0; i < covered->data[j].size(); i++) {
                    // A fresh copy for every flip means that exactly one byte differs from the
                    // signed set, and `covered` itself stays intact for the next round.
                    std::vector<bytes> data = covered->data;
                    data[j][i] ^= 0x01;
                    if (!wellformed(1, covered->type, data[j])) continue;
                    omu_result_t br = verify(*covered, k, sig, true, nullptr, nullptr, &data);
                    EXPECT_TRUE(br != OMU_R_SUCCESS && br != DNS_R_FROMWILDCARD)
                        << covered->text() << " record " << j << " byte " << i;
                    flips++;
                }
            }
        }
    }
    EXPECT_GE(verified, 20u);
    EXPECT_EQ(wild, 2u) << "MX and NSEC of *.w.example.";
    // Guards against most flips being passed over as malformed, which would leave the loops with
    // little tested.
    EXPECT_GT(flips, 2000u);
}

// Driver of the dnspython system test (tests/system/test_dnssec_dnspython.py),
// skipped unless TARN_DNSSEC_ZONE names a zone file. Verifies every RRSIG of
// the zone with the matching DNSKEY of the apex and writes one line
// "owner type tag result" per signature to TARN_DNSSEC_OUT; with
// TARN_DNSSEC_KEY (a key file pair) it also signs every other set, valid
// from TARN_DNSSEC_INCEPTION to TARN_DNSSEC_EXPIRATION, and writes the
// RRSIG records as zone text to TARN_DNSSEC_SIGNED.
TEST_F(Dnssec, PeerDriver) {
    const char *zonefile = getenv("TARN_DNSSEC_ZONE");
    const char *origin = getenv("TARN_DNSSEC_ORIGIN");
    const char *outfile = getenv("TARN_DNSSEC_OUT");
    if (zonefile == nullptr || origin == nullptr || outfile == nullptr)
        GTEST_SKIP() << "run by the system test";
    Zone z;
    ASSERT_EQ(z.load(zonefile, name(origin), mctx_), OMU_R_SUCCESS);
    dns_name_t *apex = name(origin);
    std::vector<dst_key_t *> dnskeys;
    // A zone without a DNSKEY set at its apex is accepted: the key list stays empty and every
    // signature is then reported with the default result.
    if (RRset *ks = z.find(apex, dns_rdatatype_dnskey)) {
        for (bytes &kd : ks->data) {
            dns_rdata_t rd;
            dns_rdata_init(&rd);
            omu_region_t r{kd.data(), static_cast<unsigned int>(kd.size())};
            dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
            dst_key_t *k = nullptr;
            // A record that cannot be turned into a key is left out instead of failing the run.
            // Signatures that need it show up in the output as having no key.
            if (dns_dnssec_keyfromrdata(apex, &rd, mctx_, &k) == OMU_R_SUCCESS)
                dnskeys.push_back(keep(k));
        }
    }
    FILE *out = fopen(outfile, "w");
    ASSERT_NE(out, nullptr);
    for (RRset &sigs : z.sets) {
        if (sigs.type != dns_rdatatype_rrsig) continue;
        RRset *covered = z.find(sigs.name(), sigs.covers);
        for (bytes &sig : sigs.data) {
            dns_keytag_t tag = static_cast<dns_keytag_t>((sig[16] << 8) | sig[17]);
            // This result stands when no key matches both tag and algorithm, or when the covered
            // set is not in the zone. Every signature thus gets its line, and the system test can
            // compare the complete list.
            omu_result_t r = DST_R_NULLKEY;
            for (dst_key_t *k : dnskeys)
                if (dst_key_id(k) == tag && dst_key_alg(k) == sig[2] && covered != nullptr)
                    r = verify(*covered, k, sig);
            fprintf(out, "%s %u %u %s\n", nametext(sigs.name()).c_str(), sigs.covers, tag,
                    omu_result_totext(r));
        }
    }
    fclose(out);

    const char *keyfile = getenv("TARN_DNSSEC_KEY");
    const char *signedfile = getenv("TARN_DNSSEC_SIGNED");
    // The signing half is optional. Without both variables the test ends here as passed, with the
    // verification results already written and closed.
    if (keyfile == nullptr || signedfile == nullptr) return;
    dst_key_t *k = nullptr;
    ASSERT_EQ(
        dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx_, &k),
        OMU_R_SUCCESS);
    keep(k);
    // Both times are read as decimal seconds since 1970, not in the YYYYMMDDHHMMSS form of zone
    // files. They have to be set whenever the key and the output file are.
    uint32_t inception =
        static_cast<uint32_t>(strtoul(getenv("TARN_DNSSEC_INCEPTION"), nullptr, 10));
    uint32_t expiration =
        static_cast<uint32_t>(strtoul(getenv("TARN_DNSSEC_EXPIRATION"), nullptr, 10));
    FILE *sf = fopen(signedfile, "w");
    ASSERT_NE(sf, nullptr);
    for (RRset &s : z.sets) {
        // Existing signatures are passed over, since RRSIG sets are not signed themselves.
        if (s.type == dns_rdatatype_rrsig) continue;
        bytes sig;
        ASSERT_EQ(sign(s, k, inception, expiration, &sig), OMU_R_SUCCESS) << s.text();
        dns_rdata_t rd;
        dns_rdata_init(&rd);
        omu_region_t r{sig.data(), static_cast<unsigned int>(sig.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_rrsig, &r);
        std::vector<char> text(8192);
        omu_buffer_t tb;
        // One byte is held back from the buffer because the text is written without a terminator.
        // The zero added below therefore has room even when the text fills the buffer.
        omu_buffer_init(&tb, text.data(), text.size() - 1);
        ASSERT_EQ(dns_rdata_totext(&rd, nullptr, &tb), OMU_R_SUCCESS);
        text[omu_buffer_usedlength(&tb)] = 0;
        // nametext gives names without the final dot, as in "*.c", so it is added here. Without
        // it, a reader of the zone text would take the owner as relative to its origin.
        fprintf(sf, "%s. %u IN RRSIG %s\n", nametext(s.name()).c_str(), s.ttl, text.data());
    }
    fclose(sf);
}

}  // namespace
