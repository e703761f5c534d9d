// The transfer's response handling without a connection: response streams
// fed to a transfer context, and what the zone and its journal hold
// afterwards (full and incremental transfers, the fallback to SOA then
// AXFR, and the faults a primary can send).
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>
#include <dns/xfrin.h>
#include <dst/dst.h>
#include <openssl/evp.h>
#include <time.h>

#include <optional>
#include <vector>

#include "zone/xfrin_p.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

using Bytes = std::vector<uint8_t>;

// Renders DNS responses octet by octet from short record lists, feeds them to a transfer context,
// and compares the result, serial, A records and journal left behind with what each stream should
// leave. The fixture's run() creates the context, gives each message the id and question type of
// the request in force, and stops once the transfer has ended. The done callback is a plain
// function, so its result travels through a global that must be reset before each new context. The
// tests with a key create and feed the context by hand, and the signed streams come from a signer
// that carries the MAC chain from message to message.
constexpr uint16_t T_A = 1, T_NS = 2, T_SOA = 6, T_DNSKEY = 48, T_IXFR = 251, T_AXFR = 252;
constexpr uint16_t C_IN = 1, C_CH = 3;

// Network byte order; bits above the low 16 are dropped without notice, so counts and lengths
// passed here must stay below 65536.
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
    // The root needs its own case: the loop below would write a zero length for the empty label
    // and the final terminator after it, two octets instead of one.
    if (n == ".") return {0};
    if (n == "@") n = "example.";
    if (n.back() != '.') n += ".example.";
    Bytes b;
    size_t start = 0;
    while (start < n.size()) {
        size_t dot = n.find('.', start);
        // The length goes out as one octet without a check, so labels must keep to the DNS limit
        // of 63.
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// rdata is already in wire form; its length is worked out when the message is rendered. The class
// comes last with a default, so that only a record of a foreign class has to name one.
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
    // Refresh, retry, expire and minimum, in the order the SOA format requires after the serial.
    for (uint32_t v : {3600u, 900u, 604800u, 300u}) put32(r, v);
    return {"@", T_SOA, r};
}
RR soa_at(const std::string &owner, uint32_t serial) {
    RR r = soa(serial);
    r.owner = owner;
    return r;
}
RR a(const std::string &owner, uint8_t last) {
    return {owner, T_A, {192, 0, 2, last}};
}
RR ns(const std::string &owner, const std::string &target) {
    return {owner, T_NS, wname(target)};
}

// Which id a message carries: the transfer's current one, or another.
constexpr int CURRENT_ID = -1;

// The id is an int so that -1 lies outside the 16-bit range and cannot match a real id. Rows set
// the fields by position: {{}, CURRENT_ID, 5} is an empty answer with rcode 5.
struct Msg {
    std::vector<RR> answer;
    int id = CURRENT_ID;
    uint8_t rcode = 0;
    bool aa = true;
    uint16_t qtype = 0;  // 0: the request's
};

// Writes a 12-octet header, one question for the apex and the answers, with names uncompressed.
// Authority and additional counts are zero; signing raises the latter afterwards.
Bytes wire(const Msg &m, uint16_t id, uint16_t qtype) {
    Bytes b;
    put16(b, id);
    // 0x8000 marks a response and 0x0400 an authoritative one, with the rcode in the low four
    // bits: a refusal with AA gives 0x8405.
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
    // Holds only if the result was reset before the transfer began; a second call for the same
    // transfer then fails here.
    EXPECT_FALSE(done_result.has_value()) << "done called twice";
    done_result = result;
}

class XfrinFeedTest : public ZoneTest {
   protected:
    // Shared by the whole suite, because the crypto library is set up once and outlives the memory
    // context of a single test.
    static inline omu_mem_t *dstmctx = nullptr;
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        // The library goes first, since it was set up with the memory context destroyed next.
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    dns_zone_t *zone = nullptr;
    dns_xfrin_ctx_t *xfr = nullptr;

