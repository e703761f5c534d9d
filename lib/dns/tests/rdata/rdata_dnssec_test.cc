// The DNSSEC and transaction record types (SIG, KEY, NXT, DS, RRSIG, NSEC,
// DNSKEY, NSEC3, NSEC3PARAM, TKEY, TSIG, DLV, KEYDATA) through the
// record-data entry points: text, wire and structure forms, canonical
// order, digests, the type bitmaps and the inputs each form refuses.
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sha1.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rdata_fixture.h"

namespace {

using namespace rdata_fixture;

// Pushes tables of records through the conversions and demands the same bytes after each turn.
// RdataDnssec adds to the shared fixture a fromtext that starts with an empty error list and a
// structure round trip that checks smctx is drained afterwards. text_cases feeds the main round
// trip and later the no-space test, while bad_text and wire_cases serve one loop each. Key tags
// and the DS digest are also worked out in the tests, apart from the record-data calls, so that
// the two can disagree.
constexpr dns_rdataclass_t IN = 1, ANY = 255;

// Callback for dns_rdata_digest, with arg the std::string that gathers the hex. Regions are joined
// in the order they arrive, so a test sees what is digested and not how it was split up.
omu_result_t collect(void *arg, omu_region_t *r) {
    static_cast<std::string *>(arg)->append(tohex(r->base, r->length));
    return OMU_R_SUCCESS;
}

// RFC 4034 appendix B, written out independently of the library.
unsigned int keytag(const bytes &key) {
    // Bytes at even offsets are the high halves of 16-bit words and those at odd offsets the low
    // halves; the carry is folded in once at the end. For 01 01 03 05 the sum is 0x0101 + 0x0305 =
    // 0x0406 = 1030 with no carry. The key must include its flags, protocol and algorithm.
    // Algorithm 1 uses another rule, so this does not fit it.
    uint32_t ac = 0;
    for (size_t i = 0; i < key.size(); i++) ac += (i & 1) ? key[i] : key[i] << 8;
    ac += (ac >> 16) & 0xffff;
    return ac & 0xffff;
}

// Hides the fixture's fromtext with one that forgets earlier errors, and adds the structure round
// trip that several tests share.
class RdataDnssec : public Fixture {
   protected:
    RdataDnssec() : Fixture(64, true, CHECK_RESTORED) {}

    // Each conversion's errors alone.
    omu_result_t fromtext(dns_rdataclass_t cls, dns_rdatatype_t type, const std::string &text,
                          bytes *wire, const char *origin = nullptr) {
        // BadText demands exactly one message for a refusal, so those of an earlier conversion
        // must not linger.
        errors.clear();
        return Fixture::fromtext(cls, type, text, wire, origin);
    }

    // tostruct and back through fromstruct, with and without a context.
    void struct_roundtrip(dns_rdataclass_t cls, dns_rdatatype_t type, const bytes &wire) {
        // Raw storage for whichever structure the type calls for, since the type is known only at
        // run time; the alignment suits them all.
        alignas(std::max_align_t) unsigned char st[512];
        // Without a context the structure points into the record's bytes; with smctx it must hold
        // copies of its own. The two modes make different promises about lifetime, so both are
        // run.
        for (omu_mem_t *m : {static_cast<omu_mem_t *>(nullptr), smctx}) {
            SCOPED_TRACE(m == nullptr ? "pointing" : "copying");
            bytes copy = wire;
            dns_rdata_t rdata = make(cls, type, copy);
            ASSERT_EQ(dns_rdata_tostruct(&rdata, st, m), OMU_R_SUCCESS);
            if (m != nullptr) {
                // A copy has to take its memory from smctx; nothing in use would mean the
                // structure still leans on the record.
                EXPECT_GT(omu_mem_inuse(smctx), 0u);
                // The copy outlives the record's bytes.
                memset(copy.data(), 0xee, copy.size());
            }
            // Record data is at most 65535 bytes long, so running out of room cannot be the cause
            // of a failure here.
            unsigned char out[70000];
            omu_buffer_t target;
            omu_buffer_init(&target, out, sizeof(out));
            dns_rdata_t back = DNS_RDATA_INIT;
            // In the copying run the record's bytes are 0xee by now, so a field that still pointed
            // at them would spoil the output compared below.
            ASSERT_EQ(dns_rdata_fromstruct(&back, cls, type, st, &target), OMU_R_SUCCESS);
            EXPECT_EQ(tohex(out, target.used), tohex(wire));
            dns_rdata_freestruct(st);
            dns_rdata_freestruct(st);  // a second release does nothing
            // Holds in both modes: the pointing run must take nothing from smctx, and the copying
            // run must give everything back.
            EXPECT_EQ(omu_mem_inuse(smctx), 0u);
        }
    }
};

// ---------------------------------------------------------------------------
// Text to wire and back, then wire to structure and back.

struct TextCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    // Input as a zone file might have it: parentheses, mnemonics and any letter case are allowed.
    const char *text;
    const char *wire;  // hex
    // Need not equal text, because the writer has one form of its own. "TYPE65280 RSASHA1" comes
    // back as "TYPE65280 5", and a type list comes back in numeric order.
    const char *back;  // written in single-line style
};

// The RFC 4034 examples: the DNSKEY of section 2.3, the RRSIG of 3.3, the
// NSEC of 4.3, and the DS of 5.4 with the key it digests (key tag 60485).
#define RFC4034_DNSKEY_B64                                                                    \
    "AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8nokfzj31GajIQKY+5CptLr3buXA10hWqT" \
    "kF7H6RfoRqXQeogmMHfpftf6zMv1LyBUgia7za6ZEzOJBOztyvhjL742iU/TpPSEDhm2SNKLijfUppn1UaNvv4w=="
// The whole record data, starting with the flags, protocol and algorithm that the row's text gives
// as 256 3 5. The signature macro further down holds only the signature.
#define RFC4034_DNSKEY_HEX                                                                   \
    "010003050103d22a6ca77f35b893206fd35e4c506d8378843709b97e041647e1bff43d8d64c649af1e3719" \
    "73c9e891fce3df519a8c840a63ee42a6d2ebddbb97035d215aa4e417b1fa45fa11a9741ea2098c1dfa5fb5" \
    "feb332fd4bc8152089aef36ba644cce2413b3b72be18cbef8da253f4e93d2103866d9234a2e28df529a67d" \
    "5468dbefe3"
// The key that the DS row digests. It is kept apart from the section 2.3 key and used by the test
// of commented keys.
#define RFC4034_DSKEY_B64                                                                   \
    "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSd" \
    "jMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rl"  \
    "jwvFw=="
#define RFC4034_RRSIG_B64                                                                    \
    "oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMeDPKijVCHX3DDKdfb+v6oB9wfuh3DTJXUAf" \
    "I/M0zmO/zz8bW0Rznl8O3tGNazPwQKkRN20XPXV6nwwfoXmJQbsLNrLfkGJ5D6fwFm8nN+6pBzeDQfsS3Ap3o="
// The same signature as in the base64 macro above; the row puts the fixed fields and the signer's
// name in front of it.
#define RFC4034_RRSIG_SIGHEX                                                                 \
    "a090755ba58d1affa576f4375831b4310920e481218d18a9f164eb3d81afd3b875d3c75428631e0cf2a28d" \
    "50875f70c329d7dbfafea807dc1fba1dc34c95d401f23f334ce63bfcf3f1b5b44739e5f0eded18d6b33f04" \
    "0a911376d173d757a9f0c1fa1798941bb0b36b2df9062790fa7f0166f2737eea907378341fb12dc0a77a"

