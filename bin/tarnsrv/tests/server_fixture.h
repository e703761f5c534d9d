// The small server the daemon's server and statistics tests run: the
// managers the daemon makes at start, a server object on its own task, a
// temporary directory holding the configuration file, and a log capture
// other tasks may write to while the test reads; and a call that runs a
// function as an event of a task and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <dns/log.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_testutil.h"
#include "runtime_testutil.h"
#include "server_p.h"

// Runs fn as an event of task and waits for it (a bounded wait: a task
// that never runs it fails the test).
inline void run_on_task(omu_mem_t *mctx, omu_task_t *task, std::function<void()> fn) {
    ASSERT_TRUE(srvtest::call_on_task(mctx, task, std::move(fn)));
}

// A server object on its own task, with the managers the daemon makes at
// start, in a temporary directory /tmp/<prefix>XXXXXX that holds the
// configuration file.
class ServerFixture : public ::testing::Test {
   protected:
    explicit ServerFixture(const char *prefix) : prefix_(prefix) {}

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ns_g_mctx = mctx_;
        ASSERT_NO_FATAL_FAILURE(log_.open(mctx_));
        ns_g_lctx = log_.lctx;
        // As with -g: the loads leave the test's log channel in place.
        ns_g_logstderr = true;
        dns_log_setcontext(log_.lctx);
        ASSERT_EQ(srvtest::start_managers(mctx_, 2), OMU_R_SUCCESS);

        std::string tmpl = "/tmp/" + prefix_ + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        cwd_ = cwd;
        conffile_ = dir_ + "/tarnsrv.conf";
        keyfile_ = dir_ + "/session.key";
        ns_g_conffile = conffile_.c_str();
        ASSERT_EQ(srvtest::record_start_limits(), OMU_R_SUCCESS);
        ns_g_defaultsessionkeyfile = keyfile_.c_str();

        nsserver::server_create(mctx_, &ns_g_server, OMU_FALSE);
        server_ = ns_g_server;
        on_task([&] { nsserver::server_prepare(server_); });
    }

    void TearDown() override {
        EXPECT_TRUE(srvtest::stop_server(mctx_));
        server_ = nullptr;
        omu_entropy_detach(&ns_g_entropy);
        dns_log_setcontext(nullptr);
        ns_g_lctx = nullptr;
        ns_g_logstderr = false;
        log_.close();
        omu_mem_destroy(&mctx_);
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs fn as an event of the server task and waits for it.
    void on_task(std::function<void()> fn) { run_on_task(mctx_, server_->task, std::move(fn)); }

    // Writes the configuration file and loads it on the server task.
    omu_result_t load_text(const std::string &text, bool first) {
        {
            std::ofstream f(conffile_);
            f << text;
        }
        omu_result_t result = OMU_R_UNEXPECTED;
        on_task([&] {
            result = nsserver::load_configuration(conffile_.c_str(), server_,
                                                  first ? OMU_TRUE : OMU_FALSE);
        });
        return result;
    }

    std::string prefix_;
    omu_mem_t *mctx_ = nullptr;
    LogCapture log_;
    ns_server_t *server_ = nullptr;
    std::string dir_, cwd_, conffile_, keyfile_;
};
