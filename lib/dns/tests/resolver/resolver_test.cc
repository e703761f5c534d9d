// The resolver object: its buckets and their names, the defaults and
// setters, references, the shutdown events in every order, the counters'
// names, and the view's recursion machinery with its three shutdown
// reports freeing the view last.
#include <dns/cache.h>
#include <dns/request.h>
#include <omu/stats.h>

#include <cstring>

#include "resolver_testutil.h"

using restest::ResolverTest;

namespace {

omu_event_t *shutdown_event(omu_mem_t *mctx, disptest::Waiter *w, omu_eventtype_t type) {
    return omu_event_allocate(mctx, nullptr, type, disptest::collect, w, sizeof(omu_event_t));
}

TEST_F(ResolverTest, BucketsAreNamedAndDefaultsHold) {
    nbuckets = 31;
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    ASSERT_EQ(res->nbuckets, 31u);
    for (unsigned int i = 0; i < 31; i++) {
        std::string want = "res" + std::to_string(i);
        EXPECT_STREQ(omu__task_getname(res->buckets[i].task), want.c_str());
        EXPECT_STREQ(omu_mem_getname(res->buckets[i].mctx), want.c_str());
        EXPECT_EQ(omu__task_gettag(res->buckets[i].task), res);
    }
    EXPECT_EQ(dns_resolver_getudpsize(res), 4096);
    EXPECT_EQ(dns_resolver_getlamettl(res), 0u);
    EXPECT_FALSE(dns_resolver_getzeronosoattl(res));
    EXPECT_EQ(dns_resolver_getoptions(res), 0u);
    EXPECT_EQ(dns_resolver_nrunning(res), 0u);
    omu_uint32_t cur = 0, min = 0, max = 0;
    dns_resolver_getclientsperquery(res, &cur, &min, &max);
    EXPECT_EQ(cur, 10u);
    EXPECT_EQ(min, 10u);
    EXPECT_EQ(max, 100u);
    EXPECT_EQ(dns_resolver_dispatchv4(res), disp4);
    EXPECT_EQ(dns_resolver_dispatchv6(res), nullptr);
    EXPECT_EQ(dns_resolver_dispatchmgr(res), dmgr);
    EXPECT_EQ(dns_resolver_taskmgr(res), taskmgr);
    EXPECT_EQ(dns_resolver_socketmgr(res), sockmgr);
}

TEST_F(ResolverTest, SettersReadBack) {
    ASSERT_NO_FATAL_FAILURE(
        make_resolver(true, DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL));
    EXPECT_EQ(dns_resolver_getoptions(res), 3u);
    for (omu_uint32_t ttl : {0u, 600u, 1800u}) {
        dns_resolver_setlamettl(res, ttl);
        EXPECT_EQ(dns_resolver_getlamettl(res), ttl);
    }
    for (omu_uint16_t size : {512, 1232, 4096, 65535}) {
        dns_resolver_setudpsize(res, size);
        EXPECT_EQ(dns_resolver_getudpsize(res), size);
    }
    dns_resolver_setzeronosoattl(res, true);
    EXPECT_TRUE(dns_resolver_getzeronosoattl(res));
    struct {
        omu_uint32_t min, max;
    } cpq[] = {{5, 50}, {20, 0}, {1, 1}};
    for (auto &c : cpq) {
        dns_resolver_setclientsperquery(res, c.min, c.max);
        omu_uint32_t cur = 0, min = 0, max = 0;
        dns_resolver_getclientsperquery(res, &cur, nullptr, nullptr);
        dns_resolver_getclientsperquery(res, nullptr, &min, &max);
        EXPECT_EQ(cur, c.min);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
    }
}

TEST_F(ResolverTest, AlternatesKeepTheirOrderAndNames) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    omu_sockaddr_t sa;
    disptest::loopback(AF_INET, &sa, 5353);
    ASSERT_EQ(dns_resolver_addalternate(res, &sa, nullptr, 0), OMU_R_SUCCESS);
    ASSERT_EQ(dns_resolver_addalternate(res, nullptr, name("Alt.Example."), 53), OMU_R_SUCCESS);
    alternate_t *a = OMU_LIST_HEAD(res->alternates);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isaddress);
    EXPECT_TRUE(omu_sockaddr_equal(&a->_u.addr, &sa));
    a = OMU_LIST_NEXT(a, link);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->isaddress);
    EXPECT_EQ(rbtdbtest::text(&a->_u._n.name), "Alt.Example.");
    EXPECT_EQ(a->_u._n.port, 53);
    EXPECT_EQ(OMU_LIST_NEXT(a, link), nullptr);
}

