// A6 (type 38, class IN): the low-order bits of an IPv6 address and the
// name under which the high-order bits (the prefix) are found. The prefix
// name is never compressed, in either direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omu/net.h>

#include <cstdio>
#include <cstring>

#include "rdata/namefield_p.h"
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/list.h>

using namespace dns__rdata;
using dns__rdatafield::namecheck;

namespace {

// Converts A6 data between text, wire, stored form and a C structure, and compares, digests and
// checks it. The stored form is a prefix length byte, the suffix bytes and the prefix name. The
// prefix length decides which parts exist: at 128 there is no suffix, at 0 there is no name. The
// functions that take in a record clear the pad bits in the first suffix byte; output and
// comparison build on that, using the same two helpers for size and mask.
constexpr dns_rdatatype_t a6 = dns_rdatatype_a6;
constexpr dns_rdataclass_t in = 1;

// The number of suffix bytes for a prefix length, and the mask that keeps
// the suffix bits of its first byte (the pad bits above them are 0).
unsigned int suffixlen(unsigned int prefixlen) {
    // A partly used byte counts as a suffix byte. Prefix length 64 gives 16 - 8 = 8 bytes, 61
    // gives 16 - 7 = 9, and 0 gives all 16.
    return 16 - prefixlen / 8;
}
unsigned char padmask(unsigned int prefixlen) {
    // For prefix length 61, 61 % 8 is 5 and 0xff >> 5 is 0x07, which keeps the low three bits. On
    // a byte boundary such as 64 the mask is 0xff and nothing is cleared.
    return static_cast<unsigned char>(0xff >> (prefixlen % 8));
}

omu_result_t fromtext_in_a6(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                            dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                            dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == a6);
    REQUIRE(rdclass == in);
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    // Tested on the full number before it is narrowed; 128 is the number of bits in an IPv6
    // address.
    if (token.value.as_ulong > 128) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    unsigned int prefixlen = static_cast<unsigned int>(token.value.as_ulong);
    result = uint8_tobuffer(prefixlen, target);
    if (result != OMU_R_SUCCESS) return result;

    if (prefixlen != 128) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        unsigned char addr[16];
        if (omu_net_pton(AF_INET6, token.value.as_textregion.base, addr) != 1) {
            omu_lex_ungettoken(lexer, &token);
            return DNS_R_BADAAAA;
        }
        // Index of the first byte that holds suffix bits. At 128 it would be 16, one past the end
        // of addr, which is why that case is kept out of this block.
        unsigned int octets = prefixlen / 8;
        // For "61 2001:db8:1:5679::1" octets is 7 and addr[7] is 0x79. Masked with 0x07 it becomes
        // 0x01, and the nine bytes from addr[7] on are stored. The address bits that belong to the
        // prefix are dropped without an error.
        addr[octets] &= padmask(prefixlen);
        result = mem_tobuffer(target, addr + octets, suffixlen(prefixlen));
        if (result != OMU_R_SUCCESS) return result;
    }
    // With no prefix bits to look up there is no name, so the lexer is not asked for one.
    if (prefixlen == 0) return OMU_R_SUCCESS;

    // The host name rule applies to the prefix name just when the caller's options ask for name
    // checking.
    namecheck check =
        (options & DNS_RDATAOPT_NAMECHECK) != 0 ? namecheck::host : namecheck::none;
    return dns__rdatafield::name_fromtext(lexer, origin, options, target, check, callbacks);
}

omu_result_t totext_in_a6(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == a6);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int prefixlen = r.base[0];
    REQUIRE(prefixlen <= 128);
    r.base++;
    r.length--;
    char number[sizeof("128 ")];
    snprintf(number, sizeof(number), "%u ", prefixlen);
    omu_result_t result = str_totext(number, target);
    if (result != OMU_R_SUCCESS) return result;
    if (prefixlen != 128) {
        unsigned int octets = prefixlen / 8, n = suffixlen(prefixlen);
        REQUIRE(r.length >= n);
        // Starts as zeros so that the prefix bits, which the record does not hold, print as 0. For
        // prefix length 61 the nine stored bytes land in addr[7] to addr[15].
        unsigned char addr[16] = {};
        memcpy(addr + octets, r.base, n);
        addr[octets] &= padmask(prefixlen);
        omu_region_t ar{addr, 16};
        result = inet_totext(AF_INET6, &ar, target);
        if (result != OMU_R_SUCCESS) return result;
        r.base += n;
        r.length -= n;
    }
    if (prefixlen == 0) return OMU_R_SUCCESS;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__rdatafield::name_totext(&r, tctx, target);
}

