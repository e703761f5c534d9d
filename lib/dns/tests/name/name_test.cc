// Domain names: the model (views, copies, comparison, hashes, syntax
// checks) and the text forms, with the RFC examples of canonical order
// and escapes. One test at the end is the driver of the differential
// system test and is skipped unless that test runs it.
#include <dns/name.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <pthread.h>

#include "name/name_p.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A name with its own storage; not copyable since it points into itself.
struct Fixed {
    dns_fixedname_t fn;
    dns_name_t *name;
    Fixed() { name = dns_fixedname_initname(&fn); }
    Fixed(const Fixed &) = delete;
    Fixed &operator=(const Fixed &) = delete;
};

omu_result_t fromtext(dns_name_t *name, const std::string &text, const dns_name_t *origin,
                      unsigned int options = 0, omu_buffer_t *target = nullptr) {
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<char *>(text.data()),
                     static_cast<unsigned int>(text.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
    return dns_name_fromtext(name, &source, origin, options, target);
}

// Parses text (which must be valid) into f, relative to origin.
void parse(Fixed &f, const std::string &text, const dns_name_t *origin = dns_rootname) {
    ASSERT_EQ(fromtext(f.name, text, origin), OMU_R_SUCCESS) << text;
}

std::string totext(const dns_name_t *name, bool omit = false) {
    char buf[1100];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu_result_t result = dns_name_totext(name, omit, &b);
    if (result != OMU_R_SUCCESS) return std::string("ERROR: ") + dns_result_totext(result);
    return std::string(buf, b.used);
}

std::string wire(const dns_name_t *name) {
    return std::string(reinterpret_cast<const char *>(name->ndata), name->length);
}

// Wire form from labels; a final "" is the root label.
std::string W(std::initializer_list<std::string> labels) {
    std::string s;
    for (const std::string &l : labels) {
        s += static_cast<char>(l.size());
        s += l;
    }
    return s;
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

class NameTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        static bool created = false;
        if (!created) {
            omu_mem_t *hmctx = nullptr;
            ASSERT_EQ(omu_mem_create(0, 0, &hmctx), OMU_R_SUCCESS);
            ASSERT_EQ(omu_hash_create(hmctx, nullptr, 255), OMU_R_SUCCESS);
            created = true;
        }
    }
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    omu_mem_t *mctx = nullptr;
};

// ---- Text parser ----

struct ParseCase {
    std::string text;
    const char *origin;  // null: no origin
    unsigned int options;
    omu_result_t result;
    std::string wire;  // expected wire form on success
    bool absolute;
};

TEST_F(NameTest, FromTextCases) {
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    const ParseCase cases[] = {
        {".", nullptr, 0, OMU_R_SUCCESS, W({""}), true},
        {"..", nullptr, 0, DNS_R_EMPTYLABEL, "", false},
        {".a", nullptr, 0, DNS_R_EMPTYLABEL, "", false},
        {"a..b", nullptr, 0, DNS_R_EMPTYLABEL, "", false},
        {"a.b..", nullptr, 0, DNS_R_EMPTYLABEL, "", false},
        {"", nullptr, 0, OMU_R_UNEXPECTEDEND, "", false},
        {"", "example.", 0, OMU_R_UNEXPECTEDEND, "", false},
        {"@", "example.", 0, OMU_R_SUCCESS, W({"example", ""}), true},
        {"@", nullptr, 0, OMU_R_SUCCESS, "", false},
        {"@a", nullptr, 0, OMU_R_SUCCESS, W({"@a"}), false},
        {"a@", nullptr, 0, OMU_R_SUCCESS, W({"a@"}), false},
        {"@.", nullptr, 0, OMU_R_SUCCESS, W({"@", ""}), true},
        {"host", "example.", 0, OMU_R_SUCCESS, W({"host", "example", ""}), true},
        {"host", nullptr, 0, OMU_R_SUCCESS, W({"host"}), false},
        {"host", "sub", 0, OMU_R_SUCCESS, W({"host", "sub"}), false},
        {"host.", "example.", 0, OMU_R_SUCCESS, W({"host", ""}), true},
        {"Host.EXAMPLE.", nullptr, 0, OMU_R_SUCCESS, W({"Host", "EXAMPLE", ""}), true},
        {"Host.EXAMPLE.", nullptr, DNS_NAME_DOWNCASE, OMU_R_SUCCESS, W({"host", "example", ""}),
         true},
        // The origin is lower-cased too under the option.
        {"Www", "Example.COM.", DNS_NAME_DOWNCASE, OMU_R_SUCCESS, W({"www", "example", "com", ""}),
         true},
        // RFC 1035 section 5.1: \X is X itself, \DDD the byte DDD.
        {"a\\.b.", nullptr, 0, OMU_R_SUCCESS, W({"a.b", ""}), true},
        {"\\065.", nullptr, 0, OMU_R_SUCCESS, W({"A", ""}), true},
        {"\\065.", nullptr, DNS_NAME_DOWNCASE, OMU_R_SUCCESS, W({"a", ""}), true},
        {"\\000\\255.", nullptr, 0, OMU_R_SUCCESS, W({std::string("\0\xff", 2), ""}), true},
        {"\\\\.", nullptr, 0, OMU_R_SUCCESS, W({"\\", ""}), true},
        {"a\\ b.", nullptr, 0, OMU_R_SUCCESS, W({"a b", ""}), true},
        {"\\256.", nullptr, 0, DNS_R_BADESCAPE, "", false},
        {"\\12x.", nullptr, 0, DNS_R_BADESCAPE, "", false},
        {"\\1.", nullptr, 0, DNS_R_BADESCAPE, "", false},
        {"a\\", nullptr, 0, OMU_R_UNEXPECTEDEND, "", false},
        {"a\\12", nullptr, 0, OMU_R_UNEXPECTEDEND, "", false},
        {"\\", nullptr, 0, OMU_R_UNEXPECTEDEND, "", false},
        // Bit-string labels are refused; "[" elsewhere is an ordinary byte.
        {"\\[x1/1].", nullptr, 0, DNS_R_BADLABELTYPE, "", false},
        {"a\\[.", nullptr, 0, OMU_R_SUCCESS, W({"a[", ""}), true},
        // Bytes above 0x7f pass unchanged under the downcase option.
        {"\\196\\228Z.", nullptr, DNS_NAME_DOWNCASE, OMU_R_SUCCESS, W({"\xc4\xe4z", ""}), true},
        {l63 + ".", nullptr, 0, OMU_R_SUCCESS, W({l63, ""}), true},
        {l64 + ".", nullptr, 0, DNS_R_LABELTOOLONG, "", false},
        {l63 + "\\065.", nullptr, 0, DNS_R_LABELTOOLONG, "", false},
        {l63 + "\\a.", nullptr, 0, DNS_R_LABELTOOLONG, "", false},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        Fixed origin;
        const dns_name_t *o = nullptr;
        if (c.origin != nullptr) {
            parse(origin, c.origin, nullptr);
            o = origin.name;
        }
        Fixed f;
        std::string text = c.text;
        omu_buffer_t source;
        omu__buffer_init(&source, text.data(), static_cast<unsigned int>(text.size()));
        omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
        omu_result_t result = dns_name_fromtext(f.name, &source, o, c.options, nullptr);
        ASSERT_EQ(result, c.result) << dns_result_totext(result);
        if (result != OMU_R_SUCCESS) {
            // Nothing moved, the name is empty.
            EXPECT_EQ(source.current, 0u);
            EXPECT_EQ(f.fn.buffer.used, 0u);
            EXPECT_EQ(f.name->length, 0u);
            EXPECT_EQ(f.name->labels, 0u);
            continue;
        }
        EXPECT_EQ(hex(wire(f.name)), hex(c.wire));
        EXPECT_EQ(dns_name_isabsolute(f.name) != 0, c.absolute);
        EXPECT_EQ(source.current, text.size());
        EXPECT_EQ(f.fn.buffer.used, c.wire.size());
        // The offsets table the parser filled agrees with a fresh walk.
        dns_name_t check;
        dns_offsets_t offsets;
        dns_name_init(&check, offsets);
        omu_region_t r;
        dns_name_toregion(f.name, &r);
        dns_name_fromregion(&check, &r);
        EXPECT_EQ(check.labels, f.name->labels);
        EXPECT_EQ(memcmp(offsets, f.fn.offsets, check.labels), 0);
    }
}

