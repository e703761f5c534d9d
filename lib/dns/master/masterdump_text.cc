// Master-file text: the output styles, the trust names, and the rendering
// of rdatasets and question entries as master-file lines, shared by the
// zone dumper, the message printer and the difference printers.
//
// Everything that can be read back from a dump is produced by the name
// and record-data text writers, which escape every byte that could read
// back differently (a leading $ or @, ";", parentheses, quotes,
// backslashes, blanks and control bytes): a zone holding hostile names
// reloads to exactly the same records and can never plant a directive.
// This file adds only fixed texts, decimal numbers and indentation.

#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/region.h>

#include <cstdio>
#include <cstring>

#include "master/masterdump_p.h"
#include "rdata/typebitmap_p.h"

// ---------------------------------------------------------------------------
// Styles.

const dns_master_style_t dns_master_style_default = {
    DNS_MASTERSTYLE_MULTILINE | DNS_MASTERSTYLE_COMMENTS | DNS_MASTERSTYLE_OMITOWNER |
        DNS_MASTERSTYLE_OMITTTL | DNS_MASTERSTYLE_OMITCLASS | DNS_MASTERSTYLE_TTLDIRECTIVE |
        DNS_MASTERSTYLE_RELOWNER | DNS_MASTERSTYLE_RELDATA,
    24,
    24,
    24,
    32,
    80,
    8};

const dns_master_style_t dns_master_style_full = {
    DNS_MASTERSTYLE_COMMENTS | DNS_MASTERSTYLE_RESIGN, 46, 46, 46, 64, 120, 8};

const dns_master_style_t dns_master_style_explicitttl = {
    DNS_MASTERSTYLE_MULTILINE | DNS_MASTERSTYLE_COMMENTS | DNS_MASTERSTYLE_OMITOWNER |
        DNS_MASTERSTYLE_OMITCLASS | DNS_MASTERSTYLE_RELOWNER | DNS_MASTERSTYLE_RELDATA,
    24,
    32,
    32,
    40,
    80,
    8};

const dns_master_style_t dns_master_style_cache = {
    DNS_MASTERSTYLE_MULTILINE | DNS_MASTERSTYLE_OMITOWNER | DNS_MASTERSTYLE_OMITCLASS |
        DNS_MASTERSTYLE_TRUST | DNS_MASTERSTYLE_NEGCACHE,
    24,
    32,
    32,
    40,
    80,
    8};

const dns_master_style_t dns_master_style_simple = {0, 24, 32, 32, 40, 80, 8};

const dns_master_style_t dns_master_style_debug = {DNS_MASTERSTYLE_RELOWNER, 24, 32, 40, 48, 80, 8};

omu_result_t dns_master_stylecreate(dns_master_style_t **stylep, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    omu_mem_t *mctx) {
    REQUIRE(stylep != nullptr && *stylep == nullptr);
    REQUIRE(mctx != nullptr);
    auto *style = static_cast<dns_master_style_t *>(omu_mem_get(mctx, sizeof(dns_master_style_t)));
    if (style == nullptr) return OMU_R_NOMEMORY;
    style->flags = flags;
    style->ttl_column = ttl_column;
    style->class_column = class_column;
    style->type_column = type_column;
    style->rdata_column = rdata_column;
    style->line_length = line_length;
    style->tab_width = tab_width;
    *stylep = style;
    return OMU_R_SUCCESS;
}

void dns_master_styledestroy(dns_master_style_t **stylep, omu_mem_t *mctx) {
    REQUIRE(stylep != nullptr && *stylep != nullptr);
    REQUIRE(mctx != nullptr);
    dns_master_style_t *style = *stylep;
    *stylep = nullptr;
    omu_mem_put(mctx, style, sizeof(*style));
}

// ---------------------------------------------------------------------------
// Trust names.

namespace {

constexpr const char *trust_names[] = {
    "none",   "pending-additional", "pending-answer", "additional", "glue",
    "answer", "authauthority",      "authanswer",     "secure",     "local",
};

}  // namespace

