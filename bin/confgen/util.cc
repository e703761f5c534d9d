// Progress notes and fatal errors of the key generators.
#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void notify(const char *fmt, ...) {
    if (!verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
}

void fatal(const char *format, ...) {
    va_list args;
    fprintf(stderr, "%s: ", progname);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(1);
}
