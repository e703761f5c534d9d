// The delegation-signer layout that DS (43) and DLV (32769) share: key
// tag, algorithm, digest type and the digest, whose length digest types 1
// (SHA-1, 20 bytes) and 2 (SHA-256, 32 bytes) fix. DS reads an algorithm
// mnemonic or number, DLV a number only.
#pragma once

#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <omu/hex.h>

#include "rdata/dnssec_p.h"
#include "rdata/opaque_p.h"

namespace dns__ds {

// Converts a four-byte header and the digest after it between master-file text, wire data and a C
// structure, for whichever record type instantiates the template. The header's last byte decides
// how many digest bytes are accepted: text, wire and structure input each look it up in
// digest_length, so a length added there takes effect in all three. Output to text or to a
// structure makes no such check and asserts only that the header is whole. The operations keep no
// state of their own; what freestruct needs is held in the caller's structure.
inline constexpr unsigned int header_length = 4;  // key tag, algorithm, digest type

// The digest length a digest type fixes, or -1 for any length.
inline int digest_length(unsigned int digest_type) {
    // An unlisted type gives -1 instead of an error, so a record with another digest type is still
    // accepted. fromwire and fromstruct test the sign before casting to unsigned, since -1 would
    // turn into a huge length.
    switch (digest_type) {
        case 1:
            return 20;
        case 2:
            return 32;
        default:
            return -1;
    }
}

// S must have the members key_tag, algorithm, digest_type, digest and length. Type is what every
// operation asserts its argument against, and AlgorithmMnemonic changes fromtext alone.
template <dns_rdatatype_t Type, typename S, bool AlgorithmMnemonic>
struct ops {
    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == Type);
        (void)rdclass;
        (void)origin;
        (void)options;
        (void)callbacks;
        omu_result_t result = dns__dnssec::number_fromtext(lexer, 2, target);  // key tag
        if (result != OMU_R_SUCCESS) return result;
        // Both branches append exactly one byte, so the digest type lands at offset 3 either way,
        // where fromwire looks for it.
        if constexpr (AlgorithmMnemonic) {
            result = dns__dnssec::algorithm_fromtext(lexer, target);
        } else {
            result = dns__dnssec::number_fromtext(lexer, 1, target);
        }
        if (result != OMU_R_SUCCESS) return result;
        unsigned long digest_type;
        // The value is needed again after it is written, to choose the digest length.
        // number_fromtext sets it on each path that succeeds and caps it at 255, so the cast below
        // loses nothing.
        result = dns__dnssec::number_fromtext(lexer, 1, target, &digest_type);
        if (result != OMU_R_SUCCESS) return result;
        // For digest type 2 this asks for 32 bytes of hex; for type 5, say, it passes -1 and
        // accepts any length.
        return omu_hex_tobuffer(lexer, target,
                                digest_length(static_cast<unsigned int>(digest_type)));
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length >= header_length);
        // Each call advances the region, so the three reads stay separate statements in wire
        // order. As arguments of one snprintf call their evaluation order would be unspecified.
        // Bytes 30 39 08 02 give "12345 8 2".
        unsigned int key_tag = dns__rdata::uint16_consume_fromregion(&region);
        unsigned int algorithm = dns__rdata::uint8_consume_fromregion(&region);
        unsigned int digest_type = dns__rdata::uint8_consume_fromregion(&region);
        // Sized by the widest values the three fields can hold, including the terminating NUL.
        char buf[sizeof("65535 255 255")];
        snprintf(buf, sizeof(buf), "%u %u %u", key_tag, algorithm, digest_type);
        omu_result_t result = dns__rdata::str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::blob_totext(&region, tctx, omu_hex_totext, target);
    }

    // Digest types 1 and 2 take exactly their length; bytes after it are
    // left for the generic reader to refuse as extra data.
    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == Type);
        (void)rdclass;
        (void)dctx;
        (void)options;
        omu_region_t sr;
        omu_buffer_activeregion(source, &sr);
        // The header has to be whole before byte 3, the digest type, can be read. Nothing has been
        // consumed from source yet, so the copies below start at the key tag.
        if (sr.length < header_length) return OMU_R_UNEXPECTEDEND;
        int length = digest_length(sr.base[3]);
        if (length < 0) return dns__opaque::copy_active(source, target);
        // Header and digest move in one copy: 4 + 20 = 24 bytes for type 1, 36 for type 2. A
        // shorter source yields OMU_R_UNEXPECTEDEND from copy_fixed, with nothing written.
        return dns__dnssec::copy_fixed(source, target,
                                       header_length + static_cast<unsigned int>(length));
    }

    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == Type);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        int length = digest_length(s->digest_type);
        // A mismatch, such as digest type 2 with a length of 20, is a caller error and trips the
        // assertion before a byte is written; the text and wire readers return a result code
        // instead.
        REQUIRE(length < 0 || s->length == static_cast<unsigned int>(length));
        omu_result_t result = dns__rdata::uint16_tobuffer(s->key_tag, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->algorithm, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->digest_type, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::bytes_tobuffer(target, s->digest, s->length);
    }

    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length >= header_length);
        s->key_tag = dns__rdata::uint16_consume_fromregion(&region);
        s->algorithm = dns__rdata::uint8_consume_fromregion(&region);
        s->digest_type = dns__rdata::uint8_consume_fromregion(&region);
        // The three reads above have moved the region past the header, so what remains is exactly
        // the digest.
        return dns__opaque::rest_tostruct(s, mctx, &region, &s->digest, &s->length);
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, Type);
        // The length goes along with the pointer, so callers must leave both as tostruct set them
        // until the structure is released.
        dns__opaque::run_freestruct(s, &s->digest, s->length);
    }
};

}  // namespace dns__ds

// Defines the thirteen operations <op>_<sfx> of a delegation-signer type and
// its implementation table.
#define DNS__DS_TYPE(sfx, typenum, S, mnemonic)               \
    DNS__OPAQUE_OPS(sfx, (typenum), 0, true)                  \
    namespace {                                               \
    using sfx##_ops = dns__ds::ops<(typenum), S, (mnemonic)>; \
    DNS__RDATA_CONVERSION_OPS(sfx, sfx##_ops)                 \
    }                                                         \
    DNS__RDATA_IMPL(sfx, typenum, 0)
