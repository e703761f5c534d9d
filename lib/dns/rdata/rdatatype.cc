// Record-type mnemonics in both directions and the type attributes, all
// read from the one type table of rdatatype_p.h.
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/string.h>

#include <cstdio>
#include <cstring>

#include "rdata/rdatatype_p.h"

namespace tt = dns__rdatatypetable;

namespace {

// Attributes of every number, built once at compile time so that the
// predicates, asked on every record served, are one load.
consteval std::array<uint16_t, 65536> makeattributes() {
    std::array<uint16_t, 65536> a{};
    for (unsigned int t = 0; t < 65536; t++) {
        a[t] = (t >= 128 && t <= 248) ? (DNS_TYPEATTR_META | DNS_TYPEATTR_UNKNOWN)
                                      : DNS_TYPEATTR_UNKNOWN;
    }
    for (const auto &e : tt::table) {
        a[e.type] = static_cast<uint16_t>(e.attributes);
    }
    return a;
}

constexpr std::array<uint16_t, 65536> attributes = makeattributes();

constexpr bool lowattributesagree() {
    for (unsigned int t = 0; t < 256; t++)
        if (tt::lowattributes[t] != attributes[t]) return false;
    return true;
}
static_assert(lowattributesagree(), "the inline attributes below 256 are the table's");

bool equalnocase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (tt::lower(a[i]) != tt::lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

omu_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, omu_textregion_t *source) {
    REQUIRE(typep != nullptr);
    REQUIRE(source != nullptr);

    size_t n = source->length;
    if (n == 0) {
        return DNS_R_UNKNOWN;
    }
    const char *s = source->base;
    for (int16_t idx : tt::groups[tt::hash(s, n)]) {
        if (idx < 0) {
            break;
        }
        const dns__rdatatypeinfo &e = tt::table[idx];
        if (tt::length(e.mnemonic) == n && equalnocase(e.mnemonic, s, n)) {
            if ((e.attributes & DNS_TYPEATTR_RESERVED) != 0) {
                return OMU_R_NOTIMPLEMENTED;
            }
            *typep = e.type;
            return OMU_R_SUCCESS;
        }
    }

    // The generic form, accepted for every number.
    if (n >= 5 && n <= 9 && equalnocase(s, "type", 4)) {
        char digits[6];
        size_t nd = n - 4;
        memcpy(digits, s + 4, nd);
        digits[nd] = '\0';
        char *end = nullptr;
        uint64_t value = omu_string_touint64(digits, &end, 10);
        if (end == digits + nd && value <= 0xffff) {
            *typep = static_cast<dns_rdatatype_t>(value);
            return OMU_R_SUCCESS;
        }
    }
    return DNS_R_UNKNOWN;
}

omu_result_t dns_rdatatype_totext(dns_rdatatype_t type, omu_buffer_t *target) {
    REQUIRE(target != nullptr);
    const dns__rdatatypeinfo *e = tt::find(type);
    char generic[sizeof("TYPE65535")];
    const char *text;
    if (e != nullptr) {
        text = e->mnemonic;
    } else {
        snprintf(generic, sizeof(generic), "TYPE%u", static_cast<unsigned int>(type));
        text = generic;
    }
    size_t len = strlen(text);
    if (len > omu_buffer_availablelength(target)) {
        return OMU_R_NOSPACE;
    }
    omu_buffer_putmem(target, reinterpret_cast<const unsigned char *>(text),
                      static_cast<unsigned int>(len));
    return OMU_R_SUCCESS;
}

void dns_rdatatype_format(dns_rdatatype_t rdtype, char *array, unsigned int size) {
    REQUIRE(array != nullptr);
    REQUIRE(size > 0);
    omu_buffer_t b;
    omu_buffer_init(&b, array, size);
    omu_result_t result = dns_rdatatype_totext(rdtype, &b);
    if (result == OMU_R_SUCCESS) {
        if (omu_buffer_availablelength(&b) >= 1) {
            omu_buffer_putuint8(&b, 0);
            return;
        }
        result = OMU_R_NOSPACE;
    }
    snprintf(array, size, "<unknown>");
    array[size - 1] = '\0';
}

unsigned int dns_rdatatype_attributes(dns_rdatatype_t type) {
    return attributes[type];
}

omu_boolean_t dns_rdatatype_ismeta(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_META) != 0;
}

omu_boolean_t dns_rdatatype_issingleton(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_SINGLETON) != 0;
}

omu_boolean_t dns_rdatatype_notquestion(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_NOTQUESTION) != 0;
}

omu_boolean_t dns_rdatatype_questiononly(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_QUESTIONONLY) != 0;
}

omu_boolean_t dns_rdatatype_atparent(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_ATPARENT) != 0;
}

omu_boolean_t dns_rdatatype_isdnssec(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_DNSSEC) != 0;
}

omu_boolean_t dns_rdatatype_iszonecutauth(dns_rdatatype_t type) {
    return (attributes[type] & (DNS_TYPEATTR_ZONECUTAUTH | DNS_TYPEATTR_DNSSEC)) != 0;
}

omu_boolean_t dns_rdatatype_isknown(dns_rdatatype_t type) {
    return (attributes[type] & DNS_TYPEATTR_UNKNOWN) == 0;
}

omu_boolean_t dns_rdataclass_ismeta(dns_rdataclass_t rdclass) {
    return rdclass == 0 || rdclass == 254 || rdclass == 255;
}
