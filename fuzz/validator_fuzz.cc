// Fuzz target of the validator's NSEC, NSEC3 and DS-to-key logic. The
// first byte picks the mode, the rest is parsed as a response message for
// a name below "example.", whose key set the target's view holds as
// trusted. The answer's first set (with its RRSIGs) is validated as
// positive data; without one the authority section is validated as a
// negative answer. Mode bit 0: the target signs every authority set and a
// DS set built from the answer's keys with its own zone key, so that the
// proof and key-matching logic runs over the input's records; otherwise
// nothing is signed by a known key and the verdict may never be secure.
// Every run must end with one done event, abort nothing and leak nothing.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/keytable.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "fuzz_common.h"

namespace {

unsigned char origin_data[] = "\007example";
unsigned char origin_offsets[] = {0, 8};
dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_data, origin_offsets);

struct Env {
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    dst_key_t *key = nullptr;     // the zone key of example.
    std::vector<uint8_t> dnskey;  // its DNSKEY record data
    std::mutex m;
    std::condition_variable cv;
    omu_event_t *done = nullptr;
};

Env &env() {
    static Env *e = [] {
        Env *x = new Env;
        omu_mem_t *mctx = fuzz_mctx();
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &x->taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_task_create(x->taskmgr, 0, &x->task) != OMU_R_SUCCESS) abort();
        if (dst_key_generate(&origin, DST_ALG_RSASHA256, 512, 0, 257, 3, 1, mctx, &x->key) !=
            OMU_R_SUCCESS)
            abort();
        unsigned char buf[512];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        if (dst_key_todns(x->key, &b) != OMU_R_SUCCESS) abort();
        x->dnskey.assign(buf, buf + omu_buffer_usedlength(&b));
        return x;
    }();
    return *e;
}

void collect(omu_task_t *, omu_event_t *ev) {
    Env &e = env();
    std::lock_guard<std::mutex> g(e.m);
    e.done = ev;
    e.cv.notify_all();
}

// An rdataset of one record set kept by the target.
struct Owned {
    std::vector<std::vector<uint8_t>> data;
    std::vector<dns_rdata_t> rd;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    Owned(dns_rdatatype_t type, dns_rdatatype_t covers, const std::vector<std::vector<uint8_t>> &d)
        : data(d), rd(d.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        list.covers = covers;
        list.ttl = 300;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], 1, type, &r);
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_init(&set);
        if (dns_rdatalist_tordataset(&list, &set) != OMU_R_SUCCESS) abort();
    }
    ~Owned() {
        if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    }
};

// The zone key's signature over set, or nothing when it cannot sign it.
bool sign(dns_name_t *name, dns_rdataset_t *set, std::vector<uint8_t> *out) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    omu_stdtime_t inception = now - 3600, expire = now + 86400;
    unsigned char buf[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t sig = DNS_RDATA_INIT;
    if (dns_dnssec_sign(name, set, env().key, &inception, &expire, fuzz_mctx(), &b, &sig) !=
        OMU_R_SUCCESS)
        return false;
    out->assign(sig.data, sig.data + sig.length);
    return true;
}

void put(dns_db_t *cache, dns_name_t *name, dns_rdataset_t *set, dns_trust_t trust) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(cache, name, true, &node) != OMU_R_SUCCESS) return;
    set->trust = trust;
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    (void)dns_db_addrdataset(cache, node, nullptr, now, set, 0, nullptr);
    dns_db_detachnode(cache, &node);
}

