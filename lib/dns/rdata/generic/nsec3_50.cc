// NSEC3 (type 50): the hash parameters, the raw hash of the next name in
// the chain and the windowed bitmap of the types present at the hashed
// owner (an empty bitmap allowed). No names; compared and digested as
// stored.
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <omu/base32.h>

#include <cstring>

#include "rdata/nsec3_p.h"
#include "rdata/typebitmap_p.h"

using namespace dns__rdata;

// Converts the record between text, wire and structure, with dns__nsec3 handling the leading hash
// parameters and dns__typebitmap the trailing types. The parts in between and after are found by
// walking: the parameters end with a salt of stated length, then come a length octet and the next
// hash, and whatever is left is the bitmap. Wire input is checked along this path before it is
// copied, and totext_nsec3 and tostruct_nsec3 assert the same lengths instead of reporting errors.
// A structure filled with a memory context owns three runs of bytes, which freestruct_nsec3 gives
// back.
DNS__OPAQUE_OPS(nsec3, dns_rdatatype_nsec3, 0, true)

namespace {

constexpr dns_rdatatype_t nsec3 = dns_rdatatype_nsec3;
// The hash length is stored in one octet. 255 bytes are 51 groups of five, so the longest text is
// 408 characters.
constexpr unsigned int max_hash = 255;
// Base32 text of the longest hash, padded to whole groups.
constexpr unsigned int max_hash_text = (max_hash + 4) / 5 * 8;

// The next hashed owner is unpadded base32hex (RFC 5155 section 3.3); a
// padded text is taken too. An empty hash, which the wire form allows,
// is written "-" (like an empty salt) so that it reads back.
omu_result_t hash_fromtext(omu_lex_t *lexer, omu_buffer_t *target) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    const omu_textregion_t &text = token.value.as_textregion;
    // This test comes before decoding, since "-" is not a base32hex character.
    if (text.length == 1 && text.base[0] == '-') return uint8_tobuffer(0, target);
    // This limit also protects the copy into the fixed buffer below.
    if (text.length > max_hash_text) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    // The decoder stops at a NUL byte: a token holding one would be read
    // as its prefix.
    if (memchr(text.base, '\0', text.length) != nullptr) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_BADBASE32;
    }
    // The longest text accepted, 408 characters, is already whole groups, so padding cannot pass
    // that length and the closing NUL fits.
    char padded[max_hash_text + 8 + 1];
    memcpy(padded, text.base, text.length);
    // The decoder is given whole groups of eight: a two-byte hash written as four characters gets
    // four "=" added, while a 20-byte hash has 32 characters and needs none.
    unsigned int n = text.length;
    while (n % 8 != 0) padded[n++] = '=';
    padded[n] = '\0';
    unsigned char buf[max_hash_text / 8 * 5];
    omu_buffer_t hash;
    omu_buffer_init(&hash, buf, sizeof(buf));
    result = omu_base32hex_decodestring(padded, &hash);
    if (result == OMU_R_SUCCESS && hash.used > max_hash) result = OMU_R_RANGE;
    if (result != OMU_R_SUCCESS) {
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    // The hash is decoded into a local buffer first because its length octet has to be written
    // ahead of it.
    result = uint8_tobuffer(hash.used, target);
    if (result != OMU_R_SUCCESS) return result;
    return mem_tobuffer(target, buf, hash.used);
}

omu_result_t hash_totext(omu_region_t *hash, omu_buffer_t *target) {
    if (hash->length == 0) return str_totext("-", target);
    char text[max_hash_text];
    omu_buffer_t b;
    omu_buffer_init(&b, text, sizeof(text));
    omu_result_t result = omu_base32hex_totext(hash, -1, "", &b);
    // The length came from one octet, so the text buffer is large enough for any hash and a
    // failure here would be a programming error.
    INSIST(result == OMU_R_SUCCESS);
    // The encoder pads to whole groups; the padding is cut off to give the unpadded form, and the
    // text is written by count.
    unsigned int n = b.used;
    while (n > 0 && text[n - 1] == '=') n--;
    return mem_tobuffer(target, text, n);
}

omu_result_t fromtext_nsec3(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                            unsigned int options, omu_buffer_t *target,
                            dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == nsec3);
    (void)rdclass;
    (void)origin;
    (void)options;
    (void)callbacks;
    omu_result_t result = dns__nsec3::params_fromtext(lexer, target);
    if (result != OMU_R_SUCCESS) return result;
    result = hash_fromtext(lexer, target);
    if (result != OMU_R_SUCCESS) return result;
    // The count is not looked at, because a record with no types is valid here.
    unsigned int count;
    return dns__typebitmap::typelist_fromtext(lexer, target, &count);
}