    void TearDown() override {
        // Still set only when a test returned early, for instance at a failed assertion; the
        // normal paths detach it themselves. The transfer goes before its zone, and both before
        // the base class tears down.
        if (xfr != nullptr) dns_xfrin_detach(&xfr);
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }

    // A secondary "example." at `serial` (0: no data) with its journal.
    void make(uint32_t serial) {
        if (zone != nullptr) dns_zone_detach(&zone);
        // Tables call this once per row, so the master file and journal of the row before must go,
        // or the zone would start from their state. On the first call there is nothing to remove
        // and the failure is ignored.
        unlink(path("example.db").c_str());
        unlink(path("example.db.jnl").c_str());
        zone = make_zone(dns_zone_slave);
        if (serial != 0) {
            zonetest::spit(path("example.db"), zonetest::zone_text(serial));
            // A failed assertion here returns from this helper only, not from the test that called
            // it.
            ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        }
    }

    // Feeds the messages; each message's id is the transfer's current one
    // unless it names another. Returns how many were fed before it ended.
    size_t run(dns_rdatatype_t type, const std::vector<Msg> &msgs) {
        // Must come before the context is created, so that a result reported during creation is
        // kept and an old one is not taken for a second call.
        done_result.reset();
        EXPECT_EQ(dns__xfrin_createfeed(zone, type, nullptr, mctx, record_done, &xfr),
                  OMU_R_SUCCESS);
        size_t fed = 0;
        omu_boolean_t ended = false;
        for (const Msg &m : msgs) {
            if (ended) break;
            // Read again for each message: after a fallback a new request is in force, and its id
            // may differ from the one before.
            uint16_t id = m.id == CURRENT_ID ? dns__xfrin_id(xfr) : static_cast<uint16_t>(m.id);
            // The question of a response follows the request in force.
            omu_region_t req;
            dns__xfrin_request(xfr, &req);
            uint16_t qtype = 0;
            if (req.length >= 12 + 13 + 4) {
                // The question starts after the 12-octet header. For "example." the loop moves
                // from 12 to 20, where the zero octet ends the name, and the type is read from
                // octets 21 and 22.
                size_t at = 12;
                while (at < req.length && req.base[at] != 0) at += req.base[at] + 1;
                qtype = static_cast<uint16_t>(req.base[at + 1] << 8 | req.base[at + 2]);
            }
            Bytes b = wire(m, id, qtype);
            dns__xfrin_feed(xfr, b.data(), static_cast<unsigned int>(b.size()), &ended);
            fed++;
        }
        // A stream that runs out without ending the transfer is shut down, which must still
        // produce a result: an AXFR cut short expects OMU_R_CANCELED, an IXFR cut inside a
        // sequence DNS_R_BADIXFR.
        if (!ended) dns_xfrin_shutdown(xfr);
        dns_xfrin_detach(&xfr);
        return fed;
    }

    omu_uint32_t serial() { return dns_zone_getserial(zone); }

    bool has_a(const char *owner) {
        dns_db_t *db = nullptr;
        // A zone without a database counts as not having the record, so a false result alone does
        // not show that the zone is loaded.
        if (dns_zone_getdb(zone, &db) != OMU_R_SUCCESS) return false;
        dns_dbnode_t *node = nullptr;
        bool found = false;
        // The node is looked up without being created, so the check does not change the database
        // it inspects.
        if (dns_db_findnode(db, name(owner), false, &node) == OMU_R_SUCCESS) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            // Looks only at this node in the current version, so a wildcard cannot stand in for a
            // missing owner.
            found =
                dns_db_findrdataset(db, node, nullptr, T_A, 0, 0, &rds, nullptr) == OMU_R_SUCCESS;
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
            // Reference order matters: the rdataset is released first, then the node, then the
            // database they belong to.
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
        // Opened without write access. If that fails, the caller gets exists false and zero
        // serials, not a test failure.
        if (dns_journal_open(mctx, path("example.db.jnl").c_str(), false, &j) != OMU_R_SUCCESS) {
            return r;
        }
        r.exists = true;
        r.first = dns_journal_first_serial(j);
        r.last = dns_journal_last_serial(j);
        // Iteration can only stop where a transaction ends. With 1 to 2 and 2 to 3 stored
        // separately, asking for 1 to 2 works; with a single transaction from 1 to 3 it does not.
        r.boundary = dns_journal_iter_init(j, r.first, mid) == OMU_R_SUCCESS;
        dns_journal_destroy(&j);
        return r;
    }
};

