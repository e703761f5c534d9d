// tarnsrv-lint: checks a daemon configuration file without starting the
// daemon: the grammar, the daemon's semantic checks, optionally every
// master zone it names, and optionally prints the file back canonically.
#include <dns/result.h>
#include <omu/commandline.h>
#include <omu/dir.h>
#include <omu/entropy.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>
#include <strings.h>
#include <tarnlib/check.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check-tool.h"

namespace {

const char *program = "tarnsrv-lint";
// Filled in by main before the parser exists, because directory_callback logs through it while the
// file is being parsed.
omu_log_t *logc = nullptr;

[[noreturn]] void usage() {
    fprintf(stderr, "usage: %s [-h] [-j] [-p] [-v] [-z] [-t directory] [tarnsrv.conf]\n", program);
    exit(1);
}

// Runs during parsing, once main has registered it with the parser. It changes the working
// directory of the whole process, so relative zone file names opened later by configure_zone
// resolve against that directory. A failed change is logged against the configuration object and
// handed back to the parser.
omu_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
    OMU_UNUSED(clausename);
    OMU_UNUSED(arg);
    const char *directory = cfg_obj_asstring(obj);
    omu_result_t result = omu_dir_chdir(directory);
    if (result != OMU_R_SUCCESS) {
        cfg_obj_log(obj, logc, OMU_LOG_ERROR, "change directory to '%s' failed: %s\n", directory,
                    omu_result_totext(result));
        return result;
    }
    return OMU_R_SUCCESS;
}

// The sink that cfg_print writes through when -p is given. A short write ends the program with
// status 1 at once, so a truncated listing is not reported as a success.
void output(void *closure, const char *text, int textlen) {
    OMU_UNUSED(closure);
    if (fwrite(text, 1, static_cast<size_t>(textlen), stdout) != static_cast<size_t>(textlen)) {
        perror("fwrite");
        exit(1);
    }
}

// Gives null both for a missing map and for a name the map does not hold, so callers can pass on
// the result of an earlier lookup without testing it.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (map == nullptr || cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

// The first map of the list (zone, view, global options) that has name.
const cfg_obj_t *config_get(const cfg_obj_t *const *maps, const char *name) {
    // The array must end in a null pointer, and its order is the precedence. With check-mx absent
    // from the zone, "fail" in the view and "ignore" in the options, the view's "fail" is returned
    // and the options are not looked at.
    for (int i = 0; maps[i] != nullptr; i++) {
        const cfg_obj_t *obj = get(maps[i], name);
        if (obj != nullptr) return obj;
    }
    return nullptr;
}

// check-names: the zone's own value stands; in a view or the options
// block only the entry for master zones counts.
const cfg_obj_t *get_checknames(const cfg_obj_t *const *maps) {
    for (int i = 0; maps[i] != nullptr; i++) {
        const cfg_obj_t *value = get(maps[i], "check-names");
        if (value == nullptr) continue;
        // A value that is not a list is the zone's own plain mode. A list holds one entry per zone
        // type, and if none is for "master" the search goes on to the next map. With only
        // "check-names slave ignore" in the view and "check-names master warn" in the options, the
        // result is "warn".
        if (!cfg_obj_islist(value)) return value;
        for (const cfg_listelt_t *e = cfg_list_first(value); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *entry = cfg_listelt_value(e);
            if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(entry, "type")), "master") == 0)
                return cfg_tuple_get(entry, "mode");
        }
    }
    return nullptr;
}

// Turns a configured word into two bits of zone_options: "warn" sets only warnbit, "fail" sets
// both, and any other word, such as "ignore", clears both. A null obj, meaning the option is set
// nowhere, counts as "warn". Both bits are settled in each case, so nothing set before shows
// through.
void checkmode(const cfg_obj_t *obj, unsigned int warnbit, unsigned int failbit) {
    const char *mode = obj != nullptr ? cfg_obj_asstring(obj) : "warn";
    if (strcasecmp(mode, "warn") == 0) {
        zone_options |= warnbit;
        zone_options &= ~failbit;
    } else if (strcasecmp(mode, "fail") == 0) {
        zone_options |= warnbit | failbit;
    } else {
        zone_options &= ~(warnbit | failbit);
    }
}

