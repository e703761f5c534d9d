// Time arithmetic at the 32-bit edges, comparison, conversion, the three
// text forms (checked against date(1) for fixed instants) and the
// condition wait with a deadline.
#include <gtest/gtest.h>
#include <omu/condition.h>
#include <omu/mutex.h>
#include <omu/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The setter requires nanoseconds below 1000000000, so an invalid time can't be built with this
// helper.
omu_time_t T(unsigned int s, unsigned int ns) {
    omu_time_t t;
    omu_time_set(&t, s, ns);
    return t;
}
omu_interval_t I(unsigned int s, unsigned int ns) {
    omu_interval_t i;
    omu_interval_set(&i, s, ns);
    return i;
}

// The output of a shell command, without its final newline.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    // A failed start gives an empty string, which then fails the caller's comparison with real
    // text.
    if (f == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) out += buf;
    pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(TimeTest, AddAndSubtract) {
    // Rows that expect OMU_R_RANGE want 1 s and 1 ns, the value r starts with, so they also prove
    // that a failed call leaves its output alone. Carry: 1.6 s + 2.5 s gives 3 s and 1100000000
    // ns, which becomes 4.1 s. Borrow: 10.5 s - 1.6 s gives 8.9 s.
    struct {
        omu_time_t t;
        omu_interval_t i;
        bool add;
        omu_result_t result;
        omu_time_t want;
    } cases[] = {
        {T(4294967295u, 0), I(1, 0), true, OMU_R_RANGE, T(1, 1)},
        {T(2147483647u, 999999999), I(0, 1), true, OMU_R_SUCCESS, T(2147483648u, 0)},
        {T(2147483648u, 0), I(2147483647u, 0), true, OMU_R_SUCCESS, T(4294967295u, 0)},
        {T(2147483648u, 0), I(2147483648u, 0), true, OMU_R_RANGE, T(1, 1)},
        // A carry past the last second is out of range, not a wrap.
        {T(4294967294u, 600000000), I(1, 500000000), true, OMU_R_RANGE, T(1, 1)},
        {T(1, 600000000), I(2, 500000000), true, OMU_R_SUCCESS, T(4, 100000000)},
        {T(10, 500000000), I(1, 600000000), false, OMU_R_SUCCESS, T(8, 900000000)},
        {T(5, 1), I(5, 1), false, OMU_R_SUCCESS, T(0, 0)},
        {T(5, 0), I(5, 1), false, OMU_R_RANGE, T(1, 1)},
        {T(4, 999999999), I(5, 0), false, OMU_R_RANGE, T(1, 1)},
    };
    for (const auto &c : cases) {
        // Nanoseconds are printed without leading zeros, so "5.1" in a failure message means 5 s
        // and 1 ns.
        SCOPED_TRACE(testing::Message()
                     << c.t.seconds << "." << c.t.nanoseconds << (c.add ? " + " : " - ")
                     << c.i.seconds << "." << c.i.nanoseconds);
        omu_time_t r = T(1, 1);  // untouched on failure
        omu_result_t result =
            c.add ? omu_time_add(&c.t, &c.i, &r) : omu_time_subtract(&c.t, &c.i, &r);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(r.seconds, c.want.seconds);
        EXPECT_EQ(r.nanoseconds, c.want.nanoseconds);
    }
    // Starting r at a different value shows that subtracting a zero interval really writes the
    // result.
    omu_time_t r = T(1, 1);
    omu_time_t big = T(5, 1);
    EXPECT_EQ(omu_time_subtract(&big, omu_interval_zero, &r), OMU_R_SUCCESS);
    EXPECT_EQ(omu_time_compare(&r, &big), 0);
}

TEST(TimeTest, CompareMicrodiffAndZeroTests) {
    // d and e are 1 ns apart across a second boundary: d has the smaller nanoseconds yet is later,
    // so seconds must be compared first.
    omu_time_t a = T(7, 5), b = T(7, 5), c = T(7, 4), d = T(8, 0), e = T(7, 999999999);
    EXPECT_EQ(omu_time_compare(&a, &b), 0);
    EXPECT_EQ(omu_time_compare(&c, &a), -1);
    EXPECT_EQ(omu_time_compare(&d, &e), 1);
    EXPECT_EQ(omu_time_compare(&e, &d), -1);

    // Differences are cut to whole microseconds, so 1500 ns gives 1, and an earlier first argument
    // gives 0 instead of a negative number. The largest time gives 4294967295 * 1000000 + 999999,
    // which needs a 64-bit result.
    omu_time_t m1 = T(1, 1500), m0 = T(1, 0), m2 = T(2, 0), top = T(4294967295u, 999999999);
    EXPECT_EQ(omu_time_microdiff(&m1, &m0), 1u);
    EXPECT_EQ(omu_time_microdiff(&m0, &m2), 0u);
    EXPECT_EQ(omu_time_microdiff(&m0, &m0), 0u);
    EXPECT_EQ(omu_time_microdiff(&top, omu_time_epoch), 4294967295999999ull);

    // A single nanosecond already makes a value non-zero, so both fields have to be tested.
    omu_time_t ns = T(0, 1);
    omu_interval_t ins = I(0, 1);
    EXPECT_FALSE(omu_time_isepoch(&ns));
    EXPECT_FALSE(omu_interval_iszero(&ins));
    EXPECT_TRUE(omu_time_isepoch(omu_time_epoch));
    EXPECT_TRUE(omu_interval_iszero(omu_interval_zero));
    omu_time_settoepoch(&ns);
    EXPECT_TRUE(omu_time_isepoch(&ns));
    EXPECT_EQ(omu_time_seconds(&d), 8u);
    EXPECT_EQ(omu_time_nanoseconds(&e), 999999999u);
}

