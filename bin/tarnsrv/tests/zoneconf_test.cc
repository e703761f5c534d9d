// Zone statement settings as the zone object receives them: database
// words, journal size, re-signing intervals, per-type options, access
// lists shared through the view, the reuse test, and the update-policy
// tables (rules, "zonesub", "local", failures that keep the old table).
#include <dns/acl.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <string>
#include <vector>

#include "daemon_testutil.h"

namespace {

// Runs zone statements through ns_zone_configure and checks what the zone object then holds. A
// test hands configuration text to configure(), which parses it, picks one zone statement, creates
// a zone or takes one passed in, and applies the statement to it. The test then reads the result
// back through the zone's getters, through dbwords() and rules(), or from the messages gathered in
// log_. Zones and views made on the way are recorded in zones_ and views_, and TearDown() releases
// them, so the pointers that tests hold are borrowed.
class ZoneConfTest : public ConfigTest {
   protected:
    void TearDown() override {
        // The loop variable is a reference to the stored pointer because dns_zone_detach takes its
        // address. Zones go before the views, since a zone may still point to one of them.
        for (dns_zone_t *&z : zones_) {
            dns_zone_setview(z, nullptr);  // an unmanaged zone leaves without its view
            dns_zone_detach(&z);
        }
        for (dns_view_t *&v : views_) dns_view_detach(&v);
        // LocalPolicyGrantsTheSessionKey points this global at a server whose key name lives on
        // that test's stack. Without the reset a later test would follow a dangling pointer, and
        // the "local" row that expects no session key would see a server.
        ns_g_server = nullptr;
        ConfigTest::TearDown();
    }

    // Makes a new view of class 1 (IN) on each call, even for a name used before, so nothing that
    // an earlier view cached carries over. The reference stays in views_; callers must not detach
    // the result.
    dns_view_t *view(const char *name) {
        dns_view_t *v = nullptr;
        EXPECT_EQ(dns_view_create(mctx_, 1, name, &v), OMU_R_SUCCESS);
        views_.push_back(v);
        return v;
    }

    // Configures zone number `index` (0-based, counting zones inside the
    // first view when there is one, else at top level) of `text`.
    omu_result_t configure(const std::string &text, dns_zone_t **zonep, dns_view_t *v = nullptr,
                           int index = 0, dns_zone_t *reuse = nullptr) {
        const cfg_obj_t *conf = parse(text);
        // Text that does not parse ends here with *zonep untouched, so a caller that starts from
        // null still has null.
        if (conf == nullptr) return OMU_R_FAILURE;
        const cfg_obj_t *vconfig = nullptr;
        const cfg_obj_t *zones = get(conf, "zone");
        const cfg_obj_t *views = get(conf, "view");
        // Once the text has a view, only the first view's zones count and top-level zones are out
        // of reach. Without one, vconfig stays null and the zone is configured as a top-level one.
        if (views != nullptr) {
            vconfig = cfg_listelt_value(cfg_list_first(views));
            zones = get(cfg_tuple_get(vconfig, "options"), "zone");
        }
        const cfg_listelt_t *e = cfg_list_first(zones);
        // The walk does not look for the end of the list, so index must be lower than the number
        // of zones in the chosen scope. Index 1 takes one step and lands on the second zone.
        for (int i = 0; i < index; i++) e = cfg_list_next(e);
        zconfig_ = cfg_listelt_value(e);
        // A zone passed in as reuse keeps its origin and view, and v is ignored for it. That is
        // how a test applies a second configuration on top of an earlier one.
        dns_zone_t *zone = reuse;
        if (zone == nullptr) {
            EXPECT_EQ(dns_zone_create(&zone, mctx_), OMU_R_SUCCESS);
            // Recorded straight after creation, so that TearDown() releases the zone even when a
            // later step here fails.
            zones_.push_back(zone);
            dns_fixedname_t f;
            dns_name_t *origin = dns_fixedname_initname(&f);
            omu_buffer_t b;
            const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig_, "name"));
            omu_buffer_init(&b, const_cast<char *>(zname), static_cast<unsigned int>(strlen(zname)));
            // A buffer starts out empty even when it lies over existing text. Adding the length
            // marks the characters as present; without this dns_name_fromtext would find nothing
            // to read.
            omu_buffer_add(&b, static_cast<unsigned int>(strlen(zname)));
            // Names without a final dot are completed with the root, so "z" becomes the absolute
            // name "z.".
            EXPECT_EQ(dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
            EXPECT_EQ(dns_zone_setorigin(zone, origin), OMU_R_SUCCESS);
            if (v != nullptr) dns_zone_setview(zone, v);
        }
        // The ACL context lives for this one call. Two zones configured by separate calls can
        // therefore not share a list through it, which InheritedListsAreSharedThroughTheView
        // depends on.
        cfg_aclconfctx_t actx;
        cfg_aclconfctx_init(&actx);
        omu_result_t result = ns_zone_configure(conf, vconfig, zconfig_, &actx, zone);
        cfg_aclconfctx_destroy(&actx);
        *zonep = zone;
        // The zone is handed out on failure too, so a test can inspect what a refused
        // configuration left behind.
        return result;
    }