omu_result_t fromwire_in_a6(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                            dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == a6);
    REQUIRE(rdclass == in);
    // Has to come before dns_name_fromwire below, which reads the name under the methods set in
    // dctx.
    dns_decompress_setmethods(dctx, name_methods(a6, in));
    omu_region_t sr, tr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length == 0) return OMU_R_UNEXPECTEDEND;
    unsigned int prefixlen = sr.base[0];
    if (prefixlen > 128) return OMU_R_RANGE;
    // Counts the suffix bytes alone. The checks below use 1 + n because the prefix length byte is
    // copied along with them.
    unsigned int n = prefixlen == 128 ? 0 : suffixlen(prefixlen);
    if (sr.length < 1 + n) return OMU_R_UNEXPECTEDEND;
    // Room is tested before the copy, since memcpy writes straight into the free part of target.
    omu_buffer_availableregion(target, &tr);
    if (tr.length < 1 + n) return OMU_R_NOSPACE;
    // The pad bits are cleared in the stored copy: the received message is
    // left as it came (it may be shared, or checked against a signature).
    memcpy(tr.base, sr.base, 1 + n);
    // Byte 0 is the prefix length, so the first suffix byte is at index 1. With prefix length 128
    // that byte was not copied and must not be touched.
    if (n > 0) tr.base[1] &= padmask(prefixlen);
    // Both buffers advance by the same amount before the name is read, so that it is taken from
    // after the suffix and stored after the suffix.
    omu_buffer_add(target, 1 + n);
    omu_buffer_forward(source, 1 + n);
    if (prefixlen == 0) return OMU_R_SUCCESS;
    dns_name_t name;
    dns_name_init(&name, nullptr);
    return dns_name_fromwire(&name, source, dctx, options, target);
}

// Copies the prefix length and suffix as stored, without masking again, because the pad bits were
// cleared when the record was read or built. The name goes through the shared writer with the
// compression context.
omu_result_t towire_in_a6(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == a6);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int prefixlen = r.base[0];
    REQUIRE(prefixlen <= 128);
    unsigned int n = 1 + (prefixlen == 128 ? 0 : suffixlen(prefixlen));
    REQUIRE(r.length >= n);
    omu_result_t result = mem_tobuffer(target, r.base, n);
    if (result != OMU_R_SUCCESS || prefixlen == 0) return result;
    r.base += n;
    r.length -= n;
    return dns__rdatafield::name_towire(a6, in, &r, cctx, target);
}

// Orders by prefix length first, then by the suffix bytes, then by name. Equal prefix lengths mean
// equal suffix sizes, so one n serves both records and the names start at the same offset. The pad
// bits take part in the comparison, so two records that differ in ignored bits compare equal just
// because the readers cleared them.
int compare_in_a6(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == a6);
    REQUIRE(rdata1->rdclass == in);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    unsigned int p1 = r1.base[0], p2 = r2.base[0];
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    // Adds the prefix length byte, so n is also the offset of the name; with prefix length 128 it
    // is 1.
    unsigned int n = 1 + (p1 >= 128 ? 0 : suffixlen(p1));
    if (n > 1) {
        int order = memcmp(r1.base + 1, r2.base + 1, n - 1);
        if (order != 0) return order < 0 ? -1 : 1;
    }
    if (p1 == 0) return 0;
    r1.base += n;
    r1.length -= n;
    r2.base += n;
    r2.length -= n;
    return dns__rdatafield::name_compare(&r1, &r2);
}

