// Logging: contexts, registered categories and modules, configurations of
// channels (null, system log, file, open stream) routed per category, and
// the write entry points with their line format and duplicate suppression.
#pragma once

#include <omu/file.h>
#include <omu/mem.h>
#include <omu/msgcat.h>
#include <omu/result.h>
#include <omu/syslog.h>
#include <omu/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

// Message levels; debug levels are 1 and up. A channel level of 0 is
// dynamic: it follows the context's debug level.
#define OMU_LOG_DEBUG(level) (level)
#define OMU_LOG_DYNAMIC 0
#define OMU_LOG_INFO (-1)
#define OMU_LOG_NOTICE (-2)
#define OMU_LOG_WARNING (-3)
#define OMU_LOG_ERROR (-4)
#define OMU_LOG_CRITICAL (-5)

// Channel types.
#define OMU_LOG_TONULL 1u
#define OMU_LOG_TOSYSLOG 2u
#define OMU_LOG_TOFILE 3u
#define OMU_LOG_TOFILEDESC 4u

// Channel flags.
#define OMU_LOG_PRINTTIME 0x0001u
#define OMU_LOG_PRINTLEVEL 0x0002u
#define OMU_LOG_PRINTCATEGORY 0x0004u
#define OMU_LOG_PRINTMODULE 0x0008u
#define OMU_LOG_PRINTTAG 0x0010u
#define OMU_LOG_PRINTALL 0x001Fu
#define OMU_LOG_DEBUGONLY 0x1000u
#define OMU_LOG_OPENERR 0x8000u  // internal: a failure already reported

// File `versions`: n >= 0 old versions kept on a roll, or these.
#define OMU_LOG_ROLLINFINITE (-1)  // keep every version
#define OMU_LOG_ROLLNEVER (-2)     // never roll; stop writing when full

// The longest message text, with its NUL.
#define OMU_LOG_BUFFERSIZE 8192

struct omu_log;
struct omu_logconfig;
struct omu_logchannel;
typedef struct omu_log omu_log_t;              // a logging context
typedef struct omu_logconfig omu_logconfig_t;  // a configuration of channels
typedef struct omu_logchannel omu_logchannel_t;

// A category; callers pass arrays ending with a record whose name is null.
typedef struct omu_logcategory {
    const char *name;  // the category's name
    unsigned int id;   // assigned at registration
} omu_logcategory_t;

// A module; arrays as for categories.
typedef struct omu_logmodule {
    const char *name;  // the module's name
    unsigned int id;   // assigned at registration
} omu_logmodule_t;

// The destination of a file or file-descriptor channel.
typedef struct omu_logfile {
    FILE *stream;                   // null while a file channel is closed
    char *name;                     // the path (file channels), else null
    int versions;                   // old versions kept, or a ROLL value
    omu_offset_t maximum_size;      // bytes; 0 = no limit
    omu_boolean_t maximum_reached;  // the file has grown past maximum_size
} omu_logfile_t;

// Where a channel's output goes, by type.
typedef union omu_logdestination {
    omu_logfile_t file;  // file and file-descriptor channels
    int facility;        // syslog channels: the facility code
} omu_logdestination_t;

// The base library's categories ("default", "general") and modules
// ("socket", "time", "interface", "timer", "file").
extern omu_logcategory_t omu_categories[];
extern omu_logmodule_t omu_modules[];
#define OMU_LOGCATEGORY_DEFAULT (&omu_categories[0])
#define OMU_LOGCATEGORY_GENERAL (&omu_categories[1])
#define OMU_LOGMODULE_SOCKET (&omu_modules[0])
#define OMU_LOGMODULE_TIME (&omu_modules[1])
#define OMU_LOGMODULE_INTERFACE (&omu_modules[2])
#define OMU_LOGMODULE_TIMER (&omu_modules[3])
#define OMU_LOGMODULE_FILE (&omu_modules[4])

// The context the base library's own messages go to; null (messages
// dropped) until a program sets it.
extern omu_log_t *omu_lctx;

// Creates a context with the base categories and modules and a fresh
// configuration in use (also stored in *lcfgp when lcfgp is given).
// Results: success, "out of memory", or a mutex-creation failure.
[[nodiscard]] omu_result_t omu_log_create(omu_mem_t *mctx, omu_log_t **lctxp,
                                          omu_logconfig_t **lcfgp);
// Destroys the context and its configuration in use; clears *lctxp.
void omu_log_destroy(omu_log_t **lctxp);

