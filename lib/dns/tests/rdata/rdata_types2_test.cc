// The record types that carry numbers and names (MINFO, RP, MX, AFSDB, RT,
// KX, PX, SRV), character strings (TXT, SPF, HINFO, X25, ISDN, GPOS),
// opaque data (NULL, UNSPEC), NAPTR with its expression check, and the
// header-and-payload types CERT, SSHFP and DHCID, through the record-data
// entry points: text, wire and structure forms, canonical order, digests,
// checks, additional data and the compression each type allows.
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

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rdata/in_1/naptr_p.h"
#include "rdata_fixture.h"

namespace {

using namespace rdata_fixture;

// CH serves a single test, ClassSpecificTypesServeOnlyIn, where MX has to work outside IN while
// PX, SRV, NAPTR, KX and DHCID fall back to the generic form.
constexpr dns_rdataclass_t IN = 1, CH = 3;

// A character-string of the text given.
bytes cstr(const std::string &s) {
    // Sized up front: g++ 12 at -O2 misreads an insert after a one-byte
    // initialiser as a copy out of bounds.
    bytes b(s.size() + 1);
    // The length goes into one byte, so s may hold at most 255 characters. A 256-character string
    // would store a length of 0 with 256 bytes behind it, and whatever reads the field would see
    // an empty string.
    b[0] = static_cast<unsigned char>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}
// Joins the parts in the order given, and an empty part adds nothing. The compression test relies
// on that when a row has no bytes before its pointer, since unhex of an empty string simply
// disappears from the message.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Expected names in this file end in a dot because the false argument keeps the final one. A wire
// name has at most 255 bytes and an escaped byte takes four characters, so 1020 characters fit in
// the 1100 here. The buffer is not terminated, so the length comes from b.used. The const_cast
// lets names taken from const structures through a parameter that is not const.
std::string name_text(const dns_name_t *name) {
    char buf[1100];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_name_totext(const_cast<dns_name_t *>(name), false, &b), OMU_R_SUCCESS);
    return std::string(buf, b.used);
}

// The base fixture provides the wrappers around the entry points, the captured error and warning
// lines, and the memory context mctx that the structure tests measure. Tests that look at errors
// or warnings clear them first, because the lines gather across calls within one test.
class RdataTypes2 : public Fixture {
   protected:
    RdataTypes2() : Fixture(1024, false, CHECK_LENGTH | CHECK_RESTORED) {}

    // The record's bytes rendered after `owner` (see Fixture::render).
    bytes render(dns_rdataclass_t cls, dns_rdatatype_t type, const bytes &data, const char *owner) {
        bytes out;
        // The call is qualified because this overload hides the base class's render by name. A
        // failed rendering is recorded as a test failure but does not stop the test; the caller
        // then compares whatever out holds, which normally adds a second, more specific failure.
        EXPECT_EQ(Fixture::render(cls, type, data, owner, &out), OMU_R_SUCCESS);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Text to wire and back.

struct TextCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    // Completes relative names while the text is read: "10 mail" with "example." stores
    // mail.example. It is null where the names are absolute or the type has none. Printing does
    // not use it, so a row with an origin gets the completed name back.
    const char *origin;
    const char *wire;  // hex; null: checked by the round trip alone
    // Null skips the comparison of the printed text, though that text must still read back to the
    // same bytes.
    const char *back;  // text written with no origin
};

// To add a row, give text the type accepts and, where it can be worked out by hand, the wire
// bytes. For "10 mail" under "example." these are 000a for the preference, 04 and the four letters
// of mail, 07 and the seven letters of example, then 00 for the root. Spaces in the hex only group
// it, since the test passes it through unhex and tohex before comparing.
const TextCase text_cases[] = {
    // MINFO and RP, RP as in RFC 1183 section 2.2.
    {IN, dns_rdatatype_minfo, "list-admin errors", "example.",
     "0a6c6973742d61646d696e076578616d706c6500066572726f7273076578616d706c6500",
     "list-admin.example. errors.example."},
    {IN, dns_rdatatype_rp, "louie.trantor.umd.edu. LAM1.people.umd.edu.", nullptr, nullptr,
     "louie.trantor.umd.edu. LAM1.people.umd.edu."},
    {IN, dns_rdatatype_rp, ". .", nullptr, "0000", ". ."},
    // MX; RFC 1035 section 5.3's MX 10 VENERA under ISI.EDU.
    {IN, dns_rdatatype_mx, "10 mail", "example.", "000a046d61696c076578616d706c6500",
     "10 mail.example."},
    {IN, dns_rdatatype_mx, "10 VENERA", "ISI.EDU.", "000a0656454e455241034953490345445500",
     "10 VENERA.ISI.EDU."},
    {IN, dns_rdatatype_mx, "65535 .", nullptr, "ffff00", "65535 ."},
    // AFSDB and RT, from RFC 1183 sections 1 and 3.3.
    {IN, dns_rdatatype_afsdb, "1 jack.toaster.com.", nullptr,
     "0001046a61636b07746f617374657203636f6d00", "1 jack.toaster.com."},
    {IN, dns_rdatatype_afsdb, "0 a.example.", nullptr, "0000 0161 076578616d706c65 00", nullptr},
    {IN, dns_rdatatype_rt, "2 Relay.Prime.COM.", nullptr, nullptr, "2 Relay.Prime.COM."},
    // PX (RFC 2163 section 4) and KX (RFC 2230).
    {IN, dns_rdatatype_px, "10 map822.example. mapx400.example.", nullptr,
     "000a066d6170383232076578616d706c6500076d6170783430 30076578616d706c6500",
     "10 map822.example. mapx400.example."},
    {IN, dns_rdatatype_px, "50 it. ADMD-garr.X42D.it.", nullptr, nullptr,
     "50 it. ADMD-garr.X42D.it."},
    {IN, dns_rdatatype_kx, "10 kx1.example.com.", nullptr, nullptr, "10 kx1.example.com."},
    // SRV, and the RFC 2782 "no service" form.
    {IN, dns_rdatatype_srv, "0 5 5060 sip", "example.", "0000000513c403736970076578616d706c6500",
     "0 5 5060 sip.example."},
    {IN, dns_rdatatype_srv, "0 0 0 .", nullptr, "00000000000000", "0 0 0 ."},
    {IN, dns_rdatatype_srv, "1 0 389 sysadmins-box.example.com.", nullptr, nullptr,
     "1 0 389 sysadmins-box.example.com."},
    // Character strings.
    {IN, dns_rdatatype_txt, "\"abc\" \"\"", nullptr, "0361626300", "\"abc\" \"\""},
    {IN, dns_rdatatype_txt, "plain words", nullptr, "05706c61696e05776f726473",
     "\"plain\" \"words\""},
    {IN, dns_rdatatype_txt, "\"a\\009\\\"b;\\\\\"", nullptr, "0661092262 3b5c",
     "\"a\\009\\\"b\\;\\\\\""},
    {IN, dns_rdatatype_txt, "\"\\255\\000\"", nullptr, "02ff00", "\"\\255\\000\""},
    // SPF as RFC 7208 writes policies.
    {IN, dns_rdatatype_spf, "\"v=spf1 +all\"", nullptr, "0b763d7370663120 2b616c6c",
     "\"v=spf1 +all\""},
    {IN, dns_rdatatype_spf, "\"v=spf1 ip4:192.0.2.0/24 \" \"mx -all\"", nullptr, nullptr,
     "\"v=spf1 ip4:192.0.2.0/24 \" \"mx -all\""},
    {IN, dns_rdatatype_hinfo, "\"VAX-11/780\" UNIX", nullptr, "0a5641582d31312f37383004554e4958",
     "\"VAX-11/780\" \"UNIX\""},
    // X25 and ISDN from RFC 1183 section 3.
    {IN, dns_rdatatype_x25, "311061700956", nullptr, "0c333131303631373030393536",
     "\"311061700956\""},
    {IN, dns_rdatatype_isdn, "150862028003217", nullptr, "0f313530383632303238303033323137",
     "\"150862028003217\""},
    {IN, dns_rdatatype_isdn, "150862028003217 004", nullptr,
     "0f31353038363230323830303332313703303034", "\"150862028003217\" \"004\""},
    {IN, dns_rdatatype_isdn, "\"1234\" \"\"", nullptr, "043132333400", "\"1234\" \"\""},
    {IN, dns_rdatatype_gpos, "-32.6882 116.8652 10.0", nullptr,
     "082d33322e36383832083131362e3836353204 31302e30", "\"-32.6882\" \"116.8652\" \"10.0\""},
    {IN, dns_rdatatype_gpos, "\"\" \"\" \"\"", nullptr, "000000", "\"\" \"\" \"\""},
    // Opaque data.
    {IN, dns_rdatatype_null, "\\# 3 010203", nullptr, "010203", "\\# 3 010203"},
    {IN, dns_rdatatype_null, "\\# 0", nullptr, "", "\\# 0"},
    {IN, dns_rdatatype_unspec, "zx 4 0 4 0", nullptr, "00000000", nullptr},
    // NAPTR, the RFC 3403 section 6 records (a backslash inside a quoted
    // master-file string is written doubled).
    {IN, dns_rdatatype_naptr, "100 10 \"\" \"\" \"!^cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i\" .",
     nullptr, nullptr, "100 10 \"\" \"\" \"!^cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i\" ."},
    {IN, dns_rdatatype_naptr, "100 50 \"s\" \"z3950+I2L+I2C\" \"\" _z3950._tcp.gatech.edu.",
     nullptr, nullptr, "100 50 \"s\" \"z3950+I2L+I2C\" \"\" _z3950._tcp.gatech.edu."},
    {IN, dns_rdatatype_naptr, "100 50 \"s\" \"http+I2L+I2C+I2R\" \"\" _http._tcp.gatech.edu.",
     nullptr, nullptr, "100 50 \"s\" \"http+I2L+I2C+I2R\" \"\" _http._tcp.gatech.edu."},
    {IN, dns_rdatatype_naptr, "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:information@foo.se!i\" .",
     nullptr,
     "0064000a0175 074532552b736970 1e215e2e2a24217369703a696e666f726d6174696f6e40666f6f2e736521 "
     "6900",
     "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:information@foo.se!i\" ."},
    {IN, dns_rdatatype_naptr, "102 10 \"u\" \"E2U+email\" \"!^.*$!mailto:information@foo.se!i\" .",
     nullptr, nullptr, "102 10 \"u\" \"E2U+email\" \"!^.*$!mailto:information@foo.se!i\" ."},
    // CERT (RFC 4398 section 2.1 mnemonics), SSHFP (RFC 4255 section 3.3),
    // DHCID in the form of RFC 4701 section 3.6.
    {IN, dns_rdatatype_cert, "PGP 0 0", nullptr, "0003000000", "PGP 0 0 "},
    {IN, dns_rdatatype_cert, "1 65535 5 AQID", nullptr, "0001ffff05010203",
     "PKIX 65535 RSASHA1 AQID"},
    {IN, dns_rdatatype_cert, "URI 0 0 aHR0cDovL2V4YW1wbGUu Y29tLw==", nullptr, nullptr,
     "URI 0 0 aHR0cDovL2V4YW1wbGUuY29tLw=="},
    {IN, dns_rdatatype_sshfp, "2 1 123456789abcdef67890123456789abcdef67890", nullptr,
     "0201123456789abcdef67890123456789abcdef67890",
     "2 1 123456789ABCDEF67890123456789ABCDEF67890"},
    {IN, dns_rdatatype_dhcid, "( AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA= )", nullptr,
     nullptr, "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="},
};

// Takes each row through three conversions: text to wire, wire to text and back to wire, and wire
// through the wire reader. A type whose printer and text reader drift apart fails here even when
// its row gives no wire bytes.
TEST_F(RdataTypes2, TextToWireToText) {
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        // Drops the lines left by earlier rows, so that the message printed on failure below
        // belongs to this row.
        errors.clear();
        bytes wire;
        // rt turns a result code into its text, so a mismatch shows readable names instead of
        // numbers. The assertion is fatal because the later steps need the wire bytes.
        ASSERT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire, c.origin)), rt(OMU_R_SUCCESS))
            << (errors.empty() ? "" : errors.back());
        // Both sides go through tohex, so the spacing and letter case used in the table do not
        // matter.
        if (c.wire != nullptr) {
            EXPECT_EQ(tohex(wire), tohex(unhex(c.wire)));
        }
        // No origin is passed, so names come out absolute. The second reading below depends on
        // this, as it has no origin either and could not complete a relative name.
        std::string back = totext(c.cls, c.type, wire);
        if (c.back != nullptr) {
            EXPECT_EQ(back, c.back);
        }
        // What is printed reads back to the same bytes.
        bytes again;
        // The second reading may start from different text than the first. For example, TXT "plain
        // words" is printed with quotes around both strings, yet it has to give the same bytes.
        ASSERT_EQ(rt(fromtext(c.cls, c.type, back, &again)), rt(OMU_R_SUCCESS)) << back;
        EXPECT_EQ(tohex(again), tohex(wire));
        // And the wire form reads back unchanged.
        bytes viawire;
        // Among the types here NULL may be empty, as its "\\# 0" row is, and it still goes through
        // the wire reader. TXT and DHCID, by contrast, refuse empty wire data, as wire_cases
        // shows, so an empty record of another type is not sent there.
        if (!wire.empty() || c.type == dns_rdatatype_null) {
            ASSERT_EQ(rt(fromwire(c.cls, c.type, wire, &viawire)), rt(OMU_R_SUCCESS));
            EXPECT_EQ(tohex(viawire), tohex(wire));
        }
    }
}

