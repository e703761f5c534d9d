// Zones used from several threads at once, as the daemon's workers use
// them: reloads (incremental, behind the I/O turns), dumps, flushes,
// forced maintenance and changes race each other and the last detach. The
// zones must end whole (their files load) and be freed with everything
// they held. Meant for the ThreadSanitizer run as much as for its checks.
#include <dns/rdatatype.h>

#include <thread>
#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class ThreadTest : public ZoneTest {};

TEST_F(ThreadTest, LoadsDumpsMaintenanceAndTheLastDetachRace) {
    ASSERT_NO_FATAL_FAILURE(managers());
    dns_view_t view{};
    view.magic = DNS_VIEW_MAGIC;
    ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
    view.name = const_cast<char *>("_default");
    int fakeadb = 0;
    view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
    size_t before = omu_mem_inuse(mctx);

    constexpr int ZONES = 4, ROUNDS = 40;
    const char *only = getenv("ZONE_THREAD_ONLY");
    std::vector<dns_zone_t *> zones;
    for (int z = 0; z < ZONES; z++) {
        std::string origin = "z" + std::to_string(z) + ".example.";
        std::string file = "z" + std::to_string(z) + ".db";
        std::string text = "$ORIGIN " + origin + "\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 "
                           "604800 300\n  NS ns1\nns1 A 192.0.2.1\n";
        zonetest::spit(path(file), text);
        dns_zone_t *zone = make_zone(dns_zone_master, file, origin.c_str());
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        dns_zone_setview(zone, &view);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        zones.push_back(zone);
    }

    auto reloader = [&](int z) {
        for (int i = 0; i < ROUNDS; i++) {
            // Touch the file so that the reload reads it (a new inode).
            std::string file = path("z" + std::to_string(z) + ".db");
            std::string tmp = file + ".new";
            std::string text = zonetest::slurp(file);
            zonetest::spit(tmp, text);
            if (rename(tmp.c_str(), file.c_str()) != 0) ADD_FAILURE() << "rename";
            omu_result_t r = dns_zone_load(zones[z]);
            EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_CONTINUE || r == DNS_R_UPTODATE)
                << omu_result_totext(r);
        }
    };
    auto changer = [&](int z) {
        for (int i = 0; i < ROUNDS; i++) {
            dns_db_t *db = nullptr;
            if (dns_zone_getdb(zones[z], &db) != OMU_R_SUCCESS) continue;
            dns_dbversion_t *ver = nullptr;
            if (dns_db_newversion(db, &ver) == OMU_R_SUCCESS) {
                dns_diff_t diff;
                dns_diff_init(mctx, &diff);
                EXPECT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
                dns_diff_clear(&diff);
                dns_db_closeversion(db, &ver, true);
            }
            dns_db_detach(&db);
            dns_zone_markdirty(zones[z]);
            omu_result_t r = i % 2 == 0 ? dns_zone_flush(zones[z]) : dns_zone_dump(zones[z]);
            EXPECT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_ALREADYRUNNING) << omu_result_totext(r);
        }
    };
    auto maintainer = [&]() {
        for (int i = 0; i < ROUNDS; i++) {
            EXPECT_EQ(dns_zonemgr_forcemaint(zmgr), OMU_R_SUCCESS);
            for (dns_zone_t *z : zones) zone_maintenance(z);
        }
    };

    std::vector<std::thread> threads;
    for (int z = 0; z < ZONES; z++) {
        if (only == nullptr || only[0] == 'r') threads.emplace_back(reloader, z);
        if (only == nullptr || only[0] == 'c') threads.emplace_back(changer, z);
    }
    if (only == nullptr || only[0] == 'm') threads.emplace_back(maintainer);
    for (auto &t : threads) t.join();

    // The last detach while work may still be queued on the zones' tasks.
    std::vector<dns_zone_t *> raw = zones;
    for (dns_zone_t *&z : zones) {
        dns_zone_setview(z, nullptr);
        dns_zone_detach(&z);
    }
    EXPECT_TRUE(zonetest::wait_for([&] { return omu_mem_inuse(mctx) == before; }, 20))
        << omu_mem_inuse(mctx) << " in use, " << before << " before";
    if (omu_mem_inuse(mctx) != before) omu_mem_printactive(mctx, stderr);
    EXPECT_EQ(view.weakrefs, 0u);
    DESTROYLOCK(&view.lock);

    // Every file is whole.
    for (int z = 0; z < ZONES; z++) {
        dns_db_t *db = nullptr;
        std::string origin = "z" + std::to_string(z) + ".example.";
        ASSERT_EQ(dns_db_create(mctx, "rbt", name(origin.c_str()), dns_dbtype_zone, 1, 0, nullptr,
                                &db),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_load(db, path("z" + std::to_string(z) + ".db").c_str()), OMU_R_SUCCESS);
        dns_db_detach(&db);
    }
}

}  // namespace