const char *dns_trust_totext(dns_trust_t trust) {
    if (trust >= sizeof(trust_names) / sizeof(trust_names[0])) return "bad";
    return trust_names[trust];
}

// ---------------------------------------------------------------------------
// Text pieces.

namespace {

constexpr unsigned int TABS_CHUNK = 16;
constexpr char tabs[TABS_CHUNK + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
constexpr char spaces[TABS_CHUNK + 1] = "                ";

// Appends n copies of the character of `run` (a TABS_CHUNK-long run).
void put_run(omu_buffer_t *target, const char *run, unsigned int n) {
    while (n > 0) {
        unsigned int k = n < TABS_CHUNK ? n : TABS_CHUNK;
        omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(run), k);
        n -= k;
    }
}

// Appends len bytes of text; OMU_R_NOSPACE (nothing appended) when the
// target lacks room.
omu_result_t put_text(omu_buffer_t *target, const char *text, unsigned int len) {
    if (omu_buffer_availablelength(target) < len) return OMU_R_NOSPACE;
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(text), len);
    return OMU_R_SUCCESS;
}

omu_result_t put_str(omu_buffer_t *target, const char *text) {
    return put_text(target, text, static_cast<unsigned int>(strlen(text)));
}

omu_result_t put_uint(omu_buffer_t *target, unsigned long value) {
    char num[24];
    int n = snprintf(num, sizeof(num), "%lu", value);
    return put_text(target, num, static_cast<unsigned int>(n));
}

}  // namespace

omu_result_t dns__master_indent(unsigned int *current, unsigned int to, unsigned int tab_width,
                                omu_buffer_t *target) {
    REQUIRE(tab_width != 0);
    unsigned int from = *current;
    // A separation of at least one character is always written.
    if (to <= from) to = from + 1;

    unsigned int ntabs = to / tab_width - from / tab_width;
    if (ntabs > 0) {
        if (omu_buffer_availablelength(target) < ntabs) return OMU_R_NOSPACE;
        put_run(target, tabs, ntabs);
        from = (to / tab_width) * tab_width;
    }
    unsigned int nspaces = to - from;
    if (omu_buffer_availablelength(target) < nspaces) return OMU_R_NOSPACE;
    put_run(target, spaces, nspaces);
    *current = to;
    return OMU_R_SUCCESS;
}