// Reads names relative to an origin and prints them relative to one, checking that the two are
// inverse. The text comes back as it was typed only when the same origin is used for both
// directions.
TEST_F(RdataTypes2, NamesRelativeToTheOrigin) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_minfo, "list-admin errors", &wire, "example."),
              OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_minfo, wire, "example."), "list-admin errors");
    ASSERT_EQ(fromtext(IN, dns_rdatatype_mx, "10 mail", &wire, "example."), OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_mx, wire, "example."), "10 mail");
    // Here the name equals the origin, so stripping it would leave no label to print. The expected
    // text is the whole name, not the "@" shorthand of zone files.
    EXPECT_EQ(totext(IN, dns_rdatatype_mx, wire, "mail.example."), "10 mail.example.");
    ASSERT_EQ(fromtext(IN, dns_rdatatype_px, "1 a b.c", &wire, "example."), OMU_R_SUCCESS);
    // Both names of the record are shortened, not just the last one, and the dot inside "b.c"
    // stays because only the origin's labels are removed.
    EXPECT_EQ(totext(IN, dns_rdatatype_px, wire, "example."), "1 a b.c");
    ASSERT_EQ(fromtext(IN, dns_rdatatype_srv, "0 5 5060 sip", &wire, "example."), OMU_R_SUCCESS);
    // The three numbers take two bytes each: 0 is 0000, 5 is 0005 and 5060 is 13c4. The completed
    // name sip.example. follows in full.
    EXPECT_EQ(tohex(wire), "0000000513c403736970076578616d706c6500");
    EXPECT_EQ(totext(IN, dns_rdatatype_srv, wire, "example."), "0 5 5060 sip");
    ASSERT_EQ(fromtext(IN, dns_rdatatype_naptr, "1 2 \"\" \"\" \"\" svc", &wire, "example."),
              OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_naptr, wire, "example."), "1 2 \"\" \"\" \"\" svc");
    // None of the one-line types use parentheses in multi-line style.
    EXPECT_EQ(totext(IN, dns_rdatatype_naptr, wire, nullptr, DNS_RDATATEXT_MULTILINE, 20, "\n"),
              "1 2 \"\" \"\" \"\" svc.example.");
}

// One text that the reader must refuse, with the result and the error line it must produce. The
// texts are read without an origin, so names in them are absolute or are reached after the point
// of failure.
struct BadText {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    omu_result_t result;
    // An empty string is found in any line, so a row that leaves this empty checks the result's
    // text alone.
    const char *near;  // the token the error line must name
};

// Rows sit just beyond what is accepted. 65536 is one more than a two-byte field holds, while
// text_cases shows 65535 passing; 256 is the same step for the one-byte SSHFP fields. Missing
// tokens give an unexpected end at "eol", and one token too many gives an extra-token error naming
// the surplus one.
const BadText bad_text[] = {
    {IN, dns_rdatatype_minfo, "a.example.", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_rp, "a..example. b.", DNS_R_EMPTYLABEL, "'a..example.'"},
    {IN, dns_rdatatype_mx, "65536 .", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_mx, "x .", OMU_R_BADNUMBER, "'x'"},
    {IN, dns_rdatatype_mx, "10", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_mx, "10 a. b.", DNS_R_EXTRATOKEN, "'b.'"},
    {IN, dns_rdatatype_afsdb, "70000 a.", OMU_R_RANGE, "70000"},
    {IN, dns_rdatatype_px, "1 a.", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_srv, "0 0 65536 .", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_srv, "0 65536 0 .", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_srv, "0 0 0", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_txt, "", OMU_R_UNEXPECTEDEND, "eol"},
    // A refused quoted string is named by its position only.
    {IN, dns_rdatatype_txt, "\"a\\25\"", DNS_R_SYNTAX, ":1: syntax error"},
    {IN, dns_rdatatype_txt, "\"\\256\"", DNS_R_SYNTAX, ":1: syntax error"},
    {IN, dns_rdatatype_txt, "a\\25", DNS_R_SYNTAX, "'a\\25'"},
    {IN, dns_rdatatype_spf, "", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_hinfo, "\"cpu\"", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_hinfo, "a b c", DNS_R_EXTRATOKEN, "'c'"},
    {IN, dns_rdatatype_x25, "123", DNS_R_SYNTAX, "123"},
    {IN, dns_rdatatype_x25, "12a4", OMU_R_RANGE, "12a4"},
    {IN, dns_rdatatype_x25, "\\0491234", OMU_R_RANGE, "'\\0491234'"},
    {IN, dns_rdatatype_isdn, "", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_isdn, "1 2 3", DNS_R_EXTRATOKEN, "'3'"},
    {IN, dns_rdatatype_gpos, "1 2", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_null, "01", DNS_R_SYNTAX, "'01'"},
    {IN, dns_rdatatype_unspec, "zx 4 0 4 1", DNS_R_BADCKSUM, ""},
    {IN, dns_rdatatype_naptr, "65536 0 \"\" \"\" \"\" .", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_naptr, "0 0 \"\" \"\" \"!a!b\" .", DNS_R_SYNTAX, ":1: syntax error"},
    {IN, dns_rdatatype_naptr, "0 0 \"\" \"\" \"!(a!\\\\1!\" .", DNS_R_SYNTAX, ":1: syntax error"},
    {IN, dns_rdatatype_naptr, "0 0 \"\" \"\" \"\"", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_cert, "NOSUCH 0 0", DNS_R_UNKNOWN, "'NOSUCH'"},
    {IN, dns_rdatatype_cert, "PGP 65536 0", OMU_R_RANGE, "65536"},
    {IN, dns_rdatatype_cert, "PGP 0 NOSUCHALG", DNS_R_UNKNOWN, "'NOSUCHALG'"},
    {IN, dns_rdatatype_cert, "PGP 0 0 !!!!", OMU_R_BADBASE64, ""},
    {IN, dns_rdatatype_sshfp, "256 1 abcd", OMU_R_RANGE, "256"},
    {IN, dns_rdatatype_sshfp, "1 256 abcd", OMU_R_RANGE, "256"},
    {IN, dns_rdatatype_sshfp, "1 1 abc", OMU_R_BADHEX, ""},
    // Text needs what wire needs: at least two fingerprint bytes.
    {IN, dns_rdatatype_sshfp, "1 1", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_sshfp, "1 1 ab", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_dhcid, "", OMU_R_UNEXPECTEDEND, "eol"},
    // The generic form of a known type passes that type's wire check.
    {IN, dns_rdatatype_sshfp, "\\# 3 010101", OMU_R_UNEXPECTEDEND, ""},
    {IN, dns_rdatatype_x25, "\\# 4 03313233", DNS_R_FORMERR, ""},
    {IN, dns_rdatatype_mx, "\\# 4 000a c000", DNS_R_DISALLOWED, ""},
};

// Checks the report as well as the verdict. Someone mending a zone file sees only the error line,
// so it has to carry both the result's text and the place or token at fault.
TEST_F(RdataTypes2, BadTextIsRefusedNamingTheToken) {
    for (const BadText &c : bad_text) {
        SCOPED_TRACE(c.text);
        errors.clear();
        bytes wire;
        EXPECT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire)), rt(c.result));
        // Exactly one line is wanted: silence and a repeated report both fail. The assertion is
        // fatal because errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.near), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(rt(c.result)), std::string::npos) << errors[0];
    }
}

