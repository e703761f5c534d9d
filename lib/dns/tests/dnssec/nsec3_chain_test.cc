// NSEC3 chain upkeep: names added and removed one by one, in random
// orders, must always leave exactly the closed ring a zone of those names
// has; Opt-Out, empty non-terminals, the difference's contents and the
// scheduling of chain removal.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/base32.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nsec_testutil.h"

namespace {

using nsectest::Mem;
using nsectest::Name;
using nsectest::Rdata;
using nsectest::Zone;

// The zone of RFC 5155 appendix A (signatures and the glue's addresses
// aside; the DNSKEY is a placeholder, only its type matters here).
const char *const kAppendixZone = R"(
example SOA ns1.example. bugs.x.w.example. 1 3600 300 3600000 3600
example NS ns1.example.
example NS ns2.example.
example MX 1 xx.example.
example DNSKEY 256 3 8 AwEAAQ==
example NSEC3PARAM 1 0 12 aabbccdd
a.example NS ns1.a.example.
a.example NS ns2.a.example.
a.example DS 58470 5 1 3079F1593EBAD6DC121E202A8B766A6A4837206C
ns1.a.example A 192.0.2.5
ns2.a.example A 192.0.2.6
ai.example A 192.0.2.9
ai.example HINFO "KLH-10" "ITS"
ai.example AAAA 2001:db8::f00:baa9
c.example NS ns1.c.example.
c.example NS ns2.c.example.
ns1.c.example A 192.0.2.7
ns2.c.example A 192.0.2.8
ns1.example A 192.0.2.1
ns2.example A 192.0.2.2
*.w.example MX 1 ai.example.
x.w.example MX 1 xx.example.
x.y.w.example MX 1 xx.example.
xx.example A 192.0.2.10
xx.example HINFO "KLH-10" "TOPS-20"
xx.example AAAA 2001:db8::f00:baaa
)";

// The names the signer hands to the chain code (glue below the cuts is
// not authoritative), and whether each is an insecure delegation.
const std::vector<std::pair<std::string, bool>> kNames = {
    {"example", false},     {"a.example", false},   {"ai.example", false},
    {"c.example", true},    {"ns1.example", false}, {"ns2.example", false},
    {"*.w.example", false}, {"x.w.example", false}, {"x.y.w.example", false},
    {"xx.example", false},
};

// Hashes of RFC 5155 appendix A (salt aabbccdd, 12 iterations); c.example
// is not in the appendix's Opt-Out chain, its hash agrees with knsec3hash
// and ldns-nsec3-hash. The types are those of the appendix's NSEC3 records.
struct Expected {
    const char *hash;
    const char *types;
};
const std::map<std::string, Expected> kRing = {
    {"example", {"0p9mhaveqvm6t7vbl5lop2u3t2rp3tom", "NS SOA MX RRSIG DNSKEY NSEC3PARAM"}},
    {"a.example", {"35mthgpgcu1qg68fab165klnsnk3dpvl", "NS DS RRSIG"}},
    {"ai.example", {"gjeqe526plbf1g8mklp59enfd789njgi", "A HINFO AAAA RRSIG"}},
    {"c.example", {"4g6p9u5gvfshp30pqecj98b3maqbn1ck", "NS"}},
    {"ns1.example", {"2t7b4g4vsa5smi47k61mv5bv1a22bojr", "A RRSIG"}},
    {"ns2.example", {"q04jkcevqvmu85r014c7dkba38o0ji5r", "A RRSIG"}},
    {"w.example", {"k8udemvp1j2f7eg6jebps17vp3n8i58h", ""}},
    {"*.w.example", {"r53bq7cc2uvmubfu5ocmm6pers9tk9en", "MX RRSIG"}},
    {"x.w.example", {"b4um86eghhds6nea196smvmlo4ors995", "MX RRSIG"}},
    {"y.w.example", {"ji6neoaepv8b5o6k4ev33abha8ht9fgc", ""}},
    {"x.y.w.example", {"2vptu5timamqttgl4luu9kg21e0aor3s", "MX RRSIG"}},
    {"xx.example", {"t644ebqk9bibcna874givr6joj62mlhv", "A HINFO AAAA RRSIG"}},
};

