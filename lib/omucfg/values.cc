// The leaf value types of the configuration grammars:
// integers and ports, sizes with units, the three string kinds,
// enumerations, booleans, keyword values, optional values, addresses,
// prefixes, socket addresses, query sources, port ranges, address-match
// and server-list elements, and the scalar accessors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/string.h>
#include <omu/util.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "parser_p.h"

// Turns configuration tokens into typed value objects, prints them back and reads them through
// checked accessors. Each cfg_type_t row ties a name to its parse, print and documentation
// functions, a representation, and extra data in "of" that those functions cast to what they
// expect. A parser peeks or gets a token into pctx->token, creates an object, fills it and hands
// it over through ret. The object's type may differ from the one asked for, so printing and
// accessors go by the object itself. CHECK needs a local named result and a label named cleanup in
// the function that uses it.
#define CHECK(op)                                  \
    do {                                           \
        result = (op);                             \
        if (result != OMU_R_SUCCESS) goto cleanup; \
    } while (0)

namespace {

// Copies the current token's text into buf (NUL-terminated); false when
// it does not fit.
bool token_text(const cfg_parser_t *pctx, char *buf, size_t size) {
    const omu_textregion_t &r = pctx->token.value.as_textregion;
    // The extra byte is for the terminator: a buffer of 64 takes at most 63 characters.
    if (r.length + 1 > size) return false;
    memcpy(buf, r.base, r.length);
    buf[r.length] = '\0';
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Integers and ports.

omu_result_t cfg_parse_uint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // The type is ignored and the object is always a cfg_type_uint32, which lets parse_port pass a
    // null type.
    OMU_UNUSED(type);
    // This option makes the lexer read C notation, so 0x10 arrives as 16 and 010 as 8.
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_CNUMBER);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_number) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected number");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    cfg_obj_t *obj = nullptr;
    result = cfg_create_obj(pctx, &cfg_type_uint32, &obj);
    if (result != OMU_R_SUCCESS) return result;
    obj->value.uint32 = static_cast<omu_uint32_t>(pctx->token.value.as_ulong);
    *ret = obj;
    return OMU_R_SUCCESS;
}

// A plain integer used as a port (after the `port`
// keyword, tarnctl's ports) refuses numbers above 65535 instead of being
// cut to 16 bits where it is used.
omu_result_t cfg_parse_port(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // Unlike cfg_parse_uint32, this one creates the object with the caller's type, so the type
    // must be a real one.
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_CNUMBER);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_number) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected number");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    // The test is made on the full token value, before it is narrowed. 65535 passes and 65536 is
    // refused.
    if (pctx->token.value.as_ulong > 65535) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "port number out of range");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    cfg_obj_t *obj = nullptr;
    result = cfg_create_obj(pctx, type, &obj);
    if (result != OMU_R_SUCCESS) return result;
    obj->value.uint32 = static_cast<omu_uint32_t>(pctx->token.value.as_ulong);
    *ret = obj;
    return OMU_R_SUCCESS;
}

void cfg_print_uint32(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    cfg_print_rawuint(pctx, obj->value.uint32);
}

void cfg_print_uint64(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The largest 64-bit value has 20 digits, so 32 bytes leave room for it and the terminator.
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%" PRIu64, static_cast<uint64_t>(obj->value.uint64));
    cfg_print_chars(pctx, buf, n);
}

const cfg_type_t cfg_type_uint32 = {"integer",        cfg_parse_uint32, cfg_print_uint32,
                                    cfg_doc_terminal, &cfg_rep_uint32,  nullptr};
// There is no parse function because no text is read as this type directly; parse_sizeval creates
// its objects after working out the unit.
const cfg_type_t cfg_type_uint64 = {"64_bit_integer", nullptr,         cfg_print_uint64,
                                    cfg_doc_terminal, &cfg_rep_uint64, nullptr};
// It shares the representation of cfg_type_uint32, so cfg_obj_asuint32 and cfg_print_uint32 work
// on ports unchanged.
const cfg_type_t cfg_type_port = {"integer",        cfg_parse_port,  cfg_print_uint32,
                                  cfg_doc_terminal, &cfg_rep_uint32, nullptr};

omu_boolean_t cfg_obj_isuint32(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    // The representation is compared, not the type, so ports, optional ports and debug levels all
    // count as 32-bit integers.
    return obj->type->rep == &cfg_rep_uint32;
}

omu_uint32_t cfg_obj_asuint32(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_uint32);
    return obj->value.uint32;
}

omu_boolean_t cfg_obj_isuint64(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_uint64;
}

omu_uint64_t cfg_obj_asuint64(const cfg_obj_t *obj) {
    // There is no widening: an object holding a 32-bit integer fails this check, so a caller that
    // may meet both has to test first.
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_uint64);
    return obj->value.uint64;
}

// ---------------------------------------------------------------------------
// Strings.

omu_result_t cfg_parse_qstring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    // The option asks the lexer for quoted strings as tokens of their own kind, which the type
    // test below relies on.
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_qstring) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected quoted string");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    // The token still holds the text at this point; reading another token first would replace it.
    return cfg__string_from_token(pctx, &cfg_type_qstring, ret);
}

omu_result_t cfg_parse_ustring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    // A quoted string is refused here, which is what separates this type from cfg_parse_astring.
    if (pctx->token.type != omu_tokentype_string) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected unquoted string");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    return cfg__string_from_token(pctx, &cfg_type_ustring, ret);
}

omu_result_t cfg_parse_astring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_getstringtoken(pctx);
    if (result != OMU_R_SUCCESS) return result;
    // Either spelling ends up as a cfg_type_qstring, so the print is always quoted: "name abc"
    // comes back as name "abc".
    return cfg__string_from_token(pctx, &cfg_type_qstring, ret);
}

void cfg_print_ustring(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The text goes out as it is, without quotes or escapes. That works because an unquoted string
    // was a single word when it was read.
    cfg_print_chars(pctx, obj->value.string.base, static_cast<int>(obj->value.string.length));
}

void cfg_print_qstring(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // Quotes and backslashes in the value need escaping to survive another parse, so the text goes
    // through cfg_print_quoted.
    cfg_print_quoted(pctx, obj->value.string.base, obj->value.string.length);
}

const cfg_type_t cfg_type_qstring = {"quoted_string",  cfg_parse_qstring, cfg_print_qstring,
                                     cfg_doc_terminal, &cfg_rep_string,   nullptr};
const cfg_type_t cfg_type_ustring = {"string",         cfg_parse_ustring, cfg_print_ustring,
                                     cfg_doc_terminal, &cfg_rep_string,   nullptr};
