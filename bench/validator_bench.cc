// Validations per second through a view whose cache holds a signed
// two-level chain (root anchor, example.), RSASHA256-2048: a warm chain
// (the zone's keys already secure: one verification per answer), a cold
// chain (keys and DS pending: four verifications), and the bare
// verification of the same answer as the ceiling the two are read against.
#include <benchmark/benchmark.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/keytable.h>
#include <dns/lib.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/task.h>

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// name points into this object's own fixed storage, so a copied or moved Name would still point at
// the old one; build it in place and leave it there.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const char *text) {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        // The init call gives the buffer its size only; this marks the text as filled in, so that
        // the parser has something to read.
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
    }
};

// A self-contained rdataset built from raw rdata. The list links the elements of rd by address and
// set is made from list, so after construction neither vector may be resized nor the object moved.
// Member order matters too: rd takes its size from the member data, which has to be filled first,
// because d has been moved from by then.
struct Set {
    Name owner;
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rd;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    Set(const char *o, dns_rdatatype_t type, dns_rdatatype_t covers, std::vector<bytes> d)
        : owner(o), data(std::move(d)), rd(data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        list.covers = covers;
        list.ttl = 3600;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], 1, type, &r);
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_init(&set);
        if (dns_rdatalist_tordataset(&list, &set) != OMU_R_SUCCESS) abort();
    }
};

struct Env {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    dns_view_t *view = nullptr;
    dns_db_t *cache = nullptr;
    dst_key_t *root = nullptr, *zone = nullptr;
    // A list rather than a vector, because its elements keep their addresses: add() returns a
    // reference taken before its second emplace_back, and the constructor uses one after that.
    std::list<Set> sets;  // the chain: root keys, DS, zone keys, answer, each with RRSIGs
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. Null means that no completion is waiting; there is one slot, so only one
    // validation may run at a time.
    omu_event_t *done = nullptr;

    static bytes keydata(dst_key_t *k) {
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        if (dst_key_todns(k, &b) != OMU_R_SUCCESS) abort();
        return bytes(buf, buf + omu_buffer_usedlength(&b));
    }
    // Appends the set and, directly behind it, the RRSIG set that signer makes over it.
    // BM_VerifyOnly relies on this pairing.
    Set &add(const char *owner, dns_rdatatype_t type, std::vector<bytes> d, dst_key_t *signer) {
        sets.emplace_back(owner, type, 0, std::move(d));
        Set &s = sets.back();
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // The signatures are made once and used for the whole run, so the window opens an hour ago
        // and closes 30 days ahead (86400 * 30 = 2592000 seconds).
        omu_stdtime_t inception = now - 3600, expire = now + 86400 * 30;
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        dns_rdata_t sig = DNS_RDATA_INIT;
        if (dns_dnssec_sign(s.owner.name, &s.set, signer, &inception, &expire, mctx, &b, &sig) !=
            OMU_R_SUCCESS)
            abort();
        // sig refers to bytes in the local buf, so they are copied into the new set before this
        // method returns.
        sets.emplace_back(owner, dns_rdatatype_rrsig, type,
                          std::vector<bytes>{bytes(sig.data, sig.data + sig.length)});
        return s;
    }
    void put(Set &s, dns_trust_t trust) {
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(cache, s.owner.name, true, &node) != OMU_R_SUCCESS) abort();
        // The trust is set on the rdataset first, since the add below carries it into the cache. A
        // reset may lower the trust of an entry, hence the flag that ignores trust.
        s.set.trust = trust;
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        if (dns_db_addrdataset(cache, node, nullptr, now, &s.set, DNS_DBADD_IGNORETRUST, nullptr) !=
            OMU_R_SUCCESS)
            abort();
        dns_db_detachnode(cache, &node);
    }
    // Every set of the chain back to trust (the answer always pending).
    void reset(dns_trust_t keys) {
        for (Set &s : sets) {
            bool answer = dns_name_countlabels(s.owner.name) == 3;
            put(s, answer ? static_cast<dns_trust_t>(dns_trust_pending_answer) : keys);
        }
    }

    // Order matters here: keys come before the sets they sign, the zone's DNSKEY before the DS
    // derived from it, and the trust anchor before the view is frozen.
    Env() {
        if (dns_lib_init() != OMU_R_SUCCESS) abort();
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) abort();
        if (dns_view_create(mctx, 1, "bench", &view) != OMU_R_SUCCESS) abort();
        if (dns_rbtdb_create(mctx, dns_rootname, dns_dbtype_cache, 1, 0, nullptr, nullptr,
                             &cache) != OMU_R_SUCCESS)
            abort();
        // The view gets its own reference to the same database, so lookups through the view see
        // what put() writes.
        dns_db_attach(cache, &view->cachedb);
        Name r("."), e("example.");
        if (dst_key_generate(r.name, DST_ALG_RSASHA256, 2048, 0, 257, 3, 1, mctx, &root) !=
                OMU_R_SUCCESS ||
            dst_key_generate(e.name, DST_ALG_RSASHA256, 2048, 0, 257, 3, 1, mctx, &zone) !=
                OMU_R_SUCCESS)
            abort();
        bytes rk = keydata(root), ek = keydata(zone);
        add(".", dns_rdatatype_dnskey, {rk}, root);
        Set &zk = add("example.", dns_rdatatype_dnskey, {ek}, zone);
        unsigned char dsbuf[DNS_DS_BUFFERSIZE];
        dns_rdata_t ds = DNS_RDATA_INIT;
        if (dns_ds_buildrdata(e.name, &zk.rd[0], 2, dsbuf, &ds) != OMU_R_SUCCESS) abort();
        // The DS is owned by the child's name but signed with the parent's key. The cold chain's
        // four signatures are thus the answer and the zone keys by zone, and the DS and the root
        // keys by root.
        add("example.", dns_rdatatype_ds, {bytes(ds.data, ds.data + ds.length)}, root);
        add("www.example.", dns_rdatatype_a, {bytes{192, 0, 2, 1}}, zone);
        if (dns_view_initsecroots(view, mctx) != OMU_R_SUCCESS) abort();
        dns_keytable_t *kt = nullptr;
        if (dns_view_getsecroots(view, &kt) != OMU_R_SUCCESS) abort();
        dst_key_t *anchor = nullptr;
        // The anchor is a separate key object made from the root DNSKEY, the first set added; root
        // itself stays here for signing.
        if (dns_dnssec_keyfromrdata(r.name, &sets.front().rd[0], mctx, &anchor) != OMU_R_SUCCESS ||
            dns_keytable_add(kt, false, &anchor) != OMU_R_SUCCESS)
            abort();
        dns_keytable_detach(&kt);
        dns_view_freeze(view);
    }
};

