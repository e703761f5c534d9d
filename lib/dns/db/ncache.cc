// Negative-cache entries: building an entry from the authority section of
// a negative response, rendering its records into a message, and the
// packed rdatasets that present one set of an entry without copying it.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/region.h>
#include <omu/util.h>

#include "db/ncache_p.h"

namespace {

// Packs the SOA, NSEC and NSEC3 proof of a negative response, with signatures, into one cache
// rdataset of type 0, and reads it back. Each record of that entry is a whole set: owner name,
// type, trust byte, record count, then length-prefixed records. Building goes through
// copy_rdataset and close_set into stack buffers that are handed to the database. Every reader
// passes a record through readset before following its lengths, then either renders it to wire
// form or binds a packed rdataset whose cursor walks the entry's own bytes. Such rdatasets borrow
// those bytes and hold no reference to the entry.
constexpr dns_rcode_t RCODE_NXDOMAIN = 3;

// Reads a big-endian 16-bit value a byte at a time, so p needs no alignment: bytes 01 02 give 258.
// The caller must know that two bytes are there.
uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>((static_cast<unsigned int>(p[0]) << 8) | p[1]);
}

// One packed set read from the bytes of one record of an entry.
struct packedset {
    omu_region_t owner;      // the owner's wire bytes
    dns_rdatatype_t type;    // the set's type
    dns_trust_t trust;       // the trust byte
    unsigned int count;      // records
    unsigned char *countp;   // the count field (the trust byte is just before it)
    dns_rdatatype_t covers;  // RRSIG: what the first signature covers, else 0
};

// Reads and checks one packed set. Every entry this module makes is well
// formed, but an entry may also have been loaded from a file, so the bytes
// are checked before any cursor is set over them: a packed rdataset never
// reads outside its set.
omu_result_t readset(const omu_region_t *r, packedset *set) {
    // Walks the owner name label by label, then the fixed fields, then each record's length. The
    // smallest valid set is six bytes: a root owner (n = 1), type, trust and a count of 0, which
    // leaves pos at 6, equal to the length.
    const unsigned char *base = r->base;
    const unsigned int length = r->length;
    unsigned int n = 0;
    for (;;) {
        if (n >= length) return OMU_R_UNEXPECTEDEND;
        unsigned int label = base[n];
        // Only plain labels: no compression pointers or extended types.
        if (label > DNS_NAME_MAXLABEL) return OMU_R_RANGE;
        // Steps over the length byte and the label. A label running past the end is caught by the
        // bounds test at the top of the next pass, before another byte is read.
        n += label + 1;
        if (n > DNS_NAME_MAXWIRE) return OMU_R_RANGE;
        if (label == 0) break;
    }
    // Two bytes of type, one of trust and two of count. n can't exceed length here, because the
    // terminating zero byte was itself in bounds, so the unsigned subtraction doesn't wrap.
    if (length - n < 5) return OMU_R_UNEXPECTEDEND;
    set->owner.base = r->base;
    set->owner.length = n;
    set->type = get16(base + n);
    set->trust = base[n + 2];
    // The byte is rejected when it lies above the highest trust level, so later code never holds
    // an out-of-range dns_trust_t.
    if (set->trust > dns_trust_ultimate) return OMU_R_RANGE;
    set->countp = r->base + n + 3;
    set->count = get16(base + n + 3);
    set->covers = 0;
    // pos stays at or below length through the whole loop; each advance is preceded by a test that
    // enough bytes remain, which keeps the subtractions below from wrapping.
    unsigned int pos = n + 5;
    for (unsigned int i = 0; i < set->count; i++) {
        if (length - pos < 2) return OMU_R_UNEXPECTEDEND;
        unsigned int len = get16(base + pos);
        pos += 2;
        if (length - pos < len) return OMU_R_UNEXPECTEDEND;
        if (i == 0 && set->type == dns_rdatatype_rrsig) {
            // The fixed part of a signature is 18 bytes.
            if (len < 18) return OMU_R_RANGE;
            // An RRSIG's data begins with the type it covers. Only the first signature is looked
            // at, and its type stands for the whole set.
            set->covers = get16(base + pos);
        }
        pos += len;
    }
    // The records must fill the region exactly; leftover bytes mean that the count and the data
    // disagree.
    if (pos != length) return OMU_R_RANGE;
    // Without a signature there would be no covered type to report, so an empty RRSIG set is
    // refused, while other types may have a count of 0.
    if (set->type == dns_rdatatype_rrsig && set->count == 0) return OMU_R_RANGE;
    return OMU_R_SUCCESS;
}

