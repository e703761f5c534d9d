// References to one exclusive dispatch taken and given back from many
// threads at once, each registering and removing queries in between, as
// every upstream question of a resolver does: while one holder remains the
// dispatch never refuses as shutting down, no reference or entry is lost,
// and the last holder's detach shuts it down and frees it. The refusals
// checked early, without the lock, still hold.
#include <thread>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

TEST(DispatchRefs, ConcurrentAttachDetachAndEntriesKeepTheCountExact) {
    Env env;
    // A peer that never answers: every query is removed unanswered, with
    // its receive still pending.
    Responder silent;
    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    dns_dispatch_t *disp = nullptr;
    ASSERT_EQ(dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &local, 4096, 5000, 4000,
                                  16411, 16433, DNS_DISPATTR_EXCLUSIVE | DNS_DISPATTR_IPV4, 0,
                                  &disp),
              OMU_R_SUCCESS);

    constexpr unsigned int kThreads = 8, kRounds = 300;
    std::atomic<unsigned int> refused{0}, registered{0};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (unsigned int i = 0; i < kRounds; i++) {
                dns_dispatch_t *mine = nullptr;
                dns_dispatch_attach(disp, &mine);
                // A second reference, given back at once, as a query's
                // own reference is next to the resolver's.
                dns_dispatch_t *extra = nullptr;
                dns_dispatch_attach(mine, &extra);
                dns_dispatch_detach(&extra);
                if (register_and_remove(mine, env, silent.addr))
                    registered++;
                else
                    refused++;
                dns_dispatch_detach(&mine);
                EXPECT_EQ(mine, nullptr);
            }
        });
    }
    for (auto &th : threads) th.join();

    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(registered.load(), kThreads * kRounds);
    LOCK(&disp->lock);
    EXPECT_EQ(disp->refcount.load(), 1u);  // the test's own
    EXPECT_EQ(disp->requests.load(), 0u);
    EXPECT_FALSE(disp->shutting_down.load());
    UNLOCK(&disp->lock);

    // The last reference: the dispatch shuts down and, once the cancelled
    // receives are back, is freed (the Env's context destroy fails on
    // anything left).
    dns_dispatch_detach(&disp);
    EXPECT_EQ(disp, nullptr);
}

// The refusals an exclusive registration checks before it opens a socket
// (read without the dispatch's lock) still refuse, and refuse without a
// socket opened for nothing.
TEST(DispatchRefs, ExclusiveRefusalsOpenNoSocket) {
    Env env;
    omu_stats_t *sockstats = nullptr;
    ASSERT_EQ(omu_stats_create(env.mctx, &sockstats, omu_sockstatscounter_max), OMU_R_SUCCESS);
    omu_socketmgr_setstats(env.sockmgr, sockstats);
    auto opened = [&] {
        memset(g_counts, 0, sizeof(g_counts));
        omu_stats_dump(sockstats, count_dumper, nullptr, OMU_STATSDUMP_ALL);
        return g_counts[omu_sockstatscounter_udp4open];
    };
    Responder silent;
    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    dns_dispatch_t *disp = nullptr;
    ASSERT_EQ(dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &local, 4096, 5000, 1,
                                  16411, 16433, DNS_DISPATTR_EXCLUSIVE | DNS_DISPATTR_IPV4, 0,
                                  &disp),
              OMU_R_SUCCESS);
    omu_sockaddr_t peer = silent.addr;
    dns_messageid_t id;
    dns_dispentry_t *r1 = nullptr, *r2 = nullptr;
    // The dispatch's creation may have opened (and closed) one of its own.
    uint64_t before = opened();
    ASSERT_EQ(dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &r1,
                                        env.sockmgr),
              OMU_R_SUCCESS);
    // At least one socket for it: more when a random port was taken by
    // another program and the bind tried again on a fresh socket.
    uint64_t after = opened();
    EXPECT_GT(after, before);
    // The one request allowed is out.
    EXPECT_EQ(dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &r2,
                                        env.sockmgr),
              OMU_R_QUOTA);
    EXPECT_EQ(r2, nullptr);
    EXPECT_EQ(opened(), after);

    dns_dispatch_cancel(disp);
    EXPECT_EQ(dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &r2,
                                        env.sockmgr),
              OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(r2, nullptr);
    EXPECT_EQ(opened(), after);
    // The waiting entry hears of the shutdown and gives its event back.
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(DEV(ev)->result, OMU_R_CANCELED);
    dns_dispatch_removeresponse(&r1, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    dns_dispatch_detach(&disp);
    omu_stats_detach(&sockstats);
}

}  // namespace
