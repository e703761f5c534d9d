// The daemon's main(): fatal-error hooks, the start-up sequence (user
// lookup, change of root, logging, detaching, managers, the built-in zone
// driver, the server object), the application loop, and the take-down.
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/app.h>
#include <omu/assertions.h>
#include <omu/backtrace.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/hash.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/os.h>
#include <omu/resource.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omucc/result.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <tarnsrv/skiffd.h>
#include <tarnsrv/builtin.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Brings the daemon up, runs its application loop and takes it down again, with the ns_g_ globals
// as the state the steps share. main() installs the error callbacks, reads the options, creates
// the memory context and calls setup(), which ends with the managers and the server object. The
// loop keeps calling omu_app_run() as long as it returns a reload request. cleanup() then ends the
// tasks before the server object goes, and the memory context is destroyed after both because the
// managers were made from it. The callbacks write to stderr while ns_g_lctx is null and to the log
// afterwards.
char absolute_conffile[1024];

void assertion_failed(const char *file, int line, omu_assertiontype_t type, const char *cond);
// In the attribute, 3 is the position of the format string and 0 says that the arguments come as a
// va_list, so the compiler checks the string alone. It stands on a separate declaration because
// GCC does not accept it in this place on a definition.
void library_fatal_error(const char *file, int line, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void library_unexpected_error(const char *file, int line, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Never returns: both branches end in abort(), so the code behind a failed check does not run on
// with broken state.
void assertion_failed(const char *file, int line, omu_assertiontype_t type, const char *cond) {
    if (ns_g_lctx != nullptr) {
        // A failure while reporting takes the runtime's own handling.
        omu_assertion_setcallback(nullptr);
        // The frame addresses go into a fixed array on the stack, which needs no allocation at a
        // moment when the heap may be damaged. At most 128 frames are requested.
        void *tracebuf[128];
        int nframes = 0;
        omu_result_t result = omu_backtrace_gettrace(tracebuf, 128, &nframes);
        // False when the trace could not be taken or is empty; the headline then lacks ", back
        // trace" and the loop below does not run.
        const bool traced = result == OMU_R_SUCCESS && nframes > 0;
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                      "%s:%d: %s(%s) failed%s", file, line, omu_assertion_typetotext(type), cond,
                      traced ? ", back trace" : "");
        for (int i = 0; traced && i < nframes; i++) {
            const char *fname = nullptr;
            unsigned long offset = 0;
            // A frame without a known symbol is still logged by its bare address, so the frame
            // numbers have no gaps.
            if (omu_backtrace_getsymbol(tracebuf[i], &fname, &offset) == OMU_R_SUCCESS)
                omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN,
                              OMU_LOG_CRITICAL, "#%d %p in %s()+0x%lx", i, tracebuf[i], fname,
                              offset);
            else
                omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN,
                              OMU_LOG_CRITICAL, "#%d %p in ??", i, tracebuf[i]);
        }
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                      "exiting (due to assertion failure)");
    } else {
        fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line, omu_assertion_typetotext(type),
                cond);
        fflush(stderr);
    }
    abort();
}

void library_fatal_error(const char *file, int line, const char *format, va_list args) {
    if (ns_g_lctx != nullptr) {
        // The hook is cleared before the first log call: a fatal error raised by the logging
        // itself would otherwise come back here and recurse.
        omu_error_setfatal(nullptr);
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                      "%s:%d: fatal error:", file, line);
        // A va_list can be walked only once, so each branch hands args to exactly one formatting
        // call.
        omu_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                       format, args);
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                      "exiting (due to fatal error in library)");
    } else {
        fprintf(stderr, "%s:%d: fatal error: ", file, line);
        vfprintf(stderr, format, args);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    abort();
}

// Unlike the two handlers above, this one returns to its caller and leaves its hook installed, so
// that later errors are reported as well. The daemon carries on.
void library_unexpected_error(const char *file, int line, const char *format, va_list args) {
    if (ns_g_lctx != nullptr) {
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_ERROR,
                      "%s:%d: unexpected error:", file, line);
        omu_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_ERROR, format,
                       args);
    } else {
        fprintf(stderr, "%s:%d: unexpected error: ", file, line);
        vfprintf(stderr, format, args);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
}