    // Returns the zone's database type and its arguments as separate strings. They are copied
    // before the null-terminated array goes back to mctx_ in a single free.
    std::vector<std::string> dbwords(dns_zone_t *zone) {
        char **argv = nullptr;
        EXPECT_EQ(dns_zone_getdbtype(zone, &argv, mctx_), OMU_R_SUCCESS);
        std::vector<std::string> words;
        for (char **p = argv; p != nullptr && *p != nullptr; p++) words.push_back(*p);
        if (argv != nullptr) omu_mem_free(mctx_, argv);
        return words;
    }

    // The rules of the zone's update-policy table as text.
    std::vector<std::string> rules(dns_zone_t *zone) {
        // Each rule becomes "grant|deny identity matchtype name types...", with match type and
        // record types as numbers. For example, "grant k1. name host.z. A AAAA" reads "grant k1 0
        // host.z 1 28": 0 for "name", 1 for A and 28 for AAAA. The result is empty when the zone
        // has no table as well as when the table has no rules.
        std::vector<std::string> out;
        dns_ssutable_t *table = nullptr;
        dns_zone_getssutable(zone, &table);
        if (table == nullptr) return out;
        dns_ssurule_t *rule = nullptr;
        // Any result other than success ends the walk, the normal end of the rules included.
        for (omu_result_t r = dns_ssutable_firstrule(table, &rule); r == OMU_R_SUCCESS;) {
            char id[DNS_NAME_FORMATSIZE], name[DNS_NAME_FORMATSIZE];
            dns_name_format(dns_ssurule_identity(rule), id, sizeof(id));
            dns_name_format(dns_ssurule_name(rule), name, sizeof(name));
            // The type array is read in place and not freed here, so it must not be used after the
            // table is detached.
            dns_rdatatype_t *types = nullptr;
            unsigned int n = dns_ssurule_types(rule, &types);
            // Appended piece by piece: g++ -O3 misreads a chain of + here.
            std::string s = dns_ssurule_isgrant(rule) ? "grant " : "deny ";
            s.append(id).append(" ");
            s.append(std::to_string(dns_ssurule_matchtype(rule))).append(" ").append(name);
            for (unsigned int i = 0; i < n; i++) s.append(" ").append(std::to_string(types[i]));
            out.push_back(s);
            // The successor is fetched into a fresh null pointer, because rule is still needed as
            // the starting point of the call.
            dns_ssurule_t *next = nullptr;
            r = dns_ssutable_nextrule(rule, &next);
            rule = next;
        }
        // Gives back the reference that dns_zone_getssutable handed out. The text in out is a copy
        // and outlives it.
        dns_ssutable_detach(&table);
        return out;
    }

    // The zone statement configure() picked last. Each call that gets past parsing replaces it.
    const cfg_obj_t *zconfig_ = nullptr;
    // One entry for each zone created. A reused zone is not entered again, as TearDown() would
    // then detach it twice.
    std::vector<dns_zone_t *> zones_;
    std::vector<dns_view_t *> views_;
};

