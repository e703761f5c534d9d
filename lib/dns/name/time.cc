// Absolute times as YYYYMMDDHHMMSS (UTC): 64-bit times, and the 32-bit
// times of DNSSEC records placed in the 2^32-second cycle around now.
#include <dns/result.h>
#include <dns/time.h>
#include <omu/assertions.h>
#include <omu/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// February is listed with 28 days; month_secs adds the leap day.
constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int64_t year_secs(int y) {
    return (is_leap(y) ? 366 : 365) * int64_t(86400);
}

constexpr int64_t month_secs(int year, int month) {  // month 0 to 11
    return (days[month] + (month == 1 && is_leap(year) ? 1 : 0)) * int64_t(86400);
}

}  // namespace

// Peels whole years, then whole months, off t until less than a month is left, then splits the
// rest. For 951782400, 59 days remain after 1999; January takes 31, and the 28 left over give
// 20000229000000.
omu_result_t dns_time64_totext(omu_int64_t t, omu_buffer_t *target) {
    REQUIRE(t >= 0);
    REQUIRE(target != nullptr);

    int year = 1970;
    while (t >= year_secs(year)) {
        t -= year_secs(year);
        year++;
        // Stopping at 9999 keeps the year to four digits, which the 14-character format relies on.
        if (year > 9999) return OMU_R_RANGE;
    }
    int month = 0;
    while (t >= month_secs(year, month)) {
        t -= month_secs(year, month);
        month++;
    }
    int day = 1 + int(t / 86400);
    t %= 86400;
    int hour = int(t / 3600);
    t %= 3600;
    int minute = int(t / 60);
    int second = int(t % 60);

    omu_region_t region;
    omu__buffer_availableregion(target, &region);
    if (region.length < 14) return OMU_R_NOSPACE;
    char buf[15];
    int n = snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", year, month + 1, day, hour,
                     minute, second);
    INSIST(n == 14);
    memcpy(region.base, buf, 14);
    omu__buffer_add(target, 14);
    return OMU_R_SUCCESS;
}

// Moves value up by 2^32 if it lies more than 2^31 - 1 seconds before now. With now 4294967290 and
// value 5, start is 2147483643, so t becomes 4294967301, 11 seconds after now. For a small now
// start is negative and value stays as it is.
omu_result_t dns__time32_totext(omu_uint32_t value, omu_uint32_t now, omu_buffer_t *target) {
    int64_t start = int64_t(now) - 0x7fffffff;
    int64_t t = value;
    while (t < start) t += 0x100000000LL;
    return dns_time64_totext(t, target);
}

omu_result_t dns_time32_totext(omu_uint32_t value, omu_buffer_t *target) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    return dns__time32_totext(value, now, target);
}

omu_result_t dns_time64_fromtext(const char *source, omu_int64_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(target != nullptr);

    // Checking the length first means the loops below stay inside the string.
    if (strlen(source) != 14) return DNS_R_SYNTAX;
    for (int i = 0; i < 14; i++)
        if (!isdigit(static_cast<unsigned char>(source[i]))) return DNS_R_SYNTAX;

    auto field = [source](int at, int len) {
        int v = 0;
        for (int i = at; i < at + len; i++) v = v * 10 + (source[i] - '0');
        return v;
    };
    int year = field(0, 4), month = field(4, 2), day = field(6, 2);
    int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);

    if (year < 1970 || year > 9999) return OMU_R_RANGE;
    if (month < 1 || month > 12) return OMU_R_RANGE;
    // Compares in seconds so that month_secs settles leap years: 29 February passes for 2024 and
    // fails for 2023.
    if (day < 1 || int64_t(day) * 86400 > month_secs(year, month - 1)) return OMU_R_RANGE;
    if (hour > 23 || minute > 59) return OMU_R_RANGE;
    // 60 admits a leap second; it simply counts as 60 seconds.
    if (second > 60) return OMU_R_RANGE;

    // Only completed days, months and years are added, hence day - 1 and the loops stopping short
    // of the given month and year.
    int64_t value = second + 60 * minute + 3600 * hour + int64_t(86400) * (day - 1);
    for (int m = 0; m < month - 1; m++) value += month_secs(year, m);
    for (int y = 1970; y < year; y++) value += year_secs(y);
    *target = value;
    return OMU_R_SUCCESS;
}

omu_result_t dns_time32_fromtext(const char *source, omu_uint32_t *target) {
    REQUIRE(target != nullptr);
    int64_t value;
    omu_result_t result = dns_time64_fromtext(source, &value);
    // Keeps the time modulo 2^32: 21060207062821 is 4294967301 and is stored as 5.
    // dns__time32_totext recovers the cycle from the current time.
    if (result == OMU_R_SUCCESS) *target = uint32_t(value);
    return result;
}
