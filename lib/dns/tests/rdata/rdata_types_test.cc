// The main-road record types (A, AAAA, CH A, HS A, NS and the other
// single-name types, SOA, OPT) through the record-data entry points: text,
// wire and structure forms, canonical order, digests, checks, additional
// data and the compression each type allows. The last case is a converter
// that the differential system test drives (skipped unless asked for).
#include <arpa/inet.h>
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

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rdata_fixture.h"

namespace {

using namespace rdata_fixture;

// Class numbers as they stand on the wire. The tables need them because type A has a different
// data layout in each class: four address octets in IN and HS, but a domain name and a 16-bit
// number in CH.
constexpr dns_rdataclass_t IN = 1, CH = 3, HS = 4;

// Most tests here walk a table and open a SCOPED_TRACE for each row, so a failure inside the loop
// names its row. The helpers leave their messages in errors and warnings. Loops that count
// messages clear these first, so that a count belongs to one call.
class RdataTypes : public Fixture {
   protected:
    RdataTypes() : Fixture(64, true, CHECK_LENGTH) {}
};

// ---------------------------------------------------------------------------
// Text to wire and back.

struct TextCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    // Completes relative names while the text is read. With a null origin a relative name is
    // completed with the root, so "ns1" is stored as 03 6e7331 00 and written back as "ns1.".
    const char *origin;
    // Spaces may stand anywhere in this hex, even inside a number, because the test decodes it and
    // encodes it again before comparing.
    const char *wire;  // hex
    // Names appear here with their final dot, because the test reads this text again without an
    // origin and expects the same octets.
    const char *back;  // text written with no origin
};

// Several rows turn on how a number is read. In "10.1" the last part fills the remaining 24 bits,
// giving 0a 000001. A leading zero means octal, so 012 is 10. The CH address is octal too: 402 is
// 4*64+2 = 258, stored as 0102, and 177777 is 65535. In names the escape \032 is decimal and
// stands for one space octet, 20. SOA times take units: 3h is 10800 (2a30) and 1w is 604800
// (93a80).
const TextCase text_cases[] = {
    {IN, dns_rdatatype_a, "10.1.2.3", nullptr, "0a010203", "10.1.2.3"},
    {IN, dns_rdatatype_a, "10.1", nullptr, "0a000001", "10.0.0.1"},
    {IN, dns_rdatatype_a, "012.1.1.1", nullptr, "0a010101", "10.1.1.1"},
    {HS, dns_rdatatype_a, "192.0.2.1", nullptr, "c0000201", "192.0.2.1"},
    {IN, dns_rdatatype_aaaa, "2001:DB8::1", nullptr, "20010db8000000000000000000000001",
     "2001:db8::1"},
    {IN, dns_rdatatype_aaaa, "::ffff:192.0.2.1", nullptr, "00000000000000000000ffffc0000201",
     "::ffff:192.0.2.1"},
    {CH, dns_rdatatype_a, "chaos.example. 402", nullptr, "056368616f73076578616d706c65000102",
     "chaos.example. 402"},
    {CH, dns_rdatatype_a, "net 177777", "example.", "036e6574076578616d706c6500ffff",
     "net.example. 177777"},
    {IN, dns_rdatatype_ns, "ns1", "example.", "036e7331076578616d706c6500", "ns1.example."},
    {IN, dns_rdatatype_ns, "ns1", nullptr, "036e733100", "ns1."},
    {IN, dns_rdatatype_ns, "@", "example.", "076578616d706c6500", "example."},
    {IN, dns_rdatatype_md, "Mail.Example.", nullptr, "044d61696c074578616d706c6500",
     "Mail.Example."},
    {IN, dns_rdatatype_mf, "mf.example.", nullptr, "026d66076578616d706c6500", "mf.example."},
    {IN, dns_rdatatype_cname, "www.example.", nullptr, "03777777076578616d706c6500",
     "www.example."},
    {IN, dns_rdatatype_mb, "mb.example.", nullptr, "026d62076578616d706c6500", "mb.example."},
    {IN, dns_rdatatype_mg, "mg.example.", nullptr, "026d67076578616d706c6500", "mg.example."},
    {IN, dns_rdatatype_mr, "mr.example.", nullptr, "026d72076578616d706c6500", "mr.example."},
    {IN, dns_rdatatype_ptr, "host.example.", nullptr, "04686f7374076578616d706c6500",
     "host.example."},
    {IN, dns_rdatatype_dname, "target.example.", nullptr, "06746172676574076578616d706c6500",
     "target.example."},
    {IN, dns_rdatatype_ns, ".", nullptr, "00", "."},
    {IN, dns_rdatatype_ns, "a\\.b\\032c.example.", nullptr, "05612e622063076578616d706c6500",
     "a\\.b\\032c.example."},
    {IN, dns_rdatatype_soa, "ns.example. hostmaster.example. 42 3h 15m 1w 1d", nullptr,
     "026e73076578616d706c65000a686f73746d6173746572076578616d706c6500"
     "0000002a00002a30000003840009 3a8000015180",
     "ns.example. hostmaster.example. 42 10800 900 604800 86400"},
    {IN, dns_rdatatype_soa, "ns hostmaster ( 4294967295 ; serial\n 1 2 3 4 )", "example.",
     "026e73076578616d706c65000a686f73746d6173746572076578616d706c6500"
     "ffffffff00000001000000020000000300000004",
     "ns.example. hostmaster.example. 4294967295 1 2 3 4"},
    // The RFC 1035 section 5.3 example zone's SOA (the relative names
    // completed with its origin ISI.EDU.).
    {IN, dns_rdatatype_soa, "VENERA Action\\.domains ( 20 7200 600 3600000 60 )", "ISI.EDU.",
     "0656454e455241034953490345445500"
     "0e416374696f6e2e646f6d61696e73034953490345445500"
     "00000014 00001c20 00000258 0036ee80 0000003c",
     "VENERA.ISI.EDU. Action\\.domains.ISI.EDU. 20 7200 600 3600000 60"},
    // The generic form (RFC 3597 section 5) of a known type is checked and
    // stored as that type's data.
    {IN, dns_rdatatype_a, "\\# 4 0A000001", nullptr, "0a000001", "10.0.0.1"},
    {IN, dns_rdatatype_ns, "\\# 13 03 6e7331 07 6578616d706c65 00", nullptr,
     "036e7331076578616d706c6500", "ns1.example."},
};

// Checks both directions for each row. The text must give the expected octets, those octets must
// give the normal text, and that text must give the same octets again. The last step shows that
// what the writer prints is always something the reader accepts, for the forms in the table.
TEST_F(RdataTypes, TextToWireToText) {
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        // An ASSERT, since the later steps need the octets. On failure it prints the last error
        // line, if there is one, to show why the text was refused.
        ASSERT_EQ(fromtext(c.cls, c.type, c.text, &wire, c.origin), OMU_R_SUCCESS)
            << (errors.empty() ? "" : errors.back());
        // Decoding the expected hex and encoding it again removes its spaces, and comparing hex
        // instead of raw octets keeps a failure readable.
        EXPECT_EQ(tohex(wire), tohex(unhex(c.wire)));
        EXPECT_EQ(totext(c.cls, c.type, wire), c.back);
        // And the text written reads back to the same bytes.
        bytes again;
        // No origin is passed, so a name that had been written in relative form would be completed
        // with the root and give different octets.
        ASSERT_EQ(fromtext(c.cls, c.type, c.back, &again), OMU_R_SUCCESS);
        EXPECT_EQ(again, wire);
    }
}

