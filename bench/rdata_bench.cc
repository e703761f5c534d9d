// Record data converted from master-file text to wire form, as the zone
// loader does it: one lexer over many lines, dns_rdata_fromtext per record.
// Reported as records per second for A, NS, SOA and an RRSIG-sized record
// in the generic (\#) form.
#include <benchmark/benchmark.h>
#include <dns/callbacks.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int lines = 4096;

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS) {
        fprintf(stderr, "%s: %s\n", what, omu_result_totext(r));
        abort();
    }
}

// Converts the records of `text` (one per line, `lines` of them) over and
// over; the lexer is rewound after the last line.
void fromtext(benchmark::State &state, dns_rdataclass_t rdclass, dns_rdatatype_t type,
              const std::string &record) {
    dns_result_register();
    omu_mem_t *mctx = nullptr;
    check(omu_mem_create(0, 0, &mctx), "omu_mem_create");
    omu_lex_t *lex = nullptr;
    check(omu_lex_create(mctx, 1024, &lex), "omu_lex_create");
    omu_lexspecials_t specials = {};
    specials[static_cast<unsigned char>('(')] = 1;
    specials[static_cast<unsigned char>(')')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);

    std::string text;
    for (int i = 0; i < lines; i++) text += record + "\n";
    omu_buffer_t source;
    omu_buffer_init(&source, text.data(), static_cast<unsigned int>(text.size()));
    omu_buffer_add(&source, static_cast<unsigned int>(text.size()));
    check(omu_lex_openbuffer(lex, &source), "omu_lex_openbuffer");

    dns_fixedname_t fixed;
    dns_name_t *origin = dns_fixedname_initname(&fixed);
    omu_buffer_t ob;
    char otext[] = "example.";
    omu_buffer_init(&ob, otext, sizeof(otext) - 1);
    omu_buffer_add(&ob, sizeof(otext) - 1);
    check(dns_name_fromtext(origin, &ob, dns_rootname, 0, nullptr), "origin");

    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init(&callbacks);
    static unsigned char out[65536];
    int left = lines;
    size_t bytes = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            (void)omu_lex_close(lex);
            omu_buffer_first(&source);
            check(omu_lex_openbuffer(lex, &source), "omu_lex_openbuffer");
            left = lines;
            state.ResumeTiming();
        }
        omu_buffer_t target;
        omu_buffer_init(&target, out, sizeof(out));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_result_t r =
            dns_rdata_fromtext(&rdata, rdclass, type, lex, origin, 0, mctx, &target, &callbacks);
        if (r != OMU_R_SUCCESS) {
            state.SkipWithError(omu_result_totext(r));
            break;
        }
        benchmark::DoNotOptimize(rdata.data);
        bytes += rdata.length;
        left--;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    (void)omu_lex_close(lex);
    omu_lex_destroy(&lex);
    omu_mem_destroy(&mctx);
}

void BM_FromText_A(benchmark::State &state) {
    fromtext(state, 1, dns_rdatatype_a, "192.0.2.1");
}
void BM_FromText_NS(benchmark::State &state) {
    fromtext(state, 1, dns_rdatatype_ns, "ns1.example.");
}
void BM_FromText_NS_Relative(benchmark::State &state) {
    fromtext(state, 1, dns_rdatatype_ns, "ns1");
}
void BM_FromText_SOA(benchmark::State &state) {
    fromtext(state, 1, dns_rdatatype_soa,
             "ns1.example. hostmaster.example. ( 2024061001 3h 15m 1w 1d )");
}

// The size of an RRSIG made with a 2048-bit RSA key over a name of about
// twenty bytes: 18 fixed bytes, the signer and 256 bytes of signature.
std::string generic_record() {
    const unsigned int n = 18 + 20 + 256;
    std::string text = "\\# " + std::to_string(n) + " (";
    for (unsigned int i = 0; i < n; i++) {
        if (i % 28 == 0) text += " ";
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", (i * 37 + 11) & 0xff);
        text += hex;
    }
    return text + " )";
}

void BM_FromText_Generic294(benchmark::State &state) {
    // A private-use type number: the generic form is copied as it is.
    fromtext(state, 1, 65280, generic_record());
}

}  // namespace

BENCHMARK(BM_FromText_A);
BENCHMARK(BM_FromText_NS);
BENCHMARK(BM_FromText_NS_Relative);
BENCHMARK(BM_FromText_SOA);
BENCHMARK(BM_FromText_Generic294);
BENCHMARK_MAIN();
