// The address-and-locator record types WKS, NSAP, NSAP-PTR, LOC, A6, APL,
// IPSECKEY and HIP through the record-data entry points: text, wire and
// structure forms, canonical order, digests, checks, additional data, the
// APL and HIP iterators, and the lookups of WKS service names.
#include <arpa/inet.h>
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rdata_fixture.h"

namespace {

using namespace rdata_fixture;

// CH appears in a single LOC row of the text table; the other rows and tests use IN.
constexpr dns_rdataclass_t IN = 1, CH = 3;
constexpr dns_rdatatype_t WKS = dns_rdatatype_wks, NSAP = dns_rdatatype_nsap,
                          NSAPPTR = dns_rdatatype_nsap_ptr, LOC = dns_rdatatype_loc,
                          A6 = dns_rdatatype_a6, APL = dns_rdatatype_apl,
                          IPSECKEY = dns_rdatatype_ipseckey, HIP = dns_rdatatype_hip;

// RFC 4025 section 3 examples share this key; RFC 5205 section 6 this HIT
// and key.
const std::string ipsec_key = "AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==";
// Upper case on purpose: HIP text writes the HIT in upper-case hex, so this one string serves both
// as input and as part of the expected output. It is 32 digits, hence 16 bytes. These strings must
// stay above the tables that concatenate them, because objects at namespace scope in one source
// file are constructed in the order they are defined.
const std::string hip_hit = "200100107B1A74DF365639CC39F1D578";
// Decodes to 132 bytes, the 0x84 that HipWireLayout looks for in the key length field.
const std::string hip_key =
    "AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTwkUs7lBu+"
    "Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D";

class RdataTypes3 : public Fixture {};

// ---------------------------------------------------------------------------
// Text to wire and back.

struct TextCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    std::string text;
    // Completes names without a final dot, so "foo" with origin "example." becomes foo.example.
    // Null leaves it out.
    const char *origin;
    // Spaces are allowed and ignored. Null skips the byte comparison, as in the HIP rows with the
    // long key, whose layout HipWireLayout checks.
    const char *wire;  // hex
    std::string back;  // text written with no origin
};

const TextCase text_cases[] = {
    // WKS: names resolved through the system's databases (netbase), numbers
    // written back.
    {IN, WKS, "192.0.2.1 tcp smtp", nullptr, "c0000201 06 00000040", "192.0.2.1 6 25"},
    {IN, WKS, "192.0.2.1 TCP SMTP Domain", nullptr, "c0000201 06 0000004000 0004",
     "192.0.2.1 6 25 53"},
    {IN, WKS, "192.0.2.1 udp domain", nullptr, "c0000201 11 0000000000 0004", "192.0.2.1 17 53"},
    {IN, WKS, "192.0.2.1 6", nullptr, "c0000201 06", "192.0.2.1 6"},
    {IN, WKS, "192.0.2.1 6 0", nullptr, "c0000201 06 80", "192.0.2.1 6 0"},
    // RFC 1035 section 3.4.2's layout: address, protocol, bitmap.
    {IN, WKS, "10.0.0.1 6 ( 21 23 25 )", nullptr, "0a000001 06 00000540", "10.0.0.1 6 21 23 25"},
    {IN, WKS, "10.0.0.1 1 7 3", nullptr, "0a000001 01 11", "10.0.0.1 1 3 7"},
    // NSAP: RFC 1706 section 5's example address.
    {IN, NSAP, "0x47.0005.80.005a00.0000.0001.e133.ffffff000162.00", nullptr,
     "47000580005a0000000001e133ffffff00016200", "0x47000580005a0000000001e133ffffff00016200"},
    {IN, NSAP, "0x4a.05", nullptr, "4a05", "0x4a05"},
    {IN, NSAP, "0X4A", nullptr, "4a", "0x4a"},
    {IN, NSAP, "0x.4.a.", nullptr, "4a", "0x4a"},
    {IN, NSAPPTR, "foo.example.", nullptr, "03666f6f076578616d706c6500", "foo.example."},
    {IN, NSAPPTR, "foo", "example.", "03666f6f076578616d706c6500", "foo.example."},
    // LOC.
    {IN, LOC, "52 22 23.5 N 4 53 32 W -2.5m 2.5m 100m 0.5m", nullptr,
     "00 22 14 51 8b3cf20c 7ef34320 00989586", "52 22 23.500 N 4 53 32.000 W -2.50m 2m 100m 0.50m"},
    {IN, LOC, "0 N 0 E 0", nullptr, "00 12 16 13 80000000 80000000 00989680",
     "0 0 0.000 N 0 0 0.000 E 0.00m 1m 10000m 10m"},
    {CH, LOC, "90 S 180 W -100000m 0m 90000000m 0.05m", nullptr,
     "00 00 99 50 6cb02700 59604e00 00000000", "90 0 0.000 S 180 0 0.000 W -100000.00m 0.00m "
                                               "90000000m 0.05m"},
    {IN, LOC, "90 0 0 n 0 0 0.5 e 42849672.95m", nullptr, "00 12 16 13 934fd900 800001f4 ffffffff",
     "90 0 0.000 N 0 0 0.500 E 42849672.95m 1m 10000m 10m"},
    {IN, LOC, "1 S 1 W -0.5m 15m 99m 1.99m", nullptr, "00 13 93 12 7fc91180 7fc91180 0098964e",
     "1 0 0.000 S 1 0 0.000 W -0.50m 10m 90m 1m"},
    // A6: RFC 2874 section 3.1.1's example chain (origin X.EXAMPLE.).
    {IN, A6, "64 ::1234:5678:9ABC:DEF0 SUBNET-1.IP6", "X.EXAMPLE.",
     "40 123456789abcdef0 08 5355424e45542d31 03 495036 01 58 07 4558414d504c45 00",
     "64 ::1234:5678:9abc:def0 SUBNET-1.IP6.X.EXAMPLE."},
    {IN, A6, "48 0:0:0:1:: IP6", "X.EXAMPLE.",
     "30 0001 0000000000000000 03 495036 01 58 07 4558414d504c45 00",
     "48 0:0:0:1:: IP6.X.EXAMPLE."},
    {IN, A6, "48 0::0 SUBSCRIBER-X.IP6.A.NET.", "X.EXAMPLE.",
     "30 00000000000000000000 0c 535542534352494245522d58 03 495036 01 41 03 4e4554 00",
     "48 :: SUBSCRIBER-X.IP6.A.NET."},
    {IN, A6, "40 0:0:0011:: A.NET.IP6.C.NET.", nullptr,
     "28 1100000000000000000000 01 41 03 4e4554 03 495036 01 43 03 4e4554 00",
     "40 0:0:11:: A.NET.IP6.C.NET."},
    {IN, A6, "0 2001:db8::1", nullptr, "00 20010db8000000000000000000000001", "0 2001:db8::1"},
    {IN, A6, "128 prefix.example.", nullptr, "80 06707265666978076578616d706c6500",
     "128  prefix.example."},
    // The pad bits above the suffix are cleared (byte 8's top bit here).
    {IN, A6, "65 ::ffff:ffff:ffff:ffff prefix.example.", nullptr,
     "41 7fffffffffffffff 06707265666978076578616d706c6500",
     "65 ::7fff:ffff:ffff:ffff prefix.example."},
    // APL: RFC 3123 section 5's examples.
    {IN, APL, "1:192.168.32.0/21 !1:192.168.38.0/28", nullptr, "00011503c0a820 00011c83c0a826",
     "1:192.168.32.0/21 !1:192.168.38.0/28"},
    {IN, APL, "1:224.0.0.0/4 2:FF00:0:0:0:0:0:0:0/8", nullptr, "00010401e0 00020801ff",
     "1:224.0.0.0/4 2:ff00::/8"},
    {IN, APL, "1:0.0.0.0/0", nullptr, "00010000", "1:0.0.0.0/0"},
    // An empty list has no text of its own: it is written in the generic
    // form, which reads back.
    {IN, APL, "\\# 0", nullptr, "", "\\# 0"},
    {IN, APL, "2:2001:db8::1/128", nullptr, "00028010 20010db8000000000000000000000001",
     "2:2001:db8::1/128"},
    // IPSECKEY: RFC 4025 section 3's examples.
    {IN, IPSECKEY, "( 10 1 2 192.0.2.38 " + ipsec_key + " )", nullptr,
     "0a0102 c0000226 010351537986ed35533b6064478eeeb27b5bd74dae149b6e81ba3a0521af82ab7801",
     "10 1 2 192.0.2.38 " + ipsec_key},
    {IN, IPSECKEY, "10 0 2 . " + ipsec_key, nullptr,
     "0a0002 010351537986ed35533b6064478eeeb27b5bd74dae149b6e81ba3a0521af82ab7801",
     "10 0 2 . " + ipsec_key},
    {IN, IPSECKEY, "10 3 2 mygateway.example.com. " + ipsec_key, nullptr,
     "0a0302 096d7967617465776179076578616d706c6503636f6d00"
     "010351537986ed35533b6064478eeeb27b5bd74dae149b6e81ba3a0521af82ab7801",
     "10 3 2 mygateway.example.com. " + ipsec_key},
    {IN, IPSECKEY, "10 2 2 2001:0DB8:0:8002::2000:1 " + ipsec_key, nullptr,
     "0a0202 20010db8000080020000000020000001"
     "010351537986ed35533b6064478eeeb27b5bd74dae149b6e81ba3a0521af82ab7801",
     "10 2 2 2001:db8:0:8002::2000:1 " + ipsec_key},
    {IN, IPSECKEY, "1 0 0 .", nullptr, "010000", "1 0 0 ."},
    {IN, IPSECKEY, "1 3 0 gw", "example.", "010300 026777076578616d706c6500", "1 3 0 gw.example."},
    // HIP: RFC 5205 section 6's examples.
    {IN, HIP, "( 2 " + hip_hit + " " + hip_key + " )", nullptr, nullptr,
     "2 " + hip_hit + " " + hip_key + " "},
    {IN, HIP, "2 " + hip_hit + " " + hip_key + " rvs.example.com.", nullptr, nullptr,
     "2 " + hip_hit + " " + hip_key + " rvs.example.com."},
    {IN, HIP, "2 " + hip_hit + " " + hip_key + " ( rvs1.example.com.\n rvs2.example.com. )",
     nullptr, nullptr, "2 " + hip_hit + " " + hip_key + " rvs1.example.com. rvs2.example.com."},
    {IN, HIP, "5 0a0B AQID rvs", "Example.", "02 05 0003 0a0b 010203 03727673074578616d706c6500",
     "5 0A0B AQID rvs.Example."},
};

