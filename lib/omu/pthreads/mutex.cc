// Mutexes and mutex blocks over POSIX threads.
#include <omu/mutex.h>
#include <omu/error.h>
#include <omu/strerror.h>

#include <cerrno>

// Turns pthread mutex calls into omu result codes, and adds arrays of mutexes that are built all
// or nothing and a guard that holds one mutex for a scope. At creation ENOMEM keeps its own
// result; other failures are logged with the caller's file and line and come back as unexpected.
omu_result_t omu__mutex_init(omu_mutex_t *mp, const char *file, unsigned int line) {
    int err = pthread_mutex_init(mp, nullptr);
    if (err == 0) return OMU_R_SUCCESS;
    if (err == ENOMEM) return OMU_R_NOMEMORY;
    char strbuf[OMU_STRERRORSIZE];
    omu__strerror(err, strbuf, sizeof(strbuf));
    omu_error_unexpected(file, int(line), "omu_mutex_init() failed: %s", strbuf);
    return OMU_R_UNEXPECTED;
}

omu_result_t omu_mutex_lock(omu_mutex_t *mp) {
    return pthread_mutex_lock(mp) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_mutex_unlock(omu_mutex_t *mp) {
    return pthread_mutex_unlock(mp) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_mutex_trylock(omu_mutex_t *mp) {
    // Any nonzero code is reported as OMU_R_LOCKBUSY, not just EBUSY.
    return pthread_mutex_trylock(mp) == 0 ? OMU_R_SUCCESS : OMU_R_LOCKBUSY;
}

omu_result_t omu_mutex_destroy(omu_mutex_t *mp) {
    return pthread_mutex_destroy(mp) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_mutexblock_init(omu_mutex_t *block, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        omu_result_t result = omu__mutex_init(&block[i], __FILE_NAME__, __LINE__);
        if (result != OMU_R_SUCCESS) {
            // Elements below i are already live, so they are destroyed newest first: a failure at
            // i = 2 destroys 1, then 0.
            while (i > 0) {
                i--;
                DESTROYLOCK(&block[i]);
            }
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu_mutexblock_destroy(omu_mutex_t *block, unsigned int count) {
    for (unsigned int i = 0; i < count; i++)
        if (omu_mutex_destroy(&block[i]) != OMU_R_SUCCESS) return OMU_R_UNEXPECTED;
    return OMU_R_SUCCESS;
}

omu_lockguard::omu_lockguard(omu_mutex_t *mp) : mp_(mp) { LOCK(mp_); }
// The guard keeps only the pointer, so the mutex must outlive it.
omu_lockguard::~omu_lockguard() { UNLOCK(mp_); }
