// Rdata slabs: building one from an rdataset, the rdataset implementation
// that reads one in canonical order, and the size, merge, subtract and
// equality operations the databases use to replace stored sets.
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/region.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The largest value of a record's 16-bit length field, and the largest
// slab whose offsets and length the 32-bit fields can describe.
constexpr size_t MAX_FIELD = 0xffff;
constexpr size_t MAX_SLAB = UINT32_MAX;

// Small sets are built with their working arrays on the stack.
constexpr unsigned int LOCAL_ENTRIES = 64;

inline unsigned int get16(const unsigned char *p) {
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

inline void put16(unsigned char *p, unsigned int v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Bytes of one record in the record area: length, position, (flag,) data.
inline size_t recordsize(const unsigned char *rec) {
    return get16(rec) + 4;
}

// The first record of a slab, given its count field.
inline unsigned char *firstrecord(unsigned char *countp) {
    return countp + 2 + 4 * get16(countp);
}

// Makes the initialised rdata describe the record at `rec`.
void recordtordata(const unsigned char *rec, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                   dns_rdata_t *rdata) {
    unsigned int length = get16(rec);
    const unsigned char *data = rec + 4;
    unsigned int flags = 0;
    if (type == dns_rdatatype_rrsig) {
        INSIST(length >= 1);
        if ((data[0] & DNS_RDATASLAB_OFFLINE) != 0) {
            flags = DNS_RDATAFLAG_OFFLINE;
        }
        data++;
        length--;
    }
    omu_region_t r;
    r.base = const_cast<unsigned char *>(data);
    r.length = length;
    dns_rdata_fromregion(rdata, rdclass, type, &r);
    rdata->flags = flags;
}

// A working table of provisional positions, on the stack when small.
struct worktable {
    uint32_t local[LOCAL_ENTRIES * 4];
    uint32_t *table = nullptr;
    size_t n = 0;
    omu_mem_t *mctx = nullptr;

    bool get(omu_mem_t *m, size_t entries) {
        n = entries;
        if (entries <= sizeof(local) / sizeof(local[0])) {
            table = local;
        } else {
            table = static_cast<uint32_t *>(omu_mem_get(m, entries * sizeof(uint32_t)));
            if (table == nullptr) {
                return false;
            }
            mctx = m;
        }
        memset(table, 0, entries * sizeof(uint32_t));
        return true;
    }
    ~worktable() {
        if (mctx != nullptr) {
            omu_mem_put(mctx, table, n * sizeof(uint32_t));
        }
    }
};

// Turns the sparse provisional positions of `work` (offsets from the count
// field, 0 for none) into the dense offset table and position fields,
// keeping their relative order.
void fillin_offsets(unsigned char *countp, const worktable &work) {
    unsigned char *table = countp + 2;
    uint32_t k = 0;
    for (size_t i = 0; i < work.n; i++) {
        uint32_t offset = work.table[i];
        if (offset == 0) {
            continue;
        }
        put32(table + 4 * k, offset);
        put16(countp + offset + 2, k);
        k++;
    }
    INSIST(k == get16(countp));
}

// ---- The slab-backed rdataset: records in canonical order ----

void rdataset_disassociate(dns_rdataset_t *rdataset) {
    OMU_UNUSED(rdataset);
}

omu_result_t rdataset_first(dns_rdataset_t *rdataset) {
    unsigned char *countp = static_cast<unsigned char *>(rdataset->private3);
    unsigned int count = get16(countp);
    if (count == 0) {
        rdataset->private5 = nullptr;
        return OMU_R_NOMORE;
    }
    rdataset->privateuint4 = count - 1;
    rdataset->private5 = firstrecord(countp);
    return OMU_R_SUCCESS;
}

omu_result_t rdataset_next(dns_rdataset_t *rdataset) {
    if (rdataset->privateuint4 == 0) {
        return OMU_R_NOMORE;
    }
    rdataset->privateuint4--;
    unsigned char *rec = static_cast<unsigned char *>(rdataset->private5);
    rdataset->private5 = rec + recordsize(rec);
    return OMU_R_SUCCESS;
}

void rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    const unsigned char *rec = static_cast<const unsigned char *>(rdataset->private5);
    REQUIRE(rec != nullptr);
    recordtordata(rec, rdataset->rdclass, rdataset->type, rdata);
}

void rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    // The target keeps its own list membership and gets its own cursor.
    auto link = target->link;
    *target = *source;
    target->link = link;
    target->privateuint4 = 0;
    target->private5 = nullptr;
}