// Objects parsed through this row carry cfg_type_qstring, so code that compares types must not
// look for cfg_type_astring in them.
const cfg_type_t cfg_type_astring = {"string",         cfg_parse_astring, cfg_print_qstring,
                                     cfg_doc_terminal, &cfg_rep_string,   nullptr};

omu_boolean_t cfg_obj_isstring(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_string;
}

const char *cfg_obj_asstring(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_string);
    // The pointer leads into the object and is not a copy, so it must not be used after the object
    // is destroyed.
    return obj->value.string.base;
}

// ---------------------------------------------------------------------------
// Enumerations.

omu_boolean_t cfg_is_enum(const char *s, const char *const *enums) {
    // The list must end with a null pointer, as there is no count. Case does not matter in the
    // comparison.
    for (const char *const *p = enums; *p != nullptr; p++)
        if (cfg__strcaseeq(s, *p)) return omu_boolean_true;
    return omu_boolean_false;
}

omu_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *obj = nullptr;
    // A null type is fine because cfg_parse_ustring ignores it. The object stays a
    // cfg_type_ustring with the spelling of the input, so "size Unlimited" prints as Unlimited,
    // and users of the value must compare without regard to case.
    CHECK(cfg_parse_ustring(pctx, nullptr, &obj));
    if (!cfg_is_enum(obj->value.string.base, static_cast<const char *const *>(type->of))) {
        cfg_parser_error(pctx, 0, "'%s' unexpected", obj->value.string.base);
        result = OMU_R_UNEXPECTEDTOKEN;
        goto cleanup;
    }
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    // The string was created before its word was checked, and it has not been handed over, so it
    // is released here.
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return result;
}

void cfg_doc_enum(cfg_printer_t *pctx, const cfg_type_t *type) {
    cfg_print_cstr(pctx, "( ");
    for (const char *const *p = static_cast<const char *const *>(type->of); *p != nullptr; p++) {
        cfg_print_cstr(pctx, *p);
        // Looking one entry ahead puts the separator between words but not after the last one, as
        // in "( unlimited | default )".
        if (p[1] != nullptr) cfg_print_cstr(pctx, " | ");
    }
    cfg_print_cstr(pctx, " )");
}

omu_result_t cfg_parse_enum_or_other(cfg_parser_t *pctx, const cfg_type_t *enumtype,
                                     const cfg_type_t *othertype, cfg_obj_t **ret) {
    // A peek leaves the token in place, so whichever parser is chosen below reads it again from
    // the start.
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_string) {
        for (const char *const *p = static_cast<const char *const *>(enumtype->of); *p != nullptr;
             p++) {
            // The listed words are tried first and win over the other type, even where that type
            // would also accept them.
            if (cfg__tokeneq(&pctx->token, *p)) return cfg_parse_enum(pctx, enumtype, ret);
        }
    }
    // Anything that is not a listed word goes to the other type, whose parser then also reports
    // the errors.
    return cfg_parse_obj(pctx, othertype, ret);
}

// ---------------------------------------------------------------------------
// Sizes.

namespace {

// Reads a decimal number with at most one unit letter. For "2M" the value is 2 and endp stops at
// the M, so the result is 2 * 1048576 = 2097152.
omu_result_t parse_unitstring(char *str, omu_uint64_t *valuep) {
    char *endp;
    uint64_t value = omu_string_touint64(str, &endp, 10);
    // Nothing is left after the digits, so the number is a plain count: "16" gives 16.
    if (*endp == '\0') {
        *valuep = value;
        return OMU_R_SUCCESS;
    }
    size_t len = strlen(str);
    // Exactly one character may follow the digits. In "10kb" endp[1] is the b, so the text is
    // refused.
    if (len < 2 || endp[1] != '\0') return OMU_R_FAILURE;
    uint64_t unit;
    switch (endp[0]) {
        case 'k':
        case 'K':
            unit = 1024;
            break;
        case 'm':
        case 'M':
            unit = 1024 * 1024;
            break;
        case 'g':
        case 'G':
            unit = 1024 * 1024 * 1024;
            break;
        default:
            return OMU_R_FAILURE;
    }
    if (endp == str) return OMU_R_FAILURE;  // no digits before the unit
    // Dividing first avoids a product that wraps. For the unit g the limit is 17179869183, so
    // 17179869183g is accepted as 18446744072635809792 while 17179869184g is refused.
    if (value > UINT64_MAX / unit) return OMU_R_FAILURE;
    *valuep = value * unit;
    return OMU_R_SUCCESS;
}

omu_result_t parse_sizeval(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result;
    omu_uint64_t val = 0;
    cfg_obj_t *obj = nullptr;
    char buf[64];
    // No number option is given, so the digits arrive as a string token together with their unit
    // letter.
    CHECK(cfg_gettoken(pctx, 0));
    if (pctx->token.type != omu_tokentype_string || !token_text(pctx, buf, sizeof(buf))) {
        result = OMU_R_UNEXPECTEDTOKEN;
        goto cleanup;
    }
    CHECK(parse_unitstring(buf, &val));
    // The object is created last, once the text is known to be valid, so the cleanup path has
    // nothing to release.
    CHECK(cfg_create_obj(pctx, &cfg_type_uint64, &obj));
    obj->value.uint64 = val;
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    // Bad tokens, bad units and values too large all end in this one message, since
    // parse_unitstring reports nothing itself.
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected integer and optional unit");
    return result;
}

// These lists are the "of" data of the two size types below, which differ just in whether the word
// default is allowed.
const char *const size_enums[] = {"unlimited", "default", nullptr};
const char *const sizenodefault_enums[] = {"unlimited", nullptr};

omu_result_t parse_size(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // The type passes itself as the enumeration, because its "of" holds the words; other text is
    // read as a number with a unit.
    return cfg_parse_enum_or_other(pctx, type, &cfg_type_sizeval, ret);
}

}  // namespace

const cfg_type_t cfg_type_sizeval = {"sizeval",        parse_sizeval,   cfg_print_uint64,
                                     cfg_doc_terminal, &cfg_rep_uint64, nullptr};
// The representation here describes the words. A numeric size gives a cfg_type_uint64 object
// instead, so callers must ask cfg_obj_isuint64 or cfg_obj_isstring before they read the value.
const cfg_type_t cfg_type_size = {"size",           parse_size,      cfg_print_ustring,
                                  cfg_doc_terminal, &cfg_rep_string, size_enums};
const cfg_type_t cfg_type_sizenodefault = {"size_no_default", parse_size,      cfg_print_ustring,
                                           cfg_doc_terminal,  &cfg_rep_string, sizenodefault_enums};

// ---------------------------------------------------------------------------
// Booleans.

