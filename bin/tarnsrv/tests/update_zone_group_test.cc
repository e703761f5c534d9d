// Updates from several clients queued together for a zone: they are
// committed as one group with one journal sync (its two fsyncs, records
// then header) and all answered; a lone update after them is a group of
// its own. The zone's task is held by
// an event of the test until every update of the batch waits on it.
#include <dns/acl.h>
#include <dns/journal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client_testutil.h"
#include "update_p.h"

namespace {

// An unsigned UPDATE of "example." adding "<owner>.example. 300 A addr".
bytes update_wire(uint16_t id, const std::string &owner, uint8_t last_octet) {
    bytes b = {uint8_t(id >> 8), uint8_t(id), 0x28, 0x00, 0, 1, 0, 0, 0, 1, 0, 0};
    auto put_name = [&b](const std::string &dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            b.push_back(uint8_t(dot - start));
            b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
            start = dot + 1;
        }
        b.push_back(0);
    };
    put_name("example.");
    b.insert(b.end(), {0, 6, 0, 1});  // SOA IN
    put_name(owner + ".example.");
    b.insert(b.end(), {0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, last_octet});  // A IN 300
    return b;
}

class UpdateGroupTest : public ClientEnv {
   protected:
    dns_zonemgr_t *zmgr = nullptr;

    void SetUp() override {
        workers = 3;  // one is held on the zone's task, the others run the clients
        ASSERT_NO_FATAL_FAILURE(start(false));
        // A view with the dynamic zone "example.", open to updates from
        // anyone, its journal beside its file, on a task of its manager.
        char tmpl[] = "/tmp/updategroup.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/example.db") << example_zone();
        ASSERT_EQ(dns_zonemgr_create(mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &zmgr),
                  OMU_R_SUCCESS);
        ASSERT_EQ(srvtest::make_keyed_view(mctx, name(kKeyName), kKeySecret, &view),
                  OMU_R_SUCCESS);
        ASSERT_EQ(
            srvtest::make_master_zone(mctx, view, name("example."), dir + "/example.db", &zone),
            OMU_R_SUCCESS);
        dns_acl_t *any = nullptr;
        ASSERT_EQ(dns_acl_any(mctx, &any), OMU_R_SUCCESS);
        dns_zone_setupdateacl(zone, any);
        dns_acl_detach(&any);
        // Only loopback traffic: the zone's name server is a documentation
        // address.
        dns_zone_setnotifytype(zone, dns_notifytype_no);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        dns_view_freeze(view);
        OMU_LIST_APPEND(server.viewlist, view, link);
        ASSERT_NE(dns_zone_getjournal(zone), nullptr);
    }

    void TearDown() override {
        // The zone leaves its manager (and its task) before the tasks go.
        if (zmgr != nullptr) {
            if (ifmgr != nullptr) {
                ns_interfacemgr_shutdown(ifmgr);
                ns_interfacemgr_detach(&ifmgr);
            }
            if (zone != nullptr) dns_zonemgr_releasezone(zmgr, zone);
            dns_zonemgr_shutdown(zmgr);
            if (view != nullptr) {
                OMU_LIST_UNLINK(server.viewlist, view, link);
                dns_view_detach(&view);
            }
            if (zone != nullptr) {
                dns_zone_setview(zone, nullptr);
                dns_zone_detach(&zone);
            }
            dns_zonemgr_detach(&zmgr);
        }
        stop();
    }
};

// Holds the zone's task until `n` update events wait on it, then puts them
// back on it in the order they came and lets the task go: the first of them
// finds the others queued, as a busy zone's task does.
struct Hold {
    omu_task_t *task = nullptr;
    dns_zone_t *zone = nullptr;
    size_t n = 0;
    std::mutex m;
    std::condition_variable cv;
    bool running = false, released = false, gathered = false;

    static void action(omu_task_t *, omu_event_t *event) {
        auto *h = static_cast<Hold *>(event->ev_arg);
        omu_event_free(&event);
        {
            std::lock_guard<std::mutex> g(h->m);
            h->running = true;
        }
        h->cv.notify_all();
        std::vector<omu_event_t *> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock<std::mutex> lk(h->m);
        while (got.size() < h->n && std::chrono::steady_clock::now() < deadline) {
            omu_eventlist_t list;
            OMU_LIST_INIT(list);
            (void)omu_task_unsend(h->task, h->zone, DNS_EVENT_UPDATE, nullptr, &list);
            while (omu_event_t *e = OMU_LIST_HEAD(list)) {
                OMU_LIST_UNLINK(list, e, ev_link);
                got.push_back(e);
            }
            // A bounded poll: the clients hand their updates over on other
            // threads.
            h->cv.wait_for(lk, std::chrono::milliseconds(2));
        }
        h->gathered = got.size() == h->n;
        for (omu_event_t *e : got) omu_task_send(h->task, &e);
        h->released = true;
        lk.unlock();
        h->cv.notify_all();
    }
};

TEST_F(UpdateGroupTest, QueuedUpdatesShareOneSync) {
    constexpr size_t N = 6;
    const omu_uint64_t syncs0 = dns_journal_synccount();
    Hold hold;
    dns_zone_gettask(zone, &hold.task);
    hold.zone = zone;
    hold.n = N;
    omu_event_t *ev = omu_event_allocate(mctx, &hold, 1, Hold::action, &hold, sizeof(omu_event_t));
    ASSERT_NE(ev, nullptr);
    omu_task_send(hold.task, &ev);
    {
        std::unique_lock<std::mutex> lk(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(lk, std::chrono::seconds(60), [&] { return hold.running; }));
    }

    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (size_t k = 0; k < N; k++) {
        peers.push_back(std::make_unique<UdpPeer>());
        peers.back()->send(update_wire(uint16_t(0x100 + k), "g" + std::to_string(k), uint8_t(k + 1)),
                           port);
    }
    {
        std::unique_lock<std::mutex> lk(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(lk, std::chrono::seconds(90), [&] { return hold.released; }));
        ASSERT_TRUE(hold.gathered) << "not every update reached the zone's task";
    }
    omu_task_detach(&hold.task);

    for (size_t k = 0; k < N; k++) {
        bytes b = peers[k]->recv();
        ASSERT_FALSE(b.empty()) << k;
        Answer a = read_answer(mctx, b);
        EXPECT_EQ(a.id, 0x100 + k);
        EXPECT_EQ(a.rcode, 0u) << k;  // NOERROR
    }
    EXPECT_TRUE(poll_peer::eventually([&] { return counter(dns_nsstatscounter_updatedone) == N; },
                                      std::chrono::seconds(30)));
    // One group: two syncs for the six transactions.
    EXPECT_EQ(dns_journal_synccount() - syncs0, 2u);
    omu_uint32_t serial = 0;
    ASSERT_EQ(dns_zone_getserial2(zone, &serial), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, dns_zone_getjournal(zone), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_last_serial(j) - dns_journal_first_serial(j), N);
    EXPECT_EQ(dns_journal_last_serial(j), serial);
    dns_journal_destroy(&j);

    // A lone update is committed at once, with its own two syncs.
    UdpPeer lone;
    lone.send(update_wire(0x200, "lone", 99), port);
    Answer a = read_answer(mctx, lone.recv());
    EXPECT_EQ(a.rcode, 0u);
    EXPECT_EQ(dns_journal_synccount() - syncs0, 4u);
}

}  // namespace