class ChainTest : public testing::Test {
   protected:
    Mem mem;
    Zone zone{mem.mctx, "example"};
    dns_dbversion_t *ver = nullptr;
    dns_diff_t diff;
    unsigned char salt[4] = {0xaa, 0xbb, 0xcc, 0xdd};
    dns_rdata_nsec3param_t param;

    void SetUp() override {
        ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS);
        nsectest::fill(zone, mem.mctx, ver, kAppendixZone);
        dns_diff_init(mem.mctx, &diff);
        memset(&param, 0, sizeof(param));
        param.common.rdclass = 1;
        param.common.rdtype = dns_rdatatype_nsec3param;
        param.hash = dns_hash_sha1;
        param.flags = 0;
        param.iterations = 12;
        param.salt_length = 4;
        param.salt = salt;
    }
    void TearDown() override {
        dns_diff_clear(&diff);
        if (ver != nullptr) dns_db_closeversion(zone.db, &ver, false);
    }

    omu_result_t add(const std::string &name, bool unsecure) {
        Name n(name);
        return dns_nsec3_addnsec3(zone.db, ver, n.name, &param, 3600, unsecure, &diff);
    }
    omu_result_t del(const std::string &name) {
        Name n(name);
        return dns_nsec3_delnsec3(zone.db, ver, n.name, &param, &diff);
    }

    // The ring a zone holding `present` names must have, built from the
    // appendix's hashes alone: the names, their empty non-terminals, and
    // insecure delegations unless Opt-Out; sorted by hash, each pointing
    // to the next and the last to the first.
    std::vector<std::string> ring(const std::set<std::string> &present, bool optout) {
        std::set<std::string> members;
        for (const std::string &n : present) {
            bool unsecure = n == "c.example";
            if (!(unsecure && optout)) members.insert(n);
            if (unsecure) continue;
            // Ancestors without data of their own are empty non-terminals.
            std::string a = n;
            for (size_t dot; (dot = a.find('.')) != std::string::npos && a != "example";) {
                a = a.substr(dot + 1);
                if (a == "example" || present.count(a) != 0) break;
                members.insert(a);
            }
        }
        std::vector<std::pair<std::string, std::string>> byhash;
        for (const std::string &m : members) byhash.emplace_back(kRing.at(m).hash, m);
        std::sort(byhash.begin(), byhash.end());
        std::vector<std::string> out;
        for (size_t i = 0; i < byhash.size(); i++) {
            const std::string &next = byhash[(i + 1) % byhash.size()].first;
            std::string text = std::string("1 ") + (optout ? "1" : "0") + " 12 aabbccdd " + next +
                               " " + kRing.at(byhash[i].second).types;
            Rdata r(mem.mctx, dns_rdatatype_nsec3, text);
            std::string owner = byhash[i].first;
            std::transform(owner.begin(), owner.end(), owner.begin(), ::toupper);
            out.push_back(owner + ".example. " + r.text());
        }
        return out;
    }

    std::vector<std::string> chain() {
        return nsectest::records_of(zone.db, ver, dns_rdatatype_nsec3);
    }
};

