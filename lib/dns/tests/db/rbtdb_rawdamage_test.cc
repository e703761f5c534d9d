// Damaged raw zone files loaded into the tree database: a good file made
// from a text zone, then cut at every byte, every length and count field
// changed, records and sets repeated, header fields changed and types that
// have no place in a zone put in. Each damaged file must be refused with a
// result and a log line that names the file (or, where the damage leaves a
// valid file, load as the same records would through the general path),
// and never assert or read past a buffer. The good file loads to the same
// database as its text.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/rbtdb.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/error.h>
#include <omu/log.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "logfile_testutil.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using bytes = std::vector<unsigned char>;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string &path, const bytes &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

unsigned int get16(const bytes &b, size_t at) { return (b[at] << 8) | b[at + 1]; }
uint32_t get32(const bytes &b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}
void put16(bytes &b, size_t at, unsigned int v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Where the fields of one record set of a raw file lie.
struct setlayout {
    size_t start;                 // its 4-byte total
    size_t end;                   // one past its last byte
    size_t type;                  // its type field
    size_t count;                 // its record count
    size_t namelen;               // its owner length
    std::vector<size_t> records;  // each record's 2-byte length
};

std::vector<setlayout> layout(const bytes &file) {
    std::vector<setlayout> sets;
    size_t at = 12;
    while (at < file.size()) {
        setlayout s;
        s.start = at;
        s.end = at + get32(file, at);
        s.type = at + 6;
        s.count = at + 14;
        s.namelen = at + 18;
        size_t p = s.namelen + 2 + get16(file, s.namelen);
        for (uint32_t i = 0; i < get32(file, s.count); i++) {
            s.records.push_back(p);
            p += 2 + get16(file, p);
        }
        EXPECT_EQ(p, s.end);
        sets.push_back(s);
        at = s.end;
    }
    EXPECT_EQ(at, file.size());
    return sets;
}

// What a load gave back.
struct loaded {
    omu_result_t result = OMU_R_SUCCESS;
    std::string dump;  // the database's text dump
    std::string log;   // what the library logged meanwhile
    std::vector<std::string> warnings;
};

void quiet(dns_rdatacallbacks_t *, const char *, ...) {}
void collect_warning(dns_rdatacallbacks_t *callbacks, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static_cast<std::vector<std::string> *>(callbacks->warn_private)->push_back(buf);
}
// A cut header is also reported to the unexpected-error hook.
void quiet_unexpected(const char *, int, const char *, va_list) {}

LogFile &damagelog(omu_mem_t *mctx) {
    static LogFile *log = [mctx] {
        auto *l = new LogFile;
        l->open(mctx, OMU_LOG_INFO, OMU_LOG_PRINTLEVEL);
        return l;
    }();
    return *log;
}

class RbtdbRawDamage : public ::testing::Test {
   protected:
    static Mem &logmem() {
        static Mem *m = new Mem;
        return *m;
    }
    Mem mem;
    Scratch dir{"rbtdb_rawdamage"};
    std::string textfile = dir.path + "/zone.txt";
    std::string goodfile = dir.path + "/good.raw";
    std::string badfile = dir.path + "/damaged.raw";
    bytes good;

    void SetUp() override {
        ASSERT_NE(damagelog(logmem().mctx).stream, nullptr);
        dns_log_setcontext(damagelog(logmem().mctx).lctx);
        omu_error_setunexpected(quiet_unexpected);
        ASSERT_NO_FATAL_FAILURE(make_good(zonetext()));
    }
    // The good file: the raw dump of the zone `text`.
    void make_good(const std::string &text) {
        std::ofstream(textfile, std::ios::trunc) << text;
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(z.db, textfile.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, goodfile.c_str(), dns_masterformat_raw),
                  OMU_R_SUCCESS);
        std::string s = slurp(goodfile);
        good.assign(s.begin(), s.end());
        ASSERT_GT(good.size(), 12u);
    }
    void TearDown() override {
        omu_error_setunexpected(nullptr);
        dns_log_setcontext(nullptr);
    }

    static std::string zonetext() {
        return "$ORIGIN example.\n$TTL 3600\n"
               "@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
               "  NS ns1\n  NS ns2\n  MX 10 mail\n  MX 20 mail2\n"
               "  RRSIG SOA 8 1 3600 20300101000000 20200101000000 12345 example. "
               "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==\n"
               "ns1 600 A 192.0.2.1\nns2 A 192.0.2.2\n  AAAA 2001:db8::2\n"
               "a A 10.0.0.3\n  A 10.0.0.1\n  A 10.0.0.2\n  TXT \"one\" \"two\"\n"
               "*.w A 10.0.0.5\nwww CNAME a\n"
               "d NS ns.d\nns.d A 10.1.0.1\nx.y.ent 60 TXT \"deep\"\n"
               "old SIG A 8 2 3600 20300101000000 20200101000000 12345 example. "
               "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==\n";
    }

    // Loads `file` into a new zone "example." through the database's own
    // hook (`own`) or the forwarding one, as a zone load does.
    loaded load(const std::string &file, bool own, dns_masterformat_t format,
                unsigned int options = DNS_MASTER_ZONE) {
        loaded out;
        Zone z(mem.mctx, "example.", "");
        dns_rdatacallbacks_t callbacks;
        dns_rdatacallbacks_init(&callbacks);
        callbacks.error = quiet;
        callbacks.warn = collect_warning;
        callbacks.warn_private = &out.warnings;
        dns_dbload_t *dbload = nullptr;
        forward fw{nullptr, nullptr};
        EXPECT_EQ(dns_db_beginload(z.db, &fw.add, &dbload), OMU_R_SUCCESS);
        fw.add_private = dbload;
        callbacks.add = own ? fw.add : forward_add;
        callbacks.add_private = own ? static_cast<void *>(dbload) : static_cast<void *>(&fw);
        Name origin("example.");
        LogFile &log = damagelog(logmem().mctx);
        long start = log.end();
        out.result = dns_master_loadfile2(file.c_str(), origin.name, origin.name, 1, options,
                                          &callbacks, mem.mctx, format);
        out.log = log.since(start);
        EXPECT_EQ(dns_db_endload(z.db, &dbload), OMU_R_SUCCESS);
        const std::string dumpfile = dir.path + "/dump.zone";
        EXPECT_EQ(dns_db_dump2(z.db, nullptr, dumpfile.c_str(), dns_masterformat_text),
                  OMU_R_SUCCESS);
        out.dump = slurp(dumpfile);
        return out;
    }

    // Loads the damaged bytes both ways: the same result and database
    // either way. Returns the database's own load.
    loaded load_damaged(const bytes &file) {
        spill(badfile, file);
        loaded wire = load(badfile, true, dns_masterformat_raw);
        loaded rdatasets = load(badfile, false, dns_masterformat_raw);
        EXPECT_EQ(wire.result, rdatasets.result);
        EXPECT_EQ(wire.dump, rdatasets.dump);
        return wire;
    }

    // Each length and count field of the sets `which` picks, changed one
    // at a time in several ways: each changed file is refused.
    void change_every_field(const std::function<bool(const setlayout &)> &which);

    // The damaged bytes are refused, and the log says which file.
    void expect_refused(const bytes &file) {
        loaded l = load_damaged(file);
        EXPECT_NE(l.result, OMU_R_SUCCESS);
        EXPECT_NE(l.log.find(badfile), std::string::npos) << l.log;
    }
};

