// What the resolver reports on servers: smoothed round-trip times, lame
// marks, the callers' flag bits, and stand-alone address infos with their
// 1800-second window.
#include <arpa/inet.h>
#include <omu/random.h>

#include <set>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

// Parses with EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
// return void. A malformed literal is therefore reported, but the function still goes on to return
// an address.
omu_sockaddr_t sockaddr4(const char *text, in_port_t port) {
    struct in_addr ina;
    EXPECT_EQ(inet_pton(AF_INET, text, &ina), 1);
    omu_sockaddr_t sa;
    omu_sockaddr_fromin(&sa, &ina, port);
    return sa;
}

class AdbServerTest : public AdbTest {
   protected:
    // Takes a stand-alone info at the fixture's current time. The caller owns it and has to hand
    // it back with dns_adb_freeaddrinfo. A failed lookup is only recorded as a test failure, so
    // the result may still be null.
    dns_adbaddrinfo_t *info(const char *addr, in_port_t port = 53) {
        omu_sockaddr_t sa = sockaddr4(addr, port);
        dns_adbaddrinfo_t *ai = nullptr;
        EXPECT_EQ(dns_adb_findaddrinfo(adb, &sa, &ai, clock_now), OMU_R_SUCCESS);
        return ai;
    }
};

// The factor is the weight of the old time in tenths: 1000 and 2000 with factor 7 give 700 + 600 =
// 1300. Each term is divided by ten before it is multiplied, so 15 with factor 0 gives 10. Factor
// 10 ignores the new time and ages the old one to 98 percent, rounded down: 1000 becomes 980 and 7
// becomes 6.
TEST_F(AdbServerTest, SmoothedRoundTripTimes) {
    struct {
        unsigned int old, rtt, factor, expect;
    } rows[] = {
        {1000, 2000, 7, 1300},
        {1000, 2000, 0, 2000},
        {1000, 2000, 10, 980},
        {1000, 15, 0, 10},
        {1000, 2000, 5, 1500},
        {7, 1000, 10, 6},
        {0xffffffffu, 0, 10, 4209067949u},  // ageing does not overflow
    };
    dns_adbaddrinfo_t *ai = info("192.0.2.1");
    ASSERT_NE(ai, nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.old) + " " + std::to_string(row.rtt) + " " +
                     std::to_string(row.factor));
        // Only the entry is reset, not the info. After the second row the info still holds 2000,
        // so the 980 expected in the third shows that the entry's time is the input.
        ai->entry->srtt = row.old;
        dns_adb_adjustsrtt(adb, ai, row.rtt, row.factor);
        EXPECT_EQ(ai->srtt, row.expect);
        EXPECT_EQ(ai->entry->srtt, row.expect);
        EXPECT_EQ(ai->entry->expires, clock_now + 1800);
    }
    dns_adb_freeaddrinfo(adb, &ai);
    EXPECT_EQ(ai, nullptr);
}

TEST_F(AdbServerTest, NewEntriesStartAtASeededRandomTimeFrom1To32) {
    std::vector<unsigned int> first, second;
    for (auto *out : {&first, &second}) {
        // Both passes start from the same seed and ask for the same addresses in the same order,
        // so they must draw the same sequence.
        omu_random_seed(42);
        for (int i = 0; i < 64; i++) {
            std::string a = "192.0.2." + std::to_string(i + 1);
            dns_adbaddrinfo_t *ai = info(a.c_str());
            out->push_back(ai->srtt);
            dns_adb_freeaddrinfo(adb, &ai);
        }
        // Without the flush the second pass would find the first pass's entries and read their
        // stored times back, and the two vectors would match without a second draw.
        dns_adb_flush(adb);  // the entries still hold their window: drop them
    }
    EXPECT_EQ(first, second);
    EXPECT_TRUE(
        std::all_of(first.begin(), first.end(), [](unsigned v) { return v >= 1 && v <= 32; }));
    EXPECT_GT(std::set<unsigned int>(first.begin(), first.end()).size(), 8u);
}

