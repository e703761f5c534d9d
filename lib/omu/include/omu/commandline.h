// The command-line option parser every program uses, and its process-wide
// state. Not reentrant: one thread parses one argument vector at a time.
#pragma once

#include <omu/types.h>

// Index in argv of the next argument to examine (initially 1).
extern int omu_commandline_index;
// The option character just examined.
extern int omu_commandline_option;
// The argument of the option just returned, or null.
extern char *omu_commandline_argument;
// Program name used in messages; argv[0] on the first call when still null.
extern char *omu_commandline_progname;
// Print a line on standard error for bad options (initially true).
extern omu_boolean_t omu_commandline_errprint;
// Start again at index 1 on the next call (initially true).
extern omu_boolean_t omu_commandline_reset;

// Returns the next option character of argv as listed in `options` (a
// character followed by ':' takes an argument, left in
// omu_commandline_argument), '?' for an unknown option or (unless options
// begins with ':') a missing argument, ':' for a missing argument when
// options begins with ':', and -1 at the end of the options, with
// omu_commandline_index on the first operand.
int omu_commandline_parse(int argc, char *const *argv, const char *options);
