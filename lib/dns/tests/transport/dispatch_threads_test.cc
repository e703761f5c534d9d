// Many threads registering, answering and cancelling queries at once on one
// dispatch, shared or exclusive, while a forger races every true answer:
// each query ends exactly once, no forgery (wrong id, wrong question, or
// the true bytes from another port) is ever delivered, and every forgery
// that reached a waiting entry was counted as a mismatch.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

constexpr uint8_t kForgedRcode = 5;  // every forgery says REFUSED

struct Tally;

// One query. The registering thread writes it under its lock before the
// query is sent; the handlers, on the requester's task, read it under the
// same lock (the answer's road through the kernel is not seen by the
// thread checker).
struct Query {
    Tally *run = nullptr;
    std::mutex m;
    dns_dispentry_t *resp = nullptr;
    Bytes wire;           // the query as sent
    bool cancel = false;  // the requester gives up at once
    bool done = false;
    unsigned int thread = 0;
};

struct Tally {
    std::atomic<unsigned int> completions{0}, answers{0}, cancels{0}, forged{0}, twice{0};
    // Cancel events sent, and those whose handler is done with its query.
    std::atomic<unsigned int> cancels_sent{0};
    unsigned int cancels_run = 0;
    // Outstanding queries per registering thread, bounded so that no
    // socket's receive queue can overflow and lose a true answer.
    std::mutex m;
    std::condition_variable cv;
    std::vector<unsigned int> outstanding;

    // Counted under the lock, last: a waiter that sees the count may free
    // the tally and the queries at once, so no handler may still be on
    // its way out of them.
    void finish(Query *q) {
        std::lock_guard<std::mutex> g(m);
        outstanding[q->thread]--;
        completions++;
        cv.notify_all();
    }
    // A cancel event's handler is done with its query (it may have lost
    // to the answer and ended nothing).
    void cancel_ran(Query *ended) {
        std::lock_guard<std::mutex> g(m);
        if (ended != nullptr) {
            outstanding[ended->thread]--;
            completions++;
        }
        cancels_run++;
        cv.notify_all();
    }
    // Waits (generously: a loaded machine under the sanitizers is slow)
    // until n queries have ended and every cancel event sent has run;
    // sleeps on the condition rather than spinning, so that the workers it
    // waits for get the processor.
    bool wait_completions(unsigned int n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] {
            return completions.load() == n && cancels_run == cancels_sent.load();
        });
    }
};

void on_answer(omu_task_t *, omu_event_t *ev) {
    auto *q = static_cast<Query *>(ev->ev_arg);
    auto *dev = DEV(ev);
    std::unique_lock<std::mutex> g(q->m);
    if (q->done) q->run->twice++;
    q->done = true;
    Bytes got(static_cast<uint8_t *>(dev->buffer.base),
              static_cast<uint8_t *>(dev->buffer.base) + dev->buffer.used);
    if (dev->result != OMU_R_SUCCESS || got != make_answer(q->wire))
        q->run->forged++;
    else
        q->run->answers++;
    dns_dispatch_removeresponse(&q->resp, &dev);
    g.unlock();
    q->run->finish(q);
}

void on_cancel(omu_task_t *, omu_event_t *ev) {
    auto *q = static_cast<Query *>(ev->ev_arg);
    omu_event_free(&ev);
    std::unique_lock<std::mutex> g(q->m);
    Tally *run = q->run;
    bool first = !q->done;  // else answered first
    if (first) {
        q->done = true;
        run->cancels++;
        dns_dispatch_removeresponse(&q->resp, nullptr);
    }
    g.unlock();
    run->cancel_ran(first ? q : nullptr);
}

struct Mode {
    const char *name;
    unsigned int attributes;
};

