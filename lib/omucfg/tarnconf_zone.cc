// The grammar of the daemon's view and zone statements: the view clauses
// (resolver, cache and answer policy), the zone clauses (transfer, notify,
// checking and signing), the clauses only views or only zones take, and
// their value types, with the update-policy rules.
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>
#include <strings.h>

#include "tarnconf_p.h"

// ---------------------------------------------------------------------------
// Enumerations: words matched in any case, stored as written.

constexpr const char *checktype_enums[] = {"master", "slave", "response", nullptr};
// The word list travels in the last member, where cfg_parse_enum and cfg_doc_enum find it, so a
// new word needs no change beyond the array.
constexpr cfg_type_t cfg_type_checktype = {"checktype",  cfg_parse_enum,  cfg_print_ustring,
                                           cfg_doc_enum, &cfg_rep_string, checktype_enums};

constexpr const char *checkmode_enums[] = {"fail", "warn", "ignore", nullptr};
// Used in two ways: as the second field of a view's check-names tuple, and alone as the whole
// value of a zone's check-names and of several other check clauses. A new word would be accepted
// in all of them.
constexpr cfg_type_t cfg_type_checkmode = {"checkmode",  cfg_parse_enum,  cfg_print_ustring,
                                           cfg_doc_enum, &cfg_rep_string, checkmode_enums};

constexpr const char *transferformat_enums[] = {"many-answers", "one-answer", nullptr};
// The server statement in the logging grammar uses this type too. The extern declaration in
// tarnconf_p.h gives it external linkage, which a constexpr object would otherwise lack.
constexpr cfg_type_t cfg_type_transferformat = {"transferformat",  cfg_parse_enum,
                                                cfg_print_ustring, cfg_doc_enum,
                                                &cfg_rep_string,   transferformat_enums};

constexpr const char *forwardtype_enums[] = {"first", "only", nullptr};
// Value of the forward clause. The grammar does not connect it with forwarders: either clause
// parses without the other.
constexpr cfg_type_t cfg_type_forwardtype = {"forwardtype", cfg_parse_enum,  cfg_print_ustring,
                                             cfg_doc_enum,  &cfg_rep_string, forwardtype_enums};

constexpr const char *masterformat_enums[] = {"text", "raw", nullptr};
// Value of masterfile-format, which sits in zone_clauses and so may be given for one zone or for a
// whole view.
constexpr cfg_type_t cfg_type_masterformat = {"masterformat", cfg_parse_enum,  cfg_print_ustring,
                                              cfg_doc_enum,   &cfg_rep_string, masterformat_enums};

constexpr const char *zonetype_enums[] = {"master",  "slave",           "stub", "hint",
                                          "forward", "delegation-only", nullptr};
// The type does not select a different set of clauses. Every zone is parsed against the same
// tables, so masters inside a zone of type master is accepted at this stage.
constexpr cfg_type_t cfg_type_zonetype = {"zonetype",   cfg_parse_enum,  cfg_print_ustring,
                                          cfg_doc_enum, &cfg_rep_string, zonetype_enums};

constexpr const char *autodnssec_enums[] = {"allow", "maintain", "create", "off", nullptr};
// "off" is a plain word of this list, not a boolean, so "auto-dnssec no;" is rejected here
// although "notify no;" is accepted by the mixed types below.
constexpr cfg_type_t cfg_type_autodnssec = {"autodnssec", cfg_parse_enum,  cfg_print_ustring,
                                            cfg_doc_enum, &cfg_rep_string, autodnssec_enums};

constexpr const char *mode_enums[] = {"grant", "deny", nullptr};
// First word of an update-policy rule. It has no default: a rule that begins with anything else
// fails to parse.
constexpr cfg_type_t cfg_type_mode = {"mode",       cfg_parse_enum,  cfg_print_ustring,
                                      cfg_doc_enum, &cfg_rep_string, mode_enums};

// ---------------------------------------------------------------------------
// A word of the list or a boolean: the word is parsed as the enumeration,
// anything else as a boolean.

