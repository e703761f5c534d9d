// WKS (type 11, class IN): an IPv4 address, an IP protocol and the bitmap
// of the ports offered on it. Protocol and service names in the text are
// resolved through the system's protocol and service databases; the text
// written back always uses numbers.
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rdata/opaque_p.h"

using namespace dns__rdata;

namespace {

// Wire output, order, digest and the data checks are those of the types
// without names; only the owner check differs.
using in_wks_opaque = dns__opaque::ops<dns_rdatatype_wks, 1, true>;
constexpr auto towire_in_wks = in_wks_opaque::towire;
constexpr auto compare_in_wks = in_wks_opaque::compare;
constexpr auto additionaldata_in_wks = in_wks_opaque::additionaldata;
constexpr auto digest_in_wks = in_wks_opaque::digest;
constexpr auto checknames_in_wks = in_wks_opaque::checknames;
constexpr auto casecompare_in_wks = in_wks_opaque::casecompare;

constexpr dns_rdatatype_t wks = dns_rdatatype_wks;
constexpr dns_rdataclass_t in = 1;
constexpr unsigned int maxmap = 8 * 1024;  // 65536 ports

// The whole text as a base-10 number (a sign allowed).
bool decimal(const char *text, long *value) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    if (errno == ERANGE) v = v < 0 ? -1 : 0x7fffffffL;  // out of range either way
    *value = v;
    return true;
}

// The lookups go through the reentrant forms with storage of the caller's
// own: fromtext may run on several threads at once and the classic calls
// share one static result between them.
bool lookup_protocol(const char *name, long *value) {
    struct protoent entry, *found = nullptr;
    char storage[1024];
    if (getprotobyname_r(name, &entry, storage, sizeof(storage), &found) != 0 || found == nullptr)
        return false;
    *value = found->p_proto;
    return true;
}

bool lookup_service(const char *name, const char *proto, long *value) {
    struct servent entry, *found = nullptr;
    char storage[1024];
    if (getservbyname_r(name, proto, &entry, storage, sizeof(storage), &found) != 0 ||
        found == nullptr)
        return false;
    *value = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
}

omu_result_t fromtext_in_wks(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                             dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                             dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == wks);
    REQUIRE(rdclass == in);
    (void)origin;
    (void)options;

    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    struct in_addr addr;
    if (getquad(token.value.as_textregion.base, &addr, lexer, callbacks) != 1) {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_BADDOTTEDQUAD;
    }
    result = mem_tobuffer(target, &addr, 4);
    if (result != OMU_R_SUCCESS) return result;

    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    long proto;
    const char *text = token.value.as_textregion.base;
    if (!decimal(text, &proto) && !lookup_protocol(text, &proto)) {
        omu_lex_ungettoken(lexer, &token);
        return DNS_R_UNKNOWNPROTO;
    }
    if (proto < 0 || proto > 255) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    result = uint8_tobuffer(static_cast<uint32_t>(proto), target);
    if (result != OMU_R_SUCCESS) return result;

    const char *ps = proto == IPPROTO_TCP ? "tcp" : proto == IPPROTO_UDP ? "udp" : nullptr;

    unsigned char bm[maxmap];
    memset(bm, 0, sizeof(bm));
    long highest = -1;
    for (;;) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) {
            omu_lex_ungettoken(lexer, &token);
            break;
        }
        text = token.value.as_textregion.base;
        size_t length = token.value.as_textregion.length;
        long port;
        bool found = decimal(text, &port);
        if (!found) {
            // The lower-case form is tried only when it is the whole
            // token: a cut-off copy of a long name could name a
            // different service.
            char lower[256];
            if (length < sizeof(lower)) {
                for (size_t i = 0; i < length; i++)
                    lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
                lower[length] = '\0';
                found = lookup_service(lower, ps, &port);
            }
            if (!found) found = lookup_service(text, ps, &port);
        }
        if (!found) {
            omu_lex_ungettoken(lexer, &token);
            return DNS_R_UNKNOWNSERVICE;
        }
        if (port < 0 || port > 65535) {
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_RANGE;
        }
        bm[port / 8] |= static_cast<unsigned char>(0x80 >> (port % 8));
        if (port > highest) highest = port;
    }
    unsigned int n = static_cast<unsigned int>((highest + 8) / 8);
    if (n == 0) return OMU_R_SUCCESS;
    return mem_tobuffer(target, bm, n);
}

