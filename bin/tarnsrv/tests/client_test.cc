// The client over loopback: answers, EDNS (BADVERS, NSID, the 512 floor),
// truncation, TSIG-signed answers, error answers and their guards (drop
// ports, the FORMERR loop), responses handed to the dispatch, TCP
// pipelining, idle close and the TCP-client quota.
#include <dns/acl.h>
#include <dns/iptable.h>
#include <dns/peer.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <omu/netaddr.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_p.h"
#include "client_testutil.h"

namespace {

constexpr unsigned kFlagQR = 0x8000, kFlagAA = 0x0400, kFlagTC = 0x0200;

class ClientTest : public ClientEnv {
   protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

    // Whether a request that `peer` sends is answered, told by a sentinel
    // from a second socket: with one worker reading one socket the requests
    // are handled in order, so once the sentinel is answered any answer to
    // the first has been sent. Loopback may still deliver the two out of
    // order under load (seen: the first answer a few hundred microseconds
    // after the sentinel's), so this shows only that no answer comes; a
    // test of an answer waits for it.
    bool answered(UdpPeer &peer, const bytes &request) {
        peer.send(request, port);
        UdpPeer sentinel;
        Query q;
        q.id = 0x5e5e;
        q.name = "www.example.";
        sentinel.send(q.wire(), port);
        bytes b = sentinel.recv();
        EXPECT_FALSE(b.empty()) << "the sentinel was not answered";
        return peer.pending();
    }
};

bytes two_questions() {
    Query q;
    q.name = "www.example.";
    bytes b = q.wire();
    b[5] = 2;
    bytes question(b.begin() + 12, b.end());
    b.insert(b.end(), question.begin(), question.end());
    return b;
}

TEST_F(ClientTest, UdpAnswersByRequestKind) {
    struct Case {
        const char *what;
        Query q;
        unsigned rcode;
        bool opt;        // the answer carries an OPT
        int answers;     // -1: not checked
    };
    Query plain;
    plain.name = "www.example.";
    Query edns0 = plain;
    edns0.edns = 0;
    Query edns1 = plain;
    edns1.edns = 1;
    Query status = plain;
    status.opcode = 2;
    Query iquery = plain;
    iquery.opcode = 1;
    Query chaos = plain;
    chaos.qclass = 3;
    Query update = plain;
    update.opcode = 5;
    const Case cases[] = {
        {"plain query", plain, 0, false, 1},
        {"EDNS version 0", edns0, 0, true, 1},
        {"EDNS version 1", edns1, 16, true, 0},  // BADVERS
        {"opcode 2", status, 4, false, 0},       // NOTIMP
        {"IQUERY", iquery, 4, false, 0},
        {"UPDATE whose zone section is no SOA", update, 1, false, 0},  // FORMERR
        {"class CH, no CH view", chaos, 5, false, 0},  // REFUSED
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UdpPeer peer;
        Answer a = ask_udp(c.q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.id, c.q.id);
        EXPECT_NE(a.flags & kFlagQR, 0u);
        EXPECT_EQ(a.rcode, c.rcode);
        EXPECT_EQ(a.has_opt, c.opt);
        if (c.opt) {
            EXPECT_EQ(a.opt_version, 0);
            EXPECT_EQ(a.opt_udpsize, ns_g_udpsize);
        }
        if (c.answers >= 0) {
            EXPECT_EQ(a.an, unsigned(c.answers));
        }
        // Only QUERY and NOTIFY answers repeat the question.
        EXPECT_EQ(a.qd, c.q.opcode == 0 ? 1u : 0u);
    }
}

// A query's view is lent by the worker for as long as its handler runs:
// answered queries leave the view's count as it was once the worker has
// run out of work, and a request still going when its handler returns
// holds a reference of its own until it ends.
TEST_F(ClientTest, QueriesBorrowTheWorkersViewUntilItIsIdle) {
    auto count = [&] { return omu_refcount_current(&view->references); };
    ASSERT_TRUE(poll_peer::eventually([&] { return count() == 1; }));
    UdpPeer peer;
    for (uint16_t i = 0; i < 20; i++) {
        Query q;
        q.id = i;
        q.name = "www.example.";
        peer.send(q.wire(), port);
    }
    for (int i = 0; i < 20; i++) EXPECT_FALSE(peer.recv().empty()) << i;
    EXPECT_TRUE(poll_peer::eventually([&] { return count() == 1; })) << count();

    // Two requests handled on a worker: one ends in its handler, the
    // other goes on past it.
    std::vector<unsigned char> mem[2];
    ns_client_t *clients[2];
    for (int i = 0; i < 2; i++) {
        mem[i].assign(sizeof(ns_client_t), 0);
        clients[i] = reinterpret_cast<ns_client_t *>(mem[i].data());
    }
    ns_client_t *going = clients[0], *ended = clients[1];
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
    msg->opcode = dns_opcode_query;
    going->message = ended->message = msg;
    omu_task_t *task = nullptr;
    ASSERT_EQ(omu_task_create(ns_g_taskmgr, 0, &task), OMU_R_SUCCESS);
    unsigned int lentcount = 0, aftercount = 0;
    bool lent = false, stilllent = true;
    ASSERT_TRUE(srvtest::call_on_task(mctx, task, [&] {
        ns__client_setview(going, view);
        lent = going->viewlent;
        lentcount = count();
        ns__client_endhandler(going);
        stilllent = going->viewlent;
        ns__client_setview(ended, view);
        ns__client_dropview(ended);
        ns__client_endhandler(ended);
        aftercount = count();
    }));
    EXPECT_TRUE(lent);
    EXPECT_EQ(lentcount, 2u);  // the worker's one reference
    EXPECT_FALSE(stilllent);
    EXPECT_EQ(aftercount, 3u);  // and the going request's own
    EXPECT_EQ(ended->view, nullptr);
    EXPECT_EQ(going->view, view);
    // Idle, the worker lets go of its own.
    EXPECT_TRUE(poll_peer::eventually([&] { return count() == 2; })) << count();
    ns__client_dropview(going);
    EXPECT_EQ(count(), 1u);
    omu_task_detach(&task);
    dns_message_destroy(&msg);
}

TEST_F(ClientTest, FormerrForMalformedQuestions) {
    Query tsigq;
    tsigq.name = "www.example.";
    tsigq.qtype = 250;  // TSIG is no question type
    const bytes requests[] = {two_questions(), tsigq.wire()};
    for (const bytes &r : requests) {
        UdpPeer peer;
        peer.send(r, port);
        Answer a = read_answer(mctx, peer.recv());
        ASSERT_GE(a.size, 12u);
        EXPECT_EQ(a.id, 0x1234);
        EXPECT_NE(a.flags & kFlagQR, 0u);
        EXPECT_EQ(a.rcode, 1u);  // FORMERR
    }
}

TEST_F(ClientTest, NsidOnlyAsFirstOptionAndOnlyWithAnIdentifier) {
    const bytes nsid = {0, 3, 0, 0};
    const bytes other = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};  // a cookie
    bytes second = other;
    second.insert(second.end(), nsid.begin(), nsid.end());
    const std::string id = "ns-test-1";
    bytes with_id = {0, 3, 0, uint8_t(id.size())};
    with_id.insert(with_id.end(), id.begin(), id.end());

