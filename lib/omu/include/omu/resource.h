// Soft and hard resource limits of the process, in portable names and
// values (all ones means unlimited).
#pragma once

#include <omu/result.h>
#include <omu/types.h>

typedef enum {
    omu_resource_coresize = 1,
    omu_resource_cputime = 2,
    omu_resource_datasize = 3,
    omu_resource_filesize = 4,
    omu_resource_lockedmemory = 5,
    omu_resource_openfiles = 6,
    omu_resource_processes = 7,
    omu_resource_residentsize = 8,
    omu_resource_stacksize = 9,
} omu_resource_t;

// A limit value; all ones is unlimited.
typedef uint64_t omu_resourcevalue_t;
#define OMU_RESOURCE_UNLIMITED (~(omu_resourcevalue_t)0)

// Sets both the soft and the hard limit. For open files, when the system
// refuses unlimited, the soft limit is raised to the hard limit instead.
// Results: success, "not implemented" (locked memory, processes, resident
// size), or the mapped system error.
[[nodiscard]] omu_result_t omu_resource_setlimit(omu_resource_t resource,
                                                 omu_resourcevalue_t value);
// Stores the hard limit. Results: success, "not implemented".
[[nodiscard]] omu_result_t omu_resource_getlimit(omu_resource_t resource,
                                                 omu_resourcevalue_t *value);
// Stores the soft (current) limit. Results: success, "not implemented".
[[nodiscard]] omu_result_t omu_resource_getcurlimit(omu_resource_t resource,
                                                    omu_resourcevalue_t *value);