// ---- Packed rdatasets ----
//
// private3: the set's count field; privateuint4: records left after the
// current one; private5: the current record's length field (null when no
// record is current).

void packed_disassociate(dns_rdataset_t *rdataset) {
    // Nothing to release: the rdataset only points into the entry's bytes and took no reference
    // when bound. The entry must therefore outlive every packed rdataset made from it.
    OMU_UNUSED(rdataset);
}

// Puts the cursor on the first record, directly after the two count bytes. With a count of 3,
// privateuint4 becomes 2, the number of steps packed_next may still take.
omu_result_t packed_first(dns_rdataset_t *rdataset) {
    unsigned char *countp = static_cast<unsigned char *>(rdataset->private3);
    unsigned int count = get16(countp);
    if (count == 0) {
        rdataset->private5 = nullptr;
        rdataset->privateuint4 = 0;
        return OMU_R_NOMORE;
    }
    rdataset->privateuint4 = count - 1;
    rdataset->private5 = countp + 2;
    return OMU_R_SUCCESS;
}

// Moves by the current record's own length: a record of 4 data bytes is followed by the next one 6
// bytes on. Past the last record the cursor becomes null, so further calls keep returning
// OMU_R_NOMORE and packed_current fails its check.
omu_result_t packed_next(dns_rdataset_t *rdataset) {
    unsigned char *rec = static_cast<unsigned char *>(rdataset->private5);
    if (rec == nullptr || rdataset->privateuint4 == 0) {
        rdataset->private5 = nullptr;
        return OMU_R_NOMORE;
    }
    rdataset->privateuint4--;
    rdataset->private5 = rec + 2 + get16(rec);
    return OMU_R_SUCCESS;
}

// The rdata points straight at the entry's bytes, past the length field, so it is valid only as
// long as they are. A successful packed_first or packed_next must come before it.
void packed_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    unsigned char *rec = static_cast<unsigned char *>(rdataset->private5);
    REQUIRE(rec != nullptr);
    omu_region_t r = {rec + 2, get16(rec)};
    dns_rdata_fromregion(rdata, rdataset->rdclass, rdataset->type, &r);
}

void packed_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    // The struct copy would overwrite the target's list links with the source's and corrupt
    // whatever list the target is on, so they are saved and put back.
    auto link = target->link;
    *target = *source;
    target->link = link;
    // The clone starts with no current record; its user must call first, and the source's position
    // isn't disturbed.
    target->privateuint4 = 0;
    target->private5 = nullptr;
}

// Taken from the stored count field, so it works without a cursor and doesn't move one.
unsigned int packed_count(dns_rdataset_t *rdataset) {
    return get16(static_cast<unsigned char *>(rdataset->private3));
}

// The trust byte inside the entry is not written: the entry's bytes are
// stored by the cache and read by any number of threads without a lock,
// so an in-place write would race with them (and would change a stored
// record that the cache compares and copies as immutable). Only this
// handle's trust changes; the cache keeps a raised trust by storing a new
// entry.
void packed_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
    rdataset->trust = trust;
}

// The slots are positional, so their order must match the declaration of dns_rdatasetmethods_t.
// Null slots are operations that packed rdatasets don't offer.
dns_rdatasetmethods_t rdataset_methods = {
    packed_disassociate,
    packed_first,
    packed_next,
    packed_current,
    packed_clone,
    packed_count,
    nullptr,  // addnoqname
    nullptr,  // getnoqname
    nullptr,  // addclosest
    nullptr,  // getclosest
    nullptr,  // getadditional
    nullptr,  // setadditional
    nullptr,  // putadditional
    packed_settrust,
    nullptr,  // expire
};

// Sets up rdataset over a set that readset has accepted; the cursor functions do no bounds checks
// of their own and rely on that. Class and TTL come from the entry, since a packed set stores
// neither, while the trust is the set's own and may be higher than the entry's.
void bind_packed(dns_rdataset_t *entry, const packedset &set, dns_rdatatype_t covers,
                 dns_rdataset_t *rdataset) {
    rdataset->methods = &rdataset_methods;
    rdataset->rdclass = entry->rdclass;
    rdataset->type = set.type;
    rdataset->covers = covers;
    rdataset->ttl = entry->ttl;
    rdataset->trust = set.trust;
    rdataset->attributes = 0;
    rdataset->private1 = nullptr;
    rdataset->private2 = nullptr;
    rdataset->private3 = set.countp;
    rdataset->privateuint4 = 0;
    rdataset->private5 = nullptr;
    rdataset->private6 = nullptr;
}

