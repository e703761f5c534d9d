// IPSECKEY (type 45): a public key for IPsec and the gateway through which
// the owner is reached: none, an IPv4 or IPv6 address or a domain name, as
// the gateway type byte says. The gateway name is never compressed; plain
// order compares it as bytes, the case-insensitive order as a name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omu/base64.h>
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

// Converts IPSECKEY records between text, wire and structure form and orders them. The data starts
// with three bytes (precedence, gateway type, algorithm), and the second one decides how the
// gateway after them is read: nothing for 0, 4 bytes for 1, 16 bytes for 2, a name for 3. The key
// has no length field and is whatever remains, so each function must get past the gateway
// correctly to find it. A gateway type above 3 is refused by the conversions that have to
// interpret the gateway.
constexpr dns_rdatatype_t ipseckey = dns_rdatatype_ipseckey;

// Reads a number token no larger than `max` and appends it as one byte.
omu_result_t byte_fromtext(omu_lex_t *lexer, unsigned long max, omu_buffer_t *target,
                           unsigned int *value) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    // The offending token is pushed back before the error is returned, and nothing has been
    // written yet.
    if (token.value.as_ulong > max) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    *value = static_cast<unsigned int>(token.value.as_ulong);
    // The number goes out as a byte and also back to the caller, who needs the gateway type to
    // choose what to read next.
    return uint8_tobuffer(*value, target);
}

omu_result_t fromtext_ipseckey(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                               dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                               dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == ipseckey);
    (void)rdclass;
    unsigned int precedence, gateway, algorithm;
    omu_result_t result = byte_fromtext(lexer, 255, target, &precedence);
    if (result != OMU_R_SUCCESS) return result;
    // The limit of 3 admits only the types with a known gateway form. A 4 in text therefore fails
    // with OMU_R_RANGE, while the wire and structure readers answer OMU_R_NOTIMPLEMENTED.
    result = byte_fromtext(lexer, 3, target, &gateway);
    if (result != OMU_R_SUCCESS) return result;
    result = byte_fromtext(lexer, 255, target, &algorithm);
    if (result != OMU_R_SUCCESS) return result;

    // Split from the other types because name_fromtext takes its token from the lexer itself; the
    // branch below fetches one first.
    if (gateway == 3) {
        result = dns__rdatafield::name_fromtext(lexer, origin, options, target, namecheck::none,
                                                callbacks);
        if (result != OMU_R_SUCCESS) return result;
    } else {
        omu_token_t token;
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        const char *text = token.value.as_textregion.base;
        if (gateway == 0) {
            // The dot only fills the gateway's place in the text. It adds no bytes, so the key
            // follows the header directly.
            if (strcmp(text, ".") != 0) {
                omu_lex_ungettoken(lexer, &token);
                return DNS_R_SYNTAX;
            }
        } else if (gateway == 1) {
            struct in_addr addr;
            if (getquad(text, &addr, lexer, callbacks) != 1) {
                omu_lex_ungettoken(lexer, &token);
                return DNS_R_BADDOTTEDQUAD;
            }
            // The address is already in network byte order, so its four bytes are copied as they
            // stand.
            result = mem_tobuffer(target, &addr, 4);
        } else {
            unsigned char addr[16];
            if (omu_net_pton(AF_INET6, text, addr) != 1) {
                omu_lex_ungettoken(lexer, &token);
                return DNS_R_BADAAAA;
            }
            result = mem_tobuffer(target, addr, 16);
        }
        if (result != OMU_R_SUCCESS) return result;
    }
    // The key comes last and gets no length in the data: its end is the end of the record.
    return omu_base64_tobuffer(lexer, target, -1);
}

