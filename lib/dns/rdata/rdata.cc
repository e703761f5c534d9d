// The record-data descriptor, the dispatch of every record-data operation
// to its type's implementation, and the wire, structure, digest and
// check-names entry points with their generic paths for the types and
// classes that have no implementation.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/region.h>

#include <cstring>

#include "rdata/namefield_p.h"
#include "rdata/rdata_p.h"
#include "rdata/rdatatype_p.h"

// ---------------------------------------------------------------------------
// Dispatch.

#define X(sfx) extern const dns__rdataimpl_t dns__rdataimpl_##sfx;
#include "rdata/impls.def"
#undef X

namespace {

bool validflags(const dns_rdata_t *rdata) {
    return dns__rdata_validflags(rdata);
}

bool initialized(const dns_rdata_t *rdata) {
    return dns__rdata_initialized(rdata);
}

// The same list file is expanded twice, first as extern declarations and here as their addresses,
// so a type added to impls.def reaches the table without a change in this file.
const dns__rdataimpl_t *const implementations[] = {
#define X(sfx) &dns__rdataimpl_##sfx,
#include "rdata/impls.def"
#undef X
    nullptr,
};
// The closing nullptr is not an implementation, hence the minus one: an array of 61 entries gives
// 60.
constexpr unsigned int nimplementations = sizeof(implementations) / sizeof(implementations[0]) - 1;

// Per type: the implementation serving every class, and up to four
// class-specific ones (A has three).
struct slot {
    const dns__rdataimpl_t *anyclass = nullptr;
    // Filled from index 0 without gaps, so the first null entry ends the used part. A fifth
    // class-specific implementation of one type would trip the INSIST in the constructor.
    const dns__rdataimpl_t *byclass[4] = {};
};

// The types below 256 are indexed directly; the few implemented types
// above (DLV, KEYDATA and whatever private types come) sit in a short
// list, searched only for such numbers.
struct dispatch {
    slot low[256];
    struct high {
        dns_rdatatype_t type;
        slot s;
    } highs[8];
    // Counts the used entries of highs. Both the constructor and find stop here, because the type
    // field of the entries beyond it is not initialized.
    unsigned int nhighs = 0;

    // Sorts each implementation into the slot of its type, then into the anyclass or a byclass
    // place. A second implementation for the same type and class stops the program at first use
    // instead of silently replacing the first.
    dispatch() {
        for (unsigned int i = 0; i < nimplementations; i++) {
            const dns__rdataimpl_t *impl = implementations[i];
            slot *s = nullptr;
            if (impl->type < 256) {
                s = &low[impl->type];
            } else {
                // A high type may already have an entry from an earlier implementation for another
                // class, so it is searched for before a new one is opened. At most one entry can
                // match, which is why the loop needs no break.
                for (unsigned int h = 0; h < nhighs; h++) {
                    if (highs[h].type == impl->type) {
                        s = &highs[h].s;
                    }
                }
                if (s == nullptr) {
                    INSIST(nhighs < sizeof(highs) / sizeof(highs[0]));
                    highs[nhighs].type = impl->type;
                    s = &highs[nhighs++].s;
                }
            }
            // Class 0 in an implementation means that it serves every class. It is the fallback,
            // not an entry to be matched against a record's class.
            if (impl->rdclass == 0) {
                INSIST(s->anyclass == nullptr);
                s->anyclass = impl;
            } else {
                unsigned int k = 0;
                while (k < 4 && s->byclass[k] != nullptr) {
                    INSIST(s->byclass[k]->rdclass != impl->rdclass);
                    k++;
                }
                INSIST(k < 4);
                s->byclass[k] = impl;
            }
        }
    }

    // Returns null only for a type of 256 or more that has no entry. A low type without an
    // implementation yields an empty slot instead, so a caller must still check what it finds
    // inside.
    const slot *find(dns_rdatatype_t type) const {
        if (type < 256) {
            return &low[type];
        }
        for (unsigned int h = 0; h < nhighs; h++) {
            if (highs[h].type == type) {
                return &highs[h].s;
            }
        }
        return nullptr;
    }
};

const dispatch &table() {
    // Built on the first call. C++ guarantees that a local static is initialized once even if
    // several threads arrive together, and the table is const afterwards, so look-ups take no lock
    // of their own.
    static const dispatch d;
    return d;
}

}  // namespace