// In the table below, a result other than success goes with an after equal to serial: a transfer
// that fails or finds nothing newer leaves the zone as it was.
struct Row {
    const char *what;
    uint32_t serial;       // of the zone before
    dns_rdatatype_t type;  // request
    std::vector<Msg> msgs;
    omu_result_t result;  // given to done
    uint32_t after;       // zone serial afterwards
    const char *present;  // an A owner that must be there, or null
};

// The full transfer of serial s with www.
std::vector<RR> full(uint32_t s) {
    // The same SOA opens and closes the transfer. The NS record is needed too, since a new zone
    // without one is refused with DNS_R_BADZONE.
    return {soa(s), ns("@", "ns1"), a("ns1", 1), a("www", 80), soa(s)};
}

TEST_F(XfrinFeedTest, ResponseStreamsEndAsTheyMust) {
    // Serials compare by their difference as a signed 32-bit number. From 1 to 1 + half it is
    // 0x80000000, which is negative; from 1 to half it is 0x7fffffff, the largest step that still
    // counts as newer.
    const uint32_t half = 0x80000000u;
    // A wrong id ends an AXFR at once but makes an IXFR fall back, so those rows differ. After the
    // fallback the second message answers the SOA query: serial 5 against 1 leads on to the AXFR
    // in the third, while serial 1 ends the transfer as up to date.
    std::vector<Row> rows = {
        {"axfr in one message", 1, T_AXFR, {{full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"axfr over two messages, later id free",
         1,
         T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1)}}, {{a("www", 80), soa(5)}, 4711}},
         OMU_R_SUCCESS,
         5,
         "www.example."},
        {"axfr into a zone without data", 0, T_AXFR, {{full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"wrong id on the first message",
         1,
         T_AXFR,
         {{full(5), 4711}},
         DNS_R_UNEXPECTEDID,
         1,
         nullptr},
        {"refused", 1, T_AXFR, {{{}, CURRENT_ID, 5}}, DNS_R_REFUSED, 1, nullptr},
        {"first record not an SOA",
         1,
         T_AXFR,
         {{{a("www", 80), soa(5)}}},
         DNS_R_FORMERR,
         1,
         nullptr},
        {"foreign class DNSKEY",
         1,
         T_AXFR,
         {{{soa(5), ns("@", "ns1"), {"@", T_DNSKEY, {1, 0, 3, 8, 1, 2, 3, 4}, C_CH}, soa(5)}}},
         DNS_R_FORMERR,
         1,
         nullptr},
        {"data after the end",
         1,
         T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1), soa(5), a("evil", 66)}}},
         DNS_R_EXTRADATA,
         1,
         nullptr},
        {"stream cut before the closing SOA",
         1,
         T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1), a("www", 80)}}},
         OMU_R_CANCELED,
         1,
         nullptr},
        {"a new zone without NS records",
         1,
         T_AXFR,
         {{{soa(5), a("www", 80), soa(5)}}},
         DNS_R_BADZONE,
         1,
         nullptr},
        {"ixfr up to date", 3, T_IXFR, {{{soa(3)}}}, DNS_R_UPTODATE, 3, nullptr},
        {"ixfr answered in full", 1, T_IXFR, {{full(5)}}, OMU_R_SUCCESS, 5, "www.example."},
        {"ixfr empty answer: SOA query then AXFR",
         1,
         T_IXFR,
         {{{}}, {{soa(5)}}, {full(5)}},
         OMU_R_SUCCESS,
         5,
         "www.example."},
        {"ixfr NOTIMP: SOA query then AXFR",
         1,
         T_IXFR,
         {{{}, CURRENT_ID, 4}, {{soa(5)}}, {full(5)}},
         OMU_R_SUCCESS,
         5,
         "www.example."},
        {"ixfr wrong id: SOA query finds nothing newer",
         1,
         T_IXFR,
         {{{soa(5)}, 4711}, {{soa(1)}}},
         DNS_R_UPTODATE,
         1,
         nullptr},
        {"soa query without AA",
         1,
         T_SOA,
         {{{soa(5)}, CURRENT_ID, 0, false}},
         DNS_R_NOTAUTHORITATIVE,
         1,
         nullptr},
        {"soa query answered with another type",
         1,
         T_SOA,
         {{{a("www", 80)}}},
         DNS_R_FORMERR,
         1,
         nullptr},
        // RFC 1982: 2^31 ahead is not newer, 2^31 - 1 ahead is.
        {"serial 2^31 ahead is not newer",
         1,
         T_IXFR,
         {{{soa(1 + half)}}},
         DNS_R_UPTODATE,
         1,
         nullptr},
        {"serial 2^31 - 1 ahead is newer",
         1,
         T_IXFR,
         {{full(half)}},
         OMU_R_SUCCESS,
         half,
         "www.example."},
        {"ixfr sequence opened by an SOA away from the apex", 1, T_IXFR,
         {{{soa(3), soa(1), soa_at(".", 2), a("www", 80), soa(3)}}}, DNS_R_BADIXFR, 1, nullptr},
        {"axfr record outside the zone", 1, T_AXFR,
         {{{soa(5), ns("@", "ns1"), a("ns1", 1), a("evil.other.", 66), soa(5)}}}, DNS_R_FORMERR,
         1, nullptr},
        {"ixfr wildcard NS added",
         1,
         T_IXFR,
         {{{soa(2), soa(1), soa(2), ns("*", "ns1"), soa(2)}}},
         DNS_R_BADIXFR,
         1,
         nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        make(row.serial);
        marklog();
        run(row.type, row.msgs);
        // Has to be the fatal form, because the next line dereferences the optional.
        ASSERT_TRUE(done_result.has_value());
        EXPECT_EQ(*done_result, row.result) << omu_result_totext(*done_result) << "\n" << logged();
        EXPECT_EQ(serial(), row.after);
        if (row.present != nullptr) {
            EXPECT_TRUE(has_a(row.present));
        }
        // The record sent after the closing SOA must not slip in; it is checked in each row, as no
        // other stream adds this name.
        EXPECT_FALSE(has_a("evil.example."));
        // Every ended transfer reports its statistics, failed ones too.
        EXPECT_NE(logged().find("Transfer completed:"), std::string::npos);
    }
}