omu_result_t cfg_parse_boolean(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    // Without a number option 1 and 0 arrive as string tokens, which is why they are compared as
    // characters below.
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    bool value;
    const omu_token_t *t = &pctx->token;
    if (t->type != omu_tokentype_string) goto bad;
    // The length test matters because the text is a region with a length: it keeps "10" from
    // passing as 1.
    if (cfg__tokeneq(t, "true") || cfg__tokeneq(t, "yes") ||
        (t->value.as_textregion.length == 1 && t->value.as_textregion.base[0] == '1'))
        value = true;
    else if (cfg__tokeneq(t, "false") || cfg__tokeneq(t, "no") ||
             (t->value.as_textregion.length == 1 && t->value.as_textregion.base[0] == '0'))
        value = false;
    else
        goto bad;
    {
        // The block limits the scope of obj. C++ does not allow a goto to jump over an initialised
        // variable that is still in scope at the label, and the jumps to bad would do that.
        cfg_obj_t *obj = nullptr;
        result = cfg_create_obj(pctx, &cfg_type_boolean, &obj);
        if (result != OMU_R_SUCCESS) return result;
        obj->value.boolean = value ? omu_boolean_true : omu_boolean_false;
        *ret = obj;
        return OMU_R_SUCCESS;
    }
bad:
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "boolean expected");
    return OMU_R_UNEXPECTEDTOKEN;
}

void cfg_print_boolean(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The spelling of the input is not kept, so "flag True" and "flag 1" both print as yes.
    cfg_print_cstr(pctx, obj->value.boolean ? "yes" : "no");
}

const cfg_type_t cfg_type_boolean = {"boolean",        cfg_parse_boolean, cfg_print_boolean,
                                     cfg_doc_terminal, &cfg_rep_boolean,  nullptr};

omu_boolean_t cfg_obj_isboolean(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_boolean;
}

omu_boolean_t cfg_obj_asboolean(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_boolean);
    return obj->value.boolean;
}

// ---------------------------------------------------------------------------
// Keyword values.

namespace {

omu_result_t parse_maybe_optional_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                           bool optional, cfg_obj_t **ret) {
    // The type's "of" names the keyword and the type of the value after it.
    const auto *kw = static_cast<const keyword_type_t *>(type->of);
    // The keyword is only peeked at, so that an optional clause that is absent leaves the token
    // for the next field or the ';'.
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (cfg__tokeneq(&pctx->token, kw->name)) {
        // From here on the clause is committed: after the keyword a value is required even when
        // the clause as a whole is optional, so "porty port;" is an error.
        result = cfg_gettoken(pctx, 0);
        if (result != OMU_R_SUCCESS) return result;
        cfg_obj_t *obj = nullptr;
        result = cfg_parse_obj(pctx, kw->type, &obj);
        if (result != OMU_R_SUCCESS) return result;
        // Swapping the type below is sound only when both types store the value in the same way;
        // otherwise the accessors would read the wrong member. A new keyword row must therefore
        // use the representation of its value type.
        INSIST(obj->type->rep == type->rep);
        // The object now belongs to the keyword type. Without this step it would print as a bare
        // value and the keyword would be lost.
        obj->type = type;
        *ret = obj;
        return OMU_R_SUCCESS;
    }
    // Absence becomes a void object, so callers test cfg_obj_isvoid before they read the value.
    if (optional) return cfg_parse_void(pctx, nullptr, ret);
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected '%s'", kw->name);
    return OMU_R_UNEXPECTEDTOKEN;
}

}  // namespace

omu_result_t cfg_parse_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    return parse_maybe_optional_keyvalue(pctx, type, false, ret);
}

omu_result_t cfg_parse_optional_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret) {
    return parse_maybe_optional_keyvalue(pctx, type, true, ret);
}

void cfg_print_keyvalue(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The keyword is found through the object's own type, which parse_maybe_optional_keyvalue has
    // set.
    const auto *kw = static_cast<const keyword_type_t *>(obj->type->of);
    cfg_print_cstr(pctx, kw->name);
    cfg_print_chars(pctx, " ", 1);
    // The value type's print function is called directly. Going through the object's type would
    // lead back to this function.
    kw->type->print(pctx, obj);
}

void cfg_doc_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type) {
    const auto *kw = static_cast<const keyword_type_t *>(type->of);
    cfg_print_cstr(pctx, kw->name);
    cfg_print_chars(pctx, " ", 1);
    // The value is described by its own type, so the documentation follows any change to the
    // keyword table.
    cfg_doc_obj(pctx, kw->type);
}

void cfg_doc_optional_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type) {
    const auto *kw = static_cast<const keyword_type_t *>(type->of);
    // The square brackets mark the whole pair as optional, keyword and value together.
    cfg_print_cstr(pctx, "[ ");
    cfg_print_cstr(pctx, kw->name);
    cfg_print_chars(pctx, " ", 1);
    cfg_doc_obj(pctx, kw->type);
    cfg_print_cstr(pctx, " ]");
}

void cfg_doc_optional_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type) {
    cfg_doc_optional_keyvalue(pctx, type);
}

namespace {
// The value of each entry sets what may follow the keyword. A key name may be quoted or not, but
// it prints quoted: "key k" becomes key "k".
const keyword_type_t key_kw = {"key", &cfg_type_astring};
// Using cfg_type_port rather than cfg_type_uint32 brings the 65535 limit to every clause that uses
// this keyword.
const keyword_type_t port_kw = {"port", &cfg_type_port};
const keyword_type_t wild_class_kw = {"class", &cfg_type_ustring};
const keyword_type_t wild_type_kw = {"type", &cfg_type_ustring};
// This value must be written in quotes, unlike class and type above, which must not be.
const keyword_type_t wild_name_kw = {"name", &cfg_type_qstring};
const keyword_type_t trustanchor_kw = {"trust-anchor", &cfg_type_astring};
// The value is a whole bracketed list, so the types built on this entry need the list
// representation.
const keyword_type_t controls_allow_kw = {"allow", &cfg_type_bracketed_aml};
const keyword_type_t controls_perm_kw = {"perm", &cfg_type_uint32};
const keyword_type_t controls_owner_kw = {"owner", &cfg_type_uint32};
const keyword_type_t controls_group_kw = {"group", &cfg_type_uint32};
const keyword_type_t debug_kw = {"debug", &cfg_type_uint32};
}  // namespace

const cfg_type_t cfg_type_keyref = {"keyref",         cfg_parse_keyvalue, cfg_print_keyvalue,
                                    cfg_doc_keyvalue, &cfg_rep_string,    &key_kw};
const cfg_type_t cfg_type_optional_keyref = {"optional_keyref",  cfg_parse_optional_keyvalue,
                                             cfg_print_keyvalue, cfg_doc_optional_keyvalue,
                                             &cfg_rep_string,    &key_kw};
