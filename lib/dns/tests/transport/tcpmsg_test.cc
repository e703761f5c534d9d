// Tests of the TCP message reader against a peer made of plain system
// sockets: framing of whole and split messages, the length limits, a
// stream left out of step by an oversized prefix, end of file in the
// middle of a body, cancellation, and handing bodies over.
#include <dns/tcpmsg.h>

#include "dispatch_testutil.h"

namespace {

using namespace disptest;

struct Reader {
    Env env{2};
    TcpPeer peer;
    omu_socket_t *sock = nullptr;
    dns_tcpmsg_t msg;
    Waiter w;
    Reader() {
        sock = connect_tcp(env, peer);
        dns_tcpmsg_init(env.mctx, sock, &msg);
    }
    ~Reader() {
        dns_tcpmsg_invalidate(&msg);
        omu_socket_detach(&sock);
    }
    // Starts a read and waits for its completion: the result.
    omu_result_t read() {
        omu_result_t r = dns_tcpmsg_readmessage(&msg, env.task, collect, &w);
        if (r != OMU_R_SUCCESS) return r;
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr);
        if (ev == nullptr) return OMU_R_TIMEDOUT;
        EXPECT_EQ(ev, &msg.event);
        EXPECT_EQ(ev->ev_type, DNS_EVENT_TCPMSG);
        EXPECT_EQ(ev->ev_sender, &msg);
        return msg.result;
    }
    Bytes body() {
        auto *p = static_cast<uint8_t *>(msg.buffer.base);
        return p == nullptr ? Bytes() : Bytes(p, p + msg.buffer.used);
    }
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes framed(const Bytes &m) {
    Bytes b = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

TEST(TcpMsg, FramesAndLimits) {
    struct Case {
        const char *what;
        unsigned int maxsize;
        Bytes stream;  // what the peer writes (then it closes)
        std::vector<std::pair<omu_result_t, size_t>> reads;  // result and body length
    };
    Bytes two = framed(pattern(30, 1));
    Bytes second = framed(pattern(5, 9));
    two.insert(two.end(), second.begin(), second.end());
    Case cases[] = {
        {"zero prefix", 65535, {0, 0}, {{OMU_R_UNEXPECTEDEND, 0}}},
        {"at the limit", 512, framed(pattern(512, 3)), {{OMU_R_SUCCESS, 512}, {OMU_R_EOF, 0}}},
        {"above the limit", 512, framed(pattern(513, 3)), {{OMU_R_RANGE, 0}, {OMU_R_RANGE, 0}}},
        {"largest", 65535, framed(pattern(65535, 4)), {{OMU_R_SUCCESS, 65535}}},
        {"two in one segment",
         65535,
         two,
         {{OMU_R_SUCCESS, 30}, {OMU_R_SUCCESS, 5}, {OMU_R_EOF, 0}}},
        {"cut in the body", 65535, {0, 10, 1, 2, 3, 4}, {{OMU_R_EOF, 0}}},
        {"cut in the prefix", 65535, {0}, {{OMU_R_EOF, 0}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        dns_tcpmsg_setmaxsize(&r.msg, c.maxsize);
        r.peer.write_all(c.stream);
        r.peer.close_conn();
        for (auto &want : c.reads) {
            EXPECT_EQ(r.read(), want.first) << omu_result_totext(r.msg.result);
            if (want.first == OMU_R_SUCCESS) {
                EXPECT_EQ(r.body().size(), want.second);
            }
        }
    }
}

TEST(TcpMsg, SplitSegmentsMakeOneMessage) {
    Reader r;
    Bytes m = pattern(300, 5);
    Bytes f = framed(m);
    std::thread writer([&] {
        for (uint8_t b : f) r.peer.write_all(Bytes{b});
    });
    EXPECT_EQ(r.read(), OMU_R_SUCCESS);
    writer.join();
    EXPECT_EQ(r.body(), m);
    omu_sockaddr_t peername;
    ASSERT_EQ(omu_socket_getpeername(r.sock, &peername), OMU_R_SUCCESS);
    EXPECT_TRUE(omu_sockaddr_equal(&r.msg.address, &peername));
}

TEST(TcpMsg, CancelCompletesTheReadAsCanceled) {
    Reader r;
    ASSERT_EQ(dns_tcpmsg_readmessage(&r.msg, r.env.task, collect, &r.w), OMU_R_SUCCESS);
    dns_tcpmsg_cancelread(&r.msg);
    omu_event_t *ev = r.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(r.msg.result, OMU_R_CANCELED);
    EXPECT_EQ(r.msg.task, nullptr);
}

TEST(TcpMsg, KeptBodiesOutliveTheNextRead) {
    Reader r;
    Bytes m1 = pattern(40, 1), m2 = pattern(50, 2);
    r.peer.write_msg(m1);
    r.peer.write_msg(m2);
    ASSERT_EQ(r.read(), OMU_R_SUCCESS);
    omu_buffer_t kept;
    dns_tcpmsg_keepbuffer(&r.msg, &kept);
    EXPECT_EQ(r.msg.buffer.base, nullptr);
    EXPECT_EQ(r.msg.buffer.length, 0u);
    ASSERT_EQ(r.read(), OMU_R_SUCCESS);
    EXPECT_EQ(r.body(), m2);
    auto *p = static_cast<uint8_t *>(kept.base);
    EXPECT_EQ(Bytes(p, p + kept.used), m1);
    omu_mem_put(r.env.mctx, kept.base, kept.length);
    // Without keeping, the body goes at the next read or at invalidation
    // (the context's leak check in the fixture would catch it otherwise).
    r.peer.write_msg(m1);
    ASSERT_EQ(r.read(), OMU_R_SUCCESS);
}

TEST(TcpMsgDeath, Preconditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Reader r;
    EXPECT_DEATH(dns_tcpmsg_setmaxsize(&r.msg, 65536), "maxsize");
    ASSERT_EQ(dns_tcpmsg_readmessage(&r.msg, r.env.task, collect, &r.w), OMU_R_SUCCESS);
    EXPECT_DEATH((void)dns_tcpmsg_readmessage(&r.msg, r.env.task, collect, &r.w), "task");
    EXPECT_DEATH(dns_tcpmsg_keepbuffer(&r.msg, nullptr), "buffer");
    dns_tcpmsg_cancelread(&r.msg);
    ASSERT_NE(r.w.pop(), nullptr);
}

}  // namespace