    struct Case {
        const char *what;
        bytes options;
        const char *server_id;
        bytes expect;
    } cases[] = {
        {"NSID first, identifier set", nsid, "ns-test-1", with_id},
        {"NSID first, no identifier", nsid, nullptr, {}},
        {"NSID second", second, "ns-test-1", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each identifier: the clients' threads read it.
        stop();
        server.server_id = const_cast<char *>(c.server_id);
        ASSERT_NO_FATAL_FAILURE(start());
        Query q;
        q.name = "www.example.";
        q.edns = 0;
        q.options = c.options;
        UdpPeer peer;
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(a.has_opt);
        EXPECT_EQ(a.opt_rdata, c.expect);
    }
    server.server_id = nullptr;
}

// The response's OPT record is refilled for every request by whichever
// client reads it: answers with and without an identifier, with and
// without DO, to an unknown version, and without EDNS, carry only their
// own request's record. Three clients read the socket and seven kinds of
// request take turns, so that each client answers every kind after every
// other.
TEST_F(ClientTest, EachAnswerCarriesItsOwnRequestsOptRecord) {
    stop();
    struct restore {
        unsigned int clients = ns__interface_udpclients.exchange(3);
        ~restore() { ns__interface_udpclients.store(clients); }
    } const restoring;
    server.server_id = const_cast<char *>("ns-test-2");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = "ns-test-2";
    bytes with_id = {0, 3, 0, uint8_t(id.size())};
    with_id.insert(with_id.end(), id.begin(), id.end());
    struct Kind {
        const char *what;
        int edns;
        bytes options;
        bytes expect;
        bool dnssec_ok = false;
        unsigned rcode = 0;
    } kinds[] = {
        {"NSID asked", 0, bytes{0, 3, 0, 0}, with_id},
        {"EDNS without options", 0, bytes{}, bytes{}},
        {"no EDNS", -1, bytes{}, bytes{}},
        {"a cookie", 0, bytes{0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, bytes{}},
        {"DO", 0, bytes{}, bytes{}, true},
        {"NSID asked, DO", 0, bytes{0, 3, 0, 0}, with_id, true},
        {"version 1, DO", 1, bytes{}, bytes{}, true, 16},  // BADVERS
    };
    constexpr int nkinds = int(std::size(kinds));
    UdpPeer peer;
    for (int i = 0; i < 12 * nkinds; i++) {
        const Kind &k = kinds[i % nkinds];
        SCOPED_TRACE(testing::Message() << "request " << i << ": " << k.what);
        Query q;
        q.id = uint16_t(0x4000 + i);
        q.name = "www.example.";
        q.edns = k.edns;
        q.options = k.options;
        q.dnssec_ok = k.dnssec_ok;
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.id, q.id);
        EXPECT_EQ(a.rcode, k.rcode);
        ASSERT_EQ(a.has_opt, k.edns >= 0);
        if (a.has_opt) {
            EXPECT_EQ(a.opt_version, 0);
            EXPECT_EQ(a.opt_udpsize, ns_g_udpsize);
            EXPECT_EQ(a.opt_flags, k.dnssec_ok ? 0x8000u : 0u);
            EXPECT_EQ(a.opt_rdata, k.expect);
        }
    }
    // The workers read the identifier: they end first.
    stop();
    server.server_id = nullptr;
}

TEST_F(ClientTest, TruncationAtTheRequestsSize) {
    struct Case {
        const char *what;
        const char *name;
        uint16_t qtype;
        int edns;
        uint16_t size;
        bool tc;
        int answers;
    } cases[] = {
        {"6 KB without EDNS", "big.example.", 16, -1, 0, true, -1},
        {"6 KB at 4096", "big.example.", 16, 0, 4096, true, -1},
        {"6 KB above our buffer", "big.example.", 16, 0, 65000, true, -1},
        {"size 100 is read as 512", "txt.example.", 16, 0, 100, false, 1},
        {"only additional data lost", "mx.example.", 15, -1, 0, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Query q;
        q.name = c.name;
        q.qtype = c.qtype;
        q.edns = c.edns;
        q.udpsize = c.size;
        UdpPeer peer;
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 0u);
        EXPECT_EQ((a.flags & kFlagTC) != 0, c.tc);
        unsigned limit = c.edns < 0 ? 512u : (c.size < 512 ? 512u : std::min(4096u, unsigned(c.size)));
        EXPECT_LE(a.size, limit);
        EXPECT_EQ(a.qd, 1u);
        if (c.answers >= 0) {
            EXPECT_EQ(a.an, unsigned(c.answers));
        }
        if (c.tc) {
            EXPECT_LT(a.an, 30u);
        }
    }
    // Over TCP the whole answer comes, untruncated.
    TcpPeer tcp(port);
    ASSERT_TRUE(tcp.connected);
    Query q;
    q.name = "big.example.";
    q.qtype = 16;
    tcp.send(q.wire());
    Answer a = read_answer(mctx, tcp.recv());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.flags & kFlagTC, 0u);
    EXPECT_EQ(a.an, 30u);
    EXPECT_NE(a.flags & kFlagAA, 0u);
}

