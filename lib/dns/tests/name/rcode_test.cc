// Mnemonics of response codes, TSIG errors, certificate types, algorithms,
// key protocols, digest types, key flags and classes: reading, writing and
// the fixed-size formatters.
#include <dns/rcode.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the readers and writers for mnemonics against tables of text and value. Since the
// converters share two function shapes, read() and write() adapt either one to plain strings and
// numbers, and check_reads() runs a table of readcase rows through read(). read() hands back a
// preset value when a reader stores nothing, which lets check_reads() verify that failures leave
// the output alone. Round-trip tests feed what write() returns into read(), while the tests for
// buffer room and the formatters work on raw buffers, where the exact size matters.
template <typename T>
using reader = omu_result_t (*)(T *, omu_textregion_t *);
template <typename T>
using writer = omu_result_t (*)(T, omu_buffer_t *);

// Reads text through a region that is not terminated where the text ends,
// so a reader that looks past its region shows up.
template <typename T>
omu_result_t read(reader<T> fn, const std::string &text, unsigned *value) {
    // The padding continues what a text may end with: a digit, letters and a flag separator. A
    // reader overrunning "CLASS1" would see CLASS19, and one overrunning "65535" would see 655359.
    std::string padded = text + "9Xx|";
    // The region points into padded but has the length of text, so the extra characters lie just
    // outside it. padded has to outlive the call.
    omu_textregion_t r{padded.data(), uint32_t(text.size())};
    // 0xA5 (165) fits an 8-bit type and is not the expected value of any successful row, so it
    // can't be mistaken for a result.
    T v = T(0xA5);
    // The value is passed on whatever the result, so the caller can tell an untouched output from
    // one stored on failure.
    omu_result_t result = fn(&v, &r);
    *value = v;
    return result;
}

// Returns the written text, or the result text in angle brackets on failure, so that a failed
// comparison prints the reason. The length comes from b.used because the string is built from the
// buffer without relying on a terminator.
template <typename T>
std::string write(writer<T> fn, T value) {
    char buf[64];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu_result_t result = fn(value, &b);
    if (result != OMU_R_SUCCESS) return std::string("<") + omu_result_totext(result) + ">";
    return std::string(buf, b.used);
}

// One row of a reading table. Failing rows carry 0 as a filler, since value is not compared for
// them.
struct readcase {
    const char *text;
    omu_result_t result;
    unsigned value;  // checked on success
};

// Runs every row even after a mismatch, because the checks are EXPECT and not ASSERT. The label
// and the text in each message identify the row.
template <typename T>
void check_reads(reader<T> fn, std::initializer_list<readcase> cases, const char *what) {
    for (const readcase &c : cases) {
        unsigned v;
        omu_result_t result = read(fn, c.text, &v);
        EXPECT_EQ(result, c.result)
            << what << " \"" << c.text << "\": " << omu_result_totext(result);
        // Both results must be successes before the values are compared; otherwise a reader that
        // wrongly fails would be reported a second time for the leftover 0xA5.
        if (c.result == OMU_R_SUCCESS && result == OMU_R_SUCCESS) {
            EXPECT_EQ(v, c.value) << what << " \"" << c.text << "\"";
        }
        // This depends on the expected result alone, so a reader that wrongly succeeds is also
        // reported for what it stored.
        if (c.result != OMU_R_SUCCESS) {
            EXPECT_EQ(v, 0xA5u) << what << " \"" << c.text << "\" stored on failure";
        }
    }
}

// Numbers too large must give OMU_R_RANGE and not wrap: 65536 cut to 16 bits, or 4294967296 cut to
// 32, would be 0 and pass for NOERROR. NOERRO and NOERRORS pin the match to the whole name,
// neither shorter nor longer.
TEST(Rcode, Read) {
    check_reads<dns_rcode_t>(dns_rcode_fromtext,
                             {
                                 {"noerror", OMU_R_SUCCESS, 0},
                                 {"NoError", OMU_R_SUCCESS, 0},
                                 {"0", OMU_R_SUCCESS, 0},
                                 {"NOTZONE", OMU_R_SUCCESS, 10},
                                 {"badvers", OMU_R_SUCCESS, 16},
                                 {"BADSIG", DNS_R_UNKNOWN, 0},  // a TSIG error only
                                 {"65535", OMU_R_SUCCESS, 65535},
                                 {"65536", OMU_R_RANGE, 0},
                                 {"70000", OMU_R_RANGE, 0},
                                 {"4294967296", OMU_R_RANGE, 0},  // beyond 32 bits
                                 // Starts with a digit but is no number: looked up, unknown.
                                 {"1x", DNS_R_UNKNOWN, 0},
                                 // 13 digits are not tried as a number.
                                 {"0000000000001", DNS_R_UNKNOWN, 0},
                                 {"000000000001", OMU_R_SUCCESS, 1},
                                 {"NOERRO", DNS_R_UNKNOWN, 0},
                                 {"NOERRORS", DNS_R_UNKNOWN, 0},
                                 {"", DNS_R_UNKNOWN, 0},
                                 {"0x1", DNS_R_UNKNOWN, 0},  // no hexadecimal here
                             },
                             "rcode");
}