unsigned int rdataset_count(dns_rdataset_t *rdataset) {
    return get16(static_cast<unsigned char *>(rdataset->private3));
}

dns_rdatasetmethods_t rdataset_methods = {
    rdataset_disassociate,
    rdataset_first,
    rdataset_next,
    rdataset_current,
    rdataset_clone,
    rdataset_count,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Working storage of the builder: one descriptor and its input position.
struct xrdata {
    dns_rdata_t rdata;
    unsigned int order;
    bool dropped;  // a duplicate of the entry after it
};

// A walk over the records of one slab in canonical order.
struct slabwalk {
    unsigned char *rec;
    unsigned int left;
    dns_rdataclass_t rdclass;
    dns_rdatatype_t type;
    dns_rdata_t rdata = DNS_RDATA_INIT;

    slabwalk(unsigned char *countp, dns_rdataclass_t c, dns_rdatatype_t t)
        : rec(firstrecord(countp)), left(get16(countp)), rdclass(c), type(t) {
        load();
    }
    bool done() const { return left == 0; }
    void load() {
        dns_rdata_reset(&rdata);
        if (left != 0) {
            recordtordata(rec, rdclass, type, &rdata);
        }
    }
    void advance() {
        INSIST(left != 0);
        rec += recordsize(rec);
        left--;
        load();
    }
    unsigned int position() const { return get16(rec + 2); }
};

}  // namespace

// ---------------------------------------------------------------------------

