// The process layer: the pid file (mode, links planted at its name,
// missing directories, a directory in its place, removal), safe creation
// of files, the stop message, the missing service manager, and the user
// switch, which must leave every thread with the user's ids and only the
// right to bind low ports (run in a child, as root).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omu/buffer.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class OsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnsrv-os-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ns_os_writepidfile(nullptr, false);  // forget any pid file
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(OsTest, PidFileIsPublishedWholeWithMode0644) {
    const fs::path pid = dir_ / "a" / "b" / "tarnsrv.pid";  // directories made on the way
    ns_os_writepidfile(pid.c_str(), true);
    ASSERT_TRUE(fs::is_regular_file(pid));
    EXPECT_EQ(slurp(pid), std::to_string(getpid()) + "\n");
    struct stat sb;
    ASSERT_EQ(stat(pid.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir_ / "a" / "b").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    // Nothing but the pid file is left in its directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);

    // A changed name removes the old file; none removes the current one.
    const fs::path other = dir_ / "other.pid";
    ns_os_writepidfile(other.c_str(), false);
    EXPECT_FALSE(fs::exists(pid));
    EXPECT_TRUE(fs::exists(other));
    ns_os_writepidfile(nullptr, false);
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(OsTest, PlantedLinkIsReplacedNeverFollowed) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "precious\n";
    const fs::path pid = dir_ / "tarnsrv.pid";
    fs::create_symlink(victim, pid);
    ns_os_writepidfile(pid.c_str(), true);
    EXPECT_FALSE(fs::is_symlink(pid));
    EXPECT_EQ(slurp(pid), std::to_string(getpid()) + "\n");
    EXPECT_EQ(slurp(victim), "precious\n");

    // The same for files opened for writing (the session key's way).
    const fs::path key = dir_ / "session.key";
    fs::create_symlink(victim, key);
    FILE *fp = ns_os_openfile(key.c_str(), 0600, false);
    ASSERT_NE(fp, nullptr);
    fputs("key\n", fp);
    fclose(fp);
    EXPECT_FALSE(fs::is_symlink(key));
    EXPECT_EQ(slurp(key), "key\n");
    EXPECT_EQ(slurp(victim), "precious\n");
    struct stat sb;
    ASSERT_EQ(stat(key.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

TEST_F(OsTest, DirectoryInThePidFilesPlaceOnlyWarns) {
    const fs::path pid = dir_ / "tarnsrv.pid";
    fs::create_directory(pid);
    // Even the first time, the daemon runs on without a pid file.
    EXPECT_EXIT(
        {
            ns_os_writepidfile(pid.c_str(), true);
            exit(fs::is_directory(pid) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "could not open file '.*tarnsrv.pid': Operation not supported");
    EXPECT_EQ(ns_os_openfile(pid.c_str(), 0644, false), nullptr);
}

TEST_F(OsTest, FatalStartupFailureRemovesThePidFile) {
    const fs::path pid = dir_ / "tarnsrv.pid";
    EXPECT_EXIT(
        {
            ns_os_writepidfile(pid.c_str(), true);
            if (!fs::exists(pid)) exit(2);
            ns_main_earlyfatal("failed on purpose");
        },
        ::testing::ExitedWithCode(1), "failed on purpose");
    EXPECT_FALSE(fs::exists(pid));
}

TEST(OsStopMessage, PidOnlyForDashP) {
    struct {
        const char *command;
        size_t room;
        bool added;
    } cases[] = {
        {"stop -p", 64, true},   {"halt  \t-p", 64, true}, {"stop", 64, false},
        {"stop -x", 64, false},  {"stop -p", 5, false},    // cut: not added
        {"", 64, false},
    };
    const std::string want = "pid: " + std::to_string(getpid());
    for (const auto &c : cases) {
        std::string command = c.command;
        std::vector<unsigned char> mem(c.room);
        omu_buffer_t b;
        omu_buffer_init(&b, mem.data(), static_cast<unsigned int>(mem.size()));
        ns_os_shutdownmsg(command.data(), &b);
        std::string got(reinterpret_cast<char *>(mem.data()), omu_buffer_usedlength(&b));
        EXPECT_EQ(got, c.added ? want : "") << c.command;
    }
}

TEST(OsMisc, HostNameAndNoServiceManager) {
    char buf[256];
    ASSERT_EQ(ns_os_gethostname(buf, sizeof(buf)), OMU_R_SUCCESS);
    char want[256];
    ASSERT_EQ(gethostname(want, sizeof(want)), 0);
    EXPECT_STREQ(buf, want);

    char *name = nullptr;
    EXPECT_EQ(ns_smf_get_instance(&name, 1, nullptr), OMU_R_FAILURE);
    EXPECT_EQ(name, nullptr);
}

TEST(OsUserDeathTest, UnknownUserIsFatal) {
    EXPECT_EXIT(ns_os_inituserinfo("no-such-user-here"), ::testing::ExitedWithCode(1),
                "user 'no-such-user-here' unknown");
    // An empty name is a name, looked up as such.
    EXPECT_EXIT(ns_os_inituserinfo(""), ::testing::ExitedWithCode(1), "user '' unknown");
}

// The Uid line and the capability sets of every thread of this process.
struct ThreadIds {
    std::string uids, gids;
    unsigned long long prm, eff, inh, amb;
};

std::vector<ThreadIds> thread_ids() {
    std::vector<ThreadIds> all;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "status");
        ThreadIds t{};
        for (std::string line; std::getline(in, line);) {
            auto value = [&](const char *key) { return line.substr(strlen(key)); };
            if (line.rfind("Uid:", 0) == 0) t.uids = value("Uid:");
            if (line.rfind("Gid:", 0) == 0) t.gids = value("Gid:");
            if (line.rfind("CapPrm:", 0) == 0) t.prm = std::stoull(value("CapPrm:"), nullptr, 16);
            if (line.rfind("CapEff:", 0) == 0) t.eff = std::stoull(value("CapEff:"), nullptr, 16);
            if (line.rfind("CapInh:", 0) == 0) t.inh = std::stoull(value("CapInh:"), nullptr, 16);
            if (line.rfind("CapAmb:", 0) == 0) t.amb = std::stoull(value("CapAmb:"), nullptr, 16);
        }
        all.push_back(t);
    }
    return all;
}

// Binds a UDP socket on 127.0.0.1 to a port below 1024; true unless the
// kernel refused for lack of privilege.
bool can_bind_low_port() {
    for (int port = 1023; port > 900; port--) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        int err = errno;
        close(fd);
        if (r == 0) return true;
        if (err == EACCES || err == EPERM) return false;
    }
    return false;
}

struct Worker {
    pthread_t thread;
    std::atomic<int> phase{0};  // 1 running; 2 asked to bind; 3 bound; 4 refused
};

void *worker_main(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    w->phase = 1;
    while (w->phase != 2) sched_yield();
    w->phase = can_bind_low_port() ? 3 : 4;
    return nullptr;
}

// Threads that wait until they are told to try a bind, joined on the way
// out whatever happened.
class Workers {
   public:
    explicit Workers(size_t n) : workers_(n) {
        for (auto &w : workers_) started_ += pthread_create(&w.thread, nullptr, worker_main, &w) == 0;
        for (size_t i = 0; i < started_; i++)
            while (workers_[i].phase != 1) sched_yield();
    }
    ~Workers() { (void)bind_all(); }
    bool started() const { return started_ == workers_.size(); }
    // Lets every thread try its bind; true when each one could.
    bool bind_all() {
        for (size_t i = 0; i < started_; i++)
            if (workers_[i].phase == 1) workers_[i].phase = 2;
        bool all = true;
        for (size_t i = 0; i < started_; i++) {
            if (!joined_) pthread_join(workers_[i].thread, nullptr);
            all = all && workers_[i].phase == 3;
        }
        joined_ = true;
        return all;
    }

   private:
    std::vector<Worker> workers_;
    size_t started_ = 0;
    bool joined_ = false;
};

// In a child: start threads, switch to "nobody", check every thread; the
// exit status names the first check that failed.
int switch_and_check() {
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return 10;
    const std::string want = std::to_string(pw->pw_uid);
    ns_os_inituserinfo("nobody");
    Workers workers(3);
    if (!workers.started()) return 11;

    ns_os_changeuser();
    if (!ns_os_userswitched()) return 12;

    const unsigned long long bind_only = 1ull << 10;  // CAP_NET_BIND_SERVICE
    auto all = thread_ids();
    // Ours and any a sanitizer runs: every one has the user's ids and no
    // capability but the one kept; ours (at least four) keep that one.
    if (all.size() < 4) return 13;
    size_t keeping = 0;
    for (const auto &t : all) {
        std::istringstream uids(t.uids);
        for (std::string u; uids >> u;)
            if (u != want) return 14;
        if ((t.prm & ~bind_only) != 0 || (t.eff & ~t.prm) != 0) {
            fprintf(stderr, "thread caps prm %llx eff %llx\n", t.prm, t.eff);
            return 15;
        }
        if (t.inh != 0 || t.amb != 0) return 16;
        if (t.prm == bind_only && t.eff == bind_only) keeping++;
    }
    if (keeping < 4) return 19;
    // Every thread, the switching one included, still binds below 1024.
    if (!can_bind_low_port()) return 17;
    if (!workers.bind_all()) return 18;
    ns_os_changeuser();  // the switch happens once: nothing more
    return 0;
}

TEST(OsUserDeathTest, SwitchKeepsOnlyBindOnEveryThread) {
    if (getuid() != 0) GTEST_SKIP() << "the user switch needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(switch_and_check()), ::testing::ExitedWithCode(0), "");
}

TEST_F(OsTest, FilesAreCreatedAsTheRunAsUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    fs::permissions(dir_, fs::perms::all);
    const fs::path key = dir_ / "k" / "session.key";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    EXPECT_EXIT(
        {
            ns_os_inituserinfo("nobody");
            FILE *fp = ns_os_openfile(key.c_str(), 0600, true);
            if (fp == nullptr) exit(2);
            fclose(fp);
            struct stat sb;
            if (stat(key.c_str(), &sb) != 0 || sb.st_uid != uid) exit(3);
            // The new directory went to the user as well.
            if (stat(key.parent_path().c_str(), &sb) != 0 || sb.st_uid != uid ||
                sb.st_gid != gid)
                exit(4);
            // Both effective ids are root's again afterwards.
            exit(geteuid() == 0 && getegid() == 0 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OsUserDeathTest, NumericNameIsAUserId) {
    if (getuid() != 0) GTEST_SKIP() << "the user switch needs root";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const std::string id = std::to_string(pw->pw_uid);
    EXPECT_EXIT(
        {
            ns_os_inituserinfo(id.c_str());
            ns_os_changeuser();
            exit(getuid() == pw->pw_uid && geteuid() == pw->pw_uid ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
