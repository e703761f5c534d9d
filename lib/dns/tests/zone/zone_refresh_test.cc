// The refresh of secondary and stub zones against a scripted primary on
// loopback: one table row per decision on the SOA answer (the log line
// and the flags are what shows), the EDNS fall-back, the OPT record asked
// for, serial arithmetic, forged answers that must never move expiry, and
// the stub zone's NS refresh that stores NS and in-zone glue.
#include <dns/rdatatype.h>
#include <fcntl.h>
#include <dns/peer.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <omu/serial.h>

#include "resolver/resolver_p.h"
#include "transport/request_testutil.h"
#include "zone_testutil.h"

using reqtest::Bytes;
using reqtest::Responder;
using zonetest::ZoneTest;

namespace {

// ---- Wire answers ----

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

// The question section's end in a query (header + one question).
size_t question_end(const Bytes &q) {
    size_t p = 12;
    while (p < q.size() && q[p] != 0) p += q[p] + 1;
    return p + 5;
}

struct Rec {
    Bytes owner;       // wire owner; {0xc0, 0x0c} for the question name
    unsigned type;
    unsigned rdclass;
    Bytes rdata;
};

Bytes qname_ptr() { return {0xc0, 0x0c}; }

// SOA data whose names point at the question name.
Bytes soa_rdata(uint32_t serial) {
    Bytes r = {0xc0, 0x0c, 0xc0, 0x0c};
    put32(r, serial);
    put32(r, 3600);
    put32(r, 900);
    put32(r, 604800);
    put32(r, 300);
    return r;
}

// A name below the question name ("label.<qname>") in wire form.
Bytes below(const char *label) {
    std::string l(label);
    Bytes b;
    b.push_back(static_cast<uint8_t>(l.size()));
    for (char c : l) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0xc0);
    b.push_back(0x0c);
    return b;
}

// An answer to query q: the id and question copied, flags QR plus the
// given bits, and the three sections.
Bytes answer(const Bytes &q, unsigned flags, unsigned rcode, const std::vector<Rec> &an,
             const std::vector<Rec> &ns = {}, const std::vector<Rec> &ar = {}) {
    size_t qend = question_end(q);
    Bytes a(q.begin(), q.begin() + static_cast<long>(qend));
    a[2] = static_cast<uint8_t>(0x80 | ((q[2] & 0x78)) | (flags >> 8));
    a[3] = static_cast<uint8_t>((flags & 0xf0) | rcode);
    a[6] = 0, a[7] = static_cast<uint8_t>(an.size());
    a[8] = 0, a[9] = static_cast<uint8_t>(ns.size());
    a[10] = 0, a[11] = static_cast<uint8_t>(ar.size());
    for (const auto *sec : {&an, &ns, &ar}) {
        for (const Rec &r : *sec) {
            a.insert(a.end(), r.owner.begin(), r.owner.end());
            put16(a, r.type);
            put16(a, r.rdclass);
            put32(a, 300);
            put16(a, static_cast<unsigned>(r.rdata.size()));
            a.insert(a.end(), r.rdata.begin(), r.rdata.end());
        }
    }
    return a;
}

constexpr unsigned AA = 0x0400, TC = 0x0200;

Rec soa(uint32_t serial) { return {qname_ptr(), 6, 1, soa_rdata(serial)}; }

// Whether a query carries an OPT record, and its UDP size and data.
struct Opt {
    bool present = false;
    unsigned udpsize = 0;
    Bytes data;
};
Opt query_opt(const Bytes &q) {
    Opt o;
    if (q.size() < 12 || q[11] == 0) return o;  // ARCOUNT 0 (small counts only)
    size_t p = question_end(q);
    if (p + 11 > q.size() || q[p] != 0 || q[p + 1] != 0 || q[p + 2] != 41) return o;
    o.present = true;
    o.udpsize = static_cast<unsigned>(q[p + 3] << 8 | q[p + 4]);
    size_t len = static_cast<size_t>(q[p + 9] << 8 | q[p + 10]);
    o.data.assign(q.begin() + static_cast<long>(p + 11),
                  q.begin() + static_cast<long>(std::min(q.size(), p + 11 + len)));
    return o;
}

unsigned qtype(const Bytes &q) {
    size_t p = question_end(q) - 4;
    return static_cast<unsigned>(q[p] << 8 | q[p + 1]);
}

