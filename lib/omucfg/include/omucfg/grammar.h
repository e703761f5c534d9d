// The grammar engine's building blocks: type descriptors and
// representations, the object, parser and printer structures, clause and
// tuple-field definitions, the parse/print/doc method functions that
// grammar tables name, and the shared leaf types. The grammars themselves
// are tables of these.
#pragma once

#include <netinet/in.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/symtab.h>
#include <omu/types.h>
#include <omucfg/cfg.h>

// ---------------------------------------------------------------------------
// Flags.

// Clause flags (cfg_clausedef_t.flags).
#define CFG_CLAUSE_MULTI 0x00000001u       // any number of times, in an implicit list
#define CFG_CLAUSE_OBSOLETE 0x00000002u    // warning; doc "obsolete"
#define CFG_CLAUSE_NOTIMP 0x00000004u      // warning; doc "not implemented"
#define CFG_CLAUSE_NYI 0x00000008u         // warning; doc "not yet implemented"
#define CFG_CLAUSE_NEWDEFAULT 0x00000010u  // doc "default changed"
#define CFG_CLAUSE_CALLBACK 0x00000020u    // the parser's callback sees the value
#define CFG_CLAUSE_TESTONLY 0x00000040u    // doc "test only"

// Parser flags (cfg_parser_t.flags).
#define CFG_PARSER_SKIPNAME 0x01u  // the next update-policy match name becomes void

// Complaint flags of cfg_parser_error and cfg_parser_warning.
#define CFG_COMPLAIN_NEAR 0x01u    // "... near 'token'"
#define CFG_COMPLAIN_BEFORE 0x02u  // "... before 'token'"
#define CFG_COMPLAIN_BARE 0x04u    // "... 'token'"

// Address flags (the word an address type's `of` points to).
#define CFG_ADDRESS_V4 0x01u        // IPv4
#define CFG_ADDRESS_V4PREFIX 0x02u  // IPv4 prefix of one to three octets
#define CFG_ADDRESS_V6 0x04u        // IPv6, with an optional zone
#define CFG_ADDRESS_WILD 0x08u      // '*' as the address, and as the port

// Tokenizer option sets the engine reads with (every read also adds the
// end-of-file and no-more bits).
#define CFG_LEXOPT_NUMBER OMU_LEXOPTION_NUMBER                                      // 0x08
#define CFG_LEXOPT_CNUMBER (OMU_LEXOPTION_NUMBER | OMU_LEXOPTION_CSTYLENUMBER)      // 0x88
#define CFG_LEXOPT_QSTRING (OMU_LEXOPTION_QSTRING | OMU_LEXOPTION_QSTRINGNEWLINES)  // 0x210

// The longest token the tokenizer takes; a longer one is "token too big".
#define CFG_MAX_TOKEN 1024u
// Include files nest at most this deep below the main file.
#define CFG_MAX_INCLUDE_DEPTH 64u

// ---------------------------------------------------------------------------
// Structures.

typedef struct cfg_printer cfg_printer_t;
typedef struct cfg_rep cfg_rep_t;
typedef struct cfg_map cfg_map_t;
typedef struct cfg_list cfg_list_t;
typedef struct cfg_netprefix cfg_netprefix_t;
typedef struct cfg_clausedef cfg_clausedef_t;
typedef struct cfg_tuplefielddef cfg_tuplefielddef_t;
typedef struct keyword_type keyword_type_t;

// Method types of a cfg_type_t.
typedef omu_result_t (*cfg_parsefunc_t)(cfg_parser_t *pctx, const cfg_type_t *type,
                                        cfg_obj_t **ret);
typedef void (*cfg_printfunc_t)(cfg_printer_t *pctx, const cfg_obj_t *obj);
typedef void (*cfg_docfunc_t)(cfg_printer_t *pctx, const cfg_type_t *type);
typedef void (*cfg_freefunc_t)(cfg_parser_t *pctx, cfg_obj_t *obj);

