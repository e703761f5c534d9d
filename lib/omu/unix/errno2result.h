// Maps system error numbers to result codes (shared by the library's
// operating-system wrappers).
#pragma once

#include <omu/result.h>

// Unknown numbers become "unexpected error" after an unexpected-error report.
omu_result_t omu__errno2result(int posixerrno);