TEST_F(NameTest, FromTextLimits) {
    // 127 one-character labels and the root fill exactly 255 bytes.
    std::string text;
    for (int i = 0; i < 127; i++) text += "a.";
    Fixed f;
    ASSERT_EQ(fromtext(f.name, text, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(f.name->length, 255u);
    EXPECT_EQ(f.name->labels, 128u);
    EXPECT_EQ(totext(f.name), text);
    Fixed g;
    EXPECT_EQ(fromtext(g.name, text + "a.", nullptr), OMU_R_NOSPACE);
    // Relative text that is made too long by its origin.
    Fixed origin, h;
    parse(origin, std::string(63, 'o') + "." + std::string(63, 'o') + ".");
    EXPECT_EQ(fromtext(h.name, std::string(63, 'x') + "." + std::string(63, 'y'), origin.name),
              OMU_R_NOSPACE);
    EXPECT_EQ(fromtext(h.name, std::string(63, 'x') + "." + std::string(61, 'y'), origin.name),
              OMU_R_SUCCESS);
    EXPECT_EQ(h.name->length, 255u);
    // A relative name that exactly fills the room is refused.
    unsigned char small[5];
    omu_buffer_t b;
    omu__buffer_init(&b, small, sizeof(small));
    dns_name_t n;
    dns_name_init(&n, nullptr);
    EXPECT_EQ(fromtext(&n, "abcd", nullptr, 0, &b), OMU_R_NOSPACE);
    EXPECT_EQ(fromtext(&n, "abc", nullptr, 0, &b), OMU_R_SUCCESS);
    EXPECT_EQ(b.used, 4u);
    // Appended at the used end of a shared target.
    EXPECT_EQ(fromtext(&n, "x", nullptr, 0, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 4u);
}

TEST_F(NameTest, FromTextAppendsAfterUsed) {
    unsigned char data[64];
    omu_buffer_t b;
    omu__buffer_init(&b, data, sizeof(data));
    omu__buffer_putuint8(&b, 0xaa);
    dns_name_t a, c;
    dns_name_init(&a, nullptr);
    dns_name_init(&c, nullptr);
    ASSERT_EQ(fromtext(&a, "a.", nullptr, 0, &b), OMU_R_SUCCESS);
    ASSERT_EQ(fromtext(&c, "c.", nullptr, 0, &b), OMU_R_SUCCESS);
    EXPECT_EQ(a.ndata, data + 1);
    EXPECT_EQ(c.ndata, data + 4);
    EXPECT_EQ(b.used, 7u);
    EXPECT_EQ(totext(&a), "a.");
    EXPECT_EQ(totext(&c), "c.");
}

// Plain text (labels of ordinary characters between single dots) is read
// by a path of its own; the same name with its first character written as
// a decimal escape goes the general way. Both must agree on everything: the
// result, the wire form, the labels and their offsets, absoluteness and
// what was consumed and added, also where the name, with its origin, only
// just fits the room or does not, and for the faults plain text can have
// (empty and overlong labels).
TEST_F(NameTest, PlainTextAgreesWithTheGeneralReading) {
    std::mt19937 rng(2181);
    const std::string chars = "abcxyzABCXYZ019-_*@/\xff";
    Fixed origins[3];
    parse(origins[0], "example.");
    parse(origins[1], std::string(63, 'o') + "." + std::string(60, 'p') + ".");
    parse(origins[2], "Rel.Ative", nullptr);
    struct Reading {
        omu_result_t result;
        std::string wire;
        unsigned int labels;
        std::string offsets;
        bool absolute;
        unsigned int used;
        bool consumed_all;
    };
    auto read = [](const std::string &text, const dns_name_t *origin, unsigned int options,
                   unsigned int room) {
        unsigned char data[300];
        omu_buffer_t target;
        omu__buffer_init(&target, data, room);
        dns_offsets_t offsets;
        dns_name_t name;
        dns_name_init(&name, offsets);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text.data()),
                         static_cast<unsigned int>(text.size()));
        omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
        Reading r;
        r.result = dns_name_fromtext(&name, &source, origin, options, &target);
        r.wire = r.result == OMU_R_SUCCESS ? wire(&name) : "";
        r.labels = name.labels;
        r.offsets = std::string(reinterpret_cast<char *>(offsets), name.labels);
        r.absolute = dns_name_isabsolute(&name) != 0;
        r.used = target.used;
        r.consumed_all = source.current == text.size();
        return r;
    };
    int plain_ok = 0;
    for (int i = 0; i < 20000; i++) {
        // Mostly ordinary labels, sometimes an empty or overlong one.
        std::string text;
        unsigned int labels = 1 + rng() % 6;
        for (unsigned int l = 0; l < labels; l++) {
            unsigned int len = rng() % 8 == 0 ? 50 + rng() % 20 : 1 + rng() % 12;
            if (l > 0 && rng() % 50 == 0) len = 0;
            for (unsigned int k = 0; k < len; k++) {
                char c = chars[rng() % chars.size()];
                text += c == '\\' ? 'q' : c;
            }
            if (l + 1 < labels) text += '.';
        }
        // "@" alone is the origin, not a label.
        if (text.empty() || text[0] == '.' || text == "@") text.insert(0, "h");
        if (rng() % 3 == 0) text += '.';
        char esc[5];
        snprintf(esc, sizeof(esc), "\\%03u", static_cast<unsigned char>(text[0]));
        std::string escaped = esc + text.substr(1);
        const dns_name_t *origin = rng() % 4 == 0 ? nullptr : origins[rng() % 3].name;
        unsigned int options = rng() % 2 == 0 ? DNS_NAME_DOWNCASE : 0;
        unsigned int room = rng() % 2 == 0 ? 255 : 1 + rng() % 299;
        SCOPED_TRACE(text + " room " + std::to_string(room));
        Reading a = read(text, origin, options, room);
        Reading b = read(escaped, origin, options, room);
        ASSERT_EQ(a.result, b.result) << dns_result_totext(a.result);
        EXPECT_EQ(hex(a.wire), hex(b.wire));
        EXPECT_EQ(a.labels, b.labels);
        EXPECT_EQ(hex(a.offsets), hex(b.offsets));
        EXPECT_EQ(a.absolute, b.absolute);
        EXPECT_EQ(a.used, b.used);
        EXPECT_EQ(a.consumed_all, b.consumed_all);
        if (a.result == OMU_R_SUCCESS) plain_ok++;
    }
    // The cases reach both sides of the limits, not only one.
    EXPECT_GT(plain_ok, 5000);
    EXPECT_LT(plain_ok, 19000);
}

// ---- Text writer ----

TEST_F(NameTest, ToTextEscapes) {
    struct Case {
        std::string wire;
        bool omit;
        const char *text;
    } cases[] = {
        {W({"a\"b", ""}), false, "a\\\"b."},
        {W({"a b", ""}), false, "a\\032b."},
        {W({"\xc8", ""}), false, "\\200."},
        {W({"\x7f\x20\x21\x7e", ""}), false, "\\127\\032!~."},
        {W({"$();@.\\", ""}), false, "\\$\\(\\)\\;\\@\\.\\\\."},
        {W({std::string("\0", 1), ""}), false, "\\000."},
        {W({"example", ""}), true, "example"},
        {W({"example"}), false, "example"},
        {W({"host", "sub"}), true, "host.sub"},
        {W({""}), false, "."},
        {W({""}), true, "."},
        {"", false, "@"},
        {"", true, "@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dns_name_t n;
        dns_name_init(&n, nullptr);
        std::string w = c.wire;
        omu_region_t r = {reinterpret_cast<unsigned char *>(w.data()),
                          static_cast<unsigned int>(w.size())};
        dns_name_fromregion(&n, &r);
        EXPECT_EQ(totext(&n, c.omit), c.text);
        // And the text reads back as the same name (RFC 1035 section 5.1).
        if (n.labels > 0) {
            Fixed back;
            ASSERT_EQ(fromtext(back.name, c.text, nullptr), OMU_R_SUCCESS);
            if (!c.omit) {
                EXPECT_EQ(hex(wire(back.name)), hex(w));
            }
        }
    }
}

TEST_F(NameTest, ToTextRoom) {
    Fixed f;
    parse(f, "example.");
    char buf[16];
    // An absolute name needs its text, the final dot and one more.
    for (unsigned int room = 0; room <= 10; room++) {
        omu_buffer_t b;
        omu__buffer_init(&b, buf, room);
        omu_result_t result = dns_name_totext(f.name, omu_boolean_false, &b);
        EXPECT_EQ(result, room >= 9 ? OMU_R_SUCCESS : OMU_R_NOSPACE) << room;
        EXPECT_EQ(b.used, room >= 9 ? 8u : 0u);
    }
    Fixed rel;
    parse(rel, "host", nullptr);
    for (unsigned int room = 0; room <= 6; room++) {
        omu_buffer_t b;
        omu__buffer_init(&b, buf, room);
        EXPECT_EQ(dns_name_totext(rel.name, omu_boolean_false, &b),
                  room >= 5 ? OMU_R_SUCCESS : OMU_R_NOSPACE)
            << room;
    }
    // The root and the empty name need one character.
    dns_name_t empty;
    dns_name_init(&empty, nullptr);
    for (const dns_name_t *n :
         {static_cast<const dns_name_t *>(dns_rootname), static_cast<const dns_name_t *>(&empty)}) {
        omu_buffer_t b;
        omu__buffer_init(&b, buf, 0);
        EXPECT_EQ(dns_name_totext(n, omu_boolean_false, &b), OMU_R_NOSPACE);
        omu__buffer_init(&b, buf, 1);
        EXPECT_EQ(dns_name_totext(n, omu_boolean_false, &b), OMU_R_SUCCESS);
        EXPECT_EQ(b.used, 1u);
    }
}

TEST_F(NameTest, LongestText) {
    // Four labels of \DDD bytes: the longest text any name has.
    std::string text;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 63; j++) text += "\\001";
        text += ".";
    }
    for (int j = 0; j < 61; j++) text += "\\001";
    text += ".";
    Fixed f;
    ASSERT_EQ(fromtext(f.name, text, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(f.name->length, 255u);
    EXPECT_EQ(totext(f.name), text);
    EXPECT_LT(text.size(), DNS_NAME_FORMATSIZE);
    char formatted[DNS_NAME_FORMATSIZE];
    dns_name_format(f.name, formatted, sizeof(formatted));
    EXPECT_EQ(std::string(formatted), text.substr(0, text.size() - 1));
}

TEST_F(NameTest, FileNameText) {
    struct Case {
        const char *text;
        bool omit;
        const char *expect;
    } cases[] = {
        {"*.Example.", false, "%2A.example."}, {"a\\.b.c-d_e.", false, "a%2Eb.c-d_e."},
        {"\\000\\255/x.", true, "%00%FF%2Fx"}, {".", false, "."},
        {"K.Zone.", true, "k.zone"},
    };
    for (const Case &c : cases) {
        Fixed f;
        parse(f, c.text);
        char buf[64];
        omu_buffer_t b;
        omu__buffer_init(&b, buf, sizeof(buf));
        ASSERT_EQ(dns_name_tofilenametext(f.name, c.omit, &b), OMU_R_SUCCESS);
        EXPECT_EQ(std::string(buf, b.used), c.expect) << c.text;
    }
    Fixed f;
    parse(f, "*.a.");
    char buf[8];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, 6);  // "%2A.a." needs 6 + 1
    EXPECT_EQ(dns_name_tofilenametext(f.name, omu_boolean_false, &b), OMU_R_NOSPACE);
    omu__buffer_init(&b, buf, 7);
    EXPECT_EQ(dns_name_tofilenametext(f.name, omu_boolean_false, &b), OMU_R_SUCCESS);
}

TEST_F(NameTest, FormatPrintToString) {
    Fixed f;
    parse(f, "www.example.");
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(f.name, buf, sizeof(buf));
    EXPECT_STREQ(buf, "www.example");
    dns_name_format(dns_rootname, buf, sizeof(buf));
    EXPECT_STREQ(buf, ".");
    char small[4];
    dns_name_format(f.name, small, sizeof(small));
    EXPECT_STREQ(small, "<un");

    char *printed = nullptr;
    size_t plen = 0;
    FILE *fp = open_memstream(&printed, &plen);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(dns_name_print(f.name, fp), OMU_R_SUCCESS);
    fclose(fp);
    EXPECT_EQ(std::string(printed, plen), "www.example.");
    free(printed);

    char *s = nullptr;
    ASSERT_EQ(dns_name_tostring(f.name, &s, mctx), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "www.example.");
    omu_mem_free(mctx, s);

    dns_name_t dup;
    dns_name_init(&dup, nullptr);
    ASSERT_EQ(dns_name_fromstring(&dup, "Mixed.Case", DNS_NAME_DOWNCASE, mctx), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_name_dynamic(&dup));
    EXPECT_TRUE(dns_name_isabsolute(&dup));
    EXPECT_EQ(totext(&dup), "mixed.case.");
    dns_name_free(&dup, mctx);
    dns_name_init(&dup, nullptr);
    EXPECT_EQ(dns_name_fromstring(&dup, "a..b", 0, mctx), DNS_R_EMPTYLABEL);
    EXPECT_EQ(dup.ndata, nullptr);
}

// ---- Text filter ----

unsigned int filter_calls;
unsigned int filter_used_org;
omu_boolean_t filter_absolute;

// Upper-cases what was just written.
omu_result_t upper_filter(omu_buffer_t *target, unsigned int used_org, omu_boolean_t absolute) {
    filter_calls++;
    filter_used_org = used_org;
    filter_absolute = absolute;
    for (unsigned int i = used_org; i < target->used; i++) {
        unsigned char &c = omu_buffer_base(target)[i];
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    }
    return OMU_R_SUCCESS;
}

void *other_thread(void *arg) {
    auto *out = static_cast<std::string *>(arg);
    Fixed f;
    if (fromtext(f.name, "abc.", nullptr) != OMU_R_SUCCESS) return nullptr;
    *out = totext(f.name);
    return nullptr;
}

TEST_F(NameTest, TextFilterIsPerThread) {
    Fixed f;
    parse(f, "abc", nullptr);
    char buf[32];
    omu_buffer_t b;
    omu__buffer_init(&b, buf, sizeof(buf));
    omu__buffer_putstr(&b, "x=");
    filter_calls = 0;
    ASSERT_EQ(dns_name_settotextfilter(upper_filter), OMU_R_SUCCESS);
    ASSERT_EQ(dns_name_totext(f.name, omu_boolean_false, &b), OMU_R_SUCCESS);
    EXPECT_EQ(std::string(buf, b.used), "x=ABC");
    EXPECT_EQ(filter_calls, 1u);
    EXPECT_EQ(filter_used_org, 2u);
    EXPECT_FALSE(filter_absolute);
    EXPECT_EQ(totext(dns_rootname), ".");
    EXPECT_TRUE(filter_absolute);

    std::string seen;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, other_thread, &seen), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(seen, "abc.");

    // The file-name writer never calls the filter.
    unsigned int before = filter_calls;
    Fixed g;
    parse(g, "abc.");
    omu__buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_name_tofilenametext(g.name, omu_boolean_false, &b), OMU_R_SUCCESS);
    EXPECT_EQ(filter_calls, before);

    ASSERT_EQ(dns_name_settotextfilter(nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(g.name), "abc.");
    EXPECT_EQ(filter_calls, before);
    dns_name_destroy();
    EXPECT_EQ(totext(g.name), "abc.");
}

