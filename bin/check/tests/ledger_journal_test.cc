// Writes a zone journal through the journal library from a list of
// changes, for tests/system/test_ledger.py, which prints it with
// tarnsrv-ledger and compares. TARN_LEDGER_CHANGES names the list: lines
// "add" or "del", owner, TTL, type and data, and "commit" after each
// transaction; TARN_LEDGER_JOURNAL the journal to write. Without them the
// test is skipped.
#include <dns/journal.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../../../lib/dns/tests/journal_testutil.h"

namespace {

TEST(LedgerJournal, WriteFromChanges) {
    const char *changes = getenv("TARN_LEDGER_CHANGES");
    const char *journal = getenv("TARN_LEDGER_JOURNAL");
    if (changes == nullptr || journal == nullptr) GTEST_SKIP() << "no changes named";
    jtest::Mem mem;
    std::ifstream in(changes);
    ASSERT_TRUE(in.good()) << changes;
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    int transactions = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line == "commit") {
            dns_journal_t *j = nullptr;
            ASSERT_EQ(dns_journal_open(mem.mctx, journal, true, &j), OMU_R_SUCCESS);
            EXPECT_EQ(dns_journal_write_transaction(j, &diff), OMU_R_SUCCESS);
            dns_journal_destroy(&j);
            dns_diff_clear(&diff);
            dns_diff_init(mem.mctx, &diff);
            transactions++;
            continue;
        }
        std::istringstream fields(line);
        std::string op, owner, type, data;
        dns_ttl_t ttl = 0;
        fields >> op >> owner >> ttl >> type;
        std::getline(fields >> std::ws, data);
        ASSERT_TRUE(op == "add" || op == "del") << line;
        jtest::add(&diff, op == "add" ? DNS_DIFFOP_ADD : DNS_DIFFOP_DEL, owner, ttl, type, data);
    }
    dns_diff_clear(&diff);
    EXPECT_GT(transactions, 0);
}

}  // namespace