static omu_result_t parse_enum_or_boolean(cfg_parser_t *pctx, const cfg_type_t *type,
                                          cfg_obj_t **ret) {
    // type is passed on because its last member holds the word list; this lets one function serve
    // several types. "notify explicit;" gives a string and "notify yes;" a boolean, so a reader of
    // the value has to test for both.
    return cfg_parse_enum_or_other(pctx, type, &cfg_type_boolean, ret);
}

constexpr const char *dialup_enums[] = {"notify", "notify-passive", "refresh", "passive", nullptr};
// Documented as a terminal, since listing the words would leave out the boolean form. The string
// representation describes the word case, not every object the parser can return.
constexpr cfg_type_t cfg_type_dialuptype = {"dialuptype",      parse_enum_or_boolean,
                                            cfg_print_ustring, cfg_doc_terminal,
                                            &cfg_rep_string,   dialup_enums};

constexpr const char *notify_enums[] = {"explicit", "master-only", nullptr};
// Both words narrow what a plain yes would mean, so code that treats this value as a simple
// boolean would miss them.
constexpr cfg_type_t cfg_type_notifytype = {"notifytype",      parse_enum_or_boolean,
                                            cfg_print_ustring, cfg_doc_terminal,
                                            &cfg_rep_string,   notify_enums};

constexpr const char *ixfrdiff_enums[] = {"master", "slave", nullptr};
// Used by the view clause. In a zone the clause of the same name takes cfg_type_boolean, so
// "ixfr-from-differences master;" parses in a view and fails in a zone.
constexpr cfg_type_t cfg_type_ixfrdifftype = {"ixfrdiff",        parse_enum_or_boolean,
                                              cfg_print_ustring, cfg_doc_terminal,
                                              &cfg_rep_string,   ixfrdiff_enums};

// ---------------------------------------------------------------------------
// Tuples and lists of the view clauses.

constexpr cfg_tuplefielddef_t checknames_fields[] = {
    {"type", &cfg_type_checktype, 0},
    {"mode", &cfg_type_checkmode, 0},
    {nullptr, nullptr, 0},
};
// For "check-names master warn;" the type is master and the mode warn. Both words are required and
// their order is fixed. The clause may repeat, which allows one mode for each kind of source.
constexpr cfg_type_t cfg_type_checknames = {"checknames",  cfg_parse_tuple, cfg_print_tuple,
                                            cfg_doc_tuple, &cfg_rep_tuple,  checknames_fields};

// Names must be quoted here.
constexpr cfg_type_t cfg_type_namelist = {
    "namelist",    cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list, &cfg_type_qstring};

// The address list comes first and is required. The names exempted from it follow and may be left
// out, as the type of the second field provides.
constexpr cfg_tuplefielddef_t denyaddresses_fields[] = {
    {"acl", &cfg_type_bracketed_aml, 0},
    {"except-from", &cfg_type_optional_exceptionnames, 0},
    {nullptr, nullptr, 0},
};
// Differs from the alias version below in its first field alone: this one holds an address match
// list, that one a list of quoted names.
constexpr cfg_type_t cfg_type_denyaddresses = {"denyaddresses", cfg_parse_tuple,
                                               cfg_print_tuple, cfg_doc_tuple,
                                               &cfg_rep_tuple,  denyaddresses_fields};

constexpr cfg_tuplefielddef_t denyaliases_fields[] = {
    {"name", &cfg_type_namelist, 0},
    {"except-from", &cfg_type_optional_exceptionnames, 0},
    {nullptr, nullptr, 0},
};
// The first field is called "name" but holds a whole list. In deny-answer-aliases { "a.example";
// "b.example"; }; it has two elements and the exception field is empty.
constexpr cfg_type_t cfg_type_denyaliases = {"denyaliases", cfg_parse_tuple, cfg_print_tuple,
                                             cfg_doc_tuple, &cfg_rep_tuple,  denyaliases_fields};

// Elements are kept as strings. No algorithm name is looked up while parsing, so a misspelt one
// still gets through the grammar.
constexpr cfg_type_t cfg_type_algorithmlist = {
    "algorithmlist", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list,   &cfg_type_astring};