// ---- Comparison ----

TEST_F(NameTest, CanonicalOrderRfc4034) {
    // RFC 4034 section 6.1, in its printed order.
    const char *ordered[] = {
        "example.",         "a.example.",      "yljkjljk.a.example.",
        "Z.a.example.",     "zABC.a.EXAMPLE.", "z.example.",
        "\\001.z.example.", "*.z.example.",    "\\200.z.example.",
    };
    const size_t n = sizeof(ordered) / sizeof(ordered[0]);
    std::vector<Fixed> names(n);
    std::vector<const dns_name_t *> v;
    for (size_t i = 0; i < n; i++) {
        parse(names[i], ordered[i]);
        v.push_back(names[i].name);
    }
    std::mt19937 rng(4034);
    for (int round = 0; round < 20; round++) {
        std::shuffle(v.begin(), v.end(), rng);
        std::sort(v.begin(), v.end(), [](const dns_name_t *a, const dns_name_t *b) {
            return dns_name_compare(a, b) < 0;
        });
        for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i], names[i].name) << i;
    }
    // Every pair agrees with the list and is antisymmetric.
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            int o = dns_name_compare(names[i].name, names[j].name);
            EXPECT_EQ(o < 0, i < j) << ordered[i] << " " << ordered[j];
            EXPECT_EQ(o == 0, i == j);
        }
}

TEST_F(NameTest, FullCompareRelations) {
    struct Case {
        const char *a, *b;
        dns_namereln_t reln;
        int sign;
        unsigned int nlabels;
    } cases[] = {
        {"a.example.", "b.example.", dns_namereln_commonancestor, -1, 2},
        {"example.", "host.example.", dns_namereln_contains, -1, 2},
        {"host.example.", "example.", dns_namereln_subdomain, 1, 2},
        {"HOST.Example.", "host.example.", dns_namereln_equal, 0, 3},
        {"ab.example.", "abc.example.", dns_namereln_commonancestor, -1, 2},
        {"a.com.", "a.org.", dns_namereln_commonancestor, -1, 1},
        {".", "com.", dns_namereln_contains, -1, 1},
        {"a.b", "c.b", dns_namereln_commonancestor, -1, 1},
        {"a.b", "a.c", dns_namereln_none, -1, 0},
        {"x", "x", dns_namereln_equal, 0, 1},
        // Bytes above 0x7f are never folded: 0xc4 and 0xe4 differ.
        {"\\196.", "\\228.", dns_namereln_commonancestor, -1, 1},
        {"[.", "a.", dns_namereln_commonancestor, -1, 1},  // '[' is 0x5b, below 'a'
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Fixed a, b;
        parse(a, c.a, nullptr);
        parse(b, c.b, nullptr);
        int order = 99;
        unsigned int nlabels = 99;
        EXPECT_EQ(dns_name_fullcompare(a.name, b.name, &order, &nlabels), c.reln);
        EXPECT_EQ((order > 0) - (order < 0), c.sign);
        EXPECT_EQ(nlabels, c.nlabels);
        // The reverse comparison mirrors it.
        dns_namereln_t back = dns_name_fullcompare(b.name, a.name, &order, &nlabels);
        EXPECT_EQ((order > 0) - (order < 0), -c.sign);
        if (c.reln == dns_namereln_contains) {
            EXPECT_EQ(back, dns_namereln_subdomain);
        }
        EXPECT_EQ(dns_name_issubdomain(a.name, b.name) != 0,
                  c.reln == dns_namereln_subdomain || c.reln == dns_namereln_equal);
        // Names without offsets tables compare the same.
        dns_name_t ca, cb;
        dns_name_init(&ca, nullptr);
        dns_name_init(&cb, nullptr);
        dns_name_clone(a.name, &ca);
        dns_name_clone(b.name, &cb);
        EXPECT_EQ(dns_name_fullcompare(&ca, &cb, &order, &nlabels), c.reln);
    }
}

// The suffix test agrees with the general comparison for every pair of
// small names, absolute and relative, in any letter case, with and without
// offsets tables: labels that end alike in bytes but not at label
// boundaries ("ab" against "b") must not pass.
TEST_F(NameTest, IsSubdomainAgreesWithFullCompare) {
    const char *labels[] = {"a", "A", "ab", "b", "Ab"};
    std::vector<std::string> texts;
    std::function<void(std::string, int)> grow = [&](std::string prefix, int depth) {
        if (!prefix.empty()) texts.push_back(prefix);
        if (depth == 3) return;
        for (const char *l : labels) grow(prefix.empty() ? l : prefix + "." + l, depth + 1);
    };
    grow("", 0);
    for (bool absolute : {true, false}) {
        std::vector<std::unique_ptr<Fixed>> names;
        if (absolute) {
            names.push_back(std::make_unique<Fixed>());
            parse(*names.back(), ".", nullptr);
        }
        for (const std::string &t : texts) {
            names.push_back(std::make_unique<Fixed>());
            parse(*names.back(), absolute ? t + "." : t, nullptr);
        }
        for (const auto &a : names)
            for (const auto &b : names) {
                int order;
                unsigned int nlabels;
                dns_namereln_t reln = dns_name_fullcompare(a->name, b->name, &order, &nlabels);
                bool want = reln == dns_namereln_subdomain || reln == dns_namereln_equal;
                dns_name_t ca, cb;
                dns_name_init(&ca, nullptr);
                dns_name_init(&cb, nullptr);
                dns_name_clone(a->name, &ca);
                dns_name_clone(b->name, &cb);
                SCOPED_TRACE(totext(a->name) + " under " + totext(b->name));
                EXPECT_EQ(dns_name_issubdomain(a->name, b->name) != 0, want);
                EXPECT_EQ(dns_name_issubdomain(&ca, b->name) != 0, want);
                EXPECT_EQ(dns_name_issubdomain(a->name, &cb) != 0, want);
                EXPECT_EQ(dns_name_issubdomain(&ca, &cb) != 0, want);
            }
    }
}

