// Replacing a zone's database as a transfer does: the checks a new
// database must pass, the "ixfr-from-differences" range of a secondary,
// the zone file and journal of a transferred zone (a forced transfer's
// file is replaced, never removed first), and a serial in service that
// cannot be read failing the load instead of the server.
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// Holds the zone under test so that a test stopped by a failed ASSERT still releases it. Each test
// builds its zone, hands it a database parsed from text and then looks at the result, the log, the
// serial in service and sometimes the files on disk.
class ReplaceTest : public ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    void TearDown() override {
        // The zone goes before the base class tears down what it was made from. A test that never
        // got as far as making one leaves the pointer null, hence the check.
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    // Reads the SOA serial from the file through a separate throwaway database, so the answer
    // shows what is on disk even when the zone in memory has moved on. Returns 0 when the file
    // does not load.
    omu_uint32_t file_serial(const std::string &file) {
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        omu_uint32_t serial = 0;
        if (dns_db_load(db, file.c_str()) == OMU_R_SUCCESS) {
            dns_dbversion_t *ver = nullptr;
            dns_db_currentversion(db, &ver);
            EXPECT_EQ(dns_db_getsoaserial(db, ver, &serial), OMU_R_SUCCESS);
            // The version has to be closed before its database is detached; false means nothing is
            // committed.
            dns_db_closeversion(db, &ver, false);
        }
        dns_db_detach(&db);
        return serial;
    }
};

TEST_F(ReplaceTest, ANewDatabaseNeedsOneSoaAndApexNs) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_slave);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    // An SOA but no NS at the apex. The serial 2 is newer than the loaded 1, so the serial gives
    // no reason for the refusal.
    dns_db_t *db = db_from_text("$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 2 3600 900 604800 300\n");
    marklog();
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), DNS_R_BADZONE);
    EXPECT_NE(logged().find("error: zone example/IN: has no NS records\n"), std::string::npos);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    // The test drops its own reference after a refused replacement just as it does after an
    // accepted one.
    dns_db_detach(&db);

    // With only an A record below the apex both checks fail, and both errors must be logged by the
    // one call: the first failure does not end the checking.
    db = db_from_text("$ORIGIN example.\n$TTL 300\nwww A 192.0.2.1\n");
    marklog();
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), DNS_R_BADZONE);
    EXPECT_NE(logged().find("error: zone example/IN: has 0 SOA records\n"), std::string::npos);
    EXPECT_NE(logged().find("error: zone example/IN: has no NS records\n"), std::string::npos);
    dns_db_detach(&db);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
}

TEST_F(ReplaceTest, AKeyZoneNeedsNoNs) {
    zone = make_zone(dns_zone_key, "");
    // The same text that a secondary refuses in the test above for want of NS records.
    dns_db_t *db = db_from_text("$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 2 3600 900 604800 300\n");
    EXPECT_EQ(dns_zone_replacedb(zone, db, false), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    dns_db_detach(&db);
}

TEST_F(ReplaceTest, IxfrFromDifferencesWantsANewerSerialOfASecondary) {
    zonetest::spit(path("example.db"), zonetest::zone_text(5));
    zone = make_zone(dns_zone_slave);
    dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    // Changed data under an unchanged serial. From serial 5 the accepted range runs from 5 + 1 = 6
    // to 5 + 2147483647 = 2147483652, the furthest that serial arithmetic still counts as newer.
    dns_db_t *db = db_from_text(zonetest::zone_text(5, "www A 192.0.2.9\n"));
    marklog();
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), OMU_R_RANGE);
    EXPECT_NE(logged().find("error: zone example/IN: ixfr-from-differences: failed: new serial (5) "
                            "out of range [6 - 2147483652]\n"),
              std::string::npos)
        << logged();
    dns_db_detach(&db);
    // 6 is the lowest serial in the range. The accepted difference is journaled as a single step
    // from 5 to 6, which the first and last serials below confirm.
    db = db_from_text(zonetest::zone_text(6, "www A 192.0.2.9\n"));
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), OMU_R_SUCCESS);
    dns_db_detach(&db);
    EXPECT_EQ(dns_zone_getserial(zone), 6u);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path("example.db.jnl").c_str(), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), 5u);
    EXPECT_EQ(dns_journal_last_serial(j), 6u);
    dns_journal_destroy(&j);
}

