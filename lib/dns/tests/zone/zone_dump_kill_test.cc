// Dumps that are killed: a child process loads a large zone, changes it and
// writes it back (synchronously, or incrementally on the zone's task), and
// is killed with SIGKILL at points spread over the growth of the dumper's
// temporary file. Each time the zone file must load and be byte for byte
// either the old file or the new dump. Then a journal compaction killed at
// points spread over its run must leave a journal that rolls forward.
#include <dirent.h>
#include <dns/rdatatype.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

constexpr int KILLPOINTS = 30;
constexpr int RECORDS = 25000;

class DumpKillTest : public ZoneTest {
   protected:
    // Adds "<owner> A 192.0.2.<n>" and raises the serial, in one commit.
    void change(dns_db_t *db, const char *owner, unsigned char n, dns_diff_t *out = nullptr) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        unsigned char addr[4] = {192, 0, 2, n};
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t r = {addr, 4};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
        ASSERT_EQ(update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, name(owner), 300, &rdata),
                  OMU_R_SUCCESS);
        ASSERT_EQ(increment_soa_serial(db, ver, &diff, mctx), OMU_R_SUCCESS);
        if (out != nullptr) {
            for (dns_difftuple_t *t = OMU_LIST_HEAD(diff.tuples); t != nullptr;
                 t = OMU_LIST_HEAD(diff.tuples)) {
                OMU_LIST_UNLINK(diff.tuples, t, link);
                OMU_LIST_APPEND(out->tuples, t, link);
            }
        }
        dns_diff_clear(&diff);
        dns_db_closeversion(db, &ver, true);
    }

    // Loads the zone in `file`, changes it and dumps it, synchronously or
    // through the zone manager's incremental dump. Returns on completion.
    void load_change_dump(const std::string &file, bool incremental) {
        dns_zone_t *zone = make_zone(dns_zone_master, "");
        ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_setjournal(zone, nullptr), OMU_R_SUCCESS);
        if (incremental) {
            ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(change(db, "changed.example.", 7));
        dns_db_detach(&db);
        if (incremental) {
            LOCK_ZONE(zone);
            ASSERT_FALSE(was_dumping(zone));
            UNLOCK_ZONE(zone);
            ASSERT_EQ(zone_dump(zone, true), OMU_R_SUCCESS);
            ASSERT_TRUE(zonetest::wait_for(
                [&] { return !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING); }, 240));
        } else {
            ASSERT_EQ(dns_zone_dump(zone), OMU_R_SUCCESS);
        }
        dns_zone_detach(&zone);
    }

    // The largest file in dir that is none of the names in `skip`.
    off_t largest_other(const std::vector<std::string> &skip) {
        off_t best = -1;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return -1;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            bool skipped = false;
            for (const auto &s : skip) skipped = skipped || n == s;
            if (skipped) continue;
            struct stat st {};
            if (stat(path(n).c_str(), &st) == 0 && st.st_size > best) best = st.st_size;
        }
        closedir(d);
        return best;
    }

    void remove_others(const std::vector<std::string> &keep) {
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::string> gone;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            bool kept = false;
            for (const auto &k : keep) kept = kept || n == k;
            if (!kept) gone.push_back(n);
        }
        closedir(d);
        for (const auto &n : gone) unlink(path(n).c_str());
    }

    bool loads(const std::string &file) {
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        omu_result_t result = dns_db_load(db, file.c_str());
        dns_db_detach(&db);
        return result == OMU_R_SUCCESS;
    }
};

std::string big_zone() {
    std::string rest;
    rest.reserve(RECORDS * 40);
    for (int i = 0; i < RECORDS; i++) {
        rest += "h" + std::to_string(i) + " A 10." + std::to_string((i >> 16) & 255) + "." +
                std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
    }
    return zonetest::zone_text(1, rest);
}

