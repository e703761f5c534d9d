// DNS statistics counter sets: how types, RRset keys and opcodes land in
// counters and come back out of the dumps, reference counting, and the
// assertions on misuse.
#include <dns/stats.h>
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <omu/stats.h>

#include <utility>
#include <vector>

namespace {

// Exercises the DNS counter sets through their public calls: a test creates a set in its own
// memory context, counts into it, dumps it and detaches it. The dump functions hand key and value
// pairs to a collector callback, which appends them to a vector passed through the void argument,
// so results compare as plain lists in counter order. Sets are detached before the context goes
// away at the end of the scope. The later tests compare memory in use before and after to show
// that the last release frees, and expect the process to die on wrong kinds, occupied target
// pointers and out-of-range counters.
struct Mem {
    omu_mem_t *mctx = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. If creation fails the test body still runs.
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
};

using entries = std::vector<std::pair<uint32_t, uint64_t>>;

// arg must point to an entries vector, since the cast is unchecked.
void collect_key(dns_rdatastatstype_t key, uint64_t value, void *arg) {
    static_cast<entries *>(arg)->emplace_back(key, value);
}
void collect_index(omu_statscounter_t counter, uint64_t value, void *arg) {
    static_cast<entries *>(arg)->emplace_back(static_cast<uint32_t>(counter), value);
}
void collect_opcode(dns_opcode_t code, uint64_t value, void *arg) {
    static_cast<entries *>(arg)->emplace_back(code, value);
}

// With options 0, counters that are zero are left out; OMU_STATSDUMP_ALL reports them too, which
// is what makes positions usable as indexes.
entries rdtype_dump(dns_stats_t *stats, unsigned int options = 0) {
    entries out;
    dns_rdatatypestats_dump(stats, collect_key, &out, options);
    return out;
}
entries rdataset_dump(dns_stats_t *stats, unsigned int options = 0) {
    entries out;
    dns_rdatasetstats_dump(stats, collect_key, &out, options);
    return out;
}

// With every counter dumped, the position of an entry is its counter index.
size_t index_of(const entries &all, uint32_t key) {
    for (size_t i = 0; i < all.size(); i++) {
        // The value must be nonzero as well, so a hit shows that the count landed there and not
        // merely that the key is listed.
        if (all[i].first == key && all[i].second != 0) return i;
    }
    // SIZE_MAX means not found and equals no expected index, so a miss fails the comparison.
    return SIZE_MAX;
}

TEST(RdatatypeStats, TypesMapToCountersAndBack) {
    Mem m;
    dns_stats_t *stats = nullptr;
    ASSERT_EQ(dns_rdatatypestats_create(m.mctx, &stats), OMU_R_SUCCESS);

    dns_rdatatypestats_increment(stats, 1);  // A
    dns_rdatatypestats_increment(stats, 1);
    dns_rdatatypestats_increment(stats, 255);    // ANY, last of the direct slots
    dns_rdatatypestats_increment(stats, 32769);  // DLV counted apart
    dns_rdatatypestats_increment(stats, 65280);  // private types pooled
    dns_rdatatypestats_increment(stats, 256);
    dns_rdatatypestats_increment(stats, 65535);

    // Types 65280, 256 and 65535 share the pooled key 0x10000, hence 3. The parentheses keep the
    // preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(rdtype_dump(stats), (entries{{1, 2}, {255, 1}, {32769, 1}, {0x10000, 3}}));

    entries all = rdtype_dump(stats, OMU_STATSDUMP_ALL);
    // 256 direct slots for types 0 to 255, then one for 32769 at 256 and the pooled one at 257.
    ASSERT_EQ(all.size(), 258u);
    EXPECT_EQ(all[0], (std::pair<uint32_t, uint64_t>{0, 0}));
    EXPECT_EQ(index_of(all, 32769), 256u);
    EXPECT_EQ(index_of(all, 0x10000), 257u);
    EXPECT_EQ(all[254], (std::pair<uint32_t, uint64_t>{254, 0}));

    dns_stats_detach(&stats);
    EXPECT_EQ(stats, nullptr);
}

TEST(RdatasetStats, KeysMapToCountersAndBack) {
    struct Case {
        dns_rdatastatstype_t in;  // key counted
        uint32_t out;             // key dumped
        size_t index;             // counter used
    };
    // The first 258 counters follow the rdatatype layout, the NXRRSET ones repeat it from 258, and
    // NXDOMAIN has the single counter 516. For 32769 with NXRRSET the index is 258 + 256 = 514 and
    // the dumped key 0x20000 + 0x8001 = 0x28001; type 300 falls in the pool, giving 258 + 257 =
    // 515 and 0x30000.
    const Case cases[] = {
        {1, 1, 1},  // positive A
        {DNS_RDATASTATSTYPE_VALUE(1, DNS_RDATASTATSTYPE_ATTR_NXRRSET), 0x20001, 259},
        {DNS_RDATASTATSTYPE_VALUE(28, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN), 0x40000, 516},
        {DNS_RDATASTATSTYPE_VALUE(300, DNS_RDATASTATSTYPE_ATTR_NXRRSET), 0x30000, 515},
        {300, 0x10000, 257},
        {32769, 32769, 256},
        {DNS_RDATASTATSTYPE_VALUE(32769, DNS_RDATASTATSTYPE_ATTR_NXRRSET), 0x28001, 514},
        {DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_NXRRSET), 0x20000, 258},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // A fresh context and set for each case, so the dump holds one nonzero entry and counts
        // cannot carry over.
        Mem m;
        dns_stats_t *stats = nullptr;
        ASSERT_EQ(dns_rdatasetstats_create(m.mctx, &stats), OMU_R_SUCCESS);
        dns_rdatasetstats_increment(stats, c.in);
        dns_rdatasetstats_increment(stats, c.in);
        EXPECT_EQ(rdataset_dump(stats), (entries{{c.out, 2}}));
        entries all = rdataset_dump(stats, OMU_STATSDUMP_ALL);
        ASSERT_EQ(all.size(), 517u);
        EXPECT_EQ(index_of(all, c.out), c.index);
        dns_stats_detach(&stats);
    }
}