struct BadText {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    omu_result_t result;
    // Searched for as a substring of the single error line, next to the result text. The quotes
    // are part of the match, so '8' cannot be satisfied by a longer token that contains an 8.
    const char *near;  // the token the error line must name
};

// Many rows sit just past a limit. 4294967296 is 2^32, one more than a serial can hold, and octal
// 200000 is 65536, one more than a CH address can hold. 8 is no octal digit, which is a bad number
// and not a range error. The serial takes no unit, so 10h is refused there although the four times
// after it accept units. In the generic form 03616263 the label abc is whole, but the root label
// that must end the name is absent.
const BadText bad_text[] = {
    {IN, dns_rdatatype_a, "1.2.3.4.5", DNS_R_BADDOTTEDQUAD, "'1.2.3.4.5'"},
    {IN, dns_rdatatype_a, "256.1.1.1", DNS_R_BADDOTTEDQUAD, "'256.1.1.1'"},
    {IN, dns_rdatatype_a, "10.1.2.x", DNS_R_BADDOTTEDQUAD, "'10.1.2.x'"},
    {IN, dns_rdatatype_a, "", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_a, "\"10.1.2.3\"", OMU_R_UNEXPECTEDTOKEN, ":1: unexpected token"},
    {HS, dns_rdatatype_a, "1.2.3.256", DNS_R_BADDOTTEDQUAD, "'1.2.3.256'"},
    {IN, dns_rdatatype_aaaa, "192.0.2.1", DNS_R_BADAAAA, "'192.0.2.1'"},
    {IN, dns_rdatatype_aaaa, "1::2::3", DNS_R_BADAAAA, "'1::2::3'"},
    {IN, dns_rdatatype_ns, "a..example.", DNS_R_EMPTYLABEL, "'a..example.'"},
    {IN, dns_rdatatype_ns, "", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_ns, "a.example. b.example.", DNS_R_EXTRATOKEN, "'b.example.'"},
    {IN, dns_rdatatype_soa, "ns.example. hm.example. 10h 1 2 3 4", OMU_R_BADNUMBER, "'10h'"},
    {IN, dns_rdatatype_soa, "ns.example. hm.example. 4294967296 1 2 3 4", OMU_R_RANGE, ""},
    {IN, dns_rdatatype_soa, "ns.example. hm.example. 1 2 3 4", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_soa, "ns.example. hm.example. 1 2 3 4 1x", DNS_R_SYNTAX, "'1x'"},
    {CH, dns_rdatatype_a, "chaos.example. 200000", OMU_R_RANGE, "200000"},
    {CH, dns_rdatatype_a, "chaos.example. 8", OMU_R_BADNUMBER, "'8'"},
    {CH, dns_rdatatype_a, "chaos.example.", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, dns_rdatatype_opt, "0 0", OMU_R_NOTIMPLEMENTED, ""},
    // A generic-form NS whose name holds a compression pointer is refused:
    // stored data is never compressed.
    {IN, dns_rdatatype_ns, "\\# 4 03616263", OMU_R_UNEXPECTEDEND, ""},
    {IN, dns_rdatatype_ns, "\\# 4 0161c000", DNS_R_DISALLOWED, ""},
    {IN, dns_rdatatype_a, "\\# 5 0a00000102", DNS_R_EXTRADATA, ""},
};

// A refused text must leave exactly one error line, and that line must hold both the token and the
// text of the result code. Rows are read without an origin and with default options.
TEST_F(RdataTypes, BadTextIsRefusedNamingTheToken) {
    for (const BadText &c : bad_text) {
        SCOPED_TRACE(c.text);
        // Without this, the count of one below would also include errors from earlier rows.
        errors.clear();
        bytes wire;
        // Results are compared as text through rt, so a mismatch prints result names instead of
        // numbers.
        EXPECT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire)), rt(c.result));
        // Must stop the test on a wrong count, because the next lines index errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.near), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(rt(c.result)), std::string::npos) << errors[0];
    }
}

// The serial is tried at its largest value and the times with every unit letter, in mixed case and
// chained.
TEST_F(RdataTypes, SerialBoundsAndDurations) {
    bytes wire;
    // 1W2d3H4m5S adds up to 604800 + 172800 + 10800 + 240 + 5 = 788645, which is 000c08a5. A plain
    // 0 and 0s both give zero, and 2h is 7200, or 1c20. The two dots are root names and take one
    // zero octet each.
    ASSERT_EQ(fromtext(IN, dns_rdatatype_soa, ". . 4294967295 1W2d3H4m5S 0 0s 2h", &wire),
              OMU_R_SUCCESS);
    EXPECT_EQ(tohex(wire),
              "0000"
              "ffffffff" +
                  tohex(unhex("000c08a5 00000000 00000000 00001c20")));
}

// ---------------------------------------------------------------------------
// Names relative to the origin in text output.

TEST_F(RdataTypes, RelativeNamesInText) {
    bytes ns = unhex("036e7331076578616d706c6500");  // ns1.example.
    // The origin is cut off the end of the name together with the final dot, so the result is
    // relative. The next line shows that the origin matches without regard to case.
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, ns, "example."), "ns1");
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, ns, "EXAMPLE."), "ns1");
    // With the root as origin the name stays absolute. Dropping only the last dot would shorten
    // nothing useful and would make the text depend on the reader's origin.
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, ns, "."), "ns1.example.");
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, ns, "other."), "ns1.example.");
    // A name equal to the origin has no labels left once the origin is cut off, so it is written
    // in full. The reader accepts "@" for such a name, but the writer does not produce it; the
    // apex name below behaves the same way.
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, ns, "ns1.example."), "ns1.example.");
    bytes apex = unhex("076578616d706c6500");
    EXPECT_EQ(totext(IN, dns_rdatatype_ns, apex, "example."), "example.");
    bytes soa;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_soa, "ns.example. hostmaster.example. 1 2 3 4 5", &soa),
              OMU_R_SUCCESS);
    // Both names of the SOA are shortened; the numbers are not affected.
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, soa, "example."), "ns hostmaster 1 2 3 4 5");
    bytes cha = unhex("056368616f73076578616d706c65000102");
    EXPECT_EQ(totext(CH, dns_rdatatype_a, cha, "example."), "chaos 402");
}

// Fixes the exact layout of the SOA text, which depends on the flags and on the line break string
// passed in. Here that is a newline and a tab, so each number starts a line of its own with one
// tab.
TEST_F(RdataTypes, SoaMultiLineForms) {
    bytes soa;
    ASSERT_EQ(
        fromtext(IN, dns_rdatatype_soa, "ns.example. hm.example. 1 3600 900 604800 86400", &soa),
        OMU_R_SUCCESS);
    // Each number is padded to eleven columns, so the comments line up even for a ten-digit value,
    // the longest a 32-bit number can be. The closing parenthesis needs its own line: a comment
    // runs to the end of its line and would swallow it.
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, soa, nullptr,
                     DNS_RDATATEXT_MULTILINE | DNS_RDATATEXT_COMMENT, 60, "\n\t"),
              "ns.example. hm.example. (\n"
              "\t1          ; serial\n"
              "\t3600       ; refresh (1 hour)\n"
              "\t900        ; retry (15 minutes)\n"
              "\t604800     ; expire (1 week)\n"
              "\t86400      ; minimum (1 day)\n"
              "\t)");
    // With no comments on the lines, the closing parenthesis can follow the last number directly.
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, soa, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n\t"),
              "ns.example. hm.example. (\n\t1\n\t3600\n\t900\n\t604800\n\t86400)");
    // Comments alone do not make the form multi-line.
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, soa, nullptr, DNS_RDATATEXT_COMMENT, 60, "\n\t"),
              "ns.example. hm.example. 1 3600 900 604800 86400");
}

