// Threads and once-only calls over POSIX threads.
#include <omu/thread.h>

namespace {
// Starts and joins threads and runs once-only calls, reporting failures of these as
// OMU_R_UNEXPECTED.
constexpr size_t MIN_STACK = 65536;
}

omu_result_t omu_thread_create(omu_threadfunc_t func, omu_threadarg_t arg, omu_thread_t *thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return OMU_R_UNEXPECTED;

    omu_result_t result = OMU_R_SUCCESS;
    size_t stacksize = 0;
    // The stack size is only raised, never lowered: a default of 32768 becomes 65536, while a
    // larger one is kept. The first step that fails skips the rest, so no thread is started.
    if (pthread_attr_getstacksize(&attr, &stacksize) != 0)
        result = OMU_R_UNEXPECTED;
    else if (stacksize < MIN_STACK && pthread_attr_setstacksize(&attr, MIN_STACK) != 0)
        result = OMU_R_UNEXPECTED;
    else if (pthread_create(thread, &attr, func, arg) != 0)
        result = OMU_R_UNEXPECTED;

    // Reached on success and failure alike; a running thread no longer needs the attributes.
    pthread_attr_destroy(&attr);
    return result;
}

omu_result_t omu_thread_join(omu_thread_t thread, omu_threadresult_t *result) {
    return pthread_join(thread, result) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_thread_t omu_thread_self(void) { return pthread_self(); }

void omu_thread_setconcurrency(unsigned int level) { (void)pthread_setconcurrency(int(level)); }

omu_result_t omu_once_do(omu_once_t *once, void (*func)(void)) {
    return pthread_once(once, func) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}
