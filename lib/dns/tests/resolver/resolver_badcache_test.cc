// The resolver's bad cache (keys, expiry, growth and shrinking, hashing
// on the whole name, flushing, the listing), the disabled-algorithm tree
// and the must-be-secure tree.
#include <dns/rbt.h>
#include <dst/dst.h>

#include <cstdio>
#include <set>

#include "resolver_testutil.h"

using restest::ResolverTest;

namespace {

class BadCacheTest : public ResolverTest {
   public:
    void SetUp() override {
        ResolverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_resolver());
    }
    omu_time_t at(int seconds) {
        omu_time_t now, t;
        EXPECT_EQ(omu_time_now(&now), OMU_R_SUCCESS);
        if (seconds >= 0) {
            omu_interval_t i;
            omu_interval_set(&i, static_cast<unsigned int>(seconds), 0);
            EXPECT_EQ(omu_time_add(&now, &i, &t), OMU_R_SUCCESS);
        } else {
            omu_interval_t i;
            omu_interval_set(&i, static_cast<unsigned int>(-seconds), 0);
            EXPECT_EQ(omu_time_subtract(&now, &i, &t), OMU_R_SUCCESS);
        }
        return t;
    }
    void add(const char *n, dns_rdatatype_t type, int seconds) {
        omu_time_t t = at(seconds);
        dns_resolver_addbadcache(res, name(n), type, &t);
    }
    bool get(const char *n, dns_rdatatype_t type, int seconds = 0) {
        omu_time_t t = at(seconds);
        return dns_resolver_getbadcache(res, name(n), type, &t);
    }
    std::string listing() {
        FILE *f = tmpfile();
        dns_resolver_printbadcache(res, f);
        rewind(f);
        std::string s;
        int c;
        while ((c = fgetc(f)) != EOF) s += char(c);
        fclose(f);
        return s;
    }
    unsigned int badcount() {
        LOCK(&res->lock);
        unsigned int n = res->badcount;
        UNLOCK(&res->lock);
        return n;
    }
};

TEST_F(BadCacheTest, KeysAreNameWithoutCaseAndType) {
    add("Key.Example.", dns_rdatatype_dnskey, 600);
    EXPECT_TRUE(get("key.example.", dns_rdatatype_dnskey));
    EXPECT_TRUE(get("KEY.EXAMPLE.", dns_rdatatype_dnskey));
    EXPECT_FALSE(get("key.example.", dns_rdatatype_ds));
    EXPECT_FALSE(get("other.example.", dns_rdatatype_dnskey));
    // The same key again keeps one entry with the second expiry, even an
    // earlier one.
    add("key.example.", dns_rdatatype_dnskey, 100);
    EXPECT_EQ(badcount(), 1u);
    EXPECT_TRUE(get("key.example.", dns_rdatatype_dnskey, 50));
    EXPECT_FALSE(get("key.example.", dns_rdatatype_dnskey, 200));
    // That lookup after the expiry freed the entry.
    EXPECT_EQ(badcount(), 0u);
}

TEST_F(BadCacheTest, FlushOneNameOrAll) {
    add("a.example.", dns_rdatatype_ds, 600);
    add("a.example.", dns_rdatatype_dnskey, 600);
    add("b.example.", dns_rdatatype_ds, 600);
    dns_resolver_flushbadcache(res, name("A.example."));
    EXPECT_FALSE(get("a.example.", dns_rdatatype_ds));
    EXPECT_FALSE(get("a.example.", dns_rdatatype_dnskey));
    EXPECT_TRUE(get("b.example.", dns_rdatatype_ds));
    dns_resolver_flushbadcache(res, nullptr);
    EXPECT_EQ(res->badcache, nullptr);
    EXPECT_FALSE(get("b.example.", dns_rdatatype_ds));
    add("c.example.", dns_rdatatype_ds, 600);
    EXPECT_EQ(res->badhash, 1021u);
    EXPECT_TRUE(get("c.example.", dns_rdatatype_ds));
}

TEST_F(BadCacheTest, ListingShowsLiveEntriesInMilliseconds) {
    EXPECT_EQ(listing(), ";\n; Bad cache\n;\n");
    add("live.example.", dns_rdatatype_dnskey, 600);
    add("dead.example.", dns_rdatatype_ds, -10);
    std::string s = listing();
    ASSERT_EQ(s.rfind(";\n; Bad cache\n;\n; live.example/DNSKEY [ttl ", 0), 0u) << s;
    unsigned long long ms = std::stoull(s.substr(s.find("[ttl ") + 5));
    EXPECT_GT(ms, 590000u);
    EXPECT_LE(ms, 600000u);
    EXPECT_EQ(s.find("dead"), std::string::npos);
    // The listing freed the expired entry.
    EXPECT_EQ(badcount(), 1u);
}

// Names that share everything but their last bytes spread over the
// chains: the hash covers the whole name. A hash over a prefix puts all
// fifty on one chain. The hash is linear in the bytes, so names that
// differ in two digits can meet on a few chains for some random vectors
// (about one run in forty leaves 40 or fewer in use, one in a thousand
// about a dozen); more than five is what a whole-name hash always gives.
TEST_F(BadCacheTest, LongNamesSharingAPrefixSpread) {
    const std::string prefix = "a-very-long-shared-label-of-forty-bytes-xx.";
    std::set<unsigned int> chains;
    for (int i = 0; i < 50; i++) {
        std::string n = prefix + "n" + std::to_string(i) + ".example.";
        add(n.c_str(), dns_rdatatype_ds, 600);
        chains.insert(dns_name_fullhash(name(n.c_str()), false) % res->badhash);
    }
    unsigned int used = 0;
    for (unsigned int i = 0; i < res->badhash; i++)
        if (res->badcache[i] != nullptr) used++;
    EXPECT_EQ(used, chains.size());
    EXPECT_GT(used, 5u);
}

