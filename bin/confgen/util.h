// Progress notes, fatal errors and the shared steps of a run (refused
// options, the memory context) of the key generators.
#pragma once

#include <omu/mem.h>
#include <omu/types.h>

// Defined by each generator: its name in messages, and whether notes show.
extern const char *progname;
extern omu_boolean_t verbose;

// With `verbose`, the message and a newline on standard error.
void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// progname, ": ", the message and a newline on standard error; exit 1.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The usage status after the option parser refused an option: 1, after a
// line naming the option under `program`, for an unknown one; 0 for -?.
int refused_option_status(const char *program);
// A new memory context for a generator's run; fatal when none is made.
omu_mem_t *create_memory(void);
// The end of a run: the memory statistics when asked, the context gone,
// and the exit status (1 when standard output could not be flushed).
int finish_run(omu_mem_t **mctxp, omu_boolean_t show_final_mem);