// Finds the exact limit: the text is 33 characters long (two names of 11, the space between them,
// and five times a space and a digit). Each smaller size must be refused and 33 must do, which
// also shows that no room is needed for a terminating null.
TEST_F(RdataTypes, TextThatDoesNotFitIsRefused) {
    bytes soa;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_soa, "ns.example. hm.example. 1 2 3 4 5", &soa),
              OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_soa, soa);
    // The same rdata is written on every round; only the declared size of the target changes,
    // while the array behind it stays at 64.
    for (unsigned int room = 0; room < 33; room++) {
        char out[64];
        omu_buffer_t target;
        omu_buffer_init(&target, out, room);
        EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &target), OMU_R_NOSPACE) << room;
    }
    char out[64];
    omu_buffer_t target;
    omu_buffer_init(&target, out, 33);
    EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &target), OMU_R_SUCCESS);
}

// ---------------------------------------------------------------------------
// Check-names while reading text.

struct CheckCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *text;
    unsigned int options;
    omu_result_t result;
    // Counts the warnings raised through the callbacks. Rows refused with DNS_R_BADNAME expect 0,
    // because there the bad name is reported as an error instead.
    size_t warnings;  // with callbacks
};

// How the flags combine: NC turns the check on and a bad name draws a warning. FATAL turns that
// warning into a refusal, but does nothing without NC. REV tells the reader that the owner is a
// reverse-lookup name, and PTR in class IN and A in class CH are checked only when it is set.
constexpr unsigned int NC = DNS_RDATAOPT_NAMECHECK, FATAL = DNS_RDATAOPT_NAMECHECKFATAL,
                       REV = DNS_RDATAOPT_REVERSEOWNER;

// Which names are held to which rule: NS targets and the first SOA name must be host names, so an
// underscore or a leading * is bad. The second SOA name is a mailbox, where h_m passes and a space
// does not. CNAME, DNAME, MB and PTR in class CH are left alone even with all three flags set.
const CheckCase check_cases[] = {
    {IN, dns_rdatatype_ns, "host_1.example.", 0, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_ns, "host_1.example.", NC, OMU_R_SUCCESS, 1},
    {IN, dns_rdatatype_ns, "host_1.example.", NC | FATAL, DNS_R_BADNAME, 0},
    {IN, dns_rdatatype_ns, "host_1.example.", FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_ns, "host-1.example.", NC | FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_ptr, "host_1.example.", NC, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_ptr, "host_1.example.", NC | REV, OMU_R_SUCCESS, 1},
    {IN, dns_rdatatype_ptr, "host_1.example.", NC | REV | FATAL, DNS_R_BADNAME, 0},
    {CH, dns_rdatatype_ptr, "host_1.example.", NC | REV | FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_cname, "host_1.example.", NC | REV | FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_dname, "host_1.example.", NC | REV | FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_mb, "host_1.example.", NC | REV | FATAL, OMU_R_SUCCESS, 0},
    {IN, dns_rdatatype_soa, "*.example. hm.example. 1 2 3 4 5", NC, OMU_R_SUCCESS, 1},
    {IN, dns_rdatatype_soa, "ns.example. h\\032m.example. 1 2 3 4 5", NC, OMU_R_SUCCESS, 1},
    {IN, dns_rdatatype_soa, "ns.example. h\\032m.example. 1 2 3 4 5", NC | FATAL, DNS_R_BADNAME, 0},
    {IN, dns_rdatatype_soa, "ns.example. h_m.example. 1 2 3 4 5", NC | FATAL, OMU_R_SUCCESS, 0},
    {CH, dns_rdatatype_a, "ch_net.example. 1", NC, OMU_R_SUCCESS, 0},
    {CH, dns_rdatatype_a, "ch_net.example. 1", NC | REV, OMU_R_SUCCESS, 1},
    {CH, dns_rdatatype_a, "ch_net.example. 1", NC | REV | FATAL, DNS_R_BADNAME, 0},
};

// Runs each row with callbacks and checks the result, the number of warnings and the wording, then
// runs the accepted rows again without callbacks.
TEST_F(RdataTypes, NameChecksWhileReading) {
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(std::string(c.text) + " options " + std::to_string(c.options));
        // Both lists are cleared because the counts below are per row.
        warnings.clear();
        errors.clear();
        bytes wire;
        EXPECT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire, nullptr, c.options)), rt(c.result));
        EXPECT_EQ(warnings.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_NE(warnings[0].find("bad name (check-names)"), std::string::npos) << warnings[0];
        }
        if (c.result == DNS_R_BADNAME) {
            // The error line names the offending name's token.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("near '"), std::string::npos) << errors[0];
        }
        // Without callbacks the same record is accepted or refused alike,
        // silently.
        warnings.clear();
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(fromtext(c.cls, c.type, c.text, &wire, nullptr, c.options, false),
                      OMU_R_SUCCESS);
            EXPECT_TRUE(warnings.empty());
        }
    }
}

// Address forms that the old inet_aton rules allow are still read in class IN, but each draws one
// warning: fewer than four parts, a leading zero, or a hexadecimal part. Plain four-part decimal
// draws none. The result is success in every case.
TEST_F(RdataTypes, ClassicDottedQuadsDrawAWarning) {
    const struct {
        const char *text;
        size_t warnings;
    } cases[] = {{"10.1", 1}, {"010.1.2.3", 1}, {"0x0a.1.2.3", 1}, {"10.1.2.3", 0}};
    for (const auto &c : cases) {
        warnings.clear();
        bytes wire;
        EXPECT_EQ(fromtext(IN, dns_rdatatype_a, c.text, &wire), OMU_R_SUCCESS) << c.text;
        ASSERT_EQ(warnings.size(), c.warnings) << c.text;
        if (c.warnings) {
            EXPECT_NE(warnings[0].find("is not a decimal dotted quad"), std::string::npos);
        }
    }
    // The warning matters because the value may surprise: 010 gives 8, not 10.
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_a, "010.1.2.3", &wire), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(wire), "08010203");  // the first part read in octal
}

// The option has to work on both input paths, so names are lowered once from text and once from
// wire. Only letters change: 4e53 becomes 6e73 and 45 becomes 65, while the label lengths 02 and
// 07 stay as they are.
TEST_F(RdataTypes, DowncaseOptionLowersNames) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_soa, "NS.Example. HM.Example. 1 2 3 4 5", &wire, nullptr,
                       DNS_RDATAOPT_DOWNCASE),
              OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, wire), "ns.example. hm.example. 1 2 3 4 5");
    bytes mixed = unhex("024e53074578616d706c6500");  // NS.Example.
    bytes out;
    ASSERT_EQ(fromwire(IN, dns_rdatatype_ns, mixed, 0, DNS_DECOMPRESS_STRICT, &out,
                       DNS_RDATAOPT_DOWNCASE),
              OMU_R_SUCCESS);
    EXPECT_EQ(tohex(out), "026e73076578616d706c6500");
}

// ---------------------------------------------------------------------------
// Wire form.

struct WireCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *data;
    omu_result_t result;
};

