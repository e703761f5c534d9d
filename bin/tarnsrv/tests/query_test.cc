// Query answering over a view of small zones: each case is one request
// through the query start and the answering machine, checked by rcode, AA
// and each section as a set of records; the recursion quota and resume with
// fetch events the test delivers itself; the sortlist's ranking table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/order.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <omu/mem.h>
#include <omu/quota.h>
#include <omu/task.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/dns/tests/rbtdb_testutil.h"
#include "free_port.h"
#include "query_p.h"
#include "query_standins.h"
#include <tarnsrv/sortlist.h>

namespace {

using qtest::S;
using Lines = std::set<std::string>;

const char *const example_zone = R"($ORIGIN example.
$TTL 300
@ 3600 SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
  NS ns.other.test.
  MX 10 mail
ns1 A 192.0.2.1
mail A 192.0.2.2
mail AAAA 2001:db8::2
www CNAME mail
*.wild TXT "wild"
a.b.ent A 192.0.2.3
sub NS ns.sub
sub NS ns.elsewhere.test.
ns.sub A 192.0.2.53
dn DNAME target.test.
long DNAME aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test.
tt CNAME x.target.test.
dnsseconly NSEC example. A
)";

const char *const target_zone = R"($ORIGIN target.test.
$TTL 300
@ SOA ns1.example. hostmaster.example. 1 3600 900 604800 300
  NS ns1.example.
x A 192.0.2.9
)";

std::string chain_zone() {
    // c0 -> c1 -> ... -> c17, which has the address: 17 links from c0.
    std::string z = "$ORIGIN chain.test.\n$TTL 60\n@ SOA ns hm 1 3600 900 604800 60\n  NS ns\nns A 192.0.2.7\n";
    for (int i = 0; i < 17; i++) {
        char line[40];
        snprintf(line, sizeof(line), "c%d CNAME c%d\n", i, i + 1);
        z += line;
    }
    z += "c17 A 192.0.2.17\n";
    return z;
}

class QueryTest : public ::testing::Test {
   public:
    omu_mem_t *mctx = nullptr;
    std::string dir;
    dns_view_t *view = nullptr;
    std::vector<dns_zone_t *> zones;
    ns_server_t server{};
    static inline omu_mem_t *dstmctx = nullptr;

    static void SetUpTestSuite() {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        char tmpl[] = "/tmp/querytest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(omu_quota_init(&server.recursionquota, 100), OMU_R_SUCCESS);
        ASSERT_EQ(dns_rdatatypestats_create(mctx, &server.rcvquerystats), OMU_R_SUCCESS);
        ns_g_server = &server;
        S = qtest::Standins{};
        query_fetchhooks = standin_fetchhooks;
        ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
        view->additionalfromauth = OMU_TRUE;
        view->additionalfromcache = OMU_TRUE;
        view->enablednssec = OMU_TRUE;
        view->enablevalidation = OMU_TRUE;
    }

    void TearDown() override {
        for (dns_zone_t *z : zones) dns_zone_detach(&z);
        if (view != nullptr) dns_view_detach(&view);
        dns_stats_detach(&server.rcvquerystats);
        omu_quota_destroy(&server.recursionquota);
        ns_g_server = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
        omu_mem_destroy(&mctx);
    }

    static dns_name_t *mkname(dns_fixedname_t *f, const std::string &text) {
        dns_fixedname_init(f);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
        omu_buffer_add(&b, static_cast<unsigned>(text.size()));
        EXPECT_EQ(dns_name_fromtext(dns_fixedname_name(f), &b, dns_rootname, 0, nullptr),
                  OMU_R_SUCCESS);
        return dns_fixedname_name(f);
    }

    // A fresh, empty cache database in *cachep, made the view's (the view's
    // and *cachep's old one let go).
    void freshcache(dns_db_t **cachep) {
        if (view->cachedb != nullptr) dns_db_detach(&view->cachedb);
        if (*cachep != nullptr) dns_db_detach(cachep);
        dns_fixedname_t f;
        ASSERT_EQ(dns_db_create(mctx, "rbt", mkname(&f, "."), dns_dbtype_cache, 1, 0, nullptr,
                                cachep),
                  OMU_R_SUCCESS);
        dns_db_attach(*cachep, &view->cachedb);
    }

    void addzone(const std::string &origin, const std::string &text) {
        std::string file = dir + "/" + origin + "db";
        std::ofstream(file) << text;
        dns_zone_t *zone = nullptr;
        ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        dns_fixedname_t f;
        ASSERT_EQ(dns_zone_setorigin(zone, mkname(&f, origin)), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), OMU_R_SUCCESS);
        // A frozen view takes a zone into its table as a reload would.
        if (view->frozen)
            ASSERT_EQ(dns_zt_mount(view->zonetable, zone), OMU_R_SUCCESS);
        else
            ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS) << origin;
        zones.push_back(zone);
    }

    void standard_view() {
        addzone("example.", example_zone);
        addzone("target.test.", target_zone);
        addzone("chain.test.", chain_zone());
        dns_view_freeze(view);
    }

    struct Ask {
        std::string name;
        dns_rdatatype_t type;
        bool rd = false, dnssec = false, cd = false, tcp = false;
        int questions = 1;   // names in the question section (0 for none)
        int qtypes = 1;      // record sets under the name
        int udpsize = 0;     // EDNS size; 0 without OPT
    };

    // Writes the request's wire form: header, the question names, and no
    // OPT record (the client's EDNS fields are set directly, as request
    // intake would).
    static std::vector<unsigned char> wire(const Ask &a) {
        std::vector<unsigned char> w = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned int flags = (a.rd ? DNS_MESSAGEFLAG_RD : 0) | (a.cd ? DNS_MESSAGEFLAG_CD : 0);
        w[2] = static_cast<unsigned char>(flags >> 8);
        w[3] = static_cast<unsigned char>(flags);
        int count = a.questions == 0 ? 0 : a.questions * a.qtypes;
        w[5] = static_cast<unsigned char>(count);
        for (int q = 0; q < a.questions; q++) {
            std::string n = q == 0 ? a.name : "second." + a.name;
            for (int t = 0; t < a.qtypes; t++) {
                size_t start = 0;
                while (start < n.size()) {
                    size_t dot = n.find('.', start);
                    if (dot == std::string::npos) dot = n.size();
                    w.push_back(static_cast<unsigned char>(dot - start));
                    for (size_t i = start; i < dot; i++) w.push_back(static_cast<unsigned char>(n[i]));
                    start = dot + 1;
                }
                w.push_back(0);
                unsigned int type = t == 0 ? static_cast<unsigned int>(a.type) : 16u;
                w.push_back(static_cast<unsigned char>(type >> 8));
                w.push_back(static_cast<unsigned char>(type));
                w.push_back(0);
                w.push_back(1);
            }
        }
        return w;
    }

    // One client with its query state and a parsed request.
    struct Client {
        ns_client_t c{};
        std::vector<unsigned char> w;
    };

    // When set, the second every request is asked at: two answers compared
    // record by record then read a cache's TTLs at the same time.
    omu_stdtime_t pinned_now = 0;

    void setup_client(Client &cl, const Ask &a) {
        ns_client_t *c = &cl.c;
        c->magic = NS_CLIENT_MAGIC;
        c->mctx = mctx;
        c->view = view;
        c->udpsize = a.udpsize == 0 ? 512 : static_cast<uint16_t>(a.udpsize);
        c->extflags = a.dnssec ? 0x8000 : 0;
        c->ednsversion = a.udpsize == 0 ? -1 : 0;
        c->attributes = a.tcp ? QCLIENT_TCP : 0;
        if (pinned_now != 0)
            c->now = pinned_now;
        else
            omu_stdtime_get(&c->now);
        c->requesttime = c->now;
        struct in_addr ina;
        ina.s_addr = htonl(0x7f000001);
        omu_sockaddr_fromin(&c->peeraddr, &ina, 5353);
        omu_netaddr_fromin(&c->destaddr, &ina);
        c->peeraddr_valid = true;
        ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &c->message), OMU_R_SUCCESS);
        cl.w = wire(a);
        omu_buffer_t b;
        omu_buffer_init(&b, cl.w.data(), static_cast<unsigned>(cl.w.size()));
        omu_buffer_add(&b, static_cast<unsigned>(cl.w.size()));
        omu_result_t r = dns_message_parse(c->message, &b, 0);
        ASSERT_TRUE(r == OMU_R_SUCCESS) << omu_result_totext(r);
        ASSERT_EQ(ns_query_init(c), OMU_R_SUCCESS);
    }

    void finish_client(Client &cl) {
        if (cl.c.next != nullptr) cl.c.next(&cl.c);
        ns_query_free(&cl.c);
        dns_message_destroy(&cl.c.message);
    }

    qtest::Outcome ask(const Ask &a) {
        S.outcome = qtest::Outcome{};
        Client cl;
        setup_client(cl, a);
        ns_query_start(&cl.c);
        EXPECT_EQ(S.references, 0) << "the answering machine keeps no reference";
        finish_client(cl);
        return S.outcome;
    }
};

bool aa(const qtest::Outcome &o) { return (o.flags & DNS_MESSAGEFLAG_AA) != 0; }

// The answering machine over plain zones, one row per request. Each section
// is compared as a set of records.
struct Case {
    const char *what;
    const char *name;
    dns_rdatatype_t type;
    dns_rcode_t rcode;
    bool aa;
    Lines answer, authority, additional;
};

const Lines example_ns = {"example. 300 IN NS ns1.example.", "example. 300 IN NS ns.other.test."};
const Lines ns1_glue = {"ns1.example. 300 IN A 192.0.2.1"};
const Lines example_soa = {"example. 120 IN SOA ns1.example. hostmaster.example. 1 3600 900 604800 120"};

TEST_F(QueryTest, AnswersFromZones) {
    standard_view();
    const Case cases[] = {
        {"positive answer with the zone's NS and their addresses", "mail.example.",
         dns_rdatatype_a, 0, true, {"mail.example. 300 IN A 192.0.2.2"}, example_ns, ns1_glue},
        {"MX gets the exchange's A and AAAA", "example.", dns_rdatatype_mx, 0, true,
         {"example. 300 IN MX 10 mail.example."}, example_ns,
         {"ns1.example. 300 IN A 192.0.2.1", "mail.example. 300 IN A 192.0.2.2",
          "mail.example. 300 IN AAAA 2001:db8::2"}},
        {"NS at the apex: no NS repeated in the authority", "example.", dns_rdatatype_ns, 0, true,
         example_ns, {}, ns1_glue},
        {"CNAME followed inside the zone", "www.example.", dns_rdatatype_a, 0, true,
         {"www.example. 300 IN CNAME mail.example.", "mail.example. 300 IN A 192.0.2.2"},
         example_ns, ns1_glue},
        {"NODATA: SOA with its TTL capped at MINIMUM", "mail.example.", dns_rdatatype_txt, 0,
         true, {}, example_soa, {}},
        {"NXDOMAIN", "nope.example.", dns_rdatatype_a, QRCODE_NXDOMAIN, true, {}, example_soa, {}},
        {"empty non-terminal is NODATA", "b.ent.example.", dns_rdatatype_a, 0, true, {},
         example_soa, {}},
        {"wildcard synthesis", "x.wild.example.", dns_rdatatype_txt, 0, true,
         {"x.wild.example. 300 IN TXT \"wild\""}, example_ns, ns1_glue},
        {"referral with in-bailiwick glue only", "www.sub.example.", dns_rdatatype_a, 0, false,
         {}, {"sub.example. 300 IN NS ns.sub.example.", "sub.example. 300 IN NS ns.elsewhere.test."},
         {"ns.sub.example. 300 IN A 192.0.2.53"}},
        {"DNAME: the DNAME, the synthesised CNAME, the target's answer", "x.dn.example.",
         dns_rdatatype_a, 0, true,
         {"dn.example. 300 IN DNAME target.test.", "x.dn.example. 300 IN CNAME x.target.test.",
          "x.target.test. 300 IN A 192.0.2.9"},
         {"target.test. 300 IN NS ns1.example."}, ns1_glue},
        {"CNAME into another zone of the view", "tt.example.", dns_rdatatype_a, 0, true,
         {"tt.example. 300 IN CNAME x.target.test.", "x.target.test. 300 IN A 192.0.2.9"},
         {"target.test. 300 IN NS ns1.example."}, ns1_glue},
        {"RRSIG at a node of an unsigned zone: NODATA with the SOA", "mail.example.",
         dns_rdatatype_rrsig, 0, true, {}, example_soa, {}},
        // Mended: as written this was SERVFAIL.
        {"ANY at a name of an unsigned zone holding only DNSSEC sets: NODATA",
         "dnsseconly.example.", dns_rdatatype_any, 0, true, {}, example_soa, {}},
        {"ANY leaves DNSSEC sets of an unsigned zone out", "mail.example.", dns_rdatatype_any, 0,
         true, {"mail.example. 300 IN A 192.0.2.2", "mail.example. 300 IN AAAA 2001:db8::2"},
         example_ns, ns1_glue},
        {"a name outside every zone, no cache: REFUSED", "nowhere.invalid.", dns_rdatatype_a,
         5, false, {}, {}, {}},
    };
    // A DNSSEC client gets the same answers from an unsigned zone: no
    // signature and no proof to add, and (but for ANY) no node to read.
    for (bool dnssec : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(dnssec ? "DO" : "no DO");
            Ask q{c.name, c.type};
            q.dnssec = dnssec;
            q.udpsize = dnssec ? 4096 : 0;
            q.tcp = dnssec;
            qtest::Outcome o = ask(q);
            if (c.rcode == 5) {
                EXPECT_EQ(o.kind, qtest::Outcome::error);
                EXPECT_EQ(o.result, DNS_R_REFUSED);
                continue;
            }
            ASSERT_EQ(o.kind, qtest::Outcome::sent);
            EXPECT_EQ(o.rcode, c.rcode);
            EXPECT_EQ(aa(o), c.aa);
            EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], c.answer);
            EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY], c.authority);
            EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL], c.additional);
        }
}

TEST_F(QueryTest, RestartLimit) {
    standard_view();
    // 17 links from c0: the 17 CNAMEs are the answer and no 18th lookup
    // reaches the address; from c1 the 16 restarts reach it.
    qtest::Outcome o = ask({"c0.chain.test.", dns_rdatatype_a});
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER].size(), 17u);
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER].count("c16.chain.test. 60 IN CNAME c17.chain.test."), 1u);
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER].count("c17.chain.test. 60 IN A 192.0.2.17"), 0u);
    o = ask({"c1.chain.test.", dns_rdatatype_a});
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER].size(), 17u);
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER].count("c17.chain.test. 60 IN A 192.0.2.17"), 1u);
}

TEST_F(QueryTest, DnameTooLongIsYxdomain) {
    standard_view();
    std::string label(63, 'b');
    qtest::Outcome o = ask({label + "." + label + ".long.example.", dns_rdatatype_a});
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.rcode, QRCODE_YXDOMAIN);
    ASSERT_EQ(o.sections[DNS_SECTION_ANSWER].size(), 1u);
    EXPECT_NE(o.sections[DNS_SECTION_ANSWER].begin()->find("DNAME"), std::string::npos);
}

TEST_F(QueryTest, ChainsStayInTheFirstZoneWithoutAdditionalFromAuth) {
    view->additionalfromauth = OMU_FALSE;
    standard_view();
    qtest::Outcome o = ask({"tt.example.", dns_rdatatype_a});
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.rcode, 0);
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], Lines{"tt.example. 300 IN CNAME x.target.test."});
    EXPECT_EQ(S.counters[dns_nsstatscounter_authrej], 1u);
}

// A zone whose own query list lets nobody in: asked directly, and reached
// by a chain from a zone that answers. The request's first lookup in each
// zone hands its reference to the database to the request's version
// record, also when the list then refuses; a reference dropped twice or
// kept past the request's end shows as a failed check or as memory the
// teardown finds in use.
TEST_F(QueryTest, ZoneQueryListRefusalsLetGoOfTheZonesDatabase) {
    addzone("example.", example_zone);
    addzone("target.test.", target_zone);
    dns_acl_t *none = nullptr;
    ASSERT_EQ(dns_acl_none(mctx, &none), OMU_R_SUCCESS);
    dns_zone_setqueryacl(zones.back(), none);
    dns_acl_detach(&none);
    dns_view_freeze(view);
    for (int round = 0; round < 2; round++) {
        qtest::Outcome o = ask({"x.target.test.", dns_rdatatype_a});
        ASSERT_EQ(o.kind, qtest::Outcome::error);
        EXPECT_EQ(o.result, DNS_R_REFUSED);
        // The chain's first link is answered; its target is refused.
        o = ask({"tt.example.", dns_rdatatype_a});
        ASSERT_EQ(o.kind, qtest::Outcome::sent);
        EXPECT_EQ(o.rcode, 0);
        EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], Lines{"tt.example. 300 IN CNAME x.target.test."});
        o = ask({"mail.example.", dns_rdatatype_a});
        EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], Lines{"mail.example. 300 IN A 192.0.2.2"});
        EXPECT_EQ(S.counters[dns_nsstatscounter_authrej], 2u * (round + 1));
    }
}

TEST_F(QueryTest, QuestionChecks) {
    standard_view();
    struct Row {
        const char *what;
        Ask ask;
        qtest::Outcome::Kind kind;
        omu_result_t result;
    };
    const Row rows[] = {
        // Mended: as written an empty question section was SERVFAIL.
        {"no question", {"example.", dns_rdatatype_a, false, false, false, false, 0}, qtest::Outcome::error, DNS_R_FORMERR},
        // Two question names never get here: the message parser refuses them.
        {"two types for one name", {"example.", dns_rdatatype_a, false, false, false, false, 1, 2}, qtest::Outcome::error, DNS_R_FORMERR},
        {"TSIG as type", {"example.", dns_rdatatype_tsig}, qtest::Outcome::error, DNS_R_FORMERR},
        {"MAILA", {"example.", dns_rdatatype_maila}, qtest::Outcome::error, DNS_R_NOTIMP},
        {"MAILB", {"example.", dns_rdatatype_mailb}, qtest::Outcome::error, DNS_R_NOTIMP},
        // A fuzzer found this reaching an assertion of the key negotiation.
        {"TKEY without negotiation settings", {"example.", dns_rdatatype_tkey},
         qtest::Outcome::error, DNS_R_REFUSED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        qtest::Outcome o = ask(r.ask);
        EXPECT_EQ(o.kind, r.kind);
        EXPECT_EQ(o.result, r.result);
    }
    EXPECT_EQ(S.counters[dns_nsstatscounter_formerr], 3u);
}

TEST_F(QueryTest, MinimalResponsesForSmallEdnsOverUdp) {
    standard_view();
    Ask small{"mail.example.", dns_rdatatype_a};
    small.udpsize = 512;
    // Stands for the OPT record intake keeps for the response.
    qtest::Outcome o;
    {
        S.outcome = {};
        Client cl;
        setup_client(cl, small);
        dns_rdataset_t opt;
        dns_rdataset_init(&opt);
        cl.c.opt = &opt;
        ns_query_start(&cl.c);
        cl.c.opt = nullptr;
        finish_client(cl);
        o = S.outcome;
    }
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], Lines{"mail.example. 300 IN A 192.0.2.2"});
    EXPECT_TRUE(o.sections[DNS_SECTION_AUTHORITY].empty());
    EXPECT_TRUE(o.sections[DNS_SECTION_ADDITIONAL].empty());
    // The same over TCP keeps both.
    small.tcp = true;
    o = ask(small);
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY], example_ns);
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL], ns1_glue);
    // DS and DNSKEY queries drop them too; referrals bring their glue back.
    o = ask({"example.", dns_rdatatype_dnskey});
    EXPECT_TRUE(o.sections[DNS_SECTION_AUTHORITY].empty() ||
                o.sections[DNS_SECTION_AUTHORITY] == example_soa);
    EXPECT_TRUE(o.sections[DNS_SECTION_ADDITIONAL].empty());
}

