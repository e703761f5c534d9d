// Many secondary zones of one primary refreshed at once, against a raw
// client asking the primary the same SOA questions:
//   secondaries_refresh PORT COUNT DIR
// The primary on 127.0.0.1#PORT serves z0.bench. ... z<COUNT-1>.bench. at
// serial 1; DIR receives the secondaries' zone file (one, shared: a
// refresh that finds the zone up to date only touches it). The zones are
// loaded, managed with the serial-query rate opened up, refreshed
// together, and timed until every refresh has ended; then a raw client
// sends the same COUNT SOA queries, a window of them outstanding, and is
// timed until every answer is in. Prints one JSON object: both rates, the
// ratio, the refreshes that found the zone up to date, and the resident
// memory each secondary adds (VmRSS after loading all, minus before,
// divided by COUNT).
#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <netinet/in.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zone/zone_p.h"

namespace {

[[noreturn]] void die(const char *what, omu_result_t r) {
    fprintf(stderr, "secondaries_refresh: %s: %s\n", what, omu_result_totext(r));
    exit(1);
}

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS) die(what, r);
}

long rss_bytes() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb * 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string zonename(unsigned int i) {
    char text[32];
    snprintf(text, sizeof(text), "z%u.bench.", i);
    return text;
}

void fromtext(const std::string &text, dns_fixedname_t *fixed) {
    dns_name_t *name = dns_fixedname_initname(fixed);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
    check(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), "name");
}

// The wire form of an SOA query for name with the given id.
std::vector<unsigned char> soa_query(const std::string &name, uint16_t id) {
    std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        q.push_back(static_cast<unsigned char>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 6, 0, 1});
    return q;
}