constexpr cfg_tuplefielddef_t disablealgorithm_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"algorithms", &cfg_type_algorithmlist, 0},
    {nullptr, nullptr, 0},
};
// Pairs one domain name with its list of algorithms. Further domains need further clauses, which
// is why disable-algorithms carries CFG_CLAUSE_MULTI in view_clauses.
constexpr cfg_type_t cfg_type_disablealgorithm = {"disablealgorithm", cfg_parse_tuple,
                                                  cfg_print_tuple,    cfg_doc_tuple,
                                                  &cfg_rep_tuple,     disablealgorithm_fields};

constexpr cfg_tuplefielddef_t mustbesecure_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"value", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
// The boolean is required, so "dnssec-must-be-secure example.com;" without yes or no is rejected.
// One clause covers one name, and the clause may repeat.
constexpr cfg_type_t cfg_type_mustbesecure = {"mustbesecure", cfg_parse_tuple, cfg_print_tuple,
                                              cfg_doc_tuple,  &cfg_rep_tuple,  mustbesecure_fields};

constexpr cfg_tuplefielddef_t lookaside_fields[] = {
    {"domain", &cfg_type_astring, 0},
    {"trust-anchor", &cfg_type_optional_trustanchor, 0},
    {nullptr, nullptr, 0},
};
// The domain is always present, while the trust anchor may be missing. Code that reads the tuple
// must allow for an absent second field.
constexpr cfg_type_t cfg_type_lookaside = {"lookaside",   cfg_parse_tuple, cfg_print_tuple,
                                           cfg_doc_tuple, &cfg_rep_tuple,  lookaside_fields};

constexpr cfg_tuplefielddef_t nameportiplist_fields[] = {
    {"port", &cfg_type_optional_port, 0},
    {"addresses", &cfg_type_bracketed_sockaddrnameportlist, 0},
    {nullptr, nullptr, 0},
};
// The port, when given, stands before the list and belongs to the whole of it. The list type comes
// from tarnconf.cc through tarnconf_p.h; it is not the address list used by cfg_type_portiplist.
constexpr cfg_type_t cfg_type_nameportiplist = {"nameportiplist", cfg_parse_tuple,
                                                cfg_print_tuple,  cfg_doc_tuple,
                                                &cfg_rep_tuple,   nameportiplist_fields};

// Each element is a cfg_type_sockaddr value, so a host name is not accepted in a list of this
// type.
constexpr cfg_type_t cfg_type_bracketed_sockaddrlist = {"bracketed_sockaddrlist",
                                                        cfg_parse_bracketed_list,
                                                        cfg_print_bracketed_list,
                                                        cfg_doc_bracketed_list,
                                                        &cfg_rep_list,
                                                        &cfg_type_sockaddr};

constexpr cfg_tuplefielddef_t portiplist_fields[] = {
    {"port", &cfg_type_optional_port, 0},
    {"addresses", &cfg_type_bracketed_sockaddrlist, 0},
    {nullptr, nullptr, 0},
};
// Shared by also-notify, forwarders and the resolver's listen-on in the logging grammar. Changing
// a field here changes the syntax and the stored form of all three.
constexpr cfg_type_t cfg_type_portiplist = {"portiplist",  cfg_parse_tuple, cfg_print_tuple,
                                            cfg_doc_tuple, &cfg_rep_tuple,  portiplist_fields};

constexpr cfg_tuplefielddef_t rrsetorderingelement_fields[] = {
    {"class", &cfg_type_optional_wild_class, 0},
    {"type", &cfg_type_optional_wild_type, 0},
    {"name", &cfg_type_optional_wild_name, 0},
    // Any word stands here; the checks require "order".
    {"order", &cfg_type_ustring, 0},
    {"ordering", &cfg_type_ustring, 0},
    {nullptr, nullptr, 0},
};
// Class, type and name may each be absent, but the last two words may not. The shortest element is
// therefore two words, such as "order cyclic", in which cyclic becomes the ordering field.
constexpr cfg_type_t cfg_type_rrsetorderingelement = {
    "rrsetorderingelement", cfg_parse_tuple, cfg_print_tuple,
    cfg_doc_tuple,          &cfg_rep_tuple,  rrsetorderingelement_fields};
// Holds any number of ordering elements in the order written. The clause itself does not carry
// CFG_CLAUSE_MULTI, so further rules go into the one list and not into a second rrset-order.
constexpr cfg_type_t cfg_type_rrsetorder = {
    "rrsetorder",  cfg_parse_bracketed_list,      cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list, &cfg_type_rrsetorderingelement};

