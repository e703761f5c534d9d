// The journal: file bytes of new and one-transaction journals, opening,
// commit checks, positions and the index, reading, roll-forward, printing,
// database differencing and compaction; and its behaviour when commits are
// cut short (an I/O shim, simulated power cuts, a killed writer) or the
// file is truncated or damaged.
#include <dns/journal.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "journal/journal_p.h"
#include "journal_testutil.h"

using namespace jtest;

namespace {

// ---- Building journals ----------------------------------------------------

bytes be32(omu_uint32_t v) {
    // Shifts rather than a memory copy keep the result independent of the host's byte order: 512
    // comes out as 0, 0, 2, 0.
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

void append(bytes &to, const bytes &b) {
    to.insert(to.end(), b.begin(), b.end());
}

// Returns the uncompressed wire form taken from a parsed name, so "example." gives 9 bytes: the
// length 7, seven letters and the zero root label. TransactionsWithoutTwoSoasAreCorrupt uses this
// length to find a record's type field.
bytes namewire(const std::string &text) {
    Name n(text);
    return bytes(n.name->ndata, n.name->ndata + n.name->length);
}

// One record in the journal's form.
bytes rr(const std::string &owner, dns_rdatatype_t type, dns_ttl_t ttl, const bytes &rdata,
         dns_rdataclass_t rdclass = 1) {
    bytes own = namewire(owner);
    // The size field counts everything after itself: the owner, 10 fixed bytes (type 2, class 2,
    // TTL 4, data length 2) and the data. For "a.example. A" that is 11 + 10 + 4 = 25, so the
    // whole record takes 29 bytes.
    bytes out = be32(static_cast<omu_uint32_t>(own.size() + 10 + rdata.size()));
    append(out, own);
    out.push_back(static_cast<unsigned char>(type >> 8));
    out.push_back(static_cast<unsigned char>(type));
    out.push_back(static_cast<unsigned char>(rdclass >> 8));
    out.push_back(static_cast<unsigned char>(rdclass));
    append(out, be32(ttl));
    // The data length is a 16-bit field, so a caller must pass at most 65535 bytes of rdata for
    // the two lengths in the record to agree.
    out.push_back(static_cast<unsigned char>(rdata.size() >> 8));
    out.push_back(static_cast<unsigned char>(rdata.size()));
    append(out, rdata);
    return out;
}

// The text is padded with zeros to 16 bytes, and the padding is part of what opening compares:
// OpenFailuresAreResults changes byte 14 alone and expects the file to be refused.
const unsigned char FORMAT[16] = {';', 'T', 'A', 'R', 'N',  ' ', 'L', 'O',
                                  'G', ' ', 'V', '9', '\n', 0,   0,   0};

// A header followed by an index of `slots` entries.
bytes header(omu_uint32_t bserial, omu_uint32_t boffset, omu_uint32_t eserial, omu_uint32_t eoffset,
             omu_uint32_t index_size,
             const std::vector<std::pair<omu_uint32_t, omu_uint32_t>> &slots = {}) {
    // The fields land at fixed places that several tests patch or compare directly: begin serial
    // at 16, begin offset at 20, end serial at 24, end offset at 28 and index size at 32, each
    // four bytes.
    bytes out(FORMAT, FORMAT + 16);
    append(out, be32(bserial));
    append(out, be32(boffset));
    append(out, be32(eserial));
    append(out, be32(eoffset));
    append(out, be32(index_size));
    // The index starts at byte 64 whatever the fields before it take up. With 56 slots of 8 bytes
    // the first transaction therefore starts at 64 + 448 = 512, the number used throughout the
    // tests.
    out.resize(64, 0);
    for (omu_uint32_t i = 0; i < index_size; i++) {
        if (i < slots.size()) {
            append(out, be32(slots[i].first));
            append(out, be32(slots[i].second));
        } else {
            // A slot that was not given is all zeros, and a zero offset marks it as unused.
            // Entries in `slots` beyond `index_size` are dropped, because the loop runs over the
            // index size.
            out.resize(out.size() + 8, 0);
        }
    }
    return out;
}

// The 12 bytes in front of a transaction's records. `size` covers the records but not these 12
// bytes, so the next transaction starts at this one's offset + 12 + `size`.
bytes xhdr(omu_uint32_t size, omu_uint32_t s0, omu_uint32_t s1) {
    bytes out = be32(size);
    append(out, be32(s0));
    append(out, be32(s1));
    return out;
}

// Each test runs on a fresh fixture, and so with its own memory context and directory. The helpers
// return results instead of asserting, because many tests expect a commit or a read to fail and
// some call them in a forked child.
class JournalTest : public ::testing::Test {
   protected:
    Mem mem;
    TempDir dir;
    // Must stay declared after `dir`, which its initializer uses. The ".jnl" ending matters too:
    // the backup and compaction tests expect it to be replaced by ".jbk" and ".jnw".
    std::string path = dir.file("zone.jnl");

    // Commits serial `from` -> `to` deleting "del<from>.example. A" and
    // adding "add<to>.example. A", with `extra` more additions.
    omu_result_t txn(const std::string &file, omu_uint32_t from, omu_uint32_t to, int extra = 0) {
        // Each call opens, commits and closes the journal, so a chain of calls also tests that
        // every commit can be picked up again from the file alone. Opening for writing creates the
        // file when it is absent.
        dns_journal_t *j = nullptr;
        omu_result_t result = dns_journal_open(mem.mctx, file.c_str(), true, &j);
        // A failed open leaves `j` null, so there is nothing to destroy on this path.
        if (result != OMU_R_SUCCESS) return result;
        dns_diff_t diff;
        dns_diff_init(mem.mctx, &diff);
        fill(&diff, from, to, extra);
        // The result is held until the diff and the journal are released; a refused commit must
        // not leak into the next call.
        result = dns_journal_write_transaction(j, &diff);
        dns_diff_clear(&diff);
        dns_journal_destroy(&j);
        return result;
    }
    // The address record is named after the serial, so the transaction N -> M deletes exactly what
    // the one ending at N added. That lets a chain of transactions apply to a zone where each
    // deletion must find its record and each addition must be new. The tuples are appended in
    // journal order (old SOA, deletions, new SOA, additions) because some callers hand them to
    // dns_journal_writediff without sorting. There are 4 + `extra` of them.
    void fill(dns_diff_t *diff, omu_uint32_t from, omu_uint32_t to, int extra = 0) {
        add(diff, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(from));
        add(diff, DNS_DIFFOP_DEL, "t" + std::to_string(from) + ".example.", 300, "A", "192.0.2.1");
        add(diff, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(to));
        add(diff, DNS_DIFFOP_ADD, "t" + std::to_string(to) + ".example.", 300, "A", "192.0.2.1");
        for (int i = 0; i < extra; i++)
            add(diff, DNS_DIFFOP_ADD,
                "x" + std::to_string(i) + ".t" + std::to_string(to) + ".example.", 300, "A",
                "192.0.2.2");
    }
    // Printing goes through a temporary stream because dns_journal_print writes to a FILE. Text
    // printed before a failure is still returned, so a caller that cares whether printing
    // succeeded has to pass `resultp`.
    std::string print(const std::string &file, omu_result_t *resultp = nullptr) {
        FILE *f = tmpfile();
        omu_result_t result = dns_journal_print(mem.mctx, file.c_str(), f);
        if (resultp != nullptr) *resultp = result;
        // The stream turns from writing to reading here. Without the repositioning fgetc would
        // start at the end of what was printed.
        rewind(f);
        std::string s;
        for (int c; (c = fgetc(f)) != EOF;) s += char(c);
        fclose(f);
        return s;
    }
    // Every record text of a range, or the failing result's text.
    std::string range(dns_journal_t *j, omu_uint32_t a, omu_uint32_t b) {
        // The outcome is encoded in the text: "init:" when the range itself is refused, "fail:"
        // after the records read so far when reading stops early, and neither when the range was
        // read to its end. Callers search for these prefixes, and an empty string stands for an
        // empty range.
        omu_result_t result = dns_journal_iter_init(j, a, b);
        if (result != OMU_R_SUCCESS) return std::string("init:") + omu_result_totext(result);
        std::string out;
        for (result = dns_journal_first_rr(j); result == OMU_R_SUCCESS;
             result = dns_journal_next_rr(j)) {
            dns_name_t *name = nullptr;
            omu_uint32_t ttl;
            dns_rdata_t *rdata = nullptr;
            dns_journal_current_rr(j, &name, &ttl, &rdata);
            char buf[1024];
            omu_buffer_t b2;
            // One byte is kept back from the buffer for the terminating zero stored after the
            // record text.
            omu_buffer_init(&b2, buf, sizeof(buf) - 1);
            EXPECT_EQ(dns_name_totext(name, false, &b2), OMU_R_SUCCESS);
            omu_buffer_putuint8(&b2, ' ');
            EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b2), OMU_R_SUCCESS);
            buf[omu_buffer_usedlength(&b2)] = 0;
            // Whether a record is a deletion or an addition is not part of this text, so comparing
            // two ranges compares owner, data, TTL and order. Tests that need the operation use
            // print().
            out += std::string(buf) + " " + std::to_string(ttl) + "\n";
        }
        // NOMORE is the normal end of the iteration; anything else is an error that has to show in
        // the text.
        if (result != OMU_R_NOMORE) out += std::string("fail:") + omu_result_totext(result);
        return out;
    }
};

// ---- File bytes -----------------------------------------------------------

