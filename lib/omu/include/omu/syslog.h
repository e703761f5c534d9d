// System-log facility codes by name.
#pragma once

#include <omu/result.h>

// Stores the facility code of the name `str` (case-insensitive) in
// *facilityp. Results: success, "not found" (*facilityp untouched).
[[nodiscard]] omu_result_t omu_syslog_facilityfromstring(const char *str, int *facilityp);
