// The raw zone format: the writer's bytes, records written raw and read
// back unchanged (hostile names and data included), the reader's answers
// to damaged files (every truncation, bad lengths and counts, bad names
// and data), large sets read piecewise, and incremental loads.
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "master/master_p.h"
#include "master/masterdump_raw_p.h"
#include "logfile_testutil.h"

namespace {

constexpr dns_rdataclass_t dns_rdataclass_in = 1;

typedef std::vector<unsigned char> bytes;

omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        if (omu_mem_create(0, 0, &c) != OMU_R_SUCCESS) abort();
        dns_result_register();
        return c;
    }();
    return m;
}

std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char h[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(h, sizeof(h), "%02x", p[i]);
        s += h;
    }
    return s;
}

// One rdataset as seen by the add callback, byte for byte.
struct rawset {
    std::string owner;  // wire bytes in hex, case as stored
    unsigned int rdclass, type, covers, ttl;
    std::vector<std::string> records;  // data in hex, in order
    bool operator==(const rawset &o) const {
        return owner == o.owner && rdclass == o.rdclass && type == o.type && covers == o.covers &&
               ttl == o.ttl && records == o.records;
    }
};

rawset capture(const dns_name_t *owner, dns_rdataset_t *rds) {
    rawset s;
    omu_region_t r;
    dns_name_toregion(owner, &r);
    s.owner = hex(r.base, r.length);
    s.rdclass = rds->rdclass;
    s.type = rds->type;
    s.covers = rds->covers;
    s.ttl = rds->ttl;
    for (omu_result_t res = dns_rdataset_first(rds); res == OMU_R_SUCCESS;
         res = dns_rdataset_next(rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rdata);
        s.records.push_back(hex(rdata.data, rdata.length));
    }
    return s;
}

// Collects what a raw load hands over and every message.
struct collector {
    dns_rdatacallbacks_t cb;
    std::vector<rawset> sets;
    std::vector<std::string> errors;
    std::vector<unsigned int> trusts;
    std::vector<unsigned int> attributes;
    std::vector<omu_stdtime_t> resigns;
    omu_result_t fail_with = OMU_R_SUCCESS;
    std::mutex m;  // incremental loads call back on the task's thread

    collector() {
        dns_rdatacallbacks_init(&cb);
        cb.add = add;
        cb.error = error;
        cb.warn = error;
        cb.add_private = this;
        cb.error_private = this;
        cb.warn_private = this;
    }
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        collector *c = static_cast<collector *>(arg);
        std::lock_guard<std::mutex> g(c->m);
        c->sets.push_back(capture(owner, rds));
        c->trusts.push_back(rds->trust);
        c->attributes.push_back(rds->attributes);
        c->resigns.push_back(rds->resign);
        return c->fail_with;
    }
    __attribute__((format(printf, 2, 3))) static void error(dns_rdatacallbacks_t *cb,
                                                            const char *fmt, ...) {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        collector *c = static_cast<collector *>(cb->error_private);
        std::lock_guard<std::mutex> g(c->m);
        c->errors.push_back(buf);
    }
};

// Messages that went to the unexpected-error hook.
std::vector<std::string> &unexpected() {
    static std::vector<std::string> v;
    return v;
}
void catch_unexpected(const char *, int, const char *format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    unexpected().push_back(buf);
}

// A temporary file that is removed with the object.
struct tmpfile {
    std::string path;
    tmpfile() {
        char tmpl[] = "/tmp/master_raw_test.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    ~tmpfile() { unlink(path.c_str()); }
    void write(const bytes &b, size_t n) const {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (n > 0) {
            ASSERT_EQ(fwrite(b.data(), 1, n, f), n);
        }
        fclose(f);
    }
    void write(const bytes &b) const { write(b, b.size()); }
    bytes read() const {
        bytes b;
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        int ch;
        while ((ch = fgetc(f)) != EOF) b.push_back(static_cast<unsigned char>(ch));
        fclose(f);
        return b;
    }
};

omu_result_t set_name(dns_name_t *name, const char *text) {
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
}

struct names {
    dns_fixedname_t ftop;
    dns_name_t *top;
    explicit names(const char *zone = "example.") {
        top = dns_fixedname_initname(&ftop);
        EXPECT_EQ(set_name(top, zone), OMU_R_SUCCESS);
    }
};

omu_result_t load_raw(const std::string &path, collector &c, unsigned int options = 0,
                      omu_mem_t *m = nullptr) {
    names n;
    return dns_master_loadfile2(path.c_str(), n.top, n.top, dns_rdataclass_in, options, &c.cb,
                                m != nullptr ? m : mctx(), dns_masterformat_raw);
}

// Writes raw files with the raw writer, from rdatalists built in place.
struct rawwriter {
    FILE *f;
    omu_buffer_t buffer;
    explicit rawwriter(const std::string &path, unsigned int size = 64) {
        f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        omu_buffer_init(&buffer, omu_mem_get(mctx(), size), size);
        EXPECT_EQ(dns__master_dumprawheader(f, 1234567890), OMU_R_SUCCESS);
    }
    ~rawwriter() {
        if (f != nullptr) fclose(f);
        omu_mem_put(mctx(), buffer.base, buffer.length);
    }
    void close() {
        fclose(f);
        f = nullptr;
    }
    omu_result_t put(const rawset &s) {
        bytes owner;
        for (size_t i = 0; i < s.owner.size(); i += 2)
            owner.push_back(
                static_cast<unsigned char>(std::stoul(s.owner.substr(i, 2), nullptr, 16)));
        std::deque<bytes> data;
        std::deque<dns_rdata_t> rdatas;
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = static_cast<dns_rdataclass_t>(s.rdclass);
        list.type = static_cast<dns_rdatatype_t>(s.type);
        list.covers = static_cast<dns_rdatatype_t>(s.covers);
        list.ttl = s.ttl;
        for (const std::string &h : s.records) {
            bytes d;
            for (size_t i = 0; i < h.size(); i += 2)
                d.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
            data.push_back(d);
            rdatas.emplace_back();
            dns_rdata_t *rd = &rdatas.back();
            dns_rdata_init(rd);
            omu_region_t r = {data.back().data(), static_cast<unsigned int>(data.back().size())};
            dns_rdata_fromregion(rd, list.rdclass, list.type, &r);
            OMU_LIST_APPEND(list.rdata, rd, link);
        }
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
        dns_name_t name;
        dns_name_init(&name, nullptr);
        omu_region_t nr = {owner.data(), static_cast<unsigned int>(owner.size())};
        dns_name_fromregion(&name, &nr);
        omu_result_t result = dns__master_dumprawrdataset(mctx(), &name, &rds, &buffer, f);
        dns_rdataset_disassociate(&rds);
        return result;
    }
};

std::string wire_hex(const char *text) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    EXPECT_EQ(set_name(n, text), OMU_R_SUCCESS) << text;
    omu_region_t r;
    dns_name_toregion(n, &r);
    return hex(r.base, r.length);
}

