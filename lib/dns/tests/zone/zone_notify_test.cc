// NOTIFY out and in. Out: the targets of a batch (also-notify, then the
// apex name servers less the SOA's primary and less this server), the
// duplicate test, the message, the one resend without the SOA after
// FORMERR, dial-up messages, and the batch spacing. In: the answers to
// malformed, foreign and refused NOTIFYs, serial comparison, allow-notify,
// a primary's address on any port, and that a burst of NOTIFYs starts one
// refresh and queues one more, never a burst of SOA queries.
#include <dns/compress.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include "transport/acl_build.h"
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

// A reply to q with the same id, opcode and question, and this rcode.
Bytes reply(const Bytes &q, unsigned rcode) {
    Bytes a(q.begin(), q.begin() + static_cast<long>(question_end(q)));
    a[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x78) | 0x04);
    a[3] = static_cast<uint8_t>(rcode);
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    return a;
}

unsigned ancount(const Bytes &q) { return static_cast<unsigned>(q[6] << 8 | q[7]); }
unsigned opcode(const Bytes &q) { return (q[2] >> 3) & 0xf; }

// The NOTIFYs a target got from its query number `from` on, each once: a
// request that has had no answer within its time-out sends its datagram
// again, byte for byte, and a loaded machine may delay an answer that
// long. Distinct NOTIFYs differ at least in their id or their answer
// section, and a target has one outstanding at a time, so a datagram equal
// to the one before it is such a resend.
std::vector<Bytes> notifies(Responder &target, size_t from = 0) {
    std::vector<Bytes> out;
    std::vector<reqtest::Seen> seen = target.all();
    for (size_t i = from; i < seen.size(); i++)
        if (out.empty() || seen[i].wire != out.back()) out.push_back(seen[i].wire);
    return out;
}

class NotifyTest : public ZoneTest {
   protected:
    std::unique_ptr<reqtest::Env> env;
    dns_view_t view{};
    int fakeadb = 0;
    dns_zone_t *zone = nullptr;
    static inline std::atomic<in_port_t> selfport{0};

    static omu_boolean_t isself(dns_view_t *, dns_tsigkey_t *, omu_sockaddr_t *,
                                omu_sockaddr_t *dst, dns_rdataclass_t, void *) {
        return omu_sockaddr_getport(dst) == selfport.load();
    }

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
        std::lock_guard<std::mutex> g(zonetest::standins.lock);
        zonetest::standins.addresses.clear();
        zonetest::standins.finds = 0;
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        stop_managers();
        env.reset();
        ZoneTest::TearDown();
        DESTROYLOCK(&view.lock);
    }
    static omu_sockaddr_t at(in_port_t port) {
        omu_sockaddr_t sa;
        reqtest::loopback(AF_INET, &sa, port);
        return sa;
    }
    void resolve(const char *name, std::vector<in_port_t> ports) {
        std::lock_guard<std::mutex> g(zonetest::standins.lock);
        for (in_port_t p : ports) zonetest::standins.addresses[name].push_back(at(p));
    }
    // A master zone whose NS set is ns1 (the SOA's primary), ns2 and ns3.
    void master(std::vector<omu_sockaddr_t> also, unsigned int extraflags = 0) {
        zonetest::spit(path("example.db"),
                       zonetest::zone_text(7, "@ NS ns2\n@ NS ns3\nns2 A 192.0.2.2\nns3 A 192.0.2.3\n"));
        zone = make_zone(dns_zone_master);
        dns_zone_setview(zone, &view);
        dns_zone_setnotifytype(zone, dns_notifytype_yes);
        dns_zone_setisself(zone, isself, nullptr);
        ASSERT_EQ(dns_zone_setalsonotify(zone, also.data(), static_cast<omu_uint32_t>(also.size())),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        if (extraflags != 0) dns_zone_setflag(zone, extraflags, true);
        LOCK_ZONE(zone);
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        UNLOCK_ZONE(zone);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    }
    template <typename F>
    auto locked(F f) {
        LOCK_ZONE(zone);
        auto v = f();
        UNLOCK_ZONE(zone);
        return v;
    }
    bool idle() {
        LOCK_ZONE(zone);
        bool empty = OMU_LIST_EMPTY(zone->notifies);
        UNLOCK_ZONE(zone);
        return empty;
    }
    // Asks for a batch and waits until every record of it is gone.
    bool batch() {
        marklog();
        dns_zone_notify(zone);
        return zonetest::wait_for([&] {
                   return logged().find("sending notifies (serial 7)") != std::string::npos;
               }) &&
               zonetest::wait_for([&] { return idle(); });
    }
};