TEST_F(QueryTest, QueryLogLines) {
    // A context that would log queries and debug 3; the lines themselves
    // are caught by the client's log stand-in.
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx, &ns_g_lctx, &lcfg), OMU_R_SUCCESS);
    FILE *sink = fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    omu_logdestination_t dest{};
    dest.file.stream = sink;
    dest.file.versions = OMU_LOG_ROLLNEVER;
    ASSERT_EQ(omu_log_createchannel(lcfg, "n", OMU_LOG_TOFILEDESC, OMU_LOG_DEBUG(3), &dest, 0),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "n", nullptr, nullptr), OMU_R_SUCCESS);
    server.log_queries = OMU_TRUE;
    // With DNSSEC off the request is answered as if DO and CD were clear,
    // but the log line shows what came in.
    view->enablednssec = OMU_FALSE;
    standard_view();
    Ask a{"mail.example.", dns_rdatatype_a, true, true, true, true};
    qtest::Outcome o = ask(a);
    EXPECT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.flags & (DNS_MESSAGEFLAG_AD | DNS_MESSAGEFLAG_CD), 0u);
    ASSERT_FALSE(S.logs.empty());
    EXPECT_EQ(S.logs.front(), "query: mail.example IN A +TDC (127.0.0.1)");
    S.logs.clear();
    o = ask({"mail.example.", dns_rdatatype_tsig});
    EXPECT_EQ(o.result, DNS_R_FORMERR);
    ASSERT_EQ(S.logs.size(), 2u) << (S.logs.empty() ? "" : S.logs[0]);
    EXPECT_EQ(S.logs[0], "query: mail.example IN TSIG - (127.0.0.1)");
    EXPECT_EQ(S.logs[1].rfind("query failed (FORMERR) for mail.example/IN/TSIG at query.cc:", 0),
              0u)
        << S.logs[1];
    omu_log_destroy(&ns_g_lctx);
    fclose(sink);
}

TEST_F(QueryTest, ResetKeepsFourVersionRecordsAndOneBuffer) {
    standard_view();
    Client cl;
    setup_client(cl, {"x.dn.example.", dns_rdatatype_a});
    ns_query_start(&cl.c);
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::sent);
    // Two databases were read; add spares beyond the kept four.
    for (int i = 0; i < 6; i++) {
        auto *v = static_cast<ns_dbversion_t *>(omu_mem_get(mctx, sizeof(ns_dbversion_t)));
        *v = ns_dbversion_t{};
        OMU_LINK_INIT(v, link);
        OMU_LIST_APPEND(cl.c.query.freeversions, v, link);
    }
    cl.c.next(&cl.c);
    int spare = 0, active = 0, bufs = 0;
    for (auto *v = OMU_LIST_HEAD(cl.c.query.freeversions); v; v = OMU_LIST_NEXT(v, link)) spare++;
    for (auto *v = OMU_LIST_HEAD(cl.c.query.activeversions); v; v = OMU_LIST_NEXT(v, link)) active++;
    for (auto *b = OMU_LIST_HEAD(cl.c.query.namebufs); b; b = OMU_LIST_NEXT(b, link)) bufs++;
    EXPECT_EQ(spare, 4);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(bufs, 1);
    EXPECT_EQ(cl.c.query.attributes, NS_QUERYATTR_RESET);
    EXPECT_EQ(cl.c.query.qname, nullptr);
    cl.c.next = nullptr;
    finish_client(cl);
}

// Temporaries a request gives back are kept for its next take, one name
// and one set. Whatever a kept item held when it was given back (a name
// with a buffer and bytes, a set a store bound and marked), it comes out
// as the message's own take would hand it out; a second give-back, and a
// name with data of its own, go to the message; the reset returns the
// kept ones, so that the message finds every temporary back.
TEST_F(QueryTest, KeptTemporariesComeOutAsTheMessagesAndGoBackAtTheReset) {
    standard_view();
    Client cl;
    setup_client(cl, {"x.dn.example.", dns_rdatatype_a});
    ns_client_t *c = &cl.c;
    dns_message_t *msg = c->message;
    auto namesout = [&] { return omu_mempool_getallocated(msg->namepool) - msg->namecached; };
    auto setsout = [&] { return omu_mempool_getallocated(msg->rdspool) - msg->rdscached; };
    auto samename = [](const dns_name_t *a, const dns_name_t *b) {
        return a->magic == b->magic && a->ndata == b->ndata && a->length == b->length &&
               a->labels == b->labels && a->attributes == b->attributes &&
               a->offsets == b->offsets && a->buffer == b->buffer &&
               OMU_LINK_LINKED(a, link) == OMU_LINK_LINKED(b, link) &&
               OMU_LIST_EMPTY(a->list) == OMU_LIST_EMPTY(b->list);
    };
    auto sameset = [](const dns_rdataset_t *a, const dns_rdataset_t *b) {
        return a->magic == b->magic && a->methods == b->methods && a->rdclass == b->rdclass &&
               a->type == b->type && a->ttl == b->ttl && a->trust == b->trust &&
               a->covers == b->covers && a->attributes == b->attributes && a->count == b->count &&
               a->resign == b->resign && a->private1 == b->private1 && a->private2 == b->private2 &&
               a->private3 == b->private3 && a->privateuint4 == b->privateuint4 &&
               a->private5 == b->private5 && a->private6 == b->private6 &&
               OMU_LINK_LINKED(a, link) == OMU_LINK_LINKED(b, link);
    };
    // What the message hands out: the reference for every take below.
    dns_name_t *fresh = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &fresh));
    dns_rdataset_t *freshset = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &freshset));
    const unsigned int names0 = namesout(), sets0 = setsout();

    dns_name_t other;
    dns_name_init(&other, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, dns_name_fromstring(&other, "a.b.example.", 0, mctx));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // A name with a buffer and bytes in it, given back and taken both
        // ways: with no buffer, and with a new one.
        omu_buffer_t *dbuf = query_getnamebuf(c);
        omu_buffer_t nbuf;
        dns_name_t *name = query_newname(c, dbuf, &nbuf);
        ASSERT_NE(nullptr, name);
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_copy(&other, name, nullptr));
        dns_name_t *given = name;
        query_releasename(c, &name);
        EXPECT_EQ(nullptr, name);
        EXPECT_FALSE(q_attr(c, NS_QUERYATTR_NAMEBUFUSED));
        name = round == 1 ? query_newname(c, dbuf, &nbuf) : query_newtempname(c);
        EXPECT_EQ(given, name) << "the kept name is taken first";
        if (round == 1) {
            EXPECT_EQ(&nbuf, name->buffer);
            dns_name_setbuffer(name, nullptr);
            c->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
        }
        EXPECT_TRUE(samename(fresh, name));

        // A set bound to a list and marked as a store marks it, given back
        // bound.
        dns_rdataset_t *set = query_newrdataset(c);
        ASSERT_NE(nullptr, set);
        EXPECT_TRUE(sameset(freshset, set));
        dns_rdatalist_t *list = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
        dns_rdatalist_init(list);
        list->type = dns_rdatatype_a;
        list->rdclass = QCLASS_IN;
        list->ttl = 300;
        ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, set));
        set->trust = 3;
        set->resign = 77;
        set->private6 = list;
        dns_rdataset_t *givenset = set;
        query_putrdataset(c, &set);
        EXPECT_EQ(nullptr, set);
        set = query_newrdataset(c);
        EXPECT_EQ(givenset, set) << "the kept set is taken first";
        EXPECT_TRUE(sameset(freshset, set));

        // With one of each kept, a second give-back goes to the message,
        // and so does a name with data of its own, freed there.
        dns_rdataset_t *second = query_newrdataset(c);
        ASSERT_NE(nullptr, second);
        unsigned int before = setsout();
        query_putrdataset(c, &set);
        EXPECT_EQ(before, setsout());
        query_putrdataset(c, &second);
        EXPECT_EQ(nullptr, second);
        EXPECT_EQ(before - 1, setsout());

        before = namesout();
        dns_name_t *name2 = query_newtempname(c);
        ASSERT_NE(nullptr, name2);
        EXPECT_EQ(before + 1, namesout()) << "none kept: the message's";
        EXPECT_TRUE(samename(fresh, name2));
        if (round == 2) {
            ASSERT_EQ(OMU_R_SUCCESS, dns_name_dup(&other, msg->mctx, name));
            query_releasename(c, &name);
            EXPECT_EQ(before, namesout());
            query_releasename(c, &name2);
            EXPECT_EQ(before, namesout());
        } else {
            query_releasename(c, &name);
            EXPECT_EQ(before + 1, namesout());
            query_releasename(c, &name2);
            EXPECT_EQ(nullptr, name2);
            EXPECT_EQ(before, namesout());
        }
    }
    // The reset gives the kept ones back: the message holds only its own.
    EXPECT_EQ(names0 + 1, namesout());
    EXPECT_EQ(sets0 + 1, setsout());
    query_reset(c, false);
    EXPECT_EQ(names0, namesout());
    EXPECT_EQ(sets0, setsout());
    dns_message_puttempname(msg, &fresh);
    dns_message_puttemprdataset(msg, &freshset);
    dns_name_free(&other, mctx);
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    finish_client(cl);
}

}  // namespace

// ---------------------------------------------------------------------------
// Denial proofs: a small zone signed by ldns-signzone, once with NSEC and
// once with NSEC3 and opt-out, asked with DO set.

namespace {

const char *const signed_source = R"($ORIGIN s.test.
$TTL 300
@ SOA ns hm 1 3600 900 604800 300
  NS ns
ns A 192.0.2.1
b A 192.0.2.2
*.w TXT "w"
sub NS ns.sub
ns.sub A 192.0.2.3
)";

// Records of one type in a section.
size_t count_type(const Lines &lines, const std::string &type) {
    size_t n = 0;
    for (const std::string &l : lines)
        if (l.find(" IN " + type + " ") != std::string::npos) n++;
    return n;
}

class SignedTest : public QueryTest {
   public:
    // Signs the source zone with a fresh key; nsec3 adds opt-out NSEC3.
    void signed_view(bool nsec3) {
        std::string src = dir + "/s.src";
        std::ofstream(src) << signed_source;
        std::string cmd = "cd '" + dir + "' && K=$(ldns-keygen -a ECDSAP256SHA256 -k s.test) && "
                          "ldns-signzone " + std::string(nsec3 ? "-n -p -s ab " : "") +
                          "-o s.test. -f s.signed s.src $K >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        std::ifstream in(dir + "/s.signed");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        addzone("s.test.", text);
        dns_view_freeze(view);
    }
    qtest::Outcome askdo(const char *name, dns_rdatatype_t type) {
        Ask a{name, type};
        a.dnssec = true;
        a.udpsize = 4096;
        a.tcp = true;
        return ask(a);
    }
};

TEST_F(SignedTest, NsecProofs) {
    signed_view(false);
    // NXDOMAIN: the NSEC covering the name and the one covering the
    // wildcard (here the same record), each signed, beside the SOA.
    qtest::Outcome o = askdo("nope.s.test.", dns_rdatatype_a);
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.rcode, QRCODE_NXDOMAIN);
    const Lines &auth = o.sections[DNS_SECTION_AUTHORITY];
    EXPECT_EQ(count_type(auth, "SOA"), 1u);
    EXPECT_GE(count_type(auth, "NSEC"), 1u);
    EXPECT_LE(count_type(auth, "NSEC"), 2u);
    EXPECT_EQ(count_type(auth, "RRSIG"), 1u + count_type(auth, "NSEC"));

    // NODATA: the name's own NSEC.
    o = askdo("b.s.test.", dns_rdatatype_txt);
    EXPECT_EQ(o.rcode, 0);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC"), 1u);
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY].count(
                  "b.s.test. 300 IN NSEC ns.s.test. A RRSIG NSEC"), 1u);

    // A positive wildcard answer proves the name itself absent: one NSEC.
    o = askdo("x.w.s.test.", dns_rdatatype_txt);
    EXPECT_EQ(o.rcode, 0);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_ANSWER], "TXT"), 1u);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_ANSWER], "RRSIG"), 1u);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC"), 1u);

    // An insecure delegation: the NS set and the delegation's NSEC.
    o = askdo("www.sub.s.test.", dns_rdatatype_a);
    EXPECT_FALSE(aa(o));
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NS"), 1u);
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY].count("sub.s.test. 300 IN NSEC *.w.s.test. NS RRSIG NSEC"), 1u);
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL], Lines{"ns.sub.s.test. 300 IN A 192.0.2.3"});

    // Without DO none of it.
    o = ask({"nope.s.test.", dns_rdatatype_a});
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC"), 0u);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "RRSIG"), 0u);
}

TEST_F(SignedTest, Nsec3Proofs) {
    signed_view(true);
    // NXDOMAIN: closest encloser, next closer and wildcard, at most three.
    qtest::Outcome o = askdo("a.nope.s.test.", dns_rdatatype_a);
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.rcode, QRCODE_NXDOMAIN);
    size_t n = count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC3");
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 3u);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC"), 0u);

    // NODATA at an existing name: its own NSEC3.
    o = askdo("b.s.test.", dns_rdatatype_txt);
    EXPECT_EQ(o.rcode, 0);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC3"), 1u);

    // The signer gives the delegation an NSEC3 of its own (flagged
    // opt-out): the referral carries exactly that one, at the owner
    // ldns-nsec3-hash computes for sub.s.test. (salt ab, 1 iteration).
    o = askdo("www.sub.s.test.", dns_rdatatype_a);
    EXPECT_FALSE(aa(o));
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NS"), 1u);
    EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NSEC3"), 1u);
    bool owner = false;
    for (const std::string &l : o.sections[DNS_SECTION_AUTHORITY])
        if (l.rfind("ept28vb36nqu2e12unl69eqfg7l467sj.s.test. 300 IN NSEC3 1 1 1 AB ", 0) == 0)
            owner = true;
    EXPECT_TRUE(owner);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recursion: a view whose cache is used and may recurse, with no root hints,
// so a cache miss goes straight to a fetch. The resolver is a stand-in; the
// test delivers each fetch's completion event itself.

namespace {

class RecursionTest : public QueryTest {
   public:
    dns_db_t *cache = nullptr;
    dns_db_t *hints = nullptr;

    void SetUp() override {
        QueryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
        dns_fixedname_t f;
        // Root hints: one server for the root.
        std::string hfile = dir + "/hints.db";
        std::ofstream(hfile) << ". 3600000 IN NS a.root.test.\na.root.test. 3600000 IN A 192.0.2.250\n";
        ASSERT_EQ(dns_db_create(mctx, "rbt", mkname(&f, "."), dns_dbtype_zone, 1, 0, nullptr,
                                &hints),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_load(hints, hfile.c_str()), OMU_R_SUCCESS);
        addzone("example.", example_zone);
    }
    void TearDown() override {
        if (hints != nullptr) dns_db_detach(&hints);
        for (auto *f : S.fetches) delete f;
        S.fetches.clear();
        if (cache != nullptr) dns_db_detach(&cache);
        QueryTest::TearDown();
    }

    // Replaces the A set of `name` in `zone` by one of `address`, in a new
    // version committed at once, as a dynamic update would.
    void setaddress(dns_zone_t *zone, const char *name, const char *address) {
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_fixedname_t f;
        dns_dbnode_t *n = nullptr;
        EXPECT_EQ(dns_db_findnode(db, mkname(&f, name), OMU_TRUE, &n), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0), OMU_R_SUCCESS);
        rbtdbtest::Records r(mctx, "A", 300, {address});
        EXPECT_EQ(dns_db_addrdataset(db, n, ver, 0, &r.rdataset, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(db, &n);
        dns_db_closeversion(db, &ver, OMU_TRUE);
        dns_db_detach(&db);
    }

    // Records without their TTLs ("owner class type rdata").
    static Lines nottl(const Lines &in) {
        Lines out;
        for (const std::string &l : in) {
            size_t a = l.find(' '), b = l.find(' ', a + 1);
            out.insert(l.substr(0, a) + l.substr(b));
        }
        return out;
    }

    // What a recursive request for (name, type) asked at second `now` is
    // answered, on the calling thread.
    qtest::Outcome askat(const char *name, dns_rdatatype_t type, bool dnssec, omu_stdtime_t now) {
        Ask a{name, type, true};
        a.dnssec = dnssec;
        Client cl;
        setup_client(cl, a);
        cl.c.attributes |= QCLIENT_RA;
        cl.c.now = cl.c.requesttime = now;
        S.outcome = {};
        ns_query_start(&cl.c);
        qtest::Outcome o = S.outcome;
        end(cl);
        return o;
    }

    // Both answers sent, alike in rcode, flags and every section.
    static void expect_same_answer(const qtest::Outcome &kept, const qtest::Outcome &general) {
        ASSERT_EQ(kept.kind, qtest::Outcome::sent);
        ASSERT_EQ(general.kind, qtest::Outcome::sent);
        EXPECT_EQ(kept.rcode, general.rcode);
        EXPECT_EQ(kept.flags, general.flags);
        for (int sec = DNS_SECTION_ANSWER; sec <= DNS_SECTION_ADDITIONAL; sec++)
            EXPECT_EQ(kept.sections[sec], general.sections[sec]) << "section " << sec;
    }

    // What `answer()` gives on a thread that is no worker: the general
    // path's answer, which keeps nothing and copies every name.
    template <class Answer>
    static qtest::Outcome generally(Answer &&answer) {
        qtest::Outcome general;
        std::thread([&] {
            query_copiednames = true;
            general = answer();
        }).join();
        return general;
    }

    // expect_same_answer, and the sets placed alike: the additional names'
    // order, the authority sets' orders and the secure flag.
    static void expect_same_placement(const qtest::Outcome &kept, const qtest::Outcome &general) {
        ASSERT_NO_FATAL_FAILURE(expect_same_answer(kept, general));
        EXPECT_EQ(kept.additional_order, general.additional_order);
        EXPECT_EQ(kept.authority_orders, general.authority_orders);
        EXPECT_EQ(kept.secure, general.secure);
    }

    // Starts a recursive request for name; returns whether it now waits.
    bool start(Client &cl, const char *name, bool tcp = false, bool dnssec = false) {
        Ask a{name, dns_rdatatype_a, true};
        a.tcp = tcp;
        a.dnssec = dnssec;
        setup_client(cl, a);
        cl.c.attributes |= QCLIENT_RA;
        S.outcome = {};
        ns_query_start(&cl.c);
        return (cl.c.query.attributes & NS_QUERYATTR_RECURSING) != 0;
    }

    // Delivers fetch i's completion; with found, the answer is the cached
    // address of cached.test., as the resolver would leave it (with `also`
    // cached beside it).
    void complete(Client &cl, size_t i, omu_result_t result, bool found = false,
                  const char *also = "") {
        auto *f = S.fetches.at(i);
        auto *ev = reinterpret_cast<dns_fetchevent_t *>(omu_event_allocate(
            mctx, nullptr, DNS_EVENT_FETCHDONE, f->action, f->arg, sizeof(dns_fetchevent_t)));
        ASSERT_NE(ev, nullptr);
        ev->fetch = f->handle;
        ev->result = result;
        ev->qtype = f->type;
        ev->db = nullptr;
        ev->node = nullptr;
        ev->rdataset = f->rdataset;
        ev->sigrdataset = f->sigrdataset;
        dns_fixedname_init(&ev->foundname);
        if (found) {
            // What the resolver stored in the cache before it reported.
            std::string file = dir + "/cache.db";
            std::ofstream(file) << "cached.test. 300 IN A 198.51.100.7\n" << also;
            ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
            dns_fixedname_t n;
            dns_db_attach(cache, &ev->db);
            ASSERT_EQ(dns_db_find(cache, mkname(&n, "cached.test."), nullptr, dns_rdatatype_a, 0,
                                  cl.c.now, &ev->node, dns_fixedname_name(&ev->foundname),
                                  ev->rdataset, nullptr),
                      OMU_R_SUCCESS);
        }
        S.outcome = {};
        f->action(cl.c.task, &ev->common);
    }

    // What the client does when the request ends: give up the quota place.
    void end(Client &cl) {
        if (cl.c.recursionquota != nullptr) omu_quota_detach(&cl.c.recursionquota);
        finish_client(cl);
    }

    // Runs fn as one turn of a task manager's only worker, as the daemon
    // runs a busy period's requests, and returns once the manager has
    // ended (after the worker's idle hook let go of what it kept).
    void onworker(const std::function<void()> &fn) {
        omu_mem_t *m = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &m), OMU_R_SUCCESS);
        omu_taskmgr_t *tm = nullptr;
        ASSERT_EQ(omu_taskmgr_create(m, 1, 0, &tm), OMU_R_SUCCESS);
        omu_task_t *t = nullptr;
        ASSERT_EQ(omu_task_create(tm, 0, &t), OMU_R_SUCCESS);
        struct Turn {
            const std::function<void()> *fn;
            std::mutex lock;
            std::condition_variable cv;
            bool done = false;
        } turn;
        turn.fn = &fn;
        omu_event_t *ev = omu_event_allocate(
            m, nullptr, 1000,
            [](omu_task_t *, omu_event_t *e) {
                auto *tu = static_cast<Turn *>(e->ev_arg);
                omu_event_free(&e);
                (*tu->fn)();
                std::lock_guard<std::mutex> g(tu->lock);
                tu->done = true;
                tu->cv.notify_all();
            },
            &turn, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu_task_send(t, &ev);
        {
            std::unique_lock<std::mutex> g(turn.lock);
            EXPECT_TRUE(turn.cv.wait_for(g, std::chrono::seconds(60), [&] { return turn.done; }));
        }
        omu_task_detach(&t);
        omu_taskmgr_destroy(&tm);
        omu_mem_destroy(&m);
    }
};

TEST_F(RecursionTest, FetchAndResume) {
    dns_view_freeze(view);
    Client cl;
    ASSERT_TRUE(start(cl, "cached.test."));
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::none);
    EXPECT_EQ(S.references, 1) << "the fetch holds the client";
    EXPECT_EQ(S.counters[dns_nsstatscounter_recursion], 1u);
    EXPECT_EQ(S.replaced, 1);
    EXPECT_EQ(S.recursing, 1);
    EXPECT_EQ(S.timeouts, 1);
    ASSERT_EQ(S.fetches.size(), 1u);
    EXPECT_NE(S.fetches[0]->client, nullptr) << "UDP requests name their client";

