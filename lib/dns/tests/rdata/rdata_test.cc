// The record-data framework: the descriptor, dispatch and its generic paths
// (the RFC 3597 form for every type without code), restoring buffers and
// compression tables on failure, the error reports of the text reader, and
// the helpers the per-type code shares.
#include <arpa/inet.h>
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rdata_fixture.h"
#include "rdata/rdata_p.h"

namespace {

using rdata_fixture::bytes;
using rdata_fixture::Reports;
using rdata_fixture::zone_lexer;

// Class numbers as they stand in DNS messages. Tests that need a class with no code of its own use
// raw numbers instead, such as 5 or 4000.
constexpr dns_rdataclass_t IN = 1, CH = 3, HS = 4;
// The dispatch test asserts that no implementation is found for this type. If one were added under
// this number, the tests that expect opaque copying, "\#" text and OMU_R_NOTIMPLEMENTED would stop
// exercising the generic paths.
constexpr dns_rdatatype_t PRIVATE = 65280;  // no implementation: generic paths

// Fixture that gives a test its own memory context and zone-file lexer. fromtext() and totext()
// wrap the two text conversions and check, on the way, what holds for any record: where the data
// lands, what the descriptor says, and that a failed read gives its space back.
class RdataTest : public ::testing::Test {
   protected:
    // The context comes first because the lexer is allocated from it. A failed ASSERT ends SetUp
    // at once, so the lexer is not requested from a null context.
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        lex = zone_lexer(mctx, 256);
        ASSERT_NE(lex, nullptr);
    }
    // Reverse order of SetUp: the lexer's memory belongs to the context, so the context has to go
    // last.
    void TearDown() override {
        omu_lex_destroy(&lex);
        omu_mem_destroy(&mctx);
    }

    // Reads `text` as the data of (class, type) into `out`; the target
    // holds `prefill` bytes before the call, which must survive.
    omu_result_t fromtext(dns_rdataclass_t rdclass, dns_rdatatype_t type, const std::string &text,
                          bytes *out, Reports *reports = nullptr, unsigned int options = 0) {
        // The buffer needs writable memory and `text` is const, so the lexer reads from this
        // member copy, which also stays in place for as long as the source is open.
        input = text;
        omu_buffer_t src;
        omu_buffer_init(&src, input.data(), static_cast<unsigned int>(input.size()));
        // omu_buffer_init() only describes the memory and marks nothing as used. Without this add
        // the lexer would see an empty source.
        omu_buffer_add(&src, static_cast<unsigned int>(input.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &src), OMU_R_SUCCESS);
        EXPECT_EQ(omu_lex_setsourcename(lex, "test.zone"), OMU_R_SUCCESS);
        omu_buffer_t target;
        // A test may call this helper several times on the same array. The fill wipes the previous
        // record, so old bytes cannot pass for the result of a reader that wrote nothing.
        memset(space, 0xee, sizeof(space));
        omu_buffer_init(&target, space, sizeof(space));
        // Starting at 3 rather than 0 separates "appends to the target" from "writes at its
        // start", and "restores the mark" from "clears the buffer".
        omu_buffer_add(&target, 3);  // bytes of an earlier record
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_result_t result =
            dns_rdata_fromtext(&rdata, rdclass, type, lex, nullptr, options, mctx, &target,
                               reports != nullptr ? &reports->callbacks : nullptr);
        // The record must begin right behind the prefix and end at the used mark. For an A record
        // the mark goes from 3 to 7, so data is space + 3 and length is 4.
        if (result == OMU_R_SUCCESS) {
            EXPECT_EQ(rdata.data, space + 3);
            EXPECT_EQ(rdata.length, omu_buffer_usedlength(&target) - 3);
            EXPECT_EQ(rdata.type, type);
            EXPECT_EQ(rdata.rdclass, rdclass);
            out->assign(rdata.data, rdata.data + rdata.length);
        } else {
            // Whatever was written before the error has to be given back, so the mark returns to
            // 3, not to 0 and not to somewhere in the middle of a partial record.
            EXPECT_EQ(omu_buffer_usedlength(&target), 3U) << "target restored";
        }
        (void)omu_lex_close(lex);
        return result;
    }

    // Formats `data` as a record of the given class and type and returns the text without a
    // terminator, cut at the buffer's used mark. `width` and `brk` matter only with
    // DNS_TEXTSTYLE_MULTILINE, as generic_text_wrapping shows. Failure to format is a test
    // failure, so this helper is not for targets that are too small.
    std::string totext(dns_rdataclass_t rdclass, dns_rdatatype_t type, const bytes &data,
                       unsigned int flags = 0, unsigned int width = 60, const char *brk = " ") {
        bytes copy = data;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r{copy.data(), static_cast<uint32_t>(copy.size())};
        // The descriptor points at the bytes of `copy` and does not duplicate them, so `copy` has
        // to live until the text has been produced.
        dns_rdata_fromregion(&rdata, rdclass, type, &r);
        char text[4096];
        omu_buffer_t b;
        omu_buffer_init(&b, text, sizeof(text));
        omu_result_t result = dns_rdata_tofmttext(&rdata, nullptr, flags, width, brk, &b);
        EXPECT_EQ(result, OMU_R_SUCCESS);
        return std::string(text, omu_buffer_usedlength(&b));
    }

    // Tests that need the code of a particular type ask here first and skip themselves when it is
    // absent, so the framework can be tested with few or no types built in.
    static bool implemented(dns_rdatatype_t type, dns_rdataclass_t rdclass) {
        return dns__rdata_findimpl(type, rdclass) != nullptr;
    }

    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    std::string input;
    // Room for the longest record a 16-bit length allows plus the prefix: 65535 + 3 = 65538 bytes.
    unsigned char space[70000];
};

// ---------------------------------------------------------------------------
// The descriptor.

TEST_F(RdataTest, descriptor_states) {
    dns_rdata_t rdata;
    // Garbage in every field first, so the checks below can pass only if dns_rdata_init() really
    // sets the pointer, the length and the list link. A zeroed descriptor would hide a field it
    // forgot.
    memset(&rdata, 0x5a, sizeof(rdata));
    dns_rdata_init(&rdata);
    EXPECT_EQ(rdata.data, nullptr);
    EXPECT_EQ(rdata.length, 0U);
    EXPECT_FALSE(OMU_LINK_LINKED(&rdata, link));

    unsigned char data[] = {10, 0, 0, 1};
    omu_region_t r{data, sizeof(data)};
    dns_rdata_fromregion(&rdata, IN, dns_rdatatype_a, &r);
    data[3] = 2;  // no copy: the record follows its bytes
    EXPECT_EQ(rdata.data[3], 2);

    dns_rdata_t clone = DNS_RDATA_INIT;
    // A clone is a second descriptor for the same bytes: its pointer equals `data`. Both
    // descriptors therefore depend on the array staying alive.
    dns_rdata_clone(&rdata, &clone);
    EXPECT_EQ(clone.data, data);
    EXPECT_EQ(clone.length, 4U);
    EXPECT_EQ(clone.type, dns_rdatatype_a);
    EXPECT_EQ(clone.rdclass, IN);

    // Reset returns the descriptor to its blank state without touching the bytes it pointed to.
    // That is what permits the refill below; filling a descriptor that is still in use aborts, as
    // descriptor_preconditions checks.
    dns_rdata_reset(&rdata);
    EXPECT_EQ(rdata.data, nullptr);
    EXPECT_EQ(rdata.type, 0);
    dns_rdata_fromregion(&rdata, IN, dns_rdatatype_a, &r);  // fillable again
}

TEST_F(RdataTest, descriptor_preconditions) {
    // Each EXPECT_DEATH statement runs in a child process, so the abort does not end the test and
    // the descriptors here keep their state. The "threadsafe" style starts the child by running
    // the test binary afresh instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char data[] = {1, 2, 3, 4};
    omu_region_t r{data, sizeof(data)};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rdata, IN, 1, &r);
    // The descriptor already holds a record. Filling it again without a reset is refused, so a
    // record cannot be overwritten by accident.
    EXPECT_DEATH(dns_rdata_fromregion(&rdata, IN, 1, &r), "REQUIRE");

    dns_rdata_t bad = DNS_RDATA_INIT;
    // A flag bit that the descriptor check does not accept. Even reset, which would clear the
    // field, insists on a valid descriptor first.
    bad.flags = 0x4;
    EXPECT_DEATH(dns_rdata_reset(&bad), "REQUIRE");

    OMU_LIST(dns_rdata_t) list;
    OMU_LIST_INIT(list);
    dns_rdata_t linked = DNS_RDATA_INIT;
    // A record that is still on a list may not be reset: clearing its link would leave the list's
    // neighbours pointing at a blank element.
    OMU_LIST_APPEND(list, &linked, link);
    EXPECT_DEATH(dns_rdata_reset(&linked), "REQUIRE");

    dns_rdata_t empty = DNS_RDATA_INIT;
    // An update-form record has no data to compare, so compare aborts on it instead of returning
    // an order. The second check below gives dns_rdata_covers() a type 1 record, which has no
    // covered type to report.
    dns_rdata_exists(&empty, dns_rdatatype_a);
    EXPECT_DEATH((void)dns_rdata_compare(&empty, &rdata), "REQUIRE");
    EXPECT_DEATH((void)dns_rdata_covers(&rdata), "REQUIRE");
}

