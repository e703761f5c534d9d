// The query path without sockets, on one core: query bytes in, response
// bytes out, through the calls the query service makes — parse into a
// reused message, turn it into the reply, find the answer in a loaded zone,
// add it with an OPT record, render with compression into a reused buffer,
// reset. Cases: an existing name (A, EDNS), NXDOMAIN with the SOA, a
// referral with two NS and their glue, a CNAME to an in-zone name. Reports
// queries per second and the allocations a query makes once warm; every
// response is parsed back and checked against the answer it must carry.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> allocations{0};
void *counting_alloc(void *, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
void counting_free(void *, void *ptr) { free(ptr); }

omu_mem_t *counting_mctx() {
    static omu_mem_t *mctx = [] {
        omu_mem_t *m = nullptr;
        if (omu__mem_createx2(0, 0, counting_alloc, counting_free, nullptr, &m, 0) !=
            OMU_R_SUCCESS)
            abort();
        return m;
    }();
    return mctx;
}

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS) {
        fprintf(stderr, "%s: %s\n", what, omu_result_totext(r));
        abort();
    }
}

// A zone of 10,000 hosts besides the names the cases ask for.
dns_db_t *load_zone(omu_mem_t *mctx) {
    char path[] = "/tmp/query-path-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    FILE *f = fdopen(fd, "w");
    fprintf(f,
            "$ORIGIN example.com.\n$TTL 3600\n"
            "@ SOA ns1 hostmaster 2026122701 3600 600 604800 300\n"
            "@ NS ns1\n@ NS ns2\nns1 A 192.0.2.53\nns2 A 198.51.100.53\n"
            "www A 192.0.2.80\nalias CNAME www\n"
            "sub NS ns1.sub\nsub NS ns2.sub\nns1.sub A 192.0.2.1\nns2.sub A 192.0.2.2\n");
    for (int i = 0; i < 10000; i++) fprintf(f, "h%05d A 10.%d.%d.%d\n", i, i >> 16, (i >> 8) & 255, i & 255);
    fclose(f);
    dns_fixedname_t fo;
    dns_name_t *origin = dns_fixedname_initname(&fo);
    const char *text = "example.com.";
    omu_buffer_t b;
    omu__buffer_init(&b, const_cast<char *>(text), static_cast<unsigned>(strlen(text)));
    omu__buffer_add(&b, static_cast<unsigned>(strlen(text)));
    check(dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr), "origin");
    dns_db_t *db = nullptr;
    check(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db), "db");
    check(dns_db_load(db, path), "load");
    unlink(path);
    return db;
}

std::vector<uint8_t> query(const char *name, uint16_t type) {
    std::vector<uint8_t> w = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
    const char *p = name;
    while (*p != '\0') {
        const char *dot = strchr(p, '.');
        size_t n = dot != nullptr ? size_t(dot - p) : strlen(p);
        w.push_back(static_cast<uint8_t>(n));
        w.insert(w.end(), p, p + n);
        p += n;
        if (*p == '.') p++;
    }
    w.push_back(0);
    w.push_back(static_cast<uint8_t>(type >> 8));
    w.push_back(static_cast<uint8_t>(type));
    w.push_back(0);
    w.push_back(1);
    // OPT: root, type 41, payload 1232, DO clear, no options.
    const uint8_t opt[] = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
    w.insert(w.end(), opt, opt + sizeof(opt));
    return w;
}

struct Responder {
    omu_mem_t *mctx;
    dns_db_t *db;
    dns_message_t *msg = nullptr;
    std::vector<uint8_t> out = std::vector<uint8_t>(4096);
    unsigned int used = 0;

