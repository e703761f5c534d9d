// The grammar of the daemon's logging statement (channels and categories),
// its control-channel and statistics-channel listeners, the per-server
// statement and the lightweight-resolver statement, with their value types:
// log files, severities, syslog facilities and the server key.
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>
#include <strings.h>

#include "tarnconf_p.h"

// Describes each statement as a constant cfg_type_t that joins a parse, a print and a doc function
// to a representation and a table of fields, clauses or words, which the shared grammar functions
// walk. Where tables cannot express the syntax, a hand-written parser peeks at the next token,
// chooses a branch, and consumes the token only once it belongs to the value. token_is_word serves
// those parsers: it reads the token held in pctx, so a successful peek must come first, and it
// matches unquoted strings in any case. A parser that fails after building an object destroys it
// and leaves *ret alone.
static bool token_is_word(const cfg_parser_t *pctx, const char *word) {
    return pctx->token.type == omu_tokentype_string &&
           strcasecmp(pctx->token.value.as_textregion.base, word) == 0;
}

// ---------------------------------------------------------------------------
// file <quoted_string> [ versions ( "unlimited" | <integer> ) ] [ size <size> ]

constexpr const char *logversions_enums[] = {"unlimited", nullptr};

// The words come from type->of, and what is not one of them is parsed as an integer. So "versions
// unlimited" gives a string object and "versions 3" an integer, and whoever reads the value has to
// test which it holds.
static omu_result_t parse_logversions(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    return cfg_parse_enum_or_other(pctx, type, &cfg_type_uint32, ret);
}

// Documented as a terminal because the word list alone would hide the integer form. The string
// representation describes the "unlimited" case.
constexpr cfg_type_t cfg_type_logversions = {"logversions",     parse_logversions,
                                             cfg_print_ustring, cfg_doc_terminal,
                                             &cfg_rep_string,   logversions_enums};

// parse_logfile and print_logfile address these fields by index: 0 is file, 1 versions, 2 size.
// Reordering or inserting a row means changing both functions.
constexpr cfg_tuplefielddef_t logfile_fields[] = {
    {"file", &cfg_type_qstring, 0},
    {"versions", &cfg_type_logversions, 0},
    {"size", &cfg_type_size, 0},
    {nullptr, nullptr, 0},
};

// versions and size may come in either order, each at most once. A word
// that is neither, or a second versions or size, ends the value unread, so
// that the clause's semicolon check reports it ("missing ';'") instead of
// the word vanishing.
static omu_result_t parse_logfile(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // type->of is an untyped pointer. The cast holds because cfg_type_logfile, which carries this
    // parser, stores logfile_fields there.
    const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
    cfg_obj_t *obj = nullptr;
    // The code below takes a null member to mean "not seen yet", so it depends on the new tuple
    // starting with null members.
    omu_result_t result = cfg_create_tuple(pctx, type, &obj);
    if (result != OMU_R_SUCCESS) return result;

    // The file name is required and comes first. If it fails, the loop and the filling step are
    // both skipped and control reaches the cleanup at the end.
    result = cfg_parse_obj(pctx, fields[0].type, &obj->value.tuple[0]);
    // Each pass takes one option. For file "q.log" size 5m versions 3; the first pass fills
    // tuple[2], the second fills tuple[1], and the third sees the semicolon and stops with result
    // still successful.
    while (result == OMU_R_SUCCESS) {
        result = cfg_peektoken(pctx, 0);
        if (result != OMU_R_SUCCESS) break;
        if (pctx->token.type != omu_tokentype_string) break;
        // The null test is what limits an option to one use: a second "versions" fails it, fails
        // the size test too, and reaches the final break.
        if (obj->value.tuple[1] == nullptr && token_is_word(pctx, "versions")) {
            // The keyword has only been peeked at, so it must be consumed before the value's
            // parser runs, or that parser would be handed the word "versions".
            result = cfg_gettoken(pctx, 0);
            if (result == OMU_R_SUCCESS)
                result = cfg_parse_obj(pctx, fields[1].type, &obj->value.tuple[1]);
        } else if (obj->value.tuple[2] == nullptr && token_is_word(pctx, "size")) {
            result = cfg_gettoken(pctx, 0);
            if (result == OMU_R_SUCCESS)
                result = cfg_parse_obj(pctx, fields[2].type, &obj->value.tuple[2]);
        } else {
            break;
        }
    }
    // Absent options become void objects, so that a finished tuple has no null member and
    // print_logfile can ask cfg_obj_isvoid about each option directly.
    for (int i = 1; result == OMU_R_SUCCESS && i < 3; i++)
        if (obj->value.tuple[i] == nullptr)
            result = cfg_parse_void(pctx, &cfg_type_void, &obj->value.tuple[i]);
    // Failures from the name, a peek, an option or the filling step all meet here, so the
    // half-built tuple is released in one place.
    if (result != OMU_R_SUCCESS) {
        cfg_obj_destroy(pctx, &obj);
        return result;
    }
    *ret = obj;
    return OMU_R_SUCCESS;
}

