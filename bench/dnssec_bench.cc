// RRSIG signing and verification on one core: signatures and verifications
// per second with an RSASHA256-2048 key over the record sets of a zone.
// With TARN_DNSSEC_BENCH_ZONE (a zone file, origin TARN_DNSSEC_BENCH_ORIGIN)
// and TARN_DNSSEC_BENCH_KEY (a key file pair) it uses those, so that
// bench/dnssec_vs_ldns.sh can compare with ldns-signzone on the same sets;
// otherwise it makes a key and 200 address sets of its own.
#include <benchmark/benchmark.h>
#include <dns/callbacks.h>
#include <dns/dnssec.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both benchmarks draw on one shared Fixture, built when the first of them asks for it, which
// holds the key and the record sets. Its constructor fills the sets from the zone loader's
// callback or from generated addresses, and binds them into rdatasets once the last has been
// added. A key or zone that cannot be read is kept as text and turns into a skipped benchmark,
// while other setup failures abort. Signing cycles through the sets and drops each result;
// verifying first stores one signature per set, untimed, then cycles through those.
typedef std::vector<unsigned char> bytes;

// The members build on each other: data holds the bytes, rd describes them, list links the
// elements of rd, and set is made from list. After bind(), data and rd must therefore not grow or
// be reassigned.
struct Set {
    std::unique_ptr<dns_fixedname_t> owner{new dns_fixedname_t};
    dns_rdataclass_t rdclass = 1;
    dns_rdatatype_t type = 0;
    dns_ttl_t ttl = 0;
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rd;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    bytes sig;

    dns_name_t *name() { return dns_fixedname_name(owner.get()); }
    void bind() {
        // Sized in full before the loop, because the list links elements of rd by address and
        // growing the vector later would move them.
        rd.resize(data.size());
        dns_rdatalist_init(&list);
        list.rdclass = rdclass;
        list.type = type;
        list.ttl = ttl;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], rdclass, type, &r);
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_init(&set);
        if (dns_rdatalist_tordataset(&list, &set) != OMU_R_SUCCESS) abort();
    }
};

struct Fixture {
    omu_mem_t *mctx = nullptr;
    dst_key_t *key = nullptr;
    std::deque<Set> sets;
    // Empty while setup has succeeded. The benchmarks test it before they use key, which may still
    // be null after a failed read.
    std::string error;
    dns_fixedname_t ofn;

    const dns_name_t *origin() { return dns_fixedname_name(&ofn); }

