// Bounded text writes, the classic bounded copy and concatenation, field
// splitting, region duplication and text to 64-bit integer conversion.
#include <omu/assertions.h>
#include <omu/string.h>

#include <cstdio>
#include <cstring>

namespace {

// Digit values are positions in this table.
constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

omu_result_t overflow(char *target, size_t size) {
    memset(target, OMU_STRING_FILLCHAR, size);
    return OMU_R_NOSPACE;
}

bool isspace_ascii(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

omu_result_t omu_string_copy(char *target, size_t size, const char *source) {
    REQUIRE(size > 0U);
    if (strlen(source) >= size) return overflow(target, size);
    strcpy(target, source);
    ENSURE(strlen(target) < size);
    return OMU_R_SUCCESS;
}

void omu_string_copy_truncate(char *target, size_t size, const char *source) {
    REQUIRE(size > 0U);
    (void)omu_string_strlcpy(target, source, size);
    ENSURE(strlen(target) < size);
}

omu_result_t omu_string_append(char *target, size_t size, const char *source) {
    REQUIRE(size > 0U);
    size_t have = strnlen(target, size);
    REQUIRE(have < size);
    if (have + strlen(source) >= size) return overflow(target, size);
    strcpy(target + have, source);
    ENSURE(strlen(target) < size);
    return OMU_R_SUCCESS;
}

void omu_string_append_truncate(char *target, size_t size, const char *source) {
    REQUIRE(size > 0U);
    REQUIRE(strnlen(target, size) < size);
    (void)omu_string_strlcat(target, source, size);
    ENSURE(strlen(target) < size);
}

omu_result_t omu_string_printf(char *target, size_t size, const char *format, ...) {
    REQUIRE(size > 0U);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(target, size, format, args);
    va_end(args);
    // A formatting error leaves no complete text either, so it is treated
    // like a text that does not fit: the caller must not use a half text.
    if (n < 0 || static_cast<size_t>(n) >= size) return overflow(target, size);
    ENSURE(strlen(target) < size);
    return OMU_R_SUCCESS;
}

void omu_string_printf_truncate(char *target, size_t size, const char *format, ...) {
    REQUIRE(size > 0U);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(target, size, format, args);
    va_end(args);
    // On a formatting error the target's contents are unspecified; leave
    // an empty text rather than whatever the C library wrote.
    if (n < 0) target[0] = '\0';
    ENSURE(strlen(target) < size);
}

size_t omu_string_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t omu_string_strlcat(char *dst, const char *src, size_t size) {
    size_t dlen = strnlen(dst, size);
    size_t slen = strlen(src);
    if (dlen == size) return size + slen;
    size_t room = size - dlen - 1;
    size_t n = slen < room ? slen : room;
    memcpy(dst + dlen, src, n);
    dst[dlen + n] = '\0';
    return dlen + slen;
}

char *omu_string_separate(char **stringp, const char *delim) {
    char *string = *stringp;
    if (string == nullptr) return nullptr;
    for (char *s = string; *s != '\0'; s++) {
        if (strchr(delim, *s) != nullptr) {
            *s = '\0';
            *stringp = s + 1;
            return string;
        }
    }
    *stringp = nullptr;
    return string;
}

char *omu_string_regiondup(omu_mem_t *mctx, const omu_region_t *source) {
    REQUIRE(mctx != nullptr);
    REQUIRE(source != nullptr);
    char *target = static_cast<char *>(omu_mem_allocate(mctx, size_t(source->length) + 1));
    if (target == nullptr) return nullptr;
    if (source->length > 0) memcpy(target, source->base, source->length);
    target[source->length] = '\0';
    return target;
}

uint64_t omu_string_touint64(char *source, char **end, int base) {
    if (base < 0 || base == 1 || base > 36) {
        *end = source;
        return 0;
    }
    char *s = source;
    while (isspace_ascii(*s)) s++;
    if (*s == '+') s++;
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s += 2;
            base = 16;
        } else if (s[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    if (*s == '\0') {
        *end = source;
        return 0;
    }
    char *const first = s;
    const uint64_t ubase = static_cast<uint64_t>(base);
    const uint64_t limit = UINT64_MAX / ubase;
    uint64_t value = 0;
    for (; *s != '\0'; s++) {
        char c = *s;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const char *d = c != '\0' ? strchr(digits, c) : nullptr;
        if (d == nullptr || static_cast<uint64_t>(d - digits) >= ubase) {
            // No digit at all after the white space, sign or "0x" prefix is
            // no number: *end stays at the start of the text, so a caller
            // that checks *end against source sees that nothing was read.
            *end = s == first ? source : s;
            return value;
        }
        uint64_t digit = static_cast<uint64_t>(d - digits);
        if (value > limit || value * ubase > UINT64_MAX - digit) {
            *end = source;
            return 0;
        }
        value = value * ubase + digit;
    }
    *end = s;
    return value;
}