// Every order of adding the names, and removals of random subsets with
// the names put back, must give the appendix's ring (and in between the
// ring of what is left), in building mode and in normal upkeep, with and
// without Opt-Out.
TEST_F(ChainTest, RandomOrdersAndRemovalsKeepTheRing) {
    struct Mode {
        unsigned int flags;
        bool optout;
    };
    const Mode modes[] = {
        {DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_OPTOUT, true},
        {DNS_NSEC3FLAG_OPTOUT, true},
        {DNS_NSEC3FLAG_CREATE, false},
        {0, false},
    };
    for (const Mode &mode : modes) {
        for (unsigned int seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE("flags " + std::to_string(mode.flags) + " seed " + std::to_string(seed));
            TearDown();
            SetUp();
            param.flags = static_cast<omu_uint8_t>(mode.flags);
            std::mt19937 rng(seed);
            std::vector<std::pair<std::string, bool>> order = kNames;
            std::shuffle(order.begin(), order.end(), rng);
            // An insecure delegation into an empty chain has nothing to
            // cover it and gets a record; keep it from coming first.
            if (mode.optout && order[0].second) std::swap(order[0], order[1]);
            std::set<std::string> present;
            for (auto &[name, unsecure] : order) {
                ASSERT_EQ(add(name, unsecure), OMU_R_SUCCESS) << name;
                present.insert(name);
                ASSERT_EQ(chain(), ring(present, mode.optout)) << "after adding " << name;
            }
            // Removals: the names' data goes first, as in an update.
            std::vector<std::pair<std::string, bool>> gone;
            for (auto &entry : order)
                if (entry.first != "example" && rng() % 2 == 0) gone.push_back(entry);
            for (auto &[name, unsecure] : gone) {
                nsectest::clear_name(zone, ver, name);
                ASSERT_EQ(del(name), OMU_R_SUCCESS) << name;
                present.erase(name);
                ASSERT_EQ(chain(), ring(present, mode.optout)) << "after removing " << name;
            }
            std::shuffle(gone.begin(), gone.end(), rng);
            for (auto &[name, unsecure] : gone) {
                std::string lines;
                std::istringstream in(kAppendixZone);
                for (std::string line; std::getline(in, line);)
                    if (line.rfind(name + " ", 0) == 0) lines += line + "\n";
                nsectest::fill(zone, mem.mctx, ver, lines);
                ASSERT_EQ(add(name, unsecure), OMU_R_SUCCESS) << name;
                present.insert(name);
                ASSERT_EQ(chain(), ring(present, mode.optout)) << "after adding back " << name;
            }
            ASSERT_EQ(present.size(), kNames.size());
        }
    }
}

TEST_F(ChainTest, FirstRecordPointsToItself) {
    ASSERT_EQ(add("ns1.example", false), OMU_R_SUCCESS);
    EXPECT_EQ(chain(),
              std::vector<std::string>{"2T7B4G4VSA5SMI47K61MV5BV1A22BOJR.example. 1 0 12 AABBCCDD "
                                       "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG"});
}

// The difference gets the predecessor's relinking, then the name's own
// record, then the empty non-terminal's pairs; undone pairs cancel.
TEST_F(ChainTest, DifferenceOrder) {
    ASSERT_EQ(add("example", false), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_diff_init(mem.mctx, &diff);
    ASSERT_EQ(add("x.w.example", false), OMU_R_SUCCESS);
    // x.w (B4UM...) sorts after the apex (0P9M...), and w (K8UD...) after x.w.
    const char *apex = "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM.example. 3600 1 0 12 AABBCCDD ";
    const char *xw = "B4UM86EGHHDS6NEA196SMVMLO4ORS995.example. 3600 1 0 12 AABBCCDD ";
    const char *w = "K8UDEMVP1J2F7EG6JEBPS17VP3N8I58H.example. 3600 1 0 12 AABBCCDD ";
    std::vector<std::string> expected = {
        std::string("del ") + apex +
            "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM NS SOA MX RRSIG DNSKEY NSEC3PARAM",
        std::string("add ") + apex +
            "B4UM86EGHHDS6NEA196SMVMLO4ORS995 NS SOA MX RRSIG DNSKEY NSEC3PARAM",
        // x.w's first record (pointing to the apex) was added and deleted
        // again when w, its successor, came in: the pair cancelled.
        std::string("add ") + xw + "K8UDEMVP1J2F7EG6JEBPS17VP3N8I58H MX RRSIG",
        std::string("add ") + w + "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM",
    };
    EXPECT_EQ(nsectest::diff_text(&diff), expected);
}

// Refreshing an existing record changes its bitmap only; outside chain
// building it keeps its own flags.
TEST_F(ChainTest, RefreshKeepsNeighboursAndFlags) {
    ASSERT_EQ(add("example", false), OMU_R_SUCCESS);
    ASSERT_EQ(add("ns1.example", false), OMU_R_SUCCESS);
    auto before = chain();
    // Give ns1 Opt-Out by hand, then refresh it with a new type.
    param.flags = DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_OPTOUT;
    ASSERT_EQ(add("ns1.example", false), OMU_R_SUCCESS);
    param.flags = 0;
    nsectest::fill(zone, mem.mctx, ver, "ns1.example TXT \"x\"\n");
    dns_diff_clear(&diff);
    dns_diff_init(mem.mctx, &diff);
    ASSERT_EQ(add("ns1.example", false), OMU_R_SUCCESS);
    auto after = chain();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1],
              "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR.example. 1 1 12 AABBCCDD "
              "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM A TXT RRSIG");
    EXPECT_EQ(nsectest::diff_text(&diff).size(), 2u);  // del and add of ns1's record only
}

