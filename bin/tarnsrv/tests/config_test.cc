// Option lookup: the built-in defaults (they pass the configuration checks
// and answer every chain), the chain walk, check-names, the converters of
// classes, types, address and primary lists, ports and TSIG algorithms.
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <omu/sockaddr.h>
#include <tarnlib/check.h>
#include <tarnsrv/listenlist.h>

#include <string>
#include <vector>

#include "daemon_testutil.h"

namespace {

std::string addrtext(const omu_sockaddr_t *sa) {
    char buf[128];
    omu_sockaddr_format(sa, buf, sizeof(buf));
    return buf;
}

// The text keeps the case of the name and has no final dot, as in "K.Example"; the buffer size is
// the library's own bound for a formatted name.
std::string nametext(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return buf;
}

TEST_F(ConfigTest, DefaultsPassTheChecksUnderAnotherViewName) {
    // "_tarn" itself is reserved to the defaults (the checks refuse a
    // redefinition), so the text is checked with the view renamed.
    std::string text = ns_config_defaultconf;
    const std::string view = "view \"_tarn\"";
    size_t at = text.find(view);
    // This must stop the test: replace() below throws when given npos as its position.
    ASSERT_NE(at, std::string::npos);
    // The unchanged defaults are refused because of the view name, which is what makes the
    // renaming below necessary.
    EXPECT_EQ(tarnlib_check_tarnsrvconf(defaults_, log_.lctx, mctx_), OMU_R_EXISTS);
    EXPECT_NE(log_.text().find("attempt to redefine builtin view '_tarn'"), std::string::npos);

    // The refusal just provoked is still in the log and would otherwise be at risk of failing the
    // search for "ERROR" at the end.
    log_.clear();
    text.replace(at, view.size(), "view \"builtin\"");
    const cfg_obj_t *conf = parse(text);
    ASSERT_NE(conf, nullptr);
    // The result and the log are both checked, so an error that is logged but does not change the
    // result still fails the test.
    EXPECT_EQ(tarnlib_check_tarnsrvconf(conf, log_.lctx, mctx_), OMU_R_SUCCESS) << log_.text();
    EXPECT_EQ(log_.text().find("ERROR"), std::string::npos) << log_.text();
}

TEST_F(ConfigTest, DefaultsHoldTheValuesOthersRelyOn) {
    struct {
        const char *option;
        omu_uint32_t value;
    } numbers[] = {{"port", 53},           {"tcp-clients", 100},     {"recursive-clients", 1000},
                   {"edns-udp-size", 4096}, {"max-cache-ttl", 604800}, {"sig-signing-type", 65534},
                   {"notify-delay", 5},    {"max-transfer-time-in", 120}};
    for (const auto &c : numbers) {
        // ns_g_defaults is the options map, the one that ends the lookup chains. The view list
        // further down is a top-level statement and is therefore read from defaults_, the whole
        // parsed text.
        const cfg_obj_t *obj = get(ns_g_defaults, c.option);
        ASSERT_NE(obj, nullptr) << c.option;
        EXPECT_EQ(cfg_obj_asuint32(obj), c.value) << c.option;
    }
    // Options the consumers default themselves are absent.
    for (const char *absent : {"directory", "pid-file", "session-keyfile", "blackhole",
                               "tkey-domain", "also-notify", "forwarders"})
        EXPECT_EQ(get(ns_g_defaults, absent), nullptr) << absent;

    // The built-in CHAOS view and its four zones.
    const cfg_obj_t *views = get(defaults_, "view");
    // The count has to be asserted, since the next line takes the first element without testing
    // it.
    ASSERT_EQ(ns_config_listcount(views), 1);
    const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(views));
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "name")), "_tarn");
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "class")), "chaos");
    const cfg_obj_t *zones = get(cfg_tuple_get(view, "options"), "zone");
    // Each zone becomes "name=database". Comparing the whole vector then checks the number of
    // zones, their order and their databases at once.
    std::vector<std::string> dbs;
    for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *z = cfg_listelt_value(e);
        dbs.push_back(std::string(cfg_obj_asstring(cfg_tuple_get(z, "name"))) + "=" +
                      cfg_obj_asstring(get(cfg_tuple_get(z, "options"), "database")));
    }
    EXPECT_EQ(dbs, (std::vector<std::string>{"version.tarn=_builtin version",
                                             "hostname.tarn=_builtin hostname",
                                             "authors.tarn=_builtin authors",
                                             "id.server=_builtin id"}));
}

