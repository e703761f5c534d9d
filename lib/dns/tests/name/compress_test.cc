// Tests of the name wire reader and writer and of the compression and
// decompression contexts: pointers in every direction, label and name
// limits, case handling, the hashed table and its rollback.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include "name/name_p.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// The wire form of a plain dotted name ("host.example."; "." is the root).
bytes wire(const std::string &text) {
    bytes out;
    if (text == ".") return {0};
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), text.begin() + start, text.begin() + dot);
        start = dot + 1;
    }
    if (!text.empty() && text.back() == '.') out.push_back(0);
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}
std::string hex(const bytes &b) {
    return hex(b.data(), b.size());
}

// What a search of the table for `name` answers: whether it found a
// suffix, its offset and the labels left in front of it, as one text.
std::string globalsearch(dns_compress_t *cctx, const dns_name_t *name) {
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    omu_uint16_t at = 0;
    bool hit = dns_compress_findglobal(cctx, name, &prefix, &at);
    return std::to_string(hit) + " " + std::to_string(hit ? at : 0) + " " +
           std::to_string(hit ? prefix.labels : 0);
}

// A name over its own copy of some wire bytes, with an offsets table.
struct testname {
    bytes data;
    dns_offsets_t offsets;
    dns_name_t name;
    explicit testname(const bytes &b, bool with_offsets = true) : data(b) {
        dns_name_init(&name, with_offsets ? offsets : nullptr);
        omu_region_t r{data.data(), static_cast<uint32_t>(data.size())};
        dns_name_fromregion(&name, &r);
    }
    explicit testname(const std::string &text, bool with_offsets = true)
        : testname(wire(text), with_offsets) {}
    testname(const testname &) = delete;
    testname &operator=(const testname &) = delete;
};

class CompressTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        dns_result_register();
    }
    void TearDown() override { omu_mem_detach(&mctx); }
    omu_mem_t *mctx = nullptr;
};

// A message being rendered: a buffer over a large area and a compression
// context with global pointers allowed.
struct renderer {
    uint8_t area[70000];
    omu_buffer_t buf;
    dns_compress_t cctx;
    explicit renderer(omu_mem_t *mctx) {
        omu__buffer_init(&buf, area, sizeof(area));
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    }
    ~renderer() { dns_compress_invalidate(&cctx); }
    // Pads with filler bytes up to offset.
    void padto(unsigned int offset) {
        ASSERT_LE(buf.used, offset);
        while (buf.used < offset) omu__buffer_putuint8(&buf, 0xee);
    }
    // Writes a name and returns the bytes it took.
    bytes put(const dns_name_t *name) {
        unsigned int before = buf.used;
        EXPECT_EQ(dns_name_towire(name, &cctx, &buf), OMU_R_SUCCESS);
        return bytes(area + before, area + buf.used);
    }
    bytes put(const std::string &text) {
        // The context refers to the name's bytes: keep them alive.
        keep.emplace_back(new testname(text));
        return put(&keep.back()->name);
    }
    std::vector<std::unique_ptr<testname>> keep;
};

// The outcome of one read.
struct readout {
    omu_result_t result;
    bytes name;             // the uncompressed name on success
    unsigned int consumed;  // how far source's current offset moved
    unsigned int labels;
};

readout readname(const bytes &msg, unsigned int start, dns_decompresstype_t kind,
                 unsigned int methods, unsigned int options = 0, unsigned int room = 512,
                 unsigned int active = ~0u) {
    omu_buffer_t source;
    bytes m = msg;
    omu__buffer_init(&source, m.data(), static_cast<unsigned int>(m.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(m.size()));
    omu__buffer_forward(&source, start);
    omu__buffer_setactive(&source, active == ~0u ? source.used - start : active - start);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, kind);
    dns_decompress_setmethods(&dctx, methods);
    std::vector<uint8_t> out(room + 1, 0);
    omu_buffer_t target;
    omu__buffer_init(&target, out.data(), room);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    readout r;
    r.result = dns_name_fromwire(name, &source, &dctx, options, &target);
    r.consumed = source.current - start;
    r.labels = name->labels;
    if (r.result == OMU_R_SUCCESS) {
        r.name.assign(name->ndata, name->ndata + name->length);
        EXPECT_EQ(target.used, name->length);
        EXPECT_TRUE(dns_name_isabsolute(name));
        // The offsets table describes the labels read.
        unsigned int off = 0;
        for (unsigned int i = 0; i < name->labels; i++) {
            EXPECT_EQ(fixed.offsets[i], off) << "label " << i;
            off += name->ndata[off] + 1;
        }
        EXPECT_EQ(off, name->length);
    } else {
        // A failed read leaves the name empty and neither buffer moved.
        EXPECT_EQ(name->length, 0u);
        EXPECT_EQ(name->labels, 0u);
        EXPECT_EQ(name->ndata, nullptr);
        EXPECT_FALSE(dns_name_isabsolute(name));
        EXPECT_EQ(target.used, 0u);
    }
    dns_decompress_invalidate(&dctx);
    return r;
}

// RFC 1035 section 4.1.4: F.ISI.ARPA at offset 20, FOO.F.ISI.ARPA at 40,
// ARPA at 64 and the root at 92, written and read back byte for byte.
TEST_F(CompressTest, Rfc1035Example) {
    renderer w(mctx);
    w.padto(20);
    EXPECT_EQ(hex(w.put("F.ISI.ARPA.")), hex(wire("F.ISI.ARPA.")));
    w.padto(40);
    EXPECT_EQ(hex(w.put("FOO.F.ISI.ARPA.")), "03464f4fc014");  // 3 FOO, pointer to 20
    w.padto(64);
    EXPECT_EQ(hex(w.put("ARPA.")), "c01a");  // pointer to 26
    w.padto(92);
    EXPECT_EQ(hex(w.put(".")), "00");  // the root is never a pointer

    bytes msg(w.area, w.area + w.buf.used);
    struct {
        unsigned int at;
        const char *name;
        unsigned int consumed;
    } reads[] = {
        {20, "F.ISI.ARPA.", 12}, {40, "FOO.F.ISI.ARPA.", 6}, {64, "ARPA.", 2}, {92, ".", 1}};
    for (const auto &c : reads) {
        readout r = readname(msg, c.at, DNS_DECOMPRESS_ANY, DNS_COMPRESS_GLOBAL14);
        ASSERT_EQ(r.result, OMU_R_SUCCESS) << c.name;
        EXPECT_EQ(hex(r.name), hex(wire(c.name))) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
    }
}

TEST_F(CompressTest, WriterPointsAtLongestSuffix) {
    renderer w(mctx);
    w.padto(12);
    EXPECT_EQ(hex(w.put("example.")), hex(wire("example.")));
    w.padto(40);
    EXPECT_EQ(hex(w.put("host.example.")), "04686f7374c00c");
    EXPECT_EQ(hex(w.put("host.example.")), "c028");
    // A longer name sharing only the suffix gets the longest recorded one.
    EXPECT_EQ(hex(w.put("a.host.example.")), "0161c028");
    // A name with nothing in common is written whole.
    EXPECT_EQ(hex(w.put("org.")), hex(wire("org.")));
    // The new part of a compressed name is recorded where it was written
    // (49 = 0x31).
    EXPECT_EQ(hex(w.put("a.host.example.")), "c031");
}

TEST_F(CompressTest, NoPointerToBareRoot) {
    renderer w(mctx);
    w.padto(12);
    EXPECT_EQ(hex(w.put(".")), "00");
    EXPECT_EQ(hex(w.put("com.")), "03636f6d00");
    EXPECT_EQ(hex(w.put(".")), "00");
    EXPECT_EQ(hex(w.put("com.")), "c00d");
}

// Case: without the case-sensitive flag a differently cased name points at
// the first spelling (its own case is lost on the wire); with it, every
// name keeps its own case.
TEST_F(CompressTest, CaseSensitiveFlag) {
    for (bool sensitive : {false, true}) {
        renderer w(mctx);
        dns_compress_setsensitive(&w.cctx, sensitive ? omu_boolean_true : omu_boolean_false);
        EXPECT_EQ(dns_compress_getsensitive(&w.cctx), sensitive ? 1 : 0);
        // The method bit and the flag are independent.
        EXPECT_EQ(dns_compress_getmethods(&w.cctx), unsigned{DNS_COMPRESS_GLOBAL14});
        w.padto(12);
        w.put("example.");
        bytes second = w.put("Example.");
        bytes third = w.put("www.EXAMPLE.");
        if (sensitive) {
            EXPECT_EQ(hex(second), hex(wire("Example.")));
            EXPECT_EQ(hex(third), hex(wire("www.EXAMPLE.")));
        } else {
            EXPECT_EQ(hex(second), "c00c");
            EXPECT_EQ(hex(third), "03777777c00c");
        }
        // The same spelling always compresses.
        EXPECT_EQ(hex(w.put("example.")), "c00c");
    }
}

// Only A-Z fold: a label whose letter has its top bit set (0xC1-0xDA) is
// no spelling of the one with the plain capital, nor of 0xE1-0xFA, at any
// label length, so no pointer joins them; the other letters' case still
// does not count.
TEST_F(CompressTest, OnlyAsciiCapitalsFold) {
    for (unsigned int n : {1u, 4u, 7u, 8u, 9u, 16u, 17u}) {
        SCOPED_TRACE(testing::Message() << "label of " << n);
        std::string high(n, 'a');
        for (unsigned int i = 0; i < n; i++) high[i] = static_cast<char>('a' + (i * 5 + n) % 26);
        high[n - 1] = static_cast<char>(toupper(static_cast<unsigned char>(high[n - 1])) | 0x80);
        renderer w(mctx);
        w.padto(12);
        w.put(high + ".example.");
        const uint8_t example = static_cast<uint8_t>(12 + n + 1);
        // The label written whole, then a pointer to "example.".
        auto alone = [&](const std::string &label) {
            bytes b = wire(label + ".");
            b.back() = 0xc0;
            b.push_back(example);
            return hex(b);
        };
        std::string small = high, plain = high, upper = high;
        small[n - 1] = static_cast<char>(static_cast<unsigned char>(high[n - 1]) + 0x20);
        plain[n - 1] = static_cast<char>(static_cast<unsigned char>(high[n - 1]) & 0x7f);
        for (unsigned int i = 0; i + 1 < n; i++)
            upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
        EXPECT_EQ(hex(w.put(small + ".example.")), alone(small));
        EXPECT_EQ(hex(w.put(plain + ".example.")), alone(plain));
        EXPECT_EQ(hex(w.put(upper + ".EXAMPLE.")), "c00c");
    }
}

TEST_F(CompressTest, MethodsAndNoCompressAttribute) {
    renderer w(mctx);
    w.padto(12);
    // Without the method, names are written whole but still recorded.
    dns_compress_setmethods(&w.cctx, DNS_COMPRESS_NONE);
    EXPECT_EQ(dns_compress_getmethods(&w.cctx), 0u);
    w.put("example.");
    EXPECT_EQ(hex(w.put("example.")), hex(wire("example.")));
    dns_compress_setmethods(&w.cctx, DNS_COMPRESS_ALL);
    // The newest copy (at 21) is found first.
    EXPECT_EQ(hex(w.put("www.example.")), "03777777c015");

    // A name marked no-compression is written whole and still recorded.
    testname nc("mail.example.");
    nc.name.attributes |= DNS_NAMEATTR_NOCOMPRESS;
    unsigned int at = w.buf.used;
    EXPECT_EQ(hex(w.put(&nc.name)), hex(wire("mail.example.")));
    bytes p = w.put("mail.example.");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ((p[0] & 0x3f) * 256u + p[1], at);
}