TEST(RdatasetStats, NonexistentNameIgnoresTheTypeAndDecrementUndoes) {
    Mem m;
    dns_stats_t *stats = nullptr;
    ASSERT_EQ(dns_rdatasetstats_create(m.mctx, &stats), OMU_R_SUCCESS);
    const auto nx = DNS_RDATASTATSTYPE_ATTR_NXDOMAIN;
    dns_rdatasetstats_increment(stats, DNS_RDATASTATSTYPE_VALUE(1, nx));
    // A different type and an extra attribute bit still reach the same counter as the line above,
    // so 0x40000 ends at 2.
    dns_rdatasetstats_increment(stats, DNS_RDATASTATSTYPE_VALUE(15, nx | 0x2));
    dns_rdatasetstats_increment(stats, 6);
    dns_rdatasetstats_increment(stats, 6);
    dns_rdatasetstats_decrement(stats, 6);
    dns_rdatasetstats_increment(stats, 2);
    // Back to zero, so type 2 drops out of the dump below.
    dns_rdatasetstats_decrement(stats, 2);
    EXPECT_EQ(rdataset_dump(stats), (entries{{6, 1}, {0x40000, 2}}));
    dns_stats_detach(&stats);
}

TEST(OpcodeStats, CountsByOpcode) {
    Mem m;
    dns_stats_t *stats = nullptr;
    ASSERT_EQ(dns_opcodestats_create(m.mctx, &stats), OMU_R_SUCCESS);
    dns_opcodestats_increment(stats, 0);
    dns_opcodestats_increment(stats, 5);
    dns_opcodestats_increment(stats, 5);
    // 15 is the last valid opcode, as the set has 16 counters.
    dns_opcodestats_increment(stats, 15);
    entries out;
    dns_opcodestats_dump(stats, collect_opcode, &out, 0);
    EXPECT_EQ(out, (entries{{0, 1}, {5, 2}, {15, 1}}));
    out.clear();
    dns_opcodestats_dump(stats, collect_opcode, &out, OMU_STATSDUMP_ALL);
    EXPECT_EQ(out.size(), 16u);
    dns_stats_detach(&stats);
}

