// The descriptor a new socket gets: non-blocking and closed on exec from
// the start, also when it is moved above the reserved or low numbers and
// when a closed socket is opened again.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>

#include "unix/socket_p.h"

namespace {

struct OpenCase {
    const char *what;
    int pf;
    omu_sockettype_t type;
    uint32_t reserved;  // 0: none, so only the low numbers move
    int lowest;         // the smallest descriptor number the socket may get
};

const OpenCase open_cases[] = {
    {"udp4", AF_INET, omu_sockettype_udp, 0, SOCKET_LOWFD},
    {"udp4 above reserved", AF_INET, omu_sockettype_udp, 256, 256},
    {"udp6", AF_INET6, omu_sockettype_udp, 0, SOCKET_LOWFD},
    {"udp6 above reserved", AF_INET6, omu_sockettype_udp, 256, 256},
    {"tcp4 (reserved is for udp)", AF_INET, omu_sockettype_tcp, 256, SOCKET_LOWFD},
    {"unix", AF_UNIX, omu_sockettype_unix, 0, SOCKET_LOWFD},
};

class SocketOpenTest : public ::testing::Test {
protected:
    omu_mem_t *mctx = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx, &sockmgr), OMU_R_SUCCESS);
    }
    void TearDown() override {
        omu_socketmgr_destroy(&sockmgr);
        omu_mem_destroy(&mctx);
    }

    static void expect_flags(const char *what, int fd, int lowest) {
        SCOPED_TRACE(what);
        ASSERT_GE(fd, lowest);
        int fl = fcntl(fd, F_GETFL);
        ASSERT_NE(fl, -1);
        EXPECT_NE(fl & O_NONBLOCK, 0) << "descriptor blocks";
        int fdfl = fcntl(fd, F_GETFD);
        ASSERT_NE(fdfl, -1);
        EXPECT_NE(fdfl & FD_CLOEXEC, 0) << "descriptor survives exec";
    }
};

TEST_F(SocketOpenTest, DescriptorIsNonBlockingAndCloseOnExec) {
    for (const OpenCase &c : open_cases) {
        SCOPED_TRACE(c.what);
        omu_socketmgr_setreserved(sockmgr, c.reserved);
        omu_socket_t *sock = nullptr;
        omu_result_t r = omu_socket_create(sockmgr, c.pf, c.type, &sock);
        if (r == OMU_R_FAMILYNOSUPPORT) continue;  // no IPv6 on this host
        ASSERT_EQ(r, OMU_R_SUCCESS);
        expect_flags("created", omu__socket_impl(sock)->fd, c.lowest);

        // Closed for reuse and opened again, the new descriptor is made
        // the same way.
        ASSERT_EQ(omu_socket_close(sock), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socket_open(sock), OMU_R_SUCCESS);
        expect_flags("re-opened", omu__socket_impl(sock)->fd, c.lowest);
        omu_socket_detach(&sock);
    }
    omu_socketmgr_setreserved(sockmgr, 0);
}

}  // namespace
