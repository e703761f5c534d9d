// Loading zones: every branch of the decision whether to read the file,
// the journal roll-forward, serials that went backwards or stayed, the
// "ixfr-from-differences" range, the SOA timers within their bounds, the
// failure exit of secondaries, the exact log texts, and the incremental
// reload of a managed zone behind the I/O turns.
#include <dns/acl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// Sets a file's modification time to the second and nanosecond given.
void set_mtime(const std::string &file, time_t sec, long nsec) {
    // Index 0 is the access time and index 1 the modification time; both get the same value. The
    // assertion returns from this helper only, so a caller that must stop on failure has to check
    // for it itself.
    struct timespec ts[2];
    ts[0].tv_sec = sec;
    ts[0].tv_nsec = nsec;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0) << file;
}

// Fixture for tests that load one zone at a time through `zone`. A test that goes on to another
// zone detaches the current one first, because assigning over the pointer would lose the
// reference. This relies on the detach setting the pointer back to null, which also keeps TearDown
// from releasing a zone twice.
class LoadTest : public ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    void TearDown() override {
        // A test that stops at a failed assertion leaves its zone here. It is released before the
        // base class takes down what it set up for the test.
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    // The log is marked before the load, so that logged() afterwards shows the text of this load
    // and not of earlier ones. Checks that a message is absent depend on this.
    omu_result_t load() {
        marklog();
        return dns_zone_load(zone);
    }
};

TEST_F(LoadTest, FirstLoadLogsTheSerial) {
    zonetest::spit(path("example.db"), zonetest::zone_text(42));
    zone = make_zone(dns_zone_master);
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    // The newline is part of the text looked for, so a longer number that merely starts with 42
    // would not match.
    EXPECT_NE(logged().find("info: zone example/IN: loaded serial 42\n"), std::string::npos)
        << logged();
    EXPECT_EQ(dns_zone_getserial(zone), 42u);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY));
}

TEST_F(LoadTest, ReloadReadsOnlyAFileThatIsNotTheOneLoaded) {
    std::string file = path("example.db");
    zonetest::spit(file, zonetest::zone_text(1));
    // The time is pinned to 500 ns within the second, so that the edit below can share the second
    // and differ in the nanoseconds alone.
    set_mtime(file, 1700000000, 500);
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(load(), OMU_R_SUCCESS);

    // Unchanged: skipped.
    EXPECT_EQ(load(), DNS_R_UPTODATE);
    EXPECT_NE(logged().find("skipping load: master file older than last load"),
              std::string::npos);

    // An edit within the same second: only the nanoseconds (and the size)
    // tell it apart.
    zonetest::spit(file, zonetest::zone_text(2, "www A 192.0.2.80\n"));
    set_mtime(file, 1700000000, 900);
    EXPECT_EQ(load(), OMU_R_SUCCESS) << logged();
    EXPECT_EQ(dns_zone_getserial(zone), 2u);

    // An older copy put in place, keeping its time: another inode.
    std::string copy = path("copy.db");
    zonetest::spit(copy, zonetest::zone_text(3));
    // This time lies 100,000,000 seconds before that of the loaded file. A test for "newer than
    // the last load" would skip the copy, so the load below succeeds only if any difference
    // counts, not just a later time.
    set_mtime(copy, 1600000000, 0);
    ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
    EXPECT_EQ(load(), OMU_R_SUCCESS) << logged();
    EXPECT_EQ(dns_zone_getserial(zone), 3u);
    // The older time is now the one remembered, so the same file is skipped from here on.
    EXPECT_EQ(load(), DNS_R_UPTODATE);
}