// A class-specific implementation wins over the one for every class. The result is null when
// neither exists, for example for a type implemented only in class 1 and asked for in class 254;
// the callers then take their generic path or report that nothing is implemented.
const dns__rdataimpl_t *dns__rdata_findimpl(dns_rdatatype_t type, dns_rdataclass_t rdclass) {
    const slot *s = table().find(type);
    if (s == nullptr) {
        return nullptr;
    }
    for (const dns__rdataimpl_t *impl : s->byclass) {
        if (impl != nullptr && impl->rdclass == rdclass) {
            return impl;
        }
    }
    return s->anyclass;
}

unsigned int dns__rdata_implcount(void) {
    return nimplementations;
}

const dns__rdataimpl_t *dns__rdata_impl(unsigned int i) {
    REQUIRE(i < nimplementations);
    return implementations[i];
}

unsigned int dns__rdata::name_methods(dns_rdatatype_t type, dns_rdataclass_t rdclass) {
    // Only global14 sets the bit. Any other answer from the type table gives 0.
    return dns__rdatatype_compress(type, rdclass) == dns__namecompress::global14 ? 0x1U : 0U;
}

// ---------------------------------------------------------------------------
// The descriptor.

void dns_rdata_init(dns_rdata_t *rdata) {
    REQUIRE(rdata != nullptr);
    rdata->data = nullptr;
    rdata->length = 0;
    rdata->rdclass = 0;
    rdata->type = 0;
    rdata->flags = 0;
    OMU_LINK_INIT(rdata, link);
}

void dns_rdata_reset(dns_rdata_t *rdata) {
    REQUIRE(rdata != nullptr);
    // A descriptor still on a list must be unlinked first, since clearing its fields while it is
    // linked would leave an empty record in that list.
    REQUIRE(!OMU_LINK_LINKED(rdata, link));
    REQUIRE(validflags(rdata));
    rdata->data = nullptr;
    rdata->length = 0;
    rdata->rdclass = 0;
    rdata->type = 0;
    rdata->flags = 0;
}

// Copies the descriptor and not the bytes: both records point at the same data afterwards, so that
// storage must outlive the target too. The list link is not copied, and the target stays outside
// any list the source is on.
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target) {
    REQUIRE(src != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE(initialized(target));
    REQUIRE(validflags(src));
    REQUIRE(validflags(target));
    target->data = src->data;
    target->length = src->length;
    target->rdclass = src->rdclass;
    target->type = src->type;
    target->flags = src->flags;
}

// Makes the record borrow the region's bytes. Nothing is copied, so moving or reusing that storage
// changes the record or leaves it dangling. The flags are cleared, which makes it an ordinary
// record and not an update one.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          omu_region_t *r) {
    REQUIRE(rdata != nullptr);
    REQUIRE(initialized(rdata));
    REQUIRE(r != nullptr);
    REQUIRE(validflags(rdata));
    rdata->data = r->base;
    rdata->length = r->length;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = 0;
}

// The region points at the record's own bytes. A caller may advance the region freely without
// touching the descriptor, but writing through it changes the record.
void dns_rdata_toregion(const dns_rdata_t *rdata, omu_region_t *r) {
    REQUIRE(rdata != nullptr);
    REQUIRE(r != nullptr);
    REQUIRE(validflags(rdata));
    r->base = rdata->data;
    r->length = rdata->length;
}

namespace {

// Orders by unsigned bytes, and when one record is a prefix of the other the shorter sorts first:
// 01 02 comes before 01 02 00. The result is narrowed to -1, 0 or 1, since memcmp promises only a
// sign.
int bytecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    unsigned int l = rdata1->length < rdata2->length ? rdata1->length : rdata2->length;
    int order = l == 0 ? 0 : memcmp(rdata1->data, rdata2->data, l);
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    if (rdata1->length == rdata2->length) {
        return 0;
    }
    return rdata1->length < rdata2->length ? -1 : 1;
}