// A clause of a map: a NULL-terminated array of these is a clause set.
struct cfg_clausedef {
    const char *name;        // the clause word (matched in any case); null ends the set
    const cfg_type_t *type;  // the type of its value
    unsigned int flags;      // CFG_CLAUSE_*
};

// A field of a tuple; arrays end with a null name.
struct cfg_tuplefielddef {
    const char *name;        // the field name (cfg_tuple_get, case-sensitive)
    const cfg_type_t *type;  // the field's type
    unsigned int flags;      // always 0
};

// The type descriptor: static, immutable, compared by address.
struct cfg_type {
    const char *name;       // the word used in documentation
    cfg_parsefunc_t parse;  // reads one value and creates its object; null: created only
    cfg_printfunc_t print;  // writes an object of this type
    cfg_docfunc_t doc;      // writes the type's grammar description
    const cfg_rep_t *rep;   // representation of the parsed value
    // Type-specific data: a map's NULL-terminated array of clause sets
    // (const cfg_clausedef_t *const *), a tuple's field array
    // (const cfg_tuplefielddef_t *), a list's element type (const
    // cfg_type_t *), an enumeration's NULL-terminated word array (const
    // char *const *), a keyword type's const keyword_type_t *, an address
    // type's const unsigned int * (CFG_ADDRESS_*); null otherwise.
    const void *of;
};

// The keyword record of a keyword-value type.
struct keyword_type {
    const char *name;        // the keyword (matched in any case)
    const cfg_type_t *type;  // the type of the value after it
};

// A representation: its name and what freeing an object of it releases.
// Every object, list element, tuple array, string and map entry lives in
// the arena of the parser that made it and goes with the parser, so none
// of the ten representations has anything to release on its own.
struct cfg_rep {
    const char *name;     // "uint32", "map", ...
    cfg_freefunc_t free;  // releases what the value owns outside the arena; null: nothing
};

// One clause present in a map: the clause's definition and its value
// (an implicit list for a multi-valued clause).
typedef struct cfg_mapentry cfg_mapentry_t;
struct cfg_mapentry {
    const cfg_clausedef_t *clause;  // as defined in the map type's clause sets
    cfg_obj_t *obj;                 // the value
    cfg_mapentry_t *next;           // the clause given before it, or null
};

// Value of a map object. The clauses present are kept in the parser's
// arena (a symbol table per map would cost more than the rest of a zone
// statement); find them with cfg_map_get, in any case.
struct cfg_map {
    cfg_obj_t *id;                             // name object of a named map, else null
    const cfg_clausedef_t *const *clausesets;  // the map type's clause sets
    cfg_mapentry_t *entries;                   // the clauses present, newest first
};

// Value of a list object.
struct cfg_list {
    cfg_listelt_t *head;  // first element, null when empty
    cfg_listelt_t *tail;  // last element
};

// One list element.
struct cfg_listelt {
    cfg_obj_t *obj;                // the element's object
    OMU_LINK(cfg_listelt_t) link;  // previous, next
};

// Value of a netprefix object.
struct cfg_netprefix {
    omu_netaddr_t address;   // bits beyond the length stay as written
    unsigned int prefixlen;  // prefix length
};

// A configuration object. The parser allocates each object only as large
// as its representation's value needs (the value is the last member), so
// objects are never copied by value; use the accessors.
struct cfg_obj {
    const cfg_type_t *type;  // what it is
    const char *file;        // innermost file being read at creation ("none" for a buffer)
    unsigned int line;       // line of the last token read at creation
    union {
        omu_uint32_t uint32;
        omu_uint64_t uint64;
        omu_textregion_t string;  // NUL-terminated copy; length excludes the NUL
        omu_boolean_t boolean;
        cfg_map_t map;
        cfg_list_t list;
        cfg_obj_t **tuple;  // one slot per field definition
        omu_sockaddr_t sockaddr;
        cfg_netprefix_t netprefix;
    } value;
};

struct cfg_parser_impl;  // private state of the engine (file identities, arena, ...)