TEST(GeneralStats, CallerNumbersTheCounters) {
    Mem m;
    dns_stats_t *stats = nullptr;
    ASSERT_EQ(dns_generalstats_create(m.mctx, &stats, 4), OMU_R_SUCCESS);
    dns_generalstats_increment(stats, 0);
    dns_generalstats_increment(stats, 3);
    dns_generalstats_increment(stats, 3);
    entries out;
    dns_generalstats_dump(stats, collect_index, &out, 0);
    EXPECT_EQ(out, (entries{{0, 1}, {3, 2}}));
    out.clear();
    dns_generalstats_dump(stats, collect_index, &out, OMU_STATSDUMP_ALL);
    // Four counters were asked for, so valid numbers are 0 to 3, and the untouched 1 and 2 appear
    // with zero.
    EXPECT_EQ(out, (entries{{0, 1}, {1, 0}, {2, 0}, {3, 2}}));
    dns_stats_detach(&stats);
}

TEST(Stats, ReferencesKeepTheSetAndTheLastFreesIt) {
    Mem m;
    // Taken before the set exists, so the final comparison covers everything the set allocated.
    size_t before = omu_mem_inuse(m.mctx);
    dns_stats_t *stats = nullptr;
    ASSERT_EQ(dns_opcodestats_create(m.mctx, &stats), OMU_R_SUCCESS);
    EXPECT_EQ(stats->references, 1u);
    EXPECT_GT(omu_mem_inuse(m.mctx), before);

    dns_stats_t *second = nullptr;
    dns_stats_attach(stats, &second);
    EXPECT_EQ(second, stats);
    EXPECT_EQ(stats->references, 2u);
    // Drops one of two references and clears only this pointer; second keeps the set alive.
    dns_stats_detach(&stats);
    EXPECT_EQ(stats, nullptr);

    // The second holder still counts into the same live set.
    dns_opcodestats_increment(second, 4);
    entries out;
    dns_opcodestats_dump(second, collect_opcode, &out, 0);
    EXPECT_EQ(out, (entries{{4, 1}}));

    dns_stats_detach(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(Stats, LegacyCounterBlock) {
    Mem m;
    size_t before = omu_mem_inuse(m.mctx);
    omu_uint64_t *ctr = nullptr;
    ASSERT_EQ(dns_stats_alloccounters(m.mctx, &ctr), OMU_R_SUCCESS);
    ASSERT_NE(ctr, nullptr);
    for (unsigned int i = 0; i < DNS_STATS_NCOUNTERS; i++) EXPECT_EQ(ctr[i], 0u);
    ctr[7] = 42;  // the whole block is the caller's to write
    dns_stats_freecounters(m.mctx, &ctr);
    EXPECT_EQ(ctr, nullptr);
    EXPECT_EQ(omu_mem_inuse(m.mctx), before);
}

TEST(StatsDeathTest, MisuseIsFatal) {
    // The threadsafe style runs the test again in a new process for each death check, so the child
    // builds its own sets and the parent's stay usable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mem m;
    dns_stats_t *op = nullptr;
    ASSERT_EQ(dns_opcodestats_create(m.mctx, &op), OMU_R_SUCCESS);
    dns_stats_t *rd = nullptr;
    ASSERT_EQ(dns_rdatatypestats_create(m.mctx, &rd), OMU_R_SUCCESS);

    // Counting or dumping through the wrong kind.
    EXPECT_DEATH(dns_rdatatypestats_increment(op, 1), "REQUIRE");
    EXPECT_DEATH(dns_opcodestats_increment(rd, 1), "REQUIRE");
    EXPECT_DEATH(dns_rdatasetstats_increment(rd, 1), "REQUIRE");
    EXPECT_DEATH(dns_generalstats_increment(rd, 1), "REQUIRE");
    EXPECT_DEATH(dns_rdatasetstats_dump(rd, collect_key, nullptr, 0), "REQUIRE");
    // A target pointer that already holds a set.
    dns_stats_t *held = op;
    // held borrows op's pointer without taking a reference, so it is not detached. Attach and
    // create both demand a null target.
    EXPECT_DEATH(dns_stats_attach(rd, &held), "REQUIRE");
    EXPECT_DEATH((void)dns_opcodestats_create(m.mctx, &held), "REQUIRE");
    // An opcode beyond the set's 16 counters.
    EXPECT_DEATH(dns_opcodestats_increment(op, 16), "counter < stats->ncounters");

    dns_stats_detach(&op);
    dns_stats_detach(&rd);
}

}  // namespace
