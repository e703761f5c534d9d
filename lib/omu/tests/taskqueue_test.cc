// The task manager's per-worker ready queues: the order of turns with one
// worker, work queued on a busy worker taken by idle ones, affinity to the
// worker that last ran a task (or to its home), idle workers asleep, work
// held back in exclusive mode, and manager exit with work queued on every
// worker.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "task_p.h"
#include "poll_peer.h"
#include "task_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace task_peer;
using V = std::vector<std::string>;
using poll_peer::eventually;

class TaskQueueTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_log = &log;
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (manager != nullptr) omu_taskmgr_destroy(&manager);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    void start(unsigned int workers) {
        ASSERT_EQ(omu_taskmgr_create(mctx, workers, 0, &manager), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_workers(manager), workers);
    }
    omu_task_t *task(unsigned int quantum = 0) {
        omu_task_t *t = nullptr;
        EXPECT_EQ(omu_task_create(manager, quantum, &t), OMU_R_SUCCESS);
        return t;
    }
    void send(omu_task_t *t, omu_taskaction_t action, void *arg) {
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, 1000, action, arg, sizeof(*ev));
        ASSERT_NE(ev, nullptr);
        omu_task_send(t, &ev);
        EXPECT_EQ(ev, nullptr);
    }
    void send(omu_task_t *t, const char *label) { send(t, log_action, const_cast<char *>(label)); }
    omu__taskmgr *impl() { return omu__taskmgr_impl(manager); }
    // Every worker asleep, none searching: nothing left to run.
    bool all_asleep() {
        return impl()->nsleeping.load() == impl()->workers && impl()->nsearching.load() == 0;
    }
    unsigned int last_worker(omu_task_t *t) {
        auto *task = omu__task_impl(t);
        LOCK(&task->lock);
        unsigned int w = task->last_worker;
        UNLOCK(&task->lock);
        return w;
    }
    unsigned int ntasks() {
        LOCK(&impl()->lock);
        unsigned int n = 0;
        for (auto *t = OMU_LIST_HEAD(impl()->tasks); t != nullptr; t = OMU_LIST_NEXT(t, link)) n++;
        UNLOCK(&impl()->lock);
        return n;
    }

    Log log;
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *manager = nullptr;
};

// Scenario of the order test: tasks whose actions send to other tasks and
// to themselves.
struct OrderScene {
    omu_task_t *d = nullptr;
    omu_task_t *e = nullptr;
    int e_runs = 0;
};
OrderScene *g_scene;

void a1_action(omu_task_t *, omu_event_t *ev) {
    g_log->add("a1");
    // D was idle: it joins the queue behind B and E, ahead of A's requeue.
    ev->ev_action = log_action;
    ev->ev_arg = const_cast<char *>("d1");
    omu_task_send(g_scene->d, &ev);
}

void e_action(omu_task_t *task, omu_event_t *ev) {
    static const char *labels[] = {"e1", "e2", "e3"};
    g_log->add(labels[g_scene->e_runs]);
    if (++g_scene->e_runs < 3)
        omu_task_send(task, &ev);  // taken in the same turn, up to the quantum
    else
        omu_event_free(&ev);
}

