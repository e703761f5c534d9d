// HIP (type 55): a host identity tag, a public key with its algorithm and
// zero or more rendezvous servers; and the iterator over the servers of
// its structure form. The server names are never compressed; plain order
// compares them as bytes, the case-insensitive order as names.
#include <omu/base64.h>
#include <omu/hex.h>

#include <cstdio>
#include <cstring>

#include "rdata/namefield_p.h"
#include "rdata/opaque_p.h"
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/list.h>

using namespace dns__rdata;
using dns__rdatafield::namecheck;

namespace {

// Converts HIP records between text, wire and structure form and walks the server list of a filled
// structure. The data is a four-byte header (HIT length, algorithm, two bytes of key length), then
// the HIT, the key and server names up to the end, with no count of the names. Readers must
// therefore settle both lengths before they can find the first name. In the structure the servers
// stay one run of wire names, and offset marks the current one for the first, next and current
// functions at the end.
constexpr dns_rdatatype_t hip = dns_rdatatype_hip;

// Reads one string token and decodes it into target with `decode`; the
// token is pushed back when it does not decode or its length is outside
// 1 to `max` (an empty HIT or key has no wire form).
omu_result_t field_fromtext(omu_lex_t *lexer, omu_buffer_t *target, unsigned int max,
                            omu_result_t (*decode)(const char *, omu_buffer_t *),
                            omu_result_t bad, unsigned int *length) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    // The decoder stops at a NUL byte: a token holding one would be read
    // as its prefix.
    const omu_textregion_t &text = token.value.as_textregion;
    if (memchr(text.base, '\0', text.length) != nullptr) {
        omu_lex_ungettoken(lexer, &token);
        return bad;
    }
    // The decoded length is the growth of the target: the hex text 0A1B2C adds three bytes, so
    // length becomes 3.
    unsigned int before = target->used;
    result = decode(token.value.as_textregion.base, target);
    if (result == OMU_R_SUCCESS) {
        *length = target->used - before;
        // The length is known only after decoding, so a field that is out of range has already
        // been appended when the error is returned.
        if (*length == 0 || *length > max) result = OMU_R_RANGE;
    }
    if (result != OMU_R_SUCCESS) omu_lex_ungettoken(lexer, &token);
    return result;
}

// Text gives the algorithm, HIT, key and servers, but the wire form wants both lengths up front.
// The function writes zeros for the lengths, decodes the fields behind them and then goes back to
// fill them in.
omu_result_t fromtext_hip(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == hip);
    (void)rdclass;
    // The two lengths go before the HIT and the key: placeholders first,
    // filled in once each field is decoded.
    unsigned int start = target->used;
    omu_result_t result = uint8_tobuffer(0, target);
    if (result != OMU_R_SUCCESS) return result;

    omu_token_t token;
    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    // The algorithm has one byte on the wire, so 256 is refused and not cut down to 0.
    if (token.value.as_ulong > 255) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    result = uint8_tobuffer(static_cast<uint32_t>(token.value.as_ulong), target);
    if (result == OMU_R_SUCCESS) result = uint16_tobuffer(0, target);
    if (result != OMU_R_SUCCESS) return result;

    unsigned int hitlen, keylen;
    // The limits are the largest values that the length fields can hold: 255 in one byte for the
    // HIT, 65535 in two bytes for the key.
    result = field_fromtext(lexer, target, 255, omu_hex_decodestring, OMU_R_BADHEX, &hitlen);
    if (result != OMU_R_SUCCESS) return result;
    result = field_fromtext(lexer, target, 65535, omu_base64_decodestring, OMU_R_BADBASE64, &keylen);
    if (result != OMU_R_SUCCESS) return result;
    // Counted from start and not from the beginning of the buffer, because the target may already
    // hold other data.
    unsigned char *base = static_cast<unsigned char *>(omu_buffer_base(target)) + start;
    base[0] = static_cast<unsigned char>(hitlen);
    // High byte first: a key of 260 bytes is stored as 1 and 4. Byte 1, the algorithm, is already
    // final and is left alone.
    base[2] = static_cast<unsigned char>(keylen >> 8);
    base[3] = static_cast<unsigned char>(keylen);

    for (;;) {
        // Only a look ahead: the token goes back in both cases, so that name_fromtext can read the
        // name itself or the caller can find the end of the line. An end at the first look gives a
        // record without servers.
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        omu_lex_ungettoken(lexer, &token);
        if (token.type != omu_tokentype_string) return OMU_R_SUCCESS;
        result = dns__rdatafield::name_fromtext(lexer, origin, options, target, namecheck::none,
                                                callbacks);
        if (result != OMU_R_SUCCESS) return result;
    }
}

