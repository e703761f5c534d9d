// Tests of the CSPRNG: every byte is drawn, threads do not repeat each
// other, and a child process does not repeat what its parent hands out
// after the fork.
#include <gtest/gtest.h>
#include <omu/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Csprng, FillsOddLengthsAndNeverRepeatsBlocks) {
    // A bit that never turns on in 64 draws of a region would be stuck.
    for (size_t len : {1u, 3u, 17u, 511u, 512u, 513u, 4000u}) {
        std::vector<unsigned char> any(len, 0);
        for (int i = 0; i < 64; i++) {
            std::vector<unsigned char> b(len, 0);
            omu_random_buf(b.data(), len);
            for (size_t j = 0; j < len; j++) any[j] |= b[j];
        }
        for (size_t j = 0; j < len; j++) EXPECT_EQ(any[j], 0xff) << len << " " << j;
    }
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 1000; i++) {
        std::vector<unsigned char> b(16);
        omu_random_buf(b.data(), b.size());
        EXPECT_TRUE(seen.insert(b).second);
    }
}

TEST(Csprng, ThreadsDrawDifferentBytes) {
    std::vector<std::vector<unsigned char>> out(4, std::vector<unsigned char>(64));
    std::vector<std::thread> ts;
    for (auto &o : out) ts.emplace_back([&o] { omu_random_buf(o.data(), o.size()); });
    for (auto &t : ts) t.join();
    std::set<std::vector<unsigned char>> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), out.size());
}

TEST(Csprng, ChildDoesNotRepeatTheParent) {
    unsigned char prime[8];
    omu_random_buf(prime, sizeof(prime));  // the buffer now holds unread bytes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned char c[32];
        omu_random_buf(c, sizeof(c));
        ssize_t n = write(fds[1], c, sizeof(c));
        _exit(n == sizeof(c) ? 0 : 1);
    }
    close(fds[1]);
    unsigned char parent[32], child[32];
    omu_random_buf(parent, sizeof(parent));
    ssize_t got = 0;
    while (got < ssize_t(sizeof(child))) {
        ssize_t n = read(fds[0], child + got, sizeof(child) - size_t(got));
        ASSERT_GT(n, 0);
        got += n;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(memcmp(parent, child, sizeof(parent)), 0);
}

TEST(Csprng, SixteenAndThirtyTwoBitForms) {
    uint32_t or32 = 0;
    uint16_t or16 = 0;
    for (int i = 0; i < 256; i++) {
        or32 |= omu_random_uint32();
        or16 = static_cast<uint16_t>(or16 | omu_random_uint16());
    }
    EXPECT_EQ(or32, 0xffffffffu);
    EXPECT_EQ(or16, 0xffff);
}

}  // namespace
