// Progress notes and fatal errors of the key generators.
#pragma once

#include <omu/types.h>

// Defined by each generator: its name in messages, and whether notes show.
extern const char *progname;
extern omu_boolean_t verbose;

// With `verbose`, the message and a newline on standard error.
void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// progname, ": ", the message and a newline on standard error; exit 1.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
