// The grammar of the daemon's top-level statements and global options
// block, the statement types that stand only there (acl, masters, key,
// trust anchors, dlz), and the small grammars of the control client's
// configuration, the key files and the trust-anchor file.
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>

#include "tarnconf_p.h"

// Every clause set below is one table in printing order: the printer writes
// a map's clauses in the order of its clause sets and of their rows.

// ---------------------------------------------------------------------------
// acl <string> { <address_match_element>; ... }

constexpr cfg_tuplefielddef_t acl_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"value", &cfg_type_bracketed_aml, 0},
    {nullptr, nullptr, 0},
};
// The last slot of a type holds the data its functions work from: a field table for a tuple, the
// element type for a list, a clause-set array for a map. One slot takes all three kinds of
// pointer, so the compiler cannot tell when it does not fit the functions beside it; change the
// two together. The table travels as a bare pointer without a length, which is why the row of
// nulls must end it.
constexpr cfg_type_t cfg_type_acl = {"acl",         cfg_parse_tuple, cfg_print_tuple,
                                     cfg_doc_tuple, &cfg_rep_tuple,  acl_fields};

// ---------------------------------------------------------------------------
// masters <string> [ port <integer> ] { <element> [ key <string> ]; ... }

constexpr cfg_tuplefielddef_t namesockaddrkey_fields[] = {
    {"masterselement", &cfg_type_masterselement, 0},
    {"key", &cfg_type_optional_keyref, 0},
    {nullptr, nullptr, 0},
};
// One element of a masters list. The key belongs to the element and not to the list, so two
// servers in one list can use different keys, and an element without a key still has both fields.
constexpr cfg_type_t cfg_type_namesockaddrkey = {"namesockaddrkey", cfg_parse_tuple,
                                                 cfg_print_tuple,   cfg_doc_tuple,
                                                 &cfg_rep_tuple,    namesockaddrkey_fields};

// For a list the last slot is the type of one element, not a table, so no null row is involved.
// The braces and the separators belong to the list functions; the element type describes only what
// stands between them.
constexpr cfg_type_t cfg_type_bracketed_namesockaddrkeylist = {"bracketed_namesockaddrkeylist",
                                                               cfg_parse_bracketed_list,
                                                               cfg_print_bracketed_list,
                                                               cfg_doc_bracketed_list,
                                                               &cfg_rep_list,
                                                               &cfg_type_namesockaddrkey};

// Fields are positional: the port can stand only between the name and the opening brace, as in
// "masters m port 5353 { ... }". When it is left out its field is still there, holding the void
// object that absent optional values share, so code reading the tuple has to test for void before
// it takes a number.
constexpr cfg_tuplefielddef_t masters_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"port", &cfg_type_optional_port, 0},
    {"addresses", &cfg_type_bracketed_namesockaddrkeylist, 0},
    {nullptr, nullptr, 0},
};
// The top-level table marks this statement as one that may repeat, so a file can define several
// lists, each told apart by its name field. Nothing in this grammar compares those names.
constexpr cfg_type_t cfg_type_masters = {"masters",     cfg_parse_tuple, cfg_print_tuple,
                                         cfg_doc_tuple, &cfg_rep_tuple,  masters_fields};

// ---------------------------------------------------------------------------
// key <string> { algorithm <string>; secret <string>; }

constexpr cfg_clausedef_t key_clauses[] = {
    {"algorithm", &cfg_type_astring, 0},
    {"secret", &cfg_type_astring, 0},
    {nullptr, nullptr, 0},
};
// The parser's secret guard goes by the clause name "secret". Renaming that row, or adding a
// second clause for secret material under another name, would leave its value outside the guard,
// and error reports could then quote the token itself.
constexpr const cfg_clausedef_t *key_clausesets[] = {key_clauses, nullptr};
// The name before the brace is read by the named-map parser and is no row of the clause table.
// Neither clause carries the multi flag, so a key holds at most one algorithm and one secret. The
// daemon's file, the control client's file and the key files all use this one type, so a change
// here reaches each of them.
constexpr cfg_type_t cfg_type_key = {"key",       cfg_parse_named_map, cfg_print_map,
                                     cfg_doc_map, &cfg_rep_map,        key_clausesets};