omu_result_t dns__totext_ctx_init(const dns_master_style_t *style, dns_totext_ctx_t *ctx) {
    REQUIRE(style != nullptr && ctx != nullptr);
    REQUIRE(style->tab_width != 0);

    ctx->style = *style;
    ctx->class_printed = omu_boolean_false;
    ctx->linebreak = nullptr;
    if ((style->flags & DNS_MASTERSTYLE_MULTILINE) != 0) {
        // One byte is kept back for the terminator. A break that does not
        // fit is "text too long", never "ran out of space": callers answer
        // the latter by retrying with a larger output buffer, which could
        // never help here.
        omu_buffer_t buf;
        omu__buffer_init(&buf, ctx->linebreak_buf, sizeof(ctx->linebreak_buf) - 1);
        unsigned int col = 0;
        if (put_text(&buf, "\n", 1) != OMU_R_SUCCESS ||
            dns__master_indent(&col, style->rdata_column, style->tab_width, &buf) != OMU_R_SUCCESS)
            return DNS_R_TEXTTOOLONG;
        ctx->linebreak_buf[buf.used] = '\0';
        ctx->linebreak = ctx->linebreak_buf;
    }
    ctx->origin = nullptr;
    ctx->neworigin = nullptr;
    dns_fixedname_init(&ctx->origin_fixname);
    ctx->current_ttl = 0;
    ctx->current_ttl_valid = omu_boolean_false;
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Negative-cache entries.

namespace {

// One rdataset block of a negative-cache entry, read from the bytes of one
// of its records: owner name, type, trust, record count, then each record
// as a 2-byte length and its data.
struct ncache_block {
    dns_name_t owner;
    dns_rdatatype_t type;
    unsigned int count;
    omu_region_t records;  // the length-prefixed records
};

uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Reads a block. The entry is the cache's own, but its bytes are still
// checked: a bad block gives a result, never a read past its end.
omu_result_t ncache_block_read(const dns_rdata_t *rdata, ncache_block *block) {
    omu_region_t r = {rdata->data, rdata->length};
    // The owner name: labels up to the root label, within 255 bytes.
    unsigned int n = 0;
    for (;;) {
        if (n >= r.length || n >= DNS_NAME_MAXWIRE) return OMU_R_UNEXPECTEDEND;
        unsigned int len = r.base[n];
        if (len > DNS_NAME_MAXLABEL) return OMU_R_UNEXPECTEDEND;
        n += len + 1;
        if (len == 0) break;
    }
    if (n > DNS_NAME_MAXWIRE || n + 5 > r.length) return OMU_R_UNEXPECTEDEND;
    dns_name_init(&block->owner, nullptr);
    omu_region_t nr = {r.base, n};
    dns_name_fromregion(&block->owner, &nr);
    block->type = get16(r.base + n);
    block->count = get16(r.base + n + 3);
    block->records.base = r.base + n + 5;
    block->records.length = r.length - (n + 5);
    return OMU_R_SUCCESS;
}

// Steps to the next record of a block: *rdata refers to its data.
omu_result_t ncache_record_next(omu_region_t *records, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, dns_rdata_t *rdata) {
    if (records->length < 2) return OMU_R_UNEXPECTEDEND;
    unsigned int len = get16(records->base);
    if (records->length - 2 < len) return OMU_R_UNEXPECTEDEND;
    omu_region_t data = {records->base + 2, len};
    dns_rdata_init(rdata);
    dns_rdata_fromregion(rdata, rdclass, type, &data);
    records->base += 2 + len;
    records->length -= 2 + len;
    return OMU_R_SUCCESS;
}

// The proof of a negative-cache entry as comment lines, one per record:
// "; owner type data", signatures shortened to their covered type.
omu_result_t ncache_summary(dns_rdataset_t *rdataset, bool omit_final_dot, omu_buffer_t *target) {
    omu_result_t result = OMU_R_SUCCESS;
    do {
        dns_rdata_t entry = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &entry);
        ncache_block block;
        result = ncache_block_read(&entry, &block);
        if (result != OMU_R_SUCCESS) return result;

        // The covered type of a signature block is that of its first
        // record.
        dns_rdatatype_t covered = 0;
        if (block.type == dns_rdatatype_rrsig) {
            if (block.count == 0 || block.records.length < 4) return OMU_R_UNEXPECTEDEND;
            covered = get16(block.records.base + 2);
        }
        omu_region_t records = block.records;
        for (unsigned int i = 0; i < block.count; i++) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            result = ncache_record_next(&records, rdataset->rdclass, block.type, &rdata);
            if (result != OMU_R_SUCCESS) return result;
            if ((result = put_str(target, "; ")) != OMU_R_SUCCESS) return result;
            result = dns_name_totext(&block.owner, omit_final_dot, target);
            if (result != OMU_R_SUCCESS) return result;
            if ((result = put_str(target, " ")) != OMU_R_SUCCESS) return result;
            if ((result = dns_rdatatype_totext(block.type, target)) != OMU_R_SUCCESS) return result;
            if (block.type == dns_rdatatype_rrsig) {
                if ((result = put_str(target, " ")) != OMU_R_SUCCESS) return result;
                if ((result = dns_rdatatype_totext(covered, target)) != OMU_R_SUCCESS)
                    return result;
                if ((result = put_str(target, " ...\n")) != OMU_R_SUCCESS) return result;
            } else {
                if ((result = put_str(target, " ")) != OMU_R_SUCCESS) return result;
                result = dns_rdata_tofmttext(&rdata, dns_rootname, 0, 0, " ", target);
                if (result != OMU_R_SUCCESS) return result;
                if ((result = put_str(target, "\n")) != OMU_R_SUCCESS) return result;
            }
        }
        result = dns_rdataset_next(rdataset);
    } while (result == OMU_R_SUCCESS);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rendering.

omu_result_t dns__master_rdatasettext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                      dns_totext_ctx_t *ctx, omu_boolean_t omit_final_dot,
                                      omu_buffer_t *target) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(ctx != nullptr && OMU_BUFFER_VALID(target));

    // A database-held rdataset then yields its records in the order in
    // which they were added.
    rdataset->attributes |= DNS_RDATASETATTR_LOADORDER;
    omu_result_t result = dns_rdataset_first(rdataset);
    REQUIRE(result == OMU_R_SUCCESS);

    const unsigned int flags = ctx->style.flags;
    const unsigned int tw = ctx->style.tab_width;
    // Worked on a copy, so that a failed rendering leaves the context as
    // it was and the caller can retry with a larger buffer.
    uint32_t current_ttl = ctx->current_ttl;
    bool current_ttl_valid = ctx->current_ttl_valid != 0;
    const unsigned int width = ctx->style.line_length > ctx->style.rdata_column
                                   ? ctx->style.line_length - ctx->style.rdata_column
                                   : 0;
    bool first = true;

    do {
        unsigned int column = 0;

        if (owner_name != nullptr && (first || (flags & DNS_MASTERSTYLE_OMITOWNER) == 0)) {
            unsigned int before = target->used;
            result = dns_name_totext(owner_name, omit_final_dot, target);
            if (result != OMU_R_SUCCESS) return result;
            column += target->used - before;
        }

        if ((flags & DNS_MASTERSTYLE_NOTTL) == 0 &&
            !((flags & DNS_MASTERSTYLE_OMITTTL) != 0 && current_ttl_valid &&
              current_ttl == rdataset->ttl)) {
            result = dns__master_indent(&column, ctx->style.ttl_column, tw, target);
            if (result != OMU_R_SUCCESS) return result;
            unsigned int before = target->used;
            result = put_uint(target, rdataset->ttl);
            if (result != OMU_R_SUCCESS) return result;
            column += target->used - before;
            // Under $TTL lines the directive alone sets the current TTL.
            if ((flags & DNS_MASTERSTYLE_TTLDIRECTIVE) == 0) {
                current_ttl = rdataset->ttl;
                current_ttl_valid = true;
            }
        }

        if ((flags & DNS_MASTERSTYLE_NOCLASS) == 0 &&
            ((flags & DNS_MASTERSTYLE_OMITCLASS) == 0 || ctx->class_printed == 0)) {
            result = dns__master_indent(&column, ctx->style.class_column, tw, target);
            if (result != OMU_R_SUCCESS) return result;
            unsigned int before = target->used;
            result = dns_rdataclass_totext(rdataset->rdclass, target);
            if (result != OMU_R_SUCCESS) return result;
            column += target->used - before;
        }

        result = dns__master_indent(&column, ctx->style.type_column, tw, target);
        if (result != OMU_R_SUCCESS) return result;
        {
            unsigned int before = target->used;
            // A type whose mnemonic the reader refuses goes as TYPE<n>, so
            // that a dumped zone file reads back.
            if (rdataset->type == 0) {
                result = put_str(target, "\\-");
                if (result == OMU_R_SUCCESS)
                    result = dns__typebitmap::listtype_totext(rdataset->covers, target);
            } else {
                result = dns__typebitmap::listtype_totext(rdataset->type, target);
            }
            if (result != OMU_R_SUCCESS) return result;
            column += target->used - before;
        }

        result = dns__master_indent(&column, ctx->style.rdata_column, tw, target);
        if (result != OMU_R_SUCCESS) return result;
        if (rdataset->type == 0) {
            // A negative-cache entry is one line and its proof; it does not
            // count as a printed rdataset.
            const char *what = (rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0
                                   ? ";-$NXDOMAIN\n"
                                   : ";-$NXRRSET\n";
            if ((result = put_str(target, what)) != OMU_R_SUCCESS) return result;
            return ncache_summary(rdataset, omit_final_dot != 0, target);
        }

        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        result = dns_rdata_tofmttext(&rdata, ctx->origin, flags, width, ctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
        if ((result = put_str(target, "\n")) != OMU_R_SUCCESS) return result;

        first = false;
        result = dns_rdataset_next(rdataset);
    } while (result == OMU_R_SUCCESS);

    if (result != OMU_R_NOMORE) return result;

    ctx->class_printed = omu_boolean_true;
    ctx->current_ttl = current_ttl;
    ctx->current_ttl_valid = current_ttl_valid ? omu_boolean_true : omu_boolean_false;
    return OMU_R_SUCCESS;
}

omu_result_t dns__master_questiontext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                      dns_totext_ctx_t *ctx, omu_boolean_t omit_final_dot,
                                      omu_buffer_t *target) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods != nullptr);
    REQUIRE(owner_name != nullptr);
    REQUIRE(ctx != nullptr && OMU_BUFFER_VALID(target));
    omu_result_t empty = dns_rdataset_first(rdataset);
    REQUIRE(empty == OMU_R_NOMORE);

    const unsigned int tw = ctx->style.tab_width;
    unsigned int column = 0;
    unsigned int before = target->used;
    omu_result_t result = dns_name_totext(owner_name, omit_final_dot, target);
    if (result != OMU_R_SUCCESS) return result;
    column += target->used - before;

    result = dns__master_indent(&column, ctx->style.class_column, tw, target);
    if (result != OMU_R_SUCCESS) return result;
    before = target->used;
    result = dns_rdataclass_totext(rdataset->rdclass, target);
    if (result != OMU_R_SUCCESS) return result;
    column += target->used - before;

    result = dns__master_indent(&column, ctx->style.type_column, tw, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_rdatatype_totext(rdataset->type, target);
    if (result != OMU_R_SUCCESS) return result;
    return put_str(target, "\n");
}