// A type bitmap is written in windows of 256 types: window number, length, bits with the highest
// first. For A MX RRSIG NSEC TYPE1234, window 0 has 6 bytes: type 1 sets 40 in byte 0, type 15
// sets 01 in byte 1, and types 46 and 47 set 02 and 01 in byte 5. TYPE1234 lies in window 4, as
// 1234 - 4 * 256 = 210; 210 = 26 * 8 + 2 sets 20 in byte 26, hence the length 1b (27).
const TextCase text_cases[] = {
    {IN, dns_rdatatype_dnskey, "256 3 5 ( " RFC4034_DNSKEY_B64 " )", RFC4034_DNSKEY_HEX,
     "256 3 5 AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8no "
     "kfzj31GajIQKY+5CptLr3buXA10hWqTkF7H6RfoRqXQeogmMHfpftf6z "
     "Mv1LyBUgia7za6ZEzOJBOztyvhjL742iU/TpPSEDhm2SNKLijfUppn1U aNvv4w=="},
    {IN, dns_rdatatype_rrsig,
     "A 5 3 86400 20030322173103 ( 20030220173103 2642 example. " RFC4034_RRSIG_B64 " )",
     "00010503000151803e7c9dd73e5510d70a52076578616d706c6500" RFC4034_RRSIG_SIGHEX,
     "A 5 3 86400 20030322173103 20030220173103 2642 example. "
     "oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMeDPKi "
     "jVCHX3DDKdfb+v6oB9wfuh3DTJXUAfI/M0zmO/zz8bW0Rznl8O3tGNaz "
     "PwQKkRN20XPXV6nwwfoXmJQbsLNrLfkGJ5D6fwFm8nN+6pBzeDQfsS3A p3o="},
    {IN, dns_rdatatype_nsec, "host.example.com. ( A MX RRSIG NSEC TYPE1234 )",
     "04686f7374076578616d706c6503636f6d00"
     "0006400100000003 041b000000000000000000000000000000000000000000000000000020",
     "host.example.com. A MX RRSIG NSEC TYPE1234"},
    {IN, dns_rdatatype_ds, "60485 5 1 ( 2BB183AF5F22588179A53B0A98631FAD1A292118 )",
     "ec4505012bb183af5f22588179a53b0a98631fad1a292118",
     "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
    // RFC 5155 appendix A: the NSEC3 of the apex and the NSEC3PARAM.
    {IN, dns_rdatatype_nsec3,
     "1 1 12 aabbccdd ( 2t7b4g4vsa5smi47k61mv5bv1a22bojr MX DNSKEY NS SOA NSEC3PARAM RRSIG )",
     "0101000c04aabbccdd14174eb2409fe28bcb4887a1836f957f0a8425e27b000722010000000290",
     "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR NS SOA MX RRSIG DNSKEY NSEC3PARAM"},
    {IN, dns_rdatatype_nsec3param, "1 0 12 aabbccdd", "0100000c04aabbccdd", "1 0 12 AABBCCDD"},
    // Further forms.
    {IN, dns_rdatatype_rrsig, "TYPE65280 RSASHA1 0 0 19700101000000 19700101000000 0 .",
     "ff000500 00000000 00000000 00000000 0000 00",
     "TYPE65280 5 0 0 19700101000000 19700101000000 0 . "},
    {IN, dns_rdatatype_sig, "0 1 0 0 20100101000000 20091231000000 65535 Key.Example. AQI=",
     "0000 01 00 00000000 4b3d3b00 4b3be980 ffff 034b6579074578616d706c6500 0102",
     "TYPE0 1 0 0 20100101000000 20091231000000 65535 Key.Example. AQI="},
    {IN, dns_rdatatype_sig, "NXT 3 2 300 20100101000000 20091231000000 1 example.",
     "001e0302 0000012c 4b3d3b00 4b3be980 0001 076578616d706c6500",
     "NXT 3 2 300 20100101000000 20091231000000 1 example. "},
    {IN, dns_rdatatype_key, "NOKEY 3 5", "c0000305", "49152 3 5"},
    {IN, dns_rdatatype_key, "0xC000 DNSSEC RSASHA1 AQI=", "c00003050102", "49152 3 5 AQI="},
    {IN, dns_rdatatype_key, "ZONE|KSK 3 PRIVATEDNS B2V4YW1wbGUAAQID",
     "010103fd076578616d706c6500010203", "257 3 253 B2V4YW1wbGUAAQID"},
    {IN, dns_rdatatype_dnskey, "257 3 5", "01010305", "257 3 5 "},
    {IN, dns_rdatatype_keydata, "20100101000000 20100102000000 20100103000000 257 3 5 AAECAw==",
     "4b3d3b00 4b3e8c80 4b3fde00 01010305 00010203",
     "20100101000000 20100102000000 20100103000000 257 3 5 AAECAw=="},
    {IN, dns_rdatatype_ds, "1 RSASHA256 3", "00010803", "1 8 3 "},
    {IN, dns_rdatatype_ds, "1 8 4 0a0B", "000108040a0b", "1 8 4 0A0B"},
    {IN, dns_rdatatype_dlv,
     "60485 5 2 ( 0000000000000000000000000000000000000000000000000000000000000001 )",
     "ec4505020000000000000000000000000000000000000000000000000000000000000001",
     "60485 5 2 00000000000000000000000000000000000000000000000000000000 00000001"},
    // RFC 2535 section 5.4's example.
    {IN, dns_rdatatype_nxt, "medium.foo.tld. A MX SIG NXT",
     "066d656469756d03666f6f03746c6400 40010082", "medium.foo.tld. A MX SIG NXT"},
    {IN, dns_rdatatype_nxt, "next.example. A MX NXT", "046e657874076578616d706c6500 40010002",
     "next.example. A MX NXT"},
    {IN, dns_rdatatype_nxt, "x. 8", "017800 0080", "x. MG"},
    {IN, dns_rdatatype_nxt, "x.", "017800", "x."},
    {IN, dns_rdatatype_nxt, "x. 31 A", "017800 40000001", "x. A 31"},
    {IN, dns_rdatatype_nsec, "x. NS A NS ANY TYPE65535",
     "017800 0020 60000000000000000000000000000000000000000000000000000000000000 01 "
     "ff20 00000000000000000000000000000000000000000000000000000000000000 01",
     "x. A NS ANY TYPE65535"},
    {IN, dns_rdatatype_nsec3, "1 0 0 - -", "010000000000", "1 0 0 - -"},
    {IN, dns_rdatatype_nsec3, "2 255 65535 - 00 A", "02ffffff00 01 00 000140",
     "2 255 65535 - 00 A"},
    {IN, dns_rdatatype_nsec3, "1 0 0 - 0G======", "010000000001 04", "1 0 0 - 0G"},
    {IN, dns_rdatatype_nsec3param, "1 0 10 -", "0100000a00", "1 0 10 -"},
    {IN, dns_rdatatype_tkey, "gss-tsig. 1700000000 1700003600 3 NOERROR 4 AAECAw== 0",
     "086773732d7473696700 6553f100 6553ff10 0003 0000 0004 00010203 0000",
     "gss-tsig. 1700000000 1700003600 3 NOERROR 4 AAECAw== 0"},
    {IN, dns_rdatatype_tkey, "gss-tsig. 0 0 65535 badsig 0 0",
     "086773732d7473696700 00000000 00000000 ffff 0010 0000 0000",
     "gss-tsig. 0 0 65535 BADSIG 0  0"},
    {IN, dns_rdatatype_tkey, "x. 1 2 3 23 0 2 AQI=",
     "017800 00000001 00000002 0003 0017 0000 0002 0102", "x. 1 2 3 23 0  2 AQI="},
    {ANY, dns_rdatatype_tsig, "hmac-sha256. 281474976710655 300 4 AAECAw== 4660 BADTIME 6 AAECAwQF",
     "0b686d61632d73686132353600 ffffffffffff 012c 0004 00010203 1234 0012 0006 000102030405",
     "hmac-sha256. 281474976710655 300 4 AAECAw== 4660 BADTIME 6 AAECAwQF"},
    {ANY, dns_rdatatype_tsig, "hmac-md5.sig-alg.reg.int. 853804800 300 0 1 16 0",
     "08686d61632d6d6435 077369672d616c67 03726567 03696e74 00 0000 32e40700 012c 0000 0001 "
     "0010 0000",
     "hmac-md5.sig-alg.reg.int. 853804800 300 0  1 BADSIG 0 "},
};

// Goes from text to wire, to the writer's text, back to wire, through the wire reader and last
// through the structure. The wire from the first step is the yardstick for the later ones, so it
// is checked against the table first.
TEST_F(RdataDnssec, TextToWireToTextAndStructure) {
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        // An ASSERT, because the later steps all need wire; the reader's last message is added to
        // tell why a row failed.
        ASSERT_EQ(fromtext(c.cls, c.type, c.text, &wire), OMU_R_SUCCESS)
            << (errors.empty() ? "" : errors.back());
        // The table's hex has blanks between fields; passing it through unhex and tohex gives both
        // sides the same spelling.
        EXPECT_EQ(tohex(wire), tohex(unhex(c.wire)));
        EXPECT_EQ(totext(c.cls, c.type, wire), c.back);
        bytes again;
        // c.back often differs from c.text, so it is read in its own right. It has to give the
        // same bytes, or a zone written out would change when loaded again.
        ASSERT_EQ(fromtext(c.cls, c.type, c.back, &again), OMU_R_SUCCESS)
            << (errors.empty() ? "" : errors.back());
        EXPECT_EQ(again, wire);
        // The wire reader takes what the text reader made.
        bytes read;
        // Shows that the two readers agree on what is valid: data made from text must not be
        // refused when it arrives in a message.
        ASSERT_EQ(fromwire(c.cls, c.type, wire, &read), OMU_R_SUCCESS);
        EXPECT_EQ(read, wire);
        struct_roundtrip(c.cls, c.type, wire);
    }
}