// The good file loads to the database its text loads to: the same records,
// TTLs and order of iteration.
TEST_F(RbtdbRawDamage, GoodFileLoadsAsItsText) {
    loaded text = load(textfile, true, dns_masterformat_text);
    ASSERT_EQ(text.result, OMU_R_SUCCESS);
    EXPECT_NE(text.dump.find("$TTL 600"), std::string::npos) << text.dump;
    EXPECT_NE(text.dump.find("192.0.2.1"), std::string::npos) << text.dump;
    for (bool own : {true, false}) {
        loaded raw = load(goodfile, own, dns_masterformat_raw);
        EXPECT_EQ(raw.result, OMU_R_SUCCESS);
        EXPECT_EQ(raw.dump, text.dump);
        EXPECT_EQ(raw.log, "");
    }
}

// A file cut anywhere but between two sets is refused; cut between two
// sets it is a shorter valid file (the format has no count of its sets).
TEST_F(RbtdbRawDamage, FileCutAtEveryByte) {
    std::vector<setlayout> sets = layout(good);
    ASSERT_GE(sets.size(), 10u);
    std::vector<bool> boundary(good.size() + 1, false);
    for (const setlayout &s : sets) boundary[s.start] = true;
    for (size_t cut = 0; cut < good.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        bytes file(good.begin(), good.begin() + static_cast<long>(cut));
        if (boundary[cut]) {
            EXPECT_EQ(load_damaged(file).result, OMU_R_SUCCESS);
        } else {
            expect_refused(file);
        }
    }
}

