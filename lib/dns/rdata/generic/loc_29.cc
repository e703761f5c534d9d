// LOC (type 29): the geographic position of the owner (latitude, longitude,
// altitude) with the size of a sphere around it and the precision of the
// position, in the 16-byte version 0 layout of RFC 1876. The data holds no
// names: it is copied, compared and digested as raw bytes.
#include <cstdio>
#include <cstring>

#include "rdata/opaque_p.h"

#include <dns/callbacks.h>

using namespace dns__rdata;

// Converts a position between master file text, the 16 wire bytes and a structure. Text goes
// through coordinate twice and then through metres for the altitude and up to three sizes; the
// bytes are written after all of it has been accepted. Sizes pass through encode_size on the way
// in and size_totext on the way out, which share one table of powers of ten. Code that reads wire
// or stored bytes tests the version before it relies on the length of 16, since the layout is
// known for version 0 alone.
DNS__OPAQUE_OPS(loc, dns_rdatatype_loc, 0, true)

namespace {

constexpr dns_rdatatype_t loc = dns_rdatatype_loc;

// Eight entries cover size exponents 2 to 9 when indexed by exponent minus 2, so an index must
// stay at 7 or below.
constexpr unsigned long poweroften[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

constexpr uint32_t equator = 0x80000000u;  // also the prime meridian
// Both ends are allowed values. In thousandths of an arc second 90 degrees is 324000000, which
// gives 1823483648 to 2471483648.
constexpr uint32_t latmin = equator - 90u * 3600000u, latmax = equator + 90u * 3600000u;
// 180 degrees is 648000000, which gives 1499483648 to 2795483648; both ends are allowed here too.
constexpr uint32_t longmin = equator - 180u * 3600000u, longmax = equator + 180u * 3600000u;
constexpr uint32_t altbase = 10000000;  // centimetres from the base to the reference height

// A size byte as wire and text accept it: zero, or a mantissa of 1 to 9
// and an exponent of 0 to 9.
bool goodsize(unsigned int b) {
    // A zero mantissa with a nonzero exponent, such as 0x05, is refused, so a size of zero has a
    // single accepted form.
    return b == 0 || ((b >> 4) >= 1 && (b >> 4) <= 9 && (b & 15) <= 9);
}

// Whole metres and centimetres to a size byte: one significant digit.
unsigned int encode_size(unsigned long m, unsigned long cm) {
    unsigned long mantissa, exponent;
    // Once there is a whole metre the centimetres are dropped, and lower digits are cut off rather
    // than rounded: 15 m becomes 0x13, which reads back as 10 m.
    if (m > 0) {
        // The loop finds the power of ten of the leading digit. Exponent 7 stands when no entry is
        // larger, as for 90000000 m, which gives mantissa 9 and byte 0x99. The caller's limit of
        // 90000000 m is what keeps the mantissa to one digit.
        exponent = 7;
        for (unsigned long e = 0; e < 7; e++) {
            if (m < poweroften[e + 1]) {
                exponent = e;
                break;
            }
        }
        mantissa = m / poweroften[exponent];
        // The stored exponent counts from centimetres, and a metre is 10^2 of them: 10000 m has
        // exponent 4 here and becomes 0x16.
        exponent += 2;
    } else if (cm >= 10) {
        // 25 cm becomes mantissa 2 and exponent 1, byte 0x21, which reads back as 0.20m.
        mantissa = cm / 10;
        exponent = 1;
    } else {
        mantissa = cm;
        exponent = 0;
    }
    return static_cast<unsigned int>(mantissa << 4 | exponent);
}

// Matches a token that is exactly one letter, in either case. An empty text fails on its first
// byte, so the second is not read.
bool is(const char *text, char upper) {
    return (text[0] == upper || text[0] == upper + ('a' - 'A')) && text[1] == '\0';
}

// Reads digits into *value (kept from overflowing: it saturates above
// `cap`); returns the first character after them and the digit count.
const char *digits(const char *p, unsigned long cap, unsigned long *value, unsigned int *count) {
    *value = 0;
    *count = 0;
    while (*p != '\0' && decvalue(*p) >= 0) {
        // A value that has passed the cap stops growing but stays above it, so a later range check
        // still refuses it. The count goes on rising, since callers use it to tell a missing
        // number from a zero and to limit the decimals.
        if (*value <= cap) *value = *value * 10 + static_cast<unsigned long>(decvalue(*p));
        (*count)++;
        p++;
    }
    return p;
}

// Metres with at most two centimetre digits and an optional "m", as the
// altitude (signed) and the sizes (unsigned) are written.
omu_result_t metres(const char *text, bool signok, bool *negative, unsigned long *m,
                    unsigned long *cm) {
    const char *p = text;
    *negative = false;
    // The sign is returned apart from the number because -0.50 has zero whole metres, where a
    // minus sign would be lost.
    if (*p == '-' || *p == '+') {
        if (!signok) {
            // A size below zero is out of range; a plus sign is out of place.
            if (*p == '-') return OMU_R_RANGE;
            return DNS_R_SYNTAX;
        }
        *negative = *p == '-';
        p++;
    }
    unsigned int n;
    // The cap lies above the largest altitude and size the caller accepts, so a number that
    // stopped growing fails its range check.
    p = digits(p, 1000000000ul, m, &n);
    if (n == 0) return DNS_R_SYNTAX;
    *cm = 0;
    if (*p == '.') {
        p++;
        unsigned long c;
        p = digits(p, 1000ul, &c, &n);
        // One decimal digit means tenths: 1.5 gives 50 cm and 1.05 gives 5 cm. A third digit is a
        // syntax error even if it is zero. A point with no digits after it counts as no
        // centimetres.
        if (n > 2) return DNS_R_SYNTAX;
        *cm = n == 1 ? c * 10 : c;
    }
    if (*p == 'm') p++;
    if (*p != '\0') return DNS_R_SYNTAX;
    return OMU_R_SUCCESS;
}

// One coordinate: degrees, optional minutes and seconds, direction. The
// result is 2^31 plus or minus thousandths of an arc second.
omu_result_t coordinate(omu_lex_t *lexer, unsigned long maxdeg, char plus, char minus,
                        dns_rdatacallbacks_t *callbacks, uint32_t *value) {
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) return result;
    unsigned long d = token.value.as_ulong, m = 0, s = 0, ms = 0;
    // The token goes back to the lexer before an error is returned, so that the caller finds the
    // lexer at the offending token.
    if (d > maxdeg) {
        omu_lex_ungettoken(lexer, &token);
        return OMU_R_RANGE;
    }
    const char *text;
    // The token is captured by reference, so this puts back whichever token was read last.
    auto fail = [&](omu_result_t r) {
        omu_lex_ungettoken(lexer, &token);
        return r;
    };
    bool direction = false;
    // Field 0 is minutes and field 1 is seconds. The direction letter may stand in place of
    // either, so "42 N" and "42 21 N" are complete and the fields left out stay zero.
    for (int field = 0; field < 2 && !direction; field++) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        text = token.value.as_textregion.base;
        if (is(text, plus) || is(text, minus)) {
            direction = true;
            break;
        }
        unsigned long v;
        unsigned int n;
        const char *p = digits(text, 1000ul, &v, &n);
        if (n == 0) return fail(DNS_R_SYNTAX);
        if (field == 0) {
            if (*p != '\0') return fail(DNS_R_SYNTAX);
            // At the largest degree the minutes must be zero, otherwise the position would lie
            // beyond the pole or the 180 degree meridian. The seconds and their fraction are held
            // to the same rule below.
            if (v > 59 || (d == maxdeg && v != 0)) return fail(OMU_R_RANGE);
            m = v;
            continue;
        }
        unsigned long frac = 0;
        bool extra = false;
        if (*p == '.') {
            p++;
            unsigned int i = 0;
            for (; *p != '\0'; p++, i++) {
                int dv = decvalue(*p);
                if (dv < 0) return fail(DNS_R_SYNTAX);
                // Three decimals are kept, the resolution of the stored value. Later digits are
                // cut off, not rounded, but must still be digits.
                if (i < 3)
                    frac = frac * 10 + static_cast<unsigned long>(dv);
                else
                    extra = true;
            }
            // Short fractions are scaled to thousandths: ".5" leaves the loop as 5 with one digit
            // and becomes 500.
            for (; i < 3; i++) frac *= 10;
        } else if (*p != '\0') {
            return fail(DNS_R_SYNTAX);
        }
        if (v > 59) return fail(OMU_R_RANGE);
        if (d == maxdeg && (v != 0 || frac != 0)) return fail(OMU_R_RANGE);
        // Extra digits cause a warning and not an error; without callbacks they are dropped
        // silently.
        if (extra && callbacks != nullptr) {
            const char *name = omu_lex_getsourcename(lexer);
            callbacks->warn(callbacks, "%s: %s:%u: '%s' extra precision digits ignored",
                            "dns_rdata_fromtext", name != nullptr ? name : "UNKNOWN",
                            static_cast<unsigned int>(omu_lex_getsourceline(lexer)), text);
        }
        s = v;
        ms = frac;
    }
    // After both minutes and seconds the next token has to be the direction, so it is read here.
    // On either path the text now points at the direction letter, which decides the sign below.
    if (!direction) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) return result;
        text = token.value.as_textregion.base;
        if (!is(text, plus) && !is(text, minus)) return fail(DNS_R_SYNTAX);
    }
    // 42 21 54 N gives 152514000, stored as 2299997648. The range checks above hold the amount to
    // 648000000, so neither adding it to 2^31 nor taking it away can wrap.
    uint32_t amount = static_cast<uint32_t>(((d * 3600 + m * 60) * 1000) + s * 1000 + ms);
    *value = is(text, plus) ? equator + amount : equator - amount;
    return OMU_R_SUCCESS;
}

