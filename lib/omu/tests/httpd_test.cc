// The HTTP server: the request-head parser and the reply-header pieces on
// their own, then a live server on 127.0.0.1 driven by plain client sockets
// (replies, keep-alive, refused heads, the client check, shutdown). With
// OMU_HTTPD_SERVE_PORTFILE=path set, HttpdDriver.Serve runs a server for
// tests/system/test_httpd.py and writes its port to that file; it serves
// until its reply to /quit has been sent, or until its stdin is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>
#include <netinet/in.h>
#include <omu/event.h>
#include <omu/httpd.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "httpd_p.h"

namespace {

using namespace std::chrono_literals;

// ---- The parser and the header pieces, on a connection without a socket ----

class HttpdPieces : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        mgr_.magic = HTTPDMGR_MAGIC;
        mgr_.mctx = mctx_;
        httpd_.magic = HTTPD_MAGIC;
        httpd_.mgr = &mgr_;
        httpd_.state = HTTPD_STATE_RECV;
        httpd_.headerdata = static_cast<unsigned char *>(omu_mem_get(mctx_, HTTPD_HEADERSTEP));
        httpd_.headerlen = HTTPD_HEADERSTEP;
        omu_buffer_init(&httpd_.headerbuffer, httpd_.headerdata, httpd_.headerlen);
    }
    void TearDown() override {
        omu_mem_put(mctx_, httpd_.headerdata, httpd_.headerlen);
        omu_mem_destroy(&mctx_);
    }
    // Feeds bytes as one more receive.
    omu_result_t feed(const std::string &bytes) {
        memcpy(httpd_.recvbuf + httpd_.recvlen, bytes.data(), bytes.size());
        return omu__httpd_processrequest(&httpd_, static_cast<unsigned int>(bytes.size()));
    }
    std::string header() const {
        return std::string(static_cast<const char *>(httpd_.headerbuffer.base),
                           httpd_.headerbuffer.used);
    }

    omu_mem_t *mctx_ = nullptr;
    omu_httpdmgr_t mgr_{};
    omu_httpd_t httpd_{};
};

struct ParseCase {
    const char *name;
    std::string head;
    omu_result_t result;
    const char *url;       // expected on success
    const char *query;     // null: no query string
    const char *protocol;  // expected on success
    int flags;
};

TEST_F(HttpdPieces, ParsesRequestHeads) {
    const ParseCase cases[] = {
        {"plain 1.0", "GET /status HTTP/1.0\r\n\r\n", OMU_R_SUCCESS, "/status", nullptr, "HTTP/1.0",
         0},
        {"1.1 with host and query", "GET /status?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", OMU_R_SUCCESS,
         "/status", "x=1", "HTTP/1.1", HTTPD_FOUNDHOST},
        {"1.1 without host", "GET /status?x=1 HTTP/1.1\r\n\r\n", OMU_R_RANGE},
        {"host header is case-sensitive", "GET / HTTP/1.1\r\nhost: a\r\n\r\n", OMU_R_RANGE},
        {"bare LF lines", "GET /a HTTP/1.0\nX: y\n\n", OMU_R_SUCCESS, "/a", nullptr, "HTTP/1.0", 0},
        {"absolute URL", "GET http://host/status HTTP/1.0\r\n\r\n", OMU_R_SUCCESS, "/status",
         nullptr, "HTTP/1.0", 0},
        {"absolute URL without path", "GET http://host HTTP/1.0\r\n\r\n", OMU_R_SUCCESS, "/",
         nullptr, "HTTP/1.0", 0},
        {"absolute https with query", "GET https://h:8/x/y?q=2&r HTTP/1.0\r\n\r\n", OMU_R_SUCCESS,
         "/x/y", "q=2&r", "HTTP/1.0", 0},
        {"absolute URL cut short", "GET http:/ HTTP/1.0\r\n\r\n", OMU_R_RANGE},
        {"HEAD is refused", "HEAD / HTTP/1.0\r\n\r\n", OMU_R_RANGE},
        {"method is case-sensitive", "get / HTTP/1.0\r\n\r\n", OMU_R_RANGE},
        {"POST, body ignored", "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", OMU_R_SUCCESS,
         "/p", nullptr, "HTTP/1.0", 0},
        {"version suffix echoed, no host needed", "GET / HTTP/1.1x\r\n\r\n", OMU_R_SUCCESS, "/",
         nullptr, "HTTP/1.1x", 0},
        {"other version", "GET / HTTP/2.0\r\n\r\n", OMU_R_RANGE},
        {"no protocol", "GET /\r\n\r\n", OMU_R_RANGE},
        {"connection close", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", OMU_R_SUCCESS, "/",
         nullptr, "HTTP/1.0", HTTPD_CLOSE},
        {"incomplete head", "GET / HTTP/1.0\r\nHost: a\r\n", OMU_R_NOTFOUND},
        {"NUL before the empty line", std::string("GET / HTTP/1.0\r\nA\0B\r\n\r\n", 24),
         OMU_R_NOTFOUND},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        httpd_.recvlen = 0;
        httpd_.flags = 0;
        httpd_.url = httpd_.querystring = httpd_.protocol = nullptr;
        ASSERT_EQ(feed(c.head), c.result);
        EXPECT_EQ(httpd_.recvlen, c.head.size());
        if (c.result != OMU_R_SUCCESS) continue;
        EXPECT_STREQ(httpd_.url, c.url);
        if (c.query == nullptr) {
            EXPECT_EQ(httpd_.querystring, nullptr);
        } else {
            EXPECT_STREQ(httpd_.querystring, c.query);
        }
        EXPECT_STREQ(httpd_.protocol, c.protocol);
        EXPECT_EQ(httpd_.flags, c.flags);
    }
}