// A reload that finds the file unchanged may skip the stat while nothing
// on the file or its path was reported changed. Every way of putting
// other data at the same path, each keeping the loaded file's time (so
// that nothing but the inode or the path tells), is seen; and once
// reloaded, the new file is skipped again.
TEST_F(LoadTest, ReloadSeesEveryWayOfReplacingTheFileOrItsPath) {
    // Every file starts with this second and zero nanoseconds, so a replacement moved into place
    // cannot be told by its time.
    const time_t T = 1700000000;
    // dir/a/b/example.db, dir/link -> a (the path through the link is
    // the zone's file in the "link" case), and a replacement ready in
    // dir/new/b/example.db.
    auto setup = [&](const std::string &root) {
        // An assertion in this lambda leaves the lambda, not the test, which is why the call is
        // wrapped in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        for (const char *d : {"/a", "/a/b", "/new", "/new/b"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
        zonetest::spit(root + "/a/b/example.db", zonetest::zone_text(1));
        set_mtime(root + "/a/b/example.db", T, 0);
        zonetest::spit(root + "/new/b/example.db", zonetest::zone_text(2));
        set_mtime(root + "/new/b/example.db", T, 0);
        ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
    };
    auto mv = [](const std::string &from, const std::string &to) {
        EXPECT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    };
    struct {
        const char *what;
        const char *file;  // under the case's root
        // Gets the case's root after the zone has loaded serial 1, and must leave a file with
        // serial 2 at the path the zone was given. The lambdas capture `mv` and `T` by reference,
        // so they are usable only within this test.
        std::function<void(const std::string &)> change;
    } cases[] = {
        {"file renamed over", "/a/b/example.db",
         [&](const std::string &r) { mv(r + "/new/b/example.db", r + "/a/b/example.db"); }},
        {"its directory swapped", "/a/b/example.db",
         [&](const std::string &r) {
             // The old directory is moved away first, since a rename onto a directory that is not
             // empty fails. The file the zone loaded is itself untouched and merely sits under
             // another path, so watching that file alone would not reveal the swap.
             mv(r + "/a/b", r + "/old");
             mv(r + "/new/b", r + "/a/b");
         }},
        {"a directory further up swapped", "/a/b/example.db",
         [&](const std::string &r) {
             // Here neither the file nor its own directory is renamed: the change is two levels
             // above the file, and the string the zone holds still resolves, now to the file from
             // "/new".
             mv(r + "/a", r + "/old");
             mv(r + "/new", r + "/a");
         }},
        {"a link on the path pointed elsewhere", "/link/b/example.db",
         [&](const std::string &r) {
             // symlink() does not replace an existing name, so the old link has to go first. No
             // directory or zone file is moved in this case; only the meaning of "/link" changes.
             EXPECT_EQ(unlink((r + "/link").c_str()), 0);
             EXPECT_EQ(symlink((r + "/new").c_str(), (r + "/link").c_str()), 0);
         }},
        {"rewritten with a new time", "/a/b/example.db",
         [&](const std::string &r) {
             zonetest::spit(r + "/a/b/example.db", zonetest::zone_text(2));
             // The time goes from T and 0 ns to T and 1 ns, the smallest step a timespec can hold.
             set_mtime(r + "/a/b/example.db", T, 1);
         }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own numbered directory, since the changes move directories about and
        // would spoil the layout for the next case.
        std::string root = path("case" + std::to_string(n++));
        ASSERT_NO_FATAL_FAILURE(setup(root));
        zone = make_zone(dns_zone_master, "");
        ASSERT_EQ(dns_zone_setfile(zone, (root + c.file).c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(load(), OMU_R_SUCCESS);
        EXPECT_EQ(load(), DNS_R_UPTODATE);
        // The second skip covers a load that follows a skipped one rather than a real one. The
        // change is then made in that state, where a remembered "unchanged" would do harm if it
        // were not dropped.
        EXPECT_EQ(load(), DNS_R_UPTODATE);
        c.change(root);
        EXPECT_EQ(load(), OMU_R_SUCCESS) << logged();
        EXPECT_EQ(dns_zone_getserial(zone), 2u);
        EXPECT_EQ(load(), DNS_R_UPTODATE);
        dns_zone_detach(&zone);
    }
}

TEST_F(LoadTest, AFileWithIncludeIsAlwaysReread) {
    zonetest::spit(path("part.db"), "www A 192.0.2.80\n");
    // The main file is written once and not touched again. Its own time and inode say nothing
    // about part.db, so the load cannot decide from them whether the data is current.
    zonetest::spit(path("example.db"),
                   zonetest::zone_text(7, "$INCLUDE " + path("part.db") + "\n"));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HASINCLUDE));
    // Neither file has changed, yet the result is success and not DNS_R_UPTODATE, because the zone
    // is flagged as having an include.
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    std::string text = logged();
    EXPECT_EQ(text.find("skipping load"), std::string::npos);
    // The same serial is expected of a file whose includes may have changed.
    EXPECT_EQ(text.find("unchanged"), std::string::npos) << text;
    EXPECT_NE(text.find("loaded serial 7"), std::string::npos);
}

TEST_F(LoadTest, DynamicFrozenSecondaryAndFilelessZones) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    dns_acl_t *any = nullptr;
    ASSERT_EQ(dns_acl_any(mctx, &any), OMU_R_SUCCESS);
    // Allowing updates makes this master dynamic. The test drops its own reference to the list
    // right after, so the later loads depend on the one the zone holds.
    dns_zone_setupdateacl(zone, any);
    dns_acl_detach(&any);
    // A dynamic zone still reads its file while it has no data. Once loaded, its database may be
    // ahead of the file through updates, and a reload would lose them; hence the refusal below.
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    zonetest::spit(path("example.db"), zonetest::zone_text(2));
    EXPECT_EQ(load(), DNS_R_DYNAMIC);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    dns_zone_setupdatedisabled(zone, true);  // frozen: the file is the truth
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    // Thawing reloads and lets updates in again; a failing load does not.
    zonetest::spit(path("example.db"), "garbage\n");
    EXPECT_NE(dns_zone_loadandthaw(zone), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_zone_getupdatedisabled(zone));
    zonetest::spit(path("example.db"), zonetest::zone_text(3));
    EXPECT_EQ(dns_zone_loadandthaw(zone), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_zone_getupdatedisabled(zone));
    dns_zone_detach(&zone);

    // A loaded secondary is not reread.
    zonetest::spit(path("s.db"), zonetest::zone_text(5));
    zone = make_zone(dns_zone_slave, "s.db");
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    zonetest::spit(path("s.db"), zonetest::zone_text(6));
    // The result is success although nothing was read, unlike the DNS_R_UPTODATE of a skipped
    // master. Only the serial, still 5 and not 6, shows that the file was left alone.
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 5u);
    dns_zone_detach(&zone);

    // A secondary whose file does not exist yet asks its primaries at once.
    zone = make_zone(dns_zone_slave, "missing.db");
    // The clock is moved after the zone is made, so that a refresh time equal to now() must have
    // been set by the load and not at creation.
    advance(100);
    // For a secondary a missing file is no error: the load succeeds with the zone not yet loaded,
    // and the data is to come from a transfer.
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    EXPECT_EQ(omu_time_seconds(&zone->refreshtime), now());
    EXPECT_NE(logged().find("debug 1: zone example/IN: no master file"), std::string::npos)
        << logged();
    dns_zone_detach(&zone);

    // A master without a file.
    zone = make_zone(dns_zone_master, "");
    EXPECT_EQ(load(), DNS_R_NOMASTERFILE);
    EXPECT_NE(logged().find("error: zone example/IN: loading zone: no master file configured\n"),
              std::string::npos);
}

