// Access-list matches per second: a list of 1,000 IPv4 and IPv6 prefixes
// (random lengths, allow and deny mixed) matched with addresses that hit
// early, late or no entry; and the same list followed by key, nested and
// localnets elements that an unsigned miss has to walk past.
#include <benchmark/benchmark.h>
#include <dns/acl.h>
#include <dns/name.h>
#include <omu/mem.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Builds one access list from a fixed random seed plus 1,024 query addresses, then times how fast
// the list answers them. The constructor adds prefixes first and other elements second, then
// derives the hitting queries from the prefixes it stored. The loop in run only reads the fixture,
// so building it stays outside the timed part. Because the seed is constant, each construction
// with the same arguments gives the same list and queries.
struct Fixture {
    omu_mem_t *mctx = nullptr;
    dns_acl_t *acl = nullptr;
    dns_acl_t *inner = nullptr;
    dns_aclenv_t env{};
    std::vector<omu_netaddr_t> queries;

    Fixture(int nprefixes, int nelements) {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (dns_aclenv_init(mctx, &env) != OMU_R_SUCCESS) abort();
        // The element loop below writes straight into the array without growing it, so room for
        // every element has to be requested here. The extra one keeps the request above zero when
        // there are no elements.
        if (dns_acl_create(mctx, nelements + 1, &acl) != OMU_R_SUCCESS) abort();
        if (dns_acl_create(mctx, 1, &inner) != OMU_R_SUCCESS) abort();
        std::mt19937_64 rng(42);
        std::vector<omu_netaddr_t> entries;
        for (int i = 0; i < nprefixes; i++) {
            omu_netaddr_t na;
            std::memset(&na, 0, sizeof(na));
            unsigned int bits;
            // Every fourth entry is IPv6: 1,000 prefixes give 250 IPv6 and 750 IPv4.
            if (i % 4 == 3) {
                struct in6_addr a6;
                // The fixed upper half is 2001:db8 and the next 32 bits are random, so no entry
                // can share the 2001:db9 start of the missing queries.
                uint64_t hi = 0x20010db800000000ull | (rng() & 0xffffffffull);
                for (int b = 0; b < 8; b++)
                    a6.s6_addr[b] = static_cast<uint8_t>(hi >> (56 - 8 * b));
                for (int b = 8; b < 16; b++) a6.s6_addr[b] = static_cast<uint8_t>(rng());
                omu_netaddr_fromin6(&na, &a6);
                // Lengths run from 48 to 128 here, and from 16 to 32 in the IPv4 branch.
                bits = 48 + rng() % 81;
            } else {
                struct in_addr a4;
                a4.s_addr = htonl(0x0a000000u | static_cast<uint32_t>(rng() & 0xffffff));
                omu_netaddr_fromin(&na, &a4);
                bits = 16 + rng() % 17;
            }
            if (dns_iptable_addprefix(acl->iptable, &na, static_cast<uint16_t>(bits),
                                      rng() % 3 != 0) != OMU_R_SUCCESS)
                abort();
            entries.push_back(na);
        }
        for (int i = 0; i < nelements; i++) {
            // The slot after the last used one is filled in place; it becomes part of the list
            // when length is raised at the end of the turn.
            dns_aclelement_t *e = &acl->elements[acl->length];
            e->negative = OMU_FALSE;
            e->nestedacl = nullptr;
            switch (i % 3) {
                case 0: {
                    e->type = dns_aclelementtype_keyname;
                    dns_name_init(&e->keyname, nullptr);
                    std::string k = "key" + std::to_string(i) + ".example";
                    if (dns_name_fromstring(&e->keyname, k.c_str(), 0, mctx) != OMU_R_SUCCESS)
                        abort();
                    break;
                }
                case 1:
                    e->type = dns_aclelementtype_nestedacl;
                    // All nested elements share the one inner list, which stays empty; each attach
                    // takes its own reference.
                    dns_acl_attach(inner, &e->nestedacl);
                    break;
                default:
                    e->type = dns_aclelementtype_localnets;
            }
            // Numbering continues from the prefix table's own counter, so these elements rank
            // after all the prefixes: after 900 prefixes numbered 1 to 900, the first gets 901.
            e->node_num = ++acl->iptable->radix->num_added_node;
            acl->length++;
        }
        // Half the queries fall inside entries (most of them late in the
        // list), half miss everything (192.0.2.x, 2001:db9::).
        for (int i = 0; i < 1024; i++) {
            omu_netaddr_t q;
            if (i % 2 == 0) {
                // Picks from the later half: with 1,000 entries the index runs from 499 to 999. At
                // least one prefix is needed, or the index would wrap.
                q = entries[entries.size() - 1 - rng() % (entries.size() / 2 + 1)];
            } else if (i % 4 == 1) {
                struct in_addr a4;
                a4.s_addr = htonl(0xc0000200u | (rng() & 0xff));
                omu_netaddr_fromin(&q, &a4);
            } else {
                struct in6_addr a6;
                std::memset(&a6, 0, sizeof(a6));
                a6.s6_addr[0] = 0x20, a6.s6_addr[1] = 0x01, a6.s6_addr[2] = 0x0d,
                a6.s6_addr[3] = 0xb9;
                a6.s6_addr[15] = static_cast<uint8_t>(rng());
                omu_netaddr_fromin6(&q, &a6);
            }
            queries.push_back(q);
        }
    }
    // The memory context goes last because the lists and the environment were created from it.
    ~Fixture() {
        dns_acl_detach(&acl);
        dns_acl_detach(&inner);
        dns_aclenv_destroy(&env);
        omu_mem_destroy(&mctx);
    }
};

void run(benchmark::State &state, Fixture &f) {
    size_t i = 0;
    long hits = 0;
    for (auto _ : state) {
        int m = 0;
        (void)dns_acl_match(&f.queries[i++ & 1023], nullptr, f.acl, &f.env, &m, nullptr);
        // Only a positive match counts as allowed; zero or a negative value adds nothing.
        hits += m > 0;
        benchmark::DoNotOptimize(m);
    }
    state.counters["allowed"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_acl_match_prefixes(benchmark::State &state) {
    Fixture f(static_cast<int>(state.range(0)), 0);
    run(state, f);
}
BENCHMARK(BM_acl_match_prefixes)->Arg(10)->Arg(1000);

void BM_acl_match_prefixes_then_elements(benchmark::State &state) {
    // Elements replace prefixes, so the total stays 1,000: argument 100 gives 900 prefixes and 100
    // elements.
    Fixture f(1000 - static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
    run(state, f);
}
BENCHMARK(BM_acl_match_prefixes_then_elements)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