rawset aset(const char *owner, const char *addr_hex, unsigned int ttl = 3600) {
    return rawset{wire_hex(owner), dns_rdataclass_in, dns_rdatatype_a, 0, ttl, {addr_hex}};
}

// Reads a text zone, writing every rdataset with the raw writer as the
// text reader hands it over, and remembering each.
struct text_to_raw {
    FILE *f;
    omu_buffer_t buffer;
    std::vector<rawset> sets;
    std::vector<size_t> boundaries;  // file offsets after the header and each set
    omu_result_t result;

    text_to_raw(const std::string &text, const std::string &path) {
        f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        omu_buffer_init(&buffer, omu_mem_get(mctx(), 16), 16);
        EXPECT_EQ(dns__master_dumprawheader(f, 0), OMU_R_SUCCESS);
        boundaries.push_back(DNS_RAWHEADER_SIZE);
        dns_rdatacallbacks_t cb;
        dns_rdatacallbacks_init(&cb);
        cb.add = add;
        cb.add_private = this;
        cb.error = quiet;
        cb.warn = quiet;
        names n;
        std::string copy = text;
        omu_buffer_t b;
        omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
        result = dns_master_loadbuffer(&b, n.top, n.top, dns_rdataclass_in, 0, &cb, mctx());
        fclose(f);
        omu_mem_put(mctx(), buffer.base, buffer.length);
    }
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        text_to_raw *t = static_cast<text_to_raw *>(arg);
        t->sets.push_back(capture(owner, rds));
        omu_result_t r = dns__master_dumprawrdataset(mctx(), owner, rds, &t->buffer, t->f);
        fflush(t->f);
        t->boundaries.push_back(static_cast<size_t>(ftell(t->f)));
        return r;
    }
    __attribute__((format(printf, 2, 3))) static void quiet(dns_rdatacallbacks_t *, const char *,
                                                            ...) {}
};

// Labels made of every byte value, 60 bytes per owner, as escapes.
std::string hostile_zone() {
    std::string text =
        "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 192.0.2.1\n";
    for (int start = 0; start < 256; start += 60) {
        std::string label;
        for (int v = start; v < start + 60 && v < 256; v++) {
            char e[8];
            snprintf(e, sizeof(e), "\\%03d", v);
            label += e;
        }
        std::string txt = "\"" + label + "\"";
        text += label + " 42 TXT " + txt + "\n";
        text += label + " 42 TXT \"second\"\n";
        text += "sub." + label + " 86400 AAAA 2001:db8::1\n";
    }
    // Case is kept, in owners and in data.
    text += "MiXeD.CaSe 60 CNAME Target.Example.\n";
    // The longest owner: 255 bytes in wire form.
    std::string longname;
    for (int i = 0; i < 3; i++) longname += std::string(63, 'a' + i) + ".";
    longname += std::string(61 - 8, 'z');  // with "example." the name is 255 bytes
    text += longname + " 10 MX 10 mail\n";
    text +=
        "sig 3600 RRSIG A 8 2 3600 20300101000000 20200101000000 12345 example. "
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
    text += "sig 3600 A 192.0.2.7\n";
    return text;
}

class RawTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mctx();
        unexpected().clear();
        omu_error_setunexpected(catch_unexpected);
    }
    void TearDown() override { omu_error_setunexpected(nullptr); }
};