// The parser: its shared fields, then the engine's own.
struct cfg_parser {
    omu_mem_t *mctx;               // memory of every object of this parser
    omu_log_t *lctx;               // reports go here; null: counted only
    omu_lex_t *lexer;              // tokenizer with its stack of sources
    unsigned int errors;           // reported errors (never reset)
    unsigned int warnings;         // reported warnings (never reset)
    omu_token_t token;             // the last token read
    omu_boolean_t seen_eof;        // the main input has ended
    omu_boolean_t ungotten;        // the last token was pushed back
    cfg_obj_t *open_files;         // list of qstrings: files being read, innermost last
    cfg_obj_t *closed_files;       // list of qstrings: files finished
    unsigned int line;             // line of the last token read
    unsigned int flags;            // CFG_PARSER_*
    cfg_parsecallback_t callback;  // for CFG_CLAUSE_CALLBACK clauses, or null
    void *callbackarg;             // its argument
    struct cfg_parser_impl *impl;  // engine-private state
};

// A printer: output function, closure and current indent (tabs).
struct cfg_printer {
    void (*f)(void *closure, const char *text, int textlen);
    void *closure;
    int indent;
};

// ---------------------------------------------------------------------------
// Representations (exactly ten).
extern const cfg_rep_t cfg_rep_uint32;
extern const cfg_rep_t cfg_rep_uint64;
extern const cfg_rep_t cfg_rep_string;
extern const cfg_rep_t cfg_rep_boolean;
extern const cfg_rep_t cfg_rep_map;
extern const cfg_rep_t cfg_rep_list;
extern const cfg_rep_t cfg_rep_tuple;
extern const cfg_rep_t cfg_rep_sockaddr;
extern const cfg_rep_t cfg_rep_netprefix;
extern const cfg_rep_t cfg_rep_void;

// ---------------------------------------------------------------------------
// Tokens and reports.

// Reads a token (options: 0, CFG_LEXOPT_NUMBER, CFG_LEXOPT_CNUMBER,
// CFG_LEXOPT_QSTRING); ends of include files are passed over. Results:
// success (pctx->token holds it; at the main input's end the end-of-file
// token, again and again), or the tokenizer's failure, already reported.
[[nodiscard]] omu_result_t cfg_gettoken(cfg_parser_t *pctx, int options);
// Reads and pushes back on success.
[[nodiscard]] omu_result_t cfg_peektoken(cfg_parser_t *pctx, int options);
// Pushes the last token back (one token only; nothing after the end).
void cfg_ungettoken(cfg_parser_t *pctx);
// A quoted or unquoted string; else "expected string" near the token and
// "unexpected token".
[[nodiscard]] omu_result_t cfg_getstringtoken(cfg_parser_t *pctx);
// One token that must be the special character `special`; else "'%c'
// expected" near the token and "unexpected token".
[[nodiscard]] omu_result_t cfg_parse_special(cfg_parser_t *pctx, int special);

// Report "file:line: message[ near|before ]['token']" and count it. A
// report made while a `secret` clause's value is being read quotes the
// clause name instead of the token.
void cfg_parser_error(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void cfg_parser_warning(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Objects.

// Parses one value of `type` into the empty slot *ret.
[[nodiscard]] omu_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret);
// A new object of `type` stamped with the current file and line.
// Results: success, "out of memory".
[[nodiscard]] omu_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type,
                                          cfg_obj_t **ret);
// Copies `len` bytes of text into a new string object of `type` (which
// must have the string representation). Results: success, "out of memory".
[[nodiscard]] omu_result_t cfg_create_string(cfg_parser_t *pctx, const char *text, size_t len,
                                             const cfg_type_t *type, cfg_obj_t **ret);