TEST_F(RdataTest, compare_order) {
    unsigned char low[] = {1, 2, 3}, high[] = {9, 9, 9, 9}, four[] = {1, 2, 3, 0};
    // Builds a descriptor over the caller's array and returns it by value. That works because the
    // descriptor holds a pointer and the arrays outlive every record made from them.
    auto make = [](dns_rdataclass_t c, dns_rdatatype_t t, unsigned char *d, unsigned int l) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        omu_region_t r{d, l};
        dns_rdata_fromregion(&rd, c, t, &r);
        return rd;
    };
    // Class first, then type, whatever the data.
    dns_rdata_t a = make(1, PRIVATE, high, 4), b = make(2, PRIVATE, low, 3);
    // The left record has the larger data (9 against 1) and is longer too, yet sorts first because
    // class 1 is below class 2. The next pair does the same for types 65000 and 65001.
    EXPECT_EQ(dns_rdata_compare(&a, &b), -1);
    EXPECT_EQ(dns_rdata_compare(&b, &a), 1);
    a = make(1, 65000, high, 4);
    b = make(1, 65001, low, 3);
    EXPECT_EQ(dns_rdata_compare(&a, &b), -1);
    // A type without an implementation: bytes, a shorter common prefix first.
    a = make(1, 1234, low, 3);
    // The first three bytes agree, so the length decides: 3 bytes sort before 4. The extra byte is
    // 0, which shows that a missing byte is not treated as equal to a zero one.
    b = make(1, 1234, four, 4);
    EXPECT_EQ(dns_rdata_compare(&a, &b), -1);
    EXPECT_EQ(dns_rdata_compare(&b, &a), 1);
    // Without an implementation there is no knowledge of names in the data, so the case-sensitive
    // comparison gives the same answer as the plain one.
    EXPECT_EQ(dns_rdata_casecompare(&a, &b), -1);
    dns_rdata_t c = make(1, 1234, low, 3);
    EXPECT_EQ(dns_rdata_compare(&a, &c), 0);
    // A in class 5 has no implementation and compares as bytes.
    unsigned char x[] = {200, 0, 0, 1}, y[] = {10, 0, 0, 1};
    // The first bytes are 200 and 10, and the result must be 1. Compared as signed characters 200
    // would be -56 and the order would flip.
    a = make(5, dns_rdatatype_a, x, 4);
    b = make(5, dns_rdatatype_a, y, 4);
    EXPECT_EQ(dns_rdata_compare(&a, &b), 1);
}

TEST_F(RdataTest, update_records) {
    dns_rdata_t e = DNS_RDATA_INIT, d = DNS_RDATA_INIT, n = DNS_RDATA_INIT;
    // "RRset exists" and "delete RRset" have the same form in RFC 2136: class ANY (255), the type,
    // and no data. The section of the message that holds the record tells them apart, so the two
    // constructors must agree in every field. "Does not exist" uses class NONE (254).
    dns_rdata_exists(&e, dns_rdatatype_a);
    dns_rdata_deleterrset(&d, dns_rdatatype_a);
    dns_rdata_notexist(&n, dns_rdatatype_any);
    EXPECT_EQ(e.data, d.data);
    EXPECT_EQ(e.length, d.length);
    EXPECT_EQ(e.rdclass, d.rdclass);
    EXPECT_EQ(e.type, d.type);
    EXPECT_EQ(e.flags, d.flags);
    EXPECT_EQ(e.rdclass, 255);
    EXPECT_EQ(e.flags, unsigned(DNS_RDATAFLAG_UPDATE));
    EXPECT_EQ(n.rdclass, 254);

    // Section 1 holds the prerequisites and section 2 the updates, so the same class and type read
    // differently: 255 with type 1 is "rrset exists" in section 1 and "delete rrset" in section 2.
    // Type 255 widens the meaning from one RRset to the whole name. Sections 0 and 3 carry no
    // update operation and give "invalid".
    struct {
        dns_rdataclass_t rdclass;
        dns_rdatatype_t type;
        int section;
        const char *text;
    } cases[] = {
        {254, 255, 1, "domain doesn't exist"},
        {254, 1, 1, "rrset doesn't exist"},
        {255, 255, 1, "domain exists"},
        {255, 1, 1, "rrset exists (value independent)"},
        {1, 1, 1, "rrset exists (value dependent)"},
        {254, 1, 2, "delete"},
        {255, 255, 2, "delete all rrsets"},
        {255, 1, 2, "delete rrset"},
        {1, 1, 2, "add"},
        {1, 1, 0, "invalid"},
        {1, 1, 3, "invalid"},
    };
    for (const auto &c : cases) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        // Class and type are set by hand, with no data behind them: they and the section are all
        // that the description depends on here.
        rd.rdclass = c.rdclass;
        rd.type = c.type;
        EXPECT_STREQ(dns_rdata_updateop(&rd, c.section), c.text);
    }
    unsigned char data[] = {1, 2, 3, 4};
    omu_region_t r{data, 4};
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rd, IN, dns_rdatatype_a, &r);
    // Deleting one particular record needs its data, so the conversion changes the class to 254
    // and leaves the data pointer alone, unlike the RRset deletion above, which has none.
    dns_rdata_makedelete(&rd);
    EXPECT_EQ(rd.rdclass, 254);
    EXPECT_EQ(rd.data, data);
}

// ---------------------------------------------------------------------------
// Wire form.

TEST_F(RdataTest, fromwire_generic_and_restore) {
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    // The record is the middle three bytes. 0xaa and 0xbb stand outside the active region, which
    // runs from offset 1 to 4, and would show up in the output if the reader strayed over either
    // end.
    unsigned char wire[] = {0xaa, 1, 2, 3, 0xbb};
    omu_buffer_t source;
    omu_buffer_init(&source, wire, sizeof(wire));
    omu_buffer_add(&source, sizeof(wire));
    omu_buffer_forward(&source, 1);
    omu_buffer_setactive(&source, 3);

    unsigned char out[8];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    // One byte already in use, so the record is expected at out + 1.
    omu_buffer_add(&target, 1);

    // Type 0 is refused before anything is read.
    dns_rdata_t rd = DNS_RDATA_INIT;
    // This refusal and the one for lack of room share the descriptor `rd` with the successful read
    // further down, so a failed read must leave it blank enough to be filled later.
    EXPECT_EQ(dns_rdata_fromwire(&rd, IN, 0, &source, &dctx, 0, &target), DNS_R_FORMERR);
    EXPECT_EQ(source.current, 1U);

    // No room: both buffers as they were.
    omu_buffer_t small;
    omu_buffer_init(&small, out, 2);
    // Three bytes are needed and two are there. The source position has to come back as well as
    // the target mark, since a caller may retry with a larger buffer.
    EXPECT_EQ(dns_rdata_fromwire(&rd, IN, 1234, &source, &dctx, 0, &small), OMU_R_NOSPACE);
    EXPECT_EQ(source.current, 1U);
    EXPECT_EQ(small.used, 0U);

    // Both marks move by the record's length: the source from 1 to 4 and the target from 1 to 4.
    // The source stops at the end of the active region, before 0xbb.
    EXPECT_EQ(dns_rdata_fromwire(&rd, IN, 1234, &source, &dctx, 0, &target), OMU_R_SUCCESS);
    EXPECT_EQ(rd.length, 3U);
    EXPECT_EQ(rd.data, out + 1);
    EXPECT_EQ(bytes(rd.data, rd.data + 3), (bytes{1, 2, 3}));
    EXPECT_EQ(source.current, 4U);
    EXPECT_EQ(target.used, 4U);
    dns_decompress_invalidate(&dctx);
}

TEST_F(RdataTest, fromwire_extra_data) {
    if (!implemented(dns_rdatatype_a, IN)) {
        GTEST_SKIP() << "no A implementation";
    }
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    // An IPv4 address takes four bytes, so the reader itself succeeds and leaves the 5 unread. The
    // framework then turns that success into DNS_R_EXTRADATA.
    unsigned char wire[] = {10, 0, 0, 1, 5};
    omu_buffer_t source;
    omu_buffer_init(&source, wire, sizeof(wire));
    omu_buffer_add(&source, sizeof(wire));
    omu_buffer_setactive(&source, sizeof(wire));
    unsigned char out[16];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    // A null descriptor is accepted for a caller that wants just the stored bytes. Although four
    // good bytes had been written by then, both buffers are back at 0 afterwards.
    EXPECT_EQ(dns_rdata_fromwire(nullptr, IN, dns_rdatatype_a, &source, &dctx, 0, &target),
              DNS_R_EXTRADATA);
    EXPECT_EQ(source.current, 0U);
    EXPECT_EQ(target.used, 0U);
    dns_decompress_invalidate(&dctx);
}

TEST_F(RdataTest, towire_generic_and_update) {
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    // Four bytes hold the three-byte record once but not twice: after the first write one byte is
    // left, so the second is refused and the mark stays at 3.
    unsigned char out[4];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));

    dns_rdata_t upd = DNS_RDATA_INIT;
    dns_rdata_deleterrset(&upd, dns_rdatatype_a);
    // An update record without data succeeds and adds nothing; it is not an error to write it.
    EXPECT_EQ(dns_rdata_towire(&upd, &cctx, &target), OMU_R_SUCCESS);
    EXPECT_EQ(target.used, 0U);

    unsigned char data[] = {1, 2, 3};
    omu_region_t r{data, 3};
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rd, IN, PRIVATE, &r);
    EXPECT_EQ(dns_rdata_towire(&rd, &cctx, &target), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdata_towire(&rd, &cctx, &target), OMU_R_NOSPACE);
    EXPECT_EQ(target.used, 3U);
    EXPECT_EQ(bytes(out, out + 3), (bytes{1, 2, 3}));
    dns_compress_invalidate(&cctx);
}

