// Rdata slabs: the byte layout, duplicates and load order, singleton and
// size limits, RRSIG flag bytes, the slab-backed rdataset, merge, subtract
// and the equality tests, with build, merge and subtract checked against a
// model (sorted sets of byte strings) on random sets.
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

constexpr dns_rdatatype_t PRIVATE = 65280;  // no implementation: ordered by its bytes

// The memory context of one test. It has to be declared before the slabs that use it: locals are
// destroyed in reverse order, so the slabs give their memory back before the context is detached.
struct Mem {
    omu_mem_t *mctx = nullptr;
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
};

// An rdataset over records that own their bytes; `offline` marks records
// with the offline flag.
struct List {
    dns_rdatalist_t list;
    // Must stay declared before `rdata`, whose initialiser reads data.size(); members are
    // initialised in declaration order. Each rdata points into these bytes and the list links the
    // rdata elements, so neither vector may be resized once the constructor has run.
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rdata;
    dns_rdataset_t rdataset;

    List(dns_rdatatype_t type, std::vector<bytes> records, std::vector<bool> offline = {})
        : data(std::move(records)), rdata(data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rdata[i]);
            // Empty data still needs a non-null base to be compared.
            static unsigned char none;
            omu_region_t r{data[i].empty() ? &none : data[i].data(),
                           static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rdata[i], 1, type, &r);
            // `offline` may be shorter than the records; those beyond its end are not marked.
            if (i < offline.size() && offline[i]) {
                rdata[i].flags = DNS_RDATAFLAG_OFFLINE;
            }
            OMU_LIST_APPEND(list.rdata, &rdata[i], link);
        }
        dns_rdataset_init(&rdataset);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &rdataset), OMU_R_SUCCESS);
    }
    // The destructor body runs before the members go, so the list and its records still exist
    // while the rdataset is disassociated.
    ~List() { dns_rdataset_disassociate(&rdataset); }
};

// A slab owned by the test, freed with the size the slab reports.
struct Slab {
    omu_mem_t *mctx;
    unsigned char *base = nullptr;
    unsigned int length = 0;
    explicit Slab(omu_mem_t *m) : mctx(m) {}
    // A copy would hold the same base, and both destructors would free it.
    Slab(const Slab &) = delete;
    ~Slab() { reset(); }
    void reset() {
        if (base != nullptr) {
            omu_mem_put(mctx, base, length);
            base = nullptr;
        }
    }
    // Takes over a slab returned as a bare pointer, as merge and subtract do, and frees the one
    // held before. The length has to be worked out from the slab itself, with the same reserve it
    // was made with, because omu_mem_put needs the size.
    void adopt(unsigned char *p, unsigned int reserve) {
        reset();
        base = p;
        length = dns_rdataslab_size(p, reserve);
    }
};

// Builds a slab from the list into `s`. On failure `s` keeps what it held, so a caller that starts
// with an empty Slab can check that base is still null. On success the size computed from the slab
// must match the allocated length, since adopt relies on that computation.
omu_result_t build(List &l, Slab &s, unsigned int reserve) {
    omu_region_t r{nullptr, 0};
    omu_result_t result = dns_rdataslab_fromrdataset(&l.rdataset, s.mctx, &r, reserve);
    if (result == OMU_R_SUCCESS) {
        s.reset();
        s.base = r.base;
        s.length = r.length;
        EXPECT_EQ(dns_rdataslab_size(r.base, reserve), r.length);
    }
    return result;
}

unsigned int get16(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}
// Two 16-bit halves, high half first. The cast comes before the shift so that the upper bits are
// shifted in an unsigned 32-bit type.
uint32_t get32(const unsigned char *p) {
    return (uint32_t(get16(p)) << 16) | get16(p + 2);
}

// What a slab holds, read straight from its bytes, with its structure
// checked on the way: dense positions, offset table entry k pointing at
// the record of position k, records back to back up to the reported size.
struct View {
    std::vector<bytes> canonical;  // rdata in stored order
    std::vector<bytes> loadorder;  // rdata by load-order position
    std::vector<int> flags;        // RRSIG flag byte per stored record
};