// With one worker the ready queue is one first-in-first-out queue: newly
// ready tasks and tasks whose quantum ran out join its tail in the order
// they do so. Worked by hand from that rule: A (quantum 2) with a1 a2 a3,
// B (quantum 1) with b1 b2, E (quantum 2) sending to itself three times,
// and a1 making D ready in the middle of A's turn.
TEST_F(TaskQueueTest, OneWorkerRunsTurnsInArrivalOrder) {
    start(1);
    OrderScene scene;
    g_scene = &scene;
    Gate gate;
    omu_task_t *blocker = task();
    send(blocker, gate_action, &gate);
    ASSERT_TRUE(gate.wait_entered(1));

    omu_task_t *a = task(2), *b = task(1), *e = task(2);
    scene.d = task(5);
    scene.e = e;
    send(a, a1_action, nullptr);
    send(a, "a2");
    send(a, "a3");
    send(b, "b1");
    send(b, "b2");
    send(e, e_action, nullptr);
    gate.release();
    EXPECT_EQ(log.wait(9), (V{"a1", "a2", "b1", "e1", "e2", "d1", "a3", "b2", "e3"}));
    for (auto *t : {&a, &b, &e, &scene.d, &blocker}) omu_task_detach(t);
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// Tasks whose home is a worker that is stuck in a long action are run by
// the other workers meanwhile.
TEST_F(TaskQueueTest, IdleWorkersTakeWorkQueuedOnABusyOne) {
    start(4);
    Gate gate;
    omu_task_t *blocker = task();
    send(blocker, gate_action, &gate);
    ASSERT_TRUE(gate.wait_entered(1));
    unsigned int busy = last_worker(blocker);
    EXPECT_LT(busy, 4u);
    std::thread::id busy_thread = *gate.threads.begin();

    constexpr int n = 40;
    std::vector<omu_task_t *> ts;
    static char labels[n][8];
    for (int i = 0; i < n; i++) {
        snprintf(labels[i], sizeof(labels[i]), "t%d", i);
        ts.push_back(task());
        omu_task_setaffinity(ts.back(), busy + 4);  // modulo the worker count
        send(ts.back(), labels[i]);
    }
    // All done while the home worker is still held (and the gate opened
    // whatever the outcome, so that the manager can end).
    EXPECT_EQ(log.wait(n).size(), static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> g(log.m);
        for (auto id : log.threads) EXPECT_NE(id, busy_thread);
    }
    for (auto *t : ts) EXPECT_NE(last_worker(t), busy);
    gate.release();
    for (auto *t : ts) omu_task_detach(&t);
    omu_task_detach(&blocker);
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// Even when every other worker is busy with work of its own, a task queued
// behind a worker stuck in one long action gets its turn elsewhere.
struct Busy {
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
};
Busy *g_busy;

void busy_action(omu_task_t *task, omu_event_t *ev) {
    if (!g_busy->stop) {
        omu_task_send(task, &ev);
        return;
    }
    omu_event_free(&ev);
    g_busy->spinning--;
}

void stop_action(omu_task_t *, omu_event_t *ev) {
    g_busy->stop = true;
    g_log->add("ran");
    omu_event_free(&ev);
}

TEST_F(TaskQueueTest, WorkBehindAStuckWorkerRunsWhileOthersAreBusy) {
    start(4);
    Busy busy;
    g_busy = &busy;
    Gate gate;
    omu_task_t *blocker = task();
    send(blocker, gate_action, &gate);
    ASSERT_TRUE(gate.wait_entered(1));
    unsigned int stuck = last_worker(blocker);

    std::vector<omu_task_t *> spinners;
    for (unsigned int i = 0; i < 12; i++) {
        unsigned int home = i % 4;
        if (home == stuck) continue;
        spinners.push_back(task());
        omu_task_setaffinity(spinners.back(), home);
        busy.spinning++;
        send(spinners.back(), busy_action, nullptr);
    }
    omu_task_t *late = task();
    omu_task_setaffinity(late, stuck);
    send(late, stop_action, nullptr);
    EXPECT_EQ(log.wait(1), (V{"ran"}));
    EXPECT_NE(last_worker(late), stuck);
    busy.stop = true;
    gate.release();
    EXPECT_TRUE(eventually([&] { return busy.spinning == 0; }));
    for (auto *t : spinners) omu_task_detach(&t);
    omu_task_detach(&late);
    omu_task_detach(&blocker);
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// Fed from outside one event at a time, a task keeps to the worker that
// ran it first; with a home it goes there instead.
TEST_F(TaskQueueTest, TasksKeepToTheirWorker) {
    start(4);
    for (unsigned int home : {OMU_TASK_ANYWORKER, 2u, 7u}) {
        omu_task_t *t = task();
        if (home != OMU_TASK_ANYWORKER) omu_task_setaffinity(t, home);
        std::set<unsigned int> seen;
        for (int round = 0; round < 20; round++) {
            // A quiet manager: the one queue fed wakes its own worker.
            ASSERT_TRUE(eventually([&] { return all_asleep(); }));
            size_t before = log.size();
            send(t, "round");
            log.wait(before + 1);
            seen.insert(last_worker(t));
        }
        EXPECT_EQ(seen.size(), 1u) << "home " << home;
        if (home != OMU_TASK_ANYWORKER) {
            EXPECT_EQ(*seen.begin(), home % 4);
        }
        omu_task_detach(&t);
    }
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// The scheduling state of one of this process's threads, as the kernel
// shows it ('S' asleep, 'R' running or runnable).
char thread_state(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Every thread of this process but the calling one.
std::vector<long> other_threads() {
    std::vector<long> tids;
    const long self = long(syscall(SYS_gettid));
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        long tid = std::stol(entry.path().filename().string());
        if (tid != self) tids.push_back(tid);
    }
    return tids;
}

// Without work every worker sleeps in the kernel (none spins on its sleep
// word), and each one still wakes for work sent to it, twice over: the
// second round wakes workers that have slept and been woken once already.
TEST_F(TaskQueueTest, IdleWorkersSleepAndWakeForWork) {
    start(4);
    std::vector<omu_task_t *> ts;
    for (unsigned int round = 0; round < 2; round++) {
        EXPECT_TRUE(eventually([&] { return all_asleep(); }));
        for (unsigned int i = 0; i < 4; i++) EXPECT_TRUE(impl()->queues[i].sleeping.load());
        for (unsigned int i = 0; i < 4; i++) {
            ts.push_back(task());
            omu_task_setaffinity(ts.back(), i);
            send(ts.back(), "woken");
        }
        EXPECT_EQ(log.wait(4 * (round + 1)).size(), 4u * (round + 1));
    }
    for (auto *t : ts) omu_task_detach(&t);
    EXPECT_TRUE(eventually([&] { return all_asleep(); }));
    // The workers are all the threads here but this one (and what the
    // sanitizer may run, which sleeps too).
    std::vector<long> tids = other_threads();
    EXPECT_GE(tids.size(), 4u);
    auto all_in_kernel_sleep = [&] {
        for (long tid : tids)
            if (thread_state(tid) != 'S') return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_in_kernel_sleep));
    // A worker that spun would be seen running in nearly every sample; a
    // thread that only wakes now and then (a sanitizer's own, say) is seen
    // asleep in most of them.
    std::map<long, int> awake;
    for (int sample = 0; sample < 50; sample++) {
        for (long tid : tids)
            if (thread_state(tid) != 'S') awake[tid]++;
    }
    for (long tid : tids) EXPECT_LT(awake[tid], 25) << "thread " << tid;
}

// A ball passed between tasks that live on different workers: each pass
// makes an idle task ready on a worker that is just going to sleep, the
// race between a queuer and a sleeper. A lost wake-up stalls the chain.
struct Relay {
    std::vector<omu_task_t *> tasks;
    std::atomic<int> hops{0};
    int limit = 0;
};
Relay *g_relay;

void relay_action(omu_task_t *, omu_event_t *ev) {
    int hop = ++g_relay->hops;
    if (hop >= g_relay->limit) {
        omu_event_free(&ev);
        g_log->add("relay done");
        return;
    }
    omu_task_send(g_relay->tasks[static_cast<size_t>(hop) % g_relay->tasks.size()], &ev);
}

TEST_F(TaskQueueTest, PassesBetweenWorkersAreNeverLost) {
    start(4);
    Relay relay;
    g_relay = &relay;
    relay.limit = 20000;
    for (unsigned int i = 0; i < 6; i++) {
        relay.tasks.push_back(task());
        omu_task_setaffinity(relay.tasks.back(), i);
    }
    // Two balls, so that passes also meet running tasks.
    send(relay.tasks[0], relay_action, nullptr);
    send(relay.tasks[3], relay_action, nullptr);
    EXPECT_EQ(log.wait(2), (V{"relay done", "relay done"}));
    for (auto *t : relay.tasks) omu_task_detach(&t);
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// Exclusive mode: work made ready while it is held, on any worker, waits
// until it ends, and then runs.
struct Held {
    std::vector<omu_task_t *> targets;
    std::atomic<bool> held{false};
    std::atomic<int> ran_while_held{0};
    std::atomic<int> ran{0};
};
Held *g_held;

void count_action(omu_task_t *, omu_event_t *ev) {
    if (g_held->held) g_held->ran_while_held++;
    if (++g_held->ran == static_cast<int>(g_held->targets.size())) g_log->add("all ran");
    omu_event_free(&ev);
}

void holder_action(omu_task_t *task, omu_event_t *ev) {
    EXPECT_EQ(omu_task_beginexclusive(task), OMU_R_SUCCESS);
    g_held->held = true;
    for (auto *t : g_held->targets) {
        omu_event_t *e = omu_event_allocate(static_cast<omu_mem_t *>(ev->ev_arg), nullptr, 1000,
                                            count_action, nullptr, sizeof(*e));
        omu_task_send(t, &e);
    }
    // Every target is made ready while exclusive mode is held; only then
    // does it end, so a worker that wrongly started one of them would have
    // counted it as run while held.
    EXPECT_TRUE(eventually([] {
        for (auto *t : g_held->targets) {
            auto *task = reinterpret_cast<omu__task *>(t);
            LOCK(&task->lock);
            task_state_t state = task->state;
            UNLOCK(&task->lock);
            if (state != task_state_ready) return false;
        }
        return true;
    }));
    g_held->held = false;
    omu_task_endexclusive(task);
    omu_event_free(&ev);
}

TEST_F(TaskQueueTest, ExclusiveModeHoldsBackWorkQueuedMeanwhile) {
    start(4);
    Held held;
    g_held = &held;
    for (unsigned int i = 0; i < 16; i++) {
        held.targets.push_back(task());
        omu_task_setaffinity(held.targets.back(), i);
    }
    omu_task_t *holder = task();
    send(holder, holder_action, mctx);
    EXPECT_EQ(log.wait(1), (V{"all ran"}));
    EXPECT_EQ(held.ran_while_held.load(), 0);
    for (auto *t : held.targets) omu_task_detach(&t);
    omu_task_detach(&holder);
    EXPECT_TRUE(eventually([&] { return ntasks() == 0; }));
}

// Manager exit with events queued on tasks of every worker's queue: each
// task runs all its events in order, then its shutdown event, and the
// manager ends.
struct PerTask {
    std::mutex m;
    std::map<int, std::vector<int>> runs;  // task number -> event numbers, -1 for shutdown
};
PerTask *g_per;

void numbered_action(omu_task_t *, omu_event_t *ev) {
    auto tag = reinterpret_cast<uintptr_t>(ev->ev_arg);
    {
        std::lock_guard<std::mutex> g(g_per->m);
        int n = static_cast<int>(tag >> 16);
        int e = static_cast<int>(tag & 0xffff);
        g_per->runs[n].push_back(e == 0xffff ? -1 : e);
    }
    omu_event_free(&ev);
}

TEST_F(TaskQueueTest, ExitRunsWorkQueuedOnEveryWorker) {
    constexpr unsigned int workers = 4, ntask = 16, nev = 30;
    start(workers);
    PerTask per;
    g_per = &per;
    Gate gate;
    std::vector<omu_task_t *> blockers;
    for (unsigned int i = 0; i < workers; i++) {
        blockers.push_back(task());
        send(blockers.back(), gate_action, &gate);
    }
    // Every worker is held: what follows stays queued.
    ASSERT_TRUE(gate.wait_entered(workers));
    std::vector<omu_task_t *> ts;
    for (uintptr_t n = 0; n < ntask; n++) {
        ts.push_back(task(3));
        omu_task_setaffinity(ts.back(), static_cast<unsigned int>(n));
        EXPECT_EQ(omu_task_onshutdown(ts.back(), numbered_action,
                                      reinterpret_cast<void *>(n << 16 | 0xffff)),
                  OMU_R_SUCCESS);
        for (uintptr_t e = 0; e < nev; e++)
            send(ts.back(), numbered_action, reinterpret_cast<void *>(n << 16 | e));
    }
    for (unsigned int i = 0; i < workers; i++)
        EXPECT_GT(impl()->queues[i].nready.load(), 0u) << "worker " << i;
    for (auto *t : ts) omu_task_detach(&t);
    for (auto *b : blockers) omu_task_detach(&b);

    omu__taskmgr *m = impl();
    std::thread destroyer([this] { omu_taskmgr_destroy(&manager); });
    ASSERT_TRUE(eventually([&] {
        LOCK(&m->lock);
        bool exiting = m->exiting;
        UNLOCK(&m->lock);
        return exiting;
    }));
    gate.release();
    destroyer.join();
    EXPECT_EQ(manager, nullptr);

    std::vector<int> expected;
    for (int e = 0; e < static_cast<int>(nev); e++) expected.push_back(e);
    expected.push_back(-1);
    ASSERT_EQ(per.runs.size(), ntask);
    for (auto &[n, runs] : per.runs) EXPECT_EQ(runs, expected) << "task " << n;
}

// The light lock of tasks and sockets: threads that find it held wait
// (spinning, then asleep) and each gets it in turn; a holder's release
// wakes a sleeper.
TEST(TaskLockTest, ExcludesAndWakesWhoWaits) {
    // Leaked on purpose: a waiter left asleep by a broken release must not
    // outlive what it waits on.
    auto *lock = new omu__lightlock;
    ASSERT_EQ(omu_mutex_init(lock), OMU_R_SUCCESS);

    // Exclusion under contention: a plain counter, bumped under the lock.
    constexpr int kThreads = 8, kRounds = 50000;
    long counter = 0;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; i++) {
                    LOCK(lock);
                    counter++;
                    UNLOCK(lock);
                }
            });
        for (auto &t : threads) t.join();
    }
    EXPECT_EQ(counter, long(kThreads) * kRounds);

    // A waiter that went to sleep: it marks the lock waited for, gets it
    // only once the holder lets go, and is woken by that release.
    LOCK(lock);
    EXPECT_EQ(omu_mutex_trylock(lock), OMU_R_LOCKBUSY);
    EXPECT_NE(omu_mutex_destroy(lock), OMU_R_SUCCESS);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        LOCK(lock);
        got = true;
        UNLOCK(lock);
    });
    ASSERT_TRUE(eventually([&] { return lock->state.load() == 2; }));
    EXPECT_FALSE(got.load());
    UNLOCK(lock);
    bool woken = eventually([&] { return got.load(); });
    if (!woken) {
        waiter.detach();
        FAIL() << "the waiter was not woken";
    }
    waiter.join();
    EXPECT_EQ(omu_mutex_trylock(lock), OMU_R_SUCCESS);
    UNLOCK(lock);
    EXPECT_EQ(omu_mutex_destroy(lock), OMU_R_SUCCESS);
    delete lock;
}

