// Task manager and tasks: run order under a quantum with one worker,
// shutdown-event order, reference counting to the end of a task, purge and
// unsend, exclusive mode among many workers, and manager exit.
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/os.h>
#include <omu/task.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poll_peer.h"
#include "task_p.h"
#include "task_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace task_peer;


class TaskTest : public ::testing::Test {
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
    void start(unsigned int workers, unsigned int quantum = 0) {
        ASSERT_EQ(omu_taskmgr_create(mctx, workers, quantum, &manager), OMU_R_SUCCESS);
    }
    omu_task_t *task(unsigned int quantum = 0) {
        omu_task_t *t = nullptr;
        EXPECT_EQ(omu_task_create(manager, quantum, &t), OMU_R_SUCCESS);
        return t;
    }
    omu_event_t *event(const char *label, omu_eventtype_t type = 1000,
                       omu_taskaction_t action = log_action, void *sender = nullptr) {
        omu_event_t *ev = omu_event_allocate(mctx, sender, type, action, const_cast<char *>(label),
                                             sizeof(omu_event_t));
        EXPECT_NE(ev, nullptr);
        return ev;
    }
    void send(omu_task_t *t, const char *label) {
        omu_event_t *ev = event(label);
        omu_task_send(t, &ev);
        EXPECT_EQ(ev, nullptr);
    }
    // Occupies the only worker with a task whose action waits on `gate`.
    omu_task_t *block(Gate *gate) {
        omu_task_t *b = task();
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, 1000, gate_action, gate, sizeof(omu_event_t));
        omu_task_send(b, &ev);
        gate->wait_entered();
        return b;
    }
    // Holds each of the first `workers` workers in a turn of a task bound
    // to it, whose action waits on `gate`; empty when they did not all
    // enter in time.
    std::vector<omu_task_t *> block_each_worker(Gate *gate, unsigned int workers) {
        std::vector<omu_task_t *> blockers;
        for (unsigned int i = 0; i < workers; i++) {
            omu_task_t *b = task();
            omu_task_setaffinity(b, i);
            omu_event_t *ev =
                omu_event_allocate(mctx, nullptr, 1000, gate_action, gate, sizeof(omu_event_t));
            omu_task_send(b, &ev);
            blockers.push_back(b);
        }
        if (gate->wait_entered(workers)) return blockers;
        gate->release();
        for (auto *b : blockers) omu_task_detach(&b);
        return {};
    }
    void onshutdown(omu_task_t *t, const char *label) {
        EXPECT_EQ(omu_task_onshutdown(t, log_action, const_cast<char *>(label)), OMU_R_SUCCESS);
    }
    unsigned int ntasks() {
        auto *m = omu__taskmgr_impl(manager);
        LOCK(&m->lock);
        unsigned int n = 0;
        for (auto *t = OMU_LIST_HEAD(m->tasks); t != nullptr; t = OMU_LIST_NEXT(t, link)) n++;
        UNLOCK(&m->lock);
        return n;
    }
    // Waits (generously) until the manager has no task left.
    bool wait_no_tasks() {
        return poll_peer::eventually([&] { return ntasks() == 0; });
    }

    Log log;
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *manager = nullptr;
};

using V = std::vector<std::string>;