omu_result_t totext_in_wks(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == wks);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length >= 5);
    REQUIRE(rdata->length <= 5 + maxmap);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    // Wire data may end its bitmap in zero bytes, which the port list
    // cannot express: such data is written in the generic form so that a
    // dump reloads to the same bytes.
    if (r.length > 5 && r.base[r.length - 1] == 0)
        return dns__opaque::generic_totext(rdata, tctx, target);
    omu_result_t result = inet_totext(AF_INET, &r, target);
    if (result != OMU_R_SUCCESS) return result;
    char buf[sizeof(" 65535")];
    snprintf(buf, sizeof(buf), " %u", r.base[4]);
    result = str_totext(buf, target);
    for (unsigned int i = 5; result == OMU_R_SUCCESS && i < r.length; i++) {
        if (r.base[i] == 0) continue;
        for (unsigned int bit = 0; bit < 8; bit++) {
            if ((r.base[i] & (0x80 >> bit)) == 0) continue;
            snprintf(buf, sizeof(buf), " %u", (i - 5) * 8 + bit);
            result = str_totext(buf, target);
            if (result != OMU_R_SUCCESS) break;
        }
    }
    return result;
}

omu_result_t fromwire_in_wks(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                             dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == wks);
    REQUIRE(rdclass == in);
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length < 5) return OMU_R_UNEXPECTEDEND;
    if (sr.length > 5 + maxmap) return DNS_R_EXTRADATA;
    return dns__opaque::copy_active(source, target);
}

omu_result_t fromstruct_in_wks(int rdclass, dns_rdatatype_t type, void *source,
                               omu_buffer_t *target) {
    REQUIRE(type == wks);
    REQUIRE(rdclass == in);
    dns_rdata_in_wks_t *s = dns__rdata::struct_source<dns_rdata_in_wks_t>(source, rdclass, type);
    REQUIRE(s->map != nullptr || s->map_len == 0);
    REQUIRE(s->map_len <= maxmap);
    omu_result_t result = mem_tobuffer(target, &s->in_addr, 4);
    if (result != OMU_R_SUCCESS) return result;
    result = uint8_tobuffer(s->protocol, target);
    if (result != OMU_R_SUCCESS) return result;
    return dns__opaque::bytes_tobuffer(target, s->map, s->map_len);
}

omu_result_t tostruct_in_wks(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == wks);
    REQUIRE(rdata->rdclass == in);
    REQUIRE(rdata->length >= 5);
    dns_rdata_in_wks_t *s = dns__rdata::struct_target<dns_rdata_in_wks_t>(target, rdata);
    memcpy(&s->in_addr, rdata->data, 4);
    s->protocol = rdata->data[4];
    s->map_len = static_cast<omu_uint16_t>(rdata->length - 5);
    s->map = nullptr;
    if (s->map_len > 0 && !dns__opaque::run_tostruct(mctx, rdata->data + 5, s->map_len, &s->map))
        return OMU_R_NOMEMORY;
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_wks(void *source) {
    dns_rdata_in_wks_t *s = dns__rdata::struct_tofree<dns_rdata_in_wks_t>(source, wks);
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->map, s->map_len);
    s->mctx = nullptr;
}

// The owner is a host (with a leading wildcard where the caller says so).
omu_boolean_t checkowner_in_wks(dns_name_t *name, dns_rdataclass_t rdclass,
                                     dns_rdatatype_t type, omu_boolean_t wildcard) {
    REQUIRE(type == wks);
    REQUIRE(rdclass == in);
    return dns_name_ishostname(name, wildcard);
}

}  // namespace

DNS__RDATA_IMPL(in_wks, 11, 1);
