// The checks a loaded master zone passes, over a corpus of zones with one
// fault each, loaded with the daemon's default check options. Each case
// gives our verdict and message and kzonecheck's on the same file; where
// the two disagree the case says why (the checks differ on purpose).
// Then the option rules one by one: what fails, what warns, what is quiet.
#include <dns/diff.h>
#include <dns/rdatatype.h>
#include <sys/wait.h>

#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// The options the daemon gives a master zone when its configuration says
// nothing: check-integrity, check-mx warn, check-mx-cname and
// check-srv-cname warn, check-sibling, check-dup-records warn,
// check-wildcard, check-names fail.
constexpr unsigned int DAEMON_DEFAULTS =
    DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_WARNMXCNAME |
    DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_CHECKSIBLING | DNS_ZONEOPT_CHECKDUPRR |
    DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL;

std::string corpus(const char *file) {
    return std::string(TARN_SOURCE_DIR) + "/lib/dns/tests/data/zone/" + file;
}

class CheckTest : public ZoneTest {
   protected:
    // Loads `file` as the master zone "example." with `options`; the
    // result, and what was logged in *text.
    omu_result_t load(const std::string &file, unsigned int options, std::string *text,
                      dns_zonetype_t type = dns_zone_master) {
        dns_zone_t *zone = make_zone(type, "");
        EXPECT_EQ(dns_zone_setfile(zone, file.c_str()), OMU_R_SUCCESS);
        EXPECT_EQ(dns_zone_setjournal(zone, nullptr), OMU_R_SUCCESS);
        dns_zone_setoption(zone, options, true);
        marklog();
        omu_result_t result = dns_zone_load(zone);
        *text = logged();
        dns_zone_detach(&zone);
        return result;
    }
};

struct Fault {
    const char *file;
    bool we_fail;           // our load refuses the zone
    const char *ours;       // our message (with its level), or null for none
    const char *kzc;        // kzonecheck's message, or null when it accepts the zone
    const char *difference;  // why the verdicts differ, or null when they agree
};

const Fault faults[] = {
    {"good.zone", false, nullptr, nullptr, nullptr},
    {"two_soa.zone", true,
     "error: zone example/IN: loading from master file " TARN_SOURCE_DIR
     "/lib/dns/tests/data/zone/two_soa.zone failed: multiple RRs of singleton type",
     nullptr,
     "kzonecheck keeps one of two apex SOA records silently; a zone has exactly one, and we "
     "refuse the file rather than guess which (our reader already stops at the second)"},
    {"no_ns.zone", true, "error: zone example/IN: has no NS records",
     "missing NS at the zone apex", nullptr},
    {"apex_ns_without_address.zone", true,
     "error: zone example/IN: NS 'ns2.example' has no address records (A or AAAA)",
     "missing glue record", nullptr},
    {"mx_without_address.zone", false,
     "warning: zone example/IN: example/MX 'mail.example' has no address records (A or AAAA)",
     nullptr, nullptr},
    {"mx_at_cname.zone", false,
     "warning: zone example/IN: example/MX 'mail.example' is a CNAME (illegal)", nullptr,
     nullptr},
    {"mx_below_dname.zone", false,
     "warning: zone example/IN: example/MX 'mail.sub.example' is below a DNAME 'sub.example' "
     "(illegal)",
     nullptr, nullptr},
    {"srv_without_address.zone", false,
     "error: zone example/IN: _sip._udp.example/SRV 'sip.example' has no address records (A or "
     "AAAA)",
     nullptr, nullptr},
    {"srv_at_cname.zone", false,
     "warning: zone example/IN: _sip._udp.example/SRV 'sip.example' is a CNAME (illegal)",
     nullptr, nullptr},
    {"srv_below_dname.zone", false,
     "warning: zone example/IN: _sip._udp.example/SRV 'sip.sub.example' is below a DNAME "
     "'sub.example' (illegal)",
     nullptr, nullptr},
    {"missing_required_glue.zone", false,
     "error: zone example/IN: child.example/NS 'ns.child.example' has no REQUIRED GLUE address "
     "records (A or AAAA)",
     "missing glue record",
     "missing glue is logged at error level but, as configured, does not refuse the zone: the "
     "delegation only fails for resolvers, the rest of the zone serves"},
    {"missing_sibling_glue.zone", false,
     "error: zone example/IN: child.example/NS 'ns.other.example' has no SIBLING GLUE address "
     "records (A or AAAA)",
     nullptr, nullptr},
    {"ns_at_cname.zone", false,
     "error: zone example/IN: child.example/NS 'nsalias.example' is a CNAME (illegal)",
     "missing glue record",
     "an NS target at an alias is logged as such and does not refuse the zone"},
    {"duplicates_differing_in_case.zone", false,
     "warning: zone example/IN: example/IPSECKEY has semantically identical records", nullptr,
     nullptr},
    {"weak_exponent.zone", false,
     "warning: zone example/IN: weak RSASHA1 (5) key found (exponent=3)", nullptr, nullptr},
};

