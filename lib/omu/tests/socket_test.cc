// Tests of the socket manager and sockets: UDP and TCP exchanges over
// 127.0.0.1 and [::1] against peers made of plain system sockets, request
// queueing, truncation, packet information, cancellation and the counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>

#include "poll_peer.h"
#include "socket_peer.h"
#include "unix/socket_p.h"

namespace {

using namespace std::chrono_literals;

using socket_peer::collect;
using socket_peer::loopback;
using socket_peer::SEV;
using socket_peer::Waiter;

// A plain blocking system socket: the independent peer.
struct Peer {
    int fd = -1;
    // SO_RCVTIMEO bounds every receive on this socket to 10 seconds. A datagram or reply that does
    // not come then makes recv return -1, which fails the caller's check, instead of blocking the
    // test run for good.
    Peer(int pf, int type) {
        fd = socket(pf, type, 0);
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    // Port 0 lets the kernel pick a free port. The ASSERT returns from this helper alone, so on a
    // failure the calling test records a fatal failure but goes on with its next statement. The
    // same holds for sendto below.
    void bind_loopback(int pf) {
        omu_sockaddr_t sa;
        loopback(pf, &sa);
        ASSERT_EQ(bind(fd, &sa.type.sa, sa.length), 0);
    }
    void sendto(const void *p, size_t n, const omu_sockaddr_t &to) {
        // The leading :: is required, as the member of the same name hides the system call here. A
        // datagram goes out whole or not at all, so any count other than n is a failure; n of 0 is
        // valid and sends an empty datagram.
        ASSERT_EQ(::sendto(fd, p, n, 0, &to.type.sa, to.length), ssize_t(n));
    }
    // Returns what recvfrom returned, so -1 stands for an error or the timeout. The address in
    // *from is written on success alone; after a failure it holds whatever the caller left there.
    ssize_t recv(void *p, size_t n, omu_sockaddr_t *from = nullptr) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        ssize_t cc = recvfrom(fd, p, n, 0, reinterpret_cast<sockaddr *>(&ss), &len);
        if (from != nullptr && cc >= 0) {
            // The kernel fills len bytes, 16 for IPv4 and 28 for IPv6, and the rest of the address
            // union would otherwise keep stack contents. Clearing first gives the copied address
            // defined bytes throughout.
            memset(from, 0, sizeof(*from));
            memcpy(&from->type, &ss, len);
            from->length = len;
        }
        return cc;
    }
};

// Shared by count() below and by the back-off child. The dump callback writes here and not through
// its argument, so two dumps must not run at the same time.
uint64_t g_counts[omu_sockstatscounter_max];
void dumper(omu_statscounter_t c, uint64_t v, void *) { g_counts[c] = v; }

class SocketTest : public ::testing::Test {
protected:
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_stats_t *stats = nullptr;
    Waiter w;

    // The order follows the dependencies: the memory context first, as the managers and counters
    // are created from it, then the task manager before its task. The counters are attached before
    // any socket exists, because setstats is refused once the manager has sockets, as
    // ManagerDefaultsAndStatsPreconditions shows.
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 4, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socketmgr_create(mctx, &sockmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_stats_create(mctx, &stats, omu_sockstatscounter_max), OMU_R_SUCCESS);
        omu_socketmgr_setstats(sockmgr, stats);
    }
    // The socket manager's destroy waits for its last socket, so a socket still referenced here
    // would hold the teardown up. The memory context goes last, since the objects destroyed before
    // it were created from it.
    void TearDown() override {
        omu_task_detach(&task);
        omu_socketmgr_destroy(&sockmgr);
        omu_taskmgr_destroy(&taskmgr);
        omu_stats_detach(&stats);
        omu_mem_destroy(&mctx);
    }

    // Takes a fresh dump at each call and returns one entry of it. Clearing the array first makes
    // a counter the dump does not report read as 0 and not as the value of an earlier dump. The
    // counter must be below omu_sockstatscounter_max.
    uint64_t count(int counter) {
        memset(g_counts, 0, sizeof(g_counts));
        omu_stats_dump(stats, dumper, nullptr, OMU_STATSDUMP_ALL);
        return g_counts[counter];
    }

    // A socket bound to the loopback address of pf, port 0; its address in *local.
    omu_socket_t *make_bound(int pf, omu_sockettype_t type, omu_sockaddr_t *local) {
        // EXPECT is used because a function that returns a value cannot hold an ASSERT. The socket
        // is therefore handed back even when the bind or the name query failed. The caller owns
        // the reference and detaches it.
        omu_socket_t *sock = nullptr;
        EXPECT_EQ(omu_socket_create(sockmgr, pf, type, &sock), OMU_R_SUCCESS);
        omu_sockaddr_t sa;
        loopback(pf, &sa);
        EXPECT_EQ(omu_socket_bind(sock, &sa, 0), OMU_R_SUCCESS);
        // The bind asked for port 0, so the port the kernel chose is known only from here on.
        // Peers must send to *local and not to the address passed to the bind.
        EXPECT_EQ(omu_socket_getsockname(sock, local), OMU_R_SUCCESS);
        return sock;
    }

    // The next event, which must be of `type`.
    omu_event_t *next(omu_eventtype_t type) {
        // Null means that no event came within the waiter's time limit. An event of the wrong type
        // is recorded as a failure but still returned, so that the caller can look at it and free
        // it. Use pop directly where two events may come in either order.
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr);
        if (ev != nullptr) {
            EXPECT_EQ(ev->ev_type, type);
        }
        return ev;
    }

    // The pointer comes in by value, so the caller's own variable is not changed by the free and
    // must not be used afterwards.
    void free_event(omu_event_t *ev) { omu_event_free(&ev); }

    // A connected TCP pair: our accepted socket and the peer's descriptor.
    void tcp_pair(int pf, omu_socket_t **listener, omu_socket_t **accepted, Peer **peer) {
        // On success the caller owns three things: the listener, the accepted socket, which are
        // detached, and the Peer, which is deleted. An ASSERT that fails leaves this helper early
        // with some outputs unset, so callers check HasFatalFailure before they use them.
        omu_sockaddr_t local;
        *listener = make_bound(pf, omu_sockettype_tcp, &local);
        ASSERT_EQ(omu_socket_listen(*listener, 0), OMU_R_SUCCESS);
        ASSERT_EQ(omu_socket_accept(*listener, task, collect, &w), OMU_R_SUCCESS);
        *peer = new Peer(pf, SOCK_STREAM);
        // The connect blocks until the handshake is done, which the kernel completes from the
        // listen queue. It can return before our accept has run, so the accepted socket is known
        // only once the event has been popped.
        ASSERT_EQ(connect((*peer)->fd, &local.type.sa, local.length), 0);
        omu_event_t *ev = next(OMU_SOCKEVT_NEW_CONN);
        ASSERT_NE(ev, nullptr);
        auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
        ASSERT_EQ(nev->result, OMU_R_SUCCESS);
        ASSERT_NE(nev->newsocket, nullptr);
        EXPECT_EQ(ev->ev_sender, *listener);
        *accepted = nev->newsocket;
        free_event(ev);
    }
};

// ---- Manager ----