// Rows come in sets around the right length: data that stops early is OMU_R_UNEXPECTEDEND, octets
// left over are DNS_R_EXTRADATA. The smallest SOA is two root names and five 32-bit numbers, 22
// octets. The octet 41 has the top bits 01, which mark neither a plain label (00) nor a pointer
// (11). An OPT option is a 16-bit code, a 16-bit length and that many octets, so 000a0002abcd is
// code 10 with two octets, and a partial header after a whole option is refused.
const WireCase wire_cases[] = {
    {IN, dns_rdatatype_a, "0a0000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_a, "0a000001", OMU_R_SUCCESS},
    {IN, dns_rdatatype_a, "0a00000102", DNS_R_EXTRADATA},
    {HS, dns_rdatatype_a, "0a0000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_aaaa, "20010db8000000000000000000000001", OMU_R_SUCCESS},
    {IN, dns_rdatatype_aaaa, "20010db80000000000000000000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_aaaa, "20010db8000000000000000000000001ff", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_ns, "", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_ns, "036e7331", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_ns, "036e733100ff", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_ns, "41", DNS_R_BADLABELTYPE},
    {IN, dns_rdatatype_dname, "0000", DNS_R_EXTRADATA},
    {IN, dns_rdatatype_soa,
     "0000"
     "00000001000000020000000300000004000000",
     OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_soa,
     "0000"
     "0000000100000002000000030000000400000005",
     OMU_R_SUCCESS},
    {IN, dns_rdatatype_soa,
     "0000"
     "0000000100000002000000030000000400000005ff",
     DNS_R_EXTRADATA},
    {IN, dns_rdatatype_soa, "00", OMU_R_UNEXPECTEDEND},
    {CH, dns_rdatatype_a, "00ff", OMU_R_UNEXPECTEDEND},
    {CH, dns_rdatatype_a, "00ffff", OMU_R_SUCCESS},
    {CH, dns_rdatatype_a, "00ffffff", DNS_R_EXTRADATA},
    {CH, dns_rdatatype_a, "00", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_opt, "", OMU_R_SUCCESS},
    {IN, dns_rdatatype_opt, "000a0000", OMU_R_SUCCESS},
    {IN, dns_rdatatype_opt, "000a0002abcd0003000101", OMU_R_SUCCESS},
    {IN, dns_rdatatype_opt, "000a000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_opt, "000a00000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_opt, "000a0000000000", OMU_R_UNEXPECTEDEND},
    {IN, dns_rdatatype_opt, "000a0003abcd", OMU_R_UNEXPECTEDEND},
};

// Data that is accepted must be stored unchanged and must come out of the wire writer unchanged.
// The names in the accepted rows are single root labels, so there is nothing that compression
// could shorten.
TEST_F(RdataTypes, WireInput) {
    for (const WireCase &c : wire_cases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " " + c.data);
        bytes data = unhex(c.data), out;
        omu_result_t r = fromwire(c.cls, c.type, data, &out);
        EXPECT_EQ(rt(r), rt(c.result));
        // A refused row has no stored data to write back. If only one of the two results is a
        // success, the check above has already recorded the failure.
        if (r != OMU_R_SUCCESS || c.result != OMU_R_SUCCESS) continue;
        EXPECT_EQ(out, data);
        // Written back with no compression it is the same bytes.
        dns_rdata_t rdata = make(c.cls, c.type, out);
        dns_compress_t cctx;
        ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        unsigned char buf[512];
        omu_buffer_t target;
        omu_buffer_init(&target, buf, sizeof(buf));
        ASSERT_EQ(dns_rdata_towire(&rdata, &cctx, &target), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(buf, target.used), tohex(data));
        // Pairs with the init above. Each accepted row uses a fresh context, so no name remembered
        // from one row can affect the next.
        dns_compress_invalidate(&cctx);
    }
}

// RFC 1035 section 4.1.4: F.ISI.ARPA at offset 20, FOO.F.ISI.ARPA as FOO
// and a pointer to it at 40, ARPA as a pointer to 26.
bytes rfc1035_message() {
    // The leading zeros only hold the place of earlier message octets, so that the name lands at
    // offset 20.
    bytes m(20, 0);
    bytes f = unhex("0146 03495349 0441525041 00");
    m.insert(m.end(), f.begin(), f.end());  // offsets 20..31
    // Zero fill up to 40 lets callers append record data and know that it starts at offset 40, the
    // value they pass to fromwire.
    m.resize(40, 0);
    return m;
}

// Whether a pointer is accepted depends on both the type and the context. ANY accepts it, NONE
// refuses it, and STRICT leaves it to the type, which is why NS passes and DNAME does not.
// Accepted names are stored in full, never with the pointer.
TEST_F(RdataTypes, CompressionPointersByTypeAndContext) {
    // Record data at offset 40: "FOO" then a pointer to F.ISI.ARPA (20).
    bytes msg = rfc1035_message();
    // The two top bits of c014 mark a pointer and the other 14 bits give the offset, hex 14 = 20.
    bytes rr = unhex("03464f4f c014");
    msg.insert(msg.end(), rr.begin(), rr.end());
    // The four octets of FOO followed by the twelve octets copied from offsets 20 to 31.
    const bytes full = unhex("03464f4f 0146 03495349 0441525041 00");

    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        dns_decompresstype_t kind;
        omu_result_t result;
    } cases[] = {
        {IN, dns_rdatatype_ns, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_ns, DNS_DECOMPRESS_ANY, OMU_R_SUCCESS},
        {IN, dns_rdatatype_ns, DNS_DECOMPRESS_NONE, DNS_R_DISALLOWED},
        {IN, dns_rdatatype_cname, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_md, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_mf, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_mb, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_mg, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_mr, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_ptr, DNS_DECOMPRESS_STRICT, OMU_R_SUCCESS},
        {IN, dns_rdatatype_dname, DNS_DECOMPRESS_STRICT, DNS_R_DISALLOWED},
        {IN, dns_rdatatype_dname, DNS_DECOMPRESS_ANY, OMU_R_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " kind " + std::to_string(c.kind));
        bytes out;
        // The whole message is passed, not just the record, because the pointer at the end of the
        // data refers back to offset 20.
        EXPECT_EQ(rt(fromwire(c.cls, c.type, msg, 40, c.kind, &out)), rt(c.result));
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(tohex(out), tohex(full));
        }
    }

    // SOA and CH A names may be compressed too.
    bytes soamsg = rfc1035_message();
    // The first name is nothing but a pointer, the second is a label and a pointer. Reading must
    // therefore go on right after each pointer, not at the place it leads to, or the numbers would
    // be taken from the wrong octets.
    bytes soa = unhex("c014 03464f4f c014 0000000100000002000000030000000400000005");
    soamsg.insert(soamsg.end(), soa.begin(), soa.end());
    bytes out;
    ASSERT_EQ(fromwire(IN, dns_rdatatype_soa, soamsg, 40, DNS_DECOMPRESS_STRICT, &out),
              OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, dns_rdatatype_soa, out), "F.ISI.ARPA. FOO.F.ISI.ARPA. 1 2 3 4 5");
    bytes chmsg = rfc1035_message();
    bytes cha = unhex("c014 0102");
    chmsg.insert(chmsg.end(), cha.begin(), cha.end());
    ASSERT_EQ(fromwire(CH, dns_rdatatype_a, chmsg, 40, DNS_DECOMPRESS_STRICT, &out), OMU_R_SUCCESS);
    EXPECT_EQ(totext(CH, dns_rdatatype_a, out), "F.ISI.ARPA. 402");
}

