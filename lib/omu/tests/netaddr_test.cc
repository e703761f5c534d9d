// Socket and network addresses: comparison, prefixes, masks, text forms,
// hashing and the three text-to-address converters.
#include <omu/buffer.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Turns address literals into the library's types, calls the functions under test and compares the
// results with expected literals or with the system's inet_pton and inet_ntop. A text becomes a
// network address in na4 or na6, sa adds a port to make a socket address, and format turns that
// back into text. Many tests walk a table of cases and put the failing text in the message. The
// hashing test runs on a fixture that sets up the hash for its whole suite; the others share no
// state. Output variables are often seeded with a marker value, so that a call that stored
// nothing, or stored something on failure, shows up.
omu_netaddr_t na4(const char *text) {
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    omu_netaddr_t na;
    omu_netaddr_fromin(&na, &a);
    return na;
}

// The zone is set in a second step and only when it is not 0. By default the address keeps what
// omu_netaddr_fromin6 gave it, and the tests below count on that being zone 0.
omu_netaddr_t na6(const char *text, uint32_t zone = 0) {
    struct in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    omu_netaddr_t na;
    omu_netaddr_fromin6(&na, &a);
    if (zone != 0) omu_netaddr_setzone(&na, zone);
    return na;
}

// The port is in host byte order: 53 here comes out as "#53" in the text form.
omu_sockaddr_t sa(const omu_netaddr_t &na, in_port_t port) {
    omu_sockaddr_t s;
    omu_sockaddr_fromnetaddr(&s, &na, port);
    return s;
}

// size is what the formatter is told, not the room in buf, so a small value tests the cutting of
// the text. It must not exceed OMU_SOCKADDR_TEXTSIZE, and the formatter must end the text with a
// NUL, because the returned string is built up to it.
std::string format(const omu_sockaddr_t &s, unsigned int size = OMU_SOCKADDR_TEXTSIZE) {
    char buf[OMU_SOCKADDR_TEXTSIZE];
    omu_sockaddr_format(&s, buf, size);
    return buf;
}

// The hash is set up once for the suite, not once per test, which is why the context is a static
// member and the set-up functions are static too.
class Hashed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_hash_create(mctx, nullptr, 32), OMU_R_SUCCESS);
        omu_hash_init();
    }
    static void TearDownTestSuite() {
        // The hash was created on mctx, so it has to go before the context does.
        omu_hash_destroy();
        omu_mem_destroy(&mctx);
    }
    static omu_mem_t *mctx;
};
omu_mem_t *Hashed::mctx = nullptr;

TEST(Sockaddr, Comparisons) {
    // a and b differ in their zone alone. omu_sockaddr_equal takes the zone into account, while a
    // compare without OMU_SOCKADDR_CMPSCOPE passes over it.
    omu_sockaddr_t a = sa(na6("fe80::1", 1), 53), b = sa(na6("fe80::1", 2), 53);
    EXPECT_FALSE(omu_sockaddr_equal(&a, &b));
    EXPECT_TRUE(omu_sockaddr_compare(&a, &b, OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPPORT));
    omu_sockaddr_t z = sa(na6("fe80::1"), 53);
    // Zone 1 against zone 0 is a difference under CMPSCOPE; adding CMPSCOPEZERO lets a zone of 0
    // match.
    EXPECT_FALSE(omu_sockaddr_compare(&a, &z, OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPSCOPE));
    EXPECT_TRUE(omu_sockaddr_compare(&a, &z, OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPSCOPE |
                                                 OMU_SOCKADDR_CMPSCOPEZERO));

    omu_sockaddr_t p53 = sa(na4("192.0.2.1"), 53), p54 = sa(na4("192.0.2.1"), 54);
    // eqaddr leaves the port out and equal includes it, so 53 against 54 separates the two.
    EXPECT_TRUE(omu_sockaddr_eqaddr(&p53, &p54));
    EXPECT_FALSE(omu_sockaddr_equal(&p53, &p54));
    // Different lengths (IPv4 against IPv4-mapped IPv6) are never equal.
    struct in_addr in = na4("192.0.2.1").type.in;
    omu_sockaddr_t mapped;
    omu_sockaddr_v6fromin(&mapped, &in, 53);
    EXPECT_FALSE(omu_sockaddr_eqaddr(&p53, &mapped));
}

