// SSHFP (type 44): the fingerprint of an SSH host key with the key's
// algorithm and the fingerprint type; the fingerprint is written in
// hexadecimal and holds at least two bytes in every form.
#include <omu/hex.h>

#include <cstdio>

#include "rdata/dnssec_p.h"
#include "rdata/opaque_p.h"

using namespace dns__rdata;

// Converts SSHFP data between master-file text, the stored wire form and a C structure. The stored
// form is one byte of algorithm, one byte of fingerprint type and then the raw fingerprint, so its
// length is implied by the record length. The two readers and fromstruct_sshfp apply the minimum
// length, while the two functions that read stored data assert just the two-byte header. The
// operations not written out here come from DNS__OPAQUE_OPS.
DNS__OPAQUE_OPS(sshfp, dns_rdatatype_sshfp, 0, true)

namespace {

constexpr dns_rdatatype_t sshfp = dns_rdatatype_sshfp;
constexpr unsigned int header_length = 2;    // algorithm, fingerprint type
constexpr unsigned int min_fingerprint = 2;  // what the wire reader demands

omu_result_t fromtext_sshfp(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                            unsigned int options, omu_buffer_t *target,
                            dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == sshfp);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    for (int i = 0; i < 2; i++) {  // algorithm, fingerprint type
        omu_result_t result = dns__dnssec::number_fromtext(lexer, 1, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    // Marks where the fingerprint begins, because the decoder appends to target without reporting
    // a count. With the text "1 1 ab" one byte is added after this mark, 1 is below the minimum of
    // 2, and the record is refused.
    unsigned int before = target->used;
    omu_result_t result = omu_hex_tobuffer(lexer, target, -1);
    if (result != OMU_R_SUCCESS) return result;
    // Text accepts what wire accepts: a record whose fingerprint is shorter
    // than the wire reader demands could be loaded but never transferred.
    if (target->used - before < min_fingerprint) return OMU_R_UNEXPECTEDEND;
    return OMU_R_SUCCESS;
}

omu_result_t totext_sshfp(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == sshfp);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= header_length);
    // Room for two numbers of three digits, the space between them and the terminator. Both values
    // come from single bytes, so they cannot exceed 255.
    char buf[sizeof("255 255")];
    unsigned int algorithm = uint8_consume_fromregion(&region);
    unsigned int digest_type = uint8_consume_fromregion(&region);
    snprintf(buf, sizeof(buf), "%u %u", algorithm, digest_type);
    omu_result_t result = str_totext(buf, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::blob_totext(&region, tctx, omu_hex_totext, target);
}

omu_result_t fromwire_sshfp(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                            dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == sshfp);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // The least record is 2 + 2 = 4 bytes. The check comes before the copy, so a short record
    // leaves target untouched.
    if (sr.length < header_length + min_fingerprint) return OMU_R_UNEXPECTEDEND;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_sshfp(int rdclass, dns_rdatatype_t type, void *source,
                              omu_buffer_t *target) {
    REQUIRE(type == sshfp);
    dns_rdata_sshfp_t *s = dns__rdata::struct_source<dns_rdata_sshfp_t>(source, rdclass, type);
    // A null digest with length 0 passes this assertion and is then refused with a result code; a
    // null digest with any other length is a caller error and stops here.
    REQUIRE(s->digest != nullptr || s->length == 0);
    // The same bound as the text and wire readers.
    if (s->length < min_fingerprint) return OMU_R_UNEXPECTEDEND;
    omu_result_t result = uint8_tobuffer(s->algorithm, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->digest_type, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, s->digest, s->length);
}

omu_result_t tostruct_sshfp(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == sshfp);
    REQUIRE(rdata->length != 0);
    dns_rdata_sshfp_t *s = dns__rdata::struct_target<dns_rdata_sshfp_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= header_length);
    s->algorithm = uint8_consume_fromregion(&region);
    s->digest_type = uint8_consume_fromregion(&region);
    // Consuming the two header bytes has shortened the region, so what remains is the fingerprint
    // alone. freestruct_sshfp later hands this length back together with the pointer.
    s->length = static_cast<omu_uint16_t>(region.length);
    if (!dns__opaque::run_tostruct(mctx, region.base, region.length, &s->digest))
        return OMU_R_NOMEMORY;
    // Set last, once the copy of the fingerprint has succeeded.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_sshfp(void *source) {
    dns_rdata_sshfp_t *s = dns__rdata::struct_tofree<dns_rdata_sshfp_t>(source, sshfp);
    dns__opaque::run_freestruct(s, &s->digest, s->length);
}

}  // namespace

DNS__RDATA_IMPL(sshfp, 44, 0);
