// Dumping a loaded zone to a named file through the shared module: the
// file is replaced whole (nothing else is left in its directory, its mode
// stays), and an output that cannot be created is a failure that leaves
// nothing behind.
#include <dirent.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "check-tool.h"

namespace {

// Gives each test its own temporary directory, holding just z.db, and the zone loaded from it.
// GoogleTest builds a new object per test, so dir starts from the template every time.
class DumpZone : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        dns_result_register();
        // mkdtemp replaces the X characters in dir itself, so dir has to be a writable array and
        // path() gives usable names only after this call.
        ASSERT_NE(mkdtemp(dir), nullptr);
        write(path("z.db"),
              "$TTL 300\n@ IN SOA ns hostmaster 7 3600 600 86400 300\n"
              "  IN NS ns\nns IN A 192.0.2.1\nwww IN A 192.0.2.2\n");
        // Cleared before the load, because load_zone works with these global flags.
        docheckmx = docheckns = dochecksrv = OMU_FALSE;
        ASSERT_EQ(
            load_zone(mctx, "example", path("z.db").c_str(), dns_masterformat_text, "IN", &zone),
            OMU_R_SUCCESS);
    }
    void TearDown() override {
        dns_zone_detach(&zone);
        // rmdir removes only an empty directory, so the files go first.
        for (const std::string &name : files()) unlink(path(name).c_str());
        rmdir(dir);
        omu_mem_destroy(&mctx);
    }
    std::string path(const std::string &name) const { return std::string(dir) + "/" + name; }
    static void write(const std::string &p, const std::string &text) { std::ofstream(p) << text; }
    static std::string read(const std::string &p) {
        std::ostringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        DIR *d = opendir(dir);
        if (d == nullptr) return names;
        for (struct dirent *e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
        return names;
    }
    omu_mem_t *mctx = nullptr;
    dns_zone_t *zone = nullptr;
    char dir[32] = "/tmp/dump_zoneXXXXXX";
};

TEST_F(DumpZone, ReplacesTheOutputWholeAndKeepsItsMode) {
    const std::string out = path("out.db");
    write(out, "previous contents\n");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so the later
    // comparison shows that the mode was carried over.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(
        dump_zone("example", zone, out.c_str(), dns_masterformat_text, &dns_master_style_full),
        OMU_R_SUCCESS);
    const std::string text = read(out);
    EXPECT_EQ(text.find("previous"), std::string::npos);
    EXPECT_NE(text.find("www.example."), std::string::npos) << text;
    struct stat sb;
    ASSERT_EQ(stat(out.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(files(), (std::set<std::string>{"out.db", "z.db"}));
}

TEST_F(DumpZone, OutputThatCannotBeCreatedFails) {
    // The directory "missing" is never created, so opening a file in it must fail.
    const std::string out = path("missing/out.db");
    testing::internal::CaptureStderr();
    EXPECT_EQ(dump_zone("example", zone, out.c_str(), dns_masterformat_raw, &dns_master_style_full),
              OMU_R_FAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not open output file \"" + out + "\" for writing\n");
    // Only the zone source is left: the failed dump added nothing to the directory.
    EXPECT_EQ(files(), (std::set<std::string>{"z.db"}));
}

}  // namespace