TEST_F(JournalTest, NewJournalIsTheEmptyHeaderAndIndex) {
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
    // Serial 0 at both ends is what an empty journal reports; it is not a transaction boundary
    // that was ever written.
    EXPECT_EQ(dns_journal_first_serial(j), 0u);
    EXPECT_EQ(dns_journal_last_serial(j), 0u);
    dns_journal_destroy(&j);
    bytes expect(512, 0);
    std::memcpy(expect.data(), FORMAT, 16);
    // Byte 35 is the low byte of the big-endian index size, 56. Apart from this and the format
    // text the 512 bytes (64 of header, 56 slots of 8) are all zero.
    expect[35] = 56;
    EXPECT_EQ(read_file(path), expect);
    // An empty journal prints nothing and succeeds.
    omu_result_t result;
    EXPECT_EQ(print(path, &result), "");
    EXPECT_EQ(result, OMU_R_SUCCESS);
}

// Pins the on-disk form down to the byte by building the expected file by hand, then checks that
// the same file prints with each record's operation restored.
TEST_F(JournalTest, OneTransactionBytesAndPrintedLines) {
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    // Additions first: writing sorts them into journal order.
    add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
    add(&diff, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(2));
    add(&diff, DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.1");
    add(&diff, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(1));
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);

    bytes records;
    // No record says whether it is deleted or added. The order carries it: records from the first
    // SOA up to the second are deletions, and those from the second SOA on are additions.
    append(records, rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(1))));
    append(records, rr("a.example.", 1, 300, {192, 0, 2, 1}));
    append(records, rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(2))));
    append(records, rr("a.example.", 1, 300, {192, 0, 2, 2}));
    omu_uint32_t end = 512 + 12 + static_cast<omu_uint32_t>(records.size());
    // The end offset is passed as 512 for now and patched in below. The single index slot maps the
    // transaction's first serial, 1, to its offset.
    bytes expect = header(1, 512, 2, 512, 56, {{1, 512}});
    // Bytes 28 to 31 hold the end offset, which is the place where the next transaction will
    // start: 512 + 12 + the size of the records.
    expect[28] = static_cast<unsigned char>(end >> 24);
    expect[29] = static_cast<unsigned char>(end >> 16);
    expect[30] = static_cast<unsigned char>(end >> 8);
    expect[31] = static_cast<unsigned char>(end);
    append(expect, xhdr(static_cast<omu_uint32_t>(records.size()), 1, 2));
    append(expect, records);
    EXPECT_EQ(read_file(path), expect);

    EXPECT_EQ(print(path),
              "del example.\t\t3600\tIN\tSOA\tns.example. host.example. 1 3600 600 86400 300\n"
              "del a.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "add example.\t\t3600\tIN\tSOA\tns.example. host.example. 2 3600 600 86400 300\n"
              "add a.example.\t\t300\tIN\tA\t192.0.2.2\n");
}

// A transaction may be handed over in several pieces. The commit has to add up sizes and SOAs over
// all the writediff calls since the transaction began, or the second file would differ from the
// first.
TEST_F(JournalTest, TwoBatchesWriteTheSameBytesAsOne) {
    std::string p1 = dir.file("one.jnl"), p2 = dir.file("two.jnl");
    ASSERT_EQ(txn(p1, 1, 2), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, p2.c_str(), true, &j), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_begin_transaction(j), OMU_R_SUCCESS);
    dns_diff_t all, a, b;
    dns_diff_init(mem.mctx, &all);
    dns_diff_init(mem.mctx, &a);
    dns_diff_init(mem.mctx, &b);
    fill(&all, 1, 2);
    int i = 0;
    while (dns_difftuple_t *t = OMU_LIST_HEAD(all.tuples)) {
        // Tuples are moved, not copied: each must leave the old list before it can be linked into
        // another. Taking the head each time also ends the loop, and it leaves `all` empty, so
        // there is nothing in it to clear later.
        OMU_LIST_UNLINK(all.tuples, t, link);
        // The first three tuples (old SOA, deletion, new SOA) go to `a` and the addition goes to
        // `b`. The second batch thus holds no SOA at all, which is fine because the two SOAs are
        // counted per transaction and not per batch.
        dns_diff_append(i++ < 3 ? &a : &b, &t);
    }
    ASSERT_EQ(dns_journal_writediff(j, &a), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_writediff(j, &b), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_commit(j), OMU_R_SUCCESS);
    dns_journal_destroy(&j);
    dns_diff_clear(&a);
    dns_diff_clear(&b);
    EXPECT_EQ(read_file(p1), read_file(p2));
}

// ---- Opening --------------------------------------------------------------

TEST_F(JournalTest, OpenFailuresAreResults) {
    // An empty `logged` means that the open must fail without logging anything. That is expected
    // for a file too short to hold a header, whereas a header with wrong contents must be
    // reported.
    struct Case {
        const char *what;
        bytes file;
        omu_result_t result;
        const char *logged;
    };
    bytes badformat = header(0, 0, 0, 0, 56);
    badformat[14] = 'x';
    bytes hugeindex = header(0, 0, 0, 0, 56);
    // Byte 32 is the top byte of the index size and the low byte stays 56, so the field reads
    // 0x7f000038, the 2130706488 in the expected message. The size has to be checked against the
    // file before memory for the index is taken from it.
    hugeindex[32] = 0x7f;                         // 2^30 slots in a 512-byte file
    bytes badrange = header(1, 100, 2, 600, 56);  // begins inside the index
    bytes cases_truncindex = header(0, 0, 0, 0, 56);
    // The header promises 56 slots, which end at byte 512, but the file stops at 300, in the
    // middle of the index.
    cases_truncindex.resize(300);
    Case cases[] = {
        {"empty file", {}, OMU_R_NOMORE, ""},
        {"short header", bytes(FORMAT, FORMAT + 16), OMU_R_NOMORE, ""},
        {"format", badformat, OMU_R_UNEXPECTED, "journal format not recognized"},
        {"index size", hugeindex, OMU_R_UNEXPECTED, "index of 2130706488 slots exceeds the file"},
        {"short index", cases_truncindex, OMU_R_UNEXPECTED, "exceeds the file"},
        {"range", badrange, OMU_R_UNEXPECTED, "bad transaction range"},
    };
    for (const Case &c : cases) {
        write_file(path, c.file);
        LogCapture log;
        // Memory in use is compared around the open because a failed open returns no object, so
        // whatever it had allocated must already be freed.
        size_t before = omu_mem_inuse(mem.mctx);
        dns_journal_t *j = nullptr;
        EXPECT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), c.result) << c.what;
        EXPECT_EQ(j, nullptr);
        EXPECT_EQ(omu_mem_inuse(mem.mctx), before) << c.what;
        if (*c.logged == 0) {
            EXPECT_EQ(log.text(), "") << c.what;
        } else {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << log.text();
        }
    }
}