// The writing side of the same rule. The owner F.ISI.ARPA. stands at offset 12, so a type that
// allows compression can end its name with c00c (c000 plus 12).
TEST_F(RdataTypes, RenderingCompressesOnlyWhereTheTypeAllows) {
    bytes target = unhex("03464f4f 0146 03495349 0441525041 00");  // FOO.F.ISI.ARPA.
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        bytes data;
        // FOO.F.ISI.ARPA. becomes FOO and a pointer, 6 octets, for NS, PTR and CNAME, but stays at
        // its full 16 for DNAME. The first SOA name equals the owner and shrinks to the pointer
        // alone.
        const char *expect;  // what follows the owner at offset 12
    } cases[] = {
        {IN, dns_rdatatype_ns, target, "03464f4fc00c"},
        {IN, dns_rdatatype_ptr, target, "03464f4fc00c"},
        {IN, dns_rdatatype_cname, target, "03464f4fc00c"},
        {IN, dns_rdatatype_dname, target, "03464f4f014603495349044152504100"},
        {CH, dns_rdatatype_a, unhex("0146 03495349 0441525041 00 0102"), "c00c0102"},
        {IN, dns_rdatatype_soa,
         unhex("0146034953490441525041 00 03464f4f0146034953490441525041 00"
               "0000000100000002000000030000000400000005"),
         "c00c03464f4fc00c0000000100000002000000030000000400000005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        bytes out;
        ASSERT_EQ(render(c.cls, c.type, c.data, "F.ISI.ARPA.", &out), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(out), tohex(unhex(c.expect)));
    }
}

// Writing is all or nothing: with too little room the result is OMU_R_NOSPACE and the used count
// goes back to 0, even if an SOA's names fitted and only its numbers did not. A caller can then go
// on using the buffer as if the record had never been tried.
TEST_F(RdataTypes, WireOutputThatDoesNotFitLeavesNothing) {
    bytes soa = unhex(
        "0146034953490441525041 00 03464f4f0146034953490441525041 00"
        "0000000100000002000000030000000400000005");
    bytes a = unhex("0a000001");
    bytes opt = unhex("000a0002abcd");
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        bytes *data;
    } cases[] = {
        {IN, dns_rdatatype_soa, &soa}, {IN, dns_rdatatype_a, &a}, {IN, dns_rdatatype_opt, &opt}};
    for (const auto &c : cases) {
        dns_rdata_t rdata = make(c.cls, c.type, *c.data);
        // The size written with room to spare (SOA's second name points at
        // its first) bounds the rooms too small.
        unsigned int needed;
        {
            dns_compress_t cctx;
            ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
            unsigned char buf[512];
            omu_buffer_t msg;
            omu_buffer_init(&msg, buf, sizeof(buf));
            ASSERT_EQ(dns_rdata_towire(&rdata, &cctx, &msg), OMU_R_SUCCESS);
            needed = msg.used;
            dns_compress_invalidate(&cctx);
        }
        for (unsigned int room = 0; room < needed; room++) {
            // A new context on every round: one that remembered names from an earlier attempt
            // could write pointers to octets that are not in this buffer.
            dns_compress_t cctx;
            ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
            unsigned char buf[512];
            omu_buffer_t msg;
            omu_buffer_init(&msg, buf, room);
            EXPECT_EQ(dns_rdata_towire(&rdata, &cctx, &msg), OMU_R_NOSPACE);
            EXPECT_EQ(msg.used, 0u);
            dns_compress_invalidate(&cctx);
        }
    }
}

// ---------------------------------------------------------------------------
// Canonical order.

struct CompareCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    const char *a, *b;  // text
    // Only the sign counts; the test reduces the library's return value with sign before
    // comparing.
    int order;
};

const CompareCase compare_cases[] = {
    {IN, dns_rdatatype_a, "10.0.0.2", "10.0.0.10", -1},
    {IN, dns_rdatatype_a, "10.0.0.2", "10.0.0.2", 0},
    {HS, dns_rdatatype_a, "10.0.0.10", "10.0.0.2", 1},
    {IN, dns_rdatatype_aaaa, "::1", "::2", -1},
    {IN, dns_rdatatype_ns, "a.example.", "B.example.", -1},
    {IN, dns_rdatatype_ns, "ns.example.", "NS.EXAMPLE.", 0},
    // Names in record data compare label by label from the left.
    {IN, dns_rdatatype_ns, "b.a.example.", "a.b.example.", 1},
    {IN, dns_rdatatype_ns, "a.example.", "a.example.a.", -1},
    {IN, dns_rdatatype_dname, "Z.example.", "y.example.", 1},
    {IN, dns_rdatatype_soa, "a. b. 1 0 0 0 0", "a. b. 4294967295 0 0 0 0", -1},
    {IN, dns_rdatatype_soa, "a. b. 9 0 0 0 0", "A. c. 1 0 0 0 0", -1},
    {IN, dns_rdatatype_soa, "A. B. 1 2 3 4 5", "a. b. 1 2 3 4 5", 0},
    {CH, dns_rdatatype_a, "c.example. 1", "c.example. 2", -1},
    {CH, dns_rdatatype_a, "C.example. 2", "c.EXAMPLE. 2", 0},
};

TEST_F(RdataTypes, CanonicalOrder) {
    for (const CompareCase &c : compare_cases) {
        SCOPED_TRACE(std::string(c.a) + " <=> " + c.b);
        bytes a, b;
        ASSERT_EQ(fromtext(c.cls, c.type, c.a, &a), OMU_R_SUCCESS);
        ASSERT_EQ(fromtext(c.cls, c.type, c.b, &b), OMU_R_SUCCESS);
        dns_rdata_t ra = make(c.cls, c.type, a), rb = make(c.cls, c.type, b);
        EXPECT_EQ(sign(dns_rdata_compare(&ra, &rb)), c.order);
        // Swapping the arguments must flip the sign, which sorting relies on. For the equal rows
        // -0 is still 0.
        EXPECT_EQ(sign(dns_rdata_compare(&rb, &ra)), -c.order);
        // For the types in this table the case-insensitive comparison must give the same order as
        // the canonical one.
        EXPECT_EQ(sign(dns_rdata_casecompare(&ra, &rb)), c.order);
    }
    // An empty OPT must sort before one that holds an option, as a prefix sorts before anything
    // longer.
    bytes empty, one = unhex("000a0000");
    dns_rdata_t e = make(IN, dns_rdatatype_opt, empty), o = make(IN, dns_rdatatype_opt, one);
    // An empty vector may return a null data pointer, so this octet gives the record a real
    // address. The length stays 0.
    unsigned char dummy = 0;
    e.data = &dummy;  // comparing asks for data pointers
    EXPECT_LT(dns_rdata_compare(&e, &o), 0);
}

// ---------------------------------------------------------------------------
// Digests: the canonical form, names lower-cased.

omu_result_t refuse(void *arg, omu_region_t *r) {
    (void)r;
    // The caller passes an int through arg to count how many pieces were offered before the digest
    // gave up.
    ++*static_cast<int *>(arg);
    return OMU_R_NOSPACE;
}

