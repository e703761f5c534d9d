// The signature record layout that SIG (24) and RRSIG (46) share: type
// covered, algorithm, labels, original TTL, expiration, inception, key tag,
// the signer's name (never compressed) and the signature. The two types
// differ only in their number, their structure and the plain comparison
// (SIG folds the signer's case, RRSIG compares bytes).
#pragma once

#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/time.h>
#include <omu/base64.h>

#include <cstring>

#include "rdata/dnssec_p.h"
#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include "rdata/typebitmap_p.h"

namespace dns__sig {

// Type covered, algorithm, labels, original TTL, two times, key tag.
inline constexpr unsigned int fixed_length = 18;

// Reads the type covered: a mnemonic or TYPE<n>, else a decimal number.
[[nodiscard]] inline omu_result_t covered_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdatatype_t covered;
    result = dns_rdatatype_fromtext(&covered, &token.value.as_textregion);
    if (result == OMU_R_NOTIMPLEMENTED) {
        // A reserved mnemonic names no type this system can sign or
        // check; it is refused rather than stored as some made-up value.
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    if (result != OMU_R_SUCCESS) {
        long long value;
        if (!dns__dnssec::decimal_fromtext(token.value.as_textregion.base,
                                           token.value.as_textregion.length, &value)) {
            omu_lex_ungettoken(lexer, &token);
            return result;
        }
        if (value < 0 || value > 0xffff) {
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_RANGE;
        }
        covered = static_cast<dns_rdatatype_t>(value);
    }
    return dns__rdata::uint16_tobuffer(covered, target);
}

// No names to check or to add for.
template <dns_rdatatype_t Type, typename S, bool CaseSensitive>
struct ops : dns__opaque::plain<Type, 0> {
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == Type);
        (void)rdclass;
        omu_result_t result = covered_fromtext(lexer, target);
        if (result != OMU_R_SUCCESS) return result;

        result = dns__dnssec::algorithm_fromtext(lexer, target);
        if (result != OMU_R_SUCCESS) return result;