TEST_F(TaskTest, QuantumSharesTheOnlyWorkerInArrivalOrder) {
    start(1);
    Gate gate;
    omu_task_t *blocker = block(&gate);
    omu_task_t *t1 = task(2), *t2 = task(2);
    for (const char *l : {"a1", "a2", "a3", "a4", "a5"}) send(t1, l);
    send(t2, "b1");
    gate.release();
    EXPECT_EQ(log.wait(6), (V{"a1", "a2", "b1", "a3", "a4", "a5"}));
    omu_task_detach(&t1);
    omu_task_detach(&t2);
    omu_task_detach(&blocker);
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, DetachWithoutEventsRunsShutdownEventsLastFirstAndFrees) {
    start(2);
    omu_task_t *t = task();
    for (const char *l : {"A", "B", "C"}) onshutdown(t, l);
    omu_task_detach(&t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(log.wait(3), (V{"C", "B", "A"}));
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, ShutdownEventsRunAfterQueuedEvents) {
    start(1);
    Gate gate;
    omu_task_t *blocker = block(&gate);
    omu_task_t *t = task();
    for (const char *l : {"A", "B", "C"}) onshutdown(t, l);
    send(t, "e1");
    send(t, "e2");
    omu_task_shutdown(t);
    omu_task_shutdown(t);  // only once
    EXPECT_EQ(omu_task_onshutdown(t, log_action, nullptr), OMU_R_SHUTTINGDOWN);
    // A task that is shutting down still takes events, after its own.
    send(t, "e3");
    gate.release();
    EXPECT_EQ(log.wait(6), (V{"e1", "e2", "C", "B", "A", "e3"}));
    omu_task_detach(&t);
    omu_task_detach(&blocker);
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, DestroyWithAnotherHolderKeepsTaskRunningUntilLastDetach) {
    start(2);
    omu_task_t *t = task();
    omu_task_t *holder = nullptr;
    omu_task_attach(t, &holder);
    onshutdown(t, "down");
    omu_task_destroy(&t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(log.wait(1), (V{"down"}));
    send(holder, "still alive");
    EXPECT_EQ(log.wait(2), (V{"down", "still alive"}));
    EXPECT_EQ(ntasks(), 1u);
    omu_task_detach(&holder);
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, SendAndDetachOfTheOnlyReference) {
    start(1);
    omu_task_t *t = task();
    onshutdown(t, "down");
    omu_event_t *ev = event("last");
    omu_task_sendanddetach(&t, &ev);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(log.wait(2), (V{"last", "down"}));
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, PurgeAndUnsendSelectByRangeSenderTagAndNoPurge) {
    start(1);
    Gate gate;
    omu_task_t *blocker = block(&gate);
    omu_task_t *t = task();
    int timer, other, tag;
    struct {
        const char *label;
        omu_eventtype_t type;
        void *sender;
        void *tag;
        bool nopurge;
    } queued[] = {
        {"tick", 0x10001, &timer, nullptr, false},
        {"tick-nopurge", 0x10001, &timer, nullptr, true},
        {"idle-tagged", 0x10002, &timer, &tag, false},
        {"other-sender", 0x10001, &other, nullptr, false},
        {"socket", 0x20001, &timer, nullptr, false},
        {"life", 0x10003, &timer, nullptr, false},
    };
    omu_event_t *evs[6];
    for (size_t i = 0; i < 6; i++) {
        evs[i] = event(queued[i].label, queued[i].type, log_action, queued[i].sender);
        evs[i]->ev_tag = queued[i].tag;
        if (queued[i].nopurge) evs[i]->ev_attributes |= OMU_EVENTATTR_NOPURGE;
        omu_event_t *p = evs[i];
        omu_task_send(t, &p);
    }
    // Only the tagged one, by tag.
    EXPECT_EQ(omu_task_purgerange(t, &timer, 0x10000, 0x1ffff, &tag), 1u);
    // The no-purge event is refused one by one as well.
    EXPECT_FALSE(omu_task_purgeevent(t, evs[1]));
    EXPECT_FALSE(omu_task_purgeevent(t, evs[2]));  // already gone
    EXPECT_TRUE(omu_task_purgeevent(t, evs[5]));
    // Unsend of the timer class takes the no-purge event too, in order.
    omu_eventlist_t list = OMU_LIST_INITIALIZER;
    EXPECT_EQ(omu_task_unsendrange(t, &timer, 0x10000, 0x1ffff, nullptr, &list), 2u);
    ASSERT_EQ(OMU_LIST_HEAD(list), evs[0]);
    ASSERT_EQ(OMU_LIST_TAIL(list), evs[1]);
    for (omu_event_t *e = OMU_LIST_HEAD(list); e != nullptr;) {
        omu_event_t *next = OMU_LIST_NEXT(e, ev_link);
        OMU_LIST_UNLINK(list, e, ev_link);
        omu_event_free(&e);
        e = next;
    }
    // Any sender, one type.
    EXPECT_EQ(omu_task_purge(t, nullptr, 0x10001, nullptr), 1u);
    EXPECT_EQ(omu_task_unsend(t, nullptr, 0x10001, nullptr, &list), 0u);
    gate.release();
    EXPECT_EQ(log.wait(1), (V{"socket"}));
    omu_task_detach(&t);
    omu_task_detach(&blocker);
    EXPECT_TRUE(wait_no_tasks());
    EXPECT_EQ(log.wait(1), (V{"socket"}));
}

TEST_F(TaskTest, PurgeKeepsNoPurgeEventsQueued) {
    start(1);
    Gate gate;
    omu_task_t *blocker = block(&gate);
    omu_task_t *t = task();
    omu_event_t *keep = event("kept", 0x10001);
    keep->ev_attributes = OMU_EVENTATTR_NOPURGE;
    omu_event_t *p = keep;
    omu_task_send(t, &p);
    EXPECT_EQ(omu_task_purgerange(t, nullptr, 0, 0xffffffffu, nullptr), 0u);
    EXPECT_FALSE(omu_task_purgeevent(t, keep));
    gate.release();
    EXPECT_EQ(log.wait(1), (V{"kept"}));
    omu_task_detach(&t);
    omu_task_detach(&blocker);
}

TEST_F(TaskTest, NamesQuantaAndTurnTime) {
    start(2, 0);
    omu_task_t *t = task(0), *q = task(7);
    int tag;
    omu_task_setname(t, "abcdefghijklmnopqrst", &tag);
    EXPECT_STREQ(omu_task_getname(t), "abcdefghijklmno");
    EXPECT_EQ(omu_task_gettag(t), &tag);
    EXPECT_EQ(omu__task_impl(t)->quantum, 5u);
    EXPECT_EQ(omu__task_impl(q)->quantum, 7u);
    omu_stdtime_t now = 1;
    omu_task_getcurrenttime(t, &now);
    EXPECT_EQ(now, 0u);  // no turn yet

    static std::atomic<omu_stdtime_t> seen;
    omu_event_t *ev = omu_event_allocate(
        mctx, nullptr, 1000,
        [](omu_task_t *task, omu_event_t *e) {
            omu_stdtime_t n;
            omu_task_getcurrenttime(task, &n);
            seen = n;
            g_log->add("ran");
            omu_event_free(&e);
        },
        nullptr, sizeof(omu_event_t));
    omu_task_send(t, &ev);
    log.wait(1);
    EXPECT_LE(std::llabs(static_cast<long long>(seen.load()) - time(nullptr)), 2);
    omu_task_detach(&t);
    omu_task_detach(&q);
}

// Exclusive mode among many workers, with a spinner at home on every one:
// while it is held no other action runs or starts, and a second request
// gets "lock busy" at once.
// What a turn leaves in its worker thread's own state (held from one
// turn to the next) the idle hook lets go of once that worker runs out of
// work: each time, and before the manager has ended.
TEST_F(TaskTest, IdleHookLetsGoOfWhatATurnLeftOnItsWorker) {
    static thread_local int held;
    static std::atomic<int> released;
    released = 0;
    omu_task_setidlehook([] {
        if (held != 0) {
            held = 0;
            released++;
        }
    });
    EXPECT_FALSE(omu__task_onworker());
    start(2);
    omu_task_t *t = task();
    for (int round = 1; round <= 2; round++) {
        omu_event_t *ev = omu_event_allocate(
            mctx, nullptr, 1000,
            [](omu_task_t *, omu_event_t *e) {
                EXPECT_TRUE(omu__task_onworker());
                held = 1;
                g_log->add("ran");
                omu_event_free(&e);
            },
            nullptr, sizeof(omu_event_t));
        omu_task_send(t, &ev);
        log.wait(unsigned(round));
        EXPECT_TRUE(poll_peer::eventually([&] { return released.load() == round; }))
            << "round " << round;
    }
    omu_task_detach(&t);
    omu_taskmgr_destroy(&manager);
    EXPECT_EQ(released.load(), 2);
    omu_task_setidlehook(nullptr);
}

// The hook of a worker that stops looking for work because an exclusive
// mode is wanted runs before that mode begins: what it lets go of (the
// last reference to something the exclusive holder changes, say) never goes
// while the holder works. The hook below keeps running until it sees the
// mode begin or a bound passes; the holder counts what has been let go of
// when it starts. A worker takes any task queued, so the requester may run
// on the holder's own worker, where there is nothing to see: that attempt is
// made again, a bounded number of times.
TEST_F(TaskTest, IdleHookFinishesBeforeAnExclusiveModeBegins) {
    static thread_local int held;
    static std::atomic<bool> exclusive_on, same_worker;
    static std::atomic<int> released, released_at_start;
    omu_task_setidlehook([] {
        if (held == 0) return;
        // Bounded: with the hook run before the worker stops looking, the
        // mode cannot begin meanwhile, and the bound is what this costs.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!exclusive_on.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        held = 0;
        released++;
    });
    bool checked = false;
    size_t entries = 0;
    for (int attempt = 0; attempt < 50 && !checked; attempt++) {
        exclusive_on = false;
        same_worker = false;
        released = 0;
        released_at_start = -1;
        start(2);
        omu_task_t *holder = task(), *requester = task();
        omu__task_setaffinity(holder, 0);
        omu__task_setaffinity(requester, 1);
        omu_event_t *ev = omu_event_allocate(
            mctx, nullptr, 1000,
            [](omu_task_t *, omu_event_t *e) {
                held = 1;
                g_log->add("held");
                omu_event_free(&e);
            },
            nullptr, sizeof(omu_event_t));
        omu_task_send(holder, &ev);
        log.wait(entries + 1);
        ev = omu_event_allocate(
            mctx, nullptr, 1000,
            [](omu_task_t *t, omu_event_t *e) {
                same_worker = held != 0;
                EXPECT_EQ(omu_task_beginexclusive(t), OMU_R_SUCCESS);
                released_at_start = released.load();
                exclusive_on = true;
                omu_task_endexclusive(t);
                g_log->add("exclusive");
                omu_event_free(&e);
            },
            nullptr, sizeof(omu_event_t));
        omu_task_send(requester, &ev);
        log.wait(entries + 2);
        entries += 2;
        omu_task_detach(&holder);
        omu_task_detach(&requester);
        omu_taskmgr_destroy(&manager);
        EXPECT_EQ(released.load(), 1);
        if (same_worker) continue;
        EXPECT_EQ(released_at_start.load(), 1);
        checked = true;
    }
    EXPECT_TRUE(checked) << "the requester always ran on the holder's worker";
    omu_task_setidlehook(nullptr);
}

struct Exclusive {
    std::atomic<int> active{0};                // other tasks' actions in progress
    std::atomic<int> started{0};               // other tasks' actions started
    std::atomic<int> remaining{0};             // spinner events still allowed
    std::atomic<bool> stop{false};             // set once exclusive mode is over
    std::atomic<int> finished{0};              // spinners that stopped
    std::atomic<bool> paused_spinners{false};  // spinners were still going
    std::atomic<bool> held{false};             // the requester is inside
    std::atomic<bool> overlap{false};
    std::atomic<int> busy_result{-1};
    int nspinners = 0;  // one per worker, each at home there
    Gate second;        // the rival's action, parked
    omu_taskmgr_t *manager = nullptr;
};
Exclusive *g_ex;

void spinner(omu_task_t *task, omu_event_t *ev) {
    g_ex->started++;
    if (g_ex->held) g_ex->overlap = true;
    g_ex->active++;
    // Busy for a while, so that the requester finds actions in progress.
    std::this_thread::sleep_for(100us);
    g_ex->active--;
    if (!g_ex->stop && g_ex->remaining.fetch_sub(1) > 1) {
        omu_task_send(task, &ev);  // again, until exclusive mode is over
    } else {
        omu_event_free(&ev);
        if (++g_ex->finished == g_ex->nspinners) g_log->add("spinners done");
    }
}

void requester(omu_task_t *task, omu_event_t *ev) {
    EXPECT_EQ(omu_task_beginexclusive(task), OMU_R_SUCCESS);
    g_ex->held = true;
    g_ex->paused_spinners = g_ex->finished == 0;
    EXPECT_EQ(g_ex->active.load(), 0);
    int before = g_ex->started;
    // A window in which no other action may start; it can only miss an
    // overlap, never fail a right exclusive mode.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_ex->started.load(), before);
    EXPECT_EQ(g_ex->active.load(), 0);
    g_ex->held = false;
    omu_task_endexclusive(task);
    g_ex->stop = true;
    g_log->add("exclusive done");
    omu_event_free(&ev);
}

void rival(omu_task_t *task, omu_event_t *ev) {
    g_ex->second.pass();
    // The requester is waiting for this very turn to end.
    g_ex->busy_result = static_cast<int>(omu_task_beginexclusive(task));
    omu_event_free(&ev);
}

TEST_F(TaskTest, ExclusiveModeRunsTheRequesterAlone) {
    unsigned int workers = std::max(4u, omu_os_ncpus());
    start(workers, 3);
    Exclusive ex;
    g_ex = &ex;
    ex.nspinners = static_cast<int>(workers);
    ex.remaining = 1000000;

    omu_task_t *rt = task();
    omu_event_t *rv = omu_event_allocate(mctx, nullptr, 1000, rival, nullptr, sizeof(*rv));
    omu_task_send(rt, &rv);
    ex.second.wait_entered();

    std::vector<omu_task_t *> spinners;
    for (int i = 0; i < ex.nspinners; i++) {
        spinners.push_back(task());
        omu_task_setaffinity(spinners.back(), static_cast<unsigned int>(i));
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, 1000, spinner, nullptr, sizeof(*ev));
        omu_task_send(spinners.back(), &ev);
    }
    omu_task_t *req = task();
    omu_event_t *ev = omu_event_allocate(mctx, nullptr, 1000, requester, nullptr, sizeof(*ev));
    omu_task_send(req, &ev);

    // Let the rival try only once the request is in force.
    auto *m = omu__taskmgr_impl(manager);
    bool requested = poll_peer::eventually([&] {
        LOCK(&m->lock);
        bool r = m->exclusive_requested;
        UNLOCK(&m->lock);
        return r;
    });
    ASSERT_TRUE(requested) << "exclusive mode was never requested";
    ex.second.release();

    auto lines = log.wait(2);
    EXPECT_EQ(ex.busy_result.load(), static_cast<int>(OMU_R_LOCKBUSY));
    EXPECT_FALSE(ex.overlap.load());
    EXPECT_TRUE(ex.paused_spinners.load());
    EXPECT_EQ(lines.size(), 2u);
    omu_task_detach(&rt);
    omu_task_detach(&req);
    for (auto *s : spinners) omu_task_detach(&s);
    EXPECT_TRUE(wait_no_tasks());
}

TEST_F(TaskTest, ManagerExitShutsTasksDownAndRefusesNewOnes) {
    start(2);
    omu_task_t *held = task();
    onshutdown(held, "held down");
    omu_task_t *idle = task();
    onshutdown(idle, "idle down");
    omu_task_detach(&idle);  // ends by itself
    EXPECT_EQ(log.wait(1), (V{"idle down"}));

    std::thread destroyer([this] { omu_taskmgr_destroy(&manager); });
    // Destruction posts the held task's shutdown events, then waits for it.
    EXPECT_EQ(log.wait(2), (V{"idle down", "held down"}));
    omu_task_t *late = nullptr;
    EXPECT_EQ(omu_task_create(&omu__task_impl(held)->manager->common, 0, &late),
              OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(late, nullptr);
    send(held, "after exit began");
    EXPECT_EQ(log.wait(3).back(), "after exit began");
    omu_task_detach(&held);
    destroyer.join();
    EXPECT_EQ(manager, nullptr);
}

TEST_F(TaskTest, ManyTasksManyWorkersRunEveryEventOnce) {
    start(omu_os_ncpus());
    constexpr int ntask = 16, nev = 200;
    static std::atomic<int> ran;
    ran = 0;
    std::vector<omu_task_t *> ts;
    for (int i = 0; i < ntask; i++) ts.push_back(task(i % 4));
    for (int e = 0; e < nev; e++)
        for (auto *t : ts) {
            omu_event_t *ev = omu_event_allocate(
                mctx, nullptr, 1000,
                [](omu_task_t *, omu_event_t *x) {
                    if (++ran == ntask * nev) g_log->add("all");
                    omu_event_free(&x);
                },
                nullptr, sizeof(omu_event_t));
            omu_task_send(t, &ev);
        }
    log.wait(1);
    EXPECT_EQ(ran.load(), ntask * nev);
    for (auto *t : ts) omu_task_detach(&t);
}

// Sends made through a ready batch leave their tasks ready but on no queue
// (nothing can run them) until the flush, which queues each task once, in
// the order the batch made them ready; a task's later events of the batch
// and a last reference given up in it go with it.
TEST_F(TaskTest, BatchedSendsWaitForTheFlushAndKeepTheirOrder) {
    start(1);
    omu_task_t *t1 = task(), *t2 = task(), *t3 = task();
    onshutdown(t3, "t3 down");
    auto *worker = &omu__taskmgr_impl(manager)->queues[0];
    omu_taskreadybatch batch;
    auto batched = [&](omu_task_t *t, const char *label) {
        omu_event_t *ev = event(label);
        omu__task_send_batched(t, &ev, &batch);
        EXPECT_EQ(ev, nullptr);
    };
    batched(t2, "b1");
    batched(t1, "a1");
    batched(t2, "b2");  // t2 is ready already: not recorded again
    omu_event_t *last = event("c1");
    omu__task_sendanddetach_batched(&t3, &last, &batch);
    EXPECT_EQ(t3, nullptr);
    EXPECT_EQ(batch.n, 3u);
    for (omu_task_t *t : {t1, t2})
        EXPECT_EQ(omu__task_impl(t)->state, task_state_ready);
    EXPECT_EQ(worker->nready.load(), 0u);
    EXPECT_TRUE(log.lines.empty());

    omu__task_readybatch_flush(&batch);
    EXPECT_EQ(batch.n, 0u);
    EXPECT_EQ(log.wait(5), (V{"b1", "b2", "a1", "c1", "t3 down"}));
    omu_task_detach(&t1);
    omu_task_detach(&t2);
    EXPECT_TRUE(wait_no_tasks());
}

// What a run of send-and-detaches puts in each event's sender.
int run_sender;
// Logs the event's label, marked when its sender is not run_sender.
void sender_action(omu_task_t *, omu_event_t *ev) {
    std::string line = static_cast<const char *>(ev->ev_arg);
    if (ev->ev_sender != &run_sender) line += " (sender not replaced)";
    g_log->add(line.c_str());
    omu_event_free(&ev);
}

// Events whose senders hold references to their tasks, sent and detached
// as one run or with one batched call each, do the same: each task is
// readied once, in the order of its first event, nothing runs before the
// flush, each event's sender is replaced, and a task whose last reference
// one of them held ends after its events.
TEST_F(TaskTest, SendAndDetachOfARunDoesWhatOneCallPerEventDoes) {
    start(1);
    for (bool as_run : {false, true}) {
        SCOPED_TRACE(as_run ? "as a run" : "one call each");
        omu_task_t *t1 = task(), *t2 = task(), *t3 = task();
        onshutdown(t3, "t3 down");
        const char *labels[] = {"b1", "a1", "b2", "c1"};
        omu_task_t *to[] = {t2, t1, t2, t3};
        omu_event_t *evs[4];
        for (int i = 0; i < 4; i++) {
            omu_task_t *ref = nullptr;
            omu_task_attach(to[i], &ref);
            evs[i] = omu_event_allocate(mctx, ref, 1000, sender_action,
                                        const_cast<char *>(labels[i]), sizeof(omu_event_t));
            ASSERT_NE(evs[i], nullptr);
        }
        omu_task_detach(&t3);  // the event's is its last reference now
        omu_taskreadybatch batch;
        if (as_run) {
            omu__task_sendanddetach_run(evs, 4, &run_sender, &batch);
        } else {
            for (omu_event_t *ev : evs) {
                omu_task_t *t = static_cast<omu_task_t *>(ev->ev_sender);
                ev->ev_sender = &run_sender;
                omu__task_sendanddetach_batched(&t, &ev, &batch);
                EXPECT_EQ(t, nullptr);
                EXPECT_EQ(ev, nullptr);
            }
        }
        EXPECT_EQ(batch.n, 3u);
        EXPECT_EQ(omu__task_impl(t1)->references.load(), 1u);
        EXPECT_EQ(omu__task_impl(t2)->references.load(), 1u);
        EXPECT_TRUE(log.lines.empty());
        omu__task_readybatch_flush(&batch);
        EXPECT_EQ(log.wait(5), (V{"b1", "b2", "a1", "c1", "t3 down"}));
        omu_task_detach(&t1);
        omu_task_detach(&t2);
        EXPECT_TRUE(wait_no_tasks());
        log.lines.clear();
    }
}

// A flush queues a batch whose tasks all go to one worker in one pass, and
// sorts a mixed batch into runs per worker; both keep the order of
// readying within each queue and queue each task exactly once, also when
// a mixed batch starts with a run for one worker. Both workers are held in
// a turn meanwhile, so the queues can be read as the flushes left them.
TEST_F(TaskTest, ReadyBatchFlushOfOneWorkerAndOfMixedWorkersQueueAlike) {
    start(2);
    Gate gate;
    std::vector<omu_task_t *> blockers = block_each_worker(&gate, 2);
    ASSERT_EQ(blockers.size(), 2u);

    auto *m = omu__taskmgr_impl(manager);
    auto queued = [&](unsigned int w) {
        std::vector<omu_task_t *> q;
        LOCK(&m->queues[w].lock);
        for (auto *t = OMU_LIST_HEAD(m->queues[w].ready); t != nullptr;
             t = OMU_LIST_NEXT(t, ready_link))
            q.push_back(&t->common);
        EXPECT_EQ(m->queues[w].nready.load(), q.size());
        UNLOCK(&m->queues[w].lock);
        return q;
    };
    static const char *const labels[] = {"a1", "a2", "a3", "a4", "b1", "b2", "b3", "b4"};
    std::vector<omu_task_t *> ts;
    // Each batch: the worker of each task, in the order they are made ready.
    auto flush = [&](std::vector<unsigned int> workers) {
        omu_taskreadybatch batch;
        for (unsigned int w : workers) {
            omu_task_t *t = task();
            omu_task_setaffinity(t, w);
            omu_event_t *ev = event(labels[ts.size()]);
            omu__task_send_batched(t, &ev, &batch);
            ts.push_back(t);
        }
        omu__task_readybatch_flush(&batch);
        EXPECT_EQ(batch.n, 0u);
    };
    using Q = std::vector<omu_task_t *>;
    flush({1, 1, 1, 1});
    EXPECT_EQ(queued(1), (Q{ts[0], ts[1], ts[2], ts[3]}));
    EXPECT_EQ(queued(0), Q{});
    flush({1, 1, 0, 1});
    EXPECT_EQ(queued(1), (Q{ts[0], ts[1], ts[2], ts[3], ts[4], ts[5], ts[7]}));
    EXPECT_EQ(queued(0), (Q{ts[6]}));

    gate.release();
    auto lines = log.wait(8);
    EXPECT_EQ(lines.size(), 8u);
    for (const char *label : labels)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), label), 1) << label;
    for (auto *t : ts) omu_task_detach(&t);
    for (auto *b : blockers) omu_task_detach(&b);
    EXPECT_TRUE(wait_no_tasks());
}

