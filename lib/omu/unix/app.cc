// The application context over POSIX signals: signal set-up before threads
// exist, the on-run events, the main thread's signal wait, and shutdown and
// reload requests that the process sends to itself.
#include <omu/app.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/msgcat.h>
#include <omu/mutex.h>
#include <omu/strerror.h>
#include <omu/task.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

struct appctx {
    omu_appctx_t common;               // public head
    omu_mem_t *mctx;                   // context the context came from; none for the global one
    omu_mutex_t lock;                  // guards on_run, running, shutdown_requested
    omu_eventlist_t on_run;            // events to send when running starts
    omu_boolean_t shutdown_requested;  // set once
    omu_boolean_t running;             // the run operation has been entered
    // Flags without a lock: atomics, because the thread inside the block
    // bracket (or a requester of a created context) writes what the main
    // thread reads.
    std::atomic<omu_boolean_t> want_shutdown;  // the wait loop ends with success
    std::atomic<omu_boolean_t> want_reload;    // the wait loop returns "reload"
    std::atomic<omu_boolean_t> blocked;        // a thread is inside block/unblock
    struct omu_taskmgr *taskmgr;               // set by the owner, not used here
    struct omu_socketmgr *socketmgr;           // set by the owner, not used here
    struct omu_timermgr *timermgr;             // set by the owner, not used here
};

constexpr int MSGSET_APP = 4;
constexpr int MSG_HANDLESIGNAL = 201;

appctx omu_g_appctx;
pthread_t blockedthread;

const omu_appmethods_t appmethods = {
    omu__appctx_destroy,    omu__app_ctxstart,        omu__app_ctxrun,
    omu__app_ctxsuspend,    omu__app_ctxshutdown,     omu__app_ctxfinish,
    omu__appctx_settaskmgr, omu__appctx_setsocketmgr, omu__appctx_settimermgr,
};

appctx *CTX(omu_appctx_t *ctx0) {
    REQUIRE(OMU_APPCTX_VALID(ctx0));
    return reinterpret_cast<appctx *>(ctx0);
}

void report_errno(const char *format, int err) {
    char strbuf[OMU_STRERRORSIZE];
    omu__strerror(err, strbuf, sizeof(strbuf));
    UNEXPECTED_ERROR(format, strbuf);
}

omu_result_t handle_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_flags = 0;
    sa.sa_handler = handler;
    if (sigfillset(&sa.sa_mask) != 0 || sigaction(sig, &sa, nullptr) < 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_APP, MSG_HANDLESIGNAL,
                                        "handle_signal() %d setup: %s"),
                         sig, strbuf);
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

// The three signals the main thread waits for.
bool waitset(sigset_t *set) {
    return sigemptyset(set) == 0 && sigaddset(set, SIGHUP) == 0 && sigaddset(set, SIGINT) == 0 &&
           sigaddset(set, SIGTERM) == 0;
}

// The two signals that end the program, unblocked around a blocking call.
void interrupts(sigset_t *set) {
    RUNTIME_CHECK(sigemptyset(set) == 0 && sigaddset(set, SIGINT) == 0 &&
                  sigaddset(set, SIGTERM) == 0);
}

}  // namespace

