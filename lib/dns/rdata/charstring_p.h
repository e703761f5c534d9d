// Character strings in record data (a length byte and that many bytes):
// reading one from a master-file token, and the one implementation of the
// types that are a list of them, TXT and SPF.
#pragma once

#include "rdata/opaque_p.h"

namespace dns__charstring {

// Reads one quoted or plain string token and appends it as a
// character-string. With `eolok` an end of line or file instead ends the
// list: it is pushed back and *got is false. A token that fails to convert
// is pushed back.
[[nodiscard]] inline omu_result_t string_fromtext(omu_lex_t *lexer, omu_buffer_t *target,
                                                  bool eolok, bool *got) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_qstring, eolok);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_qstring && token.type != omu_tokentype_string) {
        omu_lex_ungettoken(lexer, &token);
        *got = false;
        return OMU_R_SUCCESS;
    }
    result = dns__rdata::txt_fromtext(&token.value.as_textregion, target);
    if (result != OMU_R_SUCCESS) {
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    *got = true;
    return OMU_R_SUCCESS;
}

// Reads `count` string tokens, none of them optional.
[[nodiscard]] inline omu_result_t strings_fromtext(omu_lex_t *lexer, omu_buffer_t *target,
                                                   unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        bool got;
        omu_result_t result = string_fromtext(lexer, target, false, &got);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Writes every string of `region` quoted, separated by single spaces.
[[nodiscard]] inline omu_result_t strings_totext(omu_region_t *region, omu_buffer_t *target) {
    while (region->length > 0) {
        omu_result_t result = dns__rdata::txt_totext(region, target);
        if (result != OMU_R_SUCCESS) return result;
        if (region->length > 0) {
            result = dns__rdata::str_totext(" ", target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    return OMU_R_SUCCESS;
}

// Appends a length byte and the run (base may be null when length is 0).
[[nodiscard]] inline omu_result_t string_tobuffer(omu_buffer_t *target, const void *base,
                                                  unsigned int length) {
    omu_result_t result = dns__rdata::uint8_tobuffer(length, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, base, length);
}

// Takes the string at the start of `region` for a structure member: its
// length and its bytes (copied into mctx when given); consumes it. The
// region holds a whole string (data that passed the wire reader).
template <typename P>
[[nodiscard]] inline bool string_tostruct(omu_region_t *region, omu_mem_t *mctx, P **member,
                                          omu_uint8_t *length) {
    INSIST(region->length >= 1);
    unsigned int n = region->base[0];
    INSIST(region->length >= n + 1);
    if (!dns__opaque::run_tostruct(mctx, region->base + 1, n, member)) return false;
    *length = static_cast<omu_uint8_t>(n);
    region->base += n + 1;
    region->length -= n + 1;
    return true;
}

// Whether `length` bytes at `base` are a whole sequence of strings.
inline bool strings_whole(const unsigned char *base, unsigned int length) {
    unsigned int at = 0;
    while (at < length) {
        unsigned int n = base[at];
        if (length - at - 1 < n) return false;
        at += n + 1;
    }
    return true;
}

// TXT and SPF: one or more strings, all of the same kind.
template <typename S, dns_rdatatype_t Type>
struct list {
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == Type);
        (void)rdclass;
        (void)origin;
        (void)options;
        (void)callbacks;
        unsigned int count = 0;
        for (;;) {
            bool got;
            omu_result_t result = string_fromtext(lexer, target, true, &got);
            if (result != OMU_R_SUCCESS) return result;
            if (!got) return count == 0 ? OMU_R_UNEXPECTEDEND : OMU_R_SUCCESS;
            count++;
        }
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == Type);
        (void)tctx;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return strings_totext(&region, target);
    }

    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == Type);
        (void)rdclass;
        (void)dctx;
        (void)options;
        do {
            omu_result_t result = dns__rdata::txt_fromwire(source, target);
            if (result != OMU_R_SUCCESS) return result;
        } while (!dns__rdata::buffer_empty(source));
        return OMU_R_SUCCESS;
    }

    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == Type);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        REQUIRE(s->txt != nullptr && s->txt_len != 0);
        if (!strings_whole(s->txt, s->txt_len)) return OMU_R_UNEXPECTEDEND;
        return dns__rdata::mem_tobuffer(target, s->txt, s->txt_len);
    }

    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == Type);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        if (!dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->txt))
            return OMU_R_NOMEMORY;
        s->txt_len = static_cast<omu_uint16_t>(rdata->length);
        s->offset = 0;
        s->mctx = mctx;
        return OMU_R_SUCCESS;
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, Type);
        dns__opaque::run_freestruct(s, &s->txt, s->txt_len);
    }
};

}  // namespace dns__charstring

// Defines the thirteen operations of a string-list type (TXT, SPF) and its
// implementation table.
#define DNS__STRINGLIST(sfx, typenum, S)                  \
    DNS__OPAQUE_OPS(sfx, typenum, 0, false)               \
    namespace {                                           \
    using sfx##_list = dns__charstring::list<S, typenum>; \
    DNS__RDATA_CONVERSION_OPS(sfx, sfx##_list)            \
    }                                                     \
    DNS__RDATA_IMPL(sfx, typenum, 0)