TEST_F(DumpKillTest, AKilledDumpLeavesTheOldFileOrTheNewOneWhole) {
    ASSERT_NO_FATAL_FAILURE(managers());
    const std::string old = big_zone();
    const std::string file = path("example.db");

    // The new content, as each kind of dump writes it, made once here.
    std::string expect[2];
    for (int inc = 0; inc < 2; inc++) {
        std::string ref = path(inc ? "ref-inc.db" : "ref-sync.db");
        zonetest::spit(ref, old);
        ASSERT_NO_FATAL_FAILURE(load_change_dump(ref, inc == 1));
        expect[inc] = zonetest::slurp(ref);
        ASSERT_NE(expect[inc], old);
        unlink(ref.c_str());
    }
    const off_t final_size = static_cast<off_t>(expect[0].size());
    // No other thread may run when the children are forked: a lock held
    // by one at that moment would stay held in the child for ever.
    stop_managers();

    int saw_old = 0, saw_new = 0, killed_mid = 0;
    for (int point = 0; point < KILLPOINTS; point++) {
        bool incremental = point % 2 == 1;
        SCOPED_TRACE("kill point " + std::to_string(point) +
                     (incremental ? " (incremental)" : " (synchronous)"));
        zonetest::spit(file, old);
        off_t threshold = final_size * point / KILLPOINTS;

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A fresh set of managers: the parent's threads are not here.
            taskmgr = nullptr;
            timermgr = nullptr;
            zmgr = nullptr;
            mgrmctx = nullptr;
            if (incremental) managers();
            load_change_dump(file, incremental);
            _exit(testing::Test::HasFailure() ? 2 : 0);
        }
        // Kill the child once the temporary file has reached the threshold
        // (or let it finish when it writes faster than it is watched).
        int status = 0;
        bool reaped = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!reaped) {
            if (largest_other({"example.db"}) >= threshold && largest_other({"example.db"}) > 0) {
                kill(child, SIGKILL);
                killed_mid++;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                reaped = true;
                break;
            }
            pid_t w = waitpid(child, &status, WNOHANG);
            if (w == child) {
                reaped = true;
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
        std::string now_text = zonetest::slurp(file);
        bool is_old = now_text == old;
        bool is_new = now_text == expect[incremental ? 1 : 0];
        EXPECT_TRUE(is_old || is_new) << "zone file is neither: " << now_text.size() << " bytes";
        EXPECT_TRUE(loads(file));
        saw_old += is_old;
        saw_new += is_new;
        remove_others({"example.db"});
    }
    // Both outcomes were met, so the kills really fell inside the dumps.
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(killed_mid, 0);
    RecordProperty("old", saw_old);
    RecordProperty("new", saw_new);
}

TEST_F(DumpKillTest, AKilledJournalCompactionStillRollsForward) {
    const std::string file = path("example.db");
    const std::string journal = file + ".jnl";
    zonetest::spit(file, big_zone());
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, file.c_str()), OMU_R_SUCCESS);
    // 120 transactions, serials 1..121; the zone file is then written at
    // serial 61, the point the journal is compacted to.
    constexpr int TRANSACTIONS = 120;
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), true, &j), OMU_R_SUCCESS);
    for (int i = 0; i < TRANSACTIONS; i++) {
        dns_diff_t diff;
        dns_diff_init(mctx, &diff);
        std::string owner = "t" + std::to_string(i) + ".example.";
        ASSERT_NO_FATAL_FAILURE(change(db, owner.c_str(), static_cast<unsigned char>(i), &diff));
        ASSERT_EQ(dns_journal_write_transaction(j, &diff), OMU_R_SUCCESS);
        dns_diff_clear(&diff);
        if (i == 59) {
            dns_dbversion_t *ver = nullptr;
            dns_db_currentversion(db, &ver);
            ASSERT_EQ(dns_master_dump(mctx, db, ver, &dns_master_style_default, file.c_str()),
                      OMU_R_SUCCESS);
            dns_db_closeversion(db, &ver, false);
        }
    }
    dns_journal_destroy(&j);
    dns_db_detach(&db);
    const std::string pristine = zonetest::slurp(journal);

    // How long one compaction takes here, to spread the kills over it.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(dns_journal_compact(mctx, journal.c_str(), 61, 1), OMU_R_SUCCESS);
    auto span = std::chrono::steady_clock::now() - t0;
    auto rollforward_ok = [&]() {
        dns_db_t *d = nullptr;
        EXPECT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &d),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_load(d, file.c_str()), OMU_R_SUCCESS);
        omu_result_t r = dns_journal_rollforward(mctx, d, 0, journal.c_str());
        omu_uint32_t serial = 0;
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(d, &ver);
        EXPECT_EQ(dns_db_getsoaserial(d, ver, &serial), OMU_R_SUCCESS);
        dns_db_closeversion(d, &ver, false);
        dns_db_detach(&d);
        EXPECT_TRUE(r == OMU_R_SUCCESS) << omu_result_totext(r);
        return serial;
    };
    EXPECT_EQ(rollforward_ok(), 121u);

    for (int point = 0; point < KILLPOINTS; point++) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        remove_others({"example.db"});
        zonetest::spit(journal, pristine);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            omu_result_t r = dns_journal_compact(mctx, journal.c_str(), 61, 1);
            _exit(r == OMU_R_SUCCESS ? 0 : 2);
        }
        std::this_thread::sleep_for(span * point / KILLPOINTS);  // the kill point, not a wait
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(rollforward_ok(), 121u);
    }
}

}  // namespace