omu_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, omu_mem_t *mctx,
                                        omu_region_t *region, unsigned int reservelen) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(region != nullptr);

    const bool rrsig = rdataset->type == dns_rdatatype_rrsig;
    const unsigned int nalloc = dns_rdataset_count(rdataset);
    if (nalloc == 0) {
        return OMU_R_FAILURE;
    }
    if (nalloc > MAX_FIELD) {
        return OMU_R_NOSPACE;
    }

    xrdata local[LOCAL_ENTRIES];
    xrdata *x = local;
    if (nalloc > LOCAL_ENTRIES) {
        x = static_cast<xrdata *>(omu_mem_get(mctx, nalloc * sizeof(xrdata)));
        if (x == nullptr) {
            return OMU_R_NOMEMORY;
        }
    }
    struct xguard {
        omu_mem_t *mctx;
        xrdata *x, *local;
        size_t n;
        ~xguard() {
            if (x != local) {
                omu_mem_put(mctx, x, n * sizeof(xrdata));
            }
        }
    } guard{mctx, x, local, nalloc};

    // Gather the descriptors. The loop never runs past the count the array
    // was sized for; an iteration that ends early or goes on past the count
    // disagrees with the rdataset's own count and is refused.
    omu_result_t result = dns_rdataset_first(rdataset);
    for (unsigned int i = 0; i < nalloc; i++) {
        if (result == OMU_R_NOMORE) {
            return OMU_R_FAILURE;
        }
        if (result != OMU_R_SUCCESS) {
            return result;
        }
        dns_rdata_init(&x[i].rdata);
        dns_rdataset_current(rdataset, &x[i].rdata);
        x[i].order = i;
        x[i].dropped = false;
        // An RRSIG's stored length is one more than its data: a record of
        // 65535 bytes would wrap the 16-bit field and corrupt the slab.
        if (x[i].rdata.length + (rrsig ? 1 : 0) > MAX_FIELD) {
            return OMU_R_NOSPACE;
        }
        result = dns_rdataset_next(rdataset);
    }
    if (result == OMU_R_SUCCESS) {
        return OMU_R_FAILURE;
    }
    if (result != OMU_R_NOMORE) {
        return result;
    }

    std::sort(x, x + nalloc, [](const xrdata &a, const xrdata &b) {
        return dns_rdata_compare(&a.rdata, &b.rdata) < 0;
    });

    // Drop duplicates; a survivor takes the smallest position among its
    // equals. Sizes are summed in size_t so that no total can wrap.
    unsigned int nitems = nalloc;
    size_t length = size_t{reservelen} + 2;
    for (unsigned int i = 1; i < nalloc; i++) {
        if (dns_rdata_compare(&x[i - 1].rdata, &x[i].rdata) == 0) {
            x[i - 1].dropped = true;
            if (x[i - 1].order < x[i].order) {
                x[i].order = x[i - 1].order;
            }
            nitems--;
        } else {
            length += x[i - 1].rdata.length + 8 + (rrsig ? 1 : 0);
        }
    }
    length += x[nalloc - 1].rdata.length + 8 + (rrsig ? 1 : 0);

    if (nitems > 1 && dns_rdatatype_issingleton(rdataset->type)) {
        return DNS_R_SINGLETON;
    }
    if (length > MAX_SLAB) {
        return OMU_R_NOSPACE;
    }

    unsigned char *slab = static_cast<unsigned char *>(omu_mem_get(mctx, length));
    if (slab == nullptr) {
        return OMU_R_NOMEMORY;
    }
    worktable work;
    if (!work.get(mctx, nalloc)) {
        omu_mem_put(mctx, slab, length);
        return OMU_R_NOMEMORY;
    }

    unsigned char *countp = slab + reservelen;
    put16(countp, nitems);
    unsigned char *p = countp + 2 + 4 * size_t{nitems};
    for (unsigned int i = 0; i < nalloc; i++) {
        if (x[i].dropped) {
            continue;
        }
        work.table[x[i].order] = static_cast<uint32_t>(p - countp);
        unsigned int rdlen = x[i].rdata.length;
        put16(p, rdlen + (rrsig ? 1 : 0));
        p += 4;  // length and the position, filled in below
        if (rrsig) {
            *p++ = (x[i].rdata.flags & DNS_RDATAFLAG_OFFLINE) != 0 ? DNS_RDATASLAB_OFFLINE : 0;
        }
        if (rdlen != 0) {
            memcpy(p, x[i].rdata.data, rdlen);
        }
        p += rdlen;
    }
    INSIST(static_cast<size_t>(p - slab) == length);
    fillin_offsets(countp, work);

    region->base = slab;
    region->length = static_cast<unsigned int>(length);
    return OMU_R_SUCCESS;
}

