// Expiry, purging and the memory limit of the address database: a name's
// data at and after its time, stale names pushed out of their bucket,
// flushes, the water marks of the limit, eviction over memory, and a flood
// of invented server names that must not take the context past its limit.
#include <dns/rdatalist.h>

#include <array>
#include <deque>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

constexpr unsigned int BOTH = DNS_ADBFIND_INET | DNS_ADBFIND_INET6;

int namebucket(const std::string &text) {
    Name n(text);
    return static_cast<int>(dns_name_fullhash(n.name, false) % DNS_ADB_NBUCKETS);
}

// count names "<prefix>N.test." that share the bucket of the first.
std::vector<std::string> samebucket(const std::string &prefix, size_t count) {
    std::vector<std::string> out;
    int b = -1;
    for (int i = 0; out.size() < count; i++) {
        std::string n = prefix + std::to_string(i) + ".test.";
        if (b == -1) b = namebucket(n);
        if (namebucket(n) == b) out.push_back(n);
    }
    return out;
}

class AdbExpireTest : public AdbTest {
   protected:
    // Keeps allocating 1 KiB blocks from the database's context until its
    // over-memory state becomes `want`, or frees them again for false.
    std::vector<void *> blocks;
    size_t pushuntil(bool want) {
        while (adb->overmem.load() != want) {
            if (want) {
                blocks.push_back(omu_mem_get(adbmctx, 1024));
            } else {
                if (blocks.empty()) break;
                omu_mem_put(adbmctx, blocks.back(), 1024);
                blocks.pop_back();
            }
            if (blocks.size() > 100000) break;
        }
        return omu_mem_inuse(adbmctx);
    }
    void releaseblocks() {
        for (void *b : blocks) omu_mem_put(adbmctx, b, 1024);
        blocks.clear();
    }
    void TearDown() override {
        releaseblocks();
        AdbTest::TearDown();
    }
    size_t v4hooks(const char *name) {
        size_t n = 0;
        withname(name, [&](dns_adbname_t *a) {
            for (auto *h = OMU_LIST_HEAD(a->v4); h != nullptr; h = OMU_LIST_NEXT(h, plink)) n++;
        });
        return n;
    }
};

TEST_F(AdbExpireTest, NameDataLivesThroughItsTimeAndRunningFetchesKeepTheirFamily) {
    cacheadd("ns.test.", "A", 20, {"192.0.2.1"});
    dns_adbfind_t *f = find("ns.test.", BOTH);  // imports A; starts an AAAA fetch
    destroy(f);
    ASSERT_NE(resolver.find("ns.test.", dns_rdatatype_aaaa), nullptr);
    struct {
        omu_stdtime_t at;
        size_t hooks;
        unsigned int v4status;
    } rows[] = {{0, 1, FIND_ERR_SUCCESS}, {20, 1, FIND_ERR_SUCCESS}, {21, 0, FIND_ERR_UNEXPECTED}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.at);
        EXPECT_TRUE(withname("ns.test.", [&](dns_adbname_t *n) {
            EXPECT_FALSE(adb::check_expire_namehooks(n, t0 + row.at));
            EXPECT_EQ(n->fetch_err, row.v4status);
            EXPECT_EQ(n->fetch6_err, static_cast<unsigned int>(FIND_ERR_NOTFOUND));  // fetching
            EXPECT_NE(n->fetch_aaaa, nullptr);
        }));
        EXPECT_EQ(v4hooks("ns.test."), row.hooks);
    }
    // A name whose data has all passed goes; one with a fetch stays.
    EXPECT_TRUE(withname("ns.test.", [&](dns_adbname_t *n) {
        dns_adbname_t *x = n;
        EXPECT_FALSE(adb::check_expire_name(&x, t0 + 1000));
        EXPECT_EQ(x, n);
    }));
}

TEST_F(AdbExpireTest, AStaleTailNameIsPushedOutAt1800Seconds) {
    std::vector<std::string> names = samebucket("s", 3);
    for (const auto &n : names) cacheadd(n.c_str(), "A", 86400, {"192.0.2.1"});
    dns_adbfind_t *f = find(names[0].c_str(), DNS_ADBFIND_INET, nullptr, t0);
    destroy(f);
    f = find(names[1].c_str(), DNS_ADBFIND_INET, nullptr, t0 + 1799);
    destroy(f);
    EXPECT_TRUE(hasname(names[0].c_str()));
    f = find(names[2].c_str(), DNS_ADBFIND_INET, nullptr, t0 + 1800);
    destroy(f);
    EXPECT_FALSE(hasname(names[0].c_str()));
    EXPECT_TRUE(hasname(names[1].c_str()));
    EXPECT_TRUE(hasname(names[2].c_str()));
}