// ---------------------------------------------------------------------------
// Trust anchors: trusted-keys and managed-keys.

constexpr cfg_tuplefielddef_t dnsseckey_fields[] = {
    {"name", &cfg_type_astring, 0},    {"flags", &cfg_type_uint32, 0},
    {"protocol", &cfg_type_uint32, 0}, {"algorithm", &cfg_type_uint32, 0},
    {"key", &cfg_type_qstring, 0},     {nullptr, nullptr, 0},
};
// One trusted key on one line, for example: example.org 257 3 8 "..." with flags 257, protocol 3
// and algorithm 8. The three numbers are plain 32-bit integers to this table, although the DNSKEY
// record keeps flags in 16 bits and the other two in 8; the table does not express those limits.
constexpr cfg_type_t cfg_type_dnsseckey = {"dnsseckey",   cfg_parse_tuple, cfg_print_tuple,
                                           cfg_doc_tuple, &cfg_rep_tuple,  dnsseckey_fields};
// The list type serves both the daemon's file and the trust-anchor file. Both tables let the
// statement repeat, so anchors may be spread over several lists, and a reader has to walk the
// lists and then the keys in each.
constexpr cfg_type_t cfg_type_dnsseckeys = {
    "dnsseckeys",  cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list, &cfg_type_dnsseckey};

// The init word is any word to the grammar; the checks and the daemon
// require "initial-key".
constexpr cfg_tuplefielddef_t managedkey_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"init", &cfg_type_ustring, 0},
    {"flags", &cfg_type_uint32, 0},
    {"protocol", &cfg_type_uint32, 0},
    {"algorithm", &cfg_type_uint32, 0},
    {"key", &cfg_type_qstring, 0},
    {nullptr, nullptr, 0},
};
// Same line as a trusted key with one word more after the name: example.org initial-key 257 3 8
// "...". The extra field moves the numbers one place to the right, so the two field tables cannot
// be swapped, and fields are better fetched by name than by position.
constexpr cfg_type_t cfg_type_managedkey = {"managedkey",  cfg_parse_tuple, cfg_print_tuple,
                                            cfg_doc_tuple, &cfg_rep_tuple,  managedkey_fields};
// Kept apart from the trusted-key list, because its elements have six fields where the other has
// five. The two statements stand side by side in the same clause sets, and the statement name
// alone decides which element layout is read.
constexpr cfg_type_t cfg_type_managedkeys = {
    "managedkeys", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list, &cfg_type_managedkey};

// ---------------------------------------------------------------------------
// dlz <string> { database <string>; }

constexpr cfg_clausedef_t dynamically_loadable_zones_clauses[] = {
    {"database", &cfg_type_astring, 0},
    {nullptr, nullptr, 0},
};
// An array of clause tables with a single member. Map types take this array even for one table,
// and its own null pointer ends it, separately from the null row that ends the table inside.
constexpr const cfg_clausedef_t *dynamically_loadable_zones_clausesets[] = {
    dynamically_loadable_zones_clauses, nullptr};
// Only the braces and their content; the name in front is a field of the tuple below.
constexpr cfg_type_t cfg_type_dynamically_loadable_zones_opts = {
    "dynamically_loadable_zones_opts",    cfg_parse_map, cfg_print_map, cfg_doc_map, &cfg_rep_map,
    dynamically_loadable_zones_clausesets};

