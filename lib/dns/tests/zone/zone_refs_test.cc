// The zone's external references while zone tables hold it, when each
// thread counts its own: references taken on one thread and dropped on
// another, zones in two tables at once, and the switch back to one count
// at the last unmount while readers on several threads keep finding the
// zone and letting it go. The zone must be freed when, and only when, its
// last reference goes (under AddressSanitizer an early free fails the run;
// its own memory context shows it freed). Meant for the ThreadSanitizer
// run as much as for its checks.
#include <dns/zt.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class ZoneRefsTest : public ZoneTest {
   protected:
    omu_mem_t *zmctx = nullptr;
    std::vector<dns_zt_t *> tables;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(omu_mem_create(0, 0, &zmctx), OMU_R_SUCCESS);
    }
    void TearDown() override {
        for (dns_zt_t *zt : tables) dns_zt_detach(&zt);
        if (zmctx != nullptr) omu_mem_detach(&zmctx);
        ZoneTest::TearDown();
    }
    // A zone in a memory context of its own, so that its freeing shows.
    dns_zone_t *own_zone() {
        dns_zone_t *zone = nullptr;
        EXPECT_EQ(dns_zone_create(&zone, zmctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        EXPECT_EQ(dns_zone_setorigin(zone, name("example.")), OMU_R_SUCCESS);
        return zone;
    }
    dns_zt_t *table() {
        dns_zt_t *zt = nullptr;
        EXPECT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
        tables.push_back(zt);
        return zt;
    }
    bool zone_freed() { return omu_mem_inuse(zmctx) == 0; }
};

// References that cross threads, in and out of tables, in several orders:
// after each scenario the count is exact again and the last detach frees.
TEST_F(ZoneRefsTest, CountsStayExactAcrossThreadsAndTables) {
    struct step {
        const char *what;
        unsigned int tables;  // tables the zone is mounted in
        bool unmount_first;   // unmount before the moved references go
    };
    const step cases[] = {
        {"not mounted", 0, false},
        {"one table, dropped while mounted", 1, false},
        {"one table, dropped after the unmount", 1, true},
        {"two tables, dropped while mounted", 2, false},
        {"two tables, dropped after both unmounts", 2, true},
    };
    for (const step &c : cases) {
        SCOPED_TRACE(c.what);
        dns_zone_t *zone = own_zone();
        std::vector<dns_zt_t *> zts;
        for (unsigned int i = 0; i < c.tables; i++) {
            zts.push_back(table());
            ASSERT_EQ(dns_zt_mount(zts.back(), zone), OMU_R_SUCCESS);
        }
        EXPECT_EQ(zone_erefs_current(zone), 1 + c.tables);

        // Taken on one thread, dropped on another (and some the other way).
        constexpr int N = 50;
        std::vector<dns_zone_t *> taken(N, nullptr);
        const dns_name_t *www = name("www.example.");
        std::thread([&] {
            for (auto &z : taken) {
                if (zts.empty()) {
                    dns_zone_attach(zone, &z);
                } else {
                    ASSERT_EQ(dns_zt_find(zts[0], www, 0, nullptr, &z),
                              DNS_R_PARTIALMATCH);
                }
            }
        }).join();
        EXPECT_EQ(zone_erefs_current(zone), 1 + c.tables + N);

        auto unmount_all = [&] {
            for (dns_zt_t *zt : zts) EXPECT_EQ(dns_zt_unmount(zt, zone), OMU_R_SUCCESS);
        };
        if (c.unmount_first) unmount_all();
        std::thread([&] {
            for (auto &z : taken) dns_zone_detach(&z);
        }).join();
        if (!c.unmount_first) unmount_all();

        EXPECT_EQ(zone_erefs_current(zone), 1u);
        EXPECT_FALSE(zone_freed());
        dns_zone_detach(&zone);
        EXPECT_TRUE(zone_freed());
    }
}

// More zones than one block of cells holds, mounted at once and freed
// with their table: each count is its own.
TEST_F(ZoneRefsTest, ManyZonesKeepCountsOfTheirOwn) {
    constexpr int ZONES = 150;
    dns_zt_t *zt = nullptr;
    ASSERT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
    std::vector<dns_zone_t *> zones;
    // The fixture's names are reused after four: these are kept.
    std::vector<dns_fixedname_t> fixed(ZONES);
    std::vector<const dns_name_t *> names;
    for (int i = 0; i < ZONES; i++) {
        dns_zone_t *zone = nullptr;
        ASSERT_EQ(dns_zone_create(&zone, zmctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        std::string origin = "z" + std::to_string(i) + ".example.";
        ASSERT_EQ(dns_zone_setorigin(zone, name(origin.c_str())), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zt_mount(zt, zone), OMU_R_SUCCESS);
        dns_name_t *www = dns_fixedname_initname(&fixed[i]);
        ASSERT_EQ(dns_name_copy(name(("www." + origin).c_str()), www, nullptr), OMU_R_SUCCESS);
        names.push_back(www);
        zones.push_back(zone);
    }
    // Zone i is found i % 5 times on another thread.
    std::vector<dns_zone_t *> found;
    std::thread([&] {
        for (int i = 0; i < ZONES; i++)
            for (int k = 0; k < i % 5; k++) {
                dns_zone_t *z = nullptr;
                ASSERT_EQ(dns_zt_find(zt, names[i], 0, nullptr, &z), DNS_R_PARTIALMATCH);
                ASSERT_EQ(z, zones[i]);
                found.push_back(z);
            }
    }).join();
    for (int i = 0; i < ZONES; i++)
        EXPECT_EQ(zone_erefs_current(zones[i]), 2u + unsigned(i % 5)) << i;
    for (dns_zone_t *&z : found) dns_zone_detach(&z);
    dns_zt_detach(&zt);
    for (dns_zone_t *&z : zones) {
        EXPECT_EQ(zone_erefs_current(z), 1u);
        dns_zone_detach(&z);
    }
    EXPECT_TRUE(zone_freed());
}

// Readers on four threads find the zone through its table and drop it,
// some on a thread other than their own, while the zone is unmounted and
// mounted again and again; the last unmount comes while they still read.
TEST_F(ZoneRefsTest, UnmountsUnderReadersLoseNoReference) {
    dns_zone_t *zone = own_zone();
    dns_zt_t *zt = table();
    ASSERT_EQ(dns_zt_mount(zt, zone), OMU_R_SUCCESS);

    constexpr int READERS = 4;
    // The fixture's names are made on this thread only.
    const dns_name_t *www = name("www.example.");
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> found{0};
    // A hand-off slot per reader: each leaves a reference for the next
    // reader to drop.
    std::vector<std::atomic<dns_zone_t *>> handoff(READERS);
    for (auto &h : handoff) h.store(nullptr);
    auto reader = [&](int me) {
        while (!stop.load()) {
            dns_zone_t *z = nullptr;
            omu_result_t r = dns_zt_find(zt, www, 0, nullptr, &z);
            if (r != DNS_R_PARTIALMATCH) continue;  // unmounted just now
            found++;
            dns_zone_t *copy = nullptr;
            dns_zone_attach(z, &copy);
            dns_zone_detach(&z);
            dns_zone_t *old = handoff[(me + 1) % READERS].exchange(copy);
            if (old != nullptr) dns_zone_detach(&old);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; i++) threads.emplace_back(reader, i);

    // Each turn waits for some finds, so that every unmount meets readers.
    for (int turn = 0; turn < 40; turn++) {
        unsigned int before = found.load();
        while (found.load() < before + 20) std::this_thread::yield();
        ASSERT_EQ(dns_zt_unmount(zt, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zt_mount(zt, zone), OMU_R_SUCCESS);
    }
    unsigned int before = found.load();
    while (found.load() < before + 20) std::this_thread::yield();
    ASSERT_EQ(dns_zt_unmount(zt, zone), OMU_R_SUCCESS);
    stop.store(true);
    for (auto &t : threads) t.join();
    for (auto &h : handoff) {
        dns_zone_t *z = h.exchange(nullptr);
        if (z != nullptr) dns_zone_detach(&z);
    }

    EXPECT_EQ(zone_erefs_current(zone), 1u);
    EXPECT_FALSE(zone_freed());
    dns_zone_detach(&zone);
    EXPECT_TRUE(zone_freed());
}

}  // namespace