// Here failure is the state with both bits clear, the reverse of checkmode: "warn" sets only
// warnbit, "fail" clears both, and any other word sets both. The bit arguments of the two
// functions therefore cannot be exchanged.
void cnamemode(const cfg_obj_t *obj, unsigned int warnbit, unsigned int ignorebit) {
    const char *mode = obj != nullptr ? cfg_obj_asstring(obj) : "warn";
    if (strcasecmp(mode, "warn") == 0) {
        zone_options |= warnbit;
        zone_options &= ~ignorebit;
    } else if (strcasecmp(mode, "fail") == 0) {
        zone_options &= ~(warnbit | ignorebit);
    } else {
        zone_options |= warnbit | ignorebit;
    }
}

omu_result_t configure_zone(const char *vclass, const char *view, const cfg_obj_t *zconfig,
                            const cfg_obj_t *vconfig, const cfg_obj_t *config, omu_mem_t *mctx) {
    // Starts afresh for each zone, since zone_options is global and would otherwise carry the
    // previous zone's settings into this one.
    zone_options = CHECK_ZONEOPT_MANYERRORS | CHECK_ZONEOPT_CHECKNS;
    const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
    const cfg_obj_t *classobj = cfg_tuple_get(zconfig, "class");
    // The class may be left out of a zone statement; the object is then not a string and the
    // view's class applies.
    const char *zclass = cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : vclass;
    // Room for zone, view and global options plus the null that ends the searches. The zone's map
    // goes in first, so it takes precedence and is also maps[0] below.
    const cfg_obj_t *maps[4];
    int n = 0;
    maps[n++] = cfg_tuple_get(zconfig, "options");
    if (vconfig != nullptr) maps[n++] = cfg_tuple_get(vconfig, "options");
    const cfg_obj_t *options = get(config, "options");
    if (options != nullptr) maps[n++] = options;
    maps[n] = nullptr;

    const cfg_obj_t *zoptions = maps[0];
    const cfg_obj_t *typeobj = get(zoptions, "type");
    if (typeobj == nullptr) return OMU_R_FAILURE;
    // Only master zones read from a file are loaded. Other types, and zones with a "database"
    // clause, count as success without being looked at further.
    if (strcasecmp(cfg_obj_asstring(typeobj), "master") != 0) return OMU_R_SUCCESS;
    if (get(zoptions, "database") != nullptr) return OMU_R_SUCCESS;
    const cfg_obj_t *fileobj = get(zoptions, "file");
    if (fileobj == nullptr) return OMU_R_FAILURE;
    const char *zfile = cfg_obj_asstring(fileobj);

    checkmode(config_get(maps, "check-dup-records"), CHECK_ZONEOPT_CHECKDUPRR,
              CHECK_ZONEOPT_CHECKDUPRRFAIL);
    checkmode(config_get(maps, "check-mx"), CHECK_ZONEOPT_CHECKMX, CHECK_ZONEOPT_CHECKMXFAIL);
    const cfg_obj_t *obj = config_get(maps, "check-integrity");
    // Integrity checking is on unless some level turns it off.
    if (obj == nullptr || cfg_obj_asboolean(obj))
        zone_options |= CHECK_ZONEOPT_CHECKINTEGRITY;
    else
        zone_options &= ~CHECK_ZONEOPT_CHECKINTEGRITY;
    cnamemode(config_get(maps, "check-mx-cname"), CHECK_ZONEOPT_WARNMXCNAME,
              CHECK_ZONEOPT_IGNOREMXCNAME);
    cnamemode(config_get(maps, "check-srv-cname"), CHECK_ZONEOPT_WARNSRVCNAME,
              CHECK_ZONEOPT_IGNORESRVCNAME);
    obj = config_get(maps, "check-sibling");
    // With no setting at any level the bit stays clear, because the reset at the top of this
    // function does not include it.
    if (obj != nullptr) {
        if (cfg_obj_asboolean(obj))
            zone_options |= CHECK_ZONEOPT_CHECKSIBLING;
        else
            zone_options &= ~CHECK_ZONEOPT_CHECKSIBLING;
    }
    obj = get_checknames(maps);
    {
        // Unlike the modes above, an unset check-names means "fail": both bits are set, so bad
        // names are errors and not just warnings.
        const char *mode = obj != nullptr ? cfg_obj_asstring(obj) : "fail";
        if (strcasecmp(mode, "fail") == 0)
            zone_options |= CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKNAMESFAIL;
        else if (strcasecmp(mode, "warn") == 0) {
            zone_options |= CHECK_ZONEOPT_CHECKNAMES;
            zone_options &= ~CHECK_ZONEOPT_CHECKNAMESFAIL;
        } else {
            zone_options &= ~(CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKNAMESFAIL);
        }
    }
    dns_masterformat_t format = dns_masterformat_text;
    obj = config_get(maps, "masterfile-format");
    if (obj != nullptr && strcasecmp(cfg_obj_asstring(obj), "raw") == 0)
        format = dns_masterformat_raw;

    // No zone is asked for in return, since only the result matters here; tarnsrv-vet passes a
    // pointer because it may dump the zone afterwards.
    omu_result_t result = load_zone(mctx, zname, zfile, format, zclass, nullptr);
    if (result != OMU_R_SUCCESS)
        fprintf(stderr, "%s/%s/%s: %s\n", view, zname, zclass, omu_result_totext(result));
    return result;
}

