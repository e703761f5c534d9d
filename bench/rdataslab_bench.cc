// Slab builds per second (the step every record set takes on its way into
// a zone or cache database), merges of a few records into a stored set,
// and rendering a set into a message from its slab.
#include <benchmark/benchmark.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <vector>

namespace {

// n A records in shuffled order (10.x.y.z), bound to an rdataset.
struct Set {
    // The rdata entries point into bytes and are linked into list, which the rdataset in turn
    // reads. Both vectors get their full size up front and must not grow, and a Set must stay
    // where it was built, since a copy would still refer to the first one's storage.
    std::vector<unsigned char> bytes;
    std::vector<dns_rdata_t> rdata;
    dns_rdatalist_t list;
    dns_rdataset_t rdataset;
    Set(unsigned int n, unsigned int salt = 0) : bytes(4 * n), rdata(n) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = dns_rdatatype_a;
        list.ttl = 300;
        for (unsigned int i = 0; i < n; i++) {
            unsigned int v = (i * 2654435761u + salt) & 0xffffff;
            unsigned char *p = &bytes[4 * i];
            p[0] = 10;
            p[1] = static_cast<unsigned char>(v >> 16);
            p[2] = static_cast<unsigned char>(v >> 8);
            p[3] = static_cast<unsigned char>(v);
            omu_region_t r{p, 4};
            dns_rdata_init(&rdata[i]);
            dns_rdata_fromregion(&rdata[i], 1, dns_rdatatype_a, &r);
            OMU_LIST_APPEND(list.rdata, &rdata[i], link);
        }
        dns_rdataset_init(&rdataset);
        (void)dns_rdatalist_tordataset(&list, &rdataset);
    }
};

omu_mem_t *makectx() {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) {
        abort();
    }
    return mctx;
}

void BM_SlabBuild(benchmark::State &state) {
    omu_mem_t *mctx = makectx();
    Set set(static_cast<unsigned int>(state.range(0)));
    for (auto _ : state) {
        omu_region_t r;
        // Each pass allocates a new slab with 32 bytes reserved at its front and returns it to the
        // same context, so the timing covers the allocation and the release too.
        if (dns_rdataslab_fromrdataset(&set.rdataset, mctx, &r, 32) != OMU_R_SUCCESS) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(r.base);
        omu_mem_put(mctx, r.base, r.length);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // Items count whole sets, while this counter counts records: 1000 builds a second of 64
    // records show as 64000 records/s.
    state.counters["records/s"] = benchmark::Counter(
        double(state.iterations()) * double(state.range(0)), benchmark::Counter::kIsRate);
    omu_mem_detach(&mctx);
}
BENCHMARK(BM_SlabBuild)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256);

// Adding two records to a stored set of n.
void BM_SlabMerge(benchmark::State &state) {
    omu_mem_t *mctx = makectx();
    Set old(static_cast<unsigned int>(state.range(0))), add(2, 12345);
    omu_region_t o, n;
    if (dns_rdataslab_fromrdataset(&old.rdataset, mctx, &o, 32) != OMU_R_SUCCESS ||
        dns_rdataslab_fromrdataset(&add.rdataset, mctx, &n, 32) != OMU_R_SUCCESS) {
        abort();
    }
    for (auto _ : state) {
        unsigned char *t = nullptr;
        // Both inputs serve every pass and are released only after the loop. The merge hands back
        // just a pointer, so the length needed to free its result is computed from the slab, with
        // the same reserve of 32.
        if (dns_rdataslab_merge(o.base, n.base, 32, mctx, 1, dns_rdatatype_a, 0, &t) !=
            OMU_R_SUCCESS) {
            state.SkipWithError("merge failed");
            break;
        }
        benchmark::DoNotOptimize(t);
        omu_mem_put(mctx, t, dns_rdataslab_size(t, 32));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    omu_mem_put(mctx, o.base, o.length);
    omu_mem_put(mctx, n.base, n.length);
    omu_mem_detach(&mctx);
}
BENCHMARK(BM_SlabMerge)->Arg(4)->Arg(64)->Arg(1024);

// Rendering a stored set of n records, cyclic order, into a message.
void BM_SlabRender(benchmark::State &state) {
    omu_mem_t *mctx = makectx();
    Set set(static_cast<unsigned int>(state.range(0)));
    omu_region_t s;
    // No space is reserved here, and the tordataset call below must pass the same 0 to find the
    // records.
    if (dns_rdataslab_fromrdataset(&set.rdataset, mctx, &s, 0) != OMU_R_SUCCESS) {
        abort();
    }
    static const unsigned char ownerwire[] = {3,   'w', 'w', 'w', 7,   'e', 'x',
                                              'a', 'm', 'p', 'l', 'e', 0};
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    omu_region_t nr{const_cast<unsigned char *>(ownerwire), sizeof(ownerwire)};
    dns_name_fromregion(&owner, &nr);
    std::vector<unsigned char> mem(65535);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdataslab_tordataset(s.base, 0, 1, dns_rdatatype_a, 0, 300, &rds);
    uint32_t start = 0;
    for (auto _ : state) {
        // A new compression context per pass makes each one start like a separate message, with no
        // names remembered from the last.
        dns_compress_t cctx;
        (void)dns_compress_init(&cctx, -1, mctx);
        omu_buffer_t target;
        omu__buffer_init(&target, mem.data(), static_cast<unsigned int>(mem.size()));
        // Skips the 12 bytes of a DNS message header, so the owner name starts at offset 12.
        omu__buffer_add(&target, 12);
        rds.count = start++;
        unsigned int count = 0;
        if (dns_rdataset_towire(&rds, &owner, &cctx, &target, 0, &count) != OMU_R_SUCCESS) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(mem.data());
        dns_compress_invalidate(&cctx);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The rdataset reads straight from the slab, so it is let go before the slab's memory is
    // returned.
    dns_rdataset_disassociate(&rds);
    omu_mem_put(mctx, s.base, s.length);
    omu_mem_detach(&mctx);
}
BENCHMARK(BM_SlabRender)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