// The digest is handed to a callback piece by piece, each name as one piece in lower case and the
// other fields after it. Signing and comparing depend on these octets, so NS.Example. must give
// 026e73 and not 024e53.
TEST_F(RdataTypes, DigestIsTheCanonicalForm) {
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *text;
        // One entry for each callback call, in order. An SOA gives three: first name, second name,
        // and the five numbers together.
        std::vector<std::string> pieces;
    } cases[] = {
        {IN, dns_rdatatype_a, "10.0.0.1", {"0a000001"}},
        {IN, dns_rdatatype_ns, "NS.Example.", {"026e73076578616d706c6500"}},
        {IN, dns_rdatatype_dname, "NS.Example.", {"026e73076578616d706c6500"}},
        {IN,
         dns_rdatatype_soa,
         "A. B. 1 2 3 4 5",
         {"016100", "016200", "0000000100000002000000030000000400000005"}},
        {CH, dns_rdatatype_a, "Chaos. 402", {"056368616f7300", "0102"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(c.cls, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(c.cls, c.type, wire);
        std::vector<std::string> pieces;
        ASSERT_EQ(dns_rdata_digest(&rdata, collect_hex, &pieces), OMU_R_SUCCESS);
        // Compares the whole list, so both the octets and the way they are split into calls are
        // fixed.
        EXPECT_EQ(pieces, c.pieces);
        // The first failure stops the digest and is returned.
        int calls = 0;
        EXPECT_EQ(dns_rdata_digest(&rdata, refuse, &calls), OMU_R_NOSPACE);
        // One call shows that the digest stopped at the first failure, even for types that have
        // more pieces to give.
        EXPECT_EQ(calls, 1);
    }
    bytes opt = unhex("000a0000");
    dns_rdata_t rdata = make(IN, dns_rdatatype_opt, opt);
    std::vector<std::string> pieces;
    // OPT has no digest and is refused before the callback sees anything.
    EXPECT_EQ(dns_rdata_digest(&rdata, collect_hex, &pieces), OMU_R_NOTIMPLEMENTED);
    EXPECT_TRUE(pieces.empty());
}

// ---------------------------------------------------------------------------
// Owner and embedded-name checks, additional data.

TEST_F(RdataTypes, CheckOwner) {
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *owner;
        // Lets a leading * label pass. The same owner *.example. is accepted with it and refused
        // without it.
        bool wildcard;
        bool ok;
    } cases[] = {
        {IN, dns_rdatatype_a, "host.example.", false, true},
        {IN, dns_rdatatype_a, "_srv.example.", false, false},
        {HS, dns_rdatatype_a, "_srv.example.", false, true},
        {IN, dns_rdatatype_a, "*.example.", true, true},
        {IN, dns_rdatatype_a, "*.example.", false, false},
        {CH, dns_rdatatype_a, "_x.example.", false, false},
        {IN, dns_rdatatype_aaaa, "_srv.example.", false, false},
        {IN, dns_rdatatype_aaaa, "*.example.", true, true},
        {IN, dns_rdatatype_mb, "a\\032b.example.", false, false},
        {IN, dns_rdatatype_mb, "a_b+c.example.", false, true},
        {IN, dns_rdatatype_mg, "a\\032b.example.", false, false},
        {IN, dns_rdatatype_ns, "a\\032b.example.", false, true},
        {IN, dns_rdatatype_cname, "_x.example.", false, true},
        {IN, dns_rdatatype_soa, "_x.example.", false, true},
        {IN, dns_rdatatype_opt, ".", false, true},
        {IN, dns_rdatatype_opt, "example.", false, false},
    };
    for (const auto &c : cases) {
        Name owner(c.owner);
        // Casting the library's boolean result to bool makes it comparable with the expected value
        // in EXPECT_EQ.
        EXPECT_EQ(static_cast<bool>(dns_rdata_checkowner(owner.name, c.cls, c.type, c.wildcard)),
                  c.ok)
            << c.type << " " << c.owner;
    }
}

// Unlike the check while reading text, this one works on stored data and learns from the owner
// whether a PTR is a reverse-lookup record. Owners at or below ip6.arpa, and below in-addr.arpa or
// ip6.int, in any case, turn the check on; arpa. alone does not, and neither does class CH.
TEST_F(RdataTypes, CheckNames) {
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *text;
        const char *owner;
        const char *bad;  // null: the check passes
    } cases[] = {
        {IN, dns_rdatatype_ns, "host_1.example.", "example.", "host_1.example."},
        {IN, dns_rdatatype_ns, "host-1.example.", "example.", nullptr},
        {IN, dns_rdatatype_ptr, "host_1.example.", "1.0.0.10.IN-ADDR.ARPA.", "host_1.example."},
        {IN, dns_rdatatype_ptr, "host_1.example.", "1.0.0.10.in-addr.arpa.", "host_1.example."},
        {IN, dns_rdatatype_ptr, "host_1.example.", "ip6.arpa.", "host_1.example."},
        {IN, dns_rdatatype_ptr, "host_1.example.", "x.ip6.int.", "host_1.example."},
        {IN, dns_rdatatype_ptr, "host_1.example.", "host.example.", nullptr},
        {IN, dns_rdatatype_ptr, "host_1.example.", "arpa.", nullptr},
        {CH, dns_rdatatype_ptr, "host_1.example.", "1.0.0.10.IN-ADDR.ARPA.", nullptr},
        {IN, dns_rdatatype_cname, "host_1.example.", "example.", nullptr},
        {IN, dns_rdatatype_soa, "ns_1.example. hm.example. 1 2 3 4 5", "example.", "ns_1.example."},
        {IN, dns_rdatatype_soa, "ns.example. h\\032m.example. 1 2 3 4 5", "example.",
         "h\\032m.example."},
        {IN, dns_rdatatype_soa, "ns.example. h_m.example. 1 2 3 4 5", "example.", nullptr},
        {CH, dns_rdatatype_a, "ch_net.example. 1", "example.", "ch_net.example."},
        {CH, dns_rdatatype_a, "chnet.example. 1", "example.", nullptr},
        {IN, dns_rdatatype_a, "10.0.0.1", "_x.example.", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + c.owner);
        bytes wire;
        ASSERT_EQ(fromtext(c.cls, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(c.cls, c.type, wire);
        Name owner(c.owner);
        dns_name_t bad;
        // The name starts out empty and gets no storage of its own. On a failed check it points
        // into the record, so it is valid only as long as wire is.
        dns_name_init(&bad, nullptr);
        bool ok = dns_rdata_checknames(&rdata, owner.name, &bad);
        EXPECT_EQ(ok, c.bad == nullptr);
        if (c.bad != nullptr) {
            // For an SOA this tells which of the two names was at fault: the row with a space in
            // the mailbox expects the second name, not the first.
            Name expect(c.bad);
            EXPECT_TRUE(dns_name_equal(&bad, expect.name));
            // It refers to the bytes inside the record.
            EXPECT_GE(bad.ndata, wire.data());
            EXPECT_LT(bad.ndata, wire.data() + wire.size());
        }
        // The third argument is optional, and leaving it out must not change the answer.
        EXPECT_EQ(static_cast<bool>(dns_rdata_checknames(&rdata, owner.name, nullptr)), ok);
    }
}

// Records each request as name/type, for example t.example/1, where 1 is type A and the final dot
// is dropped by the formatter. It succeeds for the first five entries in the list and fails from
// the sixth on, so a caller can force a failure by filling the list beforehand.
omu_result_t additional(void *arg, dns_name_t *name, dns_rdatatype_t type) {
    auto *seen = static_cast<std::vector<std::string> *>(arg);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    seen->push_back(std::string(text) + "/" + std::to_string(type));
    return seen->size() > 5 ? OMU_R_NOSPACE : OMU_R_SUCCESS;
}

TEST_F(RdataTypes, AdditionalData) {
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        const char *text;
        // True for the types whose target's address is worth sending along. Each of them must ask
        // exactly once, for type A; the others must not call back at all.
        bool asks;
    } cases[] = {
        {IN, dns_rdatatype_ns, "t.example.", true},
        {IN, dns_rdatatype_md, "t.example.", true},
        {IN, dns_rdatatype_mf, "t.example.", true},
        {IN, dns_rdatatype_mb, "t.example.", true},
        {IN, dns_rdatatype_cname, "t.example.", false},
        {IN, dns_rdatatype_mg, "t.example.", false},
        {IN, dns_rdatatype_mr, "t.example.", false},
        {IN, dns_rdatatype_ptr, "t.example.", false},
        {IN, dns_rdatatype_dname, "t.example.", false},
        {IN, dns_rdatatype_soa, "t.example. t.example. 1 2 3 4 5", false},
        {IN, dns_rdatatype_a, "10.0.0.1", false},
        {CH, dns_rdatatype_a, "t.example. 1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        bytes wire;
        ASSERT_EQ(fromtext(c.cls, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(c.cls, c.type, wire);
        std::vector<std::string> seen;
        EXPECT_EQ(dns_rdata_additionaldata(&rdata, additional, &seen), OMU_R_SUCCESS);
        if (c.asks) {
            EXPECT_EQ(seen, std::vector<std::string>{"t.example/1"});
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
    // The callback's failure is the result.
    bytes wire;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_ns, "t.example.", &wire), OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_ns, wire);
    // Five empty entries already in the list make the very first request the sixth, so the
    // callback fails at once.
    std::vector<std::string> seen(5);
    EXPECT_EQ(dns_rdata_additionaldata(&rdata, additional, &seen), OMU_R_NOSPACE);
}

// ---------------------------------------------------------------------------
// Structures.

TEST_F(RdataTypes, StructuresRoundTrip) {
    const struct {
        dns_rdataclass_t cls;
        dns_rdatatype_t type;
        // Compared directly with the encoder's output, so unlike the other tables this hex must be
        // lower case and without spaces.
        const char *wire;
    } cases[] = {
        {IN, dns_rdatatype_a, "0a000001"},
        {HS, dns_rdatatype_a, "0a000001"},
        {IN, dns_rdatatype_aaaa, "20010db8000000000000000000000001"},
        {CH, dns_rdatatype_a, "056368616f73000102"},
        {IN, dns_rdatatype_ns, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_md, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_mf, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_cname, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_mb, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_mg, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_mr, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_ptr, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_dname, "026e73076578616d706c6500"},
        {IN, dns_rdatatype_soa,
         "016100016200"
         "0000000100000002000000030000000400000005"},
        {IN, dns_rdatatype_opt, "000a0002abcd0003000101"},
        {IN, dns_rdatatype_opt, ""},
    };
    // One piece of storage serves every row, and only its address is passed on. A type added to
    // the table needs room here for its structure.
    union anystruct {
        dns_rdata_in_a_t in_a;
        dns_rdata_hs_a_t hs_a;
        dns_rdata_in_aaaa_t aaaa;
        dns_rdata_ch_a_t ch_a;
        dns_rdata_ns_t ns;
        dns_rdata_soa_t soa;
        dns_rdata_opt_t opt;
        // The empty constructor leaves the storage unset, so whatever is read later must have been
        // filled in by dns_rdata_tostruct.
        anystruct() {}
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.wire);
        for (omu_mem_t *m : {static_cast<omu_mem_t *>(nullptr), smctx}) {
            // Decoded anew for each context, because the pass with a context overwrites these
            // octets.
            bytes data = unhex(c.wire);
            dns_rdata_t rdata = make(c.cls, c.type, data);
            anystruct s;
            ASSERT_EQ(dns_rdata_tostruct(&rdata, &s, m), OMU_R_SUCCESS);
            // Only structures that need a copy are checked. IN and HS addresses and AAAA are held
            // in the structure itself, and an empty OPT has nothing to copy.
            if (m != nullptr && c.type != dns_rdatatype_a && c.type != dns_rdatatype_aaaa &&
                !(c.type == dns_rdatatype_opt && data.empty())) {
                EXPECT_GT(omu_mem_inuse(smctx), 0u);
                // The copy does not depend on the record's bytes.
                std::fill(data.begin(), data.end(), 0xee);
            }
            unsigned char buf[512];
            omu_buffer_t target;
            omu_buffer_init(&target, buf, sizeof(buf));
            dns_rdata_t back = DNS_RDATA_INIT;
            ASSERT_EQ(dns_rdata_fromstruct(&back, c.cls, c.type, &s, &target), OMU_R_SUCCESS);
            // In the pass with a context the record was overwritten with ee above, so a structure
            // still pointing into it would show up here.
            EXPECT_EQ(tohex(buf, target.used), c.wire);
            EXPECT_EQ(back.length, target.used);
            // A structure that does not fit leaves the target as it was.
            if (target.used > 0) {
                omu_buffer_t small;
                // One octet less than the size just written, the largest room that must still
                // fail.
                omu_buffer_init(&small, buf, target.used - 1);
                // The rdata argument may be null when only the octets are wanted.
                EXPECT_EQ(dns_rdata_fromstruct(nullptr, c.cls, c.type, &s, &small), OMU_R_NOSPACE);
                EXPECT_EQ(small.used, 0u);
            }
            dns_rdata_freestruct(&s);
            dns_rdata_freestruct(&s);  // a second free releases nothing more
            // The context must be back to zero after every round, so a leak is pinned to one row
            // and does not show up only at the end.
            EXPECT_EQ(omu_mem_inuse(smctx), 0u);
        }
    }
}

// Looks at the members themselves; a round trip alone would not notice two fields swapped in both
// directions.
TEST_F(RdataTypes, StructureFields) {
    bytes soa;
    ASSERT_EQ(
        fromtext(IN, dns_rdatatype_soa, "ns.example. hostmaster.example. 42 3h 15m 1w 1d", &soa),
        OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, dns_rdatatype_soa, soa);
    dns_rdata_soa_t s;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &s, smctx), OMU_R_SUCCESS);
    EXPECT_EQ(s.common.rdtype, dns_rdatatype_soa);
    EXPECT_EQ(s.common.rdclass, IN);
    EXPECT_EQ(s.mctx, smctx);
    EXPECT_TRUE(dns_name_equal(&s.origin, Name("ns.example.").name));
    EXPECT_TRUE(dns_name_equal(&s.contact, Name("hostmaster.example.").name));
    EXPECT_EQ(s.serial, 42u);
    EXPECT_EQ(s.refresh, 10800u);
    EXPECT_EQ(s.retry, 900u);
    EXPECT_EQ(s.expire, 604800u);
    EXPECT_EQ(s.minimum, 86400u);
    dns_rdata_freestruct(&s);
    // Freeing clears the context, which marks the structure as owning nothing any more.
    EXPECT_EQ(s.mctx, nullptr);

    bytes ch = unhex("056368616f73000102");
    rdata = make(CH, dns_rdatatype_a, ch);
    dns_rdata_ch_a_t c;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &c, nullptr), OMU_R_SUCCESS);
    // The stored octets 0102 read in network order: 1*256 + 2 = 258.
    EXPECT_EQ(c.ch_addr, 258u);
    EXPECT_EQ(c.ch_addr_dom.ndata, ch.data());  // refers to the record without a context
    EXPECT_EQ(c.mctx, nullptr);

    bytes a = unhex("c0000201");
    rdata = make(IN, dns_rdatatype_a, a);
    dns_rdata_in_a_t in;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &in, smctx), OMU_R_SUCCESS);
    // The address is kept in network order, so it is converted before being compared with a host
    // number.
    EXPECT_EQ(ntohl(in.in_addr.s_addr), 0xc0000201u);
}

