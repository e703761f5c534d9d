// The tree of names: finds of 5-label names in a tree of a million names
// (exact, with the chain and found name a database lookup asks for, and a
// miss answered by the closest ancestor), and adds.
#include <benchmark/benchmark.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbbench.h"

namespace {

constexpr unsigned int HOSTS = 1000;    // names per second-level label
constexpr unsigned int DOMAINS = 1000;  // second-level labels
constexpr unsigned int QUERIES = 1 << 16;

using dbbench::Owned;
using dbbench::parse;

// h<i>.d<j>.zone.example.com.: five labels before the root.
std::string hostname(unsigned int i, unsigned int j, char first = 'h') {
    char buf[64];
    snprintf(buf, sizeof(buf), "%c%u.d%u.zone.example.com.", first, i, j);
    return buf;
}

struct Tree {
    omu_mem_t *mctx = nullptr;
    dns_rbt_t *rbt = nullptr;
    std::vector<std::unique_ptr<Owned>> hits, misses;

    Tree() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (dns_rbt_create(mctx, nullptr, nullptr, &rbt) != OMU_R_SUCCESS) abort();
        std::vector<std::pair<unsigned int, unsigned int>> order;
        order.reserve(HOSTS * DOMAINS);
        for (unsigned int j = 0; j < DOMAINS; j++)
            for (unsigned int i = 0; i < HOSTS; i++) order.emplace_back(i, j);
        std::mt19937 rng(1);
        std::shuffle(order.begin(), order.end(), rng);
        static int data;
        for (auto [i, j] : order) {
            auto n = parse(hostname(i, j));
            if (dns_rbt_addname(rbt, n->name, &data) != OMU_R_SUCCESS) abort();
        }
        for (unsigned int q = 0; q < QUERIES; q++) {
            unsigned int i = rng() % HOSTS, j = rng() % DOMAINS;
            hits.push_back(parse(hostname(i, j)));
            misses.push_back(parse(hostname(i, j, 'x')));
        }
    }
};

Tree &tree() {
    static Tree t;
    return t;
}

// Exact finds cycling over `range` names picked at random from the tree:
// 256 stay in the caches (the work of a find itself, as for the names a
// server is asked most), 65536 spread over the whole tree (every find then
// waits for main memory: compare with BM_MemoryLatency).
void BM_RbtFindExact(benchmark::State &state) {
    Tree &t = tree();
    const size_t range = static_cast<size_t>(state.range(0));
    size_t q = 0;
    for (auto _ : state) {
        dns_rbtnode_t *node = nullptr;
        omu_result_t r =
            dns_rbt_findnode(t.rbt, t.hits[q]->name, nullptr, &node, nullptr, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(node);
        if (++q == range) q = 0;
    }
    state.counters["nodes"] = dns_rbt_nodecount(t.rbt);
}
BENCHMARK(BM_RbtFindExact)->Arg(1)->Arg(256)->Arg(QUERIES);

// One dependent load from a random place in 128 MiB (about the size of the
// tree): the cost of a cache miss on this machine.
void BM_MemoryLatency(benchmark::State &state) {
    const size_t lines = (128u << 20) / 64;
    struct alignas(64) Line {
        Line *next;
    };
    std::vector<Line> v(lines);
    std::vector<size_t> perm(lines);
    for (size_t i = 0; i < lines; i++) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(2));
    for (size_t i = 0; i < lines; i++) v[perm[i]].next = &v[perm[(i + 1) % lines]];
    Line *p = &v[perm[0]];
    for (auto _ : state) {
        p = p->next;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MemoryLatency);

void BM_RbtFindExactWithChainAndName(benchmark::State &state) {
    Tree &t = tree();
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, nullptr);
    dns_fixedname_t found;
    dns_name_t *foundname = dns_fixedname_initname(&found);
    const size_t range = static_cast<size_t>(state.range(0));
    size_t q = 0;
    for (auto _ : state) {
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = dns_rbt_findnode(t.rbt, t.hits[q]->name, foundname, &node, &chain,
                                          DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(node);
        if (++q == range) q = 0;
    }
}
BENCHMARK(BM_RbtFindExactWithChainAndName)->Arg(256)->Arg(QUERIES);

// A name below d<j> that the tree lacks: the closest ancestor, and the
// chain positioned on the predecessor for a denial proof.
void BM_RbtFindMissWithPredecessor(benchmark::State &state) {
    Tree &t = tree();
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, nullptr);
    const size_t range = static_cast<size_t>(state.range(0));
    size_t q = 0;
    for (auto _ : state) {
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = dns_rbt_findnode(t.rbt, t.misses[q]->name, nullptr, &node, &chain,
                                          DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
        benchmark::DoNotOptimize(r);
        if (++q == range) q = 0;
    }
}
BENCHMARK(BM_RbtFindMissWithPredecessor)->Arg(256)->Arg(QUERIES);

// Adds into a fresh tree of up to 64k names (the tree is rebuilt outside
// the timing when full).
void BM_RbtAdd(benchmark::State &state) {
    std::vector<std::unique_ptr<Owned>> names;
    for (unsigned int i = 0; i < 65536; i++) names.push_back(parse(hostname(i % 256, i / 256)));
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
    dns_rbt_t *rbt = nullptr;
    if (dns_rbt_create(mctx, nullptr, nullptr, &rbt) != OMU_R_SUCCESS) abort();
    size_t q = 0;
    for (auto _ : state) {
        dns_rbtnode_t *node = nullptr;
        benchmark::DoNotOptimize(dns_rbt_addnode(rbt, names[q]->name, &node));
        if (++q == names.size()) {
            state.PauseTiming();
            dns_rbt_destroy(&rbt);
            if (dns_rbt_create(mctx, nullptr, nullptr, &rbt) != OMU_R_SUCCESS) abort();
            q = 0;
            state.ResumeTiming();
        }
    }
    dns_rbt_destroy(&rbt);
    omu_mem_detach(&mctx);
}
BENCHMARK(BM_RbtAdd);

}  // namespace

BENCHMARK_MAIN();