// ---------------------------------------------------------------------------
// Text the readers refuse.

struct BadText {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    // The code tells the kinds of error apart: a number too large for its field is OMU_R_RANGE, a
    // word that names nothing is DNS_R_UNKNOWN, and a line that stops early is
    // OMU_R_UNEXPECTEDEND.
    omu_result_t result;
    // An empty string is found in any message, so such a row checks only the result and that there
    // was one message.
    const char *near;  // the token the error line names
};

// Neighbouring rows differ in one detail. A time of 13 digits is a syntax error, while 30 February
// has its 14 digits and is out of range. A DS digest of type 1 has 20 bytes, or 40 hex digits: 38
// digits end too early, 42 in one token are bad hex, and a further "00" after the 40 is an extra
// token. The TSIG time 281474976710656 is 2^48, one more than its 48 bits can hold.
const BadText bad_text[] = {
    // Signatures.
    {IN, dns_rdatatype_rrsig, "-1 5 3 0 20100101000000 20100101000000 1 .", OMU_R_RANGE, "'-1'"},
    {IN, dns_rdatatype_rrsig, "65536 5 3 0 20100101000000 20100101000000 1 .", OMU_R_RANGE,
     "'65536'"},
    {IN, dns_rdatatype_rrsig, "5x 5 3 0 20100101000000 20100101000000 1 .", DNS_R_UNKNOWN, "'5x'"},
    // A reserved mnemonic names no type that could be signed.
    {IN, dns_rdatatype_rrsig, "EID 5 3 0 20100101000000 20100101000000 1 .", OMU_R_NOTIMPLEMENTED,
     "'EID'"},
    {IN, dns_rdatatype_sig, "UINFO 5 3 0 20100101000000 20100101000000 1 .", OMU_R_NOTIMPLEMENTED,
     "'UINFO'"},
    {IN, dns_rdatatype_rrsig, "A NOPE 3 0 20100101000000 20100101000000 1 .", DNS_R_UNKNOWN,
     "'NOPE'"},
    {IN, dns_rdatatype_rrsig, "A 256 3 0 20100101000000 20100101000000 1 .", OMU_R_RANGE, "'256'"},
    {IN, dns_rdatatype_rrsig, "A 5 256 0 20100101000000 20100101000000 1 .", OMU_R_RANGE, "256"},
    {IN, dns_rdatatype_rrsig, "A 5 3 1h 20100101000000 20100101000000 1 .", OMU_R_BADNUMBER,
     "'1h'"},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 20100230000000 20100101000000 1 .", OMU_R_RANGE,
     "'20100230000000'"},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 2010010100000 20100101000000 1 .", DNS_R_SYNTAX,
     "'2010010100000'"},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 20100101000000 20100101000000 65536 .", OMU_R_RANGE,
     "65536"},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 20100101000000 20100101000000 1 a..b", DNS_R_EMPTYLABEL,
     "'a..b'"},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 20100101000000 20100101000000 1 . !!!!", OMU_R_BADBASE64,
     ""},
    {IN, dns_rdatatype_rrsig, "A 5 3 0 20100101000000 20100101000000", OMU_R_UNEXPECTEDEND, "eol"},
    // Keys.
    {IN, dns_rdatatype_dnskey, "NOSUCHFLAG 3 5", DNS_R_UNKNOWNFLAG, "'NOSUCHFLAG'"},
    {IN, dns_rdatatype_dnskey, "65536 3 5", OMU_R_RANGE, "'65536'"},
    {IN, dns_rdatatype_dnskey, "256 256 5", OMU_R_RANGE, "'256'"},
    {IN, dns_rdatatype_dnskey, "256 3 NOALG", DNS_R_UNKNOWN, "'NOALG'"},
    {IN, dns_rdatatype_dnskey, "256 3 5 AQI", OMU_R_BADBASE64, ""},
    {IN, dns_rdatatype_keydata, "2010010100000 20100101000000 20100101000000 256 3 5", DNS_R_SYNTAX,
     "'2010010100000'"},
    // Private-algorithm key data must start with a name in every form.
    {IN, dns_rdatatype_key, "256 3 253 AQI=", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_dnskey, "256 3 PRIVATEDNS wAwBAg==", DNS_R_DISALLOWED, "eol"},
    {IN, dns_rdatatype_dnskey, "256 3 253", OMU_R_UNEXPECTEDEND, "eol"},
    // Delegation signers.
    {IN, dns_rdatatype_ds, "65536 5 1 00", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_ds, "1 NOALG 1 00", DNS_R_UNKNOWN, "'NOALG'"},
    {IN, dns_rdatatype_dlv, "1 RSASHA1 1 00", OMU_R_BADNUMBER, "'RSASHA1'"},
    {IN, dns_rdatatype_ds, "1 5 256 00", OMU_R_RANGE, "256"},
    {IN, dns_rdatatype_ds, "1 5 1 2BB183AF5F22588179A53B0A98631FAD1A2921", OMU_R_UNEXPECTEDEND,
     "eol"},
    {IN, dns_rdatatype_ds, "1 5 1 2BB183AF5F22588179A53B0A98631FAD1A29211800", OMU_R_BADHEX, ""},
    {IN, dns_rdatatype_ds, "1 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118 00", DNS_R_EXTRATOKEN,
     "'00'"},
    {IN, dns_rdatatype_dlv, "1 5 2 2BB183AF5F22588179A53B0A98631FAD1A292118", OMU_R_UNEXPECTEDEND,
     "eol"},
    {IN, dns_rdatatype_ds, "1 5 3 ABC", OMU_R_BADHEX, ""},
    // NXT.
    {IN, dns_rdatatype_nxt, "x. 0", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_nxt, "x. 128", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_nxt, "x. 65537", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_nxt, "x. -1", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_nxt, "x. TKEY", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_nxt, "x. NOTATYPE", DNS_R_UNKNOWN, "'NOTATYPE'"},
    {IN, dns_rdatatype_nxt, "x. A ATMA", OMU_R_NOTIMPLEMENTED, "'ATMA'"},
    // NSEC and its bitmap.
    {IN, dns_rdatatype_nsec, "x.", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_nsec, "x. A 15", DNS_R_UNKNOWN, "'15'"},
    {IN, dns_rdatatype_nsec, "x. A NIMLOC", OMU_R_NOTIMPLEMENTED, "'NIMLOC'"},
    {IN, dns_rdatatype_nsec3, "1 0 0 - - A GID", OMU_R_NOTIMPLEMENTED, "'GID'"},
    // NSEC3 and NSEC3PARAM.
    {IN, dns_rdatatype_nsec3param, "SHA-2 0 0 -", DNS_R_UNKNOWN, "'SHA-2'"},
    {IN, dns_rdatatype_nsec3param, "256 0 0 -", OMU_R_RANGE, "'256'"},
    {IN, dns_rdatatype_nsec3param, "1 256 0 -", OMU_R_RANGE, "256"},
    {IN, dns_rdatatype_nsec3param, "1 0 65536 -", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_nsec3param, "1 0 0 ABC", OMU_R_BADHEX, ""},
    {IN, dns_rdatatype_nsec3param, "1 0 0 XY", OMU_R_BADHEX, ""},
    {IN, dns_rdatatype_nsec3, "1 0 0 - 0W", OMU_R_BADBASE32, "'0W'"},
    {IN, dns_rdatatype_nsec3, "1 0 0 - 0H", OMU_R_BADBASE32, "'0H'"},  // stray bits
    {IN, dns_rdatatype_nsec3, "1 0 0 - 012", OMU_R_BADBASE32, "'012'"},
    {IN, dns_rdatatype_nsec3, "1 0 0 -", OMU_R_UNEXPECTEDEND, "eol"},
    // Transaction records.
    {ANY, dns_rdatatype_tsig, "x. 281474976710656 300 0 1 0 0", OMU_R_RANGE, "'281474976710656'"},
    {ANY, dns_rdatatype_tsig, "x. 12a 300 0 1 0 0", DNS_R_SYNTAX, "'12a'"},
    {ANY, dns_rdatatype_tsig, "x. 99999999999999999999 300 0 1 0 0", DNS_R_SYNTAX,
     "'99999999999999999999'"},
    {ANY, dns_rdatatype_tsig, "x. 1 65536 0 1 0 0", OMU_R_RANGE, "65536"},
    {ANY, dns_rdatatype_tsig, "x. 1 300 0 1 65536 0", OMU_R_RANGE, "'65536'"},
    {ANY, dns_rdatatype_tsig, "x. 1 300 0 1 -1 0", OMU_R_RANGE, "'-1'"},
    {ANY, dns_rdatatype_tsig, "x. 1 300 0 1 16x 0", DNS_R_UNKNOWN, "'16x'"},
    {ANY, dns_rdatatype_tsig, "x. 1 300 4 AQI= 1 0 0", OMU_R_UNEXPECTEDEND, ""},
    {IN, dns_rdatatype_tkey, "x. 1 2 65536 0 0 0", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_tkey, "x. 1 2 3 0 2 AQIDBA== 0", OMU_R_BADBASE64, ""},
};

