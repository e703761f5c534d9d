// Updates from several clients queued together for a zone: they are
// committed as one group with one journal sync (its two fsyncs, records
// then header) and all answered; a lone update after them is a group of
// its own. The zone's task is held by
// an event of the test until every update of the batch waits on it.
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdatatype.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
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
        ASSERT_NE(dns_zone_getjournal(zone), nullptr);
    }

    void before_listen() override {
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
    size_t seen = 0;  // update events taken so far, in the order they came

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
            if (got.size() != h->seen) {
                h->seen = got.size();
                h->cv.notify_all();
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

    // Puts the hold on `zone`'s task, waiting for `count` updates, and
    // returns once the task runs it.
    void start(omu_mem_t *mctx, dns_zone_t *z, size_t count) {
        dns_zone_gettask(z, &task);
        zone = z;
        n = count;
        omu_event_t *ev = omu_event_allocate(mctx, this, 1, action, this, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu_task_send(task, &ev);
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running; }));
    }
};

TEST_F(UpdateGroupTest, QueuedUpdatesShareOneSync) {
    constexpr size_t N = 6;
    const omu_uint64_t syncs0 = dns_journal_synccount();
    Hold hold;
    ASSERT_NO_FATAL_FAILURE(hold.start(mctx, zone, N));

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

// One update record or prerequisite: owner (relative to "example."; "@"
// is the apex), type, class, TTL, data.
struct Rec {
    std::string owner;
    uint16_t type, rdclass;
    uint32_t ttl;
    bytes rdata;
};

void put_name(bytes &b, const std::string &owner) {
    std::string dotted = owner == "@" ? "example." : owner + ".example.";
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

bytes update_msg(uint16_t id, const std::vector<Rec> &prereqs, const std::vector<Rec> &updates) {
    bytes b = {uint8_t(id >> 8), uint8_t(id), 0x28, 0x00, 0, 1, 0, uint8_t(prereqs.size()),
               0, uint8_t(updates.size()), 0, 0};
    put_name(b, "@");
    b.insert(b.end(), {0, 6, 0, 1});  // SOA IN
    for (const auto *section : {&prereqs, &updates}) {
        for (const Rec &r : *section) {
            put_name(b, r.owner);
            b.insert(b.end(), {uint8_t(r.type >> 8), uint8_t(r.type), uint8_t(r.rdclass >> 8),
                               uint8_t(r.rdclass), uint8_t(r.ttl >> 24), uint8_t(r.ttl >> 16),
                               uint8_t(r.ttl >> 8), uint8_t(r.ttl),
                               uint8_t(r.rdata.size() >> 8), uint8_t(r.rdata.size())});
            b.insert(b.end(), r.rdata.begin(), r.rdata.end());
        }
    }
    return b;
}

// Sends `wires` one at a time onto the zone's held task, so that they wait
// there in this order, lets the task go and reads every answer.
void held_group(int port, omu_mem_t *mctx, dns_zone_t *zone, const std::vector<bytes> &wires,
                std::vector<Answer> *answers) {
    Hold hold;
    ASSERT_NO_FATAL_FAILURE(hold.start(mctx, zone, wires.size()));
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (size_t k = 0; k < wires.size(); k++) {
        peers.push_back(std::make_unique<UdpPeer>());
        peers.back()->send(wires[k], port);
        std::unique_lock<std::mutex> lk(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(lk, std::chrono::seconds(60),
                                     [&] { return hold.seen > k || hold.released; }));
        ASSERT_EQ(hold.seen, k + 1) << k;
    }
    {
        std::unique_lock<std::mutex> lk(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(lk, std::chrono::seconds(90), [&] { return hold.released; }));
        ASSERT_TRUE(hold.gathered);
    }
    omu_task_detach(&hold.task);
    for (size_t k = 0; k < wires.size(); k++) {
        bytes b = peers[k]->recv();
        ASSERT_FALSE(b.empty()) << k;
        answers->push_back(read_answer(mctx, b));
    }
}

// Updates queued together in a known order, each with prerequisites on
// the ones before it: a prerequisite sees the earlier updates of its group
// that stand, never one taken off again, and each update is counted, given
// its own serial increment and its own journal transaction, as one at a
// time would. The refused update changed the group's version before its
// check failed.
TEST_F(UpdateGroupTest, PrerequisitesSeeTheEarlierUpdatesThatStand) {
    constexpr uint16_t A = 1, NS = 2, ANYTYPE = 255, IN = 1, NONE = 254, ANYCLASS = 255;
    const bytes addr1 = {192, 0, 2, 1};
    bytes lame;
    put_name(lame, "lame");
    struct Member {
        const char *what;
        bytes wire;
        unsigned int rcode;
    };
    const std::vector<Member> members = {
        {"adds p0", update_msg(0x300, {}, {{"p0", A, IN, 60, addr1}}), 0},
        {"needs p0 in use", update_msg(0x301, {{"p0", ANYTYPE, ANYCLASS, 0, {}}},
                                       {{"p1", A, IN, 60, addr1}}),
         0},
        {"needs p0 unused", update_msg(0x302, {{"p0", ANYTYPE, NONE, 0, {}}},
                                       {{"p2", A, IN, 60, addr1}}),
         6},  // YXDOMAIN
        {"refused after its changes",
         update_msg(0x303, {}, {{"side", A, IN, 60, addr1}, {"@", NS, IN, 300, lame}}), 5},
        {"needs the refused update's name", update_msg(0x304, {{"side", ANYTYPE, ANYCLASS, 0, {}}},
                                                       {{"p4", A, IN, 60, addr1}}),
         3},  // NXDOMAIN
        {"needs p1's address set", update_msg(0x305, {{"p1", A, ANYCLASS, 0, {}}},
                                              {{"p5", A, IN, 60, addr1}}),
         0},
    };
    omu_uint32_t serial0 = 0;
    ASSERT_EQ(dns_zone_getserial2(zone, &serial0), OMU_R_SUCCESS);
    const omu_uint64_t syncs0 = dns_journal_synccount();

    std::vector<bytes> wires;
    for (const Member &m : members) wires.push_back(m.wire);
    std::vector<Answer> answers;
    ASSERT_NO_FATAL_FAILURE(held_group(port, mctx, zone, wires, &answers));
    for (size_t k = 0; k < members.size(); k++) {
        EXPECT_EQ(answers[k].id, 0x300 + k);
        EXPECT_EQ(answers[k].rcode, members[k].rcode) << members[k].what;
    }
    EXPECT_TRUE(poll_peer::eventually(
        [&] {
            return counter(dns_nsstatscounter_updatedone) + counter(dns_nsstatscounter_updatefail) +
                       counter(dns_nsstatscounter_updaterej) ==
                   members.size();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(counter(dns_nsstatscounter_updatedone), 3u);
    EXPECT_EQ(counter(dns_nsstatscounter_updatefail), 2u);
    EXPECT_EQ(counter(dns_nsstatscounter_updaterej), 1u);
    EXPECT_EQ(counter(dns_nsstatscounter_updatebadprereq), 2u);
    // One group, one sync; a serial and a transaction per applied update.
    EXPECT_EQ(dns_journal_synccount() - syncs0, 2u);
    omu_uint32_t serial = 0;
    ASSERT_EQ(dns_zone_getserial2(zone, &serial), OMU_R_SUCCESS);
    EXPECT_EQ(serial, serial0 + 3);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, dns_zone_getjournal(zone), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), serial0);
    EXPECT_EQ(dns_journal_last_serial(j), serial);
    std::vector<omu_uint32_t> ends;
    for (omu_uint32_t from = serial0; from != serial; from++) {
        ASSERT_EQ(dns_journal_iter_init(j, from, from + 1), OMU_R_SUCCESS) << from;
        ends.push_back(from + 1);
    }
    EXPECT_EQ(ends.size(), 3u);
    dns_journal_destroy(&j);

    // What stands: p0, p1, p5; nothing of the failed updates.
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    for (const char *owner : {"p0", "p1", "p2", "side", "p4", "p5"}) {
        bytes wire;
        put_name(wire, owner);
        dns_name_t n;
        dns_name_init(&n, nullptr);
        omu_region_t r = {wire.data(), unsigned(wire.size())};
        dns_name_fromregion(&n, &r);
        dns_fixedname_t ff;
        omu_result_t found = dns_db_find(db, &n, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                         dns_fixedname_initname(&ff), nullptr, nullptr);
        bool stands = std::string(owner) == "p0" || std::string(owner) == "p1" ||
                      std::string(owner) == "p5";
        EXPECT_EQ(found == OMU_R_SUCCESS, stands) << owner << " " << omu_result_totext(found);
    }
    dns_db_detach(&db);
}

// Updates waiting for a zone that is frozen before they run are refused
// one by one and change nothing: no serial, no journal byte, no sync; after
// the thaw an update goes in.
TEST_F(UpdateGroupTest, UpdatesQueuedForAFrozenZoneChangeNothing) {
    UdpPeer first;  // so that the journal has bytes to keep
    first.send(update_wire(0x3ff, "before", 8), port);
    ASSERT_EQ(read_answer(mctx, first.recv()).rcode, 0u);
    omu_uint32_t serial0 = 0;
    ASSERT_EQ(dns_zone_getserial2(zone, &serial0), OMU_R_SUCCESS);
    std::ifstream in(dns_zone_getjournal(zone), std::ios::binary);
    const bytes before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    ASSERT_FALSE(before.empty());
    const omu_uint64_t syncs0 = dns_journal_synccount();
    dns_zone_setupdatedisabled(zone, true);
    std::vector<bytes> wires;
    for (uint8_t k = 0; k < 3; k++)
        wires.push_back(update_wire(uint16_t(0x400 + k), "f" + std::to_string(k), k + 1));
    std::vector<Answer> answers;
    ASSERT_NO_FATAL_FAILURE(held_group(port, mctx, zone, wires, &answers));
    for (const Answer &a : answers) EXPECT_EQ(a.rcode, 5u);  // REFUSED
    EXPECT_TRUE(poll_peer::eventually(
        [&] { return counter(dns_nsstatscounter_updaterej) == wires.size(); },
        std::chrono::seconds(30)));
    EXPECT_EQ(dns_journal_synccount(), syncs0);
    omu_uint32_t serial = 0;
    ASSERT_EQ(dns_zone_getserial2(zone, &serial), OMU_R_SUCCESS);
    EXPECT_EQ(serial, serial0);
    std::ifstream again(dns_zone_getjournal(zone), std::ios::binary);
    EXPECT_EQ(bytes((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              before);

    dns_zone_setupdatedisabled(zone, false);
    UdpPeer thawed;
    thawed.send(update_wire(0x410, "thawed", 9), port);
    EXPECT_EQ(read_answer(mctx, thawed.recv()).rcode, 0u);
    ASSERT_EQ(dns_zone_getserial2(zone, &serial), OMU_R_SUCCESS);
    EXPECT_EQ(serial, serial0 + 1);
}

}  // namespace