// An entry can only be pointed at below 0x4000: a name written there is
// not recorded, but may itself point at earlier names.
TEST_F(CompressTest, OffsetLimit) {
    renderer w(mctx);
    w.padto(12);
    w.put("example.");
    // Written 5 bytes below the limit, pointing at example. at 12; its
    // new suffixes begin at 0x3ffb and 0x3ffd.
    w.padto(0x4000 - 5);
    EXPECT_EQ(hex(w.put("a.b.example.")), "01610162c00c");
    w.padto(0x4010);
    EXPECT_EQ(hex(w.put("x.y.z.")), hex(wire("x.y.z.")));
    EXPECT_EQ(hex(w.put("x.y.z.")), hex(wire("x.y.z.")));
    unsigned int count = w.cctx.count;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(hex(w.put("a.b.example.")), "fffb");
    EXPECT_EQ(hex(w.put("b.example.")), "fffd");
    EXPECT_EQ(w.cctx.count, count);
}

TEST_F(CompressTest, WriteOutOfSpace) {
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, 0, mctx), OMU_R_SUCCESS);
    EXPECT_EQ(dns_compress_getedns(&cctx), 0);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    uint8_t area[64];
    memset(area, 0xee, sizeof(area));
    omu_buffer_t buf;
    testname ex("example.");         // 9 bytes
    testname host("host.example.");  // 14 bytes

    // Uncompressed: nothing appended, nothing recorded.
    omu__buffer_init(&buf, area, 21);
    omu__buffer_add(&buf, 12);
    EXPECT_EQ(dns_name_towire(&host.name, &cctx, &buf), OMU_R_NOSPACE);
    EXPECT_EQ(buf.used, 12u);
    EXPECT_EQ(cctx.count, 0u);
    EXPECT_EQ(dns_name_towire(&ex.name, &cctx, &buf), OMU_R_SUCCESS);
    EXPECT_EQ(buf.used, 21u);
    EXPECT_EQ(cctx.count, 1u);

    // Compressed: the prefix (5 bytes) fits but the pointer does not.
    // Nothing is appended, so no cut-short name is left behind.
    omu__buffer_init(&buf, area, 26);
    omu__buffer_add(&buf, 21);
    EXPECT_EQ(dns_name_towire(&host.name, &cctx, &buf), OMU_R_NOSPACE);
    EXPECT_EQ(buf.used, 21u);
    EXPECT_EQ(area[21], 0xee);
    EXPECT_EQ(cctx.count, 1u);
    omu__buffer_init(&buf, area, 28);
    omu__buffer_add(&buf, 21);
    EXPECT_EQ(dns_name_towire(&host.name, &cctx, &buf), OMU_R_SUCCESS);
    EXPECT_EQ(hex(area + 21, 7), "04686f7374c00c");
    EXPECT_EQ(cctx.count, 2u);
    dns_compress_invalidate(&cctx);
    EXPECT_EQ(cctx.magic, 0u);
    EXPECT_EQ(cctx.edns, -1);
    EXPECT_EQ(cctx.allowed, 0u);
}

// Undoing a record: rolling back to where the second record began forgets
// exactly what it recorded, and writing it again gives the same bytes,
// also once the table has outgrown its built-in entries.
TEST_F(CompressTest, Rollback) {
    for (int names : {3, 40}) {
        size_t inuse = omu_mem_inuse(mctx);
        {
            renderer w(mctx);
            w.padto(12);
            w.put("example.");
            w.put("ns1.example.");
            unsigned int mark = w.buf.used;
            unsigned int count = w.cctx.count;
            EXPECT_EQ(count, 2u);  // example. at 12, ns1.example. at 21

            bytes first;
            for (int i = 0; i < names; i++) {
                std::string n =
                    "h" + std::to_string(i) + ".sub" + std::to_string(i % 5) + ".example.";
                bytes b = w.put(n);
                first.insert(first.end(), b.begin(), b.end());
            }
            EXPECT_GT(w.cctx.count, count);
            // The built-in entries serve a small message without allocating.
            if (w.cctx.count > DNS_COMPRESS_INITIALNODES) {
                EXPECT_GT(omu_mem_inuse(mctx), inuse);
            } else {
                EXPECT_EQ(omu_mem_inuse(mctx), inuse);
            }

            dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(mark));
            EXPECT_EQ(w.cctx.count, count);
            // Only the buckets marked in use hold entries.
            for (unsigned int b = 0; b < DNS_COMPRESS_TABLESIZE; b++) {
                if ((w.cctx.used & (uint64_t{1} << b)) == 0) continue;
                EXPECT_NE(w.cctx.table[b], nullptr) << "bucket " << b;
                for (const dns_compressnode_t *n = w.cctx.table[b]; n != nullptr; n = n->next) {
                    EXPECT_LT(n->offset, mark);
                    EXPECT_LT(n->count, count);
                }
            }
            w.buf.used = mark;

            bytes again;
            for (int i = 0; i < names; i++) {
                std::string n =
                    "h" + std::to_string(i) + ".sub" + std::to_string(i % 5) + ".example.";
                bytes b = w.put(n);
                again.insert(again.end(), b.begin(), b.end());
            }
            EXPECT_EQ(hex(again), hex(first));
            // Rolling back to 0 empties the table.
            dns_compress_rollback(&w.cctx, 0);
            EXPECT_EQ(w.cctx.count, 0u);
            EXPECT_EQ(w.cctx.used, 0u);
            for (int i = 0; i < names; i++) w.put("n" + std::to_string(i) + ".example.");
        }
        // Invalidating gave every allocated entry back to the context.
        EXPECT_EQ(omu_mem_inuse(mctx), inuse);
    }
}

// A plain model of the writer: every recorded suffix in a list, searched
// newest first. The context must write exactly what it writes, however
// many names a message holds.
struct modelwriter {
    struct entry {
        bytes suffix;
        unsigned int labels;
        unsigned int offset;
    };
    std::vector<entry> entries;
    bool sensitive = false;
    static bool same(const bytes &a, const uint8_t *b, size_t n, bool sensitive) {
        if (a.size() != n) return false;
        for (size_t i = 0; i < n; i++) {
            uint8_t x = a[i], y = b[i];
            if (!sensitive) {
                x = static_cast<uint8_t>(std::tolower(x));
                y = static_cast<uint8_t>(std::tolower(y));
            }
            if (x != y) return false;
        }
        return true;
    }
    // `compress` false: written whole, its suffixes still recorded.
    bytes put(const bytes &name, unsigned int offset, bool compress = true) {
        std::vector<unsigned int> starts;
        for (unsigned int o = 0; name[o] != 0; o += name[o] + 1u) starts.push_back(o);
        unsigned int labels = static_cast<unsigned int>(starts.size()) + 1;
        unsigned int k = labels - 1;
        bytes out;
        for (unsigned int n = 0; compress && n + 1 < labels && k == labels - 1; n++) {
            const uint8_t *p = name.data() + starts[n];
            size_t len = name.size() - starts[n];
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
                if (e->labels != labels - n || !same(e->suffix, p, len, sensitive)) continue;
                out.assign(name.begin(), name.begin() + starts[n]);
                out.push_back(static_cast<uint8_t>(0xc0 | (e->offset >> 8)));
                out.push_back(static_cast<uint8_t>(e->offset));
                k = n;
                break;
            }
        }
        if (out.empty()) out = name;
        for (unsigned int i = 0; i < k; i++) {
            if (offset + starts[i] >= DNS_COMPRESS_MAXOFFSET) break;
            entries.push_back({bytes(name.begin() + starts[i], name.end()), labels - i,
                               offset + starts[i]});
        }
        return out;
    }
    void rollback(unsigned int offset) {
        while (!entries.empty() && entries.back().offset >= offset) entries.pop_back();
    }
};

// A name that carries no label offsets has them walked only when the
// search goes past the whole name: names found whole, in part, not at all,
// in other capitals, the root, names of two labels, names straddling the
// pointers' reach and names written without compression among them, each
// written with its offsets and without, in either letter-case mode, come
// out as the model writes them and leave the same number of entries.
TEST_F(CompressTest, NamesWithoutOffsetsMatchModel) {
    const char *names[] = {"www.sub.example.", "sub.example.", "ns1.sub.example.",
                           "ns1.sub.example.", "NS1.Sub.example.", "example.", "com.",
                           "a.", "a.", ".", "x.y.z.example.", "X.Y.z.EXAMPLE.",
                           "q.ns1.sub.example.", "other.org.", "org.", "ns1.sub.example."};
    const size_t count = sizeof(names) / sizeof(names[0]);
    for (bool sensitive : {false, true}) {
        for (bool offsets : {true, false}) {
            for (unsigned int pad : {0u, 0x3ff0u}) {
                SCOPED_TRACE(std::string(sensitive ? "sensitive" : "insensitive") +
                             (offsets ? ", with offsets" : ", without offsets") +
                             (pad != 0 ? ", past the pointers' reach" : ""));
                renderer w(mctx);
                dns_compress_setsensitive(&w.cctx,
                                          sensitive ? omu_boolean_true : omu_boolean_false);
                modelwriter m;
                m.sensitive = sensitive;
                w.padto(12);
                std::vector<std::unique_ptr<testname>> keep;
                for (size_t i = 0; i < 2 * count; i++) {
                    const char *text = names[i % count];
                    // Half way, past most of the pointers' reach.
                    if (i == count && pad != 0) w.padto(pad);
                    keep.emplace_back(new testname(std::string(text), offsets));
                    dns_name_t *name = &keep.back()->name;
                    // Every fifth name may not be compressed.
                    bool compress = i % 5 != 4;
                    if (!compress) name->attributes |= DNS_NAMEATTR_NOCOMPRESS;
                    unsigned int at = w.buf.used;
                    bytes expect = m.put(wire(text), at, compress);
                    ASSERT_EQ(hex(w.put(name)), hex(expect)) << text << " at " << at;
                    EXPECT_EQ(w.cctx.count, m.entries.size()) << text;
                }
            }
        }
    }
}

// Names whose first labels agree in length and in their first and last
// letters share a bucket of the small table, however they differ inside:
// long chains of near names, spelt in capitals and not, written whole, in
// part and again, must still find the newest equal suffix, in either
// letter-case mode, as the model writes them.
TEST_F(CompressTest, NearNamesInOneBucketMatchModel) {
    const char *names[] = {"axb.k.example.", "ayb.k.example.", "AYB.k.example.",
                           "azb.k.example.", "a-b.k.example.", "aYb.K.Example.",
                           "axb.k.example.", "q.axb.k.example.", "q.ayb.k.example.",
                           "Q.AZB.K.EXAMPLE.", "abcb.k.example.", "accb.k.example.",
                           "aCCb.k.example.", "azb.k.example.", "k.example."};
    for (bool sensitive : {false, true}) {
        SCOPED_TRACE(sensitive ? "sensitive" : "insensitive");
        renderer w(mctx);
        dns_compress_setsensitive(&w.cctx, sensitive ? omu_boolean_true : omu_boolean_false);
        modelwriter m;
        m.sensitive = sensitive;
        w.padto(12);
        for (const char *text : names) {
            unsigned int at = w.buf.used;
            bytes expect = m.put(wire(text), at);
            ASSERT_EQ(hex(w.put(std::string(text))), hex(expect)) << text << " at " << at;
            EXPECT_EQ(w.cctx.count, m.entries.size()) << text;
        }
    }
}

