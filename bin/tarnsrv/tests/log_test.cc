// The daemon's logging: the context made at start-up beside a second one
// in the same process, the start-up channels, and the logging statement
// (routes, levels, defaults, failures) observed through the files its
// channels write.
#include <dns/log.h>
#include <fcntl.h>
#include <omucfg/log.h>
#include <sys/stat.h>
#include <tarnsrv/logconf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_testutil.h"

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, the same as an empty file. Checks that a
// message is absent therefore hold whether or not the channel ever created its file.
std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ns_g_lctx made by ns_log_init in a temporary working directory, and a
// configuration test fixture around it.
class LogTest : public ConfigTest {
   protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Kept so that TearDown can put it back: ns_g_lctx is about to be replaced by the daemon's
        // own context, and the base fixture must find its own one again.
        capture_ = ns_g_lctx;  // the fixture's capture context
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("tarnsrv-log-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        old_ = fs::current_path();
        // The channels in these tests use relative file names, and the start-up debug file
        // "tarnsrv.run" is looked for here too, so the working directory has to change before
        // ns_log_init runs.
        fs::current_path(dir_);
        ns_g_lctx = nullptr;
        ns_g_mctx = mctx_;
        ns_g_logstderr = false;
        ns_g_debuglevel = 0;
        ASSERT_EQ(ns_log_init(false), OMU_R_SUCCESS);
        daemon_ = ns_g_lctx;
    }
    void TearDown() override {
        // The daemon's logging is shut down before the saved context returns to ns_g_lctx, and the
        // process leaves dir_ before the directory is deleted.
        ns_log_shutdown();
        ns_g_mctx = nullptr;
        ns_g_lctx = capture_;
        fs::current_path(old_);
        fs::remove_all(dir_);
        ConfigTest::TearDown();
    }

    // Builds and installs the configuration of a logging statement.
    omu_result_t configure(const std::string &logging) {
        const cfg_obj_t *conf = parse("logging { " + logging + " };");
        // A text that does not parse gives the same code as some rejected statements, so a case
        // that expects OMU_R_FAILURE needs its message checked as well.
        if (conf == nullptr) return OMU_R_FAILURE;
        omu_logconfig_t *lcfg = nullptr;
        EXPECT_EQ(omu_logconfig_create(daemon_, &lcfg), OMU_R_SUCCESS);
        // Problems in the statement are reported during this call, while the previous
        // configuration is still in use. The new one is installed only on success; after a failure
        // the old channels keep working, which StatementFailuresAndReports relies on.
        omu_result_t result = ns_log_configure(lcfg, get(conf, "logging"));
        if (result == OMU_R_SUCCESS) {
            EXPECT_EQ(omu_logconfig_use(daemon_, lcfg), OMU_R_SUCCESS);
        }
        return result;
    }
    void write(omu_logcategory_t *category, int level, const char *text) {
        // The text goes through "%s" so that a percent sign in it is not taken as a format.
        omu_log_write(daemon_, category, NS_LOGMODULE_SERVER, level, "%s", text);
        // Closing the files makes the message readable by slurp at once. A later write opens them
        // again and appends, so several writes add up in one file.
        omu_log_closefilelogs(daemon_);
    }

    omu_log_t *capture_ = nullptr;
    omu_log_t *daemon_ = nullptr;
    fs::path dir_, old_;
};

TEST_F(LogTest, TwoContextsInOneProcess) {
    // The fixture's capture context registered the same tables before
    // ns_log_init did, in another order; both resolve every name to the
    // same record, and messages of one never reach the other.
    for (omu_log_t *l : {capture_, daemon_}) {
        EXPECT_EQ(omu_log_categorybyname(l, "query-errors"), NS_LOGCATEGORY_QUERY_ERRORS);
        EXPECT_EQ(omu_log_categorybyname(l, "xfer-in"), DNS_LOGCATEGORY_XFER_IN);
        EXPECT_EQ(omu_log_categorybyname(l, "config"), CFG_LOGCATEGORY_CONFIG);
        EXPECT_EQ(omu_log_categorybyname(l, "general"), OMU_LOGCATEGORY_GENERAL);
        EXPECT_EQ(omu_log_modulebyname(l, "skiffd"), NS_LOGMODULE_SKIFFD);
        EXPECT_EQ(omu_log_modulebyname(l, "nosuch"), nullptr);
    }
    log_.clear();
    omu_log_write(capture_, NS_LOGCATEGORY_QUERIES, NS_LOGMODULE_QUERY, OMU_LOG_INFO, "seen");
    ASSERT_EQ(configure("channel f { file \"f.log\"; }; category queries { f; };"), OMU_R_SUCCESS);
    // This goes to daemon_ only, so log_, which collects what capture_ receives, must hold "seen"
    // and not this text.
    write(NS_LOGCATEGORY_QUERIES, OMU_LOG_INFO, "daemon's");
    EXPECT_NE(log_.text().find("seen"), std::string::npos);
    EXPECT_EQ(log_.text().find("daemon's"), std::string::npos);
    // The whole file is the bare message and a newline, because the channel asks for no time,
    // category or severity to be printed.
    EXPECT_EQ(slurp(dir_ / "f.log"), "daemon's\n");
}

