// The application context: created contexts in process, and the global
// context's signal handling in child processes of death tests (each starts
// fresh, so the signal set-up happens before any other thread exists).
//
// AppDriver.Signals is the driver program of tests/system/test_app_signals.py:
// with OMU_APP_DRIVER=1 in the environment and run alone by a filter it
// runs the application loop and reports on standard output what the
// signals sent from outside did; without the variable it is skipped.
#include <gtest/gtest.h>
#include <omu/app.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr omu_eventtype_t WORK = 0x90001;

// In a child process: report and end with a distinct status.
#define CHILD_CHECK(cond)                                                            \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
            fflush(stderr);                                                          \
            _exit(2);                                                                \
        }                                                                            \
    } while (0)

bool pending(int sig) {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

bool blocked_here(int sig) {
    sigset_t set;
    sigemptyset(&set);
    return pthread_sigmask(SIG_BLOCK, nullptr, &set) == 0 && sigismember(&set, sig) == 1;
}

// What the on-run and later events of a child did.
std::mutex order_mu;
std::condition_variable order_cv;
std::string order;
std::atomic<int> results_bad{0};
pthread_t main_thread;

void note(char c) {
    std::lock_guard<std::mutex> lk(order_mu);
    order.push_back(c);
    order_cv.notify_all();
}

// Waits (generously) until at least n marks are noted.
bool wait_order(size_t n) {
    std::unique_lock<std::mutex> lk(order_mu);
    return order_cv.wait_for(lk, std::chrono::seconds(20), [&] { return order.size() >= n; });
}

std::string order_now() {
    std::lock_guard<std::mutex> lk(order_mu);
    return order;
}

void mark(omu_task_t *, omu_event_t *ev) {
    note(*static_cast<const char *>(ev->ev_arg));
    CHILD_CHECK(ev->ev_type == OMU_APPEVENT_RUN);
    CHILD_CHECK(ev->ev_sender == nullptr);
    omu_event_free(&ev);
}

void mark_and_reload(omu_task_t *task, omu_event_t *ev) {
    mark(task, ev);
    if (omu__app_reload() != OMU_R_SUCCESS) results_bad++;
}

// The first shutdown request.
void stop(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    if (omu__app_shutdown() != OMU_R_SUCCESS) results_bad++;
    note('S');
}

// A second shutdown request and a reload, once the first one has ended the
// wait: both must send nothing.
void stop_again(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    if (omu__app_shutdown() != OMU_R_SUCCESS) results_bad++;
    if (omu__app_reload() != OMU_R_SUCCESS) results_bad++;
    note('T');
}

struct Child {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;

    void start() {
        main_thread = pthread_self();
        CHILD_CHECK(omu__app_start() == OMU_R_SUCCESS);
        CHILD_CHECK(omu_mem_create(0, 0, &mctx) == OMU_R_SUCCESS);
        CHILD_CHECK(omu__taskmgr_create(mctx, 2, 0, &taskmgr) == OMU_R_SUCCESS);
        CHILD_CHECK(omu__task_create(taskmgr, 0, &task) == OMU_R_SUCCESS);
    }
    void send(omu_taskaction_t action) {
        omu_event_t *ev =
            omu_event_allocate(mctx, nullptr, WORK, action, nullptr, sizeof(omu_event_t));
        CHILD_CHECK(ev != nullptr);
        omu__task_send(task, &ev);
    }
    void finish() {
        omu__task_detach(&task);
        omu__taskmgr_destroy(&taskmgr);
        omu__app_finish();
        CHILD_CHECK(omu_mem_inuse(mctx) == 0);
        omu_mem_detach(&mctx);
    }
};

const char A[] = "A", B[] = "B", C[] = "C";

// Start-up, on-run order, reload, and a shutdown requested twice.
void run_with_reload_then_shutdown() {
    Child c;
    c.start();
    struct sigaction sa;
    CHILD_CHECK(sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) CHILD_CHECK(blocked_here(sig));

    CHILD_CHECK(omu__app_onrun(c.mctx, c.task, mark, const_cast<char *>(A)) == OMU_R_SUCCESS);
    CHILD_CHECK(omu__app_onrun(c.mctx, c.task, mark, const_cast<char *>(B)) == OMU_R_SUCCESS);
    CHILD_CHECK(omu__app_onrun(c.mctx, c.task, mark_and_reload, const_cast<char *>(C)) ==
                OMU_R_SUCCESS);

    // C asks for a reload once A and B have run.
    CHILD_CHECK(omu__app_run() == OMU_R_RELOAD);
    CHILD_CHECK(order_now() == "ABC");
    CHILD_CHECK(omu__app_onrun(c.mctx, c.task, mark, const_cast<char *>(A)) ==
                OMU_R_ALREADYRUNNING);

    // The loop waits again until the shutdown request.
    c.send(stop);
    CHILD_CHECK(omu__app_run() == OMU_R_SUCCESS);
    // With the first SIGTERM taken by the wait, a second request or a
    // reload would leave a signal pending.
    c.send(stop_again);
    CHILD_CHECK(wait_order(5));
    CHILD_CHECK(order_now() == "ABCST");  // no on-run event was sent again
    CHILD_CHECK(results_bad == 0);
    CHILD_CHECK(!pending(SIGTERM));
    CHILD_CHECK(!pending(SIGHUP));
    c.finish();
    exit(0);
}

// An interrupt while a thread is inside a block bracket ends the process.
enum class Target { main_thread, blocked_thread };
std::atomic<Target> interrupt_target{Target::main_thread};

// Holds this thread until the process ends, which nothing in it can wait
// for: the thread waits for signals, and the alarm bounds that wait, so a
// process that lives on dies of SIGALRM and fails its expected end.
[[noreturn]] void hold_until_the_process_ends() {
    alarm(60);
    for (;;) pause();
}

void block_and_interrupt(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    omu__app_block();
    CHILD_CHECK(!blocked_here(SIGINT) && !blocked_here(SIGTERM) && blocked_here(SIGHUP));
    pthread_kill(interrupt_target == Target::main_thread ? main_thread : pthread_self(), SIGTERM);
    hold_until_the_process_ends();
}

void run_with_blocked_thread(Target target) {
    interrupt_target = target;
    Child c;
    c.start();
    CHILD_CHECK(omu__app_onrun(c.mctx, c.task, block_and_interrupt, nullptr) == OMU_R_SUCCESS);
    (void)omu__app_run();
    _exit(4);  // not reached
}

void block_then_unblock(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    omu__app_block();
    CHILD_CHECK(!blocked_here(SIGTERM));
    omu__app_unblock();
    CHILD_CHECK(blocked_here(SIGTERM) && blocked_here(SIGINT));
    CHILD_CHECK(omu__app_shutdown() == OMU_R_SUCCESS);
}

void block_twice(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    omu__app_block();
    omu__app_block();
}

void block_only(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    omu__app_block();
    note('b');
    // Keeps this worker busy, so the unblock comes from another.
    hold_until_the_process_ends();
}

void unblock_elsewhere(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    CHILD_CHECK(wait_order(1));
    omu__app_unblock();
}

void run_onrun(std::initializer_list<omu_taskaction_t> actions, bool separate_tasks) {
    Child c;
    c.start();
    omu_task_t *other = nullptr;
    CHILD_CHECK(omu__task_create(c.taskmgr, 0, &other) == OMU_R_SUCCESS);
    bool first = true;
    for (omu_taskaction_t a : actions) {
        omu_task_t *t = (separate_tasks && !first) ? other : c.task;
        CHILD_CHECK(omu__app_onrun(c.mctx, t, a, nullptr) == OMU_R_SUCCESS);
        first = false;
    }
    omu__task_detach(&other);
    CHILD_CHECK(omu__app_run() == OMU_R_SUCCESS);
    c.finish();
    exit(0);
}

class AppDeathTest : public ::testing::Test {
   protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppDeathTest, OnRunEventsReloadAndOneShutdown) {
    EXPECT_EXIT(run_with_reload_then_shutdown(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppDeathTest, InterruptDuringABlockingCallEndsTheProcess) {
    // The main thread's wait gets it: exit status 1.
    EXPECT_EXIT(run_with_blocked_thread(Target::main_thread), ::testing::ExitedWithCode(1), "");
    // The blocked thread gets it: the default action ends the process.
    EXPECT_EXIT(run_with_blocked_thread(Target::blocked_thread), ::testing::KilledBySignal(SIGTERM),
                "");
}

TEST_F(AppDeathTest, BlockBracketRules) {
    EXPECT_EXIT(run_onrun({block_then_unblock}, false), ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(run_onrun({block_twice}, false), "REQUIRE\\(!omu_g_appctx.blocked\\)");
    EXPECT_DEATH(run_onrun({block_only, unblock_elsewhere}, true),
                 "REQUIRE\\(blockedthread == pthread_self\\(\\)\\)");
    EXPECT_DEATH(
        {
            if (omu__app_start() != OMU_R_SUCCESS) _exit(2);
            omu__app_block();
        },
        "REQUIRE\\(omu_g_appctx.running\\)");
}

// Created contexts never touch the process's signals: a SIGTERM or SIGHUP
// sent here would end this very test process.
TEST(AppCtx, CreatedContextRunsAtOnceAndOnlySetsFlags) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_appctx_t *ctx = nullptr;
    ASSERT_EQ(omu__appctx_create(mctx, &ctx), OMU_R_SUCCESS);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->impmagic, OMU_APPCTX_IMPMAGIC);
    EXPECT_EQ(ctx->magic, OMU_APPCTX_MAGIC);
    EXPECT_EQ(ctx->methods->ctxrun, &omu__app_ctxrun);
    ASSERT_EQ(omu__app_ctxstart(ctx), OMU_R_SUCCESS);
    omu__appctx_settaskmgr(ctx, nullptr);
    omu__appctx_setsocketmgr(ctx, nullptr);
    omu__appctx_settimermgr(ctx, nullptr);

    EXPECT_EQ(omu__app_ctxrun(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxsuspend(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxrun(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxshutdown(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxshutdown(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxsuspend(ctx), OMU_R_SUCCESS);
    EXPECT_EQ(omu__app_ctxrun(ctx), OMU_R_SUCCESS);
    EXPECT_FALSE(pending(SIGTERM));
    EXPECT_FALSE(pending(SIGHUP));

    omu__app_ctxfinish(ctx);
    omu__appctx_destroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    omu_mem_detach(&mctx);
}

TEST(AppCtxDeathTest, RequestsNeedARunningContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_appctx_t *ctx = nullptr;
    ASSERT_EQ(omu__appctx_create(mctx, &ctx), OMU_R_SUCCESS);
    ASSERT_EQ(omu__app_ctxstart(ctx), OMU_R_SUCCESS);
    EXPECT_DEATH((void)omu__app_ctxshutdown(ctx), "REQUIRE\\(ctx->running\\)");
    EXPECT_DEATH((void)omu__app_ctxsuspend(ctx), "REQUIRE\\(ctx->running\\)");
    omu_appctx_t *bad = nullptr;
    EXPECT_DEATH((void)omu__appctx_create(mctx, &ctx), "ctxp != 0 && \\*ctxp == 0");
    EXPECT_DEATH((void)omu__appctx_create(nullptr, &bad), "mctx != 0");
    omu__app_ctxfinish(ctx);
    omu__appctx_destroy(&ctx);
    omu_mem_detach(&mctx);
}

// The driver of the system test. Standard output lines, each flushed:
// "driver: running" once the on-run event ran, "driver: reload" for each
// SIGHUP, "driver: shutdown" when the wait ended, then the outcome of two
// shutdown requests of its own.
void say(const char *line) {
    printf("driver: %s\n", line);
    fflush(stdout);
}

void announce(omu_task_t *, omu_event_t *ev) {
    omu_event_free(&ev);
    say("running");
}

TEST(AppDriver, Signals) {
    if (getenv("OMU_APP_DRIVER") == nullptr) GTEST_SKIP() << "run by test_app_signals.py";
    ASSERT_EQ(omu__app_start(), OMU_R_SUCCESS);
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    if (sa.sa_handler == SIG_IGN) say("sigpipe ignored");

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(omu__taskmgr_create(mctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
    ASSERT_EQ(omu__task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
    ASSERT_EQ(omu__app_onrun(mctx, task, announce, nullptr), OMU_R_SUCCESS);

    omu_result_t result;
    while ((result = omu__app_run()) == OMU_R_RELOAD) say("reload");
    ASSERT_EQ(result, OMU_R_SUCCESS);
    say("shutdown");

    // The outside SIGTERM did not go through a request, so the first
    // request here sends one; the second sends nothing.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const struct timespec now = {0, 0};
    ASSERT_EQ(omu__app_shutdown(), OMU_R_SUCCESS);
    if (sigtimedwait(&term, nullptr, &now) == SIGTERM) say("first request sent SIGTERM");
    ASSERT_EQ(omu__app_shutdown(), OMU_R_SUCCESS);
    ASSERT_EQ(omu__app_reload(), OMU_R_SUCCESS);
    if (sigtimedwait(&term, nullptr, &now) < 0 && !pending(SIGHUP))
        say("second request sent nothing");

    omu__task_detach(&task);
    omu__taskmgr_destroy(&taskmgr);
    omu__app_finish();
    omu_mem_detach(&mctx);
}

}  // namespace
