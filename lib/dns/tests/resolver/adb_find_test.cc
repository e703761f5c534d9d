// Address finds: what a find knows at once from the view's cache and
// hints, the fetches it starts, aliases, its one event when fetches end,
// cancellation, lame addresses, and the import of fetched addresses with
// their TTL clamp, negative answers and failures.
#include <dns/zone.h>

#include <algorithm>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

// The same bits serve as request and as state: passed in the options they name the families
// wanted, and in query_pending they name the families still being fetched. That is why rows and
// checks below compare query_pending with BOTH directly.
constexpr unsigned int BOTH = DNS_ADBFIND_INET | DNS_ADBFIND_INET6;
// A request, not a promise. A find that has no event to send drops the bit from its own options,
// so the tests read f->options back to learn whether an event will come.
constexpr unsigned int EVENT = DNS_ADBFIND_WANTEVENT;

// Loads the cache and the hints with one name per situation, so that a test can pick a starting
// state by name. Names such as none.test. and v6only.test. are left out on purpose: a find for
// them has to fetch.
class AdbFindTest : public AdbTest {
   protected:
    void SetUp() override {
        // The base class goes first, since the records below are put into the cache and hints of
        // the fixture it sets up.
        AdbTest::SetUp();
        cacheadd("both.test.", "A", 3600, {"192.0.2.1"});
        cacheadd("both.test.", "AAAA", 3600, {"2001:db8::1"});
        // Three names with the same data, because a find leaves state behind on its name. Once
        // v4.test. has an AAAA fetch running, a second find for it could no longer show what the
        // options alone decide.
        for (const char *n : {"v4.test.", "avoid.test.", "empty.test."})
            cacheadd(n, "A", 3600, {"192.0.2.4"});
        cacheadd("alias.test.", "CNAME", 600, {"target.test."});
        cacheadd("dname.test.", "DNAME", 600, {"other.test."});
        cacheadd("glue.test.", "A", 3600, {"192.0.2.9"}, dns_trust_glue);
        add(hints, "a.root.test.", "A", 3600000, {"198.51.100.1"});
        // The name is in the hints but has no address there, which is a different answer from a
        // name the hints do not know.
        add(hints, "b.root.test.", "TXT", 3600000, {"\"no address\""});
    }
};

