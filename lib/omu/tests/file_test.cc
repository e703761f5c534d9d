// Files, directories, access words, resource limits and the processor
// count: results, path rules, the safe create and its refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omu/dir.h>
#include <omu/file.h>
#include <omu/fsaccess.h>
#include <omu/mem.h>
#include <omu/os.h>
#include <omu/resource.h>
#include <omu/time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/omu_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void write(const std::string &p, const std::string &content) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller goes on to inspect it.
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        // Stream buffer iterators copy every byte, including NUL and white space, which the
        // truncate test relies on when a file grows.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

using FileTest = TempDir;

TEST(File, PathPredicates) {
    struct {
        const char *name;
        // The idempotent column is true exactly where the path is absolute or ".": changing to
        // either twice ends in the same place, while "./x" or ".." would move again.
        bool absolute, current, idempotent;
        const char *base;
    } cases[] = {
        {"/x", true, false, true, "x"},    {".", false, true, true, "."},
        {"./x", false, false, false, "x"}, {"x", false, false, false, "x"},
        {"a/b/", false, false, false, ""}, {"..", false, false, false, ".."},
    };
    for (auto &c : cases) {
        EXPECT_EQ(omu_file_isabsolute(c.name), c.absolute) << c.name;
        EXPECT_EQ(omu_file_iscurrentdir(c.name), c.current) << c.name;
        EXPECT_EQ(omu_file_ischdiridempotent(c.name), c.idempotent) << c.name;
        // The base is whatever follows the last slash, so "a/b/" gives an empty string and not
        // "b".
        EXPECT_STREQ(omu_file_basename(c.name), c.base) << c.name;
    }
}

TEST(File, SplitPath) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    struct {
        // A file directly under the root keeps "/" as its directory, and a bare name gets ".", so
        // the directory is never empty on success. A path ending in a slash has no file name and
        // is refused.
        const char *path;
        omu_result_t result;
        const char *dir, *base;
    } cases[] = {
        {"/zone", OMU_R_SUCCESS, "/", "zone"},
        {"a/b/c", OMU_R_SUCCESS, "a/b", "c"},
        {"c", OMU_R_SUCCESS, ".", "c"},
        {"a/", OMU_R_INVALIDFILE, nullptr, nullptr},
        {"/", OMU_R_INVALIDFILE, nullptr, nullptr},
    };
    for (auto &c : cases) {
        // The split takes a mutable path and base points into it, so this copy must stay alive
        // until the checks on base are done.
        std::string path = c.path;
        char *dir = nullptr, *base = nullptr;
        EXPECT_EQ(omu_file_splitpath(mctx, path.data(), &dir, &base), c.result) << c.path;
        if (c.result != OMU_R_SUCCESS) {
            EXPECT_EQ(dir, nullptr);
            // A refused split hands out nothing, so there is no directory string to free.
            continue;
        }
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(base, c.base) << c.path;
        EXPECT_GE(base, path.data());  // points into the path
        // Just dir comes from the memory context. Freeing base as well would pass an address
        // inside the path string to the allocator.
        omu_mem_free(mctx, dir);
    }
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);  // the refused splits freed theirs
    omu_mem_destroy(&mctx);
}

TEST(File, ProgNameAndAbsolutePath) {
    char buf[8];
    EXPECT_EQ(omu_file_progname("/usr/sbin/tarn", buf, sizeof(buf)), OMU_R_SUCCESS);
    EXPECT_STREQ(buf, "tarn");
    EXPECT_EQ(omu_file_progname("/usr/sbin/tarnsrv", buf, 7), OMU_R_NOSPACE);  // 8 with NUL
    EXPECT_EQ(omu_file_progname("/usr/sbin/tarnsrv", buf, 8), OMU_R_SUCCESS);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // When the working directory is the root it already ends in a slash, so adding another would
    // expect "//zone.db".
    std::string want = std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + "zone.db";
    char path[4096];
    ASSERT_EQ(omu_file_absolutepath("zone.db", path, sizeof(path)), OMU_R_SUCCESS);
    EXPECT_EQ(path, want);
    // The size must count the terminating NUL: want.size() is one byte short, and one more is
    // exactly enough.
    EXPECT_EQ(omu_file_absolutepath("zone.db", path, want.size()), OMU_R_NOSPACE);
    EXPECT_EQ(omu_file_absolutepath("zone.db", path, want.size() + 1), OMU_R_SUCCESS);
    // A buffer that holds the directory but not its "/".
    EXPECT_EQ(omu_file_absolutepath("", path, strlen(cwd) + 1), OMU_R_NOSPACE);
}

