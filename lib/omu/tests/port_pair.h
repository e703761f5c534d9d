// A scripted server's sockets: a listening TCP socket and a UDP socket on
// 127.0.0.1 at one port the system handed out. The system hands out TCP
// and UDP ports apart, so another process may hold the UDP port of the TCP
// port it gave: then another pair is tried.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace port_pair {

// The pair in *tcp and *udp and its port, or 0 with neither open after
// 50 tries.
inline in_port_t open(int *tcp, int *udp, int backlog) {
    for (int attempt = 0; attempt < 50; attempt++) {
        *tcp = socket(AF_INET, SOCK_STREAM, 0);
        *udp = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(*tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(*tcp, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
            listen(*tcp, backlog) == 0 &&
            getsockname(*tcp, reinterpret_cast<sockaddr *>(&sin), &len) == 0 &&
            bind(*udp, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0)
            return ntohs(sin.sin_port);
        close(*udp);
        close(*tcp);
    }
    *tcp = *udp = -1;
    return 0;
}

}  // namespace port_pair
