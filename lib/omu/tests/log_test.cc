// Logging: registration and routing, the exact line each channel writes,
// fallbacks, duplicate suppression, system-log priorities, and file
// channels with size limits, rolled versions and reopening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/syslog.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_p.h"
#include "unix/syslog_p.h"

namespace {

// What the system log would have received.
struct SyslogLine {
    // Facility and severity OR-ed together as the log passes them: LOG_LOCAL3 with an info message
    // arrives as 152 | 6. The report of a failed open carries the bare LOG_ERR.
    int priority;
    std::string text;
};
// The hook is a plain function with no user argument, so what it captures has to live at namespace
// scope. SetUp clears it, because the tests of one process share it.
std::vector<SyslogLine> syslog_lines;

void capture_syslog(int priority, const char *format, va_list args) {
    // Larger than the 8191 characters at which the log cuts a message, so a full-length line fits
    // here. vsnprintf would shorten anything longer and still terminate it.
    char buf[10000];
    vsnprintf(buf, sizeof(buf), format, args);
    syslog_lines.push_back({priority, buf});
}

// Binary mode keeps the bytes exact for the size checks. A file that cannot be opened reads as an
// empty string, so an empty result does not tell a missing file from an empty one.
std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log time stamp: 05-Mar-2011 14:07:09.042
const std::string kStamp =
    R"([0-3][0-9]-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3})";

// Runs `fn` with the process's standard error sent to a file; returns what
// was written there.
template <typename Fn>
std::string capture_stderr(const std::string &path, Fn fn) {
    // Text already buffered must go to the real standard error, or it would turn up in the
    // captured file.
    fflush(stderr);
    int saved = dup(2);
    // O_TRUNC lets one test capture twice to the same path: the second result does not contain the
    // first.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_GE(fd, 0);
    // Replacing descriptor 2 leaves the FILE pointer stderr unchanged, so a log channel that holds
    // that pointer is redirected as well.
    dup2(fd, 2);
    close(fd);
    fn();
    // Flush while descriptor 2 still refers to the file. After the next dup2, buffered text would
    // go to the real standard error and be lost to the caller.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return slurp(path);
}

// Writable and shared by the whole process, since registration stores the ids in the entries.
// After the built-in ids 0 and 1 these get 2, 3 and 4. The null name ends the array.
omu_logcategory_t test_categories[] = {{"client", 0}, {"queries", 0}, {"xfer-in", 0}, {nullptr, 0}};
// The built-in "file" module has id 4, so "server" becomes 5.
omu_logmodule_t test_modules[] = {{"server", 0}, {nullptr, 0}};

// Gives each test its own directory, memory context and log context, so a test may fill, roll or
// delete files freely. The system-log hook is shared by the process, hence it is set before and
// removed after each test.
class LogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/omu_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu_log_create(mctx_, &lctx_, &lcfg_), OMU_R_SUCCESS);
        syslog_lines.clear();
        omu__syslog_sethook(capture_syslog);
    }
    void TearDown() override {
        omu__syslog_sethook(nullptr);
        // A test that has destroyed the context itself leaves lctx_ null, and the call is skipped.
        // Otherwise this must come before the memory check, as the context still holds memory
        // until then.
        if (lctx_ != nullptr) omu_log_destroy(&lctx_);
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u) << "log memory not given back";
        omu_mem_destroy(&mctx_);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // A file channel named `name` at path(file), routed for "general".
    void file_channel(const char *name, const std::string &file, int level, unsigned int flags,
                      int versions = OMU_LOG_ROLLNEVER, omu_offset_t maxsize = 0,
                      omu_logconfig_t *lcfg = nullptr) {
        if (lcfg == nullptr) lcfg = lcfg_;
        std::string p = path(file);
        // The destination takes a writable char pointer, so the name is copied with its
        // terminator. This buffer ends with the helper, while the file is opened by a later write,
        // so the tests count on the channel keeping its own name.
        std::vector<char> copy(p.begin(), p.end());
        copy.push_back('\0');
        omu_logdestination_t dest{};
        dest.file.name = copy.data();
        dest.file.versions = versions;
        dest.file.maximum_size = maxsize;
        ASSERT_EQ(omu_log_createchannel(lcfg, name, OMU_LOG_TOFILE, level, &dest, flags),
                  OMU_R_SUCCESS);
        // Creating a channel does not make it receive messages; it must also be routed. The null
        // module stands for all modules.
        ASSERT_EQ(omu_log_usechannel(lcfg, name, OMU_LOGCATEGORY_GENERAL, nullptr), OMU_R_SUCCESS);
    }
    // Base names in a set, so the order in which the directory is read does not affect the
    // comparison.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(dir_))
            out.insert(e.path().filename().string());
        return out;
    }

    std::string dir_;
    omu_mem_t *mctx_ = nullptr;
    omu_log_t *lctx_ = nullptr;
    // The configuration in use from creation on. Once a test installs another with
    // omu_logconfig_use it has to work through the new pointer. No test destroys the replaced one,
    // yet TearDown expects no memory in use, so freeing it is left to the log.
    omu_logconfig_t *lcfg_ = nullptr;
};