TEST_F(FileTest, RemoveRenameExistsTruncate) {
    std::string a = path("a"), b = path("b");
    EXPECT_FALSE(omu_file_exists(a.c_str()));
    EXPECT_EQ(omu_file_remove(a.c_str()), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_file_rename(a.c_str(), b.c_str()), OMU_R_FILENOTFOUND);
    write(a, "hello world");
    write(b, "old");
    EXPECT_TRUE(omu_file_exists(a.c_str()));
    EXPECT_EQ(omu_file_rename(a.c_str(), b.c_str()), OMU_R_SUCCESS);  // replaces
    EXPECT_FALSE(omu_file_exists(a.c_str()));
    EXPECT_EQ(read(b), "hello world");
    EXPECT_EQ(omu_file_truncate(b.c_str(), 5), OMU_R_SUCCESS);
    EXPECT_EQ(read(b), "hello");
    EXPECT_EQ(omu_file_truncate(b.c_str(), 7), OMU_R_SUCCESS);
    // Growing the file from 5 to 7 bytes fills the gap with zeros. The explicit length is needed
    // because a string built from the literal alone would stop at the first NUL.
    EXPECT_EQ(read(b), std::string("hello\0\0", 7));
    // The rename took this name away, and truncating a missing file reports that instead of
    // creating it.
    EXPECT_EQ(omu_file_truncate(a.c_str(), 0), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_file_remove(b.c_str()), OMU_R_SUCCESS);
    EXPECT_FALSE(omu_file_exists(b.c_str()));
}

TEST_F(FileTest, ModificationTime) {
    std::string f = path("f");
    write(f, "x");
    omu_time_t t;
    // 42000000 nanoseconds is 42000 whole microseconds, so the value survives a conversion to
    // microseconds without rounding.
    omu_time_set(&t, 1299333429, 42000000);
    ASSERT_EQ(omu_file_settime(f.c_str(), &t), OMU_R_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1299333429);
    EXPECT_EQ(st.st_atim.tv_sec, 1299333429);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42000000);  // microseconds kept

    omu_time_t got;
    // Both parts start at 1, so the zero nanoseconds checked below must have been written by the
    // call and are not left over.
    omu_time_set(&got, 1, 1);
    ASSERT_EQ(omu_file_getmodtime(f.c_str(), &got), OMU_R_SUCCESS);
    EXPECT_EQ(omu_time_seconds(&got), 1299333429u);
    // The file does carry 42 milliseconds, but omu_file_getmodtime reports whole seconds only.
    EXPECT_EQ(omu_time_nanoseconds(&got), 0u);

    omu_time_set(&got, 7, 7);
    EXPECT_EQ(omu_file_getmodtime(path("missing").c_str(), &got), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_time_seconds(&got), 7u);  // untouched on failure
    EXPECT_EQ(omu_file_settime(path("missing").c_str(), &t), OMU_R_FILENOTFOUND);

    if (sizeof(time_t) == 4) {
        // 2147483648 is 2^31, one more than a signed 32-bit time_t can hold. Where time_t is wider
        // the value is valid, so the check is skipped.
        omu_time_set(&t, 2147483648u, 0);
        EXPECT_EQ(omu_file_settime(f.c_str(), &t), OMU_R_RANGE);
    }
}

TEST_F(FileTest, SafeCreateMissingAndExisting) {
    std::string f = path("new");
    // The umask belongs to the whole process. It is fixed here so the mode checked below does not
    // depend on the caller's setting, and put back right after the create.
    mode_t old = umask(022);
    FILE *fp = nullptr;
    ASSERT_EQ(omu_file_safecreate(f.c_str(), &fp), OMU_R_SUCCESS);
    umask(old);
    ASSERT_NE(fp, nullptr);
    fputs("first", fp);
    // Closing flushes the stdio buffer; until then the text may not be visible to the read below.
    fclose(fp);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask drops the file type bits but keeps set-id and sticky bits, so an unexpected one of
    // those would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read(f), "first");

    // omu_file_safecreate asserts that the out pointer is null on entry, so the closed stream must
    // be cleared before the second call.
    fp = nullptr;
    ASSERT_EQ(omu_file_safecreate(f.c_str(), &fp), OMU_R_SUCCESS);  // emptied
    fputs("2", fp);
    fclose(fp);
    // Had the old five bytes remained, writing "2" over them would have left "2irst".
    EXPECT_EQ(read(f), "2");
}