// Takes each row from text to wire, back to text, to wire again, and finally through the wire
// reader. The input spelling may differ from the written one, so the second reading starts from
// the expected text rather than from the input.
TEST_F(RdataTypes3, TextToWireToText) {
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        // A failed ASSERT leaves the whole test, not just this row, so later rows are not run. The
        // last error line is printed to show why the text was refused.
        ASSERT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire, c.origin)), rt(OMU_R_SUCCESS))
            << (errors.empty() ? "" : errors.back());
        if (c.wire != nullptr) {
            // The table's hex goes through unhex and tohex so that its spaces and letter case do
            // not matter.
            EXPECT_EQ(tohex(wire), tohex(unhex(c.wire)));
        }
        // No origin is given here, so names come back in full even when the row was read relative
        // to one.
        EXPECT_EQ(totext(c.cls, c.type, wire), c.back);
        // What is written reads back to the same bytes.
        bytes again;
        ASSERT_EQ(fromtext(c.cls, c.type, c.back, &again), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(again), tohex(wire));
        // The wire form is accepted as it is.
        bytes copy;
        ASSERT_EQ(rt(fromwire(c.cls, c.type, wire, &copy)), rt(OMU_R_SUCCESS));
        EXPECT_EQ(copy, wire);
    }
}

TEST_F(RdataTypes3, HipWireLayout) {
    // RFC 5205 section 5: HIT length, algorithm, key length, HIT, key, servers.
    bytes wire;
    ASSERT_EQ(fromtext(IN, HIP, "2 " + hip_hit + " " + hip_key + " rvs.example.com.", &wire),
              OMU_R_SUCCESS);
    // Makes sure the fixed fields and the HIT are present before their hex digits are cut out.
    ASSERT_GT(wire.size(), 4u + 16u);
    // 10 is the HIT length of 16, 02 the algorithm and 0084 the two-byte key length of 132. Four
    // header bytes and 16 HIT bytes make 8 + 32 hex digits; the HIT is compared in lower case, as
    // tohex writes it.
    EXPECT_EQ(tohex(wire).substr(0, 8 + 32), "10020084" + std::string("200100107b1a74df365639cc39f1d578"));
    // The server name takes 17 bytes: 1+3 for rvs, 1+7 for example, 1+3 for com and 1 for the root
    // label.
    EXPECT_EQ(wire.size(), 4u + 16u + 0x84u + 17u);
    // Byte offsets are doubled because the string holds two hex digits per byte. The server
    // follows the key directly, with no count or length in front of it.
    EXPECT_EQ(tohex(wire).substr(2 * (4 + 16 + 0x84)), "03727673076578616d706c6503636f6d00");
}

// Covers the parenthesised layout, names relative to an origin, and the wrapping of long keys.
// Types without a multi-line layout must give the same text whether or not the flag is set.
TEST_F(RdataTypes3, MultiLineText) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, IPSECKEY, "10 0 2 . " + ipsec_key, &wire), OMU_R_SUCCESS);
    // The last two arguments are the line width and the string put at a break. The key is 48
    // characters, below the limit of 58, so it stays in one piece.
    EXPECT_EQ(totext(IN, IPSECKEY, wire, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "( 10 0 2 .\n" + ipsec_key + " )");
    ASSERT_EQ(fromtext(IN, HIP, "5 0a0b AQID a.example. b.example.", &wire), OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, HIP, wire, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "( 5 0A0B\nAQID\na.example.\nb.example. )");
    // Names below the origin are written relative to it.
    EXPECT_EQ(totext(IN, HIP, wire, "example."), "5 0A0B AQID a b");
    // A long key is wrapped in words of width - 2 characters.
    bytes big = unhex("000002");
    // With the three leading bytes (precedence 0, no gateway, algorithm 2) this makes a 60-byte
    // key, which is 80 base64 characters and too long for one word.
    for (int i = 0; i < 60; i++) big.push_back(static_cast<unsigned char>(i));
    std::string text = totext(IN, IPSECKEY, big);
    // The text starts with "0 0 2 . ", which is 8 characters, so the search finds the first break
    // inside the key. The word is 56 characters and not 58 because base64 is cut at whole groups
    // of four: 14 groups carry 42 key bytes, and the other 18 bytes follow as 24 characters.
    EXPECT_EQ(text.find(' ', 8) - 8, 56u) << text;
    // LOC, NSAP, WKS, A6, APL have one-line forms only.
    ASSERT_EQ(fromtext(IN, LOC, "0 N 0 E 0", &wire), OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, LOC, wire, nullptr, DNS_RDATATEXT_MULTILINE, 60, "\n"),
              "0 0 0.000 N 0 0 0.000 E 0.00m 1m 10000m 10m");
}