omu_result_t fromtext_loc(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer, dns_name_t *origin,
                          unsigned int options, omu_buffer_t *target,
                          dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == loc);
    (void)rdclass;
    (void)origin;
    (void)options;
    uint32_t latitude, longitude;
    omu_result_t result = coordinate(lexer, 90, 'N', 'S', callbacks, &latitude);
    if (result != OMU_R_SUCCESS) return result;
    result = coordinate(lexer, 180, 'E', 'W', callbacks, &longitude);
    if (result != OMU_R_SUCCESS) return result;

    omu_token_t token;
    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) return result;
    bool negative;
    unsigned long m, cm;
    result = metres(token.value.as_textregion.base, true, &negative, &m, &cm);
    if (result == OMU_R_SUCCESS) {
        // The limits are those of the stored 32-bit field: -100000.00 m becomes 0, and 42849672.95
        // m becomes 4294967295.
        if (negative ? (m > 100000 || (m == 100000 && cm != 0))
                     : (m > 42849672 || (m == 42849672 && cm > 95)))
            result = OMU_R_RANGE;
    }
    if (result != OMU_R_SUCCESS) {
        omu_lex_ungettoken(lexer, &token);
        return result;
    }
    // The sum is made in a signed 64-bit type because a negative altitude is below zero until the
    // base is added.
    long long alt = (negative ? -static_cast<long long>(m * 100 + cm)
                              : static_cast<long long>(m * 100 + cm)) +
                    static_cast<long long>(altbase);
    uint32_t altitude = static_cast<uint32_t>(alt);

    // Size, horizontal and vertical precision, each optional in turn.
    unsigned int sizes[3] = {0x12, 0x16, 0x13};
    // The defaults are 1 m, 10000 m and 10 m. They are replaced in order, so a precision can be
    // given only after the size before it.
    for (unsigned int &size : sizes) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, true);
        if (result != OMU_R_SUCCESS) return result;
        // The end of the line is put back for the caller, and the sizes not yet read keep their
        // defaults.
        if (token.type != omu_tokentype_string) {
            omu_lex_ungettoken(lexer, &token);
            break;
        }
        result = metres(token.value.as_textregion.base, false, &negative, &m, &cm);
        // 90000000 m is the largest size that one digit and exponent 9 can hold. Centimetres
        // beyond it pass the check and are dropped by encode_size.
        if (result == OMU_R_SUCCESS && m > 90000000) result = OMU_R_RANGE;
        if (result != OMU_R_SUCCESS) {
            omu_lex_ungettoken(lexer, &token);
            return result;
        }
        size = encode_size(m, cm);
    }

    // The target is first touched here, so a text that fails to parse leaves it as it was.
    result = uint8_tobuffer(0, target);
    for (unsigned int size : sizes)
        if (result == OMU_R_SUCCESS) result = uint8_tobuffer(size, target);
    if (result == OMU_R_SUCCESS) result = uint32_tobuffer(latitude, target);
    if (result == OMU_R_SUCCESS) result = uint32_tobuffer(longitude, target);
    if (result == OMU_R_SUCCESS) result = uint32_tobuffer(altitude, target);
    return result;
}