    // Loader callback: arg is the Fixture registered as add_private. Owner, type, TTL and record
    // bytes are copied into a new Set, so nothing here refers to the loader's rdataset afterwards.
    // Skipped sets also return success, as leaving them out is no error.
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        Fixture *f = static_cast<Fixture *>(arg);
        // Only authoritative sets are signed: no delegation NS, no earlier
        // signatures or NSEC chain.
        if (rds->type == dns_rdatatype_rrsig || rds->type == dns_rdatatype_nsec)
            return OMU_R_SUCCESS;
        // With origin example., the NS set of example. itself is kept and that of sub.example. is
        // dropped.
        if (rds->type == dns_rdatatype_ns && !dns_name_equal(owner, f->origin()))
            return OMU_R_SUCCESS;
        f->sets.emplace_back();
        Set &s = f->sets.back();
        dns_fixedname_init(s.owner.get());
        if (dns_name_copy(owner, s.name(), nullptr) != OMU_R_SUCCESS) abort();
        s.rdclass = rds->rdclass;
        s.type = rds->type;
        s.ttl = rds->ttl;
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata;
            dns_rdata_init(&rdata);
            dns_rdataset_current(rds, &rdata);
            s.data.emplace_back(rdata.data, rdata.data + rdata.length);
        }
        return OMU_R_SUCCESS;
    }

    Fixture() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        dns_result_register();
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        const char *zone = getenv("TARN_DNSSEC_BENCH_ZONE");
        const char *origintext = getenv("TARN_DNSSEC_BENCH_ORIGIN");
        const char *keyfile = getenv("TARN_DNSSEC_BENCH_KEY");
        dns_name_t *origin = dns_fixedname_initname(&ofn);
        // The default is the parent of the generated host names, so they lie below the key's name.
        std::string ot = origintext != nullptr ? origintext : "example.";
        omu_buffer_t b;
        omu_buffer_init(&b, ot.data(), ot.size());
        omu_buffer_add(&b, ot.size());
        if (dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        // Both variables are needed; with only one of them set, it is ignored and the generated
        // data is used.
        if (zone != nullptr && keyfile != nullptr) {
            // Signing needs the private half of the key and verifying the public one, so both are
            // asked for.
            if (dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                      &key) != OMU_R_SUCCESS)
                error = "cannot read the key";
            dns_rdatacallbacks_t cb;
            dns_rdatacallbacks_init_stdio(&cb);
            cb.add = add;
            cb.add_private = this;
            // The load runs even after a failed key read, and if both fail this later message
            // replaces the first.
            if (dns_master_loadfile(zone, origin, origin, 1, 0, &cb, mctx) != OMU_R_SUCCESS)
                error = "cannot load the zone";
        } else {
            if (dst_key_generate(origin, DST_ALG_RSASHA256, 2048, 0, 256, 3, 1, mctx, &key) !=
                OMU_R_SUCCESS)
                abort();
            for (int i = 0; i < 200; i++) {
                sets.emplace_back();
                Set &s = sets.back();
                std::string n = "host" + std::to_string(i) + ".example.";
                dns_name_t *nm = dns_fixedname_initname(s.owner.get());
                omu_buffer_t nb;
                omu_buffer_init(&nb, n.data(), n.size());
                omu_buffer_add(&nb, n.size());
                if (dns_name_fromtext(nm, &nb, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
                s.type = dns_rdatatype_a;
                s.ttl = 3600;
                // One address per set: i = 7 gives host7.example. with 192.0.2.7. The highest i,
                // 199, still fits the last byte.
                s.data.push_back({192, 0, 2, static_cast<unsigned char>(i)});
            }
        }
        // Runs for both sources, and only now, when no more records will be added to any set.
        for (Set &s : sets) s.bind();
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// The two are 2592000 seconds, or 30 days, apart and long past. Verification succeeds only because
// it is told to ignore the time.
constexpr omu_stdtime_t INCEPTION = 1081535779, EXPIRATION = 1084127779;

void BM_rrsig_sign_rsasha256(benchmark::State &state) {
    Fixture &f = fixture();
    // Besides reporting the reason, this keeps the modulo below from dividing by zero when there
    // are no sets.
    if (!f.error.empty() || f.sets.empty()) {
        state.SkipWithError(f.error.empty() ? "no sets" : f.error.c_str());
        return;
    }
    // Room to spare: RRSIG data is 18 fixed bytes, a signer name of at most 255 and, for a
    // 2048-bit key, a 256-byte signature, 529 in all.
    unsigned char buf[2048];
    size_t i = 0;
    for (auto _ : state) {
        Set &s = f.sets[i++ % f.sets.size()];
        omu_buffer_t b;
        // Reset on every pass, so that each signature starts at the front of buf instead of
        // following the last one.
        omu_buffer_init(&b, buf, sizeof(buf));
        dns_rdata_t sig;
        dns_rdata_init(&sig);
        // The call takes pointers to non-const times, so the constants are copied into locals.
        omu_stdtime_t inc = INCEPTION, exp = EXPIRATION;
        if (dns_dnssec_sign(s.name(), &s.set, f.key, &inc, &exp, f.mctx, &b, &sig) !=
            OMU_R_SUCCESS) {
            state.SkipWithError("signing failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(sig.data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rrsig_sign_rsasha256);

void BM_rrsig_verify_rsasha256(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.error.empty() || f.sets.empty()) {
        state.SkipWithError(f.error.empty() ? "no sets" : f.error.c_str());
        return;
    }
    unsigned char buf[2048];
    for (Set &s : f.sets) {
        // The library may call this function several times while it settles the iteration count;
        // signatures made by an earlier call are reused.
        if (!s.sig.empty()) continue;
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        dns_rdata_t sig;
        dns_rdata_init(&sig);
        omu_stdtime_t inc = INCEPTION, exp = EXPIRATION;
        if (dns_dnssec_sign(s.name(), &s.set, f.key, &inc, &exp, f.mctx, &b, &sig) != OMU_R_SUCCESS)
            abort();
        // Copied out because the next set overwrites buf.
        s.sig.assign(sig.data, sig.data + sig.length);
    }
    size_t i = 0;
    for (auto _ : state) {
        Set &s = f.sets[i++ % f.sets.size()];
        dns_rdata_t rd;
        dns_rdata_init(&rd);
        omu_region_t r{s.sig.data(), static_cast<unsigned int>(s.sig.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_rrsig, &r);
        omu_result_t res =
            dns_dnssec_verify2(s.name(), &s.set, f.key, OMU_TRUE, f.mctx, &rd, nullptr);
        // The second code also means a valid signature. A wildcard owner such as *.example. is
        // signed with a label count of 1, leaving out the asterisk, and so can be reported as a
        // wildcard match.
        if (res != OMU_R_SUCCESS && res != DNS_R_FROMWILDCARD) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rrsig_verify_rsasha256);

}  // namespace

BENCHMARK_MAIN();
