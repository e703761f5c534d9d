// The client context: creation flags and hooks, serials, the lazily opened
// socket and where it points, and one exchange with a loopback peer for the
// receive results.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <skiff/skiff.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "testutil.h"

namespace {

// A UDP socket on 127.0.0.1 at a free port; the library is pointed at it.
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    // Initialized before the constructor body runs, so it holds the port from before the peer's
    // own is put in.
    uint16_t saved = skiff_udp_port;
    // Port 0, from the memset, lets the system choose a free port, which getsockname then reads
    // back. Construct a Peer before the context's first send, because that is when the socket is
    // opened and pointed at skiff_udp_port.
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        socklen_t len = sizeof(sin);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
        port = ntohs(sin.sin_port);
        skiff_udp_port = port;
    }
    // Restores the global port, which another test expects to be 921.
    ~Peer() {
        close(fd);
        skiff_udp_port = saved;
    }
};

// Waits (bounded) until fd is readable.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

// Bit 0x2 picks IPv4 and 0x4 picks IPv6; with neither or both of them set, both families are on.
// So 0xf9, which has neither bit, gives 1 and 1, and 0x2 gives the same as 0x3: bit 0x1 changes
// nothing here.
TEST(SkiffContext, FlagsChooseTheFamilies) {
    struct {
        unsigned flags;
        int v4, v6;
    } cases[] = {{0x0, 1, 1}, {0x1, 1, 1}, {0x3, 1, 0}, {0x5, 0, 1}, {0x7, 1, 1},
                 {0x6, 1, 1}, {0x2, 1, 0}, {0x4, 0, 1}, {0xf9, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        TrackedContext t(c.flags);
        EXPECT_EQ(t.ctx->use_ipv4, c.v4);
        EXPECT_EQ(t.ctx->use_ipv6, c.v6);
        EXPECT_EQ(t.ctx->timeout, 120u);
        EXPECT_EQ(t.ctx->sock, -1);
        EXPECT_EQ(skiff_context_getsocket(t.ctx), -1);
        EXPECT_EQ(t.ctx->confdata.ndots, 1u);
    }
}

// The first serial is the creation time in seconds, so it must lie between clock readings taken on
// either side of the constructor.
TEST(SkiffContext, SerialsStartAtTheCreationTime) {
    time_t before = time(nullptr);
    TrackedContext t;
    time_t after = time(nullptr);
    uint32_t first = skiff_context_nextserial(t.ctx);
    EXPECT_GE(first, static_cast<uint32_t>(before));
    EXPECT_LE(first, static_cast<uint32_t>(after));
    EXPECT_EQ(skiff_context_nextserial(t.ctx), first + 1);
    // The value set is the next one handed out, and the counter then wraps: 0xffffffff is followed
    // by 0.
    skiff_context_initserial(t.ctx, 0xffffffffu);
    EXPECT_EQ(skiff_context_nextserial(t.ctx), 0xffffffffu);
    EXPECT_EQ(skiff_context_nextserial(t.ctx), 0u);
}

TEST(SkiffContext, HooksAndDefaultHooks) {
    Tracker failing;
    // Fails the first allocation, so creation must stop there and leave ctx null.
    failing.failat = 0;
    skiff_context_t *ctx = nullptr;
    EXPECT_EQ(skiff_context_create(&ctx, &failing, Tracker::alloc, Tracker::release, 0),
              SKIFF_R_NOMEMORY);
    EXPECT_EQ(ctx, nullptr);

    ASSERT_EQ(skiff_context_create(&ctx, nullptr, nullptr, nullptr, 0), SKIFF_R_SUCCESS);
    EXPECT_EQ(ctx->malloc, skiff_malloc);
    EXPECT_EQ(ctx->free, skiff_free);
    auto *p = static_cast<unsigned char *>(skiff_context_allocmem(ctx, 8));
    ASSERT_NE(p, nullptr);
    // The default allocator fills new memory with 0xE5, so callers cannot count on zeros from it.
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], 0xE5);
    skiff_context_freemem(ctx, p, 8);
    skiff_context_destroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(SkiffContextDeathTest, OneHookAloneIsABug) {
    // This style runs the test again in a new process from its start, and ctx in this process is
    // not touched by the statement that dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    skiff_context_t *ctx = nullptr;
    EXPECT_DEATH((void)skiff_context_create(&ctx, nullptr, skiff_malloc, nullptr, 0),
                 "check failed: malloc_function == nullptr && free_function == nullptr");
}

TEST(SkiffContext, FirstSendGoesToLoopbackOnTheDefaultPort) {
    // A port left over from a Peer would make the checks below meaningless, so the test stops
    // here.
    ASSERT_EQ(skiff_udp_port, 921);
    TrackedContext t;
    const unsigned char ping[] = {1, 2, 3};
    ASSERT_EQ(skiff_context_send(t.ctx, ping, sizeof(ping)), SKIFF_R_SUCCESS);
    int fd = skiff_context_getsocket(t.ctx);
    ASSERT_GE(fd, 0);
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    // Works because the library connects its UDP socket; an unconnected one has no peer name.
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(peer.sin_port), 921);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(t.ctx->address.family, 1u);
    EXPECT_EQ(t.ctx->address.length, 4u);
}