omu_result_t dns__rdataslab_fromrdata(const dns_rdata_t *rdata, omu_mem_t *mctx,
                                      omu_region_t *region, unsigned int reservelen) {
    REQUIRE(rdata != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(region != nullptr);

    // The layout dns_rdataslab_fromrdataset() gives a set of one: the
    // count, one offset (the record right after the table), the record's
    // length and position 0, the flag byte of an RRSIG, the data.
    const bool rrsig = rdata->type == dns_rdatatype_rrsig;
    const size_t stored = size_t{rdata->length} + (rrsig ? 1 : 0);
    if (stored > MAX_FIELD) {
        return OMU_R_NOSPACE;
    }
    const size_t length = size_t{reservelen} + 2 + 4 + 4 + stored;
    unsigned char *slab = static_cast<unsigned char *>(omu_mem_get(mctx, length));
    if (slab == nullptr) {
        return OMU_R_NOMEMORY;
    }
    unsigned char *countp = slab + reservelen;
    put16(countp, 1);
    put32(countp + 2, 6);
    unsigned char *p = countp + 6;
    put16(p, static_cast<unsigned int>(stored));
    put16(p + 2, 0);
    p += 4;
    if (rrsig) {
        *p++ = (rdata->flags & DNS_RDATAFLAG_OFFLINE) != 0 ? DNS_RDATASLAB_OFFLINE : 0;
    }
    if (rdata->length != 0) {
        memcpy(p, rdata->data, rdata->length);
    }
    region->base = slab;
    region->length = static_cast<unsigned int>(length);
    return OMU_R_SUCCESS;
}

omu_result_t dns__rdataslab_wiresize(const unsigned char *records, size_t length,
                                      unsigned int count, dns_rdataclass_t rdclass,
                                      dns_rdatatype_t type, unsigned int reservelen,
                                      size_t *sizep) {
    REQUIRE(records != nullptr || length == 0);
    REQUIRE(sizep != nullptr);

    const bool rrsig = type == dns_rdatatype_rrsig;
    if (count == 1) {
        // Most sets of a zone: the checks below for one record.
        if (length < 2 || length - 2 < get16(records)) {
            return OMU_R_RANGE;
        }
        const size_t rdlen = get16(records);
        if (rdlen + (rrsig ? 1 : 0) > MAX_FIELD) {
            return OMU_R_NOSPACE;
        }
        if (rdlen + 2 != length) {
            return OMU_R_RANGE;
        }
        *sizep = size_t{reservelen} + 2 + length + 6 + (rrsig ? 1 : 0);
        return OMU_R_SUCCESS;
    }
    if (count == 0) {
        return OMU_R_FAILURE;
    }
    if (count > MAX_FIELD) {
        return OMU_R_NOSPACE;
    }
    // The lengths must use up the bytes exactly, and a set of more than one
    // must already be in canonical order without repeats, which is all the
    // general builder would otherwise establish.
    if (count > 1 && dns_rdatatype_issingleton(type)) {
        return OMU_R_NOTIMPLEMENTED;
    }
    size_t at = 0;
    for (unsigned int i = 0; i < count; i++) {
        if (length - at < 2) {
            return OMU_R_RANGE;
        }
        const size_t rdlen = get16(records + at);
        if (length - at - 2 < rdlen) {
            return OMU_R_RANGE;
        }
        if (rdlen + (rrsig ? 1 : 0) > MAX_FIELD) {
            return OMU_R_NOSPACE;
        }
        at += 2 + rdlen;
    }
    if (at != length) {
        return OMU_R_RANGE;
    }
    if (count > 1) {
        dns_rdata_t prev = DNS_RDATA_INIT;
        at = 0;
        for (unsigned int i = 0; i < count; i++) {
            dns_rdata_t cur = DNS_RDATA_INIT;
            omu_region_t r = {const_cast<unsigned char *>(records + at + 2),
                              get16(records + at)};
            dns_rdata_fromregion(&cur, rdclass, type, &r);
            if (i > 0 && dns_rdata_compare(&prev, &cur) >= 0) {
                return OMU_R_NOTIMPLEMENTED;
            }
            prev = cur;
            at += 2 + r.length;
        }
    }

    // Per record the slab holds an offset, the length, the position (and the
    // flag byte of an RRSIG) where the wire form holds the length alone.
    const size_t total =
        size_t{reservelen} + 2 + length + size_t{count} * (6 + (rrsig ? 1 : 0));
    if (total > MAX_SLAB) {
        return OMU_R_NOSPACE;
    }
    *sizep = total;
    return OMU_R_SUCCESS;
}

size_t dns__rdataslab_wirelayout(const unsigned char *records, unsigned int count,
                                 dns_rdatatype_t type, unsigned char *slab,
                                 unsigned int reservelen) {
    REQUIRE(slab != nullptr);
    const bool rrsig = type == dns_rdatatype_rrsig;
    unsigned char *countp = slab + reservelen;
    put16(countp, count);
    unsigned char *table = countp + 2;
    unsigned char *p = table + 4 * size_t{count};
    size_t at = 0;
    for (unsigned int i = 0; i < count; i++) {
        const unsigned int rdlen = get16(records + at);
        // In canonical order already, so the load order is the same.
        put32(table + 4 * size_t{i}, static_cast<uint32_t>(p - countp));
        put16(p, rdlen + (rrsig ? 1 : 0));
        put16(p + 2, i);
        p += 4;
        if (rrsig) {
            *p++ = 0;
        }
        if (rdlen != 0) {
            memcpy(p, records + at + 2, rdlen);
        }
        p += rdlen;
        at += 2 + rdlen;
    }
    return static_cast<size_t>(p - slab);
}

omu_result_t dns__rdataslab_fromwire(const unsigned char *records, size_t length,
                                      unsigned int count, dns_rdataclass_t rdclass,
                                      dns_rdatatype_t type, omu_mem_t *mctx,
                                      omu_region_t *region, unsigned int reservelen) {
    REQUIRE(mctx != nullptr);
    REQUIRE(region != nullptr);

    size_t total = 0;
    omu_result_t result =
        dns__rdataslab_wiresize(records, length, count, rdclass, type, reservelen, &total);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    unsigned char *slab = static_cast<unsigned char *>(omu_mem_get(mctx, total));
    if (slab == nullptr) {
        return OMU_R_NOMEMORY;
    }
    INSIST(dns__rdataslab_wirelayout(records, count, type, slab, reservelen) == total);
    region->base = slab;
    region->length = static_cast<unsigned int>(total);
    return OMU_R_SUCCESS;
}

void dns_rdataslab_tordataset(unsigned char *slab, unsigned int reservelen,
                              dns_rdataclass_t rdclass, dns_rdatatype_t rdtype,
                              dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t *rdataset) {
    REQUIRE(slab != nullptr);
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);

    rdataset->methods = &rdataset_methods;
    rdataset->rdclass = rdclass;
    rdataset->type = rdtype;
    rdataset->covers = covers;
    rdataset->ttl = ttl;
    rdataset->trust = 0;
    rdataset->private1 = nullptr;
    rdataset->private2 = nullptr;
    rdataset->private3 = slab + reservelen;
    rdataset->privateuint4 = 0;
    rdataset->private5 = nullptr;
    rdataset->private6 = nullptr;
    rdataset->private7 = nullptr;
}

