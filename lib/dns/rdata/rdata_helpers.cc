// The routines the per-type record code shares: fixed-width integers,
// bytes and names into buffers, character-strings in wire and text form,
// addresses and relative names as text, check-names warnings, the classic
// IPv4 reader and the btoa encoding of UNSPEC data.
#include <arpa/inet.h>
#include <dns/callbacks.h>
#include <dns/name.h>
#include <dns/result.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/string.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "rdata/rdata_p.h"

namespace dns__rdata {

// ---------------------------------------------------------------------------
// Integers, bytes and names.

omu_result_t uint32_tobuffer(uint32_t value, omu_buffer_t *target) {
    if (omu_buffer_availablelength(target) < 4) {
        return OMU_R_NOSPACE;
    }
    omu_buffer_putuint32(target, value);
    return OMU_R_SUCCESS;
}

omu_result_t uint16_tobuffer(uint32_t value, omu_buffer_t *target) {
    // The parameter is wider than the field on purpose: 65536 arrives whole and is refused with a
    // range error, where a 16-bit parameter would have turned it into 0. Range is tested before
    // space, so a bad value is reported as such even when the buffer is full.
    if (value > 0xffff) {
        return OMU_R_RANGE;
    }
    if (omu_buffer_availablelength(target) < 2) {
        return OMU_R_NOSPACE;
    }
    omu_buffer_putuint16(target, static_cast<uint16_t>(value));
    return OMU_R_SUCCESS;
}

omu_result_t uint8_tobuffer(uint32_t value, omu_buffer_t *target) {
    // The same guard for one byte: 255 is written, 256 is a range error.
    if (value > 0xff) {
        return OMU_R_RANGE;
    }
    if (omu_buffer_availablelength(target) < 1) {
        return OMU_R_NOSPACE;
    }
    omu_buffer_putuint8(target, static_cast<uint8_t>(value));
    return OMU_R_SUCCESS;
}

omu_result_t mem_tobuffer(omu_buffer_t *target, const void *base, unsigned int length) {
    if (omu_buffer_availablelength(target) < length) {
        return OMU_R_NOSPACE;
    }
    // An empty piece succeeds without its base being looked at, so a null base is fine when the
    // length is 0.
    if (length > 0) {
        omu_buffer_putmem(target, static_cast<const unsigned char *>(base), length);
    }
    return OMU_R_SUCCESS;
}

omu_result_t name_tobuffer(const dns_name_t *name, omu_buffer_t *target) {
    omu_region_t r;
    // The name goes out in full, uncompressed, as its own region holds it. The cast is needed
    // because dns_name_toregion takes a non-const name.
    dns_name_toregion(const_cast<dns_name_t *>(name), &r);
    return omu_buffer_copyregion(target, &r);
}

uint32_t uint32_fromregion(const omu_region_t *region) {
    REQUIRE(region->length >= 4);
    const unsigned char *p = region->base;
    // Each byte is widened to unsigned before the shift, since a first byte of 0x80 or more
    // shifted by 24 would not fit a signed int. The bytes c0 00 02 01 give 0xc0000201, or
    // 3221225985.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Reads in network order without moving the region: 01 2c gives 300. Use uint16_consume_fromregion
// to step past the value as well.
uint16_t uint16_fromregion(const omu_region_t *region) {
    REQUIRE(region->length >= 2);
    const unsigned char *p = region->base;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint8_t uint8_fromregion(const omu_region_t *region) {
    REQUIRE(region->length >= 1);
    return region->base[0];
}

uint16_t uint16_consume_fromregion(omu_region_t *region) {
    uint16_t v = uint16_fromregion(region);
    // The read above has already required two bytes, so the length cannot wrap below zero here.
    region->base += 2;
    region->length -= 2;
    return v;
}

uint8_t uint8_consume_fromregion(omu_region_t *region) {
    uint8_t v = uint8_fromregion(region);
    region->base += 1;
    region->length -= 1;
    return v;
}

// Turns a filled region into a buffer ready for reading. The whole length is marked used first and
// active second, so the active part lies within used bytes; the buffer shares the region's
// storage.
void buffer_fromregion(omu_buffer_t *buffer, const omu_region_t *region) {
    omu_buffer_init(buffer, region->base, region->length);
    omu_buffer_add(buffer, region->length);
    omu_buffer_setactive(buffer, region->length);
}

omu_boolean_t buffer_empty(const omu_buffer_t *source) {
    // A read position past the active end also counts as empty, in line with the length that
    // dns_rdata_fromwire works out.
    return source->current >= source->active;
}

// The number of bytes in the name's stored form, length bytes included: example.com. with its root
// label takes 13.
unsigned int name_length(const dns_name_t *name) {
    omu_region_t r;
    dns_name_toregion(const_cast<dns_name_t *>(name), &r);
    return r.length;
}

// Returns 0 to 15, or -1 for anything else, so a caller must test the sign before using the value.
// Comparing characters directly keeps the result independent of the locale.
int hexvalue(char value) {
    unsigned char c = static_cast<unsigned char>(value);
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

int decvalue(char value) {
    unsigned char c = static_cast<unsigned char>(value);
    return (c >= '0' && c <= '9') ? c - '0' : -1;
}

// With a memory context the name is duplicated and the duplication may fail. Without one it is
// only cloned, which cannot fail here, so one caller can serve both ways of building a structure.
omu_result_t name_duporclone(const dns_name_t *source, omu_mem_t *mctx, dns_name_t *target) {
    if (mctx != nullptr) {
        return dns_name_dup(const_cast<dns_name_t *>(source), mctx, target);
    }
    dns_name_clone(const_cast<dns_name_t *>(source), target);
    return OMU_R_SUCCESS;
}

void *mem_maybedup(omu_mem_t *mctx, const void *source, size_t length) {
    // Without a context the source pointer itself is returned, const removed: the caller shares
    // those bytes and must neither free nor change them. With a context the result is a copy the
    // caller owns, or null if the allocation gave null.
    if (mctx == nullptr) {
        return const_cast<void *>(source);
    }
    void *copy = omu_mem_get(mctx, length);
    if (copy != nullptr && length > 0) {
        memcpy(copy, source, length);
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Text.

omu_result_t str_totext(const char *source, omu_buffer_t *target) {
    size_t l = strlen(source);
    if (l > omu_buffer_availablelength(target)) {
        return OMU_R_NOSPACE;
    }
    // The terminating zero is not copied. Text pieces can therefore be appended one after another.
    omu_buffer_putmem(target, reinterpret_cast<const unsigned char *>(source),
                      static_cast<unsigned int>(l));
    return OMU_R_SUCCESS;
}

omu_result_t inet_totext(int af, const omu_region_t *src, omu_buffer_t *target) {
    char text[64];
    // The region may be longer than the address, since only its first 16 or 4 bytes are read. It
    // is not advanced, which is left to the caller.
    REQUIRE(src->length >= (af == AF_INET6 ? 16U : 4U));
    if (inet_ntop(af, src->base, text, sizeof(text)) == nullptr) {
        return OMU_R_NOSPACE;
    }
    return str_totext(text, target);
}

omu_boolean_t name_prefix(dns_name_t *name, const dns_name_t *origin, dns_name_t *target) {
    dns_name_t *o = const_cast<dns_name_t *>(origin);
    if (o != nullptr) {
        unsigned int lo = dns_name_countlabels(o);
        unsigned int ln = dns_name_countlabels(name);
        if (lo > 1 && ln > lo && dns_name_issubdomain(name, o)) {
            dns_name_getlabelsequence(name, 0, ln - lo, target);
            return omu_boolean_true;
        }
    }
    // The false result tells the caller that the target is the unshortened name. It is set in both
    // cases and can be printed either way.
    dns_name_clone(name, target);
    return omu_boolean_false;
}

// Writes one character-string in quotes and moves source past it, so repeated calls walk a list of
// strings. The bytes 03 61 22 07 become "a\"\007" with the quotes, 9 characters.
omu_result_t txt_totext(omu_region_t *source, omu_buffer_t *target) {
    REQUIRE(source->length >= 1);
    unsigned int n = source->base[0];
    REQUIRE(source->length >= n + 1);
    const unsigned char *sp = source->base + 1;

    omu_region_t avail;
    omu_buffer_availableregion(target, &avail);
    // Output is built directly in the free space and is not counted as used until the end. An
    // early return for lack of space thus leaves both target and source as they were.
    unsigned char *tp = avail.base;
    unsigned int room = avail.length;

    if (room < 1) {
        return OMU_R_NOSPACE;
    }
    *tp++ = '"';
    room--;
    for (unsigned int i = 0; i < n; i++) {
        unsigned char c = sp[i];
        // Bytes outside printable ASCII take a backslash and exactly three decimal digits: 7
        // becomes \007 and 200 becomes \200. The fixed width keeps a digit that follows from being
        // read as part of the escape.
        if (c < 0x20 || c >= 0x7f) {
            if (room < 4) {
                return OMU_R_NOSPACE;
            }
            *tp++ = '\\';
            *tp++ = static_cast<unsigned char>('0' + c / 100);
            *tp++ = static_cast<unsigned char>('0' + (c / 10) % 10);
            *tp++ = static_cast<unsigned char>('0' + c % 10);
            room -= 4;
        } else if (c == '"' || c == ';' || c == '\\') {
            if (room < 2) {
                return OMU_R_NOSPACE;
            }
            *tp++ = '\\';
            *tp++ = c;
            room -= 2;
        } else {
            if (room < 1) {
                return OMU_R_NOSPACE;
            }
            *tp++ = c;
            room--;
        }
    }
    if (room < 1) {
        return OMU_R_NOSPACE;
    }
    *tp++ = '"';
    // Reached only when the closing quote fitted too, so the text is added whole and the source is
    // consumed by its length byte plus n.
    omu_buffer_add(target, static_cast<unsigned int>(tp - avail.base));
    source->base += n + 1;
    source->length -= n + 1;
    return OMU_R_SUCCESS;
}

omu_result_t txt_fromtext(omu_textregion_t *source, omu_buffer_t *target) {
    omu_region_t avail;
    omu_buffer_availableregion(target, &avail);
    if (avail.length < 1) {
        return OMU_R_NOSPACE;
    }
    // One byte is set aside for the length, and the length byte can count to 255 at most. A longer
    // string therefore gives OMU_R_NOSPACE even when the buffer has room.
    unsigned int room = avail.length - 1 < 255 ? avail.length - 1 : 255;
    // The content goes in behind the place of the length byte, which is written last because the
    // count is not known until the escapes are resolved.
    unsigned char *tp = avail.base + 1;
    unsigned int n = 0;
    const char *s = source->base;
    unsigned int len = source->length;

    for (unsigned int i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '\\') {
            if (i == len) {
                return DNS_R_SYNTAX;
            }
            // A digit after the backslash commits to three digits: \065 is one byte of value 65,
            // while \6 and \256 are syntax errors. Any other character after a backslash stands
            // for itself, so \" gives a plain quote.
            if (decvalue(s[i]) >= 0) {
                if (len - i < 3) {
                    return DNS_R_SYNTAX;
                }
                int d1 = decvalue(s[i]), d2 = decvalue(s[i + 1]), d3 = decvalue(s[i + 2]);
                if (d2 < 0 || d3 < 0) {
                    return DNS_R_SYNTAX;
                }
                int v = d1 * 100 + d2 * 10 + d3;
                if (v > 255) {
                    return DNS_R_SYNTAX;
                }
                c = static_cast<unsigned char>(v);
                i += 3;
            } else {
                c = static_cast<unsigned char>(s[i++]);
            }
        }
        // Tested for each output byte, not for each input character, so four characters of escape
        // use up one place.
        if (n == room) {
            return OMU_R_NOSPACE;
        }
        tp[n++] = c;
    }
    avail.base[0] = static_cast<unsigned char>(n);
    omu_buffer_add(target, n + 1);
    return OMU_R_SUCCESS;
}

omu_result_t txt_fromwire(omu_buffer_t *source, omu_buffer_t *target) {
    omu_region_t active;
    omu_buffer_activeregion(source, &active);
    if (active.length == 0) {
        return OMU_R_UNEXPECTEDEND;
    }
    // The length byte itself is part of the copy, so n runs from 1 to 256. An empty string is one
    // zero byte and is valid.
    unsigned int n = active.base[0] + 1U;
    if (active.length < n) {
        return OMU_R_UNEXPECTEDEND;
    }
    if (omu_buffer_availablelength(target) < n) {
        return OMU_R_NOSPACE;
    }
    omu_buffer_putmem(target, active.base, n);
    // The source moves only after the copy has succeeded, so a failed read can be retried with a
    // larger target.
    omu_buffer_forward(source, n);
    return OMU_R_SUCCESS;
}

// Fills target with a terminated text, cut off where the next character or escape no longer fits
// whole. With a size of 0 nothing can be written, not even the terminator.
void quote_printable(const char *text, size_t length, char *target, size_t size) {
    if (size == 0) {
        return;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (o + 1 >= size) {
                break;
            }
            target[o++] = static_cast<char>(c);
        } else {
            // An escape needs four characters plus the terminator. With size 5 it fits at offset 0
            // but not at offset 1, and the text then ends instead of showing half an escape.
            if (o + 4 >= size) {
                break;
            }
            snprintf(target + o, 5, "\\%03u", static_cast<unsigned int>(c));
            o += 4;
        }
    }
    target[o] = '\0';
}

namespace {

// The source name of a lexer for a report line, quoted as printable.
void sourcename(omu_lex_t *lexer, char *target, size_t size) {
    const char *name = lexer != nullptr ? omu_lex_getsourcename(lexer) : nullptr;
    if (name == nullptr) {
        name = "UNKNOWN";
    }
    quote_printable(name, strlen(name), target, size);
}

}  // namespace

void warn_badname(const dns_name_t *name, omu_lex_t *lexer, dns_rdatacallbacks_t *callbacks) {
    // Without a lexer there is no file and line to report, so no warning is given. In that case
    // callbacks is not looked at either.
    if (lexer == nullptr) {
        return;
    }
    char source[1024];
    char namebuf[1024];
    sourcename(lexer, source, sizeof(source));
    // The name's text form already writes every byte outside printable
    // ASCII as an escape.
    dns_name_format(const_cast<dns_name_t *>(name), namebuf, sizeof(namebuf));
    (*callbacks->warn)(callbacks, "%s:%u: warning: %s: %s", source,
                       static_cast<unsigned int>(omu_lex_getsourceline(lexer)), namebuf,
                       dns_result_totext(DNS_R_BADNAME));
}

void warn_badmx(omu_token_t *token, omu_lex_t *lexer, dns_rdatacallbacks_t *callbacks) {
    if (lexer == nullptr) {
        return;
    }
    char source[1024];
    char text[1024];
    sourcename(lexer, source, sizeof(source));
    // A zone file must not be able to write control characters into the
    // logs: the token is quoted with its unprintable bytes escaped.
    quote_printable(token->value.as_textregion.base, token->value.as_textregion.length, text,
                    sizeof(text));
    (*callbacks->warn)(callbacks, "%s:%u: warning: '%s': %s", source,
                       static_cast<unsigned int>(omu_lex_getsourceline(lexer)), text,
                       dns_result_totext(DNS_R_MXISADDRESS));
}

// Returns 1 when the text was read and 0 when it was not. Callbacks may be null, in which case a
// classic form is accepted without a word.
int getquad(const void *src, struct in_addr *dst, omu_lex_t *lexer,
            dns_rdatacallbacks_t *callbacks) {
    const char *text = static_cast<const char *>(src);
    // Nearly every address in a zone is a strict dotted quad, which the
    // classic reading gives the same value and which needs no warning:
    // the strict reading alone settles it, and only another form pays for
    // both (the classic reading, with a class look-up per character, cost
    // more than the strict one on every address).
    struct in_addr strict;
    if (omu_net_pton(AF_INET, text, &strict) == 1) {
        *dst = strict;
        return 1;
    }
    int result = omu_net_aton(text, dst);
    if (result == 1 && callbacks != nullptr) {
        // The warning goes to the callbacks whenever they are given,
        // with or without a lexer to name the source.
        char source[1024];
        char quoted[1024];
        sourcename(lexer, source, sizeof(source));
        quote_printable(text, strlen(text), quoted, sizeof(quoted));
        (*callbacks->warn)(callbacks, "%s:%lu: \"%s\" is not a decimal dotted quad", source,
                           lexer != nullptr ? omu_lex_getsourceline(lexer) : 0UL, quoted);
    }
    return result == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// btoa: five base-85 digits per four bytes, "z" for four zero bytes, and
// a trailer with the byte count and three running checksums.

namespace {

// The running state of one encoding or decoding. Both directions pass every unencoded byte through
// check, padding included, so their checksums agree when the data is intact.
struct state {
    uint32_t Ceor = 0;
    uint32_t Csum = 0;
    uint32_t Crot = 0;
    uint32_t word = 0;
    // The fill of the current group: 0 to 3 bytes while encoding, 0 to 4 digits while decoding.
    // Zero means that no group is open.
    uint32_t bcount = 0;

    void check(unsigned char c) {
        Ceor ^= c;
        // The added 1 makes zero bytes count, so a run of zeros of the wrong length changes this
        // sum although it leaves the exclusive-or alone.
        Csum += static_cast<uint32_t>(c) + 1U;
        // Rotating by one bit before each addition makes the result depend on the order of the
        // bytes, which the other two checksums ignore.
        Crot = (Crot << 1) | (Crot >> 31);
        Crot += c;
    }
};

constexpr char atob_first = '!';  // digit 0
// Both z and x lie beyond this last digit, so neither the short form for zeros nor the mark that
// ends the data can be mistaken for a digit.
constexpr char atob_last = 'u';   // digit 84

omu_result_t putbyte(unsigned char c, omu_buffer_t *target, state *st) {
    if (omu_buffer_availablelength(target) < 1) {
        return OMU_R_NOSPACE;
    }
    st->check(c);
    omu_buffer_putuint8(target, c);
    return OMU_R_SUCCESS;
}

omu_result_t byte_atob(char c, omu_buffer_t *target, state *st) {
    if (c == 'z') {
        // The short form stands for a whole group and is an error inside an open one.
        if (st->bcount != 0) {
            return DNS_R_SYNTAX;
        }
        for (int i = 0; i < 4; i++) {
            omu_result_t result = putbyte(0, target, st);
            if (result != OMU_R_SUCCESS) {
                return result;
            }
        }
        return OMU_R_SUCCESS;
    }
    if (c < atob_first || c > atob_last) {
        return DNS_R_SYNTAX;
    }
    uint32_t d = static_cast<uint32_t>(c - atob_first);
    if (st->bcount == 0) {
        st->word = d;
        st->bcount = 1;
        return OMU_R_SUCCESS;
    }
    st->word = st->word * 85U + d;
    if (++st->bcount < 5) {
        return OMU_R_SUCCESS;
    }
    // Five digits are in, so the word leaves as four bytes, highest first, matching the order in
    // which byte_btoa shifted them in.
    for (int shift = 24; shift >= 0; shift -= 8) {
        omu_result_t result =
            putbyte(static_cast<unsigned char>((st->word >> shift) & 0xff), target, st);
        if (result != OMU_R_SUCCESS) {
            return result;
        }
    }
    st->word = 0;
    st->bcount = 0;
    return OMU_R_SUCCESS;
}

omu_result_t byte_btoa(unsigned char c, omu_buffer_t *target, state *st) {
    st->check(c);
    st->word = (st->word << 8) | c;
    // The first three bytes of a group are only gathered. The fourth completes the word and causes
    // output, so space in the target matters only then.
    if (st->bcount < 3) {
        st->bcount++;
        return OMU_R_SUCCESS;
    }
    omu_region_t avail;
    omu_buffer_availableregion(target, &avail);
    if (st->word == 0) {
        if (avail.length < 1) {
            return OMU_R_NOSPACE;
        }
        omu_buffer_putuint8(target, 'z');
    } else {
        if (avail.length < 5) {
            return OMU_R_NOSPACE;
        }
        uint32_t w = st->word;
        unsigned char digits[5];
        // Division yields the lowest digit first, so the array is filled from its end. The word
        // 0x41000000 gives the digits 20, 75, 61, 75 and 65, written as 5l^lb.
        for (int i = 4; i >= 0; i--) {
            digits[i] = static_cast<unsigned char>(atob_first + w % 85U);
            w /= 85U;
        }
        omu_buffer_putmem(target, digits, 5);
    }
    st->word = 0;
    st->bcount = 0;
    return OMU_R_SUCCESS;
}

// A checksum token: the whole token a hexadecimal number. A value wider
// than 32 bits cannot match and is reported as a bad checksum.
bool hexword(const omu_token_t *token, uint64_t *value) {
    const char *s = token->value.as_textregion.base;
    unsigned int n = token->value.as_textregion.length;
    if (n == 0) {
        return false;
    }
    uint64_t v = 0;
    for (unsigned int i = 0; i < n; i++) {
        int d = hexvalue(s[i]);
        if (d < 0) {
            return false;
        }
        // Once the value has passed 32 bits it stops growing, so it cannot wrap round to a
        // matching number however long the token is. The remaining characters are still checked to
        // be hexadecimal.
        if (v <= 0xffffffffULL) {
            v = (v << 4) | static_cast<uint64_t>(d);
        }
    }
    *value = v;
    return true;
}

}  // namespace

omu_result_t btoa_totext(const unsigned char *inbuf, int inbuflen, omu_buffer_t *target) {
    state st;
    omu_result_t result;
    for (int i = 0; i < inbuflen; i++) {
        result = byte_btoa(inbuf[i], target, &st);
        if (result != OMU_R_SUCCESS) {
            return result;
        }
    }
    // Zero bytes fill up the last group and enter the checksums as well. The trailer gives the
    // unpadded length, from which the decoder knows how many to remove.
    while (st.bcount != 0) {
        result = byte_btoa(0, target, &st);
        if (result != OMU_R_SUCCESS) {
            return result;
        }
    }
    char trailer[40];
    // The single byte 41 is padded to 41 00 00 00 and comes out as 5l^lbx 1 41 45 208: the count,
    // the exclusive-or, the sum 42+1+1+1 and the rotated sum 41, 82, 104, 208, all but the count
    // in hexadecimal.
    snprintf(trailer, sizeof(trailer), "x %d %x %x %x", inbuflen, st.Ceor, st.Csum, st.Crot);
    return str_totext(trailer, target);
}

omu_result_t atob_tobuffer(omu_lex_t *lexer, omu_buffer_t *target) {
    state st;
    omu_token_t token;
    // The target may already hold other data, so the decoded bytes are counted from here and not
    // from the start of the buffer.
    unsigned int start = target->used;

    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    const char *s = token.value.as_textregion.base;
    unsigned int n = token.value.as_textregion.length;
    // The x that ends the data is attached to the same token, since the encoder writes no space
    // before it. The count and the three checksums follow as tokens of their own.
    for (unsigned int i = 0; i < n && s[i] != 'x'; i++) {
        result = byte_atob(s[i], target, &st);
        if (result != OMU_R_SUCCESS) {
            return result;
        }
    }
    // The encoder writes only whole groups; digits of a group left open
    // mean damaged data, which would otherwise vanish silently.
    if (st.bcount != 0) {
        return DNS_R_SYNTAX;
    }

    result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    unsigned long count = token.value.as_ulong;
    unsigned long decoded = target->used - start;
    // The count must describe exactly the bytes this record decoded: the
    // data rounded up to whole groups. Any other count is refused, so that
    // removing the padding never reaches bytes before this record.
    if (count > decoded || decoded - count != (4 - count % 4) % 4) {
        return DNS_R_SYNTAX;
    }

    uint64_t expect[3];
    // Read in the order in which btoa_totext prints them: Ceor, Csum, Crot. A token that is not
    // hexadecimal is a syntax error, while a well-formed but different value is a checksum error.
    for (uint64_t &e : expect) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, false);
        if (result != OMU_R_SUCCESS) {
            return result;
        }
        if (!hexword(&token, &e)) {
            return DNS_R_SYNTAX;
        }
    }
    if (expect[0] != st.Ceor || expect[1] != st.Csum || expect[2] != st.Crot) {
        return DNS_R_BADCKSUM;
    }
    // The padding comes off last because the checksums were computed over it too.
    if (decoded != count) {
        omu_buffer_subtract(target, static_cast<unsigned int>(decoded - count));
    }
    return OMU_R_SUCCESS;
}

}  // namespace dns__rdata
