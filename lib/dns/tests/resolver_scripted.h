// Scripted authoritative servers for the resolver suites: plain system
// sockets on 127.0.0.x sharing one port (the view's destination port),
// answering each query from a handler the test gives, and a log of what
// each server received (name, type, EDNS size, transport).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

inline Bytes wire(const std::string &text) {
    Bytes out;
    if (text == ".") return Bytes{0};  // the root is its one empty label
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        for (size_t i = start; i < dot; i++) out.push_back(static_cast<uint8_t>(text[i]));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// One record to put in a reply.
struct RR {
    std::string owner;
    uint16_t type;
    uint32_t ttl;
    Bytes rdata;
};

// A signature over type `covers` by `signer`'s key 4711, valid for years,
// whose `siglen` signature bytes prove nothing.
inline RR rrsig(const std::string &owner, uint16_t covers, const std::string &signer,
                size_t siglen) {
    Bytes r;
    put16(r, covers);
    r.push_back(8);
    r.push_back(3);
    for (uint32_t v : {300u, 2000000000u, 1000000000u}) put32(r, v);
    put16(r, 4711);
    Bytes s = wire(signer);
    r.insert(r.end(), s.begin(), s.end());
    for (size_t i = 0; i < siglen; i++) r.push_back(static_cast<uint8_t>(i));
    return {owner, 46, 300, r};
}
inline RR A(const std::string &owner, const char *addr, uint32_t ttl = 300) {
    Bytes r(4);
    inet_pton(AF_INET, addr, r.data());
    return {owner, 1, ttl, r};
}
inline RR NameRR(const std::string &owner, uint16_t type, const std::string &target,
                 uint32_t ttl = 300) {
    return {owner, type, ttl, wire(target)};
}
inline RR NS(const std::string &owner, const std::string &t, uint32_t ttl = 3600) {
    return NameRR(owner, 2, t, ttl);
}
inline RR CNAME(const std::string &owner, const std::string &t, uint32_t ttl = 300) {
    return NameRR(owner, 5, t, ttl);
}
inline RR DNAME(const std::string &owner, const std::string &t, uint32_t ttl = 300) {
    return NameRR(owner, 39, t, ttl);
}
inline RR SOA(const std::string &owner, uint32_t minimum, uint32_t ttl = 3600) {
    Bytes r = wire("ns." + owner);
    Bytes m = wire("hostmaster." + owner);
    r.insert(r.end(), m.begin(), m.end());
    for (uint32_t v : {1u, 3600u, 600u, 86400u, minimum}) put32(r, v);
    return {owner, 6, ttl, r};
}
inline RR DS(const std::string &owner, uint16_t tag, uint32_t ttl = 3600) {
    Bytes r;
    put16(r, tag);
    r.push_back(8);
    r.push_back(2);
    for (int i = 0; i < 32; i++) r.push_back(static_cast<uint8_t>(i));
    return {owner, 43, ttl, r};
}

// A received query, as the server saw it.
struct Query {
    uint16_t id = 0;
    std::string name;  // lower case, with the final dot
    uint16_t type = 0;
    bool opt = false;      // carried an OPT record
    uint16_t udpsize = 0;  // its advertised size
    bool nsid = false;     // asked for the NSID
    bool tcp = false;      // came over TCP
    bool rd = false, cd = false;
    Bytes raw;
};

// What a handler wants sent back.
struct Reply {
    uint8_t rcode = 0;
    bool aa = true, tc = false;
    std::vector<RR> answer, authority, additional;
    bool opt = true;           // echo an OPT record when the query had one
    uint8_t optversion = 0;    // its version
    std::optional<Bytes> raw;  // send these bytes instead (id patched)
};

inline Bytes render(const Query &q, const Reply &r) {
    Bytes m;
    put16(m, q.id);
    uint8_t f1 = 0x80 | (r.aa ? 0x04 : 0) | (r.tc ? 0x02 : 0) | (q.rd ? 0x01 : 0);
    m.push_back(f1);
    m.push_back(static_cast<uint8_t>((q.cd ? 0x10 : 0) | (r.rcode & 0xf)));
    bool opt = r.opt && q.opt;
    put16(m, 1);
    put16(m, static_cast<unsigned>(r.answer.size()));
    put16(m, static_cast<unsigned>(r.authority.size()));
    put16(m, static_cast<unsigned>(r.additional.size() + (opt ? 1 : 0)));
    Bytes qn = wire(q.name);
    m.insert(m.end(), qn.begin(), qn.end());
    put16(m, q.type);
    put16(m, 1);
    for (const auto *sec : {&r.answer, &r.authority, &r.additional})
        for (const RR &rr : *sec) {
            Bytes o = wire(rr.owner);
            m.insert(m.end(), o.begin(), o.end());
            put16(m, rr.type);
            put16(m, 1);
            put32(m, rr.ttl);
            put16(m, static_cast<unsigned>(rr.rdata.size()));
            m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
        }
    if (opt) {
        m.push_back(0);
        put16(m, 41);
        put16(m, 1232);
        put32(m, (static_cast<uint32_t>(r.rcode >> 4) << 24) |
                     (static_cast<uint32_t>(r.optversion) << 16));
        put16(m, 0);
    }
    return m;
}

// Reads the question and the OPT record of a query; false when it cannot.
inline bool parse(const Bytes &b, Query *q) {
    if (b.size() < 12) return false;
    q->id = static_cast<uint16_t>((b[0] << 8) | b[1]);
    q->rd = (b[2] & 0x01) != 0;
    q->cd = (b[3] & 0x10) != 0;
    unsigned qd = (b[4] << 8) | b[5], ar = (b[10] << 8) | b[11];
    if (qd != 1) return false;
    size_t p = 12;
    std::string name;
    while (p < b.size() && b[p] != 0) {
        unsigned len = b[p++];
        if (p + len > b.size()) return false;
        for (unsigned i = 0; i < len; i++)
            name.push_back(static_cast<char>(std::tolower(b[p + i])));
        name.push_back('.');
        p += len;
    }
    if (name.empty()) name = ".";
    p++;
    if (p + 4 > b.size()) return false;
    q->name = name;
    q->type = static_cast<uint16_t>((b[p] << 8) | b[p + 1]);
    p += 4;
    // Only the additional section follows in a query.
    for (unsigned i = 0; i < ar && p + 11 <= b.size(); i++) {
        if (b[p] != 0) break;  // the OPT owner is the root; a TSIG is not looked at
        unsigned type = (b[p + 1] << 8) | b[p + 2];
        unsigned rdlen = (b[p + 9] << 8) | b[p + 10];
        if (type == 41) {
            q->opt = true;
            q->udpsize = static_cast<uint16_t>((b[p + 3] << 8) | b[p + 4]);
            size_t o = p + 11;
            while (o + 4 <= p + 11 + rdlen && o + 4 <= b.size()) {
                unsigned code = (b[o] << 8) | b[o + 1], olen = (b[o + 2] << 8) | b[o + 3];
                if (code == 3) q->nsid = true;
                o += 4 + olen;
            }
        }
        p += 11 + rdlen;
    }
    return true;
}

// One server: UDP and TCP on addr:port. The handler returns the reply, or
// nothing to stay silent.
struct Server {
    using Handler = std::function<std::optional<Reply>(const Query &)>;
    std::string addr;
    int ufd = -1, tfd = -1;
    Handler handler;
    std::mutex lock;
    std::vector<Query> log;

    // Extra replies sent before the real one, from the same socket or a
    // side socket (forgeries): each gets the query and returns bytes.
    std::function<void(Server &, const Query &, const sockaddr_in &)> before;
    int sidefd = -1;

    std::vector<Query> queries() {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
    size_t count(const std::string &name = "", uint16_t type = 0) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &q : log)
            if ((name.empty() || q.name == name) && (type == 0 || q.type == type)) n++;
        return n;
    }
    void sendudp(const Bytes &b, const sockaddr_in &to, int fd = -1) {
        (void)sendto(fd < 0 ? ufd : fd, b.data(), b.size(), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
};

// Servers on 127.0.0.2 and up, one port for all, served by one thread.
class Net {
   public:
    std::vector<std::unique_ptr<Server>> servers;
    uint16_t port = 0;
    // Held while a query is handled: tests change handlers and the data
    // they answer from under it (edit()).
    std::mutex script;
    template <typename F>
    void edit(F f) {
        std::lock_guard<std::mutex> g(script);
        f();
    }

    // Makes n servers; false when no shared free port was found.
    bool open(int n) {
        for (int attempt = 0; attempt < 50; attempt++) {
            close_all();
            bool ok = true;
            for (int i = 0; i < n && ok; i++) {
                auto s = std::make_unique<Server>();
                s->addr = "127.0.0." + std::to_string(i + 2);
                ok = bindone(*s, i == 0);
                servers.push_back(std::move(s));
            }
            if (ok) return true;
        }
        return false;
    }
    Server &operator[](size_t i) { return *servers[i]; }
    void start() {
        th = std::thread([this] { run(); });
    }
    void stop() {
        halt = true;
        if (th.joinable()) th.join();
    }
    ~Net() {
        stop();
        close_all();
    }

   private:
    std::thread th;
    std::atomic<bool> halt{false};

    void close_all() {
        for (auto &s : servers)
            for (int fd : {s->ufd, s->tfd, s->sidefd})
                if (fd >= 0) ::close(fd);
        servers.clear();
    }
    bool bindone(Server &s, bool first) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, s.addr.c_str(), &sa.sin_addr);
        sa.sin_port = htons(first ? 0 : port);
        s.ufd = socket(AF_INET, SOCK_DGRAM, 0);
        if (s.ufd < 0 || bind(s.ufd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
            return false;
        if (first) {
            socklen_t len = sizeof(sa);
            getsockname(s.ufd, reinterpret_cast<sockaddr *>(&sa), &len);
            port = ntohs(sa.sin_port);
        }
        s.tfd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s.tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (s.tfd < 0 || bind(s.tfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            listen(s.tfd, 8) != 0)
            return false;
        // A side socket on the same address and another port, for replies
        // that come from the wrong port.
        sockaddr_in side = sa;
        side.sin_port = 0;
        s.sidefd = socket(AF_INET, SOCK_DGRAM, 0);
        return s.sidefd >= 0 &&
               bind(s.sidefd, reinterpret_cast<sockaddr *>(&side), sizeof(side)) == 0;
    }
    void handle(Server &s, const Bytes &b, bool tcp, int cfd, const sockaddr_in &from) {
        // Handlers and the zone tables they read change only under script.
        std::lock_guard<std::mutex> g(script);
        Query q;
        if (!parse(b, &q)) return;
        q.tcp = tcp;
        q.raw = b;
        {
            std::lock_guard<std::mutex> g(s.lock);
            s.log.push_back(q);
        }
        if (!tcp && s.before) s.before(s, q, from);
        std::optional<Reply> r = s.handler ? s.handler(q) : std::nullopt;
        if (!r) return;
        Bytes out;
        if (r->raw) {
            out = *r->raw;
            if (out.size() >= 2) {
                out[0] = static_cast<uint8_t>(q.id >> 8);
                out[1] = static_cast<uint8_t>(q.id);
            }
        } else {
            out = render(q, *r);
        }
        if (tcp) {
            Bytes framed;
            put16(framed, static_cast<unsigned>(out.size()));
            framed.insert(framed.end(), out.begin(), out.end());
            (void)::send(cfd, framed.data(), framed.size(), MSG_NOSIGNAL);
        } else {
            s.sendudp(out, from);
        }
    }
    void run() {
        uint8_t buf[65536];
        while (!halt.load()) {
            std::vector<pollfd> fds;
            for (auto &s : servers) {
                fds.push_back({s->ufd, POLLIN, 0});
                fds.push_back({s->tfd, POLLIN, 0});
            }
            // The poll's bound only lets the thread notice `halt`.
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                Server &s = *servers[i / 2];
                if (i % 2 == 0) {
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    ssize_t n = recvfrom(s.ufd, buf, sizeof(buf), 0,
                                         reinterpret_cast<sockaddr *>(&from), &len);
                    if (n > 0) handle(s, Bytes(buf, buf + n), false, -1, from);
                } else {
                    int cfd = accept(s.tfd, nullptr, nullptr);
                    if (cfd < 0) continue;
                    timeval tv = {5, 0};
                    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                    uint8_t hdr[2];
                    if (recv(cfd, hdr, 2, MSG_WAITALL) == 2) {
                        size_t len = (hdr[0] << 8) | hdr[1];
                        Bytes m(len);
                        if (len > 0 &&
                            recv(cfd, m.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len))
                            handle(s, m, true, cfd, sockaddr_in{});
                    }
                    ::close(cfd);
                }
            }
        }
    }
};

}  // namespace scripted
