// The managed-keys zone on the zone clock: its records and the secure
// roots built from them at load, a file that cannot be loaded, and the
// RFC 5011 refresh against a loopback authority whose DNSKEY sets are
// signed, by keys made here, for the clock's time. The fetch goes to the
// authority through the request manager, without validation, and comes
// back as the resolver's fetch-done event on the zone's task.
#include <dirent.h>
#include <dns/dnssec.h>
#include <dns/keydata.h>
#include <dns/keytable.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dst/dst.h>
#include <omu/file.h>

#include <map>
#include <memory>
#include <optional>

#include "transport/request_testutil.h"
#include "zone_testutil.h"

using reqtest::Bytes;
using zonetest::ZoneTest;

namespace {

constexpr omu_uint32_t DAY = 86400;
constexpr omu_uint32_t THIRTY_DAYS = 30 * DAY;
constexpr omu_uint32_t SETTTL = 86400;  // TTL of the served DNSKEY set

// ---- The authority: a DNSKEY set of keys made here ----

struct AuthKey {
    dst_key_t *key = nullptr;  // private key; its flags say whether it is revoked
    bool published = true;
    bool signs = true;
};

struct Authority {
    std::mutex m;
    omu_mem_t *mctx = nullptr;
    std::vector<AuthKey> keys;
    bool servfail = false;
    std::atomic<omu_uint32_t> *clock = nullptr;  // the zone clock: signatures are made for it
    dns_fixedname_t fname;