// An index size of 0 is valid. The transactions then follow the header directly, and finding a
// serial has to work without any slots.
TEST_F(JournalTest, IndexlessJournalStartsAtByte64) {
    write_file(path, header(0, 0, 0, 0, 0));
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    bytes b = read_file(path);
    // Guards the iterator ranges below: 64 bytes of header and 12 of transaction header must be
    // there, with records after them.
    ASSERT_GT(b.size(), 76u);
    EXPECT_EQ(bytes(b.begin() + 20, b.begin() + 24), be32(64));
    // The transaction header starts at 64 with its size, so the two serials, 1 and 2, are at 68 to
    // 75.
    EXPECT_EQ(bytes(b.begin() + 68, b.begin() + 76), (bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_NE(print(path).find("t2.example."), std::string::npos);
}

TEST_F(JournalTest, ReadOnlyOpenFallsBackToTheBackupName) {
    // A name ending in ".jnl" has that ending replaced by ".jbk", and other names get ".jbk"
    // appended. The bare name ".jnl" counts among the others.
    struct Case {
        const char *name, *backup;
    } cases[] = {{"zone.jnl", "zone.jbk"}, {"journal", "journal.jbk"}, {".jnl", ".jnl.jbk"}};
    // Names as given, relative to the directory: ".jnl" alone is not shortened.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process, so it is saved before the change and put
    // back after the loop; later tests would otherwise run in a directory that has been removed.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const Case &c : cases) {
        std::string bk = c.backup;
        // Creates the journal directly under the backup name. The name that is opened below does
        // not exist, which is what triggers the fallback.
        ASSERT_EQ(txn(bk, 1, 2), OMU_R_SUCCESS);
        LogCapture log;
        dns_journal_t *j = nullptr;
        EXPECT_EQ(dns_journal_open(mem.mctx, c.name, false, &j), OMU_R_SUCCESS) << c.name;
        if (j == nullptr) continue;
        EXPECT_EQ(dns_journal_last_serial(j), 2u);
        // Later messages name the file actually open.
        ASSERT_EQ(dns_journal_iter_init(j, 1, 2), OMU_R_SUCCESS);
        // The iterator's expected end is changed in memory to serial 9 while the file ends at 2.
        // Reading runs through the records and then finds the mismatch, which produces a message
        // whose file name can be checked.
        j->it.epos.serial = 9;  // make the end of the range disagree on purpose
        omu_result_t result = dns_journal_first_rr(j);
        while (result == OMU_R_SUCCESS) result = dns_journal_next_rr(j);
        EXPECT_EQ(result, OMU_R_UNEXPECTED);
        EXPECT_NE(log.text().find(bk + ": journal file corrupt: expected serial 9, got 2"),
                  std::string::npos)
            << log.text();
        dns_journal_destroy(&j);
        unlink(bk.c_str());
    }
    ASSERT_EQ(chdir(cwd), 0);
    dns_journal_t *j = nullptr;
    EXPECT_EQ(dns_journal_open(mem.mctx, dir.file("none.jnl").c_str(), false, &j), OMU_R_NOTFOUND);
    std::string longname = dir.file("missing/");
    while (longname.size() < 1030) longname += "d/";
    longname += "zone.jnl";
    // The name is absent like "none.jnl" above but longer than 1030 characters, and the expected
    // result is NOSPACE instead of NOTFOUND: the long name must be turned down rather than cut
    // off.
    EXPECT_EQ(dns_journal_open(mem.mctx, longname.c_str(), false, &j), OMU_R_NOSPACE);
}

// ---- Commits --------------------------------------------------------------

TEST_F(JournalTest, CommitChecks) {
    // Each case builds a transaction that differs from a sound one in its SOAs alone. The tuples
    // are written as built, without sorting, so the first SOA is taken as the old serial and the
    // second as the new one.
    struct Case {
        const char *what;
        std::function<void(dns_diff_t *)> build;
        omu_result_t result;
        const char *logged;
    } cases[] = {
        {"one SOA", [](dns_diff_t *d) { add(d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(2)); },
         OMU_R_UNEXPECTED, "malformed transaction: 1 SOAs"},
        {"three SOAs",
         [](dns_diff_t *d) {
             add(d, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(1));
             add(d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(2));
             add(d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(3));
         },
         OMU_R_UNEXPECTED, "malformed transaction: 3 SOAs"},
        {"decrease",
         [](dns_diff_t *d) {
             add(d, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(5));
             add(d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(4));
         },
         OMU_R_UNEXPECTED, "serial number would decrease"},
        {"unchanged serial",
         [](dns_diff_t *d) {
             // Equal serials are accepted: the rule refuses a decrease and does not demand an
             // increase.
             add(d, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(5));
             add(d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(5));
         },
         OMU_R_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        // Each case starts on a new journal, since an empty one accepts any first serial, while
        // one with transactions demands that the next begins at its last serial.
        unlink(path.c_str());
        LogCapture log;
        dns_journal_t *j = nullptr;
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mem.mctx, &diff);
        c.build(&diff);
        ASSERT_EQ(dns_journal_begin_transaction(j), OMU_R_SUCCESS);
        // Writing the records succeeds even for the malformed cases; the SOA and serial checks
        // belong to the commit.
        ASSERT_EQ(dns_journal_writediff(j, &diff), OMU_R_SUCCESS);
        EXPECT_EQ(dns_journal_commit(j), c.result) << c.what;
        if (*c.logged != 0) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what;
        }
        dns_diff_clear(&diff);
        dns_journal_destroy(&j);
    }
    // Later transactions continue the last serial.
    unlink(path.c_str());
    ASSERT_EQ(txn(path, 7, 8), OMU_R_SUCCESS);
    LogCapture log;
    // The journal ends at 8, so a transaction starting at 9 would leave a gap in the chain. The
    // refusal must change nothing, as the transaction 8 -> 9 right after it shows.
    EXPECT_EQ(txn(path, 9, 10), OMU_R_UNEXPECTED);
    EXPECT_NE(log.text().find("malformed transaction: " + path +
                              " last serial 8 != transaction first serial 9"),
              std::string::npos);
    ASSERT_EQ(txn(path, 8, 9), OMU_R_SUCCESS);
}

// Records written before a commit lie beyond the end that the header records, so they do not count
// as part of the journal until a commit moves that end.
TEST_F(JournalTest, AbandonedTransactionLeavesTheFileHeader) {
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    bytes before = read_file(path);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_begin_transaction(j), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    fill(&diff, 2, 3);
    ASSERT_EQ(dns_journal_writediff(j, &diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
    bytes after = read_file(path);
    // The comparison covers the 512 bytes of header and index. The rest of the file may have
    // grown, because the abandoned records may already have been written behind the last
    // transaction.
    EXPECT_EQ(bytes(after.begin(), after.begin() + 512),
              bytes(before.begin(), before.begin() + 512));
    ASSERT_EQ(txn(path, 2, 3), OMU_R_SUCCESS);  // overwrites the abandoned bytes
    dns_journal_t *r = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &r), OMU_R_SUCCESS);
    // If leftovers of the abandoned transaction were taken for part of the journal, reading across
    // both transactions would fail here.
    EXPECT_EQ(range(r, 1, 3).find("fail"), std::string::npos);
    dns_journal_destroy(&r);
}

TEST_F(JournalTest, WrappedSerialMovesTheStart) {
    ASSERT_EQ(txn(path, 0xfffffff0u, 0xfffffff8u), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 0xfffffff8u, 16), OMU_R_SUCCESS);  // 16 is later than 2^32-16
    // 16 -> 0x7ffffff8 is not later than the first serial 0xfffffff0 nor
    // than 0xfffffff8: the start moves past both transactions.
    ASSERT_EQ(txn(path, 16, 0x7ffffff8u), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    // By serial arithmetic 0x7ffffff8 is 0x80000008 ahead of 0xfffffff0 and exactly 0x80000000
    // ahead of 0xfffffff8, and neither counts as later. It is 0x7fffffe8 ahead of 16, which does,
    // so 16 is the first start that keeps the end later than the beginning.
    EXPECT_EQ(dns_journal_first_serial(j), 16u);
    EXPECT_EQ(dns_journal_last_serial(j), 0x7ffffff8u);
    EXPECT_EQ(range(j, 16, 0x7ffffff8u).find("fail"), std::string::npos);
    dns_journal_destroy(&j);
}

// The end serial 5 is not later than the start serial 5, so the second commit would have to move
// the start forward. There is no step to take from the journal's end serial, and the commit must
// give up with NOMORE instead of looping.
TEST_F(JournalTest, UnchangedSerialsCannotMoveTheStartForever) {
    ASSERT_EQ(txn(path, 5, 5), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 5, 5), OMU_R_NOMORE);
}

// Offsets are 32 bits on disk: a transaction that would pass the bound is
// refused and the journal stays as it was.
TEST_F(JournalTest, CommitPastTheOffsetBoundIsRefused) {
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    bytes before = read_file(path);
    // Lowers the global bound so that the limit can be reached with a small file. The five extra
    // additions alone take 5 x 33 = 165 bytes (each 4 + 15 + 10 + 4), more than the 100 allowed.
    jnl::max_offset = static_cast<int64_t>(before.size()) + 100;
    LogCapture log;
    omu_result_t result = txn(path, 2, 3, 5);
    // Put back before any expectation runs, because the bound is shared by every journal in the
    // process.
    jnl::max_offset = 0xFFFFFFFFLL;
    EXPECT_EQ(result, OMU_R_RANGE);
    EXPECT_NE(log.text().find("offsets would pass 32 bits"), std::string::npos);
    bytes after = read_file(path);
    EXPECT_EQ(bytes(after.begin(), after.begin() + 512),
              bytes(before.begin(), before.begin() + 512));
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_last_serial(j), 2u);
    dns_journal_destroy(&j);
}

// ---- Positions and the index ------------------------------------------------

TEST_F(JournalTest, FindingBoundaries) {
    // One transaction 5 -> 10 and one 10 -> 11.
    ASSERT_EQ(txn(path, 5, 10), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 10, 11), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    jnl::journal_pos_t pos;
    // 7 lies between 5 and 11 but no transaction starts or ends there, so it is NOTFOUND, while 4
    // and 12 lie outside the journal and give RANGE. Callers can thus tell a serial inside a
    // transaction from one the journal does not cover.
    EXPECT_EQ(jnl::journal_find(j, 7, &pos), OMU_R_NOTFOUND);
    EXPECT_EQ(jnl::journal_find(j, 4, &pos), OMU_R_RANGE);
    EXPECT_EQ(jnl::journal_find(j, 12, &pos), OMU_R_RANGE);
    ASSERT_EQ(jnl::journal_find(j, 10, &pos), OMU_R_SUCCESS);
    EXPECT_EQ(pos.serial, 10u);
    // The slot filled by the second commit must agree with the position that was found.
    EXPECT_EQ(pos.offset, j->index[1].offset);
    // The end serial is answered from the header, even with the file gone.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(jnl::journal_find(j, 11, &pos), OMU_R_SUCCESS);
    EXPECT_EQ(pos.offset, j->header.end.offset);
    // Stepping from the end serial is "no more" whatever the offset.
    jnl::journal_pos_t p = {11, 512};
    EXPECT_EQ(jnl::journal_next(j, &p), OMU_R_NOMORE);
    // A range that starts and ends at the same serial is valid and empty: setting it up succeeds,
    // and the first read reports the end at once.
    EXPECT_EQ(dns_journal_iter_init(j, 11, 11), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_rr(j), OMU_R_NOMORE);
    dns_journal_destroy(&j);
}

TEST_F(JournalTest, SerialArithmetic) {
    // Order is judged by the distance modulo 2^32: 16 - 0xfffffff0 is 32, a short step forward, so
    // 16 is the later one although it is numerically smaller.
    EXPECT_TRUE(jnl::serial_gt(16, 0xfffffff0u));
    EXPECT_FALSE(jnl::serial_gt(0xfffffff0u, 16));
    // Serials exactly 2^31 apart have no order: neither is greater, nor greater or equal, in
    // either direction. Code must therefore not read a false serial_gt(a, b) as proof that b is
    // the same or later.
    EXPECT_FALSE(jnl::serial_gt(0, 0x80000000u));
    EXPECT_FALSE(jnl::serial_gt(0x80000000u, 0));
    EXPECT_FALSE(jnl::serial_ge(0, 0x80000000u));
    EXPECT_FALSE(jnl::serial_ge(0x80000000u, 0));
    EXPECT_TRUE(jnl::serial_ge(7, 7));
}

