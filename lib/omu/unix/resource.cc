// Resource limits of the process through getrlimit/setrlimit, with the
// portable names and the all-ones unlimited value.
#include <omu/assertions.h>
#include <omu/resource.h>
#include <sys/resource.h>

#include <cerrno>

#include "unix/errno2result.h"

namespace {

// Translates the portable constant into the RLIMIT_ number the system calls take. The output is
// written only on success, so callers return on any other result before using it.
omu_result_t resource2rlim(omu_resource_t resource, int *rlim_resource) {
    // The range check relies on coresize being the lowest and stacksize the highest of the enum's
    // values. A value outside aborts here, while one inside without a case below gets
    // OMU_R_NOTIMPLEMENTED.
    REQUIRE(resource >= omu_resource_coresize && resource <= omu_resource_stacksize);
    switch (resource) {
        case omu_resource_coresize:
            *rlim_resource = RLIMIT_CORE;
            return OMU_R_SUCCESS;
        case omu_resource_cputime:
            *rlim_resource = RLIMIT_CPU;
            return OMU_R_SUCCESS;
        case omu_resource_datasize:
            *rlim_resource = RLIMIT_DATA;
            return OMU_R_SUCCESS;
        case omu_resource_filesize:
            *rlim_resource = RLIMIT_FSIZE;
            return OMU_R_SUCCESS;
        case omu_resource_openfiles:
            *rlim_resource = RLIMIT_NOFILE;
            return OMU_R_SUCCESS;
        case omu_resource_stacksize:
            *rlim_resource = RLIMIT_STACK;
            return OMU_R_SUCCESS;
        default:
            return OMU_R_NOTIMPLEMENTED;
    }
}

// RLIM_INFINITY is compared by name because its numeric value is the platform's choice and need
// not equal the portable one.
omu_resourcevalue_t fromrlim(rlim_t v) {
    if (v == RLIM_INFINITY) return OMU_RESOURCE_UNLIMITED;
    return (omu_resourcevalue_t)v;
}

}  // namespace

// Sets the soft and hard limits together. An unprivileged process that lowers a limit this way
// cannot raise it again, since the hard limit drops too.
omu_result_t omu_resource_setlimit(omu_resource_t resource, omu_resourcevalue_t value) {
    int unixresource;
    omu_result_t result = resource2rlim(resource, &unixresource);
    if (result != OMU_R_SUCCESS) return result;

    struct rlimit rl;
    rlim_t rlim_value = value == OMU_RESOURCE_UNLIMITED ? RLIM_INFINITY : (rlim_t)value;
    rl.rlim_cur = rl.rlim_max = rlim_value;
    if (setrlimit(unixresource, &rl) == 0) return OMU_R_SUCCESS;

    // The system may cap the descriptor limit below unlimited: then the
    // soft limit goes as high as the hard limit allows.
    if (resource == omu_resource_openfiles && value == OMU_RESOURCE_UNLIMITED) {
        if (getrlimit(unixresource, &rl) == 0) {
            // The hard limit just read is kept and only the soft one moves: with soft 1024 and
            // hard 4096, both end at 4096 and the caller sees success, although the limit is not
            // unlimited.
            rl.rlim_cur = rl.rlim_max;
            if (setrlimit(unixresource, &rl) == 0) return OMU_R_SUCCESS;
        }
    }
    // After the descriptor fallback, errno comes from the fallback's failing call, not from the
    // first setrlimit.
    return omu__errno2result(errno);
}

// Reports the hard limit, the ceiling up to which the soft limit may be raised.
omu_result_t omu_resource_getlimit(omu_resource_t resource, omu_resourcevalue_t *value) {
    REQUIRE(value != nullptr);
    int unixresource;
    omu_result_t result = resource2rlim(resource, &unixresource);
    if (result != OMU_R_SUCCESS) return result;
    struct rlimit rl;
    INSIST(getrlimit(unixresource, &rl) == 0);
    *value = fromrlim(rl.rlim_max);
    return OMU_R_SUCCESS;
}

// Reports the soft limit, the one the kernel enforces; it can be lower than what
// omu_resource_getlimit returns.
omu_result_t omu_resource_getcurlimit(omu_resource_t resource, omu_resourcevalue_t *value) {
    REQUIRE(value != nullptr);
    int unixresource;
    omu_result_t result = resource2rlim(resource, &unixresource);
    if (result != OMU_R_SUCCESS) return result;
    struct rlimit rl;
    INSIST(getrlimit(unixresource, &rl) == 0);
    *value = fromrlim(rl.rlim_cur);
    return OMU_R_SUCCESS;
}