TEST_F(ConfigTest, ChainLookupTakesTheMostSpecificMap) {
    // Each level has its own value, so the number found tells which map answered: 11 for the zone,
    // 9 for the view, 7 for the options and 5 for the defaults.
    const cfg_obj_t *conf = parse(
        "options { notify-delay 7; };"
        "view v { notify-delay 9; zone z { type master; file \"f\"; notify-delay 11; }; };");
    const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(get(conf, "view")));
    const cfg_obj_t *vopts = cfg_tuple_get(view, "options");
    ASSERT_NE(cfg_list_first(get(vopts, "zone")), nullptr) << log_.text();
    const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(vopts, "zone")));
    const cfg_obj_t *zopts = cfg_tuple_get(zone, "options");
    // A valid map without any option. It shows that the walk goes on past a map lacking the option
    // instead of stopping at the first one.
    const cfg_obj_t *empty = parse("", &cfg_type_tarnsrvconf);

    struct {
        std::vector<const cfg_obj_t *> chain;
        omu_result_t result;
        omu_uint32_t value;
    } cases[] = {
        {{zopts, vopts, options(conf), ns_g_defaults}, OMU_R_SUCCESS, 11},
        {{vopts, options(conf), ns_g_defaults}, OMU_R_SUCCESS, 9},
        {{empty, options(conf), ns_g_defaults}, OMU_R_SUCCESS, 7},  // first map lacks it
        {{empty, ns_g_defaults}, OMU_R_SUCCESS, 5},
        {{empty}, OMU_R_NOTFOUND, 0},
        {{}, OMU_R_NOTFOUND, 0},
    };
    // The loop variable is not const because the terminating null is added here. The chain written
    // as {} thus becomes a lone null, which must give OMU_R_NOTFOUND.
    for (auto &c : cases) {
        c.chain.push_back(nullptr);
        const cfg_obj_t *obj = nullptr;
        ASSERT_EQ(ns_config_get(c.chain.data(), "notify-delay", &obj), c.result);
        // On OMU_R_NOTFOUND there is no object to read, so the value is compared only after a
        // success.
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(cfg_obj_asuint32(obj), c.value);
        }
    }
}

// check-names has two shapes. In options and views it lists modes per type, and a list that lacks
// the type asked for passes the question on to the next map. In a zone it is one mode that answers
// for every type, so the walk ends there.
TEST_F(ConfigTest, CheckNamesListsFallThroughSingleModesDoNot) {
    // Options names only master and the view only slave. At the view, "master" therefore has to
    // come from options, and "response", named by neither, from the defaults.
    const cfg_obj_t *conf = parse(
        "options { check-names master ignore; };"
        "view v { check-names slave fail; zone z { type master; file \"f\"; check-names warn; }; "
        "};");
    const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(get(conf, "view")));
    const cfg_obj_t *vopts = cfg_tuple_get(view, "options");
    const cfg_obj_t *zopts =
        cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(vopts, "zone"))), "options");
    // Chains run from the most specific map to the defaults and must end with a null pointer,
    // which is where the walk stops.
    const cfg_obj_t *viewchain[] = {vopts, options(conf), ns_g_defaults, nullptr};
    const cfg_obj_t *zonechain[] = {zopts, vopts, options(conf), ns_g_defaults, nullptr};
    struct {
        const cfg_obj_t **chain;
        const char *which;
        const char *mode;
    } cases[] = {
        {viewchain, "slave", "fail"},      // the view's own list
        {viewchain, "master", "ignore"},   // falls through to options
        {viewchain, "response", "ignore"}, // through to the defaults
        {viewchain, "RESPONSE", "ignore"}, // the type in any case
        {zonechain, "master", "warn"},     // a zone's one mode, whatever is asked
        {zonechain, "response", "warn"},
    };
    for (const auto &c : cases) {
        const cfg_obj_t *obj = nullptr;
        ASSERT_EQ(ns_checknames_get(c.chain, c.which, &obj), OMU_R_SUCCESS) << c.which;
        EXPECT_STREQ(cfg_obj_asstring(obj), c.mode) << c.which;
    }
    // This chain leaves out the defaults, which would otherwise have answered; only so can the
    // lookup fail.
    const cfg_obj_t *none[] = {options(parse("options { };")), nullptr};
    const cfg_obj_t *obj = nullptr;
    EXPECT_EQ(ns_checknames_get(none, "master", &obj), OMU_R_NOTFOUND);
}

