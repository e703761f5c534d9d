// Hexadecimal conversion: the upper-case encoder with line breaks and the
// case-insensitive decoders from a lexer and from a string.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <omu/lex.h>

#include <array>
#include <cstring>

#include "encoding_p.h"

using namespace omu_encoding;

namespace {

// Turns bytes into pairs of upper-case digits and digit characters back into bytes. Both decoders
// set up the same kind of context and hand hex_decode_char to a driver routine; between calls the
// context keeps a half-finished byte, and each completed pair goes to the target buffer. The digit
// string serves both directions, since the decode table is built from it.
constexpr char hex[] = "0123456789ABCDEF";

// Value of each character once upper-cased, -1 for any other (NUL included).
constexpr std::array<signed char, 256> decode_table = [] {
    std::array<signed char, 256> t{};
    // Zero is the value of the digit '0', so characters that are no digits need a different mark.
    for (auto &v : t) v = -1;
    for (int i = 0; hex[i] != '\0'; i++)
        t[static_cast<unsigned char>(hex[i])] = static_cast<signed char>(i);
    return t;
}();

struct hex_decode_ctx_t : decode_state {
    int val[2];  // the digits of the byte
};

int upper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

omu_result_t hex_decode_char(hex_decode_ctx_t *ctx, int c) {
    int v = decode_table[static_cast<unsigned char>(upper(c))];
    if (v < 0) return OMU_R_BADHEX;
    ctx->val[ctx->digits++] = v;
    if (ctx->digits == 2) {
        // For "2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47.
        unsigned char num = static_cast<unsigned char>(ctx->val[0] * 16 + ctx->val[1]);
        omu_result_t result = mem_tobuffer(ctx->target, &num, 1);
        if (result != OMU_R_SUCCESS) return result;
        // A negative length, such as the -1 from omu_hex_decodestring, turns the count off;
        // otherwise it holds the bytes still expected.
        if (ctx->length >= 0) {
            if (ctx->length == 0) return OMU_R_BADHEX;
            ctx->length--;
        }
        ctx->digits = 0;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t omu_hex_totext(omu_region_t *source, int wordlength, const char *wordbreak,
                            omu_buffer_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(wordbreak != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    char buf[3] = {0, 0, 0};
    long long loops = 0;

    if (wordlength < 2) wordlength = 2;
    while (source->length > 0) {
        buf[0] = hex[(source->base[0] >> 4) & 0xf];
        buf[1] = hex[source->base[0] & 0xf];
        omu_result_t result = str_totext(buf, target);
        if (result != OMU_R_SUCCESS) return result;
        source->base++;
        source->length--;
        loops++;
        // With wordlength 60 the break follows 29 bytes, or 58 digits; with 2 it follows each
        // byte. The last byte gets no break.
        if (source->length != 0 && (loops + 1) * 2 >= wordlength) {
            loops = 0;
            result = str_totext(wordbreak, target);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu_hex_tobuffer(omu_lex_t *lexer, omu_buffer_t *target, int length) {
    REQUIRE(OMU_BUFFER_VALID(target));

    hex_decode_ctx_t ctx;
    decode_init(&ctx, length, target);
    return decode_tokens(lexer, &ctx, hex_decode_char, OMU_R_BADHEX);
}

omu_result_t omu_hex_decodestring(const char *cstr, omu_buffer_t *target) {
    REQUIRE(cstr != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    hex_decode_ctx_t ctx;
    decode_init(&ctx, -1, target);
    return decode_cstring(cstr, &ctx, hex_decode_char, OMU_R_BADHEX);
}