// A request body is framed by its Content-Length: the bytes that did not
// arrive with the head are left for the connection to skip. A length that
// cannot be trusted refuses the request; a Transfer-Encoding, which this
// server does not decode, closes the connection after the reply.
TEST_F(HttpdPieces, RequestBodyIsFramedByItsContentLength) {
    const struct {
        const char *name;
        std::string head;
        omu_result_t result;
        uint64_t bodyleft;
        int flags;
    } cases[] = {
        {"no body", "GET / HTTP/1.0\r\n\r\n", OMU_R_SUCCESS, 0, 0},
        {"body not yet sent", "POST / HTTP/1.0\r\nContent-Length: 3000\r\n\r\n", OMU_R_SUCCESS,
         3000, 0},
        {"part of the body with the head", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234",
         OMU_R_SUCCESS, 6, 0},
        {"whole body with the head", "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n1234",
         OMU_R_SUCCESS, 0, 0},
        {"more than the body with the head",
         "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n12GET / HTTP/1.0\r\n\r\n", OMU_R_SUCCESS, 0,
         0},
        {"name in any case, blanks around the value",
         "POST / HTTP/1.0\r\ncontent-LENGTH:\t 7 \r\n\r\n", OMU_R_SUCCESS, 7, 0},
        {"bare LF lines", "POST / HTTP/1.0\nX: y\nContent-Length: 5\n\nab", OMU_R_SUCCESS, 3, 0},
        {"the same length twice",
         "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", OMU_R_SUCCESS, 5, 0},
        {"a length-like line in the body is body",
         "POST / HTTP/1.0\r\nContent-Length: 21\r\n\r\nContent-Length: 9999", OMU_R_SUCCESS, 1, 0},
        {"two different lengths",
         "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", OMU_R_RANGE},
        {"no digits", "POST / HTTP/1.0\r\nContent-Length: \r\n\r\n", OMU_R_RANGE},
        {"a sign", "POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\n", OMU_R_RANGE},
        {"trailing text", "POST / HTTP/1.0\r\nContent-Length: 5x\r\n\r\n", OMU_R_RANGE},
        {"a list", "POST / HTTP/1.0\r\nContent-Length: 5, 5\r\n\r\n", OMU_R_RANGE},
        {"overflow", "POST / HTTP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n",
         OMU_R_RANGE},
        {"largest length", "POST / HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n",
         OMU_R_SUCCESS, UINT64_MAX, 0},
        {"chunked body closes after the reply",
         "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n5\r\n", OMU_R_SUCCESS, 0,
         HTTPD_CLOSE | HTTPD_FOUNDHOST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        httpd_.recvlen = 0;
        httpd_.flags = 0;
        httpd_.bodyleft = 12345;
        ASSERT_EQ(feed(c.head), c.result);
        if (c.result != OMU_R_SUCCESS) continue;
        EXPECT_EQ(httpd_.bodyleft, c.bodyleft);
        EXPECT_EQ(httpd_.flags, c.flags);
    }
}

TEST_F(HttpdPieces, HeadArrivingInPiecesCompletesAtItsEmptyLine) {
    EXPECT_EQ(feed("GET /a?b HT"), OMU_R_NOTFOUND);
    EXPECT_EQ(feed("TP/1.1\r\nHo"), OMU_R_NOTFOUND);
    EXPECT_EQ(feed("st: x\r\n\r"), OMU_R_NOTFOUND);
    ASSERT_EQ(feed("\n"), OMU_R_SUCCESS);
    EXPECT_STREQ(httpd_.url, "/a");
    EXPECT_STREQ(httpd_.querystring, "b");
    EXPECT_EQ(httpd_.recvbuf[httpd_.recvlen], '\0');
}

TEST_F(HttpdPieces, HeaderPiecesHaveTheirExactForms) {
    httpd_.protocol = const_cast<char *>("HTTP/1.1");
    httpd_.retcode = 200;
    httpd_.retmsg = "OK";
    ASSERT_EQ(omu_httpd_response(&httpd_), OMU_R_SUCCESS);
    EXPECT_EQ(httpd_.headerbuffer.used, strlen("HTTP/1.1") + strlen("OK") + 7);
    ASSERT_EQ(omu_httpd_addheader(&httpd_, "Content-Type", "text/xml"), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpd_addheader(&httpd_, "Pragma: no-cache", nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpd_addheaderuint(&httpd_, "Content-Length", 1234), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpd_endheaders(&httpd_), OMU_R_SUCCESS);
    EXPECT_EQ(header(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nPragma: no-cache\r\n"
              "Content-Length: 1234\r\n\r\n");

    omu_buffer_clear(&httpd_.headerbuffer);
    httpd_.retcode = 7;  // printed with three digits
    ASSERT_EQ(omu_httpd_response(&httpd_), OMU_R_SUCCESS);
    EXPECT_EQ(header(), "HTTP/1.1 007 OK\r\n");
}

TEST_F(HttpdPieces, HeaderSpaceGrowsInStepsUpToItsLimit) {
    // A piece that exactly fills the space left needs no growth (no NUL is
    // stored after it).
    std::string name(HTTPD_HEADERSTEP - 2, 'a');
    ASSERT_EQ(omu_httpd_addheader(&httpd_, name.c_str(), nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(httpd_.headerlen, HTTPD_HEADERSTEP);
    EXPECT_EQ(httpd_.headerbuffer.used, HTTPD_HEADERSTEP);

    // The next piece moves the header into a space one step larger, keeping it.
    ASSERT_EQ(omu_httpd_endheaders(&httpd_), OMU_R_SUCCESS);
    EXPECT_EQ(httpd_.headerlen, 2 * HTTPD_HEADERSTEP);
    EXPECT_EQ(header(), name + "\r\n\r\n");

    // A value that needs more than the limit is refused whole.
    std::string big(HTTPD_HEADERMAX, 'v');
    unsigned int before = httpd_.headerbuffer.used;
    EXPECT_EQ(omu_httpd_addheader(&httpd_, "X", big.c_str()), OMU_R_NOSPACE);
    EXPECT_EQ(httpd_.headerbuffer.used, before);
    EXPECT_EQ(httpd_.headerlen, HTTPD_HEADERMAX);

    // Up to the limit, pieces still go in.
    std::string fill(HTTPD_HEADERMAX - before - 4 - 1, 'f');
    ASSERT_EQ(omu_httpd_addheader(&httpd_, "Y", fill.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(httpd_.headerbuffer.used, HTTPD_HEADERMAX);
    EXPECT_EQ(omu_httpd_endheaders(&httpd_), OMU_R_NOSPACE);
}

// ---- A live server ----

// A page served by the test server. Actions run on the server's task.
struct Page {
    std::string body;
    const char *mimetype = "text/plain";
    unsigned int code = 200;
    std::string retmsg = "OK";
    omu_result_t result = OMU_R_SUCCESS;
    bool usefree = true;

    std::mutex mu;
    std::vector<std::string> queries;  // "(null)" for no query string
    std::vector<int> freed_before;     // body releases done when each action ran
    int freed = 0;                     // body releases
    int freednull = 0;                 // releases with a null buffer

    static omu_result_t action(const char *url, const char *querystring, void *arg,
                               unsigned int *retcode, const char **retmsg, const char **mimetype,
                               omu_buffer_t *body, omu_httpdfree_t *freecb, void **freecb_arg) {
        (void)url;
        Page *p = static_cast<Page *>(arg);
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->queries.push_back(querystring == nullptr ? "(null)" : querystring);
            p->freed_before.push_back(p->freed);
        }
        *retcode = p->code;
        *retmsg = p->retmsg.c_str();
        *mimetype = p->mimetype;
        omu_buffer_init(body, p->body.data(), static_cast<unsigned int>(p->body.size()));
        omu_buffer_add(body, static_cast<unsigned int>(p->body.size()));
        *freecb = p->usefree ? release : nullptr;
        *freecb_arg = p;
        return p->result;
    }
    static void release(omu_buffer_t *buffer, void *arg) {
        Page *p = static_cast<Page *>(arg);
        std::lock_guard<std::mutex> lk(p->mu);
        p->freed++;
        if (buffer == nullptr) {
            p->freednull++;
        } else {
            // Releasing may end the buffer; the connection is reused after it.
            omu_buffer_invalidate(buffer);
        }
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(mu);
        return queries;
    }
    std::pair<int, int> releases() {
        std::lock_guard<std::mutex> lk(mu);
        return {freed, freednull};
    }
    std::vector<int> releases_before_actions() {
        std::lock_guard<std::mutex> lk(mu);
        return freed_before;
    }
};

// A blocking client connection with a bounded wait for every read.
class Client {
   public:
    // A rcvbuf above 0 sets the receive buffer before connecting, which
    // keeps the advertised window, and so what is in flight, small.
    explicit Client(uint16_t port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ >= 0 && rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    bool send(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    // One reply: the head up to its empty line and Content-Length bytes of
    // body. Empty when the server closed before sending anything.
    std::string reply() {
        std::string got;
        size_t headend;
        while ((headend = got.find("\r\n\r\n")) == std::string::npos)
            if (!readmore(got)) return got;
        size_t want = headend + 4;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < headend) want += std::stoul(got.substr(cl + 16));
        while (got.size() < want)
            if (!readmore(got)) break;
        pending_ = got.substr(std::min(want, got.size()));
        got.resize(std::min(want, got.size()));
        return got;
    }
    // True when the server ends the connection (end of file or reset)
    // without sending anything more.
    bool closed_silently() {
        std::string got = pending_;
        while (readmore(got)) {
        }
        return got.empty() && eof_;
    }

   private:
    bool readmore(std::string &got) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        got.append(buf, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
    std::string pending_;
};

// Everything a server needs, on loopback with a free port.
class HttpdEnv {
   public:
    HttpdEnv() {
        ok_ =
            omu_mem_create(0, 0, &mctx) == OMU_R_SUCCESS &&
            omu__taskmgr_create(mctx, 2, 0, &taskmgr) == OMU_R_SUCCESS &&
            omu__task_create(taskmgr, 0, &task) == OMU_R_SUCCESS &&
            omu__timermgr_create(mctx, &timermgr) == OMU_R_SUCCESS &&
            omu__socketmgr_create(mctx, &socketmgr) == OMU_R_SUCCESS &&
            omu__socket_create(socketmgr, AF_INET, omu_sockettype_tcp, &listener) == OMU_R_SUCCESS;
        if (!ok_) return;
        omu_sockaddr_t addr;
        in_addr lo{htonl(INADDR_LOOPBACK)};
        omu_sockaddr_fromin(&addr, &lo, 0);
        ok_ = omu__socket_bind(listener, &addr, 0) == OMU_R_SUCCESS &&
              omu__socket_getsockname(listener, &addr) == OMU_R_SUCCESS;
        port = omu_sockaddr_getport(&addr);
    }
    ~HttpdEnv() {
        if (httpd != nullptr) omu_httpdmgr_shutdown(&httpd);
        wait_destroyed();
        if (listener != nullptr) omu__socket_detach(&listener);
        if (task != nullptr) omu__task_detach(&task);
        if (taskmgr != nullptr) omu__taskmgr_destroy(&taskmgr);
        if (socketmgr != nullptr) omu__socketmgr_destroy(&socketmgr);
        if (timermgr != nullptr) omu__timermgr_destroy(&timermgr);
        if (mctx != nullptr) omu_mem_destroy(&mctx);
    }
    bool ok() const { return ok_; }

    omu_result_t start(omu_httpdclientok_t client_ok = nullptr) {
        started_ = true;
        return omu_httpdmgr_create(mctx, listener, task, client_ok, ondestroy, this, timermgr,
                                   &httpd);
    }
    // Waits (bounded) for the server to be freed; true when it was, once.
    bool wait_destroyed() {
        if (!started_) return true;
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, 10s, [&] { return destroyed_ > 0; });
        return destroyed_ == 1;
    }
    int destroyed() {
        std::lock_guard<std::mutex> lk(mu_);
        return destroyed_;
    }

    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *socketmgr = nullptr;
    omu_socket_t *listener = nullptr;
    omu_httpdmgr_t *httpd = nullptr;
    uint16_t port = 0;

    // Admission for HttpdServer.ClientCheck.
    std::atomic<bool> admit{true};
    std::atomic<int> asked{0};
    std::atomic<uint32_t> asked_addr{0};

   private:
    static void ondestroy(void *arg) {
        HttpdEnv *env = static_cast<HttpdEnv *>(arg);
        std::lock_guard<std::mutex> lk(env->mu_);
        env->destroyed_++;
        env->cv_.notify_all();
    }
    bool ok_ = false;
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    int destroyed_ = 0;
};

class HttpdServer : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok());
        status_.body = "status body\n";
        ASSERT_EQ(env_.start(), OMU_R_SUCCESS);
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/status", Page::action, &status_),
                  OMU_R_SUCCESS);
        // A second entry for the same path never wins.
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/status", Page::action, &other_), OMU_R_SUCCESS);
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/empty", Page::action, &empty_), OMU_R_SUCCESS);
        failing_.result = OMU_R_FAILURE;
        failing_.usefree = false;
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/fail", Page::action, &failing_), OMU_R_SUCCESS);
        huge_.retmsg = std::string(HTTPD_HEADERMAX, 'm');
        huge_.body = "never sent";
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/huge", Page::action, &huge_), OMU_R_SUCCESS);
        failing_body_.result = OMU_R_FAILURE;
        failing_body_.body = "half a page";
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/failbody", Page::action, &failing_body_),
                  OMU_R_SUCCESS);
        big_.body.resize(2 * 1024 * 1024);
        for (size_t i = 0; i < big_.body.size(); i++) big_.body[i] = char('a' + i % 23);
        ASSERT_EQ(omu_httpdmgr_addurl(env_.httpd, "/big", Page::action, &big_), OMU_R_SUCCESS);
    }

    // The pages outlive the server, which the environment stops first.
    Page status_, other_, empty_, failing_, huge_, failing_body_, big_;
    HttpdEnv env_;
};

// Splits a reply into its lines up to the empty one, and the body.
std::pair<std::vector<std::string>, std::string> split(const std::string &reply) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t e = reply.find("\r\n", pos);
        if (e == std::string::npos) return {lines, ""};
        if (e == pos) return {lines, reply.substr(e + 2)};
        lines.push_back(reply.substr(pos, e - pos));
        pos = e + 2;
    }
}