// A character string has a one-byte length, so 255 bytes is the longest one. The test steps over
// that edge and then repeats it with escapes, to show that the limit is on stored bytes and not on
// typed characters.
TEST_F(RdataTypes2, TextStringLimits) {
    bytes wire;
    std::string s255(255, 'x'), s256(256, 'x');
    ASSERT_EQ(fromtext(IN, dns_rdatatype_txt, "\"" + s255 + "\"", &wire), OMU_R_SUCCESS);
    // One length byte and 255 bytes of text.
    EXPECT_EQ(wire.size(), 256u);
    // An overlong string is refused as a whole. It is neither cut to 255 bytes nor split into a
    // second string, either of which would silently change the record.
    EXPECT_EQ(fromtext(IN, dns_rdatatype_txt, "\"" + s256 + "\"", &wire), OMU_R_NOSPACE);
    // An escape counts as one byte.
    std::string esc;
    // "\\065" is the decimal escape for A. The loop builds 1020 characters of text that must
    // shrink to 255 bytes and so just fit.
    for (int i = 0; i < 255; i++) esc += "\\065";
    ASSERT_EQ(fromtext(IN, dns_rdatatype_txt, "\"" + esc + "\"", &wire), OMU_R_SUCCESS);
    // The braces make a vector of one byte with the value 255, while the parentheses make 255
    // bytes of A. Swapping the two notations would change what is expected.
    EXPECT_EQ(wire, cat({bytes{255}, bytes(255, 'A')}));
}

// ---------------------------------------------------------------------------
// Check-names and the MX address check while reading text.

constexpr unsigned int NC = DNS_RDATAOPT_NAMECHECK, FATAL = DNS_RDATAOPT_NAMECHECKFATAL,
                       MXC = DNS_RDATAOPT_MXCHECK, MXF = DNS_RDATAOPT_MXCHECKFATAL;

// One reading of a text under a set of check options. It is expected either to succeed with the
// stated number of warnings or to be refused with one error and no warning.
struct CheckCase {
    dns_rdatatype_t type;
    const char *text;
    unsigned int options;
    omu_result_t result;
    size_t warnings;
};

// A check bit alone warns and accepts, the check bit with its fatal bit refuses, and a fatal bit
// alone has no effect; the three mail_1 rows walk through this. The table also fixes which names
// count: both in MINFO, the first in RP, none in KX, PX or NAPTR. A mailbox's first label is free,
// so john\\.doe passes while an underscore in the domain after it does not.
const CheckCase check_cases[] = {
    {dns_rdatatype_minfo, "good.example. john.ex_ample.", NC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_minfo, "good.example. john.ex_ample.", NC | FATAL, DNS_R_BADNAME, 0},
    {dns_rdatatype_minfo, "john\\.doe.example. john.doe.example.", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_minfo, ". .", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_rp, "good.example. john.ex_ample.", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_rp, "john.ex_ample. good.example.", NC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 mail_1.example.", NC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 mail_1.example.", NC | FATAL, DNS_R_BADNAME, 0},
    {dns_rdatatype_mx, "10 mail_1.example.", FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_afsdb, "1 a_b.example.", NC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_rt, "1 a_b.example.", NC | FATAL, DNS_R_BADNAME, 0},
    {dns_rdatatype_kx, "1 a_b.example.", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_px, "1 a_b.example. c_d.example.", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_srv, "0 0 5060 _sip._udp.example.", NC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_srv, "0 0 5060 _sip._udp.example.", NC | FATAL, DNS_R_BADNAME, 0},
    {dns_rdatatype_srv, "0 0 5060 .", NC | FATAL, OMU_R_SUCCESS, 0},
    {dns_rdatatype_naptr, "0 0 \"\" \"\" \"\" a_b.example.", NC | FATAL, OMU_R_SUCCESS, 0},
    // Exchanges written as addresses.
    {dns_rdatatype_mx, "10 192.0.2.1", MXC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 192.0.2.1.", MXC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 10", MXC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 ::1", MXC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_mx, "10 192.0.2.1", MXC | MXF, DNS_R_MXISADDRESS, 0},
    {dns_rdatatype_mx, "10 ::1", MXC | MXF, DNS_R_MXISADDRESS, 0},
    {dns_rdatatype_mx, "10 192.0.2.1", MXF, OMU_R_SUCCESS, 0},
    {dns_rdatatype_mx, "10 mail1", MXC | MXF, OMU_R_SUCCESS, 0},
    {dns_rdatatype_mx, "10 192.0.2.1.example", MXC | MXF, OMU_R_SUCCESS, 0},
    {dns_rdatatype_mx, "10 ::1.", MXC, OMU_R_SUCCESS, 1},
    {dns_rdatatype_afsdb, "10 192.0.2.1", MXC | MXF, OMU_R_SUCCESS, 0},
};

// Runs each row twice, with callbacks and without. The verdict must not depend on whether somebody
// is listening for the report.
TEST_F(RdataTypes2, NameAndAddressChecksWhileReading) {
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(std::string(c.text) + " options " + std::to_string(c.options));
        warnings.clear();
        errors.clear();
        bytes wire;
        // The origin is needed by rows such as "10 mail1" and "10 192.0.2.1.example", whose names
        // lack a final dot. It also shows that an address without a dot is caught as typed,
        // although it could be read as a relative name below example.
        omu_result_t r = fromtext(IN, c.type, c.text, &wire, "example.", c.options);
        EXPECT_EQ(rt(r), rt(c.result));
        EXPECT_EQ(warnings.size(), c.warnings);
        if (c.result != OMU_R_SUCCESS) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(rt(c.result)), std::string::npos) << errors[0];
        }
        // No row sets both the name check and the MX address check, so the options alone tell
        // which of the two warnings is due. A row that mixed them would need a finer test here.
        if (!warnings.empty()) {
            bool mx = (c.options & MXC) != 0;
            EXPECT_NE(warnings[0].find(mx ? "MX is an address" : "bad name (check-names)"),
                      std::string::npos)
                << warnings[0];
        }
        // Without callbacks nothing is reported and the verdict is the same.
        EXPECT_EQ(rt(fromtext(IN, c.type, c.text, &wire, "example.", c.options, false)),
                  rt(c.result));
    }
}

// ---------------------------------------------------------------------------
// Wire form.

struct WireCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    // Hex of the whole record data; spaces are there for reading.
    const char *data;
    // The rows of struct_cases use this type too and are all successes, since that test first
    // requires the wire reader to accept them.
    omu_result_t result;
};

// For most types the rows step around the shortest valid record. With MX, 000a lacks the name,
// 000a00 is preference 10 with the root, and 000a0000 has one byte too many. In TXT the same
// surplus zero is a second, empty string and is fine. An X25 row that has both a short number and
// a leftover byte reports the leftover. In NAPTR an expression of three delimiters passes and one
// of two does not.
const WireCase wire_cases[] = {
    {IN, dns_rdatatype_minfo, "0000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_minfo, "00", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_minfo, "000000", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_mx, "00", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_mx, "000a", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_mx, "000a00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_mx, "000a0000", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_afsdb, "00", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_px, "000a00", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_px, "000a0000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_srv, "0000000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_srv, "00000000000000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_kx, "000100", OMU_R_SUCCESS},
    {IN, dns_rdatatype_txt, "", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_txt, "00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_txt, "0000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_txt, "0261", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_spf, "", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_hinfo, "0161", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_hinfo, "01610162", OMU_R_SUCCESS},
    {IN, dns_rdatatype_hinfo, "0161016200", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_x25, "0431323334", OMU_R_SUCCESS},
    {IN, dns_rdatatype_x25, "03313233", DNS_R_FORMERR},
    {IN, dns_rdatatype_x25, "0331323334", DNS_R_EXTRADATA},
    // Digits only, as text demands, so that what is read can be printed
    // and read back.
    {IN, dns_rdatatype_x25, "0431323a34", DNS_R_FORMERR},
    {IN, dns_rdatatype_x25, "04313233 34", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "0131", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "013100", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "01310000", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_isdn, "", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_gpos, "0000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_gpos, "000000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_null, "", OMU_R_SUCCESS},
    {IN, dns_rdatatype_unspec, "00ff", OMU_R_SUCCESS},
    {IN, dns_rdatatype_naptr, "000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_naptr, "00000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_naptr, "0000000000000000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_naptr, "00000000000003212121 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_naptr, "00000000000002212100", DNS_R_SYNTAX},
    {IN, dns_rdatatype_cert, "00010002", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_cert, "0001000205", OMU_R_SUCCESS},
    {IN, dns_rdatatype_sshfp, "010101", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_sshfp, "01010102", OMU_R_SUCCESS},
    {IN, dns_rdatatype_dhcid, "", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_dhcid, "00", OMU_R_SUCCESS},
};

// Runs the wire reader over plain record data with no message around it. Accepted data must come
// out byte for byte, and must survive rendering too.
TEST_F(RdataTypes2, WireInput) {
    for (const WireCase &c : wire_cases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " " + c.data);
        bytes data = unhex(c.data), out;
        omu_result_t r = fromwire(c.cls, c.type, data, &out);
        EXPECT_EQ(rt(r), rt(c.result));
        // After a refusal there is no record to compare, so the row ends with the verdict.
        if (r != OMU_R_SUCCESS) continue;
        EXPECT_EQ(out, data);
        // Written back it is the same bytes.
        EXPECT_EQ(tohex(render(c.cls, c.type, out, "other.")), tohex(data));
    }
}

// Either error would be a fair answer when both buffers are short. The test fixes which one is
// reported, so that reordering the checks in one of these readers is noticed.
TEST_F(RdataTypes2, WireRoomAndSourceOrder) {
    // With both the source and the target short, AFSDB and RT test the
    // room first and MX the source.
    bytes one = unhex("00");
    for (dns_rdatatype_t type : {dns_rdatatype_afsdb, dns_rdatatype_rt, dns_rdatatype_mx}) {
        omu_buffer_t source;
        omu_buffer_init(&source, one.data(), 1);
        // Marks the byte as present in the buffer. The next call makes that byte the active
        // region, which is the part the reader takes as record data; one byte is half of the
        // two-byte preference.
        omu_buffer_add(&source, 1);
        omu_buffer_setactive(&source, 1);
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
        // One byte of room is also too little for the preference, which makes both shortages true
        // at once.
        unsigned char buf[1];
        omu_buffer_t target;
        omu_buffer_init(&target, buf, 1);
        // The record argument is null because only the result matters here. The readers work on
        // the two buffers and need no record to fill in.
        EXPECT_EQ(rt(dns_rdata_fromwire(nullptr, IN, type, &source, &dctx, 0, &target)),
                  rt(type == dns_rdatatype_mx ? OMU_R_UNEXPECTEDEND : OMU_R_NOSPACE))
            << type;
    }
}

