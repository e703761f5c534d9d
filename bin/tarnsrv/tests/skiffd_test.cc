// The lightweight-resolver service inside the daemon: the candidate names
// of the search list, and configuration reloads that replace and drop
// listeners while requests are in flight on several worker threads.
#include <omucfg/tarnconf.h>
#include <skiff/skiff.h>
#include <tarnsrv/skiffd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../skiffd_p.h"
#include "client_testutil.h"

namespace {

std::string totext(const dns_name_t *n) {
    char buf[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_name_totext(n, OMU_FALSE, &b), OMU_R_SUCCESS);
    return std::string(buf, b.used);
}

struct SearchCase {
    const char *what;
    unsigned int ndots;
    std::vector<std::string> suffixes;  // none: no list at all
    bool list;
    const char *name;
    std::vector<std::string> candidates;
};

class SkiffSearchTest : public ::testing::TestWithParam<SearchCase> {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override { omu_mem_destroy(&mctx); }

    dns_name_t *name(const std::string &text, const dns_name_t *origin) {
        names.emplace_back();
        dns_name_t *n = dns_fixedname_initname(&names.back());
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text.data()), unsigned(text.size()));
        omu_buffer_add(&src, unsigned(text.size()));
        EXPECT_EQ(dns_name_fromtext(n, &src, origin, 0, nullptr), OMU_R_SUCCESS) << text;
        return n;
    }

    std::vector<std::string> walk(ns_skiffsearchlist_t *list, const dns_name_t *asked,
                                  unsigned int ndots) {
        ns_skiffsearchctx_t sctx;
        ns_skiffsearchctx_init(&sctx, list, asked, ndots);
        ns_skiffsearchctx_first(&sctx);
        std::vector<std::string> out;
        for (int i = 0; i < 20; i++) {
            dns_fixedname_t f;
            dns_name_t *cand = dns_fixedname_initname(&f);
            if (ns_skiffsearchctx_current(&sctx, cand) == OMU_R_SUCCESS)
                out.push_back(totext(cand));
            else
                out.push_back("(too long)");
            if (ns_skiffsearchctx_next(&sctx) != OMU_R_SUCCESS) return out;
        }
        ADD_FAILURE() << "the candidates never end";
        return out;
    }

    omu_mem_t *mctx = nullptr;
    std::list<dns_fixedname_t> names;
};

TEST_P(SkiffSearchTest, CandidatesFollowTheSearchTable) {
    const SearchCase &c = GetParam();
    ns_skiffsearchlist_t *list = nullptr;
    if (c.list) {
        ASSERT_EQ(ns_skiffsearchlist_create(mctx, &list), OMU_R_SUCCESS);
        for (const auto &s : c.suffixes)
            ASSERT_EQ(ns_skiffsearchlist_append(list, name(s, dns_rootname)), OMU_R_SUCCESS);
    }
    const dns_name_t *asked = name(c.name, nullptr);
    EXPECT_EQ(walk(list, asked, c.ndots), c.candidates) << c.what;
    // A second holder keeps the list's names after the first lets go.
    if (list != nullptr) {
        ns_skiffsearchlist_t *other = nullptr;
        ns_skiffsearchlist_attach(list, &other);
        ns_skiffsearchlist_detach(&list);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(walk(other, asked, c.ndots), c.candidates) << c.what;
        ns_skiffsearchlist_detach(&other);
    }
}

const std::string kLong = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                          std::string(60, 'c') + "." + std::string(60, 'd');  // 243 bytes

INSTANTIATE_TEST_SUITE_P(
    Table, SkiffSearchTest,
    ::testing::Values(SearchCase{"one label, ndots 1: suffixes first",
                                 1,
                                 {"s1", "s2"},
                                 true,
                                 "alpha",
                                 {"alpha.s1.", "alpha.s2.", "alpha."}},
                      SearchCase{"two labels, ndots 1: as asked first",
                                 1,
                                 {"s1", "s2"},
                                 true,
                                 "alpha.beta",
                                 {"alpha.beta.", "alpha.beta.s1.", "alpha.beta.s2."}},
                      SearchCase{
                          "absolute: only itself", 1, {"s1", "s2"}, true, "alpha.", {"alpha."}},
                      SearchCase{"ndots 0: as asked first",
                                 0,
                                 {"s1", "s2"},
                                 true,
                                 "alpha",
                                 {"alpha.", "alpha.s1.", "alpha.s2."}},
                      SearchCase{"two labels, ndots 2: suffixes first",
                                 2,
                                 {"s1.example"},
                                 true,
                                 "a.b",
                                 {"a.b.s1.example.", "a.b."}},
                      SearchCase{"no search list", 1, {}, false, "alpha", {"alpha."}},
                      SearchCase{"empty search list", 1, {}, true, "alpha", {"alpha."}},
                      SearchCase{"a candidate past 255 bytes is skipped, not fatal",
                                 5,
                                 {"short", std::string(20, 'x') + ".longer"},
                                 true,
                                 kLong.c_str(),
                                 {kLong + ".short.", "(too long)", kLong + "."}}));