TEST_F(LogTest, RoutesFromTheStatement) {
    // `name` is both the label of the case and the message that is logged, so the search in the
    // file looks for the case's own text.
    struct {
        const char *name;
        const char *logging;
        omu_logcategory_t *category;
        const char *file;  // the file that must get the message, or null
    } cases[] = {
        {"a named category goes to its channel",
         "channel a { file \"a.log\"; }; category update { a; };", NS_LOGCATEGORY_UPDATE, "a.log"},
        {"default replaced: others follow it",
         "channel a { file \"a.log\"; }; category default { a; };", NS_LOGCATEGORY_NETWORK,
         "a.log"},
        {"unmatched is discarded unless named",
         "channel a { file \"a.log\"; }; category default { a; };", NS_LOGCATEGORY_UNMATCHED,
         nullptr},
        {"unmatched kept when named",
         "channel a { file \"a.log\"; }; category unmatched { a; };", NS_LOGCATEGORY_UNMATCHED,
         "a.log"},
        {"one category to two channels",
         "channel a { file \"a.log\"; }; channel b { file \"b.log\"; };"
         "category client { a; b; };",
         NS_LOGCATEGORY_CLIENT, "b.log"},
    };
    for (const auto &c : cases) {
        // Channel files are appended to, so text from an earlier case would otherwise remain.
        // Removing a file that is not there is no error, which covers the first round.
        fs::remove(dir_ / "a.log");
        fs::remove(dir_ / "b.log");
        ASSERT_EQ(configure(c.logging), OMU_R_SUCCESS) << c.name;
        // A warning is severe enough for the channels here, which give no severity and so take
        // info and above. Only the routing decides the outcome.
        write(c.category, OMU_LOG_WARNING, c.name);
        if (c.file != nullptr) {
            EXPECT_NE(slurp(dir_ / c.file).find(c.name), std::string::npos) << c.name;
        } else {
            // The category default does not catch unmatched messages, so a.log must not have the
            // text, whether or not the file was created.
            EXPECT_EQ(slurp(dir_ / "a.log").find(c.name), std::string::npos) << c.name;
        }
    }
}

TEST_F(LogTest, SeverityAndFlags) {
    // A plain "severity debug" means debug level 1. SetUp leaves ns_g_debuglevel at 0, yet d1 and
    // d3 must still take debug messages: a level written in the channel does not depend on the one
    // from the command line.
    ASSERT_EQ(configure("channel d1 { file \"d1.log\"; severity debug; };"
                        "channel d3 { file \"d3.log\"; severity debug 3; };"
                        "channel i { file \"i.log\"; print-severity yes; print-category yes; };"
                        "channel e { file \"e.log\"; severity ERROR; };"
                        "category default { d1; d3; i; e; };"),
              OMU_R_SUCCESS);
    // Higher debug numbers are more detailed. The level 3 message reaches only d3, level 1 reaches
    // d1 and d3, info is added by i, and the error reaches all four channels.
    write(OMU_LOGCATEGORY_GENERAL, OMU_LOG_DEBUG(3), "debug3");
    write(OMU_LOGCATEGORY_GENERAL, OMU_LOG_DEBUG(1), "debug1");
    write(OMU_LOGCATEGORY_GENERAL, OMU_LOG_INFO, "info");
    write(OMU_LOGCATEGORY_GENERAL, OMU_LOG_ERROR, "error");
    EXPECT_EQ(slurp(dir_ / "d1.log"), "debug1\ninfo\nerror\n");
    EXPECT_EQ(slurp(dir_ / "d3.log"), "debug3\ndebug1\ninfo\nerror\n");
    // An absent severity is info.
    EXPECT_EQ(slurp(dir_ / "i.log"), "general: info: info\ngeneral: error: error\n");
    // The severity was written as "ERROR", so the keyword is accepted in capitals.
    EXPECT_EQ(slurp(dir_ / "e.log"), "error\n");
}