// An unknown class gets through the parser as a plain word and is refused only when converted, so
// all three views can share one text.
TEST_F(ConfigTest, ClassAndTypeConverters) {
    const cfg_obj_t *conf = parse(
        "view a chaos { }; view b { }; view c bogus { };"
        "zone z { type master; file \"f\"; };");
    // The class objects are kept in the order of the text: given, omitted, unknown.
    std::vector<const cfg_obj_t *> views;
    for (const cfg_listelt_t *e = cfg_list_first(get(conf, "view")); e != nullptr;
         e = cfg_list_next(e))
        views.push_back(cfg_tuple_get(cfg_listelt_value(e), "class"));
    dns_rdataclass_t rdclass = 0;
    ASSERT_EQ(ns_config_getclass(views[0], 1, &rdclass), OMU_R_SUCCESS);
    EXPECT_EQ(rdclass, 3);
    // The default passed is 4 because `rdclass` still holds 3 from the call above; a converter
    // that left the output alone would be noticed.
    ASSERT_EQ(ns_config_getclass(views[1], 4, &rdclass), OMU_R_SUCCESS);
    EXPECT_EQ(rdclass, 4);  // omitted: the default
    EXPECT_NE(ns_config_getclass(views[2], 1, &rdclass), OMU_R_SUCCESS);
    EXPECT_NE(log_.text().find("none:1: unknown class 'bogus'"), std::string::npos)
        << log_.text();

    dns_rdatatype_t type = 0;
    const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(conf, "zone")));
    // The zone gives no class, so its tuple field stands in for any omitted value; the type
    // converter must then return the default it was passed, 28.
    ASSERT_EQ(ns_config_gettype(cfg_tuple_get(zone, "class"), 28, &type), OMU_R_SUCCESS);
    EXPECT_EQ(type, 28);
}

// "SLAVE" is written in capitals to show that the keyword is matched in any case.
TEST_F(ConfigTest, ZoneTypes) {
    const cfg_obj_t *conf = parse(
        "zone a { type master; file \"a\"; }; zone b { type SLAVE; masters { 1.2.3.4; }; };"
        "zone c { type stub; masters { 1.2.3.4; }; };");
    std::vector<dns_zonetype_t> got;
    for (const cfg_listelt_t *e = cfg_list_first(get(conf, "zone")); e != nullptr;
         e = cfg_list_next(e))
        got.push_back(ns_config_getzonetype(
            get(cfg_tuple_get(cfg_listelt_value(e), "options"), "type")));
    EXPECT_EQ(got, (std::vector<dns_zonetype_t>{dns_zone_master, dns_zone_slave, dns_zone_stub}));
}

