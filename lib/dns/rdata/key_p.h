// The public-key record layout that KEY (25), DNSKEY (48) and KEYDATA
// (65533) share: flags, protocol, algorithm and the key data, KEYDATA with
// three times (next refresh, add and remove hold-down) in front. KEY and
// DNSKEY read the name that starts algorithm-253 (PRIVATEDNS) key data.
#pragma once

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/time.h>
#include <dst/dst.h>
#include <omu/base64.h>

#include <cstdio>
#include <cstring>

#include "rdata/dnssec_p.h"
#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"

namespace dns__key {

inline constexpr unsigned int header_length = 4;  // flags, protocol, algorithm
inline constexpr unsigned int time_length = 12;   // KEYDATA's three times
inline constexpr unsigned int flags_nokey = 0xc000;
inline constexpr unsigned int alg_privatedns = 253;

// Reads the uncompressed name at the start of algorithm-253 key data into
// `name` (its bytes land in `target`). The wire reader's rules: no
// compression pointer, the name whole within the data.
[[nodiscard]] inline omu_result_t private_name(const unsigned char *base, unsigned int length,
                                               dns_name_t *name, omu_buffer_t *target) {
    omu_buffer_t source;
    omu_region_t r{const_cast<unsigned char *>(base), length};
    dns__rdata::buffer_fromregion(&source, &r);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    omu_result_t result = dns_name_fromwire(name, &source, &dctx, 0, target);
    dns_decompress_invalidate(&dctx);
    return result;
}

// Times is 0 (KEY, DNSKEY) or 3 (KEYDATA); PrivateName tells whether
// algorithm 253 key data starts with a name.
template <dns_rdatatype_t Type, typename S, unsigned int Times, bool PrivateName>
struct ops {
    static constexpr unsigned int times_length = 4 * Times;
    static constexpr unsigned int min_length = times_length + header_length;

