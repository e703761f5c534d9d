// What the statistics cost the authoritative query rate: tarnsrv serving
// 10,000 small zones under the closed-loop UDP load generator, with
// "zone-statistics" off and on for every zone (alternating runs), and with
// it on while a client fetches the statistics document of all zones over
// HTTP in a loop. Prints the rates, their ratios, the server's and the
// load generator's CPU, and the time to fetch one document (built from
// scratch on every request).
//
//   build/bench/bench/statschannel_bench [--zones=N] [--seconds=S]
//       [--rounds=R] [--workers=W] [--clients=C] [--tarnsrv=PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "udp_loadgen.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Binding with port 0 lets the kernel pick an unused loopback port, and getsockname reads back
// which one it was. The socket type matters because UDP and TCP ports are separate spaces: the
// daemon's DNS port is asked for with SOCK_DGRAM, its HTTP port with SOCK_STREAM. Returns -1 when
// the bind or the lookup fails.
int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// "www.z<i>.bench. A" with recursion not desired.
std::vector<unsigned char> make_query(int zone) {
    // Header: id 0x1234, all flags clear, one question. Each label then follows its length byte,
    // and a zero byte ends the name before type A and class IN. For zone 5 that makes 12 + 4 + 3 +
    // 6 + 5 = 30 bytes.
    std::vector<unsigned char> q = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    char zlabel[16];
    snprintf(zlabel, sizeof(zlabel), "z%d", zone);
    for (const char *l : {"www", static_cast<const char *>(zlabel), "bench"}) {
        size_t n = strlen(l);
        q.push_back(static_cast<unsigned char>(n));
        q.insert(q.end(), l, l + n);
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// One query and a bounded wait for an answer with NOERROR.
bool answers(int port, const std::vector<unsigned char> &q) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The 200 ms limit also paces start_daemon, which calls this in a loop without a sleep of its
    // own: while nothing answers, each try waits here.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a = loopback(port);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    unsigned char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    // An answer must hold a full 12-byte header and repeat the query's id. The low four bits of
    // byte 3 are the response code, so a server that replies with an error does not count as up.
    return n >= 12 && buf[0] == q[0] && buf[1] == q[1] && (buf[3] & 0x0f) == 0;
}

// GET / over HTTP/1.0; the body's length, or -1.
long http_get(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (send(fd, req, sizeof(req) - 1, 0) != ssize_t(sizeof(req) - 1)) {
        close(fd);
        return -1;
    }
    // Read to the end of the body as the header gives its length: the
    // server may keep the connection open.
    std::string reply;
    char buf[65536];
    ssize_t n;
    size_t body = std::string::npos, want = 0;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        reply.append(buf, size_t(n));
        if (body == std::string::npos) {
            body = reply.find("\r\n\r\n");
            if (body == std::string::npos) continue;
            body += 4;
            // Header names are case-insensitive, hence strcasestr. A match beyond the start of the
            // body is text of the document and not a header, so it ends the reading just as a
            // missing header does, with want left at 0.
            const char *cl = strcasestr(reply.c_str(), "Content-Length:");
            if (cl == nullptr || size_t(cl - reply.c_str()) > body) break;
            // The total size to wait for, header included: with the body starting at offset 120
            // and a length of 5000, reading goes on until 5120 bytes are in. 15 is the length of
            // "Content-Length:", and atol skips the space after it.
            want = body + size_t(std::atol(cl + 15));
        }
        if (reply.size() >= want) break;
    }
    close(fd);
    // A receive that timed out or a connection closed early leaves the reply shorter than want,
    // and so counts as a failure.
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || body == std::string::npos ||
        reply.size() < want)
        return -1;
    // The closing tag has to be in the body too, so that a 200 reply with some other content is
    // not timed as a statistics document.
    if (reply.find("</omu>", body) == std::string::npos) return -1;
    return long(reply.size() - body);
}