// The "database" string is split at spaces and tabs, with runs of them and those at either end
// dropped. Without the statement the type is "rbt".
TEST_F(ZoneConfTest, DatabaseWords) {
    struct {
        const char *database;  // null: no "database"
        omu_result_t result;
        std::vector<std::string> words;
    } cases[] = {
        {nullptr, OMU_R_SUCCESS, {"rbt"}},
        {"\"\t _builtin  empty\t\ta.example.  b.example. \"", OMU_R_SUCCESS,
         {"_builtin", "empty", "a.example.", "b.example."}},
        {"rbt64", OMU_R_SUCCESS, {"rbt64"}},
        // No word at all: refused at its place in the file.
        {"\"  \t \"", DNS_R_SYNTAX, {}},
        {"\"\"", DNS_R_SYNTAX, {}},
    };
    for (const auto &c : cases) {
        std::string text = "zone z {\n type master;\n file \"z.db\";\n";
        if (c.database != nullptr) text += std::string(" database ") + c.database + ";\n";
        text += "};";
        // Cleared for each row, so that a message from an earlier row cannot satisfy the check
        // below.
        log_.clear();
        dns_zone_t *zone = nullptr;
        ASSERT_EQ(configure(text, &zone), c.result) << text;
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(dbwords(zone), c.words) << text;
        } else {
            EXPECT_NE(log_.text().find("none:4: zone 'z': database has no type"),
                      std::string::npos)
                << log_.text();
        }
    }
}

// Covers the upper limit of the journal size and the unit of the second "sig-validity-interval"
// number.
TEST_F(ZoneConfTest, JournalSizeAndResigning) {
    // With a validity of 7 days the second number counts hours, so "7 24" gives 24 * 3600 = 86400
    // seconds. With 8 days it counts days, so "8 1" gives 86400 as well. Left out, it is a quarter
    // of the validity: 86400 / 4 = 21600 for one day and 2592000 / 4 = 648000 for the built-in 30
    // days. The journal limit is the largest signed 32-bit value; one more is a range error.
    struct {
        const char *options;
        omu_result_t result;
        omu_int32_t journal;
        omu_uint32_t validity, resign;
    } cases[] = {
        {"", OMU_R_SUCCESS, 2147483647, 30 * 86400, 648000},  // built-in: unlimited, 30 days
        {"max-journal-size 2147483647;", OMU_R_SUCCESS, 2147483647, 30 * 86400, 648000},
        {"max-journal-size 4096;", OMU_R_SUCCESS, 4096, 30 * 86400, 648000},
        {"max-journal-size 2147483648;", OMU_R_RANGE, 0, 0, 0},
        {"sig-validity-interval 7 24;", OMU_R_SUCCESS, 2147483647, 7 * 86400, 86400},  // hours
        {"sig-validity-interval 8 1;", OMU_R_SUCCESS, 2147483647, 8 * 86400, 86400},   // days
        {"sig-validity-interval 1;", OMU_R_SUCCESS, 2147483647, 86400, 21600},
    };
    for (const auto &c : cases) {
        log_.clear();
        dns_zone_t *zone = nullptr;
        std::string text = std::string("zone z { type master; file \"z\"; ") + c.options + " };";
        ASSERT_EQ(configure(text, &zone), c.result) << c.options;
        if (c.result != OMU_R_SUCCESS) {
            // The expected message holds the value of the one failing row. A further failing row
            // would need a message of its own.
            EXPECT_NE(log_.text().find("'max-journal-size 2147483648' is too large"),
                      std::string::npos)
                << log_.text();
            // After a failure the zone's values are not compared, so the zeros in that row are
            // only placeholders.
            continue;
        }
        EXPECT_EQ(dns_zone_getjournalsize(zone), c.journal) << c.options;
        EXPECT_EQ(dns_zone_getsigvalidityinterval(zone), c.validity) << c.options;
        EXPECT_EQ(dns_zone_getsigresigninginterval(zone), c.resign) << c.options;
    }
}

