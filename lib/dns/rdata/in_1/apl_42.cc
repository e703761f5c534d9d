// APL (type 42, class IN): a list of address prefixes, each a family, a
// prefix length, a negation bit and the significant leading bytes of the
// address; and the iterator over the items of its structure form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omu/net.h>
#include <omu/parseint.h>

#include <cstdio>
#include <cstring>

#include "rdata/opaque_p.h"

using namespace dns__rdata;

// Converts APL lists between text, stored wire form and a C structure, and steps through the
// structure form. An item is a two-byte family, a prefix length, a byte with the negation bit and
// address length, then that many address bytes with trailing zeros removed. Text is parsed item by
// item; wire and structure input share one validator. A caller iterates with dns_rdata_apl_first,
// then dns_rdata_apl_current and dns_rdata_apl_next until there are no more items. The position is
// kept in the structure itself, so one structure supports one walk at a time.
DNS__OPAQUE_OPS(in_apl, dns_rdatatype_apl, 1, false)

namespace {

constexpr dns_rdatatype_t apl = dns_rdatatype_apl;
constexpr dns_rdataclass_t in = 1;

// Reads one item's text into its wire form; fails with the item's result.
omu_result_t item_fromtext(const char *text, omu_buffer_t *target, bool *pushback) {
    *pushback = true;
    bool negative = false;
    const char *p = text;
    if (*p == '!') {
        negative = true;
        p++;
    }
    unsigned long family = 0;
    const char *digits = p;
    while (*p != '\0' && decvalue(*p) >= 0) {
        family = family * 10 + static_cast<unsigned long>(decvalue(*p));
        if (family > 65535) family = 65536;  // stays out of range, never wraps
        p++;
    }
    if (p == digits || *p != ':') return DNS_R_SYNTAX;
    if (family > 65535) return OMU_R_RANGE;
    const char *addrtext = p + 1;
    const char *slash = strchr(addrtext, '/');
    if (slash == nullptr || slash == addrtext) return DNS_R_SYNTAX;

    uint8_t prefix;
    omu_result_t result = omu_parse_uint8(&prefix, slash + 1, 10);
    if (result != OMU_R_SUCCESS) return result;

    unsigned char addr[16] = {};
    unsigned int len;
    // The address parser needs a terminated string, and the text continues with the slash. Up to
    // 63 characters fit; anything longer is reported as a bad address by the family cases below,
    // and an unsupported family keeps its own error.
    char copy[64];
    size_t alen = static_cast<size_t>(slash - addrtext);
    bool fits = alen < sizeof(copy);
    if (fits) {
        memcpy(copy, addrtext, alen);
        copy[alen] = '\0';
    }
    switch (family) {
        case 1:
            if (!fits || omu_net_pton(AF_INET, copy, addr) != 1) return DNS_R_BADDOTTEDQUAD;
            if (prefix > 32) return OMU_R_RANGE;
            len = 4;
            break;
        case 2:
            if (!fits || omu_net_pton(AF_INET6, copy, addr) != 1) return DNS_R_BADAAAA;
            if (prefix > 128) return OMU_R_RANGE;
            len = 16;
            break;
        default:
            return OMU_R_NOTIMPLEMENTED;
    }
    while (len > 0 && addr[len - 1] == 0) len--;

    *pushback = false;
    // From here a failure comes from writing to target and not from the text, so the token is no
    // longer to be put back.
    result = uint16_tobuffer(static_cast<uint32_t>(family), target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(prefix, target);
    if (result != OMU_R_SUCCESS) return result;
    // The length is at most 16 and so never reaches bit 0x80, which is free to carry the negation.
    result = uint8_tobuffer(len | (negative ? 0x80u : 0u), target);
    if (result != OMU_R_SUCCESS) return result;
    return mem_tobuffer(target, addr, len);
}

omu_result_t fromtext_in_apl(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                             dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                             dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == apl);
    REQUIRE(rdclass == in);
    (void)origin;
    (void)options;
    (void)callbacks;
    for (;;) {
        omu_token_t token;
        // The last argument allows the line to end here, which is how the list ends. A line with
        // no items at all succeeds and gives empty data.
        omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) {
            // The token that ended the list is not part of it and goes back to the lexer for the
            // caller.
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_SUCCESS;
        }
        bool pushback;
        result = item_fromtext(token.value.as_textregion.base, target, &pushback);
        if (result != OMU_R_SUCCESS) {
            if (pushback) omu_lex_ungettoken(lexer, &token);
            return result;
        }
    }
}