// User and system time together. With RUSAGE_SELF this covers every thread of the process, so a
// running fetcher thread is counted along with the load generator.
double cpu_seconds(const rusage &r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The CPU a running child has used so far, from /proc (user + system).
double child_cpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so the fields are
    // counted from the last closing one.
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skips the parenthesis and the space, which makes fields[0] the third field of the stat line,
    // the process state. Fields 14 and 15, user and system time, are then fields[11] and
    // fields[12]. Both are in clock ticks: 250 + 50 ticks at 100 a second are 3.0 seconds.
    size_t i = p + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        fields.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           double(sysconf(_SC_CLK_TCK));
}

struct Daemon {
    pid_t pid = -1;
    int port = 0;
    int hport = 0;
};

// Writes the configuration, starts the server as a child and polls until it answers. The pid from
// fork serves for signals, waiting and the CPU readings, so the server has to run as that very
// process. When the deadline passes, false is returned with the child still running and its pid in
// d, and the caller has to stop it.
bool start_daemon(const std::string &tarnsrv, const std::string &dir, int nzones, bool zonestats,
                  int workers, Daemon *d) {
    d->port = free_port(SOCK_DGRAM);
    d->hport = free_port(SOCK_STREAM);
    std::ofstream conf(dir + "/tarnsrv.conf");
    conf << "options { directory \"" << dir << "\"; pid-file none; listen-on port " << d->port
         << " { 127.0.0.1; }; listen-on-v6 { none; }; recursion no; session-keyfile none;"
         << " zone-statistics " << (zonestats ? "yes" : "no") << "; };\n"
         << "statistics-channels { inet 127.0.0.1 port " << d->hport
         << " allow { 127.0.0.1; }; };\n"
         << "logging { category default { null; }; };\n";
    for (int i = 0; i < nzones; i++)
        conf << "zone \"z" << i << ".bench\" { type master; file \"z" << i << ".db\"; };\n";
    // Closing flushes the configuration to disk before the child reads it, and leaves no buffered
    // text to be duplicated by the fork.
    conf.close();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string n = std::to_string(workers);
        std::string p = std::to_string(d->port);
        std::string c = dir + "/tarnsrv.conf";
        execl(tarnsrv.c_str(), "tarnsrv", "-f", "-n", n.c_str(), "-c", c.c_str(), "-p", p.c_str(),
              static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent; the parent notices the exit in its waitpid below.
        _exit(127);
    }
    d->pid = pid;
    // Up once the last zone answers (bounded).
    auto q = make_query(nzones - 1);
    auto deadline = clock_type::now() + std::chrono::seconds(300);
    while (clock_type::now() < deadline) {
        if (answers(d->port, q)) return true;
        // A child that has already exited, for instance over a bad configuration, ends the wait at
        // once instead of after the 300 seconds.
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
    }
    return false;
}

void stop_daemon(Daemon *d) {
    // kill with 0 or -1 would signal a whole process group or every process it may reach, so a
    // Daemon that was never started must stop here. Resetting the pid below makes a second call do
    // nothing.
    if (d->pid <= 0) return;
    kill(d->pid, SIGTERM);
    int status;
    waitpid(d->pid, &status, 0);
    d->pid = -1;
}

// Cores are CPU seconds divided by elapsed seconds: 6 s of CPU in a 3 s window are 2.0 cores. All
// three stay 0 when the load generator cannot start.
struct Rate {
    double qps = 0;
    double server_cores = 0;
    double client_cores = 0;
};

