// The grammar documentation of the suite's files: the control key file's
// exact text, every clause of every clause set once in the daemon
// grammar's reference with its flag comment, and the value syntax of the
// clauses whose documentation is not a plain terminal.
#include <gtest/gtest.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tarnconf_testutil.h"

namespace {

// Compares the complete text, tabs included. The fifth line is the empty one that follows a
// top-level statement.
TEST(GrammarDoc, ControlKeyFileIsFiveLines) {
    EXPECT_EQ(cfgtest::doc(&cfg_type_tarnctlkey),
              "key <string> {\n"
              "\talgorithm <string>;\n"
              "\tsecret <string>;\n"
              "};\n"
              "\n");
    // The session key file differs only in the type's name.
    EXPECT_EQ(cfgtest::doc(&cfg_type_sessionkey), cfgtest::doc(&cfg_type_tarnctlkey));
}

// One clause line of a reference: its indent, name and flag comment.
struct Entry {
    // The number of tabs in front of the clause: 0 at the top level and one more for each map
    // around it.
    int indent;
    std::string name;
    // Holds what follows the two slashes, with its leading space, such as ' obsolete', or nothing.
    // flag_comment() and parse_outline() both have to keep that space, or equal entries would
    // compare as different.
    std::string comment;
    bool operator==(const Entry &o) const {
        return indent == o.indent && name == o.name && comment == o.comment;
    }
};

// Lets the test framework print entries readably when two outlines differ. The slashes are written
// even if the comment is empty.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << std::string(size_t(e.indent), '\t') << e.name << " //" << e.comment;
}

// Recognises a map by its parse function. A new kind of map has to be added here, or descend()
// would pass over it and its clauses would show up in the reference without being expected.
bool is_map(const cfg_type_t *t) {
    return t->parse == cfg_parse_map || t->parse == cfg_parse_named_map ||
           t->parse == cfg_parse_netprefix_map || t->parse == cfg_parse_addressed_map ||
           t->parse == cfg_parse_mapbody;
}

std::string flag_comment(unsigned int flags) {
    // The order of this table is the order of the texts when a clause has several flags: obsolete
    // and test only together give ' obsolete, test only'. Flags without an entry, such as
    // CFG_CLAUSE_MULTI, add nothing.
    static const struct {
        unsigned int flag;
        const char *text;
    } texts[] = {{CFG_CLAUSE_NOTIMP, "not implemented"},
                 {CFG_CLAUSE_NYI, "not yet implemented"},
                 {CFG_CLAUSE_OBSOLETE, "obsolete"},
                 {CFG_CLAUSE_NEWDEFAULT, "default changed"},
                 {CFG_CLAUSE_TESTONLY, "test only"}};
    std::string s;
    for (const auto &t : texts)
        if ((flags & t.flag) != 0) s += (s.empty() ? " " : ", ") + std::string(t.text);
    return s;
}

// Declared ahead because outline() and descend() call each other: a map lists its clauses, and a
// clause's value may hold further maps.
void outline(const cfg_type_t *map, int indent, std::vector<Entry> *out);

// The maps a value's documentation opens, wherever they stand in it.
void descend(const cfg_type_t *t, int indent, std::vector<Entry> *out) {
    // The indent passed in is already that of the map's clauses, so it goes on unchanged through
    // tuples, keywords and lists, which add no level of their own.
    if (is_map(t)) {
        outline(t, indent, out);
    } else if (t->rep == &cfg_rep_tuple && t->of != nullptr) {
        // The meaning of 'of' depends on the kind of type, so each branch casts it differently.
        // For a tuple it is an array of fields ended by a null name, and any field may hold a map.
        for (auto f = static_cast<const cfg_tuplefielddef_t *>(t->of); f->name != nullptr; f++)
            descend(f->type, indent, out);
    } else if (t->parse == cfg_parse_keyvalue || t->parse == cfg_parse_optional_keyvalue) {
        // Here 'of' leads to a keyword record, and the type of the value after the keyword is one
        // step further.
        descend(static_cast<const keyword_type_t *>(t->of)->type, indent, out);
    } else if (t->parse == cfg_parse_bracketed_list && t->of != nullptr) {
        descend(static_cast<const cfg_type_t *>(t->of), indent, out);
    }
}

// What the reference must list: every clause of every clause set of the
// map in order, at the map's indent, with a flag comment inside braces
// (the top level has none); the clauses of maps inside a value one deeper.
void outline(const cfg_type_t *map, int indent, std::vector<Entry> *out) {
    // A map's 'of' is a null-terminated array of pointers to clause sets, and each set ends with a
    // null name, hence the two loops with their different end tests.
    for (auto sets = static_cast<const cfg_clausedef_t *const *>(map->of); *sets != nullptr; sets++)
        for (const cfg_clausedef_t *c = *sets; c->name != nullptr; c++) {
            out->push_back({indent, c->name, indent == 0 ? "" : flag_comment(c->flags)});
            // Called right after the clause itself is added, so nested clauses follow their parent
            // directly. The reference text has the same order, which is what allows the two lists
            // to be compared entry by entry.
            descend(c->type, indent + 1, out);
        }
}