omu_result_t totext_ipseckey(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx,
                             omu_buffer_t *target) {
    REQUIRE(rdata->type == ipseckey);
    REQUIRE(rdata->length >= 3);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    unsigned int gateway = r.base[1];
    // Refused before any output, so the target is untouched. Without a known gateway form there is
    // no telling where the key starts.
    if (gateway > 3) return OMU_R_NOTIMPLEMENTED;
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    omu_result_t result = OMU_R_SUCCESS;
    if (multiline) result = str_totext("( ", target);
    if (result != OMU_R_SUCCESS) return result;
    // Sized for three one-byte values at their widest, each with its space, plus the terminator:
    // 13 characters.
    char head[sizeof("255 255 255 ")];
    snprintf(head, sizeof(head), "%u %u %u ", r.base[0], gateway, r.base[2]);
    result = str_totext(head, target);
    if (result != OMU_R_SUCCESS) return result;
    r.base += 3;
    r.length -= 3;
    switch (gateway) {
        case 0:
            result = str_totext(".", target);
            break;
        case 1:
            // Asserted before the region is moved, since the subtraction would wrap on a shorter
            // rest.
            REQUIRE(r.length >= 4);
            result = inet_totext(AF_INET, &r, target);
            // The address cases move the region by hand, whereas name_totext below moves it
            // itself. Either way r holds just the key after the switch.
            r.base += 4;
            r.length -= 4;
            break;
        case 2:
            REQUIRE(r.length >= 16);
            result = inet_totext(AF_INET6, &r, target);
            r.base += 16;
            r.length -= 16;
            break;
        default:
            result = dns__rdatafield::name_totext(&r, tctx, target);
            break;
    }
    if (result != OMU_R_SUCCESS) return result;
    // A record may end after the gateway; then neither a break nor a key is written.
    if (r.length > 0) {
        result = str_totext(tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
        result = omu_base64_totext(&r, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (multiline) result = str_totext(" )", target);
    return result;
}

omu_result_t fromwire_ipseckey(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options,
                               omu_buffer_t *target) {
    REQUIRE(type == ipseckey);
    (void)rdclass;
    dns_decompress_setmethods(dctx, name_methods(ipseckey, 0));
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // The type byte is read next, so the header has to be complete.
    if (sr.length < 3) return OMU_R_UNEXPECTEDEND;
    // For types 0 to 2 the switch only checks that the gateway is all there, 3 + 4 = 7 or 3 + 16 =
    // 19 bytes, and leaves the copying to the code below. Only a name has to be read here.
    switch (sr.base[1]) {
        case 0:
            break;
        case 1:
            if (sr.length < 7) return OMU_R_UNEXPECTEDEND;
            break;
        case 2:
            if (sr.length < 19) return OMU_R_UNEXPECTEDEND;
            break;
        case 3: {
            // The header must be copied and passed first, because dns_name_fromwire reads from the
            // source's current position and appends to the target.
            omu_result_t result = mem_tobuffer(target, sr.base, 3);
            if (result != OMU_R_SUCCESS) return result;
            omu_buffer_forward(source, 3);
            dns_name_t name;
            dns_name_init(&name, nullptr);
            result = dns_name_fromwire(&name, source, dctx, options, target);
            if (result != OMU_R_SUCCESS) return result;
            break;
        }
        default:
            return OMU_R_NOTIMPLEMENTED;
    }
    // Fetched again because a name gateway has moved the source. In that case only the key is
    // left; for the other types the region still starts at the precedence byte, and one copy takes
    // header, address and key.
    omu_buffer_activeregion(source, &sr);
    // Reached with an empty rest only after a name gateway without a key, as the other types still
    // have their header here.
    if (sr.length == 0) return OMU_R_SUCCESS;
    omu_result_t result = mem_tobuffer(target, sr.base, sr.length);
    // The source moves on only when the bytes have arrived in the target.
    if (result == OMU_R_SUCCESS) omu_buffer_forward(source, sr.length);
    return result;
}

omu_result_t towire_ipseckey(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == ipseckey);
    REQUIRE(rdata->length != 0);
    (void)cctx;
    // The gateway name is stored uncompressed, so the data can be sent exactly as it is held.
    return mem_tobuffer(target, rdata->data, rdata->length);
}

// What both orderings start from: the data of two records asserted to be
// IPSECKEY of one class, each with its three header bytes.
void ordered_regions(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2, omu_region_t *r1,
                     omu_region_t *r2) {
    // Records of different type or class have no order between them, so a mismatch is a caller's
    // mistake and asserts.
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    REQUIRE(rdata1->type == ipseckey);
    REQUIRE(rdata1->length >= 3);
    REQUIRE(rdata2->length >= 3);
    dns_rdata_toregion(rdata1, r1);
    dns_rdata_toregion(rdata2, r2);
}

int compare_ipseckey(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    omu_region_t r1, r2;
    ordered_regions(rdata1, rdata2, &r1, &r2);
    // The header takes part, so the precedence byte decides first, then gateway type and
    // algorithm, then the rest.
    return omu_region_compare(&r1, &r2);
}

omu_result_t fromstruct_ipseckey(int rdclass, dns_rdatatype_t type, void *source,
                                 omu_buffer_t *target) {
    REQUIRE(type == ipseckey);
    dns_rdata_ipseckey_t *s =
        dns__rdata::struct_source<dns_rdata_ipseckey_t>(source, rdclass, type);
    // A key may be missing altogether, but a length without a pointer is refused.
    REQUIRE(s->key != nullptr || s->keylength == 0);
    // Tested before the first byte is written, so an unknown type leaves the target as it was.
    if (s->gateway_type > 3) return OMU_R_NOTIMPLEMENTED;
    omu_result_t result = uint8_tobuffer(s->precedence, target);
    if (result == OMU_R_SUCCESS) result = uint8_tobuffer(s->gateway_type, target);
    if (result == OMU_R_SUCCESS) result = uint8_tobuffer(s->algorithm, target);
    if (result != OMU_R_SUCCESS) return result;
    switch (s->gateway_type) {
        case 1:
            result = mem_tobuffer(target, &s->in_addr, 4);
            break;
        case 2:
            result = mem_tobuffer(target, &s->in6_addr, 16);
            break;
        case 3:
            result = name_tobuffer(&s->gateway, target);
            break;
        // Type 0 has no gateway bytes; the key follows the algorithm.
        default:
            break;
    }
    // Returns a failure from the switch, or success for a structure without a key.
    if (result != OMU_R_SUCCESS || s->keylength == 0) return result;
    return mem_tobuffer(target, s->key, s->keylength);
}

omu_result_t tostruct_ipseckey(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == ipseckey);
    REQUIRE(target != nullptr);
    REQUIRE(rdata->length >= 3);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    // Comes before the first write to the target structure, which stays untouched when the gateway
    // type is unknown.
    if (r.base[1] > 3) return OMU_R_NOTIMPLEMENTED;
    dns_rdata_ipseckey_t *s = static_cast<dns_rdata_ipseckey_t *>(target);
    s->common.rdclass = rdata->rdclass;
    s->common.rdtype = rdata->type;
    OMU_LINK_INIT(&s->common, link);
    s->precedence = r.base[0];
    s->gateway_type = r.base[1];
    s->algorithm = r.base[2];
    r.base += 3;
    r.length -= 3;
    // Done for each gateway type, so the name field is initialised even when the record holds an
    // address or no gateway.
    dns_name_init(&s->gateway, nullptr);
    switch (s->gateway_type) {
        case 1:
            REQUIRE(r.length >= 4);
            memcpy(&s->in_addr, r.base, 4);
            r.base += 4;
            r.length -= 4;
            break;
        case 2:
            REQUIRE(r.length >= 16);
            memcpy(&s->in6_addr, r.base, 16);
            r.base += 16;
            r.length -= 16;
            break;
        case 3: {
            // Fills the gateway and moves r past the name, as the address cases do by hand.
            omu_result_t result = dns__rdatafield::name_tostruct(&r, mctx, &s->gateway);
            if (result != OMU_R_SUCCESS) return result;
            break;
        }
        default:
            break;
    }
    // All that remains is key: a record of 39 bytes with an IPv4 gateway leaves 39 - 3 - 4 = 32.
    s->keylength = static_cast<omu_uint16_t>(r.length);
    s->key = nullptr;
    if (r.length > 0) {
        s->key = static_cast<unsigned char *>(mem_maybedup(mctx, r.base, r.length));
        if (s->key == nullptr) {
            // The gateway name is the only earlier allocation, and it exists only for type 3 with
            // an mctx. It is released here because mctx is not yet stored for freestruct_ipseckey.
            if (s->gateway_type == 3 && mctx != nullptr) dns_name_free(&s->gateway, mctx);
            return OMU_R_NOMEMORY;
        }
    }
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_ipseckey(void *source) {
    dns_rdata_ipseckey_t *s = dns__rdata::struct_tofree<dns_rdata_ipseckey_t>(source, ipseckey);
    if (s->mctx == nullptr) return;
    // The same condition as when filling: the other gateway types keep their address inside the
    // structure and have nothing to release.
    if (s->gateway_type == 3) dns_name_free(&s->gateway, s->mctx);
    if (s->key != nullptr) omu_mem_put(s->mctx, s->key, s->keylength);
    // Both fields are cleared, so no stale key pointer is left and the mctx check stops a second
    // release.
    s->key = nullptr;
    s->mctx = nullptr;
}

constexpr auto additionaldata_ipseckey = dns__rdata_noadditional;

omu_result_t digest_ipseckey(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    REQUIRE(rdata->type == ipseckey);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    // The stored bytes are digested unchanged, including the case of letters in a gateway name.
    return digest(arg, &r);
}

// No owner name is refused, whatever its form or class.
omu_boolean_t checkowner_ipseckey(dns_name_t *name, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, omu_boolean_t wildcard) {
    REQUIRE(type == ipseckey);
    (void)name;
    (void)rdclass;
    (void)wildcard;
    return true;
}

// Accepts the record without looking at the gateway name, so bad is never filled in.
omu_boolean_t checknames_ipseckey(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad) {
    REQUIRE(rdata->type == ipseckey);
    (void)owner;
    (void)bad;
    return true;
}

int casecompare_ipseckey(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    omu_region_t r1, r2;
    ordered_regions(rdata1, rdata2, &r1, &r2);
    // A plain comparison settles two cases: headers that differ, where the first three bytes
    // decide, and gateways that are not names, where case means nothing. Testing the type of one
    // record is enough, because the second test runs only when the headers are equal.
    if (memcmp(r1.base, r2.base, 3) != 0 || r1.base[1] != 3) return omu_region_compare(&r1, &r2);
    r1.base += 3;
    r1.length -= 3;
    r2.base += 3;
    r2.length -= 3;
    // Moves both regions past the gateway names, so that what is left for the last comparison is
    // the two keys, compared byte for byte.
    int order = dns__rdatafield::name_compare(&r1, &r2);
    if (order != 0) return order;
    return omu_region_compare(&r1, &r2);
}

}  // namespace

DNS__RDATA_IMPL(ipseckey, 45, 0);
