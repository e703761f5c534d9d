// The answer memo of a listened UDP socket, over loopback: a repeat of a
// query gets the bytes the general path gave the first one, under its own
// id, and is counted as the first was; answers that may change from one
// request to the next, or that depend on the sender, are never given out
// again; a change of the data or the configuration makes every kept answer
// stale.
#include <dns/acl.h>
#include <dns/answergen.h>
#include <dns/db.h>
#include <dns/iptable.h>
#include <dns/rdatalist.h>
#include <omu/netaddr.h>

#include <netinet/in.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "client_testutil.h"

namespace {

Query query(const char *name, uint16_t type = 1) {
    Query q;
    q.name = name;
    q.qtype = type;
    return q;
}

class AnswerMemoTest : public ClientEnv {
   protected:
    void SetUp() override {
        // The memo stands aside while debug lines would be written.
        loglevel = OMU_LOG_INFO;
        ASSERT_NO_FATAL_FAILURE(start());
        ns_interface_t *ifp = OMU_LIST_HEAD(ifmgr->interfaces);
        ASSERT_NE(ifp, nullptr);
        ASSERT_NE(ifp->answermemos, nullptr);
        memo = ifp->answermemos[0];
        ASSERT_NE(memo, nullptr);
        // What the zone's tasks do once it has loaded moves the generation
        // on: the tests begin once a repeat is answered from the memo.
        if (!keeps()) return;
        UdpPeer peer;
        const Query q = query("ns1.example.");
        ASSERT_TRUE(poll_peer::eventually(
            [&] {
                exchange(q, 1, peer);
                const uint64_t hits = ns__answermemo_hits(memo);
                exchange(q, 2, peer);
                return ns__answermemo_hits(memo) > hits;
            },
            std::chrono::seconds(10)));
    }

    // One exchange of `q` under `id` from `peer`: the answer's bytes.
    bytes exchange(Query q, uint16_t id, UdpPeer &peer) {
        q.id = id;
        peer.send(q.wire(), port);
        return peer.recv();
    }

    // The answers' bytes after their id.
    static bytes body(const bytes &b) { return b.size() < 2 ? b : bytes(b.begin() + 2, b.end()); }

    // The values of these name-server counters, in their order.
    std::vector<uint64_t> counters(std::span<const dns_nsstatscounter_t> which) {
        std::vector<uint64_t> v;
        for (auto c : which) v.push_back(counter(c));
        return v;
    }

    // 127.0.0.1 at this port.
    static omu_sockaddr_t loopback4(in_port_t port) {
        struct in_addr loop4;
        loop4.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_t sa;
        omu_sockaddr_fromin(&sa, &loop4, port);
        return sa;
    }

    // Whether the configuration lets answers be kept at all.
    virtual bool keeps() const { return true; }

    ns_answermemo_t *memo = nullptr;
};

TEST_F(AnswerMemoTest, RepeatsGetTheGeneralPathsBytesUnderTheirOwnId) {
    Query edns = query("www.example.");
    edns.edns = 0;
    Query dnssec = edns;
    dnssec.dnssec_ok = true;
    Query small = query("big.example.", 16);
    small.edns = 0;
    small.udpsize = 1232;
    Query chaos = query("www.example.");
    chaos.qclass = 3;
    Query status = query("www.example.");
    status.opcode = 2;
    Query recursive = query("www.example.");
    recursive.rd = true;
    struct Case {
        const char *what;
        Query q;
        bool kept;
    } const cases[] = {
        {"an address", query("www.example."), true},
        {"the same name in other case", query("WwW.Example."), true},
        {"with EDNS", edns, true},
        {"with EDNS and DO", dnssec, true},
        {"with RD", recursive, true},
        {"no data: the SOA", query("www.example.", 28), true},
        {"NXDOMAIN", query("nosuch.example."), true},
        {"a long TXT record", query("txt.example.", 16), true},
        {"MX with a set of 60 addresses: its order may turn", query("mx.example.", 15), false},
        {"30 TXT records, truncated", small, false},
        {"REFUSED: no view of class CH", chaos, false},
        {"NOTIMP: opcode 2", status, false},
    };
    uint16_t id = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UdpPeer peer;
        const bytes first = exchange(c.q, ++id, peer);
        ASSERT_GE(first.size(), 12u);
        for (int round = 0; round < 2; round++) {
            const uint64_t hits = ns__answermemo_hits(memo);
            const uint16_t again = ++id;
            const bytes repeat = exchange(c.q, again, peer);
            ASSERT_GE(repeat.size(), 12u);
            EXPECT_EQ(repeat[0] << 8 | repeat[1], again);
            EXPECT_EQ(ns__answermemo_hits(memo) - hits, c.kept ? 1u : 0u);
            if (c.kept) {
                EXPECT_EQ(body(repeat), body(first));
            }
        }
    }
}