// ---------------------------------------------------------------------------
// Printing primitives.
void cfg_print_obj(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_print_chars(cfg_printer_t *pctx, const char *text, int len);
void cfg_print_cstr(cfg_printer_t *pctx, const char *s);
void cfg_print_rawuint(cfg_printer_t *pctx, unsigned int u);
// Writes text between double quotes, '"' and '\' escaped by a backslash.
void cfg_print_quoted(cfg_printer_t *pctx, const char *text, size_t len);

// Documentation primitives.
void cfg_doc_obj(cfg_printer_t *pctx, const cfg_type_t *type);
void cfg_doc_terminal(cfg_printer_t *pctx, const cfg_type_t *type);  // "<name>"

// ---------------------------------------------------------------------------
// Compound forms.

// Maps. The body parse reads clauses up to a token that is not a word.
[[nodiscard]] omu_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret);
// A name of type cfg_type_astring, then a braced map.
[[nodiscard]] omu_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                               cfg_obj_t **ret);
// A name of type cfg_type_netaddr, then a braced map.
[[nodiscard]] omu_result_t cfg_parse_addressed_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                                   cfg_obj_t **ret);
// A name of type cfg_type_netprefix, then a braced map.
[[nodiscard]] omu_result_t cfg_parse_netprefix_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                                   cfg_obj_t **ret);
void cfg_print_mapbody(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_print_map(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_mapbody(cfg_printer_t *pctx, const cfg_type_t *type);
void cfg_doc_map(cfg_printer_t *pctx, const cfg_type_t *type);

// Tuples.
[[nodiscard]] omu_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type,
                                            cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type,
                                           cfg_obj_t **ret);
void cfg_print_tuple(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_tuple(cfg_printer_t *pctx, const cfg_type_t *type);

// Lists. cfg_create_list makes an empty list of `type`; cfg_parse_listelt
// makes an element holding one parsed value of `elttype`; cfg_list_append
// links an element at the tail.
[[nodiscard]] omu_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type,
                                           cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_listelt(cfg_parser_t *pctx, const cfg_type_t *elttype,
                                             cfg_listelt_t **ret);
void cfg_list_append(cfg_obj_t *listobj, cfg_listelt_t *elt);
[[nodiscard]] omu_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type,
                                                    cfg_obj_t **ret);
void cfg_print_bracketed_list(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type);
[[nodiscard]] omu_result_t cfg_parse_spacelist(cfg_parser_t *pctx, const cfg_type_t *type,
                                               cfg_obj_t **ret);
void cfg_print_spacelist(cfg_printer_t *pctx, const cfg_obj_t *obj);
// "[ " keyword-less bracketed list " ]" for optional braced values.
void cfg_doc_optional_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type);

// Void.
[[nodiscard]] omu_result_t cfg_parse_void(cfg_parser_t *pctx, const cfg_type_t *type,
                                          cfg_obj_t **ret);
