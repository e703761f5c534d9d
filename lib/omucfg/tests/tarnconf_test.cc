// The grammars of the daemon's file, the control client's file, the key
// files and the trust-anchor file: realistic configurations read back
// through the accessors, the forms of single clauses, and the reports of
// bad input that the grammars (rather than the engine) decide.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>

#include <string>
#include <vector>

#include "tarnconf_testutil.h"

namespace {

using cfgtest::Parse;

// Looks up a clause that must be present. The EXPECT records a failure naming the clause but does
// not stop the test, and the null still goes back to the caller. Where absence is the expected
// result, tests call Parse::get directly, as EmptyAndFull does.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = Parse::get(map, name);
    EXPECT_NE(obj, nullptr) << "no clause " << name;
    return obj;
}

// Copies the text into a std::string so that EXPECT_EQ against a literal compares characters, not
// pointers. It serves names, keywords and quoted strings alike.
std::string str(const cfg_obj_t *obj) {
    return cfg_obj_asstring(obj);
}

// Returns element n, counted from 0: for n = 2 the loop follows two links, for n = 0 none. A list
// that is too short, or empty, ends the walk at null, records a failure and returns null.
const cfg_obj_t *nth(const cfg_obj_t *list, int n) {
    const cfg_listelt_t *e = cfg_list_first(list);
    while (n-- > 0 && e != nullptr) e = cfg_list_next(e);
    EXPECT_NE(e, nullptr);
    return e == nullptr ? nullptr : cfg_listelt_value(e);
}

// Formats the address part alone. An element written as 2001:db8::1 port 5300 gives "2001:db8::1",
// so its port has to be checked separately through port().
std::string addr(const cfg_obj_t *sockaddr) {
    char buf[128];
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, cfg_obj_assockaddr(sockaddr));
    omu_netaddr_format(&na, buf, sizeof(buf));
    return buf;
}

// Gives the port as an ordinary number, so it compares directly with the one written in the
// configuration, such as 5300.
unsigned int port(const cfg_obj_t *sockaddr) {
    return omu_sockaddr_getport(cfg_obj_assockaddr(sockaddr));
}

// The test below reaches many elements by position, so inserting or reordering entries here shifts
// its nth() indexes. The top-level zone stands before options on purpose for the print check at
// the end of that test: the printer has to move it behind them.
const char kDaemonConf[] = R"(// A primary with a view, a stub and a secondary.
zone "top.example" { type hint; file "root.hints"; };
options {
    directory "/var/tarn";
    pid-file none;
    listen-on port 5353 { 127.0.0.1; };
    listen-on-v6 { ::1; };
    allow-query { any; };
    recursion no;
    forwarders port 53 { 192.0.2.1; 2001:db8::1 port 5300; };
    version "not telling";
    check-names master warn;
    check-names response ignore;
    max-cache-size 32M;
    sig-validity-interval 30;
    query-source address * port 5300;
    server-id hostname;
};
acl "internal" { 10/8; !10.1.0.0/16; key "tsig.example"; };
masters "primaries" port 5300 { 192.0.2.10 key "xfer"; 2001:db8::10 port 53; "other"; };
key "xfer" { algorithm hmac-sha256; secret "c2VjcmV0"; };
logging {
    channel "main" { file "log/main.log" versions 3 size 10m; severity debug; print-time yes; };
    channel quiet { null; };
    channel sys { syslog local0; severity DEBUG 4; };
    category default { main; quiet; };
};
controls {
    inet 127.0.0.1 port 953 allow { localhost; } keys { "ctl-key"; };
    unix "/run/tarn.sock" perm 0600 owner 0 group 0;
};
statistics-channels { inet * port 8053; };
server 192.0.2.77 { bogus no; keys { xfer }; edns-udp-size 1232; };
view "inside" IN {
    match-clients { internal; };
    zone "example.com" {
        type master;
        file "example.com.db";
        allow-transfer { key xfer; };
        also-notify { 192.0.2.20; };
        update-policy { grant "upd" zonesub TXT; grant * self * A AAAA; };
    };
    zone "sub.example.com" IN { type slave; masters { primaries; }; notify explicit; };
    zone "stub.example" { type stub; masters port 53 { 192.0.2.30; }; check-names ignore; };
};
skiff { listen-on { 127.0.0.1 port 921; }; view "inside" IN; search { "example.com"; }; ndots 2; };
trusted-keys { "." 257 3 8 "AwEAAa"; };
managed-keys { "." initial-key 257 3 8 "AwEAAb"; };
)";