TEST(Netaddr, EqPrefix) {
    // The first two bytes agree and the third is 2 against 0, so 16 bits match and 24 do not.
    omu_netaddr_t a = na4("10.1.2.3"), b = na4("10.1.0.0");
    EXPECT_TRUE(omu_netaddr_eqprefix(&a, &b, 16));
    EXPECT_FALSE(omu_netaddr_eqprefix(&a, &b, 24));
    // A length beyond the address's 32 bits means the whole address: 999 fails for a and b, which
    // differ in the low bytes, and holds below for a and c, which are identical.
    EXPECT_FALSE(omu_netaddr_eqprefix(&a, &b, 999));
    omu_netaddr_t c = na4("10.1.2.3");
    EXPECT_TRUE(omu_netaddr_eqprefix(&a, &c, 999));
    // 129 is 10000001 and 130 is 10000010 in binary. They share six leading bits, which with the
    // 24 before them makes 30; the 31st bit differs.
    omu_netaddr_t d = na4("10.1.2.129"), e = na4("10.1.2.130");
    EXPECT_TRUE(omu_netaddr_eqprefix(&d, &e, 30));
    EXPECT_FALSE(omu_netaddr_eqprefix(&d, &e, 31));
    // The family is compared even when no bits are: length 0 does not make an IPv4 address match
    // its IPv4-mapped form.
    omu_netaddr_t v6 = na6("::ffff:10.1.2.3");
    EXPECT_FALSE(omu_netaddr_eqprefix(&a, &v6, 0));
    // A zone of 0 in b matches any zone of a, not the other way round.
    omu_netaddr_t z1 = na6("fe80::1", 3), z0 = na6("fe80::");
    EXPECT_TRUE(omu_netaddr_eqprefix(&z1, &z0, 64));
    EXPECT_FALSE(omu_netaddr_eqprefix(&z0, &z1, 64));
}

TEST(Netaddr, PrefixOkAndMasks) {
    struct {
        const char *addr;
        unsigned int prefix;
        omu_result_t result;
    } prefixes[] = {
        {"10.0.0.0", 8, OMU_R_SUCCESS},     {"10.0.0.1", 8, OMU_R_FAILURE},
        {"10.128.0.0", 9, OMU_R_SUCCESS},   {"10.64.0.0", 9, OMU_R_FAILURE},
        {"10.0.0.0", 33, OMU_R_RANGE},      {"0.0.0.0", 0, OMU_R_SUCCESS},
    };
    for (auto &c : prefixes) {
        omu_netaddr_t na = na4(c.addr);
        EXPECT_EQ(omu_netaddr_prefixok(&na, c.prefix), c.result) << c.addr << "/" << c.prefix;
    }
    omu_netaddr_t v6 = na6("2001:db8::");
    EXPECT_EQ(omu_netaddr_prefixok(&v6, 32), OMU_R_SUCCESS);
    EXPECT_EQ(omu_netaddr_prefixok(&v6, 129), OMU_R_RANGE);
    // A Unix path has no prefix notion, so even length 0 is turned down, with a code of its own.
    omu_netaddr_t un;
    ASSERT_EQ(omu_netaddr_frompath(&un, "/tmp/x"), OMU_R_SUCCESS);
    EXPECT_EQ(omu_netaddr_prefixok(&un, 0), OMU_R_NOTIMPLEMENTED);

    struct {
        const char *mask;
        omu_result_t result;
        unsigned int len;
    } masks[] = {
        {"255.255.255.0", OMU_R_SUCCESS, 24},       {"255.255.255.255", OMU_R_SUCCESS, 32},
        {"0.0.0.0", OMU_R_SUCCESS, 0},              {"255.255.255.128", OMU_R_SUCCESS, 25},
        {"255.0.255.0", OMU_R_MASKNONCONTIG, 0},    {"255.255.0.255", OMU_R_MASKNONCONTIG, 0},
        {"255.0.0.255", OMU_R_MASKNONCONTIG, 0},    {"255.255.254.1", OMU_R_MASKNONCONTIG, 0},
    };
    for (auto &c : masks) {
        omu_netaddr_t na = na4(c.mask);
        // 999 is no possible length, so a success that forgot to store one would fail the check,
        // also for the mask whose length is 0.
        unsigned int len = 999;
        EXPECT_EQ(omu_netaddr_masktoprefixlen(&na, &len), c.result) << c.mask;
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(len, c.len) << c.mask;
        }
    }
    // Four groups of 16 ones make 64, and 0x8000 adds one more: 65.
    omu_netaddr_t m6 = na6("ffff:ffff:ffff:ffff:8000::");
    unsigned int len = 0;
    EXPECT_EQ(omu_netaddr_masktoprefixlen(&m6, &len), OMU_R_SUCCESS);
    EXPECT_EQ(len, 65u);
}