// Fills the global manager pointers. A failing step reports its own detail and returns
// OMU_R_UNEXPECTED, leaving the managers already made in place, because setup() answers any
// failure by ending the process.
omu_result_t create_managers() {
    // Zero means that no thread count was given. With 8 CPUs and no option there are 8 workers;
    // with -n 2 there are 2, and the line below still says that 8 were found.
    if (ns_g_cpus == 0) ns_g_cpus = ns_g_cpus_detected;
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_INFO,
                  "found %u CPU%s, using %u worker thread%s", ns_g_cpus_detected,
                  ns_g_cpus_detected == 1 ? "" : "s", ns_g_cpus, ns_g_cpus == 1 ? "" : "s");

    omu_result_t result = omu_taskmgr_create(ns_g_mctx, ns_g_cpus, 0, &ns_g_taskmgr);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_taskmgr_create() failed: %s", omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    result = omu_timermgr_create(ns_g_mctx, &ns_g_timermgr);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_timermgr_create() failed: %s", omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    result = omu_socketmgr_create2(ns_g_mctx, &ns_g_socketmgr, ns_main_maxsocks());
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_socketmgr_create() failed: %s", omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    omu_socketmgr_maxudp(ns_g_socketmgr, static_cast<int>(ns_main_maxudp()));
    unsigned int socks = 0;
    // The limit is asked back from the manager, so the log shows the value in force rather than
    // the one requested. A failed query only leaves the line out.
    if (omu_socketmgr_getmaxsockets(ns_g_socketmgr, &socks) == OMU_R_SUCCESS)
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_INFO,
                      "using up to %u sockets", socks);
    result = omu_entropy_create(ns_g_mctx, &ns_g_entropy);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_entropy_create() failed: %s", omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    // Must follow the entropy source, which it is given here. Keys may be as long as a complete
    // name in wire form.
    result = omu_hash_create(ns_g_mctx, ns_g_entropy, DNS_NAME_MAXWIRE);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_hash_create() failed: %s", omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

void destroy_managers() {
    ns_skiffd_shutdown();
    // Runs every task's shutdown to completion, the server's included.
    omu_taskmgr_destroy(&ns_g_taskmgr);
    // Only now: until the last task has ended, a control connection's nonce
    // or a reload still in progress may read the global entropy source.
    if (ns_g_entropy != nullptr) omu_entropy_detach(&ns_g_entropy);
    // Null unless setup() ran with a chroot directory and could open the device.
    if (ns_g_fallbackentropy != nullptr) omu_entropy_detach(&ns_g_fallbackentropy);
    // No task is left by now that could still use a timer or a socket.
    omu_timermgr_destroy(&ns_g_timermgr);
    omu_socketmgr_destroy(&ns_g_socketmgr);
    omu_hash_destroy();
}

