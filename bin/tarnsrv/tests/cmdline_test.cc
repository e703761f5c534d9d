// The daemon's command line, parsed in a child process per case: what
// each option sets, and the exit status and message of every refusal.
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/main.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs ns_main_parsecommandline over `line` (words split at blanks; the
// first is argv[0]).
void parse(const std::string &line) {
    // Both vectors are static so that the strings argv points at outlive this call. The checks in
    // Settings read option strings after parse has returned, and they must stay readable even if
    // the parser keeps only pointers.
    static std::vector<std::string> words;
    static std::vector<char *> argv;
    words.clear();
    argv.clear();
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    // The pointers are taken once every word is stored. Taken inside the loop above, they could
    // dangle, since a growing vector moves its strings and short ones hold their characters inside
    // the object.
    for (auto &w : words) argv.push_back(w.data());
    // The null ends the array as it does for main; argc comes from `words`, so it is not counted.
    argv.push_back(nullptr);
    ns_main_parsecommandline(static_cast<int>(words.size()), argv.data());
}

// Extended regular expression that matches `text` literally.
std::string literal(const std::string &text) {
    std::string re;
    for (char c : text) {
        // For example, "[-4|-6]" becomes "\[-4\|-6\]"; unescaped, the brackets would be read as a
        // character set that matches one character.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re;
}

// A refusal ends the process, so no case could run inside the test itself. Order matters in the
// table: "-l -q" expects the usage text of skiffd, so -l has changed the program name by the time
// -q is reported.
TEST(CommandLineDeathTest, Refusals) {
    struct {
        const char *line;
        int status;
        const char *message;  // on standard error
    } cases[] = {
        {"tarnsrv -4 -6", 1, "tarnsrv: cannot specify -4 and -6"},
        {"tarnsrv -c a.conf -C resolv", 1, "tarnsrv: cannot specify -c and -C"},
        {"tarnsrv -C resolv -c a.conf", 1, "tarnsrv: cannot specify -c and -C"},
        {"tarnsrv -p 0", 1, "tarnsrv: port '0' out of range"},
        {"tarnsrv -p 65536", 1, "tarnsrv: port '65536' out of range"},
        {"tarnsrv -p 53x", 1, "tarnsrv: port '53x' must be numeric"},
        {"tarnsrv -P 0", 1, "tarnsrv: port '0' out of range"},
        {"tarnsrv -d -1", 1, "tarnsrv: debug level '-1' out of range"},
        {"tarnsrv -d 99999999999", 1, "tarnsrv: debug level '99999999999' out of range"},
        {"tarnsrv -n two", 1, "tarnsrv: number of cpus 'two' must be numeric"},
        {"tarnsrv -m trace,", 1, "tarnsrv: unrecognized flag ''"},
        {"tarnsrv -m trace,,usage", 1, "tarnsrv: unrecognized flag ''"},
        {"tarnsrv -m ,trace", 1, "tarnsrv: unrecognized flag ''"},
        {"tarnsrv -m tracer", 1, "tarnsrv: unrecognized flag 'tracer'"},
        {"tarnsrv -?", 0, "usage: tarnsrv [-4|-6] [-c conffile] [-d debuglevel] [-E engine]"},
        {"tarnsrv -F", 1, "usage: tarnsrv.*tarnsrv: unknown option '-F'"},
        {"tarnsrv -q", 1, "usage: tarnsrv.*tarnsrv: unknown option '-q'"},
        {"tarnsrv -c", 1, "tarnsrv: unknown option '-c'"},
        {"tarnsrv -x a", 1, "tarnsrv: parsing options returned 120"},
        {"tarnsrv -f extra", 1, "usage: tarnsrv.*tarnsrv: extra command line arguments"},
        {"/usr/sbin/skiffd -q", 1, "usage: skiffd \\[-4\\|-6\\].*skiffd: unknown option '-q'"},
        {"tarnsrv -l -q", 1, "usage: skiffd"},
    };
    // In this style the test binary is started again for each child, which runs this test only up
    // to the statement under test. The parent never parses, so no case sees globals set by an
    // earlier one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        std::string re = c.message;
        // Cases with ".*" are already expressions; the rest are literal.
        if (re.find(".*") == std::string::npos && re.find("\\[") == std::string::npos)
            re = literal(re);
        // The expression may match anywhere in the child's standard error, so a message need not
        // be the whole output. In an extended expression "." also matches a newline here, which
        // lets "usage: tarnsrv.*tarnsrv: unknown option" span a usage text of several lines. The
        // status is compared separately: -? must exit with 0, an unknown option with 1.
        EXPECT_EXIT(parse(c.line), ::testing::ExitedWithCode(c.status), re) << c.line;
    }
}

// Parses in a child that exits 0 when `check` holds after parsing.
#define EXPECT_PARSED(line, check)                                                     \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
            parse(line);                                                               \
            exit((check) ? 0 : 2);                                                     \
        },                                                                             \
        ::testing::ExitedWithCode(0), "")                                              \
        << line

