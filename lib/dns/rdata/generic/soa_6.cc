// SOA (type 6): the start of a zone's authority. Two names (primary server
// and responsible mailbox), both compressible, then the serial and four
// timers as 32-bit numbers; the timers read the duration syntax.
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ttl.h>
#include <omu/assertions.h>
#include <omu/list.h>

#include <cstdio>
#include <cstring>

#include "rdata/namefield_p.h"
#include "rdata/rdata_p.h"

using namespace dns__rdata;
using dns__rdatafield::namecheck;

namespace {

// Converts a zone's SOA record between text, wire and structure form, and compares, digests and
// checks it. The stored form is two uncompressed names followed by exactly 20 bytes of big-endian
// numbers. Most operations take a region over the whole data and let the name helpers move it
// forward, so the first call handles the primary server, the second the mailbox, and what remains
// must be the numbers. That makes the order of the calls part of the format: swapping or dropping
// one misreads everything after it.
constexpr dns_rdatatype_t soa = dns_rdatatype_soa;
constexpr unsigned int numbers_length = 20;  // serial and the four timers

omu_result_t fromtext_soa(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == soa);
    (void)rdclass;
    // The two names follow different rules, host name and then mailbox, and are held to them only
    // when the caller asks for it.
    bool check = (options & DNS_RDATAOPT_NAMECHECK) != 0;

    omu_result_t result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, check ? namecheck::host : namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_fromtext(
        lexer, origin, options, target, check ? namecheck::mailbox : namecheck::none, callbacks);
    if (result != OMU_R_SUCCESS) return result;

    // The serial is a plain number: a duration unit makes no sense for it.
    omu_token_t token;
    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    result = uint32_tobuffer(static_cast<uint32_t>(token.value.as_ulong), target);
    if (result != OMU_R_SUCCESS) return result;