TEST(Rcode, Write) {
    EXPECT_EQ(write<dns_rcode_t>(dns_rcode_totext, 0), "NOERROR");
    EXPECT_EQ(write<dns_rcode_t>(dns_rcode_totext, 5), "REFUSED");
    // A code without a mnemonic is written in decimal, which the reader accepts as well.
    EXPECT_EQ(write<dns_rcode_t>(dns_rcode_totext, 11), "11");
    EXPECT_EQ(write<dns_rcode_t>(dns_rcode_totext, 16), "BADVERS");
    EXPECT_EQ(write<dns_rcode_t>(dns_rcode_totext, 65535), "65535");
    // 16 is BADVERS as a response code but BADSIG as a TSIG error, so the choice of writer
    // matters. Ordinary codes such as 3 keep their names in the TSIG table.
    EXPECT_EQ(write<dns_rcode_t>(dns_tsigrcode_totext, 16), "BADSIG");
    EXPECT_EQ(write<dns_rcode_t>(dns_tsigrcode_totext, 22), "BADTRUNC");
    EXPECT_EQ(write<dns_rcode_t>(dns_tsigrcode_totext, 23), "23");
    EXPECT_EQ(write<dns_rcode_t>(dns_tsigrcode_totext, 3), "NXDOMAIN");
}

// BADVERS is refused here just as BADSIG is by dns_rcode_fromtext: the two names for 16 must not
// leak from one table into the other.
TEST(Rcode, TsigRead) {
    check_reads<dns_rcode_t>(dns_tsigrcode_fromtext,
                             {
                                 {"badsig", OMU_R_SUCCESS, 16},
                                 {"BADTIME", OMU_R_SUCCESS, 18},
                                 {"BADTRUNC", OMU_R_SUCCESS, 22},
                                 {"nxdomain", OMU_R_SUCCESS, 3},
                                 {"BADVERS", DNS_R_UNKNOWN, 0},
                                 {"65536", OMU_R_RANGE, 0},
                             },
                             "tsig rcode");
}

// Every table row reads back from its own written text, in any case.
TEST(Rcode, WrittenMnemonicsReadBack) {
    // The certificate functions can share this array only because dns_cert_t and dns_rcode_t are
    // the same type; function pointers to different types would not convert.
    struct {
        const char *what;
        reader<dns_rcode_t> rd;
        writer<dns_rcode_t> wr;
    } tables16[] = {
        {"rcode", dns_rcode_fromtext, dns_rcode_totext},
        {"tsig", dns_tsigrcode_fromtext, dns_tsigrcode_totext},
        {"cert", dns_cert_fromtext, dns_cert_totext},
    };
    for (auto &t : tables16) {
        // The range goes past 255 to cover values that need more than eight bits. Values without a
        // mnemonic take part too, by way of their decimal text.
        for (unsigned v = 0; v < 300; v++) {
            std::string text = write<dns_rcode_t>(t.wr, dns_rcode_t(v));
            for (char &c : text) c = char(tolower(c));
            unsigned back;
            // ASSERT ends the whole test at the first value that can't be read back.
            ASSERT_EQ(read<dns_rcode_t>(t.rd, text, &back), OMU_R_SUCCESS) << t.what << " " << v;
            EXPECT_EQ(back, v) << t.what << " " << text;
        }
    }
    struct {
        const char *what;
        reader<dns_secalg_t> rd;
        writer<dns_secalg_t> wr;
    } tables8[] = {
        {"secalg", dns_secalg_fromtext, dns_secalg_totext},
        {"secproto", dns_secproto_fromtext, dns_secproto_totext},
    };
    for (auto &t : tables8) {
        // The counter is an unsigned int, converted at each call: an eight-bit counter would wrap
        // from 255 to 0 and the loop would never end.
        for (unsigned v = 0; v < 256; v++) {
            std::string text = write<dns_secalg_t>(t.wr, dns_secalg_t(v));
            unsigned back;
            ASSERT_EQ(read<dns_secalg_t>(t.rd, text, &back), OMU_R_SUCCESS) << t.what << " " << v;
            EXPECT_EQ(back, v) << t.what << " " << text;
        }
    }
}

