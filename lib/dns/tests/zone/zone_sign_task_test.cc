// The signing passes driven by the zone's own timer and task: a master
// zone whose file records a key to sign with and an NSEC3 chain to build
// resumes both when it loads, and its maintenance runs the passes to the
// end, one at a time, key signing first.
#include <dns/rdataset.h>
#include <dst/dst.h>
#include <sys/wait.h>

#include "zone/zone_sign_p.h"
#include "zone_testutil.h"

namespace {

class SignTaskTest : public zonetest::ZoneTest {
   protected:
    dns_view_t view{};
    int fakeadb = 0;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(managers());
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        // Maintenance runs only for a view whose configuration worked.
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
    }
    void TearDown() override {
        ZoneTest::TearDown();
        dst_lib_destroy();
        EXPECT_EQ(view.weakrefs, 0u);
        DESTROYLOCK(&view.lock);
    }
};

TEST_F(SignTaskTest, TimerRunsResumedJobsToTheEnd) {
    // Runs follow each other 10 ms apart: the zone keeps the real clock.
    dns__zone_setclock(nullptr);
    std::string keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    std::string cmd = "cd '" + keydir + "' && ldns-keygen -a RSASHA256 -b 1024 -k example.";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char base[256] = "";
    ASSERT_NE(fgets(base, sizeof(base), p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    base[strcspn(base, "\n")] = 0;
    unsigned int tag = static_cast<unsigned int>(atoi(strrchr(base, '+') + 1));
    // A key still to be signed with, and a chain (1, CREATE, 10, AB CD).
    char records[64];
    snprintf(records, sizeof(records), "@ 0 TYPE65535 \\# 5 08%04X0000\n", tag);
    std::string rest = zonetest::slurp(keydir + "/" + base + ".key");
    rest.append(records);
    rest.append("@ 0 TYPE65535 \\# 8 000180000A02ABCD\n");
    std::string text = zonetest::zone_text(1, rest);
    for (int i = 0; i < 100; i++) {
        text.append("h").append(std::to_string(i)).append(" A 192.0.2.1\n");
    }
    text += "sub NS ns.sub\nns.sub A 192.0.2.2\n";
    zonetest::spit(path("example.db"), text);

    dns_zone_t *zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    dns_zone_setview(zone, &view);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    EXPECT_NE(logged().find("zone_addnsec3chain(1,CREATE,10,ABCD)"), std::string::npos) << logged();

    auto idle = [&] {
        LOCK_ZONE(zone);
        bool done = OMU_LIST_EMPTY(zone->signing) && OMU_LIST_EMPTY(zone->nsec3chain) &&
                    !zone_timeset(&zone->signingtime) && !zone_timeset(&zone->nsec3chaintime);
        UNLOCK_ZONE(zone);
        return done;
    };
    ASSERT_TRUE(zonetest::wait_for(idle, 120)) << dns_zone_getserial(zone);
    EXPECT_GT(dns_zone_getserial(zone), 10u);

    // The result: an NSEC3-signed zone that an independent validator accepts.
    std::string dump = path("dump.db");
    FILE *f = fopen(dump.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dns_zone_dumptostream(zone, f), OMU_R_SUCCESS);
    fclose(f);
    std::string dumped = zonetest::slurp(dump);
    EXPECT_NE(dumped.find("NSEC3PARAM 1 0 10 ABCD"), std::string::npos);
    EXPECT_EQ(dumped.find("\tNSEC\t"), std::string::npos);
    int st = system(("ldns-verify-zone '" + dump + "'").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    dns_zone_setview(zone, nullptr);
    dns_zone_detach(&zone);
}

}  // namespace
