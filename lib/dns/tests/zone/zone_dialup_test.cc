// The zone settings with logic of their own: the dial-up modes and the
// heartbeat they drive, the forced reload, the request statistics switch,
// the update-policy getter and the check of names in incoming records.
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/ssu.h>

#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

constexpr unsigned int DIALFLAGS =
    DNS_ZONEFLG_NOREFRESH | DNS_ZONEFLG_DIALNOTIFY | DNS_ZONEFLG_DIALREFRESH;

class DialupTest : public ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    bool flag(unsigned int f) { return DNS_ZONE_FLAG(zone, f); }
};

// Each mode leaves exactly its flags, whatever was set before; the
// heartbeat then asks for NOTIFY messages and, except on a master, starts
// a refresh. A zone without masters shows a started refresh by marking
// itself "no masters" at once, which keeps the check free of the network.
TEST_F(DialupTest, ModesSetTheirFlagsAndTheHeartbeatFollowsThem) {
    struct Case {
        dns_dialuptype_t mode;
        bool norefresh, notify, refresh;
    } cases[] = {
        {dns_dialuptype_no, false, false, false},
        {dns_dialuptype_yes, true, true, true},
        {dns_dialuptype_notify, false, true, false},
        {dns_dialuptype_notifypassive, true, true, false},
        {dns_dialuptype_refresh, true, false, true},
        {dns_dialuptype_passive, true, false, false},
    };
    for (dns_zonetype_t type : {dns_zone_master, dns_zone_slave}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(c.mode));
            zone = make_zone(type, "");
            dns_zone_setflag(zone, DIALFLAGS, true);
            dns_zone_setdialup(zone, c.mode);
            EXPECT_EQ(flag(DNS_ZONEFLG_NOREFRESH), c.norefresh);
            EXPECT_EQ(flag(DNS_ZONEFLG_DIALNOTIFY), c.notify);
            EXPECT_EQ(flag(DNS_ZONEFLG_DIALREFRESH), c.refresh);

            marklog();
            dns_zone_dialup(zone);
            char want[64];
            snprintf(want, sizeof(want), "notify = %d, refresh = %d", c.notify ? 1 : 0,
                     c.refresh ? 1 : 0);
            EXPECT_NE(logged().find(want), std::string::npos) << logged();
            EXPECT_EQ(flag(DNS_ZONEFLG_NEEDNOTIFY), c.notify);
            bool refreshed = c.refresh && type != dns_zone_master;
            EXPECT_EQ(flag(DNS_ZONEFLG_NOMASTERS), refreshed);
            EXPECT_EQ(logged().find("cannot refresh: no masters") != std::string::npos, refreshed);
            dns_zone_detach(&zone);
        }
    }
}

TEST_F(DialupTest, ForcedReloadMarksASecondaryEvenMidRefreshAndLeavesAMasterAlone) {
    zone = make_zone(dns_zone_master, "");
    dns_zone_forcereload(zone);
    EXPECT_FALSE(dns_zone_isforced(zone));
    EXPECT_FALSE(flag(DNS_ZONEFLG_NOMASTERS));
    dns_zone_detach(&zone);

    // Without masters: the flag and the refresh attempt.
    zone = make_zone(dns_zone_slave, "");
    dns_zone_forcereload(zone);
    EXPECT_TRUE(dns_zone_isforced(zone));
    EXPECT_TRUE(flag(DNS_ZONEFLG_NOMASTERS));
    dns_zone_detach(&zone);

    // A refresh already running: the flag is still set, and the running
    // refresh is asked to go on (no second query is queued).
    zone = make_zone(dns_zone_slave, "");
    omu_sockaddr_t m;
    struct in_addr in;
    in.s_addr = htonl(INADDR_LOOPBACK);
    omu_sockaddr_fromin(&m, &in, 53);
    ASSERT_EQ(dns_zone_setmasters(zone, &m, 1), OMU_R_SUCCESS);
    dns_zone_setflag(zone, DNS_ZONEFLG_REFRESH, true);
    dns_zone_forcereload(zone);
    EXPECT_TRUE(dns_zone_isforced(zone));
    EXPECT_TRUE(flag(DNS_ZONEFLG_REFRESH));
}