TEST_F(LogTest, StatementFailuresAndReports) {
    // The reports go through the configuration in use: make it a file.
    const char *reporting = "channel cap { file \"cap.log\"; }; category default { cap; };";
    ASSERT_EQ(configure(reporting), OMU_R_SUCCESS);
    struct {
        const char *logging;
        omu_result_t result;
        const char *message;
    } cases[] = {
        {"channel two { file \"x.log\"; syslog; };", OMU_R_FAILURE,
         "none:1: channel 'two': exactly one of file, syslog, null, and stderr must be present"},
        {"channel none { severity info; };", OMU_R_FAILURE,
         "channel 'none': exactly one of file, syslog, null, and stderr must be present"},
        {"category client { nosuch; };", OMU_R_NOTFOUND, "logging channel 'nosuch': not found"},
        // Reported, and the load goes on.
        {"category nosuch { null; };", OMU_R_SUCCESS,
         "unknown logging category 'nosuch' ignored"},
        {"channel far { file \"nodir/x/far.log\"; }; category default { far; };", OMU_R_SUCCESS,
         "logging channel 'far' file 'nodir/x/far.log': file not found"},
    };
    for (const auto &c : cases) {
        // The last two cases succeed although something is wrong: an unknown category or a file
        // that cannot be opened is only reported, whereas a bad channel or an unknown channel name
        // rejects the statement.
        EXPECT_EQ(configure(c.logging), c.result) << c.logging;
        omu_log_closefilelogs(daemon_);
        // cap.log is not emptied between cases and keeps growing, so every case needs a message
        // that no earlier case produces.
        std::string reports = slurp(dir_ / "cap.log");
        EXPECT_NE(reports.find(c.message), std::string::npos) << c.logging << "\n" << reports;
        if (c.result == OMU_R_SUCCESS) {
            // A successful case has replaced the configuration, and with it the route to cap.log.
            // It is put back so that the next case's reports can be read; after a failure it is
            // still in place.
            ASSERT_EQ(configure(reporting), OMU_R_SUCCESS);
        }
    }
}

TEST_F(LogTest, FileChannelsNeverFollowALink) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the link is made.
    std::ofstream(dir_ / "victim") << "untouched\n";
    fs::create_symlink(dir_ / "victim", dir_ / "l.log");
    // This configuration must be in use first, because the complaint about l.log is made while the
    // next one is being loaded and goes to the channels of the old one.
    ASSERT_EQ(configure("channel cap { file \"cap.log\"; }; category default { cap; };"),
              OMU_R_SUCCESS);
    // Refusing the link does not fail the load: the statement is accepted and the problem only
    // reported.
    ASSERT_EQ(configure("channel l { file \"l.log\"; }; category default { l; };"),
              OMU_R_SUCCESS);
    omu_log_closefilelogs(daemon_);
    EXPECT_NE(slurp(dir_ / "cap.log").find("logging channel 'l' file 'l.log': invalid file"),
              std::string::npos)
        << slurp(dir_ / "cap.log");
    // By now channel l is the default route, so this message is directed at the refused file
    // itself. The victim must stay unchanged on a write as well as at load time.
    write(OMU_LOGCATEGORY_GENERAL, OMU_LOG_ERROR, "must not land in the victim");
    EXPECT_EQ(slurp(dir_ / "victim"), "untouched\n");
}

TEST_F(LogTest, StartupChannels) {
    // Without a run-as user the debug file follows the command line's level.
    ns_log_shutdown();
    ns_g_debuglevel = 2;
    ASSERT_EQ(ns_log_init(false), OMU_R_SUCCESS);
    daemon_ = ns_g_lctx;
    EXPECT_EQ(omu_log_getdebuglevel(daemon_), 2u);
    // The message's level equals the configured level of 2, the most detailed one that still
    // passes.
    omu_log_write(daemon_, OMU_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_DEBUG(2), "dbg");
    omu_log_closefilelogs(daemon_);
    EXPECT_NE(slurp(dir_ / "tarnsrv.run").find("dbg"), std::string::npos);

    // With one, nothing is written and the level is 0 until the first load.
    ns_log_shutdown();
    // The first half of the test created this file, and the check below that it does not exist
    // needs a clean start.
    fs::remove(dir_ / "tarnsrv.run");
    ASSERT_EQ(ns_log_init(true), OMU_R_SUCCESS);
    daemon_ = ns_g_lctx;
    // ns_g_debuglevel is still 2 here; only its effect is held back.
    EXPECT_EQ(omu_log_getdebuglevel(daemon_), 0u);
    omu_log_write(daemon_, OMU_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_DEBUG(1), "dbg");
    omu_log_closefilelogs(daemon_);
    EXPECT_FALSE(fs::exists(dir_ / "tarnsrv.run"));
    // The content hardly matters: a null channel that no category uses is enough to count as a
    // load.
    ASSERT_EQ(configure("channel n { null; };"), OMU_R_SUCCESS);
    EXPECT_EQ(omu_log_getdebuglevel(daemon_), 2u);  // the load applies the level
}

}  // namespace
