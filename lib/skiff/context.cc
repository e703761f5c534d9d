// The lightweight-resolver client context: hooks, serials, and the UDP
// exchange with the server. Waiting uses poll() against one deadline per
// call, so neither a high descriptor number nor a stream of stray datagrams
// can hurt or hold the caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <skiff/context.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "check_p.h"
#include "context_p.h"

// Builds a zeroed context through the caller's or the default memory hooks and carries request
// datagrams to one server and replies back. The first send opens the socket and records the peer
// in `ctx->address`; later sends reuse that socket, and receiving compares each sender with the
// recorded address. A full exchange sends, then loops between waiting and receiving until a reply,
// an error or the deadline ends it. Configuration therefore has to be in place before the first
// send, and destruction closes the socket before the release hook takes the context.
uint16_t skiff_udp_port = SKIFF_UDP_PORT;

namespace {

// The readiness-set bound of the original design, kept as a limit on the
// descriptors this library will wait on.
constexpr int kMaxDescriptor = 65536;
constexpr unsigned kMaxWait = 2147483647;  // seconds

#define VALID_CONTEXT(c) ((c) != nullptr)

// The server's socket address from `ctx->address`; false for a family that
// has none.
bool serveraddress(const skiff_context_t *ctx, struct sockaddr_storage *ss, socklen_t *len) {
    // Clearing the whole storage also zeroes the fields not set below, such as the IPv6 flow label
    // and scope id.
    memset(ss, 0, sizeof(*ss));
    if (ctx->address.family == SKIFF_ADDRTYPE_V4FAMILY) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        // The port is held in host order and needs converting; the address bytes are copied as
        // stored, already in network order.
        sin->sin_port = htons(skiff_udp_port);
        memcpy(&sin->sin_addr, ctx->address.address, 4);
        *len = sizeof(*sin);
        return true;
    }
    if (ctx->address.family == SKIFF_ADDRTYPE_V6FAMILY) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(skiff_udp_port);
        memcpy(&sin6->sin6_addr, ctx->address.address, 16);
        *len = sizeof(*sin6);
        return true;
    }
    return false;
}

// Opens the connected, non-blocking socket towards the server.
skiff_result_t context_connect(skiff_context_t *ctx) {
    if (ctx->confdata.skiffnext != 0) {
        ctx->address = ctx->confdata.skiffservers[0];
    } else {
        memset(&ctx->address, 0, sizeof(ctx->address));
        ctx->address.family = SKIFF_ADDRTYPE_V4FAMILY;
        ctx->address.length = 4;
        const unsigned char loopback[4] = {127, 0, 0, 1};
        memcpy(ctx->address.address, loopback, 4);
    }
    // The copied entry brings its list pointers along; they are cleared because this copy belongs
    // to no list.
    ctx->address.link.prev = ctx->address.link.next = nullptr;

    struct sockaddr_storage ss;
    socklen_t sslen;
    if (!serveraddress(ctx, &ss, &sslen)) return SKIFF_R_IOERROR;
    int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) return SKIFF_R_IOERROR;
    // Connecting a UDP socket sends nothing: it fixes the peer, which lets send() work without an
    // address.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), sslen) != 0) {
        close(fd);
        return SKIFF_R_IOERROR;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking mode matters after poll(): if the announced datagram has vanished, recvfrom()
    // returns at once instead of sleeping past the deadline.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return SKIFF_R_IOERROR;
    }
    // Stored only once every step has succeeded, so after a failure `sock` is still -1 and the
    // next send tries again.
    ctx->sock = fd;
    return SKIFF_R_SUCCESS;
}

// Milliseconds since an arbitrary point, on the clock that does not jump.
long long nowms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying; the nanoseconds are truncated, so 5 s and 250999999 ns give
    // 5250.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void *skiff_malloc(void *arg, size_t length) {
    (void)arg;
    void *mem = ::malloc(length);
    if (mem != nullptr) memset(mem, 0xE5, length);
    return mem;
}

void skiff_free(void *arg, void *mem, size_t length) {
    (void)arg;
    if (mem == nullptr) return;
    // Overwrites `length` bytes, so the caller must pass the size it allocated; a larger one would
    // write past the block.
    memset(mem, 0xA9, length);
    ::free(mem);
}