TEST_F(RawTest, EmptyFileIsTheHeaderAloneAndLoadsNothing) {
    tmpfile t;
    { rawwriter w(t.path); }
    bytes b = t.read();
    EXPECT_EQ(b, (bytes{0, 0, 0, 2, 0, 0, 0, 0, 0x49, 0x96, 0x02, 0xd2}));
    collector c;
    EXPECT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
    EXPECT_TRUE(c.sets.empty());
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(RawTest, OneAddressRecordIsTwentyNineBytes) {
    tmpfile t;
    {
        rawwriter w(t.path);
        ASSERT_EQ(w.put(aset("a.", "c0000201")), OMU_R_SUCCESS);
    }
    bytes b = t.read();
    bytes expect = {0, 0, 0,    2,    0, 0, 0, 0, 0x49, 0x96, 0x02, 0xd2,  // header
                    0, 0, 0,    29,                                        // total
                    0, 1, 0,    1,    0, 0,                                // IN A, covers 0
                    0, 0, 0x0e, 0x10,                                      // TTL 3600
                    0, 0, 0,    1,                                         // one record
                    0, 3, 1,    'a',  0,                                   // owner
                    0, 4, 192,  0,    2, 1};
    EXPECT_EQ(b, expect);
    collector c;
    names n("a.");
    EXPECT_EQ(dns_master_loadfile2(t.path.c_str(), n.top, n.top, dns_rdataclass_in, 0, &c.cb,
                                   mctx(), dns_masterformat_raw),
              OMU_R_SUCCESS);
    ASSERT_EQ(c.sets.size(), 1u);
    EXPECT_EQ(c.sets[0], aset("a.", "c0000201"));
    EXPECT_EQ(c.trusts[0], dns_trust_ultimate);
}

TEST_F(RawTest, RoundTripKeepsEveryByteOfHostileNamesAndData) {
    tmpfile t;
    text_to_raw w(hostile_zone(), t.path);
    ASSERT_EQ(w.result, OMU_R_SUCCESS);
    ASSERT_GT(w.sets.size(), 15u);
    collector c;
    ASSERT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
    EXPECT_TRUE(c.errors.empty());
    ASSERT_EQ(c.sets.size(), w.sets.size());
    for (size_t i = 0; i < c.sets.size(); i++) EXPECT_EQ(c.sets[i], w.sets[i]) << "set " << i;

    // Every byte value occurs in the owners read back.
    bool seen[256] = {};
    for (const rawset &s : c.sets)
        for (size_t i = 0; i < s.owner.size(); i += 2)
            seen[std::stoul(s.owner.substr(i, 2), nullptr, 16)] = true;
    for (int v = 0; v < 256; v++) EXPECT_TRUE(seen[v]) << v;
}

TEST_F(RawTest, ResignOptionAppliesToSignaturesReadRaw) {
    tmpfile t;
    text_to_raw w(hostile_zone(), t.path);
    ASSERT_EQ(w.result, OMU_R_SUCCESS);
    collector c;
    names n;
    ASSERT_EQ(dns_master_loadfile3(t.path.c_str(), n.top, n.top, dns_rdataclass_in,
                                   DNS_MASTER_RESIGN, 3600, &c.cb, mctx(), dns_masterformat_raw),
              OMU_R_SUCCESS);
    size_t sigs = 0;
    for (size_t i = 0; i < c.sets.size(); i++) {
        bool sig = c.sets[i].type == dns_rdatatype_rrsig;
        EXPECT_EQ((c.attributes[i] & DNS_RDATASETATTR_RESIGN) != 0, sig) << i;
        if (!sig) continue;
        sigs++;
        // Expiry 20300101000000 is 1893456000; less the interval.
        EXPECT_EQ(c.resigns[i], 1893456000u - 3600u);
    }
    EXPECT_EQ(sigs, 1u);
}

// Cutting the file anywhere except between record sets is an error, and
// what was loaded before is exactly the complete sets in front of the
// cut: never a silent partial load, never a partial set.
TEST_F(RawTest, TruncationAtEveryOffsetIsAnErrorOrACompletePrefix) {
    tmpfile full;
    text_to_raw w(hostile_zone(), full.path);
    ASSERT_EQ(w.result, OMU_R_SUCCESS);
    bytes b = full.read();
    ASSERT_EQ(w.boundaries.back(), b.size());
    tmpfile cut;
    for (size_t len = 0; len < b.size(); len++) {
        cut.write(b, len);
        collector c;
        unexpected().clear();
        omu_result_t result = load_raw(cut.path, c);
        if (len < DNS_RAWHEADER_SIZE) {
            EXPECT_EQ(result, OMU_R_EOF) << len;
            ASSERT_EQ(unexpected().size(), 1u) << len;
            EXPECT_EQ(unexpected()[0], "omu_stdio_read failed: end of file");
            EXPECT_TRUE(c.sets.empty());
            continue;
        }
        size_t complete = 0;
        while (complete + 1 < w.boundaries.size() && w.boundaries[complete + 1] <= len) complete++;
        bool boundary = w.boundaries[complete] == len;
        ASSERT_EQ(c.sets.size(), complete) << len;
        for (size_t i = 0; i < complete; i++) EXPECT_EQ(c.sets[i], w.sets[i]) << len;
        if (boundary) {
            EXPECT_EQ(result, OMU_R_SUCCESS) << len;
            EXPECT_TRUE(c.errors.empty()) << len;
        } else {
            EXPECT_EQ(result, OMU_R_EOF) << len;
            ASSERT_EQ(c.errors.size(), 1u) << len;
            EXPECT_EQ(c.errors[0], "dns_master_load: end of file");
        }
    }
}

// The same through a pipe, where the file's size is not known in
// advance: the cut is found while reading.
TEST_F(RawTest, TruncationThroughAPipeIsAnError) {
    tmpfile full;
    {
        rawwriter w(full.path);
        ASSERT_EQ(w.put(aset("a.example.", "c0000201")), OMU_R_SUCCESS);
        ASSERT_EQ(w.put(rawset{wire_hex("t.example."), 1, 16, 0, 5, {"03616263", "0178"}}),
                  OMU_R_SUCCESS);
    }
    bytes b = full.read();
    // The set boundaries, from the total lengths.
    std::vector<size_t> boundaries = {DNS_RAWHEADER_SIZE};
    while (boundaries.back() < b.size()) {
        const unsigned char *p = b.data() + boundaries.back();
        boundaries.push_back(boundaries.back() + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) |
                                                  (size_t(p[2]) << 8) | p[3]));
    }
    ASSERT_EQ(boundaries.size(), 3u);
    ASSERT_EQ(boundaries.back(), b.size());
    for (size_t len = DNS_RAWHEADER_SIZE; len <= b.size(); len++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Far less than a pipe holds: the writer never blocks.
        ASSERT_EQ(static_cast<size_t>(::write(fds[1], b.data(), len)), len);
        ::close(fds[1]);
        collector c;
        std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
        omu_result_t result = load_raw(path, c);
        ::close(fds[0]);
        size_t complete = 0;
        while (complete + 1 < boundaries.size() && boundaries[complete + 1] <= len) complete++;
        EXPECT_EQ(c.sets.size(), complete) << len;
        if (boundaries[complete] == len)
            EXPECT_EQ(result, OMU_R_SUCCESS) << len;
        else
            EXPECT_EQ(result, OMU_R_EOF) << len;
    }
}

TEST_F(RawTest, HeaderErrors) {
    struct {
        bytes header;
        omu_result_t result;
        const char *error;
    } cases[] = {
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         OMU_R_NOTIMPLEMENTED,
         "dns_master_load: file format mismatch"},
        {{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0},
         OMU_R_NOTIMPLEMENTED,
         "dns_master_load: file format mismatch"},
        {{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
         OMU_R_NOTIMPLEMENTED,
         "dns_master_load: unsupported file format version"},
    };
    for (const auto &k : cases) {
        tmpfile t;
        t.write(k.header);
        collector c;
        EXPECT_EQ(load_raw(t.path, c), k.result);
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0], k.error);
    }
    collector c;
    EXPECT_EQ(load_raw("/nonexistent/raw.db", c), OMU_R_FILENOTFOUND);
    EXPECT_TRUE(unexpected().empty());
}

// A record set by hand: the fields given, the rest computed unless
// overridden.
struct setbytes {
    unsigned int rdclass = 1, type = 1, covers = 0, ttl = 60;
    long count = -1;  // -1: the number of records
    bytes owner = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    long ownerlen = -1;  // -1: owner.size()
    std::vector<bytes> records = {{192, 0, 2, 1}};
    long total = -1;  // -1: computed
    bytes trailer;    // extra bytes inside the set

    bytes build() const {
        bytes b;
        auto put16 = [&](unsigned int v) {
            b.push_back(static_cast<unsigned char>(v >> 8));
            b.push_back(static_cast<unsigned char>(v));
        };
        auto put32 = [&](uint32_t v) {
            put16(v >> 16);
            put16(v & 0xffff);
        };
        put32(0);
        put16(rdclass);
        put16(type);
        put16(covers);
        put32(ttl);
        put32(count < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(count));
        put16(ownerlen < 0 ? static_cast<unsigned int>(owner.size())
                           : static_cast<unsigned int>(ownerlen));
        b.insert(b.end(), owner.begin(), owner.end());
        for (const bytes &r : records) {
            put16(static_cast<unsigned int>(r.size()));
            b.insert(b.end(), r.begin(), r.end());
        }
        b.insert(b.end(), trailer.begin(), trailer.end());
        uint32_t t = total < 0 ? static_cast<uint32_t>(b.size()) : static_cast<uint32_t>(total);
        b[0] = static_cast<unsigned char>(t >> 24);
        b[1] = static_cast<unsigned char>(t >> 16);
        b[2] = static_cast<unsigned char>(t >> 8);
        b[3] = static_cast<unsigned char>(t);
        return b;
    }
};