// Messages of thousands of names, as a zone transfer writes them: the
// table grows past its small form, is rolled back part way and reset for
// the next message, and every name comes out as the model writes it.
TEST_F(CompressTest, ManyNamesMatchModel) {
    struct tcase {
        const char *what;
        bool sensitive;
        unsigned int names;
        unsigned int rollback_at;  // names written before a rollback; 0 for none
    };
    const tcase cases[] = {
        {"transfer, sensitive", true, 2000, 0},
        {"insensitive", false, 2000, 0},
        {"rollback inside the large table", true, 1500, 900},
        {"rollback to the small table's size", false, 600, 40},
        {"just below the large table", false, 40, 0},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        size_t inuse = omu_mem_inuse(mctx);
        {
            renderer w(mctx);
            dns_compress_setsensitive(&w.cctx, c.sensitive ? omu_boolean_true : omu_boolean_false);
            size_t afterfirst = 0;
            for (int message = 0; message < 2; message++) {
                modelwriter m;
                m.sensitive = c.sensitive;
                w.buf.used = 0;
                w.padto(12);
                auto name = [&](unsigned int i) {
                    // Owners under a few subzones, some spelt in capitals
                    // and some written twice.
                    std::string n = "h" + std::to_string(i % 2 == 0 ? i : i - 1) + ".z" +
                                    std::to_string(i % 7) + ".example.";
                    if (i % 5 == 0)
                        for (char &ch : n) ch = static_cast<char>(std::toupper(ch));
                    return n;
                };
                for (unsigned int i = 0; i < c.names; i++) {
                    if (c.rollback_at != 0 && i == c.rollback_at) {
                        // Undo the last ten names and write them again.
                        unsigned int mark = w.buf.used;
                        for (unsigned int j = 0; j < 10; j++) w.put(name(i + j));
                        dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(mark));
                        w.buf.used = mark;
                        EXPECT_EQ(w.cctx.count, m.entries.size());
                    }
                    std::string n = name(i);
                    unsigned int at = w.buf.used;
                    bytes expect = m.put(wire(n), at);
                    ASSERT_EQ(hex(w.put(n)), hex(expect)) << n << " at " << at;
                }
                EXPECT_EQ(w.cctx.count, m.entries.size());
                // The second message reuses the first one's entries.
                if (message == 0) {
                    afterfirst = omu_mem_inuse(mctx);
                    dns_compress_reset(&w.cctx);
                    EXPECT_EQ(w.cctx.count, 0u);
                    EXPECT_EQ(dns_compress_getsensitive(&w.cctx), c.sensitive ? 1 : 0);
                    EXPECT_EQ(dns_compress_getmethods(&w.cctx), unsigned{DNS_COMPRESS_GLOBAL14});
                } else {
                    EXPECT_EQ(omu_mem_inuse(mctx), afterfirst);
                }
            }
        }
        EXPECT_EQ(omu_mem_inuse(mctx), inuse);
    }
}

// A context lives in whatever memory its caller gives it (a stack frame
// used before, a context reset or invalidated and started again): bucket
// heads left in that memory must never be followed. Every head is set to
// a decoy entry that matches a suffix of the names written, at an offset
// no name is at; a writer that trusted a stale head would point at it.
TEST_F(CompressTest, StaleBucketHeadsAreNotFollowed) {
    testname decoyname("example.com.");
    dns_compressnode_t decoy{};
    decoy.r.base = decoyname.data.data();
    decoy.r.length = static_cast<unsigned int>(decoyname.data.size());
    decoy.offset = 0x0321;
    decoy.labels = 3;
    decoy.next = nullptr;
    auto poison = [&](dns_compress_t *c) {
        for (dns_compressnode_t *&head : c->table) head = &decoy;
        decoy.next = nullptr;
    };
    // The first name goes out as any other, or as the message writer puts
    // the question: whole, its suffixes recorded only when needed (here at
    // the rollback). The later ones go into the buckets straight away.
    const char *names[] = {"www.example.com.", "mail.example.com.", "example.com.",
                           "a.b.example.com.", "com.", "b.example.com."};
    enum class start { fresh, afterreset, afterinvalidate };
    for (int c = 0; c < 6; c++) {
        const start how = static_cast<start>(c % 3);
        const bool deferfirst = c >= 3;
        SCOPED_TRACE(std::string(how == start::fresh        ? "fresh memory"
                                 : how == start::afterreset ? "after a reset"
                                                            : "started again after invalidation") +
                     (deferfirst ? ", first name recorded late" : ""));
        dns_compress_t cctx;
        uint8_t area[512];
        omu_buffer_t buf;
        std::vector<std::unique_ptr<testname>> keep;
        poison(&cctx);
        ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        auto write = [&](bool check) {
            modelwriter m;
            omu__buffer_init(&buf, area, sizeof(area));
            for (unsigned int i = 0; i < 12; i++) omu__buffer_putuint8(&buf, 0);
            const size_t count = sizeof(names) / sizeof(names[0]);
            unsigned int mark = 0;
            // The names, then the last half taken back and written again.
            for (size_t i = 0; i < count + count / 2; i++) {
                if (i == count) {
                    dns_compress_rollback(&cctx, static_cast<omu_uint16_t>(mark));
                    m.rollback(mark);
                    buf.used = mark;
                }
                const char *text = names[i < count ? i : i - count / 2];
                if (i == count / 2) mark = buf.used;
                keep.emplace_back(new testname(std::string(text)));
                unsigned int at = buf.used;
                bytes expect = m.put(wire(text), at);
                if (i == 0 && deferfirst) {
                    ASSERT_EQ(dns__compress_writefirst(&cctx, &keep.back()->name, &buf),
                              OMU_R_SUCCESS);
                } else {
                    ASSERT_EQ(dns_name_towire(&keep.back()->name, &cctx, &buf), OMU_R_SUCCESS);
                }
                if (check) {
                    EXPECT_EQ(hex(bytes(area + at, area + buf.used)), hex(expect))
                        << text << " at " << at;
                }
            }
            if (check) {
                EXPECT_EQ(cctx.count, m.entries.size());
            }
        };
        if (how == start::afterreset) {
            write(false);
            dns_compress_reset(&cctx);
            poison(&cctx);
        } else if (how == start::afterinvalidate) {
            write(false);
            dns_compress_invalidate(&cctx);
            poison(&cctx);
            ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
            dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        }
        write(true);
        dns_compress_invalidate(&cctx);
    }
}

// Owners in zone order, runs of them under one parent, with the names of
// their data between them, as a transfer writes them past the large
// table's start and past the pointers' reach: the writer keeps the table's
// answer for a run's parent, and must still write what the model writes
// when a name between the owners adds entries, the parent is spelt in
// other capitals, an owner was written before as data, a name goes
// without compression, or the table is rolled back.
TEST_F(CompressTest, OwnersInZoneOrderMatchModel) {
    struct tcase {
        const char *what;
        bool sensitive;
        unsigned int run;          // owners under one parent in a row
        unsigned int target_every; // a data name after every n-th owner; 0 for none
        unsigned int recase_every; // the parent in capitals for every n-th owner; 0 for none
        unsigned int plain_every;  // every n-th owner without compression; 0 for none
        unsigned int rollback_at;  // owners written before a rollback; 0 for none
    };
    const tcase cases[] = {
        {"long runs, nothing between", true, 400, 0, 0, 0, 0},
        {"long runs, insensitive", false, 400, 0, 0, 0, 0},
        {"data names between the owners", true, 50, 3, 0, 0, 0},
        {"parent in other capitals, sensitive", true, 30, 0, 4, 0, 0},
        {"parent in other capitals, insensitive", false, 30, 0, 4, 7, 0},
        {"owners without compression", false, 20, 5, 0, 3, 0},
        {"short runs", true, 2, 2, 0, 0, 0},
        {"rollback inside a run", true, 300, 0, 0, 0, 1700},
        {"rollback with data names", false, 25, 2, 3, 0, 900},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        renderer w(mctx);
        dns_compress_setsensitive(&w.cctx, c.sensitive ? omu_boolean_true : omu_boolean_false);
        modelwriter m;
        m.sensitive = c.sensitive;
        w.padto(12);
        auto parent = [&](unsigned int i, bool upper) {
            unsigned int r = i / c.run;
            std::string p = "d" + std::to_string(r) + (r % 3 == 0 ? ".deep.sub." : ".");
            p += upper ? "EXAMPLE." : "example.";
            return p;
        };
        auto owner = [&](unsigned int i) {
            bool upper = c.recase_every != 0 && i % c.recase_every == 0;
            return "h" + std::to_string(i) + "." + parent(i, upper);
        };
        auto put = [&](const std::string &n, bool compress) {
            unsigned int at = w.buf.used;
            bytes expect = m.put(wire(n), at, compress);
            w.keep.emplace_back(new testname(n));
            dns_name_t *name = &w.keep.back()->name;
            if (!compress) name->attributes |= DNS_NAMEATTR_NOCOMPRESS;
            unsigned int before = w.buf.used;
            ASSERT_EQ(dns_name_towire(name, &w.cctx, &w.buf), OMU_R_SUCCESS);
            ASSERT_EQ(hex(bytes(w.area + before, w.area + w.buf.used)), hex(expect))
                << n << " at " << at;
        };
        // Owners on well past the pointers' reach.
        for (unsigned int i = 0; w.buf.used < DNS_COMPRESS_MAXOFFSET + 6000; i++) {
            if (c.rollback_at != 0 && i == c.rollback_at) {
                unsigned int mark = w.buf.used;
                for (unsigned int j = 0; j < 10; j++) w.put(owner(i + j));
                dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(mark));
                m.rollback(mark);
                w.buf.used = mark;
            }
            bool plain = c.plain_every != 0 && i % c.plain_every == 0;
            put(owner(i), !plain);
            if (c.target_every != 0 && i % c.target_every == 0) {
                // A later owner as data (its own write then matches whole),
                // and a name under the run's parent's parent.
                put(owner(i + 2), true);
                put("mail" + std::to_string(i % 5) + ".example.", true);
            }
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(w.buf.used, unsigned{DNS_COMPRESS_MAXOFFSET});
        EXPECT_EQ(w.cctx.count, m.entries.size());
    }
}

// A rollback takes away the entry of a parent the writer last saw
// recorded; names recorded afterwards bring the table back to as many
// entries as before, but not the same ones: the next owner under that
// parent must not point where it was.
TEST_F(CompressTest, RollbackForgetsParent) {
    renderer w(mctx);
    dns_compress_setsensitive(&w.cctx, omu_boolean_true);
    modelwriter m;
    m.sensitive = true;
    w.padto(12);
    auto put = [&](const std::string &n) {
        unsigned int at = w.buf.used;
        bytes expect = m.put(wire(n), at);
        EXPECT_EQ(hex(w.put(n)), hex(expect)) << n << " at " << at;
    };
    // Past the small table.
    for (unsigned int i = 0; i < 200; i++) put("x" + std::to_string(i) + ".example.");
    unsigned int mark = w.buf.used;
    put("h1.fresh.example.");  // records the owner and its new parent
    dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(mark));
    m.rollback(mark);
    w.buf.used = mark;
    put("zz.");
    put("yy.");
    EXPECT_EQ(w.cctx.count, m.entries.size());
    put("h2.fresh.example.");
}

TEST_F(CompressTest, FindGlobalAndAdd) {
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    testname ex("example.");
    testname www("www.a.Example.", false);  // no offsets table
    dns_fixedname_t fp;
    dns_name_t *prefix = dns_fixedname_initname(&fp);
    omu_uint16_t off = 0;
    EXPECT_FALSE(dns_compress_findglobal(&cctx, &www.name, prefix, &off));

    dns_compress_add(&cctx, &ex.name, &ex.name, 12);
    EXPECT_EQ(cctx.count, 1u);
    ASSERT_TRUE(dns_compress_findglobal(&cctx, &www.name, prefix, &off));
    EXPECT_EQ(off, 12u);
    EXPECT_EQ(prefix->labels, 2u);
    EXPECT_FALSE(dns_name_isabsolute(prefix));
    EXPECT_EQ(hex(prefix->ndata, prefix->length), hex(wire("www.a")));

    // Only the suffixes beginning inside the prefix are recorded.
    dns_compress_add(&cctx, &www.name, prefix, 40);
    EXPECT_EQ(cctx.count, 3u);
    testname a("a.example.");
    ASSERT_TRUE(dns_compress_findglobal(&cctx, &a.name, prefix, &off));
    EXPECT_EQ(off, 44u);
    EXPECT_EQ(prefix->labels, 0u);
    EXPECT_EQ(prefix->length, 0u);
    ASSERT_TRUE(dns_compress_findglobal(&cctx, &www.name, prefix, &off));
    EXPECT_EQ(off, 40u);
    EXPECT_EQ(prefix->labels, 0u);

    // The root alone is never looked up nor recorded.
    testname root(".");
    dns_compress_add(&cctx, &root.name, &root.name, 60);
    EXPECT_EQ(cctx.count, 3u);
    EXPECT_FALSE(dns_compress_findglobal(&cctx, &root.name, prefix, &off));
    testname other("other.");
    EXPECT_FALSE(dns_compress_findglobal(&cctx, &other.name, prefix, &off));
    dns_compress_invalidate(&cctx);
}