// Walks the slab twice: first record after record in stored order, then through the offset table
// in load order. The caller has to say whether the records carry a flag byte, because nothing read
// here tells them apart.
View view(const unsigned char *slab, unsigned int reserve, bool rrsig) {
    View v;
    const unsigned char *countp = slab + reserve;
    unsigned int n = get16(countp);
    EXPECT_GT(n, 0u);
    // The records start after the 2-byte count and one 4-byte offset per record: with two records,
    // 10 bytes past the count field.
    const unsigned char *rec = countp + 2 + 4 * n;
    std::vector<bool> seen(n, false);
    for (unsigned int i = 0; i < n; i++) {
        unsigned int length = get16(rec);
        unsigned int pos = get16(rec + 2);
        EXPECT_LT(pos, n);
        // EXPECT_LT does not stop the test, so this guard keeps a bad position from indexing
        // outside `seen`.
        if (pos < n) {
            EXPECT_FALSE(seen[pos]);
            seen[pos] = true;
            // Offsets are measured from the count field and not from the start of the slab, so
            // they do not depend on the reserve.
            EXPECT_EQ(get32(countp + 2 + 4 * pos), static_cast<uint32_t>(rec - countp));
        }
        const unsigned char *data = rec + 4;
        // The flag byte is counted in the stored length but is no part of the rdata. Both the
        // pointer and the length move by one, so the end of the record stays where it was.
        if (rrsig) {
            v.flags.push_back(*data);
            data++;
            length--;
        }
        v.canonical.emplace_back(data, data + length);
        rec = data + length;
    }
    // After the last record the walk must stand exactly at the reported size, reserve included; a
    // gap or a surplus byte would show here.
    EXPECT_EQ(static_cast<unsigned int>(rec - slab),
              dns_rdataslab_size(const_cast<unsigned char *>(slab), reserve));
    for (unsigned int k = 0; k < n; k++) {
        const unsigned char *r = countp + get32(countp + 2 + 4 * k);
        // The data begins after 2 bytes of length and 2 of position, plus the flag byte for a
        // signature. The end is the same for both kinds, 4 plus the stored length, since that
        // length counts the flag byte.
        unsigned int skip = rrsig ? 5 : 4;
        v.loadorder.emplace_back(r + skip, r + 4 + get16(r));
    }
    return v;
}

// The records the slab-backed rdataset hands out.
std::vector<bytes> iterate(unsigned char *slab, unsigned int reserve, dns_rdatatype_t type,
                           std::vector<unsigned int> *flags = nullptr) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // Class 1, the given type, no covered type and a TTL of 60. The rdataset reads the slab in
    // place, so the slab has to outlive it.
    dns_rdataslab_tordataset(slab, reserve, 1, type, 0, 60, &rds);
    std::vector<bytes> out;
    for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rd);
        EXPECT_EQ(rd.type, type);
        EXPECT_EQ(rd.rdclass, 1);
        out.emplace_back(rd.data, rd.data + rd.length);
        if (flags != nullptr) {
            flags->push_back(rd.flags);
        }
    }
    // The count comes from the slab's count field, the vector from the iteration; the two must
    // agree.
    EXPECT_EQ(out.size(), dns_rdataset_count(&rds));
    dns_rdataset_disassociate(&rds);
    return out;
}

bytes a(unsigned char last) {
    return {10, 0, 0, last};
}

// Well-formed RRSIG data over A, signed by the root, ending in `sig`.
bytes rrsig(const bytes &sig) {
    static const unsigned char head[] = {0, 1,    8, 1, 0, 0, 0x0e, 0x10, 0x60, 0,
                                         0, 0, 0x5f, 0, 0, 0, 0x12, 0x34, 0};
    // Sized up front: g++ 12 at -O2 misreads an insert after a short
    // initialiser list as a copy out of bounds.
    bytes out(sizeof(head) + sig.size());
    std::copy(head, head + sizeof(head), out.begin());
    std::copy(sig.begin(), sig.end(), out.begin() + sizeof(head));
    return out;
}

// Turns a dotted name into wire form: "one.example." becomes 3, "one", 7, "example", 0. The text
// must end in a dot, because each label is taken up to the next dot found; empty text gives the
// root, a single 0.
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

// ---------------------------------------------------------------------------

TEST(Rdataslab, LayoutDuplicatesAndLoadOrder) {
    Mem m;
    Slab s(m.mctx);
    List l(dns_rdatatype_a, {a(2), a(1), a(2)});  // B, A, B
    ASSERT_EQ(build(l, s, 3), OMU_R_SUCCESS);
    // The first stored record is at 2 + 4 * 2 = 10 and takes 8 bytes, so the second is at 18. The
    // table is indexed by load position: entry 0 leads to B although B is stored last. The second
    // B is dropped and leaves no hole in the positions.
    bytes want = {0, 2,                       // two records
                  0, 0, 0, 18, 0,  0, 0, 10,  // load order: B first, then A
                  0, 4, 0, 1,  10, 0, 0, 1,   // A, position 1
                  0, 4, 0, 0,  10, 0, 0, 2};  // B, position 0
    EXPECT_EQ(s.length, 3 + want.size());
    EXPECT_EQ(bytes(s.base + 3, s.base + s.length), want);
    // Iteration follows the stored order, so A comes first although B was loaded first.
    EXPECT_EQ(iterate(s.base, 3, dns_rdatatype_a), (std::vector<bytes>{a(1), a(2)}));
}