std::string name_of(const std::string &line) {
    size_t c = line.find(':');
    return c == std::string::npos ? line : line.substr(0, c);
}

TEST_F(HttpdServer, RepliesWithStatusLineHeadersInOrderAndBody) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /status HTTP/1.0\r\n\r\n"));
    auto [lines, body] = split(c.reply());
    ASSERT_EQ(lines.size(), 9u);  // the status line and eight headers
    EXPECT_EQ(lines[0], "HTTP/1.0 200 OK");
    const char *names[] = {"Content-Type", "Date",          "Expires", "Last-Modified",
                           "Pragma",       "Cache-Control", "Server",  "Content-Length"};
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(name_of(lines[i + 1]), names[i]) << i;
    EXPECT_EQ(lines[1], "Content-Type: text/plain");
    EXPECT_EQ(lines[5], "Pragma: no-cache");
    EXPECT_EQ(lines[6], "Cache-Control: no-cache");
    EXPECT_EQ(lines[7], "Server: libomu");
    EXPECT_EQ(lines[8], "Content-Length: 12");
    EXPECT_EQ(lines[2].substr(6), lines[3].substr(9));
    EXPECT_EQ(lines[2].substr(6), lines[4].substr(15));
    EXPECT_EQ(lines[2].size(), strlen("Date: Sat, 05 Mar 2011 14:07:09 GMT"));
    EXPECT_EQ(lines[2].substr(lines[2].size() - 4), " GMT");
    EXPECT_EQ(body, "status body\n");
    EXPECT_EQ(status_.seen(), std::vector<std::string>{"(null)"});
    EXPECT_TRUE(other_.seen().empty());
}