// Names whose last labels differ in their first letter are told apart by
// that letter alone, folded; letters alike but for case go on to the rest.
TEST_F(NameTest, FullCompareByTheLastLabelsFirstLetter) {
    struct Case {
        const char *a, *b;
        dns_namereln_t reln;
        int sign;
        unsigned int nlabels;
    } cases[] = {
        {"nope", "h00001", dns_namereln_none, 1, 0},
        {"B", "a", dns_namereln_none, 1, 0},
        {"x.A", "y.a", dns_namereln_commonancestor, -1, 1},
        {"Ab", "aC", dns_namereln_none, -1, 0},
        {"a.B", "a.b", dns_namereln_equal, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Fixed a, b;
        parse(a, c.a, nullptr);
        parse(b, c.b, nullptr);
        int order = 99;
        unsigned int nlabels = 99;
        EXPECT_EQ(dns_name_fullcompare(a.name, b.name, &order, &nlabels), c.reln);
        EXPECT_EQ((order > 0) - (order < 0), c.sign);
        EXPECT_EQ(nlabels, c.nlabels);
    }
}

TEST_F(NameTest, EqualityAndAsciiCaseFolding) {
    struct Case {
        const char *a, *b;
        bool equal, caseequal;
    } cases[] = {
        {"HOST.Example.", "host.example.", true, false},
        {"host.example.", "host.example.", true, true},
        {"host.example.", "host.example.com.", false, false},
        {"ab.c.", "a.bc.", false, false},  // same length, other labels
        // RFC 4343: only A-Z fold; Latin-1 A-umlaut and a-umlaut differ.
        {"\\196.", "\\228.", false, false},
        {"[\\\\]^_`.", "{|}~\\127.", false, false},  // 0x5b-0x60 are not letters
        {"@", "@", true, true},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.", "abcdefghijklmnopqrstuvwxyz0123456789.", true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Fixed a, b;
        parse(a, c.a, nullptr);
        parse(b, c.b, nullptr);
        EXPECT_EQ(dns_name_equal(a.name, b.name) != 0, c.equal);
        EXPECT_EQ(dns_name_equal(b.name, a.name) != 0, c.equal);
        EXPECT_EQ(dns_name_caseequal(a.name, b.name) != 0, c.caseequal);
        if (a.name->labels > 0 && b.name->labels > 0) {
            EXPECT_EQ(dns_name_compare(a.name, b.name) == 0, c.equal);
        }
        if (c.equal) {
            EXPECT_EQ(dns_name_hash(a.name, omu_boolean_false),
                      dns_name_hash(b.name, omu_boolean_false));
            EXPECT_EQ(dns_name_fullhash(a.name, omu_boolean_false),
                      dns_name_fullhash(b.name, omu_boolean_false));
        }
    }
    // Every byte value against every other, in labels long enough for the
    // word-at-a-time path: equal exactly when they are the same letter in
    // either case.
    // (One byte: only the byte-wise tail; seven: only whole words.)
    for (unsigned int width : {1u, 7u})
        for (unsigned int x = 0; x < 256; x++)
            for (unsigned int y = 0; y < 256; y++) {
                unsigned char da[9], db[9];
                da[0] = db[0] = static_cast<unsigned char>(width);
                memset(da + 1, static_cast<int>(x), width);
                memset(db + 1, static_cast<int>(y), width);
                da[width + 1] = db[width + 1] = 0;
                omu_region_t ra = {da, width + 2}, rb = {db, width + 2};
                dns_name_t a, b;
                dns_name_init(&a, nullptr);
                dns_name_init(&b, nullptr);
                dns_name_fromregion(&a, &ra);
                dns_name_fromregion(&b, &rb);
                auto lower = [](unsigned int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
                bool same = lower(x) == lower(y);
                ASSERT_EQ(dns_name_equal(&a, &b) != 0, same) << x << " " << y;
                ASSERT_EQ(dns_name_compare(&a, &b) == 0, same);
                ASSERT_EQ(dns_name_compare(&a, &b) < 0, lower(x) < lower(y));
            }
}

TEST_F(NameTest, EqualLongNamesEveryPosition) {
    // The word-at-a-time comparison: a single differing byte anywhere in
    // a long name is found, and a case difference anywhere is not one.
    std::string text;
    for (int i = 0; i < 5; i++) text += std::string(40, static_cast<char>('a' + i)) + ".";
    Fixed base;
    parse(base, text);
    for (unsigned int pos = 1; pos < base.name->length - 1; pos++) {
        if (base.name->ndata[pos] < 'a') continue;  // a length byte
        std::string w = wire(base.name);
        omu_region_t r = {reinterpret_cast<unsigned char *>(w.data()),
                          static_cast<unsigned int>(w.size())};
        dns_name_t n;
        dns_name_init(&n, nullptr);
        dns_name_fromregion(&n, &r);
        w[pos] = static_cast<char>(w[pos] - 32);
        ASSERT_TRUE(dns_name_equal(&n, base.name)) << pos;
        ASSERT_FALSE(dns_name_caseequal(&n, base.name)) << pos;
        w[pos] = '!';
        ASSERT_FALSE(dns_name_equal(&n, base.name)) << pos;
    }
}

// Names of every length from 3 to 17 bytes (the byte-wise, half-word and
// overlapping-word comparisons): a case difference at any position is
// none, any other difference at any position is found.
TEST_F(NameTest, EqualShortNamesEveryPosition) {
    for (unsigned int letters = 1; letters <= 15; letters++) {
        std::string base(1, static_cast<char>(letters));
        for (unsigned int i = 0; i < letters; i++) base += static_cast<char>('a' + i);
        base += '\0';
        for (unsigned int pos = 1; pos <= letters; pos++) {
            for (bool casechange : {true, false}) {
                std::string other = base;
                other[pos] = casechange ? static_cast<char>(other[pos] - 32) : '!';
                omu_region_t ra = {reinterpret_cast<unsigned char *>(base.data()),
                                   static_cast<unsigned int>(base.size())};
                omu_region_t rb = {reinterpret_cast<unsigned char *>(other.data()),
                                   static_cast<unsigned int>(other.size())};
                dns_name_t a, b;
                dns_name_init(&a, nullptr);
                dns_name_init(&b, nullptr);
                dns_name_fromregion(&a, &ra);
                dns_name_fromregion(&b, &rb);
                ASSERT_EQ(dns_name_equal(&a, &b) != 0, casechange) << letters << " " << pos;
                ASSERT_EQ(dns_name_equal(&b, &a) != 0, casechange) << letters << " " << pos;
            }
        }
    }
    // Same length and label count, the labels split differently.
    Fixed x, y;
    parse(x, "ab.cd.");
    parse(y, "a.bcd.");
    EXPECT_FALSE(dns_name_equal(x.name, y.name));
}

TEST_F(NameTest, RdataCompare) {
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {"b.example.", "aa.example.", -1},
        {"aa.example.", "b.example.", 1},
        {"A.example.", "a.EXAMPLE.", 0},
        {"a.example.", "b.example.", -1},
        {"example.", "a.example.", 1},  // length byte 7 against 1
        {".", "a.", -1},
    };
    for (const Case &c : cases) {
        Fixed a, b;
        parse(a, c.a);
        parse(b, c.b);
        EXPECT_EQ(dns_name_rdatacompare(a.name, b.name), c.result) << c.a << " " << c.b;
    }
    Fixed a, b;
    parse(a, "b.example.");
    parse(b, "aa.example.");
    EXPECT_GT(dns_name_compare(a.name, b.name), 0);
}

TEST_F(NameTest, Wildcards) {
    Fixed wild, name, apex, deep, internal;
    parse(wild, "*.example.");
    parse(name, "a.b.example.");
    parse(apex, "example.");
    parse(deep, "x.*.example.");
    parse(internal, "a.*.b.");
    EXPECT_TRUE(dns_name_iswildcard(wild.name));
    EXPECT_FALSE(dns_name_iswildcard(name.name));
    EXPECT_TRUE(dns_name_iswildcard(dns_wildcardname));
    EXPECT_FALSE(dns_name_iswildcard(dns_rootname));
    EXPECT_TRUE(dns_name_matcheswildcard(name.name, wild.name));
    EXPECT_FALSE(dns_name_matcheswildcard(apex.name, wild.name));
    EXPECT_TRUE(dns_name_matcheswildcard(wild.name, wild.name));  // *.example. is below example.
    EXPECT_TRUE(dns_name_internalwildcard(deep.name));
    EXPECT_TRUE(dns_name_internalwildcard(internal.name));
    EXPECT_FALSE(dns_name_internalwildcard(wild.name));
    Fixed star_last;
    parse(star_last, "a.*", nullptr);  // the last label is not internal
    EXPECT_FALSE(dns_name_internalwildcard(star_last.name));
    Fixed not_star;
    parse(not_star, "a.**.b.");
    EXPECT_FALSE(dns_name_internalwildcard(not_star.name));
}

TEST_F(NameTest, HostnameAndMailbox) {
    struct Case {
        const char *text;
        bool host, hostwild, mailbox;
    } cases[] = {
        {".", true, true, true},
        {"example.", true, true, true},
        {"a-b.example.", true, true, true},
        {"-a.example.", false, false, true},
        {"a-.example.", false, false, true},
        {"_tcp.example.", false, false, true},
        {"*.example.", false, true, true},
        {"a.*.example.", false, false, false},
        {"j!s.example.", false, false, true},
        {"j\\032s.example.", false, false, false},
        {"user.a_b.example.", false, false, false},
        {"0.9.example.", true, true, true},
        {"a.b-.example.", false, false, false},
        {"\\127.example.", false, false, false},
        {"x.\\200.", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Fixed f;
        parse(f, c.text);
        EXPECT_EQ(dns_name_ishostname(f.name, omu_boolean_false) != 0, c.host);
        EXPECT_EQ(dns_name_ishostname(f.name, omu_boolean_true) != 0, c.hostwild);
        EXPECT_EQ(dns_name_ismailbox(f.name) != 0, c.mailbox);
    }
}

// ---- Hashes ----

TEST_F(NameTest, Hashes) {
    // The name hash reads only the first 16 wire bytes.
    Fixed a, b, c;
    parse(a, "abcdefghijklmno.one.");
    parse(b, "ABCDEFGHIJKLMNO.two.");
    parse(c, "abcdefghijklmnx.one.");
    EXPECT_EQ(dns_name_hash(a.name, omu_boolean_false), dns_name_hash(b.name, omu_boolean_false));
    Fixed d;  // differs from a at byte 16 only
    parse(d, "abcdefghijklmno.x.");
    EXPECT_EQ(dns_name_hash(a.name, omu_boolean_false), dns_name_hash(d.name, omu_boolean_false));
    EXPECT_NE(dns_name_hash(a.name, omu_boolean_true), dns_name_hash(b.name, omu_boolean_true));
    EXPECT_NE(dns_name_hash(a.name, omu_boolean_false), dns_name_hash(c.name, omu_boolean_false));
    // 9 * h + b over the bytes of "\001a\000".
    Fixed one;
    parse(one, "A.");
    EXPECT_EQ(dns_name_hash(one.name, omu_boolean_false), (1u * 9 + 'a') * 9 + 0);
    EXPECT_EQ(dns_name_hash(one.name, omu_boolean_true), (1u * 9 + 'A') * 9 + 0);
    dns_name_t empty;
    dns_name_init(&empty, nullptr);
    EXPECT_EQ(dns_name_hash(&empty, omu_boolean_false), 0u);
    EXPECT_EQ(dns_name_fullhash(&empty, omu_boolean_false), 0u);
    EXPECT_EQ(dns_name_hashbylabel(&empty, omu_boolean_false), 0u);

    // The full hash covers the whole name, in or out of case.
    EXPECT_NE(dns_name_fullhash(a.name, omu_boolean_false),
              dns_name_fullhash(b.name, omu_boolean_false));
    Fixed upper;
    parse(upper, "ABCDEFGHIJKLMNO.ONE.");
    EXPECT_EQ(dns_name_fullhash(a.name, omu_boolean_false),
              dns_name_fullhash(upper.name, omu_boolean_false));
    EXPECT_EQ(dns_fullname_hash(a.name, omu_boolean_true),
              dns_name_fullhash(a.name, omu_boolean_true));

    // By label: the sum of each label's own name hash.
    Fixed ab;
    parse(ab, "ab.c.");
    unsigned int h_ab = ((2u * 9 + 'a') * 9 + 'b');
    unsigned int h_c = (1u * 9 + 'c');
    EXPECT_EQ(dns_name_hashbylabel(ab.name, omu_boolean_false), h_ab + h_c + 0);
    EXPECT_EQ(dns_name_hashbylabel(dns_rootname, omu_boolean_false),
              dns_name_hash(dns_rootname, omu_boolean_false));
}

// ---- Labels and views ----

TEST_F(NameTest, LabelsAndSequences) {
    Fixed f;
    parse(f, "www.example.com.");
    EXPECT_EQ(dns_name_countlabels(f.name), 4u);
    dns_label_t label;
    dns_name_getlabel(f.name, 1, &label);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(label.base), label.length), W({"example"}));
    dns_name_getlabel(f.name, 3, &label);
    EXPECT_EQ(label.length, 1u);

    struct Case {
        unsigned int first, n;
        const char *text;
        bool absolute;
    } cases[] = {
        {0, 4, "www.example.com.", true},
        {1, 3, "example.com.", true},
        {3, 1, ".", true},
        {0, 2, "www.example", false},
        {1, 1, "example", false},
        {4, 0, "@", false},
        {0, 0, "@", false},
    };
    for (const Case &c : cases) {
        dns_offsets_t offsets;
        dns_name_t view;
        dns_name_init(&view, offsets);
        dns_name_getlabelsequence(f.name, c.first, c.n, &view);
        EXPECT_EQ(totext(&view), c.text) << c.first << "," << c.n;
        EXPECT_EQ(dns_name_isabsolute(&view) != 0, c.absolute);
        EXPECT_EQ(view.labels, c.n);
        if (c.n > 0) {
            EXPECT_EQ(view.ndata, f.name->ndata + f.fn.offsets[c.first]);  // no copy
            dns_name_getlabel(&view, 0, &label);
            EXPECT_EQ(label.base, view.ndata);
        }
    }
    // A view onto itself keeps a valid table.
    Fixed g;
    parse(g, "a.bb.ccc.");
    dns_name_getlabelsequence(g.name, 1, 3, g.name);
    EXPECT_EQ(totext(g.name), "bb.ccc.");
    EXPECT_EQ(g.fn.offsets[1], 3u);

    // Split.
    Fixed pfx, sfx;
    dns_name_split(f.name, 2, pfx.name, sfx.name);
    EXPECT_EQ(totext(pfx.name), "www.example");
    EXPECT_EQ(totext(sfx.name), "com.");
    EXPECT_EQ(pfx.fn.buffer.used, 0u);  // views: nothing written
    Fixed only;
    dns_name_split(f.name, 3, nullptr, only.name);
    EXPECT_EQ(totext(only.name), "example.com.");
    // The input may be one of the outputs.
    Fixed h;
    parse(h, "a.b.c.");
    Fixed hs;
    dns_name_split(h.name, 2, h.name, hs.name);
    EXPECT_EQ(totext(h.name), "a.b");
    EXPECT_EQ(totext(hs.name), "c.");
}