// The dispatches given at creation: either family alone, and the
// exclusive attribute noted (such a dispatch's sockets are per query, so
// shutdown leaves them to their queries).
TEST_F(ResolverTest, DispatchesOfEitherFamily) {
    omu_sockaddr_t local6;
    disptest::loopback(AF_INET6, &local6);
    dns_dispatch_t *disp6 = nullptr;
    ASSERT_EQ(dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local6, 4096, 100, 100, 16411, 16433,
                                  DNS_DISPATTR_IPV6, 0, &disp6),
              OMU_R_SUCCESS);
    omu_sockaddr_t local4;
    disptest::loopback(AF_INET, &local4);
    dns_dispatch_t *excl = nullptr;
    ASSERT_EQ(dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local4, 4096, 100, 100, 16411, 16433,
                                  DNS_DISPATTR_IPV4 | DNS_DISPATTR_EXCLUSIVE, 0, &excl),
              OMU_R_SUCCESS);
    struct {
        dns_dispatch_t *v4, *v6;
        bool exclusivev4;
    } cases[] = {{nullptr, disp6, false}, {excl, disp6, true}, {disp4, nullptr, false}};
    for (auto &c : cases) {
        dns_resolver_t *r = nullptr;
        ASSERT_EQ(dns_resolver_create(view, taskmgr, 2, sockmgr, timermgr, 0, dmgr, c.v4, c.v6, &r),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_resolver_dispatchv4(r), c.v4);
        EXPECT_EQ(dns_resolver_dispatchv6(r), c.v6);
        EXPECT_EQ(r->exclusivev4, c.exclusivev4);
        EXPECT_FALSE(r->exclusivev6);
        dns_resolver_shutdown(r);
        dns_resolver_detach(&r);  // idle: shut down at once
    }
    dns_dispatch_detach(&excl);
    dns_dispatch_detach(&disp6);
}

TEST_F(ResolverTest, ReferencesAreCounted) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    dns_resolver_t *other = nullptr;
    dns_resolver_attach(res, &other);
    EXPECT_EQ(other, res);
    EXPECT_EQ(res->references, 2u);
    dns_resolver_detach(&other);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(res->references, 1u);
}

// Idle buckets finish inside dns_resolver_shutdown: the registered events
// arrive in registration order, a later registration at once, and a
// second shutdown sends nothing more.
TEST_F(ResolverTest, IdleShutdownSendsEventsInOrder) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    omu_event_t *e1 = shutdown_event(mctx, &w, DNS_EVENT_VIEWRESSHUTDOWN);
    omu_event_t *e2 = shutdown_event(mctx, &w, DNS_EVENT_VIEWRESSHUTDOWN);
    omu_event_t *first = e1, *second = e2;
    dns_resolver_whenshutdown(res, task, &e1);
    dns_resolver_whenshutdown(res, task, &e2);
    EXPECT_EQ(e1, nullptr);
    EXPECT_EQ(e2, nullptr);
    dns_resolver_shutdown(res);
    omu_event_t *got = w.pop();
    ASSERT_EQ(got, first);
    EXPECT_EQ(got->ev_sender, res);
    omu_event_free(&got);
    got = w.pop();
    ASSERT_EQ(got, second);
    omu_event_free(&got);

    dns_resolver_shutdown(res);
    omu_event_t *e3 = shutdown_event(mctx, &w, DNS_EVENT_VIEWRESSHUTDOWN);
    omu_event_t *third = e3;
    dns_resolver_whenshutdown(res, task, &e3);
    got = w.pop();
    // The test task runs its events in order: a duplicate would come first.
    ASSERT_EQ(got, third);
    EXPECT_EQ(got->ev_sender, res);
    omu_event_free(&got);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(res->activebuckets, 0u);
    // Already shut down: the fixture's own wait would be answered at once.
}

// A bucket holding a context finishes only when that context is gone:
// the fetch is cancelled by the shutdown, and its destruction sends the
// resolver's shutdown event.
TEST_F(ResolverTest, ShutdownWaitsForTheLastContext) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    freeze();
    dns_name_t *qname = name("www.example.");
    gate_peer::Gate gate;
    ASSERT_NO_FATAL_FAILURE(gate_bucket(gate, bucketof(qname)));
    restest::Fetch f;
    ASSERT_EQ(dns_resolver_createfetch(res, qname, dns_rdatatype_a, nullptr, nullptr, nullptr, 0,
                                       task, disptest::collect, &w, &f.rdataset, nullptr, &f.fetch),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_resolver_nrunning(res), 1u);
    omu_event_t *ev = shutdown_event(mctx, &w, DNS_EVENT_VIEWRESSHUTDOWN);
    dns_resolver_whenshutdown(res, task, &ev);
    dns_resolver_shutdown(res);
    LOCK(&res->lock);
    EXPECT_EQ(res->activebuckets, 1u);
    UNLOCK(&res->lock);
    // A new fetch in the exiting bucket is refused and leaves nothing.
    restest::Fetch g;
    EXPECT_EQ(dns_resolver_createfetch(res, qname, dns_rdatatype_aaaa, nullptr, nullptr, nullptr, 0,
                                       task, disptest::collect, &w, &g.rdataset, nullptr, &g.fetch),
              OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(g.fetch, nullptr);
    EXPECT_EQ(dns_resolver_nrunning(res), 1u);
    gate.release();

    omu_event_t *got = w.pop();
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->ev_type, DNS_EVENT_FETCHDONE);
    EXPECT_EQ(restest::FEV(got)->result, OMU_R_CANCELED);
    EXPECT_EQ(restest::FEV(got)->fetch, f.fetch);
    restest::free_fetchevent(got);
    dns_resolver_destroyfetch(&f.fetch);
    got = w.pop();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ev_type, DNS_EVENT_VIEWRESSHUTDOWN);
    EXPECT_EQ(got->ev_sender, res);
    omu_event_free(&got);
    EXPECT_EQ(dns_resolver_nrunning(res), 0u);
}

