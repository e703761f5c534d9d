// Negative-cache entries: which authority rdatasets are packed and how,
// the build limits, rendering with and without DNSSEC sets and its roll
// back, the packed rdatasets handed out, and trust changes that leave the
// stored entry untouched.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/ncache_p.h"

namespace {

typedef std::vector<unsigned char> bytes;

// The context is built on the first call and handed out again on later ones; nothing here destroys
// it. The same initialiser registers the result codes, which is why tests call mctx() first even
// when they drop the value.
omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        if (omu_mem_create(0, 0, &c) != OMU_R_SUCCESS) abort();
        dns_result_register();
        return c;
    }();
    return m;
}

// Turns text into an uncompressed wire name: "a.example." gives 1 'a' 7 "example" 0, 11 bytes in
// total. Letter case is kept, which the tests on "Z.example." rely on. The result is a copy
// because the region points into fn, which ends with this call.
bytes wire(const char *text) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    EXPECT_EQ(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
    omu_region_t r;
    dns_name_toregion(n, &r);
    return bytes(r.base, r.base + r.length);
}

// A name with its rdatasets, built in place, as the resolver would leave
// it in the authority section of a negative response.
struct rrsets {
    // This is the storage behind name, so an rrsets must stay where it was built: a copied or
    // moved one would have a name pointing into the old object.
    dns_fixedname_t fn;
    dns_name_t *name;
    // These four are deques because the intrusive lists and regions hold raw pointers to their
    // elements. Adding at the back of a deque leaves existing elements in place, whereas a growing
    // vector would move them and leave the links dangling.
    std::deque<bytes> data;
    std::deque<dns_rdata_t> rdatas;
    std::deque<dns_rdatalist_t> lists;
    std::deque<dns_rdataset_t> sets;

    explicit rrsets(const char *owner, bool ncache = true) {
        name = dns_fixedname_initname(&fn);
        bytes w = wire(owner);
        omu_buffer_t b;
        omu_buffer_init(&b, w.data(), static_cast<unsigned int>(w.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(w.size()));
        // dns_name_fromwire reads the active region, so it has to be set as well as the used
        // length. The name is decoded into the buffer of fn, so w may end with the constructor.
        omu_buffer_setactive(&b, static_cast<unsigned int>(w.size()));
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
        EXPECT_EQ(dns_name_fromwire(name, &b, &dctx, 0, nullptr), OMU_R_SUCCESS);
        if (ncache) name->attributes |= DNS_NAMEATTR_NCACHE;
    }
    // Sets that a test has already disassociated are passed over. A message that still links this
    // name must be gone by now, so an rrsets is declared before the negmsg that uses it.
    ~rrsets() {
        for (dns_rdataset_t &s : sets)
            if (dns_rdataset_isassociated(&s)) dns_rdataset_disassociate(&s);
    }
    // Adds an rdataset of records (data given as bytes).
    dns_rdataset_t *add(dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl,
                        dns_trust_t trust, std::vector<bytes> records, bool ncache = true) {
        // The rdataset returned below refers to this list instead of copying it, so list, rdatas
        // and bytes all live in the rrsets and last as long as it does. Sets join the name in call
        // order, which is also the order in which the tests expect them to be packed.
        lists.emplace_back();
        dns_rdatalist_t *l = &lists.back();
        dns_rdatalist_init(l);
        l->rdclass = 1;
        l->type = type;
        l->covers = covers;
        l->ttl = ttl;
        for (bytes &r : records) {
            // The region below must point at this lasting copy, not at the records parameter,
            // which is gone once add returns.
            data.push_back(r);
            rdatas.emplace_back();
            dns_rdata_t *rd = &rdatas.back();
            dns_rdata_init(rd);
            omu_region_t reg = {data.back().data(), static_cast<unsigned int>(data.back().size())};
            dns_rdata_fromregion(rd, 1, type, &reg);
            OMU_LIST_APPEND(l->rdata, rd, link);
        }
        sets.emplace_back();
        dns_rdataset_t *s = &sets.back();
        dns_rdataset_init(s);
        EXPECT_EQ(dns_rdatalist_tordataset(l, s), OMU_R_SUCCESS);
        // Trust and the mark are set after the conversion, which fills in the rdataset's fields
        // itself.
        s->trust = trust;
        if (ncache) s->attributes |= DNS_RDATASETATTR_NCACHE;
        OMU_LIST_APPEND(name->list, s, link);
        return s;
    }
};

// Record data.
bytes soa_data() {
    bytes b = wire("ns.example.");
    bytes m = wire("hostmaster.example.");
    b.insert(b.end(), m.begin(), m.end());
    // The five 32-bit numbers go out most significant byte first, so 3600 becomes 00 00 0e 10.
    // With names of 12 and 20 bytes the record is 32 + 20 = 52 bytes long.
    for (uint32_t v : {1u, 3600u, 600u, 86400u, 300u}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    }
    return b;
}
// In the bitmap, 0 is the window and 6 the number of bytes that follow. Type t sits in byte t / 8,
// counted from the top bit: 1 gives 0x40 in byte 0, while 46 and 47 give 0x02 and 0x01 in byte 5,
// together 0x03.
bytes nsec_data(const char *next) {
    bytes b = wire(next);
    // Window 0: A (1), RRSIG (46), NSEC (47).
    bytes bitmap = {0, 6, 0x40, 0, 0, 0, 0, 0x03};
    b.insert(b.end(), bitmap.begin(), bitmap.end());
    return b;
}
// The covered type goes in the first two bytes, high byte first, and that is where a signature
// lookup finds it. After the 18 fixed bytes come the signer name, 9 bytes, and 16 counting bytes
// in place of a real signature, 43 in all. That is enough to parse, not to validate.
bytes rrsig_data(dns_rdatatype_t covered) {
    bytes b = {static_cast<unsigned char>(covered >> 8),
               static_cast<unsigned char>(covered),
               8,
               2,
               0,
               0,
               0x0e,
               0x10,
               0x70,
               0,
               0,
               0,
               0x60,
               0,
               0,
               0,
               0x30,
               0x39};
    bytes s = wire("example.");
    b.insert(b.end(), s.begin(), s.end());
    for (int i = 0; i < 16; i++) b.push_back(static_cast<unsigned char>(i));
    return b;
}

// A stand-in cache database: it keeps a copy of the last entry added and
// answers as told.
struct fakecache {
    // Must stay the first member: add gets a pointer to this field and casts it back to the whole
    // fakecache.
    dns_db_t common;
    omu_result_t answer = OMU_R_SUCCESS;
    int calls = 0;
    std::vector<bytes> records;  // the entry's records
    // Starts at a value that no test expects, so finding type 0 afterwards shows that add has run.
    dns_rdatatype_t type = 0xffff, covers = 0;
    dns_ttl_t ttl = 0;
    dns_trust_t trust = 0;
    unsigned int attributes = 0;
    std::deque<dns_rdata_t> rdatas;
    dns_rdatalist_t list;
    // Lends its address as a node handle; add ignores the node it is given.
    int dummynode = 0;

