// The text form of messages: the header lines, the EDNS line and its option
// lines, section and pseudo-section headings, the effect of the two text
// flags, UPDATE labels, the one-spare-byte writing rule, opcode texts.
// Messages are parsed from wire bytes built here.
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/message_text.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds a wire message piece by piece.
struct Wire {
    // Bytes are only ever appended, so calls must follow the order in which the fields stand on
    // the wire.
    bytes b;
    void u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
    // Writes the high byte first, as DNS requires: 0x8180 becomes 0x81, 0x80. u8() keeps the low
    // eight bits, so a value above 0xffff loses its upper part without notice.
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v & 0xff);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    // Writes each label as a length byte plus its characters, then a zero byte for the root:
    // "example.com." gives 7 "example" 3 "com" 0. The text must end in a dot, because each pass
    // searches for the dot that closes the label. "." skips the loop and leaves just the zero
    // byte. Names are written in full, without compression pointers.
    void name(const std::string &text) {  // "example.com." or "."
        size_t start = 0;
        while (start < text.size() && text != ".") {
            size_t dot = text.find('.', start);
            u8(static_cast<unsigned>(dot - start));
            for (size_t i = start; i < dot; i++) u8(static_cast<unsigned char>(text[i]));
            start = dot + 1;
        }
        u8(0);
    }
    void header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
        u16(id);
        u16(flags);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
    }
    void question(const std::string &owner, unsigned type, unsigned cls = 1) {
        name(owner);
        u16(type);
        u16(cls);
    }
    // The length field is taken from rdata.size(), so it cannot disagree with the data; the record
    // counts in header() are up to the caller.
    void rr(const std::string &owner, unsigned type, unsigned cls, uint32_t ttl,
            const bytes &rdata) {
        name(owner);
        u16(type);
        u16(cls);
        u32(ttl);
        u16(static_cast<unsigned>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
    }
    // An OPT record reuses the fixed fields: the class holds the UDP size, and the TTL holds the
    // extended rcode (top byte), the version (next byte) and the flags (low 16 bits). The owner is
    // the root.
    void opt(unsigned udp, uint32_t ttl, const bytes &options = {}) {
        rr(".", 41, udp, ttl, options);
    }
};

class MessageText : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    dns_message_t *msg = nullptr;

    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    }
    // The order matters: the message is allocated from mctx, so it must go before the in-use count
    // is checked, and the context goes last.
    void TearDown() override {
        if (msg != nullptr) dns_message_destroy(&msg);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u) << "leak";
        omu_mem_destroy(&mctx);
    }

    // Replaces the message of an earlier call, which lets the table-driven tests parse once per
    // case. An ASSERT failing in here leaves only this helper; the calling test runs on.
    void parse(Wire &w) {
        if (msg != nullptr) dns_message_destroy(&msg);
        ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
        omu_buffer_t source;
        omu__buffer_init(&source, w.b.data(), static_cast<unsigned int>(w.b.size()));
        // A freshly initialised buffer counts as empty. This marks the bytes as used, so that the
        // parser has something to read.
        omu__buffer_add(&source, static_cast<unsigned int>(w.b.size()));
        ASSERT_EQ(dns_message_parse(msg, &source, 0), OMU_R_SUCCESS);
    }

    // Returns what was written even when the expected result is an error, so callers can inspect
    // truncated output. The size is the whole buffer, including the spare byte that the writer
    // wants.
    std::string text(unsigned flags = 0, omu_result_t expect = OMU_R_SUCCESS, size_t size = 8192) {
        std::vector<char> out(size);
        omu_buffer_t target;
        omu__buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
        EXPECT_EQ(dns_message_totext(msg, &dns_master_style_debug, flags, &target), expect);
        return std::string(out.data(), target.used);
    }
};

const bytes a_192_0_2_1 = {192, 0, 2, 1};

// The answer to "example.com. A" with EDNS (DO set, 4096 bytes).
Wire answer_message() {
    Wire w;
    // 0x8180 is qr (0x8000), rd (0x0100) and ra (0x0080) with opcode and rcode 0. The last count
    // is 1 because the OPT record travels in the additional section.
    w.header(4660, 0x8180, 1, 1, 0, 1);
    w.question("example.com.", 1);
    w.rr("example.com.", 1, 1, 300, a_192_0_2_1);
    w.opt(4096, 0x00008000);
    return w;
}

// The id is right-aligned in six columns, hence two padding spaces before 4660 and five before a
// one-digit id. ADDITIONAL stays 1 although the OPT record is shown as a pseudo-section.
const char *const answer_header =
    ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id:   4660\n"
    ";; flags: qr rd ra; QUESTION: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n";
