// A shared UDP dispatch asked for by many threads while its last holder
// lets it go: the manager's lookup takes a reference under the dispatch's
// lock while the holders' detaches drop theirs without it unless they are
// the last. A dispatch handed out must never be one whose count already
// reached 0 (it would refuse every query as shutting down, and be freed
// under its new holder); every one is freed once its last holder goes.
#include <thread>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

TEST(DispatchGetRace, SharedDispatchFoundWhileItsLastHolderLetsGo) {
    Env env;
    Responder silent;
    constexpr unsigned int kThreads = 6, kRounds = 150;
    std::atomic<unsigned int> refused{0}, registered{0};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (unsigned int i = 0; i < kRounds; i++) {
                dns_dispatch_t *disp = env.getudp(AF_INET);
                if (disp == nullptr) continue;
                // A reference more and one less, as a query takes its own
                // beside the resolver's.
                dns_dispatch_t *extra = nullptr;
                dns_dispatch_attach(disp, &extra);
                if (register_and_remove(extra, env, silent.addr))
                    registered++;
                else
                    refused++;
                dns_dispatch_detach(&extra);
                dns_dispatch_detach(&disp);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(registered.load(), kThreads * kRounds);
    // The Env's teardown fails on a dispatch or memory left behind.
}

}  // namespace