// When present it reads through cfg_obj_asuint32. When absent the object is void and that accessor
// would fail its REQUIRE.
const cfg_type_t cfg_type_optional_port = {"optional_port",    cfg_parse_optional_keyvalue,
                                           cfg_print_keyvalue, cfg_doc_optional_keyvalue,
                                           &cfg_rep_uint32,    &port_kw};
const cfg_type_t cfg_type_optional_wild_class = {"optional_wild_class", cfg_parse_optional_keyvalue,
                                                 cfg_print_keyvalue,    cfg_doc_optional_keyvalue,
                                                 &cfg_rep_string,       &wild_class_kw};
const cfg_type_t cfg_type_optional_wild_type = {"optional_wild_type", cfg_parse_optional_keyvalue,
                                                cfg_print_keyvalue,   cfg_doc_optional_keyvalue,
                                                &cfg_rep_string,      &wild_type_kw};
const cfg_type_t cfg_type_optional_wild_name = {"optional_wild_name", cfg_parse_optional_keyvalue,
                                                cfg_print_keyvalue,   cfg_doc_optional_keyvalue,
                                                &cfg_rep_string,      &wild_name_kw};
const cfg_type_t cfg_type_optional_trustanchor = {
    "optional_trustanchor", cfg_parse_optional_keyvalue,
    cfg_print_keyvalue,     cfg_doc_keyvalue,
    &cfg_rep_string,        &trustanchor_kw};
const cfg_type_t cfg_type_controls_allow = {"controls_allow",   cfg_parse_keyvalue,
                                            cfg_print_keyvalue, cfg_doc_keyvalue,
                                            &cfg_rep_list,      &controls_allow_kw};
// It shares the keyword entry with cfg_type_controls_allow; just the parser and the documentation
// differ, as the clause may be left out here.
const cfg_type_t cfg_type_optional_allow = {"optional_allow",   cfg_parse_optional_keyvalue,
                                            cfg_print_keyvalue, cfg_doc_optional_keyvalue,
                                            &cfg_rep_list,      &controls_allow_kw};
const cfg_type_t cfg_type_controls_perm = {"controls_perm",  cfg_parse_keyvalue, cfg_print_keyvalue,
                                           cfg_doc_keyvalue, &cfg_rep_uint32,    &controls_perm_kw};
const cfg_type_t cfg_type_controls_owner = {"controls_owner",   cfg_parse_keyvalue,
                                            cfg_print_keyvalue, cfg_doc_keyvalue,
                                            &cfg_rep_uint32,    &controls_owner_kw};
const cfg_type_t cfg_type_controls_group = {"controls_allow",   cfg_parse_keyvalue,
                                            cfg_print_keyvalue, cfg_doc_keyvalue,
                                            &cfg_rep_uint32,    &controls_group_kw};
const cfg_type_t cfg_type_debuglevel = {"debuglevel",     cfg_parse_keyvalue, cfg_print_keyvalue,
                                        cfg_doc_keyvalue, &cfg_rep_uint32,    &debug_kw};

// ---------------------------------------------------------------------------
// Optional values, "none" and the server id.

namespace {

omu_result_t parse_optional_uint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    // The peek uses the same number option as cfg_parse_uint32, so both see the token as a number.
    omu_result_t result = cfg_peektoken(pctx, CFG_LEXOPT_CNUMBER);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_number) return cfg_parse_obj(pctx, &cfg_type_uint32, ret);
    // Anything other than a number counts as absent and stays unread; the parser of the next field
    // judges it.
    return cfg_parse_obj(pctx, &cfg_type_void, ret);
}

void doc_optional_uint32(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx, "[ <integer> ]");
}

omu_result_t parse_optional_class(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    // Any unquoted word is taken as the value, so in a grammar no optional word can follow this
    // field and still be recognised when this one is left out.
    if (pctx->token.type == omu_tokentype_string)
        return cfg_parse_obj(pctx, &cfg_type_ustring, ret);
    return cfg_parse_obj(pctx, &cfg_type_void, ret);
}

void print_none(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    OMU_UNUSED(obj);
    // The type alone carries the meaning, so there is no value to look at.
    cfg_print_cstr(pctx, "none");
}

void print_hostname(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    OMU_UNUSED(obj);
    cfg_print_cstr(pctx, "hostname");
}

omu_result_t parse_qstringornone(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    // The bare word is tested before the string parser runs, since that parser accepts quoted text
    // alone and would reject it.
    if (cfg__tokeneq(&pctx->token, "none")) return cfg_create_obj(pctx, &cfg_type_none, ret);
    // The token is put back because cfg_parse_qstring fetches its own; without this it would read
    // the token after the string.
    cfg_ungettoken(pctx);
    return cfg_parse_qstring(pctx, nullptr, ret);
}

void doc_qstringornone(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx, "( <quoted_string> | none )");
}

// The three forms end in three representations: none is void, hostname is boolean and a quoted id
// is a string. Callers tell them apart with cfg_obj_isvoid, cfg_obj_isboolean and
// cfg_obj_isstring.
omu_result_t parse_serverid(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (cfg__tokeneq(&pctx->token, "none")) return cfg_create_obj(pctx, &cfg_type_none, ret);
    if (cfg__tokeneq(&pctx->token, "hostname")) {
        result = cfg_create_obj(pctx, &cfg_type_hostname, ret);
        // The value may be set only once creation has succeeded. True makes cfg_obj_asboolean
        // answer that the host name is wanted.
        if (result == OMU_R_SUCCESS) (*ret)->value.boolean = omu_boolean_true;
        return result;
    }
    cfg_ungettoken(pctx);
    return cfg_parse_qstring(pctx, nullptr, ret);
}

void doc_serverid(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx, "( <quoted_string> | none | hostname )");
}

}  // namespace

const cfg_type_t cfg_type_optional_uint32 = {"optional_uint32", parse_optional_uint32,
                                             cfg_print_uint32,  doc_optional_uint32,
                                             &cfg_rep_uint32,   nullptr};
const cfg_type_t cfg_type_optional_class = {"optional_class",  parse_optional_class,
                                            cfg_print_ustring, cfg_doc_terminal,
                                            &cfg_rep_string,   nullptr};
// No parser or documentation function is needed, as the objects are created by the parsers of the
// enclosing types. The void representation makes cfg_obj_isvoid true for them.
const cfg_type_t cfg_type_none = {"none", nullptr, print_none, nullptr, &cfg_rep_void, nullptr};
const cfg_type_t cfg_type_hostname = {"hostname", nullptr,          print_hostname,
                                      nullptr,    &cfg_rep_boolean, nullptr};
// The row describes the quoted form. The none form carries cfg_type_none, so it prints through
// print_none instead.
const cfg_type_t cfg_type_qstringornone = {"qstringornone",   parse_qstringornone,
                                           cfg_print_qstring, doc_qstringornone,
                                           &cfg_rep_string,   nullptr};
