// Tests of TCP dispatches over a loopback connection to a peer made of
// plain system sockets: never shared, the one-request quota, reading only
// once connected, answers matched by id and question, unknown ids skipped,
// end of file told to the waiter, and reads that go on while every UDP
// buffer is out.
#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

struct Tcp {
    Env env{2};
    TcpPeer peer;
    omu_socket_t *sock = nullptr;
    dns_dispatch_t *disp = nullptr;
    explicit Tcp(unsigned int attributes = 0, unsigned int maxrequests = 1) {
        sock = connect_tcp(env, peer);
        EXPECT_EQ(
            dns_dispatch_createtcp(env.dmgr, sock, env.taskmgr, 4096, 2, maxrequests, 1, 3,
                                   DNS_DISPATTR_TCP | DNS_DISPATTR_OWNQUERY | attributes, &disp),
            OMU_R_SUCCESS);
    }
    ~Tcp() {
        if (disp != nullptr) dns_dispatch_detach(&disp);
        omu_socket_detach(&sock);
    }
    bool reading() {
        LOCK(&disp->lock);
        bool p = disp->recv_pending;
        UNLOCK(&disp->lock);
        return p;
    }
    unsigned int tcpbuffers() {
        LOCK(&disp->lock);
        unsigned int n = disp->tcpbuffers;
        UNLOCK(&disp->lock);
        return n;
    }
    dns_dispentry_t *add(dns_messageid_t *idp, omu_result_t want = OMU_R_SUCCESS) {
        dns_dispentry_t *resp = nullptr;
        omu_sockaddr_t dest = peer.addr;
        EXPECT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, idp, &resp),
                  want);
        return resp;
    }
    // Sends the query with its prefix from the dispatch's socket.
    void send(const Bytes &q) {
        Bytes b = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
        b.insert(b.end(), q.begin(), q.end());
        send_from(dns_dispatch_getsocket(disp), env.task, b, nullptr);
    }
};

TEST(DispatchTcp, NeverSharedAndWithoutALocalAddress) {
    Tcp t;
    EXPECT_NE(dns_dispatch_getattributes(t.disp) & DNS_DISPATTR_PRIVATE, 0u);
    EXPECT_EQ(dns_dispatch_getattributes(t.disp) & DNS_DISPATTR_UDP, 0u);
    omu_sockaddr_t sa;
    EXPECT_EQ(dns_dispatch_getlocaladdress(t.disp, &sa), OMU_R_NOTIMPLEMENTED);
    dns_dispatch_t *u = t.env.getudp(AF_INET, 0, DNS_DISPATTR_TCP | DNS_DISPATTR_UDP);
    EXPECT_NE(u, t.disp);
    EXPECT_NE(dns_dispatch_getattributes(u) & DNS_DISPATTR_UDP, 0u);
    dns_dispatch_detach(&u);
}

TEST(DispatchTcp, OneRequestInBucketZeroAndNoReadBeforeStart) {
    Tcp t;
    dns_messageid_t id;
    dns_dispentry_t *resp = t.add(&id);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->bucket, 0u);
    EXPECT_EQ(resp->port, 0);
    dns_messageid_t id2;
    EXPECT_EQ(t.add(&id2, OMU_R_QUOTA), nullptr);
    EXPECT_FALSE(t.reading());
    dns_dispatch_starttcp(t.disp);
    EXPECT_TRUE(t.reading());
    EXPECT_NE(dns_dispatch_getattributes(t.disp) & DNS_DISPATTR_CONNECTED, 0u);
    dns_dispatch_removeresponse(&resp, nullptr);
}

TEST(DispatchTcp, AnswersMatchedUnknownIdsSkipped) {
    Tcp t(DNS_DISPATTR_CONNECTED);
    dns_messageid_t id;
    dns_dispentry_t *resp = t.add(&id);
    ASSERT_NE(resp, nullptr);
    EXPECT_TRUE(t.reading());
    Bytes q = make_query(id, "www.example.");
    omu_region_t r = {q.data(), static_cast<uint32_t>(q.size())};
    ASSERT_EQ(dns_dispatch_setquestion(resp, &r), OMU_R_SUCCESS);
    t.send(q);
    EXPECT_EQ(t.peer.read_msg(), q);
    Bytes wrong = make_answer(q);
    set_id(wrong, static_cast<uint16_t>(id + 1));
    t.peer.write_msg(wrong);
    t.peer.write_msg(make_answer(make_query(id, "other.example.")));
    t.peer.write_msg(make_answer(q));
    omu_event_t *ev = t.env.w.pop();
    ASSERT_NE(ev, nullptr);
    dns_dispatchevent_t *dev = DEV(ev);
    EXPECT_EQ(dev->result, OMU_R_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(dev->buffer.base),
                    static_cast<uint8_t *>(dev->buffer.base) + dev->buffer.used),
              make_answer(q));
    EXPECT_EQ(t.tcpbuffers(), 1u);
    dns_dispatch_removeresponse(&resp, &dev);
    EXPECT_EQ(t.tcpbuffers(), 0u);
    EXPECT_EQ(t.env.w.size(), 0u);
}

TEST(DispatchTcp, EndOfFileTellsTheWaiter) {
    Tcp t(DNS_DISPATTR_CONNECTED);
    dns_messageid_t id;
    dns_dispentry_t *resp = t.add(&id);
    t.peer.close_conn();
    omu_event_t *ev = t.env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(DEV(ev)->result, OMU_R_EOF);
    EXPECT_EQ(DEV(ev)->buffer.base, nullptr);
    EXPECT_EQ(DEV(ev)->buffer.length, 0u);
    dns_messageid_t id2;
    dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    EXPECT_EQ(t.add(&id2, OMU_R_SHUTTINGDOWN), nullptr);
}

TEST(DispatchTcp, ReadsGoOnWhileEveryUdpBufferIsOut) {
    Tcp t;
    // A UDP dispatch sets the UDP buffer pool up; then every buffer is taken.
    dns_dispatch_t *u = t.env.getudp(AF_INET, 0, 0, 0, 10, 8);
    std::vector<void *> held;
    for (;;) {
        void *b = dns__dispatch_allocbuffer(t.env.dmgr);
        if (b == nullptr) break;
        held.push_back(b);
    }
    ASSERT_TRUE(dns__dispatch_buffersout(t.env.dmgr));
    dns_messageid_t id;
    dns_dispentry_t *resp = t.add(&id);
    dns_dispatch_starttcp(t.disp);
    EXPECT_TRUE(t.reading());
    Bytes q = make_query(id, "www.example.");
    t.peer.write_msg(make_answer(q));
    omu_event_t *ev = t.env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(DEV(ev)->result, OMU_R_SUCCESS);
    dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    for (void *b : held) dns__dispatch_freeudpbuffer(t.env.dmgr, b, t.env.dmgr->buffersize);
    dns_dispatch_detach(&u);
}

}  // namespace
