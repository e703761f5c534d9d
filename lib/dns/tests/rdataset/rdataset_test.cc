// Rdatasets: the handle's life cycle, list-backed and question entries, the
// negative proofs, the dispatchers' empty-slot results, the iterator
// wrapper, and the wire writer's orders, rollback, partial mode and the
// bound that the record count puts on every loop.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/random.h>

#include "rdataset/rdataset_p.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A name from its text form, held with its own storage.
struct Name {
    dns_fixedname_t fn;
    dns_name_t *name;
    explicit Name(const char *text) {
        name = dns_fixedname_initname(&fn);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text), strlen(text));
        omu__buffer_add(&source, strlen(text));
        omu__buffer_setactive(&source, strlen(text));
        EXPECT_EQ(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    }
};

// Wire form of a name given as labels ("ns1.example." -> 3ns17example0).
bytes wirename(const std::string &text) {
    bytes out;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), text.begin() + start, text.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// An rdatalist with records that own their bytes.
struct List {
    dns_rdatalist_t list;
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rdata;
    dns_rdataset_t rdataset;

    List(dns_rdatatype_t type, std::vector<bytes> records, dns_ttl_t ttl = 3600,
         dns_rdataclass_t rdclass = 1)
        : data(std::move(records)), rdata(data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = rdclass;
        list.type = type;
        list.ttl = ttl;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rdata[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rdata[i], rdclass, type, &r);
            OMU_LIST_APPEND(list.rdata, &rdata[i], link);
        }
        dns_rdataset_init(&rdataset);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &rdataset), OMU_R_SUCCESS);
    }
    ~List() {
        if (dns_rdataset_isassociated(&rdataset)) {
            dns_rdataset_disassociate(&rdataset);
        }
    }
};

// Well-formed RRSIG data over A, signed by the root, ending in `sig`.
bytes rrsig(bytes sig) {
    static const unsigned char head[] = {0, 1,    8, 1, 0, 0, 0x0e, 0x10, 0x60, 0,
                                         0, 0, 0x5f, 0, 0, 0, 0x12, 0x34, 0};
    // Sized up front: g++ 12 at -O2 misreads an insert after a short
    // initialiser list as a copy out of bounds.
    bytes out(sizeof(head) + sig.size());
    std::copy(head, head + sizeof(head), out.begin());
    std::copy(sig.begin(), sig.end(), out.begin() + sizeof(head));
    return out;
}

bytes a(unsigned int i) {
    return {10, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
}

std::vector<bytes> arecords(unsigned int n) {
    std::vector<bytes> v;
    for (unsigned int i = 0; i < n; i++) {
        v.push_back(a(i));
    }
    return v;
}

struct Mem {
    omu_mem_t *mctx = nullptr;
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
};

// A message under construction: a compression context and a target.
struct Render : Mem {
    dns_compress_t cctx;
    unsigned char mem[4096];
    omu_buffer_t target;
    explicit Render(unsigned int size = sizeof(mem)) {
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        omu__buffer_init(&target, mem, size);
    }
    ~Render() { dns_compress_invalidate(&cctx); }

    // True when no entry of the compression table lies at or past `end`.
    bool table_below(uint32_t end) const {
        // Only the buckets marked in use hold entries.
        for (unsigned int b = 0; b < DNS_COMPRESS_TABLESIZE; b++) {
            if ((cctx.used & (uint64_t{1} << b)) == 0) continue;
            for (auto *node = cctx.table[b]; node != nullptr; node = node->next) {
                if (node->offset >= end) {
                    return false;
                }
            }
        }
        return true;
    }
};

// One record read back from the target.
struct Record {
    unsigned int type, rdclass;
    uint32_t ttl;
    bytes rdata;
};

unsigned int get16(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}

// Reads the records written from `from` on (owner names skipped; the
// rdata as written, pointers included).
std::vector<Record> parse(const omu_buffer_t &b, uint32_t from, bool question = false) {
    const unsigned char *p = static_cast<const unsigned char *>(b.base);
    std::vector<Record> out;
    uint32_t i = from;
    while (i < b.used) {
        while (p[i] != 0 && (p[i] & 0xc0) != 0xc0) {
            i += p[i] + 1;
        }
        i += p[i] == 0 ? 1 : 2;
        Record r{get16(p + i), get16(p + i + 2), 0, {}};
        i += 4;
        if (!question) {
            r.ttl = (uint32_t(get16(p + i)) << 16) | get16(p + i + 2);
            unsigned int len = get16(p + i + 4);
            i += 6;
            r.rdata.assign(p + i, p + i + len);
            i += len;
        }
        out.push_back(r);
    }
    EXPECT_EQ(i, b.used);
    return out;
}

std::vector<bytes> rdataof(const std::vector<Record> &recs) {
    std::vector<bytes> v;
    for (auto &r : recs) {
        v.push_back(r.rdata);
    }
    return v;
}

// ---------------------------------------------------------------------------
// The handle

TEST(Rdataset, InitAndInvalidate) {
    dns_rdataset_t rds;
    memset(&rds, 0xa5, sizeof(rds));
    void *p7 = rds.private7;
    dns_rdataset_init(&rds);
    EXPECT_EQ(rds.magic, DNS_RDATASET_MAGIC);
    EXPECT_FALSE(dns_rdataset_isassociated(&rds));
    EXPECT_EQ(rds.count, 0xffffffffu);
    EXPECT_EQ(rds.attributes, 0u);
    EXPECT_EQ(rds.ttl, 0u);
    EXPECT_EQ(rds.private1, nullptr);
    EXPECT_EQ(rds.private6, nullptr);
    EXPECT_EQ(rds.resign, 0u);
    EXPECT_EQ(rds.private7, p7);  // read only while CLOSEST is set
    EXPECT_FALSE(OMU_LINK_LINKED(&rds, link));
    dns_rdataset_invalidate(&rds);
    EXPECT_EQ(rds.magic, 0u);
}

TEST(RdatasetDeath, Preconditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    List l(dns_rdatatype_a, arecords(1));
    EXPECT_DEATH(dns_rdataset_invalidate(&l.rdataset), "REQUIRE");
    dns_rdataset_t other;
    dns_rdataset_init(&other);
    EXPECT_DEATH(dns_rdataset_disassociate(&other), "REQUIRE");
    EXPECT_DEATH((void)dns_rdataset_first(&other), "REQUIRE");
    EXPECT_DEATH(dns_rdataset_clone(&l.rdataset, &l.rdataset), "REQUIRE");
    dns_rdataset_makequestion(&other, 1, dns_rdatatype_a);
    EXPECT_DEATH((void)dns_rdataset_count(&other), "INSIST");
    dns_rdata_t rd = DNS_RDATA_INIT;
    EXPECT_DEATH(dns_rdataset_current(&other, &rd), "INSIST");
    EXPECT_DEATH((void)dns_rdataset_additionaldata(&other, nullptr, nullptr), "REQUIRE");
}

TEST(Rdataset, ListBackedIteration) {
    List l(dns_rdatatype_a, arecords(3), 300);
    dns_rdataset_t *rds = &l.rdataset;
    EXPECT_TRUE(dns_rdataset_isassociated(rds));
    EXPECT_EQ(rds->rdclass, 1);
    EXPECT_EQ(rds->type, dns_rdatatype_a);
    EXPECT_EQ(rds->ttl, 300u);
    EXPECT_EQ(rds->trust, dns_trust_none);
    EXPECT_EQ(dns_rdataset_count(rds), 3u);

    std::vector<bytes> seen;
    for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(rds)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rd);
        EXPECT_FALSE(OMU_LINK_LINKED(&rd, link));
        seen.emplace_back(rd.data, rd.data + rd.length);
    }
    EXPECT_EQ(seen, l.data);
    EXPECT_EQ(dns_rdataset_next(rds), OMU_R_NOMORE);  // past the end it stays there

    // Records appended later are seen.
    bytes extra = a(99);
    dns_rdata_t erd = DNS_RDATA_INIT;
    omu_region_t r{extra.data(), 4};
    dns_rdata_fromregion(&erd, 1, dns_rdatatype_a, &r);
    OMU_LIST_APPEND(l.list.rdata, &erd, link);
    EXPECT_EQ(dns_rdataset_count(rds), 4u);
    OMU_LIST_UNLINK(l.list.rdata, &erd, link);

    dns_rdatalist_t *back = nullptr;
    EXPECT_EQ(dns_rdatalist_fromrdataset(rds, &back), OMU_R_SUCCESS);
    EXPECT_EQ(back, &l.list);

    rds->attributes = DNS_RDATASETATTR_RENDERED;
    dns_rdataset_disassociate(rds);
    EXPECT_FALSE(dns_rdataset_isassociated(rds));
    EXPECT_EQ(rds->attributes, 0u);
    EXPECT_EQ(rds->private1, nullptr);
    EXPECT_EQ(rds->count, 0xffffffffu);
}

