// Fuzz target of the HTTP server at work: a server on a loopback port,
// started once inside the target with a task, timer and socket manager of
// its own, gets each input as what one client sends on one connection
// (the client then shuts its sending side and reads to the end). Pages: a
// static body, a body allocated from the server's context (of the size
// the query asks), an empty body, an action that fails after setting its
// release, and the built-in 404. Checked: everything the client reads is a
// sequence of whole replies (status line, the eight headers in order, as
// many body bytes as Content-Length says, the bodies as the pages made
// them), a cut last reply only when the connection was reset; once the
// connection has ended, every body an action handed over was released
// exactly once and the server's memory is back where it was when idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omu/httpd.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../lib/omu/tests/poll_peer.h"
#include "fuzz_common.h"

namespace {

char bodychar(size_t i) {
    return char('a' + i % 23);
}

// Bodies handed over with a release callback, and releases seen.
std::atomic<long> handed{0};
std::atomic<long> released{0};

struct Server {
    omu_mem_t *rtmctx = nullptr;  // the managers'
    omu_mem_t *mctx = nullptr;    // the server's alone
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *socketmgr = nullptr;
    omu_socket_t *listener = nullptr;
    omu_httpdmgr_t *httpd = nullptr;
    uint16_t port = 0;
    size_t idle = 0;
};

void release_static(omu_buffer_t *, void *) {
    released++;
}

void release_alloc(omu_buffer_t *buffer, void *arg) {
    auto *s = static_cast<Server *>(arg);
    FUZZ_CHECK(buffer != nullptr);
    omu_mem_put(s->mctx, buffer->base, buffer->length);
    released++;
}

void release_empty(omu_buffer_t *buffer, void *) {
    // An empty body is released with no buffer.
    FUZZ_CHECK(buffer == nullptr);
    released++;
}

const char statictext[] = "static page\n";

omu_result_t page_static(const char *, const char *, void *, unsigned int *retcode,
                         const char **retmsg, const char **mimetype, omu_buffer_t *body,
                         omu_httpdfree_t *freecb, void **freecb_arg) {
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "text/plain";
    omu_buffer_init(body, const_cast<char *>(statictext), sizeof(statictext) - 1);
    omu_buffer_add(body, sizeof(statictext) - 1);
    *freecb = release_static;
    *freecb_arg = nullptr;
    handed++;
    return OMU_R_SUCCESS;
}

omu_result_t page_alloc(const char *, const char *query, void *arg, unsigned int *retcode,
                        const char **retmsg, const char **mimetype, omu_buffer_t *body,
                        omu_httpdfree_t *freecb, void **freecb_arg) {
    auto *s = static_cast<Server *>(arg);
    size_t n = 1000;
    if (query != nullptr && query[0] >= '0' && query[0] <= '9') {
        n = 0;
        for (int i = 0; i < 6 && query[i] >= '0' && query[i] <= '9'; i++)
            n = n * 10 + size_t(query[i] - '0');
    }
    if (n == 0) n = 1;
    auto *p = static_cast<char *>(omu_mem_get(s->mctx, n));
    if (p == nullptr) return OMU_R_NOMEMORY;
    for (size_t i = 0; i < n; i++) p[i] = bodychar(i);
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "application/octet-stream";
    omu_buffer_init(body, p, static_cast<unsigned int>(n));
    omu_buffer_add(body, static_cast<unsigned int>(n));
    *freecb = release_alloc;
    *freecb_arg = s;
    handed++;
    return OMU_R_SUCCESS;
}

omu_result_t page_empty(const char *, const char *, void *, unsigned int *retcode,
                        const char **retmsg, const char **mimetype, omu_buffer_t *body,
                        omu_httpdfree_t *freecb, void **freecb_arg) {
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "text/plain";
    omu_buffer_initnull(body);
    *freecb = release_empty;
    *freecb_arg = nullptr;
    handed++;
    return OMU_R_SUCCESS;
}

// Sets its release and then fails: the release must still come.
omu_result_t page_fail(const char *, const char *, void *, unsigned int *retcode,
                       const char **retmsg, const char **mimetype, omu_buffer_t *body,
                       omu_httpdfree_t *freecb, void **freecb_arg) {
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "text/plain";
    omu_buffer_init(body, const_cast<char *>(statictext), sizeof(statictext) - 1);
    omu_buffer_add(body, sizeof(statictext) - 1);
    *freecb = release_static;
    *freecb_arg = nullptr;
    handed++;
    return OMU_R_FAILURE;
}

Server *server() {
    static Server *s = [] {
        auto *srv = new Server;
        FUZZ_CHECK(omu_mem_create(0, 0, &srv->rtmctx) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_mem_create(0, 0, &srv->mctx) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__taskmgr_create(srv->rtmctx, 2, 0, &srv->taskmgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__task_create(srv->taskmgr, 0, &srv->task) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__timermgr_create(srv->rtmctx, &srv->timermgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__socketmgr_create(srv->rtmctx, &srv->socketmgr) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__socket_create(srv->socketmgr, AF_INET, omu_sockettype_tcp,
                                      &srv->listener) == OMU_R_SUCCESS);
        omu_sockaddr_t addr;
        in_addr lo{htonl(INADDR_LOOPBACK)};
        omu_sockaddr_fromin(&addr, &lo, 0);
        FUZZ_CHECK(omu__socket_bind(srv->listener, &addr, 0) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu__socket_getsockname(srv->listener, &addr) == OMU_R_SUCCESS);
        srv->port = omu_sockaddr_getport(&addr);
        FUZZ_CHECK(omu_httpdmgr_create(srv->mctx, srv->listener, srv->task, nullptr, nullptr,
                                       nullptr, srv->timermgr, &srv->httpd) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_httpdmgr_addurl(srv->httpd, "/static", page_static, srv) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_httpdmgr_addurl(srv->httpd, "/alloc", page_alloc, srv) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_httpdmgr_addurl(srv->httpd, "/empty", page_empty, srv) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_httpdmgr_addurl(srv->httpd, "/fail", page_fail, srv) == OMU_R_SUCCESS);
        srv->idle = omu_mem_inuse(srv->mctx);
        return srv;
    }();
    return s;
}

// What the client read, and whether it ended in a reset.
struct Received {
    std::string bytes;
    bool reset = false;
};

Received converse(uint16_t port, const std::string &request) {
    Received got;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0);
    // Reading while sending, so that neither side's buffers fill up.
    size_t sent = 0;
    bool shut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (!shut && sent == request.size()) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd pfd{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
        int n = poll(&pfd, 1, 1000);
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the server must end it
        if (n <= 0) continue;
        if ((pfd.revents & POLLOUT) != 0 && !shut) {
            ssize_t w = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (w < 0) {
                // The server gave up on the request (a head it will not
                // take): nothing more can be sent.
                shutdown(fd, SHUT_WR);
                shut = true;
            } else {
                sent += size_t(w);
            }
        }
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[8192];
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r > 0) {
                got.bytes.append(buf, size_t(r));
            } else if (r == 0) {
                break;
            } else if (errno != EINTR && errno != EAGAIN) {
                got.reset = true;
                break;
            }
        }
    }
    close(fd);
    return got;
}