TEST(DaemonGrammar, RealisticConfiguration) {
    Parse p;
    // ASSERT leaves the test at once on a failed parse, so the lookups below do not run on a
    // missing tree. The destructor of p still releases the parser and its memory.
    ASSERT_EQ(p.buffer(kDaemonConf, &cfg_type_tarnsrvconf), OMU_R_SUCCESS) << p.log();
    // Success alone is not enough here, since a parse can succeed and still log warnings, as the
    // obsolete options in kBad do. An empty log shows that no clause of this text draws a report.
    EXPECT_EQ(p.log(), "");
    const cfg_obj_t *top = p.tree;

    const cfg_obj_t *options = get(top, "options");
    EXPECT_EQ(str(get(options, "directory")), "/var/tarn");
    // Writing none gives a clause that is present with a void value. That differs from a clause
    // left out, for which get() would record a failure.
    EXPECT_TRUE(cfg_obj_isvoid(get(options, "pid-file")));
    const cfg_obj_t *listen = get(options, "listen-on");
    // listen-on may be given more than once, so its value is a list with one element per
    // statement. The port belongs to the element, not to the clause.
    ASSERT_EQ(cfg_list_length(listen, false), 1u);
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(nth(listen, 0), "port")), 5353u);
    // An optional port that was not written is a void object rather than the number 0, so test for
    // void before reading it as an integer.
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(nth(get(options, "listen-on-v6"), 0), "port")));
    EXPECT_FALSE(cfg_obj_asboolean(get(options, "recursion")));
    const cfg_obj_t *fwd = get(options, "forwarders");
    // Unlike listen-on, forwarders yields its tuple directly, with no list around it. The port
    // before the braces stays in the tuple's own field; it is not merged into the addresses.
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(fwd, "port")), 53u);
    const cfg_obj_t *fwdaddrs = cfg_tuple_get(fwd, "addresses");
    EXPECT_EQ(addr(nth(fwdaddrs, 1)), "2001:db8::1");
    // The second forwarder keeps its own port, 5300, inside its socket address, independent of the
    // 53 given for the whole list.
    EXPECT_EQ(port(nth(fwdaddrs, 1)), 5300u);
    EXPECT_EQ(cfg_list_length(get(options, "check-names"), false), 2u);
    // Both check-names statements gather in one list in the order written: master is element 0 and
    // response is element 1, whose mode is ignore.
    EXPECT_EQ(str(cfg_tuple_get(nth(get(options, "check-names"), 1), "mode")), "ignore");
    // The suffix M multiplies by 2 to the power 20, so 32M reads back as 32 << 20 = 33554432.
    // Sizes are read with the 64-bit accessor.
    EXPECT_EQ(cfg_obj_asuint64(get(options, "max-cache-size")), 32u << 20);
    // The statement gives a single number, 30. The optional second one, re-sign, is therefore
    // void.
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(get(options, "sig-validity-interval"), "re-sign")));
    // The bare word hostname is stored as a boolean object, not as the string "hostname". The type
    // is what tells this form apart.
    EXPECT_TRUE(cfg_obj_isboolean(get(options, "server-id")));

    const cfg_obj_t *acl = nth(get(top, "acl"), 0);
    EXPECT_EQ(str(cfg_tuple_get(acl, "name")), "internal");
    const cfg_obj_t *aclkey = nth(cfg_tuple_get(acl, "value"), 2);
    // A key in a match list has its own type, although it reads back as a plain string. Code that
    // walks such a list must check the type to tell a key from the name of another list.
    EXPECT_TRUE(cfg_obj_istype(aclkey, &cfg_type_keyref));
    EXPECT_EQ(str(aclkey), "tsig.example");

    const cfg_obj_t *masters = nth(get(top, "masters"), 0);
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(masters, "port")), 5300u);
    const cfg_obj_t *m0 = nth(cfg_tuple_get(masters, "addresses"), 0);
    // The field masterselement holds either a socket address, as here, or the name of another
    // masters list, as in element 2 below. Callers must find out which before choosing an
    // accessor.
    EXPECT_EQ(addr(cfg_tuple_get(m0, "masterselement")), "192.0.2.10");
    EXPECT_EQ(str(cfg_tuple_get(m0, "key")), "xfer");
    const cfg_obj_t *m2 = nth(cfg_tuple_get(masters, "addresses"), 2);
    EXPECT_EQ(str(cfg_tuple_get(m2, "masterselement")), "other");
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(m2, "key")));

    const cfg_obj_t *key = nth(get(top, "key"), 0);
    // A key statement is a map that carries its name, read with cfg_map_getname. The acl, masters
    // and view statements are tuples instead, with the name in a field called "name".
    EXPECT_EQ(str(cfg_map_getname(key)), "xfer");
    EXPECT_EQ(str(get(key, "algorithm")), "hmac-sha256");
    EXPECT_EQ(str(get(key, "secret")), "c2VjcmV0");

    const cfg_obj_t *logging = get(top, "logging");
    const cfg_obj_t *mainch = nth(get(logging, "channel"), 0);
    EXPECT_EQ(str(cfg_map_getname(mainch)), "main");
    const cfg_obj_t *file = get(mainch, "file");
    EXPECT_EQ(str(cfg_tuple_get(file, "file")), "log/main.log");
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(file, "versions")), 3u);
    // The size 10m is 10 << 20 = 10485760 bytes.
    EXPECT_EQ(cfg_obj_asuint64(cfg_tuple_get(file, "size")), 10u << 20);
    const cfg_obj_t *sev = get(mainch, "severity");
    // The severity debug gives an object of the debug-level type holding a number, and leaving the
    // number out means level 1. The channel sys below writes DEBUG 4 in capitals and gets level 4.
    EXPECT_TRUE(cfg_obj_istype(sev, &cfg_type_debuglevel));
    EXPECT_EQ(cfg_obj_asuint32(sev), 1u);
    // Destinations such as null carry no value, so their presence is the information: get() checks
    // that the clause exists, and the value itself is void.
    EXPECT_TRUE(cfg_obj_isvoid(get(nth(get(logging, "channel"), 1), "null")));
    const cfg_obj_t *sys = nth(get(logging, "channel"), 2);
    EXPECT_EQ(str(get(sys, "syslog")), "local0");
    EXPECT_EQ(cfg_obj_asuint32(get(sys, "severity")), 4u);
    const cfg_obj_t *cat = nth(get(logging, "category"), 0);
    EXPECT_EQ(str(cfg_tuple_get(cat, "name")), "default");
    // Destinations keep the order in which they were written, so main is element 0 and quiet
    // element 1.
    EXPECT_EQ(str(nth(cfg_tuple_get(cat, "destinations"), 1)), "quiet");

    const cfg_obj_t *controls = nth(get(top, "controls"), 0);
    // The inet and unix controls are kept in separate lists under their own clause names. Each is
    // element 0 of its list, although unix comes second in the text.
    const cfg_obj_t *inet = nth(get(controls, "inet"), 0);
    EXPECT_EQ(port(cfg_tuple_get(inet, "address")), 953u);
    EXPECT_EQ(str(nth(cfg_tuple_get(inet, "keys"), 0)), "ctl-key");
    const cfg_obj_t *unixctl = nth(get(controls, "unix"), 0);
    EXPECT_EQ(str(cfg_tuple_get(unixctl, "path")), "/run/tarn.sock");
    // The leading 0 makes the number octal, as it does in C, so 0600 reads back as 384 decimal.
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(unixctl, "perm")), 0600u);
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(unixctl, "keys")));
    const cfg_obj_t *stats = nth(get(nth(get(top, "statistics-channels"), 0), "inet"), 0);
    EXPECT_EQ(port(cfg_tuple_get(stats, "address")), 8053u);
    // A statistics channel may leave out allow, which then reads as void. For a control channel
    // allow is required; the row inet_control_without_allow covers that.
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(stats, "allow")));

    const cfg_obj_t *server = nth(get(top, "server"), 0);
    omu_netaddr_t na;
    unsigned int plen = 0;
    cfg_obj_asnetprefix(cfg_map_getname(server), &na, &plen);
    EXPECT_EQ(plen, 32u);
    // The braces around the key are optional and leave no trace: keys { xfer } gives one string,
    // not a list with one element.
    EXPECT_EQ(str(get(server, "keys")), "xfer");
    EXPECT_EQ(cfg_obj_asuint32(get(server, "edns-udp-size")), 1232u);

    const cfg_obj_t *view = nth(get(top, "view"), 0);
    EXPECT_EQ(str(cfg_tuple_get(view, "name")), "inside");
    EXPECT_EQ(str(cfg_tuple_get(view, "class")), "IN");
    // The clauses of a view, its zones included, sit in the map under the field "options"; the
    // tuple around it holds the name and class. Zones are built the same way.
    const cfg_obj_t *vopts = cfg_tuple_get(view, "options");
    const cfg_obj_t *zones = get(vopts, "zone");
    ASSERT_EQ(cfg_list_length(zones, false), 3u);
    const cfg_obj_t *z0 = cfg_tuple_get(nth(zones, 0), "options");
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(nth(zones, 0), "class")));
    EXPECT_EQ(str(get(z0, "type")), "master");
    const cfg_obj_t *policy = get(z0, "update-policy");
    // update-policy is either a list of rules or the single word local, so the list form is
    // confirmed before nth() walks it.
    ASSERT_TRUE(cfg_obj_islist(policy));
    const cfg_obj_t *g0 = nth(policy, 0);
    EXPECT_EQ(str(cfg_tuple_get(g0, "mode")), "grant");
    EXPECT_EQ(str(cfg_tuple_get(g0, "identity")), "upd");
    EXPECT_EQ(str(cfg_tuple_get(g0, "matchtype")), "zonesub");
    // The rule type zonesub takes no name. In grant "upd" zonesub TXT the word after it is
    // therefore a record type: name is void and TXT is element 0 of types.
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(g0, "name")));
    EXPECT_EQ(str(nth(cfg_tuple_get(g0, "types"), 0)), "TXT");
    const cfg_obj_t *g1 = nth(policy, 1);
    // The rule type self does take a name. In grant * self * A AAAA the second star is that name,
    // which leaves two types.
    EXPECT_EQ(str(cfg_tuple_get(g1, "name")), "*");
    EXPECT_EQ(cfg_list_length(cfg_tuple_get(g1, "types"), false), 2u);
    const cfg_obj_t *z1 = cfg_tuple_get(nth(zones, 1), "options");
    EXPECT_EQ(str(get(z1, "notify")), "explicit");
    const cfg_obj_t *z1m = get(z1, "masters");
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(z1m, "port")));
    // The grammar keeps "primaries" as a name and does not replace it with the addresses of the
    // top-level masters statement. Resolving it is left to whoever reads the tree.
    EXPECT_EQ(str(cfg_tuple_get(nth(cfg_tuple_get(z1m, "addresses"), 0), "masterselement")),
              "primaries");
    const cfg_obj_t *z2 = cfg_tuple_get(nth(zones, 2), "options");
    // Inside a zone check-names takes one word and is a plain string. In options it takes a pair
    // and gathers in a list, so the two need different accessors.
    EXPECT_EQ(str(get(z2, "check-names")), "ignore");
    // The top-level zone stays apart from the view's.
    EXPECT_EQ(cfg_list_length(get(top, "zone"), false), 1u);

    const cfg_obj_t *skiff = nth(get(top, "skiff"), 0);
    EXPECT_EQ(str(cfg_tuple_get(get(skiff, "view"), "name")), "inside");
    EXPECT_EQ(cfg_obj_asuint32(get(skiff, "ndots")), 2u);
    // Two steps down: the outer list has one element per trusted-keys statement, the inner one has
    // one element per key within it.
    const cfg_obj_t *tk = nth(nth(get(top, "trusted-keys"), 0), 0);
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(tk, "flags")), 257u);
    EXPECT_EQ(str(cfg_tuple_get(tk, "key")), "AwEAAa");
    const cfg_obj_t *mk = nth(nth(get(top, "managed-keys"), 0), 0);
    // A managed key has the extra field init between the name and the flags; a trusted key goes
    // straight from name to flags.
    EXPECT_EQ(str(cfg_tuple_get(mk, "init")), "initial-key");
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(mk, "algorithm")), 8u);

    // The printer writes statements in grammar order: options first, the
    // top-level zone after every top-level-only statement.
    std::string printed = cfgtest::print(top);
    // rfind with position 0 can match only at the very start, so the result is 0 exactly when the
    // text begins with options, although the zone came first in the input.
    EXPECT_EQ(printed.rfind("options {\n", 0), 0u) << printed;
    // The newline in front ties each search to an unindented line. Zones inside the view are
    // indented with a tab and cannot be mistaken for the top-level one.
    EXPECT_LT(printed.find("\nstatistics-channels {"), printed.find("\nzone \"top.example\""));
}

