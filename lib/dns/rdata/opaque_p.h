// The operations shared by the record types whose data holds no domain
// names (the character-string types, NULL, UNSPEC, CERT, SSHFP, DHCID):
// wire output copies the data, order and digest cover it as one run of
// bytes, nothing is asked for the additional section and every owner and
// record passes the name checks. Also the small pieces of byte-run
// handling those types share.
#pragma once

#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/hex.h>
#include <omu/list.h>
#include <omu/mem.h>

#include <cstdio>
#include <cstring>

#include "rdata/rdata_p.h"

namespace dns__opaque {

// The operations of a type (Class its one class or 0) that asks for
// nothing in the additional section and whose owner and data pass every
// name check, whether or not its data holds names; and the refusal of the
// types that are never digested.
template <dns_rdatatype_t Type, dns_rdataclass_t Class>
struct plain {
    static void check(const dns_rdata_t *rdata) {
        REQUIRE(rdata->type == Type);
        if constexpr (Class != 0) REQUIRE(rdata->rdclass == Class);
    }
    static void check_class(int rdclass) {
        if constexpr (Class != 0) REQUIRE(rdclass == Class);
        (void)rdclass;
    }

    static constexpr auto additionaldata = dns__rdata_noadditional;

    static omu_boolean_t checkowner(dns_name_t *name, dns_rdataclass_t rdclass,
                                    dns_rdatatype_t type, omu_boolean_t wildcard) {
        REQUIRE(type == Type);
        check_class(rdclass);
        (void)name;
        (void)wildcard;
        return true;
    }

    static omu_boolean_t checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
        check(rdata);
        (void)owner;
        (void)bad;
        return true;
    }

    static omu_result_t nodigest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
        check(rdata);
        (void)digest;
        (void)arg;
        return OMU_R_NOTIMPLEMENTED;
    }
};

// The whole data as one run of bytes: NonEmpty tells whether the
// operations that read data demand some.
template <dns_rdatatype_t Type, dns_rdataclass_t Class, bool NonEmpty>
struct ops : plain<Type, Class> {
    using plain<Type, Class>::check;

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        check(rdata);
        if constexpr (NonEmpty) REQUIRE(rdata->length != 0);
        (void)cctx;
        if (rdata->length == 0) return OMU_R_SUCCESS;
        return dns__rdata::mem_tobuffer(target, rdata->data, rdata->length);
    }

    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        check(rdata1);
        if constexpr (NonEmpty) {
            REQUIRE(rdata1->length != 0);
            REQUIRE(rdata2->length != 0);
        }
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        return omu_region_compare(&r1, &r2);
    }

    static omu_result_t digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
        check(rdata);
        omu_region_t r;
        dns_rdata_toregion(rdata, &r);
        return digest(arg, &r);
    }

    static int casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        return compare(rdata1, rdata2);
    }
};

// Moves the whole active region of source to target (any length, none
// included). OMU_R_NOSPACE when it does not fit.
[[nodiscard]] inline omu_result_t copy_active(omu_buffer_t *source, omu_buffer_t *target) {
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length == 0) return OMU_R_SUCCESS;
    omu_result_t result = dns__rdata::mem_tobuffer(target, sr.base, sr.length);
    if (result == OMU_R_SUCCESS) omu_buffer_forward(source, sr.length);
    return result;
}

// Appends `length` bytes at `base`, which may be null when length is 0.
[[nodiscard]] inline omu_result_t bytes_tobuffer(omu_buffer_t *target, const void *base,
                                                 unsigned int length) {
    if (length == 0) return OMU_R_SUCCESS;
    REQUIRE(base != nullptr);
    return dns__rdata::mem_tobuffer(target, base, length);
}

// A byte run for a structure: a copy in mctx or the bytes themselves.
// False only when a copy was needed and could not be made.
template <typename P>
[[nodiscard]] inline bool run_tostruct(omu_mem_t *mctx, const unsigned char *base, size_t length,
                                       P **member) {
    void *p = dns__rdata::mem_maybedup(mctx, base, length);
    if (p == nullptr && mctx != nullptr) return false;
    *member = static_cast<P *>(p);
    return true;
}

// Releases a run copied by run_tostruct and clears the member.
template <typename P>
inline void run_free(omu_mem_t *mctx, P **member, size_t length) {
    if (*member != nullptr) omu_mem_put(mctx, *member, length);
    *member = nullptr;
}

// Ends a tostruct whose last member is the rest of the record's data:
// its length, the run (see run_tostruct) and the structure's memory
// context. OMU_R_NOMEMORY when a copy was needed and could not be made.
template <typename S, typename P, typename L>
[[nodiscard]] inline omu_result_t rest_tostruct(S *s, omu_mem_t *mctx, const omu_region_t *region,
                                                P **member, L *length) {
    *length = static_cast<L>(region->length);
    if (!run_tostruct(mctx, region->base, region->length, member)) return OMU_R_NOMEMORY;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

// Releases a structure whose only memory of its own is one run, once: a
// structure that refers to the record's bytes (no memory context) is left
// as it is.
template <typename S, typename P>
inline void run_freestruct(S *s, P **member, size_t length) {
    if (s->mctx == nullptr) return;
    run_free(s->mctx, member, length);
    s->mctx = nullptr;
}

// Opens a wrapped field: " (" in multi-line style, then the line break.
[[nodiscard]] inline omu_result_t blob_open(const dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    if ((tctx->flags & DNS_RDATATEXT_MULTILINE) != 0) {
        omu_result_t result = dns__rdata::str_totext(" (", target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return dns__rdata::str_totext(tctx->linebreak, target);
}

// Writes the rest of `region` as a wrapped field with `encode`
// (omu_hex_totext or omu_base64_totext) at the context's width, closed
// with " )" in multi-line style; consumes the region.
using encoder = omu_result_t (*)(omu_region_t *source, int wordlength, const char *wordbreak,
                                 omu_buffer_t *target);
[[nodiscard]] inline omu_result_t blob_totext(omu_region_t *region, const dns_rdata_textctx_t *tctx,
                                              encoder encode, omu_buffer_t *target) {
    omu_result_t result = blob_open(tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = encode(region, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;
    if ((tctx->flags & DNS_RDATATEXT_MULTILINE) != 0) return dns__rdata::str_totext(" )", target);
    return OMU_R_SUCCESS;
}

// Writes the data in the generic "\\# <length> <hex>" form, which the text
// reader hands to the type's wire reader: for data that has no text form
// of its own that would read back.
[[nodiscard]] inline omu_result_t generic_totext(const dns_rdata_t *rdata,
                                                 const dns_rdata_textctx_t *tctx,
                                                 omu_buffer_t *target) {
    char number[sizeof("\\# 65535")];
    snprintf(number, sizeof(number), "\\# %u", rdata->length);
    omu_result_t result = dns__rdata::str_totext(number, target);
    if (result != OMU_R_SUCCESS || rdata->length == 0) return result;
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    result = dns__rdata::str_totext(multiline ? " ( " : " ", target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    result = omu_hex_totext(&r, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
    if (result == OMU_R_SUCCESS && multiline) result = dns__rdata::str_totext(" )", target);
    return result;
}

}  // namespace dns__opaque

// Names the seven shared operations <op>_<sfx> of an opaque type; the type
// file defines the other six and ends with DNS__RDATA_IMPL.
#define DNS__OPAQUE_OPS(sfx, type, rdclass, nonempty)                     \
    namespace {                                                           \
    using sfx##_opaque = dns__opaque::ops<(type), (rdclass), (nonempty)>; \
    DNS__RDATA_DATA_OPS(sfx, sfx##_opaque)                                \
    }