    // The timers come in the order refresh, retry, expire, minimum. Each is read as a string token
    // because a value may carry units: "1h30m" is stored as 5400, the same as the plain number.
    for (int i = 0; i < 4; i++) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        uint32_t n;
        result = dns_counter_fromtext(&token.value.as_textregion, &n);
        if (result != OMU_R_SUCCESS) {
            // The refused token goes back to the lexer, so the caller finds it as the next one
            // when it reports the error.
            omu_lex_ungettoken(lexer, &token);
            return result;
        }
        result = uint32_tobuffer(n, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Indexed by the position of the number in the stored data, so the order here must match the one
// in fromstruct_soa and tostruct_soa.
constexpr const char *fieldnames[5] = {"serial", "refresh", "retry", "expire", "minimum"};

omu_result_t totext_soa(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == soa);
    REQUIRE(rdata->length != 0);
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    // Field comments need the multi-line form: a semicolon hides the rest of its line from a
    // master-file reader, so on a single line the numbers after the first would be lost.
    bool comment = multiline && (tctx->flags & DNS_RDATATEXT_COMMENT) != 0;

    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_totext(&region, tctx, target);
    if (result != OMU_R_SUCCESS) return result;
    if (multiline) {
        result = str_totext(" (", target);
        if (result != OMU_R_SUCCESS) return result;
    }
    result = str_totext(tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;

    // Both names have been taken off the region by now; any other length means the stored data was
    // not built by the readers or writers here.
    INSIST(region.length == numbers_length);
    for (int i = 0; i < 5; i++) {
        unsigned long num = uint32_fromregion(&region);
        region.base += 4;
        region.length -= 4;
        // Ten digits, the three characters " ; " and the NUL make 14 bytes, which is just what the
        // largest 32-bit value needs in the commented form.
        char buf[sizeof("4294967295 ; ")];
        snprintf(buf, sizeof(buf), comment ? "%-10lu ; " : "%lu", num);
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        if (comment) {
            result = str_totext(fieldnames[i], target);
            if (result != OMU_R_SUCCESS) return result;
            // The serial is a version number, not a time, so only the four timers are also spelled
            // out as a duration: a refresh of 3600 is followed by its name and one hour in
            // parentheses.
            if (i > 0) {
                result = str_totext(" (", target);
                if (result != OMU_R_SUCCESS) return result;
                result = dns_ttl_totext(static_cast<uint32_t>(num), true, target);
                if (result != OMU_R_SUCCESS) return result;
                result = str_totext(")", target);
                if (result != OMU_R_SUCCESS) return result;
            }
            // The break is written after the fifth field too; otherwise the closing parenthesis
            // would become part of the last comment and the record would never be closed.
            result = str_totext(tctx->linebreak, target);
            if (result != OMU_R_SUCCESS) return result;
        } else if (i < 4) {
            // Without comments the break only separates the numbers, four breaks for five values,
            // and the closing parenthesis follows the minimum directly.
            result = str_totext(tctx->linebreak, target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    if (multiline) return str_totext(")", target);
    return OMU_R_SUCCESS;
}

omu_result_t fromwire_soa(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == soa);
    dns_rdataclass_t c = static_cast<dns_rdataclass_t>(rdclass);
    // Compression pointers are resolved against the message here, so the stored names stand on
    // their own and later operations need no message.
    omu_result_t result = dns__rdatafield::name_fromwire(soa, c, source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_fromwire(soa, c, source, dctx, options, target);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t sr, tr;
    omu_buffer_activeregion(source, &sr);
    omu_buffer_availableregion(target, &tr);
    // A short source is reported before a full target. Bytes after the 20 stay unread in the
    // source for the caller to judge.
    if (sr.length < numbers_length) return OMU_R_UNEXPECTEDEND;
    if (tr.length < numbers_length) return OMU_R_NOSPACE;
    memcpy(tr.base, sr.base, numbers_length);
    omu_buffer_forward(source, numbers_length);
    omu_buffer_add(target, numbers_length);
    return OMU_R_SUCCESS;
}

omu_result_t towire_soa(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == soa);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // Each call writes one name, compressed where cctx permits, and moves the region past it.
    omu_result_t result = dns__rdatafield::name_towire(soa, rdata->rdclass, &region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_towire(soa, rdata->rdclass, &region, cctx, target);
    if (result != OMU_R_SUCCESS) return result;
    INSIST(region.length == numbers_length);
    return mem_tobuffer(target, region.base, numbers_length);
}

int compare_soa(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == soa);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    // The region copies r1 and r2 advance only in step: the mailboxes are reached only when the
    // server names are equal, and the numbers only when both names are.
    int order = dns__rdatafield::name_compare(&r1, &r2);
    if (order != 0) return order;
    order = dns__rdatafield::name_compare(&r1, &r2);
    if (order != 0) return order;
    // Unsigned big-endian values compare as their bytes do: no serial
    // arithmetic here, this is the canonical order.
    return omu_region_compare(&r1, &r2);
}

omu_result_t fromstruct_soa(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == soa);
    dns_rdata_soa_t *s = dns__rdata::struct_source<dns_rdata_soa_t>(source, rdclass, type);
    omu_result_t result = name_tobuffer(&s->origin, target);
    if (result != OMU_R_SUCCESS) return result;
    result = name_tobuffer(&s->contact, target);
    if (result != OMU_R_SUCCESS) return result;
    // This is the wire order, whatever the order of the members in the structure.
    const uint32_t numbers[5] = {s->serial, s->refresh, s->retry, s->expire, s->minimum};
    for (uint32_t n : numbers) {
        result = uint32_tobuffer(n, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t tostruct_soa(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == soa);
    REQUIRE(rdata->length != 0);
    dns_rdata_soa_t *s = dns__rdata::struct_target<dns_rdata_soa_t>(target, rdata);

    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->origin);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_tostruct(&region, mctx, &s->contact);
    if (result != OMU_R_SUCCESS) {
        // The caller gets no usable structure on failure, so the first name must be released here.
        // Without a memory context there is no copy to give back.
        if (mctx != nullptr) dns_name_free(&s->origin, mctx);
        return result;
    }
    INSIST(region.length == numbers_length);
    uint32_t *fields[5] = {&s->serial, &s->refresh, &s->retry, &s->expire, &s->minimum};
    for (uint32_t *f : fields) {
        *f = uint32_fromregion(&region);
        region.base += 4;
        region.length -= 4;
    }
    // Set only once both names are in place, because freestruct_soa takes a non-null mctx to mean
    // that it must free both.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_soa(void *source) {
    dns_rdata_soa_t *s = dns__rdata::struct_tofree<dns_rdata_soa_t>(source, soa);
    // A structure made without a memory context owns neither name, so there is nothing to free.
    if (s->mctx == nullptr) return;
    dns_name_free(&s->origin, s->mctx);
    dns_name_free(&s->contact, s->mctx);
    s->mctx = nullptr;
}

constexpr auto additionaldata_soa = dns__rdata_noadditional;

omu_result_t digest_soa(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == soa);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__rdatafield::name_digest(&region, digest, arg);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__rdatafield::name_digest(&region, digest, arg);
    if (result != OMU_R_SUCCESS) return result;
    // After the two names the region holds only the 20 number bytes, which are digested as stored.
    return digest(arg, &region);
}

omu_boolean_t checkowner_soa(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                             omu_boolean_t wildcard) {
    REQUIRE(type == soa);
    (void)name;
    (void)rdclass;
    (void)wildcard;
    return true;
}

omu_boolean_t checknames_soa(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == soa);
    (void)owner;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // The first field that fails ends the check, so `bad` tells of one name only, the server
    // before the mailbox. This runs on stored data and does not depend on the options given to
    // fromtext_soa.
    if (!dns__rdatafield::name_checkfield(&region, namecheck::host, bad)) return false;
    return dns__rdatafield::name_checkfield(&region, namecheck::mailbox, bad);
}

int casecompare_soa(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    // Both comparisons share one order, so a change to compare_soa changes this one as well.
    return compare_soa(rdata1, rdata2);
}

}  // namespace

DNS__RDATA_IMPL(soa, 6, 0);