// The canonical text: statements and clauses in grammar order whatever the
// input order, one tab per level, names and strings quoted, prefixes with
// their lengths, sizes in bytes, keywords and classes as written.
TEST(DaemonGrammar, CanonicalPrint) {
    // The input puts the top-level zone first and options fourth, and within the zones and the
    // view some clauses are swapped too, so output that merely followed the input would fail.
    Parse p;
    ASSERT_EQ(
        p.buffer(R"(zone "b.example" { file "b.db"; type slave; masters { 192.0.2.1 key "k"; }; };
view "v" { zone "a.example" in { type master; file "a.db"; }; match-clients { !10/8; any; }; recursion no; };
logging { category default { main; }; channel main { severity info; file "l" size 1k; }; };
options { listen-on { 127.0.0.1; }; directory "/d"; };
acl a { 10.0.0.1; };
)",
                 &cfg_type_tarnsrvconf),
        OMU_R_SUCCESS)
        << p.log();
    EXPECT_EQ(cfgtest::print(p.tree),
              "options {\n"
              "\tdirectory \"/d\";\n"
              "\tlisten-on {\n"
              "\t\t127.0.0.1/32;\n"
              "\t};\n"
              "};\n"
              "acl \"a\" {\n"
              "\t10.0.0.1/32;\n"
              "};\n"
              "logging {\n"
              "\tchannel \"main\" {\n"
              "\t\tfile \"l\" size 1024;\n"
              "\t\tseverity info;\n"
              "\t};\n"
              "\tcategory \"default\" {\n"
              "\t\t\"main\";\n"
              "\t};\n"
              "};\n"
              "view \"v\" {\n"
              "\tmatch-clients {\n"
              "\t\t!10.0.0.0/8;\n"
              "\t\t\"any\";\n"
              "\t};\n"
              "\tzone \"a.example\" in {\n"
              "\t\ttype master;\n"
              "\t\tfile \"a.db\";\n"
              "\t};\n"
              "\trecursion no;\n"
              "};\n"
              "zone \"b.example\" {\n"
              "\ttype slave;\n"
              "\tfile \"b.db\";\n"
              "\tmasters {\n"
              "\t\t192.0.2.1 key \"k\";\n"
              "\t};\n"
              "};\n");
}

