// The maintenance timer on the zone clock: the time it is armed for from
// each combination of due times, the refresh back-off, expiry, when a dump
// falls due, a flush that writes again after a change made while the zone
// was being written, and a shutdown that cancels everything but a flush.
#include <dns/rdatatype.h>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// Drives zone maintenance against the fixture's clock, so that due times can be checked to the
// second. Tests write due times and flags into the zone under its lock, then either ask armed()
// what the timer is set to or call zone_maintenance directly instead of waiting for the timer. The
// dump tests hold the I/O turn, which stops a dump or load where it waits, change the zone in that
// gap and hand the turn back. A zone given the shared view must lose it before the test ends.
class TimerTest : public ZoneTest {
   protected:
    dns_view_t view{};
    int fakeadb = 0;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(managers());
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        // Maintenance runs only for a view whose configuration worked; the
        // address database itself is never used by these duties.
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
    }
    void TearDown() override {
        // The base class goes down first, so the count is read after its cleanup. A count above
        // zero means that a test left a zone attached to the view.
        ZoneTest::TearDown();
        EXPECT_EQ(view.weakrefs, 0u);
        DESTROYLOCK(&view.lock);
    }
    dns_zone_t *managed(dns_zonetype_t type, const std::string &file = "example.db") {
        dns_zone_t *zone = make_zone(type, file);
        EXPECT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        return zone;
    }
    omu_time_t at(omu_int64_t offset) {
        omu_time_t t;
        omu_time_set(&t, static_cast<unsigned int>(now() + offset), 0);
        return t;
    }
    // Re-arms the zone's timer now and says for when (-1: inactive) as an
    // offset from now.
    omu_int64_t armed(dns_zone_t *zone) {
        // zone_settimer picks a time from the zone's flags and due times, with n as the present,
        // and leaves it in armedtime. That is copied before the lock is dropped, because the
        // zone's own task may re-arm the timer too.
        omu_time_t n = at(0);
        LOCK_ZONE(zone);
        zone_settimer(zone, &n);
        omu_time_t a = zone->armedtime;
        UNLOCK_ZONE(zone);
        if (omu_time_isepoch(&a)) return -1;
        return static_cast<omu_int64_t>(omu_time_seconds(&a)) - now();
    }
};

