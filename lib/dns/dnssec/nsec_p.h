// The flat type map and its windowed encoding, shared by the NSEC and
// NSEC3 record builders: one bit per type, type 0 of a window in the top
// bit of its first byte.
#pragma once

#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <omu/assertions.h>

#include <cstring>

namespace dns__nsec {

inline void set_bit(unsigned char *array, unsigned int index, unsigned int bit) {
    unsigned int shift = 7 - (index % 8);
    unsigned int mask = 1u << shift;
    if (bit != 0)
        array[index / 8] |= static_cast<unsigned char>(mask);
    else
        array[index / 8] &= static_cast<unsigned char>(~mask & 0xff);
}

inline unsigned int bit_isset(const unsigned char *array, unsigned int index) {
    unsigned int shift = 7 - (index % 8);
    return (array[index / 8] >> shift) & 1u;
}

// Encodes the windows of the flat map at `map` up to the window of type
// `max_type` at `out`, which may lie below `map` by at least 512 bytes: a
// window gains at most 2 bytes over its 32-byte slice, so the output never
// reaches map bytes still to be read. Returns the end of the output.
inline unsigned char *encode_windows(unsigned char *out, const unsigned char *map,
                                     unsigned int max_type) {
    for (unsigned int window = 0; window < 256 && window * 256 <= max_type; window++) {
        const unsigned char *w = map + window * 32;
        int last = 31;
        while (last >= 0 && w[last] == 0) last--;
        if (last < 0) continue;
        *out++ = static_cast<unsigned char>(window);
        *out++ = static_cast<unsigned char>(last + 1);
        // memmove: in the last windows the source may be close behind.
        memmove(out, w, static_cast<size_t>(last) + 1);
        out += last + 1;
    }
    return out;
}

// Whether `type` is set in a windowed bitmap of `len` bytes, which the
// record-data layer has checked (blocks inside the data, lengths 1-32).
inline bool bitmap_has(const unsigned char *typebits, unsigned int len, unsigned int type) {
    unsigned int offset = 0;
    while (offset < len) {
        INSIST(len - offset >= 2);
        unsigned int window = typebits[offset];
        unsigned int wlen = typebits[offset + 1];
        INSIST(wlen >= 1 && wlen <= 32 && len - offset - 2 >= wlen);
        offset += 2;
        if (window * 256 > type) break;
        if ((window + 1) * 256 <= type) {
            offset += wlen;
            continue;
        }
        if (type < window * 256 + wlen * 8) return bit_isset(typebits + offset, type % 256) != 0;
        return false;
    }
    return false;
}

// Whether `type` is set in the bitmap of an NSEC or NSEC3 record (Struct
// its structure form, with `typebits` and `len`) that the record-data
// layer has parsed already.
template <typename Struct>
bool rdata_typepresent(dns_rdata_t *rdata, unsigned int type) {
    Struct st;
    omu_result_t result = dns_rdata_tostruct(rdata, &st, nullptr);
    INSIST(result == OMU_R_SUCCESS);
    bool present = bitmap_has(st.typebits, st.len, type);
    dns_rdata_freestruct(&st);
    return present;
}

// Zone-cut rule shared by both builders: at a delegation point only NS and
// the DNSSEC types belong to the zone above; glue and other data at the
// cut are not proved by the parent's records.
void clear_delegation_types(unsigned char *map, unsigned int max_type);

// Sets in the flat map the bit of every type `node` has in `version`,
// raising *max_type to the highest, and calls `seen(type)` for each. NSEC,
// NSEC3 and RRSIG are left to the builder: their bits say what the new
// record proves, not what the node holds. At a delegation point the types
// the zone above does not own are cleared again. Returns success or the
// failure of the walk.
template <typename Seen>
omu_result_t collect_types(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                           unsigned char *map, unsigned int *max_type, Seen &&seen) {
    dns_rdatasetiter_t *rdsiter = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, version, 0, &rdsiter);
    if (result != OMU_R_SUCCESS) return result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        dns_rdatasetiter_current(rdsiter, &rdataset);
        dns_rdatatype_t type = rdataset.type;
        dns_rdataset_disassociate(&rdataset);
        if (type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3 ||
            type == dns_rdatatype_rrsig)
            continue;
        set_bit(map, type, 1);
        if (type > *max_type) *max_type = type;
        seen(type);
    }
    if (bit_isset(map, dns_rdatatype_ns) && !bit_isset(map, dns_rdatatype_soa))
        clear_delegation_types(map, *max_type);
    dns_rdatasetiter_destroy(&rdsiter);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Whether some record of `rdataset` satisfies `pred(rdata)`, looking no
// further than the first that does; the rdataset is let go.
template <typename Pred>
bool any_rdata(dns_rdataset_t *rdataset, Pred &&pred) {
    bool found = false;
    for (omu_result_t result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        if (pred(&rdata)) {
            found = true;
            break;
        }
    }
    dns_rdataset_disassociate(rdataset);
    return found;
}

// The apex rdataset of `type` in `version`, the origin node let go again:
// success (`rdataset` associated), not found, or the database's failure.
omu_result_t find_apex_rdataset(dns_db_t *db, dns_dbversion_t *version, dns_rdatatype_t type,
                                dns_rdataset_t *rdataset);

}  // namespace dns__nsec