void cfg_print_void(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_void(cfg_printer_t *pctx, const cfg_type_t *type);

// ---------------------------------------------------------------------------
// Scalar and string methods.

[[nodiscard]] omu_result_t cfg_parse_uint32(cfg_parser_t *pctx, const cfg_type_t *type,
                                            cfg_obj_t **ret);
void cfg_print_uint32(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_print_uint64(cfg_printer_t *pctx, const cfg_obj_t *obj);
// An integer used as a port: above 65535 is "port number out of range"
// near the token ("unexpected token"). The object is of the type asked
// for (uint32 representation).
[[nodiscard]] omu_result_t cfg_parse_port(cfg_parser_t *pctx, const cfg_type_t *type,
                                          cfg_obj_t **ret);

[[nodiscard]] omu_result_t cfg_parse_qstring(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_ustring(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_astring(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
void cfg_print_ustring(cfg_printer_t *pctx, const cfg_obj_t *obj);  // raw
void cfg_print_qstring(cfg_printer_t *pctx, const cfg_obj_t *obj);  // quoted, escaped

// Enumerations: an unquoted word of the type's word list (any case).
[[nodiscard]] omu_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type,
                                          cfg_obj_t **ret);
void cfg_doc_enum(cfg_printer_t *pctx, const cfg_type_t *type);
omu_boolean_t cfg_is_enum(const char *s, const char *const *enums);
// A word of enumtype's list is parsed as that enumeration, anything else as
// othertype.
[[nodiscard]] omu_result_t cfg_parse_enum_or_other(cfg_parser_t *pctx, const cfg_type_t *enumtype,
                                                   const cfg_type_t *othertype, cfg_obj_t **ret);

[[nodiscard]] omu_result_t cfg_parse_boolean(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
void cfg_print_boolean(cfg_printer_t *pctx, const cfg_obj_t *obj);

// Keyword values (`of` is a keyword_type_t).
[[nodiscard]] omu_result_t cfg_parse_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                              cfg_obj_t **ret);
[[nodiscard]] omu_result_t cfg_parse_optional_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                                       cfg_obj_t **ret);
void cfg_print_keyvalue(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type);           // "kw <value>"
void cfg_doc_optional_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type);  // "[ kw <value> ]"

// ---------------------------------------------------------------------------
// Address methods.

// Reads one token and converts it under the CFG_ADDRESS_* flags; reports
// "expected IPv4 address...", "expected IPv6 address..." or "expected IP
// address..." near the token. Results: success, "unexpected token", a zone
// conversion failure, or a read failure.
[[nodiscard]] omu_result_t cfg_parse_rawaddr(cfg_parser_t *pctx, unsigned int flags,
                                             omu_netaddr_t *na);
// True if the current (peeked) token converts under the flags.
omu_boolean_t cfg_lookingat_netaddr(cfg_parser_t *pctx, unsigned int flags);
// A port number (or '*' with CFG_ADDRESS_WILD: 0). Results: success,
// "unexpected token" ("port number out of range", "expected port number or
// '*'").
[[nodiscard]] omu_result_t cfg_parse_rawport(cfg_parser_t *pctx, unsigned int flags,
                                             in_port_t *port);
void cfg_print_rawaddr(cfg_printer_t *pctx, const omu_netaddr_t *na);

[[nodiscard]] omu_result_t cfg_parse_netaddr(cfg_parser_t *pctx, const cfg_type_t *type,
                                             cfg_obj_t **ret);
void cfg_print_netaddr(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_netaddr(cfg_printer_t *pctx, const cfg_type_t *type);
[[nodiscard]] omu_result_t cfg_parse_netprefix(cfg_parser_t *pctx, const cfg_type_t *type,
                                               cfg_obj_t **ret);
void cfg_print_netprefix(cfg_printer_t *pctx, const cfg_obj_t *obj);
// The object is always of cfg_type_sockaddr; the flags come from `type`.
[[nodiscard]] omu_result_t cfg_parse_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type,
                                              cfg_obj_t **ret);
void cfg_print_sockaddr(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_doc_sockaddr(cfg_printer_t *pctx, const cfg_type_t *type);

// ---------------------------------------------------------------------------
// Engine types.
extern const cfg_type_t cfg_type_void;          // "void": nothing
extern const cfg_type_t cfg_type_token;         // "token": one raw token (string)
extern const cfg_type_t cfg_type_unsupported;   // "unsupported": skipped value (list)
extern const cfg_type_t cfg_type_implicitlist;  // "implicitlist": values of a multi clause
extern const cfg_type_t cfg_type_filelist;      // "filelist": the parser's file names

// Value types; the exported ones are also in cfg.h.
extern const cfg_type_t cfg_type_uint32;             // "integer"
extern const cfg_type_t cfg_type_uint64;             // "64_bit_integer"
extern const cfg_type_t cfg_type_port;               // "integer": uint32, at most 65535
extern const cfg_type_t cfg_type_sizeval;            // "sizeval" -> cfg_type_uint64
extern const cfg_type_t cfg_type_size;               // "size": unlimited | default | sizeval
extern const cfg_type_t cfg_type_sizenodefault;      // "size_no_default": unlimited | sizeval
extern const cfg_type_t cfg_type_qstring;            // "quoted_string"
extern const cfg_type_t cfg_type_ustring;            // "string"
extern const cfg_type_t cfg_type_astring;            // "string" -> cfg_type_qstring
extern const cfg_type_t cfg_type_boolean;            // "boolean"
extern const cfg_type_t cfg_type_optional_uint32;    // "optional_uint32"
extern const cfg_type_t cfg_type_optional_class;     // "optional_class"
extern const cfg_type_t cfg_type_qstringornone;      // "qstringornone"
extern const cfg_type_t cfg_type_serverid;           // "serverid"
extern const cfg_type_t cfg_type_none;               // "none" (void; prints "none")
extern const cfg_type_t cfg_type_hostname;           // "hostname" (boolean true)
extern const cfg_type_t cfg_type_netaddr;            // V4+V6
extern const cfg_type_t cfg_type_netaddr4;           // V4
extern const cfg_type_t cfg_type_netaddr4wild;       // V4+WILD
extern const cfg_type_t cfg_type_netaddr6;           // V6
extern const cfg_type_t cfg_type_netaddr6wild;       // V6+WILD
extern const cfg_type_t cfg_type_netprefix;          // V4+V4PREFIX+V6 [/len]
extern const cfg_type_t cfg_type_sockaddr;           // V4+V6 [port n]
extern const cfg_type_t cfg_type_sockaddr4wild;      // V4+WILD [port n|*]
extern const cfg_type_t cfg_type_sockaddr6wild;      // "v6addrportwild": V6+WILD
extern const cfg_type_t cfg_type_controls_sockaddr;  // V4+V6+WILD
extern const cfg_type_t cfg_type_querysource4;       // V4+WILD address/port forms
extern const cfg_type_t cfg_type_querysource6;       // V6+WILD address/port forms
extern const cfg_type_t cfg_type_querysource;        // created by the two above
extern const cfg_type_t cfg_type_portrange;          // port | range lo hi
extern const cfg_type_t cfg_type_porttuple;          // tuple loport, hiport
extern const cfg_type_t cfg_type_addrmatchelt;       // "address_match_element"
extern const cfg_type_t cfg_type_bracketed_aml;      // "bracketed_aml"
extern const cfg_type_t cfg_type_negated;            // tuple "negated": value
extern const cfg_type_t cfg_type_sockaddrnameport;   // "sockaddrnameport_element"
extern const cfg_type_t cfg_type_nameport;           // tuple name, port
extern const cfg_type_t cfg_type_masterselement;     // "masters_element"

// Keyword types. The port of cfg_type_optional_port is a
// cfg_type_port, so it too refuses numbers above 65535.
extern const cfg_type_t cfg_type_keyref;                   // key <astring>
extern const cfg_type_t cfg_type_optional_keyref;          // [ key <astring> ]
extern const cfg_type_t cfg_type_optional_port;            // [ port <integer> ]
extern const cfg_type_t cfg_type_optional_wild_class;      // [ class <string> ]
extern const cfg_type_t cfg_type_optional_wild_type;       // [ type <string> ]
extern const cfg_type_t cfg_type_optional_wild_name;       // [ name <quoted_string> ]
extern const cfg_type_t cfg_type_optional_exclude;         // [ exclude <namelist> ]
extern const cfg_type_t cfg_type_optional_exceptionnames;  // [ except-from <namelist> ]
extern const cfg_type_t cfg_type_optional_trustanchor;     // trust-anchor <astring>, optional
extern const cfg_type_t cfg_type_controls_allow;           // allow <bracketed_aml>
extern const cfg_type_t cfg_type_optional_allow;           // [ allow <bracketed_aml> ]
extern const cfg_type_t cfg_type_controls_keys;            // [ keys <keylist> ]
extern const cfg_type_t cfg_type_controls_perm;            // perm <integer>
extern const cfg_type_t cfg_type_controls_owner;           // owner <integer>
extern const cfg_type_t cfg_type_controls_group;           // group <integer>
extern const cfg_type_t cfg_type_debuglevel;  // debug <integer> (made by the log severity)

// The value types of the keyword types optional_exclude,
// optional_exceptionnames and controls_keys. cfg_type_namelist belongs to
// the zone grammar (tarnconf_zone.cc); cfg_type_keylist ("keylist":
// { <string>; ... }), which no grammar table defines, is the engine's. The three
// keyword types live in a source file of their own, so that a program that
// links no daemon grammar does not need cfg_type_namelist.
extern const cfg_type_t cfg_type_namelist;  // { <quoted_string>; ... }
extern const cfg_type_t cfg_type_keylist;   // { <string>; ... }
