// Durations as master-file text: reading plain seconds or number-unit
// pieces (1w2d3h4m5s), and writing them back tersely or spelled out.
#include <dns/result.h>
#include <dns/ttl.h>
#include <omu/assertions.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Appends one piece of a duration: "%u%c" tersely, "%s%u %s%s" verbosely
// (a space before every piece but the first, and a plural "s").
omu_result_t ttlfmt(unsigned int t, const char *s, bool verbose, bool space, omu_buffer_t *target) {
    char tmp[60];
    int len;
    if (verbose)
        len = snprintf(tmp, sizeof(tmp), "%s%u %s%s", space ? " " : "", t, s, t == 1 ? "" : "s");
    else
        len = snprintf(tmp, sizeof(tmp), "%u%c", t, s[0]);
    INSIST(len > 0 && size_t(len) < sizeof(tmp));

    omu_region_t region;
    omu__buffer_availableregion(target, &region);
    if (unsigned(len) > region.length) return OMU_R_NOSPACE;
    memcpy(region.base, tmp, size_t(len));
    omu__buffer_add(target, unsigned(len));
    return OMU_R_SUCCESS;
}

// The parser behind both readers; every failure is "syntax error". It
// walks the region in place and allocates nothing.
omu_result_t parse_ttl(const omu_textregion_t *source, uint32_t *ttl) {
    if (source->length > 63) return DNS_R_SYNTAX;

    const char *s = source->base;
    const char *end = s + source->length;
    uint64_t total = 0;
    // The empty text has no number at all.
    if (s == end) return DNS_R_SYNTAX;
    while (s < end) {
        uint64_t n = 0;
        const char *digits = s;
        while (s < end && isdigit(static_cast<unsigned char>(*s))) {
            n = n * 10 + uint64_t(*s - '0');
            if (n > 0xffffffffu) return DNS_R_SYNTAX;
            s++;
        }
        if (s == digits) return DNS_R_SYNTAX;

        if (s == end) {
            // A number without a unit stands alone (or after pieces that
            // sum to 0, such as 0h30).
            if (total != 0) return DNS_R_SYNTAX;
            total = n;
            break;
        }
        uint64_t unit;
        switch (*s) {
            case 'w':
            case 'W':
                unit = 604800;
                break;
            case 'd':
            case 'D':
                unit = 86400;
                break;
            case 'h':
            case 'H':
                unit = 3600;
                break;
            case 'm':
            case 'M':
                unit = 60;
                break;
            case 's':
            case 'S':
                unit = 1;
                break;
            default:
                return DNS_R_SYNTAX;
        }
        s++;
        // A total beyond 32 bits is refused rather than wrapped, so that
        // 1000000w or 4294967295s1s cannot come out as a short TTL.
        total += n * unit;
        if (total > 0xffffffffu) return DNS_R_SYNTAX;
    }
    *ttl = uint32_t(total);
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_ttl_totext(omu_uint32_t src, omu_boolean_t verbose, omu_buffer_t *target) {
    REQUIRE(target != nullptr);

    unsigned int secs = src % 60;
    unsigned int mins = (src / 60) % 60;
    unsigned int hours = (src / 3600) % 24;
    unsigned int days = (src / 86400) % 7;
    unsigned int weeks = src / 604800;
    unsigned int x = 0;
    omu_result_t result;

    struct piece {
        unsigned int n;
        const char *word;
    };
    const piece pieces[] = {
        {weeks, "week"}, {days, "day"}, {hours, "hour"}, {mins, "minute"}, {secs, "second"}};
    for (const piece &p : pieces) {
        // The seconds piece is written also when it is the only one (0S).
        bool last = &p == &pieces[4];
        if (p.n == 0 && !(last && x == 0)) continue;
        result = ttlfmt(p.n, p.word, verbose != 0, x > 0, target);
        if (result != OMU_R_SUCCESS) return result;
        x++;
    }

    // A lone terse piece shows its unit in upper case ("1H"), which reads
    // better in zone dumps than "1h".
    if (x == 1 && !verbose) {
        omu_region_t region;
        omu__buffer_usedregion(target, &region);
        unsigned char *c = &region.base[region.length - 1];
        *c = static_cast<unsigned char>(toupper(*c));
    }
    return OMU_R_SUCCESS;
}

omu_result_t dns_counter_fromtext(omu_textregion_t *source, omu_uint32_t *ttl) {
    REQUIRE(source != nullptr);
    REQUIRE(ttl != nullptr);
    return parse_ttl(source, ttl);
}

omu_result_t dns_ttl_fromtext(omu_textregion_t *source, omu_uint32_t *ttl) {
    REQUIRE(source != nullptr);
    REQUIRE(ttl != nullptr);
    omu_result_t result = parse_ttl(source, ttl);
    if (result != OMU_R_SUCCESS) result = DNS_R_BADTTL;
    return result;
}