TEST(Rdataset, CloneRestartsWhileSourceKeepsItsCursor) {
    List l(dns_rdatatype_a, arecords(3));
    ASSERT_EQ(dns_rdataset_first(&l.rdataset), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdataset_next(&l.rdataset), OMU_R_SUCCESS);

    dns_rdataset_t clone;
    dns_rdataset_init(&clone);
    dns_rdataset_clone(&l.rdataset, &clone);
    EXPECT_FALSE(OMU_LINK_LINKED(&clone, link));
    ASSERT_EQ(dns_rdataset_first(&clone), OMU_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&clone, &rd);
    EXPECT_EQ(bytes(rd.data, rd.data + 4), a(0));

    dns_rdata_reset(&rd);
    dns_rdataset_current(&l.rdataset, &rd);
    EXPECT_EQ(bytes(rd.data, rd.data + 4), a(1));
    dns_rdataset_disassociate(&clone);
}

TEST(Rdataset, EmptyList) {
    List l(dns_rdatatype_ns, {});
    EXPECT_EQ(dns_rdataset_count(&l.rdataset), 0u);
    EXPECT_EQ(dns_rdataset_first(&l.rdataset), OMU_R_NOMORE);
    EXPECT_EQ(dns_rdataset_next(&l.rdataset), OMU_R_NOMORE);
    EXPECT_EQ(dns_rdataset_additionaldata(&l.rdataset, nullptr, nullptr), OMU_R_NOMORE);
}

TEST(Rdataset, QuestionEntry) {
    dns_rdataset_t q;
    dns_rdataset_init(&q);
    q.ttl = 77;
    dns_rdataset_makequestion(&q, 1, dns_rdatatype_mx);
    EXPECT_TRUE(dns_rdataset_isassociated(&q));
    EXPECT_EQ(q.attributes, DNS_RDATASETATTR_QUESTION);
    EXPECT_EQ(q.ttl, 77u);
    EXPECT_EQ(dns_rdataset_first(&q), OMU_R_NOMORE);
    EXPECT_EQ(dns_rdataset_next(&q), OMU_R_NOMORE);
    dns_name_t n;
    EXPECT_EQ(dns_rdataset_addnoqname(&q, &n), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rdataset_getnoqname(&q, &n, &q, &q), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rdataset_addclosest(&q, &n), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rdataset_getclosest(&q, &n, &q, &q), OMU_R_NOTIMPLEMENTED);

    // Written as owner, type and class only.
    Render w;
    Name owner("example.");
    unsigned int count = 4;
    ASSERT_EQ(dns_rdataset_towire(&q, owner.name, &w.cctx, &w.target, 0, &count), OMU_R_SUCCESS);
    EXPECT_EQ(count, 5u);
    bytes want = wirename("example.");
    want.insert(want.end(), {0, 15, 0, 1});
    EXPECT_EQ(bytes(w.mem, w.mem + w.target.used), want);
    dns_rdataset_disassociate(&q);
}

// ---------------------------------------------------------------------------
// The dispatchers, with an implementation that counts its calls.

int g_calls;

omu_result_t fake_getadditional(dns_rdataset_t *, dns_rdatasetadditional_t, dns_rdatatype_t,
                                dns_acache_t *, dns_zone_t **, dns_db_t **, dns_dbversion_t **,
                                dns_dbnode_t **, dns_name_t *, dns_message_t *, omu_stdtime_t) {
    g_calls++;
    return OMU_R_SUCCESS;
}
omu_result_t fake_setadditional(dns_rdataset_t *, dns_rdatasetadditional_t, dns_rdatatype_t,
                                dns_acache_t *, dns_zone_t *, dns_db_t *, dns_dbversion_t *,
                                dns_dbnode_t *, dns_name_t *) {
    g_calls++;
    return OMU_R_SUCCESS;
}
omu_result_t fake_putadditional(dns_acache_t *, dns_rdataset_t *, dns_rdatasetadditional_t,
                                dns_rdatatype_t) {
    g_calls++;
    return OMU_R_SUCCESS;
}
void fake_settrust(dns_rdataset_t *rds, dns_trust_t trust) {
    g_calls++;
    rds->trust = static_cast<dns_trust_t>(trust + 100);
}
void fake_expire(dns_rdataset_t *) {
    g_calls++;
}

TEST(Rdataset, DispatchersAndEmptySlots) {
    List l(dns_rdatatype_a, arecords(1));
    dns_rdataset_t *rds = &l.rdataset;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_name_t fname;
    auto *acache = reinterpret_cast<dns_acache_t *>(&fname);
    auto *msg = reinterpret_cast<dns_message_t *>(&fname);

    // The list implementation keeps no additional cache and no trust.
    g_calls = 0;
    EXPECT_EQ(dns_rdataset_getadditional(rds, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         &db, &version, &node, &fname, msg, 0),
              OMU_R_FAILURE);
    EXPECT_EQ(dns_rdataset_setadditional(rds, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         nullptr, nullptr, nullptr, &fname),
              OMU_R_FAILURE);
    EXPECT_EQ(dns_rdataset_putadditional(acache, rds, dns_rdatasetadditional_fromauth, 1),
              OMU_R_FAILURE);
    dns_rdataset_settrust(rds, dns_trust_glue);
    EXPECT_EQ(rds->trust, dns_trust_glue);
    dns_rdataset_expire(rds);

    // With the slots filled: called only when a cache is given.
    dns_rdatasetmethods_t methods = *rds->methods;
    methods.getadditional = fake_getadditional;
    methods.setadditional = fake_setadditional;
    methods.putadditional = fake_putadditional;
    methods.settrust = fake_settrust;
    methods.expire = fake_expire;
    dns_rdatasetmethods_t *saved = rds->methods;
    rds->methods = &methods;
    EXPECT_EQ(dns_rdataset_getadditional(rds, dns_rdatasetadditional_fromauth, 1, nullptr, nullptr,
                                         &db, &version, &node, &fname, msg, 0),
              OMU_R_FAILURE);
    EXPECT_EQ(dns_rdataset_setadditional(rds, dns_rdatasetadditional_fromglue, 1, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &fname),
              OMU_R_FAILURE);
    EXPECT_EQ(dns_rdataset_putadditional(nullptr, rds, dns_rdatasetadditional_fromcache, 1),
              OMU_R_FAILURE);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(dns_rdataset_getadditional(rds, dns_rdatasetadditional_fromauth, 1, acache, nullptr,
                                         &db, &version, &node, &fname, msg, 0),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_setadditional(rds, dns_rdatasetadditional_fromglue, 1, acache, nullptr,
                                         nullptr, nullptr, nullptr, &fname),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_putadditional(acache, rds, dns_rdatasetadditional_fromcache, 1),
              OMU_R_SUCCESS);
    dns_rdataset_settrust(rds, dns_trust_answer);
    EXPECT_EQ(rds->trust, dns_trust_answer + 100);
    dns_rdataset_expire(rds);
    EXPECT_EQ(g_calls, 5);
    rds->methods = saved;
}

