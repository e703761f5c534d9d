// Difference lists: tuple copies, the cancelling append, sorting, applying
// runs to a tree database (counted through a shim over its table),
// re-signing times, loading into an add function, and the printed form.
#include <dns/diff.h>
#include <dns/rdata/generic/rrsig_46.h>

#include <cstring>

#include "journal_testutil.h"

using namespace jtest;

namespace {

// Each test gets its own memory context and an empty diff. TearDown runs before the members are
// destroyed, so the tuples are given back while the context they came from still exists. A test
// that commits twice must clear the diff in between, because applying leaves the tuples in the
// list.
class DiffTest : public ::testing::Test {
   protected:
    Mem mem;
    dns_diff_t diff;
    void SetUp() override { dns_diff_init(mem.mctx, &diff); }
    void TearDown() override { dns_diff_clear(&diff); }
};

TEST_F(DiffTest, TupleOwnsCopiesOfNameAndData) {
    Name n("www.example.");
    bytes wire = rdata_wire(mem.mctx, "A", "192.0.2.1");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // The region is only a view of wire, so rdata points into the vector until the tuple takes its
    // copy.
    omu_region_t r{wire.data(), static_cast<unsigned int>(wire.size())};
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mem.mctx, DNS_DIFFOP_ADD, n.name, 300, &rdata, &t),
              OMU_R_SUCCESS);
    // Overwrite the caller's bytes: the tuple must not notice.
    std::memset(wire.data(), 0xff, wire.size());
    // The name gets the same treatment as the data, so the comparison below needs a freshly built
    // Name.
    dns_name_reset(n.name);
    Name expect("www.example.");
    EXPECT_TRUE(dns_name_equal(&t->name, expect.name));
    ASSERT_EQ(t->rdata.length, 4u);
    EXPECT_EQ(t->rdata.data[0], 192);
    EXPECT_EQ(t->rdata.data[3], 1);
    // Applying and loading chain rdata through this link, so a new tuple has to start with it
    // unlinked.
    EXPECT_FALSE(OMU_LINK_LINKED(&t->rdata, link));

    dns_difftuple_t *c = nullptr;
    ASSERT_EQ(dns_difftuple_copy(t, &c), OMU_R_SUCCESS);
    // Separate data pointers let the two tuples be freed in either order. Had they shared one
    // buffer, the second free would release it again.
    EXPECT_NE(c->rdata.data, t->rdata.data);
    EXPECT_EQ(dns_rdata_compare(&c->rdata, &t->rdata), 0);
    EXPECT_EQ(c->ttl, 300u);
    EXPECT_EQ(c->op, DNS_DIFFOP_ADD);
    dns_difftuple_free(&t);
    dns_difftuple_free(&c);
    EXPECT_EQ(t, nullptr);
    // The fixture's diff is still empty here, so a zero count shows that both tuples gave back
    // everything they held.
    EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
}

