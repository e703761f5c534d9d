// DHCID (type 49, class IN): the opaque identifier of a dynamic host
// configuration client, at least one byte, written in base64.
#include <omu/base64.h>

#include <cstdio>

#include "rdata/opaque_p.h"

using namespace dns__rdata;

// The functions below handle the text, wire and structure forms of the record. They share one
// rule: a value holds at least one byte. The readers return an error for empty input, while the
// writers treat a zero length as a broken precondition and stop in REQUIRE.
DNS__OPAQUE_OPS(in_dhcid, dns_rdatatype_dhcid, 1, true)

namespace {

constexpr dns_rdatatype_t dhcid = dns_rdatatype_dhcid;
constexpr dns_rdataclass_t in = 1;

omu_result_t fromtext_in_dhcid(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                               dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                               dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == dhcid);
    REQUIRE(rdclass == in);
    (void)origin;
    (void)options;
    (void)callbacks;
    // The fill level before decoding is kept because decoding can succeed without writing a byte.
    // If used has not moved afterwards the value was empty, and it is refused here rather than
    // tripping the length checks of the other operations.
    unsigned int before = target->used;
    omu_result_t result = omu_base64_tobuffer(lexer, target, -1);
    if (result != OMU_R_SUCCESS) return result;
    if (target->used == before) return OMU_R_UNEXPECTEDEND;
    return OMU_R_SUCCESS;
}

omu_result_t totext_in_dhcid(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == dhcid);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result;
    if (multiline) {
        result = str_totext("( ", target);
        if (result != OMU_R_SUCCESS) return result;
    }
    // The cast to int comes before the subtraction, so a width of 0 or 1 gives a negative number
    // instead of wrapping round to a huge unsigned one.
    result = omu_base64_totext(&region, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;
    if (!multiline) return OMU_R_SUCCESS;
    result = str_totext(" )", target);
    if (result != OMU_R_SUCCESS) return result;
    // The remark reads the first three bytes, so shorter values go without it. It follows the
    // closing parenthesis because ";" starts a comment that runs to the end of the line. For the
    // bytes 0, 1, 1 and 32 more it reads " ; 1 1 32".
    if (rdata->length >= 3) {
        // Identifier type, digest type and digest length.
        char buf[sizeof(" ; 65535 255 4294967295")];
        snprintf(buf, sizeof(buf), " ; %u %u %u",
                 (static_cast<unsigned int>(rdata->data[0]) << 8) | rdata->data[1],
                 static_cast<unsigned int>(rdata->data[2]), rdata->length - 3);
        result = str_totext(buf, target);
    }
    return result;
}

omu_result_t fromwire_in_dhcid(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == dhcid);
    REQUIRE(rdclass == in);
    (void)dctx;
    (void)options;
    if (buffer_empty(source)) return OMU_R_UNEXPECTEDEND;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_in_dhcid(int rdclass, dns_rdatatype_t type, void *source,
                                 omu_buffer_t *target) {
    REQUIRE(type == dhcid);
    REQUIRE(rdclass == in);
    dns_rdata_in_dhcid_t *s =
        dns__rdata::struct_source<dns_rdata_in_dhcid_t>(source, rdclass, type);
    REQUIRE(s->length != 0);
    REQUIRE(s->dhcid != nullptr);
    return mem_tobuffer(target, s->dhcid, s->length);
}

omu_result_t tostruct_in_dhcid(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == dhcid);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    dns_rdata_in_dhcid_t *s = dns__rdata::struct_target<dns_rdata_in_dhcid_t>(target, rdata);
    if (!dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->dhcid))
        return OMU_R_NOMEMORY;
    // The length and the context are stored only after the bytes are in place, because
    // freestruct_in_dhcid relies on both to release them.
    s->length = rdata->length;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_dhcid(void *source) {
    dns_rdata_in_dhcid_t *s = dns__rdata::struct_tofree<dns_rdata_in_dhcid_t>(source, dhcid);
    REQUIRE(s->common.rdclass == in);
    // A null context means there is nothing to release. Clearing it at the end makes this test
    // stop a second release of the same structure.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->dhcid, s->length);
    s->mctx = nullptr;
}

}  // namespace

DNS__RDATA_IMPL(in_dhcid, 49, 1);