// The order is the point of this function. What needs files outside the jail comes before
// ns_os_chroot(), what needs privileges before ns_os_minprivs(), and what starts threads after
// ns_os_daemonize(). Every failure that is checked for ends the process through
// ns_main_earlyfatal().
void setup() {
    ns_os_inituserinfo(ns_g_username);
    ns_os_tzset();
    ns_os_opendevnull();

    char *instance = nullptr;
    // Only the success of the call is remembered; the instance string itself is freed at once.
    ns_smf_got_instance = ns_smf_get_instance(&instance, 0, ns_g_mctx) == OMU_R_SUCCESS;
    if (instance != nullptr) omu_mem_free(ns_g_mctx, instance);

    if (ns_g_chrootdir != nullptr) {
        omu_result_t result = omu_entropy_create(ns_g_mctx, &ns_g_fallbackentropy);
        if (result != OMU_R_SUCCESS)
            ns_main_earlyfatal("omu_entropy_create() failed: %s", omu_result_totext(result));
        // Opened now because the jail may have no such device. Failing to open it costs a warning
        // and the fallback source, while failing to create the source object above is fatal.
        result = omu_entropy_createfilesource(ns_g_fallbackentropy, "/dev/random");
        if (result != OMU_R_SUCCESS) {
            ns_main_earlywarning("could not open pre-chroot entropy source %s: %s", "/dev/random",
                                 omu_result_totext(result));
            omu_entropy_detach(&ns_g_fallbackentropy);
        }
        // The time zone data, one conversion and the crypto library are
        // loaded before the jail hides their files.
        time_t now = time(nullptr);
        struct tm tm;
        (void)localtime_r(&now, &tm);
        (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                      OPENSSL_INIT_ADD_ALL_DIGESTS,
                                  nullptr);
    }

    ns_g_cpus_detected = omu_os_ncpus();

    // Changing the root directory needs privileges that the next call may give up, so the two
    // cannot be swapped.
    ns_os_chroot(ns_g_chrootdir);
    ns_os_minprivs();

    omu_result_t result = ns_log_init(ns_g_username != nullptr);
    if (result != OMU_R_SUCCESS)
        ns_main_earlyfatal("ns_log_init() failed: %s", omu_result_totext(result));

    // Detaching must come before create_managers(): a forked child keeps only the thread that
    // called fork(), so workers started earlier would be missing.
    if (!ns_g_foreground) ns_os_daemonize();

    result = omu_app_start();
    if (result != OMU_R_SUCCESS)
        ns_main_earlyfatal("omu_app_start() failed: %s", omu_result_totext(result));

    // No space stands between the two %s because the saved command line starts with one of its
    // own.
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_NOTICE,
                  "starting TARN %s%s", ns_g_version, ns_main_savedcommandline());
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_NOTICE,
                  "built with %s", ns_g_configargs);

    // The level is tested once up front, so an ordinary start does not walk the symbol table. The
    // loop ends at the first index that has no entry.
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(99))) {
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_DEBUG(99),
                      "Symbol table:");
        const void *addr;
        const char *name;
        for (int i = 0; omu_backtrace_getsymbolfromindex(i, &addr, &name) == OMU_R_SUCCESS; i++)
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_DEBUG(99),
                          "[%d] %p %s", i, addr, name);
    }

    omu_resourcevalue_t old_openfiles = 0;
    (void)omu_resource_getcurlimit(omu_resource_stacksize, &ns_g_initstacksize);
    (void)omu_resource_getcurlimit(omu_resource_datasize, &ns_g_initdatasize);
    (void)omu_resource_getcurlimit(omu_resource_coresize, &ns_g_initcoresize);
    (void)omu_resource_getcurlimit(omu_resource_openfiles, &ns_g_initopenfiles);
    // The limit is read, adjusted and read again, so the message shows what the system granted,
    // for example from 1024 to 4096. ns_g_initopenfiles keeps the adjusted value.
    old_openfiles = ns_g_initopenfiles;
    ns_os_adjustnofile();
    (void)omu_resource_getcurlimit(omu_resource_openfiles, &ns_g_initopenfiles);
    if (old_openfiles != ns_g_initopenfiles)
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_NOTICE,
                      "adjusted limit on open files from %llu to %llu",
                      static_cast<unsigned long long>(old_openfiles),
                      static_cast<unsigned long long>(ns_g_initopenfiles));

    // A relative path is fixed now, so that a later change of working directory cannot make a
    // reload read another file: "etc/a.conf" in "/srv" becomes "/srv/etc/a.conf". This runs after
    // the change of root, so the result is a path inside the jail. The static buffer stays valid
    // for the life of the process.
    if (!omu_file_isabsolute(ns_g_conffile)) {
        result = omu_file_absolutepath(ns_g_conffile, absolute_conffile, sizeof(absolute_conffile));
        if (result != OMU_R_SUCCESS)
            ns_main_earlyfatal("could not construct absolute path of configuration file: %s",
                               omu_result_totext(result));
        ns_g_conffile = absolute_conffile;
    }

    result = omu_time_now(&ns_g_boottime);
    if (result != OMU_R_SUCCESS)
        ns_main_earlyfatal("omu_time_now() failed: %s", omu_result_totext(result));

    result = create_managers();
    if (result != OMU_R_SUCCESS)
        ns_main_earlyfatal("create_managers() failed: %s", omu_result_totext(result));

    ns_builtin_init();
    ns_server_create(ns_g_mctx, &ns_g_server);
}

