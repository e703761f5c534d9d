// Embedded domain names in record data: reading one from a master-file
// token (with the check-names tests), writing one as text relative to the
// origin, and the name views over record bytes that the per-type code of
// the name-carrying types shares.
#pragma once

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <omu/lex.h>
#include <omu/region.h>

#include "name/name_p.h"
#include "rdata/opaque_p.h"
#include "rdata/rdata_p.h"

namespace dns__rdatafield {

// Which syntax a name field must obey under the check-names options.
enum class namecheck : unsigned char {
    none,     // any name
    host,     // host name, no leading wildcard
    mailbox,  // mailbox: a free local part, then a host name
};

inline omu_boolean_t name_passes(const dns_name_t *name, namecheck check) {
    switch (check) {
        case namecheck::host:
            return dns_name_ishostname(name, false);
        case namecheck::mailbox:
            return dns_name_ismailbox(name);
        case namecheck::none:
            break;
    }
    return true;
}

// Reads one name field: a plain string token, parsed relative to `origin`
// (the root when null) with `options`, its wire form appended to target.
// When `check` applies (the caller decides whether DNS_RDATAOPT_NAMECHECK
// and its own conditions hold) and the name fails it, the record fails
// with "bad name (check-names)" under DNS_RDATAOPT_NAMECHECKFATAL, or one
// warning goes to the callbacks. A token whose conversion or check fails
// is pushed back so that the caller's error names it.
[[nodiscard]] inline omu_result_t name_fromtext(omu_lex_t *lexer, dns_name_t *origin,
                                                unsigned int options, omu_buffer_t *target,
                                                namecheck check, dns_rdatacallbacks_t *callbacks) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t text;
    text.base = reinterpret_cast<unsigned char *>(token.value.as_textregion.base);
    text.length = token.value.as_textregion.length;
    omu_buffer_t source;
    dns__rdata::buffer_fromregion(&source, &text);

    dns_name_t name;
    dns_name_init(&name, nullptr);
    result = dns_name_fromtext(&name, &source, origin != nullptr ? origin : dns_rootname, options,
                               target);
    if (result != OMU_R_SUCCESS) {
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    if (check != namecheck::none && !name_passes(&name, check)) {
        if ((options & DNS_RDATAOPT_NAMECHECKFATAL) != 0) {
            omu_lex_ungettoken(lexer, &token);
            return DNS_R_BADNAME;
        }
        if (callbacks != nullptr) dns__rdata::warn_badname(&name, lexer, callbacks);
    }
    return OMU_R_SUCCESS;
}

// Writes the name at the start of `region` as text, relative to the
// context's origin where it lies strictly below it (then without the
// final dot), else in full; consumes the name from `region`.
[[nodiscard]] inline omu_result_t name_totext(omu_region_t *region, const dns_rdata_textctx_t *tctx,
                                              omu_buffer_t *target) {
    dns_name_t name, prefix;
    dns_name_init(&name, nullptr);
    dns_name_init(&prefix, nullptr);
    dns_name_fromregion(&name, region);
    region->base += name.length;
    region->length -= name.length;
    omu_boolean_t sub = dns__rdata::name_prefix(&name, tctx->origin, &prefix);
    return dns_name_totext(&prefix, sub, target);
}

// Reads one name from the wire after asking the context for what `type`
// (in its class) allows; the uncompressed form is appended to target.
[[nodiscard]] inline omu_result_t name_fromwire(dns_rdatatype_t type, dns_rdataclass_t rdclass,
                                                omu_buffer_t *source, dns_decompress_t *dctx,
                                                unsigned int options, omu_buffer_t *target) {
    dns__decompress_setmethodsinline(dctx, dns__rdata::name_methods(type, rdclass));
    dns_name_t name;
    dns__name_initinline(&name, nullptr);
    return dns_name_fromwire(&name, source, dctx, options, target);
}

// Writes the name at the start of `region` with the compression `type`
// (in its class) allows (its suffixes are recorded for later names either way) and
// consumes it from `region`.
[[nodiscard]] inline omu_result_t name_towire(dns_rdatatype_t type, dns_rdataclass_t rdclass,
                                              omu_region_t *region, dns_compress_t *cctx,
                                              omu_buffer_t *target) {
    dns__compress_setmethodsinline(cctx, dns__rdata::name_methods(type, rdclass));
    return dns__name_towireregion(region, cctx, target);
}

// Compares the names at the start of both regions in record-data order and
// consumes them.
inline int name_compare(omu_region_t *r1, omu_region_t *r2) {
    dns_name_t n1, n2;
    dns_name_init(&n1, nullptr);
    dns_name_init(&n2, nullptr);
    dns_name_fromregion(&n1, r1);
    dns_name_fromregion(&n2, r2);
    r1->base += n1.length;
    r1->length -= n1.length;
    r2->base += n2.length;
    r2->length -= n2.length;
    return dns_name_rdatacompare(&n1, &n2);
}

// Feeds the canonical (lower-cased) form of the name at the start of
// `region` to digest and consumes it.
[[nodiscard]] inline omu_result_t name_digest(omu_region_t *region, dns_digestfunc_t digest,
                                              void *arg) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_name_fromregion(&name, region);
    region->base += name.length;
    region->length -= name.length;
    return dns_name_digest(&name, digest, arg);
}