// A query rendered and signed by the library with the view's key.
class SignedTest : public ClientTest {
   protected:
    dns_tsigkey_t *key = nullptr;
    omu_buffer_t *querytsig = nullptr;

    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(dns_tsigkey_create(name(kKeyName), dns_tsig_hmacsha256_name,
                                     (unsigned char *)kKeySecret, int(strlen(kKeySecret)), false,
                                     nullptr, 0, 0, mctx, nullptr, &key),
                  OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (querytsig != nullptr) omu_buffer_free(&querytsig);
        if (key != nullptr) dns_tsigkey_detach(&key);
        ClientTest::TearDown();
    }

    bytes signed_query(const char *qname) {
        dns_message_t *q = nullptr;
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &q), OMU_R_SUCCESS);
        q->id = 0x7777;
        q->opcode = dns_opcode_query;
        dns_name_t *n = nullptr;
        EXPECT_EQ(dns_message_gettempname(q, &n), OMU_R_SUCCESS);
        dns_name_init(n, nullptr);
        dns_name_clone(name(qname), n);
        dns_rdataset_t *qrds = nullptr;
        EXPECT_EQ(dns_message_gettemprdataset(q, &qrds), OMU_R_SUCCESS);
        dns_rdataset_init(qrds);
        dns_rdataset_makequestion(qrds, 1, 1);
        OMU_LIST_APPEND(n->list, qrds, link);
        dns_message_addname(q, n, DNS_SECTION_QUESTION);
        EXPECT_EQ(dns_message_settsigkey(q, key), OMU_R_SUCCESS);
        unsigned char wire[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        dns_compress_t cctx;
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_renderbegin(q, &cctx, &b), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_rendersection(q, DNS_SECTION_QUESTION, 0), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_renderend(q), OMU_R_SUCCESS);
        dns_compress_invalidate(&cctx);
        if (querytsig != nullptr) omu_buffer_free(&querytsig);
        EXPECT_EQ(dns_message_getquerytsig(q, mctx, &querytsig), OMU_R_SUCCESS);
        bytes request(wire, wire + omu_buffer_usedlength(&b));
        dns_message_destroy(&q);
        return request;
    }

    struct Verified {
        omu_result_t parse = OMU_R_FAILURE, verify = OMU_R_FAILURE;
        bool has_tsig = false;
        unsigned int rcode = 0, tsigerror = 0, answers = 0;
    };
    // Parses an answer to the last signed query and checks its signature.
    Verified verify(const bytes &answer) {
        Verified v;
        dns_message_t *r = nullptr;
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &r), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_setquerytsig(r, querytsig), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_settsigkey(r, key), OMU_R_SUCCESS);
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<unsigned char *>(answer.data()), unsigned(answer.size()));
        omu_buffer_add(&src, unsigned(answer.size()));
        v.parse = dns_message_parse(r, &src, 0);
        v.has_tsig = r->tsig != nullptr;
        v.rcode = r->rcode;
        v.answers = r->counts[DNS_SECTION_ANSWER];
        if (v.parse == OMU_R_SUCCESS && v.has_tsig) {
            omu_buffer_t raw;
            omu_buffer_init(&raw, const_cast<unsigned char *>(answer.data()),
                            unsigned(answer.size()));
            omu_buffer_add(&raw, unsigned(answer.size()));
            v.verify = dns_tsig_verify(&raw, r, nullptr, nullptr);
            v.tsigerror = r->tsigstatus;
        }
        dns_message_destroy(&r);
        return v;
    }
};

TEST_F(SignedTest, SignedQueryGetsAVerifiedSignedAnswer) {
    UdpPeer peer;
    peer.send(signed_query("www.example."), port);
    Verified v = verify(peer.recv());
    ASSERT_EQ(v.parse, OMU_R_SUCCESS);
    EXPECT_TRUE(v.has_tsig);
    EXPECT_EQ(v.verify, OMU_R_SUCCESS);
    EXPECT_EQ(v.tsigerror, 0u);
    EXPECT_EQ(v.rcode, 0u);
    EXPECT_EQ(v.answers, 1u);
}