// The two ends of the bitmap's range: the highest port a list can name, and a bitmap longer than
// its highest port needs.
TEST_F(RdataTypes3, WksPortLimitsAndHighestPort) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, WKS, "192.0.2.1 6 65535", &wire), OMU_R_SUCCESS);
    // Four address bytes, one protocol byte and the full bitmap: 65535 / 8 = 8191 is the last byte
    // index, so 8192 bytes are needed.
    ASSERT_EQ(wire.size(), 5u + 8192u);
    // 65535 % 8 = 7 selects the lowest bit of the last byte.
    EXPECT_EQ(wire.back(), 0x01);
    EXPECT_EQ(totext(IN, WKS, wire), "192.0.2.1 6 65535");
    // Wire input keeps trailing zero bytes of the bitmap, which a port list
    // cannot carry: such data is printed in the generic form and reloads to
    // the same bytes.
    bytes data = unhex("c0000201 06 40 00 00"), out, back;
    ASSERT_EQ(fromwire(IN, WKS, data, &out), OMU_R_SUCCESS);
    EXPECT_EQ(out, data);
    const std::string text = totext(IN, WKS, out);
    EXPECT_EQ(text, "\\# 8 C000020106400000");
    ASSERT_EQ(fromtext(IN, WKS, text, &back), OMU_R_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST_F(RdataTypes3, WksLookupsAreSafeOnManyThreads) {
    // Each thread has its own lexer and context; the service and protocol
    // lookups must not share result storage between them.
    constexpr int threads = 4, rounds = 200;
    // Shared by all the threads, hence atomic. Failures are counted here and judged once on the
    // main thread, instead of using test assertions inside the workers.
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it while threads are running. wrong is
        // captured by reference and outlives the threads, since they are joined before this
        // function ends.
        pool.emplace_back([t, &wrong] {
            omu_mem_t *m = nullptr;
            if (omu_mem_create(0, 0, &m) != OMU_R_SUCCESS) {
                wrong++;
                return;
            }
            omu_lex_t *l = zone_lexer(m, 64);
            // Even threads look up tcp names and odd ones udp names, so lookups with different
            // answers overlap. If result storage were shared, a thread could pick up the other
            // protocol's number or port and produce the wrong bytes.
            const bool tcp = (t % 2) == 0;
            const std::string text = tcp ? "192.0.2.1 tcp smtp ssh" : "192.0.2.1 udp domain ntp";
            // For tcp, port 22 sets 0x02 in byte 2 and port 25 sets 0x40 in byte 3. For udp (17,
            // hex 11), port 53 sets 0x04 in byte 6 and port 123 sets 0x10 in byte 15, which makes
            // a 16-byte bitmap.
            const std::string expect = tcp ? "c00002010600000240"
                                           : "c00002011100000000000004000000000000000010";
            for (int i = 0; i < rounds; i++) {
                bytes wire;
                // A refused text and a wrong encoding both count, and the loop goes on, so the
                // total shows how often it went wrong.
                if (fromtext_with(l, m, nullptr, IN, WKS, text, &wire) != OMU_R_SUCCESS ||
                    tohex(wire) != expect)
                    wrong++;
            }
            // The lexer was created from this memory context, so it has to go first.
            omu_lex_destroy(&l);
            omu_mem_destroy(&m);
        });
    }
    // Joining must come before wrong is read, and before pool is destroyed: destroying a thread
    // that is still joinable ends the program.
    for (auto &th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RdataTypes3, WksServiceNamesByProtocol) {
    // "domain" exists for both tcp and udp; a name known for only one
    // protocol is refused under the other (the system's database decides,
    // so the case is taken from it).
    struct servent entry, *found = nullptr;
    // getservbyname_r stores the strings and lists that entry points to in this caller-owned
    // buffer, which is what makes it usable without shared storage.
    char storage[1024];
    // A return of 0 does not by itself mean a match: the call can succeed and leave found null, so
    // both are tested. Despite its name, this flag says just that ssh is known for tcp; the udp
    // result is needed to tell whether it is tcp alone.
    bool tcponly = getservbyname_r("ssh", "tcp", &entry, storage, sizeof(storage), &found) == 0 &&
                   found != nullptr;
    // Cleared so that a result from the first lookup cannot be taken for one from the second.
    found = nullptr;
    bool udpalso = getservbyname_r("ssh", "udp", &entry, storage, sizeof(storage), &found) == 0 &&
                   found != nullptr;
    bytes wire;
    // On a system that lists ssh for udp as well, or not at all, this part is skipped and the test
    // goes on with the long tokens.
    if (tcponly && !udpalso) {
        // Protocol 17 is udp, so the lookup is limited to udp services and the tcp entry must not
        // be used.
        EXPECT_EQ(fromtext(IN, WKS, "192.0.2.1 17 ssh", &wire), DNS_R_UNKNOWNSERVICE);
        // Any other protocol looks the name up for every protocol.
        ASSERT_EQ(fromtext(IN, WKS, "192.0.2.1 1 ssh", &wire), OMU_R_SUCCESS);
        EXPECT_EQ(totext(IN, WKS, wire), "192.0.2.1 1 22");
    }
    // A long token is looked up whole, never under a cut-off form.
    EXPECT_EQ(fromtext(IN, WKS, "192.0.2.1 6 smtp" + std::string(60, 'x'), &wire),
              DNS_R_UNKNOWNSERVICE);
    EXPECT_EQ(fromtext(IN, WKS, "192.0.2.1 6 " + std::string(300, 'A'), &wire),
              DNS_R_UNKNOWNSERVICE);
}

// Seconds are kept to the thousandth. Further digits are dropped with one warning, and the record
// is still accepted.
TEST_F(RdataTypes3, LocExtraPrecisionDigitsWarn) {
    bytes wire;
    // The count below is exact, so anything collected earlier has to go.
    warnings.clear();
    ASSERT_EQ(fromtext(IN, LOC, "52 22 23.5678 N 4 53 32 W 0", &wire), OMU_R_SUCCESS);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("'23.5678' extra precision digits ignored"), std::string::npos)
        << warnings[0];
    // Position 0 means the warning starts with the reader's name, not merely that it contains it.
    EXPECT_EQ(warnings[0].find("dns_rdata_fromtext: "), 0u) << warnings[0];
    // The extra digit is cut off, not rounded: 23.5678 becomes 23.567, where rounding would give
    // 23.568. The prefix compared is 14 characters, up to and including N.
    EXPECT_EQ(totext(IN, LOC, wire).substr(0, 14), "52 22 23.567 N");
    warnings.clear();
    ASSERT_EQ(fromtext(IN, LOC, "52 22 23.567 N 4 53 32 W 0", &wire), OMU_R_SUCCESS);
    EXPECT_TRUE(warnings.empty());
    // Without callbacks the record is accepted silently.
    ASSERT_EQ(fromtext(IN, LOC, "52 22 23.5678 N 4 53 32 W 0", &wire, nullptr, 0, false),
              OMU_R_SUCCESS);
    // -0.5m is 50 cm below the reference and reads back the same.
    ASSERT_EQ(fromtext(IN, LOC, "0 N 0 E -0.5m", &wire), OMU_R_SUCCESS);
    // Skipping 24 hex digits passes the version, three size bytes and two four-byte coordinates,
    // leaving the altitude: 10000000 - 50 = 9999950 = 0x0098964e. The minus sign has to survive
    // although the whole-metre part is zero; otherwise this would read as 50 cm above.
    EXPECT_EQ(tohex(wire).substr(24), "0098964e");
    EXPECT_EQ(totext(IN, LOC, wire), "0 0 0.000 N 0 0 0.000 E -0.50m 1m 10000m 10m");
}

// ---------------------------------------------------------------------------
// Bad text.

struct BadText {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    std::string text;
    // The reader must return this result, and its text must also appear in the error line.
    omu_result_t result;
    const char *near;  // the token the error line names (null: not checked)
};

// Quotes in the last column are part of the match: some fields are reported as quoted strings
// ('256' for a WKS protocol), others as bare numbers (256 for an IPSECKEY precedence), and a
// missing field as eol. Some limits: the altitude is an unsigned 32-bit count of centimetres
// offset by 10000000, so 4294967295 - 10000000 makes 42849672.95m the highest; a HIT of 512 hex
// digits is 256 bytes, one more than its length byte can state.
const BadText bad_text[] = {
    {IN, WKS, "192.0.2.x tcp", DNS_R_BADDOTTEDQUAD, "'192.0.2.x'"},
    {IN, WKS, "192.0.2.1 nosuchproto", DNS_R_UNKNOWNPROTO, "'nosuchproto'"},
    {IN, WKS, "192.0.2.1 256", OMU_R_RANGE, "'256'"},
    {IN, WKS, "192.0.2.1 -1", OMU_R_RANGE, "'-1'"},
    {IN, WKS, "192.0.2.1 6 65536", OMU_R_RANGE, "'65536'"},
    {IN, WKS, "192.0.2.1 6 nosuchservice", DNS_R_UNKNOWNSERVICE, "'nosuchservice'"},
    {IN, WKS, "192.0.2.1", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, NSAP, "0x4", OMU_R_UNEXPECTEDEND, "'0x4'"},
    {IN, NSAP, "0x", OMU_R_UNEXPECTEDEND, "'0x'"},
    {IN, NSAP, "0", OMU_R_UNEXPECTEDEND, "'0'"},
    {IN, NSAP, "0x..", OMU_R_UNEXPECTEDEND, "'0x..'"},
    {IN, NSAP, "47", DNS_R_SYNTAX, "'47'"},
    {IN, NSAP, "0x4g", DNS_R_SYNTAX, "'0x4g'"},
    {IN, NSAP, "0x4a 0x4b", DNS_R_EXTRATOKEN, "'0x4b'"},
    {IN, NSAPPTR, "a..b.", DNS_R_EMPTYLABEL, "'a..b.'"},
    {IN, LOC, "90 1 N 0 E 0", OMU_R_RANGE, "'1'"},
    {IN, LOC, "90 0 0.001 N 0 E 0", OMU_R_RANGE, "'0.001'"},
    {IN, LOC, "91 N 0 E 0", OMU_R_RANGE, "91"},
    {IN, LOC, "0 N 180 0 1 W 0", OMU_R_RANGE, "'1'"},
    {IN, LOC, "0 60 N 0 E 0", OMU_R_RANGE, "'60'"},
    {IN, LOC, "0 5.5 N 0 E 0", DNS_R_SYNTAX, "'5.5'"},
    {IN, LOC, "0 5 23.5x N 0 E 0", DNS_R_SYNTAX, "'23.5x'"},
    {IN, LOC, "0 5 23 X 0 E 0", DNS_R_SYNTAX, "'X'"},
    {IN, LOC, "0 N 0 E 42849672.96m", OMU_R_RANGE, "'42849672.96m'"},
    {IN, LOC, "0 N 0 E 42849673m", OMU_R_RANGE, "'42849673m'"},
    {IN, LOC, "0 N 0 E -100000.01m", OMU_R_RANGE, "'-100000.01m'"},
    {IN, LOC, "0 N 0 E 10.123m", DNS_R_SYNTAX, "'10.123m'"},
    {IN, LOC, "0 N 0 E 10mm", DNS_R_SYNTAX, "'10mm'"},
    {IN, LOC, "0 N 0 E 0 90000001m", OMU_R_RANGE, "'90000001m'"},
    {IN, LOC, "0 N 0 E 0 -1m", OMU_R_RANGE, "'-1m'"},
    {IN, LOC, "0 N 0 E 0 1m 1m 1x", DNS_R_SYNTAX, "'1x'"},
    {IN, LOC, "0 N 0 E", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, LOC, "0 N 0 E 0 1m 1m 1m 1m", DNS_R_EXTRATOKEN, "'1m'"},
    {IN, A6, "129 ::1 a.example.", OMU_R_RANGE, "129"},
    {IN, A6, "64 1::2::3 a.example.", DNS_R_BADAAAA, "'1::2::3'"},
    {IN, A6, "0 ::1 a.example.", DNS_R_EXTRATOKEN, "'a.example.'"},
    {IN, A6, "64 ::1", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, APL, "3:192.0.2.1/8", OMU_R_NOTIMPLEMENTED, "'3:192.0.2.1/8'"},
    {IN, APL, "1:192.0.2.1/33", OMU_R_RANGE, "'1:192.0.2.1/33'"},
    {IN, APL, "2:ff00::/129", OMU_R_RANGE, "'2:ff00::/129'"},
    {IN, APL, "1192.0.2.1/24", DNS_R_SYNTAX, "'1192.0.2.1/24'"},
    {IN, APL, ":192.0.2.1/24", DNS_R_SYNTAX, "':192.0.2.1/24'"},
    {IN, APL, "1:/24", DNS_R_SYNTAX, "'1:/24'"},
    {IN, APL, "1:192.0.2.1", DNS_R_SYNTAX, "'1:192.0.2.1'"},
    {IN, APL, "1:192.0.2.1/x", OMU_R_BADNUMBER, "'1:192.0.2.1/x'"},
    {IN, APL, "65536:1/1", OMU_R_RANGE, "'65536:1/1'"},
    {IN, APL, "1:::1/8", DNS_R_BADDOTTEDQUAD, "'1:::1/8'"},
    {IN, APL, "2:1.2.3.4/8", DNS_R_BADAAAA, "'2:1.2.3.4/8'"},
    {IN, IPSECKEY, "256 0 2 .", OMU_R_RANGE, "256"},
    {IN, IPSECKEY, "10 4 2 .", OMU_R_RANGE, "4"},
    {IN, IPSECKEY, "10 0 256 .", OMU_R_RANGE, "256"},
    {IN, IPSECKEY, "10 0 2 x.", DNS_R_SYNTAX, "'x.'"},
    {IN, IPSECKEY, "10 1 2 192.0.2.x", DNS_R_BADDOTTEDQUAD, "'192.0.2.x'"},
    {IN, IPSECKEY, "10 2 2 192.0.2.1", DNS_R_BADAAAA, "'192.0.2.1'"},
    {IN, IPSECKEY, "10 3 2 a..b", DNS_R_EMPTYLABEL, "'a..b'"},
    {IN, IPSECKEY, "10 0 2 . A=B", OMU_R_BADBASE64, nullptr},
    {IN, HIP, "256 0a AQID", OMU_R_RANGE, "256"},
    {IN, HIP, "2 0g AQID", OMU_R_BADHEX, "'0g'"},
    {IN, HIP, "2 0a A", OMU_R_BADBASE64, "'A'"},
    {IN, HIP, "2 0a", OMU_R_UNEXPECTEDEND, "eol"},
    {IN, HIP, "2 " + std::string(512, 'a') + " AQID", OMU_R_RANGE, nullptr},
    {IN, HIP, "2 0a AQID a..b", DNS_R_EMPTYLABEL, "'a..b'"},
};