const char *const edns_line = "; EDNS: version: 0, flags: do; udp: 4096\n";
// A question has no TTL, so a third tab takes its place; with eight-column tabs the class lands in
// column 32 here and in answer_line.
const char *const question_line = ";example.com.\t\t\tIN\tA\n";
const char *const answer_line = "example.com.\t\t300\tIN\tA\t192.0.2.1\n";

TEST_F(MessageText, WholeAnswerInDebugStyle) {
    Wire w = answer_message();
    parse(w);
    // The OPT text comes before the question and is not repeated under an additional heading. The
    // question and answer sections each end in a blank line, and the empty authority section
    // leaves no trace.
    EXPECT_EQ(text(), std::string(answer_header) + ";; OPT PSEUDOSECTION:\n" + edns_line +
                          ";; QUESTION SECTION:\n" + question_line + "\n" + ";; ANSWER SECTION:\n" +
                          answer_line + "\n");
}

// Either flag alone removes the blank lines. NOCOMMENTS also drops the headings but keeps the
// header and EDNS lines; NOHEADERS drops the two header lines but keeps the headings.
TEST_F(MessageText, TextFlagsDropHeadingsHeadersAndBlankLines) {
    Wire w = answer_message();
    parse(w);
    struct {
        unsigned flags;
        std::string expect;
    } cases[] = {
        {DNS_MSGTEXT_NOCOMMENTS,
         std::string(answer_header) + edns_line + question_line + answer_line},
        {DNS_MSGTEXT_NOHEADERS, std::string(";; OPT PSEUDOSECTION:\n") + edns_line +
                                    ";; QUESTION SECTION:\n" + question_line +
                                    ";; ANSWER SECTION:\n" + answer_line},
        {DNS_MSGTEXT_NOCOMMENTS | DNS_MSGTEXT_NOHEADERS,
         std::string(edns_line) + question_line + answer_line},
    };
    for (const auto &c : cases) EXPECT_EQ(text(c.flags), c.expect) << "flags " << c.flags;
}

TEST_F(MessageText, EdnsLines) {
    // Each option is a 16-bit code, a 16-bit length and the data: here code 3, length 2, "ab".
    const bytes nsid_ab = {0, 3, 0, 2, 'a', 'b'};
    const bytes opt10 = {0, 10, 0, 2, 1, 2};
    const bytes empty_nsid = {0, 3, 0, 0};
    const bytes empty_opt8 = {0, 8, 0, 0};
    bytes all;
    // All four options in one record show that they print in wire order, and that an option
    // without data ends after its name, with no colon.
    for (const bytes *b : {&nsid_ab, &opt10, &empty_nsid, &empty_opt8})
        all.insert(all.end(), b->begin(), b->end());
    // Worked case: TTL 0x00018001 splits into extended rcode 0, version 1 and flags 0x8001. The
    // top flag bit prints as "do"; the remaining 0x0001 prints as MBZ in four hex digits, and " ,"
    // then replaces the usual ";" before "udp". Option bytes appear in hex and again as
    // characters, with "." for unprintable ones.
    struct {
        uint32_t ttl;
        unsigned udp;
        bytes options;
        std::string expect;
    } cases[] = {
        {0x00008000, 4096, {}, "; EDNS: version: 0, flags: do; udp: 4096\n"},
        {0x00000010, 4096, {}, "; EDNS: version: 0, flags:; MBZ: 0010 , udp: 4096\n"},
        {0x00018001, 512, {}, "; EDNS: version: 1, flags: do; MBZ: 0001 , udp: 512\n"},
        {0, 1232, nsid_ab, "; EDNS: version: 0, flags:; udp: 1232\n; NSID: 61 62  (a) (b)\n"},
        {0, 1232, opt10, "; EDNS: version: 0, flags:; udp: 1232\n; OPT=10: 01 02  (.) (.)\n"},
        {0, 1232, all,
         "; EDNS: version: 0, flags:; udp: 1232\n; NSID: 61 62  (a) (b)\n"
         "; OPT=10: 01 02  (.) (.)\n; NSID\n; OPT=8\n"},
    };
    for (const auto &c : cases) {
        Wire w;
        w.header(1, 0, 0, 0, 0, 1);
        w.opt(c.udp, c.ttl, c.options);
        parse(w);
        EXPECT_EQ(text(DNS_MSGTEXT_NOCOMMENTS | DNS_MSGTEXT_NOHEADERS), c.expect);
        // No blank line follows the OPT pseudo-section.
        EXPECT_EQ(text(DNS_MSGTEXT_NOHEADERS), ";; OPT PSEUDOSECTION:\n" + c.expect);
    }
}