    EXPECT_TRUE(cl.c.query.timerset);
    complete(cl, 0, OMU_R_SUCCESS, true);
    ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
    EXPECT_FALSE(aa(S.outcome));
    EXPECT_EQ(S.outcome.sections[DNS_SECTION_ANSWER],
              Lines{"cached.test. 300 IN A 198.51.100.7"});
    EXPECT_EQ(S.references, 0);
    EXPECT_EQ(cl.c.query.fetch, nullptr);
    end(cl);
}

// The answer's delegation comes from the zone table as it is when the
// answer is made: a zone mounted while the fetch ran is searched again for
// the resumed answer (the search made before the fetch found none).
TEST_F(RecursionTest, ZoneMountedDuringTheFetchGivesTheResumedAnswersDelegation) {
    dns_view_freeze(view);
    Client cl;
    ASSERT_TRUE(start(cl, "cached.test."));
    ASSERT_EQ(S.fetches.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(addzone("test.",
                                    "$TTL 300\n"
                                    "@ IN SOA ns.test. admin.test. 1 3600 600 86400 300\n"
                                    "@ IN NS ns.test.\n"
                                    "ns IN A 192.0.2.1\n"
                                    "cached IN NS ns.elsewhere.\n"));
    complete(cl, 0, OMU_R_SUCCESS, true, "test. 300 IN NS ns.test.\n");
    ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
    EXPECT_EQ(S.outcome.sections[DNS_SECTION_ANSWER],
              Lines{"cached.test. 300 IN A 198.51.100.7"});
    EXPECT_EQ(S.outcome.sections[DNS_SECTION_AUTHORITY],
              Lines{"cached.test. 300 IN NS ns.elsewhere."});
    end(cl);
}

TEST_F(RecursionTest, CancelledFetchAnswersServfailAndShutdownIsSilent) {
    dns_view_freeze(view);
    Client a, b;
    ASSERT_TRUE(start(a, "one.test."));
    ASSERT_TRUE(start(b, "two.test."));
    ns_query_cancel(&a.c);
    EXPECT_TRUE(S.fetches[0]->canceled);
    complete(a, 0, OMU_R_CANCELED);
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::error);
    EXPECT_EQ(S.outcome.result, DNS_R_SERVFAIL);

    S.shuttingdown = true;
    complete(b, 1, DNS_R_SERVFAIL);
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::next);
    EXPECT_EQ(S.outcome.result, OMU_R_CANCELED);
    EXPECT_EQ(S.references, 0);
    end(a);
    end(b);
}

TEST_F(RecursionTest, SoftAndHardQuota) {
    dns_view_freeze(view);
    omu_quota_max(&server.recursionquota, 2);
    omu_quota_soft(&server.recursionquota, 1);
    Client a, b, c;
    ASSERT_TRUE(start(a, "one.test."));
    EXPECT_EQ(S.killed, 0);
    // Past the soft limit: the new request proceeds, the oldest is ended.
    ASSERT_TRUE(start(b, "two.test."));
    EXPECT_EQ(S.killed, 1);
    // At the hard limit: SERVFAIL for the new one, and the oldest ended too.
    EXPECT_FALSE(start(c, "three.test."));
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::error);
    EXPECT_EQ(S.outcome.result, DNS_R_SERVFAIL);
    EXPECT_EQ(S.killed, 2);
    EXPECT_EQ(c.c.recursionquota, nullptr);
    bool soft = false, hard = false;
    for (const std::string &l : S.logs) {
        if (l == "recursive-clients soft limit exceeded (2/1/2), aborting oldest query") soft = true;
        if (l == "no more recursive clients (2/1/2): quota reached") hard = true;
    }
    EXPECT_TRUE(soft);
    EXPECT_TRUE(hard);
    complete(a, 0, OMU_R_CANCELED);
    complete(b, 1, OMU_R_CANCELED);
    end(a);
    end(b);
    end(c);
}

TEST_F(RecursionTest, TcpRecursionKeepsItsListenerAndNamesNoClient) {
    dns_view_freeze(view);
    Client cl;
    ASSERT_TRUE(start(cl, "one.test.", true));
    EXPECT_EQ(S.replaced, 0);
    ASSERT_EQ(S.fetches.size(), 1u);
    EXPECT_EQ(S.fetches[0]->client, nullptr);
    complete(cl, 0, OMU_R_CANCELED);
    end(cl);
}

TEST_F(RecursionTest, DuplicateEndsSilently) {
    dns_view_freeze(view);
    S.fetchresult = DNS_R_DUPLICATE;
    Client cl;
    EXPECT_FALSE(start(cl, "one.test."));
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::next);
    EXPECT_EQ(S.outcome.result, DNS_R_DUPLICATE);
    EXPECT_EQ(S.counters[dns_nsstatscounter_duplicate], 1u);
    end(cl);
}

// A cached answer below a cached delegation carries the delegation's NS
// set and whatever addresses the cache holds for its name server, read in
// the cache's own lookup of that name; entries that are not addresses add
// nothing. TTLs are left out: the cache counts them down.
TEST_F(RecursionTest, CachedAnswersCarryTheDelegationAndItsCachedAddresses) {
    struct Row {
        const char *what;
        const char *ns_entries;  // what the cache holds at ns.leaf.test.
        Lines additional;
    };
    const Row rows[] = {
        {"A and AAAA", "ns.leaf.test. 300 IN A 192.0.2.53\nns.leaf.test. 300 IN AAAA 2001:db8::53\n",
         {"ns.leaf.test. IN A 192.0.2.53", "ns.leaf.test. IN AAAA 2001:db8::53"}},
        {"A only", "ns.leaf.test. 300 IN A 192.0.2.53\n", {"ns.leaf.test. IN A 192.0.2.53"}},
        {"AAAA only", "ns.leaf.test. 300 IN AAAA 2001:db8::53\n",
         {"ns.leaf.test. IN AAAA 2001:db8::53"}},
        {"an alias", "ns.leaf.test. 300 IN CNAME elsewhere.test.\n", {}},
        {"other data only", "ns.leaf.test. 300 IN TXT \"x\"\n", {}},
        {"nothing", "", {}},
    };
    dns_view_freeze(view);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
        std::string file = dir + "/cache.db";
        std::ofstream(file) << "leaf.test. 300 IN NS ns.leaf.test.\n"
                            << r.ns_entries << "h1.leaf.test. 300 IN A 198.51.100.1\n";
        ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
        Client cl;
        EXPECT_FALSE(start(cl, "h1.leaf.test."));
        ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
        EXPECT_FALSE(aa(S.outcome));
        EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ANSWER]),
                  Lines{"h1.leaf.test. IN A 198.51.100.1"});
        EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_AUTHORITY]),
                  Lines{"leaf.test. IN NS ns.leaf.test."});
        EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ADDITIONAL]), r.additional);
        end(cl);
    }
}

TEST_F(RecursionTest, CachedAddressesCarryTheirSignaturesOnlyToClientsThatWantThem) {
    dns_view_freeze(view);
    std::string file = dir + "/cache.db";
    std::ofstream(file) << "leaf.test. 300 IN NS ns.leaf.test.\n"
                           "ns.leaf.test. 300 IN A 192.0.2.53\n"
                           "ns.leaf.test. 300 IN RRSIG A 8 3 300 20300101000000 20200101000000 "
                           "1 leaf.test. AAAA\n"
                           "ns.leaf.test. 300 IN AAAA 2001:db8::53\n"
                           "ns.leaf.test. 300 IN RRSIG AAAA 8 3 300 20300101000000 "
                           "20200101000000 1 leaf.test. AAAA\n"
                           "h1.leaf.test. 300 IN A 198.51.100.1\n";
    ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    for (bool dnssec : {false, true}) {
        SCOPED_TRACE(dnssec ? "DO" : "no DO");
        Client cl;
        EXPECT_FALSE(start(cl, "h1.leaf.test.", false, dnssec));
        ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
        const Lines &add = S.outcome.sections[DNS_SECTION_ADDITIONAL];
        EXPECT_EQ(count_type(add, "A"), 1u);
        EXPECT_EQ(count_type(add, "AAAA"), 1u);
        EXPECT_EQ(count_type(add, "RRSIG"), dnssec ? 2u : 0u);
        EXPECT_EQ(count_type(S.outcome.sections[DNS_SECTION_AUTHORITY], "NS"), 1u);
        end(cl);
    }
}

// A worker keeps, through a busy period, the name server's cached address
// sets it handed out and clones them into the next answers. Every step
// here runs in one turn of one worker, so that what the step before kept
// is at hand; each answer must still carry what a fresh lookup of the
// cache gives at the request's second: a replaced address, an added set,
// a shortened TTL, a deleted set, one second later, signatures only to a
// client that wants them.
TEST_F(RecursionTest, KeptCachedAddressesFollowEveryChangeOfTheCache) {
    dns_view_freeze(view);
    std::string file = dir + "/cache.db";
    std::ofstream(file) << "leaf.test. 300 IN NS ns.leaf.test.\n"
                           "ns.leaf.test. 300 IN A 192.0.2.53\n"
                           "h1.leaf.test. 300 IN A 198.51.100.1\n"
                           "h2.leaf.test. 300 IN A 198.51.100.2\n";
    ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    dns_fixedname_t f;
    dns_dbnode_t *ns = nullptr;
    ASSERT_EQ(dns_db_findnode(cache, mkname(&f, "ns.leaf.test."), false, &ns), OMU_R_SUCCESS);
    // A set stored at ns.leaf.test. as the resolver would store an answer.
    auto put = [&](const char *type, dns_ttl_t ttl, const char *rdata,
                   dns_rdatatype_t covers = 0) {
        rbtdbtest::Records r(mctx, type, ttl, {rdata}, covers);
        r.rdataset.trust = dns_trust_ultimate;
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        EXPECT_EQ(dns_db_addrdataset(cache, ns, nullptr, now, &r.rdataset, 0, nullptr),
                  OMU_R_SUCCESS)
            << type << " " << rdata;
    };
    // The additional section's lines for ns.leaf.test. of an answer for
    // `name` asked at second `now`, as "type rdata" -> TTL.
    using Got = std::map<std::string, long>;
    auto additional = [&](const char *name, omu_stdtime_t now, bool dnssec) {
        Got got;
        Ask a{name, dns_rdatatype_a, true};
        a.dnssec = dnssec;
        Client cl;
        setup_client(cl, a);
        cl.c.attributes |= QCLIENT_RA;
        cl.c.now = cl.c.requesttime = now;
        S.outcome = {};
        ns_query_start(&cl.c);
        EXPECT_EQ(S.outcome.kind, qtest::Outcome::sent);
        for (const std::string &l : S.outcome.sections[DNS_SECTION_ADDITIONAL]) {
            std::istringstream in(l);
            std::string owner, cls, type, rest;
            long ttl = 0;
            in >> owner >> ttl >> cls >> type;
            std::getline(in, rest);
            if (owner == "ns.leaf.test.") got[type + rest] = ttl;
        }
        end(cl);
        return got;
    };
    auto sigs = [](const Got &g) {
        return std::count_if(g.begin(), g.end(),
                             [](const auto &e) { return e.first.rfind("RRSIG A ", 0) == 0; });
    };
    const std::string a53 = "A 192.0.2.53", a54 = "A 192.0.2.54", aaaa = "AAAA 2001:db8::53";
    bool ran = false;
    onworker([&] {
        omu_stdtime_t t;
        omu_stdtime_get(&t);
        Got first = additional("h1.leaf.test.", t, false);
        ASSERT_EQ(first.size(), 1u);
        const long ttl = first.begin()->second;
        EXPECT_EQ(first, (Got{{a53, ttl}}));
        EXPECT_EQ(additional("h2.leaf.test.", t, false), first) << "the same again";

        put("A", 300, "192.0.2.54");
        Got replaced = additional("h1.leaf.test.", t, false);
        ASSERT_EQ(replaced.count(a54), 1u) << "replaced";
        EXPECT_EQ(replaced.size(), 1u);
        const long ttl54 = replaced[a54];

        put("AAAA", 300, "2001:db8::53");
        Got added = additional("h2.leaf.test.", t, false);
        ASSERT_EQ(added.count(aaaa), 1u) << "added";
        EXPECT_EQ(added[a54], ttl54);
        const long ttlaaaa = added[aaaa];

        // The same address again with a shorter TTL: the stored set takes
        // the sooner expiry.
        put("A", 100, "192.0.2.54");
        Got shorter = additional("h1.leaf.test.", t, false);
        ASSERT_EQ(shorter.count(a54), 1u);
        EXPECT_LE(shorter[a54], ttl54 - 190);
        EXPECT_EQ(shorter[aaaa], ttlaaaa);

        // One second later every TTL is one less.
        Got later = additional("h2.leaf.test.", t + 1, false);
        EXPECT_EQ(later, (Got{{a54, shorter[a54] - 1}, {aaaa, ttlaaaa - 1}}));

        // A client that wants signatures gets the A set's, the next one
        // none, at the same second, and the one after them again.
        put("RRSIG", 300, "A 8 3 300 20300101000000 20200101000000 1 leaf.test. AAAA",
            dns_rdatatype_a);
        for (bool dnssec : {true, false, true}) {
            SCOPED_TRACE(dnssec ? "DO" : "no DO");
            Got g = additional(dnssec ? "h1.leaf.test." : "h2.leaf.test.", t + 1, dnssec);
            EXPECT_EQ(sigs(g), dnssec ? 1 : 0);
            EXPECT_EQ(g.size(), dnssec ? 3u : 2u);
        }

        // The A set deleted.
        ASSERT_EQ(dns_db_deleterdataset(cache, ns, nullptr, dns_rdatatype_a, 0), OMU_R_SUCCESS);
        EXPECT_EQ(additional("h1.leaf.test.", t + 1, false), (Got{{aaaa, ttlaaaa - 1}}))
            << "deleted";
        ran = true;
    });
    dns_db_detachnode(cache, &ns);
    EXPECT_TRUE(ran);
}

