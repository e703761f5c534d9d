// The standard reporters of record loaders: to the DNS library's log, or to
// standard error.
#include <dns/callbacks.h>
#include <dns/log.h>
#include <omu/assertions.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Supplies the error and warning functions that a record loader calls with a printf format, and
// the two initialisers that fill a callback table with them. One initialiser picks the log
// reporters, the other the standard error ones. Both clear the add callback, which the caller has
// to fill in before a load starts.
__attribute__((format(printf, 2, 3))) void stdio_error_warn_callback(dns_rdatacallbacks_t *,
                                                                     const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
}

__attribute__((format(printf, 2, 3))) void omulog_error_callback(dns_rdatacallbacks_t *,
                                                                 const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Goes out at error level; apart from the level, the warning reporter makes the same call.
    omu_log_vwrite(dns_lctx, OMU_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTER, OMU_LOG_ERROR, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 2, 3))) void omulog_warn_callback(dns_rdatacallbacks_t *,
                                                                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, OMU_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTER, OMU_LOG_WARNING, fmt,
                   ap);
    va_end(ap);
}

// Clears what the reporters do not use, so that a table reused from an earlier load keeps no old
// add function or private pointer.
void init(dns_rdatacallbacks_t *callbacks) {
    callbacks->add = nullptr;
    callbacks->add_private = nullptr;
    callbacks->error_private = nullptr;
    callbacks->warn_private = nullptr;
}

}  // namespace

void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks) {
    REQUIRE(callbacks != nullptr);
    init(callbacks);
    callbacks->error = omulog_error_callback;
    callbacks->warn = omulog_warn_callback;
}

// Errors and warnings share one function here, so the output itself does not tell them apart.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks) {
    REQUIRE(callbacks != nullptr);
    init(callbacks);
    callbacks->error = stdio_error_warn_callback;
    callbacks->warn = stdio_error_warn_callback;
}