// Collects the names handed to the additional-data callback.
struct Collected {
    std::vector<std::pair<unsigned int, unsigned int>> seen;  // (name length, type)
    omu_result_t fail_at = OMU_R_SUCCESS;
};
omu_result_t collect(void *arg, dns_name_t *name, dns_rdatatype_t type) {
    auto *c = static_cast<Collected *>(arg);
    c->seen.emplace_back(name->length, type);
    return c->seen.size() == 2 ? c->fail_at : OMU_R_SUCCESS;
}

TEST(Rdataset, AdditionalData) {
    List l(dns_rdatatype_ns,
           {wirename("a.example."), wirename("bb.example."), wirename("ccc.example.")});
    Collected c;
    EXPECT_EQ(dns_rdataset_additionaldata(&l.rdataset, collect, &c), OMU_R_SUCCESS);
    std::vector<std::pair<unsigned int, unsigned int>> want = {{11, 1}, {12, 1}, {13, 1}};
    EXPECT_EQ(c.seen, want);

    // The first failure of a callback ends the walk and is returned.
    Collected f;
    f.fail_at = DNS_R_DROP;
    EXPECT_EQ(dns_rdataset_additionaldata(&l.rdataset, collect, &f), DNS_R_DROP);
    EXPECT_EQ(f.seen.size(), 2u);
}

// The set's walk leaves out the records of types that ask for nothing:
// for each kind of set it hands the callback what a walk of the records one
// by one through dns_rdata_additionaldata hands it, and that is what the
// type asks for. A type that asks for addresses but is taken for one that
// asks for nothing shows here as calls missing from the set's walk.
TEST(Rdataset, AdditionalDataOfEveryKindOfSetMatchesTheRecordsOneByOne) {
    using Seen = std::vector<std::pair<unsigned int, unsigned int>>;
    bytes mx = {0, 10};
    bytes mxname = wirename("mail.example.");
    mx.insert(mx.end(), mxname.begin(), mxname.end());
    bytes srv = {0, 1, 0, 2, 0, 53};
    bytes srvname = wirename("t.example.");
    srv.insert(srv.end(), srvname.begin(), srvname.end());
    // NAPTR: order, preference, flags "S", no service, no regexp, replacement.
    bytes naptr = {0, 1, 0, 2, 1, 'S', 0, 0};
    bytes naptrname = wirename("_sip._udp.example.");
    naptr.insert(naptr.end(), naptrname.begin(), naptrname.end());
    bytes soa = wirename("ns.example.");
    bytes rname = wirename("h.example.");
    soa.insert(soa.end(), rname.begin(), rname.end());
    soa.insert(soa.end(), 20, 0);
    struct kase {
        const char *what;
        dns_rdatatype_t type;
        dns_rdataclass_t rdclass;
        std::vector<bytes> records;
        Seen want;
    };
    const kase cases[] = {
        {"A", dns_rdatatype_a, 1, {{192, 0, 2, 1}, {192, 0, 2, 2}}, {}},
        {"AAAA", dns_rdatatype_aaaa, 1, {bytes(16, 1)}, {}},
        {"TXT", dns_rdatatype_txt, 1, {{3, 'a', 'b', 'c'}}, {}},
        {"CNAME", dns_rdatatype_cname, 1, {wirename("t.example.")}, {}},
        {"SOA", dns_rdatatype_soa, 1, {soa}, {}},
        {"a type with no implementation", 65280, 1, {{1, 2, 3}}, {}},
        {"NS", dns_rdatatype_ns, 1, {wirename("a.example."), wirename("bb.example.")},
         {{11, dns_rdatatype_a}, {12, dns_rdatatype_a}}},
        {"MX", dns_rdatatype_mx, 1, {mx}, {{14, dns_rdatatype_a}}},
        {"SRV", dns_rdatatype_srv, 1, {srv}, {{11, dns_rdatatype_a}}},
        {"NAPTR with the S flag", dns_rdatatype_naptr, 1, {naptr}, {{19, dns_rdatatype_srv}}},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        List l(k.type, k.records, 3600, k.rdclass);
        Collected set;
        EXPECT_EQ(dns_rdataset_additionaldata(&l.rdataset, collect, &set), OMU_R_SUCCESS);
        Collected each;
        for (dns_rdata_t &rd : l.rdata)
            EXPECT_EQ(dns_rdata_additionaldata(&rd, collect, &each), OMU_R_SUCCESS);
        EXPECT_EQ(set.seen, each.seen);
        EXPECT_EQ(set.seen, k.want);
    }
    // An empty set of a type that asks for nothing ends as a walk of it would.
    List empty(dns_rdatatype_a, {});
    EXPECT_EQ(dns_rdataset_additionaldata(&empty.rdataset, collect, nullptr), OMU_R_NOMORE);
}

// ---------------------------------------------------------------------------
// Negative proofs attached to a list-backed set

struct ProofName {
    Name owner{"a.example."};
    std::vector<std::unique_ptr<List>> sets;
    List &add(dns_rdatatype_t type, dns_ttl_t ttl, dns_rdatatype_t covers = 0,
              dns_rdataclass_t rdclass = 1) {
        sets.push_back(std::make_unique<List>(type, std::vector<bytes>{{0}}, ttl, rdclass));
        List &l = *sets.back();
        l.rdataset.covers = covers;
        OMU_LIST_APPEND(owner.name->list, &l.rdataset, link);
        return l;
    }
    ~ProofName() {
        for (auto &l : sets) {
            OMU_LIST_UNLINK(owner.name->list, &l->rdataset, link);
        }
    }
};

