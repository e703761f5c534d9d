// The rdataset handle, the generic operations that dispatch through its
// table, the question-entry implementation, and the writer that renders an
// rdataset into a message in fixed, random or cyclic order.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/random.h>
#include <omu/util.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "name/name_p.h"
#include "rdata/rdata_p.h"
#include "rdata/rdatatype_p.h"
#include "rdataset/rdataset_p.h"

namespace {

// The fields reset on every change of association.
inline void clearcommon(dns_rdataset_t *rdataset) { dns__rdataset_clearcommon(rdataset); }

// ---- Question entries: a class and a type, never a record ----

void question_disassociate(dns_rdataset_t *rdataset) {
    OMU_UNUSED(rdataset);
}

omu_result_t question_cursor(dns_rdataset_t *rdataset) {
    OMU_UNUSED(rdataset);
    return OMU_R_NOMORE;
}

void question_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    // A question entry has no records to hand out.
    OMU_UNUSED(rdataset);
    OMU_UNUSED(rdata);
    INSIST(0);
}

void question_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    // The target keeps its own list membership.
    auto link = target->link;
    *target = *source;
    target->link = link;
}

unsigned int question_count(dns_rdataset_t *rdataset) {
    // A question entry must never be asked for its record count.
    OMU_UNUSED(rdataset);
    INSIST(0);
    return 0;
}

dns_rdatasetmethods_t question_methods = {
    question_disassociate,
    question_cursor,
    question_cursor,
    question_current,
    question_clone,
    question_count,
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

}  // namespace

const dns_rdatasetmethods_t *const dns__rdataset_questionmethods = &question_methods;

// ---------------------------------------------------------------------------
// Life cycle

void dns_rdataset_init(dns_rdataset_t *rdataset) {
    REQUIRE(rdataset != nullptr);
    rdataset->magic = DNS_RDATASET_MAGIC;
    rdataset->methods = nullptr;
    clearcommon(rdataset);
    rdataset->resign = 0;
    rdataset->private6 = nullptr;
    // private7 is read only while the closest-encloser attribute is set.
}

void dns_rdataset_invalidate(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);
    rdataset->magic = 0;
    clearcommon(rdataset);
}

void dns_rdataset_disassociate(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    (rdataset->methods->disassociate)(rdataset);
    rdataset->methods = nullptr;
    clearcommon(rdataset);
    rdataset->private6 = nullptr;
}

omu_boolean_t dns_rdataset_isassociated(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    return rdataset->methods != nullptr ? OMU_TRUE : OMU_FALSE;
}

void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);
    rdataset->methods = &question_methods;
    rdataset->rdclass = rdclass;
    rdataset->type = type;
    rdataset->attributes |= DNS_RDATASETATTR_QUESTION;
}

void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    REQUIRE(DNS_RDATASET_VALID(source));
    REQUIRE(source->methods != nullptr);
    REQUIRE(DNS_RDATASET_VALID(target));
    REQUIRE(target->methods == nullptr);
    (source->methods->clone)(source, target);
}

// ---------------------------------------------------------------------------
// Generic operations

unsigned int dns_rdataset_count(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    return (rdataset->methods->count)(rdataset);
}

omu_result_t dns_rdataset_first(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    return (rdataset->methods->first)(rdataset);
}

omu_result_t dns_rdataset_next(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    return (rdataset->methods->next)(rdataset);
}

void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    (rdataset->methods->current)(rdataset, rdata);
}

omu_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->addnoqname == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    return (rdataset->methods->addnoqname)(rdataset, name);
}

omu_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->getnoqname == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    return (rdataset->methods->getnoqname)(rdataset, name, neg, negsig);
}

omu_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, dns_name_t *name) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->addclosest == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    return (rdataset->methods->addclosest)(rdataset, name);
}

omu_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->getclosest == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    return (rdataset->methods->getclosest)(rdataset, name, neg, negsig);
}

omu_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                        dns_rdatatype_t qtype, dns_acache_t *acache,
                                        dns_zone_t **zonep, dns_db_t **dbp,
                                        dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                                        dns_name_t *fname, dns_message_t *msg, omu_stdtime_t now) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(zonep == nullptr || *zonep == nullptr);
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    REQUIRE(fname != nullptr);
    REQUIRE(msg != nullptr);
    if (acache != nullptr && rdataset->methods->getadditional != nullptr) {
        return (rdataset->methods->getadditional)(rdataset, type, qtype, acache, zonep, dbp,
                                                  versionp, nodep, fname, msg, now);
    }
    return OMU_R_FAILURE;
}

omu_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                        dns_rdatatype_t qtype, dns_acache_t *acache,
                                        dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                        dns_dbnode_t *node, dns_name_t *fname) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (acache != nullptr && rdataset->methods->setadditional != nullptr) {
        return (rdataset->methods->setadditional)(rdataset, type, qtype, acache, zone, db, version,
                                                  node, fname);
    }
    return OMU_R_FAILURE;
}

omu_result_t dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (acache != nullptr && rdataset->methods->putadditional != nullptr) {
        return (rdataset->methods->putadditional)(acache, rdataset, type, qtype);
    }
    return OMU_R_FAILURE;
}

void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->settrust != nullptr) {
        (rdataset->methods->settrust)(rdataset, trust);
    } else {
        rdataset->trust = trust;
    }
}