// A first name written with its recording left for later leaves a table
// that answers every later call as the plain writer's would: the same bytes
// for later names, the same finds, adds and rollbacks, the same count.
TEST_F(CompressTest, FirstNameRecordedLaterAnswersAsRecordedAtOnce) {
    struct step {
        const char *what;
        std::function<std::string(renderer &)> run;
    };
    auto towire = [](const std::string &n) {
        return [n](renderer &w) {
            std::string out = hex(w.put(n));
            return out + " count " + std::to_string(w.cctx.count);
        };
    };
    auto find = [](const std::string &n) {
        return [n](renderer &w) {
            w.keep.emplace_back(new testname(n));
            dns_fixedname_t fp;
            dns_name_t *prefix = dns_fixedname_initname(&fp);
            omu_uint16_t off = 0;
            bool found = dns_compress_findglobal(&w.cctx, &w.keep.back()->name, prefix, &off);
            return std::to_string(found) + " " + std::to_string(off) + " " +
                   hex(prefix->ndata, prefix->length) + " count " + std::to_string(w.cctx.count);
        };
    };
    auto rollback = [](unsigned int at) {
        return [at](renderer &w) {
            dns_compress_rollback(&w.cctx, static_cast<omu_uint16_t>(at));
            w.buf.used = at;
            return "count " + std::to_string(w.cctx.count);
        };
    };
    const std::vector<std::vector<step>> scripts = {
        {{"owner equal to the first", towire("www.example.com.")},
         {"a sibling", towire("mail.example.com.")}},
        {{"the first name's parent", towire("Example.COM.")},
         {"a name outside", towire("other.org.")}},
        {{"a find of a child", find("a.www.example.com.")}, {"then a write", towire("com.")}},
        {{"an add", [](renderer &w) {
              w.keep.emplace_back(new testname("ns.example.com."));
              dns_compress_add(&w.cctx, &w.keep.back()->name, &w.keep.back()->name, 40);
              return "count " + std::to_string(w.cctx.count);
          }},
         {"a find", find("x.ns.example.com.")}},
        {{"a rollback behind the first name", rollback(28)}, {"a write", towire("example.com.")}},
        {{"a rollback to the first name", rollback(12)}, {"a write", towire("example.com.")}},
        {{"a reset", [](renderer &w) {
              dns_compress_reset(&w.cctx);
              return "count " + std::to_string(w.cctx.count);
          }},
         {"a write", towire("example.com.")}},
        {{"case-sensitive from now", [](renderer &w) {
              dns_compress_setsensitive(&w.cctx, omu_boolean_true);
              return std::string();
          }},
         {"a name in other case", towire("WWW.example.com.")},
         {"one in the same", towire("www.example.com.")}},
    };
    for (const auto &script : scripts) {
        std::string out[2];
        for (int deferred = 0; deferred < 2; deferred++) {
            renderer w(mctx);
            w.padto(12);
            testname first("www.example.com.");
            if (deferred) {
                ASSERT_EQ(dns__compress_writefirst(&w.cctx, &first.name, &w.buf), OMU_R_SUCCESS);
                // Numbered, but not yet in the buckets.
                EXPECT_EQ(w.cctx.count, 3u);
                EXPECT_NE(w.cctx.deferdata, nullptr);
                EXPECT_EQ(dns__compress_entries(&w.cctx), 3u);
            } else {
                w.put(&first.name);
            }
            EXPECT_EQ(hex(w.area + 12, w.buf.used - 12), hex(wire("www.example.com.")));
            for (const step &s : script) out[deferred] += std::string(s.what) + ": " + s.run(w) + "\n";
        }
        EXPECT_EQ(out[1], out[0]);
    }
}

// While the first name's suffixes wait to be recorded, the writer compares
// later names with that name as it lies: every write gives the bytes and
// count the table recorded at once gives, for names with and without
// their own label offsets, in either case mode, when the first name's
// labels hold bytes that look like a name, when it has more labels than
// the built-in slots or lies near the pointers' reach, and when the table
// grows large; finds afterwards (which record what waits) agree too.
TEST_F(CompressTest, PendingFirstNameSearchedAsRecorded) {
    auto w2 = [](const char *text) { return wire(text); };
    // 02 01 41 00: one label holding 01 'A'; its last three bytes spell "A.".
    const bytes inlabel = {2, 1, 'A', 0};
    const bytes a = {1, 'A', 0};
    const bytes xinlabel = {1, 'x', 2, 1, 'A', 0};
    std::vector<bytes> many;
    for (int i = 0; i < 140; i++) many.push_back(w2(("h" + std::to_string(i) + ".example.com.").c_str()));
    many.push_back(w2("www.example.com."));
    many.push_back(w2("example.com."));
    const struct {
        const char *what;
        bytes first;
        unsigned int at;
        std::vector<bytes> later;
        int nocompress = -1;  // the later name written without compression
    } cases[] = {
        {"sharing suffixes", w2("www.example.com."), 12,
         {w2("ns1.example.com."), w2("www.example.com."), w2("WWW.EXAMPLE.COM."), w2("com."),
          w2("example.org."), w2("a.www.example.com."), w2("ns1.example.com.")}},
        // Written whole, its suffixes are entries again, newer than the
        // first name's: later names point at them.
        {"the first name again, not compressed", w2("www.example.com."), 12,
         {w2("ns1.example.com."), w2("www.example.com."), w2("mail.example.com."), w2("com.")},
         1},
        {"a label's bytes that spell a name", inlabel, 12, {a, inlabel, xinlabel, a}},
        {"more labels than built-in slots",
         w2("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r."), 12,
         {w2("q.r."), w2("z.p.q.r."), w2("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.")}},
        {"suffixes past the pointers' reach", w2("www.example.com."), 0x3ff8,
         {w2("example.com."), w2("com."), w2("www.example.com.")}},
        {"a table that grows large", w2("www.example.com."), 12, many},
    };
    for (const auto &c : cases) {
        for (bool sensitive : {false, true}) {
            for (bool offsets : {true, false}) {
                std::string out[2];
                for (int deferred = 0; deferred < 2; deferred++) {
                    renderer w(mctx);
                    dns_compress_setsensitive(&w.cctx, sensitive ? omu_boolean_true : omu_boolean_false);
                    w.padto(c.at);
                    testname first(c.first);
                    if (deferred)
                        ASSERT_EQ(dns__compress_writefirst(&w.cctx, &first.name, &w.buf), OMU_R_SUCCESS);
                    else
                        w.put(&first.name);
                    std::string &o = out[deferred];
                    for (size_t i = 0; i < c.later.size(); i++) {
                        w.keep.emplace_back(new testname(c.later[i], offsets));
                        if (static_cast<int>(i) == c.nocompress)
                            w.keep.back()->name.attributes |= DNS_NAMEATTR_NOCOMPRESS;
                        o += hex(w.put(&w.keep.back()->name)) + " count " +
                             std::to_string(w.cctx.count) + "\n";
                    }
                    for (const bytes &b : c.later) {
                        testname n(b);
                        dns_fixedname_t fp;
                        dns_name_t *prefix = dns_fixedname_initname(&fp);
                        omu_uint16_t off = 0;
                        bool found = dns_compress_findglobal(&w.cctx, &n.name, prefix, &off);
                        o += "find " + std::to_string(found) + " " + std::to_string(off) + "\n";
                    }
                }
                EXPECT_EQ(out[1], out[0]) << c.what << (sensitive ? " sensitive" : "")
                                          << (offsets ? "" : " without offsets");
            }
        }
    }
}

// The writer of a name at the start of record data writes it as the name
// writer writes the name viewed there: the same result, bytes and entries,
// and it consumes exactly the name, whatever follows it in the region.
TEST_F(CompressTest, RecordNameWriterWritesAsTheNameWriter) {
    const bytes tail = {0, 0, 0, 1, 0xc0, 0x0c};  // what may follow a name in record data
    const struct {
        const char *what;
        std::vector<std::string> before;
        bool first;  // the first of `before` written with its recording pending
        std::string name;
        unsigned int room;  // bytes free for the name
    } cases[] = {
        {"into an empty table", {}, false, "ns1.example.com.", 512},
        {"a suffix known", {"www.example.com."}, false, "ns1.example.com.", 512},
        {"a suffix of a pending first name", {"www.example.com."}, true, "ns1.example.com.", 512},
        {"the whole name known", {"ns1.example.com.", "x.org."}, false, "NS1.example.com.", 512},
        {"the root", {"example.com."}, false, ".", 512},
        {"no room for the prefix and pointer", {"www.example.com."}, true, "ns1.example.com.", 5},
        {"room for them only", {"www.example.com."}, true, "ns1.example.com.", 6},
        {"no room for the whole name", {"example.org."}, false, "ns1.example.com.", 16},
    };
    for (const auto &c : cases) {
        std::string out[2];
        for (int viewed = 0; viewed < 2; viewed++) {
            renderer w(mctx);
            w.padto(12);
            for (size_t i = 0; i < c.before.size(); i++) {
                if (i == 0 && c.first) {
                    w.keep.emplace_back(new testname(c.before[i]));
                    ASSERT_EQ(dns__compress_writefirst(&w.cctx, &w.keep.back()->name, &w.buf),
                              OMU_R_SUCCESS);
                } else {
                    w.put(c.before[i]);
                }
            }
            bytes data = wire(c.name);
            data.insert(data.end(), tail.begin(), tail.end());
            const unsigned int start = w.buf.used;
            w.buf.length = start + c.room;
            omu_region_t region{data.data(), static_cast<unsigned int>(data.size())};
            omu_result_t r;
            if (viewed) {
                dns_offsets_t offsets;
                dns_name_t name;
                dns__name_viewregion(&name, offsets, &region);
                region.base += name.length;
                region.length -= name.length;
                r = dns_name_towire(&name, &w.cctx, &w.buf);
            } else {
                r = dns__name_towireregion(&region, &w.cctx, &w.buf);
            }
            out[viewed] = std::string(omu_result_totext(r)) + " " +
                          hex(w.area + start, w.buf.used - start) + " left " +
                          std::to_string(region.length) + " count " +
                          std::to_string(w.cctx.count) + " pending " +
                          std::to_string(w.cctx.deferdata != nullptr);
        }
        EXPECT_EQ(out[0], out[1]) << c.what;
        EXPECT_NE(out[0].find(" left " + std::to_string(tail.size()) + " "), std::string::npos)
            << c.what << ": " << out[0];
    }
}

