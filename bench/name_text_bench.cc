// Names in text form and the comparisons every table uses: a typical
// 4-label name read from text and written as text, an escaped name, and
// canonical comparison, equality and the two hashes.
#include <benchmark/benchmark.h>
#include <dns/name.h>
#include <omu/buffer.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds the one name a benchmark below works on, outside its timed loop. The name lives in fn's
// own storage, so fn must outlast each use of it. A text that does not parse ends the program.
void parse(dns_fixedname_t *fn, const char *text) {
    dns_name_t *name = dns_fixedname_initname(fn);
    omu_buffer_t b;
    omu__buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu__buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
}

// Times the parse alone: the length is taken once, and each pass writes over the same name. The
// root as origin completes a text without a final dot.
void fromtext(benchmark::State &state, const char *text, unsigned int options) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    size_t len = strlen(text);
    for (auto _ : state) {
        // Parsing moves the buffer's read position past the text, so each pass needs a fresh
        // buffer; a reused one would have nothing left to read.
        omu_buffer_t b;
        omu__buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(len));
        omu__buffer_add(&b, static_cast<unsigned int>(len));
        omu_result_t r = dns_name_fromtext(name, &b, dns_rootname, options, nullptr);
        if (r != OMU_R_SUCCESS) abort();
        benchmark::DoNotOptimize(name->length);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FromText4Labels(benchmark::State &state) {
    fromtext(state, "www.example-host.example.com.", 0);
}
BENCHMARK(BM_FromText4Labels);

// The labels have the same lengths as in BM_FromText4Labels, so the gap between the two results is
// the cost of lower-casing.
void BM_FromText4LabelsDowncase(benchmark::State &state) {
    fromtext(state, "WWW.Example-Host.Example.COM.", DNS_NAME_DOWNCASE);
}
BENCHMARK(BM_FromText4LabelsDowncase);

// Without a final dot the root is appended: "host42" becomes 8 bytes of wire form, a length byte,
// six letters and the root.
void BM_FromTextRelativeToRoot(benchmark::State &state) {
    fromtext(state, "host42", 0);
}
BENCHMARK(BM_FromTextRelativeToRoot);

// After C++ unescaping, \. is a dot inside the label, and \032 and \255 are decimal byte values.
// The first label is thus 6 bytes (a, dot, b, space, c, 255), the second 4 ($x@y).
void BM_FromTextEscaped(benchmark::State &state) {
    fromtext(state, "a\\.b\\032c\\255.\\$x\\@y.example.", 0);
}
BENCHMARK(BM_FromTextEscaped);

void BM_ToText4Labels(benchmark::State &state) {
    dns_fixedname_t fn;
    parse(&fn, "www.example-host.example.com.");
    char out[DNS_NAME_FORMATSIZE];
    for (auto _ : state) {
        // Starting the buffer anew sends each pass to the start of out; otherwise the text would
        // pile up until no space was left.
        omu_buffer_t b;
        omu__buffer_init(&b, out, sizeof(out));
        if (dns_name_totext(&fn.name, omu_boolean_false, &b) != OMU_R_SUCCESS) abort();
        benchmark::DoNotOptimize(b.used);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToText4Labels);

// Canonical order compares from the rightmost label and ignores case: com and example match, then
// the 12-byte labels differ only in their last letter (t against u), so www does not decide
// anything.
void BM_Compare(benchmark::State &state) {
    dns_fixedname_t a, b;
    parse(&a, "www.example-host.Example.com.");
    parse(&b, "www.example-hosu.example.COM.");
    for (auto _ : state) benchmark::DoNotOptimize(dns_name_compare(&a.name, &b.name));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compare);

// The names differ only in case, so no early mismatch can end the comparison.
void BM_Equal(benchmark::State &state) {
    dns_fixedname_t a, b;
    parse(&a, "www.example-host.Example.com.");
    parse(&b, "WWW.example-host.example.COM.");
    for (auto _ : state) benchmark::DoNotOptimize(dns_name_equal(&a.name, &b.name));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Equal);

void BM_Hash(benchmark::State &state) {
    dns_fixedname_t a;
    parse(&a, "www.example-host.example.com.");
    for (auto _ : state) benchmark::DoNotOptimize(dns_name_hash(&a.name, omu_boolean_false));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hash);

void BM_FullHash(benchmark::State &state) {
    // The library may call this function several times while it settles the iteration count. The
    // static makes the hash state once per process, before the first dns_name_fullhash.
    static bool made = [] {
        omu_mem_t *mctx = nullptr;
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        return omu_hash_create(mctx, nullptr, 255) == OMU_R_SUCCESS;
    }();
    if (!made) abort();
    dns_fixedname_t a;
    parse(&a, "www.example-host.example.com.");
    for (auto _ : state) benchmark::DoNotOptimize(dns_name_fullhash(&a.name, omu_boolean_false));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullHash);

}  // namespace

BENCHMARK_MAIN();