// The handler's signature check and signer without the calls for a
// request without a signature must leave the message and give the results
// the library's reset-and-check and signer give: on a new message and on one reset after a signed
// request was checked, for requests with and without EDNS, and a signed
// request (which takes the library's way either way) beside them.
TEST_F(SignedTest, UnsignedRequestsCheckAsTheLibrarysRecheck) {
    Query plain;
    plain.name = "www.example.";
    Query edns = plain;
    edns.edns = 0;
    edns.options = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    const bytes signedq = signed_query("www.example.");
    struct State {
        omu_result_t result = OMU_R_FAILURE, signer = OMU_R_FAILURE;
        unsigned int verified = 9, attempted = 9, tsigstatus = 99, sig0status = 99;
        int timeadjust = 99;
        bool key = false;
        bool operator==(const State &) const = default;
    };
    auto parse = [&](dns_message_t *m, const bytes &wire) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(wire.data()), unsigned(wire.size()));
        omu_buffer_add(&b, unsigned(wire.size()));
        return dns_message_parse(m, &b, 0);
    };
    auto run = [&](bool fast, bool after_signed, const bytes &request) {
        State st;
        dns_message_t *m = nullptr;
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), OMU_R_SUCCESS);
        if (after_signed) {
            EXPECT_EQ(parse(m, signedq), OMU_R_SUCCESS);
            EXPECT_EQ(dns_message_rechecksig(m, view), OMU_R_SUCCESS);
            EXPECT_NE(m->tsigkey, nullptr);
            dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
        }
        EXPECT_EQ(parse(m, request), OMU_R_SUCCESS);
        st.result = fast ? ns__client_rechecksig(m, view) : dns_message_rechecksig(m, view);
        st.verified = m->verified_sig;
        st.attempted = m->verify_attempted;
        st.tsigstatus = m->tsigstatus;
        st.sig0status = m->sig0status;
        st.timeadjust = m->timeadjust;
        st.key = m->tsigkey != nullptr;
        dns_fixedname_t signer;
        dns_name_t *sn = dns_fixedname_initname(&signer);
        st.signer = fast ? ns__client_signer(m, sn) : dns_message_signer(m, sn);
        dns_message_destroy(&m);
        return st;
    };
    struct Case {
        const char *what;
        bytes request;
        bool is_signed;
    } cases[] = {
        {"plain", plain.wire(), false},
        {"EDNS with an option", edns.wire(), false},
        {"signed", signedq, true},
    };
    for (const Case &c : cases) {
        for (bool after_signed : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (after_signed ? ", after a signed one" : ""));
            State general = run(false, after_signed, c.request);
            State fast = run(true, after_signed, c.request);
            EXPECT_EQ(fast.result, OMU_R_SUCCESS);
            EXPECT_EQ(fast.key, c.is_signed);
            EXPECT_EQ(fast.signer, c.is_signed ? OMU_R_SUCCESS : OMU_R_NOTFOUND);
            EXPECT_TRUE(fast == general)
                << "fast: " << fast.result << " " << fast.verified << fast.attempted << " "
                << fast.tsigstatus << " " << fast.key << "; general: " << general.result << " "
                << general.verified << general.attempted << " " << general.tsigstatus << " "
                << general.key;
        }
    }
}

// The response counters, over UDP and over TCP, where a send that
// completes at once ends the request before the send call returns.
TEST_F(SignedTest, ResponseCountersSeeTheSentMessage) {
    struct Case {
        const char *what;
        bool tcp;
    } cases[] = {{"UDP", false}, {"TCP", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t responses = counter(dns_nsstatscounter_response);
        uint64_t tsig = counter(dns_nsstatscounter_tsigout);
        uint64_t edns = counter(dns_nsstatscounter_edns0out);
        uint64_t tc = counter(dns_nsstatscounter_truncatedresp);
        bytes answer;
        if (c.tcp) {
            TcpPeer tcp(port);
            ASSERT_TRUE(tcp.connected);
            tcp.send(signed_query("www.example."));
            answer = tcp.recv();
        } else {
            UdpPeer peer;
            peer.send(signed_query("www.example."), port);
            answer = peer.recv();
        }
        EXPECT_EQ(verify(answer).verify, OMU_R_SUCCESS);
        EXPECT_EQ(counter(dns_nsstatscounter_response), responses + 1);
        EXPECT_EQ(counter(dns_nsstatscounter_tsigout), tsig + 1);
        EXPECT_EQ(counter(dns_nsstatscounter_edns0out), edns);
        EXPECT_EQ(counter(dns_nsstatscounter_truncatedresp), tc);
    }
    // A truncated answer over UDP with EDNS.
    Query big;
    big.name = "big.example.";
    big.qtype = 16;
    big.edns = 0;
    uint64_t tc = counter(dns_nsstatscounter_truncatedresp);
    uint64_t edns = counter(dns_nsstatscounter_edns0out);
    UdpPeer peer;
    EXPECT_NE(ask_udp(big, peer).flags & kFlagTC, 0u);
    EXPECT_EQ(counter(dns_nsstatscounter_truncatedresp), tc + 1);
    EXPECT_EQ(counter(dns_nsstatscounter_edns0out), edns + 1);
}

class RefusingTest : public SignedTest {
   protected:
    void SetUp() override {
        refuse_all = true;
        SignedTest::SetUp();
    }
};

TEST_F(RefusingTest, NoMatchingViewIsRefusedWithATsigError) {
    UdpPeer peer;
    peer.send(signed_query("www.example."), port);
    bytes answer = peer.recv();
    Answer a = read_answer(mctx, answer);
    EXPECT_EQ(a.rcode, 5u);  // REFUSED
    // Verified against no key at all: the answer's TSIG (unsigned, the
    // last record) carries BADKEY in its error field, before the empty
    // other data (RFC 8945, 4.3).
    Verified v = verify(answer);
    EXPECT_TRUE(v.has_tsig);
    EXPECT_EQ(v.rcode, 5u);
    EXPECT_EQ(v.verify, DNS_R_TSIGERRORSET);
    ASSERT_GE(answer.size(), 16u);
    size_t end = answer.size();
    EXPECT_EQ(unsigned(answer[end - 4] << 8 | answer[end - 3]), unsigned(dns_tsigerror_badkey));
    EXPECT_EQ(unsigned(answer[end - 2] << 8 | answer[end - 1]), 0u);
    EXPECT_TRUE(logged("no matching view in class 'IN'"));
}

// Lists that name addresses are matched against each request's own peer
// (the address is converted only for such a list): the blackhole drops
// 127.0.0.2's requests, and the view serves 127.0.0.1 and 127.0.0.2 only.
class PeerListTest : public ClientTest {
   protected:
    void before_listen() override {
        if (view->matchclients != nullptr) dns_acl_detach(&view->matchclients);
        view->matchclients = acl_of({"127.0.0.1", "127.0.0.2"});
        server.blackholeacl = acl_of({"127.0.0.2"});
    }
};

TEST_F(PeerListTest, BlackholeAndViewListsSeeThePeer) {
    Query q;
    q.name = "www.example.";
    {
        UdpPeer peer(0, "127.0.0.1");
        ASSERT_TRUE(peer.bound);
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 0u);
        EXPECT_EQ(a.an, 1u);
    }
    {
        UdpPeer blackholed(0, "127.0.0.2");
        ASSERT_TRUE(blackholed.bound);
        EXPECT_FALSE(answered(blackholed, q.wire()));
    }
    {
        UdpPeer other(0, "127.0.0.3");
        ASSERT_TRUE(other.bound);
        Answer a = ask_udp(q, other);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 5u);  // REFUSED: no view for this peer
    }
}

