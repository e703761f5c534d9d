// A closed-loop UDP load generator for the responder benchmark: each thread
// owns several sockets (so that a server's per-worker sockets sharing one
// port all get traffic: the kernel picks a socket by the source), keeps a
// window of queries outstanding on each, and answers every batch of replies
// with the same number of new queries, reading and sending with
// multi-datagram calls. Replies are counted only inside the measured window.
//
// Given real queries, it sends them in turn, each with an id of its own, and
// counts only replies that answer them: the response bit, an id sent on that
// socket and the same question. Without them it sends one small DNS-like
// query and counts every reply.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace udp_loadgen {

// One query: its wire form (any id) and where its question ends.
struct Query {
    std::vector<unsigned char> wire;
    size_t qend = 0;
};

struct Config {
    sockaddr_in server{};
    int threads = 2;
    int sockets_per_thread = 16;
    int window = 32;          // queries outstanding per socket
    unsigned int qlen = 40;   // query length: a small DNS query
    double rate = 0;          // queries per second over all threads; 0: as fast as answered
    const std::vector<Query> *queries = nullptr;  // sent in turn; null: the small query
};

struct Totals {
    uint64_t replies = 0;  // replies read while counting
    uint64_t resent = 0;   // queries given up for lost and sent again
    uint64_t unmatched = 0;  // replies read that answer no query sent (real queries only)
};

class Generator {
public:
    explicit Generator(const Config &c) : cfg_(c) {}
    ~Generator() { stop(); }

    bool start() {
        for (int t = 0; t < cfg_.threads; t++) {
            auto *st = new ThreadState;
            for (int i = 0; i < cfg_.sockets_per_thread; i++) {
                int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                if (fd < 0) return false;
                sockaddr_in me{};
                me.sin_family = AF_INET;
                me.sin_addr.s_addr = cfg_.server.sin_addr.s_addr;
                if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0 ||
                    connect(fd, reinterpret_cast<const sockaddr *>(&cfg_.server),
                            sizeof(cfg_.server)) != 0)
                    return false;
                st->fds.push_back(fd);
            }
            st->socks.resize(st->fds.size());
            // Threads start at different places of the list, so that
            // together they keep its order of popularity.
            if (cfg_.queries != nullptr && !cfg_.queries->empty())
                st->next_query = (states_.size() * 7919) % cfg_.queries->size();
            states_.push_back(st);
        }
        for (ThreadState *st : states_) threads_.emplace_back([this, st] { run(st); });
        return true;
    }

    // Counting runs between these two calls.
    void begin_count() { counting_.store(true); }
    Totals end_count() {
        counting_.store(false);
        Totals t;
        for (ThreadState *st : states_) {
            t.replies += st->replies.exchange(0);
            t.resent += st->resent.exchange(0);
            t.unmatched += st->unmatched.exchange(0);
        }
        return t;
    }

    void stop() {
        done_.store(true);
        for (auto &th : threads_) th.join();
        threads_.clear();
        for (ThreadState *st : states_) {
            for (int fd : st->fds) close(fd);
            delete st;
        }
        states_.clear();
    }

