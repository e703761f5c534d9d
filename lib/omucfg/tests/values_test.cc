// The value types: what each accepts and how it prints, the round trip of
// every printed form (print -> parse -> print is identical and the trees
// are equal), hostile strings, and the accessors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>

#include <string>

#include "engine_grammar.h"
#include "engine_testutil.h"

namespace {

using enginetest::Parse;
using enginetest::t_top;

// Checks the value types from outside by parsing small texts with the test grammar t_top. The
// table holds pairs of input and canonical text: each input is parsed and printed, the print is
// compared with the table, then parsed again and compared as text and as a tree. The tests below
// the table look inside the trees instead, taking a clause's list, then its first element, then an
// accessor. They pin down which type and representation each parser leaves in the object, since
// printing and the accessors depend on that. The last two cover an optional field that is absent
// and an input that has to fail.
struct RoundTrip {
    const char *input;
    const char *printed;  // the canonical text
};

// The expected text follows the clause order of the grammar, not of the input: "word abc; name
// abc;" prints name first. Values are normalised too, so 0x10 becomes 16, 010 is read as octal 8,
// and a port of 0 disappears from a sockaddr.
const RoundTrip round_trips[] = {
    {"number 0x10; number 010; number 4294967295;\n",
     "number 16;\nnumber 8;\nnumber 4294967295;\n"},
    {"size 1k; size 2M; size 1g; size 16; size 17179869183g;\n",
     "size 1024;\nsize 2097152;\nsize 1073741824;\nsize 16;\nsize 18446744072635809792;\n"},
    {"size Unlimited; size default;\n", "size Unlimited;\nsize default;\n"},
    {"flag YES; flag True; flag 1; flag no; flag FALSE; flag 0;\n",
     "flag yes;\nflag yes;\nflag yes;\nflag no;\nflag no;\nflag no;\n"},
    {"word abc; name abc; name \"a b\"; quoted \"q\";\n",
     "name \"abc\";\nname \"a b\";\nword abc;\nquoted \"q\";\n"},
    // Hostile strings: quotes, backslashes, newlines, ';', '{', '//' and '#'.
    {"name \"a\\\"b\\\\c;{//#\nx\";\n", "name \"a\\\"b\\\\c;{//#\nx\";\n"},
    {"name \"ends with a backslash\\\\\"; name \"\\\\\\\"\";\n",
     "name \"ends with a backslash\\\\\";\nname \"\\\\\\\"\";\n"},
    {"name \"/* not a comment */\";\n", "name \"/* not a comment */\";\n"},
    {"addr 1.2.3.4; addr ::1; addr fe80::1%2; addr4 10.0.0.1; addr6 2001:db8::1;\n",
     "addr 1.2.3.4;\naddr ::1;\naddr fe80::1%2;\naddr4 10.0.0.1;\naddr6 2001:db8::1;\n"},
    {"prefix 10/8; prefix 10.1.2.3/8; prefix 172.16; prefix ::1; prefix 2001:db8::/32;\n",
     "prefix 10.0.0.0/8;\nprefix 10.1.2.3/8;\nprefix 172.16.0.0/32;\nprefix ::1/128;\n"
     "prefix 2001:db8::/32;\n"},
    {"sockaddr 1.2.3.4 port 53; sockaddr ::1; sockaddr 1.2.3.4 PORT 0;\n",
     "sockaddr 1.2.3.4 port 53;\nsockaddr ::1;\nsockaddr 1.2.3.4;\n"},
    {"sockaddr4wild * port *; sockaddr4wild 1.2.3.4 port 65535;\n",
     "sockaddr4wild 0.0.0.0;\nsockaddr4wild 1.2.3.4 port 65535;\n"},
    {"qs4 address * port *; qs4 1.2.3.4 port 53; qs4 port 53; qs4 address 1.2.3.4;\n",
     "qs4 address 0.0.0.0 port 0;\nqs4 1.2.3.4 port 53;\nqs4 address 0.0.0.0 port 53;\n"
     "qs4 address 1.2.3.4 port 0;\n"},
    {"qs6 address ::1; qs6 port *;\n", "qs6 address ::1 port 0;\nqs6 address :: port 0;\n"},
    {"ports 53; ports range 1000 1000; ports RANGE 1024 65535;\n",
     "ports 53;\nports range 1000 1000;\nports range 1024 65535;\n"},
    {"aml { 10/8; !1.2.3.4; key k; \"1.2.3.4\"; { any; }; !!none; ::1; };\n",
     "aml {\n\t10.0.0.0/8;\n\t!1.2.3.4/32;\n\tkey \"k\";\n\t\"1.2.3.4\";\n\t{\n\t\t\"any\";\n\t};\n"
     "\t!!\"none\";\n\t::1/128;\n};\n"},
    {"server 1.2.3.4 port 5353; server ns.example port 53; server \"ns.example\";\n",
     "server 1.2.3.4 port 5353;\nserver \"ns.example\" port 53;\nserver \"ns.example\";\n"},
    {"master 1.2.3.4; master mylist; master ::1 port 54;\n",
     "master 1.2.3.4;\nmaster \"mylist\";\nmaster ::1 port 54;\n"},
    {"porty port 53; porty Port 65535; porty;\n", "porty port 53;\nporty port 65535;\nporty ;\n"},
    {"keyref key k; keyref KEY \"k 2\";\n", "keyref key \"k\";\nkeyref key \"k 2\";\n"},
    {"none-or none; none-or \"x\"; server-id hostname; server-id NONE; server-id \"id\";\n",
     "none-or none;\nnone-or \"x\";\nserver-id hostname;\nserver-id none;\nserver-id \"id\";\n"},
    {"options { directory \"/etc\"; listen-on { 127.0.0.1; }; listen-on { ::1; }; };\n",
     "options {\n\tdirectory \"/etc\";\n\tlisten-on {\n\t\t127.0.0.1/32;\n\t};\n"
     "\tlisten-on {\n\t\t::1/128;\n\t};\n};\n"},
    {"key \"k\" { secret \"c2VjcmV0\"; algorithm hmac-sha256; };\n",
     "key \"k\" {\n\talgorithm \"hmac-sha256\";\n\tsecret \"c2VjcmV0\";\n};\n"},
    {"", ""},
};

// SCOPED_TRACE names the failing input, because every row runs through the same assertions.
TEST(CfgValues, PrintAndRoundTrip) {
    for (const RoundTrip &c : round_trips) {
        SCOPED_TRACE(c.input);
        Parse first;
        ASSERT_EQ(first.buffer(c.input, &t_top), OMU_R_SUCCESS) << first.log();
        std::string printed = enginetest::print(first.tree);
        EXPECT_EQ(printed, c.printed);

        // The second parser is separate so that the first tree is still alive when the two are
        // compared.
        Parse second;
        ASSERT_EQ(second.buffer(printed, &t_top), OMU_R_SUCCESS) << second.log();
        EXPECT_EQ(enginetest::print(second.tree), printed);
        std::string why;
        // Equal text alone could hide two different trees that print the same, so the trees are
        // compared as well; why receives the difference for the failure message.
        EXPECT_TRUE(enginetest::equal(first.tree, second.tree, &why)) << why;
    }
}

// The first value of a multi-valued clause of the top grammar.
const cfg_obj_t *first_value(const Parse &p, const char *clause) {
    // A clause that may be repeated is stored as a list even when it is written once, hence the
    // step through the list to reach a value.
    const cfg_obj_t *list = Parse::get(p.tree, clause);
    // A clause missing from the input gives null here, and the accessors then fail on their
    // REQUIRE.
    if (list == nullptr) return nullptr;
    return cfg_listelt_value(cfg_list_first(list));
}

// After C++ unescaping the first input is a\"b\\c\d between quotes. The escaped quote and the
// doubled backslash each lose one backslash, while \d keeps its own.
TEST(CfgValues, StringsKeepTheirValue) {
    Parse p;
    ASSERT_EQ(p.buffer("name \"a\\\"b\\\\c\\d\"; name \"x\\\\\";\n", &t_top), OMU_R_SUCCESS);
    const cfg_obj_t *list = Parse::get(p.tree, "name");
    ASSERT_EQ(cfg_list_length(list, omu_boolean_false), 2u);
    const cfg_listelt_t *e = cfg_list_first(list);
    EXPECT_STREQ(cfg_obj_asstring(cfg_listelt_value(e)), "a\"b\\c\\d");
    EXPECT_STREQ(cfg_obj_asstring(cfg_listelt_value(cfg_list_next(e))), "x\\");
    // A lone backslash before another character stays; printing doubles it.
    EXPECT_EQ(enginetest::print(p.tree), "name \"a\\\"b\\\\c\\\\d\";\nname \"x\\\\\";\n");
}

// One text feeds all the checks, so a parse failure stops the test at once with the parser's log.
TEST(CfgValues, Accessors) {
    Parse p;
    ASSERT_EQ(p.buffer("size 10k; size unlimited; flag yes; server-id hostname; "
                       "prefix 10.1.2.3/8; addr fe80::1%2; qs4 port 53; sockaddr 1.2.3.4 port 99; "
                       "porty port 42; keyref key k; none-or none; number 7; word W;\n",
                       &t_top),
              OMU_R_SUCCESS)
        << p.log();
    const cfg_obj_t *size = first_value(p, "size");
    ASSERT_TRUE(cfg_obj_isuint64(size));
    // 10k is 10 * 1024 = 10240.
    EXPECT_EQ(cfg_obj_asuint64(size), 10240u);
    EXPECT_TRUE(cfg_obj_istype(size, &cfg_type_uint64));
    // The second size is a word, so within one clause the elements can differ in type: the first
    // is a 64-bit integer, this one a string.
    const cfg_obj_t *unlimited =
        cfg_listelt_value(cfg_list_next(cfg_list_first(Parse::get(p.tree, "size"))));
    EXPECT_TRUE(cfg_obj_isstring(unlimited));
    EXPECT_STREQ(cfg_obj_asstring(unlimited), "unlimited");
    EXPECT_TRUE(cfg_obj_asboolean(first_value(p, "flag")));

    const cfg_obj_t *hostname = first_value(p, "server-id");
    // The keyword hostname is held as a boolean with its own type, which tells it apart from a
    // quoted id and from none.
    EXPECT_TRUE(cfg_obj_isboolean(hostname));
    EXPECT_TRUE(cfg_obj_asboolean(hostname));
    EXPECT_TRUE(cfg_obj_istype(hostname, &cfg_type_hostname));

    omu_netaddr_t na;
    unsigned int len = 0;
    const cfg_obj_t *prefix = first_value(p, "prefix");
    ASSERT_TRUE(cfg_obj_isnetprefix(prefix));
    cfg_obj_asnetprefix(prefix, &na, &len);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(na.family, static_cast<unsigned int>(AF_INET));
    EXPECT_EQ(ntohl(na.type.in.s_addr), 0x0a010203u);  // the bits stay as written

    const cfg_obj_t *addr = first_value(p, "addr");
    ASSERT_TRUE(cfg_obj_issockaddr(addr));
    // A plain address is stored as a socket address, so the zone has to be read back through a
    // netaddr.
    omu_netaddr_fromsockaddr(&na, cfg_obj_assockaddr(addr));
    EXPECT_EQ(omu_netaddr_getzone(&na), 2u);

    const cfg_obj_t *qs = first_value(p, "qs4");
    // The "port 53" form gives the common querysource type, not querysource4.
    EXPECT_TRUE(cfg_obj_istype(qs, &cfg_type_querysource));
    EXPECT_EQ(omu_sockaddr_getport(cfg_obj_assockaddr(qs)), 53);
    EXPECT_EQ(omu_sockaddr_getport(cfg_obj_assockaddr(first_value(p, "sockaddr"))), 99);

    const cfg_obj_t *porty = first_value(p, "porty");
    // The object carries the type of the keyword clause, not that of the bare port, yet still
    // reads as a 32-bit integer.
    EXPECT_TRUE(cfg_obj_istype(porty, &cfg_type_optional_port));
    EXPECT_EQ(cfg_obj_asuint32(porty), 42u);

    const cfg_obj_t *keyref = first_value(p, "keyref");
    EXPECT_TRUE(cfg_obj_istype(keyref, &cfg_type_keyref));
    EXPECT_STREQ(cfg_obj_asstring(keyref), "k");

    EXPECT_TRUE(cfg_obj_isvoid(first_value(p, "none-or")));
    EXPECT_EQ(cfg_obj_asuint32(first_value(p, "number")), 7u);
    EXPECT_TRUE(cfg_obj_istype(first_value(p, "word"), &cfg_type_ustring));
    EXPECT_EQ(cfg_obj_line(first_value(p, "word")), 1u);
    // Text that comes from a buffer has no file name, and "none" is reported in its place.
    EXPECT_STREQ(cfg_obj_file(first_value(p, "word")), "none");
}

// The parser has to look at ';' to learn that no port follows the name. If it consumed that token,
// the clause would not end properly and the number after it would be lost.
TEST(CfgValues, OptionalFieldsLeaveTheNextTokenUnread) {
    Parse p;
    ASSERT_EQ(p.buffer("server ns.example; number 5;\n", &t_top), OMU_R_SUCCESS) << p.log();
    const cfg_obj_t *server = first_value(p, "server");
    ASSERT_TRUE(cfg_obj_istuple(server));
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(server, "name")), "ns.example");
    // An absent optional field is a void object, not a null pointer.
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(server, "port")));
    EXPECT_EQ(cfg_obj_asuint32(first_value(p, "number")), 5u);
}

TEST(CfgValues, ZoneThatIsNotANumberFails) {
    Parse p;
    // The address part is valid here, so the failure comes from the zone name alone.
    EXPECT_NE(p.buffer("addr fe80::1%nosuchinterface0;\n", &t_top), OMU_R_SUCCESS);
    // A failed parse leaves no partial tree behind.
    EXPECT_EQ(p.tree, nullptr);
}

}  // namespace