TEST_F(DiffTest, AppendMinimalCancelsOnlyExactMatches) {
    // One row per second tuple for the same owner. The left field counts the a.example. tuples
    // that should remain and leaves out the b.example. one.
    struct Case {
        dns_diffop_t second;
        dns_ttl_t ttl2;
        size_t left;
        bool complaint;
    } cases[] = {
        {DNS_DIFFOP_DEL, 300, 0, false},        // add then delete: nothing left
        {DNS_DIFFOP_DEL, 600, 2, false},        // TTL differs: no match
        {DNS_DIFFOP_DELRESIGN, 300, 0, false},  // re-sign variants cancel too
        {DNS_DIFFOP_ADD, 300, 1, true},         // same op twice: complaint, later kept
    };
    for (const Case &c : cases) {
        UnexpectedCapture uc;
        dns_diff_t d;
        dns_diff_init(mem.mctx, &d);
        dns_difftuple_t *t = tuple(mem.mctx, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
        dns_diff_appendminimal(&d, &t);
        EXPECT_EQ(t, nullptr);
        // An unrelated tuple now sits at the tail, so the match for the next append has to be
        // found by searching the list, not by looking at its last entry.
        t = tuple(mem.mctx, DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.1");
        dns_diff_appendminimal(&d, &t);
        // The owner is in capitals to show that names match without regard to case.
        dns_difftuple_t *second = tuple(mem.mctx, c.second, "A.EXAMPLE.", c.ttl2, "A", "192.0.2.1");
        // The append takes the tuple over and nulls the caller's pointer, so the address is saved
        // first. It is only compared, not followed, since in the cancelling cases the tuple is
        // gone.
        dns_difftuple_t *keep = second;
        dns_diff_appendminimal(&d, &second);
        EXPECT_EQ(second, nullptr);
        // The extra one is b.example. With the delete at TTL 600, for example, both a.example.
        // tuples stay, giving 2 + 1 = 3.
        EXPECT_EQ(count(&d), c.left + 1) << c.second << " " << c.ttl2;
        if (c.complaint) {
            ASSERT_EQ(UnexpectedCapture::messages().size(), 1u);
            EXPECT_EQ(UnexpectedCapture::messages()[0], "unexpected non-minimal diff");
            EXPECT_EQ(OMU_LIST_TAIL(d.tuples), keep);  // the later one, at the end
        } else {
            EXPECT_TRUE(UnexpectedCapture::messages().empty());
        }
        dns_diff_clear(&d);
    }
    EXPECT_EQ(omu_mem_inuse(mem.mctx), 0u);
}

// Sort callback in the style of qsort. The arguments point at array slots that hold tuple
// pointers, hence the double indirection. TTLs 10 and 30 give -20, which puts the 10 first.
int by_ttl(const void *a, const void *b) {
    const dns_difftuple_t *x = *static_cast<const dns_difftuple_t *const *>(a);
    const dns_difftuple_t *y = *static_cast<const dns_difftuple_t *const *>(b);
    return int(x->ttl) - int(y->ttl);
}

TEST_F(DiffTest, SortReordersAndEmptySortAllocatesNothing) {
    // A baseline is taken because the check is that sorting an empty list leaves memory use as it
    // was.
    size_t before = omu_mem_inuse(mem.mctx);
    EXPECT_EQ(dns_diff_sort(&diff, by_ttl), OMU_R_SUCCESS);
    EXPECT_EQ(omu_mem_inuse(mem.mctx), before);
    for (dns_ttl_t ttl : {30u, 10u, 20u})
        add(&diff, DNS_DIFFOP_ADD, "a.example.", ttl, "A", "192.0.2.1");
    ASSERT_EQ(dns_diff_sort(&diff, by_ttl), OMU_R_SUCCESS);
    std::vector<dns_ttl_t> got;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff.tuples); t != nullptr; t = OMU_LIST_NEXT(t, link))
        got.push_back(t->ttl);
    EXPECT_EQ(got, (std::vector<dns_ttl_t>{10, 20, 30}));
    // The walk above follows only the forward links, so the tail pointer is checked separately.
    EXPECT_EQ(OMU_LIST_TAIL(diff.tuples)->ttl, 30u);
}