        result = dns__dnssec::number_fromtext(lexer, 1, target);  // labels
        if (result != OMU_R_SUCCESS) return result;
        result = dns__dnssec::number_fromtext(lexer, 4, target);  // original TTL
        if (result != OMU_R_SUCCESS) return result;
        result = dns__dnssec::time_fromtext(lexer, target);  // expiration
        if (result != OMU_R_SUCCESS) return result;
        result = dns__dnssec::time_fromtext(lexer, target);  // inception
        if (result != OMU_R_SUCCESS) return result;
        result = dns__dnssec::number_fromtext(lexer, 2, target);  // key tag
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdatafield::name_fromtext(lexer, origin, options, target,
                                                dns__rdatafield::namecheck::none, callbacks);
        if (result != OMU_R_SUCCESS) return result;
        return omu_base64_tobuffer(lexer, target, -1);
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length > fixed_length);

        // A covered type without a mnemonic that reads back (type 0 of
        // SIG(0) included) is written in the generic TYPE<n> form, which
        // RFC 4034 section 3.2 demands and peers read; our reader also
        // takes the bare number.
        omu_result_t result = dns__typebitmap::listtype_totext(
            dns__rdata::uint16_consume_fromregion(&region), target);
        if (result != OMU_R_SUCCESS) return result;
        unsigned int algorithm = dns__rdata::uint8_consume_fromregion(&region);
        unsigned int labels = dns__rdata::uint8_consume_fromregion(&region);
        unsigned long ttl = dns__dnssec::uint32_consume(&region);
        char buf[sizeof(" 255 255 4294967295 ")];
        snprintf(buf, sizeof(buf), " %u %u %lu ", algorithm, labels, ttl);
        result = dns__rdata::str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;

        omu_uint32_t expire = dns__dnssec::uint32_consume(&region);
        result = dns_time32_totext(expire, target);
        if (result != OMU_R_SUCCESS) return result;
        if (multiline) {
            result = dns__rdata::str_totext(" (", target);
            if (result != OMU_R_SUCCESS) return result;
        }
        result = dns__rdata::str_totext(tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;

        omu_uint32_t signed_at = dns__dnssec::uint32_consume(&region);
        result = dns_time32_totext(signed_at, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::str_totext(" ", target);
        if (result != OMU_R_SUCCESS) return result;
        result =
            dns__dnssec::number_totext(dns__rdata::uint16_consume_fromregion(&region), " ", target);
        if (result != OMU_R_SUCCESS) return result;

        result = dns__rdatafield::name_totext(&region, tctx, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::str_totext(tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
        result =
            omu_base64_totext(&region, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
        if (multiline) return dns__rdata::str_totext(" )", target);
        return OMU_R_SUCCESS;
    }

    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == Type);
        omu_result_t result = dns__dnssec::copy_fixed(source, target, fixed_length);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdatafield::name_fromwire(Type, static_cast<dns_rdataclass_t>(rdclass),
                                                source, dctx, options, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::copy_active(source, target);
    }

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length > fixed_length);
        omu_result_t result = dns__rdata::mem_tobuffer(target, region.base, fixed_length);
        if (result != OMU_R_SUCCESS) return result;
        dns__dnssec::consume(&region, fixed_length);
        result = dns__rdatafield::name_towire(Type, rdata->rdclass, &region, cctx, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::bytes_tobuffer(target, region.base, region.length);
    }

    // Fixed part, then the signers' names in record-data order (letter case
    // folded), then the signatures.
    static int foldcompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        REQUIRE(rdata1->type == Type);
        REQUIRE(rdata1->length > fixed_length);
        REQUIRE(rdata2->length > fixed_length);
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        int order = memcmp(r1.base, r2.base, fixed_length);
        if (order != 0) return order < 0 ? -1 : 1;
        dns__dnssec::consume(&r1, fixed_length);
        dns__dnssec::consume(&r2, fixed_length);
        order = dns__rdatafield::name_compare(&r1, &r2);
        if (order != 0) return order < 0 ? -1 : 1;
        return omu_region_compare(&r1, &r2);
    }

    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        if constexpr (CaseSensitive) {
            REQUIRE(rdata1->type == rdata2->type);
            REQUIRE(rdata1->rdclass == rdata2->rdclass);
            REQUIRE(rdata1->type == Type);
            REQUIRE(rdata1->length != 0);
            REQUIRE(rdata2->length != 0);
            omu_region_t r1, r2;
            dns_rdata_toregion(rdata1, &r1);
            dns_rdata_toregion(rdata2, &r2);
            return omu_region_compare(&r1, &r2);
        } else {
            return foldcompare(rdata1, rdata2);
        }
    }

    static int casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        return foldcompare(rdata1, rdata2);
    }

    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == Type);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        REQUIRE(s->signature != nullptr || s->siglen == 0);
        omu_result_t result = dns__rdata::uint16_tobuffer(s->covered, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->algorithm, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->labels, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint32_tobuffer(s->originalttl, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint32_tobuffer(s->timeexpire, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint32_tobuffer(s->timesigned, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint16_tobuffer(s->keyid, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::name_tobuffer(&s->signer, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::bytes_tobuffer(target, s->signature, s->siglen);
    }

    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length > fixed_length);
        s->covered = dns__rdata::uint16_consume_fromregion(&region);
        s->algorithm = dns__rdata::uint8_consume_fromregion(&region);
        s->labels = dns__rdata::uint8_consume_fromregion(&region);
        s->originalttl = dns__dnssec::uint32_consume(&region);
        s->timeexpire = dns__dnssec::uint32_consume(&region);
        s->timesigned = dns__dnssec::uint32_consume(&region);
        s->keyid = dns__rdata::uint16_consume_fromregion(&region);
        omu_result_t result = dns__rdatafield::name_rest_tostruct(&region, mctx, &s->signer,
                                                                  &s->signature, &s->siglen);
        if (result != OMU_R_SUCCESS) return result;
        s->mctx = mctx;
        return OMU_R_SUCCESS;
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, Type);
        dns__rdatafield::name_rest_free(s, &s->signer, &s->signature, s->siglen);
    }

    // Signatures are never digested: they are what a digest is signed into.
    static constexpr auto digest = dns__opaque::plain<Type, 0>::nodigest;
};

}  // namespace dns__sig

// Defines the thirteen operations <op>_<sfx> of a signature type and its
// implementation table.
#define DNS__SIG_TYPE(sfx, typenum, S, casesensitive)               \
    namespace {                                                     \
    using sfx##_ops = dns__sig::ops<(typenum), S, (casesensitive)>; \
    DNS__RDATA_ALL_OPS(sfx, sfx##_ops)                              \
    }                                                               \
    DNS__RDATA_IMPL(sfx, typenum, 0)