// A size byte as text: whole metres from 1 m up, else centimetres.
void size_totext(unsigned int b, char *out, size_t size) {
    // Exponent 2 is one metre, hence the shift by two: 0x16 prints as 10000m. Below that the value
    // is in centimetres, so 0x21 prints as 0.20m. The caller must have refused exponents above 9.
    unsigned long mantissa = b >> 4, exponent = b & 15;
    if (exponent > 1)
        snprintf(out, size, "%lum", mantissa * poweroften[exponent - 2]);
    else
        snprintf(out, size, "0.%02lum", mantissa * poweroften[exponent]);
}

omu_result_t totext_loc(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(rdata->type == loc);
    REQUIRE(rdata->length != 0);
    (void)tctx;
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    if (r.base[0] != 0) return OMU_R_NOTIMPLEMENTED;
    REQUIRE(r.length == 16);
    // Data stored without the wire checks may hold an exponent beyond the
    // table; it is refused rather than read past the table's end.
    for (unsigned int i = 1; i < 4; i++)
        if ((r.base[i] & 15) > 9) return OMU_R_RANGE;
    // Mantissas are not checked above, so a nibble of 15 is possible; its longest text,
    // 150000000m, still fits.
    char sizes[3][sizeof("90000000000m")];
    for (unsigned int i = 0; i < 3; i++) size_totext(r.base[i + 1], sizes[i], sizeof(sizes[i]));

    omu_region_t f{r.base + 4, 12};
    uint32_t latitude = uint32_fromregion(&f);
    f.base += 4;
    uint32_t longitude = uint32_fromregion(&f);
    f.base += 4;
    uint32_t altitude = uint32_fromregion(&f);

    // A value exactly on the line counts as north or east, so "0 0 0 S" is printed back as N.
    bool north = latitude >= equator, east = longitude >= equator;
    unsigned long lat = north ? latitude - equator : equator - latitude;
    unsigned long lon = east ? longitude - equator : equator - longitude;
    bool above = altitude >= altbase;
    // The distance from the reference height is kept without a sign and the minus is printed
    // separately, so that half a metre below it shows as -0.50m.
    long alt = above ? static_cast<long>(altitude - altbase) : static_cast<long>(altbase - altitude);

    char text[256];
    // Dividing by 3600000, 60000 and 1000 gives degrees, minutes and seconds: 152514000 prints as
    // 42 21 54.000.
    snprintf(text, sizeof(text), "%d %d %d.%03d %s %d %d %d.%03d %s %s%ld.%02ldm %s %s %s",
             static_cast<int>(lat / 3600000), static_cast<int>((lat / 60000) % 60),
             static_cast<int>((lat / 1000) % 60), static_cast<int>(lat % 1000), north ? "N" : "S",
             static_cast<int>(lon / 3600000), static_cast<int>((lon / 60000) % 60),
             static_cast<int>((lon / 1000) % 60), static_cast<int>(lon % 1000), east ? "E" : "W",
             above ? "" : "-", alt / 100, alt % 100, sizes[0], sizes[1], sizes[2]);
    return str_totext(text, target);
}