private:
    static constexpr int kBatch = 64;
    // Outstanding real queries per socket are remembered by the low bits of
    // their id; the window is far smaller than this.
    static constexpr unsigned kSlots = 1024;

    struct SocketState {
        uint16_t next_id = 0;
        uint32_t sent[kSlots] = {};  // query index by id % kSlots
    };

    struct ThreadState {
        std::vector<int> fds;
        std::vector<SocketState> socks;
        size_t next_query = 0;  // this thread's place in the query list
        std::atomic<uint64_t> replies{0};
        std::atomic<uint64_t> resent{0};
        std::atomic<uint64_t> unmatched{0};
    };

    // Sends n of the real queries on socket i, each with the socket's next id.
    void send_real(ThreadState *st, size_t i, int n) {
        static thread_local unsigned char bufs[kBatch][512];
        mmsghdr mm[kBatch];
        iovec iov[kBatch];
        const std::vector<Query> &qs = *cfg_.queries;
        SocketState &ss = st->socks[i];
        while (n > 0) {
            int k = n < kBatch ? n : kBatch;
            for (int j = 0; j < k; j++) {
                const Query &q = qs[st->next_query];
                uint16_t id = ss.next_id++;
                ss.sent[id % kSlots] = uint32_t(st->next_query);
                if (++st->next_query == qs.size()) st->next_query = 0;
                size_t len = q.wire.size() < sizeof(bufs[j]) ? q.wire.size() : sizeof(bufs[j]);
                memcpy(bufs[j], q.wire.data(), len);
                bufs[j][0] = uint8_t(id >> 8);
                bufs[j][1] = uint8_t(id);
                iov[j] = {bufs[j], len};
                memset(&mm[j], 0, sizeof(mm[j]));
                mm[j].msg_hdr.msg_iov = &iov[j];
                mm[j].msg_hdr.msg_iovlen = 1;
            }
            int sent = 0;
            while (sent < k) {
                int r = sendmmsg(st->fds[i], mm + sent, unsigned(k - sent), 0);
                if (r <= 0) {
                    if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
                        return;
                    continue;
                }
                sent += r;
            }
            n -= k;
        }
    }

    // Whether a reply read on socket i answers a query sent there.
    bool answers(ThreadState *st, size_t i, const unsigned char *r, size_t len) const {
        if (len < 12 || (r[2] & 0x80) == 0 || r[4] != 0 || r[5] != 1) return false;
        uint16_t id = uint16_t(r[0] << 8 | r[1]);
        const Query &q = (*cfg_.queries)[st->socks[i].sent[id % kSlots]];
        return len >= q.qend && memcmp(r + 12, q.wire.data() + 12, q.qend - 12) == 0;
    }

    // Sends n queries on fd with one call (repeated while it sends short).
    void send_queries(int fd, int n, unsigned char *q) {
        mmsghdr mm[kBatch];
        iovec iov[kBatch];
        while (n > 0) {
            int k = n < kBatch ? n : kBatch;
            for (int i = 0; i < k; i++) {
                iov[i] = {q, cfg_.qlen};
                memset(&mm[i], 0, sizeof(mm[i]));
                mm[i].msg_hdr.msg_iov = &iov[i];
                mm[i].msg_hdr.msg_iovlen = 1;
            }
            int sent = sendmmsg(fd, mm, unsigned(k), 0);
            if (sent <= 0) {
                if (sent < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) return;
                continue;
            }
            n -= sent;
        }
    }

    void run(ThreadState *st) {
        using clock = std::chrono::steady_clock;
        size_t nfds = st->fds.size();
        // Queries each socket may send: replies come back as credit, and a
        // paced generator spends it no faster than its share of the rate.
        std::vector<int> owed(nfds, cfg_.window);
        std::vector<clock::time_point> last_reply(nfds, clock::now());
        std::vector<pollfd> pfds(nfds);
        unsigned char query[512];
        memset(query, 0, sizeof(query));
        // A DNS-like header: id, flags (recursion desired), one question.
        query[2] = 0x01;
        query[5] = 0x01;
        static thread_local unsigned char replies[kBatch][512];
        mmsghdr mm[kBatch];
        iovec iov[kBatch];
        for (size_t i = 0; i < nfds; i++) pfds[i] = {st->fds[i], POLLIN, 0};

        double per_thread = cfg_.rate / cfg_.threads;
        clock::time_point start = clock::now();
        uint64_t sent = 0;
        while (!done_.load(std::memory_order_relaxed)) {
            clock::time_point now = clock::now();
            // Spend the credit, within the pace.
            bool waiting = false;
            for (size_t i = 0; i < nfds; i++) {
                if (owed[i] == 0) continue;
                int n = owed[i];
                if (per_thread > 0) {
                    double allowed =
                        per_thread * std::chrono::duration<double>(now - start).count() -
                        double(sent);
                    if (allowed < 1) {
                        waiting = true;
                        break;
                    }
                    if (double(n) > allowed) n = int(allowed);
                }
                if (cfg_.queries != nullptr)
                    send_real(st, i, n);
                else
                    send_queries(st->fds[i], n, query);
                owed[i] -= n;
                sent += uint64_t(n);
                if (owed[i] > 0) waiting = true;
            }
            int ready = poll(pfds.data(), nfds, waiting ? 1 : 50);
            if (ready < 0) continue;
            now = clock::now();
            for (size_t i = 0; i < nfds; i++) {
                if ((pfds[i].revents & POLLIN) == 0) {
                    // Nothing back for a while with queries out: they were
                    // lost (the closed loop would otherwise stall).
                    int out = cfg_.window - owed[i];
                    if (out > 0 && now - last_reply[i] > std::chrono::milliseconds(300)) {
                        st->resent.fetch_add(uint64_t(out));
                        owed[i] = cfg_.window;
                        last_reply[i] = now;
                    }
                    continue;
                }
                for (int j = 0; j < kBatch; j++) {
                    iov[j] = {replies[j], sizeof(replies[j])};
                    memset(&mm[j], 0, sizeof(mm[j]));
                    mm[j].msg_hdr.msg_iov = &iov[j];
                    mm[j].msg_hdr.msg_iovlen = 1;
                }
                int got = recvmmsg(st->fds[i], mm, kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0) continue;
                last_reply[i] = now;
                int good = got;
                if (cfg_.queries != nullptr) {
                    good = 0;
                    for (int j = 0; j < got; j++)
                        if (answers(st, i, replies[j], mm[j].msg_len)) good++;
                }
                if (counting_.load(std::memory_order_relaxed)) {
                    st->replies.fetch_add(uint64_t(good), std::memory_order_relaxed);
                    if (got != good)
                        st->unmatched.fetch_add(uint64_t(got - good), std::memory_order_relaxed);
                }
                owed[i] += got;
                if (owed[i] > cfg_.window) owed[i] = cfg_.window;
            }
        }
    }

    Config cfg_;
    std::atomic<bool> done_{false};
    std::atomic<bool> counting_{false};
    std::vector<ThreadState *> states_;
    std::vector<std::thread> threads_;
};

// The raw responder: on a bound UDP socket, forever, a blocking recvmmsg of
// up to 64 datagrams, each sent back with the response bit set by one
// sendmmsg. What a server costs is read against this.
[[noreturn]] inline void raw_respond(int fd) {
    constexpr int kRawBatch = 64;
    constexpr unsigned kRoom = 512;
    static thread_local unsigned char buf[kRawBatch][kRoom];
    static thread_local sockaddr_storage from[kRawBatch];
    mmsghdr mm[kRawBatch];
    iovec iov[kRawBatch];
    for (;;) {
        for (int i = 0; i < kRawBatch; i++) {
            iov[i] = {buf[i], kRoom};
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_name = &from[i];
            mm[i].msg_hdr.msg_namelen = sizeof(from[i]);
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, mm, kRawBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        for (int i = 0; i < n; i++) {
            if (mm[i].msg_len > 2) buf[i][2] |= 0x80;
            iov[i].iov_len = mm[i].msg_len;
        }
        int off = 0;
        while (off < n) {
            int k = sendmmsg(fd, mm + off, unsigned(n - off), 0);
            if (k <= 0) break;
            off += k;
        }
    }
}

}  // namespace udp_loadgen