// The writer of a name at the start of record data walks the name to its
// root within the region (at most 255 bytes of it): a name that ends the
// region exactly is written and consumed whole, as the name writer writes
// its view; a region that ends before a root, or whose last label runs
// past its end, holds no name to write and stops the program. Each region
// lies alone in memory of its exact size, so that the address checker
// catches a walk that reads one byte too far.
TEST_F(CompressTest, RecordNameWriterWalksToTheRegionsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exact = [](const bytes &b) {
        std::unique_ptr<unsigned char[]> p(new unsigned char[b.size() == 0 ? 1 : b.size()]);
        if (!b.empty()) memcpy(p.get(), b.data(), b.size());
        return p;
    };
    std::string ones;  // 127 labels of one byte and the root: 255 bytes
    for (int i = 0; i < 127; i++) ones += "x.";
    for (const std::string &text : {std::string("."), std::string("ns1.example.com."), ones}) {
        SCOPED_TRACE(text.substr(0, 20));
        const bytes data = wire(text);
        std::string out[2];
        for (int viewed = 0; viewed < 2; viewed++) {
            renderer w(mctx);
            w.padto(12);
            w.put("example.com.");
            auto p = exact(data);
            omu_region_t region{p.get(), static_cast<unsigned int>(data.size())};
            const unsigned int start = w.buf.used;
            omu_result_t r;
            if (viewed) {
                testname view(data);
                r = dns_name_towire(&view.name, &w.cctx, &w.buf);
                region.base += view.name.length;
                region.length -= view.name.length;
            } else {
                r = dns__name_towireregion(&region, &w.cctx, &w.buf);
            }
            out[viewed] = std::string(omu_result_totext(r)) + " " +
                          hex(w.area + start, w.buf.used - start) + " left " +
                          std::to_string(region.length) + " count " + std::to_string(w.cctx.count);
        }
        EXPECT_EQ(out[0], out[1]);
        EXPECT_NE(out[0].find(" left 0 "), std::string::npos) << out[0];
    }
    const struct {
        const char *what;
        bytes data;
        const char *death;
    } broken[] = {
        {"an empty region", {}, "absolute"},
        {"relative, ending at the region's end", {3, 'n', 's', '1'}, "absolute"},
        {"a label past the end", {3, 'n', 's', '1', 3, 'c', 'o'}, "offset <= length"},
        {"a second label cut short", {1, 'a', 2, 'b'}, "offset <= length"},
        {"a byte that is no label's length", {3, 'n', 's', '1', 0x41, 'x', 0}, "DNS_NAME_MAXLABEL"},
    };
    for (const auto &b : broken) {
        renderer w(mctx);
        auto p = exact(b.data);
        omu_region_t region{p.get(), static_cast<unsigned int>(b.data.size())};
        EXPECT_DEATH((void)dns__name_towireregion(&region, &w.cctx, &w.buf), b.death) << b.what;
    }
}

// The record-data writer has the small table's search and recording built
// in, the name writer calls them: over whole messages of names, as owners
// and record data mix in a response, both write the same bytes, leave the
// same entries (number, offset, length, labels, order in their bucket)
// and answer later searches alike, in either letter-case mode, from an
// empty table, after a pending first name, past the large table's
// threshold and near the pointers' reach.
TEST_F(CompressTest, RecordNameWriterKeepsTheTableOfTheNameWriter) {
    struct tcase {
        const char *what;
        bool sensitive;
        bool pending;        // the question written first with its recording pending
        unsigned int names;  // names after the question
        bool large;          // the table ends in its large form
        unsigned int pad;    // where the names after the question start; 0 right after it
    };
    const tcase cases[] = {
        {"referral, insensitive", false, true, 6, false},
        {"referral, sensitive", true, true, 6, false},
        {"no question", false, false, 6, false},
        {"past the large table, insensitive", false, true, 200, true},
        {"past the large table, sensitive", true, false, 200, true},
        {"near the pointers' reach", false, true, 40, false, 0x3f80},
    };
    // Servers, glue and aliases of one zone and its child, some in other
    // capitals, some repeated, some sharing no suffix at all.
    auto nameat = [](unsigned int i) -> std::string {
        static const char *const fixed[] = {"sub.example.com.",           "ns1.sub.example.com.",
                                            "ns2.sub.example.com.",       "NS1.sub.EXAMPLE.com.",
                                            "ns1.sub.example.com.",       "example.com.",
                                            "hostmaster.example.com.",    "other.org.",
                                            "a.b.c.d.e.f.g.example.com.", "com.",
                                            "ns2.SUB.example.com.",       "x.other.org."};
        const unsigned int n = sizeof(fixed) / sizeof(fixed[0]);
        if (i < n) return fixed[i];
        return "h" + std::to_string(i % 37) + (i % 3 == 0 ? ".Z" : ".z") + std::to_string(i % 5) +
               ".example.com.";
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        renderer w0(mctx), w1(mctx);
        renderer *w[2] = {&w0, &w1};  // the record-data writer's, the name writer's
        std::vector<bytes> data;      // the record data, kept for the entries that refer to it
        data.reserve(c.names);
        for (int k = 0; k < 2; k++) {
            dns_compress_setsensitive(&w[k]->cctx,
                                      c.sensitive ? omu_boolean_true : omu_boolean_false);
            w[k]->padto(12);
            w[k]->keep.emplace_back(new testname(std::string("www.sub.example.com.")));
            if (c.pending) {
                ASSERT_EQ(
                    dns__compress_writefirst(&w[k]->cctx, &w[k]->keep.back()->name, &w[k]->buf),
                    OMU_R_SUCCESS);
            } else {
                w[k]->put(&w[k]->keep.back()->name);
            }
            if (c.pad != 0) w[k]->padto(c.pad);
        }
        for (unsigned int i = 0; i < c.names; i++) {
            std::string text = nameat(i);
            // Every third name is an owner, written by the name writer in both.
            if (i % 3 == 2) {
                bytes a = w[0]->put(text), b = w[1]->put(text);
                ASSERT_EQ(hex(a), hex(b)) << "owner " << text;
                continue;
            }
            data.push_back(wire(text));
            bytes &d = data.back();
            std::string out[2];
            for (int k = 0; k < 2; k++) {
                const unsigned int start = w[k]->buf.used;
                omu_region_t region{d.data(), static_cast<unsigned int>(d.size())};
                omu_result_t r;
                if (k == 0) {
                    r = dns__name_towireregion(&region, &w[k]->cctx, &w[k]->buf);
                } else {
                    dns_offsets_t offsets;
                    dns_name_t name;
                    dns__name_viewregion(&name, offsets, &region);
                    r = dns_name_towire(&name, &w[k]->cctx, &w[k]->buf);
                }
                out[k] = std::string(omu_result_totext(r)) + " " +
                         hex(w[k]->area + start, w[k]->buf.used - start) + " count " +
                         std::to_string(w[k]->cctx.count) + " large " +
                         std::to_string(w[k]->cctx.large);
            }
            ASSERT_EQ(out[0], out[1]) << "name " << i << " " << text;
        }
        // Every entry alike, and in the same place of its bucket.
        ASSERT_EQ(w[0]->cctx.count, w[1]->cctx.count);
        ASSERT_EQ(w[0]->cctx.large, c.large);
        ASSERT_EQ(w[1]->cctx.large, c.large);
        auto head = [](const dns_compress_t &cctx, unsigned int b) -> const dns_compressnode_t * {
            if (cctx.large) return cctx.largetable[b];
            return (cctx.used & (uint64_t{1} << b)) != 0 ? cctx.table[b] : nullptr;
        };
        const unsigned int buckets =
            w[0]->cctx.large ? DNS_COMPRESS_LARGESIZE : DNS_COMPRESS_TABLESIZE;
        for (unsigned int b = 0; b < buckets; b++) {
            const dns_compressnode_t *x = head(w[0]->cctx, b), *y = head(w[1]->cctx, b);
            for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
                EXPECT_EQ(x->count, y->count) << "bucket " << b;
                EXPECT_EQ(x->offset, y->offset) << "bucket " << b;
                EXPECT_EQ(x->labels, y->labels) << "bucket " << b;
                EXPECT_EQ(hex(x->r.base, x->r.length), hex(y->r.base, y->r.length))
                    << "bucket " << b;
            }
            EXPECT_TRUE(x == nullptr && y == nullptr) << "bucket " << b;
        }
        // And both answer a search of every name written alike.
        for (unsigned int i = 0; i < c.names; i++) {
            testname t(nameat(i));
            std::string found[2];
            for (int k = 0; k < 2; k++) found[k] = globalsearch(&w[k]->cctx, &t.name);
            EXPECT_EQ(found[0], found[1]) << nameat(i);
        }
    }
}

