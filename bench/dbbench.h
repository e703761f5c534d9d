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

#include <algorithm>
#include <cstdint>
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

// A loop of independent arithmetic in registers, eight chains wide: it
// reads no memory and shares no line, so its rate per thread at each
// thread count is what the cores themselves give a busy thread there (a
// core whose execution units another thread of the host shares gives up
// to half of its rate to it). A lookup that costs the other threads
// nothing scales as this does, within the noise.
inline void arithmetic_loop(benchmark::State &state) {
    std::uint64_t a[8];
    for (std::uint64_t j = 0; j < 8; j++)
        a[j] = j + static_cast<std::uint64_t>(state.thread_index());
    for (auto _ : state) {
        for (int k = 0; k < 64; k++) {
            for (std::uint64_t &x : a) {
                x = (x ^ (x >> 3)) + 0x9e3779b97f4a7c15ull;
                benchmark::DoNotOptimize(x);
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Prints, after the runs, each thread count's lookup rate over one
// thread's, per query set, and the CPU time a lookup took over one
// thread's: on a machine whose other work takes cores, the rate falls
// with the time the threads wait for a core, while the CPU time per
// lookup rises only with what the threads cost each other (lines one
// writes and the others read, a shared core's caches) and with what the
// host's other threads take of a core's units.
//
// Every thread count is measured in several repetitions, interleaved in
// random order with those of the other thread counts (see run_scaling),
// and each figure pools its repetitions: their lookups over their time.
// One measurement of one thread, taken seconds before those of many,
// tells the speed its core had then, which on a shared host moves by up
// to 2x within seconds; the rate of N threads is their lookups over their
// time, a pool over N cores, and one thread's pooled over several moments
// is the figure to set beside it (a median would pick one of the two
// speeds whole).
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || it->second.value <= 0) continue;
            std::string name = run.benchmark_name();
            Pool &p =
                pools_[name.substr(0, name.find("/real_time"))][static_cast<int>(run.threads)];
            double items = static_cast<double>(run.iterations);
            p.items += items;
            p.seconds += items / it->second.value;
            p.cpu += run.GetAdjustedCPUTime() * items;
            p.lowest = p.runs == 0 ? it->second.value : std::min(p.lowest, it->second.value);
            p.highest = std::max(p.highest, it->second.value);
            p.runs++;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto &[set, byThreads] : pools_) {
            auto one = byThreads.find(1);
            if (one == byThreads.end() || one->second.items <= 0) continue;
            double rate1 = one->second.rate(), cpu1 = one->second.cpu_per_item();
            for (auto &[threads, p] : byThreads)
                std::printf(
                    "%s %2d threads: %.3g/s (%d runs, %.3g-%.3g), %.2f x one thread "
                    "(%.2f per thread), CPU per lookup %.2f x one thread's\n",
                    set.c_str(), threads, p.rate(), p.runs, p.lowest, p.highest, p.rate() / rate1,
                    p.rate() / rate1 / threads, cpu1 > 0 ? p.cpu_per_item() / cpu1 : 0.0);
        }
    }

   private:
    struct Pool {
        double items = 0, seconds = 0;
        double cpu = 0;                  // CPU time, the runs' per item times their items
        double lowest = 0, highest = 0;  // the runs' rates
        int runs = 0;
        double rate() const { return seconds > 0 ? items / seconds : 0; }
        double cpu_per_item() const { return items > 0 ? cpu / items : 0; }
    };
    std::map<std::string, std::map<int, Pool>> pools_;
};

// Runs `fn` over query sets of 1, 256 and 65536 names on one thread, four
// and every core, in real time, beside the arithmetic loop at the same
// thread counts, reporting the ratios. Unless told otherwise on the
// command line, each is run REPETITIONS times in random order: one
// thread's figure and many threads' then come from the same stretch of
// time, each with the same number of iterations (the first repetition's).
inline int run_scaling(int argc, char **argv, const char *name, void (*fn)(benchmark::State &),
                       void (*prepare)()) {
    constexpr int REPETITIONS = 7;
    std::vector<char *> args(argv, argv + argc);
    bool repetitions = false, interleaving = false;
    for (char *a : args) {
        std::string arg(a);
        repetitions |= arg.rfind("--benchmark_repetitions", 0) == 0;
        interleaving |= arg.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    std::string reps = "--benchmark_repetitions=" + std::to_string(REPETITIONS);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) args.push_back(reps.data());
    if (!interleaving) args.push_back(interleave.data());
    int nargs = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&nargs, args.data());

    unsigned int all = all_threads();
    auto *lookups = benchmark::RegisterBenchmark(name, fn);
    lookups->Arg(1)->Arg(256)->Arg(65536);
    for (auto *b : {lookups, benchmark::RegisterBenchmark("BM_Arithmetic", arithmetic_loop)}) {
        b->Threads(1)->Threads(4);
        if (all != 1 && all != 4) b->Threads(static_cast<int>(all));
        b->UseRealTime();
    }
    prepare();  // build the data before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace dbbench