// ---- The fixture ----

class RefreshTest : public ZoneTest {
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
        view.dstport = 53;
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        stop_managers();
        env.reset();
        ZoneTest::TearDown();
        DESTROYLOCK(&view.lock);
    }

    // A secondary (or stub) of "example." with serial `serial` loaded
    // from its file (none when serial is 0), primaries at the ports given.
    void make(dns_zonetype_t type, uint32_t serial, std::vector<in_port_t> ports,
              std::vector<const char *> keys = {}) {
        if (serial != 0) zonetest::spit(path("example.db"), zonetest::zone_text(serial));
        zone = make_zone(type);
        dns_zone_setview(zone, &view);
        std::vector<omu_sockaddr_t> masters(ports.size());
        for (size_t i = 0; i < ports.size(); i++) reqtest::loopback(AF_INET, &masters[i], ports[i]);
        if (keys.empty()) {
            ASSERT_EQ(dns_zone_setmasters(zone, masters.data(), static_cast<omu_uint32_t>(masters.size())),
                      OMU_R_SUCCESS);
        } else {
            std::vector<reqtest::Name> names;
            names.reserve(keys.size());
            std::vector<dns_name_t *> ptrs;
            for (const char *k : keys) {
                names.emplace_back(k);
                ptrs.push_back(names.back().name);
            }
            ASSERT_EQ(dns_zone_setmasterswithkeys(zone, masters.data(), ptrs.data(),
                                                  static_cast<omu_uint32_t>(masters.size())),
                      OMU_R_SUCCESS);
        }
        if (serial != 0) {
            ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    }
    // A server list with one entry, for 127.0.0.1, put in the view.
    void loopback_peer(dns_peerlist_t **peers, dns_peer_t **peer) {
        ASSERT_EQ(dns_peerlist_new(mctx, peers), OMU_R_SUCCESS);
        omu_netaddr_t na;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_netaddr_fromin(&na, &lo);
        ASSERT_EQ(dns_peer_new(mctx, &na, peer), OMU_R_SUCCESS);
        dns_peerlist_addpeer(*peers, *peer);
        view.peers = *peers;
    }
    // Stops the zone and its managers before the list they read goes.
    void drop_peers(dns_peerlist_t **peers, dns_peer_t **peer) {
        dns_zone_detach(&zone);
        stop_managers();
        view.peers = nullptr;
        dns_peer_detach(peer);
        dns_peerlist_detach(peers);
    }
    bool waiting_for_transfer() {
        RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
        bool on = zone->statelist == &zmgr->waiting_for_xfrin;
        RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);
        return on;
    }
    // Starts a refresh and waits until it ends: not refreshing any more,
    // or waiting for a transfer.
    bool refresh() {
        marklog();
        dns_zone_refresh(zone);
        return zonetest::wait_for([&] {
            return !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH) || waiting_for_transfer();
        });
    }
    omu_uint32_t expiretime() {
        LOCK_ZONE(zone);
        omu_uint32_t t = omu_time_seconds(&zone->expiretime);
        UNLOCK_ZONE(zone);
        return t;
    }
    // A zone field read under the zone lock (tasks write them).
    template <typename F>
    auto locked(F f) {
        LOCK_ZONE(zone);
        auto v = f();
        UNLOCK_ZONE(zone);
        return v;
    }
    bool masterok(unsigned int i) {
        return locked([&] { return static_cast<bool>(zone->mastersok[i]); });
    }
    omu_uint32_t refreshtime() {
        LOCK_ZONE(zone);
        omu_uint32_t t = omu_time_seconds(&zone->refreshtime);
        UNLOCK_ZONE(zone);
        return t;
    }
};

