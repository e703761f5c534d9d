// The unexpected-error and fatal-error hooks and the runtime check.
#include <omu/error.h>
#include <omu/msgcat.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Routes printf-style reports through two replaceable callbacks, one for unexpected errors and one
// for fatal ones, both starting out as writers to stderr. After an unexpected error control goes
// back to the caller once the callback returns, while the fatal path ends in abort. A failed
// runtime check is reported as a fatal error with a fixed format.
void default_unexpected(const char *file, int line, const char *format, va_list args) {
    fprintf(stderr, "%s:%d: ", file, line);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
}

void default_fatal(const char *file, int line, const char *format, va_list args) {
    fprintf(stderr, "%s:%d: %s: ", file, line,
            omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FATALERROR, "fatal error"));
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
}

omu_errorcallback_t unexpected_callback = default_unexpected;
omu_errorcallback_t fatal_callback = default_fatal;

}  // namespace

void omu_error_setunexpected(omu_errorcallback_t cb) {
    // Null restores the default, so the reporting functions can call the pointer without testing
    // it.
    unexpected_callback = cb != nullptr ? cb : default_unexpected;
}

void omu_error_setfatal(omu_errorcallback_t cb) {
    fatal_callback = cb != nullptr ? cb : default_fatal;
}

void omu_error_unexpected(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    unexpected_callback(file, line, format, args);
    va_end(args);
}

void omu_error_fatal(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fatal_callback(file, line, format, args);
    va_end(args);
    // Reached whenever the callback returns, so a replacement that merely logs still cannot make a
    // fatal error return.
    abort();
}

void omu_error_runtimecheck(const char *file, int line, const char *expression) {
    omu_error_fatal(file, line, "RUNTIME_CHECK(%s) %s", expression,
                    omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"));
}