TEST_F(XfrinFeedTest, EachIxfrSequenceIsOneVersionAndOneJournalTransaction) {
    make(1);
    // 1 -> 2 -> 3 in one message: the SOA 2 that ends the first additions
    // opens the second sequence.
    run(T_IXFR, {{{soa(3), soa(1), a("ns1", 1), soa(2), a("ns1", 2), soa(2), soa(3), a("www", 80),
                   soa(3)}}});
    // The opening SOA 3 names the target. SOA 1 starts the deletions (ns1 at .1), the first SOA 2
    // the additions (ns1 at .2), the next SOA 2 an empty set of deletions, and SOA 3 adds www
    // before the last SOA 3 closes the stream.
    ASSERT_TRUE(done_result.has_value());
    EXPECT_EQ(*done_result, OMU_R_SUCCESS) << logged();
    EXPECT_EQ(serial(), 3u);
    EXPECT_TRUE(has_a("www.example."));
    Journal j = journal(2);
    EXPECT_TRUE(j.exists);
    EXPECT_EQ(j.first, 1u);
    EXPECT_EQ(j.last, 3u);
    // First 1 and last 3 would also fit one merged transaction; only the boundary at 2 proves that
    // each sequence was stored on its own.
    EXPECT_TRUE(j.boundary);
}

