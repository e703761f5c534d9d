// Hexadecimal conversion: the upper-case encoder with line breaks and the
// case-insensitive decoders from a lexer and from a string.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <omu/lex.h>

#include <array>
#include <cstring>

namespace {

constexpr char hex[] = "0123456789ABCDEF";

// Value of each character once upper-cased, -1 for any other (NUL included).
constexpr std::array<signed char, 256> decode_table = [] {
    std::array<signed char, 256> t{};
    for (auto &v : t) v = -1;
    for (int i = 0; hex[i] != '\0'; i++)
        t[static_cast<unsigned char>(hex[i])] = static_cast<signed char>(i);
    return t;
}();

// Appends a NUL-terminated string to the target's available region.
omu_result_t str_totext(const char *source, omu_buffer_t *target) {
    size_t l = strlen(source);
    if (l > omu_buffer_availablelength(target)) return OMU_R_NOSPACE;
    memcpy(omu_buffer_used(target), source, l);
    omu__buffer_add(target, static_cast<unsigned int>(l));
    return OMU_R_SUCCESS;
}

// Appends `length` bytes to the target's available region.
omu_result_t mem_tobuffer(omu_buffer_t *target, const void *base, unsigned int length) {
    if (length > omu_buffer_availablelength(target)) return OMU_R_NOSPACE;
    memcpy(omu_buffer_used(target), base, length);
    omu__buffer_add(target, length);
    return OMU_R_SUCCESS;
}

struct hex_decode_ctx_t {
    int length;            // bytes still wanted, -1 for no limit
    omu_buffer_t *target;  // where the bytes go
    int digits;            // digits held
    int val[2];            // the digits of the byte
};

void hex_decode_init(hex_decode_ctx_t *ctx, int length, omu_buffer_t *target) {
    ctx->digits = 0;
    ctx->length = length;
    ctx->target = target;
}

int upper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

omu_result_t hex_decode_char(hex_decode_ctx_t *ctx, int c) {
    int v = decode_table[static_cast<unsigned char>(upper(c))];
    if (v < 0) return OMU_R_BADHEX;
    ctx->val[ctx->digits++] = v;
    if (ctx->digits == 2) {
        unsigned char num = static_cast<unsigned char>(ctx->val[0] * 16 + ctx->val[1]);
        omu_result_t result = mem_tobuffer(ctx->target, &num, 1);
        if (result != OMU_R_SUCCESS) return result;
        if (ctx->length >= 0) {
            if (ctx->length == 0) return OMU_R_BADHEX;
            ctx->length--;
        }
        ctx->digits = 0;
    }
    return OMU_R_SUCCESS;
}

omu_result_t hex_decode_finish(hex_decode_ctx_t *ctx) {
    if (ctx->length > 0) return OMU_R_UNEXPECTEDEND;
    if (ctx->digits != 0) return OMU_R_BADHEX;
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
    omu_token_t token;
    token.type = omu_tokentype_unknown;
    omu_boolean_t eol = length < 1 ? omu_boolean_true : omu_boolean_false;

    hex_decode_init(&ctx, length, target);
    while (ctx.length != 0) {
        omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, eol);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) break;
        const char *p = token.value.as_textregion.base;
        for (uint32_t i = 0; i < token.value.as_textregion.length; i++) {
            result = hex_decode_char(&ctx, p[i]);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    // The end of line or input that stopped an unbounded read is the
    // caller's.
    if (ctx.length < 0) omu_lex_ungettoken(lexer, &token);
    return hex_decode_finish(&ctx);
}

omu_result_t omu_hex_decodestring(const char *cstr, omu_buffer_t *target) {
    REQUIRE(cstr != nullptr);
    REQUIRE(OMU_BUFFER_VALID(target));

    hex_decode_ctx_t ctx;
    hex_decode_init(&ctx, -1, target);
    for (; *cstr != '\0'; cstr++) {
        int c = static_cast<unsigned char>(*cstr);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        omu_result_t result = hex_decode_char(&ctx, c);
        if (result != OMU_R_SUCCESS) return result;
    }
    return hex_decode_finish(&ctx);
}