// What the reference does list: every line that starts, after its tabs,
// with a clause word (closing braces and empty lines are not clauses).
std::vector<Entry> parse_outline(const std::string &doc) {
    std::vector<Entry> out;
    std::istringstream in(doc);
    std::string line;
    while (std::getline(in, line)) {
        // The index of the first character that is not a tab is also the number of tabs, and so
        // the indent. An empty line gives npos, which must be tested before the index is used.
        size_t tabs = line.find_first_not_of('\t');
        if (tabs == std::string::npos || line[tabs] == '}') continue;
        // The name ends at a space or, for a clause without a value such as 'null;', at the
        // semicolon.
        size_t end = line.find_first_of(" ;", tabs);
        std::string comment;
        size_t slash = line.find(" //");
        // Skips the space and the two slashes but keeps the space after them, to agree with
        // flag_comment().
        if (slash != std::string::npos) comment = line.substr(slash + 3);
        out.push_back({int(tabs), line.substr(tabs, end - tabs), comment});
    }
    return out;
}

TEST(GrammarDoc, EveryClauseOnceInDaemonReference) {
    std::string doc = cfgtest::doc(&cfg_type_tarnsrvconf);
    std::vector<Entry> want;
    outline(&cfg_type_tarnsrvconf, 0, &want);
    // Comparing whole lists checks names, order, indents and flag comments at once, and an extra
    // or missing clause fails as well. The expected list is built from the grammar tables, so a
    // new clause needs no change here.
    EXPECT_EQ(parse_outline(doc), want);
    // Statements at the top level are each followed by an empty line.
    EXPECT_NE(doc.find("};\n\nacl "), std::string::npos);
}

TEST(GrammarDoc, NoMapListsAClauseTwice) {
    std::vector<const cfg_type_t *> tops = {&cfg_type_tarnsrvconf, &cfg_type_tarnctlconf,
                                            &cfg_type_tarnctlkey, &cfg_type_tarnkeys};
    for (const cfg_type_t *top : tops) {
        std::vector<Entry> all;
        outline(top, 0, &all);
        // Entries of one map are those at its indent up to the next
        // shallower entry; check each run of siblings for repeats.
        std::vector<std::set<std::string>> open(1);
        for (const Entry &e : all) {
            // Shrinking drops the names of deeper maps that have ended, and growing adds an empty
            // set for a map just entered. With indents 0, 1, 0, 1, the second entry at depth 1
            // starts with a fresh set, so two different blocks may share a clause name.
            open.resize(size_t(e.indent) + 1);
            EXPECT_TRUE(open.back().insert(e.name).second)
                << top->name << ": clause " << e.name << " twice in one map";
        }
    }
}

// A line of the reference, its tabs and flag comment aside.
bool has_line(const std::string &doc, const std::string &want) {
    std::istringstream in(doc);
    std::string line;
    while (std::getline(in, line)) {
        size_t tabs = line.find_first_not_of('\t');
        if (tabs == std::string::npos) continue;
        // Tabs and comment are cut off so that the rest can be compared for equality; a search
        // within the line would also accept a longer value syntax. Where in the reference the line
        // stands does not matter.
        line = line.substr(tabs);
        size_t slash = line.find(" //");
        if (slash != std::string::npos) line.resize(slash);
        if (line == want) return true;
    }
    return false;
}