// The tuple holds values without their keywords, so the words are written here. The output order
// is fixed: a statement written with size before versions prints back with versions first.
static void print_logfile(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    cfg_print_obj(pctx, obj->value.tuple[0]);
    if (!cfg_obj_isvoid(obj->value.tuple[1])) {
        cfg_print_cstr(pctx, " versions ");
        cfg_print_obj(pctx, obj->value.tuple[1]);
    }
    if (!cfg_obj_isvoid(obj->value.tuple[2])) {
        cfg_print_cstr(pctx, " size ");
        cfg_print_obj(pctx, obj->value.tuple[2]);
    }
}

// This is fixed text, not derived from logfile_fields. A new option has to be added here as well
// as in the table, the parser and the printer.
static void doc_logfile(cfg_printer_t *pctx, const cfg_type_t *type) {
    (void)type;
    cfg_print_cstr(pctx, "<quoted_string>");
    cfg_print_cstr(pctx, " ");
    cfg_print_cstr(pctx, "[ versions ( \"unlimited\" | <integer> ) ]");
    cfg_print_cstr(pctx, " ");
    cfg_print_cstr(pctx, "[ size <size> ]");
}

// The tuple representation must agree with the cfg_create_tuple call in parse_logfile, and the
// last member is the table that function casts back.
constexpr cfg_type_t cfg_type_logfile = {"log_file",  parse_logfile,  print_logfile,
                                         doc_logfile, &cfg_rep_tuple, logfile_fields};

// ---------------------------------------------------------------------------
// syslog [ <facility> ]: a facility name (quoted or not, kept as a quoted
// string), or nothing.

static omu_result_t parse_optional_facility(cfg_parser_t *pctx, const cfg_type_t *type,
                                            cfg_obj_t **ret) {
    (void)type;
    // The quoted-string option lets a quoted facility arrive as its own token type, which the test
    // below accepts beside a bare word. For "syslog;" the peek finds the semicolon, which stays
    // unread while a void object is returned.
    omu_result_t result = cfg_peektoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_string || pctx->token.type == omu_tokentype_qstring)
        return cfg_parse_astring(pctx, &cfg_type_astring, ret);
    return cfg_parse_void(pctx, &cfg_type_void, ret);
}

// There is no print function because the parser returns what the string parser or the void parser
// made, never an object of this type itself.
constexpr cfg_type_t cfg_type_optional_facility = {
    "optional_facility", parse_optional_facility, nullptr,
    cfg_doc_terminal,    &cfg_rep_void,           nullptr};

// ---------------------------------------------------------------------------
// severity: a level word, or debug with an optional level (1 when absent),
// kept as a cfg_type_debuglevel integer that prints back as "debug N".

constexpr const char *loglevel_enums[] = {"critical", "error",   "warning", "notice",
                                          "info",     "dynamic", nullptr};
