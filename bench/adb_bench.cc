// The address database on its hot paths, on 1, 4 and all hardware
// threads: finds for server names whose two addresses it already holds
// (create, copy the addresses, destroy), and round-trip reports on many
// servers through stand-alone address infos. Also reports the memory one
// server name with two addresses costs ("bytes_per_name").
#include <benchmark/benchmark.h>
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/buffer.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fills a cache with 10,000 names of two addresses each, loads them all into an address database,
// and then times finds and round-trip reports against it from several threads. All benchmarks
// share the one Data object that data() builds on its first call, before the caller's timed loop.
// After that, each thread picks its records through start and span, either over the whole set or
// in a slice of its own. The shared and own variants differ only in that choice.
constexpr int NAMES = 10000;
constexpr int SERVERS = 10000;

struct Data {
    // The address database gets a memory context to itself, so that its usage can be measured
    // without the cache and view, which live in the other one.
    omu_mem_t *mctx = nullptr, *adbmctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    dns_view_t *view = nullptr;
    dns_db_t *cache = nullptr;
    dns_adb_t *adb = nullptr;
    std::vector<dns_fixedname_t> names;
    // Filled once during setup and never released; the report benchmark passes these same pointers
    // in every iteration.
    std::vector<dns_adbaddrinfo_t *> servers;
    dns_fixedname_t qname;
    double bytes_per_name = 0;
};

void fromtext(const std::string &text, dns_fixedname_t *fixed) {
    dns_name_t *name = dns_fixedname_initname(fixed);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    // Initialising the buffer only sets its area; this marks the text as used, which is the part
    // the parser reads.
    omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
    if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
}

// Stores one record under the owner name, creating the node if needed. The rdata, list and
// rdataset here only point at each other and at the caller's bytes, so data must stay valid until
// the call returns.
void add(dns_db_t *db, const dns_name_t *owner, dns_rdatatype_t type, unsigned char *data,
         unsigned int len, omu_stdtime_t now) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {data, len};
    dns_rdata_fromregion(&rdata, 1, type, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = type;
    // A day-long lifetime, so the records do not expire in the middle of a run.
    list.ttl = 86400;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
    // Set after the conversion, which fills in the rdataset, and before the database receives it.
    rds.trust = dns_trust_answer;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, owner, true, &node) != OMU_R_SUCCESS) abort();
    if (dns_db_addrdataset(db, node, nullptr, now, &rds, 0, nullptr) != OMU_R_SUCCESS) abort();
    dns_db_detachnode(db, &node);
    dns_rdataset_disassociate(&rds);
}

// Asks for both address families of a name, with no task or callback to notify later. The caller
// owns the returned find and must hand it to dns_adb_destroyfind. Any result other than success
// ends the program.
dns_adbfind_t *findof(Data &d, const dns_name_t *name) {
    dns_adbfind_t *find = nullptr;
    if (dns_adb_createfind(d.adb, nullptr, nullptr, nullptr, const_cast<dns_name_t *>(name),
                           dns_fixedname_name(&d.qname), dns_rdatatype_a,
                           DNS_ADBFIND_INET | DNS_ADBFIND_INET6, 0, nullptr, 53,
                           &find) != OMU_R_SUCCESS)
        abort();
    return find;
}