bytes header() {
    return {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
}

bytes file_of(const std::vector<bytes> &sets) {
    bytes b = header();
    for (const bytes &s : sets) b.insert(b.end(), s.begin(), s.end());
    return b;
}

TEST_F(RawTest, MalformedRecordSetsAreRefused) {
    setbytes good;
    struct kase {
        const char *what;
        setbytes set;
        omu_result_t result;
    };
    std::vector<kase> cases;
    auto add = [&](const char *what, omu_result_t r, auto change) {
        setbytes s = good;
        change(s);
        cases.push_back({what, s, r});
    };
    add("total below 18", OMU_R_RANGE, [](setbytes &s) { s.total = 17; });
    add("count 0", OMU_R_RANGE, [](setbytes &s) {
        s.count = 0;
        s.records.clear();
    });
    add("owner length 256", OMU_R_RANGE, [](setbytes &s) { s.owner = bytes(256, 0); });
    add("owner length beyond the set", OMU_R_RANGE, [](setbytes &s) { s.ownerlen = 200; });
    add("owner with a compression pointer", OMU_R_RANGE, [](setbytes &s) {
        s.owner = {1, 'a', 0xc0, 0x0c};
    });
    add("owner not absolute", OMU_R_RANGE, [](setbytes &s) { s.owner = {1, 'a', 1, 'b'}; });
    add("owner with bytes after the root", OMU_R_RANGE, [](setbytes &s) {
        s.owner = {1, 'a', 0, 0};
    });
    add("owner label over 63", OMU_R_RANGE, [](setbytes &s) {
        s.owner = bytes(66, 'x');
        s.owner[0] = 64;
        s.owner[65] = 0;
    });
    add("empty owner", OMU_R_RANGE, [](setbytes &s) { s.owner.clear(); });
    add("data longer than the set", OMU_R_RANGE,
        [](setbytes &s) { s.total = 18 + 2 + 11 + 2 + 2; });
    add("bytes left over", OMU_R_RANGE, [](setbytes &s) { s.trailer = {0}; });
    add("count beyond the bytes present", OMU_R_RANGE, [](setbytes &s) { s.count = 0xffffffff; });
    add("count one beyond", OMU_R_RANGE, [](setbytes &s) { s.count = 2; });
    add("another class", DNS_R_BADCLASS, [](setbytes &s) { s.rdclass = 3; });
    add("covers on a plain type", OMU_R_RANGE, [](setbytes &s) { s.covers = 1; });
    add("an address of three bytes", OMU_R_UNEXPECTEDEND, [](setbytes &s) {
        s.records = {{192, 0, 2}};
    });
    add("an address of five bytes", DNS_R_EXTRADATA, [](setbytes &s) {
        s.records = {{192, 0, 2, 1, 9}};
    });
    add("a signature covering another type", OMU_R_RANGE, [](setbytes &s) {
        s.type = dns_rdatatype_rrsig;
        s.covers = dns_rdatatype_a;
        bytes sig = {0, 28, 8, 2, 0, 0, 0, 60, 0, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39, 0, 1, 2, 3};
        s.records = {sig};
    });
    add("a negative-cache record that is not a packed set", OMU_R_UNEXPECTEDEND, [](setbytes &s) {
        s.type = 0;
        s.records = {{0, 0, 6, 3, 0, 1}};  // one record announced, none there
    });
    add("a packed set with trust above 9", OMU_R_RANGE, [](setbytes &s) {
        s.type = 0;
        s.records = {{0, 0, 6, 10, 0, 0}};
    });

    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        tmpfile t;
        // A good set before the bad one is loaded; nothing after it is.
        t.write(file_of({good.build(), k.set.build(), good.build()}));
        collector c;
        // A small context: nothing may be allocated for a count or length
        // before it is checked.
        omu_mem_t *small = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &small), OMU_R_SUCCESS);
        omu_mem_setquota(small, 1 << 20);
        EXPECT_EQ(load_raw(t.path, c, 0, small), k.result);
        omu_mem_destroy(&small);
        EXPECT_EQ(c.sets.size(), 1u);
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0], std::string("dns_master_load: ") + omu_result_totext(k.result));
    }

    // The good forms of the special cases load.
    setbytes sig = good;
    sig.type = dns_rdatatype_rrsig;
    sig.covers = dns_rdatatype_a;
    sig.records = {{0, 1,    8,    2, 0,   0,   0,   60,  0,   0,   0,   1, 0, 0, 0,
                    0, 0x30, 0x39, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 1, 2, 3}};
    setbytes neg = good;
    neg.type = 0;
    neg.covers = dns_rdatatype_aaaa;
    neg.records = {{0, 0, 6, 3, 0, 0}};
    tmpfile t;
    t.write(file_of({sig.build(), neg.build()}));
    collector c;
    EXPECT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
    ASSERT_EQ(c.sets.size(), 2u);
    EXPECT_EQ(c.sets[0].covers, dns_rdatatype_a);
    EXPECT_EQ(c.sets[1].type, 0u);
    EXPECT_EQ(c.sets[1].covers, dns_rdatatype_aaaa);
}

// A set larger than the work buffer is read piecewise and reaches the add
// callback in parts, each its own rdataset of the same owner, class and
// type; records of the largest size make the reader commit before reading
// one that would not fit in the room left.
TEST_F(RawTest, LargeSetArrivesInPartsWithEveryRecord) {
    rawset big{wire_hex("big.example."), 1, 65280, 0, 77, {}};
    for (int i = 0; i < 5; i++) {
        std::string rec(65535 * 2, '0');
        char h[3];
        snprintf(h, sizeof(h), "%02x", i + 1);
        rec.replace(0, 2, h);
        rec.replace(rec.size() - 2, 2, h);
        big.records.push_back(rec);
    }
    for (int i = 0; i < 30; i++) big.records.push_back(std::string(2 * (i + 1), 'a'));
    tmpfile t;
    {
        rawwriter w(t.path);
        ASSERT_EQ(w.put(big), OMU_R_SUCCESS);
        ASSERT_EQ(w.put(aset("after.example.", "c0000202")), OMU_R_SUCCESS);
    }
    collector c;
    ASSERT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
    ASSERT_GE(c.sets.size(), 3u);
    std::vector<std::string> all;
    for (size_t i = 0; i + 1 < c.sets.size(); i++) {
        EXPECT_EQ(c.sets[i].owner, big.owner);
        EXPECT_EQ(c.sets[i].type, 65280u);
        EXPECT_EQ(c.sets[i].ttl, 77u);
        EXPECT_FALSE(c.sets[i].records.empty());
        all.insert(all.end(), c.sets[i].records.begin(), c.sets[i].records.end());
    }
    EXPECT_EQ(all, big.records);
    EXPECT_EQ(c.sets.back(), aset("after.example.", "c0000202"));
}

// Many small records in one large set: the record array is sized by what
// can be pending in the buffer, not by the count, so the load fits a
// memory context far smaller than one entry per record would need.
TEST_F(RawTest, RecordArrayIsBoundedByTheBuffer) {
    rawset many{wire_hex("many.example."), 1, 65280, 0, 1, {}};
    const unsigned int n = 70000;
    for (unsigned int i = 0; i < n; i++) many.records.push_back("5a");
    tmpfile t;
    {
        rawwriter w(t.path);
        ASSERT_EQ(w.put(many), OMU_R_SUCCESS);
    }
    const size_t quota = 131072 + 65535 + 40000 * sizeof(dns_rdata_t) + 65536;
    ASSERT_GT(n * sizeof(dns_rdata_t), quota);
    omu_mem_t *small = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &small), OMU_R_SUCCESS);
    omu_mem_setquota(small, quota);
    collector c;
    EXPECT_EQ(load_raw(t.path, c, 0, small), OMU_R_SUCCESS);
    size_t records = 0;
    for (const rawset &s : c.sets) records += s.records.size();
    EXPECT_EQ(records, n);
    EXPECT_GE(c.sets.size(), 2u);
    omu_mem_destroy(&small);
}

