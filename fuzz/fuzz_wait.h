// Waits of the fuzz targets that talk to a running server over sockets.
// The fuzzing engine's timer signal interrupts poll and connect, which are
// never restarted after a signal: an interrupted wait goes on for what is
// left of its bound, or the signal would pass for a server that stopped
// answering (or refused a connection).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "fuzz_common.h"

// Whether fd becomes ready for `events` within ms milliseconds.
inline bool fuzz_wait_ready(int fd, short events, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left > 0 ? int(left) : 0);
        if (n >= 0) return n == 1;
        FUZZ_CHECK(errno == EINTR);
    }
}

inline bool fuzz_readable(int fd, int ms) { return fuzz_wait_ready(fd, POLLIN, ms); }

// A blocking connect; one interrupted by a signal goes on in the kernel,
// and its outcome is read once the socket is writable.
inline bool fuzz_connect(int fd, const sockaddr *to, socklen_t len) {
    if (connect(fd, to, len) == 0) return true;
    if (errno != EINTR) return false;
    if (!fuzz_wait_ready(fd, POLLOUT, 8000)) return false;
    int err = 0;
    socklen_t elen = sizeof(err);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
}