omu_result_t omu__app_ctxstart(omu_appctx_t *ctx0) {
    appctx *ctx = CTX(ctx0);
    omu_result_t result = omu_mutex_init(&ctx->lock);
    if (result != OMU_R_SUCCESS) return result;
    OMU_LIST_INIT(ctx->on_run);
    ctx->shutdown_requested = OMU_FALSE;
    ctx->running = OMU_FALSE;
    ctx->want_shutdown = OMU_FALSE;
    ctx->want_reload = OMU_FALSE;
    ctx->blocked = OMU_FALSE;
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_start(void) {
    omu_g_appctx.common.impmagic = OMU_APPCTX_IMPMAGIC;
    omu_g_appctx.common.magic = OMU_APPCTX_MAGIC;
    omu_g_appctx.common.methods = &appmethods;
    omu_g_appctx.mctx = nullptr;

    omu_result_t result = omu__app_ctxstart(&omu_g_appctx.common);
    if (result != OMU_R_SUCCESS) return result;

    // No handler function is installed: the three signals only ever reach
    // the main thread's wait, because every thread has them blocked.
    if ((result = handle_signal(SIGPIPE, SIG_IGN)) != OMU_R_SUCCESS) return result;
    if ((result = handle_signal(SIGHUP, SIG_DFL)) != OMU_R_SUCCESS) return result;
    if ((result = handle_signal(SIGTERM, SIG_DFL)) != OMU_R_SUCCESS) return result;
    if ((result = handle_signal(SIGINT, SIG_DFL)) != OMU_R_SUCCESS) return result;

    sigset_t sset;
    if (!waitset(&sset)) {
        report_errno("omu_app_start() sigsetops: %s", errno);
        return OMU_R_UNEXPECTED;
    }
    // Threads inherit this mask, so every later thread leaves the signals
    // pending for the main thread's wait.
    int presult = pthread_sigmask(SIG_BLOCK, &sset, nullptr);
    if (presult != 0) {
        report_errno("omu_app_start() pthread_sigmask: %s", presult);
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_onrun(omu_mem_t *mctx, omu_task_t *task, omu_taskaction_t action, void *arg) {
    CTX(&omu_g_appctx.common);
    omu_lockguard guard(&omu_g_appctx.lock);
    if (omu_g_appctx.running) return OMU_R_ALREADYRUNNING;

    omu_task_t *cloned = nullptr;
    omu__task_attach(task, &cloned);
    omu_event_t *event =
        omu_event_allocate(mctx, cloned, OMU_APPEVENT_RUN, action, arg, sizeof(*event));
    if (event == nullptr) {
        omu__task_detach(&cloned);
        return OMU_R_NOMEMORY;
    }
    OMU_LIST_APPEND(omu_g_appctx.on_run, event, ev_link);
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_ctxrun(omu_appctx_t *ctx0) {
    appctx *ctx = CTX(ctx0);

    LOCK(&ctx->lock);
    if (!ctx->running) {
        ctx->running = OMU_TRUE;
        // First registered, first sent; a later run after "reload" sends
        // nothing again.
        for (omu_event_t *event = OMU_LIST_HEAD(ctx->on_run); event != nullptr;
             event = OMU_LIST_HEAD(ctx->on_run)) {
            OMU_LIST_UNLINK(ctx->on_run, event, ev_link);
            omu_task_t *task = static_cast<omu_task_t *>(event->ev_sender);
            event->ev_sender = nullptr;
            omu__task_sendanddetach(&task, &event);
        }
    }
    UNLOCK(&ctx->lock);

    // Only the global context waits for signals.
    if (ctx != &omu_g_appctx) return OMU_R_SUCCESS;

    while (!ctx->want_shutdown) {
        sigset_t sset;
        if (!waitset(&sset)) {
            report_errno("omu_app_run() sigsetops: %s", errno);
            return OMU_R_UNEXPECTED;
        }
        int sig = 0;
        // A failed wait changes nothing and is simply repeated.
        if (sigwait(&sset, &sig) == 0) {
            if (sig == SIGINT || sig == SIGTERM)
                ctx->want_shutdown = OMU_TRUE;
            else if (sig == SIGHUP)
                ctx->want_reload = OMU_TRUE;
            // A signal orders no memory: the lock, taken by a thread that
            // asked for the end or a reload before it sent the signal, makes
            // what that thread wrote visible to the caller of the run.
            omu_lockguard guard(&ctx->lock);
        }
        if (ctx->want_reload) {
            ctx->want_reload = OMU_FALSE;
            return OMU_R_RELOAD;
        }
        // An interrupt while a thread sits in a blocking call ends the
        // program at once: that call cannot be wound down cleanly.
        if (ctx->want_shutdown && ctx->blocked) exit(1);
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_run(void) {
    return omu__app_ctxrun(&omu_g_appctx.common);
}

omu_result_t omu__app_ctxshutdown(omu_appctx_t *ctx0) {
    appctx *ctx = CTX(ctx0);
    bool first;
    {
        omu_lockguard guard(&ctx->lock);
        REQUIRE(ctx->running);
        first = !ctx->shutdown_requested;
        ctx->shutdown_requested = OMU_TRUE;
    }
    if (!first) return OMU_R_SUCCESS;
    if (ctx == &omu_g_appctx) {
        if (kill(getpid(), SIGTERM) < 0) {
            report_errno("omu_app_shutdown() kill: %s", errno);
            return OMU_R_UNEXPECTED;
        }
    } else {
        ctx->want_shutdown = OMU_TRUE;
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_shutdown(void) {
    return omu__app_ctxshutdown(&omu_g_appctx.common);
}

omu_result_t omu__app_ctxsuspend(omu_appctx_t *ctx0) {
    appctx *ctx = CTX(ctx0);
    bool shutting;
    {
        omu_lockguard guard(&ctx->lock);
        REQUIRE(ctx->running);
        shutting = ctx->shutdown_requested;
    }
    // No reload once the end has been asked for.
    if (shutting) return OMU_R_SUCCESS;
    if (ctx == &omu_g_appctx) {
        if (kill(getpid(), SIGHUP) < 0) {
            report_errno("omu_app_reload() kill: %s", errno);
            return OMU_R_UNEXPECTED;
        }
    } else {
        ctx->want_reload = OMU_TRUE;
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu__app_reload(void) {
    return omu__app_ctxsuspend(&omu_g_appctx.common);
}

void omu__app_ctxfinish(omu_appctx_t *ctx0) {
    appctx *ctx = CTX(ctx0);
    DESTROYLOCK(&ctx->lock);
}

void omu__app_finish(void) {
    omu__app_ctxfinish(&omu_g_appctx.common);
}

omu_result_t omu__appctx_create(omu_mem_t *mctx, omu_appctx_t **ctxp) {
    REQUIRE(mctx != 0);
    REQUIRE(ctxp != 0 && *ctxp == 0);
    void *mem = omu_mem_get(mctx, sizeof(appctx));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    appctx *ctx = new (mem) appctx{};
    ctx->common.impmagic = OMU_APPCTX_IMPMAGIC;
    ctx->common.magic = OMU_APPCTX_MAGIC;
    ctx->common.methods = &appmethods;
    ctx->mctx = nullptr;
    omu_mem_attach(mctx, &ctx->mctx);
    ctx->taskmgr = nullptr;
    ctx->socketmgr = nullptr;
    ctx->timermgr = nullptr;
    *ctxp = &ctx->common;
    return OMU_R_SUCCESS;
}

void omu__appctx_destroy(omu_appctx_t **ctxp) {
    REQUIRE(ctxp != 0);
    appctx *ctx = CTX(*ctxp);
    // The global context is static, not allocated.
    REQUIRE(ctx != &omu_g_appctx);
    ctx->common.impmagic = 0;
    ctx->common.magic = 0;
    omu_mem_t *mctx = ctx->mctx;
    omu_mem_putanddetach(&mctx, ctx, sizeof(*ctx));
    *ctxp = nullptr;
}

void omu__appctx_settaskmgr(omu_appctx_t *ctx0, struct omu_taskmgr *taskmgr) {
    CTX(ctx0)->taskmgr = taskmgr;
}

void omu__appctx_setsocketmgr(omu_appctx_t *ctx0, struct omu_socketmgr *socketmgr) {
    CTX(ctx0)->socketmgr = socketmgr;
}

void omu__appctx_settimermgr(omu_appctx_t *ctx0, struct omu_timermgr *timermgr) {
    CTX(ctx0)->timermgr = timermgr;
}

void omu__app_block(void) {
    CTX(&omu_g_appctx.common);
    REQUIRE(omu_g_appctx.running);
    REQUIRE(!omu_g_appctx.blocked);
    omu_g_appctx.blocked = OMU_TRUE;
    blockedthread = pthread_self();
    sigset_t sset;
    interrupts(&sset);
    RUNTIME_CHECK(pthread_sigmask(SIG_UNBLOCK, &sset, nullptr) == 0);
}

void omu__app_unblock(void) {
    CTX(&omu_g_appctx.common);
    REQUIRE(omu_g_appctx.running);
    REQUIRE(omu_g_appctx.blocked);
    omu_g_appctx.blocked = OMU_FALSE;
    REQUIRE(blockedthread == pthread_self());
    sigset_t sset;
    interrupts(&sset);
    RUNTIME_CHECK(pthread_sigmask(SIG_BLOCK, &sset, nullptr) == 0);
}
