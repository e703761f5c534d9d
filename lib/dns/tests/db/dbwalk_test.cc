// The tree database's walk against the generic record iterator: the same
// owner names (bytes and case), sets, TTLs and records in the same order,
// for zones with subzones, multi-label nodes, load-order sets, signatures
// and NSEC3 names; the same after pauses anywhere; the walked version kept
// while a writer changes the zone between pauses and from another thread.
#include <dns/db.h>
#include <dns/dbwalk.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rriterator.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "rbtdb_testutil.h"

namespace {

using rbtdbtest::Mem;
using rbtdbtest::Name;
using rbtdbtest::put;
using rbtdbtest::Zone;

struct Rec {
    std::vector<unsigned char> owner;  // wire bytes, case kept
    dns_rdatatype_t type;
    dns_ttl_t ttl;
    std::vector<unsigned char> rdata;
    bool operator==(const Rec &o) const {
        return std::tie(owner, type, ttl, rdata) == std::tie(o.owner, o.type, o.ttl, o.rdata);
    }
};

std::string show(const Rec &r) {
    dns_name_t n;
    dns_name_init(&n, nullptr);
    omu_region_t reg = {const_cast<unsigned char *>(r.owner.data()),
                        static_cast<unsigned int>(r.owner.size())};
    dns_name_fromregion(&n, &reg);
    return rbtdbtest::text(&n) + " " + std::to_string(r.type) + " " + std::to_string(r.ttl) +
           " (" + std::to_string(r.rdata.size()) + " bytes)";
}

Rec make(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata) {
    Rec r;
    r.owner.assign(name->ndata, name->ndata + name->length);
    r.type = rdata->type;
    r.ttl = ttl;
    r.rdata.assign(rdata->data, rdata->data + rdata->length);
    return r;
}

// Every record of the version through the node and rdataset iterators.
std::vector<Rec> generic(dns_db_t *db, dns_dbversion_t *ver) {
    std::vector<Rec> out;
    dns_rriterator_t it;
    EXPECT_EQ(dns_rriterator_init(&it, db, ver, 0), OMU_R_SUCCESS);
    omu_result_t r;
    for (r = dns_rriterator_first(&it); r == OMU_R_SUCCESS; r = dns_rriterator_next(&it)) {
        dns_name_t *name = nullptr;
        omu_uint32_t ttl = 0;
        dns_rdata_t *rdata = nullptr;
        dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
        out.push_back(make(name, ttl, rdata));
    }
    EXPECT_EQ(r, OMU_R_NOMORE);
    dns_rriterator_destroy(&it);
    return out;
}

// The owner's label count and offsets table are the ones its bytes give.
void expect_offsets(const dns_name_t *owner) {
    ASSERT_NE(owner->offsets, nullptr);
    dns_offsets_t want;
    dns_name_t copy;
    dns_name_init(&copy, want);
    omu_region_t r = {owner->ndata, owner->length};
    dns_name_fromregion(&copy, &r);
    ASSERT_EQ(copy.labels, owner->labels);
    ASSERT_EQ(copy.length, owner->length);
    for (unsigned int i = 0; i < copy.labels; i++) ASSERT_EQ(want[i], owner->offsets[i]) << i;
}

// The same through the walk, pausing after every `pause_every` records
// (0: never) and taking the current node up again after each pause;
// `between` runs at every pause.
template <typename F>
std::vector<Rec> walked(dns_db_t *db, dns_dbversion_t *ver, unsigned int pause_every, F between) {
    std::vector<Rec> out;
    dns_dbwalk_t *walk = nullptr;
    EXPECT_EQ(dns_dbwalk_create(db, ver, &walk), OMU_R_SUCCESS);
    if (walk == nullptr) return out;
    unsigned int n = 0;
    omu_result_t r;
    const dns_name_t *owner = nullptr;
    const dns_dbwalkset_t *sets = nullptr;
    unsigned int count = 0;
    for (r = dns_dbwalk_first(walk, &owner, &sets, &count); r == OMU_R_SUCCESS;
         r = dns_dbwalk_next(walk, &owner, &sets, &count)) {
        EXPECT_GT(count, 0u);
        for (unsigned int s = 0; s < count; s++) {
            unsigned int records = sets[s].count;
            EXPECT_GT(records, 0u);
            for (unsigned int k = 0; k < records; k++) {
                // Re-read after a pause: the handed-out pointers are gone.
                dns_dbwalk_current(walk, &owner, &sets, &count);
                EXPECT_TRUE(dns_name_isabsolute(owner));
                expect_offsets(owner);
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_dbwalkset_record(&sets[s], k, dns_db_class(db), &rdata);
                out.push_back(make(owner, sets[s].ttl, &rdata));
                if (pause_every != 0 && ++n % pause_every == 0) {
                    dns_dbwalk_pause(walk);
                    between();
                }
            }
        }
    }
    EXPECT_EQ(r, OMU_R_NOMORE);
    dns_dbwalk_pause(walk);
    dns_dbwalk_destroy(&walk);
    EXPECT_EQ(walk, nullptr);
    return out;
}

std::vector<Rec> walked(dns_db_t *db, dns_dbversion_t *ver, unsigned int pause_every = 0) {
    return walked(db, ver, pause_every, [] {});
}

void expect_same(const std::vector<Rec> &want, const std::vector<Rec> &got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_TRUE(want[i] == got[i]) << i << ": " << show(want[i]) << " vs " << show(got[i]);
}

// A zone file in a temporary directory, loaded into a new zone database.
struct FileZone {
    std::string path;
    FileZone(const std::string &text) {
        char tmpl[] = "/tmp/dbwalk_testXXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        path = tmpl;
        std::ofstream(path) << text;
    }
    ~FileZone() { std::remove(path.c_str()); }
};

struct Loaded {
    FileZone file;
    Zone zone;
    Loaded(omu_mem_t *mctx, const std::string &origin, const std::string &text)
        : file(text), zone(mctx, origin) {
        omu_result_t result = dns_db_load(zone.db, file.path.c_str());
        EXPECT_EQ(result, OMU_R_SUCCESS) << dns_result_totext(result);
    }
};

const char *const kMixed =
    "$ORIGIN Bench.\n$TTL 300\n"
    "@ SOA ns.bench. h.bench. 1 3600 600 86400 300\n"
    "@ NS ns\n@ NS Ns2.Other.\n"
    "@ MX 20 Mail\n@ MX 10 mx.Other.\n"  // load order differs from canonical
    "ns A 192.0.2.1\nMail 60 A 192.0.2.9\nMail A 192.0.2.3\nMail AAAA 2001:db8::1\n"
    "_sip._tcp SRV 0 5 5060 Mail\nwww CNAME Mail.Bench.\n"
    "a.b.c.Deep A 192.0.2.4\nc.deep TXT \"between\"\n"  // a multi-label node split later
    "sub NS ns1.sub\nns1.sub A 192.0.2.5\nH1.sub A 192.0.2.6\nh2.Sub MX 5 h1.sub\n"
    "@ RRSIG SOA 8 1 300 20300101000000 20200101000000 1 bench. AAAA\n"
    "www RRSIG CNAME 8 2 300 20300101000000 20200101000000 1 bench. AAAA\n"
    "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom NSEC3 1 0 1 - 2t7b4g4vsa5smi47k61mv5bv1a22bojr A RRSIG\n"
    "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom RRSIG NSEC3 8 2 300 20300101000000 20200101000000 1 "
    "bench. AAAA\n"
    "2t7b4g4vsa5smi47k61mv5bv1a22bojr NSEC3 1 0 1 - 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom NS\n";

const char *const kRoot =
    "$ORIGIN .\n$TTL 300\n"
    ". SOA a.root. h.root. 1 3600 600 86400 300\n. NS a.root.\n"
    "root NS a.root.\na.root A 192.0.2.1\nOrg NS ns.org.\nns.org A 192.0.2.2\n"
    "x.y.z A 192.0.2.3\n";

TEST(DbWalk, GivesTheGenericIteratorsRecordsWithAndWithoutPauses) {
    Mem m;
    struct Case {
        const char *origin;
        const char *text;
    };
    for (const Case &c : {Case{"bench.", kMixed}, Case{".", kRoot}}) {
        SCOPED_TRACE(c.origin);
        Loaded z(m.mctx, c.origin, c.text);
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(z.zone.db, &ver);
        std::vector<Rec> want = generic(z.zone.db, ver);
        EXPECT_GT(want.size(), 5u);
        for (unsigned int every : {0u, 1u, 2u, 5u}) {
            SCOPED_TRACE(every);
            expect_same(want, walked(z.zone.db, ver, every));
        }
        // A null version is the current one.
        expect_same(want, walked(z.zone.db, nullptr));
        dns_db_closeversion(z.zone.db, &ver, OMU_FALSE);
    }
}

TEST(DbWalk, EmptyZoneAndOtherDatabasesAnswerAtOnce) {
    Mem m;
    Zone empty(m.mctx, "bench.");
    dns_dbwalk_t *walk = nullptr;
    ASSERT_EQ(dns_dbwalk_create(empty.db, nullptr, &walk), OMU_R_SUCCESS);
    const dns_name_t *owner = nullptr;
    const dns_dbwalkset_t *sets = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(dns_dbwalk_first(walk, &owner, &sets, &count), OMU_R_NOMORE);
    dns_dbwalk_pause(walk);
    dns_dbwalk_destroy(&walk);

    // A cache keeps the generic iterators.
    Zone cache(m.mctx, ".", "", dns_dbtype_cache);
    EXPECT_EQ(dns_dbwalk_create(cache.db, nullptr, &walk), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(walk, nullptr);
}

// Changes one committed version: names added beside and above the walk's
// place (splitting its multi-label node), sets replaced and deleted.
void change_zone(Zone &z, omu_mem_t *mctx, int round) {
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &w), OMU_R_SUCCESS);
    std::string r = std::to_string(round);
    EXPECT_EQ(put(z, mctx, w, "n" + r + ".bench.", "A", 60, {"192.0.2.77"}), OMU_R_SUCCESS);
    EXPECT_EQ(put(z, mctx, w, "b.c.deep.bench.", "TXT", 60, {"\"r" + r + "\""}), OMU_R_SUCCESS);
    EXPECT_EQ(put(z, mctx, w, "z" + r + ".a.b.c.deep.bench.", "A", 60, {"192.0.2.78"}),
              OMU_R_SUCCESS);
    EXPECT_EQ(put(z, mctx, w, "mail.bench.", "A", 60, {"192.0.2." + std::to_string(100 + round)}),
              OMU_R_SUCCESS);
    Name ns("ns.bench.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(z.db, ns.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    omu_result_t del = dns_db_deleterdataset(z.db, node, w, dns_rdatatype_a, 0);
    EXPECT_TRUE(del == OMU_R_SUCCESS || del == DNS_R_UNCHANGED) << dns_result_totext(del);
    dns_db_detachnode(z.db, &node);
    dns_db_closeversion(z.db, &w, OMU_TRUE);
}

TEST(DbWalk, KeepsItsVersionWhileTheZoneIsWrittenBetweenPauses) {
    Mem m;
    for (unsigned int every : {1u, 3u}) {
        SCOPED_TRACE(every);
        Loaded z(m.mctx, "bench.", kMixed);
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(z.zone.db, &ver);
        std::vector<Rec> want = generic(z.zone.db, ver);
        int round = 0;
        std::vector<Rec> got =
            walked(z.zone.db, ver, every, [&] { change_zone(z.zone, m.mctx, round++); });
        expect_same(want, got);
        dns_db_closeversion(z.zone.db, &ver, OMU_FALSE);
        // The writes did land in the newer version.
        dns_dbversion_t *now = nullptr;
        dns_db_currentversion(z.zone.db, &now);
        std::vector<Rec> later = generic(z.zone.db, now);
        EXPECT_NE(later.size(), want.size());
        expect_same(later, walked(z.zone.db, now));
        dns_db_closeversion(z.zone.db, &now, OMU_FALSE);
    }
}

// A writer thread commits versions while walks of the version opened
// before it run, paused often: each walk gives that version's records.
TEST(DbWalk, KeepsItsVersionWhileAnotherThreadWrites) {
    Mem m;
    Loaded z(m.mctx, "bench.", kMixed);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(z.zone.db, &ver);
    std::vector<Rec> want = generic(z.zone.db, ver);
    constexpr int kRounds = 60;
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (int round = 0; round < kRounds; round++) {
            change_zone(z.zone, m.mctx, round);
            rounds.fetch_add(1);
        }
    });
    // Walks go on until the writer is done, however the threads interleave.
    int walks = 0;
    do {
        expect_same(want, walked(z.zone.db, ver, 1 + walks % 4));
        walks++;
    } while (rounds.load() < kRounds);
    writer.join();
    expect_same(want, walked(z.zone.db, ver, 2));
    expect_same(want, generic(z.zone.db, ver));
    dns_db_closeversion(z.zone.db, &ver, OMU_FALSE);
}