    Responder(omu_mem_t *m, dns_db_t *d) : mctx(m), db(d) {
        check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "message");
    }
    ~Responder() {
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        dns_message_destroy(&msg);
    }

    // Names the responder finds land in storage it keeps across queries,
    // as a server keeps per-client name buffers: each find writes its
    // found name straight into the next one, through a temporary name.
    static constexpr unsigned int NAMES = 8;
    unsigned char namestore[NAMES][256];
    omu_buffer_t namebufs[NAMES];
    unsigned int nextbuf = 0;

    // A temporary name over the next name buffer, and a temporary set, for
    // one find to write into, as the query service finds into its own.
    void take(dns_name_t **namep, dns_rdataset_t **rdsp) {
        if (nextbuf == NAMES) abort();
        const unsigned int i = nextbuf++;
        check(dns_message_gettempname(msg, namep), "tempname");
        omu__buffer_init(&namebufs[i], namestore[i], 256);
        dns_name_setbuffer(*namep, &namebufs[i]);
        check(dns_message_gettemprdataset(msg, rdsp), "temprdataset");
    }

    // Gives back what a find into them did not fill.
    void giveback(dns_name_t **namep, dns_rdataset_t **rdsp) {
        if (dns_rdataset_isassociated(*rdsp)) dns_rdataset_disassociate(*rdsp);
        dns_message_puttemprdataset(msg, rdsp);
        dns_message_puttempname(msg, namep);
    }

    // Places the found set `rds` at the found name `name` (both the
    // message's temporaries) in `section`: under a name the section holds
    // already if it has one, not at all if that name has the set.
    void place(dns_name_t *name, dns_rdataset_t *rds, dns_section_t section) {
        dns_name_t *found = nullptr;
        dns_rdataset_t *have = nullptr;
        if (dns_message_findname(msg, section, name, rds->type, rds->covers, &found, &have) ==
            OMU_R_SUCCESS) {
            giveback(&name, &rds);
            return;
        }
        if (found != nullptr) {
            OMU_LIST_APPEND(found->list, rds, link);
            dns_message_puttempname(msg, &name);
        } else {
            OMU_LIST_APPEND(name->list, rds, link);
            dns_message_addname(msg, name, section);
        }
    }

    // Finds (name, type) with `options` and places what was found in
    // `section`; returns the result of the find.
    omu_result_t find_place(const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
                            dns_section_t section) {
        dns_name_t *found = nullptr;
        dns_rdataset_t *rds = nullptr;
        take(&found, &rds);
        omu_result_t r =
            dns_db_find(db, name, nullptr, type, options, 0, nullptr, found, rds, nullptr);
        // A lookup that allows glue places only the glue it found.
        if (dns_rdataset_isassociated(rds) &&
            ((options & DNS_DBFIND_ALLOWGLUE) == 0 || r == DNS_R_GLUE))
            place(found, rds, section);
        else
            giveback(&found, &rds);
        return r;
    }

    void answer(const std::vector<uint8_t> &q) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        nextbuf = 0;
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<uint8_t *>(q.data()), static_cast<unsigned>(q.size()));
        omu__buffer_add(&source, static_cast<unsigned>(q.size()));
        check(dns_message_parse(msg, &source, 0), "parse");
        bool edns = dns_message_getopt(msg) != nullptr;
        check(dns_message_reply(msg, OMU_TRUE), "reply");
        msg->flags |= DNS_MESSAGEFLAG_AA;

        check(dns_message_firstname(msg, DNS_SECTION_QUESTION), "question");
        dns_name_t *qname = nullptr;
        dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
        dns_rdatatype_t qtype = OMU_LIST_HEAD(qname->list)->type;

        omu_result_t r = find_place(qname, qtype, 0, DNS_SECTION_ANSWER);
        if (r == DNS_R_CNAME) {
            // Follow the alias inside the zone.
            dns_name_t *a = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
            dns_rdataset_t *cn = OMU_LIST_HEAD(a->list);
            check(dns_rdataset_first(cn), "cname");
            dns_rdata_t rd = DNS_RDATA_INIT;
            dns_rdataset_current(cn, &rd);
            dns_name_t target;
            dns_name_init(&target, nullptr);
            omu_region_t reg;
            dns_rdata_toregion(&rd, &reg);
            dns_name_fromregion(&target, &reg);
            (void)find_place(&target, qtype, 0, DNS_SECTION_ANSWER);
        } else if (r == DNS_R_NXDOMAIN) {
            msg->rcode = 3;  // NXDOMAIN
            (void)find_place(dns_db_origin(db), dns_rdatatype_soa, 0, DNS_SECTION_AUTHORITY);
        } else if (r == DNS_R_DELEGATION) {
            // The NS set went to the answer section's slot: move it to the
            // authority section, then add the glue of each server.
            msg->flags &= ~DNS_MESSAGEFLAG_AA;
            dns_name_t *cut = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
            OMU_LIST_UNLINK(msg->sections[DNS_SECTION_ANSWER], cut, link);
            OMU_LIST_APPEND(msg->sections[DNS_SECTION_AUTHORITY], cut, link);
            dns_rdataset_t *ns = OMU_LIST_HEAD(cut->list);
            for (omu_result_t it = dns_rdataset_first(ns); it == OMU_R_SUCCESS;
                 it = dns_rdataset_next(ns)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(ns, &rd);
                dns_name_t server;
                dns_name_init(&server, nullptr);
                omu_region_t reg;
                dns_rdata_toregion(&rd, &reg);
                dns_name_fromregion(&server, &reg);
                (void)find_place(&server, dns_rdatatype_a, DNS_DBFIND_ALLOWGLUE,
                                 DNS_SECTION_ADDITIONAL);
            }
        } else if (r != OMU_R_SUCCESS) {
            fprintf(stderr, "find: %s\n", omu_result_totext(r));
            abort();
        }

        if (edns) {
            dns_rdatalist_t *list = nullptr;
            check(dns_message_gettemprdatalist(msg, &list), "templist");
            dns_rdatalist_init(list);
            list->type = dns_rdatatype_opt;
            list->rdclass = 1232;
            list->ttl = 0;
            dns_rdata_t *rd = nullptr;
            check(dns_message_gettemprdata(msg, &rd), "temprdata");
            dns_rdata_init(rd);
            rd->rdclass = 1232;
            rd->type = dns_rdatatype_opt;
            OMU_LIST_APPEND(list->rdata, rd, link);
            dns_rdataset_t *opt = nullptr;
            check(dns_message_gettemprdataset(msg, &opt), "tempopt");
            check(dns_rdatalist_tordataset(list, opt), "opt");
            check(dns_message_setopt(msg, opt), "setopt");
        }

        dns_compress_t cctx;
        check(dns_compress_init(&cctx, -1, mctx), "compress");
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        omu_buffer_t target;
        omu__buffer_init(&target, out.data(), static_cast<unsigned>(out.size()));
        check(dns_message_renderbegin(msg, &cctx, &target), "renderbegin");
        for (int s = DNS_SECTION_QUESTION; s < DNS_SECTION_MAX; s++)
            check(dns_message_rendersection(msg, s, 0), "rendersection");
        check(dns_message_renderend(msg), "renderend");
        dns_compress_invalidate(&cctx);
        used = target.used;
    }
};