Env &env() {
    // Built on first use and never deleted, so the task thread cannot meet a destroyed Env at
    // exit.
    static Env *e = new Env;
    return *e;
}

// Runs on the task manager's thread. It only hands the event over; validate_once() takes ownership
// and frees it.
void collect(omu_task_t *, omu_event_t *ev) {
    Env &e = env();
    std::lock_guard<std::mutex> g(e.m);
    e.done = ev;
    e.cv.notify_all();
}

// One validation of the answer as the cache holds it; true when secure.
bool validate_once() {
    Env &e = env();
    Name n("www.example.");
    dns_rdataset_t rds, sigs;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sigs);
    dns_fixedname_t ff;
    // The answer is stored as pending, so the lookup has to allow pending data.
    if (dns_view_find(e.view, n.name, dns_rdatatype_a, 0, DNS_DBFIND_ALLOWPENDING, false, nullptr,
                      nullptr, dns_fixedname_initname(&ff), &rds, &sigs) != OMU_R_SUCCESS)
        abort();
    dns_validator_t *val = nullptr;
    // rds and sigs live on this stack frame, which is why the function waits for completion before
    // it releases them.
    if (dns_validator_create(e.view, n.name, dns_rdatatype_a, &rds, &sigs, nullptr, 0, e.task,
                             collect, nullptr, &val) != OMU_R_SUCCESS)
        abort();
    omu_event_t *ev;
    {
        std::unique_lock<std::mutex> g(e.m);
        // The predicate also covers an event that arrives before the wait begins.
        e.cv.wait(g, [&] { return e.done != nullptr; });
        ev = e.done;
        e.done = nullptr;
    }
    // Success alone is not enough: the answer itself must have been raised to secure. Both are
    // read before the event and the rdataset are released.
    bool secure = reinterpret_cast<dns_validatorevent_t *>(ev)->result == OMU_R_SUCCESS &&
                  rds.trust == dns_trust_secure;
    omu_event_free(&ev);
    dns_validator_destroy(&val);
    dns_rdataset_disassociate(&rds);
    dns_rdataset_disassociate(&sigs);
    return secure;
}

// The last two sets are the A answer and its RRSIG, because the constructor adds the answer last.
// Cache, view and task play no part in the loop.
void BM_VerifyOnly(benchmark::State &state) {
    Env &e = env();
    auto it = e.sets.end();
    --it;
    Set &sig = *it;
    --it;
    Set &answer = *it;
    for (auto _ : state) {
        if (dns_dnssec_verify(answer.owner.name, &answer.set, e.zone, false, e.mctx, &sig.rd[0]) !=
            OMU_R_SUCCESS)
            state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOnly);

void BM_ValidateWarmChain(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        // A validation can raise the trust of what it checks, so the starting state is restored
        // before each round, outside the timed part.
        e.reset(dns_trust_secure);
        state.ResumeTiming();
        if (!validate_once()) state.SkipWithError("not secure");
    }
    state.SetItemsProcessed(state.iterations());
}
// The validation's callback runs on another thread while this one waits, so this thread's CPU time
// would miss work done there; wall time counts it.
BENCHMARK(BM_ValidateWarmChain)->UseRealTime();

void BM_ValidateColdChain(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, keys proved in one round could serve the next, and only the first would be
        // cold.
        e.reset(dns_trust_pending_answer);
        state.ResumeTiming();
        if (!validate_once()) state.SkipWithError("not secure");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateColdChain)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
