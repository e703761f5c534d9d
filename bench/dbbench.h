// What the name-tree and database lookup benchmarks share: owned names
// parsed from text, the one-address rdatasets they fill databases with,
// the timed find loop and a reporter of each thread count's rate relative
// to one thread's.
#pragma once

#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <omu/buffer.h>
#include <omu/result.h>
#include <omu/time.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dbbench {

struct Owned {
    dns_fixedname_t fixed;
    dns_name_t *name;
};

// An absolute name from `text`; exits on text that is no name.
inline std::unique_ptr<Owned> parse(const std::string &text) {
    auto o = std::make_unique<Owned>();
    o->name = dns_fixedname_initname(&o->fixed);
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<char *>(text.data()),
                     static_cast<unsigned int>(text.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
    if (dns_name_fromtext(o->name, &source, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
    return o;
}

// Hands `use` an IN A rdataset of the one address 10.<j>.<i> (j in two
// bytes) with `ttl`; the rdataset is let go after.
template <typename Use>
void with_address(unsigned int i, unsigned int j, dns_ttl_t ttl, Use &&use) {
    unsigned char addr[4] = {10, static_cast<unsigned char>(j >> 8), static_cast<unsigned char>(j),
                             static_cast<unsigned char>(i)};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {addr, 4};
    dns_rdata_fromregion(&rdata, 1, 1, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = 1;
    list.ttl = ttl;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
    use(&rds);
    dns_rdataset_disassociate(&rds);
}

// The timed loop: each thread cycles through `range(0)` of `queries`,
// starting at its own place, finding the A record of each at time `now`.
inline void find_loop(benchmark::State &state, dns_db_t *db,
                      const std::vector<std::unique_ptr<Owned>> &queries, omu_stdtime_t now) {
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    size_t set = static_cast<size_t>(state.range(0));
    size_t q = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        const dns_name_t *name = queries[q++ % set]->name;
        omu_result_t result =
            dns_db_find(db, name, nullptr, 1, 0, now, nullptr, found, &rds, nullptr);
        if (result != OMU_R_SUCCESS) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(rds.ttl);
        dns_rdataset_disassociate(&rds);
    }
    state.SetItemsProcessed(state.iterations());
}

// The cores the program may run on: all of the machine's, or those a
// pinning (taskset) leaves it, so that a pinned run's last thread count
// is its cores' and not more threads than it has cores.
inline unsigned int all_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned int>(CPU_COUNT(&set));
    unsigned int n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Prints, after the runs, each thread count's lookup rate over one
// thread's, per query set, and the CPU time a lookup took over one
// thread's: on a machine whose other work takes cores, the rate falls
// with the time the threads wait for a core, while the CPU time per
// lookup rises only with what the threads cost each other (lines one
// writes and the others read, a shared core's caches).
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
            cpu_[set][static_cast<int>(run.threads)] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto &[set, byThreads] : rates_) {
            auto one = byThreads.find(1);
            if (one == byThreads.end() || one->second <= 0) continue;
            double cpu1 = cpu_[set][1];
            for (auto &[threads, rate] : byThreads)
                std::printf(
                    "%s %2d threads: %.3g lookups/s, %.2f x one thread (%.2f per thread), "
                    "CPU per lookup %.2f x one thread's\n",
                    set.c_str(), threads, rate, rate / one->second, rate / one->second / threads,
                    cpu1 > 0 ? cpu_[set][threads] / cpu1 : 0.0);
        }
    }

   private:
    std::map<std::string, std::map<int, double>> rates_;
    std::map<std::string, std::map<int, double>> cpu_;  // CPU time per lookup
};

// Runs `fn` over query sets of 1, 256 and 65536 names on one thread, four
// and every core, in real time, reporting the ratios.
inline int run_scaling(int argc, char **argv, const char *name, void (*fn)(benchmark::State &),
                       void (*prepare)()) {
    benchmark::Initialize(&argc, argv);
    auto *b = benchmark::RegisterBenchmark(name, fn);
    b->Arg(1)->Arg(256)->Arg(65536);
    b->Threads(1)->Threads(4);
    if (all_threads() != 1 && all_threads() != 4) b->Threads(static_cast<int>(all_threads()));
    b->UseRealTime();
    prepare();  // build the data before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace dbbench