TEST_F(ConfigTest, AddressListPorts) {
    const cfg_obj_t *conf = parse(
        "options { port 5300; };"
        "zone a { type master; file \"a\"; also-notify port 99 { 10.0.0.1; 10.0.0.2 port 7; }; };"
        "zone b { type master; file \"b\"; also-notify { 10.0.0.3; }; };");
    std::vector<const cfg_obj_t *> lists;
    for (const cfg_listelt_t *e = cfg_list_first(get(conf, "zone")); e != nullptr;
         e = cfg_list_next(e))
        lists.push_back(get(cfg_tuple_get(cfg_listelt_value(e), "options"), "also-notify"));
    // This text has no options statement at all, so the lookup must get as far as the built-in
    // port 53.
    const cfg_obj_t *nooptions = parse("zone d { type master; file \"d\"; also-notify { 10.0.0.5; }; };");

    struct {
        const cfg_obj_t *config;
        const cfg_obj_t *list;
        // Zero means that the caller has no default; 1234 takes precedence over the 5300 of the
        // "port" option.
        in_port_t defport;
        omu_result_t result;
        std::vector<std::string> addrs;
    } cases[] = {
        {conf, lists[0], 0, OMU_R_SUCCESS, {"10.0.0.1#99", "10.0.0.2#7"}},
        {conf, lists[1], 0, OMU_R_SUCCESS, {"10.0.0.3#5300"}},  // the "port" option
        {conf, lists[1], 1234, OMU_R_SUCCESS, {"10.0.0.3#1234"}},
        {nooptions, get(cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(nooptions, "zone"))),
                                      "options"),
                        "also-notify"),
         0, OMU_R_SUCCESS, {"10.0.0.5#53"}},  // the defaults
    };
    for (const auto &c : cases) {
        omu_sockaddr_t *addrs = nullptr;
        omu_uint32_t count = 0;
        // On success the caller owns the address array, which comes from the memory context passed
        // in.
        ASSERT_EQ(ns_config_getiplist(c.config, c.list, c.defport, mctx_, &addrs, &count),
                  c.result);
        if (c.result != OMU_R_SUCCESS) continue;
        std::vector<std::string> got;
        for (omu_uint32_t i = 0; i < count; i++) got.push_back(addrtext(&addrs[i]));
        EXPECT_EQ(got, c.addrs);
        // The array goes back to the same context with the count it came with, and the caller's
        // pointer is cleared.
        ns_config_putiplist(mctx_, &addrs, count);
        EXPECT_EQ(addrs, nullptr);
    }
}

TEST_F(ConfigTest, GlobalPortAcceptsEveryPort) {
    struct {
        const char *conf;
        omu_result_t result;
        in_port_t port;
    } cases[] = {
        {"", OMU_R_SUCCESS, 53},
        {"options { port 65534; };", OMU_R_SUCCESS, 65534},
        // As on the command line, 65535 is a port like the others.
        {"options { port 65535; };", OMU_R_SUCCESS, 65535},
    };
    for (const auto &c : cases) {
        // Zero is none of the expected ports, so an output that was never written shows up in the
        // comparison.
        in_port_t port = 0;
        ASSERT_EQ(ns_config_getport(parse(c.conf), &port), c.result) << c.conf;
        EXPECT_EQ(port, c.port) << c.conf;
    }
    in_port_t port = 0;
    // A null configuration is allowed and leads straight to the defaults.
    ASSERT_EQ(ns_config_getport(nullptr, &port), OMU_R_SUCCESS);
    EXPECT_EQ(port, 53);
}

// An element's own port comes first, then -p, then the "port" option, then 53. In the first case
// that gives 65535 and 5300; in the second, 8053 from the command line overrides 5300.
TEST_F(ConfigTest, ListenOnElementsAndTheirPorts) {
    struct {
        const char *conf;
        in_port_t cmdline;  // -p, 0 when not given
        omu_result_t result;
        std::vector<in_port_t> ports;
    } cases[] = {
        {"options { port 5300; listen-on port 65535 { 127.0.0.1; }; listen-on { any; }; };", 0,
         OMU_R_SUCCESS, {65535, 5300}},
        {"options { port 5300; listen-on { 127.0.0.1; }; };", 8053, OMU_R_SUCCESS, {8053}},
        {"options { listen-on { 127.0.0.1; }; listen-on port 99 { none; }; };", 0, OMU_R_SUCCESS,
         {53, 99}},
        {"options { listen-on { nosuchacl; }; };", 0, OMU_R_NOTFOUND, {}},
    };
    for (const auto &c : cases) {
        const cfg_obj_t *conf = parse(c.conf);
        // The command line's port reaches ns_listenlist_fromconfig through this global, not as an
        // argument, so it must be set before the call.
        ns_g_port = c.cmdline;
        cfg_aclconfctx_t actx;
        cfg_aclconfctx_init(&actx);
        ns_listenlist_t *list = nullptr;
        omu_result_t result =
            ns_listenlist_fromconfig(get(options(conf), "listen-on"), conf, &actx, mctx_, &list);
        cfg_aclconfctx_destroy(&actx);
        // The global is reset before the assertion below, because a failed assertion returns at
        // once and would leave the port set for later tests. The ACL context is destroyed ahead of
        // it for the same reason.
        ns_g_port = 0;
        ASSERT_EQ(result, c.result) << c.conf;
        if (result != OMU_R_SUCCESS) {
            // After a failure no list is handed out, so there is nothing to detach.
            EXPECT_EQ(list, nullptr);
            continue;
        }
        std::vector<in_port_t> ports;
        // Elements come in the order of the listen-on statements, one for each, so the ports can
        // be compared as a sequence.
        for (ns_listenelt_t *e = OMU_LIST_HEAD(list->elts); e != nullptr;
             e = OMU_LIST_NEXT(e, link)) {
            ports.push_back(e->port);
            // Even "none" yields an ACL object; an element without one is never expected.
            EXPECT_NE(e->acl, nullptr);
        }
        EXPECT_EQ(ports, c.ports) << c.conf;
        ns_listenlist_detach(&list);
    }
}

