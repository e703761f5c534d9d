// Record-type mnemonics and attributes: the type table walked entry by
// entry, the generic TYPE form, the reserved mnemonics and the predicates.
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "rdata/rdata_p.h"
#include "rdata/rdatatype_p.h"

namespace {

// Works on a local copy because the region takes a writable pointer; the copy outlives the call,
// which is as long as the region needs it. The region carries the length, so an empty string goes
// in as a region of length 0 rather than being stopped here.
omu_result_t fromtext(const std::string &text, dns_rdatatype_t *type) {
    std::string copy = text;
    omu_textregion_t r{copy.data(), static_cast<uint32_t>(copy.size())};
    return dns_rdatatype_fromtext(type, &r);
}

// Builds the string from the buffer's used length, so the writer need not terminate its text. The
// check is EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function
// returning void.
std::string totext(dns_rdatatype_t type) {
    char buf[64];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_rdatatype_totext(type, &b), OMU_R_SUCCESS);
    return std::string(buf, omu_buffer_usedlength(&b));
}

// Swaps the case of ASCII letters and leaves digits and hyphens as they are, so "NSEC3PARAM"
// becomes "nsec3param" and "nsap-ptr" becomes "NSAP-PTR".
std::string flip(std::string s) {
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Every entry: its mnemonic reads back as its number in any letter case
// (or is refused as reserved), it is written back exactly, its attributes
// are what the predicates report, and its generic form reads too.
TEST(rdatatype, table_walk) {
    std::set<std::string> seen;
    for (const dns__rdatatypeinfo &e : dns__rdatatypetable::table) {
        SCOPED_TRACE(e.mnemonic);
        EXPECT_TRUE(seen.insert(e.mnemonic).second) << "duplicate mnemonic";
        EXPECT_EQ(totext(e.type), e.mnemonic);
        EXPECT_EQ(dns_rdatatype_attributes(e.type), e.attributes);
        EXPECT_EQ(dns_rdatatype_isknown(e.type), 1);
        EXPECT_EQ(dns_rdatatype_ismeta(e.type), (e.attributes & DNS_TYPEATTR_META) != 0);
        EXPECT_EQ(dns_rdatatype_issingleton(e.type), (e.attributes & DNS_TYPEATTR_SINGLETON) != 0);
        EXPECT_EQ(dns_rdatatype_isdnssec(e.type), (e.attributes & DNS_TYPEATTR_DNSSEC) != 0);

        for (const std::string &text : {std::string(e.mnemonic), flip(e.mnemonic)}) {
            // The starting value shows whether the call stored anything: a reserved mnemonic has
            // to leave 7777 in place, any other has to replace it with the entry's number.
            dns_rdatatype_t t = 7777;
            omu_result_t result = fromtext(text, &t);
            if ((e.attributes & DNS_TYPEATTR_RESERVED) != 0) {
                EXPECT_EQ(result, OMU_R_NOTIMPLEMENTED);
                EXPECT_EQ(t, 7777) << "nothing stored on failure";
            } else {
                EXPECT_EQ(result, OMU_R_SUCCESS);
                EXPECT_EQ(t, e.type);
            }
        }
        // Outside the reserved branch on purpose: the refusal applies to the mnemonic alone, so
        // TYPE followed by the number has to succeed for reserved entries as well.
        dns_rdatatype_t t = 0;
        EXPECT_EQ(fromtext("TYPE" + std::to_string(e.type), &t), OMU_R_SUCCESS);
        EXPECT_EQ(t, e.type);
    }
    // A set holds distinct names, so a repeated mnemonic lowers this count too. Adding or removing
    // a table entry means changing the number here.
    EXPECT_EQ(seen.size(), 66U);
}

// Every implemented type and class has a table entry, and its wire code
// reaches names with the compression the table gives.
TEST(rdatatype, implementations_are_in_table) {
    for (unsigned int i = 0; i < dns__rdata_implcount(); i++) {
        const dns__rdataimpl_t *impl = dns__rdata_impl(i);
        SCOPED_TRACE(impl->suffix);
        const dns__rdatatypeinfo *info = dns__rdatatypetable::find(impl->type);
        // Fatal, because the next line dereferences the entry.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->attributes & DNS_TYPEATTR_RESERVED, 0U);
        // Compares pointers, so the lookup must return this very implementation and not just one
        // for the same type. An implementation with class 0 is looked up under class 1 instead.
        EXPECT_EQ(dns__rdata_findimpl(impl->type, impl->rdclass == 0 ? 1 : impl->rdclass), impl);
    }
}

// The numbers without an entry: 128..248 are meta and unknown, the rest
// unknown, and all are written in the generic form.
TEST(rdatatype, numbers_without_entry) {
    // The counter is wider than 16 bits because a 16-bit one would wrap from 65535 to 0 and the
    // loop would never end.
    for (unsigned int t = 0; t < 65536; t++) {
        if (dns__rdatatypetable::find(static_cast<dns_rdatatype_t>(t)) != nullptr) {
            continue;
        }
        // Both ends of the range are inclusive. For example, 200 expects both flags, while 40
        // expects the unknown flag alone.
        unsigned int expect = (t >= 128 && t <= 248) ? (DNS_TYPEATTR_META | DNS_TYPEATTR_UNKNOWN)
                                                     : DNS_TYPEATTR_UNKNOWN;
        // ASSERT ends the walk at the first wrong number, where EXPECT could report tens of
        // thousands of failures.
        ASSERT_EQ(dns_rdatatype_attributes(static_cast<dns_rdatatype_t>(t)), expect) << t;
        ASSERT_FALSE(dns_rdatatype_isknown(static_cast<dns_rdatatype_t>(t))) << t;
        // Text is checked on a sample only: multiples of 997 plus three chosen numbers, the last
        // being the highest type.
        if (t % 997 == 0 || t == 40 || t == 32768 || t == 65535) {
            EXPECT_EQ(totext(static_cast<dns_rdatatype_t>(t)), "TYPE" + std::to_string(t));
        }
    }
}

// The generic form is bounded by length as well as by value: "type00001" has five digits and reads
// as 1, "TYPE000001" has six and is refused, and "TYPE65536" has five but exceeds 65535. A plus
// sign is accepted, a minus sign is not. A mnemonic must match in full, so "AX" and "NSEC3PARAMS"
// fail. Unknown text and reserved mnemonics give different results.
TEST(rdatatype, fromtext_cases) {
    struct {
        const char *text;
        omu_result_t result;
        dns_rdatatype_t type;
    } cases[] = {
        {"a", OMU_R_SUCCESS, 1},
        {"A", OMU_R_SUCCESS, 1},
        {"TYPE1", OMU_R_SUCCESS, 1},
        {"nsap-ptr", OMU_R_SUCCESS, 23},
        {"Nsec3Param", OMU_R_SUCCESS, 51},
        {"keydata", OMU_R_SUCCESS, 65533},
        {"TYPE65535", OMU_R_SUCCESS, 65535},
        {"type00001", OMU_R_SUCCESS, 1},
        {"TYPE+5", OMU_R_SUCCESS, 5},
        {"TYPE31", OMU_R_SUCCESS, 31},
        {"TYPE65536", DNS_R_UNKNOWN, 0},
        {"TYPE", DNS_R_UNKNOWN, 0},
        {"TYPE000001", DNS_R_UNKNOWN, 0},
        {"TYPEx1", DNS_R_UNKNOWN, 0},
        {"TYPE1x", DNS_R_UNKNOWN, 0},
        {"TYPE-1", DNS_R_UNKNOWN, 0},
        {"AX", DNS_R_UNKNOWN, 0},
        {"", DNS_R_UNKNOWN, 0},
        {"NSEC3PARAMS", DNS_R_UNKNOWN, 0},
        {"EID", OMU_R_NOTIMPLEMENTED, 0},
        {"nimloc", OMU_R_NOTIMPLEMENTED, 0},
        {"ATMA", OMU_R_NOTIMPLEMENTED, 0},
        {"UINFO", OMU_R_NOTIMPLEMENTED, 0},
        {"UID", OMU_R_NOTIMPLEMENTED, 0},
        {"GID", OMU_R_NOTIMPLEMENTED, 0},
        {"RESERVED0", OMU_R_NOTIMPLEMENTED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        dns_rdatatype_t t = 4242;
        EXPECT_EQ(fromtext(c.text, &t), c.result);
        // On failure the row's type is ignored and the 4242 set beforehand must survive.
        EXPECT_EQ(t, c.result == OMU_R_SUCCESS ? c.type : 4242);
    }
}

// Mnemonics sharing a lookup hash are told apart (the groups of the
// lookup hold up to three of them).
TEST(rdatatype, hash_groups) {
    using namespace dns__rdatatypetable;
    EXPECT_EQ(hash("dhcid", 5), hash("spf", 3));
    EXPECT_EQ(hash("null", 4), hash("kx", 2));
    EXPECT_EQ(hash("null", 4), hash("nsec3param", 10));
    // Left uninitialised, so each read below must be ASSERTed first; otherwise a failed lookup
    // would compare an indeterminate value.
    dns_rdatatype_t t;
    ASSERT_EQ(fromtext("KX", &t), OMU_R_SUCCESS);
    EXPECT_EQ(t, 36);
    ASSERT_EQ(fromtext("null", &t), OMU_R_SUCCESS);
    EXPECT_EQ(t, 10);
    ASSERT_EQ(fromtext("spf", &t), OMU_R_SUCCESS);
    EXPECT_EQ(t, 99);
}

// One of six bytes is already used, leaving five. NSEC3PARAM needs ten and DNSKEY six, so both are
// refused; NSEC needs four and brings the used length to 1 + 4 = 5. That final 5 also shows that
// the DNSKEY failure added nothing.
TEST(rdatatype, totext_nospace_appends_nothing) {
    char buf[6];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    omu_buffer_add(&b, 1);
    EXPECT_EQ(dns_rdatatype_totext(dns_rdatatype_nsec3param, &b), OMU_R_NOSPACE);
    EXPECT_EQ(omu_buffer_usedlength(&b), 1U);
    EXPECT_EQ(dns_rdatatype_totext(dns_rdatatype_dnskey, &b), OMU_R_NOSPACE);
    EXPECT_EQ(dns_rdatatype_totext(dns_rdatatype_nsec, &b), OMU_R_SUCCESS);
    EXPECT_EQ(omu_buffer_usedlength(&b), 5U);
}

// The size given includes the terminator. DNSKEY fits exactly in 7 bytes; with 6 the name is not
// cut short, but a placeholder is written and truncated to five characters. A size of 1 leaves
// room for the terminator alone. NSEC3PARAM needs 11 bytes, so DNS_RDATATYPE_FORMATSIZE cannot be
// smaller than that.
TEST(rdatatype, format) {
    char a7[7];
    dns_rdatatype_format(48, a7, sizeof(a7));
    EXPECT_STREQ(a7, "DNSKEY");
    char a6[6];
    dns_rdatatype_format(48, a6, sizeof(a6));
    EXPECT_STREQ(a6, "<unkn");
    char a1[1];
    dns_rdatatype_format(1, a1, sizeof(a1));
    EXPECT_STREQ(a1, "");
    char big[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(65535, big, sizeof(big));
    EXPECT_STREQ(big, "TYPE65535");
    dns_rdatatype_format(51, big, sizeof(big));
    EXPECT_STREQ(big, "NSEC3PARAM");
}

// Known means having a table entry, independently of the other attributes: 31 is known, while 200
// is meta and yet unknown.
TEST(rdatatype, predicates) {
    EXPECT_FALSE(dns_rdatatype_isknown(40));
    EXPECT_FALSE(dns_rdatatype_isknown(200));
    EXPECT_FALSE(dns_rdatatype_isknown(65534));
    EXPECT_TRUE(dns_rdatatype_isknown(0));
    EXPECT_TRUE(dns_rdatatype_isknown(31));
    EXPECT_TRUE(dns_rdatatype_isknown(251));
    EXPECT_TRUE(dns_rdatatype_isknown(255));
    EXPECT_TRUE(dns_rdatatype_ismeta(200));
    EXPECT_TRUE(dns_rdatatype_ismeta(41));
    EXPECT_FALSE(dns_rdatatype_ismeta(40));

    for (dns_rdatatype_t t : {2, 43, 46, 47, 48, 50, 51, 65533}) {
        EXPECT_TRUE(dns_rdatatype_iszonecutauth(t)) << t;
    }
    EXPECT_FALSE(dns_rdatatype_iszonecutauth(dns_rdatatype_soa));

    // Walks the whole number space and compares exact sets, so a type wrongly included fails the
    // test just as a missing one does.
    std::set<dns_rdatatype_t> singletons, questiononly;
    for (unsigned int t = 0; t < 65536; t++) {
        if (dns_rdatatype_issingleton(static_cast<dns_rdatatype_t>(t))) {
            singletons.insert(static_cast<dns_rdatatype_t>(t));
        }
        if (dns_rdatatype_questiononly(static_cast<dns_rdatatype_t>(t))) {
            questiononly.insert(static_cast<dns_rdatatype_t>(t));
        }
    }
    EXPECT_EQ(singletons, (std::set<dns_rdatatype_t>{5, 6, 39, 41}));
    EXPECT_EQ(questiononly, (std::set<dns_rdatatype_t>{251, 252, 253, 254, 255}));
    EXPECT_TRUE(dns_rdatatype_notquestion(dns_rdatatype_opt));
    EXPECT_TRUE(dns_rdatatype_notquestion(dns_rdatatype_tsig));
    EXPECT_FALSE(dns_rdatatype_notquestion(dns_rdatatype_tkey));
    EXPECT_TRUE(dns_rdatatype_atparent(dns_rdatatype_ds));
    EXPECT_FALSE(dns_rdatatype_atparent(dns_rdatatype_ns));

    EXPECT_TRUE(dns_rdataclass_ismeta(0));
    EXPECT_TRUE(dns_rdataclass_ismeta(254));
    EXPECT_TRUE(dns_rdataclass_ismeta(255));
    EXPECT_FALSE(dns_rdataclass_ismeta(1));
    EXPECT_FALSE(dns_rdataclass_ismeta(3));
}

// The compression the wire code asks for, per the table: first-generation
// types point, later ones never do; A only in class CH holds a name.
TEST(rdatatype, name_methods) {
    using dns__rdata::name_methods;
    for (dns_rdatatype_t t : {2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 15}) {
        EXPECT_EQ(name_methods(t, 1), 1U) << t;
    }
    for (dns_rdatatype_t t : {17, 18, 21, 23, 24, 26, 30, 33, 35, 36, 38, 39, 46, 47, 249, 250}) {
        EXPECT_EQ(name_methods(t, 1), 0U) << t;
    }
    EXPECT_EQ(name_methods(dns_rdatatype_a, 3), 1U);
    EXPECT_EQ(name_methods(dns_rdatatype_a, 1), 0U);
}

}  // namespace