// ---------------------------------------------------------------------------
// Tuples of the zone clauses.

constexpr cfg_tuplefielddef_t namesockaddrkeylist_fields[] = {
    {"port", &cfg_type_optional_port, 0},
    {"addresses", &cfg_type_bracketed_namesockaddrkeylist, 0},
    {nullptr, nullptr, 0},
};
// The name string, "sockaddrkeylist", is shorter than the identifier, so searching for one does
// not find the other. The masters clause uses this type; its list type comes from tarnconf.cc.
constexpr cfg_type_t cfg_type_namesockaddrkeylist = {"sockaddrkeylist", cfg_parse_tuple,
                                                     cfg_print_tuple,   cfg_doc_tuple,
                                                     &cfg_rep_tuple,    namesockaddrkeylist_fields};

constexpr cfg_tuplefielddef_t pubkey_fields[] = {
    {"flags", &cfg_type_uint32, 0},
    {"protocol", &cfg_type_uint32, 0},
    {"algorithm", &cfg_type_uint32, 0},
    {"key", &cfg_type_qstring, 0},
    {nullptr, nullptr, 0},
};
// The clause that uses this is marked obsolete, yet its value still has to be described in full so
// that the parser can get past it. The three numbers are plain 32-bit integers with no range set
// here, and the key must be quoted.
constexpr cfg_type_t cfg_type_pubkey = {"pubkey",      cfg_parse_tuple, cfg_print_tuple,
                                        cfg_doc_tuple, &cfg_rep_tuple,  pubkey_fields};

constexpr cfg_tuplefielddef_t validityinterval_fields[] = {
    {"validity", &cfg_type_uint32, 0},
    {"re-sign", &cfg_type_optional_uint32, 0},
    {nullptr, nullptr, 0},
};
// "sig-validity-interval 30 7;" stores 30 as validity and 7 as re-sign. With
// "sig-validity-interval 30;" the second field is absent, and the grammar supplies no default for
// it.
constexpr cfg_type_t cfg_type_validityinterval = {"validityinterval", cfg_parse_tuple,
                                                  cfg_print_tuple,    cfg_doc_tuple,
                                                  &cfg_rep_tuple,     validityinterval_fields};

// ---------------------------------------------------------------------------
// update-policy: the word local, or a braced list of grant rules
//   ( grant | deny ) <identity> <matchtype> [ <name> ] <rrtypelist>;
// A zonesub rule has no name: its match type tells the name field (through
// the parser's flag) to read nothing.

constexpr const char *matchtype_enums[] = {
    "name",    "subdomain",      "wildcard",     "self",     "selfsub",   "selfwild", "krb5-self",
    "ms-self", "krb5-subdomain", "ms-subdomain", "tcp-self", "6to4-self", "zonesub",  nullptr};

// Does the work of cfg_parse_enum and also tells the next field what to expect. The message passes
// through pctx->flags, which outlives this call, so parse_matchname must be the next to run.
static omu_result_t parse_matchtype(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    // A peek is enough to recognise the word and leaves it unread for cfg_parse_enum, which still
    // has to check and store it.
    omu_result_t result = cfg_peektoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    // Compared without regard to case, in line with how the enumeration matches. With an exact
    // comparison "ZoneSub" would be accepted as a match type but leave the flag unset, and the
    // first record type would be read as the name.
    if (pctx->token.type == omu_tokentype_string &&
        strcasecmp(pctx->token.value.as_textregion.base, "zonesub") == 0)
        pctx->flags |= CFG_PARSER_SKIPNAME;
    return cfg_parse_enum(pctx, type, ret);
}

// Carries the ordinary enumeration printer and doc function; reading is the one part that differs
// from the other word lists.
constexpr cfg_type_t cfg_type_matchtype = {"matchtype",  parse_matchtype, cfg_print_ustring,
                                           cfg_doc_enum, &cfg_rep_string, matchtype_enums};