// Every length and count field made larger or smaller, zero or as large
// as its width allows: refused, whether the set then claims more than the
// file holds, less than its fields need, or records that do not fill it.
TEST_F(RbtdbRawDamage, EveryLengthAndCountChanged) {
    change_every_field([](const setlayout &) { return true; });
}

// The same in a file whose sets lie across the reader's read-ahead chunks
// and one of which is larger than a chunk: those sets are read into the
// work buffer rather than where they lie.
TEST_F(RbtdbRawDamage, SetsAcrossReadAheadChunks) {
    std::string text = zonetext();
    for (int i = 0; i < 1200; i++) text += "h" + std::to_string(i) + " A 10.3." +
                                           std::to_string(i / 250) + "." +
                                           std::to_string(i % 250) + "\n";
    for (int i = 0; i < 100; i++)
        text += "big TXT \"" + std::to_string(1000 + i) + std::string(240, 'x') + "\"\n";
    ASSERT_NO_FATAL_FAILURE(make_good(text));
    constexpr size_t chunk = 16384;
    auto across = [&](const setlayout &s) {
        return (s.start - 12) / chunk != (s.end - 1 - 12) / chunk || s.end - s.start > chunk;
    };
    size_t picked = 0, large = 0;
    for (const setlayout &s : layout(good)) {
        if (!across(s)) continue;
        picked++;
        if (s.end - s.start > chunk) large++;
        // Cut inside it at each of its fields.
        std::vector<size_t> cuts = {s.start + 2, s.type, s.count, s.namelen, s.namelen + 3};
        for (size_t r : s.records) cuts.insert(cuts.end(), {r, r + 1, r + 3});
        cuts.push_back(s.end - 1);
        for (size_t cut : cuts) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " in the set at " +
                         std::to_string(s.start));
            expect_refused(bytes(good.begin(), good.begin() + static_cast<long>(cut)));
        }
    }
    EXPECT_GE(picked, 3u);
    EXPECT_EQ(large, 1u);
    change_every_field(across);
    EXPECT_EQ(load_damaged(good).result, OMU_R_SUCCESS);
}

void RbtdbRawDamage::change_every_field(const std::function<bool(const setlayout &)> &which) {
    struct field {
        size_t at;
        unsigned int width;
        std::string what;
    };
    std::vector<field> fields;
    for (const setlayout &s : layout(good)) {
        if (!which(s)) continue;
        const std::string set = "set at " + std::to_string(s.start);
        fields.push_back({s.start, 4, set + ": total"});
        fields.push_back({s.count, 4, set + ": count"});
        fields.push_back({s.namelen, 2, set + ": owner length"});
        for (size_t r : s.records) fields.push_back({r, 2, set + ": record at " + std::to_string(r)});
    }
    for (const field &f : fields) {
        const uint32_t value = f.width == 4 ? get32(good, f.at) : get16(good, f.at);
        const uint32_t max = f.width == 4 ? 0xFFFFFFFFu : 0xFFFFu;
        for (uint32_t changed : {value + 1, value - 1, 0u, max, value + 2}) {
            if (changed == value || changed > max) continue;
            SCOPED_TRACE(f.what + " from " + std::to_string(value) + " to " +
                         std::to_string(changed));
            bytes file = good;
            if (f.width == 4)
                put32(file, f.at, changed);
            else
                put16(file, f.at, changed);
            expect_refused(file);
        }
    }
}

