// The daemon's logging context: its categories and modules, the start-up
// channels and routes, and the context's end at exit.
#include <dns/log.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omucfg/log.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

// Position 0 is an unnamed filler so that the named categories keep their
// positions; nothing is written to it.
omu_logcategory_t ns_g_categorytable[] = {
    {"", 0},
    {"client", 0},
    {"network", 0},
    {"update", 0},
    {"queries", 0},
    {"unmatched", 0},
    {"update-security", 0},
    {"query-errors", 0},
    {nullptr, 0},
};

omu_logmodule_t ns_g_moduletable[] = {
    {"main", 0},    {"client", 0},   {"server", 0},   {"query", 0},
    {"interfacemgr", 0}, {"update", 0}, {"xfer-in", 0}, {"xfer-out", 0},
    {"notify", 0},  {"control", 0},  {"skiffd", 0},   {nullptr, 0},
};

omu_result_t ns_log_init(bool safe) {
    REQUIRE(ns_g_lctx == nullptr);
    ns_g_categories = ns_g_categorytable;
    ns_g_modules = ns_g_moduletable;

    omu_logconfig_t *lcfg = nullptr;
    omu_result_t result = omu_log_create(ns_g_mctx, &ns_g_lctx, &lcfg);
    if (result != OMU_R_SUCCESS) return result;

    omu_log_registercategories(ns_g_lctx, ns_g_categories);
    omu_log_registermodules(ns_g_lctx, ns_g_modules);
    omu_log_setcontext(ns_g_lctx);
    dns_log_init(ns_g_lctx);
    dns_log_setcontext(ns_g_lctx);
    cfg_log_init(ns_g_lctx);

    result = safe ? ns_log_setsafechannels(lcfg) : ns_log_setdefaultchannels(lcfg);
    if (result == OMU_R_SUCCESS) result = ns_log_setdefaultcategory(lcfg);
    if (result != OMU_R_SUCCESS) {
        omu_log_destroy(&ns_g_lctx);
        omu_log_setcontext(nullptr);
        dns_log_setcontext(nullptr);
    }
    return result;
}

omu_result_t ns_log_setdefaultchannels(omu_logconfig_t *lcfg) {
    // With standard error as the log, the predefined "default_debug"
    // (standard error) is what we want; otherwise it becomes a file.
    if (!ns_g_logstderr) {
        omu_logdestination_t destination{};
        destination.file.stream = nullptr;
        destination.file.name = const_cast<char *>("tarnsrv.run");
        destination.file.versions = OMU_LOG_ROLLNEVER;
        destination.file.maximum_size = 0;
        omu_result_t result =
            omu_log_createchannel(lcfg, "default_debug", OMU_LOG_TOFILE, OMU_LOG_DYNAMIC,
                                  &destination, OMU_LOG_PRINTTIME | OMU_LOG_DEBUGONLY);
        if (result != OMU_R_SUCCESS) return result;
    }
    omu_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
    return OMU_R_SUCCESS;
}

omu_result_t ns_log_setsafechannels(omu_logconfig_t *lcfg) {
    if (!ns_g_logstderr) {
        omu_result_t result =
            omu_log_createchannel(lcfg, "default_debug", OMU_LOG_TONULL, OMU_LOG_DYNAMIC, nullptr, 0);
        if (result != OMU_R_SUCCESS) return result;
        // No debug file may be written before the user switch: it would be
        // root's, in a directory the user may control.
        omu_log_setdebuglevel(ns_g_lctx, 0);
    } else {
        omu_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
    }
    return OMU_R_SUCCESS;
}

omu_result_t ns_log_setdefaultcategory(omu_logconfig_t *lcfg) {
    if (!ns_g_logstderr) {
        omu_result_t result =
            omu_log_usechannel(lcfg, "default_syslog", OMU_LOGCATEGORY_DEFAULT, nullptr);
        if (result != OMU_R_SUCCESS) return result;
    }
    return omu_log_usechannel(lcfg, "default_debug", OMU_LOGCATEGORY_DEFAULT, nullptr);
}

omu_result_t ns_log_setunmatchedcategory(omu_logconfig_t *lcfg) {
    return omu_log_usechannel(lcfg, "null", NS_LOGCATEGORY_UNMATCHED, nullptr);
}

void ns_log_shutdown(void) {
    if (ns_g_lctx != nullptr) omu_log_destroy(&ns_g_lctx);
    omu_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
}
