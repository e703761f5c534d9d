// The tables of mnemonics for response codes, TSIG errors, certificate
// types, DNSSEC algorithms, key protocols, digest types and key flags, and
// the fixed class mnemonics, with their readers and writers.
#include <dns/rcode.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/parseint.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One row of a code table; a table ends with a row whose name is null.
struct tbl {
    unsigned int value;
    const char *name;
    int flags;  // 0 in every row, not read
};

// One row of the key-flag table. The mask (the bit field the name belongs
// to) is not used by the reader: contradicting names simply OR together.
struct keyflag {
    const char *name;
    unsigned int value;
    unsigned int mask;
};

// Lookups by name and by value both take the first matching row, so the
// order of the rows matters (RSAMD5 before RSA; 1 is written RSAMD5).
constexpr tbl rcodes[] = {
    {0, "NOERROR", 0}, {1, "FORMERR", 0}, {2, "SERVFAIL", 0}, {3, "NXDOMAIN", 0},
    {4, "NOTIMP", 0},  {5, "REFUSED", 0}, {6, "YXDOMAIN", 0}, {7, "YXRRSET", 0},
    {8, "NXRRSET", 0}, {9, "NOTAUTH", 0}, {10, "NOTZONE", 0}, {16, "BADVERS", 0},
    {0, nullptr, 0},
};

// 16 is BADVERS as a response code and BADSIG as a TSIG error.
constexpr tbl tsigrcodes[] = {
    {0, "NOERROR", 0}, {1, "FORMERR", 0},   {2, "SERVFAIL", 0}, {3, "NXDOMAIN", 0},
    {4, "NOTIMP", 0},  {5, "REFUSED", 0},   {6, "YXDOMAIN", 0}, {7, "YXRRSET", 0},
    {8, "NXRRSET", 0}, {9, "NOTAUTH", 0},   {10, "NOTZONE", 0}, {16, "BADSIG", 0},
    {17, "BADKEY", 0}, {18, "BADTIME", 0},  {19, "BADMODE", 0}, {20, "BADNAME", 0},
    {21, "BADALG", 0}, {22, "BADTRUNC", 0}, {0, nullptr, 0},
};

// Values with no row, such as 9, have no name here: dns_cert_totext writes them as decimal digits,
// and dns_cert_fromtext takes them back in that form.
constexpr tbl certs[] = {
    {1, "PKIX", 0},  {2, "SPKI", 0},  {3, "PGP", 0},    {4, "IPKIX", 0},
    {5, "ISPKI", 0}, {6, "IPGP", 0},  {7, "ACPKIX", 0}, {8, "IACPKIX", 0},
    {253, "URI", 0}, {254, "OID", 0}, {0, nullptr, 0},
};

// Rows need not be in numeric order, since both lookups scan from the top. Only rows sharing a
// value depend on their place: RSA and RSAMD5 both read as 1, and the earlier row supplies the
// text that is written.
constexpr tbl secalgs[] = {
    {1, "RSAMD5", 0},       {1, "RSA", 0},        {2, "DH", 0},         {3, "DSA", 0},
    {6, "NSEC3DSA", 0},     {4, "ECC", 0},        {5, "RSASHA1", 0},    {7, "NSEC3RSASHA1", 0},
    {8, "RSASHA256", 0},    {10, "RSASHA512", 0}, {252, "INDIRECT", 0}, {253, "PRIVATEDNS", 0},
    {254, "PRIVATEOID", 0}, {0, nullptr, 0},
};

constexpr tbl secprotos[] = {
    {0, "NONE", 0},  {1, "TLS", 0},   {2, "EMAIL", 0}, {3, "DNSSEC", 0},
    {4, "IPSEC", 0}, {255, "ALL", 0}, {0, nullptr, 0},
};

// Only dns_hashalg_fromtext uses this table, so any digest type other than 1 has to be given as a
// number.
constexpr tbl hashalgs[] = {
    {1, "SHA-1", 0},
    {0, nullptr, 0},
};