TEST_F(LogTest, RegistrationChainsAndNumbers) {
    EXPECT_EQ(omu_log_categorybyname(lctx_, "default")->id, 0u);
    EXPECT_EQ(omu_log_categorybyname(lctx_, "general")->id, 1u);
    EXPECT_EQ(omu_log_modulebyname(lctx_, "file")->id, 4u);
    EXPECT_EQ(omu_log_categorybyname(lctx_, "client"), nullptr);
    EXPECT_EQ(omu_log_categorybyname(lctx_, "General"), nullptr);  // case matters

    // Routed before the new categories are registered, so that the later checks can show this
    // entry surviving the growth of the lists.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "default_syslog", OMU_LOGCATEGORY_GENERAL, nullptr),
              OMU_R_SUCCESS);
    omu_log_registercategories(lctx_, test_categories);
    omu_log_registermodules(lctx_, test_modules);
    EXPECT_EQ(test_categories[0].id, 2u);
    EXPECT_EQ(test_categories[2].id, 4u);
    // Registration writes only the ids: the arrays' terminators stay as
    // they were, so another context can register the same arrays.
    EXPECT_EQ(omu_categories[2].name, nullptr);
    EXPECT_EQ(test_categories[3].name, nullptr);
    // The lookup returns the address of the caller's own array entry, not a copy, so the arrays
    // have to outlive the context.
    EXPECT_EQ(omu_log_categorybyname(lctx_, "xfer-in"), &test_categories[2]);
    EXPECT_EQ(omu_log_categorybyname(lctx_, "general"), &omu_categories[1]);
    EXPECT_EQ(omu_log_modulebyname(lctx_, "server")->id, 5u);
    EXPECT_EQ(omu_log_modulebyname(lctx_, "nothing"), nullptr);

    // The configuration in use predates these categories: routing grows
    // its lists and keeps what was routed before.
    EXPECT_EQ(lcfg_->channellist_count, 2u);
    // Routing a single category makes room for all registered ids. "queries" has id 3, but the
    // count goes from 2 to 5, which also covers "xfer-in" with id 4.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "null", &test_categories[1], nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(lcfg_->channellist_count, 5u);
    // The lists are indexed by category id, so index 1 is "general".
    ASSERT_NE(OMU_LIST_HEAD(lcfg_->channellists[1]), nullptr);
    EXPECT_STREQ(OMU_LIST_HEAD(lcfg_->channellists[1])->channel->name, "default_syslog");
}

// Two contexts over the same arrays, registered in different orders and
// destroyed in either order: each finds every name it registered and
// nothing it did not, and a record has one id in both.
TEST_F(LogTest, TwoContextsShareTheArrays) {
    omu_log_registercategories(lctx_, test_categories);
    omu_log_registermodules(lctx_, test_modules);
    const unsigned int xfer_id = test_categories[2].id;

    omu_log_t *other = nullptr;
    omu_logconfig_t *other_cfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx_, &other, &other_cfg), OMU_R_SUCCESS);
    // The ids are already filled in by the first context, but a name is found only in a context
    // that registered it. An id alone must not count as registration.
    EXPECT_EQ(omu_log_categorybyname(other, "xfer-in"), nullptr);
    // Modules first here, categories first above: the order must not matter to the ids or the
    // lookups.
    omu_log_registermodules(other, test_modules);
    omu_log_registercategories(other, test_categories);
    omu_log_registercategories(other, test_categories);  // a repeat changes nothing
    EXPECT_EQ(test_categories[2].id, xfer_id);
    EXPECT_EQ(omu_log_categorybyname(other, "xfer-in"), &test_categories[2]);
    EXPECT_EQ(omu_log_categorybyname(other, "general"), &omu_categories[1]);
    EXPECT_EQ(omu_log_categorybyname(other, "nothing"), nullptr);
    EXPECT_EQ(omu_log_modulebyname(other, "server"), omu_log_modulebyname(lctx_, "server"));

    // Routing in one context does not reach the other.
    ASSERT_EQ(omu_log_usechannel(other_cfg, "null", &test_categories[2], nullptr), OMU_R_SUCCESS);
    omu_log_write(other, &test_categories[2], &test_modules[0], OMU_LOG_INFO, "to null");
    omu_log_destroy(&other);

    EXPECT_EQ(omu_log_categorybyname(lctx_, "xfer-in"), &test_categories[2]);
    EXPECT_EQ(omu_log_modulebyname(lctx_, "nothing"), nullptr);
}