TEST_F(RdataDnssec, BadText) {
    for (const BadText &c : bad_text) {
        SCOPED_TRACE(c.text);
        bytes wire;
        // The streamed operand is evaluated only when the comparison fails, so the second
        // conversion does not normally run. When it does, fromtext clears the list first and the
        // count below still holds.
        EXPECT_EQ(fromtext(c.cls, c.type, c.text, &wire), c.result)
            << omu_result_totext(fromtext(c.cls, c.type, c.text, &wire));
        // One refusal gives one message, not a chain of them. It is an ASSERT because errors[0] is
        // read next.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.near), std::string::npos) << errors[0];
    }
}

// ---------------------------------------------------------------------------
// Wire data the readers refuse, and data they take unchanged.

struct WireCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    // Blanks only group the fields for the reader of the table; unhex has to pass over them.
    const char *wire;
    omu_result_t result;
};

// Rows step across a boundary. The fixed part of an RRSIG is 2 + 1 + 1 + 4 + 4 + 4 + 2 = 18 bytes:
// 17 cut it short, 18 lack the signer's name, and one more zero byte, the root name, completes the
// SIG row. DS digests of type 1 need exactly 20 bytes, so 19 and 21 are refused with different
// codes, while type 3 has no fixed length here and may even be empty.
const WireCase wire_cases[] = {
    {IN, dns_rdatatype_rrsig, "0001050300000000000000000000000000", OMU_R_UNEXPECTEDEND},    // 17
    {IN, dns_rdatatype_rrsig, "000105030000000000000000000000000000", OMU_R_UNEXPECTEDEND},  // 18
    {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 0161", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_dnskey, "010003", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_dnskey, "01000305", OMU_R_SUCCESS},
    // No-key flags beside key data: accepted, and (below) printed.
    {IN, dns_rdatatype_dnskey, "c1010305 0102", OMU_R_SUCCESS},
    {IN, dns_rdatatype_key, "010003fd", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_key, "010003fd 00 0102", OMU_R_SUCCESS},
    {IN, dns_rdatatype_key, "010003fd 40", DNS_R_BADLABELTYPE},
    {IN, dns_rdatatype_keydata, "000000000000000000000000010003", OMU_R_UNEXPECTEDEND},  // 15
    {IN, dns_rdatatype_keydata, "00000000000000000000000001000305", OMU_R_SUCCESS},
    {IN, dns_rdatatype_keydata,
     "00000000000000000000000001000"
     "3fd",
     OMU_R_SUCCESS},
    {IN, dns_rdatatype_ds, "000105", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_ds, "00010501 00000000000000000000000000000000000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_ds, "00010501 0000000000000000000000000000000000000000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_ds, "00010501 000000000000000000000000000000000000000000", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_dlv, "00010502 0000000000000000000000000000000000000000000000000000000000",
     OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_ds, "00010503", OMU_R_SUCCESS},
    // NXT bit fields.
    {IN, dns_rdatatype_nxt, "00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_nxt, "00 40000000000000000000000000000001", OMU_R_SUCCESS},
    {IN, dns_rdatatype_nxt, "00 4000000000000000000000000000000001", DNS_R_BADBITMAP},  // 17
    {IN, dns_rdatatype_nxt, "00 4000", DNS_R_BADBITMAP},
    // A set format bit announces a layout never defined; it would print
    // as "type 0" and not read back.
    {IN, dns_rdatatype_nxt, "00 80", DNS_R_BADBITMAP},
    {IN, dns_rdatatype_nxt,
     "00 c0000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000",
     DNS_R_BADBITMAP},
    // NSEC bitmaps.
    {IN, dns_rdatatype_nsec, "00 000140", OMU_R_SUCCESS},
    {IN, dns_rdatatype_nsec, "00", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 000140 000140", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 020140 010140", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 0000", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec,
     "00 0021 000000000000000000000000000000000000000000000000000000000000000001", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 00024000", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 000240", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec, "00 00", DNS_R_FORMERR},
    // NSEC3 and NSEC3PARAM.
    {IN, dns_rdatatype_nsec3, "01000000", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3, "0100000002aa", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3, "0100000001aa", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3, "0100000001aa02bb", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3, "0100000001aa00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_nsec3, "010000000000 0000", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3, "010000000000 000140", OMU_R_SUCCESS},
    {IN, dns_rdatatype_nsec3param, "01000000", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3param, "0100000002aa", DNS_R_FORMERR},
    {IN, dns_rdatatype_nsec3param, "0100000001aa", OMU_R_SUCCESS},
    // Bytes after the salt are refused: the text and structure forms
    // could not carry them.
    {IN, dns_rdatatype_nsec3param, "0100000001aa00", DNS_R_EXTRADATA},
    // TSIG: name, 8, MAC size, 4, other size.
    {ANY, dns_rdatatype_tsig, "00 0000000000010000 0000 00000000 0000", OMU_R_SUCCESS},
    {ANY, dns_rdatatype_tsig, "00 0000000000010000 0000 00000000 00", OMU_R_UNEXPECTEDEND},
    {ANY, dns_rdatatype_tsig, "00 0000000000010000 0000 00000000 0000 00", DNS_R_EXTRADATA},
    {ANY, dns_rdatatype_tsig, "00 0000000000010000 0002 00 00000000 0000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_tkey, "00 000000000000000000000000 0000 0000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_tkey, "00 000000000000000000000000 0001", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_tkey, "00 0000000000000000000000", OMU_R_UNEXPECTEDEND},
};

// The NSEC rows spell out the bitmap rules: at least one window, window numbers strictly rising, a
// length from 1 to 32, and a last byte that is not zero. Thus 000140 passes, 000140 000140 repeats
// window 0, 0021 claims 33 bytes, and 00024000 ends in a zero byte. NSEC3 follows the same rules
// but may have no window at all.
TEST_F(RdataDnssec, WireForms) {
    for (const WireCase &c : wire_cases) {
        SCOPED_TRACE(c.wire);
        bytes data = unhex(c.wire), read;
        omu_result_t r = fromwire(c.cls, c.type, data, &read);
        EXPECT_EQ(r, c.result) << omu_result_totext(r);
        // A refused row ends here, as there is no record to print or convert.
        if (r != OMU_R_SUCCESS) continue;
        // No accepted row holds a compression pointer, so the reader has nothing to expand and
        // must hand the bytes back as they were.
        EXPECT_EQ(read, data);
        // What the wire reader took prints as text that reads back to it.
        std::string text = totext(c.cls, c.type, read);
        bytes again;
        // Guards against data that can be received but not written to a zone file and loaded
        // again. An ASSERT, since again is compared next.
        ASSERT_EQ(fromtext(c.cls, c.type, text, &again), OMU_R_SUCCESS)
            << text << ": " << (errors.empty() ? "" : errors.back());
        EXPECT_EQ(tohex(again), tohex(data)) << text;
        struct_roundtrip(c.cls, c.type, read);
    }
}

// Flags 0xc101 (49409) have both top bits set, which marks a record without a key. Key data that
// is there all the same must be printed, or reading the text back would lose it.
TEST_F(RdataDnssec, NoKeyFlagsBesideDataArePrinted) {
    bytes data = unhex("c1010305 0102");
    EXPECT_EQ(totext(IN, dns_rdatatype_dnskey, data), "49409 3 5 AQI=");
    bytes none = unhex("c1010305");
    // Without key data the text stops after the algorithm, with no trailing blank. Flags 257 with
    // no data do leave one, as the "257 3 5 " row in text_cases shows.
    EXPECT_EQ(totext(IN, dns_rdatatype_dnskey, none), "49409 3 5");
    // Even the commented multi-line style adds neither parentheses nor a key id here.
    EXPECT_EQ(totext(IN, dns_rdatatype_dnskey, none, nullptr,
                     DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n"),
              "49409 3 5");
}

// Types without a mnemonic that reads back are written in a form that does:
// TYPE<n>, or the bare number in an NXT list.
TEST_F(RdataDnssec, ReservedTypesAreWrittenSoTheyReadBack) {
    // The covered type is 001f, which is 31. Its mnemonic EID is refused by the text reader, as
    // bad_text shows, so the writer may not use it.
    bytes rrsig = unhex("001f0503000000000000000000000000000000");
    EXPECT_EQ(totext(IN, dns_rdatatype_rrsig, rrsig),
              "TYPE31 5 3 0 19700101000000 19700101000000 0 . ");
    // Window 0 has 5 bytes. The 01 in byte 3 is type 3 * 8 + 7 = 31 and the 20 in byte 4 is type 4
    // * 8 + 2 = 34.
    bytes nsec = unhex("00 00050000000120");  // EID (31) and ATMA (34)
    EXPECT_EQ(totext(IN, dns_rdatatype_nsec, nsec), ". TYPE31 TYPE34");
    // The same bits as in the NSEC, but an NXT has no window number or length in front of them.
    bytes nxt = unhex("00 0000000120");
    EXPECT_EQ(totext(IN, dns_rdatatype_nxt, nxt), ". 31 34");
    for (auto [type, data] :
         {std::pair{dns_rdatatype_rrsig, rrsig}, std::pair{dns_rdatatype_nsec, nsec},
          std::pair{dns_rdatatype_nxt, nxt}}) {
        bytes again;
        // Each spelling is tied to its reader: TYPE31 in the RRSIG and NSEC, the bare number 31 in
        // the NXT.
        ASSERT_EQ(fromtext(IN, type, totext(IN, type, data), &again), OMU_R_SUCCESS);
        EXPECT_EQ(again, data);
    }
}

// ---------------------------------------------------------------------------
// Multi-line and commented text.

TEST_F(RdataDnssec, CommentedKeysShowTheirTag) {
    // RFC 4034 section 5.4: the key the DS example digests has tag 60485.
    bytes key;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_dnskey, "256 3 5 " RFC4034_DSKEY_B64, &key),
              OMU_R_SUCCESS);
    // Worked out by the helper above before the printed text is looked at, so the 60485 expected
    // there does not rest on the library alone.
    EXPECT_EQ(keytag(key), 60485u);
    // A comment runs to the end of its line, so the closing parenthesis gets a line of its own in
    // front of it and the key data stays outside the comment.
    std::string text = totext(IN, dns_rdatatype_dnskey, key, nullptr,
                              DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n");
    EXPECT_EQ(text,
              "256 3 5 (\n"
              "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822a\n"
              "J5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBa\n"
              "MbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/r\n"
              "ljwvFw==\n"
              ") ; key id = 60485");
    // Only the first 10 characters are compared, up to and including the line break: without the
    // comment flag the record opens in the same way.
    EXPECT_EQ(totext(IN, dns_rdatatype_dnskey, key, nullptr, DNS_TEXTSTYLE_MULTILINE, 60, "\n")
                  .substr(0, 10),
              "256 3 5 (\n");

    // The DS of RFC 4034 section 5.4 is the SHA-1 of the owner and this key.
    Name owner("dskey.example.com.");
    // The digest covers the owner name in wire form followed by the whole DNSKEY data, in that
    // order; swapping the two updates would give another value. The result must equal the digest
    // in the DS row of text_cases.
    omu_sha1_t sha;
    omu_sha1_init(&sha);
    omu_sha1_update(&sha, owner.name->ndata, owner.name->length);
    omu_sha1_update(&sha, key.data(), static_cast<unsigned int>(key.size()));
    unsigned char digest[20];
    omu_sha1_final(&sha, digest);
    EXPECT_EQ(tohex(digest, 20), "2bb183af5f22588179a53b0a98631fad1a292118");

    // Algorithm 1 takes the 16 bits before the last byte.
    bytes md5 = unhex("01000301 0a0b0c0d");
    // The last byte is 0d, so the tag is taken from 0b 0c before it: 0x0b0c = 2828.
    EXPECT_EQ(totext(IN, dns_rdatatype_key, md5, nullptr,
                     DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n"),
              "256 3 1 (\nCgsMDQ==\n) ; key id = 2828");

    // A KEYDATA tag covers the DNSKEY part only; an empty key is valid.
    bytes kd = unhex("000000000000000000000000 01010305");
    // Twelve bytes hold the times that KEYDATA puts in front of the DNSKEY fields; all zero, they
    // print as the start of 1970.
    std::string kt = totext(IN, dns_rdatatype_keydata, kd, nullptr,
                            DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n");
    // With no key data the parentheses still open and close, around an empty line. The expected
    // tag is 0x0101 + 0x0305 = 1030.
    EXPECT_EQ(kt, "19700101000000 19700101000000 19700101000000 257 3 5 (\n\n) ; key id = " +
                      std::to_string(keytag(unhex("01010305"))));
}

// For algorithm 253 the key data starts with a domain name in wire form that says which algorithm
// it is. The commented style shows that name on a line of its own, without the final dot.
TEST_F(RdataDnssec, PrivateAlgorithmKeysNameTheirAlgorithm) {
    bytes key;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_key, "256 3 253 B2V4YW1wbGUAAQID", &key), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(key), "010003fd076578616d706c6500010203");
    EXPECT_EQ(totext(IN, dns_rdatatype_key, key, nullptr,
                     DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n"),
              "256 3 253 (\nB2V4YW1wbGUAAQID\n) ; key id = " + std::to_string(keytag(key)) +
                  "\n; alg = example");
    // With no comment to follow, the closing parenthesis stays on the last line of data.
    EXPECT_EQ(totext(IN, dns_rdatatype_key, key, nullptr, DNS_TEXTSTYLE_MULTILINE, 60, "\n"),
              "256 3 253 (\nB2V4YW1wbGUAAQID )");

    // Key data made through the structure without a name still prints,
    // without the name comment.
    dns_rdata_dnskey_t s;
    // The class and type must be filled in by hand to match the arguments given to
    // dns_rdata_fromstruct below.
    s.common.rdclass = IN;
    s.common.rdtype = dns_rdatatype_dnskey;
    OMU_LINK_INIT(&s.common, link);
    s.mctx = nullptr;
    s.flags = 256;
    s.protocol = 3;
    s.algorithm = 253;
    // 0x40 cannot begin a name; the wire reader refuses the same start with DNS_R_BADLABELTYPE in
    // wire_cases. Building from a structure is therefore the way to get such a record for the
    // printer.
    unsigned char junk[] = {0x40, 0x01};
    s.data = junk;
    s.datalen = sizeof(junk);
    unsigned char buf[64];
    omu_buffer_t target;
    omu_buffer_init(&target, buf, sizeof(buf));
    // No dns_rdata_t is wanted, so null is passed and the bytes are taken from the target buffer.
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_dnskey, &s, &target), OMU_R_SUCCESS);
    bytes made(buf, buf + target.used);
    // The key id is still printed, because it needs only the bytes. Just the algorithm line is
    // left out, and printing must not fail.
    EXPECT_EQ(totext(IN, dns_rdatatype_dnskey, made, nullptr,
                     DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT, 60, "\n"),
              "256 3 253 (\nQAE=\n) ; key id = " + std::to_string(keytag(made)));
}

// Pins down where each type breaks its lines, since people read these layouts. The width argument
// limits the data lines and the last argument is the break itself.
TEST_F(RdataDnssec, MultiLineLayouts) {
    const unsigned int ml = DNS_TEXTSTYLE_MULTILINE;
    // The break comes after the expiry time, so the signing time, key tag and signer share the
    // second line.
    bytes rrsig = unhex("00010503000151803e7c9dd73e5510d70a52076578616d706c6500 0102");
    EXPECT_EQ(totext(IN, dns_rdatatype_rrsig, rrsig, nullptr, ml, 60, "\n"),
              "A 5 3 86400 20030322173103 (\n20030220173103 2642 example.\nAQI= )");
    bytes ds = unhex("ec4505012bb183af5f22588179a53b0a98631fad1a292118");
    // At width 20 the digest is cut every 16 digits: 40 digits make lines of 16, 16 and 8.
    EXPECT_EQ(totext(IN, dns_rdatatype_ds, ds, nullptr, ml, 20, "\n"),
              "60485 5 1 (\n2BB183AF5F225881\n79A53B0A98631FAD\n1A292118 )");
    // The key and the other data of a TKEY each get their own parentheses. In the TSIG below only
    // the MAC does, and its other data stays on the line.
    bytes tkey = unhex("017800 00000001 00000002 0003 0000 0002 0102 0001 ff");
    EXPECT_EQ(totext(IN, dns_rdatatype_tkey, tkey, nullptr, ml, 60, "\n"),
              "x. 1 2 3 NOERROR 2 (\nAQI= ) 1 (\n/w== )");
    bytes tsig = unhex("017800 000000000001 012c 0002 0102 0007 0000 0001 ff");
    EXPECT_EQ(totext(ANY, dns_rdatatype_tsig, tsig, nullptr, ml, 60, "\n"),
              "x. 1 300 2 (\nAQI= ) 7 NOERROR 1 /w==");
    // NSEC, NSEC3 and NXT are one line in every style.
    bytes nsec = unhex("017800 000140");
    EXPECT_EQ(totext(IN, dns_rdatatype_nsec, nsec, nullptr, ml, 60, "\n"), "x. A");
    // Names below the origin are written relative to it.
    EXPECT_EQ(totext(IN, dns_rdatatype_nsec, unhex("0161076578616d706c6500 000140"), "example.", 0,
                     60, " "),
              "a A");
}

// ---------------------------------------------------------------------------
// Signer's names and next names in the wire: never compressed.

TEST_F(RdataDnssec, NamesAreNeitherCompressedNorDecompressedByStrictReaders) {
    // The name "example." at offset 0, then record data pointing at it.
    bytes message = unhex("076578616d706c6500");
    // After the 18 fixed bytes comes c000, a compression pointer to offset 0 where the message
    // holds the name, and then two bytes of signature.
    bytes rrsig = unhex("000105030000000000000000000000000000 c000 0102");
    bytes msg = message;
    msg.insert(msg.end(), rrsig.begin(), rrsig.end());
    bytes read;
    // 9 is the offset at which the record data starts, just behind the name: 1 + 7 + 1 bytes.
    EXPECT_EQ(fromwire(IN, dns_rdatatype_rrsig, msg, 9, DNS_DECOMPRESS_STRICT, &read),
              DNS_R_DISALLOWED);
    ASSERT_EQ(fromwire(IN, dns_rdatatype_rrsig, msg, 9, DNS_DECOMPRESS_ANY, &read), OMU_R_SUCCESS);
    // The pointer's two bytes have become the nine bytes of the full name, so the stored record no
    // longer depends on the message.
    EXPECT_EQ(tohex(read), "000105030000000000000000000000000000076578616d706c65000102");
    bytes nsec = unhex("c000 000140");
    msg = message;
    msg.insert(msg.end(), nsec.begin(), nsec.end());
    EXPECT_EQ(fromwire(IN, dns_rdatatype_nsec, msg, 9, DNS_DECOMPRESS_STRICT, &read),
              DNS_R_DISALLOWED);
    ASSERT_EQ(fromwire(IN, dns_rdatatype_nsec, msg, 9, DNS_DECOMPRESS_ANY, &read), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(read), "076578616d706c6500000140");

    // Rendering after the same name: written in full.
    struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *data;
    } cases[] = {
        {IN, dns_rdatatype_rrsig, "000105030000000000000000000000000000 076578616d706c6500"},
        {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 076578616d706c6500"},
        {IN, dns_rdatatype_nsec, "076578616d706c6500 000140"},
        {IN, dns_rdatatype_nxt, "076578616d706c6500 40"},
        {IN, dns_rdatatype_tkey, "076578616d706c6500 000000000000000000000000 0000 0000"},
        {ANY, dns_rdatatype_tsig, "076578616d706c6500 0000000000010000 0000 00000000 0000"},
        {IN, dns_rdatatype_key, "010003fd 076578616d706c6500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        bytes data = unhex(c.data);
        bytes out;
        // With "example." already rendered, a compressing writer could replace the 9-byte name by
        // a 2-byte pointer. Output equal to the input shows that it did not.
        ASSERT_EQ(render(c.cls, c.type, data, "example.", &out), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(out), tohex(data));
    }
}

// ---------------------------------------------------------------------------
// Order and digests.

TEST_F(RdataDnssec, CompareAndCaseCompare) {
    // The two orders treat letter case differently. For the signers 0141 ("A") and 0161 ("a"),
    // RRSIG compares -1 by bytes but 0 without regard to case, while SIG gives 0 both times. Names
    // are compared with their length bytes: 0162 ("b") sorts before 02617a ("az") because 01 is
    // below 02, although "b" follows "az" in the alphabet.
    struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *a, *b;
        int compare, casecompare;  // sign of each for (a, b)
    } cases[] = {
        // Signer's names differing in case only.
        {IN, dns_rdatatype_rrsig, "000105030000000000000000000000000000 0141 00 01",
         "000105030000000000000000000000000000 0161 00 01", -1, 0},
        {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 0141 00 01",
         "000105030000000000000000000000000000 0161 00 01", 0, 0},
        // SIG orders by name before signature; RRSIG by bytes throughout.
        {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 0162 00 00",
         "000105030000000000000000000000000000 02617a 00 ff", -1, -1},
        {IN, dns_rdatatype_rrsig, "000105030000000000000000000000000000 0162 00 00",
         "000105030000000000000000000000000000 02617a 00 ff", -1, -1},
        {IN, dns_rdatatype_nsec, "0141 00 000140", "0161 00 000140", -1, 0},
        {IN, dns_rdatatype_nsec, "0162 00 000140", "0161 00 000240", 1, 1},
        // NXT: equal names (ignoring case) order by their bytes.
        {IN, dns_rdatatype_nxt, "0161 00 40", "0141 00 40", 1, 1},
        {IN, dns_rdatatype_nxt, "0161 00 40", "0162 00", -1, -1},
        // Private-algorithm key data is bytes, letter case included.
        {IN, dns_rdatatype_dnskey, "010003fd 0141 00", "010003fd 0161 00", -1, -1},
        {IN, dns_rdatatype_nsec3, "0100000000 0000 0140", "0100000000 0000 01c0", -1, -1},
        {ANY, dns_rdatatype_tsig, "0141 00 0000000000010000 0000 00000000 0000",
         "0161 00 0000000000010000 0000 00000000 0000", 0, 0},
        {IN, dns_rdatatype_tkey, "0141 00 000000000000000000000000 0000 0000",
         "0161 00 000000000000000000000000 0000 0001", -1, -1},
        {IN, dns_rdatatype_ds, "00010503", "00010503 00", -1, -1},
    };
    // The comparers promise only a sign, so any positive or negative value is reduced to 1 or -1
    // before it is compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        bytes a = unhex(c.a), b = unhex(c.b);
        dns_rdata_t ra = make(c.cls, c.type, a), rb = make(c.cls, c.type, b);
        EXPECT_EQ(sign(dns_rdata_compare(&ra, &rb)), c.compare);
        // Swapping the arguments must flip the sign, or sorting a record set would depend on the
        // order it started in.
        EXPECT_EQ(sign(dns_rdata_compare(&rb, &ra)), -c.compare);
        EXPECT_EQ(sign(dns_rdata_casecompare(&ra, &rb)), c.casecompare);
        // A record equals itself even where the type has a comparison of its own.
        EXPECT_EQ(dns_rdata_compare(&ra, &ra), 0);
    }
}

// The digest form is what a signature is computed over, so its letter case matters: a change here
// would break signatures that others have made. Signature and transaction records have no such
// form and must be refused.
TEST_F(RdataDnssec, Digests) {
    struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *data;
        const char *digest;  // null: refused
    } cases[] = {
        {IN, dns_rdatatype_rrsig, "000105030000000000000000000000000000 00", nullptr},
        {IN, dns_rdatatype_sig, "000105030000000000000000000000000000 00", nullptr},
        {IN, dns_rdatatype_tkey, "00 000000000000000000000000 0000 0000", nullptr},
        {ANY, dns_rdatatype_tsig, "00 0000000000010000 0000 00000000 0000", nullptr},
        // NXT lower-cases its next name; NSEC keeps it as stored.
        {IN, dns_rdatatype_nxt, "0141 00 40", "01610040"},
        {IN, dns_rdatatype_nxt, "0141 00", "016100"},
        {IN, dns_rdatatype_nsec, "0141 00 000140", "014100000140"},
        {IN, dns_rdatatype_dnskey, "010003fd 0141 00", "010003fd014100"},
        {IN, dns_rdatatype_ds, "00010503", "00010503"},
        {IN, dns_rdatatype_nsec3, "0100000000 00", "010000000000"},
        {IN, dns_rdatatype_nsec3param, "0100000001AA", "0100000001aa"},
        {IN, dns_rdatatype_keydata, "000000000000000000000000 01010305",
         "00000000000000000000000001010305"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        bytes data = unhex(c.data);
        dns_rdata_t rdata = make(c.cls, c.type, data);
        std::string got;
        // collect joins the pieces, so a type may pass its name and the rest separately without
        // failing the test.
        omu_result_t r = dns_rdata_digest(&rdata, collect, &got);
        if (c.digest == nullptr) {
            // The kind of refusal counts as well: it has to say that the type has no digest, not
            // that the data is bad.
            EXPECT_EQ(r, OMU_R_NOTIMPLEMENTED);
        } else {
            ASSERT_EQ(r, OMU_R_SUCCESS);
            EXPECT_EQ(got, c.digest);
        }
    }
}

// ---------------------------------------------------------------------------
// The type bitmaps.

TEST_F(RdataDnssec, BitmapsIgnoreOrderAndRepeats) {
    bytes sorted, shuffled;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_nsec, "x. A MX RRSIG NSEC TYPE1234", &sorted),
              OMU_R_SUCCESS);
    // The same types in another order, with mixed case, MX given twice and then a third time by
    // number as TYPE15. Repeats just set a bit that is already set.
    ASSERT_EQ(
        fromtext(IN, dns_rdatatype_nsec, "x. TYPE1234 nsec MX a A rrsig MX TYPE15", &shuffled),
        OMU_R_SUCCESS);
    EXPECT_EQ(sorted, shuffled);
    // The same list in NSEC3 gives the same blocks.
    bytes nsec3;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_nsec3, "1 0 0 - - TYPE1234 A MX NSEC RRSIG", &nsec3),
              OMU_R_SUCCESS);
    // Makes sure that begin() + 6 below stays within the vector.
    ASSERT_GE(nsec3.size(), 6u);
    // Skips what precedes the bitmap: in the NSEC3 the algorithm, flags, two bytes of iterations
    // and two zero lengths, 6 bytes in all; in the NSEC the name "x.", 01 78 00.
    EXPECT_EQ(bytes(nsec3.begin() + 6, nsec3.end()), bytes(sorted.begin() + 3, sorted.end()));
    // Every window, the highest type included.
    std::string all = "x.";
    // w * 256 + 255 is the last type of window w, which forces a full 32-byte bitmap there; the
    // last one is TYPE65535.
    for (unsigned int w = 0; w < 256; w++) all += " TYPE" + std::to_string(w * 256 + 255);
    bytes wide;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_nsec, all, &wide), OMU_R_SUCCESS);
    // Each window takes 2 + 32 = 34 bytes after the 3-byte name, so the total is 3 + 8704 = 8707.
    EXPECT_EQ(wide.size(), 3u + 256u * 34u);
    bytes read;
    EXPECT_EQ(fromwire(IN, dns_rdatatype_nsec, wide, &read), OMU_R_SUCCESS);
}

