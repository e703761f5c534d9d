// X25 (type 19): a PSDN address, one character-string of at least four
// decimal digits (the DNIC first), in text, wire and structure form alike.
#include "rdata/charstring_p.h"

using namespace dns__rdata;

// Converts an X25 address between text, the stored character-string and a C structure. The text
// reader works on the token as written, the wire reader on a length byte followed by characters,
// and fromstruct_x25 on a pointer and a count; each tests for decimal digits before passing the
// data to a shared character-string helper. The functions that read stored data do not test the
// digits again. Operations not written out here come from DNS__OPAQUE_OPS.
DNS__OPAQUE_OPS(x25, dns_rdatatype_x25, 0, true)

namespace {

constexpr dns_rdatatype_t x25 = dns_rdatatype_x25;

omu_result_t fromtext_x25(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == x25);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_qstring, false);
    if (result != OMU_R_SUCCESS) return result;
    // The characters as written: an escape is never a digit.
    const omu_textregion_t &text = token.value.as_textregion;
    // Too few characters is a syntax error, while a character that is not a digit is a range
    // error: "311" gives the first and "31a0" the second. The token is put back on both paths.
    if (text.length < 4) {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_SYNTAX;
    }
    for (unsigned int i = 0; i < text.length; i++) {
        if (decvalue(text.base[i]) < 0) {
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_RANGE;
        }
    }
    result = txt_fromtext(&token.value.as_textregion, target);
    // The token is put back for a failed conversion too, so each failure after the token was read
    // leaves the lexer in the same place.
    if (result != OMU_R_SUCCESS) omu_lex_ungettoken(lexer, &token);
    return result;
}

omu_result_t totext_x25(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == x25);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    return txt_totext(&region, target);
}

omu_result_t fromwire_x25(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == x25);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length < 5) return DNS_R_FORMERR;
    // The address is held to the digits that text and structures demand,
    // so that a record taken from the wire can be dumped and read back.
    unsigned int n = sr.base[0];
    // Starts at 1 because byte 0 holds the length. The second bound keeps the scan inside the
    // received bytes when the length byte claims more than there are.
    for (unsigned int i = 1; i <= n && i < sr.length; i++)
        if (sr.base[i] < '0' || sr.base[i] > '9') return DNS_R_FORMERR;
    return txt_fromwire(source, target);
}

omu_result_t fromstruct_x25(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == x25);
    dns_rdata_x25_t *s = dns__rdata::struct_source<dns_rdata_x25_t>(source, rdclass, type);
    // A null pointer or a zero length is a caller error and asserts. Lengths 1 to 3 are merely bad
    // data and return a range error below.
    REQUIRE(s->x25 != nullptr && s->x25_len != 0);
    if (s->x25_len < 4) return OMU_R_RANGE;
    for (unsigned int i = 0; i < s->x25_len; i++)
        if (s->x25[i] < '0' || s->x25[i] > '9') return OMU_R_RANGE;
    return dns__charstring::string_tobuffer(target, s->x25, s->x25_len);
}

omu_result_t tostruct_x25(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == x25);
    REQUIRE(rdata->length != 0);
    dns_rdata_x25_t *s = dns__rdata::struct_target<dns_rdata_x25_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // Sets the pointer and the length together; freestruct_x25 uses the pair to release the
    // string.
    if (!dns__charstring::string_tostruct(&region, mctx, &s->x25, &s->x25_len))
        return OMU_R_NOMEMORY;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_x25(void *source) {
    dns_rdata_x25_t *s = dns__rdata::struct_tofree<dns_rdata_x25_t>(source, x25);
    dns__opaque::run_freestruct(s, &s->x25, s->x25_len);
}

}  // namespace

DNS__RDATA_IMPL(x25, 19, 0);
