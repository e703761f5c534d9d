// The flat type map and its windowed encoding, shared by the NSEC and
// NSEC3 record builders: one bit per type, type 0 of a window in the top
// bit of its first byte.
#pragma once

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

// Zone-cut rule shared by both builders: at a delegation point only NS and
// the DNSSEC types belong to the zone above; glue and other data at the
// cut are not proved by the parent's records.
void clear_delegation_types(unsigned char *map, unsigned int max_type);

}  // namespace dns__nsec