TEST_F(NotifyTest, TargetsAreAlsoNotifyThenNameServersLessPrimaryAndSelf) {
    auto answer_ok = [](const Bytes &q, bool, int) -> std::optional<Bytes> { return reply(q, 0); };
    Responder also(answer_ok), ns1(answer_ok), ns2(answer_ok), self(answer_ok);
    selfport = self.port;
    resolve("ns1.example", {ns1.port});
    resolve("ns2.example", {ns2.port});
    resolve("ns3.example", {self.port});
    // The same also-notify address twice: one NOTIFY while the first waits.
    ASSERT_NO_FATAL_FAILURE(master({at(also.port), at(also.port)}));
    ASSERT_TRUE(batch()) << logged();
    EXPECT_EQ(notifies(also).size(), 1u) << logged();
    EXPECT_EQ(ns1.all().size(), 0u) << logged();  // the SOA's primary
    EXPECT_EQ(notifies(ns2).size(), 1u);
    EXPECT_EQ(self.all().size(), 0u);
    EXPECT_EQ(zonetest::standins.finds, 2);  // ns2 and ns3 looked up, not ns1
    ASSERT_EQ(notifies(also).size(), 1u);
    const Bytes m = also.all().at(0).wire;
    EXPECT_EQ(opcode(m), 4u);
    EXPECT_NE(m[2] & 0x04, 0);  // AA
    EXPECT_EQ(ancount(m), 1u);  // the SOA
    EXPECT_NE(logged().find("sending notifies (serial 7)"), std::string::npos);

    // With notify-to-soa the primary is told as well.
    dns_zone_setoption(zone, DNS_ZONEOPT_NOTIFYTOSOA, true);
    advance(10);
    const size_t ns2before = ns2.all().size();
    ASSERT_TRUE(batch());
    EXPECT_EQ(notifies(ns1).size(), 1u);
    EXPECT_EQ(notifies(ns2, ns2before).size(), 1u) << "one more, in the second batch";
    EXPECT_EQ(zonetest::standins.finds, 5);
}

TEST_F(NotifyTest, FormerrGetsExactlyOneResendWithoutTheSoa) {
    Responder target([](const Bytes &q, bool, int) -> std::optional<Bytes> { return reply(q, 1); });
    ASSERT_NO_FATAL_FAILURE(master({at(target.port)}));
    ASSERT_TRUE(batch());
    const std::vector<Bytes> got = notifies(target);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ancount(got[0]), 1u);
    EXPECT_EQ(ancount(got[1]), 0u);
}

TEST_F(NotifyTest, DialupSendsWithoutTheSoa) {
    Responder target([](const Bytes &q, bool, int) -> std::optional<Bytes> { return reply(q, 0); });
    ASSERT_NO_FATAL_FAILURE(master({at(target.port)}, DNS_ZONEFLG_DIALNOTIFY));
    ASSERT_TRUE(batch());
    ASSERT_EQ(notifies(target).size(), 1u);
    EXPECT_EQ(ancount(target.all()[0].wire), 0u);
}

TEST_F(NotifyTest, BatchesAreAtLeastTheDelayApart) {
    Responder target([](const Bytes &q, bool, int) -> std::optional<Bytes> { return reply(q, 0); });
    ASSERT_NO_FATAL_FAILURE(master({at(target.port)}));
    dns_zone_setnotifydelay(zone, 5);
    ASSERT_TRUE(batch());
    EXPECT_EQ(locked([&] { return omu_time_seconds(&zone->notifytime); }), now() + 5);
    // Asked again at once: the timer waits for the NOTIFY time.
    dns_zone_notify(zone);
    EXPECT_EQ(locked([&] { return omu_time_seconds(&zone->armedtime); }), now() + 5);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY));
    EXPECT_EQ(notifies(target).size(), 1u);
}

TEST_F(NotifyTest, ExplicitModeWithoutAlsoNotifySendsNothing) {
    ASSERT_NO_FATAL_FAILURE(master({}));
    dns_zone_setnotifytype(zone, dns_notifytype_explicit);
    marklog();
    omu_time_t t;
    omu_time_set(&t, now(), 0);
    zone_notify(zone, &t);
    EXPECT_TRUE(idle());
    EXPECT_EQ(logged().find("sending notifies"), std::string::npos);
    EXPECT_EQ(zonetest::standins.finds, 0);
}

// ---- Incoming ----