// Checks which option bits a zone ends up with, depending on its type, the view's defaults and its
// own statements.
TEST_F(ZoneConfTest, OptionBitsPerZoneType) {
    const unsigned int names = DNS_ZONEOPT_CHECKNAMES, namesfail = DNS_ZONEOPT_CHECKNAMESFAIL;
    // Bits in set must be on and bits in clear must be off; a bit in neither is not checked. A
    // mode can take two bits: "check-mx fail" turns on CHECKMX and CHECKMXFAIL, and
    // "check-mx-cname ignore" keeps WARNMXCNAME on beside IGNOREMXCNAME.
    struct {
        const char *text;
        int index;
        unsigned int set, clear;
    } cases[] = {
        // Built-in check-names: master fail, slave warn.
        {"zone z { type master; file \"z\"; };", 0,
         names | namesfail | DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKINTEGRITY |
             DNS_ZONEOPT_CHECKSIBLING | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKDUPRR |
             DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_UPDATECHECKKSK,
         DNS_ZONEOPT_CHECKMXFAIL | DNS_ZONEOPT_IGNOREMXCNAME | DNS_ZONEOPT_IXFRFROMDIFFS |
             DNS_ZONEOPT_NOTIFYTOSOA},
        {"zone z { type slave; masters { 192.0.2.1; }; };", 0,
         names | DNS_ZONEOPT_TRYTCPREFRESH | DNS_ZONEOPT_USEALTXFRSRC, namesfail},
        // A view's "master" turns it on for its master zones only.
        {"view v { ixfr-from-differences master; zone m { type master; file \"m\"; };"
         " zone s { type slave; masters { 192.0.2.1; }; }; };",
         0, DNS_ZONEOPT_IXFRFROMDIFFS, 0},
        {"view v { ixfr-from-differences master; zone m { type master; file \"m\"; };"
         " zone s { type slave; masters { 192.0.2.1; }; }; };",
         1, 0, DNS_ZONEOPT_IXFRFROMDIFFS | DNS_ZONEOPT_USEALTXFRSRC},
        {"view v { ixfr-from-differences slave; zone s { type slave; masters { 192.0.2.1; }; };"
         " };",
         0, DNS_ZONEOPT_IXFRFROMDIFFS, 0},
        // Several primaries make "multi-master" count; one does not.
        {"zone s { type slave; multi-master yes; masters { 192.0.2.1; 192.0.2.2; }; };", 0,
         DNS_ZONEOPT_MULTIMASTER, 0},
        {"zone s { type slave; multi-master yes; masters { 192.0.2.1; }; };", 0, 0,
         DNS_ZONEOPT_MULTIMASTER},
        {"zone z { type master; file \"z\"; check-names ignore; check-mx fail;"
         " check-mx-cname ignore; check-srv-cname fail; check-dup-records ignore; };",
         0, DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL | DNS_ZONEOPT_WARNMXCNAME |
                DNS_ZONEOPT_IGNOREMXCNAME,
         names | namesfail | DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_IGNORESRVCNAME |
             DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL},
    };
    for (const auto &c : cases) {
        // The view's name has to fit the text because it affects USEALTXFRSRC: the slave zone at
        // top level expects the bit on in "_default", while the one in view "v" expects it off.
        dns_view_t *v = view(strstr(c.text, "view v") != nullptr ? "v" : "_default");
        dns_zone_t *zone = nullptr;
        ASSERT_EQ(configure(c.text, &zone, v, c.index), OMU_R_SUCCESS) << c.text;
        const unsigned int options = dns_zone_getoptions(zone);
        // Comparing with the whole mask demands each of its bits; a plain non-zero test would pass
        // with just one of them on.
        EXPECT_EQ(options & c.set, c.set) << c.text << " #" << c.index;
        EXPECT_EQ(options & c.clear, 0u) << c.text << " #" << c.index;
    }
}

// A stub zone gets the refresh and transfer-in settings but none of the checks on zone content.
TEST_F(ZoneConfTest, StubZonesGetOnlyTheirSettings) {
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(configure("zone s { type stub; masters { 192.0.2.1; }; max-transfer-time-in 3; };",
                        &zone, view("v")),
              OMU_R_SUCCESS);
    // The statement counts minutes and the zone stores seconds: 3 * 60 = 180.
    EXPECT_EQ(dns_zone_getmaxxfrin(zone), 180u);
    // A master zone has these four bits on by default, as OptionBitsPerZoneType shows, so finding
    // them off means the master-only step was skipped.
    const unsigned int options = dns_zone_getoptions(zone);
    EXPECT_EQ(options & (DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKSIBLING |
                         DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKWILDCARD),
              0u);
    EXPECT_NE(options & DNS_ZONEOPT_TRYTCPREFRESH, 0u);
    EXPECT_EQ(dns_zone_getxfracl(zone), nullptr);  // no transfers out
}