TEST_F(MessageText, HeaderFlagsAndStatus) {
    // The opcode is bits 11 to 14 of the header word, so 0x2005 is opcode 4 with rcode 5. In
    // 0x87f3 every flag is set, and the reserved bit 0x0040 prints as 0x4. With OPT, its TTL's top
    // byte supplies the upper rcode bits: 0x01000000 with header rcode 2 gives 1 * 16 + 2 = 18.
    struct {
        unsigned flags;     // header word, opcode and rcode bits included
        uint32_t opt_ttl;   // with an OPT record when not all ones
        std::string first;  // expected first line
        // Left empty when the second line is not checked for that case.
        std::string second;
    } cases[] = {
        {0x87f3, 0xffffffff, ";; ->>HEADER<<- opcode: QUERY, status: NXDOMAIN, id:      7\n",
         ";; flags: qr aa tc rd ra ad cd; MBZ: 0x4; QUESTION: 0, ANSWER: 0, AUTHORITY: 0, "
         "ADDITIONAL: 0\n"},
        {0x2005, 0xffffffff, ";; ->>HEADER<<- opcode: NOTIFY, status: REFUSED, id:      7\n", ""},
        {0x0000, 0x01000000,  // extended rcode 16
         ";; ->>HEADER<<- opcode: QUERY, status: BADVERS, id:      7\n", ""},
        {0x0002, 0x01000000,  // extended rcode 18: a number in four columns
         ";; ->>HEADER<<- opcode: QUERY, status:   18, id:      7\n", ""},
        {0x3800 | 0x000c, 0xffffffff,
         ";; ->>HEADER<<- opcode: RESERVED7, status: RESERVED12, id:      7\n",
         ";; flags:; QUESTION: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"},
    };
    for (const auto &c : cases) {
        Wire w;
        bool with_opt = c.opt_ttl != 0xffffffff;
        w.header(7, c.flags, 0, 0, 0, with_opt ? 1 : 0);
        if (with_opt) w.opt(512, c.opt_ttl);
        parse(w);
        std::string t = text();
        std::string first = t.substr(0, t.find('\n') + 1);
        EXPECT_EQ(first, c.first);
        if (!c.second.empty()) {
            size_t nl = t.find('\n');
            // The length counted from nl takes in the closing newline: with newlines at 10 and 30,
            // it copies the 20 characters from 11 to 30.
            EXPECT_EQ(t.substr(nl + 1, t.find('\n', nl + 1) - nl), c.second);
        }
    }
}

TEST_F(MessageText, UpdateLabelsCountsAndSections) {
    Wire w;
    // 0x2800 >> 11 is 5. UPDATE keeps the wire layout of the four sections and changes just their
    // labels: question becomes zone, answer prerequisite, authority update.
    w.header(99, 0x2800, 1, 1, 1, 0);  // opcode UPDATE
    w.question("example.com.", 6);
    w.rr("a.example.com.", 255, 254, 0, {});  // prerequisite: name in use (class NONE)
    w.rr("b.example.com.", 1, 1, 60, a_192_0_2_1);
    parse(w);
    std::string t = text();
    EXPECT_NE(t.find("; ZONE: 1, PREREQ: 1, UPDATE: 1, ADDITIONAL: 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find(";; ZONE SECTION:\n;example.com.\t\t\tIN\tSOA\n\n"), std::string::npos) << t;
    // Only the heading is checked here, not the line of the record below it.
    EXPECT_NE(t.find(";; PREREQUISITE SECTION:\n"), std::string::npos) << t;
    EXPECT_NE(t.find(";; UPDATE SECTION:\nb.example.com.\t\t60\tIN\tA\t192.0.2.1\n\n"),
              std::string::npos)
        << t;
    // Covers both places where the ordinary label could slip through, the count in the header line
    // and the section heading.
    EXPECT_EQ(t.find("QUESTION"), std::string::npos) << t;
}

TEST_F(MessageText, PieceNeedsOneSpareByte) {
    Wire w = answer_message();
    parse(w);
    std::string full = text();
    // Exactly the text's length: the final blank line has no spare byte.
    std::string cut = text(0, OMU_R_NOSPACE, full.size());
    EXPECT_EQ(cut, full.substr(0, full.size() - 1));
    EXPECT_EQ(text(0, OMU_R_SUCCESS, full.size() + 1), full);
    // Cut anywhere else: "ran out of space", and what was written is a
    // prefix of the whole text.
    for (size_t n = 0; n < full.size(); n += 7) {
        // The result may be shorter than n, since a piece that does not fit is left out; hence the
        // comparison uses part.size().
        std::string part = text(0, OMU_R_NOSPACE, n);
        EXPECT_EQ(part, full.substr(0, part.size())) << n;
    }
}

TEST_F(MessageText, SectionsAndPseudoSectionsOneByOne) {
    Wire w = answer_message();
    parse(w);
    char out[1024];
    omu_buffer_t target;
    // The calls below share this buffer. The empty sections and the rejected numbers must add
    // nothing, or the final comparison, which reads from the start of out, would fail.
    omu__buffer_init(&target, out, sizeof(out));
    // An empty section writes nothing, not even its heading.
    EXPECT_EQ(
        dns_message_sectiontotext(msg, DNS_SECTION_AUTHORITY, &dns_master_style_debug, 0, &target),
        OMU_R_SUCCESS);
    EXPECT_EQ(target.used, 0u);
    EXPECT_EQ(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, &dns_master_style_debug,
                                              0, &target),
              OMU_R_SUCCESS);
    EXPECT_EQ(target.used, 0u);
    for (int bad : {DNS_PSEUDOSECTION_ANY, DNS_PSEUDOSECTION_MAX})
        EXPECT_EQ(dns_message_pseudosectiontotext(msg, bad, &dns_master_style_debug, 0, &target),
                  OMU_R_UNEXPECTED);
    EXPECT_EQ(
        dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, &dns_master_style_debug, 0, &target),
        OMU_R_SUCCESS);
    EXPECT_EQ(std::string(out, target.used),
              std::string(";; ANSWER SECTION:\n") + answer_line + "\n");
}