// Names are matched by their leading characters and the first fit wins, so row order is part of
// the behaviour: SIG1 has to stand before SIG10, or the text "SIG1" would yield 10. Rows with
// value 0, such as USER and SIG0, are accepted but set no bits.
constexpr keyflag keyflags[] = {
    {"NOCONF", 0x4000, 0xC000}, {"NOAUTH", 0x8000, 0xC000}, {"NOKEY", 0xC000, 0xC000},
    {"FLAG2", 0x2000, 0x2000},  {"EXTEND", 0x1000, 0x1000}, {"FLAG4", 0x0800, 0x0800},
    {"FLAG5", 0x0400, 0x0400},  {"USER", 0x0000, 0x0300},   {"ZONE", 0x0100, 0x0300},
    {"HOST", 0x0200, 0x0300},   {"NTYP3", 0x0300, 0x0300},  {"FLAG8", 0x0080, 0x0080},
    {"FLAG9", 0x0040, 0x0040},  {"FLAG10", 0x0020, 0x0020}, {"FLAG11", 0x0010, 0x0010},
    {"SIG0", 0, 0x000F},        {"SIG1", 1, 0x000F},        {"SIG2", 2, 0x000F},
    {"SIG3", 3, 0x000F},        {"SIG4", 4, 0x000F},        {"SIG5", 5, 0x000F},
    {"SIG6", 6, 0x000F},        {"SIG7", 7, 0x000F},        {"SIG8", 8, 0x000F},
    {"SIG9", 9, 0x000F},        {"SIG10", 10, 0x000F},      {"SIG11", 11, 0x000F},
    {"SIG12", 12, 0x000F},      {"SIG13", 13, 0x000F},      {"SIG14", 14, 0x000F},
    {"SIG15", 15, 0x000F},      {"KSK", 0x0001, 0x0001},    {nullptr, 0, 0},
};

// Appends source, or "ran out of space" with nothing appended.
omu_result_t str_totext(const char *source, omu_buffer_t *target) {
    omu_region_t region;
    omu__buffer_availableregion(target, &region);
    // The terminating null is neither counted nor copied. A caller that wants a C string has to
    // add it, as the two format functions below do.
    size_t l = strlen(source);
    if (l > region.length) return OMU_R_NOSPACE;
    memcpy(region.base, source, l);
    omu__buffer_add(target, unsigned(l));
    return OMU_R_SUCCESS;
}

// Reads the region as a number: "not a valid number" when it does not look
// like one (so the caller looks further), else the parse's verdict, with
// "out of range" above max.
omu_result_t maybe_numeric(unsigned int *valuep, const omu_textregion_t *source, unsigned int max,
                           bool hex_allowed) {
    // The limit of 12 characters keeps the copy below, with its terminator, inside 13 bytes.
    // Requiring a leading digit sends names straight to the caller's table and keeps signed text
    // such as "-1" from the parser.
    if (source->length == 0 || source->length > 12 ||
        !isdigit(static_cast<unsigned char>(source->base[0])))
        return OMU_R_BADNUMBER;

    // The region need not be terminated, and only its characters count.
    char buffer[13];
    memcpy(buffer, source->base, source->length);
    buffer[source->length] = '\0';

    uint32_t n;
    omu_result_t result = omu_parse_uint32(&n, buffer, 10);
    // Base 16 is a second attempt, made only when the text is not a decimal number, so "256" means
    // 256 and not 0x256. An out-of-range decimal is not retried.
    if (result == OMU_R_BADNUMBER && hex_allowed) result = omu_parse_uint32(&n, buffer, 16);
    if (result != OMU_R_SUCCESS) return result;
    // The limit is checked before the store, so the caller's variable is untouched on every
    // failure.
    if (n > max) return OMU_R_RANGE;
    *valuep = n;
    return OMU_R_SUCCESS;
}

// Tries the text as a number first, then as a name. Only "not a valid number" leads on to the
// table; a numeric text above max returns its range error at once instead of being reported as an
// unknown name.
omu_result_t mnemonic_fromtext(unsigned int *valuep, const omu_textregion_t *source,
                               const tbl *table, unsigned int max) {
    omu_result_t result = maybe_numeric(valuep, source, max, false);
    if (result != OMU_R_BADNUMBER) return result;

    for (; table->name != nullptr; table++) {
        // The region may lack a terminator, so the lengths are compared first and strncasecmp is
        // bounded. Equal lengths also make this a whole-word match: "RSA" does not stop at the
        // RSAMD5 row.
        if (strlen(table->name) == source->length &&
            strncasecmp(source->base, table->name, source->length) == 0) {
            *valuep = table->value;
            return OMU_R_SUCCESS;
        }
    }
    return DNS_R_UNKNOWN;
}

// Writes the name from the first row with this value, or the decimal number when there is none, so
// an unassigned code still gets a text. With the rcodes table 3 gives "NXDOMAIN" and 11 gives
// "11".
omu_result_t mnemonic_totext(unsigned int value, omu_buffer_t *target, const tbl *table) {
    for (; table->name != nullptr; table++)
        if (table->value == value) return str_totext(table->name, target);
    // Ten digits and a terminator, enough for 4294967295, the largest 32-bit value.
    char buf[sizeof("4294967296")];
    snprintf(buf, sizeof(buf), "%u", value);
    return str_totext(buf, target);
}

// Whole-text comparison ignoring case.
bool equals(const omu_textregion_t *source, const char *word) {
    return strlen(word) == source->length && strncasecmp(source->base, word, source->length) == 0;
}