TEST_F(JournalTest, IndexThinsWhenFullAndInvalidates) {
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    // Fills every slot in memory with serials 100 to 155 and non-zero offsets, since a zero offset
    // would count as a free slot. The journal is open read-only and these made-up entries are not
    // committed.
    for (omu_uint32_t i = 0; i < 56; i++) j->index[i] = {100 + i, 1000 + 10 * int64_t(i)};
    jnl::journal_pos_t p = {500, 9999};
    jnl::index_add(j, &p);
    int used = 0;
    for (omu_uint32_t i = 0; i < 56; i++) used += j->index[i].offset != 0;
    // Adding to a full index drops every second entry and closes the gaps: slots 0, 2, ... 54 move
    // to 0 to 27, and the new entry becomes the 29th. Hence slot 1 holds 102 and slot 27 holds
    // 154.
    EXPECT_EQ(used, 29);
    EXPECT_EQ(j->index[1].serial, 102u);
    EXPECT_EQ(j->index[27].serial, 154u);
    EXPECT_EQ(j->index[28].serial, 500u);
    // Removes each entry whose serial is 110 or later, which takes out the new entry 500 as well.
    // Entries before 110 keep their slots.
    jnl::index_invalidate(j, 110);
    EXPECT_EQ(j->index[4].serial, 108u);  // 110 is later: kept
    EXPECT_EQ(j->index[5].offset, 0);     // 110 itself: gone
    EXPECT_EQ(j->index[28].offset, 0);
    dns_journal_destroy(&j);
}

// A torn or stale slot is only a hint: finding falls back to walking from
// the oldest transaction instead of calling the journal corrupt.
TEST_F(JournalTest, BadIndexSlotFallsBackToAWalk) {
    for (omu_uint32_t s = 1; s < 6; s++) ASSERT_EQ(txn(path, s, s + 1), OMU_R_SUCCESS);
    bytes good = read_file(path);
    struct Case {
        const char *what;
        // The byte to overwrite, as 64 + slot x 8 + position in the slot, where bytes 0 to 3 are
        // the serial and 4 to 7 the offset. Slot 3 belongs to the transaction 4 -> 5.
        size_t at;
        unsigned char value;
    } cases[] = {
        {"slot serial", 64 + 3 * 8 + 3, 0x02},  // slot 3 claims serial 2
        {"slot offset", 64 + 3 * 8 + 7, 0x01},  // slot 3 points into a record
        {"slot far", 64 + 3 * 8 + 4, 0x7f},     // slot 3 points past the end
    };
    for (const Case &c : cases) {
        bytes b = good;
        b[c.at] = c.value;
        write_file(path, b);
        LogCapture log;
        dns_journal_t *j = nullptr;
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
        jnl::journal_pos_t pos;
        // Serial 6 is the journal's end and not the start of a transaction, so it is answered from
        // the header; the others need the index or the walk.
        for (omu_uint32_t s = 1; s <= 6; s++) {
            EXPECT_EQ(jnl::journal_find(j, s, &pos), OMU_R_SUCCESS) << c.what << " " << s;
            EXPECT_EQ(pos.serial, s);
        }
        EXPECT_EQ(range(j, 1, 6).find("fail"), std::string::npos) << c.what;
        EXPECT_EQ(log.text().find("corrupt"), std::string::npos) << c.what << log.text();
        dns_journal_destroy(&j);
    }
}

// ---- Reading ----------------------------------------------------------------

TEST_F(JournalTest, RecordSizeBounds) {
    // These two SOAs make the transaction sound up to the record under test, so a failure can be
    // put down to that record's size alone.
    bytes soa1 = rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(1)));
    bytes soa2 = rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(2)));
    struct Case {
        bytes record;
        const char *expect;
    } cases[] = {
        // Root owner, type 0xff00 (private), empty data: 11 bytes.
        {rr(".", 0xff00, 0, {}), ""},
        {[] {
             // The size field says 10 and 10 bytes do follow it, so the record is complete in the
             // file. It is refused because even a root owner needs 1 + 10 = 11.
             bytes b = be32(10);
             b.resize(14, 0);
             return b;
         }(),
         "impossible RR size (10 bytes)"},
        {[] {
             // Nothing follows the size field, so the check must come before the data is read.
             // 70001 is beyond any record: an owner of 255 bytes, 10 fixed bytes and 65535 of data
             // make 65800.
             bytes b = be32(70001);
             return b;
         }(),
         "impossible RR size (70001 bytes)"},
    };
    for (const Case &c : cases) {
        bytes body;
        append(body, soa1);
        append(body, soa2);
        append(body, c.record);
        // The end offset and the size in the transaction header both come from the body, so the
        // surrounding structure is consistent and the record's own size is the one thing that can
        // be wrong.
        bytes file = header(1, 512, 2, 512 + 12 + static_cast<omu_uint32_t>(body.size()), 56);
        append(file, xhdr(static_cast<omu_uint32_t>(body.size()), 1, 2));
        append(file, body);
        write_file(path, file);
        LogCapture log;
        dns_journal_t *j = nullptr;
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
        std::string got = range(j, 1, 2);
        if (*c.expect == 0) {
            EXPECT_EQ(got.find("fail"), std::string::npos) << got;
        } else {
            // The caller sees just the general result; the size that was refused is found in the
            // log.
            EXPECT_NE(got.find("fail:unexpected error"), std::string::npos) << got;
            EXPECT_NE(log.text().find(c.expect), std::string::npos) << log.text();
        }
        dns_journal_destroy(&j);
    }
}

// Deletions and additions are told apart by the SOAs alone: a transaction
// must start with the old SOA and hold exactly two, or it is corrupt (a
// damaged SOA type must not turn the transaction into other changes).
TEST_F(JournalTest, TransactionsWithoutTwoSoasAreCorrupt) {
    const bytes a = rr("a.example.", 1, 300, {192, 0, 2, 1});
    const bytes soa1 = rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(1)));
    const bytes soa2 = rr("example.", 6, 3600, rdata_wire(mem.mctx, "SOA", soa(2)));
    // The old SOA with its type damaged to NULL's number (10), whose data
    // may be any bytes.
    bytes damaged = soa1;
    // The type follows the 4-byte size field and the owner, so for "example." it is at 4 + 9 = 13.
    size_t typeat = 4 + namewire("example.").size();
    damaged[typeat] = 0;
    damaged[typeat + 1] = 10;
    struct Case {
        const char *what;
        std::vector<bytes> records;
        const char *logged;
    };
    // The last case, with a null `logged`, is the control: the same construction with two SOAs in
    // the right places has to print, or the failures above it would prove nothing.
    const Case cases[] = {
        {"record before the first SOA", {a, soa1, soa2}, "transaction does not begin with an SOA"},
        {"old SOA damaged", {damaged, a, soa2, a}, "transaction does not begin with an SOA"},
        {"one SOA", {soa1, a}, "transaction holds only one SOA"},
        {"three SOAs", {soa1, a, soa2, soa2}, "transaction holds more than two SOAs"},
        {"sound", {soa1, a, soa2, a}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes body;
        for (const bytes &r : c.records) append(body, r);
        bytes file = header(1, 512, 2, 512 + 12 + static_cast<omu_uint32_t>(body.size()), 56);
        append(file, xhdr(static_cast<omu_uint32_t>(body.size()), 1, 2));
        append(file, body);
        write_file(path, file);
        LogCapture log;
        omu_result_t result;
        std::string text = print(path, &result);
        if (c.logged == nullptr) {
            EXPECT_EQ(result, OMU_R_SUCCESS) << log.text();
            continue;
        }
        EXPECT_EQ(result, OMU_R_UNEXPECTED) << text;
        EXPECT_NE(log.text().find(std::string("journal file corrupt: ") + c.logged),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("cannot print: journal file corrupt"), std::string::npos);
        // Roll-forward refuses it too.
        Zone z(mem.mctx, "example.", 1);
        EXPECT_NE(dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str()), OMU_R_SUCCESS);
    }
}

// ---- Roll-forward -----------------------------------------------------------

TEST_F(JournalTest, RollForward) {
    // The zone's serial selects where in the journal the roll-forward starts. A missing journal, a
    // zone that is already current and a zone outside the journal each have their own result, so a
    // caller can tell them apart.
    Zone z(mem.mctx, "example.", 1);
    EXPECT_EQ(dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str()), DNS_R_NOJOURNAL);
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    // The transaction 1 -> 2 deletes this record and deletions must match exactly, so the zone has
    // to hold it first.
    add(&diff, DNS_DIFFOP_ADD, "t1.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 2, 3, 242), OMU_R_SUCCESS);  // 4 + 4 + 242 = 250 records
    {
        LogCapture log(3);
        ASSERT_EQ(dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str()), OMU_R_SUCCESS);
        // The 250 records reach the database as two full batches and a remainder, so changing the
        // batch size in the roll-forward changes these counts.
        EXPECT_EQ(log.occurrences("applying diff to database"), 2u);
        EXPECT_EQ(log.occurrences("applying final diff to database"), 1u);
    }
    EXPECT_EQ(z.serial(), 3u);
    EXPECT_EQ(z.records("x241.t3.example.", "A").size(), 1u);
    // Added by 1 -> 2 and deleted again by 2 -> 3, so it must be gone once both have been applied.
    EXPECT_TRUE(z.records("t2.example.", "A").empty());
    EXPECT_EQ(dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str()), DNS_R_UPTODATE);

    // Serial 0x7000 is not within the journal's range of 1 to 3, so there is no place to start
    // from.
    Zone old(mem.mctx, "example.", 0x7000);
    EXPECT_EQ(dns_journal_rollforward(mem.mctx, old.db, 0, path.c_str()), OMU_R_RANGE);
}