// The earliest time wins, but only among duties that count for the zone's type and flags. Passed
// over are a NOTIFY time without its flag, a dump or refresh already running, and the expiry of a
// zone that is not loaded.
TEST_F(TimerTest, ArmedForTheEarliestDueTimeOfItsType) {
    constexpr unsigned int NOTIFY = DNS_ZONEFLG_NEEDNOTIFY, DUMP = DNS_ZONEFLG_NEEDDUMP;
    // Offsets from now in seconds, 0 for not set. Rows fill them by position: {0, 200, 0, 0, 0,
    // 50} is a dump at 200 and re-signing at 50, so 50 is expected.
    struct Times {
        omu_int64_t notify = 0, dump = 0, refresh = 0, expire = 0, refreshkey = 0, resign = 0,
                    signing = 0;
    };
    // Take the slave rows with dump 300, refresh 200 and expiry 400: refresh wins with 200, and
    // while a refresh runs the dump at 300 is next. A time in the past is raised to the present,
    // so a dump at -500 gives 0, which is not the same as -1 for an inactive timer.
    struct {
        const char *what;
        dns_zonetype_t type;
        unsigned int flags;
        Times t;
        omu_int64_t expect;  // -1 inactive
    } cases[] = {
        {"master: NOTIFY before the dump", dns_zone_master, NOTIFY | DUMP, {100, 200}, 100},
        {"master: dump before NOTIFY", dns_zone_master, NOTIFY | DUMP, {300, 200}, 200},
        {"master: NOTIFY time without the flag", dns_zone_master, DUMP, {100, 200}, 200},
        {"master: a dump running hides its time", dns_zone_master,
         DUMP | DNS_ZONEFLG_DUMPING, {0, 200}, -1},
        {"master: re-signing first", dns_zone_master, DUMP, {0, 200, 0, 0, 0, 50}, 50},
        {"master: key maintenance", dns_zone_master, 0, {0, 0, 0, 0, 70, 0, 90}, 70},
        {"master: key fetches running", dns_zone_master, DNS_ZONEFLG_REFRESHING,
         {0, 0, 0, 0, 70, 0, 90}, 90},
        {"master: a past time fires now", dns_zone_master, DUMP, {0, -500}, 0},
        {"master: nothing pending", dns_zone_master, 0, {}, -1},
        {"slave: refresh, expiry and dump", dns_zone_slave, DUMP | DNS_ZONEFLG_LOADED,
         {0, 300, 200, 400}, 200},
        {"slave: refresh running", dns_zone_slave, DUMP | DNS_ZONEFLG_LOADED | DNS_ZONEFLG_REFRESH,
         {0, 300, 200, 400}, 300},
        {"slave: no primaries", dns_zone_slave, DNS_ZONEFLG_LOADED | DNS_ZONEFLG_NOMASTERS,
         {0, 0, 200, 400}, 400},
        {"slave: dial-up without timed refresh", dns_zone_slave, DNS_ZONEFLG_NOREFRESH,
         {0, 0, 200, 400}, -1},
        {"slave: NOTIFY", dns_zone_slave, NOTIFY, {20, 0, 200}, 20},
        {"stub: no NOTIFY", dns_zone_stub, NOTIFY, {20, 0, 200}, 200},
        {"key: loaded, refresh due", dns_zone_key, DNS_ZONEFLG_LOADED, {0, 0, 0, 0, 60}, 60},
        {"key: loaded, dump first", dns_zone_key, DNS_ZONEFLG_LOADED | DUMP,
         {0, 30, 0, 0, 60}, 30},
        {"key: not loaded, refresh past due", dns_zone_key, 0, {0, 0, 0, 0, -10}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dns_zone_t *zone = managed(c.type);
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, c.flags);
        auto set = [&](omu_time_t *field, omu_int64_t offset) {
            if (offset != 0) *field = at(offset);
        };
        // A new zone starts with notifytime at the present, so it is cleared to make 0 mean not
        // set, as for the other times.
        omu_time_settoepoch(&zone->notifytime);
        set(&zone->notifytime, c.t.notify);
        set(&zone->dumptime, c.t.dump);
        set(&zone->refreshtime, c.t.refresh);
        set(&zone->expiretime, c.t.expire);
        set(&zone->refreshkeytime, c.t.refreshkey);
        set(&zone->resigntime, c.t.resign);
        set(&zone->signingtime, c.t.signing);
        UNLOCK_ZONE(zone);
        marklog();
        EXPECT_EQ(armed(zone), c.expect);
        if (c.expect == -1) {
            EXPECT_NE(logged().find(std::string("debug 10: zone_settimer: ") +
                                    (c.type == dns_zone_key ? "managed-keys-zone" : "zone") +
                                    " example/IN: settimer inactive\n"),
                      std::string::npos)
                << logged();
        }
        dns_zone_detach(&zone);
    }
}

TEST_F(TimerTest, ExitingZonesAreNotRearmed) {
    dns_zone_t *zone = managed(dns_zone_master);
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDDUMP);
    zone->dumptime = at(100);
    UNLOCK_ZONE(zone);
    EXPECT_EQ(armed(zone), 100);
    // On an exiting zone zone_settimer leaves the timer as it was, so the time stays at 100
    // although the dump is moved up to 5.
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_EXITING);
    zone->dumptime = at(5);
    UNLOCK_ZONE(zone);
    EXPECT_EQ(armed(zone), 100);
    LOCK_ZONE(zone);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_EXITING);
    UNLOCK_ZONE(zone);
    dns_zone_detach(&zone);
}