// Shared body of the public table readers, whose result types differ. The value is read into a
// full unsigned int and narrowed only on success, so the caller's variable keeps its old content
// on error. The max passed in has to fit T, or the cast would drop high bits.
template <typename T>
omu_result_t table_fromtext(T *valuep, omu_textregion_t *source, const tbl *table,
                            unsigned int max) {
    REQUIRE(valuep != nullptr);
    REQUIRE(source != nullptr);
    unsigned int value;
    omu_result_t result = mnemonic_fromtext(&value, source, table, max);
    if (result == OMU_R_SUCCESS) *valuep = static_cast<T>(value);
    return result;
}

}  // namespace

omu_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, omu_textregion_t *source) {
    return table_fromtext(rcodep, source, rcodes, 0xffff);
}

omu_result_t dns_rcode_totext(dns_rcode_t rcode, omu_buffer_t *target) {
    return mnemonic_totext(rcode, target, rcodes);
}

// Uses the TSIG table for names, so "BADKEY" reads as 17 here but is unknown to
// dns_rcode_fromtext, while "BADVERS" is known only there. Plain numbers up to 65535 are accepted
// by both.
omu_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, omu_textregion_t *source) {
    return table_fromtext(rcodep, source, tsigrcodes, 0xffff);
}

omu_result_t dns_tsigrcode_totext(dns_rcode_t rcode, omu_buffer_t *target) {
    return mnemonic_totext(rcode, target, tsigrcodes);
}

omu_result_t dns_cert_fromtext(dns_cert_t *certp, omu_textregion_t *source) {
    return table_fromtext(certp, source, certs, 0xffff);
}

omu_result_t dns_cert_totext(dns_cert_t cert, omu_buffer_t *target) {
    return mnemonic_totext(cert, target, certs);
}

// The limit is one byte: "255" is accepted although no row has it, and "256" is a range error.
omu_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, omu_textregion_t *source) {
    return table_fromtext(secalgp, source, secalgs, 0xff);
}

omu_result_t dns_secalg_totext(dns_secalg_t secalg, omu_buffer_t *target) {
    return mnemonic_totext(secalg, target, secalgs);
}

// Fills cp with a terminated string in all cases. If the text does not fit, the result is the
// empty string and not a shortened name.
void dns_secalg_format(dns_secalg_t alg, char *cp, unsigned int size) {
    REQUIRE(cp != nullptr && size > 0);
    omu_buffer_t b;
    // One byte is held back from the buffer so that the terminator at b.used always has room.
    // "RSASHA256" has 9 characters and so needs a size of at least 10; a size of 1 leaves no room
    // for text and gives the empty string.
    omu__buffer_init(&b, cp, size - 1);
    if (dns_secalg_totext(alg, &b) == OMU_R_SUCCESS)
        cp[b.used] = '\0';
    else
        cp[0] = '\0';
}

omu_result_t dns_secproto_fromtext(dns_secproto_t *secprotop, omu_textregion_t *source) {
    return table_fromtext(secprotop, source, secprotos, 0xff);
}

omu_result_t dns_secproto_totext(dns_secproto_t secproto, omu_buffer_t *target) {
    return mnemonic_totext(secproto, target, secprotos);
}

// The result is a single unsigned char, so the 0xff limit is what keeps "256" from being stored as
// 0.
omu_result_t dns_hashalg_fromtext(unsigned char *hashalg, omu_textregion_t *source) {
    return table_fromtext(hashalg, source, hashalgs, 0xff);
}

// Accepts either one number, decimal or hexadecimal, or names joined by "|". For example
// "ZONE|KSK" gives 0x0100 | 0x0001 = 0x0101. An empty text is not a number and has no pieces, so
// it succeeds with flags 0. On error *flagsp is left alone.
omu_result_t dns_keyflags_fromtext(dns_keyflags_t *flagsp, omu_textregion_t *source) {
    REQUIRE(flagsp != nullptr);
    REQUIRE(source != nullptr);

    unsigned int value;
    omu_result_t result = maybe_numeric(&value, source, 0xffff, true);
    if (result == OMU_R_SUCCESS) {
        *flagsp = static_cast<dns_keyflags_t>(value);
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_BADNUMBER) return result;

    const char *text = source->base;
    const char *end = source->base + source->length;
    value = 0;
    while (text < end) {
        // The search is bounded by the rest of the region because the text need not be terminated.
        // The last piece has no delimiter and runs to end.
        const char *delim = static_cast<const char *>(memchr(text, '|', size_t(end - text)));
        const char *stop = delim != nullptr ? delim : end;
        size_t len = size_t(stop - text);
        // An empty piece ("|KSK", "ZONE||KSK") would match the first row
        // as a zero-length prefix and silently set NOCONF: refuse it.
        if (len == 0) return DNS_R_UNKNOWNFLAG;
        const keyflag *p = keyflags;
        for (; p->name != nullptr; p++)
            if (strlen(p->name) >= len && strncasecmp(p->name, text, len) == 0) break;
        if (p->name == nullptr) return DNS_R_UNKNOWNFLAG;
        // Values of one field merge bit by bit: "NOCONF|NOAUTH" gives 0x4000 | 0x8000 = 0xC000,
        // the same as NOKEY.
        value |= p->value;
        // A "|" at the very end adds nothing.
        text = delim != nullptr ? delim + 1 : end;
    }
    *flagsp = static_cast<dns_keyflags_t>(value);
    return OMU_R_SUCCESS;
}