// Finds the set of an entry matching `match`; binds `rdataset` to it.
template <typename Match>
omu_result_t findset(dns_rdataset_t *ncacherdataset, dns_rdataset_t *rdataset, bool sig,
                     Match match) {
    // Iterating a clone leaves the caller's position in the entry alone. It is disassociated on
    // every way out.
    dns_rdataset_t clone;
    dns_rdataset_init(&clone);
    dns_rdataset_clone(ncacherdataset, &clone);
    omu_result_t result = dns_rdataset_first(&clone);
    while (result == OMU_R_SUCCESS) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&clone, &rdata);
        omu_region_t r;
        dns_rdata_toregion(&rdata, &r);
        packedset set;
        // A set that fails the check is passed over and the search goes on with the next one.
        if (readset(&r, &set) == OMU_R_SUCCESS) {
            dns_name_t owner;
            dns_name_init(&owner, nullptr);
            dns_name_fromregion(&owner, &set.owner);
            if (match(owner, set)) {
                // set.covers is 0 except for signatures, and is passed on only when a signature
                // lookup asked for it.
                bind_packed(ncacherdataset, set, sig ? set.covers : 0, rdataset);
                dns_rdataset_disassociate(&clone);
                return OMU_R_SUCCESS;
            }
        }
        result = dns_rdataset_next(&clone);
    }
    dns_rdataset_disassociate(&clone);
    // Running out of sets means no match; other iteration errors reach the caller as they are.
    return result == OMU_R_NOMORE ? OMU_R_NOTFOUND : result;
}

// ---- Building ----

// Appends the records of `rdataset`: a 2-byte count, then each record as a
// 2-byte length and its data. The count written is the number of records
// the iteration gave.
omu_result_t copy_rdataset(dns_rdataset_t *rdataset, omu_buffer_t *buffer) {
    if (omu_buffer_availablelength(buffer) < 2) return OMU_R_NOSPACE;
    // The count isn't known until the iteration ends, so its place is remembered, filled with 0,
    // and patched last.
    unsigned char *countp = omu_buffer_used(buffer);
    omu_buffer_putuint16(buffer, 0);
    unsigned int count = 0;
    omu_result_t result = dns_rdataset_first(rdataset);
    while (result == OMU_R_SUCCESS) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        omu_region_t r;
        dns_rdata_toregion(&rdata, &r);
        // This test must come first: the next one subtracts 2 from the available length, which
        // would wrap if fewer than 2 bytes were left.
        if (omu_buffer_availablelength(buffer) < 2) return OMU_R_NOSPACE;
        // A record's length is below the buffer's size, so 16 bits hold it.
        if (omu_buffer_availablelength(buffer) - 2 < r.length) return OMU_R_NOSPACE;
        omu_buffer_putuint16(buffer, static_cast<uint16_t>(r.length));
        omu_buffer_putmem(buffer, r.base, r.length);
        count++;
        result = dns_rdataset_next(rdataset);
    }
    // Only OMU_R_NOMORE means that all records were copied; stopping on another error leaves the
    // count at 0 and the caller must drop the buffer.
    if (result != OMU_R_NOMORE) return result;
    if (count > 0xffff) return OMU_R_NOSPACE;
    // Stored high byte first to match get16: 258 records are written as 01 02.
    countp[0] = static_cast<unsigned char>(count >> 8);
    countp[1] = static_cast<unsigned char>(count);
    return OMU_R_SUCCESS;
}

// Makes the bytes appended since the last set the next record of the
// entry.
omu_result_t close_set(omu_buffer_t *buffer, dns_rdata_t *slots, unsigned int *nslots,
                       dns_rdataclass_t rdclass, dns_rdatalist_t *list) {
    // slots is a fixed array of DNS_NCACHE_MAXSETS elements, so an entry with more sets is refused
    // rather than cut short.
    if (*nslots >= DNS_NCACHE_MAXSETS) return OMU_R_NOSPACE;
    omu_region_t r;
    // The region from the buffer's current mark to its used end is the set just written. Moving
    // the mark forward afterwards makes the next set start there: after a first set of 60 bytes,
    // the second begins at offset 60.
    omu_buffer_remainingregion(buffer, &r);
    dns_rdata_t *rdata = &slots[(*nslots)++];
    dns_rdata_init(rdata);
    dns_rdata_fromregion(rdata, rdclass, 0, &r);
    OMU_LIST_APPEND(list->rdata, rdata, link);
    omu_buffer_forward(buffer, r.length);
    return OMU_R_SUCCESS;
}

}  // namespace

