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

omu_result_t fromstruct_nsec(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == nsec);
    dns_rdata_nsec_t *s = dns__rdata::struct_source<dns_rdata_nsec_t>(source, rdclass, type);
    REQUIRE(s->typebits != nullptr || s->len == 0);
    omu_result_t result = name_tobuffer(&s->next, target);
    if (result != OMU_R_SUCCESS) return result;
    REQUIRE(dns__typebitmap::bitmap_valid(s->typebits, s->len, false));
    return mem_tobuffer(target, s->typebits, s->len);
}

using nsec_struct = dns__rdatafield::nextname_struct<nsec, dns_rdata_nsec_t>;
constexpr auto tostruct_nsec = nsec_struct::tostruct;
constexpr auto freestruct_nsec = nsec_struct::freestruct;

// No names to check or to add for. The digest covers the data as stored:
// the next name is not lower-cased in the canonical form of NSEC (RFC 6840
// section 5.1).
using nsec_opaque = dns__opaque::ops<nsec, 0, true>;
constexpr auto compare_nsec = nsec_opaque::compare;
constexpr auto additionaldata_nsec = nsec_opaque::additionaldata;
constexpr auto digest_nsec = nsec_opaque::digest;
constexpr auto checkowner_nsec = nsec_opaque::checkowner;
constexpr auto checknames_nsec = nsec_opaque::checknames;
constexpr auto towire_nsec = dns__rdatafield::name_rest<nsec, 0>::towire;
// The next names in record-data order (case folded), then the bitmaps.
constexpr auto casecompare_nsec = dns__rdatafield::name_rest<nsec, 0>::compare;

}  // namespace

DNS__RDATA_IMPL(nsec, 47, 0);
