// Message signatures checked through a view: TSIG through the view's
// static and dynamic rings (the static key wins a name in both), SIG(0)
// through the signer's KEY as the view finds it (a local zone's KEY
// authorises, a merely cached one does not). The peer case reads messages
// that dnspython signed (tests/system/test_view_checksig.py).
#include <dirent.h>
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>

#include <fstream>
#include <sstream>

#include "rbtdb_testutil.h"

namespace {

// Verifies signed DNS messages against a view whose keys are set up by hand. SetUp() fills the two
// TSIG rings, a local zone and a cache, then freezes the view. The SIG(0) test renders a query
// with sig0query(), while the peer test reads finished messages from a directory. Both pass the
// raw bytes to check(), which parses them, verifies the signature through the view and returns the
// results as an Outcome. The dst library is started once for the suite, whereas the view and its
// data are rebuilt for each test.
typedef std::vector<unsigned char> bytes;

// The peer's keys (hmac-sha256), the same in the Python side.
struct Secret {
    const char *name;
    const char *secret;
    // Chooses the ring that SetUp() puts the key in: dynamickeys if true, statickeys if false.
    bool dynamic;
} secrets[] = {
    {"static.key.", "static-secret-0123456789abcdef", false},
    {"both.key.", "both-static-secret-0123456789", false},
    {"both.key.", "both-dynamic-secret-012345678", true},
    {"dyn.key.", "dynamic-secret-0123456789abcd", true},
};

class CheckSig : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // The library outlives the single tests, so it gets a memory context of its own instead of
        // the per-test mem.
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        // The library still holds memory from dstmctx, so it has to go before the context.
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    static inline omu_mem_t *dstmctx = nullptr;

    rbtdbtest::Mem mem;
    dns_view_t *view = nullptr;
    dns_zone_t *zone = nullptr;
    // These are the test's own references, next to those held by the zone and the view, and
    // TearDown() releases them separately.
    dns_db_t *zonedb = nullptr, *cache = nullptr;