TEST_F(BadCacheTest, GrowsAndShrinks) {
    // 8169 entries with 1021 chains grow the table to 2043.
    for (int i = 0; i < 8169; i++) {
        char n[32];  // snprintf: g++ 12 warns falsely on a concatenation at -O3
        snprintf(n, sizeof(n), "g%d.example.", i);
        add(n, dns_rdatatype_ds, i < 5000 ? 100 : 600);
    }
    EXPECT_EQ(res->badhash, 2043u);
    EXPECT_EQ(badcount(), 8169u);
    // Looked up at a time past their expiry, the first 5000 are freed.
    for (int i = 0; i < 5000; i++) {
        char n[32];
        snprintf(n, sizeof(n), "g%d.example.", i);
        EXPECT_FALSE(get(n, dns_rdatatype_ds, 200));
    }
    ASSERT_LT(badcount(), 4086u);
    // The next addition below 2 x 2043 entries shrinks the table.
    add("new.example.", dns_rdatatype_ds, 600);
    EXPECT_EQ(res->badhash, 1021u);
    EXPECT_TRUE(get("g8000.example.", dns_rdatatype_ds));
    EXPECT_TRUE(get("new.example.", dns_rdatatype_ds));
}

// ---- Disabled algorithms and must-be-secure names ----

TEST_F(BadCacheTest, DisabledAlgorithmsAtTheClosestName) {
    EXPECT_EQ(dns_resolver_disable_algorithm(res, name("example."), 256), OMU_R_RANGE);
    EXPECT_EQ(res->algorithms, nullptr);
    ASSERT_EQ(dns_resolver_disable_algorithm(res, name("example."), 5), OMU_R_SUCCESS);
    ASSERT_EQ(dns_resolver_disable_algorithm(res, name("example."), 200), OMU_R_SUCCESS);
    void *data = nullptr;
    ASSERT_EQ(dns_rbt_findname(res->algorithms, name("example."), 0, nullptr, &data),
              OMU_R_SUCCESS);
    auto *bits = static_cast<unsigned char *>(data);
    EXPECT_EQ(bits[0], 27);
    EXPECT_EQ(bits[1 + 5 / 8], 1 << 5);
    EXPECT_EQ(bits[1 + 200 / 8], 1 << (200 % 8));
    ASSERT_EQ(dns_resolver_disable_algorithm(res, name("zone.test."), 8), OMU_R_SUCCESS);
    ASSERT_EQ(dns_resolver_disable_algorithm(res, name("sub.zone.test."), 13), OMU_R_SUCCESS);

    struct {
        const char *name;
        unsigned int alg;
        bool supported;
    } cases[] = {
        {"example.", 5, false},
        {"www.example.", 200, false},
        {"www.example.", 8, true},
        {"zone.test.", 8, false},
        {"a.b.zone.test.", 8, false},
        {"a.b.zone.test.", 13, true},
        // The closest name's own entry shadows the one above it.
        {"x.sub.zone.test.", 8, true},
        {"x.sub.zone.test.", 13, false},
        {"other.", 8, true},
    };
    for (auto &c : cases) {
        bool want = c.supported && dst_algorithm_supported(c.alg);
        EXPECT_EQ(dns_resolver_algorithm_supported(res, name(c.name), c.alg), want)
            << c.name << " " << c.alg;
    }
    // An algorithm the key layer lacks is unsupported wherever it is asked.
    EXPECT_FALSE(dns_resolver_algorithm_supported(res, name("other."), 250));
    dns_resolver_reset_algorithms(res);
    EXPECT_EQ(res->algorithms, nullptr);
    EXPECT_EQ(dns_resolver_algorithm_supported(res, name("example."), 8),
              dst_algorithm_supported(8));
}

TEST_F(BadCacheTest, MustBeSecureAtTheClosestName) {
    EXPECT_FALSE(dns_resolver_getmustbesecure(res, name("example.")));
    ASSERT_EQ(dns_resolver_setmustbesecure(res, name("example."), true), OMU_R_SUCCESS);
    ASSERT_EQ(dns_resolver_setmustbesecure(res, name("insecure.example."), false), OMU_R_SUCCESS);
    EXPECT_EQ(dns_resolver_setmustbesecure(res, name("example."), false), OMU_R_EXISTS);
    struct {
        const char *name;
        bool want;
    } cases[] = {
        {"example.", true},
        {"www.example.", true},
        {"insecure.example.", false},
        {"a.insecure.example.", false},
        {"test.", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(dns_resolver_getmustbesecure(res, name(c.name)), c.want) << c.name;
    dns_resolver_resetmustbesecure(res);
    EXPECT_FALSE(dns_resolver_getmustbesecure(res, name("example.")));
}

TEST_F(BadCacheTest, DigestSupportFollowsTheKeyLayer) {
    EXPECT_TRUE(dns_resolver_digest_supported(res, 1));  // SHA-1
    EXPECT_TRUE(dns_resolver_digest_supported(res, 2));  // SHA-256 (RFC 4509)
    EXPECT_FALSE(dns_resolver_digest_supported(res, 200));
}

}  // namespace