    static void put16(Bytes &b, unsigned v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    static void put32(Bytes &b, uint32_t v) {
        put16(b, v >> 16);
        put16(b, v & 0xffff);
    }
    static void rr(Bytes &a, unsigned type, const omu_region_t &rd) {
        a.push_back(0xc0);
        a.push_back(0x0c);
        put16(a, type);
        put16(a, 1);
        put32(a, SETTTL);
        put16(a, rd.length);
        a.insert(a.end(), rd.base, rd.base + rd.length);
    }

    // The answer to a DNSKEY query for the trust point (the question copied).
    Bytes answer(const Bytes &q) {
        std::lock_guard<std::mutex> g(m);
        size_t qend = 12;
        while (qend < q.size() && q[qend] != 0) qend += q[qend] + 1;
        qend += 5;
        Bytes a(q.begin(), q.begin() + static_cast<long>(qend));
        a[2] = static_cast<uint8_t>(0x84 | (q[2] & 0x79));
        a[3] = servfail ? 2 : 0;
        a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
        if (servfail) return a;

        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = dns_rdatatype_dnskey;
        list.ttl = SETTTL;
        std::vector<std::unique_ptr<unsigned char[]>> bufs;
        std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
        unsigned count = 0;
        for (AuthKey &k : keys) {
            if (!k.published) continue;
            bufs.emplace_back(new unsigned char[1024]);
            omu_buffer_t b;
            omu_buffer_init(&b, bufs.back().get(), 1024);
            EXPECT_EQ(dst_key_todns(k.key, &b), OMU_R_SUCCESS);
            omu_region_t r;
            omu_buffer_usedregion(&b, &r);
            rdatas.emplace_back(new dns_rdata_t);
            dns_rdata_init(rdatas.back().get());
            dns_rdata_fromregion(rdatas.back().get(), 1, dns_rdatatype_dnskey, &r);
            OMU_LIST_APPEND(list.rdata, rdatas.back().get(), link);
            rr(a, dns_rdatatype_dnskey, r);
            count++;
        }
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
        omu_stdtime_t now = clock->load();
        omu_stdtime_t inception = now - 3600, expire = now + 14 * DAY;
        for (AuthKey &k : keys) {
            if (!k.published || !k.signs) continue;
            unsigned char sigbuf[1024];
            omu_buffer_t b;
            omu_buffer_init(&b, sigbuf, sizeof(sigbuf));
            dns_rdata_t sig = DNS_RDATA_INIT;
            EXPECT_EQ(dns_dnssec_sign(dns_fixedname_name(&fname), &set, k.key, &inception, &expire,
                                      mctx, &b, &sig),
                      OMU_R_SUCCESS);
            omu_region_t r;
            dns_rdata_toregion(&sig, &r);
            rr(a, dns_rdatatype_rrsig, r);
            count++;
        }
        dns_rdataset_disassociate(&set);
        a[7] = static_cast<uint8_t>(count);
        return a;
    }
};

// ---- The fetch: the authority asked through the request manager ----

struct FetchEnv {
    dns_requestmgr_t *rmgr = nullptr;
    omu_sockaddr_t authority;
    omu_mem_t *mctx = nullptr;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int completed = 0;
    std::vector<dns_message_t *> responses;  // kept until the test ends
};
FetchEnv *fetchenv = nullptr;

struct FakeFetch {
    omu_task_t *task;
    omu_taskaction_t action;
    void *arg;
    dns_rdataset_t *rdataset;
    dns_rdataset_t *sigrdataset;
    dns_request_t *request = nullptr;
    dns_fixedname_t name;
};

// The zone's own completion, then the test is told.
void observed_done(omu_task_t *task, omu_event_t *event) {
    keyfetch_done(task, event);
    std::lock_guard<std::mutex> g(fetchenv->m);
    fetchenv->completed++;
    fetchenv->cv.notify_all();
}

void request_done(omu_task_t *task, omu_event_t *event) {
    auto *f = static_cast<FakeFetch *>(event->ev_arg);
    omu_result_t result = reinterpret_cast<dns_requestevent_t *>(event)->result;
    omu_event_free(&event);
    if (result == OMU_R_SUCCESS) {
        dns_message_t *msg = nullptr;
        EXPECT_EQ(dns_message_create(fetchenv->mctx, DNS_MESSAGE_INTENTPARSE, &msg), OMU_R_SUCCESS);
        result = dns_request_getresponse(f->request, msg, 0);
        if (result == OMU_R_SUCCESS && msg->rcode != 0) result = DNS_R_SERVFAIL;
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_t *keys = nullptr, *sigs = nullptr;
            dns_name_t *found = nullptr;
            if (dns_message_findname(msg, DNS_SECTION_ANSWER, dns_fixedname_name(&f->name),
                                     dns_rdatatype_dnskey, 0, &found, &keys) == OMU_R_SUCCESS) {
                dns_rdataset_clone(keys, f->rdataset);
            }
            found = nullptr;
            if (dns_message_findname(msg, DNS_SECTION_ANSWER, dns_fixedname_name(&f->name),
                                     dns_rdatatype_rrsig, dns_rdatatype_dnskey, &found,
                                     &sigs) == OMU_R_SUCCESS) {
                dns_rdataset_clone(sigs, f->sigrdataset);
            }
            if (keys == nullptr) result = DNS_R_NXRRSET;
        }
        std::lock_guard<std::mutex> g(fetchenv->m);
        fetchenv->responses.push_back(msg);
    }
    dns_request_destroy(&f->request);
    auto *done = reinterpret_cast<dns_fetchevent_t *>(omu_event_allocate(
        fetchenv->mctx, f, DNS_EVENT_FETCHDONE, observed_done, f->arg, sizeof(dns_fetchevent_t)));
    done->fetch = reinterpret_cast<dns_fetch_t *>(f);
    done->result = result;
    done->qtype = dns_rdatatype_dnskey;
    done->db = nullptr;
    done->node = nullptr;
    done->rdataset = f->rdataset;
    done->sigrdataset = f->sigrdataset;
    omu_event_t *ev = &done->common;
    omu_task_send(task, &ev);
}

omu_result_t fake_createfetch(dns_resolver_t *, const dns_name_t *name, dns_rdatatype_t type,
                              const dns_name_t *, dns_rdataset_t *, dns_forwarders_t *,
                              unsigned int options, omu_task_t *task, omu_taskaction_t action,
                              void *arg, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                              dns_fetch_t **fetchp) {
    EXPECT_EQ(type, dns_rdatatype_dnskey);
    EXPECT_EQ(options & DNS_FETCHOPT_NOVALIDATE, DNS_FETCHOPT_NOVALIDATE);
    EXPECT_EQ(action, keyfetch_done);
    auto *f = new FakeFetch{task, action, arg, rdataset, sigrdataset};
    dns_name_t *fname = dns_fixedname_initname(&f->name);
    EXPECT_EQ(dns_name_copy(name, fname, nullptr), OMU_R_SUCCESS);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    dns_message_t *query = reqtest::make_query(fetchenv->mctx, text, dns_rdatatype_dnskey);
    omu_result_t result = dns_request_create(fetchenv->rmgr, query, &fetchenv->authority, 0,
                                             nullptr, 2, task, request_done, f, &f->request);
    dns_message_destroy(&query);
    if (result != OMU_R_SUCCESS) {
        delete f;
        return result;
    }
    *fetchp = reinterpret_cast<dns_fetch_t *>(f);
    std::lock_guard<std::mutex> g(fetchenv->m);
    fetchenv->started++;
    return OMU_R_SUCCESS;
}

void fake_destroyfetch(dns_fetch_t **fetchp) {
    delete reinterpret_cast<FakeFetch *>(*fetchp);
    *fetchp = nullptr;
}

// ---- The fixture ----

struct Row;

class KeyZoneTest : public ZoneTest {
   public:
    std::unique_ptr<reqtest::Env> env;
    std::unique_ptr<reqtest::Responder> responder;
    Authority auth;
    FetchEnv fenv;
    dns_view_t view{};
    int fakeadb = 0;
    int fakeresolver = 0;
    dns_keytable_t *secroots = nullptr;
    dns_zone_t *zone = nullptr;
    dns_fixedname_t ftp;
    dns_name_t *tp = nullptr;  // the trust point
    std::vector<AuthKey> &keys = auth.keys;

    static inline omu_mem_t *dstmctx = nullptr;
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }

    void SetUp() override {
        ZoneTest::SetUp();
        // Far ahead of the real time: the zone's own timer never fires
        // during a test, each refresh is started by the test.
        zonetest::clock_seconds = zonetest::clock_seconds.load() + 10 * 365 * DAY;
        ASSERT_NO_FATAL_FAILURE(managers());
        env = std::make_unique<reqtest::Env>();
        tp = dns_fixedname_initname(&ftp);
        ASSERT_EQ(dns_name_copy(name("example."), tp, nullptr), OMU_R_SUCCESS);
        dns_name_t *an = dns_fixedname_initname(&auth.fname);
        ASSERT_EQ(dns_name_copy(tp, an, nullptr), OMU_R_SUCCESS);
        auth.mctx = mctx;
        auth.clock = &zonetest::clock_seconds;
        responder = std::make_unique<reqtest::Responder>(
            [this](const Bytes &q, bool, int) -> std::optional<Bytes> { return auth.answer(q); });
        fenv.rmgr = env->rmgr;
        fenv.authority = responder->address();
        fenv.mctx = mctx;
        fetchenv = &fenv;
        zone__createfetch = fake_createfetch;
        zone__destroyfetch = fake_destroyfetch;
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        view.rdclass = 1;
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
        view.resolver = reinterpret_cast<dns_resolver_t *>(&fakeresolver);
        view.frozen = true;
        ASSERT_EQ(dns_keytable_create(mctx, &secroots), OMU_R_SUCCESS);
        view.secroots_priv = secroots;
    }
    void TearDown() override {
        if (zone != nullptr) {
            // Fetches still out end first.
            EXPECT_TRUE(zonetest::wait_for([&] {
                std::lock_guard<std::mutex> g(fenv.m);
                return fenv.started == fenv.completed;
            }));
            dns_zone_detach(&zone);
        }
        stop_managers();
        responder.reset();
        env.reset();
        for (dns_message_t *m : fenv.responses) dns_message_destroy(&m);
        for (AuthKey &k : keys) dst_key_free(&k.key);
        if (secroots != nullptr) dns_keytable_detach(&secroots);
        zone__createfetch = dns_resolver_createfetch;
        zone__destroyfetch = dns_resolver_destroyfetch;
        fetchenv = nullptr;
        ZoneTest::TearDown();
        DESTROYLOCK(&view.lock);
    }

