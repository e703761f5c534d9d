// HINFO (type 13): a host's CPU and operating system, exactly two
// character-strings, neither checked.
#include "rdata/charstring_p.h"

using namespace dns__rdata;

// Reads, writes and copies HINFO data as two length-prefixed strings in a row, cpu before os. Text
// and wire input are appended to the target string by string, while text output and tostruct walk
// a region that moves forward with each string, so the order of the calls decides which string is
// which. A filled structure holds its strings through the mctx stored in it, and freestruct gives
// them back to the same place.
DNS__OPAQUE_OPS(hinfo, dns_rdatatype_hinfo, 0, true)

namespace {

constexpr dns_rdatatype_t hinfo = dns_rdatatype_hinfo;

omu_result_t fromtext_hinfo(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                            unsigned int options, omu_buffer_t *target,
                            dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == hinfo);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    return dns__charstring::strings_fromtext(lexer, target, 2);
}

omu_result_t totext_hinfo(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == hinfo);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // The call moves the region past the string it wrote, so the second call starts at the next
    // length byte. With the data 1 A 2 B C, the region begins at the 2 afterwards.
    omu_result_t result = txt_totext(&region, target);
    if (result != OMU_R_SUCCESS) return result;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;
    return txt_totext(&region, target);
}

omu_result_t fromwire_hinfo(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                            dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == hinfo);
    (void)rdclass;
    (void)dctx;
    (void)options;
    // The strings are copied one at a time, so the first is already in the target if the second
    // fails.
    omu_result_t result = txt_fromwire(source, target);
    if (result != OMU_R_SUCCESS) return result;
    return txt_fromwire(source, target);
}

omu_result_t fromstruct_hinfo(int rdclass, dns_rdatatype_t type, void *source,
                              omu_buffer_t *target) {
    REQUIRE(type == hinfo);
    dns_rdata_hinfo_t *s = dns__rdata::struct_source<dns_rdata_hinfo_t>(source, rdclass, type);
    omu_result_t result = dns__charstring::string_tobuffer(target, s->cpu, s->cpu_len);
    if (result != OMU_R_SUCCESS) return result;
    return dns__charstring::string_tobuffer(target, s->os, s->os_len);
}

omu_result_t tostruct_hinfo(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == hinfo);
    REQUIRE(rdata->length != 0);
    dns_rdata_hinfo_t *s = dns__rdata::struct_target<dns_rdata_hinfo_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    if (!dns__charstring::string_tostruct(&region, mctx, &s->cpu, &s->cpu_len))
        return OMU_R_NOMEMORY;
    if (!dns__charstring::string_tostruct(&region, mctx, &s->os, &s->os_len)) {
        // The cpu string was stored before os failed, and mctx is not yet in the structure, so it
        // has to be released here.
        if (mctx != nullptr) dns__opaque::run_free(mctx, &s->cpu, s->cpu_len);
        return OMU_R_NOMEMORY;
    }
    // Set last, once both strings are in place; freestruct takes a null mctx to mean that there is
    // nothing to release.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_hinfo(void *source) {
    dns_rdata_hinfo_t *s = dns__rdata::struct_tofree<dns_rdata_hinfo_t>(source, hinfo);
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->cpu, s->cpu_len);
    dns__opaque::run_free(s->mctx, &s->os, s->os_len);
    // Clearing mctx keeps the strings from being released twice.
    s->mctx = nullptr;
}

}  // namespace

DNS__RDATA_IMPL(hinfo, 13, 0);