TEST_F(LoadTest, LoadNewLeavesAZoneLoadedBeforeAlone) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_loadnew(zone), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    zonetest::spit(path("example.db"), zonetest::zone_text(2));
    // This test calls dns_zone_loadnew() directly and not load(), so it has to mark the log
    // itself. Otherwise the first load's "starting load" would be found below.
    marklog();
    EXPECT_EQ(dns_zone_loadnew(zone), OMU_R_SUCCESS);
    EXPECT_EQ(logged().find("starting load"), std::string::npos);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
}

// Database driver that counts its calls in the int given at registration and hands the work to
// "rbt". The driver's own arguments, such as "empty", are not passed on. The counter has to
// outlive the registration.
omu_result_t builtin_create(omu_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                            dns_rdataclass_t rdclass, unsigned int, char *[], void *arg,
                            dns_db_t **dbp) {
    (*static_cast<int *>(arg))++;
    return dns_db_create(mctx, "rbt", origin, type, rdclass, 0, nullptr, dbp);
}

TEST_F(LoadTest, BuiltinZonesLoadOnce) {
    int created = 0;
    dns_dbimplementation_t *imp = nullptr;
    ASSERT_EQ(dns_db_register("_builtin", builtin_create, &created, mctx, &imp), OMU_R_SUCCESS);
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    // The first word selects the driver registered above; the rest are its arguments.
    const char *words[] = {"_builtin", "empty"};
    ASSERT_EQ(dns_zone_setdbtype(zone, 2, words), OMU_R_SUCCESS);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(created, 1);
    zonetest::spit(path("example.db"), zonetest::zone_text(2));
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    // The file now holds serial 2, but the count stays at 1: the second load succeeds without
    // creating another database.
    EXPECT_EQ(created, 1);
    // The zone, whose database type names the driver, is released before the driver is
    // unregistered.
    dns_zone_detach(&zone);
    dns_db_unregister(&imp);
}

