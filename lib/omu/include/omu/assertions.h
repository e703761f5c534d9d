// Assertions: REQUIRE (preconditions), ENSURE (postconditions), INSIST
// (internal states) and INVARIANT. All are always compiled in; a failure
// calls the assertion hook and aborts.
#pragma once

#include <omu/types.h>

typedef enum {
    omu_assertiontype_require = 0,
    omu_assertiontype_ensure = 1,
    omu_assertiontype_insist = 2,
    omu_assertiontype_invariant = 3,
} omu_assertiontype_t;

typedef void (*omu_assertioncallback_t)(const char *file, int line, omu_assertiontype_t type,
                                        const char *cond);

// The current callback; initially the default, which writes
// "file:line: KIND(cond) failed." to standard error.
extern omu_assertioncallback_t omu_assertion_failed_cb;

// Calls the current callback, then aborts.
[[noreturn]] void omu_assertion_failed(const char *file, int line, omu_assertiontype_t type,
                                       const char *cond);
// Installs cb; null reinstalls the default.
void omu_assertion_setcallback(omu_assertioncallback_t cb);
// "REQUIRE", "ENSURE", "INSIST", "INVARIANT"; null for other values.
const char *omu_assertion_typetotext(omu_assertiontype_t type);

// The condition is stringified here, before any macro in it is expanded,
// so the report shows it as written.
#define OMU__CHECK(kind, cond, text)                                             \
    ((void)(__builtin_expect(!!(cond), 1)                                        \
                ? 0                                                              \
                : (omu_assertion_failed(__FILE_NAME__, __LINE__, kind, text), 0)))

#define REQUIRE(cond) OMU__CHECK(omu_assertiontype_require, cond, #cond)
#define ENSURE(cond) OMU__CHECK(omu_assertiontype_ensure, cond, #cond)
#define INSIST(cond) OMU__CHECK(omu_assertiontype_insist, cond, #cond)
#define INVARIANT(cond) OMU__CHECK(omu_assertiontype_invariant, cond, #cond)
