// Transfer scheduling on the zone clock: the manager's quotas with real
// transfers held open by silent primaries, the SOA timers a completed
// transfer takes, and the retries over the primaries and the alternate
// source.
#include <arpa/inet.h>
#include <dns/peer.h>
#include <dns/xfrin.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/request_testutil.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// ---- Completion: SOA timers and retries ----

class XfrDoneTest : public ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }
    void make(const std::string &soatimers, const std::string &rest = "") {
        if (zone != nullptr) dns_zone_detach(&zone);
        zonetest::spit(path("example.db"), zonetest::zone_text(7, rest, soatimers));
        zone = make_zone(dns_zone_slave);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    }
    // As queue_xfrin leaves a zone: refreshing, one internal reference.
    void finish(omu_result_t result) {
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
        zone->irefs++;
        UNLOCK_ZONE(zone);
        zone_xfrdone(zone, result);
    }
};

TEST_F(XfrDoneTest, SoaTimersAreTakenWithinTheirBounds) {
    struct Row {
        const char *soatimers;  // refresh retry expire minimum
        omu_result_t result;
        omu_uint32_t refresh, retry, expire;
        bool logs_serial;
    };
    std::vector<Row> rows = {
        {"3600 900 604800 300", OMU_R_SUCCESS, 3600, 900, 604800, true},
        {"100 900 604800 300", OMU_R_SUCCESS, 300, 900, 604800, true},           // minrefresh
        {"5000000 900 604800 300", OMU_R_SUCCESS, 2419200, 900, 2420100, true},  // maxrefresh
        {"3600 10 604800 300", OMU_R_SUCCESS, 3600, 300, 604800, true},          // minretry
        {"3600 9000000 604800 300", DNS_R_UPTODATE, 3600, 1209600, 1213200, false},
        {"3600 900 20000000 300", DNS_R_UPTODATE, 3600, 900, 14515200, false},
        {"3600 900 1000 300", OMU_R_SUCCESS, 3600, 900, 4500, true},  // refresh + retry
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.soatimers);
        ASSERT_NO_FATAL_FAILURE(make(row.soatimers));
        LOCK_ZONE(zone);
        zone->minrefresh = 300;
        zone->maxrefresh = 2419200;
        zone->minretry = 300;
        zone->maxretry = 1209600;
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        UNLOCK_ZONE(zone);
        marklog();
        finish(row.result);
        EXPECT_EQ(zone->refresh, row.refresh);
        EXPECT_EQ(zone->retry, row.retry);
        EXPECT_EQ(zone->expire, row.expire);
        EXPECT_EQ(omu_time_seconds(&zone->expiretime), now() + row.expire);
        omu_uint32_t due = omu_time_seconds(&zone->refreshtime);
        EXPECT_LE(due, now() + row.refresh);
        EXPECT_GE(due, now() + row.refresh - row.refresh / 4);
        EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS));
        EXPECT_EQ(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY), row.result == OMU_R_SUCCESS);
        EXPECT_EQ(logged().find("transferred serial 7") != std::string::npos, row.logs_serial)
            << logged();
        EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH));
    }
}

TEST_F(XfrDoneTest, ANotifyDuringTheTransferMakesTheRefreshDueAtOnce) {
    ASSERT_NO_FATAL_FAILURE(make("3600 900 604800 300"));
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDREFRESH);
    UNLOCK_ZONE(zone);
    finish(OMU_R_SUCCESS);
    EXPECT_EQ(omu_time_seconds(&zone->refreshtime), now());
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDREFRESH));
}