// Loads the zones of one view, or those at the top level of the configuration when vconfig is
// null. The view name serves only to label error messages.
omu_result_t configure_view(const char *vclass, const char *view, const cfg_obj_t *config,
                            const cfg_obj_t *vconfig, omu_mem_t *mctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *zonelist =
        vconfig != nullptr ? get(cfg_tuple_get(vconfig, "options"), "zone") : get(config, "zone");
    for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
        omu_result_t tresult =
            configure_zone(vclass, view, cfg_listelt_value(e), vconfig, config, mctx);
        // A failing zone does not stop the loop, so one run reports every bad zone. Success never
        // overwrites a failure: results of failure, then success, still return the failure.
        if (tresult != OMU_R_SUCCESS) result = tresult;
    }
    return result;
}

omu_result_t load_zones_fromconfig(const cfg_obj_t *config, omu_mem_t *mctx) {
    const cfg_obj_t *views = get(config, "view");
    // Without views the top-level zones are loaded in class IN, and messages carry the label
    // "_default", as in "_default/example.com/IN: ...". When views exist, only the zones inside
    // them are visited.
    if (views == nullptr) return configure_view("IN", "_default", config, nullptr, mctx);
    omu_result_t result = OMU_R_SUCCESS;
    for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *vconfig = cfg_listelt_value(e);
        const cfg_obj_t *classobj = cfg_tuple_get(vconfig, "class");
        const char *vclass = cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : "IN";
        const char *vname = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
        omu_result_t tresult = configure_view(vclass, vname, config, vconfig, mctx);
        if (tresult != OMU_R_SUCCESS) result = tresult;
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    const char *conffile = nullptr;
    bool load_zones = false, print = false;
    int c;

    // Bad options are reported by the '?' case below, under this program's name.
    omu_commandline_errprint = OMU_FALSE;
    while ((c = omu_commandline_parse(argc, argv, "dhjt:pvz")) != -1) {
        switch (c) {
            case 'd':
                debug++;
                break;
            case 'j':
                nomerge = OMU_FALSE;
                break;
            case 't': {
                // Takes effect at once, while options are still being read. The configuration file
                // is opened later, so its path, the default one included, is looked up inside the
                // new root.
                omu_result_t result = omu_dir_chroot(omu_commandline_argument);
                if (result != OMU_R_SUCCESS) {
                    fprintf(stderr, "omu_dir_chroot: %s\n", omu_result_totext(result));
                    exit(1);
                }
                break;
            }
            case 'p':
                print = true;
                break;
            case 'v':
                printf("%s\n", check_version);
                exit(0);
            case 'z':
                load_zones = true;
                // These are the flags that tarnsrv-vet clears for its -i modes "local",
                // "local-sibling" and "none". They are global settings of the shared checking
                // code, so they hold for every zone loaded in this run.
                docheckmx = OMU_FALSE;
                docheckns = OMU_FALSE;
                dochecksrv = OMU_FALSE;
                break;
            case '?':
                // An explicit -? gets the usage text alone; any other unknown letter is named
                // first.
                if (omu_commandline_option != '?')
                    fprintf(stderr, "%s: invalid argument -%c\n", program, omu_commandline_option);
                usage();
            case 'h':
            default:
                usage();
        }
    }
    // At most one operand may remain. With argc 3 and the index at 1 two are left, and 1 + 1 < 3
    // leads to the usage text.
    if (omu_commandline_index + 1 < argc) usage();
    // With no operand this reads the null pointer that ends argv, so the test for null has to come
    // first.
    if (argv[omu_commandline_index] != nullptr && argv[omu_commandline_index][0] != '\0')
        conffile = argv[omu_commandline_index];
    if (conffile == nullptr) conffile = "/usr/local/etc/tarnsrv.conf";

    omu_mem_t *mctx = nullptr;
    omu_entropy_t *ectx = nullptr;
    omu_result_t result = omu_mem_create(0, 0, &mctx);
    // Each step runs only if the one before succeeded, so result holds the first failure. The
    // order matters: everything is created from mctx, and the hash also needs the entropy source.
    if (result == OMU_R_SUCCESS) result = setup_logging(mctx, stdout, &logc);
    if (result == OMU_R_SUCCESS) result = omu_entropy_create(mctx, &ectx);
    if (result == OMU_R_SUCCESS) result = omu_hash_create(mctx, ectx, DNS_NAME_MAXWIRE);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("set-up failed: %s", omu_result_totext(result));
        exit(1);
    }
    dns_result_register();

    cfg_parser_t *parser = nullptr;
    result = cfg_parser_create(mctx, logc, &parser);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("cfg_parser_create: %s", omu_result_totext(result));
        exit(1);
    }
    // Has to be in place before parsing, because the directory change happens while the file is
    // read.
    cfg_parser_setcallback(parser, directory_callback, nullptr);

    int exit_status = 0;
    cfg_obj_t *config = nullptr;
    if (cfg_parse_file(parser, conffile, &cfg_type_tarnsrvconf, &config) != OMU_R_SUCCESS) {
        exit_status = 1;
    } else {
        // Each stage depends on the one before: zones are loaded only from a configuration that
        // passed the semantic checks, and -p prints only when everything requested has passed.
        if (tarnlib_check_tarnsrvconf(config, logc, mctx) != OMU_R_SUCCESS) exit_status = 1;
        if (exit_status == 0 && load_zones && load_zones_fromconfig(config, mctx) != OMU_R_SUCCESS)
            exit_status = 1;
        if (print && exit_status == 0) cfg_print(config, output, nullptr);
        // Needs the parser, so the configuration is released before the parser is destroyed below.
        cfg_obj_destroy(parser, &config);
    }
    fflush(stdout);

    cfg_parser_destroy(&parser);
    dns_name_destroy();
    // The log context is cleared before its log is destroyed. The hash goes before the entropy
    // source it was created with, and the memory context goes last because the rest was allocated
    // from it.
    omu_log_setcontext(nullptr);
    omu_log_destroy(&logc);
    omu_hash_destroy();
    omu_entropy_detach(&ectx);
    omu_mem_destroy(&mctx);
    return exit_status;
}
