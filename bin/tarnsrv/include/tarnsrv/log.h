// The daemon's logging: its own categories and modules, the logging
// context made at start-up, the start-up channels and category routes,
// and the context's end at exit.
#pragma once

#include <omu/log.h>
#include <omu/result.h>
#include <omu/types.h>

#include <tarnsrv/globals.h>

// The daemon's categories and modules, registered with ns_g_lctx; the
// positions are fixed (position 0 of the categories is an unnamed filler).
extern omu_logcategory_t ns_g_categorytable[];
extern omu_logmodule_t ns_g_moduletable[];

#define NS_LOGCATEGORY_CLIENT (&ns_g_categorytable[1])
#define NS_LOGCATEGORY_NETWORK (&ns_g_categorytable[2])
#define NS_LOGCATEGORY_UPDATE (&ns_g_categorytable[3])
#define NS_LOGCATEGORY_QUERIES (&ns_g_categorytable[4])
#define NS_LOGCATEGORY_UNMATCHED (&ns_g_categorytable[5])
#define NS_LOGCATEGORY_UPDATE_SECURITY (&ns_g_categorytable[6])
#define NS_LOGCATEGORY_QUERY_ERRORS (&ns_g_categorytable[7])

// Messages with no category of their own use the base library's.
#define NS_LOGCATEGORY_GENERAL OMU_LOGCATEGORY_GENERAL

#define NS_LOGMODULE_MAIN (&ns_g_moduletable[0])
#define NS_LOGMODULE_CLIENT (&ns_g_moduletable[1])
#define NS_LOGMODULE_SERVER (&ns_g_moduletable[2])
#define NS_LOGMODULE_QUERY (&ns_g_moduletable[3])
#define NS_LOGMODULE_INTERFACEMGR (&ns_g_moduletable[4])
#define NS_LOGMODULE_UPDATE (&ns_g_moduletable[5])
#define NS_LOGMODULE_XFER_IN (&ns_g_moduletable[6])
#define NS_LOGMODULE_XFER_OUT (&ns_g_moduletable[7])
#define NS_LOGMODULE_NOTIFY (&ns_g_moduletable[8])
#define NS_LOGMODULE_CONTROL (&ns_g_moduletable[9])
#define NS_LOGMODULE_SKIFFD (&ns_g_moduletable[10])

// Creates ns_g_lctx with the daemon's, the DNS library's and the
// configuration library's categories and modules, makes it the base and
// DNS libraries' context, and installs the start-up channels: with `safe`
// (a run-as user is coming) the debug channel discards everything and the
// debug level is 0 until the first load. Results: success, "out of memory",
// the channel's failure (nothing is left behind).
[[nodiscard]] omu_result_t ns_log_init(bool safe);

// Start-up channels: "default_debug" as the file "tarnsrv.run" (unless
// logging to standard error) at the command line's debug level.
[[nodiscard]] omu_result_t ns_log_setdefaultchannels(omu_logconfig_t *lcfg);
// "default_debug" as a null channel and debug level 0 (unless logging to
// standard error, which only sets the level).
[[nodiscard]] omu_result_t ns_log_setsafechannels(omu_logconfig_t *lcfg);
// "default" to "default_syslog" (unless logging to standard error) and
// to "default_debug".
[[nodiscard]] omu_result_t ns_log_setdefaultcategory(omu_logconfig_t *lcfg);
// "unmatched" to "null".
[[nodiscard]] omu_result_t ns_log_setunmatchedcategory(omu_logconfig_t *lcfg);

// Destroys ns_g_lctx and clears the libraries' contexts.
void ns_log_shutdown(void);