// A new configuration with the channels "default_syslog", "default_stderr",
// "default_debug" and "null", routing nothing, not in use.
// Results: success, "out of memory".
[[nodiscard]] omu_result_t omu_logconfig_create(omu_log_t *lctx, omu_logconfig_t **lcfgp);
// The configuration in use.
omu_logconfig_t *omu_logconfig_get(omu_log_t *lctx);
// Puts `lcfg` in use and destroys the one it replaces.
// Results: success, "out of memory" (nothing changed).
[[nodiscard]] omu_result_t omu_logconfig_use(omu_log_t *lctx, omu_logconfig_t *lcfg);
// Destroys a configuration that is not in use; clears *lcfgp.
void omu_logconfig_destroy(omu_logconfig_t **lcfgp);

// Registers a null-name-terminated array, numbering its records; the array
// belongs to the context from then on and must stay where it is.
void omu_log_registercategories(omu_log_t *lctx, omu_logcategory_t categories[]);
void omu_log_registermodules(omu_log_t *lctx, omu_logmodule_t modules[]);
// The record of that exact name, or null.
omu_logcategory_t *omu_log_categorybyname(omu_log_t *lctx, const char *name);
omu_logmodule_t *omu_log_modulebyname(omu_log_t *lctx, const char *name);

// Adds a channel (newest first). `destination` may be null only for the
// null type. Results: success, "out of memory".
[[nodiscard]] omu_result_t omu_log_createchannel(omu_logconfig_t *lcfg, const char *name,
                                                 unsigned int type, int level,
                                                 const omu_logdestination_t *destination,
                                                 unsigned int flags);
// Routes `category` (null: every registered category) to the newest
// channel called `name`, for `module` only when it is given.
// Results: success, "not found", "out of memory".
[[nodiscard]] omu_result_t omu_log_usechannel(omu_logconfig_t *lcfg, const char *name,
                                              const omu_logcategory_t *category,
                                              const omu_logmodule_t *module);

// Sets omu_lctx.
void omu_log_setcontext(omu_log_t *lctx);

// The context's debug level; setting 0 closes debug-only file channels.
void omu_log_setdebuglevel(omu_log_t *lctx, unsigned int level);
unsigned int omu_log_getdebuglevel(omu_log_t *lctx);

// Seconds within which write-once entry points drop a repeated text.
void omu_log_setduplicateinterval(omu_logconfig_t *lcfg, unsigned int interval);
unsigned int omu_log_getduplicateinterval(omu_logconfig_t *lcfg);

// Sets (a copy of) the tag; null or "" clears it.
// Results: success, "out of memory" (the tag is then cleared).
[[nodiscard]] omu_result_t omu_log_settag(omu_logconfig_t *lcfg, const char *tag);
// The configuration's own tag text, or null.
char *omu_log_gettag(omu_logconfig_t *lcfg);

// The highest level any context of the process has been set up to take:
// the highest of every configuration's channel levels and every debug level
// set, never lowered. A message above it cannot be written by any context,
// which is what most debugging lines on busy paths find: they are turned
// away here without a call.
extern std::atomic<int> omu__log_ceiling;
// omu_log_wouldlog's test of the context and its configuration in use.
omu_boolean_t omu__log_wouldlog(omu_log_t *lctx, int level);

// True when some channel of the configuration in use could take a message
// of `level`; false for a null context. Takes no lock.
inline omu_boolean_t omu_log_wouldlog(omu_log_t *lctx, int level) {
    if (level > omu__log_ceiling.load(std::memory_order_relaxed)) return OMU_FALSE;
    return omu__log_wouldlog(lctx, level);
}

// The write entry points. A null context writes nothing; `level` is never
// 0. The "1" forms drop a text already written within the duplicate
// interval; the "i" forms take the format from a message catalogue, with
// `format` as the default text.
void omu_log_write(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module, int level,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));
void omu_log_vwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
void omu_log_write1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *format, ...) __attribute__((format(printf, 5, 6)));
void omu_log_vwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
void omu_log_iwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format, ...)
    __attribute__((format(printf, 8, 9)));
void omu_log_ivwrite(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
                     va_list args) __attribute__((format(printf, 8, 0)));
void omu_log_iwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                     int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format, ...)
    __attribute__((format(printf, 8, 9)));
void omu_log_ivwrite1(omu_log_t *lctx, omu_logcategory_t *category, omu_logmodule_t *module,
                      int level, omu_msgcat_t *msgcat, int msgset, int msg, const char *format,
                      va_list args) __attribute__((format(printf, 8, 0)));

// Closes the open streams of the file channels of the configuration in
// use; they reopen (and roll when due) on their next message.
void omu_log_closefilelogs(omu_log_t *lctx);

// Opens the system-log connection (the C library's openlog).
void omu_log_opensyslog(const char *tag, int options, int facility);