TEST_F(SocketTest, ManagerDefaultsAndStatsPreconditions) {
    unsigned int n = 0;
    ASSERT_EQ(omu_socketmgr_getmaxsockets(sockmgr, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 4096u);

    omu_socketmgr_t *small = nullptr;
    ASSERT_EQ(omu_socketmgr_create2(mctx, &small, 100), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socketmgr_getmaxsockets(small, &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 100u);
    omu_stats_t *wrong = nullptr;
    ASSERT_EQ(omu_stats_create(mctx, &wrong, 10), OMU_R_SUCCESS);
    // The death runs in a child process, so the abort there leaves this process's manager as it
    // was. In particular the small manager still has no counters when the check of its socket list
    // comes further down.
    EXPECT_DEATH(omu_socketmgr_setstats(small, wrong),
                 "omu_stats_ncounters\\(stats\\) == omu_sockstatscounter_max");
    // A second set, and a set after the first socket, are refused too.
    EXPECT_DEATH(omu_socketmgr_setstats(sockmgr, stats), "REQUIRE");
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(small, AF_INET, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    // This set has the full number of counters, unlike the 10 of the first one, so its size cannot
    // be the cause of the refusal. The pattern OMU_LIST_EMPTY pins the death on the socket that
    // exists.
    omu_stats_t *right = nullptr;
    ASSERT_EQ(omu_stats_create(mctx, &right, omu_sockstatscounter_max), OMU_R_SUCCESS);
    EXPECT_DEATH(omu_socketmgr_setstats(small, right), "OMU_LIST_EMPTY");
    // The socket has to go before the manager: the destroy waits for the last socket, and on this
    // single thread nobody else would release it.
    omu_socket_detach(&sock);
    omu_stats_detach(&right);
    omu_stats_detach(&wrong);
    omu_socketmgr_destroy(&small);
    EXPECT_EQ(small, nullptr);
}

// The destroy says in a debug line that sockets remain before it waits for
// them: the last socket goes only once that line is written, so the wait is
// always the one tried. The line comes through the library's log context,
// set here before any thread of the test runs and cleared after the last.
TEST(SocketDestroy, WaitsForTheLastSocket) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    char path[] = "/tmp/sockdestroy_XXXXXX";
    // mkstemp replaces the six X characters in place, which is why path is a writable array. The
    // final name is then used by the reader below and by the unlink at the end.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose at the end closes both and fd must not
    // be closed separately.
    FILE *stream = fdopen(fd, "w");
    ASSERT_NE(stream, nullptr);
    omu_log_t *lctx = nullptr;
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx, &lctx, &lcfg), OMU_R_SUCCESS);
    omu_logdestination_t dest{};
    dest.file.stream = stream;
    ASSERT_EQ(omu_log_createchannel(lcfg, "debug", OMU_LOG_TOFILEDESC, OMU_LOG_DYNAMIC, &dest, 0),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "debug", OMU_LOGCATEGORY_GENERAL, nullptr), OMU_R_SUCCESS);
    omu_log_setdebuglevel(lctx, 20);
    omu_log_setcontext(lctx);

    // Opens and reads the file afresh on each poll, through a stream separate from the logger's.
    // The chunks are joined before the search, so the phrase is found even if it straddles a
    // 4096-byte boundary. A file that cannot be opened counts as not yet written.
    auto said = [&] {
        std::FILE *in = std::fopen(path, "r");
        if (in == nullptr) return false;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) text.append(buf, n);
        std::fclose(in);
        return text.find("sockets exist") != std::string::npos;
    };
    omu_socketmgr_t *mgr = nullptr;
    ASSERT_EQ(omu_socketmgr_create(mctx, &mgr), OMU_R_SUCCESS);
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(mgr, AF_INET, omu_sockettype_tcp, &sock), OMU_R_SUCCESS);
    std::atomic<bool> waited{false}, detached{false};
    std::thread t([&] {
        // Bounded: without the line the socket still goes, and the check
        // below fails instead of the destroy hanging.
        waited = poll_peer::eventually(said);
        // The flag is set before the detach. The destroy can return as soon as the detach is done,
        // and a flag set after it could still be false when the main thread looks.
        detached = true;
        omu_socket_detach(&sock);
    });
    omu_socketmgr_destroy(&mgr);
    // This is read before the join on purpose: after the join the flag would be true even if the
    // destroy had returned without waiting for the socket.
    EXPECT_TRUE(detached.load());
    t.join();
    EXPECT_TRUE(waited.load()) << "the destroy never said it waits for a socket";

    // The context is taken away before the log it points to is destroyed, and the stream is closed
    // after that, because the log's channel writes to it.
    omu_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    std::fclose(stream);
    unlink(path);
    omu_mem_destroy(&mctx);
}

// The first memory the socket's destruction returns stands for that thread
// being preempted right there: the delay is the subject, and the check
// after it holds however long the thread is held up.
std::atomic<int> g_lowcalls{0};
// Only the first low-water call sleeps: the post-increment yields 0 once, then 1, 2 and so on.
// Later releases run at full speed, and the counter still tells the test that the delay took
// place.
void slow_low_water(void *, int mark) {
    if (mark == OMU_MEMWATER_LOW && g_lowcalls++ == 0) std::this_thread::sleep_for(300ms);
}

// The program may destroy the memory context as soon as the manager is
// gone: by then the last socket must be freed, not still on its way out.
TEST_F(SocketTest, DestroyReturnsAfterTheLastSocketIsFreed) {
    omu_mem_t *mctx2 = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx2), OMU_R_SUCCESS);
    omu_socketmgr_t *mgr = nullptr;
    ASSERT_EQ(omu_socketmgr_create(mctx2, &mgr), OMU_R_SUCCESS);
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(mgr, AF_INET, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    g_lowcalls = 0;
    // Both marks are set to the amount in use while the socket is alive. If that were 1000 bytes,
    // the first block of 200 given back would leave 800, below the low mark, and so call
    // slow_low_water in the detaching thread.
    size_t inuse = omu_mem_inuse(mctx2);
    omu_mem_setwater(mctx2, slow_low_water, nullptr, inuse, inuse);
    omu_mem_waterack(mctx2, OMU_MEMWATER_HIGH);
    std::thread t([&] { omu_socket_detach(&sock); });
    // Runs against the detach in the other thread, which sleeps 300 ms in the middle of its frees.
    // Had the destroy returned in that window, the rest of the socket's memory would still be
    // counted as in use by the next check.
    omu_socketmgr_destroy(&mgr);
    EXPECT_EQ(omu_mem_inuse(mctx2), 0u);
    t.join();
    // Without a low-water call there was no delay, and the zero reading above would prove little.
    // This confirms that the window was really held open.
    EXPECT_GE(g_lowcalls.load(), 1);
    omu_mem_setwater(mctx2, nullptr, nullptr, 0, 0);
    omu_mem_destroy(&mctx2);
}

// ---- UDP ----

struct Echo {
    // State of one echo server. The callbacks get it through raw pointers, so it must outlive the
    // pending receive and the sends. One buffer is enough because a single receive is outstanding
    // at a time. The counters are atomic as the task's callbacks write them and the test thread
    // reads them.
    omu_socket_t *sock;
    omu_task_t *task;
    unsigned char buf[600];
    std::atomic<int> received{0};
    std::atomic<int> sendfail{0};
    Waiter *done;
};

void echo_recv(omu_task_t *task, omu_event_t *ev);

// Queues the next receive into the shared buffer. Whatever the buffer held must have been copied
// out before, since a datagram can land in it as soon as this call is made.
void echo_arm(Echo *e) {
    omu_region_t r = {e->buf, sizeof(e->buf)};
    EXPECT_EQ(omu_socket_recv(e->sock, &r, 0, e->task, echo_recv, e), OMU_R_SUCCESS);
}

// Each reply's block starts with the echo's pointer, the payload after it.
void echo_sent(omu_task_t *, omu_event_t *ev) {
    // The region sent points into this block, so it can be freed no earlier than here, in the
    // send's completion. The echo pointer is read out first because it lives in the same memory.
    auto *block = static_cast<unsigned char *>(ev->ev_arg);
    Echo *e = *reinterpret_cast<Echo **>(block);
    if (SEV(ev)->result != OMU_R_SUCCESS) e->sendfail++;
    delete[] block;
    omu_event_free(&ev);
}

void echo_recv(omu_task_t *task, omu_event_t *ev) {
    auto *sev = SEV(ev);
    Echo *e = static_cast<Echo *>(ev->ev_arg);
    // A failed receive, in this test the cancelled one, goes to the waiter with its ownership and
    // the echo is not re-armed. That ends the chain and lets the test thread see the result.
    if (sev->result != OMU_R_SUCCESS) {
        e->done->push(ev);
        return;
    }
    e->received++;
    // The payload needs a copy of its own because the buffer is given to the next receive before
    // this send completes. With 8-byte pointers the longest payload here, 503 bytes, takes a block
    // of 511.
    auto *block = new unsigned char[sizeof(Echo *) + sev->n];
    *reinterpret_cast<Echo **>(block) = e;
    memcpy(block + sizeof(Echo *), e->buf, sev->n);
    omu_region_t r = {block + sizeof(Echo *), sev->n};
    // sev is the same memory as ev, so the sender's address is copied out before the event is
    // freed.
    omu_sockaddr_t to = sev->address;
    omu_event_free(&ev);
    // Re-armed before the echo goes out: once the peer has its last echo,
    // a receive is pending for the test to cancel.
    echo_arm(e);
    EXPECT_EQ(omu_socket_sendto(e->sock, &r, task, echo_sent, block, &to, nullptr), OMU_R_SUCCESS);
}

class UdpFamily : public SocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(UdpFamily, ThousandsOfDatagramsEchoed) {
    int pf = GetParam();
    omu_sockaddr_t local;
    Echo e;
    e.sock = make_bound(pf, omu_sockettype_udp, &local);
    e.task = task;
    e.done = &w;
    echo_arm(&e);

