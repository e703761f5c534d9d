// NSEC3 on one core: names hashed per second (10 iterations, 8-byte salt,
// as bench/nsec3_vs_knsec3hash.sh drives knsec3hash), and NSEC3 chain
// insertions per second while a 100,000-name zone is chained from
// nothing. With TARN_NSEC3_BENCH_NAMES (a file of names, one a line) the
// hashing runs over those names.
#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Both benchmarks use this salt, so their hashes cost the same per name.
const unsigned char kSalt[8] = {0x5e, 0x1f, 0x0b, 0x77, 0x2a, 0x90, 0xc3, 0x64};

// A name together with its storage. The name inside fixed points into this same object, so a copy
// or a move would leave it pointing at the old one; the vectors below therefore hold unique_ptrs.
// A failed parse shows in ok, which the caller has to check.
struct OwnedName {
    dns_fixedname_t fixed;
    bool ok = false;
    explicit OwnedName(const std::string &text) {
        dns_name_t *name = dns_fixedname_initname(&fixed);
        omu_buffer_t b;
        // The buffer reads the string's bytes in place, but the parsed name is written into fixed,
        // so text may be a temporary such as the result of host(i).
        omu_buffer_init(&b, const_cast<char *>(text.data()),
                        static_cast<unsigned int>(text.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
        ok = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS;
    }
    dns_name_t *name() { return dns_fixedname_name(&fixed); }
};

// "h<i>.example." (snprintf: g++ 12 at -O3 warns falsely on the string
// concatenation).
std::string host(size_t i) {
    // 64 bytes are ample: h, at most 20 digits, nine characters of suffix and the final NUL make
    // 31.
    char buf[64];
    snprintf(buf, sizeof(buf), "h%zu.example.", i);
    return buf;
}

// n counts only for generated names; a file supplies all its non-empty lines, however many. An
// unset or empty variable selects the generated names h0 to h(n-1).
std::vector<std::string> bench_names(size_t n) {
    std::vector<std::string> out;
    const char *file = getenv("TARN_NSEC3_BENCH_NAMES");
    if (file != nullptr && *file != '\0') {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }
    for (size_t i = 0; i < n; i++) out.push_back(host(i));
    return out;
}

void BM_nsec3_hashname(benchmark::State &state) {
    std::vector<std::unique_ptr<OwnedName>> names;
    for (const std::string &t : bench_names(2000)) {
        names.push_back(std::make_unique<OwnedName>(t));
        if (!names.back()->ok) {
            state.SkipWithError("bad name");
            return;
        }
    }
    OwnedName origin("example.");
    size_t i = 0;
    for (auto _ : state) {
        dns_fixedname_t out;
        unsigned char hash[NSEC3_MAX_HASH_LENGTH];
        // Ten iterations come on top of the first hash, so each call runs SHA-1 11 times. The
        // names were parsed before the loop and stay out of the timing.
        omu_result_t r = dns_nsec3_hashname(&out, hash, nullptr, names[i]->name(), origin.name(),
                                            dns_hash_sha1, 10, kSalt, sizeof(kSalt));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(hash);
        // Goes round the names: with 2000 of them, index 1999 is followed by 0.
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_nsec3_hashname);

// One pass builds the whole chain of a fresh zone in a random order: every
// insertion hashes, finds its predecessor, relinks it and adds its record
// through a difference. The zone's data is loaded outside the timing.
void BM_nsec3_chain_insert(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) {
        state.SkipWithError("no memory context");
        return;
    }
    OwnedName origin("example.");
    std::vector<std::unique_ptr<OwnedName>> names;
    // The apex counts as one of the n names, so 100,000 means example. and h1 to h99999.
    names.push_back(std::make_unique<OwnedName>("example."));
    for (size_t i = 1; i < n; i++) names.push_back(std::make_unique<OwnedName>(host(i)));
    // The fixed seed gives the same insertion order on each run with the same library. The shuffle
    // starts at the second element, so the apex stays first.
    std::mt19937 rng(7);
    std::shuffle(names.begin() + 1, names.end(), rng);
    unsigned char salt[8];
    // param.salt is not a pointer to const, so it gets a writable copy of kSalt, which has to live
    // as long as param is used.
    memcpy(salt, kSalt, sizeof(salt));
    dns_rdata_nsec3param_t param;
    memset(&param, 0, sizeof(param));
    param.common.rdclass = 1;
    param.common.rdtype = dns_rdatatype_nsec3param;
    param.hash = dns_hash_sha1;
    param.iterations = 10;
    param.salt_length = sizeof(salt);
    param.salt = salt;

    for (auto _ : state) {
        state.PauseTiming();
        dns_db_t *db = nullptr;
        dns_dbversion_t *ver = nullptr;
        // From here ok carries the first failure: the && chains and both loops stop on it, while
        // the cleanup at the end still runs.
        bool ok = dns_rbtdb_create(mctx, origin.name(), dns_dbtype_zone, 1, 0, nullptr, nullptr,
                                   &db) == OMU_R_SUCCESS &&
                  dns_db_newversion(db, &ver) == OMU_R_SUCCESS;
        unsigned char addr[4] = {192, 0, 2, 1};
        for (size_t i = 0; ok && i < names.size(); i++) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            omu_region_t r = {addr, 4};
            dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
            dns_rdatalist_t list;
            dns_rdatalist_init(&list);
            list.rdclass = 1;
            list.type = dns_rdatatype_a;
            list.ttl = 3600;
            // rs will read through list to rdata and on to addr, so all of them must stay alive
            // until rs is disassociated.
            OMU_LIST_APPEND(list.rdata, &rdata, link);
            dns_rdataset_t rs;
            dns_rdataset_init(&rs);
            dns_dbnode_t *node = nullptr;
            ok = dns_rdatalist_tordataset(&list, &rs) == OMU_R_SUCCESS &&
                 dns_db_findnode(db, names[i]->name(), true, &node) == OMU_R_SUCCESS &&
                 dns_db_addrdataset(db, node, ver, 0, &rs, 0, nullptr) == OMU_R_SUCCESS;
            // The node may have been found even though adding the set failed, so it is released on
            // its own test, not on ok.
            if (node != nullptr) dns_db_detachnode(db, &node);
            if (dns_rdataset_isassociated(&rs)) dns_rdataset_disassociate(&rs);
        }
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        state.ResumeTiming();
        for (size_t i = 0; ok && i < names.size(); i++) {
            // Each insertion goes into the same open version and so sees the records of the ones
            // before; the chain searched for a predecessor grows from empty to n - 1 entries.
            ok = dns_nsec3_addnsec3(db, ver, names[i]->name(), &param, 3600, false, &diff) ==
                 OMU_R_SUCCESS;
            // The signer writes each difference out as it goes.
            dns_diff_clear(&diff);
            dns_diff_init(mctx, &diff);
        }
        state.PauseTiming();
        dns_diff_clear(&diff);
        // The version is closed before its database is detached, and false drops the changes
        // instead of committing them, as the zone is thrown away anyway.
        if (ver != nullptr) dns_db_closeversion(db, &ver, false);
        if (db != nullptr) dns_db_detach(&db);
        // The timer must run again before the iteration ends or the loop is left, so this comes
        // before the test of ok.
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("chain insertion failed");
            break;
        }
    }
    // Counts names, not passes: one pass over 100,000 names reports 100,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
// One iteration is fixed because a pass already holds 100,000 insertions, and each further one
// would load a whole zone again outside the timing.
BENCHMARK(BM_nsec3_chain_insert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