// While an Opt-Out chain is built, an insecure delegation that has a
// record loses it; a normal chain keeps covering it.
TEST_F(ChainTest, OptOutBuildRemovesInsecureDelegation) {
    ASSERT_EQ(add("example", false), OMU_R_SUCCESS);
    ASSERT_EQ(add("c.example", true), OMU_R_SUCCESS);
    EXPECT_EQ(chain().size(), 2u);
    param.flags = DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_OPTOUT;
    ASSERT_EQ(add("c.example", true), OMU_R_SUCCESS);
    auto c = chain();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0].find("0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM NS SOA"), std::string::npos) << c[0];
}

// Removal stops at an ancestor that still has names below it; a removed
// name without a record changes nothing.
TEST_F(ChainTest, RemovalOfEmptyNonTerminals) {
    for (auto &[name, unsecure] : kNames) ASSERT_EQ(add(name, unsecure), OMU_R_SUCCESS);
    auto full = chain();
    dns_diff_clear(&diff);
    dns_diff_init(mem.mctx, &diff);
    ASSERT_EQ(del("nonexistent.example"), OMU_R_SUCCESS);
    EXPECT_TRUE(OMU_LIST_EMPTY(diff.tuples));
    EXPECT_EQ(chain(), full);

    // x.y.w goes: y.w goes with it, w stays (x.w and *.w are below it).
    nsectest::clear_name(zone, ver, "x.y.w.example");
    ASSERT_EQ(del("x.y.w.example"), OMU_R_SUCCESS);
    auto now = chain();
    EXPECT_EQ(now.size(), full.size() - 2);
    for (const std::string &r : now) {
        EXPECT_EQ(r.find("2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S.example."), std::string::npos);
        EXPECT_EQ(r.find("JI6NEOAEPV8B5O6K4EV33ABHA8HT9FGC.example."), std::string::npos);
    }
    bool w_kept = false;
    for (const std::string &r : now) w_kept |= r.rfind("K8UDEMVP1J2F7EG6JEBPS17VP3N8I58H", 0) == 0;
    EXPECT_TRUE(w_kept);
}

// A record of the chain's parameters whose next hash is not 20 bytes
// (a zone file or transfer can hold one) is no link of the chain: it is
// replaced, never trusted into the hash buffers.
TEST_F(ChainTest, ForeignNextHashLengthIsNotALink) {
    ASSERT_EQ(add("example", false), OMU_R_SUCCESS);
    Rdata odd(mem.mctx, dns_rdatatype_nsec3,
              "1 0 12 aabbccdd 0123456789ABCDEFGHIJKLMNOPQRSTUV0123456789ABCDEFGHIJKLMNOPQRSTUV"
              "0123456789ABCDEFGHIJKLMNOPQRSTUV0123456789ABCDEFGHIJKLMNOPQRSTUV A");
    Name owner("2T7B4G4VSA5SMI47K61MV5BV1A22BOJR.example");
    dns_diff_t d;
    dns_diff_init(mem.mctx, &d);
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mem.mctx, DNS_DIFFOP_ADD, owner.name, 3600, &odd.rdata, &t),
              OMU_R_SUCCESS);
    dns_diff_append(&d, &t);
    ASSERT_EQ(dns_diff_apply(&d, zone.db, ver), OMU_R_SUCCESS);
    dns_diff_clear(&d);
    ASSERT_EQ(chain().size(), 2u);
    ASSERT_EQ(add("ns1.example", false), OMU_R_SUCCESS);
    EXPECT_EQ(chain(), ring({"example", "ns1.example"}, false));
}