// Taking a queue's head the short way leaves the list and the element as
// the general unlink does: lists of one, two and three elements emptied
// from the head, the remaining links and the taken element's compared at
// every step, and an empty list giving nothing.
TEST(TaskListTest, TakingTheHeadLeavesWhatTheGeneralUnlinkLeaves) {
    struct item {
        int id;
        OMU_LINK(item) link;
    };
    using list_t = OMU_LIST(item);
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        std::vector<item> fast(n), general(n);
        list_t fl = OMU_LIST_INITIALIZER, gl = OMU_LIST_INITIALIZER;
        for (int i = 0; i < n; i++) {
            fast[i].id = general[i].id = i;
            OMU_LIST_ENQUEUE(fl, &fast[i], link);
            OMU_LIST_ENQUEUE(gl, &general[i], link);
        }
        // Where a link points, as an index into its own list's items (-1
        // for null, -2 for unlinked), so that the two lists compare.
        auto index_in = [](const std::vector<item> &items, const item *p) -> intptr_t {
            if (p == nullptr) return -1;
            if (p == OMU_LINK_UNLINKED(item)) return -2;
            return p - items.data();
        };
        auto at = [&](const item *p) { return index_in(fast, p); };
        auto gat = [&](const item *p) { return index_in(general, p); };
        for (int step = 0; step < n; step++) {
            item *f = omu_list_takehead(fl, &item::link);
            item *g = OMU_LIST_HEAD(gl);
            OMU_LIST_DEQUEUE(gl, g, link);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->id, g->id);
            EXPECT_EQ(at(fl.head), gat(gl.head));
            EXPECT_EQ(at(fl.tail), gat(gl.tail));
            for (int i = 0; i < n; i++) {
                SCOPED_TRACE(testing::Message() << "step " << step << ", item " << i);
                EXPECT_EQ(at(fast[i].link.prev), gat(general[i].link.prev));
                EXPECT_EQ(at(fast[i].link.next), gat(general[i].link.next));
            }
        }
        EXPECT_TRUE(OMU_LIST_EMPTY(fl));
        EXPECT_EQ(fl.tail, nullptr);
        EXPECT_EQ(omu_list_takehead(fl, &item::link), nullptr);
    }
}

}  // namespace