    Peer peer(pf, SOCK_DGRAM);
    peer.bind_loopback(pf);
    // UDP has no flow control, so the number of datagrams under way is limited. With at most 16 of
    // up to 503 bytes each, about 8 KB of payload is queued, well below the 32768 bytes a UDP
    // receive buffer has at least, and the loopback has no cause to drop one.
    constexpr int N = 3000, WINDOW = 16;
    int sent = 0, got = 0;
    std::vector<unsigned char> out(600), in(700);
    // Builds datagram seq: the number in the first 4 bytes, then a pattern derived from it, in a
    // length of 4 to 503. For seq 1203 the length is 4 + 203 = 207 and the byte at index 4 is 1207
    // modulo 256, which is 183. The same function makes the expected bytes.
    auto payload = [&](int seq, std::vector<unsigned char> &buf) {
        size_t len = 4 + size_t(seq % 500);
        memcpy(buf.data(), &seq, 4);
        for (size_t i = 4; i < len; i++) buf[i] = static_cast<unsigned char>(seq + i);
        return len;
    };
    std::vector<unsigned char> expect(600);
    while (got < N) {
        while (sent < N && sent - got < WINDOW) {
            size_t len = payload(sent, out);
            peer.sendto(out.data(), len, local);
            sent++;
        }
        omu_sockaddr_t from;
        ssize_t cc = peer.recv(in.data(), in.size(), &from);
        // Fewer than 4 bytes could not hold the sequence number read next. The -1 of a timed-out
        // receive fails here as well.
        ASSERT_GT(cc, 3) << "echo " << got << " lost";
        int seq;
        memcpy(&seq, in.data(), 4);
        // The expected datagram is rebuilt from the number the echo itself carries, so the replies
        // need not come back in the order they were sent.
        size_t len = payload(seq, expect);
        ASSERT_EQ(size_t(cc), len);
        ASSERT_EQ(memcmp(in.data(), expect.data(), len), 0);
        EXPECT_TRUE(omu_sockaddr_equal(&from, &local));
        got++;
    }
    // The exact count is settled at this point: echo_recv counts a datagram before it sends the
    // reply, and all N replies have been read.
    EXPECT_EQ(e.received.load(), N);

    omu_socket_cancel(e.sock, nullptr, OMU_SOCKET_CANCEL_RECV);
    // The cancelled receive belongs to the echo server, so its event comes through the failure
    // branch of echo_recv, which pushes it to the waiter.
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_CANCELED);
    EXPECT_STREQ(omu_result_totext(SEV(ev)->result), "operation canceled");
    free_event(ev);
    omu_socket_detach(&e.sock);

    bool v4 = pf == AF_INET;
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4open : omu_sockstatscounter_udp6open), 1u);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4recverr : omu_sockstatscounter_udp6recverr), 0u);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4senderr : omu_sockstatscounter_udp6senderr), 0u);
    // The close is counted when the watcher was asked to close the descriptor.
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4close : omu_sockstatscounter_udp6close), 1u);
    EXPECT_EQ(e.sendfail.load(), 0);
}

