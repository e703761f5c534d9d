// The one implementation of the fixed-size address records: A in classes
// IN and HS (4 bytes) and AAAA in class IN (16 bytes). The data holds no
// name, so the wire form is the canonical form and nothing is compressed.
#pragma once

#include <arpa/inet.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/net.h>

#include <cstring>

#include "rdata/rdata_p.h"

namespace dns__address {

// What differs between the address types.
struct traits {
    dns_rdatatype_t type;      // A (1) or AAAA (28)
    dns_rdataclass_t rdclass;  // the one class served
    // Selects the code path as well as the length: 4 takes the IPv4 branches of fromtext and
    // totext, and any other value takes the IPv6 ones.
    unsigned int size;         // 4 or 16 bytes of data
    // Read only by checkowner, at compile time; when false, that check accepts any owner name.
    bool hostowner;            // the owner must be a host name
};

// S is the structure; field the address member (struct in_addr or in6_addr).
template <typename S, typename F, F S::*field, traits T>
struct ops {
    // The operations copy T.size bytes straight into and out of the member, so a mismatch would
    // overrun it or leave part of it unset. Pairing a 4-byte in_addr with a size of 16, for
    // instance, stops the build here.
    static_assert(sizeof(F) == T.size);

    // Converts one string token to address bytes in a local array and hands them to the target
    // only at the end, so text that does not parse leaves the target untouched.
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == T.type);
        REQUIRE(rdclass == T.rdclass);
        (void)origin;
        (void)options;
        omu_token_t token;
        omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        // Sized for the longer address. For A only the first 4 bytes are filled, and the final
        // copy passes T.size, so the unset rest is never read.
        unsigned char addr[16];
        if constexpr (T.size == 4) {
            struct in_addr in;
            if (dns__rdata::getquad(token.value.as_textregion.base, &in, lexer, callbacks) != 1) {
                // The token goes back to the lexer before the error is returned, so the lexer
                // stands at the bad address again and not behind it.
                omu_lex_ungettoken(lexer, &token);
                return DNS_R_BADDOTTEDQUAD;
            }
            memcpy(addr, &in, 4);
        } else {
            (void)callbacks;
            if (omu_net_pton(AF_INET6, token.value.as_textregion.base, addr) != 1) {
                omu_lex_ungettoken(lexer, &token);
                return DNS_R_BADAAAA;
            }
        }
        return dns__rdata::mem_tobuffer(target, addr, T.size);
    }

    // The whole record is the address, so the region needs no splitting. The length check above
    // the conversion matters because the address family alone tells inet_totext how to read the
    // bytes.
    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->rdclass == T.rdclass);
        REQUIRE(rdata->length == T.size);
        (void)tctx;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return dns__rdata::inet_totext(T.size == 4 ? AF_INET : AF_INET6, &region, target);
    }

    // Takes exactly T.size bytes from the front of the active region and leaves any others active:
    // with 5 active bytes, an A record uses 4 and 1 remains for the caller to judge.
    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == T.type);
        REQUIRE(rdclass == T.rdclass);
        (void)dctx;
        (void)options;
        omu_region_t sr, tr;
        omu_buffer_activeregion(source, &sr);
        omu_buffer_availableregion(target, &tr);
        // Both lengths are tested before anything is copied, so a failure moves neither buffer.
        // When both are too short, the source error is the one reported.
        if (sr.length < T.size) return OMU_R_UNEXPECTEDEND;
        if (tr.length < T.size) return OMU_R_NOSPACE;
        memcpy(tr.base, sr.base, T.size);
        // The memcpy does not move the buffers' own positions. Both must advance by the same size,
        // or the next read would return the address again and the next write would overwrite it.
        omu_buffer_forward(source, T.size);
        omu_buffer_add(target, T.size);
        return OMU_R_SUCCESS;
    }

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->rdclass == T.rdclass);
        // The copy below passes T.size and not rdata->length, so a shorter record would be read
        // past its end without this check.
        REQUIRE(rdata->length == T.size);
        (void)cctx;
        return dns__rdata::mem_tobuffer(target, rdata->data, T.size);
    }

    // Orders two records by their raw address bytes. Both must be of this type and class, and
    // since both lengths are checked, the region comparison gets two runs of equal size.
    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        REQUIRE(rdata1->type == T.type);
        REQUIRE(rdata1->rdclass == T.rdclass);
        REQUIRE(rdata1->length == T.size);
        REQUIRE(rdata2->length == T.size);
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        return omu_region_compare(&r1, &r2);
    }

    // Inverse of tostruct: the member already holds the bytes in record order, so it is copied
    // without any byte swapping.
    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == T.type);
        REQUIRE(rdclass == T.rdclass);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        return dns__rdata::mem_tobuffer(target, &(s->*field), T.size);
    }

    // The address is copied into the structure itself. Nothing is allocated, which is why mctx is
    // unused and the structure stays valid after the record data is gone.
    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->rdclass == T.rdclass);
        REQUIRE(rdata->length == T.size);
        (void)mctx;
        S *s = dns__rdata::struct_target<S>(target, rdata);
        memcpy(&(s->*field), rdata->data, T.size);
        return OMU_R_SUCCESS;
    }

    // There is no memory to release, because tostruct allocates none; only the shared
    // struct_tofree step runs, and its result is not needed.
    static void freestruct(void *source) { (void)dns__rdata::struct_tofree<S>(source, T.type); }

    // Addresses ask for nothing more.
    static constexpr auto additionaldata = dns__rdata_noadditional;

    // Feeds the complete record to the callback in one call and returns the callback's result
    // unchanged.
    static omu_result_t digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->rdclass == T.rdclass);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        return digest(arg, &region);
    }

    static omu_boolean_t checkowner(dns_name_t *name, dns_rdataclass_t rdclass,
                                    dns_rdatatype_t type, omu_boolean_t wildcard) {
        REQUIRE(type == T.type);
        REQUIRE(rdclass == T.rdclass);
        // When hostowner is set this return always ends the function, and the lines below serve
        // only the types that accept any owner.
        if constexpr (T.hostowner) return dns_name_ishostname(name, wildcard);
        (void)name;
        (void)wildcard;
        return true;
    }

    // The data holds no name that could be bad, so the answer is always true and `bad` is never
    // written.
    static omu_boolean_t checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
        REQUIRE(rdata->type == T.type);
        REQUIRE(rdata->rdclass == T.rdclass);
        (void)owner;
        (void)bad;
        return true;
    }

    // Addresses contain no letters, so a case-sensitive order cannot differ from the plain one.
    static int casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        return compare(rdata1, rdata2);
    }
};

}  // namespace dns__address

// Defines the thirteen operations <op>_<sfx> of an address type and its
// implementation table.
#define DNS__ADDRESS(sfx, typenum, classnum, S, F, size, hostowner)                                \
    namespace {                                                                                    \
    using sfx##_ops = dns__address::ops<S, decltype(S::F), &S::F,                                  \
                                        dns__address::traits{typenum, classnum, size, hostowner}>; \
    DNS__RDATA_ALL_OPS(sfx, sfx##_ops)                                                             \
    }                                                                                              \
    DNS__RDATA_IMPL(sfx, typenum, classnum)