// A name server's address set of several records goes out in turn from
// each record: every hand-out of the set starts one record on from the
// one before. Answers a worker gives at one second from the sets it kept
// must keep that turn, not all start where the first one did.
TEST_F(RecursionTest, KeptCachedAddressesStillTakeTurns) {
    dns_view_freeze(view);
    std::string file = dir + "/cache.db";
    std::ofstream(file) << "leaf.test. 300 IN NS ns.leaf.test.\n"
                           "ns.leaf.test. 300 IN A 192.0.2.53\n"
                           "ns.leaf.test. 300 IN A 192.0.2.54\n"
                           "h1.leaf.test. 300 IN A 198.51.100.1\n"
                           "h2.leaf.test. 300 IN A 198.51.100.2\n";
    ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    // The rotation start of ns.leaf.test.'s A set in an answer for `name`.
    auto start_of = [&](const char *name, omu_stdtime_t now) -> long {
        Client cl;
        setup_client(cl, Ask{name, dns_rdatatype_a, true});
        cl.c.attributes |= QCLIENT_RA;
        cl.c.now = cl.c.requesttime = now;
        S.outcome = {};
        ns_query_start(&cl.c);
        EXPECT_EQ(S.outcome.kind, qtest::Outcome::sent);
        long start = -1;
        for (const auto &[what, count] : S.outcome.additional_starts)
            if (what == "ns.leaf.test A") start = count;
        end(cl);
        return start;
    };
    bool ran = false;
    onworker([&] {
        omu_stdtime_t t;
        omu_stdtime_get(&t);
        long prev = start_of("h1.leaf.test.", t);
        ASSERT_GE(prev, 0) << "the name server's addresses are in the answer";
        for (const char *name : {"h2.leaf.test.", "h1.leaf.test.", "h2.leaf.test."}) {
            SCOPED_TRACE(name);
            long next = start_of(name, t);
            ASSERT_GE(next, 0);
            EXPECT_NE(next, prev) << "the set starts where the last answer's did";
            prev = next;
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// A worker keeps the additional section a cached delegation's NS set
// brought and clones it into the next answers below that delegation. Each
// step here runs in one turn of one worker, so that the steps before kept
// what they could; its answer must be the one the general path gives for
// the same request at the same moment (made on a thread that is no worker,
// which keeps nothing, and with the authority and additional names copied
// into the name buffers as for any answer): across two delegations, a delegation with two name
// servers, a question for a name server's own address, clients with and
// without DO, a changed cache, and a zone mounted for a name server's name.
// The view orders one delegation's NS set fixed, so that the authority
// set's order attributes are compared too.
TEST_F(RecursionTest, KeptDelegationSectionsGiveTheGeneralPathsAnswers) {
    {
        ASSERT_NE(view->order, nullptr);
        dns_fixedname_t of;
        ASSERT_EQ(dns_order_add(view->order, mkname(&of, "leaf.test."), dns_rdatatype_ns,
                                dns_rdataclass_t(1) /* IN */, DNS_ORDER_FIXED),
                  OMU_R_SUCCESS);
    }
    dns_view_freeze(view);
    std::string file = dir + "/cache.db";
    std::ofstream(file) << "leaf.test. 300 IN NS ns.leaf.test.\n"
                           "ns.leaf.test. 300 IN A 192.0.2.53\n"
                           "ns.leaf.test. 300 IN AAAA 2001:db8::53\n"
                           "ns.leaf.test. 300 IN RRSIG A 8 3 300 20300101000000 "
                           "20200101000000 1 leaf.test. AAAA\n"
                           "h1.leaf.test. 300 IN A 198.51.100.1\n"
                           "h2.leaf.test. 300 IN A 198.51.100.2\n"
                           "two.test. 300 IN NS ns1.two.test.\n"
                           "two.test. 300 IN NS ns.other.test.\n"
                           "ns1.two.test. 300 IN A 192.0.2.1\n"
                           "ns.other.test. 300 IN A 192.0.2.2\n"
                           "h1.two.test. 300 IN A 198.51.100.11\n"
                           "h2.two.test. 300 IN TXT \"two\"\n";
    ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    dns_fixedname_t f;
    dns_dbnode_t *ns = nullptr;
    ASSERT_EQ(dns_db_findnode(cache, mkname(&f, "ns.leaf.test."), false, &ns), OMU_R_SUCCESS);
    struct Step {
        const char *what;
        const char *name;
        dns_rdatatype_t type;
        bool dnssec;
        // Done before the step's answers: the cache's address of
        // ns.leaf.test. replaced, a zone for other.test. mounted, or a
        // validated address for h3.leaf.test. cached (the answer is then
        // secure until the delegation's glue NS set joins it).
        enum { none, replace, mount, secure } change;
        const char *wanted;  // a line the additional section must hold, or null
    };
    const Step steps[] = {
        {"first below leaf", "h1.leaf.test.", dns_rdatatype_a, false, Step::none,
         "ns.leaf.test. IN A 192.0.2.53"},
        {"again below leaf", "h2.leaf.test.", dns_rdatatype_a, false, Step::none,
         "ns.leaf.test. IN AAAA 2001:db8::53"},
        {"with DO", "h1.leaf.test.", dns_rdatatype_a, true, Step::none,
         "ns.leaf.test. IN RRSIG A 8 3 300 20300101000000 20200101000000 1 leaf.test. AAAA"},
        {"without DO again", "h2.leaf.test.", dns_rdatatype_a, false, Step::none, nullptr},
        {"the name server's own address", "ns.leaf.test.", dns_rdatatype_a, false, Step::none,
         "ns.leaf.test. IN AAAA 2001:db8::53"},
        {"its AAAA", "ns.leaf.test.", dns_rdatatype_aaaa, false, Step::none,
         "ns.leaf.test. IN A 192.0.2.53"},
        {"two name servers", "h1.two.test.", dns_rdatatype_a, false, Step::none,
         "ns.other.test. IN A 192.0.2.2"},
        {"another type below two", "h2.two.test.", dns_rdatatype_txt, false, Step::none,
         "ns1.two.test. IN A 192.0.2.1"},
        {"back below leaf", "h1.leaf.test.", dns_rdatatype_a, false, Step::none, nullptr},
        {"a zone for a name server", "h1.two.test.", dns_rdatatype_a, false, Step::mount,
         "ns.other.test. IN A 192.0.2.99"},
        {"the zone again", "h2.two.test.", dns_rdatatype_txt, false, Step::none,
         "ns.other.test. IN A 192.0.2.99"},
        {"a replaced address", "h2.leaf.test.", dns_rdatatype_a, false, Step::replace,
         "ns.leaf.test. IN A 192.0.2.54"},
        {"a secure answer", "h3.leaf.test.", dns_rdatatype_a, false, Step::secure,
         "ns.leaf.test. IN A 192.0.2.54"},
    };
    auto answer = [&](const Step &st, omu_stdtime_t now) {
        return askat(st.name, st.type, st.dnssec, now);
    };
    bool ran = false;
    onworker([&] {
        omu_stdtime_t t;
        omu_stdtime_get(&t);
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            if (st.change == Step::replace) {
                rbtdbtest::Records r(mctx, "A", 300, {"192.0.2.54"});
                r.rdataset.trust = dns_trust_ultimate;
                ASSERT_EQ(dns_db_addrdataset(cache, ns, nullptr, t, &r.rdataset, 0, nullptr),
                          OMU_R_SUCCESS);
            } else if (st.change == Step::secure) {
                dns_fixedname_t hf;
                dns_dbnode_t *h3 = nullptr;
                ASSERT_EQ(dns_db_findnode(cache, mkname(&hf, "h3.leaf.test."), true, &h3),
                          OMU_R_SUCCESS);
                rbtdbtest::Records r(mctx, "A", 300, {"198.51.100.3"});
                r.rdataset.trust = dns_trust_secure;
                omu_result_t added =
                    dns_db_addrdataset(cache, h3, nullptr, t, &r.rdataset, 0, nullptr);
                dns_db_detachnode(cache, &h3);
                ASSERT_EQ(added, OMU_R_SUCCESS);
            } else if (st.change == Step::mount) {
                ASSERT_NO_FATAL_FAILURE(addzone("other.test.",
                                                "$TTL 300\n"
                                                "@ IN SOA ns admin 1 3600 600 86400 300\n"
                                                "@ IN NS ns\n"
                                                "ns IN A 192.0.2.99\n"));
            }
            // Twice each: the first may keep, the second is given from it.
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general = generally([&] { return answer(st, t); });
                qtest::Outcome kept = answer(st, t);
                ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
                EXPECT_FALSE(kept.secure) << "the delegation's glue is not secure";
                const bool leaf = std::string(st.name).find("leaf") != std::string::npos;
                ASSERT_EQ(kept.authority_orders.size(), 1u);
                EXPECT_EQ(kept.authority_orders[0].second & DNS_RDATASETATTR_FIXEDORDER,
                          leaf ? DNS_RDATASETATTR_FIXEDORDER : 0u)
                    << "the view's order for the delegation's NS set";
                EXPECT_EQ(count_type(kept.sections[DNS_SECTION_AUTHORITY], "NS"),
                          std::string(st.name).find("two") != std::string::npos ? 2u : 1u);
                if (st.wanted != nullptr) {
                    EXPECT_EQ(nottl(kept.sections[DNS_SECTION_ADDITIONAL]).count(st.wanted), 1u)
                        << st.wanted;
                }
            }
        }
        ran = true;
    });
    dns_db_detachnode(cache, &ns);
    EXPECT_TRUE(ran);
}

// A worker keeps the delegation it found above a cached answer's parent
// name and gives it to the next answers below that parent. Each step runs
// in one turn of one worker, after the steps before kept what they could;
// its answer, taken twice, must be the general path's for the same request
// at the same moment (from a thread that is no worker, which keeps
// nothing): a delegation at the answer's own name, DO, a new delegation
// nearer the answer, that one overwritten and deleted, the next second, the
// cut's expiry and a replaced cache. The delegation's NS set still takes
// turns from answer to answer.
TEST_F(RecursionTest, KeptCutsGiveTheGeneralPathsAnswers) {
    dns_view_freeze(view);
    const std::string cachefile = dir + "/cache.db";
    auto load = [&](const char *cutns) {
        std::ofstream(cachefile) << "test. 300 IN NS ns1.test.\n"
                                    "test. 300 IN NS " << cutns << "\n"
                                    "test. 300 IN RRSIG NS 8 1 300 20300101000000 "
                                    "20200101000000 1 test. AAAA\n"
                                    "ns1.test. 3600 IN A 192.0.2.1\n"
                                    "h1.sub.test. 3600 IN A 198.51.100.1\n"
                                    "h2.sub.test. 3600 IN A 198.51.100.2\n"
                                    "h3.sub.test. 3600 IN A 198.51.100.3\n"
                                    "h3.sub.test. 3600 IN NS ns.h3.sub.test.\n";
        ASSERT_EQ(dns_db_load(cache, cachefile.c_str()), OMU_R_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(load("ns2.test."));
    struct Step {
        const char *what;
        const char *name;
        bool dnssec;
        unsigned int later;  // seconds after the start
        enum { none, add, overwrite, remove, flush } change;
        const char *wanted;  // a line the authority section must hold (TTL left out), or null
    };
    const Step steps[] = {
        {"first below sub", "h1.sub.test.", false, 0, Step::none, "test. IN NS ns2.test."},
        {"again below sub", "h2.sub.test.", false, 0, Step::none, "test. IN NS ns1.test."},
        {"the answer's own delegation", "h3.sub.test.", false, 0, Step::none,
         "h3.sub.test. IN NS ns.h3.sub.test."},
        {"below sub again", "h1.sub.test.", false, 0, Step::none, "test. IN NS ns2.test."},
        {"with DO", "h2.sub.test.", true, 0, Step::none,
         "test. IN RRSIG NS 8 1 300 20300101000000 20200101000000 1 test. AAAA"},
        {"a delegation nearer the answers", "h1.sub.test.", false, 0, Step::add,
         "sub.test. IN NS ns.sub.test."},
        {"it again", "h2.sub.test.", false, 0, Step::none, "sub.test. IN NS ns.sub.test."},
        {"it overwritten", "h1.sub.test.", false, 0, Step::overwrite,
         "sub.test. IN NS ns9.sub.test."},
        {"it deleted", "h2.sub.test.", false, 0, Step::remove, "test. IN NS ns2.test."},
        {"the next second, the answer's own delegation first", "h3.sub.test.", false, 1,
         Step::none, "h3.sub.test. IN NS ns.h3.sub.test."},
        {"the next second", "h1.sub.test.", false, 1, Step::none, "test. IN NS ns1.test."},
        {"again at that second", "h2.sub.test.", true, 1, Step::none, "test. IN NS ns1.test."},
        {"the cut expired", "h1.sub.test.", false, 301, Step::none, nullptr},
        {"a replaced cache", "h2.sub.test.", false, 2, Step::flush, "test. IN NS ns3.test."},
    };
    auto answer = [&](const Step &st, omu_stdtime_t now) {
        return askat(st.name, dns_rdatatype_a, st.dnssec, now);
    };
    auto setsub = [&](const char *target, omu_stdtime_t now) {
        dns_fixedname_t f;
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, mkname(&f, "sub.test."), true, &node), OMU_R_SUCCESS);
        rbtdbtest::Records r(mctx, "NS", 300, {target});
        r.rdataset.trust = dns_trust_ultimate;
        EXPECT_EQ(dns_db_addrdataset(cache, node, nullptr, now, &r.rdataset, 0, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    };
    auto removesub = [&] {
        dns_fixedname_t f;
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, mkname(&f, "sub.test."), false, &node), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_deleterdataset(cache, node, nullptr, dns_rdatatype_ns, 0),
                  OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    };
    bool ran = false;
    onworker([&] {
        omu_stdtime_t t0;
        omu_stdtime_get(&t0);
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            const omu_stdtime_t t = t0 + st.later;
            if (st.change == Step::add) {
                ASSERT_NO_FATAL_FAILURE(setsub("ns.sub.test.", t));
            } else if (st.change == Step::overwrite) {
                ASSERT_NO_FATAL_FAILURE(setsub("ns9.sub.test.", t));
            } else if (st.change == Step::remove) {
                ASSERT_NO_FATAL_FAILURE(removesub());
            } else if (st.change == Step::flush) {
                ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
                ASSERT_NO_FATAL_FAILURE(load("ns3.test."));
            }
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general;
                std::thread([&] { general = answer(st, t); }).join();
                qtest::Outcome kept = answer(st, t);
                ASSERT_NO_FATAL_FAILURE(expect_same_answer(kept, general));
                if (st.wanted != nullptr) {
                    EXPECT_EQ(nottl(kept.sections[DNS_SECTION_AUTHORITY]).count(st.wanted), 1u)
                        << st.wanted;
                } else {
                    EXPECT_EQ(count_type(kept.sections[DNS_SECTION_AUTHORITY], "NS"), 0u);
                }
            }
        }
        // The kept cut's NS set of two records starts one record on with
        // each answer, as the cache's own hand-outs do.
        const omu_stdtime_t t = t0 + 2;
        long prev = -1;
        for (const char *name : {"h1.sub.test.", "h2.sub.test.", "h1.sub.test.", "h2.sub.test."}) {
            SCOPED_TRACE(name);
            qtest::Outcome o = answer(Step{"", name, false, 0, Step::none, nullptr}, t);
            long start = -1;
            for (const auto &[what, count] : o.authority_starts)
                if (what == "test NS") start = count;
            ASSERT_GE(start, 0) << "the delegation is in the answer";
            if (prev >= 0) {
                EXPECT_EQ(start % 2, (prev + 1) % 2) << "the set starts where the last did";
            }
            prev = start;
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// The worker's kept delegations, their additional sections and the
// addresses in them are keyed by name bytes compared in line, and a kept
// answer name is reused as the delegation's owner when it ends in the
// cut's bytes. Names of one length that differ in one byte at the start,
// in the middle or at the end of a word, shorter than a word and longer
// than two, must each get their own delegation and addresses. Each answer
// is compared with the general path's (a thread that is no worker, copying
// every name), after the names before it were kept.
TEST_F(RecursionTest, KeptNamesAreToldApartByEveryByte) {
    dns_view_freeze(view);
    const std::string cachefile = dir + "/cache.db";
    std::ofstream(cachefile) << "test. 300 IN NS ns1.test.\n"
                                "ns1.test. 300 IN A 192.0.2.1\n"
                                "asub.test. 300 IN NS ns.asub.test.\n"
                                "ns.asub.test. 300 IN A 192.0.2.11\n"
                                "bsub.test. 300 IN NS ns.bsub.test.\n"
                                "ns.bsub.test. 300 IN A 192.0.2.12\n"
                                "h1.asub.test. 300 IN A 198.51.100.1\n"
                                "h1.bsub.test. 300 IN A 198.51.100.2\n"
                                "h1.csub.test. 300 IN A 198.51.100.3\n"
                                "h1.asuc.test. 300 IN A 198.51.100.4\n"
                                "alongerlabelname.test. 300 IN NS ns.alongerlabelname.test.\n"
                                "ns.alongerlabelname.test. 300 IN A 192.0.2.21\n"
                                "h1.alongerlabelname.test. 300 IN A 198.51.100.5\n"
                                "h1.blongerlabelname.test. 300 IN A 198.51.100.6\n"
                                "h1.alongerlabelnamf.test. 300 IN A 198.51.100.7\n"
                                "t. 300 IN NS ns.t.\n"
                                "ns.t. 300 IN A 192.0.2.31\n"
                                "a.t. 300 IN NS ns.a.t.\n"
                                "ns.a.t. 300 IN A 192.0.2.32\n"
                                "h1.a.t. 300 IN A 198.51.100.8\n"
                                "h1.b.t. 300 IN A 198.51.100.9\n";
    ASSERT_EQ(dns_db_load(cache, cachefile.c_str()), OMU_R_SUCCESS);
    struct Step {
        const char *name;
        const char *wanted;  // the authority section's NS record, TTL left out
    };
    const Step steps[] = {
        {"h1.asub.test.", "asub.test. IN NS ns.asub.test."},
        {"h1.bsub.test.", "bsub.test. IN NS ns.bsub.test."},  // the first label's letter
        {"h1.csub.test.", "test. IN NS ns1.test."},
        {"h1.asuc.test.", "test. IN NS ns1.test."},  // its last letter
        {"h1.asub.test.", "asub.test. IN NS ns.asub.test."},
        {"h1.alongerlabelname.test.", "alongerlabelname.test. IN NS ns.alongerlabelname.test."},
        {"h1.blongerlabelname.test.", "test. IN NS ns1.test."},
        {"h1.alongerlabelnamf.test.", "test. IN NS ns1.test."},
        {"h1.alongerlabelname.test.", "alongerlabelname.test. IN NS ns.alongerlabelname.test."},
        {"h1.a.t.", "a.t. IN NS ns.a.t."},
        {"h1.b.t.", "t. IN NS ns.t."},
        {"h1.a.t.", "a.t. IN NS ns.a.t."},
    };
    bool ran = false;
    onworker([&] {
        omu_stdtime_t t;
        omu_stdtime_get(&t);
        for (const Step &st : steps) {
            SCOPED_TRACE(st.name);
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general =
                    generally([&] { return askat(st.name, dns_rdatatype_a, false, t); });
                qtest::Outcome kept = askat(st.name, dns_rdatatype_a, false, t);
                ASSERT_NO_FATAL_FAILURE(expect_same_answer(kept, general));
                if (st.wanted != nullptr) {
                    EXPECT_EQ(nottl(kept.sections[DNS_SECTION_AUTHORITY]).count(st.wanted), 1u)
                        << st.wanted;
                }
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// A worker keeps, for the zone version it last read, the additional
// section the zone's origin NS set gives when every name server's name lies
// in the zone, and places those sets in the next answers instead of walking
// the set; and a referral's glue lookups, as it keeps the zone's own names'.
// Each step runs in one turn of one worker after the steps before kept what
// they could; its answer must be the general path's for the same request
// (made on a thread that is no worker, which keeps nothing): with and
// without DO, answers that already hold a name server's address in the
// answer or additional section, referrals (after five exchanges' names
// were kept), a changed and a removed address
// and changed glue in new versions, a third name server with two addresses,
// minimal responses, a reload, and a zone mounted below for one name
// server's name.
TEST_F(RecursionTest, KeptZoneNsWalksGiveTheGeneralPathsAnswers) {
    const std::string inzone = R"($ORIGIN inzone.test.
$TTL 300
@ SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
  NS ns2
ns1 A 192.0.2.11
ns1 RRSIG A 8 3 300 20300101000000 20200101000000 1 inzone.test. AAAA
ns2 A 192.0.2.12
ns2 AAAA 2001:db8::12
h A 198.51.100.1
mx MX 10 ns2
many MX 10 a1
  MX 20 a2
  MX 30 a3
  MX 40 a4
  MX 50 a5
a1 A 192.0.2.101
a2 A 192.0.2.102
a3 A 192.0.2.103
a4 A 192.0.2.104
a5 A 192.0.2.105
sub NS ns.sub
ns.sub A 192.0.2.53
ns.sub AAAA 2001:db8::53
)";
    addzone("inzone.test.", inzone);
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    struct Step {
        const char *what;
        const char *name;
        dns_rdatatype_t type;
        bool dnssec;
        enum { none, changed, removed, glue, third, minimal, reload, mount } change;
        const char *wanted;  // a line the additional section must hold, or null
        const char *unwanted;  // one it must not hold, or null
    };
    const Step steps[] = {
        {"first answer", "h.inzone.test.", dns_rdatatype_a, false, Step::none,
         "ns2.inzone.test. IN AAAA 2001:db8::12", nullptr},
        {"with DO", "h.inzone.test.", dns_rdatatype_a, true, Step::none,
         "ns1.inzone.test. IN A 192.0.2.11", nullptr},
        {"a name server's own address", "ns1.inzone.test.", dns_rdatatype_a, false, Step::none,
         "ns2.inzone.test. IN A 192.0.2.12", "ns1.inzone.test. IN A 192.0.2.11"},
        {"its AAAA", "ns2.inzone.test.", dns_rdatatype_aaaa, false, Step::none,
         "ns2.inzone.test. IN A 192.0.2.12", nullptr},
        {"the exchange's addresses first", "mx.inzone.test.", dns_rdatatype_mx, false,
         Step::none, "ns1.inzone.test. IN A 192.0.2.11", nullptr},
        // Five names kept beside the two name servers' before the
        // referral's glue is.
        {"five exchanges", "many.inzone.test.", dns_rdatatype_mx, false, Step::none,
         "a5.inzone.test. IN A 192.0.2.105", nullptr},
        {"a referral", "www.sub.inzone.test.", dns_rdatatype_a, false, Step::none,
         "ns.sub.inzone.test. IN AAAA 2001:db8::53", nullptr},
        {"a referral with DO", "www.sub.inzone.test.", dns_rdatatype_a, true, Step::none,
         "ns.sub.inzone.test. IN A 192.0.2.53", nullptr},
        {"the glue's own name", "ns.sub.inzone.test.", dns_rdatatype_a, false, Step::none,
         "ns.sub.inzone.test. IN A 192.0.2.53", nullptr},
        {"a changed address", "h.inzone.test.", dns_rdatatype_a, false, Step::changed,
         "ns1.inzone.test. IN A 192.0.2.21", "ns1.inzone.test. IN A 192.0.2.11"},
        {"a removed address", "h.inzone.test.", dns_rdatatype_a, true, Step::removed, nullptr,
         "ns2.inzone.test. IN AAAA 2001:db8::12"},
        {"a changed glue address", "www.sub.inzone.test.", dns_rdatatype_a, false, Step::glue,
         "ns.sub.inzone.test. IN A 192.0.2.54", "ns.sub.inzone.test. IN A 192.0.2.53"},
        {"a third name server of two addresses", "h.inzone.test.", dns_rdatatype_a, false,
         Step::third, "ns3.inzone.test. IN A 192.0.2.32", nullptr},
        {"minimal responses", "h.inzone.test.", dns_rdatatype_a, false, Step::minimal, nullptr,
         "ns1.inzone.test. IN A 192.0.2.21"},
        {"after a reload", "h.inzone.test.", dns_rdatatype_a, false, Step::reload,
         "ns1.inzone.test. IN A 192.0.2.41", "ns1.inzone.test. IN A 192.0.2.11"},
        {"a referral after the reload", "www.sub.inzone.test.", dns_rdatatype_a, false,
         Step::none, "ns.sub.inzone.test. IN A 192.0.2.53", "ns.sub.inzone.test. IN A 192.0.2.54"},
        {"a zone below for a name server", "h.inzone.test.", dns_rdatatype_a, false,
         Step::mount, "ns2.inzone.test. IN A 192.0.2.99", "ns2.inzone.test. IN A 192.0.2.12"},
    };
    // A new version of the zone's database, changed by fn as an update would.
    auto update = [&](const std::function<void(dns_db_t *, dns_dbversion_t *)> &fn) {
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        fn(db, ver);
        dns_db_closeversion(db, &ver, OMU_TRUE);
        dns_db_detach(&db);
    };
    auto node = [&](dns_db_t *db, const char *name) {
        dns_fixedname_t f;
        dns_dbnode_t *n = nullptr;
        EXPECT_EQ(dns_db_findnode(db, mkname(&f, name), OMU_TRUE, &n), OMU_R_SUCCESS);
        return n;
    };
    auto add = [&](dns_db_t *db, dns_dbversion_t *ver, const char *name, const char *type,
                   const std::vector<std::string> &rdatas) {
        dns_dbnode_t *n = node(db, name);
        ASSERT_NE(n, nullptr);
        rbtdbtest::Records r(mctx, type, 300, rdatas);
        EXPECT_EQ(dns_db_addrdataset(db, n, ver, 0, &r.rdataset, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(db, &n);
    };
    // The starts of the kept answers' sets of several records: each answer
    // must start them where the one before did not, as the database's
    // successive hand-outs do (the general path's own starts come from
    // counts both threads move, so they are not compared).
    auto turned = [](const qtest::Outcome &before, const qtest::Outcome &after,
                     const Lines &section, const std::string &key, const std::string &type) {
        const size_t n = count_type(section, type);
        if (n < 2) return;
        auto start = [&key](const qtest::Outcome &o) {
            for (const auto &[k, s] : o.authority_starts)
                if (k == key) return s;
            for (const auto &[k, s] : o.additional_starts)
                if (k == key) return s;
            ADD_FAILURE() << "no " << key;
            return 0u;
        };
        EXPECT_NE(start(before) % n, start(after) % n) << key << " does not take turns";
    };
    // Asked without recursion, as of an authoritative server.
    auto answer = [&](const Step &st) {
        Ask a{st.name, st.type};
        a.dnssec = st.dnssec;
        return ask(a);
    };
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            qtest::Outcome previous;
            view->minimalresponses = st.change == Step::minimal;
            if (st.change == Step::changed) {
                ASSERT_NO_FATAL_FAILURE(update([&](dns_db_t *db, dns_dbversion_t *ver) {
                    dns_dbnode_t *n = node(db, "ns1.inzone.test.");
                    EXPECT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0),
                              OMU_R_SUCCESS);
                    dns_db_detachnode(db, &n);
                    add(db, ver, "ns1.inzone.test.", "A", {"192.0.2.21"});
                }));
            } else if (st.change == Step::removed) {
                ASSERT_NO_FATAL_FAILURE(update([&](dns_db_t *db, dns_dbversion_t *ver) {
                    dns_dbnode_t *n = node(db, "ns2.inzone.test.");
                    EXPECT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_aaaa, 0),
                              OMU_R_SUCCESS);
                    dns_db_detachnode(db, &n);
                }));
            } else if (st.change == Step::glue) {
                ASSERT_NO_FATAL_FAILURE(update([&](dns_db_t *db, dns_dbversion_t *ver) {
                    dns_dbnode_t *n = node(db, "ns.sub.inzone.test.");
                    EXPECT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0),
                              OMU_R_SUCCESS);
                    dns_db_detachnode(db, &n);
                    add(db, ver, "ns.sub.inzone.test.", "A", {"192.0.2.54"});
                }));
            } else if (st.change == Step::third) {
                ASSERT_NO_FATAL_FAILURE(update([&](dns_db_t *db, dns_dbversion_t *ver) {
                    add(db, ver, "inzone.test.", "NS",
                        {"ns1.inzone.test.", "ns2.inzone.test.", "ns3.inzone.test."});
                    add(db, ver, "ns3.inzone.test.", "A", {"192.0.2.31", "192.0.2.32"});
                }));
            } else if (st.change == Step::reload) {
                std::string changed = inzone;
                changed.replace(changed.find("1 3600 900"), 10, "2 3600 900");
                changed.replace(changed.find("192.0.2.11"), 10, "192.0.2.41");
                std::ofstream(dir + "/inzone.test.db") << changed;
                ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
            } else if (st.change == Step::mount) {
                ASSERT_NO_FATAL_FAILURE(addzone("ns2.inzone.test.",
                                                "$TTL 300\n"
                                                "@ IN SOA ns1.inzone.test. admin 1 3600 600 86400 300\n"
                                                "@ IN NS ns1.inzone.test.\n"
                                                "@ IN A 192.0.2.99\n"));
            }
            // Three times each: the first may keep, the next are given from it.
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general = generally([&] { return answer(st); });
                qtest::Outcome kept = answer(st);
                ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
                if (round > 0) {
                    turned(previous, kept, kept.sections[DNS_SECTION_AUTHORITY],
                           "inzone.test NS", "NS");
                }
                previous = kept;
                const Lines additional = nottl(kept.sections[DNS_SECTION_ADDITIONAL]);
                if (st.wanted != nullptr) {
                    EXPECT_EQ(additional.count(st.wanted), 1u) << st.wanted;
                }
                if (st.unwanted != nullptr) {
                    EXPECT_EQ(additional.count(st.unwanted), 0u) << st.unwanted;
                }
                EXPECT_EQ(additional.count("ns1.inzone.test. IN RRSIG A 8 3 300 20300101000000 "
                                           "20200101000000 1 inzone.test. AAAA"),
                          0u)
                    << "no signatures from an unsigned zone";
            }
        }
        ran = true;
    });
    view->minimalresponses = false;
    EXPECT_TRUE(ran);
}

