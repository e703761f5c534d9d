// A small grammar of the engine tests: an options block, named key
// blocks, and at the top one multi-valued clause of most value types.
#pragma once

#include <omucfg/cfg.h>
#include <omucfg/grammar.h>

namespace enginetest {

// A small grammar: an options block, named key blocks, and one clause of
// most value types at the top.
constexpr cfg_clausedef_t key_clauses[] = {
    {"algorithm", &cfg_type_astring, 0}, {"secret", &cfg_type_astring, 0}, {nullptr, nullptr, 0}};
// The null pointer ends the walk over the sets, as the null name ends the walk over the clauses of
// one set.
constexpr const cfg_clausedef_t *key_sets[] = {key_clauses, nullptr};
// Being constexpr, the types in this header have internal linkage: each source file that includes
// it has its own copies. Comparing a type by its address therefore works only within one source
// file.
constexpr cfg_type_t t_key = {"key",       cfg_parse_named_map, cfg_print_map,
                              cfg_doc_map, &cfg_rep_map,        key_sets};

// The flags are spread so that "old-thing" has a single one, "never" joins one with
// CFG_CLAUSE_MULTI and "soon" combines three.
constexpr cfg_clausedef_t opt_clauses[] = {
    {"directory", &cfg_type_qstring, 0},
    {"listen-on", &cfg_type_bracketed_aml, CFG_CLAUSE_MULTI},
    {"port", &cfg_type_port, 0},
    {"old-thing", &cfg_type_uint32, CFG_CLAUSE_OBSOLETE},
    {"never", &cfg_type_boolean, CFG_CLAUSE_NOTIMP | CFG_CLAUSE_MULTI},
    {"soon", &cfg_type_boolean, CFG_CLAUSE_NYI | CFG_CLAUSE_NEWDEFAULT | CFG_CLAUSE_TESTONLY},
    {nullptr, nullptr, 0}};
constexpr const cfg_clausedef_t *opt_sets[] = {opt_clauses, nullptr};
// Uses cfg_parse_map, not cfg_parse_named_map as t_key does, so no name stands between the clause
// keyword and the brace.
constexpr cfg_type_t t_options = {"options",   cfg_parse_map, cfg_print_map,
                                  cfg_doc_map, &cfg_rep_map,  opt_sets};

// Apart from "options", "once" and "callback", the clauses may repeat and are held as lists. The
// last two share type and single value and differ only in CFG_CLAUSE_CALLBACK; the callback test
// depends on that pair staying alike otherwise.
constexpr cfg_clausedef_t top_clauses[] = {
    {"options", &t_options, 0},
    {"key", &t_key, CFG_CLAUSE_MULTI},
    {"number", &cfg_type_uint32, CFG_CLAUSE_MULTI},
    {"name", &cfg_type_astring, CFG_CLAUSE_MULTI},
    {"word", &cfg_type_ustring, CFG_CLAUSE_MULTI},
    {"quoted", &cfg_type_qstring, CFG_CLAUSE_MULTI},
    {"size", &cfg_type_size, CFG_CLAUSE_MULTI},
    {"flag", &cfg_type_boolean, CFG_CLAUSE_MULTI},
    {"addr", &cfg_type_netaddr, CFG_CLAUSE_MULTI},
    {"addr4", &cfg_type_netaddr4, CFG_CLAUSE_MULTI},
    {"addr6", &cfg_type_netaddr6, CFG_CLAUSE_MULTI},
    {"prefix", &cfg_type_netprefix, CFG_CLAUSE_MULTI},
    {"sockaddr", &cfg_type_sockaddr, CFG_CLAUSE_MULTI},
    {"sockaddr4wild", &cfg_type_sockaddr4wild, CFG_CLAUSE_MULTI},
    {"qs4", &cfg_type_querysource4, CFG_CLAUSE_MULTI},
    {"qs6", &cfg_type_querysource6, CFG_CLAUSE_MULTI},
    {"ports", &cfg_type_portrange, CFG_CLAUSE_MULTI},
    {"aml", &cfg_type_bracketed_aml, CFG_CLAUSE_MULTI},
    {"server", &cfg_type_sockaddrnameport, CFG_CLAUSE_MULTI},
    {"master", &cfg_type_masterselement, CFG_CLAUSE_MULTI},
    {"porty", &cfg_type_optional_port, CFG_CLAUSE_MULTI},
    {"keyref", &cfg_type_keyref, CFG_CLAUSE_MULTI},
    {"none-or", &cfg_type_qstringornone, CFG_CLAUSE_MULTI},
    {"server-id", &cfg_type_serverid, CFG_CLAUSE_MULTI},
    {"once", &cfg_type_uint32, 0},
    {"callback", &cfg_type_uint32, CFG_CLAUSE_CALLBACK},
    {nullptr, nullptr, 0}};
constexpr const cfg_clausedef_t *top_sets[] = {top_clauses, nullptr};
// The clauses stand without enclosing braces. A test with a t_top of its own, such as the
// documentation test, has to write enginetest::t_top to reach this one.
constexpr cfg_type_t t_top = {"top",           cfg_parse_mapbody, cfg_print_mapbody,
                              cfg_doc_mapbody, &cfg_rep_map,      top_sets};

}  // namespace enginetest