TEST_F(RdataTypes, OptStruct) {
    // Three options in 15 octets: code 10 with two octets, code 3 with none, and code 65534 with
    // one.
    bytes data = unhex("000a0002abcd 0003 0000 fffe0001ff");
    dns_rdata_t rdata = make(IN, dns_rdatatype_opt, data);
    dns_rdata_opt_t opt;
    memset(&opt, 0xa5, sizeof(opt));  // tostruct must set every member itself
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &opt, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(opt.length, data.size());
    EXPECT_EQ(opt.offset, 0u);
    EXPECT_EQ(opt.mctx, nullptr);
    EXPECT_EQ(opt.options, data.data());  // refers to the record without a context
    EXPECT_EQ(tohex(opt.options, opt.length), tohex(data));

    // A list built by hand that is cut short (in an option's data, or in a
    // header after a whole option) is refused by the structure writer.
    unsigned char buf[64];
    omu_buffer_t target;
    // The header announces three octets of data, but only one follows.
    unsigned char cut[] = {0, 10, 0, 3, 0xab};
    // A whole empty option of code 10, then a single octet where the next four-octet header should
    // start.
    unsigned char tail[] = {0, 10, 0, 0, 0};
    for (auto [p, n] : {std::pair{cut, sizeof(cut)}, std::pair{tail, sizeof(tail)}}) {
        // The structure has no memory context, so it can point at these local arrays and nothing
        // will try to free them.
        opt.options = p;
        opt.length = static_cast<omu_uint16_t>(n);
        omu_buffer_init(&target, buf, sizeof(buf));
        EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, dns_rdatatype_opt, &opt, &target),
                  OMU_R_UNEXPECTEDEND);
        // Refusal must leave the target untouched, even for the list whose first option is whole.
        EXPECT_EQ(target.used, 0u);
    }
}