// A failure in a later transaction must also undo the earlier ones, or the zone would be left at a
// serial between its own and the journal's.
TEST_F(JournalTest, RollForwardIsAllOrNothing) {
    Zone z(mem.mctx, "example.", 1);
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 2, 3), OMU_R_SUCCESS);
    // The second transaction deletes t2.example. A; make it absent so the
    // exact deletion fails after the first transaction applied.
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    add(&diff, DNS_DIFFOP_ADD, "t1.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    // t1 exists (deleted by 1->2); t2 never added by us but 1->2 adds it.
    // Break 2->3 by pre-adding t3 so its exact addition fails.
    add(&diff, DNS_DIFFOP_ADD, "t3.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    // The first transaction applies: t1 goes and t2 comes. The second then deletes t2, which
    // works, and adds t3, which the zone already has, so the exact addition fails.
    EXPECT_EQ(dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str()), DNS_R_NOTEXACT);
    // Serial 1, with t1 present and t2 absent, shows that the effects of the first transaction
    // were taken back too.
    EXPECT_EQ(z.serial(), 1u);
    EXPECT_EQ(z.records("t1.example.", "A").size(), 1u);
    EXPECT_TRUE(z.records("t2.example.", "A").empty());
}

TEST_F(JournalTest, ResignOptionMarksEveryTuple) {
    Zone z(mem.mctx, "example.", 1);
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    add(&diff, DNS_DIFFOP_ADD, "t1.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(z.commit(&diff), OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    LogCapture log(7);
    ASSERT_EQ(dns_journal_rollforward2(mem.mctx, z.db, DNS_JOURNALOPT_RESIGN, 60, path.c_str()),
              OMU_R_SUCCESS);
    // The transaction holds two deletions and two additions, an SOA and an address record each,
    // and all four must carry the re-sign mark. A plain addition in the log would mean that a
    // tuple was missed.
    EXPECT_EQ(log.occurrences(": del re-sign "), 2u);
    EXPECT_EQ(log.occurrences(": add re-sign "), 2u);
    EXPECT_EQ(log.occurrences(": add example."), 0u);
    EXPECT_EQ(z.serial(), 2u);
}

// ---- Cut-short commits ------------------------------------------------------

// What the journal code writes and syncs, recorded by the I/O shim.
struct IoOp {
    // 's' stands for a sync, which carries no data. The tests treat any other code as a write of
    // `data` at `offset`.
    char op;
    int64_t offset;
    bytes data;
};
// Shared by all hooked operations on one file. An operation made to fail is counted in `seen` but
// not stored in `ops`, so `ops` describes what was let through.
struct Recorder {
    std::string file;
    std::vector<IoOp> ops;
    int fail_at = -1;  // index of the operation to fail, or -1
    int seen = 0;
};
omu_result_t record_io(void *arg, char op, const char *filename, int64_t offset, const void *data,
                       size_t n) {
    auto *r = static_cast<Recorder *>(arg);
    // Operations on other files are let through without being counted, which keeps `fail_at` an
    // index into the operations on the watched file.
    if (r->file != filename) return OMU_R_SUCCESS;
    // `seen` moves on even when the operation fails, so exactly one operation fails and those
    // after it succeed.
    if (r->seen++ == r->fail_at) return OMU_R_IOERROR;
    const auto *p = static_cast<const unsigned char *>(data);
    // The bytes are copied because `data` is the caller's buffer and the recording is used long
    // after the call. A sync passes a null pointer and is stored with empty data.
    r->ops.push_back({op, offset, p == nullptr ? bytes() : bytes(p, p + n)});
    return OMU_R_SUCCESS;
}

// The hook is global, so it is cleared in a destructor: a failing ASSERT returns from the test
// early and would otherwise leave a pointer to a recorder that no longer exists. The recorder must
// outlive the guard, and guards do not nest, since the inner one clears the hook for both.
struct HookGuard {
    explicit HookGuard(Recorder *r) { jnl::io_hook = {record_io, r}; }
    ~HookGuard() { jnl::io_hook = {nullptr, nullptr}; }
};

bytes applied(bytes image, const IoOp &w) {
    // A write past the end of the image fills the gap with zeros, as a file does when it is
    // written beyond its end.
    if (image.size() < size_t(w.offset) + w.data.size()) image.resize(w.offset + w.data.size(), 0);
    std::copy(w.data.begin(), w.data.end(), image.begin() + w.offset);
    return image;
}

// A commit that fails at any write or sync reports the failure and leaves
// the open journal as it was, so the same transaction commits again; what
// the file shows is the old journal, except when only the last sync failed
// (the new header may then already be in the file).
TEST_F(JournalTest, FailedCommitLeavesTheJournalAsItWas) {
    // Serials that wrap past the oldest transaction, so that the commit
    // also moves the journal's start.
    ASSERT_EQ(txn(path, 0xfffffff0u, 0xfffffff8u), OMU_R_SUCCESS);
    // The commit made below ends at 0x7ffffff5, which is 0x80000005 ahead of 0xfffffff0 and so not
    // later, but 0x7ffffffd ahead of 0xfffffff8 and so later. The start thus moves past the first
    // transaction and stops at the second.
    ASSERT_EQ(txn(path, 0xfffffff8u, 2), OMU_R_SUCCESS);
    const bytes base = read_file(path);
    const std::string before = print(path);

    // Opens the journal and writes the transaction 2 -> 0x7ffffff5; the
    // commit runs under `rec`.
    auto commit_under = [&](Recorder *rec, dns_journal_t **jp) {
        // Every run starts from the same bytes, so operation k is the same operation each time.
        // The journal is handed back open, for the caller to retry the commit on and to destroy.
        write_file(path, base);
        EXPECT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, jp), OMU_R_SUCCESS);
        EXPECT_EQ(dns_journal_begin_transaction(*jp), OMU_R_SUCCESS);
        dns_diff_t diff;
        dns_diff_init(mem.mctx, &diff);
        fill(&diff, 2, 0x7ffffff5u);
        EXPECT_EQ(dns_journal_writediff(*jp, &diff), OMU_R_SUCCESS);
        dns_diff_clear(&diff);
        // Installed after the records are written, so the operations counted are those of the
        // commit itself.
        HookGuard g(rec);
        return dns_journal_commit(*jp);
    };
    Recorder rec;
    rec.file = path;
    dns_journal_t *j = nullptr;
    // A run without a failure records the list of operations, and the loop below then fails each
    // of them in turn.
    ASSERT_EQ(commit_under(&rec, &j), OMU_R_SUCCESS);
    dns_journal_destroy(&j);
    const std::string wanted = print(path);
    // If both texts were the same, the comparisons below could not tell an old journal from a new
    // one.
    ASSERT_NE(before, wanted);
    const std::vector<IoOp> ops = rec.ops;
    ASSERT_GE(ops.size(), 4u);  // transaction header, sync, index and header, sync
    ASSERT_EQ(ops.back().op, 's');

    for (size_t k = 0; k < ops.size(); k++) {
        SCOPED_TRACE(k);
        Recorder fail;
        fail.file = path;
        fail.fail_at = static_cast<int>(k);
        ASSERT_NE(commit_under(&fail, &j), OMU_R_SUCCESS);
        std::string now = print(path);
        if (k + 1 < ops.size())
            EXPECT_EQ(now, before);
        else
            EXPECT_TRUE(now == before || now == wanted);
        // The hook is gone by now. Committing the same transaction again on the same object works
        // only if the failed attempt put the header, index and transaction state in memory back as
        // they were.
        EXPECT_EQ(dns_journal_commit(j), OMU_R_SUCCESS);
        dns_journal_destroy(&j);
        EXPECT_EQ(print(path), wanted);
    }
}