TEST(Rdataslab, Singletons) {
    Mem m;
    Slab s(m.mctx);
    bytes t1 = wirename("one.example."), t2 = wirename("two.example.");
    // Two different CNAME records are refused, while the same one given twice is accepted: repeats
    // are merged before the limit of one applies.
    List two(dns_rdatatype_cname, {t1, t2});
    EXPECT_EQ(build(two, s, 0), DNS_R_SINGLETON);
    EXPECT_EQ(s.base, nullptr);
    List same(dns_rdatatype_cname, {t1, t1});
    ASSERT_EQ(build(same, s, 0), OMU_R_SUCCESS);
    EXPECT_EQ(iterate(s.base, 0, dns_rdatatype_cname), std::vector<bytes>{t1});

    // Merging a second CNAME in is refused the same way.
    Slab other(m.mctx);
    List l2(dns_rdatatype_cname, {t2});
    ASSERT_EQ(build(l2, other, 0), OMU_R_SUCCESS);
    // `t` starts null and must still be null after the refusal, so there is nothing to free.
    unsigned char *t = nullptr;
    EXPECT_EQ(dns_rdataslab_merge(s.base, other.base, 0, m.mctx, 1, dns_rdatatype_cname, 0, &t),
              DNS_R_SINGLETON);
    EXPECT_EQ(t, nullptr);
}

TEST(Rdataslab, RrsigFlagBytes) {
    Mem m;
    Slab s(m.mctx);
    // Only the record ending in 1 is offline. It is loaded second but sorts first, so the flag has
    // to travel with its record and not stay at the load position.
    List l(dns_rdatatype_rrsig, {rrsig({3}), rrsig({1}), rrsig({2})}, {false, true, false});
    ASSERT_EQ(build(l, s, 0), OMU_R_SUCCESS);
    View v = view(s.base, 0, true);
    EXPECT_EQ(v.canonical, (std::vector<bytes>{rrsig({1}), rrsig({2}), rrsig({3})}));
    EXPECT_EQ(v.flags, (std::vector<int>{DNS_RDATASLAB_OFFLINE, 0, 0}));
    // Each stored length counts the flag byte.
    EXPECT_EQ(get16(s.base + 2 + 12), rrsig({1}).size() + 1);
    // The flag byte in the slab and the flag on an rdata are separate constants; reading a record
    // back through the rdataset has to turn the one into the other.
    std::vector<unsigned int> flags;
    EXPECT_EQ(iterate(s.base, 0, dns_rdatatype_rrsig, &flags), v.canonical);
    EXPECT_EQ(flags, (std::vector<unsigned int>{DNS_RDATAFLAG_OFFLINE, 0, 0}));
}

// The 16-bit length of a stored RRSIG is its data length plus one: data of
// 65535 bytes cannot be stored and is refused instead of wrapping to 0.
TEST(Rdataslab, RecordsThatCannotBeStored) {
    Mem m;
    Slab s(m.mctx);
    // The fixed part takes 19 bytes, so 65516 bytes of signature bring the data to exactly 65535.
    bytes sig(65535 - rrsig({}).size(), 0x5a);
    List toolong(dns_rdatatype_rrsig, {rrsig(sig)});
    ASSERT_EQ(toolong.data[0].size(), 65535u);
    EXPECT_EQ(build(toolong, s, 0), OMU_R_NOSPACE);
    EXPECT_EQ(s.base, nullptr);

    // One byte less makes the data 65534 and the stored length 65535, the most the field can hold.
    // The short second record sorts first, so the iteration has to step from it to the long one.
    sig.pop_back();
    List fits(dns_rdatatype_rrsig, {rrsig(sig), rrsig({1})});
    ASSERT_EQ(build(fits, s, 0), OMU_R_SUCCESS);
    EXPECT_EQ(iterate(s.base, 0, dns_rdatatype_rrsig),
              (std::vector<bytes>{rrsig({1}), rrsig(sig)}));

    // Without the flag byte the full 16 bits are there to use.
    List full(PRIVATE, {bytes(65535, 7)});
    ASSERT_EQ(build(full, s, 0), OMU_R_SUCCESS);
    // The count takes 2 bytes, and the 8 are one 4-byte offset plus the record's length and
    // position. The total is 65545.
    EXPECT_EQ(s.length, 2u + 65535 + 8);
}