TEST(SerialArithmetic, Rfc1982Comparisons) {
    // RFC 1982 section 3.2: i1 < i2 when they differ by less than 2^31 the
    // short way round; pairs exactly 2^31 apart are undefined (neither).
    struct {
        uint32_t a, b;
        bool gt, lt;
    } cases[] = {
        {0, 0x7fffffff, false, true},   {0x7fffffff, 0, true, false},
        {1, 0x80000001, false, false},  {0x80000001, 1, false, false},
        {0xffffffff, 0, false, true},   {0, 0xffffffff, true, false},
        {10, 10, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(omu_serial_gt(c.a, c.b), c.gt) << c.a << " " << c.b;
        EXPECT_EQ(omu_serial_lt(c.a, c.b), c.lt) << c.a << " " << c.b;
    }
}

TEST(SoaSerial, OnlyARecordLongEnoughHasOne) {
    unsigned char data[24] = {};
    struct {
        unsigned int length;
        dns_rdatatype_t type;
        bool ok;
    } cases[] = {{0, 6, false}, {19, 6, false}, {20, 6, true}, {22, 6, true}, {22, 1, false}};
    for (const auto &c : cases) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {data, c.length};
        dns_rdata_fromregion(&rdata, 254, c.type, &r);
        omu_uint32_t serial = 12345;
        EXPECT_EQ(zone_soaserial(&rdata, &serial), c.ok) << c.length;
        if (!c.ok) {
            EXPECT_EQ(serial, 12345u);
        }
    }
}

// One row per branch of the answer's handling. The primary answers the
// n-th query with rows' answers in turn (the last one repeats).
TEST_F(RefreshTest, EachAnswerTakesItsBranch) {
    using Make = std::function<Bytes(const Bytes &)>;
    struct Row {
        const char *what;
        std::vector<Make> answers;
        const char *logline;   // expected in the log ("" none)
        bool transfer;         // ends on the transfer list
        bool moved;            // expiry moved
        unsigned flags_set;    // flags expected set afterwards
        size_t queries;        // queries the primary saw
    };
    auto with = [](unsigned flags, unsigned rcode, std::vector<Rec> an, std::vector<Rec> ns = {},
                   std::vector<Rec> ar = {}) {
        return Make([=](const Bytes &q) { return answer(q, flags, rcode, an, ns, ar); });
    };
    Bytes ns1 = below("ns1");
    Rec nsrec{qname_ptr(), 2, 1, ns1};
    Rec other_soa{below("sub"), 6, 1, soa_rdata(10)};
    Row rows[] = {
        {"equal serial", {with(AA, 0, {soa(10)})}, "serial: new 10, old 10", false, true, 0, 1},
        {"newer serial", {with(AA, 0, {soa(11)})}, "serial: new 11, old 10", true, false, 0, 1},
        {"older serial",
         {with(AA, 0, {soa(9)})},
         "serial number (9) received from master 127.0.0.1#",
         false, false, 0, 1},
        {"wrapped serial is newer", {with(AA, 0, {soa(0x8000000a - 1)})}, "", true, false, 0, 1},
        {"refused", {with(AA, 5, {})}, "refresh: unexpected rcode (REFUSED) from master", true,
         false, 0, 1},
        {"not authoritative", {with(0, 0, {soa(10)})}, "refresh: non-authoritative answer", false,
         false, 0, 1},
        {"cname", {with(AA, 0, {{qname_ptr(), 5, 1, ns1}})}, "refresh: CNAME at top of zone",
         false, false, 0, 1},
        {"referral", {with(0x0400, 0, {}, {nsrec})}, "refresh: referral response", false, false,
         0, 1},
        {"nodata", {with(AA, 0, {}, {soa(10)})}, "refresh: NODATA response", false, false, 0, 1},
        {"two soa sets", {with(AA, 0, {soa(10), other_soa})}, "refresh: answer SOA count (2) != 1",
         false, false, 0, 1},
        {"formerr to edns, then formerr",
         {with(AA, 1, {})},
         "refresh: unexpected rcode (FORMERR) from master",
         false, false, 0, 2},
        {"servfail to edns, then up to date",
         {with(AA, 2, {}), with(AA, 0, {soa(10)})},
         "serial: new 10, old 10",
         false, true, 0, 2},
        {"notimp to edns, then up to date",
         {with(AA, 4, {}), with(AA, 0, {soa(10)})},
         "serial: new 10, old 10",
         false, true, 0, 2},
        {"truncated over udp", {with(AA | TC, 0, {})},
         "refresh: truncated UDP answer, initiating TCP zone xfer", true, false,
         DNS_ZONEFLG_SOABEFOREAXFR, 1},
        // An SOA without room for a serial is no answer: the next primary
        // (none) is tried and nothing moves.
        {"soa without data", {with(AA, 0, {{qname_ptr(), 6, 254, {}}})},
         "refresh: failure trying master", false, false, 0, 1},
        {"soa too short", {with(AA, 0, {{qname_ptr(), 6, 1, {0, 0, 0, 0, 1}}})},
         "refresh: failure trying master", false, false, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Make> answers = row.answers;
        Responder primary([answers](const Bytes &q, bool, int nth) -> std::optional<Bytes> {
            size_t i = std::min(static_cast<size_t>(nth - 1), answers.size() - 1);
            return answers[i](q);
        });
        ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));
        omu_uint32_t oldexpire = expiretime();
        advance(100);
        ASSERT_TRUE(refresh());
        std::string log = logged();
        if (row.logline[0] != '\0') {
            EXPECT_NE(log.find(row.logline), std::string::npos) << log;
        }
        EXPECT_EQ(waiting_for_transfer(), row.transfer) << log;
        if (row.moved) {
            EXPECT_EQ(expiretime(), now() + 604800);
            EXPECT_GT(refreshtime(), now() + 3600 - 900);
            EXPECT_LE(refreshtime(), now() + 3600);
        } else {
            EXPECT_EQ(expiretime(), oldexpire);
        }
        if (row.flags_set != 0) {
            EXPECT_TRUE(DNS_ZONE_FLAG(zone, row.flags_set));
        }
        EXPECT_EQ(primary.all().size(), row.queries);
        // A retry without EDNS is a query without an OPT record.
        if (row.queries == 2) {
            EXPECT_TRUE(query_opt(primary.all()[0].wire).present);
            EXPECT_FALSE(query_opt(primary.all()[1].wire).present);
        }
        dns_zone_detach(&zone);
        stop_managers();
        ASSERT_NO_FATAL_FAILURE(managers());
    }
}

