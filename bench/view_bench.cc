// dns_view_find against a direct dns_db_find on the same data in the same
// run: answers from a local zone and hits in the cache, on 1, 4 and all
// hardware threads. Every call's allocations are counted (the view, the
// zone and both databases draw from one context whose every get reaches
// the counting allocator) and reported per call as "allocs"; the view's
// lookups must not allocate.
#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts for the whole process, setup included, so a reader takes a value before and after and
// uses the difference. Relaxed order is enough because the counter guards no other data.
std::atomic<uint64_t> allocations{0};
void *counting_alloc(void *, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void counting_free(void *, void *ptr) { free(ptr); }

constexpr int NAMES = 1000;

// One instance is built by data() and shared by every benchmark thread. Nothing here changes it
// once it is built; the benchmarks only look names up through it.
struct Data {
    omu_mem_t *mctx = nullptr;
    dns_view_t *view = nullptr;
    dns_zone_t *zone = nullptr;
    dns_db_t *zonedb = nullptr, *cache = nullptr;
    std::vector<dns_fixedname_t> zonenames, cachenames;
    omu_stdtime_t now = 0;
};

// The buffer borrows the bytes of the text, so the text has to live only for the call. Marking
// them as used with omu_buffer_add is what gives the parser something to read. A name that does
// not parse ends the program.
void fromtext(const std::string &text, dns_fixedname_t *fixed) {
    dns_name_t *name = dns_fixedname_initname(fixed);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
    if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
}

// Stores a set of one record. The rdataset refers to the locals and to the caller's bytes, so it
// is disassociated before they go out of scope. A null version marks the cache case, where the
// time passed is the moment the TTL starts to count.
void add(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *owner, dns_rdatatype_t type,
         unsigned char *data, unsigned int len, dns_trust_t trust, omu_stdtime_t now) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {data, len};
    dns_rdata_fromregion(&rdata, 1, type, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = type;
    list.ttl = 86400;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
    rds.trust = trust;
    dns_dbnode_t *node = nullptr;
    // The true argument creates a missing node. The origin is added to twice, and the second call
    // finds the node the first one made. The reference taken here is released by dns_db_detachnode
    // below.
    if (dns_db_findnode(db, owner, true, &node) != OMU_R_SUCCESS) abort();
    if (dns_db_addrdataset(db, node, ver, ver == nullptr ? now : 0, &rds, 0, nullptr) !=
        OMU_R_SUCCESS)
        abort();
    dns_db_detachnode(db, &node);
    dns_rdataset_disassociate(&rds);
}

Data &data() {
    // Benchmark threads may get here together: the language runs the initializer of a local static
    // once while the others wait. The object is never deleted, so nothing is torn down at exit.
    static Data *d = [] {
        auto *d = new Data;
        dns_result_register();
        if (omu__mem_createx2(0, 0, counting_alloc, counting_free, nullptr, &d->mctx, 0) !=
            OMU_R_SUCCESS)
            abort();
        omu_stdtime_get(&d->now);
        if (dns_view_create(d->mctx, 1, "_default", &d->view) != OMU_R_SUCCESS) abort();
        dns_fixedname_t fo, fr;
        fromtext("example.", &fo);
        fromtext(".", &fr);
        dns_name_t *origin = dns_fixedname_name(&fo);
        if (dns_zone_create(&d->zone, d->mctx) != OMU_R_SUCCESS) abort();
        dns_zone_setclass(d->zone, 1);
        dns_zone_settype(d->zone, dns_zone_master);
        if (dns_zone_setorigin(d->zone, origin) != OMU_R_SUCCESS) abort();
        if (dns_rbtdb_create(d->mctx, origin, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                             &d->zonedb) != OMU_R_SUCCESS)
            abort();
        if (dns_rbtdb_create(d->mctx, dns_fixedname_name(&fr), dns_dbtype_cache, 1, 0, nullptr,
                             nullptr, &d->cache) != OMU_R_SUCCESS)
            abort();
        dns_dbversion_t *ver = nullptr;
        if (dns_db_newversion(d->zonedb, &ver) != OMU_R_SUCCESS) abort();
        unsigned char soa[] = "\3ns1\7example\0\1h\7example\0"
                              "\0\0\0\1\0\0\16\20\0\0\3\204\0\11\72\200\0\0\1\54";
        unsigned char ns[] = "\3ns1\7example\0";
        // One is taken off sizeof because a string literal ends with an extra zero byte that is
        // not part of the record data.
        add(d->zonedb, ver, origin, dns_rdatatype_soa, soa, sizeof(soa) - 1, dns_trust_ultimate, 0);
        add(d->zonedb, ver, origin, dns_rdatatype_ns, ns, sizeof(ns) - 1, dns_trust_ultimate, 0);
        // Sized before any name is filled in: a fixed name points into its own storage, so a
        // vector that grew later would leave names pointing at the old memory.
        d->zonenames.resize(NAMES);
        d->cachenames.resize(NAMES);
        for (int i = 0; i < NAMES; i++) {
            // The index is spread over the last two bytes: 999 gives 3 and 231, so the address is
            // 10.0.3.231. Addresses stay distinct up to 65536 names.
            unsigned char a[4] = {10, 0, static_cast<unsigned char>(i >> 8),
                                  static_cast<unsigned char>(i)};
            // snprintf: g++ 12 warns falsely on chained string concatenation at -O3.
            char text[64];
            snprintf(text, sizeof(text), "h%d.example.", i);
            fromtext(text, &d->zonenames[i]);
            add(d->zonedb, ver, dns_fixedname_name(&d->zonenames[i]), dns_rdatatype_a, a, 4,
                dns_trust_ultimate, 0);
            // These names lie outside example., so the zone cannot answer them and a lookup
            // through the view has to reach the cache.
            snprintf(text, sizeof(text), "c%d.cached.org.", i);
            fromtext(text, &d->cachenames[i]);
            add(d->cache, nullptr, dns_fixedname_name(&d->cachenames[i]), dns_rdatatype_a, a, 4,
                dns_trust_answer, d->now);
        }
        // The commit makes the added records the current version, which is the one the direct
        // lookups read when they pass a null version.
        dns_db_closeversion(d->zonedb, &ver, true);
        if (dns_zone_replacedb(d->zone, d->zonedb, false) != OMU_R_SUCCESS) abort();
        if (dns_view_addzone(d->view, d->zone) != OMU_R_SUCCESS) abort();
        dns_db_attach(d->cache, &d->view->cachedb);
        // Freezing ends the configuration of the view, so it follows the zone and the cache
        // database.
        dns_view_freeze(d->view);
        return d;
    }();
    return *d;
}

enum class Mode { view, direct };

template <Mode mode, bool cached>
void BM_Find(benchmark::State &state) {
    Data &d = data();
    std::vector<dns_fixedname_t> &names = cached ? d.cachenames : d.zonenames;
    dns_db_t *db = cached ? d.cache : d.zonedb;
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    // Threads start 97 names apart, so thread 3 begins at index 291 and they do not walk the same
    // names in step.
    unsigned int i = static_cast<unsigned int>(state.thread_index()) * 97;
    uint64_t before = 0;
    // Read after data() has returned, so the allocations of the setup stay out of the figure.
    if (state.thread_index() == 0) before = allocations.load();
    int64_t failures = 0;
    for (auto _ : state) {
        const dns_name_t *name = dns_fixedname_name(&names[i++ % NAMES]);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t r;
        if (mode == Mode::view) {
            r = dns_view_find(d.view, name, dns_rdatatype_a, d.now, 0, false, nullptr, nullptr,
                              found, &rds, nullptr);
        } else {
            r = dns_db_find(db, name, nullptr, dns_rdatatype_a, 0, d.now, nullptr, found, &rds,
                            nullptr);
        }
        // Failures are only added up in the timed loop and reported after it; a single one marks
        // the run as failed, since a quick error is not a valid timing.
        failures += r != OMU_R_SUCCESS;
        // A failed lookup can leave the set unassociated, and disassociating is only valid on an
        // associated one. Each hit has to release its set before the next pass initializes a new
        // one.
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
    if (failures != 0) state.SkipWithError("a lookup failed");
    state.SetItemsProcessed(state.iterations());
    // Counters are summed over threads, so only one thread sets this. The iteration count is per
    // thread, hence the product: 4 threads of 1000 iterations with 4000 allocations give 1.0.
    if (state.thread_index() == 0) {
        // Counted over every thread's calls while thread 0 ran.
        state.counters["allocs"] = benchmark::Counter(
            static_cast<double>(allocations.load() - before) /
            static_cast<double>(state.iterations() * state.threads()));
    }
}

// hardware_concurrency may return 0 when the count is unknown, and a benchmark needs at least one
// thread.
const int ALL = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));


void ViewZone(benchmark::State &s) { BM_Find<Mode::view, false>(s); }
void DirectZone(benchmark::State &s) { BM_Find<Mode::direct, false>(s); }
void ViewCache(benchmark::State &s) { BM_Find<Mode::view, true>(s); }
void DirectCache(benchmark::State &s) { BM_Find<Mode::direct, true>(s); }

// Real time bases the rates on elapsed time, which keeps runs with different thread counts
// comparable; CPU time would add up over the threads.
BENCHMARK(ViewZone)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(DirectZone)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(ViewCache)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(DirectCache)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