// Lets other code of the module apply readset's format check, for instance to bytes that were not
// built here; the parsed fields are discarded.
omu_result_t dns__ncache_checkset(const omu_region_t *r) {
    REQUIRE(r != nullptr);
    packedset set;
    return readset(r, &set);
}

omu_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                            dns_rdatatype_t covers, omu_stdtime_t now, dns_ttl_t maxttl,
                            dns_rdataset_t *addedrdataset) {
    return dns_ncache_addoptout(message, cache, node, covers, now, maxttl, omu_boolean_false,
                                addedrdataset);
}

// Collects the marked proof sets of the authority section into one entry and adds it to the cache
// node. The database is touched only at the end, so running out of space or a failed iteration
// returns with the cache unchanged. The message must already have its NCACHE attributes set on
// both names and rdatasets.
omu_result_t dns_ncache_addoptout(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                                  dns_rdatatype_t covers, omu_stdtime_t now, dns_ttl_t maxttl,
                                  omu_boolean_t optout, dns_rdataset_t *addedrdataset) {
    REQUIRE(message != nullptr);
    REQUIRE(cache != nullptr);
    REQUIRE(node != nullptr);

    const dns_rdataclass_t rdclass = dns_db_class(cache);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = rdclass;
    list.type = 0;
    // The entry has type 0 and covers names the type being denied.
    list.covers = covers;
    list.ttl = maxttl;

    dns_ttl_t ttl = maxttl;
    // Lies above any value a trust byte can hold, so the first kept set lowers it and a value
    // still at 0xffff later shows that no set was kept.
    unsigned int trust = 0xffff;  // nothing kept yet
    unsigned char data[DNS_NCACHE_BUFSIZE];
    omu_buffer_t buffer;
    omu_buffer_init(&buffer, data, sizeof(data));
    dns_rdata_t slots[DNS_NCACHE_MAXSETS];
    unsigned int nslots = 0;
    omu_result_t result;

    if (message->counts[DNS_SECTION_AUTHORITY] > 0) {
        result = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
        while (result == OMU_R_SUCCESS) {
            dns_name_t *name = nullptr;
            dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
            if ((name->attributes & DNS_NAMEATTR_NCACHE) != 0) {
                for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                     rds = OMU_LIST_NEXT(rds, link)) {
                    if ((rds->attributes & DNS_RDATASETATTR_NCACHE) == 0) continue;
                    // A signature is judged by what it covers, so the RRSIG of an NSEC is kept
                    // along with the NSEC and the RRSIG of another type is skipped.
                    dns_rdatatype_t type =
                        rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
                    if (type != dns_rdatatype_soa && type != dns_rdatatype_nsec &&
                        type != dns_rdatatype_nsec3)
                        continue;
                    // The entry lives no longer than its shortest-lived part and is trusted no
                    // more than its weakest: with maxttl 3600, an SOA at 900 and its signature at
                    // 600, the TTL becomes 600.
                    if (rds->ttl < ttl) ttl = rds->ttl;
                    if (rds->trust < trust) trust = rds->trust;
                    omu_region_t r;
                    dns_name_toregion(name, &r);
                    if (omu_buffer_availablelength(&buffer) < r.length) return OMU_R_NOSPACE;
                    // From here the write order is the layout readset expects: owner, type, trust,
                    // then the count and records from copy_rdataset.
                    omu_buffer_putmem(&buffer, r.base, r.length);
                    if (omu_buffer_availablelength(&buffer) < 3) return OMU_R_NOSPACE;
                    omu_buffer_putuint16(&buffer, rds->type);
                    omu_buffer_putuint8(&buffer, static_cast<uint8_t>(rds->trust & 0xff));
                    result = copy_rdataset(rds, &buffer);
                    if (result != OMU_R_SUCCESS) return result;
                    // Each rdataset becomes its own record, so an owner with both an NSEC and its
                    // signatures is written twice, once for each set.
                    result = close_set(&buffer, slots, &nslots, rdclass, &list);
                    if (result != OMU_R_SUCCESS) return result;
                }
            }
            result = dns_message_nextname(message, DNS_SECTION_AUTHORITY);
        }
        if (result != OMU_R_NOMORE) return result;
    }

    if (trust == 0xffff) {
        // No proof: the set of the root name with no records. An
        // authoritative answer with no answers is trusted as such.
        ttl = 0;
        if ((message->flags & DNS_MESSAGEFLAG_AA) != 0 && message->counts[DNS_SECTION_ANSWER] == 0)
            trust = dns_trust_authauthority;
        else
            trust = dns_trust_additional;
        if (omu_buffer_availablelength(&buffer) < 1) return OMU_R_NOSPACE;
        // The single zero byte is the root name in wire form; with type 0, the trust and a count
        // of 0 it makes a six-byte set, so the entry still has one record.
        omu_buffer_putuint8(&buffer, 0);
        if (omu_buffer_availablelength(&buffer) < 5) return OMU_R_NOSPACE;
        omu_buffer_putuint16(&buffer, 0);
        omu_buffer_putuint8(&buffer, static_cast<uint8_t>(trust));
        omu_buffer_putuint16(&buffer, 0);
        result = close_set(&buffer, slots, &nslots, rdclass, &list);
        if (result != OMU_R_SUCCESS) return result;
    }

    // Replaces the provisional maxttl with the minimum found, or with 0 when there was no proof.
    list.ttl = ttl;
    dns_rdataset_t ncrdataset;
    dns_rdataset_init(&ncrdataset);
    RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &ncrdataset) == OMU_R_SUCCESS);
    ncrdataset.trust = static_cast<dns_trust_t>(trust);
    // The attributes are the only place where the entry keeps the difference between a name that
    // doesn't exist and a type missing at an existing name.
    if (message->rcode == RCODE_NXDOMAIN) ncrdataset.attributes |= DNS_RDATASETATTR_NXDOMAIN;
    if (optout) ncrdataset.attributes |= DNS_RDATASETATTR_OPTOUT;

    // ncrdataset still points into data, slots and list on this stack frame, so it must be added
    // and disassociated before returning.
    result = dns_db_addrdataset(cache, node, nullptr, now, &ncrdataset, 0, addedrdataset);
    dns_rdataset_disassociate(&ncrdataset);
    return result;
}

