// The configuration library's public face: the parser object, parsing of
// files and buffers into trees of configuration objects, the accessors that
// read those trees, canonical printing and logging about objects. The
// grammar types themselves and the
// engine's building blocks are in <omucfg/grammar.h>.
#pragma once

#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/types.h>

#include <cstdarg>

// The parser state: one per top-level parse (grammar.h has its fields).
typedef struct cfg_parser cfg_parser_t;
// A static, immutable grammar type descriptor, compared by address.
typedef struct cfg_type cfg_type_t;
// A parsed value; objects live no longer than the parser that made them.
typedef struct cfg_obj cfg_obj_t;
// One element of a list object.
typedef struct cfg_listelt cfg_listelt_t;

// Called for clauses flagged CFG_CLAUSE_CALLBACK before their value is
// stored: the clause name, the value and the argument given with
// cfg_parser_setcallback. A failure stops the parse with that result (the
// callback reports its own message).
typedef omu_result_t (*cfg_parsecallback_t)(const char *clausename, const cfg_obj_t *obj,
                                            void *arg);

// ---------------------------------------------------------------------------
// Parser life.

// Creates a parser on mctx; lctx (may be null) receives the error and
// warning reports. The tokenizer takes tokens of at most 1024 characters
// with `{ } ; / " !` as specials and C, // and # comments skipped.
// Results: success, "out of memory", or the tokenizer's failure (nothing
// left allocated).
[[nodiscard]] omu_result_t cfg_parser_create(omu_mem_t *mctx, omu_log_t *lctx, cfg_parser_t **ret);

// Sets or replaces the callback of CFG_CLAUSE_CALLBACK clauses.
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg);

// Parses the named file (include files allowed) as one value of `type`,
// which must be followed by the end of input. On success *ret holds the
// tree, which the caller destroys with cfg_obj_destroy before destroying
// the parser. Results: success; "failure" when errors were reported
// (every error of the input is reported in one run); the result of the
// failing parse (for example "unexpected token", "already exists", "out of
// range", "out of memory") or of opening the file.
[[nodiscard]] omu_result_t cfg_parse_file(cfg_parser_t *pctx, const char *filename,
                                          const cfg_type_t *type, cfg_obj_t **ret);

// As cfg_parse_file over the remaining bytes of `buffer`; objects carry the
// file name "none".
[[nodiscard]] omu_result_t cfg_parse_buffer(cfg_parser_t *pctx, omu_buffer_t *buffer,
                                            const cfg_type_t *type, cfg_obj_t **ret);

// Destroys the tokenizer (closing open sources), the file lists and every
// object memory of the parser; clears *pctxp. Trees made by the parser must
// have been destroyed first.
void cfg_parser_destroy(cfg_parser_t **pctxp);

// Errors and warnings reported so far by the parser (never reset).
unsigned int cfg_parser_errors(const cfg_parser_t *pctx);
unsigned int cfg_parser_warnings(const cfg_parser_t *pctx);

// Destroys an object (and everything it holds) and clears *objp. The
// memory of a parser's objects comes from one arena that is given back
// when the parser is destroyed.
void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **objp);

// ---------------------------------------------------------------------------
// Accessors. Every cfg_obj_is* requires a non-null object and compares the
// representation; every cfg_obj_as* asserts it.

omu_boolean_t cfg_obj_isvoid(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_istype(const cfg_obj_t *obj, const cfg_type_t *type);

omu_boolean_t cfg_obj_ismap(const cfg_obj_t *obj);
// The value of clause `name` (any case) of a map. Results: success (*obj
// set; an implicit list for a multi-valued clause), "not found".
[[nodiscard]] omu_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name,
                                       const cfg_obj_t **obj);
// The name object of a named map, null for an unnamed one.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj);

omu_boolean_t cfg_obj_istuple(const cfg_obj_t *obj);
// The field of that exact name (case-sensitive); another name asserts.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name);

omu_boolean_t cfg_obj_islist(const cfg_obj_t *obj);
// First element, null for a null or empty list; a non-list asserts.
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj);
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt);
const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt);
// Elements of a list (0 for null or a non-list); with recurse, elements of
// nested lists are counted instead of the nested list itself.
unsigned int cfg_list_length(const cfg_obj_t *obj, omu_boolean_t recurse);

omu_boolean_t cfg_obj_isuint32(const cfg_obj_t *obj);
omu_uint32_t cfg_obj_asuint32(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_isuint64(const cfg_obj_t *obj);
omu_uint64_t cfg_obj_asuint64(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_isstring(const cfg_obj_t *obj);
// NUL-terminated text owned by the object.
const char *cfg_obj_asstring(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_isboolean(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_asboolean(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_issockaddr(const cfg_obj_t *obj);
// The socket address inside the object.
const omu_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj);
omu_boolean_t cfg_obj_isnetprefix(const cfg_obj_t *obj);
void cfg_obj_asnetprefix(const cfg_obj_t *obj, omu_netaddr_t *netaddr, unsigned int *prefixlen);

// The name of the innermost file being read when the object was made
// ("none" for a buffer), and the line of the last token read then.
const char *cfg_obj_file(const cfg_obj_t *obj);
unsigned int cfg_obj_line(const cfg_obj_t *obj);

// ---------------------------------------------------------------------------
// Printing and documentation.

// Prints an object as canonical configuration text through f, which gets
// the closure, a text pointer and a length. Strings are escaped so that
// the text parses back to the same value.
void cfg_print(const cfg_obj_t *obj, void (*f)(void *closure, const char *text, int textlen),
               void *closure);

// Writes the grammar documentation of a type.
void cfg_print_grammar(const cfg_type_t *type,
                       void (*f)(void *closure, const char *text, int textlen), void *closure);

// ---------------------------------------------------------------------------
// Logging about objects: "%s:%u: %s" with the object's file and line and
// the message, category "config", module "omucfg/parser"; nothing when
// the context would not log the level.
void cfg_obj_log(const cfg_obj_t *obj, omu_log_t *lctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------------
// The exported value types, for callers that recognise
// values with cfg_obj_istype. Their descriptors are in grammar.h.
extern const cfg_type_t cfg_type_uint32;
extern const cfg_type_t cfg_type_uint64;
extern const cfg_type_t cfg_type_qstring;
extern const cfg_type_t cfg_type_ustring;
extern const cfg_type_t cfg_type_astring;
extern const cfg_type_t cfg_type_boolean;
extern const cfg_type_t cfg_type_keyref;
extern const cfg_type_t cfg_type_netaddr;
extern const cfg_type_t cfg_type_netaddr4;
extern const cfg_type_t cfg_type_netaddr4wild;
extern const cfg_type_t cfg_type_netaddr6;
extern const cfg_type_t cfg_type_netaddr6wild;
extern const cfg_type_t cfg_type_netprefix;
extern const cfg_type_t cfg_type_sockaddr;