TEST_F(NameTest, CloneAndRegions) {
    Fixed f;
    parse(f, "host.example.");
    f.name->attributes |= 0x100 | DNS_NAMEATTR_NOCOMPRESS;
    dns_offsets_t offsets;
    dns_name_t c;
    dns_name_init(&c, offsets);
    dns_name_clone(f.name, &c);
    EXPECT_EQ(c.ndata, f.name->ndata);
    EXPECT_EQ(c.attributes, DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_NOCOMPRESS | 0x100u);
    EXPECT_EQ(memcmp(offsets, f.fn.offsets, 3), 0);
    dns_name_clone(dns_rootname, &c);
    EXPECT_EQ(c.attributes & DNS_NAMEATTR_READONLY, 0u);
    EXPECT_TRUE(dns_name_equal(&c, dns_rootname));

    // From a region: data after the root label is ignored.
    unsigned char data[] = {3, 'f', 'o', 'o', 0, 9, 9};
    omu_region_t r = {data, sizeof(data)};
    dns_name_t n;
    dns_name_init(&n, nullptr);
    dns_name_fromregion(&n, &r);
    EXPECT_EQ(n.length, 5u);
    EXPECT_EQ(n.labels, 2u);
    EXPECT_EQ(n.ndata, data);
    EXPECT_TRUE(dns_name_isabsolute(&n));
    omu_region_t back;
    dns_name_toregion(&n, &back);
    EXPECT_EQ(back.base, data);
    EXPECT_EQ(back.length, 5u);
    // With a buffer the bytes are copied.
    Fixed g;
    dns_name_fromregion(g.name, &r);
    EXPECT_EQ(g.name->ndata, g.fn.data);
    EXPECT_EQ(g.fn.buffer.used, 5u);
    EXPECT_EQ(totext(g.name), "foo.");
    // A relative region and an empty one.
    omu_region_t rel = {data, 4};
    dns_name_fromregion(g.name, &rel);
    EXPECT_FALSE(dns_name_isabsolute(g.name));
    EXPECT_EQ(totext(g.name), "foo");
    omu_region_t none = {data, 0};
    dns_name_fromregion(g.name, &none);
    EXPECT_EQ(g.name->labels, 0u);
    EXPECT_EQ(totext(g.name), "@");
}