// A run is a stretch of neighbouring tuples that can go to the database as one rdataset. The shim
// notes one entry per add call, with the record count as its second value.
TEST_F(DiffTest, ApplyGroupsAdjacentTuplesIntoRuns) {
    Zone z(mem.mctx);
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    ASSERT_EQ(z.calls.adds.size(), 1u);
    EXPECT_EQ(z.calls.adds[0].second, 2u);
    dns_diff_clear(&diff);

    // Forget the first commit's calls so that the counts below belong to this diff alone.
    z.calls = Calls();
    add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "MX", "10 mx.example.");
    add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.2");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    // The MX tuple splits the two A tuples, and tuples that are not adjacent are not gathered, so
    // there are three runs: A, MX, A. The database still merges both addresses into one set.
    EXPECT_EQ(z.calls.adds.size(), 3u);
    EXPECT_EQ(z.records("b.example.", "A"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(DiffTest, RunTakesItsFirstTtlAndWarnsOnce) {
    Zone z(mem.mctx);
    LogCapture log;
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 600, "A", "192.0.2.2");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    ASSERT_EQ(z.calls.add_ttls.size(), 1u);
    EXPECT_EQ(z.calls.add_ttls[0], 300u);
    EXPECT_EQ(log.text(),
              "dns/diff: warning: 'a.example/A/IN': TTL differs in rdataset, adjusting 600 -> "
              "300\n");
    // Silently: the same run, no warning.
    dns_diff_clear(&diff);
    // A new owner is used because a.example. already holds these addresses and adding them again
    // would be refused as not exact.
    add(&diff, DNS_DIFFOP_ADD, "c.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "c.example.", 600, "A", "192.0.2.2");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    EXPECT_EQ(dns_diff_applysilently(&diff, z.db, ver), OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, true);
    // The capture is still the one from the first apply, so a count of one means the silent apply
    // added no second warning.
    EXPECT_EQ(log.occurrences("TTL differs"), 1u);
}

TEST_F(DiffTest, UnchangedAndWholeSetDeletionsGoOn) {
    Zone z(mem.mctx);
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    // The tree database refuses an exact addition of what it holds; a
    // database answering "unchanged" is warned about and applying goes on.
    EXPECT_EQ(z.commit(&diff), DNS_R_NOTEXACT);
    // From here the shim answers in place of the table, which lets the same diff be applied again
    // without the "not exact" refusal.
    z.calls.add_answer = DNS_R_UNCHANGED;
    {
        LogCapture log;
        ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
        EXPECT_EQ(log.text(),
                  "dns/diff: warning: example/IN: dns_diff_apply: update with no effect\n");
    }
    {
        LogCapture log;
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        EXPECT_EQ(dns_diff_applysilently(&diff, z.db, ver), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, false);
        EXPECT_EQ(log.text(), "");
    }
    // With success as its answer the shim lets additions reach the table again, as the records
    // read back below show.
    z.calls.add_answer = OMU_R_SUCCESS;
    dns_diff_clear(&diff);
    // Deleting the whole set, then adding elsewhere: both applied.
    add(&diff, DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.9");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    EXPECT_TRUE(z.records("a.example.", "A").empty());
    EXPECT_EQ(z.records("b.example.", "A"), (std::vector<std::string>{"192.0.2.9"}));
    dns_diff_clear(&diff);
    // Deleting what is not there ends the apply with "not exact".
    add(&diff, DNS_DIFFOP_DEL, "b.example.", 300, "A", "192.0.2.10");
    EXPECT_EQ(z.commit(&diff), DNS_R_NOTEXACT);
}

// A record of another class cannot ride in a run of the first tuple's
// class: it starts its own run, which the database's class refuses.
TEST_F(DiffTest, RunHoldsOneClass) {
    Zone z(mem.mctx);
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "TXT", "one");
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "TXT", "two", 3 /* CH */);
    EXPECT_EQ(z.commit(&diff), DNS_R_BADCLASS);
    ASSERT_EQ(z.calls.adds.size(), 1u);
    EXPECT_EQ(z.calls.adds[0].second, 1u);
    EXPECT_TRUE(z.records("a.example.", "TXT").empty());  // version not committed

    // Loading has no database to refuse a class, so both runs reach the callback. This records
    // each one's class and size: {1, 1} for the first text and {3, 1} for the second.
    struct Seen {
        std::vector<std::pair<dns_rdataclass_t, unsigned int>> sets;
    } seen;
    auto addfunc = [](void *arg, dns_name_t *, dns_rdataset_t *rds) -> omu_result_t {
        static_cast<Seen *>(arg)->sets.emplace_back(rds->rdclass, dns_rdataset_count(rds));
        return OMU_R_SUCCESS;
    };
    EXPECT_EQ(dns_diff_load(&diff, addfunc, &seen), OMU_R_SUCCESS);
    EXPECT_EQ(seen.sets, (std::vector<std::pair<dns_rdataclass_t, unsigned int>>{{1, 1}, {3, 1}}));
}

TEST_F(DiffTest, Nsec3SignaturesGoToTheNsec3Tree) {
    Zone z(mem.mctx);
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", 300, "RRSIG",
        "NSEC3 8 2 300 20300101000000 20200101000000 12345 example. AAAA");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    // The type covered by the signature decides the tree, not the record's own type. The A record
    // takes the ordinary path, so just one NSEC3 node is asked for.
    EXPECT_EQ(z.calls.nsec3nodes, 1);
    EXPECT_EQ(
        z.records("0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", "RRSIG", true, dns_rdatatype_nsec3)
            .size(),
        1u);
    EXPECT_TRUE(
        z.records("0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", "RRSIG", false, dns_rdatatype_nsec3)
            .empty());
}

TEST_F(DiffTest, ResignRunSetsEarliestExpiryLessResign) {
    Zone z(mem.mctx);
    // 20300101000000 = 1893456000, 20290101000000 = 1861920000.
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "RRSIG",
        "A 8 2 300 20300101000000 20200101000000 1 example. AAAA");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    EXPECT_TRUE(z.calls.signingtimes.empty());  // plain additions set nothing
    dns_diff_clear(&diff);
    // Seconds taken off the earliest expiry to get the re-signing time: 1861920000 - 3600 =
    // 1861916400.
    diff.resign = 3600;
    add(&diff, DNS_DIFFOP_ADDRESIGN, "a.example.", 300, "RRSIG",
        "A 8 2 300 20290101000000 20200101000000 2 example. AAAA");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    // The set after the addition holds both; the earlier expiry counts.
    EXPECT_EQ(z.calls.signingtimes, (std::vector<omu_stdtime_t>{1861920000u - 3600u}));
}