omu_result_t fromstruct_in_a6(int rdclass, dns_rdatatype_t type, void *source,
                              omu_buffer_t *target) {
    REQUIRE(type == a6);
    REQUIRE(rdclass == in);
    dns_rdata_in_a6_t *s = dns__rdata::struct_source<dns_rdata_in_a6_t>(source, rdclass, type);
    unsigned int prefixlen = s->prefixlen;
    if (prefixlen > 128) return OMU_R_RANGE;
    omu_result_t result = uint8_tobuffer(prefixlen, target);
    if (result != OMU_R_SUCCESS) return result;
    if (prefixlen != 128) {
        const unsigned char *addr = reinterpret_cast<const unsigned char *>(&s->in6_addr);
        unsigned int octets = prefixlen / 8;
        // The masking is done on a local copy, which leaves the caller's structure unchanged.
        unsigned char suffix[16];
        unsigned int n = suffixlen(prefixlen);
        memcpy(suffix, addr + octets, n);
        suffix[0] &= padmask(prefixlen);
        result = mem_tobuffer(target, suffix, n);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (prefixlen == 0) return OMU_R_SUCCESS;
    return name_tobuffer(&s->prefix, target);
}

omu_result_t tostruct_in_a6(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == a6);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length != 0);
    dns_rdata_in_a6_t *s = dns__rdata::struct_target<dns_rdata_in_a6_t>(target, rdata);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int prefixlen = r.base[0];
    REQUIRE(prefixlen <= 128);
    s->prefixlen = static_cast<omu_uint8_t>(prefixlen);
    r.base++;
    r.length--;
    // The record holds no prefix bits, so those bits of the address read as 0 in the structure.
    memset(&s->in6_addr, 0, sizeof(s->in6_addr));
    if (prefixlen != 128) {
        unsigned int n = suffixlen(prefixlen);
        REQUIRE(r.length >= n);
        // The suffix is aligned to the end of the address: with n = 9 it starts at byte 16 - 9 =
        // 7, the same index that prefixlen / 8 gives for prefix length 61.
        memcpy(reinterpret_cast<unsigned char *>(&s->in6_addr) + 16 - n, r.base, n);
        r.base += n;
        r.length -= n;
    }
    // Done even when the record has no name, so that prefix is a valid empty name and
    // freestruct_in_a6 can test it.
    dns_name_init(&s->prefix, nullptr);
    if (prefixlen != 0) {
        omu_result_t result = dns__rdatafield::name_tostruct(&r, mctx, &s->prefix);
        if (result != OMU_R_SUCCESS) return result;
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_a6(void *source) {
    dns_rdata_in_a6_t *s = dns__rdata::struct_tofree<dns_rdata_in_a6_t>(source, a6);
    if (s->mctx == nullptr) return;
    // With prefix length 0 the name was initialised but given no storage, so it is freed just when
    // it owns some.
    if (dns_name_dynamic(&s->prefix)) dns_name_free(&s->prefix, s->mctx);
    s->mctx = nullptr;
}

constexpr auto additionaldata_in_a6 = dns__rdata_noadditional;

// Feeds the digest in two parts: the prefix length with the suffix as one region, then the name
// through name_digest. With prefix length 0 the first part is the whole record.
omu_result_t digest_in_a6(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == a6);
    REQUIRE(rdata->rdclass == in);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int prefixlen = r.base[0];
    unsigned int n = 1 + (prefixlen >= 128 ? 0 : suffixlen(prefixlen));
    omu_region_t head{r.base, n};
    omu_result_t result = digest(arg, &head);
    if (result != OMU_R_SUCCESS || prefixlen == 0) return result;
    r.base += n;
    r.length -= n;
    return dns__rdatafield::name_digest(&r, digest, arg);
}

omu_boolean_t checkowner_in_a6(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                               omu_boolean_t wildcard) {
    REQUIRE(type == a6);
    REQUIRE(rdclass == in);
    return dns_name_ishostname(name, wildcard);
}

// Checks the prefix name, not the owner, against the host name rule. A record with prefix length 0
// has no name and passes.
omu_boolean_t checknames_in_a6(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == a6);
    REQUIRE(rdata->rdclass == in);
    (void)owner;
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int prefixlen = r.base[0];
    if (prefixlen == 0) return true;
    unsigned int n = 1 + (prefixlen >= 128 ? 0 : suffixlen(prefixlen));
    r.base += n;
    r.length -= n;
    return dns__rdatafield::name_checkfield(&r, namecheck::host, bad);
}

int casecompare_in_a6(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare_in_a6(rdata1, rdata2);
}

}  // namespace

DNS__RDATA_IMPL(in_a6, 38, 1);