// The raw client: COUNT SOA queries from one socket, `window` outstanding,
// each id the zone's index; a lost query is sent again after 200 ms.
double raw_rate(in_port_t port, unsigned int count) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        perror("secondaries_refresh: raw socket");
        exit(1);
    }
    constexpr unsigned int window = 256;
    std::vector<char> answered(count, 0);
    std::vector<std::chrono::steady_clock::time_point> sent(count);
    unsigned int next = 0, done = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto send_one = [&](unsigned int i) {
        std::vector<unsigned char> q = soa_query(zonename(i), static_cast<uint16_t>(i));
        (void)send(fd, q.data(), q.size(), 0);
        sent[i] = std::chrono::steady_clock::now();
    };
    unsigned int outstanding = 0;
    while (done < count) {
        while (outstanding < window && next < count) {
            send_one(next++);
            outstanding++;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            unsigned char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) >= 12) {
                // Ids wrap at 65536: the zone index is recovered from the
                // question's name.
                unsigned int i = 0;
                if (buf[12] > 1 && buf[13] == 'z') i = static_cast<unsigned int>(atoi(
                                                        reinterpret_cast<char *>(buf + 14)));
                if (i < count && !answered[i]) {
                    answered[i] = 1;
                    done++;
                    outstanding--;
                }
            }
        }
        auto now = std::chrono::steady_clock::now();
        for (unsigned int i = 0; i < next; i++)
            if (!answered[i] && now - sent[i] > std::chrono::milliseconds(200)) send_one(i);
    }
    double secs = seconds_since(t0);
    close(fd);
    return count / secs;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: secondaries_refresh PORT COUNT DIR\n");
        return 2;
    }
    auto port = static_cast<in_port_t>(atoi(argv[1]));
    auto count = static_cast<unsigned int>(atoi(argv[2]));
    std::string dir = argv[3];

    std::string file = dir + "/secondary.db";
    FILE *f = fopen(file.c_str(), "w");
    if (f == nullptr) {
        perror(file.c_str());
        return 1;
    }
    fprintf(f, "$TTL 3600\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\nns1 A 192.0.2.53\n");
    fclose(f);

    dns_result_register();
    omu_mem_t *mctx = nullptr;
    check(omu_mem_create(0, 0, &mctx), "memory");
    check(dst_lib_init(mctx, nullptr, 0), "key layer");
    unsigned int workers = std::thread::hardware_concurrency();
    if (workers > 8) workers = 8;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    check(omu_taskmgr_create(mctx, workers, 0, &taskmgr), "tasks");
    check(omu_timermgr_create(mctx, &timermgr), "timers");
    check(omu_socketmgr_create2(mctx, &sockmgr, 65536), "sockets");
    dns_dispatchmgr_t *dmgr = nullptr;
    check(dns_dispatchmgr_create(mctx, nullptr, &dmgr), "dispatch manager");
    omu_sockaddr_t any4;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    omu_sockaddr_fromin(&any4, &lo, 0);
    dns_dispatch_t *v4 = nullptr;
    check(dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &any4, 4096, 1024, 32768, 16411, 16433,
                              DNS_DISPATTR_UDP | DNS_DISPATTR_IPV4,
                              DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 |
                                  DNS_DISPATTR_IPV6,
                              &v4),
          "dispatch");
    dns_requestmgr_t *rmgr = nullptr;
    check(dns_requestmgr_create(mctx, timermgr, sockmgr, taskmgr, dmgr, v4, nullptr, &rmgr),
          "request manager");
    dns_view_t *view = nullptr;
    check(dns_view_create(mctx, 1, "_default", &view), "view");
    view->requestmgr = rmgr;
    dns_zonemgr_t *zmgr = nullptr;
    check(dns_zonemgr_create(mctx, taskmgr, timermgr, sockmgr, &zmgr), "zone manager");
    dns_zonemgr_setserialqueryrate(zmgr, 1000000);

    omu_sockaddr_t primary;
    omu_sockaddr_fromin(&primary, &lo, port);
    long rss0 = rss_bytes();
    std::vector<dns_zone_t *> zones(count, nullptr);
    for (unsigned int i = 0; i < count; i++) {
        dns_fixedname_t origin;
        fromtext(zonename(i), &origin);
        check(dns_zone_create(&zones[i], mctx), "zone");
        dns_zone_t *z = zones[i];
        dns_zone_setclass(z, 1);
        dns_zone_settype(z, dns_zone_slave);
        check(dns_zone_setorigin(z, dns_fixedname_name(&origin)), "origin");
        check(dns_zone_setfile(z, file.c_str()), "file");
        check(dns_zone_setmasters(z, &primary, 1), "masters");
        dns_zone_setview(z, view);
        check(dns_zone_load(z), "load");
        check(dns_zonemgr_managezone(zmgr, z), "manage");
    }
    long rss1 = rss_bytes();

    // Every refresh has ended when no zone has one running. A zone whose
    // refresh finds it up to date moves its expiry; the others are counted.
    auto t0 = std::chrono::steady_clock::now();
    for (dns_zone_t *z : zones) dns_zone_refresh(z);
    for (;;) {
        unsigned int running = 0;
        for (dns_zone_t *z : zones)
            if (DNS_ZONE_FLAG(z, DNS_ZONEFLG_REFRESH)) running++;
        if (running == 0) break;
        if (seconds_since(t0) > 600) {
            fprintf(stderr, "secondaries_refresh: %u refreshes still running after 600 s\n",
                    running);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double zone_secs = seconds_since(t0);
    unsigned int transfers = 0;
    for (dns_zone_t *z : zones)
        if (z->statelist != nullptr || DNS_ZONE_FLAG(z, DNS_ZONEFLG_NEEDREFRESH)) transfers++;

    double raw = raw_rate(port, count);
    double zone_rate = count / zone_secs;
    printf("{\"secondaries\": %u, \"refreshes_per_s\": %.0f, \"raw_queries_per_s\": %.0f, "
           "\"ratio\": %.2f, \"not_up_to_date\": %u, \"rss_per_secondary_bytes\": %ld}\n",
           count, zone_rate, raw, zone_rate / raw, transfers,
           (rss1 - rss0) / static_cast<long>(count));
    fflush(stdout);
    // The process ends here: tearing down 10,000 zones is not what is
    // measured.
    _exit(0);
}