// A record repeated inside its set (the count and total raised to match)
// and a whole set repeated are valid files: the repeats are merged, as the
// general path merges them, and the database is the good file's.
TEST_F(RbtdbRawDamage, RepeatedRecordsAndSetsMerge) {
    const std::string gooddump = load(goodfile, true, dns_masterformat_raw).dump;
    std::vector<setlayout> sets = layout(good);
    for (const setlayout &s : sets) {
        for (size_t i = 0; i < s.records.size(); i++) {
            SCOPED_TRACE("record " + std::to_string(i) + " of the set at " +
                         std::to_string(s.start));
            const size_t r = s.records[i];
            const size_t len = 2 + get16(good, r);
            bytes file = good;
            file.insert(file.begin() + static_cast<long>(r + len), good.begin() + static_cast<long>(r),
                        good.begin() + static_cast<long>(r + len));
            put32(file, s.count, get32(good, s.count) + 1);
            put32(file, s.start, static_cast<uint32_t>(get32(good, s.start) + len));
            loaded l = load_damaged(file);
            EXPECT_EQ(l.result, OMU_R_SUCCESS);
            EXPECT_EQ(l.dump, gooddump);
        }
        SCOPED_TRACE("the set at " + std::to_string(s.start));
        bytes file = good;
        file.insert(file.begin() + static_cast<long>(s.end), good.begin() + static_cast<long>(s.start),
                    good.begin() + static_cast<long>(s.end));
        loaded l = load_damaged(file);
        EXPECT_EQ(l.result, OMU_R_SUCCESS);
        EXPECT_EQ(l.dump, gooddump);
    }
}

// A header that is cut, of another format or of a later version is
// refused, and the log names the file.
TEST_F(RbtdbRawDamage, HeaderDamage) {
    struct kase {
        const char *what;
        size_t at;
        uint32_t value;
        omu_result_t result;
    } cases[] = {
        {"format text", 0, 1, OMU_R_NOTIMPLEMENTED},
        {"format 3", 0, 3, OMU_R_NOTIMPLEMENTED},
        {"version 1", 4, 1, OMU_R_NOTIMPLEMENTED},
        {"version 0xFFFFFFFF", 4, 0xFFFFFFFFu, OMU_R_NOTIMPLEMENTED},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        bytes file = good;
        put32(file, k.at, k.value);
        loaded l = load_damaged(file);
        EXPECT_EQ(l.result, k.result);
        EXPECT_NE(l.log.find(badfile), std::string::npos) << l.log;
        EXPECT_EQ(l.dump, "");
    }
    // The dump time is not used: any value loads.
    bytes file = good;
    put32(file, 8, 0xFFFFFFFFu);
    EXPECT_EQ(load_damaged(file).result, OMU_R_SUCCESS);
}