int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2, bool casefold) {
    REQUIRE(rdata1 != nullptr);
    REQUIRE(rdata2 != nullptr);
    // Data must be present even for an empty record. A record made by makeupdate has a null
    // pointer here and so cannot be compared.
    REQUIRE(rdata1->data != nullptr);
    REQUIRE(rdata2->data != nullptr);
    REQUIRE(validflags(rdata1));
    REQUIRE(validflags(rdata2));

    // Class and then type are settled by number first, so a type's own routine sees only two
    // records of the same type and class.
    if (rdata1->rdclass != rdata2->rdclass) {
        return rdata1->rdclass < rdata2->rdclass ? -1 : 1;
    }
    if (rdata1->type != rdata2->type) {
        return rdata1->type < rdata2->type ? -1 : 1;
    }
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata1->type, rdata1->rdclass);
    if (impl != nullptr) {
        // The casefold choice matters only to an implemented type. Without an implementation
        // nothing is known about names inside the data, and both public comparisons give the same
        // byte order.
        return casefold ? impl->casecompare(rdata1, rdata2) : impl->compare(rdata1, rdata2);
    }
    return bytecompare(rdata1, rdata2);
}

}  // namespace

int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare(rdata1, rdata2, false);
}

int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare(rdata1, rdata2, true);
}

dns_rdatatype_t dns_rdata_covers(dns_rdata_t *rdata) {
    REQUIRE(rdata != nullptr);
    REQUIRE(rdata->type == dns_rdatatype_rrsig || rdata->type == dns_rdatatype_sig);
    // The covered type is the first field of both signature records, two bytes in network order:
    // data starting 00 01 covers type 1, an A record. Shorter data is a caller error, not a result
    // code.
    REQUIRE(rdata->length >= 2);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    return dns__rdata::uint16_fromregion(&r);
}

namespace {

constexpr dns_rdataclass_t CLASS_NONE = 254;
constexpr dns_rdataclass_t CLASS_ANY = 255;

// Builds a record without data whose meaning lies in its class and type alone. The update flag
// tells dns_rdata_towire to write nothing for it, and the target must be freshly initialized.
void makeupdate(dns_rdata_t *rdata, dns_rdatatype_t type, dns_rdataclass_t rdclass) {
    REQUIRE(rdata != nullptr);
    REQUIRE(initialized(rdata));
    rdata->data = nullptr;
    rdata->length = 0;
    rdata->flags = DNS_RDATAFLAG_UPDATE;
    rdata->type = type;
    rdata->rdclass = rdclass;
}

}  // namespace

void dns_rdata_exists(dns_rdata_t *rdata, dns_rdatatype_t type) {
    // This produces the same record as dns_rdata_deleterrset. The section it is placed in tells
    // the two apart, as dns_rdata_updateop shows: class ANY reads as "exists" among prerequisites
    // and as "delete" among updates.
    makeupdate(rdata, type, CLASS_ANY);
}

void dns_rdata_notexist(dns_rdata_t *rdata, dns_rdatatype_t type) {
    makeupdate(rdata, type, CLASS_NONE);
}

void dns_rdata_deleterrset(dns_rdata_t *rdata, dns_rdatatype_t type) {
    makeupdate(rdata, type, CLASS_ANY);
}

void dns_rdata_makedelete(dns_rdata_t *rdata) {
    REQUIRE(rdata != nullptr);
    // Unlike the makers above, this keeps the type and the data and sets no flag, because deleting
    // one record has to name its value. The data is therefore still written by dns_rdata_towire,
    // where class 254 no longer matches the look-ups for class IN.
    rdata->rdclass = CLASS_NONE;
}

const char *dns_rdata_updateop(dns_rdata_t *rdata, dns_section_t section) {
    REQUIRE(rdata != nullptr);
    // The section is examined before the class because the same class means different things in
    // each. Type ANY widens the wording from one rrset to the whole domain, except for class NONE
    // among updates, which is "delete" for any type.
    switch (section) {
        case 1:  // prerequisites
            switch (rdata->rdclass) {
                case CLASS_NONE:
                    return rdata->type == dns_rdatatype_any ? "domain doesn't exist"
                                                            : "rrset doesn't exist";
                case CLASS_ANY:
                    return rdata->type == dns_rdatatype_any ? "domain exists"
                                                            : "rrset exists (value independent)";
                default:
                    return "rrset exists (value dependent)";
            }
        case 2:  // updates
            switch (rdata->rdclass) {
                case CLASS_NONE:
                    return "delete";
                case CLASS_ANY:
                    return rdata->type == dns_rdatatype_any ? "delete all rrsets" : "delete rrset";
                default:
                    return "add";
            }
        default:
            return "invalid";
    }
}

