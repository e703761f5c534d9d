// ISDN (type 20): an ISDN address and an optional subaddress, one or two
// character-strings.
#include "rdata/charstring_p.h"

using namespace dns__rdata;

// Converts ISDN data between text, wire and structure form as one required string and one optional
// string. No flag records whether the second is there: in the data it shows by bytes left after
// the first, in the structure by a subaddress pointer that is not null. The conversions keep a
// missing subaddress apart from an empty one, so a record keeps its form on the way through the
// structure.
DNS__OPAQUE_OPS(isdn, dns_rdatatype_isdn, 0, true)

namespace {

constexpr dns_rdatatype_t isdn = dns_rdatatype_isdn;

omu_result_t fromtext_isdn(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == isdn);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    bool got;
    // The flag makes the string required in this call and optional in the next. A missing
    // subaddress is a success, which is why got is not looked at.
    omu_result_t result = dns__charstring::string_fromtext(lexer, target, false, &got);
    if (result != OMU_R_SUCCESS) return result;
    return dns__charstring::string_fromtext(lexer, target, true, &got);
}

omu_result_t totext_isdn(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == isdn);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // Writes the strings until the region is used up, so one and two strings need no separate
    // cases.
    return dns__charstring::strings_totext(&region, target);
}

omu_result_t fromwire_isdn(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == isdn);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_result_t result = txt_fromwire(source, target);
    // An empty source after the first string means a record without a subaddress. A lone zero byte
    // there is still read, as a second string of length 0.
    if (result != OMU_R_SUCCESS || buffer_empty(source)) return result;
    return txt_fromwire(source, target);
}

omu_result_t fromstruct_isdn(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == isdn);
    dns_rdata_isdn_t *s = dns__rdata::struct_source<dns_rdata_isdn_t>(source, rdclass, type);
    // A null pointer means no subaddress, so it must not come with a length.
    REQUIRE(s->subaddress != nullptr || s->subaddress_len == 0);
    omu_result_t result = dns__charstring::string_tobuffer(target, s->isdn, s->isdn_len);
    if (result != OMU_R_SUCCESS) return result;
    // A structure without a subaddress stands for a one-string record: an
    // empty second string would be a different record than the one
    // tostruct described (and than the text and wire forms it came from).
    if (s->subaddress == nullptr) return OMU_R_SUCCESS;
    return dns__charstring::string_tobuffer(target, s->subaddress, s->subaddress_len);
}

omu_result_t tostruct_isdn(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == isdn);
    REQUIRE(rdata->length != 0);
    dns_rdata_isdn_t *s = dns__rdata::struct_target<dns_rdata_isdn_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    if (!dns__charstring::string_tostruct(&region, mctx, &s->isdn, &s->isdn_len))
        return OMU_R_NOMEMORY;
    // Set before the optional read, because a one-string record skips it. The data 2 4 5 is used
    // up after the first string and leaves the pointer null.
    s->subaddress = nullptr;
    s->subaddress_len = 0;
    if (region.length > 0 &&
        !dns__charstring::string_tostruct(&region, mctx, &s->subaddress, &s->subaddress_len)) {
        // The address was stored already and mctx is not yet in the structure, so it is released
        // here.
        if (mctx != nullptr) dns__opaque::run_free(mctx, &s->isdn, s->isdn_len);
        return OMU_R_NOMEMORY;
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_isdn(void *source) {
    dns_rdata_isdn_t *s = dns__rdata::struct_tofree<dns_rdata_isdn_t>(source, isdn);
    // As tostruct_isdn stores the mctx it was given, null means that nothing was allocated for
    // this structure.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->isdn, s->isdn_len);
    dns__opaque::run_free(s->mctx, &s->subaddress, s->subaddress_len);
    s->mctx = nullptr;
}

}  // namespace

DNS__RDATA_IMPL(isdn, 20, 0);