TEST_F(AdbExpireTest, SetadbsizeGivesAtLeastOneMebibyteWithMarksAtSevenAndSixEighths) {
    dns_adb_setadbsize(adb, 1000);
    const size_t limit = 1048576, high = limit - limit / 8, low = limit - limit / 4;
    size_t at = pushuntil(true);
    ASSERT_TRUE(adb->overmem.load());
    EXPECT_GT(at, high);
    EXPECT_LE(at, high + 2048);
    at = pushuntil(false);
    ASSERT_FALSE(adb->overmem.load());
    EXPECT_LT(at, low);
    EXPECT_GE(at + 2048, low);

    // Size 0 removes the limit, and reports a high state as low.
    pushuntil(true);
    ASSERT_TRUE(adb->overmem.load());
    dns_adb_setadbsize(adb, 0);
    EXPECT_FALSE(adb->overmem.load());
    blocks.push_back(omu_mem_get(adbmctx, 1024));
    EXPECT_FALSE(adb->overmem.load());
}

TEST_F(AdbExpireTest, OverMemoryNewNamesPushOutTwoRecentNamesButNoneWithAFetch) {
    std::vector<std::string> names = samebucket("m", 5);
    // names[0] keeps a fetch running; names[1..3] have addresses.
    dns_adbfind_t *f = find(names[0].c_str(), DNS_ADBFIND_INET);
    destroy(f);
    for (int i = 1; i <= 3; i++) {
        cacheadd(names[i].c_str(), "A", 86400, {"192.0.2." + std::to_string(i)});
        f = find(names[i].c_str(), DNS_ADBFIND_INET);
        destroy(f);
    }
    dns_adb_setadbsize(adb, 1048576);
    pushuntil(true);
    f = find(names[4].c_str(), DNS_ADBFIND_INET);
    destroy(f);
    releaseblocks();
    EXPECT_TRUE(hasname(names[0].c_str()));  // fetch running
    EXPECT_FALSE(hasname(names[1].c_str()));
    EXPECT_FALSE(hasname(names[2].c_str()));
    EXPECT_TRUE(hasname(names[3].c_str()));
    EXPECT_TRUE(hasname(names[4].c_str()));
}

TEST_F(AdbExpireTest, OverMemoryAnEntryHeldByAFindDiesWithItsLastReference) {
    cacheadd("held.test.", "A", 86400, {"192.0.2.1"});
    dns_adbfind_t *f = find("held.test.", DNS_ADBFIND_INET);
    dns_adbentry_t *held = OMU_LIST_HEAD(f->list)->entry;
    int bucket = held->lock_bucket;
    // Another address of the same entry bucket.
    omu_sockaddr_t sa;
    for (unsigned int i = 2;; i++) {
        struct in_addr ina;
        ina.s_addr = htonl(0xc0000200u + i);
        omu_sockaddr_fromin(&sa, &ina, 53);
        if (static_cast<int>(omu_sockaddr_hash(&sa, true) % DNS_ADB_NBUCKETS) == bucket) break;
    }
    Name n("held.test.");
    dns_adb_flushname(adb, n.name);  // the find alone holds the entry now
    dns_adb_setadbsize(adb, 1048576);
    pushuntil(true);
    dns_adbaddrinfo_t *ai = nullptr;
    ASSERT_EQ(dns_adb_findaddrinfo(adb, &sa, &ai, clock_now), OMU_R_SUCCESS);
    {
        omu_lockguard g(&adb->entrylocks[bucket]);
        EXPECT_NE(held->flags & DNS_ADBENTRY_DEAD, 0u);
        EXPECT_EQ(OMU_LIST_HEAD(adb->deadentries[bucket]), held);
        EXPECT_EQ(OMU_LIST_TAIL(adb->entries[bucket]), ai->entry);
        EXPECT_EQ(adb->entry_refcnt[bucket], 2u);
    }
    EXPECT_EQ(addresses(f), std::vector<std::string>{"192.0.2.1#53"});  // still readable
    destroy(f);
    {
        omu_lockguard g(&adb->entrylocks[bucket]);
        EXPECT_TRUE(OMU_LIST_EMPTY(adb->deadentries[bucket]));
        EXPECT_EQ(adb->entry_refcnt[bucket], 1u);
    }
    // Over memory, an unreferenced entry goes at once.
    dns_adb_freeaddrinfo(adb, &ai);
    omu_lockguard g(&adb->entrylocks[bucket]);
    EXPECT_EQ(adb->entry_refcnt[bucket], 0u);
}