// ---------------------------------------------------------------------------
// Wire form.

omu_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                omu_buffer_t *source, dns_decompress_t *dctx, unsigned int options,
                                omu_buffer_t *target) {
    REQUIRE(dctx != nullptr);
    REQUIRE(source != nullptr);
    REQUIRE(target != nullptr);
    if (rdata != nullptr) {
        REQUIRE(initialized(rdata));
        REQUIRE(validflags(rdata));
    }

    // Type 0 is refused as malformed input before either buffer is touched, so there is nothing to
    // roll back.
    if (type == 0) {
        return DNS_R_FORMERR;
    }

    REQUIRE(OMU_BUFFER_VALID(source) && OMU_BUFFER_VALID(target));
    // The active part, [current, active), empty when current is past it.
    const unsigned int length =
        source->current < source->active ? source->active - source->current : 0;
    REQUIRE(length < 65536);
    const unsigned char *data = static_cast<const unsigned char *>(source->base) + source->current;
    // The record's bytes will run from here to the used length after reading. The same offset
    // serves the size check, the roll-back and the region handed to rdata.
    const unsigned int start = target->used;

    // An address of its exact size, or an OPT record without options, is
    // valid as it stands: it is copied whole, which consumes the active
    // part exactly, so none of the checks and roll-back of other records
    // below applies to it.
    if ((rdclass == 1 /* IN */ && ((type == dns_rdatatype_a && length == 4) ||
                                   (type == dns_rdatatype_aaaa && length == 16))) ||
        (type == dns_rdatatype_opt && length == 0)) {
        if (target->length - start < length) return OMU_R_NOSPACE;
        unsigned char *to = static_cast<unsigned char *>(target->base) + start;
        if (length > 0) memcpy(to, data, length);
        target->used = start + length;
        source->current += length;
        if (rdata != nullptr) {
            rdata->data = to;
            rdata->length = length;
            rdata->rdclass = rdclass;
            rdata->type = type;
            rdata->flags = 0;
        }
        return OMU_R_SUCCESS;
    }

    // What a failed reader may have moved: the source's read position and
    // active end, the target's used length (a reader only appends to it).
    const unsigned int source_current = source->current, source_active = source->active;
    const unsigned int target_current = target->current, target_active = target->active;

    omu_result_t result;
    const dns__rdataimpl_t *impl = nullptr;
    if (type == dns_rdatatype_ns || type == dns_rdatatype_cname || type == dns_rdatatype_ptr) {
        // One name, with only the generic reader whatever the class (as
        // for writing, below): read as it reads it, without the look-up.
        result = dns__rdatafield::name_fromwire(type, rdclass, source, dctx, options, target);
    } else if ((impl = dns__rdata_findimpl(type, rdclass)) != nullptr) {
        result = impl->fromwire(rdclass, type, source, dctx, options, target);
    } else if (target->length - start < length) {
        // An unknown type is copied raw, so the space needed is known beforehand and is checked
        // before anything is written. Names that might be inside are not decompressed.
        result = OMU_R_NOSPACE;
    } else {
        if (length > 0) {
            omu_buffer_putmem(target, data, length);
        }
        omu_buffer_forward(source, length);
        result = OMU_R_SUCCESS;
    }

    // A reader may succeed and still leave bytes over, for instance after taking 4 of 5. The
    // stated length and the content then disagree, and the record is refused as a whole.
    if (result == OMU_R_SUCCESS && !dns__rdata::buffer_empty(source)) {
        result = DNS_R_EXTRADATA;
    }
    // Decompressed names can make the stored data longer than the wire
    // data; data that no longer fits a record's 16-bit length is malformed
    // and must not reach the stores, which keep lengths in 16 bits.
    if (result == OMU_R_SUCCESS && target->used - start > 65535) {
        result = DNS_R_FORMERR;
    }

    if (result != OMU_R_SUCCESS) {
        // Only positions are restored. Bytes already written beyond the old used length stay in
        // memory, but they no longer count and the next write covers them.
        source->current = source_current;
        source->active = source_active;
        target->used = start;
        target->current = target_current;
        target->active = target_active;
        return result;
    }
    // The descriptor is filled last, after every check, so a caller never gets one that points at
    // rolled-back data. Its data lies in target's storage and lives as long as that does.
    if (rdata != nullptr) {
        omu_region_t r;
        r.base = omu_buffer_base(target) + start;
        r.length = target->used - start;
        dns_rdata_fromregion(rdata, rdclass, type, &r);
    }
    return OMU_R_SUCCESS;
}