// Empty types lists: NSEC refuses them in text as on the wire (checked in
// BadText and WireForms); NSEC3 and NXT allow them.
TEST_F(RdataDnssec, EmptyLists) {
    bytes nsec3;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_nsec3, "1 0 0 - 0G", &nsec3), OMU_R_SUCCESS);
    // The hash "0G" is 10 bits in base32hex, 00000 10000. The first eight make the byte 04 and the
    // two left over must be zero, which is why bad_text has "0H" refused. The record ends after
    // the hash, with no window behind it.
    EXPECT_EQ(tohex(nsec3), "01000000000104");
    EXPECT_EQ(totext(IN, dns_rdatatype_nsec3, nsec3), "1 0 0 - 0G");
}

// ---------------------------------------------------------------------------
// Structures.

TEST_F(RdataDnssec, StructureFields) {
    bytes rrsig;
    ASSERT_EQ(
        fromtext(IN, dns_rdatatype_rrsig,
                 "NSEC 8 2 3600 20300101000000 20291201000000 4660 Sign.Example. AQID", &rrsig),
        OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_rrsig, rrsig);
    dns_rdata_rrsig_t sig;
    // With a null context sig points into rrsig's bytes, so rrsig must stay alive and unchanged
    // while sig is read.
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &sig, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(sig.covered, dns_rdatatype_nsec);
    EXPECT_EQ(sig.algorithm, 8);
    EXPECT_EQ(sig.labels, 2);
    EXPECT_EQ(sig.originalttl, 3600u);
    // The text's times arrive as seconds since 1970: 20300101000000 is 1893456000, and the signing
    // time is 31 days, or 2678400 seconds, less.
    EXPECT_EQ(sig.timeexpire, 1893456000u);
    EXPECT_EQ(sig.timesigned, 1890777600u);
    EXPECT_EQ(sig.keyid, 4660);
    Name signer("sign.example.");
    // The record was written with "Sign.Example."; names count as equal whatever their letter
    // case.
    EXPECT_TRUE(dns_name_equal(&sig.signer, signer.name));
    EXPECT_EQ(sig.siglen, 3);
    EXPECT_EQ(sig.signature, rdata.data + rdata.length - 3);  // points into the data
    // The covered type can be had from the record directly, without filling a structure.
    EXPECT_EQ(dns_rdata_covers(&rdata), dns_rdatatype_nsec);
    dns_rdata_freestruct(&sig);

    // TSIG: the time keeps its 48 bits; a larger structure value is cut.
    dns_rdata_any_tsig_t tsig;
    Name alg("hmac-sha256.");
    tsig.common.rdclass = ANY;
    tsig.common.rdtype = dns_rdatatype_tsig;
    OMU_LINK_INIT(&tsig.common, link);
    tsig.mctx = nullptr;
    dns_name_init(&tsig.algorithm, nullptr);
    dns_name_clone(alg.name, &tsig.algorithm);
    // The field has 64 bits but the wire has 48. The 0xabcd in the top 16 bits must be dropped
    // without touching the fields behind it.
    tsig.timesigned = (uint64_t{0xabcd} << 48) | 0x123456789abcULL;
    tsig.fudge = 300;
    tsig.siglen = 0;
    tsig.signature = nullptr;
    tsig.originalid = 7;
    tsig.error = 18;
    tsig.otherlen = 0;
    tsig.other = nullptr;
    unsigned char buf[128];
    omu_buffer_t target;
    omu_buffer_init(&target, buf, sizeof(buf));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, ANY, dns_rdatatype_tsig, &tsig, &target),
              OMU_R_SUCCESS);
    bytes wire(buf, buf + target.used);
    // Reads as the algorithm name, 6 bytes of time, fudge 012c = 300, an empty MAC, original id 7,
    // error 0012 = 18 and no other data.
    EXPECT_EQ(tohex(wire), tohex(unhex("0b686d61632d73686132353600 123456789abc 012c 0000 0007 "
                                       "0012 0000")));
    dns_rdata_t tr = make(ANY, dns_rdatatype_tsig, wire);
    dns_rdata_any_tsig_t back;
    // This time the structure is copied into smctx, so it has to be released below.
    ASSERT_EQ(dns_rdata_tostruct(&tr, &back, smctx), OMU_R_SUCCESS);
    EXPECT_EQ(back.timesigned, 0x123456789abcULL);
    EXPECT_EQ(back.error, 18);
    EXPECT_TRUE(dns_name_equal(&back.algorithm, alg.name));
    dns_rdata_freestruct(&back);
    // 0x123456789abc is 20015998343868 in decimal. The two blanks after the MAC size 0 surround
    // the empty MAC, and error 18 is written by its name.
    EXPECT_EQ(totext(ANY, dns_rdatatype_tsig, wire),
              "hmac-sha256. 20015998343868 300 0  7 BADTIME 0 ");

    // NSEC3 with another hash algorithm goes through its structure.
    bytes nsec3 = unhex("02000001 01aa 0100 000140");
    // The record has hash algorithm 2, one iteration, the salt aa, a one-byte hash and the type A.
    // The structure code must carry an algorithm it need not know.
    struct_roundtrip(IN, dns_rdatatype_nsec3, nsec3);

    // DS digest lengths are fixed by the digest type.
    struct_roundtrip(IN, dns_rdatatype_ds,
                     unhex("00010501 0000000000000000000000000000000000000000"));
}