omu_result_t fromwire_loc(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                          dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == loc);
    (void)rdclass;
    (void)dctx;
    (void)options;
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    if (sr.length == 0) return OMU_R_UNEXPECTEDEND;
    // The version is tested ahead of the length because another version may have another size; it
    // is reported as not implemented, not as truncated.
    if (sr.base[0] != 0) return OMU_R_NOTIMPLEMENTED;
    if (sr.length < 16) return OMU_R_UNEXPECTEDEND;
    for (unsigned int i = 1; i < 4; i++)
        if (!goodsize(sr.base[i])) return OMU_R_RANGE;
    omu_region_t f{sr.base + 4, 8};
    uint32_t latitude = uint32_fromregion(&f);
    f.base += 4;
    uint32_t longitude = uint32_fromregion(&f);
    // The altitude has no check of its own, as any 32-bit value is a valid height.
    if (latitude < latmin || latitude > latmax) return OMU_R_RANGE;
    if (longitude < longmin || longitude > longmax) return OMU_R_RANGE;
    omu_result_t result = mem_tobuffer(target, sr.base, 16);
    // The source moves on only after the copy has succeeded. Bytes past the sixteenth are left in
    // it for the caller.
    if (result == OMU_R_SUCCESS) omu_buffer_forward(source, 16);
    return result;
}