TEST(TimeTest, SecondsAsTimeT) {
    // The C library's time type here is 64 bits wide and holds every
    // 32-bit unsigned count.
    for (unsigned int s : {0u, 2147483647u, 2147483648u, 4294967295u}) {
        omu_time_t t = T(s, 0);
        // Starts at -1, which none of the expected counts equals on a 64-bit type, so an output
        // that was never written is noticed.
        time_t out = -1;
        if (sizeof(time_t) > 4) {
            EXPECT_EQ(omu_time_secondsastimet(&t, &out), OMU_R_SUCCESS);
            EXPECT_EQ(out, static_cast<time_t>(s));
        } else {
            EXPECT_EQ(omu_time_secondsastimet(&t, &out),
                      s > 2147483647u ? OMU_R_RANGE : OMU_R_SUCCESS);
        }
    }
}

TEST(TimeTest, ClockReadsAreSane) {
    omu_time_t now;
    ASSERT_EQ(omu_time_now(&now), OMU_R_SUCCESS);
    EXPECT_LT(now.nanoseconds, 1000000000u);
    EXPECT_EQ(now.nanoseconds % 1000, 0u);  // microsecond resolution
    // This clock is read after the first one and the second may tick over in between, hence the
    // tolerance of 2 seconds.
    time_t sys = time(nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(now.seconds) - sys), 2);

    omu_stdtime_t st;
    omu_stdtime_get(&st);
    EXPECT_LE(std::llabs(static_cast<long long>(st) - sys), 2);

    omu_time_t later;
    omu_interval_t i = I(100, 999999999);
    ASSERT_EQ(omu_time_nowplusinterval(&later, &i), OMU_R_SUCCESS);
    // The clock is read again for later, so the difference is at least the interval cut to
    // microseconds, 100999999. The upper bound leaves about 9 seconds for a slow machine.
    EXPECT_GE(omu_time_microdiff(&later, &now), 100999999u);
    EXPECT_LE(omu_time_microdiff(&later, &now), 110000000u);

    // Any current time of at least one second overflows when the largest interval is added, and
    // the output must then keep its old value.
    omu_interval_t huge = I(4294967295u, 0);
    omu_time_t untouched = T(3, 3);
    EXPECT_EQ(omu_time_nowplusinterval(&untouched, &huge), OMU_R_RANGE);
    EXPECT_EQ(untouched.seconds, 3u);
    EXPECT_EQ(untouched.nanoseconds, 3u);
}

TEST(TimeTest, UtcFormsMatchDate) {
    // The instants include the epoch, the leap day 29 February 2000 and the last second that 32
    // bits can hold.
    for (unsigned int s : {1299334029u, 0u, 951782400u, 4294967295u}) {
        SCOPED_TRACE(s);
        // The date command gets whole seconds only, so a match shows that 999999999 ns is dropped
        // and not rounded up.
        omu_time_t t = T(s, 999999999);
        char http[32], iso[32];
        omu_time_formathttptimestamp(&t, http, sizeof(http));
        omu_time_formatISO8601(&t, iso, sizeof(iso));
        std::string at = "date -u -d @" + std::to_string(s) + " ";
        // LC_ALL=C fixes English day and month names in the reference text; the ISO form below is
        // digits and fixed letters, so it needs no locale.
        EXPECT_EQ(http, run("LC_ALL=C " + at + "'+%a, %d %b %Y %H:%M:%S GMT'"));
        EXPECT_EQ(iso, run(at + "'+%Y-%m-%dT%H:%M:%SZ'"));
    }
    omu_time_t t = T(1299334029u, 0);
    char http[32];
    omu_time_formathttptimestamp(&t, http, sizeof(http));
    EXPECT_STREQ(http, "Sat, 05 Mar 2011 14:07:09 GMT");
    // An exact fit: 20 characters and the terminator.
    char iso[21];
    omu_time_formatISO8601(&t, iso, sizeof(iso));
    EXPECT_STREQ(iso, "2011-03-05T14:07:09Z");
    // Too small: the leading characters, terminated.
    char small[8];
    omu_time_formatISO8601(&t, small, sizeof(small));
    EXPECT_STREQ(small, "2011-03");
}