const cfg_type_t cfg_type_serverid = {"serverid",   parse_serverid,  cfg_print_qstring,
                                      doc_serverid, &cfg_rep_string, nullptr};

// ---------------------------------------------------------------------------
// Addresses.

namespace {

// Tries to read the current token as an address in the forms the flags allow. It reads no token
// and reports no error, so it serves both for parsing and for looking ahead. OMU_R_UNEXPECTEDTOKEN
// means the text is not an address of an allowed form.
omu_result_t token_addr(cfg_parser_t *pctx, unsigned int flags, omu_netaddr_t *na) {
    char s[130];
    if (pctx->token.type != omu_tokentype_string) return OMU_R_UNEXPECTEDTOKEN;
    if (!token_text(pctx, s, sizeof(s))) return OMU_R_UNEXPECTEDTOKEN;
    size_t len = strlen(s);
    if ((flags & CFG_ADDRESS_WILD) != 0 && strcmp(s, "*") == 0) {
        // IPv4 is tested first, so where both families are allowed '*' means 0.0.0.0.
        if ((flags & CFG_ADDRESS_V4) != 0) {
            omu_netaddr_any(na);
            return OMU_R_SUCCESS;
        }
        if ((flags & CFG_ADDRESS_V6) != 0) {
            omu_netaddr_any6(na);
            return OMU_R_SUCCESS;
        }
    }
    // The prefix flag also admits a complete IPv4 address, so the shortened forms below are tried
    // after this.
    if ((flags & (CFG_ADDRESS_V4 | CFG_ADDRESS_V4PREFIX)) != 0) {
        struct in_addr in4a;
        if (omu_net_pton(AF_INET, s, &in4a) == 1) {
            omu_netaddr_fromin(na, &in4a);
            return OMU_R_SUCCESS;
        }
    }
    // The length limit leaves ample room in buf, since the loop adds at most six characters.
    if ((flags & CFG_ADDRESS_V4PREFIX) != 0 && len <= 15) {
        char buf[64];
        memcpy(buf, s, len + 1);
        for (int i = 0; i < 3; i++) {
            strcat(buf, ".0");
            struct in_addr in4a;
            if (omu_net_pton(AF_INET, buf, &in4a) == 1) {
                omu_netaddr_fromin(na, &in4a);
                return OMU_R_SUCCESS;
            }
        }
    }
    if ((flags & CFG_ADDRESS_V6) != 0 && len <= 127) {
        char buf[130];
        memcpy(buf, s, len + 1);
        char *zone = strchr(buf, '%');
        // Cutting the copy at the '%' leaves the bare address in buf for the conversion and the
        // zone text behind it. For "fe80::1%2" these are fe80::1 and 2.
        if (zone != nullptr) *zone++ = '\0';
        struct in6_addr in6a;
        if (omu_net_pton(AF_INET6, buf, &in6a) == 1) {
            uint32_t zoneid = 0;
            if (zone != nullptr) {
                // The zone is looked up together with the address it belongs to, so the address
                // has to be converted first. A failed lookup rejects the whole text.
                omu_result_t result = omu_netscope_pton(AF_INET6, zone, &in6a, &zoneid);
                if (result != OMU_R_SUCCESS) return result;
            }
            omu_netaddr_fromin6(na, &in6a);
            omu_netaddr_setzone(na, zoneid);
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_UNEXPECTEDTOKEN;
}

}  // namespace

omu_result_t cfg_parse_rawaddr(cfg_parser_t *pctx, unsigned int flags, omu_netaddr_t *na) {
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    result = token_addr(pctx, flags, na);
    // token_addr is silent, so the message is made here, worded after the families and forms that
    // the flags allow.
    if (result == OMU_R_UNEXPECTEDTOKEN) {
        const char *prefix = "";
        const char *tail = "";
        if ((flags & CFG_ADDRESS_V4PREFIX) != 0)
            tail = " or IPv4 prefix";
        else if ((flags & CFG_ADDRESS_WILD) != 0)
            tail = " or '*'";
        bool v4 = (flags & CFG_ADDRESS_V4) != 0;
        bool v6 = (flags & CFG_ADDRESS_V6) != 0;
        if (v4 && !v6)
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IPv4 address%s%s", prefix, tail);
        else if (v6 && !v4)
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IPv6 address%s%s", prefix, tail);
        else
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IP address%s%s", prefix, tail);
    }
    return result;
}

omu_boolean_t cfg_lookingat_netaddr(cfg_parser_t *pctx, unsigned int flags) {
    omu_netaddr_t na;
    // The caller must have peeked at a token first, as this looks at whatever pctx->token holds.
    // The address is thrown away and the token stays unread, so the parser chosen next reads it
    // again.
    return token_addr(pctx, flags, &na) == OMU_R_SUCCESS ? omu_boolean_true : omu_boolean_false;
}

omu_result_t cfg_parse_rawport(cfg_parser_t *pctx, unsigned int flags, in_port_t *port) {
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_NUMBER);
    if (result != OMU_R_SUCCESS) return result;
    // The star is accepted only when the flags allow wildcards, and it is stored as port 0. It is
    // a string token, so it must be handled before the number test.
    if ((flags & CFG_ADDRESS_WILD) != 0 && pctx->token.type == omu_tokentype_string &&
        pctx->token.value.as_textregion.length == 1 &&
        pctx->token.value.as_textregion.base[0] == '*') {
        *port = 0;
        return OMU_R_SUCCESS;
    }
    if (pctx->token.type != omu_tokentype_number) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected port number or '*'");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    // The range is checked before the cast. Cut to 16 bits, 65536 would become 0 and look like a
    // wildcard port.
    if (pctx->token.value.as_ulong >= 65536) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "port number out of range");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    *port = static_cast<in_port_t>(pctx->token.value.as_ulong);
    return OMU_R_SUCCESS;
}

void cfg_print_rawaddr(cfg_printer_t *pctx, const omu_netaddr_t *na) {
    char text[128];
    omu_buffer_t buf;
    omu__buffer_init(&buf, text, sizeof(text));
    omu_result_t result = omu_netaddr_totext(na, &buf);
    // Conversion to text is not expected to fail for an address that was parsed, so a failure here
    // is treated as a program error, not as bad input.
    RUNTIME_CHECK(result == OMU_R_SUCCESS);
    omu_region_t r;
    omu__buffer_usedregion(&buf, &r);
    // The buffer counts its bytes and is not terminated, so the text is printed by length.
    cfg_print_chars(pctx, reinterpret_cast<const char *>(r.base), static_cast<int>(r.length));
}