// A message holding "example." at offset 12 and record data after it
// whose name is a pointer to it.
TEST_F(RdataTypes2, CompressionPointersByTypeAndContext) {
    // Twelve bytes is the size of a DNS message header; its content plays no part here. It puts
    // the owner name at offset 12, which is what the pointer c00c refers to: the two top bits mark
    // a pointer and the rest is 12.
    bytes head(12, 0);
    bytes owner = unhex("076578616d706c6500");
    struct Case {
        dns_rdatatype_t type;
        // What comes before the pointer also carries the fields that precede the name: a two-byte
        // preference for MX, six bytes for SRV, and for PX a preference with a root name, so that
        // the pointer falls on the second name.
        const char *before;  // the data's bytes before the pointer
        bool global;         // the type allows the pointer under a strict context
    } cases[] = {
        {dns_rdatatype_minfo, "", true},
        {dns_rdatatype_minfo, "01 61 c00c", true},
        {dns_rdatatype_mx, "000a", true},
        {dns_rdatatype_rp, "", false},
        {dns_rdatatype_afsdb, "0001", false},
        {dns_rdatatype_rt, "0001", false},
        {dns_rdatatype_kx, "0001", false},
        {dns_rdatatype_px, "0001 00", false},
        {dns_rdatatype_srv, "000000000000", false},
        {dns_rdatatype_naptr, "00000000 00 00 00", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        bytes msg = cat({head, owner, unhex(c.before), unhex("c00c")});
        // MINFO and RP hold two names, so one pointer would be an incomplete record. The bare
        // MINFO row gets two pointers, and RP gets a pointer followed by the root; the other MINFO
        // row already has its first name in the bytes before the pointer.
        if (c.type == dns_rdatatype_minfo && strlen(c.before) == 0)
            msg = cat({head, owner, unhex("c00c c00c")});
        else if (c.type == dns_rdatatype_rp)
            msg = cat({head, owner, unhex("c00c 00")});
        bytes out;
        // Record data starts at offset 21, after 12 header bytes and the 9 bytes of the owner
        // name. The whole message is passed, as the pointer reaches back to before that offset.
        omu_result_t strict = fromwire(IN, c.type, msg, 21, DNS_DECOMPRESS_STRICT, &out);
        EXPECT_EQ(rt(strict),
                  rt(c.global ? omu_result_t{OMU_R_SUCCESS} : omu_result_t{DNS_R_DISALLOWED}));
        // The same bytes are accepted by every type once the context allows pointers anywhere.
        // This shows that the refusal above came from the type's rule and not from malformed data.
        ASSERT_EQ(rt(fromwire(IN, c.type, msg, 21, DNS_DECOMPRESS_ANY, &out)), rt(OMU_R_SUCCESS));
        // The pointer is expanded in the stored data.
        std::string hex = tohex(out);
        EXPECT_NE(hex.find(tohex(owner)), std::string::npos) << hex;
        // A stored record is used away from its message, where an offset would mean nothing, so no
        // pointer may remain in it.
        EXPECT_EQ(hex.find("c00c"), std::string::npos) << hex;
    }
}

TEST_F(RdataTypes2, RenderingCompressesOnlyWhereTheTypeAllows) {
    // After the owner example. at offset 12, MX and MINFO may point at it,
    // the later types write it whole.
    bytes mx = unhex("000a 076578616d706c6500");
    // The name in the data equals the owner, so its nine bytes become the two-byte pointer to
    // offset 12, after the untouched preference.
    EXPECT_EQ(tohex(render(IN, dns_rdatatype_mx, mx, "example.")), "000ac00c");
    bytes minfo = unhex("076578616d706c6500 01610765 78616d706c6500");
    // The first name is the owner itself and becomes a bare pointer. The second, a.example.,
    // shares only the ending, so its own label 0161 is written and a pointer follows it.
    EXPECT_EQ(tohex(render(IN, dns_rdatatype_minfo, minfo, "example.")), "c00c0161c00c");
    bytes rp = unhex("076578616d706c6500 076578616d706c6500");
    // The two names are equal to the owner and to each other, and still neither is shortened: RP
    // must not point at either.
    EXPECT_EQ(tohex(render(IN, dns_rdatatype_rp, rp, "example.")), tohex(rp));
    // The MX bytes can be reused because these three types have the same layout, a two-byte number
    // and one name.
    for (dns_rdatatype_t type : {dns_rdatatype_afsdb, dns_rdatatype_rt, dns_rdatatype_kx}) {
        EXPECT_EQ(tohex(render(IN, type, mx, "example.")), tohex(mx)) << type;
    }
    bytes srv = unhex("000000050013 076578616d706c6500");
    EXPECT_EQ(tohex(render(IN, dns_rdatatype_srv, srv, "example.")), tohex(srv));
    bytes naptr = unhex("00010002 0173 00 00 076578616d706c6500");
    EXPECT_EQ(tohex(render(IN, dns_rdatatype_naptr, naptr, "example.")), tohex(naptr));
}

// The option must reach the embedded names without touching character strings, whose case is part
// of their value.
TEST_F(RdataTypes2, DowncaseOptionLowersNamesOnly) {
    bytes out;
    // The flags and service hold capital letters, 53 and 41, and so does the replacement name.
    // Only the name's 41 may turn into 61.
    ASSERT_EQ(fromwire(IN, dns_rdatatype_naptr, unhex("00000000 0153 0141 00 01 41 00"), 0,
                       DNS_DECOMPRESS_STRICT, &out, DNS_RDATAOPT_DOWNCASE),
              OMU_R_SUCCESS);
    EXPECT_EQ(tohex(out), tohex(unhex("00000000 0153 0141 00 016100")));
    // The same option given to the text reader, with a name that has capitals in both labels.
    ASSERT_EQ(
        fromtext(IN, dns_rdatatype_mx, "1 MAIL.Example.", &out, nullptr, DNS_RDATAOPT_DOWNCASE),
        OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_mx, out), "1 mail.example.");
}

// ---------------------------------------------------------------------------
// Canonical order, digests.

struct OrderCase {
    dns_rdatatype_t type;
    // Both texts are converted without an origin, so their names must be absolute.
    const char *lower;  // text of the record that orders first
    const char *higher;
};

// Rows pair an early field that decides with a later one that points the other way: preference 9
// sorts before 10 although z.example. is after a.example. Numbers compare as unsigned values, so
// 255 is before 256. Strings compare with their length byte first, which puts NAPTR "z" (01 7a)
// before "aa" (02 61 61). Where one record is a prefix of the other, the shorter comes first.
const OrderCase order_cases[] = {
    {dns_rdatatype_minfo, "a.example. z.example.", "b.example. a.example."},
    {dns_rdatatype_mx, "9 z.example.", "10 a.example."},
    {dns_rdatatype_mx, "10 a.example.", "10 b.example."},
    {dns_rdatatype_mx, "255 a.", "256 a."},
    {dns_rdatatype_px, "1 a. z.", "1 b. a."},
    {dns_rdatatype_px, "1 a. a.", "1 a. b."},
    {dns_rdatatype_srv, "10 20 5061 b.example.", "10 60 5060 a.example."},
    {dns_rdatatype_srv, "10 20 5060 z.example.", "10 20 5061 a.example."},
    {dns_rdatatype_txt, "A", "a"},
    {dns_rdatatype_txt, "a", "a b"},
    {dns_rdatatype_naptr, "1 1 \"z\" \"\" \"\" .", "1 1 \"aa\" \"\" \"\" ."},
    {dns_rdatatype_naptr, "1 1 \"\" \"\" \"\" a.", "1 1 \"\" \"\" \"\" b."},
    {dns_rdatatype_naptr, "0 9 \"\" \"\" \"\" .", "1 0 \"\" \"\" \"\" ."},
    {dns_rdatatype_cert, "1 0 0", "1 0 0 AA=="},
    {dns_rdatatype_sshfp, "1 1 00ff", "1 1 0100"},
};

// Tests the comparison in both directions and against itself, because sorting a set of records
// needs a consistent order. It then checks where letter case counts and where it does not.
TEST_F(RdataTypes2, CanonicalOrder) {
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        bytes lo, hi;
        ASSERT_EQ(fromtext(IN, c.type, c.lower, &lo), OMU_R_SUCCESS);
        ASSERT_EQ(fromtext(IN, c.type, c.higher, &hi), OMU_R_SUCCESS);
        // The rdata refer to the bytes of lo and hi rather than holding copies, so both vectors
        // must stay alive and unchanged until the comparisons are done.
        dns_rdata_t a = make(IN, c.type, lo), b = make(IN, c.type, hi);
        EXPECT_LT(dns_rdata_compare(&a, &b), 0);
        EXPECT_GT(dns_rdata_compare(&b, &a), 0);
        EXPECT_LT(dns_rdata_casecompare(&a, &b), 0);
        EXPECT_EQ(dns_rdata_compare(&a, &a), 0);
    }
    // Names compare without regard to case; strings do not.
    bytes m1, m2, n1, n2, t1, t2;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_mx, "10 MAIL.example.", &m1), OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_mx, "10 mail.example.", &m2), OMU_R_SUCCESS);
    dns_rdata_t a = make(IN, dns_rdatatype_mx, m1), b = make(IN, dns_rdatatype_mx, m2);
    // The stored bytes differ, M being 4d and m 6d, so a plain byte comparison would not give
    // zero.
    EXPECT_EQ(dns_rdata_compare(&a, &b), 0);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_naptr, "1 1 \"\" \"\" \"\" A.", &n1), OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_naptr, "1 1 \"\" \"\" \"\" a.", &n2), OMU_R_SUCCESS);
    // The two variables are pointed at other data here. The earlier vectors are left alone and a
    // fresh pair is used for each step.
    a = make(IN, dns_rdatatype_naptr, n1);
    b = make(IN, dns_rdatatype_naptr, n2);
    EXPECT_EQ(dns_rdata_compare(&a, &b), 0);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_hinfo, "A b", &t1), OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_hinfo, "a b", &t2), OMU_R_SUCCESS);
    a = make(IN, dns_rdatatype_hinfo, t1);
    b = make(IN, dns_rdatatype_hinfo, t2);
    // A is 41 and a is 61, so the record with the capital sorts first.
    EXPECT_LT(dns_rdata_casecompare(&a, &b), 0);
    // Opaque data: a shorter common prefix first.
    bytes short_null = unhex("0102"), long_null = unhex("010200");
    a = make(IN, dns_rdatatype_null, short_null);
    b = make(IN, dns_rdatatype_null, long_null);
    EXPECT_LT(dns_rdata_compare(&a, &b), 0);
}

