// The retry interval of a query: 800 ms doubled per gathering from the
// third on, at least twice the server's round-trip time, at most 10 s.
#include <gtest/gtest.h>

#include "resolver/resolver_p.h"

namespace {

TEST(RetryInterval, GrowsWithGatheringsAndRoundTrip) {
    struct Case {
        unsigned int restarts;
        unsigned int rtt;    // microseconds
        unsigned long want;  // milliseconds
    } cases[] = {
        {0, 50000, 800},     {1, 50000, 800},   {2, 50000, 800},   {3, 50000, 1600},
        {4, 50000, 3200},    {5, 50000, 6400},  {6, 50000, 10000}, {10, 50000, 10000},
        {0, 700000, 1400},   {2, 700000, 1400}, {3, 700000, 1600}, {0, 1000000, 2000},
        {0, 6000000, 10000}, {0, 0, 800},
    };
    for (const Case &c : cases) {
        fetchctx_t fctx{};
        fctx.restarts = c.restarts;
        fctx__setretryinterval(&fctx, c.rtt);
        unsigned long ms = fctx.interval.seconds * 1000UL + fctx.interval.nanoseconds / 1000000;
        EXPECT_EQ(ms, c.want) << "restarts " << c.restarts << " rtt " << c.rtt;
    }
}

}  // namespace