// Each refused text must yield its exact result and a single error line that carries both the
// offending token and the result's text.
TEST_F(RdataTypes3, BadTextIsRefusedNamingTheToken) {
    for (const BadText &c : bad_text) {
        SCOPED_TRACE(c.text);
        // Cleared per row because exactly one line is expected from each.
        errors.clear();
        bytes wire;
        EXPECT_EQ(rt(fromtext(c.cls, c.type, c.text, &wire)), rt(c.result));
        // Fatal because errors[0] is read below and would not exist if nothing had been reported.
        ASSERT_EQ(errors.size(), 1u);
        if (c.near != nullptr) {
            EXPECT_NE(errors[0].find(c.near), std::string::npos) << errors[0];
        }
        EXPECT_NE(errors[0].find(rt(c.result)), std::string::npos) << errors[0];
    }
}

// A6 is the type here whose embedded name is checked as a host name when text is read. The option
// alone turns a bad name into a warning; adding the fatal option turns it into a refusal without a
// warning.
TEST_F(RdataTypes3, A6NameChecks) {
    const struct {
        std::string text;
        unsigned int options;
        omu_result_t result;
        // The number of warnings expected for the row, compared below with the collected list of
        // the same name.
        size_t warnings;
    } cases[] = {
        {"64 ::1 host_1.example.", 0, OMU_R_SUCCESS, 0},
        {"64 ::1 host_1.example.", DNS_RDATAOPT_NAMECHECK, OMU_R_SUCCESS, 1},
        {"64 ::1 host_1.example.", DNS_RDATAOPT_NAMECHECK | DNS_RDATAOPT_NAMECHECKFATAL,
         DNS_R_BADNAME, 0},
        {"64 ::1 host-1.example.", DNS_RDATAOPT_NAMECHECK | DNS_RDATAOPT_NAMECHECKFATAL,
         OMU_R_SUCCESS, 0},
        {"0 ::1", DNS_RDATAOPT_NAMECHECK | DNS_RDATAOPT_NAMECHECKFATAL, OMU_R_SUCCESS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the warning from the second row would be counted again in the later ones.
        warnings.clear();
        bytes wire;
        EXPECT_EQ(rt(fromtext(IN, A6, c.text, &wire, nullptr, c.options)), rt(c.result));
        EXPECT_EQ(warnings.size(), c.warnings);
    }
    const unsigned int strict = DNS_RDATAOPT_NAMECHECK | DNS_RDATAOPT_NAMECHECKFATAL;
    bytes wire;
    // The strictest options still accept an underscore in these three types, whose names are not
    // held to host name rules.
    EXPECT_EQ(fromtext(IN, NSAPPTR, "host_1.example.", &wire, nullptr, strict), OMU_R_SUCCESS);
    EXPECT_EQ(fromtext(IN, IPSECKEY, "1 3 0 host_1.example.", &wire, nullptr, strict),
              OMU_R_SUCCESS);
    EXPECT_EQ(fromtext(IN, HIP, "1 0a AQID host_1.example.", &wire, nullptr, strict),
              OMU_R_SUCCESS);
    // Names are lower-cased on request.
    ASSERT_EQ(fromtext(IN, A6, "64 ::1 Pre.Example.", &wire, nullptr, DNS_RDATAOPT_DOWNCASE),
              OMU_R_SUCCESS);
    EXPECT_EQ(totext(IN, A6, wire), "64 ::1 pre.example.");
}

// ---------------------------------------------------------------------------
// Wire form.

struct WireCase {
    dns_rdataclass_t cls;
    dns_rdatatype_t type;
    // Hex of the whole record data. Spaces are ignored.
    std::string data;
    omu_result_t result;
};

// LOC coordinates are thousandths of an arc second around 2^31. 90 degrees is 90 * 3600000 =
// 0x134fd900, giving the bounds 6cb02700 and 934fd900; 180 degrees gives 59604e00 and a69fb200. In
// a size byte both digits must be at most 9, and a zero leading digit allows no power, so 00
// passes and 05 does not. APL address bytes may not end in zero, and families 1 and 2 limit prefix
// and length; family 9 is carried without those limits.
const WireCase wire_cases[] = {
    {IN, WKS, "c00002", OMU_R_UNEXPECTEDEND},
    {IN, WKS, "c0000201", OMU_R_UNEXPECTEDEND},
    {IN, WKS, "c000020106", OMU_R_SUCCESS},
    {IN, WKS, "c0000201ff" + std::string(2 * 8192, 'f'), OMU_R_SUCCESS},
    {IN, WKS, "c0000201ff" + std::string(2 * 8193, 'f'), DNS_R_EXTRADATA},
    {IN, NSAP, "", OMU_R_UNEXPECTEDEND},
    {IN, NSAP, "00", OMU_R_SUCCESS},
    {IN, NSAPPTR, "", OMU_R_UNEXPECTEDEND},
    {IN, NSAPPTR, "0161c000", DNS_R_DISALLOWED},
    {IN, NSAPPTR, "016100ff", DNS_R_EXTRADATA},
    {IN, LOC, "", OMU_R_UNEXPECTEDEND},
    {IN, LOC, "01", OMU_R_NOTIMPLEMENTED},
    {IN, LOC, "00121613800000008000000000989680", OMU_R_SUCCESS},
    {IN, LOC, "001216138000000080000000009896", OMU_R_UNEXPECTEDEND},
    {IN, LOC, "0012161380000000800000000098968000", DNS_R_EXTRADATA},
    {IN, LOC, "00001613800000008000000000989680", OMU_R_SUCCESS},
    {IN, LOC, "00a01613800000008000000000989680", OMU_R_RANGE},
    {IN, LOC, "00051613800000008000000000989680", OMU_R_RANGE},
    {IN, LOC, "0012161a800000008000000000989680", OMU_R_RANGE},
    // The coordinate bounds: 2^31 -/+ 90 and 180 degrees.
    {IN, LOC, "001216136cb0270059604e0000000000", OMU_R_SUCCESS},
    {IN, LOC, "001216136cb026ff59604e0000000000", OMU_R_RANGE},
    {IN, LOC, "00121613934fd900a69fb200ffffffff", OMU_R_SUCCESS},
    {IN, LOC, "00121613934fd90180000000ffffffff", OMU_R_RANGE},
    {IN, LOC, "001216138000000059604dffffffffff", OMU_R_RANGE},
    {IN, LOC, "0012161380000000a69fb201ffffffff", OMU_R_RANGE},
    {IN, A6, "", OMU_R_UNEXPECTEDEND},
    {IN, A6, "81 00", OMU_R_RANGE},
    {IN, A6, "40 00000000", OMU_R_UNEXPECTEDEND},
    {IN, A6, "00 20010db8000000000000000000000001", OMU_R_SUCCESS},
    {IN, A6, "00 20010db8000000000000000000000001 00", DNS_R_EXTRADATA},
    {IN, A6, "80", OMU_R_UNEXPECTEDEND},
    {IN, A6, "80 00", OMU_R_SUCCESS},
    {IN, A6, "40 0000000000000001 0161c000", DNS_R_DISALLOWED},
    {IN, APL, "", OMU_R_SUCCESS},
    {IN, APL, "000100", OMU_R_UNEXPECTEDEND},
    {IN, APL, "00011802c0", OMU_R_UNEXPECTEDEND},
    {IN, APL, "00011802c000", DNS_R_FORMERR},
    {IN, APL, "00012005c0a8000101", OMU_R_RANGE},
    {IN, APL, "00012100", OMU_R_RANGE},
    {IN, APL, "00028100", OMU_R_RANGE},
    {IN, APL, "00021011" + std::string(34, '1'), OMU_R_RANGE},
    {IN, APL, "0009ff14" + std::string(40, 'a'), OMU_R_SUCCESS},
    {IN, IPSECKEY, "0a00", OMU_R_UNEXPECTEDEND},
    {IN, IPSECKEY, "0a0002", OMU_R_SUCCESS},
    {IN, IPSECKEY, "0a0102c0000226", OMU_R_SUCCESS},
    {IN, IPSECKEY, "0a0102c00002", OMU_R_UNEXPECTEDEND},
    {IN, IPSECKEY, "0a0202" + std::string(30, '0'), OMU_R_UNEXPECTEDEND},
    {IN, IPSECKEY, "0a0202" + std::string(32, '0'), OMU_R_SUCCESS},
    {IN, IPSECKEY, "0a0302", OMU_R_UNEXPECTEDEND},
    {IN, IPSECKEY, "0a030200abcd", OMU_R_SUCCESS},
    {IN, IPSECKEY, "0a03020161c000", DNS_R_DISALLOWED},
    {IN, IPSECKEY, "0a0402", OMU_R_NOTIMPLEMENTED},
    {IN, HIP, "010200", DNS_R_FORMERR},
    {IN, HIP, "00020001ab", DNS_R_FORMERR},
    {IN, HIP, "01020000ab", DNS_R_FORMERR},
    {IN, HIP, "01020002abcd", DNS_R_FORMERR},
    {IN, HIP, "01020002abcdef", OMU_R_SUCCESS},
    {IN, HIP, "01020001abcd 00 0161 00", OMU_R_SUCCESS},
    {IN, HIP, "01020001abcd 0161", OMU_R_UNEXPECTEDEND},
    {IN, HIP, "01020001abcd 0161c000", DNS_R_DISALLOWED},
};

// Accepted rows must come out of the reader unchanged and then be written back unchanged. Refused
// rows are checked for their result alone.
TEST_F(RdataTypes3, WireInput) {
    for (const WireCase &c : wire_cases) {
        // The data is cut to 60 digits so that the rows with 8192-byte bitmaps do not flood the
        // failure message.
        SCOPED_TRACE(std::to_string(c.type) + " " + c.data.substr(0, 60));
        bytes data = unhex(c.data), out;
        omu_result_t r = fromwire(c.cls, c.type, data, &out);
        EXPECT_EQ(rt(r), rt(c.result));
        // A refused row has no output to compare, and a row whose result was not the expected one
        // has already been reported.
        if (r != OMU_R_SUCCESS || c.result != OMU_R_SUCCESS) continue;
        EXPECT_EQ(out, data);
        // Written back, compressing where allowed: the same bytes, since no
        // type here compresses.
        dns_rdata_t rdata = make(c.cls, c.type, out);
        dns_compress_t cctx;
        ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        // Compression is switched on here, so the comparison below shows that the types themselves
        // decline it, not that the context forbids it.
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        // Larger than 65535 bytes, the most that record data can hold, so a lack of space cannot
        // be the cause of a failure.
        std::vector<unsigned char> buf(70000);
        omu_buffer_t target;
        omu_buffer_init(&target, buf.data(), static_cast<unsigned int>(buf.size()));
        ASSERT_EQ(dns_rdata_towire(&rdata, &cctx, &target), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(buf.data(), target.used), tohex(data));
        dns_compress_invalidate(&cctx);
    }
}

TEST_F(RdataTypes3, A6PadBitsAreClearedInTheCopyOnly) {
    // P = 65: the top bit of the first suffix byte is a pad bit.
    bytes msg = unhex("41 ffffffffffffffff 0161 00");
    // Taken before the call, so the last check can tell whether the reader wrote into its input.
    const bytes received = msg;
    bytes out;
    ASSERT_EQ(fromwire(IN, A6, msg, 0, DNS_DECOMPRESS_ANY, &out), OMU_R_SUCCESS);
    // The suffix takes 16 - 65 / 8 = 8 bytes, and 65 % 8 = 1 bit at its top belongs to the prefix.
    // That bit is masked out, turning the first ff into 7f, while the length byte 41 and the name
    // stay as they were.
    EXPECT_EQ(tohex(out), "417fffffffffffffff016100");
    EXPECT_EQ(msg, received) << "the received message is left as it came";
}

// Checks both directions: names are written in full although a matching one stands earlier in the
// message, and pointers on input are accepted or refused by the decompression mode alone.
TEST_F(RdataTypes3, NamesAreNeverCompressed) {
    // Rendered after "example." at offset 12, no type here points at it.
    const struct {
        dns_rdatatype_t type;
        std::string text;
    } cases[] = {
        {NSAPPTR, "example."},
        {A6, "64 ::1 example."},
        {A6, "128 example."},
        {IPSECKEY, "1 3 0 example."},
        {HIP, "1 0a AQID example. a.example."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire, out;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        // The name given here is rendered ahead of the record and so offers a target. Every row
        // contains that same name, so a type that did compress would come out shorter.
        ASSERT_EQ(render(IN, c.type, wire, "example.", &out), OMU_R_SUCCESS);
        EXPECT_EQ(tohex(out), tohex(wire));
    }
    // A strict context refuses a pointer in every one of them; a lenient
    // one follows it (message at 20: F.ISI.ARPA, RFC 1035 section 4.1.4).
    bytes base(20, 0);
    // Twelve bytes, placed at offsets 20 to 31 of the message.
    bytes f = unhex("0146 03495349 0441525041 00");
    base.insert(base.end(), f.begin(), f.end());
    // Padded to a fixed 40 bytes, so that the record appended in each row starts at offset 40, the
    // value passed to fromwire.
    base.resize(40, 0);
    const struct {
        dns_rdatatype_t type;
        const char *data;
        const char *full;
    } ptrs[] = {
        {NSAPPTR, "c014", "0146034953490441525041 00"},
        {A6, "80 c014", "80 0146034953490441525041 00"},
        {IPSECKEY, "010300 c014 ab", "010300 0146034953490441525041 00 ab"},
        {HIP, "01000001 ab cd c014", "01000001 ab cd 0146034953490441525041 00"},
    };
    for (const auto &p : ptrs) {
        SCOPED_TRACE(p.data);
        bytes msg = base, rr = unhex(p.data), out;
        msg.insert(msg.end(), rr.begin(), rr.end());
        // c014 is a pointer to offset 20 (hex 14), a valid earlier position, so the refusal comes
        // from the mode and not from a bad target.
        EXPECT_EQ(fromwire(IN, p.type, msg, 40, DNS_DECOMPRESS_STRICT, &out), DNS_R_DISALLOWED);
        ASSERT_EQ(fromwire(IN, p.type, msg, 40, DNS_DECOMPRESS_ANY, &out), OMU_R_SUCCESS);
        // The stored record holds the expanded name, not the pointer, so it stands on its own
        // without the message.
        EXPECT_EQ(tohex(out), tohex(unhex(p.full)));
    }
}

TEST_F(RdataTypes3, TextOfDataNoTextFormCovers) {
    // An APL item of a family without a text form is carried from wire; the
    // record is then written whole in the generic form, which reads back to
    // the same bytes (a zone holding it must stay dumpable). A gateway type
    // above 3 is never read from wire, and has no text either.
    bytes apl = unhex("00011503c0a820 0009ff14" + std::string(40, 'a'));
    bytes out;
    ASSERT_EQ(fromwire(IN, APL, apl, &out), OMU_R_SUCCESS);
    omu_result_t r;
    std::string text = totext(IN, APL, out, nullptr, 0, 60, " ", &r);
    EXPECT_EQ(r, OMU_R_SUCCESS);
    // The record is 7 bytes for the first item plus 4 + 20 for the second, 31 in all. Its 62 hex
    // digits are split into a word of 56 and one of 6. The first item has a text form of its own,
    // yet it is written as hex too: one record cannot mix the two forms.
    EXPECT_EQ(text, "\\# 31 00011503C0A8200009FF14" + std::string(34, 'A') + " AAAAAA");
    bytes back;
    ASSERT_EQ(fromtext(IN, APL, text, &back), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(back), tohex(apl));
    // Multi-line style keeps the generic form's parentheses.
    text = totext(IN, APL, out, nullptr, DNS_RDATATEXT_MULTILINE, 60, " ", &r);
    EXPECT_EQ(r, OMU_R_SUCCESS);
    // The layout itself is not pinned here; it is enough that the text reloads to the same bytes.
    ASSERT_EQ(fromtext(IN, APL, text, &back), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(back), tohex(apl));
    // Handed straight to the text writer, because fromwire refuses gateway type 4 and could not
    // supply it.
    bytes ipsec = unhex("0a0402abcd");
    // Unlike the APL record, this one is refused outright and leaves no partial text behind.
    EXPECT_EQ(totext(IN, IPSECKEY, ipsec, nullptr, 0, 60, " ", &r), "");
    EXPECT_EQ(r, OMU_R_NOTIMPLEMENTED);
}

// ---------------------------------------------------------------------------
// Order, digest, checks, additional data.

struct CompareCase {
    dns_rdatatype_t type;
    std::string a, b;
    // Expected signs for a against b: order from dns_rdata_compare, caseorder from
    // dns_rdata_casecompare.
    int order, caseorder;
};

// Where the columns differ, a name is involved. For "a.example. AQID" against "A.example. AQIE",
// plain bytes decide at 'a' (61) over 'A' (41), giving 1; ignoring case, the names tie and the
// keys 010203 and 010204 decide, giving -1. Names are compared from their first byte, not from the
// last label: b.a. sorts after a.b.
const CompareCase compare_cases[] = {
    {WKS, "10.0.0.1 6 25", "10.0.0.1 6 25 53", -1, -1},
    {WKS, "10.0.0.2 6", "10.0.0.1 17", 1, 1},
    {NSAP, "0x47", "0x4700", -1, -1},
    {NSAPPTR, "a.example.", "B.example.", -1, -1},
    {NSAPPTR, "A.example.", "a.EXAMPLE.", 0, 0},
    {LOC, "0 N 0 E 0", "0 N 0 E 1", -1, -1},
    // A smaller prefix length first, whatever follows.
    {A6, "0 ffff::", "64 ::1 a.", -1, -1},
    {A6, "64 ::2 a.", "64 ::1 b.", 1, 1},
    {A6, "64 ::1 A.example.", "64 ::1 a.EXAMPLE.", 0, 0},
    {A6, "64 ::1 b.a.", "64 ::1 a.b.", 1, 1},
    {A6, "0 ::1", "0 ::1", 0, 0},
    {APL, "1:10.0.0.0/8", "1:10.0.0.0/8 1:10.0.0.0/8", -1, -1},
    // Gateway names and servers: bytes in plain order, names in the other.
    {IPSECKEY, "1 3 0 A.example.", "1 3 0 a.example.", -1, 0},
    {IPSECKEY, "1 3 0 a.example. AQID", "1 3 0 A.example. AQIE", 1, -1},
    {IPSECKEY, "1 1 0 10.0.0.1", "1 1 0 10.0.0.2", -1, -1},
    {HIP, "1 0a AQID A.example.", "1 0a AQID a.example.", -1, 0},
    {HIP, "1 0a AQID a.", "1 0b AQID a.", -1, -1},
    {HIP, "1 0a AQID a. b.", "1 0a AQID A.", 1, 1},
    {HIP, "1 0a AQID", "1 0a AQID a.", -1, -1},
    {HIP, "1 0a AQID b.a.", "1 0a AQID A.B.", 1, 1},
};

// Rows are written as text for readability, but the comparison works on the wire bytes built from
// them.
TEST_F(RdataTypes3, CanonicalOrder) {
    for (const CompareCase &c : compare_cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        bytes wa, wb;
        ASSERT_EQ(fromtext(IN, c.type, c.a, &wa), OMU_R_SUCCESS);
        ASSERT_EQ(fromtext(IN, c.type, c.b, &wb), OMU_R_SUCCESS);
        dns_rdata_t ra = make(IN, c.type, wa), rb = make(IN, c.type, wb);
        // The functions promise a sign, not a particular value, so results are reduced to -1, 0 or
        // 1.
        EXPECT_EQ(sign(dns_rdata_compare(&ra, &rb)), c.order);
        // Swapping the operands must mirror the result. A comparison without this symmetry would
        // give a sort no consistent order.
        EXPECT_EQ(sign(dns_rdata_compare(&rb, &ra)), -c.order);
        EXPECT_EQ(sign(dns_rdata_casecompare(&ra, &rb)), c.caseorder);
        EXPECT_EQ(sign(dns_rdata_casecompare(&rb, &ra)), -c.caseorder);
    }
}

TEST_F(RdataTypes3, DigestIsTheCanonicalForm) {
    const struct {
        dns_rdatatype_t type;
        std::string text;
        // One entry for each call of the digest callback, in order.
        std::vector<std::string> pieces;
    } cases[] = {
        // A6: the length byte and suffix, then the name lower-cased.
        {A6, "64 ::1 A.Ex.", {"400000000000000001", "0161026578" "00"}},
        {A6, "0 ::1", {"0000000000000000000000000000000001"}},
        {A6, "128 A.", {"80", "016100"}},
        {NSAPPTR, "A.Ex.", {"016102657800"}},
        // Names inside IPSECKEY and HIP are digested as they are.
        {IPSECKEY, "1 3 0 A.", {"010300014100"}},
        {HIP, "1 0a AQID A.", {"01010003" "0a" "010203" "014100"}},
        {WKS, "10.0.0.1 6 0", {"0a0000010680"}},
        {NSAP, "0x4a", {"4a"}},
        {APL, "1:10.0.0.0/8", {"000108010a"}},
        {LOC, "0 N 0 E 0", {"00121613800000008000000000989680"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(IN, c.type, wire);
        std::vector<std::string> pieces;
        ASSERT_EQ(dns_rdata_digest(&rdata, collect_hex, &pieces), OMU_R_SUCCESS);
        std::vector<std::string> expect;
        for (const std::string &p : c.pieces) expect.push_back(tohex(unhex(p)));
        // Comparing the lists fixes where one piece ends and the next begins, as well as the
        // bytes. An A6 record with a name arrives as two pieces, since its name is lower-cased
        // apart from the length byte and suffix.
        EXPECT_EQ(pieces, expect);
    }
}

// Callback that counts its calls through arg, which must point to an int.
omu_result_t additional(void *arg, dns_name_t *, dns_rdatatype_t) {
    ++*static_cast<int *>(arg);
    return OMU_R_SUCCESS;
}

TEST_F(RdataTypes3, ChecksAndAdditionalData) {
    // Owners: WKS and A6 must be host names (wildcards where allowed).
    const struct {
        dns_rdatatype_t type;
        const char *owner;
        // wildcard is passed to the check as permission for a leading "*" label; ok is the
        // expected answer.
        bool wildcard, ok;
    } owners[] = {
        {WKS, "host.example.", false, true},  {WKS, "host_1.example.", false, false},
        {WKS, "*.example.", true, true},      {WKS, "*.example.", false, false},
        {A6, "host_1.example.", false, false}, {A6, "*.example.", true, true},
        {NSAP, "_x.example.", false, true},   {NSAPPTR, "_x.example.", false, true},
        {LOC, "_x.example.", false, true},    {APL, "_x.example.", false, true},
        {IPSECKEY, "_x.example.", false, true}, {HIP, "_x.example.", false, true},
    };
    for (const auto &o : owners) {
        SCOPED_TRACE(std::string(o.owner) + " type " + std::to_string(o.type));
        Name n(o.owner);
        EXPECT_EQ(static_cast<bool>(dns_rdata_checkowner(n.name, IN, o.type, o.wildcard)), o.ok);
    }
    // Names inside: only A6's prefix name must be a host name.
    const struct {
        dns_rdatatype_t type;
        std::string text;
        // The name the check should hand back, or null when the record should pass.
        const char *bad;
    } names[] = {
        {A6, "64 ::1 host_1.example.", "host_1.example."},
        {A6, "128 *.example.", "*.example."},
        {A6, "64 ::1 host.example.", nullptr},
        {A6, "0 ::1", nullptr},
        {NSAPPTR, "host_1.example.", nullptr},
        {IPSECKEY, "1 3 0 host_1.example.", nullptr},
        {HIP, "1 0a AQID host_1.example.", nullptr},
        {WKS, "10.0.0.1 6", nullptr},
        {LOC, "0 N 0 E 0", nullptr},
    };
    Name owner("example.");
    for (const auto &c : names) {
        SCOPED_TRACE(c.text);
        bytes wire;
        ASSERT_EQ(fromtext(IN, c.type, c.text, &wire), OMU_R_SUCCESS);
        dns_rdata_t rdata = make(IN, c.type, wire);
        dns_name_t bad;
        // Prepared empty so that checknames can point it at the offending name.
        dns_name_init(&bad, nullptr);
        EXPECT_EQ(static_cast<bool>(dns_rdata_checknames(&rdata, owner.name, &bad)),
                  c.bad == nullptr);
        if (c.bad != nullptr) {
            EXPECT_TRUE(dns_name_equal(&bad, Name(c.bad).name));
            // The name returned must lie inside the record's own bytes. It is a reference and not
            // a copy, so it may be used just as long as the record data exists.
            EXPECT_GE(bad.ndata, wire.data());
            EXPECT_LT(bad.ndata, wire.data() + wire.size());
        }
        // None of these types asks for additional data.
        int calls = 0;
        // Success without any call of the callback is the expected outcome, not an error saying
        // there is nothing to do.
        EXPECT_EQ(dns_rdata_additionaldata(&rdata, additional, &calls), OMU_R_SUCCESS);
        EXPECT_EQ(calls, 0);
    }
}

// ---------------------------------------------------------------------------
// Structures.

union anystruct {
    // One object large enough for the structure of every type tested here. All members start at
    // the same address, so a pointer to the union serves as a pointer to whichever one the record
    // type selects.
    dns_rdata_in_wks_t wks;
    dns_rdata_in_nsap_t nsap;
    dns_rdata_in_nsap_ptr_t nsap_ptr;
    dns_rdata_loc_t loc;
    dns_rdata_in_a6_t a6;
    dns_rdata_in_apl_t apl;
    dns_rdata_ipseckey_t ipseckey;
    dns_rdata_hip_t hip;
    // Sets nothing, so tostruct must fill in each field that fromstruct and freestruct later read.
    // Code using the union must not look at a member before tostruct has succeeded.
    anystruct() {}
};

// Converts each record to a structure and back, once with no memory context and once with smctx.
// In the second pass the structure owns copies of its variable parts, which has to hold even after
// the record's bytes are overwritten.
TEST_F(RdataTypes3, StructuresRoundTrip) {
    const struct {
        dns_rdatatype_t type;
        std::string wire;
    } cases[] = {
        {WKS, "c000020106"},
        {WKS, "c00002010600000040"},
        {NSAP, "47000580005a0000000001e133ffffff00016200"},
        {NSAPPTR, "03666f6f076578616d706c6500"},
        {LOC, "002214518b3cf20c7ef3432000989586"},
        {LOC, "00001613800000008000000000989680"},
        {A6, "00 20010db8000000000000000000000001"},
        {A6, "41 7fffffffffffffff 06707265666978076578616d706c6500"},
        {A6, "80 06707265666978076578616d706c6500"},
        {APL, "00011503c0a82000011c83c0a826"},
        {APL, ""},
        {IPSECKEY, "0a0002"},
        {IPSECKEY, "0a0102c0000226abcd"},
        {IPSECKEY, "0a0202 20010db8000080020000000020000001 abcd"},
        {IPSECKEY, "0a0302 026777076578616d706c6500 abcd"},
        {IPSECKEY, "0a0302 00"},
        {HIP, "01020001abcd"},
        {HIP, "01020001abcd 0161 00 0162 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.wire);
        for (omu_mem_t *m : {static_cast<omu_mem_t *>(nullptr), smctx}) {
            bytes data = unhex(c.wire);
            // Kept for the final comparison, because data itself is overwritten in the second
            // pass.
            const bytes original = data;
            dns_rdata_t rdata = make(IN, c.type, data);
            anystruct s;
            ASSERT_EQ(dns_rdata_tostruct(&rdata, &s, m), OMU_R_SUCCESS);
            // Leaves out records with nothing to allocate: LOC is all fixed fields, a three-byte
            // IPSECKEY has neither gateway nor key, a five-byte WKS has no bitmap, an empty APL
            // has no items, and an A6 with prefix length 0 has no name. For these, memory in use
            // would rightly be zero.
            if (m != nullptr && c.type != LOC && !(c.type == IPSECKEY && data.size() == 3) &&
                !(c.type == WKS && data.size() == 5) && !data.empty() &&
                !(c.type == A6 && data[0] == 0)) {
                EXPECT_GT(omu_mem_inuse(smctx), 0u);
                // The copy does not depend on the record's bytes.
                std::fill(data.begin(), data.end(), 0xee);
            }
            std::vector<unsigned char> buf(70000);
            omu_buffer_t target;
            omu_buffer_init(&target, buf.data(), static_cast<unsigned int>(buf.size()));
            dns_rdata_t back = DNS_RDATA_INIT;
            ASSERT_EQ(rt(dns_rdata_fromstruct(&back, IN, c.type, &s, &target)), rt(OMU_R_SUCCESS));
            EXPECT_EQ(tohex(buf.data(), target.used), tohex(original));
            // An empty APL writes no bytes, so there is no buffer one byte too short to try.
            if (target.used > 0) {
                omu_buffer_t small;
                // One byte less than needed, so the failure comes at the very end of the record.
                // It reuses buf, whose contents have already been compared.
                omu_buffer_init(&small, buf.data(), target.used - 1);
                EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, c.type, &s, &small), OMU_R_NOSPACE);
                // A failed write must leave the buffer as it was, with no half-written record for
                // the caller to send.
                EXPECT_EQ(small.used, 0u);
            }
            dns_rdata_freestruct(&s);
            dns_rdata_freestruct(&s);  // a second free releases nothing more
            // Zero after both passes: the first allocated nothing from smctx, and the second gave
            // everything back.
            EXPECT_EQ(omu_mem_inuse(smctx), 0u);
        }
    }
}

// Looks at single fields after tostruct, then changes or builds structures that fromstruct has to
// refuse. The target is set up afresh before each write so that earlier output cannot affect the
// result.
TEST_F(RdataTypes3, StructureFieldsAndRefusals) {
    unsigned char buf[512];
    omu_buffer_t target;
    // WKS.
    bytes wks = unhex("c0000201 06 00000040");
    dns_rdata_t rdata = make(IN, WKS, wks);
    dns_rdata_in_wks_t w;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &w, nullptr), OMU_R_SUCCESS);
    // The address is held in network byte order, so it is converted before the comparison with a
    // plain number.
    EXPECT_EQ(ntohl(w.in_addr.s_addr), 0xc0000201u);
    EXPECT_EQ(w.protocol, 6u);
    EXPECT_EQ(w.map_len, 4u);
    // With no memory context the bitmap is borrowed: map points just past the four address bytes
    // and the protocol byte of the record, and is valid only while wks lives.
    EXPECT_EQ(w.map, wks.data() + 5);
    // The field is wider than the one byte it takes on the wire, so 256 fits the structure but not
    // the record. It must be refused rather than cut to 0.
    w.protocol = 256;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, WKS, &w, &target), OMU_R_RANGE);

    // A6.
    bytes a6 = unhex("41 7fffffffffffffff 0161 00");
    rdata = make(IN, A6, a6);
    dns_rdata_in_a6_t a;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &a, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(a.prefixlen, 65u);
    // The structure holds a full 16-byte address. The suffix sits at its end and the bytes before
    // it are zero.
    EXPECT_EQ(tohex(reinterpret_cast<unsigned char *>(&a.in6_addr), 16),
              "00000000000000007fffffffffffffff");
    EXPECT_TRUE(dns_name_equal(&a.prefix, Name("a.").name));
    // The pad bits of a structure are cleared when it is written.
    reinterpret_cast<unsigned char *>(&a.in6_addr)[8] = 0xff;
    omu_buffer_init(&target, buf, sizeof(buf));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, A6, &a, &target), OMU_R_SUCCESS);
    EXPECT_EQ(tohex(buf, target.used), tohex(a6));
    a.prefixlen = 129;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, A6, &a, &target), OMU_R_RANGE);

    // LOC: the structure takes the size bytes wire and text take.
    bytes loc = unhex("00121613800000008000000000989680");
    rdata = make(IN, LOC, loc);
    dns_rdata_loc_t l;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &l, nullptr), OMU_R_SUCCESS);
    // 1 times 10^2 centimetres, that is 1 m.
    EXPECT_EQ(l.v.v0.size, 0x12u);
    EXPECT_EQ(l.v.v0.latitude, 0x80000000u);
    // The record states altitude 0, stored as 10000000 because counting starts 100000 m below the
    // reference.
    EXPECT_EQ(l.v.v0.altitude, 10000000u);
    // Size bytes at and beyond the limits. 0x03 and 0x05 fail for having a power with a zero
    // leading digit, 0xa0 and 0x1a for a digit above 9.
    const struct {
        unsigned int size;
        omu_result_t result;
    } sizes[] = {{0x00, OMU_R_SUCCESS}, {0x90, OMU_R_SUCCESS}, {0x03, OMU_R_RANGE}, {0x05, OMU_R_RANGE},
                 {0xa0, OMU_R_RANGE},   {0x1a, OMU_R_RANGE}, {0x99, OMU_R_SUCCESS}};
    for (const auto &sz : sizes) {
        SCOPED_TRACE(sz.size);
        l.v.v0.size = static_cast<omu_uint8_t>(sz.size);
        omu_buffer_init(&target, buf, sizeof(buf));
        EXPECT_EQ(rt(dns_rdata_fromstruct(nullptr, IN, LOC, &l, &target)), rt(sz.result));
        // Whatever the structure accepts, the wire form accepts too.
        if (sz.result == OMU_R_SUCCESS) {
            bytes out, written(buf, buf + target.used);
            EXPECT_EQ(fromwire(IN, LOC, written, &out), OMU_R_SUCCESS);
        }
    }
    // Back to a valid size, so that the next refusal can come from nothing but the latitude.
    l.v.v0.size = 0x12;
    // One thousandth of an arc second north of the pole.
    l.v.v0.latitude = 0x80000000u + 90u * 3600000u + 1;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, LOC, &l, &target), OMU_R_RANGE);
    // The latitude is still out of range, yet the expected result changes: the version is judged
    // before any field whose meaning depends on it.
    l.v.v0.version = 1;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, LOC, &l, &target), OMU_R_NOTIMPLEMENTED);
    bytes v1 = unhex("01121613800000008000000000989680");
    rdata = make(IN, LOC, v1);
    EXPECT_EQ(dns_rdata_tostruct(&rdata, &l, nullptr), OMU_R_NOTIMPLEMENTED);

    // NSAP: a structure without bytes stands for no record.
    dns_rdata_in_nsap_t n;
    // Structures built by hand need the class and type set to match the arguments of fromstruct;
    // tostruct did this for the ones above.
    n.common.rdclass = IN;
    n.common.rdtype = NSAP;
    n.mctx = nullptr;
    n.nsap = nullptr;
    n.nsap_len = 0;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, NSAP, &n, &target), OMU_R_UNEXPECTEDEND);

    // APL: items are checked as wire items.
    dns_rdata_in_apl_t p;
    p.common.rdclass = IN;
    p.common.rdtype = APL;
    p.mctx = nullptr;
    // Family 1, prefix 8, two address bytes: 10 and a trailing 0. The trailing zero should have
    // been left off, and the wire reader refuses it with the same result.
    unsigned char items[] = {0, 1, 8, 2, 10, 0};
    p.apl = items;
    p.apl_len = sizeof(items);
    p.offset = 0;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, APL, &p, &target), DNS_R_FORMERR);

    // IPSECKEY.
    bytes ipsec = unhex("0a0302 026777076578616d706c6500 abcd");
    rdata = make(IN, IPSECKEY, ipsec);
    dns_rdata_ipseckey_t k;
    // Copied into smctx this time, so the structure has to be freed before k is used again.
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &k, smctx), OMU_R_SUCCESS);
    EXPECT_EQ(k.precedence, 10u);
    EXPECT_EQ(k.gateway_type, 3u);
    EXPECT_EQ(k.algorithm, 2u);
    EXPECT_TRUE(dns_name_equal(&k.gateway, Name("gw.example.").name));
    EXPECT_EQ(k.keylength, 2u);
    EXPECT_EQ(tohex(k.key, 2), "abcd");
    k.gateway_type = 4;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, IPSECKEY, &k, &target), OMU_R_NOTIMPLEMENTED);
    // Restored so that freestruct sees the gateway type the structure was built with, and not the
    // one used to provoke the refusal.
    k.gateway_type = 3;
    dns_rdata_freestruct(&k);
    bytes ipsec4 = unhex("0a0402");
    rdata = make(IN, IPSECKEY, ipsec4);
    EXPECT_EQ(dns_rdata_tostruct(&rdata, &k, nullptr), OMU_R_NOTIMPLEMENTED);

    // HIP: a structure whose servers do not hold whole names is refused.
    dns_rdata_hip_t h;
    // The server list announces a three-byte label but holds just two bytes after the length, so
    // the name runs past the end.
    unsigned char hit[] = {0xab}, key[] = {1, 2, 3}, servers[] = {3, 'a', 'b'};
    h.common.rdclass = IN;
    h.common.rdtype = HIP;
    // No memory context: the structure does not own these local arrays.
    h.mctx = nullptr;
    h.hit = hit;
    h.hit_len = 1;
    h.key = key;
    h.key_len = 3;
    h.algorithm = 2;
    h.servers = servers;
    h.servers_len = sizeof(servers);
    h.offset = 0;
    omu_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstruct(nullptr, IN, HIP, &h, &target), OMU_R_UNEXPECTEDEND);
    h.servers = nullptr;
    h.servers_len = 0;
    omu_buffer_init(&target, buf, sizeof(buf));
    ASSERT_EQ(dns_rdata_fromstruct(nullptr, IN, HIP, &h, &target), OMU_R_SUCCESS);
    // Without servers the record ends at the key: HIT length 01, algorithm 02, key length 0003,
    // the HIT and the key.
    EXPECT_EQ(tohex(buf, target.used), "01020003ab010203");
}

