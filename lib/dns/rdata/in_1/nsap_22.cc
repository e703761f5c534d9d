// NSAP (type 22, class IN): an OSI network service access point address as
// opaque bytes, at least one; its text is "0x" and hexadecimal digits, with
// dots anywhere for readability.
#include "rdata/opaque_p.h"

using namespace dns__rdata;

// Supplies the operations that need no knowledge of the address format; the six conversions
// between text, wire, structure and record are written out below, since they must enforce the
// one-byte minimum and the hexadecimal text form.
DNS__OPAQUE_OPS(in_nsap, dns_rdatatype_nsap, 1, true)

namespace {

constexpr dns_rdatatype_t nsap = dns_rdatatype_nsap;
constexpr dns_rdataclass_t in = 1;

// Bytes go to the target as soon as each pair of digits is complete, so a failure later in the
// token leaves the earlier bytes there. For example, "0x47.0005" gives the three bytes 47 00 05.
omu_result_t fromtext_in_nsap(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                              dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                              dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == nsap);
    REQUIRE(rdclass == in);
    (void)origin;
    (void)options;
    (void)callbacks;
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    const char *text = token.value.as_textregion.base;
    unsigned int length = token.value.as_textregion.length;
    // Guards the reads of the two prefix characters; a bare "0x" passes here and is refused after
    // the loop.
    if (length < 2) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_UNEXPECTEDEND;
    }
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_SYNTAX;
    }
    // Holds the first digit of a pair, with -1 for none pending because 0 is a valid digit. Dots
    // leave it alone, so "0x4.7" still yields the byte 0x47.
    int high = -1;
    unsigned int digits = 0;
    for (unsigned int i = 2; i < length; i++) {
        if (text[i] == '.') continue;
        int v = hexvalue(text[i]);
        if (v < 0) {
            omu_lex_ungettoken(lexer, &token);
            return DNS_R_SYNTAX;
        }
        digits++;
        if (high < 0) {
            high = v;
            continue;
        }
        result = uint8_tobuffer(static_cast<uint32_t>(high << 4 | v), target);
        if (result != OMU_R_SUCCESS) return result;
        high = -1;
    }
    // Refuses text without digits, such as "0x" or "0x..", and an odd count: "0x123" writes 0x12
    // and ends with the 3 still pending.
    if (digits == 0 || high >= 0) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_UNEXPECTEDEND;
    }
    return OMU_R_SUCCESS;
}

omu_result_t totext_in_nsap(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == nsap);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_result_t result = str_totext("0x", target);
    for (unsigned int i = 0; result == OMU_R_SUCCESS && i < rdata->length; i++) {
        // Both digits are always written, so 5 becomes "05" and the reader finds whole pairs.
        const char pair[3] = {hexdigits[rdata->data[i] >> 4], hexdigits[rdata->data[i] & 15], 0};
        result = str_totext(pair, target);
    }
    return result;
}

omu_result_t fromwire_in_nsap(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                              dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == nsap);
    REQUIRE(rdclass == in);
    (void)dctx;
    (void)options;
    // The text writer and tostruct assert a nonzero length, so empty data has to be stopped here
    // with an error.
    if (buffer_empty(source)) return OMU_R_UNEXPECTEDEND;
    return dns__opaque::copy_active(source, target);
}

// A structure without address bytes stands for data that no other form
// accepts (wire and text need at least one byte), so it is refused like
// empty wire data rather than written as a record that cannot be read back.
omu_result_t fromstruct_in_nsap(int rdclass, dns_rdatatype_t type, void *source,
                                omu_buffer_t *target) {
    REQUIRE(type == nsap);
    REQUIRE(rdclass == in);
    dns_rdata_in_nsap_t *s = dns__rdata::struct_source<dns_rdata_in_nsap_t>(source, rdclass, type);
    REQUIRE(s->nsap != nullptr || s->nsap_len == 0);
    if (s->nsap_len == 0) return OMU_R_UNEXPECTEDEND;
    return mem_tobuffer(target, s->nsap, s->nsap_len);
}

omu_result_t tostruct_in_nsap(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == nsap);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    dns_rdata_in_nsap_t *s = dns__rdata::struct_target<dns_rdata_in_nsap_t>(target, rdata);
    // The length and memory context are filled in only once the address bytes have been obtained.
    if (!dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->nsap))
        return OMU_R_NOMEMORY;
    s->nsap_len = static_cast<omu_uint16_t>(rdata->length);
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_nsap(void *source) {
    dns_rdata_in_nsap_t *s = dns__rdata::struct_tofree<dns_rdata_in_nsap_t>(source, nsap);
    // A null context means there is nothing to release; clearing it below makes a repeated call
    // stop here.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->nsap, s->nsap_len);
    s->mctx = nullptr;
}

}  // namespace

// Refers to the operations by their in_nsap suffix, so it has to follow all their definitions.
DNS__RDATA_IMPL(in_nsap, 22, 1);
