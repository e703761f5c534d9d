// A (type 1) in class CH: a CHAOS network's domain name (compressible, a
// first-generation type) and a 16-bit address on it, written in octal.
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/list.h>

#include <cstdio>
#include <cstring>

#include "rdata/namefield_p.h"
#include "rdata/rdata_p.h"

using namespace dns__rdata;
using dns__rdatafield::namecheck;

namespace {

constexpr dns_rdatatype_t a = dns_rdatatype_a;
constexpr dns_rdataclass_t ch = 3;

omu_result_t fromtext_ch_a(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                           unsigned int options, omu_buffer_t *target,
                           dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == a);
    REQUIRE(rdclass == ch);
    // The domain names a network, not a host: it is held to host-name
    // syntax only where the loader checks reverse trees as well.
    constexpr unsigned int both = DNS_RDATAOPT_NAMECHECK | DNS_RDATAOPT_REVERSEOWNER;
    // Both option bits must be set. With DNS_RDATAOPT_NAMECHECK alone the masked value is not
    // equal to `both`, so the name is read unchecked.
    namecheck check = (options & both) == both ? namecheck::host : namecheck::none;
    omu_result_t result =
        dns__rdatafield::name_fromtext(lexer, origin, options, target, check, callbacks);
    if (result != OMU_R_SUCCESS) return result;

    omu_token_t token;
    // The digits are taken as octal without needing a prefix: 402 means 258.
    result = omu_lex_getoctaltoken(lexer, &token, false);
    if (result != OMU_R_SUCCESS) return result;
    // The largest address is 177777 octal, or 65535; 200000 octal is 65536 and is refused. By then
    // the name is already in the target, so the caller must discard the partial record.
    if (token.value.as_ulong > 0xffffU) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    return uint16_tobuffer(static_cast<uint32_t>(token.value.as_ulong), target);
}

// Writes the name, then the address in the octal form that fromtext reads back. name_totext has to
// leave the region just behind the name, because what remains is taken as the address.
omu_result_t totext_ch_a(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == a);
    REQUIRE(rdata->rdclass == ch);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(region.length == 2);
    // Room for the space, six octal digits and the terminating null. 177777 is the largest 16-bit
    // value in octal, so snprintf never cuts the text short.
    char buf[sizeof(" 177777")];
    snprintf(buf, sizeof(buf), " %o", static_cast<unsigned int>(uint16_fromregion(&region)));
    return str_totext(buf, target);
}

// Reads the name first, since its length is known only once it is decoded, and then exactly 2
// address bytes. If those are missing or do not fit, the name has already been processed, so the
// buffers are not back at their starting positions.
omu_result_t fromwire_ch_a(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == a);
    REQUIRE(rdclass == ch);
    omu_result_t result = dns__rdatafield::name_fromwire(a, ch, source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t sr, tr;
    omu_buffer_activeregion(source, &sr);
    omu_buffer_availableregion(target, &tr);
    if (sr.length < 2) return OMU_R_UNEXPECTEDEND;
    if (tr.length < 2) return OMU_R_NOSPACE;
    memcpy(tr.base, sr.base, 2);
    // Source and target advance together by the 2 bytes just copied, which memcpy does not do by
    // itself.
    omu_buffer_forward(source, 2);
    omu_buffer_add(target, 2);
    return OMU_R_SUCCESS;
}

// The name goes through the compression context and may come out shorter than it is stored; the
// address is copied as it is.
omu_result_t towire_ch_a(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == a);
    REQUIRE(rdata->rdclass == ch);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_towire(a, ch, &region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    // Only the address may remain once the name has been written, so region.base points at its
    // first byte.
    INSIST(region.length == 2);
    return mem_tobuffer(target, region.base, 2);
}

// The name decides first, and the address matters only between equal names.
int compare_ch_a(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == a);
    REQUIRE(rdata1->rdclass == ch);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    int order = dns__rdatafield::name_compare(&r1, &r2);
    if (order != 0) return order;
    // Equal names leave both regions just behind them, so this compares the addresses alone.
    return omu_region_compare(&r1, &r2);
}

// Writes name and address in the order tostruct reads them. ch_addr goes out as a 16-bit field, so
// no range check like the one in fromtext is needed.
omu_result_t fromstruct_ch_a(int rdclass, dns_rdatatype_t type, void *source,
                             omu_buffer_t *target) {
    REQUIRE(type == a);
    REQUIRE(rdclass == ch);
    dns_rdata_ch_a_t *s = dns__rdata::struct_source<dns_rdata_ch_a_t>(source, rdclass, type);
    omu_result_t result = name_tobuffer(&s->ch_addr_dom, target);
    if (result != OMU_R_SUCCESS) return result;
    return uint16_tobuffer(s->ch_addr, target);
}

// The name is the only piece that may need memory, and it is also the last step that can return an
// error. That is why no clean-up path is needed here, unlike in a structure with several pieces.
omu_result_t tostruct_ch_a(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == a);
    REQUIRE(rdata->rdclass == ch);
    REQUIRE(rdata->length != 0);
    dns_rdata_ch_a_t *s = dns__rdata::struct_target<dns_rdata_ch_a_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->ch_addr_dom);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(region.length == 2);
    s->ch_addr = uint16_fromregion(&region);
    // Stored after the name has succeeded, because freestruct uses it to decide whether there is a
    // name to free.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_ch_a(void *source) {
    dns_rdata_ch_a_t *s = dns__rdata::struct_tofree<dns_rdata_ch_a_t>(source, a);
    // Nothing is held when mctx is null. Clearing it below makes a second call return here instead
    // of freeing the name twice.
    if (s->mctx == nullptr) return;
    dns_name_free(&s->ch_addr_dom, s->mctx);
    s->mctx = nullptr;
}

constexpr auto additionaldata_ch_a = dns__rdata_noadditional;

// Feeds the name and then the address in separate calls, so the callback has to accumulate its
// input. An error from the name part ends the work before the address is passed on.
omu_result_t digest_ch_a(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == a);
    REQUIRE(rdata->rdclass == ch);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_digest(&region, digest, arg);
    if (result != OMU_R_SUCCESS) return result;
    return digest(arg, &region);
}

// The owner is always held to host-name syntax, whatever options the record's own text was read
// with; `wildcard` is passed on to that check.
omu_boolean_t checkowner_ch_a(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                              omu_boolean_t wildcard) {
    REQUIRE(type == a);
    REQUIRE(rdclass == ch);
    return dns_name_ishostname(name, wildcard);
}

// Unlike fromtext, this applies the host-name rule to the stored network name unconditionally, so
// a record that was read without complaint can still fail here. `bad` is handed on for the name
// check to report through.
omu_boolean_t checknames_ch_a(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == a);
    REQUIRE(rdata->rdclass == ch);
    (void)owner;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    return dns__rdatafield::name_checkfield(&region, namecheck::host, bad);
}

// Gives the same order as compare_ch_a, so it makes no further distinction between records that
// function calls equal.
int casecompare_ch_a(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare_ch_a(rdata1, rdata2);
}

}  // namespace

// The type and class given here must match the constants a and ch, which the operations assert on
// entry.
DNS__RDATA_IMPL(ch_a, 1, 3);
