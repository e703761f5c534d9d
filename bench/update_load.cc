// A closed-loop dynamic update load: C clients, each on its own thread and
// UDP socket, send one-record UPDATEs (an address for a name of their own,
// RFC 2136) to a server on loopback and wait for each answer before the
// next. Runs for the given seconds and prints one line: updates
// acknowledged with NOERROR, the rate, failures, timeouts and the client's
// own CPU seconds (so that the load generator is seen not to be the limit).
//
//   update_load <port> <zone> <clients> <seconds> [tag]
//
// The tag keeps the names of two runs against one zone apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Appends a domain name in wire form (no compression) from dotted text.
void put_name(std::vector<unsigned char> &out, const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        size_t len = dot - start;
        if (len > 0) {
            out.push_back(static_cast<unsigned char>(len));
            out.insert(out.end(), text.begin() + static_cast<long>(start),
                       text.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    out.push_back(0);
}

void put16(std::vector<unsigned char> &out, unsigned int v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// UPDATE for `zone` adding "<tag>c<client>-<seq>.<zone> 300 IN A 10.x.y.z".
std::vector<unsigned char> make_update(uint16_t id, const std::string &zone,
                                       const std::string &tag, unsigned int client,
                                       unsigned int seq) {
    std::vector<unsigned char> m;
    put16(m, id);
    put16(m, 5u << 11);  // opcode UPDATE
    put16(m, 1);         // zone
    put16(m, 0);         // prerequisites
    put16(m, 1);         // updates
    put16(m, 0);         // additional
    put_name(m, zone);
    put16(m, 6);  // SOA
    put16(m, 1);  // IN
    put_name(m, tag + "c" + std::to_string(client) + "-" + std::to_string(seq) + "." + zone);
    put16(m, 1);  // A
    put16(m, 1);  // IN
    put16(m, 0);
    put16(m, 300);  // TTL
    put16(m, 4);
    m.push_back(10);
    m.push_back(static_cast<unsigned char>(client));
    m.push_back(static_cast<unsigned char>(seq >> 8));
    m.push_back(static_cast<unsigned char>(seq));
    return m;
}

struct Counts {
    std::atomic<uint64_t> ok{0}, failed{0}, timeouts{0};
};

void client(unsigned int n, int port, const std::string &zone, const std::string &tag,
            std::chrono::steady_clock::time_point end, Counts *counts) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("update_load: socket");
        exit(1);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        perror("update_load: connect");
        exit(1);
    }
    unsigned int seq = 0;
    uint16_t id = static_cast<uint16_t>(n * 7919);
    unsigned char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        id++;
        std::vector<unsigned char> q = make_update(id, zone, tag, n, seq++);
        if (send(fd, q.data(), q.size(), 0) < 0) {
            counts->failed++;
            continue;
        }
        // The answer to this id, ignoring late answers to earlier ones; a
        // lost datagram is counted after two seconds and the client goes on.
        bool answered = false;
        while (!answered) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                counts->timeouts++;
                break;
            }
            ssize_t got = recv(fd, buf, sizeof(buf), 0);
            if (got < 12) continue;
            if ((static_cast<unsigned int>(buf[0]) << 8 | buf[1]) != id) continue;
            answered = true;
            bool good = (buf[2] & 0x80) != 0 && ((buf[2] >> 3) & 0xf) == 5 && (buf[3] & 0xf) == 0;
            (good ? counts->ok : counts->failed)++;
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: update_load <port> <zone> <clients> <seconds> [tag]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    std::string zone = argv[2];
    if (zone.empty() || zone.back() != '.') zone += '.';
    unsigned int nclients = static_cast<unsigned int>(atoi(argv[3]));
    double seconds = atof(argv[4]);
    std::string tag = argc > 5 ? argv[5] : "";
    if (port <= 0 || nclients == 0 || nclients > 255 || seconds <= 0) {
        fprintf(stderr, "update_load: bad arguments\n");
        return 2;
    }
    Counts counts;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < nclients; i++)
        threads.emplace_back(client, i, port, zone, tag, end, &counts);
    for (std::thread &t : threads) t.join();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("updates %llu rate %.1f failed %llu timeouts %llu seconds %.3f cpu %.3f\n",
           static_cast<unsigned long long>(counts.ok.load()), counts.ok.load() / elapsed,
           static_cast<unsigned long long>(counts.failed.load()),
           static_cast<unsigned long long>(counts.timeouts.load()), elapsed, cpu);
    return counts.ok.load() > 0 ? 0 : 1;
}
