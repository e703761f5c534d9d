// Address text conversion: the permissive IPv4 reader's accept and refuse
// table (overflowing parts refused), the strict readers, and the writers'
// choice of the zero run and of the embedded dotted quad.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <skiff/net.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The longest dotted quad is 15 characters, which with the terminator fills buf. The return copies
// it into a string.
std::string v4text(const unsigned char *a) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// The last part fills whatever bytes are left: "127.1" puts 1 in three bytes, and 1.16777215 is 1
// followed by 2^24 - 1, or 255.255.255. 0x marks hexadecimal and a leading 0 octal, so 010 reads
// as 8. Reading ends at whitespace, and what follows is ignored.
TEST(SkiffNet, AtonAccepts) {
    struct {
        const char *text, *want;
    } cases[] = {
        {"127.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"010.0.0.1", "8.0.0.1"},
        {"10.1.2", "10.1.0.2"},
        {"4294967295", "255.255.255.255"},
        {"0xffffffff", "255.255.255.255"},
        {"037777777777", "255.255.255.255"},
        {"1.2.3.4 and more words", "1.2.3.4"},
        {"1.2.3.4\tx", "1.2.3.4"},
        {"1.2.3.4\n", "1.2.3.4"},
        {"0", "0.0.0.0"},
        {"1.16777215", "1.255.255.255"},
        {"1.2.65535", "1.2.255.255"},
        {"0x00000000000001", "0.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct in_addr a;
        memset(&a, 0xa5, sizeof(a));
        ASSERT_EQ(skiff_net_aton(c.text, &a), 1);
        // in_addr is in network order, so its bytes in memory are already in printing order.
        EXPECT_EQ(v4text(reinterpret_cast<unsigned char *>(&a)), c.want);
        // With a null result pointer the call only judges the text.
        EXPECT_EQ(skiff_net_aton(c.text, nullptr), 1);
    }
}

// Several values are one past those accepted above: 65536 does not fit two bytes, 16777216 three,
// 4294967296 four. 08 and 09 are refused because 8 and 9 are no octal digits, and 0x needs at
// least one digit after it.
TEST(SkiffNet, AtonRefuses) {
    const char *cases[] = {
        "08.1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "1.2.3.256",
        "1.2.65536",
        "1..2",
        ".1.2.3",
        "0x",
        "",
        "1.",
        "1.2.3.4.",
        "a.b.c.d",
        "1.2.3.4x",
        "1.16777216",
        "0x.1",
        "1.2.3.09",
        "-1",
        "1.2.3.4\xc2\xa0",
        // Parts past 32 bits used to wrap; 4294967296 read as 0.0.0.0.
        "4294967296",
        "0x100000000",
        "040000000000",
        "1.99999999999",
        "99999999999999999999",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        struct in_addr a;
        memset(&a, 0xa5, sizeof(a));
        EXPECT_EQ(skiff_net_aton(text, &a), 0);
        // All four bytes are the fill value, so the comparison holds in either byte order and
        // shows that a refused text writes nothing.
        EXPECT_EQ(a.s_addr, 0xa5a5a5a5u);
    }
}

// Here a leading zero is not octal: 010 is 10, where the permissive reader gives 8. Four parts are
// required, and not even trailing whitespace is taken.
TEST(SkiffNet, StrictIPv4) {
    unsigned char a[4];
    ASSERT_EQ(skiff_net_pton(AF_INET, "010.001.002.003", a), 1);
    EXPECT_EQ(v4text(a), "10.1.2.3");
    ASSERT_EQ(skiff_net_pton(AF_INET, "255.255.255.255", a), 1);
    EXPECT_EQ(v4text(a), "255.255.255.255");
    for (const char *text : {"1.2.3", "1.2.3.4.5", "1.2.3.4 ", "1.2.3.256", "127.1", "0x1.2.3.4",
                             "", "1..2.3", "1.2.3.", "+1.2.3.4", "1.2.3.4\n"}) {
        SCOPED_TRACE(text);
        memset(a, 0xa5, sizeof(a));
        EXPECT_EQ(skiff_net_pton(AF_INET, text, a), 0);
        EXPECT_EQ(a[0], 0xa5);
    }
}

// A double colon may appear once and must stand for at least one word, so 1:2:3:4::5:6:7:8, with
// eight words already, is refused. A dotted quad takes the place of the last two words: six words
// before it fit, seven do not.
TEST(SkiffNet, IPv6Reader) {
    struct {
        const char *text;
        int ok;
        // Bytes not listed are zero, so {0, 1} stands for 1::.
        unsigned char bytes[16];
    } cases[] = {
        {"::", 1, {}},
        {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", 1, {0, 1}},
        {"::ffff:192.0.2.1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:7:8:", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"ABCD:ef01::", 1, {0xab, 0xcd, 0xef, 0x01}},
        {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {":1::2", 0, {}},
        {"1:::2", 0, {}},
        {"1::2::3", 0, {}},
        {"12345::", 0, {}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
        {"1:2:3:4:5:6:7", 0, {}},
        {"1:2:3:4::5:6:7:8", 0, {}},
        {"::1.2.3", 0, {}},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, {}},
        {"::g", 0, {}},
        {"", 0, {}},
        {":", 0, {}},
        {"1:2:3:4:5:6:7:8::", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        memset(out, 0xa5, sizeof(out));
        ASSERT_EQ(skiff_net_pton(AF_INET6, c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.bytes, 16), 0);
        } else {
            EXPECT_EQ(out[0], 0xa5);
        }
    }
    errno = 0;
    unsigned char out[16];
    // An unknown family is -1 with errno set, apart from the 0 for bad text.
    EXPECT_EQ(skiff_net_pton(AF_UNIX, "::", out), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// The longest run of zero words becomes ::, the first one on a tie (1,0,0,2,0,0,3,4 gives
// 1::2:0:0:3:4), and a single zero word stays 0. The last two words print as a dotted quad when a
// run of six zero words comes before them, or five and then 0xffff; ::1, whose run is seven long,
// stays hexadecimal.
TEST(SkiffNet, IPv6Writer) {
    struct {
        uint16_t words[8];
        const char *want;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::192.0.2.1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
        {{0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x0201}, "::fffe:c000:201"},
        {{0xabcd, 0xef, 0, 0, 0, 0, 0xffff, 0}, "abcd:ef::ffff:0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        unsigned char bytes[16];
        for (int i = 0; i < 8; i++) {
            bytes[2 * i] = static_cast<unsigned char>(c.words[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(c.words[i]);
        }
        char buf[46];
        ASSERT_NE(skiff_net_ntop(AF_INET6, bytes, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(buf, c.want);
    }
    // The longest text fits a 46-byte area exactly.
    unsigned char full[16];
    memset(full, 0xff, sizeof(full));
    char buf[46];
    ASSERT_NE(skiff_net_ntop(AF_INET6, full, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(SkiffNet, WritersReportNoSpace) {
    const unsigned char all[4] = {255, 255, 255, 255};
    char buf[16];
    memset(buf, 'z', sizeof(buf));
    errno = 0;
    // The text needs 15 characters and a terminator. A size of 15 is refused with buf[0]
    // untouched, and 16 just fits; ::1 in the same way needs 4, not 3.
    EXPECT_EQ(skiff_net_ntop(AF_INET, all, buf, 15), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(skiff_net_ntop(AF_INET, all, buf, 16), buf);
    EXPECT_STREQ(buf, "255.255.255.255");

    unsigned char one[16] = {};
    one[15] = 1;
    errno = 0;
    EXPECT_EQ(skiff_net_ntop(AF_INET6, one, buf, 3), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(skiff_net_ntop(AF_INET6, one, buf, 4), buf);
    EXPECT_STREQ(buf, "::1");
    errno = 0;
    EXPECT_EQ(skiff_net_ntop(12345, one, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
