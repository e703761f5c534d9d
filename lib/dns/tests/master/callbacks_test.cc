// The standard loader reporters: to standard error, and to the DNS
// library's log (or nowhere while it has none).
#include <dns/callbacks.h>
#include <dns/log.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <cstdio>
#include <string>

#include "logfile_testutil.h"

namespace {

// Each member starts with the opposite of what the initialiser should leave, so a member it
// forgets to set shows up.
TEST(Callbacks, InitSetsEveryMember) {
    // Only the address is used, as a non-null value; nothing calls or reads through it.
    int dummy;
    dns_rdatacallbacks_t cb;
    cb.add = reinterpret_cast<dns_addrdatasetfunc_t>(&dummy);
    cb.add_private = cb.error_private = cb.warn_private = &dummy;
    cb.error = cb.warn = nullptr;
    dns_rdatacallbacks_init(&cb);
    EXPECT_EQ(cb.add, nullptr);
    EXPECT_EQ(cb.add_private, nullptr);
    EXPECT_EQ(cb.error_private, nullptr);
    EXPECT_EQ(cb.warn_private, nullptr);
    ASSERT_NE(cb.error, nullptr);
    ASSERT_NE(cb.warn, nullptr);
    // The log reporters must differ because each logs at its own level. Standard error output
    // carries no level, so one function serves as both reporters in the second half.
    EXPECT_NE(cb.error, cb.warn);

    dns_rdatacallbacks_t io;
    io.add = reinterpret_cast<dns_addrdatasetfunc_t>(&dummy);
    io.add_private = io.error_private = io.warn_private = &dummy;
    dns_rdatacallbacks_init_stdio(&io);
    EXPECT_EQ(io.add, nullptr);
    EXPECT_EQ(io.add_private, nullptr);
    EXPECT_EQ(io.error_private, nullptr);
    EXPECT_EQ(io.warn_private, nullptr);
    ASSERT_NE(io.error, nullptr);
    EXPECT_EQ(io.error, io.warn);
    EXPECT_NE(io.error, cb.error);
}

TEST(Callbacks, StdioWritesALine) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    testing::internal::CaptureStderr();
    // The format has no newline; the reporter ends the line itself.
    cb.warn(&cb, "%s: %u", "example.zone:3: TTL set to prior TTL", 3600u);
    cb.error(&cb, "%s", "bad record");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "example.zone:3: TTL set to prior TTL: 3600\nbad record\n");
}

// Registering the DNS categories ties the arrays to one logging context
// for the life of the process, so the suite shares one context.
class LogCallbacks : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        // A fatal assertion inside open() only returns from open(), so the wrapper is needed to
        // stop the set-up as well. The flags print category, module and level but no time, which
        // lets the tests compare whole lines.
        ASSERT_NO_FATAL_FAILURE(log_.open(
            mctx_, OMU_LOG_INFO, OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL));
    }
    static void TearDownTestSuite() {
        // The log context was made from mctx_, so it is closed before the memory context goes.
        log_.close();
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
    }
    void SetUp() override {
        // Stops the test if the suite's set-up failed, before end() would seek on a null stream.
        ASSERT_NE(log_.stream, nullptr);
        // The file is shared by the suite, so each test remembers where its own output begins.
        start_ = log_.end();
        dns_rdatacallbacks_init(&cb_);
    }
    // Leaves the library without a context, which NothingWithoutAContext needs whatever order the
    // tests run in.
    void TearDown() override { dns_log_setcontext(nullptr); }
    // What this test wrote to the channel.
    std::string logged() { return log_.since(start_); }

    static inline omu_mem_t *mctx_ = nullptr;
    static inline LogFile log_;
    long start_ = 0;
    dns_rdatacallbacks_t cb_;
};

TEST_F(LogCallbacks, NothingWithoutAContext) {
    // Captured as well as the log, to show that a message without a context does not fall back to
    // standard error.
    testing::internal::CaptureStderr();
    cb_.error(&cb_, "%s", "lost");
    cb_.warn(&cb_, "%s", "lost");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logged(), "");
}

TEST_F(LogCallbacks, ToTheContextAsGeneralAndMaster) {
    // SetUp has already initialised the callbacks, so the reporters must look up the context when
    // called, not when initialised.
    dns_log_setcontext(log_.lctx);
    cb_.error(&cb_, "%s:%d: unknown RR type '%s'", "db.example", 7, "AX");
    cb_.warn(&cb_, "%s: %u", "ttl", 60u);
    EXPECT_EQ(logged(),
              "general: dns/master: error: db.example:7: unknown RR type 'AX'\n"
              "general: dns/master: warning: ttl: 60\n");
}

TEST(CallbacksDeathTest, NeedsAStructure) {
    EXPECT_DEATH(dns_rdatacallbacks_init(nullptr), "REQUIRE");
    EXPECT_DEATH(dns_rdatacallbacks_init_stdio(nullptr), "REQUIRE");
}

}  // namespace
