// Unique names: templates beside a target file, exclusive creation and
// renaming that never overwrite, the odometers that step past taken names,
// and directories named after the process id.
#include <gtest/gtest.h>
#include <omu/dir.h>
#include <omu/file.h>
#include <omu/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

constexpr char kAlphnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class UniqueFileTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/omu_unique_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void put(const std::string &p, const std::string &content) {
        std::ofstream(p) << content;
    }
    static std::string slurp(const std::string &p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t count() const {
        size_t n = 0;
        for (auto &e : std::filesystem::directory_iterator(dir_)) n += e.exists() ? 1 : 0;
        return n;
    }
    std::string dir_;
};

TEST(UniqueFile, Templates) {
    struct {
        const char *path, *templet, *result;
    } cases[] = {
        {"zone.db", "tmp-XXXXXXXXXX", "tmp-XXXXXXXXXX"},
        {"/a/b", "x/y/tmp-XX", "/a/tmp-XX"},
        {"/var/zones/example.db", "tmp-XXXXXXXXXX", "/var/zones/tmp-XXXXXXXXXX"},
        {"/zone", "t-X", "/t-X"},
        {"dir/", "/abs/t", "dir/t"},
    };
    for (auto &c : cases) {
        size_t need = strlen(c.result) + 1;
        char buf[64];
        EXPECT_EQ(omu_file_template(c.path, c.templet, buf, need), OMU_R_SUCCESS) << c.path;
        EXPECT_STREQ(buf, c.result);
        EXPECT_EQ(omu_file_template(c.path, c.templet, buf, need - 1), OMU_R_NOSPACE) << c.path;
    }
    char buf[64];
    ASSERT_EQ(omu_file_mktemplate("/var/zones/example.db", buf, sizeof(buf)), OMU_R_SUCCESS);
    EXPECT_STREQ(buf, "/var/zones/tmp-XXXXXXXXXX");
    EXPECT_EQ(omu_file_mktemplate("/var/zones/example.db", buf, 25), OMU_R_NOSPACE);
}

TEST_F(UniqueFileTest, OpenUniqueCreatesNewFile) {
    std::string t = path("tmp-XXXXXXXXXX");
    mode_t old = umask(027);
    FILE *fp = nullptr;
    ASSERT_EQ(omu_file_openunique(t.data(), &fp), OMU_R_SUCCESS);
    umask(old);
    EXPECT_TRUE(std::regex_match(t, std::regex(".*/tmp-[A-Za-z0-9]{10}"))) << t;
    fputs("data", fp);
    rewind(fp);  // opened for reading too
    char buf[8] = {};
    ASSERT_EQ(fread(buf, 1, 4, fp), 4u);
    EXPECT_STREQ(buf, "data");
    fclose(fp);
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Without an "X" the name is used as it is, and only once.
    std::string exact = path("exact");
    fp = nullptr;
    ASSERT_EQ(omu_file_openunique(exact.data(), &fp), OMU_R_SUCCESS);
    EXPECT_EQ(exact, path("exact"));
    fclose(fp);
    fp = nullptr;
    EXPECT_EQ(omu_file_openunique(exact.data(), &fp), OMU_R_FAILURE);
    EXPECT_EQ(fp, nullptr);

    char empty[] = "";
    EXPECT_EQ(omu_file_openunique(empty, &fp), OMU_R_FAILURE);
    std::string nodir = path("no/t-XX");
    EXPECT_EQ(omu_file_openunique(nodir.data(), &fp), OMU_R_FILENOTFOUND);
}

TEST_F(UniqueFileTest, OdometerWalksEveryNameThenFails) {
    // A one-character suffix with all names but one taken finds that one.
    for (const char *c = kAlphnum; *c != '\0'; c++)
        if (*c != 'q') put(path(std::string("t-") + *c), "taken");
    std::string t = path("t-X");
    FILE *fp = nullptr;
    ASSERT_EQ(omu_file_openunique(t.data(), &fp), OMU_R_SUCCESS);
    fclose(fp);
    EXPECT_EQ(t, path("t-q"));
    // Now all 62 are taken.
    t = path("t-X");
    fp = nullptr;
    EXPECT_EQ(omu_file_openunique(t.data(), &fp), OMU_R_FAILURE);
    EXPECT_EQ(count(), 62u);
    EXPECT_EQ(slurp(path("t-A")), "taken");  // nothing replaced
}

