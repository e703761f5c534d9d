// Type lists in record data: the windowed type bitmap that ends NSEC and
// NSEC3 data (reading a list of mnemonics into it, checking it, writing it
// as text), and the text of a single type in the fields and lists of the
// DNSSEC types, chosen so that what is written always reads back.
#pragma once

#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>

#include <cstdio>
#include <cstring>

#include "rdata/rdata_p.h"

namespace dns__typebitmap {

// Bytes of a map with one bit per type number.
inline constexpr unsigned int mapsize = 65536 / 8;

// A reserved type's mnemonic is refused by the mnemonic reader, so it is
// never written where it would have to be read back.
inline bool writable_mnemonic(dns_rdatatype_t type) {
    return dns_rdatatype_isknown(type) &&
           (dns_rdatatype_attributes(type) & DNS_TYPEATTR_RESERVED) == 0;
}

// A type in an NSEC or NSEC3 list, a covered-type field or a record line's
// type column: its mnemonic, or "TYPE<n>" for a type without a mnemonic
// that reads back.
[[nodiscard]] inline omu_result_t listtype_totext(dns_rdatatype_t type, omu_buffer_t *target) {
    if (writable_mnemonic(type)) return dns_rdatatype_totext(type, target);
    char buf[sizeof("TYPE65535")];
    snprintf(buf, sizeof(buf), "TYPE%u", static_cast<unsigned int>(type));
    return dns__rdata::str_totext(buf, target);
}

// A type in an NXT list: its mnemonic, or the bare decimal number, which
// that reader takes.
[[nodiscard]] inline omu_result_t numtype_totext(dns_rdatatype_t type, omu_buffer_t *target) {
    if (type != 0 && writable_mnemonic(type)) return dns_rdatatype_totext(type, target);
    char buf[sizeof("65535")];
    snprintf(buf, sizeof(buf), "%u", static_cast<unsigned int>(type));
    return dns__rdata::str_totext(buf, target);
}

// Whether `length` bytes at `base` form a valid windowed bitmap: blocks of
// window, length (1 to 32) and bitmap bytes, windows strictly increasing,
// each block inside the data with a non-zero last byte. An empty bitmap is
// valid only with `allow_empty`.
inline bool bitmap_valid(const unsigned char *base, unsigned int length, bool allow_empty) {
    if (length == 0) return allow_empty;
    unsigned int offset = 0;
    int previous = -1;
    while (offset < length) {
        if (length - offset < 2) return false;
        unsigned int window = base[offset];
        unsigned int len = base[offset + 1];
        if (static_cast<int>(window) <= previous) return false;
        if (len < 1 || len > 32) return false;
        if (length - offset - 2 < len) return false;
        if (base[offset + 1 + len] == 0) return false;
        previous = static_cast<int>(window);
        offset += 2 + len;
    }
    return true;
}

// Reads type mnemonics (and TYPE<n>) up to the end of the line and appends
// their windowed bitmap: one block per window that holds a type, in window
// order; repeats and order of the list do not matter. The token that ends
// the list is pushed back. A token the mnemonic reader refuses (a reserved
// mnemonic included: "not implemented") is pushed back and its result
// returned. *count receives the number of tokens read.
[[nodiscard]] inline omu_result_t typelist_fromtext(omu_lex_t *lexer, omu_buffer_t *target,
                                                    unsigned int *count) {
    unsigned char map[mapsize];
    memset(map, 0, sizeof(map));
    unsigned int n = 0;
    omu_token_t token;
    for (;;) {
        omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) break;
        dns_rdatatype_t type;
        result = dns_rdatatype_fromtext(&type, &token.value.as_textregion);
        if (result != OMU_R_SUCCESS) {
            omu_lex_ungettoken(lexer, &token);
            return result;
        }
        map[type / 8] |= static_cast<unsigned char>(0x80 >> (type % 8));
        n++;
    }
    omu_lex_ungettoken(lexer, &token);
    *count = n;
    for (unsigned int window = 0; window < 256; window++) {
        const unsigned char *w = map + window * 32;
        int last = 31;
        while (last >= 0 && w[last] == 0) last--;
        if (last < 0) continue;
        omu_result_t result = dns__rdata::uint8_tobuffer(window, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(static_cast<uint32_t>(last + 1), target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::mem_tobuffer(target, w, static_cast<unsigned int>(last + 1));
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Writes " <type>" for every type of a valid bitmap (asserted), in order.
[[nodiscard]] inline omu_result_t bitmap_totext(const omu_region_t *bitmap, omu_buffer_t *target) {
    INSIST(bitmap_valid(bitmap->base, bitmap->length, true));
    unsigned int offset = 0;
    while (offset < bitmap->length) {
        unsigned int window = bitmap->base[offset];
        unsigned int len = bitmap->base[offset + 1];
        const unsigned char *bits = bitmap->base + offset + 2;
        for (unsigned int i = 0; i < len; i++) {
            if (bits[i] == 0) continue;
            for (unsigned int j = 0; j < 8; j++) {
                if ((bits[i] & (0x80 >> j)) == 0) continue;
                omu_result_t result = dns__rdata::str_totext(" ", target);
                if (result != OMU_R_SUCCESS) return result;
                result =
                    listtype_totext(static_cast<dns_rdatatype_t>(window * 256 + i * 8 + j), target);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
        offset += 2 + len;
    }
    return OMU_R_SUCCESS;
}

}  // namespace dns__typebitmap