// A server statement's max-udp-size bounds the answers to that peer alone:
// 127.0.0.5 is held to 512 bytes whatever its EDNS size, 127.0.0.1 is not.
class ServerStatementTest : public ClientTest {
   protected:
    void before_listen() override {
        ASSERT_NE(view->peers, nullptr);
        in_addr in;
        ASSERT_EQ(inet_pton(AF_INET, "127.0.0.5", &in), 1);
        omu_netaddr_t na;
        omu_netaddr_fromin(&na, &in);
        dns_peer_t *peer = nullptr;
        ASSERT_EQ(dns_peer_new(mctx, &na, &peer), OMU_R_SUCCESS);
        ASSERT_EQ(dns_peer_setmaxudp(peer, 512), OMU_R_SUCCESS);
        dns_peerlist_addpeer(view->peers, peer);
        dns_peer_detach(&peer);
    }
};

TEST_F(ServerStatementTest, MaxUdpSizeHoldsOnlyItsPeer) {
    // An answer of one record with about 1 KB of additional addresses.
    Query q;
    q.name = "mx.example.";
    q.qtype = 15;
    q.edns = 0;
    q.udpsize = 4096;
    struct Case {
        const char *addr;
        bool held;
    } cases[] = {{"127.0.0.5", true}, {"127.0.0.1", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        UdpPeer peer(0, c.addr);
        ASSERT_TRUE(peer.bound);
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.an, 1u);
        if (c.held) {
            EXPECT_LE(a.size, 512u);
        } else {
            EXPECT_GT(a.size, 512u);
        }
    }
}

// A zone whose own query list lets nobody in refuses the question and logs
// the refusal at "info", named by the question.
class ZoneQueryListTest : public ClientTest {
   protected:
    void before_listen() override {
        dns_acl_t *none = nullptr;
        ASSERT_EQ(dns_acl_none(mctx, &none), OMU_R_SUCCESS);
        dns_zone_setqueryacl(zone, none);
        dns_acl_detach(&none);
    }
};

TEST_F(ZoneQueryListTest, RefusalIsAnsweredAndLogged) {
    Query q;
    q.name = "www.example.";
    UdpPeer peer;
    Answer a = ask_udp(q, peer);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.rcode, 5u);  // REFUSED
    EXPECT_TRUE(logged("query 'www.example/A/IN' denied"));
}

// A request's trace lines (debug level 3) are written when a channel takes
// that level, and not below it: the level is tested inline at each trace,
// and the request's path from its receive to its next read passes them.
class ClientTraceTest : public ClientEnv {};

TEST_F(ClientTraceTest, RequestTracesOnlyWhenTheLevelIsTaken) {
    const char *const traces[] = {": send\n", ": sendto\n", ": senddone\n", ": next\n",
                                  ": endrequest\n", ": udprecv\n"};
    struct Case {
        int level;
        bool traced;
    };
    const Case cases[] = {{OMU_LOG_DEBUG(2), false}, {OMU_LOG_DEBUG(3), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        loglevel = c.level;
        ASSERT_NO_FATAL_FAILURE(start());
        // The client's first read is traced as well: only the request's own
        // lines count.
        if (c.traced) {
            ASSERT_TRUE(logged(": udprecv\n"));
        }
        log.clear();
        Query q;
        q.name = "www.example.";
        UdpPeer peer;
        Answer a = ask_udp(q, peer);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 0u);
        if (c.traced) {
            for (const char *t : traces) EXPECT_TRUE(logged(t)) << t;
        } else {
            // One worker: the request's end and next read ran before the
            // second request's answer went out.
            Answer b = ask_udp(q, peer);
            ASSERT_TRUE(b.ok);
            std::string text = log.text();
            for (const char *t : traces) EXPECT_EQ(text.find(t), std::string::npos) << t;
        }
        stop();
    }
}

// The trace words of the log, in the order they were written, keeping
// only those of `wanted`.
std::vector<std::string> trace_words(const std::string &text,
                                     std::initializer_list<const char *> wanted) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (const char *w : wanted) {
            std::string tail = std::string(": ") + w;
            if (line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                words.push_back(w);
        }
        start = end + 1;
    }
    return words;
}