    // The key's tags unrevoked and revoked: the records are told apart by
    // the first, and a revoked key signs under the second.
    static std::pair<dns_keytag_t, dns_keytag_t> tags_of(dst_key_t *key) {
        omu_uint32_t flags = dst_key_flags(key);
        EXPECT_EQ(dst_key_setflags(key, flags & ~0x80U), OMU_R_SUCCESS);
        dns_keytag_t plain = dst_key_id(key);
        EXPECT_EQ(dst_key_setflags(key, flags | 0x80U), OMU_R_SUCCESS);
        dns_keytag_t revoked = dst_key_id(key);
        EXPECT_EQ(dst_key_setflags(key, flags), OMU_R_SUCCESS);
        return {plain, revoked};
    }
    // Whether key shares a tag, in either form, with a key of the authority.
    bool tag_taken(dst_key_t *key) {
        auto [plain, revoked] = tags_of(key);
        for (AuthKey &k : keys) {
            auto [p, r] = tags_of(k.key);
            if (p == plain || p == revoked || r == plain || r == revoked) return true;
        }
        return false;
    }
    // Adds key to the authority unless its tag is taken; false if it is.
    bool add_key(dst_key_t *key, bool published) {
        std::lock_guard<std::mutex> g(auth.m);
        if (tag_taken(key)) return false;
        keys.push_back({key, published, true});
        return true;
    }
    // A new key-signing key of the authority (RSASHA256). Keys are made
    // at random, so two of them can share a tag, plain or revoked (about
    // once in 16000 pairs): such a key is made again, as the records and
    // the signatures are matched to the keys by tag.
    int newkey(bool published = true) {
        for (int attempt = 0; attempt < 100; attempt++) {
            dst_key_t *key = nullptr;
            EXPECT_EQ(dst_key_generate(tp, DST_ALG_RSASHA256, 1024, 0, 257, 3, 1, mctx, &key),
                      OMU_R_SUCCESS);
            if (key == nullptr) break;
            if (add_key(key, published)) return static_cast<int>(keys.size()) - 1;
            dst_key_free(&key);
        }
        ADD_FAILURE() << "no key with a tag of its own";
        return -1;
    }
    // A new key whose tag, revoked, is not its tag plus 128: the low half
    // of the checksum overflows and the fold adds one, which about one key
    // in 500 does. The flag bits that mean nothing to a trust anchor move
    // the tag without changing the key, so a few keys are enough to find
    // one.
    int newkey_carrying() {
        static constexpr unsigned spare[] = {0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                                             0x0040, 0x0400, 0x0800, 0x2000, 0x4000};
        for (int attempt = 0; attempt < 1000; attempt++) {
            // A short key: it is made again until one fits.
            dst_key_t *key = nullptr;
            EXPECT_EQ(dst_key_generate(tp, DST_ALG_RSASHA256, 512, 0, 257, 3, 1, mctx, &key),
                      OMU_R_SUCCESS);
            if (key == nullptr) break;
            // The tags come from the DNS form with the flags put in by
            // hand: cheaper than asking the key for every choice.
            unsigned char buf[1024];
            omu_buffer_t b;
            omu_buffer_init(&b, buf, sizeof(buf));
            EXPECT_EQ(dst_key_todns(key, &b), OMU_R_SUCCESS);
            omu_region_t r;
            omu_buffer_usedregion(&b, &r);
            for (unsigned set = 0; set < (1U << std::size(spare)); set++) {
                omu_uint32_t flags = 257;
                for (unsigned i = 0; i < std::size(spare); i++) {
                    if ((set & (1U << i)) != 0) flags |= spare[i];
                }
                buf[0] = static_cast<unsigned char>(flags >> 8);
                buf[1] = static_cast<unsigned char>(flags);
                dns_keytag_t plain = dst_region_computeid(&r, DST_ALG_RSASHA256);
                buf[1] |= 0x80;
                dns_keytag_t revoked = dst_region_computeid(&r, DST_ALG_RSASHA256);
                if (revoked == static_cast<dns_keytag_t>(plain + 128)) continue;
                EXPECT_EQ(dst_key_setflags(key, flags), OMU_R_SUCCESS);
                EXPECT_EQ(tags_of(key), std::make_pair(plain, revoked));
                if (add_key(key, true)) return static_cast<int>(keys.size()) - 1;
                break;
            }
            dst_key_free(&key);
        }
        ADD_FAILURE() << "no key whose revoked tag carries";
        return -1;
    }
    void revoke(int i) {
        std::lock_guard<std::mutex> g(auth.m);
        EXPECT_EQ(dst_key_setflags(keys[i].key, dst_key_flags(keys[i].key) | 0x80), OMU_R_SUCCESS);
    }
    void set(int i, bool published, bool signs) {
        std::lock_guard<std::mutex> g(auth.m);
        keys[i].published = published;
        keys[i].signs = signs;
    }
    void servfail(bool on) {
        std::lock_guard<std::mutex> g(auth.m);
        auth.servfail = on;
    }
    // The key's public part as the configuration gives it (unrevoked).
    dst_key_t *public_of(int i) {
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_todns(keys[i].key, &b), OMU_R_SUCCESS);
        buf[1] &= static_cast<unsigned char>(~0x80);
        dst_key_t *pub = nullptr;
        EXPECT_EQ(dst_key_fromdns(tp, 1, &b, mctx, &pub), OMU_R_SUCCESS);
        return pub;
    }
    // Configures key i as a managed initial key of the view.
    void configure(int i) {
        dst_key_t *pub = public_of(i);
        ASSERT_EQ(dns_keytable_add(secroots, true, &pub), OMU_R_SUCCESS);
    }

    // A key zone of the view, its file "managed-keys.db", loaded.
    void load() {
        zone = make_zone(dns_zone_key, "managed-keys.db", ".");
        dns_zone_setview(zone, &view);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    }
    // A restart: the zone written out, a new view table from the same
    // configuration and a new key zone loaded from the file.
    void reload(const std::vector<int> &configured) {
        wait_fetches();
        ASSERT_EQ(dns_zone_flush(zone), OMU_R_SUCCESS);
        ASSERT_TRUE(
            zonetest::wait_for([&] { return !zonetest::flag_set(zone, DNS_ZONEFLG_DUMPING); }));
        dns_zone_detach(&zone);
        dns_keytable_detach(&secroots);
        ASSERT_EQ(dns_keytable_create(mctx, &secroots), OMU_R_SUCCESS);
        view.secroots_priv = secroots;
        for (int i : configured) configure(i);
        load();
    }

    void wait_fetches() {
        std::unique_lock<std::mutex> g(fenv.m);
        ASSERT_TRUE(fenv.cv.wait_for(g, std::chrono::seconds(60),
                                     [&] { return fenv.started == fenv.completed; }));
    }
    // Moves the clock on and runs the zone's maintenance on its task, as
    // its timer would; waits for the fetches it starts to complete.
    void at(omu_uint32_t seconds_later) {
        advance(seconds_later);
        reqtest::run_on(zone->task, [&] { zone_maintenance(zone); });
        wait_fetches();
    }

    // ---- What shows ----

    struct Record {
        omu_uint32_t refresh, addhd, removehd;
        dns_keytag_t tag;  // of the key in its unrevoked form
    };
    std::vector<Record> records() {
        std::vector<Record> out;
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != OMU_R_SUCCESS) return out;
        dns_dbnode_t *node = nullptr;
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        if (dns_db_findnode(db, tp, false, &node) == OMU_R_SUCCESS) {
            dns_rdataset_t set;
            dns_rdataset_init(&set);
            if (dns_db_findrdataset(db, node, ver, dns_rdatatype_keydata, 0, 0, &set, nullptr) ==
                OMU_R_SUCCESS) {
                for (omu_result_t r = dns_rdataset_first(&set); r == OMU_R_SUCCESS;
                     r = dns_rdataset_next(&set)) {
                    dns_rdata_t rr = DNS_RDATA_INIT;
                    dns_rdataset_current(&set, &rr);
                    dns_rdata_keydata_t kd;
                    EXPECT_EQ(dns_rdata_tostruct(&rr, &kd, nullptr), OMU_R_SUCCESS);
                    dns_rdata_dnskey_t dk;
                    EXPECT_EQ(dns_keydata_todnskey(&kd, &dk, nullptr), OMU_R_SUCCESS);
                    dk.flags &= ~0x80;
                    dns_keytag_t tag = 0;
                    EXPECT_EQ(compute_tag(tp, &dk, mctx, &tag), OMU_R_SUCCESS);
                    out.push_back({kd.refresh, kd.addhd, kd.removehd, tag});
                }
                dns_rdataset_disassociate(&set);
            }
            dns_db_detachnode(db, &node);
        }
        dns_db_closeversion(db, &ver, false);
        dns_db_detach(&db);
        return out;
    }
    std::optional<Record> find(int i) {
        dst_key_t *pub = public_of(i);
        dns_keytag_t tag = dst_key_id(pub);
        dst_key_free(&pub);
        for (const Record &r : records()) {
            if (r.tag == tag) return r;
        }
        return std::nullopt;
    }
    // Key i's record, which must exist.
    Record record(int i) {
        std::optional<Record> r = find(i);
        if (!r) {
            ADD_FAILURE() << "no record for key " << i;
            return {};
        }
        return *r;
    }
    // Whether the secure roots hold key i (unrevoked form) for the trust point.
    bool trusted(int i) { return trusted_in(secroots, i); }
    bool trusted_in(dns_keytable_t *secroots, int i) {
        dst_key_t *pub = public_of(i);
        bool found = false;
        dns_keynode_t *node = nullptr;
        omu_result_t r = dns_keytable_find(secroots, tp, &node);
        while (r == OMU_R_SUCCESS && !found) {
            dst_key_t *k = dns_keynode_key(node);
            if (k != nullptr && dst_key_compare(k, pub)) found = true;
            dns_keynode_t *next = nullptr;
            r = dns_keytable_nextkeynode(secroots, node, &next);
            dns_keytable_detachkeynode(secroots, &node);
            node = next;
        }
        if (node != nullptr) dns_keytable_detachkeynode(secroots, &node);
        dst_key_free(&pub);
        return found;
    }
    // The trust point is secure without a usable key (validation fails).
    bool blocked() {
        dns_keynode_t *node = nullptr;
        if (dns_keytable_find(secroots, tp, &node) != OMU_R_SUCCESS) return false;
        bool keyless = dns_keynode_key(node) == nullptr;
        dns_keytable_detachkeynode(secroots, &node);
        return keyless;
    }
    omu_uint32_t refreshkey() {
        LOCK_ZONE(zone);
        omu_uint32_t t = omu_time_seconds(&zone->refreshkeytime);
        UNLOCK_ZONE(zone);
        return t;
    }
    bool has(const std::string &text) { return logged().find(text) != std::string::npos; }

    // A KEYDATA line of the key zone file for key i (unrevoked form).
    std::string keydata_line(int i, omu_uint32_t refresh, omu_uint32_t addhd,
                             omu_uint32_t removehd) {
        dst_key_t *pub = public_of(i);
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_todns(pub, &b), OMU_R_SUCCESS);
        dst_key_free(&pub);
        omu_region_t r;
        omu_buffer_usedregion(&b, &r);
        dns_rdata_t dnskeyrr = DNS_RDATA_INIT;
        dns_rdata_fromregion(&dnskeyrr, 1, dns_rdatatype_dnskey, &r);
        dns_rdata_dnskey_t dk;
        EXPECT_EQ(dns_rdata_tostruct(&dnskeyrr, &dk, nullptr), OMU_R_SUCCESS);
        dns_rdata_keydata_t kd;
        EXPECT_EQ(dns_keydata_fromdnskey(&kd, &dk, refresh, addhd, removehd, nullptr),
                  OMU_R_SUCCESS);
        unsigned char kdbuf[4096];
        omu_buffer_t kb;
        omu_buffer_init(&kb, kdbuf, sizeof(kdbuf));
        dns_rdata_t kdrr = DNS_RDATA_INIT;
        EXPECT_EQ(dns_rdata_fromstruct(&kdrr, 1, dns_rdatatype_keydata, &kd, &kb), OMU_R_SUCCESS);
        char text[8192];
        omu_buffer_t tb;
        omu_buffer_init(&tb, text, sizeof(text));
        EXPECT_EQ(dns_rdata_totext(&kdrr, nullptr, &tb), OMU_R_SUCCESS);
        return "example. KEYDATA " + std::string(text, omu_buffer_usedlength(&tb));
    }
    void write_state(const std::vector<std::string> &lines) {
        std::string text = "$TTL 0\n@ SOA . . 7 0 0 0 0\n";
        for (const std::string &l : lines) text += l + "\n";
        zonetest::spit(path("managed-keys.db"), text);
    }
};