TEST(Sockaddr, TextForms) {
    // The zone stands between address and port as "%2" and is left out when it is 0.
    EXPECT_EQ(format(sa(na4("192.0.2.1"), 53)), "192.0.2.1#53");
    EXPECT_EQ(format(sa(na6("2001:db8::1"), 53)), "2001:db8::1#53");
    EXPECT_EQ(format(sa(na6("fe80::1", 2), 53)), "fe80::1%2#53");
    EXPECT_EQ(format(sa(na6("::ffff:192.0.2.1"), 65535)), "::ffff:192.0.2.1#65535");

    omu_sockaddr_t un;
    // A path address has no "address#port" form, so the formatter falls back to a text naming the
    // family's number.
    ASSERT_EQ(omu_sockaddr_frompath(&un, "/tmp/ctl"), OMU_R_SUCCESS);
    EXPECT_EQ(format(un), "<unknown address, family " + std::to_string(AF_UNIX) + ">");
    // Too small for "192.0.2.1#53": the fallback, cut to fit.
    EXPECT_EQ(format(sa(na4("192.0.2.1"), 53), 8), "<unknow");

    // totext appends after what the buffer holds and leaves a NUL uncounted.
    char raw[32];
    omu_buffer_t b;
    omu_buffer_init(&b, raw, sizeof(raw));
    omu_buffer_putmem(&b, reinterpret_cast<const unsigned char *>("at "), 3);
    omu_sockaddr_t s = sa(na4("127.0.0.1"), 8053);
    ASSERT_EQ(omu_sockaddr_totext(&s, &b), OMU_R_SUCCESS);
    // 3 bytes of "at ", 9 of the address and 5 of "#8053" make 17. The NUL sits at raw[17], past
    // the used part, and lets raw be compared as a C string.
    EXPECT_EQ(b.used, 17u);
    EXPECT_STREQ(raw, "at 127.0.0.1#8053");
    // Room for the address but not "#port" plus NUL: the address stays.
    omu_buffer_init(&b, raw, 11);
    // The full text needs 9 + 5 + 1 = 15 bytes and the buffer has 11. The call fails after the
    // address has gone in, so a caller that sees this failure still has 9 bytes of output in the
    // buffer.
    EXPECT_EQ(omu_sockaddr_totext(&s, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 9u);

    // On Linux a socket path has 108 bytes including its NUL: 108 characters are one too many, and
    // the 107 left after pop_back just fit.
    std::string long_path(108, 'p');
    EXPECT_EQ(omu_sockaddr_frompath(&un, long_path.c_str()), OMU_R_NOSPACE);
    omu_netaddr_t nun;
    EXPECT_EQ(omu_netaddr_frompath(&nun, long_path.c_str()), OMU_R_NOSPACE);
    long_path.pop_back();
    EXPECT_EQ(omu_netaddr_frompath(&nun, long_path.c_str()), OMU_R_SUCCESS);
}

TEST(Netaddr, FormatNeedsRoomForTheNul) {
    omu_netaddr_t na = na4("10.0.0.1");
    char buf[OMU_NETADDR_TEXTSIZE];
    omu_netaddr_format(&na, buf, sizeof(buf));
    EXPECT_STREQ(buf, "10.0.0.1");
    // Without room for the NUL the address is dropped as a whole in favour of the fallback text. A
    // cut "10.0.0." does not appear; the fallback is what gets cut, to 7 characters and a NUL.
    omu_netaddr_format(&na, buf, 8);  // exactly the text's length
    EXPECT_STREQ(buf, "<unknow");
    // The largest 32-bit zone must print as an unsigned number and still fit, with its ten digits,
    // into OMU_NETADDR_TEXTSIZE.
    omu_netaddr_t z = na6("fe80::1", 4294967295u);
    omu_netaddr_format(&z, buf, sizeof(buf));
    EXPECT_STREQ(buf, "fe80::1%4294967295");
}

TEST(Netaddr, Classification) {
    struct {
        omu_netaddr_t na;
        bool multicast, experimental, linklocal, sitelocal;
    } cases[] = {
        {na4("224.0.0.1"), true, false, false, false},
        {na4("239.255.255.255"), true, false, false, false},
        {na4("240.0.0.1"), false, true, false, false},
        {na4("192.0.2.1"), false, false, false, false},
        {na6("ff02::1"), true, false, false, false},
        {na6("fe80::1"), false, false, true, false},
        {na6("febf::1"), false, false, true, false},
        {na6("fec0::1"), false, false, false, true},
        {na6("2001:db8::1"), false, false, false, false},
    };
    for (auto &c : cases) {
        char text[OMU_NETADDR_TEXTSIZE];
        omu_netaddr_format(&c.na, text, sizeof(text));
        EXPECT_EQ(bool(omu_netaddr_ismulticast(&c.na)), c.multicast) << text;
        EXPECT_EQ(bool(omu_netaddr_isexperimental(&c.na)), c.experimental) << text;
        EXPECT_EQ(bool(omu_netaddr_islinklocal(&c.na)), c.linklocal) << text;
        EXPECT_EQ(bool(omu_netaddr_issitelocal(&c.na)), c.sitelocal) << text;
        // The socket address forms must agree with the network address forms; the port plays no
        // part in the answer.
        omu_sockaddr_t s = sa(c.na, 1);
        EXPECT_EQ(bool(omu_sockaddr_ismulticast(&s)), c.multicast) << text;
        EXPECT_EQ(bool(omu_sockaddr_islinklocal(&s)), c.linklocal) << text;
    }
    omu_netaddr_t mapped = na6("::ffff:192.0.2.7"), v4;
    omu_netaddr_fromv4mapped(&v4, &mapped);
    omu_netaddr_t expect = na4("192.0.2.7");
    EXPECT_TRUE(omu_netaddr_equal(&v4, &expect));
}

TEST(SockaddrDeathTest, PortOfUnixAddressIsFatal) {
    omu_sockaddr_t un;
    ASSERT_EQ(omu_sockaddr_frompath(&un, "/tmp/ctl"), OMU_R_SUCCESS);
    // The statement runs in a child process, so the abort does not end the test run. The second
    // argument is a pattern sought in what the child writes to stderr.
    EXPECT_DEATH(omu_sockaddr_setport(&un, 1),
                 "fatal error: unknown address family: " + std::to_string(AF_UNIX));
}

TEST_F(Hashed, MappedHashesLikeIPv4) {
    struct in_addr in = na4("192.0.2.1").type.in;
    omu_sockaddr_t v4, mapped, other_port;
    omu_sockaddr_fromin(&v4, &in, 53);
    omu_sockaddr_v6fromin(&mapped, &in, 53);
    omu_sockaddr_fromin(&other_port, &in, 54);
    // The two hash alike although omu_sockaddr_eqaddr calls them different (see Comparisons), so
    // an equal hash does not imply equal addresses. OMU_TRUE leaves the port out of the hash,
    // OMU_FALSE includes it.
    EXPECT_EQ(omu_sockaddr_hash(&v4, OMU_FALSE), omu_sockaddr_hash(&mapped, OMU_FALSE));
    EXPECT_EQ(omu_sockaddr_hash(&v4, OMU_TRUE), omu_sockaddr_hash(&other_port, OMU_TRUE));
    EXPECT_NE(omu_sockaddr_hash(&v4, OMU_FALSE), omu_sockaddr_hash(&other_port, OMU_FALSE));
}

TEST(NetPton, IPv4) {
    // This form is strict: exactly four decimal parts up to 255, with no sign, no leading zero, no
    // empty part and nothing after the last digit. "0" alone is a valid part, "00" is not.
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"0.0.0.0", 1},   {"192.0.2.255", 1}, {"01.2.3.4", 0}, {"1.2.3", 0},
        {"1.2.3.4.5", 0}, {"256.1.1.1", 0},   {"1.2.3.4 ", 0}, {"1..2.3", 0},
        {"", 0},          {"+1.2.3.4", 0},    {"1.2.3.", 0},   {"10.0.0.00", 0},
    };
    for (auto &c : cases) {
        // The nines show whether a rejected text left the destination alone, as the else branch
        // checks.
        unsigned char dst[4] = {9, 9, 9, 9};
        EXPECT_EQ(omu_net_pton(AF_INET, c.text, dst), c.result) << "'" << c.text << "'";
        if (c.result == 1) {
            unsigned char expect[4];
            ASSERT_EQ(inet_pton(AF_INET, c.text, expect), 1);
            EXPECT_EQ(memcmp(dst, expect, 4), 0) << c.text;
        } else {
            EXPECT_EQ(dst[0], 9) << "destination touched for " << c.text;
        }
    }
    unsigned char dst[16];
    // errno is cleared first so that the value checked comes from this call. An unknown family
    // gives -1, apart from the 0 for malformed text.
    errno = 0;
    EXPECT_EQ(omu_net_pton(AF_UNIX, "x", dst), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(NetPton, IPv6) {
    // same_as differs from text where the parser accepts a colon after the eighth group: the
    // expected bytes then come from the text without it. "::" must stand for at least one group,
    // so eight groups plus "::" are refused. A dotted quad counts as two groups: it fits after
    // six, not after seven.
    struct {
        const char *text;
        const char *same_as;  // the equivalent text for the system parser, or null to reject
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8:", "1:2:3:4:5:6:7:8"},
        {"ABCD:ef01::", "abcd:ef01::"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:1.2.3.4"},
        {":1", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7::8", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"::g", nullptr},
        {"::1.2.3", nullptr},
    };
    for (auto &c : cases) {
        unsigned char dst[16];
        memset(dst, 0x55, sizeof(dst));
        int r = omu_net_pton(AF_INET6, c.text, dst);
        if (c.same_as == nullptr) {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_EQ(dst[0], 0x55) << c.text;
        } else {
            EXPECT_EQ(r, 1) << c.text;
            unsigned char expect[16];
            ASSERT_EQ(inet_pton(AF_INET6, c.same_as, expect), 1) << c.same_as;
            EXPECT_EQ(memcmp(dst, expect, 16), 0) << c.text;
        }
    }
}

TEST(NetAton, ClassicForms) {
    struct {
        const char *text;
        const char *address;  // dotted quad, or null to reject
    } cases[] = {
        {"10", "0.0.0.10"},          {"10.1", "10.0.0.1"},
        {"0x0a.1.2.3", "10.1.2.3"},  {"012.1.2.3", "10.1.2.3"},
        {"1.2.3.4 and more", "1.2.3.4"}, {"1.2.65535", "1.2.255.255"},
        {"1.16777215", "1.255.255.255"}, {"0", "0.0.0.0"},
        {"08.1.2.3", nullptr},       {"1.2.3.256", nullptr},
        {"1..2.3", nullptr},         {"1.2.3.4.5", nullptr},
        {"0x", nullptr},             {"", nullptr},
        {"0x.1", nullptr},           {"1.0x.2", nullptr},
        {"1.2.65536", nullptr},      {"256.1", nullptr},
        {"1.2.3.4x", nullptr},
        // Parts beyond 32 bits are refused, not wrapped round.
        {"4294967295", "255.255.255.255"}, {"0xffffffff", "255.255.255.255"},
        {"4294967306", nullptr},     {"1.2.3.4294967297", nullptr},
        {"4294967297.1.1.1", nullptr}, {"0x100000001", nullptr},
        {"040000000001", nullptr},
    };
    for (auto &c : cases) {
        struct in_addr a;
        a.s_addr = 0x55555555;
        int r = omu_net_aton(c.text, &a);
        if (c.address == nullptr) {
            EXPECT_EQ(r, 0) << "'" << c.text << "'";
        } else {
            ASSERT_EQ(r, 1) << "'" << c.text << "'";
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof(text));
            EXPECT_STREQ(text, c.address) << c.text;
        }
    }
    // A null destination is allowed: the text is then just checked.
    EXPECT_EQ(omu_net_aton("1.2.3.4", nullptr), 1);
}

TEST(Netscope, NamesAndNumbers) {
    struct in6_addr global, linklocal;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &global), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &linklocal), 1);
    uint32_t zone = 0;
    // The number ends at the first character that is no digit and the rest is ignored, so "5abc"
    // is zone 5.
    EXPECT_EQ(omu_netscope_pton(AF_INET6, "5abc", &global, &zone), OMU_R_SUCCESS);
    EXPECT_EQ(zone, 5u);
    // This is 2^32, one more than a zone can hold; the next call takes the largest value that
    // fits.
    EXPECT_EQ(omu_netscope_pton(AF_INET6, "4294967296", &global, &zone), OMU_R_FAILURE);
    EXPECT_EQ(omu_netscope_pton(AF_INET6, "4294967295", &global, &zone), OMU_R_SUCCESS);
    EXPECT_EQ(zone, 4294967295u);
    // "1" is a valid number, but IPv4 addresses have no zones, so the family alone makes this
    // fail.
    EXPECT_EQ(omu_netscope_pton(AF_INET, "1", &global, &zone), OMU_R_FAILURE);
    // if_nametoindex gives 0 where no interface is called "lo", and the name checks are then
    // skipped.
    unsigned int lo = if_nametoindex("lo");
    if (lo != 0) {
        EXPECT_EQ(omu_netscope_pton(AF_INET6, "lo", &linklocal, &zone), OMU_R_SUCCESS);
        EXPECT_EQ(zone, lo);
        // The same name fails with a global address: interface names count for the link-local one,
        // and "lo" is no number either.
        EXPECT_EQ(omu_netscope_pton(AF_INET6, "lo", &global, &zone), OMU_R_FAILURE);
    }
}

// White space or a '+' with no digit after it is no zone number, though the
// number conversion stops past the start of such a text.
TEST(Netscope, SignOrSpaceWithoutDigitsIsNoNumber) {
    struct in6_addr global;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &global), 1);
    for (const char *text : {" x", "+", "+x", " ", "\t+"}) {
        // 77 must survive the call: a failure leaves the caller's zone as it was.
        uint32_t zone = 77;
        EXPECT_EQ(omu_netscope_pton(AF_INET6, text, &global, &zone), OMU_R_FAILURE) << text;
        EXPECT_EQ(zone, 77u) << text;
    }
    uint32_t zone = 0;
    // With a digit after them, the space and the sign are accepted and the trailing x is ignored,
    // leaving 7.
    EXPECT_EQ(omu_netscope_pton(AF_INET6, " +7x", &global, &zone), OMU_R_SUCCESS);
    EXPECT_EQ(zone, 7u);
}

}  // namespace