// A lying count or total in a set larger than the buffer is refused before
// anything is read or allocated for it.
TEST_F(RawTest, LargeSetClaimsAreCheckedBeforeReading) {
    setbytes s;
    s.type = 65280;
    s.records = {bytes(65535, 1), bytes(65535, 2), bytes(10, 3)};
    bytes good = s.build();
    struct {
        const char *what;
        long count;
        long total;
        size_t cut;  // bytes dropped from the end of the file
        omu_result_t result;
    } cases[] = {
        {"count beyond the bytes", 0x7fffffff, -1, 0, OMU_R_RANGE},
        {"total beyond the file", -1, static_cast<long>(good.size()) + 1, 0, OMU_R_EOF},
        {"file cut inside the set", -1, -1, 100, OMU_R_EOF},
        {"data shorter than the total", 2, -1, 0, OMU_R_RANGE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        setbytes x = s;
        x.count = k.count;
        x.total = k.total;
        bytes f = file_of({x.build()});
        f.resize(f.size() - k.cut);
        tmpfile t;
        t.write(f);
        collector c;
        omu_mem_t *small = nullptr;
        ASSERT_EQ(omu_mem_create(0, 0, &small), OMU_R_SUCCESS);
        omu_mem_setquota(small, 1 << 20);
        EXPECT_EQ(load_raw(t.path, c, 0, small), k.result);
        omu_mem_destroy(&small);
    }
}

TEST_F(RawTest, AddFailuresAndManyErrors) {
    tmpfile t;
    {
        rawwriter w(t.path);
        ASSERT_EQ(w.put(aset("a.example.", "c0000201")), OMU_R_SUCCESS);
        ASSERT_EQ(w.put(aset("b.example.", "c0000202")), OMU_R_SUCCESS);
    }
    collector c;
    c.fail_with = DNS_R_UNCHANGED;
    EXPECT_EQ(load_raw(t.path, c), DNS_R_UNCHANGED);
    EXPECT_EQ(c.sets.size(), 1u);
    ASSERT_EQ(c.errors.size(), 2u);
    EXPECT_EQ(c.errors[0], "dns_master_load: a.example: unchanged");
    EXPECT_EQ(c.errors[1], "dns_master_load: unchanged");

    collector m;
    m.fail_with = DNS_R_UNCHANGED;
    EXPECT_EQ(load_raw(t.path, m, DNS_MASTER_MANYERRORS), DNS_R_UNCHANGED);
    EXPECT_EQ(m.sets.size(), 2u);
}

// Runs an incremental raw load on a task and waits for done.
struct incload {
    omu_taskmgr_t *mgr = nullptr;
    omu_task_t *task = nullptr;
    std::mutex m;
    std::condition_variable cv;
    int done_calls = 0;
    omu_result_t result = OMU_R_SUCCESS;
    incload() {
        EXPECT_EQ(omu__taskmgr_create(mctx(), 1, 0, &mgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu__task_create(mgr, 0, &task), OMU_R_SUCCESS);
    }
    ~incload() {
        omu__task_detach(&task);
        omu__taskmgr_destroy(&mgr);
    }
    static void done(void *arg, omu_result_t r) {
        incload *l = static_cast<incload *>(arg);
        std::lock_guard<std::mutex> g(l->m);
        l->done_calls++;
        l->result = r;
        l->cv.notify_all();
    }
    omu_result_t run(const std::string &path, collector &c) {
        names n;
        dns_loadctx_t *lctx = nullptr;
        omu_result_t r =
            dns_master_loadfileinc2(path.c_str(), n.top, n.top, dns_rdataclass_in, 0, &c.cb, task,
                                    done, this, &lctx, mctx(), dns_masterformat_raw);
        if (r != DNS_R_CONTINUE) return r;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done_calls > 0; });
        g.unlock();
        dns_loadctx_detach(&lctx);
        return result;
    }
};

TEST_F(RawTest, IncrementalLoadReadsEverySetAndEndsOnce) {
    tmpfile t;
    std::vector<rawset> expect;
    {
        rawwriter w(t.path);
        for (int i = 0; i < 250; i++) {
            char owner[32], addr[16];
            snprintf(owner, sizeof(owner), "h%d.example.", i);
            snprintf(addr, sizeof(addr), "c00002%02x", i & 0xff);
            expect.push_back(aset(owner, addr));
            ASSERT_EQ(w.put(expect.back()), OMU_R_SUCCESS);
        }
    }
    incload l;
    collector c;
    EXPECT_EQ(l.run(t.path, c), OMU_R_SUCCESS);
    EXPECT_EQ(l.done_calls, 1);
    EXPECT_EQ(c.sets, expect);

    // A cut file ends the incremental load with the error, once.
    bytes b = t.read();
    b.resize(b.size() - 3);
    t.write(b);
    incload l2;
    collector c2;
    EXPECT_EQ(l2.run(t.path, c2), OMU_R_EOF);
    EXPECT_EQ(l2.done_calls, 1);
    EXPECT_EQ(c2.sets.size(), 249u);
}

// Sets of every size from a few bytes to a few kilobytes, so that many of
// them straddle the boundaries of what the reader reads ahead, load
// exactly as written, whole or in quanta; and a cut anywhere in the last
// set is still an error with every earlier set loaded.
TEST_F(RawTest, SetsAcrossReadAheadBoundariesLoadAsWritten) {
    tmpfile t;
    std::vector<rawset> expect;
    {
        rawwriter w(t.path);
        for (int i = 0; i < 400; i++) {
            char owner[32];
            snprintf(owner, sizeof(owner), "s%03d.example.", i);
            std::string data;
            for (int j = 0; j < (i * 37) % 700 + 1; j++) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", (i + j) & 0xff);
                data += h;
            }
            std::vector<std::string> records = {data};
            if (i % 3 == 0) records.push_back(data + "00");
            expect.push_back(rawset{wire_hex(owner), 1, 65280, 0, 60, records});
            ASSERT_EQ(w.put(expect.back()), OMU_R_SUCCESS);
        }
    }
    bytes b = t.read();
    ASSERT_GT(b.size(), 4u * 16384);
    {
        collector c;
        EXPECT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
        EXPECT_TRUE(c.errors.empty());
        EXPECT_EQ(c.sets, expect);
    }
    {
        incload l;
        collector c;
        EXPECT_EQ(l.run(t.path, c), OMU_R_SUCCESS);
        EXPECT_EQ(l.done_calls, 1);
        EXPECT_EQ(c.sets, expect);
    }
    for (size_t cut : {size_t{1}, size_t{5}, size_t{40}}) {
        SCOPED_TRACE(cut);
        tmpfile shorter;
        shorter.write(b, b.size() - cut);
        collector c;
        EXPECT_EQ(load_raw(shorter.path, c), OMU_R_EOF);
        EXPECT_EQ(c.sets.size(), expect.size() - 1);
        incload l;
        collector ci;
        EXPECT_EQ(l.run(shorter.path, ci), OMU_R_EOF);
        EXPECT_EQ(ci.sets.size(), expect.size() - 1);
    }
}