// ---- The key zone and its load ----

TEST_F(KeyZoneTest, AKeyZoneWithoutAFileGetsAnSoaAndARecordPerManagedKeyDueAtOnce) {
    int k1 = newkey(), k2 = newkey();
    configure(k1);
    configure(k2);
    // A trusted key of another name, not managed, gets no record.
    dst_key_t *other = nullptr;
    ASSERT_EQ(dst_key_generate(name("other."), DST_ALG_RSASHA256, 1024, 0, 257, 3, 1, mctx, &other),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_keytable_add(secroots, false, &other), OMU_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED));
    std::vector<Record> rs = records();
    ASSERT_EQ(rs.size(), 2u);
    for (const Record &r : rs) {
        EXPECT_EQ(r.refresh, now());
        EXPECT_EQ(r.addhd, 0u);
        EXPECT_EQ(r.removehd, 0u);
    }
    EXPECT_EQ(refreshkey(), now());
    EXPECT_TRUE(trusted(k1));
    EXPECT_TRUE(trusted(k2));
    // The serial went from 0 to 1 with the synchronisation, in the journal.
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path("managed-keys.db.jnl").c_str(), false, &j),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), 0u);
    EXPECT_EQ(dns_journal_last_serial(j), 1u);
    dns_journal_destroy(&j);
}

TEST_F(KeyZoneTest, ATrustPointNoLongerManagedLosesItsRecordsAtTheNextLoad) {
    int k1 = newkey();
    configure(k1);
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(records().size(), 1u);
    // Reconfigured as a trusted (static) key: the record goes.
    ASSERT_NO_FATAL_FAILURE(reload({}));
    EXPECT_TRUE(records().empty());
}