// A record whose writer runs out of room after recording a name must not
// leave that name in the compression table: the next record would point
// into bytes that were given back.
TEST_F(RdataTest, towire_failure_rolls_back_compression) {
    if (!implemented(dns_rdatatype_soa, IN) || !implemented(dns_rdatatype_ns, IN)) {
        GTEST_SKIP() << "no SOA or NS implementation";
    }
    bytes soa, ns;
    // The records are made from text so that the test starts from stored, uncompressed data
    // whatever the layout of the SOA is. The NS name equals the first name of the SOA on purpose.
    ASSERT_EQ(fromtext(IN, dns_rdatatype_soa, "ns.example. host.example. 1 2 3 4 5\n", &soa),
              OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_ns, "ns.example.\n", &ns), OMU_R_SUCCESS);

    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    unsigned char out[512];
    omu_buffer_t target;
    // Room for the MNAME but not the whole record.
    omu_buffer_init(&target, out, 20);
    // With 2 of 20 bytes used, 18 are left. The first name, ns.example., takes 12 (3 + 8 + 1) and
    // is recorded at offset 2. Of the 6 bytes left, even a compressed host.example. needs 7 (5 +
    // 2), so the record fails after a name has entered the table.
    omu_buffer_add(&target, 2);

    dns_rdata_t rd = DNS_RDATA_INIT;
    omu_region_t r{soa.data(), static_cast<uint32_t>(soa.size())};
    dns_rdata_fromregion(&rd, IN, dns_rdatatype_soa, &r);
    EXPECT_EQ(dns_rdata_towire(&rd, &cctx, &target), OMU_R_NOSPACE);
    EXPECT_EQ(target.used, 2U);

    dns_rdata_t nsrd = DNS_RDATA_INIT;
    omu_region_t nr{ns.data(), static_cast<uint32_t>(ns.size())};
    dns_rdata_fromregion(&nsrd, IN, dns_rdatatype_ns, &nr);
    // Uses the same table and target as the failed SOA. Had the entry for offset 2 survived, this
    // name would be written there as a pointer to itself.
    ASSERT_EQ(dns_rdata_towire(&nsrd, &cctx, &target), OMU_R_SUCCESS);
    // Written in full, not as a pointer to offset 2.
    EXPECT_EQ(target.used, 2U + ns.size());
    EXPECT_EQ(bytes(out + 2, out + 2 + ns.size()), ns);

    // And now it is recorded: a second copy compresses to a pointer.
    ASSERT_EQ(dns_rdata_towire(&nsrd, &cctx, &target), OMU_R_SUCCESS);
    // The full name occupies offsets 2 to 13, and the copy adds two bytes, which takes the mark
    // from 14 to 16.
    EXPECT_EQ(target.used, 2U + ns.size() + 2U);
    // A compression pointer has its top two bits set and the offset in the remaining 14, so offset
    // 2 is the byte pair c0 02.
    EXPECT_EQ(out[2 + ns.size()], 0xc0);
    EXPECT_EQ(out[2 + ns.size() + 1], 2);
    dns_compress_invalidate(&cctx);
}

// RFC 3597 section 4: names inside data of an unknown type are opaque. A
// byte pattern that looks like a compression pointer is neither followed
// when read nor produced when written.
TEST_F(RdataTest, unknown_type_names_are_opaque) {
    unsigned char msg[] = {3, 'w', 'w', 'w', 0, 3, 'w', 'w', 'w', 0xc0, 0x00};
    omu_buffer_t source;
    omu_buffer_init(&source, msg, sizeof(msg));
    omu_buffer_add(&source, sizeof(msg));
    omu_buffer_forward(&source, 5);
    omu_buffer_setactive(&source, 6);
    dns_decompress_t dctx;
    // Pointers are allowed by this context, so if they stay unfollowed below it is because of the
    // record's type and not because the caller forbade them.
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    unsigned char out[32];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdata_fromwire(&rd, IN, PRIVATE, &source, &dctx, 0, &target), OMU_R_SUCCESS);
    dns_decompress_invalidate(&dctx);
    // Six bytes in and the same six out. Following the pointer would have given a longer result,
    // with the label www written twice.
    EXPECT_EQ(bytes(rd.data, rd.data + rd.length), bytes(msg + 5, msg + 11));

    // Written after the same name went into the message: copied as is.
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    unsigned char wire[64];
    omu_buffer_t render;
    omu_buffer_init(&render, wire, sizeof(wire));
    dns_fixedname_t fn;
    dns_name_t *www = dns_fixedname_initname(&fn);
    omu_region_t nr{msg, 5};
    dns_name_fromregion(www, &nr);
    ASSERT_EQ(dns_name_towire(www, &cctx, &render), OMU_R_SUCCESS);
    unsigned char data[] = {3, 'w', 'w', 'w', 0};
    omu_region_t dr{data, 5};
    dns_rdata_t unk = DNS_RDATA_INIT;
    dns_rdata_fromregion(&unk, IN, PRIVATE, &dr);
    ASSERT_EQ(dns_rdata_towire(&unk, &cctx, &render), OMU_R_SUCCESS);
    // The five bytes are there in full, from offset 5 on. A compressed name would have been the
    // two bytes c0 00.
    EXPECT_EQ(bytes(wire + 5, wire + render.used), bytes(data, data + 5));
    dns_compress_invalidate(&cctx);
}

// The type table's compression setting is what the wire code does: for
// every implementation whose data can be a lone name, a repeated name is
// written as a pointer exactly when the table says so.
TEST_F(RdataTest, table_compression_matches_wire) {
    // foo.example. in stored form, 13 bytes: 1 + 3, 1 + 7 and the final root byte.
    unsigned char name[] = {3, 'f', 'o', 'o', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    unsigned int checked = 0;
    for (unsigned int i = 0; i < dns__rdata_implcount(); i++) {
        const dns__rdataimpl_t *impl = dns__rdata_impl(i);
        // Class 0 in the table marks an implementation that serves every class, but it is not a
        // class a record can have, so IN stands in for it.
        dns_rdataclass_t rdclass = impl->rdclass == 0 ? IN : impl->rdclass;
        SCOPED_TRACE(impl->suffix);
        dns_decompress_t dctx;
        // The sample holds no pointers, so reading needs no decompression and the stored form
        // equals the input.
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
        omu_buffer_t source;
        omu_region_t nr{name, sizeof(name)};
        dns__rdata::buffer_fromregion(&source, &nr);
        unsigned char stored[64];
        omu_buffer_t target;
        omu_buffer_init(&target, stored, sizeof(stored));
        dns_rdata_t rd = DNS_RDATA_INIT;
        omu_result_t result =
            dns_rdata_fromwire(&rd, rdclass, impl->type, &source, &dctx, 0, &target);
        dns_decompress_invalidate(&dctx);
        // A type that needs other fields refuses the sample and is left out. One that reads
        // strings can accept it, as "foo", "example" and an empty string; it then copies 13 bytes,
        // which agrees with the check below as long as the table gives it no compression methods.
        if (result != OMU_R_SUCCESS) {
            continue;  // its data is more than a name
        }
        dns_compress_t cctx;
        ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        unsigned char wire[128];
        omu_buffer_t render;
        omu_buffer_init(&render, wire, sizeof(wire));
        dns_fixedname_t fn;
        dns_name_t *n = dns_fixedname_initname(&fn);
        dns_name_fromregion(n, &nr);
        // The first copy goes to offset 0 and is recorded. The record that follows can therefore
        // shrink to a single pointer if its type allows that.
        ASSERT_EQ(dns_name_towire(n, &cctx, &render), OMU_R_SUCCESS);
        ASSERT_EQ(dns_rdata_towire(&rd, &cctx, &render), OMU_R_SUCCESS);
        dns_compress_invalidate(&cctx);
        // What the record itself added: 2 bytes when it became a pointer, 13 when it was written
        // out. The expected value comes from name_methods(), so the table and the writer are held
        // against each other.
        unsigned int written = render.used - sizeof(name);
        EXPECT_EQ(written, dns__rdata::name_methods(impl->type, rdclass) != 0 ? 2U : sizeof(name));
        checked++;
    }
    // With no type to try, the loop would pass without having checked anything; a skip makes that
    // visible.
    if (checked == 0) {
        GTEST_SKIP() << "no implementation holds a lone name";
    }
}

// ---------------------------------------------------------------------------
// The other generic paths.

omu_result_t collect(void *arg, omu_region_t *r) {
    // One element for each call, holding a copy of the bytes. The test can thus see how the data
    // was split into pieces as well as what it was.
    static_cast<std::vector<bytes> *>(arg)->emplace_back(r->base, r->base + r->length);
    return OMU_R_SUCCESS;
}

// Counts its calls and accepts the name. The count arrives through `arg`, which must point to an
// int.
omu_result_t noadd(void *arg, dns_name_t *, dns_rdatatype_t) {
    ++*static_cast<int *>(arg);
    return OMU_R_SUCCESS;
}

TEST_F(RdataTest, generic_paths) {
    unsigned char data[] = {1, 2, 3};
    omu_region_t r{data, 3};
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rd, IN, PRIVATE, &r);

    std::vector<bytes> pieces;
    // Opaque data is digested as it is, in a single piece of three bytes.
    EXPECT_EQ(dns_rdata_digest(&rd, collect, &pieces), OMU_R_SUCCESS);
    EXPECT_EQ(pieces, (std::vector<bytes>{{1, 2, 3}}));

    int calls = 0;
    // Names inside unknown data cannot be recognised, so there is nothing to report and the
    // callback stays unused.
    EXPECT_EQ(dns_rdata_additionaldata(&rd, noadd, &calls), OMU_R_SUCCESS);
    EXPECT_EQ(calls, 0);

    // With no rules for the type, any owner and any data are acceptable. The null argument to
    // checknames shows that a caller may decline to receive the offending name.
    EXPECT_TRUE(dns_rdata_checkowner(dns_rootname, IN, PRIVATE, false));
    EXPECT_TRUE(dns_rdata_checknames(&rd, dns_rootname, nullptr));

    unsigned char st[64];
    // A marker to show that tostruct gives up before writing to the structure.
    memset(st, 0x77, sizeof(st));
    EXPECT_EQ(dns_rdata_tostruct(&rd, st, nullptr), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(st[0], 0x77);
    // The conversion back from a structure checks class and type in the common header, so they are
    // filled in to match the call; the refusal then comes from the type having no code and not
    // from a mismatch.
    dns_rdatacommon_t common{};
    common.rdclass = IN;
    common.rdtype = PRIVATE;
    dns_rdata_freestruct(&common);  // nothing to free, and no crash
    unsigned char out[8];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, PRIVATE, &common, &target), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(target.used, 0U);
}