// A worker keeps, for the zone version it last read, the glue a referral's
// walk of the delegation's NS set gave when each name's lookup ended at
// the delegation and its glue's lookups were kept, and places it in the
// next referrals through that delegation instead of walking the set. Each
// step runs in one turn of one worker after the steps before kept what
// they could, three times; its answer must be the general path's for the
// same request (made on a thread that is no worker, which keeps nothing):
// two name servers, DO, a second delegation and the first again, a name
// server out of the zone, glue of two addresses, a cache the request may
// read (its addresses come first), changed glue in a new version, minimal
// responses, and a zone mounted at the name of a name server whose
// delegation's walk is kept.
TEST_F(RecursionTest, KeptReferralWalksGiveTheGeneralPathsAnswers) {
    const std::string text = R"($ORIGIN ref.test.
$TTL 300
@ SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
ns1 A 192.0.2.1
d1 NS ns.d1
d1 NS ns2.d1
ns.d1 A 192.0.2.51
ns2.d1 A 192.0.2.52
ns2.d1 AAAA 2001:db8::52
d2 NS ns.d2
ns.d2 A 192.0.2.53
d3 NS ns.d3
d3 NS ns.elsewhere.test.
ns.d3 A 192.0.2.54
d4 NS ns.d4
ns.d4 A 192.0.2.55
ns.d4 A 192.0.2.56
)";
    addzone("ref.test.", text);
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    const std::string cachefile = dir + "/cache.db";
    std::ofstream(cachefile) << "ns.d1.ref.test. 3600 IN A 203.0.113.1\n";
    ASSERT_EQ(dns_db_load(cache, cachefile.c_str()), OMU_R_SUCCESS);
    struct Step {
        const char *what;
        const char *name;
        bool dnssec;
        enum { none, cache, glue, minimal, mount } change;
        const char *wanted;    // a line the additional section must hold, or null
        const char *unwanted;  // one it must not hold, or null
    };
    const Step steps[] = {
        {"two name servers", "www.d1.ref.test.", false, Step::none,
         "ns2.d1.ref.test. IN AAAA 2001:db8::52", "ns.d1.ref.test. IN A 203.0.113.1"},
        {"with DO", "www.d1.ref.test.", true, Step::none, "ns.d1.ref.test. IN A 192.0.2.51",
         nullptr},
        {"a second delegation", "www.d2.ref.test.", false, Step::none,
         "ns.d2.ref.test. IN A 192.0.2.53", "ns.d1.ref.test. IN A 192.0.2.51"},
        {"the first again", "www.d1.ref.test.", false, Step::none,
         "ns.d1.ref.test. IN A 192.0.2.51", "ns.d2.ref.test. IN A 192.0.2.53"},
        {"a name server out of the zone", "www.d3.ref.test.", false, Step::none,
         "ns.d3.ref.test. IN A 192.0.2.54", nullptr},
        {"glue of two addresses", "www.d4.ref.test.", false, Step::none,
         "ns.d4.ref.test. IN A 192.0.2.56", nullptr},
        {"a cache the request may read", "www.d1.ref.test.", false, Step::cache,
         "ns.d1.ref.test. IN A 203.0.113.1", "ns.d1.ref.test. IN A 192.0.2.51"},
        {"changed glue in a new version", "www.d1.ref.test.", false, Step::glue,
         "ns.d1.ref.test. IN A 192.0.2.61", "ns.d1.ref.test. IN A 192.0.2.51"},
        {"minimal responses", "www.d1.ref.test.", false, Step::minimal, nullptr, nullptr},
        {"the second delegation in the new version", "www.d2.ref.test.", false, Step::none,
         "ns.d2.ref.test. IN A 192.0.2.53", nullptr},
        {"a zone mounted at a name server's name", "www.d2.ref.test.", false, Step::mount,
         "ns.d2.ref.test. IN A 192.0.2.99", "ns.d2.ref.test. IN A 192.0.2.53"},
    };
    // Asked without recursion, as of an authoritative server.
    auto answer = [&](const Step &st) {
        Ask a{st.name, dns_rdatatype_a};
        a.dnssec = st.dnssec;
        return ask(a);
    };
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            view->minimalresponses = st.change == Step::minimal;
            // The cache serves additional data only where the step says.
            view->additionalfromcache = st.change == Step::cache;
            if (st.change == Step::glue) {
                ASSERT_NO_FATAL_FAILURE(setaddress(zone, "ns.d1.ref.test.", "192.0.2.61"));
            } else if (st.change == Step::mount) {
                ASSERT_NO_FATAL_FAILURE(addzone("ns.d2.ref.test.",
                                                "$TTL 300\n"
                                                "@ IN SOA ns1.ref.test. admin 1 3600 600 86400 300\n"
                                                "@ IN NS ns1.ref.test.\n"
                                                "@ IN A 192.0.2.99\n"));
            }
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general = generally([&] { return answer(st); });
                qtest::Outcome kept = answer(st);
                ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
                EXPECT_GE(count_type(kept.sections[DNS_SECTION_AUTHORITY], "NS"), 1u)
                    << "a referral";
                const Lines additional = nottl(kept.sections[DNS_SECTION_ADDITIONAL]);
                if (st.wanted != nullptr) {
                    EXPECT_EQ(additional.count(st.wanted), 1u) << st.wanted;
                }
                if (st.unwanted != nullptr) {
                    EXPECT_EQ(additional.count(st.unwanted), 0u) << st.unwanted;
                }
            }
        }
        ran = true;
    });
    view->minimalresponses = false;
    view->additionalfromcache = true;
    EXPECT_TRUE(ran);
}

// A worker keeps, for the zone version it last read, the additional
// section an answer's MX set gave when each exchange was found in the
// answer's zone with its address lookups kept, and places it in the next
// answers of the same owner instead of walking the set. Each step runs in
// one turn of one worker after the steps before kept what they could,
// three times; its answer must be the general path's for the same request
// (made on a thread that is no worker, which keeps nothing): an exchange of
// two addresses, DO, a second owner and the first again, an exchange that
// is the name asked or a name server (whose address the authority
// section's walk adds too), several exchanges, one out of the zone, one
// without an address, a CNAME to a kept owner, a changed address in a new
// version, minimal responses, and a zone mounted at an exchange's name.
TEST_F(RecursionTest, KeptAnswerWalksGiveTheGeneralPathsAnswers) {
    const std::string text = R"($ORIGIN mx.test.
$TTL 300
@ SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
ns1 A 192.0.2.1
m1 MX 10 e1
m2 MX 10 e2
e1 A 192.0.2.11
e1 AAAA 2001:db8::11
e2 A 192.0.2.12
self MX 10 self
self A 192.0.2.13
tons MX 10 ns1
many MX 10 e2
  MX 20 e1
  MX 30 e3
e3 A 192.0.2.14
e3 A 192.0.2.15
out MX 10 mail.elsewhere.test.
  MX 20 e1
bare MX 10 nothing
alias CNAME m1
)";
    addzone("mx.test.", text);
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    struct Step {
        const char *what;
        const char *name;
        bool dnssec;
        enum { none, changed, minimal, mount } change;
        const char *wanted;    // a line the additional section must hold, or null
        const char *unwanted;  // one it must not hold, or null
    };
    const Step steps[] = {
        {"an exchange of two addresses", "m1.mx.test.", false, Step::none,
         "e1.mx.test. IN AAAA 2001:db8::11", nullptr},
        {"with DO", "m1.mx.test.", true, Step::none, "e1.mx.test. IN A 192.0.2.11", nullptr},
        {"a second owner", "m2.mx.test.", false, Step::none, "e2.mx.test. IN A 192.0.2.12",
         "e1.mx.test. IN A 192.0.2.11"},
        {"the first again", "m1.mx.test.", false, Step::none, "e1.mx.test. IN A 192.0.2.11",
         "e2.mx.test. IN A 192.0.2.12"},
        {"the exchange is the name asked", "self.mx.test.", false, Step::none,
         "self.mx.test. IN A 192.0.2.13", nullptr},
        {"the exchange is a name server", "tons.mx.test.", false, Step::none,
         "ns1.mx.test. IN A 192.0.2.1", nullptr},
        {"several exchanges", "many.mx.test.", false, Step::none, "e3.mx.test. IN A 192.0.2.15",
         nullptr},
        {"an exchange out of the zone", "out.mx.test.", false, Step::none,
         "e1.mx.test. IN A 192.0.2.11", nullptr},
        {"an exchange without an address", "bare.mx.test.", false, Step::none, nullptr,
         nullptr},
        {"a CNAME to a kept owner", "alias.mx.test.", false, Step::none,
         "e1.mx.test. IN A 192.0.2.11", nullptr},
        {"a changed address", "m1.mx.test.", false, Step::changed,
         "e1.mx.test. IN A 192.0.2.21", "e1.mx.test. IN A 192.0.2.11"},
        {"minimal responses", "m1.mx.test.", false, Step::minimal, nullptr,
         "e1.mx.test. IN A 192.0.2.21"},
        {"the second owner in the new version", "m2.mx.test.", false, Step::none,
         "e2.mx.test. IN A 192.0.2.12", nullptr},
        {"a zone mounted at an exchange's name", "m2.mx.test.", false, Step::mount,
         "e2.mx.test. IN A 192.0.2.99", "e2.mx.test. IN A 192.0.2.12"},
    };
    auto answer = [&](const Step &st) {
        Ask a{st.name, dns_rdatatype_mx};
        a.dnssec = st.dnssec;
        return ask(a);
    };
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            view->minimalresponses = st.change == Step::minimal;
            if (st.change == Step::changed) {
                ASSERT_NO_FATAL_FAILURE(setaddress(zone, "e1.mx.test.", "192.0.2.21"));
            } else if (st.change == Step::mount) {
                ASSERT_NO_FATAL_FAILURE(addzone("e2.mx.test.",
                                                "$TTL 300\n"
                                                "@ IN SOA ns1.mx.test. admin 1 3600 600 86400 300\n"
                                                "@ IN NS ns1.mx.test.\n"
                                                "@ IN A 192.0.2.99\n"));
            }
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                qtest::Outcome general = generally([&] { return answer(st); });
                qtest::Outcome kept = answer(st);
                ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
                EXPECT_GE(count_type(kept.sections[DNS_SECTION_ANSWER], "MX"), 1u) << "an answer";
                const Lines additional = nottl(kept.sections[DNS_SECTION_ADDITIONAL]);
                if (st.wanted != nullptr) {
                    EXPECT_EQ(additional.count(st.wanted), 1u) << st.wanted;
                }
                if (st.unwanted != nullptr) {
                    EXPECT_EQ(additional.count(st.unwanted), 0u) << st.unwanted;
                }
            }
        }
        ran = true;
    });
    view->minimalresponses = false;
    EXPECT_TRUE(ran);
}