// ---- The test's own sockets ----

// The reload test's client and the service's listeners must not meet
// sockets of other tests running beside it: a socket with the address-reuse
// option bound to port 0 may be handed a port another such socket holds,
// and then takes every datagram sent there.
TEST(SkiffdTestSockets, PeersAndServerPortsCannotBeTakenByOtherSockets) {
    // No socket, with or without the option, can share a peer's port.
    UdpPeer peer;
    ASSERT_TRUE(peer.bound);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getsockname(peer.fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0)
        << "port " << ntohs(sa.sin_port) << " was shared";
    close(other);

    // A server's port is never one the kernel hands to a bind to port 0.
    unsigned int low = 0, high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high)) GTEST_SKIP() << "no ephemeral port range to compare with";
    if (low <= 1024 && high >= 65535) GTEST_SKIP() << "every port is ephemeral here";
    for (int i = 0; i < 8; i++) {
        in_port_t p = free_port();
        ASSERT_NE(p, 0);
        EXPECT_TRUE(p < low || p > high) << p << " lies in " << low << "-" << high;
    }
}

// ---- Reloads with requests in flight ----

class SkiffdReloadTest : public ClientEnv {
   protected:
    void SetUp() override {
        workers = 4;
        ASSERT_NO_FATAL_FAILURE(start());
        // The service's lookups need what the daemon asks of a recursive
        // client; this view allows everyone.
        ASSERT_EQ(dns_acl_any(mctx, &view->recursionacl), OMU_R_SUCCESS);
        ASSERT_EQ(dns_acl_any(mctx, &view->queryacl), OMU_R_SUCCESS);
        ASSERT_EQ(skiff_context_create(&ctx, nullptr, nullptr, nullptr, 0), SKIFF_R_SUCCESS);
    }
    void TearDown() override {
        ns_skiffd_shutdown();
        for (auto &[parser, c] : configs) {
            cfg_obj_destroy(parser, &c);
            cfg_parser_destroy(&parser);
        }
        skiff_context_destroy(&ctx);
        // The managers wind down with their tasks, and then nothing of
        // the service may hold the service's own context.
        stop();
        if (smctx != nullptr) {
            EXPECT_EQ(omu_mem_inuse(smctx), 0u);
            omu_mem_destroy(&smctx);
        }
    }

    // Each text gets a parser of its own, as each load of the daemon does.
    const cfg_obj_t *config(const std::string &text) {
        cfg_parser_t *parser = nullptr;
        EXPECT_EQ(cfg_parser_create(mctx, ns_g_lctx, &parser), OMU_R_SUCCESS);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
        omu_buffer_add(&b, unsigned(text.size()));
        cfg_obj_t *c = nullptr;
        EXPECT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, &c), OMU_R_SUCCESS) << text;
        configs.emplace_back(parser, c);
        return c;
    }

    bytes request(uint32_t serial, bool lookup) {
        skiff_skiffpacket_t pkt{};
        pkt.serial = serial;
        pkt.recvlength = SKIFF_RECVLENGTH;
        skiff_buffer_t b;
        char name[] = "www.example.";
        if (lookup) {
            skiff_grbnrequest_t req{0, 1, 1, uint16_t(strlen(name)), name};
            EXPECT_EQ(skiff_grbnrequest_render(ctx, &req, &pkt, &b), SKIFF_R_SUCCESS);
        } else {
            unsigned char data[] = "in flight";
            skiff_nooprequest_t req{uint16_t(sizeof(data)), data};
            EXPECT_EQ(skiff_nooprequest_render(ctx, &req, &pkt, &b), SKIFF_R_SUCCESS);
        }
        bytes out(b.base, b.base + b.used);
        skiff_context_freemem(ctx, b.base, b.length);
        return out;
    }

    std::vector<std::pair<cfg_parser_t *, cfg_obj_t *>> configs;
    omu_mem_t *smctx = nullptr;  // the service's context, when a test gives it one
    skiff_context_t *ctx = nullptr;
};

