// Pieces the transaction records TKEY (249) and TSIG (250) share: the
// error field read as a TSIG response code or a decimal number, and
// written as the code's mnemonic; the counted fields (a 16-bit length and
// that many bytes, base64 in text) of key, MAC and other data.
#pragma once

#include <dns/rcode.h>
#include <dns/result.h>
#include <omu/base64.h>

#include "rdata/dnssec_p.h"

namespace dns__transaction {

// Reads the error field: a TSIG response-code mnemonic (any case) or a
// decimal number up to 65535.
[[nodiscard]] inline omu_result_t error_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    dns_rcode_t rcode;
    result = dns_tsigrcode_fromtext(&rcode, &token.value.as_textregion);
    if (result != OMU_R_SUCCESS) {
        long long value;
        if (!dns__dnssec::decimal_fromtext(token.value.as_textregion.base,
                                           token.value.as_textregion.length, &value)) {
            omu_lex_ungettoken(lexer, &token);
            return DNS_R_UNKNOWN;
        }
        if (value < 0 || value > 0xffff) {
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_RANGE;
        }
        rcode = static_cast<dns_rcode_t>(value);
    }
    return dns__rdata::uint16_tobuffer(rcode, target);
}

// Writes the error's mnemonic or number and a blank.
[[nodiscard]] inline omu_result_t error_totext(unsigned int error, omu_buffer_t *target) {
    omu_buffer_t saved = *target;
    omu_result_t result = dns_tsigrcode_totext(static_cast<dns_rcode_t>(error), target);
    if (result == OMU_R_SUCCESS) result = dns__rdata::str_totext(" ", target);
    if (result == OMU_R_SUCCESS) return result;
    *target = saved;
    return dns__dnssec::number_totext(error, " ", target);
}

// Reads a counted field: the length, then (unless it is 0) base64 text
// that must decode to exactly that many bytes.
[[nodiscard]] inline omu_result_t counted_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    unsigned long size;
    omu_result_t result = dns__dnssec::number_fromtext(lexer, 2, target, &size);
    if (result != OMU_R_SUCCESS || size == 0) return result;
    return omu_base64_tobuffer(lexer, target, static_cast<int>(size));
}

// Writes the counted field at the start of `region`, at least `after`
// bytes of data following it: the length, then the bytes as a wrapped
// base64 field closed with " ) " in multi-line style and a blank
// otherwise. Consumes the field.
[[nodiscard]] inline omu_result_t counted_totext(omu_region_t *region, unsigned int after,
                                                 const dns_rdata_textctx_t *tctx,
                                                 omu_buffer_t *target) {
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    unsigned int length = dns__rdata::uint16_consume_fromregion(region);
    INSIST(region->length >= length + after);
    omu_result_t result = dns__dnssec::number_totext(length, "", target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__opaque::blob_open(tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t field{region->base, length};
    dns__dnssec::consume(region, length);
    result = omu_base64_totext(&field, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__rdata::str_totext(multiline ? " ) " : " ", target);
}

// Appends a counted field from a structure's length and bytes (which may
// be null when the length is 0).
[[nodiscard]] inline omu_result_t counted_tobuffer(unsigned int length, const void *base,
                                                   omu_buffer_t *target) {
    omu_result_t result = dns__rdata::uint16_tobuffer(length, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, base, length);
}

// Takes the counted field at the start of `region`, at least `after` bytes
// of data following it, into a structure's length and run members (the
// run copied into mctx or referring to the bytes) and consumes it. False
// when a copy was needed and could not be made; the region is left after
// the length then.
template <typename P>
[[nodiscard]] inline bool counted_tostruct(omu_region_t *region, unsigned int after,
                                           omu_mem_t *mctx, omu_uint16_t *length, P **member) {
    *length = dns__rdata::uint16_consume_fromregion(region);
    INSIST(region->length >= *length + after);
    if (!dns__opaque::run_tostruct(mctx, region->base, *length, member)) return false;
    dns__dnssec::consume(region, *length);
    return true;
}

}  // namespace dns__transaction