// A worker's memo of the zone's additional names holds more names than a
// few, and a name beyond its room takes the place of one used longer ago.
// What the kept walks place then must still be what the general path
// (made on a thread that is no worker, which keeps nothing) gives: each
// step below runs in one turn of one worker, after the steps before kept
// what they could. The origin's NS walk is kept first; then referrals
// through many delegations, whose glue lookups fill the memo and push the
// name servers' entries out while that walk is not used; then the origin's
// walk again (walked afresh: its entries now hold other names' glue); then
// exchanges whose targets push the last referrals' glue out before those
// referrals are asked once more.
TEST_F(RecursionTest, KeptWalksFollowTheMemoAsItsNamesAreReplaced) {
    constexpr int kDelegations = 160, kExchanges = 100;
    std::string text =
        "$ORIGIN fill.test.\n$TTL 300\n"
        "@ SOA ns1 hostmaster 1 3600 900 604800 120\n"
        "  NS ns1\n  NS ns2\n"
        "ns1 A 192.0.2.11\nns2 A 192.0.2.12\nns2 AAAA 2001:db8::12\n";
    auto quad = [](int i) { return std::to_string(i / 256) + "." + std::to_string(i % 256); };
    for (int i = 0; i < kDelegations; i++)
        text += "d" + std::to_string(i) + " NS ns.d" + std::to_string(i) + "\nns.d" +
                std::to_string(i) + " A 10.1." + quad(i) + "\n";
    for (int i = 0; i < kExchanges; i++)
        text += "x" + std::to_string(i) + " MX 10 a" + std::to_string(i) + "\na" +
                std::to_string(i) + " A 10.2." + quad(i) + "\n";
    addzone("fill.test.", text);
    dns_view_freeze(view);
    // The answer to (name, type) twice, each the general path's, holding
    // the additional line `wanted`.
    auto check = [&](const std::string &name, dns_rdatatype_t type, const std::string &wanted) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 2; round++) {
            qtest::Outcome general = generally([&] { return ask(Ask{name, type}); });
            qtest::Outcome kept = ask(Ask{name, type});
            ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
            EXPECT_EQ(nottl(kept.sections[DNS_SECTION_ADDITIONAL]).count(wanted), 1u) << wanted;
        }
    };
    auto referral = [&](int i) {
        const std::string d = "d" + std::to_string(i) + ".fill.test.";
        check("www." + d, dns_rdatatype_a, "ns." + d + " IN A 10.1." + quad(i));
    };
    auto exchange = [&](int i) {
        check("x" + std::to_string(i) + ".fill.test.", dns_rdatatype_mx,
              "a" + std::to_string(i) + ".fill.test. IN A 10.2." + quad(i));
    };
    bool ran = false;
    onworker([&] {
        // The first answers keep the walk, the next are given from it.
        for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(exchange(0));
        for (int i = 0; i < kDelegations; i++) ASSERT_NO_FATAL_FAILURE(referral(i));
        ASSERT_NO_FATAL_FAILURE(
            check("x0.fill.test.", dns_rdatatype_mx, "ns2.fill.test. IN AAAA 2001:db8::12"));
        for (int i = 0; i < kExchanges; i++) ASSERT_NO_FATAL_FAILURE(exchange(i));
        for (int i = kDelegations - 4; i < kDelegations; i++) ASSERT_NO_FATAL_FAILURE(referral(i));
        // The popular names again, now kept beside the rest.
        for (int i = 0; i < kExchanges; i++) ASSERT_NO_FATAL_FAILURE(exchange(i % 8));
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// The origin's NS walk of a zone with many name servers is recorded in
// one request whose lookups fill some of the memo's sets past their two
// ways: an entry that request already noted must not be given up for a
// later name of the same walk. Each answer (one worker, one turn, after
// the ones before kept what they could) must be the general path's, with
// every name server's address.
TEST_F(RecursionTest, KeptWalkOfManyNameServersKeepsEveryName) {
    constexpr int kServers = 40;
    std::string text =
        "$ORIGIN wide.test.\n$TTL 300\n"
        "@ SOA n0 hostmaster 1 3600 900 604800 120\n";
    for (int i = 0; i < kServers; i++) text += "  NS n" + std::to_string(i) + "\n";
    for (int i = 0; i < kServers; i++)
        text += "n" + std::to_string(i) + " A 192.0.2." + std::to_string(i + 1) + "\n";
    text += "h A 198.51.100.1\n";
    addzone("wide.test.", text);
    dns_view_freeze(view);
    Ask a{"h.wide.test.", dns_rdatatype_a};
    a.udpsize = 4096;  // room for every address
    bool ran = false;
    onworker([&] {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            qtest::Outcome general = generally([&] { return ask(a); });
            qtest::Outcome kept = ask(a);
            ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
            const Lines additional = nottl(kept.sections[DNS_SECTION_ADDITIONAL]);
            for (int i = 0; i < kServers; i++) {
                const std::string line =
                    "n" + std::to_string(i) + ".wide.test. IN A 192.0.2." + std::to_string(i + 1);
                EXPECT_EQ(additional.count(line), 1u) << line;
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// A worker lends the zone's database and version it keeps to each request
// that reads the zone while they are still the zone's database and its
// current version. Each step runs in one turn of one worker, three times,
// after the steps before kept what they could; its answer must be the
// general path's (made on a thread that is no worker, which keeps
// nothing), and hold the address the zone has then: a first answer, an
// update, a chain through another zone and back, a reload, the zone taken
// out of the table, and put back.
TEST_F(RecursionTest, LentZoneVersionsGiveTheGeneralPathsAnswers) {
    const std::string lend =
        "$ORIGIN lend.test.\n$TTL 300\n"
        "@ SOA ns hostmaster 1 3600 900 604800 120\n"
        "  NS ns\nns A 192.0.2.1\nh A 198.51.100.1\n"
        "c CNAME c.other.test.\n";
    addzone("lend.test.", lend);
    dns_zone_t *zone = zones.back();
    addzone("other.test.",
            "$ORIGIN other.test.\n$TTL 300\n"
            "@ SOA ns hostmaster 1 3600 900 604800 120\n"
            "  NS ns\nns A 192.0.2.2\nh A 198.51.100.2\n"
            "c CNAME h.lend.test.\n");
    dns_view_freeze(view);
    struct Step {
        const char *what;
        const char *name;
        enum { none, update, reload, remove, mount } change;
        const char *wanted;
        bool noaddress = false;  // no address in the answer (the chain ends in no zone)
    };
    // wanted: a line the answer section must hold (without the TTL); null
    // where no zone holds the name.
    const Step steps[] = {
        {"first answer", "h.lend.test.", Step::none, "h.lend.test. IN A 198.51.100.1"},
        {"an update", "h.lend.test.", Step::update, "h.lend.test. IN A 198.51.100.11"},
        {"another zone", "h.other.test.", Step::none, "h.other.test. IN A 198.51.100.2"},
        {"a chain through the other zone and back", "c.lend.test.", Step::none,
         "h.lend.test. IN A 198.51.100.11"},
        {"a reload", "h.lend.test.", Step::reload, "h.lend.test. IN A 198.51.100.21"},
        {"the zone taken out", "h.lend.test.", Step::remove, nullptr},
        {"the chain into it", "c.other.test.", Step::none, "c.other.test. IN CNAME h.lend.test.",
         true},
        {"the zone put back", "h.lend.test.", Step::mount, "h.lend.test. IN A 198.51.100.21"},
    };
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            if (st.change == Step::update) {
                ASSERT_NO_FATAL_FAILURE(setaddress(zone, "h.lend.test.", "198.51.100.11"));
            } else if (st.change == Step::reload) {
                std::string changed = lend;
                changed.replace(changed.find("1 3600 900"), 10, "2 3600 900");
                changed.replace(changed.find("198.51.100.1\n"), 12, "198.51.100.21");
                std::ofstream(dir + "/lend.test.db") << changed;
                ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
            } else if (st.change == Step::remove) {
                ASSERT_EQ(dns_zt_unmount(view->zonetable, zone), OMU_R_SUCCESS);
            } else if (st.change == Step::mount) {
                ASSERT_EQ(dns_zt_mount(view->zonetable, zone), OMU_R_SUCCESS);
            }
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                Ask a{st.name, dns_rdatatype_a};
                qtest::Outcome general = generally([&] { return ask(a); });
                qtest::Outcome lent = ask(a);
                if (st.wanted == nullptr) {
                    // Refused, as a name of no zone is asked without recursion.
                    EXPECT_EQ(general.kind, qtest::Outcome::error);
                    EXPECT_EQ(lent.kind, general.kind);
                    EXPECT_EQ(lent.result, general.result);
                    EXPECT_EQ(count_type(lent.sections[DNS_SECTION_ANSWER], "A"), 0u);
                    continue;
                }
                ASSERT_NO_FATAL_FAILURE(expect_same_answer(lent, general));
                const Lines answer = nottl(lent.sections[DNS_SECTION_ANSWER]);
                EXPECT_EQ(answer.count(st.wanted), 1u) << st.wanted;
                if (st.noaddress) {
                    EXPECT_EQ(count_type(answer, "A"), 0u);
                }
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// A request reads the worker's kept zone database and version without
// references of its own, and takes its own before it waits for a fetch:
// the worker lets go of what it kept when its turn ends (here after an
// update left the kept version behind the current one), while the request
// still holds its version until the fetch's answer ends it.
TEST_F(RecursionTest, ARequestThatWaitsHoldsItsOwnZoneVersions) {
    addzone("lend.test.",
            "$ORIGIN lend.test.\n$TTL 300\n"
            "@ SOA ns hostmaster 1 3600 900 604800 120\n"
            "  NS ns\nns A 192.0.2.1\nh A 198.51.100.1\n"
            "w CNAME cached.test.\n");
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    auto lentcount = [](const Client &cl) {
        unsigned int n = 0;
        for (const ns_dbversion_t *v = OMU_LIST_HEAD(cl.c.query.activeversions); v != nullptr;
             v = OMU_LIST_NEXT(v, link))
            n += v->lent ? 1 : 0;
        return n;
    };
    Client waiting;
    bool ran = false;
    onworker([&] {
        Client first, second;
        ASSERT_FALSE(start(first, "h.lend.test."));
        end(first);
        // The zone is kept now: the next request is lent its version.
        ASSERT_FALSE(start(second, "h.lend.test."));
        EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ANSWER]),
                  Lines{"h.lend.test. IN A 198.51.100.1"});
        EXPECT_EQ(lentcount(second), 1u) << "the kept version is lent";
        end(second);
        ASSERT_TRUE(start(waiting, "w.lend.test."));
        EXPECT_EQ(lentcount(waiting), 0u) << "a waiting request holds its own versions";
        EXPECT_FALSE(OMU_LIST_EMPTY(waiting.c.query.activeversions));
        // An update: the kept version is no longer the current one, and
        // goes when the worker lets go of it.
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_db_closeversion(db, &ver, OMU_TRUE);
        dns_db_detach(&db);
        ran = true;
    });
    ASSERT_TRUE(ran);
    ASSERT_EQ(S.fetches.size(), 1u);
    complete(waiting, 0, OMU_R_SUCCESS, true);
    ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
    EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ANSWER]),
              (Lines{"w.lend.test. IN CNAME cached.test.", "cached.test. IN A 198.51.100.7"}));
    end(waiting);
}

// The worker's kept zone is lent to the request whose first lookup finds
// it, as its database is; a request that waits for a fetch takes a
// reference of its own first. Here the zone leaves the table and every
// other holder lets go of it while the request waits, so that only the
// request's own reference keeps the zone its answer counts in.
TEST_F(RecursionTest, ARequestThatWaitsHoldsItsOwnZone) {
    addzone("lend.test.",
            "$ORIGIN lend.test.\n$TTL 300\n"
            "@ SOA ns hostmaster 1 3600 900 604800 120\n"
            "  NS ns\nns A 192.0.2.1\nh A 198.51.100.1\n"
            "w CNAME cached.test.\n");
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    Client waiting;
    bool ran = false;
    onworker([&] {
        Client first, second;
        ASSERT_FALSE(start(first, "h.lend.test."));
        EXPECT_EQ(first.c.query.authzone, zone);
        end(first);
        // Kept now: the next request's first lookup is lent the zone.
        ASSERT_FALSE(start(second, "h.lend.test."));
        EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ANSWER]),
                  Lines{"h.lend.test. IN A 198.51.100.1"});
        EXPECT_EQ(second.c.query.authzone, zone);
        EXPECT_TRUE(second.c.query.authzonelent) << "the kept zone is lent";
        end(second);
        EXPECT_EQ(second.c.query.authzone, nullptr);
        EXPECT_FALSE(second.c.query.authzonelent);
        ASSERT_TRUE(start(waiting, "w.lend.test."));
        EXPECT_EQ(waiting.c.query.authzone, zone);
        EXPECT_FALSE(waiting.c.query.authzonelent) << "a waiting request holds its own zone";
        ASSERT_EQ(dns_zt_unmount(view->zonetable, zone), OMU_R_SUCCESS);
        ran = true;
    });
    ASSERT_TRUE(ran);
    // The worker let go of what it kept; the fixture lets go of its own.
    zones.pop_back();
    dns_zone_detach(&zone);
    ASSERT_EQ(S.fetches.size(), 1u);
    complete(waiting, 0, OMU_R_SUCCESS, true);
    ASSERT_EQ(S.outcome.kind, qtest::Outcome::sent);
    EXPECT_EQ(nottl(S.outcome.sections[DNS_SECTION_ANSWER]),
              (Lines{"w.lend.test. IN CNAME cached.test.", "cached.test. IN A 198.51.100.7"}));
    end(waiting);
}

