// NULL (type 10): opaque bytes, any number of them, never interpreted.
// There is no text form of its own: it is read and written in the generic
// "\#" form.
#include "rdata/opaque_p.h"

using namespace dns__rdata;

DNS__OPAQUE_OPS(null, dns_rdatatype_null, 0, false)

namespace {

constexpr dns_rdatatype_t null = dns_rdatatype_null;

omu_result_t fromtext_null(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == null);
    (void)rdclass;
    (void)lexer;
    (void)origin;
    (void)options;
    (void)target;
    (void)callbacks;
    return DNS_R_SYNTAX;
}

// A record received in a transfer must survive a dump and a reload, so the
// data is written in the generic form (which the text reader passes to
// fromwire_null) instead of failing to print.
omu_result_t totext_null(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == null);
    return dns__opaque::generic_totext(rdata, tctx, target);
}

omu_result_t fromwire_null(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == null);
    (void)rdclass;
    (void)dctx;
    (void)options;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_null(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == null);
    dns_rdata_null_t *s = dns__rdata::struct_source<dns_rdata_null_t>(source, rdclass, type);
    REQUIRE(s->data != nullptr || s->length == 0);
    return dns__opaque::bytes_tobuffer(target, s->data, s->length);
}

omu_result_t tostruct_null(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == null);
    dns_rdata_null_t *s = dns__rdata::struct_target<dns_rdata_null_t>(target, rdata);
    if (!dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->data))
        return OMU_R_NOMEMORY;
    s->length = static_cast<omu_uint16_t>(rdata->length);
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_null(void *source) {
    dns_rdata_null_t *s = dns__rdata::struct_tofree<dns_rdata_null_t>(source, null);
    dns__opaque::run_freestruct(s, &s->data, s->length);
}

}  // namespace

DNS__RDATA_IMPL(null, 10, 0);