// An rdataset whose count disagrees with its iteration.
struct Liar {
    // Has to stay the first member: the methods below are handed a pointer to it and cast that to
    // the whole Liar.
    dns_rdataset_t rds;
    // `claimed` is what the count method answers, `actual` is how many records the iteration
    // yields, and `pos` is the iteration's cursor.
    unsigned int claimed, actual, pos = 0;
    std::vector<unsigned char> data;  // two bytes per record, its position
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
    // Each record is written to its own two bytes, so an rdata fetched earlier keeps its value
    // while the iteration goes on. Position 258 gives 1, 2: the records are all different and
    // already in order, so none is dropped as a repeat.
    unsigned char *p = l->data.data() + 2 * l->pos;
    p[0] = static_cast<unsigned char>(l->pos >> 8);
    p[1] = static_cast<unsigned char>(l->pos);
    omu_region_t r{p, 2};
    dns_rdata_fromregion(rdata, 1, PRIVATE, &r);
}
unsigned int liar_count(dns_rdataset_t *rds) {
    return reinterpret_cast<Liar *>(rds)->claimed;
}
void liar_disassociate(dns_rdataset_t *) {}
// The initialisers are positional and must follow the order of the members of
// dns_rdatasetmethods_t. An operation whose entry is null must not be called on a Liar.
dns_rdatasetmethods_t liar_methods = {
    liar_disassociate, liar_first, liar_next, liar_current, nullptr, liar_count, nullptr, nullptr,
    nullptr,           nullptr,    nullptr,   nullptr,      nullptr, nullptr,    nullptr};

// The builder must not trust the count to match the iteration: it fails cleanly in both
// directions. 65535 records is the most the 16-bit count field can express; 65536 would wrap to 0.
TEST(Rdataslab, CountsThatCannotBeBuilt) {
    Mem m;
    struct Case {
        unsigned int claimed, actual;
        omu_result_t want;
    } cases[] = {
        {0, 0, OMU_R_FAILURE},    // empty
        {5, 3, OMU_R_FAILURE},    // fewer records than counted
        {3, 100, OMU_R_FAILURE},  // more: never written past the count
        {100, 3, OMU_R_FAILURE},  // fewer, beyond the stack arrays
        {65536, 65536, OMU_R_NOSPACE}, {65535, 65535, OMU_R_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.claimed);
        Liar l;
        dns_rdataset_init(&l.rds);
        l.rds.methods = &liar_methods;
        l.rds.rdclass = 1;
        l.rds.type = PRIVATE;
        l.claimed = c.claimed;
        l.actual = c.actual;
        // Sized by what the iteration will yield, not by the claimed count, since liar_current
        // writes into it.
        l.data.resize(2 * size_t{c.actual});
        omu_region_t r{nullptr, 0};
        // Taken anew for each case. The comparison at the end shows that a failed build released
        // its working memory as well, not just that it returned no slab.
        size_t before = omu_mem_inuse(m.mctx);
        EXPECT_EQ(dns_rdataslab_fromrdataset(&l.rds, m.mctx, &r, 0), c.want);
        // The region is not held by a Slab here, so it is freed by hand before the memory in use
        // is compared.
        if (c.want == OMU_R_SUCCESS) {
            EXPECT_EQ(get16(r.base), c.claimed);
            omu_mem_put(m.mctx, r.base, r.length);
        }
        EXPECT_EQ(omu_mem_inuse(m.mctx), before);
    }
}

