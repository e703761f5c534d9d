// Progress notes, fatal errors and the shared steps of a run (refused
// options, the memory context) of the key generators.
#include "util.h"

#include <omu/commandline.h>
#include <omu/result.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Sends a generator's messages to standard error and frames its run: create_memory makes the
// context that finish_run later reports on and destroys. notify and fatal read globals the
// generator defines, so progname has to be set before anything can fail.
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

int refused_option_status(const char *program) {
    if (omu_commandline_option == '?') return 0;
    fprintf(stderr, "%s: invalid argument -%c\n", program, omu_commandline_option);
    return 1;
}

omu_mem_t *create_memory(void) {
    omu_mem_t *mctx = nullptr;
    omu_result_t result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS)
        fatal("%s: %s", "create memory context", omu_result_totext(result));
    notify("%s", "create memory context");
    return mctx;
}

// The statistics need a live context, so they come before omu_mem_destroy. A failed flush returns
// 1, so a key lost on a full disk does not end as success.
int finish_run(omu_mem_t **mctxp, omu_boolean_t show_final_mem) {
    if (show_final_mem) omu_mem_stats(*mctxp, stderr);
    omu_mem_destroy(mctxp);
    return fflush(stdout) == 0 ? 0 : 1;
}
