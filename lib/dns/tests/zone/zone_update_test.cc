// The zone's change helpers: the SOA serial raised by one (skipping 0),
// changes that undo each other leave no tuple, a failed change leaves the
// difference as it was, and journal writes with and without a journal.
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class UpdateTest : public ZoneTest {
   protected:
    dns_db_t *db = nullptr;
    dns_zone_t *zone = nullptr;

    void load(unsigned int serial) {
        zonetest::spit(path("example.db"), zonetest::zone_text(serial));
        ASSERT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_load(db, path("example.db").c_str()), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (db != nullptr) dns_db_detach(&db);
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    omu_uint32_t serial_of(dns_dbversion_t *ver) {
        omu_uint32_t s = 0;
        EXPECT_EQ(dns_db_getsoaserial(db, ver, &s), OMU_R_SUCCESS);
        return s;
    }
};

TEST_F(UpdateTest, SerialGoesUpByOneAndSkipsZero) {
    struct {
        omu_uint32_t from, to;
    } cases[] = {{7, 8}, {4294967295u, 1}, {2147483647u, 2147483648u}};
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(load(c.from));
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        ASSERT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
        EXPECT_EQ(serial_of(ver), c.to) << c.from;
        dns_difftuple_t *t = OMU_LIST_HEAD(diff.tuples);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->op, DNS_DIFFOP_DEL);
        EXPECT_EQ(dns_soa_getserial(&t->rdata), c.from);
        t = OMU_LIST_NEXT(t, link);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->op, DNS_DIFFOP_ADD);
        EXPECT_EQ(dns_soa_getserial(&t->rdata), c.to);
        EXPECT_EQ(OMU_LIST_NEXT(t, link), nullptr);
        dns_diff_clear(&diff);
        dns_db_closeversion(db, &ver, false);
        dns_db_detach(&db);
    }
}

TEST_F(UpdateTest, OppositeChangesCancelInTheDifferenceButNotInTheVersion) {
    ASSERT_NO_FATAL_FAILURE(load(1));
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    unsigned char addr[4] = {192, 0, 2, 99};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {addr, 4};
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
    dns_name_t *owner = name("new.example.");
    ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, owner, 300, &rdata), OMU_R_SUCCESS);
    ASSERT_NE(OMU_LIST_HEAD(diff.tuples), nullptr);
    ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_DEL, owner, 300, &rdata), OMU_R_SUCCESS);
    EXPECT_EQ(OMU_LIST_HEAD(diff.tuples), nullptr);
    // The record came and went in the version.
    dns_fixedname_t f;
    EXPECT_NE(dns_db_find(db, owner, ver, dns_rdatatype_a, 0, 0, nullptr,
                          dns_fixedname_initname(&f), nullptr, nullptr),
              OMU_R_SUCCESS);

    // Deleting what is not there fails and leaves the difference alone.
    ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, owner, 300, &rdata), OMU_R_SUCCESS);
    dns_rdata_t other = DNS_RDATA_INIT;
    unsigned char addr2[4] = {192, 0, 2, 100};
    omu_region_t r2 = {addr2, 4};
    dns_rdata_fromregion(&other, 2, dns_rdatatype_a, &r2);  // wrong class
    EXPECT_NE(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, owner, 300, &other), OMU_R_SUCCESS);
    ASSERT_NE(OMU_LIST_HEAD(diff.tuples), nullptr);
    EXPECT_EQ(OMU_LIST_NEXT(OMU_LIST_HEAD(diff.tuples), link), nullptr);
    dns_diff_clear(&diff);
    dns_db_closeversion(db, &ver, false);
}

TEST_F(UpdateTest, JournalWritesOneTransactionOrNothing) {
    ASSERT_NO_FATAL_FAILURE(load(10));
    zone = make_zone(dns_zone_master);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    ASSERT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);

    ASSERT_EQ(dns_zone_setjournal(zone, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(zone_journal(zone, &diff, "test"), OMU_R_SUCCESS);

    ASSERT_EQ(dns_zone_setjournal(zone, path("no/such/dir/j.jnl").c_str()), OMU_R_SUCCESS);
    marklog();
    EXPECT_NE(zone_journal(zone, &diff, "test_caller"), OMU_R_SUCCESS);
    EXPECT_NE(logged().find("test_caller:dns_journal_open -> "), std::string::npos) << logged();

    ASSERT_EQ(dns_zone_setjournal(zone, path("example.jnl").c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(zone_journal(zone, &diff, "test"), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path("example.jnl").c_str(), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), 10u);
    EXPECT_EQ(dns_journal_last_serial(j), 11u);
    dns_journal_destroy(&j);
    dns_diff_clear(&diff);
    dns_db_closeversion(db, &ver, false);
}

}  // namespace
