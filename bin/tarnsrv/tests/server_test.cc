// The server object and the configuration load, driven on a real server
// task with real task, timer and socket managers: bad configurations and
// what they leave, views and zones kept across reloads, the automatic
// empty zones, the session key, caches shared between views, the
// blackhole, the reload protocol; and the view helpers on their own.
#include <gtest/gtest.h>

#include <dns/cache.h>
#include <dns/dispatch.h>
#include <dns/forward.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/resolver.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/rbt.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/resource.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <omucfg/tarnconf.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon_testutil.h"
#include "server_fixture.h"
#include "server_p.h"

using namespace nsserver;

namespace {

// Reads the whole file into a string. A file that cannot be opened gives an empty string and no
// error, so callers compare the result with text that is not empty.
std::string readfile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts the places where needle starts. The search moves on by one character, so overlapping
// matches count as well: "aa" occurs twice in "aaa".
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        n++;
    return n;
}

// The name returned lives inside *fixed, so it is good for as long as fixed is and changes if
// fixed is used again. A name that does not parse is recorded as a failure, but the test goes on.
dns_name_t *name_of(const char *text, dns_fixedname_t *fixed) {
    EXPECT_EQ(name_fromstring(text, fixed), OMU_R_SUCCESS);
    return dns_fixedname_name(fixed);
}

// The small server, in /tmp/tarnsrv-server-XXXXXX.
class ServerTest : public ServerFixture {
   protected:
    ServerTest() : ServerFixture("tarnsrv-server-") {}

    // The options every test configuration shares.
    std::string base(const std::string &extra = "") const {
        // extra lands inside the options block, so it must be made of whole statements with their
        // semicolons; zones, views and keys are appended after the result. With directory set to
        // dir_, a relative name such as "example.db" is found where writezone puts it.
        return "options {\n"
               "\tdirectory \"" + dir_ + "\";\n"
               "\tpid-file none;\n"
               "\tlisten-on-v6 { none; };\n" +
               extra + "};\n";
    }

    // Writes the smallest useful master file. The origin is given without its final dot, which is
    // added here: "example" gives the name server ns.example., and the relative owner "ns"
    // supplies its address inside the zone.
    void writezone(const std::string &file, const std::string &origin) {
        std::ofstream f(dir_ + "/" + file);
        f << "$TTL 300\n@ IN SOA ns." << origin << ". host." << origin << ". 1 3600 600 86400 300\n"
          << "@ IN NS ns." << origin << ".\nns IN A 192.0.2.1\n";
    }

    omu_result_t load(const std::string &text, bool first = false) {
        return load_text(text, first);
    }

    // Returns a borrowed pointer, which lasts as long as the server's list holds the view. After a
    // successful reload the list holds new views, so an older pointer may then be compared but not
    // read. The class is part of the key: two views may share a name.
    dns_view_t *findview(const char *name, dns_rdataclass_t rdclass = rdclass_in) {
        dns_view_t *view = nullptr;
        if (dns_viewlist_find(&server_->viewlist, name, rdclass, &view) != OMU_R_SUCCESS)
            return nullptr;
        // Copied first, because the detach works on view itself.
        dns_view_t *raw = view;
        dns_view_detach(&view);  // the server's list still holds it
        return raw;
    }

    // Returns a borrowed pointer like findview. A null view gives null, so findzone(findview(...),
    // ...) can be written in one go, but a null result alone does not tell a missing view from a
    // missing zone.
    dns_zone_t *findzone(dns_view_t *view, const char *origin) {
        dns_fixedname_t fixed;
        dns_zone_t *zone = nullptr;
        if (view == nullptr ||
            dns_view_findzone(view, name_of(origin, &fixed), &zone) != OMU_R_SUCCESS)
            return nullptr;
        dns_zone_t *raw = zone;
        dns_zone_detach(&zone);  // the view still holds it
        return raw;
    }
};

// ---- Bad configurations ----

struct BadConfig {
    // Shown in failure messages and also turned into the test's name, so two entries must still
    // differ once their punctuation and spaces have become underscores.
    const char *what;
    std::string text;  // appended to the shared options
};

// Googletest builds a new fixture object for every parameter, so what a refused load leaves in one
// case does not reach the next.
class BadConfigTest : public ServerTest, public ::testing::WithParamInterface<BadConfig> {};

// Each is refused at start and on reload, with the file and line of the
// mistake in the log, and a refused reload leaves the old views serving.
TEST_P(BadConfigTest, RefusedAtStartAndOnReloadWithFileAndLine) {
    const BadConfig &bad = GetParam();
    writezone("example.db", "example");
    const std::string good = base() + "zone \"example\" { type master; file \"example.db\"; };\n";
    const std::string text = base() + bad.text;

    // Emptied before each load that is checked, so that a position found in the log comes from
    // that load and not from an earlier one.
    log_.clear();
    EXPECT_NE(load(text, true), OMU_R_SUCCESS) << bad.what;
    // Not even the built-in view may be left behind when the first load fails.
    EXPECT_TRUE(OMU_LIST_EMPTY(server_->viewlist)) << bad.what;
    EXPECT_NE(log_.text().find(conffile_ + ":"), std::string::npos) << bad.what << "\n"
                                                                     << log_.text();

    // The same server object must take a good file after a refused one, so the refused start may
    // not leave it half set up.
    ASSERT_EQ(load(good), OMU_R_SUCCESS) << log_.text();
    dns_view_t *before = findview("_default");
    dns_zone_t *zone = findzone(before, "example");
    ASSERT_NE(zone, nullptr);

    log_.clear();
    EXPECT_NE(load(text), OMU_R_SUCCESS) << bad.what;
    EXPECT_NE(log_.text().find(conffile_ + ":"), std::string::npos) << bad.what << "\n"
                                                                     << log_.text();
    EXPECT_EQ(findview("_default"), before) << bad.what;
    // Looked up through the old view: a load can move zones to its new views before it fails, and
    // then they have to be back here.
    EXPECT_EQ(findzone(before, "example"), zone) << bad.what;
}