TEST(ControlClientGrammar, RealisticConfiguration) {
    Parse p;
    // The addresses clause mixes the four forms an element may take: an address with or without a
    // port, and a name with or without one. One name is quoted and one is not, which makes no
    // difference to the tree.
    ASSERT_EQ(p.buffer(R"(
options { default-server localhost; default-key "ctl-key"; default-port 953;
          default-source-address *; default-source-address-v6 ::1; };
server localhost { key "ctl-key"; port 954; source-address 127.0.0.1;
                   addresses { 127.0.0.1; ::1 port 955; "ns.example" port 53; ns2.example; }; };
server localhost { addresses { 127.0.0.2; }; };
key "ctl-key" { algorithm hmac-md5; secret "c2VjcmV0"; };
)",
                       &cfg_type_tarnctlconf),
              OMU_R_SUCCESS)
        << p.log();
    const cfg_obj_t *options = get(p.tree, "options");
    EXPECT_EQ(str(get(options, "default-server")), "localhost");
    EXPECT_EQ(str(get(options, "default-key")), "ctl-key");
    EXPECT_EQ(cfg_obj_asuint32(get(options, "default-port")), 953u);
    EXPECT_EQ(addr(get(options, "default-source-address")), "0.0.0.0");
    EXPECT_EQ(addr(get(options, "default-source-address-v6")), "::1");

    // Two servers of the same name are two elements.
    const cfg_obj_t *servers = get(p.tree, "server");
    ASSERT_EQ(cfg_list_length(servers, false), 2u);
    const cfg_obj_t *s0 = nth(servers, 0);
    EXPECT_EQ(str(cfg_map_getname(s0)), "localhost");
    EXPECT_EQ(str(get(s0, "key")), "ctl-key");
    EXPECT_EQ(cfg_obj_asuint32(get(s0, "port")), 954u);
    EXPECT_EQ(addr(get(s0, "source-address")), "127.0.0.1");
    const cfg_obj_t *addrs = get(s0, "addresses");
    ASSERT_EQ(cfg_list_length(addrs, false), 4u);
    // An element given as an address is a socket address with the port inside it. One given as a
    // name is a tuple with the fields name and port, so the checks below use different accessors.
    EXPECT_EQ(port(nth(addrs, 1)), 955u);
    EXPECT_EQ(str(cfg_tuple_get(nth(addrs, 2), "name")), "ns.example");
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(nth(addrs, 2), "port")), 53u);
    EXPECT_EQ(str(cfg_tuple_get(nth(addrs, 3), "name")), "ns2.example");
    EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(nth(addrs, 3), "port")));

    const cfg_obj_t *key = nth(get(p.tree, "key"), 0);
    EXPECT_EQ(str(get(key, "algorithm")), "hmac-md5");
}

