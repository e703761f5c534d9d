// Message parse and render: a typical response (3 answers, EDNS) parsed and
// rendered again per iteration, counting the memory allocations a reused
// pair of messages makes once warm (target: none); a typical query parsed,
// with and without a cookie; and the parse of a large message with 1k, 2k
// and 4k owners, whose time must grow linearly.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <omu/buffer.h>
#include <omu/mem.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// System allocations of the counting context (every get of a context made
// without the internal allocator reaches it).
std::atomic<uint64_t> allocations{0};
void *counting_alloc(void *, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void counting_free(void *, void *ptr) { free(ptr); }

omu_mem_t *counting_mctx() {
    static omu_mem_t *mctx = [] {
        omu_mem_t *m = nullptr;
        if (omu__mem_createx2(0, 0, counting_alloc, counting_free, nullptr, &m, 0) !=
            OMU_R_SUCCESS)
            abort();
        return m;
    }();
    return mctx;
}

struct Wire {
    std::vector<uint8_t> b;
    void u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void label(const std::string &l) {
        u8(static_cast<unsigned>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
};

// www.example.com A with EDNS: 3 A answers, 2 NS, 2 glue A, OPT with a cookie.
std::vector<uint8_t> typical_response() {
    Wire w;
    w.u16(0x1234);
    w.u16(0x8580);
    w.u16(1);
    w.u16(3);
    w.u16(2);
    w.u16(3);
    w.label("www");  // offset 12
    w.label("example");  // offset 16
    w.label("com");
    w.u8(0);
    w.u16(1);
    w.u16(1);
    for (int i = 0; i < 3; i++) {
        w.u16(0xc00c);
        w.u16(1);
        w.u16(1);
        w.u32(300);
        w.u16(4);
        w.u32(0xc0000201 + i);
    }
    std::vector<size_t> ns;
    for (int i = 0; i < 2; i++) {
        w.u16(0xc010);
        w.u16(2);
        w.u16(1);
        w.u32(3600);
        w.u16(6);
        ns.push_back(w.b.size());
        w.label(i == 0 ? "ns1" : "ns2");
        w.u16(0xc010);
    }
    for (int i = 0; i < 2; i++) {
        w.u16(0xc000 | static_cast<unsigned>(ns[i]));
        w.u16(1);
        w.u16(1);
        w.u32(3600);
        w.u16(4);
        w.u32(0xc6336401 + i);
    }
    w.u8(0);
    w.u16(41);
    w.u16(1232);
    w.u32(0x00008000);
    w.u16(12);
    w.u16(10);
    w.u16(8);
    for (int i = 0; i < 8; i++) w.u8(i);
    return w.b;
}

// `owners` names hNNNNN.example.com with one TXT record each: 32 bytes an
// owner, so 2000 owners make a 64 KB message.
std::vector<uint8_t> large_response(unsigned owners) {
    Wire w;
    w.u16(1);
    w.u16(0x8400);
    w.u16(1);
    w.u16(owners);
    w.u16(0);
    w.u16(0);
    w.label("example");  // offset 12
    w.label("com");
    w.u8(0);
    w.u16(252);
    w.u16(1);
    for (unsigned i = 0; i < owners; i++) {
        char l[16];
        snprintf(l, sizeof(l), "h%05u", i);
        w.label(l);
        w.u16(0xc00c);
        w.u16(16);
        w.u16(1);
        w.u32(300);
        w.u16(13);
        w.label("text-value12");
    }
    return w.b;
}

// Moves the parsed content into the render message as a forwarder would.
void copyinto(dns_message_t *from, dns_message_t *to) {
    to->id = from->id;
    to->flags = from->flags;
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
        for (dns_name_t *n = OMU_LIST_HEAD(from->sections[s]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            dns_name_t *copy = nullptr;
            if (dns_message_gettempname(to, &copy) != OMU_R_SUCCESS) abort();
            dns_name_clone(n, copy);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                dns_rdataset_t *c = nullptr;
                if (dns_message_gettemprdataset(to, &c) != OMU_R_SUCCESS) abort();
                dns_rdataset_clone(rds, c);
                OMU_LIST_APPEND(copy->list, c, link);
            }
            dns_message_addname(to, copy, s);
        }
    }
    dns_rdataset_t *opt = nullptr;
    if (dns_message_gettemprdataset(to, &opt) != OMU_R_SUCCESS) abort();
    dns_rdataset_clone(from->opt, opt);
    if (dns_message_setopt(to, opt) != OMU_R_SUCCESS) abort();
}

void BM_TypicalResponseParseRender(benchmark::State &state) {
    omu_mem_t *mctx = counting_mctx();
    std::vector<uint8_t> wire = typical_response();
    std::vector<uint8_t> out(4096);
    dns_message_t *pmsg = nullptr, *rmsg = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &pmsg) != OMU_R_SUCCESS) abort();
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &rmsg) != OMU_R_SUCCESS) abort();

    auto once = [&] {
        dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
        dns_message_reset(pmsg, DNS_MESSAGE_INTENTPARSE);
        omu_buffer_t source;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        if (dns_message_parse(pmsg, &source, 0) != OMU_R_SUCCESS) abort();
        copyinto(pmsg, rmsg);
        dns_compress_t cctx;
        if (dns_compress_init(&cctx, 0, mctx) != OMU_R_SUCCESS) abort();
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        omu_buffer_t target;
        omu__buffer_init(&target, out.data(), static_cast<unsigned>(out.size()));
        if (dns_message_renderbegin(rmsg, &cctx, &target) != OMU_R_SUCCESS) abort();
        for (int s = 0; s < DNS_SECTION_MAX; s++)
            if (dns_message_rendersection(rmsg, s, 0) != OMU_R_SUCCESS) abort();
        if (dns_message_renderend(rmsg) != OMU_R_SUCCESS) abort();
        dns_compress_invalidate(&cctx);
        benchmark::DoNotOptimize(target.used);
        // The rendering writes the same records again.
        if (target.used != wire.size()) abort();
    };

    for (int i = 0; i < 100; i++) once();  // warm-up
    uint64_t before = allocations.load();
    uint64_t n = 0;
    for (auto _ : state) {
        once();
        n++;
    }
    state.counters["allocs/msg"] =
        benchmark::Counter(double(allocations.load() - before) / double(n ? n : 1));
    state.counters["msgs/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
    dns_message_destroy(&rmsg);
    dns_message_destroy(&pmsg);
}
BENCHMARK(BM_TypicalResponseParseRender);