TEST_F(RefreshTest, UpToDateTouchesTheFilesAndSendsNoTransfer) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(10)});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));
    zonetest::spit(path("example.db.jnl"), "");
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("example.db").c_str(), old, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, path("example.db.jnl").c_str(), old, 0), 0);
    ASSERT_TRUE(refresh());
    struct stat st {};
    ASSERT_EQ(stat(path("example.db").c_str(), &st), 0);
    EXPECT_EQ(static_cast<omu_uint32_t>(st.st_mtime), now());
    ASSERT_EQ(stat(path("example.db.jnl").c_str(), &st), 0);
    EXPECT_EQ(static_cast<omu_uint32_t>(st.st_mtime), now());
    EXPECT_FALSE(waiting_for_transfer());
    EXPECT_TRUE(masterok(0));

    // A missing master file is written again in 900 seconds.
    ASSERT_EQ(unlink(path("example.db").c_str()), 0);
    ASSERT_EQ(unlink(path("example.db.jnl").c_str()), 0);
    ASSERT_TRUE(refresh());
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP));
    EXPECT_LE(locked([&] { return omu_time_seconds(&zone->dumptime); }), now() + 900);
}

TEST_F(RefreshTest, TwoPrimariesReportingOurSerialAreBothAsked) {
    std::vector<std::unique_ptr<Responder>> primaries;
    for (int i = 0; i < 2; i++) {
        primaries.push_back(std::make_unique<Responder>(
            [](const Bytes &q, bool, int) -> std::optional<Bytes> {
                return answer(q, AA, 0, {soa(10)});
            }));
    }
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primaries[0]->port, primaries[1]->port}));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(primaries[0]->all().size(), 1u);
    EXPECT_EQ(primaries[1]->all().size(), 1u);
    EXPECT_TRUE(masterok(0));
    EXPECT_TRUE(masterok(1));
}

// With multi-master an older serial is no complaint: the primary is marked
// and the next one asked.
TEST_F(RefreshTest, MultiMasterTakesAnOlderSerialQuietly) {
    Responder older([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(9)});
    });
    Responder equal([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(10)});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {older.port, equal.port}));
    dns_zone_setoption(zone, DNS_ZONEOPT_MULTIMASTER, true);
    ASSERT_TRUE(refresh());
    std::string log = logged();
    EXPECT_NE(log.find("refresh_callback: zone example/IN: ahead"), std::string::npos) << log;
    EXPECT_EQ(log.find("serial number (9) received"), std::string::npos) << log;
    EXPECT_TRUE(masterok(0));
    EXPECT_TRUE(masterok(1));
    EXPECT_EQ(equal.all().size(), 1u);
    EXPECT_FALSE(waiting_for_transfer());
}