// Writes a journal that takes example. from serial `from` to `from` + 1,
// adding "j<from>.example. A".
void write_journal(ZoneTest *t, omu_mem_t *mctx, const std::string &file, unsigned int from) {
    // Loads a scratch database with serial `from`, makes the two changes in a new version while
    // collecting them in a diff, and writes the diff as one transaction. With `from` 1 the journal
    // goes from serial 1 to 2 and adds j1.example. with 192.0.2.1. The number is also the last
    // byte of the address, so it should stay below 256.
    std::string tmp = t->path("jsrc.db");
    zonetest::spit(tmp, zonetest::zone_text(from));
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", t->name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, tmp.c_str()), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    // The SOA change belongs in the diff, since the journal takes the serials at which a
    // transaction starts and ends from it.
    ASSERT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
    unsigned char addr[4] = {192, 0, 2, static_cast<unsigned char>(from)};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {addr, 4};
    dns_rdata_fromregion(&rdata, 1, 1, &r);
    std::string owner = "j" + std::to_string(from) + ".example.";
    ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, t->name(owner.c_str()), 300, &rdata),
              OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, file.c_str(), true, &j), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), OMU_R_SUCCESS);
    dns_journal_destroy(&j);
    dns_diff_clear(&diff);
    // The version is closed without a commit. The scratch database was needed only to build the
    // diff, which is in the journal by now.
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
}

TEST_F(LoadTest, JournalRollsForwardOntoTheFirstLoadOnly) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    // The zone is never told of this name: the journal is found as the file's name with ".jnl"
    // added. Its start, serial 1, has to match the file for the roll-forward to apply.
    ASSERT_NO_FATAL_FAILURE(write_journal(this, mctx, path("example.db.jnl"), 1));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(load(), OMU_R_SUCCESS) << logged();
    EXPECT_NE(logged().find("journal rollforward completed successfully: success"),
              std::string::npos)
        << logged();
    // Serial 1 from the file plus one transaction gives 2, and the log line reports the serial
    // after the roll-forward, not the one in the file.
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    EXPECT_NE(logged().find("loaded serial 2\n"), std::string::npos);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    // The journal put the database ahead of the file, so a dump is scheduled. Its time is spread
    // over the last quarter of 900 seconds: 675 is three quarters of 900.
    omu_uint32_t due = omu_time_seconds(&zone->dumptime);
    EXPECT_GE(due, now() + 675);
    EXPECT_LE(due, now() + 900);
}