// www.example.com A with EDNS, as a resolver or a stub sends it: an OPT
// record without options (0) or with a client cookie (1).
std::vector<uint8_t> typical_query(bool cookie) {
    Wire w;
    w.u16(0x4321);
    w.u16(0x0100);
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.u16(1);
    w.label("www");
    w.label("example");
    w.label("com");
    w.u8(0);
    w.u16(1);
    w.u16(1);
    w.u8(0);
    w.u16(41);
    w.u16(1232);
    w.u32(0);
    w.u16(cookie ? 12 : 0);
    if (cookie) {
        w.u16(10);
        w.u16(8);
        for (int i = 0; i < 8; i++) w.u8(0xa0 + i);
    }
    return w.b;
}

// A query parsed into a reused message: the reset and the parse a server
// does per request.
void BM_QueryParse(benchmark::State &state) {
    omu_mem_t *mctx = counting_mctx();
    std::vector<uint8_t> wire = typical_query(state.range(0) != 0);
    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) abort();
    for (auto _ : state) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        omu_buffer_t source;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        if (dns_message_parse(msg, &source, 0) != OMU_R_SUCCESS) abort();
        // The options come out as they went in.
        dns_rdataset_t *opt = dns_message_getopt(msg);
        if (opt == nullptr || dns_rdataset_first(opt) != OMU_R_SUCCESS) abort();
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(opt, &rd);
        if (rd.length != (state.range(0) != 0 ? 12u : 0u)) abort();
        benchmark::DoNotOptimize(rd.data);
    }
    dns_message_destroy(&msg);
}
BENCHMARK(BM_QueryParse)->Arg(0)->Arg(1);

void BM_LargeMessageParse(benchmark::State &state) {
    omu_mem_t *mctx = counting_mctx();
    unsigned owners = static_cast<unsigned>(state.range(0));
    std::vector<uint8_t> wire = large_response(owners);
    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) abort();
    for (auto _ : state) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        omu_buffer_t source;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        if (dns_message_parse(msg, &source, 0) != OMU_R_SUCCESS) abort();
    }
    state.counters["bytes"] = double(wire.size());
    state.counters["owners/s"] =
        benchmark::Counter(double(owners), benchmark::Counter::kIsIterationInvariantRate);
    state.SetComplexityN(owners);
    dns_message_destroy(&msg);
}
BENCHMARK(BM_LargeMessageParse)->Arg(1000)->Arg(2000)->Arg(4000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
