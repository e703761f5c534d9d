// How the record-data framework reaches each type's code: every implemented
// type (and class, for class-specific types) supplies one table of its
// thirteen operations, listed in rdata/impls.def, and the shared routines
// that per-type code calls.
#pragma once

#include <dns/rdata.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/region.h>

#include <cstddef>
#include <cstdint>

// The flags a record may carry.
inline constexpr unsigned int DNS__RDATA_VALIDFLAGS = DNS_RDATAFLAG_UPDATE | DNS_RDATAFLAG_OFFLINE;

inline bool dns__rdata_validflags(const dns_rdata_t *rdata) {
    return (rdata->flags & ~DNS__RDATA_VALIDFLAGS) == 0;
}

// True for a descriptor in the state DNS_RDATA_INIT gives.
inline bool dns__rdata_initialized(const dns_rdata_t *rdata) {
    return rdata->data == nullptr && rdata->length == 0 && rdata->rdclass == 0 &&
           rdata->type == 0 && rdata->flags == 0 && !OMU_LINK_LINKED(rdata, link);
}

// dns_rdata_fromregion with the region's bytes passed as they are and the
// flags set at once: the same checks, for readers that have the record's
// place and length in hand (a stored set's cursor) and need no region.
inline void dns__rdata_setdata(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                               unsigned char *data, unsigned int length, unsigned int flags) {
    REQUIRE(rdata != nullptr);
    REQUIRE(dns__rdata_initialized(rdata));
    REQUIRE(dns__rdata_validflags(rdata));
    rdata->data = data;
    rdata->length = length;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = flags;
}

