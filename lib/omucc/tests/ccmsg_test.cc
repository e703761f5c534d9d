// The framed reader over a loopback TCP connection: a whole message, the
// limit, a zero length, a peer that closes early, and cancellation. The
// reader's stages run on a task's worker thread; the test waits for the
// completion event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omucc/ccmsg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace {

// Exercises the framed reader with a real socket pair: the test thread writes raw bytes at one end
// while a task's worker thread reads at the other. Completion events travel from the worker
// through collect into a locked queue, where the test thread waits for them. The fixture builds
// the managers, the task and the listener, and connect_reader then adds a connection and its
// reader. Each test starts a read, sends or cancels, and then looks at the result.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::deque<omu_event_t *> q;
    void push(omu_event_t *ev) {
        std::lock_guard<std::mutex> g(m);
        q.push_back(ev);
        cv.notify_all();
    }
    // The predicate also covers an event queued before the wait began. After 20 seconds without
    // one it returns null, so a lost completion fails the test instead of hanging it.
    omu_event_t *pop() {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return !q.empty(); })) return nullptr;
        omu_event_t *ev = q.front();
        q.pop_front();
        return ev;
    }
};

// Runs on the worker thread. The Waiter arrives as the event's argument, so it must outlive
// pending operations.
void collect(omu_task_t *, omu_event_t *ev) {
    static_cast<Waiter *>(ev->ev_arg)->push(ev);
}

class CcMsg : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx_, 1, 0, &taskmgr_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr_, 0, &task_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socketmgr_create(mctx_, &socketmgr_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socket_create(socketmgr_, AF_INET, omu_sockettype_tcp, &listener_),
                  OMU_R_SUCCESS);
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_t sa;
        // Port 0 lets the system choose a free port; it is read back once the socket is bound.
        omu_sockaddr_fromin(&sa, &lo, 0);
        ASSERT_EQ(omu__socket_bind(listener_, &sa, 0), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socket_listen(listener_, 0), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socket_getsockname(listener_, &sa), OMU_R_SUCCESS);
        port_ = omu_sockaddr_getport(&sa);
    }
    void TearDown() override {
        // Tears down in reverse: the reader before its socket, sockets before their manager, the
        // task before its manager, memory last. The checks let this run after a SetUp that stopped
        // halfway.
        if (reader_ready_) omucc_ccmsg_invalidate(&ccmsg_);
        if (conn_ != nullptr) omu__socket_detach(&conn_);
        if (listener_ != nullptr) omu__socket_detach(&listener_);
        if (peer_ >= 0) close(peer_);
        if (socketmgr_ != nullptr) omu__socketmgr_destroy(&socketmgr_);
        if (task_ != nullptr) omu__task_detach(&task_);
        if (taskmgr_ != nullptr) omu__taskmgr_destroy(&taskmgr_);
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
    }

    // Connects a plain socket and accepts it; starts a reader on the
    // accepted end.
    void connect_reader(unsigned int maxsize) {
        // The accept is posted before connecting, and its event comes back through the same queue
        // that later carries the read completions. It has to be popped here, or finish would take
        // it for one.
        ASSERT_EQ(omu__socket_accept(listener_, task_, collect, &waiter_), OMU_R_SUCCESS);
        peer_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(peer_, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port_);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        omu_event_t *ev = waiter_.pop();
        ASSERT_NE(ev, nullptr);
        auto *nc = reinterpret_cast<omu_socket_newconnev_t *>(ev);
        ASSERT_EQ(nc->result, OMU_R_SUCCESS);
        conn_ = nc->newsocket;
        omu_event_free(&ev);
        omucc_ccmsg_init(mctx_, conn_, &ccmsg_);
        reader_ready_ = true;
        omucc_ccmsg_setmaxsize(&ccmsg_, maxsize);
    }

    // Starts a read and waits for its completion; the result.
    void start() {
        ASSERT_EQ(omucc_ccmsg_readmessage(&ccmsg_, task_, collect, &waiter_), OMU_R_SUCCESS);
    }
    omu_result_t finish() {
        omu_event_t *ev = waiter_.pop();
        EXPECT_NE(ev, nullptr);
        if (ev == nullptr) return OMU_R_TIMEDOUT;
        EXPECT_EQ(ev->ev_type, OMUCC_EVENT_CCMSG);
        EXPECT_EQ(ev->ev_sender, &ccmsg_);
        // The task field is already cleared when the completion arrives, so another read may be
        // started.
        EXPECT_EQ(ccmsg_.task, nullptr);
        return ccmsg_.result;
    }
    void send(const std::string &bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The announced length is separate from the body so that tests can make them disagree.
    // framed("ab", 2) gives 0, 0, 0, 2, 'a', 'b'.
    static std::string framed(const std::string &body, uint32_t announced) {
        uint32_t n = htonl(announced);
        return std::string(reinterpret_cast<char *>(&n), 4) + body;
    }

    omu_mem_t *mctx_ = nullptr;
    omu_taskmgr_t *taskmgr_ = nullptr;
    omu_task_t *task_ = nullptr;
    omu_socketmgr_t *socketmgr_ = nullptr;
    omu_socket_t *listener_ = nullptr;
    omu_socket_t *conn_ = nullptr;
    in_port_t port_ = 0;
    int peer_ = -1;
    Waiter waiter_;
    omucc_ccmsg_t ccmsg_;
    // Tells TearDown whether ccmsg_ has been initialised, since the struct itself starts out
    // unset.
    bool reader_ready_ = false;
};