TEST(Rdataslab, OutOfMemoryLeavesNothingAllocated) {
    Mem m;
    List l(PRIVATE, {{1}, {2}, {3}});
    size_t before = omu_mem_inuse(m.mctx);
    // Leaves room for 8 more bytes, while the slab alone needs 29: 2 for the count, 12 for three
    // offsets and 5 for each one-byte record.
    omu_mem_setquota(m.mctx, before + 8);
    omu_region_t r{nullptr, 0};
    EXPECT_EQ(dns_rdataslab_fromrdataset(&l.rdataset, m.mctx, &r, 0), OMU_R_NOMEMORY);
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(Rdataslab, SlabRdataset) {
    Mem m;
    Slab s(m.mctx);
    List l(PRIVATE, {{3}, {1}, {2}});
    ASSERT_EQ(build(l, s, 5), OMU_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // The slab was built for another type, and its records have no flag bytes. That does no harm
    // because only the fields of the rdataset are looked at; it must not be iterated as a
    // signature set.
    dns_rdataslab_tordataset(s.base, 5, 1, dns_rdatatype_rrsig, dns_rdatatype_a, 99, &rds);
    EXPECT_EQ(rds.type, dns_rdatatype_rrsig);
    EXPECT_EQ(rds.covers, dns_rdatatype_a);
    EXPECT_EQ(rds.ttl, 99u);
    EXPECT_EQ(rds.trust, 0);
    // Points past the 5 reserved bytes, at the count field.
    EXPECT_EQ(rds.private3, s.base + 5);
    dns_rdataset_disassociate(&rds);

    // The same rdataset can be bound again without a new init once it has been disassociated.
    dns_rdataslab_tordataset(s.base, 5, 1, PRIVATE, 0, 99, &rds);
    EXPECT_EQ(dns_rdataset_next(&rds), OMU_R_NOMORE);  // before first
    ASSERT_EQ(dns_rdataset_first(&rds), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdataset_next(&rds), OMU_R_SUCCESS);
    dns_rdataset_t clone;
    dns_rdataset_init(&clone);
    // Cloned while `rds` stands on its second record. Rewinding the clone must not move the
    // original: the clone then reads 1 while `rds` still reads 2. The records were loaded as 3, 1,
    // 2 but come out sorted.
    dns_rdataset_clone(&rds, &clone);
    EXPECT_EQ(dns_rdataset_count(&clone), 3u);
    ASSERT_EQ(dns_rdataset_first(&clone), OMU_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&clone, &rd);
    EXPECT_EQ(rd.data[0], 1);
    // `rd` still describes the clone's record and is cleared before it is filled again.
    dns_rdata_reset(&rd);
    dns_rdataset_current(&rds, &rd);
    EXPECT_EQ(rd.data[0], 2);
    EXPECT_EQ(dns_rdataset_next(&rds), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_next(&rds), OMU_R_NOMORE);
    dns_rdataset_disassociate(&clone);
    dns_rdataset_disassociate(&rds);
}

// Builds slabs for two record lists and merges or subtracts them.
struct Pair {
    // Must stay the first member: the slabs below are initialised from its context and have to be
    // destroyed before it.
    Mem m;
    Slab one{m.mctx}, two{m.mctx}, out{m.mctx};
    Pair(dns_rdatatype_t type, std::vector<bytes> r1, std::vector<bytes> r2,
         unsigned char reserve1 = 0x11, unsigned char reserve2 = 0x22) {
        // The lists end with the constructor; the slabs stay usable because the record bytes were
        // copied into them.
        List l1(type, std::move(r1)), l2(type, std::move(r2));
        EXPECT_EQ(build(l1, one, 4), OMU_R_SUCCESS);
        EXPECT_EQ(build(l2, two, 4), OMU_R_SUCCESS);
        // The reserves get different fill bytes after the build, so a test can tell from the
        // result's first byte which input its reserve was copied from.
        memset(one.base, reserve1, 4);
        memset(two.base, reserve2, 4);
    }
    // Merges `two` into `one`. A new slab goes to `out`, which frees any earlier result, so a test
    // may call this several times on one Pair. Any other outcome must leave the pointer null.
    omu_result_t merge(unsigned int flags, dns_rdatatype_t type = PRIVATE) {
        unsigned char *t = nullptr;
        omu_result_t r = dns_rdataslab_merge(one.base, two.base, 4, m.mctx, 1, type, flags, &t);
        if (r == OMU_R_SUCCESS) {
            out.adopt(t, 4);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        return r;
    }
    // Takes the records of `two` away from `one`, with the same handling of the result as in
    // merge.
    omu_result_t subtract(unsigned int flags) {
        unsigned char *t = nullptr;
        omu_result_t r =
            dns_rdataslab_subtract(one.base, two.base, 4, m.mctx, 1, PRIVATE, flags, &t);
        if (r == OMU_R_SUCCESS) {
            out.adopt(t, 4);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        return r;
    }
};

const bytes A = {'a'}, B = {'b'}, C = {'c'}, D = {'d'};

TEST(Rdataslab, MergeCases) {
    {
        // C is in both and is kept once, at its old position 1. Only B is new and gets the next
        // position, 2, though it is stored between A and C.
        Pair p(PRIVATE, {A, C}, {C, B});
        ASSERT_EQ(p.merge(0), OMU_R_SUCCESS);
        View v = view(p.out.base, 4, false);
        EXPECT_EQ(v.canonical, (std::vector<bytes>{A, B, C}));
        EXPECT_EQ(v.loadorder, (std::vector<bytes>{A, C, B}));
        EXPECT_EQ(p.out.base[0], 0x22);  // reserve from the new slab
    }
    {
        Pair p(PRIVATE, {B, A}, {A, B});
        // Both slabs hold the same set, only loaded in a different order, so there is nothing to
        // add, and the exact flag does not change that answer. With the force flag a slab is made
        // all the same: the records and load order of the old one behind the reserve of the new
        // one.
        EXPECT_EQ(p.merge(0), DNS_R_UNCHANGED);
        EXPECT_EQ(p.merge(DNS_RDATASLAB_EXACT), DNS_R_UNCHANGED);
        ASSERT_EQ(p.merge(DNS_RDATASLAB_FORCE), OMU_R_SUCCESS);
        EXPECT_EQ(p.out.length, p.one.length);
        EXPECT_EQ(bytes(p.out.base + 4, p.out.base + p.out.length),
                  bytes(p.one.base + 4, p.one.base + p.one.length));
        EXPECT_EQ(p.out.base[0], 0x22);
        EXPECT_TRUE(dns_rdataslab_equal(p.out.base, p.two.base, 4));
    }
}

TEST(Rdataslab, MergeBeyondTheCountField) {
    std::vector<bytes> even, odd;
    // The last byte keeps the two sets apart, so the union has 80000 records. Each set alone fits
    // the 16-bit count, which makes the merge the step that has to refuse.
    for (unsigned int i = 0; i < 40000; i++) {
        even.push_back({static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0});
        odd.push_back({static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 1});
    }
    Pair p(PRIVATE, even, odd);
    EXPECT_EQ(p.merge(0), OMU_R_NOSPACE);
}

TEST(Rdataslab, SubtractCases) {
    // `m` is the minuend, `s` the subtrahend and `left` the expected remainder in load order.
    // Without the exact flag, subtrahend records that are not found are ignored; with it, every
    // one must be found, so taking {A, D} from {A, B} is refused even though A is there. Removing
    // everything gives no slab but DNS_R_NXRRSET.
    struct Case {
        std::vector<bytes> m, s;
        unsigned int flags;
        omu_result_t want;
        std::vector<bytes> left;
    } cases[] = {
        {{A}, {A}, 0, DNS_R_NXRRSET, {}},
        {{A, B}, {D}, 0, DNS_R_UNCHANGED, {}},
        {{A, B}, {D}, DNS_RDATASLAB_EXACT, DNS_R_NOTEXACT, {}},
        {{A, B}, {A, D}, DNS_RDATASLAB_EXACT, DNS_R_NOTEXACT, {}},
        {{A, B}, {A, D}, 0, OMU_R_SUCCESS, {B}},
        {{C, A, B, D}, {D, B}, DNS_RDATASLAB_EXACT, OMU_R_SUCCESS, {C, A}},
    };
    for (const Case &c : cases) {
        Pair p(PRIVATE, c.m, c.s);
        ASSERT_EQ(p.subtract(c.flags), c.want);
        if (c.want == OMU_R_SUCCESS) {
            View v = view(p.out.base, 4, false);
            // The survivors keep their relative load order but are renumbered: when A goes from
            // {A, B}, B moves from position 1 to 0. view() checks that no hole is left.
            EXPECT_EQ(v.loadorder, c.left);
            EXPECT_EQ(p.out.base[0], 0x11);  // reserve from the minuend
        }
    }
}

TEST(Rdataslab, Equality) {
    {
        // The same records in another load order. Their position fields differ, so equality cannot
        // be a plain comparison of the two slabs' bytes.
        Pair p(PRIVATE, {A, B, C}, {C, A, B});
        EXPECT_TRUE(dns_rdataslab_equal(p.one.base, p.two.base, 4));
        EXPECT_TRUE(dns_rdataslab_equalx(p.one.base, p.two.base, 4, 1, PRIVATE));
    }
    {
        Pair p(PRIVATE, {A, B}, {A, C});
        EXPECT_FALSE(dns_rdataslab_equal(p.one.base, p.two.base, 4));
        EXPECT_FALSE(dns_rdataslab_equalx(p.one.base, p.two.base, 4, 1, PRIVATE));
    }
    {
        // One set is a prefix of the other, so only the count tells them apart.
        Pair p(PRIVATE, {A, B}, {A});
        EXPECT_FALSE(dns_rdataslab_equal(p.one.base, p.two.base, 4));
        EXPECT_FALSE(dns_rdataslab_equalx(p.one.base, p.two.base, 4, 1, PRIVATE));
    }
    {
        // Names inside NS data compare without regard to case; their bytes
        // differ.
        Pair p(dns_rdatatype_ns, {wirename("ns.example.")}, {wirename("NS.Example.")});
        EXPECT_FALSE(dns_rdataslab_equal(p.one.base, p.two.base, 4));
        dns_rdata_t r1 = DNS_RDATA_INIT, r2 = DNS_RDATA_INIT;
        bytes b1 = wirename("ns.example."), b2 = wirename("NS.Example.");
        omu_region_t g1{b1.data(), static_cast<unsigned int>(b1.size())};
        omu_region_t g2{b2.data(), static_cast<unsigned int>(b2.size())};
        dns_rdata_fromregion(&r1, 1, dns_rdatatype_ns, &g1);
        dns_rdata_fromregion(&r2, 1, dns_rdatatype_ns, &g2);
        // The expected value is taken from dns_rdata_compare on the same two names, which ties
        // equalx to the library's own comparison of rdata.
        EXPECT_EQ(dns_rdataslab_equalx(p.one.base, p.two.base, 4, 1, dns_rdatatype_ns),
                  dns_rdata_compare(&r1, &r2) == 0);
    }
}

// ---------------------------------------------------------------------------
// Against a model: a slab is the sorted set of its byte strings, with a
// load order of first appearance.

struct Model {
    std::vector<bytes> loadorder;  // distinct, in order of first appearance
    std::set<bytes> set() const { return {loadorder.begin(), loadorder.end()}; }
    // std::set orders the vectors byte by byte as unsigned values, with a prefix before the longer
    // string. That is the stored order expected of a slab for both types tested.
    std::vector<bytes> canonical() const {
        auto s = set();
        return {s.begin(), s.end()};
    }
    bool has(const bytes &b) const {
        return std::find(loadorder.begin(), loadorder.end(), b) != loadorder.end();
    }
    // Keeps the first of equal records and drops the later ones, as the builder does: B, A, B
    // becomes B, A.
    static Model of(const std::vector<bytes> &input) {
        Model m;
        for (auto &b : input) {
            if (!m.has(b)) {
                m.loadorder.push_back(b);
            }
        }
        return m;
    }
};

struct Random {
    std::mt19937 gen;
    explicit Random(uint32_t seed) : gen(seed) {}
    // Returns 0 to n - 1. `n` must be at least 1, because n - 1 would wrap around for 0.
    unsigned int below(unsigned int n) {
        return std::uniform_int_distribution<unsigned int>(0, n - 1)(gen);
    }
    // Short strings over a small alphabet: many duplicates and prefixes.
    bytes record(bool sig) {
        static const unsigned char alphabet[] = {0x00, 0x01, 0x41, 0x61, 0xff};
        // 0 to 4 bytes, so empty data comes up as well.
        bytes b(below(5));
        for (auto &c : b) {
            c = alphabet[below(sizeof(alphabet))];
        }
        return sig ? rrsig(b) : b;
    }
    std::vector<bytes> records(bool sig, unsigned int min = 1) {
        // With the default minimum this gives 1 to 12 records. A minimum of 0 could give an empty
        // set, which the builder refuses.
        std::vector<bytes> v(min + below(12));
        for (auto &b : v) {
            b = record(sig);
        }
        return v;
    }
};

// The offline flag of a stored signature follows from its bytes, so that
// equal records never disagree about it.
bool offline_of(const bytes &b) {
    // An odd last byte means offline. Without this rule two equal signatures could carry different
    // flags, and the expected flag after dropping repeats or merging would depend on which copy
    // was kept.
    return !b.empty() && (b.back() & 1) != 0;
}

// Compares a slab with the model in every way it can be read: stored order and load order from the
// raw bytes, the flag bytes of signatures, and the records handed out by the rdataset.
void check(const unsigned char *slab, unsigned int reserve, dns_rdatatype_t type,
           const Model &model) {
    bool sig = type == dns_rdatatype_rrsig;
    View v = view(slab, reserve, sig);
    EXPECT_EQ(v.canonical, model.canonical());
    EXPECT_EQ(v.loadorder, model.loadorder);
    if (sig) {
        for (size_t i = 0; i < v.canonical.size(); i++) {
            EXPECT_EQ(v.flags[i], offline_of(v.canonical[i]) ? DNS_RDATASLAB_OFFLINE : 0);
        }
    }
    EXPECT_EQ(iterate(const_cast<unsigned char *>(slab), reserve, type), model.canonical());
}

TEST(RdataslabModel, BuildMergeSubtract) {
    Mem m;
    // Both elements are spelled with the same type, which the braced list needs for its element
    // type to be deduced.
    for (dns_rdatatype_t type : {PRIVATE, dns_rdatatype_t{dns_rdatatype_rrsig}}) {
        bool sig = type == dns_rdatatype_rrsig;
        // Seeded from the type, so each run repeats the same sequence and a failing round can be
        // found again by its number.
        Random rnd(type);
        for (int round = 0; round < 400; round++) {
            SCOPED_TRACE(round);
            auto in1 = rnd.records(sig), in2 = rnd.records(sig);
            std::vector<bool> off1, off2;
            // The flags are computed for the private type too, although its slabs have no flag
            // byte; the layout must then come out unaffected by them.
            for (auto &b : in1) off1.push_back(offline_of(b));
            for (auto &b : in2) off2.push_back(offline_of(b));
            List l1(type, in1, off1), l2(type, in2, off2);
            Slab s1(m.mctx), s2(m.mctx), out(m.mctx);
            ASSERT_EQ(build(l1, s1, 2), OMU_R_SUCCESS);
            ASSERT_EQ(build(l2, s2, 2), OMU_R_SUCCESS);
            Model m1 = Model::of(in1), m2 = Model::of(in2);
            check(s1.base, 2, type, m1);
            check(s2.base, 2, type, m2);
            EXPECT_EQ(dns_rdataslab_equal(s1.base, s2.base, 2), m1.set() == m2.set());
            EXPECT_EQ(dns_rdataslab_equalx(s1.base, s2.base, 2, 1, type), m1.set() == m2.set());

            // Merge: the old records in their load order, then the new.
            Model mu = m1;
            for (auto &b : m2.loadorder) {
                if (!mu.has(b)) {
                    mu.loadorder.push_back(b);
                }
            }
            // A value from 0 to 3. The same flags go to merge and subtract, and the branches below
            // test the bits that matter to each.
            unsigned int flags = rnd.below(4);
            unsigned char *t = nullptr;
            omu_result_t r = dns_rdataslab_merge(s1.base, s2.base, 2, m.mctx, 1, type, flags, &t);
            if (mu.loadorder.size() == m1.loadorder.size() && (flags & DNS_RDATASLAB_FORCE) == 0) {
                EXPECT_EQ(r, DNS_R_UNCHANGED);
            } else {
                // Stops the test on failure, as `t` would otherwise be handed on to `out` without
                // holding a slab.
                ASSERT_EQ(r, OMU_R_SUCCESS);
                out.adopt(t, 2);
                check(out.base, 2, type, mu);
            }

            // Subtract: the minuend's records not in the subtrahend.
            Model md;
            unsigned int removed = 0;
            for (auto &b : m1.loadorder) {
                if (m2.has(b)) {
                    removed++;
                } else {
                    md.loadorder.push_back(b);
                }
            }
            // After a successful merge `t` still points at the slab that `out` now owns, so it is
            // cleared before being used for the next result.
            t = nullptr;
            r = dns_rdataslab_subtract(s1.base, s2.base, 2, m.mctx, 1, type, flags, &t);
            // The order of these tests matters. Taking {A, D} from {A} leaves nothing, but with
            // the exact flag the missing D decides and the answer is not exact; without it the
            // answer is that no set remains. The force flag plays no part in subtraction.
            if ((flags & DNS_RDATASLAB_EXACT) != 0 && removed != m2.loadorder.size()) {
                EXPECT_EQ(r, DNS_R_NOTEXACT);
            } else if (md.loadorder.empty()) {
                EXPECT_EQ(r, DNS_R_NXRRSET);
            } else if (removed == 0) {
                EXPECT_EQ(r, DNS_R_UNCHANGED);
            } else {
                ASSERT_EQ(r, OMU_R_SUCCESS);
                // Frees the merged slab, if there was one, before taking the remainder.
                out.adopt(t, 2);
                check(out.base, 2, type, md);
            }
        }
    }
}

}  // namespace