// A commit relies on order: the records are synced before the header that makes them count, and
// the header is synced after that. The test checks both a process that stops at a step and a disk
// that kept only some of the unsynced writes.
TEST_F(JournalTest, CommitCutShortAfterEveryWriteAndSync) {
    for (omu_uint32_t s = 1; s < 4; s++) ASSERT_EQ(txn(path, s, s + 1), OMU_R_SUCCESS);
    const bytes base = read_file(path);
    const std::string oldtext = print(path);
    // Done once to learn what the finished journal prints; the old bytes are put back before the
    // recorded run.
    ASSERT_EQ(txn(path, 4, 5), OMU_R_SUCCESS);
    const std::string newtext = print(path);
    ASSERT_NE(oldtext, newtext);

    // Record the operations of the commit 4 -> 5 made on the old file.
    write_file(path, base);
    Recorder rec;
    rec.file = path;
    {
        HookGuard g(&rec);
        ASSERT_EQ(txn(path, 4, 5), OMU_R_SUCCESS);
    }
    const std::vector<IoOp> ops = rec.ops;
    // One sync separates the records from the header and the other ends the commit. Without the
    // first, a power cut could keep the new header and lose the records it points to.
    ASSERT_EQ(std::count_if(ops.begin(), ops.end(), [](const IoOp &o) { return o.op == 's'; }), 2);

    // The process stops (the operation fails) at each step in turn.
    for (size_t k = 0; k <= ops.size(); k++) {
        write_file(path, base);
        Recorder r2;
        r2.file = path;
        r2.fail_at = static_cast<int>(k);
        omu_result_t result;
        {
            HookGuard g(&r2);
            result = txn(path, 4, 5);
        }
        std::string got = print(path);
        EXPECT_TRUE(got == oldtext || got == newtext) << "stopped at " << k;
        if (k < ops.size()) {
            // The hook returns an I/O error, and the journal code reports it to its callers as
            // UNEXPECTED.
            EXPECT_EQ(result, OMU_R_UNEXPECTED) << k;
        }
    }

    // Power cuts: after each operation, the disk holds every write up to
    // the last completed sync plus any subset of the later ones.
    size_t cases = 0;
    for (size_t k = 0; k <= ops.size(); k++) {
        // `durable` is what the disk is sure to hold, and `pending` lists the writes since the
        // last sync, which may or may not have reached it.
        bytes durable = base;
        std::vector<const IoOp *> pending;
        for (size_t i = 0; i < k; i++) {
            if (ops[i].op == 's') {
                // A sync makes all earlier writes certain, so they move into the image in the
                // order they were made.
                for (const IoOp *w : pending) durable = applied(durable, *w);
                pending.clear();
            } else {
                pending.push_back(&ops[i]);
            }
        }
        // The subsets double with every pending write; the limit keeps the loop below 2^16 images
        // for each cut.
        ASSERT_LT(pending.size(), 16u);
        // Each bit of `mask` stands for one pending write. With three pending writes there are 8
        // images, from none applied (0) to all applied (7). A write is either wholly there or
        // wholly missing.
        for (unsigned mask = 0; mask < (1u << pending.size()); mask++) {
            bytes image = durable;
            for (size_t i = 0; i < pending.size(); i++)
                if (mask & (1u << i)) image = applied(image, *pending[i]);
            write_file(path, image);
            omu_result_t result;
            std::string got = print(path, &result);
            EXPECT_EQ(result, OMU_R_SUCCESS) << "cut after " << k << " subset " << mask;
            EXPECT_TRUE(got == oldtext || got == newtext)
                << "cut after " << k << " subset " << mask;
            // A journal that reopens sound also takes the next commit.
            if (result == OMU_R_SUCCESS) {
                // The next transaction must begin at the serial where the surviving journal ends:
                // 4 for the old one and 5 for the new one.
                omu_uint32_t last = got == newtext ? 5 : 4;
                EXPECT_EQ(txn(path, last, last + 1), OMU_R_SUCCESS) << k << " " << mask;
            }
            cases++;
        }
    }
    EXPECT_GT(cases, ops.size());
}

// The killed child does not get to clean up or flush anything, so the file is left wherever the
// writer happened to be. Three different counts move the kill to journals of different lengths.
TEST_F(JournalTest, KilledWriterLeavesASoundJournal) {
    for (int round : {7, 31, 90}) {
        unlink(path.c_str());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (omu_uint32_t s = 1; s < 1000000; s++) {
                // The number of extra records varies with the serial so that transactions differ
                // in size. The child leaves with _exit, which skips the destructors and with them
                // the removal of the directory it shares with the parent.
                if (txn(path, s, s + 1, static_cast<int>(s % 5)) != OMU_R_SUCCESS) _exit(2);
                // The serial is reported after its commit has returned, so whatever the parent
                // reads is known to be committed.
                if (write(fds[1], &s, sizeof(s)) != sizeof(s)) _exit(3);
            }
            _exit(0);
        }
        // The parent must give up its copy of the write end, or the reads after the kill would
        // wait for more data instead of seeing the end of the pipe.
        close(fds[1]);
        omu_uint32_t last = 0, s;
        // Waits until the child has reported `round` commits. What it reports between this loop
        // and its death is read after waitpid, so `last` is the final report.
        while (last < static_cast<omu_uint32_t>(round) && read(fds[0], &s, sizeof(s)) == sizeof(s))
            last = s;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        while (read(fds[0], &s, sizeof(s)) == sizeof(s)) last = s;
        close(fds[0]);

        dns_journal_t *j = nullptr;
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
        omu_uint32_t end = dns_journal_last_serial(j);
        // Every reported commit is there; at most one more got in.
        EXPECT_TRUE(end == last + 1 || end == last + 2) << end << " " << last;
        EXPECT_EQ(dns_journal_first_serial(j), 1u);
        EXPECT_EQ(range(j, 1, end).find("fail"), std::string::npos);
        dns_journal_destroy(&j);
        EXPECT_EQ(txn(path, end, end + 1), OMU_R_SUCCESS);
    }
}

// ---- Group commits ------------------------------------------------------------

// Writes the transactions serials[i] -> serials[i + 1] one after another
// on an open journal, then syncs them once; the result of the first
// failing step.
omu_result_t write_group(Mem &mem, dns_journal_t *j, const std::vector<omu_uint32_t> &serials,
                         const std::function<void(dns_diff_t *, omu_uint32_t, omu_uint32_t)> &fill,
                         bool sync = true) {
    // n + 1 serials make n transactions. On a failure the transactions already written stay
    // pending, and the caller decides whether to roll them back.
    for (size_t i = 0; i + 1 < serials.size(); i++) {
        dns_diff_t diff;
        dns_diff_init(mem.mctx, &diff);
        fill(&diff, serials[i], serials[i + 1]);
        // dns_journal_writediff stores the tuples in the order given, so they are sorted first.
        // This is what makes the result comparable with dns_journal_write_transaction, which sorts
        // by itself.
        omu_result_t result = dns_journal_sortdiff(&diff);
        if (result == OMU_R_SUCCESS) result = dns_journal_begin_transaction(j);
        if (result == OMU_R_SUCCESS) result = dns_journal_writediff(j, &diff);
        if (result == OMU_R_SUCCESS) result = dns_journal_commit_write(j);
        dns_diff_clear(&diff);
        if (result != OMU_R_SUCCESS) return result;
        // The count starts from 0, so the journal must have nothing pending when the function is
        // called.
        EXPECT_EQ(dns_journal_pending(j), i + 1);
    }
    // Without the sync the caller can look at the journal while the transactions are written but
    // not yet part of the file's header.
    return sync ? dns_journal_sync(j) : OMU_R_SUCCESS;
}

size_t syncs(const Recorder &r) {
    return size_t(std::count_if(r.ops.begin(), r.ops.end(), [](const IoOp &o) { return o.op == 's'; }));
}

// Transactions written as one group and synced once leave the same file,
// byte for byte, as the same transactions committed one at a time: on a
// new journal, on one whose start moves as serials wrap past it, and
// across the index thinning when it fills up.
TEST_F(JournalTest, GroupWritesTheSameBytesAsOneAtATimeWithTwoSyncs) {
    // The record count depends on the new serial, which gives transactions of different sizes but
    // the same content whichever way they are written.
    auto fill3 = [this](dns_diff_t *d, omu_uint32_t a, omu_uint32_t b) {
        fill(d, a, b, int(b % 3));
    };
    struct Case {
        const char *what;
        // When not empty it ends with the serial that `group` starts with, because the group
        // continues the same journal.
        std::vector<omu_uint32_t> before;  // committed one at a time first
        std::vector<omu_uint32_t> group;
    } cases[] = {
        {"new journal", {}, {1, 2, 3, 4, 5}},
        {"after earlier commits", {1, 2, 3}, {3, 4, 5, 6}},
        {"serials wrap past the start", {0xfffffff0u, 0xfffffff8u, 2}, {2, 0x7ffffff5u, 0x7ffffff9u}},
        {"index thins", {}, {}},
    };
    // Gives 114 transactions on an index of 56 slots. The 57th finds the index full and thins it
    // to 29 entries, 27 more fill it again, and so it thins at the 85th and the 113th as well.
    for (omu_uint32_t s = 1; s <= 2 * jnl::DEFAULT_INDEX_SIZE + 3; s++) cases[3].group.push_back(s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string one = dir.file("one.jnl"), grp = dir.file("group.jnl");
        unlink(one.c_str());
        unlink(grp.c_str());
        // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an
        // empty list.
        for (size_t i = 0; i + 1 < c.before.size(); i++) {
            ASSERT_EQ(txn(one, c.before[i], c.before[i + 1]), OMU_R_SUCCESS);
            ASSERT_EQ(txn(grp, c.before[i], c.before[i + 1]), OMU_R_SUCCESS);
        }
        for (size_t i = 0; i + 1 < c.group.size(); i++) {
            dns_journal_t *j = nullptr;
            ASSERT_EQ(dns_journal_open(mem.mctx, one.c_str(), true, &j), OMU_R_SUCCESS);
            dns_diff_t diff;
            dns_diff_init(mem.mctx, &diff);
            fill3(&diff, c.group[i], c.group[i + 1]);
            ASSERT_EQ(dns_journal_write_transaction(j, &diff), OMU_R_SUCCESS);
            dns_diff_clear(&diff);
            dns_journal_destroy(&j);
        }
        dns_journal_t *j = nullptr;
        ASSERT_EQ(dns_journal_open(mem.mctx, grp.c_str(), true, &j), OMU_R_SUCCESS);
        Recorder rec;
        rec.file = grp;
        {
            HookGuard g(&rec);
            ASSERT_EQ(write_group(mem, j, c.group, fill3, false), OMU_R_SUCCESS);
            // Nothing is synced and the file's header is untouched until
            // the sync.
            EXPECT_EQ(syncs(rec), 0u);
            // During the group every write lies behind the index. The header on disk still
            // describes the old journal, so stopping here would lose the group but not harm what
            // was there.
            for (const IoOp &o : rec.ops) EXPECT_GE(o.offset, jnl::index_end(j));
            ASSERT_EQ(dns_journal_sync(j), OMU_R_SUCCESS);
        }
        // Two syncs for the whole group, where committing one at a time costs two for each
        // transaction.
        EXPECT_EQ(syncs(rec), 2u);
        EXPECT_EQ(dns_journal_pending(j), 0u);
        EXPECT_EQ(dns_journal_last_serial(j), c.group.back());
        dns_journal_destroy(&j);
        // Also covers the index, so thinning and a moved start must give the same slots whether
        // they happen in memory over one group or across separate opens.
        EXPECT_EQ(read_file(grp), read_file(one));
        EXPECT_EQ(print(grp), print(one));
    }
}