// Each text holds one mistake. The syntax error is the missing semicolon after "master"; the
// wrong-class zone says chaos inside a view of class in; 70000 is above 65535, the largest port;
// the channel names both a file and syslog as its destination.
INSTANTIATE_TEST_SUITE_P(
    Load, BadConfigTest,
    ::testing::Values(
        BadConfig{"syntax error", "zone \"example\" { type master file \"example.db\"; };\n"},
        BadConfig{"duplicate zone",
                  "zone \"example\" { type master; file \"example.db\"; };\n"
                  "zone \"example\" { type master; file \"example.db\"; };\n"},
        BadConfig{"wrong-class zone",
                  "view \"v\" in {\n"
                  "\tzone \"example\" chaos { type master; file \"example.db\"; };\n};\n"},
        BadConfig{"bad secret", "key \"k\" { algorithm hmac-sha256; secret \"@@@\"; };\n"},
        BadConfig{"unknown algorithm", "key \"k\" { algorithm hmac-sha999; secret \"AAAA\"; };\n"},
        BadConfig{"port 70000", "zone \"example\" { type master; file \"example.db\";\n"
                                "\tforwarders port 70000 { 192.0.2.1; }; };\n"},
        BadConfig{"two-destination channel",
                  "logging { channel c { file \"a.log\"; syslog daemon; }; };\n"}),
    [](const ::testing::TestParamInfo<BadConfig> &info) {
        // Googletest accepts letters, digits and underscores in a parameter's name, so
        // "two-destination channel" becomes "two_destination_channel".
        std::string s = info.param.what;
        // The cast matters where char is signed: isalnum is undefined for negative values other
        // than EOF.
        for (char &c : s)
            if (!isalnum((unsigned char)c)) c = '_';
        return s;
    });

// ---- Views and zones across reloads ----