// Each option is written as its code, its length and its data in base64; an option without data
// ends after the 0. Thus 616263 appears as YWJj and the single octet ff as /w==.
TEST_F(RdataTypes, OptText) {
    bytes one = unhex("000a0000");
    EXPECT_EQ(totext(IN, dns_rdatatype_opt, one), "10 0");
    bytes empty;
    EXPECT_EQ(totext(IN, dns_rdatatype_opt, empty), "");
    bytes two = unhex("000a0003616263 00010000 00020001ff");
    EXPECT_EQ(totext(IN, dns_rdatatype_opt, two), "10 3 YWJj 1 0 2 1 /w==");
    // In the multi-line form each option that has data gets its own pair of parentheses, while the
    // empty one in the middle gets none.
    EXPECT_EQ(totext(IN, dns_rdatatype_opt, two, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "10 3 (\nYWJj ) 1 0 2 1 (\n/w== )");
    // Data longer than a word is broken at width - 2 characters.
    bytes big = unhex("0001002d");
    // The 45 octets (hex 2d in the header) make 60 base64 characters. Words hold whole groups of
    // four, so the first ends at 56 and the last group stands alone.
    for (int i = 0; i < 45; i++) big.push_back(0);
    EXPECT_EQ(totext(IN, dns_rdatatype_opt, big),
              "1 45 " + std::string(56, 'A') + " " + std::string(4, 'A'));
}

// ---------------------------------------------------------------------------
// A converter for the differential test against an independent peer. With
// TARN_RDATA_CONVERT_IN set, each line of that file is one request, fields
// separated by tabs:
//   text  <class> <type> <origin or "."> <record text>
//   wire  <class> <type> <hex of a message> <offset of the data> <any|strict|none>
// and one line per request is written to TARN_RDATA_CONVERT_OUT:
//   ok <tab> <hex of the stored data> <tab> <text> <tab> <hex of the digest>
//      <tab> <hex of the data rendered after the name "example." at offset 12
//      with compression>
//   error <tab> <result text>
// A digest that the type refuses is written as "-".

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // When no tab is left, npos as the length takes the rest of the line.
        out.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

TEST_F(RdataTypes, Converter) {
    const char *in = getenv("TARN_RDATA_CONVERT_IN");
    const char *outpath = getenv("TARN_RDATA_CONVERT_OUT");
    // Both variables are needed. With only one of them set the test is skipped, not failed.
    if (in == nullptr || outpath == nullptr) GTEST_SKIP() << "set TARN_RDATA_CONVERT_IN/_OUT";
    std::ifstream input(in);
    ASSERT_TRUE(input.good()) << in;
    std::ofstream output(outpath);
    std::string line;
    unsigned int count = 0;
    while (std::getline(input, line)) {
        // Blank lines get no answer line, so answers pair up with the non-blank requests in order.
        if (line.empty()) continue;
        std::vector<std::string> f = split_tabs(line);
        // A text request has five fields and a wire request six, which is checked further down. A
        // malformed line stops the run, since it means the request file itself is wrong.
        ASSERT_GE(f.size(), 5u) << line;
        unsigned long cls = strtoul(f[1].c_str(), nullptr, 10);
        unsigned long type = strtoul(f[2].c_str(), nullptr, 10);
        bytes wire;
        omu_result_t r;
        errors.clear();
        if (f[0] == "text") {
            // Only the fifth field is read as record text, so the text itself cannot contain a
            // tab. An origin of "." becomes null.
            r = fromtext(static_cast<dns_rdataclass_t>(cls), static_cast<dns_rdatatype_t>(type),
                         f[4], &wire, f[3] == "." ? nullptr : f[3].c_str());
        } else {
            ASSERT_EQ(f[0], "wire") << line;
            ASSERT_EQ(f.size(), 6u) << line;
            // Any word other than any or strict counts as none.
            dns_decompresstype_t kind = f[5] == "any"      ? DNS_DECOMPRESS_ANY
                                        : f[5] == "strict" ? DNS_DECOMPRESS_STRICT
                                                           : DNS_DECOMPRESS_NONE;
            r = fromwire(static_cast<dns_rdataclass_t>(cls), static_cast<dns_rdatatype_t>(type),
                         unhex(f[3]), static_cast<unsigned int>(strtoul(f[4].c_str(), nullptr, 10)),
                         kind, &wire);
        }
        // Counts refused requests as well, so the final check fails only if the file held no
        // request at all.
        count++;
        if (r != OMU_R_SUCCESS) {
            // A refusal is a valid answer for the peer to compare, so it is written out and the
            // loop goes on.
            output << "error\t" << rt(r) << "\n";
            continue;
        }
        dns_rdata_t rdata =
            make(static_cast<dns_rdataclass_t>(cls), static_cast<dns_rdatatype_t>(type), wire);
        std::string text = totext(rdata.rdclass, rdata.type, wire);
        std::vector<std::string> pieces;
        std::string digest;
        if (dns_rdata_digest(&rdata, collect_hex, &pieces) == OMU_R_SUCCESS) {
            // The pieces are joined, since a peer can compare the digested octets but not how they
            // were split into calls.
            for (const std::string &p : pieces) digest += p;
        } else {
            digest = "-";
        }
        bytes rendered;
        ASSERT_EQ(render(rdata.rdclass, rdata.type, wire, "example.", &rendered), OMU_R_SUCCESS);
        // A digest that succeeds without giving any octets is written as ".", which keeps the
        // field from being empty and tells it apart from a refused one.
        output << "ok\t" << tohex(wire) << "\t" << text << "\t" << (digest.empty() ? "." : digest)
               << "\t" << tohex(rendered) << "\n";
    }
    EXPECT_GT(count, 0u);
}

}  // namespace