// Only complete chains (flags 0) are kept by the per-zone entry points;
// chains of the private records are kept unless being removed.
TEST_F(ChainTest, AddToEveryChainOfTheZone) {
    const dns_rdatatype_t privatetype = 65534;
    // A second, incomplete NSEC3PARAM (flags 0x80) takes no part.
    nsectest::fill(zone, mem.mctx, ver, "example NSEC3PARAM 1 128 5 -\n");
    // A private record of a chain being built (1 0x80 1 -) and one being
    // removed (1 0x40 2 -).
    nsectest::fill(zone, mem.mctx, ver,
                   "example TYPE65534 \\# 6 000180000100\n"
                   "example TYPE65534 \\# 6 000140000200\n",
                   0);
    Name n("ns1.example");
    ASSERT_EQ(dns_nsec3_addnsec3sx(zone.db, ver, n.name, 3600, false, privatetype, &diff),
              OMU_R_SUCCESS);
    // The complete chain (12 iterations, salt aabbccdd) and the one being
    // built (1 iteration, no salt); not 5 (flags 0x80 NSEC3PARAM) nor 2
    // (being removed).
    auto c = chain();
    ASSERT_EQ(c.size(), 2u);
    bool twelve = false, one = false;
    for (const std::string &r : c) {
        twelve |= r.find(" 1 0 12 AABBCCDD ") != std::string::npos;
        one |= r.find(" 1 0 1 - ") != std::string::npos;
    }
    EXPECT_TRUE(twelve);
    EXPECT_TRUE(one);

    ASSERT_EQ(dns_nsec3_delnsec3sx(zone.db, ver, n.name, privatetype, &diff), OMU_R_SUCCESS);
    EXPECT_TRUE(chain().empty());
}

// Scheduling the removal of every chain: NSEC3PARAM records go, each is
// recorded with the removal and no-NSEC flags at TTL 0; a record being
// built is turned into one being removed; a second call changes nothing.
TEST_F(ChainTest, DeleteChains) {
    const dns_rdatatype_t privatetype = 65534;
    nsectest::fill(zone, mem.mctx, ver, "example NSEC3PARAM 1 0 5 beef\n");
    nsectest::fill(zone, mem.mctx, ver,
                   "example TYPE65534 \\# 6 000180000300\n"
                   "example TYPE65534 \\# 5 0801e40000\n",
                   0);
    ASSERT_EQ(dns_nsec3param_deletechainsx(zone.db, ver, privatetype, &diff), OMU_R_SUCCESS);
    EXPECT_TRUE(nsectest::records_of(zone.db, ver, dns_rdatatype_nsec3param).empty());
    auto priv = nsectest::records_of(zone.db, ver, privatetype);
    std::sort(priv.begin(), priv.end());
    std::vector<std::string> want = {"example. \\# 5 0801E40000", "example. \\# 6 000150000300",
                                     "example. \\# 10 000150000C04AABBCCDD",
                                     "example. \\# 8 000150000502BEEF"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(priv, want);
    size_t tuples = nsectest::diff_text(&diff).size();
    ASSERT_EQ(dns_nsec3param_deletechainsx(zone.db, ver, privatetype, &diff), OMU_R_SUCCESS);
    EXPECT_EQ(nsectest::diff_text(&diff).size(), tuples);
    for (const std::string &t : nsectest::diff_text(&diff)) {
        if (t.rfind("add ", 0) == 0) {
            EXPECT_EQ(t.rfind("add example. 0 ", 0), 0u) << t;
        }
    }
}

}  // namespace