// Checks the bytes handed to a digest callback. Names must arrive in lower case, so that records
// differing only in the case of a name give one digest, while character strings keep their case.
TEST_F(RdataTypes2, DigestIsTheCanonicalForm) {
    struct Case {
        dns_rdatatype_t type;
        const char *text;
        // The expected calls in order, one string of hex for each. Plain fields that lie together
        // form one piece and each name another, as in SRV: six bytes of numbers, then the name.
        // Regrouping the calls would fail this test even if the joined bytes stayed the same.
        std::vector<std::string> pieces;
    } cases[] = {
        {dns_rdatatype_mx, "10 MAIL.Ex.", {"000a", "046d61696c02657800"}},
        {dns_rdatatype_minfo, "A. B.", {"016100", "016200"}},
        {dns_rdatatype_px, "1 A. B.", {"0001", "016100", "016200"}},
        {dns_rdatatype_srv, "1 2 3 T.", {"000100020003", "017400"}},
        {dns_rdatatype_naptr, "1 2 \"S\" \"X\" \"\" Y.", {"0001000201530158 00", "017900"}},
        {dns_rdatatype_txt, "\"A\" \"b\"", {"01410162"}},
        {dns_rdatatype_cert, "1 2 3 AQ==", {"000100020301"}},
        {dns_rdatatype_sshfp, "1 2 ABCD", {"0102abcd"}},
        {dns_rdatatype_dhcid, "AQ==", {"01"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(IN, c.type, wire);
        std::vector<std::string> pieces;
        // collect_hex notes one string per call, so the vector shows the boundaries as well as the
        // data.
        ASSERT_EQ(dns_rdata_digest(&rdata, collect_hex, &pieces), OMU_R_SUCCESS);
        std::vector<std::string> want;
        for (const std::string &p : c.pieces) want.push_back(tohex(unhex(p)));
        EXPECT_EQ(pieces, want);
    }
}

// ---------------------------------------------------------------------------
// Owner and embedded-name checks, additional data.

TEST_F(RdataTypes2, CheckOwner) {
    // Three owners with different faults as host names: a wildcard, an underscore within a label,
    // and the underscore labels usual for services.
    Name star("*.example."), under("a_b.example."), srvowner("_sip._udp.example.");
    // The last argument says whether a wildcard owner is acceptable. The same name passes and then
    // fails for MX as it changes.
    EXPECT_TRUE(dns_rdata_checkowner(star.name, IN, dns_rdatatype_mx, true));
    EXPECT_FALSE(dns_rdata_checkowner(star.name, IN, dns_rdatatype_mx, false));
    EXPECT_FALSE(dns_rdata_checkowner(under.name, IN, dns_rdatatype_mx, false));
    // These types make no host-name demand on their owner, so the underscore that MX refuses
    // passes.
    for (dns_rdatatype_t type :
         {dns_rdatatype_afsdb, dns_rdatatype_rt, dns_rdatatype_kx, dns_rdatatype_px,
          dns_rdatatype_srv, dns_rdatatype_minfo, dns_rdatatype_rp, dns_rdatatype_txt,
          dns_rdatatype_naptr, dns_rdatatype_cert, dns_rdatatype_dhcid, dns_rdatatype_null}) {
        EXPECT_TRUE(dns_rdata_checkowner(under.name, IN, type, false)) << type;
    }
    EXPECT_TRUE(dns_rdata_checkowner(srvowner.name, IN, dns_rdatatype_srv, false));
}

// Applies the name check to finished records instead of text being read. Which names count is the
// same as in check_cases: both for MINFO, the first for RP, and none for KX, PX and NAPTR. The
// root passes for MX and SRV.
TEST_F(RdataTypes2, CheckNames) {
    struct Case {
        dns_rdatatype_t type;
        const char *text;
        const char *bad;  // the offending name, or null when the record passes
    } cases[] = {
        {dns_rdatatype_mx, "1 a_b.example.", "a_b.example."},
        {dns_rdatatype_mx, "1 .", nullptr},
        {dns_rdatatype_afsdb, "1 a_b.example.", "a_b.example."},
        {dns_rdatatype_rt, "1 a_b.example.", "a_b.example."},
        {dns_rdatatype_kx, "1 a_b.example.", nullptr},
        {dns_rdatatype_px, "1 a_b. c_d.", nullptr},
        {dns_rdatatype_srv, "1 1 1 _x.example.", "_x.example."},
        {dns_rdatatype_srv, "1 1 1 .", nullptr},
        {dns_rdatatype_minfo, "good.example. john.ex_ample.", "john.ex_ample."},
        {dns_rdatatype_minfo, "john.ex_ample. good.example.", "john.ex_ample."},
        {dns_rdatatype_rp, "good.example. john.ex_ample.", nullptr},
        {dns_rdatatype_rp, "john.ex_ample. good.example.", "john.ex_ample."},
        {dns_rdatatype_naptr, "1 1 \"\" \"\" \"\" a_b.", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(IN, c.type, wire);
        dns_fixedname_t fbad;
        // initname ties the name to storage inside fbad, which gives checknames somewhere to put
        // the offending name.
        dns_name_t *bad = dns_fixedname_initname(&fbad);
        omu_boolean_t ok = dns_rdata_checknames(&rdata, nullptr, bad);
        // A row without an offending name is one that must pass, so the table needs no separate
        // verdict.
        EXPECT_EQ(ok, c.bad == nullptr);
        if (c.bad != nullptr) {
            EXPECT_EQ(name_text(bad), c.bad);
        }
        // Callers that want only the verdict may pass null for the name, and the answer must not
        // change.
        EXPECT_EQ(dns_rdata_checknames(&rdata, nullptr, nullptr), ok);
    }
}

// One request for additional data. The name is kept as text so that the log does not depend on the
// caller's name once the callback has returned.
struct AddCall {
    std::string name;
    dns_rdatatype_t type;
};
struct AddLog {
    std::vector<AddCall> calls;
    unsigned int fail_at = 0;  // 1-based call that fails, 0 none
};
// Records the request before deciding whether to fail, so the failing call is in the log too. With
// fail_at 1 the size is 1 after the first push and the call fails; with 0 nothing matches, because
// the size is then at least 1.
omu_result_t add_cb(void *arg, dns_name_t *name, dns_rdatatype_t type) {
    auto *log = static_cast<AddLog *>(arg);
    log->calls.push_back({name_text(name), type});
    return log->calls.size() == log->fail_at ? OMU_R_FAILURE : OMU_R_SUCCESS;
}

// Records what a server would be told to look up alongside each record. RT asks for X25, ISDN and
// then A under the same name, and the order is checked. For NAPTR the first S or A among the flags
// decides, in either case: "xSa" gives SRV and "As" gives A, one request each, and "U" gives none.
TEST_F(RdataTypes2, AdditionalData) {
    struct Case {
        dns_rdatatype_t type;
        const char *text;
        std::vector<dns_rdatatype_t> types;  // asked for the one name
        const char *name;
    } cases[] = {
        {dns_rdatatype_mx, "1 mx.example.", {dns_rdatatype_a}, "mx.example."},
        {dns_rdatatype_afsdb, "1 db.example.", {dns_rdatatype_a}, "db.example."},
        {dns_rdatatype_rt,
         "1 r.example.",
         {dns_rdatatype_x25, dns_rdatatype_isdn, dns_rdatatype_a},
         "r.example."},
        {dns_rdatatype_kx, "1 k.example.", {dns_rdatatype_a}, "k.example."},
        {dns_rdatatype_srv, "1 1 1 s.example.", {dns_rdatatype_a}, "s.example."},
        {dns_rdatatype_px, "1 a. b.", {}, nullptr},
        {dns_rdatatype_minfo, "a. b.", {}, nullptr},
        {dns_rdatatype_rp, "a. b.", {}, nullptr},
        {dns_rdatatype_naptr,
         "1 1 \"xSa\" \"\" \"\" n.example.",
         {dns_rdatatype_srv},
         "n.example."},
        {dns_rdatatype_naptr, "1 1 \"a\" \"\" \"\" n.example.", {dns_rdatatype_a}, "n.example."},
        {dns_rdatatype_naptr, "1 1 \"As\" \"\" \"\" n.example.", {dns_rdatatype_a}, "n.example."},
        {dns_rdatatype_naptr, "1 1 \"U\" \"\" \"\" n.example.", {}, nullptr},
        {dns_rdatatype_txt, "x", {}, nullptr},
        {dns_rdatatype_cert, "1 1 1", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(IN, c.type, wire);
        AddLog log;
        ASSERT_EQ(dns_rdata_additionaldata(&rdata, add_cb, &log), OMU_R_SUCCESS);
        // Fatal, because the loop below indexes the log by the length of the expected list.
        ASSERT_EQ(log.calls.size(), c.types.size());
        for (size_t i = 0; i < c.types.size(); i++) {
            EXPECT_EQ(log.calls[i].type, c.types[i]);
            EXPECT_EQ(log.calls[i].name, c.name);
        }
    }
    // A failing call stops RT's list and is returned.
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_rt, "1 r.example.", &wire), OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_rt, wire);
    AddLog log;
    // RT would make three requests for this record. Failing the first and finding one entry in the
    // log shows that the other two were not made.
    log.fail_at = 1;
    EXPECT_EQ(dns_rdata_additionaldata(&rdata, add_cb, &log), OMU_R_FAILURE);
    EXPECT_EQ(log.calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// Structures.

// Storage for any of the structures.
struct alignas(std::max_align_t) Any {
    // Must be at least as large as the biggest structure placed in it, since dns_rdata_tostruct
    // receives a bare pointer and cannot know the room. The alignment lets the same bytes stand
    // for any of the structure types.
    unsigned char bytes[512];
};

// Record data that goes wire -> structure -> wire unchanged, with and
// without a memory context.
const WireCase struct_cases[] = {
    {IN, dns_rdatatype_minfo, "016100 016200", OMU_R_SUCCESS},
    {IN, dns_rdatatype_rp, "00 0174 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_mx, "000a 026d7800", OMU_R_SUCCESS},
    {IN, dns_rdatatype_afsdb, "0007 0100 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_rt, "ffff 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_kx, "0001 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_px, "0001 016100 016200", OMU_R_SUCCESS},
    {IN, dns_rdatatype_srv, "0001 0002 0003 017400", OMU_R_SUCCESS},
    {IN, dns_rdatatype_txt, "00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_txt, "0161 0162 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_spf, "0b763d7370663120 2b616c6c", OMU_R_SUCCESS},
    {IN, dns_rdatatype_hinfo, "0161 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_x25, "0431323334", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "0131", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "0131 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_isdn, "0131 0132", OMU_R_SUCCESS},
    {IN, dns_rdatatype_gpos, "0131 00 0133", OMU_R_SUCCESS},
    {IN, dns_rdatatype_gpos, "00 00 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_null, "", OMU_R_SUCCESS},
    {IN, dns_rdatatype_null, "00ff", OMU_R_SUCCESS},
    {IN, dns_rdatatype_unspec, "", OMU_R_SUCCESS},
    {IN, dns_rdatatype_unspec, "01", OMU_R_SUCCESS},
    {IN, dns_rdatatype_naptr, "0001 0002 0153 00 03212121 00", OMU_R_SUCCESS},
    {IN, dns_rdatatype_cert, "0001 0002 03", OMU_R_SUCCESS},
    {IN, dns_rdatatype_cert, "0001 0002 03 abcdef", OMU_R_SUCCESS},
    {IN, dns_rdatatype_sshfp, "0102 abcd", OMU_R_SUCCESS},
    {IN, dns_rdatatype_dhcid, "000201 ff", OMU_R_SUCCESS},
};

// Converts each record to its structure and back, first borrowing from the record and then with
// copies taken from mctx. Memory use is compared with the starting level, so a leak in any type's
// conversion shows up in that type's row.
TEST_F(RdataTypes2, StructuresRoundTrip) {
    for (const WireCase &c : struct_cases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " " + c.data);
        bytes data = unhex(c.data), checked;
        // Confirms that the row is a valid record, so that a later mismatch is the fault of the
        // structure code.
        ASSERT_EQ(rt(fromwire(c.cls, c.type, data, &checked)), rt(OMU_R_SUCCESS));
        // The cast gives both list elements the same type. With null the structure refers to the
        // record's own bytes; with mctx it owns copies that have to be freed.
        for (omu_mem_t *m : {static_cast<omu_mem_t *>(nullptr), mctx}) {
            size_t before = omu_mem_inuse(mctx);
            Any st;
            // Fills the storage with a pattern, so that a member which the conversion forgets to
            // set holds rubbish instead of a convenient zero.
            memset(st.bytes, 0xa5, sizeof(st.bytes));
            dns_rdata_t rdata = make(c.cls, c.type, data);
            ASSERT_EQ(dns_rdata_tostruct(&rdata, st.bytes, m), OMU_R_SUCCESS);
            // Each structure starts with the common header, which lets the test read class and
            // type without knowing which structure it has.
            auto *common = reinterpret_cast<dns_rdatacommon_t *>(st.bytes);
            EXPECT_EQ(common->rdtype, c.type);
            EXPECT_EQ(common->rdclass, c.cls);
            if (m == nullptr) {
                // Without a context nothing may be allocated, as nobody would be asked to free it.
                EXPECT_EQ(omu_mem_inuse(mctx), before);
            }
            unsigned char buf[600];
            omu_buffer_t target;
            omu_buffer_init(&target, buf, sizeof(buf));
            dns_rdata_t out = DNS_RDATA_INIT;
            ASSERT_EQ(rt(dns_rdata_fromstruct(&out, c.cls, c.type, st.bytes, &target)),
                      rt(OMU_R_SUCCESS));
            // Compares against the original hex, so optional parts such as ISDN's second string
            // must neither appear nor vanish on the way.
            EXPECT_EQ(tohex(buf, target.used), tohex(data));
            EXPECT_EQ(out.length, data.size());
            // A target without room for the whole record leaves nothing.
            if (!data.empty()) {
                omu_buffer_t small;
                // One byte less than the record needs, the narrowest shortage possible. Several
                // fields would already fit, so a converter that writes as it goes has something to
                // undo.
                omu_buffer_init(&small, buf, static_cast<unsigned int>(data.size() - 1));
                EXPECT_EQ(dns_rdata_fromstruct(nullptr, c.cls, c.type, st.bytes, &small),
                          OMU_R_NOSPACE);
                // Nothing may be left behind, or a caller that retries or moves on would have half
                // a record in its buffer.
                EXPECT_EQ(small.used, 0u);
            }
            // Called for the borrowed structure as well, where there is nothing to release.
            // Callers therefore need not remember which way the structure was made.
            dns_rdata_freestruct(st.bytes);
            dns_rdata_freestruct(st.bytes);  // a second call frees nothing more
            // Back to the level before the conversion, for both ways of making the structure.
            EXPECT_EQ(omu_mem_inuse(mctx), before);
        }
    }
}

// Looks at individual members, because a round trip alone would not notice two members swapped in
// both directions.
TEST_F(RdataTypes2, StructureFields) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_px, "10 map822.example. mapx400.example.", &wire),
              OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_px, wire);
    dns_rdata_in_px_t px;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &px, mctx), OMU_R_SUCCESS);
    EXPECT_EQ(px.preference, 10);
    EXPECT_EQ(name_text(&px.map822), "map822.example.");
    EXPECT_EQ(name_text(&px.mapx400), "mapx400.example.");
    // The structure remembers its context so that freestruct can return the memory. Once freed the
    // member is null, and that marks the structure as owning nothing.
    EXPECT_EQ(px.mctx, mctx);
    dns_rdata_freestruct(&px);
    EXPECT_EQ(px.mctx, nullptr);

    ASSERT_EQ(fromtext(IN, dns_rdatatype_srv, "1 2 3 t.example.", &wire), OMU_R_SUCCESS);
    rdata = make(IN, dns_rdatatype_srv, wire);
    dns_rdata_in_srv_t srv;
    // Without a context the target name refers to the bytes in wire. The members must be read
    // before the next fromtext overwrites that vector.
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &srv, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(srv.priority, 1);
    EXPECT_EQ(srv.weight, 2);
    EXPECT_EQ(srv.port, 3);
    EXPECT_EQ(name_text(&srv.target), "t.example.");

    ASSERT_EQ(fromtext(IN, dns_rdatatype_naptr,
                       "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:information@foo.se!i\" .", &wire),
              OMU_R_SUCCESS);
    rdata = make(IN, dns_rdatatype_naptr, wire);
    dns_rdata_in_naptr_t naptr;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &naptr, mctx), OMU_R_SUCCESS);
    EXPECT_EQ(naptr.order, 100);
    EXPECT_EQ(naptr.preference, 10);
    // The strings are counted, not terminated, so each is built from its pointer and its length.
    EXPECT_EQ(std::string(naptr.flags, naptr.flags_len), "u");
    EXPECT_EQ(std::string(naptr.service, naptr.service_len), "E2U+sip");
    EXPECT_EQ(std::string(naptr.regexp, naptr.regexp_len), "!^.*$!sip:information@foo.se!i");
    EXPECT_EQ(name_text(&naptr.replacement), ".");
    dns_rdata_freestruct(&naptr);

    ASSERT_EQ(fromtext(IN, dns_rdatatype_gpos, "\"1\" \"\" \"3\"", &wire), OMU_R_SUCCESS);
    rdata = make(IN, dns_rdatatype_gpos, wire);
    dns_rdata_gpos_t gpos;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &gpos, nullptr), OMU_R_SUCCESS);
    // The middle string is empty and the third is not. This catches a reader that loses its place
    // after a string of length zero.
    EXPECT_EQ(gpos.lat_len, 0);
    ASSERT_EQ(gpos.alt_len, 1);
    EXPECT_EQ(gpos.altitude[0], '3');
    ASSERT_EQ(fromtext(IN, dns_rdatatype_gpos, "1 2 \"\"", &wire), OMU_R_SUCCESS);
    rdata = make(IN, dns_rdatatype_gpos, wire);
    // gpos is reused without a call to freestruct, as the earlier conversion had no context and
    // allocated nothing.
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &gpos, nullptr), OMU_R_SUCCESS);
    // The record ends with the altitude's zero length byte. No byte of text is left to refer to,
    // and the pointer is null.
    EXPECT_EQ(gpos.altitude, nullptr);

    ASSERT_EQ(fromtext(IN, dns_rdatatype_cert, "PGP 7 RSASHA256 AQID", &wire), OMU_R_SUCCESS);
    rdata = make(IN, dns_rdatatype_cert, wire);
    dns_rdata_cert_t cert;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &cert, nullptr), OMU_R_SUCCESS);
    // The mnemonics have become numbers: PGP is 3 and RSASHA256 is 8. The base 64 text AQID stands
    // for the bytes 1, 2 and 3, and the last of them is checked below.
    EXPECT_EQ(cert.type, 3);
    EXPECT_EQ(cert.key_tag, 7);
    EXPECT_EQ(cert.algorithm, 8);
    ASSERT_EQ(cert.length, 3);
    EXPECT_EQ(cert.certificate[2], 3);
}

