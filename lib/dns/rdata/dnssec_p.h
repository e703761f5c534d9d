// Small pieces the DNSSEC and transaction record types share: fixed-width
// wire copies, number, time and decimal tokens read with the push-back
// rule, and numbers written as text.
#pragma once

#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/time.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>

#include <cstdio>
#include <cstring>

#include "rdata/opaque_p.h"
#include "rdata/rdata_p.h"

namespace dns__dnssec {

// Drops the first `n` bytes of a region that holds at least that many.
inline void consume(omu_region_t *region, unsigned int n) {
    INSIST(region->length >= n);
    region->base += n;
    region->length -= n;
}

// Reads a 32-bit big-endian number at the start of a region and drops it.
inline uint32_t uint32_consume(omu_region_t *region) {
    uint32_t value = dns__rdata::uint32_fromregion(region);
    consume(region, 4);
    return value;
}

// Moves `n` bytes from the source's active region to target.
// OMU_R_UNEXPECTEDEND when fewer are left, OMU_R_NOSPACE without room.
[[nodiscard]] inline omu_result_t copy_fixed(omu_buffer_t *source, omu_buffer_t *target,
                                             unsigned int n) {
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length < n) return OMU_R_UNEXPECTEDEND;
    if (n == 0) return OMU_R_SUCCESS;
    omu_result_t result = dns__rdata::mem_tobuffer(target, sr.base, n);
    if (result == OMU_R_SUCCESS) omu_buffer_forward(source, n);
    return result;
}

// Moves a 16-bit length and the bytes it counts from source to target.
// OMU_R_UNEXPECTEDEND when either runs past the end.
[[nodiscard]] inline omu_result_t copy_counted16(omu_buffer_t *source, omu_buffer_t *target) {
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length < 2) return OMU_R_UNEXPECTEDEND;
    unsigned int n = dns__rdata::uint16_fromregion(&sr);
    if (sr.length < 2 + n) return OMU_R_UNEXPECTEDEND;
    return copy_fixed(source, target, 2 + n);
}

// Reads a number token and writes it with `width` bytes (1, 2 or 4). A
// value above what the width holds pushes the token back and gives
// OMU_R_RANGE; the lexer's own failures come back unchanged.
[[nodiscard]] inline omu_result_t number_fromtext(omu_lex_t *lexer, unsigned int width,
                                                  omu_buffer_t *target,
                                                  unsigned long *valuep = nullptr) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    unsigned long value = token.value.as_ulong;
    unsigned long max = width == 1 ? 0xffUL : width == 2 ? 0xffffUL : 0xffffffffUL;
    if (value > max) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    if (valuep != nullptr) *valuep = value;
    uint32_t v = static_cast<uint32_t>(value);
    switch (width) {
        case 1:
            return dns__rdata::uint8_tobuffer(v, target);
        case 2:
            return dns__rdata::uint16_tobuffer(v, target);
        default:
            return dns__rdata::uint32_tobuffer(v, target);
    }
}

// Reads a DNSSEC algorithm in the forms dns_secalg_fromtext takes and writes
// it as one byte; a token that is no algorithm is pushed back. The value
// goes to *valuep when asked for.
[[nodiscard]] inline omu_result_t algorithm_fromtext(omu_lex_t *lexer, omu_buffer_t *target,
                                                     dns_secalg_t *valuep = nullptr) {
    dns_secalg_t algorithm;
    omu_result_t result = dns__rdata::mnemonic_fromtext(lexer, dns_secalg_fromtext, &algorithm);
    if (result != OMU_R_SUCCESS) return result;
    if (valuep != nullptr) *valuep = algorithm;
    return dns__rdata::uint8_tobuffer(algorithm, target);
}

// Reads a fourteen-digit time token (YYYYMMDDHHMMSS, UTC) and writes its
// low 32 bits; a token that is no such time is pushed back.
[[nodiscard]] inline omu_result_t time_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    omu_uint32_t when;
    // Token text is NUL-terminated by the lexer.
    result = dns_time32_fromtext(token.value.as_textregion.base, &when);
    if (result != OMU_R_SUCCESS) {
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    return dns__rdata::uint32_tobuffer(when, target);
}

// Reads `text` as a signed decimal number the way strtol does in base 10:
// an optional sign, then digits, nothing after them. False when there are
// no digits or characters follow; *valuep saturates far outside 32 bits,
// so any range test of the caller still sees the true side.
inline bool decimal_fromtext(const char *text, size_t length, long long *valuep) {
    size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    if (i == length) return false;
    long long value = 0;
    for (; i < length; i++) {
        int d = dns__rdata::decvalue(text[i]);
        if (d < 0) return false;
        if (value < (1LL << 40)) value = value * 10 + d;
    }
    *valuep = negative ? -value : value;
    return true;
}

// Appends an unsigned number in decimal, with `suffix` after it.
[[nodiscard]] inline omu_result_t number_totext(unsigned long long value, const char *suffix,
                                                omu_buffer_t *target) {
    char buf[sizeof("18446744073709551615") + 4];
    snprintf(buf, sizeof(buf), "%llu%s", value, suffix);
    return dns__rdata::str_totext(buf, target);
}

}  // namespace dns__dnssec
