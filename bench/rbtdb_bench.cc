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

#include "dbbench.h"

namespace {

constexpr unsigned int HOSTS = 1000;    // names per second-level label
constexpr unsigned int DOMAINS = 1000;  // second-level labels

using dbbench::Owned;
using dbbench::parse;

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
                dbbench::with_address(i, j, 300, [&](dns_rdataset_t *rds) {
                    auto name = parse(hostname(i, j));
                    if (add(load, name->name, rds) != OMU_R_SUCCESS) abort();
                });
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
    dbbench::find_loop(state, z.db, z.queries, 0);
}

}  // namespace

int main(int argc, char **argv) {
    return dbbench::run_scaling(argc, argv, "BM_ZoneFind", BM_ZoneFind, [] { zone(); });
}