TEST(KeyFileGrammars, OneKeyStatement) {
    for (const cfg_type_t *type : {&cfg_type_tarnctlkey, &cfg_type_sessionkey}) {
        // A fresh Parse in each round gives each grammar its own parser, tree and starting point
        // in the shared log.
        Parse p;
        ASSERT_EQ(p.buffer("key \"session-key\" {\n\talgorithm hmac-sha256;\n"
                           "\tsecret \"kqTLQeezig5HG6TwNi6eAx==\";\n};\n",
                           type),
                  OMU_R_SUCCESS)
            << p.log();
        const cfg_obj_t *key = get(p.tree, "key");
        // These grammars allow one key, so the clause yields the map itself. In the daemon's
        // grammar key is a list and needs nth() first.
        ASSERT_TRUE(cfg_obj_ismap(key));
        EXPECT_EQ(str(cfg_map_getname(key)), "session-key");
        EXPECT_EQ(str(get(key, "algorithm")), "hmac-sha256");
        EXPECT_EQ(str(get(key, "secret")), "kqTLQeezig5HG6TwNi6eAx==");
    }
}

TEST(TrustAnchorGrammar, EmptyAndFull) {
    Parse empty;
    ASSERT_EQ(empty.buffer("", &cfg_type_tarnkeys), OMU_R_SUCCESS);
    // Empty input is a valid file. A statement that does not occur is absent from the tree rather
    // than present as an empty list.
    EXPECT_EQ(Parse::get(empty.tree, "trusted-keys"), nullptr);
    EXPECT_EQ(Parse::get(empty.tree, "managed-keys"), nullptr);

    Parse p;
    ASSERT_EQ(p.buffer("trusted-keys { \"example.\" 257 3 8 \"AwEAAa\"; };\n"
                       "managed-keys { \".\" initial-key 257 3 8 \"AwEAAb\"; };\n"
                       "trusted-keys { example.net 256 3 5 \"AwEAAc\"; };\n",
                       &cfg_type_tarnkeys),
              OMU_R_SUCCESS)
        << p.log();
    const cfg_obj_t *tk = get(p.tree, "trusted-keys");
    // The first and third statements gather under one clause although managed-keys stands between
    // them. Each holds one key, so both ways of counting below give 2.
    ASSERT_EQ(cfg_list_length(tk, false), 2u);
    EXPECT_EQ(cfg_list_length(tk, true), 2u);
    const cfg_obj_t *second = nth(nth(tk, 1), 0);
    EXPECT_EQ(str(cfg_tuple_get(second, "name")), "example.net");
    EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(second, "algorithm")), 5u);
    EXPECT_EQ(cfg_list_length(get(p.tree, "managed-keys"), true), 1u);
}