// kzonecheck's exit status and output on a file, or false when it is not
// installed.
bool kzonecheck(const std::string &file, bool *fails, std::string *out) {
    if (system("command -v kzonecheck >/dev/null 2>&1") != 0) return false;
    std::string cmd = "kzonecheck -o example. '" + file + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    int status = pclose(p);
    *fails = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return WIFEXITED(status);
}

TEST_F(CheckTest, CorpusAgainstKzonecheck) {
    bool have_kzc = true;
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.file);
        std::string text;
        omu_result_t result = load(corpus(f.file), DAEMON_DEFAULTS, &text);
        if (f.we_fail) {
            EXPECT_NE(result, OMU_R_SUCCESS);
            EXPECT_NE(text.find("error: zone example/IN: not loaded due to errors."),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(result, OMU_R_SUCCESS) << omu_result_totext(result) << "\n" << text;
            EXPECT_NE(text.find("info: zone example/IN: loaded serial 1\n"), std::string::npos)
                << text;
        }
        if (f.ours != nullptr) {
            EXPECT_NE(text.find(std::string(f.ours) + "\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("warning:"), std::string::npos) << text;
            EXPECT_EQ(text.find("error:"), std::string::npos) << text;
        }

        bool kzc_fails = false;
        std::string kzc_out;
        if (!kzonecheck(corpus(f.file), &kzc_fails, &kzc_out)) {
            have_kzc = false;
            continue;
        }
        if (f.kzc != nullptr) {
            EXPECT_TRUE(kzc_fails) << kzc_out;
            EXPECT_NE(kzc_out.find(f.kzc), std::string::npos) << kzc_out;
        } else {
            EXPECT_FALSE(kzc_fails) << kzc_out;
        }
        if (f.difference == nullptr) {
            // Where kzonecheck has an opinion on the zone, ours is the same.
            if (f.kzc != nullptr) {
                EXPECT_EQ(kzc_fails, f.we_fail) << kzc_out;
            }
        } else {
            EXPECT_NE(kzc_fails, f.we_fail) << "listed as a difference, but both agree";
        }
    }
    if (!have_kzc) GTEST_SKIP() << "kzonecheck is not installed: only our side was checked";
}

// One option at a time on one fault: whether the zone loads and at which
// level (if any) the finding is logged.
TEST_F(CheckTest, OptionsDecideBetweenFailingWarningAndSilence) {
    constexpr unsigned int base = DNS_ZONEOPT_CHECKINTEGRITY;
    struct {
        const char *file;
        unsigned int options;
        bool loads;
        const char *level;  // "error", "warning" or null for not logged
        const char *what;
    } cases[] = {
        {"mx_without_address.zone", base | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, false,
         "error", "has no address"},
        {"mx_without_address.zone", base | DNS_ZONEOPT_CHECKMX, true, "warning", "has no address"},
        {"mx_at_cname.zone", base, false, "error", "is a CNAME"},
        {"mx_at_cname.zone", base | DNS_ZONEOPT_WARNMXCNAME, true, "warning", "is a CNAME"},
        {"mx_at_cname.zone", base | DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, true,
         nullptr, "is a CNAME"},
        {"mx_below_dname.zone", base, false, "error", "is below a DNAME"},
        {"srv_at_cname.zone", base, false, "error", "is a CNAME"},
        {"srv_at_cname.zone", base | DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_IGNORESRVCNAME, true,
         nullptr, "is a CNAME"},
        {"srv_without_address.zone", base, true, "error", "has no address"},
        {"missing_sibling_glue.zone", base, true, nullptr, "SIBLING GLUE"},
        {"missing_sibling_glue.zone", base | DNS_ZONEOPT_CHECKSIBLING, true, "error",
         "SIBLING GLUE"},
        {"mx_at_cname.zone", 0, true, nullptr, "is a CNAME"},  // no integrity checks at all
        {"duplicates_differing_in_case.zone", DNS_ZONEOPT_CHECKDUPRR, true, "warning",
         "semantically identical"},
        {"duplicates_differing_in_case.zone", DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL,
         false, "error", "semantically identical"},
        {"duplicates_differing_in_case.zone", 0, true, nullptr, "semantically identical"},
        {"apex_ns_without_address.zone", DNS_ZONEOPT_NOCHECKNS, true, nullptr, "no address"},
    };
    for (const auto &c : cases) {
        std::string text;
        omu_result_t result = load(corpus(c.file), c.options, &text);
        SCOPED_TRACE(std::string(c.file) + " options " + std::to_string(c.options));
        EXPECT_EQ(result == OMU_R_SUCCESS, c.loads) << omu_result_totext(result) << "\n" << text;
        size_t at = text.find(c.what);
        if (c.level == nullptr) {
            EXPECT_EQ(at, std::string::npos) << text;
        } else {
            ASSERT_NE(at, std::string::npos) << text;
            size_t line = text.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            EXPECT_EQ(text.compare(line, strlen(c.level), c.level), 0) << text;
        }
    }
}

TEST_F(CheckTest, SecondaryZonesOnlyWarnAboutApexTargets) {
    std::string text;
    omu_result_t result =
        load(corpus("apex_ns_without_address.zone"), DAEMON_DEFAULTS, &text, dns_zone_slave);
    EXPECT_EQ(result, OMU_R_SUCCESS);
    EXPECT_NE(text.find("warning: zone example/IN: NS 'ns2.example' has no address records"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("loaded serial 1"), std::string::npos) << text;
}

TEST_F(CheckTest, ManyDuplicatesAreFoundByOneSortedPass) {
    // 20,000 TXT records, and two IPSECKEY records that differ only in the
    // case of their gateway name; the TXT set has no duplicate.
    std::string rest;
    for (int i = 0; i < 20000; i++) rest += "big TXT \"v" + std::to_string(i) + "\"\n";
    rest += "big IPSECKEY 10 3 2 Gw.example. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==\n";
    rest += "big IPSECKEY 10 3 2 gw.example. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==\n";
    zonetest::spit(path("big.zone"), zonetest::zone_text(1, rest));
    std::string text;
    EXPECT_EQ(load(path("big.zone"), DNS_ZONEOPT_CHECKDUPRR, &text), OMU_R_SUCCESS);
    EXPECT_NE(text.find("warning: zone example/IN: big.example/IPSECKEY has semantically identical "
                        "records\n"),
              std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(text.find("big.example/TXT"), std::string::npos);
}

}  // namespace

namespace {

// The name-server check of an update reads the version it is given: an
// address added there (by the update itself, or by an earlier update of
// its group that is not committed yet) counts, and the current version
// does not see it.
TEST_F(CheckTest, NameServerCheckReadsTheGivenVersion) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    dns_zone_t *zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setjournal(zone, nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);

    // example. NS ns9.example., then ns9.example. A 192.0.2.9.
    dns_name_t *ns9 = name("ns9.example.");
    std::vector<unsigned char> target(ns9->ndata, ns9->ndata + ns9->length);
    dns_rdata_t ns = DNS_RDATA_INIT, a = DNS_RDATA_INIT;
    ns.data = target.data();
    ns.length = static_cast<unsigned int>(target.size());
    ns.rdclass = 1;
    ns.type = dns_rdatatype_ns;
    unsigned char addr[4] = {192, 0, 2, 9};
    a.data = addr;
    a.length = 4;
    a.rdclass = 1;
    a.type = dns_rdatatype_a;
    struct Step {
        dns_rdata_t *rdata;
        const char *owner;
        omu_uint32_t numns, errors;  // what the check of the new version finds after it
    } steps[] = {{&ns, "example.", 2, 1}, {&a, "ns9.example.", 2, 0}};
    for (const Step &st : steps) {
        ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, name(st.owner), 300, st.rdata),
                  OMU_R_SUCCESS);
        omu_uint32_t n = 0, e = 0;
        ASSERT_EQ(dns_zone_nscheck(zone, db, ver, &n, &e), OMU_R_SUCCESS);
        EXPECT_EQ(n, st.numns) << st.owner;
        EXPECT_EQ(e, st.errors) << st.owner;
        ASSERT_EQ(dns_zone_nscheck(zone, db, nullptr, &n, &e), OMU_R_SUCCESS);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(e, 0u);
    }
    dns_db_closeversion(db, &ver, false);
    dns_diff_clear(&diff);
    dns_db_detach(&db);
    dns_zone_detach(&zone);
}

}  // namespace