TEST(Rdataset, NoQnameProofTakesTheLastMatchAndTheLowestTtl) {
    for (bool closest : {false, true}) {
        ProofName pn;
        pn.add(dns_rdatatype_nsec, 50, 0, 3);  // other class: ignored
        List &first = pn.add(dns_rdatatype_nsec, 500);
        List &neg = pn.add(dns_rdatatype_nsec3, 400);
        pn.add(dns_rdatatype_rrsig, 20, dns_rdatatype_nsec);  // covers the wrong type
        List &negsig = pn.add(dns_rdatatype_rrsig, 300, dns_rdatatype_nsec3);
        List target(dns_rdatatype_a, arecords(1), 350);

        omu_result_t r = closest ? dns_rdataset_addclosest(&target.rdataset, pn.owner.name)
                                 : dns_rdataset_addnoqname(&target.rdataset, pn.owner.name);
        ASSERT_EQ(r, OMU_R_SUCCESS);
        EXPECT_EQ(target.rdataset.attributes,
                  closest ? DNS_RDATASETATTR_CLOSEST : DNS_RDATASETATTR_NOQNAME);
        EXPECT_EQ(target.rdataset.ttl, 300u);
        EXPECT_EQ(neg.rdataset.ttl, 300u);
        EXPECT_EQ(negsig.rdataset.ttl, 300u);
        EXPECT_EQ(first.rdataset.ttl, 500u);

        Name got("x.");
        dns_name_t out;
        dns_name_init(&out, nullptr);
        dns_rdataset_t n1, n2;
        dns_rdataset_init(&n1);
        dns_rdataset_init(&n2);
        r = closest ? dns_rdataset_getclosest(&target.rdataset, &out, &n1, &n2)
                    : dns_rdataset_getnoqname(&target.rdataset, &out, &n1, &n2);
        ASSERT_EQ(r, OMU_R_SUCCESS);
        EXPECT_TRUE(dns_name_equal(&out, pn.owner.name));
        EXPECT_EQ(n1.private1, &neg.list);
        EXPECT_EQ(n2.private1, &negsig.list);
        dns_rdataset_disassociate(&n1);
        dns_rdataset_disassociate(&n2);
    }
}

TEST(Rdataset, NoQnameProofMissingLeavesTtlsAlone) {
    ProofName pn;
    List &neg = pn.add(dns_rdatatype_nsec, 100);
    pn.add(dns_rdatatype_rrsig, 50, dns_rdatatype_nsec3);
    List target(dns_rdatatype_a, arecords(1), 300);
    EXPECT_EQ(dns_rdataset_addnoqname(&target.rdataset, pn.owner.name), OMU_R_NOTFOUND);
    EXPECT_EQ(target.rdataset.ttl, 300u);
    EXPECT_EQ(neg.rdataset.ttl, 100u);
    EXPECT_EQ(target.rdataset.attributes, 0u);

    ProofName empty;
    EXPECT_EQ(dns_rdataset_addclosest(&target.rdataset, empty.owner.name), OMU_R_NOTFOUND);
}

// ---------------------------------------------------------------------------
// The rdataset iterator wrapper

