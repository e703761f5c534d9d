// A logging configuration built from the "logging" statement: one channel
// per "channel" statement, routes per "category" statement, and the
// default routes where the statement names none.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/result.h>
#include <omu/syslog.h>
#include <omucfg/log.h>
#include <syslog.h>
#include <strings.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/logconf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cfgget_p.h"

namespace {

// The result text for a failed open of a log file.
omu_result_t open_error(int err) {
    // Errno becomes a result code so that the message can use omu_result_totext. A code not
    // listed, such as ENOSPC, comes out as OMU_R_UNEXPECTED.
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return OMU_R_NOPERM;
    case ENOENT:
    case ENOTDIR: return OMU_R_FILENOTFOUND;
    case ELOOP:  // a link at the name, refused
    case EISDIR: return OMU_R_INVALIDFILE;
    case ENOMEM: return OMU_R_NOMEMORY;
    default: return OMU_R_UNEXPECTED;
    }
}

using nsserver::mapget;

// Adds one route per destination of a category statement. An unknown category is only logged and
// counts as success, so the rest of the configuration still loads; a channel that cannot be used
// returns an error, which ends the whole configuration.
omu_result_t category_fromconf(const cfg_obj_t *ccat, omu_logconfig_t *lcfg) {
    const char *catname = cfg_obj_asstring(cfg_tuple_get(ccat, "name"));
    omu_logcategory_t *category = omu_log_categorybyname(ns_g_lctx, catname);
    if (category == nullptr) {
        cfg_obj_log(ccat, ns_g_lctx, OMU_LOG_ERROR, "unknown logging category '%s' ignored",
                    catname);
        return OMU_R_SUCCESS;
    }
    const cfg_obj_t *destinations = cfg_tuple_get(ccat, "destinations");
    for (const cfg_listelt_t *e = cfg_list_first(destinations); e != nullptr;
         e = cfg_list_next(e)) {
        const char *channelname = cfg_obj_asstring(cfg_listelt_value(e));
        // The channel is looked up by name, so it has to be in lcfg already. Routes added before a
        // failure are not taken back here; ns_log_configure discards the whole lcfg.
        omu_result_t result = omu_log_usechannel(lcfg, channelname, category, nullptr);
        if (result != OMU_R_SUCCESS) {
            omu_log_write(ns_g_lctx, CFG_LOGCATEGORY_CONFIG, NS_LOGMODULE_SERVER, OMU_LOG_ERROR,
                          "logging channel '%s': %s", channelname, omu_result_totext(result));
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

// Turns a severity clause into a level: none gives OMU_LOG_INFO, a word is matched without regard
// to case, and a number is used as the level itself, so 3 gives 3.
int severity_level(const cfg_obj_t *severity) {
    if (severity == nullptr) return OMU_LOG_INFO;
    if (cfg_obj_isstring(severity)) {
        static constexpr struct {
            const char *word;
            int level;
        } words[] = {{"critical", OMU_LOG_CRITICAL}, {"error", OMU_LOG_ERROR},
                     {"warning", OMU_LOG_WARNING},   {"notice", OMU_LOG_NOTICE},
                     {"info", OMU_LOG_INFO},         {"dynamic", OMU_LOG_DYNAMIC}};
        const char *s = cfg_obj_asstring(severity);
        for (const auto &w : words)
            if (strcasecmp(s, w.word) == 0) return w.level;
        // The grammar is expected to admit just the words in the table, so a new word there needs
        // a row here too.
        INSIST(0 && "severity outside the grammar");
    }
    return static_cast<int>(cfg_obj_asuint32(severity));
}

omu_result_t channel_fromconf(const cfg_obj_t *channel, omu_logconfig_t *lcfg) {
    const char *channelname = cfg_obj_asstring(cfg_map_getname(channel));
    const cfg_obj_t *fileobj = mapget(channel, "file");
    const cfg_obj_t *syslogobj = mapget(channel, "syslog");
    const cfg_obj_t *nullobj = mapget(channel, "null");
    const cfg_obj_t *stderrobj = mapget(channel, "stderr");
    // Each comparison adds 0 or 1, so file with syslog gives 2 and no destination gives 0; both
    // are refused.
    int n = (fileobj != nullptr) + (syslogobj != nullptr) + (nullobj != nullptr) +
            (stderrobj != nullptr);
    if (n != 1) {
        cfg_obj_log(channel, ns_g_lctx, OMU_LOG_ERROR,
                    "channel '%s': exactly one of file, syslog, null, and stderr must be present",
                    channelname);
        return OMU_R_FAILURE;
    }

    // A null channel has no branch below: it keeps this type, and dest goes unused.
    unsigned int type = OMU_LOG_TONULL;
    omu_logdestination_t dest{};
    if (fileobj != nullptr) {
        type = OMU_LOG_TOFILE;
        const cfg_obj_t *pathobj = cfg_tuple_get(fileobj, "file");
        const cfg_obj_t *sizeobj = cfg_tuple_get(fileobj, "size");
        const cfg_obj_t *versionsobj = cfg_tuple_get(fileobj, "versions");
        dest.file.stream = nullptr;
        dest.file.name = const_cast<char *>(cfg_obj_asstring(pathobj));
        // A count such as 5 is taken as it stands, the word "unlimited" selects
        // OMU_LOG_ROLLINFINITE, and anything else, including no clause, means no rolling.
        if (versionsobj != nullptr && cfg_obj_isuint32(versionsobj))
            dest.file.versions = static_cast<int>(cfg_obj_asuint32(versionsobj));
        else if (versionsobj != nullptr && cfg_obj_isstring(versionsobj) &&
                 strcasecmp(cfg_obj_asstring(versionsobj), "unlimited") == 0)
            dest.file.versions = OMU_LOG_ROLLINFINITE;
        else
            dest.file.versions = OMU_LOG_ROLLNEVER;
        dest.file.maximum_size = 0;
        // The bound keeps the cast to a signed offset from overflowing. A size given as a word, or
        // one at or above INT64_MAX, leaves the 0 set above.
        if (sizeobj != nullptr && cfg_obj_isuint64(sizeobj) &&
            cfg_obj_asuint64(sizeobj) < static_cast<omu_uint64_t>(INT64_MAX))
            dest.file.maximum_size = static_cast<omu_offset_t>(cfg_obj_asuint64(sizeobj));
    } else if (syslogobj != nullptr) {
        type = OMU_LOG_TOSYSLOG;
        int facility = LOG_DAEMON;
        // A syslog clause without a facility string stays with LOG_DAEMON.
        if (cfg_obj_isstring(syslogobj))
            (void)omu_syslog_facilityfromstring(cfg_obj_asstring(syslogobj), &facility);
        dest.facility = facility;
    } else if (stderrobj != nullptr) {
        type = OMU_LOG_TOFILEDESC;
        dest.file.stream = stderr;
        dest.file.name = nullptr;
        dest.file.versions = OMU_LOG_ROLLNEVER;
        dest.file.maximum_size = 0;
    }

    unsigned int flags = 0;
    const cfg_obj_t *b;
    // An absent option and an explicit "no" both leave the bit clear.
    if ((b = mapget(channel, "print-category")) != nullptr && cfg_obj_asboolean(b))
        flags |= OMU_LOG_PRINTCATEGORY;
    if ((b = mapget(channel, "print-time")) != nullptr && cfg_obj_asboolean(b))
        flags |= OMU_LOG_PRINTTIME;
    if ((b = mapget(channel, "print-severity")) != nullptr && cfg_obj_asboolean(b))
        flags |= OMU_LOG_PRINTLEVEL;
    int level = severity_level(mapget(channel, "severity"));

    omu_result_t result = omu_log_createchannel(lcfg, channelname, type, level,
                                                type == OMU_LOG_TONULL ? nullptr : &dest, flags);
    if (result != OMU_R_SUCCESS) return result;

    if (type == OMU_LOG_TOFILE) {
        // Try the file now so that a mistake shows at load time; like the
        // channel itself, never through a link planted at the name.
        const char *path = dest.file.name;
        // O_APPEND without O_TRUNC keeps the contents of an existing log, while O_CREAT means that
        // a missing file is left behind empty by this check.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // A failed open is reported but does not fail the configuration; the channel stays in
            // lcfg.
            omu_log_write(ns_g_lctx, CFG_LOGCATEGORY_CONFIG, NS_LOGMODULE_SERVER, OMU_LOG_ERROR,
                          "logging channel '%s' file '%s': %s", channelname, path,
                          omu_result_totext(open_error(errno)));
        } else {
            close(fd);
        }
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// Fills lcfg in the order channels, categories, defaults, and stops at the first error. On failure
// lcfg is destroyed here, and since the pointer came by value the caller's copy is not cleared, so
// it must not be used again. On success lcfg remains the caller's.
omu_result_t ns_log_configure(omu_logconfig_t *lcfg, const cfg_obj_t *logstmt) {
    // Besides adding to lcfg, this sets the debug level on ns_g_lctx at once, which a later
    // failure does not undo.
    omu_result_t result = ns_log_setdefaultchannels(lcfg);
    bool default_set = false, unmatched_set = false;

    const cfg_obj_t *channels = result == OMU_R_SUCCESS ? mapget(logstmt, "channel") : nullptr;
    for (const cfg_listelt_t *e = cfg_list_first(channels);
         e != nullptr && result == OMU_R_SUCCESS; e = cfg_list_next(e))
        result = channel_fromconf(cfg_listelt_value(e), lcfg);

    // Categories wait until the channels exist, because their routes refer to channels by name.
    const cfg_obj_t *categories = result == OMU_R_SUCCESS ? mapget(logstmt, "category") : nullptr;
    for (const cfg_listelt_t *e = cfg_list_first(categories);
         e != nullptr && result == OMU_R_SUCCESS; e = cfg_list_next(e)) {
        const cfg_obj_t *category = cfg_listelt_value(e);
        result = category_fromconf(category, lcfg);
        const char *catname = cfg_obj_asstring(cfg_tuple_get(category, "name"));
        // Naming the category is enough to turn off its default route, even if its destination
        // list is empty.
        if (strcmp(catname, "default") == 0) default_set = true;
        if (strcmp(catname, "unmatched") == 0) unmatched_set = true;
    }

    // A statement that names just "queries" gets both default routes; one that names "default"
    // gets just the unmatched one, which goes to the "null" channel.
    if (result == OMU_R_SUCCESS && !default_set) result = ns_log_setdefaultcategory(lcfg);
    if (result == OMU_R_SUCCESS && !unmatched_set) result = ns_log_setunmatchedcategory(lcfg);
    if (result != OMU_R_SUCCESS) omu_logconfig_destroy(&lcfg);
    return result;
}