// The name and the block are two tuple fields here, whereas a key statement is one map that
// carries its name. Code reading this statement must therefore fetch the options field first and
// look up the database clause in that.
constexpr cfg_tuplefielddef_t dynamically_loadable_zones_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"options", &cfg_type_dynamically_loadable_zones_opts, 0},
    {nullptr, nullptr, 0},
};
// Its row in the shared statement table has no multi flag, so one level, be it the top of the file
// or a single view, takes at most one of these, unlike the zone and key rows beside it.
constexpr cfg_type_t cfg_type_dynamically_loadable_zones = {
    "dlz",         cfg_parse_tuple, cfg_print_tuple,
    cfg_doc_tuple, &cfg_rep_tuple,  dynamically_loadable_zones_fields};

// ---------------------------------------------------------------------------
// Value types of the options block.

constexpr cfg_type_t cfg_type_bracketed_portlist = {"bracketed_sockaddrlist",
                                                    cfg_parse_bracketed_list,
                                                    cfg_print_bracketed_list,
                                                    cfg_doc_bracketed_list,
                                                    &cfg_rep_list,
                                                    &cfg_type_portrange};

// As in the masters statement, the optional port comes before the brace and leaves the void object
// when absent: "listen-on { any; }" has a void port, "listen-on port 5353 { any; }" has 5353.
constexpr cfg_tuplefielddef_t listenon_fields[] = {
    {"port", &cfg_type_optional_port, 0},
    {"acl", &cfg_type_bracketed_aml, 0},
    {nullptr, nullptr, 0},
};
// Both listen-on and listen-on-v6 use this type, so the grammar reads them alike, and only the
// clause name tells which address family is meant. Both may repeat, which allows a different match
// list for each port.
constexpr cfg_type_t cfg_type_listenon = {"listenon",    cfg_parse_tuple, cfg_print_tuple,
                                          cfg_doc_tuple, &cfg_rep_tuple,  listenon_fields};

// The name must be a quoted string here, while the names of acl, masters and key statements use
// the type that also takes a bare word.
constexpr cfg_tuplefielddef_t tkey_dhkey_fields[] = {
    {"name", &cfg_type_qstring, 0},
    {"keyid", &cfg_type_uint32, 0},
    {nullptr, nullptr, 0},
};
constexpr cfg_type_t cfg_type_tkey_dhkey = {"tkey-dhkey",  cfg_parse_tuple, cfg_print_tuple,
                                            cfg_doc_tuple, &cfg_rep_tuple,  tkey_dhkey_fields};

// ---------------------------------------------------------------------------
// The global options block: its own clauses, then every view clause and
// every zone clause as the default for all views and zones.