TEST_F(XfrinFeedTest, SequencesCommittedBeforeAFailureStay) {
    // RFC 1995: what was committed stays; the zone hears "IXFR failed",
    // which makes its next attempt a full transfer.
    struct Case {
        const char *what;
        std::vector<Msg> msgs;
    };
    // In both streams the second SOA 2 completes the step from 1 to 2, which is committed. The
    // step to 3 adds x and then either meets SOA 9 where 3 was expected, or is cut off, so x must
    // not appear.
    std::vector<Case> cases = {
        {"out of sync",
         {{{soa(4), soa(1), soa(2), a("www", 80), soa(2), soa(3), a("x", 9), soa(9)}}}},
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
        // The journal must stop at the serial the zone stands at; an entry for the abandoned step
        // to 3 would put it ahead of the database.
        EXPECT_EQ(j.last, 2u);
    }
}

TEST_F(XfrinFeedTest, IxfrOutOfSyncNamesBothSerials) {
    make(1);
    marklog();
    // The additions were opened by SOA 2, so the sequence can only be closed by serial 2. SOA 7
    // breaks that before anything is committed, and the zone stays at 1.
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
    // Three labels of 63 and one of 61 give 3 * 64 + 62 + 1 = 255 octets, the longest name DNS
    // allows.
    std::string origin = l63 + "." + l63 + "." + l63 + "." + l61 + ".";
    // The SOA's two names are the origin as well, so the long name is also in its data. The apex
    // has an NS record and the address for it, which lets the zone load.
    std::string text = "$ORIGIN " + origin + "\n$TTL 300\n@ SOA @ @ 1 3600 900 604800 300\n" +
                       "  NS @\n@ A 192.0.2.1\n";
    zonetest::spit(path("long.db"), text);
    zone = make_zone(dns_zone_slave, "long.db", origin.c_str());
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    dns_tsigkey_t *key = nullptr;
    unsigned char secret[64] = {1, 2, 3};
    // The key takes the origin as its name too, and HMAC-SHA512 adds a 64-octet MAC, so the
    // signature enlarges the request as well.
    ASSERT_EQ(dns_tsigkey_create(name(origin.c_str()), dns_tsig_hmacsha512_name, secret,
                                 sizeof(secret), OMU_FALSE, nullptr, 0, 0, mctx, nullptr, &key),
              OMU_R_SUCCESS);
    done_result.reset();
    ASSERT_EQ(dns__xfrin_createfeed(zone, T_IXFR, key, mctx, record_done, &xfr), OMU_R_SUCCESS);
    // Creation can succeed and still have reported a failure through the callback, so both are
    // checked. The streamed text is evaluated only if the check fails, when the optional does hold
    // a value.
    EXPECT_FALSE(done_result.has_value()) << omu_result_totext(*done_result);
    omu_region_t req;
    dns__xfrin_request(xfr, &req);
    // Header and question make up only 12 + 255 + 4 = 271 octets, so passing 512 shows that the
    // SOA and the signature were rendered too.
    EXPECT_GT(req.length, 512u);
    dns_xfrin_shutdown(xfr);
    dns_xfrin_detach(&xfr);
    dns_tsigkey_detach(&key);
}

// ---- Signed streams ----

// A primary's TSIG signing of a response stream (RFC 8945 5.3.1): the
// first message's MAC covers the request's MAC, the message and all the
// TSIG variables; each later signed message covers the previous MAC, every
// message since it (the unsigned ones too) and the timers.
struct Signer {
    Bytes secret;
    // Must match the name the test creates its key under, since it is both sent and covered by the
    // MAC.
    Bytes keyname = wname("xfr.example.");
    Bytes prior;    // the MAC the next signed message chains to
    Bytes pending;  // unsigned messages since the last signed one
    // Stays true while messages go unsigned, so the first signed one covers the full set of
    // variables even when it is not the first of the stream.
    bool first = true;
    uint64_t now = static_cast<uint64_t>(time(nullptr));

