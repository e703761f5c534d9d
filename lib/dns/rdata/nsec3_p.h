// The hash parameters that NSEC3 (50) and NSEC3PARAM (51) data both start
// with: hash algorithm, flags, iterations and the salt, in text and wire
// form.
#pragma once

#include <cstring>

#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <omu/hex.h>

#include <cstdio>

#include "rdata/dnssec_p.h"
#include "rdata/opaque_p.h"

namespace dns__nsec3 {

inline constexpr unsigned int param_length = 5;  // algorithm, flags, iterations, salt length
inline constexpr unsigned int max_salt_text = 2 * 255;

// Reads algorithm, flags, iterations and the salt ("-" for none).
[[nodiscard]] inline omu_result_t params_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    omu_token_t token;
    unsigned char hashalg;
    omu_result_t result = dns__rdata::mnemonic_fromtext(lexer, dns_hashalg_fromtext, &hashalg);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdata::uint8_tobuffer(hashalg, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 1, target);  // flags
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 2, target);  // iterations
    if (result != OMU_R_SUCCESS) return result;

    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    const omu_textregion_t &salt = token.value.as_textregion;
    if (salt.length > max_salt_text) {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_TEXTTOOLONG;
    }
    if (salt.length == 1 && salt.base[0] == '-') return dns__rdata::uint8_tobuffer(0, target);
    // The decoder reads up to a NUL byte, so a token holding one would
    // claim more salt than it decodes to: refuse it, and take the length
    // from what was decoded.
    if (memchr(salt.base, '\0', salt.length) != nullptr) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_BADHEX;
    }
    unsigned int lengthat = target->used;
    result = dns__rdata::uint8_tobuffer(0, target);
    if (result != OMU_R_SUCCESS) return result;
    result = omu_hex_decodestring(salt.base, target);
    if (result != OMU_R_SUCCESS) return result;
    static_cast<unsigned char *>(omu_buffer_base(target))[lengthat] =
        static_cast<unsigned char>(target->used - lengthat - 1);
    return OMU_R_SUCCESS;
}

// Writes "<algorithm> <flags> <iterations> <salt>", the empty salt as "-".
[[nodiscard]] inline omu_result_t params_totext(omu_region_t *region, omu_buffer_t *target) {
    INSIST(region->length >= param_length);
    unsigned int hash = dns__rdata::uint8_consume_fromregion(region);
    unsigned int flags = dns__rdata::uint8_consume_fromregion(region);
    unsigned int iterations = dns__rdata::uint16_consume_fromregion(region);
    unsigned int salt_length = dns__rdata::uint8_consume_fromregion(region);
    INSIST(region->length >= salt_length);
    char buf[sizeof("255 255 65535 ")];
    snprintf(buf, sizeof(buf), "%u %u %u ", hash, flags, iterations);
    omu_result_t result = dns__rdata::str_totext(buf, target);
    if (result != OMU_R_SUCCESS) return result;
    if (salt_length == 0) return dns__rdata::str_totext("-", target);
    omu_region_t salt{region->base, salt_length};
    dns__dnssec::consume(region, salt_length);
    return omu_hex_totext(&salt, -1, "", target);
}

// The length of the parameters at the start of wire data, salt included,
// or 0 when they run past its end.
inline unsigned int params_length(const omu_region_t *region) {
    if (region->length < param_length) return 0;
    unsigned int n = param_length + region->base[4];
    return region->length < n ? 0 : n;
}

}  // namespace dns__nsec3