constexpr cfg_clausedef_t options_clauses[] = {
    {"use-v4-udp-ports", &cfg_type_bracketed_portlist, 0},
    {"use-v6-udp-ports", &cfg_type_bracketed_portlist, 0},
    {"avoid-v4-udp-ports", &cfg_type_bracketed_portlist, 0},
    {"avoid-v6-udp-ports", &cfg_type_bracketed_portlist, 0},
    {"tarnkeys-file", &cfg_type_qstring, 0},
    {"blackhole", &cfg_type_bracketed_aml, 0},
    {"coresize", &cfg_type_size, 0},
    {"datasize", &cfg_type_size, 0},
    {"session-keyfile", &cfg_type_qstringornone, 0},
    {"session-keyname", &cfg_type_astring, 0},
    {"session-keyalg", &cfg_type_astring, 0},
    {"deallocate-on-exit", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"directory", &cfg_type_qstring, CFG_CLAUSE_CALLBACK},
    {"dump-file", &cfg_type_qstring, 0},
    {"fake-iquery", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"files", &cfg_type_size, 0},
    {"has-old-clients", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"heartbeat-interval", &cfg_type_uint32, 0},
    {"host-statistics", &cfg_type_boolean, CFG_CLAUSE_NOTIMP},
    {"host-statistics-max", &cfg_type_uint32, CFG_CLAUSE_NOTIMP},
    {"hostname", &cfg_type_qstringornone, 0},
    {"interface-interval", &cfg_type_uint32, 0},
    {"listen-on", &cfg_type_listenon, CFG_CLAUSE_MULTI},
    {"listen-on-v6", &cfg_type_listenon, CFG_CLAUSE_MULTI},
    {"managed-keys-directory", &cfg_type_qstring, 0},
    {"match-mapped-addresses", &cfg_type_boolean, 0},
    {"memstatistics-file", &cfg_type_qstring, 0},
    {"memstatistics", &cfg_type_boolean, 0},
    {"multiple-cnames", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"tarnsrv-xfer", &cfg_type_qstring, CFG_CLAUSE_OBSOLETE},
    {"pid-file", &cfg_type_qstringornone, 0},
    // The daemon listens on this port: checked like every other port.
    {"port", &cfg_type_port, 0},
    {"querylog", &cfg_type_boolean, 0},
    {"recursing-file", &cfg_type_qstring, 0},
    {"random-device", &cfg_type_qstring, 0},
    {"recursive-clients", &cfg_type_uint32, 0},
    {"reserved-sockets", &cfg_type_uint32, 0},
    {"serial-queries", &cfg_type_uint32, CFG_CLAUSE_OBSOLETE},
    {"serial-query-rate", &cfg_type_uint32, 0},
    {"server-id", &cfg_type_serverid, 0},
    {"stacksize", &cfg_type_size, 0},
    {"statistics-file", &cfg_type_qstring, 0},
    {"statistics-interval", &cfg_type_uint32, CFG_CLAUSE_NYI},
    {"tcp-clients", &cfg_type_uint32, 0},
    {"tcp-listen-queue", &cfg_type_uint32, 0},
    {"tkey-dhkey", &cfg_type_tkey_dhkey, 0},
    {"tkey-gssapi-credential", &cfg_type_qstring, 0},
    {"tkey-domain", &cfg_type_qstring, 0},
    {"transfers-per-ns", &cfg_type_uint32, 0},
    {"transfers-in", &cfg_type_uint32, 0},
    {"transfers-out", &cfg_type_uint32, 0},
    {"treat-cr-as-space", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"use-id-pool", &cfg_type_boolean, CFG_CLAUSE_OBSOLETE},
    {"use-ixfr", &cfg_type_boolean, 0},
    {"version", &cfg_type_qstringornone, 0},
    {"flush-zones-on-shutdown", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
// Ties the table to its expected size: 56 clauses and the closing null row, 57 elements. A row
// lost or doubled in an edit stops the build; adding one on purpose means raising the 56. The
// check counts only, so it does not notice rows that changed places, which would change the
// printed order.
static_assert(sizeof(options_clauses) / sizeof(options_clauses[0]) == 56 + 1);

// Reusing the view and zone tables whole means that a clause added to either is accepted in the
// options block as well, with the same type and flags. The order of the three also decides
// printing: global clauses come first, then view defaults, then zone defaults.
constexpr const cfg_clausedef_t *options_clausesets[] = {options_clauses, view_clauses,
                                                         zone_clauses, nullptr};
// Reads a block in braces, and its row at the top level has no multi flag, so a file holds at most
// one. Clauses marked obsolete or not implemented keep a full row with a value type, so their
// names and the shape of their values remain part of the grammar.
constexpr cfg_type_t cfg_type_options = {"options",   cfg_parse_map, cfg_print_map,
                                         cfg_doc_map, &cfg_rep_map,  options_clausesets};

// ---------------------------------------------------------------------------
// The daemon's file.

// Statements only at the top level.
constexpr cfg_clausedef_t tarnsrvconf_clauses[] = {
    {"options", &cfg_type_options, 0},
    {"controls", &cfg_type_controls, CFG_CLAUSE_MULTI},
    {"acl", &cfg_type_acl, CFG_CLAUSE_MULTI},
    {"masters", &cfg_type_masters, CFG_CLAUSE_MULTI},
    {"logging", &cfg_type_logging, 0},
    {"view", &cfg_type_view, CFG_CLAUSE_MULTI},
    {"skiff", &cfg_type_skiff, CFG_CLAUSE_MULTI},
    {"statistics-channels", &cfg_type_statschannels, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};

// Statements at the top level and inside views.
constexpr cfg_clausedef_t tarnsrvconf_or_view_clauses[] = {
    {"key", &cfg_type_key, CFG_CLAUSE_MULTI},
    {"zone", &cfg_type_zone, CFG_CLAUSE_MULTI},
    {"dlz", &cfg_type_dynamically_loadable_zones, 0},
    {"server", &cfg_type_server, CFG_CLAUSE_MULTI},
    {"trusted-keys", &cfg_type_dnsseckeys, CFG_CLAUSE_MULTI},
    {"managed-keys", &cfg_type_managedkeys, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};

// The second table is separate so that it can be shared with views. For printing the two run on as
// one: a file that has a zone before its options block is printed with options first, and keys
// come after every view and logging statement.
constexpr const cfg_clausedef_t *tarnsrvconf_clausesets[] = {tarnsrvconf_clauses,
                                                             tarnsrvconf_or_view_clauses, nullptr};
// The root type of the daemon's grammar. It uses the map-body functions, since the statements of a
// file stand without braces around them, while the nested blocks use the braced map functions.
// Parser and printer must be of the same kind, or printed text would not read back.
constexpr cfg_type_t cfg_type_tarnsrvconf = {"tarnsrvconf",     cfg_parse_mapbody,
                                             cfg_print_mapbody, cfg_doc_mapbody,
                                             &cfg_rep_map,      tarnsrvconf_clausesets};

// ---------------------------------------------------------------------------
// The control client's tarnctl.conf.

constexpr cfg_type_t cfg_type_bracketed_sockaddrnameportlist = {"bracketed_sockaddrnameportlist",
                                                                cfg_parse_bracketed_list,
                                                                cfg_print_bracketed_list,
                                                                cfg_doc_bracketed_list,
                                                                &cfg_rep_list,
                                                                &cfg_type_sockaddrnameport};

// The key clause is a plain string that names a key statement; the grammar neither looks it up nor
// requires that it exists. The two source addresses have types of their own, one per family, so
// each clause takes only its own kind of address.
constexpr cfg_clausedef_t tarnctlconf_server_clauses[] = {
    {"key", &cfg_type_astring, 0},
    // The client connects to this port: checked like every other port.
    {"port", &cfg_type_port, 0},
    {"source-address", &cfg_type_netaddr4wild, 0},
    {"source-address-v6", &cfg_type_netaddr6wild, 0},
    {"addresses", &cfg_type_bracketed_sockaddrnameportlist, 0},
    {nullptr, nullptr, 0},
};
// Must stay at one fixed address for as long as a parser runs: parsers find the clause-name index
// of a map by the address of its clause-set array. Namespace scope gives it that lifetime, as it
// does for the other arrays here.
constexpr const cfg_clausedef_t *tarnctlconf_server_clausesets[] = {tarnctlconf_server_clauses,
                                                                    nullptr};
// The server's name stands before the brace, as with a key statement, and the statement may repeat
// in the client's file.
constexpr cfg_type_t cfg_type_tarnctlconf_server = {
    "tarnctlconf_server", cfg_parse_named_map, cfg_print_map,
    cfg_doc_map,          &cfg_rep_map,        tarnctlconf_server_clausesets};

// Four of these mirror clauses of the server statement, under the same types: key, port and the
// two source addresses. If the type of one changes, its counterpart should change too, so that a
// value valid in one place stays valid in the other. The addresses clause has no default here.
constexpr cfg_clausedef_t tarnctlconf_options_clauses[] = {
    {"default-key", &cfg_type_astring, 0},
    {"default-port", &cfg_type_port, 0},
    {"default-server", &cfg_type_astring, 0},
    {"default-source-address", &cfg_type_netaddr4wild, 0},
    {"default-source-address-v6", &cfg_type_netaddr6wild, 0},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *tarnctlconf_options_clausesets[] = {tarnctlconf_options_clauses,
                                                                     nullptr};
// Shares the statement name "options" with the daemon's block but none of its clauses. Which of
// the two applies depends on the root type the parse starts from.
constexpr cfg_type_t cfg_type_tarnctlconf_options = {
    "tarnctlconf_options", cfg_parse_map, cfg_print_map,
    cfg_doc_map,           &cfg_rep_map,  tarnctlconf_options_clausesets};

// Keys and servers may repeat, options may not. Keys are printed before the servers that name
// them, whatever their order in the file read.
constexpr cfg_clausedef_t tarnctlconf_clauses[] = {
    {"key", &cfg_type_key, CFG_CLAUSE_MULTI},
    {"server", &cfg_type_tarnctlconf_server, CFG_CLAUSE_MULTI},
    {"options", &cfg_type_tarnctlconf_options, 0},
    {nullptr, nullptr, 0},
};
constexpr const cfg_clausedef_t *tarnctlconf_clausesets[] = {tarnctlconf_clauses, nullptr};
// Root of the client's grammar, again a body without braces. It contains no daemon statement apart
// from key, so a daemon configuration is not a valid file for the client.
constexpr cfg_type_t cfg_type_tarnctlconf = {"tarnctlconf",     cfg_parse_mapbody,
                                             cfg_print_mapbody, cfg_doc_mapbody,
                                             &cfg_rep_map,      tarnctlconf_clausesets};

// ---------------------------------------------------------------------------
// Key files: one key statement, which may not repeat. The control key file
// and the session key file share the clause set and differ only in name.

constexpr cfg_clausedef_t tarnctlkey_clauses[] = {
    {"key", &cfg_type_key, 0},
    {nullptr, nullptr, 0},
};
// Shared by the two root types below. As the index of clause names belongs to the array and not to
// the type, both also share one index.
constexpr const cfg_clausedef_t *tarnctlkey_clausesets[] = {tarnctlkey_clauses, nullptr};
// Differs from the client's own file in the flag of its key row: there several keys are allowed,
// here a second one is an error.
constexpr cfg_type_t cfg_type_tarnctlkey = {"tarnctlkey",      cfg_parse_mapbody,
                                            cfg_print_mapbody, cfg_doc_mapbody,
                                            &cfg_rep_map,      tarnctlkey_clausesets};
// The separate type name lets the two files be told apart by type, though they accept exactly the
// same text. A clause added to the shared table would show up in both.
constexpr cfg_type_t cfg_type_sessionkey = {"sessionkey",      cfg_parse_mapbody,
                                            cfg_print_mapbody, cfg_doc_mapbody,
                                            &cfg_rep_map,      tarnctlkey_clausesets};

// ---------------------------------------------------------------------------
// The trust-anchor file.

constexpr cfg_clausedef_t tarnkeys_clauses[] = {
    {"trusted-keys", &cfg_type_dnsseckeys, CFG_CLAUSE_MULTI},
    {"managed-keys", &cfg_type_managedkeys, CFG_CLAUSE_MULTI},
    {nullptr, nullptr, 0},
};
// These two rows repeat the ones in the daemon's shared statement table, with the same types and
// flags, so a statement can be moved between the two files unchanged. A change to one table needs
// the same change in the other.
constexpr const cfg_clausedef_t *tarnkeys_clausesets[] = {tarnkeys_clauses, nullptr};
// Root of the trust-anchor file. Trusted keys are printed before managed keys, following the rows
// above.
constexpr cfg_type_t cfg_type_tarnkeys = {"tarnkeys",      cfg_parse_mapbody, cfg_print_mapbody,
                                          cfg_doc_mapbody, &cfg_rep_map,      tarnkeys_clausesets};