TEST_F(FileTest, SafeCreateRefusesNonRegular) {
    std::string target = path("target");
    write(target, "precious");
    std::string link = path("link"), dangling = path("dangling"), fifo = path("fifo");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // This link points to a name that does not exist, so an ordinary creating open would follow it
    // and make the file there.
    ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A link is refused even though its target is a regular file. The fifo has no reader, so a
    // plain write-only open would wait here instead of returning an error.
    for (const std::string &p : {dir_, link, dangling, fifo}) {
        FILE *fp = nullptr;
        EXPECT_EQ(omu_file_safecreate(p.c_str(), &fp), OMU_R_INVALIDFILE) << p;
        EXPECT_EQ(fp, nullptr) << p;
    }
    // Neither the link's target was emptied nor the dangling one created.
    EXPECT_EQ(read(target), "precious");
    EXPECT_FALSE(omu_file_exists(path("nowhere").c_str()));

    FILE *fp = nullptr;
    // A missing parent directory is reported as not found, distinct from the invalid-file result
    // for an existing object of the wrong kind.
    EXPECT_EQ(omu_file_safecreate(path("no/such").c_str(), &fp), OMU_R_FILENOTFOUND);
}

TEST(FileDeathTest, SafeCreateNeedsEmptyOut) {
    FILE *fp = stderr;
    EXPECT_DEATH((void)omu_file_safecreate("/tmp/x", &fp), "REQUIRE");
}

TEST_F(FileTest, DirectoryReader) {
    for (const char *n : {"one", "two", "three"}) write(path(n), "");
    omu_dir_t dir;
    omu_dir_init(&dir);
    EXPECT_EQ(dir.handle, nullptr);
    EXPECT_EQ(dir.entry.length, 0u);
    ASSERT_EQ(omu_dir_open(&dir, dir_.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(dir.dirname), dir_ + "/*");

    // Directory order is unspecified, so names are collected in a set and compared as a whole,
    // while first keeps the one entry needed to check the reset.
    std::set<std::string> seen;
    std::string first;
    omu_result_t result;
    while ((result = omu_dir_read(&dir)) == OMU_R_SUCCESS) {
        EXPECT_EQ(dir.entry.length, strlen(dir.entry.name));
        if (first.empty()) first = dir.entry.name;
        seen.insert(dir.entry.name);
    }
    EXPECT_EQ(result, OMU_R_NOMORE);
    // Reading past the end is repeatable: the reader stays open and gives the same answer until it
    // is reset or closed.
    EXPECT_EQ(omu_dir_read(&dir), OMU_R_NOMORE);
    // The reader does not filter "." and "..", so callers that want only real entries have to skip
    // them.
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "one", "two", "three"}));
    EXPECT_EQ(omu_dir_reset(&dir), OMU_R_SUCCESS);
    ASSERT_EQ(omu_dir_read(&dir), OMU_R_SUCCESS);
    EXPECT_EQ(first, dir.entry.name);
    omu_dir_close(&dir);
    EXPECT_EQ(dir.handle, nullptr);

    // A name ending in "/" gets no second one.
    ASSERT_EQ(omu_dir_open(&dir, "/"), OMU_R_SUCCESS);
    EXPECT_STREQ(dir.dirname, "/*");
    omu_dir_close(&dir);

    EXPECT_EQ(omu_dir_open(&dir, path("missing").c_str()), OMU_R_FILENOTFOUND);
    EXPECT_EQ(omu_dir_open(&dir, std::string(1022, 'a').c_str()), OMU_R_NOSPACE);
    // This name already ends in a slash, so only "*" and the NUL are added, 1023 bytes in all.
    // Repeated slashes resolve to the root, so the open itself succeeds.
    std::string longest = "/" + std::string(1020, '/');  // 1021 characters still fit
    EXPECT_EQ(omu_dir_open(&dir, longest.c_str()), OMU_R_SUCCESS);
    omu_dir_close(&dir);
}

TEST(DirDeathTest, ReadNeedsOpenReader) {
    omu_dir_t dir;
    omu_dir_init(&dir);
    EXPECT_DEATH((void)omu_dir_read(&dir), "REQUIRE");
}