// Clauses whose different spellings give the same tree, and how it prints.
struct Same {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores. The rows are filled by position, so the order of these fields
    // matters.
    const char *label;
    const cfg_type_t *type;
    const char *a;
    // Compared with the tree of a but not printed itself, so the canonical text in a row describes
    // a.
    const char *b;
    const char *printed;  // print of a, or null to skip
};

// A clause with a void value prints its name, a space and the semicolon, hence "null ;" in
// void_destinations. A row whose a repeats the row before it, as server_key_braced_no_semicolon
// does, leaves the print null because that text is already checked.
const Same kSame[] = {
    {"logfile_order", &cfg_type_tarnsrvconf,
     "logging { channel c { file \"x\" versions 3 size 10m; }; };",
     "logging { channel c { file \"x\" size 10m versions 3; }; };",
     "logging {\n\tchannel \"c\" {\n\t\tfile \"x\" versions 3 size 10485760;\n\t};\n};\n"},
    {"severity_debug_is_level_1", &cfg_type_tarnsrvconf,
     "logging { channel c { severity debug; }; };", "logging { channel c { severity debug 1; }; };",
     "logging {\n\tchannel \"c\" {\n\t\tseverity debug 1;\n\t};\n};\n"},
    {"void_destinations", &cfg_type_tarnsrvconf,
     "logging { channel c { null; stderr; syslog; }; };",
     "logging { channel c { stderr; syslog; null; }; };",
     "logging {\n\tchannel \"c\" {\n\t\tsyslog ;\n\t\tnull ;\n\t\tstderr ;\n\t};\n};\n"},
    {"syslog_facility_quoted", &cfg_type_tarnsrvconf, "logging { channel c { syslog local0; }; };",
     "logging { channel c { syslog \"local0\"; }; };",
     "logging {\n\tchannel \"c\" {\n\t\tsyslog \"local0\";\n\t};\n};\n"},
    {"server_key_braced", &cfg_type_tarnsrvconf, "server 10.0.0.1 { keys k1; };",
     "server 10.0.0.1 { keys { k1; }; };", "server 10.0.0.1/32 {\n\tkeys \"k1\";\n};\n"},
    {"server_key_braced_no_semicolon", &cfg_type_tarnsrvconf, "server 10.0.0.1 { keys k1; };",
     "server 10.0.0.1 { keys { k1 }; };", nullptr},
    {"update_policy_local", &cfg_type_tarnsrvconf, "zone z { update-policy LOCAL; };",
     "zone z { update-policy local; };", "zone \"z\" {\n\tupdate-policy local;\n};\n"},
    {"grant_without_types", &cfg_type_tarnsrvconf,
     "zone z { update-policy { grant k name host.z; }; };",
     "zone z { update-policy { grant k name \"host.z\" ; }; };",
     // The empty type list prints nothing after the name's space.
     "zone \"z\" {\n\tupdate-policy {\n\t\tgrant \"k\" name \"host.z\" ;\n\t};\n};\n"},
    {"zonesub_then_type", &cfg_type_tarnsrvconf, "zone z { update-policy { deny k zonesub A; }; };",
     "zone z { update-policy { deny k zonesub \"A\"; }; };",
     "zone \"z\" {\n\tupdate-policy {\n\t\tdeny \"k\" zonesub \"A\";\n\t};\n};\n"},
    {"clause_names_any_case", &cfg_type_tarnsrvconf, "OPTIONS { Recursion YES; };",
     "options { recursion yes; };", "options {\n\trecursion yes;\n};\n"},
    {"server_name_is_prefix", &cfg_type_tarnsrvconf, "server 10.0.0.0/24 { bogus yes; };",
     "server 10.0.0.0/24 { bogus 1; };", "server 10.0.0.0/24 {\n\tbogus yes;\n};\n"},
};

// The fixture holds no state; it exists to carry the row, and every row runs as a test of its own.
class SameTree : public ::testing::TestWithParam<Same> {};

TEST_P(SameTree, SpellingsAgree) {
    const Same &c = GetParam();
    // Two parsers, because each Parse owns one tree and both trees must be alive for the
    // comparison. Their destructors release them when the test ends.
    Parse a, b;
    // ASSERT rather than EXPECT, so that a failed parse ends the test before the comparison gets a
    // missing tree.
    ASSERT_EQ(a.buffer(c.a, c.type), OMU_R_SUCCESS) << a.log();
    ASSERT_EQ(b.buffer(c.b, c.type), OMU_R_SUCCESS) << b.log();
    std::string why;
    EXPECT_TRUE(cfgtest::same_tree(a.tree, b.tree, &why)) << why;
    if (c.printed != nullptr) {
        EXPECT_EQ(cfgtest::print(a.tree), c.printed);
    }
}