TEST_F(RefreshTest, OptRecordCarriesTheSizeAndNsidOnlyWhenAsked) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(10)});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));
    ASSERT_TRUE(refresh());
    Opt o = query_opt(primary.all().at(0).wire);
    ASSERT_TRUE(o.present);
    EXPECT_EQ(o.udpsize, 2048u);  // no server entry: not the resolver's size
    EXPECT_TRUE(o.data.empty());
    EXPECT_EQ(qtype(primary.all().at(0).wire), 6u);
    EXPECT_EQ(primary.all().at(0).wire[2] & 0x01, 0);  // recursion not desired

    // The zone reads the view under its lock.
    locked([&] { return view.requestnsid = true; });
    ASSERT_TRUE(refresh());
    o = query_opt(primary.all().at(1).wire);
    ASSERT_TRUE(o.present);
    EXPECT_EQ(o.data, (Bytes{0x00, 0x03, 0x00, 0x00}));
}

// A server entry for the primary: the resolver's size unless the entry
// has its own, and no OPT record when the entry says no EDNS.
TEST_F(RefreshTest, AServerEntrySetsTheUdpSizeAndEdns) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(10)});
    });
    dns_peerlist_t *peers = nullptr;
    dns_peer_t *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(loopback_peer(&peers, &peer));
    // Only the resolver's EDNS size is read: a bare record carrying it.
    dns_resolver_t fakeresolver{};
    fakeresolver.magic = RES_MAGIC;
    fakeresolver.udpsize = 1232;
    view.resolver = &fakeresolver;
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));

    ASSERT_TRUE(refresh());
    Opt o = query_opt(primary.all().at(0).wire);
    ASSERT_TRUE(o.present);
    EXPECT_EQ(o.udpsize, 1232u);

    locked([&] { return dns_peer_setudpsize(peer, 1400); });
    ASSERT_TRUE(refresh());
    EXPECT_EQ(query_opt(primary.all().at(1).wire).udpsize, 1400u);

    locked([&] { return dns_peer_setsupportedns(peer, false); });
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(query_opt(primary.all().at(2).wire).present);

    drop_peers(&peers, &peer);
    view.resolver = nullptr;
}

// A primary that never answers: the query is asked again without EDNS,
// and after that, with try-tcp-refresh, a transfer that asks for the SOA
// first is queued. (Three tries of 15 seconds, twice: a slow test.)
TEST_F(RefreshTest, TimeoutsRetryWithoutEdnsThenTryATransfer) {
    Responder primary([](const Bytes &, bool, int) -> std::optional<Bytes> { return std::nullopt; });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));
    dns_zone_setoption(zone, DNS_ZONEOPT_TRYTCPREFRESH, true);
    marklog();
    dns_zone_refresh(zone);
    ASSERT_TRUE(zonetest::wait_for([&] { return waiting_for_transfer(); }, 200)) << logged();
    std::string log = logged();
    EXPECT_NE(log.find("refresh: timeout retrying without EDNS master"), std::string::npos) << log;
    EXPECT_NE(log.find("refresh: retry limit for master 127.0.0.1#"), std::string::npos) << log;
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_SOABEFOREAXFR));
    std::vector<reqtest::Seen> seen = primary.all();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(query_opt(seen[0].wire).present);
    EXPECT_FALSE(query_opt(seen[5].wire).present);
}

TEST_F(RefreshTest, AMissingKeySkipsThePrimary) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(10)});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}, {"nokey."}));
    omu_uint32_t oldexpire = expiretime();
    ASSERT_TRUE(refresh());
    EXPECT_NE(logged().find("unable to find key: nokey"), std::string::npos) << logged();
    EXPECT_EQ(primary.all().size(), 0u);
    EXPECT_EQ(expiretime(), oldexpire);
}