TEST_F(LoadTest, JournalOutOfSyncRefusesAMaster) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    // The journal covers 5 to 6 while the file is at 1, so no transaction starts from the data
    // that was loaded.
    ASSERT_NO_FATAL_FAILURE(write_journal(this, mctx, path("example.db.jnl"), 5));
    zone = make_zone(dns_zone_master);
    EXPECT_NE(load(), OMU_R_SUCCESS);
    std::string text = logged();
    EXPECT_NE(text.find("error: zone example/IN: journal rollforward failed: journal out of sync "
                        "with zone\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("error: zone example/IN: not loaded due to errors.\n"), std::string::npos);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
}

TEST_F(LoadTest, SerialsThatDidNotMoveForward) {
    // With ixfr-from-differences the new serial must lie from old + 1 to old + 2147483647, counted
    // modulo 2^32. For 5 that is 6 to 2147483652; for 4294967295 both ends wrap, giving 0 to
    // 2147483646. Without the option a serial that went back or stayed is logged as an error, but
    // the zone loads all the same.
    struct {
        const char *what;
        bool ixfr;
        unsigned int old, neu;
        bool loads;
        // The whole log line without its newline, or null where no particular text is expected.
        const char *message;
    } cases[] = {
        {"backwards", false, 5, 4, true, "error: zone example/IN: zone serial (4/5) has gone backwards"},
        {"unchanged", false, 5, 5, true,
         "error: zone example/IN: zone serial (5) unchanged. zone may fail to transfer to slaves."},
        {"ixfr unchanged", true, 5, 5, false,
         "error: zone example/IN: ixfr-from-differences: new serial (5) out of range [6 - "
         "2147483652]"},
        {"ixfr wraps", true, 4294967295u, 4294967295u, false,
         "error: zone example/IN: ixfr-from-differences: new serial (4294967295) out of range [0 "
         "- 2147483646]"},
        {"ixfr forward", true, 5, 6, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A file for each case also means a journal for each case, so one written by an earlier
        // case cannot be rolled onto a later zone.
        std::string file = path(std::string(c.what) + ".db");
        zonetest::spit(file, zonetest::zone_text(c.old));
        zone = make_zone(dns_zone_master, "");
        ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), OMU_R_SUCCESS);
        dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, c.ixfr);
        // The option is already on, but the first load has no older data to compare with, so any
        // serial passes.
        ASSERT_EQ(load(), OMU_R_SUCCESS);
        // The added record makes the contents differ even where the serial stays the same.
        zonetest::spit(file, zonetest::zone_text(c.neu, "www A 192.0.2.80\n"));
        omu_result_t result = load();
        std::string text = logged();
        EXPECT_EQ(result == OMU_R_SUCCESS, c.loads) << text;
        // A refused reload leaves the old database in service, so the old serial is still
        // reported. In the "backwards" case 4 really does replace 5.
        EXPECT_EQ(dns_zone_getserial(zone), c.loads ? c.neu : c.old);
        if (c.message != nullptr) {
            EXPECT_NE(text.find(std::string(c.message) + "\n"), std::string::npos) << text;
        }
        if (c.ixfr && c.loads) {
            // The difference went to the journal as one transaction.
            dns_journal_t *j = nullptr;
            ASSERT_EQ(dns_journal_open(mctx, (file + ".jnl").c_str(), false, &j), OMU_R_SUCCESS);
            EXPECT_EQ(dns_journal_first_serial(j), c.old);
            EXPECT_EQ(dns_journal_last_serial(j), c.neu);
            dns_journal_destroy(&j);
        }
        dns_zone_detach(&zone);
    }
}