// Expands a zone's "masters" through ns_config_getipandkeylist.
struct Primaries {
    // Unless this is OMU_R_SUCCESS, `entries` stays empty.
    omu_result_t result;
    std::vector<std::string> entries;  // "address key" or "address -"
};

class PrimaryListTest : public ConfigTest {
   protected:
    // Parses the text, expands the "masters" of its first zone and turns the result into strings.
    // It returns a value, so it can use only the EXPECT macros; the ASSERT ones need a function
    // returning void.
    Primaries expand(const std::string &text) {
        const cfg_obj_t *conf = parse(text);
        // The result starts as a failure that no case expects, so a text that does not parse fails
        // the comparison in the test.
        Primaries p{OMU_R_FAILURE, {}};
        if (conf == nullptr) return p;
        const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(conf, "zone")));
        const cfg_obj_t *list = get(cfg_tuple_get(zone, "options"), "masters");
        omu_sockaddr_t *addrs = nullptr;
        dns_name_t **keys = nullptr;
        omu_uint32_t count = 0;
        // The two arrays run in parallel: keys[i] belongs to addrs[i] and is null where the entry
        // names no key.
        p.result = ns_config_getipandkeylist(conf, list, mctx_, &addrs, &keys, &count);
        // Both pointers must still be null after a failure, even one that comes late: with the key
        // "a..b" the first entry and its key k1 have already been dealt with.
        if (p.result != OMU_R_SUCCESS) {
            EXPECT_EQ(addrs, nullptr);
            EXPECT_EQ(keys, nullptr);
            return p;
        }
        for (omu_uint32_t i = 0; i < count; i++)
            p.entries.push_back(addrtext(&addrs[i]) + " " +
                                (keys[i] == nullptr ? "-" : nametext(keys[i])));
        // Both arrays are released together, with the count they were returned with.
        if (count > 0) ns_config_putipandkeylist(mctx_, &addrs, &keys, count);
        return p;
    }
};

TEST_F(PrimaryListTest, NamedListsExpandOnceWithTheirOwnPorts) {
    struct {
        const char *name;
        const char *conf;
        omu_result_t result;
        std::vector<std::string> entries;
    } cases[] = {
        {"A names B, B names A again: each once, B's before A's rest",
         "masters A { 10.0.0.1; B; 10.0.0.2 key k1; };"
         "masters B { 10.0.1.1; A; 10.0.1.2; };"
         "zone z { type slave; masters { A; }; };",
         OMU_R_SUCCESS,
         {"10.0.0.1#53 -", "10.0.1.1#53 -", "10.0.1.2#53 -", "10.0.0.2#53 k1"}},
        {"a named list takes the global port, not the referring list's",
         "options { port 5300; }; masters N { 10.0.2.1; };"
         "zone z { type slave; masters port 5353 { 10.0.2.0; N; 10.0.2.2 port 1 key K.Example; "
         "10.0.2.3; }; };",
         OMU_R_SUCCESS,
         {"10.0.2.0#5353 -", "10.0.2.1#5300 -", "10.0.2.2#1 K.Example", "10.0.2.3#5353 -"}},
        {"a list used twice counts once",
         "masters N { 10.0.3.1; }; zone z { type slave; masters { N; N; 10.0.3.2; }; };",
         OMU_R_SUCCESS,
         {"10.0.3.1#53 -", "10.0.3.2#53 -"}},
        {"65535 is a port here too",
         "zone z { type slave; masters port 65535 { 10.0.4.1; }; };",
         OMU_R_SUCCESS,
         {"10.0.4.1#65535 -"}},
        {"an unknown named list", "zone z { type slave; masters { 10.0.5.1; nosuch; }; };",
         OMU_R_NOTFOUND, {}},
        {"a key name that is no domain name frees everything",
         "zone z { type slave; masters { 10.0.6.1 key k1; 10.0.6.2 key \"a..b\"; }; };",
         DNS_R_EMPTYLABEL, {}},
    };
    for (const auto &c : cases) {
        Primaries p = expand(c.conf);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.entries, c.entries) << c.name;
    }
    // The log gathers the messages of all the cases, so it can be searched once after the loop.
    EXPECT_NE(log_.text().find("masters \"nosuch\" not found"), std::string::npos)
        << log_.text();
}