TEST(DispatchThreads, ManyThreadsAddMatchAndCancelWhileForgeriesRace) {
    const Mode modes[] = {
        {"shared", DNS_DISPATTR_PRIVATE},
        {"exclusive", DNS_DISPATTR_EXCLUSIVE},
    };
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        Env env(4);
        // The forger sends from a port of its own: the true answer's bytes
        // from there must never count.
        Responder forger;
        Responder server;
        server.handler = [&forger](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
            if (q.size() < 12 || (q[2] & 0x80) != 0) return;
            Bytes badid = make_answer(q, kForgedRcode);
            set_id(badid, static_cast<uint16_t>(msg_id(q) + 1));
            r.reply(badid, from);
            Bytes badq = make_answer(make_query(msg_id(q), "forged.threads.example."),
                                     kForgedRcode);
            r.reply(badq, from);
            Bytes offport = make_answer(q, kForgedRcode);
            forger.reply(offport, from);
            r.reply(make_answer(q), from);
        };
        server.start();

        dns_dispatch_t *disp = env.getudp(AF_INET, mode.attributes, 0);
        ASSERT_NE(disp, nullptr);
        bool exclusive = (mode.attributes & DNS_DISPATTR_EXCLUSIVE) != 0;

        const unsigned int nthreads = 4, per_thread = 300, window = 4;
        Tally run;
        run.outstanding.assign(nthreads, 0);
        std::vector<Query> queries(nthreads * per_thread);
        std::vector<omu_task_t *> tasks(nthreads, nullptr);
        for (auto &t : tasks) ASSERT_EQ(omu_task_create(env.taskmgr, 0, &t), OMU_R_SUCCESS);
        std::atomic<unsigned int> failures{0};

        auto registrar = [&](unsigned int th) {
            omu_task_t *task = tasks[th];
            for (unsigned int i = 0; i < per_thread; i++) {
                {
                    std::unique_lock<std::mutex> g(run.m);
                    if (!run.cv.wait_for(g, std::chrono::seconds(60),
                                         [&] { return run.outstanding[th] < window; })) {
                        failures++;  // answers lost: the check below fails
                        return;
                    }
                    run.outstanding[th]++;
                }
                Query *q = &queries[th * per_thread + i];
                q->run = &run;
                q->thread = th;
                q->cancel = i % 3 == 0;
                omu_sockaddr_t dest = server.addr;
                omu_socket_t *sock = nullptr;
                {
                    std::lock_guard<std::mutex> g(q->m);
                    // Registered with its question at once: an entry whose
                    // question is still to be set takes any answer with its
                    // id, and a late true answer to a cancelled query that
                    // drew the same id would be one.
                    q->wire = make_query(
                        0, "q" + std::to_string(th) + "-" + std::to_string(i) + ".threads.example.");
                    omu_region_t region;
                    region.base = q->wire.data();
                    region.length = static_cast<unsigned int>(q->wire.size());
                    dns_messageid_t id;
                    omu_result_t r = dns_dispatch_addresponse3(disp, &dest, task, on_answer, q,
                                                               &region, &id, &q->resp, env.sockmgr);
                    if (r != OMU_R_SUCCESS) {
                        failures++;
                        run.finish(q);
                        continue;
                    }
                    set_id(q->wire, id);
                    sock = exclusive ? dns_dispatch_getentrysocket(q->resp)
                                     : dns_dispatch_getsocket(disp);
                }
                send_from(sock, env.task, q->wire, &dest);
                if (q->cancel) {
                    omu_event_t *ev = omu_event_allocate(env.mctx, q, 0x7fff0003, on_cancel, q,
                                                         sizeof(omu_event_t));
                    ASSERT_NE(ev, nullptr);
                    run.cancels_sent++;
                    omu_task_send(task, &ev);
                }
            }
        };
        std::vector<std::thread> threads;
        for (unsigned int th = 0; th < nthreads; th++) threads.emplace_back(registrar, th);
        for (auto &t : threads) t.join();

        const unsigned int n = nthreads * per_thread;
        unsigned int registered = 0;
        for (auto &q : queries) registered += q.run != nullptr;
        bool all = run.wait_completions(registered, std::chrono::seconds(120));
        EXPECT_TRUE(all) << run.completions.load() << " of " << registered << " ended ("
                         << server.received.load() << " queries reached the server)";
        if (!all) {
            // Ends what is still waiting (as failed answers), so that the
            // runtime can be taken down.
            dns_dispatch_cancel(disp);
            (void)run.wait_completions(registered, std::chrono::seconds(60));
        }
        EXPECT_EQ(failures.load(), 0u);
        EXPECT_EQ(run.forged.load(), 0u);
        EXPECT_EQ(run.twice.load(), 0u);
        EXPECT_EQ(run.answers + run.cancels, n);
        // Every query not given up was answered truly; some given up raced
        // their answer and lost.
        EXPECT_GE(run.answers.load(), n - n / 3);
        EXPECT_GT(run.cancels.load(), 0u);
        // Before each true answer the same socket took the wrong id and the
        // wrong question, each while its entry waited (the off-port copy is
        // refused by the kernel for a connected exclusive socket, and found
        // no entry on the shared one).
        EXPECT_GE(env.count(DNS_DISPATCH_STATS_MISMATCH),
                  uint64_t{exclusive ? 2u : 3u} * run.answers.load());

        for (auto &t : tasks) omu_task_detach(&t);
        dns_dispatch_detach(&disp);
        server.halt();
    }
}

}  // namespace