TEST_F(TimerTest, RefreshBacksOffWithoutSoaTimers) {
    dns_zone_t *zone = make_zone(dns_zone_slave);
    marklog();
    dns_zone_refresh(zone);
    dns_zone_refresh(zone);
    EXPECT_EQ(zonetest::slurp("/dev/null"), "");
    std::string text = logged();
    size_t first = text.find("error: zone example/IN: cannot refresh: no masters\n");
    EXPECT_NE(first, std::string::npos) << text;
    // The match starts at "error:" and its "cannot refresh" begins 24 characters later, so a
    // search from first + 40 can find only a second message.
    EXPECT_EQ(text.find("cannot refresh", first + 40), std::string::npos) << "logged twice";

    omu_sockaddr_t master;
    struct in_addr a;
    a.s_addr = htonl(0x7f000001);
    omu_sockaddr_fromin(&master, &a, 53);
    ASSERT_EQ(dns_zone_setmasters(zone, &master, 1), OMU_R_SUCCESS);
    // The retry time doubles after each attempt up to 21600: 60, 120, 240 and so on to 15360,
    // where doubling would give 30720 and the limit takes over. The tenth round is the first to
    // see 21600; the last two show that it stays there.
    omu_uint32_t expect = 60;
    for (int i = 0; i < 12; i++) {
        // Read before the call, because dns_zone_refresh schedules by the old value and then
        // doubles it.
        omu_uint32_t retry = zone->retry;
        EXPECT_EQ(retry, expect);
        dns_zone_refresh(zone);
        omu_uint32_t due = omu_time_seconds(&zone->refreshtime) - now();
        // The wait may be shortened by less than a quarter: with retry at 60, the next attempt is
        // due 46 to 60 seconds from now.
        EXPECT_GT(due, retry - retry / 4);
        EXPECT_LE(due, retry);
        expect = expect * 2 > 21600 ? 21600 : expect * 2;
        EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH));
    }
    EXPECT_EQ(zone->retry, 21600u);
    dns_zone_detach(&zone);
}

TEST_F(TimerTest, ExpiryDropsTheDataAndRestoresDefaultTimers) {
    // With refresh 7200, retry 1200 and expire 3600 the data would expire before the first refresh
    // was due. Loading raises expire to 7200 + 1200 = 8400.
    zonetest::spit(path("example.db"), zonetest::zone_text(1, "", "7200 1200 3600 300"));
    dns_zone_t *zone = managed(dns_zone_slave);
    dns_zone_setview(zone, &view);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    EXPECT_EQ(zone->refresh, 7200u);
    EXPECT_EQ(zone->expire, 8400u);  // raised to refresh + retry
    advance(8400 + 1);
    marklog();
    zone_maintenance(zone);
    std::string text = logged();
    EXPECT_NE(text.find("warning: zone example/IN: expired\n"), std::string::npos) << text;
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXPIRED));
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS));
    EXPECT_EQ(zone->refresh, 3600u);
    EXPECT_EQ(zone->retry, 60u);
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
    dns_zone_setview(zone, nullptr);
    dns_zone_detach(&zone);
}

// A first transfer puts its database in place (the zone is loaded) before
// the transfer's end sets the expire time; the timer may fire in between.
// No expire time yet is no expiry: the zone keeps the data just received.
TEST_F(TimerTest, ATransferredZoneWithoutItsExpireTimeYetDoesNotExpire) {
    dns_zone_t *zone = managed(dns_zone_slave);
    dns_zone_setview(zone, &view);
    std::string incoming = path("incoming.db");
    zonetest::spit(incoming, zonetest::zone_text(7));
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, incoming.c_str()), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);  // the transfer is running
    UNLOCK_ZONE(zone);
    ASSERT_EQ(dns_zone_replacedb(zone, db, true), OMU_R_SUCCESS);
    dns_db_detach(&db);
    // Loaded but without an expire time is the state under test; if either check failed, the ones
    // below would prove nothing.
    ASSERT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    ASSERT_FALSE(zone_timeset(&zone->expiretime));

    marklog();
    zone_maintenance(zone);
    EXPECT_EQ(logged().find("expired"), std::string::npos) << logged();
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXPIRED));
    EXPECT_EQ(dns_zone_getserial(zone), 7u);

    LOCK_ZONE(zone);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    UNLOCK_ZONE(zone);
    dns_zone_setview(zone, nullptr);
    dns_zone_detach(&zone);
}