// A home at or above the worker count names the worker it gives modulo the
// count, for a plain send and for a batched one. Both workers are held in a
// turn, so the queues can be read as the sends left them.
TEST_F(TaskTest, HomeAboveTheWorkerCountIsTakenModuloTheCount) {
    start(2);
    Gate gate;
    std::vector<omu_task_t *> blockers = block_each_worker(&gate, 2);
    ASSERT_EQ(blockers.size(), 2u);
    auto *m = omu__taskmgr_impl(manager);
    auto queued_on = [&](omu_task_t *t) {
        for (unsigned int w = 0; w < 2; w++) {
            auto *lock = &m->queues[w].lock;
            LOCK(lock);
            bool found = false;
            for (auto *q = OMU_LIST_HEAD(m->queues[w].ready); q != nullptr;
                 q = OMU_LIST_NEXT(q, ready_link))
                found = found || &q->common == t;
            UNLOCK(lock);
            if (found) return int(w);
        }
        return -1;
    };
    omu_task_t *t3 = task(), *t4 = task(), *t5 = task();
    omu_task_setaffinity(t3, 3);
    omu_task_setaffinity(t4, 4);
    omu_task_setaffinity(t5, 5);
    send(t3, "t3");
    omu_taskreadybatch batch;
    omu_event_t *ev = event("t4");
    omu__task_send_batched(t4, &ev, &batch);
    ev = event("t5");
    omu__task_send_batched(t5, &ev, &batch);
    omu__task_readybatch_flush(&batch);
    EXPECT_EQ(queued_on(t3), 1);
    EXPECT_EQ(queued_on(t4), 0);
    EXPECT_EQ(queued_on(t5), 1);

    gate.release();
    EXPECT_EQ(log.wait(3).size(), 3u);
    for (auto *t : {t3, t4, t5}) omu_task_detach(&t);
    for (auto *b : blockers) omu_task_detach(&b);
    EXPECT_TRUE(wait_no_tasks());
}

