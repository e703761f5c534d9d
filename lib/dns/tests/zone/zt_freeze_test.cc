// Freezing zones through the zone table: the journal of a frozen zone is
// kept until its dump has been renamed into place, so a process killed in
// between restarts with every update; freeze and thaw results and their
// log lines; zones that are not masters are left alone.
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/zt.h>
#include <signal.h>
#include <sys/wait.h>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// The ticket stays out until the test gives it back, so that every other
// dump of the manager waits behind it.
std::atomic<bool> held{false};
void hold_ticket(omu_task_t *, omu_event_t *event) {
    omu_event_free(&event);
    held.store(true);
}

class FreezeTest : public ZoneTest {
   protected:
    omu_task_t *task = nullptr;
    dns_io_t *ticket = nullptr;

    void TearDown() override {
        if (task != nullptr) omu_task_detach(&task);
        ZoneTest::TearDown();
    }

    bool exists(const std::string &file) { return access(path(file).c_str(), F_OK) == 0; }

    // A loaded master with one journaled update that is not yet in its file.
    dns_zone_t *updated_zone() {
        zonetest::spit(path("example.db"), zonetest::zone_text(1));
        dns_zone_t *zone = make_zone(dns_zone_master);
        EXPECT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
        EXPECT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        EXPECT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        EXPECT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        unsigned char addr[4] = {192, 0, 2, 77};
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {addr, 4};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
        EXPECT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, name("upd.example."), 300, &rdata),
                  OMU_R_SUCCESS);
        EXPECT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
        EXPECT_EQ(zone_journal(zone, &diff, "test"), OMU_R_SUCCESS);
        dns_diff_clear(&diff);
        dns_db_closeversion(db, &ver, true);
        dns_db_detach(&db);
        return zone;
    }

    // Takes the manager's only I/O ticket, then starts the zone's
    // incremental dump, which must wait for it.
    void dump_waiting(dns_zone_t *zone) {
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        held.store(false);
        ASSERT_EQ(zonemgr_getio(zmgr, false, task, hold_ticket, nullptr, &ticket), OMU_R_SUCCESS);
        ASSERT_TRUE(zonetest::wait_for([] { return held.load(); }));
        LOCK_ZONE(zone);
        ASSERT_FALSE(was_dumping(zone));
        UNLOCK_ZONE(zone);
        ASSERT_EQ(zone_dump(zone, true), OMU_R_SUCCESS);
        ASSERT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING));
    }

    bool has_update(const std::string &file, const std::string &journal) {
        dns_zone_t *zone = make_zone(dns_zone_master, file);
        EXPECT_EQ(dns_zone_setjournal(zone, path(journal).c_str()), OMU_R_SUCCESS);
        omu_result_t result = dns_zone_load(zone);
        EXPECT_TRUE(result == OMU_R_SUCCESS || result == DNS_R_DYNAMIC)
            << omu_result_totext(result);
        dns_db_t *db = nullptr;
        bool found = false;
        if (dns_zone_getdb(zone, &db) == OMU_R_SUCCESS) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_fixedname_t ff;
            found = dns_db_find(db, name("upd.example."), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                dns_fixedname_initname(&ff), &rds, nullptr) == OMU_R_SUCCESS;
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
            dns_db_detach(&db);
        }
        dns_zone_detach(&zone);
        return found;
    }
};

TEST_F(FreezeTest, AKillBetweenFreezeAndRenameLosesNoUpdate) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        managers();
        dns_zone_t *zone = updated_zone();
        dump_waiting(zone);
        dns_zt_t *zt = nullptr;
        if (dns_zt_create(mctx, 1, &zt) != OMU_R_SUCCESS ||
            dns_zt_mount(zt, zone) != OMU_R_SUCCESS ||
            dns_zt_freezezones(zt, true) != OMU_R_SUCCESS || testing::Test::HasFailure())
            _exit(2);
        zonetest::spit(path("frozen"), "1");
        for (;;) pause();
    }
    ASSERT_TRUE(zonetest::wait_for([&] {
        int status;
        return exists("frozen") || waitpid(child, &status, WNOHANG) == child;
    }));
    ASSERT_TRUE(exists("frozen")) << "the child did not reach the freeze";
    // The dump is still waiting: the journal must be there.
    EXPECT_TRUE(exists("example.db.jnl"));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(has_update("example.db", "example.db.jnl"));
}

TEST_F(FreezeTest, TheJournalGoesOnceTheDumpIsInPlace) {
    ASSERT_NO_FATAL_FAILURE(managers());
    dns_zone_t *zone = updated_zone();
    ASSERT_NO_FATAL_FAILURE(dump_waiting(zone));
    dns_zt_t *zt = nullptr;
    ASSERT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zt_mount(zt, zone), OMU_R_SUCCESS);
    dns_zone_t *slave = make_zone(dns_zone_slave, "slave.db", "slave.example.");
    ASSERT_EQ(dns_zt_mount(zt, slave), OMU_R_SUCCESS);
    marklog();
    ASSERT_EQ(dns_zt_freezezones(zt, true), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_zone_getupdatedisabled(zone));
    EXPECT_FALSE(dns_zone_getupdatedisabled(slave));  // skipped, silently
    EXPECT_NE(logged().find("freezing zone 'example/IN': success"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("slave.example"), std::string::npos);
    EXPECT_TRUE(exists("example.db.jnl"));
    EXPECT_EQ(zonetest::slurp(path("example.db")).find("192.0.2.77"), std::string::npos);

    // The dump gets its turn, writes, renames, and only then the journal goes.
    zonemgr_putio(&ticket);
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_DUMPING); }));
    EXPECT_NE(zonetest::slurp(path("example.db")).find("192.0.2.77"), std::string::npos);
    EXPECT_FALSE(exists("example.db.jnl"));
    EXPECT_TRUE(has_update("example.db", "example.db.jnl"));

    // Frozen twice: refused and logged as an error; thaw twice: both succeed.
    marklog();
    EXPECT_EQ(dns_zt_freezezones(zt, true), DNS_R_FROZEN);
    EXPECT_NE(logged().find("freezing zone 'example/IN': already frozen"), std::string::npos)
        << logged();
    EXPECT_EQ(dns_zt_freezezones(zt, false), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_zone_getupdatedisabled(zone));
    // The reload runs on the zone's task behind an I/O ticket.
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_LOADING); }));
    marklog();
    EXPECT_EQ(dns_zt_freezezones(zt, false), OMU_R_SUCCESS);
    EXPECT_NE(logged().find("thawing zone 'example/IN': success"), std::string::npos) << logged();

    // A frozen zone whose file is current loses its journal at once.
    EXPECT_EQ(dns_zt_freezezones(zt, true), OMU_R_SUCCESS);
    EXPECT_FALSE(exists("example.db.jnl"));
    dns_zt_detach(&zt);
    dns_zone_detach(&slave);
    dns_zonemgr_releasezone(zmgr, zone);
    dns_zone_detach(&zone);
}

}  // namespace
