// The one path by which log code sends a line to the system log, and a
// hook that lets tests see what would be sent.
#pragma once

#include <cstdarg>

// Receives the priority (facility OR level) and the text of each line.
typedef void (*omu__syslogfunc_t)(int priority, const char *format, va_list args);

// Sends one line to the system log (or to the installed hook).
void omu__syslog_write(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Installs a hook in place of the system log; null restores the system log.
void omu__syslog_sethook(omu__syslogfunc_t func);