// One measured window of the closed-loop load against the daemon.
Rate measure(const Daemon &d, int clients, double seconds, const std::vector<unsigned char> &q) {
    udp_loadgen::Config cfg;
    cfg.server = loopback(d.port);
    cfg.threads = clients;
    // The configuration holds only a pointer to this vector, which is declared before the
    // generator and therefore outlives it.
    std::vector<udp_loadgen::Query> queries(1);
    queries[0].wire = q;
    queries[0].qend = q.size();
    cfg.queries = &queries;
    udp_loadgen::Generator gen(cfg);
    Rate r;
    if (!gen.start()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up, not a test wait
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    // The CPU readings are taken right around the counted window, after the warm-up, so that
    // start-up work is in neither the rates nor the cores.
    double sbefore = child_cpu(d.pid);
    auto t0 = clock_type::now();
    gen.begin_count();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    udp_loadgen::Totals t = gen.end_count();
    // Divides by the time that really passed, since a sleep may last longer than asked.
    double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    r.qps = double(t.replies) / elapsed;
    r.server_cores = (child_cpu(d.pid) - sbefore) / elapsed;
    r.client_cores = (cpu_seconds(after) - cpu_seconds(before)) / elapsed;
    gen.stop();
    return r;
}

// Takes a copy, so the caller's per-round order survives the sort. With an even count it is the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Each round starts one daemon with statistics off and then one with them on, over the same zone
// files. The second is measured three times: alone, with back-to-back fetches and with paced ones.
int main(int argc, char **argv) {
    int nzones = 10000, rounds = 3, workers = 4, clients = 3;
    double seconds = 3.0;
    std::string tarnsrv;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // rfind with position 0 tests for a prefix. atoi yields 0 for text that is no number,
        // which max raises to 1.
        if (a.rfind("--zones=", 0) == 0) nzones = std::max(1, std::atoi(a.c_str() + 8));
        else if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--workers=", 0) == 0) workers = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--clients=", 0) == 0) clients = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--tarnsrv=", 0) == 0) tarnsrv = a.substr(10);
        // Anything else (the runner's benchmark options) is ignored.
    }
    if (tarnsrv.empty()) {
        // Beside this program in the build tree: <build>/bench/ and <build>/bin/tarnsrv/.
        std::string self = argv[0];
        size_t slash = self.rfind('/');
        std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
        tarnsrv = dir + "/../bin/tarnsrv/tarnsrv";
    }
    if (access(tarnsrv.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "statschannel_bench: %s is not built\n", tarnsrv.c_str());
        return 1;
    }
    // A send on a connection the server has closed then fails with an error that http_get turns
    // into -1, instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/statschannel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    // Each zone has its own address, built from two bytes of its index: zone 300 gets 10.1.44.1.
    // The file names must match those start_daemon writes into the configuration.
    for (int i = 0; i < nzones; i++) {
        std::ofstream z(dir + "/z" + std::to_string(i) + ".db");
        z << "$TTL 3600\n@ SOA ns.z" << i << ".bench. h.z" << i
          << ".bench. 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.1\nwww A 10."
          << ((i >> 8) & 255) << "." << (i & 255) << ".1\n";
    }
    const auto q = make_query(nzones / 2);

    std::printf("tarnsrv, %d zones, %d workers; closed-loop UDP load of %d threads; "
                "%d rounds of %.1f s per case; rates: median per case, ratios: median of "
                "the rounds' own ratios\n\n",
                nzones, workers, clients, rounds, seconds);
    // off, on, onfetch and onpoll gain one entry per round, so the same index in each means the
    // same round; the ratios below rely on that. The last_ values keep the cores of the final
    // round only.
    std::vector<double> off, on, onfetch, onpoll, fetchms, quietms;
    Rate last_off, last_on, last_fetch;
    long doclen = 0;
    int fetches_total = 0;
    for (int round = 0; round < rounds; round++) {
        for (int stats = 0; stats < 2; stats++) {
            Daemon d;
            if (!start_daemon(tarnsrv, dir, nzones, stats == 1, workers, &d)) {
                std::fprintf(stderr, "statschannel_bench: the daemon did not start\n");
                stop_daemon(&d);
                return 1;
            }
            if (stats == 1) {
                // The document alone, without load: built and sent.
                for (int i = 0; i < 5; i++) {
                    auto t0 = clock_type::now();
                    // A failed fetch leaves fewer samples, which shows in the count printed with
                    // the median.
                    if (http_get(d.hport) < 0) break;
                    quietms.push_back(
                        std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                }
            }
            Rate r = measure(d, clients, seconds, q);
            (stats ? on : off).push_back(r.qps);
            (stats ? last_on : last_off) = r;
            if (stats == 1) {
                // The same daemon, now with a client fetching the document
                // in a loop through the measured window: back to back, then
                // starting one fetch a second as a poller does.
                for (int paced = 0; paced < 2; paced++) {
                    // The only variable both threads use at the same time. The fetcher alone
                    // writes times and doclen while it runs, and they are read here after the
                    // join.
                    std::atomic<bool> done{false};
                    std::vector<double> times;
                    std::thread fetcher([&] {
                        auto next = clock_type::now();
                        while (!done.load()) {
                            if (paced && clock_type::now() < next) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                continue;
                            }
                            // The schedule advances from the planned start, not from the end of
                            // the fetch. If one takes 1.4 s, the next is already due and starts at
                            // once, and the one after that is due at 2 s. The back-to-back case
                            // ignores it.
                            next += std::chrono::seconds(1);
                            auto t0 = clock_type::now();
                            long n = http_get(d.hport);
                            if (n < 0) break;
                            doclen = n;
                            times.push_back(std::chrono::duration<double, std::milli>(
                                                clock_type::now() - t0)
                                                .count());
                        }
                    });
                    Rate f = measure(d, clients, seconds, q);
                    // Set only after the window has closed, so fetching goes on through the
                    // warm-up and the whole count. The join lets a fetch in progress finish while
                    // the daemon is still up.
                    done.store(true);
                    fetcher.join();
                    (paced ? onpoll : onfetch).push_back(f.qps);
                    if (!paced) last_fetch = f;
                    fetches_total += int(times.size());
                    if (!paced) fetchms.push_back(median(times));
                }
            }
            stop_daemon(&d);
        }
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());

    // Ratios are taken within a round (the same minute, and for the fetching
    // cases the same daemon), then their median: the machine's load drifts
    // more between rounds than the effects measured.
    std::vector<double> r_on, r_loop, r_poll;
    // The fetching cases are compared with statistics on, not with off: rounds of 100000 off,
    // 98000 on and 49000 in the loop give 0.98 and 0.50. A rate of 0 in the denominator gives a
    // ratio of 0.
    for (size_t i = 0; i < off.size(); i++) {
        r_on.push_back(off[i] > 0 ? on[i] / off[i] : 0);
        r_loop.push_back(on[i] > 0 ? onfetch[i] / on[i] : 0);
        r_poll.push_back(on[i] > 0 ? onpoll[i] / on[i] : 0);
    }
    double moff = median(off), mon = median(on), mfetch = median(onfetch);
    std::printf("%-34s %11s %7s %12s %12s\n", "case", "replies/s", "ratio", "server cores",
                "client cores");
    std::printf("%-34s %11.0f %7s %12.2f %12.2f\n", "zone-statistics off", moff, "1.00",
                last_off.server_cores, last_off.client_cores);
    std::printf("%-34s %11.0f %7.3f %12.2f %12.2f\n", "zone-statistics on", mon, median(r_on),
                last_on.server_cores, last_on.client_cores);
    std::printf("%-34s %11.0f %7.3f %12.2f %12.2f\n", "on, document fetched in a loop", mfetch,
                median(r_loop), last_fetch.server_cores, last_fetch.client_cores);
    double mpoll = median(onpoll);
    std::printf("%-34s %11.0f %7.3f\n", "on, document fetched once a second", mpoll,
                median(r_poll));
    std::printf("\nper round (off / on / on+loop / on+1/s):");
    for (size_t i = 0; i < off.size(); i++)
        std::printf(" %.0f/%.0f/%.0f/%.0f", off[i], on[i], onfetch[i], onpoll[i]);
    // The time under load is a median of the per-round medians of the back-to-back fetches, while
    // the time without load is one median over the samples of all rounds.
    std::printf("\ndocument: %ld bytes, built on each request; one fetch (build and send) "
                "takes %.1f ms without load (median of %zu), %.1f ms under load "
                "(median, %d fetches)\n",
                doclen, median(quietms), quietms.size(), median(fetchms), fetches_total);
    return 0;
}
