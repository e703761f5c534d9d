// Zone-file loading: records per second reading a generated zone of about
// one million records (address, mail, text records and delegations with
// glue) from a file through the loader's callbacks. With
// MASTER_BENCH_ZONE set, the zone is written there and kept, so a script
// can give the same file to a peer's zone checker in the same run.
#include <benchmark/benchmark.h>
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zonegen.h"

namespace {

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
        fprintf(stderr, "%s: %s\n", what, omu_result_totext(r));
        abort();
    }
}


omu_result_t count_add(void *arg, dns_name_t *, dns_rdataset_t *rds) {
    *static_cast<long *>(arg) += dns_rdataset_count(rds);
    return OMU_R_SUCCESS;
}

void BM_load_file(benchmark::State &state) {
    dns_result_register();
    omu_mem_t *mctx = nullptr;
    check(omu_mem_create(0, 0, &mctx), "omu_mem_create");
    const char *keep = getenv("MASTER_BENCH_ZONE");
    std::string path = keep != nullptr ? keep : "/tmp/master_bench." + std::to_string(getpid());
    long records = zonegen::write_zone(path, state.range(0));

    static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(wire, offsets);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    cb.add = count_add;
    long seen = 0;
    cb.add_private = &seen;
    for (auto _ : state) {
        seen = 0;
        check(dns_master_loadfile(path.c_str(), &origin, &origin, 1, DNS_MASTER_ZONE, &cb, mctx),
              "dns_master_loadfile");
        if (seen != records) abort();
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["records"] = static_cast<double>(records);
    if (keep == nullptr) unlink(path.c_str());
    omu_mem_detach(&mctx);
}

BENCHMARK(BM_load_file)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