// Items differ in length, so the iterator moves by the size of the current one: 4 header bytes
// plus its address bytes. Here the offsets run 0, 7 and 14.
TEST_F(RdataTypes3, AplIterator) {
    // RFC 3123 section 5's example list.
    bytes data = unhex("00011503c0a820 00011c83c0a826");
    dns_rdata_t rdata = make(IN, APL, data);
    dns_rdata_in_apl_t apl;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &apl, nullptr), OMU_R_SUCCESS);
    dns_rdata_apl_ent_t ent;
    // tostruct leaves the iterator on the first item.
    ASSERT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_SUCCESS);
    EXPECT_EQ(ent.family, 1u);
    ASSERT_EQ(dns_rdata_apl_first(&apl), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_SUCCESS);
    EXPECT_EQ(ent.family, 1u);
    EXPECT_EQ(ent.prefix, 21u);
    EXPECT_EQ(ent.length, 3u);
    EXPECT_FALSE(ent.negative);
    EXPECT_EQ(tohex(ent.data, ent.length), "c0a820");
    // Moves from offset 0 to 7, the four header bytes and three address bytes of the first item.
    ASSERT_EQ(dns_rdata_apl_next(&apl), OMU_R_SUCCESS);
    EXPECT_EQ(apl.offset, 7u);
    ASSERT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_SUCCESS);
    EXPECT_EQ(ent.prefix, 28u);
    // The length byte is 83: its top bit is the negation mark and the lower seven bits give the
    // length 3.
    EXPECT_TRUE(ent.negative);
    EXPECT_EQ(tohex(ent.data, ent.length), "c0a826");
    EXPECT_EQ(dns_rdata_apl_next(&apl), OMU_R_NOMORE);
    // After the last item the offset rests at the end of the list. The two calls after this check
    // that it stays there: current has nothing to give, and a repeated next does not run past the
    // end.
    EXPECT_EQ(apl.offset, 14u);
    EXPECT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_NOMORE);
    EXPECT_EQ(dns_rdata_apl_next(&apl), OMU_R_NOMORE);

    // An item without address data.
    bytes zero = unhex("00010000");
    rdata = make(IN, APL, zero);
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &apl, nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdata_apl_first(&apl), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_SUCCESS);
    EXPECT_EQ(ent.length, 0u);
    // A zero-length item has no data pointer, so callers must look at the length before reading
    // data.
    EXPECT_EQ(ent.data, nullptr);

    // An empty list.
    bytes empty;
    rdata = make(IN, APL, empty);
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &apl, smctx), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdata_apl_first(&apl), OMU_R_NOMORE);
    EXPECT_EQ(dns_rdata_apl_current(&apl, &ent), OMU_R_NOMORE);
    // Freeing must also work for a structure that was made with a memory context but had nothing
    // to copy.
    dns_rdata_freestruct(&apl);
}

