// Base32 and base32hex conversion: the encoder with line breaks and the
// decoders from a lexer, a string and a region, with the checks that pad
// bits are zero.
#include <omu/assertions.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/lex.h>

#include <array>
#include <cstring>

#include "encoding_p.h"

using namespace omu_encoding;

namespace {

// The 32 digits, the pad character at index 32, then the digits again with
// lower-case letters (index - 33 is their value).
constexpr char base32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=abcdefghijklmnopqrstuvwxyz234567";
// Same layout as the other alphabet, so PAD and the lower-case folding in base32_decode_char serve
// both.
constexpr char base32hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV=0123456789abcdefghijklmnopqrstuv";
constexpr int PAD = 32;

using table_t = std::array<signed char, 256>;

// Index of each character in an alphabet (first occurrence), -1 for any
// other (NUL included).
constexpr table_t make_table(const char *alphabet) {
    table_t t{};
    for (auto &v : t) v = -1;
    for (int i = 0; alphabet[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(alphabet[i]);
        // Characters that occur in both halves keep their lower index: '2' stands at 26 and 59 in
        // base32 and maps to 26.
        if (t[c] < 0) t[c] = static_cast<signed char>(i);
    }
    return t;
}
constexpr table_t base32_table = make_table(base32);
constexpr table_t base32hex_table = make_table(base32hex);

// Writes up to 5 bytes as one group of 8 characters, padded with '='.
void encode_group(const unsigned char *s, unsigned int n, const char *base, char *buf) {
    // Digits needed to hold n bytes at 5 bits each, rounded up: 1 byte is 8 bits and takes 2
    // digits. It is indexed by n, so n must not exceed 5.
    static constexpr int ndigits[6] = {0, 2, 4, 5, 7, 8};
    // Missing bytes count as zero, which gives the zero pad bits that the decoder insists on. The
    // single byte 0x66 yields digits 12 and 24, hence "MY======".
    unsigned char b[5] = {0, 0, 0, 0, 0};
    memcpy(b, s, n);
    int d[8];
    d[0] = b[0] >> 3;
    d[1] = ((b[0] & 0x07) << 2) | (b[1] >> 6);
    d[2] = (b[1] >> 1) & 0x1f;
    d[3] = ((b[1] & 0x01) << 4) | (b[2] >> 4);
    d[4] = ((b[2] & 0x0f) << 1) | (b[3] >> 7);
    d[5] = (b[3] >> 2) & 0x1f;
    d[6] = ((b[3] & 0x03) << 3) | (b[4] >> 5);
    d[7] = b[4] & 0x1f;
    for (int i = 0; i < 8; i++) buf[i] = i < ndigits[n] ? base[d[i]] : '=';
    buf[8] = '\0';
}

// Consumes source group by group as the text is written. If the target fails part way, the groups
// already written stay there and source starts at the first group not written.
omu_result_t base32_totext(omu_region_t *source, int wordlength, const char *wordbreak,
                           omu_buffer_t *target, const char *base) {
    REQUIRE(source != nullptr);
    REQUIRE(wordbreak != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    char buf[9];
    long long loops = 0;
    omu_result_t result;

    // A negative wordlength turns line breaks off; 0 to 7 become 8 because a group is never split.
    if (wordlength >= 0 && wordlength < 8) wordlength = 8;
    while (source->length >= 5) {
        encode_group(source->base, 5, base, buf);
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        consume(source, 5);
        loops++;
        // Breaks as soon as one more group would reach wordlength, so lines stay shorter than it:
        // 24 gives two groups, 16 characters, per line. With 8 there is a break after each group.
        // The length test avoids a break after the last group.
        if (source->length != 0 && wordlength >= 0 && (loops + 1) * 8 >= wordlength) {
            loops = 0;
            result = str_totext(wordbreak, target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    // One to four bytes are left here, and they make the only padded group.
    if (source->length > 0) {
        encode_group(source->base, source->length, base, buf);
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        consume(source, source->length);
    }
    return OMU_R_SUCCESS;
}

// Decoder state for one conversion; the fields common to the decoders come from decode_state. It
// is filled by base32_decode_init before the first character goes in.
struct base32_decode_ctx_t : decode_state {
    int val[8];           // the digits of the group
    const table_t *base;  // the alphabet in use
    int seen_32;          // bytes the group yields once its pad began, else 0
};

void base32_decode_init(base32_decode_ctx_t *ctx, int length, const table_t *base,
                        omu_buffer_t *target) {
    decode_init(ctx, length, target);
    ctx->seen_32 = 0;
    ctx->base = base;
}

// Takes one character, collects digits in val and writes bytes only when the eighth arrives.
// Errors leave the group unfinished, so callers must stop at the first one.
omu_result_t base32_decode_char(base32_decode_ctx_t *ctx, int c) {
    // A padded group ends the data; whatever follows it is an error.
    if (ctx->seen_end) return OMU_R_BADBASE32;
    int v = (*ctx->base)[static_cast<unsigned char>(c)];
    if (v < 0) return OMU_R_BADBASE32;
    if (v > PAD) v -= PAD + 1;  // the lower-case digits
    // Once padding has begun, the rest of the group must be padding too.
    if (ctx->seen_32 != 0 && v != PAD) return OMU_R_BADBASE32;

    // The first pad character fixes the group's yield; the bits below the
    // last whole byte must be zero.
    if (v == PAD && ctx->seen_32 == 0) {
        // The digits so far carry 5 bits each: 2 give 1 byte and 2 spare bits, 4 give 2 bytes and
        // 4 spare, 5 give 3 bytes and 1 spare, 7 give 4 bytes and 3 spare. The masks test just
        // those spare bits.
        switch (ctx->digits) {
            case 2:
                if ((ctx->val[1] & 0x03) != 0) return OMU_R_BADBASE32;
                ctx->seen_32 = 1;
                break;
            case 4:
                if ((ctx->val[3] & 0x0f) != 0) return OMU_R_BADBASE32;
                ctx->seen_32 = 2;
                break;
            case 5:
                if ((ctx->val[4] & 0x01) != 0) return OMU_R_BADBASE32;
                ctx->seen_32 = 3;
                break;
            case 7:
                if ((ctx->val[6] & 0x07) != 0) return OMU_R_BADBASE32;
                ctx->seen_32 = 4;
                break;
            default:  // 0, 1, 3 or 6 digits
                // These counts never come from the encoder: 1 digit holds no whole byte, and 3 or
                // 6 digits hold no more whole bytes than 2 or 5 do.
                return OMU_R_BADBASE32;
        }
    }

    // A pad is stored as zero so that its index, 32, puts no stray bit into the bytes assembled
    // below.
    ctx->val[ctx->digits++] = (v == PAD) ? 0 : v;
    if (ctx->digits == 8) {
        const int *val = ctx->val;
        unsigned char buf[5];
        buf[0] = static_cast<unsigned char>((val[0] << 3) | (val[1] >> 2));
        buf[1] = static_cast<unsigned char>((val[1] << 6) | (val[2] << 1) | (val[3] >> 4));
        buf[2] = static_cast<unsigned char>((val[3] << 4) | (val[4] >> 1));
        buf[3] = static_cast<unsigned char>((val[4] << 7) | (val[5] << 2) | (val[6] >> 3));
        buf[4] = static_cast<unsigned char>((val[6] << 5) | val[7]);
        // Only the bytes the digits really carried go out. For "MY======" val starts with 12 and
        // 24, buf[0] is 96 | 6 = 0x66, and n is 1.
        int n = ctx->seen_32 != 0 ? ctx->seen_32 : 5;
        omu_result_t result = mem_tobuffer(ctx->target, buf, static_cast<unsigned int>(n));
        if (result != OMU_R_SUCCESS) return result;
        if (ctx->seen_32 != 0) ctx->seen_end = true;
        // A length of zero or more is the count of bytes still expected; a negative one means no
        // limit.
        if (ctx->length >= 0) {
            if (n > ctx->length) return OMU_R_BADBASE32;
            ctx->length -= n;
        }
        ctx->digits = 0;
    }
    return OMU_R_SUCCESS;
}

omu_result_t base32_tobuffer(omu_lex_t *lexer, const table_t *base, omu_buffer_t *target,
                             int length) {
    REQUIRE(OMU_BUFFER_VALID(target));

    base32_decode_ctx_t ctx;
    base32_decode_init(&ctx, length, base, target);
    return decode_tokens(lexer, &ctx, base32_decode_char, OMU_R_BADBASE32);
}

omu_result_t base32_decodestring(const char *cstr, const table_t *base, omu_buffer_t *target) {
    REQUIRE(cstr != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    base32_decode_ctx_t ctx;
    base32_decode_init(&ctx, -1, base, target);
    return decode_cstring(cstr, &ctx, base32_decode_char, OMU_R_BADBASE32);
}

// Source advances only after a character has been accepted, so on an error inside the loop it
// still starts at the character that failed.
omu_result_t base32_decoderegion(omu_region_t *source, const table_t *base, omu_buffer_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    base32_decode_ctx_t ctx;
    base32_decode_init(&ctx, -1, base, target);
    while (source->length != 0) {
        omu_result_t result = base32_decode_char(&ctx, source->base[0]);
        if (result != OMU_R_SUCCESS) return result;
        consume(source, 1);
    }
    // Running out of input is not yet success; the state left by the last character has the final
    // say.
    return decode_finish(&ctx, OMU_R_BADBASE32);
}

}  // namespace

// The public functions from here on only choose the alphabet. The encoders write upper-case
// letters, while the decoders take either case.
omu_result_t omu_base32_totext(omu_region_t *source, int wordlength, const char *wordbreak,
                               omu_buffer_t *target) {
    return base32_totext(source, wordlength, wordbreak, target, base32);
}

omu_result_t omu_base32hex_totext(omu_region_t *source, int wordlength, const char *wordbreak,
                                  omu_buffer_t *target) {
    return base32_totext(source, wordlength, wordbreak, target, base32hex);
}

omu_result_t omu_base32_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length) {
    return base32_tobuffer(lexer, &base32_table, target, length);
}

omu_result_t omu_base32hex_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length) {
    return base32_tobuffer(lexer, &base32hex_table, target, length);
}

// The string and region decoders have no length argument and pass -1, so the byte count goes
// unchecked.
omu_result_t omu_base32_decodestring(const char *cstr, omu_buffer_t *target) {
    return base32_decodestring(cstr, &base32_table, target);
}

omu_result_t omu_base32hex_decodestring(const char *cstr, omu_buffer_t *target) {
    return base32_decodestring(cstr, &base32hex_table, target);
}

omu_result_t omu_base32_decoderegion(omu_region_t *source, omu_buffer_t *target) {
    return base32_decoderegion(source, &base32_table, target);
}

omu_result_t omu_base32hex_decoderegion(omu_region_t *source, omu_buffer_t *target) {
    return base32_decoderegion(source, &base32hex_table, target);
}
