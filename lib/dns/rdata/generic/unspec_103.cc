// UNSPEC (type 103): opaque bytes, any number of them, written in text in
// the btoa base-85 form with its byte count and checksums (or, when the
// digits would not survive master-file reading, in the generic form).
#include "rdata/opaque_p.h"

using namespace dns__rdata;

DNS__OPAQUE_OPS(unspec, dns_rdatatype_unspec, 0, false)

namespace {

constexpr dns_rdatatype_t unspec = dns_rdatatype_unspec;

omu_result_t fromtext_unspec(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                             dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                             dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == unspec);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    return atob_tobuffer(lexer, target);
}

// The base-85 digits run from '!' to 'u' and so take in the characters
// that master-file text gives a meaning of their own: a quote, a
// parenthesis, a semicolon or a backslash in the digits would make the
// written record read back as something else, or not at all. Such data is
// written in the generic form instead, which reads back to the same bytes.
bool lexer_safe(const unsigned char *text, unsigned int length) {
    for (unsigned int i = 0; i < length; i++) {
        switch (text[i]) {
            case '"':
            case '(':
            case ')':
            case ';':
            case '\\':
                return false;
            default:
                break;
        }
    }
    return true;
}

omu_result_t totext_unspec(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == unspec);
    unsigned int start = target->used;
    omu_result_t result = btoa_totext(rdata->data, static_cast<int>(rdata->length), target);
    if (result != OMU_R_SUCCESS) return result;
    const unsigned char *text = static_cast<unsigned char *>(target->base) + start;
    if (lexer_safe(text, target->used - start)) return OMU_R_SUCCESS;
    omu_buffer_subtract(target, target->used - start);

    return dns__opaque::generic_totext(rdata, tctx, target);
}

omu_result_t fromwire_unspec(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                             dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == unspec);
    (void)rdclass;
    (void)dctx;
    (void)options;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_unspec(int rdclass, dns_rdatatype_t type, void *source,
                               omu_buffer_t *target) {
    REQUIRE(type == unspec);
    dns_rdata_unspec_t *s = dns__rdata::struct_source<dns_rdata_unspec_t>(source, rdclass, type);
    REQUIRE(s->data != nullptr || s->datalen == 0);
    return dns__opaque::bytes_tobuffer(target, s->data, s->datalen);
}

omu_result_t tostruct_unspec(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == unspec);
    dns_rdata_unspec_t *s = dns__rdata::struct_target<dns_rdata_unspec_t>(target, rdata);
    if (!dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->data))
        return OMU_R_NOMEMORY;
    s->datalen = static_cast<omu_uint16_t>(rdata->length);
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_unspec(void *source) {
    dns_rdata_unspec_t *s = dns__rdata::struct_tofree<dns_rdata_unspec_t>(source, unspec);
    dns__opaque::run_freestruct(s, &s->data, s->datalen);
}

}  // namespace

DNS__RDATA_IMPL(unspec, 103, 0);