// The checks have to run in the child, as the globals are set only there. Status 2 marks a check
// that did not hold, which keeps it apart from the 1 of a refused command line.
TEST(CommandLineDeathTest, Settings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Flags separated by commas are combined into one value: trace and usage together give 5.
    EXPECT_PARSED("tarnsrv -m trace,usage", ns_main_memdebugging() == 5);
    EXPECT_PARSED("tarnsrv -m mctx", ns_main_memdebugging() == 16);
    // Zero is accepted and raised to one CPU; -N in the next case sets the same variable as -n.
    EXPECT_PARSED("tarnsrv -n 0", ns_g_cpus == 1);
    EXPECT_PARSED("tarnsrv -N 3", ns_g_cpus == 3);
    EXPECT_PARSED("tarnsrv -p 65535", ns_g_port == 65535);
    // -p and -P set separate ports, and 1 is the lowest value accepted, as 0 is refused above.
    EXPECT_PARSED("tarnsrv -p 1 -P 921", ns_g_port == 1 && skiffd_g_listenport == 921);
    // One -c sets the path for both configurations and records that it was given; -C below must
    // leave that record unset.
    EXPECT_PARSED("tarnsrv -c /etc/t.conf",
                  std::string(ns_g_conffile) == "/etc/t.conf" &&
                      std::string(skiffd_g_conffile) == "/etc/t.conf" && ns_g_conffileset);
    EXPECT_PARSED("tarnsrv -C /r.conf",
                  std::string(skiffd_g_resolvconffile) == "/r.conf" && skiffd_g_useresolvconf &&
                      !ns_g_conffileset);
    // -g does what -f does and also sends the log to standard error.
    EXPECT_PARSED("tarnsrv -g", ns_g_foreground && ns_g_logstderr);
    EXPECT_PARSED("tarnsrv -f", ns_g_foreground && !ns_g_logstderr);
    EXPECT_PARSED("tarnsrv -d 7 -u nobody -t /jail -E eng",
                  ns_g_debuglevel == 7 && std::string(ns_g_username) == "nobody" &&
                      std::string(ns_g_chrootdir) == "/jail" && std::string(ns_g_engine) == "eng");
    // -T may be repeated and its settings add up. The number is part of the word itself:
    // "maxudp1460" yields 1460.
    EXPECT_PARSED("tarnsrv -T clienttest -T nosoa -T maxudp1460",
                  ns_g_clienttest && ns_g_nosoa && ns_main_maxudp() == 1460);
    EXPECT_PARSED("tarnsrv -T maxudp512 -S 2048 -s",
                  ns_main_maxudp() == 512 && ns_main_maxsocks() == 2048 && ns_main_wantmemstats());
    // The directory is stripped from argv[0], and the remaining name alone selects the skiffd
    // mode; here -i sets the pid file of skiffd.
    EXPECT_PARSED("/sbin/skiffd -i /run/s.pid",
                  ns_g_skiffdonly && std::string(skiffd_g_defaultpidfile) == "/run/s.pid" &&
                      std::string(ns_main_programname()) == "skiffd");
    EXPECT_PARSED("tarnsrv", !ns_g_skiffdonly && std::string(ns_main_programname()) == "tarnsrv");
    // An unknown -T word is only reported.
    EXPECT_EXIT(
        {
            parse("tarnsrv -T bogus -f");
            exit(ns_g_foreground ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "unknown -T flag 'bogus");
}

// Saving the command line does not end the process, so this test needs no child.
TEST(SavedCommandLine, EscapesAndCuts) {
    std::vector<std::string> words = {"tarnsrv", "-c", "/etc/a b.conf", "-u", "x$y"};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    ns_main_savecommandline(static_cast<int>(argv.size()), argv.data());
    // The program name is left out, each argument is preceded by a blank, and a blank or "$"
    // inside an argument gets a backslash.
    EXPECT_STREQ(ns_main_savedcommandline(), " -c /etc/a\\ b.conf -u x\\$y");

    // With only the program name the text is empty, which also shows that a new call replaces the
    // earlier text rather than adding to it.
    ns_main_savecommandline(1, argv.data());
    EXPECT_STREQ(ns_main_savedcommandline(), "");

    // The 600 characters do not fit. The saved text stops at 511, its last three (508 to 510)
    // being dots, so 508 remain for the leading blank and the start of the argument.
    std::string longarg(600, 'a');
    char *longv[] = {argv[0], longarg.data()};
    ns_main_savecommandline(2, longv);
    std::string saved = ns_main_savedcommandline();
    EXPECT_EQ(saved.size(), 511u);
    EXPECT_EQ(saved.substr(0, 2), " a");
    EXPECT_EQ(saved.substr(508), "...");
}

}  // namespace