// More names than the database has buckets, so that a long run of the
// walk holds them all at once: a writer on the same thread between pauses
// (which would never get its bucket if a hold outlived the pause or the
// walk), and one on another thread committing while long runs go on.
std::string many_names() {
    std::string text = kMixed;
    for (int i = 0; i < 1500; i++)
        text += "m" + std::to_string(i) + " A 198.51." + std::to_string(i >> 8) + "." +
                std::to_string(i & 255) + "\n";
    return text;
}

TEST(DbWalk, LongRunsGiveTheVersionAndLetWritersIn) {
    Mem m;
    Loaded z(m.mctx, "bench.", many_names());
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(z.zone.db, &ver);
    std::vector<Rec> want = generic(z.zone.db, ver);
    ASSERT_GT(want.size(), 1500u);
    int round = 0;
    for (unsigned int every : {0u, 1100u, 1400u}) {
        SCOPED_TRACE(every);
        expect_same(want, walked(z.zone.db, ver, every,
                                 [&] { change_zone(z.zone, m.mctx, round++); }));
        // After the walk is gone, the same thread writes again.
        change_zone(z.zone, m.mctx, round++);
    }
    constexpr int kRounds = 40;
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (int r = 0; r < kRounds; r++) {
            change_zone(z.zone, m.mctx, 100 + r);
            rounds.fetch_add(1);
        }
    });
    int walks = 0;
    do {
        expect_same(want, walked(z.zone.db, ver, walks % 2 == 0 ? 0u : 1200u));
        walks++;
    } while (rounds.load() < kRounds);
    writer.join();
    expect_same(want, walked(z.zone.db, ver));
    dns_db_closeversion(z.zone.db, &ver, OMU_FALSE);
}

}  // namespace