    static omu_result_t fromtext(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                                 dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                                 dns_rdatacallbacks_t *callbacks) {
        REQUIRE(type == Type);
        (void)rdclass;
        (void)origin;
        (void)options;
        (void)callbacks;
        omu_result_t result;
        for (unsigned int i = 0; i < Times; i++) {
            result = dns__dnssec::time_fromtext(lexer, target);
            if (result != OMU_R_SUCCESS) return result;
        }

        dns_keyflags_t flags;
        result = dns__rdata::mnemonic_fromtext(lexer, dns_keyflags_fromtext, &flags);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint16_tobuffer(flags, target);
        if (result != OMU_R_SUCCESS) return result;

        dns_secproto_t protocol;
        result = dns__rdata::mnemonic_fromtext(lexer, dns_secproto_fromtext, &protocol);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(protocol, target);
        if (result != OMU_R_SUCCESS) return result;

        dns_secalg_t algorithm;
        result = dns__dnssec::algorithm_fromtext(lexer, target, &algorithm);
        if (result != OMU_R_SUCCESS) return result;

        // The key data is read whatever the flags say: the wire form may
        // carry data beside the no-key flags, the writer prints it, and a
        // dump must load back to the same record.
        unsigned int start = target->used;
        result = omu_base64_tobuffer(lexer, target, -1);
        if (result != OMU_R_SUCCESS) return result;

        if constexpr (PrivateName) {
            // The wire reader demands the name that starts private-algorithm
            // key data and the commented writer prints it; text is held to
            // the same rule, so every record read can be transferred and
            // printed.
            if (algorithm == alg_privatedns) {
                unsigned char buf[DNS_NAME_MAXWIRE];
                omu_buffer_t scratch;
                omu_buffer_init(&scratch, buf, sizeof(buf));
                dns_name_t name;
                dns_name_init(&name, nullptr);
                const unsigned char *base =
                    static_cast<const unsigned char *>(omu_buffer_base(target)) + start;
                result = private_name(base, target->used - start, &name, &scratch);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
        return OMU_R_SUCCESS;
    }

    static omu_result_t totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                               omu_buffer_t *target) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
        bool comment = multiline && (tctx->flags & DNS_RDATATEXT_COMMENT) != 0;
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        INSIST(region.length >= min_length);
        omu_result_t result;
        for (unsigned int i = 0; i < Times; i++) {
            result = dns_time32_totext(dns__dnssec::uint32_consume(&region), target);
            if (result != OMU_R_SUCCESS) return result;
            result = dns__rdata::str_totext(" ", target);
            if (result != OMU_R_SUCCESS) return result;
        }
        omu_region_t key = region;  // what the key tag covers
        unsigned int flags = dns__rdata::uint16_consume_fromregion(&region);
        unsigned int protocol = dns__rdata::uint8_consume_fromregion(&region);
        unsigned int algorithm = dns__rdata::uint8_consume_fromregion(&region);
        char buf[sizeof("65535 255 255")];
        snprintf(buf, sizeof(buf), "%u %u %u", flags, protocol, algorithm);
        result = dns__rdata::str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;

        // The no-key flags end the text only when there is indeed no key
        // data: data beside them is printed so that it is not lost.
        if ((flags & flags_nokey) == flags_nokey && region.length == 0) return OMU_R_SUCCESS;

        char algname[1024] = "";
        bool showname = false;
        if constexpr (PrivateName) {
            if (comment && algorithm == alg_privatedns) {
                // Checked by every reader; data that holds no name (a
                // structure made by hand) just goes without the comment.
                unsigned char nbuf[DNS_NAME_MAXWIRE];
                omu_buffer_t scratch;
                omu_buffer_init(&scratch, nbuf, sizeof(nbuf));
                dns_name_t name;
                dns_name_init(&name, nullptr);
                if (private_name(region.base, region.length, &name, &scratch) == OMU_R_SUCCESS) {
                    dns_name_format(&name, algname, sizeof(algname));
                    showname = true;
                }
            }
        }

        result = dns__opaque::blob_open(tctx, target);
        if (result != OMU_R_SUCCESS) return result;
        result =
            omu_base64_totext(&region, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
        if (comment) {
            result = dns__rdata::str_totext(tctx->linebreak, target);
        } else if (multiline) {
            result = dns__rdata::str_totext(" ", target);
        }
        if (result != OMU_R_SUCCESS) return result;
        if (multiline) {
            result = dns__rdata::str_totext(")", target);
            if (result != OMU_R_SUCCESS) return result;
        }
        if (comment) {
            result = dns__rdata::str_totext(" ; key id = ", target);
            if (result != OMU_R_SUCCESS) return result;
            result =
                dns__dnssec::number_totext(dst_region_computeid(&key, algorithm), "", target);
            if (result != OMU_R_SUCCESS) return result;
            if (showname) {
                result = dns__rdata::str_totext(tctx->linebreak, target);
                if (result != OMU_R_SUCCESS) return result;
                result = dns__rdata::str_totext("; alg = ", target);
                if (result != OMU_R_SUCCESS) return result;
                result = dns__rdata::str_totext(algname, target);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
        return OMU_R_SUCCESS;
    }

    static omu_result_t fromwire(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                                 dns_decompress_t *dctx, unsigned int options,
                                 omu_buffer_t *target) {
        REQUIRE(type == Type);
        omu_region_t sr;
        omu_buffer_activeregion(source, &sr);
        if (sr.length < min_length) return OMU_R_UNEXPECTEDEND;
        if constexpr (PrivateName) {
            if (sr.base[3] == alg_privatedns) {
                omu_result_t result = dns__dnssec::copy_fixed(source, target, header_length);
                if (result != OMU_R_SUCCESS) return result;
                result = dns__rdatafield::name_fromwire(
                    Type, static_cast<dns_rdataclass_t>(rdclass), source, dctx, options, target);
                if (result != OMU_R_SUCCESS) return result;
            }
        } else {
            (void)rdclass;
            (void)dctx;
            (void)options;
        }
        return dns__opaque::copy_active(source, target);
    }

    static omu_result_t fromstruct(int rdclass, dns_rdatatype_t type, void *source,
                                   omu_buffer_t *target) {
        REQUIRE(type == Type);
        S *s = dns__rdata::struct_source<S>(source, rdclass, type);
        omu_result_t result;
        if constexpr (Times > 0) {
            result = dns__rdata::uint32_tobuffer(s->refresh, target);
            if (result != OMU_R_SUCCESS) return result;
            result = dns__rdata::uint32_tobuffer(s->addhd, target);
            if (result != OMU_R_SUCCESS) return result;
            result = dns__rdata::uint32_tobuffer(s->removehd, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        result = dns__rdata::uint16_tobuffer(s->flags, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->protocol, target);
        if (result != OMU_R_SUCCESS) return result;
        result = dns__rdata::uint8_tobuffer(s->algorithm, target);
        if (result != OMU_R_SUCCESS) return result;
        return dns__opaque::bytes_tobuffer(target, s->data, s->datalen);
    }

    static omu_result_t tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
        REQUIRE(rdata->type == Type);
        REQUIRE(rdata->length != 0);
        S *s = dns__rdata::struct_target<S>(target, rdata);
        omu_region_t region;
        dns_rdata_toregion(rdata, &region);
        if (region.length < min_length) return OMU_R_UNEXPECTEDEND;
        if constexpr (Times > 0) {
            s->refresh = dns__dnssec::uint32_consume(&region);
            s->addhd = dns__dnssec::uint32_consume(&region);
            s->removehd = dns__dnssec::uint32_consume(&region);
        }
        s->flags = dns__rdata::uint16_consume_fromregion(&region);
        s->protocol = dns__rdata::uint8_consume_fromregion(&region);
        s->algorithm = dns__rdata::uint8_consume_fromregion(&region);
        return dns__opaque::rest_tostruct(s, mctx, &region, &s->data, &s->datalen);
    }

    static void freestruct(void *source) {
        S *s = dns__rdata::struct_tofree<S>(source, Type);
        dns__opaque::run_freestruct(s, &s->data, s->datalen);
    }
};

}  // namespace dns__key

// Defines the thirteen operations <op>_<sfx> of a key type and its
// implementation table.
#define DNS__KEY_TYPE(sfx, typenum, S, times, privatename)                 \
    DNS__OPAQUE_OPS(sfx, (typenum), 0, true)                               \
    namespace {                                                            \
    using sfx##_ops = dns__key::ops<(typenum), S, (times), (privatename)>; \
    DNS__RDATA_CONVERSION_OPS(sfx, sfx##_ops)                              \
    }                                                                      \
    DNS__RDATA_IMPL(sfx, typenum, 0)