TEST_F(LoadTest, SoaTimersStayWithinTheirBounds) {
    // Refresh and retry are raised to at least 300 and cut to 2419200 and 1209600. Expire is cut
    // to 14515200 and raised to at least refresh + retry. So "1 1 60" becomes 300, 300 and 300 +
    // 300 = 600, and in the third row 604800 becomes 2419200 + 1209600 = 3628800. The last row
    // lies within all bounds and is kept.
    struct {
        const char *soa;  // refresh retry expire minimum
        omu_uint32_t refresh, retry, expire;
    } cases[] = {
        {"1 1 60 300", 300, 300, 600},
        {"3600 900 20000000 300", 3600, 900, 14515200},
        {"99999999 99999999 604800 300", 2419200, 1209600, 3628800},
        {"7200 600 604800 300", 7200, 600, 604800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soa);
        zonetest::spit(path("example.db"), zonetest::zone_text(1, "", c.soa));
        zone = make_zone(dns_zone_slave);
        ASSERT_EQ(load(), OMU_R_SUCCESS);
        EXPECT_EQ(zone->refresh, c.refresh);
        EXPECT_EQ(zone->retry, c.retry);
        EXPECT_EQ(zone->expire, c.expire);
        EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS));
        // The first refresh comes within (retry/4, retry], before expiry.
        omu_uint32_t at = omu_time_seconds(&zone->refreshtime);
        EXPECT_GT(at, now() + c.retry / 4);
        EXPECT_LE(at, now() + c.retry);
        // Each row needs a new zone, because a secondary that is already loaded does not reread
        // its file.
        dns_zone_detach(&zone);
        unlink(path("example.db").c_str());
    }
}

TEST_F(LoadTest, SecondaryExpiryCountsFromTheJournalWhenThereIsOne) {
    std::string file = path("example.db");
    zonetest::spit(file, zonetest::zone_text(1, "", "3600 900 604800 300"));
    // A secondary's file time stands for when its data was last known good. With the file 1000
    // seconds old and an expire of 604800, 603800 seconds remain.
    set_mtime(file, now() - 1000, 0);
    zone = make_zone(dns_zone_slave);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(omu_time_seconds(&zone->expiretime), now() - 1000 + 604800);
    dns_zone_detach(&zone);

    ASSERT_NO_FATAL_FAILURE(write_journal(this, mctx, file + ".jnl", 1));
    // The zone file keeps its older time, so the two candidates lie 990 seconds apart and the
    // expiry shows which one was used: 604790 seconds remain, counted from the journal.
    set_mtime(file + ".jnl", now() - 10, 0);
    zone = make_zone(dns_zone_slave);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    EXPECT_EQ(omu_time_seconds(&zone->expiretime), now() - 10 + 604800);
}

TEST_F(LoadTest, ABadSecondaryFileIsMovedAsideAndRefreshedAtOnce) {
    // The text parses, but the apex has an SOA and no NS record, so the failure comes from the
    // check of the loaded zone and not from the parser.
    zonetest::spit(path("example.db"),
                   "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n");
    zone = make_zone(dns_zone_slave);
    advance(50);
    // A secondary turns the failure into success, as it can fetch the data again. A master with
    // bad data gets an error instead.
    EXPECT_EQ(load(), OMU_R_SUCCESS);
    std::string text = logged();
    EXPECT_NE(text.find("error: zone example/IN: has no NS records\n"), std::string::npos) << text;
    // The match ends at "db-", leaving the rest of the new name open; what is checked is that the
    // file stays in the same directory.
    size_t at = text.find("warning: zone example/IN: saved '" + path("example.db") + "' as '" +
                          dir + "/db-");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_FALSE(omu_file_exists(path("example.db").c_str()));
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    EXPECT_EQ(omu_time_seconds(&zone->refreshtime), now());
}

// A zone file large enough for the tree database to load it in bulk:
// serial 1, then 6,000 hosts.
std::string bulk_zone_text(int serial) {
    std::string z = "$ORIGIN example.\n$TTL 3600\n@ SOA ns1 hostmaster " +
                    std::to_string(serial) + " 7200 3600 1209600 300\n  NS ns1\nns1 A 192.0.2.1\n";
    for (int i = 0; i < 6000; i++) {
        z += "h" + std::to_string(i) + " A 10.0." + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + "\n";
    }
    return z;
}

// What the zone's database shows of a bulk load: nodes carved from
// blocks (and, for a raw file, sets too), the bulk state ended, and every
// name there (the apex, ns1 and the hosts).
void expect_loaded_in_bulk(dns_zone_t *zone, bool raw) {
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    // The cast reaches into the tree database's private structure, so it holds only for a zone
    // whose database is of the "rbt" kind.
    auto *r = reinterpret_cast<dns__rbtdb::rbtdb *>(db);
    EXPECT_NE(r->tree->blocks, nullptr);
    EXPECT_FALSE(r->tree->bulk);
    // For text nothing is asserted about the set blocks, neither that they exist nor that they do
    // not.
    if (raw) {
        EXPECT_NE(r->setblocks, nullptr);
    }
    EXPECT_EQ(dns_db_nodecount(db), 6002u);
    dns_db_detach(&db);
}