// A worker keeps the query list it found to admit every client, and
// answers from the lists it sees again without asking them. Each step
// gives the zone (or, without a list of its own, the view) another list
// within one worker's turn, and asks three times; the answer must be the
// general path's (a thread that is no worker, which keeps nothing) and be
// refused exactly where the list keeps the client (127.0.0.1) out: a
// list that was replaced is never taken for the one kept, and one that is
// not "any" is always asked.
TEST_F(RecursionTest, KeptOpenQueryListsGiveTheGeneralPathsAnswers) {
    addzone("lists.test.",
            "$ORIGIN lists.test.\n$TTL 300\n"
            "@ SOA ns hostmaster 1 3600 900 604800 120\n"
            "  NS ns\nns A 192.0.2.1\nh A 198.51.100.1\n");
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    auto prefix = [&](uint32_t address, dns_acl_t **aclp) {
        ASSERT_EQ(dns_acl_create(mctx, 1, aclp), OMU_R_SUCCESS);
        struct in_addr ina;
        ina.s_addr = htonl(address);
        omu_netaddr_t na;
        omu_netaddr_fromin(&na, &ina);
        ASSERT_EQ(dns_iptable_addprefix((*aclp)->iptable, &na, 32, OMU_TRUE), OMU_R_SUCCESS);
    };
    dns_acl_t *any = nullptr, *otherany = nullptr, *none = nullptr, *here = nullptr,
              *elsewhere = nullptr;
    ASSERT_EQ(dns_acl_any(mctx, &any), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_any(mctx, &otherany), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_none(mctx, &none), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(prefix(0x7f000001, &here));       // 127.0.0.1
    ASSERT_NO_FATAL_FAILURE(prefix(0xc0000263, &elsewhere));  // 192.0.2.99
    dns_acl_t *viewacl = view->queryacl;                      // the fixture's, put back at the end
    view->queryacl = nullptr;
    struct Step {
        const char *what;
        dns_acl_t *zoneacl;  // null: the zone has no list of its own
        dns_acl_t *viewacl;
        bool refused;
    };
    const Step steps[] = {
        {"any", any, nullptr, false},
        {"none after any", none, nullptr, true},
        {"any again", any, nullptr, false},
        {"another any list", otherany, nullptr, false},
        {"the client's address", here, nullptr, false},
        {"another address", elsewhere, nullptr, true},
        {"none after another address", none, nullptr, true},
        {"another address again", elsewhere, nullptr, true},
        {"the first any list", any, nullptr, false},
        {"no list of the zone's: the view's, none", nullptr, none, true},
        {"the view's, the kept any list", nullptr, any, false},
        {"the view's, another address", nullptr, elsewhere, true},
    };
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            if (st.zoneacl != nullptr)
                dns_zone_setqueryacl(zone, st.zoneacl);
            else
                dns_zone_clearqueryacl(zone);
            view->queryacl = st.viewacl;
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                Ask a{"h.lists.test.", dns_rdatatype_a};
                qtest::Outcome general = generally([&] { return ask(a); });
                qtest::Outcome kept = ask(a);
                if (st.refused) {
                    EXPECT_EQ(general.kind, qtest::Outcome::error);
                    EXPECT_EQ(general.result, DNS_R_REFUSED);
                    EXPECT_EQ(kept.kind, qtest::Outcome::error);
                    EXPECT_EQ(kept.result, DNS_R_REFUSED);
                    continue;
                }
                ASSERT_NO_FATAL_FAILURE(expect_same_answer(kept, general));
                EXPECT_EQ(nottl(kept.sections[DNS_SECTION_ANSWER]),
                          Lines{"h.lists.test. IN A 198.51.100.1"});
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
    view->queryacl = viewacl;
    dns_zone_clearqueryacl(zone);
    for (dns_acl_t **aclp : {&any, &otherany, &none, &here, &elsewhere}) dns_acl_detach(aclp);
}

// The view's cache list decides, for a client not offered recursion,
// whether a referral's name server addresses come from the cache or from
// the zone's glue. Each list is asked three times in one worker's turn and
// again on a thread that is no worker: "none" (what a view that does not
// recurse is given), a second "none", that second list once the client's
// own address is added to it in place (as the interface scan refills a
// list: it is then no longer exactly "none", though its first entry still
// refuses everyone), "any", the client's address, another address, and no
// list at all (the default admits).
TEST_F(RecursionTest, TheViewsCacheListDecidesAReferralsAddressesForEveryShapeOfList) {
    addzone("ref.test.",
            "$ORIGIN ref.test.\n$TTL 300\n"
            "@ SOA ns1 hostmaster 1 3600 900 604800 120\n"
            "  NS ns1\nns1 A 192.0.2.1\n"
            "d1 NS ns.d1\nns.d1 A 192.0.2.51\n");
    dns_zone_t *zone = zones.back();
    dns_view_freeze(view);
    const std::string cachefile = dir + "/cache.db";
    std::ofstream(cachefile) << "ns.d1.ref.test. 3600 IN A 203.0.113.1\n";
    ASSERT_EQ(dns_db_load(cache, cachefile.c_str()), OMU_R_SUCCESS);
    auto prefix = [&](dns_acl_t *acl, uint32_t address) {
        struct in_addr ina;
        ina.s_addr = htonl(address);
        omu_netaddr_t na;
        omu_netaddr_fromin(&na, &ina);
        ASSERT_EQ(dns_iptable_addprefix(acl->iptable, &na, 32, OMU_TRUE), OMU_R_SUCCESS);
    };
    dns_acl_t *none = nullptr, *othernone = nullptr, *any = nullptr, *here = nullptr,
              *elsewhere = nullptr;
    ASSERT_EQ(dns_acl_none(mctx, &none), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_none(mctx, &othernone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_any(mctx, &any), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_create(mctx, 1, &here), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(prefix(here, 0x7f000001));  // 127.0.0.1, the client
    ASSERT_EQ(dns_acl_create(mctx, 1, &elsewhere), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(prefix(elsewhere, 0xc0000263));  // 192.0.2.99
    dns_acl_t *viewacl = view->queryacl;  // the fixture's, put back at the end
    // The zone's own list, as the daemon gives every zone: the view's is
    // then its cache's alone.
    dns_zone_setqueryacl(zone, any);
    struct Step {
        const char *what;
        dns_acl_t *acl;
        bool addclient;  // the client's address added to the list first
        bool admitted;
    };
    const Step steps[] = {
        {"none", none, false, false},
        {"another none", othernone, false, false},
        {"none again", none, false, false},
        {"that none with the client added in place", othernone, true, false},
        {"any", any, false, true},
        {"none after any", none, false, false},
        {"the client's address", here, false, true},
        {"another address", elsewhere, false, false},
        {"no list", nullptr, false, true},
    };
    const std::string fromcache = "ns.d1.ref.test. IN A 203.0.113.1";
    const std::string glue = "ns.d1.ref.test. IN A 192.0.2.51";
    bool ran = false;
    onworker([&] {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            if (st.addclient) {
                ASSERT_NO_FATAL_FAILURE(prefix(st.acl, 0x7f000001));
            }
            view->queryacl = st.acl;
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                Ask a{"www.d1.ref.test.", dns_rdatatype_a};
                // The cache's address goes into both answers: asked in one
                // second, whatever second boundary falls between them.
                omu_stdtime_get(&pinned_now);
                qtest::Outcome general = generally([&] { return ask(a); });
                qtest::Outcome kept = ask(a);
                pinned_now = 0;
                ASSERT_NO_FATAL_FAILURE(expect_same_placement(kept, general));
                EXPECT_EQ(count_type(kept.sections[DNS_SECTION_AUTHORITY], "NS"), 1u)
                    << "a referral";
                const Lines additional = nottl(kept.sections[DNS_SECTION_ADDITIONAL]);
                EXPECT_EQ(additional.count(fromcache), st.admitted ? 1u : 0u);
                EXPECT_EQ(additional.count(glue), st.admitted ? 0u : 1u);
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
    view->queryacl = viewacl;
    dns_zone_clearqueryacl(zone);
    for (dns_acl_t **aclp : {&none, &othernone, &any, &here, &elsewhere}) dns_acl_detach(aclp);
}

// A worker keeps its reference to the view's cache across requests; a
// cache that replaced it (as a flush does) answers the next request, in
// the same busy period, and so does the one after it again.
TEST_F(RecursionTest, ReplacedCacheAnswersTheWorkersNextRequest) {
    dns_view_freeze(view);
    auto load = [&](const char *address) {
        std::string file = dir + "/cache.db";
        std::ofstream(file) << "h1.leaf.test. 300 IN A " << address << "\n";
        ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    };
    auto answer = [&] {
        Client cl;
        setup_client(cl, Ask{"h1.leaf.test.", dns_rdatatype_a, true});
        cl.c.attributes |= QCLIENT_RA;
        S.outcome = {};
        ns_query_start(&cl.c);
        EXPECT_EQ(S.outcome.kind, qtest::Outcome::sent);
        Lines got;
        for (const std::string &l : S.outcome.sections[DNS_SECTION_ANSWER])
            got.insert(l.substr(l.rfind(' ') + 1));
        end(cl);
        return got;
    };
    ASSERT_NO_FATAL_FAILURE(load("198.51.100.1"));
    bool ran = false;
    onworker([&] {
        EXPECT_EQ(answer(), Lines{"198.51.100.1"});
        EXPECT_EQ(answer(), Lines{"198.51.100.1"}) << "the same cache again";
        for (const char *address : {"198.51.100.2", "198.51.100.3"}) {
            SCOPED_TRACE(address);
            ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
            ASSERT_NO_FATAL_FAILURE(load(address));
            EXPECT_EQ(answer(), Lines{address});
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// A cached answer's first lookup skips the zone table's search when the
// table's counts show no zone at or above the name. Zones mounted at the
// answer's own name, at a name above it and at the root, and taken out
// again, must each be seen by the next answer as the search sees them:
// every answer against a thread's that always searches, and against the
// address it must come from.
TEST_F(RecursionTest, CachedAnswersSeeEveryZoneMountedAtOrAboveTheirName) {
    dns_view_freeze(view);
    {
        std::string file = dir + "/cache.db";
        std::ofstream(file) << "h1.leaf.test. 300 IN A 198.51.100.1\n"
                               "h2.leaf.test. 300 IN A 198.51.100.2\n";
        ASSERT_EQ(dns_db_load(cache, file.c_str()), OMU_R_SUCCESS);
    }
    auto zonetext = [](const char *origin, const char *records) {
        return std::string("$ORIGIN ") + origin +
               "\n$TTL 300\n"
               "@ IN SOA ns.example. h.example. 1 3600 600 86400 300\n"
               "@ IN NS ns.example.\n" +
               records;
    };
    struct Step {
        const char *what;
        const char *origin;  // the zone mounted for the step (taken out after), or null
        const char *records;
        const char *h1, *h2;  // the addresses each name is answered with
        bool h1aa, h2aa;
    };
    const Step steps[] = {
        {"no zone", nullptr, "", "198.51.100.1", "198.51.100.2", false, false},
        {"a zone at the answer's name", "h1.leaf.test.", "@ IN A 192.0.2.55\n", "192.0.2.55",
         "198.51.100.2", true, false},
        {"taken out again", nullptr, "", "198.51.100.1", "198.51.100.2", false, false},
        {"a zone above", "test.", "h1.leaf IN A 192.0.2.77\nh2.leaf IN A 192.0.2.78\n",
         "192.0.2.77", "192.0.2.78", true, true},
        {"a root zone", ".",
         "ns.example. IN A 192.0.2.1\n"
         "h1.leaf.test. IN A 192.0.2.66\nh2.leaf.test. IN A 192.0.2.67\n",
         "192.0.2.66", "192.0.2.67", true, true},
        {"none again", nullptr, "", "198.51.100.1", "198.51.100.2", false, false},
    };
    auto address = [](const qtest::Outcome &o) {
        Lines got;
        for (const std::string &l : o.sections[DNS_SECTION_ANSWER])
            got.insert(l.substr(l.rfind(' ') + 1));
        return got;
    };
    bool ran = false;
    onworker([&] {
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            dns_zone_t *zone = nullptr;
            if (st.origin != nullptr) {
                ASSERT_NO_FATAL_FAILURE(addzone(st.origin, zonetext(st.origin, st.records)));
                zone = zones.back();
            }
            const struct {
                const char *name, *wanted;
                bool aa;
            } asks[] = {{"h1.leaf.test.", st.h1, st.h1aa}, {"h2.leaf.test.", st.h2, st.h2aa}};
            for (const auto &a : asks) {
                SCOPED_TRACE(a.name);
                qtest::Outcome general;
                std::thread([&] {
                    query_generalzonesearch = true;
                    general = askat(a.name, dns_rdatatype_a, false, now);
                }).join();
                qtest::Outcome fast = askat(a.name, dns_rdatatype_a, false, now);
                ASSERT_NO_FATAL_FAILURE(expect_same_answer(fast, general));
                EXPECT_EQ(address(fast), Lines{a.wanted});
                EXPECT_EQ(aa(fast), a.aa);
            }
            if (zone != nullptr) {
                ASSERT_EQ(dns_zt_unmount(view->zonetable, zone), OMU_R_SUCCESS);
            }
        }
        ran = true;
    });
    EXPECT_TRUE(ran);
}

TEST_F(RecursionTest, ZoneAnswersNeverRecurse) {
    dns_view_freeze(view);
    Client cl;
    EXPECT_FALSE(start(cl, "mail.example."));
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::sent);
    EXPECT_TRUE(aa(S.outcome));
    EXPECT_TRUE(S.fetches.empty());
    end(cl);
}

}  // namespace

// ---------------------------------------------------------------------------
// The same zone files served by knotd on loopback, asked with kdig over
// TCP: rcode, AA and every section must agree, apart from the differences
// listed where the comparison is made.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include "../../../lib/omu/tests/poll_peer.h"

extern char **environ;

namespace {

struct PeerAnswer {
    bool ok = false;
    std::string status;
    bool aa = false;
    Lines sections[4];
};

std::string rcodetext(dns_rcode_t rcode) {
    switch (rcode) {
    case 0: return "NOERROR";
    case 3: return "NXDOMAIN";
    case 6: return "YXDOMAIN";
    default: return std::to_string(rcode);
    }
}

class KnotPeer {
   public:
    pid_t pid = -1;
    int port = 0;
    std::string dir;

    // Starts knotd serving origin -> file pairs; false when it cannot run.
    bool start(const std::string &where, const std::vector<std::pair<std::string, std::string>> &zones) {
        if (access("/usr/sbin/knotd", X_OK) != 0 || access("/usr/bin/kdig", X_OK) != 0) return false;
        dir = where;
        // Claimed, as the servers under test take theirs: knotd shares its
        // port with any listener that asks to, like ours do.
        port = free_port();
        std::ofstream conf(dir + "/knot.conf");
        conf << "server:\n    listen: 127.0.0.1@" << port << "\n    rundir: " << dir
             << "\ndatabase:\n    storage: " << dir << "\ntemplate:\n  - id: default\n    storage: "
             << dir << "\nzone:\n";
        for (auto &[origin, file] : zones) conf << "  - domain: " << origin << "\n    file: " << file << "\n";
        conf.close();
        std::string cmd = "exec /usr/sbin/knotd -c '" + dir + "/knot.conf' >'" + dir + "/knot.log' 2>&1";
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return false;
        // Up once it says so; bounded.
        return poll_peer::eventually(
            [&] {
                std::ifstream log(dir + "/knot.log");
                std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
                return text.find("server started") != std::string::npos;
            },
            std::chrono::seconds(30));
    }
    ~KnotPeer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
    }


    PeerAnswer ask(const std::string &name, const std::string &type, bool dnssec) {
        std::string cmd = "/usr/bin/kdig @127.0.0.1 -p " + std::to_string(port) +
                          " +tcp +norec " + (dnssec ? "+dnssec " : "") + "'" + name + "' " + type;
        PeerAnswer a;
        FILE *f = popen(cmd.c_str(), "r");
        if (f == nullptr) return a;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        pclose(f);
        std::istringstream in(out);
        std::string line;
        int section = -1;
        while (std::getline(in, line)) {
            if (line.rfind(";; ->>HEADER<<-", 0) == 0) {
                size_t p = line.find("status: ");
                if (p != std::string::npos) a.status = line.substr(p + 8, line.find(';', p) - p - 8);
                a.ok = true;
            } else if (line.rfind(";; Flags:", 0) == 0) {
                a.aa = line.find(" aa") != std::string::npos;
            } else if (line == ";; ANSWER SECTION:") {
                section = 1;
            } else if (line == ";; AUTHORITY SECTION:") {
                section = 2;
            } else if (line == ";; ADDITIONAL SECTION:") {
                section = 3;
            } else if (line.empty() || line[0] == ';') {
                if (line.empty()) section = -1;
            } else if (section > 0) {
                std::string o;
                bool blank = false;
                for (char c : line) {
                    if (c == ' ' || c == '\t') {
                        blank = true;
                        continue;
                    }
                    if (blank && !o.empty()) o += ' ';
                    blank = false;
                    o += c;
                }
                a.sections[section].insert(o);
            }
        }
        return a;
    }
};

// One text for a record whatever the writer's habits: a base64 signature
// joined into one word, an NSEC3's base32 next hash in lower case.
Lines joined(const Lines &in) {
    Lines out;
    for (const std::string &l : in) {
        std::istringstream ss(l);
        std::vector<std::string> tok;
        for (std::string t; ss >> t;) tok.push_back(t);
        if (tok.size() > 8 && tok[3] == "NSEC3") {
            for (char &c : tok[8]) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            std::string j;
            for (size_t i = 0; i < tok.size(); i++) j += (i ? " " : "") + tok[i];
            out.insert(j);
        } else if (tok.size() > 12 && tok[3] == "RRSIG") {
            std::string j;
            for (size_t i = 0; i < 12; i++) j += tok[i] + " ";
            for (size_t i = 12; i < tok.size(); i++) j += tok[i];
            out.insert(j);
        } else {
            out.insert(l);
        }
    }
    return out;
}

Lines minus(const Lines &a, const Lines &b) {
    Lines r;
    for (const auto &x : a)
        if (!b.count(x)) r.insert(x);
    return r;
}

std::string typetext(dns_rdatatype_t t) {
    char buf[20];
    dns_rdatatype_format(t, buf, sizeof(buf));
    return buf;
}

TEST_F(QueryTest, AgreesWithKnotOnPlainZones) {
    standard_view();
    KnotPeer knot;
    if (!knot.start(dir, {{"example.", dir + "/example.db"}, {"target.test.", dir + "/target.test.db"}}))
        GTEST_SKIP() << "knotd not available";
    struct Q {
        const char *name;
        dns_rdatatype_t type;
    };
    const Q queries[] = {
        {"example.", dns_rdatatype_soa},      {"example.", dns_rdatatype_ns},
        {"example.", dns_rdatatype_mx},       {"mail.example.", dns_rdatatype_a},
        {"mail.example.", dns_rdatatype_aaaa}, {"mail.example.", dns_rdatatype_txt},
        {"www.example.", dns_rdatatype_a},    {"nope.example.", dns_rdatatype_a},
        {"b.ent.example.", dns_rdatatype_a},  {"ent.example.", dns_rdatatype_aaaa},
        {"a.b.ent.example.", dns_rdatatype_a}, {"x.wild.example.", dns_rdatatype_txt},
        {"x.wild.example.", dns_rdatatype_a}, {"www.sub.example.", dns_rdatatype_a},
        {"sub.example.", dns_rdatatype_ns},   {"ns.sub.example.", dns_rdatatype_a},
        {"x.dn.example.", dns_rdatatype_a},   {"dn.example.", dns_rdatatype_dname},
        {"tt.example.", dns_rdatatype_a},     {"x.target.test.", dns_rdatatype_a},
        {"nope.target.test.", dns_rdatatype_mx},
    };
    for (const Q &q : queries) {
        std::string what = std::string(q.name) + "/" + typetext(q.type);
        SCOPED_TRACE(what);
        qtest::Outcome ours = ask({q.name, q.type});
        PeerAnswer theirs = knot.ask(q.name, typetext(q.type), false);
        ASSERT_TRUE(theirs.ok);
        ASSERT_EQ(ours.kind, qtest::Outcome::sent);
        EXPECT_EQ(rcodetext(ours.rcode), theirs.status);
        EXPECT_EQ(aa(ours), theirs.aa);
        Lines answer = ours.sections[DNS_SECTION_ANSWER];
        Lines authority = ours.sections[DNS_SECTION_AUTHORITY];
        Lines additional = ours.sections[DNS_SECTION_ADDITIONAL];
        // Difference: chains are followed into other zones of the view; the
        // peer stops at the edge of the zone that holds the alias.
        Lines extra = minus(answer, theirs.sections[DNS_SECTION_ANSWER]);
        for (const auto &l : extra) EXPECT_NE(l.find(".target.test. "), std::string::npos) << l;
        if (!extra.empty()) {
            answer = theirs.sections[DNS_SECTION_ANSWER];
            // ... and then the authority is that zone's.
            authority = minus(authority, {"target.test. 300 IN NS ns1.example."});
        }
        EXPECT_EQ(answer, theirs.sections[DNS_SECTION_ANSWER]);
        // Difference: positive answers carry the zone's NS set in the
        // authority section and its servers' addresses as additional data;
        // the peer answers minimally.
        if (!ours.sections[DNS_SECTION_ANSWER].empty() && ours.rcode == 0 && aa(ours)) {
            if (theirs.sections[DNS_SECTION_AUTHORITY].empty()) {
                Lines ns;
                for (const auto &l : authority)
                    if (l.find(" IN NS ") != std::string::npos) ns.insert(l);
                authority = minus(authority, ns);
            }
            if (!theirs.sections[DNS_SECTION_ADDITIONAL].count("ns1.example. 300 IN A 192.0.2.1"))
                additional = minus(additional, ns1_glue);
        }
        EXPECT_EQ(authority, theirs.sections[DNS_SECTION_AUTHORITY]);
        EXPECT_EQ(additional, theirs.sections[DNS_SECTION_ADDITIONAL]);
    }
}

struct Q2 {
    const char *name;
    dns_rdatatype_t type;
};

TEST_F(SignedTest, AgreesWithKnotOnDenialProofs) {
    for (bool nsec3 : {false, true}) {
        SCOPED_TRACE(nsec3 ? "NSEC3" : "NSEC");
        if (!zones.empty()) {
            for (dns_zone_t *z : zones) dns_zone_detach(&z);
            zones.clear();
            dns_view_detach(&view);
            ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
            view->enablednssec = OMU_TRUE;
            view->additionalfromauth = OMU_TRUE;
        }
        signed_view(nsec3);
        KnotPeer knot;
        std::string kdir = dir + (nsec3 ? "/knot3" : "/knot");
        ASSERT_EQ(mkdir(kdir.c_str(), 0700), 0);
        if (!knot.start(kdir, {{"s.test.", dir + "/s.signed"}})) GTEST_SKIP() << "knotd not available";
        // Negative answers and referrals, whose sections hold no NS set of
        // the zone's own: every record, signatures included, must agree.
        const Q2 queries[] = {
            {"nope.s.test.", dns_rdatatype_a},   {"a.nope.s.test.", dns_rdatatype_a},
            {"b.s.test.", dns_rdatatype_txt},    {"x.w.s.test.", dns_rdatatype_a},
            {"www.sub.s.test.", dns_rdatatype_a}, {"sub.s.test.", dns_rdatatype_ds},
            {"zzz.s.test.", dns_rdatatype_aaaa},
        };
        for (const Q2 &q : queries) {
            std::string what = std::string(q.name) + "/" + typetext(q.type);
            SCOPED_TRACE(what);
            qtest::Outcome ours = askdo(q.name, q.type);
            PeerAnswer theirs = knot.ask(q.name, typetext(q.type), true);
            ASSERT_TRUE(theirs.ok);
            EXPECT_EQ(rcodetext(ours.rcode), theirs.status);
            EXPECT_EQ(aa(ours), theirs.aa);
            for (int s = 1; s <= 3; s++)
                EXPECT_EQ(joined(ours.sections[s]), joined(theirs.sections[s])) << s;
        }
    }
}

}  // namespace

namespace {

TEST_F(RecursionTest, ZoneDelegationBelowTheHintsStartsTheFetch) {
    // The zone delegates sub.example.; the cache knows only the root from
    // the hints. The zone's deeper delegation is where the fetch starts.
    dns_view_sethints(view, hints);
    dns_view_freeze(view);
    Client cl;
    ASSERT_TRUE(start(cl, "www.sub.example."));
    ASSERT_EQ(S.fetches.size(), 1u);
    EXPECT_EQ(S.fetches[0]->domain, "sub.example");
    EXPECT_EQ(S.fetches[0]->nameservers, 2);
    complete(cl, 0, OMU_R_CANCELED);
    end(cl);
    // Without the zone's delegation in the way: the root and its server
    // from the hints.
    Client other;
    ASSERT_TRUE(start(other, "elsewhere.test."));
    ASSERT_EQ(S.fetches.size(), 2u);
    EXPECT_EQ(S.fetches[1]->domain, ".");
    EXPECT_EQ(S.fetches[1]->nameservers, 1);
    complete(other, 1, OMU_R_CANCELED);
    end(other);
}

TEST_F(QueryTest, DsAtTheChildWhenOnlyTheChildIsServed) {
    const char *child =
        "$ORIGIN sub.example.\n$TTL 300\n@ SOA ns hm 7 3600 900 604800 60\n  NS ns\nns A 192.0.2.53\n";
    addzone("sub.example.", child);
    dns_view_freeze(view);
    // No parent and no cache: the DS question is answered by the child,
    // authoritatively, with its own SOA.
    qtest::Outcome o = ask({"sub.example.", dns_rdatatype_ds});
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_EQ(o.rcode, 0);
    EXPECT_TRUE(aa(o));
    EXPECT_TRUE(o.sections[DNS_SECTION_ANSWER].empty());
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY],
              Lines{"sub.example. 60 IN SOA ns.sub.example. hm.sub.example. 7 3600 900 604800 60"});
}

TEST_F(QueryTest, DsAtACutOfTwoServedZonesIsTheParents) {
    addzone("example.", example_zone);
    addzone("sub.example.",
            "$ORIGIN sub.example.\n$TTL 300\n@ SOA ns hm 7 3600 900 604800 60\n  NS ns\nns A 192.0.2.53\n");
    dns_view_freeze(view);
    // The DS set belongs to the parent side of the cut (RFC 4035 s3.1.4.1).
    qtest::Outcome o = ask({"sub.example.", dns_rdatatype_ds});
    ASSERT_EQ(o.kind, qtest::Outcome::sent);
    EXPECT_TRUE(aa(o));
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY], example_soa);
    // Other types at the cut are the child's own data.
    o = ask({"ns.sub.example.", dns_rdatatype_a});
    EXPECT_TRUE(aa(o));
    EXPECT_EQ(o.sections[DNS_SECTION_ANSWER], Lines{"ns.sub.example. 300 IN A 192.0.2.53"});
}

}  // namespace

// ---------------------------------------------------------------------------
// Local validation: cache data still pending is shown to a DNSSEC client
// only when its signature verifies with a secure DNSKEY in the cache.

namespace {

class CacheValidationTest : public SignedTest {
   public:
    dns_db_t *cache = nullptr, *zonedb = nullptr;

    void SetUp() override {
        SignedTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
    }
    void TearDown() override {
        if (zonedb != nullptr) dns_db_detach(&zonedb);
        if (cache != nullptr) dns_db_detach(&cache);
        SignedTest::TearDown();
    }

    // Signs the test zone and reads it into a zone database (not served).
    void signed_source_db() {
        std::ofstream(dir + "/s.src") << signed_source;
        // An algorithm the key layer verifies.
        std::string cmd = "cd '" + dir + "' && K=$(ldns-keygen -a RSASHA256 -b 1024 -k s.test) && "
                          "ldns-signzone -o s.test. -f s.signed s.src $K >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        dns_fixedname_t f;
        ASSERT_EQ(dns_db_create(mctx, "rbt", mkname(&f, "s.test."), dns_dbtype_zone, 1, 0,
                                nullptr, &zonedb),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_load(zonedb, (dir + "/s.signed").c_str()), OMU_R_SUCCESS);
    }

    // Copies a set and its signatures from the signed zone into the cache
    // with the given trust, as the resolver would have stored them.
    void cache_put(const char *owner, dns_rdatatype_t type, dns_trust_t trust) {
        dns_fixedname_t f, found;
        dns_fixedname_init(&found);
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(zonedb, &ver);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_find(zonedb, mkname(&f, owner), ver, type, 0, 0, &node,
                              dns_fixedname_name(&found), &rds, &sigs),
                  OMU_R_SUCCESS)
            << owner;
        dns_db_detachnode(zonedb, &node);
        dns_db_closeversion(zonedb, &ver, OMU_FALSE);
        dns_dbnode_t *cnode = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, mkname(&f, owner), OMU_TRUE, &cnode), OMU_R_SUCCESS);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        rds.trust = trust;
        sigs.trust = trust;
        EXPECT_EQ(dns_db_addrdataset(cache, cnode, nullptr, now, &rds, 0, nullptr), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_addrdataset(cache, cnode, nullptr, now, &sigs, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(cache, &cnode);
        dns_rdataset_disassociate(&rds);
        dns_rdataset_disassociate(&sigs);
    }
};

TEST_F(CacheValidationTest, PendingNsSetShownOnlyWhenItVerifies) {
    struct Row {
        const char *what;
        dns_trust_t keytrust;
        bool cd;
        bool ns_shown;
    };
    const Row rows[] = {
        {"secure key: the pending NS set verifies", dns_trust_secure, false, true},
        {"key not secure: the pending NS set is left out", dns_trust_pending_answer, false, false},
        {"key not secure, CD: pending data accepted", dns_trust_pending_answer, true, true},
    };
    ASSERT_NO_FATAL_FAILURE(signed_source_db());
    dns_view_freeze(view);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh cache for each row.
        ASSERT_NO_FATAL_FAILURE(freshcache(&cache));
        cache_put("s.test.", dns_rdatatype_dnskey, r.keytrust);
        cache_put("s.test.", dns_rdatatype_ns, dns_trust_pending_answer);
        cache_put("b.s.test.", dns_rdatatype_a, dns_trust_secure);
        Ask a{"b.s.test.", dns_rdatatype_a};
        a.dnssec = true;
        a.cd = r.cd;
        a.tcp = true;
        qtest::Outcome o = ask(a);
        ASSERT_EQ(o.kind, qtest::Outcome::sent);
        EXPECT_EQ(count_type(o.sections[DNS_SECTION_ANSWER], "A"), 1u);
        EXPECT_EQ(count_type(o.sections[DNS_SECTION_AUTHORITY], "NS"), r.ns_shown ? 1u : 0u);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The additional-section cache: the addresses of an MX exchange are read
// once, served from the cache while the zone's version stands, and read
// again once the zone has a new one.

namespace {

class AcacheTest : public QueryTest {
   public:
    dns_acache_t *acache = nullptr;
    omu_mem_t *mgrmctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    void SetUp() override {
        QueryTest::SetUp();
        ASSERT_EQ(omu_mem_create(0, 0, &mgrmctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mgrmctx, 1, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(dns_acache_create(&acache, mctx, taskmgr, nullptr), OMU_R_SUCCESS);
        dns_acache_attach(acache, &view->acache);
    }
    void TearDown() override {
        // The zones and the view hold the cache too: they go first.
        for (dns_zone_t *z : zones) dns_zone_detach(&z);
        zones.clear();
        if (view != nullptr) dns_view_detach(&view);
        dns_acache_shutdown(acache);
        dns_acache_detach(&acache);
        // Runs the cache's release on its task and waits for it.
        omu_taskmgr_destroy(&taskmgr);
        omu_mem_destroy(&mgrmctx);
        QueryTest::TearDown();
    }
    unsigned int hits() {
        dns_acachestats_t st;
        dns_acache_getstats(acache, &st);
        return st.hits;
    }
};

TEST_F(AcacheTest, AddressesServedFromTheCacheWhileTheVersionStands) {
    std::string file = dir + "/example.db";
    std::ofstream(file) << example_zone;
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_master);
    dns_fixedname_t f;
    ASSERT_EQ(dns_zone_setorigin(zone, mkname(&f, "example.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), OMU_R_SUCCESS);
    dns_zone_setacache(zone, acache);
    ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    zones.push_back(zone);
    dns_view_freeze(view);

    const Lines want = {"ns1.example. 300 IN A 192.0.2.1", "mail.example. 300 IN A 192.0.2.2",
                        "mail.example. 300 IN AAAA 2001:db8::2"};
    qtest::Outcome o = ask({"example.", dns_rdatatype_mx});
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL], want);
    unsigned int before = hits();
    o = ask({"example.", dns_rdatatype_mx});
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL], want);
    EXPECT_GT(hits(), before) << "the second answer reads the cache";

    // A new version of the same database (as an update makes it): the
    // cached addresses belong to the old version and are not served.
    {
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(db, mkname(&f, "mail.example."), OMU_FALSE, &node),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_deleterdataset(db, node, ver, dns_rdatatype_aaaa, 0), OMU_R_SUCCESS);
        dns_db_detachnode(db, &node);
        dns_db_closeversion(db, &ver, OMU_TRUE);
        dns_db_detach(&db);
    }
    o = ask({"example.", dns_rdatatype_mx});
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL],
              (Lines{"ns1.example. 300 IN A 192.0.2.1", "mail.example. 300 IN A 192.0.2.2"}));

    // A new database for the zone (a reload): read afresh as well.
    std::string changed = example_zone;
    changed.replace(changed.find("1 3600 900"), 10, "2 3600 900");
    changed.replace(changed.find("192.0.2.2"), 9, "192.0.2.22");
    std::ofstream(file) << changed;
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    o = ask({"example.", dns_rdatatype_mx});
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL].count("mail.example. 300 IN A 192.0.2.22"), 1u);
    EXPECT_EQ(o.sections[DNS_SECTION_ADDITIONAL].count("mail.example. 300 IN A 192.0.2.2"), 0u);
}

}  // namespace