TEST(TimeTest, LogTimeStamp) {
    // Local time zone fixed for the test, and compared with date(1) in it.
    setenv("TZ", "UTC", 1);
    // Makes the C library pick up the new TZ value in this process. The date commands below set
    // their own TZ.
    tzset();
    // Milliseconds are cut, not rounded, and padded to three digits: 42000000 ns gives .042,
    // 999999 ns gives .000, and 999999999 ns stays at .999 without moving to the next second.
    struct {
        unsigned int ns;
        const char *suffix;
    } cases[] = {{42000000, ".042"}, {999999999, ".999"}, {1000000, ".001"}, {999999, ".000"}};
    for (const auto &c : cases) {
        omu_time_t t = T(1299334029u, c.ns);
        char buf[64];
        omu_time_formattimestamp(&t, buf, sizeof(buf));
        std::string want =
            run("TZ=UTC LC_ALL=C date -d @1299334029 '+%d-%b-%Y %H:%M:%S'") + c.suffix;
        EXPECT_EQ(buf, want);
    }
    // Pins the reference itself to a literal, since the loop above only compares with whatever the
    // command prints.
    EXPECT_EQ(run("TZ=UTC LC_ALL=C date -d @1299334029 '+%d-%b-%Y %H:%M:%S'"),
              "05-Mar-2011 14:07:09");

    omu_time_t t = T(1299334029u, 42000000);
    char buf[64];
    // Room for the date but not all the milliseconds: cut short.
    omu_time_formattimestamp(&t, buf, 23);
    EXPECT_STREQ(buf, "05-Mar-2011 14:07:09.0");
    // Too small for the date: the fallback text, cut to len - 1.
    omu_time_formattimestamp(&t, buf, 10);
    EXPECT_STREQ(buf, "99-Bad-99");
    omu_time_formattimestamp(&t, buf, 1);
    EXPECT_STREQ(buf, "");
}

TEST(TimeTest, ConditionWaitUntil) {
    omu_mutex_t m;
    omu_condition_t c;
    ASSERT_EQ(omu_mutex_init(&m), OMU_R_SUCCESS);
    ASSERT_EQ(omu_condition_init(&c), OMU_R_SUCCESS);

    // A deadline already past.
    omu_time_t past = T(1, 0);
    LOCK(&m);
    EXPECT_EQ(omu_condition_waituntil(&c, &m, &past), OMU_R_TIMEDOUT);
    // The mutex is held again: the owner may unlock it.
    UNLOCK(&m);

    // Woken well before a distant deadline.
    bool flag = false;
    omu_time_t deadline;
    omu_interval_t i = I(60, 0);
    ASSERT_EQ(omu_time_nowplusinterval(&deadline, &i), OMU_R_SUCCESS);
    // The flag changes under the mutex, so the signal can't be lost. If this thread runs first,
    // the waiter sees the flag and never waits; otherwise it can get the mutex only once the wait
    // has released it.
    std::thread waker([&] {
        LOCK(&m);
        flag = true;
        SIGNAL(&c);
        UNLOCK(&m);
    });
    omu_result_t result = OMU_R_SUCCESS;
    // The flag is tested again after each return, so a spurious wake-up just waits again. A
    // timeout ends the loop too, so a missing signal fails the test after about 60 seconds instead
    // of hanging it.
    LOCK(&m);
    while (!flag && result == OMU_R_SUCCESS) result = omu_condition_waituntil(&c, &m, &deadline);
    UNLOCK(&m);
    // The join comes before the destroy calls because the waker may still be inside its unlock
    // when the loop above ends.
    waker.join();
    EXPECT_EQ(result, OMU_R_SUCCESS);
    EXPECT_TRUE(flag);

    EXPECT_EQ(omu_condition_destroy(&c), OMU_R_SUCCESS);
    DESTROYLOCK(&m);
}

TEST(TimeDeathTest, BadArgumentsAssert) {
    omu_time_t t;
    omu_interval_t i;
    // 999999999 is the largest nanosecond count accepted; one more already makes a full second.
    EXPECT_DEATH(omu_time_set(&t, 1, 1000000000u), "REQUIRE");
    EXPECT_DEATH(omu_interval_set(&i, 1, 1000000000u), "REQUIRE");
    // Writing the fields directly gets past the setter's check, so the reading function meets the
    // bad value and stops with its own INSIST.
    t.seconds = 1;
    t.nanoseconds = 1000000000u;
    EXPECT_DEATH((void)omu_time_isepoch(&t), "INSIST");
    char buf[4];
    omu_time_t ok = T(1, 0);
    // A length of 0 leaves no room even for the terminator, so it is refused outright, unlike a
    // buffer that is merely too short, which gets cut text.
    EXPECT_DEATH(omu_time_formatISO8601(&ok, buf, 0), "REQUIRE\\(len > 0\\)");
}

}  // namespace
