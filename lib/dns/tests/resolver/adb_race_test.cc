// Finds under contention: several threads create, cancel and destroy finds
// for a few shared names while fetches complete with addresses or fail,
// data expires under a moving clock, the database is flushed and dumped,
// and round-trip times, flags and lame marks are reported on the servers
// found; every find that keeps its event option gets exactly one event.
#include <map>
#include <random>
#include <thread>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

class AdbRaceTest : public AdbTest {};

// A worker's own receiving task. A find may be canceled only until its
// event has been freed, and the receiver frees it on another thread: the
// gate holds the receiver back while the worker creates and may cancel,
// so that a completion's event can still be on its way meanwhile.
struct Worker {
    omu_task_t *task = nullptr;
    std::mutex gate;
    std::mutex lock;
    std::map<dns_adbfind_t *, int> got;  // events per find
    size_t total = 0;
    static void action(omu_task_t *, omu_event_t *ev) {
        auto *w = static_cast<Worker *>(ev->ev_arg);
        auto *find = static_cast<dns_adbfind_t *>(ev->ev_sender);
        std::lock_guard<std::mutex> gg(w->gate);
        omu_event_free(&ev);
        std::lock_guard<std::mutex> g(w->lock);
        w->got[find]++;
        w->total++;
    }
    int events(dns_adbfind_t *f) {
        std::lock_guard<std::mutex> g(lock);
        auto it = got.find(f);
        return it == got.end() ? 0 : it->second;
    }
    void forget(dns_adbfind_t *f) {
        std::lock_guard<std::mutex> g(lock);
        got.erase(f);
    }
};

TEST_F(AdbRaceTest, EveryFindGetsExactlyOneEvent) {
    const int threads = 4, iterations = 2000, nnames = 12;
    std::vector<std::string> names;
    for (int i = 0; i < nnames; i++) names.push_back("ns" + std::to_string(i) + ".race.test.");
    Records a(mctx, "A", 10, {"192.0.2.1", "192.0.2.2"});
    Records aaaa(mctx, "AAAA", 15, {"2001:db8::1"});

    std::atomic<bool> stop{false};
    std::atomic<size_t> wanted{0};  // finds that promised an event
    std::atomic<int> bad{0};

    // The resolver side: completes whatever was started, alternating
    // answers and failures.
    std::thread completer([&] {
        unsigned int n = 0;
        size_t from = 0;  // every fetch before this one is completed
        while (!stop.load()) {
            std::lock_guard<std::mutex> g(resolver.lock);
            for (; from < resolver.fetches.size(); from++) {
                auto &f = resolver.fetches[from];
                Records *r = f->type == dns_rdatatype_a ? &a : &aaaa;
                if (n++ % 3 == 2)
                    complete(mctx, f.get(), OMU_R_TIMEDOUT);
                else
                    complete(mctx, f.get(), OMU_R_SUCCESS, r);
            }
        }
    });
    // Time passes; the database is flushed and listed meanwhile.
    std::thread upkeep([&] {
        FILE *null = fopen("/dev/null", "w");
        unsigned int n = 0;
        while (!stop.load()) {
            clock_now += 7;
#if !defined(TARN_TSAN)
            // The listing holds all 2018 bucket locks at once, more than
            // ThreadSanitizer's lock-order tracking can follow.
            if (n % 4 == 0) dns_adb_dump(adb, null);
#endif
            if (n % 4 == 1) dns_adb_flush(adb);
            if (n % 4 == 2) {
                Name nm(names[n % names.size()]);
                dns_adb_flushname(adb, nm.name);
            }
            n++;
            std::this_thread::yield();
        }
        fclose(null);
    });

    std::vector<std::unique_ptr<Worker>> ws;
    for (int t = 0; t < threads; t++) {
        ws.push_back(std::make_unique<Worker>());
        ASSERT_EQ(omu_task_create(taskmgr, 0, &ws.back()->task), OMU_R_SUCCESS);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            Worker &w = *ws[static_cast<size_t>(t)];
            std::mt19937 rng(static_cast<unsigned int>(t));
            for (int i = 0; i < iterations; i++) {
                Name name(names[rng() % names.size()]), qname("race.test.");
                unsigned int options = DNS_ADBFIND_INET | DNS_ADBFIND_INET6 | DNS_ADBFIND_WANTEVENT;
                dns_adbfind_t *f = nullptr;
                bool waits;
                {
                    std::lock_guard<std::mutex> g(w.gate);
                    omu_result_t result =
                        dns_adb_createfind(adb, w.task, Worker::action, &w, name.name, qname.name,
                                           dns_rdatatype_a, options, 0, nullptr, 53, &f);
                    if (result != OMU_R_SUCCESS && result != DNS_R_ALIAS) {
                        bad++;
                        continue;
                    }
                    waits = (f->options & DNS_ADBFIND_WANTEVENT) != 0;
                    if (waits && rng() % 2 == 0) dns_adb_cancelfind(f);
                }
                // Reports on the servers found, as the resolver makes them.
                for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(f->list); ai != nullptr;
                     ai = OMU_LIST_NEXT(ai, publink)) {
                    dns_adb_adjustsrtt(adb, ai, rng() % 100000, rng() % 11);
                    dns_adb_changeflags(adb, ai, rng(), 0x0f);
                    EXPECT_EQ(dns_adb_marklame(adb, ai, qname.name, dns_rdatatype_ns,
                                               clock_now + rng() % 30),
                              OMU_R_SUCCESS);
                }
                if (waits) {
                    wanted++;
                    if (!waitfor([&] { return w.events(f) > 0; })) bad++;
                    if (w.events(f) != 1) bad++;
                }
                w.forget(f);
                dns_adb_destroyfind(&f);
            }
        });
    }
    for (auto &w : workers) w.join();
    stop = true;
    completer.join();
    upkeep.join();
    drain(mctx, adb->task);
    size_t total = 0;
    for (auto &w : ws) {
        drain(mctx, w->task);
        total += w->total;
        omu_task_detach(&w->task);
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(wanted.load(), 0u);
    EXPECT_EQ(total, wanted.load());
}

}  // namespace
