// Buffered streams with result codes: short reads at the end, writes,
// seeks, flush and sync, and failures mapped from the system.
#include <gtest/gtest.h>
#include <omu/stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

class StdioTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/omu_stdio_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(StdioTest, WriteSeekReadToEnd) {
    std::string p = dir_ + "/f";
    FILE *f = nullptr;
    ASSERT_EQ(omu_stdio_open(p.c_str(), "w+", &f), OMU_R_SUCCESS);
    size_t n = 99;
    ASSERT_EQ(omu_stdio_write("abcdefgh", 2, 4, f, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(omu_stdio_write("ij", 1, 2, f, nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(omu_stdio_flush(f), OMU_R_SUCCESS);
    ASSERT_EQ(omu_stdio_sync(f), OMU_R_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(p), 10u);

    ASSERT_EQ(omu_stdio_seek(f, 6, SEEK_SET), OMU_R_SUCCESS);
    char buf[16] = {};
    n = 99;
    // 10 items asked, 4 left: "end of file" with the 4 counted.
    EXPECT_EQ(omu_stdio_read(buf, 1, 10, f, &n), OMU_R_EOF);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "ghij");

    // The end-of-file indicator is cleared first: a full read succeeds.
    ASSERT_EQ(omu_stdio_seek(f, 0, SEEK_SET), OMU_R_SUCCESS);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(omu_stdio_read(buf, 5, 2, f, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(buf, "abcdefghij");
    EXPECT_EQ(omu_stdio_read(buf, 1, 1, f, nullptr), OMU_R_EOF);
    EXPECT_EQ(omu_stdio_seek(f, -1, SEEK_SET), OMU_R_INVALIDFILE);  // EINVAL
    EXPECT_EQ(omu_stdio_close(f), OMU_R_SUCCESS);
}

TEST_F(StdioTest, Failures) {
    FILE *f = nullptr;
    EXPECT_EQ(omu_stdio_open((dir_ + "/missing").c_str(), "r", &f), OMU_R_FILENOTFOUND);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    if (geteuid() != 0) {  // root writes anywhere
        EXPECT_EQ(omu_stdio_open((dir_ + "/x").c_str(), "w", &f), OMU_R_NOPERM);
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    // Writing to a stream opened for reading fails with the mapped error.
    ASSERT_EQ(omu_stdio_open("/dev/null", "r", &f), OMU_R_SUCCESS);
    size_t n = 99;
    EXPECT_EQ(omu_stdio_write("x", 1, 1, f, &n), OMU_R_INVALIDFILE);  // EBADF
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(omu_stdio_close(f), OMU_R_SUCCESS);

    // A device that takes no sync.
    ASSERT_EQ(omu_stdio_open("/dev/null", "w", &f), OMU_R_SUCCESS);
    EXPECT_EQ(omu_stdio_sync(f), OMU_R_INVALIDFILE);  // EINVAL
    EXPECT_EQ(omu_stdio_close(f), OMU_R_SUCCESS);
}

}  // namespace
