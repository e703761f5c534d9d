// NSEC (type 47): the next owner name in canonical order and the windowed
// bitmap of the types present at the owner. The next name is never
// compressed and keeps its letter case in comparison and digest; the
// case-insensitive comparison folds it.
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include "rdata/typebitmap_p.h"

using namespace dns__rdata;

namespace {

constexpr dns_rdatatype_t nsec = dns_rdatatype_nsec;

omu_result_t fromtext_nsec(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == nsec);
    (void)rdclass;
    omu_result_t result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, dns__rdatafield::namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;
    unsigned int count = 0;
    result = dns__typebitmap::typelist_fromtext(lexer, target, &count);
    if (result != OMU_R_SUCCESS) return result;
    // Every NSEC lists at least its own type and RRSIG, and the wire reader
    // refuses an empty bitmap: text that has none would load a record that
    // could never be transferred. The end of the line is the offending
    // token (pushed back by the list reader).
    if (count == 0) return OMU_R_UNEXPECTEDEND;
    return OMU_R_SUCCESS;
}

omu_result_t totext_nsec(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == nsec);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__typebitmap::bitmap_totext(&region, target);
}

omu_result_t fromwire_nsec(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == nsec);
    omu_result_t result = dns__rdatafield::name_fromwire(
        nsec, static_cast<dns_rdataclass_t>(rdclass), source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (!dns__typebitmap::bitmap_valid(sr.base, sr.length, false)) return DNS_R_FORMERR;
    return dns__opaque::copy_active(source, target);
}

omu_result_t towire_nsec(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == nsec);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_towire(nsec, rdata->rdclass, &region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, region.base, region.length);
}

int compare_nsec(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == nsec);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    return omu_region_compare(&r1, &r2);
}

omu_result_t fromstruct_nsec(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == nsec);
    REQUIRE(source != nullptr);
    dns_rdata_nsec_t *s = static_cast<dns_rdata_nsec_t *>(source);
    REQUIRE(s->common.rdtype == type);
    REQUIRE(s->common.rdclass == rdclass);
    REQUIRE(s->typebits != nullptr || s->len == 0);
    omu_result_t result = name_tobuffer(&s->next, target);
    if (result != OMU_R_SUCCESS) return result;
    REQUIRE(dns__typebitmap::bitmap_valid(s->typebits, s->len, false));
    return mem_tobuffer(target, s->typebits, s->len);
}

omu_result_t tostruct_nsec(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == nsec);
    REQUIRE(target != nullptr);
    REQUIRE(rdata->length != 0);
    dns_rdata_nsec_t *s = static_cast<dns_rdata_nsec_t *>(target);
    s->common.rdclass = rdata->rdclass;
    s->common.rdtype = rdata->type;
    OMU_LINK_INIT(&s->common, link);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->next);
    if (result != OMU_R_SUCCESS) return result;
    s->len = static_cast<omu_uint16_t>(region.length);
    if (!dns__opaque::run_tostruct(mctx, region.base, region.length, &s->typebits)) {
        dns_name_free(&s->next, mctx);
        return OMU_R_NOMEMORY;
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_nsec(void *source) {
    REQUIRE(source != nullptr);
    dns_rdata_nsec_t *s = static_cast<dns_rdata_nsec_t *>(source);
    REQUIRE(s->common.rdtype == nsec);
    if (s->mctx == nullptr) return;
    dns_name_free(&s->next, s->mctx);
    dns__opaque::run_free(s->mctx, &s->typebits, s->len);
    s->mctx = nullptr;
}

omu_result_t additionaldata_nsec(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg) {
    REQUIRE(rdata->type == nsec);
    (void)add;
    (void)arg;
    return OMU_R_SUCCESS;
}

// The data as stored: the next name is not lower-cased in the canonical
// form of NSEC (RFC 6840 section 5.1).
omu_result_t digest_nsec(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == nsec);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    return digest(arg, &region);
}

omu_boolean_t checkowner_nsec(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                              omu_boolean_t wildcard) {
    REQUIRE(type == nsec);
    (void)name;
    (void)rdclass;
    (void)wildcard;
    return true;
}

omu_boolean_t checknames_nsec(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == nsec);
    (void)owner;
    (void)bad;
    return true;
}

// The next names in record-data order (case folded), then the bitmaps.
int casecompare_nsec(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == nsec);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    int order = dns__rdatafield::name_compare(&r1, &r2);
    if (order != 0) return order < 0 ? -1 : 1;
    return omu_region_compare(&r1, &r2);
}

}  // namespace

DNS__RDATA_IMPL(nsec, 47, 0);
