// The load side of the whole-server throughput comparison
// (auth_vs_peers.sh), and the raw responder it is read against.
//
//   dnsload --port=P --queries=FILE [--threads=N] [--seconds=S] [--warmup=S] [--rd]
//       sends the queries of FILE (lines "name type", in order: the list
//       carries the mix) to 127.0.0.1#P as fast as they are answered and
//       prints one line: answered replies per second, replies that answered
//       nothing, queries given up for lost, and the client's CPU in cores.
//       --rd sets recursion desired, as a stub resolver's queries do.
//   dnsload --serve-raw --port=P [--threads=N]
//       answers every datagram on 127.0.0.1#P with itself, response bit set,
//       one socket and thread per worker, until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "udp_loadgen.h"

namespace {

int type_code(const std::string &t) {
    static const struct {
        const char *name;
        int code;
    } types[] = {{"A", 1}, {"NS", 2}, {"SOA", 6}, {"MX", 15}, {"TXT", 16}, {"AAAA", 28}};
    for (const auto &ty : types)
        if (t == ty.name) return ty.code;
    return -1;
}

// A query with EDNS (1232 bytes), without recursion desired as most
// queries reaching an authoritative server are, or with it (rd).
bool make_query(const std::string &name, int type, bool rd, udp_loadgen::Query *q) {
    std::vector<unsigned char> &w = q->wire;
    w = {0, 0, static_cast<unsigned char>(rd ? 0x01 : 0), 0, 0, 1, 0, 0, 0, 0, 0, 1};
    size_t start = 0;
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    while (start <= n.size() && !n.empty()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        size_t len = dot - start;
        if (len == 0 || len > 63) return false;
        w.push_back(uint8_t(len));
        w.insert(w.end(), n.begin() + long(start), n.begin() + long(dot));
        start = dot + 1;
    }
    w.push_back(0);
    w.push_back(uint8_t(type >> 8));
    w.push_back(uint8_t(type));
    w.push_back(0);
    w.push_back(1);
    q->qend = w.size();
    // OPT: root owner, type 41, class = UDP size, TTL 0, no data.
    const unsigned char opt[] = {0, 0, 41, 1232 >> 8, 1232 & 255, 0, 0, 0, 0, 0, 0};
    w.insert(w.end(), opt, opt + sizeof(opt));
    return w.size() <= 512;
}

int open_shared(in_port_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        perror("bind");
        exit(2);
    }
    return fd;
}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0, threads = 1;
    double seconds = 2, warmup = 0.5;
    bool serve = false, rd = false;
    std::string file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--port=", 0) == 0)
            port = std::atoi(a.c_str() + 7);
        else if (a.rfind("--threads=", 0) == 0)
            threads = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--seconds=", 0) == 0)
            seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--warmup=", 0) == 0)
            warmup = std::atof(a.c_str() + 9);
        else if (a.rfind("--queries=", 0) == 0)
            file = a.substr(10);
        else if (a == "--serve-raw")
            serve = true;
        else if (a == "--rd")
            rd = true;
        else {
            fprintf(stderr, "dnsload: unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "dnsload: --port is required\n");
        return 1;
    }
    if (serve) {
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; i++) {
            int fd = open_shared(in_port_t(port));
            ts.emplace_back([fd] { udp_loadgen::raw_respond(fd); });
        }
        for (auto &t : ts) t.join();
        return 0;
    }

    std::vector<udp_loadgen::Query> queries;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, type;
        if (!(ls >> name >> type)) continue;
        udp_loadgen::Query q;
        int code = type_code(type);
        if (code < 0 || !make_query(name, code, rd, &q)) {
            fprintf(stderr, "dnsload: bad query line: %s\n", line.c_str());
            return 1;
        }
        queries.push_back(std::move(q));
    }
    if (queries.empty()) {
        fprintf(stderr, "dnsload: no queries in %s\n", file.c_str());
        return 1;
    }

    udp_loadgen::Config cfg;
    cfg.server.sin_family = AF_INET;
    cfg.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cfg.server.sin_port = htons(in_port_t(port));
    cfg.threads = threads;
    cfg.sockets_per_thread = 16;
    cfg.window = 32;
    cfg.queries = &queries;
    udp_loadgen::Generator gen(cfg);
    if (!gen.start()) {
        perror("dnsload: sockets");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    gen.begin_count();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    udp_loadgen::Totals tot = gen.end_count();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    gen.stop();
    printf("replies_per_s=%.0f replies=%llu unmatched=%llu resent=%llu client_cores=%.2f\n",
           double(tot.replies) / wall, static_cast<unsigned long long>(tot.replies),
           static_cast<unsigned long long>(tot.unmatched),
           static_cast<unsigned long long>(tot.resent), cpu / wall);
    return 0;
}
