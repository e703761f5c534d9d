// Fuzz target of the control command dispatcher and the commands behind
// it: the input is one command text, run as the control channel runs it
// (on the server task, with a 1024-byte answer buffer) against a small
// loaded server with a primary zone and a second view. The properties:
// nothing crashes or asserts, every outcome is a result with a text, and
// the answer stays inside its buffer and ends with a NUL.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>
#include <omu/entropy.h>
#include <omu/log.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/result.h>
#include <omucc/sexpr.h>
#include <omucfg/log.h>

#include <tarnsrv/builtin.h>
#include <tarnsrv/control.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include "fuzz_common.h"
#include "server_p.h"
#include "tests/runtime_testutil.h"

#ifdef TARN_TSAN
// The address database's dump (dumpdb) holds every bucket lock at once:
// more locks in one thread than the thread checker's deadlock detector can
// follow, and it ends the run with a check failure of its own. Data races
// are still checked; an explicit TSAN_OPTIONS setting still wins.
extern "C" const char *__tsan_default_options() {
    return "detect_deadlocks=0";
}
#endif

namespace {

const char kZone[] =
    "$TTL 300\n"
    "@ IN SOA ns hostmaster 1 3600 900 604800 300\n"
    "@ IN NS ns\n"
    "ns IN A 192.0.2.1\n"
    "www IN A 192.0.2.10\n";

struct Runtime {
    omu_mem_t *mctx = nullptr;
    std::string dir;
    std::string cwd;

    Runtime() {
        char here[4096];
        if (getcwd(here, sizeof(here)) == nullptr) abort();
        cwd = here;
        mctx = fuzz_mctx();
        ns_g_mctx = mctx;
        omucc_result_register();
        dns_result_register();
        omu_logconfig_t *lcfg = nullptr;
        if (omu_log_create(mctx, &ns_g_lctx, &lcfg) != OMU_R_SUCCESS) abort();
        omu_log_registercategories(ns_g_lctx, ns_g_categorytable);
        omu_log_registermodules(ns_g_lctx, ns_g_moduletable);
        dns_log_init(ns_g_lctx);
        cfg_log_init(ns_g_lctx);
        dns_log_setcontext(ns_g_lctx);
        ns_g_logstderr = true;  // the loads keep this quiet context
        if (srvtest::start_managers(mctx, 2) != OMU_R_SUCCESS) abort();
        // As the daemon's start: the built-in zones' database driver (the
        // managers came with the name hash).
        ns_builtin_init();

        char tmpl[] = "/tmp/controlfuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        std::ofstream(dir + "/example.db") << kZone;
        std::string conf = dir + "/tarnsrv.conf";
        std::ofstream(conf)
            << "key \"k\" { algorithm hmac-md5; secret \"AAECAwQFBgcICQoLDA0ODw==\"; };\n"
            << "controls { };\n"
            << "options { directory \"" << dir << "\"; pid-file none; listen-on { none; };\n"
            << "  dump-file \"" << dir << "/dump.db\"; statistics-file \"" << dir
            << "/stats\";\n  recursing-file \"" << dir << "/recursing\";\n"
            << "  listen-on-v6 { none; }; recursion no; notify no; };\n"
            << "view \"inner\" { match-clients { 10.0.0.0/8; };\n"
            << "  zone \"example.test\" { type master; file \"example.db\"; }; };\n"
            << "view \"outer\" { zone \"example.test\" { type master; file \"example.db\";\n"
            << "  ixfr-from-differences yes; };\n"
            << "  zone \"sec.test\" { type slave; masters { 127.0.0.1 port 9; }; }; };\n";
        ns_g_conffile = strdup(conf.c_str());
        ns_g_defaultsessionkeyfile = strdup((dir + "/session.key").c_str());

        // A limit that cannot be read keeps its built-in default.
        (void)srvtest::record_start_limits();

        nsserver::server_create(mctx, &ns_g_server, OMU_FALSE);
        on_task([] { nsserver::server_prepare(ns_g_server); });
        omu_result_t result = OMU_R_UNEXPECTED;
        on_task([&] {
            result = nsserver::load_configuration(ns_g_conffile, ns_g_server, OMU_TRUE);
            if (result == OMU_R_SUCCESS) result = ns_server_loadzones(ns_g_server, OMU_FALSE);
        });
        if (result != OMU_R_SUCCESS) {
            fprintf(stderr, "loading the server: %s\n", omu_result_totext(result));
            abort();
        }
    }

    // As the daemon's exit: the server task's shutdown work, every task
    // done, then the server and the managers.
    ~Runtime() {
        FUZZ_CHECK(srvtest::stop_server(mctx));
        ns_builtin_deinit();
        omu_entropy_detach(&ns_g_entropy);
        dns_log_setcontext(nullptr);
        omu_log_destroy(&ns_g_lctx);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    // Runs fn as an event of the server task and waits for it.
    void on_task(std::function<void()> fn) {
        FUZZ_CHECK(srvtest::call_on_task(mctx, ns_g_server->task, std::move(fn)));
        // Loads change to the configured directory; the driver's inputs
        // may be named relative to where it started.
        FUZZ_CHECK(chdir(cwd.c_str()) == 0);
    }
};

// "stop" and "halt" end the process's event loop, which this target does
// not run: they are the one thing left out.
bool ends_the_server(const std::string &text) {
    for (const char *word : {"stop", "halt"}) {
        size_t len = strlen(word);
        if (strncasecmp(text.c_str(), word, len) == 0 &&
            (text.size() == len || text[len] == ' ' || text[len] == '\t'))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Runtime rt;
    // The channel's requests are at most 2048 bytes, and a command text is
    // a string: it ends at the first NUL.
    const char *chars = reinterpret_cast<const char *>(data);
    std::string text(chars, strnlen(chars, std::min<size_t>(size, 2000)));
    if (ends_the_server(text)) return 0;

    omucc_sexpr_t *message = nullptr;
    FUZZ_CHECK(omucc_cc_createmessage(1, nullptr, nullptr, 1, 0, 0, &message) == OMU_R_SUCCESS);
    FUZZ_CHECK(omucc_cc_definestring(omucc_cc_section(message, "_data"), "type", text.c_str()) !=
               nullptr);

    unsigned char mem[1024 + 1];
    memset(mem, 0xA5, sizeof(mem));
    omu_buffer_t answer;
    omu_buffer_init(&answer, mem, 1024);
    omu_result_t result = OMU_R_UNEXPECTED;
    rt.on_task([&] { result = ns_control_docommand(message, &answer); });
    omucc_sexpr_free(&message);

    const char *rtext = omucc_result_totext(result);
    FUZZ_CHECK(rtext != nullptr && *rtext != '\0');
    unsigned int used = omu_buffer_usedlength(&answer);
    FUZZ_CHECK(used <= 1024);
    FUZZ_CHECK(mem[1024] == 0xA5);
    // The reply reads the answer as a string: a NUL within what was used,
    // or right after it.
    FUZZ_CHECK(used == 0 || memchr(mem, 0, used) != nullptr || (used < 1024 && mem[used] == 0));
    return 0;
}
