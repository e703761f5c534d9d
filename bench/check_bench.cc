// The configuration checks at hosting scale: a generated daemon
// configuration of 100,000 zones in two views, with named ACLs that name
// each other, masters lists and keys, parsed by cfg_parse_file and then
// checked by tarnlib_check_tarnsrvconf. The time of each phase is reported
// as a counter, and their ratio (the check should cost no more than the
// parse, and grow linearly with the zones).
//
// LINT_BENCH_CONF=path keeps the generated file there (for the
// tarnsrv-lint and nsd-checkconf comparison script); LINT_BENCH_ZONES
// changes the number of zones.
#include <benchmark/benchmark.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>
#include <tarnlib/check.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned long zone_count() {
    const char *env = getenv("LINT_BENCH_ZONES");
    return env != nullptr ? strtoul(env, nullptr, 10) : 100000;
}

const std::string &conf_path() {
    static const std::string path = [] {
        std::string p;
        const char *env = getenv("LINT_BENCH_CONF");
        if (env != nullptr) {
            p = env;
        } else {
            char tmpl[] = "/tmp/check_benchXXXXXX";
            int fd = mkstemp(tmpl);
            if (fd < 0) abort();
            close(fd);
            p = tmpl;
            static std::string unlink_at_exit;
            unlink_at_exit = p;
            atexit([] { unlink(unlink_at_exit.c_str()); });
        }
        FILE *fp = fopen(p.c_str(), "w");
        if (fp == nullptr) abort();
        fprintf(fp,
                "options {\n\tdirectory \".\";\n\tnotify yes;\n"
                "\tallow-query { clients; };\n};\n"
                "key \"xfr\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2VjcmV0c2VjcmV0\";\n};\n"
                "masters primaries { 192.0.2.1; 198.51.100.1 port 5353; };\n");
        // Named lists naming earlier ones, as large sites write them.
        for (int i = 0; i < 200; i++) {
            fprintf(fp, "acl \"net%d\" { 10.%d.0.0/16; !10.%d.1.0/24; ", i, i, i);
            if (i > 0) fprintf(fp, "net%d; ", i - 1);
            fprintf(fp, "key \"xfr\"; };\n");
        }
        fprintf(fp, "acl clients { net199; localnets; };\n");
        for (int v = 0; v < 2; v++) {
            fprintf(fp, "view \"v%d\" {\n\tmatch-clients { %s; };\n", v,
                    v == 0 ? "clients" : "any");
            for (unsigned long i = v; i < zone_count(); i += 2) {
                fprintf(fp,
                        "\tzone \"zone%06lu.example\" {\n"
                        "\t\ttype slave;\n"
                        "\t\tfile \"slave/db.zone%06lu.example\";\n"
                        "\t\tmasters { primaries; 192.0.2.%lu key \"xfr\"; };\n"
                        "\t\tallow-transfer { net%lu; key \"xfr\"; };\n"
                        "\t\talso-notify { 203.0.113.%lu; 203.0.113.%lu port 5300; };\n"
                        "\t};\n",
                        i, i, 1 + i % 250, i % 200, i % 256, (i + 1) % 256);
            }
            fprintf(fp, "};\n");
        }
        fclose(fp);
        return p;
    }();
    return path;
}

void BM_ParseThenCheck(benchmark::State &state) {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    omu_log_t *lctx = nullptr;
    omu_logconfig_t *lcfg = nullptr;
    if (omu_log_create(mctx, &lctx, &lcfg) != OMU_R_SUCCESS) abort();
    cfg_log_init(lctx);
    double parse_s = 0, check_s = 0;
    int rounds = 0;
    for (auto _ : state) {
        cfg_parser_t *pctx = nullptr;
        cfg_obj_t *tree = nullptr;
        if (cfg_parser_create(mctx, lctx, &pctx) != OMU_R_SUCCESS) abort();
        auto t0 = std::chrono::steady_clock::now();
        if (cfg_parse_file(pctx, conf_path().c_str(), &cfg_type_tarnsrvconf, &tree) !=
            OMU_R_SUCCESS)
            abort();
        auto t1 = std::chrono::steady_clock::now();
        if (tarnlib_check_tarnsrvconf(tree, lctx, mctx) != OMU_R_SUCCESS) abort();
        auto t2 = std::chrono::steady_clock::now();
        parse_s += std::chrono::duration<double>(t1 - t0).count();
        check_s += std::chrono::duration<double>(t2 - t1).count();
        rounds++;
        cfg_obj_destroy(pctx, &tree);
        cfg_parser_destroy(&pctx);
    }
    state.counters["zones"] = static_cast<double>(zone_count());
    state.counters["parse_s"] = parse_s / rounds;
    state.counters["check_s"] = check_s / rounds;
    state.counters["check_over_parse"] = check_s / parse_s;
    omu_log_destroy(&lctx);
    omu_mem_destroy(&mctx);
}
BENCHMARK(BM_ParseThenCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
