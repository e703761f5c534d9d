// Fuzz target of the TCP message reader: the input is a byte stream cut
// into segments, written by a peer over a loopback connection and then
// closed. The property: the reader yields exactly the framed messages a
// plain model finds, then the model's failure (end of file, an empty
// message, or a prefix above the limit, after which no read starts).
#include <arpa/inet.h>
#include <dns/tcpmsg.h>
#include <netinet/in.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"

namespace {

struct Runtime {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    omu_task_t *task = nullptr;
    int lfd = -1;
    omu_sockaddr_t addr;
    std::mutex m;
    std::condition_variable cv;
    omu_event_t *ev = nullptr;

    Runtime() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS) abort();
        if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) abort();
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&addr, &lo, 0);
        if (bind(lfd, &addr.type.sa, addr.length) != 0 || listen(lfd, 4) != 0) abort();
        socklen_t len = sizeof(addr.type);
        if (getsockname(lfd, &addr.type.sa, &len) != 0) abort();
        addr.length = len;
    }
    omu_event_t *wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return ev != nullptr; });
        omu_event_t *e = ev;
        ev = nullptr;
        return e;
    }
};

Runtime &rt() {
    static Runtime *r = new Runtime();
    return *r;
}

void collect(omu_task_t *, omu_event_t *ev) {
    Runtime &r = rt();
    std::lock_guard<std::mutex> g(r.m);
    r.ev = ev;
    r.cv.notify_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Runtime &r = rt();
    unsigned int maxsize = (data[0] & 1) != 0 ? 512 : 65535;
    // Segments: a length byte, then that many bytes of the stream.
    std::vector<std::vector<uint8_t>> segs;
    std::vector<uint8_t> stream;
    for (size_t off = 1; off < size;) {
        size_t n = data[off++];
        if (n > size - off) n = size - off;
        segs.emplace_back(data + off, data + off + n);
        stream.insert(stream.end(), data + off, data + off + n);
        off += n;
    }

    omu_socket_t *sock = nullptr;
    FUZZ_CHECK(omu_socket_create(r.sockmgr, AF_INET, omu_sockettype_tcp, &sock) == OMU_R_SUCCESS);
    FUZZ_CHECK(omu_socket_connect(sock, &r.addr, r.task, collect, nullptr) == OMU_R_SUCCESS);
    int cfd = accept(r.lfd, nullptr, nullptr);
    FUZZ_CHECK(cfd >= 0);
    omu_event_t *cev = r.wait();
    FUZZ_CHECK(reinterpret_cast<omu_socket_connev_t *>(cev)->result == OMU_R_SUCCESS);
    omu_event_free(&cev);

    std::thread writer([&] {
        for (auto &s : segs)
            if (!s.empty() && send(cfd, s.data(), s.size(), MSG_NOSIGNAL) < 0) break;
        shutdown(cfd, SHUT_WR);
    });

    dns_tcpmsg_t msg;
    dns_tcpmsg_init(r.mctx, sock, &msg);
    dns_tcpmsg_setmaxsize(&msg, maxsize);
    size_t pos = 0;
    for (;;) {
        // The model's next outcome.
        omu_result_t want;
        size_t len = 0;
        if (stream.size() - pos < 2) {
            want = OMU_R_EOF;
        } else {
            len = size_t((stream[pos] << 8) | stream[pos + 1]);
            if (len == 0)
                want = OMU_R_UNEXPECTEDEND;
            else if (len > maxsize)
                want = OMU_R_RANGE;
            else if (stream.size() - pos - 2 < len)
                want = OMU_R_EOF;
            else
                want = OMU_R_SUCCESS;
        }
        FUZZ_CHECK(dns_tcpmsg_readmessage(&msg, r.task, collect, nullptr) == OMU_R_SUCCESS);
        omu_event_t *ev = r.wait();
        FUZZ_CHECK(ev == &msg.event);
        FUZZ_CHECK(msg.result == want);
        if (want != OMU_R_SUCCESS) {
            if (want == OMU_R_RANGE)
                FUZZ_CHECK(dns_tcpmsg_readmessage(&msg, r.task, collect, nullptr) == OMU_R_RANGE);
            break;
        }
        FUZZ_CHECK(msg.buffer.used == len);
        FUZZ_CHECK(memcmp(msg.buffer.base, stream.data() + pos + 2, len) == 0);
        pos += 2 + len;
    }
    // Closing our end first lets a writer blocked on a full stream go.
    dns_tcpmsg_invalidate(&msg);
    omu_socket_detach(&sock);
    writer.join();
    close(cfd);
    return 0;
}