// A response sent at once completes where it is sent, a held UDP one as
// well; each request then ends and the client reads again, in the order
// the completion's event would have run them: UDP and TCP, several
// requests in a row on one client, of kinds that end differently.
TEST_F(ClientTraceTest, ASendDoneAtOnceEndsTheRequestBeforeTheNextRead) {
    loglevel = OMU_LOG_DEBUG(3);
    ASSERT_NO_FATAL_FAILURE(start());
    // Every UDP client's first read is traced before the requests' lines
    // are: they are not the requests' own.
    const long clients = long(ns__interface_udpclients.load()) * workers;
    ASSERT_TRUE(poll_peer::eventually(
        [&] {
            const std::vector<std::string> w = trace_words(log.text(), {"udprecv"});
            return long(w.size()) >= clients;
        },
        std::chrono::milliseconds(10000)));
    std::vector<Query> queries(3);
    queries[0].name = "www.example.";
    queries[1].name = "nx.example.";
    queries[2].name = "www.example.";
    queries[2].edns = 0;
    const unsigned rcodes[] = {0, 3, 0};
    struct Case {
        bool tcp;
        const char *read;  // the client's next wait
    };
    const Case cases[] = {{false, "udprecv"}, {true, "read"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tcp ? "TCP" : "UDP");
        log.clear();
        UdpPeer peer;
        std::unique_ptr<TcpPeer> tcp;
        if (c.tcp) {
            tcp = std::make_unique<TcpPeer>(port);
            ASSERT_TRUE(tcp->connected);
        }
        for (size_t i = 0; i < queries.size(); i++) {
            queries[i].id = uint16_t(0x4000 + i);
            Answer a;
            if (c.tcp) {
                tcp->send(queries[i].wire());
                a = read_answer(mctx, tcp->recv());
            } else {
                a = ask_udp(queries[i], peer);
            }
            ASSERT_TRUE(a.ok) << "request " << i;
            EXPECT_EQ(a.id, queries[i].id);
            EXPECT_EQ(a.rcode, rcodes[i]);
        }
        // The last request's end and next wait follow its answer.
        std::vector<std::string> want;
        for (size_t i = 0; i < queries.size(); i++)
            for (const char *w : {"send", "sendto", "senddone", "next", "endrequest", c.read})
                want.push_back(w);
        const auto words = [&] {
            return trace_words(log.text(),
                               {"send", "sendto", "senddone", "next", "endrequest", c.read});
        };
        ASSERT_TRUE(poll_peer::eventually([&] { return words().size() >= want.size(); },
                                          std::chrono::milliseconds(10000)))
            << log.text();
        std::vector<std::string> got = words();
        // A TCP connection starts with its first read.
        if (c.tcp && !got.empty() && got.front() == "read") got.erase(got.begin());
        EXPECT_EQ(got, want) << log.text();
    }
}

// Answers the socket has to queue until a slow reader makes room complete
// through the send's event; those written at once complete where they are
// sent. On one connection both kinds come back in order and end their
// requests alike, each before the next request is read.
TEST_F(ClientTraceTest, TcpAnswersQueuedForASlowReaderEndAsThoseSentAtOnce) {
    loglevel = OMU_LOG_DEBUG(3);
    ASSERT_NO_FATAL_FAILURE(start());
    TcpPeer tcp(port, 1024);
    ASSERT_TRUE(tcp.connected);
    // About 6 KB an even answer, 7 MB in all: more than the two ends'
    // buffers take when they have grown as far as the system lets them
    // (4 MB for a sender here).
    constexpr int kQueries = 2400;
    bytes all;
    for (int i = 0; i < kQueries; i++) {
        Query q;
        q.id = uint16_t(i);
        q.name = i % 2 == 0 ? "big.example." : "nx.example.";
        q.qtype = 16;  // TXT
        bytes w = q.wire();
        all.push_back(uint8_t(w.size() >> 8));
        all.push_back(uint8_t(w.size()));
        all.insert(all.end(), w.begin(), w.end());
    }
    tcp.sendraw(all);
    const std::initializer_list<const char *> traced = {"send",  "sendto",     "senddone",
                                                        "next",  "endrequest", "read"};
    const auto count = [&](const std::string &word) {
        const std::vector<std::string> words = trace_words(log.text(), traced);
        return std::count(words.begin(), words.end(), word);
    };
    // Unread, the answers fill the connection: a send waits for room.
    ASSERT_TRUE(poll_peer::eventually([&] { return count("sendto") > count("senddone"); },
                                      std::chrono::milliseconds(10000)))
        << "every answer was written at once";
    for (int i = 0; i < kQueries; i++) {
        Answer a = read_answer(mctx, tcp.recv());
        ASSERT_TRUE(a.ok) << "answer " << i;
        EXPECT_EQ(a.id, i);
        EXPECT_EQ(a.rcode, i % 2 == 0 ? 0u : 3u);
    }
    ASSERT_TRUE(poll_peer::eventually([&] { return count("read") > kQueries; },
                                      std::chrono::milliseconds(10000)));
    std::vector<std::string> got = trace_words(log.text(), traced);
    std::vector<std::string> want = {"read"};  // the connection's first
    for (int i = 0; i < kQueries; i++)
        for (const char *w : traced) want.push_back(w);
    EXPECT_EQ(got, want);
}

TEST_F(ClientTest, FormerrLoopGuardDropsTheRepeat) {
    Query bad;
    bad.id = 0x0bad;
    bad.qdcount = 3;  // more questions than the datagram holds
    UdpPeer peer;
    peer.send(bad.wire(), port);
    Answer first = read_answer(mctx, peer.recv());
    ASSERT_GE(first.size, 12u);
    EXPECT_EQ(first.rcode, 1u);
    // The same peer, the same id, within two seconds: no second FORMERR.
    EXPECT_FALSE(answered(peer, bad.wire()));
    EXPECT_TRUE(logged("possible error packet loop, FORMERR dropped"));
    // Another id is answered.
    bad.id = 0x0bae;
    peer.send(bad.wire(), port);
    EXPECT_EQ(read_answer(mctx, peer.recv()).rcode, 1u);
}