    // Takes the place of a database's addrdataset. It copies the entry's bytes, so the stored
    // entry does not depend on the buffer the caller built it in, and then binds added to that
    // copy. The binding happens whatever answer is set to, which lets a test see a result other
    // than success together with an associated rdataset.
    static omu_result_t add(dns_db_t *db, dns_dbnode_t *, dns_dbversion_t *version, omu_stdtime_t,
                            dns_rdataset_t *rds, unsigned int options, dns_rdataset_t *added) {
        fakecache *f = reinterpret_cast<fakecache *>(db);
        EXPECT_EQ(version, nullptr);
        EXPECT_EQ(options, 0u);
        f->calls++;
        f->type = rds->type;
        f->covers = rds->covers;
        f->ttl = rds->ttl;
        f->trust = rds->trust;
        f->attributes = rds->attributes;
        f->records.clear();
        f->rdatas.clear();
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rds, &rdata);
            f->records.emplace_back(rdata.data, rdata.data + rdata.length);
        }
        f->bind(added);
        return f->answer;
    }
    // The stored copy as an rdataset.
    void bind(dns_rdataset_t *target) {
        // Callers that do not want the stored set pass null for added. There is one list and one
        // rdatas per fakecache and both are rebuilt here, so a second add would pull them from
        // under an rdataset bound earlier. Each fakecache in these tests takes one add. A bound
        // rdataset must also be let go before the fakecache ends.
        if (target == nullptr) return;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        list.covers = covers;
        list.ttl = ttl;
        rdatas.clear();
        for (bytes &r : records) {
            rdatas.emplace_back();
            dns_rdata_t *rd = &rdatas.back();
            dns_rdata_init(rd);
            // The region points into records itself, not at another copy. A write through a bound
            // rdataset would therefore show up in records, which the trust test compares.
            omu_region_t reg = {r.data(), static_cast<unsigned int>(r.size())};
            dns_rdata_fromregion(rd, 1, 0, &reg);
            OMU_LIST_APPEND(list.rdata, rd, link);
        }
        EXPECT_EQ(dns_rdatalist_tordataset(&list, target), OMU_R_SUCCESS);
        target->trust = trust;
        // Or-ed in, so that attributes set by the conversion survive.
        target->attributes |= attributes;
    }
    dns_dbnode_t *node() { return reinterpret_cast<dns_dbnode_t *>(&dummynode); }

    // Fills in just enough of a database to receive an entry. Every method pointer but addrdataset
    // is null, so the entry has no other way in. The cache attribute goes with the null version
    // that add checks for. The method table is static and shared by all instances, as it holds no
    // state.
    fakecache() {
        static dns_dbmethods_t methods = [] {
            dns_dbmethods_t m;
            memset(static_cast<void *>(&m), 0, sizeof(m));
            m.addrdataset = add;
            return m;
        }();
        memset(static_cast<void *>(&common), 0, sizeof(common));
        common.magic = DNS_DB_MAGIC;
        common.methods = &methods;
        common.attributes = DNS_DBATTR_CACHE;
        common.rdclass = 1;
        common.mctx = mctx();
    }
};

