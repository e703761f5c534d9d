// Fuzz target of the runtime's string and integer parsers. The first byte
// picks the base, the second the size of the bounded targets, the third
// the delimiters; the rest is the text. Every run checks the 64-bit
// conversion and the strict 32-, 16- and 8-bit parsers against a model of
// their contracts written here (and against the C library where the two
// contracts agree), the bounded copies, appends and formats against what
// their contracts promise, with guard bytes after every target, the field
// splitter against a model split, and the region copy byte for byte; the
// DNSSEC tools' time and TTL parsers against each other and the time
// converter.
#include <dns/result.h>
#include <dns/time.h>
#include <omu/mem.h>
#include <omu/parseint.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/string.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dnssectool.h"
#include "fuzz_common.h"

// The DNSSEC tool helpers name their program in messages.
const char *program = "string_fuzz";
int verbose = 0;

namespace {

// Bases worth trying: the bad ones, the prefix-guessing 0 and the usual.
constexpr int bases[16] = {0, 10, 16, 8, 2, 36, 1, -1, 37, 3, 7, 0, 10, 16, 35, 100};

// The value of c as a digit in any base up to 36, or 99.
int digitval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// omu_string_touint64 as its contract says: white space and one "+" may
// lead; base 0 takes "0x" as hexadecimal and "0" as octal; the digits
// valid in the base are read; no digit, a bad base or overflow give 0 with
// the end at the start.
uint64_t model_touint64(const std::string &s, int base, size_t *end) {
    *end = 0;
    if (base < 0 || base == 1 || base > 36) return 0;
    size_t i = 0;
    while (i < s.size() && space(s[i])) i++;
    if (i < s.size() && s[i] == '+') i++;
    if (base == 0) {
        if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            i += 2;
            base = 16;
        } else if (i < s.size() && s[i] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    size_t first = i;
    unsigned __int128 value = 0;
    while (i < s.size() && digitval(s[i]) < base) {
        value = value * unsigned(base) + unsigned(digitval(s[i]));
        if (value > UINT64_MAX) return 0;
        i++;
    }
    if (i == first) return 0;
    *end = i;
    return uint64_t(value);
}

// The strict parsers: the whole text in the base, the first character a
// letter or digit, with C prefixes for base 0 (and "0x" for base 16, as
// the C library reads it).
omu_result_t model_parse(const std::string &s, int base, uint64_t max, uint64_t *out) {
    if (s.empty() || digitval(s[0]) == 99) return OMU_R_BADNUMBER;
    if (base < 0 || base == 1 || base > 36) return OMU_R_BADNUMBER;
    size_t i = 0;
    bool hexprefix =
        s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digitval(s[2]) < 16;
    if ((base == 0 || base == 16) && hexprefix) {
        i = 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    size_t first = i;
    unsigned __int128 value = 0;
    bool over = false;
    while (i < s.size() && digitval(s[i]) < base) {
        value = value * unsigned(base) + unsigned(digitval(s[i]));
        if (value > ULONG_MAX) over = true, value = ULONG_MAX;
        i++;
    }
    if (i == first || i != s.size()) return OMU_R_BADNUMBER;
    if (over || value > max) return OMU_R_RANGE;
    *out = uint64_t(value);
    return OMU_R_SUCCESS;
}

void check_integers(const std::string &all, int base) {
    // The parsers read C strings: the text up to its first NUL.
    std::string text(all.c_str());
    // touint64 against the model.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *end = nullptr;
    uint64_t v = omu_string_touint64(buf.data(), &end, base);
    size_t mend;
    uint64_t mv = model_touint64(text, base, &mend);
    FUZZ_CHECK(v == mv);
    FUZZ_CHECK(end == buf.data() + mend);
    // Where both contracts agree (a leading digit of the base, no
    // overflow), the C library reads the same.
    if (base >= 2 && base <= 36 && !text.empty() && digitval(text[0]) < base && mend != 0 &&
        !(base == 16 && text.size() > 1 && (text[1] == 'x' || text[1] == 'X'))) {
        errno = 0;
        char *cend = nullptr;
        unsigned long long c = strtoull(buf.data(), &cend, base);
        FUZZ_CHECK(errno == 0);
        FUZZ_CHECK(c == v);
        FUZZ_CHECK(cend == end);
    }

    // The strict parsers leave the output alone on failure.
    uint64_t m = 0;
    uint32_t u32 = 0xdeadbeef;
    omu_result_t r = omu_parse_uint32(&u32, buf.data(), base);
    FUZZ_CHECK(r == model_parse(text, base, UINT32_MAX, &m));
    FUZZ_CHECK(r == OMU_R_SUCCESS ? u32 == m : u32 == 0xdeadbeef);
    uint16_t u16 = 0xbeef;
    r = omu_parse_uint16(&u16, buf.data(), base);
    FUZZ_CHECK(r == model_parse(text, base, 0xffff, &m));
    FUZZ_CHECK(r == OMU_R_SUCCESS ? u16 == m : u16 == 0xbeef);
    uint8_t u8 = 0xa5;
    r = omu_parse_uint8(&u8, buf.data(), base);
    FUZZ_CHECK(r == model_parse(text, base, 0xff, &m));
    FUZZ_CHECK(r == OMU_R_SUCCESS ? u8 == m : u8 == 0xa5);
}

// A target of `size` bytes followed by guard bytes that must never change.
struct Target {
    static constexpr size_t GUARD = 16;
    std::vector<char> mem;
    size_t size;
    explicit Target(size_t n) : mem(n + GUARD, '\x7f'), size(n) {}
    char *p() { return mem.data(); }
    void guarded() const {
        for (size_t i = size; i < mem.size(); i++) FUZZ_CHECK(mem[i] == '\x7f');
    }
    bool filled() const {
        for (size_t i = 0; i < size; i++)
            if (mem[i] != OMU_STRING_FILLCHAR) return false;
        return true;
    }
    std::string str() const { return std::string(mem.data()); }
};

void check_bounded(const std::string &src, size_t size) {
    const char *s = src.c_str();  // up to the first NUL
    std::string cs(s);
    size_t len = cs.size();

    {
        Target t(size);
        omu_result_t r = omu_string_copy(t.p(), size, s);
        if (len < size) {
            FUZZ_CHECK(r == OMU_R_SUCCESS && t.str() == cs);
        } else {
            FUZZ_CHECK(r == OMU_R_NOSPACE && t.filled());
        }
        t.guarded();
    }
    {
        Target t(size);
        omu_string_copy_truncate(t.p(), size, s);
        FUZZ_CHECK(t.str() == cs.substr(0, size - 1));
        t.guarded();
    }
    {
        Target t(size);
        size_t n = omu_string_strlcpy(t.p(), s, size);
        FUZZ_CHECK(n == len && t.str() == cs.substr(0, size - 1));
        t.guarded();
    }
    // Appends onto a prefix of the text itself that fits.
    std::string head = cs.substr(0, (len / 2) < size - 1 ? len / 2 : size - 1);
    std::string tail = cs.substr(head.size() < len ? head.size() : len);
    {
        Target t(size);
        memcpy(t.p(), head.c_str(), head.size() + 1);
        omu_result_t r = omu_string_append(t.p(), size, tail.c_str());
        if (head.size() + tail.size() < size) {
            FUZZ_CHECK(r == OMU_R_SUCCESS && t.str() == head + tail);
        } else {
            FUZZ_CHECK(r == OMU_R_NOSPACE && t.filled());
        }
        t.guarded();
    }
    {
        Target t(size);
        memcpy(t.p(), head.c_str(), head.size() + 1);
        omu_string_append_truncate(t.p(), size, tail.c_str());
        FUZZ_CHECK(t.str() == (head + tail).substr(0, size - 1));
        t.guarded();
    }
    {
        Target t(size);
        memcpy(t.p(), head.c_str(), head.size() + 1);
        size_t n = omu_string_strlcat(t.p(), tail.c_str(), size);
        FUZZ_CHECK(n == head.size() + tail.size());
        FUZZ_CHECK(t.str() == (head + tail).substr(0, size - 1));
        t.guarded();
    }
    {
        // strlcat onto a target with no terminator inside `size`.
        Target t(size);
        memset(t.p(), 'z', size);
        size_t n = omu_string_strlcat(t.p(), s, size);
        FUZZ_CHECK(n == size + len);
        for (size_t i = 0; i < size; i++) FUZZ_CHECK(t.mem[i] == 'z');
        t.guarded();
    }
    {
        Target t(size);
        std::string want = "<" + cs + ">" + std::to_string(len);
        omu_result_t r = omu_string_printf(t.p(), size, "<%s>%zu", s, len);
        if (want.size() < size) {
            FUZZ_CHECK(r == OMU_R_SUCCESS && t.str() == want);
        } else {
            FUZZ_CHECK(r == OMU_R_NOSPACE && t.filled());
        }
        t.guarded();
        Target u(size);
        omu_string_printf_truncate(u.p(), size, "<%s>%zu", s, len);
        FUZZ_CHECK(u.str() == want.substr(0, size - 1));
        u.guarded();
    }
}

// Delimiter sets for the splitter.
const char *const delimsets[8] = {",", " \t", ":;", "", "\n", "a", ",.;:", "x\xff"};

void check_separate(const std::string &src, const char *delim) {
    std::string cs(src.c_str());
    std::vector<char> buf(cs.begin(), cs.end());
    buf.push_back('\0');
    // The model: fields between delimiter characters, the last field up
    // to the end.
    std::vector<std::string> want;
    std::string field;
    for (char c : cs) {
        if (strchr(delim, c) != nullptr && c != '\0') {
            want.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    want.push_back(field);

    std::vector<std::string> got;
    char *p = buf.data();
    while (p != nullptr) {
        char *f = omu_string_separate(&p, delim);
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(f >= buf.data() && f < buf.data() + buf.size());
        got.push_back(f);
        FUZZ_CHECK(got.size() <= want.size());
    }
    FUZZ_CHECK(omu_string_separate(&p, delim) == nullptr);
    FUZZ_CHECK(got == want);
}

void check_regiondup(const std::string &bytes) {
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    omu_region_t r;
    r.base = copy.empty() ? nullptr : copy.data();
    r.length = static_cast<unsigned int>(copy.size());
    char *dup = omu_string_regiondup(fuzz_mctx(), &r);
    FUZZ_CHECK(dup != nullptr);
    FUZZ_CHECK(memcmp(dup, bytes.data(), bytes.size()) == 0);
    FUZZ_CHECK(dup[bytes.size()] == '\0');
    omu_mem_free(fuzz_mctx(), dup);
}

}  // namespace

// The tools' time and TTL parsers: a refusal leaves a message and the
// output alone; an accepted time fits 32 bits; "now" is the base made now;
// an offset is the TTL of the same text added to the base; an absolute
// time is the converter's.
void check_times(const std::string &all, omu_int64_t base) {
    std::string text(all.c_str());
    const omu_int64_t now = 1700000000;
    char msg[DNSSECTOOL_MSGSIZE];
    dns_ttl_t ttl = 0xdeadbeef;
    omu_result_t rttl = parse_ttl(text.c_str(), &ttl, msg);
    FUZZ_CHECK(rttl == OMU_R_SUCCESS || (ttl == 0xdeadbeef && strlen(msg) > 0));

    omu_stdtime_t when = 0xdeadbeef;
    omu_result_t r = parse_time(text.c_str(), now, base, &when, msg);
    FUZZ_CHECK(r == OMU_R_SUCCESS || (when == 0xdeadbeef && strlen(msg) > 0));
    if (text == "0" || text == "-") {
        FUZZ_CHECK(r == OMU_R_SUCCESS && when == 0);
        return;
    }
    // The prefix is taken once: "nownow" is not "now".
    if (text.rfind("now", 0) == 0 && text != "now0" && text != "now-" &&
        text.rfind("now", 3) != 3) {
        omu_stdtime_t again = 0;
        omu_result_t r2 = parse_time(text.c_str() + 3, now, now, &again, msg);
        FUZZ_CHECK(r == r2);
        FUZZ_CHECK(r != OMU_R_SUCCESS || when == again);
    } else if (text.size() > 1 && (text[0] == '+' || text[0] == '-') &&
               text[1] >= '0' && text[1] <= '9') {
        dns_ttl_t offset = 0;
        rttl = parse_ttl(text.c_str() + 1, &offset, msg);
        omu_int64_t sum = text[0] == '+' ? base + omu_int64_t(offset) : base - omu_int64_t(offset);
        if (rttl != OMU_R_SUCCESS)
            FUZZ_CHECK(r != OMU_R_SUCCESS);
        else if (sum >= 0 && sum <= omu_int64_t(UINT32_MAX))
            FUZZ_CHECK(r == OMU_R_SUCCESS && when == omu_stdtime_t(sum));
        else
            FUZZ_CHECK(r == OMU_R_RANGE);
    } else if ((text.size() == 14 || text.size() == 8) && text[0] != '+' && text[0] != '-') {
        std::string full = text.size() == 8 ? text + "000000" : text;
        omu_int64_t t = 0;
        omu_result_t rc = dns_time64_fromtext(full.c_str(), &t);
        FUZZ_CHECK((r == OMU_R_SUCCESS) == (rc == OMU_R_SUCCESS && t <= omu_int64_t(UINT32_MAX)));
        FUZZ_CHECK(r != OMU_R_SUCCESS || when == omu_stdtime_t(t));
    } else if (text.size() > 14 && text[0] != '+' && text[0] != '-' && text.rfind("now", 0) != 0) {
        FUZZ_CHECK(r == DNS_R_SYNTAX);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_leakcheck leak;
    fuzz_input in(data, size);
    int base = bases[in.byte() & 15];
    size_t tsize = 1 + in.byte() % 64;
    const char *delim = delimsets[in.byte() & 7];
    std::string text = in.rest();

    check_integers(text, base);
    // The same text with its leading bytes read as a second base, so that
    // prefix handling meets every base.
    check_integers(text, bases[(text.empty() ? 0 : uint8_t(text[0])) & 15]);
    check_bounded(text, tsize);
    check_separate(text, delim);
    check_regiondup(text);
    // The base of relative times: from 1970 to past 2106, so that both
    // ends of the 32-bit range are met.
    check_times(text, omu_int64_t(base + 1) * 0x7fffffffLL / 18);
    return 0;
}