TEST_F(LogTest, FreshConfigurationAndRouting) {
    std::vector<std::string> names;
    // The expected names below are in list order, so this also fixes the order of the built-in
    // channels.
    for (omu_logchannel_t *c = OMU_LIST_HEAD(lcfg_->channels); c != nullptr;
         c = OMU_LIST_NEXT(c, link))
        names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"null", "default_debug", "default_stderr",
                                               "default_syslog"}));
    // Nothing is routed yet, but the bound already admits info messages. Messages without a route
    // go to "default_stderr", so a lower bound would drop them before that fallback.
    EXPECT_EQ(lcfg_->highest_level, OMU_LOG_INFO);
    EXPECT_FALSE(lcfg_->dynamic);
    EXPECT_EQ(omu_logconfig_get(lctx_), lcfg_);

    EXPECT_EQ(omu_log_usechannel(lcfg_, "nosuch", nullptr, nullptr), OMU_R_NOTFOUND);

    omu_logdestination_t dest{};
    dest.facility = LOG_LOCAL0;
    // Neither this level 9 nor the 50 below counts until the channel is routed; the checks that
    // follow see the bound unchanged.
    ASSERT_EQ(omu_log_createchannel(lcfg_, "loud", OMU_LOG_TOSYSLOG, 9, &dest, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_createchannel(lcfg_, "nothing", OMU_LOG_TONULL, 50, nullptr, 0),
              OMU_R_SUCCESS);

    // A null channel raises nothing.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "nothing", nullptr, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(lcfg_->highest_level, OMU_LOG_INFO);
    EXPECT_FALSE(lcfg_->dynamic);
    // Positive levels are debug levels. With the bound at info and no dynamic channel, level 3 is
    // refused although "nothing" was created at 50.
    EXPECT_FALSE(omu_log_wouldlog(lctx_, 3));
    EXPECT_TRUE(omu_log_wouldlog(lctx_, OMU_LOG_INFO));
    EXPECT_FALSE(omu_log_wouldlog(nullptr, OMU_LOG_CRITICAL));

    // Routed to every category, the newest routing first.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "loud", nullptr, nullptr), OMU_R_SUCCESS);
    // A null category adds the channel to both built-in lists. A new entry goes to the head, so
    // "loud", routed last, stands before "nothing".
    for (unsigned int id : {0u, 1u}) {
        ASSERT_NE(OMU_LIST_HEAD(lcfg_->channellists[id]), nullptr);
        EXPECT_STREQ(OMU_LIST_HEAD(lcfg_->channellists[id])->channel->name, "loud");
        EXPECT_STREQ(OMU_LIST_NEXT(OMU_LIST_HEAD(lcfg_->channellists[id]), link)->channel->name,
                     "nothing");
    }
    EXPECT_EQ(lcfg_->highest_level, 9);
    // The bound is inclusive: 9 passes and 10 does not.
    EXPECT_TRUE(omu_log_wouldlog(lctx_, 9));
    EXPECT_FALSE(omu_log_wouldlog(lctx_, 10));

    // A dynamic channel follows the debug level.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "default_debug", OMU_LOGCATEGORY_GENERAL, nullptr),
              OMU_R_SUCCESS);
    EXPECT_TRUE(lcfg_->dynamic);
    // A dynamic channel takes messages up to the debug level, which is still 0 here, and 20 is
    // above the fixed bound of 9. Both ways are closed until the debug level is raised.
    EXPECT_FALSE(omu_log_wouldlog(lctx_, 20));
    omu_log_setdebuglevel(lctx_, 20);
    EXPECT_EQ(omu_log_getdebuglevel(lctx_), 20u);
    EXPECT_TRUE(omu_log_wouldlog(lctx_, 20));

    EXPECT_EQ(omu_log_settag(lcfg_, "tarnsrv"), OMU_R_SUCCESS);
    EXPECT_STREQ(omu_log_gettag(lcfg_), "tarnsrv");
    // An empty tag removes the tag: the getter returns null afterwards, not an empty string.
    EXPECT_EQ(omu_log_settag(lcfg_, ""), OMU_R_SUCCESS);
    EXPECT_EQ(omu_log_gettag(lcfg_), nullptr);
    omu_log_setduplicateinterval(lcfg_, 30);
    EXPECT_EQ(omu_log_getduplicateinterval(lcfg_), 30u);
}

// Levels far above any other test's, so that nothing before has let them
// past the process-wide bound the quick test of omu_log_wouldlog keeps:
// each must be let through by the set-up that makes it loggable (a
// channel's level, a debug level), at once, and only for the context that
// has it.
TEST_F(LogTest, WouldLogFollowsLevelsNeverSeenBefore) {
    // kDebug has to be the larger of the two. Routing a channel at 700001 may raise the
    // process-wide bound that far, and 800001 must still be new when the second half of the test
    // reaches it.
    constexpr int kChannel = 700001, kDebug = 800001;
    EXPECT_FALSE(omu_log_wouldlog(lctx_, kChannel));
    EXPECT_FALSE(omu_log_wouldlog(lctx_, kDebug));

    // A channel routed at a new level: messages up to it are written.
    file_channel("high", "high.log", kChannel, 0);
    EXPECT_TRUE(omu_log_wouldlog(lctx_, kChannel));
    EXPECT_FALSE(omu_log_wouldlog(lctx_, kChannel + 1));
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, kChannel, "kept");
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, kChannel + 1, "dropped");
    // Closing the file before reading it ensures that buffered text has been written out.
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(path("high.log")), "kept\n");

    // A second context with a dynamic channel and a new debug level: it
    // takes such messages, the first context still does not.
    omu_log_t *other = nullptr;
    omu_logconfig_t *other_cfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx_, &other, &other_cfg), OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(other_cfg, "default_debug", OMU_LOGCATEGORY_GENERAL, nullptr),
              OMU_R_SUCCESS);
    EXPECT_FALSE(omu_log_wouldlog(other, kDebug));
    // Here the debug level alone makes the message loggable, with the channel already routed. The
    // change has to show in the next query, without a write in between.
    omu_log_setdebuglevel(other, kDebug);
    EXPECT_TRUE(omu_log_wouldlog(other, kDebug));
    EXPECT_FALSE(omu_log_wouldlog(other, kDebug + 1));
    // The process-wide bound now admits this level, so the refusal must come from the first
    // context's own levels.
    EXPECT_FALSE(omu_log_wouldlog(lctx_, kDebug));
    // Back at 0, the second context takes them no more.
    omu_log_setdebuglevel(other, 0);
    EXPECT_FALSE(omu_log_wouldlog(other, kDebug));
    omu_log_destroy(&other);
}

