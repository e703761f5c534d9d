// The settable unexpected-error and fatal-error hooks, and RUNTIME_CHECK,
// through which every lock, condition and once-only call is verified.
#pragma once

#include <cstdarg>

#include <omu/types.h>

typedef void (*omu_errorcallback_t)(const char *file, int line, const char *format, va_list args);

// Install a hook; null reinstalls the default.
void omu_error_setunexpected(omu_errorcallback_t cb);
void omu_error_setfatal(omu_errorcallback_t cb);

// Reports a system failure the caller survives; default output is
// "file:line: message\n" on standard error.
void omu_error_unexpected(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Reports through the fatal hook ("file:line: fatal error: message\n" by
// default), then aborts.
[[noreturn]] void omu_error_fatal(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// omu_error_fatal with "RUNTIME_CHECK(expression) failed".
[[noreturn]] void omu_error_runtimecheck(const char *file, int line, const char *expression);

#define UNEXPECTED_ERROR(...) omu_error_unexpected(__FILE_NAME__, __LINE__, __VA_ARGS__)
#define FATAL_ERROR(...) omu_error_fatal(__FILE_NAME__, __LINE__, __VA_ARGS__)

#define RUNTIME_CHECK(cond) \
    ((void)(__builtin_expect(!!(cond), 1) ? 0 : (omu_error_runtimecheck(__FILE_NAME__, __LINE__, #cond), 0)))