void dns_rdataset_expire(dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    if (rdataset->methods->expire != nullptr) {
        (rdataset->methods->expire)(rdataset);
    }
}

omu_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset, dns_additionaldatafunc_t add,
                                         void *arg) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE((rdataset->attributes & DNS_RDATASETATTR_QUESTION) == 0);

    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    // The records of a type without an implementation, or of one that asks
    // for nothing, add nothing: their walk is left out. Every positive
    // answer's address set comes here.
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdataset->type, rdataset->rdclass);
    if (impl == nullptr || impl->additionaldata == dns__rdata_noadditional) {
        return OMU_R_SUCCESS;
    }
    REQUIRE(add != nullptr);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    do {
        // Every record of the set is of its type and class: the one
        // implementation serves them all.
        dns_rdataset_current(rdataset, &rdata);
        result = impl->additionaldata(&rdata, add, arg);
        if (result == OMU_R_SUCCESS) {
            result = dns_rdataset_next(rdataset);
        }
        dns_rdata_reset(&rdata);
    } while (result == OMU_R_SUCCESS);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// ---------------------------------------------------------------------------
// Wire form

namespace {

// Sets of up to this many records are reordered in arrays on the stack,
// so that rendering a typical answer allocates nothing.
constexpr unsigned int MAX_SHUFFLE = 32;

struct towire_sort {
    int key;
    dns_rdata_t *rdata;
};

// Keys are compared, never subtracted: the difference of two ints such as
// INT_MAX and -1 overflows and would sort them the wrong way round.
int towire_compare(const void *av, const void *bv) {
    const towire_sort *a = static_cast<const towire_sort *>(av);
    const towire_sort *b = static_cast<const towire_sort *>(bv);
    return (a->key > b->key) - (a->key < b->key);
}

struct buffermarks {
    uint32_t used, current, active;
};

buffermarks savemarks(const omu_buffer_t *b) {
    return {b->used, b->current, b->active};
}

void restoremarks(omu_buffer_t *b, const buffermarks &m) {
    b->used = m.used;
    b->current = m.current;
    b->active = m.active;
}

// Message offsets handed to the compression table are 16 bits wide.
omu_uint16_t rollbackoffset(uint32_t used) {
    INSIST(used < 65536);
    return static_cast<omu_uint16_t>(used);
}

// A set's write stopped at `result`: a partial write that ran out of room
// keeps the `added` records written whole before `recstart`; anything else
// takes back the whole set from `entry` and counts nothing.
omu_result_t stopwrite(omu_result_t result, bool partial, dns_compress_t *cctx,
                       omu_buffer_t *target, const buffermarks &entry,
                       const buffermarks &recstart, unsigned int added, unsigned int *countp) {
    if (partial && result == OMU_R_NOSPACE) {
        dns_compress_rollback(cctx, rollbackoffset(recstart.used));
        restoremarks(target, recstart);
        *countp += added;
        return result;
    }
    dns_compress_rollback(cctx, rollbackoffset(entry.used));
    restoremarks(target, entry);
    *countp = 0;
    return result;
}

// The working arrays of one call: on the stack for small sets, from the
// compression context's memory for larger ones.
struct workarrays {
    dns_rdata_t local_rdata[MAX_SHUFFLE];
    towire_sort local_sorted[MAX_SHUFFLE];
    dns_rdata_t *rdata = nullptr;
    towire_sort *sorted = nullptr;
    omu_mem_t *mctx = nullptr;
    size_t n = 0;
    bool allocated = false;

    // False when the memory for `count` records cannot be had.
    bool get(omu_mem_t *m, unsigned int count) {
        if (count <= MAX_SHUFFLE) {
            rdata = local_rdata;
            sorted = local_sorted;
            return true;
        }
        n = count;
        mctx = m;
        rdata = static_cast<dns_rdata_t *>(omu_mem_get(m, n * sizeof(dns_rdata_t)));
        sorted = static_cast<towire_sort *>(omu_mem_get(m, n * sizeof(towire_sort)));
        allocated = true;
        if (rdata == nullptr || sorted == nullptr) {
            release();
            return false;
        }
        return true;
    }
    void release() {
        if (!allocated) {
            return;
        }
        if (rdata != nullptr) {
            omu_mem_put(mctx, rdata, n * sizeof(dns_rdata_t));
        }
        if (sorted != nullptr) {
            omu_mem_put(mctx, sorted, n * sizeof(towire_sort));
        }
        rdata = nullptr;
        sorted = nullptr;
        allocated = false;
    }
    ~workarrays() { release(); }
};

// Writes a record's type, class and TTL, and leaves room for its data
// length, into the ten bytes the caller saw to be free; returns where the
// length goes.
[[gnu::always_inline]] inline uint32_t puthead(omu_buffer_t *target,
                                               const dns_rdataset_t *rdataset) {
    const uint32_t at = target->used;
    INSIST(target->length - at >= 10);
    unsigned char *p = static_cast<unsigned char *>(target->base) + at;
    // Type and class as one network-order word, then the TTL: two swaps
    // and two stores, where byte stores get merged into shift-and-or chains.
    uint32_t typeclass = (uint32_t{rdataset->type} << 16) | rdataset->rdclass;
    uint32_t ttl = rdataset->ttl;
    if constexpr (std::endian::native == std::endian::little) {
        typeclass = __builtin_bswap32(typeclass);
        ttl = __builtin_bswap32(ttl);
    }
    memcpy(p, &typeclass, 4);
    memcpy(p + 4, &ttl, 4);
    target->used = at + 10;
    return at + 8;
}

// An IN address record of its exact size with no flags: the record-data
// writer copies it unchanged, and so may the loop below.
[[gnu::always_inline]] inline bool plainaddress(const dns_rdata_t *rd) {
    return rd->rdclass == 1 /* IN */ && rd->flags == 0 &&
           ((rd->type == dns_rdatatype_a && rd->length == 4) ||
            (rd->type == dns_rdatatype_aaaa && rd->length == 16));
}

// A record of a type that is one name whatever its class (a delegation's
// server, an alias's target, a pointer), with data and no flags: the
// record-data writer writes it through the one name writer.
[[gnu::always_inline]] inline bool onename(const dns_rdata_t *rd) {
    return rd->flags == 0 && rd->length != 0 &&
           (rd->type == dns_rdatatype_ns || rd->type == dns_rdatatype_cname ||
            rd->type == dns_rdatatype_ptr);
}

// The one name of such a record, written as the record-data writer writes
// it: with the compression its type allows, which for these types is the
// global pointers in every class (the type table says so, as checked
// here), so the table is not asked each time.
static_assert(dns__rdatatype_compress(dns_rdatatype_ns, 1) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_ns, 3) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_cname, 1) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_cname, 3) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_ptr, 1) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_ptr, 3) == dns__namecompress::global14,
              "a server's, an alias's and a pointer's name may be compressed in every class");