TEST_F(LogTest, LineFormatByFlags) {
    // The prefixes appear in the order time, tag, category, module, level. The time is followed by
    // a space and the others by a colon and a space, which is why an expected text after a stamp
    // starts with a space.
    struct {
        unsigned int flags;
        const char *tag;
        int level;
        std::string expect;  // after the time stamp when printed
    } cases[] = {
        {OMU_LOG_PRINTALL, "tarnsrv", OMU_LOG_INFO,
         " tarnsrv: general: socket: info: listening on port 53"},
        {OMU_LOG_PRINTTIME | OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTLEVEL, nullptr, OMU_LOG_INFO,
         " general: info: listening on port 53"},
        {OMU_LOG_PRINTTAG, nullptr, OMU_LOG_INFO, "listening on port 53"},  // no tag set
        {OMU_LOG_PRINTTAG | OMU_LOG_PRINTMODULE, "t", OMU_LOG_WARNING,
         "t: socket: listening on port 53"},
        {OMU_LOG_PRINTLEVEL, nullptr, OMU_LOG_WARNING, "warning: listening on port 53"},
        {OMU_LOG_PRINTLEVEL, nullptr, 12, "debug 12: listening on port 53"},
        {OMU_LOG_PRINTLEVEL, nullptr, -7, "level -7: listening on port 53"},
        {OMU_LOG_PRINTLEVEL, nullptr, OMU_LOG_CRITICAL, "critical: listening on port 53"},
        {0, nullptr, OMU_LOG_ERROR, "listening on port 53"},
    };
    int n = 0;
    for (auto &c : cases) {
        // A fresh configuration for each case, so no channel, tag or route of the previous case
        // can add to the line.
        omu_logconfig_t *lcfg = nullptr;
        ASSERT_EQ(omu_logconfig_create(lctx_, &lcfg), OMU_R_SUCCESS);
        std::string file = "line" + std::to_string(n++);
        // A fixed level of 20 lets the "debug 12" case through although the debug level of the
        // context stays 0.
        file_channel("f", file, 20, c.flags, OMU_LOG_ROLLNEVER, 0, lcfg);
        ASSERT_EQ(omu_log_settag(lcfg, c.tag), OMU_R_SUCCESS);
        ASSERT_EQ(omu_logconfig_use(lctx_, lcfg), OMU_R_SUCCESS);
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, c.level,
                      "listening on port %d", 53);
        omu_log_closefilelogs(lctx_);
        std::string got = slurp(path(file));
        std::string want = c.expect + "\n";
        if ((c.flags & OMU_LOG_PRINTTIME) != 0) {
            // The stamp, then the rest byte for byte.
            ASSERT_GT(got.size(), 24u) << got;
            EXPECT_TRUE(std::regex_match(got.substr(0, 24), std::regex(kStamp))) << got;
            EXPECT_EQ(got.substr(24), want);
        } else {
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(LogTest, SyslogPriorityAndText) {
    omu_logdestination_t dest{};
    // LOG_LOCAL3 is 19 << 3 = 152. Level 12 maps to severity 7, so the priority is 152 | 7 = 159;
    // level -7, which has no name of its own, maps to critical, 152 | 2 = 154.
    dest.facility = LOG_LOCAL3;
    ASSERT_EQ(omu_log_createchannel(lcfg_, "sys", OMU_LOG_TOSYSLOG, 20, &dest,
                                    OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTLEVEL),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg_, "sys", OMU_LOGCATEGORY_GENERAL, nullptr), OMU_R_SUCCESS);
    struct {
        int level, priority;
        const char *text;
    } cases[] = {
        {12, 152 | 7, "general: debug 12: m"},
        {-7, 152 | 2, "general: level -7: m"},
        {OMU_LOG_INFO, 152 | 6, "general: info: m"},
        {OMU_LOG_NOTICE, 152 | 5, "general: notice: m"},
        {OMU_LOG_WARNING, 152 | 4, "general: warning: m"},
        {OMU_LOG_ERROR, 152 | 3, "general: error: m"},
        {OMU_LOG_CRITICAL, 152 | 2, "general: critical: m"},
    };
    for (auto &c : cases) {
        // Cleared per case, so the size check below proves that one write makes exactly one
        // system-log call.
        syslog_lines.clear();
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_TIMER, c.level, "m");
        ASSERT_EQ(syslog_lines.size(), 1u) << c.level;
        EXPECT_EQ(syslog_lines[0].priority, c.priority) << c.level;
        EXPECT_EQ(syslog_lines[0].text, c.text);  // no newline
    }
}