TEST_F(DiffTest, LoadHandsRunsToTheAddFunction) {
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
    add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.3");
    struct Seen {
        int calls = 0;
        unsigned int records = 0;
        omu_result_t answer = OMU_R_SUCCESS;
    } seen;
    // The lambda captures nothing so that it can convert to a plain function pointer. Its state
    // arrives through arg instead.
    auto addfunc = [](void *arg, dns_name_t *, dns_rdataset_t *rds) -> omu_result_t {
        auto *s = static_cast<Seen *>(arg);
        s->calls++;
        s->records += dns_rdataset_count(rds);
        EXPECT_EQ(rds->trust, dns_trust_ultimate);
        return s->answer;
    };
    EXPECT_EQ(dns_diff_load(&diff, addfunc, &seen), OMU_R_SUCCESS);
    // The two a.example. tuples form one run and b.example. another: two calls carrying 2 + 1
    // records.
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.records, 3u);

    LogCapture log;
    seen = Seen();
    seen.answer = DNS_R_UNCHANGED;
    EXPECT_EQ(dns_diff_load(&diff, addfunc, &seen), OMU_R_SUCCESS);
    // "Unchanged" is logged once per run and loading carries on, so two runs give two warnings and
    // overall success.
    EXPECT_EQ(log.occurrences("dns_diff_load: update with no effect"), 2u);
    seen = Seen();
    seen.answer = OMU_R_NOSPACE;
    // A result that is neither success nor "unchanged" ends the load at once and is returned as it
    // is, so the second run is not offered.
    EXPECT_EQ(dns_diff_load(&diff, addfunc, &seen), OMU_R_NOSPACE);
    EXPECT_EQ(seen.calls, 1);
    // The tuples' rdata links are given back.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff.tuples); t != nullptr; t = OMU_LIST_NEXT(t, link))
        EXPECT_FALSE(OMU_LINK_LINKED(&t->rdata, link));
}

TEST_F(DiffTest, LoadRefusesDeletions) {
    add(&diff, DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.1");
    auto addfunc = [](void *, dns_name_t *, dns_rdataset_t *) -> omu_result_t {
        return OMU_R_SUCCESS;
    };
    // The call runs in a child process that must die. The empty pattern accepts whatever it
    // prints, so only the abort itself is tested.
    EXPECT_DEATH((void)dns_diff_load(&diff, addfunc, nullptr), "");
}

TEST_F(DiffTest, PrintWritesOneDebugStyleLinePerTuple) {
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_DELRESIGN, "b.example.", 86400, "TXT", "\"hello\"");
    FILE *f = tmpfile();
    ASSERT_EQ(dns_diff_print(&diff, f), OMU_R_SUCCESS);
    rewind(f);
    std::string s;
    // The character is kept in an int so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(f)) != EOF;) s += char(c);
    fclose(f);
    EXPECT_EQ(s,
              "add a.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "del re-sign b.example.\t\t86400\tIN\tTXT\t\"hello\"\n");

    // Without a stream, to the log at debug level 7 only.
    {
        // A capture at level 6 sits just below the level the lines are logged at, so printing
        // succeeds but nothing is recorded.
        LogCapture quiet(6);
        ASSERT_EQ(dns_diff_print(&diff, nullptr), OMU_R_SUCCESS);
        EXPECT_EQ(quiet.text(), "");
    }
    LogCapture log(7);
    ASSERT_EQ(dns_diff_print(&diff, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(log.text(),
              "dns/diff: debug 7: add a.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "dns/diff: debug 7: del re-sign b.example.\t\t86400\tIN\tTXT\t\"hello\"\n");
}

TEST_F(DiffTest, PrintGrowsItsBufferForLongRecords) {
    std::string longtxt;
    // A single TXT string holds at most 255 bytes, so the length is built from twelve strings of
    // 250.
    for (int i = 0; i < 12; i++) longtxt += "\"" + std::string(250, 'x') + "\" ";
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "TXT", longtxt);
    FILE *f = tmpfile();
    ASSERT_EQ(dns_diff_print(&diff, f), OMU_R_SUCCESS);
    long size = ftell(f);
    fclose(f);
    // The text alone is 12 * 250 = 3000 characters. Quotes, owner and TTL push a complete line
    // past that, while a line cut short at a smaller buffer would fail.
    EXPECT_GT(size, 3000);
    EXPECT_EQ(omu_mem_inuse(mem.mctx) > 0, true);  // the tuple itself remains
}

}  // namespace