// The record-data name writer compares each suffix with the question's
// waiting suffixes before it hashes the suffix for its bucket. That gives
// the name writer's answer only while no entry equals a waiting suffix: a
// name recorded without a search (not to be compressed, or with the
// methods off) or a change of case mode could make one, and each records
// the waiting suffixes first. Written after a waiting question, record
// data then points where the name writer's points after the question
// recorded at once (at the newest entry), with the same entries.
TEST_F(CompressTest, RecordNamesAfterUnsearchedEntriesPointAtTheNewest) {
    enum kind { RECORD, OWNER, NOCOMPRESS, METHODSOFF, SENSITIVE, INSENSITIVE };
    struct step {
        kind k;
        const char *text;
    };
    struct tcase {
        const char *what;
        bool sensitive;
        std::vector<step> steps;
    };
    const tcase cases[] = {
        {"a parent written whole, not to be compressed",
         false,
         {{NOCOMPRESS, "sub.example.com."},
          {RECORD, "ns1.sub.example.com."},
          {RECORD, "ns2.sub.example.com."},
          {RECORD, "example.com."}}},
        {"the question written whole with the methods off",
         false,
         {{METHODSOFF, "www.sub.example.com."},
          {RECORD, "www.sub.example.com."},
          {RECORD, "mail.sub.example.com."},
          {RECORD, "com."}}},
        {"other capitals recorded by bytes, then letters compared",
         true,
         {{RECORD, "ns1.SUB.example.com."},
          {INSENSITIVE, ""},
          {RECORD, "ns2.sub.example.com."},
          {RECORD, "x.Sub.Example.com."}}},
        {"other capitals recorded by letters, then bytes compared",
         false,
         {{RECORD, "ns1.SUB.example.com."},
          {SENSITIVE, ""},
          {RECORD, "ns2.SUB.example.com."},
          {RECORD, "ns3.sub.example.com."}}},
        {"a grandparent written whole between servers",
         false,
         {{RECORD, "ns1.sub.example.com."},
          {NOCOMPRESS, "example.com."},
          {RECORD, "ns2.sub.example.com."},
          {RECORD, "mail.example.com."},
          {OWNER, "ns1.sub.example.com."}}},
        {"everything searched",
         false,
         {{RECORD, "ns1.sub.example.com."},
          {RECORD, "ns2.sub.example.com."},
          {OWNER, "ns2.sub.example.com."},
          {RECORD, "www.sub.example.com."}}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        renderer w0(mctx), w1(mctx);
        renderer *w[2] = {&w0, &w1};  // waiting question, record-data writer; the name writer's
        std::vector<bytes> data;      // record data, kept for the entries that refer to it
        data.reserve(c.steps.size());
        for (int k = 0; k < 2; k++) {
            dns_compress_setsensitive(&w[k]->cctx,
                                      c.sensitive ? omu_boolean_true : omu_boolean_false);
            w[k]->padto(12);
            w[k]->keep.emplace_back(new testname(std::string("www.sub.example.com.")));
            if (k == 0) {
                ASSERT_EQ(
                    dns__compress_writefirst(&w[k]->cctx, &w[k]->keep.back()->name, &w[k]->buf),
                    OMU_R_SUCCESS);
                ASSERT_NE(w[k]->cctx.deferdata, nullptr);
            } else {
                w[k]->put(&w[k]->keep.back()->name);
            }
        }
        for (const step &st : c.steps) {
            std::string out[2];
            if (st.k == RECORD) data.push_back(wire(st.text));
            for (int k = 0; k < 2; k++) {
                dns_compress_t *cctx = &w[k]->cctx;
                const unsigned int start = w[k]->buf.used;
                omu_result_t r = OMU_R_SUCCESS;
                switch (st.k) {
                    case SENSITIVE:
                    case INSENSITIVE:
                        dns_compress_setsensitive(
                            cctx, st.k == SENSITIVE ? omu_boolean_true : omu_boolean_false);
                        break;
                    case METHODSOFF:
                        dns_compress_setmethods(cctx, DNS_COMPRESS_NONE);
                        w[k]->put(st.text);
                        dns_compress_setmethods(cctx, DNS_COMPRESS_GLOBAL14);
                        break;
                    case NOCOMPRESS:
                        w[k]->keep.emplace_back(new testname(std::string(st.text)));
                        w[k]->keep.back()->name.attributes |= DNS_NAMEATTR_NOCOMPRESS;
                        w[k]->put(&w[k]->keep.back()->name);
                        break;
                    case OWNER:
                        w[k]->put(st.text);
                        break;
                    case RECORD: {
                        bytes &d = data.back();
                        omu_region_t region{d.data(), static_cast<unsigned int>(d.size())};
                        if (k == 0) {
                            r = dns__name_towireregion(&region, cctx, &w[k]->buf);
                        } else {
                            dns_offsets_t offsets;
                            dns_name_t name;
                            dns__name_viewregion(&name, offsets, &region);
                            r = dns_name_towire(&name, cctx, &w[k]->buf);
                        }
                        break;
                    }
                }
                out[k] = std::string(omu_result_totext(r)) + " " +
                         hex(w[k]->area + start, w[k]->buf.used - start) + " count " +
                         std::to_string(cctx->count);
            }
            ASSERT_EQ(out[0], out[1]) << "after " << st.text;
        }
        // A search of every name answers alike (and records what still
        // waits); then every bucket holds the same entries in one order.
        for (const step &st : c.steps) {
            if (*st.text == 0) continue;
            testname t{std::string(st.text)};
            std::string found[2];
            for (int k = 0; k < 2; k++) found[k] = globalsearch(&w[k]->cctx, &t.name);
            EXPECT_EQ(found[0], found[1]) << st.text;
        }
        ASSERT_EQ(w0.cctx.deferdata, nullptr);
        for (unsigned int b = 0; b < DNS_COMPRESS_TABLESIZE; b++) {
            std::string chain[2];
            for (int k = 0; k < 2; k++) {
                const dns_compress_t *cctx = &w[k]->cctx;
                if ((cctx->used & (uint64_t{1} << b)) == 0) continue;
                for (const dns_compressnode_t *e = cctx->table[b]; e != nullptr; e = e->next)
                    chain[k] += std::to_string(e->offset) + ":" + hex(e->r.base, e->r.length) + " ";
            }
            EXPECT_EQ(chain[0], chain[1]) << "bucket " << b;
        }
    }
}

// An owner without label offsets that the table holds whole is written
// as its pointer without the writer's search; every other such name goes
// through the search. Written with its offsets (the search from the start)
// and without, into two tables built alike, each name gives the same
// result, bytes and entries in every room from none to more than it needs:
// names found whole (after record data, after owners, among colliding
// buckets), in other capitals, only among the question's waiting
// suffixes, in part, not at all, of one label, and not to be compressed.
TEST_F(CompressTest, OwnersFoundWholeWithoutOffsetsWriteAsWithOffsets) {
    // Record data of a referral and of many hosts: more entries than the
    // small table has buckets, so that buckets are shared.
    std::vector<std::string> recorded = {"ns1.sub.example.com.", "ns2.sub.example.com.",
                                         "mail.other.org."};
    for (unsigned int i = 0; i < 24; i++)
        recorded.push_back("h" + std::to_string(i) + ".z" + std::to_string(i % 3) +
                           ".example.com.");
    std::vector<bytes> data;
    for (const std::string &text : recorded) data.push_back(wire(text));
    const char *probes[] = {
        "ns1.sub.example.com.", "ns2.sub.example.com.", "NS1.SUB.example.com.",
        "h7.z1.example.com.",   "h19.z1.example.com.",  "H19.Z1.example.com.",
        "h23.z2.example.com.",  "h99.z2.example.com.",  "www.sub.example.com.",
        "WWW.sub.example.com.", "sub.example.com.",     "example.com.",
        "z1.example.com.",      "mail.other.org.",      "Mail.Other.org.",
        "other.org.",           "ns3.sub.example.com.", "com.",
        "unrelated.net.",       "h0.z0.example.com.",
    };
    // The two tables, built alike: a question (left waiting or recorded),
    // the record data, and an owner.
    auto build = [&](renderer &w, bool sensitive, bool pending) {
        dns_compress_setsensitive(&w.cctx, sensitive ? omu_boolean_true : omu_boolean_false);
        w.padto(12);
        w.keep.emplace_back(new testname(std::string("www.sub.example.com.")));
        if (pending) {
            ASSERT_EQ(dns__compress_writefirst(&w.cctx, &w.keep.back()->name, &w.buf),
                      OMU_R_SUCCESS);
        } else {
            w.put(&w.keep.back()->name);
        }
        for (bytes &d : data) {
            omu_region_t region{d.data(), static_cast<unsigned int>(d.size())};
            ASSERT_EQ(dns__name_towireregion(&region, &w.cctx, &w.buf), OMU_R_SUCCESS);
        }
        w.put(std::string("Mail.Other.org."));
        ASSERT_FALSE(w.cctx.large);
    };
    for (bool sensitive : {false, true}) {
        for (bool pending : {true, false}) {
            for (const char *probe : probes) {
                for (bool compress : {true, false}) {
                    const bytes name = wire(probe);
                    const unsigned int most = static_cast<unsigned int>(name.size()) + 2;
                    for (unsigned int room = 0; room <= most; room++) {
                        SCOPED_TRACE(std::string(sensitive ? "sensitive" : "insensitive") +
                                     (pending ? ", question waiting, " : ", question recorded, ") +
                                     probe + (compress ? "" : ", not compressed") + ", room " +
                                     std::to_string(room));
                        auto w0 = std::make_unique<renderer>(mctx);
                        auto w1 = std::make_unique<renderer>(mctx);
                        renderer *w[2] = {w0.get(), w1.get()};  // with offsets, without
                        std::string out[2];
                        for (int k = 0; k < 2; k++) {
                            build(*w[k], sensitive, pending);
                            w[k]->keep.emplace_back(new testname(name, k == 0));
                            dns_name_t *n = &w[k]->keep.back()->name;
                            if (!compress) n->attributes |= DNS_NAMEATTR_NOCOMPRESS;
                            ASSERT_EQ(k == 0, n->offsets != nullptr);
                            omu_buffer_t &b = w[k]->buf;
                            const unsigned int start = b.used, length = b.length;
                            b.length = start + room;
                            omu_result_t r = dns_name_towire(n, &w[k]->cctx, &b);
                            b.length = length;
                            out[k] = std::string(omu_result_totext(r)) + " " +
                                     hex(w[k]->area + start, b.used - start) + " count " +
                                     std::to_string(w[k]->cctx.count);
                            // And a later search of every name answers alike.
                            for (const char *text : probes) {
                                testname t{std::string(text)};
                                dns_name_t prefix;
                                dns_name_init(&prefix, nullptr);
                                omu_uint16_t at = 0;
                                bool hit =
                                    dns_compress_findglobal(&w[k]->cctx, &t.name, &prefix, &at);
                                out[k] += std::string(" ") + std::to_string(hit ? at : 0) + "/" +
                                          std::to_string(hit ? prefix.labels : 0);
                            }
                        }
                        ASSERT_EQ(out[0], out[1]);
                    }
                }
            }
        }
    }
}

// A first name past the pointers' reach, or the root, has nothing to record.
TEST_F(CompressTest, FirstNameWithNothingToRecord) {
    {
        renderer w(mctx);
        w.padto(0x4000);
        testname first("far.example.");
        ASSERT_EQ(dns__compress_writefirst(&w.cctx, &first.name, &w.buf), OMU_R_SUCCESS);
        EXPECT_EQ(dns__compress_entries(&w.cctx), 0u);
        EXPECT_EQ(hex(w.put("far.example.")), hex(wire("far.example.")));
    }
    {
        renderer w(mctx);
        w.padto(12);
        testname root(".");
        ASSERT_EQ(dns__compress_writefirst(&w.cctx, &root.name, &w.buf), OMU_R_SUCCESS);
        EXPECT_EQ(dns__compress_entries(&w.cctx), 0u);
    }
    {
        // Too little room: nothing written, nothing left to record.
        renderer w(mctx);
        w.padto(12);
        w.buf.length = 20;
        testname first("www.example.com.");
        EXPECT_EQ(dns__compress_writefirst(&w.cctx, &first.name, &w.buf), OMU_R_NOSPACE);
        EXPECT_EQ(w.buf.used, 12u);
        EXPECT_EQ(dns__compress_entries(&w.cctx), 0u);
    }
}

// ---- Reading ----

// A query for host.example. (header of 12 bytes, question name at 12,
// type and class), then an answer owner that points at the question name.
bytes query_with_answer() {
    bytes header(12, 0);
    return cat({header, wire("host.example."), {0, 1, 0, 1}, {0xc0, 12}, {0, 1}});
}

TEST_F(CompressTest, ReadCases) {
    const bytes q = query_with_answer();  // answer owner at 30, 34 bytes
    bytes l63(63, 'a');
    bytes l64(64, 'a');
    // 127 one-byte labels plus the root: 255 bytes, 128 labels.
    bytes n255;
    for (int i = 0; i < 127; i++) n255.insert(n255.end(), {1, 'x'});
    n255.push_back(0);
    bytes n256 = cat({{2, 'y', 'y'}, bytes(n255.begin() + 2, n255.end())});  // 256 bytes
    // 127 one-byte labels without the root: 254 bytes.
    bytes n254x(n255.begin(), n255.end() - 1);
    // Two pointers that point at each other.
    bytes pair = {0xc0, 0x02, 0xc0, 0x00};

    const unsigned int G = DNS_COMPRESS_GLOBAL14;
    struct cse {
        const char *what;
        bytes msg;
        unsigned int start;
        dns_decompresstype_t kind;
        unsigned int methods;
        omu_result_t result;
        bytes name;
        unsigned int consumed;
    } cases[] = {
        {"question name", q, 12, DNS_DECOMPRESS_ANY, G, OMU_R_SUCCESS, wire("host.example."), 14},
        {"owner points at the question", q, 30, DNS_DECOMPRESS_ANY, G, OMU_R_SUCCESS,
         wire("host.example."), 2},
        {"pointer to a suffix", cat({q, {0xc0, 17}}), 34, DNS_DECOMPRESS_ANY, G, OMU_R_SUCCESS,
         wire("example."), 2},
        {"labels then a pointer", cat({q, {3, 'w', 'w', 'w', 0xc0, 12}}), 34, DNS_DECOMPRESS_ANY, G,
         OMU_R_SUCCESS, wire("www.host.example."), 6},
        {"pointer to a pointer", cat({q, {0xc0, 30}}), 34, DNS_DECOMPRESS_ANY, G, OMU_R_SUCCESS,
         wire("host.example."), 2},
        {"root", {0}, 0, DNS_DECOMPRESS_NONE, 0, OMU_R_SUCCESS, {0}, 1},
        {"63-byte label", cat({{63}, l63, {0}}), 0, DNS_DECOMPRESS_NONE, 0, OMU_R_SUCCESS,
         cat({{63}, l63, {0}}), 65},
        {"255-byte name", n255, 0, DNS_DECOMPRESS_NONE, 0, OMU_R_SUCCESS, n255, 255},
        {"bytes after the name are left", cat({wire("a."), {0xff, 0xff}}), 0, DNS_DECOMPRESS_STRICT,
         0, OMU_R_SUCCESS, wire("a."), 3},

        {"pointer to itself", cat({q, {0xc0, 34}}), 34, DNS_DECOMPRESS_ANY, G, DNS_R_BADPOINTER},
        {"forward pointer", cat({q, {0xc0, 36, 1, 'a', 0}}), 34, DNS_DECOMPRESS_ANY, G,
         DNS_R_BADPOINTER},
        {"pointer to its own name's first byte", cat({q, {1, 'a', 0xc0, 34}}), 34,
         DNS_DECOMPRESS_ANY, G, DNS_R_BADPOINTER},
        {"pointers at each other", pair, 2, DNS_DECOMPRESS_ANY, G, DNS_R_BADPOINTER},
        // The second jump stays before the name but goes forward of the
        // first target: each jump must land below the last one.
        {"second jump forward of the first target",
         {0xc0, 4, 0xee, 0xee, 1, 'a', 0, 0xc0, 0},
         7,
         DNS_DECOMPRESS_ANY,
         G,
         DNS_R_BADPOINTER},
        {"pointer beyond the message", cat({q, {0xff, 0xff}}), 34, DNS_DECOMPRESS_ANY, G,
         DNS_R_BADPOINTER},
        {"kind none refuses pointers whatever is asked", q, 30, DNS_DECOMPRESS_NONE, G,
         DNS_R_DISALLOWED},
        {"kind strict without the method", q, 30, DNS_DECOMPRESS_STRICT, 0, DNS_R_DISALLOWED},
        {"kind strict with the method", q, 30, DNS_DECOMPRESS_STRICT, G, OMU_R_SUCCESS,
         wire("host.example."), 2},
        {"kind any allows pointers whatever is asked", q, 30, DNS_DECOMPRESS_ANY, 0, OMU_R_SUCCESS,
         wire("host.example."), 2},
        {"length byte 0x40 (a 64-byte label)", cat({{64}, l64, {0}}), 0, DNS_DECOMPRESS_ANY, G,
         DNS_R_BADLABELTYPE},
        {"length byte 0x41", {0x41, 0}, 0, DNS_DECOMPRESS_ANY, G, DNS_R_BADLABELTYPE},
        {"length byte 0x80", {1, 'a', 0x80, 0}, 0, DNS_DECOMPRESS_ANY, G, DNS_R_BADLABELTYPE},
        {"length byte 0xbf", {0xbf, 0}, 0, DNS_DECOMPRESS_ANY, G, DNS_R_BADLABELTYPE},
        {"256-byte name", n256, 0, DNS_DECOMPRESS_ANY, G, DNS_R_NAMETOOLONG},
        {"256 bytes through a pointer", cat({n255, {1, 'z', 0xc0, 0}}), 255, DNS_DECOMPRESS_ANY, G,
         DNS_R_NAMETOOLONG},
        {"empty input", {}, 0, DNS_DECOMPRESS_ANY, G, OMU_R_UNEXPECTEDEND},
        {"no root label", {1, 'a'}, 0, DNS_DECOMPRESS_ANY, G, OMU_R_UNEXPECTEDEND},
        {"label cut short", {5, 'a', 'b'}, 0, DNS_DECOMPRESS_ANY, G, OMU_R_UNEXPECTEDEND},
        {"pointer cut short", cat({q, {0xc0}}), 34, DNS_DECOMPRESS_ANY, G, OMU_R_UNEXPECTEDEND},
        {"pointer target runs off the end", cat({{3, 'a'}, {0xc0, 0}}), 2, DNS_DECOMPRESS_ANY, G,
         OMU_R_UNEXPECTEDEND},
        // Labels in place, then the pointer: every check still applies
        // after the labels the reader takes in one run.
        {"labels then a pointer cut short", cat({q, {1, 'a', 0xc0}}), 34, DNS_DECOMPRESS_ANY, G,
         OMU_R_UNEXPECTEDEND},
        {"labels then a forward pointer", cat({q, {1, 'a', 0xc0, 40, 1, 'b', 0}}), 34,
         DNS_DECOMPRESS_ANY, G, DNS_R_BADPOINTER},
        {"labels then a refused pointer", cat({q, {1, 'a', 0xc0, 12}}), 34, DNS_DECOMPRESS_NONE, G,
         DNS_R_DISALLOWED},
        {"254 bytes of labels then a pointer past the limit", cat({{1, 'z', 0}, n254x, {0xc0, 0}}),
         3, DNS_DECOMPRESS_ANY, G, DNS_R_NAMETOOLONG},
        {"254 bytes of labels then a pointer to the root", cat({{0}, n254x, {0xc0, 0}}), 1,
         DNS_DECOMPRESS_ANY, G, OMU_R_SUCCESS, cat({n254x, {0}}), 256},
    };
    for (const cse &c : cases) {
        readout r = readname(c.msg, c.start, c.kind, c.methods);
        EXPECT_EQ(r.result, c.result) << c.what << ": " << dns_result_totext(r.result);
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(hex(r.name), hex(c.name)) << c.what;
            EXPECT_EQ(r.consumed, c.consumed) << c.what;
        } else {
            EXPECT_EQ(r.consumed, 0u) << c.what;
        }
    }
}