// The thirteen operations of one type, in their fixed order.
struct dns__rdataimpl {
    dns_rdatatype_t type;      // the implemented type
    dns_rdataclass_t rdclass;  // its class, or 0 when it serves every class
    const char *suffix;        // "ns", "in_a": for diagnostics
    omu_result_t (*fromtext)(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                             dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                             dns_rdatacallbacks_t *callbacks);
    omu_result_t (*totext)(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target);
    omu_result_t (*fromwire)(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                             dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target);
    omu_result_t (*towire)(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target);
    int (*compare)(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
    omu_result_t (*fromstruct)(int rdclass, dns_rdatatype_t type, void *source,
                               omu_buffer_t *target);
    omu_result_t (*tostruct)(dns_rdata_t *rdata, void *target, omu_mem_t *mctx);
    void (*freestruct)(void *source);
    omu_result_t (*additionaldata)(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg);
    omu_result_t (*digest)(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg);
    omu_boolean_t (*checkowner)(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                omu_boolean_t wildcard);
    omu_boolean_t (*checknames)(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad);
    int (*casecompare)(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
};
typedef struct dns__rdataimpl dns__rdataimpl_t;

// A type file ends with DNS__RDATA_IMPL(ns, 2, 0) (or (in_a, 1, 1)): it
// defines dns__rdataimpl_<suffix> from its thirteen static functions named
// <operation>_<suffix>, and a line X(<suffix>) in rdata/impls.def makes the
// framework dispatch to it.
#define DNS__RDATA_IMPL(sfx, typenum, classnum)                                                    \
    extern const dns__rdataimpl_t dns__rdataimpl_##sfx;                                            \
    const dns__rdataimpl_t dns__rdataimpl_##sfx = {                                                \
        (typenum),        (classnum),           #sfx,          fromtext_##sfx,   totext_##sfx,     \
        fromwire_##sfx,   towire_##sfx,         compare_##sfx, fromstruct_##sfx, tostruct_##sfx,   \
        freestruct_##sfx, additionaldata_##sfx, digest_##sfx,  checkowner_##sfx, checknames_##sfx, \
        casecompare_##sfx}

// Inside an unnamed namespace, name operations <op>_<sfx> after the static
// members of a class `ops` that implements them: the six conversions, the
// seven others, or all thirteen. A type file built from such a class ends
// with DNS__RDATA_IMPL as usual.
#define DNS__RDATA_CONVERSION_OPS(sfx, ops)            \
    constexpr auto fromtext_##sfx = ops::fromtext;     \
    constexpr auto totext_##sfx = ops::totext;         \
    constexpr auto fromwire_##sfx = ops::fromwire;     \
    constexpr auto fromstruct_##sfx = ops::fromstruct; \
    constexpr auto tostruct_##sfx = ops::tostruct;     \
    constexpr auto freestruct_##sfx = ops::freestruct;
#define DNS__RDATA_DATA_OPS(sfx, ops)                          \
    constexpr auto towire_##sfx = ops::towire;                 \
    constexpr auto compare_##sfx = ops::compare;               \
    constexpr auto additionaldata_##sfx = ops::additionaldata; \
    constexpr auto digest_##sfx = ops::digest;                 \
    constexpr auto checkowner_##sfx = ops::checkowner;         \
    constexpr auto checknames_##sfx = ops::checknames;         \
    constexpr auto casecompare_##sfx = ops::casecompare;
#define DNS__RDATA_ALL_OPS(sfx, ops)    \
    DNS__RDATA_CONVERSION_OPS(sfx, ops) \
    DNS__RDATA_DATA_OPS(sfx, ops)

// The implementation of (type, class), or null when there is none.
const dns__rdataimpl_t *dns__rdata_findimpl(dns_rdatatype_t type, dns_rdataclass_t rdclass);

// The additional-data operation of every type whose records ask for
// nothing in the additional section. One function for all of them, so that
// a walk over a set's records can tell from the set's implementation alone
// that it would add nothing.
omu_result_t dns__rdata_noadditional(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg);

// The number of implementations and the i-th of them (0 <= i < count), in
// the order of rdata/impls.def: for tests and fuzz targets that must reach
// every implemented type.
unsigned int dns__rdata_implcount(void);
const dns__rdataimpl_t *dns__rdata_impl(unsigned int i);

// The routines per-type code shares. Type files write
// `using namespace dns__rdata;` and call them by these short names. Unless
// said otherwise a writer that fails leaves the target's used length as it
// was: "ran out of space" (OMU_R_NOSPACE) appends nothing.
namespace dns__rdata {

// Digit tables.
inline constexpr char decdigits[] = "0123456789";
inline constexpr char hexdigits[] = "0123456789abcdef";

// Compression methods the wire readers and writers of (type, class) set on
// their decompression or compression context before handling a name: 0x1
// (the 14-bit global pointers) for the first-generation types (CH A, NS,
// MD, MF, CNAME, SOA, MB, MG, MR, PTR, MINFO, MX), 0 for every other type.
// Read from the one type table.
unsigned int name_methods(dns_rdatatype_t type, dns_rdataclass_t rdclass);

// Big-endian writers. The 16- and 8-bit writers refuse larger values with
// OMU_R_RANGE (checked before room). OMU_R_NOSPACE when the width does not fit.
[[nodiscard]] omu_result_t uint32_tobuffer(uint32_t value, omu_buffer_t *target);
[[nodiscard]] omu_result_t uint16_tobuffer(uint32_t value, omu_buffer_t *target);
[[nodiscard]] omu_result_t uint8_tobuffer(uint32_t value, omu_buffer_t *target);

// Appends `length` bytes from `base`; OMU_R_NOSPACE when they do not fit.
[[nodiscard]] omu_result_t mem_tobuffer(omu_buffer_t *target, const void *base,
                                        unsigned int length);

// Appends the name's uncompressed wire form, whole or not at all.
[[nodiscard]] omu_result_t name_tobuffer(const dns_name_t *name, omu_buffer_t *target);

// Big-endian readers at the start of a region holding at least the width
// (a shorter region is a fatal assertion). The plain ones do not consume;
// the _consume_ ones advance the region past the field.
uint32_t uint32_fromregion(const omu_region_t *region);
uint16_t uint16_fromregion(const omu_region_t *region);
uint8_t uint8_fromregion(const omu_region_t *region);
uint16_t uint16_consume_fromregion(omu_region_t *region);
uint8_t uint8_consume_fromregion(omu_region_t *region);

// Lays `buffer` over the region's bytes, all used and active, current 0.
void buffer_fromregion(omu_buffer_t *buffer, const omu_region_t *region);

// True when the source has no active bytes left.
omu_boolean_t buffer_empty(const omu_buffer_t *source);

// The length in bytes of the name's wire form.
unsigned int name_length(const dns_name_t *name);

// The value of a hexadecimal (either case) or decimal digit, -1 for any
// other character (NUL and bytes with the high bit included).
int hexvalue(char value);
int decvalue(char value);

// Appends the NUL-terminated string without its NUL.
[[nodiscard]] omu_result_t str_totext(const char *source, omu_buffer_t *target);

// Appends the presentation form of the address of family `af` (AF_INET,
// AF_INET6) at the start of `src`; OMU_R_NOSPACE when the conversion fails
// or the text does not fit.
[[nodiscard]] omu_result_t inet_totext(int af, const omu_region_t *src, omu_buffer_t *target);

// How to print `name` relative to `origin` (absolute or null): true, and
// `target` refers to the leading labels, when origin is given, is not the
// root and name lies strictly below it; otherwise `target` is a copy of
// the name descriptor and the result false. Print `target` omitting the
// final dot exactly when the result is true.
omu_boolean_t name_prefix(dns_name_t *name, const dns_name_t *origin, dns_name_t *target);

// Writes the character-string at the start of `source` (length byte n,
// asserted to fit) as one double-quoted text, escaping bytes outside
// 0x20..0x7e as \DDD and `"`, `;`, `\` with a backslash; consumes n + 1
// bytes of `source` on success only. OMU_R_NOSPACE leaves both as they were.
[[nodiscard]] omu_result_t txt_totext(omu_region_t *source, omu_buffer_t *target);

// Appends one character-string made from a token's text: \DDD (at most
// 255) and \<char> escapes. DNS_R_SYNTAX for a short or too large decimal
// escape or a trailing backslash; OMU_R_NOSPACE for more than 255 bytes
// or too little room. Nothing is appended on failure.
[[nodiscard]] omu_result_t txt_fromtext(omu_textregion_t *source, omu_buffer_t *target);

// Moves one character-string from the source's active region to target.
// OMU_R_UNEXPECTEDEND when it is cut short, OMU_R_NOSPACE without room.
[[nodiscard]] omu_result_t txt_fromwire(omu_buffer_t *source, omu_buffer_t *target);

// The btoa text form (UNSPEC): groups of four bytes as five base-85
// digits or "z", then "x <count> <xor> <sum> <rot>".
[[nodiscard]] omu_result_t btoa_totext(const unsigned char *inbuf, int inbuflen,
                                       omu_buffer_t *target);

// Reads the btoa form from the lexer. The count token must describe the
// bytes this record decoded: a count that does not match is refused with
// DNS_R_SYNTAX (bytes before the record are never touched).
// DNS_R_BADCKSUM for a checksum mismatch; DNS_R_SYNTAX for bad digits;
// the lexer's results; OMU_R_NOSPACE. May leave completed groups behind on
// failure (the framework restores the target).
[[nodiscard]] omu_result_t atob_tobuffer(omu_lex_t *lexer, omu_buffer_t *target);

// Reads a token as the classic IPv4 forms accept it (fewer than four parts,
// octal and hexadecimal parts) into *dst (network order): 1 accepted, 0
// refused. With callbacks, a form that is not a strict decimal dotted quad
// is reported through `callbacks->warn` ("%s:%lu: \"%s\" is not a decimal
// dotted quad"), the token's bytes outside printable ASCII escaped.
int getquad(const void *src, struct in_addr *dst, omu_lex_t *lexer,
            dns_rdatacallbacks_t *callbacks);

// With a memory context duplicates `source` into `target` (OMU_R_NOMEMORY
// when that fails); without one makes `target` refer to its bytes.
[[nodiscard]] omu_result_t name_duporclone(const dns_name_t *source, omu_mem_t *mctx,
                                           dns_name_t *target);

// With a memory context a fresh copy of the bytes (null when out of
// memory); without one `source` itself.
void *mem_maybedup(omu_mem_t *mctx, const void *source, size_t length);

// Check-names warnings, issued through `callbacks->warn` when a lexer is
// given (callers pass callbacks only when they have them): the name (or
// the MX target token) with the source name and line. Bytes outside
// printable ASCII in the quoted text are escaped as \DDD.
void warn_badname(const dns_name_t *name, omu_lex_t *lexer, dns_rdatacallbacks_t *callbacks);
void warn_badmx(omu_token_t *token, omu_lex_t *lexer, dns_rdatacallbacks_t *callbacks);

// The steps every type's structure conversions begin with (S is the
// type's structure, with its header in the member `common`).
// struct_source: fromstruct's caller structure, asserted to be of the type
// and class asked for. struct_target: tostruct's structure with its common
// header filled from the record. struct_tofree: freestruct's structure,
// asserted to be of `type`.
template <typename S>
S *struct_source(void *source, int rdclass, dns_rdatatype_t type) {
    REQUIRE(source != nullptr);
    S *s = static_cast<S *>(source);
    REQUIRE(s->common.rdtype == type);
    REQUIRE(s->common.rdclass == rdclass);
    return s;
}

template <typename S>
S *struct_target(void *target, const dns_rdata_t *rdata) {
    REQUIRE(target != nullptr);
    S *s = static_cast<S *>(target);
    s->common.rdclass = rdata->rdclass;
    s->common.rdtype = rdata->type;
    OMU_LINK_INIT(&s->common, link);
    return s;
}

template <typename S>
S *struct_tofree(void *source, dns_rdatatype_t type) {
    REQUIRE(source != nullptr);
    S *s = static_cast<S *>(source);
    REQUIRE(s->common.rdtype == type);
    return s;
}

// Reads a string token and converts it with `parse` (one of the readers
// of mnemonics or numbers such as dns_secalg_fromtext); a token that does
// not convert is pushed back and parse's result returned.
template <typename T>
[[nodiscard]] omu_result_t mnemonic_fromtext(omu_lex_t *lexer,
                                             omu_result_t (*parse)(T *, omu_textregion_t *),
                                             T *valuep) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    result = parse(valuep, &token.value.as_textregion);
    if (result != OMU_R_SUCCESS) omu_lex_ungettoken(lexer, &token);
    return result;
}

// Parses a complete record's data held in the source's used region as
// wire data with no compression accepted, writing the parsed form to
// `target` (the generic text form's check of a known type's data).
[[nodiscard]] omu_result_t rdata_validate(omu_buffer_t *source, omu_buffer_t *target,
                                          dns_rdataclass_t rdclass, dns_rdatatype_t type);

// Appends `text` to `target` with every byte outside 0x20..0x7e written as
// \DDD, NUL-terminated, cut to fit (always terminated when size > 0): for
// quoting outside text in log and error lines.
void quote_printable(const char *text, size_t length, char *target, size_t size);

}  // namespace dns__rdata