TEST_F(AdbServerTest, LameMarksKeepTheLaterTime) {
    dns_adbaddrinfo_t *ai = info("192.0.2.1");
    Name q("zone.test.");
    omu_stdtime_t t = clock_now;
    struct {
        omu_stdtime_t mark;   // offset given to dns_adb_marklame
        omu_stdtime_t timer;  // the mark's end afterwards
    } rows[] = {{100, 100}, {200, 200}, {50, 200}, {200, 200}};
    // The third row offers an earlier end, 50, after 200 has been stored, and the timer must stay
    // at 200.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mark);
        EXPECT_EQ(dns_adb_marklame(adb, ai, q.name, dns_rdatatype_ns, t + row.mark), OMU_R_SUCCESS);
        dns_adbentry_t *e = ai->entry;
        ASSERT_EQ(OMU_LIST_HEAD(e->lameinfo), OMU_LIST_TAIL(e->lameinfo));  // one mark
        EXPECT_EQ(OMU_LIST_HEAD(e->lameinfo)->lame_timer, t + row.timer);
    }
    // Another type is another mark.
    EXPECT_EQ(dns_adb_marklame(adb, ai, q.name, dns_rdatatype_a, t + 10), OMU_R_SUCCESS);
    struct {
        omu_stdtime_t at;
        dns_rdatatype_t type;
        bool lame;
    } tests[] = {{0, dns_rdatatype_ns, true},   {10, dns_rdatatype_a, true},
                 {11, dns_rdatatype_a, false},  {11, dns_rdatatype_ns, true},
                 {200, dns_rdatatype_ns, true}, {201, dns_rdatatype_ns, false}};  // in time order
    // A mark still counts at its exact end and stops one second later: type A is lame at 10 but
    // not at 11. Asking about a late time first would drop marks that earlier rows need.
    for (const auto &row : tests) {
        SCOPED_TRACE(row.at);
        // entry_is_lame is called directly here, so the test itself takes the lock of the entry's
        // bucket.
        omu_lockguard g(&adb->entrylocks[ai->entry->lock_bucket]);
        EXPECT_EQ(adb::entry_is_lame(adb, ai->entry, q.name, row.type, t + row.at), row.lame);
    }
    EXPECT_TRUE(OMU_LIST_EMPTY(ai->entry->lameinfo));  // expired marks went on the way
    dns_adb_freeaddrinfo(adb, &ai);
}

TEST_F(AdbServerTest, FlagsChangeUnderTheirMaskOnlyAndNeverTheDeadMark) {
    dns_adbaddrinfo_t *ai = info("192.0.2.1");
    struct {
        unsigned int bits, mask, expect;
    } rows[] = {
        {0x0f, 0x03, 0x03},
        {0x00, 0x01, 0x02},
        {0xf0, 0xf0, 0xf2},
        {0xffffffffu, 0x80000000u, 0xf2},  // the database's own bit
    };
    // The rows build on each other, since flags carry over. Bits outside the mask survive: 0x03
    // with bit 0 cleared leaves 0x02, and setting the high nibble then gives 0xf2.
    for (const auto &row : rows) {
        dns_adb_changeflags(adb, ai, row.bits, row.mask);
        EXPECT_EQ(ai->flags, row.expect);
        EXPECT_EQ(ai->entry->flags, row.expect);
    }
    // A new info of the same address carries the entry's flags and time.
    dns_adb_adjustsrtt(adb, ai, 5000, 0);
    dns_adbaddrinfo_t *again = info("192.0.2.1");
    EXPECT_EQ(again->entry, ai->entry);
    EXPECT_EQ(again->flags, 0xf2u);
    EXPECT_EQ(again->srtt, 5000u);
    dns_adb_freeaddrinfo(adb, &again);
    dns_adb_freeaddrinfo(adb, &ai);
}

TEST_F(AdbServerTest, AddressInfosByPortAndTheirEntryWindow) {
    cacheadd("ns.test.", "A", 3600, {"192.0.2.1"});
    dns_adbfind_t *f = find("ns.test.", DNS_ADBFIND_INET);
    ASSERT_EQ(addresses(f), std::vector<std::string>{"192.0.2.1#53"});
    // This pointer is borrowed from the find, so the comparisons that use it have to come before
    // destroy(f).
    dns_adbentry_t *fromdns = OMU_LIST_HEAD(f->list)->entry;

    // Port 53 given explicitly is another entry than the port-0 one from
    // DNS data, in the same bucket.
    dns_adbaddrinfo_t *ai = info("192.0.2.1", 53);
    EXPECT_NE(ai->entry, fromdns);
    EXPECT_EQ(ai->entry->lock_bucket, fromdns->lock_bucket);
    dns_adbaddrinfo_t *other = info("192.0.2.1", 5300);
    EXPECT_NE(other->entry, ai->entry);
    dns_adb_freeaddrinfo(adb, &other);
    dns_adb_freeaddrinfo(adb, &ai);
    destroy(f);

    // Released infos keep their entries for 1800 seconds; an entry goes
    // when its time equals now.
    EXPECT_NE(dump().find("[ttl 1800]"), std::string::npos) << dump();
    // One second short of the window the entry must still be listed. The next step lands exactly
    // on 1800, where it must be gone.
    clock_now += 1799;
    EXPECT_NE(dump().find("Unassociated entries\n;\n;\t192.0.2.1"), std::string::npos);
    clock_now += 1;
    EXPECT_EQ(dump().find("Unassociated entries\n;\n;\t"), std::string::npos) << dump();
}

// The call is made directly because info() expects success. On refusal the pointer stays null, so
// there is nothing to free.
TEST_F(AdbServerTest, FindaddrinfoAfterShutdownIsRefused) {
    dns_adb_shutdown(adb);
    omu_sockaddr_t sa = sockaddr4("192.0.2.1", 53);
    dns_adbaddrinfo_t *ai = nullptr;
    EXPECT_EQ(dns_adb_findaddrinfo(adb, &sa, &ai, clock_now), OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(ai, nullptr);
}

}  // namespace