TEST_F(TimerTest, DumpFallsDueWithinAQuarterOfTheDelay) {
    dns_zone_t *zone = make_zone(dns_zone_master);
    LOCK_ZONE(zone);
    zone_needdump(zone, 900);  // not loaded: nothing
    UNLOCK_ZONE(zone);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    // The due time lies in the last quarter of the delay: 900 - 900 / 4 = 675, so from 676 to 900.
    // It can vary from call to call, hence the many rounds.
    for (int i = 0; i < 200; i++) {
        LOCK_ZONE(zone);
        // Cleared each round, because a pending earlier time is kept and would otherwise carry
        // over into the rounds after it.
        omu_time_settoepoch(&zone->dumptime);
        zone_needdump(zone, 900);
        omu_uint32_t due = omu_time_seconds(&zone->dumptime) - now();
        UNLOCK_ZONE(zone);
        ASSERT_GE(due, 676u);
        ASSERT_LE(due, 900u);
    }
    // A pending earlier time is never moved later.
    LOCK_ZONE(zone);
    zone->dumptime = at(10);
    zone_needdump(zone, 900);
    EXPECT_EQ(omu_time_seconds(&zone->dumptime), now() + 10);
    UNLOCK_ZONE(zone);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    dns_zone_detach(&zone);
}

// Stops dumps at a known point. hold_turn has to come before start_dump, or the dump could finish
// before the test changes the zone, and zonemgr_putio on `held` lets the waiting work go on.
class DumpTaskTest : public TimerTest {
   protected:
    static void ignore(omu_task_t *, omu_event_t *event) { omu_event_free(&event); }
    dns_io_t *held = nullptr;

    // Takes the zone manager's only I/O turn, so that dumps and loads wait.
    void hold_turn(dns_zone_t *zone) {
        // Success here does not yet mean that the turn is held. The grant comes as an event on the
        // zone's task, so the zone must be managed, and held->event turns null once it is sent.
        ASSERT_EQ(zonemgr_getio(zmgr, true, zone->task, ignore, nullptr, &held), OMU_R_SUCCESS);
        ASSERT_TRUE(zonetest::wait_for([&] { return held->event == nullptr; }));
    }
    // Adds "name A 192.0.2.n" to the zone's database and marks it dirty.
    void change(dns_zone_t *zone, const char *owner, unsigned char n) {
        // The record and the raised serial go into one new version, which closing with true
        // commits. The zone is marked dirty last, when a dump can see the change. One call takes
        // serial 1 to 2.
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        unsigned char addr[4] = {192, 0, 2, n};
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {addr, 4};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
        ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, name(owner), 300, &rdata),
                  OMU_R_SUCCESS);
        ASSERT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
        dns_diff_clear(&diff);
        dns_db_closeversion(db, &ver, true);
        dns_db_detach(&db);
        dns_zone_markdirty(zone);
    }
    // Starts the scheduled (incremental) dump through maintenance, once
    // the timer's own first run after the load is over.
    void start_dump(dns_zone_t *zone) {
        ASSERT_TRUE(
            zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_NEEDNOTIFY); }));
        LOCK_ZONE(zone);
        zone->dumptime = at(-1);
        UNLOCK_ZONE(zone);
        zone_maintenance(zone);
        ASSERT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING));
        LOCK_ZONE(zone);
        // writeio is the dump's request for the I/O turn. As the test holds the turn, finding it
        // set shows that the dump has not written yet.
        bool waiting = zone->writeio != nullptr;
        UNLOCK_ZONE(zone);
        ASSERT_TRUE(waiting);
    }
};

TEST_F(DumpTaskTest, FlushWritesAgainWhenTheZoneChangedDuringTheDump) {
    std::string file = path("example.db");
    zonetest::spit(file, zonetest::zone_text(1));
    dns_zone_t *zone = managed(dns_zone_master);
    dns_zone_setview(zone, &view);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(hold_turn(zone));
    ASSERT_NO_FATAL_FAILURE(change(zone, "first.example.", 1));
    ASSERT_NO_FATAL_FAILURE(start_dump(zone));
    // Changed while the dump waits to write: dirty again.
    ASSERT_NO_FATAL_FAILURE(change(zone, "second.example.", 2));
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    // Both calls report a dump already running, but the flush also leaves a mark that makes the
    // end of that dump write again if the zone is dirty. The result code does not mean the request
    // was lost.
    EXPECT_EQ(dns_zone_flush(zone), OMU_R_ALREADYRUNNING);
    EXPECT_EQ(dns_zone_dump(zone), OMU_R_ALREADYRUNNING);
    zonemgr_putio(&held);
    ASSERT_TRUE(zonetest::wait_for([&] {
        LOCK_ZONE(zone);
        bool done = !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING) && zone->writeio == nullptr;
        UNLOCK_ZONE(zone);
        return done;
    }));
    // The flush saw the change and wrote again; nothing is left to write.
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FLUSH));
    std::string text = zonetest::slurp(file);
    EXPECT_NE(text.find("second"), std::string::npos) << text;
    EXPECT_NE(text.find("first"), std::string::npos) << text;
    // A clean zone flushes without writing.
    struct stat before {}, after {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_EQ(dns_zone_flush(zone), OMU_R_SUCCESS);
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A dump puts a new file in place of the old one, so the same inode shows that none was
    // written.
    EXPECT_EQ(before.st_ino, after.st_ino);
    dns_zone_setview(zone, nullptr);
    dns_zone_detach(&zone);
}