TEST_F(RdataTypes2, IsdnStructureKeepsWhetherASubaddressExists) {
    // One string: no subaddress, and the structure writes one string back
    // (an empty second string would be another record).
    bytes one = unhex("0131"), two = unhex("013100");
    dns_rdata_t rdata = make(IN, dns_rdatatype_isdn, one);
    dns_rdata_isdn_t isdn;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &isdn, nullptr), OMU_R_SUCCESS);
    // Absence is told by the null pointer. The length cannot do it, as it is 0 for an empty
    // subaddress as well.
    EXPECT_EQ(isdn.subaddress, nullptr);
    EXPECT_EQ(isdn.subaddress_len, 0);
    unsigned char buf[16];
    omu_buffer_t target;
    omu_buffer_init(&target, buf, sizeof(buf));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_isdn, &isdn, &target), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(buf, target.used), "0131");
    // An empty subaddress is one.
    rdata = make(IN, dns_rdatatype_isdn, two);
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &isdn, mctx), OMU_R_SUCCESS);
    // Set although the length is 0. Replacing it by null would turn this record into the
    // one-string form when it is written back.
    EXPECT_NE(isdn.subaddress, nullptr);
    EXPECT_EQ(isdn.subaddress_len, 0);
    // Starting the buffer afresh sets its used count to zero; otherwise the second record would be
    // written after the first and the comparison would see both.
    omu_buffer_init(&target, buf, sizeof(buf));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_isdn, &isdn, &target), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(buf, target.used), "013100");
    // Needed for this structure only, since the first one was made without a context.
    dns_rdata_freestruct(&isdn);
    // Text keeps the distinction too.
    EXPECT_EQ(totext(IN, dns_rdatatype_isdn, one), "\"1\"");
    EXPECT_EQ(totext(IN, dns_rdatatype_isdn, two), "\"1\" \"\"");
}