TEST_F(XfrDoneTest, RetriesWalkThePrimariesAndTheAlternateSource) {
    struct Row {
        const char *what;
        std::vector<bool> ok;  // answered up to date this cycle
        unsigned int cur;
        omu_result_t result;
        bool altoption, altflag;
        unsigned int nextcur;
        bool again, altafter, noixfr;
    };
    std::vector<Row> rows = {
        {"failure skips the up-to-date one",
         {false, true, false},
         0,
         OMU_R_TIMEDOUT,
         false,
         false,
         2,
         true,
         false,
         false},
        {"last primary failed, no alternate",
         {false, true, false},
         2,
         OMU_R_TIMEDOUT,
         false,
         false,
         0,
         false,
         false,
         false},
        {"last primary failed: alternate cycle",
         {false, true, false},
         2,
         OMU_R_TIMEDOUT,
         true,
         false,
         0,
         true,
         true,
         false},
        {"alternate cycle skips the up-to-date first",
         {true, false, false},
         2,
         OMU_R_TIMEDOUT,
         true,
         false,
         1,
         true,
         true,
         false},
        {"alternate cycle failed too",
         {false, false, false},
         2,
         OMU_R_TIMEDOUT,
         true,
         true,
         0,
         false,
         false,
         false},
        {"IXFR failed: same primary, full next",
         {false, false, false},
         1,
         DNS_R_BADIXFR,
         false,
         false,
         1,
         true,
         false,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(make("3600 900 604800 300"));
        std::vector<omu_sockaddr_t> masters(3);
        for (in_port_t i = 0; i < 3; i++) reqtest::loopback(AF_INET, &masters[i], 5300 + i);
        ASSERT_EQ(dns_zone_setmasters(zone, masters.data(), 3), OMU_R_SUCCESS);
        LOCK_ZONE(zone);
        for (unsigned int i = 0; i < 3; i++) zone->mastersok[i] = row.ok[i];
        zone->curmaster = row.cur;
        if (row.altoption) zone->options.fetch_or(DNS_ZONEOPT_USEALTXFRSRC);
        if (row.altflag) DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
        UNLOCK_ZONE(zone);
        marklog();
        finish(row.result);
        EXPECT_EQ(zone->curmaster, row.nextcur);
        // An attempt to repeat queues an SOA query for the primary now in
        // curmaster (without a manager it is then called off).
        EXPECT_EQ(logged().find("queue_soa_query") != std::string::npos, row.again) << logged();
        EXPECT_EQ(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC), row.altafter);
        EXPECT_EQ(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOIXFR), row.noixfr);
    }
}

TEST_F(XfrDoneTest, AZoneWithoutNsIsUnloadedAndTheNextPrimaryTried) {
    // The zone file has NS records; take them out of the loaded database
    // as a transfer without any would have left it.
    zonetest::spit(path("example.db"),
                   "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 7 7200 1200 604800 300\n"
                   "ns1 A 192.0.2.1\n");
    zone = make_zone(dns_zone_slave);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, path("example.db").c_str()), OMU_R_SUCCESS);
    std::vector<omu_sockaddr_t> masters(2);
    for (in_port_t i = 0; i < 2; i++) reqtest::loopback(AF_INET, &masters[i], 5300 + i);
    ASSERT_EQ(dns_zone_setmasters(zone, masters.data(), 2), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    LOCK(&zone->dblock);
    zone_attachdb(zone, db);
    UNLOCK(&zone->dblock);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_HAVETIMERS);
    zone->refresh = 7200;
    zone->retry = 1200;
    UNLOCK_ZONE(zone);
    dns_db_detach(&db);
    marklog();
    finish(OMU_R_SUCCESS);
    EXPECT_NE(logged().find("transferred zone has no NS records"), std::string::npos);
    EXPECT_EQ(zone->db, nullptr);
    EXPECT_EQ(zone->refresh, 3600u);
    EXPECT_EQ(zone->retry, 60u);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS));
    EXPECT_EQ(zone->curmaster, 1u);
}

// ---- Quotas, with transfers held open ----

// Primaries on 127.0.0.1 and 127.0.0.2 that accept every connection,
// read the request and never answer; a connection can be dropped on
// command.
//
// Each listens on a port the kernel picks for its own address when it is
// bound, and keeps it: a transfer quota counts a primary by its address
// alone, so the two need not share a port. A port found free on one
// address is often taken on the other: tests beside this one leave
// thousands of connections from 127.0.0.2 in TIME-WAIT, which the
// kernel's pick for 127.0.0.1 knows nothing of. No address reuse: a bind
// to port 0 needs none, and with it the kernel may hand out a port that
// another reusing socket holds.
struct SilentPrimaries {
    int fds[2] = {-1, -1};
    in_port_t ports[2] = {0, 0};
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<int> conns;
    std::atomic<int> accepted{0};
    int error = 0;  // errno of the bind or listen that failed