unsigned int dns_rdataslab_size(unsigned char *slab, unsigned int reservelen) {
    REQUIRE(slab != nullptr);
    unsigned char *countp = slab + reservelen;
    unsigned int count = get16(countp);
    unsigned char *rec = firstrecord(countp);
    while (count-- > 0) {
        rec += recordsize(rec);
    }
    return static_cast<unsigned int>(rec - slab);
}

omu_result_t dns_rdataslab_merge(unsigned char *oslab, unsigned char *nslab,
                                 unsigned int reservelen, omu_mem_t *mctx, dns_rdataclass_t rdclass,
                                 dns_rdatatype_t type, unsigned int flags, unsigned char **tslabp) {
    REQUIRE(tslabp != nullptr && *tslabp == nullptr);
    REQUIRE(oslab != nullptr && nslab != nullptr);
    REQUIRE(mctx != nullptr);

    unsigned char *ocountp = oslab + reservelen;
    unsigned char *ncountp = nslab + reservelen;
    const unsigned int ocount = get16(ocountp);
    const unsigned int ncount = get16(ncountp);
    INSIST(ocount > 0 && ncount > 0);

    // First pass: both record areas are in canonical order, so one walk in
    // step finds the new records the old slab lacks (an equal pair means
    // the new record is already there).
    size_t length = size_t{reservelen} + 2;
    size_t tcount = ocount;
    {
        unsigned char *orec = firstrecord(ocountp);
        for (unsigned int i = 0; i < ocount; i++) {
            length += recordsize(orec) + 4;
            orec += recordsize(orec);
        }
        slabwalk o(ocountp, rdclass, type);
        slabwalk n(ncountp, rdclass, type);
        while (!n.done()) {
            int order = o.done() ? 1 : dns_rdata_compare(&o.rdata, &n.rdata);
            if (order < 0) {
                o.advance();
                continue;
            }
            if (order > 0) {
                length += recordsize(n.rec) + 4;
                tcount++;
            }
            n.advance();
        }
    }

    // The exact flag does not change a merge: new records the old slab
    // already holds are dropped whatever the flags.
    if (tcount == ocount && (flags & DNS_RDATASLAB_FORCE) == 0) {
        return DNS_R_UNCHANGED;
    }
    if (tcount > 1 && dns_rdatatype_issingleton(type)) {
        return DNS_R_SINGLETON;
    }
    if (tcount > MAX_FIELD || length > MAX_SLAB) {
        return OMU_R_NOSPACE;
    }

    unsigned char *tslab = static_cast<unsigned char *>(omu_mem_get(mctx, length));
    if (tslab == nullptr) {
        return OMU_R_NOMEMORY;
    }
    memcpy(tslab, nslab, reservelen);
    unsigned char *tcountp = tslab + reservelen;
    put16(tcountp, static_cast<unsigned int>(tcount));

    worktable work;
    if (!work.get(mctx, size_t{ocount} + ncount)) {
        omu_mem_put(mctx, tslab, length);
        return OMU_R_NOMEMORY;
    }

    // Second pass: write the union in canonical order. Old records keep
    // their load positions; added ones follow in their own load order.
    unsigned char *p = tcountp + 2 + 4 * tcount;
    slabwalk o(ocountp, rdclass, type);
    slabwalk n(ncountp, rdclass, type);
    auto emit = [&](const unsigned char *rec, size_t slot) {
        work.table[slot] = static_cast<uint32_t>(p - tcountp);
        size_t size = recordsize(rec);
        memcpy(p, rec, size);
        p += size;
    };
    while (!o.done() || !n.done()) {
        int order;
        if (n.done()) {
            order = -1;
        } else if (o.done()) {
            order = 1;
        } else {
            order = dns_rdata_compare(&o.rdata, &n.rdata);
        }
        if (order <= 0) {
            unsigned int pos = o.position();
            INSIST(pos < ocount);
            emit(o.rec, pos);
            if (order == 0) {
                n.advance();  // already held by the old slab
            }
            o.advance();
        } else {
            unsigned int pos = n.position();
            INSIST(pos < ncount);
            emit(n.rec, size_t{ocount} + pos);
            n.advance();
        }
    }
    INSIST(static_cast<size_t>(p - tslab) == length);
    fillin_offsets(tcountp, work);

    *tslabp = tslab;
    return OMU_R_SUCCESS;
}