TEST_F(AdbExpireTest, FlushesDropDataButKeepWhatInfosHold) {
    cacheadd("a.test.", "A", 86400, {"192.0.2.1"});
    cacheadd("b.test.", "A", 86400, {"192.0.2.2"});
    dns_adbfind_t *f = find("a.test.", DNS_ADBFIND_INET);
    dns_adbaddrinfo_t *ai = nullptr;
    ASSERT_EQ(dns_adb_findaddrinfo(adb, &OMU_LIST_HEAD(f->list)->sockaddr, &ai, clock_now),
              OMU_R_SUCCESS);
    dns_adb_adjustsrtt(adb, ai, 4000, 0);
    destroy(f);
    f = find("b.test.", DNS_ADBFIND_INET);
    destroy(f);
    f = find("c.test.", DNS_ADBFIND_INET);  // a fetch runs
    destroy(f);

    dns_adb_flush(adb);
    EXPECT_FALSE(hasname("a.test."));
    EXPECT_FALSE(hasname("b.test."));
    EXPECT_TRUE(hasname("c.test."));
    EXPECT_EQ(dump(),
              ";\n; Address database dump\n;\n; c.test [v4 not_found] [v6 unexpected]\n;\n"
              "; Unassociated entries\n;\n");
    EXPECT_EQ(ai->entry->srtt, 4000u);  // held by the info: kept
    dns_adb_freeaddrinfo(adb, &ai);

    // The next find looks the name up in the view again.
    f = find("a.test.", DNS_ADBFIND_INET);
    EXPECT_EQ(addresses(f), std::vector<std::string>{"192.0.2.1#53"});
    destroy(f);
}

TEST_F(AdbExpireTest, FlushnameRemovesTheNameHoweverItWasMade) {
    std::vector<std::string> names = samebucket("n", 2);
    for (const auto &n : names) cacheadd(n.c_str(), "A", 86400, {"192.0.2.1"});
    // Three records of one name: glue and hints, neither (a record that
    // allows both does not serve a find that allows neither), and one
    // starting at the zone; the plain glue find shares the plain record.
    const unsigned int variants[] = {DNS_ADBFIND_GLUEOK | DNS_ADBFIND_HINTOK, 0,
                                     DNS_ADBFIND_STARTATZONE, DNS_ADBFIND_GLUEOK};
    for (unsigned int v : variants) {
        dns_adbfind_t *f = find(names[0].c_str(), DNS_ADBFIND_INET | v);
        destroy(f);
    }
    dns_adbfind_t *f = find(names[1].c_str(), DNS_ADBFIND_INET);
    destroy(f);
    int b = namebucket(names[0]);
    auto count = [&] {
        omu_lockguard g(&adb->namelocks[b]);
        return adb->name_refcnt[b];
    };
    EXPECT_EQ(count(), 4u);
    Name n(names[0]);
    dns_adb_flushname(adb, n.name);
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(hasname(names[1].c_str()));
}

// The stand-in resolver of the flood: fetches are remembered in the order
// started and completed in batches; A fetches get two unique addresses.
struct Flood {
    struct Started {
        omu_task_t *task;
        omu_taskaction_t action;
        void *arg;
        dns_rdataset_t *rdataset;
        dns_rdatatype_t type;
    };
    std::deque<Started> started;
    std::deque<dns_rdatalist_t> lists;
    std::deque<dns_rdata_t> rdatas;
    std::deque<std::array<unsigned char, 4>> bytes;
    uint32_t next = 0x0a000000;

    static omu_result_t create(void *arg, const dns_name_t *, dns_rdatatype_t type,
                               const dns_name_t *, dns_rdataset_t *, unsigned int, omu_task_t *task,
                               omu_taskaction_t action, void *cbarg, dns_rdataset_t *rdataset,
                               dns_fetch_t **fetchp) {
        auto *fl = static_cast<Flood *>(arg);
        fl->started.push_back({task, action, cbarg, rdataset, type});
        *fetchp = reinterpret_cast<dns_fetch_t *>(&fl->started.back());
        return OMU_R_SUCCESS;
    }
    static void cancel(void *, dns_fetch_t *) {}
    static void destroy(void *, dns_fetch_t **fetchp) { *fetchp = nullptr; }