// Every implementation is reached for its own type and class, and a
// class-specific one only for its class.
TEST_F(RdataTest, dispatch) {
    for (unsigned int i = 0; i < dns__rdata_implcount(); i++) {
        const dns__rdataimpl_t *impl = dns__rdata_impl(i);
        SCOPED_TRACE(impl->suffix);
        if (impl->rdclass == 0) {
            // A class-independent implementation must answer for ordinary classes, for the update
            // classes 254 and 255, and for 4000, which has no code of its own.
            for (dns_rdataclass_t c : {1, 3, 4, 254, 255, 4000}) {
                EXPECT_EQ(dns__rdata_findimpl(impl->type, c), impl);
            }
        } else {
            EXPECT_EQ(dns__rdata_findimpl(impl->type, impl->rdclass), impl);
            // Class 4000 must not reach code written for another class. The same type may have a
            // class-independent entry beside the specific one, so an answer with class 0 is
            // accepted too.
            const dns__rdataimpl_t *other = dns__rdata_findimpl(impl->type, 4000);
            EXPECT_TRUE(other == nullptr || other->rdclass == 0);
        }
    }
    EXPECT_EQ(dns__rdata_findimpl(PRIVATE, IN), nullptr);
    // Known types are not enough for a match: A is looked up in a class that does not have it.
    // TSIG, a type found in messages and not in zones, has no entry at all.
    EXPECT_EQ(dns__rdata_findimpl(dns_rdatatype_a, 5), nullptr);
    EXPECT_EQ(dns__rdata_findimpl(dns_rdatatype_tsig, IN), nullptr);
}

// ---------------------------------------------------------------------------
// The generic text form (RFC 3597 section 5).

TEST_F(RdataTest, generic_text_unknown_type) {
    bytes d;
    Reports rep;
    // RFC 3597 section 5: a.example. CLASS32 TYPE731 \# 6 abcd ( ef 01 23 45 )
    ASSERT_EQ(fromtext(32, 731, "\\# 6 abcd (\n ef 01 23 45 )\n", &d, &rep), OMU_R_SUCCESS);
    // Parentheses carry the record over the line end, and the hex digits may be split into groups
    // of differing length. The text form joins them and uses upper case, so the text changes while
    // the bytes do not.
    EXPECT_EQ(d, (bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}));
    EXPECT_EQ(totext(32, 731, d), "\\# 6 ABCDEF012345");
    // RFC 3597 section 5: b.example. HS TYPE62347 \# 0
    ASSERT_EQ(fromtext(HS, 62347, "\\# 0\n", &d, &rep), OMU_R_SUCCESS);
    EXPECT_TRUE(d.empty());
    // Empty data is written as the length alone, with no trailing space and no hex field.
    EXPECT_EQ(totext(HS, 62347, d), "\\# 0");
    EXPECT_TRUE(rep.errors.empty());

    ASSERT_EQ(fromtext(IN, PRIVATE, "\\# 3 616263\n", &d), OMU_R_SUCCESS);
    EXPECT_EQ(d, (bytes{'a', 'b', 'c'}));
    EXPECT_EQ(totext(IN, PRIVATE, d), "\\# 3 616263");
    // The multi-line style adds the parentheses even when the data fits on one line.
    EXPECT_EQ(totext(IN, PRIVATE, d, DNS_TEXTSTYLE_MULTILINE), "\\# 3 ( 616263 )");
}

TEST_F(RdataTest, generic_text_refusals) {
    // The length field is checked against the digits in several ways. For length 4, 0A0000 gives
    // three bytes and runs out of input; 0A00000102 overflows inside one token; a separate 02 is
    // an extra token; nine digits leave half a byte. 65536 is one more than a 16-bit length holds.
    // Meta types are refused even in generic form. A null `report` leaves the wording unchecked.
    struct {
        dns_rdataclass_t rdclass;
        dns_rdatatype_t type;
        const char *text;
        omu_result_t result;
        const char *report;  // the error line after "dns_rdata_fromtext: test.zone:"
    } cases[] = {
        {IN, PRIVATE, "616263\n", DNS_R_UNKNOWN, "1: near '616263': unknown class/type"},
        {IN, PRIVATE, "\\# 4 0A0000\n", OMU_R_UNEXPECTEDEND,
         "1: near eol: unexpected end of input"},
        {IN, PRIVATE, "\\# 4 0A00000102\n", OMU_R_NOSPACE, nullptr},
        {IN, PRIVATE, "\\# 4 0A000001 02\n", DNS_R_EXTRATOKEN, "1: near '02': extra input text"},
        {IN, PRIVATE, "\\# 4 0A0000010\n", OMU_R_BADHEX, nullptr},
        {IN, PRIVATE, "\\# 65536\n", OMU_R_RANGE, "1: near eol: out of range"},
        {IN, PRIVATE, "\\# four 61\n", OMU_R_BADNUMBER, "1: near 'four': not a valid number"},
        {IN, dns_rdatatype_any, "\\# 0\n", DNS_R_METATYPE, nullptr},
        {IN, 0, "\\# 0\n", DNS_R_METATYPE, nullptr},
        {IN, 200, "\\# 0\n", DNS_R_METATYPE, nullptr},
        {IN, dns_rdatatype_tsig, "\\# 0\n", DNS_R_METATYPE, nullptr},
        {IN, dns_rdatatype_tsig, "hmac-md5.sig-alg.reg.int. 0 300 0 1 0 0\n", DNS_R_UNKNOWN,
         "1: near 'hmac-md5.sig-alg.reg.int.': unknown class/type"},
        {IN, PRIVATE, "\n", OMU_R_UNEXPECTEDEND, "1: near eol: unexpected end of input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Reports rep;
        bytes d;
        EXPECT_EQ(fromtext(c.rdclass, c.type, c.text, &d, &rep), c.result);
        // The error must be reported once, whichever layer found it. The ASSERT also protects the
        // access to errors[0] below.
        ASSERT_EQ(rep.errors.size(), 1U) << "one report per record";
        if (c.report != nullptr) {
            EXPECT_EQ(rep.errors[0], std::string("dns_rdata_fromtext: test.zone:") + c.report);
        }
    }
}

// A failed record consumes its line; the next line reads normally.
TEST_F(RdataTest, fromtext_consumes_line) {
    // Length 1 is satisfied by 61, and 62 is the token that fails. 63 and the line end are still
    // unread at that point; if they were left there, the second call would start on them instead
    // of on the second "\#".
    input = "\\# 1 61 62 63\n\\# 1 64\n";
    omu_buffer_t src;
    omu_buffer_init(&src, input.data(), static_cast<unsigned int>(input.size()));
    omu_buffer_add(&src, static_cast<unsigned int>(input.size()));
    ASSERT_EQ(omu_lex_openbuffer(lex, &src), OMU_R_SUCCESS);
    unsigned char out[16];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    Reports rep;
    // The descriptor may be null here as well. The target is shared by both calls, and its mark
    // has to be 0 after the first.
    EXPECT_EQ(
        dns_rdata_fromtext(nullptr, IN, PRIVATE, lex, nullptr, 0, mctx, &target, &rep.callbacks),
        DNS_R_EXTRATOKEN);
    EXPECT_EQ(rep.errors.size(), 1U);
    EXPECT_EQ(target.used, 0U);
    dns_rdata_t rd = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromtext(&rd, IN, PRIVATE, lex, nullptr, 0, mctx, &target, &rep.callbacks),
              OMU_R_SUCCESS);
    EXPECT_EQ(rd.length, 1U);
    // 0x64 at the very start of the array: the 61 decoded from the failed line did not keep its
    // place.
    EXPECT_EQ(out[0], 0x64);
}

// Tokens quoted in error lines have their unprintable bytes escaped.
TEST_F(RdataTest, fromtext_error_escapes_token) {
    Reports rep;
    bytes d;
    // The token mixes printable characters with the bytes 0x01, 0x1b and 0xff. Escapes are three
    // decimal digits, as in zone files, so they appear as \001, \027 and \255, while "[2Jb" stays
    // as it is. A raw escape sequence would otherwise reach the terminal of whoever reads the log.
    EXPECT_EQ(fromtext(IN, PRIVATE, std::string("\\# 1 61 a\x01\x1b[2Jb\xff\n"), &d, &rep),
              DNS_R_EXTRATOKEN);
    ASSERT_EQ(rep.errors.size(), 1U);
    EXPECT_EQ(rep.errors[0],
              "dns_rdata_fromtext: test.zone:1: near 'a\\001\\027[2Jb\\255': extra input text");
}

TEST_F(RdataTest, fromtext_eof_warning) {
    // The warning applies to files, so the test needs a real stream, and one whose last line lacks
    // its newline.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("\\# 1 61", f);
    // The stream stands at its end after the write; without this the lexer would find no input.
    rewind(f);
    ASSERT_EQ(omu_lex_openstream(lex, f), OMU_R_SUCCESS);
    ASSERT_EQ(omu_lex_setsourcename(lex, "nonl.zone"), OMU_R_SUCCESS);
    unsigned char out[16];
    omu_buffer_t target;
    omu_buffer_init(&target, out, sizeof(out));
    Reports rep;
    // The missing newline is a warning and not an error: the record is complete, and the result is
    // success.
    EXPECT_EQ(
        dns_rdata_fromtext(nullptr, IN, PRIVATE, lex, nullptr, 0, mctx, &target, &rep.callbacks),
        OMU_R_SUCCESS);
    ASSERT_EQ(rep.warnings.size(), 1U);
    EXPECT_EQ(rep.warnings[0], "nonl.zone:1: file does not end with newline");
    (void)omu_lex_close(lex);
    // The stream is closed by the test, after the lexer has let go of it.
    fclose(f);

    // From a buffer: no such warning.
    Reports rep2;
    bytes d;
    EXPECT_EQ(fromtext(IN, PRIVATE, "\\# 1 61", &d, &rep2), OMU_R_SUCCESS);
    EXPECT_TRUE(rep2.warnings.empty());
}