// Types that a zone cannot hold (the negative-cache type 0 and the meta
// types a message carries but no zone) are refused in a zone's file, as
// the text reader refuses them, and leave the sets before them loaded.
TEST_F(RbtdbRawDamage, TypesNotOfAZoneAreRefused) {
    std::vector<setlayout> sets = layout(good);
    // x.y.ent's TXT set has its type changed and its data kept.
    const bytes owner = {1, 'x', 1, 'y', 3, 'e', 'n', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    const setlayout *txt = nullptr;
    for (const setlayout &s : sets)
        if (bytes(good.begin() + static_cast<long>(s.namelen + 2),
                  good.begin() + static_cast<long>(s.namelen + 2 + owner.size())) == owner)
            txt = &s;
    ASSERT_NE(txt, nullptr);
    struct kase {
        const char *what;
        unsigned int type;
    } cases[] = {
        {"type 0", 0},         {"OPT", 41},   {"TKEY", 249}, {"TSIG", 250},
        {"IXFR", 251},         {"AXFR", 252}, {"MAILB", 253}, {"MAILA", 254},
        {"ANY", 255},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        bytes file = good;
        put16(file, txt->type, k.type);
        loaded l = load_damaged(file);
        EXPECT_NE(l.result, OMU_R_SUCCESS);
        EXPECT_NE(l.log.find(badfile), std::string::npos) << l.log;
        EXPECT_EQ(l.dump.find("x.y.ent"), std::string::npos) << l.dump;
        EXPECT_NE(l.dump.find("10.1.0.1"), std::string::npos);
        EXPECT_EQ(l.result, DNS_R_METATYPE);
    }
}

// A signature set (RRSIG or SIG) whose covered type is not the one its
// records cover is refused: it would be stored and found under a type its
// signatures do not sign.
TEST_F(RbtdbRawDamage, SignaturesMustCoverTheSetsType) {
    size_t sigsets = 0;
    for (const setlayout &s : layout(good)) {
        const unsigned int type = get16(good, s.type);
        if (type != 46 && type != 24) continue;
        sigsets++;
        SCOPED_TRACE("type " + std::to_string(type) + " at " + std::to_string(s.start));
        bytes file = good;
        put16(file, s.type + 2, get16(good, s.type + 2) == 1 ? 2 : 1);
        loaded l = load_damaged(file);
        EXPECT_EQ(l.result, OMU_R_RANGE);
        EXPECT_NE(l.log.find(badfile), std::string::npos) << l.log;
    }
    EXPECT_EQ(sigsets, 2u);
}

// Sets outside the zone are ignored with the text reader's warning when a
// primary zone loads its file, as the text reader ignores them: an NS set
// at the root would otherwise make every name of the zone a referral. A
// secondary's copy and a key zone keep them, as from text. Small sets and
// one larger than the work buffer, read a part at a time.
TEST_F(RbtdbRawDamage, SetsOutsideTheZone) {
    std::string big;
    for (int i = 0; i < 600; i++)
        big += "other. TXT \"" + std::to_string(1000 + i) + std::string(240, 'o') + "\"\n";
    const std::string outside[] = {". NS evil.\n", "other. A 10.9.9.9\n", big};
    std::string text = zonetext();
    for (const std::string &line : outside) text += line;
    // The raw file, written from a database that holds the outside sets.
    std::ofstream(textfile, std::ios::trunc) << text;
    {
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(z.db, textfile.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, goodfile.c_str(), dns_masterformat_raw),
                  OMU_R_SUCCESS);
    }
    ASSERT_GT(slurp(goodfile).size(), 131072u);
    loaded fromtext = load(textfile, true, dns_masterformat_text);
    ASSERT_EQ(fromtext.result, OMU_R_SUCCESS);
    EXPECT_EQ(fromtext.dump.find("evil"), std::string::npos);
    EXPECT_EQ(fromtext.dump.find("10.9.9.9"), std::string::npos);
    for (bool own : {true, false}) {
        loaded raw = load(goodfile, own, dns_masterformat_raw);
        EXPECT_EQ(raw.result, OMU_R_SUCCESS);
        EXPECT_EQ(raw.dump, fromtext.dump);
        ASSERT_EQ(raw.warnings.size(), 3u);
        EXPECT_EQ(raw.warnings[0], goodfile + ": ignoring out-of-zone data (.)");
    }
    // A lookup in the zone loaded from its raw file as a primary zone
    // loads it is no referral; loaded without the zone's checks it is.
    for (unsigned int options : {unsigned(DNS_MASTER_ZONE), 0u}) {
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load3(z.db, goodfile.c_str(), dns_masterformat_raw, options),
                  OMU_R_SUCCESS);
        Name q("a.example."), found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        EXPECT_EQ(dns_db_find(z.db, q.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
                  options != 0 ? OMU_R_SUCCESS : DNS_R_DELEGATION);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
    for (unsigned int kept : {DNS_MASTER_SLAVE, DNS_MASTER_KEY, 0u}) {
        SCOPED_TRACE(kept);
        const unsigned int options = kept == 0 ? 0 : DNS_MASTER_ZONE | kept;
        loaded raw = load(goodfile, true, dns_masterformat_raw, options);
        EXPECT_EQ(raw.result, OMU_R_SUCCESS);
        EXPECT_NE(raw.dump.find("10.9.9.9"), std::string::npos);
        EXPECT_TRUE(raw.warnings.empty());
        EXPECT_EQ(raw.dump, load(textfile, true, dns_masterformat_text, options).dump);
    }
}

}  // namespace