// Each repeat counts what its first request counted.
TEST_F(AnswerMemoTest, RepeatsMoveTheCountersAsTheirFirstRequest) {
    const dns_nsstatscounter_t watched[] = {
        dns_nsstatscounter_requestv4, dns_nsstatscounter_response, dns_nsstatscounter_success,
        dns_nsstatscounter_nxdomain,  dns_nsstatscounter_authans,  dns_nsstatscounter_edns0in,
        dns_nsstatscounter_edns0out,
    };
    auto snapshot = [&] { return counters(watched); };
    Query queries[] = {query("www.example."), query("nosuch.example.")};
    queries[1].edns = 0;
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        UdpPeer peer;
        const auto before = snapshot();
        ASSERT_FALSE(exchange(q, 1, peer).empty());
        const auto once = snapshot();
        const uint64_t hits = ns__answermemo_hits(memo);
        constexpr int kRepeats = 3;
        for (int i = 0; i < kRepeats; i++) ASSERT_FALSE(exchange(q, uint16_t(2 + i), peer).empty());
        EXPECT_EQ(ns__answermemo_hits(memo) - hits, uint64_t(kRepeats));
        // The counters are read once the answers are out: a repeat counts
        // before its answer leaves.
        const auto after = snapshot();
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(after[i] - once[i], kRepeats * (once[i] - before[i])) << "counter " << i;
    }
}

// A batch offered to the memo at once, as the socket layer offers a read's
// datagrams: each repeat of a kept query gets the kept answer under its
// own id and counts as its first request did, with the request counter
// moved once for each; the others are left as they came (a query never
// kept, a sender on a port whose requests are dropped or of the other
// address family, a region too small for the answer, a response). Once
// the generation moves, the same batch gets nothing.
TEST_F(AnswerMemoTest, ABatchsRepeatsAreAnsweredTogether) {
    const dns_nsstatscounter_t watched[] = {
        dns_nsstatscounter_requestv4, dns_nsstatscounter_response, dns_nsstatscounter_success,
        dns_nsstatscounter_authans, dns_nsstatscounter_edns0in, dns_nsstatscounter_edns0out};
    auto snapshot = [&] { return counters(watched); };
    UdpPeer peer;
    Query q = query("www.example.");
    q.edns = 0;
    const auto before = snapshot();
    const bytes first = exchange(q, 1, peer);
    ASSERT_GE(first.size(), 12u);
    const auto once = snapshot();
    ASSERT_EQ(body(exchange(q, 2, peer)), body(first));

    const omu_sockaddr_t v4 = loopback4(5353);
    const omu_sockaddr_t dropped = loopback4(19);  // chargen
    omu_sockaddr_t v6;
    omu_sockaddr_fromin6(&v6, &in6addr_loopback, 5353);
    struct Case {
        const char *what;
        Query q;
        const omu_sockaddr_t *from;
        unsigned int room;  // 0: enough
        bool answered;
    };
    Query response = q;
    response.qr = true;
    const Case cases[] = {
        {"a repeat", q, &v4, 0, true},
        {"from a dropped port", q, &dropped, 0, false},
        {"never kept", query("nosuch-batch.example."), &v4, 0, false},
        {"a repeat again", q, &v4, 0, true},
        {"no room for the answer", q, &v4, unsigned(first.size() - 1), false},
        {"from IPv6", q, &v6, 0, false},
        {"a response", response, &v4, 0, false},
        {"a repeat, last", q, &v4, unsigned(first.size()), true},
    };
    constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
    std::vector<bytes> space(kCases);
    std::vector<bytes> sent(kCases);
    omu_socket_offer_t offers[kCases];
    auto fill = [&] {
        for (size_t i = 0; i < kCases; i++) {
            Query c = cases[i].q;
            c.id = uint16_t(0x700 + i);
            sent[i] = c.wire();
            space[i] = sent[i];
            space[i].resize(512);
            offers[i] = {space[i].data(), unsigned(sent[i].size()),
                         cases[i].room != 0 ? cases[i].room : 512u, cases[i].from, 0};
        }
    };

    const auto start = snapshot();
    const uint64_t hits = ns__answermemo_hits(memo);
    const unsigned int requests = ns_client_requests.load();
    fill();
    EXPECT_EQ(ns_answermemo_answer(memo, offers, kCases), 3u);
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].answered) {
            ASSERT_EQ(offers[i].answer, first.size());
            const bytes answer(space[i].begin(), space[i].begin() + offers[i].answer);
            EXPECT_EQ(answer[0] << 8 | answer[1], 0x700 + int(i));
            EXPECT_EQ(body(answer), body(first));
        } else {
            EXPECT_EQ(offers[i].answer, 0u);
            EXPECT_EQ(bytes(space[i].begin(), space[i].begin() + sent[i].size()), sent[i]);
        }
    }
    EXPECT_EQ(ns__answermemo_hits(memo) - hits, 3u);
    EXPECT_EQ(ns_client_requests.load() - requests, 3u);
    // Each of the three counted what the first request counted.
    const auto after = snapshot();
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(after[i] - start[i], 3 * (once[i] - before[i])) << "counter " << i;

    dns_answergen_bump();
    fill();
    EXPECT_EQ(ns_answermemo_answer(memo, offers, kCases), 0u);
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(offers[i].answer, 0u);
        EXPECT_EQ(bytes(space[i].begin(), space[i].begin() + sent[i].size()), sent[i]);
    }
    EXPECT_EQ(ns__answermemo_hits(memo) - hits, 3u);
}