omu_result_t totext_hip(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == hip);
    REQUIRE(rdata->length != 0);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    // The header must be complete before its lengths are used; the next two checks then hold those
    // lengths against what remains.
    REQUIRE(r.length >= 4);
    unsigned int hitlen = r.base[0], algorithm = r.base[1];
    unsigned int keylen = static_cast<unsigned int>(r.base[2]) << 8 | r.base[3];
    r.base += 4;
    r.length -= 4;
    // Strictly greater, since at least one key byte must follow the HIT. It also keeps the
    // subtraction in the next check from wrapping.
    REQUIRE(r.length > hitlen);
    REQUIRE(r.length - hitlen >= keylen);
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    omu_result_t result = OMU_R_SUCCESS;
    if (multiline) result = str_totext("( ", target);
    if (result != OMU_R_SUCCESS) return result;
    // Room for the largest one-byte value, the space and the terminator.
    char number[sizeof("255 ")];
    snprintf(number, sizeof(number), "%u ", algorithm);
    result = str_totext(number, target);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t field{r.base, hitlen};
    // The empty separator keeps the digits in one piece, which matters because field_fromtext
    // reads the HIT, and likewise the key, as a single token.
    result = omu_hex_totext(&field, 1, "", target);
    if (result == OMU_R_SUCCESS) result = str_totext(tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;
    field = {r.base + hitlen, keylen};
    result = omu_base64_totext(&field, 1, "", target);
    if (result == OMU_R_SUCCESS) result = str_totext(tctx->linebreak, target);
    if (result != OMU_R_SUCCESS) return result;
    r.base += hitlen + keylen;
    r.length -= hitlen + keylen;
    // The break after the key already separates it from the first server, so only later servers
    // write one before themselves.
    bool first = true;
    while (r.length > 0) {
        if (!first) {
            result = str_totext(tctx->linebreak, target);
            if (result != OMU_R_SUCCESS) return result;
        }
        first = false;
        // Each call moves r past the name it wrote, which is what ends the loop.
        result = dns__rdatafield::name_totext(&r, tctx, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (multiline) result = str_totext(" )", target);
    return result;
}

omu_result_t fromwire_hip(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == hip);
    (void)rdclass;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // This check has to come first: it makes the header bytes readable and keeps the subtraction
    // of 4 below from wrapping.
    if (sr.length < 4) return DNS_R_FORMERR;
    unsigned int hitlen = sr.base[0];
    unsigned int keylen = static_cast<unsigned int>(sr.base[2]) << 8 | sr.base[3];
    if (hitlen == 0 || keylen == 0) return DNS_R_FORMERR;
    // A HIT of 16 bytes and a key of 132 need 148 bytes after the header, so a source with fewer
    // than 152 is malformed.
    if (sr.length - 4 < hitlen + keylen) return DNS_R_FORMERR;
    // Header, HIT and key are already in stored form and go over in one copy. The source moves on
    // only after the copy succeeded.
    omu_result_t result = mem_tobuffer(target, sr.base, 4 + hitlen + keylen);
    if (result != OMU_R_SUCCESS) return result;
    omu_buffer_forward(source, 4 + hitlen + keylen);
    // Needed before the loop, as the names are read under the rules set in dctx.
    dns_decompress_setmethods(dctx, name_methods(hip, 0));
    // Everything left in the source belongs to the server list. Each name read consumes its bytes
    // there and is appended to the target, so an empty rest means no servers.
    while (!buffer_empty(source)) {
        dns_name_t name;
        dns_name_init(&name, nullptr);
        result = dns_name_fromwire(&name, source, dctx, options, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t towire_hip(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == hip);
    REQUIRE(rdata->length != 0);
    (void)cctx;
    // The stored data is the wire form with names written out in full, so it is copied whole and
    // cctx has no part in it.
    return mem_tobuffer(target, rdata->data, rdata->length);
}

omu_result_t fromstruct_hip(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == hip);
    dns_rdata_hip_t *s = dns__rdata::struct_source<dns_rdata_hip_t>(source, rdclass, type);
    // An empty HIT or key is a caller's mistake here and asserts, whereas fromwire_hip answers the
    // same condition with DNS_R_FORMERR.
    REQUIRE(s->hit_len > 0 && s->hit != nullptr);
    REQUIRE(s->key_len > 0 && s->key != nullptr);
    // Pointer and length must agree: both unset for no servers, or both set. tostruct_hip fills
    // them that way.
    REQUIRE((s->servers == nullptr) == (s->servers_len == 0));
    omu_result_t result = uint8_tobuffer(s->hit_len, target);
    if (result == OMU_R_SUCCESS) result = uint8_tobuffer(s->algorithm, target);
    if (result == OMU_R_SUCCESS) result = uint16_tobuffer(s->key_len, target);
    if (result == OMU_R_SUCCESS) result = mem_tobuffer(target, s->hit, s->hit_len);
    if (result == OMU_R_SUCCESS) result = mem_tobuffer(target, s->key, s->key_len);
    if (result != OMU_R_SUCCESS || s->servers_len == 0) return result;
    // The server names are read as wire names before they are copied: a
    // structure built by hand with a broken name gets the reader's result
    // instead of a record that no other form would accept.
    omu_region_t sr{s->servers, s->servers_len};
    omu_buffer_t servers;
    buffer_fromregion(&servers, &sr);
    dns_decompress_t dctx;
    // The context permits no compression, so a pointer among the server names is refused.
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    while (result == OMU_R_SUCCESS && !buffer_empty(&servers)) {
        // The scratch copy is thrown away after each name; only the result of reading matters. The
        // original bytes are appended below once the whole list has passed.
        unsigned char scratch[DNS_NAME_MAXWIRE];
        omu_buffer_t b;
        omu_buffer_init(&b, scratch, sizeof(scratch));
        dns_name_t name;
        dns_name_init(&name, nullptr);
        result = dns_name_fromwire(&name, &servers, &dctx, 0, &b);
    }
    // Done before the result is looked at, so that the context is released on failure as well.
    dns_decompress_invalidate(&dctx);
    if (result != OMU_R_SUCCESS) return result;
    return mem_tobuffer(target, s->servers, s->servers_len);
}

omu_result_t tostruct_hip(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == hip);
    REQUIRE(rdata->length != 0);
    dns_rdata_hip_t *s = dns__rdata::struct_target<dns_rdata_hip_t>(target, rdata);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    REQUIRE(r.length >= 4);
    s->hit_len = r.base[0];
    s->algorithm = r.base[1];
    // High byte first: the bytes 1 and 4 give 1 * 256 + 4 = 260.
    s->key_len = static_cast<omu_uint16_t>(r.base[2] << 8 | r.base[3]);
    r.base += 4;
    r.length -= 4;
    // Covers both fields at once, so neither of the subtractions below can wrap.
    REQUIRE(r.length >= static_cast<unsigned int>(s->hit_len) + s->key_len);
    // A record without servers never reaches the copy that sets servers, and the null left here is
    // what fromstruct_hip expects beside a length of zero.
    s->hit = s->key = s->servers = nullptr;
    if (!dns__opaque::run_tostruct(mctx, r.base, s->hit_len, &s->hit)) return OMU_R_NOMEMORY;
    r.base += s->hit_len;
    r.length -= s->hit_len;
    if (!dns__opaque::run_tostruct(mctx, r.base, s->key_len, &s->key)) {
        // The structure has no mctx yet, so freestruct_hip could not release the HIT; each failure
        // path undoes the earlier copies itself.
        if (mctx != nullptr) omu_mem_put(mctx, s->hit, s->hit_len);
        return OMU_R_NOMEMORY;
    }
    r.base += s->key_len;
    r.length -= s->key_len;
    s->servers_len = static_cast<omu_uint16_t>(r.length);
    if (r.length > 0 && !dns__opaque::run_tostruct(mctx, r.base, r.length, &s->servers)) {
        if (mctx != nullptr) {
            omu_mem_put(mctx, s->hit, s->hit_len);
            omu_mem_put(mctx, s->key, s->key_len);
        }
        return OMU_R_NOMEMORY;
    }
    // Puts the iterator at the end, so there is no current server until dns_rdata_hip_first sets
    // the offset to 0. Calling next before that reports OMU_R_NOMORE, and calling current asserts.
    s->offset = s->servers_len;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_hip(void *source) {
    dns_rdata_hip_t *s = dns__rdata::struct_tofree<dns_rdata_hip_t>(source, hip);
    // A null mctx means that the structure has nothing of its own to release.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->hit, s->hit_len);
    dns__opaque::run_free(s->mctx, &s->key, s->key_len);
    dns__opaque::run_free(s->mctx, &s->servers, s->servers_len);
    s->mctx = nullptr;
}

using hip_opaque = dns__opaque::ops<hip, 0, true>;
// The shared byte-wise operations get names with the hip suffix, to stand beside the functions
// written out above. Only the case-insensitive comparison needs code of its own, since it must
// tell the names from the bytes before them.
constexpr auto compare_hip = hip_opaque::compare;
constexpr auto additionaldata_hip = hip_opaque::additionaldata;
constexpr auto digest_hip = hip_opaque::digest;
constexpr auto checkowner_hip = hip_opaque::checkowner;
constexpr auto checknames_hip = hip_opaque::checknames;

int casecompare_hip(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == hip);
    REQUIRE(rdata1->length > 4);
    REQUIRE(rdata2->length > 4);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    // The header is compared first, because equal lengths guarantee that the HIT, the key and the
    // first server begin at the same places in both records.
    int order = memcmp(r1.base, r2.base, 4);
    if (order != 0) return order < 0 ? -1 : 1;
    // Equal headers: the same HIT and key lengths on both sides.
    unsigned int fixed =
        4 + r1.base[0] + (static_cast<unsigned int>(r1.base[2]) << 8 | r1.base[3]);
    REQUIRE(r1.length >= fixed && r2.length >= fixed);
    // The HIT and key are binary data and are compared exactly; ignoring case is right only for
    // the names after them. For lengths 16 and 132, fixed is 152 and 148 bytes are compared here.
    order = memcmp(r1.base + 4, r2.base + 4, fixed - 4);
    if (order != 0) return order < 0 ? -1 : 1;
    r1.base += fixed;
    r1.length -= fixed;
    r2.base += fixed;
    r2.length -= fixed;
    while (r1.length > 0 && r2.length > 0) {
        // Moves both regions past the names it compared, so the loop goes through the lists in
        // pairs and stops at the first difference.
        order = dns__rdatafield::name_compare(&r1, &r2);
        if (order != 0) return order;
    }
    // At least one list is used up here. Two empty rests are equal; otherwise the record with
    // fewer servers sorts first.
    return omu_region_compare(&r1, &r2);
}

// The wire length of the well-formed uncompressed name at `p`, which must
// end within `max` bytes (a fatal assertion otherwise: structures filled
// from record data always hold whole names).
unsigned int server_length(const unsigned char *p, unsigned int max) {
    unsigned int n = 0;
    for (;;) {
        // Tested before each length byte is read, so a label that runs past the end is caught on
        // the next round.
        REQUIRE(n < max);
        unsigned int label = p[n];
        // A label has at most 63 bytes. Larger values include compression pointers, which have no
        // place in the structure form.
        REQUIRE(label <= 63);
        // Steps over the length byte and the label: for 3 f o o 0, n goes from 0 to 4, then to 5
        // at the closing zero.
        n += 1 + label;
        if (label == 0) break;
    }
    REQUIRE(n <= max && n <= DNS_NAME_MAXWIRE);
    return n;
}

// The common entry check of the three iterator functions, which are public and take a structure
// that a caller may have filled by hand.
void check_iterator(const dns_rdata_hip_t *s) {
    REQUIRE(s != nullptr);
    REQUIRE(s->common.rdtype == hip);
    REQUIRE(s->servers != nullptr || s->servers_len == 0);
}

}  // namespace

