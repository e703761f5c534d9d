// Helpers shared by the hex, base32 and base64 converters: appends to a
// target buffer, the state every decoder keeps, and the decoding loops over
// a lexer's tokens and over a string around each converter's own step.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/result.h>

#include <cstring>

namespace omu_encoding {

// Appends a NUL-terminated string to the target's available region.
inline omu_result_t str_totext(const char *source, omu_buffer_t *target) {
    size_t l = strlen(source);
    if (l > omu_buffer_availablelength(target)) return OMU_R_NOSPACE;
    memcpy(omu_buffer_used(target), source, l);
    omu__buffer_add(target, static_cast<unsigned int>(l));
    return OMU_R_SUCCESS;
}

// Appends `length` bytes to the target's available region.
inline omu_result_t mem_tobuffer(omu_buffer_t *target, const void *base, unsigned int length) {
    if (length > omu_buffer_availablelength(target)) return OMU_R_NOSPACE;
    memcpy(omu_buffer_used(target), base, length);
    omu__buffer_add(target, length);
    return OMU_R_SUCCESS;
}

inline void consume(omu_region_t *r, unsigned int n) {
    r->base += n;
    r->length -= n;
}

// What every decoder keeps besides the digits of its group.
struct decode_state {
    int length;            // bytes still wanted, -1 for no limit
    omu_buffer_t *target;  // where the bytes go
    int digits;            // digits held
    bool seen_end;         // a group with pad characters was completed (hex has none)
};

inline void decode_init(decode_state *s, int length, omu_buffer_t *target) {
    s->digits = 0;
    s->seen_end = false;
    s->length = length;
    s->target = target;
}

// The input is over: fewer bytes than wanted, or a group left unfinished
// (`bad`, the converter's own code).
inline omu_result_t decode_finish(const decode_state *s, omu_result_t bad) {
    if (s->length > 0) return OMU_R_UNEXPECTEDEND;
    if (s->digits != 0) return bad;
    return OMU_R_SUCCESS;
}

// Feeds `step` the characters of the lexer's string tokens until the
// wanted bytes are in, a pad group ends the input, or (with no length
// limit) the line or input ends.
template <typename Ctx>
omu_result_t decode_tokens(omu_lex_t *lexer, Ctx *ctx, omu_result_t (*step)(Ctx *, int),
                           omu_result_t bad) {
    omu_token_t token;
    token.type = omu_tokentype_unknown;
    omu_boolean_t eol = ctx->length < 1 ? omu_boolean_true : omu_boolean_false;

    while (!ctx->seen_end && ctx->length != 0) {
        omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_string, eol);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) break;
        const char *p = token.value.as_textregion.base;
        for (uint32_t i = 0; i < token.value.as_textregion.length; i++) {
            result = step(ctx, p[i]);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    // The end of line or input that stopped an unbounded read is the
    // caller's.
    if (ctx->length < 0 && !ctx->seen_end) omu_lex_ungettoken(lexer, &token);
    return decode_finish(ctx, bad);
}

// Feeds `step` the characters of a NUL-terminated string, white space
// skipped.
template <typename Ctx>
omu_result_t decode_cstring(const char *cstr, Ctx *ctx, omu_result_t (*step)(Ctx *, int),
                            omu_result_t bad) {
    for (; *cstr != '\0'; cstr++) {
        int c = static_cast<unsigned char>(*cstr);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        omu_result_t result = step(ctx, c);
        if (result != OMU_R_SUCCESS) return result;
    }
    return decode_finish(ctx, bad);
}

}  // namespace omu_encoding