// A batch of repeats of many kinds (more than the memo tells apart by
// looking, some of one kind far apart in the batch) counts as the same
// repeats asked one at a time.
TEST_F(AnswerMemoTest, ABatchOfManyKindsCountsAsItsRepeatsOneByOne) {
    const dns_nsstatscounter_t watched[] = {
        dns_nsstatscounter_requestv4, dns_nsstatscounter_response, dns_nsstatscounter_success,
        dns_nsstatscounter_nxdomain,  dns_nsstatscounter_nxrrset,  dns_nsstatscounter_authans,
        dns_nsstatscounter_edns0in,   dns_nsstatscounter_edns0out,
    };
    auto snapshot = [&] { return counters(watched); };
    // Apart from one another by type, answer or EDNS.
    std::vector<Query> queries = {
        query("www.example."),         query("www.example.", 28), query("www.example.", 15),
        query("www.example.", 16),     query("ns1.example."),     query("txt.example.", 16),
        query("example.", 6),          query("example.", 2),      query("nosuch1.example."),
        query("nosuch2.example.", 28), query("ns1.example.", 28),
    };
    queries[3].edns = 0;
    queries[4].edns = 0;
    UdpPeer peer;
    std::vector<bytes> first;
    for (const Query &q : queries) first.push_back(exchange(q, 1, peer));
    // A repeat of each, one at a time, from the memo.
    const auto start = snapshot();
    uint64_t hits = ns__answermemo_hits(memo);
    for (size_t i = 0; i < queries.size(); i++) {
        SCOPED_TRACE(queries[i].name);
        ASSERT_EQ(body(exchange(queries[i], 2, peer)), body(first[i]));
        ASSERT_EQ(ns__answermemo_hits(memo), ++hits) << "not kept";
    }
    const auto each = snapshot();

    const omu_sockaddr_t from = loopback4(5353);
    constexpr unsigned int kRounds = 3;
    const size_t n = kRounds * queries.size();
    std::vector<bytes> space(n);
    std::vector<omu_socket_offer_t> offers(n);
    for (size_t i = 0; i < n; i++) {
        Query c = queries[i % queries.size()];
        c.id = uint16_t(0x900 + i);
        space[i] = c.wire();
        const unsigned int length = unsigned(space[i].size());
        space[i].resize(512);
        offers[i] = {space[i].data(), length, 512u, &from, 0};
    }
    const unsigned int requests = ns_client_requests.load();
    ASSERT_EQ(ns_answermemo_answer(memo, offers.data(), unsigned(n)), n);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const bytes answer(space[i].begin(), space[i].begin() + offers[i].answer);
        EXPECT_EQ(body(answer), body(first[i % queries.size()]));
    }
    EXPECT_EQ(ns_client_requests.load() - requests, n);
    const auto after = snapshot();
    for (size_t i = 0; i < start.size(); i++)
        EXPECT_EQ(after[i] - each[i], kRounds * (each[i] - start[i])) << "counter " << i;
}

TEST_F(AnswerMemoTest, AMovedGenerationMakesEveryKeptAnswerStale) {
    UdpPeer peer;
    const Query q = query("www.example.");
    const unsigned int kept = ns__answermemo_kept(memo);  // the start's wait's
    const bytes first = exchange(q, 1, peer);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(exchange(q, 2, peer).empty());
    EXPECT_EQ(ns__answermemo_kept(memo), kept + 1);
    const uint64_t hits = ns__answermemo_hits(memo);
    dns_answergen_bump();
    EXPECT_EQ(ns__answermemo_kept(memo), 0u);
    // Answered by the general path again, then kept anew.
    EXPECT_EQ(body(exchange(q, 3, peer)), body(first));
    EXPECT_EQ(ns__answermemo_hits(memo), hits);
    EXPECT_EQ(body(exchange(q, 4, peer)), body(first));
    EXPECT_EQ(ns__answermemo_hits(memo), hits + 1);
}