    void SetUp() override {
        dns_result_register();
        omu_mem_t *mctx = mem.mctx;
        ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
        dns_tsig_keyring_t *ring = nullptr;
        ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), OMU_R_SUCCESS);
        // Has to come before the loop, which takes the static ring from the view.
        dns_view_setkeyring(view, ring);
        for (const Secret &s : secrets) {
            rbtdbtest::Name n(s.name);
            dns_tsigkey_t *k = nullptr;
            ASSERT_EQ(dns_tsigkey_create(
                          n.name, dns_tsig_hmacsha256_name,
                          reinterpret_cast<unsigned char *>(const_cast<char *>(s.secret)),
                          static_cast<int>(strlen(s.secret)), false, nullptr, 0, 0, mctx,
                          s.dynamic ? view->dynamickeys : view->statickeys, &k),
                      OMU_R_SUCCESS);
            // Drops only the loop's reference; the key stays in its ring.
            dns_tsigkey_detach(&k);
        }
        // A zone "example." served from a database made by hand, and a cache.
        ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        rbtdbtest::Name origin("example.");
        ASSERT_EQ(dns_zone_setorigin(zone, origin.name), OMU_R_SUCCESS);
        ASSERT_EQ(dns_rbtdb_create(mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr,
                                   &zonedb),
                  OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(zonedb, &ver), OMU_R_SUCCESS);
        // put() writes to the database inside a Zone, so z is pointed at zonedb while the SOA and
        // NS sets are added. Afterwards it gets back the database it was built with, and zonedb
        // remains under the fixture's control.
        rbtdbtest::Zone z{mctx, "."};
        dns_db_t *keep = z.db;
        z.db = zonedb;
        EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "example.", "SOA", 300,
                                 {"ns1.example. h.example. 1 3600 900 604800 300"}),
                  OMU_R_SUCCESS);
        EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "example.", "NS", 300, {"ns1.example."}),
                  OMU_R_SUCCESS);
        z.db = keep;
        signer_local = makekey("signer.example.");
        // This owner lies outside "example.", so the local zone cannot supply its KEY and the view
        // has to turn to the cache.
        signer_cached = makekey("signer.cached.org.");
        // Zone data carries the trust the loader and the journal give it.
        addkey(zonedb, ver, "signer.example.", signer_local, dns_trust_ultimate);
        // Commits SOA, NS and KEY together. This has to precede the handover to the zone, because
        // data in an open version is not visible to ordinary readers.
        dns_db_closeversion(zonedb, &ver, true);
        ASSERT_EQ(dns_zone_replacedb(zone, zonedb, false), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);

        rbtdbtest::Name root(".");
        ASSERT_EQ(dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr,
                                   &cache),
                  OMU_R_SUCCESS);
        // The same kind of record as in the zone, but with the trust of an ordinary answer, which
        // ranks below secure.
        addkey(cache, nullptr, "signer.cached.org.", signer_cached, dns_trust_answer);
        dns_db_attach(cache, &view->cachedb);
        // Comes last, since a frozen view no longer accepts changes to its configuration.
        dns_view_freeze(view);
    }
    void TearDown() override {
        // SetUp() can stop at a failed assertion before the keys exist, so each one is tested for
        // null.
        for (dst_key_t **k : {&signer_local, &signer_cached})
            if (*k != nullptr) dst_key_free(k);
        dns_view_detach(&view);
        dns_zone_detach(&zone);
        dns_db_detach(&zonedb);
        dns_db_detach(&cache);
    }

    dst_key_t *signer_local = nullptr, *signer_cached = nullptr;

    dst_key_t *makekey(const char *owner) {
        rbtdbtest::Name n(owner);
        // Every call generates a new key pair, so two calls with the same owner give keys that do
        // not match each other. The caller has to free the result.
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_generate(n.name, DST_ALG_RSASHA256, 1024, 0, 0x0200, 3, 1, mem.mctx, &k),
                  OMU_R_SUCCESS);
        return k;
    }

    // The key's KEY record at owner, in a zone version or (ver null) the
    // cache with the given trust.
    void addkey(dns_db_t *db, dns_dbversion_t *ver, const char *owner, dst_key_t *k,
                dns_trust_t trust) {
        // The rdataset built below refers to the list, the list to rdata, and rdata to these
        // bytes. All of them must stay in place until the set is disassociated.
        unsigned char data[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, data, sizeof(data));
        ASSERT_EQ(dst_key_todns(k, &b), OMU_R_SUCCESS);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {data, omu_buffer_usedlength(&b)};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_key, &r);
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = dns_rdatatype_key;
        list.ttl = 3600;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
        // Set after the conversion, which fills in the rdataset's fields and would overwrite an
        // earlier value.
        rds.trust = trust;
        rbtdbtest::Name n(owner);
        dns_dbnode_t *node = nullptr;
        // The true argument creates the node, as the owner may not exist in the database yet.
        ASSERT_EQ(dns_db_findnode(db, n.name, true, &node), OMU_R_SUCCESS);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // Cache entries expire relative to the time passed in: with a TTL of 3600, a record added
        // at 1000 lasts until 4600. Zone data does not expire, so 0 is passed with a version.
        EXPECT_EQ(dns_db_addrdataset(db, node, ver, ver == nullptr ? now : 0, &rds, 0, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(db, &node);
        dns_rdataset_disassociate(&rds);
    }

    // A query for www.example./A signed with the SIG(0) key k.
    bytes sig0query(dst_key_t *k) {
        dns_message_t *m = nullptr;
        EXPECT_EQ(dns_message_create(mem.mctx, DNS_MESSAGE_INTENTRENDER, &m), OMU_R_SUCCESS);
        m->id = 0x1234;
        dns_name_t *qn = nullptr;
        dns_rdataset_t *q = nullptr;
        EXPECT_EQ(dns_message_gettempname(m, &qn), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettemprdataset(m, &q), OMU_R_SUCCESS);
        rbtdbtest::Name www("www.example.");
        // The clone shares the name data of www, which therefore has to live until rendering is
        // finished.
        dns_name_clone(www.name, qn);
        dns_rdataset_makequestion(q, 1, dns_rdatatype_a);
        OMU_LIST_APPEND(qn->list, q, link);
        // From here on the message owns the name and the question set linked to it, and destroying
        // the message frees both.
        dns_message_addname(m, qn, DNS_SECTION_QUESTION);
        // The key has to be set before rendering begins, so that room for the signature can be
        // reserved in the buffer.
        EXPECT_EQ(dns_message_setsig0key(m, k), OMU_R_SUCCESS);
        dns_compress_t cctx;
        EXPECT_EQ(dns_compress_init(&cctx, -1, mem.mctx), OMU_R_SUCCESS);
        bytes out(4096);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), out.size());
        omu_result_t res = dns_message_renderbegin(m, &cctx, &b);
        // Goes through the sections in order and stops at the first failure. Only the question
        // section has content.
        for (int s = 0; s < DNS_SECTION_MAX && res == OMU_R_SUCCESS; s++)
            res = dns_message_rendersection(m, s, 0);
        // The signature is made here, over the sections already rendered, so this step cannot be
        // left out or moved forward.
        if (res == OMU_R_SUCCESS) res = dns_message_renderend(m);
        EXPECT_EQ(res, OMU_R_SUCCESS);
        dns_compress_invalidate(&cctx);
        // Cuts the 4096-byte buffer down to the bytes written; trailing zeros would otherwise
        // become part of the message.
        out.resize(omu_buffer_usedlength(&b));
        dns_message_destroy(&m);
        return out;
    }

    struct Outcome {
        // Both results start as failures, so a message that does not parse can never look as if
        // its signature had been accepted.
        omu_result_t parse = OMU_R_FAILURE, check = OMU_R_FAILURE;
        bool verified = false;
        dns_rcode_t tsigstatus = 0;
    };
    Outcome check(const bytes &wire) {
        Outcome o;
        dns_message_t *m = nullptr;
        EXPECT_EQ(dns_message_create(mem.mctx, DNS_MESSAGE_INTENTPARSE, &m), OMU_R_SUCCESS);
        // The buffer takes a non-const pointer while wire is const, so the parser works on a copy
        // that lives as long as the message.
        bytes copy = wire;
        omu_buffer_t src;
        omu_buffer_init(&src, copy.data(), static_cast<unsigned int>(copy.size()));
        // A fresh buffer counts as empty. This marks all the bytes as used, which is what makes
        // them visible to the parser.
        omu_buffer_add(&src, static_cast<unsigned int>(copy.size()));
        o.parse = dns_message_parse(m, &src, 0);
        if (o.parse == OMU_R_SUCCESS) {
            o.check = dns_message_checksig(m, view);
            // Copied out now, because the message is destroyed before the function returns.
            o.verified = m->verified_sig;
            o.tsigstatus = m->tsigstatus;
        }
        dns_message_destroy(&m);
        return o;
    }
};