// The server object outlives the tasks that use it, and the log is closed last so that "exiting"
// can still be written.
void cleanup() {
    destroy_managers();
    ns_server_destroy(&ns_g_server);
    ns_builtin_deinit();
    dns_name_destroy();
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_NOTICE,
                  "exiting");
    ns_log_shutdown();
}

}  // namespace

int main(int argc, char *argv[]) {
    // Installed before anything that can fail; with no log yet, the handlers print to stderr.
    omu_assertion_setcallback(assertion_failed);
    omu_error_setfatal(library_fatal_error);
    omu_error_setunexpected(library_unexpected_error);

    // The name decides the personality before anything else is read.
    ns_main_parsecommandline(argc, argv);

    // Needs the program name, which the command line parser has just set.
    ns_os_init(ns_main_programname());
    dns_result_register();
    dst_result_register();
    omucc_result_register();

    if (ns_g_chrootdir != nullptr) {
        const size_t len = strlen(ns_g_chrootdir);
        // A shared prefix is not enough: with "/jail", the file "/jail/a.conf" draws the warning
        // but "/jailer/a.conf" does not, because the character at index 5 must be a separator.
        // Reading that index stays in bounds, since a match proves the path has at least len
        // characters. The path is looked up inside the jail, where the prefix would count twice.
        if (strncmp(ns_g_chrootdir, ns_g_conffile, len) == 0 &&
            (ns_g_conffile[len] == '/' || ns_g_conffile[len] == '\\'))
            ns_main_earlywarning("config filename (-c %s) contains chroot path (-t %s)",
                                 ns_g_conffile, ns_g_chrootdir);
    }

    // Has to be set before the first context is created, so that the context is covered from its
    // start; bits already set are kept.
    omu_mem_debugging |= ns_main_memdebugging();
    omu_result_t result = omu_mem_create(0, 0, &ns_g_mctx);
    if (result != OMU_R_SUCCESS)
        ns_main_earlyfatal("omu_mem_create() failed: %s", omu_result_totext(result));
    omu_mem_setname(ns_g_mctx, "main", nullptr);

    setup();

    do {
        result = omu_app_run();
        // A reload leaves result unequal to success, so the loop runs again after passing the
        // request on. Any other failure is reported and then turned into success, which ends the
        // loop like a normal shutdown.
        if (result == OMU_R_RELOAD) {
            ns_server_reloadwanted(ns_g_server);
        } else if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("omu_app_run(): %s", omu_result_totext(result));
            result = OMU_R_SUCCESS;
        }
    } while (result != OMU_R_SUCCESS);

    // No service manager on this platform: ns_smf_want_disable has no
    // instance to act on.

    cleanup();

    // Printed after cleanup(), so the figures show what is still allocated once the server is
    // gone. The option and the configured file work independently of each other.
    if (ns_main_wantmemstats()) omu_mem_stats(ns_g_mctx, stdout);
    if (ns_g_memstatistics && ns_main_memstatsfile() != nullptr) {
        FILE *fp = fopen(ns_main_memstatsfile(), "w");
        if (fp != nullptr) {
            omu_mem_stats(ns_g_mctx, fp);
            fclose(fp);
        }
    }
    omu_mem_destroy(&ns_g_mctx);
    omu_mem_checkdestroyed(stderr);

    // Frees the file name, which was needed until the statistics had been written above.
    ns_main_setmemstats(nullptr);
    omu_app_finish();
    ns_os_closedevnull();
    ns_os_shutdown();
    return 0;
}
