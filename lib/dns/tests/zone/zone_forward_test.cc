// Update forwarding from a secondary zone: the walk over the masters in
// order by the answer each gives, the bytes sent, the immediate failures,
// and a driver that the system tests run between a real update client and
// a real primary.
//
// The driver (TARN_ZONE_FORWARD_DRIVER set) reads commands on standard
// input and answers each with one line:
//   zone PORT...  -> "OK"            a secondary "example.test" whose
//                                    masters are 127.0.0.1 at each port
//   listen        -> "LISTEN port=N" a TCP listener handing every message
//                                    to dns_zone_forwardupdate and writing
//                                    the master's answer back (SERVFAIL
//                                    when the walk failed); each handled
//                                    update prints "FORWARDED result=TEXT
//                                    rcode=N"
//   quit
#include <dns/message.h>
#include <dns/request.h>
#include <sys/un.h>

#include <iostream>
#include <sstream>

#include "transport/request_testutil.h"
#include "zone_testutil.h"

using reqtest::Bytes;
using reqtest::Responder;
using zonetest::ZoneTest;

namespace {

size_t question_end(const Bytes &q) {
    size_t p = 12;
    while (p < q.size() && q[p] != 0) p += q[p] + 1;
    return p + 5;
}

// The answer to q: its id, opcode and zone section, and this rcode.
Bytes reply(const Bytes &q, unsigned rcode) {
    Bytes a(q.begin(), q.begin() + static_cast<long>(question_end(q)));
    a[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x78));
    a[3] = static_cast<uint8_t>(rcode);
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    return a;
}

// An UPDATE for example. adding "new.example. 300 A 192.0.2.7".
Bytes update_wire() {
    return {0x12, 0x34, 0x28, 0x00, 0, 1, 0, 0, 0, 1, 0, 0,
            // zone: example. SOA IN
            7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 0, 1,
            // update: new.example. IN A 300 192.0.2.7
            3, 'n', 'e', 'w', 0xc0, 12, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 192, 0, 2, 7};
}

// What the callback saw; it runs on the zone's task.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    omu_result_t result = OMU_R_FAILURE;
    int rcode = -1;
    Bytes answer;

    static void callback(void *arg, omu_result_t result, dns_message_t *answer) {
        auto *o = static_cast<Outcome *>(arg);
        std::lock_guard<std::mutex> g(o->m);
        o->calls++;
        o->result = result;
        if (answer != nullptr) {
            o->rcode = answer->rcode;
            omu_region_t *r = dns_message_getrawmessage(answer);
            o->answer.assign(r->base, r->base + r->length);
            dns_message_destroy(&answer);
        }
        o->cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

class ForwardTest : public ZoneTest {
   protected:
    std::unique_ptr<reqtest::Env> env;
    dns_view_t view{};
    int fakeadb = 0;
    dns_zone_t *zone = nullptr;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(managers());
        env = std::make_unique<reqtest::Env>();
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
        view.requestmgr = env->rmgr;
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        stop_managers();
        env.reset();
        ZoneTest::TearDown();
        DESTROYLOCK(&view.lock);
    }
    void secondary(const std::vector<omu_sockaddr_t> &masters, const char *origin = "example.") {
        zone = make_zone(dns_zone_slave, "", origin);
        dns_zone_setview(zone, &view);
        if (!masters.empty()) {
            ASSERT_EQ(dns_zone_setmasters(zone, masters.data(),
                                          static_cast<omu_uint32_t>(masters.size())),
                      OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    }
    // A message as the update intake holds it: parsed from the wire.
    dns_message_t *received(const Bytes &wire) {
        dns_message_t *msg = nullptr;
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<uint8_t *>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(wire.size()));
        EXPECT_EQ(dns_message_parse(msg, &b, 0), OMU_R_SUCCESS);
        return msg;
    }
};

// An address on which nothing listens: connections are refused. The
// socket stays bound, without listening, for as long as the object lives,
// so that no other process on the machine can take the port meanwhile.
class ClosedPort {
   public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        socklen_t len = sizeof(sin);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len), 0);
        reqtest::loopback(AF_INET, &sa_, ntohs(sin.sin_port));
    }
    ~ClosedPort() {
        if (fd_ >= 0) close(fd_);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    const omu_sockaddr_t &address() const { return sa_; }

   private:
    int fd_ = -1;
    omu_sockaddr_t sa_;
};

