// Base64 conversion: the encoder with line breaks and the decoders from a
// lexer and from a string, with the checks that pad bits are zero.
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/lex.h>

#include <array>
#include <cstring>

#include "encoding_p.h"

using namespace omu_encoding;

namespace {

// The 64 digits, then the pad character at index 64.
constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int PAD = 64;

// Index of each character in the alphabet, -1 for any other (NUL included).
constexpr std::array<signed char, 256> decode_table = [] {
    std::array<signed char, 256> t{};
    for (auto &v : t) v = -1;
    for (int i = 0; base64[i] != '\0'; i++)
        t[static_cast<unsigned char>(base64[i])] = static_cast<signed char>(i);
    // No character repeats in this alphabet, so a plain store per index is enough; letter case
    // matters here.
    return t;
}();

// A pad is kept in val as 64 until its group is complete, unlike in base32, where it is judged on
// arrival.
struct base64_decode_ctx_t : decode_state {
    int val[4];  // the digits of the group
};

// Takes one character and does all pad checks and output when the fourth of a group arrives.
// Callers must stop at the first error.
omu_result_t base64_decode_char(base64_decode_ctx_t *ctx, int c) {
    if (ctx->seen_end) return OMU_R_BADBASE64;
    int v = decode_table[static_cast<unsigned char>(c)];
    if (v < 0) return OMU_R_BADBASE64;
    ctx->val[ctx->digits++] = v;
    if (ctx->digits == 4) {
        int *val = ctx->val;
        // Two real digits are the minimum, since one carries just 6 bits and no whole byte.
        if (val[0] == PAD || val[1] == PAD) return OMU_R_BADBASE64;
        // Padding runs to the end of the group: "Zg=A" is refused.
        if (val[2] == PAD && val[3] != PAD) return OMU_R_BADBASE64;
        // The bits below the last whole byte must be zero.
        if (val[2] == PAD && (val[1] & 0xf) != 0) return OMU_R_BADBASE64;
        // When both last places are pads this passes by itself, as 64 & 3 is 0; the real test for
        // that case is the one on val[1].
        if (val[3] == PAD && (val[2] & 0x3) != 0) return OMU_R_BADBASE64;
        // For "Zg==" the digits are 25 and 32, the low four bits of 32 are zero, n is 1 and buf[0]
        // becomes 100 | 2 = 0x66.
        int n = (val[2] == PAD) ? 1 : (val[3] == PAD) ? 2 : 3;
        if (n != 3) {
            // A short group must be the last, so any further character is refused on entry.
            ctx->seen_end = true;
            if (val[2] == PAD) val[2] = 0;
            if (val[3] == PAD) val[3] = 0;
        }
        unsigned char buf[3];
        buf[0] = static_cast<unsigned char>((val[0] << 2) | (val[1] >> 4));
        buf[1] = static_cast<unsigned char>((val[1] << 4) | (val[2] >> 2));
        buf[2] = static_cast<unsigned char>((val[2] << 6) | val[3]);
        omu_result_t result = mem_tobuffer(ctx->target, buf, static_cast<unsigned int>(n));
        if (result != OMU_R_SUCCESS) return result;
        // Counts down the bytes still expected; a negative length skips this.
        if (ctx->length >= 0) {
            if (n > ctx->length) return OMU_R_BADBASE64;
            ctx->length -= n;
        }
        ctx->digits = 0;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// Consumes source three bytes at a time as text is written. A failing target leaves the earlier
// groups in place and source at the first group not yet written.
omu_result_t omu_base64_totext(omu_region_t *source, int wordlength, const char *wordbreak,
                               omu_buffer_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(wordbreak != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    // Only the first four places are ever assigned, so the fifth stays the terminating NUL for
    // str_totext.
    char buf[5] = {0, 0, 0, 0, 0};
    long long loops = 0;
    omu_result_t result;

    // Negative values are raised as well, so unlike in base32 they do not turn breaks off but give
    // one after each group.
    if (wordlength < 4) wordlength = 4;
    while (source->length > 2) {
        const unsigned char *s = source->base;
        buf[0] = base64[(s[0] >> 2) & 0x3f];
        buf[1] = base64[((s[0] << 4) & 0x30) | ((s[1] >> 4) & 0x0f)];
        buf[2] = base64[((s[1] << 2) & 0x3c) | ((s[2] >> 6) & 0x03)];
        buf[3] = base64[s[2] & 0x3f];
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        consume(source, 3);
        loops++;
        // Breaks when one more group would reach wordlength: 60 gives 14 groups, 56 characters,
        // per line. No break follows the end of the data.
        if (source->length != 0 && (loops + 1) * 4 >= wordlength) {
            loops = 0;
            result = str_totext(wordbreak, target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    // Two bytes are 16 bits in three digits, the low two bits of the third being zero; a single
    // byte fills two digits with four zero bits. The decoder checks for these zeros.
    if (source->length == 2) {
        const unsigned char *s = source->base;
        buf[0] = base64[(s[0] >> 2) & 0x3f];
        buf[1] = base64[((s[0] << 4) & 0x30) | ((s[1] >> 4) & 0x0f)];
        buf[2] = base64[(s[1] << 2) & 0x3c];
        buf[3] = '=';
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
    } else if (source->length == 1) {
        const unsigned char *s = source->base;
        buf[0] = base64[(s[0] >> 2) & 0x3f];
        buf[1] = base64[(s[0] << 4) & 0x30];
        buf[2] = buf[3] = '=';
        result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
    }
    // Drops the one or two tail bytes, so source is empty on success.
    consume(source, source->length);
    return OMU_R_SUCCESS;
}

omu_result_t omu_base64_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length) {
    REQUIRE(OMU_BUFFER_VALID(target));

    base64_decode_ctx_t ctx;
    decode_init(&ctx, length, target);
    return decode_tokens(lexer, &ctx, base64_decode_char, OMU_R_BADBASE64);
}

// Passes -1 because the caller states no expected byte count.
omu_result_t omu_base64_decodestring(const char *cstr, omu_buffer_t *target) {
    REQUIRE(cstr != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    base64_decode_ctx_t ctx;
    decode_init(&ctx, -1, target);
    return decode_cstring(cstr, &ctx, base64_decode_char, OMU_R_BADBASE64);
}
