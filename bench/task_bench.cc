// Events per second through the task manager: a feeder thread sending to
// many tasks, and tasks that keep re-sending their own event, with 1, 4
// and all workers.
#include <benchmark/benchmark.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/os.h>
#include <omu/task.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Counts finished events and wakes the feeder when a batch is done.
struct Batch {
    std::atomic<long> left{0};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void arm(long n) {
        std::lock_guard<std::mutex> g(m);
        done = false;
        left = n;
    }
    void one() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }
};

struct Fixture {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *manager = nullptr;
    std::vector<omu_task_t *> tasks;

    Fixture(unsigned int workers, unsigned int ntasks) {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
            omu_taskmgr_create(mctx, workers, 0, &manager) != OMU_R_SUCCESS)
            abort();
        for (unsigned int i = 0; i < ntasks; i++) {
            omu_task_t *t = nullptr;
            if (omu_task_create(manager, 0, &t) != OMU_R_SUCCESS) abort();
            tasks.push_back(t);
        }
    }
    ~Fixture() {
        for (auto *t : tasks) omu_task_detach(&t);
        omu_taskmgr_destroy(&manager);
        omu_mem_destroy(&mctx);
    }
};

unsigned int workers_of(const benchmark::State &state) {
    return state.range(0) == 0 ? omu_os_ncpus() : static_cast<unsigned int>(state.range(0));
}

// What one task has run of the current batch. A task runs on one worker at
// a time, so its counter needs no atomic; only a task's last event touches
// the shared batch, which would otherwise be what the workers wait on.
struct alignas(64) Counter {
    long seen = 0;
    long expected = 0;
    Batch *batch = nullptr;
};

// The event is reused from batch to batch: the action only counts it.
void count_action(omu_task_t *, omu_event_t *ev) {
    auto *c = static_cast<Counter *>(ev->ev_arg);
    if (++c->seen == c->expected) c->batch->one();
}

void BM_FeederToTasks(benchmark::State &state) {
    unsigned int workers = workers_of(state);
    constexpr unsigned int ntasks = 64, per_task = 64;
    Fixture fx(workers, ntasks);
    Batch batch;
    std::vector<Counter> counters(ntasks);
    std::vector<omu_event_t *> events;
    for (auto &c : counters) {
        c.expected = per_task;
        c.batch = &batch;
    }
    for (unsigned int i = 0; i < ntasks * per_task; i++)
        events.push_back(omu_event_allocate(fx.mctx, nullptr, 1000, count_action,
                                            &counters[i % ntasks], sizeof(omu_event_t)));
    for (auto _ : state) {
        for (auto &c : counters) c.seen = 0;
        batch.arm(ntasks);
        for (size_t i = 0; i < events.size(); i++) {
            omu_event_t *ev = events[i];
            omu_task_send(fx.tasks[i % ntasks], &ev);
        }
        batch.wait();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
    state.counters["workers"] = workers;
    for (auto *ev : events) omu_event_free(&ev);
}

// Each task's event sends itself again until its budget is spent; the
// budget's end is reported once per task.
struct alignas(64) Bouncer {
    omu_event_t *event = nullptr;
    long remaining = 0;
    Batch *batch = nullptr;
};

void bounce_action(omu_task_t *task, omu_event_t *ev) {
    auto *b = static_cast<Bouncer *>(ev->ev_arg);
    if (--b->remaining > 0)
        omu_task_send(task, &ev);
    else
        b->batch->one();  // the event goes back to the feeder
}

constexpr size_t event_room = (sizeof(omu_event_t) + 63) / 64 * 64 + 64;

// Tasks per worker: 4 taking turns, or 1 at home on each worker (the shape
// of a server with one socket and one task per worker).
void resending(benchmark::State &state, unsigned int per_worker) {
    unsigned int workers = workers_of(state);
    unsigned int ntasks = workers * per_worker;
    constexpr long per_task = 20000;
    Fixture fx(workers, ntasks);
    if (per_worker == 1)
        for (unsigned int i = 0; i < ntasks; i++) omu_task_setaffinity(fx.tasks[i], i);
    Batch batch;
    std::vector<Bouncer> bouncers(ntasks);
    for (auto &b : bouncers) {
        // A cache line per event, as each task has: events allocated back
        // to back for tasks on different workers would otherwise share
        // lines, and the figure would be the benchmark's false sharing.
        b.event = omu_event_allocate(fx.mctx, nullptr, 1000, bounce_action, &b, event_room);
        b.batch = &batch;
    }
    for (auto _ : state) {
        batch.arm(ntasks);
        for (unsigned int i = 0; i < ntasks; i++) {
            bouncers[i].remaining = per_task;
            omu_event_t *ev = bouncers[i].event;
            omu_task_send(fx.tasks[i], &ev);
        }
        batch.wait();
    }
    state.SetItemsProcessed(state.iterations() * ntasks * per_task);
    state.counters["workers"] = workers;
    for (auto &b : bouncers) omu_event_free(&b.event);
}

void BM_TasksResendingThemselves(benchmark::State &state) {
    resending(state, 4);
}

void BM_OneTaskPerWorkerAtHome(benchmark::State &state) {
    resending(state, 1);
}

// 0 stands for one worker per processor.
BENCHMARK(BM_FeederToTasks)->Arg(1)->Arg(4)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TasksResendingThemselves)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTaskPerWorkerAtHome)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