    Bytes hmac(const Bytes &data) {
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t len = 0;
        EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(),
                            secret.size(), data.data(), data.size(), out, sizeof(out), &len),
                  nullptr);
        return Bytes(out, out + len);
    }
    static void timers(Bytes &b, uint64_t t) {
        // The signing time has 48 bits, sent as the high 16 and then the low 32, followed by the
        // fudge of 300 seconds.
        put16(b, static_cast<uint32_t>(t >> 32));
        put32(b, static_cast<uint32_t>(t));
        put16(b, 300);
    }
    // Signs (appends the TSIG record to) or only remembers one message.
    Bytes add(Bytes msg, bool sign) {
        // The message goes out unchanged but is kept, because the next MAC has to cover it. Calls
        // must therefore follow the order in which the messages are fed.
        if (!sign) {
            pending.insert(pending.end(), msg.begin(), msg.end());
            return msg;
        }
        Bytes alg = wname("hmac-sha256.");
        Bytes data;
        // The previous MAC is digested with its length in front: 32 octets of SHA-256 are preceded
        // by 00 20.
        put16(data, static_cast<uint32_t>(prior.size()));
        data.insert(data.end(), prior.begin(), prior.end());
        data.insert(data.end(), pending.begin(), pending.end());
        // Digested before the TSIG record is appended and the additional count raised; a verifier
        // undoes both before it checks the MAC.
        data.insert(data.end(), msg.begin(), msg.end());
        if (first) {
            data.insert(data.end(), keyname.begin(), keyname.end());
            put16(data, 255);  // class ANY
            put32(data, 0);
            data.insert(data.end(), alg.begin(), alg.end());
            timers(data, now);
            put16(data, 0);  // error
            put16(data, 0);  // other length
        } else {
            timers(data, now);
        }
        Bytes mac = hmac(data);
        Bytes rr = keyname;
        // Type 250 is TSIG; its class is ANY and its TTL 0, the same values the first MAC covers.
        put16(rr, 250);
        put16(rr, 255);
        put32(rr, 0);
        Bytes rd = alg;
        timers(rd, now);
        put16(rd, static_cast<uint32_t>(mac.size()));
        rd.insert(rd.end(), mac.begin(), mac.end());
        // The original id, copied from the first two octets of the message header.
        rd.push_back(msg[0]);
        rd.push_back(msg[1]);
        put16(rd, 0);
        put16(rd, 0);
        put16(rr, static_cast<uint32_t>(rd.size()));
        rr.insert(rr.end(), rd.begin(), rd.end());
        // Octets 10 and 11 hold the additional count, which must include the appended TSIG: the
        // messages rendered here go from 0 to 1.
        uint16_t arcount = static_cast<uint16_t>(msg[10] << 8 | msg[11]) + 1;
        msg[10] = static_cast<uint8_t>(arcount >> 8);
        msg[11] = static_cast<uint8_t>(arcount);
        msg.insert(msg.end(), rr.begin(), rr.end());
        prior = mac;
        pending.clear();
        first = false;
        return msg;
    }
};

// The MAC of a rendered, signed request.
Bytes request_mac(omu_mem_t *mctx, const omu_region_t &req) {
    // Parsing works on a copy, so the buffer owned by the transfer context is left untouched.
    Bytes copy(req.base, req.base + req.length);
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
    omu_buffer_t b;
    omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
    // Marks the copied octets as used; the parser reads only up to that point, and would otherwise
    // see an empty buffer.
    omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
    EXPECT_EQ(dns_message_parse(msg, &b, 0), OMU_R_SUCCESS);
    omu_buffer_t *td = nullptr;
    EXPECT_EQ(dns_message_getquerytsig(msg, mctx, &td), OMU_R_SUCCESS);
    Bytes mac;
    // An unsigned request has no TSIG data, and the MAC then stays empty.
    if (td != nullptr) {
        const uint8_t *p = static_cast<const uint8_t *>(td->base);
        size_t at = 0;
        while (p[at] != 0) at += p[at] + 1;
        // Skips the zero octet that ends the algorithm name, six octets of time and two of fudge.
        // For hmac-sha256 the name ends at 12, the MAC size is at 21 and the MAC starts at 23.
        at += 1 + 8;
        size_t len = static_cast<size_t>(p[at] << 8 | p[at + 1]);
        mac.assign(p + at + 2, p + at + 2 + len);
        omu_buffer_free(&td);
    }
    dns_message_destroy(&msg);
    return mac;
}

