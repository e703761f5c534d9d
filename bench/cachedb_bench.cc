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

#include "dbbench.h"

namespace {

constexpr unsigned int HOSTS = 200;     // names per second-level label
constexpr unsigned int DOMAINS = 1000;  // second-level labels
constexpr omu_stdtime_t T0 = 1000000;   // the clock of the fill

using dbbench::Owned;
using dbbench::parse;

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
                dbbench::with_address(i, j, 86400, [&](dns_rdataset_t *rds) {
                    rds->trust = dns_trust_answer;
                    auto name = parse(hostname(i, j));
                    dns_dbnode_t *node = nullptr;
                    if (dns_db_findnode(db, name->name, OMU_TRUE, &node) != OMU_R_SUCCESS) abort();
                    if (dns_db_addrdataset(db, node, nullptr, T0, rds, 0, nullptr) != OMU_R_SUCCESS)
                        abort();
                    dns_db_detachnode(db, &node);
                });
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
    dbbench::find_loop(state, c.db, c.queries, T0 + 100);
}

}  // namespace

int main(int argc, char **argv) {
    return dbbench::run_scaling(argc, argv, "BM_CacheFind", BM_CacheFind, [] { cache(); });
}