TEST_F(HttpdServer, KeepsTheConnectionUntilAskedToClose) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    // HTTP/1.0 without "Connection: close" stays open too.
    ASSERT_TRUE(c.send("GET /status HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(split(c.reply()).second, "status body\n");
    ASSERT_TRUE(c.send("GET /status?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto [lines, body] = split(c.reply());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
    ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto [lines404, body404] = split(c.reply());
    ASSERT_FALSE(lines404.empty());
    EXPECT_EQ(lines404[0], "HTTP/1.1 404 No such URL");
    EXPECT_EQ(body404, "No such URL.");
    EXPECT_TRUE(c.closed_silently());
    EXPECT_EQ(status_.seen(), (std::vector<std::string>{"(null)", "x=1"}));
    EXPECT_EQ(status_.releases(), std::make_pair(2, 0));
}

TEST_F(HttpdServer, FailedActionGetsTheServerFailureReply) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /fail HTTP/1.0\n\n"));
    auto [lines, body] = split(c.reply());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.0 500 Internal server failure");
    EXPECT_EQ(body, "Internal server failure.");
}

// An action that fails after setting its body and release callback still
// gets its body back, once, although the failure reply replaces both.
TEST_F(HttpdServer, FailedActionStillReleasesItsBody) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /failbody HTTP/1.0\r\n\r\n"));
    auto [lines, body] = split(c.reply());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.0 500 Internal server failure");
    EXPECT_EQ(body, "Internal server failure.");
    // Released before the failure reply was built, with its buffer.
    EXPECT_EQ(failing_body_.releases(), std::make_pair(1, 0));
    // Nothing is released a second time when the next reply is done.
    ASSERT_TRUE(c.send("GET /status HTTP/1.0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(split(c.reply()).second, "status body\n");
    EXPECT_TRUE(c.closed_silently());
    EXPECT_EQ(failing_body_.releases(), std::make_pair(1, 0));
}

// The body of a request, however it is split over reads, is skipped: a
// body that looks like a request is never served as one.
TEST_F(HttpdServer, RequestBodyIsNeverReadAsTheNextHead) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    const std::string smuggled = "GET /empty HTTP/1.0\r\n\r\n";
    const std::string body = std::string(2500, 'x') + smuggled;
    ASSERT_TRUE(c.send("POST /status?post HTTP/1.0\r\nContent-Length: " +
                       std::to_string(body.size() + smuggled.size()) + "\r\n\r\n" + smuggled));
    // The reply comes before the server reads the rest of the body.
    EXPECT_EQ(split(c.reply()).second, "status body\n");
    ASSERT_TRUE(c.send(body));
    ASSERT_TRUE(c.send("GET /status?after HTTP/1.0\r\nConnection: close\r\n\r\n"));
    auto [lines, after] = split(c.reply());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(after, "status body\n");
    EXPECT_TRUE(c.closed_silently());
    EXPECT_EQ(status_.seen(), (std::vector<std::string>{"post", "after"}));
    EXPECT_TRUE(empty_.seen().empty());
}

// A connection that closes after its reply while request bytes it never
// read are still waiting must not be reset: the client gets the whole of a
// reply much larger than what is in flight, then end of file.
TEST_F(HttpdServer, CloseWithRequestBytesUnreadDeliversTheWholeReply) {
    Client c(env_.port, 4096);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /big HTTP/1.0\r\nConnection: close\r\n\r\n" + std::string(20000, 'j')));
    std::string reply = c.reply();
    auto [lines, body] = split(reply);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(body.size(), big_.body.size());
    EXPECT_TRUE(body == big_.body);
    EXPECT_TRUE(c.closed_silently());
    EXPECT_EQ(big_.releases(), std::make_pair(1, 0));
}

// A closing peer that reads its reply but never closes its side is not
// waited for for ever: the drain ends on its timer and the connection goes.
TEST_F(HttpdServer, DrainOfAPeerThatNeverClosesEndsOnItsTimer) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /status HTTP/1.0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(split(c.reply()).second, "status body\n");
    EXPECT_TRUE(c.closed_silently());  // the end of file that follows the reply
    ASSERT_TRUE(c.send("dropped while draining"));
    auto open_connections = [this] {
        omu_lockguard guard(&env_.httpd->lock);
        size_t n = 0;
        for (omu_httpd_t *h = OMU_LIST_HEAD(env_.httpd->running); h != nullptr;
             h = OMU_LIST_NEXT(h, link))
            n++;
        return n;
    };
    // Polled with a generous bound: the drain lasts HTTPD_DRAINSECONDS.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (open_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 20);
    }
    EXPECT_EQ(open_connections(), 0u);
    EXPECT_EQ(status_.releases(), std::make_pair(1, 0));
}

