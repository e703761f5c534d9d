// Times, intervals and whole-second clock readings over the system's time
// of day: clock reads with microsecond correction, 32-bit arithmetic with
// range checks, conversion to time_t and the three text forms.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/strerror.h>
#include <omu/time.h>
#include <sys/time.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr omu_interval_t zero_interval = {0, 0};
constexpr omu_time_t epoch_time = {0, 0};

constexpr uint64_t max_seconds = 0xffffffffu;

// Brings tv_usec into 0..999999 by moving whole seconds, and tells the
// system log once when the clock needed it.
void fix_tv_usec(struct timeval *tv) {
    bool fixed = false;
    while (tv->tv_usec < 0) {
        fixed = true;
        tv->tv_sec -= 1;
        tv->tv_usec += OMU_US_PER_S;
    }
    while (tv->tv_usec >= static_cast<suseconds_t>(OMU_US_PER_S)) {
        fixed = true;
        tv->tv_sec += 1;
        tv->tv_usec -= OMU_US_PER_S;
    }
    if (fixed) syslog(LOG_ERR, "gettimeofday returned bad tv_usec: corrected");
}

// Reads and corrects the clock: "success", "unexpected error" (a failed
// read is reported; a time before 1970 is not) or "out of range".
omu_result_t read_clock(struct timeval *tv) {
    if (gettimeofday(tv, nullptr) == -1) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("%s", strbuf);
        return OMU_R_UNEXPECTED;
    }
    fix_tv_usec(tv);
    if (tv->tv_sec < 0) return OMU_R_UNEXPECTED;
    if (static_cast<uint64_t>(tv->tv_sec) > max_seconds) return OMU_R_RANGE;
    return OMU_R_SUCCESS;
}

// seconds + nanoseconds of two values into *result. The range test looks
// at the seconds sum; a nanosecond carry that would push an exact
// 4294967295 past 32 bits is also "out of range" rather than a wrap to
// the epoch.
omu_result_t sum(uint64_t s1, uint64_t ns1, uint64_t s2, uint64_t ns2, omu_time_t *result) {
    uint64_t seconds = s1 + s2;
    uint64_t nanoseconds = ns1 + ns2;
    if (seconds > max_seconds) return OMU_R_RANGE;
    if (nanoseconds >= OMU_NS_PER_S) {
        if (seconds == max_seconds) return OMU_R_RANGE;
        seconds += 1;
        nanoseconds -= OMU_NS_PER_S;
    }
    result->seconds = static_cast<uint32_t>(seconds);
    result->nanoseconds = static_cast<uint32_t>(nanoseconds);
    return OMU_R_SUCCESS;
}

// Copies at most len - 1 characters of text and terminates.
void copy_cut(char *buf, unsigned int len, const char *text) {
    size_t n = strlen(text);
    if (n > len - 1) n = len - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
}

// Formats a UTC breakdown of t; a buffer too small for the whole text gets
// its leading len - 1 characters.
void format_utc(const omu_time_t *t, char *buf, unsigned int len, const char *format) {
    REQUIRE(t != nullptr);
    REQUIRE(buf != nullptr);
    REQUIRE(len > 0);
    INSIST(t->nanoseconds < OMU_NS_PER_S);

    time_t when = static_cast<time_t>(t->seconds);
    struct tm tm;
    char text[64];
    size_t flen = 0;
    if (gmtime_r(&when, &tm) != nullptr) flen = strftime(text, sizeof(text), format, &tm);
    text[flen] = '\0';
    INSIST(flen < sizeof(text));
    copy_cut(buf, len, text);
}

}  // namespace

const omu_interval_t *const omu_interval_zero = &zero_interval;
const omu_time_t *const omu_time_epoch = &epoch_time;

void omu_interval_set(omu_interval_t *i, unsigned int seconds, unsigned int nanoseconds) {
    REQUIRE(i != nullptr);
    REQUIRE(nanoseconds < OMU_NS_PER_S);
    i->seconds = seconds;
    i->nanoseconds = nanoseconds;
}

omu_boolean_t omu_interval_iszero(const omu_interval_t *i) {
    REQUIRE(i != nullptr);
    INSIST(i->nanoseconds < OMU_NS_PER_S);
    return (i->seconds == 0 && i->nanoseconds == 0) ? OMU_TRUE : OMU_FALSE;
}

void omu_time_set(omu_time_t *t, unsigned int seconds, unsigned int nanoseconds) {
    REQUIRE(t != nullptr);
    REQUIRE(nanoseconds < OMU_NS_PER_S);
    t->seconds = seconds;
    t->nanoseconds = nanoseconds;
}

void omu_time_settoepoch(omu_time_t *t) {
    REQUIRE(t != nullptr);
    t->seconds = 0;
    t->nanoseconds = 0;
}

omu_boolean_t omu_time_isepoch(const omu_time_t *t) {
    REQUIRE(t != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S);
    return (t->seconds == 0 && t->nanoseconds == 0) ? OMU_TRUE : OMU_FALSE;
}

omu_result_t omu_time_now(omu_time_t *t) {
    REQUIRE(t != nullptr);
    struct timeval tv;
    omu_result_t result = read_clock(&tv);
    if (result != OMU_R_SUCCESS) return result;
    t->seconds = static_cast<uint32_t>(tv.tv_sec);
    t->nanoseconds = static_cast<uint32_t>(tv.tv_usec) * OMU_NS_PER_US;
    return OMU_R_SUCCESS;
}

