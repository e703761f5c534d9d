// The tree database as a resolver cache: warm-cache dns_db_find of
// 5-label names with an A record, in a cache of 200,000 names, on one
// thread, four and every core, with each thread count's lookup rate
// relative to one thread's. Lookups run at a fixed clock past the LRU
// interval, as a cache serving hot names does: the first hit of a name
// moves it once, later hits write nothing the other readers share but the
// bucket lock and the node's reference count.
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
#include <omu/time.h>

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

constexpr unsigned int HOSTS = 200;     // names per second-level label
constexpr unsigned int DOMAINS = 1000;  // second-level labels
constexpr omu_stdtime_t T0 = 1000000;   // the clock of the fill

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
    snprintf(buf, sizeof(buf), "h%u.d%u.cache.example.com.", i, j);
    return buf;
}

struct Cache {
    omu_mem_t *mctx = nullptr;
    dns_db_t *db = nullptr;
    std::vector<std::unique_ptr<Owned>> queries;

    Cache() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (dns_rbtdb_create(mctx, dns_rootname, dns_dbtype_cache, 1, 0, nullptr, nullptr, &db) !=
            OMU_R_SUCCESS)
            abort();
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
                list.ttl = 86400;
                OMU_LIST_APPEND(list.rdata, &rdata, link);
                dns_rdataset_t rds;
                dns_rdataset_init(&rds);
                if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
                rds.trust = dns_trust_answer;
                auto name = parse(hostname(i, j));
                dns_dbnode_t *node = nullptr;
                if (dns_db_findnode(db, name->name, OMU_TRUE, &node) != OMU_R_SUCCESS) abort();
                if (dns_db_addrdataset(db, node, nullptr, T0, &rds, 0, nullptr) != OMU_R_SUCCESS)
                    abort();
                dns_db_detachnode(db, &node);
                dns_rdataset_disassociate(&rds);
            }
        }
        std::mt19937 rng(7);
        for (unsigned int q = 0; q < (1u << 16); q++)
            queries.push_back(parse(hostname(rng() % HOSTS, rng() % DOMAINS)));
    }
};

Cache &cache() {
    static Cache c;
    return c;
}

// Each thread cycles through `range(0)` of the query names, starting at
// its own place: 1 is one hot name, 65536 mostly misses every CPU cache.
void BM_CacheFind(benchmark::State &state) {
    Cache &c = cache();
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    size_t set = static_cast<size_t>(state.range(0));
    size_t q = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        const dns_name_t *name = c.queries[q++ % set]->name;
        omu_result_t result =
            dns_db_find(c.db, name, nullptr, 1, 0, T0 + 100, nullptr, found, &rds, nullptr);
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
    auto *b = benchmark::RegisterBenchmark("BM_CacheFind", BM_CacheFind);
    b->Arg(1)->Arg(256)->Arg(65536);
    b->Threads(1)->Threads(4);
    if (all_threads() != 1 && all_threads() != 4) b->Threads(static_cast<int>(all_threads()));
    b->UseRealTime();
    cache();  // fill the cache before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