TEST_F(DialupTest, RequestStatisticsSwitch) {
    zone = make_zone(dns_zone_master, "");
    omu_stats_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(omu_stats_create(mctx, &first, 36), OMU_R_SUCCESS);
    ASSERT_EQ(omu_stats_create(mctx, &second, 36), OMU_R_SUCCESS);

    EXPECT_EQ(dns_zone_getrequeststats(zone), nullptr);
    dns_zone_setrequeststats(zone, first);
    EXPECT_EQ(dns_zone_getrequeststats(zone), first);
    // On, and given another set: nothing changes.
    dns_zone_setrequeststats(zone, second);
    EXPECT_EQ(dns_zone_getrequeststats(zone), first);
    // Off: null, though the set stays attached.
    dns_zone_setrequeststats(zone, nullptr);
    EXPECT_EQ(dns_zone_getrequeststats(zone), nullptr);
    EXPECT_EQ(zone->requeststats, first);
    // Off and null again: nothing changes.
    dns_zone_setrequeststats(zone, nullptr);
    EXPECT_EQ(dns_zone_getrequeststats(zone), nullptr);
    // On again with the next load's set: counting goes there.
    dns_zone_setrequeststats(zone, second);
    EXPECT_EQ(dns_zone_getrequeststats(zone), second);

    EXPECT_EQ(dns_zone_setstatistics(zone, true), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_zone_getstatscounters(zone), nullptr);
    dns_zone_detach(&zone);
    // The zone held its own references: both sets are still ours.
    omu_stats_detach(&first);
    omu_stats_detach(&second);
}

TEST_F(DialupTest, UpdatePolicyGetterLeavesNullWithoutATable) {
    zone = make_zone(dns_zone_master, "");
    dns_ssutable_t *t = nullptr;
    dns_zone_getssutable(zone, &t);
    EXPECT_EQ(t, nullptr);

    dns_ssutable_t *mine = nullptr;
    ASSERT_EQ(dns_ssutable_create(mctx, &mine), OMU_R_SUCCESS);
    dns_zone_setssutable(zone, mine);
    dns_zone_getssutable(zone, &t);
    EXPECT_EQ(t, mine);
    dns_ssutable_detach(&t);
    dns_zone_setssutable(zone, nullptr);
    dns_zone_getssutable(zone, &t);
    EXPECT_EQ(t, nullptr);
    dns_ssutable_detach(&mine);
}

// An MX record: preference 10 and the exchange's wire form.
struct Mx {
    std::vector<unsigned char> wire;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    Mx(ZoneTest *t, const char *exchange) {
        dns_name_t *n = t->name(exchange);
        omu_region_t r;
        dns_name_toregion(n, &r);
        wire = {0, 10};
        wire.insert(wire.end(), r.base, r.base + r.length);
        omu_region_t w = {wire.data(), static_cast<unsigned int>(wire.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_mx, &w);
    }
};

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

TEST_F(DialupTest, CheckNamesWarnsOrFailsByTheZonesOptions) {
    struct Case {
        const char *owner, *exchange;
        unsigned int options;
        omu_result_t result;
        size_t ownerlines, namelines;
        const char *level;
    } cases[] = {
        // "check-names ignore": nothing looked at.
        {"a_b.example.", "c_d.example.", 0, OMU_R_SUCCESS, 0, 0, nullptr},
        // warn: both problems logged, the record accepted.
        {"a_b.example.", "c_d.example.", DNS_ZONEOPT_CHECKNAMES, OMU_R_SUCCESS, 1, 1, "warning"},
        {"mail.example.", "c_d.example.", DNS_ZONEOPT_CHECKNAMES, OMU_R_SUCCESS, 0, 1, "warning"},
        {"mail.example.", "mx.example.", DNS_ZONEOPT_CHECKNAMES, OMU_R_SUCCESS, 0, 0, nullptr},
        // fail: the first problem refuses the record.
        {"a_b.example.", "c_d.example.", DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL,
         DNS_R_BADOWNERNAME, 1, 0, "error"},
        {"mail.example.", "c_d.example.", DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL,
         DNS_R_BADNAME, 0, 1, "error"},
        // A wildcard owner is a valid owner.
        {"*.example.", "mx.example.", DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL,
         OMU_R_SUCCESS, 0, 0, nullptr},
    };
    zone = make_zone(dns_zone_slave, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " MX " + c.exchange + " " + std::to_string(c.options));
        dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, false);
        dns_zone_setoption(zone, c.options, true);
        Mx mx(this, c.exchange);
        dns_fixedname_t f;
        dns_name_t *owner = dns_fixedname_initname(&f);
        ASSERT_EQ(dns_name_copy(name(c.owner), owner, nullptr), OMU_R_SUCCESS);
        marklog();
        EXPECT_EQ(dns_zone_checknames(zone, owner, &mx.rdata), c.result);
        std::string log = logged();
        // Names are logged without the final dot.
        std::string ow(c.owner), ex(c.exchange);
        ow.pop_back();
        ex.pop_back();
        std::string o = ow + "/MX: bad owner name (check-names)";
        std::string n = ow + "/MX: " + ex + ": bad name (check-names) ";
        EXPECT_EQ(count(log, o), c.ownerlines) << log;
        EXPECT_EQ(count(log, n), c.namelines) << log;
        if (c.level != nullptr) {
            EXPECT_NE(log.find(std::string(c.level) + ": zone example/IN: "), std::string::npos)
                << log;
        }
    }
}

}  // namespace