// The counters written whenever a worker sleeps or wakes stay off the
// 128-byte pairs holding what every request reads, wherever the allocator
// happens to put the manager (allocations of odd sizes made first shift
// it), and the manager is destroyed whole (the fixture checks the memory).
TEST_F(TaskTest, SleepCountersStayOffTheLinesEveryRequestReads) {
    auto pair_of = [](const void *p) { return reinterpret_cast<uintptr_t>(p) / 128; };
    struct Case {
        size_t before;  // bytes allocated ahead of the manager
        unsigned int workers;
    };
    size_t ran = 0;
    for (Case c : {Case{0, 1}, Case{8, 4}, Case{24, 2}, Case{40, 4}, Case{72, 3}, Case{136, 4}}) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << ", workers " << c.workers);
        void *ahead = c.before == 0 ? nullptr : omu_mem_get(mctx, c.before);
        start(c.workers);
        auto *m = omu__taskmgr_impl(manager);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 128, 0u);
        for (const void *written : {static_cast<const void *>(&m->nsleeping),
                                    static_cast<const void *>(&m->nsearching)}) {
            for (const void *read :
                 {static_cast<const void *>(&m->common), static_cast<const void *>(&m->workers),
                  static_cast<const void *>(&m->queues),
                  static_cast<const void *>(&m->exclusive_requested)})
                EXPECT_NE(pair_of(written), pair_of(read));
        }
        // The manager still runs events with its fields moved.
        omu_task_t *t = task();
        send(t, "ran");
        omu_task_detach(&t);
        ran++;
        EXPECT_EQ(log.wait(ran), V(ran, "ran"));
        EXPECT_TRUE(wait_no_tasks());
        omu_taskmgr_destroy(&manager);
        if (ahead != nullptr) omu_mem_put(mctx, ahead, c.before);
    }
}