// A structure can be filled in by hand with values no reader would have let through. Writing it
// must apply the same rules, or the result would be a record that cannot be read back.
TEST_F(RdataTypes2, StructuresTheReadersWouldRefuseAreRefused) {
    unsigned char buf[300];
    omu_buffer_t target;
    // X25: digits only, at least four.
    unsigned char short_x25[] = "123", letters[] = "12a4";
    dns_rdata_x25_t x25{};
    x25.common.rdclass = IN;
    x25.common.rdtype = dns_rdatatype_x25;
    x25.x25 = short_x25;
    // Counts the digits without the terminator of the C string. Three is one short of the minimum.
    x25.x25_len = 3;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_x25, &x25, &target), OMU_R_RANGE);
    x25.x25 = letters;
    // Four characters satisfy the length, so this time the letter alone causes the refusal.
    x25.x25_len = 4;
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_x25, &x25, &target), OMU_R_RANGE);
    // SSHFP: the wire reader wants two fingerprint bytes.
    unsigned char fp[] = {0xab, 0xcd};
    dns_rdata_sshfp_t sshfp{};
    sshfp.common.rdclass = IN;
    sshfp.common.rdtype = dns_rdatatype_sshfp;
    sshfp.algorithm = 1;
    sshfp.digest_type = 1;
    sshfp.digest = fp;
    // The array holds two bytes but the structure claims one, and it is the claimed length that
    // counts. Raising it to 2 below makes the same structure acceptable.
    sshfp.length = 1;
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_sshfp, &sshfp, &target),
              OMU_R_UNEXPECTEDEND);
    sshfp.length = 2;
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_sshfp, &sshfp, &target),
              OMU_R_SUCCESS);
    // NAPTR: an expression the readers refuse.
    char bad[] = "!(a!\\2!";
    Name root(".");
    dns_rdata_in_naptr_t naptr{};
    naptr.common.rdclass = IN;
    naptr.common.rdtype = dns_rdatatype_naptr;
    naptr.regexp = bad;
    naptr.regexp_len = static_cast<omu_uint8_t>(strlen(bad));
    // The zeroed structure has no usable name yet, so the replacement is initialised before it is
    // made the root. The expression is then the sole reason for the refusal.
    dns_name_init(&naptr.replacement, nullptr);
    dns_name_clone(root.name, &naptr.replacement);
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_naptr, &naptr, &target),
              DNS_R_SYNTAX);
    // The one group is closed and \\1 refers to it, so the writer accepts it. In the earlier
    // expression the pattern part, (a, is left open.
    char good[] = "!(a)!\\1!";
    naptr.regexp = good;
    naptr.regexp_len = static_cast<omu_uint8_t>(strlen(good));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_naptr, &naptr, &target),
              OMU_R_SUCCESS);
    // TXT: strings that run past the end.
    unsigned char runs[] = {1, 'a', 2, 'b'};
    dns_rdata_txt_t txt{};
    txt.common.rdclass = IN;
    txt.common.rdtype = dns_rdatatype_txt;
    txt.txt = runs;
    // The first string, 1 and a, is whole. The second announces two bytes and only b follows, so
    // the list runs past its end.
    txt.txt_len = 4;
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_txt, &txt, &target),
              OMU_R_UNEXPECTEDEND);
    // With a length of 2 the list stops after the first string and is valid. Only the count
    // changed, which shows that bytes beyond it are not looked at.
    txt.txt_len = 2;
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_txt, &txt, &target), OMU_R_SUCCESS);
}

// TXT and SPF keep their strings as one block with the length bytes still inside, not as separate
// members. The block here holds three strings, a, an empty one and bc, and must equal the whole
// record data.
TEST_F(RdataTypes2, StringListStruct) {
    bytes wire = unhex("0161 00 026263");
    dns_rdata_t rdata = make(IN, dns_rdatatype_txt, wire);
    dns_rdata_txt_t txt;
    memset(&txt, 0xa5, sizeof(txt));  // tostruct must set every member itself
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &txt, mctx), OMU_R_SUCCESS);
    EXPECT_EQ(txt.common.rdtype, dns_rdatatype_txt);
    EXPECT_EQ(txt.mctx, mctx);
    EXPECT_EQ(txt.offset, 0u);
    EXPECT_NE(txt.txt, wire.data());  // a copy owned by the context
    EXPECT_EQ(tohex(txt.txt, txt.txt_len), tohex(wire));
    dns_rdata_freestruct(&txt);
    // The cleared context is what makes a second freestruct on the same structure do nothing.
    EXPECT_EQ(txt.mctx, nullptr);

    bytes spfwire = unhex("0178");
    rdata = make(IN, dns_rdatatype_spf, spfwire);
    dns_rdata_spf_t spf;
    memset(&spf, 0xa5, sizeof(spf));
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &spf, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(spf.common.rdtype, dns_rdatatype_spf);
    EXPECT_EQ(spf.mctx, nullptr);
    EXPECT_EQ(spf.offset, 0u);
    EXPECT_EQ(spf.txt, spfwire.data());  // refers to the record without a context
    // The count covers the length byte as well as the text.
    EXPECT_EQ(spf.txt_len, spfwire.size());
}

// ---------------------------------------------------------------------------
// Text forms of the payload types.

TEST_F(RdataTypes2, PayloadTextForms) {
    bytes cert = unhex("0003 0000 00");
    // The space after the algorithm is written even though no certificate data follows it. The
    // trailing blank is expected, here and in text_cases.
    EXPECT_EQ(totext(IN, dns_rdatatype_cert, cert), "PGP 0 0 ");
    EXPECT_EQ(totext(IN, dns_rdatatype_cert, cert, nullptr, DNS_RDATATEXT_MULTILINE, 20, "\n"),
              "PGP 0 0 (\n )");
    // 45 bytes make 60 base 64 characters, enough to force a break. Zero bytes turn into a row of
    // A, which makes the lengths of the parts easy to state.
    bytes big = cat({unhex("0001 0001 08"), bytes(45, 0)});
    EXPECT_EQ(totext(IN, dns_rdatatype_cert, big),
              "PKIX 1 RSASHA256 " + std::string(56, 'A') + " " + std::string(4, 'A'));
    // The same break after 56 characters, now with the given line separator in place of the space
    // and parentheses around the data, so that the record can span lines in a zone file.
    EXPECT_EQ(
        totext(IN, dns_rdatatype_cert, big, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n\t"),
        "PKIX 1 RSASHA256 (\n\t" + std::string(56, 'A') + "\n\t" + std::string(4, 'A') + " )");

    bytes sshfp = unhex("0201 abcdef");
    EXPECT_EQ(totext(IN, dns_rdatatype_sshfp, sshfp), "2 1 ABCDEF");
    // A width of 8 is narrow enough to split three bytes of hex. The break falls between whole
    // bytes.
    EXPECT_EQ(totext(IN, dns_rdatatype_sshfp, sshfp, nullptr, DNS_RDATATEXT_MULTILINE, 8, "\n"),
              "2 1 (\nABCD\nEF )");

    bytes dhcid = cat({unhex("000201"), bytes(32, 0xff)});
    std::string b64 = totext(IN, dns_rdatatype_dhcid, dhcid);
    // 3 leading bytes and 32 of digest are 35, which base 64 rounds up to 12 groups of four
    // characters.
    EXPECT_EQ(b64.size(), 48u);
    // The trailing comment repeats what the base 64 hides: the first two bytes as the number 2,
    // the third as 1, and the 32 bytes that remain.
    EXPECT_EQ(totext(IN, dns_rdatatype_dhcid, dhcid, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "( " + b64 + " ) ; 2 1 32");
    // Two bytes are fewer than the three that the comment describes, so the text is written
    // without one.
    bytes two = unhex("0001");
    EXPECT_EQ(totext(IN, dns_rdatatype_dhcid, two, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "( AAE= )");
}

TEST_F(RdataTypes2, OpaqueTextForms) {
    // UNSPEC in base 85 with its count and checksums.
    bytes zero = unhex("00000000");
    std::string z = totext(IN, dns_rdatatype_unspec, zero);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Four zero bytes are written as the single letter z, then x ends the digits and the count of
    // 4 follows.
    EXPECT_EQ(z.rfind("zx 4 ", 0), 0u) << z;
    bytes two = unhex("0102");
    std::string o = totext(IN, dns_rdatatype_unspec, two);
    // Even two bytes are written as a full group of five digits, which puts the x at index 5. The
    // count after it is what tells the reader to keep only two bytes.
    EXPECT_EQ(o.find('x'), 5u) << o;
    bytes back;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_unspec, o, &back), OMU_R_SUCCESS);
    EXPECT_EQ(back, two);
    // Whatever the digits, what is written reads back: data whose digits
    // hold a character master-file text reserves (01 gives a quote) is
    // written in the generic form.
    bytes one = unhex("01");
    EXPECT_EQ(totext(IN, dns_rdatatype_unspec, one), "\\# 1 01");
    unsigned int generic = 0;
    for (unsigned int v = 0; v < 256; v++) {
        // The product is cut to one byte, so the middle byte wraps round for larger v. This varies
        // the digits from round to round and brings up both the plain and the generic form.
        bytes data{static_cast<unsigned char>(v), static_cast<unsigned char>(v * 3), 7};
        std::string text = totext(IN, dns_rdatatype_unspec, data);
        if (text.rfind("\\# ", 0) == 0) generic++;
        ASSERT_EQ(fromtext(IN, dns_rdatatype_unspec, text, &back), OMU_R_SUCCESS) << text;
        EXPECT_EQ(back, data) << text;
    }
    // The loop would prove little if it met only one of the forms. These two bounds require both
    // among the 256 records.
    EXPECT_GT(generic, 0u);
    EXPECT_LT(generic, 256u);
    bytes empty;
    // No digits stand before the x, and the count and the checksums are all zero.
    EXPECT_EQ(totext(IN, dns_rdatatype_unspec, empty), "x 0 0 0 0");

    // NULL is written in the generic form, which reads back to the same
    // bytes, so a zone holding one can be dumped and reloaded.
    bytes big(65535);
    // 65535 bytes is the most a record's two-byte length can describe. As 7 is odd, multiplying by
    // it runs through all 256 byte values before repeating, so each value passes through the text
    // form.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<unsigned char>(i * 7);
    std::string text = totext(IN, dns_rdatatype_null, big);
    // The count in the text has to be the full length, so neither the printer nor the reader may
    // cut a record of the largest size short.
    EXPECT_EQ(text.rfind("\\# 65535 ", 0), 0u);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_null, text, &back), OMU_R_SUCCESS);
    EXPECT_EQ(back, big);
    bytes viawire;
    ASSERT_EQ(fromwire(IN, dns_rdatatype_null, big, &viawire), OMU_R_SUCCESS);
    EXPECT_EQ(viawire, big);
    bytes three = unhex("010203");
    EXPECT_EQ(totext(IN, dns_rdatatype_null, three, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "\\# 3 ( 010203 )");
}