TEST_F(ClientTest, SuspiciousPortsAndResponsesGetNoAnswer) {
    Query q;
    q.name = "www.example.";
    {
        UdpPeer chargen(19);
        ASSERT_TRUE(chargen.bound);
        EXPECT_FALSE(answered(chargen, q.wire()));
    }
    {
        // Port 464: requests are served, but never a FORMERR.
        UdpPeer kpasswd(464);
        ASSERT_TRUE(kpasswd.bound);
        Query bad;
        bad.qdcount = 3;
        EXPECT_FALSE(answered(kpasswd, bad.wire()));
        kpasswd.send(q.wire(), port);
        Answer a = read_answer(mctx, kpasswd.recv());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, 0u);  // the query's answer, not a late FORMERR
    }
    {
        // A response goes to the dispatch, not back to its sender.
        Query resp = q;
        resp.qr = true;
        UdpPeer peer;
        EXPECT_FALSE(answered(peer, resp.wire()));
    }
    {
        // Too short for a header.
        UdpPeer peer;
        EXPECT_FALSE(answered(peer, bytes{1, 2, 3}));
    }
}

TEST_F(ClientTest, PipelinedTcpQueriesAreAnsweredInOrder) {
    TcpPeer tcp(port);
    ASSERT_TRUE(tcp.connected);
    bytes all;
    for (int i = 0; i < 50; i++) {
        Query q;
        q.id = uint16_t(1000 + i);
        q.name = i % 2 == 0 ? "www.example." : "nx.example.";
        bytes w = q.wire();
        all.push_back(uint8_t(w.size() >> 8));
        all.push_back(uint8_t(w.size()));
        all.insert(all.end(), w.begin(), w.end());
    }
    tcp.sendraw(all);
    for (int i = 0; i < 50; i++) {
        Answer a = read_answer(mctx, tcp.recv());
        ASSERT_TRUE(a.ok) << "answer " << i;
        EXPECT_EQ(a.id, 1000 + i);
        EXPECT_EQ(a.rcode, i % 2 == 0 ? 0u : 3u);
    }
}

TEST_F(ClientTest, TcpClosesAfterAFailedRequestAndWhenIdle) {
    {
        // A response on a connection ends it.
        TcpPeer tcp(port);
        ASSERT_TRUE(tcp.connected);
        Query resp;
        resp.qr = true;
        tcp.send(resp.wire());
        EXPECT_TRUE(tcp.closed_by_peer());
    }
    ns__client_tcpidle = 1;
    TcpPeer idle(port);
    ASSERT_TRUE(idle.connected);
    Query q;
    q.name = "www.example.";
    idle.send(q.wire());
    EXPECT_TRUE(read_answer(mctx, idle.recv()).ok);
    EXPECT_TRUE(idle.closed_by_peer(20000));
    ns__client_tcpidle = NS_CLIENT_TCP_IDLE;
}

class TcpQuotaTest : public ClientTest {
   protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(true, 1)); }
};

TEST_F(TcpQuotaTest, OverQuotaConnectionsAreClosedAndAcceptingGoesOn) {
    Query q;
    q.name = "www.example.";
    auto first = std::make_unique<TcpPeer>(port);
    ASSERT_TRUE(first->connected);
    first->send(q.wire());
    ASSERT_TRUE(read_answer(mctx, first->recv()).ok);

    // The second connection is closed at once, even while the first
    // stays open, and the refusal is logged.
    TcpPeer second(port);
    ASSERT_TRUE(second.connected);
    EXPECT_TRUE(second.closed_by_peer());
    EXPECT_TRUE(logged("no more TCP clients: quota reached"));
    // A third is refused the same way: the interface still accepts.
    TcpPeer third(port);
    ASSERT_TRUE(third.connected);
    EXPECT_TRUE(third.closed_by_peer());

    // Once the first ends, a later connection is served (the first's
    // place is given back when the server sees it close).
    first.reset();
    bool served = false;
    for (int i = 0; i < 200 && !served; i++) {
        TcpPeer later(port);
        if (!later.connected) continue;
        later.send(q.wire());
        served = read_answer(mctx, later.recv(2000)).ok;
    }
    EXPECT_TRUE(served);
}

}  // namespace

