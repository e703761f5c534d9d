// NSEC3PARAM (type 51): the hash parameters of a zone's NSEC3 chain,
// published at the apex. Nothing may follow the salt.
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "rdata/nsec3_p.h"

using namespace dns__rdata;

DNS__OPAQUE_OPS(nsec3param, dns_rdatatype_nsec3param, 0, true)

namespace {

constexpr dns_rdatatype_t nsec3param = dns_rdatatype_nsec3param;

omu_result_t fromtext_nsec3param(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == nsec3param);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    return dns__nsec3::params_fromtext(lexer, target);
}

omu_result_t totext_nsec3param(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
    REQUIRE(rdata->type == nsec3param);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    return dns__nsec3::params_totext(&region, target);
}

// Only the parameters are consumed: bytes after the salt are left for the
// generic reader to refuse as extra data. Accepted, they would be dropped
// by the text and structure forms yet kept by comparison and digest, so
// that two copies of one chain's parameters could differ.
omu_result_t fromwire_nsec3param(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
    REQUIRE(type == nsec3param);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    unsigned int n = dns__nsec3::params_length(&sr);
    if (n == 0) return DNS_R_FORMERR;
    return dns__dnssec::copy_fixed(source, target, n);
}

omu_result_t fromstruct_nsec3param(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
    REQUIRE(type == nsec3param);
    dns_rdata_nsec3param_t *s =
        dns__rdata::struct_source<dns_rdata_nsec3param_t>(source, rdclass, type);
    omu_result_t result = uint8_tobuffer(s->hash, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->flags, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->iterations, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->salt_length, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, s->salt, s->salt_length);
}

omu_result_t tostruct_nsec3param(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == nsec3param);
    REQUIRE(rdata->length != 0);
    dns_rdata_nsec3param_t *s = dns__rdata::struct_target<dns_rdata_nsec3param_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= dns__nsec3::param_length);
    s->hash = uint8_consume_fromregion(&region);
    s->flags = uint8_consume_fromregion(&region);
    s->iterations = uint16_consume_fromregion(&region);
    s->salt_length = uint8_consume_fromregion(&region);
    INSIST(region.length >= s->salt_length);
    if (!dns__opaque::run_tostruct(mctx, region.base, s->salt_length, &s->salt))
        return OMU_R_NOMEMORY;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_nsec3param(void *source) {
    dns_rdata_nsec3param_t *s =
        dns__rdata::struct_tofree<dns_rdata_nsec3param_t>(source, nsec3param);
    dns__opaque::run_freestruct(s, &s->salt, s->salt_length);
}

}  // namespace

DNS__RDATA_IMPL(nsec3param, 51, 0);