omu_result_t cfg_parse_netaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // One parser serves all the netaddr types; the flags behind "of" decide on the family and the
    // wildcard.
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    omu_netaddr_t na;
    omu_result_t result = cfg_parse_rawaddr(pctx, flags, &na);
    if (result != OMU_R_SUCCESS) return result;
    cfg_obj_t *obj = nullptr;
    result = cfg_create_obj(pctx, type, &obj);
    if (result != OMU_R_SUCCESS) return result;
    // Addresses share the socket address representation and carry port 0. cfg_print_netaddr never
    // shows the port.
    omu_sockaddr_fromnetaddr(&obj->value.sockaddr, &na, 0);
    *ret = obj;
    return OMU_R_SUCCESS;
}

void cfg_print_netaddr(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, &obj->value.sockaddr);
    cfg_print_rawaddr(pctx, &na);
}

namespace {
// These constants are reached by address through the type rows, so they have to live as long as
// the rows do.
const unsigned int netaddr_flags = CFG_ADDRESS_V4 | CFG_ADDRESS_V6;
const unsigned int netaddr4_flags = CFG_ADDRESS_V4;
const unsigned int netaddr4wild_flags = CFG_ADDRESS_V4 | CFG_ADDRESS_WILD;
const unsigned int netaddr6_flags = CFG_ADDRESS_V6;
const unsigned int netaddr6wild_flags = CFG_ADDRESS_V6 | CFG_ADDRESS_WILD;
const unsigned int controls_flags = CFG_ADDRESS_V4 | CFG_ADDRESS_V6 | CFG_ADDRESS_WILD;
}  // namespace

// The netaddr rows differ in their flags alone. The object keeps the type it was parsed with.
const cfg_type_t cfg_type_netaddr = {"netaddr",       cfg_parse_netaddr, cfg_print_netaddr,
                                     cfg_doc_netaddr, &cfg_rep_sockaddr, &netaddr_flags};
const cfg_type_t cfg_type_netaddr4 = {"netaddr4",      cfg_parse_netaddr, cfg_print_netaddr,
                                      cfg_doc_netaddr, &cfg_rep_sockaddr, &netaddr4_flags};
const cfg_type_t cfg_type_netaddr4wild = {"netaddr4wild",  cfg_parse_netaddr, cfg_print_netaddr,
                                          cfg_doc_netaddr, &cfg_rep_sockaddr, &netaddr4wild_flags};
const cfg_type_t cfg_type_netaddr6 = {"netaddr6",      cfg_parse_netaddr, cfg_print_netaddr,
                                      cfg_doc_netaddr, &cfg_rep_sockaddr, &netaddr6_flags};
const cfg_type_t cfg_type_netaddr6wild = {"netaddr6wild",  cfg_parse_netaddr, cfg_print_netaddr,
                                          cfg_doc_netaddr, &cfg_rep_sockaddr, &netaddr6wild_flags};

// Prefixes.

omu_result_t cfg_parse_netprefix(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result;
    omu_netaddr_t na;
    unsigned int addrlen, prefixlen;
    cfg_obj_t *obj = nullptr;

    CHECK(cfg_parse_rawaddr(pctx, CFG_ADDRESS_V4 | CFG_ADDRESS_V4PREFIX | CFG_ADDRESS_V6, &na));
    // The address family sets both the upper limit for the length and the length used when none is
    // written.
    addrlen = na.family == AF_INET ? 32 : 128;
    // The '/' is optional, so it is peeked at and left alone when another token follows.
    CHECK(cfg_peektoken(pctx, 0));
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == '/') {
        CHECK(cfg_gettoken(pctx, 0));  // the '/'
        CHECK(cfg_gettoken(pctx, CFG_LEXOPT_NUMBER));
        if (pctx->token.type != omu_tokentype_number) {
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected prefix length");
            return OMU_R_UNEXPECTEDTOKEN;
        }
        // The full length is allowed: an IPv4 prefix takes 0 to 32 and an IPv6 prefix 0 to 128.
        if (pctx->token.value.as_ulong > addrlen) {
            cfg_parser_error(pctx, CFG_COMPLAIN_BARE, "invalid prefix length");
            result = OMU_R_RANGE;
            goto cleanup;
        }
        prefixlen = static_cast<unsigned int>(pctx->token.value.as_ulong);
    } else {
        prefixlen = addrlen;
    }
    CHECK(cfg_create_obj(pctx, &cfg_type_netprefix, &obj));
    obj->value.netprefix.address = na;
    obj->value.netprefix.prefixlen = prefixlen;
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected network prefix");
    return result;
}

void cfg_print_netprefix(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    cfg_print_rawaddr(pctx, &obj->value.netprefix.address);
    cfg_print_chars(pctx, "/", 1);
    // The length is always printed, so "::1" comes back as ::1/128 and needs no default when it is
    // read again.
    cfg_print_rawuint(pctx, obj->value.netprefix.prefixlen);
}

const cfg_type_t cfg_type_netprefix = {"netprefix",      cfg_parse_netprefix, cfg_print_netprefix,
                                       cfg_doc_terminal, &cfg_rep_netprefix,  nullptr};

omu_boolean_t cfg_obj_isnetprefix(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_netprefix;
}

void cfg_obj_asnetprefix(const cfg_obj_t *obj, omu_netaddr_t *netaddr, unsigned int *prefixlen) {
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_netprefix);
    // Both outputs are required; a caller that wants just one of them still has to supply the
    // other.
    REQUIRE(netaddr != nullptr && prefixlen != nullptr);
    *netaddr = obj->value.netprefix.address;
    *prefixlen = obj->value.netprefix.prefixlen;
}

// Socket addresses.

namespace {

omu_result_t parse_sockaddrsub(cfg_parser_t *pctx, unsigned int flags, cfg_obj_t **ret) {
    omu_result_t result;
    omu_netaddr_t na;
    in_port_t port = 0;
    cfg_obj_t *obj = nullptr;
    // The object exists before the address is read, so every failure from here on must go through
    // cleanup.
    CHECK(cfg_create_obj(pctx, &cfg_type_sockaddr, &obj));
    CHECK(cfg_parse_rawaddr(pctx, flags, &na));
    CHECK(cfg_peektoken(pctx, 0));
    // The port is optional. When the next token is some other one it stays unread and the port
    // remains 0.
    if (cfg__tokeneq(&pctx->token, "port")) {
        CHECK(cfg_gettoken(pctx, 0));
        // The same flags govern address and port, so "port *" is accepted just by the types that
        // also accept '*' as the address.
        CHECK(cfg_parse_rawport(pctx, flags, &port));
    }
    omu_sockaddr_fromnetaddr(&obj->value.sockaddr, &na, port);
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return result;
}

}  // namespace

omu_result_t cfg_parse_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    // The object is created as cfg_type_sockaddr whichever row was used, so the wildcard and
    // controls forms cannot be told apart by type afterwards.
    return parse_sockaddrsub(pctx, flags, ret);
}