[[gnu::always_inline]] inline omu_result_t putonename(const dns_rdata_t *rd, dns_compress_t *cctx,
                                                      omu_buffer_t *target) {
    omu_region_t region{rd->data, rd->length};
    dns__compress_setglobal14(cctx);
    return dns__name_towireregion(&region, cctx, target);
}

// A zone's SOA record with data and no flags (every name error and empty
// answer carries one): the record-data writer writes its two names
// through the one name writer, with the global pointers its type allows in
// every class, and then its five numbers as they are.
static_assert(dns__rdatatype_compress(dns_rdatatype_soa, 1) == dns__namecompress::global14 &&
                  dns__rdatatype_compress(dns_rdatatype_soa, 3) == dns__namecompress::global14,
              "an SOA record's names may be compressed in every class");
[[gnu::always_inline]] inline bool plainsoa(const dns_rdata_t *rd) {
    return rd->type == dns_rdatatype_soa && rd->flags == 0 && rd->length != 0;
}
[[gnu::noinline]] omu_result_t putsoa(const dns_rdata_t *rd, dns_compress_t *cctx,
                                      omu_buffer_t *target) {
    omu_region_t region{rd->data, rd->length};
    dns__compress_setglobal14(cctx);
    omu_result_t result = dns__name_towireregion(&region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__name_towireregion(&region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    // The serial and the four timers.
    INSIST(region.length == 20);
    if (target->length - target->used < 20) return OMU_R_NOSPACE;
    memcpy(static_cast<unsigned char *>(target->base) + target->used, region.base, 20);
    target->used += 20;
    return OMU_R_SUCCESS;
}

// A record's data, as dns_rdata_towire writes it: the commonest kinds
// (an address, one name, a zone's SOA) without its dispatch. A failure may leave bytes
// and entries of the record behind, which every caller here undoes with
// the rest of the record.
[[gnu::always_inline]] inline omu_result_t putrdata(dns_rdata_t *rd, dns_compress_t *cctx,
                                                    omu_buffer_t *target) {
    if (plainaddress(rd)) {
        // Copied as it is, as the record-data writer would copy it.
        if (target->length - target->used < rd->length) return OMU_R_NOSPACE;
        // One of two sizes: each copied as the fixed-size move it is.
        unsigned char *p = static_cast<unsigned char *>(target->base) + target->used;
        if (rd->length == 4)
            memcpy(p, rd->data, 4);
        else
            memcpy(p, rd->data, 16);
        target->used += rd->length;
        return OMU_R_SUCCESS;
    }
    if (onename(rd)) return putonename(rd, cctx, target);
    if (plainsoa(rd)) return putsoa(rd, cctx, target);
    return dns_rdata_towire(rd, cctx, target);
}

// What dns_rdata_init and the list cursor's dns_rdata_clone leave in `to`.
[[gnu::always_inline]] inline void copyrdata(const dns_rdata_t *from, dns_rdata_t *to) {
    INSIST((from->flags & ~(DNS_RDATAFLAG_UPDATE | DNS_RDATAFLAG_OFFLINE)) == 0);
    to->data = from->data;
    to->length = from->length;
    to->rdclass = from->rdclass;
    to->type = from->type;
    to->flags = from->flags;
    OMU_LINK_INIT(to, link);
}

// The records of a stored set as they lie, taken round from any of them:
// each written as the general loop of towiresorted() writes the record
// read in place (see putrdata()).
struct storedround {
    const dns__storedrecords &records;
    const dns_rdataclass_t rdclass;
    const dns_rdatatype_t type;
    // Records that are one name each (see onename()), decided for the set.
    const bool onenames =
        type == dns_rdatatype_ns || type == dns_rdatatype_cname || type == dns_rdatatype_ptr;
    const unsigned char *at = records.first;
    unsigned int index = 0;

    void skip(unsigned int n) {
        index = n;
        for (; n > 0; n--) at = dns__storednext(&records, at);
    }
    omu_result_t put(dns_compress_t *cctx, omu_buffer_t *target) {
        // The record as the cursor would hand it out, without flags.
        unsigned int length;
        unsigned char *data = const_cast<unsigned char *>(dns__storedrecord(&records, at, &length));
        if (onenames && length != 0) {
            // As putonename() writes it: writeround() set the methods for
            // the owner just before, and the name writers leave them.
            omu_region_t region{data, length};
            return dns__name_towireregion(&region, cctx, target);
        }
        dns_rdata_t rd;
        rd.data = data;
        rd.length = length;
        rd.rdclass = rdclass;
        rd.type = type;
        rd.flags = 0;
        OMU_LINK_INIT(&rd, link);
        return putrdata(&rd, cctx, target);
    }
    // Round the set: after the last record, the first.
    void step() {
        if (++index == records.count) {
            index = 0;
            at = records.first;
        } else {
            at = dns__storednext(&records, at);
        }
    }
};

// The records of a list, taken round from any of them, each written from
// the list's own record (which the cursor's copy would only repeat).
struct listround {
    dns_rdata_t *const head;
    dns_rdata_t *at = head;

    void skip(unsigned int n) {
        for (; n > 0; n--) at = OMU_LIST_NEXT(at, link);
    }
    omu_result_t put(dns_compress_t *cctx, omu_buffer_t *target) {
        // What the cursor's copy would have allowed through.
        INSIST((at->flags & ~(DNS_RDATAFLAG_UPDATE | DNS_RDATAFLAG_OFFLINE)) == 0);
        return putrdata(at, cctx, target);
    }
    void step() {
        at = OMU_LIST_NEXT(at, link);
        if (at == nullptr) at = head;
    }
};

// Writes a set of `count` (two or more) records in cyclic order without an
// order function, taking them round from where they lie, as the general
// loop of towiresorted() writes the records it takes in place: record i
// goes out at position (start + i) mod count, so the first out is record
// (count - start mod count) mod count and the rest follow round the set.
// The owner goes out as that loop writes it (the pointer the table would
// give again, `ownerptr` before the first when the caller knows it); the
// type, class and TTL are worked out once for the set; results, counts,
// rollbacks and partial output are the loop's.
template <typename Round>
[[gnu::always_inline]] inline omu_result_t writeround(
    dns_rdataset_t *rdataset, Round &round, unsigned int count, const dns_name_t *owner_name,
    dns_compress_t *cctx, omu_buffer_t *target, bool partial, unsigned int *countp,
    omu_uint16_t ownerptr, unsigned int ownercount) {
    uint32_t start = rdataset->count;
    if (start == DNS_RDATASET_COUNT_UNSET) omu_random_get(&start);
    // (count - start mod count) mod count, with one division.
    const unsigned int shift = start % count;
    round.skip(shift == 0 ? 0 : count - shift);

    // Type and class as one network-order word, then the TTL, as puthead()
    // writes them.
    uint32_t typeclass = (uint32_t{rdataset->type} << 16) | rdataset->rdclass;
    uint32_t ttl = rdataset->ttl;
    if constexpr (std::endian::native == std::endian::little) {
        typeclass = __builtin_bswap32(typeclass);
        ttl = __builtin_bswap32(ttl);
    }

    const buffermarks entry = savemarks(target);
    buffermarks recstart = entry;
    unsigned int added = 0;
    // The owner's pointer and the table's entry count just after it went
    // out, as in the general loop.
    bool ownerpointer = ownerptr != 0;
    unsigned int pointer = ownerptr;
    unsigned int tablecount = ownercount;
    omu_result_t result;
    for (;;) {
        recstart = savemarks(target);
        dns__compress_setglobal14(cctx);
        if (ownerpointer && (cctx->count == tablecount ||
                             dns__compress_samepointer(cctx, tablecount, owner_name->labels,
                                                       owner_name->length, pointer & 0x3fffu))) {
            // The pointer and the fixed fields checked together: this
            // fails exactly when one of the two checks of them would.
            if (target->length - target->used < 12) {
                result = OMU_R_NOSPACE;
                break;
            }
            unsigned char *p = static_cast<unsigned char *>(target->base) + target->used;
            p[0] = static_cast<unsigned char>(pointer >> 8);
            p[1] = static_cast<unsigned char>(pointer);
            target->used += 2;
            tablecount = cctx->count;
        } else {
            result = dns_name_towire(owner_name, cctx, target);
            if (result != OMU_R_SUCCESS) break;
            if (target->used - recstart.used == 2) {
                const unsigned char *w =
                    static_cast<const unsigned char *>(target->base) + recstart.used;
                ownerpointer = (w[0] & 0xc0) == 0xc0;
                pointer = (static_cast<unsigned int>(w[0]) << 8) | w[1];
                tablecount = cctx->count;
            } else {
                ownerpointer = false;
            }
            if (target->length - target->used < 10) {
                result = OMU_R_NOSPACE;
                break;
            }
        }
        unsigned char *p = static_cast<unsigned char *>(target->base) + target->used;
        memcpy(p, &typeclass, 4);
        memcpy(p + 4, &ttl, 4);
        const uint32_t lenpos = target->used + 8;
        target->used += 10;
        result = round.put(cctx, target);
        if (result != OMU_R_SUCCESS) break;
        const uint32_t rdlen = target->used - lenpos - 2;
        INSIST(rdlen < 65536);
        unsigned char *l = static_cast<unsigned char *>(target->base) + lenpos;
        l[0] = static_cast<unsigned char>(rdlen >> 8);
        l[1] = static_cast<unsigned char>(rdlen);
        if (++added == count) {
            *countp += count;
            return OMU_R_SUCCESS;
        }
        round.step();
    }
    return stopwrite(result, partial, cctx, target, entry, recstart, added, countp);
}

// One record read in place from the tree database's slab (`data`,
// `length`), written straight from its bytes as the general loop of
// towiresorted() would write it: the owner (the pointer `ownerptr` when
// the caller knows the table would give it, else through the name
// writer), type, class, TTL and length, then the data as putrdata()
// writes it. On failure the buffer's marks and the table are as before.
[[gnu::always_inline]] inline omu_result_t writeone(const dns_rdataset_t *rdataset,
                                                    const dns_name_t *owner_name,
                                                    dns_compress_t *cctx, omu_buffer_t *target,
                                                    const unsigned char *data, unsigned int length,
                                                    omu_uint16_t ownerptr) {
    const buffermarks entry = savemarks(target);
    // The methods for the owner are those for the names of the record
    // types written here without the record-data writer (see putonename()
    // and putsoa()); the name writers leave them as they are.
    dns__compress_setglobal14(cctx);
    omu_result_t result;
    if (ownerptr != 0) {
        if (target->length - target->used < 2) {
            result = OMU_R_NOSPACE;
        } else {
            unsigned char *p = static_cast<unsigned char *>(target->base) + target->used;
            p[0] = static_cast<unsigned char>(ownerptr >> 8);
            p[1] = static_cast<unsigned char>(ownerptr);
            target->used += 2;
            result = OMU_R_SUCCESS;
        }
    } else {
        result = dns_name_towire(owner_name, cctx, target);
    }
    if (result == OMU_R_SUCCESS && target->length - target->used < 10) result = OMU_R_NOSPACE;
    if (result == OMU_R_SUCCESS) {
        const uint32_t lenpos = puthead(target, rdataset);
        const dns_rdatatype_t type = rdataset->type;
        if (length != 0 && (type == dns_rdatatype_ns || type == dns_rdatatype_cname ||
                            type == dns_rdatatype_ptr)) {
            // A record that is one name (see onename()), written as
            // putonename() writes it, the methods already set.
            omu_region_t region{const_cast<unsigned char *>(data), length};
            result = dns__name_towireregion(&region, cctx, target);
        } else {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            rdata.data = const_cast<unsigned char *>(data);
            rdata.length = length;
            rdata.rdclass = rdataset->rdclass;
            rdata.type = type;
            if (plainsoa(&rdata)) {
                result = putsoa(&rdata, cctx, target);
            } else {
                result = dns_rdata_towire(&rdata, cctx, target);
            }
        }
        if (result == OMU_R_SUCCESS) {
            const uint32_t rdlen = target->used - lenpos - 2;
            INSIST(rdlen < 65536);
            unsigned char *p = static_cast<unsigned char *>(target->base) + lenpos;
            p[0] = static_cast<unsigned char>(rdlen >> 8);
            p[1] = static_cast<unsigned char>(rdlen);
            return OMU_R_SUCCESS;
        }
    }
    dns_compress_rollback(cctx, rollbackoffset(entry.used));
    restoremarks(target, entry);
    return result;
}

omu_result_t towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                          dns_compress_t *cctx, omu_buffer_t *target, dns_rdatasetorderfunc_t order,
                          const void *order_arg, bool partial, unsigned int options,
                          unsigned int *countp, omu_uint16_t ownerptr = 0,
                          unsigned int ownercount = 0) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(countp != nullptr);
    REQUIRE((order == nullptr) == (order_arg == nullptr));
    REQUIRE(cctx != nullptr && cctx->mctx != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    const bool question = (rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0;
    // A set over a list is walked along the list itself, without the
    // cursor calls.
    const bool listed = rdataset->methods == dns__rdatalist_methods;
    unsigned int count;
    omu_result_t result;
    const unsigned char *onedata = nullptr;
    unsigned int onelength = 0;

    if (question) {
        result = dns_rdataset_first(rdataset);
        INSIST(result == OMU_R_NOMORE);
        // A question is its name, type and class: nothing to order, one
        // entry counted.
        const buffermarks start = savemarks(target);
        dns__compress_setglobal14(cctx);
        result = dns_name_towire(owner_name, cctx, target);
        if (result == OMU_R_SUCCESS && target->length - target->used < 4) result = OMU_R_NOSPACE;
        if (result != OMU_R_SUCCESS) {
            dns_compress_rollback(cctx, rollbackoffset(start.used));
            restoremarks(target, start);
            if (!(partial && result == OMU_R_NOSPACE)) *countp = 0;
            return result;
        }
        omu__buffer_putuint16(target, rdataset->type);
        omu__buffer_putuint16(target, rdataset->rdclass);
        *countp += 1;
        return OMU_R_SUCCESS;
    } else if (rdataset->type == 0) {
        // A negative-cache entry is written by the negative cache's own
        // writer, which stores the count it wrote rather than adding to it.
        unsigned int written = 0;
        result = dns_ncache_towire(
            rdataset, cctx, target,
            (options & DNS_RDATASETTOWIRE_OMITDNSSEC) != 0 ? DNS_NCACHETOWIRE_OMITDNSSEC : 0,
            &written);
        if (result != OMU_R_SUCCESS) {
            *countp = 0;
            return result;
        }
        *countp += written;
        return OMU_R_SUCCESS;
    } else if (listed) {
        // A set over a list: counted and started along the list itself,
        // as its count and first methods would, without their calls.
        const auto *list = static_cast<const dns_rdatalist_t *>(rdataset->private1);
        dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
        rdataset->private2 = head;
        if (head == nullptr) return OMU_R_SUCCESS;
        count = 0;
        for (const dns_rdata_t *r = head; r != nullptr; r = OMU_LIST_NEXT(r, link)) count++;
    } else if ((options & DNS__RDATASETTOWIRE_NOTONE) == 0 &&
               dns__rbtdb_onerecord(rdataset, &onedata, &onelength)) {
        result = writeone(rdataset, owner_name, cctx, target, onedata, onelength,
                          ownerptr != 0 && cctx->count == ownercount ? ownerptr : 0);
        if (result == OMU_R_SUCCESS) {
            *countp += 1;
        } else if (!(partial && result == OMU_R_NOSPACE)) {
            *countp = 0;
        }
        return result;
    }

    if (order == nullptr && rdataset->type != dns_rdatatype_rrsig &&
        (rdataset->attributes & (DNS_RDATASETATTR_FIXEDORDER | DNS_RDATASETATTR_RANDOMIZE)) == 0) {
        // Several records in cyclic order, stored or listed: written round
        // from where they lie. Within the stack arrays' size, as the loop
        // below would reorder them whatever the memory.
        if (listed) {
            if (count > 1 && count <= MAX_SHUFFLE) {
                listround round{static_cast<dns_rdata_t *>(rdataset->private2)};
                // The cursor is left past the last, as the loop leaves it.
                rdataset->private2 = nullptr;
                return writeround(rdataset, round, count, owner_name, cctx, target, partial, countp,
                                  ownerptr, ownercount);
            }
        } else {
            dns__storedrecords records;
            if (dns__rbtdb_storedrecords(rdataset, MAX_SHUFFLE, &records)) {
                storedround round{records, rdataset->rdclass, rdataset->type};
                return writeround(rdataset, round, records.count, owner_name, cctx, target, partial,
                                  countp, ownerptr, ownercount);
            }
        }
    }

    workarrays work;
    // The stored records already read in place into work.local_rdata.
    bool readall = false;
    if (listed) {
        // Counted above.
    } else if (rdataset->type != dns_rdatatype_rrsig &&
               ((rdataset->attributes & DNS_RDATASETATTR_FIXEDORDER) == 0 || order != nullptr) &&
               dns__rbtdb_readall(rdataset, work.local_rdata, MAX_SHUFFLE, &count)) {
        // Several stored records, to be reordered (see below) in the stack
        // arrays: counted, started and read in place in one call, as the
        // count and first methods and the reading below would.
        readall = true;
    } else {
        count = dns_rdataset_count(rdataset);
        result = dns_rdataset_first(rdataset);
        if (result == OMU_R_NOMORE) {
            return OMU_R_SUCCESS;
        }
        if (result != OMU_R_SUCCESS) {
            return result;
        }
    }

    bool reorder = !question && count > 1 && rdataset->type != dns_rdatatype_rrsig &&
                   ((rdataset->attributes & DNS_RDATASETATTR_FIXEDORDER) == 0 || order != nullptr);

    if (reorder && !work.get(cctx->mctx, count)) {
        // Without working memory the records still go out, in the
        // rdataset's own order.
        reorder = false;
    }

    // Cyclic order without an order function puts record i at position
    // (start + i) mod count: the records go out from record
    // (count - start mod count) mod count on, wrapping round to the first.
    // The stored records read in place here (sets beyond the stack arrays:
    // smaller ones went out through writeround() above) are taken in that
    // order as they lie, without the array of keys; the cursor calls'
    // copies and lists beyond the arrays keep the array.
    const bool cyclic =
        reorder && order == nullptr &&
        (rdataset->attributes & (DNS_RDATASETATTR_FIXEDORDER | DNS_RDATASETATTR_RANDOMIZE)) == 0;
    auto rotationfirst = [&]() -> unsigned int {
        uint32_t start = rdataset->count;
        if (start == DNS_RDATASET_COUNT_UNSET) omu_random_get(&start);
        const unsigned int shift = start % count;
        return shift == 0 ? 0 : count - shift;
    };
    bool inplace = false;
    unsigned int nextat = 0;  // the index in work.rdata of the record to go out next

    if (reorder) {
        // Copy the descriptors out. The loop is bounded by the count the
        // arrays were sized for: an implementation whose iteration yields
        // more records than it counts is stopped here, before anything is
        // written, instead of running past the arrays.
        bool readinplace = readall;
        if (readall) {
            // Read above, into the arrays get() gave for so few.
            result = OMU_R_NOMORE;
        } else if (listed) {
            // A set over a list: its records copied as the cursor calls
            // would hand them out, the cursor left past the last.
            const dns_rdata_t *cur = static_cast<const dns_rdata_t *>(rdataset->private2);
            for (unsigned int i = 0; i < count; i++) {
                INSIST(cur != nullptr);
                copyrdata(cur, &work.rdata[i]);
                cur = OMU_LIST_NEXT(cur, link);
            }
            INSIST(cur == nullptr);
            rdataset->private2 = nullptr;
            result = OMU_R_NOMORE;
        } else if (dns__rbtdb_readrecords(rdataset, work.rdata, count)) {
            // The tree database's records read in place from its stored
            // set, as the cursor calls would hand them out.
            result = OMU_R_NOMORE;
            readinplace = true;
        } else {
            for (unsigned int i = 0; i < count; i++) {
                INSIST(result == OMU_R_SUCCESS);  // iteration ended before `count`
                dns_rdata_init(&work.rdata[i]);
                dns_rdataset_current(rdataset, &work.rdata[i]);
                result = dns_rdataset_next(rdataset);
                if (result != OMU_R_SUCCESS && result != OMU_R_NOMORE) {
                    return result;
                }
            }
        }
        INSIST(result == OMU_R_NOMORE);  // iteration went on past `count`

        auto key = [&](const dns_rdata_t *rd) {
            return order != nullptr ? order(rd, order_arg) : 0;
        };
        if (cyclic && readinplace) {
            nextat = rotationfirst();
            inplace = true;
        } else if ((rdataset->attributes & DNS_RDATASETATTR_FIXEDORDER) != 0) {
            for (unsigned int i = 0; i < count; i++) {
                work.sorted[i].key = key(&work.rdata[i]);
                work.sorted[i].rdata = &work.rdata[i];
            }
        } else if ((rdataset->attributes & DNS_RDATASETATTR_RANDOMIZE) != 0) {
            // Fisher-Yates: every order equally likely.
            for (unsigned int i = 0; i < count; i++) {
                uint32_t v;
                omu_random_get(&v);
                unsigned int choice = i + v % (count - i);
                dns_rdata_t tmp = work.rdata[i];
                work.rdata[i] = work.rdata[choice];
                work.rdata[choice] = tmp;
                work.sorted[i].key = key(&work.rdata[i]);
                work.sorted[i].rdata = &work.rdata[i];
            }
        } else {
            // Cyclic: record i goes out at position (start + i) mod count.
            uint32_t start = rdataset->count;
            if (start == DNS_RDATASET_COUNT_UNSET) {
                omu_random_get(&start);
            }
            unsigned int j = start % count;
            for (unsigned int i = 0; i < count; i++) {
                work.sorted[j].key = key(&work.rdata[i]);
                work.sorted[j].rdata = &work.rdata[i];
                if (++j == count) {
                    j = 0;
                }
            }
        }
        if (order != nullptr) {
            qsort(work.sorted, count, sizeof(work.sorted[0]), towire_compare);
        }
    }

    const buffermarks entry = savemarks(target);
    const unsigned int headlen = question ? 4 : 10;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    unsigned int added = 0;
    buffermarks recstart = entry;

    // The owner of the previous record when it went out as a bare pointer,
    // and the table's entry count just after: while no entry has been added
    // since, the table is as it was and would give the same pointer again.
    // The message writer may know that pointer before the first record.
    bool ownerpointer = ownerptr != 0;
    unsigned char ownerbytes[2] = {static_cast<unsigned char>(ownerptr >> 8),
                                   static_cast<unsigned char>(ownerptr)};
    unsigned int tablecount = ownercount;

    do {
        recstart = savemarks(target);
        // The methods are set for every owner, shortcut or not, so that the
        // context is left as the writer of each record expects it.
        dns__compress_setglobal14(cctx);
        // Record data whose names were recorded (an NS set's servers) need
        // not change the table's answer either: it holds while no entry of
        // the owner's size went in at another place.
        if (ownerpointer &&
            (cctx->count == tablecount ||
             dns__compress_samepointer(cctx, tablecount, owner_name->labels, owner_name->length,
                                       ((ownerbytes[0] & 0x3fu) << 8) | ownerbytes[1]))) {
            if (target->length - target->used < 2) {
                result = OMU_R_NOSPACE;
                break;
            }
            omu__buffer_putmem(target, ownerbytes, 2);
            tablecount = cctx->count;
        } else {
            result = dns_name_towire(owner_name, cctx, target);
            if (result != OMU_R_SUCCESS) {
                break;
            }
            if (count > 1 && target->used - recstart.used == 2) {
                const unsigned char *w =
                    static_cast<const unsigned char *>(target->base) + recstart.used;
                ownerpointer = (w[0] & 0xc0) == 0xc0;
                ownerbytes[0] = w[0];
                ownerbytes[1] = w[1];
                tablecount = cctx->count;
            } else {
                ownerpointer = false;
            }
        }
        if (target->length - target->used < headlen) {
            result = OMU_R_NOSPACE;
            break;
        }
        if (question) {
            omu__buffer_putuint16(target, rdataset->type);
            omu__buffer_putuint16(target, rdataset->rdclass);
        } else {
            const uint32_t lenpos = puthead(target, rdataset);
            dns_rdata_t *rd;
            if (inplace) {
                rd = &work.rdata[nextat];
                if (++nextat == count) nextat = 0;
            } else if (reorder) {
                rd = work.sorted[added].rdata;
            } else if (listed) {
                // Written from the list's own record, which the cursor's
                // copy would only repeat field for field.
                rd = static_cast<dns_rdata_t *>(rdataset->private2);
                INSIST(rd != nullptr);
                INSIST((rd->flags & ~(DNS_RDATAFLAG_UPDATE | DNS_RDATAFLAG_OFFLINE)) == 0);
            } else {
                dns_rdata_reset(&rdata);
                dns_rdataset_current(rdataset, &rdata);
                rd = &rdata;
            }
            result = putrdata(rd, cctx, target);
            if (result != OMU_R_SUCCESS) {
                break;
            }
            const uint32_t rdlen = target->used - lenpos - 2;
            INSIST(rdlen < 65536);
            unsigned char *p = static_cast<unsigned char *>(target->base) + lenpos;
            p[0] = static_cast<unsigned char>(rdlen >> 8);
            p[1] = static_cast<unsigned char>(rdlen);
        }
        added++;
        if (reorder) {
            result = added == count ? OMU_R_NOMORE : OMU_R_SUCCESS;
        } else {
            if (listed) {
                // As the list's cursor steps.
                auto *cur = static_cast<dns_rdata_t *>(rdataset->private2);
                rdataset->private2 = OMU_LIST_NEXT(cur, link);
                result = rdataset->private2 == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
            } else {
                result = dns_rdataset_next(rdataset);
            }
            // Written one at a time, the records are still bounded by the
            // count that *countp will be given.
            INSIST(result != OMU_R_SUCCESS || added < count);
            INSIST(result != OMU_R_NOMORE || added == count);
        }
    } while (result == OMU_R_SUCCESS);

    if (result == OMU_R_NOMORE) {
        *countp += count;
        return OMU_R_SUCCESS;
    }

    return stopwrite(result, partial, cctx, target, entry, recstart, added, countp);
}

}  // namespace

omu_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, omu_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp) {
    return towiresorted(rdataset, owner_name, cctx, target, order, order_arg, false,
                        options & ~DNS__RDATASETTOWIRE_NOTONE, countp);
}