TEST_F(ServerTest, ReloadKeepsUnchangedZonesAndReportsDroppedOnes) {
    for (const char *z : {"a", "b", "c"}) writezone(std::string(z) + ".db", z);
    // Builds one master zone statement per name, on the file written for it above. The words for
    // "a" are the same in both loads, which is what makes it an unchanged zone.
    auto zones = [](std::initializer_list<const char *> names) {
        std::string s;
        for (const char *z : names)
            s += std::string("zone \"") + z + "\" { type master; file \"" + z + ".db\"; };\n";
        return s;
    };
    ASSERT_EQ(load(base() + zones({"a", "b"}), true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *v1 = findview("_default");
    ASSERT_NE(v1, nullptr);
    dns_zone_t *a1 = findzone(v1, "a");
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(findzone(v1, "b"), nullptr);
    // Saved now, because v1 itself may be gone once the reload has replaced the view list.
    dns_cache_t *cache1 = v1->cache;

    log_.clear();
    ASSERT_EQ(load(base() + zones({"a", "c"})), OMU_R_SUCCESS) << log_.text();
    dns_view_t *v2 = findview("_default");
    ASSERT_NE(v2, nullptr);
    EXPECT_NE(v2, v1) << "every load builds new views";
    EXPECT_EQ(findzone(v2, "a"), a1) << "an unchanged zone is the same object";
    // A reused zone has to be pointed at its new view as well as being listed there; otherwise it
    // would still refer to the view that was dropped.
    EXPECT_EQ(dns_zone_getview(a1), v2);
    EXPECT_EQ(findzone(v2, "b"), nullptr);
    EXPECT_NE(findzone(v2, "c"), nullptr);
    EXPECT_EQ(v2->cache, cache1) << "the cache is carried over";
    std::string text = log_.text();
    EXPECT_NE(text.find("zone b/IN: (master) removed"), std::string::npos) << text;
    // Exactly one report, which is b's. Zone a moved to the new view and c is new, so neither
    // counts as removed.
    EXPECT_EQ(count(text, "(master) removed"), 1u) << text;
    EXPECT_EQ(text.find("zone a/IN: (master) removed"), std::string::npos) << text;

    // A zone whose type changes is a new object.
    log_.clear();
    ASSERT_EQ(load(base() + "zone \"a\" { type slave; file \"a.db\"; masters { 192.0.2.9; }; };\n"),
              OMU_R_SUCCESS)
        << log_.text();
    EXPECT_NE(findzone(findview("_default"), "a"), a1);
}

TEST_F(ServerTest, ViewsOfOneNameNeedDistinctClassesAndTheBuiltInViewComesLast) {
    std::string two = base() +
                      "view \"v\" in { match-clients { 127.0.0.2; }; };\n"
                      "view \"v\" chaos { };\n";
    ASSERT_EQ(load(two, true), OMU_R_SUCCESS) << log_.text();
    // The two views are told apart by class alone, so the lookup has to name it.
    ASSERT_NE(findview("v", rdclass_in), nullptr);
    ASSERT_NE(findview("v", rdclass_chaos), nullptr);
    dns_view_t *last = OMU_LIST_TAIL(server_->viewlist);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name, "_tarn");
    EXPECT_NE(findview("v", rdclass_in)->matchclients, nullptr);

    log_.clear();
    EXPECT_NE(load(base() + "view \"v\" in { };\nview \"v\" in { };\n"), OMU_R_SUCCESS);
    // The refused file has no chaos view at all, so finding one shows that the list is still the
    // old one.
    EXPECT_NE(findview("v", rdclass_chaos), nullptr) << "the old views stay";
}

// ---- Automatic empty zones ----

TEST_F(ServerTest, RecursiveViewGetsTheSixteenEmptyZonesUnlessDisabledOrConfigured) {
    writezone("zero.db", "0.in-addr.arpa");
    // One name is disabled and another is configured by hand, so the loop below meets all three
    // cases: no zone, the configured zone and the automatic one.
    std::string text = base("\tdisable-empty-zone \"127.IN-ADDR.ARPA\";\n") +
                       "zone \"0.in-addr.arpa\" { type master; file \"zero.db\"; "
                       "zone-statistics yes; };\n";
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *view = findview("_default");
    ASSERT_NE(view, nullptr);
    std::string log = log_.text();

    unsigned int automatic = 0;
    // The table ends with a null pointer.
    for (unsigned int i = 0; ns_server_emptyzones[i] != nullptr; i++) {
        const char *name = ns_server_emptyzones[i];
        dns_zone_t *zone = findzone(view, name);
        // strcmp is enough here because the literals use the table's own upper-case spelling. The
        // zone lookup goes by DNS name, where case does not count, so the lower-case zone
        // statement above is found under it.
        bool disabled = strcmp(name, "127.IN-ADDR.ARPA") == 0;
        bool configured = strcmp(name, "0.IN-ADDR.ARPA") == 0;
        if (disabled) {
            EXPECT_EQ(zone, nullptr) << name;
            continue;
        }
        ASSERT_NE(zone, nullptr) << name;
        // dns_zone_getdbtype allocates the word list from mctx_ and hands it to the caller, who
        // frees it with a single omu_mem_free at the end of the pass. The list ends with a null
        // pointer, which is how argv[4] shows that there are just four words.
        char **argv = nullptr;
        ASSERT_EQ(dns_zone_getdbtype(zone, &argv, mctx_), OMU_R_SUCCESS);
        if (configured) {
            EXPECT_STRNE(argv[0], "_builtin") << "a configured zone wins";
            // Its own "zone-statistics yes" stays (the global default is no).
            EXPECT_NE(dns_zone_getrequeststats(zone), nullptr);
        } else {
            automatic++;
            EXPECT_STREQ(argv[0], "_builtin");
            EXPECT_STREQ(argv[1], "empty");
            EXPECT_STREQ(argv[2], "@");
            EXPECT_STREQ(argv[3], ".");
            EXPECT_EQ(argv[4], nullptr);
            EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
            EXPECT_NE(log.find(std::string("automatic empty zone: ") + name), std::string::npos)
                << name;
        }
        omu_mem_free(mctx_, argv);
    }
    // The two missing from the count are the disabled name and the configured one. This also ties
    // the constant to the real length of the table.
    EXPECT_EQ(automatic, NS_SERVER_NEMPTYZONES - 2);

    // Carried over across a reload with the same words.
    dns_zone_t *before = findzone(view, "254.169.in-addr.arpa");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(load(text), OMU_R_SUCCESS);
    EXPECT_EQ(findzone(findview("_default"), "254.169.in-addr.arpa"), before);

    // An empty-server changes the words: the zone is made anew.
    ASSERT_EQ(load(base("\tempty-server \"ns.example\";\n")), OMU_R_SUCCESS) << log_.text();
    // This load also drops the disabled name and the configured zone, but neither concerns
    // 254.169.in-addr.arpa, so a new object here comes from the changed server name.
    dns_zone_t *after = findzone(findview("_default"), "254.169.in-addr.arpa");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    char **argv = nullptr;
    ASSERT_EQ(dns_zone_getdbtype(after, &argv, mctx_), OMU_R_SUCCESS);
    // The third word is the server name: "@" by default, and the configured name with its final
    // dot otherwise.
    EXPECT_STREQ(argv[2], "ns.example.");
    omu_mem_free(mctx_, argv);
}

TEST_F(ServerTest, NoEmptyZonesWithoutRecursionOrInForwardOnlyDomains) {
    ASSERT_EQ(load(base("\trecursion no;\n"), true), OMU_R_SUCCESS) << log_.text();
    EXPECT_EQ(findzone(findview("_default"), "127.in-addr.arpa"), nullptr);

    // 127.in-addr.arpa lies below the forward-only domain, so a local empty zone there would
    // answer queries that the operator wants forwarded. D.F.IP6.ARPA lies outside it and still
    // gets its zone, which also shows that recursion is back on in this load.
    std::string fwd = base() + "zone \"in-addr.arpa\" { type forward; forward only; "
                               "forwarders { 192.0.2.53; }; };\n";
    ASSERT_EQ(load(fwd), OMU_R_SUCCESS) << log_.text();
    dns_view_t *view = findview("_default");
    EXPECT_EQ(findzone(view, "127.in-addr.arpa"), nullptr);
    EXPECT_NE(findzone(view, "D.F.IP6.ARPA"), nullptr);
}

// ---- Session key ----

TEST_F(ServerTest, SessionKeyFileIsPrivateAndChangesOnlyWithItsSettings) {
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS) << log_.text();
    ASSERT_NE(server_->sessionkey, nullptr);
    struct stat st;
    ASSERT_EQ(stat(keyfile_.c_str(), &st), 0);
    // The file holds the secret in plain text, so only its owner may read or write it. The mask
    // drops the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string first = readfile(keyfile_);
    const std::string head = "key \"local-ddns\" {\n\talgorithm hmac-sha256;\n\tsecret \"";
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the text.
    ASSERT_EQ(first.rfind(head, 0), 0u) << first;
    size_t end = first.find('"', head.size());
    ASSERT_NE(end, std::string::npos);
    // 256 bits are 32 bytes, and base64 writes each group of up to three bytes as four characters:
    // 11 groups, 44 characters with the padding.
    EXPECT_EQ(end - head.size(), 44u) << "a 256-bit secret";
    // Compared to the end of the file, so nothing may follow the one key statement.
    EXPECT_EQ(first.substr(end), "\";\n};\n");
    dns_tsigkey_t *key = server_->sessionkey;

    // The key is in the view's ring under its name.
    dns_tsigkey_t *found = nullptr;
    dns_fixedname_t fixed;
    ASSERT_EQ(dns_view_gettsig(findview("_default"), name_of("local-ddns", &fixed), &found),
              OMU_R_SUCCESS);
    // The ring holds the server's own key object and not a copy. The lookup added a reference,
    // which the detach below gives back.
    EXPECT_EQ(found, key);
    dns_tsigkey_detach(&found);

    log_.clear();
    // The same settings must keep the same secret: a client that has already read the file would
    // otherwise sign with a key the server no longer accepts.
    ASSERT_EQ(load(base()), OMU_R_SUCCESS);
    EXPECT_EQ(server_->sessionkey, key);
    EXPECT_EQ(readfile(keyfile_), first) << "byte-identical";
    EXPECT_EQ(log_.text().find("generating session key"), std::string::npos);

    // The name compares without case: still the same key.
    ASSERT_EQ(load(base("\tsession-keyname \"LOCAL-DDNS\";\n")), OMU_R_SUCCESS);
    EXPECT_EQ(server_->sessionkey, key);

    // A new algorithm needs a new key. The file's text shows the change; comparing addresses would
    // not, since a new key may be placed where the old one was.
    ASSERT_EQ(load(base("\tsession-keyalg hmac-sha512;\n")), OMU_R_SUCCESS) << log_.text();
    ASSERT_NE(server_->sessionkey, nullptr);
    std::string second = readfile(keyfile_);
    EXPECT_NE(second.find("algorithm hmac-sha512;"), std::string::npos) << second;
    // head still gives the right offset although it names hmac-sha256, because "hmac-sha512" has
    // the same length. The secret is now 64 bytes, which is 22 base64 groups or 88 characters.
    end = second.find('"', head.size());
    EXPECT_EQ(end - head.size(), 88u) << "a 512-bit secret";
    ASSERT_EQ(stat(keyfile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Turning the file off takes away three things together: the key, the remembered path and the
    // file on disk. A file left behind would hold a secret that no longer works.
    ASSERT_EQ(load(base("\tsession-keyfile none;\n")), OMU_R_SUCCESS);
    EXPECT_EQ(server_->sessionkey, nullptr);
    EXPECT_EQ(server_->session_keyfile, nullptr);
    EXPECT_NE(access(keyfile_.c_str(), F_OK), 0) << "the file goes with the key";
}

TEST_F(ServerTest, SessionKeyReplacesALinkAtItsNameWithoutFollowingIt) {
    std::string target = dir_ + "/victim";
    { std::ofstream(target) << "untouched\n"; }
    // Must come before the first load, while nothing exists at keyfile_: symlink fails if the name
    // is taken.
    ASSERT_EQ(symlink(target.c_str(), keyfile_.c_str()), 0);
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS) << log_.text();
    EXPECT_EQ(readfile(target), "untouched\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report the regular file behind
    // it, so it could not tell whether the link had been replaced.
    ASSERT_EQ(lstat(keyfile_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ServerTest, GenerateSessionKeyFailureLeavesNoKey) {
    dns_fixedname_t fixed;
    dns_tsigkey_t *key = nullptr;
    const dns_name_t *alg = nullptr;
    unsigned int type = 0;
    omu_uint16_t bits = 0;
    // generate_session_key takes the algorithm both as text and in its looked-up forms, so they
    // are obtained here in the way a caller would.
    ASSERT_EQ(ns_config_getkeyalgorithm2("hmac-sha256", &alg, &type, &bits), OMU_R_SUCCESS);
    // A plain file where the directory should be: not even root creates it.
    { std::ofstream(dir_ + "/plain") << "x\n"; }
    std::string bad = dir_ + "/plain/session.key";
    log_.clear();
    EXPECT_NE(generate_session_key(bad.c_str(), "k", name_of("k", &fixed), "hmac-sha256", alg, type,
                                   bits, mctx_, &key),
              OMU_R_SUCCESS);
    // On failure the out pointer stays null, so a caller cannot take up a key whose file was not
    // written.
    EXPECT_EQ(key, nullptr);
    std::string text = log_.text();
    // Two messages are expected: one names the path that could not be created, the other says what
    // the failure means for dynamic updates.
    EXPECT_NE(text.find("could not create " + bad), std::string::npos) << text;
    EXPECT_NE(text.find("failed to generate session key for dynamic DNS"), std::string::npos)
        << text;
}

// ---- Trust anchors ----

const char *const kRsaKey =
    "AwEAAb5l7aB5Tk5IQdHcy8hA1QDk84y1xVrCq0w8N8EHEwHmfQfyvdikKnF3CyJdrLcuXKjjZSkO9pIzCrS1qNc75h9"
    "Sok18Hss5ygjPkxkQSk0c/Qa6O+i44GRQvrB+60i4YsIlZuqTgvZiozNR2jrzqBOoAAMALSQSpNOwTwI4ooNN";
// The same modulus behind a one-byte exponent length and exponent 3.
const char *const kWeakKey =
    "AQO+Ze2geU5OSEHR3MvIQNUA5POMtcVawqtMPDfBBxMB5n0H8r3YpCpxdwsiXay3Llyo42UpDvaSMwq0tajXO+YfUqJ"
    "NfB7LOcoIz5MZEEpNHP0GujvouOBkUL6wfutIuGLCJWbqk4L2YqMzUdo686gTqAADAC0kEqTTsE8COKKDTQ==";

// Tells whether the view's table has a node for the name; a view without a table counts as having
// none. The node is handed back through the table, so that has to happen before the reference to
// the table itself is dropped.
bool has_anchor(dns_view_t *view, const char *name) {
    dns_keytable_t *table = nullptr;
    if (dns_view_getsecroots(view, &table) != OMU_R_SUCCESS) return false;
    dns_fixedname_t fixed;
    dns_keynode_t *node = nullptr;
    bool found = dns_keytable_find(table, name_of(name, &fixed), &node) == OMU_R_SUCCESS;
    if (node != nullptr) dns_keytable_detachkeynode(table, &node);
    dns_keytable_detach(&table);
    return found;
}

TEST_F(ServerTest, TrustAnchorsByKindAndClass) {
    // The third number of an entry is the key's algorithm. 200 is not supported, so that entry is
    // skipped with a log line, and the key with the weak exponent is reported but still installed.
    // Neither stops the load.
    std::string text = base() +
                       "trusted-keys {\n"
                       "\t\"weak.example.\" 257 3 5 \"" + kWeakKey + "\";\n"
                       "\t\"skip.example.\" 257 3 200 \"AwEAAQ==\";\n"
                       "\t\"good.example.\" 257 3 8 \"" + kRsaKey + "\";\n"
                       "};\n"
                       "managed-keys {\n"
                       "\t\"managed.example.\" initial-key 257 3 8 \"" + kRsaKey + "\";\n"
                       "};\n"
                       "view \"internal\" in { };\n"
                       "view \"ch\" chaos {\n"
                       "\ttrusted-keys { \"ch.example.\" 257 3 8 \"" + kRsaKey + "\"; };\n"
                       "};\n";
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    std::string log = log_.text();
    EXPECT_NE(log.find("trusted key 'weak.example.' has a weak exponent"), std::string::npos) << log;
    EXPECT_NE(log.find("skipping trusted key for 'skip.example.': algorithm is unsupported"),
              std::string::npos)
        << log;

    dns_view_t *internal = findview("internal");
    ASSERT_NE(internal, nullptr);
    EXPECT_TRUE(has_anchor(internal, "weak.example"));
    EXPECT_TRUE(has_anchor(internal, "good.example"));
    EXPECT_TRUE(has_anchor(internal, "managed.example"));
    EXPECT_FALSE(has_anchor(internal, "skip.example"));
    // Anchors do not leak the other way either: one given inside the chaos view stays there.
    EXPECT_FALSE(has_anchor(internal, "ch.example"));

    // A CHAOS view has its own anchors only, and a managed-keys zone.
    dns_view_t *ch = findview("ch", rdclass_chaos);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(has_anchor(ch, "ch.example"));
    EXPECT_FALSE(has_anchor(ch, "good.example"));
    EXPECT_NE(ch->managed_keys, nullptr);
    // The built-in CHAOS view gets neither.
    dns_view_t *builtin = findview("_tarn", rdclass_chaos);
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->managed_keys, nullptr);

    ASSERT_NE(internal->managed_keys, nullptr);
    // The expected path comes from the same helper the server uses, because the file name for a
    // view such as "internal" is a digest. ManagedKeysFileNames checks that helper on its own.
    char want[1024];
    ASSERT_EQ(managed_keys_filename("internal", nullptr, want, sizeof(want)), OMU_R_SUCCESS);
    EXPECT_NE(log.find(std::string("set up managed keys zone for view internal, file '") + want +
                       "'"),
              std::string::npos)
        << log;
    EXPECT_EQ(dns_zone_gettype(internal->managed_keys), dns_zone_key);
}

TEST_F(ServerTest, ManagedKeyWithABadMethodFailsTheViewWithTwoMessages) {
    // The checker refuses other methods in a file, so the entry goes to
    // dstkey_fromconfig directly, on the task of a loaded server.
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS) << log_.text();
    cfg_parser_t *parser = nullptr;
    ASSERT_EQ(cfg_parser_create(mctx_, log_.lctx, &parser), OMU_R_SUCCESS);
    std::string conf =
        "managed-keys { \"m.example.\" other-key 257 3 8 \"" + std::string(kRsaKey) + "\"; };\n";
    omu_buffer_t b;
    // The buffer is laid over conf's own bytes, so conf must stay unchanged until the parse is
    // done. The add then counts those bytes as filled, for the parser to read.
    omu_buffer_init(&b, conf.data(), (unsigned int)conf.size());
    omu_buffer_add(&b, (unsigned int)conf.size());
    cfg_obj_t *tree = nullptr;
    ASSERT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, &tree), OMU_R_SUCCESS);
    const cfg_obj_t *mk = nullptr;
    ASSERT_EQ(cfg_map_get(tree, "managed-keys", &mk), OMU_R_SUCCESS);
    // There are two lists to go through: the statement may occur more than once, so the map holds
    // a list of statements, and each statement is a list of keys. The inner value is the first key
    // of the first statement.
    const cfg_obj_t *entry = cfg_listelt_value(cfg_list_first(cfg_listelt_value(cfg_list_first(mk))));
    log_.clear();
    dst_key_t *key = nullptr;
    // The entry is passed as a managed key, which is what brings its initialization method into
    // play. The call has to fail and leave key null.
    on_task([&] { EXPECT_EQ(dstkey_fromconfig(nullptr, entry, OMU_TRUE, &key, mctx_), OMU_R_FAILURE); });
    EXPECT_EQ(key, nullptr);
    std::string log = log_.text();
    EXPECT_NE(log.find("managed key 'm.example.': invalid initialization method 'other-key'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("configuring managed key for 'm.example.': failure"), std::string::npos)
        << log;
    // The tree is destroyed through its parser, so it goes first. entry and mk point into it and
    // are of no use afterwards.
    cfg_obj_destroy(parser, &tree);
    cfg_parser_destroy(&parser);
}

TEST_F(ServerTest, LookasideAutoTakesTheBuiltInAnchorForInViewsOnly) {
    std::string text = base("\tdnssec-lookaside auto;\n") +
                       "view \"in\" in { };\nview \"ch\" chaos { };\n";
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *in = findview("in");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->dlv, nullptr);
    // Large enough for any formatted name, so the text compared below is not cut short. Names are
    // formatted without their final dot.
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(in->dlv, buf, sizeof(buf));
    EXPECT_STREQ(buf, "dlv.tarn.invalid");
    EXPECT_TRUE(has_anchor(in, "dlv.tarn.invalid"));
    std::string log = log_.text();
    EXPECT_NE(log.find("using built-in trusted-keys for view in"), std::string::npos) << log;
    EXPECT_EQ(log.find("using built-in trusted-keys for view ch"), std::string::npos) << log;
    EXPECT_FALSE(has_anchor(findview("ch", rdclass_chaos), "dlv.tarn.invalid"));

    // An explicit anchor; only the built-in defaults' entry is never used.
    ASSERT_EQ(load(base("\tdnssec-lookaside \".\" trust-anchor \"DLV.Example\";\n")),
              OMU_R_SUCCESS)
        << log_.text();
    dns_view_t *view = findview("_default");
    ASSERT_NE(view->dlv, nullptr);
    dns_name_format(view->dlv, buf, sizeof(buf));
    EXPECT_STREQ(buf, "dlv.example") << "folded to lower case";
    ASSERT_EQ(load(base()), OMU_R_SUCCESS);
    // The setting belongs to the views of one load: without the option the new view starts with no
    // lookaside name.
    EXPECT_EQ(findview("_default")->dlv, nullptr);
}

// ---- Resolver settings, forwarders ----

TEST_F(ServerTest, DisabledAlgorithmsAndMustBeSecureNames) {
    // The list takes an algorithm by mnemonic or by number. RSASHA1 is number 5, so 5 and 7 are
    // off at and below example., while 8 there and 5 elsewhere stay on.
    std::string text = base("\tdisable-algorithms \"example.\" { RSASHA1; 7; };\n"
                            "\tdnssec-must-be-secure \"secure.example.\" yes;\n");
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *view = findview("_default");
    ASSERT_NE(view, nullptr);
    // f1 keeps the name behind below alive until the end of the test, across the reload. f2 is
    // reused for names needed for a single call.
    dns_fixedname_t f1, f2;
    dns_name_t *below = name_of("www.example", &f1);
    EXPECT_FALSE(dns_resolver_algorithm_supported(view->resolver, below, 5));
    EXPECT_FALSE(dns_resolver_algorithm_supported(view->resolver, below, 7));
    EXPECT_TRUE(dns_resolver_algorithm_supported(view->resolver, below, 8));
    EXPECT_TRUE(dns_resolver_algorithm_supported(view->resolver, name_of("other", &f2), 5));
    EXPECT_TRUE(dns_resolver_getmustbesecure(view->resolver, name_of("a.secure.example", &f2)));

    // Gone on reload.
    ASSERT_EQ(load(base()), OMU_R_SUCCESS);
    // Fetched again, since the reload replaced the view and its resolver.
    view = findview("_default");
    EXPECT_TRUE(dns_resolver_algorithm_supported(view->resolver, below, 5));
}

TEST_F(ServerTest, ForwardersTakeTheListPortAndZonesCanSwitchForwardingOff) {
    std::string text = base("\tforwarders port 5300 { 192.0.2.1; 192.0.2.2 port 53; };\n") +
                       "zone \"local.example\" { type forward; forwarders { }; };\n"
                       "zone \"only.example\" { type forward; forward only; "
                       "forwarders { 192.0.2.3; }; };\n";
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *view = findview("_default");
    ASSERT_NE(view, nullptr);
    dns_forwarders_t *fwd = nullptr;
    ASSERT_EQ(dns_fwdtable_find(view->fwdtable, dns_rootname, &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_first);
    std::vector<in_port_t> ports;
    for (omu_sockaddr_t *sa = OMU_LIST_HEAD(fwd->addrs); sa != nullptr; sa = OMU_LIST_NEXT(sa, link))
        ports.push_back(omu_sockaddr_getport(sa));
    EXPECT_EQ(ports, (std::vector<in_port_t>{5300, 53}));

    dns_fixedname_t f1, f2;
    fwd = nullptr;
    // The lookup finds the closest enclosing entry, local.example. Its empty list is stored with a
    // policy of none; without such an entry the lookup would go on up to the root, and these names
    // would be sent to the global forwarders.
    ASSERT_EQ(dns_fwdtable_find(view->fwdtable, name_of("www.local.example", &f1), &fwd),
              OMU_R_SUCCESS);
    EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_none);
    EXPECT_TRUE(OMU_LIST_EMPTY(fwd->addrs));
    fwd = nullptr;
    ASSERT_EQ(dns_fwdtable_find(view->fwdtable, name_of("only.example", &f2), &fwd), OMU_R_SUCCESS);
    EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_only);
    ASSERT_FALSE(OMU_LIST_EMPTY(fwd->addrs));
    // The 5300 of the options list belongs to that list alone. A zone's list without a port of its
    // own falls back to the server's port.
    EXPECT_EQ(omu_sockaddr_getport(OMU_LIST_HEAD(fwd->addrs)), 53) << "the global port";
}