// The label walk behind a name viewed from a region stops at the root or
// at the region's end (at most 255 bytes of it), whichever comes first:
// labels, length, offsets and the absolute flag as a plain walk gives
// them, for names that end exactly at the region's end, at its 255th
// byte, one label short of it, and of the most labels a name can have.
// Each region lies alone in memory of its exact size, so that a walk
// that reads one byte too far is caught by the address checker.
TEST_F(NameTest, FromRegionWalksToTheRootOrTheEnd) {
    std::string ones;  // 127 labels of one byte: 254 bytes
    for (int i = 0; i < 127; i++) ones += W({"x"});
    const std::string long63 = W({std::string(63, 'a'), std::string(63, 'b'),
                                  std::string(63, 'c'), std::string(61, 'd')});  // 254 bytes
    const std::string long255 = W({std::string(63, 'a'), std::string(63, 'b'),
                                   std::string(63, 'c'), std::string(62, 'd')});  // 255 bytes
    const struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"the root alone", W({""})},
        {"one label, relative", W({"foo"})},
        {"one label and the root, nothing after", W({"foo", ""})},
        {"bytes after the root", W({"foo", ""}) + "\x09\x09"},
        {"the root as the region's last byte", W({"a", "bb", "ccc", ""})},
        {"relative, ending at the region's end", W({"a", "bb", "ccc"})},
        {"128 labels, the root the 255th byte", ones + W({""})},
        {"127 labels, relative, 254 bytes", ones},
        {"long labels, the root the 255th byte", long63 + W({""})},
        {"255 bytes, relative", long255},
        {"a root past the 255 bytes read is not reached", long255 + W({""})},
    };
    // One name viewed into each region in turn, after both a name that
    // ended in the root and one that did not, and one copied into a
    // buffer: nothing of the region before may stay.
    dns_offsets_t reusedoffsets;
    dns_name_t reused;
    dns_name_init(&reused, reusedoffsets);
    dns_fixedname_t copied;
    dns_name_t *copy = dns_fixedname_initname(&copied);
    // Twice round, so that the first case follows the last.
    for (size_t i = 0; i < 2 * std::size(cases); i++) {
        const auto &c = cases[i % std::size(cases)];
        SCOPED_TRACE(c.what);
        // The plain walk: label by label up to the root or the 255 bytes.
        const unsigned int avail =
            std::min<unsigned int>(static_cast<unsigned int>(c.data.size()), DNS_NAME_MAXWIRE);
        std::vector<unsigned char> want;
        unsigned int off = 0;
        bool absolute = false;
        while (off < avail) {
            want.push_back(static_cast<unsigned char>(off));
            unsigned int l = static_cast<unsigned char>(c.data[off]);
            off += l + 1;
            if (l == 0) {
                absolute = true;
                break;
            }
        }
        ASSERT_LE(off, avail) << "a case must be a whole walk";
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.data.size()]);
        memcpy(exact.get(), c.data.data(), c.data.size());
        omu_region_t r = {exact.get(), static_cast<unsigned int>(c.data.size())};
        dns_offsets_t offsets;
        dns_name_t n;
        dns_name_init(&n, offsets);
        dns_name_fromregion(&n, &r);
        EXPECT_EQ(n.length, off);
        EXPECT_EQ(n.labels, want.size());
        EXPECT_EQ(dns_name_isabsolute(&n), absolute);
        EXPECT_EQ(std::vector<unsigned char>(offsets, offsets + n.labels), want);
        // A name without its own table is only counted, by a walk of its
        // own: the same labels, length and flag, and the same offsets
        // when they are asked for later.
        dns_name_t bare;
        dns_name_init(&bare, nullptr);
        dns_name_fromregion(&bare, &r);
        EXPECT_EQ(bare.length, off);
        EXPECT_EQ(bare.labels, want.size());
        EXPECT_EQ(dns_name_isabsolute(&bare), absolute);
        // The general walk that establishes a name from its bytes agrees.
        dns_offsets_t general;
        dns_name_t walked;
        dns_name_init(&walked, nullptr);
        walked.ndata = exact.get();
        walked.length = avail;
        walked.attributes = absolute ? 0 : DNS_NAMEATTR_ABSOLUTE;
        dns__name_setoffsets(&walked, general, &walked);
        EXPECT_EQ(walked.length, n.length);
        EXPECT_EQ(walked.labels, n.labels);
        EXPECT_EQ(dns_name_isabsolute(&walked), dns_name_isabsolute(&n));
        EXPECT_EQ(std::vector<unsigned char>(general, general + walked.labels), want);
        for (dns_name_t *m : {&reused, copy}) {
            dns_name_fromregion(m, &r);
            EXPECT_EQ(m->length, off);
            EXPECT_EQ(m->labels, want.size());
            EXPECT_EQ(dns_name_isabsolute(m), absolute);
            EXPECT_EQ(std::vector<unsigned char>(m->offsets, m->offsets + m->labels), want);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->ndata), m->length),
                      c.data.substr(0, off));
        }
        for (unsigned int i = 0; i < bare.labels && i < want.size(); i++) {
            dns_label_t label;
            dns_name_getlabel(&bare, i, &label);
            EXPECT_EQ(label.base, exact.get() + want[i]) << "label " << i;
        }
        // A name with a buffer walks its copy of the bytes, out of the
        // in-place reader's frame, and keeps as many of them as it walked.
        Fixed copied;
        dns_name_fromregion(copied.name, &r);
        EXPECT_EQ(copied.name->ndata, copied.fn.data);
        EXPECT_EQ(copied.name->length, off);
        EXPECT_EQ(copied.name->labels, want.size());
        EXPECT_EQ(dns_name_isabsolute(copied.name), absolute);
        EXPECT_EQ(
            std::vector<unsigned char>(copied.fn.offsets, copied.fn.offsets + copied.name->labels),
            want);
        EXPECT_EQ(copied.fn.buffer.used, off);
        EXPECT_EQ(memcmp(copied.fn.data, c.data.data(), off), 0);
    }
}