TEST(Mnemonic, CertAlgorithmProtocolDigest) {
    check_reads<dns_cert_t>(dns_cert_fromtext,
                            {
                                {"PKIX", OMU_R_SUCCESS, 1},
                                {"iacpkix", OMU_R_SUCCESS, 8},
                                {"URI", OMU_R_SUCCESS, 253},
                                {"OID", OMU_R_SUCCESS, 254},
                                {"65535", OMU_R_SUCCESS, 65535},
                                {"65536", OMU_R_RANGE, 0},
                                {"X509", DNS_R_UNKNOWN, 0},
                            },
                            "cert");
    EXPECT_EQ(write<dns_cert_t>(dns_cert_totext, 0), "0");
    EXPECT_EQ(write<dns_cert_t>(dns_cert_totext, 3), "PGP");

    // Several names may read as one number: RSA and RSAMD5 both give 1. Only one can be written
    // back, and the check below expects RSAMD5.
    check_reads<dns_secalg_t>(dns_secalg_fromtext,
                              {
                                  {"RSA", OMU_R_SUCCESS, 1},
                                  {"rsamd5", OMU_R_SUCCESS, 1},
                                  {"NSEC3DSA", OMU_R_SUCCESS, 6},
                                  {"ECC", OMU_R_SUCCESS, 4},
                                  {"rsasha256", OMU_R_SUCCESS, 8},
                                  {"PRIVATEOID", OMU_R_SUCCESS, 254},
                                  {"255", OMU_R_SUCCESS, 255},
                                  {"256", OMU_R_RANGE, 0},
                                  {"RSASHA384", DNS_R_UNKNOWN, 0},
                              },
                              "secalg");
    EXPECT_EQ(write<dns_secalg_t>(dns_secalg_totext, 1), "RSAMD5");
    EXPECT_EQ(write<dns_secalg_t>(dns_secalg_totext, 9), "9");
    EXPECT_EQ(write<dns_secalg_t>(dns_secalg_totext, 7), "NSEC3RSASHA1");

    check_reads<dns_secproto_t>(dns_secproto_fromtext,
                                {
                                    {"none", OMU_R_SUCCESS, 0},
                                    {"DNSSEC", OMU_R_SUCCESS, 3},
                                    {"ALL", OMU_R_SUCCESS, 255},
                                    {"256", OMU_R_RANGE, 0},
                                    {"SMIME", DNS_R_UNKNOWN, 0},
                                },
                                "secproto");
    EXPECT_EQ(write<dns_secproto_t>(dns_secproto_totext, 255), "ALL");
    EXPECT_EQ(write<dns_secproto_t>(dns_secproto_totext, 5), "5");

    // The hyphen is part of the name, so SHA1 is unknown, while a digest type can still be given
    // as a number.
    check_reads<unsigned char>(dns_hashalg_fromtext,
                               {
                                   {"sha-1", OMU_R_SUCCESS, 1},
                                   {"SHA-1", OMU_R_SUCCESS, 1},
                                   {"SHA1", DNS_R_UNKNOWN, 0},
                                   {"2", OMU_R_SUCCESS, 2},
                                   {"256", OMU_R_RANGE, 0},
                               },
                               "hashalg");
}