class NotifyInTest : public NotifyTest {
   protected:
    std::vector<dns_message_t *> messages;
    void TearDown() override {
        for (dns_message_t *m : messages) dns_message_destroy(&m);
        NotifyTest::TearDown();
    }
    // A parsed-looking NOTIFY: the question (none when qname is null) and
    // an answer SOA with serial (none when serial is -1; short data when -2).
    dns_message_t *notify(const char *qname, long long serial) {
        dns_message_t *msg = nullptr;
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
        messages.push_back(msg);
        msg->opcode = 4;
        msg->rdclass = 1;
        if (qname != nullptr) {
            dns_name_t *name = reqtest::tempname(msg, qname);
            dns_rdataset_t *q = nullptr;
            EXPECT_EQ(dns_message_gettemprdataset(msg, &q), OMU_R_SUCCESS);
            dns_rdataset_makequestion(q, 1, dns_rdatatype_soa);
            OMU_LIST_APPEND(name->list, q, link);
            dns_message_addname(msg, name, DNS_SECTION_QUESTION);
        }
        if (serial != -1) {
            omu_buffer_t *b = nullptr;
            EXPECT_EQ(omu_buffer_allocate(mctx, &b, 64), OMU_R_SUCCESS);
            unsigned char data[22] = {0, 0};
            uint32_t s = static_cast<uint32_t>(serial);
            data[2] = s >> 24, data[3] = s >> 16, data[4] = s >> 8, data[5] = s;
            unsigned int len = serial == -2 ? 5 : 22;
            omu_buffer_putmem(b, data, len);
            omu_region_t r;
            omu_buffer_usedregion(b, &r);
            dns_message_takebuffer(msg, &b);
            dns_rdata_t *rdata = nullptr;
            EXPECT_EQ(dns_message_gettemprdata(msg, &rdata), OMU_R_SUCCESS);
            dns_rdata_fromregion(rdata, 1, dns_rdatatype_soa, &r);
            dns_rdatalist_t *list = nullptr;
            EXPECT_EQ(dns_message_gettemprdatalist(msg, &list), OMU_R_SUCCESS);
            dns_rdatalist_init(list);
            list->rdclass = 1;
            list->type = dns_rdatatype_soa;
            OMU_LIST_APPEND(list->rdata, rdata, link);
            dns_rdataset_t *rds = nullptr;
            EXPECT_EQ(dns_message_gettemprdataset(msg, &rds), OMU_R_SUCCESS);
            EXPECT_EQ(dns_rdatalist_tordataset(list, rds), OMU_R_SUCCESS);
            dns_name_t *owner = reqtest::tempname(msg, "example.");
            OMU_LIST_APPEND(owner->list, rds, link);
            dns_message_addname(msg, owner, DNS_SECTION_ANSWER);
        }
        return msg;
    }
    // A secondary at serial 100 whose primary is 127.0.0.1:port.
    void secondary(in_port_t port) {
        zonetest::spit(path("example.db"), zonetest::zone_text(100));
        zone = make_zone(dns_zone_slave);
        dns_zone_setview(zone, &view);
        omu_sockaddr_t m = at(port);
        ASSERT_EQ(dns_zone_setmasters(zone, &m, 1), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    }
};

// A primary that never answers: the refreshes started here stay running
// until the zone shuts down.
std::optional<Bytes> silent(const Bytes &, bool, int) { return std::nullopt; }

TEST_F(NotifyInTest, EachNotifyGetsItsAnswer) {
    Responder quiet(silent);
    ASSERT_NO_FATAL_FAILURE(secondary(quiet.port));
    omu_sockaddr_t master = at(40000);  // the primary's address, another port
    omu_sockaddr_t stranger;
    struct in_addr a;
    a.s_addr = htonl(0x7f000002);
    omu_sockaddr_fromin(&stranger, &a, 53);
    struct Row {
        const char *what;
        omu_sockaddr_t *from;
        const char *qname;
        long long serial;
        omu_result_t result;
        const char *logline;
        bool refresh;
    } rows[] = {
        {"no question", &master, nullptr, -1, DNS_R_FORMERR, "NOTIFY with no question section from: 127.0.0.1#40000", false},
        {"another zone", &master, "other.", -1, DNS_R_NOTIMP, "NOTIFY zone does not match", false},
        {"stranger", &stranger, "example.", 101, DNS_R_REFUSED, "refused notify from non-master: 127.0.0.2#53", false},
        {"same serial", &master, "example.", 100, OMU_R_SUCCESS, "notify from 127.0.0.1#40000: zone is up to date", false},
        {"older serial", &master, "example.", 99, OMU_R_SUCCESS, "zone is up to date", false},
        {"serial unreadable", &master, "example.", -2, DNS_R_FORMERR, "NOTIFY with unreadable SOA", false},
        {"newer serial", &master, "example.", 101, OMU_R_SUCCESS, "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        marklog();
        EXPECT_EQ(dns_zone_notifyreceive(zone, row.from, notify(row.qname, row.serial)), row.result);
        if (row.logline[0] != '\0') {
            EXPECT_NE(logged().find(row.logline), std::string::npos) << logged();
        }
        EXPECT_EQ(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH), row.refresh);
    }
}

TEST_F(NotifyInTest, WrappedSerialStartsARefresh) {
    Responder quiet(silent);
    zonetest::spit(path("example.db"), zonetest::zone_text(0xfffffff0u));
    zone = make_zone(dns_zone_slave);
    dns_zone_setview(zone, &view);
    omu_sockaddr_t m = at(quiet.port);
    ASSERT_EQ(dns_zone_setmasters(zone, &m, 1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_notifyreceive(zone, &m, notify("example.", 5)), OMU_R_SUCCESS);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH));
}