// A region whose last label runs past its end, or that holds a byte that
// is not a label length where one is due, is not a name: the walk stops
// the program rather than describing bytes that are not there.
TEST_F(NameTest, FromRegionRefusesALabelPastTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string past = W({"foo"}).substr(0, 3);      // 03 'f' 'o'
    const std::string pastroot = W({"ab", "c"}).substr(0, 4);  // 02 'a' 'b' 01
    const std::string badtype = std::string{'\x02', 'a', 'b', '\x41'} + W({""});
    // A label that starts inside the 255 bytes read and ends past them.
    const std::string past255 =
        W({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd'),
           "e", ""});
    // The root and the bytes that are not label lengths share one test in
    // the walk: the smallest such byte and a compression pointer, first
    // and after a label, are refused rather than taken for labels or roots.
    const std::string len64 = std::string{'\x40'} + std::string(64, 'a') + W({""});
    const std::string pointer = std::string{'\x02', 'a', 'b', '\xc0', '\x0c'};
    const std::string pointerfirst = std::string{'\xc0', '\x0c'};
    const struct {
        const char *what;
        std::string data;
        const char *death;
    } cases[] = {
        {"a label past the end", past, "offset <= length"},
        {"a label past the end after the first", pastroot, "offset <= length"},
        {"a label past the 255 bytes read", past255, "offset <= length"},
        {"an extended label type", badtype, "DNS_NAME_MAXLABEL"},
        {"a length of 64", len64, "DNS_NAME_MAXLABEL"},
        {"a pointer after a label", pointer, "DNS_NAME_MAXLABEL"},
        {"a pointer first", pointerfirst, "DNS_NAME_MAXLABEL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.data.size()]);
        memcpy(exact.get(), c.data.data(), c.data.size());
        omu_region_t r = {exact.get(), static_cast<unsigned int>(c.data.size())};
        // With its own table, without one (only counted), and copied into
        // a buffer: each of the three walks refuses it.
        dns_offsets_t offsets;
        dns_name_t n;
        dns_name_init(&n, offsets);
        EXPECT_DEATH(dns_name_fromregion(&n, &r), c.death) << hex(c.data);
        dns_name_t bare;
        dns_name_init(&bare, nullptr);
        EXPECT_DEATH(dns_name_fromregion(&bare, &r), c.death) << hex(c.data);
        Fixed copied;
        EXPECT_DEATH(dns_name_fromregion(copied.name, &r), c.death) << hex(c.data);
    }
}

// ---- Building and copying ----

TEST_F(NameTest, Concatenate) {
    Fixed host, example, out;
    parse(host, "host", nullptr);
    parse(example, "example.");
    ASSERT_EQ(dns_name_concatenate(host.name, example.name, out.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(out.name), "host.example.");
    EXPECT_TRUE(dns_name_isabsolute(out.name));
    EXPECT_EQ(out.name->labels, 3u);
    EXPECT_EQ(out.fn.offsets[2], 13u);
    // Absolute prefix with no suffix; relative with relative.
    ASSERT_EQ(dns_name_concatenate(example.name, nullptr, out.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(out.name), "example.");
    ASSERT_EQ(dns_name_concatenate(host.name, host.name, out.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(out.name), "host.host");
    // Appending in place: the output is the prefix and lives in its buffer.
    ASSERT_EQ(dns_name_concatenate(out.name, example.name, out.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(out.name), "host.host.example.");
    // Prepending in place: the output is the suffix.
    Fixed w;
    parse(w, "www", nullptr);
    ASSERT_EQ(dns_name_concatenate(w.name, out.name, out.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(out.name), "www.host.host.example.");
    // Check only: no output name.
    unsigned char data[300];
    omu_buffer_t b;
    omu__buffer_init(&b, data, sizeof(data));
    EXPECT_EQ(dns_name_concatenate(host.name, example.name, nullptr, &b), OMU_R_SUCCESS);
    // 256 bytes: name too long, output empty.
    Fixed big, big2;
    parse(big, std::string(63, 'a') + "." + std::string(63, 'b'), nullptr);  // 128 bytes
    parse(big2, std::string(63, 'c') + "." + std::string(62, 'd') + ".");    // 128 bytes
    ASSERT_EQ(big.name->length + big2.name->length, 256u);
    EXPECT_EQ(dns_name_concatenate(big.name, big2.name, out.name, nullptr), DNS_R_NAMETOOLONG);
    EXPECT_EQ(out.name->length, 0u);
    EXPECT_EQ(out.name->ndata, nullptr);
    // Room limited by the target: ran out of space, target unchanged.
    omu__buffer_init(&b, data, 10);
    dns_name_t n;
    dns_name_init(&n, nullptr);
    EXPECT_EQ(dns_name_concatenate(host.name, example.name, &n, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0u);
    EXPECT_EQ(n.labels, 0u);
}

// A copied name and a name taken from a region into a buffer are the
// source's bytes, labels and offsets, at every length the copy moves in
// its own way (up to 3, 7, 15 and 32 bytes, and longer), with the source
// apart from the target and lying in the target's own bytes a few bytes
// on (the copy then moves the bytes down over themselves).
TEST_F(NameTest, CopiesAtEveryLengthAndOverTheirOwnBytes) {
    std::vector<std::string> names = {W({""})};
    for (unsigned int len : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 200u, 255u}) {
        // Labels of up to 63 bytes and the root, `len` bytes in all.
        std::string w;
        unsigned int left = len - 1;
        while (left > 0) {
            unsigned int l = std::min(left - 1, 63u);
            if (left - (l + 1) == 1) l--;  // never leave a lone byte behind
            w += W({std::string(l, static_cast<char>('a' + w.size() % 26))});
            left -= l + 1;
        }
        names.push_back(w + W({""}));
        ASSERT_EQ(names.back().size(), len);
    }
    for (const std::string &w : names) {
        SCOPED_TRACE(w.size());
        for (bool withoffsets : {true, false}) {
            std::string data = w;
            omu_region_t r = {reinterpret_cast<unsigned char *>(data.data()),
                              static_cast<unsigned int>(data.size())};
            dns_offsets_t soff;
            dns_name_t src;
            dns_name_init(&src, withoffsets ? soff : nullptr);
            dns_name_fromregion(&src, &r);
            ASSERT_EQ(src.length, w.size());
            Fixed want;
            dns_name_fromregion(want.name, &r);
            auto same = [&](const dns_name_t *n) {
                EXPECT_EQ(hex(wire(n)), hex(w));
                EXPECT_EQ(n->labels, want.name->labels);
                EXPECT_TRUE(dns_name_isabsolute(n));
                if (n->offsets != nullptr) {
                    EXPECT_EQ(memcmp(n->offsets, want.fn.offsets, n->labels), 0);
                }
            };
            Fixed apart;
            ASSERT_EQ(dns_name_copy(&src, apart.name, nullptr), OMU_R_SUCCESS);
            same(apart.name);
            for (unsigned int shift : {1u, 3u, 5u, 9u, 17u, 40u}) {
                SCOPED_TRACE(shift);
                std::vector<unsigned char> area(w.size() + shift);
                memcpy(area.data() + shift, w.data(), w.size());
                omu_buffer_t b;
                omu__buffer_init(&b, area.data(), static_cast<unsigned int>(area.size()));
                omu_region_t inplace = {area.data() + shift, static_cast<unsigned int>(w.size())};
                dns_offsets_t ioff, doff;
                dns_name_t in, dst;
                dns_name_init(&in, withoffsets ? ioff : nullptr);
                dns_name_fromregion(&in, &inplace);
                dns_name_init(&dst, doff);
                dns_name_setbuffer(&dst, &b);
                ASSERT_EQ(dns_name_copy(&in, &dst, nullptr), OMU_R_SUCCESS);
                EXPECT_EQ(dst.ndata, area.data());
                same(&dst);
                // The region's view into the same buffer, the bytes put back.
                memcpy(area.data() + shift, w.data(), w.size());
                dns_name_t fr;
                dns_offsets_t foff;
                dns_name_init(&fr, foff);
                dns_name_setbuffer(&fr, &b);
                dns_name_fromregion(&fr, &inplace);
                EXPECT_EQ(fr.ndata, area.data());
                EXPECT_EQ(b.used, w.size());
                same(&fr);
            }
        }
    }
}

TEST_F(NameTest, CopyDupDowncase) {
    Fixed src;
    parse(src, "MiXeD.Example.");
    src.name->attributes |= 0x200;
    // Copy: the absolute bit alone.
    Fixed dst;
    ASSERT_EQ(dns_name_copy(src.name, dst.name, nullptr), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_name_caseequal(dst.name, src.name));
    EXPECT_EQ(dst.name->attributes, DNS_NAMEATTR_ABSOLUTE);
    EXPECT_NE(dst.name->ndata, src.name->ndata);
    unsigned char small[4];
    omu_buffer_t b;
    omu__buffer_init(&b, small, sizeof(small));
    dns_name_t n;
    dns_name_init(&n, nullptr);
    EXPECT_EQ(dns_name_copy(src.name, &n, &b), OMU_R_NOSPACE);
    EXPECT_EQ(b.used, 0u);

    // Dup and free: exactly length bytes.
    dns_name_t d;
    dns_offsets_t doff;
    dns_name_init(&d, doff);
    ASSERT_EQ(dns_name_dup(src.name, mctx, &d), OMU_R_SUCCESS);
    // The context rounds blocks up to 8 bytes.
    EXPECT_GE(omu_mem_inuse(mctx), src.name->length);
    EXPECT_LT(omu_mem_inuse(mctx), src.name->length + 8);
    EXPECT_EQ(d.attributes, DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_DYNAMIC);
    EXPECT_EQ(memcmp(doff, src.fn.offsets, d.labels), 0);
    EXPECT_TRUE(dns_name_caseequal(&d, src.name));
    dns_name_free(&d, mctx);
    EXPECT_EQ(d.magic, 0u);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);

    // With offsets in the same block: length + labels bytes, read-only.
    Fixed many;
    parse(many, "a.b.c.d.e.f.g.H.");
    dns_name_init(&d, nullptr);
    ASSERT_EQ(dns_name_dupwithoffsets(many.name, mctx, &d), OMU_R_SUCCESS);
    EXPECT_GE(omu_mem_inuse(mctx), 17u + 9u);
    EXPECT_LT(omu_mem_inuse(mctx), 17u + 9u + 8u);
    EXPECT_EQ(d.offsets, d.ndata + d.length);
    EXPECT_EQ(memcmp(d.offsets, many.fn.offsets, d.labels), 0);
    EXPECT_TRUE(dns_name_caseequal(&d, many.name));
    EXPECT_EQ(d.attributes, DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS |
                                DNS_NAMEATTR_READONLY);
    EXPECT_DEATH(dns_name_reset(&d), "REQUIRE");
    dns_name_free(&d, mctx);
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);

    // Downcase into another name, then in place.
    Fixed low;
    ASSERT_EQ(dns_name_downcase(src.name, low.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(totext(low.name), "mixed.example.");
    EXPECT_EQ(low.name->attributes, DNS_NAMEATTR_ABSOLUTE);
    EXPECT_EQ(totext(src.name), "MiXeD.Example.");
    omu__buffer_init(&b, small, sizeof(small));
    dns_name_init(&n, nullptr);
    EXPECT_EQ(dns_name_downcase(src.name, &n, &b), OMU_R_NOSPACE);
    Fixed hi;
    parse(hi, "\\196ABC.");
    ASSERT_EQ(dns_name_downcase(hi.name, hi.name, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(hex(wire(hi.name)), hex(W({"\xc4"
                                         "abc",
                                         ""})));
    EXPECT_DEATH((void)dns_name_downcase(dns_rootname, dns_rootname, nullptr), "REQUIRE");
}

omu_result_t collect(void *arg, omu_region_t *r) {
    static_cast<std::string *>(arg)->append(reinterpret_cast<char *>(r->base), r->length);
    return OMU_R_SUCCESS;
}

TEST_F(NameTest, DigestIsLowerCasedWire) {
    Fixed f;
    parse(f, "WWW.Example.");
    std::string got;
    ASSERT_EQ(dns_name_digest(f.name, collect, &got), OMU_R_SUCCESS);
    EXPECT_EQ(hex(got), hex(W({"www", "example", ""})));
}

TEST_F(NameTest, ConstantNames) {
    EXPECT_EQ(dns_rootname->length, 1u);
    EXPECT_EQ(dns_rootname->labels, 1u);
    EXPECT_TRUE(dns_name_isabsolute(dns_rootname));
    EXPECT_EQ(totext(dns_rootname), ".");
    EXPECT_EQ(dns_wildcardname->length, 2u);
    EXPECT_FALSE(dns_name_isabsolute(dns_wildcardname));
    EXPECT_EQ(totext(dns_wildcardname), "*");
    Fixed f;
    EXPECT_DEATH((void)fromtext(dns_rootname, "a.", nullptr, 0, &f.fn.buffer), "REQUIRE");
}

TEST_F(NameTest, BrokenPreconditions) {
    Fixed abs, rel;
    parse(abs, "a.");
    parse(rel, "a", nullptr);
    EXPECT_DEATH((void)dns_name_compare(abs.name, rel.name), "REQUIRE");
    EXPECT_DEATH((void)dns_name_equal(abs.name, rel.name), "REQUIRE");
    dns_name_t bad;
    memset(&bad, 0, sizeof(bad));
    EXPECT_DEATH((void)dns_name_countlabels(&bad), "REQUIRE");
    // Written in line for the writers, the absolute test still checks its name.
    EXPECT_DEATH((void)dns_name_isabsolute(&bad), "DNS_NAME_VALID\\(name\\)");
    EXPECT_DEATH((void)dns_name_isabsolute(nullptr), "DNS_NAME_VALID\\(name\\)");
    // A length byte above 63 inside a name stops the writers.
    unsigned char data[] = {0x40, 'a', 0};
    dns_name_t n;
    dns_name_init(&n, nullptr);
    n.ndata = data;
    n.length = 3;
    n.labels = 2;
    EXPECT_DEATH((void)totext(&n), "Unexpected label type 40");
    Fixed out;
    EXPECT_DEATH((void)dns_name_downcase(&n, out.name, nullptr), "Unexpected label type 40");
}

// ---- Generated names: parse, write, parse again ----

TEST_F(NameTest, RandomRoundTrips) {
    std::mt19937 rng(1035);
    for (int i = 0; i < 3000; i++) {
        // Random wire names of random bytes.
        unsigned char data[255];
        unsigned int len = 0;
        unsigned int labels = rng() % 10;
        for (unsigned int l = 0; l < labels; l++) {
            unsigned int c = 1 + rng() % 63;
            if (len + c + 2 > sizeof(data)) break;
            data[len++] = static_cast<unsigned char>(c);
            for (unsigned int k = 0; k < c; k++) data[len++] = static_cast<unsigned char>(rng());
        }
        bool absolute = rng() % 2 == 0 || len == 0;
        if (absolute) data[len++] = 0;
        omu_region_t r = {data, len};
        dns_name_t n;
        dns_name_init(&n, nullptr);
        dns_name_fromregion(&n, &r);
        std::string text = totext(&n);
        Fixed back;
        ASSERT_EQ(fromtext(back.name, text, nullptr), OMU_R_SUCCESS) << text;
        ASSERT_TRUE(dns_name_caseequal(back.name, &n)) << text;
        // Folded copies compare equal and hash alike.
        Fixed low;
        ASSERT_EQ(fromtext(low.name, text, nullptr, DNS_NAME_DOWNCASE), OMU_R_SUCCESS);
        ASSERT_TRUE(dns_name_equal(low.name, &n));
        ASSERT_EQ(dns_name_hash(low.name, omu_boolean_false), dns_name_hash(&n, omu_boolean_false));
        if (n.labels > 0) {
            ASSERT_EQ(dns_name_compare(low.name, &n), 0);
            if (absolute) {
                ASSERT_EQ(dns_name_rdatacompare(low.name, &n), 0);
            }
        }
    }
}

// ---- Driver of the differential system test ----
//
// With TARN_NAME_CASES set, reads one case per line and writes one answer
// per line to TARN_NAME_ANSWERS:
//   T <hex text> <hex origin text or -> <options>  -> OK <hex wire> <abs> <text> | ERR <result>
//   W <hex wire>                                   -> OK <text> <text omitting the dot> <file text>
TEST(NameTextDriver, Run) {
    const char *in = getenv("TARN_NAME_CASES");
    const char *outpath = getenv("TARN_NAME_ANSWERS");
    if (in == nullptr || outpath == nullptr)
        GTEST_SKIP() << "run by tests/system/test_name_text.py";
    std::ifstream cases(in);
    ASSERT_TRUE(cases.good());
    std::ofstream out(outpath);
    std::string line;
    while (std::getline(cases, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "T") {
            std::string htext, horigin;
            unsigned int options = 0;
            ls >> htext >> horigin >> options;
            if (htext == "-") htext.clear();
            Fixed origin;
            const dns_name_t *o = nullptr;
            if (horigin != "-") {
                ASSERT_EQ(fromtext(origin.name, unhex(horigin), nullptr), OMU_R_SUCCESS) << line;
                o = origin.name;
            }
            Fixed f;
            omu_result_t result = fromtext(f.name, unhex(htext), o, options);
            if (result != OMU_R_SUCCESS) {
                out << "ERR " << dns_result_totext(result) << "\n";
                continue;
            }
            std::string w = wire(f.name);
            out << "OK " << (w.empty() ? "-" : hex(w)) << " "
                << (dns_name_isabsolute(f.name) ? 1 : 0) << " " << totext(f.name) << "\n";
        } else if (kind == "W") {
            std::string hwire;
            ls >> hwire;
            std::string w = unhex(hwire);
            omu_region_t r = {reinterpret_cast<unsigned char *>(w.data()),
                              static_cast<unsigned int>(w.size())};
            dns_name_t n;
            dns_name_init(&n, nullptr);
            dns_name_fromregion(&n, &r);
            out << "OK " << totext(&n) << " " << totext(&n, true) << " ";
            char buf[1100];
            omu_buffer_t b;
            omu__buffer_init(&b, buf, sizeof(buf));
            if (dns_name_isabsolute(&n) &&
                dns_name_tofilenametext(&n, omu_boolean_false, &b) == OMU_R_SUCCESS)
                out << std::string(buf, b.used);
            else
                out << "-";
            out << "\n";
        } else {
            FAIL() << "bad case line: " << line;
        }
    }
}

// The word-at-a-time equality of name bytes that the tree and the
// compression table share: for every length up to three words and a bit,
// one byte changed at each position (first, inside or at the end of a
// whole word, in the overlapping last word, in the short tails) is told
// apart exactly, bytes past the length never count, and only A-Z fold to
// a-z: a capital with its top bit set (0xC1-0xDA) is neither its plain
// capital nor 0xE1-0xFA, and '@', '[', '`' and '{' fold to nothing.
TEST(NameBytes, WordComparesFoldOnlyAsciiCapitals) {
    struct Pair {
        unsigned char x, y;
        bool sameletters;
    };
    const Pair pairs[] = {
        {'a', 'a', true},   {'a', 'A', true},    {'z', 'Z', true},    {'a', 'b', false},
        {0xC1, 0xE1, false}, {0xC1, 0x41, false}, {0xDA, 0x7A, false}, {0xC1, 0xC1, true},
        {'@', '`', false},  {'[', '{', false},   {0x00, 0x20, false}, {0xFF, 0xDF, false},
    };
    for (unsigned int n = 1; n <= 26; n++) {
        for (unsigned int i = 0; i < n; i++) {
            for (const Pair &pr : pairs) {
                SCOPED_TRACE(testing::Message() << "length " << n << " at " << i << " bytes "
                                                << int(pr.x) << "/" << int(pr.y));
                // Different bytes after the length: they must not count.
                unsigned char a[40], b[40];
                for (unsigned int k = 0; k < sizeof(a); k++) {
                    a[k] = static_cast<unsigned char>('a' + k % 26);
                    b[k] = k < n ? a[k] : static_cast<unsigned char>(~a[k]);
                }
                a[i] = pr.x;
                b[i] = pr.y;
                EXPECT_EQ(dns__name_samebytes(a, b, n), pr.x == pr.y);
                EXPECT_EQ(dns__name_sameletters(a, b, n), pr.sameletters);
                EXPECT_EQ(dns__name_sameletters(b, a, n), pr.sameletters);
            }
        }
    }
    const unsigned char none[1] = {0}, other[1] = {1};
    EXPECT_TRUE(dns__name_samebytes(none, other, 0));
    EXPECT_TRUE(dns__name_sameletters(none, other, 0));
}

// The compares read words and half-words, overlapping at the end: at
// every length up to past eight words, with one or two bytes changed
// anywhere, each answer is the byte loop's. The bytes lie at the very end
// of their own allocations, at both parities, so that a read past the
// last one is seen by the address checker.
TEST(NameBytes, WordComparesAnswerAsTheByteLoop) {
    struct Change {
        unsigned char x, y;
    };
    // Equal, letters of either case, a difference in the bit 0x20 alone
    // that is not a letter's, and differences elsewhere.
    const Change changes[] = {{'q', 'q'}, {'q', 'Q'}, {'@', '`'}, {'q', 'r'}, {0xC1, 0xE1}, {0, 0x80}};
    const Change seconds[] = {{'q', 'Q'}, {'@', '`'}, {'q', 'r'}};
    auto byteloop = [](const unsigned char *a, const unsigned char *b, unsigned int n,
                       bool fold) {
        for (unsigned int k = 0; k < n; k++) {
            unsigned char x = a[k], y = b[k];
            if (fold) {
                x = dns__name_maptolower[x];
                y = dns__name_maptolower[y];
            }
            if (x != y) return false;
        }
        return true;
    };
    for (unsigned int n = 0; n <= 70; n++) {
        for (unsigned int shift = 0; shift < 2; shift++) {
            std::unique_ptr<unsigned char[]> abuf(new unsigned char[n + shift]);
            std::unique_ptr<unsigned char[]> bbuf(new unsigned char[n + 1]);
            unsigned char *a = abuf.get() + shift;
            unsigned char *b = bbuf.get() + 1;
            // Positions of the changes: none, one anywhere, or one in the
            // first word with another further on.
            for (unsigned int i = 0; i <= n; i++) {
                for (unsigned int j = i; j <= n; j += (j < i + 9 ? 1 : 13)) {
                    for (const Change &ci : changes) {
                        for (const Change &cj : seconds) {
                            for (unsigned int k = 0; k < n; k++)
                                a[k] = b[k] = static_cast<unsigned char>('a' + (k * 7) % 26);
                            if (i < n) {
                                a[i] = ci.x;
                                b[i] = ci.y;
                            }
                            if (j > i && j < n) {
                                a[j] = cj.x;
                                b[j] = cj.y;
                            }
                            auto where = [&] {
                                return testing::Message()
                                       << "length " << n << " shift " << shift << " at " << i
                                       << " " << int(ci.x) << "/" << int(ci.y) << " and " << j
                                       << " " << int(cj.x) << "/" << int(cj.y);
                            };
                            const bool bytes = byteloop(a, b, n, false);
                            const bool letters = byteloop(a, b, n, true);
                            ASSERT_EQ(dns__name_samebytes(a, b, n), bytes) << where();
                            ASSERT_EQ(dns__name_sameletters(a, b, n), letters) << where();
                            ASSERT_EQ(dns__name_sameletters(b, a, n), letters) << where();
                            if (j == i || j >= n) break;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