// Renders every record of every set, giving each the entry's class and TTL, and reports how many
// were written. It is all or nothing: on failure the target and compression state are rolled back
// and the count is 0.
omu_result_t dns_ncache_towire(dns_rdataset_t *rdataset, dns_compress_t *cctx, omu_buffer_t *target,
                               unsigned int options, unsigned int *countp) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(rdataset->type == 0);
    REQUIRE(cctx != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));
    REQUIRE(countp != nullptr);

    const unsigned int savedused = target->used;
    unsigned int count = 0;
    omu_result_t result = dns_rdataset_first(rdataset);
    while (result == OMU_R_SUCCESS) {
        dns_rdata_t entry = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &entry);
        omu_region_t r;
        dns_rdata_toregion(&entry, &r);
        packedset set;
        // The check has to pass before the loop below, which follows the stored lengths without
        // testing them again.
        result = readset(&r, &set);
        if (result != OMU_R_SUCCESS) {
            result = OMU_R_UNEXPECTEDEND;
            goto rollback;
        }
        {
            dns_name_t owner;
            dns_name_init(&owner, nullptr);
            dns_name_fromregion(&owner, &set.owner);
            const bool omit =
                (options & DNS_NCACHETOWIRE_OMITDNSSEC) != 0 && dns_rdatatype_isdnssec(set.type);
            // Records start right after the two-byte count. rec is advanced before the omit test,
            // so skipped records are still stepped over.
            const unsigned char *rec = set.countp + 2;
            for (unsigned int i = 0; i < set.count; i++) {
                unsigned int len = get16(rec);
                omu_region_t data = {const_cast<unsigned char *>(rec) + 2, len};
                rec += 2 + len;
                if (omit) continue;
                // Set again for each record, because rendering the rdata uses the same cctx and
                // the owner name must be written with compression allowed.
                dns_compress_setmethods(cctx, DNS_COMPRESS_GLOBAL14);
                result = dns_name_towire(&owner, cctx, target);
                if (result != OMU_R_SUCCESS) goto rollback;
                // Room for type (2), class (2), TTL (4) and data length (2), tested once for all
                // four writes.
                if (omu_buffer_availablelength(target) < 10) {
                    result = OMU_R_NOSPACE;
                    goto rollback;
                }
                omu_buffer_putuint16(target, set.type);
                omu_buffer_putuint16(target, rdataset->rdclass);
                omu_buffer_putuint32(target, rdataset->ttl);
                // The data length is known only after rendering, since compression can shorten
                // names inside the data. A zero is written here and patched below.
                const unsigned int lenpos = target->used;
                omu_buffer_putuint16(target, 0);
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdata_fromregion(&rdata, rdataset->rdclass, set.type, &data);
                result = dns_rdata_towire(&rdata, cctx, target);
                if (result != OMU_R_SUCCESS) goto rollback;
                // Takes off the length field itself: with lenpos 100 and used at 106 after
                // rendering, 4 data bytes were written.
                const unsigned int written = target->used - lenpos - 2;
                INSIST(written <= 0xffff);
                unsigned char *lp = omu_buffer_base(target) + lenpos;
                lp[0] = static_cast<unsigned char>(written >> 8);
                lp[1] = static_cast<unsigned char>(written);
                count++;
            }
        }
        result = dns_rdataset_next(rdataset);
    }
    if (result != OMU_R_NOMORE) goto rollback;
    *countp = count;
    return OMU_R_SUCCESS;

