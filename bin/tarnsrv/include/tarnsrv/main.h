// The daemon's entry: early reporting that works before and after logging
// exists, the memory-statistics file name, the service-manager instance
// lookup, and the command-line parser the entry runs first.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

// Reports a warning: at warning level in "general"/"main" once logging
// exists, otherwise "<program>: <text>\n" on standard error. Any thread.
void ns_main_earlywarning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports at critical level (or on standard error before logging), logs
// "exiting (due to early fatal error)" when logging exists, and ends the
// process with status 1.
[[noreturn]] void ns_main_earlyfatal(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Replaces the remembered memory-statistics file name by a copy of
// `filename`; null clears it (as does a failed copy).
void ns_main_setmemstats(const char *filename);

// The remembered memory-statistics file name, or null.
const char *ns_main_memstatsfile(void);

// The daemon's own service-manager instance name, allocated from `mctx`
// (the caller frees it). *ins_name must be null. This platform has no
// service manager: the result is always "failure" and *ins_name stays null.
[[nodiscard]] omu_result_t ns_smf_get_instance(char **ins_name, int debug, omu_mem_t *mctx);

// Names the process from argv[0] ("skiffd" selects that personality) and
// reads the command line into the process-wide settings. Every error ends
// the process through ns_main_earlyfatal; "-?", "-v" and "-V" exit 0.
// Split from main() so that the table of options can be tested directly.
void ns_main_parsecommandline(int argc, char *argv[]);

// The program name main() took from argv[0] ("tarnsrv" by default).
const char *ns_main_programname(void);
// The command line as saved for the start-up message: empty or beginning
// with a blank; characters other than letters, digits and "-_./" escaped
// with a backslash; "..." at the end when it filled its 512 bytes.
const char *ns_main_savedcommandline(void);
// Saves argv[1..] as above (ns_main_parsecommandline does it first).
void ns_main_savecommandline(int argc, char *argv[]);

// Memory-debug words of "-m" and the socket and UDP limits of "-S" and
// "-T", as the command line left them (read by the start-up sequence).
unsigned int ns_main_memdebugging(void);
unsigned int ns_main_maxsocks(void);
unsigned int ns_main_maxudp(void);
bool ns_main_wantmemstats(void);  // "-s"