void run(const uint8_t *data, size_t size) {
    Env &e = env();
    omu_mem_t *mctx = fuzz_mctx();
    fuzz_input in(data, size);
    bool signit = (in.byte() & 1) != 0;

    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) abort();
    omu_buffer_t source;
    omu_buffer_init(&source, const_cast<uint8_t *>(in.data()),
                    static_cast<unsigned int>(in.size()));
    omu_buffer_add(&source, static_cast<unsigned int>(in.size()));
    if (dns_message_parse(msg, &source, 0) != OMU_R_SUCCESS ||
        dns_message_firstname(msg, DNS_SECTION_QUESTION) != OMU_R_SUCCESS) {
        dns_message_destroy(&msg);
        return;
    }
    dns_name_t *qname = nullptr;
    dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
    dns_rdataset_t *question = OMU_LIST_HEAD(qname->list);
    if (question == nullptr || !dns_name_issubdomain(qname, &origin)) {
        dns_message_destroy(&msg);
        return;
    }
    dns_rdatatype_t qtype = question->type;
    // The resolver hands its view's validator data of the view's class
    // only.
    bool oneclass = question->rdclass == 1;
    for (dns_section_t section : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY})
        for (omu_result_t r = dns_message_firstname(msg, section); r == OMU_R_SUCCESS;
             r = dns_message_nextname(msg, section)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(msg, section, &name);
            for (dns_rdataset_t *s = OMU_LIST_HEAD(name->list); s != nullptr;
                 s = OMU_LIST_NEXT(s, link))
                if (s->rdclass != 1) oneclass = false;
        }
    if (!oneclass) {
        dns_message_destroy(&msg);
        return;
    }

    dns_view_t *view = nullptr;
    if (dns_view_create(mctx, 1, "fuzz", &view) != OMU_R_SUCCESS) abort();
    dns_db_t *cache = nullptr;
    if (dns_rbtdb_create(mctx, dns_rootname, dns_dbtype_cache, 1, 0, nullptr, nullptr, &cache) !=
        OMU_R_SUCCESS)
        abort();
    dns_db_attach(cache, &view->cachedb);
    if (dns_view_initsecroots(view, mctx) != OMU_R_SUCCESS) abort();
    {
        dns_keytable_t *kt = nullptr;
        if (dns_view_getsecroots(view, &kt) != OMU_R_SUCCESS) abort();
        // The root is a secure entry point without a key: nothing the
        // input brings can be vouched for through it.
        if (dns_keytable_marksecure(kt, dns_rootname) != OMU_R_SUCCESS) abort();
        dns_keytable_detach(&kt);
    }
    std::list<Owned> owned;
    owned.emplace_back(dns_rdatatype_dnskey, 0, std::vector<std::vector<uint8_t>>{e.dnskey});
    put(cache, &origin, &owned.back().set, dns_trust_secure);

    // The answer goes to the cache pending, as the resolver stores it.
    dns_rdataset_t *answer = nullptr, *answersig = nullptr;
    dns_name_t *aname = nullptr;
    if (dns_message_firstname(msg, DNS_SECTION_ANSWER) == OMU_R_SUCCESS) {
        dns_message_currentname(msg, DNS_SECTION_ANSWER, &aname);
        for (dns_rdataset_t *r = OMU_LIST_HEAD(aname->list); r != nullptr;
             r = OMU_LIST_NEXT(r, link)) {
            if (r->type != dns_rdatatype_rrsig && answer == nullptr) answer = r;
        }
        if (answer != nullptr)
            for (dns_rdataset_t *r = OMU_LIST_HEAD(aname->list); r != nullptr;
                 r = OMU_LIST_NEXT(r, link))
                if (r->type == dns_rdatatype_rrsig && r->covers == answer->type) answersig = r;
        if (answer != nullptr && answersig == nullptr) answer = nullptr;
    }

    // Signed by the known key: the authority sets, and the DS set of the
    // answer's own keys (so that the DS-to-key matching runs over them).
    std::vector<std::pair<dns_name_t *, dns_rdataset_t *>> appended;
    if (signit) {
        for (omu_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == OMU_R_SUCCESS;
             r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
            std::vector<dns_rdataset_t *> sets;
            for (dns_rdataset_t *s = OMU_LIST_HEAD(name->list); s != nullptr;
                 s = OMU_LIST_NEXT(s, link))
                if (s->type != dns_rdatatype_rrsig) sets.push_back(s);
            for (dns_rdataset_t *s : sets) {
                std::vector<uint8_t> sig;
                if (!dns_name_issubdomain(name, &origin) || !sign(name, s, &sig)) continue;
                owned.emplace_back(dns_rdatatype_rrsig, s->type,
                                   std::vector<std::vector<uint8_t>>{sig});
                OMU_LIST_APPEND(name->list, &owned.back().set, link);
                appended.push_back({name, &owned.back().set});
            }
        }
        if (answer != nullptr && answer->type == dns_rdatatype_dnskey &&
            dns_name_countlabels(aname) > dns_name_countlabels(&origin)) {
            std::vector<std::vector<uint8_t>> ds;
            for (omu_result_t r = dns_rdataset_first(answer); r == OMU_R_SUCCESS && ds.size() < 8;
                 r = dns_rdataset_next(answer)) {
                dns_rdata_t key = DNS_RDATA_INIT;
                dns_rdataset_current(answer, &key);
                unsigned char buf[DNS_DS_BUFFERSIZE];
                dns_rdata_t dsrd = DNS_RDATA_INIT;
                if (dns_ds_buildrdata(aname, &key, 2, buf, &dsrd) == OMU_R_SUCCESS)
                    ds.emplace_back(dsrd.data, dsrd.data + dsrd.length);
            }
            if (!ds.empty()) {
                owned.emplace_back(dns_rdatatype_ds, 0, ds);
                Owned &dsset = owned.back();
                std::vector<uint8_t> sig;
                if (sign(aname, &dsset.set, &sig)) {
                    owned.emplace_back(dns_rdatatype_rrsig, dns_rdatatype_ds,
                                       std::vector<std::vector<uint8_t>>{sig});
                    put(cache, aname, &dsset.set, dns_trust_pending_answer);
                    put(cache, aname, &owned.back().set, dns_trust_pending_answer);
                }
            }
        }
    }
    if (answer != nullptr) {
        put(cache, aname, answer, dns_trust_pending_answer);
        put(cache, aname, answersig, dns_trust_pending_answer);
    }
    dns_view_freeze(view);

    dns_rdataset_t rds, sigs;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sigs);
    bool positive = false;
    if (answer != nullptr) {
        dns_fixedname_t ff;
        positive =
            dns_view_find(view, aname, answer->type, 0, DNS_DBFIND_ALLOWPENDING, false, nullptr,
                          nullptr, dns_fixedname_initname(&ff), &rds, &sigs) == OMU_R_SUCCESS &&
            dns_rdataset_isassociated(&sigs);
    }
    dns_validator_t *val = nullptr;
    omu_result_t result = positive ? dns_validator_create(view, aname, answer->type, &rds, &sigs,
                                                          msg, 0, e.task, collect, nullptr, &val)
                                   : dns_validator_create(view, qname, qtype, nullptr, nullptr, msg,
                                                          0, e.task, collect, nullptr, &val);
    FUZZ_CHECK(result == OMU_R_SUCCESS);
    omu_event_t *ev;
    {
        std::unique_lock<std::mutex> g(e.m);
        FUZZ_CHECK(e.cv.wait_for(g, std::chrono::seconds(60), [&] { return e.done != nullptr; }));
        ev = e.done;
        e.done = nullptr;
    }
    omu_result_t verdict = reinterpret_cast<dns_validatorevent_t *>(ev)->result;
    if (!signit) {
        // Nothing here is signed by a key the view trusts.
        if (positive) FUZZ_CHECK(rds.trust != dns_trust_secure);
        if (!positive) FUZZ_CHECK(verdict != OMU_R_SUCCESS);
    }
    unsigned int verifies = 0;
    dns_validator_workdone(val, &verifies, nullptr);
    FUZZ_CHECK(verifies <= DNS_VALIDATOR_MAXVERIFY);
    omu_event_free(&ev);
    dns_validator_destroy(&val);
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
    for (auto &[name, set] : appended) OMU_LIST_UNLINK(name->list, set, link);
    dns_message_destroy(&msg);
    owned.clear();
    dns_view_detach(&view);
    dns_db_detach(&cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    env();
    fuzz_leakcheck leaks;
    run(data, size);
    return 0;
}