TEST_F(MessageText, TsigPseudoSection) {
    // A TSIG record (RFC 8945 layout): algorithm, time, fudge, MAC,
    // original id, error, other data.
    Wire rd;
    rd.name("hmac-sha256.");
    // The signing time is 48 bits wide: 16 high bits here, then the low 32.
    rd.u16(0);
    rd.u32(1700000000);
    rd.u16(300);
    // The MAC length, which must match the two bytes that follow.
    rd.u16(2);
    rd.u8(0xab);
    rd.u8(0xcd);
    rd.u16(4660);
    rd.u16(0);
    // Length of the other data; zero ends the record data here.
    rd.u16(0);
    Wire w;
    w.header(4660, 0x8000, 0, 0, 0, 1);
    w.rr("key.", 250, 255, 0, rd.b);
    parse(w);
    std::string t = text();
    // The frame around the record: heading, the record line, a blank line.
    // (The record data's own text belongs to the TSIG type.)
    std::string head =
        ";; TSIG PSEUDOSECTION:\nkey.\t\t\t0\tANY\tTSIG\thmac-sha256. 1700000000 300 2 ";
    size_t at = t.find(head);
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.substr(0, at),
              ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id:   4660\n"
              ";; flags: qr; QUESTION: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n");
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
    // The next newline after the heading and the start of the record is the last but one
    // character, so the record takes a single line and just the blank line follows.
    EXPECT_EQ(t.find('\n', at + head.size()), t.size() - 2) << t;
    // Without the blank lines and headings only the record line is left.
    std::string bare = text(DNS_MSGTEXT_NOCOMMENTS | DNS_MSGTEXT_NOHEADERS);
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(bare.rfind("key.\t\t\t0\tANY\tTSIG\t", 0), 0u) << bare;
    EXPECT_EQ(bare.find('\n'), bare.size() - 1) << bare;
}

TEST(OpcodeText, MnemonicsAndSpace) {
    const char *expect[16] = {"QUERY",      "IQUERY",     "STATUS",     "RESERVED3",
                              "NOTIFY",     "UPDATE",     "RESERVED6",  "RESERVED7",
                              "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
                              "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};
    for (unsigned op = 0; op < 16; op++) {
        size_t len = strlen(expect[op]);
        char out[32];
        omu_buffer_t target;
        // The mnemonic needs no spare byte here.
        omu__buffer_init(&target, out, static_cast<unsigned int>(len));
        EXPECT_EQ(dns_opcode_totext(static_cast<dns_opcode_t>(op), &target), OMU_R_SUCCESS);
        EXPECT_EQ(std::string(out, target.used), expect[op]);
        // One byte too few must leave the buffer untouched: for "QUERY", five bytes succeed and
        // four write nothing, not a shortened word.
        omu__buffer_init(&target, out, static_cast<unsigned int>(len - 1));
        EXPECT_EQ(dns_opcode_totext(static_cast<dns_opcode_t>(op), &target), OMU_R_NOSPACE);
        EXPECT_EQ(target.used, 0u);
    }
}

}  // namespace