// "debug" is missing from the word list because parse_logseverity handles it before this type is
// tried.
constexpr cfg_type_t cfg_type_loglevel = {"loglevel",   cfg_parse_enum,  cfg_print_ustring,
                                          cfg_doc_enum, &cfg_rep_string, loglevel_enums};

// "severity info;" yields a string, "severity debug 3;" the integer 3 and "severity debug;" the
// integer 1. The kind of object therefore tells a reader whether a debug level was given.
static omu_result_t parse_logseverity(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    (void)type;
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    // The word was only peeked at, so the enumeration parser can still read it and reject it if it
    // is not a level.
    if (!token_is_word(pctx, "debug")) return cfg_parse_obj(pctx, &cfg_type_loglevel, ret);

    result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    // The number option is needed for the test below, which looks for a number token. An explicit
    // 0 is such a token and stays 0; the default applies only when no number follows.
    result = cfg_peektoken(pctx, CFG_LEXOPT_NUMBER);
    if (result != OMU_R_SUCCESS) return result;
    cfg_obj_t *obj = nullptr;
    if (pctx->token.type == omu_tokentype_number) {
        result = cfg_parse_obj(pctx, &cfg_type_uint32, &obj);
        if (result != OMU_R_SUCCESS) return result;
    } else {
        // The token that is not a number stays unread, so whatever follows "debug" is left for the
        // clause's semicolon check.
        result = cfg_create_obj(pctx, &cfg_type_uint32, &obj);
        if (result != OMU_R_SUCCESS) return result;
        obj->value.uint32 = 1;
    }
    // Both branches build the object as cfg_type_uint32, so changing the type afterwards keeps the
    // stored integer and changes how it prints: a bare "debug" comes back as "debug 1".
    obj->type = &cfg_type_debuglevel;
    *ret = obj;
    return OMU_R_SUCCESS;
}

// The integer representation fits the debug form, while level words come back as strings. Either
// object carries another type than this one, hence no print function.
constexpr cfg_type_t cfg_type_logseverity = {"log_severity",   parse_logseverity, nullptr,
                                             cfg_doc_terminal, &cfg_rep_uint32,   nullptr};

// ---------------------------------------------------------------------------
// logging { channel <string> { ... }; category <string> { <string>; ... }; }

constexpr cfg_clausedef_t channel_clauses[] = {
    // The grammar takes any combination of destinations; the checks
    // decide which may stand together.
    {"file", &cfg_type_logfile, 0},
    {"syslog", &cfg_type_optional_facility, 0},
    {"null", &cfg_type_void, 0},
    {"stderr", &cfg_type_void, 0},
    {"severity", &cfg_type_logseverity, 0},
    {"print-time", &cfg_type_boolean, 0},
    {"print-severity", &cfg_type_boolean, 0},
    {"print-category", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
// A map type points to a null-ended list of clause tables rather than to one table, which lets a
// map combine several, as the view statement does.
constexpr const cfg_clausedef_t *channel_clausesets[] = {channel_clauses, nullptr};
constexpr cfg_type_t cfg_type_channel = {"channel",   cfg_parse_named_map, cfg_print_map,
                                         cfg_doc_map, &cfg_rep_map,        channel_clausesets};

// Any string is accepted as a destination. Nothing in this grammar ties it to a channel clause, so
// an unknown channel name still parses.
constexpr cfg_type_t cfg_type_destinationlist = {
    "destinationlist", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list,     &cfg_type_astring};

constexpr cfg_tuplefielddef_t category_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"destinations", &cfg_type_destinationlist, 0},
    {nullptr, nullptr, 0},
};
// Fields are read by position: in category queries { a; b; }; the name is queries and the
// destinations are a and b.
constexpr cfg_type_t cfg_type_category = {"category",    cfg_parse_tuple, cfg_print_tuple,
                                          cfg_doc_tuple, &cfg_rep_tuple,  category_fields};