// The writer: a tiny work buffer grows until the set fits; the count
// written is what the iteration gave.
TEST_F(RawTest, WriterGrowsItsBuffer) {
    rawset s{wire_hex("grow.example."), 1, 65280, 0, 9, {std::string(2 * 3000, 'b'), "00"}};
    tmpfile t;
    {
        rawwriter w(t.path, 1);
        ASSERT_EQ(w.put(s), OMU_R_SUCCESS);
        EXPECT_GE(w.buffer.length, 3000u + 20u);
    }
    collector c;
    ASSERT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
    ASSERT_EQ(c.sets.size(), 1u);
    EXPECT_EQ(c.sets[0], s);
}

TEST_F(RawTest, WriteFailureIsReported) {
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_NE(dns__master_dumprawheader(f, 0), OMU_R_SUCCESS);
    ASSERT_FALSE(unexpected().empty());
    EXPECT_EQ(unexpected().back().rfind("raw master file write failed: ", 0), 0u)
        << unexpected().back();
    fclose(f);
}

// The node writer over a stand-in iterator: negative-cache entries only
// with the style's negative-cache flag.
struct fakeiter {
    dns_rdatasetiter_t common;
    std::vector<dns_rdataset_t *> sets;
    size_t pos = 0;
};
omu_result_t fi_first(dns_rdatasetiter_t *it) {
    fakeiter *f = reinterpret_cast<fakeiter *>(it);
    f->pos = 0;
    return f->sets.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
omu_result_t fi_next(dns_rdatasetiter_t *it) {
    fakeiter *f = reinterpret_cast<fakeiter *>(it);
    return ++f->pos < f->sets.size() ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
void fi_current(dns_rdatasetiter_t *it, dns_rdataset_t *rds) {
    fakeiter *f = reinterpret_cast<fakeiter *>(it);
    dns_rdataset_clone(f->sets[f->pos], rds);
}
void fi_destroy(dns_rdatasetiter_t **) {}
dns_rdatasetitermethods_t fi_methods = {fi_destroy, fi_first, fi_next, fi_current};

TEST_F(RawTest, NodeWriterSkipsNegativeEntriesUnlessAsked) {
    unsigned char a[] = {192, 0, 2, 1};
    unsigned char neg[] = {0, 0, 6, 3, 0, 0};
    dns_rdata_t ra = DNS_RDATA_INIT, rn = DNS_RDATA_INIT;
    omu_region_t r1 = {a, sizeof(a)}, r2 = {neg, sizeof(neg)};
    dns_rdata_fromregion(&ra, 1, dns_rdatatype_a, &r1);
    dns_rdata_fromregion(&rn, 1, 0, &r2);
    dns_rdatalist_t la, ln;
    dns_rdatalist_init(&la);
    dns_rdatalist_init(&ln);
    la.rdclass = ln.rdclass = 1;
    la.type = dns_rdatatype_a;
    ln.type = 0;
    ln.covers = dns_rdatatype_mx;
    OMU_LIST_APPEND(la.rdata, &ra, link);
    OMU_LIST_APPEND(ln.rdata, &rn, link);
    dns_rdataset_t sa, sn;
    dns_rdataset_init(&sa);
    dns_rdataset_init(&sn);
    ASSERT_EQ(dns_rdatalist_tordataset(&la, &sa), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdatalist_tordataset(&ln, &sn), OMU_R_SUCCESS);
    fakeiter it;
    memset(static_cast<void *>(&it.common), 0, sizeof(it.common));
    it.common.magic = DNS_RDATASETITER_MAGIC;
    it.common.methods = &fi_methods;
    it.sets = {&sn, &sa};
    dns_fixedname_t fn;
    dns_name_t *owner = dns_fixedname_initname(&fn);
    ASSERT_EQ(set_name(owner, "n.example."), OMU_R_SUCCESS);

    for (bool negcache : {false, true}) {
        tmpfile t;
        FILE *f = fopen(t.path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dns__master_dumprawheader(f, 0), OMU_R_SUCCESS);
        dns_totext_ctx_t ctx;
        memset(static_cast<void *>(&ctx), 0, sizeof(ctx));
        ctx.style.flags = negcache ? DNS_MASTERSTYLE_NEGCACHE : 0;
        omu_buffer_t buffer;
        omu_buffer_init(&buffer, omu_mem_get(mctx(), 64), 64);
        EXPECT_EQ(dns__master_dumprawnode(mctx(), owner, &it.common, &ctx, &buffer, f),
                  OMU_R_SUCCESS);
        omu_mem_put(mctx(), buffer.base, buffer.length);
        fclose(f);
        collector c;
        ASSERT_EQ(load_raw(t.path, c), OMU_R_SUCCESS);
        ASSERT_EQ(c.sets.size(), negcache ? 2u : 1u);
        EXPECT_EQ(c.sets.back().type, dns_rdatatype_a);
        if (negcache) {
            EXPECT_EQ(c.sets[0].type, 0u);
            EXPECT_EQ(c.sets[0].covers, dns_rdatatype_mx);
        }
    }
    dns_rdataset_disassociate(&sa);
    dns_rdataset_disassociate(&sn);
}

// Through databases: a text zone loaded into a zone database, written raw
// by the zone dumper and by the node writer over the same database (the
// same bytes after the header), loaded raw into a second database, gives
// the same text dump.
TEST_F(RawTest, DatabaseRoundTripThroughTheDumper) {
    tmpfile text, raw, mine, back;
    {
        FILE *f = fopen(text.path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string z = hostile_zone();
        fwrite(z.data(), 1, z.size(), f);
        fclose(f);
    }
    names n;
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx(), "rbt", n.top, dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, text.path.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db, nullptr, raw.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);

    // The node writer over the same version.
    {
        dns_dbversion_t *version = nullptr;
        dns_db_currentversion(db, &version);
        dns_dbiterator_t *it = nullptr;
        ASSERT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
        FILE *f = fopen(mine.path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dns__master_dumprawheader(f, 0), OMU_R_SUCCESS);
        omu_buffer_t buffer;
        omu_buffer_init(&buffer, omu_mem_get(mctx(), 64), 64);
        dns_totext_ctx_t ctx;
        memset(static_cast<void *>(&ctx), 0, sizeof(ctx));
        for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
             r = dns_dbiterator_next(it)) {
            dns_fixedname_t fn;
            dns_name_t *name = dns_fixedname_initname(&fn);
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
            ASSERT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
            dns_rdatasetiter_t *rit = nullptr;
            ASSERT_EQ(dns_db_allrdatasets(db, node, version, 0, &rit), OMU_R_SUCCESS);
            EXPECT_EQ(dns__master_dumprawnode(mctx(), name, rit, &ctx, &buffer, f), OMU_R_SUCCESS);
            dns_rdatasetiter_destroy(&rit);
            dns_db_detachnode(db, &node);
        }
        omu_mem_put(mctx(), buffer.base, buffer.length);
        fclose(f);
        dns_dbiterator_destroy(&it);
        dns_db_closeversion(db, &version, omu_boolean_false);
    }
    bytes a = raw.read(), b = mine.read();
    ASSERT_GT(a.size(), DNS_RAWHEADER_SIZE);
    EXPECT_EQ(bytes(a.begin() + DNS_RAWHEADER_SIZE, a.end()),
              bytes(b.begin() + DNS_RAWHEADER_SIZE, b.end()));

    dns_db_t *db2 = nullptr;
    ASSERT_EQ(dns_db_create(mctx(), "rbt", n.top, dns_dbtype_zone, 1, 0, nullptr, &db2),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load2(db2, raw.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db2, nullptr, back.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    // The second database, loaded in another order, writes the same sets
    // in the same order.
    collector ca, cc;
    ASSERT_EQ(load_raw(raw.path, ca), OMU_R_SUCCESS);
    ASSERT_EQ(load_raw(back.path, cc), OMU_R_SUCCESS);
    EXPECT_EQ(ca.sets.size(), 17u);
    EXPECT_EQ(ca.sets, cc.sets);
    dns_db_detach(&db2);
    dns_db_detach(&db);
}

// A zone database keeps the order its records were loaded in, and a raw
// dump and reload must keep it too: the records of each set in load order
// (here neither canonical nor its reverse), and the sets of a node in a
// fixed order whatever order the database holds them in, so that a second
// cycle writes the same file and the text dump of the reload is the
// original's.
TEST_F(RawTest, RawReloadKeepsRecordOrder) {
    const std::string zone =
        "$TTL 300\n"
        "@ SOA ns hostmaster 1 3600 600 86400 300\n"
        "@ NS ns\n"
        "@ MX 10 mx\n"
        "ns A 192.0.2.1\n"
        "x TXT \"zz\"\nx TXT \"aa\"\nx TXT \"mm\"\n"
        "x A 192.0.2.9\nx A 192.0.2.2\nx A 192.0.2.5\nx A 192.0.2.7\n"
        "x AAAA 2001:db8::2\nx AAAA 2001:db8::1\n";
    tmpfile text, text1, raw1, raw2, text2;
    {
        FILE *f = fopen(text.path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(zone.data(), 1, zone.size(), f);
        fclose(f);
    }
    names n;
    dns_db_t *db1 = nullptr, *db2 = nullptr;
    ASSERT_EQ(dns_db_create(mctx(), "rbt", n.top, dns_dbtype_zone, 1, 0, nullptr, &db1),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db1, text.path.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db1, nullptr, text1.path.c_str(), dns_masterformat_text),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db1, nullptr, raw1.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx(), "rbt", n.top, dns_dbtype_zone, 1, 0, nullptr, &db2),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_load2(db2, raw1.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db2, nullptr, raw2.path.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_dump2(db2, nullptr, text2.path.c_str(), dns_masterformat_text),
              OMU_R_SUCCESS);
    dns_db_detach(&db2);
    dns_db_detach(&db1);

    // The file itself carries the records in load order.
    collector c;
    ASSERT_EQ(load_raw(raw1.path, c), OMU_R_SUCCESS);
    auto records = [&](unsigned int type) {
        for (const rawset &s : c.sets)
            if (s.owner == "0178076578616d706c6500" && s.type == type) return s.records;
        return std::vector<std::string>{};
    };
    EXPECT_EQ(records(dns_rdatatype_a),
              (std::vector<std::string>{"c0000209", "c0000202", "c0000205", "c0000207"}));
    EXPECT_EQ(records(16), (std::vector<std::string>{"027a7a", "026161", "026d6d"}));
    EXPECT_EQ(records(28), (std::vector<std::string>{"20010db8000000000000000000000002",
                                                     "20010db8000000000000000000000001"}));

    // The second cycle writes the same bytes; only the dump time in the
    // header (bytes 8 to 11) may differ.
    bytes a = raw1.read(), b = raw2.read();
    ASSERT_GT(a.size(), DNS_RAWHEADER_SIZE);
    ASSERT_EQ(a.size(), b.size());
    std::fill(a.begin() + 8, a.begin() + 12, 0);
    std::fill(b.begin() + 8, b.begin() + 12, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(text2.read(), text1.read());
}

}  // namespace

namespace {

// The library's log, written to a file this suite reads back. The DNS
// categories bind to one context for the life of the process, so it is
// made once.
LogFile &rawlog() {
    static LogFile *log = [] {
        auto *l = new LogFile;
        l->open(mctx(), OMU_LOG_INFO, OMU_LOG_PRINTLEVEL);
        return l;
    }();
    return *log;
}

// Record data whose type's reader ends before its stated length, or needs
// more than it, is refused with a result, whether the set sits in the
// work buffer or is read piece by piece; the set before it is loaded, and
// the log names the file and where the refused set starts.
TEST_F(RawTest, RecordDataMustFillItsStatedLengthExactly) {
    ASSERT_NE(rawlog().stream, nullptr);
    dns_log_setcontext(rawlog().lctx);
    struct kase {
        const char *what;
        unsigned int type;
        bytes data;   // the bad record
        bytes valid;  // a good record of the type, to fill a large set
        omu_result_t result;
    };
    const bytes soa = {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};
    const kase cases[] = {
        {"A of 3 bytes", dns_rdatatype_a, {192, 0, 2}, {192, 0, 2, 1}, OMU_R_UNEXPECTEDEND},
        {"A of 5 bytes", dns_rdatatype_a, {192, 0, 2, 1, 0}, {192, 0, 2, 1}, DNS_R_EXTRADATA},
        {"AAAA of 15 bytes", dns_rdatatype_aaaa, bytes(15, 1), bytes(16, 1),
         OMU_R_UNEXPECTEDEND},
        {"AAAA of 17 bytes", dns_rdatatype_aaaa, bytes(17, 1), bytes(16, 1), DNS_R_EXTRADATA},
        {"NS with a byte after its name", dns_rdatatype_ns, {2, 'n', 's', 0, 0},
         {2, 'n', 's', 0}, DNS_R_EXTRADATA},
        {"MX whose name does not end", dns_rdatatype_mx, {0, 10, 2, 'm', 'x'},
         {0, 10, 2, 'm', 'x', 0}, OMU_R_UNEXPECTEDEND},
        {"MX without its name", dns_rdatatype_mx, {0, 10}, {0, 10, 0}, OMU_R_UNEXPECTEDEND},
        {"SOA one byte short", dns_rdatatype_soa, bytes(soa.begin(), soa.end() - 1), soa,
         OMU_R_UNEXPECTEDEND},
        {"SOA one byte long", dns_rdatatype_soa,
         [&] {
             bytes b = soa;
             b.push_back(0);
             return b;
         }(),
         soa, DNS_R_EXTRADATA},
        {"TXT string running past the record", dns_rdatatype_txt, {5, 'a', 'b'},
         {2, 'a', 'b'}, OMU_R_UNEXPECTEDEND},
    };
    setbytes good;
    const size_t goodsize = good.build().size();
    for (bool large : {false, true}) {
        for (const kase &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (large ? ", read in pieces" : ", in the buffer"));
            setbytes bad = good;
            bad.type = k.type;
            bad.records = {k.data};
            // A set larger than the work buffer is read piece by piece;
            // the bad record comes first, so nothing of the set is
            // committed before it.
            if (large) {
                bad.records.insert(bad.records.end(), 131072 / (k.valid.size() + 2) + 1, k.valid);
                ASSERT_GT(bad.build().size(), 131072u);
            }
            tmpfile t;
            t.write(file_of({good.build(), bad.build(), good.build()}));
            collector c;
            long start = rawlog().end();
            EXPECT_EQ(load_raw(t.path, c), k.result);
            EXPECT_EQ(c.sets.size(), 1u);
            ASSERT_EQ(c.errors.size(), 1u);
            EXPECT_EQ(c.errors[0], std::string("dns_master_load: ") + omu_result_totext(k.result));
            EXPECT_EQ(rawlog().since(start), "error: " + t.path + ": raw record set at offset " +
                                                 std::to_string(12 + goodsize) +
                                                 " refused: " + omu_result_totext(k.result) + "\n");

            // The same set with the good record in place of the bad one
            // loads whole.
            bad.records[0] = k.valid;
            t.write(file_of({good.build(), bad.build(), good.build()}));
            collector ok;
            EXPECT_EQ(load_raw(t.path, ok), OMU_R_SUCCESS);
            EXPECT_TRUE(ok.errors.empty());
        }
    }
    dns_log_setcontext(nullptr);
}

// The records of the commonest types are accepted where they lie, without
// the type's wire reader; what that path accepts and refuses must be what
// the wire reader (read without decompression, taking and giving back the
// stated length exactly) accepts and refuses, in the zone's class and in
// another, with the same result.
omu_result_t wire_verdict(dns_rdataclass_t rdclass, dns_rdatatype_t type, const bytes &data) {
    unsigned char in[300] = {0};
    std::copy(data.begin(), data.end(), in);
    omu_buffer_t source;
    omu_buffer_init(&source, in, static_cast<unsigned int>(data.size()));
    omu_buffer_add(&source, static_cast<unsigned int>(data.size()));
    omu_buffer_setactive(&source, static_cast<unsigned int>(data.size()));
    std::vector<unsigned char> out(65535);
    omu_buffer_t target;
    omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    omu_result_t result = dns_rdata_fromwire(nullptr, rdclass, type, &source, &dctx, 0, &target);
    dns_decompress_invalidate(&dctx);
    if (result != OMU_R_SUCCESS) return result;
    if (omu_buffer_remaininglength(&source) != 0) return DNS_R_EXTRADATA;
    if (target.used != data.size()) return DNS_R_FORMERR;
    return OMU_R_SUCCESS;
}

TEST_F(RawTest, RecordsCheckedInPlaceAgreeWithTheWireReader) {
    auto label = [](unsigned int n, bytes b = {}) {
        bytes l(n + 1, 'x');
        l[0] = static_cast<unsigned char>(n);
        b.insert(b.begin(), l.begin(), l.end());
        return b;
    };
    // A name of `total` bytes: labels of 63, then one to make up the rest.
    auto longname = [&](unsigned int total) {
        bytes b = {0};
        while (b.size() + 64 <= total) b = label(63, b);
        if (b.size() < total) b = label(total - static_cast<unsigned int>(b.size()) - 1, b);
        return b;
    };
    const bytes ns = {2, 'n', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<bytes> wirenames = {
        {0},
        ns,
        label(63, {0}),
        {64, 'x', 0},           // a label type of its own
        {0x41, 0},              // an extended label
        {0xc0, 0x0c},           // a pointer
        {1, 'a', 0xc0, 0x0c},   // a pointer after a label
        {2, 'n', 's'},          // no root label
        {2, 'n', 's', 0, 0},    // a byte after the root
        {},
        longname(255),
        longname(256),
        cat(longname(255), {0}),
    };
    struct kase {
        dns_rdatatype_t type;
        bytes data;
    };
    std::vector<kase> cases;
    for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa})
        for (size_t n : {0, 3, 4, 5, 15, 16, 17}) cases.push_back({t, bytes(n, 7)});
    cases.push_back({dns_rdatatype_a, ns});  // the form of another class
    for (dns_rdatatype_t t : {dns_rdatatype_ns, dns_rdatatype_cname, dns_rdatatype_ptr})
        for (const bytes &n : wirenames) cases.push_back({t, n});
    for (const bytes &n : wirenames) cases.push_back({dns_rdatatype_mx, cat({0, 10}, n)});
    cases.push_back({dns_rdatatype_mx, {0}});
    cases.push_back({dns_rdatatype_mx, {0, 10}});
    const std::vector<bytes> txts = {{0},       {2, 'a', 'b'}, {2, 'a', 'b', 1, 'c'},
                                     {},        {5, 'a', 'b'}, {2, 'a', 'b', 3, 'c'},
                                     {0, 0, 0}, bytes(256, 255)};
    for (const bytes &t : txts) cases.push_back({dns_rdatatype_txt, t});

    unsigned int accepted = 0, refused = 0;
    for (dns_rdataclass_t rdclass : {dns_rdataclass_in, dns_rdataclass_t(3)}) {
        for (const kase &k : cases) {
            SCOPED_TRACE("class " + std::to_string(rdclass) + " type " + std::to_string(k.type) +
                         " data " + hex(k.data.data(), k.data.size()));
            const omu_result_t want = wire_verdict(rdclass, k.type, k.data);
            setbytes set;
            set.rdclass = rdclass;
            set.type = k.type;
            set.records = {k.data};
            tmpfile t;
            t.write(file_of({set.build()}));
            collector c;
            names zone;
            EXPECT_EQ(dns_master_loadfile2(t.path.c_str(), zone.top, zone.top, rdclass, 0, &c.cb, mctx(),
                                           dns_masterformat_raw),
                      want);
            if (want == OMU_R_SUCCESS) {
                accepted++;
                ASSERT_EQ(c.sets.size(), 1u);
                EXPECT_EQ(c.sets[0].records,
                          std::vector<std::string>{hex(k.data.data(), k.data.size())});
            } else {
                refused++;
                EXPECT_TRUE(c.sets.empty());
            }
        }
    }
    // Both verdicts are exercised for every type.
    EXPECT_GT(accepted, 20u);
    EXPECT_GT(refused, 40u);
}

}  // namespace