TEST_F(RdataDnssec, NxtStructureRefusesTheUndefinedLayout) {
    dns_rdata_nxt_t s;
    s.common.rdclass = IN;
    s.common.rdtype = dns_rdatatype_nxt;
    OMU_LINK_INIT(&s.common, link);
    s.mctx = nullptr;
    dns_name_init(&s.next, nullptr);
    dns_name_clone(dns_rootname, &s.next);
    // The first bit is the format bit that the wire reader also refuses. The last byte is not
    // zero, so that the trailing-zero rule cannot be what turns the record down.
    unsigned char bits[] = {0x80, 0x01};
    s.typebits = bits;
    s.len = sizeof(bits);
    unsigned char buf[64];
    omu_buffer_t target;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_nxt, &s, &target), DNS_R_BADBITMAP);
    // The check must come before any output, or the next name would be left in the buffer without
    // its bitmap.
    EXPECT_EQ(target.used, 0u);
}

// Tries each record in buffers that are too small in steps, so that the space runs out in
// different fields. Both loops stop short of the full size, so a success at any step is an error.
TEST_F(RdataDnssec, WritersReportNoSpace) {
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        bytes wire = unhex(c.wire);
        dns_rdata_t rdata = make(c.cls, c.type, wire);
        for (unsigned int room = 0; room < wire.size(); room += 3) {
            unsigned char buf[1024];
            omu_buffer_t target;
            // The buffer is told of only room bytes, although buf is larger.
            omu_buffer_init(&target, buf, room);
            dns_compress_t cctx;
            // A fresh context for each attempt, released before the next one, so that no attempt
            // sees names remembered from another.
            ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
            EXPECT_EQ(dns_rdata_towire(&rdata, &cctx, &target), OMU_R_NOSPACE);
            dns_compress_invalidate(&cctx);
            // After a failure the target must be as it was, with no partial record in it. The text
            // loop below makes no such demand and checks only the result.
            EXPECT_EQ(target.used, 0u);
        }
        std::string text = totext(c.cls, c.type, wire);
        for (unsigned int room = 0; room < text.size(); room += 7) {
            char buf[1024];
            omu_buffer_t target;
            omu_buffer_init(&target, buf, room);
            EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &target), OMU_R_NOSPACE);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A token holding a NUL byte: the string decoders stop there, so such a
