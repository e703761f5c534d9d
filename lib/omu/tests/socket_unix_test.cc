// Unix-domain socket files and descriptor-watch sockets: which stale files
// the clean-up removes and what it logs, on which directory the
// permissions are set, and descriptor-watch callbacks on a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "poll_peer.h"
#include "unix/socket_p.h"

namespace {

using namespace std::chrono_literals;

// A temporary directory with the base library's messages going to a log
// file in it, with level prefixes.
class UnixFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/omu_sockunix_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu_log_create(mctx_, &lctx_, &lcfg_), OMU_R_SUCCESS);
        logpath_ = dir_ + "/log";
        omu_logdestination_t dest{};
        dest.file.name = const_cast<char *>(logpath_.c_str());
        dest.file.versions = OMU_LOG_ROLLNEVER;
        ASSERT_EQ(omu_log_createchannel(lcfg_, "f", OMU_LOG_TOFILE, OMU_LOG_INFO, &dest,
                                        OMU_LOG_PRINTLEVEL | OMU_LOG_PRINTMODULE),
                  OMU_R_SUCCESS);
        ASSERT_EQ(omu_log_usechannel(lcfg_, "f", OMU_LOGCATEGORY_GENERAL, nullptr), OMU_R_SUCCESS);
        omu_log_setcontext(lctx_);
    }
    void TearDown() override {
        omu_log_setcontext(nullptr);
        if (lctx_ != nullptr) omu_log_destroy(&lctx_);
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // What was logged since the last call.
    std::string logged() {
        omu_log_closefilelogs(lctx_);
        std::ifstream in(logpath_);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    omu_sockaddr_t unixaddr(const std::string &path) {
        omu_sockaddr_t sa;
        EXPECT_EQ(omu_sockaddr_frompath(&sa, path.c_str()), OMU_R_SUCCESS);
        return sa;
    }
    // A unix-domain stream socket bound at path; listening when asked.
    int bound(const std::string &path, bool listening) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(s, 0);
        omu_sockaddr_t sa = unixaddr(path);
        EXPECT_EQ(bind(s, &sa.type.sa, sa.length), 0);
        if (listening) {
            EXPECT_EQ(listen(s, 4), 0);
        }
        return s;
    }
    static bool exists(const std::string &path) {
        struct stat sb;
        return lstat(path.c_str(), &sb) == 0;
    }

    std::string dir_;
    std::string logpath_;
    size_t seen_ = 0;
    omu_mem_t *mctx_ = nullptr;
    omu_log_t *lctx_ = nullptr;
    omu_logconfig_t *lcfg_ = nullptr;
};

TEST_F(UnixFiles, CleanupRemovesOnlyStaleSocketFiles) {
    enum Kind { missing, regular, stale, live };
    struct Case {
        const char *name;
        Kind kind;
        bool active;
        bool remains;
        const char *log;  // substring of what is logged, or "" for nothing
    };
    const Case cases[] = {
        {"active, missing", missing, true, false,
         "error: omu_socket_cleanunix: stat(@): No such file or directory"},
        {"passive, missing", missing, false, false, ""},
        {"active, regular file", regular, true, true,
         "error: omu_socket_cleanunix: @: not a socket"},
        {"passive, regular file", regular, false, true,
         "warning: omu_socket_cleanunix: @: not a socket"},
        {"active, stale", stale, true, false, ""},
        {"passive, stale", stale, false, false, ""},
        {"active, live server", live, true, false, ""},
        {"passive, live server", live, false, true, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/s" + std::to_string(n++);
        int keep = -1;
        switch (c.kind) {
            case missing:
                break;
            case regular:
                std::ofstream(path) << "x";
                break;
            case stale:
                close(bound(path, false));
                break;
            case live:
                keep = bound(path, true);
                break;
        }
        logged();
        omu_sockaddr_t sa = unixaddr(path);
        omu__socket_cleanunix(&sa, c.active ? OMU_TRUE : OMU_FALSE);
        EXPECT_EQ(exists(path), c.remains);
        std::string want = c.log;
        size_t at = want.find('@');
        if (at != std::string::npos) want.replace(at, 1, path);
        std::string got = logged();
        if (want.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(want), std::string::npos) << got;
        }
        if (keep >= 0) close(keep);
    }
}