// A primary with a key that answers unsigned: the answer is not taken.
TEST_F(RefreshTest, AnUnsignedAnswerToASignedQueryIsAFailure) {
    static omu_mem_t *dstmctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    reqtest::Name kn("k.");
    unsigned char secret[32] = {1, 2, 3};
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(dns_tsigkey_create(kn.name, dns_tsig_hmacsha256_name, secret, sizeof(secret),
                                 OMU_FALSE, nullptr, 0, 0, mctx, nullptr, &key),
              OMU_R_SUCCESS);
    {
        std::lock_guard<std::mutex> g(zonetest::standins.lock);
        zonetest::standins.keys["k"] = key;
    }
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        Bytes a = answer(q, AA, 0, {soa(10)});
        return a;
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}, {"k."}));
    omu_uint32_t oldexpire = expiretime();
    advance(100);
    ASSERT_TRUE(refresh());
    EXPECT_NE(logged().find("refresh: failure trying master 127.0.0.1#"), std::string::npos)
        << logged();
    EXPECT_EQ(expiretime(), oldexpire);
    ASSERT_EQ(primary.all().size(), 1u);
    EXPECT_NE(primary.all()[0].wire[11], 0);  // the query carried its TSIG
    dns_zone_detach(&zone);
    stop_managers();
    {
        std::lock_guard<std::mutex> g(zonetest::standins.lock);
        zonetest::standins.keys.clear();
    }
    dns_tsigkey_detach(&key);
    dst_lib_destroy();
    omu_mem_destroy(&dstmctx);
}

// Forged "serial equal" answers would keep a secondary from ever expiring.
// They arrive before the real answer (a newer serial): with another
// question, from another port, with another id, or right in every field
// but sent to the ports around the query's own (a forger who knows the id
// still has to guess the port). None is taken.
TEST_F(RefreshTest, ForgedAnswersNeverMoveExpiry) {
    struct Forge {
        const char *what;
        std::function<std::vector<Responder::Forgery>(const Bytes &q)> make;
    };
    auto forged = [](const Bytes &q) { return answer(q, AA, 0, {soa(10)}); };
    Forge forges[] = {
        {"another question",
         [&](const Bytes &q) {
             Bytes a = forged(q);
             a[13] = 'x';
             return std::vector<Responder::Forgery>{{a, "127.0.0.1", -1}};
         }},
        {"another port",
         [&](const Bytes &q) {
             return std::vector<Responder::Forgery>{{forged(q), "127.0.0.1", 0}};
         }},
        {"another id",
         [&](const Bytes &q) {
             Bytes a = forged(q);
             a[1] ^= 0x55;
             return std::vector<Responder::Forgery>{{a, "127.0.0.1", -1}};
         }},
        {"a guessed port",
         [&](const Bytes &q) {
             std::vector<Responder::Forgery> near;
             for (int offset = -32; offset <= 32; offset++)
                 if (offset != 0) near.push_back({forged(q), "127.0.0.1", -1, offset});
             return near;
         }},
    };
    for (const Forge &f : forges) {
        SCOPED_TRACE(f.what);
        auto fn = f.make;
        Responder primary(
            [](const Bytes &q, bool, int) -> std::optional<Bytes> {
                return answer(q, AA, 0, {soa(11)});
            },
            fn);
        ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 10, {primary.port}));
        omu_uint32_t oldexpire = expiretime();
        advance(100);
        ASSERT_TRUE(refresh());
        EXPECT_TRUE(waiting_for_transfer()) << logged();
        EXPECT_EQ(expiretime(), oldexpire);
        dns_zone_detach(&zone);
        stop_managers();
        ASSERT_NO_FATAL_FAILURE(managers());
    }
}

TEST_F(RefreshTest, NotLoadedZoneTransfersAtOnce) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        return answer(q, AA, 0, {soa(1)});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_slave, 0, {primary.port}));
    ASSERT_TRUE(refresh());
    EXPECT_TRUE(waiting_for_transfer());
    EXPECT_NE(logged().find("serial: new 1, old not loaded"), std::string::npos) << logged();
}

// ---- Stub zones ----