// Appends the record's data to target. A compression context is demanded only on the paths that
// may write names, so raw copies and update records do not look at cctx.
omu_result_t dns_rdata_towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE(validflags(rdata));

    if ((rdata->flags & DNS_RDATAFLAG_UPDATE) != 0) {
        // An update record stands for an empty data part, and data in one would be silently
        // dropped by the return below; the check makes that impossible.
        INSIST(rdata->length == 0);
        return OMU_R_SUCCESS;
    }

    // The commonest records hold no names and go out as they are: an
    // address of its exact size, or OPT options. They skip the look-up of
    // the type's writer, which would copy the same bytes.
    if (rdata->type == dns_rdatatype_opt ||
        (rdata->rdclass == 1 /* IN */ &&
         ((rdata->type == dns_rdatatype_a && rdata->length == 4) ||
          (rdata->type == dns_rdatatype_aaaa && rdata->length == 16)))) {
        if (omu_buffer_availablelength(target) < rdata->length) return OMU_R_NOSPACE;
        if (rdata->length > 0) omu_buffer_putmem(target, rdata->data, rdata->length);
        return OMU_R_SUCCESS;
    }

    // The records that are one name (a delegation's servers, an alias's
    // target, a pointer) have only the generic writer, whatever the class:
    // it is done here, as it does it, without looking it up. A writer
    // that fails has written and recorded nothing of its name; the
    // rollback after it is the one any failed writer gets.
    if (rdata->type == dns_rdatatype_ns || rdata->type == dns_rdatatype_cname ||
        rdata->type == dns_rdatatype_ptr) {
        REQUIRE(cctx != nullptr);
        REQUIRE(rdata->length != 0);
        // The name writer gets a local region, so whatever it does to the region leaves the
        // record's own pointer and length as they were.
        omu_region_t region{rdata->data, rdata->length};
        omu_result_t result =
            dns__rdatafield::name_towire(rdata->type, rdata->rdclass, &region, cctx, target);
        if (result != OMU_R_SUCCESS) {
            // The compression context takes offsets of 16 bits. The check ensures the cast cannot
            // cut the offset short and roll back to the wrong place in the message.
            INSIST(target->used < 65536);
            dns_compress_rollback(cctx, static_cast<uint16_t>(target->used));
        }
        return result;
    }

    // A copy of the buffer descriptor, not of its bytes: assigning it back is enough to take the
    // failed writer's output out of the used part.
    omu_buffer_t st = *target;
    omu_result_t result;
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl != nullptr) {
        REQUIRE(cctx != nullptr);
        result = impl->towire(rdata, cctx, target);
        if (result != OMU_R_SUCCESS) {
            // The names of a record that did not fit must not be pointed at
            // by the records that follow: drop what the writer recorded.
            *target = st;
            // The buffer must be restored before this point, since the roll-back offset is read
            // from it. If a record began at 500 and its writer failed at 530, the offset has to be
            // 500; with 530, names recorded in between would survive and later records could point
            // at them.
            INSIST(target->used < 65536);
            dns_compress_rollback(cctx, static_cast<uint16_t>(target->used));
        }
        return result;
    }
    if (omu_buffer_availablelength(target) < rdata->length) {
        return OMU_R_NOSPACE;
    }
    if (rdata->length > 0) {
        omu_buffer_putmem(target, rdata->data, rdata->length);
    }
    return OMU_R_SUCCESS;
}