// The answers the client must see end the walk; the others move it on,
// silently or with a warning or an info line; after the last master the
// caller gets "no more". -1 stands for a master that refuses connections.
TEST_F(ForwardTest, TheWalkOverTheMastersFollowsTheirAnswers) {
    struct Case {
        std::vector<int> rcodes;          // per master, in order
        omu_result_t result;              // what the callback gets
        int rcode;                        // the answer's, -1 without one
        std::vector<size_t> asked;        // updates each master received
        const char *logline;              // expected in the log, or null
    } cases[] = {
        {{5, 0}, OMU_R_SUCCESS, 5, {1, 0}, nullptr},
        {{0, 0}, OMU_R_SUCCESS, 0, {1, 0}, nullptr},
        {{3, 0}, OMU_R_SUCCESS, 3, {1, 0}, nullptr},
        {{6, 0}, OMU_R_SUCCESS, 6, {1, 0}, nullptr},
        {{7, 0}, OMU_R_SUCCESS, 7, {1, 0}, nullptr},
        {{8, 0}, OMU_R_SUCCESS, 8, {1, 0}, nullptr},
        {{2, 5}, OMU_R_SUCCESS, 5, {1, 1}, nullptr},
        {{1, 4, 0}, OMU_R_SUCCESS, 0, {1, 1, 1}, nullptr},
        {{9, 0}, OMU_R_SUCCESS, 0, {1, 1}, "unexpected response: master 127.0.0.1#"},
        {{10, 8}, OMU_R_SUCCESS, 8, {1, 1}, "returned: NOTZONE"},
        {{-1, 0}, OMU_R_SUCCESS, 0, {0, 1}, "could not forward dynamic update to 127.0.0.1#"},
        {{2, 2}, OMU_R_NOMORE, -1, {1, 1}, "exhausted dynamic update forwarder list"},
    };
    const Bytes wire = update_wire();
    for (const Case &c : cases) {
        std::string trace;
        for (int r : c.rcodes) trace += std::to_string(r) + " ";
        SCOPED_TRACE(trace);
        std::vector<std::unique_ptr<Responder>> masters;
        std::vector<std::unique_ptr<ClosedPort>> closed;
        std::vector<omu_sockaddr_t> addrs;
        for (int r : c.rcodes) {
            if (r < 0) {
                masters.push_back(nullptr);
                closed.push_back(std::make_unique<ClosedPort>());
                addrs.push_back(closed.back()->address());
                continue;
            }
            masters.push_back(std::make_unique<Responder>(
                [r](const Bytes &q, bool, int) -> std::optional<Bytes> { return reply(q, r); }));
            addrs.push_back(masters.back()->address());
        }
        ASSERT_NO_FATAL_FAILURE(secondary(addrs));
        dns_message_t *msg = received(wire);
        Outcome out;
        marklog();
        ASSERT_EQ(dns_zone_forwardupdate(zone, msg, Outcome::callback, &out), OMU_R_SUCCESS);
        // The zone holds its own copy: the caller's message may go at once.
        dns_message_destroy(&msg);
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.result, c.result) << omu_result_totext(out.result);
        EXPECT_EQ(out.rcode, c.rcode);
        for (size_t i = 0; i < masters.size(); i++) {
            if (masters[i] == nullptr) continue;
            std::vector<reqtest::Seen> seen = masters[i]->all();
            EXPECT_EQ(seen.size(), c.asked[i]) << "master " << i;
            // Byte for byte over TCP, but for the id: the request layer
            // gives every request its own, to match the answer to it.
            for (const reqtest::Seen &s : seen) {
                EXPECT_TRUE(s.tcp);
                ASSERT_EQ(s.wire.size(), wire.size());
                EXPECT_TRUE(std::equal(wire.begin() + 2, wire.end(), s.wire.begin() + 2));
            }
        }
        if (c.logline != nullptr) {
            EXPECT_NE(logged().find(c.logline), std::string::npos) << logged();
        }
        if (c.result == OMU_R_SUCCESS) {
            // The answer is the master's, bytes as it sent them (the id
            // is the one the request layer chose).
            Bytes want = reply(wire, static_cast<unsigned>(c.rcode));
            ASSERT_EQ(out.answer.size(), want.size());
            EXPECT_TRUE(std::equal(want.begin() + 2, want.end(), out.answer.begin() + 2));
        }
        dns_zone_detach(&zone);
        // Exactly one call, also after the zone's last reference went.
        EXPECT_EQ(out.calls, 1);
    }
}