TEST_P(UdpFamily, TruncationEmptyDatagramsAndMaxudp) {
    int pf = GetParam();
    omu_sockaddr_t local;
    omu_socket_t *sock = make_bound(pf, omu_sockettype_udp, &local);
    Peer peer(pf, SOCK_DGRAM);
    peer.bind_loopback(pf);
    unsigned char big[1000];
    memset(big, 'x', sizeof(big));

    // A datagram longer than the space: the space is filled and flagged.
    unsigned char small[10];
    omu_region_t r = {small, sizeof(small)};
    ASSERT_EQ(omu_socket_recv(sock, &r, 0, task, collect, &w), OMU_R_SUCCESS);
    // Of the 100 bytes, 10 are stored and the other 90 are discarded with the datagram. They do
    // not turn up in the next receive, as they would on a stream.
    peer.sendto(big, 100, local);
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    EXPECT_EQ(SEV(ev)->n, 10u);
    EXPECT_NE(SEV(ev)->attributes & OMU_SOCKEVT_TRUNCATED, 0u);
    EXPECT_EQ(ev->ev_sender, sock);
    free_event(ev);

    // An empty datagram completes nothing; the next one does.
    unsigned char space[1000];
    omu_region_t r2 = {space, sizeof(space)};
    // Both datagrams are sent before the receive is requested, so the empty one is ahead in the
    // socket's queue and has to be passed over to reach the 3 bytes behind it.
    peer.sendto(big, 0, local);
    peer.sendto("abc", 3, local);
    ASSERT_EQ(omu_socket_recv(sock, &r2, 0, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 3u);
    EXPECT_EQ(SEV(ev)->attributes & OMU_SOCKEVT_TRUNCATED, 0u);
    free_event(ev);

    // With maxudp 512 a 513-byte datagram is dropped and 512 bytes pass.
    omu_socketmgr_maxudp(sockmgr, 512);
    // The longer datagram is first in the queue, and the 1000 bytes of space could hold either. A
    // count of 512 therefore shows that the first was dropped whole and not cut to the limit.
    peer.sendto(big, 513, local);
    peer.sendto(big, 512, local);
    ASSERT_EQ(omu_socket_recv(sock, &r2, 0, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 512u);
    free_event(ev);
    // The limit belongs to the manager and not to this socket, so it is put back to 0 here.
    omu_socketmgr_maxudp(sockmgr, 0);
    omu_socket_detach(&sock);
}

TEST_P(UdpFamily, ConnectedSocketReportsRefusalUnconnectedDoesNot) {
    int pf = GetParam();
    bool v4 = pf == AF_INET;
    // A port nobody listens on.
    omu_sockaddr_t closed;
    {
        // Borrows a port from the kernel and notes its address. The Peer's destructor closes the
        // socket at the end of the block, and from then on datagrams to that port are refused.
        Peer p(pf, SOCK_DGRAM);
        p.bind_loopback(pf);
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        getsockname(p.fd, reinterpret_cast<sockaddr *>(&ss), &len);
        memset(&closed, 0, sizeof(closed));
        memcpy(&closed.type, &ss, len);
        closed.length = len;
    }

    // Unconnected: the refusal of an earlier datagram does not end a receive.
    omu_sockaddr_t local;
    omu_socket_t *sock = make_bound(pf, omu_sockettype_udp, &local);
    // omu_region_t holds a non-const pointer, hence the cast of the literal. Such a region may be
    // used for sends alone, as writing to a string literal is undefined.
    omu_region_t r = {reinterpret_cast<unsigned char *>(const_cast<char *>("ping")), 4};
    ASSERT_EQ(omu_socket_sendto(sock, &r, task, collect, &w, &closed, nullptr), OMU_R_SUCCESS);
    omu_event_t *ev = next(OMU_SOCKEVT_SEND_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    free_event(ev);
    // The refusal of a datagram sent after it, on a socket of our own that
    // can see it, shows the loopback has handled this one's too.
    {
        Peer marker(pf, SOCK_DGRAM);
        ASSERT_EQ(connect(marker.fd, &closed.type.sa, closed.length), 0);
        ASSERT_EQ(send(marker.fd, "mark", 4, 0), 4);
        // A refusal is a pending error on the connected marker socket. poll reports errors even
        // when just POLLIN is asked for, so it returns 1, and the recv that follows fetches the
        // error as ECONNREFUSED.
        struct pollfd pfd = {marker.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "no refusal arrived";
        char b;
        EXPECT_EQ(recv(marker.fd, &b, 1, 0), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    unsigned char buf[100];
    omu_region_t rr = {buf, sizeof(buf)};
    ASSERT_EQ(omu_socket_recv(sock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    Peer peer(pf, SOCK_DGRAM);
    peer.bind_loopback(pf);
    peer.sendto("data", 4, local);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    EXPECT_EQ(SEV(ev)->n, 4u);
    free_event(ev);
    omu_socket_detach(&sock);

    // Connected: the receive ends with "connection refused" and counts.
    omu_socket_t *csock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_udp, &csock), OMU_R_SUCCESS);
    // Connecting a UDP socket just records the peer's address and sends no packet, so it succeeds
    // even though the port is closed. The refusal comes back after the first send and is then
    // reported to the receive.
    ASSERT_EQ(omu_socket_connect(csock, &closed, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_CONNECTED);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(reinterpret_cast<omu_socket_connev_t *>(ev)->result, OMU_R_SUCCESS);
    free_event(ev);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4connect : omu_sockstatscounter_udp6connect), 1u);
    ASSERT_EQ(omu_socket_send(csock, &r, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_SEND_DONE);
    ASSERT_NE(ev, nullptr);
    free_event(ev);
    ASSERT_EQ(omu_socket_recv(csock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_CONNREFUSED);
    EXPECT_STREQ(omu_result_totext(SEV(ev)->result), "connection refused");
    free_event(ev);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4recverr : omu_sockstatscounter_udp6recverr), 1u);
    omu_socket_detach(&csock);

    // Connected at once: the same peer and refusal, and no connect event
    // (one would be queued before the send's completion that comes first).
    ASSERT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_udp, &csock), OMU_R_SUCCESS);
    // Unlike omu_socket_connect, this takes no task, action or argument: the result is the return
    // value. The connect counter stands at 2 afterwards because the earlier connect of this test
    // went into the same set.
    ASSERT_EQ(omu__socket_connectnow(csock, &closed), OMU_R_SUCCESS);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_udp4connect : omu_sockstatscounter_udp6connect), 2u);
    omu_sockaddr_t peername;
    ASSERT_EQ(omu_socket_getpeername(csock, &peername), OMU_R_SUCCESS);
    EXPECT_TRUE(omu_sockaddr_equal(&peername, &closed));
    ASSERT_EQ(omu_socket_send(csock, &r, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_SEND_DONE);
    ASSERT_NE(ev, nullptr);
    free_event(ev);
    ASSERT_EQ(omu_socket_recv(csock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_CONNREFUSED);
    free_event(ev);
    omu_socket_detach(&csock);
}

// Events a caller keeps are used again and again; the address a datagram
// brings or goes to must be its own whatever the event held before, and a
// destination's bytes past its length must not be read as part of it.
TEST_P(UdpFamily, CallerEventsCarryEachDatagramsAddressOverWhatTheyHeld) {
    int pf = GetParam();
    omu_sockaddr_t local;
    omu_socket_t *sock = make_bound(pf, omu_sockettype_udp, &local);
    Peer peer(pf, SOCK_DGRAM);
    peer.bind_loopback(pf);
    omu_sockaddr_t paddr;
    {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        ASSERT_EQ(getsockname(peer.fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        memset(&paddr, 0, sizeof(paddr));
        memcpy(&paddr.type, &ss, len);
        paddr.length = len;
    }
    const unsigned int want_length =
        pf == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    ASSERT_EQ(paddr.length, want_length);

    // Both events belong to the test for the whole loop and are freed once after it. They are
    // allocated with the size of omu_socketevent_t, which the SEV cast relies on, and they deliver
    // to the same waiter as ordinary events.
    omu_event_t *rev = omu_event_allocate(mctx, nullptr, OMU_SOCKEVT_RECV_DONE, collect, &w,
                                          sizeof(omu_socketevent_t));
    omu_event_t *sev = omu_event_allocate(mctx, nullptr, OMU_SOCKEVT_SEND_DONE, collect, &w,
                                          sizeof(omu_socketevent_t));
    ASSERT_NE(rev, nullptr);
    ASSERT_NE(sev, nullptr);
    unsigned char buf[64];
    omu_region_t rr = {buf, sizeof(buf)};

    // Each round: the events' addresses filled with a pattern first, and the
    // destination given with a pattern past its length.
    const unsigned char patterns[] = {0x00, 0xa5, 0xff};
    for (unsigned char fill : patterns) {
        SCOPED_TRACE(int(fill));
        memset(&SEV(rev)->address, fill, sizeof(SEV(rev)->address));
        memset(&SEV(sev)->address, fill, sizeof(SEV(sev)->address));
        omu_sockaddr_t to;
        // The XOR gives the destination's spare bytes another value than the event's old contents:
        // 0x00 becomes 0x5a, 0xa5 becomes 0xff and 0xff becomes 0xa5. Bytes taken from either
        // place would thus be told apart.
        memset(&to, fill ^ 0x5a, sizeof(to));
        memcpy(&to.type, &paddr.type, paddr.length);
        to.length = paddr.length;
        // The memset has overwritten the link fields too, so they are initialised again before the
        // address is handed on.
        OMU_LINK_INIT(&to, link);

        ASSERT_EQ(omu_socket_recv2(sock, &rr, 1, task, SEV(rev), 0), OMU_R_SUCCESS);
        peer.sendto("ping", 4, local);
        omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
        // The completion must be the very event that was passed in. A different pointer would mean
        // that another event had been posted in its place.
        ASSERT_EQ(ev, rev);
        EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
        EXPECT_EQ(SEV(ev)->n, 4u);
        EXPECT_EQ(SEV(ev)->address.length, want_length);
        EXPECT_EQ(SEV(ev)->address.type.sa.sa_family, pf);
        EXPECT_TRUE(omu_sockaddr_equal(&SEV(ev)->address, &paddr));
        // A raw comparison over the whole length, 16 bytes for IPv4 and 28 for IPv6. For IPv4 it
        // includes the 8 padding bytes of sockaddr_in, where remains of the fill pattern would
        // show up.
        EXPECT_EQ(memcmp(&SEV(ev)->address.type, &paddr.type, want_length), 0);

        omu_region_t out = {reinterpret_cast<unsigned char *>(const_cast<char *>("pong")), 4};
        ASSERT_EQ(omu_socket_sendto2(sock, &out, task, &to, nullptr, SEV(sev), 0), OMU_R_SUCCESS);
        ev = next(OMU_SOCKEVT_SEND_DONE);
        ASSERT_EQ(ev, sev);
        EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
        EXPECT_EQ(SEV(ev)->address.length, want_length);
        EXPECT_TRUE(omu_sockaddr_equal(&SEV(ev)->address, &paddr));
        EXPECT_EQ(memcmp(&SEV(ev)->address.type, &paddr.type, want_length), 0);
        omu_sockaddr_t from;
        unsigned char in[16];
        ASSERT_EQ(peer.recv(in, sizeof(in), &from), 4) << "the reply went elsewhere";
        EXPECT_EQ(memcmp(in, "pong", 4), 0);
        EXPECT_TRUE(omu_sockaddr_equal(&from, &local));
    }
    omu_event_free(&rev);
    omu_event_free(&sev);
    omu_socket_detach(&sock);
}

// The generator makes the test names end in v4 or v6 in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Families, UdpFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "v4" : "v6"; });

TEST_F(SocketTest, Ipv6PacketInformationBothWays) {
    // A wildcard-bound socket learns each datagram's destination address.
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET6, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    omu_sockaddr_t any;
    omu_sockaddr_any6(&any);
    ASSERT_EQ(omu_socket_bind(sock, &any, 0), OMU_R_SUCCESS);
    omu_sockaddr_t local;
    ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
    omu_sockaddr_t dest;
    // The socket's own name is the wildcard address, so it is no use for comparing. The address
    // the peer sends to is ::1 combined with the port of the bound socket, and the reply has to
    // come from it.
    loopback(AF_INET6, &dest, omu_sockaddr_getport(&local));

    Peer peer(AF_INET6, SOCK_DGRAM);
    peer.bind_loopback(AF_INET6);
    peer.sendto("question", 8, dest);
    unsigned char buf[100];
    omu_region_t rr = {buf, sizeof(buf)};
    ASSERT_EQ(omu_socket_recv(sock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    omu_socketevent_t *sev = SEV(ev);
    ASSERT_NE(sev->attributes & OMU_SOCKEVT_HAS_PKTINFO, 0u);
    EXPECT_EQ(memcmp(&sev->pktinfo.ipi6_addr, &in6addr_loopback, 16), 0);
    EXPECT_EQ(sev->pktinfo.ipi6_ifindex, if_nametoindex("lo"));
    EXPECT_EQ(sev->attributes & OMU_SOCKEVT_MULTICAST_DEST, 0u);
    EXPECT_EQ(sev->attributes & OMU_SOCKEVT_CTL_TRUNCATED, 0u);

    // The reply names its source through packet information.
    struct in6_pktinfo pi = sev->pktinfo;
    omu_sockaddr_t back = sev->address;
    free_event(ev);
    omu_region_t r = {reinterpret_cast<unsigned char *>(const_cast<char *>("answer")), 6};
    ASSERT_EQ(omu_socket_sendto(sock, &r, task, collect, &w, &back, &pi), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_SEND_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    EXPECT_NE(SEV(ev)->attributes & OMU_SOCKEVT_HAS_PKTINFO, 0u);
    // ::1 is neither link- nor site-local: the interface is left to the system.
    EXPECT_EQ(SEV(ev)->pktinfo.ipi6_ifindex, 0u);
    free_event(ev);
    char in[16];
    omu_sockaddr_t from;
    ASSERT_EQ(peer.recv(in, sizeof(in), &from), 6);
    // The socket is bound to the wildcard address, so its name fixes only the port. The reply's
    // source matches the address the question was sent to.
    EXPECT_TRUE(omu_sockaddr_equal(&from, &dest));
    omu_socket_detach(&sock);
}

// The index of an interface that is up and can loop multicast back, or 0.
unsigned int multicast_ifindex() {
    // The array ends with an entry whose index is 0, and the first interface that is both up and
    // capable of multicast is taken. The socket is just a handle for the ioctl; if it could not be
    // opened, each query fails and the result is 0.
    struct if_nameindex *list = if_nameindex();
    if (list == nullptr) return 0;
    unsigned int found = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    for (struct if_nameindex *p = list; p->if_index != 0 && found == 0; p++) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        // Copying at most IFNAMSIZ - 1 characters into the cleared structure leaves the last byte
        // zero, so the name is terminated even at full length.
        strncpy(ifr.ifr_name, p->if_name, IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0 &&
            (ifr.ifr_flags & IFF_MULTICAST) != 0)
            found = p->if_index;
    }
    close(fd);
    if_freenameindex(list);
    return found;
}

// The multicast mark describes the datagram that completes the receive.
// Interface-local multicast (ff01::1, RFC 4291 section 2.7) is looped back
// inside the host and never put on a link.
TEST_F(SocketTest, MulticastMarkBelongsToTheDatagramDelivered) {
    unsigned int ifindex = multicast_ifindex();
    if (ifindex == 0) GTEST_SKIP() << "no interface that loops multicast back";
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET6, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    omu_sockaddr_t any, local, unicast, group;
    omu_sockaddr_any6(&any);
    ASSERT_EQ(omu_socket_bind(sock, &any, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_getsockname(sock, &local), OMU_R_SUCCESS);
    in_port_t port = omu_sockaddr_getport(&local);
    loopback(AF_INET6, &unicast, port);
    struct in6_addr g;
    ASSERT_EQ(inet_pton(AF_INET6, "ff01::1", &g), 1);
    omu_sockaddr_fromin6(&group, &g, port);
    // An ff01:: address means something only together with an interface, so the destination
    // carries the index as its scope.
    group.type.sin6.sin6_scope_id = ifindex;

    Peer peer(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(setsockopt(peer.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)), 0);
    // Polls the descriptor inside our own socket, which shows that a datagram has arrived without
    // taking it out. No receive has been requested yet, so it stays queued for the one below.
    struct pollfd pfd = {omu__socket_impl(sock)->fd, POLLIN, 0};
    if (::sendto(peer.fd, "m", 1, 0, &group.type.sa, group.length) != 1 || poll(&pfd, 1, 2000) != 1)
        GTEST_SKIP() << "interface-local multicast is not looped back here";

    unsigned char buf[16];
    omu_region_t rr = {buf, sizeof(buf)};
    ASSERT_EQ(omu_socket_recv(sock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 1u);
    EXPECT_NE(SEV(ev)->attributes & OMU_SOCKEVT_HAS_PKTINFO, 0u);
    EXPECT_NE(SEV(ev)->attributes & OMU_SOCKEVT_MULTICAST_DEST, 0u);
    EXPECT_EQ(memcmp(&SEV(ev)->pktinfo.ipi6_addr, &g, 16), 0);
    free_event(ev);

    // An empty datagram to the group completes nothing; the unicast one
    // behind it completes the receive and is not marked multicast.
    ASSERT_EQ(::sendto(peer.fd, "", 0, 0, &group.type.sa, group.length), 0);
    // Waits until the empty datagram is queued before the unicast one is sent, so that their order
    // is certain and the receive meets the multicast one first.
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    peer.sendto("u", 1, unicast);
    ASSERT_EQ(omu_socket_recv(sock, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 1u);
    EXPECT_EQ(buf[0], 'u');
    EXPECT_NE(SEV(ev)->attributes & OMU_SOCKEVT_HAS_PKTINFO, 0u);
    EXPECT_EQ(memcmp(&SEV(ev)->pktinfo.ipi6_addr, &in6addr_loopback, 16), 0);
    // The receive has passed over a multicast datagram on its way to this one, and the mark of
    // that first read must not remain in the event.
    EXPECT_EQ(SEV(ev)->attributes & OMU_SOCKEVT_MULTICAST_DEST, 0u);
    free_event(ev);
    omu_socket_detach(&sock);
}

std::string g_unexpected;
// Appends each formatted message with a newline. The buffer holds 511 characters and the
// terminator, so a longer message is cut.
void capture_unexpected(const char *, int, const char *format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, args);
    g_unexpected += buf;
    g_unexpected += "\n";
}

TEST_F(SocketTest, EmptySendCountsAnErrorAndSucceeds) {
    omu_sockaddr_t local;
    omu_socket_t *sock = make_bound(AF_INET, omu_sockettype_udp, &local);
    g_unexpected.clear();
    omu_error_setunexpected(capture_unexpected);
    // The length is 0, so the base is just some valid address and no byte of it is sent.
    omu_region_t r = {reinterpret_cast<unsigned char *>(&local), 0};
    ASSERT_EQ(omu_socket_sendto(sock, &r, task, collect, &w, &local, nullptr), OMU_R_SUCCESS);
    omu_event_t *ev = next(OMU_SOCKEVT_SEND_DONE);
    // The handler is global, so it is removed before the ASSERT below can leave the test and let
    // later tests write into this string. By now the completion has been popped, so the send that
    // reports the message is over.
    omu_error_setunexpected(nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    EXPECT_EQ(SEV(ev)->n, 0u);
    free_event(ev);
    EXPECT_NE(g_unexpected.find("doio_send: send() returned 0"), std::string::npos);
    EXPECT_EQ(count(omu_sockstatscounter_udp4senderr), 1u);
    omu_socket_detach(&sock);
}

TEST_F(SocketTest, ImmediateRequestsWithCallerEvents) {
    omu_sockaddr_t local;
    omu_socket_t *sock = make_bound(AF_INET, omu_sockettype_udp, &local);
    Peer peer(AF_INET, SOCK_DGRAM);
    peer.bind_loopback(AF_INET);
    omu_event_t *mine = omu_event_allocate(mctx, nullptr, OMU_SOCKEVT_RECV_DONE, collect, &w,
                                           sizeof(omu_socketevent_t));
    ASSERT_NE(mine, nullptr);
    unsigned char buf[64];
    omu_region_t rr = {buf, sizeof(buf)};

    // With data waiting: done inline, nothing posted.
    peer.sendto("now", 3, local);
    {
        // Waits until the kernel has the datagram, reading nothing. Without it the immediate
        // receive might find the socket idle and return OMU_R_INPROGRESS.
        struct pollfd pfd = {omu__socket_impl(sock)->fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the datagram never arrived";
    }
    // On OMU_R_SUCCESS the event has been filled in but not posted, so the test still holds it and
    // can pass it in again. After OMU_R_INPROGRESS it must be left alone until the waiter returns
    // it.
    ASSERT_EQ(omu_socket_recv2(sock, &rr, 0, task, SEV(mine), OMU_SOCKIO_IMMEDIATE),
              OMU_R_SUCCESS);
    EXPECT_EQ(SEV(mine)->result, OMU_R_SUCCESS);
    EXPECT_EQ(SEV(mine)->n, 3u);

    // Idle: "operation in progress", posted later.
    ASSERT_EQ(omu_socket_recv2(sock, &rr, 0, task, SEV(mine), OMU_SOCKIO_IMMEDIATE),
              OMU_R_INPROGRESS);
    peer.sendto("later", 5, local);
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_EQ(ev, mine);
    EXPECT_EQ(SEV(ev)->n, 5u);
    EXPECT_EQ(memcmp(buf, "later", 5), 0);
    EXPECT_EQ(w.pop(50ms), nullptr);  // posted exactly once
    omu_event_free(&mine);
    omu_socket_detach(&sock);
}

// ---- TCP ----

class TcpFamily : public SocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(TcpFamily, MinimumsEndOfFileAndBufferLists) {
    int pf = GetParam();
    omu_socket_t *listener = nullptr, *conn = nullptr;
    Peer *peer = nullptr;
    tcp_pair(pf, &listener, &conn, &peer);
    ASSERT_FALSE(HasFatalFailure());
    omu_sockaddr_t peeraddr;
    EXPECT_EQ(omu_socket_getpeername(conn, &peeraddr), OMU_R_SUCCESS);
    EXPECT_TRUE(omu_socket_isbound(conn));
    EXPECT_EQ(count(pf == AF_INET ? omu_sockstatscounter_tcp4accept
                                  : omu_sockstatscounter_tcp6accept),
              1u);

    // minimum 0 into 100 bytes: only the whole region completes it.
    unsigned char buf[100];
    omu_region_t rr = {buf, sizeof(buf)};
    ASSERT_EQ(omu_socket_recv(conn, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    std::vector<unsigned char> data(100);
    // Neighbouring bytes differ by 7 modulo 256, and no value repeats within the 100, so a second
    // part stored at the wrong offset would be noticed. The byte at index 40, where it starts, is
    // 280 - 256 = 24.
    for (int i = 0; i < 100; i++) data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(send(peer->fd, data.data(), 40, 0), 40);
    EXPECT_EQ(w.pop(200ms), nullptr);
    ASSERT_EQ(send(peer->fd, data.data() + 40, 60, 0), 60);
    omu_event_t *ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
    EXPECT_EQ(SEV(ev)->n, 100u);
    EXPECT_EQ(memcmp(buf, data.data(), 100), 0);
    EXPECT_TRUE(omu_sockaddr_equal(&SEV(ev)->address, &peeraddr));
    free_event(ev);

    // minimum 2: done as soon as two bytes are there.
    ASSERT_EQ(omu_socket_recv(conn, &rr, 2, task, collect, &w), OMU_R_SUCCESS);
    ASSERT_EQ(send(peer->fd, "hello", 5, 0), 5);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_GE(SEV(ev)->n, 2u);
    unsigned int got = SEV(ev)->n;
    free_event(ev);
    // The minimum of 2 may be met by a part of "hello". The rest is read here, for example with a
    // minimum of 2 after 3 bytes, because bytes left in the stream would come before the data of
    // the scatter receive below.
    if (got < 5) {
        ASSERT_EQ(omu_socket_recv(conn, &rr, 5 - got, task, collect, &w), OMU_R_SUCCESS);
        ev = next(OMU_SOCKEVT_RECV_DONE);
        ASSERT_NE(ev, nullptr);
        free_event(ev);
    }

    // Buffer lists both ways: our gather send, the peer reads it whole.
    unsigned char b1[3], b2[4];
    omu_buffer_t bufs[2];
    omu_buffer_init(&bufs[0], b1, sizeof(b1));
    omu_buffer_init(&bufs[1], b2, sizeof(b2));
    omu_buffer_putmem(&bufs[0], reinterpret_cast<const unsigned char *>("abc"), 3);
    omu_buffer_putmem(&bufs[1], reinterpret_cast<const unsigned char *>("defg"), 4);
    omu_bufferlist_t list;
    OMU_LIST_INIT(list);
    OMU_LIST_APPEND(list, &bufs[0], link);
    OMU_LIST_APPEND(list, &bufs[1], link);
    ASSERT_EQ(omu_socket_sendv(conn, &list, task, collect, &w), OMU_R_SUCCESS);
    // The call has taken the buffers off the caller's list. They come back on the completion
    // event's bufferlist.
    EXPECT_TRUE(OMU_LIST_EMPTY(list));
    ev = next(OMU_SOCKEVT_SEND_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 7u);
    // The buffers are on this test's stack and are used again below, so each is unlinked from the
    // event's list before the event is freed.
    while (!OMU_LIST_EMPTY(SEV(ev)->bufferlist)) {
        omu_buffer_t *b = OMU_LIST_HEAD(SEV(ev)->bufferlist);
        OMU_LIST_UNLINK(SEV(ev)->bufferlist, b, link);
    }
    free_event(ev);
    char seven[8] = {};
    size_t have = 0;
    // A stream may hand over the 7 bytes in pieces, so the read continues until all are there. The
    // eighth byte of the array stays 0 and ends the string for the comparison.
    while (have < 7) {
        ssize_t cc = recv(peer->fd, seven + have, 7 - have, 0);
        ASSERT_GT(cc, 0);
        have += size_t(cc);
    }
    EXPECT_STREQ(seven, "abcdefg");

    // Our scatter receive fills the buffers' available space in order.
    omu_buffer_init(&bufs[0], b1, sizeof(b1));
    omu_buffer_init(&bufs[1], b2, sizeof(b2));
    OMU_LIST_APPEND(list, &bufs[0], link);
    OMU_LIST_APPEND(list, &bufs[1], link);
    ASSERT_EQ(omu_socket_recvv(conn, &list, 0, task, collect, &w), OMU_R_SUCCESS);
    EXPECT_TRUE(OMU_LIST_EMPTY(list));
    ASSERT_EQ(send(peer->fd, "1234567", 7, 0), 7);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->n, 7u);
    EXPECT_EQ(bufs[0].used, 3u);
    EXPECT_EQ(bufs[1].used, 4u);
    EXPECT_EQ(memcmp(b1, "123", 3), 0);
    EXPECT_EQ(memcmp(b2, "4567", 4), 0);
    while (!OMU_LIST_EMPTY(SEV(ev)->bufferlist)) {
        omu_buffer_t *b = OMU_LIST_HEAD(SEV(ev)->bufferlist);
        OMU_LIST_UNLINK(SEV(ev)->bufferlist, b, link);
    }
    free_event(ev);

    // The peer closing ends every queued receive, oldest first.
    omu_event_t *first = nullptr;
    ASSERT_EQ(omu_socket_recv(conn, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_recv(conn, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    // Deleting the Peer closes its descriptor, which ends the stream. Both receives can share the
    // buffer because no data is sent after they are queued.
    delete peer;
    first = next(OMU_SOCKEVT_RECV_DONE);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(first)->result, OMU_R_EOF);
    EXPECT_EQ(SEV(ev)->result, OMU_R_EOF);
    EXPECT_STREQ(omu_result_totext(SEV(ev)->result), "end of file");
    free_event(first);
    free_event(ev);

    omu_socket_detach(&conn);
    omu_socket_detach(&listener);
}

TEST_P(TcpFamily, ConnectAcceptAndCancel) {
    int pf = GetParam();
    bool v4 = pf == AF_INET;
    omu_sockaddr_t local;
    omu_socket_t *listener = make_bound(pf, omu_sockettype_tcp, &local);
    ASSERT_EQ(omu_socket_listen(listener, 0), OMU_R_SUCCESS);

    // A cancelled accept brings no socket; the listener keeps listening.
    ASSERT_EQ(omu_socket_accept(listener, task, collect, &w), OMU_R_SUCCESS);
    omu_socket_cancel(listener, task, OMU_SOCKET_CANCEL_ACCEPT);
    omu_event_t *ev = next(OMU_SOCKEVT_NEW_CONN);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(reinterpret_cast<omu_socket_newconnev_t *>(ev)->result, OMU_R_CANCELED);
    EXPECT_EQ(reinterpret_cast<omu_socket_newconnev_t *>(ev)->newsocket, nullptr);
    free_event(ev);

    // Both ends ours.
    ASSERT_EQ(omu_socket_accept(listener, task, collect, &w), OMU_R_SUCCESS);
    omu_socket_t *client = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_tcp, &client), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_connect(client, &local, task, collect, &w), OMU_R_SUCCESS);
    omu_socket_t *server = nullptr;
    bool connected = false;
    // The connect and the accept finish independently, so their events can come in either order
    // and are told apart by type. That is why pop is used and not next.
    for (int i = 0; i < 2; i++) {
        ev = w.pop();
        ASSERT_NE(ev, nullptr);
        if (ev->ev_type == OMU_SOCKEVT_CONNECTED) {
            EXPECT_EQ(reinterpret_cast<omu_socket_connev_t *>(ev)->result, OMU_R_SUCCESS);
            EXPECT_EQ(ev->ev_sender, client);
            connected = true;
        } else {
            ASSERT_EQ(ev->ev_type, OMU_SOCKEVT_NEW_CONN);
            server = reinterpret_cast<omu_socket_newconnev_t *>(ev)->newsocket;
        }
        free_event(ev);
    }
    ASSERT_TRUE(connected);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_tcp4connect : omu_sockstatscounter_tcp6connect), 1u);

    omu_region_t r = {reinterpret_cast<unsigned char *>(const_cast<char *>("over")), 4};
    ASSERT_EQ(omu_socket_send(client, &r, task, collect, &w), OMU_R_SUCCESS);
    unsigned char buf[4];
    omu_region_t rr = {buf, 4};
    ASSERT_EQ(omu_socket_recv(server, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    // The send's and the receive's completions also come in either order, but both must report
    // success and 4 bytes, so one check serves for both.
    for (int i = 0; i < 2; i++) {
        ev = w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
        EXPECT_EQ(SEV(ev)->n, 4u);
        free_event(ev);
    }
    EXPECT_EQ(memcmp(buf, "over", 4), 0);

    // A waiting receive cancelled by its task.
    ASSERT_EQ(omu_socket_recv(server, &rr, 0, task, collect, &w), OMU_R_SUCCESS);
    omu_socket_cancel(server, task, OMU_SOCKET_CANCEL_ALL);
    ev = next(OMU_SOCKEVT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(SEV(ev)->result, OMU_R_CANCELED);
    EXPECT_STREQ(omu_result_totext(SEV(ev)->result), "operation canceled");
    free_event(ev);

    omu_socket_detach(&server);
    omu_socket_detach(&client);
    omu_socket_detach(&listener);
    // The three are the server, the client and the listener. The accepted socket is counted like
    // those that were created.
    EXPECT_EQ(count(v4 ? omu_sockstatscounter_tcp4close : omu_sockstatscounter_tcp6close), 3u);
}

TEST_P(TcpFamily, RefusedConnectIsAnEvent) {
    int pf = GetParam();
    omu_sockaddr_t closed;
    {
        omu_socket_t *probe = make_bound(pf, omu_sockettype_tcp, &closed);
        omu_socket_detach(&probe);
    }
    // The probe's descriptor is closed (and its port free) once counted.
    ASSERT_TRUE(poll_peer::eventually([&] {
        // The fixture's counters start from zero and the probe is the first socket of this test,
        // so a count of 1 can only be its close.
        return count(pf == AF_INET ? omu_sockstatscounter_tcp4close
                                   : omu_sockstatscounter_tcp6close) == 1;
    })) << "the probe was never closed";
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_tcp, &sock), OMU_R_SUCCESS);
    // Success here means that the attempt was started. The refusal is delivered as the result of
    // the connect event.
    ASSERT_EQ(omu_socket_connect(sock, &closed, task, collect, &w), OMU_R_SUCCESS);
    omu_event_t *ev = next(OMU_SOCKEVT_CONNECTED);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(reinterpret_cast<omu_socket_connev_t *>(ev)->result, OMU_R_CONNREFUSED);
    EXPECT_STREQ(omu_result_totext(reinterpret_cast<omu_socket_connev_t *>(ev)->result),
                 "connection refused");
    EXPECT_EQ(ev->ev_sender, sock);
    free_event(ev);
    EXPECT_EQ(count(pf == AF_INET ? omu_sockstatscounter_tcp4connectfail
                                  : omu_sockstatscounter_tcp6connectfail),
              1u);
    omu_sockaddr_t peer;
    EXPECT_EQ(omu_socket_getpeername(sock, &peer), OMU_R_NOTCONNECTED);
    omu_socket_detach(&sock);
}

// Both ends ours, both streaming at once: every descriptor is watched for
// reading and writing together, and the workers' re-arms of one direction
// race the watcher's handling of reports for the other. A lost or stale
// registration stalls the exchange; a doubled report corrupts or reorders
// it.
TEST_P(TcpFamily, FullDuplexStreamsUnderBackpressure) {
    int pf = GetParam();
    omu_sockaddr_t local;
    omu_socket_t *listener = make_bound(pf, omu_sockettype_tcp, &local);
    ASSERT_EQ(omu_socket_listen(listener, 0), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_accept(listener, task, collect, &w), OMU_R_SUCCESS);
    omu_socket_t *end[2] = {nullptr, nullptr};
    ASSERT_EQ(omu_socket_create(sockmgr, pf, omu_sockettype_tcp, &end[0]), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_connect(end[0], &local, task, collect, &w), OMU_R_SUCCESS);
    for (int i = 0; i < 2; i++) {
        omu_event_t *ev = w.pop();
        ASSERT_NE(ev, nullptr);
        if (ev->ev_type == OMU_SOCKEVT_CONNECTED) {
            EXPECT_EQ(reinterpret_cast<omu_socket_connev_t *>(ev)->result, OMU_R_SUCCESS);
        } else {
            ASSERT_EQ(ev->ev_type, OMU_SOCKEVT_NEW_CONN);
            end[1] = reinterpret_cast<omu_socket_newconnev_t *>(ev)->newsocket;
        }
        free_event(ev);
    }
    ASSERT_NE(end[1], nullptr);

    // Far more than the loopback buffers hold, so that sends wait for room
    // while receives wait for data, on both descriptors.
    constexpr size_t TOTAL = 4u << 20, CHUNK = 128u << 10, RECVSIZE = 64u << 10;
    // Each end keeps up to 4 chunks, 512 KB, queued. TOTAL is 32 whole chunks: 4 are sent at the
    // start and 28 as earlier ones complete. Because TOTAL is a multiple of CHUNK, sent lands
    // exactly on it and no region runs past the buffer.
    constexpr int QUEUED_SENDS = 4;
    // The byte expected at offset i of the stream sent by end `from`. The factor 31 alone repeats
    // every 256 bytes, so i >> 12 adds 1 for every 4096 and exposes displaced blocks: offset 0
    // gives 0 and offset 4096 gives 1. The 101 separates the directions.
    auto pattern = [](int from, size_t i) {
        return static_cast<unsigned char>(i * 31 + size_t(from) * 101 + (i >> 12));
    };
    std::vector<unsigned char> out[2], in[2];
    size_t sent[2] = {0, 0}, acked[2] = {0, 0}, got[2] = {0, 0};
    for (int e = 0; e < 2; e++) {
        out[e].resize(TOTAL);
        for (size_t i = 0; i < TOTAL; i++) out[e][i] = pattern(e, i);
        in[e].resize(RECVSIZE);
    }
    // sent counts what has been queued and moves on before the completion, so successive calls
    // send adjacent chunks. The data stays untouched in out, since the queued regions point into
    // it.
    auto send_next = [&](int e) {
        omu_region_t r = {out[e].data() + sent[e], unsigned(CHUNK)};
        sent[e] += CHUNK;
        return omu_socket_send(end[e], &r, task, collect, &w);
    };
    // Each end has one receive buffer, so a new receive may be queued only after the bytes of the
    // last one have been compared. The minimum of 1 completes it with whatever has arrived.
    auto recv_next = [&](int e) {
        omu_region_t r = {in[e].data(), unsigned(RECVSIZE)};
        return omu_socket_recv(end[e], &r, 1, task, collect, &w);
    };
    for (int e = 0; e < 2; e++) {
        ASSERT_EQ(recv_next(e), OMU_R_SUCCESS);
        for (int k = 0; k < QUEUED_SENDS; k++) {
            ASSERT_EQ(send_next(e), OMU_R_SUCCESS);
        }
    }

    while (acked[0] < TOTAL || acked[1] < TOTAL || got[0] < TOTAL || got[1] < TOTAL) {
        omu_event_t *ev = w.pop();
        ASSERT_NE(ev, nullptr) << "stalled: acked " << acked[0] << "/" << acked[1] << ", got "
                               << got[0] << "/" << got[1];
        int e = ev->ev_sender == end[0] ? 0 : 1;
        // Anything that is not end[0] was taken for end[1] above; this catches an event from some
        // third socket.
        ASSERT_EQ(ev->ev_sender, end[e]);
        ASSERT_EQ(SEV(ev)->result, OMU_R_SUCCESS);
        unsigned int n = SEV(ev)->n;
        omu_eventtype_t type = ev->ev_type;
        free_event(ev);
        if (type == OMU_SOCKEVT_SEND_DONE) {
            // A send completes when its whole chunk has been taken, however many partial writes
            // that needed. A smaller count would leave a gap in the stream.
            ASSERT_EQ(n, CHUNK);
            acked[e] += n;
            if (sent[e] < TOTAL) {
                ASSERT_EQ(send_next(e), OMU_R_SUCCESS);
            }
        } else {
            ASSERT_EQ(type, OMU_SOCKEVT_RECV_DONE);
            ASSERT_GT(n, 0u);
            // Keeps the comparison inside the stream. What end e receives was sent by the other
            // end, hence 1 - e in the expected pattern.
            ASSERT_LE(got[e] + n, TOTAL);
            for (unsigned int i = 0; i < n; i++)
                ASSERT_EQ(in[e][i], pattern(1 - e, got[e] + i)) << "at " << got[e] + i;
            got[e] += n;
            if (got[e] < TOTAL) {
                ASSERT_EQ(recv_next(e), OMU_R_SUCCESS);
            }
        }
    }
    EXPECT_EQ(w.pop(50ms), nullptr);  // nothing posted twice

    omu_socket_detach(&end[0]);
    omu_socket_detach(&end[1]);
    omu_socket_detach(&listener);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "v4" : "v6"; });

TEST_F(SocketTest, MulticastConnectIsRefusedAtOnce) {
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    omu_sockaddr_t mc;
    struct in_addr in;
    inet_pton(AF_INET, "224.0.0.1", &in);
    omu_sockaddr_fromin(&mc, &in, 53);
    // The refusal is the return value of the call, and no event follows, which the short wait
    // below confirms.
    EXPECT_EQ(omu_socket_connect(sock, &mc, task, collect, &w), OMU_R_MULTICAST);
    EXPECT_EQ(omu__socket_connectnow(sock, &mc), OMU_R_MULTICAST);
    EXPECT_EQ(w.pop(50ms), nullptr);
    omu_socket_detach(&sock);
}

// ---- Descriptors, binding and the small settings ----

TEST_F(SocketTest, BindingAndQueries) {
    omu_socket_t *sock = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &sock), OMU_R_SUCCESS);
    omu_sockaddr_t sa;
    EXPECT_EQ(omu_socket_getsockname(sock, &sa), OMU_R_NOTBOUND);
    EXPECT_EQ(omu_socket_getpeername(sock, &sa), OMU_R_NOTCONNECTED);
    EXPECT_FALSE(omu_socket_isbound(sock));
    EXPECT_EQ(omu_socket_gettype(sock), omu_sockettype_udp);
    EXPECT_EQ(omu_socket_filter(sock, "dataready"), OMU_R_NOTIMPLEMENTED);

    // Of the 20 letters 15 are kept, as the check below shows. The tag is compared as a pointer;
    // what it points to does not matter.
    omu_socket_setname(sock, "abcdefghijklmnopqrst", &sa);
    EXPECT_STREQ(omu_socket_getname(sock), "abcdefghijklmno");
    EXPECT_EQ(omu_socket_gettag(sock), &sa);

    // A family mismatch is no bind failure; a port in use is.
    omu_sockaddr_t six;
    loopback(AF_INET6, &six);
    EXPECT_EQ(omu_socket_bind(sock, &six, 0), OMU_R_FAMILYMISMATCH);
    EXPECT_EQ(count(omu_sockstatscounter_udp4bindfail), 0u);
    omu_sockaddr_t local;
    omu_socket_t *first = make_bound(AF_INET, omu_sockettype_udp, &local);
    // The first socket was bound by make_bound without the reuse flag. On Linux both sockets must
    // have address reuse set to share a port, so setting it on the second alone does not help.
    EXPECT_EQ(omu_socket_bind(sock, &local, OMU_SOCKET_BIND_REUSE), OMU_R_ADDRINUSE);
    EXPECT_EQ(count(omu_sockstatscounter_udp4bindfail), 1u);
    EXPECT_FALSE(omu_socket_isbound(sock));

    // New descriptors are kept off the low numbers.
    omu_socketmgr_setreserved(sockmgr, 512);
    omu_socket_t *udp = nullptr, *tcp = nullptr;
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_udp, &udp), OMU_R_SUCCESS);
    ASSERT_EQ(omu_socket_create(sockmgr, AF_INET, omu_sockettype_tcp, &tcp), OMU_R_SUCCESS);
    // The reserve applies to the UDP socket, which is moved to 512 or above. The TCP socket
    // created under the same setting stays below it, though not under 20.
    EXPECT_GE(omu__socket_impl(udp)->fd, 512);
    EXPECT_GE(omu__socket_impl(tcp)->fd, 20);
    EXPECT_LT(omu__socket_impl(tcp)->fd, 512);
    omu_socketmgr_setreserved(sockmgr, 0);

    // UDP receive buffers are at least 32768 bytes.
    int size = 0;
    socklen_t len = sizeof(size);
    ASSERT_EQ(getsockopt(omu__socket_impl(udp)->fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    // Linux reports twice the size that was requested, so this tests a lower bound and not an
    // exact value.
    EXPECT_GE(size, 32768);

    // Close for reuse and open again.
    ASSERT_EQ(omu_socket_close(tcp), OMU_R_SUCCESS);
    EXPECT_EQ(omu__socket_impl(tcp)->fd, -1);
    ASSERT_EQ(omu_socket_open(tcp), OMU_R_SUCCESS);
    EXPECT_GE(omu__socket_impl(tcp)->fd, 20);

    omu_socket_detach(&udp);
    omu_socket_detach(&tcp);
    omu_socket_detach(&first);
    omu_socket_detach(&sock);
    // Three UDP sockets were opened: sock, first and udp.
    EXPECT_EQ(count(omu_sockstatscounter_udp4open), 3u);
    EXPECT_EQ(count(omu_sockstatscounter_tcp4open), 2u);
}

TEST_F(SocketTest, DescriptorLimitRefusesCreation) {
    omu_socketmgr_t *small = nullptr;
    ASSERT_EQ(omu_socketmgr_create2(mctx, &small, 40), OMU_R_SUCCESS);
    std::vector<omu_socket_t *> socks;
    omu_result_t result = OMU_R_SUCCESS;
    for (int i = 0; i < 40 && result == OMU_R_SUCCESS; i++) {
        omu_socket_t *s = nullptr;
        result = omu_socket_create(small, AF_INET, omu_sockettype_udp, &s);
        if (result == OMU_R_SUCCESS) {
            EXPECT_LT(omu__socket_impl(s)->fd, 40);
            socks.push_back(s);
        }
    }
    EXPECT_EQ(result, OMU_R_NORESOURCES);
    // With descriptors kept at 20 and above and below the limit of 40, the numbers 20 to 39
    // remain, so at most 20 sockets fit. Numbers already taken by the process make it fewer.
    EXPECT_LE(socks.size(), 20u);
    for (auto *s : socks) omu_socket_detach(&s);
    omu_socketmgr_destroy(&small);
}

// The child of OutOfDescriptorsBacksOff; its exit code tells what failed.
[[noreturn]] void backoff_child() {
            // Every failing step leaves with a code of its own, so the status the parent reports
            // names the step, and 0 is reached at the very end alone. _exit ends the process at
            // once, without exit handlers or static destructors.
            omu_mem_t *mctx = nullptr;
            omu_log_t *lctx = nullptr;
            omu_logconfig_t *lcfg = nullptr;
            if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) _exit(10);
            if (omu_log_create(mctx, &lctx, &lcfg) != OMU_R_SUCCESS) _exit(11);
            omu_logdestination_t dest{};
            dest.file.stream = stderr;
            if (omu_log_createchannel(lcfg, "err", OMU_LOG_TOFILEDESC, OMU_LOG_ERROR, &dest, 0) !=
                    OMU_R_SUCCESS ||
                omu_log_usechannel(lcfg, "err", OMU_LOGCATEGORY_GENERAL, nullptr) != OMU_R_SUCCESS)
                _exit(12);
            omu_log_setcontext(lctx);
            omu_taskmgr_t *taskmgr = nullptr;
            omu_task_t *task = nullptr;
            omu_socketmgr_t *sockmgr = nullptr;
            omu_stats_t *stats = nullptr;
            if (omu_taskmgr_create(mctx, 2, 0, &taskmgr) != OMU_R_SUCCESS ||
                omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS ||
                omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS ||
                omu_stats_create(mctx, &stats, omu_sockstatscounter_max) != OMU_R_SUCCESS)
                _exit(13);
            omu_socketmgr_setstats(sockmgr, stats);
            omu_socket_t *listener = nullptr;
            if (omu_socket_create(sockmgr, AF_INET, omu_sockettype_tcp, &listener) != OMU_R_SUCCESS)
                _exit(14);
            omu_sockaddr_t sa, local;
            loopback(AF_INET, &sa);
            if (omu_socket_bind(listener, &sa, 0) != OMU_R_SUCCESS ||
                omu_socket_getsockname(listener, &local) != OMU_R_SUCCESS ||
                omu_socket_listen(listener, 0) != OMU_R_SUCCESS)
                _exit(15);
            // The client's socket has to be opened before the fillers below use up the remaining
            // descriptors.
            int client = socket(AF_INET, SOCK_STREAM, 0);
            // Fill every descriptor below a low limit.
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            // Only the soft limit is lowered. The hard limit is left as it was, so the saved
            // values can be restored later without privileges.
            struct rlimit low = rl;
            low.rlim_cur = 256;
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(16);
            std::vector<int> fillers;
            // open returns the lowest free number, so the loop fills each gap below 256 and stops
            // at the first failure.
            for (;;) {
                int fd = open("/dev/null", O_RDONLY);
                if (fd < 0) break;
                fillers.push_back(fd);
            }
            Waiter w;
            if (omu_socket_accept(listener, task, collect, &w) != OMU_R_SUCCESS) _exit(17);
            // The handshake is completed by the kernel from the listen queue, so the connect
            // succeeds although our side has no descriptor to accept with.
            if (connect(client, &local.type.sa, local.length) != 0) _exit(18);
            // Wait (bounded) for the second failure, then check the rate: a
            // listener that spins would fail far more often than once per
            // retry interval.
            auto failures_now = [&] {
                memset(g_counts, 0, sizeof(g_counts));
                omu_stats_dump(stats, dumper, nullptr, OMU_STATSDUMP_ALL);
                return g_counts[omu_sockstatscounter_tcp4acceptfail];
            };
            auto started = std::chrono::steady_clock::now();
            uint64_t failures = failures_now();
            // Between reads of the counter, wait on the listener's event
            // queue: nothing may be accepted while descriptors are short.
            while (failures < 2 && std::chrono::steady_clock::now() - started < 20s) {
                // The wait of 10 ms also paces the loop. Any event here means that the accept has
                // completed while descriptors were still short.
                if (w.pop(10ms) != nullptr) _exit(22);
                failures = failures_now();
            }
            if (failures < 2) _exit(20);
            auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
            constexpr long retry_ms = 500;  // the listener's re-arm delay
            // One failure per interval is allowed, and two more for the first attempt and for
            // rounding. After 1200 ms that is 2 + 2 = 4, whereas a listener that spins would have
            // counted far more.
            if (failures > uint64_t(waited_ms / retry_ms) + 2) _exit(21);
            if (w.pop(1ms) != nullptr) _exit(22);
            // From here the next retry can get a descriptor. The wait of 5 seconds below spans ten
            // retry intervals, so one late retry does not fail the test.
            for (int fd : fillers) close(fd);
            setrlimit(RLIMIT_NOFILE, &rl);
            omu_event_t *ev = w.pop(5s);
            if (ev == nullptr) _exit(23);
            auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
            if (nev->result != OMU_R_SUCCESS || nev->newsocket == nullptr) _exit(24);
            omu_socket_detach(&nev->newsocket);
            omu_event_free(&ev);
            omu_socket_detach(&listener);
            close(client);
            omu_task_detach(&task);
            omu_socketmgr_destroy(&sockmgr);
            omu_taskmgr_destroy(&taskmgr);
            omu_stats_detach(&stats);
            // The parent's pattern looks for this line after the logged accept error, so it is
            // written once everything has been taken down.
            fprintf(stderr, "accepted after back-off\n");
            _exit(0);
        
}

// Out of descriptors, a listener neither spins nor floods the log: the
// first failure is logged, the listener is re-armed after a delay, and
// the connection is accepted once descriptors are free again. Runs in a
// child process, whose descriptor limit it lowers.
TEST(SocketAcceptTest, OutOfDescriptorsBacksOff) {
    // In this style the child runs the test binary anew up to the death test and does not just
    // fork, so it does not inherit locks held by threads of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test passes if the child exits with 0 and its error output has both messages in this
    // order. The group (.|\n)* lets any number of lines stand between them.
    EXPECT_EXIT(backoff_child(),
        ::testing::ExitedWithCode(0),
        "accept: too many open file descriptors(.|\n)*accepted after back-off");
}

}  // namespace
