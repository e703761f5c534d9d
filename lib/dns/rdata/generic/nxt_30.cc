// NXT (type 30): the next owner name in the zone and a plain bit field of
// the types 1 to 127 present at the owner (the older form of NSEC). The
// next name is never compressed.
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <cstring>

#include "rdata/dnssec_p.h"
#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include "rdata/typebitmap_p.h"

using namespace dns__rdata;

namespace {

constexpr dns_rdatatype_t nxt = dns_rdatatype_nxt;
constexpr unsigned int max_field = 16;  // types 0 to 127
constexpr unsigned char format_bit = 0x80;

// A bit field this system reads, writes and prints: empty, or at most 16
// bytes with a non-zero last byte and the format bit clear. A set format
// bit announces a different layout that was never defined; such data
// would print as "type 0" and never read back, so it is refused.
bool field_valid(const unsigned char *base, unsigned int length) {
    if (length == 0) return true;
    if ((base[0] & format_bit) != 0) return false;
    return length <= max_field && base[length - 1] != 0;
}

omu_result_t fromtext_nxt(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == nxt);
    (void)rdclass;
    omu_result_t result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, dns__rdatafield::namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;

    unsigned char map[max_field];
    memset(map, 0, sizeof(map));
    int highest = -1;
    omu_token_t token;
    for (;;) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) break;
        long long value;
        if (!dns__dnssec::decimal_fromtext(token.value.as_textregion.base,
                                           token.value.as_textregion.length, &value)) {
            dns_rdatatype_t t;
            result = dns_rdatatype_fromtext(&t, &token.value.as_textregion);
            if (result != OMU_R_SUCCESS) {
                // A reserved mnemonic ("not implemented") is refused like an
                // unknown one: it names no type number to record.
                omu_lex_ungettoken(lexer, &token);
                return result;
            }
            value = t;
        }
        if (value < 1 || value > 127) return OMU_R_RANGE;
        map[value / 8] |= static_cast<unsigned char>(0x80 >> (value % 8));
        if (value > highest) highest = static_cast<int>(value);
    }
    omu_lex_ungettoken(lexer, &token);
    if (highest < 0) return OMU_R_SUCCESS;
    return mem_tobuffer(target, map, static_cast<unsigned int>(highest + 8) / 8);
}

omu_result_t totext_nxt(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == nxt);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    for (unsigned int i = 0; i < region.length; i++) {
        for (unsigned int j = 0; j < 8; j++) {
            if ((region.base[i] & (0x80 >> j)) == 0) continue;
            result = str_totext(" ", target);
            if (result != OMU_R_SUCCESS) return result;
            result =
                dns__typebitmap::numtype_totext(static_cast<dns_rdatatype_t>(i * 8 + j), target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t fromwire_nxt(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == nxt);
    omu_result_t result = dns__rdatafield::name_fromwire(
        nxt, static_cast<dns_rdataclass_t>(rdclass), source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (!field_valid(sr.base, sr.length)) return DNS_R_BADBITMAP;
    return dns__opaque::copy_active(source, target);
}

// The next names in record-data order; when they are equal, the whole
// data as bytes.
int compare_nxt(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == nxt);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    omu_region_t n1 = r1, n2 = r2;
    int order = dns__rdatafield::name_compare(&n1, &n2);
    if (order != 0) return order < 0 ? -1 : 1;
    return omu_region_compare(&r1, &r2);
}

omu_result_t fromstruct_nxt(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == nxt);
    dns_rdata_nxt_t *s = dns__rdata::struct_source<dns_rdata_nxt_t>(source, rdclass, type);
    REQUIRE(s->typebits != nullptr || s->len == 0);
    if (s->len > 0 && (s->typebits[0] & format_bit) == 0)
        REQUIRE(s->len <= max_field && s->typebits[s->len - 1] != 0);
    // The readers refuse the undefined layout; so does this writer.
    if (!field_valid(s->typebits, s->len)) return DNS_R_BADBITMAP;
    omu_result_t result = name_tobuffer(&s->next, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, s->typebits, s->len);
}

using nxt_struct = dns__rdatafield::nextname_struct<nxt, dns_rdata_nxt_t>;
constexpr auto tostruct_nxt = nxt_struct::tostruct;
constexpr auto freestruct_nxt = nxt_struct::freestruct;

// The next name lower-cased, then the bit field.
omu_result_t digest_nxt(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == nxt);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_digest(&region, digest, arg);
    if (result != OMU_R_SUCCESS || region.length == 0) return result;
    return digest(arg, &region);
}

using nxt_ops = dns__rdatafield::name_rest<nxt, 0>;
constexpr auto additionaldata_nxt = nxt_ops::additionaldata;
constexpr auto checkowner_nxt = nxt_ops::checkowner;
constexpr auto checknames_nxt = nxt_ops::checknames;
constexpr auto towire_nxt = nxt_ops::towire;

int casecompare_nxt(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare_nxt(rdata1, rdata2);
}

}  // namespace

DNS__RDATA_IMPL(nxt, 30, 0);
