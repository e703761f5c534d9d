// TKEY (type 249): a key negotiation between client and server: the key
// algorithm's name (never compressed), the key's validity, the mode, an
// error and the key and other data. Never digested.
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <omu/base64.h>

#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include "rdata/transaction_p.h"

using namespace dns__rdata;

namespace {

// Converts TKEY data between text, stored wire form and a C structure. The functions walk the
// fields in one order: the algorithm name, twelve bytes of fixed fields, then the key and the
// other data, each behind a two-byte length. Because the name varies in length, nothing after it
// has a fixed offset, and the readers of stored data consume the region from the front. The
// remaining operations are bound to shared name_rest versions at the end.
constexpr dns_rdatatype_t tkey = dns_rdatatype_tkey;
// Two times of 4 bytes and two codes of 2 bytes: 4 + 4 + 2 + 2 = 12.
constexpr unsigned int fixed_length = 12;  // inception, expiration, mode, error

// Appends the fields to target in wire order, so the order of the calls is the record layout and
// cannot be changed. The first failure is returned at once, and what was already appended stays in
// target.
omu_result_t fromtext_tkey(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == tkey);
    (void)rdclass;
    omu_result_t result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, dns__rdatafield::namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 4, target);  // inception
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 4, target);  // expiration
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::number_fromtext(lexer, 2, target);  // mode
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::error_fromtext(lexer, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::counted_fromtext(lexer, target);  // key
    if (result != OMU_R_SUCCESS) return result;
    return dns__transaction::counted_fromtext(lexer, target);  // other data
}

omu_result_t totext_tkey(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == tkey);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;
    // The 4 covers the two length fields, which are present even when the key and the other data
    // are empty. The least remainder after the name is therefore 12 + 4 = 16 bytes.
    INSIST(region.length >= fixed_length + 4);
    unsigned long inception = dns__dnssec::uint32_consume(&region);
    unsigned long expire = dns__dnssec::uint32_consume(&region);
    unsigned long mode = uint16_consume_fromregion(&region);
    // Sized from the largest values of two 32-bit numbers and one 16-bit number. The final space
    // separates the mode from the error, which is written by a separate call.
    char buf[sizeof("4294967295 4294967295 65535 ")];
    snprintf(buf, sizeof(buf), "%lu %lu %lu ", inception, expire, mode);
    result = str_totext(buf, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::error_totext(uint16_consume_fromregion(&region), target);
    if (result != OMU_R_SUCCESS) return result;

    // The key, then the other length.
    result = dns__transaction::counted_totext(&region, 2, tctx, target);
    if (result != OMU_R_SUCCESS) return result;

    unsigned int otherlen = uint16_consume_fromregion(&region);
    INSIST(region.length >= otherlen);
    // Written without a trailing space, since for a length of 0 this number ends the record text.
    result = dns__dnssec::number_totext(otherlen, "", target);
    // One exit for two cases: a failed write returns its error, and a length of 0 returns success
    // with no base64 after it.
    if (result != OMU_R_SUCCESS || otherlen == 0) return result;
    // Narrows the region to the declared length, so that just those bytes are encoded.
    omu_region_t other{region.base, otherlen};
    return dns__opaque::blob_totext(&other, tctx, omu_base64_totext, target);
}

omu_result_t fromwire_tkey(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == tkey);
    omu_result_t result = dns__rdatafield::name_fromwire(
        tkey, static_cast<dns_rdataclass_t>(rdclass), source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    // The times, mode and error are copied as one block without being interpreted, so no value in
    // them is refused here.
    result = dns__dnssec::copy_fixed(source, target, fixed_length);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__dnssec::copy_counted16(source, target);  // key
    if (result != OMU_R_SUCCESS) return result;
    return dns__dnssec::copy_counted16(source, target);  // other data
}

// Writes the same field order as the text and wire readers. The lengths come from keylen and
// otherlen, so these must agree with the arrays behind key and other.
omu_result_t fromstruct_tkey(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == tkey);
    dns_rdata_tkey_t *s = dns__rdata::struct_source<dns_rdata_tkey_t>(source, rdclass, type);
    omu_result_t result = name_tobuffer(&s->algorithm, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint32_tobuffer(s->inception, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint32_tobuffer(s->expire, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->mode, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->error, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__transaction::counted_tobuffer(s->keylen, s->key, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__transaction::counted_tobuffer(s->otherlen, s->other, target);
}

// Builds the structure in steps that may each allocate: the name, the key, then the other data. A
// failure in a later step has to release what the earlier ones obtained, because mctx is not yet
// set and freestruct_tkey relies on it.
omu_result_t tostruct_tkey(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == tkey);
    REQUIRE(rdata->length != 0);
    dns_rdata_tkey_t *s = dns__rdata::struct_target<dns_rdata_tkey_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->algorithm);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(region.length >= fixed_length + 4);
    s->inception = dns__dnssec::uint32_consume(&region);
    s->expire = dns__dnssec::uint32_consume(&region);
    s->mode = uint16_consume_fromregion(&region);
    s->error = uint16_consume_fromregion(&region);
    // If this copy fails, the algorithm name is the one thing already held, so it alone is
    // released.
    if (!dns__transaction::counted_tostruct(&region, 2, mctx, &s->keylen, &s->key)) {
        dns_name_free(&s->algorithm, mctx);
        return OMU_R_NOMEMORY;
    }
    s->otherlen = uint16_consume_fromregion(&region);
    // The other data is the last field, so its length must account for exactly the bytes that are
    // left; a surplus is as wrong as a shortage.
    INSIST(region.length == s->otherlen);
    if (!dns__opaque::run_tostruct(mctx, region.base, s->otherlen, &s->other)) {
        // By now both the key and the name are held. The key needs keylen for its release, so that
        // field must keep the value set above.
        dns__opaque::run_free(mctx, &s->key, s->keylen);
        dns_name_free(&s->algorithm, mctx);
        return OMU_R_NOMEMORY;
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

// A null mctx means there is nothing to release. Clearing mctx at the end makes a second call on
// the same structure return early instead of freeing twice.
void freestruct_tkey(void *source) {
    REQUIRE(source != nullptr);
    dns_rdata_tkey_t *s = static_cast<dns_rdata_tkey_t *>(source);
    if (s->mctx == nullptr) return;
    dns_name_free(&s->algorithm, s->mctx);
    dns__opaque::run_free(s->mctx, &s->key, s->keylen);
    dns__opaque::run_free(s->mctx, &s->other, s->otherlen);
    s->mctx = nullptr;
}

using tkey_ops = dns__rdatafield::name_rest<tkey, 0>;
// These names follow the operation_type pattern of the functions written out above. casecompare is
// bound to the same function as compare, so the two give the same order.
constexpr auto towire_tkey = tkey_ops::towire;
constexpr auto compare_tkey = tkey_ops::compare;
constexpr auto additionaldata_tkey = tkey_ops::additionaldata;
constexpr auto digest_tkey = tkey_ops::nodigest;
constexpr auto checkowner_tkey = tkey_ops::checkowner;
constexpr auto checknames_tkey = tkey_ops::checknames;
constexpr auto casecompare_tkey = tkey_ops::compare;

}  // namespace

DNS__RDATA_IMPL(tkey, 249, 0);
