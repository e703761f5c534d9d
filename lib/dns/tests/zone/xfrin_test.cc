// The transfer's response handling without a connection: response streams
// fed to a transfer context, and what the zone and its journal hold
// afterwards (full and incremental transfers, the fallback to SOA then
// AXFR, and the faults a primary can send).
#include <dns/journal.h>
#include <dns/rdataset.h>
#include <dns/xfrin.h>
#include <dst/dst.h>

#include <optional>
#include <vector>

#include "zone/xfrin_p.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t T_A = 1, T_NS = 2, T_SOA = 6, T_DNSKEY = 48, T_IXFR = 251, T_AXFR = 252;
constexpr uint16_t C_IN = 1, C_CH = 3;

void put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
// "www" is taken relative to "example."; a name ending in '.' is absolute.
Bytes wname(std::string n) {
    if (n == "@") n = "example.";
    if (n.back() != '.') n += ".example.";
    Bytes b;
    size_t start = 0;
    while (start < n.size()) {
        size_t dot = n.find('.', start);
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

struct RR {
    std::string owner;
    uint16_t type;
    Bytes rdata;
    uint16_t rdclass = C_IN;
};
RR soa(uint32_t serial) {
    Bytes r = wname("ns1");
    Bytes h = wname("hostmaster");
    r.insert(r.end(), h.begin(), h.end());
    put32(r, serial);
    for (uint32_t v : {3600u, 900u, 604800u, 300u}) put32(r, v);
    return {"@", T_SOA, r};
}
RR a(const std::string &owner, uint8_t last) { return {owner, T_A, {192, 0, 2, last}}; }
RR ns(const std::string &owner, const std::string &target) { return {owner, T_NS, wname(target)}; }

// Which id a message carries: the transfer's current one, or another.
constexpr int CURRENT_ID = -1;

struct Msg {
    std::vector<RR> answer;
    int id = CURRENT_ID;
    uint8_t rcode = 0;
    bool aa = true;
    uint16_t qtype = 0;  // 0: the request's
};

Bytes wire(const Msg &m, uint16_t id, uint16_t qtype) {
    Bytes b;
    put16(b, id);
    put16(b, 0x8000u | (m.aa ? 0x0400u : 0) | m.rcode);
    put16(b, 1);
    put16(b, static_cast<uint32_t>(m.answer.size()));
    put16(b, 0);
    put16(b, 0);
    Bytes q = wname("@");
    b.insert(b.end(), q.begin(), q.end());
    put16(b, m.qtype != 0 ? m.qtype : qtype);
    put16(b, C_IN);
    for (const RR &rr : m.answer) {
        Bytes o = wname(rr.owner);
        b.insert(b.end(), o.begin(), o.end());
        put16(b, rr.type);
        put16(b, rr.rdclass);
        put32(b, 300);
        put16(b, static_cast<uint32_t>(rr.rdata.size()));
        b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
    }
    return b;
}

std::optional<omu_result_t> done_result;
void record_done(dns_zone_t *, omu_result_t result) {
    EXPECT_FALSE(done_result.has_value()) << "done called twice";
    done_result = result;
}

class XfrinFeedTest : public ZoneTest {
   protected:
    static inline omu_mem_t *dstmctx = nullptr;
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    dns_zone_t *zone = nullptr;
    dns_xfrin_ctx_t *xfr = nullptr;

    void TearDown() override {
        if (xfr != nullptr) dns_xfrin_detach(&xfr);
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }

    // A secondary "example." at `serial` (0: no data) with its journal.
    void make(uint32_t serial) {
        if (zone != nullptr) dns_zone_detach(&zone);
        unlink(path("example.db").c_str());
        unlink(path("example.db.jnl").c_str());
        zone = make_zone(dns_zone_slave);
        if (serial != 0) {
            zonetest::spit(path("example.db"), zonetest::zone_text(serial));
            ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        }
    }

    // Feeds the messages; each message's id is the transfer's current one
    // unless it names another. Returns how many were fed before it ended.
    size_t run(dns_rdatatype_t type, const std::vector<Msg> &msgs) {
        done_result.reset();
        EXPECT_EQ(dns__xfrin_createfeed(zone, type, nullptr, mctx, record_done, &xfr),
                  OMU_R_SUCCESS);
        size_t fed = 0;
        omu_boolean_t ended = false;
        for (const Msg &m : msgs) {
            if (ended) break;
            uint16_t id = m.id == CURRENT_ID ? dns__xfrin_id(xfr) : static_cast<uint16_t>(m.id);
            // The question of a response follows the request in force.
            omu_region_t req;
            dns__xfrin_request(xfr, &req);
            uint16_t qtype = 0;
            if (req.length >= 12 + 13 + 4) {
                size_t at = 12;
                while (at < req.length && req.base[at] != 0) at += req.base[at] + 1;
                qtype = static_cast<uint16_t>(req.base[at + 1] << 8 | req.base[at + 2]);
            }
            Bytes b = wire(m, id, qtype);
            dns__xfrin_feed(xfr, b.data(), static_cast<unsigned int>(b.size()), &ended);
            fed++;
        }
        if (!ended) dns_xfrin_shutdown(xfr);
        dns_xfrin_detach(&xfr);
        return fed;
    }

    omu_uint32_t serial() { return dns_zone_getserial(zone); }

    bool has_a(const char *owner) {
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != OMU_R_SUCCESS) return false;
        dns_dbnode_t *node = nullptr;
        bool found = false;
        if (dns_db_findnode(db, name(owner), false, &node) == OMU_R_SUCCESS) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            found = dns_db_findrdataset(db, node, nullptr, T_A, 0, 0, &rds, nullptr) ==
                    OMU_R_SUCCESS;
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
            dns_db_detachnode(db, &node);
        }
        dns_db_detach(&db);
        return found;
    }

    // The journal's serials: first, last, and whether `mid` is a
    // transaction boundary.
    struct Journal {
        bool exists = false;
        omu_uint32_t first = 0, last = 0;
        bool boundary = false;
    };
    Journal journal(omu_uint32_t mid) {
        Journal r;
        dns_journal_t *j = nullptr;
        if (dns_journal_open(mctx, path("example.db.jnl").c_str(), false, &j) != OMU_R_SUCCESS) {
            return r;
        }
        r.exists = true;
        r.first = dns_journal_first_serial(j);
        r.last = dns_journal_last_serial(j);
        r.boundary = dns_journal_iter_init(j, r.first, mid) == OMU_R_SUCCESS;
        dns_journal_destroy(&j);
        return r;
    }
};

