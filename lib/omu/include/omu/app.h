// The application context: the main thread's side of the event loop. It
// ignores SIGPIPE, blocks SIGHUP, SIGINT and SIGTERM before other threads
// exist, sends the on-run events and turns those signals into results.
#pragma once

#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

struct omu_appctx;
typedef struct omu_appctx omu_appctx_t;
struct omu_taskmgr;
struct omu_socketmgr;
struct omu_timermgr;

#define OMU_APPCTX_IMPMAGIC OMU_MAGIC('A', 'p', 'c', 'x')
#define OMU_APPCTX_MAGIC OMU_MAGIC('A', 'a', 'p', 'c')
#define OMU_APPCTX_VALID(c) ((c) != nullptr && (c)->impmagic == OMU_APPCTX_IMPMAGIC)

// The type of the events sent when the application starts running.
#define OMU_APPEVENT_RUN (OMU_EVENTCLASS_APP + 1)

// Operation table; every context points at it, callers call directly.
typedef struct omu_appmethods {
    void (*ctxdestroy)(omu_appctx_t **ctxp);
    omu_result_t (*ctxstart)(omu_appctx_t *ctx);
    omu_result_t (*ctxrun)(omu_appctx_t *ctx);
    omu_result_t (*ctxsuspend)(omu_appctx_t *ctx);
    omu_result_t (*ctxshutdown)(omu_appctx_t *ctx);
    void (*ctxfinish)(omu_appctx_t *ctx);
    void (*settaskmgr)(omu_appctx_t *ctx, struct omu_taskmgr *taskmgr);
    void (*setsocketmgr)(omu_appctx_t *ctx, struct omu_socketmgr *socketmgr);
    void (*settimermgr)(omu_appctx_t *ctx, struct omu_timermgr *timermgr);
} omu_appmethods_t;

// Public head of every context.
struct omu_appctx {
    uint32_t impmagic;                // OMU_APPCTX_IMPMAGIC while valid
    uint32_t magic;                   // OMU_APPCTX_MAGIC while valid
    const omu_appmethods_t *methods;  // the operation table
};

// Context operations.
// Initialises the lock (its failure is returned) and clears the flags.
[[nodiscard]] omu_result_t omu__app_ctxstart(omu_appctx_t *ctx);
// Sends the on-run events the first time. The global context then waits
// for signals: "success" after SIGINT or SIGTERM, "reload" after SIGHUP,
// "unexpected error" when the signal set cannot be built. Another context
// returns "success" at once.
[[nodiscard]] omu_result_t omu__app_ctxrun(omu_appctx_t *ctx);
// Requests the end of the run loop, once; the context must be running.
// "success" or "unexpected error" when the signal cannot be sent.
[[nodiscard]] omu_result_t omu__app_ctxshutdown(omu_appctx_t *ctx);
// Requests a reload unless a shutdown was requested; the context must be
// running. "success" or "unexpected error" when the signal cannot be sent.
[[nodiscard]] omu_result_t omu__app_ctxsuspend(omu_appctx_t *ctx);
// Destroys the lock.
void omu__app_ctxfinish(omu_appctx_t *ctx);
// Allocates a context from mctx (attached): "success" or "out of memory".
// omu__app_ctxstart must follow before any other operation.
[[nodiscard]] omu_result_t omu__appctx_create(omu_mem_t *mctx, omu_appctx_t **ctxp);
// Returns a created context's memory and clears *ctxp.
void omu__appctx_destroy(omu_appctx_t **ctxp);
void omu__appctx_settaskmgr(omu_appctx_t *ctx, struct omu_taskmgr *taskmgr);
void omu__appctx_setsocketmgr(omu_appctx_t *ctx, struct omu_socketmgr *socketmgr);
void omu__appctx_settimermgr(omu_appctx_t *ctx, struct omu_timermgr *timermgr);

// Program-level operations on the one global context, which alone owns the
// process's signals.
// Prepares the global context and the signals; call it in the main thread
// before any other thread exists. "success" or "unexpected error".
[[nodiscard]] omu_result_t omu__app_start(void);
// Registers an event for `task`, sent when the application starts running:
// "success", "already running" or "out of memory".
[[nodiscard]] omu_result_t omu__app_onrun(omu_mem_t *mctx, omu_task_t *task,
                                          omu_taskaction_t action, void *arg);
[[nodiscard]] omu_result_t omu__app_run(void);
[[nodiscard]] omu_result_t omu__app_shutdown(void);
[[nodiscard]] omu_result_t omu__app_reload(void);
void omu__app_finish(void);
// Bracket a blocking call of one thread while the application runs: an
// interrupt in between ends the process.
void omu__app_block(void);
void omu__app_unblock(void);

// Short forms.
#define omu_app_start omu__app_start
#define omu_app_onrun omu__app_onrun
#define omu_app_run omu__app_run
#define omu_app_shutdown omu__app_shutdown
#define omu_app_reload omu__app_reload
#define omu_app_finish omu__app_finish
#define omu_app_block omu__app_block
#define omu_app_unblock omu__app_unblock
