// The zone table's record of zones that lie below another: after any
// sequence of mounts, unmounts and table drops, over nested and sibling
// origins, in two tables at once, a zone reports no zone below it exactly
// when no table holding it holds a deeper one, and then the table's own
// search gives that zone for each name under its origin. A query trusts
// the record to skip the search, so a count left high only slows it, but
// one left low serves a name from the wrong zone. The table's searches are
// checked against the same model, since a search may end before the tree.
#include <dns/name.h>
#include <dns/zt.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

const char *const kOrigins[] = {
    ".", "example.", "sub.example.", "a.b.sub.example.", "b.sub.example.",
    "other.", "x.other.", "example.net.",
};
constexpr unsigned int kZones = sizeof(kOrigins) / sizeof(kOrigins[0]);
constexpr unsigned int kTables = 2;

class ZtBelowTest : public ZoneTest {
   protected:
    dns_zone_t *zones[kZones] = {};
    dns_zt_t *tables[kTables] = {};
    std::set<unsigned int> mounted[kTables];  // the model: zone indexes per table

    void SetUp() override {
        ZoneTest::SetUp();
        for (unsigned int i = 0; i < kZones; i++) {
            ASSERT_EQ(dns_zone_create(&zones[i], mctx), OMU_R_SUCCESS);
            dns_zone_setclass(zones[i], 1);
            ASSERT_EQ(dns_zone_setorigin(zones[i], name(kOrigins[i])), OMU_R_SUCCESS);
        }
        for (dns_zt_t *&zt : tables) ASSERT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
    }
    void TearDown() override {
        for (dns_zt_t *&zt : tables)
            if (zt != nullptr) dns_zt_detach(&zt);
        for (dns_zone_t *&zone : zones)
            if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }

    bool below(unsigned int deep, unsigned int top) {
        return deep != top && dns_name_issubdomain(dns_zone_getorigin(zones[deep]),
                                                   dns_zone_getorigin(zones[top]));
    }
    bool model_nozonebelow(unsigned int z) {
        for (unsigned int t = 0; t < kTables; t++) {
            if (mounted[t].count(z) == 0) continue;
            for (unsigned int other : mounted[t])
                if (below(other, z)) return false;
        }
        return true;
    }

    // Every zone against the model, and for each that reports none below,
    // the table's search of a name under its origin finds that zone.
    void check(const std::string &after) {
        SCOPED_TRACE(after);
        for (unsigned int z = 0; z < kZones; z++) {
            EXPECT_EQ(dns_zt_nozonebelow(zones[z]), model_nozonebelow(z)) << kOrigins[z];
            if (!dns_zt_nozonebelow(zones[z])) continue;
            for (unsigned int t = 0; t < kTables; t++) {
                if (mounted[t].count(z) == 0) continue;
                std::string deep = std::string("q.r.") + (z == 0 ? "" : kOrigins[z]);
                dns_zone_t *found = nullptr;
                ASSERT_EQ(dns_zt_find(tables[t], name(deep.c_str()), 0, nullptr, &found),
                          DNS_R_PARTIALMATCH)
                    << deep;
                EXPECT_EQ(found, zones[z]) << deep;
                dns_zone_detach(&found);
            }
        }
        checkfinds();
    }

    // The deepest zone of the table at or above the name (strictly above
    // with `noexact`), or -1.
    int model_find(unsigned int t, const dns_name_t *n, bool noexact) {
        int best = -1;
        for (unsigned int z : mounted[t]) {
            const dns_name_t *origin = dns_zone_getorigin(zones[z]);
            if (!dns_name_issubdomain(n, origin) || (noexact && dns_name_equal(n, origin)))
                continue;
            if (best < 0 || dns_name_issubdomain(origin, dns_zone_getorigin(zones[best])))
                best = int(z);
        }
        return best;
    }

    // Every table's search, exact and from above, of names at, under and
    // beside the origins (in either case, and under top labels no zone
    // has) finds the model's zone, or none: a search the table answers
    // before its tree must never miss a zone.
    void checkfinds() {
        static const char *const probes[] = {
            ".", "nowhere.", "q.nowhere.", "net.", "q.net.", "example.com.", "EXAMPLE.NET.",
            "Q.R.Sub.Example.", "tother.", "q.otheR.", "elpmaxe.",
        };
        std::vector<std::string> names(std::begin(probes), std::end(probes));
        for (const char *origin : kOrigins) {
            names.push_back(origin);
            names.push_back(std::string("q.r.") + (std::string(origin) == "." ? "" : origin));
        }
        for (unsigned int t = 0; t < kTables; t++) {
            for (const std::string &text : names) {
                for (bool noexact : {false, true}) {
                    const dns_name_t *n = name(text.c_str());
                    int want = model_find(t, n, noexact);
                    dns_zone_t *found = nullptr;
                    omu_result_t result = dns_zt_find(
                        tables[t], n, noexact ? DNS_ZTFIND_NOEXACT : 0, nullptr, &found);
                    std::string what = text + (noexact ? " from above" : "") + " in table " +
                                       std::to_string(t);
                    if (want < 0) {
                        EXPECT_EQ(result, OMU_R_NOTFOUND) << what;
                    } else {
                        EXPECT_EQ(result, dns_name_equal(n, dns_zone_getorigin(zones[want]))
                                              ? OMU_R_SUCCESS
                                              : DNS_R_PARTIALMATCH)
                            << what;
                        EXPECT_EQ(found, zones[want]) << what;
                    }
                    if (found != nullptr) dns_zone_detach(&found);
                }
                // The counts' answer, which lets a query skip the search,
                // may say "none" only where the search finds none; in a
                // table of no zones it says so for every name below the
                // root.
                const dns_name_t *n = name(text.c_str());
                const bool none = dns_zt_surelynone(tables[t], n);
                if (none) {
                    EXPECT_LT(model_find(t, n, false), 0) << text << " in table " << t;
                }
                if (mounted[t].empty() && n->labels > 1) {
                    EXPECT_TRUE(none) << text << " in the empty table " << t;
                }
            }
        }
    }
};

