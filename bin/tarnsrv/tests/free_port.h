// Ports for servers under test: free on 127.0.0.1 for UDP and TCP, and
// claimed for the asking process so that no other test process is handed
// the same one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

// Whether the port can be bound on 127.0.0.1 for both TCP and UDP now.
inline bool port_is_free(in_port_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = t >= 0 && u >= 0 && bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
              bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    if (u >= 0) close(u);
    if (t >= 0) close(t);
    return ok;
}

// Claims the port for this process among all the suite's test processes
// (these tests, the fuzz targets' replays, the system tests' harness): a
// lock on a file named after the port in a directory every one of them
// uses. A server's listeners share their port with any socket of the same
// user that sets the port-sharing option too, and the kernel then splits
// the datagrams between them; a port found free is only free until some
// server binds it, so two processes that both found it free would both
// bind it and each lose some of its requests to the other. A claim lasts
// until the process ends or has made kClaims newer ones: by then the
// server it was for has bound the port, and a probe of the port fails.
// False when another process holds the claim.
inline bool reserve_port(in_port_t port) {
    static constexpr size_t kClaims = 64;
    static std::mutex mu;
    static std::deque<int> held;
    const std::string dir = "/tmp/tarn-test-ports-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const std::string file = dir + "/" + std::to_string(port);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A lock goes with the open file, so one this process took before on
    // another descriptor refuses this one too: a port is claimed once.
    std::lock_guard<std::mutex> guard(mu);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.push_back(fd);
    if (held.size() > kClaims) {
        close(held.front());
        held.pop_front();
    }
    return true;
}

// A port free for both UDP and TCP on 127.0.0.1, for a server under test,
// and claimed for this process (reserve_port). It is taken outside the
// kernel's range of ports for binds to port 0: a port from that range may
// be handed to any socket of any process as soon as it is released (a
// dropped listener between two loads loses it), and one that a listener
// holds with the address-reuse option may be handed to another socket
// with that option, which then takes its datagrams.
inline in_port_t free_port() {
    unsigned int low = 32768, high = 60999;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned int l = 0, h = 0;
        if (range >> l >> h && l <= h && h <= 65535) {
            low = l;
            high = h;
        }
    }
    // The ports below the range (from 1024) and above it.
    unsigned int below = low > 1024 ? low - 1024 : 0;
    unsigned int above = 65535 - high;
    if (below + above > 0) {
        std::mt19937 rng(std::random_device{}() ^ unsigned(getpid()));
        for (int tries = 0; tries < 200; tries++) {
            unsigned int i = std::uniform_int_distribution<unsigned int>(0, below + above - 1)(rng);
            in_port_t port = in_port_t(i < below ? 1024 + i : high + 1 + (i - below));
            if (port_is_free(port) && reserve_port(port)) return port;
        }
    }
    // No room outside the range: a port the kernel picks.
    for (int tries = 0; tries < 50; tries++) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bool bound = bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
                     getsockname(t, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
        close(t);
        if (bound && port_is_free(ntohs(sa.sin_port)) && reserve_port(ntohs(sa.sin_port)))
            return ntohs(sa.sin_port);
    }
    return 0;
}