TEST_F(HttpdServer, EmptyBodySendsLengthZeroAndReleasesWithNull) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /empty HTTP/1.0\r\n\r\n"));
    auto [lines, body] = split(c.reply());
    ASSERT_EQ(lines.size(), 9u);  // the status line and eight headers
    EXPECT_EQ(lines[8], "Content-Length: 0");
    EXPECT_EQ(body, "");
    // The connection is still usable. A reply's body is released once its
    // send has completed, which the client cannot observe from the bytes it
    // reads; what it can rely on is that the release came before the next
    // request was read (the second action saw it), and that the release of
    // the last reply came before the server closed the connection.
    ASSERT_TRUE(c.send("GET /empty HTTP/1.0\r\nConnection: close\r\n\r\n"));
    EXPECT_FALSE(c.reply().empty());
    EXPECT_TRUE(c.closed_silently());
    EXPECT_EQ(empty_.releases_before_actions(), (std::vector<int>{0, 1}));
    EXPECT_EQ(empty_.releases(), std::make_pair(2, 2));
}

TEST_F(HttpdServer, RefusedHeadsEndTheConnectionWithoutReply) {
    const std::pair<const char *, std::string> cases[] = {
        {"1.1 without host", "GET /status HTTP/1.1\r\n\r\n"},
        {"HEAD", "HEAD /status HTTP/1.0\r\n\r\n"},
        {"unknown protocol", "GET /status FTP/1.0\r\n\r\n"},
        {"head over 1023 bytes", "GET /" + std::string(1100, 'a')},
        {"NUL in the head",
         std::string("GET /status HTTP/1.0\r\nX: \0\r\n\r\n", 31) + std::string(1000, 'p')},
    };
    for (const auto &[name, head] : cases) {
        SCOPED_TRACE(name);
        Client c(env_.port);
        ASSERT_TRUE(c.ok());
        c.send(head);  // the server may close before all of it is taken
        EXPECT_TRUE(c.closed_silently());
    }
    EXPECT_TRUE(status_.seen().empty());
}