    bool start() {
        for (int i = 0; i < 2; i++) {
            fds[i] = socket(AF_INET, SOCK_STREAM, 0);
            if (fds[i] < 0) return fail();
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i));
            if (bind(fds[i], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
                listen(fds[i], 64) != 0)
                return fail();
            socklen_t len = sizeof(sin);
            if (getsockname(fds[i], reinterpret_cast<sockaddr *>(&sin), &len) != 0) return fail();
            ports[i] = ntohs(sin.sin_port);
        }
        thread = std::thread([this] {
            while (!stop) {
                struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                for (int i = 0; i < 2; i++) {
                    if ((p[i].revents & POLLIN) == 0) continue;
                    int c = accept(fds[i], nullptr, nullptr);
                    if (c < 0) continue;
                    std::lock_guard<std::mutex> g(m);
                    conns.push_back(c);
                    accepted++;
                }
            }
        });
        return true;
    }
    bool fail() {
        error = errno;
        return false;
    }
    // The address of primary `host` (1 or 2).
    omu_sockaddr_t address(int host) const {
        struct in_addr in;
        in.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
        omu_sockaddr_t sa;
        omu_sockaddr_fromin(&sa, &in, ports[host - 1]);
        return sa;
    }
    // Drops the oldest open connection: its transfer fails.
    bool drop() {
        std::lock_guard<std::mutex> g(m);
        if (conns.empty()) return false;
        close(conns.front());
        conns.erase(conns.begin());
        return true;
    }
    ~SilentPrimaries() {
        stop = true;
        if (thread.joinable()) thread.join();
        for (int c : conns) close(c);
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

class XfrQuotaTest : public ZoneTest {
   protected:
    std::unique_ptr<reqtest::Env> env;
    dns_view_t view{};
    int fakeadb = 0;
    std::vector<dns_zone_t *> zones;
    SilentPrimaries primaries;

    void SetUp() override {
        ZoneTest::SetUp();
        env = std::make_unique<reqtest::Env>();
        ASSERT_NO_FATAL_FAILURE(managers(env->sockmgr));
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
        view.requestmgr = env->rmgr;
        view.requestixfr = true;
        ASSERT_TRUE(primaries.start()) << strerror(primaries.error);
    }
    void TearDown() override {
        for (dns_zone_t *&z : zones)
            if (z != nullptr) dns_zone_detach(&z);
        stop_managers();
        env.reset();
        DESTROYLOCK(&view.lock);
        ZoneTest::TearDown();
    }
    // A secondary without data whose one primary is 127.0.0.<host>, put
    // in the transfer queue as the refresh step does.
    void queue(int host) {
        std::string origin = "z" + std::to_string(zones.size()) + ".example.";
        dns_zone_t *zone = make_zone(dns_zone_slave, "", origin.c_str());
        dns_zone_setview(zone, &view);
        dns_zone_setidlein(zone, 3600);
        omu_sockaddr_t m = primaries.address(host), src;
        reqtest::loopback(AF_INET, &src, 0);
        ASSERT_EQ(dns_zone_setmasters(zone, &m, 1), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
        zone->masteraddr = m;
        zone->sourceaddr = src;
        // As the load of a secondary without data leaves it.
        omu_time_set(&zone->refreshtime, now() + 3600, 0);
        UNLOCK_ZONE(zone);
        zones.push_back(zone);
        queue_xfrin(zone);
    }
    unsigned int running() { return dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_XFERRUNNING); }
    unsigned int deferred() { return dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_XFERDEFERRED); }
    bool counts(unsigned int r, unsigned int d) {
        return zonetest::wait_for([&] { return running() == r && deferred() == d; }, 30);
    }
};