struct FakeIter {
    dns_rdatasetiter_t iter;
    int pos = 0;
    bool leave_pointer = false;
};
void iter_destroy(dns_rdatasetiter_t **ip) {
    auto *f = reinterpret_cast<FakeIter *>(*ip);
    if (!f->leave_pointer) {
        *ip = nullptr;
    }
}
omu_result_t iter_first(dns_rdatasetiter_t *i) {
    reinterpret_cast<FakeIter *>(i)->pos = 0;
    return OMU_R_SUCCESS;
}
omu_result_t iter_next(dns_rdatasetiter_t *i) {
    return ++reinterpret_cast<FakeIter *>(i)->pos < 2 ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
void iter_current(dns_rdatasetiter_t *i, dns_rdataset_t *rds) {
    dns_rdataset_makequestion(
        rds, 1, static_cast<dns_rdatatype_t>(reinterpret_cast<FakeIter *>(i)->pos + 1));
}
dns_rdatasetitermethods_t itermethods = {iter_destroy, iter_first, iter_next, iter_current};

TEST(Rdatasetiter, Dispatches) {
    FakeIter f;
    f.iter = {DNS_RDATASETITER_MAGIC, &itermethods, nullptr, nullptr, nullptr, 0};
    std::vector<unsigned int> types;
    for (omu_result_t r = dns_rdatasetiter_first(&f.iter); r == OMU_R_SUCCESS;
         r = dns_rdatasetiter_next(&f.iter)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(&f.iter, &rds);
        types.push_back(rds.type);
        dns_rdataset_disassociate(&rds);
    }
    EXPECT_EQ(types, (std::vector<unsigned int>{1, 2}));
    dns_rdatasetiter_t *ip = &f.iter;
    dns_rdatasetiter_destroy(&ip);
    EXPECT_EQ(ip, nullptr);
}

TEST(RdatasetiterDeath, DestroyMustClearThePointer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeIter f;
    f.iter = {DNS_RDATASETITER_MAGIC, &itermethods, nullptr, nullptr, nullptr, 0};
    f.leave_pointer = true;
    dns_rdatasetiter_t *ip = &f.iter;
    EXPECT_DEATH(dns_rdatasetiter_destroy(&ip), "ENSURE");
    f.iter.magic = 0;
    EXPECT_DEATH((void)dns_rdatasetiter_first(&f.iter), "REQUIRE");
}

// ---------------------------------------------------------------------------
// Wire form

TEST(RdatasetTowire, RecordBytes) {
    List l(dns_rdatatype_a, {a(1), a(2)}, 0x01020304);
    l.rdataset.count = 0;  // rotation start 0: list order
    Render w;
    Name owner("example.");
    unsigned int count = 0;
    ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(count, 2u);
    bytes want = wirename("example.");
    want.insert(want.end(), {0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 10, 0, 0, 1});
    // The second owner is a pointer to offset 0.
    want.insert(want.end(), {0xc0, 0x00, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 10, 0, 0, 2});
    EXPECT_EQ(bytes(w.mem, w.mem + w.target.used), want);
}

// Each record's owner points where the compression table says at the time
// it is written: after data that adds nothing to the table, at the same
// place as the record before; after data whose names were written in full
// and recorded (an NSEC's next name is never compressed), at the newest
// copy of the owner.
TEST(RdatasetTowire, LaterOwnersPointWhereTheTableSays) {
    const bytes nsec = [] {
        bytes b = wirename("example.");
        b.insert(b.end(), {0, 1, 0x40});  // A
        return b;
    }();
    struct Case {
        const char *what;
        dns_rdatatype_t type;
        std::vector<bytes> records;
        std::vector<unsigned int> owners;  // offset each owner points at
    };
    const unsigned int first = 9 + 2 + 10;  // the owner, then the first owner and header
    const Case cases[] = {
        {"addresses", dns_rdatatype_a, {a(1), a(2), a(3)}, {0, 0, 0}},
        {"uncompressed names", dns_rdatatype_nsec, {nsec, nsec, nsec},
         {0, first, first + unsigned(nsec.size()) + 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List l(c.type, c.records);
        l.rdataset.attributes |= DNS_RDATASETATTR_FIXEDORDER;
        Render w;
        Name owner("example.");
        dns_compress_setmethods(&w.cctx, DNS_COMPRESS_GLOBAL14);
        ASSERT_EQ(dns_name_towire(owner.name, &w.cctx, &w.target), OMU_R_SUCCESS);
        unsigned int count = 0;
        ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
                  OMU_R_SUCCESS);
        ASSERT_EQ(count, c.records.size());
        uint32_t at = 9;
        for (size_t i = 0; i < c.records.size(); i++) {
            ASSERT_LT(at + 12, w.target.used);
            EXPECT_EQ(get16(w.mem + at), 0xc000 | c.owners[i]) << "record " << i;
            EXPECT_EQ(bytes(w.mem + at + 12, w.mem + at + 12 + c.records[i].size()), c.records[i]);
            at += 12 + get16(w.mem + at + 10);
        }
        EXPECT_EQ(at, w.target.used);
    }
}

// A later record's owner is written as the pointer the record before got
// when the names its data recorded cannot change what the table would give
// for it; otherwise it is searched for again. Each set is written, in
// every order of its records, in either letter-case mode, once by the
// rdataset writer and once record by record through the name and record
// writers (the search for every owner): the same bytes and the same table
// entries. Data names of the owner's size elsewhere (other letters, the
// same letters in another case, the owner itself) are where a pointer
// kept too long would differ; a question written first whose suffixes are
// recorded only once the table is used, with the owner's pointer into it
// known beforehand, is the message writer's case.
TEST(RdatasetTowire, OwnersAfterRecordedNamesPointAsTheSearchWould) {
    auto nsec = [](const char *name) {
        bytes b = wirename(name);
        b.insert(b.end(), {0, 1, 0x40});  // A
        return b;
    };
    auto mx = [](const char *name) {
        bytes b = {0, 10};
        bytes n = wirename(name);
        b.insert(b.end(), n.begin(), n.end());
        return b;
    };
    struct Case {
        const char *what;
        const char *first;  // written before the set
        bool question;      // `first` written as the question, its owner's pointer known
        const char *owner;
        dns_rdatatype_t type;
        std::vector<bytes> records;
    };
    const Case cases[] = {
        {"servers below the owner", "example.", false, "example.", dns_rdatatype_ns,
         {wirename("ns1.example."), wirename("ns2.example."), wirename("a.b.example.")}},
        {"servers elsewhere", "example.", false, "example.", dns_rdatatype_ns,
         {wirename("ns.other."), wirename("x.y.z."), wirename("ns1.example.")}},
        {"a server of the owner's size", "ab.example.", false, "ab.example.", dns_rdatatype_ns,
         {wirename("cd.example."), wirename("ns.ab.example."), wirename("ab.other.")}},
        {"the owner in another case", "ab.example.", false, "ab.example.", dns_rdatatype_ns,
         {wirename("ns.ab.example."), wirename("AB.example."), wirename("Ab.eXample.")}},
        {"the owner itself", "ab.example.", false, "ab.example.", dns_rdatatype_cname,
         {wirename("ab.example."), wirename("ns.ab.example.")}},
        // An NSEC's next name is written whole and recorded: the owner's
        // letters at another place, which the search finds first.
        {"next names", "ab.example.", false, "ab.example.", dns_rdatatype_nsec,
         {nsec("ab.example."), nsec("cd.example."), nsec("AB.example.")}},
        {"next names below the question", "www.sub.example.", true, "sub.example.",
         dns_rdatatype_nsec, {nsec("sub.example."), nsec("x.sub.example.")}},
        {"exchangers", "example.", false, "example.", dns_rdatatype_mx,
         {mx("mail.example."), mx("example."), mx("mx.other.")}},
        {"below the question", "www.sub.example.", true, "sub.example.", dns_rdatatype_ns,
         {wirename("ns1.sub.example."), wirename("ns2.sub.example."), wirename("www.sub.example.")}},
        {"the question's size", "www.sub.example.", true, "sub.example.", dns_rdatatype_ns,
         {wirename("ns1.sub.example."), wirename("abc.example."), wirename("SUB.example.")}},
        {"the question's names", "www.sub.example.", true, "example.", dns_rdatatype_ns,
         {wirename("sub.example."), wirename("example."), wirename("ns.example.")}},
    };
    auto entries = [](const dns_compress_t &c) {
        std::vector<std::vector<unsigned int>> v;
        for (unsigned int i = 0; i < c.count; i++) {
            const dns_compressnode_t &e = c.initialnodes[i];
            v.push_back({e.offset, e.labels, e.r.length});
        }
        return v;
    };
    for (const Case &c : cases) {
        std::vector<size_t> order(c.records.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        do {
            for (bool sensitive : {false, true}) {
                std::vector<bytes> records;
                for (size_t i : order) records.push_back(c.records[i]);
                SCOPED_TRACE(std::string(c.what) + (sensitive ? ", case-sensitive" : ""));
                Name first(c.first), owner(c.owner);
                // The owner's pointer into the question, which holds it
                // byte for byte as its last labels.
                const unsigned int at = first.name->length - owner.name->length;
                ASSERT_EQ(memcmp(first.name->ndata + at, owner.name->ndata, owner.name->length), 0);

                auto begin = [&](Render &w) {
                    dns_compress_setsensitive(&w.cctx, sensitive ? omu_boolean_true
                                                                 : omu_boolean_false);
                    dns_compress_setmethods(&w.cctx, DNS_COMPRESS_GLOBAL14);
                    if (c.question)
                        ASSERT_EQ(dns__compress_writefirst(&w.cctx, first.name, &w.target),
                                  OMU_R_SUCCESS);
                    else
                        ASSERT_EQ(dns_name_towire(first.name, &w.cctx, &w.target), OMU_R_SUCCESS);
                };

                List l(c.type, records);
                l.rdataset.attributes |= DNS_RDATASETATTR_FIXEDORDER;
                Render fast;
                begin(fast);
                unsigned int count = 0;
                const omu_uint16_t ptr =
                    c.question ? static_cast<omu_uint16_t>(0xc000 | at) : omu_uint16_t{0};
                ASSERT_EQ(dns__rdataset_towireowner(&l.rdataset, owner.name, &fast.cctx,
                                                    &fast.target, nullptr, nullptr, 0, &count, ptr,
                                                    fast.cctx.count),
                          OMU_R_SUCCESS);
                ASSERT_EQ(count, records.size());

                Render slow;
                begin(slow);
                for (const bytes &r : records) {
                    dns_compress_setmethods(&slow.cctx, DNS_COMPRESS_GLOBAL14);
                    ASSERT_EQ(dns_name_towire(owner.name, &slow.cctx, &slow.target),
                              OMU_R_SUCCESS);
                    const unsigned char head[] = {0, static_cast<unsigned char>(c.type), 0, 1,
                                                  0, 0, 0x0e, 0x10};
                    omu__buffer_putmem(&slow.target, head, sizeof(head));
                    const uint32_t lenpos = slow.target.used;
                    omu__buffer_putuint16(&slow.target, 0);
                    dns_rdata_t rd = DNS_RDATA_INIT;
                    omu_region_t reg{const_cast<unsigned char *>(r.data()),
                                     static_cast<unsigned int>(r.size())};
                    dns_rdata_fromregion(&rd, 1, c.type, &reg);
                    ASSERT_EQ(dns_rdata_towire(&rd, &slow.cctx, &slow.target), OMU_R_SUCCESS);
                    const uint32_t len = slow.target.used - lenpos - 2;
                    slow.mem[lenpos] = static_cast<unsigned char>(len >> 8);
                    slow.mem[lenpos + 1] = static_cast<unsigned char>(len);
                }
                EXPECT_EQ(bytes(fast.mem, fast.mem + fast.target.used),
                          bytes(slow.mem, slow.mem + slow.target.used));
                EXPECT_EQ(entries(fast.cctx), entries(slow.cctx));

            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(RdatasetTowire, EmptySetWritesNothing) {
    List l(dns_rdatatype_a, {});
    Render w;
    Name owner("example.");
    unsigned int count = 7;
    EXPECT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(w.target.used, 0u);
}

// A negative-cache entry goes to the negative cache's writer, which refuses
// data that is not a packed entry: its bytes are never written as records.
TEST(RdatasetTowire, NegativeCacheEntryIsNotWrittenAsRecords) {
    List l(0, {a(1)});
    Render w;
    Name owner("example.");
    unsigned int count = 3;
    EXPECT_NE(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target,
                                  DNS_RDATASETTOWIRE_OMITDNSSEC, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(w.target.used, 0u);
    EXPECT_EQ(count, 0u);
}

int key_of_last_byte(const dns_rdata_t *rdata, const void *arg) {
    const auto *keys = static_cast<const std::map<unsigned int, int> *>(arg);
    return keys->at(rdata->data[rdata->length - 1]);
}

std::vector<bytes> render(dns_rdataset_t *rds, dns_rdatasetorderfunc_t order = nullptr,
                          const void *arg = nullptr) {
    Render w;
    Name owner("example.");
    unsigned int count = 0;
    EXPECT_EQ(dns_rdataset_towiresorted(rds, owner.name, &w.cctx, &w.target, order, arg, 0, &count),
              OMU_R_SUCCESS);
    auto recs = parse(w.target, 0);
    EXPECT_EQ(count, recs.size());
    return rdataof(recs);
}

TEST(RdatasetTowire, Orders) {
    // Keys far apart: their difference overflows an int, so a comparison
    // by subtraction would sort them the wrong way round.
    const std::map<unsigned int, int> keys = {{0, INT_MAX}, {1, -2}, {2, INT_MIN}, {3, 0}};
    struct Case {
        const char *what;
        unsigned int attributes;
        uint32_t start;
        bool ordered;
        std::vector<unsigned int> want;
    } cases[] = {
        {"cyclic from 0", 0, 0, false, {0, 1, 2, 3}},
        {"cyclic from 1", 0, 1, false, {3, 0, 1, 2}},
        {"cyclic from 6", 0, 6, false, {2, 3, 0, 1}},
        {"fixed, no order function: own order",
         DNS_RDATASETATTR_FIXEDORDER,
         1,
         false,
         {0, 1, 2, 3}},
        {"fixed with keys", DNS_RDATASETATTR_FIXEDORDER, 1, true, {2, 1, 3, 0}},
        {"fixed wins over random",
         DNS_RDATASETATTR_FIXEDORDER | DNS_RDATASETATTR_RANDOMIZE,
         1,
         true,
         {2, 1, 3, 0}},
        {"cyclic then sorted by key", 0, 1, true, {2, 1, 3, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List l(dns_rdatatype_a, arecords(4));
        l.rdataset.attributes = c.attributes;
        l.rdataset.count = c.start;
        std::vector<bytes> want;
        for (unsigned int i : c.want) {
            want.push_back(a(i));
        }
        EXPECT_EQ(render(&l.rdataset, c.ordered ? key_of_last_byte : nullptr,
                         c.ordered ? &keys : nullptr),
                  want);
    }
}

TEST(RdatasetTowire, CyclicThreeRecordsFromOne) {
    List l(dns_rdatatype_a, arecords(3));
    l.rdataset.count = 1;
    EXPECT_EQ(render(&l.rdataset), (std::vector<bytes>{a(2), a(0), a(1)}));
}

TEST(RdatasetTowire, UnsetRotationStartIsRandom) {
    std::set<bytes> firsts;
    for (uint32_t seed = 1; seed <= 40; seed++) {
        omu_random_seed(seed);
        uint32_t v;
        omu_random_get(&v);
        List l(dns_rdatatype_a, arecords(5));
        omu_random_seed(seed);
        auto out = render(&l.rdataset);
        ASSERT_EQ(out.size(), 5u);
        // Record i goes out at (start + i) mod 5, so record 0 is at v mod 5.
        EXPECT_EQ(out[v % 5], a(0));
        firsts.insert(out[0]);
    }
    EXPECT_EQ(firsts.size(), 5u);
}

TEST(RdatasetTowire, RandomOrderIsAShuffle) {
    std::map<std::vector<bytes>, int> seen;
    for (uint32_t seed = 1; seed <= 600; seed++) {
        omu_random_seed(seed);
        List l(dns_rdatatype_a, arecords(3));
        l.rdataset.attributes = DNS_RDATASETATTR_RANDOMIZE;
        l.rdataset.count = 0;
        seen[render(&l.rdataset)]++;
    }
    // Every one of the six orders shows up, none far more than the others.
    EXPECT_EQ(seen.size(), 6u);
    for (auto &[order, n] : seen) {
        std::set<bytes> s(order.begin(), order.end());
        EXPECT_EQ(s.size(), 3u);
        EXPECT_GT(n, 50);
        EXPECT_LT(n, 150);
    }
}

TEST(RdatasetTowire, NeverReordered) {
    // An RRSIG set keeps its own order whatever the attributes ask.
    std::vector<bytes> sigs = {rrsig({1, 2, 3}), rrsig({4, 5, 6}), rrsig({7, 8, 9}),
                               rrsig({0, 0, 1})};
    for (uint32_t seed = 1; seed <= 20; seed++) {
        omu_random_seed(seed);
        List l(dns_rdatatype_rrsig, sigs);
        l.rdataset.attributes = DNS_RDATASETATTR_RANDOMIZE;
        EXPECT_EQ(render(&l.rdataset), sigs);
    }
    // A single record does not consult the random source.
    omu_random_seed(7);
    uint32_t first;
    omu_random_get(&first);
    omu_random_seed(7);
    List one(dns_rdatatype_a, arecords(1));
    one.rdataset.attributes = DNS_RDATASETATTR_RANDOMIZE;
    EXPECT_EQ(render(&one.rdataset), std::vector<bytes>{a(0)});
    uint32_t after;
    omu_random_get(&after);
    EXPECT_EQ(after, first);
}

TEST(RdatasetTowire, LargeSetsUseAndReturnWorkingMemory) {
    Render w;
    Name owner("example.");
    size_t before = omu_mem_inuse(w.mctx);
    omu_random_seed(3);
    List l(dns_rdatatype_a, arecords(33));
    l.rdataset.attributes = DNS_RDATASETATTR_RANDOMIZE;
    unsigned int count = 0;
    ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(omu_mem_inuse(w.mctx), before);
    auto out = rdataof(parse(w.target, 0));
    EXPECT_NE(out, l.data);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, l.data);

    // Without working memory the records still go out, unshuffled.
    Render q;
    omu_mem_setquota(q.mctx, omu_mem_inuse(q.mctx) + 64);
    count = 0;
    ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &q.cctx, &q.target, 0, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(rdataof(parse(q.target, 0)), l.data);
}

TEST(RdatasetTowire, SmallSetsAllocateNothing) {
    Render w;
    Name owner("example.");
    List l(dns_rdatatype_a, arecords(32));
    l.rdataset.attributes = DNS_RDATASETATTR_RANDOMIZE;
    // A quota of what is in use: any allocation would fail or be counted.
    size_t before = omu_mem_inuse(w.mctx);
    omu_mem_setquota(w.mctx, before);
    omu_random_seed(5);
    unsigned int count = 0;
    ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
              OMU_R_SUCCESS);
    EXPECT_EQ(omu_mem_inuse(w.mctx), before);
    EXPECT_NE(rdataof(parse(w.target, 0)), l.data);  // shuffled all the same
}

// Three NS records whose targets are recorded for compression: a buffer
// with room for two of them.
TEST(RdatasetTowire, NoRoomRollsBack) {
    std::vector<bytes> ns = {wirename("ns1.example."), wirename("ns2.other."),
                             wirename("ns3.third.")};
    Name owner("example.");
    // Measure how much the first two take after a 12-byte header.
    uint32_t two;
    {
        Render w;
        List l(dns_rdatatype_ns, {ns[0], ns[1]});
        l.rdataset.count = 0;
        omu__buffer_add(&w.target, 12);
        unsigned int count = 0;
        ASSERT_EQ(dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count),
                  OMU_R_SUCCESS);
        two = w.target.used;
    }
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial" : "all or nothing");
        Render w(two + 20);  // the third record needs more than 20 bytes
        List l(dns_rdatatype_ns, ns);
        l.rdataset.count = 0;
        memset(w.mem, 0xee, sizeof(w.mem));
        omu__buffer_add(&w.target, 12);
        unsigned int count = 5;
        omu_result_t r =
            partial ? dns_rdataset_towirepartial(&l.rdataset, owner.name, &w.cctx, &w.target,
                                                 nullptr, nullptr, 0, &count, nullptr)
                    : dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx, &w.target, 0, &count);
        EXPECT_EQ(r, OMU_R_NOSPACE);
        if (partial) {
            EXPECT_EQ(count, 7u);
            EXPECT_EQ(w.target.used, two);
            EXPECT_EQ(rdataof(parse(w.target, 12)).size(), 2u);
        } else {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(w.target.used, 12u);
        }
        // No entry of the table points into bytes given back.
        EXPECT_TRUE(w.table_below(w.target.used));
        // What was kept stays known; what was given back is forgotten.
        if (partial) {
            EXPECT_GT(w.cctx.count, 0u);
        } else {
            EXPECT_EQ(w.cctx.count, 0u);
        }
    }
}

// Address records, records that are one name and SOA records are written
// by the set writer itself; every set holding them must come out as the record-data
// writer writes each record: the same bytes, result, count and table, with
// room for all, for some, or running out anywhere in a record, kept or cut
// short. The reference writes the records in the set's order one by one
// through the name and record-data writers, the way the set writer
// writes any record.
TEST(RdatasetTowire, CommonRecordsWriteAsTheRecordDataWriter) {
    // An SOA record's data: its two names, then the serial and four timers,
    // each number telling the records apart.
    auto soa = [](const char *mname, const char *rname, unsigned char n) {
        bytes b = wirename(mname);
        bytes r = wirename(rname);
        b.insert(b.end(), r.begin(), r.end());
        for (unsigned int i = 0; i < 20; i++) b.push_back(static_cast<unsigned char>(n + i));
        return b;
    };
    auto aaaa = [](unsigned int i) {
        bytes b(16, 0x20);
        b[15] = static_cast<unsigned char>(i);
        return b;
    };
    struct Case {
        const char *what;
        dns_rdatatype_t type;
        std::vector<bytes> records;
        unsigned int flags;  // set on every record
    };
    const Case cases[] = {
        {"one A", dns_rdatatype_a, {a(1)}, 0},
        {"three A", dns_rdatatype_a, {a(1), a(2), a(3)}, 0},
        {"two AAAA", dns_rdatatype_aaaa, {aaaa(1), aaaa(2)}, 0},
        {"offline A", dns_rdatatype_a, {a(1), a(2)}, DNS_RDATAFLAG_OFFLINE},
        {"two NS", dns_rdatatype_ns, {wirename("ns1.www.example."), wirename("ns.other.")}, 0},
        {"one CNAME", dns_rdatatype_cname, {wirename("host.example.")}, 0},
        {"one PTR", dns_rdatatype_ptr, {wirename("www.example.")}, 0},
        {"offline NS",
         dns_rdatatype_ns,
         {wirename("a.example."), wirename("b.example.")},
         DNS_RDATAFLAG_OFFLINE},
        {"one SOA", dns_rdatatype_soa, {soa("ns1.example.", "hostmaster.example.", 1)}, 0},
        {"SOA of names known and not",
         dns_rdatatype_soa,
         {soa("www.example.", "Host.Other.", 7), soa("other.", "a.b.c.", 8)},
         0},
        {"offline SOA",
         dns_rdatatype_soa,
         {soa("ns.example.", "h.example.", 2)},
         DNS_RDATAFLAG_OFFLINE},
    };
    Name owner("www.example.");
    const unsigned int header = 12;
    for (const Case &c : cases) {
        std::vector<unsigned int> rooms = {4096u};
        for (unsigned int room = header; room < 120; room++) rooms.push_back(room);
        for (unsigned int room : rooms) {
            for (bool partial : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " room " + std::to_string(room) +
                             (partial ? " partial" : ""));
                std::string out[2];
                for (int reference = 0; reference < 2; reference++) {
                    List l(c.type, c.records);
                    for (dns_rdata_t &rd : l.rdata) rd.flags = c.flags;
                    l.rdataset.attributes = DNS_RDATASETATTR_FIXEDORDER;
                    Render w(room);
                    memset(w.mem, 0xee, sizeof(w.mem));
                    omu__buffer_add(&w.target, header);
                    unsigned int count = 1;
                    omu_result_t r = OMU_R_SUCCESS;
                    if (!reference) {
                        r = partial ? dns_rdataset_towirepartial(&l.rdataset, owner.name, &w.cctx,
                                                                 &w.target, nullptr, nullptr, 0,
                                                                 &count, nullptr)
                                    : dns_rdataset_towire(&l.rdataset, owner.name, &w.cctx,
                                                          &w.target, 0, &count);
                    } else {
                        unsigned int written = 0;
                        for (dns_rdata_t &rd : l.rdata) {
                            const uint32_t start = w.target.used;
                            dns_compress_setmethods(&w.cctx, DNS_COMPRESS_GLOBAL14);
                            r = dns_name_towire(owner.name, &w.cctx, &w.target);
                            if (r == OMU_R_SUCCESS && w.target.length - w.target.used < 10)
                                r = OMU_R_NOSPACE;
                            if (r == OMU_R_SUCCESS) {
                                omu__buffer_putuint16(&w.target, c.type);
                                omu__buffer_putuint16(&w.target, 1);
                                omu__buffer_putuint32(&w.target, 3600);
                                const uint32_t lenpos = w.target.used;
                                omu__buffer_add(&w.target, 2);
                                r = dns_rdata_towire(&rd, &w.cctx, &w.target);
                                unsigned char *p = w.mem + lenpos;
                                p[0] = static_cast<unsigned char>((w.target.used - lenpos - 2) >> 8);
                                p[1] = static_cast<unsigned char>(w.target.used - lenpos - 2);
                            }
                            if (r != OMU_R_SUCCESS) {
                                const uint32_t back = partial ? start : header;
                                dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(back));
                                w.target.used = back;
                                memset(w.mem + back, 0xee, sizeof(w.mem) - back);
                                count = partial ? count + written : 0;
                                break;
                            }
                            written++;
                        }
                        if (r == OMU_R_SUCCESS) count += written;
                    }
                    out[reference] = std::string(dns_result_totext(r)) + " count " +
                                     std::to_string(count) + " table " +
                                     std::to_string(w.cctx.count) + " bytes " +
                                     std::string(w.mem, w.mem + w.target.used);
                }
                EXPECT_EQ(out[0], out[1]);
            }
        }
    }
}

// A set over a list is written by walking the list itself. Behind a copy of
// the list's methods (which the writer does not know for a list's, so it
// uses the cursor calls) every set must come out the same: the same bytes,
// result, count and cursor, in every order, kept or cut short, on the stack
// arrays and past them, with names compressed, and small sets cut short
// at every record.
int key_reversed(const dns_rdata_t *rdata, const void *) {
    return -static_cast<int>(rdata->data[rdata->length - 1]);
}

TEST(RdatasetTowire, ListsWalkedInPlaceWriteAsTheCursorCalls) {
    dns_rdatasetmethods_t cursor = *dns__rdatalist_methods;
    struct Order {
        const char *what;
        unsigned int attributes;
        uint32_t start;
        bool keyed;
    } orders[] = {
        {"cyclic from 0", 0, 0, false},
        {"cyclic from 5", 0, 5, false},
        {"cyclic from the generator", 0, DNS_RDATASET_COUNT_UNSET, false},
        {"fixed", DNS_RDATASETATTR_FIXEDORDER, 0, false},
        {"fixed and keyed", DNS_RDATASETATTR_FIXEDORDER, 0, true},
        {"random", DNS_RDATASETATTR_RANDOMIZE, 0, false},
        {"cyclic and keyed", 0, 2, true},
    };
    auto records = [](dns_rdatatype_t type, unsigned int n) {
        std::vector<bytes> v;
        for (unsigned int i = 0; i < n; i++) {
            if (type == dns_rdatatype_ns) {
                v.push_back(wirename("ns" + std::to_string(i) + ".example."));
            } else if (type == dns_rdatatype_rrsig) {
                v.push_back(rrsig({static_cast<unsigned char>(i)}));
            } else {
                v.push_back(a(i));
            }
        }
        return v;
    };
    for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_ns, dns_rdatatype_rrsig}) {
        for (unsigned int n : {0u, 1u, 2u, 3u, 32u, 33u, 40u}) {
            // Small sets in every room from the header up, so that each of
            // their records is cut short in turn.
            std::vector<unsigned int> rooms = {4096u, 60u, 200u};
            if (n >= 2 && n <= 3)
                for (unsigned int room = 12; room < 110; room++) rooms.push_back(room);
            for (const Order &o : orders) {
                for (unsigned int room : rooms) {
                    for (bool partial : {false, true}) {
                        SCOPED_TRACE(std::string(o.what) + " type " + std::to_string(type) +
                                     " records " + std::to_string(n) + " room " +
                                     std::to_string(room) + (partial ? " partial" : ""));
                        std::string out[2];
                        for (int viacursor = 0; viacursor < 2; viacursor++) {
                            List l(type, records(type, n));
                            if (viacursor) l.rdataset.methods = &cursor;
                            l.rdataset.attributes = o.attributes;
                            l.rdataset.count = o.start;
                            Render w(room);
                            Name owner("example.");
                            omu__buffer_add(&w.target, 12);
                            unsigned int count = 1;
                            omu_random_seed(11);
                            omu_result_t r =
                                partial
                                    ? dns_rdataset_towirepartial(
                                          &l.rdataset, owner.name, &w.cctx, &w.target,
                                          o.keyed ? key_reversed : nullptr,
                                          o.keyed ? &l : nullptr, 0, &count, nullptr)
                                    : dns_rdataset_towiresorted(
                                          &l.rdataset, owner.name, &w.cctx, &w.target,
                                          o.keyed ? key_reversed : nullptr,
                                          o.keyed ? &l : nullptr, 0, &count);
                            const auto *cur = static_cast<const dns_rdata_t *>(l.rdataset.private2);
                            out[viacursor] =
                                std::string(dns_result_totext(r)) + " count " +
                                std::to_string(count) + " cursor " +
                                std::to_string(cur == nullptr ? -1 : cur - l.rdata.data()) +
                                " table " + std::to_string(w.cctx.count) + " bytes " +
                                std::string(w.mem, w.mem + w.target.used);
                            if (viacursor) l.rdataset.methods = dns__rdatalist_methods;
                        }
                        EXPECT_EQ(out[0], out[1]);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The count bounds every loop over the records: an implementation whose
// iteration disagrees with its count is stopped before anything can run
// past the working arrays or the count given to the caller.

struct Liar {
    dns_rdataset_t rds;
    unsigned int claimed, actual, pos = 0;
    bytes data;
};
omu_result_t liar_first(dns_rdataset_t *rds) {
    auto *l = reinterpret_cast<Liar *>(rds);
    l->pos = 0;
    return l->actual > 0 ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
omu_result_t liar_next(dns_rdataset_t *rds) {
    auto *l = reinterpret_cast<Liar *>(rds);
    return ++l->pos < l->actual ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
void liar_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
    auto *l = reinterpret_cast<Liar *>(rds);
    l->data.back() = static_cast<unsigned char>(l->pos);
    omu_region_t r{l->data.data(), static_cast<unsigned int>(l->data.size())};
    dns_rdata_fromregion(rdata, rds->rdclass, rds->type, &r);
}
unsigned int liar_count(dns_rdataset_t *rds) {
    return reinterpret_cast<Liar *>(rds)->claimed;
}
void liar_disassociate(dns_rdataset_t *) {}
dns_rdatasetmethods_t liar_methods = {
    liar_disassociate, liar_first, liar_next, liar_current, nullptr, liar_count, nullptr, nullptr,
    nullptr,           nullptr,    nullptr,   nullptr,      nullptr, nullptr,    nullptr};

void liar_render(unsigned int claimed, unsigned int actual, dns_rdatatype_t type,
                 unsigned int attributes) {
    Liar l;
    dns_rdataset_init(&l.rds);
    l.rds.methods = &liar_methods;
    l.rds.rdclass = 1;
    l.rds.type = type;
    l.rds.attributes = attributes;
    l.claimed = claimed;
    l.actual = actual;
    l.data = type == dns_rdatatype_rrsig ? rrsig({0}) : a(0);
    Render w;
    Name owner("example.");
    unsigned int count = 0;
    (void)dns_rdataset_towire(&l.rds, owner.name, &w.cctx, &w.target, 0, &count);
}

TEST(RdatasetTowireDeath, CountBoundsTheRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Far more records than counted, into the 32-entry stack arrays.
    EXPECT_DEATH(liar_render(2, 200, dns_rdatatype_a, DNS_RDATASETATTR_RANDOMIZE),
                 "INSIST\\(result == OMU_R_NOMORE\\)");
    // Fewer than counted.
    EXPECT_DEATH(liar_render(5, 3, dns_rdatatype_a, 0), "INSIST\\(result == OMU_R_SUCCESS\\)");
    // Written one at a time (RRSIG): never more than counted.
    EXPECT_DEATH(liar_render(2, 3, dns_rdatatype_rrsig, 0), "added < count");
    EXPECT_DEATH(liar_render(3, 2, dns_rdatatype_rrsig, 0), "added == count");
}

TEST(RdatasetTowire, HonestCountsRender) {
    // The same implementation, telling the truth, renders every record.
    for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_rrsig}) {
        Liar l;
        dns_rdataset_init(&l.rds);
        l.rds.methods = &liar_methods;
        l.rds.rdclass = 1;
        l.rds.type = type;
        l.claimed = l.actual = 40;
        l.data = type == dns_rdatatype_rrsig ? rrsig({0}) : a(0);
        Render w;
        Name owner("example.");
        unsigned int count = 0;
        ASSERT_EQ(dns_rdataset_towire(&l.rds, owner.name, &w.cctx, &w.target, 0, &count),
                  OMU_R_SUCCESS);
        EXPECT_EQ(count, 40u);
        EXPECT_EQ(parse(w.target, 0).size(), 40u);
    }
}

}  // namespace