// Each row uses a name of its own, so no row sees fetches or results left by an earlier one. No
// fetch is completed in this test; the rows describe the state right after the find was created.
TEST_F(AdbFindTest, WhatAFindKnowsAtOnceAndWhatItFetches) {
    struct Row {
        const char *name;
        unsigned int options;
        omu_result_t result;
        std::vector<std::string> addrs;
        // Compared in order as well as content: the A fetch is expected before the AAAA fetch.
        std::vector<std::string> fetches;  // started by this find
        bool event;                        // WANTEVENT kept
        // Independent of the event column: empty.test. has given up its event, yet its AAAA fetch
        // is running and stays in this mask.
        unsigned int pending;              // query_pending
        const char *target;                // alias target, or null
    } rows[] = {
        {"both.test.",
         BOTH | EVENT,
         OMU_R_SUCCESS,
         {"192.0.2.1#53", "2001:db8::1#53"},
         {},
         false,
         0,
         nullptr},
        {"v4.test.",
         BOTH | EVENT,
         OMU_R_SUCCESS,
         {"192.0.2.4#53"},
         {"v4.test./AAAA"},
         true,
         DNS_ADBFIND_INET6,
         nullptr},
        // An address is had: no fetch for the other family.
        {"avoid.test.",
         BOTH | EVENT | DNS_ADBFIND_AVOIDFETCHES,
         OMU_R_SUCCESS,
         {"192.0.2.4#53"},
         {},
         false,
         0,
         nullptr},
        // Only an empty find wants the event; the fetch still runs.
        {"empty.test.",
         BOTH | EVENT | DNS_ADBFIND_EMPTYEVENT,
         OMU_R_SUCCESS,
         {"192.0.2.4#53"},
         {"empty.test./AAAA"},
         false,
         DNS_ADBFIND_INET6,
         nullptr},
        {"none.test.",
         BOTH | EVENT,
         OMU_R_SUCCESS,
         {},
         {"none.test./A", "none.test./AAAA"},
         true,
         BOTH,
         nullptr},
        {"v6only.test.",
         DNS_ADBFIND_INET6 | EVENT,
         OMU_R_SUCCESS,
         {},
         {"v6only.test./AAAA"},
         true,
         DNS_ADBFIND_INET6,
         nullptr},
        {"alias.test.", BOTH | EVENT, DNS_R_ALIAS, {}, {}, false, 0, "target.test."},
        {"x.dname.test.", BOTH | EVENT, DNS_R_ALIAS, {}, {}, false, 0, "x.other.test."},
        // Glue only when the find allows it.
        {"glue.test.",
         DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK,
         OMU_R_SUCCESS,
         {"192.0.2.9#53"},
         {},
         false,
         0,
         nullptr},
        {"a.root.test.",
         DNS_ADBFIND_INET | DNS_ADBFIND_HINTOK,
         OMU_R_SUCCESS,
         {"198.51.100.1#53"},
         {},
         false,
         0,
         nullptr},
        // "hint nxrrset" stops the A fetch but not the AAAA fetch.
        {"b.root.test.",
         BOTH | DNS_ADBFIND_HINTOK,
         OMU_R_SUCCESS,
         {},
         {"b.root.test./AAAA"},
         false,
         DNS_ADBFIND_INET6,
         nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The resolver's list grows over the whole loop, so the count before the find marks where
        // this row's fetches begin.
        size_t before = resolver.count();
        dns_fixedname_t fixed;
        dns_name_t *target = dns_fixedname_initname(&fixed);
        omu_result_t result;
        dns_adbfind_t *f = find(row.name, row.options, &result, 0, target);
        // An alias result comes with a find too, so the DNS_R_ALIAS rows pass here and have to
        // release theirs like the others.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(addresses(f), row.addrs);
        std::vector<std::string> all = resolver.started();
        // Takes just the tail added by this row. For none.test. two fetches exist already, from
        // v4.test. and empty.test., so the slice starts at index 2 and holds the new A and AAAA
        // fetches. The cast gives the iterator offset its signed type.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  row.fetches);
        EXPECT_EQ((f->options & DNS_ADBFIND_WANTEVENT) != 0, row.event);
        EXPECT_EQ(f->query_pending, row.pending);
        // Rows without an alias expect the target to read as the root name.
        EXPECT_EQ(row.target == nullptr ? "." : nametext(target),
                  row.target == nullptr ? "." : row.target);
        // The row's fetches are left running, so without the cancel no event would come for a find
        // that still expects one.
        if (row.event) dns_adb_cancelfind(f);
        done(f);
    }
    // Address fetches skip validation.
    for (auto &fe : resolver.fetches) EXPECT_EQ(fe->options, 0x20u) << fe->name;
    // The counters must agree with the table. The single A fetch is that of none.test.; the five
    // AAAA fetches belong to v4, empty, none, v6only and b.root.
    EXPECT_EQ(counter(DNS_RESSTATSCOUNTER_GLUEFETCHV4), 1u);
    EXPECT_EQ(counter(DNS_RESSTATSCOUNTER_GLUEFETCHV6), 5u);
}

// A family the cache had nothing for is looked at again only in a later
// second: records stored meanwhile are found then, and a find of the same
// second that may fetch still starts the fetch the miss calls for.
TEST_F(AdbFindTest, AFamilyTheCacheLackedIsLookedAtAgainTheNextSecond) {
    cacheadd("late.test.", "A", 3600, {"192.0.2.7"});
    // Each find below gets its time as an argument, so "the same second" and "the next second" are
    // exact and do not depend on how fast the test runs.
    const omu_stdtime_t t0 = clock_now;
    // This find notes for second t0 that the cache has no AAAA. AVOIDFETCHES together with the A
    // address found keeps it from starting a fetch, so the later finds depend on the cache alone.
    dns_adbfind_t *f = find("late.test.", BOTH | DNS_ADBFIND_AVOIDFETCHES, nullptr, t0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(addresses(f), std::vector<std::string>({"192.0.2.7#53"}));
    done(f);
    cacheadd("late.test.", "AAAA", 3600, {"2001:db8::7"});
    f = find("late.test.", BOTH | DNS_ADBFIND_AVOIDFETCHES, nullptr, t0);
    ASSERT_NE(f, nullptr);
    // The AAAA record is in the cache by now, but the miss noted at t0 still holds for t0, so the
    // answer is unchanged.
    EXPECT_EQ(addresses(f), std::vector<std::string>({"192.0.2.7#53"}));
    done(f);
    f = find("late.test.", BOTH | DNS_ADBFIND_AVOIDFETCHES, nullptr, t0 + 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(addresses(f), std::vector<std::string>({"192.0.2.7#53", "2001:db8::7#53"}));
    done(f);
    // All three finds had an address and avoided fetches, so the AAAA address seen at t0 + 1 can
    // have come from the cache alone.
    EXPECT_TRUE(resolver.started().empty());

    // The second half repeats the miss on a fresh name, this time followed by a find that is
    // allowed to fetch.
    cacheadd("late6.test.", "A", 3600, {"192.0.2.8"});
    f = find("late6.test.", BOTH | DNS_ADBFIND_AVOIDFETCHES, nullptr, t0);
    ASSERT_NE(f, nullptr);
    done(f);
    EXPECT_TRUE(resolver.started().empty());
    // Same second, but without AVOIDFETCHES. Skipping the cache lookup must not be taken for
    // "nothing to do": the family is still missing, so the fetch has to start and the find has to
    // wait for it.
    f = find("late6.test.", BOTH | EVENT, nullptr, t0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(addresses(f), std::vector<std::string>({"192.0.2.8#53"}));
    EXPECT_EQ(resolver.started(), std::vector<std::string>({"late6.test./AAAA"}));
    EXPECT_EQ(f->query_pending, DNS_ADBFIND_INET6);
    dns_adb_cancelfind(f);
    done(f);
}

TEST_F(AdbFindTest, WithoutAResolverAnUnknownNameIsLeftUnfetched) {
    // The fixture's database is closed before its replacement is made, and all finds below go to
    // the new one.
    closeadb();
    newadb(false);
    dns_adbfind_t *f = find("none.test.", BOTH | EVENT);
    ASSERT_NE(f, nullptr);
    // With no fetch to wait for, keeping the bit would leave the caller waiting for an event that
    // cannot come.
    EXPECT_EQ(f->options & DNS_ADBFIND_WANTEVENT, 0u);
    EXPECT_TRUE(OMU_LIST_EMPTY(f->list));
    EXPECT_EQ(f->result_v4, OMU_R_NOTFOUND);
    EXPECT_EQ(f->result_v6, OMU_R_NOTFOUND);
    destroy(f);
    // Lets the receiving task work off whatever was queued, so that a count of zero means no event
    // was sent and not that it was still on its way.
    drain(mctx, task);
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(AdbFindTest, StartAtZoneFindsStayApartAndFetchUnshared) {
    add(hints, ".", "NS", 3600000, {"a.root.test."});
    dns_adbfind_t *plain = find("none.test.", DNS_ADBFIND_INET | EVENT);
    dns_adbfind_t *atzone = find("none.test.", DNS_ADBFIND_INET | EVENT | DNS_ADBFIND_STARTATZONE);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(atzone, nullptr);
    // Two plain finds for one name would share a single fetch. Two fetches here show that the
    // start-at-zone option is part of what identifies a name record. The finds were created in
    // order, so index 0 belongs to plain and index 1 to atzone.
    ASSERT_EQ(resolver.count(), 2u);  // one A fetch for each name record
    EXPECT_FALSE(resolver.fetches[0]->at_zone);
    EXPECT_TRUE(resolver.fetches[1]->at_zone);
    // The 0x20 of an ordinary address fetch plus bit 0x02, which the start-at-zone fetch adds.
    EXPECT_EQ(resolver.fetches[1]->options, 0x22u);
    dns_adb_cancelfind(plain);
    dns_adb_cancelfind(atzone);
    done(plain);
    done(atzone);
}

TEST_F(AdbFindTest, OneEventWhenTheFirstFetchBringsAddressesForEveryWaitingFind) {
    dns_adbfind_t *first = find("none.test.", BOTH | EVENT);
    dns_adbfind_t *second = find("none.test.", BOTH | EVENT);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(resolver.count(), 2u);  // the second find started nothing
    // The second find started no fetch but waits on those of the first, so it has to carry the
    // same pending families.
    EXPECT_EQ(second->query_pending, BOTH);

    Records aaaa(mctx, "AAAA", 3600, {"2001:db8::53"});
    // The AAAA answer arrives while the A fetch is still running. One family with addresses is
    // enough to end the wait, and it does so for both finds at once.
    complete(mctx, resolver.find("none.test.", dns_rdatatype_aaaa), OMU_R_SUCCESS, &aaaa);
    ASSERT_TRUE(waitfor([&] { return events.count() == 2; }));
    EXPECT_EQ(events.types_for(first), std::vector<omu_eventtype_t>{DNS_EVENT_ADBMOREADDRESSES});
    EXPECT_EQ(events.types_for(second), std::vector<omu_eventtype_t>{DNS_EVENT_ADBMOREADDRESSES});
    EXPECT_EQ(first->result_v6, OMU_R_SUCCESS);
    destroy(first);
    destroy(second);

    // The A fetch ending later concerns no find any more.
    Records a(mctx, "A", 3600, {"192.0.2.53"});
    complete(mctx, resolver.find("none.test.", dns_rdatatype_a), OMU_R_SUCCESS, &a);
    // The order of the two drains matters. The completion is handled on the database's task, which
    // may then send to the receiving task; draining the receiver first could miss such an event.
    drain(mctx, adb->task);
    drain(mctx, task);
    EXPECT_EQ(events.count(), 2u);

    dns_adbfind_t *again = find("none.test.", BOTH | EVENT);
    // The late A answer was stored although no find was waiting for it, so a new find has both
    // families without a fetch and drops its event option.
    EXPECT_EQ(addresses(again), (std::vector<std::string>{"192.0.2.53#53", "2001:db8::53#53"}));
    EXPECT_EQ(again->options & DNS_ADBFIND_WANTEVENT, 0u);
    EXPECT_EQ(resolver.count(), 2u);
    destroy(again);
}

TEST_F(AdbFindTest, FailedFetchesEndWithNoMoreAddressesAndBlockTheFamilyFor300Seconds) {
    dns_adbfind_t *f = find("none.test.", BOTH | EVENT);
    // A failure does not end the wait while another family is pending. It ends when the last
    // pending fetch fails too, and then with the "no more addresses" event.
    complete(mctx, resolver.find("none.test.", dns_rdatatype_a), OMU_R_TIMEDOUT);
    drain(mctx, adb->task);
    drain(mctx, task);
    EXPECT_EQ(events.count(), 0u);  // still awaiting IPv6
    complete(mctx, resolver.find("none.test.", dns_rdatatype_aaaa), OMU_R_TIMEDOUT);
    ASSERT_TRUE(waitfor([&] { return events.count() == 1; }));
    EXPECT_EQ(events.types_for(f), std::vector<omu_eventtype_t>{DNS_EVENT_ADBNOMOREADDRESSES});
    // The find reports a plain failure for the family; the timeout the fetch ended with is not
    // passed through.
    EXPECT_EQ(f->result_v4, OMU_R_FAILURE);
    EXPECT_EQ(f->result_v6, OMU_R_FAILURE);
    destroy(f);
    EXPECT_EQ(counter(DNS_RESSTATSCOUNTER_GLUEFETCHV4FAIL), 1u);
    EXPECT_EQ(counter(DNS_RESSTATSCOUNTER_GLUEFETCHV6FAIL), 1u);

    struct {
        // Seconds after the failure. The block holds through its last second: at +300 both
        // families still report failure, and at +301 it has run out, so one A and one AAAA fetch
        // start. That row comes last because its find starts fetches that would change the rows
        // before it.
        omu_stdtime_t after;
        size_t fetches;  // started by the find
    } rows[] = {{1, 0}, {299, 0}, {300, 0}, {301, 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.after);
        size_t before = resolver.count();
        // No event is asked for, so the find can be destroyed at once even in the row where
        // fetches have just started.
        dns_adbfind_t *g = find("none.test.", BOTH, nullptr, clock_now + row.after);
        EXPECT_EQ(resolver.count() - before, row.fetches);
        // After the block has run out the results describe a new fetch, so just the fetch count is
        // checked for that row.
        if (row.fetches == 0) {
            EXPECT_EQ(g->result_v4, OMU_R_FAILURE);
            EXPECT_EQ(g->result_v6, OMU_R_FAILURE);
        }
        destroy(g);
    }
}

TEST_F(AdbFindTest, CancelSendsExactlyOneEvent) {
    // Canceled while waiting: the cancel event, and nothing when the fetch ends.
    dns_adbfind_t *f = find("none.test.", BOTH | EVENT);
    dns_adb_cancelfind(f);
    ASSERT_TRUE(waitfor([&] { return events.count() == 1; }));
    EXPECT_EQ(events.types_for(f), std::vector<omu_eventtype_t>{DNS_EVENT_ADBCANCELED});
    // The cancel also settles the results: both families read as canceled and not as still
    // pending.
    EXPECT_EQ(f->result_v4, OMU_R_CANCELED);
    EXPECT_EQ(f->result_v6, OMU_R_CANCELED);
    Records a(mctx, "A", 3600, {"192.0.2.53"});
    // The fetch outlives the canceled find. Its answer may be stored for the name, but it must not
    // produce a second event for f.
    complete(mctx, resolver.find("none.test.", dns_rdatatype_a), OMU_R_SUCCESS, &a);
    drain(mctx, adb->task);
    drain(mctx, task);
    EXPECT_EQ(events.types_for(f).size(), 1u);
    destroy(f);

    // Canceled while its event is on the way (the receiving task is held
    // up): the event on the way is the only one.
    dns_adbfind_t *g = find("late.test.", BOTH | EVENT);
    // Shared between the test thread and the task's thread, hence atomic: holding says the handler
    // is running, release lets it finish.
    std::atomic<bool> release{false}, holding{false};
    // An event carries a single argument, so both flags travel in one struct. It lives on the
    // test's stack, and the handler is done with it before the test ends because the drain below
    // waits for the task.
    struct Hold {
        std::atomic<bool> *release, *holding;
    } hold{&release, &holding};
    // A task runs its events one at a time. While this handler waits, an event sent to the task
    // stays queued, which keeps the find's event "sent but not received" for as long as the test
    // needs.
    omu_event_t *blocker = omu_event_allocate(
        mctx, nullptr, 1,
        [](omu_task_t *, omu_event_t *ev) {
            auto *h = static_cast<Hold *>(ev->ev_arg);
            h->holding->store(true);
            poll_peer::eventually([&] { return h->release->load(); });
            omu_event_free(&ev);
        },
        &hold, sizeof(omu_event_t));
    omu_task_send(task, &blocker);
    // The fetch is completed after the handler is known to be running, so the find's event is
    // certain to queue up behind it.
    ASSERT_TRUE(waitfor([&] { return holding.load(); }));
    Records a2(mctx, "A", 3600, {"192.0.2.54"});
    complete(mctx, resolver.find("late.test.", dns_rdatatype_a), OMU_R_SUCCESS, &a2);
    // Just the database's task is drained here. The receiving task is held and would not run dry
    // until release is set.
    drain(mctx, adb->task);
    // The database marks the event as sent before anyone has received it. The cancel that follows
    // has to go by this mark and send nothing.
    EXPECT_NE(g->flags & DNS_ADBFIND_EVENTSENT, 0u);
    dns_adb_cancelfind(g);
    release = true;
    ASSERT_TRUE(waitfor([&] { return !events.types_for(g).empty(); }));
    // The wait above ends with the first event; the drain gives a wrongly sent second one time to
    // show up before the list is compared.
    drain(mctx, task);
    EXPECT_EQ(events.types_for(g), std::vector<omu_eventtype_t>{DNS_EVENT_ADBMOREADDRESSES});
    destroy(g);
}

// A lame mark belongs to an address, a zone and a query type together, and has an end time. The
// rows change one of these at a time to show that the address is left out when all of them match.
TEST_F(AdbFindTest, LameAddressesAreLeftOutForTheirQueryOnly) {
    cacheadd("ns.lame.test.", "A", 3600, {"192.0.2.7", "192.0.2.8"});
    dns_adbfind_t *f = find("ns.lame.test.", DNS_ADBFIND_INET, nullptr, 0, nullptr, "zone.test.");
    ASSERT_EQ(addresses(f).size(), 2u);
    // The address info is on the find's own list, so it has to be used for the marking before the
    // find is destroyed. The mark itself outlasts the find, as the finds in the loop show.
    dns_adbaddrinfo_t *first = OMU_LIST_HEAD(f->list);
    ASSERT_EQ(addresses(f)[0], "192.0.2.7#53");
    Name zone("zone.test.");
    ASSERT_EQ(dns_adb_marklame(adb, first, zone.name, dns_rdatatype_a, clock_now + 60),
              OMU_R_SUCCESS);
    destroy(f);

    struct {
        const char *qname;
        dns_rdatatype_t qtype;
        unsigned int options;
        // The mark was set to clock_now + 60. At +60 the address is still left out, at +61 it is
        // back.
        omu_stdtime_t at;  // seconds after now
        std::vector<std::string> addrs;
        // Tells the caller that an address was withheld, so that a short list is not taken for all
        // there is. With RETURNLAME nothing is withheld and the bit stays clear.
        bool pruned;
    } rows[] = {
        {"zone.test.", dns_rdatatype_a, 0, 0, {"192.0.2.8#53"}, true},
        {"zone.test.", dns_rdatatype_a, 0, 60, {"192.0.2.8#53"}, true},  // still lame at its time
        {"zone.test.",
         dns_rdatatype_a,
         DNS_ADBFIND_RETURNLAME,
         0,
         {"192.0.2.7#53", "192.0.2.8#53"},
         false},
        {"zone.test.", dns_rdatatype_aaaa, 0, 0, {"192.0.2.7#53", "192.0.2.8#53"}, false},
        {"other.test.", dns_rdatatype_a, 0, 0, {"192.0.2.7#53", "192.0.2.8#53"}, false},
        {"zone.test.", dns_rdatatype_a, 0, 61, {"192.0.2.7#53", "192.0.2.8#53"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.qname) + " +" + std::to_string(row.at));
        dns_adbfind_t *g = find("ns.lame.test.", DNS_ADBFIND_INET | row.options, nullptr,
                                clock_now + row.at, nullptr, row.qname, row.qtype);
        EXPECT_EQ(addresses(g), row.addrs);
        EXPECT_EQ((g->options & DNS_ADBFIND_LAMEPRUNED) != 0, row.pruned);
        destroy(g);
    }
}

// How a fetch's answer is kept: the TTL clamp, glue, negative answers,
// failures and aliases.
TEST_F(AdbFindTest, FetchedAnswersAndTheirLifetimes) {
    struct Row {
        const char *what;
        omu_result_t result;
        // The negative rows give a type but no rdatas: the record set then supplies a TTL and no
        // address.
        const char *type;  // of the answer's records, or null
        dns_ttl_t ttl;
        std::vector<std::string> rdatas;
        dns_trust_t trust;
        omu_eventtype_t event;
        omu_result_t find_v4;
        // Shows the limits at work: a TTL of 5 is raised to 10, 1000000 is cut to 86400, and 1234
        // passes unchanged. Glue and additional data get 10 whatever their TTL, here 3600, because
        // of their lower trust. A failure has no TTL and is kept for 300.
        omu_stdtime_t valid;  // expire_v4 - now, or expire_target - now for aliases
        const char *target;
    } rows[] = {
        {"short ttl",
         OMU_R_SUCCESS,
         "A",
         5,
         {"192.0.2.1"},
         dns_trust_answer,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         10,
         nullptr},
        {"long ttl",
         OMU_R_SUCCESS,
         "A",
         1000000,
         {"192.0.2.1"},
         dns_trust_answer,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         86400,
         nullptr},
        {"in range",
         OMU_R_SUCCESS,
         "A",
         1234,
         {"192.0.2.1"},
         dns_trust_answer,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         1234,
         nullptr},
        {"glue",
         OMU_R_SUCCESS,
         "A",
         3600,
         {"192.0.2.1"},
         dns_trust_glue,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         10,
         nullptr},
        {"additional",
         OMU_R_SUCCESS,
         "A",
         3600,
         {"192.0.2.1"},
         dns_trust_additional,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         10,
         nullptr},
        {"ncache nxdomain",
         DNS_R_NCACHENXDOMAIN,
         "A",
         5,
         {},
         dns_trust_answer,
         DNS_EVENT_ADBNOMOREADDRESSES,
         DNS_R_NXDOMAIN,
         10,
         nullptr},
        {"ncache nxrrset",
         DNS_R_NCACHENXRRSET,
         "A",
         100,
         {},
         dns_trust_answer,
         DNS_EVENT_ADBNOMOREADDRESSES,
         DNS_R_NXRRSET,
         100,
         nullptr},
        {"timeout",
         OMU_R_TIMEDOUT,
         nullptr,
         0,
         {},
         dns_trust_answer,
         DNS_EVENT_ADBNOMOREADDRESSES,
         OMU_R_FAILURE,
         300,
         nullptr},
        {"cname",
         DNS_R_CNAME,
         "CNAME",
         5,
         {"real.test."},
         dns_trust_answer,
         DNS_EVENT_ADBMOREADDRESSES,
         OMU_R_SUCCESS,
         10,
         "real.test."},
    };
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // snprintf: g++ 12 warns falsely on chained string concatenation at -O3.
        char text[32];
        snprintf(text, sizeof(text), "f%d.test.", i++);
        std::string name = text;
        // Each row works on a new name, f0.test., f1.test. and so on, so an answer kept by an
        // earlier row cannot stop this fetch from starting.
        dns_adbfind_t *f = find(name.c_str(), DNS_ADBFIND_INET | EVENT);
        ASSERT_NE(f, nullptr);
        Fetch *fe = resolver.find(name, dns_rdatatype_a);
        ASSERT_NE(fe, nullptr);
        // Stays null for the timeout row, which has no records to deliver. Owned here, so that the
        // records live until the row has been checked.
        std::unique_ptr<Records> records;
        if (row.type != nullptr)
            records = std::make_unique<Records>(mctx, row.type, row.ttl, row.rdatas);
        complete(mctx, fe, row.result, records.get(), row.trust,
                 row.target != nullptr ? name.c_str() : nullptr);
        ASSERT_TRUE(waitfor([&] { return !events.types_for(f).empty(); }));
        EXPECT_EQ(events.types_for(f), std::vector<omu_eventtype_t>{row.event});
        EXPECT_EQ(f->result_v4, row.find_v4);
        destroy(f);
        // The lifetime is read from the name record, since the find does not carry it. The outer
        // check fails if the name is gone, which would otherwise skip the inner checks unnoticed.
        EXPECT_TRUE(withname(name.c_str(), [&](dns_adbname_t *n) {
            if (row.target != nullptr) {
                EXPECT_EQ(nametext(&n->target), row.target);
                // An alias keeps its lifetime in a field of its own, and the same lower limit
                // applies: the CNAME's TTL of 5 becomes 10.
                EXPECT_EQ(n->expire_target - clock_now, row.valid);
            } else {
                EXPECT_EQ(n->expire_v4 - clock_now, row.valid);
            }
        }));
        if (row.target != nullptr) {
            // A new find learns the alias.
            dns_fixedname_t fixed;
            dns_name_t *target = dns_fixedname_initname(&fixed);
            omu_result_t result;
            dns_adbfind_t *g = find(name.c_str(), DNS_ADBFIND_INET, &result, 0, target);
            EXPECT_EQ(result, DNS_R_ALIAS);
            EXPECT_EQ(nametext(target), row.target);
            destroy(g);
        }
    }
}

TEST_F(AdbFindTest, ImportsShareEntriesAndKeepOneHookPerAddress) {
    dns_adbfind_t *f1 = find("one.test.", DNS_ADBFIND_INET | EVENT);
    dns_adbfind_t *f2 = find("two.test.", DNS_ADBFIND_INET | EVENT);
    // The same address twice in one answer. It must lead to one hook, or the name would list the
    // server twice and hold it twice.
    Records twice(mctx, "A", 3600, {"192.0.2.5", "192.0.2.5"});
    Records shared(mctx, "A", 3600, {"192.0.2.5"});
    complete(mctx, resolver.find("one.test.", dns_rdatatype_a), OMU_R_SUCCESS, &twice);
    complete(mctx, resolver.find("two.test.", dns_rdatatype_a), OMU_R_SUCCESS, &shared);
    // One event per find means both answers have been imported, so the names can be looked into
    // from here on.
    ASSERT_TRUE(waitfor([&] { return events.count() == 2; }));
    destroy(f1);
    destroy(f2);
    size_t hooks = 0;
    dns_adbentry_t *entry = nullptr;
    EXPECT_TRUE(withname("one.test.", [&](dns_adbname_t *n) {
        for (dns_adbnamehook *h = OMU_LIST_HEAD(n->v4); h != nullptr; h = OMU_LIST_NEXT(h, plink))
            hooks++;
        entry = OMU_LIST_HEAD(n->v4)->entry;
    }));
    EXPECT_EQ(hooks, 1u);
    // Both names point to the same entry object, so what is learned about the server through one
    // name is there for the other.
    EXPECT_TRUE(withname("two.test.",
                         [&](dns_adbname_t *n) { EXPECT_EQ(OMU_LIST_HEAD(n->v4)->entry, entry); }));
    // The entry's reference count is guarded by the lock of the entry's own bucket, not by that of
    // a name. The hooks of the two names keep the entry alive while it is read here.
    omu_lockguard g(&adb->entrylocks[entry->lock_bucket]);
    // One reference for each name. Had the repeated address been counted, this would read 3.
    EXPECT_EQ(entry->refcnt, 2u);
}

TEST_F(AdbFindTest, FlushedNameSendsCanceledToItsFindsAndForgetsTheirFetches) {
    dns_adbfind_t *f = find("none.test.", BOTH | EVENT);
    Name n("none.test.");
    // The name has two fetches running and cannot be freed yet. It is taken out of sight, its find
    // gets the cancel event, and the record waits as a dead name until both fetches have ended.
    dns_adb_flushname(adb, n.name);
    ASSERT_TRUE(waitfor([&] { return events.count() == 1; }));
    EXPECT_EQ(events.types_for(f), std::vector<omu_eventtype_t>{DNS_EVENT_ADBCANCELED});
    EXPECT_FALSE(hasname("none.test."));
    // Canceled but not completed: the resolver still owes the completion that the test delivers
    // below.
    EXPECT_TRUE(resolver.find("none.test.", dns_rdatatype_a)->canceled);
    destroy(f);
    // The late completions only free the dead name.
    Records a(mctx, "A", 3600, {"192.0.2.1"});
    complete(mctx, resolver.find("none.test.", dns_rdatatype_a), OMU_R_SUCCESS, &a);
    // Both fetches have to end before the name can go. One ends with an answer and one as
    // canceled, so both ways of ending are covered.
    complete(mctx, resolver.find("none.test.", dns_rdatatype_aaaa), OMU_R_CANCELED);
    drain(mctx, adb->task);
    // Must pick the same bucket as the database does. The false asks for a hash that ignores case.
    int b = static_cast<int>(dns_name_fullhash(n.name, false) % DNS_ADB_NBUCKETS);
    omu_lockguard g(&adb->namelocks[b]);
    // This test used a single name, so a zero count together with an empty dead list shows that
    // its record has been freed.
    EXPECT_EQ(adb->name_refcnt[b], 0u);
    EXPECT_TRUE(OMU_LIST_EMPTY(adb->deadnames[b]));
}

// Negative answers from the view's own zones are kept for 30 seconds.
class AdbZoneTest : public AdbTest {
   protected:
    dns_zone_t *zone = nullptr;
    // The zone is built and added to the view in this hook, before the view is frozen. The records
    // go in under one version, which has to be committed before the database is handed to the
    // zone.
    void beforefreeze() override {
        Name origin("auth.test.");
        ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        ASSERT_EQ(dns_zone_setorigin(zone, origin.name), OMU_R_SUCCESS);
        rbtdbtest::Zone z(mctx, "auth.test.");
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        // The SOA's TTL and its last field are both 300. The 30 seconds expected for negative
        // answers therefore cannot have been taken from the zone.
        EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "auth.test.", "SOA", 300,
                                 {"ns.auth.test. h.auth.test. 1 3600 900 604800 300"}),
                  OMU_R_SUCCESS);
        EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "auth.test.", "NS", 300, {"ns.auth.test."}),
                  OMU_R_SUCCESS);
        EXPECT_EQ(rbtdbtest::put(z, mctx, ver, "ns.auth.test.", "A", 300, {"192.0.2.53"}),
                  OMU_R_SUCCESS);
        // The true commits the version; otherwise the records put above would be dropped.
        dns_db_closeversion(z.db, &ver, true);
        ASSERT_EQ(dns_zone_replacedb(zone, z.db, false), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_addzone(view, zone), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // The pointer is still null if a check in the hook failed before the zone was made, since
        // a failed ASSERT returns early.
        if (zone != nullptr) dns_zone_detach(&zone);  // the view's table holds it on
        AdbTest::TearDown();
    }
};

TEST_F(AdbZoneTest, AuthoritativeNegativesHoldFor30Seconds) {
    struct {
        const char *name;
        std::vector<std::string> addrs;
        // For none.auth.test. the A lookup already says the whole name does not exist, so AAAA is
        // not asked: its result stays OMU_R_UNEXPECTED and its expiry unset.
        omu_result_t v4, v6;
        omu_stdtime_t expire_v4, expire_v6;  // seconds from now; 0: none set
    } rows[] = {
        // No AAAA: 30 seconds of nxrrset.
        {"ns.auth.test.", {"192.0.2.53#53"}, OMU_R_SUCCESS, DNS_R_NXRRSET, 300, 30},
        // No such name: no AAAA lookup after the A lookup.
        {"none.auth.test.", {}, DNS_R_NXDOMAIN, OMU_R_UNEXPECTED, 30, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dns_adbfind_t *f = find(row.name, BOTH | EVENT);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(addresses(f), row.addrs);
        EXPECT_EQ(f->result_v4, row.v4);
        EXPECT_EQ(f->result_v6, row.v6);
        EXPECT_EQ(f->options & DNS_ADBFIND_WANTEVENT, 0u);
        destroy(f);
        EXPECT_TRUE(withname(row.name, [&](dns_adbname_t *n) {
            EXPECT_EQ(n->expire_v4, row.expire_v4 == 0 ? DNS_ADB_INVALIDTIME : t0 + row.expire_v4);
            EXPECT_EQ(n->expire_v6, row.expire_v6 == 0 ? DNS_ADB_INVALIDTIME : t0 + row.expire_v6);
        }));
    }
    // The view's own data answered both names, so no fetch was started, even where no address was
    // found.
    EXPECT_EQ(resolver.count(), 0u);
    // Within the 30 seconds the answer is remembered, after them asked again.
    for (omu_stdtime_t at : {30u, 31u}) {
        dns_adbfind_t *f = find("none.auth.test.", BOTH, nullptr, t0 + at);
        EXPECT_EQ(f->result_v4, DNS_R_NXDOMAIN);
        destroy(f);
        EXPECT_TRUE(withname("none.auth.test.", [&](dns_adbname_t *n) {
            // At t0 + 30 the first answer is still in force and its expiry untouched. At t0 + 31
            // it has run out, the zone is asked again, and the new answer holds until t0 + 61.
            EXPECT_EQ(n->expire_v4, at == 30 ? t0 + 30 : t0 + 31 + 30);
        }));
    }
}

}  // namespace