// A zone without its own list must hold the view's very ACL object, not an equal copy, so the
// checks compare pointers.
TEST_F(ZoneConfTest, InheritedListsAreSharedThroughTheView) {
    const char *text =
        "view v { allow-query { 10.0.0.0/8; }; zone a { type master; file \"a\"; };"
        " zone b { type master; file \"b\"; };"
        " zone c { type master; file \"c\"; allow-query { 192.0.2.0/24; }; }; };";
    dns_view_t *v = view("v");
    dns_zone_t *a = nullptr, *b = nullptr, *c = nullptr;
    // The three calls parse the text anew but pass the same view object. That view is what lets
    // zone b find the list already made for zone a.
    ASSERT_EQ(configure(text, &a, v, 0), OMU_R_SUCCESS);
    ASSERT_EQ(configure(text, &b, v, 1), OMU_R_SUCCESS);
    ASSERT_EQ(configure(text, &c, v, 2), OMU_R_SUCCESS);
    // Has to come first: if no list were set at all, the two equality checks below would compare
    // null with null and pass.
    ASSERT_NE(dns_zone_getqueryacl(a), nullptr);
    EXPECT_EQ(dns_zone_getqueryacl(a), dns_zone_getqueryacl(b));
    EXPECT_EQ(dns_zone_getqueryacl(a), v->queryacl);
    EXPECT_NE(dns_zone_getqueryacl(c), v->queryacl);  // its own, private
    EXPECT_EQ(dns_zone_getxfracl(a), v->transferacl);  // the built-in "any", shared too
    EXPECT_EQ(dns_zone_getupdateacl(a), nullptr);      // no built-in allow-update
}

// The warning belongs to the view, not to the zone, although zones are configured one at a time.
TEST_F(ZoneConfTest, BuiltinTransferListIsReportedOncePerView) {
    const char *text =
        "view v { zone a { type master; file \"a\"; }; zone b { type master; file \"b\"; };"
        " zone c { type master; file \"c\"; allow-transfer { none; }; }; };";
    const std::string warning = "view 'v': zones without allow-transfer allow transfers to any host";
    dns_view_t *v = view("v");
    dns_zone_t *zone = nullptr;
    log_.clear();
    // Zones a and b both fall back to the built-in list, and zone c has its own. The warning is
    // due at a and must not return at b, so the fact that it was given has to outlast a single
    // call.
    for (int i = 0; i < 3; i++) ASSERT_EQ(configure(text, &zone, v, i), OMU_R_SUCCESS);
    std::string log = log_.text();
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // Searching again from one character past the first hit finds a second copy if there is one;
    // none means exactly one warning.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;

    // An allow-transfer of the view or the options says nothing.
    log_.clear();
    // Here the list comes from the options block and reaches the zone through view "w", so the
    // built-in one is not used.
    ASSERT_EQ(configure("options { allow-transfer { 10.0.0.1; }; }; view w {"
                        " zone a { type master; file \"a\"; }; };",
                        &zone, view("w")),
              OMU_R_SUCCESS);
    EXPECT_EQ(log_.text().find("allow transfers to any host"), std::string::npos);
}

// A list that admits clients by address draws the warning, "any" included. A list that admits by
// key, or nobody, does not.
TEST_F(ZoneConfTest, InsecureUpdateListsAreReported) {
    struct {
        const char *update;
        bool warned;
    } cases[] = {
        {"allow-update { any; };", true},
        {"allow-update { 192.0.2.0/24; };", true},
        {"allow-update { key k; };", false},
        {"allow-update { none; };", false},
    };
    for (const auto &c : cases) {
        log_.clear();
        dns_zone_t *zone = nullptr;
        // The key statement is present in each row so that the row naming key k refers to a
        // defined key.
        std::string text = "key k { algorithm hmac-sha256; secret \"aaaa\"; };"
                           "zone z { type master; file \"z\"; " +
                           std::string(c.update) + " };";
        ASSERT_EQ(configure(text, &zone), OMU_R_SUCCESS) << c.update;
        // The search result is turned into a bool, so one check covers both the rows that expect
        // the warning and those that expect silence.
        EXPECT_EQ(log_.text().find("zone 'z' allows updates by IP address, which is insecure") !=
                      std::string::npos,
                  c.warned)
            << c.update << "\n" << log_.text();
    }
}