omu_result_t totext_nsec3(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == nsec3);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_result_t result = dns__nsec3::params_totext(&region, target);
    if (result != OMU_R_SUCCESS) return result;
    result = str_totext(" ", target);
    if (result != OMU_R_SUCCESS) return result;
    // params_totext has moved the region past the salt, so the next octet is the hash length.
    INSIST(region.length >= 1);
    unsigned int hash_length = uint8_consume_fromregion(&region);
    INSIST(region.length >= hash_length);
    omu_region_t hash{region.base, hash_length};
    // Skipping the hash leaves exactly the bitmap in the region.
    dns__dnssec::consume(&region, hash_length);
    result = hash_totext(&hash, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__typebitmap::bitmap_totext(&region, target);
}

omu_result_t fromwire_nsec3(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                            dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == nsec3);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // A result of 0 means the parameters do not fit in the data. Otherwise n is the offset of the
    // hash length octet, which must itself be present before it is read.
    unsigned int n = dns__nsec3::params_length(&sr);
    if (n == 0 || sr.length < n + 1) return DNS_R_FORMERR;
    // With an 8-byte salt n is 13; a hash length of 20 there moves it to 13 + 1 + 20 = 34, where
    // the bitmap starts.
    n += 1 + sr.base[n];
    if (sr.length < n) return DNS_R_FORMERR;
    // The bitmap may be empty, as for an empty non-terminal name. It takes all the remaining data,
    // so the whole active region can be copied.
    if (!dns__typebitmap::bitmap_valid(sr.base + n, sr.length - n, true)) return DNS_R_FORMERR;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_nsec3(int rdclass, dns_rdatatype_t type, void *source,
                              omu_buffer_t *target) {
    REQUIRE(type == nsec3);
    dns_rdata_nsec3_t *s = dns__rdata::struct_source<dns_rdata_nsec3_t>(source, rdclass, type);
    // A null bitmap pointer is accepted only together with a zero length.
    REQUIRE(s->typebits != nullptr || s->len == 0);
    // Any hash algorithm is written: the readers carry every value, and a
    // record read from the wire must survive a trip through its structure.
    omu_result_t result = uint8_tobuffer(s->hash, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->flags, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->iterations, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->salt_length, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__opaque::bytes_tobuffer(target, s->salt, s->salt_length);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->next_length, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__opaque::bytes_tobuffer(target, s->next, s->next_length);
    if (result != OMU_R_SUCCESS) return result;
    // A malformed bitmap in the structure is a broken precondition and not an error result, unlike
    // the same bitmap read from the wire.
    REQUIRE(dns__typebitmap::bitmap_valid(s->typebits, s->len, true));
    return dns__opaque::bytes_tobuffer(target, s->typebits, s->len);
}

omu_result_t tostruct_nsec3(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == nsec3);
    REQUIRE(rdata->length != 0);
    dns_rdata_nsec3_t *s = dns__rdata::struct_target<dns_rdata_nsec3_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= dns__nsec3::param_length + 1);
    s->hash = uint8_consume_fromregion(&region);
    s->flags = uint8_consume_fromregion(&region);
    s->iterations = uint16_consume_fromregion(&region);
    s->salt_length = uint8_consume_fromregion(&region);
    // The comparison is strict because the hash length octet must still follow the salt.
    INSIST(region.length > s->salt_length);
    if (!dns__opaque::run_tostruct(mctx, region.base, s->salt_length, &s->salt))
        return OMU_R_NOMEMORY;
    dns__dnssec::consume(&region, s->salt_length);
    s->next_length = uint8_consume_fromregion(&region);
    INSIST(region.length >= s->next_length);
    if (!dns__opaque::run_tostruct(mctx, region.base, s->next_length, &s->next)) {
        // Later failures undo the earlier copies, so a caller that gets OMU_R_NOMEMORY has nothing
        // to free. Without a memory context there is nothing to give back.
        if (mctx != nullptr) dns__opaque::run_free(mctx, &s->salt, s->salt_length);
        return OMU_R_NOMEMORY;
    }
    dns__dnssec::consume(&region, s->next_length);
    // The cast loses nothing, as record data is at most 65535 bytes long.
    s->len = static_cast<omu_uint16_t>(region.length);
    if (!dns__opaque::run_tostruct(mctx, region.base, region.length, &s->typebits)) {
        if (mctx != nullptr) {
            dns__opaque::run_free(mctx, &s->next, s->next_length);
            dns__opaque::run_free(mctx, &s->salt, s->salt_length);
        }
        return OMU_R_NOMEMORY;
    }
    // The context is stored once all three runs are in place; freestruct_nsec3 uses it to tell
    // whether the structure owns them.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_nsec3(void *source) {
    dns_rdata_nsec3_t *s = dns__rdata::struct_tofree<dns_rdata_nsec3_t>(source, nsec3);
    // No context means that the structure owns no memory, or that it has been freed already.
    if (s->mctx == nullptr) return;
    // The lengths are passed along with the pointers, so they must not be changed between
    // tostruct_nsec3 and this call.
    dns__opaque::run_free(s->mctx, &s->salt, s->salt_length);
    dns__opaque::run_free(s->mctx, &s->next, s->next_length);
    dns__opaque::run_free(s->mctx, &s->typebits, s->len);
    s->mctx = nullptr;
}

}  // namespace

DNS__RDATA_IMPL(nsec3, 50, 0);
