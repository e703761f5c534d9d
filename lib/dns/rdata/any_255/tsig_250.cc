// TSIG (type 250, class ANY only): the MAC that signs one message, with
// the MAC algorithm's name (never compressed), the 48-bit time signed, the
// fudge, the original message id, an error and other data. Never
// digested.
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <omu/base64.h>
#include <omu/string.h>

#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include "rdata/transaction_p.h"

using namespace dns__rdata;

namespace {

constexpr dns_rdatatype_t tsig = dns_rdatatype_tsig;
constexpr dns_rdataclass_t any = 255;
// These two fields are copied as one block from the wire. The length checks in totext and tostruct
// add another 8 bytes to it for four 16-bit fields: MAC length, original id, error and other
// length.
constexpr unsigned int time_fudge_length = 8;  // time signed (6), fudge (2)
// Equals 281474976710655, the largest time that fits the 16-bit high part and 32-bit low part
// written by fromtext.
constexpr uint64_t max_time = (uint64_t{1} << 48) - 1;

// Reads the fields in the order they are stored and appends each to the target as soon as it is
// parsed. A failure part way therefore leaves the earlier fields in the buffer, and the caller
// must not take them for a record.
omu_result_t fromtext_any_tsig(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                               dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                               dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == tsig);
    REQUIRE(rdclass == any);
    omu_result_t result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, dns__rdatafield::namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;

    omu_token_t token;
    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    char *end = nullptr;
    uint64_t when = omu_string_touint64(token.value.as_textregion.base, &end, 10);
    // Two cases are refused: no digits at all, where end still points at the start, and trailing
    // characters, as in 123x, where end stops at the x.
    if (end == token.value.as_textregion.base || *end != '\0') {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_SYNTAX;
    }
    // A larger value is refused and not cut down: 281474976710656 would need a high part of 65536,
    // which does not fit in 16 bits.
    if (when > max_time) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    // The 48 bits go out as a 16-bit high part and then a 32-bit low part. The time 4294967298,
    // for example, is written as 1 and then 2.
    result = uint16_tobuffer(static_cast<uint32_t>(when >> 32), target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint32_tobuffer(static_cast<uint32_t>(when & 0xffffffffU), target);
    if (result != OMU_R_SUCCESS) return result;

    result = dns__dnssec::number_fromtext(lexer, 2, target);  // fudge
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::counted_fromtext(lexer, target);  // MAC
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 2, target);  // original id
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::error_fromtext(lexer, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__transaction::counted_fromtext(lexer, target);  // other data
}

// Decodes by consuming one region from the front: every step leaves it at the next field, so the
// order of the calls is what gives the bytes their meaning. Swapping or dropping one would misread
// everything after it.
omu_result_t totext_any_tsig(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == tsig);
    REQUIRE(rdata->rdclass == any);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;

