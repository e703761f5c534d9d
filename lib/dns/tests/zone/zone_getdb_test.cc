// The zone's database handed out to readers on several threads while the
// zone's database is replaced again and again, as queries read a zone that
// reloads or transfers: the hand-out takes no lock, so every reader must
// still get a loaded database (never "not loaded" between the old and the
// new one), alive for as long as the reader holds it, and never an older
// one than it got before. Meant for the ThreadSanitizer run as much as for
// its checks; under AddressSanitizer a database freed while a reader could
// still be attaching it fails the run.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class GetdbTest : public ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    dns_db_t *db_with_serial(unsigned int serial) {
        return db_from_text("$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster " +
                            std::to_string(serial) + " 3600 900 604800 300\n");
    }
};

// The serial of the database's current version.
omu_uint32_t serial_of(dns_db_t *db) {
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    omu_uint32_t serial = 0;
    EXPECT_EQ(dns_db_getsoaserial(db, ver, &serial), OMU_R_SUCCESS);
    dns_db_closeversion(db, &ver, false);
    return serial;
}

TEST_F(GetdbTest, ReadersAlwaysGetALiveDatabaseWhileItIsReplaced) {
    zone = make_zone(dns_zone_key, "");
    dns_db_t *first = db_with_serial(1);
    ASSERT_EQ(dns_zone_replacedb(zone, first, false), OMU_R_SUCCESS);
    dns_db_detach(&first);

    constexpr unsigned int REPLACES = 60;
    constexpr int READERS = 4;
    std::vector<dns_db_t *> next;
    for (unsigned int i = 0; i < REPLACES; i++) next.push_back(db_with_serial(2 + i));

    std::atomic<bool> done{false};
    std::atomic<unsigned int> reads{0};
    std::atomic<unsigned int> notloaded{0};
    std::atomic<unsigned int> backwards{0};
    auto reader = [&] {
        omu_uint32_t last = 0;
        // At least a few reads after the last replacement, so that the
        // final database is seen too.
        for (int after = 0; after < 3;) {
            if (done.load()) after++;
            dns_db_t *db = nullptr;
            omu_result_t r = dns_zone_getdb(zone, &db);
            if (r != OMU_R_SUCCESS) {
                notloaded++;
                continue;
            }
            omu_uint32_t serial = serial_of(db);
            if (serial < last) backwards++;
            last = serial;
            dns_db_detach(&db);
            reads++;
        }
        EXPECT_EQ(last, REPLACES + 1);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; i++) threads.emplace_back(reader);
    for (dns_db_t *&db : next) {
        EXPECT_EQ(dns_zone_replacedb(zone, db, false), OMU_R_SUCCESS);
        // The zone holds its own reference: the old database's last one
        // goes with the next replacement, while readers may hold it.
        dns_db_detach(&db);
    }
    done = true;
    for (auto &t : threads) t.join();

    EXPECT_EQ(notloaded.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_GE(reads.load(), unsigned(3 * READERS));
    EXPECT_EQ(dns_zone_getserial(zone), REPLACES + 1);
}

}  // namespace
