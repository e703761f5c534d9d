// Grammar documentation of small grammars: terminals, tuples, braced
// lists, keyword values, named maps with their flag comments in the fixed
// order, void clauses without a space, address notations, and the map
// body of a top-level type.
#include <gtest/gtest.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>

#include <string>

#include "engine_grammar.h"
#include "engine_testutil.h"

namespace {

// The void field leaves no trace in the documentation: "pair" is documented as <string> [ port
// <integer> ] key <string>, with one space where "nothing" would stand.
constexpr cfg_tuplefielddef_t pair_fields[] = {{"name", &cfg_type_astring, 0},
                                               {"nothing", &cfg_type_void, 0},
                                               {"port", &cfg_type_optional_port, 0},
                                               {"key", &cfg_type_keyref, 0},
                                               {nullptr, nullptr, 0}};
constexpr cfg_type_t t_pair = {"pair",        cfg_parse_tuple, cfg_print_tuple,
                               cfg_doc_tuple, &cfg_rep_tuple,  pair_fields};

// The clause "all" carries six flags, listed here in another order than the documentation prints
// them, so the test shows that the order of the comments does not come from the table.
// CFG_CLAUSE_CALLBACK and CFG_CLAUSE_MULTI leave no comment in the text: "plain" is documented as
// a bare <integer>.
constexpr cfg_clausedef_t inner_clauses[] = {
    {"null", &cfg_type_void, 0},
    {"plain", &cfg_type_uint32, CFG_CLAUSE_MULTI},
    {"old", &cfg_type_uint32, CFG_CLAUSE_MULTI | CFG_CLAUSE_OBSOLETE},
    {"all", &cfg_type_boolean,
     CFG_CLAUSE_TESTONLY | CFG_CLAUSE_OBSOLETE | CFG_CLAUSE_NEWDEFAULT | CFG_CLAUSE_NYI |
         CFG_CLAUSE_NOTIMP | CFG_CLAUSE_CALLBACK},
    {"pair", &t_pair, 0},
    {nullptr, nullptr, 0}};
// A table of its own, apart from inner_clauses, so that t_addressed can take these clauses without
// the flagged ones.
constexpr cfg_clausedef_t inner_more[] = {{"list", &cfg_type_bracketed_aml, 0},
                                          {"sock", &cfg_type_sockaddr, 0},
                                          {"sockwild", &cfg_type_controls_sockaddr, 0},
                                          {"v4", &cfg_type_netaddr4, 0},
                                          {"v6wild", &cfg_type_netaddr6wild, 0},
                                          {"qs", &cfg_type_querysource4, 0},
                                          {"names", &cfg_type_serverid, 0},
                                          {"masters", &cfg_type_masterselement, 0},
                                          {"maybe", &cfg_type_optional_uint32, 0},
                                          {"bytes", &cfg_type_size, 0},
                                          {nullptr, nullptr, 0}};
// Two levels of null endings: each table ends with a null name, and the array of tables ends with
// a null pointer.
constexpr const cfg_clausedef_t *inner_sets[] = {inner_clauses, inner_more, nullptr};
constexpr cfg_type_t t_inner = {"inner",     cfg_parse_named_map, cfg_print_map,
                                cfg_doc_map, &cfg_rep_map,        inner_sets};
// inner_sets + 1 skips inner_clauses and starts at inner_more, so a server block knows "list" to
// "bytes" but not "null", "plain", "old", "all" or "pair". Reordering inner_sets changes what this
// type accepts.
constexpr cfg_type_t t_addressed = {
    "server", cfg_parse_addressed_map, cfg_print_map, cfg_doc_map, &cfg_rep_map, inner_sets + 1};

// The multi-valued "inner" and "server" are held as lists even when written once, which is why the
// tests below go through cfg_list_first to reach a single block.
constexpr cfg_clausedef_t top_clauses[] = {{"inner", &t_inner, CFG_CLAUSE_MULTI},
                                           {"server", &t_addressed, CFG_CLAUSE_MULTI},
                                           {"version", &cfg_type_qstringornone, 0},
                                           {nullptr, nullptr, 0}};
constexpr const cfg_clausedef_t *top_sets[] = {top_clauses, nullptr};
// A map body has no braces or name of its own: its clauses stand at the top level, and in the
// documentation a blank line follows each of them.
constexpr cfg_type_t t_top = {"top",           cfg_parse_mapbody, cfg_print_mapbody,
                              cfg_doc_mapbody, &cfg_rep_map,      top_sets};

// The whole text is compared at once, so tabs, blank lines and the spaces inside brackets all
// count. A void clause must read "null;" here, while the tree printer, tested further down, writes
// "null ;".
TEST(CfgDoc, SmallGrammar) {
    EXPECT_EQ(enginetest::doc(&t_top),
              "inner <string> {\n"
              "\tnull;\n"
              "\tplain <integer>;\n"
              "\told <integer>; // obsolete\n"
              "\tall <boolean>; // not implemented, not yet implemented, obsolete, default "
              "changed, test only\n"
              "\tpair <string> [ port <integer> ] key <string>;\n"
              "\tlist { <address_match_element>; ... };\n"
              "\tsock ( <ipv4_address> | <ipv6_address> ) [ port <integer> ];\n"
              "\tsockwild ( <ipv4_address> | <ipv6_address> | * ) [ port ( <integer> | * ) ];\n"
              "\tv4 <ipv4_address>;\n"
              "\tv6wild ( <ipv6_address> | * );\n"
              "\tqs [ address ( <ipv4_address> | * ) ] [ port ( <integer> | * ) ];\n"
              "\tnames ( <quoted_string> | none | hostname );\n"
              "\tmasters ( <masters> | <ipv4_address> [ port <integer> ] | <ipv6_address> [ "
              "port <integer> ] );\n"
              "\tmaybe [ <integer> ];\n"
              "\tbytes <size>;\n"
              "};\n"
              "\n"
              "server ( <ipv4_address> | <ipv6_address> ) {\n"
              "\tlist { <address_match_element>; ... };\n"
              "\tsock ( <ipv4_address> | <ipv6_address> ) [ port <integer> ];\n"
              "\tsockwild ( <ipv4_address> | <ipv6_address> | * ) [ port ( <integer> | * ) ];\n"
              "\tv4 <ipv4_address>;\n"
              "\tv6wild ( <ipv6_address> | * );\n"
              "\tqs [ address ( <ipv4_address> | * ) ] [ port ( <integer> | * ) ];\n"
              "\tnames ( <quoted_string> | none | hostname );\n"
              "\tmasters ( <masters> | <ipv4_address> [ port <integer> ] | <ipv6_address> [ "
              "port <integer> ] );\n"
              "\tmaybe [ <integer> ];\n"
              "\tbytes <size>;\n"
              "};\n"
              "\n"
              "version ( <quoted_string> | none );\n"
              "\n");
}

// Documented by itself, a named map begins with the placeholder of its name. The clause keyword in
// front and the semicolon and newline behind belong to the enclosing map, so they are absent here.
TEST(CfgDoc, KeyBlockOfTheEngineGrammar) {
    EXPECT_EQ(enginetest::doc(&enginetest::t_key),
              "<string> {\n\talgorithm <string>;\n\tsecret <string>;\n}");
}

// Parsing the same small grammar: multi-valued clauses keep input order,
// maps find clauses in any case, the callback sees single-valued values.
TEST(CfgDoc, MapsOfTheDocumentedGrammar) {
    enginetest::Parse p;
    // The input mixes cases (PLAIN, Version) and writes "null" last although its table has it
    // first; the checks on lookup and printing below rely on both. No callback is set, and "all"
    // with its callback flag still parses.
    ASSERT_EQ(p.buffer("inner \"a\" { plain 1; PLAIN 2; plain 3; all yes; null; };\n"
                       "server 192.0.2.1 { sock 1.2.3.4; };\nVersion none;\n",
                       &t_top),
              OMU_R_SUCCESS)
        << p.log();
    // One use of "all" draws three warnings: one for obsolete and one each for the two flags
    // CFG_CLAUSE_NOTIMP and CFG_CLAUSE_NYI, which share the same wording. The test-only and
    // new-default flags add nothing to the log.
    EXPECT_EQ(p.log(),
              "none:1: option 'all' is obsolete\n"
              "none:1: option 'all' is not implemented\n"
              "none:1: option 'all' is not implemented\n");
    EXPECT_EQ(cfg_parser_warnings(p.pctx), 3u);
    EXPECT_EQ(cfg_parser_errors(p.pctx), 0u);
    const cfg_obj_t *inner =
        cfg_listelt_value(cfg_list_first(enginetest::Parse::get(p.tree, "INNER")));
    ASSERT_TRUE(cfg_obj_ismap(inner));
    EXPECT_STREQ(cfg_obj_asstring(cfg_map_getname(inner)), "a");
    const cfg_obj_t *plain = enginetest::Parse::get(inner, "plain");
    EXPECT_EQ(cfg_list_length(plain, omu_boolean_false), 3u);
    unsigned int want = 1;
    for (const cfg_listelt_t *e = cfg_list_first(plain); e != nullptr; e = cfg_list_next(e))
        EXPECT_EQ(cfg_obj_asuint32(cfg_listelt_value(e)), want++);
    // A clause that the type knows but the input never wrote is looked up as null, not as an empty
    // list.
    EXPECT_EQ(enginetest::Parse::get(inner, "old"), nullptr);
    // Clauses print in table order and table spelling, not as they were written: "null" moves to
    // the front, and "Version" becomes "version". Only the values of one multi-valued clause keep
    // their input order.
    EXPECT_EQ(enginetest::print(p.tree),
              "inner \"a\" {\n\tnull ;\n\tplain 1;\n\tplain 2;\n\tplain 3;\n\tall yes;\n};\n"
              "server 192.0.2.1 {\n\tsock 1.2.3.4;\n};\nversion none;\n");
    // Nested lists count as one element, or by their elements with recurse.
    enginetest::Parse q;
    ASSERT_EQ(q.buffer("inner \"b\" { list { 1.2.3.4; { 5.6.7.8; 9.9.9.9; }; }; };\n", &t_top),
              OMU_R_SUCCESS);
    const cfg_obj_t *list = enginetest::Parse::get(
        cfg_listelt_value(cfg_list_first(enginetest::Parse::get(q.tree, "inner"))), "list");
    EXPECT_EQ(cfg_list_length(list, omu_boolean_false), 2u);
    EXPECT_EQ(cfg_list_length(list, omu_boolean_true), 3u);
}

struct CallbackLog {
    std::string seen;
    omu_result_t answer = OMU_R_SUCCESS;
};

// Reads the value as a uint32, so it suits only clauses of that type, such as "callback" in the
// engine grammar. Whatever it returns decides whether the parse goes on.
omu_result_t callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
    auto *log = static_cast<CallbackLog *>(arg);
    log->seen += std::string(clausename) + "=" + std::to_string(cfg_obj_asuint32(obj)) + ";";
    return log->answer;
}

TEST(CfgDoc, CallbackSeesFlaggedSingleValuedClauses) {
    {
        enginetest::Parse p;
        CallbackLog log;
        cfg_parser_setcallback(p.pctx, callback, &log);
        // Both clauses are single-valued uint32 and differ only in the callback flag, so the
        // missing "once=6;" in the log shows that the flag decides.
        ASSERT_EQ(p.buffer("callback 5; once 6;\n", &enginetest::t_top), OMU_R_SUCCESS);
        EXPECT_EQ(log.seen, "callback=5;");
    }
    {
        enginetest::Parse p;
        CallbackLog log;
        log.answer = OMU_R_NOPERM;
        cfg_parser_setcallback(p.pctx, callback, &log);
        // The callback's own result comes back unchanged as the result of the parse, and no tree
        // is handed out.
        EXPECT_EQ(p.buffer("callback 5;\n", &enginetest::t_top), OMU_R_NOPERM);
        EXPECT_EQ(p.tree, nullptr);
    }
}

}  // namespace