namespace {

TEST_F(QueryTest, ViewSettingsShapeTheAnswer) {
    standard_view();
    // check-names for responses: a name no host may own is refused.
    view->checknames = OMU_TRUE;
    qtest::Outcome o = ask({"bad_name.example.", dns_rdatatype_a});
    EXPECT_EQ(o.kind, qtest::Outcome::error);
    EXPECT_EQ(o.result, DNS_R_REFUSED);
    ASSERT_FALSE(S.logs.empty());
    EXPECT_EQ(S.logs.back(), "check-names failure bad_name.example/A/IN");
    view->checknames = OMU_FALSE;

    // zero-no-soa-ttl: an SOA question's negative answer carries TTL 0.
    dns_zone_setzeronosoattl(zones[0], OMU_TRUE);
    o = ask({"nope.example.", dns_rdatatype_soa});
    EXPECT_EQ(o.rcode, QRCODE_NXDOMAIN);
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY],
              Lines{"example. 0 IN SOA ns1.example. hostmaster.example. 1 3600 900 604800 120"});
    // ... and only an SOA question.
    o = ask({"nope.example.", dns_rdatatype_a});
    EXPECT_EQ(o.sections[DNS_SECTION_AUTHORITY], example_soa);
}

TEST_F(RecursionTest, NoCacheUseMeansNoCacheAndNoRecursion) {
    view->additionalfromcache = OMU_FALSE;
    dns_view_freeze(view);
    Client cl;
    EXPECT_FALSE(start(cl, "cached.test."));
    EXPECT_EQ(S.outcome.kind, qtest::Outcome::error);
    EXPECT_EQ(S.outcome.result, DNS_R_REFUSED);
    EXPECT_TRUE(S.fetches.empty());
    EXPECT_EQ(S.counters[dns_nsstatscounter_recursrej], 1u);
    end(cl);
}

}  // namespace

// ---------------------------------------------------------------------------
// The zone choice's suffix test against the library's, for names with and
// without label offsets: names in the origin's case take the word compare,
// the rest the library's folded test.

namespace {

namespace {

// The name of an absolute text, in the fixed name given.
dns_name_t *mkname(dns_fixedname_t *f, const char *text) {
    dns_fixedname_init(f);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), unsigned(strlen(text)));
    omu_buffer_add(&b, unsigned(strlen(text)));
    EXPECT_EQ(dns_name_fromtext(dns_fixedname_name(f), &b, dns_rootname, 0, nullptr),
              OMU_R_SUCCESS)
        << text;
    return dns_fixedname_name(f);
}

}  // namespace

TEST(QueryAtOrBelow, AgreesWithTheLibrarysSubdomainTest) {
    struct Case {
        const char *name;
        const char *origin;
        bool below;
    };
    const Case cases[] = {
        {"example.", "example.", true},
        {"h1.example.", "example.", true},
        {"a.b.c.example.", "example.", true},
        {"H1.EXAMPLE.", "example.", true},
        {"h1.example.", "EXAMPLE.", true},
        {"h1.eXample.", "example.", true},
        {"xexample.", "example.", false},
        {"example.com.", "example.", false},
        {"h1.examplf.", "example.", false},
        {"h1.fxample.", "example.", false},
        {"ab.example.", "b.example.", false},
        {"a.b.example.", "b.example.", true},
        {"example.", "h1.example.", false},
        {"a.com.", "com.", true},
        {"a.con.", "com.", false},
        {"a.COM.", "com.", true},
        {"com.", "a.com.", false},
        {".", ".", true},
        {"x.", ".", true},
        {"x.abcdef.", "abcdef.", true},
        {"x.abcdeg.", "abcdef.", false},
        {"x.abcdEF.", "abcdef.", true},
        {"a.zone-name-of-more-than-sixteen-bytes.example.",
         "zone-name-of-more-than-sixteen-bytes.example.", true},
        {"a.zone-name-of-more-than-sixteen-bytez.example.",
         "zone-name-of-more-than-sixteen-bytes.example.", false},
        {"a.zone-name-of-more-than-sixteen-bytes.examplf.",
         "zone-name-of-more-than-sixteen-bytes.example.", false},
        {"a.zone-name-of-more-than-sixteen-BYTES.example.",
         "zone-name-of-more-than-sixteen-bytes.example.", true},
    };
    for (const Case &c : cases) {
        dns_fixedname_t fn, fo;
        const dns_name_t *name = mkname(&fn, c.name);
        const dns_name_t *origin = mkname(&fo, c.origin);
        // The same name without its label offsets.
        dns_name_t bare;
        dns_name_init(&bare, nullptr);
        dns_name_clone(name, &bare);
        ASSERT_EQ(bare.offsets, nullptr);
        const bool general = dns_name_issubdomain(name, origin) != OMU_FALSE;
        EXPECT_EQ(general, c.below) << c.name << " in " << c.origin;
        EXPECT_EQ(query_atorbelow(name, origin), general) << c.name << " in " << c.origin;
        EXPECT_EQ(query_atorbelow(&bare, origin), general)
            << c.name << " in " << c.origin << " without offsets";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The additional data's duplicate checks against the message's own search:
// each section's name found for a name, and whether a set of a type is
// there (with the additional section's name of that owner), for names of
// one length and head, of one length and another count of labels, in
// another case, bytes that differ only in bit 0x20 but are no letters, and
// a section that holds one name twice.

namespace {

TEST(QueryHeldNames, AgreeWithTheMessagesSearch) {
    struct Owner {
        dns_section_t section;
        const char *name;
        std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> sets;  // type, covers
    };
    constexpr dns_rdatatype_t a = dns_rdatatype_a, aaaa = dns_rdatatype_aaaa, ns = dns_rdatatype_ns,
                              sig = dns_rdatatype_rrsig;
    const std::vector<std::vector<Owner>> layouts = {
        {},
        {{DNS_SECTION_ANSWER, "h12.example.", {{a, 0}}},
         {DNS_SECTION_AUTHORITY, "example.", {{ns, 0}}},
         {DNS_SECTION_ADDITIONAL, "ns1.example.", {{a, 0}}}},
        {{DNS_SECTION_ANSWER, "ns1.example.", {{a, 0}, {sig, a}}},
         {DNS_SECTION_AUTHORITY, "example.", {{ns, 0}, {sig, ns}}},
         {DNS_SECTION_ADDITIONAL, "NS1.Example.", {{aaaa, 0}}},
         {DNS_SECTION_ADDITIONAL, "mail.example.", {{sig, a}}}},
        {{DNS_SECTION_ANSWER, "abcdefgh1.example.", {{a, 0}}},
         {DNS_SECTION_ANSWER, "abcdefgh2.example.", {{aaaa, 0}}},
         {DNS_SECTION_AUTHORITY, "abc.", {{a, 0}}},
         {DNS_SECTION_ADDITIONAL, "abcdefgh1.example.", {{aaaa, 0}}},
         {DNS_SECTION_ADDITIONAL, "a.b.", {{aaaa, 0}}}},
        {{DNS_SECTION_ADDITIONAL, "x.example.", {{a, 0}}},
         {DNS_SECTION_ADDITIONAL, "X.example.", {{aaaa, 0}}},
         {DNS_SECTION_ADDITIONAL, "a\\064bcdefgh.", {{a, 0}}},
         {DNS_SECTION_ANSWER, "a\\096bcdefgh.", {{aaaa, 0}}}},
    };
    const char *const probes[] = {
        "h12.example.", "H12.EXAMPLE.", "h13.example.", "ns1.example.", "NS1.EXAMPLE.",
        "ns2.example.", "mail.example.", "example.", "EXAMPLE.", "abcdefgh1.example.",
        "ABCDEFGH2.example.", "abcdefgh3.example.", "abc.", "a.b.", "x.example.",
        "a\\064bcdefgh.", "a\\096bcdefgh.", "A\\064BCDEFGH.", ".", "nx.example.",
    };
    const dns_rdatatype_t types[] = {a, aaaa, ns, dns_rdatatype_mx};

    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
    // The general search: the duplicate check as the message's search
    // answers it, section by section.
    auto general = [msg](dns_name_t *name, dns_rdatatype_t type, dns_name_t **mnamep) {
        for (dns_section_t s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
            dns_name_t *mname = nullptr;
            omu_result_t result = dns_message_findname(msg, s, name, type, 0, &mname, nullptr);
            if (result == OMU_R_SUCCESS) return true;
            if (result == DNS_R_NXRRSET && s == DNS_SECTION_ADDITIONAL && mname != name)
                *mnamep = mname;
        }
        return false;
    };

    unsigned int found = 0, duplicates = 0, others = 0;
    for (size_t l = 0; l < layouts.size(); l++) {
        const std::vector<Owner> &layout = layouts[l];
        // The names and sets are the test's own, linked into the message's
        // sections for the searches and taken out again before it goes.
        std::vector<dns_fixedname_t> names(layout.size());
        std::vector<std::vector<dns_rdataset_t>> sets(layout.size());
        for (size_t i = 0; i < layout.size(); i++) {
            dns_name_t *n = mkname(&names[i], layout[i].name);
            sets[i].resize(layout[i].sets.size());
            for (size_t k = 0; k < sets[i].size(); k++) {
                dns_rdataset_init(&sets[i][k]);
                sets[i][k].type = layout[i].sets[k].first;
                sets[i][k].covers = layout[i].sets[k].second;
                OMU_LIST_APPEND(n->list, &sets[i][k], link);
            }
            OMU_LIST_APPEND(msg->sections[layout[i].section], n, link);
        }
        std::vector<dns_name_t *> asked;
        std::vector<dns_fixedname_t> probenames(std::size(probes));
        for (size_t p = 0; p < std::size(probes); p++)
            asked.push_back(mkname(&probenames[p], probes[p]));
        // The message's own names asked too: an additional name is then
        // not its own other name.
        for (dns_fixedname_t &f : names) asked.push_back(dns_fixedname_name(&f));
        for (dns_name_t *name : asked) {
            char text[DNS_NAME_FORMATSIZE];
            dns_name_format(name, text, sizeof(text));
            const std::string where = "layout " + std::to_string(l) + ", " + text;
            query_heldnames held;
            query_findheld(msg, name, &held);
            for (dns_section_t s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
                dns_name_t *mname = nullptr;
                (void)dns_message_findname(msg, s, name, dns_rdatatype_any, 0, &mname, nullptr);
                EXPECT_EQ(query_heldin(msg, s, name), mname) << where << ", section " << s;
                EXPECT_EQ(held.names[s - DNS_SECTION_ANSWER], mname) << where << ", section " << s;
                if (mname != nullptr) found++;
            }
            for (dns_rdatatype_t type : types) {
                dns_name_t *want = nullptr, *got = nullptr;
                const bool dup = general(name, type, &want);
                EXPECT_EQ(query_heldtype(&held, name, type, &got), dup)
                    << where << ", type " << type;
                EXPECT_EQ(got, want) << where << ", type " << type;
                if (dup) duplicates++;
                if (want != nullptr) others++;
            }
        }
        for (size_t i = 0; i < layout.size(); i++) {
            dns_name_t *n = dns_fixedname_name(&names[i]);
            OMU_LIST_UNLINK(msg->sections[layout[i].section], n, link);
            for (dns_rdataset_t &r : sets[i]) OMU_LIST_UNLINK(n->list, &r, link);
        }
    }
    // The table reaches every outcome.
    EXPECT_GT(found, 0u);
    EXPECT_GT(duplicates, 0u);
    EXPECT_GT(others, 0u);
    dns_message_destroy(&msg);
    omu_mem_destroy(&mctx);
}

}  // namespace