// Matches the fixed names and the "CLASSn" form, ignoring case. Unlike the table readers it does
// not take a bare number: "1" is unknown while "CLASS1" gives the same value as "IN". *classp is
// written only on success.
omu_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, omu_textregion_t *source) {
    REQUIRE(classp != nullptr);
    REQUIRE(source != nullptr);

    // This has to come before the switch, which reads the first character.
    if (source->length == 0) return DNS_R_UNKNOWN;
    switch (tolower(static_cast<unsigned char>(source->base[0]))) {
        case 'a':
            if (equals(source, "any")) {
                *classp = 255;
                return OMU_R_SUCCESS;
            }
            break;
        case 'c':
            if (equals(source, "ch") || equals(source, "chaos")) {
                *classp = 3;
                return OMU_R_SUCCESS;
            }
            // The length bounds guarantee 1 to 5 characters after the prefix, which is what the
            // 6-byte buffer holds with its terminator.
            if (source->length > 5 && source->length < 11 &&
                strncasecmp(source->base, "class", 5) == 0) {
                // The 1 to 5 characters after "class" are a decimal number.
                char buf[sizeof("65000")];
                memcpy(buf, source->base + 5, source->length - 5);
                buf[source->length - 5] = '\0';
                char *endp;
                unsigned long val = strtoul(buf, &endp, 10);
                // The whole rest has to be consumed, so "CLASS12x" is refused, and the value has
                // to fit 16 bits: "CLASS65535" passes and "CLASS65536" does not.
                if (*endp == '\0' && val <= 0xffff) {
                    *classp = static_cast<dns_rdataclass_t>(val);
                    return OMU_R_SUCCESS;
                }
            }
            break;
        case 'h':
            if (equals(source, "hs") || equals(source, "hesiod")) {
                *classp = 4;
                return OMU_R_SUCCESS;
            }
            break;
        case 'i':
            if (equals(source, "in")) {
                *classp = 1;
                return OMU_R_SUCCESS;
            }
            break;
        case 'n':
            if (equals(source, "none")) {
                *classp = 254;
                return OMU_R_SUCCESS;
            }
            break;
        case 'r':
            if (equals(source, "reserved0")) {
                *classp = 0;
                return OMU_R_SUCCESS;
            }
            break;
        default:
            break;
    }
    return DNS_R_UNKNOWN;
}

// Each text written here is one that dns_rdataclass_fromtext reads back to the same value. The
// long spellings "chaos" and "hesiod" are only read; 3 and 4 are written as "CH" and "HS".
omu_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, omu_buffer_t *target) {
    switch (rdclass) {
        case 0:
            return str_totext("RESERVED0", target);
        case 1:
            return str_totext("IN", target);
        case 3:
            return str_totext("CH", target);
        case 4:
            return str_totext("HS", target);
        case 254:
            return str_totext("NONE", target);
        case 255:
            return str_totext("ANY", target);
        default: {
            char buf[sizeof("CLASS65535")];
            snprintf(buf, sizeof(buf), "CLASS%u", unsigned(rdclass));
            return str_totext(buf, target);
        }
    }
}

// Leaves a terminated string in array whatever happens, with "<unknown>" standing in when the
// class text does not fit.
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size) {
    REQUIRE(array != nullptr);
    REQUIRE(size >= 1);
    omu_buffer_t b;
    omu__buffer_init(&b, array, size);
    // The buffer spans the full size here, so the text can fit and still leave no byte for the
    // terminator. "IN" in an array of 2 gives used = 2, fails the second test and falls through to
    // the fallback.
    if (dns_rdataclass_totext(rdclass, &b) == OMU_R_SUCCESS && b.used < size) {
        array[b.used] = '\0';
        return;
    }
    // snprintf cuts the fallback to the array and terminates it: a size of 5 gives "<unk".
    snprintf(array, size, "%s", "<unknown>");
}