// Checks data already in stored form by reading it again as if it had come from the wire, so that
// one set of rules applies to both. The accepted record is appended to target, and the scratch
// descriptor is thrown away.
omu_result_t dns__rdata::rdata_validate(omu_buffer_t *source, omu_buffer_t *target,
                                        dns_rdataclass_t rdclass, dns_rdatatype_t type) {
    dns_decompress_t dctx;
    dns_rdata_t scratch = DNS_RDATA_INIT;
    omu_region_t used;
    omu_buffer_usedregion(source, &used);
    // The buffer is rewound first so that the active part set next starts at its beginning and
    // covers all the bytes written so far.
    omu_buffer_first(source);
    omu_buffer_setactive(source, used.length);
    // Stored data holds no compression pointers, so the context allows none and a pointer found in
    // the data is an error.
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    omu_result_t result = dns_rdata_fromwire(&scratch, rdclass, type, source, &dctx, 0, target);
    dns_decompress_invalidate(&dctx);
    return result;
}

// ---------------------------------------------------------------------------
// Structure forms.

omu_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(target != nullptr);
    if (rdata != nullptr) {
        REQUIRE(initialized(rdata));
        REQUIRE(validflags(rdata));
    }
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(type, rdclass);
    // There is no generic structure form, so an unknown type cannot be converted in either
    // direction. This differs from the wire form, where unknown data is copied raw.
    if (impl == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    omu_buffer_t st = *target;
    omu_result_t result = impl->fromstruct(rdclass, type, source, target);
    if (result != OMU_R_SUCCESS) {
        *target = st;
        return result;
    }
    if (rdata != nullptr) {
        omu_region_t r;
        // The copy taken before the call still holds the old used length, which is where this
        // record begins.
        r.base = omu_buffer_base(target) + st.used;
        r.length = target->used - st.used;
        dns_rdata_fromregion(rdata, rdclass, type, &r);
    }
    return OMU_R_SUCCESS;
}

omu_result_t dns_rdata_tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE(validflags(rdata));
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl == nullptr) {
        return OMU_R_NOTIMPLEMENTED;
    }
    // The memory context goes to the type's routine as it is, null included. The shared helpers
    // name_duporclone and mem_maybedup treat null as "borrow", which ties such a structure to the
    // record's storage.
    return impl->tostruct(rdata, target, mctx);
}

void dns_rdata_freestruct(void *source) {
    REQUIRE(source != nullptr);
    // Every structure form must start with the common header, with its class and type filled in:
    // that is all there is to find the right routine by. A wrong header would free the structure
    // as another type.
    const dns_rdatacommon_t *common = static_cast<const dns_rdatacommon_t *>(source);
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(common->rdtype, common->rdclass);
    if (impl != nullptr) {
        impl->freestruct(source);
    }
}

// ---------------------------------------------------------------------------
// Additional data, digests and check-names.

omu_result_t dns__rdata_noadditional(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg) {
    REQUIRE(rdata != nullptr);
    (void)add;
    (void)arg;
    return OMU_R_SUCCESS;
}

omu_result_t dns_rdata_additionaldata(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg) {
    REQUIRE(rdata != nullptr);
    REQUIRE(add != nullptr);
    REQUIRE(validflags(rdata));
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl == nullptr) {
        // For an unknown type no names can be found in the data, so having nothing to add is
        // success and not an error.
        return OMU_R_SUCCESS;
    }
    return impl->additionaldata(rdata, add, arg);
}

omu_result_t dns_rdata_digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata != nullptr);
    REQUIRE(digest != nullptr);
    REQUIRE(validflags(rdata));
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl != nullptr) {
        return impl->digest(rdata, digest, arg);
    }
    // Without an implementation the raw bytes go to the digest in a single call, in the case they
    // are stored in. The callback's result becomes the result of the function.
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    return digest(arg, &r);
}

omu_boolean_t dns_rdata_checkowner(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                   omu_boolean_t wildcard) {
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(type, rdclass);
    if (impl == nullptr) {
        // A type without an implementation has no rule for its owner name, so every owner is
        // accepted.
        return omu_boolean_true;
    }
    return impl->checkowner(name, rdclass, type, wildcard);
}

omu_boolean_t dns_rdata_checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl == nullptr) {
        // Nothing can be checked, so the record passes, and bad is left as the caller set it.
        return omu_boolean_true;
    }
    return impl->checknames(rdata, owner, bad);
}
