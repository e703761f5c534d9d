// Lexer throughput on a generated zone-like text of over 100 MB, read as
// the master-file reader reads it, from a memory buffer and from a file.
#include <benchmark/benchmark.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t TEXT_SIZE = 100u * 1024 * 1024 + 1;

// A zone of the usual record mix: addresses, mail exchangers, aliases,
// quoted texts, comments, continuation lines in parentheses and base64
// signatures, with tab-aligned columns and owner names left out.
const std::string &zone_text() {
    static const std::string text = [] {
        std::string s;
        s.reserve(TEXT_SIZE + 4096);
        s += "$ORIGIN example.com.\n$TTL 3600 ; one hour\n";
        s += "@\tIN\tSOA\tns1 hostmaster (\n\t\t\t2024010101 ; serial\n\t\t\t7200 3600 "
             "1209600 300 )\n";
        char line[512];
        for (unsigned long i = 0; s.size() < TEXT_SIZE; i++) {
            int n = snprintf(line, sizeof(line),
                             "host%lu\t3600\tIN\tA\t192.0.%lu.%lu\n"
                             "\tIN\tAAAA\t2001:db8::%lx:%lx\n"
                             "mail%lu\tIN\tMX\t10 mx%lu.example.net.\n"
                             "www%lu\tIN\tCNAME\thost%lu ; alias\n"
                             "txt%lu\tIN\tTXT\t\"v=spf1 include:_spf.example.net ~all\"\n"
                             "\tIN\tRRSIG\tA 8 3 3600 ( 20240201000000 20240101000000 %lu "
                             "example.com.\n\t\tAwEAAcFf3L9kYl0XrS2pP7w1Yc8zQ0dM5nV+eJh4uT6bG2aK"
                             "oN3sW9xE1fR7yU5iO8pL2kJ4hD6gS0aZ\n\t\tmX3cV5bN7= )\n",
                             i, (i >> 8) & 255, i & 255, i >> 16, i & 0xffff, i, i % 7, i, i, i,
                             i % 65536);
            s.append(line, static_cast<size_t>(n));
        }
        return s;
    }();
    return text;
}

struct lexer {
    lexer() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (omu_lex_create(mctx, 1024, &lex) != OMU_R_SUCCESS) abort();
        omu_lexspecials_t specials = {};
        specials[static_cast<unsigned char>('(')] = 1;
        specials[static_cast<unsigned char>(')')] = 1;
        specials[static_cast<unsigned char>('"')] = 1;
        omu_lex_setspecials(lex, specials);
        omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
    }
    ~lexer() {
        omu_lex_destroy(&lex);
        omu_mem_destroy(&mctx);
    }
    // Reads every token of the current source; returns how many.
    size_t drain(unsigned int options) {
        size_t tokens = 0;
        omu_token_t token;
        for (;;) {
            omu_result_t r = omu_lex_gettoken(lex, options, &token);
            // Signature times are numbers beyond 32 bits: read as a reader
            // that falls back to a string would, by going on.
            if (r == OMU_R_RANGE) continue;
            if (r != OMU_R_SUCCESS) abort();
            if (token.type == omu_tokentype_eof) break;
            tokens++;
        }
        return tokens;
    }
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
};

constexpr unsigned int ZONE_OPTIONS = OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF |
                                      OMU_LEXOPTION_INITIALWS | OMU_LEXOPTION_PARENS |
                                      OMU_LEXOPTION_ESCAPE | OMU_LEXOPTION_QSTRING;

void run_buffer(benchmark::State &state, unsigned int options) {
    const std::string &text = zone_text();
    lexer lx;
    size_t tokens = 0;
    for (auto _ : state) {
        omu_buffer_t b;
        omu__buffer_init(&b, const_cast<char *>(text.data()),
                         static_cast<unsigned int>(text.size()));
        omu__buffer_add(&b, static_cast<unsigned int>(text.size()));
        if (omu_lex_openbuffer(lx.lex, &b) != OMU_R_SUCCESS) abort();
        tokens = lx.drain(options);
        if (omu_lex_close(lx.lex) != OMU_R_SUCCESS) abort();
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

// Strings, quoted strings, specials and line ends: the master-file reader's
// general token call.
void BM_LexZoneBuffer(benchmark::State &state) {
    run_buffer(state, ZONE_OPTIONS);
}

// The same with decimal numbers converted where a token starts with a digit.
void BM_LexZoneBufferNumbers(benchmark::State &state) {
    run_buffer(state, ZONE_OPTIONS | OMU_LEXOPTION_NUMBER);
}

// The same text from a file through the stream layer.
void BM_LexZoneFile(benchmark::State &state) {
    const std::string &text = zone_text();
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/lex-bench-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("cannot create the temporary file");
        return;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    lexer lx;
    size_t tokens = 0;
    for (auto _ : state) {
        if (omu_lex_openfile(lx.lex, path.c_str()) != OMU_R_SUCCESS) abort();
        tokens = lx.drain(ZONE_OPTIONS);
        if (omu_lex_close(lx.lex) != OMU_R_SUCCESS) abort();
        benchmark::DoNotOptimize(tokens);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

BENCHMARK(BM_LexZoneBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LexZoneBufferNumbers)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LexZoneFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
