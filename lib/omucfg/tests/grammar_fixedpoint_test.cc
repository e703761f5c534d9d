// The fixed point of the grammars: a generator walks every clause of every
// clause set reachable from a top-level grammar and writes a value for each
// from its type (multi-valued clauses twice, optional parts present in one
// document and absent in the other, hostile quoted strings, include files).
// The parsed tree must print, parse back to an equal tree and print to the
// same text, and every string must come back as it was written.
#include <gtest/gtest.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarnconf_testutil.h"

namespace {

using cfgtest::Parse;

// Quoted-string values that break a printer which does not escape, or a
// reader that takes comments or specials inside quotes.
const char *const kHostile[] = {
    "quote\"inside",       "back\\slash",    "two\nlines",
    "semi;colon",          "{brace}",        "// not a comment",
    "# nor this",          "/* nor this */", "all \" \\ ; { } // # \n together",
    "ends with a quote\"",
};
// Counted from the array, so a string added to kHostile joins the rotation in hostile() without
// another change.
constexpr size_t kNHostile = sizeof(kHostile) / sizeof(kHostile[0]);

// Escapes only the double quote and the backslash, so back\slash is written "back\\slash". A
// newline, semicolon or comment sign goes in raw, because the reader must take it as part of the
// quoted string.
std::string quote(const std::string &v) {
    std::string s = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

// Writes the text and, in the same pass, the record of what the parser must make of it. The
// records add up over the life of the object, so one object serves one document. Text and records
// agree only if every string is recorded at the moment its place in the text is reached.
class Generator {
   public:
    // When set, the options block's body and the second half of the
    // top-level statements are written to include files in this directory.
    std::string incdir;
    // Every value the tree must hold as a string, in tree order.
    std::vector<std::string> strings;
    // The warnings the document must draw: one per obsolete or
    // unimplemented clause written.
    unsigned warnings = 0;

    std::string document(const cfg_type_t *top, bool full) { return body(top, full, true); }

   private:
    // Shared by value(), hostile() and astring() to number names and pick variants. It starts at 0
    // and nothing is random, so a grammar always gives the same document; a new clause shifts the
    // picks of all that follow it.
    unsigned n_ = 0;
    int files_ = 0;

    // Records the plain value and returns the escaped one: the tree must hold the string as it was
    // before quoting.
    std::string str(const std::string &v) {
        strings.push_back(v);
        return quote(v);
    }
    // For strings written without quotes. The word must hold no space, semicolon, brace or quote,
    // or the text would read back as something else.
    std::string word(const std::string &w) {
        strings.push_back(w);
        return w;
    }
    // Steps through the ten strings in turn: with n_ at 12 it takes entry 2, the one with a
    // newline.
    std::string hostile() { return str(kHostile[n_++ % kNHostile]); }
    std::string astring(bool full) {
        return full ? hostile() : word("name" + std::to_string(n_++));
    }
    std::string include(const std::string &text) {
        std::string path = incdir + "/inc" + std::to_string(files_++) + ".conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any parser opens it.
        std::ofstream(path) << text;
        return "include " + quote(path) + ";\n";
    }

    std::string body(const cfg_type_t *type, bool full, bool top) {
        std::vector<std::string> stmts;
        auto sets = static_cast<const cfg_clausedef_t *const *>(type->of);
        for (; *sets != nullptr; sets++)
            for (const cfg_clausedef_t *c = *sets; c->name != nullptr; c++) {
                // Clause names match in any case.
                std::string name = c->name;
                // Only the first letter changes, "port" to "Port". The lookups in collect() and
                // same_tree() use the table's spelling and must still find the clause.
                if (!full) name[0] = char(toupper(static_cast<unsigned char>(name[0])));
                // Counts one warning per statement however many of these flags are set. That suits
                // clauses with one of them; a clause with several can draw several, as "all" does
                // in the documentation test.
                const bool warns =
                    (c->flags & (CFG_CLAUSE_OBSOLETE | CFG_CLAUSE_NOTIMP | CFG_CLAUSE_NYI)) != 0;
                stmts.push_back(clause(name, value(c->type, full)));
                warnings += warns;
                // The second value takes the opposite variant, so a multi-valued clause shows its
                // full and its bare form in every document. collect() relies on there being
                // exactly two.
                if ((c->flags & CFG_CLAUSE_MULTI) != 0) {
                    stmts.push_back(clause(c->name, value(c->type, !full)));
                    warnings += warns;
                }
            }
        std::string text;
        // Only the top-level body is split, as nested maps pass top as false. Of 9 statements 4
        // stay in the main file and 5 go to the include file. The include line comes last, so the
        // order of the statements, and with it that of the recorded strings, is unchanged.
        size_t split = top && !incdir.empty() ? stmts.size() / 2 : stmts.size();
        for (size_t i = 0; i < split; i++) text += stmts[i];
        std::string rest;
        for (size_t i = split; i < stmts.size(); i++) rest += stmts[i];
        if (split < stmts.size()) text += include(rest);
        return text;
    }

    static std::string clause(const std::string &name, const std::string &v) {
        // An empty value, from a void type or an optional part left out, gives "name;" without a
        // space before the semicolon.
        return name + (v.empty() ? "" : " " + v) + ";\n";
    }

    std::string list(const cfg_type_t *elt, bool full) {
        // Built in separate statements because the elements record strings. The operands of a
        // chain of + may be evaluated in any order, which could record the second element before
        // the first.
        std::string s = "{ ";
        s += value(elt, full);
        s += "; ";
        if (full) {
            s += value(elt, !full);
            s += "; ";
        }
        return s + "}";
    }

    // Joins the parts with single spaces. The parts are produced by the
    // caller in order: the generator's records must follow the text.
    static std::string join(std::initializer_list<std::string> parts) {
        std::string s;
        for (const std::string &p : parts) {
            // Parts that a rule leaves out arrive as empty strings, and skipping them avoids
            // double spaces: "deny", "name7", "ZoneSub", "", "TXT", "" becomes "deny name7 ZoneSub
            // TXT".
            if (p.empty()) continue;
            if (!s.empty()) s += " ";
            s += p;
        }
        return s;
    }

    // Returns the text of one value of the type, or an empty string where it may be left out. The
    // first matching test wins: known engine types by address, then keyword values, types known by
    // name, word lists, and last the general compound forms. A string goes through word(), str()
    // or hostile() only if the tree will hold it as a string; numbers, booleans, addresses and
    // keywords are left unrecorded.
    std::string value(const cfg_type_t *t, bool full) {
        const std::string name = t->name;
        // Taken on every call, even where unused, so that neighbouring values of one type tend to
        // get different variants.
        unsigned k = n_++;
        // Leaf types of the engine.
        if (t == &cfg_type_uint32) return full ? std::to_string(k) : "010";
        if (t == &cfg_type_port) return full ? "53" : "65535";
        // "10m" is read as a number and not recorded, while the words are kept as strings in the
        // case they were written.
        if (t == &cfg_type_size) return full ? "10m" : word(k % 2 ? "Unlimited" : "default");
        if (t == &cfg_type_sizenodefault) return full ? "1G" : word("unlimited");
        if (t == &cfg_type_qstring) return hostile();
        if (t == &cfg_type_ustring) return word("w" + std::to_string(k));
        if (t == &cfg_type_astring) return astring(full);
        if (t == &cfg_type_boolean) return full ? "yes" : "False";
        if (t == &cfg_type_optional_uint32) return full ? "9" : "";
        if (t == &cfg_type_optional_class) return full ? word("IN") : "";
        if (t == &cfg_type_qstringornone) return full ? hostile() : "none";
        if (t == &cfg_type_serverid) return full ? hostile() : (k % 2 ? "hostname" : "None");
        if (t == &cfg_type_netaddr4wild) return full ? "192.0.2.1" : "*";
        if (t == &cfg_type_netaddr6wild) return full ? "2001:db8::1" : "*";
        if (t == &cfg_type_netprefix) return full ? "10/8" : "2001:db8::/32";
        if (t == &cfg_type_sockaddr) return full ? "192.0.2.2 port 53" : "2001:db8::2";
        if (t == &cfg_type_sockaddr4wild) return full ? "* port *" : "192.0.2.3 port 1053";
        if (t == &cfg_type_sockaddr6wild) return full ? "2001:db8::3 port *" : "*";
        if (t == &cfg_type_controls_sockaddr) return full ? "127.0.0.1 port 953" : "::1";
        if (t == &cfg_type_querysource4)
            return full ? "address 192.0.2.4 port *" : (k % 2 ? "192.0.2.5 port 53" : "port 5300");
        if (t == &cfg_type_querysource6) return full ? "address * port 5353" : "port *";
        if (t == &cfg_type_portrange) return full ? "range 1024 65535" : "53";
        if (t == &cfg_type_bracketed_aml) {
            if (!full) return "{ " + word("any") + "; }";
            // Appended piece by piece so that the key name, the hostile string, "localhost" and
            // "none" are recorded in the order they stand in the text. The list covers negation, a
            // key and nested lists, plain and negated.
            std::string s = "{ 10/8; ! 192.0.2.0/24; key ";
            s += astring(true);
            s += "; ";
            s += hostile();
            s += "; { ";
            s += word("localhost");
            s += "; }; !{ ";
            s += word("none");
            return s + "; }; 2001:db8::/32; }";
        }
        if (t == &cfg_type_sockaddrnameport) {
            if (full) return hostile() + " port 53";
            // The bare form rotates through an IPv4 address, a name and an IPv6 address with a
            // port: k = 4 gives 4 % 3 = 1, the name. Only the name is recorded, since addresses
            // are not held as strings.
            switch (k % 3) {
                case 0:
                    return "192.0.2.9";
                case 1:
                    return word("ns1.example");
                default:
                    return "2001:db8::9 port 99";
            }
        }
        if (t == &cfg_type_masterselement)
            return full ? "192.0.2.10 port 53" : (k % 2 ? word("mastersname") : hostile());
        if (t == &cfg_type_void) return "";

        // Keyword values.
        if (t->parse == cfg_parse_keyvalue || t->parse == cfg_parse_optional_keyvalue) {
            auto kw = static_cast<const keyword_type_t *>(t->of);
            // Only the optional kind may vanish. A plain keyword value must be written in both
            // variants.
            if (!full && t->parse == cfg_parse_optional_keyvalue) return "";
            return std::string(kw->name) + " " + value(kw->type, full);
        }

        // Types of the grammars with parse functions of their own.
        if (name == "update_policy") {
            if (!full) {
                // Stored in lower case whatever the case written.
                strings.push_back("local");
                // The text is in upper case and the record above in lower case, so the comparison
                // of strings proves the conversion.
                return "LOCAL";
            }
            std::string s = "{ ";
            for (int i = 0; i < 3; i++) s += grant(i) + "; ";
            return s + "}";
        }
        if (name == "log_file") {
            std::string s = hostile();
            if (!full) return s;
            // The two options come in either order depending on k, so the parser has to accept
            // both. The file name is already recorded in s before word() records "unlimited".
            if (k % 2) return s + " versions " + word("unlimited") + " size 10m";
            return s + " size 1k versions 3";
        }
        if (name == "optional_facility")
            return full ? (k % 2 ? str("daemon") : word("local0")) : "";
        if (name == "log_severity") {
            if (full) return "debug 5";
            // The debug level is not recorded with or without a number, unlike the other level
            // names, which are kept as strings in the case they were written.
            if (k % 2) return "DEBUG";
            return word("Info");
        }
        if (name == "server_key") {
            // Three forms are covered: a braced name with a semicolon, a name alone, and a braced
            // name without the semicolon.
            if (full) return "{ " + astring(true) + "; }";
            if (k % 2) return astring(false);
            return "{ " + astring(false) + " }";
        }
        if (name == "logversions") return full ? word("unlimited") : "3";

        // Enumerations, and words-or-booleans.
        if (t->doc == cfg_doc_enum || (t->rep == &cfg_rep_string && t->of != nullptr &&
                                       t->parse != cfg_parse_bracketed_list)) {
            auto words = static_cast<const char *const *>(t->of);
            size_t count = 0;
            while (words[count] != nullptr) count++;
            // The list of words belongs here to a type that also takes a boolean. The bare variant
            // writes the boolean, which leaves no string in the tree.
            if (t->doc != cfg_doc_enum && !full) return "no";
            // k picks the word, with 3 words and k = 7 entry 1, so a long list is sampled rather
            // than covered. The list must not be empty, since count is the divisor.
            std::string w = words[k % count];
            if (!full) w[0] = char(toupper(static_cast<unsigned char>(w[0])));
            // Recorded after the first letter was raised: the tree must keep the spelling of the
            // input, not that of the table.
            return word(w);
        }

        // Compound forms.
        if (t->parse == cfg_parse_map) return "{\n" + body(t, full, false) + "}";
        if (t->parse == cfg_parse_named_map) {
            // The name is made before the body in a statement of its own, because collect() visits
            // the name of a map before its clauses.
            std::string s = astring(full);
            return s + " {\n" + body(t, full, false) + "}";
        }
        if (t->parse == cfg_parse_netprefix_map) {
            std::string s = value(&cfg_type_netprefix, full);
            return s + " {\n" + body(t, full, false) + "}";
        }
        if (t->parse == cfg_parse_tuple) {
            auto f = static_cast<const cfg_tuplefielddef_t *>(t->of);
            std::string s;
            for (; f->name != nullptr; f++) {
                std::string v = value(f->type, full);
                // A field that wrote nothing, such as a void or an absent optional one, must not
                // leave a stray space.
                if (v.empty()) continue;
                if (!s.empty()) s += " ";
                s += v;
            }
            return s;
        }
        if (t->parse == cfg_parse_bracketed_list)
            return list(static_cast<const cfg_type_t *>(t->of), full);
        if (t->parse == cfg_parse_spacelist) {
            if (!full) return "";
            auto elt = static_cast<const cfg_type_t *>(t->of);
            std::string s = value(elt, true);
            return s + " " + value(elt, false);
        }
        // A grammar that gains a type unknown here fails by name. This failure does not stop the
        // generator; the test checks for it before it parses anything.
        ADD_FAILURE() << "the generator knows no value for type " << name;
        return "";
    }

    // Grant rules: with a name and record types, zonesub with a type and
    // no name, and one that ends right after the name.
    std::string grant(int which) {
        // What a case does not set stays empty and is dropped by join(). Each case assigns in the
        // order of the text, because word(), str() and astring() record as they are called.
        std::string mode, identity, match, name, t1, t2;
        switch (which) {
            case 0:
                mode = word("grant");
                identity = astring(true);
                match = word("subdomain");
                name = astring(true);
                t1 = word("A");
                // Quoted, while the first type is a bare word: both spellings must give a string.
                t2 = str("AAAA");
                break;
            case 1:
                mode = word("deny");
                identity = astring(false);
                match = word("ZoneSub");
                t1 = word("TXT");
                break;
            default:
                mode = word("Grant");
                identity = astring(false);
                match = word("self");
                name = astring(false);
                break;
        }
        return join({mode, identity, match, name, t1, t2});
    }
};

// Every string-valued object of a tree, in the order the generator wrote
// them: names of named maps first, then clauses in clause-set order. The
// generator gives every clause a value, so each map must hold all its
// clauses.
void collect(const cfg_obj_t *o, std::vector<std::string> *out) {
    // Objects of other representations, such as numbers and addresses, match no branch and add
    // nothing, just as the generator does not record them.
    const cfg_rep_t *rep = o->type->rep;
    if (rep == &cfg_rep_string) {
        out->emplace_back(o->value.string.base, o->value.string.length);
    } else if (rep == &cfg_rep_tuple) {
        // Fields left out in the text are visited too, so each must hold an object and not null.
        size_t n = cfgtest::tuple_fields(o->type);
        for (size_t i = 0; i < n; i++) collect(o->value.tuple[i], out);
    } else if (rep == &cfg_rep_list) {
        for (const cfg_listelt_t *e = cfg_list_first(o); e != nullptr; e = cfg_list_next(e))
            collect(cfg_listelt_value(e), out);
    } else if (rep == &cfg_rep_map) {
        if (cfg_map_getname(o) != nullptr) collect(cfg_map_getname(o), out);
        for (const cfg_clausedef_t *const *set = o->value.map.clausesets; *set != nullptr; set++)
            for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) {
                const cfg_obj_t *v = Parse::get(o, c->name);
                // Reported here by clause name, since a missing clause would otherwise show only
                // as a shift in the strings. The walk goes on with the next clause because
                // collect() reads through the pointer it is given.
                if (v == nullptr) {
                    ADD_FAILURE() << "map " << o->type->name << " lost clause " << c->name;
                    continue;
                }
                if ((c->flags & CFG_CLAUSE_MULTI) != 0) {
                    // Two statements were written for the clause, so its list has two elements.
                    // The false keeps elements that are lists themselves from being counted by
                    // their contents.
                    EXPECT_EQ(cfg_list_length(v, false), 2u) << c->name;
                }
                collect(v, out);
            }
    }
}

// One document to test: full picks the variant of the values, and includes reads it from files
// rather than from a buffer.
struct Case {
    const char *label;
    const cfg_type_t *type;
    bool full;
    bool includes;
};

class FixedPoint : public ::testing::TestWithParam<Case> {};

TEST_P(FixedPoint, PrintParsePrintIsIdentical) {
    const Case &c = GetParam();
    Generator gen;
    std::filesystem::path dir;
    if (c.includes) {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cfgfixedXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Has to be set before document() runs, as body() splits the statements only when it finds
        // a directory.
        gen.incdir = dir.string();
    }
    std::string input = gen.document(c.type, c.full);
    // A type without a value only adds a failure, so the test stops here instead of parsing an
    // incomplete document.
    ASSERT_FALSE(::testing::Test::HasFailure());
    // TARN_CFG_SEED_DIR=<dir> writes the documents read from a buffer as
    // seeds of the configuration fuzz target: a byte choosing the grammar
    // in the target's order, then the text.
    if (const char *seeds = getenv("TARN_CFG_SEED_DIR"); seeds != nullptr && !c.includes) {
        const cfg_type_t *order[] = {&cfg_type_tarnsrvconf, &cfg_type_tarnctlconf,
                                     &cfg_type_tarnctlkey, &cfg_type_sessionkey,
                                     &cfg_type_tarnkeys};
        // The position in the array is the byte written, so cfg_type_tarnctlkey gives 2. The
        // search ends only on a match, so every grammar used by a case must be listed in order. As
        // a char, pick goes out as a raw byte and not as a digit.
        char pick = 0;
        while (order[size_t(pick)] != c.type) pick++;
        std::ofstream(std::string(seeds) + "/generated_" + c.label) << pick << input;
    }

    Parse first;
    if (c.includes) {
        std::string main = (dir / "main.conf").string();
        std::ofstream(main) << input;
        ASSERT_EQ(first.file(main, c.type), OMU_R_SUCCESS) << first.log() << input;
    } else {
        ASSERT_EQ(first.buffer(input, c.type), OMU_R_SUCCESS) << first.log() << input;
    }
    EXPECT_EQ(cfg_parser_errors(first.pctx), 0u) << first.log();
    // An exact match works both ways: a flagged clause that stays silent fails, and so does a
    // warning nobody expected.
    EXPECT_EQ(cfg_parser_warnings(first.pctx), gen.warnings) << first.log();

    std::vector<std::string> got;
    collect(first.tree, &got);
    // The first difference, with its neighbours, says which clause lost
    // or changed a string.
    size_t i = 0;
    while (i < got.size() && i < gen.strings.size() && got[i] == gen.strings[i]) i++;
    // Also true when one list is merely the beginning of the other: with 3 strings found, 5 wanted
    // and the first 3 equal, i is 3 and the report starts at the first missing one.
    if (i < got.size() || i < gen.strings.size()) {
        std::string g, w;
        for (size_t j = i; j < i + 4; j++) {
            if (j < got.size()) g += "[" + got[j] + "] ";
            if (j < gen.strings.size()) w += "[" + gen.strings[j] + "] ";
        }
        ADD_FAILURE() << "strings differ at " << i << " of " << gen.strings.size() << ": got " << g
                      << "want " << w;
    }

    std::string printed = cfgtest::print(first.tree);
    Parse second;
    // The printed text holds the included statements in place, so the second parse reads from a
    // buffer even when the first read files.
    ASSERT_EQ(second.buffer(printed, c.type), OMU_R_SUCCESS) << second.log() << printed;
    EXPECT_EQ(cfgtest::print(second.tree), printed);
    std::string why;
    // Equal text alone would miss a value that the printer drops both times, so the trees are
    // compared as well.
    EXPECT_TRUE(cfgtest::same_tree(first.tree, second.tree, &why)) << why;

    if (c.includes) std::filesystem::remove_all(dir);
}

// The label becomes part of the test name and of the seed file name, so it must be unique and made
// of letters, digits and underscores. Two of the bare cases also go through include files, so
// splitting is tested with both variants.
INSTANTIATE_TEST_SUITE_P(
    Grammars, FixedPoint,
    ::testing::Values(Case{"tarnsrvconf_full", &cfg_type_tarnsrvconf, true, false},
                      Case{"tarnsrvconf_bare", &cfg_type_tarnsrvconf, false, false},
                      Case{"tarnsrvconf_included", &cfg_type_tarnsrvconf, true, true},
                      Case{"tarnctlconf_full", &cfg_type_tarnctlconf, true, false},
                      Case{"tarnctlconf_bare", &cfg_type_tarnctlconf, false, true},
                      Case{"tarnctlkey_full", &cfg_type_tarnctlkey, true, false},
                      Case{"tarnctlkey_bare", &cfg_type_tarnctlkey, false, false},
                      Case{"sessionkey", &cfg_type_sessionkey, true, false},
                      Case{"tarnkeys_full", &cfg_type_tarnkeys, true, false},
                      Case{"tarnkeys_bare", &cfg_type_tarnkeys, false, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

}  // namespace