TEST_F(RdataTypes2, ClassSpecificTypesServeOnlyIn) {
    // In another class these numbers have no implementation: the generic
    // forms apply.
    for (dns_rdatatype_t type : {dns_rdatatype_px, dns_rdatatype_srv, dns_rdatatype_naptr,
                                 dns_rdatatype_kx, dns_rdatatype_dhcid}) {
        bytes wire;
        // The text is not in the generic form, which is the only one that a type without an
        // implementation in this class accepts.
        EXPECT_EQ(fromtext(CH, type, "1 2 3 .", &wire), DNS_R_UNKNOWN) << type;
        bytes data = unhex("0001");
        EXPECT_EQ(totext(CH, type, data), "\\# 2 0001") << type;
    }
    bytes wire;
    // MX is not tied to a class, so in CH it still reads and prints its own form. This is the
    // contrast to the loop above.
    ASSERT_EQ(fromtext(CH, dns_rdatatype_mx, "1 a.", &wire), OMU_R_SUCCESS);
    EXPECT_EQ(totext(CH, dns_rdatatype_mx, wire), "1 a.");
}

// ---------------------------------------------------------------------------
// The NAPTR expression check.

bytes field(const std::string &s) {
    // The check takes the expression as it stands in a record, with its length byte in front, so
    // the limit of 255 characters applies here too.
    return cstr(s);
}

// Each field is delimiter, pattern, delimiter, replacement, delimiter and flags. The rows refuse a
// digit, a backslash, the letter i and a zero byte as delimiter, and allow no flag but a
// lower-case i, which may repeat. A reference needs its group: "!(a)!\\2!" has one group and
// fails, while "!(a)(b)!\\2\\1!" has both and passes. Repeat counts stop at 255.
TEST(NaptrRegex, Verdicts) {
    struct Case {
        // A std::string, since some rows contain zero bytes and give their length explicitly. A
        // plain C string would end at the first of them.
        std::string field;
        bool valid;
    } cases[] = {
        {"", true},
        // RFC 3403 section 6 and RFC 2915 expressions.
        {"!^cid:.+@([^\\.]+\\.)(.*)$!\\2!i", true},
        {"!^urn:cid:.+@([^\\.]+\\.)(.*)$!\\2!i", true},
        {"!^.*$!sip:information@foo.se!i", true},
        {"!^.*$!mailto:information@foo.se!i", true},
        {"!^\\+1([0-9]{3})([0-9]{3})([0-9]{4})$!sip:\\1\\2\\3@example.com!", true},
        {"/a/b/", true},
        {"/a/b/iii", true},
        {"!a!b!I", false},
        {"!a!b!x", false},
        {"!a!b!!", false},
        {"!a!b", false},
        {"!a", false},
        {std::string("\0a\0b\0", 5), false},
        {"1a1b1", false},
        {"\\a\\b\\", false},
        {"iaibi", false},
        {"!a\\", false},
        {std::string("!a\\\0!b!", 7), false},
        {std::string("!a!b\0!", 6), false},
        {"!(a)!\\2!", false},
        {"!(a)!\\1!", true},
        {"!(a)(b)!\\2\\1!", true},
        {"!a!\\0!", false},
        {"!a\\!b!c!", true},  // an escaped delimiter stays in the pattern
        {"!(a!b!", false},
        {"!a)!b!", true},  // an unmatched ")" is an ordinary character
        {"![!b!", false},
        {"!a{2,1}!b!", false},
        {"!a{2!b!", false},
        {"!a{255}!b!", true},
        {"!a{256}!b!", false},
        {"!a{0,255}!b!", true},
        {"!a{1000000000000}!b!", false},
        {"!a**!b!", true},
        {"![[:alpha:]]+!b!", true},
        {"![]a]!b!", true},
        {"![^]a]+!b!", true},
        {"![[=a=][.b.]]!b!", true},
        {"![[:nope:]]!b!", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        bytes f = field(c.field);
        EXPECT_EQ(dns__naptr::txt_valid_regex(f.data(), nullptr) == OMU_R_SUCCESS, c.valid);
    }
}

// Tests the estimate that is made before a pattern reaches the regular expression compiler. Short
// text can ask for an enormous amount of work there: a repeat multiplies what it encloses, so
// (a{255}){255} stands for 65025 copies of a in eleven or so characters.
TEST(NaptrRegex, HostilePatternsAreRefusedBeforeCompiling) {
    const char *hostile[] = {
        "((((a?){6}){6}){6}){6}",  // closures grow with the square of the copies
        "(a{255}){255}",
        "(a?){255}",
        "((.*){16}){16}",
        "(a|b|c|d|e|f|g|h){255}",
        "(((((((((((((((((a)))))))))))))))))",  // 17 levels
        "a{255}{255}",
        "([[:alpha:]]+){200}",
        "x{200}y{200}z{200}",
        // Small, but four repetitions deep around one atom: the compiler's
        // closure computation takes seconds (found by fuzzing).
        "\xa7y\xa7\x32}{,6}{,}{,6}{,6})-}{,2}q",
        "a*{,20}*{,20}",
        "(((a{,6}){,}){,6}){,6}",
        "((a*)*)**",
        // Two atoms three deep each: seconds as well (found by fuzzing).
        "\x1b{,6}{,6}{,2}\xff{,7}{,6}{4,}q",
        "a{,2}{,2}{,2}",
    };
    for (const char *p : hostile) {
        SCOPED_TRACE(p);
        dns__naptr::screenstats stats;
        EXPECT_EQ(dns__naptr::screen(p, strlen(p), &stats), DNS_R_SYNTAX);
        // The screen may take about one step per character, with one more for the end. This keeps
        // the screen itself cheap on the patterns it is meant to stop.
        EXPECT_LE(stats.steps, strlen(p) + 1);
        // The delimiters and the replacement x are valid, so the refusal can come only from the
        // pattern.
        bytes f = field(std::string("!") + p + "!x!");
        EXPECT_EQ(dns__naptr::txt_valid_regex(f.data(), nullptr), DNS_R_SYNTAX);
    }
    // Ordinary patterns stay well inside the bounds.
    const std::string ordinary[] = {"^cid:.+@([^\\.]+\\.)(.*)$", "^.*$",
                                    "^\\+1([0-9]{3})([0-9]{3})([0-9]{4})$",
                                    std::string(16, '(') + "a" + std::string(16, ')'),
                                    // Two repetitions deep stays cheap.
                                    "(a*b*){,3}", "a{,4}{,2}b{,3}{2,}", "a**"};
    for (const std::string &p : ordinary) {
        SCOPED_TRACE(p);
        dns__naptr::screenstats stats;
        EXPECT_EQ(dns__naptr::screen(p.data(), p.size(), &stats), OMU_R_SUCCESS);
        // Well under the limit is asked for, not merely within it, so that a tighter estimate
        // would be noticed before it began to refuse patterns in ordinary use.
        EXPECT_LT(stats.cost, 64u);
        // One of the patterns above nests 16 groups and has to pass, while the hostile list has 17
        // and has to fail. Changing max_depth moves that edge and needs both rows changed.
        EXPECT_LE(stats.depth, dns__naptr::max_depth);
    }
    // The estimate follows the structure: a repeated group costs its
    // copies, two sequential repetitions add.
    dns__naptr::screenstats a, b;
    ASSERT_EQ(dns__naptr::screen("(ab){10}", 8, &a), OMU_R_SUCCESS);
    ASSERT_EQ(dns__naptr::screen("(ab){10}(ab){10}", 16, &b), OMU_R_SUCCESS);
    // Ten copies of a group with two atoms must be charged as ten copies; a cost taken from the
    // length of the text would fall short.
    EXPECT_GE(a.cost, 30u);
    // The second pattern is the first written twice in a row. Repeats side by side add up, in
    // contrast to nested ones, whose copies multiply.
    EXPECT_EQ(b.cost, 2 * a.cost);
}

// Random patterns built from the expression syntax: every check stays
// within the screen's bounds, whatever it decides, and the compiler only
// ever sees patterns whose estimate is within max_cost.
TEST(NaptrRegex, RandomPatternsStayBounded) {
    // Many pieces are not valid alone, such as a single bracket or brace. Joined at random they
    // give unbalanced and misplaced syntax as well as good patterns.
    static const char *pieces[] = {"a",     ".",     "(",           ")",     "|",     "*",
                                   "+",     "?",     "{2}",         "{0,9}", "{255}", "{3,}",
                                   "[a-z]", "[^]x]", "[[:digit:]]", "\\.",   "^",     "$",
                                   "\\1",   "{",     "}",           "[",     "]"};
    // A fixed seed gives the same patterns on each run, so a failure can be repeated. Taking
    // remainders of the generator's output also avoids the library's distributions, whose results
    // may differ between implementations.
    std::mt19937 rng(12345);
    unsigned int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; round++) {
        std::string p;
        // Between 1 and 60 characters are aimed at. The last piece added may carry the pattern a
        // little past that.
        size_t want = 1 + rng() % 60;
        while (p.size() < want) p += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        // Keeps the field within its one length byte if the range above or the pieces grow: 250
        // characters, the opening delimiter and the closing \"!x!\" make 254.
        if (p.size() > 250) p.resize(250);
        dns__naptr::screenstats stats;
        omu_result_t r = dns__naptr::screen(p.data(), p.size(), &stats);
        // Holds for refused patterns too, so a pattern cannot make the screen itself slow by being
        // malformed.
        EXPECT_LE(stats.steps, p.size() + 1) << p;
        EXPECT_LE(stats.depth, dns__naptr::max_depth) << p;
        if (r == OMU_R_SUCCESS) {
            EXPECT_LE(stats.cost, dns__naptr::max_cost) << p;
            accepted++;
        } else {
            refused++;
        }
        // The whole check agrees with the screen on what it lets through.
        bytes f = field("!" + p + "!x!");
        // Filled by the full check, apart from the earlier stats, so that the cost it saw can be
        // tested separately.
        dns__naptr::screenstats through;
        omu_result_t v = dns__naptr::txt_valid_regex(f.data(), &through);
        // This is required in one direction only. A pattern that passes the screen may still be
        // refused by a later step of the full check, but one refused by the screen must not get
        // through.
        if (r != OMU_R_SUCCESS) {
            EXPECT_EQ(v, DNS_R_SYNTAX) << p;
        }
        // One more than the limit is allowed here, unlike for accepted patterns above, because
        // refused patterns are included. It shows that the estimate stops just past the limit
        // instead of growing without bound.
        EXPECT_LE(through.cost, dns__naptr::max_cost + 1) << p;
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 100u);
    // At least 101 of the 3000 patterns must fall on each side. If a change to the pieces or
    // lengths made nearly all of them pass or fail, the test would say so.
    EXPECT_GT(refused, 100u);
}

}  // namespace