struct Row {
    const char *what;
    uint32_t serial;            // of the zone before
    dns_rdatatype_t type;       // request
    std::vector<Msg> msgs;
    omu_result_t result;        // given to done
    uint32_t after;             // zone serial afterwards
    const char *present;        // an A owner that must be there, or null
};

// The full transfer of serial s with www.
std::vector<RR> full(uint32_t s) { return {soa(s), ns("@", "ns1"), a("ns1", 1), a("www", 80), soa(s)}; }

TEST_F(XfrinFeedTest, ResponseStreamsEndAsTheyMust) {
    const uint32_t half = 0x80000000u;
    std::vector<Row> rows = {
        {"axfr in one message", 1, T_AXFR, {{full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"axfr over two messages, later id free",
         1, T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1)}}, {{a("www", 80), soa(5)}, 4711}},
         OMU_R_SUCCESS, 5, "www.example."},
        {"axfr into a zone without data", 0, T_AXFR, {{full(5)}}, OMU_R_SUCCESS, 5,
         "www.example."},
        {"wrong id on the first message", 1, T_AXFR, {{full(5), 4711}}, DNS_R_UNEXPECTEDID, 1,
         nullptr},
        {"refused", 1, T_AXFR, {{{}, CURRENT_ID, 5}}, DNS_R_REFUSED, 1, nullptr},
        {"first record not an SOA", 1, T_AXFR, {{{a("www", 80), soa(5)}}}, DNS_R_FORMERR, 1,
         nullptr},
        {"foreign class DNSKEY", 1, T_AXFR,
         {{{soa(5), ns("@", "ns1"), {"@", T_DNSKEY, {1, 0, 3, 8, 1, 2, 3, 4}, C_CH}, soa(5)}}},
         DNS_R_FORMERR, 1, nullptr},
        {"data after the end", 1, T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1), soa(5), a("evil", 66)}}}, DNS_R_EXTRADATA, 1,
         nullptr},
        {"stream cut before the closing SOA", 1, T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1), a("www", 80)}}}, OMU_R_CANCELED, 1, nullptr},
        {"a new zone without NS records", 1, T_AXFR, {{{soa(5), a("www", 80), soa(5)}}},
         DNS_R_BADZONE, 1, nullptr},
        {"ixfr up to date", 3, T_IXFR, {{{soa(3)}}}, DNS_R_UPTODATE, 3, nullptr},
        {"ixfr answered in full", 1, T_IXFR, {{full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"ixfr empty answer: SOA query then AXFR", 1, T_IXFR,
         {{{}}, {{soa(5)}}, {full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"ixfr NOTIMP: SOA query then AXFR", 1, T_IXFR,
         {{{}, CURRENT_ID, 4}, {{soa(5)}}, {full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"ixfr wrong id: SOA query finds nothing newer", 1, T_IXFR,
         {{{soa(5)}, 4711}, {{soa(1)}}}, DNS_R_UPTODATE, 1, nullptr},
        {"soa query without AA", 1, T_SOA, {{{soa(5)}, CURRENT_ID, 0, false}},
         DNS_R_NOTAUTHORITATIVE, 1, nullptr},
        {"soa query answered with another type", 1, T_SOA, {{{a("www", 80)}}}, DNS_R_FORMERR, 1,
         nullptr},
        // RFC 1982: 2^31 ahead is not newer, 2^31 - 1 ahead is.
        {"serial 2^31 ahead is not newer", 1, T_IXFR, {{{soa(1 + half)}}}, DNS_R_UPTODATE, 1,
         nullptr},
        {"serial 2^31 - 1 ahead is newer", 1, T_IXFR, {{full(half)}}, OMU_R_SUCCESS, half,
         "www.example."},
        {"ixfr wildcard NS added", 1, T_IXFR,
         {{{soa(2), soa(1), soa(2), ns("*", "ns1"), soa(2)}}}, DNS_R_BADIXFR, 1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        make(row.serial);
        marklog();
        run(row.type, row.msgs);
        ASSERT_TRUE(done_result.has_value());
        EXPECT_EQ(*done_result, row.result) << omu_result_totext(*done_result) << "\n" << logged();
        EXPECT_EQ(serial(), row.after);
        if (row.present != nullptr) {
            EXPECT_TRUE(has_a(row.present));
        }
        EXPECT_FALSE(has_a("evil.example."));
        // Every ended transfer reports its statistics, failed ones too.
        EXPECT_NE(logged().find("Transfer completed:"), std::string::npos);
    }
}

TEST_F(XfrinFeedTest, EachIxfrSequenceIsOneVersionAndOneJournalTransaction) {
    make(1);
    // 1 -> 2 -> 3 in one message: the SOA 2 that ends the first additions
    // opens the second sequence.
    run(T_IXFR, {{{soa(3), soa(1), a("ns1", 1), soa(2), a("ns1", 2), soa(2), soa(3),
                   a("www", 80), soa(3)}}});
    ASSERT_TRUE(done_result.has_value());
    EXPECT_EQ(*done_result, OMU_R_SUCCESS) << logged();
    EXPECT_EQ(serial(), 3u);
    EXPECT_TRUE(has_a("www.example."));
    Journal j = journal(2);
    EXPECT_TRUE(j.exists);
    EXPECT_EQ(j.first, 1u);
    EXPECT_EQ(j.last, 3u);
    EXPECT_TRUE(j.boundary);
}

TEST_F(XfrinFeedTest, SequencesCommittedBeforeAFailureStay) {
    // RFC 1995: what was committed stays; the zone hears "IXFR failed",
    // which makes its next attempt a full transfer.
    struct Case {
        const char *what;
        std::vector<Msg> msgs;
    };
    std::vector<Case> cases = {
        {"out of sync", {{{soa(4), soa(1), soa(2), a("www", 80), soa(2), soa(3), a("x", 9),
                           soa(9)}}}},
        {"cut after the first sequence",
         {{{soa(4), soa(1), soa(2), a("www", 80), soa(2), soa(3), a("x", 9)}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(1);
        run(T_IXFR, c.msgs);
        ASSERT_TRUE(done_result.has_value());
        EXPECT_EQ(*done_result, DNS_R_BADIXFR);
        EXPECT_EQ(serial(), 2u);
        EXPECT_TRUE(has_a("www.example."));
        EXPECT_FALSE(has_a("x.example."));
        Journal j = journal(2);
        EXPECT_EQ(j.first, 1u);
        EXPECT_EQ(j.last, 2u);
    }
}

TEST_F(XfrinFeedTest, IxfrOutOfSyncNamesBothSerials) {
    make(1);
    marklog();
    run(T_IXFR, {{{soa(3), soa(1), soa(2), a("www", 80), soa(7)}}});
    ASSERT_TRUE(done_result.has_value());
    EXPECT_EQ(*done_result, DNS_R_BADIXFR);
    EXPECT_NE(logged().find("IXFR out of sync: expected serial 2, got 7"), std::string::npos)
        << logged();
    EXPECT_EQ(serial(), 1u);
}

TEST_F(XfrinFeedTest, ARequestWithTheLongestNamesStillFits) {
    // Four labels of 63 and one of 61: 255 bytes on the wire.
    std::string l63(63, 'a'), l61(61, 'b');
    std::string origin = l63 + "." + l63 + "." + l63 + "." + l61 + ".";
    std::string text = "$ORIGIN " + origin + "\n$TTL 300\n@ SOA @ @ 1 3600 900 604800 300\n" +
                       "  NS @\n@ A 192.0.2.1\n";
    zonetest::spit(path("long.db"), text);
    zone = make_zone(dns_zone_slave, "long.db", origin.c_str());
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    dns_tsigkey_t *key = nullptr;
    unsigned char secret[64] = {1, 2, 3};
    ASSERT_EQ(dns_tsigkey_create(name(origin.c_str()), dns_tsig_hmacsha512_name, secret,
                                 sizeof(secret), OMU_FALSE, nullptr, 0, 0, mctx, nullptr, &key),
              OMU_R_SUCCESS);
    done_result.reset();
    ASSERT_EQ(dns__xfrin_createfeed(zone, T_IXFR, key, mctx, record_done, &xfr), OMU_R_SUCCESS);
    EXPECT_FALSE(done_result.has_value()) << omu_result_totext(*done_result);
    omu_region_t req;
    dns__xfrin_request(xfr, &req);
    EXPECT_GT(req.length, 512u);
    dns_xfrin_shutdown(xfr);
    dns_xfrin_detach(&xfr);
    dns_tsigkey_detach(&key);
}

}  // namespace
