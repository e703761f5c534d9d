// Journal commits per second (each with its two syncs) and roll-forward
// speed in tuples per second over a journal of 100k changes, applied to a
// tree database in one version.
#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Transactions are built as diffs by add_soa and add_a, written to journal files in the working
// directory, and then replayed or iterated. The memory context made here on first use serves all
// the benchmarks and lives until the process ends. BM_Commit writes and removes a file of its own.
// BM_RollForward and BM_Iterate share one larger journal, which big_journal builds once and main
// deletes after the run. Any failing library call that is checked aborts, so no rate is reported
// for a broken run.
omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *x = nullptr;
        if (omu_mem_create(0, 0, &x) != OMU_R_SUCCESS) abort();
        return x;
    }();
    return m;
}

// name points into f, so a copied Fixed would still refer to the original's storage; pass it by
// reference.
struct Fixed {
    dns_fixedname_t f;
    dns_name_t *name;
    explicit Fixed(const char *text) {
        name = dns_fixedname_initname(&f);
        char t[256];
        // snprintf returns the untruncated length, so text must stay below 256 bytes. The longest
        // name built here, h plus ten digits plus .example., has 20.
        unsigned int len = static_cast<unsigned int>(snprintf(t, sizeof(t), "%s", text));
        omu_buffer_t b;
        omu_buffer_init(&b, t, len);
        omu_buffer_add(&b, len);
        if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
    }
};

const Fixed &origin() {
    static Fixed o("example.");
    return o;
}