TEST_F(KeyZoneTest, AFileThatFailsToLoadIsSavedAsideAndTheResetIsLoggedAsAnError) {
    int k1 = newkey();
    configure(k1);
    zonetest::spit(path("managed-keys.db"),
                   "$TTL 0\n@ SOA . . 5 0 0 0 0\nexample. KEYDATA garbage\n");
    marklog();
    ASSERT_NO_FATAL_FAILURE(load());
    std::string saved;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "db-", 3) == 0) saved = path(e->d_name);
    }
    closedir(d);
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(zonetest::slurp(saved).find("garbage"), std::string::npos);
    EXPECT_TRUE(has("error: managed-keys-zone ./IN: managed keys state in '" +
                    path("managed-keys.db") + "' could not be loaded"))
        << logged();
    EXPECT_TRUE(
        has("RFC 5011 state reset to the initial keys; the old file is saved as '" + saved + "'"))
        << logged();
    // Rebuilt from the configured key, due for refresh at once.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(record(k1).addhd, 0u);
    EXPECT_TRUE(trusted(k1));
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
}

TEST_F(KeyZoneTest, ATrustPointWithOnlyPendingKeysFailsSecureWithThreeErrors) {
    int k1 = newkey();
    omu_uint32_t t = now();
    // A key zone file whose one record is pending for ten more days.
    write_state({keydata_line(k1, t + DAY, t + 10 * DAY, 0)});
    configure(k1);
    marklog();
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_TRUE(has("error: managed-keys-zone ./IN: No valid trust anchors for 'example'!"))
        << logged();
    EXPECT_TRUE(has("error: managed-keys-zone ./IN: 0 key(s) revoked, 1 still pending"));
    EXPECT_TRUE(has("error: managed-keys-zone ./IN: All queries to 'example' will fail"));
    EXPECT_FALSE(trusted(k1));
    EXPECT_TRUE(blocked());
    // The next event is the refresh, before the hold-down ends.
    EXPECT_EQ(refreshkey(), t + DAY);
}

TEST_F(KeyZoneTest, ARemovalDueWithoutAFetchIsDoneAndNothingStaysDue) {
    int k1 = newkey(), k2 = newkey();
    omu_uint32_t t = now();
    // Neither record is due for a fetch (an accepted hold-down, addhd in
    // the past, would make one due at every run).
    write_state({keydata_line(k1, t + 10 * DAY, 0, t + 10), keydata_line(k2, t + 10 * DAY, 0, 0)});
    configure(k2);
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_TRUE(trusted(k2));
    EXPECT_FALSE(trusted(k1));
    EXPECT_EQ(refreshkey(), t + 10);
    ASSERT_NO_FATAL_FAILURE(at(11));
    EXPECT_FALSE(find(k1).has_value());
    EXPECT_TRUE(find(k2).has_value());
    EXPECT_EQ(fenv.started, 0);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESHING));
    // The next event is the remaining record's refresh, not the removal.
    EXPECT_EQ(refreshkey(), t + 10 * DAY);
}

// ---- The RFC 5011 transitions, one row each ----

// A row's script starts where initialised() leaves the zone, with its k1
// and k2, unless it sets up its own keys and zone.
struct Row {
    const char *name;
    std::function<void(KeyZoneTest &, int k1, int k2)> script;
    bool own_setup = false;
};

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

class Transitions : public KeyZoneTest, public ::testing::WithParamInterface<Row> {};

// Configured k1 and a first refresh that sees k1 and k2 signed by k1: the
// waiver trusts k2 at once and starts k1's acceptance (addhd = now).
// `carrying`: k1's revoked tag is not its tag plus 128.
void initialised(KeyZoneTest &t, int &k1, int &k2, bool carrying = false) {
    k1 = carrying ? t.newkey_carrying() : t.newkey();
    k2 = t.newkey();
    ASSERT_GE(k1, 0);
    ASSERT_GE(k2, 0);
    t.configure(k1);
    t.set(k2, true, false);
    ASSERT_NO_FATAL_FAILURE(t.load());
    t.marklog();
    ASSERT_NO_FATAL_FAILURE(t.at(0));
}