void cfg_print_sockaddr(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, &obj->value.sockaddr);
    cfg_print_rawaddr(pctx, &na);
    in_port_t port = omu_sockaddr_getport(&obj->value.sockaddr);
    if (port != 0) {
        cfg_print_cstr(pctx, " port ");
        cfg_print_rawuint(pctx, port);
    }
}

const cfg_type_t cfg_type_sockaddr = {"sockaddr",       cfg_parse_sockaddr, cfg_print_sockaddr,
                                      cfg_doc_sockaddr, &cfg_rep_sockaddr,  &netaddr_flags};
const cfg_type_t cfg_type_sockaddr4wild = {"sockaddr4wild",    cfg_parse_sockaddr,
                                           cfg_print_sockaddr, cfg_doc_sockaddr,
                                           &cfg_rep_sockaddr,  &netaddr4wild_flags};
const cfg_type_t cfg_type_sockaddr6wild = {"v6addrportwild",   cfg_parse_sockaddr,
                                           cfg_print_sockaddr, cfg_doc_sockaddr,
                                           &cfg_rep_sockaddr,  &netaddr6wild_flags};
const cfg_type_t cfg_type_controls_sockaddr = {"controls_sockaddr", cfg_parse_sockaddr,
                                               cfg_print_sockaddr,  cfg_doc_sockaddr,
                                               &cfg_rep_sockaddr,   &controls_flags};

omu_boolean_t cfg_obj_issockaddr(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_sockaddr;
}

const omu_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr && obj->type->rep == &cfg_rep_sockaddr);
    // The address stays inside the object; callers that need it for longer than the object lives
    // have to copy it.
    return &obj->value.sockaddr;
}

// ---------------------------------------------------------------------------
// Query sources.

namespace {

omu_result_t parse_querysource(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *obj = nullptr;
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    omu_netaddr_t na;
    in_port_t port = 0;
    unsigned int have_address = 0, have_port = 0;

    // The wildcard address is set first so that a clause with just a port still yields a full
    // socket address. The IPv4 flag picks the family.
    if ((flags & CFG_ADDRESS_V4) != 0)
        omu_netaddr_any(&na);
    else
        omu_netaddr_any6(&na);

    for (;;) {
        CHECK(cfg_peektoken(pctx, 0));
        // The clause has no fixed length, so a token that is not a word, such as ';', ends it and
        // stays unread.
        if (pctx->token.type != omu_tokentype_string) break;
        if (cfg__tokeneq(&pctx->token, "address")) {
            CHECK(cfg_gettoken(pctx, 0));
            CHECK(cfg_parse_rawaddr(pctx, flags, &na));
            have_address++;
        } else if (cfg__tokeneq(&pctx->token, "port")) {
            CHECK(cfg_gettoken(pctx, 0));
            // The wildcard flag is passed on its own, since the port parser looks at no other
            // flag; "port *" gives 0.
            CHECK(cfg_parse_rawport(pctx, CFG_ADDRESS_WILD, &port));
            have_port++;
        } else if (have_port == 0 && have_address == 0) {
            return cfg_parse_sockaddr(pctx, type, ret);
        } else {
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected 'address' or 'port'");
            return OMU_R_UNEXPECTEDTOKEN;
        }
    }
    // The counters exist for this test. "port 53 port 54" leaves have_port at 2 and is refused, as
    // is a clause with neither keyword.
    if (have_address > 1 || have_port > 1 || have_address + have_port == 0) {
        cfg_parser_error(pctx, 0, "expected one address and/or port");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    // Both families give the common cfg_type_querysource; the stored address tells which one it
    // is.
    CHECK(cfg_create_obj(pctx, &cfg_type_querysource, &obj));
    omu_sockaddr_fromnetaddr(&obj->value.sockaddr, &na, port);
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "invalid query source");
    return result;
}

void print_querysource(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, &obj->value.sockaddr);
    cfg_print_cstr(pctx, "address ");
    cfg_print_rawaddr(pctx, &na);
    cfg_print_cstr(pctx, " port ");
    cfg_print_rawuint(pctx, omu_sockaddr_getport(&obj->value.sockaddr));
}

void doc_querysource(cfg_printer_t *pctx, const cfg_type_t *type) {
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    cfg_print_cstr(pctx, "[ address ( ");
    cfg_print_cstr(pctx, (flags & CFG_ADDRESS_V4) != 0 ? "<ipv4_address>" : "<ipv6_address>");
    cfg_print_cstr(pctx, " | * ) ] [ port ( <integer> | * ) ]");
}

}  // namespace

const cfg_type_t cfg_type_querysource4 = {"querysource4",  parse_querysource, print_querysource,
                                          doc_querysource, &cfg_rep_sockaddr, &netaddr4wild_flags};
const cfg_type_t cfg_type_querysource6 = {"querysource6",  parse_querysource, print_querysource,
                                          doc_querysource, &cfg_rep_sockaddr, &netaddr6wild_flags};
// This is the type found on objects built from the keyword form. It has no parser because the two
// rows above do the reading.
const cfg_type_t cfg_type_querysource = {"querysource", nullptr,           print_querysource,
                                         nullptr,       &cfg_rep_sockaddr, nullptr};

// ---------------------------------------------------------------------------
// Port ranges.

namespace {

omu_result_t parse_port(cfg_parser_t *pctx, cfg_obj_t **ret) {
    omu_result_t result = cfg_parse_uint32(pctx, nullptr, ret);
    // The number is read as a plain integer, so the limit is applied afterwards, and the object
    // that already exists has to be destroyed when it is exceeded.
    if (result == OMU_R_SUCCESS && (*ret)->value.uint32 > 0xffff) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "invalid port");
        cfg_obj_destroy(pctx, ret);
        result = OMU_R_RANGE;
    }
    return result;
}

omu_result_t parse_portrange(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result;
    cfg_obj_t *obj = nullptr;
    CHECK(cfg_peektoken(pctx, CFG_LEXOPT_CNUMBER));
    // A single port gives an integer object and a range gives a tuple, so callers must check which
    // one they hold.
    if (pctx->token.type == omu_tokentype_number) return parse_port(pctx, ret);
    CHECK(cfg_gettoken(pctx, 0));
    if (!cfg__tokeneq(&pctx->token, "range")) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected integer or 'range'");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    CHECK(cfg_create_tuple(pctx, &cfg_type_porttuple, &obj));
    // The fields are filled by hand through parse_port, because the field type cfg_type_uint32 has
    // no port limit of its own.
    CHECK(parse_port(pctx, &obj->value.tuple[0]));
    CHECK(parse_port(pctx, &obj->value.tuple[1]));
    // Equal ends are allowed, so "range 1000 1000" is a range of one port, while "range 2000 1000"
    // is refused.
    if (obj->value.tuple[0]->value.uint32 > obj->value.tuple[1]->value.uint32) {
        cfg_parser_error(pctx, CFG_COMPLAIN_BARE, "low port '%u' must not be larger than high port",
                         obj->value.tuple[0]->value.uint32);
        result = OMU_R_RANGE;
        goto cleanup;
    }
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    // A failure in either port or in their order leaves a tuple that nobody else holds, so it is
    // released here.
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return result;
}