TEST_F(SkiffdReloadTest, KeptListenersAnswerEveryRequestAcrossReloads) {
    in_port_t kept = free_port(), dropped = free_port();
    ASSERT_NE(kept, 0);
    ASSERT_NE(dropped, 0);
    std::string one = "skiff { listen-on port " + std::to_string(kept) + " { 127.0.0.1; }; };";
    std::string two =
        one + "skiff { listen-on port " + std::to_string(dropped) + " { 127.0.0.1; }; };";
    const cfg_obj_t *c1 = config(one), *c2 = config(two);
    ASSERT_EQ(ns_skiffd_configure(mctx, c2), OMU_R_SUCCESS);

    // A client that keeps four requests in flight on the kept port while
    // the listeners are replaced; every one must be answered.
    std::atomic<bool> done{false};
    std::atomic<unsigned> answered{0}, lost{0}, wrong{0}, rounds{0}, lastwrong{0};
    std::vector<bytes> reqs;
    for (uint32_t i = 0; i < 8; i++) reqs.push_back(request(i, i % 2 == 1));
    std::thread client([&] {
        UdpPeer peer;
        uint32_t round = 0;
        while (!done.load() || round < 4) {
            for (uint32_t i = 0; i < 4; i++) peer.send(reqs[(round * 4 + i) % 8], kept);
            for (uint32_t i = 0; i < 4; i++) {
                bytes reply = peer.recv(10000);
                if (reply.size() < SKIFF_PACKET_HEADERLEN) {
                    lost++;
                    continue;
                }
                // Result 0 for both the no-op and the lookup.
                uint32_t result = uint32_t(reply[16]) << 24 | uint32_t(reply[17]) << 16 |
                                  uint32_t(reply[18]) << 8 | reply[19];
                if (result != 0) {
                    wrong++;
                    lastwrong = result;
                }
                answered++;
            }
            round++;
        }
        rounds = round;
    });
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(ns_skiffd_configure(mctx, i % 2 == 0 ? c1 : c2), OMU_R_SUCCESS);
        // Let requests reach the listener of this load before the next.
        unsigned seen = answered.load();
        EXPECT_TRUE(poll_peer::eventually([&] { return answered.load() > seen || lost.load(); }));
    }
    done = true;
    client.join();
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u) << "the last result was " << lastwrong.load();
    EXPECT_EQ(answered.load(), rounds.load() * 4);
    EXPECT_GE(answered.load(), 30u);
    // Bound once, and still the same socket after thirty loads; the other
    // port was opened and closed with each load that named or dropped it.
    std::string text = log.text();
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("skiff listening on 127.0.0.1#" + std::to_string(kept)), 1u);
    EXPECT_EQ(count("skiff listening on 127.0.0.1#" + std::to_string(dropped)), 16u) << text;
    EXPECT_EQ(count("skiff no longer listening on 127.0.0.1#" + std::to_string(dropped)), 15u);
}

// The packet fuzzer's corpus sent to a live service: whatever each datagram
// holds, the service neither crashes nor keeps anything: once the last
// reply is out, its memory is back where it was before the first.
TEST_F(SkiffdReloadTest, PacketCorpusLeavesTheServiceAsItWas) {
    ASSERT_EQ(omu_mem_create(0, 0, &smctx), OMU_R_SUCCESS);
    in_port_t p = free_port();
    ASSERT_NE(p, 0);
    ASSERT_EQ(ns_skiffd_configure(smctx, config("skiff { listen-on port " + std::to_string(p) +
                                                " { 127.0.0.1; }; };")),
              OMU_R_SUCCESS);
    UdpPeer peer;
    auto alive = [&](uint32_t serial) {
        peer.send(request(serial, false), p);
        for (;;) {
            bytes reply = peer.recv(10000);
            if (reply.empty()) return false;
            if (reply.size() >= 28 && reply[8] == (serial >> 24) &&
                reply[9] == ((serial >> 16) & 255) && reply[10] == ((serial >> 8) & 255) &&
                reply[11] == (serial & 255) && reply[12] == 0 && reply[15] == 0)
                return true;
        }
    };
    ASSERT_TRUE(alive(0x5e000000));
    size_t before = omu_mem_inuse(smctx);

    std::filesystem::path dir = std::filesystem::path(TARN_SOURCE_DIR) / "fuzz/corpus/skiff_packet";
    unsigned sent = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.size() > 16384) b.resize(16384);
        peer.send(b, p);
        sent++;
        // Every few datagrams the service must still answer.
        if (sent % 16 == 0) {
            ASSERT_TRUE(alive(0x5e000000 + sent));
        }
    }
    ASSERT_GT(sent, 100u);
    ASSERT_TRUE(alive(0x5f000000));
    // `before` may still hold the first reply's bookkeeping (freed once the
    // send completes, which can be after the reply is read): no more than
    // that is the mark.
    EXPECT_TRUE(poll_peer::eventually([&] { return omu_mem_inuse(smctx) <= before; }))
        << omu_mem_inuse(smctx) << " bytes in use, " << before << " before";
}

}  // namespace