skiff_result_t skiff_context_create(skiff_context_t **contextp, void *arg,
                                    skiff_malloc_t malloc_function, skiff_free_t free_function,
                                    unsigned int flags) {
    SKIFF_CHECK(contextp != nullptr && *contextp == nullptr);
    if (malloc_function == nullptr || free_function == nullptr) {
        // Hooks come as a pair, since memory from one allocator must not be released by another.
        SKIFF_CHECK(malloc_function == nullptr && free_function == nullptr);
        malloc_function = skiff_malloc;
        free_function = skiff_free;
    }
    auto *ctx = static_cast<skiff_context_t *>(malloc_function(arg, sizeof(skiff_context_t)));
    if (ctx == nullptr) return SKIFF_R_NOMEMORY;
    // Replaces whatever fill the hook left, so pointers and counts not set below start as null and
    // zero.
    memset(ctx, 0, sizeof(*ctx));
    ctx->malloc = malloc_function;
    ctx->free = free_function;
    ctx->arg = arg;
    // Zero is a valid descriptor, so the cleared value cannot stand for "no socket".
    ctx->sock = -1;
    ctx->timeout = SKIFF_CONTEXT_TIMEOUT;
    ctx->serial = static_cast<uint32_t>(time(nullptr));
    ctx->use_ipv4 = 1;
    ctx->use_ipv6 = 1;
    const unsigned both = SKIFF_CONTEXT_USEIPV4 | SKIFF_CONTEXT_USEIPV6;
    // One family is switched off only when the other is asked for alone: 0x4 clears `use_ipv4`,
    // while 0 and 0x6 leave both on.
    if ((flags & both) == SKIFF_CONTEXT_USEIPV6) ctx->use_ipv4 = 0;
    if ((flags & both) == SKIFF_CONTEXT_USEIPV4) ctx->use_ipv6 = 0;
    skiff_conf_init(ctx);
    *contextp = ctx;
    return SKIFF_R_SUCCESS;
}

void skiff_context_destroy(skiff_context_t **contextp) {
    SKIFF_CHECK(contextp != nullptr && *contextp != nullptr);
    skiff_context_t *ctx = *contextp;
    *contextp = nullptr;
    if (ctx->sock != -1) close(ctx->sock);
    ctx->sock = -1;
    // The hook and its argument live inside the block being released, so they are copied out
    // first.
    skiff_free_t release = ctx->free;
    void *arg = ctx->arg;
    release(arg, ctx, sizeof(*ctx));
}

uint32_t skiff_context_nextserial(skiff_context_t *ctx) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    // Returns the value before the increment: at 0xFFFFFFFF the caller gets that value and the
    // next call gets 0.
    return ctx->serial++;
}

void skiff_context_initserial(skiff_context_t *ctx, uint32_t serial) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    ctx->serial = serial;
}

void *skiff_context_allocmem(skiff_context_t *ctx, size_t len) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    SKIFF_CHECK(len != 0);
    // A null from the hook is passed on, so callers must test the result.
    return ctx->malloc(ctx->arg, len);
}

void skiff_context_freemem(skiff_context_t *ctx, void *mem, size_t len) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    SKIFF_CHECK(mem != nullptr);
    SKIFF_CHECK(len != 0);
    ctx->free(ctx->arg, mem, len);
}

int skiff_context_getsocket(skiff_context_t *ctx) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    return ctx->sock;
}