TEST(GrammarDoc, ValueSyntaxOfCompoundClauses) {
    std::string doc = cfgtest::doc(&cfg_type_tarnsrvconf);
    // Adjacent literals join, so an entry runs until its comma, often over several source lines. A
    // clause name may appear twice with different values, as 'check-names' does; each form has to
    // be found on a line of its own.
    const char *const lines[] = {
        "masters <string> [ port <integer> ] { ( <masters> | <ipv4_address> [ port <integer> ] "
        "| <ipv6_address> [ port <integer> ] ) [ key <string> ]; ... };",
        "acl <string> { <address_match_element>; ... };",
        "view <string> <optional_class> {",
        "zone <string> <optional_class> {",
        "dlz <string> {",
        "server <netprefix> {",
        "trusted-keys { <string> <integer> <integer> <integer> <quoted_string>; ... };",
        "managed-keys { <string> <string> <integer> <integer> <integer> <quoted_string>; ... };",
        "use-v4-udp-ports { <portrange>; ... };",
        "session-keyfile ( <quoted_string> | none );",
        "listen-on [ port <integer> ] { <address_match_element>; ... };",
        "server-id ( <quoted_string> | none | hostname );",
        "tkey-dhkey <quoted_string> <integer>;",
        "coresize <size>;",
        "check-names ( master | slave | response ) ( fail | warn | ignore );",
        "check-names ( fail | warn | ignore );",
        "deny-answer-addresses { <address_match_element>; ... } [ except-from { "
        "<quoted_string>; ... } ];",
        "deny-answer-aliases { <quoted_string>; ... } [ except-from { <quoted_string>; ... } ];",
        "disable-algorithms <string> { <string>; ... };",
        "dnssec-lookaside <string> trust-anchor <string>;",
        "dnssec-must-be-secure <string> <boolean>;",
        "dual-stack-servers [ port <integer> ] { ( <quoted_string> [ port <integer> ] | "
        "<ipv4_address> [ port <integer> ] | <ipv6_address> [ port <integer> ] ); ... };",
        "ixfr-from-differences <ixfrdiff>;",
        "ixfr-from-differences <boolean>;",
        "max-cache-size <size_no_default>;",
        "root-delegation-only [ exclude { <quoted_string>; ... } ];",
        "rrset-order { [ class <string> ] [ type <string> ] [ name <quoted_string> ] <string> "
        "<string>; ... };",
        "transfer-format ( many-answers | one-answer );",
        "type ( master | slave | stub | hint | forward | delegation-only );",
        "masters [ port <integer> ] { ( <masters> | <ipv4_address> [ port <integer> ] | "
        "<ipv6_address> [ port <integer> ] ) [ key <string> ]; ... };",
        "pubkey <integer> <integer> <integer> <quoted_string>;",
        "update-policy ( local | { ( grant | deny ) <string> ( name | subdomain | wildcard | "
        "self | selfsub | selfwild | krb5-self | ms-self | krb5-subdomain | ms-subdomain | "
        "tcp-self | 6to4-self | zonesub ) [ <string> ] <rrtypelist>; ... } );",
        "auto-dnssec ( allow | maintain | create | off );",
        "also-notify [ port <integer> ] { ( <ipv4_address> | <ipv6_address> ) [ port <integer> "
        "]; ... };",
        "alt-transfer-source ( <ipv4_address> | * ) [ port ( <integer> | * ) ];",
        "alt-transfer-source-v6 ( <ipv6_address> | * ) [ port ( <integer> | * ) ];",
        "dialup <dialuptype>;",
        "notify <notifytype>;",
        "masterfile-format ( text | raw );",
        "sig-validity-interval <integer> [ <integer> ];",
        "channel <string> {",
        "file <quoted_string> [ versions ( \"unlimited\" | <integer> ) ] [ size <size> ];",
        "syslog <optional_facility>;",
        "null;",
        "stderr;",
        "severity <log_severity>;",
        "category <string> { <string>; ... };",
        "inet ( <ipv4_address> | <ipv6_address> | * ) [ port ( <integer> | * ) ] allow { "
        "<address_match_element>; ... } [ keys { <string>; ... } ];",
        "unix <quoted_string> perm <integer> owner <integer> group <integer> [ keys { <string>; "
        "... } ];",
        "inet ( <ipv4_address> | <ipv6_address> | * ) [ port ( <integer> | * ) ] [ allow { "
        "<address_match_element>; ... } ];",
        "keys <server_key>;",
        "view <string> <optional_class>;",
        "search { <string>; ... };",
        "fake-iquery <boolean>;",
    };
    // Each missing line is reported with its text and the loop goes on, so one run shows all
    // differences.
    for (const char *want : lines) EXPECT_TRUE(has_line(doc, want)) << want;

    std::string ctl = cfgtest::doc(&cfg_type_tarnctlconf);
    const char *const ctllines[] = {
        "server <string> {",
        ("addresses { ( <quoted_string> [ port <integer> ] | <ipv4_address> [ port <integer> ] | "
         "<ipv6_address> [ port <integer> ] ); ... };"),
        "source-address ( <ipv4_address> | * );",
        "source-address-v6 ( <ipv6_address> | * );",
        "default-port <integer>;",
        "options {",
    };
    for (const char *want : ctllines) EXPECT_TRUE(has_line(ctl, want)) << want;
}

TEST(GrammarDoc, FlagComments) {
    std::string doc = cfgtest::doc(&cfg_type_tarnsrvconf);
    // Unlike the lines of the previous test, these keep their tabs and line end. The newline
    // straight after ';' is what proves that a clause has no comment.
    const char *const lines[] = {
        "\tfake-iquery <boolean>; // obsolete\n",
        "\thost-statistics <boolean>; // not implemented\n",
        "\tstatistics-interval <integer>; // not yet implemented\n",
        "\tauth-nxdomain <boolean>; // default changed\n",
        "\t\tnsec3-test-zone <boolean>; // test only\n",
        // Multi and obsolete: only the obsolete text.
        "\t\tpubkey <integer> <integer> <integer> <quoted_string>; // obsolete\n",
        // Multi alone, and callback alone, have no comment.
        "\tlisten-on [ port <integer> ] { <address_match_element>; ... };\n",
        "\tdirectory <quoted_string>;\n",
    };
    for (const char *want : lines) EXPECT_NE(doc.find(want), std::string::npos) << want;
}

// The exact text again, so a clause added to this grammar fails here. The two statements differ by
// one more string at the start of each 'managed-keys' element.
TEST(GrammarDoc, TrustAnchorFile) {
    EXPECT_EQ(cfgtest::doc(&cfg_type_tarnkeys),
              "trusted-keys { <string> <integer> <integer> <integer> <quoted_string>; ... };\n"
              "\n"
              "managed-keys { <string> <string> <integer> <integer> <integer> <quoted_string>; "
              "... };\n"
              "\n");
}

}  // namespace