TEST_F(CcMsg, ReadsMessagesOneAfterAnother) {
    // The first message is exactly as long as the limit and must still be accepted.
    connect_reader(10);
    start();
    send(framed("0123456789", 10));
    ASSERT_EQ(finish(), OMU_R_SUCCESS);
    EXPECT_EQ(ccmsg_.buffer.used, 10u);
    EXPECT_EQ(std::string(static_cast<char *>(ccmsg_.buffer.base), 10), "0123456789");
    // The second read replaces the first message's buffer.
    start();
    send(framed("ab", 2));
    ASSERT_EQ(finish(), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char *>(ccmsg_.buffer.base), ccmsg_.buffer.used), "ab");
}

TEST_F(CcMsg, LengthAboveTheLimitIsOutOfRange) {
    connect_reader(10);
    start();
    // No body follows, so the refusal must come from the length word alone.
    send(framed("", 11));
    EXPECT_EQ(finish(), OMU_R_RANGE);
}

TEST_F(CcMsg, ZeroLengthEndsTheRead) {
    connect_reader(10);
    start();
    send(framed("", 0));
    EXPECT_EQ(finish(), OMU_R_UNEXPECTEDEND);
}

TEST_F(CcMsg, PeerClosingInsideTheBodyOrLength) {
    connect_reader(100);
    start();
    send(framed("abc", 8));
    // Ends the sending side only, after the 3 of 8 announced bytes, so the reader sees them and
    // then the end of the stream.
    shutdown(peer_, SHUT_WR);
    EXPECT_EQ(finish(), OMU_R_EOF);

    omucc_ccmsg_invalidate(&ccmsg_);
    // Reset at once, so that a failure in the second connect_reader does not make TearDown
    // invalidate the reader twice.
    reader_ready_ = false;
    omu__socket_detach(&conn_);
    close(peer_);
    connect_reader(100);
    start();
    // The explicit size keeps the zero bytes, which make up half of a length word.
    send(std::string("\0\0", 2));
    shutdown(peer_, SHUT_WR);
    EXPECT_EQ(finish(), OMU_R_EOF);
}

TEST_F(CcMsg, CancelCompletesTheRead) {
    connect_reader(100);
    start();
    // Nothing has been sent, so only the cancellation can end the read, and it still reports
    // through the normal completion event.
    omucc_ccmsg_cancelread(&ccmsg_);
    EXPECT_EQ(finish(), OMU_R_CANCELED);
}

}  // namespace