// A known type's generic data must be that type's wire form; class CH has
// no AAAA code, so there the bytes are taken as they are.
TEST_F(RdataTest, generic_text_known_type) {
    bytes d;
    // An IPv6 address has 16 bytes, so three would be refused wherever the AAAA code applied.
    // Success here shows that the generic form looks at the class as well as the type.
    EXPECT_EQ(fromtext(CH, dns_rdatatype_aaaa, "\\# 3 010203\n", &d), OMU_R_SUCCESS);
    EXPECT_EQ(d, (bytes{1, 2, 3}));
    if (!implemented(dns_rdatatype_a, IN)) {
        GTEST_SKIP() << "no A implementation";
    }
    bytes plain;
    ASSERT_EQ(fromtext(IN, dns_rdatatype_a, "\\# 4 0A000001\n", &d), OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(IN, dns_rdatatype_a, "10.0.0.1\n", &plain), OMU_R_SUCCESS);
    // Both spellings must give the same stored bytes, so that a record does not depend on how its
    // zone file was written.
    EXPECT_EQ(d, plain);
    Reports rep;
    // The generic reader finds the declared number of bytes in both lines. The refusal comes from
    // holding them against the A format: three bytes are too few, and the fifth is one too many.
    EXPECT_EQ(fromtext(IN, dns_rdatatype_a, "\\# 3 0A0000\n", &d, &rep), OMU_R_UNEXPECTEDEND);
    EXPECT_EQ(fromtext(IN, dns_rdatatype_a, "\\# 5 0A00000101\n", &d, &rep), DNS_R_EXTRADATA);
}

TEST_F(RdataTest, generic_text_wrapping) {
    // 40 bytes make 80 hex digits, long enough for one line break. The byte values differ from
    // each other, so a lost or repeated piece would show.
    bytes d(40);
    for (unsigned int i = 0; i < d.size(); i++) {
        d[i] = static_cast<unsigned char>(i);
    }
    std::string hex;
    char two[3];
    for (unsigned char c : d) {
        snprintf(two, sizeof(two), "%02X", c);
        hex += two;
    }
    // The break comes after 56 digits, or 28 bytes, and leaves 24 digits for the second line. The
    // caller's break string is used as given, here a newline and a tab.
    EXPECT_EQ(totext(IN, PRIVATE, d, DNS_TEXTSTYLE_MULTILINE, 60, "\n\t"),
              "\\# 40 ( " + hex.substr(0, 56) + "\n\t" + hex.substr(56) + " )");
    // Without multi-line style the caller's width and break are ignored.
    EXPECT_EQ(totext(IN, PRIVATE, d, 0, 10, "|"),
              "\\# 40 " + hex.substr(0, 56) + " " + hex.substr(56));
}

TEST_F(RdataTest, totext_nospace_restores) {
    unsigned char data[] = {1, 2, 3};
    omu_region_t r{data, 3};
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rd, IN, PRIVATE, &r);
    char text[12];
    // The full text has 11 characters and sizeof counts the terminator, hence the -1. Rooms 0 to
    // 10 cut the output at each possible point: inside the prefix, at the length and within the
    // digits. Each time the mark must return to 0.
    for (unsigned int room = 0; room < sizeof("\\# 3 010203") - 1; room++) {
        omu_buffer_t b;
        omu_buffer_init(&b, text, room);
        EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), OMU_R_NOSPACE) << room;
        EXPECT_EQ(b.used, 0U) << room;
    }
    dns_rdata_t upd = DNS_RDATA_INIT;
    dns_rdata_exists(&upd, dns_rdatatype_a);
    omu_buffer_t b;
    omu_buffer_init(&b, text, 0);
    // An update record without data has an empty text, so even a target with no room is large
    // enough.
    EXPECT_EQ(dns_rdata_totext(&upd, nullptr, &b), OMU_R_SUCCESS);
}

// ---------------------------------------------------------------------------
// Helpers.

using namespace dns__rdata;

TEST(rdata_helpers, txt_totext) {
    // The input is a length byte followed by the characters. Quote, semicolon and backslash get a
    // backslash in front; bytes that do not print become three decimal digits, so 9 is \009 and
    // 0x7f is \127. An empty string still gets its quotes.
    struct {
        bytes wire;
        const char *text;
    } cases[] = {
        {{3, 'a', '"', ';'}, "\"a\\\"\\;\""},
        {{1, 0x7f}, "\"\\127\""},
        {{2, 9, 255}, "\"\\009\\255\""},
        {{1, '\\'}, "\"\\\\\""},
        {{0}, "\"\""},
    };
    for (const auto &c : cases) {
        bytes w = c.wire;
        // The function must stop at its own length byte. Afterwards the region has to be exactly
        // this one byte, which shows that the string, and nothing beyond it, was consumed.
        w.push_back(0x99);  // the next field
        omu_region_t r{w.data(), static_cast<uint32_t>(w.size())};
        char out[64];
        omu_buffer_t b;
        omu_buffer_init(&b, out, sizeof(out));
        ASSERT_EQ(txt_totext(&r, &b), OMU_R_SUCCESS);
        EXPECT_EQ(std::string(out, b.used), c.text);
        EXPECT_EQ(r.length, 1U);
        EXPECT_EQ(r.base[0], 0x99);
        // Every shorter target: nothing written, nothing consumed.
        for (unsigned int room = 0; room < strlen(c.text); room++) {
            // A fresh region for each attempt, since a successful call moves the start. On failure
            // both its length and the target mark must be unchanged, so that the caller can try
            // again with more room.
            omu_region_t r2{w.data(), static_cast<uint32_t>(w.size())};
            omu_buffer_t s;
            omu_buffer_init(&s, out, room);
            EXPECT_EQ(txt_totext(&r2, &s), OMU_R_NOSPACE);
            EXPECT_EQ(s.used, 0U);
            EXPECT_EQ(r2.length, w.size());
        }
    }
}