// The view's cache flushes reach the resolver's bad cache, and its dump
// ends with the bad-cache listing.
TEST_F(ResolverTest, ViewFlushesAndDumpsTheBadCache) {
    ASSERT_NO_FATAL_FAILURE(make_resolver());
    dns_cache_t *c = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, taskmgr, timermgr, 1, "rbt", 0, nullptr, &c), OMU_R_SUCCESS);
    dns_db_detach(&view->cachedb);  // the fixture's bare database gives way
    dns_view_setcache(view, c);
    dns_cache_detach(&c);
    freeze();
    omu_time_t expire;
    omu_interval_t i;
    omu_interval_set(&i, 600, 0);
    ASSERT_EQ(omu_time_nowplusinterval(&expire, &i), OMU_R_SUCCESS);
    dns_resolver_addbadcache(res, name("a.example."), dns_rdatatype_ds, &expire);
    dns_resolver_addbadcache(res, name("b.example."), dns_rdatatype_dnskey, &expire);

    FILE *f = tmpfile();
    ASSERT_EQ(dns_view_dumpdbtostream(view, f), OMU_R_SUCCESS);
    rewind(f);
    std::string dump;
    for (int ch; (ch = fgetc(f)) != EOF;) dump += char(ch);
    fclose(f);
    EXPECT_EQ(dump.rfind(";\n; Cache dump of view '_default'\n;\n", 0), 0u) << dump;
    size_t listing = dump.find(";\n; Bad cache\n;\n");
    ASSERT_NE(listing, std::string::npos) << dump;
    EXPECT_NE(dump.find("; a.example/DS [ttl ", listing), std::string::npos) << dump;
    EXPECT_NE(dump.find("; b.example/DNSKEY [ttl ", listing), std::string::npos) << dump;

    omu_time_t now;
    ASSERT_EQ(omu_time_now(&now), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_flushname(view, name("a.example.")), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_resolver_getbadcache(res, name("a.example."), dns_rdatatype_ds, &now));
    EXPECT_TRUE(dns_resolver_getbadcache(res, name("b.example."), dns_rdatatype_dnskey, &now));
    ASSERT_EQ(dns_view_flushcache(view), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_resolver_getbadcache(res, name("b.example."), dns_rdatatype_dnskey, &now));
    EXPECT_EQ(res->badcache, nullptr);
}

TEST(ResolverStats, NamesAndDescriptions) {
    struct {
        unsigned int counter;
        const char *name, *desc;
    } cases[] = {
        {dns_resstatscounter_queryv4, "Queryv4", "IPv4 queries sent"},
        {dns_resstatscounter_edns0fail, "EDNS0Fail", "EDNS(0) query failures"},
        {dns_resstatscounter_gluefetchv6fail, "GlueFetchv6Fail", "IPv6 NS address fetch failed"},
        {dns_resstatscounter_querytimeout, "QueryTimeout", "query timeouts"},
        {dns_resstatscounter_queryrtt5, "QryRTT1600+", "queries with RTT > 1600ms"},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(dns_resolver_statsname(c.counter), c.name);
        EXPECT_STREQ(dns_resolver_statsdesc(c.counter), c.desc);
    }
    EXPECT_EQ(dns_resolver_statsname(dns_resstatscounter_max), nullptr);
    // Every counter has a distinct report name.
    for (unsigned int i = 0; i < dns_resstatscounter_max; i++)
        for (unsigned int j = i + 1; j < dns_resstatscounter_max; j++)
            EXPECT_STRNE(dns_resolver_statsname(i), dns_resolver_statsname(j));
}

// ---- The view's recursion machinery ----

class ViewMachinery : public ResolverTest {
   public:
    omu_mem_t *viewmctx = nullptr;  // the view alone, so that its freeing shows
    dns_view_t *v = nullptr;
    dns_view_t *weak = nullptr;