omu_result_t totext_in_apl(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == apl);
    REQUIRE(rdata->rdclass == in);
    // An empty list would print as nothing, and a record text cannot be
    // empty: it is written in the generic form so that a dump reloads.
    if (rdata->length == 0) return str_totext("\\# 0", target);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    // Items of another address family have no text form; such a record
    // (from a transfer or an update) is written whole in the generic form,
    // so that every zone that loads can be dumped and reloaded.
    for (omu_region_t scan = r; scan.length >= 4;) {
        // uint16_fromregion reads without advancing, so the offsets used here count from the start
        // of the item. The scan runs before any output because the generic form must replace the
        // whole text, not follow items already written.
        unsigned int family = uint16_fromregion(&scan);
        if (family != 1 && family != 2) return dns__opaque::generic_totext(rdata, tctx, target);
        unsigned int len = scan.base[3] & 0x7f;
        // Stops the scan at an item that runs past the end, leaving the writing loop's assertions
        // to deal with it. The subtraction cannot wrap, as the loop condition guarantees at least
        // 4 bytes.
        if (len > scan.length - 4) break;
        scan.base += 4 + len;
        scan.length -= 4 + len;
    }
    bool first = true;
    while (r.length > 0) {
        REQUIRE(r.length >= 4);
        unsigned int family = uint16_fromregion(&r);
        unsigned int prefix = r.base[2];
        unsigned int len = r.base[3] & 0x7f;
        bool negative = (r.base[3] & 0x80) != 0;
        REQUIRE(len <= r.length - 4);
        // Holds the longest head: a space, the negation mark, five digits, a colon and the
        // terminator.
        char head[sizeof(" !65535:")];
        snprintf(head, sizeof(head), "%s%s%u:", first ? "" : " ", negative ? "!" : "", family);
        first = false;
        omu_result_t result = str_totext(head, target);
        if (result != OMU_R_SUCCESS) return result;
        unsigned char addr[16] = {};
        omu_region_t ar{addr, 16};
        switch (family) {
            case 1:
                REQUIRE(prefix <= 32 && len <= 4);
                memcpy(addr, r.base + 4, len);
                result = inet_totext(AF_INET, &ar, target);
                break;
            case 2:
                REQUIRE(prefix <= 128 && len <= 16);
                memcpy(addr, r.base + 4, len);
                result = inet_totext(AF_INET6, &ar, target);
                break;
            default:
                INSIST(0);  // written in the generic form above
        }
        if (result != OMU_R_SUCCESS) return result;
        char tail[sizeof("/255")];
        snprintf(tail, sizeof(tail), "/%u", prefix);
        result = str_totext(tail, target);
        if (result != OMU_R_SUCCESS) return result;
        r.base += 4 + len;
        r.length -= 4 + len;
    }
    return OMU_R_SUCCESS;
}

// Checks that `r` holds whole, well-formed items.
omu_result_t check_items(omu_region_t r) {
    while (r.length > 0) {
        if (r.length < 4) return OMU_R_UNEXPECTEDEND;
        unsigned int family = uint16_fromregion(&r);
        unsigned int prefix = r.base[2];
        unsigned int len = r.base[3] & 0x7f;
        r.base += 4;
        r.length -= 4;
        if (len > r.length) return OMU_R_UNEXPECTEDEND;
        if (family == 1 && (prefix > 32 || len > 4)) return OMU_R_RANGE;
        if (family == 2 && (prefix > 128 || len > 16)) return OMU_R_RANGE;
        // Trimmed addresses give a prefix a single encoding. 00 01 08 01 0a is accepted, while 00
        // 01 08 02 0a 00 says the same and is refused.
        if (len > 0 && r.base[len - 1] == 0) return DNS_R_FORMERR;
        r.base += len;
        r.length -= len;
    }
    return OMU_R_SUCCESS;
}

omu_result_t fromwire_in_apl(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                             dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == apl);
    REQUIRE(rdclass == in);
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // Room is tested before the contents, so a list that is both too long and malformed reports
    // the lack of space.
    if (omu_buffer_availablelength(target) < sr.length) return OMU_R_NOSPACE;
    omu_result_t result = check_items(sr);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_in_apl(int rdclass, dns_rdatatype_t type, void *source,
                               omu_buffer_t *target) {
    REQUIRE(type == apl);
    REQUIRE(rdclass == in);
    dns_rdata_in_apl_t *s = dns__rdata::struct_source<dns_rdata_in_apl_t>(source, rdclass, type);
    REQUIRE(s->apl != nullptr || s->apl_len == 0);
    if (s->apl_len == 0) return OMU_R_SUCCESS;
    omu_region_t r{s->apl, s->apl_len};
    omu_buffer_t b;
    // Wraps the array as a buffer and runs it through the wire reader, so a structure meets the
    // same rules as a received record. The null decompression context is acceptable because that
    // reader ignores it.
    buffer_fromregion(&b, &r);
    return fromwire_in_apl(rdclass, type, &b, nullptr, 0, target);
}