// More tasks than a batch holds, spread over every worker by affinity: the
// batch flushes itself when full, and every event runs exactly once.
TEST_F(TaskTest, FullReadyBatchFlushesItselfAcrossWorkers) {
    unsigned int workers = omu_os_ncpus() < 2 ? 2 : omu_os_ncpus();
    start(workers);
    constexpr unsigned int ntask = omu_taskreadybatch::capacity * 2 + 5;
    static std::atomic<unsigned int> ran;
    ran = 0;
    std::vector<omu_task_t *> ts;
    for (unsigned int i = 0; i < ntask; i++) {
        ts.push_back(task());
        omu_task_setaffinity(ts.back(), i % workers);
    }
    omu_taskreadybatch batch;
    for (auto *t : ts) {
        omu_event_t *ev = omu_event_allocate(
            mctx, nullptr, 1000,
            [](omu_task_t *, omu_event_t *x) {
                if (++ran == ntask) g_log->add("all");
                omu_event_free(&x);
            },
            nullptr, sizeof(omu_event_t));
        omu__task_send_batched(t, &ev, &batch);
        EXPECT_LE(batch.n, omu_taskreadybatch::capacity);
    }
    EXPECT_EQ(batch.n, ntask - 2 * omu_taskreadybatch::capacity);
    omu__task_readybatch_flush(&batch);
    EXPECT_EQ(log.wait(1), (V{"all"}));
    EXPECT_EQ(ran.load(), ntask);
    for (auto *t : ts) omu_task_detach(&t);
    EXPECT_TRUE(wait_no_tasks());
}

using TaskDeathTest = TaskTest;

TEST_F(TaskDeathTest, MisuseAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start(1);
    omu_task_t *t = task();
    omu_event_t *ev = event("x", 0);
    EXPECT_DEATH(omu_task_send(t, &ev), "REQUIRE\\(event->ev_type > 0\\) failed");
    omu_event_t *none = nullptr;
    EXPECT_DEATH(omu_task_send(t, &none), "REQUIRE\\(event != 0\\) failed");
    EXPECT_DEATH((void)omu_task_beginexclusive(t),
                 "REQUIRE\\(task->state == task_state_running\\) failed");
    omu_task_t *not_null = t;
    EXPECT_DEATH(omu_task_attach(t, &not_null), "REQUIRE\\(targetp != 0 && \\*targetp == 0\\)");
    EXPECT_DEATH((void)omu_task_purgerange(t, nullptr, 5, 4, nullptr),
                 "REQUIRE\\(last >= first\\)");
    omu_event_free(&ev);
    omu_task_detach(&t);
    omu_taskmgr_t *m = nullptr;
    EXPECT_DEATH((void)omu_taskmgr_create(mctx, 0, 0, &m), "REQUIRE\\(workers > 0\\)");
}

}  // namespace
