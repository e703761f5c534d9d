// The one table of record types: number, mnemonic, attributes and the
// name compression their wire forms use. Mnemonic lookups, the attribute
// predicates and the per-type wire code all read it; a test walks it.
#pragma once

#include <dns/rdatatype.h>

#include <array>
#include <cstddef>
#include <cstdint>

// How a type's wire reader and writer treat embedded names.
enum class dns__namecompress : uint8_t {
    untouched,  // the data holds no names
    global14,   // 14-bit global pointers, reading and writing
    none,       // no pointers, reading and writing
    readonly,   // no pointers when read; written back as plain bytes
};

struct dns__rdatatypeinfo {
    dns_rdatatype_t type;        // the number
    const char *mnemonic;        // written as is, matched ignoring case
    unsigned int attributes;     // DNS_TYPEATTR_* bits
    dns__namecompress compress;  // embedded names on the wire
};

namespace dns__rdatatypetable {

inline constexpr unsigned int S = DNS_TYPEATTR_SINGLETON;
inline constexpr unsigned int X = DNS_TYPEATTR_EXCLUSIVE;
inline constexpr unsigned int M = DNS_TYPEATTR_META;
inline constexpr unsigned int D = DNS_TYPEATTR_DNSSEC;
inline constexpr unsigned int Z = DNS_TYPEATTR_ZONECUTAUTH;
inline constexpr unsigned int R = DNS_TYPEATTR_RESERVED;
inline constexpr unsigned int Q = DNS_TYPEATTR_QUESTIONONLY;
inline constexpr unsigned int N = DNS_TYPEATTR_NOTQUESTION;
inline constexpr unsigned int P = DNS_TYPEATTR_ATPARENT;
using C = dns__namecompress;

// In number order.
inline constexpr dns__rdatatypeinfo table[] = {
    {0, "RESERVED0", R, C::untouched},
    {1, "A", 0, C::untouched},  // the CH-class A holds a name: see dns__rdatatype_compress
    {2, "NS", Z, C::global14},
    {3, "MD", 0, C::global14},
    {4, "MF", 0, C::global14},
    {5, "CNAME", S | X, C::global14},
    {6, "SOA", S, C::global14},
    {7, "MB", 0, C::global14},
    {8, "MG", 0, C::global14},
    {9, "MR", 0, C::global14},
    {10, "NULL", 0, C::untouched},
    {11, "WKS", 0, C::untouched},
    {12, "PTR", 0, C::global14},
    {13, "HINFO", 0, C::untouched},
    {14, "MINFO", 0, C::global14},
    {15, "MX", 0, C::global14},
    {16, "TXT", 0, C::untouched},
    {17, "RP", 0, C::none},
    {18, "AFSDB", 0, C::none},
    {19, "X25", 0, C::untouched},
    {20, "ISDN", 0, C::untouched},
    {21, "RT", 0, C::none},
    {22, "NSAP", 0, C::untouched},
    {23, "NSAP-PTR", 0, C::none},
    {24, "SIG", 0, C::none},
    {25, "KEY", 0, C::readonly},
    {26, "PX", 0, C::none},
    {27, "GPOS", 0, C::untouched},
    {28, "AAAA", 0, C::untouched},
    {29, "LOC", 0, C::untouched},
    {30, "NXT", 0, C::none},
    {31, "EID", R, C::untouched},
    {32, "NIMLOC", R, C::untouched},
    {33, "SRV", 0, C::none},
    {34, "ATMA", R, C::untouched},
    {35, "NAPTR", 0, C::none},
    {36, "KX", 0, C::none},
    {37, "CERT", 0, C::untouched},
    {38, "A6", 0, C::none},
    {39, "DNAME", S, C::none},
    {41, "OPT", S | M | N, C::untouched},
    {42, "APL", 0, C::untouched},
    {43, "DS", D | P, C::untouched},
    {44, "SSHFP", 0, C::untouched},
    {45, "IPSECKEY", 0, C::readonly},
    {46, "RRSIG", D, C::none},
    {47, "NSEC", D, C::none},
    {48, "DNSKEY", D, C::readonly},
    {49, "DHCID", 0, C::untouched},
    {50, "NSEC3", D, C::untouched},
    {51, "NSEC3PARAM", D, C::untouched},
    {55, "HIP", 0, C::readonly},
    {99, "SPF", 0, C::untouched},
    {100, "UINFO", R, C::untouched},
    {101, "UID", R, C::untouched},
    {102, "GID", R, C::untouched},
    {103, "UNSPEC", 0, C::untouched},
    {249, "TKEY", M, C::none},
    {250, "TSIG", M | N, C::none},
    {251, "IXFR", M | Q, C::untouched},
    {252, "AXFR", M | Q, C::untouched},
    {253, "MAILB", M | Q, C::untouched},
    {254, "MAILA", M | Q, C::untouched},
    {255, "ANY", M | Q, C::untouched},
    {32769, "DLV", 0, C::untouched},
    {65533, "KEYDATA", D, C::untouched},
};

inline constexpr size_t count = sizeof(table) / sizeof(table[0]);

constexpr unsigned char lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

constexpr size_t length(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

// The lookup hash of a mnemonic: first and last character lower-cased and
// the length, ((first + length) * last) mod 256.
constexpr unsigned int hash(const char *s, size_t n) {
    return ((lower(s[0]) + static_cast<unsigned int>(n)) * lower(s[n - 1])) & 0xffU;
}

// The mnemonics grouped by hash: table indexes, -1 for an empty slot.
inline constexpr size_t groupsize = 3;
using groups_t = std::array<std::array<int16_t, groupsize>, 256>;

consteval groups_t makegroups() {
    groups_t g{};
    for (auto &slot : g) {
        slot.fill(-1);
    }
    for (size_t i = 0; i < count; i++) {
        auto &slot = g[hash(table[i].mnemonic, length(table[i].mnemonic))];
        size_t j = 0;
        while (j < groupsize && slot[j] != -1) {
            j++;
        }
        if (j == groupsize) {
            throw "more mnemonics share a hash than a group holds";
        }
        slot[j] = static_cast<int16_t>(i);
    }
    return g;
}

inline constexpr groups_t groups = makegroups();

// The table entry of a number, or null.
constexpr const dns__rdatatypeinfo *find(dns_rdatatype_t type) {
    // The table is sorted: the low numbers are dense enough that a short
    // binary search is all it costs.
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (table[mid].type == type) {
            return &table[mid];
        }
        if (table[mid].type < type) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

constexpr bool sorted() {
    for (size_t i = 1; i < count; i++) {
        if (table[i - 1].type >= table[i].type) {
            return false;
        }
    }
    return true;
}
static_assert(sorted(), "the type table is kept in number order");
static_assert(count == 66, "every mnemonic of the system has an entry");

}  // namespace dns__rdatatypetable

// The compression of embedded names that (type, class) uses on the wire:
// the table's setting, except that A holds a name only in class CH.
namespace dns__rdatatypetable {

// The table's setting of every type number below 256 (the types whose
// names are written on every answer: NS, CNAME, SOA, MX ...), read by
// number rather than by the search.
consteval std::array<dns__namecompress, 256> makelowcompress() {
    std::array<dns__namecompress, 256> c{};
    c.fill(dns__namecompress::untouched);
    for (size_t i = 0; i < count && table[i].type < 256; i++) c[table[i].type] = table[i].compress;
    return c;
}

inline constexpr std::array<dns__namecompress, 256> lowcompress = makelowcompress();

constexpr bool lowcompressagrees() {
    for (unsigned int t = 0; t < 256; t++) {
        dns__namecompress want = dns__namecompress::untouched;
        for (size_t i = 0; i < count; i++)
            if (table[i].type == t) want = table[i].compress;
        if (lowcompress[t] != want) return false;
    }
    return true;
}
static_assert(lowcompressagrees(), "the numbers below 256 read the table's settings");

// The attributes of the numbers below 256 (the types nearly every record
// has), for the hot paths that read them inline; rdatatype.cc checks at
// compile time that they are its own table's.
constexpr std::array<uint16_t, 256> makelowattributes() {
    std::array<uint16_t, 256> a{};
    for (unsigned int t = 0; t < 256; t++)
        a[t] = static_cast<uint16_t>((t >= 128 && t <= 248) ? (M | DNS_TYPEATTR_UNKNOWN)
                                                            : DNS_TYPEATTR_UNKNOWN);
    for (size_t i = 0; i < count && table[i].type < 256; i++)
        a[table[i].type] = static_cast<uint16_t>(table[i].attributes);
    return a;
}

inline constexpr std::array<uint16_t, 256> lowattributes = makelowattributes();

}  // namespace dns__rdatatypetable

// dns_rdatatype_attributes, inline below 256.
inline unsigned int dns__rdatatype_attributes(dns_rdatatype_t type) {
    return type < 256 ? dns__rdatatypetable::lowattributes[type] : dns_rdatatype_attributes(type);
}

constexpr dns__namecompress dns__rdatatype_compress(dns_rdatatype_t type,
                                                    dns_rdataclass_t rdclass) {
    if (type == dns_rdatatype_a) {
        return rdclass == 3 ? dns__namecompress::global14 : dns__namecompress::untouched;
    }
    if (type < 256) return dns__rdatatypetable::lowcompress[type];
    const dns__rdatatypeinfo *info = dns__rdatatypetable::find(type);
    return info != nullptr ? info->compress : dns__namecompress::untouched;
}