TEST_F(UniqueFileTest, OdometerCarriesToTheRight) {
    // Learn the two characters the generator will pick: the last position
    // is filled first.
    omu_random_seed(12345);
    uint32_t r1, r2;
    omu_random_get(&r1);
    omu_random_get(&r2);
    char right = kAlphnum[r1 % 62];
    const char *rpos = strchr(kAlphnum, right);

    // Every name with that right-hand character is taken, so the left
    // column runs through to "9", wraps to "A" and carries. A carry off
    // the end goes round to "AA" rather than giving up on free names.
    for (const char *c = kAlphnum; *c != '\0'; c++)
        put(path(std::string("t-") + *c + right), "taken");
    omu_random_seed(12345);
    std::string t = path("t-XX");
    FILE *fp = nullptr;
    ASSERT_EQ(omu_file_openunique(t.data(), &fp), OMU_R_SUCCESS);
    fclose(fp);
    EXPECT_EQ(t, path(right == '9' ? std::string("t-AA") : std::string("t-A") + rpos[1]));
}

TEST_F(UniqueFileTest, RenameUniqueNeverOverwrites) {
    std::string f = path("zone.db");
    put(f, "zone");
    std::string t = path("old-XXXX");
    ASSERT_EQ(omu_file_renameunique(f.c_str(), t.data()), OMU_R_SUCCESS);
    EXPECT_TRUE(std::regex_match(t, std::regex(".*/old-[A-Za-z0-9]{4}"))) << t;
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_EQ(slurp(t), "zone");

    // A target name that exists is never replaced.
    std::string other = path("other");
    put(other, "keep");
    std::string exact = other;
    EXPECT_EQ(omu_file_renameunique(t.c_str(), exact.data()), OMU_R_FAILURE);
    EXPECT_EQ(slurp(other), "keep");
    EXPECT_EQ(slurp(t), "zone");

    // Every name but one taken: the free one is found, nothing clobbered.
    for (const char *c = kAlphnum; *c != '\0'; c++)
        if (*c != '5') put(path(std::string("r-") + *c), std::string("was ") + *c);
    std::string r = path("r-X");
    ASSERT_EQ(omu_file_renameunique(t.c_str(), r.data()), OMU_R_SUCCESS);
    EXPECT_EQ(r, path("r-5"));
    EXPECT_EQ(slurp(r), "zone");
    EXPECT_EQ(slurp(path("r-A")), "was A");
    EXPECT_FALSE(std::filesystem::exists(t));

    std::string gone = path("gone-XX");
    EXPECT_EQ(omu_file_renameunique(path("missing").c_str(), gone.data()), OMU_R_FILENOTFOUND);
    char empty[] = "";
    EXPECT_EQ(omu_file_renameunique(r.c_str(), empty), OMU_R_FAILURE);
}

TEST_F(UniqueFileTest, CreateUniqueDirectory) {
    std::string pid = std::to_string(getpid());
    std::string t = path("d-" + std::string(pid.size() + 2, 'X'));
    ASSERT_EQ(omu_dir_createunique(t.data()), OMU_R_SUCCESS);
    EXPECT_EQ(t, path("d-00" + pid));  // digits of the id, zero-filled on the left
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Two positions: the last two digits of the id. With every name from
    // that through "z<digit>" taken, "z" wraps to "a" and the digit
    // becomes "a" too.
    std::string padded = "00" + pid;
    std::string last = padded.substr(padded.size() - 2);
    std::filesystem::create_directory(path("e-" + last));
    for (char c = 'a'; c <= 'z'; c++)
        std::filesystem::create_directory(path(std::string("e-") + c + last[1]));
    std::string e = path("e-XX");
    ASSERT_EQ(omu_dir_createunique(e.data()), OMU_R_SUCCESS);
    EXPECT_EQ(e, path("e-aa"));

    // A digit steps to "a" first: "12" clashes and becomes "a2".
    std::filesystem::create_directory(path("f-" + last));
    std::string f = path("f-XX");
    ASSERT_EQ(omu_dir_createunique(f.data()), OMU_R_SUCCESS);
    EXPECT_EQ(f, path(std::string("f-a") + last[1]));

    // One position, every value taken: "file already exists".
    std::filesystem::create_directory(path(std::string("g-") + pid.back()));
    for (char c = 'a'; c <= 'z'; c++)
        std::filesystem::create_directory(path(std::string("g-") + c));
    std::string g = path("g-X");
    EXPECT_EQ(omu_dir_createunique(g.data()), OMU_R_FILEEXISTS);

    std::string nodir = path("no/h-XX");
    EXPECT_EQ(omu_dir_createunique(nodir.data()), OMU_R_FILENOTFOUND);
}

TEST(UniqueFileDeathTest, OutPointerMustBeEmpty) {
    char t[] = "/tmp/x-XXXX";
    FILE *fp = stderr;
    EXPECT_DEATH((void)omu_file_openunique(t, &fp), "REQUIRE");
}

}  // namespace