TEST_F(ServerTest, HintZonesForOtherNamesAreIgnored) {
    { std::ofstream(dir_ + "/hints") << ". 3600 IN NS a.root.test.\na.root.test. 3600 IN A 192.0.2.1\n"; }
    std::string text = base() + "zone \".\" { type hint; file \"hints\"; };\n"
                                "zone \"sub\" { type hint; file \"hints\"; };\n";
    log_.clear();
    // A hint zone for another name is reported and passed over, not treated as an error, so the
    // load succeeds and the root hints still count.
    ASSERT_EQ(load(text, true), OMU_R_SUCCESS) << log_.text();
    EXPECT_NE(log_.text().find("ignoring non-root hint zone 'sub'"), std::string::npos);
    dns_view_t *view = findview("_default");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->hints, nullptr);
    EXPECT_NE(view->hints, server_->in_roothints) << "the view's own hints";

    ASSERT_EQ(load(base()), OMU_R_SUCCESS);
    EXPECT_EQ(findview("_default")->hints, server_->in_roothints) << "the built-in ones";
}

// A "server" statement's privileged source keeps a dispatch open while
// some statement asks for it; a port of 1024 or more reserves nothing.
TEST_F(ServerTest, ReservedDispatchesFollowTheServerStatements) {
    // Checked before anything is loaded, because without the right to bind port 1023 the test
    // could show nothing.
    if (geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
    auto with = [&](const char *port) {
        return base() + "server 127.0.0.1 { transfer-source 127.0.0.1 port " + port + "; };\n";
    };
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS);
    // Runs the reload steps by hand on the server's task, in the order they depend on:
    // start_reserved_dispatches before the load, and end_reserved_dispatches after it, which lets
    // go of what the new file no longer asks for. After a failed load the last step is left out.
    auto reload = [&](const std::string &text) {
        // Starts as an error, so a load that did not run cannot pass for a success.
        omu_result_t result = OMU_R_UNEXPECTED;
        { std::ofstream(conffile_) << text; }
        // The stream above was closed at the end of its block, so the task reads a complete file.
        on_task([&] {
            start_reserved_dispatches(server_);
            result = load_configuration(conffile_.c_str(), server_, OMU_FALSE);
            if (result == OMU_R_SUCCESS) end_reserved_dispatches(server_, OMU_FALSE);
        });
        return result;
    };
    ASSERT_EQ(reload(with("1023")), OMU_R_SUCCESS) << log_.text();
    ns_dispatch_t *d = OMU_LIST_HEAD(server_->dispatches);
    ASSERT_NE(d, nullptr) << log_.text();
    EXPECT_EQ(omu_sockaddr_getport(&d->addr), 1023);
    ASSERT_EQ(reload(with("1023")), OMU_R_SUCCESS);
    // The same object, not a new one on the same port: the socket stays open across the reload
    // instead of being closed and bound again.
    EXPECT_EQ(OMU_LIST_HEAD(server_->dispatches), d) << "kept while asked for";
    ASSERT_EQ(reload(with("1024")), OMU_R_SUCCESS);
    EXPECT_TRUE(OMU_LIST_EMPTY(server_->dispatches));
}