// Family 3 is neither IPv4 (1) nor IPv6 (2). The second send shows that the first left no
// half-open state: it fails the same way, and the socket is still -1.
TEST(SkiffContext, ServerOfUnknownFamilyFailsEverySend) {
    TrackedContext t;
    skiff_conf_t *conf = skiff_conf_get(t.ctx);
    conf->skiffservers[0].family = 3;
    conf->skiffservers[0].length = 4;
    conf->skiffnext = 1;
    const unsigned char ping[] = {1};
    EXPECT_EQ(skiff_context_send(t.ctx, ping, 1), SKIFF_R_IOERROR);
    EXPECT_EQ(skiff_context_send(t.ctx, ping, 1), SKIFF_R_IOERROR);
    EXPECT_EQ(skiff_context_getsocket(t.ctx), -1);
}

// A reply of exactly the receive length may have been cut: 13. One byte
// shorter is whole.
TEST(SkiffContext, ReceiveThatFillsTheStorageIsTooLarge) {
    Peer peer;
    TrackedContext t;
    const unsigned char ping[] = {7};
    unsigned char reply[64];
    memset(reply, 0x42, sizeof(reply));
    // The reply stays at 64 bytes: a receive length of 64 is filled and refused, while 65 leaves
    // one byte spare and yields n = 64.
    for (int recvlen : {64, 65}) {
        SCOPED_TRACE(recvlen);
        ASSERT_EQ(skiff_context_send(t.ctx, ping, 1), SKIFF_R_SUCCESS);
        ASSERT_TRUE(readable(peer.fd));
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        unsigned char got[8];
        ASSERT_EQ(
            recvfrom(peer.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr *>(&from), &fromlen),
            1);
        ASSERT_EQ(
            sendto(peer.fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr *>(&from), fromlen),
            64);
        // The library's socket is non-blocking, so the reply is awaited here before the receive
        // call.
        ASSERT_TRUE(readable(skiff_context_getsocket(t.ctx)));
        unsigned char buf[65];
        int n = -1;
        skiff_result_t r = skiff_context_recv(t.ctx, buf, recvlen, &n);
        if (recvlen == 64) {
            EXPECT_EQ(r, SKIFF_R_TOOLARGE);
        } else {
            EXPECT_EQ(r, SKIFF_R_SUCCESS);
            EXPECT_EQ(n, 64);
        }
    }
}

TEST(SkiffContext, DestroyClosesTheSocket) {
    skiff_context_t *ctx = nullptr;
    ASSERT_EQ(skiff_context_create(&ctx, nullptr, nullptr, nullptr, 0), SKIFF_R_SUCCESS);
    const unsigned char ping[] = {1};
    ASSERT_EQ(skiff_context_send(ctx, ping, 1), SKIFF_R_SUCCESS);
    // Noted while the context exists. No descriptor may be opened between the destroy and the
    // fcntl below, as it could take the same number.
    int fd = skiff_context_getsocket(ctx);
    ASSERT_GE(fd, 0);
    skiff_conf_clear(ctx);
    skiff_context_destroy(&ctx);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// A long name is refused before anything is sent; 1023 characters go out.
TEST(SkiffLookup, NameLengthLimit) {
    Peer peer;
    TrackedContext t;
    skiff_gabnresponse_t *resp = nullptr;
    std::string longest(1024, 'a');
    EXPECT_EQ(skiff_getaddrsbyname(t.ctx, longest.c_str(), 1, &resp), SKIFF_R_FAILURE);
    // No socket has been opened, which shows that the refusal came before any send.
    EXPECT_EQ(skiff_context_getsocket(t.ctx), -1);
    skiff_grbnresponse_t *grbn = nullptr;
    EXPECT_EQ(skiff_getrdatabyname(t.ctx, longest.c_str(), 1, 1, 0, &grbn), SKIFF_R_FAILURE);
    EXPECT_EQ(skiff_context_getsocket(t.ctx), -1);
    // One byte more than the 16 of an IPv6 address, so the request is refused for its length.
    const unsigned char addr[17] = {};
    skiff_gnbaresponse_t *gnba = nullptr;
    EXPECT_EQ(skiff_getnamebyaddr(t.ctx, 1, 17, addr, &gnba), SKIFF_R_FAILURE);
    EXPECT_EQ(t.held(), 0u);

    // 1023 characters: the request goes out (and the silent peer lets the
    // call time out after one second).
    t.ctx->timeout = 1;
    longest.pop_back();
    EXPECT_EQ(skiff_getaddrsbyname(t.ctx, longest.c_str(), 1, &resp), SKIFF_R_TIMEOUT);
    ASSERT_TRUE(readable(peer.fd));
    unsigned char got[2048];
    // The header is 28 bytes; flags and address types take 4 each, the name's length 2 and its
    // terminator 1, which makes the 11. With 1023 characters that is 1062, well inside got, so a
    // longer packet would show.
    EXPECT_EQ(recv(peer.fd, got, sizeof(got), 0), 28 + 11 + 1023);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(t.held(), 0u);
}

}  // namespace
