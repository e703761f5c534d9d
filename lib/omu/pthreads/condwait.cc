// The wait on a condition variable until an absolute time, kept with the
// time code's conversion of seconds to the system time type.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>
#include <omu/time.h>

#include <cerrno>

namespace {
constexpr int msg_returned = 109;  // "returned", general set
}

omu_result_t omu_condition_waituntil(omu_condition_t *c, omu_mutex_t *m, const struct omu_time *t) {
    REQUIRE(c != nullptr && m != nullptr && t != nullptr);

    time_t seconds;
    omu_result_t result = omu_time_secondsastimet(t, &seconds);
    if (result != OMU_R_SUCCESS) return result;

    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = static_cast<long>(omu_time_nanoseconds(t));

    int presult;
    do {
        presult = pthread_cond_timedwait(c, m, &ts);
        if (presult == 0) return OMU_R_SUCCESS;
        if (presult == ETIMEDOUT) return OMU_R_TIMEDOUT;
    } while (presult == EINTR);

    char strbuf[OMU_STRERRORSIZE];
    omu__strerror(presult, strbuf, sizeof(strbuf));
    UNEXPECTED_ERROR("pthread_cond_timedwait() %s %s",
                     omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, msg_returned, "returned"),
                     strbuf);
    return OMU_R_UNEXPECTED;
}
