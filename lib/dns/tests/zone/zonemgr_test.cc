// The zone manager's share: disk-I/O turns (priority, cancel, and that a
// canceled waiter never lets two holders run under a limit of 1), the
// pacing of SOA queries, the unreachable-primary cache, adopting and
// releasing zones, and forced maintenance.
#include <omu/netaddr.h>

#include <mutex>
#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class ZonemgrTest : public ZoneTest {
   protected:
    omu_task_t *task = nullptr;
    struct Grant {
        std::mutex lock;
        std::vector<std::pair<int, bool>> seen;  // (ticket, canceled)
    };
    static inline Grant grants;

    static void ready(omu_task_t *, omu_event_t *event) {
        int id = static_cast<int>(reinterpret_cast<intptr_t>(event->ev_arg));
        bool canceled = (event->ev_attributes & OMU_EVENTATTR_CANCELED) != 0;
        omu_event_free(&event);
        std::lock_guard<std::mutex> g(grants.lock);
        grants.seen.emplace_back(id, canceled);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(grants.lock);
        return grants.seen.size();
    }
    std::pair<int, bool> seen(size_t i) {
        std::lock_guard<std::mutex> g(grants.lock);
        return grants.seen.at(i);
    }
    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(managers());
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        std::lock_guard<std::mutex> g(grants.lock);
        grants.seen.clear();
    }
    void TearDown() override {
        if (task != nullptr) omu_task_detach(&task);
        ZoneTest::TearDown();
    }
    dns_io_t *ask(int id, bool high) {
        dns_io_t *io = nullptr;
        EXPECT_EQ(zonemgr_getio(zmgr, high, task, ready, reinterpret_cast<void *>(intptr_t(id)),
                                &io),
                  OMU_R_SUCCESS);
        return io;
    }
    // Waits until n events arrived; then none may arrive unasked, which
    // the next step's count shows.
    void expect_events(size_t n) { ASSERT_TRUE(zonetest::wait_for([&] { return count() >= n; })); }
};

TEST_F(ZonemgrTest, TurnsGoHighPriorityFirstAndOneAtATime) {
    dns_io_t *a = ask(1, false);
    ASSERT_NO_FATAL_FAILURE(expect_events(1));
    dns_io_t *low = ask(2, false);
    dns_io_t *high = ask(3, true);
    EXPECT_EQ(zmgr->ioactive, 3u);
    zonemgr_putio(&a);
    ASSERT_NO_FATAL_FAILURE(expect_events(2));
    EXPECT_EQ(seen(1), std::make_pair(3, false));  // the later high-priority one
    zonemgr_putio(&high);
    ASSERT_NO_FATAL_FAILURE(expect_events(3));
    EXPECT_EQ(seen(2), std::make_pair(2, false));
    zonemgr_putio(&low);
    EXPECT_EQ(zmgr->ioactive, 0u);
    EXPECT_EQ(zmgr->iogranted, 0u);
}

TEST_F(ZonemgrTest, ACanceledWaiterHandsNoTurnOn) {
    dns_io_t *a = ask(1, true);
    ASSERT_NO_FATAL_FAILURE(expect_events(1));
    dns_io_t *b = ask(2, true);
    dns_io_t *c = ask(3, true);
    zonemgr_cancelio(a);  // granted: nothing happens
    zonemgr_cancelio(b);  // waiting: its event comes at once, canceled
    ASSERT_NO_FATAL_FAILURE(expect_events(2));
    EXPECT_EQ(seen(1), std::make_pair(2, true));
    EXPECT_EQ(zmgr->ioactive, 3u);  // the canceled ticket is still out
    zonemgr_putio(&b);
    // b never had a turn: c keeps waiting while a holds the only one.
    EXPECT_EQ(zmgr->iogranted, 1u);
    EXPECT_TRUE(OMU_LINK_LINKED(c, link));
    zonemgr_putio(&a);
    ASSERT_NO_FATAL_FAILURE(expect_events(3));
    EXPECT_EQ(seen(2), std::make_pair(3, false));
    zonemgr_putio(&c);
    // With only a canceled ticket out (not yet returned), a new request is
    // granted at once: a canceled ticket holds no turn.
    dns_io_t *d = ask(4, true);
    ASSERT_NO_FATAL_FAILURE(expect_events(4));
    dns_io_t *e = ask(5, true);
    zonemgr_cancelio(e);
    ASSERT_NO_FATAL_FAILURE(expect_events(5));
    EXPECT_EQ(seen(4), std::make_pair(5, true));
    zonemgr_putio(&d);
    dns_io_t *f = ask(6, true);
    ASSERT_NO_FATAL_FAILURE(expect_events(6));
    EXPECT_EQ(seen(5), std::make_pair(6, false));
    zonemgr_putio(&e);
    zonemgr_putio(&f);
    EXPECT_EQ(zmgr->ioactive, 0u);
}

TEST_F(ZonemgrTest, SerialQueryRatePacesTheLimiter) {
    struct {
        unsigned int value, stored;
    } cases[] = {{0, 1}, {1, 1}, {5, 5}, {10, 10}, {11, 11}, {20, 20}};
    for (const auto &c : cases) {
        dns_zonemgr_setserialqueryrate(zmgr, c.value);
        EXPECT_EQ(dns_zonemgr_getserialqueryrate(zmgr), c.stored);
    }
}

