// Pieces the transaction records TKEY (249) and TSIG (250) share: the
// error field read as a TSIG response code or a decimal number, and
// written as the code's mnemonic.
#pragma once

#include <dns/rcode.h>
#include <dns/result.h>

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

}  // namespace dns__transaction