// ---- Caches, blackhole, reload protocol ----

TEST_F(ServerTest, ViewsShareACacheOnlyWhenTheirSettingsAgree) {
    std::string shared = base() +
                         "view \"one\" { match-clients { 127.0.0.1; }; };\n"
                         "view \"two\" { attach-cache \"one\"; };\n";
    ASSERT_EQ(load(shared, true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *one = findview("one"), *two = findview("two");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // "two" names the view whose cache it wants, and both end up with one cache object.
    EXPECT_EQ(one->cache, two->cache);
    EXPECT_TRUE(dns_view_iscacheshared(two));

    log_.clear();
    // Views on one cache have to agree on the settings that govern it. Here "two" sets
    // max-cache-ttl to 60 while "one" keeps the default, so the load is refused.
    std::string mismatch = base() +
                           "view \"one\" { match-clients { 127.0.0.1; }; };\n"
                           "view \"two\" { attach-cache \"one\"; max-cache-ttl 60; };\n";
    EXPECT_NE(load(mismatch), OMU_R_SUCCESS);
    EXPECT_NE(log_.text().find("views one and two can't share the cache due to configuration "
                               "parameter mismatch"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(findview("one"), one) << "the old views stay";
}

// The first view of a failing load takes over the old view's zone; when
// a later view fails, the zone goes back to the view that still serves it.
TEST_F(ServerTest, FailedLoadGivesTakenZonesBackToTheirServingView) {
    writezone("a.db", "a");
    // The order of the views matters: "one" is configured first and takes over zone a, and
    // whatever twoextra adds makes "two" fail only after that.
    auto text = [](const char *twoextra) {
        return std::string("view \"one\" { match-clients { 127.0.0.1; };\n"
                           "\tzone \"a\" { type master; file \"a.db\"; }; };\n"
                           "view \"two\" { attach-cache \"one\"; ") +
               twoextra + " };\n";
    };
    ASSERT_EQ(load(base() + text(""), true), OMU_R_SUCCESS) << log_.text();
    dns_view_t *one = findview("one");
    dns_zone_t *a = findzone(one, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(load(base() + text("max-cache-ttl 60;")), OMU_R_SUCCESS);
    EXPECT_EQ(findview("one"), one);
    EXPECT_EQ(findzone(one, "a"), a);
    // Both directions are checked: the view lists the zone, and the zone refers to that view. A
    // zone left pointing at the view of the failed load would refer to an object that has been
    // thrown away.
    EXPECT_EQ(dns_zone_getview(a), one);
}

TEST_F(ServerTest, BlackholeIsClearedWhenTheOptionGoes) {
    ASSERT_EQ(load(base("\tblackhole { 192.0.2.66; };\n"), true), OMU_R_SUCCESS) << log_.text();
    EXPECT_NE(server_->blackholeacl, nullptr);
    // The dispatch manager uses the list too, so it must be given the same one and must lose it
    // when the option goes, as the second load checks. Otherwise the old addresses would still be
    // ignored after the reload.
    EXPECT_EQ(dns_dispatchmgr_getblackhole(ns_g_dispatchmgr), server_->blackholeacl);
    ASSERT_EQ(load(base()), OMU_R_SUCCESS);
    EXPECT_EQ(server_->blackholeacl, nullptr);
    EXPECT_EQ(dns_dispatchmgr_getblackhole(ns_g_dispatchmgr), nullptr);
}

TEST_F(ServerTest, ServerWideSettingsFollowTheFile) {
    ASSERT_EQ(load(base("\trecursive-clients 1001;\n\tedns-udp-size 100;\n\ttcp-listen-queue 0;\n"
                        "\tversion none;\n\tserver-id \"me\";\n"),
                   true),
              OMU_R_SUCCESS)
        << log_.text();
    // Above 1000 clients the soft limit lies 100 below the hard one: 1001 gives 901. At 1000, in
    // the second load, there is no soft limit and the value is 0.
    EXPECT_EQ(server_->recursionquota.max, 1001);
    EXPECT_EQ(server_->recursionquota.soft, 901);
    // Values out of range are adjusted, not refused: an EDNS size of 100 is raised to 512 and
    // 65535 is lowered to 4096, and a listen queue of 0 becomes 3.
    EXPECT_EQ(ns_g_udpsize, 512);
    EXPECT_EQ(ns_g_listen, 3u);
    // "version none" is recorded as set with a null text, which keeps it apart from a file that
    // does not mention the version at all.
    EXPECT_TRUE(server_->version_set);
    EXPECT_EQ(server_->version, nullptr);
    ASSERT_NE(server_->server_id, nullptr);
    EXPECT_STREQ(server_->server_id, "me");

    ASSERT_EQ(load(base("\trecursive-clients 1000;\n\tedns-udp-size 65535;\n")), OMU_R_SUCCESS);
    EXPECT_EQ(server_->recursionquota.soft, 0);
    EXPECT_EQ(ns_g_udpsize, 4096);
    // Settings missing from the new file go back to their defaults and do not linger from the
    // previous load.
    EXPECT_FALSE(server_->version_set);
    EXPECT_EQ(server_->server_id, nullptr);
}

// SIGHUPs that arrive while a reload is queued are dropped: with the task
// held, three requests give one reload, and the event is ready again.
TEST_F(ServerTest, RequestsWhileAReloadIsQueuedAreDropped) {
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS) << log_.text();
    {
        std::ofstream f(conffile_);
        // The stream closes at the end of this block, so the file is complete before the reload
        // reads it.
        f << base();
    }
    std::mutex m;
    std::condition_variable cv;
    bool release = false, holding = false;
    // An event action is a plain function pointer, so the lambda below can capture nothing and
    // gets its state through ev_arg. The struct points at locals of this test, which therefore
    // have to outlive the action.
    struct Hold {
        std::mutex *m;
        std::condition_variable *cv;
        bool *release, *holding;
    } hold{&m, &cv, &release, &holding};
    auto action = [](omu_task_t *, omu_event_t *event) {
        // Read before the event is freed, since ev_arg is part of the event. The Hold it points to
        // is not.
        auto *h = static_cast<Hold *>(event->ev_arg);
        omu_event_free(&event);
        std::unique_lock<std::mutex> lk(*h->m);
        *h->holding = true;
        h->cv->notify_all();
        // The wait gives up the mutex while it sleeps, so the test thread can set release. The
        // predicate takes care of wakeups that come without it.
        h->cv->wait(lk, [&] { return *h->release; });
    };
    omu_event_t *ev = omu_event_allocate(mctx_, this, 1, action, &hold, sizeof(omu_event_t));
    ASSERT_NE(ev, nullptr);
    log_.clear();
    omu_task_send(server_->task, &ev);
    {
        std::unique_lock<std::mutex> lk(m);
        // The requests may be sent only once the task is known to be held; before that, a reload
        // could run between two of them and a second one would be accepted. The time limit turns a
        // stuck task into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return holding; }));
    }
    // The first request uses up the server's reload event. The other two find it gone and are
    // dropped, because the held task cannot have put it back yet.
    for (int i = 0; i < 3; i++) ns_server_reloadwanted(server_);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    on_task([] {});  // the reload ran before this
    // The event is back in its place after the reload; without it, later requests would be dropped
    // for good.
    EXPECT_NE(server_->reload_event, nullptr);
    std::string text = log_.text();
    EXPECT_EQ(count(text, "received SIGHUP signal to reload zones"), 1u) << text;
    EXPECT_EQ(count(text, "reloading configuration succeeded"), 1u) << text;
}

TEST_F(ServerTest, FailedReloadKeepsReservedDispatchesAndSaysWhy) {
    ASSERT_EQ(load(base(), true), OMU_R_SUCCESS);
    { std::ofstream(conffile_) << "options { bogus; };\n"; }
    log_.clear();
    omu_result_t result = OMU_R_SUCCESS;
    // The reload is run on the server's task, and result is read after on_task has come back.
    on_task([&] { result = ns_server_reloadconfig(server_); });
    EXPECT_NE(result, OMU_R_SUCCESS);
    // The search text ends in a colon and a space: the reason for the failure comes after it.
    EXPECT_NE(log_.text().find("reloading configuration failed: "), std::string::npos);
    EXPECT_NE(findview("_default"), nullptr);
}

TEST(LoadHelpers, SocketReservation) {
    // Each row gives the number of sockets asked for, the system's limit with 0 for unknown, the
    // number expected back, and whether too few are left for UDP. In the second row 200 - 128
    // leaves 72, which is raised to the minimum of 128, so just 72 remain for UDP.
    struct {
        omu_uint32_t reserved;
        unsigned int maxsocks;
        omu_uint32_t want;
        bool few;
    } cases[] = {
        {1000, 1024, 896, false},  // lowered to leave 128 for UDP
        {1000, 200, 128, true},    // the minimum, which leaves fewer than 128
        {1000, 100, 128, true},    // below 128 sockets: 0, raised to the minimum
        {50, 0, 128, false},       // limit unknown: only the minimum applies
        {512, 0, 512, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of what is expected, so a call that does not write to few fails
        // the check.
        bool few = !c.few;
        EXPECT_EQ(reserved_sockets(c.reserved, c.maxsocks, &few), c.want)
            << c.reserved << "/" << c.maxsocks;
        EXPECT_EQ(few, c.few) << c.reserved << "/" << c.maxsocks;
    }
}

// ---- View helpers ----

class ViewHelperTest : public ConfigTest {};

TEST_F(ViewHelperTest, ManagedKeysFileNames) {
    // The digest computed here independently of the code under test.
    auto sha256hex = [](const std::string &s) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
        std::string hex;
        // Room for two hex digits and the terminating null.
        char b[3];
        for (unsigned int i = 0; i < len; i++) {
            snprintf(b, sizeof(b), "%02x", md[i]);
            hex += b;
        }
        return hex;
    };
    // The default view has a fixed file name. Other views use the SHA-256 digest of their name in
    // hex, 64 digits whatever characters the view name holds. A directory, if given, is put in
    // front with a slash.
    struct {
        const char *view, *dir;
        std::string want;
    } cases[] = {
        {"_default", nullptr, "managed-keys.tarn"},
        {"_default", "/var/keys", "/var/keys/managed-keys.tarn"},
        {"internal", nullptr, sha256hex("internal") + ".mkeys"},
        {"internal", "d", "d/" + sha256hex("internal") + ".mkeys"},
    };
    for (const auto &c : cases) {
        char buf[1024];
        ASSERT_EQ(managed_keys_filename(c.view, c.dir, buf, sizeof(buf)), OMU_R_SUCCESS);
        EXPECT_EQ(std::string(buf), c.want);
    }
    // 1010 characters, a slash and the 17 of "managed-keys.tarn" make 1028, which does not fit in
    // 1024. The helper has to report that and not return a shortened path, which would name some
    // other file.
    std::string longdir(1010, 'x');
    char buf[1024];
    EXPECT_EQ(managed_keys_filename("_default", longdir.c_str(), buf, sizeof(buf)), OMU_R_NOSPACE);
}

TEST_F(ViewHelperTest, EmptyZoneWordsMustMatchExactly) {
    const char *words[] = {"_builtin", "empty", "@", "."};
    // The three rows that fail cover one word too few, one word too many, and the right number
    // with a different server name. A check of just the first words, or of just the count, would
    // let one of them through.
    struct {
        std::vector<const char *> have;
        bool kept;
    } cases[] = {
        {{"_builtin", "empty", "@", "."}, true},
        {{"_builtin", "empty", "@"}, false},
        {{"_builtin", "empty", "@", ".", "extra"}, false},
        {{"_builtin", "empty", "ns.example.", "."}, false},
    };
    for (const auto &c : cases) {
        dns_zone_t *zone = nullptr;
        ASSERT_EQ(dns_zone_create(&zone, mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_setdbtype(zone, (unsigned int)c.have.size(), c.have.data()),
                  OMU_R_SUCCESS);
        // A second reference for check_dbtype to work on. On a mismatch it lets that one go and
        // sets held to null, while zone keeps the object alive for the cleanup below.
        dns_zone_t *held = nullptr;
        dns_zone_attach(zone, &held);
        check_dbtype(&held, 4, words, mctx_);
        EXPECT_EQ(held != nullptr, c.kept) << c.have.size() << " words";
        if (held != nullptr) dns_zone_detach(&held);
        dns_zone_detach(&zone);
    }
}

TEST_F(ViewHelperTest, NameTablesRefuseANameListedTwice) {
    const cfg_obj_t *conf = parse(
        "options { deny-answer-aliases { \"a.example\"; \"b.example\"; \"A.example\"; }; };");
    ASSERT_NE(conf, nullptr);
    dns_rbt_t *rbt = nullptr;
    log_.clear();
    // "A.example" equals "a.example" as a DNS name, so the third entry is refused. The table built
    // so far is dropped and rbt stays null, so the caller has nothing to free. The message repeats
    // the name as the file spells it.
    EXPECT_EQ(configure_view_nametable(nullptr, conf, "deny-answer-aliases", "name", mctx_, &rbt),
              OMU_R_EXISTS);
    EXPECT_EQ(rbt, nullptr);
    EXPECT_NE(log_.text().find("failed to add A.example for deny-answer-aliases: "),
              std::string::npos)
        << log_.text();

    conf = parse("options { deny-answer-aliases { \"a.example\"; } except-from { \"x\"; }; };");
    ASSERT_EQ(configure_view_nametable(nullptr, conf, "deny-answer-aliases", "except-from", mctx_,
                                       &rbt),
              OMU_R_SUCCESS);
    ASSERT_NE(rbt, nullptr);
    void *data = nullptr;
    dns_fixedname_t fixed;
    // The exception list is a table of its own: "except-from" selects it in the same statement
    // whose "name" part was read above.
    EXPECT_EQ(dns_rbt_findname(rbt, name_of("x", &fixed), 0, nullptr, &data), OMU_R_SUCCESS);
    dns_rbt_destroy(&rbt);
    // Absent: no table at all.
    EXPECT_EQ(configure_view_nametable(nullptr, conf, "deny-answer-addresses", "except-from", mctx_,
                                       &rbt),
              OMU_R_SUCCESS);
    // A missing option counts as success, so callers have to tell by the null pointer that there
    // is no table to consult.
    EXPECT_EQ(rbt, nullptr);
}

TEST_F(ViewHelperTest, RrsetOrderStarCoversTheRootToo) {
    // The second rule has no name, so it applies to every name, the root included.
    const cfg_obj_t *conf = parse(
        "options { rrset-order { name \"*.example\" order random; order fixed; }; };");
    ASSERT_NE(conf, nullptr);
    const cfg_obj_t *list = get(options(conf), "rrset-order");
    ASSERT_NE(list, nullptr);
    dns_order_t *order = nullptr;
    ASSERT_EQ(dns_order_create(mctx_, &order), OMU_R_SUCCESS);
    // The rules are added in the order of the file, and that order decides which one applies.
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e))
        ASSERT_EQ(configure_order(order, cfg_listelt_value(e)), OMU_R_SUCCESS);
    dns_fixedname_t f1, f2, f3;
    EXPECT_EQ(dns_order_find(order, name_of("www.example", &f1), 1, 1), DNS_ORDER_RANDOM);
    EXPECT_EQ(dns_order_find(order, name_of("www.other", &f2), 1, 1), DNS_ORDER_FIXED);
    // The wildcard below the root does not cover the root; its own rule does.
    EXPECT_EQ(dns_order_find(order, dns_rootname, 1, 1), DNS_ORDER_FIXED);
    // "*.example" adds no rule for "example" itself.
    EXPECT_EQ(dns_order_find(order, name_of("example", &f3), 1, 1), DNS_ORDER_FIXED);
    dns_order_detach(&order);
}

}  // namespace