DNS__RDATA_IMPL(hip, 55, 0);

// Starts a walk: on success the caller reads the server with dns_rdata_hip_current, then calls
// dns_rdata_hip_next until it returns OMU_R_NOMORE. An empty list ends the walk at once.
omu_result_t dns_rdata_hip_first(dns_rdata_hip_t *hip) {
    check_iterator(hip);
    if (hip->servers_len == 0) return OMU_R_NOMORE;
    hip->offset = 0;
    return OMU_R_SUCCESS;
}

omu_result_t dns_rdata_hip_next(dns_rdata_hip_t *hip) {
    check_iterator(hip);
    // At the end the offset stays put, so further calls keep answering OMU_R_NOMORE.
    if (hip->offset >= hip->servers_len) return OMU_R_NOMORE;
    // The step is the length of the current name. With servers 1 a 0 1 b 0 and a length of 6, the
    // offset goes from 0 to 3 with success, then to 6 with OMU_R_NOMORE.
    unsigned int n = server_length(hip->servers + hip->offset, hip->servers_len - hip->offset);
    hip->offset = static_cast<omu_uint16_t>(hip->offset + n);
    INSIST(hip->offset <= hip->servers_len);
    return hip->offset < hip->servers_len ? OMU_R_SUCCESS : OMU_R_NOMORE;
}

// Leaves the offset unchanged, so it can be called repeatedly for the same server.
void dns_rdata_hip_current(dns_rdata_hip_t *hip, dns_name_t *name) {
    check_iterator(hip);
    REQUIRE(name != nullptr);
    // Valid only after first or next returned success; at the end of the list there is no name to
    // read.
    REQUIRE(hip->offset < hip->servers_len);
    omu_region_t r;
    r.base = hip->servers + hip->offset;
    r.length = server_length(r.base, hip->servers_len - hip->offset);
    dns_name_fromregion(name, &r);
}