omu_result_t dns_rdataslab_subtract(unsigned char *mslab, unsigned char *sslab,
                                    unsigned int reservelen, omu_mem_t *mctx,
                                    dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                    unsigned int flags, unsigned char **tslabp) {
    REQUIRE(tslabp != nullptr && *tslabp == nullptr);
    REQUIRE(mslab != nullptr && sslab != nullptr);
    REQUIRE(mctx != nullptr);

    unsigned char *mcountp = mslab + reservelen;
    unsigned char *scountp = sslab + reservelen;
    const unsigned int mcount = get16(mcountp);
    const unsigned int scount = get16(scountp);
    INSIST(mcount > 0 && scount > 0);

    // One walk in step over the two canonical record areas decides, for
    // each record of mslab, whether sslab holds it.
    auto walk = [&](auto &&onrecord) {
        slabwalk m(mcountp, rdclass, type);
        slabwalk s(scountp, rdclass, type);
        while (!m.done()) {
            int order = s.done() ? -1 : dns_rdata_compare(&m.rdata, &s.rdata);
            if (order > 0) {
                s.advance();
                continue;
            }
            onrecord(m, order == 0);
            if (order == 0) {
                s.advance();
            }
            m.advance();
        }
    };

    size_t length = size_t{reservelen} + 2;
    unsigned int tcount = 0, rcount = 0;
    walk([&](const slabwalk &m, bool found) {
        if (found) {
            rcount++;
        } else {
            tcount++;
            length += recordsize(m.rec);
        }
    });
    length += 4 * size_t{tcount};

    if ((flags & DNS_RDATASLAB_EXACT) != 0 && rcount != scount) {
        return DNS_R_NOTEXACT;
    }
    if (tcount == 0) {
        return DNS_R_NXRRSET;
    }
    if (rcount == 0) {
        return DNS_R_UNCHANGED;
    }

    unsigned char *tslab = static_cast<unsigned char *>(omu_mem_get(mctx, length));
    if (tslab == nullptr) {
        return OMU_R_NOMEMORY;
    }
    memcpy(tslab, mslab, reservelen);
    unsigned char *tcountp = tslab + reservelen;
    put16(tcountp, tcount);

    worktable work;
    if (!work.get(mctx, mcount)) {
        omu_mem_put(mctx, tslab, length);
        return OMU_R_NOMEMORY;
    }

    unsigned char *p = tcountp + 2 + 4 * size_t{tcount};
    walk([&](const slabwalk &m, bool found) {
        if (found) {
            return;
        }
        unsigned int pos = m.position();
        INSIST(pos < mcount);
        work.table[pos] = static_cast<uint32_t>(p - tcountp);
        size_t size = recordsize(m.rec);
        memcpy(p, m.rec, size);
        p += size;
    });
    INSIST(static_cast<size_t>(p - tslab) == length);
    fillin_offsets(tcountp, work);

    *tslabp = tslab;
    return OMU_R_SUCCESS;
}