TEST_F(XfrinFeedTest, AKeyAllowsAtMostOneHundredUnsignedMessagesInARow) {
    Bytes secret(32);
    for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(i + 1);
    struct Row {
        const char *what;
        bool first_signed;
        int unsigned_between;
        bool last_signed;
        omu_result_t result;
    };
    // Two separate rules are tested. A run of 100 unsigned messages between signed ones passes and
    // the 101st fails, while the first and last messages must be signed however short the run:
    // "unsigned last" has only two unsigned messages.
    std::vector<Row> rows = {
        {"every message signed", true, 0, true, OMU_R_SUCCESS},
        {"100 unsigned in a row", true, 100, true, OMU_R_SUCCESS},
        {"101 unsigned in a row", true, 101, true, DNS_R_EXPECTEDTSIG},
        {"unsigned first", false, 0, true, DNS_R_EXPECTEDTSIG},
        {"unsigned last", true, 1, false, DNS_R_EXPECTEDTSIG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        make(1);
        dns_tsigkey_t *key = nullptr;
        ASSERT_EQ(dns_tsigkey_create(name("xfr.example."), dns_tsig_hmacsha256_name, secret.data(),
                                     static_cast<int>(secret.size()), OMU_FALSE, nullptr, 0, 0,
                                     mctx, nullptr, &key),
                  OMU_R_SUCCESS);
        done_result.reset();
        ASSERT_EQ(dns__xfrin_createfeed(zone, T_AXFR, key, mctx, record_done, &xfr), OMU_R_SUCCESS);
        omu_region_t req;
        dns__xfrin_request(xfr, &req);
        Signer signer;
        signer.secret = secret;
        // The response chain starts from the MAC of the request, so the context must have rendered
        // its request before anything is signed.
        signer.prior = request_mac(mctx, req);
        // One id serves the whole stream, which is built before the first message is fed; an AXFR
        // has no fallback that would start another request.
        uint16_t id = dns__xfrin_id(xfr);
        std::vector<Bytes> stream;
        stream.push_back(signer.add(wire({{soa(5), ns("@", "ns1"), a("ns1", 1)}}, id, T_AXFR),
                                    row.first_signed));
        for (int i = 0; i < row.unsigned_between; i++) {
            // Appended, not built with operator+: g++ -O3 misreads that
            // copy as overlapping.
            std::string owner = std::to_string(i);
            owner.insert(owner.begin(), 'h');
            stream.push_back(signer.add(wire({{a(owner, 7)}}, id, T_AXFR), false));
        }
        stream.push_back(signer.add(wire({{a("www", 80), soa(5)}}, id, T_AXFR), row.last_signed));
        omu_boolean_t ended = false;
        for (const Bytes &m : stream) {
            if (ended) break;
            dns__xfrin_feed(xfr, m.data(), static_cast<unsigned int>(m.size()), &ended);
        }
        if (!ended) dns_xfrin_shutdown(xfr);
        dns_xfrin_detach(&xfr);
        dns_tsigkey_detach(&key);
        ASSERT_TRUE(done_result.has_value());
        EXPECT_EQ(*done_result, row.result) << omu_result_totext(*done_result);
        // Nothing of a refused stream reaches the zone.
        EXPECT_EQ(serial(), row.result == OMU_R_SUCCESS ? 5u : 1u);
        // www travels in the last message, so finding it shows that the stream was applied to its
        // end.
        EXPECT_EQ(has_a("www.example."), row.result == OMU_R_SUCCESS);
    }
}

}  // namespace