// The structure form takes the size bytes that wire and text take (the
// zero byte included): a record read from either can be written back
// from its structure.
omu_result_t fromstruct_loc(int rdclass, dns_rdatatype_t type, void *source, omu_buffer_t *target) {
    REQUIRE(type == loc);
    dns_rdata_loc_t *s = dns__rdata::struct_source<dns_rdata_loc_t>(source, rdclass, type);
    const dns_rdata_loc_0_t &v = s->v.v0;
    if (v.version != 0) return OMU_R_NOTIMPLEMENTED;
    omu_result_t result = uint8_tobuffer(0, target);
    // Checks and writes alternate from here on, so an error return can leave the first bytes of a
    // record in the target.
    const unsigned int bytes[3] = {v.size, v.horizontal, v.vertical};
    for (unsigned int b : bytes) {
        if (result != OMU_R_SUCCESS) return result;
        if (!goodsize(b)) return OMU_R_RANGE;
        result = uint8_tobuffer(b, target);
    }
    if (result != OMU_R_SUCCESS) return result;
    if (v.latitude < latmin || v.latitude > latmax) return OMU_R_RANGE;
    result = uint32_tobuffer(v.latitude, target);
    if (result != OMU_R_SUCCESS) return result;
    if (v.longitude < longmin || v.longitude > longmax) return OMU_R_RANGE;
    result = uint32_tobuffer(v.longitude, target);
    if (result != OMU_R_SUCCESS) return result;
    return uint32_tobuffer(v.altitude, target);
}

omu_result_t tostruct_loc(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    REQUIRE(rdata->type == loc);
    REQUIRE(target != nullptr);
    REQUIRE(rdata->length != 0);
    (void)mctx;
    // As in totext_loc, another version is an error result, while a version 0 record of the wrong
    // length breaks a precondition.
    if (rdata->data[0] != 0) return OMU_R_NOTIMPLEMENTED;
    REQUIRE(rdata->length == 16);
    dns_rdata_loc_t *s = static_cast<dns_rdata_loc_t *>(target);
    s->common.rdclass = rdata->rdclass;
    s->common.rdtype = rdata->type;
    OMU_LINK_INIT(&s->common, link);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    dns_rdata_loc_0_t &v = s->v.v0;
    v.version = r.base[0];
    v.size = r.base[1];
    v.horizontal = r.base[2];
    v.vertical = r.base[3];
    r.base += 4;
    v.latitude = uint32_fromregion(&r);
    r.base += 4;
    v.longitude = uint32_fromregion(&r);
    r.base += 4;
    v.altitude = uint32_fromregion(&r);
    return OMU_R_SUCCESS;
}

// The structure holds plain numbers and no allocated memory, so there is nothing to release.
void freestruct_loc(void *source) {
    (void)dns__rdata::struct_tofree<dns_rdata_loc_t>(source, loc);
}

}  // namespace

DNS__RDATA_IMPL(loc, 29, 0);
