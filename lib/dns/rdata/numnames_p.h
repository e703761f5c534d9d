// The one implementation of the record types whose data is a few 16-bit
// numbers followed by one or two domain names: MINFO and RP (no number),
// MX, AFSDB, RT and KX (one number, one name), PX (one number, two names)
// and SRV (three numbers, one name). Each type's file states only what
// differs (its traits and where its structure keeps each field) and
// instantiates the thirteen operations with DNS__NUMNAMES.
#pragma once

#include <arpa/inet.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/net.h>

#include <cstdio>
#include <cstring>

#include "rdata/namefield_p.h"
#include "rdata/rdata_p.h"

namespace dns__numnames {

using dns__rdatafield::namecheck;

// What differs between the types.
struct traits {
    // DNS__NUMNAMES brace-initializes this struct from its trailing arguments and hands it to ops
    // as a template argument, so the order of the fields matters, they must stay public, and their
    // values are compile-time constants that the operations can branch on.
    dns_rdatatype_t type;           // the type number
    dns_rdataclass_t rdclass;       // the one class served, or 0 for every class
    unsigned int numbers;           // 16-bit numbers before the names (0 to 3)
    unsigned int names;             // names after them (1 or 2)
    // The second entry is not read when names is 1.
    namecheck check[2];             // what each name must be, in text and checknames
    bool mxcheck;                   // the first name's token must not read as an address
    bool ownerhost;                 // the owner must be a host name
    // This only shows when both buffers are too short, since it decides which of the two errors
    // fromwire reports.
    bool roomfirst;                 // wire input tests the room before the source
    dns_rdatatype_t additional[3];  // types asked for the first name, 0 ends the list
};

// Whether an MX exchange token is no address literal: a text of 47
// characters or more never is; one trailing dot is ignored; the classic
// IPv4 forms (a bare number included) and IPv6 count as addresses.
inline bool check_mx(const omu_token_t *token) {
    // The size is that of the longest address spelling, 45 characters, plus one trailing dot and
    // the NUL: 47 bytes. A token of 46 characters still fits; a longer one must leave before the
    // memcpy.
    char tmp[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:123.123.123.123.")];
    const omu_textregion_t &text = token->value.as_textregion;
    if (text.length >= sizeof(tmp)) return true;
    // The address parsers need a NUL-terminated string, and cutting the dot must not alter the
    // lexer's token, which is read again as a name afterwards.
    memcpy(tmp, text.base, text.length);
    tmp[text.length] = '\0';
    if (text.length > 0 && tmp[text.length - 1] == '.') tmp[text.length - 1] = '\0';
    struct in_addr a4;
    if (omu_net_aton(tmp, &a4) == 1) return false;
    unsigned char a6[16];
    if (omu_net_pton(AF_INET6, tmp, a6) == 1) return false;
    return true;
}

// F supplies the structure: `using S = ...`, number(S *, i) and name(S *, i).
template <typename F, traits T>
struct ops {
    using S = typename F::S;
    // Bytes the numbers take at the start of the data: 6 for three numbers, 2 for one. With 0 the
    // blocks under "if constexpr (numlen > 0)" drop out and the names start at the first byte.
    static constexpr unsigned int numlen = 2 * T.numbers;

    // Takes an int because the readers and fromstruct receive the class as one. For a type served
    // in every class the test vanishes, and the cast to void keeps the parameter from counting as
    // unused.
    static void check_class(int rdclass) {
        if constexpr (T.rdclass != 0) REQUIRE(rdclass == T.rdclass);
        (void)rdclass;
    }

    // Appends the wire form piece by piece: the numbers in network order, then each name through
    // name_fromtext. An error returns at once and leaves in target whatever was appended before
    // it.
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == T.type);
        check_class(rdclass);
        omu_token_t token;
        omu_result_t result;
        for (unsigned int i = 0; i < T.numbers; i++) {
            result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
            if (result != OMU_R_SUCCESS) return result;
            // 65535 is the largest value that fits. 65536 is refused here, before the narrowing
            // cast below could reduce it, and its token is pushed back so that the caller's error
            // can name it.
            if (token.value.as_ulong > 0xffffU) {
                omu_lex_ungettoken(lexer, &token);
                return OMU_R_RANGE;
            }
            result =
                dns__rdata::uint16_tobuffer(static_cast<uint32_t>(token.value.as_ulong), target);
            if (result != OMU_R_SUCCESS) return result;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            if (j == 0 && T.mxcheck && (options & DNS_RDATAOPT_MXCHECK) != 0) {
                // The address test looks at the raw token before it is
                // parsed as a name; the token is then read again.
                result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
                if (result != OMU_R_SUCCESS) return result;
                if (!check_mx(&token)) {
                    if ((options & DNS_RDATAOPT_MXCHECKFATAL) != 0) {
                        omu_lex_ungettoken(lexer, &token);
                        return DNS_R_MXISADDRESS;
                    }
                    // Without the fatal option an address only draws a warning, and parsing goes
                    // on to take the same text as a name.
                    if (callbacks != nullptr) dns__rdata::warn_badmx(&token, lexer, callbacks);
                }
                // Needed on both paths that go on, passed or warned: name_fromtext fetches its own
                // token and would otherwise read the one after this name.
                omu_lex_ungettoken(lexer, &token);
            }
            // Chosen per name, so a type can demand different syntax of its two names. Without
            // DNS_RDATAOPT_NAMECHECK no name is tested.
            namecheck check =
                (options & DNS_RDATAOPT_NAMECHECK) != 0 ? T.check[j] : namecheck::none;
            result =
                dns__rdatafield::name_fromtext(lexer, origin, options, target, check, callbacks);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        omu_result_t result;
        for (unsigned int i = 0; i < T.numbers; i++) {
            // Holds the widest 16-bit value, its space and the NUL, 7 bytes. Each number brings
            // its own separator, so the name loop adds a space only between two names.
            char buf[sizeof("65535 ")];
            snprintf(buf, sizeof(buf), "%u ",
                     static_cast<unsigned int>(dns__rdata::uint16_consume_fromregion(&region)));
            result = dns__rdata::str_totext(buf, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            if (j > 0) {
                result = dns__rdata::str_totext(" ", target);
                if (result != OMU_R_SUCCESS) return result;
            }
            result = dns__rdatafield::name_totext(&region, tctx, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    // Checks both buffers before moving anything, copies the numbers as one block, then lets
    // name_fromwire expand each name into target.
    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == T.type);
        check_class(rdclass);
        if constexpr (numlen > 0) {
            omu_region_t sr, tr;
            omu_buffer_activeregion(source, &sr);
            omu_buffer_availableregion(target, &tr);
            // With numlen 6, 4 bytes left in source and room for 3 in target, roomfirst gives
            // OMU_R_NOSPACE and the other order OMU_R_UNEXPECTEDEND.
            if constexpr (T.roomfirst) {
                if (tr.length < numlen) return OMU_R_NOSPACE;
                if (sr.length < numlen) return OMU_R_UNEXPECTEDEND;
            } else {
                if (sr.length < numlen) return OMU_R_UNEXPECTEDEND;
                if (tr.length < numlen) return OMU_R_NOSPACE;
            }
            // No byte swapping is needed, as source and target both hold the numbers in network
            // order.
            memcpy(tr.base, sr.base, numlen);
            // memcpy moves neither buffer's position: source must now stand at the first name, and
            // target must count the new bytes before the names are appended.
            omu_buffer_forward(source, numlen);
            omu_buffer_add(target, numlen);
        }
        for (unsigned int j = 0; j < T.names; j++) {
            omu_result_t result = dns__rdatafield::name_fromwire(
                T.type, static_cast<dns_rdataclass_t>(rdclass), source, dctx, options, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    static omu_result_t towire(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        if constexpr (numlen > 0) {
            omu_result_t result = dns__rdata::mem_tobuffer(target, region.base, numlen);
            if (result != OMU_R_SUCCESS) return result;
            // name_towire expects the name at the start of the region and steps past it itself, so
            // only the numbers are skipped by hand.
            region.base += numlen;
            region.length -= numlen;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            omu_result_t result =
                dns__rdatafield::name_towire(T.type, rdata->rdclass, &region, cctx, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    static int compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        REQUIRE(rdata1->type == rdata2->type);
        REQUIRE(rdata1->rdclass == rdata2->rdclass);
        // Testing the first record is enough, because both were just found to share type and
        // class.
        REQUIRE(rdata1->type == T.type);
        check_class(rdata1->rdclass);
        REQUIRE(rdata1->length != 0);
        REQUIRE(rdata2->length != 0);
        omu_region_t r1, r2;
        dns_rdata_toregion(rdata1, &r1);
        dns_rdata_toregion(rdata2, &r2);
        if constexpr (numlen > 0) {
            // Big-endian numbers order as their bytes do.
            int order = memcmp(r1.base, r2.base, numlen);
            // memcmp promises only a sign, so the result is brought to -1 or 1. For 256 against 10
            // the bytes are 01 00 and 00 0a, and the first byte already decides: 1.
            if (order != 0) return order < 0 ? -1 : 1;
            r1.base += numlen;
            r1.length -= numlen;
            r2.base += numlen;
            r2.length -= numlen;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            // name_compare consumes a name from both regions, so a second name is reached, and
            // counts, only when the first names are equal.
            int order = dns__rdatafield::name_compare(&r1, &r2);
            if (order != 0) return order;
        }
        return 0;
    }

    // The reverse of tostruct: the accessors of F give the fields in wire order, and each number
    // is converted from host to network order as it is appended.
    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == T.type);
        check_class(rdclass);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        omu_result_t result;
        for (unsigned int i = 0; i < T.numbers; i++) {
            result = dns__rdata::uint16_tobuffer(*F::number(s, i), target);
            if (result != OMU_R_SUCCESS) return result;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            result = dns__rdata::name_tobuffer(F::name(s, j), target);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    // With a memory context the names are copied into it. With a null one they refer to the
    // record's bytes, which must then outlive the structure.
    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        // The numbers must be consumed first, since that is what brings the region to the first
        // name.
        for (unsigned int i = 0; i < T.numbers; i++)
            *F::number(s, i) = dns__rdata::uint16_consume_fromregion(&region);
        for (unsigned int j = 0; j < T.names; j++) {
            omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, F::name(s, j));
            if (result != OMU_R_SUCCESS) {
                // Nothing stays allocated when a later copy fails.
                if (mctx != nullptr)
                    for (unsigned int k = 0; k < j; k++) dns_name_free(F::name(s, k), mctx);
                return result;
            }
        }
        // Set only once every name is in place; freestruct reads it to tell copied names from
        // borrowed ones.
        s->mctx = mctx;
        return OMU_R_SUCCESS;
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, T.type);
        // A null context means the names were borrowed, or were released already, so there is
        // nothing to free.
        if (s->mctx == nullptr) return;
        for (unsigned int j = 0; j < T.names; j++) dns_name_free(F::name(s, j), s->mctx);
        // Makes a second call on the same structure return early instead of freeing the names
        // twice.
        s->mctx = nullptr;
    }

    // Calls add once for each listed type, with the first name of the record; a second name is not
    // offered.
    static omu_result_t targetdata(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        region.base += numlen;
        region.length -= numlen;
        // The name refers to the record's bytes and to this table on the stack, so it is valid
        // only while the callback runs.
        dns_offsets_t offsets;
        dns_name_t name;
        dns_name_init(&name, offsets);
        dns_name_fromregion(&name, &region);
        for (dns_rdatatype_t want : T.additional) {
            // A list such as {A, 0, 0} asks once. A full list of three needs no 0, as the loop
            // ends with the array. The first callback to fail stops the rest, and its result is
            // returned.
            if (want == 0) break;
            omu_result_t result = add(arg, &name, want);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }
    // Must stand after targetdata, whose address it takes. A type with an empty list gets the
    // shared function that asks for nothing.
    static constexpr auto additionaldata =
        T.additional[0] != 0 ? &targetdata : &dns__rdata_noadditional;

    // Within this function digest names the callback parameter, which hides the function itself.
    // The numbers go in unchanged and the names lower-cased, so records that differ only in the
    // case of their names feed the same bytes.
    static omu_result_t digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        if constexpr (numlen > 0) {
            omu_region_t numbers{region.base, numlen};
            omu_result_t result = digest(arg, &numbers);
            if (result != OMU_R_SUCCESS) return result;
            region.base += numlen;
            region.length -= numlen;
        }
        for (unsigned int j = 0; j < T.names; j++) {
            omu_result_t result = dns__rdatafield::name_digest(&region, digest, arg);
            if (result != OMU_R_SUCCESS) return result;
        }
        return OMU_R_SUCCESS;
    }

    static omu_boolean_t checkowner(dns_name_t *name, dns_rdataclass_t rdclass,
                                    dns_rdatatype_t type, omu_boolean_t wildcard) {
        REQUIRE(type == T.type);
        check_class(rdclass);
        // The caller's wildcard flag decides whether a leading wildcard label is accepted; for
        // types without ownerhost any owner passes.
        if constexpr (T.ownerhost) return dns_name_ishostname(name, wildcard);
        (void)name;
        (void)wildcard;
        return true;
    }

    // Applies to stored data the same per-name syntax that fromtext applies to text, but without
    // looking at options: calling it is the request.
    static omu_boolean_t checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
        REQUIRE(rdata->type == T.type);
        check_class(rdata->rdclass);
        (void)owner;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        // Steps over the numbers, as the name checks expect a name at the start of the region.
        region.base += numlen;
        region.length -= numlen;
        for (unsigned int j = 0; j < T.names; j++) {
            // Traits must therefore put checked names first: with {none, host} the second name
            // would be tested by fromtext but not here.
            if (T.check[j] == namecheck::none) break;  // and none after it is checked
            // Consumes the name, which brings the next one to the front. On failure bad, when
            // given, refers to the first offending name.
            if (!dns__rdatafield::name_checkfield(&region, T.check[j], bad)) return false;
        }
        return true;
    }

    // Shares compare, so both operations give the same order and have the same preconditions.
    static int casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
        return compare(rdata1, rdata2);
    }
};

}  // namespace dns__numnames

// Defines the thirteen operations <op>_<sfx> of a number-and-name type from
// its field accessors F and traits, and its implementation table.
#define DNS__NUMNAMES(sfx, typenum, classnum, F, ...)                            \
    namespace {                                                                  \
    using sfx##_ops = dns__numnames::ops<F, dns__numnames::traits{__VA_ARGS__}>; \
    DNS__RDATA_ALL_OPS(sfx, sfx##_ops)                                           \
    }                                                                            \
    DNS__RDATA_IMPL(sfx, typenum, classnum)