INSTANTIATE_TEST_SUITE_P(Grammars, SameTree, ::testing::ValuesIn(kSame),
                         [](const ::testing::TestParamInfo<Same> &info) {
                             // The label replaces the default numeric suffix, giving names such as
                             // Grammars/SameTree.SpellingsAgree/logfile_order that can be picked
                             // with a filter.
                             return std::string(info.param.label);
                         });

// Bad input and the reports the grammars produce (from the buffer, so the
// file is "none"). `log` must appear in the reports; `ok` tells whether
// the parse succeeds (warnings only).
struct Bad {
    const char *label;
    const cfg_type_t *type;
    const char *text;
    // Written as the log shows it: file, line counted from 1, message and newline. In
    // logfile_unknown_word the word foo stands on the third line of the text, hence "none:3:".
    const char *log;
    bool ok;
};

// Ports are tried just past the limit, at 65536, as well as far above it. Rows with ok set to true
// show that obsolete and unimplemented options are accepted with a message, one per occurrence:
// two pubkey clauses give two lines.
const Bad kBad[] = {
    // A word after a log file's value is no longer swallowed: it is
    // reported where the semicolon should have been.
    {"logfile_unknown_word", &cfg_type_tarnsrvconf,
     "logging {\n channel c {\n  file \"x\" size 10m foo;\n };\n};\n",
     "none:3: missing ';' before 'foo'\n", false},
    {"logfile_versions_twice", &cfg_type_tarnsrvconf,
     "logging { channel c { file \"x\" versions 3 versions 4; }; };",
     "none:1: missing ';' before 'versions'\n", false},
    {"logfile_size_twice", &cfg_type_tarnsrvconf,
     "logging { channel c { file \"x\" size 1k versions 2 size 2k; }; };",
     "none:1: missing ';' before 'size'\n", false},
    {"options_twice", &cfg_type_tarnsrvconf, "options { };\noptions { };",
     "none:2: 'options' redefined near 'options'\n", false},
    {"logging_twice", &cfg_type_tarnsrvconf, "logging { };\nlogging { };",
     "none:2: 'logging' redefined near 'logging'\n", false},
    {"dlz_twice", &cfg_type_tarnsrvconf, "dlz a { database \"x\"; };\ndlz b { database \"y\"; };",
     "none:2: 'dlz' redefined near 'dlz'\n", false},
    {"view_only_clause_in_options", &cfg_type_tarnsrvconf, "options { match-clients { any; }; };",
     "none:1: unknown option 'match-clients'\n", false},
    {"zone_only_clause_in_options", &cfg_type_tarnsrvconf, "options { type master; };",
     "none:1: unknown option 'type'\n", false},
    {"options_only_clause_in_view", &cfg_type_tarnsrvconf, "view v { directory \"/\"; };",
     "none:1: unknown option 'directory'\n", false},
    {"unquoted_file_option", &cfg_type_tarnsrvconf, "options { tarnkeys-file /etc/k; };",
     "none:1: expected quoted string near '/'\n", false},
    {"options_port_too_big", &cfg_type_tarnsrvconf, "options { port 70000; };",
     "none:1: port number out of range near '70000'\n", false},
    // Every value used as a port refuses numbers above 65535.
    {"masters_port_too_big", &cfg_type_tarnsrvconf, "masters m port 70000 { 192.0.2.1; };",
     "none:1: port number out of range near '70000'\n", false},
    {"listen_on_port_too_big", &cfg_type_tarnsrvconf, "options { listen-on port 65536 { any; }; };",
     "none:1: port number out of range near '65536'\n", false},
    {"also_notify_element_port_too_big", &cfg_type_tarnsrvconf,
     "zone z { also-notify { 192.0.2.1 port 99999; }; };",
     "none:1: port number out of range near '99999'\n", false},
    {"zone_type_unknown", &cfg_type_tarnsrvconf, "zone z { type primary; };",
     "none:1: 'primary' unexpected\n", false},
    {"zone_check_names_takes_one_word", &cfg_type_tarnsrvconf,
     "zone z { check-names master warn; };", "none:1: 'master' unexpected\n", false},
    {"zone_ixfr_from_differences_boolean", &cfg_type_tarnsrvconf,
     "zone z { ixfr-from-differences master; };", "none:1: boolean expected near 'master'\n",
     false},
    {"grant_without_name", &cfg_type_tarnsrvconf,
     "zone z { update-policy { grant k subdomain; }; };", "none:1: expected string near ';'\n",
     false},
    {"update_policy_bad_word", &cfg_type_tarnsrvconf, "zone z { update-policy global; };",
     "none:1: parsing failed\n", false},
    {"namelist_needs_quotes", &cfg_type_tarnsrvconf,
     "options { deny-answer-aliases { example.com; }; };",
     "none:1: expected quoted string near 'example.com'\n", false},
    {"server_key_two_names", &cfg_type_tarnsrvconf, "server 10.0.0.1 { keys { a; b; }; };",
     "none:1: '}' expected near 'b'\n", false},
    {"unix_control_without_perm", &cfg_type_tarnsrvconf,
     "controls { unix \"/s\" owner 0 group 0; };", "none:1: expected 'perm' near 'owner'\n", false},
    {"inet_control_without_allow", &cfg_type_tarnsrvconf, "controls { inet 127.0.0.1; };",
     "none:1: expected 'allow' near ';'\n", false},
    {"severity_unknown", &cfg_type_tarnsrvconf, "logging { channel c { severity loud; }; };",
     "none:1: 'loud' unexpected\n", false},
    {"obsolete_option", &cfg_type_tarnsrvconf, "options { fake-iquery yes; };",
     "none:1: option 'fake-iquery' is obsolete\n", true},
    {"not_implemented_option", &cfg_type_tarnsrvconf, "options { host-statistics yes; };",
     "none:1: option 'host-statistics' is not implemented\n", true},
    {"not_yet_implemented_option", &cfg_type_tarnsrvconf, "options { statistics-interval 60; };",
     "none:1: option 'statistics-interval' is not implemented\n", true},
    {"obsolete_multi_in_zone", &cfg_type_tarnsrvconf,
     "zone z { pubkey 257 3 8 \"a\"; pubkey 256 3 8 \"b\"; };",
     "none:1: option 'pubkey' is obsolete\nnone:1: option 'pubkey' is obsolete\n", true},
    {"test_only_option_silent", &cfg_type_tarnsrvconf, "zone z { nsec3-test-zone yes; };", "",
     true},
    {"key_file_two_keys", &cfg_type_tarnctlkey,
     "key a { algorithm x; secret \"y\"; };\nkey b { algorithm x; secret \"y\"; };",
     "none:2: 'key' redefined near 'key'\n", false},
    {"key_file_options", &cfg_type_tarnctlkey, "options { };", "none:1: unknown option 'options'\n",
     false},
    {"ctl_source_address_v6", &cfg_type_tarnctlconf, "options { default-source-address ::1; };",
     "none:1: expected IPv4 address or '*' near '::1'\n", false},
    {"ctl_default_port_too_big", &cfg_type_tarnctlconf, "options { default-port 65536; };",
     "none:1: port number out of range near '65536'\n", false},
    {"ctl_server_port_too_big", &cfg_type_tarnctlconf, "server s { port 99999; };",
     "none:1: port number out of range near '99999'\n", false},
    {"trust_anchor_file_other_statement", &cfg_type_tarnkeys, "options { };",
     "none:1: unknown option 'options'\n", false},
};