// Everything but the serial is constant, so the SOA deleted by one transaction equals the one
// added by the transaction before it.
void add_soa(dns_diff_t *diff, dns_diffop_t op, omu_uint32_t serial) {
    unsigned char buf[DNS_SOA_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    if (dns_soa_buildrdata(origin().name, origin().name, 1, serial, 3600, 600, 86400, 300, buf,
                           &rdata) != OMU_R_SUCCESS)
        abort();
    dns_difftuple_t *t = nullptr;
    if (dns_difftuple_create(diff->mctx, op, origin().name, 3600, &rdata, &t) != OMU_R_SUCCESS)
        abort();
    // The diff takes the tuple over through &t; dns_diff_clear releases it later.
    dns_diff_append(diff, &t);
}

void add_a(dns_diff_t *diff, dns_diffop_t op, unsigned int i) {
    char text[64];
    snprintf(text, sizeof(text), "h%u.example.", i);
    Fixed n(text);
    unsigned char addr[4] = {10, static_cast<unsigned char>(i >> 16),
                             static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r{addr, 4};
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
    dns_difftuple_t *t = nullptr;
    if (dns_difftuple_create(diff->mctx, op, n.name, 300, &rdata, &t) != OMU_R_SUCCESS) abort();
    dns_diff_append(diff, &t);
}

// The process id keeps simultaneous runs in one directory apart. The path is relative, so the
// working directory's file system determines what the syncs cost.
std::string scratch(const char *what) {
    char text[128];
    snprintf(text, sizeof(text), "journal_bench.%d.%s.jnl", static_cast<int>(getpid()), what);
    return text;
}

// One dynamic-update sized transaction per commit: old SOA, new SOA and
// two additions, made durable with the commit's two syncs.
void BM_Commit(benchmark::State &state) {
    std::string path = scratch("commit");
    // Serials restart at 1 on each call, so a leftover journal ending at some other serial must
    // not be continued.
    unlink(path.c_str());
    dns_journal_t *j = nullptr;
    if (dns_journal_open(mctx(), path.c_str(), true, &j) != OMU_R_SUCCESS) abort();
    omu_uint32_t serial = 1;
    unsigned int name = 0;
    dns_diff_t diff;
    dns_diff_init(mctx(), &diff);
    for (auto _ : state) {
        // Each transaction starts at the serial where the last one ended: 1 to 2, then 2 to 3.
        // Building the four tuples is part of the timed work.
        add_soa(&diff, DNS_DIFFOP_DEL, serial);
        add_soa(&diff, DNS_DIFFOP_ADD, serial + 1);
        add_a(&diff, DNS_DIFFOP_ADD, name++);
        add_a(&diff, DNS_DIFFOP_ADD, name++);
        if (dns_journal_write_transaction(j, &diff) != OMU_R_SUCCESS) abort();
        // Without this the next commit would carry the earlier tuples again, old SOAs included.
        dns_diff_clear(&diff);
        serial++;
    }
    state.SetItemsProcessed(state.iterations());
    dns_journal_destroy(&j);
    unlink(path.c_str());
}
// Waiting for a sync uses hardly any CPU time, so the rate is taken from the wall clock.
BENCHMARK(BM_Commit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A journal of 100k changes in transactions of 1000 additions each.
const std::string &big_journal() {
    static std::string path = [] {
        std::string p = scratch("rollforward");
        unlink(p.c_str());
        dns_journal_t *j = nullptr;
        if (dns_journal_open(mctx(), p.c_str(), true, &j) != OMU_R_SUCCESS) abort();
        dns_diff_t diff;
        dns_diff_init(mctx(), &diff);
        // Runs on across transactions, giving h0 to h99999 with no name added twice.
        unsigned int name = 0;
        // The last pass goes from serial 100 to 101, so the journal covers 1 to 101.
        for (omu_uint32_t s = 1; s <= 100; s++) {
            add_soa(&diff, DNS_DIFFOP_DEL, s);
            add_soa(&diff, DNS_DIFFOP_ADD, s + 1);
            for (int k = 0; k < 1000; k++) add_a(&diff, DNS_DIFFOP_ADD, name++);
            if (dns_journal_write_transaction(j, &diff) != OMU_R_SUCCESS) abort();
            dns_diff_clear(&diff);
        }
        dns_journal_destroy(&j);
        return p;
    }();
    return path;
}

// Tuples rolled forward per second: the journal's records read, batched
// and applied to a fresh zone in one version (the zone's creation is not
// timed).
void BM_RollForward(benchmark::State &state) {
    const std::string &path = big_journal();
    size_t tuples = 0;
    for (auto _ : state) {
        // A database already rolled forward would stand at serial 101 with nothing left to apply,
        // so each pass makes a new one.
        state.PauseTiming();
        dns_db_t *db = nullptr;
        if (dns_db_create(mctx(), "rbt", origin().name, dns_dbtype_zone, 1, 0, nullptr, &db) !=
            OMU_R_SUCCESS)
            abort();
        dns_diff_t diff;
        dns_diff_init(mctx(), &diff);
        // Rolling forward starts from the zone's own serial, so the zone needs an SOA with serial
        // 1, where the journal begins.
        add_soa(&diff, DNS_DIFFOP_ADD, 1);
        dns_dbversion_t *ver = nullptr;
        if (dns_db_newversion(db, &ver) != OMU_R_SUCCESS) abort();
        if (dns_diff_apply(&diff, db, ver) != OMU_R_SUCCESS) abort();
        // Committed before the roll-forward, which has to find this SOA and opens a version of its
        // own.
        dns_db_closeversion(db, &ver, true);
        dns_diff_clear(&diff);
        state.ResumeTiming();
        if (dns_journal_rollforward(mctx(), db, 0, path.c_str()) != OMU_R_SUCCESS) abort();
        state.PauseTiming();
        dns_db_detach(&db);
        // The next pass begins with PauseTiming, which expects a running timer.
        state.ResumeTiming();
        // 100 transactions of two SOAs and 1000 additions, 100200 tuples; keep this in step with
        // big_journal.
        tuples += 100 * 1002;
    }
    state.SetItemsProcessed(static_cast<int64_t>(tuples));
}
BENCHMARK(BM_RollForward)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading alone: every record of the journal through the iterator.
void BM_Iterate(benchmark::State &state) {
    const std::string &path = big_journal();
    dns_journal_t *j = nullptr;
    if (dns_journal_open(mctx(), path.c_str(), false, &j) != OMU_R_SUCCESS) abort();
    size_t records = 0;
    for (auto _ : state) {
        // Set up again on each pass to cover the full range of serials, while the journal stays
        // open throughout.
        if (dns_journal_iter_init(j, dns_journal_first_serial(j), dns_journal_last_serial(j)) !=
            OMU_R_SUCCESS)
            abort();
        omu_result_t r;
        for (r = dns_journal_first_rr(j); r == OMU_R_SUCCESS; r = dns_journal_next_rr(j)) records++;
        // Running out of records is the one normal end; any other result would mean a partial
        // count.
        if (r != OMU_R_NOMORE) abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    dns_journal_destroy(&j);
}
BENCHMARK(BM_Iterate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Deleted here because two benchmarks share the file and neither knows whether it is the last.
    // If the selected benchmarks never needed the journal, this call builds it first.
    unlink(big_journal().c_str());
    return 0;
}