Data &data() {
    // A function-local static is initialised exactly once, and other threads arriving meanwhile
    // wait for it. Holding a pointer means that nothing is torn down at exit.
    static Data *d = [] {
        auto *d = new Data;
        dns_result_register();
        if (omu_mem_create(0, 0, &d->mctx) != OMU_R_SUCCESS) abort();
        if (omu_mem_create(0, 0, &d->adbmctx) != OMU_R_SUCCESS) abort();
        if (omu_hash_create(d->mctx, nullptr, 255) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(d->mctx, 2, 0, &d->taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_timermgr_create(d->mctx, &d->timermgr) != OMU_R_SUCCESS) abort();
        if (dns_view_create(d->mctx, 1, "_default", &d->view) != OMU_R_SUCCESS) abort();
        dns_fixedname_t fr;
        fromtext(".", &fr);
        if (dns_rbtdb_create(d->mctx, dns_fixedname_name(&fr), dns_dbtype_cache, 1, 0, nullptr,
                             nullptr, &d->cache) != OMU_R_SUCCESS)
            abort();
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // Sized in full before the first name is parsed, so no element moves while the names are
        // being filled in.
        d->names.resize(NAMES);
        for (int i = 0; i < NAMES; i++) {
            char text[64];
            snprintf(text, sizeof(text), "ns%d.example.", i);
            fromtext(text, &d->names[static_cast<size_t>(i)]);
            unsigned char a[4] = {10, static_cast<unsigned char>(i >> 16),
                                  static_cast<unsigned char>(i >> 8),
                                  static_cast<unsigned char>(i)};
            unsigned char aaaa[16] = {0x20, 0x01, 0x0d, 0xb8};
            aaaa[13] = static_cast<unsigned char>(i >> 16);
            aaaa[14] = static_cast<unsigned char>(i >> 8);
            aaaa[15] = static_cast<unsigned char>(i);
            const dns_name_t *owner = dns_fixedname_name(&d->names[static_cast<size_t>(i)]);
            add(d->cache, owner, dns_rdatatype_a, a, 4, now);
            add(d->cache, owner, dns_rdatatype_aaaa, aaaa, 16, now);
        }
        // findof reads this name on every call, so it has to be set before the import loop below.
        fromtext("example.", &d->qname);
        // The cache is attached before the view is frozen, and the address database is then
        // created on the finished view.
        dns_db_attach(d->cache, &d->view->cachedb);
        dns_view_freeze(d->view);
        if (dns_adb_create(d->adbmctx, d->view, d->timermgr, d->taskmgr, &d->adb) != OMU_R_SUCCESS)
            abort();
        // Import every name once (from the cache): later finds copy only.
        size_t before = omu_mem_inuse(d->adbmctx);
        for (auto &n : d->names) {
            dns_adbfind_t *f = findof(*d, dns_fixedname_name(&n));
            dns_adb_destroyfind(&f);
        }
        d->bytes_per_name =
            static_cast<double>(omu_mem_inuse(d->adbmctx) - before) / static_cast<double>(NAMES);
        for (int i = 0; i < SERVERS; i++) {
            struct in_addr ina;
            ina.s_addr = htonl(0xc6330000u + static_cast<uint32_t>(i));
            omu_sockaddr_t sa;
            omu_sockaddr_fromin(&sa, &ina, 53);
            dns_adbaddrinfo_t *ai = nullptr;
            if (dns_adb_findaddrinfo(d->adb, &sa, &ai, now) != OMU_R_SUCCESS) abort();
            d->servers.push_back(ai);
        }
        return d;
    }();
    return *d;
}

// Each thread walks all names (shared: every record's line moves between
// cores) or a slice of its own (own: only the bucket locks' lines are
// shared), starting apart.
size_t start(benchmark::State &state, bool own, size_t count) {
    return own ? count / static_cast<size_t>(state.threads()) *
                     static_cast<size_t>(state.thread_index())
               : static_cast<size_t>(state.thread_index()) * 7919;
}
// The callers divide by this, so the thread count must not exceed the record count. A remainder of
// the division is left unvisited: three threads take 3,333 each and skip one.
size_t span(benchmark::State &state, bool own, size_t count) {
    return own ? count / static_cast<size_t>(state.threads()) : count;
}

template <bool own>
void KnownFind(benchmark::State &state) {
    Data &d = data();
    size_t base = start(state, own, NAMES), n = span(state, own, NAMES), i = 0;
    for (auto _ : state) {
        // The inner modulus keeps the thread within its span and the outer one wraps a shared
        // walk: base 7919 with step 2081 lands on name 0.
        dns_adbfind_t *f = findof(d, dns_fixedname_name(&d.names[(base + i++ % n) % NAMES]));
        benchmark::DoNotOptimize(OMU_LIST_HEAD(f->list));
        dns_adb_destroyfind(&f);
    }
    state.SetItemsProcessed(state.iterations());
    // Counters of all threads are added up, so only one thread may set this or the figure would be
    // multiplied.
    if (state.thread_index() == 0) state.counters["bytes_per_name"] = d.bytes_per_name;
}

template <bool own>
void RttReport(benchmark::State &state) {
    Data &d = data();
    size_t base = start(state, own, SERVERS), n = span(state, own, SERVERS), i = 0;
    unsigned int rtt = 1000;
    for (auto _ : state) {
        dns_adb_adjustsrtt(d.adb, d.servers[(base + i++ % n) % SERVERS], rtt, 7);
        // Varies the reported time per call, within 1 to 100000: 1000, 7001, 49008, 43057. The
        // variable belongs to the thread, so it adds no sharing.
        rtt = rtt * 7 % 100000 + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void KnownFindShared(benchmark::State &s) {
    KnownFind<false>(s);
}
void KnownFindOwn(benchmark::State &s) {
    KnownFind<true>(s);
}
void RttReportShared(benchmark::State &s) {
    RttReport<false>(s);
}
void RttReportOwn(benchmark::State &s) {
    RttReport<true>(s);
}

// hardware_concurrency may return 0 when the count is unknown. This must stay above the
// registrations, since they read it during static initialisation, which runs in order of
// definition.
const int ALL = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Rates are based on wall-clock time, which shows how throughput scales over threads better than
// their CPU time.
BENCHMARK(KnownFindShared)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(KnownFindOwn)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(RttReportShared)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();
BENCHMARK(RttReportOwn)->Threads(1)->Threads(4)->Threads(ALL)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