void print_porttuple(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The keyword is not stored in the tuple; it has to be printed here for the text to parse
    // again.
    cfg_print_cstr(pctx, "range ");
    cfg_print_obj(pctx, obj->value.tuple[0]);
    cfg_print_chars(pctx, " ", 1);
    cfg_print_obj(pctx, obj->value.tuple[1]);
}

const cfg_tuplefielddef_t porttuple_fields[] = {
    {"loport", &cfg_type_uint32, 0}, {"hiport", &cfg_type_uint32, 0}, {nullptr, nullptr, 0}};

}  // namespace

const cfg_type_t cfg_type_porttuple = {"porttuple",   cfg_parse_tuple, print_porttuple,
                                       cfg_doc_tuple, &cfg_rep_tuple,  porttuple_fields};
const cfg_type_t cfg_type_portrange = {"portrange",      parse_portrange, cfg_print_uint32,
                                       cfg_doc_terminal, &cfg_rep_uint32, nullptr};

// ---------------------------------------------------------------------------
// Address-match elements.

namespace {

omu_result_t parse_addrmatchelt(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    // Quoted strings must be told apart from words here, because a quoted address is a name and
    // not a prefix.
    omu_result_t result = cfg_peektoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_string || pctx->token.type == omu_tokentype_qstring) {
        // The key form is tested before the address and the general name; otherwise the word key
        // would be taken as the name of a list.
        if (cfg__tokeneq(&pctx->token, "key")) return cfg_parse_obj(pctx, &cfg_type_keyref, ret);
        // The lookahead uses the same flags as cfg_parse_netprefix, so what passes here is also
        // accepted there. Words such as any and none fail it and become strings.
        if (cfg_lookingat_netaddr(pctx, CFG_ADDRESS_V4 | CFG_ADDRESS_V4PREFIX | CFG_ADDRESS_V6))
            return cfg_parse_netprefix(pctx, nullptr, ret);
        return cfg_parse_astring(pctx, nullptr, ret);
    }
    if (pctx->token.type == omu_tokentype_special) {
        if (pctx->token.value.as_char == '{')
            return cfg_parse_obj(pctx, &cfg_type_bracketed_aml, ret);
        if (pctx->token.value.as_char == '!') {
            // The '!' is consumed here since the negated tuple has no field for it. Its one field
            // is again an element, so "!!none" gives one negation inside another.
            result = cfg_gettoken(pctx, 0);  // the '!'
            if (result != OMU_R_SUCCESS) return result;
            return cfg_parse_obj(pctx, &cfg_type_negated, ret);
        }
    }
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IP match list element");
    return OMU_R_UNEXPECTEDTOKEN;
}

void print_negated(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The '!' exists just in the type, so it is printed here. A nested negation repeats the step
    // and gives "!!".
    cfg_print_chars(pctx, "!", 1);
    cfg_print_obj(pctx, obj->value.tuple[0]);
}

// This field refers back to the element type, and that recursion allows a negation to hold a list,
// a key or another negation.
const cfg_tuplefielddef_t negated_fields[] = {{"value", &cfg_type_addrmatchelt, 0},
                                              {nullptr, nullptr, 0}};

}  // namespace

// No print function or representation is set, because the parser returns an object of a more
// specific type, which supplies its own.
const cfg_type_t cfg_type_addrmatchelt = {
    "address_match_element", parse_addrmatchelt, nullptr, cfg_doc_terminal, nullptr, nullptr};
const cfg_type_t cfg_type_bracketed_aml = {
    "bracketed_aml", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list,   &cfg_type_addrmatchelt};
const cfg_type_t cfg_type_negated = {"negated", cfg_parse_tuple, print_negated,
                                     nullptr,   &cfg_rep_tuple,  negated_fields};

// ---------------------------------------------------------------------------
// Server-list elements.

namespace {

omu_result_t parse_sockaddrnameport(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_peektoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_string && pctx->token.type != omu_tokentype_qstring) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IP address or hostname");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    if (cfg_lookingat_netaddr(pctx, CFG_ADDRESS_V4 | CFG_ADDRESS_V6))
        return cfg_parse_sockaddr(pctx, &cfg_type_sockaddr, ret);
    // A name gives a tuple of name and port. The port field is void when it is not written, unlike
    // the socket address form, where it is 0.
    return cfg_parse_tuple(pctx, &cfg_type_nameport, ret);
}

void doc_sockaddrnameport(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx,
                   "( <quoted_string> [ port <integer> ] | <ipv4_address> [ port <integer> ] | "
                   "<ipv6_address> [ port <integer> ] )");
}

omu_result_t parse_masterselement(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    omu_result_t result = cfg_peektoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_string && pctx->token.type != omu_tokentype_qstring) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected IP address or masters name");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    if (cfg_lookingat_netaddr(pctx, CFG_ADDRESS_V4 | CFG_ADDRESS_V6))
        return cfg_parse_sockaddr(pctx, &cfg_type_sockaddr, ret);
    // The name of a list takes no port of its own: in "mylist port 54" the word port is left
    // unread for the enclosing clause to deal with.
    return cfg_parse_astring(pctx, nullptr, ret);
}

void doc_masterselement(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx,
                   "( <masters> | <ipv4_address> [ port <integer> ] | <ipv6_address> [ port "
                   "<integer> ] )");
}

// The field names are the keys that cfg_tuple_get is called with, so renaming one breaks the code
// that reads it.
const cfg_tuplefielddef_t nameport_fields[] = {
    {"name", &cfg_type_astring, 0}, {"port", &cfg_type_optional_port, 0}, {nullptr, nullptr, 0}};

}  // namespace

const cfg_type_t cfg_type_nameport = {"nameport",    cfg_parse_tuple, cfg_print_tuple,
                                      cfg_doc_tuple, &cfg_rep_tuple,  nameport_fields};
const cfg_type_t cfg_type_sockaddrnameport = {"sockaddrnameport_element",
                                              parse_sockaddrnameport,
                                              nullptr,
                                              doc_sockaddrnameport,
                                              nullptr,
                                              nullptr};
// As with the server element above, the object is either a socket address or a string, so callers
// test with cfg_obj_issockaddr before they read it.
const cfg_type_t cfg_type_masterselement = {
    "masters_element", parse_masterselement, nullptr, doc_masterselement, nullptr, nullptr};