omu_result_t tostruct_in_apl(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == apl);
    REQUIRE(rdata->rdclass == in);
    dns_rdata_in_apl_t *s = dns__rdata::struct_target<dns_rdata_in_apl_t>(target, rdata);
    // An empty list keeps a null pointer and a length of 0, a pair that the iterator and
    // fromstruct_in_apl accept.
    s->apl = nullptr;
    s->apl_len = static_cast<omu_uint16_t>(rdata->length);
    if (rdata->length > 0 &&
        !dns__opaque::run_tostruct(mctx, rdata->data, rdata->length, &s->apl))
        return OMU_R_NOMEMORY;
    // Places the cursor on the first item, so the structure is ready to iterate.
    s->offset = 0;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_apl(void *source) {
    dns_rdata_in_apl_t *s = dns__rdata::struct_tofree<dns_rdata_in_apl_t>(source, apl);
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->apl, s->apl_len);
    s->mctx = nullptr;
}

// The iterator's preconditions: a list of type APL in class IN whose
// cursor lies inside it.
void check_iterator(const dns_rdata_in_apl_t *s) {
    REQUIRE(s != nullptr);
    REQUIRE(s->common.rdtype == apl);
    REQUIRE(s->common.rdclass == in);
    REQUIRE(s->apl != nullptr || s->apl_len == 0);
    // Equality is allowed: a cursor at apl_len is the position after the last item.
    REQUIRE(s->offset <= s->apl_len);
}

// The length of the item at the cursor, which must lie inside the list.
unsigned int item_length(const dns_rdata_in_apl_t *s) {
    // The four header bytes must be present before the length byte at offset + 3 is read. The
    // second assertion then covers the address bytes, so the result can be added to the cursor
    // without leaving the list.
    REQUIRE(s->apl_len - s->offset >= 4);
    unsigned int length = 4 + (s->apl[s->offset + 3] & 0x7fu);
    REQUIRE(length <= static_cast<unsigned int>(s->apl_len - s->offset));
    return length;
}

}  // namespace

DNS__RDATA_IMPL(in_apl, 42, 1);

omu_result_t dns_rdata_apl_first(dns_rdata_in_apl_t *apl) {
    check_iterator(apl);
    if (apl->apl == nullptr || apl->apl_len == 0) return OMU_R_NOMORE;
    apl->offset = 0;
    return OMU_R_SUCCESS;
}

// Moves past the current item and says whether another follows. In a list of a 5-byte and a 4-byte
// item the cursor goes from 0 to 5 with success, then to 9, which equals apl_len, and returns
// OMU_R_NOMORE. Further calls leave it there.
omu_result_t dns_rdata_apl_next(dns_rdata_in_apl_t *apl) {
    check_iterator(apl);
    if (apl->apl == nullptr || apl->offset == apl->apl_len) return OMU_R_NOMORE;
    apl->offset = static_cast<omu_uint16_t>(apl->offset + item_length(apl));
    return apl->offset < apl->apl_len ? OMU_R_SUCCESS : OMU_R_NOMORE;
}

// Decodes the item at the cursor without moving it, so repeated calls give the same item. After
// the last item it returns OMU_R_NOMORE and leaves ent unchanged.
omu_result_t dns_rdata_apl_current(dns_rdata_in_apl_t *apl, dns_rdata_apl_ent_t *ent) {
    check_iterator(apl);
    REQUIRE(ent != nullptr);
    if (apl->offset == apl->apl_len) return OMU_R_NOMORE;
    unsigned int length = item_length(apl);
    const unsigned char *item = apl->apl + apl->offset;
    ent->family = static_cast<omu_uint16_t>(item[0] << 8 | item[1]);
    ent->prefix = item[2];
    ent->length = static_cast<omu_uint8_t>(item[3] & 0x7f);
    ent->negative = (item[3] & 0x80) != 0;
    // Points into the list instead of copying, so it must not be used after the structure is
    // freed. It holds ent->length bytes, with trailing zeros absent, and is null when the item has
    // no address bytes.
    ent->data = length > 4 ? apl->apl + apl->offset + 4 : nullptr;
    return OMU_R_SUCCESS;
}