TEST(Mnemonic, WritersNeedRoom) {
    char buf[16];
    omu_buffer_t b;
    // Only 6 of the 16 bytes are offered, one fewer than REFUSED needs.
    omu__buffer_init(&b, buf, 6);
    EXPECT_EQ(dns_rcode_totext(5, &b), OMU_R_NOSPACE);  // REFUSED: 7 characters
    // A refused write must not advance the buffer. The next write relies on this, as NOTIMP needs
    // all 6 bytes; its success also shows that no room is asked for a terminator.
    EXPECT_EQ(b.used, 0u);
    EXPECT_EQ(dns_rcode_totext(4, &b), OMU_R_SUCCESS);  // NOTIMP: 6
    EXPECT_EQ(std::string(buf, b.used), "NOTIMP");
    omu__buffer_init(&b, buf, 7);
    EXPECT_EQ(dns_rcode_totext(5, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(buf, b.used), "REFUSED");
    // The buffer is now full, so this covers the decimal form running out of room, with the
    // earlier text kept.
    EXPECT_EQ(dns_rcode_totext(65535, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 7u);
    // CLASS1000 is 5 + 4 = 9 characters and fills the buffer exactly, leaving nothing for the two
    // characters of IN.
    omu__buffer_init(&b, buf, 9);
    EXPECT_EQ(dns_rdataclass_totext(1000, &b), OMU_R_SUCCESS);  // CLASS1000
    EXPECT_EQ(dns_rdataclass_totext(1, &b), OMU_R_NOSPACE);
    EXPECT_EQ(std::string(buf, b.used), "CLASS1000");
}

// Text is tried as decimal, then as hexadecimal, then as names joined by "|", whose bits are
// combined: NOAUTH|ZONE is 0x8000 | 0x0100 = 0x8100. Since a name may be abbreviated, row order
// decides ambiguous ones: SIG1 also begins SIG15, yet must give 1. ZONE|BOGUS must store nothing
// although its first piece is valid, so the output may be set only once all pieces have matched.
TEST(KeyFlags, Read) {
    check_reads<dns_keyflags_t>(
        dns_keyflags_fromtext,
        {
            {"0x4101", OMU_R_SUCCESS, 0x4101},
            {"16641", OMU_R_SUCCESS, 0x4101},
            {"4101", OMU_R_SUCCESS, 4101},  // decimal first
            {"256", OMU_R_SUCCESS, 256},
            {"65535", OMU_R_SUCCESS, 65535},
            {"65536", OMU_R_RANGE, 0},
            {"0x10000", OMU_R_RANGE, 0},
            {"1ff", OMU_R_SUCCESS, 0x1ff},  // not decimal, so hexadecimal
            {"NOAUTH|ZONE", OMU_R_SUCCESS, 0x8100},
            {"zone|ksk", OMU_R_SUCCESS, 0x0101},
            {"ZONE|KSK|", OMU_R_SUCCESS, 0x0101},  // a final "|" adds nothing
            {"FLAG1", OMU_R_SUCCESS, 0x0020},      // an abbreviation of FLAG10
            {"NO", OMU_R_SUCCESS, 0x4000},         // the first row it begins
            {"NOKEY|ZONE", OMU_R_SUCCESS, 0xC100},
            {"NOCONF|NOAUTH", OMU_R_SUCCESS, 0xC000},  // masks play no part
            {"SIG15", OMU_R_SUCCESS, 15},
            {"SIG1", OMU_R_SUCCESS, 1},
            {"USER", OMU_R_SUCCESS, 0},
            {"", OMU_R_SUCCESS, 0},
            {"BOGUS", DNS_R_UNKNOWNFLAG, 0},
            {"ZONEX", DNS_R_UNKNOWNFLAG, 0},  // longer than any name it begins
            {"ZONE|BOGUS", DNS_R_UNKNOWNFLAG, 0},
            // An empty piece is refused, not read as the first row (NOCONF).
            {"|KSK", DNS_R_UNKNOWNFLAG, 0},
            {"ZONE||KSK", DNS_R_UNKNOWNFLAG, 0},
            {"|", DNS_R_UNKNOWNFLAG, 0},
        },
        "keyflags");
}

// Unlike the other readers, this one takes no bare number: "1" is unknown and CLASS1 is needed. A
// number too large after CLASS is DNS_R_UNKNOWN, not OMU_R_RANGE. Leading zeros are accepted, as
// in class00001.
TEST(RdataClass, Read) {
    check_reads<dns_rdataclass_t>(dns_rdataclass_fromtext,
                                  {
                                      {"IN", OMU_R_SUCCESS, 1},
                                      {"in", OMU_R_SUCCESS, 1},
                                      {"CLASS1", OMU_R_SUCCESS, 1},
                                      {"class00001", OMU_R_SUCCESS, 1},
                                      {"CH", OMU_R_SUCCESS, 3},
                                      {"Chaos", OMU_R_SUCCESS, 3},
                                      {"HS", OMU_R_SUCCESS, 4},
                                      {"hesiod", OMU_R_SUCCESS, 4},
                                      {"NONE", OMU_R_SUCCESS, 254},
                                      {"any", OMU_R_SUCCESS, 255},
                                      {"RESERVED0", OMU_R_SUCCESS, 0},
                                      {"CLASS0", OMU_R_SUCCESS, 0},
                                      {"CLASS65535", OMU_R_SUCCESS, 65535},
                                      {"CLASS65536", DNS_R_UNKNOWN, 0},
                                      {"CLASS123456", DNS_R_UNKNOWN, 0},
                                      {"CLASS", DNS_R_UNKNOWN, 0},
                                      {"CLASS1x", DNS_R_UNKNOWN, 0},
                                      {"CLAS1", DNS_R_UNKNOWN, 0},
                                      {"INX", DNS_R_UNKNOWN, 0},
                                      {"I", DNS_R_UNKNOWN, 0},
                                      {"C", DNS_R_UNKNOWN, 0},
                                      {"RESERVED", DNS_R_UNKNOWN, 0},
                                      {"1", DNS_R_UNKNOWN, 0},
                                      {"", DNS_R_UNKNOWN, 0},
                                  },
                                  "class");
}

TEST(RdataClass, WriteAndFormat) {
    // 0 has a name of its own, so it is not written as CLASS0, though that form is read. Values
    // without a name, such as 2, get the CLASS prefix.
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 0), "RESERVED0");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 1), "IN");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 2), "CLASS2");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 3), "CH");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 4), "HS");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 254), "NONE");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 255), "ANY");
    EXPECT_EQ(write<dns_rdataclass_t>(dns_rdataclass_totext, 65535), "CLASS65535");
    // Every class reads back from its written text.
    for (unsigned v = 0; v < 65536; v++) {
        std::string text = write<dns_rdataclass_t>(dns_rdataclass_totext, dns_rdataclass_t(v));
        unsigned back;
        // Stopping at the first failure keeps one mistake from printing thousands of messages.
        ASSERT_EQ(read<dns_rdataclass_t>(dns_rdataclass_fromtext, text, &back), OMU_R_SUCCESS)
            << text;
        ASSERT_EQ(back, v) << text;
    }

    char a[16];
    // The filler makes a missing terminator or a write past the given size visible.
    memset(a, 'z', sizeof(a));
    // Two characters and the NUL fit in 3 bytes exactly.
    dns_rdataclass_format(1, a, 3);
    EXPECT_STREQ(a, "IN");
    memset(a, 'z', sizeof(a));
    // When the text does not fit, a placeholder starting "<unknown" replaces it and is itself cut
    // to size: here two characters and the NUL.
    dns_rdataclass_format(1000, a, 3);
    EXPECT_STREQ(a, "<u");
    EXPECT_EQ(a[3], 'z');  // nothing written past size
    dns_rdataclass_format(1000, a, 10);
    EXPECT_STREQ(a, "CLASS1000");
    dns_rdataclass_format(1000, a, 9);  // no room for the NUL
    EXPECT_STREQ(a, "<unknown");
    // With a single byte there is room for the NUL alone.
    dns_rdataclass_format(1, a, 1);
    EXPECT_STREQ(a, "");
    // The constant has to cover the longest class text, CLASS65535, which takes 10 characters and
    // a NUL.
    dns_rdataclass_format(65535, a, DNS_RDATACLASS_FORMATSIZE);
    EXPECT_STREQ(a, "CLASS65535");
}

