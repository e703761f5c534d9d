// OPT (type 41): the EDNS pseudo-record's option list (code, length, data,
// back to back). It has wire and structure forms only: no master-file
// text, no digest, and only the root may own it.
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/list.h>

#include <cstdio>
#include <cstring>

#include "rdata/rdata_p.h"

using namespace dns__rdata;

namespace {

// Validates, copies, prints and converts a run of EDNS options that stays in wire layout
// throughout, so nothing here interprets an option's data. Data enters through fromwire_opt or
// fromstruct_opt, and both have walk_options prove that the lengths add up before they write a
// byte. The other operations lean on that: totext_opt asserts the layout instead of reporting an
// error, while towire_opt and compare_opt treat the data as plain bytes. A structure filled by
// tostruct_opt goes back through freestruct_opt, which relies on its length being unchanged.
constexpr dns_rdatatype_t opt = dns_rdatatype_opt;

// Length of the whole options at the start of `region`, or 0 with *ok false
// when an option header or its data runs past the end. 1 to 3 bytes left
// over after the last whole option are a cut header.
unsigned int walk_options(const unsigned char *base, unsigned int length, bool *ok) {
    unsigned int at = 0;
    // The bytes 00 0A 00 02 AB CD take `at` from 0 to 4 past the header and to 6 past the data, so
    // the result is 6. Without the last byte only 1 byte is left where 2 are announced, and the
    // walk fails.
    while (at < length) {
        if (length - at < 4) {
            *ok = false;
            return 0;
        }
        unsigned int optlen = (unsigned(base[at + 2]) << 8) | base[at + 3];
        at += 4;
        // `at` never passes `length`, so the subtraction cannot wrap, and a large optlen is caught
        // before it is added.
        if (length - at < optlen) {
            *ok = false;
            return 0;
        }
        at += optlen;
    }
    *ok = true;
    return at;
}

omu_result_t fromtext_opt(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == opt);
    (void)rdclass;
    (void)lexer;
    (void)origin;
    (void)options;
    (void)target;
    (void)callbacks;
    return OMU_R_NOTIMPLEMENTED;
}

// The output is for reading only, since fromtext_opt refuses all text. An option with code 10 and
// the data AB CD prints as "10 2", the context's line break and the base64 "q80="; an option
// without data prints just its two numbers.
omu_result_t totext_opt(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == opt);
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    omu_result_t result;
    while (r.length > 0) {
        INSIST(r.length >= 4);
        unsigned int code = uint16_consume_fromregion(&r);
        unsigned int length = uint16_consume_fromregion(&r);
        // Both numbers come from 16-bit fields, so the longest text is 11 characters; sizeof of
        // the literal also counts the terminating NUL.
        char buf[sizeof("65535 65535")];
        snprintf(buf, sizeof(buf), "%u %u", code, length);
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        INSIST(r.length >= length);
        if (length > 0) {
            if (multiline) {
                result = str_totext(" (", target);
                if (result != OMU_R_SUCCESS) return result;
            }
            result = str_totext(tctx->linebreak, target);
            if (result != OMU_R_SUCCESS) return result;
            omu_region_t data{r.base, length};
            int width = static_cast<int>(tctx->width) - 2;
            result = omu_base64_totext(&data, width, tctx->linebreak, target);
            if (result != OMU_R_SUCCESS) return result;
            r.base += length;
            r.length -= length;
            if (multiline) {
                result = str_totext(" )", target);
                if (result != OMU_R_SUCCESS) return result;
            }
        }
        // The separator goes between options only, so the text has no trailing space.
        if (r.length > 0) {
            result = str_totext(" ", target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t fromwire_opt(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == opt);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr, tr;
    omu_buffer_activeregion(source, &sr);
    bool ok;
    // The walk and the space check both come before either buffer moves, so a failure leaves
    // source and target as they were.
    unsigned int total = walk_options(sr.base, sr.length, &ok);
    if (!ok) return OMU_R_UNEXPECTEDEND;
    omu_buffer_availableregion(target, &tr);
    if (tr.length < total) return OMU_R_NOSPACE;
    if (total > 0) memcpy(tr.base, sr.base, total);
    omu_buffer_add(target, total);
    omu_buffer_forward(source, total);
    return OMU_R_SUCCESS;
}

omu_result_t towire_opt(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == opt);
    (void)cctx;
    return mem_tobuffer(target, rdata->data, rdata->length);
}

int compare_opt(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == opt);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    // The options are compared in stored order: the same options in another order make a different
    // record.
    return omu_region_compare(&r1, &r2);
}

omu_result_t fromstruct_opt(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == opt);
    dns_rdata_opt_t *s = dns__rdata::struct_source<dns_rdata_opt_t>(source, rdclass, type);
    REQUIRE(s->options != nullptr || s->length == 0);
    bool ok;
    (void)walk_options(s->options, s->length, &ok);
    // The walked length can be ignored: when ok is true it equals s->length.
    if (!ok) return OMU_R_UNEXPECTEDEND;
    return mem_tobuffer(target, s->options, s->length);
}

omu_result_t tostruct_opt(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == opt);
    dns_rdata_opt_t *s = dns__rdata::struct_target<dns_rdata_opt_t>(target, rdata);
    s->length = static_cast<omu_uint16_t>(rdata->length);
    if (rdata->length == 0) {
        // Nothing to copy: an empty list owns no memory.
        s->options = nullptr;
    } else {
        // freestruct_opt returns the copy with s->length, so the length must stay as set here for
        // as long as the structure owns the memory.
        s->options = static_cast<unsigned char *>(mem_maybedup(mctx, rdata->data, rdata->length));
        if (s->options == nullptr) return OMU_R_NOMEMORY;
    }
    s->offset = 0;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_opt(void *source) {
    dns_rdata_opt_t *s = dns__rdata::struct_tofree<dns_rdata_opt_t>(source, opt);
    if (s->mctx == nullptr) return;
    // mem_maybedup takes the copy with omu_mem_get: it goes back by size.
    if (s->options != nullptr) omu_mem_put(s->mctx, s->options, s->length);
    // With mctx cleared, the test above finds nothing left to release.
    s->mctx = nullptr;
}

constexpr auto additionaldata_opt = dns__rdata_noadditional;

omu_result_t digest_opt(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == opt);
    (void)digest;
    (void)arg;
    // The callback is never called, so the caller gets an error and not a digest over no data.
    return OMU_R_NOTIMPLEMENTED;
}

omu_boolean_t checkowner_opt(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                             omu_boolean_t wildcard) {
    REQUIRE(type == opt);
    (void)rdclass;
    (void)wildcard;
    return dns_name_equal(name, dns_rootname);
}

omu_boolean_t checknames_opt(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == opt);
    (void)owner;
    (void)bad;
    return true;
}

int casecompare_opt(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare_opt(rdata1, rdata2);
}

}  // namespace

DNS__RDATA_IMPL(opt, 41, 0);