// A message under construction with the given authority names; the names
// stay the test's and are taken out again before the message goes.
struct negmsg {
    dns_message_t *msg = nullptr;
    std::vector<rrsets *> names;
    // Links the names into the authority section without taking ownership, so the rrsets must
    // outlive this object. A name has one link and can be in one message at a time. The section
    // count is not kept by dns_message_addname and is set by hand, here to the number of names.
    negmsg(unsigned int rcode, unsigned int flags, std::vector<rrsets *> authority) {
        EXPECT_EQ(dns_message_create(mctx(), DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
        msg->rcode = static_cast<dns_rcode_t>(rcode);
        msg->flags = flags;
        names = authority;
        for (rrsets *n : names) dns_message_addname(msg, n->name, DNS_SECTION_AUTHORITY);
        msg->counts[DNS_SECTION_AUTHORITY] = static_cast<unsigned int>(names.size());
    }
    ~negmsg() {
        // The names have to be unlinked before the message is destroyed, or it would try to
        // release names that belong to the rrsets.
        for (rrsets *n : names) dns_message_removename(msg, n->name, DNS_SECTION_AUTHORITY);
        dns_message_destroy(&msg);
    }
};

// One packed set as bytes.
bytes packed(const char *owner, dns_rdatatype_t type, dns_trust_t trust,
             const std::vector<bytes> &records) {
    // Builds the expected layout by hand, independently of the code under test: uncompressed
    // owner, 2-byte type, 1-byte trust, 2-byte record count, then a 2-byte length and the data for
    // each record. For the SOA at "example." that is 9 + 5 + 2 + 52 = 68 bytes. The covered type
    // has no field of its own.
    bytes b = wire(owner);
    b.push_back(static_cast<unsigned char>(type >> 8));
    b.push_back(static_cast<unsigned char>(type));
    b.push_back(static_cast<unsigned char>(trust));
    b.push_back(static_cast<unsigned char>(records.size() >> 8));
    b.push_back(static_cast<unsigned char>(records.size()));
    for (const bytes &r : records) {
        b.push_back(static_cast<unsigned char>(r.size() >> 8));
        b.push_back(static_cast<unsigned char>(r.size()));
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// The NXDOMAIN response of the examples below: SOA with its signature, and
// two NSEC sets with theirs, with different TTLs and trusts.
struct nxdomain {
    rrsets apex{"example."};
    rrsets n1{"a.example."};
    rrsets n2{"Z.example."};
    // The values differ on purpose of the checks: TTLs of 300, 120 and 900 make the smallest, 120,
    // the entry's TTL, and the weaker trust of the apex sets becomes the entry's trust while each
    // packed set keeps its own.
    nxdomain() {
        apex.add(dns_rdatatype_soa, 0, 300, dns_trust_pending_answer, {soa_data()});
        apex.add(dns_rdatatype_rrsig, dns_rdatatype_soa, 300, dns_trust_pending_answer,
                 {rrsig_data(dns_rdatatype_soa)});
        n1.add(dns_rdatatype_nsec, 0, 120, dns_trust_answer, {nsec_data("c.example.")});
        n1.add(dns_rdatatype_rrsig, dns_rdatatype_nsec, 120, dns_trust_answer,
               {rrsig_data(dns_rdatatype_nsec)});
        n2.add(dns_rdatatype_nsec, 0, 900, dns_trust_answer, {nsec_data("example.")});
        n2.add(dns_rdatatype_rrsig, dns_rdatatype_nsec, 900, dns_trust_answer,
               {rrsig_data(dns_rdatatype_nsec)});
    }
};

TEST(NcacheTest, NxdomainEntryPacksProofSets) {
    mctx();
    nxdomain r;
    // Never packed: other types, and rdatasets or names without the
    // negative-cache marks.
    r.apex.add(dns_rdatatype_ns, 0, 10, dns_trust_answer, {wire("ns.example.")});
    // The extra sets have a TTL of 10, below that of the proof sets. If one of them were counted,
    // even without being packed, the entry's TTL would come out as 10 and not 120.
    r.n1.add(dns_rdatatype_ds, 0, 10, dns_trust_answer, {{0, 1, 8, 2, 9, 9}});
    r.n2.add(dns_rdatatype_nsec3, 0, 10, dns_trust_answer, {{1, 0, 0, 0, 0, 1, 0, 0}}, false);
    rrsets unmarked("u.example.", false);
    // The set itself carries the mark and its type is one that is kept, so the missing mark on the
    // name alone must keep it out.
    unmarked.add(dns_rdatatype_soa, 0, 10, dns_trust_answer, {soa_data()});
    // Held by pointer so that it can be dropped halfway: the same names go into a second message
    // below and cannot be linked into both.
    auto m = std::make_unique<negmsg>(3, 0x8000,
                                      std::vector<rrsets *>{&r.apex, &r.n1, &unmarked, &r.n2});
    fakecache cache;
    dns_rdataset_t added;
    dns_rdataset_init(&added);
    ASSERT_EQ(
        dns_ncache_add(m->msg, &cache.common, cache.node(), dns_rdatatype_any, 1000, 3600, &added),
        OMU_R_SUCCESS);
    EXPECT_EQ(cache.calls, 1);
    EXPECT_EQ(cache.type, 0u);
    EXPECT_EQ(cache.covers, dns_rdatatype_any);
    EXPECT_EQ(cache.ttl, 120u);
    EXPECT_EQ(cache.trust, dns_trust_pending_answer);
    EXPECT_EQ(cache.attributes & (DNS_RDATASETATTR_NXDOMAIN | DNS_RDATASETATTR_OPTOUT),
              DNS_RDATASETATTR_NXDOMAIN);
    std::vector<bytes> expect = {
        packed("example.", dns_rdatatype_soa, dns_trust_pending_answer, {soa_data()}),
        packed("example.", dns_rdatatype_rrsig, dns_trust_pending_answer,
               {rrsig_data(dns_rdatatype_soa)}),
        packed("a.example.", dns_rdatatype_nsec, dns_trust_answer, {nsec_data("c.example.")}),
        packed("a.example.", dns_rdatatype_rrsig, dns_trust_answer,
               {rrsig_data(dns_rdatatype_nsec)}),
        packed("Z.example.", dns_rdatatype_nsec, dns_trust_answer, {nsec_data("example.")}),
        packed("Z.example.", dns_rdatatype_rrsig, dns_trust_answer,
               {rrsig_data(dns_rdatatype_nsec)}),
    };
    // Compares count, order and every byte. Sets follow the order of the names in the message and,
    // within a name, the order in which they were added.
    EXPECT_EQ(cache.records, expect);
    // The owner's case is kept.
    EXPECT_EQ(cache.records[4][1], 'Z');
    EXPECT_TRUE(dns_rdataset_isassociated(&added));
    dns_rdataset_disassociate(&added);
    m.reset();  // the names go back to the test

    // The TTL never exceeds maxttl; opt-out is marked when asked.
    negmsg m2(0, 0x8000, {&r.apex, &r.n1, &r.n2});
    fakecache c2;
    ASSERT_EQ(dns_ncache_addoptout(m2.msg, &c2.common, c2.node(), dns_rdatatype_a, 0, 60,
                                   omu_boolean_true, nullptr),
              OMU_R_SUCCESS);
    // The proof sets still give 120, which the limit of 60 cuts down. The sets with TTL 10 hang on
    // the same names and again have no say. With rcode 0 the NXDOMAIN attribute stays off and
    // opt-out stands alone.
    EXPECT_EQ(c2.ttl, 60u);
    EXPECT_EQ(c2.attributes & (DNS_RDATASETATTR_NXDOMAIN | DNS_RDATASETATTR_OPTOUT),
              DNS_RDATASETATTR_OPTOUT);
}

TEST(NcacheTest, NoProofGivesTheSixByteSet) {
    mctx();
    // The trust of an entry without proof follows from the header: 0x0400 in the flags is the
    // authoritative answer bit. With it and an empty answer section the trust is authauthority;
    // without the bit, or with something in the answer section, it drops to additional.
    struct {
        unsigned int flags;
        bool answers;
        dns_trust_t trust;
    } cases[] = {
        {0x8400, false, dns_trust_authauthority},
        {0x8000, false, dns_trust_additional},
        {0x8400, true, dns_trust_additional},
    };
    for (const auto &k : cases) {
        rrsets ns("example.");
        ns.add(dns_rdatatype_ns, 0, 10, dns_trust_answer, {wire("ns.example.")});
        negmsg m(0, k.flags, {&ns});
        // Raising the count is enough; no name is put in the answer section, so the decision rests
        // on the count.
        if (k.answers) m.msg->counts[DNS_SECTION_ANSWER] = 1;
        fakecache cache;
        ASSERT_EQ(
            dns_ncache_add(m.msg, &cache.common, cache.node(), dns_rdatatype_a, 0, 3600, nullptr),
            OMU_R_SUCCESS);
        // With no proof set to take a TTL from the entry gets 0, neither the 10 of the skipped NS
        // set nor the maximum of 3600.
        EXPECT_EQ(cache.ttl, 0u);
        EXPECT_EQ(cache.trust, k.trust);
        ASSERT_EQ(cache.records.size(), 1u);
        // The six bytes have the layout of a packed set: root name (0), type 0 (0, 0), the trust,
        // and a record count of 0 (0, 0).
        EXPECT_EQ(cache.records[0], (bytes{0, 0, 0, static_cast<unsigned char>(k.trust), 0, 0}));
    }
}

TEST(NcacheTest, BuildLimitsGiveNoSpaceAndStoreNothing) {
    mctx();
    // 21 kept rdatasets.
    {
        rrsets n("example.");
        // Each set packs to 9 + 5 + 2 + 19 = 35 bytes, so 21 of them take 735, far below the 4096
        // bytes of the buffer. The failure can come from the number of sets alone.
        for (int i = 0; i < 21; i++)
            n.add(dns_rdatatype_nsec, 0, 10, dns_trust_answer, {nsec_data("b.example.")});
        negmsg m(3, 0, {&n});
        fakecache cache;
        EXPECT_EQ(dns_ncache_add(m.msg, &cache.common, cache.node(), 0, 0, 60, nullptr),
                  OMU_R_NOSPACE);
        EXPECT_EQ(cache.calls, 0);
    }
    // 20 are fine.
    {
        rrsets n("example.");
        for (int i = 0; i < 20; i++)
            n.add(dns_rdatatype_nsec, 0, 10, dns_trust_answer, {nsec_data("b.example.")});
        negmsg m(3, 0, {&n});
        fakecache cache;
        EXPECT_EQ(dns_ncache_add(m.msg, &cache.common, cache.node(), 0, 0, 60, nullptr),
                  OMU_R_SUCCESS);
        EXPECT_EQ(cache.records.size(), 20u);
    }
    // Sets that fill the buffer exactly fit; one byte more does not; an
    // owner that leaves only two bytes free fails before its type.
    const unsigned int owner = static_cast<unsigned int>(wire("a.example.").size());
    for (int extra : {0, 1, 3}) {
        // First set: owner, 5 bytes, 2-byte length and L bytes.
        // Second set: owner, 5 bytes, one record of 0 bytes (2).
        unsigned int second = extra == 3 ? owner + 2 : owner + 5 + 2;
        // With an owner of 11 bytes, extra 0 gives 4096 - 18 - 18 = 4060, and both sets together
        // take exactly 4096. Extra 1 makes that 4097. Extra 3 gives 4065: the first set ends at
        // 4083, and the second owner takes 11 of the 13 bytes left, so 2 remain.
        unsigned int len = 4096 - (owner + 5 + 2) - second + (extra == 1 ? 1 : 0);
        rrsets n("a.example.");
        // The filler is not valid NSEC data. Packing copies record data without parsing it, so the
        // length can be chosen freely.
        n.add(dns_rdatatype_nsec, 0, 10, dns_trust_answer, {bytes(len, 7)});
        n.add(dns_rdatatype_nsec, 0, 10, dns_trust_answer, {bytes()});
        negmsg m(3, 0, {&n});
        fakecache cache;
        EXPECT_EQ(dns_ncache_add(m.msg, &cache.common, cache.node(), 0, 0, 60, nullptr),
                  extra == 0 ? OMU_R_SUCCESS : OMU_R_NOSPACE)
            << extra;
        EXPECT_EQ(cache.calls, extra == 0 ? 1 : 0);
    }
}

TEST(NcacheTest, AnswerOfTheCacheIsReturned) {
    mctx();
    nxdomain r;
    negmsg m(3, 0, {&r.apex});
    fakecache cache;
    // A result other than success must come back to the caller unchanged, and added must still be
    // bound to what the cache holds.
    cache.answer = DNS_R_UNCHANGED;
    dns_rdataset_t added;
    dns_rdataset_init(&added);
    EXPECT_EQ(dns_ncache_add(m.msg, &cache.common, cache.node(), 0, 0, 60, &added),
              DNS_R_UNCHANGED);
    EXPECT_TRUE(dns_rdataset_isassociated(&added));
    dns_rdataset_disassociate(&added);
}

// An entry built from the NXDOMAIN example and held by the stand-in cache.
struct entry {
    // Member order matters: m is destroyed before r, so the names leave the message while they
    // still exist. The destructor body lets go of rds first of all, before the cache whose list it
    // refers to.
    nxdomain r;
    std::unique_ptr<negmsg> m;
    fakecache cache;
    dns_rdataset_t rds;
    entry() {
        m = std::make_unique<negmsg>(3, 0x8000, std::vector<rrsets *>{&r.apex, &r.n1, &r.n2});
        dns_rdataset_init(&rds);
        EXPECT_EQ(
            dns_ncache_add(m->msg, &cache.common, cache.node(), dns_rdatatype_any, 0, 3600, &rds),
            OMU_R_SUCCESS);
    }
    ~entry() {
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
};

// Reads back the records of a rendered message part.
struct parsed {
    std::string owner;
    unsigned int type, rdclass, ttl;
    bytes data;
};
std::vector<parsed> parse(omu_buffer_t *b, unsigned int n) {
    std::vector<parsed> out;
    omu_buffer_t src;
    // Compression pointers count from the start of the message, so this works for a buffer whose
    // rendering began at offset 0.
    omu_buffer_init(&src, b->base, b->used);
    omu_buffer_add(&src, b->used);
    omu_buffer_setactive(&src, b->used);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    dns_decompress_setmethods(&dctx, DNS_COMPRESS_GLOBAL14);
    for (unsigned int i = 0; i < n; i++) {
        dns_fixedname_t fn;
        dns_name_t *name = dns_fixedname_initname(&fn);
        EXPECT_EQ(dns_name_fromwire(name, &src, &dctx, 0, nullptr), OMU_R_SUCCESS);
        char text[DNS_NAME_FORMATSIZE];
        dns_name_format(name, text, sizeof(text));
        parsed p;
        p.owner = text;
        p.type = omu_buffer_getuint16(&src);
        p.rdclass = omu_buffer_getuint16(&src);
        p.ttl = omu_buffer_getuint32(&src);
        unsigned int len = omu_buffer_getuint16(&src);
        // The data as its type reads it, names decompressed.
        unsigned char un[1024];
        omu_buffer_t target;
        omu_buffer_init(&target, un, sizeof(un));
        // The copy shares base and position with src but has just len bytes active. The record
        // cannot be read past its end, while compression pointers inside it still reach back to
        // earlier names. src is moved on separately below, by the stated length.
        omu_buffer_t rec = src;
        omu_buffer_setactive(&rec, len);
        EXPECT_EQ(dns_rdata_fromwire(nullptr, 1, static_cast<dns_rdatatype_t>(p.type), &rec, &dctx,
                                     0, &target),
                  OMU_R_SUCCESS);
        p.data.assign(un, un + target.used);
        omu_buffer_forward(&src, len);
        out.push_back(p);
    }
    // Nothing may be left after n records, so a count that is too low shows up here.
    EXPECT_EQ(omu_buffer_remaininglength(&src), 0u);
    return out;
}

TEST(NcacheTest, TowireWritesEveryRecordOrOnlyTheUnsigned) {
    mctx();
    entry e;
    // Both passes render the same entry, so the first must leave it fit for the second. Of the six
    // records, leaving out the DNSSEC types keeps just the SOA.
    for (bool omit : {true, false}) {
        unsigned char space[2048];
        omu_buffer_t b;
        omu_buffer_init(&b, space, sizeof(space));
        dns_compress_t cctx;
        ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), OMU_R_SUCCESS);
        // Set to a value that cannot be the result, to show that the call writes it.
        unsigned int count = 99;
        ASSERT_EQ(
            dns_ncache_towire(&e.rds, &cctx, &b, omit ? DNS_NCACHETOWIRE_OMITDNSSEC : 0, &count),
            OMU_R_SUCCESS);
        ASSERT_EQ(count, omit ? 1u : 6u);
        std::vector<parsed> p = parse(&b, count);
        for (const parsed &x : p) {
            EXPECT_EQ(x.rdclass, 1u);
            EXPECT_EQ(x.ttl, 120u);  // the entry's, not the sets' own
        }
        // dns_name_format leaves out the final dot, hence "example" and not "example.".
        EXPECT_EQ(p[0].owner, "example");
        EXPECT_EQ(p[0].type, dns_rdatatype_soa);
        EXPECT_EQ(p[0].data, soa_data());
        if (!omit) {
            EXPECT_EQ(p[1].type, dns_rdatatype_rrsig);
            EXPECT_EQ(p[4].owner, "Z.example");
            EXPECT_EQ(p[4].type, dns_rdatatype_nsec);
            EXPECT_EQ(p[4].data, nsec_data("example."));
        }
        dns_compress_invalidate(&cctx);
    }
}

TEST(NcacheTest, TowireFailureRestoresBufferAndCompression) {
    mctx();
    entry e;
    // Room for the first record (SOA) but not the second.
    unsigned char space[80];
    omu_buffer_t b;
    // With 2 bytes used, the SOA ends at 73 at most: 9 for the owner, 10 for the fixed fields and
    // 52 for the data. Compressed names make it shorter. The RRSIG needs 43 bytes of data alone
    // and cannot fit in 80, so the failure comes after a complete record has been written.
    omu_buffer_init(&b, space, sizeof(space));
    omu_buffer_putuint16(&b, 0xabcd);  // what was there before stays
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), OMU_R_SUCCESS);
    unsigned int count = 99;
    EXPECT_EQ(dns_ncache_towire(&e.rds, &cctx, &b, 0, &count), OMU_R_NOSPACE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(b.used, 2u);
    // Names recorded during the failed attempt must be forgotten as well. If they stayed, a later
    // render with this context could emit pointers to offsets that no longer hold those names.
    EXPECT_EQ(cctx.count, 0u);
    // The same render fits a larger buffer afterwards.
    unsigned char more[2048];
    // Starts again at offset 0 but keeps the same compression context, which works because the
    // rollback left it empty.
    omu_buffer_init(&b, more, sizeof(more));
    EXPECT_EQ(dns_ncache_towire(&e.rds, &cctx, &b, 0, &count), OMU_R_SUCCESS);
    EXPECT_EQ(count, 6u);
    dns_compress_invalidate(&cctx);
}

std::string name_of(const dns_name_t *n) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(n, text, sizeof(text));
    return text;
}

TEST(NcacheTest, PackedRdatasetsAreFoundAndIterated) {
    mctx();
    entry e;
    dns_fixedname_t fn;
    dns_name_t *z = dns_fixedname_initname(&fn);
    bytes zw = wire("z.EXAMPLE.");  // case does not matter
    omu_region_t zr = {zw.data(), static_cast<unsigned int>(zw.size())};
    dns_name_fromregion(z, &zr);

    dns_rdataset_t nsec;
    dns_rdataset_init(&nsec);
    ASSERT_EQ(dns_ncache_getrdataset(&e.rds, z, dns_rdatatype_nsec, &nsec), OMU_R_SUCCESS);
    EXPECT_EQ(nsec.type, dns_rdatatype_nsec);
    EXPECT_EQ(nsec.covers, 0u);
    // The set came in with a TTL of 900, but a packed set has no TTL field, so the handle shows
    // the entry's 120. The trust, in contrast, is the set's own and not the entry's weaker one.
    EXPECT_EQ(nsec.ttl, 120u);
    EXPECT_EQ(nsec.trust, dns_trust_answer);
    EXPECT_EQ(dns_rdataset_count(&nsec), 1u);
    ASSERT_EQ(dns_rdataset_first(&nsec), OMU_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&nsec, &rdata);
    EXPECT_EQ(bytes(rdata.data, rdata.data + rdata.length), nsec_data("example."));
    EXPECT_EQ(rdata.type, dns_rdatatype_nsec);
    EXPECT_EQ(dns_rdataset_next(&nsec), OMU_R_NOMORE);
    dns_rdataset_t copy;
    dns_rdataset_init(&copy);
    // The original has run to its end at this point; the clone must still be able to start from
    // its first record.
    dns_rdataset_clone(&nsec, &copy);
    EXPECT_EQ(dns_rdataset_first(&copy), OMU_R_SUCCESS);
    dns_rdataset_disassociate(&copy);
    dns_rdataset_disassociate(&nsec);

    dns_rdataset_t none;
    dns_rdataset_init(&none);
    EXPECT_EQ(dns_ncache_getrdataset(&e.rds, z, dns_rdatatype_soa, &none), OMU_R_NOTFOUND);
    // A failed lookup must leave the target unassociated, so there is nothing to release.
    EXPECT_FALSE(dns_rdataset_isassociated(&none));

    // The signature lookup picks the set whose first signature covers
    // NSEC, not the one over SOA at the apex.
    dns_name_t *apex = e.r.apex.name;
    dns_rdataset_t sig;
    dns_rdataset_init(&sig);
    // The apex does have an RRSIG set, but over SOA, so owner and type 46 alone are not a match.
    // As sig stays unassociated here, the next call can use it as it is.
    EXPECT_EQ(dns_ncache_getsigrdataset(&e.rds, apex, dns_rdatatype_nsec, &sig), OMU_R_NOTFOUND);
    ASSERT_EQ(dns_ncache_getsigrdataset(&e.rds, apex, dns_rdatatype_soa, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig.type, dns_rdatatype_rrsig);
    // The packed bytes say just type 46; the covered type is read from the first two bytes of the
    // first signature.
    EXPECT_EQ(sig.covers, dns_rdatatype_soa);
    EXPECT_EQ(sig.trust, dns_trust_pending_answer);
    dns_rdataset_disassociate(&sig);
    ASSERT_EQ(dns_ncache_getsigrdataset(&e.rds, z, dns_rdatatype_nsec, &sig), OMU_R_SUCCESS);
    EXPECT_EQ(sig.covers, dns_rdatatype_nsec);
    ASSERT_EQ(dns_rdataset_first(&sig), OMU_R_SUCCESS);
    dns_rdata_t s = DNS_RDATA_INIT;
    dns_rdataset_current(&sig, &s);
    EXPECT_EQ(dns_rdata_covers(&s), dns_rdatatype_nsec);
    dns_rdataset_disassociate(&sig);

    // Walking the entry with current.
    std::vector<std::string> seen;
    // dns_ncache_current describes the record under the cursor, so first or next must have
    // succeeded before it. The numbers expected below are type and covered type: 6 is SOA, 46
    // RRSIG and 47 NSEC.
    for (omu_result_t r = dns_rdataset_first(&e.rds); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&e.rds)) {
        dns_fixedname_t ff;
        dns_name_t *found = dns_fixedname_initname(&ff);
        dns_rdataset_t part;
        dns_rdataset_init(&part);
        dns_ncache_current(&e.rds, found, &part);
        ASSERT_TRUE(dns_rdataset_isassociated(&part));
        seen.push_back(name_of(found) + "/" + std::to_string(part.type) + "/" +
                       std::to_string(part.covers));
        dns_rdataset_disassociate(&part);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"example/6/0", "example/46/6", "a.example/47/0",
                                        "a.example/46/47", "Z.example/47/0", "Z.example/46/47"}));
}

