// Condition variables over POSIX threads. The wait with a deadline lives
// with the time code, which owns the conversion of absolute times.
#include <omu/condition.h>

omu_result_t omu_condition_init(omu_condition_t *c) {
    return pthread_cond_init(c, nullptr) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_condition_wait(omu_condition_t *c, omu_mutex_t *m) {
    return pthread_cond_wait(c, m) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_condition_signal(omu_condition_t *c) {
    return pthread_cond_signal(c) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_condition_broadcast(omu_condition_t *c) {
    return pthread_cond_broadcast(c) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}

omu_result_t omu_condition_destroy(omu_condition_t *c) {
    return pthread_cond_destroy(c) == 0 ? OMU_R_SUCCESS : OMU_R_UNEXPECTED;
}