// Unlike the APL iterator, this one starts out exhausted after tostruct: hip_first has to come
// before hip_current or hip_next.
TEST_F(RdataTypes3, HipServerIterator) {
    bytes wire;
    ASSERT_EQ(fromtext(IN, HIP, "2 0a AQID rvs1.example.com. rvs2.example.com.", &wire),
              OMU_R_SUCCESS);
    dns_rdata_t rdata = make(IN, HIP, wire);
    dns_rdata_hip_t hip;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &hip, smctx), OMU_R_SUCCESS);
    EXPECT_EQ(hip.hit_len, 1u);
    EXPECT_EQ(hip.key_len, 3u);
    EXPECT_EQ(hip.algorithm, 2u);
    EXPECT_EQ(hip.offset, hip.servers_len) << "exhausted until first";
    // Calling next before first reports the end rather than handing out the first server.
    EXPECT_EQ(dns_rdata_hip_next(&hip), OMU_R_NOMORE);
    std::vector<std::string> seen;
    omu_result_t r;
    // The usual loop over the servers. r is declared outside so that its final value can show
    // whether the loop stopped at the end of the list or on an error.
    for (r = dns_rdata_hip_first(&hip); r == OMU_R_SUCCESS; r = dns_rdata_hip_next(&hip)) {
        dns_name_t name;
        // A fresh name for each server, filled in by hip_current and turned into text before the
        // next step.
        dns_name_init(&name, nullptr);
        dns_rdata_hip_current(&hip, &name);
        char text[DNS_NAME_FORMATSIZE];
        dns_name_format(&name, text, sizeof(text));
        seen.push_back(text);
    }
    EXPECT_EQ(r, OMU_R_NOMORE);
    // The formatted names carry no final dot, unlike the text they were read from.
    EXPECT_EQ(seen, (std::vector<std::string>{"rvs1.example.com", "rvs2.example.com"}));
    // Releases the copies before hip is filled again below; after that the pointers to them would
    // be lost.
    dns_rdata_freestruct(&hip);

    ASSERT_EQ(fromtext(IN, HIP, "2 0a AQID", &wire), OMU_R_SUCCESS);
    rdata = make(IN, HIP, wire);
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &hip, nullptr), OMU_R_SUCCESS);
    // No servers gives a null pointer and not a pointer to the end of the key, and first then
    // reports an empty list.
    EXPECT_EQ(hip.servers, nullptr);
    EXPECT_EQ(dns_rdata_hip_first(&hip), OMU_R_NOMORE);
}

}  // namespace
