// Timer set-ups per second in a fetch's pattern, on 1 to 8 threads sharing
// one timer manager: a timer created inactive, started with a life-time
// end, moved earlier (a first query's retry time), stopped and destroyed,
// all long before it would fire. Every thread works on timers of its own
// whose events would go to a task of its own, as a resolver's workers
// each serve their fetches' buckets; what the threads share is the
// manager and the memory context.
#include <benchmark/benchmark.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>

#include <cstdlib>

namespace {

struct Shared {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *tasks[8] = {};
    omu_timermgr_t *timermgr = nullptr;

    Shared() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS ||
            omu_taskmgr_create(mctx, 1, 0, &taskmgr) != OMU_R_SUCCESS ||
            omu_timermgr_create(mctx, &timermgr) != OMU_R_SUCCESS)
            abort();
        for (omu_task_t *&t : tasks)
            if (omu_task_create(taskmgr, 0, &t) != OMU_R_SUCCESS) abort();
    }
};

Shared &shared() {
    static Shared s;  // lives until the process ends: no timer is left
    return s;
}

// No event is ever sent: every timer is stopped long before it is due.
void never(omu_task_t *, omu_event_t *ev) { omu_event_free(&ev); }

void BM_FetchTimerLife(benchmark::State &state) {
    Shared &s = shared();
    omu_task_t *task = s.tasks[state.thread_index() % 8];
    omu_interval_t life, retry;
    omu_interval_set(&life, 30, 0);
    omu_interval_set(&retry, 2, 0);
    for (auto _ : state) {
        omu_timer_t *t = nullptr;
        if (omu_timer_create(s.timermgr, omu_timertype_inactive, nullptr, nullptr, task, never,
                             nullptr, &t) != OMU_R_SUCCESS)
            abort();
        omu_time_t now, end, soon;
        if (omu_time_now(&now) != OMU_R_SUCCESS || omu_time_add(&now, &life, &end) != OMU_R_SUCCESS ||
            omu_time_add(&now, &retry, &soon) != OMU_R_SUCCESS)
            abort();
        if (omu_timer_reset(t, omu_timertype_once, &end, nullptr, OMU_TRUE) != OMU_R_SUCCESS ||
            omu_timer_reset(t, omu_timertype_once, &soon, nullptr, OMU_TRUE) != OMU_R_SUCCESS ||
            omu_timer_reset(t, omu_timertype_inactive, nullptr, nullptr, OMU_TRUE) != OMU_R_SUCCESS)
            abort();
        omu_timer_detach(&t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchTimerLife)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