rollback:
    // Names recorded since savedused must be forgotten along with the bytes, or later names could
    // be compressed to point at data no longer there. The offset parameter has 16 bits, so a
    // larger position is clamped instead of wrapping to a small one and dropping earlier names
    // too.
    dns_compress_rollback(cctx, static_cast<omu_uint16_t>(savedused > 0xffff ? 0xffff : savedused));
    target->used = savedused;
    *countp = 0;
    return result;
}

omu_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, dns_name_t *name,
                                    dns_rdatatype_t type, dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(ncacherdataset));
    REQUIRE(ncacherdataset->methods != nullptr);
    REQUIRE(ncacherdataset->type == 0);
    REQUIRE(name != nullptr);
    // Signatures need a covered type to tell their sets apart, so they are looked up through
    // dns_ncache_getsigrdataset.
    REQUIRE(type != dns_rdatatype_rrsig);
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    // The target must be unbound, because binding overwrites its fields without releasing
    // anything.
    REQUIRE(rdataset->methods == nullptr);
    return findset(ncacherdataset, rdataset, false,
                   [&](const dns_name_t &owner, const packedset &set) {
                       // The cheap type comparison runs first, so names are compared only for sets
                       // of the right type.
                       return set.type == type && dns_name_equal(&owner, name);
                   });
}

omu_result_t dns_ncache_getsigrdataset(dns_rdataset_t *ncacherdataset, dns_name_t *name,
                                       dns_rdatatype_t covers, dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(ncacherdataset));
    REQUIRE(ncacherdataset->methods != nullptr);
    REQUIRE(ncacherdataset->type == 0);
    REQUIRE(name != nullptr);
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);
    return findset(ncacherdataset, rdataset, true,
                   [&](const dns_name_t &owner, const packedset &set) {
                       // An owner can have several RRSIG sets, one for each covered type, so type
                       // and owner alone wouldn't pick out one.
                       return set.type == dns_rdatatype_rrsig && set.covers == covers &&
                              dns_name_equal(&owner, name);
                   });
}

// Presents the set at the caller's own position in the entry, without a search. The caller steps
// through the entry with dns_rdataset_first and dns_rdataset_next and calls this after each
// success.
void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found,
                        dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASET_VALID(ncacherdataset));
    REQUIRE(ncacherdataset->methods != nullptr);
    REQUIRE(ncacherdataset->type == 0);
    REQUIRE(found != nullptr);
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);

    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(ncacherdataset, &rdata);
    omu_region_t r;
    dns_rdata_toregion(&rdata, &r);
    packedset set;
    if (readset(&r, &set) != OMU_R_SUCCESS) return;
    dns_name_fromregion(found, &set.owner);
    // covers is passed as read: the covered type for a signature set and 0 for others, so the
    // caller can tell them apart.
    bind_packed(ncacherdataset, set, set.covers, rdataset);
}