omu_boolean_t dns_rdataslab_equal(unsigned char *slab1, unsigned char *slab2,
                                  unsigned int reservelen) {
    REQUIRE(slab1 != nullptr && slab2 != nullptr);
    unsigned char *c1 = slab1 + reservelen;
    unsigned char *c2 = slab2 + reservelen;
    unsigned int count = get16(c1);
    if (count != get16(c2)) {
        return OMU_FALSE;
    }
    unsigned char *r1 = firstrecord(c1);
    unsigned char *r2 = firstrecord(c2);
    while (count-- > 0) {
        unsigned int length = get16(r1);
        // Lengths, flag bytes and data; the positions (bytes 2-3) differ
        // freely between sets built in different orders.
        if (length != get16(r2) || memcmp(r1 + 4, r2 + 4, length) != 0) {
            return OMU_FALSE;
        }
        r1 += length + 4;
        r2 += length + 4;
    }
    return OMU_TRUE;
}

omu_boolean_t dns_rdataslab_equalx(unsigned char *slab1, unsigned char *slab2,
                                   unsigned int reservelen, dns_rdataclass_t rdclass,
                                   dns_rdatatype_t type) {
    REQUIRE(slab1 != nullptr && slab2 != nullptr);
    unsigned char *c1 = slab1 + reservelen;
    unsigned char *c2 = slab2 + reservelen;
    if (get16(c1) != get16(c2)) {
        return OMU_FALSE;
    }
    slabwalk a(c1, rdclass, type);
    slabwalk b(c2, rdclass, type);
    while (!a.done()) {
        if (dns_rdata_compare(&a.rdata, &b.rdata) != 0) {
            return OMU_FALSE;
        }
        a.advance();
        b.advance();
    }
    return OMU_TRUE;
}