// Same zone text, different view name: the alternate transfer source is on by default in
// "_default" and off in a named view.
TEST_F(ZoneConfTest, AltTransferSourceFollowsTheViewName) {
    dns_zone_t *zone = nullptr;
    const char *text = "zone s { type slave; masters { 192.0.2.1; }; };";
    ASSERT_EQ(configure(text, &zone, view("_default")), OMU_R_SUCCESS);
    EXPECT_NE(dns_zone_getoptions(zone) & DNS_ZONEOPT_USEALTXFRSRC, 0u);
    // No zone is passed for reuse, so this creates a second one and overwrites the pointer. The
    // first is still held in zones_.
    ASSERT_EQ(configure(text, &zone, view("internal")), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getoptions(zone) & DNS_ZONEOPT_USEALTXFRSRC, 0u);
}

// Decides whether an existing zone object can take a new statement or has to be replaced. The zone
// is configured once and the rows are only compared with it, so their order does not matter.
TEST_F(ZoneConfTest, Reusable) {
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(configure("zone z { type master; file \"z.db\"; };", &zone), OMU_R_SUCCESS);
    // The type and the file name have to match, while a setting such as "notify" may change. File
    // names are compared as text, so "./z.db" is refused though it names the same file as "z.db".
    // The slave row keeps the file name, which leaves the type as the reason for its refusal.
    struct {
        const char *text;
        bool reusable;
    } cases[] = {
        {"zone z { type master; file \"z.db\"; };", true},
        {"zone z { type master; file \"z.db\"; notify no; };", true},
        {"zone z { type master; file \"z.DB\"; };", false},  // any byte
        {"zone z { type master; file \"./z.db\"; };", false},
        {"zone z { type master; database \"_builtin empty a. b.\"; };", false},  // file removed
        {"zone z { type slave; file \"z.db\"; masters { 192.0.2.1; }; };", false},
    };
    for (const auto &c : cases) {
        const cfg_obj_t *conf = parse(c.text);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(ns_zone_reusable(zone, cfg_listelt_value(cfg_list_first(get(conf, "zone")))),
                  c.reusable)
            << c.text;
    }
    // The opposite of the removed file above: a zone that had no file gains one, which rules out
    // reuse too.
    dns_zone_t *nofile = nullptr;
    ASSERT_EQ(configure("zone y { type master; database \"_builtin empty a. b.\"; };", &nofile),
              OMU_R_SUCCESS);
    const cfg_obj_t *added = parse("zone y { type master; file \"y\"; };");
    EXPECT_FALSE(ns_zone_reusable(nofile, cfg_listelt_value(cfg_list_first(get(added, "zone")))));
}

// Checks how policy statements turn into table rules, including the number each match type is
// stored as.
TEST_F(ZoneConfTest, UpdatePolicyTables) {
    // Match type words are accepted in any case ("KRB5-SELF" gives 6), while the identity keeps
    // its spelling ("K1" stays "K1"). In "zonesub TXT" the rule gets the origin z, match type 1 as
    // for "subdomain", and type 16 for TXT.
    struct {
        const char *policy;
        std::vector<std::string> rules;
    } cases[] = {
        {"{ grant k1. name host.z. A AAAA; deny k2 subdomain z. ; };",
         {"grant k1 0 host.z 1 28", "deny k2 1 z"}},
        // zonesub has no name of its own: the origin, as a subdomain rule.
        {"{ grant k1 zonesub TXT; };", {"grant k1 1 z 16"}},
        {"{ grant K1 KRB5-SELF . A; grant k1 ms-self . A; grant k1 ms-subdomain . A;"
         " grant k1 krb5-subdomain . A; grant k1 tcp-self . A; grant k1 6to4-self . A;"
         " grant k1 selfsub . A; grant k1 selfwild * A; grant k1 wildcard *.z A;"
         " grant k1 self k1 A; };",
         {"grant K1 6 . 1", "grant k1 7 . 1", "grant k1 8 . 1", "grant k1 9 . 1",
          "grant k1 10 . 1", "grant k1 11 . 1", "grant k1 4 . 1", "grant k1 5 * 1",
          "grant k1 2 *.z 1", "grant k1 3 k1 1"}},
    };
    for (const auto &c : cases) {
        dns_zone_t *zone = nullptr;
        std::string text = std::string("zone z { type master; file \"z\"; update-policy ") +
                           c.policy + " };";
        ASSERT_EQ(configure(text, &zone), OMU_R_SUCCESS) << c.policy << log_.text();
        EXPECT_EQ(rules(zone), c.rules) << c.policy;
    }
    // An empty type list is passed on as no types at all.
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(configure("zone z { type master; file \"z\"; update-policy { grant k name z; }; };",
                        &zone),
              OMU_R_SUCCESS);
    EXPECT_EQ(rules(zone), (std::vector<std::string>{"grant k 0 z"}));
}