omu_result_t omu_time_nowplusinterval(omu_time_t *t, const omu_interval_t *i) {
    REQUIRE(t != nullptr);
    REQUIRE(i != nullptr);
    INSIST(i->nanoseconds < OMU_NS_PER_S);
    struct timeval tv;
    omu_result_t result = read_clock(&tv);
    if (result != OMU_R_SUCCESS) return result;
    return sum(static_cast<uint64_t>(tv.tv_sec), static_cast<uint64_t>(tv.tv_usec) * OMU_NS_PER_US,
               i->seconds, i->nanoseconds, t);
}

int omu_time_compare(const omu_time_t *t1, const omu_time_t *t2) {
    REQUIRE(t1 != nullptr && t2 != nullptr);
    INSIST(t1->nanoseconds < OMU_NS_PER_S && t2->nanoseconds < OMU_NS_PER_S);
    if (t1->seconds < t2->seconds) return -1;
    if (t1->seconds > t2->seconds) return 1;
    if (t1->nanoseconds < t2->nanoseconds) return -1;
    if (t1->nanoseconds > t2->nanoseconds) return 1;
    return 0;
}

omu_result_t omu_time_add(const omu_time_t *t, const omu_interval_t *i, omu_time_t *result) {
    REQUIRE(t != nullptr && i != nullptr && result != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S && i->nanoseconds < OMU_NS_PER_S);
    return sum(t->seconds, t->nanoseconds, i->seconds, i->nanoseconds, result);
}

omu_result_t omu_time_subtract(const omu_time_t *t, const omu_interval_t *i, omu_time_t *result) {
    REQUIRE(t != nullptr && i != nullptr && result != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S && i->nanoseconds < OMU_NS_PER_S);
    if (t->seconds < i->seconds || (t->seconds == i->seconds && t->nanoseconds < i->nanoseconds))
        return OMU_R_RANGE;
    result->seconds = t->seconds - i->seconds;
    if (t->nanoseconds >= i->nanoseconds) {
        result->nanoseconds = t->nanoseconds - i->nanoseconds;
    } else {
        result->nanoseconds = OMU_NS_PER_S - i->nanoseconds + t->nanoseconds;
        result->seconds -= 1;
    }
    return OMU_R_SUCCESS;
}

uint64_t omu_time_microdiff(const omu_time_t *t1, const omu_time_t *t2) {
    REQUIRE(t1 != nullptr && t2 != nullptr);
    INSIST(t1->nanoseconds < OMU_NS_PER_S && t2->nanoseconds < OMU_NS_PER_S);
    uint64_t i1 = uint64_t(t1->seconds) * OMU_NS_PER_S + t1->nanoseconds;
    uint64_t i2 = uint64_t(t2->seconds) * OMU_NS_PER_S + t2->nanoseconds;
    if (i1 <= i2) return 0;
    return (i1 - i2) / OMU_NS_PER_US;
}

uint32_t omu_time_seconds(const omu_time_t *t) {
    REQUIRE(t != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S);
    return t->seconds;
}

uint32_t omu_time_nanoseconds(const omu_time_t *t) {
    REQUIRE(t != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S);
    return t->nanoseconds;
}

omu_result_t omu_time_secondsastimet(const omu_time_t *t, time_t *secondsp) {
    REQUIRE(t != nullptr);
    REQUIRE(secondsp != nullptr);
    INSIST(t->nanoseconds < OMU_NS_PER_S);
    // A signed time type as narrow as the field cannot hold its top bit.
    if (static_cast<uintmax_t>(t->seconds) >
        static_cast<uintmax_t>(std::numeric_limits<time_t>::max()))
        return OMU_R_RANGE;
    *secondsp = static_cast<time_t>(t->seconds);
    return OMU_R_SUCCESS;
}

void omu_time_formattimestamp(const omu_time_t *t, char *buf, unsigned int len) {
    REQUIRE(t != nullptr);
    REQUIRE(buf != nullptr);
    REQUIRE(len > 0);
    INSIST(t->nanoseconds < OMU_NS_PER_S);

    time_t when = static_cast<time_t>(t->seconds);
    struct tm tm;
    size_t flen = 0;
    if (localtime_r(&when, &tm) != nullptr) flen = strftime(buf, len, "%d-%b-%Y %X", &tm);
    INSIST(flen < len);
    if (flen != 0) {
        // snprintf cuts the milliseconds short when they do not fit.
        snprintf(buf + flen, len - flen, ".%03u", t->nanoseconds / OMU_NS_PER_MS);
    } else {
        copy_cut(buf, len, "99-Bad-9999 99:99:99.999");
    }
}

void omu_time_formathttptimestamp(const omu_time_t *t, char *buf, unsigned int len) {
    format_utc(t, buf, len, "%a, %d %b %Y %H:%M:%S GMT");
}

void omu_time_formatISO8601(const omu_time_t *t, char *buf, unsigned int len) {
    format_utc(t, buf, len, "%Y-%m-%dT%H:%M:%SZ");
}

void omu_stdtime_get(omu_stdtime_t *t) {
    REQUIRE(t != nullptr);
    struct timeval tv;
    RUNTIME_CHECK(gettimeofday(&tv, 0) != -1);
    fix_tv_usec(&tv);
    INSIST(tv.tv_usec >= 0);
    *t = static_cast<omu_stdtime_t>(tv.tv_sec);
}