    // After the name at least 16 bytes must remain, which is exactly the size when both the MAC
    // and the other data are empty. The fixed fields can then be taken without separate length
    // checks.
    INSIST(region.length >= time_fudge_length + 8);
    // The cast comes before the shift because shifting a 32-bit integer by 32 is undefined. The
    // halves are consumed in separate statements since the operands of a single | could be
    // evaluated in either order.
    uint64_t when = static_cast<uint64_t>(uint16_consume_fromregion(&region)) << 32;
    when |= dns__dnssec::uint32_consume(&region);
    result = dns__dnssec::number_totext(when, " ", target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_totext(uint16_consume_fromregion(&region), " ", target);
    if (result != OMU_R_SUCCESS) return result;

    // The MAC, then original id, error and other length.
    result = dns__transaction::counted_totext(&region, 6, tctx, target);
    if (result != OMU_R_SUCCESS) return result;

    result = dns__dnssec::number_totext(uint16_consume_fromregion(&region), " ", target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::error_totext(uint16_consume_fromregion(&region), target);
    if (result != OMU_R_SUCCESS) return result;
    unsigned int otherlen = uint16_consume_fromregion(&region);
    // The other data must fill the rest of the record exactly, so the base64 step below can take
    // the whole remaining region without cutting it.
    INSIST(region.length == otherlen);
    result = dns__dnssec::number_totext(otherlen, " ", target);
    if (result != OMU_R_SUCCESS) return result;
    return omu_base64_totext(&region, 60, " ", target);
}

// Only the name needs decoding; the remaining fields are stored just as they arrive, so they are
// copied in blocks. The two counted copies carry their 16-bit length along, which totext and
// tostruct later rely on to find the fields behind them.
omu_result_t fromwire_any_tsig(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == tsig);
    REQUIRE(rdclass == any);
    omu_result_t result = dns__rdatafield::name_fromwire(tsig, any, source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::copy_fixed(source, target, time_fudge_length);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::copy_counted16(source, target);  // MAC
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::copy_fixed(source, target, 4);  // original id, error
    if (result != OMU_R_SUCCESS) return result;
    return dns__dnssec::copy_counted16(source, target);  // other data
}

// Writes the same field order that tostruct reads. It is more lenient than fromtext about the
// time: a timesigned of 2^48 + 5 is written as 5, where the text reader would return OMU_R_RANGE.
omu_result_t fromstruct_any_tsig(int rdclass, dns_rdatatype_t type, void *source,
                                 omu_buffer_t *target) {
    REQUIRE(type == tsig);
    REQUIRE(rdclass == any);
    dns_rdata_any_tsig_t *s =
        dns__rdata::struct_source<dns_rdata_any_tsig_t>(source, rdclass, type);
    omu_result_t result = name_tobuffer(&s->algorithm, target);
    if (result != OMU_R_SUCCESS) return result;
    // Only the low 48 bits of the time are carried.
    result = uint16_tobuffer(static_cast<uint32_t>((s->timesigned >> 32) & 0xffff), target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint32_tobuffer(static_cast<uint32_t>(s->timesigned & 0xffffffffU), target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->fudge, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::counted_tobuffer(s->siglen, s->signature, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->originalid, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->error, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__transaction::counted_tobuffer(s->otherlen, s->other, target);
}

// Fills the structure with three separately held pieces: the algorithm name, the MAC and the other
// data. Each later failure must release the pieces obtained before it, so a new piece added here
// needs a matching release in every following error path and in freestruct.
omu_result_t tostruct_any_tsig(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == tsig);
    REQUIRE(rdata->rdclass == any);
    REQUIRE(rdata->length != 0);
    dns_rdata_any_tsig_t *s = dns__rdata::struct_target<dns_rdata_any_tsig_t>(target, rdata);
    omu_region_t region;
    // The region is a local view of the record, so consuming from it leaves rdata itself
    // unchanged.
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->algorithm);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(region.length >= time_fudge_length + 8);
    s->timesigned = static_cast<uint64_t>(uint16_consume_fromregion(&region)) << 32;
    s->timesigned |= dns__dnssec::uint32_consume(&region);
    s->fudge = uint16_consume_fromregion(&region);
    // The 6 covers the original id, error and other length that must still follow the MAC; the
    // consuming calls below depend on them being there.
    if (!dns__transaction::counted_tostruct(&region, 6, mctx, &s->siglen, &s->signature)) {
        dns_name_free(&s->algorithm, mctx);
        return OMU_R_NOMEMORY;
    }
    s->originalid = uint16_consume_fromregion(&region);
    s->error = uint16_consume_fromregion(&region);
    s->otherlen = uint16_consume_fromregion(&region);
    INSIST(region.length == s->otherlen);
    if (!dns__opaque::run_tostruct(mctx, region.base, s->otherlen, &s->other)) {
        // The release needs the length as well as the pointer, so siglen must still hold the MAC's
        // size at this point.
        dns__opaque::run_free(mctx, &s->signature, s->siglen);
        dns_name_free(&s->algorithm, mctx);
        return OMU_R_NOMEMORY;
    }
    // Set only once every piece is in place, because freestruct takes a non-null mctx to mean that
    // all three are there to be released.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_any_tsig(void *source) {
    dns_rdata_any_tsig_t *s = dns__rdata::struct_tofree<dns_rdata_any_tsig_t>(source, tsig);
    // struct_tofree is told only the type, so the class is checked here.
    REQUIRE(s->common.rdclass == any);
    // A null mctx means there is nothing to release. Since the pointer is cleared at the end, a
    // repeated call also stops here.
    if (s->mctx == nullptr) return;
    dns_name_free(&s->algorithm, s->mctx);
    dns__opaque::run_free(s->mctx, &s->signature, s->siglen);
    dns__opaque::run_free(s->mctx, &s->other, s->otherlen);
    s->mctx = nullptr;
}

using tsig_ops = dns__rdatafield::name_rest<tsig, any>;
// Past the algorithm name these operations need no knowledge of the single fields, so they come
// from the shared template for a name followed by plain bytes. The aliases supply the names under
// which the table at the end finds them.
constexpr auto towire_any_tsig = tsig_ops::towire;
constexpr auto compare_any_tsig = tsig_ops::compare;
constexpr auto additionaldata_any_tsig = tsig_ops::additionaldata;
constexpr auto digest_any_tsig = tsig_ops::nodigest;
constexpr auto checkowner_any_tsig = tsig_ops::checkowner;
constexpr auto checknames_any_tsig = tsig_ops::checknames;
// The same function as compare_any_tsig, so both comparisons give the same order for this type.
constexpr auto casecompare_any_tsig = tsig_ops::compare;

}  // namespace

// The two numbers must agree with the constants tsig and any, since the operations assert type and
// class against those.
DNS__RDATA_IMPL(any_tsig, 250, 255);