namespace {

omu_result_t style_ctx(const dns_master_style_t *style, dns_totext_ctx_t *ctx) {
    omu_result_t result = dns__totext_ctx_init(style, ctx);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("could not set master file style");
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 omu_boolean_t omit_final_dot, omu_boolean_t question,
                                 omu_buffer_t *target) {
    dns_totext_ctx_t ctx;
    omu_result_t result = style_ctx(&dns_master_style_debug, &ctx);
    if (result != OMU_R_SUCCESS) return result;
    if (owner_name != nullptr && dns_name_countlabels(owner_name) == 0) owner_name = nullptr;
    if (question)
        return dns__master_questiontext(rdataset, owner_name, &ctx, omit_final_dot, target);
    return dns__master_rdatasettext(rdataset, owner_name, &ctx, omit_final_dot, target);
}

omu_result_t dns_master_rdatasettotext(const dns_name_t *owner_name, dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style, omu_buffer_t *target) {
    dns_totext_ctx_t ctx;
    omu_result_t result = style_ctx(style, &ctx);
    if (result != OMU_R_SUCCESS) return result;
    return dns__master_rdatasettext(rdataset, owner_name, &ctx, omu_boolean_false, target);
}

omu_result_t dns_master_questiontotext(const dns_name_t *owner_name, dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style, omu_buffer_t *target) {
    dns_totext_ctx_t ctx;
    omu_result_t result = style_ctx(style, &ctx);
    if (result != OMU_R_SUCCESS) return result;
    return dns__master_questiontext(rdataset, owner_name, &ctx, omu_boolean_false, target);
}