TEST(Syslog, FacilityNames) {
    struct {
        const char *name;
        omu_result_t result;
        // Facility codes are already shifted left by three bits: daemon is 3 << 3 = 24 and Local7
        // is 23 << 3 = 184. Upper and lower case match alike, unlike category names, and a mere
        // prefix such as "local" is not accepted.
        int code;
    } cases[] = {
        {"LOCAL3", OMU_R_SUCCESS, 152},    {"kern", OMU_R_SUCCESS, 0},
        {"daemon", OMU_R_SUCCESS, 24},     {"Local7", OMU_R_SUCCESS, 184},
        {"cron", OMU_R_SUCCESS, LOG_CRON}, {"syslog", OMU_R_SUCCESS, 40},
        {"ftp", OMU_R_NOTFOUND, -99},      {"local", OMU_R_NOTFOUND, -99},
    };
    for (auto &c : cases) {
        // The value -99 is no facility code, so finding it afterwards shows that a failed lookup
        // leaves the output untouched.
        int code = -99;
        EXPECT_EQ(omu_syslog_facilityfromstring(c.name, &code), c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST_F(LogTest, RoutingFallbacks) {
    omu_log_registercategories(lctx_, test_categories);
    omu_logcategory_t *client = &test_categories[0];
    omu_logcategory_t *queries = &test_categories[1];
    // "general" goes to "g" for "socket" only; the default category goes
    // to "d"; "queries" goes to "d" for "timer" only; "client" has nothing.
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_logconfig_create(lctx_, &lcfg), OMU_R_SUCCESS);
    std::string gp = path("general.log"), dp = path("default.log");
    omu_logdestination_t dest{};
    dest.file.versions = OMU_LOG_ROLLNEVER;
    dest.file.name = gp.data();
    ASSERT_EQ(
        omu_log_createchannel(lcfg, "g", OMU_LOG_TOFILE, OMU_LOG_INFO, &dest, OMU_LOG_PRINTMODULE),
        OMU_R_SUCCESS);
    // The same struct is used again with another name, so "g" must not depend on it once created:
    // message "a" still has to reach the first file.
    dest.file.name = dp.data();
    ASSERT_EQ(omu_log_createchannel(lcfg, "d", OMU_LOG_TOFILE, OMU_LOG_INFO, &dest,
                                    OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "g", OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "d", OMU_LOGCATEGORY_DEFAULT, nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "d", queries, OMU_LOGMODULE_TIMER), OMU_R_SUCCESS);
    ASSERT_EQ(omu_logconfig_use(lctx_, lcfg), OMU_R_SUCCESS);
    // Keeps the fixture pointing at the configuration in use, now that the one from SetUp has been
    // replaced.
    lcfg_ = lcfg;

    // "a" matches the route of "general" for "socket" and stops there. "b" finds no entry for
    // "timer" in that list and falls back to the default category.
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_INFO, "a");
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_TIMER, OMU_LOG_INFO, "b");
    omu_log_write(lctx_, client, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "c");
    // "d" matches the route of its own category, so the default list is not consulted. It would
    // otherwise appear twice, since both lead to the same channel.
    omu_log_write(lctx_, queries, OMU_LOGMODULE_TIMER, OMU_LOG_INFO, "d");
    // "queries" has an entry, but for another module. A list without a matching entry falls back
    // just as an empty one does.
    omu_log_write(lctx_, queries, OMU_LOGMODULE_TIME, OMU_LOG_INFO, "e");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(gp), "socket: a\n");
    EXPECT_EQ(slurp(dp),
              "general: timer: b\nclient: file: c\nqueries: timer: d\nqueries: time: e\n");

    // Sets lctx_ to null, so TearDown does not destroy the context a second time.
    omu_log_destroy(&lctx_);
    omu_categories[2] = {nullptr, 0};
}

TEST_F(LogTest, LastFallbackIsStandardError) {
    omu_log_registercategories(lctx_, test_categories);
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_logconfig_create(lctx_, &lcfg), OMU_R_SUCCESS);
    // The default category routes only "socket" messages somewhere.
    std::string dp = path("default.log");
    omu_logdestination_t dest{};
    dest.file.versions = OMU_LOG_ROLLNEVER;
    dest.file.name = dp.data();
    ASSERT_EQ(omu_log_createchannel(lcfg, "d", OMU_LOG_TOFILE, OMU_LOG_INFO, &dest, 0),
              OMU_R_SUCCESS);
    // The default list is not empty but has nothing for "timer". The messages below therefore pass
    // through both lists without a match.
    ASSERT_EQ(omu_log_usechannel(lcfg, "d", OMU_LOGCATEGORY_DEFAULT, OMU_LOGMODULE_SOCKET),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_logconfig_use(lctx_, lcfg), OMU_R_SUCCESS);

    std::string err = capture_stderr(path("stderr"), [&] {
        omu_log_write(lctx_, &test_categories[0], OMU_LOGMODULE_TIMER, OMU_LOG_INFO, "no route %d",
                      1);
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_TIMER, OMU_LOG_NOTICE,
                      "no route %d", 2);
        // Standard error takes no debug message at debug level 0, so this leaves no third line in
        // the capture.
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_TIMER, 1, "too verbose");
    });
    // Once each, with the time and no other prefix.
    EXPECT_TRUE(
        std::regex_match(err, std::regex(kStamp + " no route 1\n" + kStamp + " no route 2\n")))
        << err;
    // The file is opened by the first message written to a channel, not when the channel is
    // created, and no message reached "d".
    EXPECT_FALSE(std::filesystem::exists(dp));
    omu_log_destroy(&lctx_);
    omu_categories[2] = {nullptr, 0};
}