TEST_F(RefreshTest, StubStoresNsAndInZoneGlueAndWritesItsFile) {
    Responder primary([](const Bytes &q, bool tcp, int) -> std::optional<Bytes> {
        if (qtype(q) == 6) return answer(q, AA, 0, {soa(20)});
        EXPECT_TRUE(tcp);  // the NS query goes over TCP
        Bytes in = below("ns1"), out = {3, 'n', 's', '2', 3, 'n', 'e', 't', 0};
        Bytes a4 = {192, 0, 2, 53};
        Bytes a6(16, 0);
        a6[0] = 0x20, a6[1] = 0x01, a6[2] = 0x0d, a6[3] = 0xb8, a6[15] = 0x35;
        return answer(q, AA, 0, {{qname_ptr(), 2, 1, in}, {qname_ptr(), 2, 1, out}}, {},
                      {{in, 1, 1, a4}, {in, 28, 1, a6}, {out, 1, 1, {198, 51, 100, 1}}});
    });
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_stub, 0, {primary.port}));
    ASSERT_TRUE(refresh());
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_REFRESH); }));
    EXPECT_EQ(primary.all().size(), 2u);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    dns_db_detach(&db);
    ASSERT_TRUE(zonetest::wait_for([&] {
        return zonetest::slurp(path("example.db")).find("192.0.2.53") != std::string::npos;
    }));
    std::string text = zonetest::slurp(path("example.db"));
    EXPECT_NE(text.find("2001:db8::35"), std::string::npos) << text;
    EXPECT_NE(text.find("ns2.net."), std::string::npos) << text;
    EXPECT_EQ(text.find("198.51.100.1"), std::string::npos) << text;  // out of zone: no glue
    EXPECT_NE(text.find("20"), std::string::npos) << text;
    EXPECT_EQ(expiretime(), now() + zone->expire);
}

// The stub's NS query reads the primary's server entry as the SOA query
// does: its UDP size and its request for the server's identity.
TEST_F(RefreshTest, StubNsQueryTakesTheServerEntry) {
    Responder primary([](const Bytes &q, bool, int) -> std::optional<Bytes> {
        if (qtype(q) == 6) return answer(q, AA, 0, {soa(20)});
        return answer(q, AA, 0, {{qname_ptr(), 2, 1, below("ns1")}});
    });
    dns_peerlist_t *peers = nullptr;
    dns_peer_t *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(loopback_peer(&peers, &peer));
    ASSERT_EQ(dns_peer_setudpsize(peer, 1400), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_setrequestnsid(peer, true), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(make(dns_zone_stub, 0, {primary.port}));

    ASSERT_TRUE(refresh());
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_REFRESH); }));
    std::vector<reqtest::Seen> seen = primary.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(qtype(seen[1].wire), 2u);
    Opt o = query_opt(seen[1].wire);
    ASSERT_TRUE(o.present);
    EXPECT_EQ(o.udpsize, 1400u);
    EXPECT_EQ(o.data, (Bytes{0x00, 0x03, 0x00, 0x00}));

    drop_peers(&peers, &peer);
}

TEST_F(RefreshTest, StubNsAnswersThatAreNotUsedChangeNothing) {
    struct Row {
        const char *what;
        unsigned flags;
        unsigned rcode;
        bool cname;
        bool ns;
        const char *logline;
    } rows[] = {
        {"cname", AA, 0, true, false, "refreshing stub: unexpected CNAME response"},
        {"no ns", AA, 0, false, false, "refreshing stub: no NS records in response"},
        {"not authoritative", 0, 0, false, true, "refreshing stub: non-authoritative answer"},
        {"truncated over tcp", AA | TC, 0, false, true, "refreshing stub: truncated TCP response"},
        // Not one of the codes that make the query go again without EDNS.
        {"refused", AA, 5, false, true,
         "refreshing stub: unexpected rcode (REFUSED) from 127.0.0.1#"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Responder primary([row](const Bytes &q, bool, int) -> std::optional<Bytes> {
            if (qtype(q) == 6) return answer(q, AA, 0, {soa(20)});
            std::vector<Rec> an;
            if (row.cname) an.push_back({qname_ptr(), 5, 1, below("x")});
            if (row.ns) an.push_back({qname_ptr(), 2, 1, below("ns1")});
            return answer(q, row.flags, row.rcode, an);
        });
        ASSERT_NO_FATAL_FAILURE(make(dns_zone_stub, 0, {primary.port}));
        ASSERT_TRUE(refresh());
        ASSERT_TRUE(
            zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_REFRESH); }));
        EXPECT_NE(logged().find(row.logline), std::string::npos) << logged();
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
        if (db != nullptr) dns_db_detach(&db);
        dns_zone_detach(&zone);
        stop_managers();
        ASSERT_NO_FATAL_FAILURE(managers());
    }
}

}  // namespace
