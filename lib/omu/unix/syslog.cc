// The system log: facility names and codes of this platform, opening the
// connection, and sending lines (through a hook tests can replace).
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/syslog.h>
#include <strings.h>
#include <syslog.h>

#include <atomic>

#include "unix/syslog_p.h"

namespace {

struct facility {
    int val;
    const char *strval;
};

// The codes are this platform's own constants, so a name always means what
// the system log means by it.
constexpr facility facilities[] = {
    {LOG_KERN, "kern"},     {LOG_USER, "user"},     {LOG_MAIL, "mail"},     {LOG_DAEMON, "daemon"},
    {LOG_AUTH, "auth"},     {LOG_SYSLOG, "syslog"}, {LOG_LPR, "lpr"},       {LOG_NEWS, "news"},
    {LOG_UUCP, "uucp"},     {LOG_CRON, "cron"},     {LOG_LOCAL0, "local0"}, {LOG_LOCAL1, "local1"},
    {LOG_LOCAL2, "local2"}, {LOG_LOCAL3, "local3"}, {LOG_LOCAL4, "local4"}, {LOG_LOCAL5, "local5"},
    {LOG_LOCAL6, "local6"}, {LOG_LOCAL7, "local7"}, {0, nullptr},
};

std::atomic<omu__syslogfunc_t> hook{nullptr};

}  // namespace

omu_result_t omu_syslog_facilityfromstring(const char *str, int *facilityp) {
    REQUIRE(str != nullptr);
    REQUIRE(facilityp != nullptr);
    for (const facility *f = facilities; f->strval != nullptr; f++) {
        if (strcasecmp(f->strval, str) == 0) {
            *facilityp = f->val;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

void omu_log_opensyslog(const char *tag, int options, int facility) {
    openlog(tag, options, facility);
}

void omu__syslog_write(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    omu__syslogfunc_t func = hook.load(std::memory_order_acquire);
    if (func != nullptr)
        func(priority, format, args);
    else
        vsyslog(priority, format, args);
    va_end(args);
}

void omu__syslog_sethook(omu__syslogfunc_t func) {
    hook.store(func, std::memory_order_release);
}
