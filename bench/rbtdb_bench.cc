// The tree database's zone lookup: dns_db_find of 5-label names with an A
// record in a zone of a million names, on one thread, four and every core,
// with the lookup rate of each relative to one thread (the read path must
// scale: readers share no written cache line). Query sets of 1, 256 and
// 65536 names show the lookup itself and the cost of cache misses in a
// tree far larger than the caches.
#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int HOSTS = 1000;    // names per second-level label
constexpr unsigned int DOMAINS = 1000;  // second-level labels

struct Owned {
    dns_fixedname_t fixed;
    dns_name_t *name;
};

std::unique_ptr<Owned> parse(const std::string &text) {
    auto o = std::make_unique<Owned>();
    o->name = dns_fixedname_initname(&o->fixed);
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<char *>(text.data()),
                     static_cast<unsigned int>(text.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
    if (dns_name_fromtext(o->name, &source, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
    return o;
}

// h<i>.d<j>.zone.example.com.: five labels before the root.
std::string hostname(unsigned int i, unsigned int j) {
    char buf[64];
    snprintf(buf, sizeof(buf), "h%u.d%u.zone.example.com.", i, j);
    return buf;
}

struct Zone {
    omu_mem_t *mctx = nullptr;
    dns_db_t *db = nullptr;
    std::vector<std::unique_ptr<Owned>> queries;

    Zone() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        auto origin = parse("zone.example.com.");
        if (dns_rbtdb_create(mctx, origin->name, dns_dbtype_zone, 1, 0, nullptr, nullptr, &db) !=
            OMU_R_SUCCESS)
            abort();
        dns_addrdatasetfunc_t add = nullptr;
        dns_dbload_t *load = nullptr;
        if (dns_db_beginload(db, &add, &load) != OMU_R_SUCCESS) abort();
        for (unsigned int j = 0; j < DOMAINS; j++) {
            for (unsigned int i = 0; i < HOSTS; i++) {
                unsigned char addr[4] = {10, static_cast<unsigned char>(j >> 8),
                                         static_cast<unsigned char>(j),
                                         static_cast<unsigned char>(i)};
                dns_rdata_t rdata = DNS_RDATA_INIT;
                omu_region_t r = {addr, 4};
                dns_rdata_fromregion(&rdata, 1, 1, &r);
                dns_rdatalist_t list;
                dns_rdatalist_init(&list);
                list.rdclass = 1;
                list.type = 1;
                list.ttl = 300;
                OMU_LIST_APPEND(list.rdata, &rdata, link);
                dns_rdataset_t rds;
                dns_rdataset_init(&rds);
                if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
                auto name = parse(hostname(i, j));
                if (add(load, name->name, &rds) != OMU_R_SUCCESS) abort();
                dns_rdataset_disassociate(&rds);
            }
        }
        if (dns_db_endload(db, &load) != OMU_R_SUCCESS) abort();
        std::mt19937 rng(7);
        for (unsigned int q = 0; q < (1u << 16); q++)
            queries.push_back(parse(hostname(rng() % HOSTS, rng() % DOMAINS)));
    }
};

Zone &zone() {
    static Zone z;
    return z;
}

// Each thread cycles through `range(0)` of the query names, starting at
// its own place: 1 is one hot name, 65536 mostly misses every cache.
void BM_ZoneFind(benchmark::State &state) {
    Zone &z = zone();
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    size_t set = static_cast<size_t>(state.range(0));
    size_t q = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        const dns_name_t *name = z.queries[q++ % set]->name;
        omu_result_t result =
            dns_db_find(z.db, name, nullptr, 1, 0, 0, nullptr, found, &rds, nullptr);
        if (result != OMU_R_SUCCESS) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(rds.ttl);
        dns_rdataset_disassociate(&rds);
    }
    state.SetItemsProcessed(state.iterations());
}

unsigned int all_threads() {
    unsigned int n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Prints, after the runs, each thread count's lookup rate over one
// thread's, per query set.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.benchmark_name();
            std::string set = name.substr(0, name.find("/real_time"));
            rates_[set][static_cast<int>(run.threads)] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto &[set, byThreads] : rates_) {
            auto one = byThreads.find(1);
            if (one == byThreads.end() || one->second <= 0) continue;
            for (auto &[threads, rate] : byThreads)
                std::printf("%s %2d threads: %.3g lookups/s, %.2f x one thread (%.2f per thread)\n",
                            set.c_str(), threads, rate, rate / one->second,
                            rate / one->second / threads);
        }
    }

   private:
    std::map<std::string, std::map<int, double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    auto *b = benchmark::RegisterBenchmark("BM_ZoneFind", BM_ZoneFind);
    b->Arg(1)->Arg(256)->Arg(65536);
    b->Threads(1)->Threads(4);
    if (all_threads() != 1 && all_threads() != 4) b->Threads(static_cast<int>(all_threads()));
    b->UseRealTime();
    zone();  // build the zone before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