TEST_F(NotifyInTest, AllowNotifyIsMatchedWithTheSigner) {
    Responder quiet(silent);
    ASSERT_NO_FATAL_FAILURE(secondary(quiet.port));
    omu_sockaddr_t stranger;
    struct in_addr a;
    a.s_addr = htonl(0x7f000002);
    omu_sockaddr_fromin(&stranger, &a, 53);
    struct {
        const char *acl;
        omu_result_t result;
    } cases[] = {
        {"127.0.0.2", OMU_R_SUCCESS},
        {"!127.0.0.2 any", DNS_R_REFUSED},
        // Unsigned: a key entry never matches, so "!key k" passes on.
        {"key:k.", DNS_R_REFUSED},
        {"!key:k. any", OMU_R_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.acl);
        dns_acl_t *acl = nullptr;
        ASSERT_EQ(acltest::build(mctx, c.acl, {}, &acl), "");
        dns_zone_setnotifyacl(zone, acl);
        dns_acl_detach(&acl);
        EXPECT_EQ(dns_zone_notifyreceive(zone, &stranger, notify("example.", 100)), c.result);
    }
}

// A NOTIFY for example. at serial 100 signed with key name/secret, parsed
// back and checked against ring as the query service does before handing
// it on: *verified tells whether the signature held.
dns_message_t *signed_notify(omu_mem_t *mctx, std::vector<dns_message_t *> &messages,
                             dns_message_t *unsigned_msg, const char *keyname,
                             unsigned char secretbyte, dns_tsig_keyring_t *ring,
                             bool *verified) {
    reqtest::Name name(keyname);
    unsigned char secret[32];
    memset(secret, secretbyte, sizeof(secret));
    dns_tsigkey_t *key = nullptr;
    EXPECT_EQ(dns_tsigkey_create(name.name, dns_tsig_hmacsha256_name, secret, sizeof(secret), false,
                                 nullptr, 0, 0, mctx, nullptr, &key),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_message_settsigkey(unsigned_msg, key), OMU_R_SUCCESS);
    dns_tsigkey_detach(&key);

    unsigned char wire[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, wire, sizeof(wire));
    dns_compress_t cctx;
    EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    omu_result_t r = dns_message_renderbegin(unsigned_msg, &cctx, &b);
    for (int sec = 0; sec < DNS_SECTION_MAX && r == OMU_R_SUCCESS; sec++)
        r = dns_message_rendersection(unsigned_msg, sec, 0);
    if (r == OMU_R_SUCCESS) r = dns_message_renderend(unsigned_msg);
    dns_compress_invalidate(&cctx);
    EXPECT_EQ(r, OMU_R_SUCCESS);

    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
    messages.push_back(msg);
    omu_buffer_t source;
    omu_buffer_init(&source, wire, omu_buffer_usedlength(&b));
    omu_buffer_add(&source, omu_buffer_usedlength(&b));
    EXPECT_EQ(dns_message_parse(msg, &source, 0), OMU_R_SUCCESS);
    (void)dns_tsig_verify(&source, msg, ring, nullptr);
    *verified = msg->verified_sig && msg->tsigstatus == 0;
    return msg;
}