TEST_F(CheckSig, Sig0NeedsAKeyTheViewTrusts) {
    Outcome local = check(sig0query(signer_local));
    EXPECT_EQ(local.parse, OMU_R_SUCCESS);
    EXPECT_EQ(local.check, OMU_R_SUCCESS) << omu_result_totext(local.check);
    EXPECT_TRUE(local.verified);

    // Signed correctly, but the KEY is only cached below secure.
    Outcome cached = check(sig0query(signer_cached));
    EXPECT_EQ(cached.check, DNS_R_KEYUNAUTHORIZED) << omu_result_totext(cached.check);
    EXPECT_FALSE(cached.verified);

    // The local signer's name with another key: no KEY matches.
    dst_key_t *other = makekey("signer.example.");
    // The view finds the KEY of signer_local under this name, but the signature was made with a
    // different private key. Only failure is required, not a particular result code.
    Outcome wrong = check(sig0query(other));
    EXPECT_NE(wrong.check, OMU_R_SUCCESS);
    EXPECT_FALSE(wrong.verified);
    dst_key_free(&other);

    // A signer the view knows nothing about.
    dst_key_t *stranger = makekey("nobody.example.");
    // The name falls within the local zone, which has a KEY only at signer.example., so there is
    // nothing to check the signature with.
    Outcome none = check(sig0query(stranger));
    EXPECT_EQ(none.check, DNS_R_KEYUNAUTHORIZED);
    dst_key_free(&stranger);
}

// Messages signed by dnspython: each "<case>.wire" with its expectation in
// "<case>.expect" ("ok", "badkey", "badsig", "fail").
TEST_F(CheckSig, PeerSignedTsig) {
    const char *dir = getenv("VIEW_CHECKSIG_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by tests/system/test_view_checksig.py";
    DIR *d = opendir(dir);
    ASSERT_NE(d, nullptr) << dir;
    int cases = 0;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length test has to come first: for a name such as "." the unsigned subtraction 1 - 5
        // would wrap and substr would throw. For "ok.wire" the last five characters match and the
        // base becomes "ok".
        if (n.size() < 5 || n.substr(n.size() - 5) != ".wire") continue;
        std::string base = std::string(dir) + "/" + n.substr(0, n.size() - 5);
        SCOPED_TRACE(base);
        std::ifstream wf(base + ".wire", std::ios::binary), ef(base + ".expect");
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        bytes wire((std::istreambuf_iterator<char>(wf)), std::istreambuf_iterator<char>());
        std::string expect;
        ef >> expect;
        Outcome o = check(wire);
        // Messages with a bad signature must still parse, so that the rejection comes from the
        // signature check and not from a malformed message.
        ASSERT_EQ(o.parse, OMU_R_SUCCESS);
        if (expect == "ok") {
            EXPECT_EQ(o.check, OMU_R_SUCCESS) << omu_result_totext(o.check);
            EXPECT_TRUE(o.verified);
        } else {
            EXPECT_NE(o.check, OMU_R_SUCCESS);
            EXPECT_FALSE(o.verified);
            // Here the TSIG status is checked as well: 17 for an unknown key, 16 for a signature
            // that does not match. A "fail" case only has to be rejected.
            if (expect == "badkey") {
                EXPECT_EQ(o.tsigstatus, 17);
            }
            if (expect == "badsig") {
                EXPECT_EQ(o.tsigstatus, 16);
            }
        }
        cases++;
    }
    closedir(d);
    // A directory without any ".wire" file would otherwise pass without having tested anything.
    EXPECT_GT(cases, 0);
    printf("checked %d peer-signed messages\n", cases);
}

}  // namespace