// salt, hash, HIT or key would be read as its prefix or, for a salt, claim
// more bytes than it holds and abort the dump later. Each is refused; the
// same text without the NUL still reads.

TEST_F(RdataDnssec, TokensWithNulBytesAreRefused) {
    using namespace std::string_literals;
    // text is a std::string because a const char * would end at the first NUL and hide what is
    // being tested.
    struct Case {
        dns_rdatatype_t type;
        std::string text;
        omu_result_t result;
    };
    const std::string hash = "2t7b4g4vsa5smi47k61mv5bv1a22bojr";
    // The s suffix keeps the NULs and what follows them. The HIP row splits its literal after the
    // NUL because "\0" followed by "0010" would be read as one octal escape that swallows two of
    // the zeros.
    const Case cases[] = {
        {dns_rdatatype_nsec3param, "1 0 0 \0\0\0\0"s, OMU_R_BADHEX},
        {dns_rdatatype_nsec3param, "1 0 0 aa\0\0bb"s, OMU_R_BADHEX},
        {dns_rdatatype_nsec3, "1 0 0 aa\0\0 "s + hash + " A", OMU_R_BADHEX},
        {dns_rdatatype_nsec3, "1 0 0 aa "s + hash.substr(0, 8) + "\0"s + hash.substr(8) + " A",
         OMU_R_BADBASE32},
        {dns_rdatatype_hip, "2 2001\0"s "0010 AwEAAQ==", OMU_R_BADHEX},
        {dns_rdatatype_hip, "2 20010010 AwEA\0"s "AQ==", OMU_R_BADBASE64},
    };
    for (const Case &c : cases) {
        // Shown as hex, so that the NUL bytes can be seen in the trace.
        SCOPED_TRACE(tohex(reinterpret_cast<const unsigned char *>(c.text.data()), c.text.size()));
        bytes wire;
        EXPECT_EQ(fromtext(IN, c.type, c.text, &wire), c.result)
            << omu_result_totext(fromtext(IN, c.type, c.text, &wire));
        // Taking out the NULs gives the control case: the remaining text must read, which shows
        // that the NUL alone caused the refusal.
        std::string clean;
        for (char ch : c.text)
            if (ch != '\0') clean += ch;
        errors.clear();
        if (c.type == dns_rdatatype_nsec3param && clean.back() == ' ') continue;  // no salt left
        ASSERT_EQ(fromtext(IN, c.type, clean, &wire), OMU_R_SUCCESS) << clean;
        // What reads prints and reads back to the same bytes.
        bytes again;
        // Covers the abort that the heading describes: a salt whose stated length did not match
        // its bytes would show up when printed.
        ASSERT_EQ(fromtext(IN, c.type, totext(IN, c.type, wire), &again), OMU_R_SUCCESS);
        EXPECT_EQ(again, wire);
        errors.clear();
    }
}