TEST_F(NotifyInTest, AllowNotifyMatchesTheVerifiedSigner) {
    Responder quiet(silent);
    ASSERT_NO_FATAL_FAILURE(secondary(quiet.port));
    omu_sockaddr_t stranger;
    struct in_addr a;
    a.s_addr = htonl(0x7f000002);
    omu_sockaddr_fromin(&stranger, &a, 53);
    omu_mem_t *dstmctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);

    // The secondary's key ring: k. with secret 0x11 and other. with 0x22.
    dns_tsig_keyring_t *ring = nullptr;
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), OMU_R_SUCCESS);
    for (auto [keyname, fill] : {std::pair{"k.", 0x11}, std::pair{"other.", 0x22}}) {
        reqtest::Name name(keyname);
        unsigned char secret[32];
        memset(secret, fill, sizeof(secret));
        dns_tsigkey_t *key = nullptr;
        ASSERT_EQ(dns_tsigkey_create(name.name, dns_tsig_hmacsha256_name, secret, sizeof(secret),
                                     false, nullptr, 0, 0, mctx, ring, &key),
                  OMU_R_SUCCESS);
        dns_tsigkey_detach(&key);
    }

    struct {
        const char *what;
        const char *acl;
        const char *keyname;  // the NOTIFY's signer; null: unsigned
        unsigned char secret;
        bool verifies;
        omu_result_t result;
    } cases[] = {
        {"signed by the listed key", "key:k.", "k.", 0x11, true, OMU_R_SUCCESS},
        {"signed by another key", "key:k.", "other.", 0x22, true, DNS_R_REFUSED},
        {"the listed key denied", "!key:k. any", "k.", 0x11, true, DNS_R_REFUSED},
        {"another key past a denial", "!key:k. any", "other.", 0x22, true, OMU_R_SUCCESS},
        // A signature that does not verify names no signer: only address
        // entries can let it in.
        {"the listed key's name, wrong secret", "key:k.", "k.", 0x33, false, DNS_R_REFUSED},
        {"wrong secret, address allowed", "127.0.0.2", "k.", 0x33, false, OMU_R_SUCCESS},
        {"unsigned", "key:k.", nullptr, 0, false, DNS_R_REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dns_acl_t *acl = nullptr;
        ASSERT_EQ(acltest::build(mctx, c.acl, {}, &acl), "");
        dns_zone_setnotifyacl(zone, acl);
        dns_acl_detach(&acl);
        dns_message_t *msg = notify("example.", 100);
        bool verified = false;
        if (c.keyname != nullptr)
            msg = signed_notify(mctx, messages, msg, c.keyname, c.secret, ring, &verified);
        EXPECT_EQ(verified, c.verifies);
        EXPECT_EQ(dns_zone_notifyreceive(zone, &stranger, msg), c.result);
    }
    for (dns_message_t *m : messages) dns_message_destroy(&m);
    messages.clear();
    dns_tsigkeyring_destroy(&ring);
    dst_lib_destroy();
    omu_mem_destroy(&dstmctx);
}

TEST_F(NotifyInTest, ABurstOfNotifiesIsOneRefreshAndOneMore) {
    std::atomic<int> queries{0};
    Responder primary([&](const Bytes &q, bool, int) -> std::optional<Bytes> {
        queries++;
        // Equal serial: up to date, the cycle ends.
        Bytes a(q.begin(), q.begin() + static_cast<long>(question_end(q)));
        a[2] = static_cast<uint8_t>(0x84), a[3] = 0;
        a[6] = 0, a[7] = 1, a[8] = a[9] = a[10] = a[11] = 0;
        Bytes rr = {0xc0, 0x0c, 0, 6, 0, 1, 0, 0, 1, 44, 0, 24, 0xc0, 0x0c, 0xc0, 0x0c};
        for (uint32_t v : {100u, 3600u, 900u, 604800u, 300u})
            for (int s = 24; s >= 0; s -= 8) rr.push_back(static_cast<uint8_t>(v >> s));
        a.insert(a.end(), rr.begin(), rr.end());
        return a;
    });
    ASSERT_NO_FATAL_FAILURE(secondary(primary.port));
    omu_sockaddr_t m = at(primary.port);
    marklog();
    // The limiter holds the first SOA query until the burst is over, so
    // that the whole burst falls inside one refresh.
    ASSERT_EQ(omu_ratelimiter_stall(zmgr->rl), OMU_R_SUCCESS);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(dns_zone_notifyreceive(zone, &m, notify("example.", -1)), OMU_R_SUCCESS);
    }
    // The first starts the refresh; the rest only queue one more check.
    EXPECT_NE(logged().find("refresh in progress, refresh check queued"), std::string::npos);
    EXPECT_EQ(queries.load(), 0);
    ASSERT_EQ(omu_ratelimiter_release(zmgr->rl), OMU_R_SUCCESS);
    // The queued check runs once.
    ASSERT_TRUE(zonetest::wait_for([&] { return queries.load() >= 2; }));
    ASSERT_TRUE(zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_REFRESH) &&
                                               locked([&] { return omu_time_seconds(&zone->refreshtime); }) > now(); }));
    EXPECT_EQ(queries.load(), 2);
}

}  // namespace