// A configuration made and destroyed unused must not leave the fallback
// pointing at its freed "default_stderr" (the sanitizer sees any use).
TEST_F(LogTest, FallbackSurvivesUnusedConfiguration) {
    omu_logconfig_t *unused = nullptr;
    ASSERT_EQ(omu_logconfig_create(lctx_, &unused), OMU_R_SUCCESS);
    omu_logconfig_destroy(&unused);

    // A second context created and destroyed while the first lives on.
    omu_log_t *other = nullptr;
    // The configuration output may be null when the caller does not need it.
    ASSERT_EQ(omu_log_create(mctx_, &other, nullptr), OMU_R_SUCCESS);
    omu_log_destroy(&other);

    std::string err = capture_stderr(path("stderr"), [&] {
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "one");
    });
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + " one\n"))) << err;

    // A replacement's own "default_stderr" is used once it is in use: give
    // it a recognisable one.
    omu_logconfig_t *next = nullptr;
    ASSERT_EQ(omu_logconfig_create(lctx_, &next), OMU_R_SUCCESS);
    omu_logdestination_t dest{};
    dest.file.stream = stderr;
    // Named like a built-in channel but printing the level and no time. The output thus tells
    // which of the two the fallback chose: "info: two" without a stamp means this one.
    ASSERT_EQ(omu_log_createchannel(next, "default_stderr", OMU_LOG_TOFILEDESC, OMU_LOG_INFO, &dest,
                                    OMU_LOG_PRINTLEVEL),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_logconfig_use(lctx_, next), OMU_R_SUCCESS);
    omu_logconfig_t *again = nullptr;
    // Created after the switch and destroyed unused: it must not take the fallback away from the
    // configuration in use.
    ASSERT_EQ(omu_logconfig_create(lctx_, &again), OMU_R_SUCCESS);
    omu_logconfig_destroy(&again);
    err = capture_stderr(path("stderr"), [&] {
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "two");
    });
    EXPECT_EQ(err, "info: two\n");
}

TEST_F(LogTest, ChannelRoutedTwiceWritesTwice) {
    file_channel("f", "twice.log", OMU_LOG_INFO, 0);
    // The helper has already routed "f" for "general". Routing does not look for an existing
    // entry, so the list now holds the channel twice and one message makes two lines.
    ASSERT_EQ(omu_log_usechannel(lcfg_, "f", OMU_LOGCATEGORY_GENERAL, nullptr), OMU_R_SUCCESS);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "x");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(path("twice.log")), "x\nx\n");
}

TEST_F(LogTest, DuplicateSuppression) {
    file_channel("f", "dup.log", OMU_LOG_INFO, 0);
    omu_log_setduplicateinterval(lcfg_, 60);
    auto *gen = OMU_LOGCATEGORY_GENERAL;
    omu_log_write1(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "same %d", 1);
    // The comparison uses the formatted text alone. A different module and level do not make the
    // message new, so this one is suppressed.
    omu_log_write1(lctx_, gen, OMU_LOGMODULE_SOCKET, OMU_LOG_ERROR, "same %d", 1);  // text only
    // Another entry point and an unformatted text, but the result is again "same 1", so it is
    // suppressed too.
    omu_log_iwrite1(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, nullptr, 1, 1, "same 1");
    omu_log_write1(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "other");
    // omu_log_write neither checks for duplicates nor remembers its text. Both calls write a line,
    // and so does the omu_log_write1 call after them, which is the first to remember "plain".
    omu_log_write(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "plain");
    omu_log_write(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "plain");
    omu_log_write1(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "plain");  // not remembered
    // Age the remembered texts past the interval: "same 1" is written
    // again and the expired records are dropped.
    for (omu_logmessage_t *m = OMU_LIST_HEAD(lctx_->messages); m != nullptr;
         m = OMU_LIST_NEXT(m, link))
        m->time.seconds -= 61;
    // The interval is 60 seconds and the records are now 61 seconds older. All three, "same 1",
    // "other" and "plain", are expired and dropped, and the text written here becomes the one
    // remembered record.
    omu_log_write1(lctx_, gen, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "same 1");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(path("dup.log")), "same 1\nother\nplain\nplain\nplain\nsame 1\n");
    int remembered = 0;
    for (omu_logmessage_t *m = OMU_LIST_HEAD(lctx_->messages); m != nullptr;
         m = OMU_LIST_NEXT(m, link))
        remembered++;
    EXPECT_EQ(remembered, 1);
}

TEST_F(LogTest, LongTextIsCut) {
    file_channel("f", "long.log", OMU_LOG_INFO, 0);
    std::string big(10000, 'x');
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "%s",
                  big.c_str());
    omu_log_closefilelogs(lctx_);
    // The text is cut at 8191 characters and the newline is added after the cut, so an overlong
    // message still ends its line and the file has 8192 bytes.
    EXPECT_EQ(slurp(path("long.log")), std::string(8191, 'x') + "\n");
}