TEST(rdata_helpers, txt_fromtext) {
    // An escape needs three decimal digits with a value up to 255: \065 is 'A', while \65x, \65
    // and \256 are syntax errors, as is a lone backslash at the end. The length byte limits a
    // string to 255 characters, so 256 give OMU_R_NOSPACE even in the 600-byte target.
    struct {
        std::string text;
        omu_result_t result;
        bytes wire;
    } cases[] = {
        {"\\065\\066", OMU_R_SUCCESS, {2, 'A', 'B'}},
        {"a\\\"b\\\\", OMU_R_SUCCESS, {4, 'a', '"', 'b', '\\'}},
        {"", OMU_R_SUCCESS, {0}},
        {"\\65x", DNS_R_SYNTAX, {}},
        {"\\65", DNS_R_SYNTAX, {}},
        {"\\256", DNS_R_SYNTAX, {}},
        {"abc\\", DNS_R_SYNTAX, {}},
        {std::string(255, 'x'), OMU_R_SUCCESS, {}},
        {std::string(256, 'x'), OMU_R_NOSPACE, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        std::string t = c.text;
        omu_textregion_t r{t.data(), static_cast<uint32_t>(t.size())};
        unsigned char out[600];
        omu_buffer_t b;
        omu_buffer_init(&b, out, sizeof(out));
        EXPECT_EQ(txt_fromtext(&r, &b), c.result);
        if (c.result != OMU_R_SUCCESS) {
            // The length byte and any characters stored before the error are given back.
            EXPECT_EQ(b.used, 0U);
        } else if (!c.wire.empty()) {
            EXPECT_EQ(bytes(out, out + b.used), c.wire);
        } else {
            // An empty `wire` with a success result marks the 255-character case, which is checked
            // by size: one length byte of value 255 plus 255 characters make 256.
            EXPECT_EQ(b.used, 256U);
            EXPECT_EQ(out[0], 255);
        }
    }
    // Too little room in the target.
    std::string t = "abc";
    omu_textregion_t r{t.data(), 3};
    // Three characters need four bytes with their length byte, so this target is one short.
    unsigned char out[3];
    omu_buffer_t b;
    omu_buffer_init(&b, out, sizeof(out));
    EXPECT_EQ(txt_fromtext(&r, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0U);
}

TEST(rdata_helpers, txt_fromwire) {
    // The length byte promises five characters and two follow.
    unsigned char wire[] = {5, 'a', 'b'};
    omu_buffer_t src;
    omu_region_t r{wire, 3};
    buffer_fromregion(&src, &r);
    unsigned char out[8];
    omu_buffer_t b;
    omu_buffer_init(&b, out, sizeof(out));
    EXPECT_EQ(txt_fromwire(&src, &b), OMU_R_UNEXPECTEDEND);
    // The source buffer refers to this array, so the change is seen by the next call. The call
    // starts again at the length byte, because the failed one consumed nothing.
    wire[0] = 2;
    omu_buffer_t tiny;
    // Two characters plus the length byte need three bytes. This failure too leaves the source
    // where it was, and the next call reads the same string successfully.
    omu_buffer_init(&tiny, out, 2);
    EXPECT_EQ(txt_fromwire(&src, &tiny), OMU_R_NOSPACE);
    EXPECT_EQ(txt_fromwire(&src, &b), OMU_R_SUCCESS);
    EXPECT_TRUE(buffer_empty(&src));
    // With the source used up there is not even a length byte; this is the same error as a string
    // cut short, and not an empty string.
    EXPECT_EQ(txt_fromwire(&src, &b), OMU_R_UNEXPECTEDEND);
}

TEST(rdata_helpers, integers) {
    unsigned char out[4];
    omu_buffer_t b;
    // No room at all, so either error would be possible. The value is judged first: a number that
    // can never fit its field should not be reported as a lack of space.
    omu_buffer_init(&b, out, 0);
    EXPECT_EQ(uint16_tobuffer(65536, &b), OMU_R_RANGE);  // range before room
    EXPECT_EQ(uint8_tobuffer(256, &b), OMU_R_RANGE);
    omu_buffer_init(&b, out, 1);
    // 65535 is the largest value that passes the range check, and its two bytes do not fit into
    // one. A partial integer is not left behind, so the mark stays at 0.
    EXPECT_EQ(uint16_tobuffer(65535, &b), OMU_R_NOSPACE);
    EXPECT_EQ(uint32_tobuffer(1, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0U);
    omu_buffer_init(&b, out, 4);
    EXPECT_EQ(uint32_tobuffer(0x01020304, &b), OMU_R_SUCCESS);
    omu_region_t r{out, 4};
    // The plain readers look at the start of the region without moving it, so both see byte 01
    // first. The "consume" readers advance: 01 is taken, then 02 03 as 0x0203, and one byte
    // remains. Integers are big-endian throughout.
    EXPECT_EQ(uint32_fromregion(&r), 0x01020304U);
    EXPECT_EQ(uint16_fromregion(&r), 0x0102U);
    EXPECT_EQ(uint8_consume_fromregion(&r), 1U);
    EXPECT_EQ(uint16_consume_fromregion(&r), 0x0203U);
    EXPECT_EQ(r.length, 1U);
    // The buffer was filled by the 32-bit write, so even one more byte is refused.
    EXPECT_EQ(mem_tobuffer(&b, "x", 1), OMU_R_NOSPACE);
}

TEST(rdata_helpers, digit_values) {
    EXPECT_EQ(hexvalue('a'), 10);
    EXPECT_EQ(hexvalue('F'), 15);
    EXPECT_EQ(hexvalue('9'), 9);
    EXPECT_EQ(hexvalue('G'), -1);
    // A zero byte is not a digit. A lookup by strchr() in a digit string would find the terminator
    // for it and return a position.
    EXPECT_EQ(hexvalue('\0'), -1);
    // 0xe1 is 'a' with the top bit set, and 0xb9 further down is '9' with the top bit set. Where
    // char is signed both are negative, and they must neither match their 7-bit counterparts nor
    // serve as an index.
    EXPECT_EQ(hexvalue(static_cast<char>(0xe1)), -1);
    EXPECT_EQ(decvalue('7'), 7);
    EXPECT_EQ(decvalue('a'), -1);
    EXPECT_EQ(decvalue('\0'), -1);
    EXPECT_EQ(decvalue(static_cast<char>(0xb9)), -1);
}

// Parses `text` into the storage of `fn` and returns the name inside it, so the result is valid
// only as long as `fn` is. A text without a final dot is completed with the root. A parse error is
// recorded as a test failure, but the name is still returned.
dns_name_t *makename(const char *text, dns_fixedname_t *fn) {
    dns_name_t *name = dns_fixedname_initname(fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    return name;
}

// The records that are one name are written without looking up their
// type's writer: each is written both so and through that writer (with the
// rollback any failed writer gets), in every class, into tables that hold
// nothing, names still to be recorded, names of the record's own, a large
// table with its memo, in either letter-case mode, with room for all of it
// down to none: the same results, bytes, buffer marks and table entries.
TEST_F(RdataTest, single_names_write_as_their_writer) {
    struct Prefill {
        const char *what;
        std::vector<std::string> names;  // written in order before the record
        bool deferred;                   // the first one as a question, its suffixes not yet recorded
        bool large;                      // enough of them for the large table
    };
    // 140 names with different first labels and a shared parent, enough to move the table to its
    // large form. The check on `slow.large` below confirms that they do.
    auto many = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 140; i++) v.push_back("h" + std::to_string(i) + ".sub.example.");
        return v;
    };
    const Prefill prefills[] = {
        {"an empty table", {}, false, false},
        {"a question still to be recorded", {"www.sub.example."}, true, false},
        {"recorded names", {"example.", "ns.sub.example.", "EXAMPLE.org."}, false, false},
        {"a large table", many(), false, true},
    };
    // In turn: a name that one of the tables holds, a parent of recorded names, the first one in
    // other letter case, a name that shares nothing but the root, and the root itself, which has
    // no label to compress.
    const char *targets[] = {"ns.sub.example.", "example.", "Ns.Sub.Example.", "other.", "."};
    const dns_rdatatype_t types[] = {dns_rdatatype_ns, dns_rdatatype_cname, dns_rdatatype_ptr};
    const dns_rdataclass_t classes[] = {IN, CH, HS, 254, 255, 4000};

    // What a caller can observe after a write, together with the table's internal state. A
    // difference in an entry would otherwise surface only in some later record's pointers.
    struct Out {
        omu_result_t result;
        bytes wire;
        unsigned int used, current, active;
        std::vector<std::vector<unsigned int>> entries;
        bool large, memo, deferred;
    };
    for (const Prefill &p : prefills) {
        // Sized once and not grown afterwards: `names` points into these elements, and a
        // reallocation would leave the pointers dangling.
        std::vector<dns_fixedname_t> fixed(p.names.size());
        std::vector<dns_name_t *> names;
        for (size_t i = 0; i < p.names.size(); i++) names.push_back(makename(p.names[i].c_str(), &fixed[i]));
        for (const char *t : targets) {
            dns_fixedname_t ft;
            const dns_name_t *tn = makename(t, &ft);
            // The stored form of a single-name record is the uncompressed name itself, so the
            // name's own bytes serve as record data.
            bytes data(tn->ndata, tn->ndata + tn->length);
            for (dns_rdatatype_t type : types) {
                for (dns_rdataclass_t rdclass : classes) {
                    const dns__rdataimpl_t *impl = dns__rdata_findimpl(type, rdclass);
                    ASSERT_NE(impl, nullptr);
                    for (bool sensitive : {false, true}) {
                        // Tries each size from nothing to one byte more than the full name.
                        // ns.sub.example. has 16 bytes, giving rooms 0 to 17; a compressed result
                        // fits in fewer, so the loop meets both outcomes.
                        for (unsigned int room = 0; room <= data.size() + 1; room++) {
                            SCOPED_TRACE(std::string(p.what) + ", " + t + ", type " +
                                         std::to_string(type) + ", class " +
                                         std::to_string(rdclass) + ", room " + std::to_string(room) +
                                         (sensitive ? ", case-sensitive" : ""));
                            // Runs one write from scratch, through dns_rdata_towire() if `direct`,
                            // otherwise by calling the type's writer. Both runs build their own
                            // table and buffer in the same way, so a difference can come only from
                            // the write under test.
                            auto run = [&](bool direct) {
                                dns_compress_t cctx;
                                EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
                                dns_compress_setsensitive(&cctx, sensitive ? omu_boolean_true
                                                                           : omu_boolean_false);
                                dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
                                std::vector<unsigned char> out(8192, 0xee);
                                omu_buffer_t target;
                                omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
                                for (size_t i = 0; i < names.size(); i++) {
                                    if (i == 0 && p.deferred)
                                        EXPECT_EQ(dns__compress_writefirst(&cctx, names[i], &target),
                                                  OMU_R_SUCCESS);
                                    else
                                        EXPECT_EQ(dns_name_towire(names[i], &cctx, &target),
                                                  OMU_R_SUCCESS);
                                }
                                // The prefill needs plenty of space, so the limit is imposed
                                // afterwards by shortening the buffer to the chosen room behind
                                // what is already used.
                                target.length = target.used + room;
                                dns_rdata_t rd = DNS_RDATA_INIT;
                                omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
                                dns_rdata_fromregion(&rd, rdclass, type, &r);
                                Out o;
                                if (direct) {
                                    o.result = dns_rdata_towire(&rd, &cctx, &target);
                                } else {
                                    // Does by hand what the framework does around a writer: keep
                                    // the buffer's marks, call, and on failure put them back. The
                                    // restore has to come before the rollback, because the
                                    // rollback takes the restored mark as the offset from which
                                    // entries are dropped.
                                    omu_buffer_t st = target;
                                    o.result = impl->towire(&rd, &cctx, &target);
                                    if (o.result != OMU_R_SUCCESS) {
                                        target = st;
                                        dns_compress_rollback(&cctx, static_cast<uint16_t>(target.used));
                                    }
                                }
                                o.wire.assign(out.begin(), out.begin() + target.used);
                                o.used = target.used;
                                o.current = target.current;
                                o.active = target.active;
                                // The count can exceed the size of the initial array once the
                                // table is large, so the loop is bounded by both. The total count
                                // is added as a last row to cover the remainder.
                                for (unsigned int i = 0; i < cctx.count && i < DNS_COMPRESS_INITIALNODES; i++) {
                                    const dns_compressnode_t &e = cctx.initialnodes[i];
                                    o.entries.push_back({e.offset, e.labels, e.r.length});
                                }
                                o.entries.push_back({cctx.count});
                                o.large = cctx.large;
                                o.memo = cctx.memo;
                                // Only whether a name is still waiting to be recorded is compared,
                                // not the pointer.
                                o.deferred = cctx.deferdata != nullptr;
                                dns_compress_invalidate(&cctx);
                                return o;
                            };
                            Out fast = run(true), slow = run(false);
                            // A check on the test itself: if the table's threshold changed, the
                            // "large table" case would quietly become another small one.
                            EXPECT_EQ(slow.large, p.large);
                            EXPECT_EQ(fast.result, slow.result);
                            EXPECT_EQ(fast.wire, slow.wire);
                            EXPECT_EQ(fast.used, slow.used);
                            EXPECT_EQ(fast.current, slow.current);
                            EXPECT_EQ(fast.active, slow.active);
                            EXPECT_EQ(fast.entries, slow.entries);
                            EXPECT_EQ(fast.large, slow.large);
                            EXPECT_EQ(fast.memo, slow.memo);
                            EXPECT_EQ(fast.deferred, slow.deferred);
                        }
                    }
                }
            }
        }
    }
}

// The records that are one name are read without looking up their type's
// reader: each is read both so and through that reader (with the checks
// and roll-back every record gets after its reader), in every class, from
// data that is a name in place, a pointer back, a pointer forward, a bad
// label type, cut short, followed by more bytes, or a name too long once
// its pointer is followed, under each kind of decompression, downcased or
// not, with room for it down to none: the same results, bytes, positions
// and records.
TEST_F(RdataTest, single_names_read_as_their_reader) {
    // A message: an earlier name at 0, then the record data.
    const bytes earlier = {3, 'W', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    // Four labels of 60 characters take 4 * 61 = 244 bytes. With the 13 bytes of the earlier name
    // behind the pointer the total is 257, over the 255 a name may have, though neither part is
    // too long alone.
    auto longname = [] {
        bytes b;
        for (int i = 0; i < 4; i++) {
            b.push_back(60);
            b.insert(b.end(), 60, 'a');
        }
        return b;
    }();
    struct Data {
        const char *what;
        bytes data;
        bool valid;  // read with room and pointers allowed
    };
    // Offset 4 in the second case is "example", so the name becomes ns.example. Offset 60 lies
    // beyond the 18-byte message. The bytes 0x80 0 have the top bits 10, which are neither a plain
    // label nor a pointer. In "more bytes after it" the name ends after four bytes and the fifth
    // is left over.
    const Data datas[] = {
        {"a name in place", {2, 'N', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}, true},
        {"a pointer back", {2, 'n', 's', 0xc0, 4}, true},
        {"the earlier name whole", {0xc0, 0}, true},
        {"a pointer forward", {2, 'n', 's', 0xc0, 60}, false},
        {"a bad label type", {2, 'n', 's', 0x80, 0}, false},
        {"cut short", {2, 'n', 's', 7, 'e', 'x'}, false},
        {"more bytes after it", {2, 'n', 's', 0, 1}, false},
        {"the root", {0}, true},
        {"nothing", {}, false},
        {"too long through its pointer",
         [&] {
             bytes b = longname;
             b.push_back(0xc0);
             b.push_back(0);
             return b;
         }(),
         false},
    };
    const dns_rdatatype_t types[] = {dns_rdatatype_ns, dns_rdatatype_cname, dns_rdatatype_ptr};
    const dns_rdataclass_t classes[] = {IN, CH, HS, 254, 255, 4000};
    const dns_decompresstype_t kinds[] = {DNS_DECOMPRESS_ANY, DNS_DECOMPRESS_STRICT,
                                          DNS_DECOMPRESS_NONE};
    struct Out {
        omu_result_t result;
        unsigned int scurrent, sactive, tused, tcurrent, tactive;
        bytes stored;
        bytes rdata;
        unsigned int rdclass, type;
    };
    for (const Data &d : datas) {
        bytes msg = earlier;
        msg.insert(msg.end(), d.data.begin(), d.data.end());
        for (dns_rdatatype_t type : types) {
            for (dns_rdataclass_t rdclass : classes) {
                const dns__rdataimpl_t *impl = dns__rdata_findimpl(type, rdclass);
                ASSERT_NE(impl, nullptr);
                for (dns_decompresstype_t kind : kinds) {
                    for (unsigned int options : {0u, unsigned{DNS_NAME_DOWNCASE}}) {
                        for (unsigned int room : {300u, 13u, 12u, 5u, 0u}) {
                            SCOPED_TRACE(std::string(d.what) + ", type " + std::to_string(type) +
                                         ", class " + std::to_string(rdclass) + ", kind " +
                                         std::to_string(kind) + ", options " +
                                         std::to_string(options) + ", room " +
                                         std::to_string(room));
                            auto run = [&](bool direct) {
                                bytes m = msg;
                                omu_buffer_t source;
                                omu_buffer_init(&source, m.data(), static_cast<unsigned int>(m.size()));
                                omu_buffer_add(&source, static_cast<unsigned int>(m.size()));
                                // The earlier name lies before the current position yet stays part
                                // of the buffer, so that pointers can reach it. The active region
                                // covers just the record data, which may be empty.
                                omu_buffer_forward(&source, static_cast<unsigned int>(earlier.size()));
                                omu_buffer_setactive(&source, static_cast<unsigned int>(d.data.size()));
                                dns_decompress_t dctx;
                                dns_decompress_init(&dctx, -1, kind);
                                dns_decompress_setmethods(&dctx, DNS_COMPRESS_GLOBAL14);
                                std::vector<unsigned char> out(room + 3, 0xee);
                                omu_buffer_t target;
                                omu_buffer_init(&target, out.data(), room + 3);
                                omu_buffer_add(&target, 3);  // bytes of an earlier record
                                Out o;
                                dns_rdata_t rd = DNS_RDATA_INIT;
                                if (direct) {
                                    o.result = dns_rdata_fromwire(&rd, rdclass, type, &source, &dctx,
                                                                  options, &target);
                                } else {
                                    // What every record gets around its reader.
                                    const omu_buffer_t s0 = source, t0 = target;
                                    o.result = impl->fromwire(rdclass, type, &source, &dctx, options,
                                                              &target);
                                    // The checks run in the framework's order and each applies
                                    // only while the result is still success, so an error from the
                                    // reader itself is not replaced by a later one.
                                    if (o.result == OMU_R_SUCCESS && source.current != source.active)
                                        o.result = DNS_R_EXTRADATA;
                                    // The mark includes the three earlier bytes, which do not
                                    // count towards the record's 16-bit length.
                                    if (o.result == OMU_R_SUCCESS && target.used - 3 > 65535)
                                        o.result = DNS_R_FORMERR;
                                    if (o.result != OMU_R_SUCCESS) {
                                        source = s0;
                                        target = t0;
                                    } else {
                                        omu_region_t r{out.data() + 3, target.used - 3};
                                        dns_rdata_fromregion(&rd, rdclass, type, &r);
                                    }
                                }
                                o.scurrent = source.current;
                                o.sactive = source.active;
                                o.tused = target.used;
                                o.tcurrent = target.current;
                                o.tactive = target.active;
                                o.stored.assign(out.begin(), out.begin() + target.used);
                                // After a failure the descriptor is blank and `rdata` stays empty.
                                // Class and type are taken over regardless, so both runs must also
                                // leave the same values in an unfilled descriptor.
                                if (rd.data != nullptr) o.rdata.assign(rd.data, rd.data + rd.length);
                                o.rdclass = rd.rdclass;
                                o.type = rd.type;
                                dns_decompress_invalidate(&dctx);
                                return o;
                            };
                            Out fast = run(true), slow = run(false);
                            // `valid` describes the data alone, so it is tested where neither room
                            // nor the kind of decompression can interfere. It keeps the comparison
                            // from passing because both ways fail alike on good data.
                            if (room == 300 && kind == DNS_DECOMPRESS_ANY) {
                                EXPECT_EQ(slow.result == OMU_R_SUCCESS, d.valid);
                            }
                            EXPECT_EQ(fast.result, slow.result);
                            EXPECT_EQ(fast.scurrent, slow.scurrent);
                            EXPECT_EQ(fast.sactive, slow.sactive);
                            EXPECT_EQ(fast.tused, slow.tused);
                            EXPECT_EQ(fast.tcurrent, slow.tcurrent);
                            EXPECT_EQ(fast.tactive, slow.tactive);
                            EXPECT_EQ(fast.stored, slow.stored);
                            EXPECT_EQ(fast.rdata, slow.rdata);
                            EXPECT_EQ(fast.rdclass, slow.rdclass);
                            EXPECT_EQ(fast.type, slow.type);
                        }
                    }
                }
            }
        }
    }
}

// Text of a name for comparison; `omit` leaves out the final dot of an absolute name.
std::string nametext(const dns_name_t *name, bool omit) {
    char out[300];
    omu_buffer_t b;
    omu_buffer_init(&b, out, sizeof(out));
    EXPECT_EQ(dns_name_totext(name, omit, &b), OMU_R_SUCCESS);
    return std::string(out, b.used);
}

TEST(rdata_helpers, name_prefix) {
    dns_fixedname_t f1, f2;
    dns_name_t *host = makename("www.example.", &f1);
    dns_name_t *origin = makename("example.", &f2);
    struct {
        const dns_name_t *origin;
        omu_boolean_t relative;
        const char *text;
    } cases[] = {
        {nullptr, false, "www.example."},
        {dns_rootname, false, "www.example."},
        {origin, true, "www"},
        {host, false, "www.example."},
    };
    for (const auto &c : cases) {
        dns_name_t target;
        dns_name_init(&target, nullptr);
        omu_boolean_t rel = name_prefix(host, c.origin, &target);
        EXPECT_EQ(rel, c.relative);
        // The return value doubles as the "omit the final dot" argument, which is how a relative
        // name prints as "www" and an absolute one keeps its dot.
        EXPECT_EQ(nametext(&target, rel), c.text);
    }
    dns_fixedname_t f3;
    dns_name_t *other = makename("example.net.", &f3);
    dns_name_t target;
    dns_name_init(&target, nullptr);
    // example.net. contains the label "example" but does not end in the origin, so it is not
    // shortened.
    EXPECT_FALSE(name_prefix(other, origin, &target));
    EXPECT_EQ(name_length(host), 13U);
}

TEST(rdata_helpers, inet_totext) {
    unsigned char v4[] = {192, 0, 2, 1};
    // The initialiser sets the first four bytes and the language zeroes the others. With the last
    // byte set to 1 there is one long run of zeros, which prints as "::".
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    char out[64];
    omu_buffer_t b;
    omu_buffer_init(&b, out, sizeof(out));
    omu_region_t r4{v4, 4}, r6{v6, 16};
    ASSERT_EQ(inet_totext(AF_INET, &r4, &b), OMU_R_SUCCESS);
    ASSERT_EQ(str_totext(" ", &b), OMU_R_SUCCESS);
    ASSERT_EQ(inet_totext(AF_INET6, &r6, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(out, b.used), "192.0.2.1 2001:db8::1");
    omu_buffer_init(&b, out, 8);
    EXPECT_EQ(inet_totext(AF_INET, &r4, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0U);
}

TEST(rdata_helpers, getquad) {
    struct {
        const char *text;
        int result;
        const char *address;
        bool warns;
    } cases[] = {
        {"10.1.2.3", 1, "10.1.2.3", false}, {"10.1", 1, "10.0.0.1", true},
        {"010.1.2.3", 1, "8.1.2.3", true},  {"0x0a.1.2.3", 1, "10.1.2.3", true},
        {"10.1.2.x", 0, nullptr, false},    {"", 0, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Reports rep;
        struct in_addr a {};
        // No lexer: the warning still reaches the callbacks.
        EXPECT_EQ(getquad(c.text, &a, nullptr, &rep.callbacks), c.result);
        if (c.address != nullptr) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof(text));
            EXPECT_STREQ(text, c.address);
        }
        ASSERT_EQ(rep.warnings.size(), c.warns ? 1U : 0U);
        if (c.warns) {
            // With no lexer there is no source name or line to give, so the message uses UNKNOWN
            // and 0.
            EXPECT_EQ(rep.warnings[0],
                      std::string("UNKNOWN:0: \"") + c.text + "\" is not a decimal dotted quad");
        }
        // Without callbacks the warning has nowhere to go, and the result must stay the same.
        EXPECT_EQ(getquad(c.text, &a, nullptr, nullptr), c.result);
    }
}

TEST(rdata_helpers, warn_badmx_escapes) {
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(omu_lex_create(mctx, 64, &lex), OMU_R_SUCCESS);
    // The content does not matter. An open source is needed so that the lexer can supply the name
    // and line number that the warning starts with.
    std::string in = "x\n";
    omu_buffer_t src;
    omu_buffer_init(&src, in.data(), 2);
    omu_buffer_add(&src, 2);
    ASSERT_EQ(omu_lex_openbuffer(lex, &src), OMU_R_SUCCESS);
    ASSERT_EQ(omu_lex_setsourcename(lex, "mx.zone"), OMU_R_SUCCESS);
    // Bytes 7 and 10 appear in the warning as \007 and \010, in decimal, so a newline inside a
    // token cannot split the message. The token's length below leaves out the terminator that the
    // array includes.
    char text[] = "1.2.3.4\x07\x0a";
    omu_token_t token;
    token.type = omu_tokentype_string;
    token.value.as_textregion.base = text;
    token.value.as_textregion.length = sizeof(text) - 1;
    Reports rep;
    warn_badmx(&token, lex, &rep.callbacks);
    ASSERT_EQ(rep.warnings.size(), 1U);
    EXPECT_EQ(rep.warnings[0], "mx.zone:1: warning: '1.2.3.4\\007\\010': MX is an address");
    warn_badmx(&token, nullptr, &rep.callbacks);  // no lexer: nothing
    EXPECT_EQ(rep.warnings.size(), 1U);
    omu_lex_destroy(&lex);
    omu_mem_destroy(&mctx);
}

TEST(rdata_helpers, warn_badname_escapes) {
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(omu_lex_create(mctx, 64, &lex), OMU_R_SUCCESS);
    std::string in = "x\ny\n";
    omu_buffer_t src;
    omu_buffer_init(&src, in.data(), 4);
    omu_buffer_add(&src, 4);
    ASSERT_EQ(omu_lex_openbuffer(lex, &src), OMU_R_SUCCESS);
    ASSERT_EQ(omu_lex_setsourcename(lex, "names.zone"), OMU_R_SUCCESS);
    dns_fixedname_t fn;
    // The escape in this text becomes a single byte of value 1 in the name. The warning has to
    // turn it back into \001, and it prints the name without its final dot.
    dns_name_t *name = makename("a_\\001b.example.", &fn);
    Reports rep;
    warn_badname(name, lex, &rep.callbacks);
    ASSERT_EQ(rep.warnings.size(), 1U);
    EXPECT_EQ(rep.warnings[0], "names.zone:1: warning: a_\\001b.example: bad name (check-names)");
    // As with the MX warning, without a lexer there is no position to report and the call does
    // nothing, so the count remains 1.
    warn_badname(name, nullptr, &rep.callbacks);
    EXPECT_EQ(rep.warnings.size(), 1U);
    omu_lex_destroy(&lex);
    omu_mem_destroy(&mctx);
}

// The btoa form of UNSPEC data.
class Btoa : public RdataTest {
   protected:
    void SetUp() override {
        // The base must run first, because it creates the lexer that is reconfigured here.
        RdataTest::SetUp();
        // The base-85 alphabet holds the zone file's special characters.
        omu_lexspecials_t none{};
        omu_lex_setspecials(lex, none);
        // Comments are turned off for the same reason as the special characters: a digit such as
        // ';' would end the token and drop the rest of the data.
        omu_lex_setcomments(lex, 0);
    }
    std::string encode(const bytes &data) {
        char out[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, out, sizeof(out));
        EXPECT_EQ(btoa_totext(data.data(), static_cast<int>(data.size()), &b), OMU_R_SUCCESS);
        return std::string(out, b.used);
    }
    // Decodes `text` behind four marker bytes, which must survive whatever the result. On failure
    // the used mark is only required not to fall below 4: this helper function may leave decoded
    // bytes behind, and `out` then holds them.
    omu_result_t decode(const std::string &text, bytes *out) {
        input = text;
        omu_buffer_t src;
        omu_buffer_init(&src, input.data(), static_cast<unsigned int>(input.size()));
        omu_buffer_add(&src, static_cast<unsigned int>(input.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &src), OMU_R_SUCCESS);
        unsigned char buf[1024] = {0xa1, 0xa2, 0xa3, 0xa4};
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        omu_buffer_add(&b, 4);  // an earlier record's bytes
        omu_result_t result = atob_tobuffer(lex, &b);
        EXPECT_GE(b.used, 4U);
        EXPECT_EQ(bytes(buf, buf + 4), (bytes{0xa1, 0xa2, 0xa3, 0xa4}));
        out->assign(buf + 4, buf + b.used);
        (void)omu_lex_close(lex);
        return result;
    }
};

TEST_F(Btoa, known_forms) {
    EXPECT_EQ(encode({}), "x 0 0 0 0");
    // A group of four zero bytes is shortened to the single character z. After the x come the byte
    // count and the check values.
    EXPECT_EQ(encode({0, 0, 0, 0}), "zx 4 0 4 0");
    bytes d;
    ASSERT_EQ(decode("zx 4 0 4 0\n", &d), OMU_R_SUCCESS);
    EXPECT_EQ(d, (bytes{0, 0, 0, 0}));
    ASSERT_EQ(decode("x 0 0 0 0\n", &d), OMU_R_SUCCESS);
    EXPECT_TRUE(d.empty());
}

TEST_F(Btoa, round_trips) {
    // Lengths on and off a multiple of four: 3 and 5 bytes end in a partial group, 200 in a full
    // one. The case with four zeros and a 9 has a z followed by ordinary digits.
    std::vector<bytes> cases = {
        {1, 2, 3},
        {0xff, 0xfe, 0xfd, 0xfc, 0xfb},
        bytes(37, 0xff),  // the rotating checksum's top bit gets set
        {0, 0, 0, 0, 9},
    };
    bytes ramp(200);
    for (unsigned int i = 0; i < ramp.size(); i++) {
        ramp[i] = static_cast<unsigned char>(i * 7);
    }
    cases.push_back(ramp);
    for (const bytes &c : cases) {
        std::string text = encode(c);
        SCOPED_TRACE(text);
        bytes d;
        ASSERT_EQ(decode(text + "\n", &d), OMU_R_SUCCESS);
        EXPECT_EQ(d, c);
    }
    std::string three = encode({1, 2, 3});
    // The last group is padded to four bytes when encoded, so the count 3 is what tells the
    // decoder to drop the padding.
    EXPECT_NE(three.find("x 3 "), std::string::npos);
}

TEST_F(Btoa, refusals) {
    std::string good = encode({1, 2, 3, 4, 5, 6});
    // x is not one of the data digits, so its first occurrence ends them. substr(x) is then the
    // complete trailer, which the cases below put behind bad digits.
    size_t x = good.find('x');
    bytes d;
    // "z" inside a group.
    EXPECT_EQ(decode("!z" + good.substr(x) + "\n", &d), DNS_R_SYNTAX);
    // A character outside the alphabet.
    EXPECT_EQ(decode("!!!!~" + good.substr(x) + "\n", &d), DNS_R_SYNTAX);
    // A changed checksum.
    std::string bad = good;
    char &last = bad.back();
    // Swaps in a different digit that is still valid, so the line parses and fails in the
    // comparison of the check values, not in the syntax.
    last = last == '1' ? '2' : '1';
    EXPECT_EQ(decode(bad + "\n", &d), DNS_R_BADCKSUM);
    // A checksum that is not hexadecimal.
    EXPECT_EQ(decode(good.substr(0, good.size() - 1) + "g\n", &d), DNS_R_SYNTAX);
    // Counts that do not describe the decoded bytes are refused, never used
    // to cut bytes off the target: one group decoded, counts 0 and 9.
    std::string one = encode({7, 7, 7, 7});
    size_t ox = one.find('x');
    std::string digits = one.substr(0, ox);
    // ox + 2 is where the count starts, so the search finds the space after it. `sums` therefore
    // begins with that space and a new count can be put in front of it.
    std::string sums = one.substr(one.find(' ', ox + 2));
    EXPECT_EQ(decode(digits + "x 0" + sums + "\n", &d), DNS_R_SYNTAX);
    EXPECT_EQ(decode(digits + "x 9" + sums + "\n", &d), DNS_R_SYNTAX);
    // One group gives four bytes, so counts 1 to 4 can describe it. Count 1 passes with check
    // values made for four bytes, so these cover the whole decoded group, and the cut to {7} comes
    // on top of that.
    EXPECT_EQ(decode(digits + "x 1" + sums + "\n", &d), OMU_R_SUCCESS);
    EXPECT_EQ(d, (bytes{7}));
    // Digits of a group left open.
    EXPECT_EQ(decode(digits + "!!x 4" + sums + "\n", &d), DNS_R_SYNTAX);
    // A missing token.
    EXPECT_EQ(decode(digits + "x 4\n", &d), OMU_R_UNEXPECTEDEND);
}

}  // namespace