// A zone's load from a large file, text or raw, takes the same bulk path
// as a direct load of the database from that file.
TEST_F(LoadTest, ALargeFileIsLoadedInBulkInTextAndRaw) {
    std::string text = path("example.db"), raw = path("example.raw");
    zonetest::spit(text, bulk_zone_text(7));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 7u);
    expect_loaded_in_bulk(zone, false);
    {
        // The raw file is dumped from the zone just loaded, so both halves of the test cover the
        // same data. The extra reference to the database ends with this block, before the zone is
        // let go.
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(db, nullptr, raw.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
        dns_db_detach(&db);
    }
    dns_zone_detach(&zone);

    zone = make_zone(dns_zone_slave, "");
    // The format has to be given along with the name. The zone is made without a file so that this
    // call sets both.
    ASSERT_EQ(dns_zone_setfile2(zone, raw.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 7u);
    expect_loaded_in_bulk(zone, true);
}

class ManagedLoadTest : public LoadTest {
   protected:
    // The receiver of an event owns it, so even a handler with nothing to do has to free it.
    static void ignore(omu_task_t *, omu_event_t *event) { omu_event_free(&event); }
};

TEST_F(ManagedLoadTest, ReloadRunsBehindTheIoTurnAndAThawWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(managers());
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    // The zone has to be managed before it is loaded: the reload path tested here goes through the
    // manager's I/O turns, and `zone->task` is used below.
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    // The first load of a managed zone is synchronous.
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);

    // Another holder has the only turn: the reload waits for it.
    dns_io_t *held = nullptr;
    ASSERT_EQ(zonemgr_getio(zmgr, true, zone->task, ignore, nullptr, &held), OMU_R_SUCCESS);
    // The zone is frozen first, so that the thaw has something to undo and its delay can be seen.
    dns_zone_setupdatedisabled(zone, true);
    zonetest::spit(path("example.db"), zonetest::zone_text(2));
    EXPECT_EQ(load(), DNS_R_CONTINUE);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADING));
    // While a load is pending, a further request is answered with DNS_R_CONTINUE as well. The thaw
    // request below is remembered too, and takes effect when the pending load ends.
    EXPECT_EQ(load(), DNS_R_CONTINUE);
    EXPECT_EQ(dns_zone_loadandthaw(zone), DNS_R_CONTINUE);
    EXPECT_TRUE(dns_zone_getupdatedisabled(zone));
    EXPECT_EQ(dns_zone_getserial(zone), 1u);  // the old data serves meanwhile
    // The turn is given back only after its event has been sent off; until then the turn is still
    // being granted.
    ASSERT_TRUE(zonetest::wait_for([&] { return held->event == nullptr; }));
    zonemgr_putio(&held);
    // The load finishes on another thread, so the new serial and the lifted freeze are checked
    // only once the loading flag has gone.
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_LOADING); }));
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    EXPECT_FALSE(dns_zone_getupdatedisabled(zone));
}

// A managed zone's reload, read in quanta behind the I/O turn, loads a
// large file in bulk too.
TEST_F(ManagedLoadTest, AReloadInQuantaIsLoadedInBulk) {
    ASSERT_NO_FATAL_FAILURE(managers());
    // A small file serves the first load, which is synchronous. The large one is then read by the
    // reload, the path this test is about.
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    ASSERT_EQ(load(), OMU_R_SUCCESS);
    zonetest::spit(path("example.db"), bulk_zone_text(2));
    EXPECT_EQ(load(), DNS_R_CONTINUE);
    // The database is inspected only after the load has ended, since the bulk state must be over
    // by then and the new database in place.
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_LOADING); }));
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    expect_loaded_in_bulk(zone, false);
}

}  // namespace
