// The grammar engine on small grammars of its own: the table of bad inputs
// with their exact reports (every recoverable error found in one run),
// include files with the refusal of loops and deep nesting, secrets kept
// out of reports, long tokens, clause lookup in any case, multi-valued
// clauses, printing with escaped strings and its round trip, and the
// documentation of a small grammar.
#include <gtest/gtest.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine_grammar.h"
#include "engine_testutil.h"

namespace {

using enginetest::Parse;
using enginetest::t_top;

// A temporary directory with files the test writes; removed afterwards.
class TempDir {
   public:
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal. When it fails, the expectation records it and the object carries
    // on with /tmp, since a constructor has no result to return.
    TempDir() {
        char tmpl[] = "/tmp/cfgtestXXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d == nullptr ? "/tmp" : d;
    }
    // The files go first because rmdir removes only an empty directory. Only paths recorded by
    // write() are unlinked, so a file made in the directory any other way would keep it from being
    // removed.
    ~TempDir() {
        for (const auto &f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Joins the name to the directory without creating or recording anything, so a test can
    // mention a file that it writes later or that should not be opened.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file; the parser can therefore read the whole text as soon as write() returns.
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }

   private:
    std::string dir_;
    std::vector<std::string> files_;
};

// One row of the table below. The label in 'what' is more than a trace text: ErrorTable searches
// it to decide which checks the row gets, so rewording a label can change what is tested.
struct ErrorCase {
    const char *what;
    const char *input;
    const char *log;  // exactly the reports, one a line
};

// The bad inputs and the exact reports. "none" is the name of a buffer.
const ErrorCase error_cases[] = {
    {"missing semicolon before the next clause, and parsing goes on",
     "number 1\nnumber 2;\nnumber x;\n",
     "none:2: missing ';' before 'number'\n"
     "none:3: expected number near 'x'\n"},
    {"unknown option with a braced value skipped, later errors still found",
     "options { directory \"/a\"; };\nbogus { a; b { c; }; };\nnumber 1\n",
     "none:2: unknown option 'bogus'\n"
     "none:4: missing ';' before end of file\n"},
    {"redefinition of a single-valued clause", "once 1;\nonce 2;\n",
     "none:2: 'once' redefined near 'once'\n"},
    {"redefinition inside a block", "options {\n directory \"a\";\n directory \"b\";\n};\n",
     "none:3: 'directory' redefined near 'directory'\n"},
    {"stray closing brace at the end", "number 1;\n};\n", "none:2: syntax error near '}'\n"},
    {"unterminated quote", "name \"abc;\nnumber 1;\n", "none:3: unexpected end of input\n"},
    {"clause word in another case is the clause", "NUMBER 1; Number 2; numBER x;\n",
     "none:1: expected number near 'x'\n"},
    {"obsolete and unimplemented clauses warn but do not fail",
     "options { old-thing 1; never yes; soon no; directory 5; };\n",
     "none:1: option 'old-thing' is obsolete\n"
     "none:1: option 'never' is not implemented\n"
     "none:1: option 'soon' is not implemented\n"
     "none:1: expected quoted string near '5'\n"},
    {"a report quotes only 30 characters of a long token",
     "number abcdefghijabcdefghijabcdefghijXYZ;\nnumber abcdefghijabcdefghijabcdefghij;\n",
     "none:1: expected number near 'abcdefghijabcdefghijabcdefghij...'\n"},
    // Every report text of the value types.
    {"expected number", "number yes;\n", "none:1: expected number near 'yes'\n"},
    {"number too large for 32 bits", "number 1; number 4294967296;\n",
     "none:1: out of range near '4294967296'\n"},
    {"number too large after a comment", "number /* c */ 99999999999999999999 ;\n",
     "none:1: out of range near '99999999999999999999'\n"},
    {"expected integer and optional unit", "size 1kb;\n",
     "none:1: expected integer and optional unit near '1kb'\n"},
    {"size in hexadecimal", "size 0x10;\n",
     "none:1: expected integer and optional unit near '0x10'\n"},
    {"size too large", "size 17179869184g;\n",
     "none:1: expected integer and optional unit near '17179869184g'\n"},
    {"expected quoted string", "quoted abc;\n", "none:1: expected quoted string near 'abc'\n"},
    {"expected unquoted string", "word \"abc\";\n", "none:1: expected unquoted string near '\"'\n"},
    {"expected string", "name {;\n", "none:1: expected string near '{'\n"},
    {"boolean expected", "flag 01;\n", "none:1: boolean expected near '01'\n"},
    {"expected keyword", "keyref k;\n", "none:1: expected 'key' near 'k'\n"},
    {"expected IPv4 address", "addr4 ::1;\n", "none:1: expected IPv4 address near '::1'\n"},
    {"expected IPv6 address", "addr6 1.2.3.4;\n", "none:1: expected IPv6 address near '1.2.3.4'\n"},
    {"expected IP address", "addr \"1.2.3.4\";\n", "none:1: expected IP address near '\"'\n"},
    {"expected IP address or '*'", "sockaddr4wild foo;\n",
     "none:1: expected IPv4 address or '*' near 'foo'\n"},
    {"port number out of range", "sockaddr 1.2.3.4 port 65536;\n",
     "none:1: port number out of range near '65536'\n"},
    {"port number out of range after the port keyword", "porty port 70000;\n",
     "none:1: port number out of range near '70000'\n"},
    {"port number out of range in a plain port clause", "options { port 65536; };\n",
     "none:1: port number out of range near '65536'\n"},
    {"expected port number or '*'", "sockaddr 1.2.3.4 port *;\n",
     "none:1: expected port number or '*' near '*'\n"},
    {"expected prefix length", "prefix 10/x;\n", "none:1: expected prefix length near 'x'\n"},
    {"invalid prefix length, then expected network prefix", "prefix 10.0.0.0/33;\n",
     "none:1: invalid prefix length '33'\n"
     "none:1: expected network prefix near '33'\n"},
    {"a bad prefix address gives two reports", "prefix foo;\n",
     "none:1: expected IP address or IPv4 prefix near 'foo'\n"
     "none:1: expected network prefix near 'foo'\n"},
    {"expected 'address' or 'port'", "qs4 port 53 foo;\n",
     "none:1: expected 'address' or 'port' near 'foo'\n"},
    {"expected one address and/or port", "qs4 port 53 port 54;\n",
     "none:1: expected one address and/or port\n"},
    {"invalid query source", "qs6 address 1.2.3.4;\n",
     "none:1: expected IPv6 address or '*' near '1.2.3.4'\n"
     "none:1: invalid query source near '1.2.3.4'\n"},
    {"invalid port", "ports 65536;\n", "none:1: invalid port near '65536'\n"},
    {"expected integer or 'range'", "ports foo;\n",
     "none:1: expected integer or 'range' near 'foo'\n"},
    {"low port larger than high port", "ports range 2000 1000;\n",
     "none:1: low port '2000' must not be larger than high port '1000'\n"},
    {"expected IP match list element", "aml { ; };\n",
     "none:1: expected IP match list element near ';'\n"},
    {"expected IP address or hostname", "server { };\n",
     "none:1: expected IP address or hostname near '{'\n"},
    {"expected IP address or masters name", "master ;\n",
     "none:1: expected IP address or masters name near ';'\n"},
    {"enumeration word not in the list", "size huge;\n",
     "none:1: expected integer and optional unit near 'huge'\n"},
    {"an unknown option's value runs into the end of the file", "number 1;\nbogus { a;\n",
     "none:2: unknown option 'bogus'\n"
     "none:3: unexpected token near end of file\n"},
    {"an unknown option's value closes one brace too many", "options { bogus }; };\n",
     "none:1: unknown option 'bogus'\n"
     "none:1: unexpected token near '}'\n"},
    {"special expected", "options directory \"x\"; };\n",
     "none:1: '{' expected near 'directory'\n"},
};

// Runs each row through a fresh parser, so that no error count, log text or tree carries over from
// one row to the next. The log is compared as one string, which makes an extra, missing or
// reordered report a failure.
TEST(CfgParser, ErrorTable) {
    for (const ErrorCase &c : error_cases) {
        SCOPED_TRACE(c.what);
        Parse p;
        omu_result_t result = p.buffer(c.input, &t_top);
        std::string log = p.log();
        // A row with "warn but" in its label is held to its log alone; the three checks on the
        // result, the tree and the error count are skipped for it.
        bool warnings_only = std::string(c.what).find("warn but") != std::string::npos;
        EXPECT_EQ(log, c.log);
        if (!warnings_only) {
            // A run with any error hands out no tree, even when the parser recovered and read the
            // rest of the input. The error count is checked apart from the result, as both have to
            // show the failure.
            EXPECT_NE(result, OMU_R_SUCCESS);
            EXPECT_EQ(p.tree, nullptr);
            EXPECT_GT(cfg_parser_errors(p.pctx), 0u);
        }
    }
}

// Uses a grammar of its own: a body with one multi-valued clause 'e' taking an enumeration. It
// checks three uses of the word list: matching input, printing a value and documenting the type.
TEST(CfgParser, EnumWordNotInList) {
    // Each table here ends in a null entry: the words, the clauses (by a null name) and the clause
    // sets. The tables are static because a constexpr object may hold only the addresses of
    // objects with static storage.
    static const char *const words[] = {"one", "Two", nullptr};
    static constexpr cfg_type_t t_enum = {"e",          cfg_parse_enum,  cfg_print_ustring,
                                          cfg_doc_enum, &cfg_rep_string, words};
    static constexpr cfg_clausedef_t clauses[] = {{"e", &t_enum, CFG_CLAUSE_MULTI},
                                                  {nullptr, nullptr, 0}};
    static constexpr const cfg_clausedef_t *sets[] = {clauses, nullptr};
    static constexpr cfg_type_t t = {
        "t", cfg_parse_mapbody, cfg_print_mapbody, cfg_doc_mapbody, &cfg_rep_map, sets};
    Parse p;
    // 'ONE' and 'two' match the list's 'one' and 'Two' because case is ignored, so the single
    // report is the one for 'three'.
    EXPECT_EQ(p.buffer("e ONE; e two; e three;\n", &t), OMU_R_UNEXPECTEDTOKEN);
    EXPECT_EQ(p.log(), "none:1: 'three' unexpected\n");

    Parse q;
    ASSERT_EQ(q.buffer("e ONE; e two;\n", &t), OMU_R_SUCCESS);
    // A value prints as the input spelled it, 'ONE' and 'two', while the documentation on the next
    // line shows the list's own spelling, 'one' and 'Two'.
    EXPECT_EQ(enginetest::print(q.tree), "e ONE;\ne two;\n");
    EXPECT_EQ(enginetest::doc(&t), "e ( one | Two );\n\n");
}

// Tests both sides of the length limit: 1025 characters are refused and 1024 are accepted. The
// refusal quotes the first 30 characters followed by dots, as other reports on long tokens do.
TEST(CfgParser, TokenTooBig) {
    Parse p;
    std::string big(1025, 'a');
    EXPECT_NE(p.buffer("name " + big + ";\n", &t_top), OMU_R_SUCCESS);
    EXPECT_EQ(p.log(), "none:1: token too big near '" + std::string(30, 'a') + "...'\n");

    // The two quotation marks do not count towards the length, so this input is 1026 characters in
    // the text but exactly 1024 as a token.
    Parse q;  // 1024 characters are still a token
    ASSERT_EQ(q.buffer("name \"" + std::string(1024, 'b') + "\";\n", &t_top), OMU_R_SUCCESS);
}

// Inside a secret's value the reports say "inside 'secret'" where they would otherwise quote the
// offending token. Each input breaks the value in a different way, and the log may hold neither a
// piece of the secret nor its filler.
TEST(CfgParser, SecretNeverQuoted) {
    const char *secret_part = "c2VjcmV0";
    const std::string inputs[] = {
        // The special '/' of base64 splits an unquoted secret.
        "key \"k\" {\n algorithm hmac-sha256;\n secret c2VjcmV0/c2VjcmV0+c2VjcmV0;\n};\n"
        "number x;\n",
        // A braced value where a secret was expected.
        "key \"k\" {\n secret { c2VjcmV0 };\n};\n",
        // A secret token longer than the longest token.
        "key \"k\" {\n secret \"c2VjcmV0" + std::string(1100, 'A') + "\";\n};\n",
    };
    const std::string expected[] = {
        std::string("none:3: missing ';' inside 'secret'\n") + "none:5: expected number near 'x'\n",
        "none:2: expected string inside 'secret'\n",
        "none:2: token too big inside 'secret'\n",
    };
    // The bound has to follow the length of both arrays; a new input needs its expected log at the
    // same index and a larger count here.
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(inputs[i]);
        Parse p;
        EXPECT_NE(p.buffer(inputs[i], &t_top), OMU_R_SUCCESS);
        std::string log = p.log();
        EXPECT_EQ(log, expected[i]);
        EXPECT_EQ(log.find(secret_part), std::string::npos);
        // Looks for the run of A's that pads the third input, in case a report showed the end or
        // the middle of the overlong token and not its start.
        EXPECT_EQ(log.find("AAAA"), std::string::npos);
    }
}

TEST(CfgParser, IncludeErrorsNameTheRightFile) {
    TempDir dir;
    std::string inner = dir.write("inner.conf", "directory \"/x\";\nbogus 1;\n");
    std::string main =
        dir.write("main.conf", "options {\n include \"" + inner + "\";\n port x;\n};\nnumber y;\n");
    Parse p;
    EXPECT_EQ(p.file(main, &t_top), OMU_R_UNEXPECTEDTOKEN);
    EXPECT_EQ(p.log(),
              inner + ":2: unknown option 'bogus'\n" + main + ":3: expected number near 'x'\n");

    // Without the error the included clauses continue the block and carry
    // the included file's name.
    std::string ok = dir.write("ok.conf", "options {\n include \"" + inner + "\";\n};\n");
    std::string inner2 = dir.write("inner2.conf", "directory \"/x\";\nport 53;\n");
    std::string ok2 = dir.write("ok2.conf", "options {\n include \"" + inner2 + "\";\n};\n");
    Parse q;
    ASSERT_EQ(q.file(ok2, &t_top), OMU_R_SUCCESS) << q.log();
    const cfg_obj_t *options = Parse::get(q.tree, "options");
    ASSERT_NE(options, nullptr);
    const cfg_obj_t *port = Parse::get(options, "port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(cfg_obj_asuint32(port), 53u);
    EXPECT_EQ(std::string(cfg_obj_file(port)), inner2);
    EXPECT_EQ(cfg_obj_line(port), 2u);
    EXPECT_EQ(std::string(cfg_obj_file(options)), ok2);
    // The include statement leaves no trace in the tree, so printing shows the included clauses in
    // place, as if they had been written inside the block.
    EXPECT_EQ(enginetest::print(q.tree), "options {\n\tdirectory \"/x\";\n\tport 53;\n};\n");
}

// 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. The extra spaces around it
// check that the report quotes the digits alone and names the right line when reading from a file.
TEST(CfgParser, NumberOutOfRangeInAFile) {
    TempDir dir;
    std::string path = dir.write("big.conf", "number 1;\nnumber  4294967296 ;\n");
    Parse p;
    EXPECT_NE(p.file(path, &t_top), OMU_R_SUCCESS);
    EXPECT_EQ(p.log(), path + ":2: out of range near '4294967296'\n");
}

TEST(CfgParser, IncludeRefusals) {
    TempDir dir;
    // A file that includes itself.
    std::string self = dir.write("self.conf", "");
    {
        std::ofstream(self) << "number 1;\ninclude \"" << self << "\";\n";
        Parse p;
        EXPECT_NE(p.file(self, &t_top), OMU_R_SUCCESS);
        EXPECT_EQ(p.log(), self + ":2: include '" + self + "': file is already being read\n");
    }
    // Two files that include each other.
    std::string a = dir.write("a.conf", "");
    // Each of the two files has to name the other, so a path must exist before either text is
    // complete: 'a' is created empty, 'b' is written with the path of 'a', and 'a' is filled in
    // last.
    std::string b = dir.write("b.conf", "include \"" + a + "\";\n");
    std::ofstream(a) << "\ninclude \"" << b << "\";\n";
    {
        Parse p;
        EXPECT_NE(p.file(a, &t_top), OMU_R_SUCCESS);
        EXPECT_EQ(p.log(), b + ":1: include '" + a + "': file is already being read\n");
    }
    // A chain: c0 includes c1 ... includes cN, which holds a clause. Up to
    // 64 nested includes below the main file are read; the statement that
    // would open the 65th is refused, naming its file and line.
    auto chain = [&](int n) {
        // The length is part of each file name, so the chains of 64 and 65 use separate files in
        // the same directory and neither overwrites the other.
        std::string tag = "c" + std::to_string(n) + "_";
        // File i includes file i+1 on its second line, after an empty one, and file n holds the
        // clause. For n = 64 that makes 65 files and 64 includes.
        for (int i = n; i >= 0; i--) {
            std::string text =
                i == n ? "number " + std::to_string(i) + ";\n"
                       : "\ninclude \"" + dir.path(tag + std::to_string(i + 1)) + "\";\n";
            dir.write(tag + std::to_string(i), text);
        }
        return dir.path(tag + "0");
    };
    {
        std::string main = chain(64);
        Parse p;
        ASSERT_EQ(p.file(main, &t_top), OMU_R_SUCCESS) << p.log();
        const cfg_obj_t *numbers = Parse::get(p.tree, "number");
        ASSERT_NE(numbers, nullptr);
        // The value 64 comes from the last file of the chain, which proves that the innermost
        // include was really read and not just passed over.
        EXPECT_EQ(cfg_obj_asuint32(cfg_listelt_value(cfg_list_first(numbers))), 64u);
    }
    {
        std::string main = chain(65);
        Parse p;
        EXPECT_NE(p.file(main, &t_top), OMU_R_SUCCESS);
        EXPECT_EQ(p.log(), dir.path("c65_64") + ":2: include '" + dir.path("c65_65") +
                               "': includes nested deeper than 64\n");
    }
}

// Two ways for an include to fail: a quoted name that cannot be opened gives the result of the
// open itself, while an unquoted name is refused as a wrong value and no open error is logged.
TEST(CfgParser, UnknownIncludeAndUnquotedName) {
    Parse p;
    EXPECT_EQ(p.buffer("include \"/nonexistent/x.conf\";\n", &t_top), OMU_R_FILENOTFOUND);
    EXPECT_EQ(p.log(), "none:1: open: /nonexistent/x.conf: file not found\n");
    Parse q;
    EXPECT_NE(q.buffer("include x.conf;\n", &t_top), OMU_R_SUCCESS);
    EXPECT_EQ(q.log(), "none:1: expected quoted string near 'x.conf'\n");
}

TEST(CfgParser, ObjectLogNamesFileAndLine) {
    Parse p;
    ASSERT_EQ(p.buffer("\nnumber 1;\n\nnumber 2;\n", &t_top), OMU_R_SUCCESS);
    const cfg_obj_t *list = Parse::get(p.tree, "NUMBER");
    ASSERT_NE(list, nullptr);
    const cfg_obj_t *second = cfg_listelt_value(cfg_list_next(cfg_list_first(list)));
    cfg_obj_log(second, p.lctx, OMU_LOG_ERROR, "value %u is odd", cfg_obj_asuint32(second));
    // Longer than the message buffer on purpose: of the 3000 characters 2047 are kept, and the
    // 'none:4: ' in front is not counted among them.
    std::string longtext(3000, 'x');
    cfg_obj_log(second, p.lctx, OMU_LOG_ERROR, "%s", longtext.c_str());
    std::string log = p.log();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "none:4: value 2 is odd\n");
    // A long message is cut to the buffer, not dropped.
    EXPECT_EQ(log.substr(log.find('\n') + 1), "none:4: " + std::string(2047, 'x') + "\n");
    // Nothing is written where the level is not logged.
    cfg_obj_log(second, p.lctx, OMU_LOG_DEBUG(99), "hidden");
    // Reading the log does not empty it, so comparing it with the copy taken before shows that the
    // debug message added nothing.
    EXPECT_EQ(p.log(), log);
}

TEST(CfgParser, EndlessNestingIsRefused) {
    // Braced lists in braced lists and negations of negations recurse; a
    // file that nests them without end gets an error, not a stack overflow.
    for (const std::string &open : {std::string("{ "), std::string("!")}) {
        SCOPED_TRACE(open);
        std::string text = "aml { ";
        // None of the openers is ever closed, so the depth limit has to strike long before the
        // input ends; otherwise the report would be about the end of input and not about nesting.
        for (int i = 0; i < 100000; i++) text += open;
        Parse p;
        EXPECT_EQ(p.buffer(text, &t_top), OMU_R_RANGE);
        std::string log = p.log();
        // Only the start of the report is compared, because the text quoted after 'near' depends
        // on which opener was repeated.
        EXPECT_NE(log.find("none:1: values nested too deeply near '"), std::string::npos) << log;
    }
    // Ordinary nesting is far below the limit.
    Parse q;
    std::string text = "aml { ";
    // Each round adds one list and one negation, so 20 rounds nest 40 values inside the outer
    // list. The second loop closes the 20 inner lists, each with its own ';'.
    for (int i = 0; i < 20; i++) text += "{ !";
    text += "10/8;";
    for (int i = 0; i < 20; i++) text += " };";
    text += " };\n";
    ASSERT_EQ(q.buffer(text, &t_top), OMU_R_SUCCESS) << q.log();
}

// Clause words are found through the clause sets' name index: in any case,
// the first clause of a name in clause-set order winning, among enough
// names that the index's probing is exercised.
TEST(CfgParser, ClauseIndexFindsTheFirstClauseOfAName) {
    static std::vector<std::string> names;
    static std::vector<cfg_clausedef_t> first, second;
    // The tables are static because the type refers to them by pointer, and this guard fills them
    // only once, even if the test is repeated within one process.
    if (names.empty()) {
        for (int i = 0; i < 300; i++) names.push_back("clause-" + std::to_string(i));
        // A second loop is needed because the clauses keep pointers into the names. Filling both
        // in one loop could leave them dangling, as a growing vector moves its strings, and short
        // strings hold their characters inside themselves.
        for (int i = 0; i < 300; i++)
            first.push_back({names[i].c_str(), &cfg_type_uint32, CFG_CLAUSE_MULTI});
        first.push_back({nullptr, nullptr, 0});
        second.push_back({"clause-7", &cfg_type_qstring, 0});  // hidden by the first set's
        second.push_back({"Only-In-Second", &cfg_type_qstring, 0});
        second.push_back({nullptr, nullptr, 0});
    }
    static const cfg_clausedef_t *sets[] = {first.data(), second.data(), nullptr};
    static const cfg_type_t t = {
        "t", cfg_parse_mapbody, cfg_print_mapbody, cfg_doc_mapbody, &cfg_rep_map, sets};
    std::string text;
    // Steps from 299 down to 0 by 13, which gives 24 names written in capitals and in falling
    // order. 'clause-7' is not among them, so its single entry comes from the line added
    // afterwards.
    for (int i = 299; i >= 0; i -= 13)
        text += "CLAUSE-" + std::to_string(i) + " " + std::to_string(i) + ";\n";
    text += "clause-7 7; only-in-second \"x\";\n";
    Parse p;
    ASSERT_EQ(p.buffer(text, &t), OMU_R_SUCCESS) << p.log();
    for (int i = 299; i >= 0; i -= 13) {
        const cfg_obj_t *list = Parse::get(p.tree, names[i].c_str());
        ASSERT_NE(list, nullptr) << names[i];
        EXPECT_EQ(cfg_obj_asuint32(cfg_listelt_value(cfg_list_first(list))),
                  static_cast<unsigned int>(i));
    }
    const cfg_obj_t *seven = Parse::get(p.tree, "clause-7");
    // The first set's clause is a repeatable number and the second set's a single quoted string.
    // An unquoted 7 that parses, and a list of length one, both show that the first set's
    // definition was used.
    ASSERT_EQ(cfg_list_length(seven, omu_boolean_false), 1u);
    EXPECT_EQ(cfg_obj_asuint32(cfg_listelt_value(cfg_list_first(seven))), 7u);
    EXPECT_STREQ(cfg_obj_asstring(Parse::get(p.tree, "ONLY-IN-SECOND")), "x");
    EXPECT_EQ(Parse::get(p.tree, "clause-300"), nullptr);

    Parse q;
    // Near misses: 'clause-3000' begins with the valid name 'clause-30', and 'clause-' is the
    // beginning of every name in the first set. Both must be unknown, so a match on part of a word
    // is not enough.
    EXPECT_NE(q.buffer("clause-3000 1;\nclause- 1;\n", &t), OMU_R_SUCCESS);
    EXPECT_EQ(q.log(), "none:1: unknown option 'clause-3000'\nnone:2: unknown option 'clause-'\n");
}

}  // namespace