// Fills `target` (a structure member) from the name at the start of
// `region`, copied into mctx or referring to the bytes, and consumes it.
[[nodiscard]] inline omu_result_t name_tostruct(omu_region_t *region, omu_mem_t *mctx,
                                                dns_name_t *target) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_name_fromregion(&name, region);
    region->base += name.length;
    region->length -= name.length;
    dns_name_init(target, nullptr);
    return dns__rdata::name_duporclone(&name, mctx, target);
}

// Checks the name at the start of `region` against `check`; on failure
// `bad`, when given, is made to refer to it. Consumes the name.
inline omu_boolean_t name_checkfield(omu_region_t *region, namecheck check, dns_name_t *bad) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_name_fromregion(&name, region);
    region->base += name.length;
    region->length -= name.length;
    if (name_passes(&name, check)) return true;
    if (bad != nullptr) dns_name_clone(&name, bad);
    return false;
}

// The layout of the types whose data is a name (never compressed) and
// then bytes of their own, Class the type's one class or 0: wire output of
// the record, the order of the names first and then of the bytes, and (in
// name_rest_tostruct) the structure members of name and bytes, nothing
// left to free on failure.
template <dns_rdatatype_t Type, dns_rdataclass_t Class>
struct name_rest : dns__opaque::plain<Type, Class> {
    using dns__opaque::plain<Type, Class>::check;

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        check(rdata);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        omu_result_t result = name_towire(Type, rdata->rdclass, &region, cctx, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::bytes_tobuffer(target, region.base, region.length);
    }

    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        check(rdata1);
        REQUIRE(rdata1->length != 0);
        REQUIRE(rdata2->length != 0);
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        int order = name_compare(&r1, &r2);
        if (order != 0) return order < 0 ? -1 : 1;
        return omu_region_compare(&r1, &r2);
    }
};

template <typename P, typename L>
[[nodiscard]] inline omu_result_t name_rest_tostruct(omu_region_t *region, omu_mem_t *mctx,
                                                     dns_name_t *name, P **rest, L *length) {
    omu_result_t result = name_tostruct(region, mctx, name);
    if (result != OMU_R_SUCCESS) return result;
    *length = static_cast<L>(region->length);
    if (!dns__opaque::run_tostruct(mctx, region->base, region->length, rest)) {
        dns_name_free(name, mctx);
        return OMU_R_NOMEMORY;
    }
    return OMU_R_SUCCESS;
}

// Releases, once, what name_rest_tostruct copied into the structure's
// memory context; a structure that refers to the record's bytes is left
// as it is.
template <typename S, typename P>
inline void name_rest_free(S *s, dns_name_t *name, P **rest, size_t length) {
    if (s->mctx == nullptr) return;
    dns_name_free(name, s->mctx);
    dns__opaque::run_free(s->mctx, rest, length);
    s->mctx = nullptr;
}

// The structure conversions of the types whose data is the next owner name
// and then the type bitmap (NSEC, NXT), into the structure's members
// next, typebits and len.
template <dns_rdatatype_t Type, typename S>
struct nextname_struct {
    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        omu_result_t result = name_rest_tostruct(&region, mctx, &s->next, &s->typebits, &s->len);
        if (result != OMU_R_SUCCESS) return result;
        s->mctx = mctx;
        return OMU_R_SUCCESS;
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, Type);
        name_rest_free(s, &s->next, &s->typebits, s->len);
    }
};

}  // namespace dns__rdatafield