namespace {

// The first option's code read off a list-backed set's head must be what a
// walk of the same set through its cursor reads: the same records are
// given once as the parser's kind of set (a list) and once through a
// methods table of another kind (the list's functions behind another
// first), which takes the general way.
omu_result_t first_elsewhere(dns_rdataset_t *rdataset) {
    return omu__rdatalist_first(rdataset);
}

TEST(FirstOption, ListHeadReadsAsTheWalk) {
    struct Case {
        const char *what;
        std::vector<bytes> records;  // none: an OPT set without a record
        int code;
    } cases[] = {
        {"no record", {}, -1},
        {"empty record", {bytes{}}, -1},
        {"one byte", {bytes{0}}, -1},
        {"NSID", {bytes{0, 3, 0, 0}}, 3},
        {"cookie, then NSID", {bytes{0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 3, 0, 0}}, 10},
        {"high byte first", {bytes{3, 0, 0, 0}}, 0x300},
        {"largest code", {bytes{0xff, 0xfe, 0, 0}}, 0xfffe},
        {"two records, the first read", {bytes{0, 3, 0, 0}, bytes{0, 10, 0, 0}}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.type = dns_rdatatype_opt;
        list.rdclass = 4096;
        std::vector<dns_rdata_t> rdatas(c.records.size());
        for (size_t i = 0; i < c.records.size(); i++) {
            dns_rdata_init(&rdatas[i]);
            rdatas[i].data = const_cast<unsigned char *>(c.records[i].data());
            rdatas[i].length = unsigned(c.records[i].size());
            rdatas[i].type = dns_rdatatype_opt;
            rdatas[i].rdclass = 4096;
            OMU_LIST_APPEND(list.rdata, &rdatas[i], link);
        }
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        ASSERT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
        EXPECT_EQ(ns__client_firstoption(&set), c.code);

        dns_rdatasetmethods_t other = *set.methods;
        other.first = first_elsewhere;
        dns_rdatasetmethods_t *own = set.methods;
        set.methods = &other;
        EXPECT_EQ(ns__client_firstoption(&set), c.code);
        set.methods = own;
        dns_rdataset_disassociate(&set);
    }
}

// The request checks answer every list as the list's own match does: "any"
// without a match, any other list (one that admits every address but is
// not "any", one changed in place after it was "any") by matching the
// given address or, with none given, the peer's.
TEST_F(ClientTest, AccessChecksAnswerAsTheListsMatch) {
    auto v4 = [](const char *text) {
        in_addr in;
        EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
        omu_netaddr_t na;
        omu_netaddr_fromin(&na, &in);
        return na;
    };
    auto v6 = [](const char *text) {
        in6_addr in6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
        omu_netaddr_t na;
        omu_netaddr_fromin6(&na, &in6);
        return na;
    };
    auto list = [&](bool any) {
        dns_acl_t *a = nullptr;
        EXPECT_EQ(any ? dns_acl_any(mctx, &a) : dns_acl_create(mctx, 0, &a), OMU_R_SUCCESS);
        return a;
    };
    std::vector<std::pair<const char *, dns_acl_t *>> lists;
    lists.emplace_back("any", list(true));
    lists.emplace_back("every address, not any", list(false));
    {
        omu_netaddr_t zero4 = v4("0.0.0.0"), zero6 = v6("::");
        EXPECT_EQ(dns_iptable_addprefix(lists.back().second->iptable, &zero4, 0, OMU_TRUE),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_iptable_addprefix(lists.back().second->iptable, &zero6, 0, OMU_TRUE),
                  OMU_R_SUCCESS);
    }
    lists.emplace_back("127.0.0.1", list(false));
    {
        omu_netaddr_t lo = v4("127.0.0.1");
        EXPECT_EQ(dns_iptable_addprefix(lists.back().second->iptable, &lo, 32, OMU_TRUE),
                  OMU_R_SUCCESS);
    }
    lists.emplace_back("any, IPv6 denied in place", list(true));
    lists.back().second->iptable->radix->head->data[1] =
        const_cast<omu_boolean_t *>(&dns_iptable_neg);
    lists.emplace_back("any, both denied in place", list(true));
    for (void *&d : lists.back().second->iptable->radix->head->data)
        d = const_cast<omu_boolean_t *>(&dns_iptable_neg);
    lists.emplace_back("none", nullptr);
    ASSERT_EQ(dns_acl_none(mctx, &lists.back().second), OMU_R_SUCCESS);

    const struct {
        const char *peer;   // the client's peer address
        const char *given;  // the address handed to the check, or null
    } asks[] = {
        {"127.0.0.1", nullptr},   {"127.0.0.2", nullptr},     {"::1", nullptr},
        {"2001:db8::1", nullptr}, {"127.0.0.2", "127.0.0.1"}, {"127.0.0.1", "::1"},
        {"::1", "127.0.0.1"},
    };
    auto addr_of = [&](const char *text) {
        return std::strchr(text, ':') != nullptr ? v6(text) : v4(text);
    };
    int admitted = 0, refused = 0;
    for (const auto &[what, acl] : lists) {
        for (const auto &a : asks) {
            SCOPED_TRACE(std::string(what) + " / peer " + a.peer + " / given " +
                         (a.given != nullptr ? a.given : "none"));
            ns_client_t c{};
            c.magic = NS_CLIENT_MAGIC;
            omu_netaddr_t peer = addr_of(a.peer);
            if (peer.family == AF_INET)
                omu_sockaddr_fromin(&c.peeraddr, &peer.type.in, 5300);
            else
                omu_sockaddr_fromin6(&c.peeraddr, &peer.type.in6, 5300);
            omu_netaddr_t given, *givenp = nullptr;
            if (a.given != nullptr) {
                given = addr_of(a.given);
                givenp = &given;
            }
            int match = 0;
            ASSERT_EQ(dns_acl_match(givenp != nullptr ? givenp : &peer, nullptr, acl,
                                    &ns_g_server->aclenv, &match, nullptr),
                      OMU_R_SUCCESS);
            const omu_result_t general = match > 0 ? OMU_R_SUCCESS : DNS_R_REFUSED;
            EXPECT_EQ(ns_client_checkaclsilent(&c, givenp, acl, false), general);
            (general == OMU_R_SUCCESS ? admitted : refused)++;
            c.magic = 0;
        }
    }
    // Both answers occur, and the in-place changes are among the refusals.
    EXPECT_EQ(admitted, 7 + 7 + 3 + 4);
    EXPECT_EQ(refused, 4 + 3 + 7 + 7);
    // The verdicts set in place are the table's own constants, which it
    // never frees: the lists go as they are.
    for (auto &l : lists) dns_acl_detach(&l.second);

    ns_client_t c{};
    c.magic = NS_CLIENT_MAGIC;
    EXPECT_EQ(ns_client_checkaclsilent(&c, nullptr, nullptr, true), OMU_R_SUCCESS);
    EXPECT_EQ(ns_client_checkaclsilent(&c, nullptr, nullptr, false), DNS_R_REFUSED);
    c.magic = 0;
}

// Bumps from many threads all count, whichever shard each thread took.
TEST(ShardedCount, SumsEveryThreadsBumps) {
    ns_shardedcount count;
    std::vector<std::thread> threads;
    for (int t = 0; t < 40; t++)
        threads.emplace_back([&count] {
            for (int i = 0; i < 1000; i++) count.fetch_add(1);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(count.load(), 40000u);
}

}  // namespace