TEST_F(ZonemgrTest, UnreachablePrimariesAreRememberedFor600Seconds) {
    omu_sockaddr_t remote[11], local;
    for (int i = 0; i < 11; i++) {
        struct in_addr a;
        a.s_addr = htonl(0xc0000200 + i);
        omu_sockaddr_fromin(&remote[i], &a, 53);
    }
    omu_sockaddr_any(&local);
    omu_time_t t;
    auto at = [&](omu_uint32_t s) {
        omu_time_set(&t, s, 0);
        return &t;
    };
    dns_zonemgr_unreachableadd(zmgr, &remote[0], &local, at(1000));
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1600)));
    EXPECT_FALSE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1601)));
    EXPECT_FALSE(dns_zonemgr_unreachable(zmgr, &remote[1], &local, at(1000)));
    dns_zonemgr_unreachableadd(zmgr, &remote[0], &local, at(1300));  // renewed
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1900)));
    EXPECT_FALSE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1901)));

    // Ten in force: an eleventh replaces the least recently used.
    for (int i = 1; i < 10; i++) dns_zonemgr_unreachableadd(zmgr, &remote[i], &local, at(1400 + i));
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1500)));  // used at 1500
    dns_zonemgr_unreachableadd(zmgr, &remote[10], &local, at(1500));
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[10], &local, at(1500)));
    EXPECT_FALSE(dns_zonemgr_unreachable(zmgr, &remote[1], &local, at(1500)));
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[0], &local, at(1500)));
    EXPECT_TRUE(dns_zonemgr_unreachable(zmgr, &remote[2], &local, at(1500)));
}

TEST_F(ZonemgrTest, ZonesAreAdoptedListedAndReleased) {
    dns_zone_t *z1 = make_zone(dns_zone_master, "", "one.");
    dns_zone_t *z2 = make_zone(dns_zone_master, "", "two.");
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, z1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, z2), OMU_R_SUCCESS);
    EXPECT_NE(z1->task, nullptr);
    EXPECT_NE(z1->timer, nullptr);
    EXPECT_EQ(dns_zone_getmgr(z1), zmgr);
    dns_zone_t *it = nullptr;
    ASSERT_EQ(dns_zone_first(zmgr, &it), OMU_R_SUCCESS);
    EXPECT_EQ(it, z1);
    dns_zone_t *next = nullptr;
    ASSERT_EQ(dns_zone_next(it, &next), OMU_R_SUCCESS);
    EXPECT_EQ(next, z2);
    dns_zone_t *end = nullptr;
    EXPECT_EQ(dns_zone_next(next, &end), OMU_R_NOMORE);
    EXPECT_EQ(end, nullptr);

    // Forced maintenance re-arms every zone from now.
    LOCK_ZONE(z2);
    DNS_ZONE_SETFLAG(z2, DNS_ZONEFLG_NEEDDUMP);
    omu_time_set(&z2->dumptime, now() + 77, 0);
    UNLOCK_ZONE(z2);
    EXPECT_EQ(dns_zonemgr_forcemaint(zmgr), OMU_R_SUCCESS);
    EXPECT_EQ(omu_time_seconds(&z2->armedtime), now() + 77);

    // The manager outlives its last outside reference while zones hold it.
    dns_zonemgr_t *keep = nullptr;
    dns_zonemgr_attach(zmgr, &keep);
    dns_zone_detach(&z1);
    dns_zone_detach(&z2);
    ASSERT_TRUE(zonetest::wait_for([&] {
        RWLOCK(&keep->rwlock, omu_rwlocktype_read);
        bool empty = OMU_LIST_EMPTY(keep->zones);
        RWUNLOCK(&keep->rwlock, omu_rwlocktype_read);
        return empty;
    }));
    dns_zonemgr_detach(&keep);
}

// A zone released while it waits for a transfer leaves the waiting list
// (and its reference) with the manager: its last detach later finds no
// manager and nothing to unlink, and the manager frees with no stale entry.
TEST_F(ZonemgrTest, AZoneReleasedWhileWaitingForATransferLeavesTheList) {
    zonetest::spit(path("example.db"), zonetest::zone_text(100));
    dns_zone_t *zone = make_zone(dns_zone_slave);
    omu_sockaddr_t primary;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    omu_sockaddr_fromin(&primary, &lo, 53);
    ASSERT_EQ(dns_zone_setmasters(zone, &primary, 1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    // As the refresh step queues it; without a socket manager the tests'
    // managers run no transfer, so it stays waiting.
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
    zone->curmaster = 0;
    zone->masteraddr = zone->masters[0];
    UNLOCK_ZONE(zone);
    queue_xfrin(zone);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    EXPECT_EQ(zone->statelist, &zmgr->waiting_for_xfrin);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);

    dns_zonemgr_releasezone(zmgr, zone);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    EXPECT_TRUE(OMU_LIST_EMPTY(zmgr->waiting_for_xfrin));
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);
    EXPECT_EQ(zone->statelist, nullptr);
    EXPECT_EQ(dns_zone_getmgr(zone), nullptr);
    dns_zone_detach(&zone);  // before the change: a null manager dereferenced
}

}  // namespace
