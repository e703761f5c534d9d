// The address database's lifecycle: the bucket references of a new
// database, shutdown, the shutdown notices, destruction in every order of
// shutdown, last detach and last find, and a killed name that waits for
// its fetch.
#include <algorithm>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

class AdbLifeTest : public AdbTest {
   protected:
    bool destroyed() { return omu_mem_references(adbmctx) == 1; }
    unsigned int irefs() {
        omu_lockguard g(&adb->reflock);
        return adb->irefcnt;
    }
    unsigned int erefs() {
        omu_lockguard g(&adb->reflock);
        return adb->erefcnt;
    }
};

// An event for dns_adb_whenshutdown that records its arrival and sender.
struct Notice {
    std::atomic<int> arrived{0};
    std::atomic<void *> sender{nullptr};
    omu_event_t *make(omu_mem_t *mctx) {
        return omu_event_allocate(
            mctx, nullptr, 1,
            [](omu_task_t *, omu_event_t *ev) {
                auto *n = static_cast<Notice *>(ev->ev_arg);
                n->sender = ev->ev_sender;
                omu_event_free(&ev);
                n->arrived++;
            },
            this, sizeof(omu_event_t));
    }
};

TEST_F(AdbLifeTest, NewDatabaseHoldsOneReferencePerBucketAndShutdownReleasesThem) {
    EXPECT_EQ(irefs(), 2018u);
    EXPECT_EQ(erefs(), 1u);
    dns_adb_shutdown(adb);
    EXPECT_EQ(irefs(), 0u);
    dns_adb_shutdown(adb);  // a second call does nothing
    EXPECT_EQ(irefs(), 0u);
    EXPECT_FALSE(destroyed());

    // Drained already: the notice comes at once, from the database.
    Notice notice;
    omu_event_t *ev = notice.make(mctx);
    dns_adb_whenshutdown(adb, task, &ev);
    EXPECT_EQ(ev, nullptr);
    ASSERT_TRUE(waitfor([&] { return notice.arrived == 1; }));
    EXPECT_EQ(notice.sender.load(), adb);

    omu_result_t result;
    EXPECT_EQ(find("ns.example.", DNS_ADBFIND_INET, &result), nullptr);
    EXPECT_EQ(result, OMU_R_SHUTTINGDOWN);

    dns_adb_detach(&adb);
    EXPECT_TRUE(waitfor([&] { return destroyed(); }));
}

TEST_F(AdbLifeTest, ShutdownNoticeWaitsForTheLastFindWhileReferencesRemain) {
    cacheadd("ns.example.", "A", 3600, {"192.0.2.1"});
    dns_adbfind_t *f = find("ns.example.", DNS_ADBFIND_INET);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(addresses(f), std::vector<std::string>{"192.0.2.1#53"});

    Notice notice;
    omu_event_t *ev = notice.make(mctx);
    dns_adb_whenshutdown(adb, task, &ev);
    dns_adb_shutdown(adb);
    EXPECT_EQ(irefs(), 2u);  // the find, and the bucket of the address it holds
    drain(mctx, task);
    EXPECT_EQ(notice.arrived, 0);

    destroy(f);
    ASSERT_TRUE(waitfor([&] { return notice.arrived == 1; }));
    EXPECT_EQ(notice.sender.load(), adb);
    EXPECT_EQ(erefs(), 1u);
    EXPECT_FALSE(destroyed());
}

// Shutdown (S), the last external detach (D) and the destruction of the
// last find (F) in every order in which the owner may call them, with a
// second external reference (A: attached before, dropped first): the
// database goes exactly once, after the last of them.
TEST_F(AdbLifeTest, DestroyedOnceAfterTheLastOfShutdownDetachAndFind) {
    const char *orders[] = {"SDF", "SFD", "FSD", "ASDF", "SAFD"};
    for (const char *order : orders) {
        SCOPED_TRACE(order);
        if (adb == nullptr) newadb();
        cacheadd("ns.example.", "A", 3600, {"192.0.2.1"});
        dns_adbfind_t *f = find("ns.example.", DNS_ADBFIND_INET);
        ASSERT_NE(f, nullptr);
        dns_adb_t *second = nullptr;
        std::string ops = order;
        for (size_t i = 0; i < ops.size(); i++) {
            ASSERT_FALSE(destroyed());
            switch (ops[i]) {
                case 'A':
                    dns_adb_attach(adb, &second);
                    break;
                case 'S':
                    dns_adb_shutdown(adb);
                    break;
                case 'D': {
                    if (second != nullptr) dns_adb_detach(&second);
                    dns_adb_t *last = adb;
                    adb = nullptr;
                    dns_adb_detach(&last);
                    break;
                }
                case 'F':
                    destroy(f);
                    break;
            }
            if (i + 1 < ops.size() && adb != nullptr) {
                drain(mctx, adb->task);
                EXPECT_FALSE(destroyed());
            }
        }
        EXPECT_TRUE(waitfor([&] { return destroyed(); }));
        adb = nullptr;
    }
}

TEST_F(AdbLifeTest, KilledNameWithRunningFetchesWaitsDeadUntilTheyComplete) {
    dns_adbfind_t *f = find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6 |
                                               DNS_ADBFIND_WANTEVENT);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(resolver.count(), 2u);
    Name n("ns.example.");
    int b = static_cast<int>(dns_name_fullhash(n.name, false) % DNS_ADB_NBUCKETS);

    dns_adb_shutdown(adb);
    ASSERT_TRUE(waitfor([&] { return !events.types_for(f).empty(); }));
    EXPECT_EQ(events.types_for(f), std::vector<omu_eventtype_t>{DNS_EVENT_ADBSHUTDOWN});
    EXPECT_EQ(f->result_v4, OMU_R_NOTFOUND);  // the name's status: fetch under way
    Fetch *fa = resolver.find("ns.example.", dns_rdatatype_a);
    Fetch *faaaa = resolver.find("ns.example.", dns_rdatatype_aaaa);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(faaaa, nullptr);
    EXPECT_TRUE(fa->canceled);
    EXPECT_TRUE(faaaa->canceled);
    {
        omu_lockguard g(&adb->namelocks[b]);
        EXPECT_TRUE(OMU_LIST_EMPTY(adb->names[b]));
        EXPECT_FALSE(OMU_LIST_EMPTY(adb->deadnames[b]));
        EXPECT_EQ(adb->name_refcnt[b], 1u);
    }
    destroy(f);
    omu_task_t *adbtask = adb->task;
    dns_adb_detach(&adb);
    drain(mctx, adbtask);
    EXPECT_FALSE(destroyed());

    complete(mctx, fa, OMU_R_CANCELED);
    drain(mctx, adbtask);
    EXPECT_FALSE(destroyed());
    EXPECT_TRUE(fa->destroyed);
    complete(mctx, faaaa, OMU_R_CANCELED);
    EXPECT_TRUE(waitfor([&] { return destroyed(); }));
}

}  // namespace