// Without a suffix the bits are the full digest length; "-80" cuts them to 80. The full length
// itself is allowed, as in "hmac-sha512-512", but 300 for SHA-256 is out of range. A suffix that
// is empty or not all digits is a bad number. Names must match in full, so "hmac-sha2567" is
// unknown, and the long MD5 name takes no suffix.
TEST(KeyAlgorithm, TableAndSuffixes) {
    struct {
        const char *text;
        omu_result_t result;
        const dns_name_t *name;
        unsigned int type;
        omu_uint16_t bits;
    } cases[] = {
        {"hmac-sha256", OMU_R_SUCCESS, dns_tsig_hmacsha256_name, 163, 256},
        {"HMAC-SHA1-80", OMU_R_SUCCESS, dns_tsig_hmacsha1_name, 161, 80},
        {"hmac-md5", OMU_R_SUCCESS, dns_tsig_hmacmd5_name, 157, 128},
        {"hmac-md5.sig-alg.reg.int", OMU_R_SUCCESS, dns_tsig_hmacmd5_name, 157, 128},
        {"hmac-md5.sig-alg.reg.int.", OMU_R_SUCCESS, dns_tsig_hmacmd5_name, 157, 128},
        {"hmac-sha224", OMU_R_SUCCESS, dns_tsig_hmacsha224_name, 162, 224},
        {"hmac-sha384-192", OMU_R_SUCCESS, dns_tsig_hmacsha384_name, 164, 192},
        {"hmac-sha512-512", OMU_R_SUCCESS, dns_tsig_hmacsha512_name, 165, 512},
        {"hmac-md5.sig-alg.reg.int-64", OMU_R_NOTFOUND, nullptr, 0, 0},
        {"hmac-sha256-300", OMU_R_RANGE, nullptr, 0, 0},
        {"hmac-sha256-", OMU_R_BADNUMBER, nullptr, 0, 0},
        {"hmac-sha256-12x", OMU_R_BADNUMBER, nullptr, 0, 0},
        {"hmac-sha2567", OMU_R_NOTFOUND, nullptr, 0, 0},
        {"hmac-sha", OMU_R_NOTFOUND, nullptr, 0, 0},
        {"", OMU_R_NOTFOUND, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        const dns_name_t *name = nullptr;
        unsigned int type = 0;
        omu_uint16_t bits = 0;
        ASSERT_EQ(ns_config_getkeyalgorithm2(c.text, &name, &type, &bits), c.result) << c.text;
        // The outputs are compared only after a success; for a refusal the result alone counts.
        if (c.result != OMU_R_SUCCESS) continue;
        // This compares pointers: the name must be the library's own object, not just an equal
        // one.
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
    }
    // Only the outputs asked for are written.
    omu_uint16_t bits = 0;
    // A null name pointer means that the name is not wanted; the bits are still written, 160 being
    // the full length of SHA-1.
    ASSERT_EQ(ns_config_getkeyalgorithm("hmac-sha1", nullptr, &bits), OMU_R_SUCCESS);
    EXPECT_EQ(bits, 160);
}

}  // namespace