TEST_F(DumpTaskTest, ShutdownCancelsWaitingWorkButAFlushDumpGoesOn) {
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "scheduled dump");
        std::string file = path(flush ? "flush.db" : "plain.db");
        zonetest::spit(file, zonetest::zone_text(1));
        dns_zone_t *zone = managed(dns_zone_master, flush ? "flush.db" : "plain.db");
        dns_zone_setview(zone, &view);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(hold_turn(zone));
        ASSERT_NO_FATAL_FAILURE(change(zone, "changed.example.", 9));
        ASSERT_NO_FATAL_FAILURE(start_dump(zone));
        if (flush) {
            EXPECT_EQ(dns_zone_flush(zone), OMU_R_SUCCESS);  // nothing new to write yet
            // The zone has not changed since the dump began, so the call above had no reason to
            // mark it. Setting the flag by hand makes the waiting dump count as a flush.
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_FLUSH);
        }
        // A reload waits for the turn too.
        zonetest::spit(file, zonetest::zone_text(5));
        ASSERT_EQ(dns_zone_load(zone), DNS_R_CONTINUE);
        dns_zone_t *raw = zone;
        dns_zone_t *watch = nullptr;
        // Keeps the zone's memory valid for the reads through raw after the external reference is
        // gone, without holding up the shutdown.
        dns_zone_iattach(zone, &watch);
        dns_zone_setview(zone, nullptr);
        marklog();
        dns_zone_detach(&zone);
        ASSERT_TRUE(zonetest::wait_for([&] { return DNS_ZONE_FLAG(raw, DNS_ZONEFLG_SHUTDOWN); }));
        // The waiting load has been canceled; the flush dump still waits.
        ASSERT_TRUE(
            zonetest::wait_for([&] { return !zonetest::flag_set(raw, DNS_ZONEFLG_LOADING); }));
        EXPECT_NE(logged().find("failed: operation canceled"), std::string::npos) << logged();
        // The 1 from the first load plus one step from change(). A 5 would mean that the reload
        // had gone through.
        EXPECT_EQ(dns_zone_getserial(raw), 2u);
        // The scheduled dump ends while the test still holds the turn, so it is canceled without
        // having written. The flush dump has to keep waiting.
        if (!flush) {
            ASSERT_TRUE(
                zonetest::wait_for([&] { return !zonetest::flag_set(raw, DNS_ZONEFLG_DUMPING); }));
        } else {
            EXPECT_TRUE(DNS_ZONE_FLAG(raw, DNS_ZONEFLG_DUMPING));
        }
        zonemgr_putio(&held);
        ASSERT_TRUE(zonetest::wait_for([&] {
            LOCK_ZONE(raw);
            bool idle = raw->writeio == nullptr && raw->readio == nullptr &&
                        !DNS_ZONE_FLAG(raw, DNS_ZONEFLG_DUMPING);
            UNLOCK_ZONE(raw);
            return idle;
        }));
        std::string text = zonetest::slurp(file);
        // The flush dump writes the database, which still holds changed.example, over the text
        // with serial 5 that was put there by hand.
        if (flush) {
            EXPECT_NE(text.find("changed"), std::string::npos) << text;
        } else {
            // Neither the dump nor the reload happened: the file is the one
            // written by hand.
            EXPECT_EQ(text, zonetest::zone_text(5));
        }
        dns_zone_idetach(&watch);
    }
}

}  // namespace
