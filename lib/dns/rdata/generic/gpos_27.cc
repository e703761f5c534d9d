// GPOS (type 27): longitude, latitude and altitude as exactly three
// character-strings, not checked as numbers or coordinates.
#include "rdata/charstring_p.h"

using namespace dns__rdata;

// Converts a record of exactly three length-prefixed strings between master-file text, wire data
// and a C structure. Text and wire input count to three, while text output walks whatever strings
// the record holds. In the structure each string has its own pointer and length, so tostruct may
// make up to three separate allocations, must undo the earlier ones when a later one fails, and
// leaves freestruct to release them all.
DNS__OPAQUE_OPS(gpos, dns_rdatatype_gpos, 0, true)

namespace {

constexpr dns_rdatatype_t gpos = dns_rdatatype_gpos;

omu_result_t fromtext_gpos(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == gpos);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    return dns__charstring::strings_fromtext(lexer, target, 3);
}

omu_result_t totext_gpos(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == gpos);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    return dns__charstring::strings_totext(&region, target);
}

omu_result_t fromwire_gpos(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == gpos);
    (void)rdclass;
    (void)dctx;
    (void)options;
    // Stops after three strings even if source holds more; the bytes left over are not examined
    // here. A failure on a later string leaves the earlier ones already in target.
    for (int i = 0; i < 3; i++) {
        omu_result_t result = txt_fromwire(source, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t fromstruct_gpos(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == gpos);
    dns_rdata_gpos_t *s = dns__rdata::struct_source<dns_rdata_gpos_t>(source, rdclass, type);
    // Each string costs its length plus one byte, and a null pointer with length 0 writes a single
    // zero byte.
    omu_result_t result = dns__charstring::string_tobuffer(target, s->longitude, s->long_len);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__charstring::string_tobuffer(target, s->latitude, s->lat_len);
    if (result != OMU_R_SUCCESS) return result;
    return dns__charstring::string_tobuffer(target, s->altitude, s->alt_len);
}

omu_result_t tostruct_gpos(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == gpos);
    REQUIRE(rdata->length != 0);
    dns_rdata_gpos_t *s = dns__rdata::struct_target<dns_rdata_gpos_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    s->longitude = s->latitude = s->altitude = nullptr;
    // Each call consumes one string. For the bytes 2 '1' '0' 1 '5' 0, longitude takes three and
    // latitude two, which leaves the zero byte for altitude.
    if (!dns__charstring::string_tostruct(&region, mctx, &s->longitude, &s->long_len))
        return OMU_R_NOMEMORY;
    if (!dns__charstring::string_tostruct(&region, mctx, &s->latitude, &s->lat_len)) {
        // Without a memory context nothing was copied, so there is nothing to give back.
        if (mctx != nullptr) dns__opaque::run_free(mctx, &s->longitude, s->long_len);
        return OMU_R_NOMEMORY;
    }
    INSIST(region.length >= 1);
    // Peeks at the length without consuming it. An empty altitude skips the call below and keeps
    // the null pointer set earlier, so false from that call can only mean a failed copy.
    s->alt_len = region.base[0];
    if (s->alt_len > 0 &&
        !dns__charstring::string_tostruct(&region, mctx, &s->altitude, &s->alt_len)) {
        if (mctx != nullptr) {
            dns__opaque::run_free(mctx, &s->longitude, s->long_len);
            dns__opaque::run_free(mctx, &s->latitude, s->lat_len);
        }
        return OMU_R_NOMEMORY;
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_gpos(void *source) {
    dns_rdata_gpos_t *s = dns__rdata::struct_tofree<dns_rdata_gpos_t>(source, gpos);
    // No memory context means the strings were not copied for this structure, so they are not
    // freed.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->longitude, s->long_len);
    dns__opaque::run_free(s->mctx, &s->latitude, s->lat_len);
    dns__opaque::run_free(s->mctx, &s->altitude, s->alt_len);
    // Clearing the context marks the strings as released, since the test above returns early on
    // null.
    s->mctx = nullptr;
}

}  // namespace

DNS__RDATA_IMPL(gpos, 27, 0);