TEST_F(XfrQuotaTest, TheEleventhWaitsUntilOneEnds) {
    dns_zonemgr_settransfersperns(zmgr, 100);
    for (int i = 0; i < 12; i++) ASSERT_NO_FATAL_FAILURE(queue(1 + i % 2));
    EXPECT_EQ(running(), 10u);
    EXPECT_EQ(deferred(), 2u);
    ASSERT_TRUE(zonetest::wait_for([&] { return primaries.accepted.load() == 10; }, 30));
    // One transfer ends: exactly one waiting zone starts.
    ASSERT_TRUE(primaries.drop());
    ASSERT_TRUE(counts(10, 1)) << running() << " " << deferred() << logged();
    ASSERT_TRUE(zonetest::wait_for([&] { return primaries.accepted.load() == 11; }, 30));
    EXPECT_NE(logged().find("zone transfer deferred due to quota"), std::string::npos);
    EXPECT_NE(logged().find("Transfer started."), std::string::npos);
}

TEST_F(XfrQuotaTest, TheThirdFromOnePrimaryWaitsWhileAnotherPrimaryStarts) {
    for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(queue(1));
    EXPECT_EQ(running(), 2u);
    EXPECT_EQ(deferred(), 1u);
    ASSERT_NO_FATAL_FAILURE(queue(2));
    EXPECT_EQ(running(), 3u);
    EXPECT_EQ(deferred(), 1u);
    // Raising the limit does not start it by itself; a resume does.
    dns_zonemgr_settransfersperns(zmgr, 3);
    EXPECT_EQ(deferred(), 1u);
    EXPECT_EQ(dns_zonemgr_resumexfrs(zmgr), OMU_R_SUCCESS);
    EXPECT_EQ(running(), 4u);
    EXPECT_EQ(deferred(), 0u);
}

TEST_F(XfrQuotaTest, ForcedMaintenanceWhileTransfersEndDoesNotDeadlock) {
    // Each ending transfer takes the manager's lock to leave the running
    // list and wake the next zone; forced maintenance holds that lock
    // while it takes every zone's. Both run at once here, many times.
    dns_zonemgr_settransfersperns(zmgr, 100);
    for (int i = 0; i < 24; i++) ASSERT_NO_FATAL_FAILURE(queue(1 + i % 2));
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(zonetest::wait_for(
            [&] {
                EXPECT_EQ(dns_zonemgr_forcemaint(zmgr), OMU_R_SUCCESS);
                primaries.drop();
                return running() == 0 && deferred() == 0;
            },
            60))
            << running() << " " << deferred();
        // Queue them all again for the next round.
        if (round < 2) {
            for (dns_zone_t *z : zones) {
                LOCK_ZONE(z);
                DNS_ZONE_SETFLAG(z, DNS_ZONEFLG_REFRESH);
                UNLOCK_ZONE(z);
                queue_xfrin(z);
            }
        }
    }
}

TEST_F(XfrQuotaTest, AServerEntrySetsItsPrimarysLimit) {
    dns_peerlist_t *peers = nullptr;
    ASSERT_EQ(dns_peerlist_new(mctx, &peers), OMU_R_SUCCESS);
    omu_netaddr_t na;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    omu_netaddr_fromin(&na, &lo);
    dns_peer_t *peer = nullptr;
    ASSERT_EQ(dns_peer_new(mctx, &na, &peer), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_settransfers(peer, 4), OMU_R_SUCCESS);
    dns_peerlist_addpeer(peers, peer);
    view.peers = peers;
    for (int i = 0; i < 5; i++) ASSERT_NO_FATAL_FAILURE(queue(1));
    for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(queue(2));
    EXPECT_EQ(running(), 6u);  // 4 from the entry's primary, 2 from the other
    EXPECT_EQ(deferred(), 2u);
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    stop_managers();
    view.peers = nullptr;
    dns_peer_detach(&peer);
    dns_peerlist_detach(&peers);
}

}  // namespace