TEST_F(CompressTest, ReadStopsAtActiveEnd) {
    bytes msg = wire("host.example.");
    // The whole name is used but only 5 bytes are active.
    readout r = readname(msg, 0, DNS_DECOMPRESS_ANY, 0, 0, 512, 5);
    EXPECT_EQ(r.result, OMU_R_UNEXPECTEDEND);
    r = readname(msg, 0, DNS_DECOMPRESS_ANY, 0, 0, 512, static_cast<unsigned int>(msg.size()));
    EXPECT_EQ(r.result, OMU_R_SUCCESS);
}

// The room: a name longer than 255 bytes is "name too long"; one that
// only does not fit the target is "ran out of space".
TEST_F(CompressTest, ReadRoom) {
    bytes n256 = {2, 'y', 'y'};
    for (int i = 0; i < 126; i++) n256.insert(n256.end(), {1, 'x'});
    n256.push_back(0);
    ASSERT_EQ(n256.size(), 256u);
    EXPECT_EQ(readname(n256, 0, DNS_DECOMPRESS_ANY, 0, 0, 1000).result, DNS_R_NAMETOOLONG);
    EXPECT_EQ(readname(n256, 0, DNS_DECOMPRESS_ANY, 0, 0, 100).result, OMU_R_NOSPACE);
    bytes host = wire("host.example.");  // 14 bytes
    EXPECT_EQ(readname(host, 0, DNS_DECOMPRESS_ANY, 0, 0, 13).result, OMU_R_NOSPACE);
    EXPECT_EQ(readname(host, 0, DNS_DECOMPRESS_ANY, 0, 0, 14).result, OMU_R_SUCCESS);
}

// A chain of pointers, each two bytes before the last, ending at the name
// "a." at the start: `hops` pointers are followed from the last one.
bytes chain(unsigned int hops, unsigned int *start) {
    bytes msg = wire("a.");
    unsigned int prev = 0;
    for (unsigned int i = 0; i < hops; i++) {
        unsigned int at = static_cast<unsigned int>(msg.size());
        msg.push_back(static_cast<uint8_t>(0xc0 | (prev >> 8)));
        msg.push_back(static_cast<uint8_t>(prev));
        prev = at;
    }
    *start = prev;
    return msg;
}

// A chain that only goes backwards cannot loop but can be thousands of
// hops long; more pointers than a name can have labels are refused.
TEST_F(CompressTest, PointerChainLimit) {
    unsigned int start;
    bytes msg = chain(127, &start);
    readout r = readname(msg, start, DNS_DECOMPRESS_ANY, 0);
    EXPECT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(hex(r.name), hex(wire("a.")));
    EXPECT_EQ(r.consumed, 2u);
    msg = chain(128, &start);
    EXPECT_EQ(readname(msg, start, DNS_DECOMPRESS_ANY, 0).result, DNS_R_BADPOINTER);
    msg = chain(8000, &start);
    EXPECT_EQ(readname(msg, start, DNS_DECOMPRESS_ANY, 0).result, DNS_R_BADPOINTER);

    // 127 labels, each followed by a pointer: the longest real name read
    // the most fragmented way there is.
    bytes frag = {0};
    unsigned int prev = 0;
    for (int i = 0; i < 127; i++) {
        unsigned int at = static_cast<unsigned int>(frag.size());
        frag.insert(frag.end(),
                    {1, 'x', static_cast<uint8_t>(0xc0 | (prev >> 8)), static_cast<uint8_t>(prev)});
        prev = at;
    }
    r = readname(frag, prev, DNS_DECOMPRESS_ANY, 0);
    EXPECT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(r.name.size(), 255u);
    EXPECT_EQ(r.labels, 128u);
    EXPECT_EQ(r.consumed, 4u);
}

// Case is kept as read; the downcase option folds only A-Z.
TEST_F(CompressTest, ReadCase) {
    bytes msg = {4, 'H', 'o', 'S', 't', 3, 0xc1, '@', 'Z', 0};
    readout r = readname(msg, 0, DNS_DECOMPRESS_ANY, 0);
    ASSERT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(hex(r.name), hex(msg));
    r = readname(msg, 0, DNS_DECOMPRESS_ANY, 0, DNS_NAME_DOWNCASE);
    ASSERT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(hex(r.name), hex(bytes{4, 'h', 'o', 's', 't', 3, 0xc1, '@', 'z', 0}));
    // Through a pointer too.
    bytes ptr = cat({msg, {2, 'W', 'w', 0xc0, 0}});
    r = readname(ptr, 10, DNS_DECOMPRESS_ANY, 0, DNS_NAME_DOWNCASE);
    ASSERT_EQ(r.result, OMU_R_SUCCESS);
    EXPECT_EQ(hex(r.name), hex(bytes{2, 'w', 'w', 4, 'h', 'o', 's', 't', 3, 0xc1, '@', 'z', 0}));
}