TEST_F(LogTest, SizeLimitRollsVersions) {
    // A count of N keeps old versions 0 to N - 1 beside the current file. With 0 the file starts
    // again at the limit and nothing old is kept.
    struct {
        int versions;
        std::set<std::string> files;
    } cases[] = {
        {2, {"v.log", "v.log.0", "v.log.1"}},
        {3, {"v.log", "v.log.0", "v.log.1", "v.log.2"}},
        {0, {"v.log"}},
        {OMU_LOG_ROLLINFINITE, {"v.log", "v.log.0", "v.log.1", "v.log.2", "v.log.3", "v.log.4"}},
    };
    for (auto &c : cases) {
        // Starts from an empty directory, as versions left by the previous case would be counted
        // and renamed along with the new ones.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        omu_logconfig_t *lcfg = nullptr;
        ASSERT_EQ(omu_logconfig_create(lctx_, &lcfg), OMU_R_SUCCESS);
        file_channel("f", "v.log", OMU_LOG_INFO, 0, c.versions, 1000, lcfg);
        ASSERT_EQ(omu_logconfig_use(lctx_, lcfg), OMU_R_SUCCESS);
        // Lines of 100 bytes: a file holds 11 before it passes 1000, so 60
        // lines fill five files and start a sixth.
        std::string text(99, 'a');
        for (int i = 0; i < 60; i++) {
            // Marks each line with the file it belongs to: i = 0 to 10 gives 'A', 11 to 21 gives
            // 'B', and 55 to 59 gives 'F'.
            text[0] = (char)('A' + i / 11);
            omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "%s",
                          text.c_str());
        }
        omu_log_closefilelogs(lctx_);
        EXPECT_EQ(files(), c.files) << c.versions;
        std::string cur = slurp(path("v.log"));
        // Ten lines make exactly 1000 bytes, which does not yet pass the limit; the eleventh does.
        // Five files take 55 lines, and the 5 left over make 500 bytes.
        EXPECT_EQ(cur.size(), 500u) << c.versions;
        EXPECT_EQ(cur[0], 'F');
        if (c.versions != 0) {
            std::string prev = slurp(path("v.log.0"));
            EXPECT_EQ(prev.size(), 1100u);
            EXPECT_EQ(prev[0], 'E');  // the newest old version
        }
        if (c.versions == 2) {
            // With two versions kept, 'E' is in .0 and 'D' in .1, while 'A' to 'C' have been
            // dropped.
            EXPECT_EQ(slurp(path("v.log.1"))[0], 'D');
        }
        if (c.versions == OMU_LOG_ROLLINFINITE) {
            EXPECT_EQ(slurp(path("v.log.4"))[0], 'A');
        }
    }
    EXPECT_TRUE(syslog_lines.empty());
}

TEST_F(LogTest, OpeningRollsAndOddVersionNames) {
    // No size limit: every open rolls the existing file.
    for (const char *n : {"r.log", "r.log.0", "r.log.7x", "r.log.-1", "r.logx.3"})
        std::ofstream(path(n)) << n;
    // Each file above contains its own original name, so its contents show where it has been
    // moved. Two versions are kept, .0 and .1.
    file_channel("f", "r.log", OMU_LOG_INFO, 0, 2);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "new");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(files(), (std::set<std::string>{"r.log", "r.log.0", "r.log.1", "r.log.7x", "r.log.-1",
                                              "r.logx.3"}));
    EXPECT_EQ(slurp(path("r.log")), "new\n");
    // The old r.log.0 has to move to .1 before r.log moves to .0, or its contents would be
    // overwritten.
    EXPECT_EQ(slurp(path("r.log.0")), "r.log");
    EXPECT_EQ(slurp(path("r.log.1")), "r.log.0");
    // A suffix that is not all digits is no version number, so such files are neither renamed nor
    // removed.
    EXPECT_EQ(slurp(path("r.log.7x")), "r.log.7x");

    // Reopened after closing: rolled again, the oldest version dropped.
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "newer");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(path("r.log")), "newer\n");
    EXPECT_EQ(slurp(path("r.log.0")), "new\n");
    EXPECT_EQ(slurp(path("r.log.1")), "r.log");

    // A suffix with a leading zero is a version number like any other.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const char *n : {"z.log", "z.log.07"}) std::ofstream(path(n)) << n;
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_logconfig_create(lctx_, &lcfg), OMU_R_SUCCESS);
    // Seven versions are allowed, so z.log moves to .0, and the existing .07 keeps its name and
    // stays.
    file_channel("f", "z.log", OMU_LOG_INFO, 0, 7, 0, lcfg);
    ASSERT_EQ(omu_logconfig_use(lctx_, lcfg), OMU_R_SUCCESS);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "z");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(files(), (std::set<std::string>{"z.log", "z.log.0", "z.log.07"}));
}

TEST_F(LogTest, NeverRollStopsAtTheLimit) {
    std::string p = path("n.log");
    std::ofstream(p) << std::string(200, 'o');  // already past the limit
    file_channel("f", "n.log", OMU_LOG_INFO, 0, OMU_LOG_ROLLNEVER, 100);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "lost");
    // The file is measured when it is opened, so the limit holds for contents that were there
    // before this channel.
    EXPECT_EQ(slurp(p).size(), 200u);
    EXPECT_TRUE(syslog_lines.empty());  // "max size" is not reported

    // Truncated from outside: writing resumes, and stops again when full.
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    std::string line(59, 'y');
    // Each line has 60 bytes. After the first the file holds 60, below 100; the second brings it
    // to 120 and the last two are dropped.
    for (int i = 0; i < 4; i++)
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "%s",
                      line.c_str());
    EXPECT_EQ(slurp(p).size(), 120u);  // the second line passed 100
    ASSERT_EQ(unlink(p.c_str()), 0);   // rotated away: a new file
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "fresh");
    // Read while the channel is still open, so a written line must have reached the file by the
    // time the call returns. Text sent to the old stream would have vanished with the unlinked
    // file.
    EXPECT_EQ(slurp(p), "fresh\n");
    EXPECT_EQ(files(), (std::set<std::string>{"n.log"}));
}