// A group that fails at any of its writes or syncs is cut back by the
// rollback to exactly the file it started from, whether the failure came
// before the sync or after the sync had begun rewriting the header; the
// same object then writes and syncs the group again.
TEST_F(JournalTest, FailedGroupRollsBackToTheBytesBeforeIt) {
    auto fill1 = [this](dns_diff_t *d, omu_uint32_t a, omu_uint32_t b) { fill(d, a, b, 1); };
    const std::vector<omu_uint32_t> group = {3, 4, 5, 6};
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    ASSERT_EQ(txn(path, 2, 3), OMU_R_SUCCESS);
    const bytes base = read_file(path);

    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
    Recorder rec;
    rec.file = path;
    {
        // The recording starts after the open, so operation k is one made by writing or syncing
        // the group.
        HookGuard g(&rec);
        ASSERT_EQ(write_group(mem, j, group, fill1), OMU_R_SUCCESS);
    }
    dns_journal_destroy(&j);
    const bytes wanted = read_file(path);
    ASSERT_NE(wanted, base);
    ASSERT_GE(rec.ops.size(), 8u);  // 3 x (zero header, records, header), sync, index, header, sync

    for (size_t k = 0; k < rec.ops.size(); k++) {
        SCOPED_TRACE(k);
        write_file(path, base);
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
        Recorder fail;
        fail.file = path;
        fail.fail_at = static_cast<int>(k);
        omu_result_t result;
        {
            HookGuard g(&fail);
            result = write_group(mem, j, group, fill1);
        }
        EXPECT_NE(result, OMU_R_SUCCESS);
        // Called after the guard has gone, so the rollback's own writes are neither counted nor
        // made to fail.
        EXPECT_EQ(dns_journal_rollback(j), OMU_R_SUCCESS);
        EXPECT_EQ(dns_journal_pending(j), 0u);
        EXPECT_EQ(dns_journal_last_serial(j), 3u);
        // The whole file is compared, its length included: bytes appended by the group must be cut
        // off and a header already rewritten must be restored.
        EXPECT_EQ(read_file(path), base);
        EXPECT_EQ(write_group(mem, j, group, fill1), OMU_R_SUCCESS);
        dns_journal_destroy(&j);
        EXPECT_EQ(read_file(path), wanted);
    }

    // A transaction refused in the middle of a group (the journal would
    // pass its offset bound) after two others were written: the rollback
    // takes those two off again, and the journal goes on from the old end.
    write_file(path, base);
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_SUCCESS);
    jnl::max_offset = int64_t(base.size()) + 100;
    omu_result_t result = write_group(mem, j, group, fill1);
    // Raised again before the last commit of the test, which also needs more than the 100 bytes
    // allowed here.
    jnl::max_offset = 0xFFFFFFFFLL;
    EXPECT_EQ(result, OMU_R_RANGE);
    EXPECT_EQ(dns_journal_rollback(j), OMU_R_SUCCESS);
    dns_journal_destroy(&j);
    EXPECT_EQ(read_file(path), base);
    EXPECT_EQ(txn(path, 3, 4, 1), OMU_R_SUCCESS);
}

// A real write failure in the middle of a group (a file-size limit, as a
// full disk gives it: the write stops part way): neither the part written
// nor what the stream still buffers is in the file after the rollback,
// not even once the journal is closed.
TEST_F(JournalTest, FileSizeLimitInAGroupRollsBackToTheOldBytes) {
    ASSERT_EQ(txn(path, 1, 2), OMU_R_SUCCESS);
    const bytes base = read_file(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A child is used because the size limit and the ignored signal apply to the whole process,
    // and lowering the hard limit cannot normally be undone.
    if (pid == 0) {
        // Writes past the limit fail with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        // Each of the four transactions has five extra additions of 33 bytes, 165 in all, so
        // together they cannot fit into 300 more bytes and one of the writes must fail.
        struct rlimit rl = {rlim_t(base.size() + 300), rlim_t(base.size() + 300)};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
        dns_journal_t *j = nullptr;
        if (dns_journal_open(mem.mctx, path.c_str(), true, &j) != OMU_R_SUCCESS) _exit(11);
        auto fill5 = [this](dns_diff_t *d, omu_uint32_t a, omu_uint32_t b) { fill(d, a, b, 5); };
        // Each step has its own exit code, so the status that the parent compares with 0 tells
        // which step went wrong.
        if (write_group(mem, j, {2, 3, 4, 5, 6}, fill5) == OMU_R_SUCCESS) _exit(12);
        if (dns_journal_rollback(j) != OMU_R_SUCCESS) _exit(13);
        // Closing the stream writes out whatever it still buffers, and _exit does not. The journal
        // has to be closed explicitly for the parent's comparison to cover that case.
        dns_journal_destroy(&j);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), base);
    EXPECT_EQ(txn(path, 2, 3), OMU_R_SUCCESS);
}

// ---- Damaged files ----------------------------------------------------------

TEST_F(JournalTest, TruncatedLastTransaction) {
    // Truncates the file at every length from the start of the last transaction to one byte short
    // of the end, so the header promises more than the file holds.
    for (omu_uint32_t s = 1; s < 4; s++) ASSERT_EQ(txn(path, s, s + 1), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    jnl::journal_pos_t lastpos;
    ASSERT_EQ(jnl::journal_find(j, 3, &lastpos), OMU_R_SUCCESS);
    // The text of the transactions that the cuts do not touch; it has to stay readable at every
    // length.
    const std::string earlier = range(j, 1, 3);
    dns_journal_destroy(&j);
    const bytes good = read_file(path);
    for (size_t cut = size_t(lastpos.offset); cut < good.size(); cut++) {
        write_file(path, bytes(good.begin(), good.begin() + cut));
        LogCapture log;
        // Opening for reading succeeds although the end offset lies past the end of the file. The
        // damage shows when the last transaction is read, so the earlier ones remain of use.
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS) << cut;
        EXPECT_EQ(range(j, 1, 3), earlier) << cut;
        std::string all = range(j, 1, 4);
        EXPECT_NE(all.find("fail:"), std::string::npos) << cut;
        dns_journal_destroy(&j);
        // A writer refuses to append behind the hole.
        ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), true, &j), OMU_R_UNEXPECTED) << cut;
        EXPECT_NE(log.text().find("journal file corrupt"), std::string::npos);
    }
}

// Goes through all 512 bytes of header and index. A damaged byte may make the open fail with a
// logged message, but must not crash the reader or make it return other records as if they were
// sound.
TEST_F(JournalTest, FlippedHeaderAndIndexBytes) {
    for (omu_uint32_t s = 1; s < 5; s++) ASSERT_EQ(txn(path, s, s + 1, 1), OMU_R_SUCCESS);
    const bytes good = read_file(path);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    const std::string whole = range(j, 1, 5);
    dns_journal_destroy(&j);
    Zone z(mem.mctx, "example.", 1);
    for (size_t at = 0; at < 512; at++) {
        // The masks flip the lowest bit, the highest bit and all bits of the byte, for small,
        // large and complete changes of a field.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            bytes b = good;
            b[at] ^= flip;
            write_file(path, b);
            LogCapture log;
            j = nullptr;
            omu_result_t result = dns_journal_open(mem.mctx, path.c_str(), false, &j);
            if (result != OMU_R_SUCCESS) {
                EXPECT_EQ(j, nullptr);
                EXPECT_NE(log.text(), "") << at;
                continue;
            }
            omu_uint32_t first = dns_journal_first_serial(j), last = dns_journal_last_serial(j);
            // The serials come from the header that may be damaged, so the range asked for can
            // itself be wrong; a refusal then shows as "init:".
            std::string got = range(j, first, last);
            // Index damage never shows; header damage reads the same records
            // or fails with a result.
            if (at >= 64) {
                // Every slot is checked against the transaction it points to, with a walk from the
                // oldest as the fallback, so index damage may cost time but not change the result.
                EXPECT_EQ(got, whole) << at;
            } else if (got != whole) {
                EXPECT_TRUE(got.find("fail:") != std::string::npos ||
                            got.find("init:") != std::string::npos || got.empty())
                    << at << got;
            }
            dns_journal_destroy(&j);
            (void)dns_journal_rollforward(mem.mctx, z.db, 0, path.c_str());
        }
    }
}

// ---- Differencing -----------------------------------------------------------