    void completeall(omu_mem_t *mctx) {
        for (Started &s : started) {
            omu_event_t *ev = omu_event_allocate(mctx, nullptr, DNS_EVENT_FETCHDONE, s.action,
                                                 s.arg, sizeof(dns__adbfetchevent));
            auto *dev = reinterpret_cast<dns__adbfetchevent *>(ev);
            dev->fetch = reinterpret_cast<dns_fetch_t *>(&s);
            dev->db = nullptr;
            dev->node = nullptr;
            dev->rdataset = s.rdataset;
            dev->sigrdataset = nullptr;
            dns_fixedname_init(&dev->foundname);
            if (s.type == dns_rdatatype_a) {
                lists.emplace_back();
                dns_rdatalist_t *l = &lists.back();
                dns_rdatalist_init(l);
                l->rdclass = 1;
                l->type = dns_rdatatype_a;
                l->ttl = 86400;
                for (int i = 0; i < 2; i++) {
                    uint32_t a = next++;
                    bytes.push_back(
                        {static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(a >> 16),
                         static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)});
                    rdatas.emplace_back();
                    dns_rdata_t *r = &rdatas.back();
                    dns_rdata_init(r);
                    r->data = bytes.back().data();
                    r->length = 4;
                    r->rdclass = 1;
                    r->type = dns_rdatatype_a;
                    OMU_LIST_APPEND(l->rdata, r, link);
                }
                EXPECT_EQ(dns_rdatalist_tordataset(l, s.rdataset), OMU_R_SUCCESS);
                s.rdataset->trust = dns_trust_answer;
                dev->result = OMU_R_SUCCESS;
            } else {
                dev->result = DNS_R_NCACHENXRRSET;
            }
            omu_task_send(s.task, &ev);
        }
    }
    void clear() {
        started.clear();
        lists.clear();
        rdatas.clear();
        bytes.clear();
    }
};

TEST_F(AdbExpireTest, AFloodOfServerNamesStaysUnderTheLimit) {
    Flood flood;
    dns__adbfetcher h{Flood::create, Flood::cancel, Flood::destroy, &flood};
    dns__adb_setfetcher(adb, &h);
    const size_t limit = 8u << 20;
    dns_adb_setadbsize(adb, static_cast<omu_uint32_t>(limit));
    const int total = 1000000, batch = 2000;

    // A find held all along: its addresses must survive whatever goes.
    cacheadd("kept.test.", "A", 86400, {"192.0.2.1", "192.0.2.2"});
    dns_adbfind_t *kept = find("kept.test.", DNS_ADBFIND_INET);
    ASSERT_EQ(addresses(kept).size(), 2u);

    size_t peak = 0;
    bool overmem_seen = false;
    for (int done = 0; done < total; done += batch) {
        for (int i = done; i < done + batch; i++) {
            std::string n = "ns" + std::to_string(i) + ".flood.test.";
            dns_adbfind_t *f = find(n.c_str(), BOTH);
            ASSERT_NE(f, nullptr);
            destroy(f);
        }
        flood.completeall(mctx);
        drain(mctx, adb->task);
        flood.clear();
        peak = std::max(peak, omu_mem_inuse(adbmctx));
        overmem_seen = overmem_seen || adb->overmem.load();
        // The names just imported answer with their two addresses.
        std::string recent = "ns" + std::to_string(done + batch - 1) + ".flood.test.";
        dns_adbfind_t *f = find(recent.c_str(), BOTH);
        ASSERT_EQ(addresses(f).size(), 2u) << recent;
        destroy(f);
    }
    EXPECT_TRUE(overmem_seen);
    EXPECT_LE(peak, limit);
    // Eviction took the least recently used: the last batch is all there.
    for (int i = total - batch; i < total; i++) {
        std::string n = "ns" + std::to_string(i) + ".flood.test.";
        ASSERT_TRUE(hasname(n.c_str())) << n;
    }
    EXPECT_FALSE(hasname("ns0.flood.test."));
    EXPECT_EQ(addresses(kept), (std::vector<std::string>{"192.0.2.1#53", "192.0.2.2#53"}));
    destroy(kept);
}

}  // namespace
