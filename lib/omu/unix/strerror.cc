// System error texts, serialised because the platform's strerror may share
// one buffer between threads.
#include <omu/strerror.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/mutex.h>
#include <omu/thread.h>

#include <cstdio>
#include <cstring>

namespace {
omu_once_t once = OMU_ONCE_INIT;
omu_mutex_t omu_strerror_lock;
void init_lock() { RUNTIME_CHECK(omu_mutex_init(&omu_strerror_lock) == OMU_R_SUCCESS); }
}  // namespace

void omu__strerror(int num, char *buf, size_t size) {
    REQUIRE(buf != nullptr);
    RUNTIME_CHECK(omu_once_do(&once, init_lock) == OMU_R_SUCCESS);
    LOCK(&omu_strerror_lock);
    const char *msg = strerror(num);
    if (msg != nullptr)
        snprintf(buf, size, "%s", msg);
    else
        snprintf(buf, size, "Unknown error: %u", unsigned(num));
    UNLOCK(&omu_strerror_lock);
}