omu_result_t dns__rdataset_towireowner(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, omu_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp,
                                       omu_uint16_t ownerptr, unsigned int tablecount) {
    REQUIRE(ownerptr == 0 || (ownerptr & 0xc000) == 0xc000);
    return towiresorted(rdataset, owner_name, cctx, target, order, order_arg, false, options,
                        countp, ownerptr, tablecount);
}

omu_result_t dns__rdataset_towirestored(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                        dns_compress_t *cctx, omu_buffer_t *target,
                                        dns_rdatasetorderfunc_t order, const void *order_arg,
                                        unsigned int options, unsigned int *countp,
                                        omu_uint16_t ownerptr, unsigned int tablecount) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(countp != nullptr);
    REQUIRE(order == nullptr && order_arg == nullptr);
    REQUIRE(cctx != nullptr && cctx->mctx != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));
    REQUIRE(ownerptr == 0 || (ownerptr & 0xc000) == 0xc000);
    // What towiresorted() would take round from where the records lie:
    // signatures, the fixed and random orders and any set but a stored one
    // of several records go its way.
    dns__storedrecords records;
    if ((rdataset->attributes & (DNS_RDATASETATTR_QUESTION | DNS_RDATASETATTR_FIXEDORDER |
                                 DNS_RDATASETATTR_RANDOMIZE)) == 0 &&
        rdataset->type != 0 && rdataset->type != dns_rdatatype_rrsig &&
        dns__rbtdb_storedrecords(rdataset, MAX_SHUFFLE, &records)) {
        storedround round{records, rdataset->rdclass, rdataset->type};
        return writeround(rdataset, round, records.count, owner_name, cctx, target, false, countp,
                          ownerptr, tablecount);
    }
    return towiresorted(rdataset, owner_name, cctx, target, order, order_arg, false, options,
                        countp, ownerptr, tablecount);
}

