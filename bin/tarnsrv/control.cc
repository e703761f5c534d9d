// The control command dispatcher: matches the command word of an
// authenticated request and runs the server's implementation of it, or
// stops the server itself for "stop" and "halt".
#include <cstring>
#include <strings.h>

#include <dns/result.h>
#include <omu/app.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/timer.h>
#include <omu/util.h>
#include <omucc/alist.h>
#include <omucc/cc.h>

#include <tarnsrv/control.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

namespace {

// The command text starts with `word` (ignoring case) followed by its end,
// a blank or a tab.
bool command_compare(const char *text, const char *word) {
    size_t len = strlen(word);
    if (strncasecmp(text, word, len) != 0) return false;
    char next = text[len];
    return next == '\0' || next == ' ' || next == '\t';
}

// "stop" and "halt": without a service manager on this platform the
// first branch never applies; it stays for the shared wording.
omu_result_t stop_server(char *command, omu_buffer_t *text, bool flush) {
    if (ns_smf_got_instance && ns_smf_chroot) return ns_smf_add_message(text);
    if (ns_smf_got_instance) ns_smf_want_disable = true;
    ns_server_flushonshutdown(ns_g_server, flush ? OMU_TRUE : OMU_FALSE);
    ns_os_shutdownmsg(command, text);
    (void)omu_app_shutdown();
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t ns_control_docommand(omucc_sexpr_t *message, omu_buffer_t *text) {
    ns_smf_want_disable = false;
    omucc_sexpr_t *data = omucc_cc_section(message, "_data");
    if (data == nullptr) return OMU_R_FAILURE;
    char *command = nullptr;
    omu_result_t result = omucc_cc_lookupstring(data, "type", &command);
    if (result != OMU_R_SUCCESS) return result;

    bool quiet = command_compare(command, "null") || command_compare(command, "status");
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL,
                  quiet ? OMU_LOG_DEBUG(1) : OMU_LOG_INFO, "received control channel command '%s'",
                  command);

    ns_server_t *server = ns_g_server;
    if (command_compare(command, "reload")) return ns_server_reloadcommand(server, command, text);
    if (command_compare(command, "reconfig")) return ns_server_reconfigcommand(server, command);
    if (command_compare(command, "refresh")) return ns_server_refreshcommand(server, command, text);
    if (command_compare(command, "retransfer"))
        return ns_server_retransfercommand(server, command);
    if (command_compare(command, "halt")) return stop_server(command, text, false);
    if (command_compare(command, "stop")) return stop_server(command, text, true);
    if (command_compare(command, "stats")) return ns_server_dumpstats(server);
    if (command_compare(command, "querylog")) return ns_server_togglequerylog(server);
    // The dump's own failure (a file that cannot be created) reaches the
    // operator; the rest of the dump runs later and is only logged.
    if (command_compare(command, "dumpdb")) return ns_server_dumpdb(server, command);
    if (command_compare(command, "trace")) return ns_server_setdebuglevel(server, command);
    if (command_compare(command, "notrace")) {
        ns_g_debuglevel = 0;
        omu_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
        return OMU_R_SUCCESS;
    }
    if (command_compare(command, "flush")) return ns_server_flushcache(server, command);
    if (command_compare(command, "flushname")) return ns_server_flushname(server, command);
    if (command_compare(command, "status")) return ns_server_status(server, text);
    if (command_compare(command, "tsig-list")) return ns_server_tsiglist(server, text);
    if (command_compare(command, "tsig-delete"))
        return ns_server_tsigdelete(server, command, text);
    if (command_compare(command, "freeze"))
        return ns_server_freeze(server, OMU_TRUE, command, text);
    if (command_compare(command, "unfreeze") || command_compare(command, "thaw"))
        return ns_server_freeze(server, OMU_FALSE, command, text);
    if (command_compare(command, "recursing")) return ns_server_dumprecursing(server);
    if (command_compare(command, "timerpoke")) {
        omu_timermgr_poke(ns_g_timermgr);
        return OMU_R_SUCCESS;
    }
    if (command_compare(command, "null")) return OMU_R_SUCCESS;
    if (command_compare(command, "notify")) return ns_server_notifycommand(server, command, text);
    if (command_compare(command, "validation")) return ns_server_validation(server, command);
    if (command_compare(command, "sign")) return ns_server_sign(server, command);
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, OMU_LOG_WARNING,
                  "unknown control channel command '%s'", command);
    return DNS_R_UNKNOWNCOMMAND;
}