static omu_result_t parse_matchname(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    (void)type;
    // The flag decides, not the token, because a name and a record type are both plain strings and
    // cannot be told apart by looking at them.
    if ((pctx->flags & CFG_PARSER_SKIPNAME) != 0) {
        // Cleared at once so that it covers one rule. If it stayed set, the next rule, say "grant
        // k name host A;", would get no name and host would land among its record types.
        pctx->flags &= ~CFG_PARSER_SKIPNAME;
        return cfg_parse_void(pctx, &cfg_type_void, ret);
    }
    // Every match type except zonesub needs a name, self included: in "grant k self A;" the A is
    // taken as the name and the list of types is empty.
    return cfg_parse_astring(pctx, &cfg_type_astring, ret);
}

// The brackets show the field as optional. They cannot say that the match type decides it, so the
// rule has to be known from parse_matchtype.
static void doc_matchname(cfg_printer_t *pctx, const cfg_type_t *type) {
    (void)type;
    cfg_print_cstr(pctx, "[ ");
    cfg_doc_obj(pctx, &cfg_type_ustring);
    cfg_print_cstr(pctx, " ]");
}

// Objects made are a qstring or a void, which print themselves.
constexpr cfg_type_t cfg_type_matchname = {"optional_matchname", parse_matchname, cfg_print_ustring,
                                           doc_matchname,        &cfg_rep_string, nullptr};

// The record types: strings up to the semicolon, possibly none.
constexpr cfg_type_t cfg_type_rrtypelist = {"rrtypelist",        cfg_parse_spacelist,
                                            cfg_print_spacelist, cfg_doc_terminal,
                                            &cfg_rep_list,       &cfg_type_astring};

// The order matters beyond the syntax: matchtype must stand directly before name, since it sets
// the flag that parse_matchname tests and clears.
constexpr cfg_tuplefielddef_t grant_fields[] = {
    {"mode", &cfg_type_mode, 0},           {"identity", &cfg_type_astring, 0},
    {"matchtype", &cfg_type_matchtype, 0}, {"name", &cfg_type_matchname, 0},
    {"types", &cfg_type_rrtypelist, 0},    {nullptr, nullptr, 0},
};
// "grant k zonesub A TXT;" becomes mode grant, identity k, match type zonesub, a void name and the
// types A and TXT. "deny k name host A;" fills the name with host and leaves one type.
constexpr cfg_type_t cfg_type_grant = {"grant",       cfg_parse_tuple, cfg_print_tuple,
                                       cfg_doc_tuple, &cfg_rep_tuple,  grant_fields};

// Three outcomes: an opening brace gives a list of rules, the word local gives a string, and any
// other token gives an error. Code that reads the value must tell the string from the list before
// walking it.
static omu_result_t parse_updatepolicy(cfg_parser_t *pctx, const cfg_type_t *type,
                                       cfg_obj_t **ret) {
    // This consumes the token instead of peeking at it. The local branch needs nothing more, but
    // the other two have to put the token back.
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == '{') {
        // The list parser reads the opening brace itself, so it must find it unread. It takes type
        // because the element type, cfg_type_grant, is in its last member.
        cfg_ungettoken(pctx);
        return cfg_parse_bracketed_list(pctx, type, ret);
    }
    // Only an unquoted word counts, since a quoted one has a different token type. The length 5
    // given below is that of "local" and must change with the word.
    if (pctx->token.type == omu_tokentype_string &&
        strcasecmp(pctx->token.value.as_textregion.base, "local") == 0) {
        // Stored in lower case whatever the case written.
        return cfg_create_string(pctx, "local", 5, &cfg_type_ustring, ret);
    }
    // No report of its own: the top level says "parsing failed" when
    // nothing else explained the failure.
    cfg_ungettoken(pctx);
    return OMU_R_UNEXPECTEDTOKEN;
}

// Writes both forms by hand and takes the rule syntax from the element type, so a change to
// grant_fields shows up here without an edit.
static void doc_updatepolicy(cfg_printer_t *pctx, const cfg_type_t *type) {
    cfg_print_cstr(pctx, "( local | { ");
    cfg_doc_obj(pctx, static_cast<const cfg_type_t *>(type->of));
    cfg_print_cstr(pctx, "; ... }");
    cfg_print_cstr(pctx, " )");
}