class BadInput : public ::testing::TestWithParam<Bad> {};

TEST_P(BadInput, Reported) {
    const Bad &c = GetParam();
    Parse p;
    omu_result_t result = p.buffer(c.text, c.type);
    if (c.ok) {
        EXPECT_EQ(result, OMU_R_SUCCESS) << p.log();
    } else {
        // Any failure code will do here; what tells one cause from another is the log text checked
        // below.
        EXPECT_NE(result, OMU_R_SUCCESS);
    }
    std::string log = p.log();
    // An empty string is found in any text, so a search for it would prove nothing. For such a row
    // the log itself must be empty, as test_only_option_silent requires.
    if (*c.log == '\0') {
        EXPECT_EQ(log, "");
    } else {
        // A substring search, so a row can name the report it is about while the parser adds
        // others around it.
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Grammars, BadInput, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<Bad> &info) {
                             return std::string(info.param.label);
                         });

// The directory option's value reaches the callback while the file is
// read, before any later clause.
TEST(DaemonGrammar, DirectoryCallback) {
    Parse p;
    struct Seen {
        std::vector<std::string> names;
        std::string dir;
    } seen;
    // Has to be set before p.buffer runs, because the callback is called during the parse and not
    // afterwards.
    cfg_parser_setcallback(
        p.pctx,
        [](const char *name, const cfg_obj_t *obj, void *arg) -> omu_result_t {
            // The lambda captures nothing, which lets it convert to a plain function pointer. Its
            // state comes in through arg, the address of seen passed below.
            auto s = static_cast<Seen *>(arg);
            s->names.push_back(name);
            // Keeps a copy of the text, so the check after the parse does not depend on how long
            // obj lives.
            s->dir = cfg_obj_asstring(obj);
            return OMU_R_SUCCESS;
        },
        &seen);
    ASSERT_EQ(p.buffer("options { directory \"/srv\"; dump-file \"d\"; };", &cfg_type_tarnsrvconf),
              OMU_R_SUCCESS);
    // Comparing the whole vector shows that there was exactly one call: directory was reported
    // once, and dump-file, the second clause in the text, not at all.
    EXPECT_EQ(seen.names, std::vector<std::string>{"directory"});
    EXPECT_EQ(seen.dir, "/srv");
}

}  // namespace