// What a response must hold: rcode, answer, authority and additional
// counts, whether it carries an OPT record.
struct Expect {
    unsigned rcode, an, ns, ar;
};

void verify(omu_mem_t *mctx, const Responder &r, const Expect &e) {
    dns_message_t *m = nullptr;
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), "verify message");
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<uint8_t *>(r.out.data()), r.used);
    omu__buffer_add(&source, r.used);
    check(dns_message_parse(m, &source, 0), "verify parse");
    if (m->rcode != e.rcode || m->counts[DNS_SECTION_ANSWER] != e.an ||
        m->counts[DNS_SECTION_AUTHORITY] != e.ns ||
        m->counts[DNS_SECTION_ADDITIONAL] != e.ar + 1 || dns_message_getopt(m) == nullptr) {
        fprintf(stderr, "unexpected response: rcode %u an %u ns %u ar %u\n", m->rcode,
                m->counts[DNS_SECTION_ANSWER], m->counts[DNS_SECTION_AUTHORITY],
                m->counts[DNS_SECTION_ADDITIONAL]);
        abort();
    }
    dns_message_destroy(&m);
}

void run(benchmark::State &state, const char *name, uint16_t type, Expect e) {
    omu_mem_t *mctx = counting_mctx();
    static dns_db_t *db = load_zone(mctx);
    std::vector<uint8_t> q = query(name, type);
    Responder r(mctx, db);
    for (int i = 0; i < 1000; i++) r.answer(q);  // warm-up
    verify(mctx, r, e);
    uint64_t before = allocations.load();
    uint64_t n = 0;
    for (auto _ : state) {
        r.answer(q);
        benchmark::DoNotOptimize(r.used);
        n++;
    }
    state.counters["allocs/query"] =
        benchmark::Counter(double(allocations.load() - before) / double(n ? n : 1));
    state.counters["ns/query"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate |
                                                                   benchmark::Counter::kInvert);
    verify(mctx, r, e);
}

void BM_QueryExistingA(benchmark::State &s) { run(s, "www.example.com", 1, {0, 1, 0, 0}); }
void BM_QueryNxdomain(benchmark::State &s) { run(s, "nope.example.com", 1, {3, 0, 1, 0}); }
void BM_QueryReferral(benchmark::State &s) { run(s, "www.sub.example.com", 1, {0, 0, 2, 2}); }
void BM_QueryCname(benchmark::State &s) { run(s, "alias.example.com", 1, {0, 2, 0, 0}); }
BENCHMARK(BM_QueryExistingA);
BENCHMARK(BM_QueryNxdomain);
BENCHMARK(BM_QueryReferral);
BENCHMARK(BM_QueryCname);

}  // namespace

BENCHMARK_MAIN();