const char *const headernames[8] = {"Content-Type: ",  "Date: ",          "Expires: ",
                                    "Last-Modified: ", "Pragma",          "Cache-Control",
                                    "Server: libomu",  "Content-Length: "};

bool endswith(const std::string &s, const std::string &t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Checks the replies in `bytes`; returns how many were whole.
size_t check_replies(const Received &got) {
    const std::string &b = got.bytes;
    size_t pos = 0, count = 0;
    while (pos < b.size()) {
        size_t headend = b.find("\r\n\r\n", pos);
        if (headend == std::string::npos) {
            FUZZ_CHECK(got.reset);  // a cut reply only after a reset
            break;
        }
        std::vector<std::string> lines;
        for (size_t p = pos; p < headend + 2;) {
            size_t e = b.find("\r\n", p);
            lines.push_back(b.substr(p, e - p));
            p = e + 2;
        }
        FUZZ_CHECK(lines.size() == 9);
        const std::string &status = lines[0];
        FUZZ_CHECK(status.compare(0, 7, "HTTP/1.") == 0);
        int code = 0;
        if (endswith(status, " 200 OK"))
            code = 200;
        else if (endswith(status, " 404 No such URL"))
            code = 404;
        else if (endswith(status, " 500 Internal server failure"))
            code = 500;
        FUZZ_CHECK(code != 0);
        for (int i = 0; i < 8; i++)
            FUZZ_CHECK(lines[i + 1].compare(0, strlen(headernames[i]), headernames[i]) == 0);
        size_t length = std::stoul(lines[8].substr(16));
        size_t bodystart = headend + 4;
        if (b.size() - bodystart < length) {
            FUZZ_CHECK(got.reset);
            break;
        }
        std::string body = b.substr(bodystart, length);
        if (code == 404) {
            FUZZ_CHECK(body == "No such URL.");
        } else if (code == 500) {
            FUZZ_CHECK(body == "Internal server failure.");
        } else if (lines[1] == "Content-Type: application/octet-stream") {
            for (size_t i = 0; i < length; i++) FUZZ_CHECK(body[i] == bodychar(i));
        } else {
            FUZZ_CHECK(body.empty() || body == statictext);
        }
        pos = bodystart + length;
        count++;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    Server *s = server();
    std::string request(reinterpret_cast<const char *>(data), size);
    long handed_before = handed.load();
    long released_before = released.load();

    Received got = converse(s->port, request);
    check_replies(got);

    // The connection ends on the server's side after the client's: wait
    // (bounded) until every body is released and the memory is idle. A
    // second release of a body would leave the counts apart, and the next
    // input would never see them meet.
    FUZZ_CHECK(poll_peer::eventually([&] {
        return released.load() - released_before == handed.load() - handed_before &&
               omu_mem_inuse(s->mctx) == s->idle;
    }));
    return 0;
}
