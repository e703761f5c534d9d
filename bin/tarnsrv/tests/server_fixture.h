// The small server the daemon's server and statistics tests run: the
// managers the daemon makes at start, a server object on its own task, a
// temporary directory holding the configuration file, and a log capture
// other tasks may write to while the test reads; and a call that runs a
// function as an event of a task and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <dns/log.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/resource.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_testutil.h"
#include "server_p.h"

// Runs fn as an event of task and waits for it (a bounded wait: a task
// that never runs it fails the test).
inline void run_on_task(omu_mem_t *mctx, omu_task_t *task, std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } call{std::move(fn), {}, {}, false};
    auto action = [](omu_task_t *, omu_event_t *event) {
        auto *c = static_cast<Call *>(event->ev_arg);
        omu_event_free(&event);
        c->fn();
        std::lock_guard<std::mutex> g(c->m);
        c->done = true;
        c->cv.notify_all();
    };
    omu_event_t *ev = omu_event_allocate(mctx, &call, 1, action, &call, sizeof(omu_event_t));
    ASSERT_NE(ev, nullptr);
    omu_task_send(task, &ev);
    std::unique_lock<std::mutex> lk(call.m);
    ASSERT_TRUE(call.cv.wait_for(lk, std::chrono::seconds(60), [&] { return call.done; }));
}

// Reads the capture's file through a descriptor of its own, so that
// other tasks' writes never meet the test's reads on one stream.
struct SharedLog : LogCapture {
    long from = 0;
    std::string text() {
        fflush(stream);
        std::ifstream f("/proc/self/fd/" + std::to_string(fileno(stream)));
        f.seekg(from);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void clear() {
        fflush(stream);
        struct stat st;
        from = fstat(fileno(stream), &st) == 0 ? (long)st.st_size : 0;
    }
};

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
        // Other tasks log while the test reads: writes must land at the end
        // whatever the read position.
        int fl = fcntl(fileno(log_.stream), F_GETFL);
        ASSERT_EQ(fcntl(fileno(log_.stream), F_SETFL, fl | O_APPEND), 0);
        ns_g_lctx = log_.lctx;
        // As with -g: the loads leave the test's log channel in place.
        ns_g_logstderr = true;
        dns_log_setcontext(log_.lctx);
        ASSERT_EQ(omu_entropy_create(mctx_, &ns_g_entropy), OMU_R_SUCCESS);
        ASSERT_EQ(omu_entropy_createfilesource(ns_g_entropy, "/dev/urandom"), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx_, 2, 0, &ns_g_taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mctx_, &ns_g_timermgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx_, &ns_g_socketmgr), OMU_R_SUCCESS);

        std::string tmpl = "/tmp/" + prefix_ + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        cwd_ = cwd;
        conffile_ = dir_ + "/tarnsrv.conf";
        keyfile_ = dir_ + "/session.key";
        ns_g_conffile = conffile_.c_str();
        // "default" limits are those at start; the daemon's entry records them.
        omu_resourcevalue_t v;
        ASSERT_EQ(omu_resource_getcurlimit(omu_resource_stacksize, &v), OMU_R_SUCCESS);
        ns_g_initstacksize = v;
        ASSERT_EQ(omu_resource_getcurlimit(omu_resource_datasize, &v), OMU_R_SUCCESS);
        ns_g_initdatasize = v;
        ASSERT_EQ(omu_resource_getcurlimit(omu_resource_coresize, &v), OMU_R_SUCCESS);
        ns_g_initcoresize = v;
        ASSERT_EQ(omu_resource_getcurlimit(omu_resource_openfiles, &v), OMU_R_SUCCESS);
        ns_g_initopenfiles = v;
        ns_g_defaultsessionkeyfile = keyfile_.c_str();

        nsserver::server_create(mctx_, &ns_g_server, OMU_FALSE);
        server_ = ns_g_server;
        on_task([&] { nsserver::server_prepare(server_); });
    }

    void TearDown() override {
        if (server_ != nullptr) {
            on_task([&] { nsserver::server_teardown(server_); });
            omu_task_detach(&server_->task);
        }
        // As at the daemon's exit: every task (the views' shutdowns
        // included) is done before the server object goes.
        omu_taskmgr_destroy(&ns_g_taskmgr);
        if (server_ != nullptr) ns_server_destroy(&ns_g_server);
        omu_socketmgr_destroy(&ns_g_socketmgr);
        omu_timermgr_destroy(&ns_g_timermgr);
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
    SharedLog log_;
    ns_server_t *server_ = nullptr;
    std::string dir_, cwd_, conffile_, keyfile_;
};