// Fixed scripts first: a parent mounted before and after its child, a
// child left behind by its parent, the same zone in two tables.
TEST_F(ZtBelowTest, ScriptsOfMountsAndUnmounts) {
    struct op {
        bool mount;
        unsigned int table, zone;
    };
    const struct {
        const char *what;
        std::vector<op> ops;
    } scripts[] = {
        {"parent, then child", {{true, 0, 1}, {true, 0, 2}, {false, 0, 2}, {false, 0, 1}}},
        {"child, then parent", {{true, 0, 3}, {true, 0, 1}, {false, 0, 1}, {false, 0, 3}}},
        {"root over all", {{true, 0, 2}, {true, 0, 5}, {true, 0, 0}, {false, 0, 5}, {false, 0, 2},
                           {false, 0, 0}}},
        {"two tables, child in one",
         {{true, 0, 1}, {true, 1, 1}, {true, 1, 4}, {false, 0, 1}, {false, 1, 4},
          {false, 1, 1}}},
        {"siblings only", {{true, 0, 1}, {true, 0, 5}, {true, 0, 7}, {false, 0, 5},
                           {false, 0, 1}, {false, 0, 7}}},
    };
    for (const auto &s : scripts) {
        SCOPED_TRACE(s.what);
        for (const op &o : s.ops) {
            std::string what = std::string(o.mount ? "mount " : "unmount ") + kOrigins[o.zone] +
                               " in table " + std::to_string(o.table);
            if (o.mount) {
                ASSERT_EQ(dns_zt_mount(tables[o.table], zones[o.zone]), OMU_R_SUCCESS) << what;
                mounted[o.table].insert(o.zone);
            } else {
                ASSERT_EQ(dns_zt_unmount(tables[o.table], zones[o.zone]), OMU_R_SUCCESS) << what;
                mounted[o.table].erase(o.zone);
            }
            check(what);
        }
    }
}

// Random mounts, unmounts (also of zones not there, and mounts of zones
// already there) and drops of a whole table, against the model.
TEST_F(ZtBelowTest, RandomSequencesMatchTheModel) {
    std::mt19937 rng(7);
    for (int step = 0; step < 600; step++) {
        unsigned int t = rng() % kTables, z = rng() % kZones;
        unsigned int kind = rng() % 20;
        std::string what = "step " + std::to_string(step);
        if (kind == 0) {
            // The table goes with its zones; the zones live on elsewhere.
            dns_zt_detach(&tables[t]);
            ASSERT_EQ(dns_zt_create(mctx, 1, &tables[t]), OMU_R_SUCCESS);
            mounted[t].clear();
            what += ": table " + std::to_string(t) + " dropped";
        } else if (kind < 12) {
            omu_result_t expect = mounted[t].count(z) != 0 ? OMU_R_EXISTS : OMU_R_SUCCESS;
            const unsigned int before = dns_zt_changes(tables[t]);
            ASSERT_EQ(dns_zt_mount(tables[t], zones[z]), expect) << what;
            // The change count moves with every mount that changed the
            // table, and only then.
            EXPECT_EQ(dns_zt_changes(tables[t]) != before, expect == OMU_R_SUCCESS) << what;
            mounted[t].insert(z);
            what += std::string(": mount ") + kOrigins[z];
        } else {
            omu_result_t expect = mounted[t].count(z) != 0 ? OMU_R_SUCCESS : OMU_R_NOTFOUND;
            const unsigned int before = dns_zt_changes(tables[t]);
            ASSERT_EQ(dns_zt_unmount(tables[t], zones[z]), expect) << what;
            EXPECT_EQ(dns_zt_changes(tables[t]) != before, expect == OMU_R_SUCCESS) << what;
            mounted[t].erase(z);
            what += std::string(": unmount ") + kOrigins[z];
        }
        check(what + " in table " + std::to_string(t));
        if (HasFatalFailure() || HasFailure()) return;
    }
}

}  // namespace
