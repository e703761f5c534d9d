// CERT (type 37): a certificate or revocation list with its certificate
// type, key tag and algorithm; the payload is written in base64.
#include <dns/rcode.h>
#include <omu/base64.h>

#include <cstdio>

#include "rdata/dnssec_p.h"
#include "rdata/opaque_p.h"

using namespace dns__rdata;

// Converts a record made of five header bytes and an opaque payload between master-file text, wire
// data and a C structure. Every conversion takes the fields in the same order, a two-byte type, a
// two-byte key tag and a one-byte algorithm, and treats the rest as payload without looking inside
// it. The wire reader reports a short header as an error, while the conversions that start from a
// stored record assert that it is whole. A structure filled by tostruct is handed to freestruct
// when the caller is done with it.
DNS__OPAQUE_OPS(cert, dns_rdatatype_cert, 0, true)

namespace {

constexpr dns_rdatatype_t cert = dns_rdatatype_cert;
constexpr unsigned int header_length = 5;  // type, key tag, algorithm

omu_result_t fromtext_cert(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == cert);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    dns_cert_t certtype;
    // The type is parsed into a variable first because it takes two bytes in the record, whereas
    // algorithm_fromtext below writes its single byte itself.
    omu_result_t result = dns__rdata::mnemonic_fromtext(lexer, dns_cert_fromtext, &certtype);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(certtype, target);
    if (result != OMU_R_SUCCESS) return result;

    result = dns__dnssec::number_fromtext(lexer, 2, target);  // key tag
    if (result != OMU_R_SUCCESS) return result;

    result = dns__dnssec::algorithm_fromtext(lexer, target);
    if (result != OMU_R_SUCCESS) return result;

    // The -1 sets no expected length: unlike a digest, no header field fixes the payload's size.
    return omu_base64_tobuffer(lexer, target, -1);
}

omu_result_t totext_cert(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == cert);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= header_length);

    // Each consume call advances the region, so the order of these statements is the field order.
    // Bytes 00 01 30 39 08 are read as type 1, key tag 12345 and algorithm 8.
    omu_result_t result = dns_cert_totext(uint16_consume_fromregion(&region), target);
    if (result != OMU_R_SUCCESS) return result;
    // The spaces on both sides separate the key tag from the type before it and the algorithm
    // after it.
    char buf[sizeof(" 65535 ")];
    snprintf(buf, sizeof(buf), " %u ",
             static_cast<unsigned int>(uint16_consume_fromregion(&region)));
    result = str_totext(buf, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_secalg_totext(uint8_consume_fromregion(&region), target);
    if (result != OMU_R_SUCCESS) return result;

    return dns__opaque::blob_totext(&region, tctx, omu_base64_totext, target);
}

omu_result_t fromwire_cert(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == cert);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // Exactly five bytes pass, which is a record with an empty payload.
    if (sr.length < header_length) return OMU_R_UNEXPECTEDEND;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_cert(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == cert);
    dns_rdata_cert_t *s = dns__rdata::struct_source<dns_rdata_cert_t>(source, rdclass, type);
    // A null payload is accepted only with length 0, so the final copy is never asked to read
    // through a null pointer.
    REQUIRE(s->certificate != nullptr || s->length == 0);
    omu_result_t result = uint16_tobuffer(s->type, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->key_tag, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->algorithm, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, s->certificate, s->length);
}

omu_result_t tostruct_cert(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == cert);
    REQUIRE(rdata->length != 0);
    dns_rdata_cert_t *s = dns__rdata::struct_target<dns_rdata_cert_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= header_length);
    s->type = uint16_consume_fromregion(&region);
    s->key_tag = uint16_consume_fromregion(&region);
    s->algorithm = uint8_consume_fromregion(&region);
    // Taken after the header has been consumed, so it counts payload bytes only: a 105-byte record
    // gives 100.
    s->length = static_cast<omu_uint16_t>(region.length);
    if (!dns__opaque::run_tostruct(mctx, region.base, region.length, &s->certificate))
        return OMU_R_NOMEMORY;
    // Stored only once the payload has been taken, so the failure return above leaves this member
    // unset by this function.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_cert(void *source) {
    dns_rdata_cert_t *s = dns__rdata::struct_tofree<dns_rdata_cert_t>(source, cert);
    // Uses the length stored by tostruct, so neither it nor the pointer may be changed before this
    // call.
    dns__opaque::run_freestruct(s, &s->certificate, s->length);
}

}  // namespace

DNS__RDATA_IMPL(cert, 37, 0);