// The list printer and list representation describe the braced form. The word local is created as
// cfg_type_ustring and so carries a type of its own.
constexpr cfg_type_t cfg_type_updatepolicy = {
    "update_policy",  parse_updatepolicy, cfg_print_bracketed_list,
    doc_updatepolicy, &cfg_rep_list,      &cfg_type_grant};

// ---------------------------------------------------------------------------
// Clauses only in views.

constexpr cfg_clausedef_t view_only_clauses[] = {
    {"match-clients", &cfg_type_bracketed_aml, 0},
    {"match-destinations", &cfg_type_bracketed_aml, 0},
    {"match-recursive-only", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};

// Clauses of views and of the options block.
constexpr cfg_clausedef_t view_clauses[] = {
    {"acache-cleaning-interval", &cfg_type_uint32, 0},
    {"acache-enable", &cfg_type_boolean, 0},
    {"additional-from-auth", &cfg_type_boolean, 0},
    {"additional-from-cache", &cfg_type_boolean, 0},
    {"allow-query-cache", &cfg_type_bracketed_aml, 0},
    {"allow-query-cache-on", &cfg_type_bracketed_aml, 0},
    {"allow-recursion", &cfg_type_bracketed_aml, 0},
    {"allow-recursion-on", &cfg_type_bracketed_aml, 0},
    {"allow-v6-synthesis", &cfg_type_bracketed_aml, CFG_CLAUSE_OBSOLETE},
    {"attach-cache", &cfg_type_astring, 0},
    {"auth-nxdomain", &cfg_type_boolean, CFG_CLAUSE_NEWDEFAULT},
    {"cache-file", &cfg_type_qstring, 0},
    {"check-names", &cfg_type_checknames, CFG_CLAUSE_MULTI},
    {"cleaning-interval", &cfg_type_uint32, 0},
    {"clients-per-query", &cfg_type_uint32, 0},
    {"deny-answer-addresses", &cfg_type_denyaddresses, 0},
    {"deny-answer-aliases", &cfg_type_denyaliases, 0},
    {"disable-algorithms", &cfg_type_disablealgorithm, CFG_CLAUSE_MULTI},
    {"disable-empty-zone", &cfg_type_astring, CFG_CLAUSE_MULTI},
    {"dnssec-accept-expired", &cfg_type_boolean, 0},
    {"dnssec-enable", &cfg_type_boolean, 0},
    {"dnssec-lookaside", &cfg_type_lookaside, CFG_CLAUSE_MULTI},
    {"dnssec-must-be-secure", &cfg_type_mustbesecure, CFG_CLAUSE_MULTI},
    {"dnssec-validation", &cfg_type_boolean, 0},
    {"dual-stack-servers", &cfg_type_nameportiplist, 0},
    {"edns-udp-size", &cfg_type_uint32, 0},
    {"empty-contact", &cfg_type_astring, 0},
    {"empty-server", &cfg_type_astring, 0},
    {"empty-zones-enable", &cfg_type_boolean, 0},
    {"fetch-glue", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"ixfr-from-differences", &cfg_type_ixfrdifftype, 0},
    {"lame-ttl", &cfg_type_uint32, 0},
    {"max-acache-size", &cfg_type_sizenodefault, 0},
    {"max-cache-size", &cfg_type_sizenodefault, 0},
    {"max-cache-ttl", &cfg_type_uint32, 0},
    {"max-clients-per-query", &cfg_type_uint32, 0},
    {"max-ncache-ttl", &cfg_type_uint32, 0},
    {"max-udp-size", &cfg_type_uint32, 0},
    {"min-roots", &cfg_type_uint32, CFG_CLAUSE_NOTIMP},
    {"minimal-responses", &cfg_type_boolean, 0},
    {"preferred-glue", &cfg_type_astring, 0},
    {"provide-ixfr", &cfg_type_boolean, 0},
    {"query-source", &cfg_type_querysource4, 0},
    {"query-source-v6", &cfg_type_querysource6, 0},
    {"queryport-pool-ports", &cfg_type_uint32, CFG_CLAUSE_OBSOLETE},
    {"queryport-pool-updateinterval", &cfg_type_uint32, CFG_CLAUSE_OBSOLETE},
    {"recursion", &cfg_type_boolean, 0},
    {"request-ixfr", &cfg_type_boolean, 0},
    {"request-nsid", &cfg_type_boolean, 0},
    {"rfc2308-type1", &cfg_type_boolean, CFG_CLAUSE_NYI},
    {"root-delegation-only", &cfg_type_optional_exclude, 0},
    {"rrset-order", &cfg_type_rrsetorder, 0},
    {"sortlist", &cfg_type_bracketed_aml, 0},
    {"suppress-initial-notify", &cfg_type_boolean, CFG_CLAUSE_NYI},
    {"topology", &cfg_type_bracketed_aml, CFG_CLAUSE_NOTIMP},
    {"transfer-format", &cfg_type_transferformat, 0},
    {"use-queryport-pool", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"zero-no-soa-ttl-cache", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
// Fifty-eight clauses plus the terminating null row. The build stops when a row is added or
// dropped without changing the number. It counts rows and nothing else, so a misspelt or doubled
// name passes.
static_assert(sizeof(view_clauses) / sizeof(view_clauses[0]) == 58 + 1);

// Clauses only in zones.
constexpr cfg_clausedef_t zone_only_clauses[] = {
    {"type", &cfg_type_zonetype, 0},
    {"file", &cfg_type_qstring, 0},
    {"journal", &cfg_type_qstring, 0},
    {"ixfr-base", &cfg_type_qstring, CFG_CLAUSE_OBSOLETE},
    {"ixfr-tmp-file", &cfg_type_qstring, CFG_CLAUSE_OBSOLETE},
    {"masters", &cfg_type_namesockaddrkeylist, 0},
    {"pubkey", &cfg_type_pubkey, CFG_CLAUSE_MULTI | CFG_CLAUSE_OBSOLETE},
    {"update-policy", &cfg_type_updatepolicy, 0},
    {"database", &cfg_type_astring, 0},
    {"delegation-only", &cfg_type_boolean, 0},
    // In a zone check-names and ixfr-from-differences take simpler values
    // than the view clauses of the same names.
    {"check-names", &cfg_type_checkmode, 0},
    {"ixfr-from-differences", &cfg_type_boolean, 0},
    {"auto-dnssec", &cfg_type_autodnssec, 0},
    {nullptr, nullptr, 0},
};

// Clauses of zones, views and the options block.
constexpr cfg_clausedef_t zone_clauses[] = {
    {"allow-notify", &cfg_type_bracketed_aml, 0},
    {"allow-query", &cfg_type_bracketed_aml, 0},
    {"allow-query-on", &cfg_type_bracketed_aml, 0},
    {"allow-transfer", &cfg_type_bracketed_aml, 0},
    {"allow-update", &cfg_type_bracketed_aml, 0},
    {"allow-update-forwarding", &cfg_type_bracketed_aml, 0},
    {"also-notify", &cfg_type_portiplist, 0},
    {"alt-transfer-source", &cfg_type_sockaddr4wild, 0},
    {"alt-transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {"check-dup-records", &cfg_type_checkmode, 0},
    {"check-integrity", &cfg_type_boolean, 0},
    {"check-mx", &cfg_type_checkmode, 0},
    {"check-mx-cname", &cfg_type_checkmode, 0},
    {"check-sibling", &cfg_type_boolean, 0},
    {"check-srv-cname", &cfg_type_checkmode, 0},
    {"check-wildcard", &cfg_type_boolean, 0},
    {"dialup", &cfg_type_dialuptype, 0},
    {"dnssec-dnskey-kskonly", &cfg_type_boolean, 0},
    {"dnssec-secure-to-insecure", &cfg_type_boolean, 0},
    {"forward", &cfg_type_forwardtype, 0},
    {"forwarders", &cfg_type_portiplist, 0},
    {"key-directory", &cfg_type_qstring, 0},
    {"maintain-ixfr-base", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"masterfile-format", &cfg_type_masterformat, 0},
    {"max-ixfr-log-size", &cfg_type_size, CFG_CLAUSE_OBSOLETE},
    {"max-journal-size", &cfg_type_sizenodefault, 0},
    {"max-refresh-time", &cfg_type_uint32, 0},
    {"max-retry-time", &cfg_type_uint32, 0},
    {"max-transfer-idle-in", &cfg_type_uint32, 0},
    {"max-transfer-idle-out", &cfg_type_uint32, 0},
    {"max-transfer-time-in", &cfg_type_uint32, 0},
    {"max-transfer-time-out", &cfg_type_uint32, 0},
    {"min-refresh-time", &cfg_type_uint32, 0},
    {"min-retry-time", &cfg_type_uint32, 0},
    {"multi-master", &cfg_type_boolean, 0},
    {"notify", &cfg_type_notifytype, 0},
    {"notify-delay", &cfg_type_uint32, 0},
    {"notify-source", &cfg_type_sockaddr4wild, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, 0},
    {"notify-to-soa", &cfg_type_boolean, 0},
    {"nsec3-test-zone", &cfg_type_boolean, CFG_CLAUSE_TESTONLY},
    {"sig-signing-nodes", &cfg_type_uint32, 0},
    {"sig-signing-signatures", &cfg_type_uint32, 0},
    {"sig-signing-type", &cfg_type_uint32, 0},
    {"sig-validity-interval", &cfg_type_validityinterval, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {"try-tcp-refresh", &cfg_type_boolean, 0},
    {"update-check-ksk", &cfg_type_boolean, 0},
    {"use-alt-transfer-source", &cfg_type_boolean, 0},
    {"zero-no-soa-ttl", &cfg_type_boolean, 0},
    {"zone-statistics", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
// Fifty-two clauses plus the null row. A clause added here is accepted in zones and also in views,
// because both lists of clause sets below include this table; one meant for zones alone belongs in
// zone_only_clauses.
static_assert(sizeof(zone_clauses) / sizeof(zone_clauses[0]) == 52 + 1);

// ---------------------------------------------------------------------------
// The view and zone statements.

constexpr const cfg_clausedef_t *viewopts_clausesets[] = {
    view_only_clauses, tarnsrvconf_or_view_clauses,        view_clauses,
    zone_clauses,      dynamically_loadable_zones_clauses, nullptr};
// A view accepts the clauses of five tables. Two of them are defined in tarnconf.cc and declared
// without a length, so the walk over each table has to rely on its null row. zone_only_clauses is
// left out, which keeps a single meaning for check-names in a view.
constexpr cfg_type_t cfg_type_viewopts = {"view",      cfg_parse_map, cfg_print_map,
                                          cfg_doc_map, &cfg_rep_map,  viewopts_clausesets};

// view_clauses must stay out of this list. It would bring second definitions of check-names and
// ixfr-from-differences whose values have another form than the zone's own.
constexpr const cfg_clausedef_t *zoneopts_clausesets[] = {zone_only_clauses, zone_clauses, nullptr};
// The braced part of a zone statement, without name and class. All clauses are optional as far as
// the tables go; nothing here demands even the type clause.
constexpr cfg_type_t cfg_type_zoneopts = {"zoneopts",  cfg_parse_map, cfg_print_map,
                                          cfg_doc_map, &cfg_rep_map,  zoneopts_clausesets};

constexpr cfg_tuplefielddef_t view_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"class", &cfg_type_optional_class, 0},
    {"options", &cfg_type_viewopts, 0},
    {nullptr, nullptr, 0},
};
// The whole statement: name, optional class, then the braced options as the third field. Clauses
// such as recursion are therefore found inside the options map and not in this tuple. It is
// visible to other files through its declaration in tarnconf_p.h.
constexpr cfg_type_t cfg_type_view = {"view",        cfg_parse_tuple, cfg_print_tuple,
                                      cfg_doc_tuple, &cfg_rep_tuple,  view_fields};

constexpr cfg_tuplefielddef_t zone_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"class", &cfg_type_optional_class, 0},
    {"options", &cfg_type_zoneopts, 0},
    {nullptr, nullptr, 0},
};
// Has the same shape as a view, with the zone's own options map in third place. The name is kept
// as a string and is not checked as a domain name by this table, so code that uses the zone has to
// convert it and handle a bad one.
constexpr cfg_type_t cfg_type_zone = {"zone",        cfg_parse_tuple, cfg_print_tuple,
                                      cfg_doc_tuple, &cfg_rep_tuple,  zone_fields};