// A policy that cannot be built must leave the zone with the table it had.
TEST_F(ZoneConfTest, UpdatePolicyFailuresKeepTheOldTable) {
    dns_zone_t *zone = nullptr;
    const std::string head = "zone z { type master; file \"z\"; ";
    // Sets the table that must survive the failures below. The loop passes this same zone as
    // reuse, since a new one would have no earlier table to keep.
    ASSERT_EQ(configure(head + "update-policy { grant k name z A; }; };", &zone), OMU_R_SUCCESS);
    const std::vector<std::string> before = {"grant k 0 z 1"};
    ASSERT_EQ(rules(zone), before);

    // In the first row two valid rules precede the unknown type. If rules went into the live table
    // as they were read, a and b would show up there. The "local" row relies on ns_g_server being
    // null.
    struct {
        const char *policy;
        omu_result_t result;
        const char *message;
    } cases[] = {
        {"{ grant a name z A; grant b name z A; grant c name z A BOGUS; }", DNS_R_UNKNOWN,
         "none:1: 'BOGUS' is not a valid type"},
        {"{ grant \"a..b\" name z A; }", DNS_R_EMPTYLABEL, "'a..b' is not a valid name"},
        {"{ grant k name \"x..z\" A; }", DNS_R_EMPTYLABEL, "'x..z' is not a valid name"},
        // No server, so no session key.
        {"local", OMU_R_NOTFOUND,
         "failed to enable auto DDNS policy for zone z: session key not found"},
    };
    for (const auto &c : cases) {
        log_.clear();
        EXPECT_EQ(configure(head + "update-policy " + c.policy + "; };", &zone, nullptr, 0, zone),
                  c.result)
            << c.policy;
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << c.policy << log_.text();
        // Checked after each row, so a failure that damages the table is reported with the policy
        // that caused it.
        EXPECT_EQ(rules(zone), before) << c.policy;
    }
    // Removing the statement removes the table.
    ASSERT_EQ(configure(head + "};", &zone, nullptr, 0, zone), OMU_R_SUCCESS);
    EXPECT_TRUE(rules(zone).empty());
}

// Shows that "update-policy local" becomes one rule for the server's session key.
TEST_F(ZoneConfTest, LocalPolicyGrantsTheSessionKey) {
    // Static and value-initialized, so members not set below are zero or null.
    static ns_server_t server{};
    dns_fixedname_t f;
    dns_name_t *keyname = dns_fixedname_initname(&f);
    omu_buffer_t b;
    char text[] = "local-ddns";
    // One less than the array size leaves out the terminating null character, which is not part of
    // the name.
    omu_buffer_init(&b, text, sizeof(text) - 1);
    omu_buffer_add(&b, sizeof(text) - 1);
    ASSERT_EQ(dns_name_fromtext(keyname, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    server.session_keyname = keyname;
    dns_zone_t *zone = nullptr;
    // Configured while ns_g_server is still null; this pass only provides a zone with its origin
    // set.
    ASSERT_EQ(configure("zone example { type master; file \"z\"; };", &zone), OMU_R_SUCCESS);
    // Only the policy step reads this stand-in server's session key name.
    ns_g_server = &server;
    const cfg_obj_t *conf = parse("zone example { type master; file \"z\"; update-policy local; };");
    const cfg_obj_t *zconfig = cfg_listelt_value(cfg_list_first(get(conf, "zone")));
    // Calls the policy step directly instead of going through ns_zone_configure, so no other step
    // meets the nearly empty server.
    ASSERT_EQ(configure_zone_ssutable(cfg_tuple_get(zconfig, "options"), zone, "example"),
              OMU_R_SUCCESS);
    // The rule grants local-ddns the whole zone: match type 1 (subdomain) at the origin, and
    // record type 255, which is ANY in DNS.
    EXPECT_EQ(rules(zone), (std::vector<std::string>{"grant local-ddns 1 example 255"}));
}

}  // namespace