TEST_F(HttpdServer, HeadOfExactly1023BytesIsServed) {
    std::string head = "GET /status HTTP/1.0\r\nX: ";
    head += std::string(HTTPD_RECVMAX - head.size() - 4, 'x');
    head += "\r\n\r\n";
    ASSERT_EQ(head.size(), HTTPD_RECVMAX);
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head));
    EXPECT_EQ(split(c.reply()).second, "status body\n");
}

TEST_F(HttpdServer, ReplyHeaderTooLargeClosesInsteadOfSendingItCut) {
    Client c(env_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /huge HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.closed_silently());
    // The action's body was still handed back.
    EXPECT_EQ(huge_.releases(), std::make_pair(1, 0));
}

TEST_F(HttpdServer, ShutdownClosesIdleConnectionsAndFreesTheServerOnce) {
    Client idle(env_.port);
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE(idle.send("GET /status HTTP/1.0\r\n\r\n"));
    ASSERT_FALSE(idle.reply().empty());
    // A connection the server has taken (it answered once), with half a
    // request read.
    Client partial(env_.port);
    ASSERT_TRUE(partial.ok());
    ASSERT_TRUE(partial.send("GET /status HTTP/1.0\r\n\r\n"));
    ASSERT_FALSE(partial.reply().empty());
    ASSERT_TRUE(partial.send("GET /sta"));
    EXPECT_EQ(env_.destroyed(), 0);

    omu_httpdmgr_shutdown(&env_.httpd);
    EXPECT_EQ(env_.httpd, nullptr);
    EXPECT_TRUE(env_.wait_destroyed());
    EXPECT_TRUE(idle.closed_silently());
    EXPECT_TRUE(partial.closed_silently());
    // A second free would touch freed memory, which the sanitizer builds
    // report; the count only shows that ondestroy ran once so far.
    EXPECT_EQ(env_.destroyed(), 1);
}

