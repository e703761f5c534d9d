// Names in wire form: names read per second (plain, through a pointer,
// lower-cased, and the longest pointer chain accepted), names read out of
// record data, and the names of a compressed 20-name response rendered per
// second.
#include <benchmark/benchmark.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> wire(const std::string &text) {
    std::vector<unsigned char> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), text.begin() + start, text.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Reads the name at `start` of msg into a fixed name, over and over.
void readloop(benchmark::State &state, std::vector<unsigned char> msg, unsigned int start,
              unsigned int options) {
    omu_buffer_t source;
    omu__buffer_init(&source, msg.data(), static_cast<unsigned int>(msg.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(msg.size()));
    omu__buffer_setactive(&source, source.used);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    dns_decompress_setmethods(&dctx, DNS_COMPRESS_GLOBAL14);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    for (auto _ : state) {
        source.current = start;
        omu_result_t r = dns_name_fromwire(name, &source, &dctx, options, nullptr);
        if (r != OMU_R_SUCCESS) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(name->length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// A typical name: www.example.com. (four labels with the root).
void BM_FromWire4Labels(benchmark::State &state) {
    readloop(state, wire("www.example.com."), 0, 0);
}
BENCHMARK(BM_FromWire4Labels);

void BM_FromWire4LabelsDowncase(benchmark::State &state) {
    readloop(state, wire("WWW.Example.COM."), 0, DNS_NAME_DOWNCASE);
}
BENCHMARK(BM_FromWire4LabelsDowncase);

// An answer owner "mail" + pointer to the question's example.com.
void BM_FromWireCompressed(benchmark::State &state) {
    std::vector<unsigned char> msg(12, 0);
    std::vector<unsigned char> q = wire("www.example.com.");
    msg.insert(msg.end(), q.begin(), q.end());
    msg.insert(msg.end(), {0, 1, 0, 1});
    unsigned int at = static_cast<unsigned int>(msg.size());
    msg.insert(msg.end(), {4, 'm', 'a', 'i', 'l', 0xc0, 16});
    readloop(state, msg, at, 0);
}
BENCHMARK(BM_FromWireCompressed);

// The worst a hostile name can cost: 127 pointers, each to the one before.
void BM_FromWireChain127(benchmark::State &state) {
    std::vector<unsigned char> msg = wire("a.");
    unsigned int prev = 0;
    for (int i = 0; i < 127; i++) {
        unsigned int at = static_cast<unsigned int>(msg.size());
        msg.push_back(static_cast<unsigned char>(0xc0 | (prev >> 8)));
        msg.push_back(static_cast<unsigned char>(prev));
        prev = at;
    }
    readloop(state, msg, prev, 0);
}
BENCHMARK(BM_FromWireChain127);

// A name read out of record data (the server name of an NS record), as
// the additional-data and glue code read one: in place without an offsets
// table (arg 0), in place with one (1), copied into a fixed name's buffer (2).
void BM_FromRegion(benchmark::State &state) {
    std::vector<unsigned char> data = wire("ns1.sub.example.com.");
    const omu_region_t r = {data.data(), static_cast<unsigned int>(data.size())};
    dns_offsets_t offsets;
    dns_fixedname_t fixed;
    dns_name_t *copied = dns_fixedname_initname(&fixed);
    for (auto _ : state) {
        dns_name_t inplace;
        dns_name_t *name = &inplace;
        if (state.range(0) == 2) {
            name = copied;
        } else {
            dns_name_init(&inplace, state.range(0) == 1 ? offsets : nullptr);
        }
        dns_name_fromregion(name, &r);
        benchmark::DoNotOptimize(name->labels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromRegion)->Arg(0)->Arg(1)->Arg(2);

// The names of a typical response to www.example.com. A: the question, a
// CNAME chain, answers, NS records, glue and SOA names, all sharing
// suffixes. Each iteration renders all 20 into a fresh message with a
// fresh compression context.
void BM_RenderResponse20(benchmark::State &state) {
    const char *texts[20] = {
        "www.example.com.",
        "www.example.com.",
        "web.cdn.example.com.",
        "web.cdn.example.com.",
        "web.cdn.example.com.",
        "cdn.example.com.",
        "example.com.",
        "ns1.example.com.",
        "example.com.",
        "ns2.example.com.",
        "example.com.",
        "ns.example.net.",
        "ns1.example.com.",
        "ns1.example.com.",
        "ns2.example.com.",
        "ns2.example.com.",
        "ns.example.net.",
        "ns.example.net.",
        "hostmaster.example.com.",
        "mail.example.com.",
    };
    std::vector<std::vector<unsigned char>> data;
    std::vector<dns_fixedname_t> fixed(20);
    std::vector<dns_name_t *> names;
    for (int i = 0; i < 20; i++) data.push_back(wire(texts[i]));
    for (int i = 0; i < 20; i++) {
        dns_name_t *n = dns_fixedname_initname(&fixed[i]);
        omu_region_t r{data[i].data(), static_cast<uint32_t>(data[i].size())};
        dns_name_fromregion(n, &r);
        names.push_back(n);
    }
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    unsigned char area[1024];
    omu_buffer_t buf;
    omu__buffer_init(&buf, area, sizeof(area));
    unsigned int size = 0;
    for (auto _ : state) {
        dns_compress_t cctx;
        (void)dns_compress_init(&cctx, -1, mctx);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        omu__buffer_clear(&buf);
        omu__buffer_add(&buf, 12);
        for (int i = 0; i < 20; i++) {
            if (dns_name_towire(names[i], &cctx, &buf) != OMU_R_SUCCESS) abort();
            // Type, class, TTL and data length of the record.
            omu__buffer_add(&buf, i == 0 ? 4 : 10);
        }
        size = buf.used;
        dns_compress_invalidate(&cctx);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 20);
    state.counters["bytes"] = size;
    omu_mem_detach(&mctx);
}
BENCHMARK(BM_RenderResponse20);

}  // namespace

BENCHMARK_MAIN();