TEST_F(FileTest, ChdirAndChroot) {
    char cwd[4096];
    // The working directory is shared by the whole process, so it is saved here and restored
    // before the failure cases.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(omu_dir_chdir(dir_.c_str()), OMU_R_SUCCESS);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    // Both sides are resolved first because getcwd returns a path without symbolic links, and the
    // temporary directory may be reached through one.
    EXPECT_EQ(std::filesystem::canonical(now), std::filesystem::canonical(dir_));
    ASSERT_EQ(omu_dir_chdir(cwd), OMU_R_SUCCESS);
    EXPECT_EQ(omu_dir_chdir(path("missing").c_str()), OMU_R_FILENOTFOUND);
    // A successful chroot needs privilege and would last for the rest of the process, so the
    // failing path is the one exercised.
    EXPECT_EQ(omu_dir_chroot(path("missing").c_str()), OMU_R_FILENOTFOUND);
}

TEST_F(FileTest, AccessWords) {
    omu_fsaccess_t access = 0;
    omu_fsaccess_add(OMU_FSACCESS_OWNER | OMU_FSACCESS_OTHER, OMU_FSACCESS_READ, &access);
    // Each trustee has its own group of bits in the word: the two read permissions land at bit 0
    // and bit 20.
    EXPECT_EQ(access, 0x00100001u);
    omu_fsaccess_add(OMU_FSACCESS_GROUP, OMU_FSACCESS_WRITE | OMU_FSACCESS_LISTDIRECTORY, &access);
    // The group permissions add bits 11 and 15, which is 0x8800, and leave the earlier bits alone.
    EXPECT_EQ(access, 0x00108801u);
    omu_fsaccess_remove(OMU_FSACCESS_OWNER | OMU_FSACCESS_GROUP | OMU_FSACCESS_OTHER,
                        OMU_FSACCESS_READ, &access);
    // Read was never granted to the group, and removing it there changes nothing; the other two
    // read bits go, leaving 0x8800.
    EXPECT_EQ(access, 0x00008800u);

    std::string f = path("f");
    write(f, "");
    // This gives 06777, so both set-id bits are on before the first row, which must clear them to
    // arrive at 0600.
    ASSERT_EQ(chmod(f.c_str(), 07777 & ~S_ISVTX), 0);
    const std::string &d = dir_;

    struct {
        const std::string *path;
        // Trustees combine as bits, and 7 names all three, so read and execute for 7 becomes 0555.
        // On a directory, list and access-child become the read and search bits, 0500 for the
        // owner, and create-child becomes write. Permissions meant for the other kind of object
        // are refused.
        int trustee, perm;
        omu_result_t result;
        mode_t mode;
    } cases[] = {
        {&f, OMU_FSACCESS_OWNER, OMU_FSACCESS_READ | OMU_FSACCESS_WRITE, OMU_R_SUCCESS, 0600},
        {&f, 7, OMU_FSACCESS_READ | OMU_FSACCESS_EXECUTE, OMU_R_SUCCESS, 0555},
        {&d, OMU_FSACCESS_OWNER, OMU_FSACCESS_LISTDIRECTORY | OMU_FSACCESS_ACCESSCHILD,
         OMU_R_SUCCESS, 0500},
        {&d, OMU_FSACCESS_GROUP, OMU_FSACCESS_CREATECHILD, OMU_R_SUCCESS, 0020},
        {&d, OMU_FSACCESS_OWNER, OMU_FSACCESS_READ, OMU_R_NOTFILE, 0},
        {&f, OMU_FSACCESS_OTHER, OMU_FSACCESS_DELETECHILD, OMU_R_NOTDIRECTORY, 0},
    };
    for (auto &c : cases) {
        // The word starts empty for each row, because adding permissions accumulates and would
        // carry over those of the row before.
        omu_fsaccess_t a = 0;
        omu_fsaccess_add(c.trustee, c.perm, &a);
        EXPECT_EQ(omu_fsaccess_set(c.path->c_str(), a), c.result) << *c.path << " " << a;
        if (c.result != OMU_R_SUCCESS) continue;
        struct stat st;
        ASSERT_EQ(stat(c.path->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << a;  // set-id bits cleared too
    }
    // The last directory row that succeeds leaves mode 0020, without owner access. The owner needs
    // it back to create the fifo below and for TearDown to remove the tree.
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    EXPECT_EQ(omu_fsaccess_set(path("missing").c_str(), 0), OMU_R_FILENOTFOUND);
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A fifo is neither a regular file nor a directory, so even an empty access word is refused.
    EXPECT_EQ(omu_fsaccess_set(fifo.c_str(), 0), OMU_R_INVALIDFILE);
}

TEST(FsaccessDeathTest, Bounds) {
    omu_fsaccess_t a = 0;
    // 7 already names all three trustees, so 8 is the first value out of range.
    EXPECT_DEATH(omu_fsaccess_add(8, OMU_FSACCESS_READ, &a), "REQUIRE");
    EXPECT_DEATH(omu_fsaccess_remove(1, 0x100, &a), "REQUIRE");
}

TEST(Resource, LimitsAndCpus) {
    EXPECT_GE(omu_os_ncpus(), 1u);
    // The count covers processors that are online now, which can be fewer than those configured.
    EXPECT_EQ(omu_os_ncpus(), (unsigned int)sysconf(_SC_NPROCESSORS_ONLN));

    omu_resourcevalue_t v = 0;
    // For these kinds all three calls refuse in the same way, before any limit is read or changed.
    for (omu_resource_t r :
         {omu_resource_lockedmemory, omu_resource_processes, omu_resource_residentsize}) {
        EXPECT_EQ(omu_resource_setlimit(r, 100), OMU_R_NOTIMPLEMENTED) << r;
        EXPECT_EQ(omu_resource_getlimit(r, &v), OMU_R_NOTIMPLEMENTED) << r;
        EXPECT_EQ(omu_resource_getcurlimit(r, &v), OMU_R_NOTIMPLEMENTED) << r;
    }

    struct rlimit rl;
    // The expected values come straight from the system, since descriptor limits differ between
    // machines, and are read before anything below changes them.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    omu_resourcevalue_t hard = 0, soft = 0;
    ASSERT_EQ(omu_resource_getlimit(omu_resource_openfiles, &hard), OMU_R_SUCCESS);
    ASSERT_EQ(omu_resource_getcurlimit(omu_resource_openfiles, &soft), OMU_R_SUCCESS);
    // The system's own marker for no limit is translated to OMU_RESOURCE_UNLIMITED; finite values
    // pass through unchanged.
    EXPECT_EQ(hard, rl.rlim_max == RLIM_INFINITY ? OMU_RESOURCE_UNLIMITED : rl.rlim_max);
    EXPECT_EQ(soft, rl.rlim_cur == RLIM_INFINITY ? OMU_RESOURCE_UNLIMITED : rl.rlim_cur);

    // The system caps descriptors below unlimited: the soft limit rises to
    // the hard limit instead, and that counts as success.
    ASSERT_EQ(omu_resource_setlimit(omu_resource_openfiles, OMU_RESOURCE_UNLIMITED), OMU_R_SUCCESS);
    ASSERT_EQ(omu_resource_getcurlimit(omu_resource_openfiles, &soft), OMU_R_SUCCESS);
    // The hard limit is read again after the set, so the comparison uses the current pair and not
    // the value from before.
    ASSERT_EQ(omu_resource_getlimit(omu_resource_openfiles, &hard), OMU_R_SUCCESS);
    EXPECT_EQ(soft, hard);

    // Core size: set a finite value and read it back from both limits.
    ASSERT_EQ(omu_resource_setlimit(omu_resource_coresize, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_resource_getlimit(omu_resource_coresize, &hard), OMU_R_SUCCESS);
    ASSERT_EQ(omu_resource_getcurlimit(omu_resource_coresize, &soft), OMU_R_SUCCESS);
    // Setting a limit lowers the hard value as well as the soft one. An unprivileged process
    // cannot raise a hard limit again, so core size stays at zero for whatever runs later in this
    // process.
    EXPECT_EQ(hard, 0u);
    EXPECT_EQ(soft, 0u);
}

TEST(ResourceDeathTest, OutOfRange) {
    omu_resourcevalue_t v;
    // The casts build values beyond either end of the enumeration: 10 is too high, and 0 shows
    // that valid kinds do not start at zero.
    EXPECT_DEATH((void)omu_resource_getlimit((omu_resource_t)10, &v), "REQUIRE");
    EXPECT_DEATH((void)omu_resource_setlimit((omu_resource_t)0, 1), "REQUIRE");
}

}  // namespace