TEST_F(JournalTest, DatabaseDifference) {
    // dns_db_diff takes the new database first and the old one second; what it writes leads from
    // the old to the new.
    Zone oldz(mem.mctx, "example.", 1), newz(mem.mctx, "example.", 1);
    {
        LogCapture log(3);
        EXPECT_EQ(dns_db_diff(mem.mctx, newz.db, nullptr, oldz.db, nullptr, path.c_str()),
                  OMU_R_SUCCESS);
        EXPECT_EQ(log.occurrences("no changes"), 1u);
    }
    EXPECT_EQ(read_file(path).size(), 512u);  // created, nothing written

    dns_diff_t d;
    dns_diff_init(mem.mctx, &d);
    add(&d, DNS_DIFFOP_ADD, "gone.example.", 300, "A", "192.0.2.1");
    add(&d, DNS_DIFFOP_ADD, "same.example.", 300, "A", "192.0.2.1");
    add(&d, DNS_DIFFOP_ADD, "ttl.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(oldz.commit(&d), OMU_R_SUCCESS);
    dns_diff_clear(&d);
    add(&d, DNS_DIFFOP_DEL, "example.", 3600, "SOA", soa(1));
    add(&d, DNS_DIFFOP_ADD, "example.", 3600, "SOA", soa(2));
    add(&d, DNS_DIFFOP_ADD, "new.example.", 300, "A", "192.0.2.1");
    add(&d, DNS_DIFFOP_ADD, "new.example.", 300, "A", "192.0.2.2");
    add(&d, DNS_DIFFOP_ADD, "same.example.", 300, "A", "192.0.2.1");
    add(&d, DNS_DIFFOP_ADD, "ttl.example.", 600, "A", "192.0.2.1");
    // A name that holds nothing but a signature over NSEC3, to check that the comparison does not
    // pass over NSEC3 data.
    add(&d, DNS_DIFFOP_ADD, "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", 300, "RRSIG",
        "NSEC3 8 2 300 20300101000000 20200101000000 12345 example. AAAA");
    ASSERT_EQ(newz.commit(&d), OMU_R_SUCCESS);
    dns_diff_clear(&d);

    ASSERT_EQ(dns_db_diff(mem.mctx, newz.db, nullptr, oldz.db, nullptr, path.c_str()),
              OMU_R_SUCCESS);
    std::string text = print(path);
    EXPECT_EQ(text.find("same.example."), std::string::npos) << text;
    EXPECT_NE(text.find("del gone.example."), std::string::npos);
    EXPECT_NE(text.find("add new.example.\t\t300\tIN\tA\t192.0.2.1"), std::string::npos);
    EXPECT_NE(text.find("add new.example.\t\t300\tIN\tA\t192.0.2.2"), std::string::npos);
    // A changed TTL is written as a deletion with the old TTL and an addition with the new one,
    // though the data is the same.
    EXPECT_NE(text.find("del ttl.example.\t\t300"), std::string::npos);
    EXPECT_NE(text.find("add ttl.example.\t\t600"), std::string::npos);
    EXPECT_NE(text.find("add 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example."), std::string::npos);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), 1u);
    EXPECT_EQ(dns_journal_last_serial(j), 2u);
    dns_journal_destroy(&j);
    // Rolling the old zone forward makes it the new one.
    ASSERT_EQ(dns_journal_rollforward(mem.mctx, oldz.db, 0, path.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(oldz.records("new.example.", "A").size(), 2u);
    dns_ttl_t ttl = 0;
    // Called for the TTL it stores through its last argument; the returned records are not needed.
    oldz.records("ttl.example.", "A", false, 0, &ttl);
    EXPECT_EQ(ttl, 600u);
}

// A reload that changes records but not the SOA would need a transaction
// without SOAs, which incremental transfers cannot carry: it is reported,
// and the journal is left alone.
TEST_F(JournalTest, DifferenceWithoutSoaChangeIsRefused) {
    Zone oldz(mem.mctx, "example.", 1), newz(mem.mctx, "example.", 1);
    dns_diff_t d;
    dns_diff_init(mem.mctx, &d);
    add(&d, DNS_DIFFOP_ADD, "new.example.", 300, "A", "192.0.2.1");
    ASSERT_EQ(newz.commit(&d), OMU_R_SUCCESS);
    dns_diff_clear(&d);
    // Gives the journal some content that ends at the zones' serial 1, so the comparison at the
    // end shows that an existing journal is left untouched.
    ASSERT_EQ(txn(path, 0, 1), OMU_R_SUCCESS);
    bytes before = read_file(path);
    LogCapture log;
    EXPECT_EQ(dns_db_diff(mem.mctx, newz.db, nullptr, oldz.db, nullptr, path.c_str()),
              DNS_R_BADZONE);
    EXPECT_NE(log.text().find("zone data changed but the SOA did not"), std::string::npos);
    EXPECT_EQ(read_file(path), before);
}

// ---- Compaction -------------------------------------------------------------

// Ten transactions of 100 bytes each (serials 1 to 11), written by hand:
// compaction copies bytes and reads only transaction headers.
bytes ten_transactions() {
    std::vector<std::pair<omu_uint32_t, omu_uint32_t>> slots;
    // Transaction i starts at 512 + 100 x i, so the last one starts at 1412 and the journal ends
    // at 1512.
    for (omu_uint32_t i = 0; i < 10; i++) slots.emplace_back(i + 1, 512 + 100 * i);
    bytes file = header(1, 512, 11, 1512, 56, slots);
    for (omu_uint32_t i = 0; i < 10; i++) {
        append(file, xhdr(88, i + 1, i + 2));
        // 12 bytes of header and 88 of filler make 100. The filler is the transaction's number and
        // not valid records, so these files suit compaction but not reading; it shows which
        // transactions were copied.
        file.resize(file.size() + 88, static_cast<unsigned char>(i));
    }
    return file;
}

// The first compaction has a size target, which lets it keep transactions older than the given
// serial. With a target of 0 nothing older than the serial is kept.
TEST_F(JournalTest, CompactionKeepsTheNewestWithinBudget) {
    bytes src = ten_transactions();
    write_file(path, src);
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 11, 1424), OMU_R_SUCCESS);
    bytes got = read_file(path);
    ASSERT_EQ(got.size(), 912u);
    // The four newest transactions, 7 -> 11, remain: 512 + 400 = 912 bytes. They started at 512 +
    // 6 x 100 = 1112 in the source, so each index offset is 600 lower than before.
    bytes expect = header(7, 512, 11, 912, 56, {{7, 512}, {8, 612}, {9, 712}, {10, 812}});
    append(expect, bytes(src.begin() + 1112, src.end()));
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(exists(dir.file("zone.jnw")));

    // Target 0 keeps exactly the transactions from the serial on.
    write_file(path, src);
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 9, 0), OMU_R_SUCCESS);
    got = read_file(path);
    ASSERT_EQ(got.size(), 512u + 200u);  // 9 -> 10 -> 11
    EXPECT_EQ(bytes(got.begin() + 16, got.begin() + 20), be32(9));
    write_file(path, src);
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 11, 0), OMU_R_SUCCESS);
    // Serial 11 is the journal's end, so no transaction starts there and what is left is an empty
    // journal, with its serials back at 0 and the index size kept.
    EXPECT_EQ(read_file(path), header(0, 0, 0, 0, 56));
}

TEST_F(JournalTest, CompactionEdgeCases) {
    bytes src = ten_transactions();
    write_file(path, src);
    EXPECT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 11, 100000), OMU_R_SUCCESS);
    EXPECT_EQ(read_file(path), src);  // small enough already
    // Serial 0 is before the journal's first serial, 1. The refusal must come before the file is
    // touched.
    EXPECT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 0, 0), OMU_R_RANGE);
    EXPECT_EQ(read_file(path), src);
    EXPECT_EQ(dns_journal_compact(mem.mctx, dir.file("none.jnl").c_str(), 1, 0), OMU_R_NOTFOUND);

    // A leftover temporary file, whatever it holds, is replaced.
    write_file(dir.file("zone.jnw"), bytes(3000, 0xee));
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 10, 0), OMU_R_SUCCESS);
    bytes got = read_file(path);
    ASSERT_EQ(got.size(), 612u);
    // The first slot holds serial 10 and offset 512 (0x200), so the new index describes the new
    // file and nothing of the leftover remains.
    EXPECT_EQ(bytes(got.begin() + 64, got.begin() + 72), (bytes{0, 0, 0, 10, 0, 0, 2, 0}));
    EXPECT_FALSE(exists(dir.file("zone.jnw")));

    // Only the backup exists: the result goes under the journal's name.
    unlink(path.c_str());
    write_file(dir.file("zone.jbk"), src);
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 10, 0), OMU_R_SUCCESS);
    EXPECT_EQ(read_file(path).size(), 612u);
    // The backup served as the source and is neither changed nor removed.
    EXPECT_EQ(read_file(dir.file("zone.jbk")), src);
}

// The 79 transactions are more than the 56 slots, so the index has already been thinned when the
// journal is compacted. Reading and appending afterwards show that header, index and records still
// agree.
TEST_F(JournalTest, CompactedJournalStaysReadable) {
    for (omu_uint32_t s = 1; s < 80; s++) ASSERT_EQ(txn(path, s, s + 1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_journal_compact(mem.mctx, path.c_str(), 60, 0), OMU_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mem.mctx, path.c_str(), false, &j), OMU_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), 60u);
    EXPECT_EQ(j->header.begin.offset, 512);
    EXPECT_EQ(j->index[0].serial, 60u);
    // Twenty transactions are left, 60 -> 61 to 79 -> 80, and each has its own slot in order, so
    // slot 19 holds 79.
    EXPECT_EQ(j->index[19].serial, 79u);
    EXPECT_EQ(range(j, 60, 80).find("fail"), std::string::npos);
    dns_journal_destroy(&j);
    EXPECT_EQ(txn(path, 80, 81), OMU_R_SUCCESS);
}

}  // namespace
