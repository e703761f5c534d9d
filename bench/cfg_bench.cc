// Configuration parsing at hosting scale: a generated daemon configuration
// of 100,000 zone statements (type, file, masters, allow-transfer,
// also-notify) read by cfg_parse_file, against the lexer alone reading the
// same file with the parser's specials and comments, in the same run. The
// ratio of the two token rates and the resident memory per zone statement
// of the parsed tree are reported as counters.
//
// CFG_BENCH_CONF=path keeps the generated file there (for the nsd-checkconf
// comparison script); CFG_BENCH_ZONES changes the number of zones.
#include <benchmark/benchmark.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned long zone_count() {
    const char *env = getenv("CFG_BENCH_ZONES");
    return env != nullptr ? strtoul(env, nullptr, 10) : 100000;
}

// Writes the configuration once and returns its path.
const std::string &conf_path() {
    static const std::string path = [] {
        std::string p;
        const char *env = getenv("CFG_BENCH_CONF");
        if (env != nullptr) {
            p = env;
        } else {
            char tmpl[] = "/tmp/cfg_benchXXXXXX";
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
                "options {\n\tdirectory \"/var/tarn\";\n\tnotify yes;\n};\n"
                "key \"xfr\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2VjcmV0c2VjcmV0\";\n};\n");
        for (unsigned long i = 0; i < zone_count(); i++) {
            fprintf(fp,
                    "zone \"zone%06lu.example\" {\n"
                    "\ttype slave;\n"
                    "\tfile \"slave/db.zone%06lu.example\";\n"
                    "\tmasters { 192.0.2.%lu; 198.51.100.%lu port 5353; };\n"
                    "\tallow-transfer { 192.0.2.0/24; key \"xfr\"; };\n"
                    "\talso-notify { 203.0.113.%lu; 203.0.113.%lu port 5300; };\n"
                    "};\n",
                    i, i, 1 + i % 250, 1 + (i / 250) % 250, i % 256, (i + 1) % 256);
        }
        if (fclose(fp) != 0) abort();
        return p;
    }();
    return path;
}

// The lexer set up as the configuration parser sets up its own.
omu_lex_t *make_lexer(omu_mem_t *mctx) {
    omu_lex_t *lex = nullptr;
    if (omu_lex_create(mctx, 1024, &lex) != OMU_R_SUCCESS) abort();
    omu_lexspecials_t specials = {};
    for (char c : {'{', '}', ';', '/', '"', '!'}) specials[static_cast<unsigned char>(c)] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(
        lex, OMU_LEXCOMMENTS_SLASHSTAR | OMU_LEXCOMMENTS_SLASHSLASH | OMU_LEXCOMMENTS_HASH);
    return lex;
}

// Reads the whole file as tokens; returns how many.
size_t lex_file(omu_mem_t *mctx) {
    omu_lex_t *lex = make_lexer(mctx);
    if (omu_lex_openfile(lex, conf_path().c_str()) != OMU_R_SUCCESS) abort();
    size_t tokens = 0;
    omu_token_t token;
    for (;;) {
        omu_result_t r = omu_lex_gettoken(
            lex, OMU_LEXOPTION_QSTRING | OMU_LEXOPTION_QSTRINGNEWLINES | OMU_LEXOPTION_EOF, &token);
        if (r != OMU_R_SUCCESS) abort();
        if (token.type == omu_tokentype_eof) break;
        tokens++;
    }
    omu_lex_destroy(&lex);
    return tokens;
}

// Parses the file into a tree and destroys it.
void parse_file(omu_mem_t *mctx) {
    cfg_parser_t *pctx = nullptr;
    if (cfg_parser_create(mctx, nullptr, &pctx) != OMU_R_SUCCESS) abort();
    cfg_obj_t *tree = nullptr;
    if (cfg_parse_file(pctx, conf_path().c_str(), &cfg_type_tarnsrvconf, &tree) != OMU_R_SUCCESS)
        abort();
    cfg_obj_destroy(pctx, &tree);
    cfg_parser_destroy(&pctx);
}

// Resident set size in bytes.
size_t rss_bytes() {
    FILE *fp = fopen("/proc/self/statm", "r");
    if (fp == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    if (fscanf(fp, "%lu %lu", &size, &resident) != 2) resident = 0;
    fclose(fp);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t token_count() {
    static const size_t n = [] {
        omu_mem_t *mctx = nullptr;
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        size_t t = lex_file(mctx);
        omu_mem_destroy(&mctx);
        return t;
    }();
    return n;
}

// The memory a parsed tree of the whole file holds, measured once in a
// fresh memory context before any parse has run in this process: resident
// memory with the tree alive, less resident memory before the parse.
double rss_per_zone() {
    static const double per_zone = [] {
        omu_mem_t *mctx = nullptr;
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        size_t before = rss_bytes();
        cfg_parser_t *pctx = nullptr;
        if (cfg_parser_create(mctx, nullptr, &pctx) != OMU_R_SUCCESS) abort();
        cfg_obj_t *tree = nullptr;
        if (cfg_parse_file(pctx, conf_path().c_str(), &cfg_type_tarnsrvconf, &tree) !=
            OMU_R_SUCCESS)
            abort();
        size_t after = rss_bytes();
        cfg_obj_destroy(pctx, &tree);
        cfg_parser_destroy(&pctx);
        omu_mem_destroy(&mctx);
        return after > before ? double(after - before) / double(zone_count()) : 0.0;
    }();
    return per_zone;
}

void BM_LexerAlone(benchmark::State &state) {
    size_t tokens = token_count();
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    for (auto _ : state) benchmark::DoNotOptimize(lex_file(mctx));
    omu_mem_destroy(&mctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens));
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_ParseFile(benchmark::State &state) {
    double per_zone = rss_per_zone();
    size_t tokens = token_count();
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    for (auto _ : state) parse_file(mctx);
    omu_mem_destroy(&mctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens));
    state.counters["zones"] = static_cast<double>(zone_count());
    state.counters["rss_bytes_per_zone"] = per_zone;
}

// Both readers alternately in one loop, so that the ratio of their token
// rates is taken under the same machine load.
void BM_ParseVsLexer(benchmark::State &state) {
    double per_zone = rss_per_zone();
    size_t tokens = token_count();
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    double lex_s = 0, parse_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lex_file(mctx));
        auto t1 = std::chrono::steady_clock::now();
        parse_file(mctx);
        auto t2 = std::chrono::steady_clock::now();
        lex_s += std::chrono::duration<double>(t1 - t0).count();
        parse_s += std::chrono::duration<double>(t2 - t1).count();
    }
    omu_mem_destroy(&mctx);
    double n = static_cast<double>(state.iterations());
    state.counters["lexer_tokens_per_s"] = double(tokens) * n / lex_s;
    state.counters["parser_tokens_per_s"] = double(tokens) * n / parse_s;
    state.counters["parser_to_lexer_rate"] = lex_s / parse_s;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["rss_bytes_per_zone"] = per_zone;
}

}  // namespace

BENCHMARK(BM_LexerAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseVsLexer)->Unit(benchmark::kMillisecond)->MinTime(4.0);

BENCHMARK_MAIN();