const Row rows[] = {
    {"InitialisationWaivesTheHoldDown",
     [](KeyZoneTest &t, int k1, int k2) {
         EXPECT_TRUE(
             t.has("Initializing automatic trust anchor management for zone 'example'; "
                   "DNSKEY ID "))
             << t.logged();
         EXPECT_TRUE(t.trusted(k1));
         EXPECT_TRUE(t.trusted(k2));
         EXPECT_EQ(t.record(k1).addhd, t.now());
         EXPECT_EQ(t.record(k2).addhd, t.now());
         // Next refresh: half the signature's TTL (its validity is longer).
         EXPECT_EQ(t.record(k1).refresh, t.now() + SETTTL / 2);
         EXPECT_EQ(t.refreshkey(), t.now() + SETTTL / 2);
     }},
    {"ANewKeyIsPendingThirtyDaysThenTrusted",
     [](KeyZoneTest &t, int, int) {
         int k3 = t.newkey();
         t.set(k3, true, false);
         ASSERT_NO_FATAL_FAILURE(t.at(SETTTL / 2));
         omu_uint32_t added = t.now();
         ASSERT_TRUE(t.find(k3).has_value());
         EXPECT_EQ(t.record(k3).addhd, added + THIRTY_DAYS);
         EXPECT_FALSE(t.trusted(k3));
         // Refreshes during the hold-down leave it pending.
         ASSERT_NO_FATAL_FAILURE(t.at(15 * DAY));
         EXPECT_FALSE(t.trusted(k3));
         EXPECT_EQ(t.record(k3).addhd, added + THIRTY_DAYS);
         // The first refresh after the hold-down trusts it.
         ASSERT_NO_FATAL_FAILURE(t.at(15 * DAY + 1));
         EXPECT_TRUE(t.trusted(k3));
         EXPECT_EQ(t.record(k3).addhd, added + THIRTY_DAYS);
     }},
    {"APendingKeyGoneMissingRestartsItsTimer",
     [](KeyZoneTest &t, int, int) {
         int k3 = t.newkey();
         t.set(k3, true, false);
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         ASSERT_EQ(t.record(k3).addhd, t.now() + THIRTY_DAYS);
         t.set(k3, false, false);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(10 * DAY));
         EXPECT_TRUE(
             t.has("Pending key unexpectedly missing from example; restarting "
                   "acceptance timer"))
             << t.logged();
         EXPECT_EQ(t.record(k3).addhd, t.now() + THIRTY_DAYS);
         EXPECT_FALSE(t.trusted(k3));
     }},
    {"AnActiveKeyMissingGivesARefreshInAnHour",
     [](KeyZoneTest &t, int, int k2) {
         t.set(k2, false, false);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         EXPECT_TRUE(
             t.has("warning: managed-keys-zone ./IN: Active key unexpectedly missing "
                   "from example"))
             << t.logged();
         EXPECT_EQ(t.record(k2).refresh, t.now() + 3600);
         EXPECT_EQ(t.refreshkey(), t.now() + 3600);
         EXPECT_TRUE(t.trusted(k2));
     }},
    {"ASelfSignedRevokeLeavesTheRootsAtOnceAndTheRecordThirtyDaysLater",
     [](KeyZoneTest &t, int k1, int k2) {
         t.revoke(k1);
         t.set(k2, true, true);
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         omu_uint32_t revoked = t.now();
         EXPECT_FALSE(t.trusted(k1));
         EXPECT_TRUE(t.trusted(k2));
         ASSERT_TRUE(t.find(k1).has_value());
         EXPECT_EQ(t.record(k1).removehd, revoked + THIRTY_DAYS);
         // Still there before the hold-down ends, gone after it.
         ASSERT_NO_FATAL_FAILURE(t.at(29 * DAY));
         EXPECT_TRUE(t.find(k1).has_value());
         ASSERT_NO_FATAL_FAILURE(t.at(DAY + 1));
         EXPECT_FALSE(t.find(k1).has_value());
         EXPECT_TRUE(t.find(k2).has_value());
         EXPECT_FALSE(t.trusted(k1));
     }},
    {"ASelfSignedRevokeIsSeenAlsoWhenTheRevokedTagCarries",
     [](KeyZoneTest &t, int, int) {
         int k1 = -1, k2 = -1;
         ASSERT_NO_FATAL_FAILURE(initialised(t, k1, k2, true));
         ASSERT_TRUE(t.trusted(k1));
         t.revoke(k1);
         t.set(k2, true, true);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         EXPECT_FALSE(t.has("did not self-sign")) << t.logged();
         EXPECT_FALSE(t.trusted(k1));
         EXPECT_TRUE(t.trusted(k2));
         ASSERT_TRUE(t.find(k1).has_value());
         EXPECT_EQ(t.record(k1).removehd, t.now() + THIRTY_DAYS);
     },
     true},
    {"ARevokeThatIsNotSelfSignedIsIgnored",
     [](KeyZoneTest &t, int k1, int k2) {
         t.revoke(k1);
         t.set(k1, true, false);
         t.set(k2, true, true);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         EXPECT_TRUE(
             t.has("Active key for zone 'example' is revoked but did not self-sign; "
                   "ignoring."))
             << t.logged();
         EXPECT_TRUE(t.trusted(k1));
         EXPECT_EQ(t.record(k1).removehd, 0u);
     }},
    {"AFailedFetchRetriesWithinAnHourToADay",
     [](KeyZoneTest &t, int k1, int k2) {
         t.servfail(true);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(SETTTL / 2));
         EXPECT_TRUE(t.has("Unable to fetch DNSKEY set 'example'")) << t.logged();
         // No signatures came with this answer: an hour.
         EXPECT_EQ(t.record(k1).refresh, t.now() + 3600);
         EXPECT_EQ(t.record(k2).refresh, t.now() + 3600);
         EXPECT_EQ(t.refreshkey(), t.now() + 3600);
         EXPECT_TRUE(t.trusted(k1));
         EXPECT_TRUE(t.trusted(k2));
         // And the next fetch works again.
         t.servfail(false);
         ASSERT_NO_FATAL_FAILURE(t.at(3600));
         EXPECT_EQ(t.record(k1).refresh, t.now() + SETTTL / 2);
     }},
    {"AnUnsignedSetOnlyReschedules",
     [](KeyZoneTest &t, int k1, int k2) {
         t.set(k1, true, false);
         t.set(k2, true, false);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(SETTTL / 2));
         EXPECT_TRUE(t.has("No DNSKEY RRSIGs found for 'example'")) << t.logged();
         EXPECT_EQ(t.record(k1).refresh, t.now() + 3600);
         EXPECT_TRUE(t.trusted(k1));
         EXPECT_TRUE(t.trusted(k2));
     }},
    {"APendingKeyRevokedBeforeAcceptanceGoesAtOnce",
     [](KeyZoneTest &t, int k1, int) {
         int k3 = t.newkey();
         t.set(k3, true, false);
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         ASSERT_TRUE(t.find(k3).has_value());
         t.revoke(k3);
         t.set(k3, true, true);
         ASSERT_NO_FATAL_FAILURE(t.at(DAY));
         EXPECT_FALSE(t.find(k3).has_value());
         EXPECT_FALSE(t.trusted(k3));
         EXPECT_TRUE(t.trusted(k1));
     }},
    {"ARejectedSetChangesNoTrust",
     [](KeyZoneTest &t, int k1, int k2) {
         // Signed only by a key nobody trusts: k4 is not added.
         int k4 = t.newkey();
         t.set(k1, true, false);
         t.set(k2, true, false);
         ASSERT_NO_FATAL_FAILURE(t.at(SETTTL / 2));
         EXPECT_FALSE(t.find(k4).has_value());
         EXPECT_FALSE(t.trusted(k4));
         EXPECT_TRUE(t.trusted(k1));
         EXPECT_EQ(t.record(k1).refresh, t.now() + SETTTL / 2);
     }},
    {"AConfiguredKeyRevokedIsNotTrustedAgainAfterAReload",
     [](KeyZoneTest &t, int, int) {
         int k1 = t.newkey();
         t.configure(k1);
         ASSERT_NO_FATAL_FAILURE(t.load());
         // Revoked before any refresh saw it (its record's addhd is 0).
         t.revoke(k1);
         ASSERT_NO_FATAL_FAILURE(t.at(0));
         EXPECT_FALSE(t.trusted(k1));
         ASSERT_TRUE(t.find(k1).has_value());
         EXPECT_EQ(t.record(k1).removehd, t.now() + THIRTY_DAYS);
         ASSERT_NO_FATAL_FAILURE(t.reload({k1}));
         EXPECT_FALSE(t.trusted(k1));
         ASSERT_TRUE(t.find(k1).has_value());
         EXPECT_NE(t.record(k1).removehd, 0u);
     },
     true},
    {"AFetchEndingAfterTheRootsWentIsDropped",
     [](KeyZoneTest &t, int, int) {
         int k1 = t.newkey();
         t.configure(k1);
         ASSERT_NO_FATAL_FAILURE(t.load());
         std::vector<KeyZoneTest::Record> before = t.records();
         // A reconfiguration took the trust anchors away while it ran.
         LOCK_ZONE(t.zone);
         t.view.secroots_priv = nullptr;
         UNLOCK_ZONE(t.zone);
         t.marklog();
         ASSERT_NO_FATAL_FAILURE(t.at(0));
         t.view.secroots_priv = t.secroots;
         EXPECT_TRUE(
             t.has("DNSKEY fetch for 'example' ended after its trust anchors went: "
                   "dropped"))
             << t.logged();
         ASSERT_EQ(t.records().size(), 1u);
         EXPECT_EQ(t.records()[0].refresh, before[0].refresh);
         EXPECT_FALSE(DNS_ZONE_FLAG(t.zone, DNS_ZONEFLG_REFRESHING));
     },
     true},
};

