// The one implementation of the record types whose data is a single domain
// name (NS, MD, MF, CNAME, MB, MG, MR, PTR, DNAME). Each type's file states
// only what differs (its number, structure and member, additional data and
// checks) and instantiates the thirteen operations with DNS__SINGLENAME.
#pragma once

#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/list.h>

#include "rdata/namefield_p.h"
#include "rdata/rdata_p.h"

namespace dns__singlename {

using dns__rdatafield::namecheck;

// Where a type checks its target name.
enum class targetcheck : unsigned char {
    none,     // never
    host,     // always a host name (NS)
    reverse,  // a host name for class IN under a reverse-mapping tree (PTR)
};

// What differs between the single-name types.
struct traits {
    dns_rdatatype_t type;  // the type number
    bool additional;       // the target needs address records in the additional section
    namecheck owner;       // what the owner name must be
    targetcheck target;    // when the target must be a host name
};

inline constexpr dns_rdataclass_t class_in = 1;

// Whether `owner` lies at or below IN-ADDR.ARPA, IP6.ARPA or IP6.INT
// (tested in that order).
inline bool in_reverse_tree(const dns_name_t *owner) {
    static const unsigned char in_addr_arpa[] = "\007IN-ADDR\004ARPA";
    static const unsigned char ip6_arpa[] = "\003IP6\004ARPA";
    static const unsigned char ip6_int[] = "\003IP6\003INT";
    const unsigned char *trees[] = {in_addr_arpa, ip6_arpa, ip6_int};
    const unsigned int lengths[] = {sizeof(in_addr_arpa), sizeof(ip6_arpa), sizeof(ip6_int)};
    if (owner == nullptr || !dns_name_isabsolute(owner)) return false;
    for (unsigned int i = 0; i < 3; i++) {
        // The arrays' terminating NUL is the root label.
        omu_region_t r{const_cast<unsigned char *>(trees[i]), lengths[i]};
        dns_name_t tree;
        dns_name_init(&tree, nullptr);
        dns_name_fromregion(&tree, &r);
        if (dns_name_issubdomain(owner, &tree)) return true;
    }
    return false;
}

template <typename S, dns_name_t S::*member, traits T>
struct ops {
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == T.type);
        namecheck check = namecheck::none;
        if ((options & DNS_RDATAOPT_NAMECHECK) != 0) {
            if (T.target == targetcheck::host ||
                (T.target == targetcheck::reverse && rdclass == class_in &&
                 (options & DNS_RDATAOPT_REVERSEOWNER) != 0))
                check = namecheck::host;
        }
        return dns__rdatafield::name_fromtext(lexer, origin, options, target, check, callbacks);
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return dns__rdatafield::name_totext(&region, tctx, target);
    }

    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == T.type);
        return dns__rdatafield::name_fromwire(T.type, static_cast<dns_rdataclass_t>(rdclass),
                                              source, dctx, options, target);
    }

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return dns__rdatafield::name_towire(T.type, rdata->rdclass, &region, cctx, target);
    }

    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        REQUIRE(rdata1->type == T.type);
        REQUIRE(rdata1->length != 0);
        REQUIRE(rdata2->length != 0);
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        return dns__rdatafield::name_compare(&r1, &r2);
    }

    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == T.type);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        return dns__rdata::name_tobuffer(&(s->*member), target);
    }

    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &(s->*member));
        if (result != OMU_R_SUCCESS) return result;
        s->mctx = mctx;
        return OMU_R_SUCCESS;
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, T.type);
        if (s->mctx == nullptr) return;
        dns_name_free(&(s->*member), s->mctx);
        s->mctx = nullptr;
    }

    static omu_result_t targetaddresses(dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                                        void *arg) {
        REQUIRE(rdata->type == T.type);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        dns_name_t name;
        dns_name_init(&name, nullptr);
        dns_name_fromregion(&name, &region);
        return add(arg, &name, dns_rdatatype_a);
    }
    static constexpr auto additionaldata =
        T.additional ? &targetaddresses : &dns__rdata_noadditional;

    static omu_result_t digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
        REQUIRE(rdata->type == T.type);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return dns__rdatafield::name_digest(&region, digest, arg);
    }

    static omu_boolean_t checkowner(dns_name_t *name, dns_rdataclass_t rdclass,
                                    dns_rdatatype_t type, omu_boolean_t wildcard) {
        REQUIRE(type == T.type);
        (void)rdclass;
        (void)wildcard;
        return dns__rdatafield::name_passes(name, T.owner);
    }

    static omu_boolean_t checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
        REQUIRE(rdata->type == T.type);
        bool test = T.target == targetcheck::host;
        if constexpr (T.target == targetcheck::reverse)
            test = rdata->rdclass == class_in && in_reverse_tree(owner);
        if (!test) return true;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return dns__rdatafield::name_checkfield(&region, namecheck::host, bad);
    }

    static int casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        return compare(rdata1, rdata2);
    }
};

}  // namespace dns__singlename

// Defines the thirteen operations <op>_<sfx> of a single-name type from
// its structure S, name member M and traits, and its implementation table.
#define DNS__SINGLENAME(sfx, typenum, S, M, ...)                                            \
    namespace {                                                                             \
    using sfx##_ops = dns__singlename::ops<S, &S::M, dns__singlename::traits{__VA_ARGS__}>; \
    DNS__RDATA_ALL_OPS(sfx, sfx##_ops)                                                      \
    }                                                                                       \
    DNS__RDATA_IMPL(sfx, typenum, 0)