omu_result_t dns__rdataset_towireone(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                     dns_compress_t *cctx, omu_buffer_t *target,
                                     const unsigned char *data, unsigned int length,
                                     omu_uint16_t ownerptr) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE((rdataset->attributes & DNS_RDATASETATTR_QUESTION) == 0 && rdataset->type != 0);
    REQUIRE(cctx != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));
    REQUIRE(ownerptr == 0 || (ownerptr & 0xc000) == 0xc000);
    return writeone(rdataset, owner_name, cctx, target, data, length, ownerptr);
}

omu_result_t dns_rdataset_towirepartial(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                        dns_compress_t *cctx, omu_buffer_t *target,
                                        dns_rdatasetorderfunc_t order, const void *order_arg,
                                        unsigned int options, unsigned int *countp, void **state) {
    REQUIRE(state == nullptr);  // reserved
    return towiresorted(rdataset, owner_name, cctx, target, order, order_arg, true,
                        options & ~DNS__RDATASETTOWIRE_NOTONE, countp);
}

omu_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, omu_buffer_t *target, unsigned int options,
                                 unsigned int *countp) {
    return towiresorted(rdataset, owner_name, cctx, target, nullptr, nullptr, false,
                        options & ~DNS__RDATASETTOWIRE_NOTONE, countp);
}