// Every view the key zone's view is listed with follows the same anchors.
TEST_F(KeyZoneTest, AnchorsChangeInEveryViewOfTheList) {
    dns_view_t other{};
    other.magic = DNS_VIEW_MAGIC;
    other.rdclass = 1;
    dns_keytable_t *othersr = nullptr;
    ASSERT_EQ(dns_keytable_create(mctx, &othersr), OMU_R_SUCCESS);
    other.secroots_priv = othersr;
    dns_viewlist_t list;
    OMU_LIST_INIT(list);
    OMU_LINK_INIT(&view, link);
    OMU_LINK_INIT(&other, link);
    OMU_LIST_APPEND(list, &view, link);
    OMU_LIST_APPEND(list, &other, link);
    view.viewlist = other.viewlist = &list;

    int k1 = -1, k2 = -1;
    EXPECT_NO_FATAL_FAILURE(initialised(*this, k1, k2));
    EXPECT_TRUE(trusted_in(othersr, k1));
    EXPECT_TRUE(trusted_in(othersr, k2));
    revoke(k1);
    set(k2, true, true);
    EXPECT_NO_FATAL_FAILURE(at(DAY));
    EXPECT_FALSE(trusted_in(othersr, k1));
    EXPECT_FALSE(trusted(k1));
    EXPECT_TRUE(trusted_in(othersr, k2));

    wait_fetches();
    LOCK_ZONE(zone);
    view.viewlist = nullptr;
    UNLOCK_ZONE(zone);
    dns_keytable_detach(&othersr);
}

TEST_P(Transitions, Run) {
    int k1 = -1, k2 = -1;
    if (!GetParam().own_setup) {
        ASSERT_NO_FATAL_FAILURE(initialised(*this, k1, k2));
    }
    ASSERT_NO_FATAL_FAILURE(GetParam().script(*this, k1, k2));
}

INSTANTIATE_TEST_SUITE_P(Rfc5011, Transitions, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