// Without a target the name is read into its own buffer, which is cleared
// first; names read one after another into one target lie side by side.
TEST_F(CompressTest, ReadTargets) {
    bytes q = query_with_answer();
    omu_buffer_t source;
    omu__buffer_init(&source, q.data(), static_cast<unsigned int>(q.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(q.size()));
    omu__buffer_setactive(&source, source.used);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, 0, DNS_DECOMPRESS_ANY);
    dns_decompress_setmethods(&dctx, DNS_COMPRESS_NONE);
    EXPECT_EQ(dns_decompress_getmethods(&dctx), unsigned{DNS_COMPRESS_GLOBAL14});
    EXPECT_EQ(dns_decompress_edns(&dctx), 0);
    EXPECT_EQ(dns_decompress_type(&dctx), DNS_DECOMPRESS_ANY);

    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    omu__buffer_putuint8(&fixed.buffer, 0x77);  // cleared by the read
    omu__buffer_forward(&source, 12);
    ASSERT_EQ(dns_name_fromwire(name, &source, &dctx, 0, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(name->ndata, fixed.data);
    EXPECT_EQ(fixed.buffer.used, 14u);
    EXPECT_EQ(source.current, 26u);

    uint8_t area[64];
    omu_buffer_t target;
    omu__buffer_init(&target, area, sizeof(area));
    dns_name_t n1, n2;
    dns_name_init(&n1, nullptr);
    dns_name_init(&n2, nullptr);
    source.current = 12;
    ASSERT_EQ(dns_name_fromwire(&n1, &source, &dctx, 0, &target), OMU_R_SUCCESS);
    omu__buffer_forward(&source, 4);
    omu__buffer_setactive(&source, 2);
    ASSERT_EQ(dns_name_fromwire(&n2, &source, &dctx, 0, &target), OMU_R_SUCCESS);
    EXPECT_EQ(n1.ndata, area);
    EXPECT_EQ(n2.ndata, area + 14);
    EXPECT_EQ(target.used, 28u);
    EXPECT_TRUE(dns_name_caseequal(&n1, &n2));
    dns_decompress_invalidate(&dctx);
    EXPECT_EQ(dctx.magic, 0u);
}

TEST_F(CompressTest, DecompressKinds) {
    struct {
        dns_decompresstype_t kind;
        unsigned int asked, got;
    } cases[] = {
        {DNS_DECOMPRESS_ANY, 0, DNS_COMPRESS_GLOBAL14},
        {DNS_DECOMPRESS_ANY, DNS_COMPRESS_GLOBAL14, DNS_COMPRESS_GLOBAL14},
        {DNS_DECOMPRESS_STRICT, 0, 0},
        {DNS_DECOMPRESS_STRICT, DNS_COMPRESS_GLOBAL14, DNS_COMPRESS_GLOBAL14},
        {DNS_DECOMPRESS_NONE, 0, 0},
        {DNS_DECOMPRESS_NONE, DNS_COMPRESS_ALL, 0},
    };
    for (const auto &c : cases) {
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, c.kind);
        EXPECT_EQ(dns_decompress_getmethods(&dctx), 0u);  // nothing until asked
        dns_decompress_setmethods(&dctx, c.asked);
        EXPECT_EQ(dns_decompress_getmethods(&dctx), c.got) << c.kind << " " << c.asked;
        EXPECT_EQ(dns_decompress_edns(&dctx), -1);
        dns_decompress_invalidate(&dctx);
    }
}

// Writing a name without an offsets table and reading back every name
// written gives the same names, whatever their case and compression.
TEST_F(CompressTest, WriteThenRead) {
    renderer w(mctx);
    w.padto(12);
    const char *names[] = {"example.",     "WWW.example.", "a.b.c.example.", "b.C.example.",
                           "example.org.", "org.",         "x.ORG.",         "."};
    std::vector<unsigned int> at;
    std::vector<std::unique_ptr<testname>> keep;
    for (const char *n : names) {
        keep.emplace_back(new testname(n, false));
        at.push_back(w.buf.used);
        w.put(&keep.back()->name);
    }
    bytes msg(w.area, w.area + w.buf.used);
    for (size_t i = 0; i < at.size(); i++) {
        readout r = readname(msg, at[i], DNS_DECOMPRESS_STRICT, DNS_COMPRESS_GLOBAL14);
        ASSERT_EQ(r.result, OMU_R_SUCCESS) << names[i];
        // Case is lost where a name points at a differently cased one.
        testname got(r.name);
        EXPECT_TRUE(dns_name_equal(&got.name, &keep[i]->name)) << names[i];
    }
}

// Callers' mistakes are fatal: a relative name to the writer, a context
// without its magic, an EDNS version out of range.
TEST_F(CompressTest, BrokenPreconditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testname rel("host");
    ASSERT_FALSE(dns_name_isabsolute(&rel.name));
    uint8_t area[64];
    omu_buffer_t buf;
    omu__buffer_init(&buf, area, sizeof(area));
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    EXPECT_DEATH((void)dns_name_towire(&rel.name, &cctx, &buf), "dns_name_isabsolute\\(name\\)");
    dns_compress_invalidate(&cctx);
    testname abs("host.");
    EXPECT_DEATH((void)dns_name_towire(&abs.name, &cctx, &buf), "DNS_CCTX_VALID");
    dns_decompress_t dctx;
    EXPECT_DEATH(dns_decompress_init(&dctx, 256, DNS_DECOMPRESS_ANY), "edns");
    EXPECT_DEATH(dns_decompress_init(&dctx, -2, DNS_DECOMPRESS_ANY), "edns");
}

bytes unhex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A reader written as plainly as the rules say, one label or pointer per
// turn, for comparison: what the real reader gives for every input must
// be what this gives, result and bytes alike, however it gets there.
readout plainread(const bytes &msg, unsigned int start, unsigned int end, bool pointers,
                  bool downcase, unsigned int room) {
    readout r{OMU_R_SUCCESS, {}, 0, 0};
    if (room > 255) room = 255;
    unsigned int pos = start, limit = start, consumed = 0, hops = 0;
    bool jumped = false;
    auto fail = [&](omu_result_t why) {
        return readout{why, {}, 0, 0};
    };
    for (;;) {
        if (pos >= end) return fail(OMU_R_UNEXPECTEDEND);
        unsigned int c = msg[pos++];
        if (c < 64) {
            if (r.name.size() + c + 1 > room)
                return fail(room == 255 ? omu_result_t{DNS_R_NAMETOOLONG}
                                        : omu_result_t{OMU_R_NOSPACE});
            if (c > end - pos) return fail(OMU_R_UNEXPECTEDEND);
            r.name.push_back(static_cast<uint8_t>(c));
            for (unsigned int i = 0; i < c; i++) {
                uint8_t ch = msg[pos + i];
                if (downcase && ch >= 'A' && ch <= 'Z') ch = static_cast<uint8_t>(ch + 32);
                r.name.push_back(ch);
            }
            r.labels++;
            if (!jumped) consumed += c + 1;
            pos += c;
            if (c == 0) break;
        } else if (c < 192) {
            return fail(DNS_R_BADLABELTYPE);
        } else {
            if (!pointers) return fail(DNS_R_DISALLOWED);
            if (pos >= end) return fail(OMU_R_UNEXPECTEDEND);
            unsigned int ptr = ((c & 0x3f) << 8) | msg[pos++];
            if (!jumped) consumed += 2;
            if (ptr >= limit || ++hops > 127) return fail(DNS_R_BADPOINTER);
            limit = ptr;
            pos = ptr;
            jumped = true;
        }
    }
    r.consumed = consumed;
    return r;
}

// Random and crafted messages, read at random places with random active
// ends, rooms, methods and case options: labels of every length (63, and
// the bytes 64-191 that are no label), names of 254-256 bytes, pointers
// forward, backward, to themselves and cut off at the end.
TEST_F(CompressTest, ReaderAgreesWithAPlainReader) {
    std::mt19937 rng(7);
    auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    const unsigned int G = DNS_COMPRESS_GLOBAL14;
    unsigned int successes = 0, failures = 0, jumps = 0;
    for (int round = 0; round < 10000; round++) {
        bytes msg;
        std::vector<unsigned int> starts;  // where labels begin: most pointers land there
        unsigned int parts = 1 + pick(round % 4 == 0 ? 140 : 12);
        for (unsigned int p = 0; p < parts; p++) {
            unsigned int kind = pick(20);
            if (kind < 15) starts.push_back(static_cast<unsigned int>(msg.size()));
            if (kind < 12) {
                unsigned int len = pick(4) == 0 ? 63 - pick(3) : pick(8);
                msg.push_back(static_cast<uint8_t>(len));
                for (unsigned int i = 0; i < len; i++)
                    msg.push_back(static_cast<uint8_t>(pick(3) == 0 ? 'A' + pick(26)
                                                       : pick(5) == 0 ? 0x80 + pick(128)
                                                                      : 'a' + pick(26)));
            } else if (kind < 15) {
                msg.push_back(0);
            } else if (kind < 18) {
                unsigned int target = !starts.empty() && pick(4) != 0
                                          ? starts[pick(static_cast<unsigned int>(starts.size()))]
                                          : pick(static_cast<unsigned int>(msg.size()) + 4);
                msg.push_back(static_cast<uint8_t>(0xc0 | (target >> 8)));
                msg.push_back(static_cast<uint8_t>(target));
            } else if (kind == 18) {
                msg.push_back(static_cast<uint8_t>(64 + pick(128)));  // 01 and 10 types
            } else {
                msg.push_back(static_cast<uint8_t>(0xc0 | pick(64)));  // maybe cut short
            }
        }
        unsigned int size = static_cast<unsigned int>(msg.size());
        unsigned int start = pick(2) == 0 && starts.size() > 1
                                 ? starts[starts.size() - 1 - pick(2)]
                                 : pick(size);
        unsigned int active = pick(3) == 0 ? start + pick(size - start + 1) : size;
        const unsigned int rooms[] = {512, 255, 256, 254, 1, 14, 100};
        unsigned int room = rooms[pick(7)];
        dns_decompresstype_t kind = pick(3) == 0 ? DNS_DECOMPRESS_NONE : DNS_DECOMPRESS_ANY;
        bool downcase = pick(2) == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " msg " << hex(msg) << " start "
                                        << start << " active " << active << " room " << room
                                        << " kind " << kind << " downcase " << downcase);
        readout want = plainread(msg, start, active, kind == DNS_DECOMPRESS_ANY, downcase, room);
        readout got = readname(msg, start, kind, G, downcase ? DNS_NAME_DOWNCASE : 0, room, active);
        ASSERT_EQ(got.result, want.result);
        if (want.result == OMU_R_SUCCESS) {
            ASSERT_EQ(hex(got.name), hex(want.name));
            ASSERT_EQ(got.consumed, want.consumed);
            ASSERT_EQ(got.labels, want.labels);
            successes++;
            if (want.consumed < want.name.size()) jumps++;
        } else {
            ASSERT_EQ(got.consumed, 0u);
            failures++;
        }
    }
    // The inputs reach both outcomes and names read through pointers.
    EXPECT_GT(successes, 500u);
    EXPECT_GT(failures, 500u);
    EXPECT_GT(jumps, 20u);

    // Names around the length limit, in place and through a pointer at
    // every label boundary.
    for (unsigned int total : {253u, 254u, 255u, 256u, 257u}) {
        bytes name;
        while (name.size() + 1 < total) {
            unsigned int left = total - 1 - static_cast<unsigned int>(name.size());
            unsigned int len = left >= 64 ? 63 : left - 1;
            if (left == 1) break;
            name.push_back(static_cast<uint8_t>(len));
            name.insert(name.end(), len, 'M');
        }
        name.push_back(0);
        for (unsigned int cut = 0; cut < name.size(); cut = cut + 1 + name[cut]) {
            // The first `cut` bytes in place, the rest behind a pointer to
            // a copy at the start.
            bytes rest(name.begin() + cut, name.end());
            bytes msg = cat({rest, bytes(name.begin(), name.begin() + cut), {0xc0, 0}});
            unsigned int at = static_cast<unsigned int>(rest.size());
            for (unsigned int room : {512u, 255u, 254u}) {
                for (bool downcase : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "total " << total << " cut " << cut
                                                    << " room " << room << " dc " << downcase);
                    readout want = plainread(msg, at, static_cast<unsigned int>(msg.size()), true,
                                             downcase, room);
                    readout got = readname(msg, at, DNS_DECOMPRESS_ANY, G,
                                           downcase ? DNS_NAME_DOWNCASE : 0, room);
                    ASSERT_EQ(got.result, want.result);
                    EXPECT_EQ(got.result == OMU_R_SUCCESS, name.size() <= std::min(room, 255u));
                    EXPECT_EQ(hex(got.name), hex(want.name));
                    EXPECT_EQ(got.consumed, want.consumed);
                }
            }
        }
    }
}

// Driver of the differential system test. Reads one case per line and
// writes one answer line per case:
//   "r <hex message> <start offset>": the name read there with global
//   pointers allowed: "ok <hex name> <consumed>" or "error <result text>";
//   "w <hex name>,<hex name>...": the names written one after another
//   with compression after 12 filler bytes (0xee): "ok <hex message>".
// Runs only when TARN_NAME_WIRE_CASES names the input and
// TARN_NAME_WIRE_OUT the output.
TEST(CompressDriver, NameWire) {
    const char *in = getenv("TARN_NAME_WIRE_CASES");
    const char *outname = getenv("TARN_NAME_WIRE_OUT");
    if (in == nullptr || outname == nullptr) GTEST_SKIP() << "driver of tests/system";
    dns_result_register();
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    std::ifstream input(in);
    ASSERT_TRUE(input.good());
    std::ofstream output(outname);
    std::string line;
    unsigned int n = 0;
    while (std::getline(input, line)) {
        std::istringstream ls(line);
        std::string op, arg;
        ls >> op >> arg;
        if (op == "r") {
            unsigned int start;
            ls >> start;
            bytes msg = unhex(arg);
            ASSERT_LE(start, msg.size());
            readout r = readname(msg, start, DNS_DECOMPRESS_ANY, DNS_COMPRESS_GLOBAL14);
            if (r.result == OMU_R_SUCCESS)
                output << "ok " << hex(r.name) << " " << r.consumed << "\n";
            else
                output << "error " << dns_result_totext(r.result) << "\n";
        } else {
            ASSERT_EQ(op, "w");
            auto w = std::make_unique<renderer>(mctx);
            w->padto(12);
            std::istringstream names(arg);
            std::string one;
            while (std::getline(names, one, ',')) {
                w->keep.emplace_back(new testname(unhex(one)));
                w->put(&w->keep.back()->name);
            }
            output << "ok " << hex(w->area, w->buf.used) << "\n";
        }
        n++;
    }
    output.close();
    EXPECT_GT(n, 0u);
    omu_mem_detach(&mctx);
}

}  // namespace