TEST_F(UnixFiles, CleanupIgnoresOtherFamilies) {
    std::string path = dir_ + "/f";
    std::ofstream(path) << "x";
    omu_sockaddr_t sa;
    in_addr lo{htonl(INADDR_LOOPBACK)};
    omu_sockaddr_fromin(&sa, &lo, 53);
    logged();
    omu__socket_cleanunix(&sa, OMU_TRUE);
    EXPECT_EQ(logged(), "");
}

TEST_F(UnixFiles, PermissionsGoToTheDirectoryBeforeTheLastSlash) {
    std::string sub = dir_ + "/a/b";
    ASSERT_EQ(mkdir((dir_ + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    omu_sockaddr_t sa = unixaddr(sub + "/ctl.sock");
    ASSERT_EQ(omu__socket_permunix(&sa, 0751, getuid(), getgid()), OMU_R_SUCCESS);
    struct stat sb;
    ASSERT_EQ(stat(sub.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0751u);
    ASSERT_EQ(stat((dir_ + "/a").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
    EXPECT_EQ(logged(), "");
}

TEST_F(UnixFiles, PermissionsOfABareNameGoToTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    std::string sub = dir_ + "/here";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    omu_sockaddr_t sa = unixaddr("ctl.sock");
    omu_result_t result = omu__socket_permunix(&sa, 0705, getuid(), getgid());
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(result, OMU_R_SUCCESS);
    struct stat sb;
    ASSERT_EQ(stat(sub.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0705u);
}

TEST_F(UnixFiles, PermissionFailuresAreLoggedAndBothStepsTried) {
    // Under the root the directory is "/" (left as it is here); a missing
    // directory fails both steps, each logged with the directory's name.
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    omu_sockaddr_t top = unixaddr("/ctl.sock");
    EXPECT_EQ(omu__socket_permunix(&top, root.st_mode & 07777, root.st_uid, root.st_gid),
              OMU_R_SUCCESS);
    EXPECT_EQ(logged(), "");

    std::string gone = dir_ + "/gone";
    omu_sockaddr_t sa = unixaddr(gone + "/ctl.sock");
    EXPECT_EQ(omu__socket_permunix(&sa, 0700, 0, 0), OMU_R_FAILURE);
    std::string got = logged();
    EXPECT_NE(
        got.find("error: omu_socket_permunix: chmod(" + gone + ", 448): No such file or directory"),
        std::string::npos)
        << got;
    EXPECT_NE(got.find("error: omu_socket_permunix: chown(" + gone +
                       ", 0, 0): No such file or directory"),
              std::string::npos)
        << got;
}

// ---- Descriptor-watch sockets ----

// Counts callbacks per direction; a read callback takes one byte and, while
// `hold` is set, waits until the test lets it go.
struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    int reads = 0;
    int writes = 0;
    int again = 0;  // what the callback answers
    bool hold = false;
    bool inside = false;
    omu_task_t *task = nullptr;
    omu_socket_t *sock = nullptr;

    static int callback(omu_task_t *task, omu_socket_t *sock, void *arg, int flags) {
        Watch *w = static_cast<Watch *>(arg);
        std::unique_lock<std::mutex> lk(w->mu);
        EXPECT_EQ(task, w->task);
        EXPECT_EQ(sock, w->sock);
        if (flags == OMU_FDWATCH_READ) {
            omu__socket_t *impl = omu__socket_impl(sock);
            char c;
            EXPECT_EQ(read(impl->fd, &c, 1), 1);
            w->reads++;
            w->inside = true;
            w->cv.notify_all();
            w->cv.wait_for(lk, 10s, [&] { return !w->hold; });
            w->inside = false;
        } else {
            EXPECT_EQ(flags, OMU_FDWATCH_WRITE);
            w->writes++;
        }
        w->cv.notify_all();
        return w->again;
    }
    bool wait_reads(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 10s, [&] { return reads >= n; });
    }
    bool wait_inside() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 10s, [&] { return inside; });
    }
    // Lets a held read callback go and waits until it is on its way out.
    bool let_go() {
        std::unique_lock<std::mutex> lk(mu);
        hold = false;
        cv.notify_all();
        return cv.wait_for(lk, 10s, [&] { return !inside; });
    }
    int count_reads() {
        std::lock_guard<std::mutex> lk(mu);
        return reads;
    }
};

class FdWatch : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx_, 2, 0, &taskmgr_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr_, 0, &task_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socketmgr_create(mctx_, &socketmgr_), OMU_R_SUCCESS);
        ASSERT_EQ(pipe(pipe_), 0);
        watch_.task = task_;
    }
    void TearDown() override {
        if (watch_.sock != nullptr) omu__socket_detach(&watch_.sock);
        if (socketmgr_ != nullptr) omu__socketmgr_destroy(&socketmgr_);
        if (task_ != nullptr) omu__task_detach(&task_);
        if (taskmgr_ != nullptr) omu__taskmgr_destroy(&taskmgr_);
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    void create(int fd, int flags) {
        ASSERT_EQ(omu__socket_fdwatchcreate(socketmgr_, fd, flags, Watch::callback, &watch_, task_,
                                            &watch_.sock),
                  OMU_R_SUCCESS);
    }
    void put(int n) {
        for (int i = 0; i < n; i++) ASSERT_EQ(write(pipe_[1], "x", 1), 1);
    }
    // There is no event to wait for when nothing must happen: the time is
    // a window in which a wrong callback would show. A slow machine can
    // only make it miss one, never fail a right watcher.
    static void settle() { std::this_thread::sleep_for(200ms); }
    // Whether the watcher has registered reading on `fd` with the device.
    bool watched_for_reading(int fd) {
        omu__socketmgr_t *m = omu__socketmgr_impl(socketmgr_);
        omu_lockguard guard(omu__socket_fdlock(m, fd));
        return m->fdpollinfo[fd].want_read != 0;
    }

    omu_mem_t *mctx_ = nullptr;
    omu_taskmgr_t *taskmgr_ = nullptr;
    omu_task_t *task_ = nullptr;
    omu_socketmgr_t *socketmgr_ = nullptr;
    int pipe_[2] = {-1, -1};
    Watch watch_;
};

TEST_F(FdWatch, CallbackAnsweringZeroWaitsForAPoke) {
    create(pipe_[0], OMU_FDWATCH_READ);
    EXPECT_EQ(omu__socket_gettype(watch_.sock), omu_sockettype_fdwatch);
    put(2);
    ASSERT_TRUE(watch_.wait_reads(1));
    settle();
    EXPECT_EQ(watch_.count_reads(), 1);  // a byte is still there, but no new watch
    ASSERT_EQ(omu__socket_fdwatchpoke(watch_.sock, OMU_FDWATCH_READ), OMU_R_SUCCESS);
    ASSERT_TRUE(watch_.wait_reads(2));
    settle();
    EXPECT_EQ(watch_.count_reads(), 2);
}

TEST_F(FdWatch, CallbackAnsweringNonZeroIsCalledAgain) {
    watch_.again = 1;
    create(pipe_[0], OMU_FDWATCH_READ);
    put(1);
    ASSERT_TRUE(watch_.wait_reads(1));
    put(2);
    ASSERT_TRUE(watch_.wait_reads(3));
}

TEST_F(FdWatch, PokeDuringTheReadCallbackDoesNotWatchAgain) {
    watch_.hold = true;
    create(pipe_[0], OMU_FDWATCH_READ);
    put(1);
    ASSERT_TRUE(watch_.wait_inside());  // the pipe is empty again
    ASSERT_EQ(omu__socket_fdwatchpoke(watch_.sock, OMU_FDWATCH_READ), OMU_R_SUCCESS);
    ASSERT_TRUE(watch_.let_go());
    settle();
    // Had the poke armed reading, new data would now call back.
    put(1);
    settle();
    EXPECT_EQ(watch_.count_reads(), 1);
}

// A request registered by its own thread can land between the kernel's
// report for the descriptor and the watcher's handling of it. Two watches
// on one socket (the second on a duplicate) are made ready by one write;
// while the watcher waits for the second's descriptor lock, the first is
// asked to watch for writing too. The late request must be served once,
// the report once, and the descriptor must be watchable again afterwards.
TEST_F(FdWatch, RequestBetweenAReportAndItsHandlingIsServedOnce) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    int dupfd = dup(sp[0]);
    ASSERT_GE(dupfd, 0);
    ASSERT_NE(unsigned(sp[0]) % FDLOCK_COUNT, unsigned(dupfd) % FDLOCK_COUNT);
    create(sp[0], OMU_FDWATCH_READ);
    Watch other;
    other.task = task_;
    // Released on every way out: the manager waits for its last socket.
    struct Cleanup {
        Watch &other;
        int fds[3];
        ~Cleanup() {
            if (other.sock != nullptr) omu__socket_detach(&other.sock);
            for (int fd : fds) close(fd);
        }
    } cleanup{other, {dupfd, sp[0], sp[1]}};
    ASSERT_EQ(omu__socket_fdwatchcreate(socketmgr_, dupfd, OMU_FDWATCH_READ, Watch::callback,
                                        &other, task_, &other.sock),
              OMU_R_SUCCESS);
    // Both watches are known to the device before the write.
    ASSERT_TRUE(poll_peer::eventually([&] {
        return watched_for_reading(sp[0]) && watched_for_reading(dupfd);
    })) << "the watcher never registered the watches";

    omu_mutex_t *held = omu__socket_fdlock(omu__socketmgr_impl(socketmgr_), dupfd);
    LOCK(held);
    ssize_t cc = write(sp[1], "xy", 2);  // both readable at once
    // A moment for the watcher to take both reports and block on the held
    // lock. Nothing shows from outside that it got there; the checks below
    // hold either way, and only the interleaving goes untried in a run
    // where it did not.
    settle();
    omu_result_t poked = omu__socket_fdwatchpoke(watch_.sock, OMU_FDWATCH_WRITE);
    UNLOCK(held);
    ASSERT_EQ(cc, 2);
    ASSERT_EQ(poked, OMU_R_SUCCESS);

    ASSERT_TRUE(watch_.wait_reads(1));
    ASSERT_TRUE(other.wait_reads(1));
    {
        std::unique_lock<std::mutex> lk(watch_.mu);
        ASSERT_TRUE(watch_.cv.wait_for(lk, 10s, [&] { return watch_.writes >= 1; }));
    }
    settle();
    {
        std::lock_guard<std::mutex> lk(watch_.mu);
        EXPECT_EQ(watch_.reads, 1);
        EXPECT_EQ(watch_.writes, 1);  // always writable, yet asked for once
    }
    EXPECT_EQ(other.count_reads(), 1);

    ASSERT_EQ(write(sp[1], "z", 1), 1);
    ASSERT_EQ(omu__socket_fdwatchpoke(watch_.sock, OMU_FDWATCH_READ), OMU_R_SUCCESS);
    ASSERT_TRUE(watch_.wait_reads(2));
    settle();
    EXPECT_EQ(watch_.count_reads(), 2);
    EXPECT_EQ(other.count_reads(), 1);
    {
        std::lock_guard<std::mutex> lk(watch_.mu);
        EXPECT_EQ(watch_.writes, 1);
    }

    // The watches go before their descriptors close.
    omu__socket_detach(&other.sock);
    omu__socket_detach(&watch_.sock);
}

TEST_F(FdWatch, WriteDirectionAndDescriptorLeftOpen) {
    create(pipe_[1], OMU_FDWATCH_WRITE);
    {
        std::unique_lock<std::mutex> lk(watch_.mu);
        ASSERT_TRUE(watch_.cv.wait_for(lk, 10s, [&] { return watch_.writes >= 1; }));
    }
    settle();
    {
        std::lock_guard<std::mutex> lk(watch_.mu);
        EXPECT_EQ(watch_.writes, 1);
        EXPECT_EQ(watch_.reads, 0);
    }
    omu__socket_detach(&watch_.sock);
    // The descriptor still belongs to its owner, open and usable.
    EXPECT_NE(fcntl(pipe_[1], F_GETFD), -1);
    put(1);
    char c;
    EXPECT_EQ(read(pipe_[0], &c, 1), 1);
}

}  // namespace