// Answers given out again stay kept while more one-off queries than the
// memo holds pass through: the one-offs take one another's places. The
// hot answers are more than any one set's ways would hold were the sets
// small, so that a set's hot answers must outlast its one-offs together.
TEST_F(AnswerMemoTest, AnswersAskedForAgainOutlastOneOffQueries) {
    constexpr unsigned int kHot = 600, kOneOff = 3000;
    UdpPeer peer;
    auto nx = [](const char *prefix, unsigned int i) {
        return query((prefix + std::to_string(i) + ".example.").c_str());
    };
    uint16_t id = 0;
    for (int round = 0; round < 2; round++)
        for (unsigned int i = 0; i < kHot; i++)
            ASSERT_FALSE(exchange(nx("hot", i), ++id, peer).empty());
    for (unsigned int i = 0; i < kOneOff; i++)
        ASSERT_FALSE(exchange(nx("once", i), ++id, peer).empty());
    const uint64_t hits = ns__answermemo_hits(memo);
    for (unsigned int i = 0; i < kHot; i++)
        ASSERT_FALSE(exchange(nx("hot", i), ++id, peer).empty());
    EXPECT_GE(ns__answermemo_hits(memo) - hits, kHot * 95 / 100);
}

// A new version of the zone is answered at once: its commit moves the
// generation on.
TEST_F(AnswerMemoTest, ANewZoneVersionIsAnsweredAtOnce) {
    UdpPeer peer;
    const Query q = query("www.example.");
    ASSERT_EQ(read_answer(mctx, exchange(q, 1, peer)).an, 1u);
    ASSERT_EQ(read_answer(mctx, exchange(q, 2, peer)).an, 1u);

    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    dns_dbversion_t *version = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &version), OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, name("www.example."), OMU_TRUE, &node), OMU_R_SUCCESS);
    unsigned char address[4] = {192, 0, 2, 11};
    omu_region_t region = {address, sizeof(address)};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rdata, 1, 1, &region);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = 1;
    list.ttl = 300;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &rdataset), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_addrdataset(db, node, version, 0, &rdataset, DNS_DBADD_MERGE, nullptr),
              OMU_R_SUCCESS);
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &version, OMU_TRUE);
    dns_db_detach(&db);

    EXPECT_EQ(read_answer(mctx, exchange(q, 3, peer)).an, 2u);
}

// Answers that depend on who asks are never kept: each of these lists is
// asked with the sender's address.
enum class SenderList { view, zone, blackhole };

class SenderListMemoTest : public AnswerMemoTest,
                           public ::testing::WithParamInterface<SenderList> {
   protected:
    bool keeps() const override { return false; }
    void before_listen() override {
        switch (GetParam()) {
        case SenderList::view:
            if (view->matchclients != nullptr) dns_acl_detach(&view->matchclients);
            view->matchclients = acl_of({"127.0.0.1"});
            break;
        case SenderList::zone: {
            dns_acl_t *acl = acl_of({"127.0.0.1"});
            dns_zone_setqueryacl(zone, acl);
            dns_acl_detach(&acl);
            break;
        }
        case SenderList::blackhole: server.blackholeacl = acl_of({"127.0.0.3"}); break;
        }
    }
};

TEST_P(SenderListMemoTest, AnswersAreNotKeptAndOtherSendersGetTheirOwn) {
    const Query q = query("www.example.");
    UdpPeer allowed(0, "127.0.0.1");
    ASSERT_TRUE(allowed.bound);
    for (uint16_t id = 1; id <= 3; id++) {
        Answer a = read_answer(mctx, exchange(q, id, allowed));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 0u);
        EXPECT_EQ(a.an, 1u);
    }
    EXPECT_EQ(ns__answermemo_hits(memo), 0u);

    UdpPeer other(0, "127.0.0.3");
    ASSERT_TRUE(other.bound);
    Query sentinel = query("www.example.");
    sentinel.id = 0x5e5e;
    Query asked = q;
    asked.id = 9;
    other.send(asked.wire(), port);
    // The other sender is refused, or (blackholed) gets nothing: a sentinel
    // from the allowed sender, answered after it, shows it was handled.
    ASSERT_FALSE(exchange(sentinel, 0x5e5e, allowed).empty());
    if (GetParam() == SenderList::blackhole) {
        EXPECT_FALSE(other.pending());
    } else {
        Answer a = read_answer(mctx, other.recv());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 5u);  // REFUSED
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, SenderListMemoTest,
                         ::testing::Values(SenderList::view, SenderList::zone,
                                           SenderList::blackhole));

}  // namespace