    void SetUp() override {
        ResolverTest::SetUp();
        ASSERT_EQ(omu_mem_create(0, 0, &viewmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_create(viewmctx, 1, "internal", &v), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (weak != nullptr) dns_view_weakdetach(&weak);
        if (v != nullptr) dns_view_detach(&v);
        EXPECT_TRUE(freed());
        if (viewmctx != nullptr) omu_mem_destroy(&viewmctx);
        ResolverTest::TearDown();
    }
    bool freed() {
        return restest::wait_for([&] { return omu_mem_inuse(viewmctx) == 0; });
    }

    // The view's task, resolver and request manager made by hand, each
    // with its shutdown report registered, as the view's own creation does
    // when it has an address database; the database's bit stays set.
    void machinery() {
        ASSERT_EQ(omu_task_create(taskmgr, 0, &v->task), OMU_R_SUCCESS);
        ASSERT_EQ(dns_resolver_create(v, taskmgr, 2, sockmgr, timermgr, 0, dmgr, disp4, nullptr,
                                      &v->resolver),
                  OMU_R_SUCCESS);
        omu_event_t *ev = &v->resevent;
        dns_resolver_whenshutdown(v->resolver, v->task, &ev);
        v->attributes &= ~DNS_VIEWATTR_RESSHUTDOWN;
        ASSERT_EQ(dns_requestmgr_create(viewmctx, timermgr, sockmgr, taskmgr, dmgr, disp4, nullptr,
                                        &v->requestmgr),
                  OMU_R_SUCCESS);
        ev = &v->reqevent;
        dns_requestmgr_whenshutdown(v->requestmgr, v->task, &ev);
        v->attributes &= ~DNS_VIEWATTR_REQSHUTDOWN;
    }
};

TEST_F(ViewMachinery, FreedByTheLastOfDetachAndShutdownReports) {
    struct {
        bool shutdown_first;  // both objects finish their shutdown before the detach
        bool weakref;         // a weak reference outlives the strong one
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.shutdown_first) + "/" + std::to_string(c.weakref));
        if (v == nullptr) {
            ASSERT_EQ(dns_view_create(viewmctx, 1, "internal", &v), OMU_R_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(machinery());
        if (c.weakref) dns_view_weakattach(v, &weak);
        if (c.shutdown_first) {
            dns_resolver_shutdown(v->resolver);
            dns_requestmgr_shutdown(v->requestmgr);
            dns_view_t *check = v;
            ASSERT_TRUE(restest::wait_for([&] {
                LOCK(&check->lock);
                unsigned int a = check->attributes;
                UNLOCK(&check->lock);
                return a == (DNS_VIEWATTR_RESSHUTDOWN | DNS_VIEWATTR_ADBSHUTDOWN |
                             DNS_VIEWATTR_REQSHUTDOWN);
            }));
            EXPECT_GT(omu_mem_inuse(viewmctx), 0u);  // still held
        }
        dns_view_detach(&v);
        if (c.weakref) {
            // The strong side is gone; the reports come, the memory stays.
            dns_view_t *check = weak;
            ASSERT_TRUE(restest::wait_for([&] {
                LOCK(&check->lock);
                unsigned int a = check->attributes;
                UNLOCK(&check->lock);
                return a == 7;
            }));
            EXPECT_GT(omu_mem_inuse(viewmctx), 0u);
            dns_view_weakdetach(&weak);
        }
        EXPECT_TRUE(freed());
    }
}

// dns_view_createresolver either builds all three objects, or stops at
// the first failure with what it made shutting down; the view is freed
// after its last detach either way.
TEST_F(ViewMachinery, CreateResolverThenFree) {
    omu_result_t result =
        dns_view_createresolver(v, taskmgr, 3, sockmgr, timermgr, 0, dmgr, disp4, nullptr);
    ASSERT_NE(v->task, nullptr);
    EXPECT_STREQ(omu__task_getname(v->task), "view");
    ASSERT_NE(v->resolver, nullptr);
    EXPECT_EQ(v->resolver->nbuckets, 3u);
    if (result == OMU_R_SUCCESS) {
        EXPECT_NE(v->adb, nullptr);
        EXPECT_NE(v->requestmgr, nullptr);
        EXPECT_EQ(v->attributes, 0u);
    } else {
        // The address database could not be made: the resolver is already
        // on its way down and nothing after it was made.
        EXPECT_EQ(v->adb, nullptr);
        EXPECT_EQ(v->requestmgr, nullptr);
        LOCK(&v->resolver->lock);
        EXPECT_TRUE(v->resolver->exiting);
        UNLOCK(&v->resolver->lock);
    }
    dns_view_detach(&v);
    EXPECT_TRUE(freed());
}

}  // namespace