skiff_result_t skiff_context_send(skiff_context_t *ctx, const void *sendbase, int sendlen) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    SKIFF_CHECK(sendbase != nullptr);
    SKIFF_CHECK(sendlen > 0);
    if (ctx->sock == -1) {
        skiff_result_t result = context_connect(ctx);
        if (result != SKIFF_R_SUCCESS) return result;
    }
    ssize_t n = send(ctx->sock, sendbase, static_cast<size_t>(sendlen), 0);
    if (n < 0 || n != sendlen) return SKIFF_R_IOERROR;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff__context_recv(skiff_context_t *ctx, void *recvbase, int recvlen,
                                   int *recvd_len, bool *wouldblock) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    SKIFF_CHECK(recvbase != nullptr);
    SKIFF_CHECK(recvlen > 0);
    // Set before any return that follows, so the caller may pass an uninitialised flag.
    if (wouldblock != nullptr) *wouldblock = false;
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(ctx->sock, recvbase, static_cast<size_t>(recvlen), 0,
                         reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (n < 0) {
        if (wouldblock != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) *wouldblock = true;
        return SKIFF_R_IOERROR;
    }
    // A longer datagram is cut to `recvlen`, so a full buffer cannot be told from a truncated one.
    // With `recvlen` 512, 511 bytes are accepted and 512 refused; size the buffer one byte above
    // the largest reply.
    if (n == recvlen) return SKIFF_R_TOOLARGE;

    // Only the server's address and port are accepted.
    if (ctx->address.family == SKIFF_ADDRTYPE_V4FAMILY) {
        // The port is compared with the current `skiff_udp_port`, so changing it while the socket
        // is open would make the server's replies count as foreign.
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&from);
        if (fromlen != sizeof(struct sockaddr_in) || sin->sin_family != AF_INET ||
            memcmp(&sin->sin_addr, ctx->address.address, 4) != 0 ||
            sin->sin_port != htons(skiff_udp_port))
            return SKIFF_R_RETRY;
    } else if (ctx->address.family == SKIFF_ADDRTYPE_V6FAMILY) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&from);
        if (fromlen != sizeof(struct sockaddr_in6) || sin6->sin6_family != AF_INET6 ||
            memcmp(&sin6->sin6_addr, ctx->address.address, 16) != 0 ||
            sin6->sin6_port != htons(skiff_udp_port))
            return SKIFF_R_RETRY;
    } else {
        return SKIFF_R_RETRY;
    }
    if (recvd_len != nullptr) *recvd_len = static_cast<int>(n);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_context_recv(skiff_context_t *ctx, void *recvbase, int recvlen,
                                  int *recvd_len) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    // Does not wait, and with no flag passed an empty socket looks like any other I/O error.
    return skiff__context_recv(ctx, recvbase, recvlen, recvd_len, nullptr);
}

long long skiff__context_deadline(skiff_context_t *ctx) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    // Capped, then widened before the multiplication so the product cannot wrap: 120 becomes
    // 120000 ms. A time-out of 0 gives a deadline already reached, so the exchange sends and then
    // reports a time-out.
    unsigned wait = ctx->timeout > kMaxWait ? kMaxWait : ctx->timeout;
    return nowms() + static_cast<long long>(wait) * 1000;
}

skiff_result_t skiff__context_sendrecv(skiff_context_t *ctx, const void *sendbase, int sendlen,
                                       void *recvbase, int recvlen, int *recvd_len,
                                       long long deadline) {
    skiff_result_t result = skiff_context_send(ctx, sendbase, sendlen);
    if (result != SKIFF_R_SUCCESS) return result;
    if (ctx->sock >= kMaxDescriptor) {
        close(ctx->sock);
        // Back to -1 so that the next send opens a new socket rather than using the closed
        // descriptor.
        ctx->sock = -1;
        return SKIFF_R_IOERROR;
    }
    for (;;) {
        // Recomputed on each pass: with 120000 ms in total and a stray datagram after 30000, the
        // next wait is at most 90000.
        long long left = deadline - nowms();
        if (left <= 0) return SKIFF_R_TIMEOUT;
        struct pollfd pfd;
        pfd.fd = ctx->sock;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // poll() takes an int, so a longer wait is split: a capped poll that expires loops round
        // and waits for the rest.
        int n = poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n < 0) {
            // A signal only interrupts the wait; the next pass resumes with the time that is left.
            if (errno == EINTR) continue;
            return SKIFF_R_IOERROR;
        }
        if (n == 0) continue;  // the deadline is checked at the top
        bool wouldblock;
        result = skiff__context_recv(ctx, recvbase, recvlen, recvd_len, &wouldblock);
        // A datagram from elsewhere is dropped, and so is a readiness that
        // had nothing behind it (a datagram the kernel discarded): both keep
        // waiting towards the same deadline.
        if (result == SKIFF_R_RETRY || (result == SKIFF_R_IOERROR && wouldblock)) continue;
        // Success, an oversized reply and a real socket error all end the exchange here.
        return result;
    }
}

skiff_result_t skiff_context_sendrecv(skiff_context_t *ctx, const void *sendbase, int sendlen,
                                      void *recvbase, int recvlen, int *recvd_len) {
    SKIFF_CHECK(VALID_CONTEXT(ctx));
    // The deadline is taken before the send starts, so opening the socket counts against the
    // time-out too.
    return skiff__context_sendrecv(ctx, sendbase, sendlen, recvbase, recvlen, recvd_len,
                                   skiff__context_deadline(ctx));
}