// The trust of a packed rdataset changes on its handle only: the stored
// entry, which other threads read without a lock, is never written.
TEST(NcacheTest, SettrustNeverWritesTheStoredEntry) {
    mctx();
    entry e;
    // A deep copy, taken before any handle exists, so later comparisons do not look at the same
    // memory twice.
    const std::vector<bytes> before = e.cache.records;
    dns_name_t *apex = e.r.apex.name;
    dns_rdataset_t soa;
    dns_rdataset_init(&soa);
    ASSERT_EQ(dns_ncache_getrdataset(&e.rds, apex, dns_rdatatype_soa, &soa), OMU_R_SUCCESS);
    dns_rdataset_settrust(&soa, dns_trust_secure);
    EXPECT_EQ(soa.trust, dns_trust_secure);
    dns_rdataset_t copy;
    dns_rdataset_init(&copy);
    dns_rdataset_clone(&soa, &copy);
    // A clone carries the raised trust of the handle it was made from, although the packed bytes
    // still hold the old one.
    EXPECT_EQ(copy.trust, dns_trust_secure);
    dns_rdataset_disassociate(&copy);
    dns_rdataset_disassociate(&soa);
    // The entry's bytes are as they were stored.
    EXPECT_EQ(e.cache.records, before);
    std::vector<bytes> now;
    // Reads the entry once more through its rdataset, which also shows that the number and order
    // of records are as before.
    for (omu_result_t r = dns_rdataset_first(&e.rds); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&e.rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&e.rds, &rdata);
        now.emplace_back(rdata.data, rdata.data + rdata.length);
    }
    EXPECT_EQ(now, before);
    dns_rdataset_init(&soa);
    ASSERT_EQ(dns_ncache_getrdataset(&e.rds, apex, dns_rdatatype_soa, &soa), OMU_R_SUCCESS);
    // A new handle takes its trust from the packed byte again, so the raise ended with the earlier
    // handle.
    EXPECT_EQ(soa.trust, dns_trust_pending_answer);
    dns_rdataset_disassociate(&soa);

    // Readers on other threads see the stored trust while one thread
    // raises the trust of its own handles (a race detector sees no write
    // to shared bytes).
    std::atomic<bool> wrong{false};
    // Each pass works on its own clone, because the cursor belongs to an rdataset and must not be
    // shared between threads. What the threads share is e.rds as the source of clones and the
    // stored bytes. Both readers may report, hence the atomic flag, which is checked after the
    // joins.
    auto reader = [&] {
        for (int i = 0; i < 2000; i++) {
            dns_rdataset_t clone, part;
            dns_rdataset_init(&clone);
            dns_rdataset_init(&part);
            dns_rdataset_clone(&e.rds, &clone);
            // The trust is looked at only if the lookup succeeded. On failure part stays
            // unassociated, which is why its release below is conditional.
            if (dns_ncache_getrdataset(&clone, apex, dns_rdatatype_soa, &part) != OMU_R_SUCCESS ||
                part.trust != dns_trust_pending_answer)
                wrong = true;
            if (dns_rdataset_isassociated(&part)) dns_rdataset_disassociate(&part);
            dns_rdataset_disassociate(&clone);
        }
    };
    auto writer = [&] {
        for (int i = 0; i < 2000; i++) {
            dns_rdataset_t clone, part;
            dns_rdataset_init(&clone);
            dns_rdataset_init(&part);
            dns_rdataset_clone(&e.rds, &clone);
            if (dns_ncache_getrdataset(&clone, apex, dns_rdatatype_soa, &part) == OMU_R_SUCCESS) {
                // Odd passes set secure and even ones answer. Both differ from the stored
                // pending_answer, so a change leaking into the entry would be seen by a reader.
                dns_rdataset_settrust(&part, i % 2 ? dns_trust_secure : dns_trust_answer);
                dns_rdataset_disassociate(&part);
            }
            dns_rdataset_disassociate(&clone);
        }
    };
    // The lambdas capture e, apex and wrong by reference, so the threads must be joined before
    // this test returns.
    std::thread t1(reader), t2(writer), t3(reader);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_FALSE(wrong.load());
}