TEST_F(LogTest, OpenFailureReportedOncePerRun) {
    file_channel("f", "nodir/x.log", OMU_LOG_INFO, 0);
    for (int i = 0; i < 3; i++)
        omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "m");
    ASSERT_EQ(syslog_lines.size(), 1u);
    // The log reports its own failure with the bare severity, without a facility.
    EXPECT_EQ(syslog_lines[0].priority, LOG_ERR);
    EXPECT_EQ(syslog_lines[0].text,
              "omu_log_open '" + path("nodir/x.log") + "' failed: file not found");
    // Once the open works the flag is cleared, so the next run is reported.
    std::filesystem::create_directory(path("nodir"));
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "ok");
    // Closing makes the next write open the file again. With the directory gone that open fails,
    // which begins the second run of failures.
    omu_log_closefilelogs(lctx_);
    std::filesystem::remove_all(path("nodir"));
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO, "m");
    EXPECT_EQ(syslog_lines.size(), 2u);
}

TEST_F(LogTest, DebugOnlyChannelClosesAtLevelZero) {
    file_channel("f", "debug.log", OMU_LOG_DYNAMIC, OMU_LOG_DEBUGONLY, OMU_LOG_ROLLNEVER);
    // A new channel goes to the head of the list, so this is "f". Its stream pointer shows whether
    // the file is open.
    omu_logchannel_t *f = OMU_LIST_HEAD(lcfg_->channels);
    // At debug level 0 a debug-only channel takes nothing, not even a critical message, and the
    // file is not opened for it.
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_CRITICAL, "at 0");
    EXPECT_EQ(f->destination.file.stream, nullptr);
    omu_log_setdebuglevel(lctx_, 3);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, 3, "at 3");
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, 4, "too verbose");
    EXPECT_NE(f->destination.file.stream, nullptr);
    // The call itself closes the file; no further write is needed for that.
    omu_log_setdebuglevel(lctx_, 0);
    EXPECT_EQ(f->destination.file.stream, nullptr);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_CRITICAL, "off");
    EXPECT_EQ(f->destination.file.stream, nullptr);
    // The file is opened a second time without rolling, so the new line is appended and "at 3" is
    // kept.
    omu_log_setdebuglevel(lctx_, 1);
    omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, 1, "again");
    omu_log_closefilelogs(lctx_);
    EXPECT_EQ(slurp(path("debug.log")), "at 3\nagain\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    file_channel("f", "mt.log", OMU_LOG_INFO, OMU_LOG_PRINTCATEGORY);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this, t] {
            // Each writer fills its lines with its own letter, so a piece of another writer's line
            // would be noticed.
            std::string pad(200, (char)('a' + t));
            for (int i = 0; i < 250; i++)
                omu_log_write(lctx_, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_INFO,
                              "%d %d %s", t, i, pad.c_str());
        });
    }
    for (auto &th : threads) th.join();
    omu_log_closefilelogs(lctx_);
    std::ifstream in(path("mt.log"));
    std::string line;
    int counts[4] = {};
    // One letter and 199 repetitions of it make the full 200. A line that is split, cut short or
    // mixed with another does not match.
    std::regex shape(R"(general: ([0-3]) ([0-9]+) ([a-d])\3{199})");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 40);
        int t = std::stoi(m[1]);
        // Ties the letter to the writer's number, so the start of one line joined to the padding
        // of another would fail.
        EXPECT_EQ(m[3].str()[0], 'a' + t);
        EXPECT_EQ(std::stoi(m[2]), counts[t]++);  // each writer's lines in order
    }
    for (int c : counts) EXPECT_EQ(c, 250);
}

TEST_F(LogTest, NullAndLibraryContext) {
    // Writing to a null context does nothing, so callers may log before a context exists.
    omu_log_write(nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_CRITICAL, "x");
    EXPECT_EQ(omu_lctx, nullptr);
    omu_log_setcontext(lctx_);
    EXPECT_EQ(omu_lctx, lctx_);
    // Clears both the caller's pointer and omu_lctx, since the library-wide pointer refers to this
    // same context.
    omu_log_destroy(&lctx_);
    EXPECT_EQ(lctx_, nullptr);
    EXPECT_EQ(omu_lctx, nullptr);  // never left pointing at a freed context
}

TEST(LogDeathTest, Preconditions) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_log_t *lctx = nullptr;
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx, &lctx, &lcfg), OMU_R_SUCCESS);
    // EXPECT_DEATH runs its statement in a child process, so the context and configuration here
    // stay valid for the checks that follow. This one passes a flag value that channel creation
    // refuses.
    EXPECT_DEATH((void)omu_log_createchannel(lcfg, "x", OMU_LOG_TONULL, 0, nullptr, 0x20),
                 "REQUIRE");
    // Channel levels have a lower limit that messages do not share: -6 is refused here, while a
    // message at level -7 is written.
    EXPECT_DEATH((void)omu_log_createchannel(lcfg, "x", OMU_LOG_TONULL, -6, nullptr, 0), "REQUIRE");
    EXPECT_DEATH(omu_logconfig_destroy(&lcfg), "REQUIRE");  // in use
    // Level 0 is not a valid level for a message, though it is a valid debug level.
    EXPECT_DEATH(omu_log_write(lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, 0, "x"),
                 "REQUIRE");
    // The log context takes the configuration with it and has to go before the memory context that
    // holds them both.
    omu_log_destroy(&lctx);
    omu_mem_destroy(&mctx);
}

}  // namespace