TEST(Secalg, Format) {
    char a[16];
    memset(a, 'z', sizeof(a));
    dns_secalg_format(8, a, sizeof(a));
    EXPECT_STREQ(a, "RSASHA256");
    memset(a, 'z', sizeof(a));
    dns_secalg_format(8, a, 10);  // exactly the text and its NUL
    EXPECT_STREQ(a, "RSASHA256");
    // The refill is needed for the a[1] check below, since the previous call left an 'S' there.
    memset(a, 'z', sizeof(a));
    // One byte short, this formatter gives an empty string, not a cut text or the placeholder that
    // dns_rdataclass_format uses.
    dns_secalg_format(8, a, 9);
    EXPECT_STREQ(a, "");
    EXPECT_EQ(a[1], 'z');
    // An algorithm without a mnemonic is formatted in decimal; "200" and its NUL take exactly 4
    // bytes.
    dns_secalg_format(200, a, 4);
    EXPECT_STREQ(a, "200");
    dns_secalg_format(7, a, 1);
    EXPECT_STREQ(a, "");
    char big[DNS_SECALG_FORMATSIZE];
    for (unsigned v = 0; v < 256; v++) {
        dns_secalg_format(dns_secalg_t(v), big, sizeof(big));
        // An empty string is the answer when the text does not fit, so a first character for every
        // value shows that DNS_SECALG_FORMATSIZE is large enough.
        EXPECT_NE(big[0], '\0') << v;
    }
}

// A size of 0 leaves no room even for the NUL, so it is a caller's error that aborts, not a case
// for an empty result. Each statement dies in a child process, so the next one still runs.
TEST(MnemonicDeathTest, FormatPreconditions) {
    char a[4];
    EXPECT_DEATH(dns_secalg_format(1, a, 0), "REQUIRE");
    EXPECT_DEATH(dns_secalg_format(1, nullptr, 4), "REQUIRE");
    EXPECT_DEATH(dns_rdataclass_format(1, a, 0), "REQUIRE");
}

}  // namespace