// Entries can come from files; their sets are checked before any cursor
// is set over them.
TEST(NcacheTest, MalformedSetsAreRefused) {
    mctx();
    // The first case is the smallest valid set: root name, type 6, trust 3, no records. The next
    // ones each break one thing: a count cut short, a trust of 10, a record claiming 5 bytes with
    // 1 present, a byte left over at the end, a compression pointer as owner, and a label without
    // a terminating root. Running out of bytes gives UNEXPECTEDEND; bytes that are there but not
    // allowed give RANGE.
    struct {
        bytes set;
        omu_result_t result;
    } cases[] = {
        {{0, 0, 6, 3, 0, 0}, OMU_R_SUCCESS},
        {{0, 0, 6, 3, 0}, OMU_R_UNEXPECTEDEND},
        {{0, 0, 6, 10, 0, 0}, OMU_R_RANGE},
        {{0, 0, 6, 3, 0, 1, 0, 5, 1}, OMU_R_UNEXPECTEDEND},
        {{0, 0, 6, 3, 0, 0, 9}, OMU_R_RANGE},
        {{0xc0, 0, 0, 6, 3, 0, 0}, OMU_R_RANGE},
        {{1, 'a'}, OMU_R_UNEXPECTEDEND},
        {{0, 0, 46, 3, 0, 0}, OMU_R_RANGE},              // signature set without records
        {{0, 0, 46, 3, 0, 1, 0, 2, 0, 1}, OMU_R_RANGE},  // signature too short
        {{}, OMU_R_UNEXPECTEDEND},
    };
    for (const auto &k : cases) {
        omu_region_t r = {const_cast<unsigned char *>(k.set.data()),
                          static_cast<unsigned int>(k.set.size())};
        EXPECT_EQ(dns__ncache_checkset(&r), k.result);
    }

    // An entry with a bad set: lookups skip it, rendering fails and rolls
    // back, current leaves the rdataset unassociated.
    bytes good = packed("example.", dns_rdatatype_soa, 3, {soa_data()});
    // Claims two records but holds one, of a single byte, so reading runs out at the second
    // length. It goes first in the entry so that a lookup has to get past it to reach the good
    // set.
    bytes bad = {0, 0, 6, 3, 0, 2, 0, 1, 1};
    std::vector<bytes> recs = {bad, good};
    // Sized up front, since the list links point at the elements.
    std::deque<dns_rdata_t> rd(2);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = 0;
    for (int i = 0; i < 2; i++) {
        dns_rdata_init(&rd[i]);
        omu_region_t r = {recs[i].data(), static_cast<unsigned int>(recs[i].size())};
        dns_rdata_fromregion(&rd[i], 1, 0, &r);
        OMU_LIST_APPEND(list.rdata, &rd[i], link);
    }
    dns_rdataset_t ent;
    dns_rdataset_init(&ent);
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &ent), OMU_R_SUCCESS);
    rrsets apex("example.");
    dns_rdataset_t part;
    dns_rdataset_init(&part);
    // The lookup succeeds on the second record in spite of the first, so one bad set does not hide
    // the others.
    EXPECT_EQ(dns_ncache_getrdataset(&ent, apex.name, dns_rdatatype_soa, &part), OMU_R_SUCCESS);
    dns_rdataset_disassociate(&part);
    unsigned char space[512];
    omu_buffer_t b;
    omu_buffer_init(&b, space, sizeof(space));
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), OMU_R_SUCCESS);
    unsigned int count = 5;
    // Rendering is stricter than lookup: the bad set ends it with its own error, although a good
    // one follows. The count is reset from 5 to 0 and the buffer stays empty.
    EXPECT_EQ(dns_ncache_towire(&ent, &cctx, &b, 0, &count), OMU_R_UNEXPECTEDEND);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(b.used, 0u);
    dns_compress_invalidate(&cctx);
    // Puts the cursor on the bad set, which comes first. dns_ncache_current returns no result, so
    // an unassociated part is how the caller learns of the failure.
    ASSERT_EQ(dns_rdataset_first(&ent), OMU_R_SUCCESS);
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    dns_ncache_current(&ent, found, &part);
    EXPECT_FALSE(dns_rdataset_isassociated(&part));
    dns_rdataset_disassociate(&ent);
}

}  // namespace