TEST(HttpdClientCheck, RefusedPeersGetNoReply) {
    Page page;
    page.body = "hello";
    HttpdEnv env;
    ASSERT_TRUE(env.ok());
    static HttpdEnv *current;
    current = &env;
    auto check = [](const omu_sockaddr_t *address, void *arg) -> omu_boolean_t {
        HttpdEnv *e = static_cast<HttpdEnv *>(arg);
        EXPECT_EQ(e, current);
        e->asked++;
        if (address->type.sa.sa_family == AF_INET)
            e->asked_addr = ntohl(address->type.sin.sin_addr.s_addr);
        return e->admit.load() ? OMU_TRUE : OMU_FALSE;
    };
    ASSERT_EQ(env.start(check), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpdmgr_addurl(env.httpd, "/", Page::action, &page), OMU_R_SUCCESS);

    {
        Client c(env.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(split(c.reply()).second, "hello");
    }
    env.admit = false;
    {
        Client c(env.port);
        ASSERT_TRUE(c.ok());
        c.send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(c.closed_silently());
    }
    EXPECT_EQ(env.asked.load(), 2);
    EXPECT_EQ(env.asked_addr.load(), INADDR_LOOPBACK);
    EXPECT_EQ(page.seen().size(), 1u);
}

// ---- The server for the system test ----

struct Driver {
    // Written once the reply to /quit has been sent (or has failed), read by
    // the thread that then stops the server.
    int quitpipe[2] = {-1, -1};
    omu_socketmgr_t *socketmgr = nullptr;

    ~Driver() {
        for (int fd : quitpipe)
            if (fd >= 0) close(fd);
    }

    // Echoes the query string.
    static omu_result_t echo(const char *, const char *querystring, void *, unsigned int *retcode,
                             const char **retmsg, const char **mimetype, omu_buffer_t *body,
                             omu_httpdfree_t *freecb, void **freecb_arg) {
        std::string *text = new std::string(querystring == nullptr ? "(none)" : querystring);
        *retcode = 200;
        *retmsg = "OK";
        *mimetype = "text/plain";
        omu_buffer_init(body, text->data(), static_cast<unsigned int>(text->size()));
        omu_buffer_add(body, static_cast<unsigned int>(text->size()));
        *freecb = [](omu_buffer_t *, void *a) { delete static_cast<std::string *>(a); };
        *freecb_arg = text;
        return OMU_R_SUCCESS;
    }
    // The socket report as a statistics-style document, in memory handed
    // back by the release callback.
    static omu_result_t xml(const char *, const char *, void *arg, unsigned int *retcode,
                            const char **retmsg, const char **mimetype, omu_buffer_t *body,
                            omu_httpdfree_t *freecb, void **freecb_arg) {
        Driver *d = static_cast<Driver *>(arg);
        xmlBufferPtr buf = xmlBufferCreate();
        if (buf == nullptr) return OMU_R_NOMEMORY;
        xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
        if (w == nullptr) {
            xmlBufferFree(buf);
            return OMU_R_NOMEMORY;
        }
        xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("statistics"));
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("socketmgr"));
        omu_socketmgr_renderxml(d->socketmgr, w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndDocument(w);
        xmlFreeTextWriter(w);
        *retcode = 200;
        *retmsg = "OK";
        *mimetype = "text/xml";
        omu_buffer_init(body, const_cast<xmlChar *>(xmlBufferContent(buf)),
                        static_cast<unsigned int>(xmlBufferLength(buf)));
        omu_buffer_add(body, static_cast<unsigned int>(xmlBufferLength(buf)));
        *freecb = [](omu_buffer_t *, void *a) { xmlBufferFree(static_cast<xmlBufferPtr>(a)); };
        *freecb_arg = buf;
        return OMU_R_SUCCESS;
    }
    static omu_result_t quitpage(const char *, const char *, void *arg, unsigned int *retcode,
                                 const char **retmsg, const char **mimetype, omu_buffer_t *body,
                                 omu_httpdfree_t *freecb, void **freecb_arg) {
        Driver *d = static_cast<Driver *>(arg);
        static char bye[] = "bye\n";
        *retcode = 200;
        *retmsg = "OK";
        *mimetype = "text/plain";
        omu_buffer_init(body, bye, 4);
        omu_buffer_add(body, 4);
        // The body is released only once its send has completed: stopping
        // the server any earlier would cancel the reply the client waits for.
        *freecb = replied;
        *freecb_arg = d;
        return OMU_R_SUCCESS;
    }
    static void replied(omu_buffer_t *, void *arg) {
        Driver *d = static_cast<Driver *>(arg);
        char c = 'q';
        ssize_t n = write(d->quitpipe[1], &c, 1);
        EXPECT_EQ(n, 1);
    }
    // Blocks until the reply to /quit has gone out (true) or stdin has been
    // closed (false): the harness closes it, or dies, without asking to quit.
    bool wait_for_quit() const {
        for (;;) {
            pollfd fds[2] = {{quitpipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((fds[0].revents & POLLIN) != 0) return true;
            if (fds[1].revents != 0) {
                char buf[256];
                ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
            }
        }
    }
};

TEST(HttpdDriver, Serve) {
    const char *portfile = getenv("OMU_HTTPD_SERVE_PORTFILE");
    if (portfile == nullptr) GTEST_SKIP() << "run by tests/system/test_httpd.py";
    Page status;
    status.body = "status ok\n";
    Driver driver;
    ASSERT_EQ(pipe(driver.quitpipe), 0);
    HttpdEnv env;
    ASSERT_TRUE(env.ok());
    driver.socketmgr = env.socketmgr;
    ASSERT_EQ(env.start(), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpdmgr_addurl(env.httpd, "/status", Page::action, &status), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpdmgr_addurl(env.httpd, "/echo", Driver::echo, nullptr), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpdmgr_addurl(env.httpd, "/xml", Driver::xml, &driver), OMU_R_SUCCESS);
    ASSERT_EQ(omu_httpdmgr_addurl(env.httpd, "/quit", Driver::quitpage, &driver), OMU_R_SUCCESS);
    {
        std::string tmp = std::string(portfile) + ".tmp";
        std::ofstream out(tmp);
        out << env.port << "\n";
        out.close();
        ASSERT_EQ(rename(tmp.c_str(), portfile), 0);
    }
    EXPECT_TRUE(driver.wait_for_quit()) << "stdin was closed before /quit";
    omu_httpdmgr_shutdown(&env.httpd);
    EXPECT_TRUE(env.wait_destroyed());
}

}  // namespace