TEST_F(ReplaceTest, AForcedTransferReplacesTheFileInsteadOfRemovingIt) {
    std::string file = path("example.db");
    zonetest::spit(file, zonetest::zone_text(1));
    // Plain text rather than a real journal: it only has to exist, so that its disappearance can
    // be checked.
    zonetest::spit(file + ".jnl", "old journal");
    zone = make_zone(dns_zone_slave);
    dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, true);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    // Set after the load, so that the flag is in force only for the replacement.
    dns_zone_setflag(zone, DNS_ZONEFLG_FORCEXFER, true);
    dns_db_t *db = db_from_text(zonetest::zone_text(9, "www A 192.0.2.9\n"));
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), OMU_R_SUCCESS);
    dns_db_detach(&db);
    // The file holds the transferred data at once; the journal is gone.
    std::string text = zonetest::slurp(file);
    EXPECT_EQ(file_serial(file), 9u) << text;
    EXPECT_NE(text.find("www"), std::string::npos) << text;
    EXPECT_FALSE(omu_file_exists((file + ".jnl").c_str()));
    EXPECT_EQ(dns_zone_getserial(zone), 9u);

    // An ordinary transfer into a loaded zone schedules an immediate dump.
    dns_zone_setflag(zone, DNS_ZONEFLG_FORCEXFER, false);
    db = db_from_text(zonetest::zone_text(10));
    EXPECT_EQ(dns_zone_replacedb(zone, db, true), OMU_R_SUCCESS);
    dns_db_detach(&db);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    // A dump time no later than now means the dump is already due.
    EXPECT_LE(omu_time_seconds(&zone->dumptime), now());
    EXPECT_EQ(file_serial(file), 9u);  // written by the dump to come
}

TEST_F(ReplaceTest, AFirstTransferAsksForADumpWithoutDelay) {
    zone = make_zone(dns_zone_slave);
    dns_db_t *first = db_from_text(zonetest::zone_text(3));
    // A zone that never loaded gets its first database attached directly.
    LOCK_ZONE(zone);
    // The zone lock is taken before the database lock, and both are held across the two internal
    // calls.
    LOCK(&zone->dblock);
    zone_attachdb(zone, first);
    EXPECT_EQ(zone_replacedb(zone, first, true), OMU_R_SUCCESS);
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
    dns_db_detach(&first);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FIRSTXFR));
}

TEST_F(ReplaceTest, AnUnreadableSerialInServiceFailsTheLoadNotTheServer) {
    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    zone = make_zone(dns_zone_master);
    // Data in service without an SOA (as a broken driver could give).
    dns_db_t *broken = db_from_text("$ORIGIN example.\n$TTL 300\nwww A 192.0.2.1\n");
    LOCK_ZONE(zone);
    LOCK(&zone->dblock);
    // Attached directly because dns_zone_replacedb() would check the data, and this database has
    // no SOA.
    zone_attachdb(zone, broken);
    UNLOCK(&zone->dblock);
    // Marks the attached database as loaded data, so the load below has a serial in service to
    // read.
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
    UNLOCK_ZONE(zone);
    marklog();
    // The file itself is good, with serial 1, so the failure comes from the database in service.
    EXPECT_NE(dns_zone_load(zone), OMU_R_SUCCESS);
    EXPECT_NE(logged().find("could not read the serial in service"), std::string::npos) << logged();
    dns_db_t *current = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &current), OMU_R_SUCCESS);
    // The failed load must leave the very same database object in service, not a copy or the
    // file's contents.
    EXPECT_EQ(current, broken);
    dns_db_detach(&current);
    dns_db_detach(&broken);
}

}  // namespace