TEST_F(ForwardTest, NothingIsSentWhenTheUpdateCannotGo) {
    Outcome out;
    // The parsed message refers to these bytes.
    const Bytes wire = update_wire();
    // No masters.
    ASSERT_NO_FATAL_FAILURE(secondary({}));
    dns_message_t *msg = received(wire);
    EXPECT_EQ(dns_zone_forwardupdate(zone, msg, Outcome::callback, &out), OMU_R_NOMORE);
    dns_message_destroy(&msg);
    dns_zone_detach(&zone);

    // A master that is neither IPv4 nor IPv6.
    omu_sockaddr_t unix_master;
    memset(&unix_master, 0, sizeof(unix_master));
    unix_master.type.sa.sa_family = AF_UNIX;
    unix_master.length = sizeof(sockaddr_un);
    OMU_LINK_INIT(&unix_master, link);
    ASSERT_NO_FATAL_FAILURE(secondary({unix_master}));
    msg = received(wire);
    EXPECT_EQ(dns_zone_forwardupdate(zone, msg, Outcome::callback, &out), OMU_R_NOTIMPLEMENTED);
    dns_message_destroy(&msg);

    // A message built here, never received: no wire form to forward.
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_forwardupdate(zone, msg, Outcome::callback, &out), OMU_R_UNEXPECTEDEND);
    dns_message_destroy(&msg);

    EXPECT_EQ(out.calls, 0);
    dns_zone_detach(&zone);
    // Nothing of the failed attempts is left behind in the zone's context
    // (the leak check of the context runs at the fixture's end).
}

// ---- The system tests' driver ----

class ForwardDriver : public ForwardTest {
   protected:
    int listener = -1;
    std::thread th;
    std::atomic<bool> stop{false};
    std::mutex outlock;

    void TearDown() override {
        stop = true;
        if (th.joinable()) th.join();
        if (listener >= 0) close(listener);
        ForwardTest::TearDown();
    }

    static bool readn(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0) return false;
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    void serve(int fd) {
        for (;;) {
            uint8_t lb[2];
            if (!readn(fd, lb, 2)) break;
            Bytes q(static_cast<size_t>(lb[0] << 8 | lb[1]));
            if (!readn(fd, q.data(), q.size())) break;
            dns_message_t *msg = nullptr;
            if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) break;
            omu_buffer_t b;
            omu_buffer_init(&b, q.data(), static_cast<unsigned int>(q.size()));
            omu_buffer_add(&b, static_cast<unsigned int>(q.size()));
            omu_result_t result = dns_message_parse(msg, &b, 0);
            Outcome out;
            if (result == OMU_R_SUCCESS) {
                result = dns_zone_forwardupdate(zone, msg, Outcome::callback, &out);
            }
            dns_message_destroy(&msg);
            if (result == OMU_R_SUCCESS) {
                if (!out.wait()) break;
                result = out.result;
            }
            Bytes a = result == OMU_R_SUCCESS ? out.answer : reply(q, 2);
            // The client's id on the answer, as the update intake does.
            if (a.size() >= 2 && q.size() >= 2) {
                a[0] = q[0];
                a[1] = q[1];
            }
            {
                std::lock_guard<std::mutex> g(outlock);
                std::string text = omu_result_totext(result);
                for (char &ch : text)
                    if (ch == ' ') ch = '_';
                std::cout << "FORWARDED result=" << text << " rcode=" << out.rcode << std::endl;
            }
            Bytes framed = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
            framed.insert(framed.end(), a.begin(), a.end());
            if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
        }
        close(fd);
    }

    void listen_tcp() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        socklen_t len = sizeof(sin);
        getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len);
        th = std::thread([this] {
            while (!stop) {
                struct pollfd p = {listener, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int fd = accept(listener, nullptr, nullptr);
                if (fd >= 0) serve(fd);
            }
        });
        std::lock_guard<std::mutex> g(outlock);
        std::cout << "LISTEN port=" << ntohs(sin.sin_port) << std::endl;
    }
};

TEST_F(ForwardDriver, Driver) {
    if (getenv("TARN_ZONE_FORWARD_DRIVER") == nullptr) {
        GTEST_SKIP() << "run by the system tests";
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "zone") {
            std::vector<omu_sockaddr_t> masters;
            for (int port; in >> port;) {
                omu_sockaddr_t sa;
                reqtest::loopback(AF_INET, &sa, static_cast<in_port_t>(port));
                masters.push_back(sa);
            }
            ASSERT_NO_FATAL_FAILURE(secondary(masters, "example.test."));
            std::lock_guard<std::mutex> g(outlock);
            std::cout << "OK" << std::endl;
        } else if (cmd == "listen") {
            ASSERT_NO_FATAL_FAILURE(listen_tcp());
        } else if (cmd == "quit") {
            break;
        }
    }
    stop = true;
    if (th.joinable()) th.join();
    std::cerr << logged();
}

}  // namespace