constexpr cfg_clausedef_t logging_clauses[] = {
    {"channel", &cfg_type_channel, CFG_CLAUSE_MULTI},
    {"category", &cfg_type_category, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *logging_clausesets[] = {logging_clauses, nullptr};
// constexpr alone would give this object internal linkage. The extern declaration in tarnconf_p.h,
// included above, is what makes it visible to the other grammar files; the same holds for the
// other types declared there.
constexpr cfg_type_t cfg_type_logging = {"logging",   cfg_parse_map, cfg_print_map,
                                         cfg_doc_map, &cfg_rep_map,  logging_clausesets};

// ---------------------------------------------------------------------------
// controls { inet ... allow { ... } [ keys { ... } ]; unix "path" perm N
// owner N group N [ keys { ... } ]; }

constexpr cfg_tuplefielddef_t inetcontrol_fields[] = {
    {"address", &cfg_type_controls_sockaddr, 0},
    {"allow", &cfg_type_controls_allow, 0},
    {"keys", &cfg_type_controls_keys, 0},
    {nullptr, nullptr, 0},
};
// The allow field uses the required form of the type, unlike the statistics listener further down,
// which uses an optional one.
constexpr cfg_type_t cfg_type_inetcontrol = {"inetcontrol", cfg_parse_tuple, cfg_print_tuple,
                                             cfg_doc_tuple, &cfg_rep_tuple,  inetcontrol_fields};

constexpr cfg_tuplefielddef_t unixcontrol_fields[] = {
    {"path", &cfg_type_qstring, 0},         {"perm", &cfg_type_controls_perm, 0},
    {"owner", &cfg_type_controls_owner, 0}, {"group", &cfg_type_controls_group, 0},
    {"keys", &cfg_type_controls_keys, 0},   {nullptr, nullptr, 0},
};
// The order of the table is the order of the syntax: path, perm, owner, group, then keys. A
// statement with owner before perm does not fit it.
constexpr cfg_type_t cfg_type_unixcontrol = {"unixcontrol", cfg_parse_tuple, cfg_print_tuple,
                                             cfg_doc_tuple, &cfg_rep_tuple,  unixcontrol_fields};

constexpr cfg_clausedef_t controls_clauses[] = {
    {"inet", &cfg_type_inetcontrol, CFG_CLAUSE_MULTI},
    {"unix", &cfg_type_unixcontrol, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *controls_clausesets[] = {controls_clauses, nullptr};
constexpr cfg_type_t cfg_type_controls = {"controls",  cfg_parse_map, cfg_print_map,
                                          cfg_doc_map, &cfg_rep_map,  controls_clausesets};

// ---------------------------------------------------------------------------
// statistics-channels { inet ... [ allow { ... } ]; }

constexpr cfg_tuplefielddef_t statschannel_fields[] = {
    {"address", &cfg_type_controls_sockaddr, 0},
    {"allow", &cfg_type_optional_allow, 0},
    {nullptr, nullptr, 0},
};
// Shares its address type with the control channel, so a change to that type affects both
// listeners. It has no keys field.
constexpr cfg_type_t cfg_type_statschannel = {"statschannel", cfg_parse_tuple, cfg_print_tuple,
                                              cfg_doc_tuple,  &cfg_rep_tuple,  statschannel_fields};

constexpr cfg_clausedef_t statservers_clauses[] = {
    {"inet", &cfg_type_statschannel, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *statservers_clausesets[] = {statservers_clauses, nullptr};
constexpr cfg_type_t cfg_type_statschannels = {"statistics-channels", cfg_parse_map,
                                               cfg_print_map,         cfg_doc_map,
                                               &cfg_rep_map,          statservers_clausesets};

// ---------------------------------------------------------------------------
// server <netprefix> { ... }

// One key name, bare or in braces ("keys k;", "keys { k; };", "keys { k };").
static omu_result_t parse_server_key_kludge(cfg_parser_t *pctx, const cfg_type_t *type,
                                            cfg_obj_t **ret) {
    (void)type;
    // Traces: for { k; } the brace, k, the semicolon and the closing brace are consumed; for { k }
    // the semicolon step is skipped; for a bare k only the name is. { a; b; } fails, because a
    // closing brace must follow the first semicolon.
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    bool braces = false;
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == '{') {
        result = cfg_gettoken(pctx, 0);
        if (result != OMU_R_SUCCESS) return result;
        // Remembered so that a closing brace is demanded exactly when an opening one was read.
        braces = true;
    }
    cfg_obj_t *obj = nullptr;
    result = cfg_parse_obj(pctx, &cfg_type_astring, &obj);
    if (result != OMU_R_SUCCESS) return result;
    if (braces) {
        result = cfg_peektoken(pctx, 0);
        // The inner semicolon is optional and consumed only inside braces. After a bare name it
        // ends the clause and must stay unread.
        if (result == OMU_R_SUCCESS && pctx->token.type == omu_tokentype_special &&
            pctx->token.value.as_char == ';')
            result = cfg_gettoken(pctx, 0);
        if (result == OMU_R_SUCCESS) result = cfg_parse_special(pctx, '}');
        // The key object already exists at this point, so a failed peek, read or closing brace
        // must release it before returning.
        if (result != OMU_R_SUCCESS) {
            cfg_obj_destroy(pctx, &obj);
            return result;
        }
    }
    *ret = obj;
    return OMU_R_SUCCESS;
}

constexpr cfg_type_t cfg_type_server_key_kludge = {
    "server_key", parse_server_key_kludge, nullptr, cfg_doc_terminal, &cfg_rep_string, nullptr};

// Names shared with view_clauses and zone_clauses have the same value types there; keep them in
// step. The integer clauses set no range here, so a size too large for a UDP message still parses.
constexpr cfg_clausedef_t server_clauses[] = {
    {"bogus", &cfg_type_boolean, 0},
    {"provide-ixfr", &cfg_type_boolean, 0},
    {"request-ixfr", &cfg_type_boolean, 0},
    {"support-ixfr", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"transfers", &cfg_type_uint32, 0},
    {"transfer-format", &cfg_type_transferformat, 0},
    {"keys", &cfg_type_server_key_kludge, 0},
    {"edns", &cfg_type_boolean, 0},
    {"edns-udp-size", &cfg_type_uint32, 0},
    {"max-udp-size", &cfg_type_uint32, 0},
    {"notify-source", &cfg_type_sockaddr4wild, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, 0},
    {"query-source", &cfg_type_querysource4, 0},
    {"query-source-v6", &cfg_type_querysource6, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *server_clausesets[] = {server_clauses, nullptr};
constexpr cfg_type_t cfg_type_server = {
    "server", cfg_parse_netprefix_map, cfg_print_map, cfg_doc_map, &cfg_rep_map, server_clausesets};

// ---------------------------------------------------------------------------
// skiff { listen-on ...; view <string> [ <class> ]; search { ... }; ndots N; }

constexpr cfg_tuplefielddef_t skiff_view_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"class", &cfg_type_optional_class, 0},
    {nullptr, nullptr, 0},
};
// Unlike cfg_type_view this has no options block: it names a view and optionally its class.
constexpr cfg_type_t cfg_type_skiff_view = {"skiff_view",  cfg_parse_tuple, cfg_print_tuple,
                                            cfg_doc_tuple, &cfg_rep_tuple,  skiff_view_fields};

constexpr cfg_type_t cfg_type_skiff_searchlist = {
    "skiff_searchlist", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list,      &cfg_type_astring};

// listen-on borrows cfg_type_portiplist from the zone grammar through tarnconf_p.h, so it takes
// the same optional port and address list as forwarders.
constexpr cfg_clausedef_t skiff_clauses[] = {
    {"listen-on", &cfg_type_portiplist, 0},
    {"view", &cfg_type_skiff_view, 0},
    {"search", &cfg_type_skiff_searchlist, 0},
    {"ndots", &cfg_type_uint32, 0},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *skiff_clausesets[] = {skiff_clauses, nullptr};
constexpr cfg_type_t cfg_type_skiff = {"skiff",     cfg_parse_map, cfg_print_map,
                                       cfg_doc_map, &cfg_rep_map,  skiff_clausesets};
