// Fetches and their shared contexts: which fetches join one context, the
// clients-per-query limit and its growth, duplicate client queries, the
// order of the waiting events, cancel and destroy, the summary line, and
// one completion event per fetch when cancels, completions and shutdown
// race on several tasks.
#include <dns/forward.h>
#include <omu/stats.h>

#include <atomic>
#include <thread>
#include <vector>

#include "resolver_testutil.h"

using restest::ResolverTest;

namespace {

// Contexts stay active (asking nobody) until they are cancelled, shut
// down or time out.
void hold(fetchctx_t *, omu_boolean_t, omu_boolean_t) {}

// One caller's fetch and what it received.
struct Caller {
    dns_fetch_t *fetch = nullptr;
    dns_rdataset_t rdataset;
    dns_rdataset_t sigrdataset;
    std::atomic<int> delivered{0};
    std::atomic<omu_result_t> result{0};
    Caller() {
        dns_rdataset_init(&rdataset);
        dns_rdataset_init(&sigrdataset);
    }
};

void caller_done(omu_task_t *, omu_event_t *ev) {
    auto *c = static_cast<Caller *>(ev->ev_arg);
    EXPECT_EQ(ev->ev_type, DNS_EVENT_FETCHDONE);
    EXPECT_EQ(restest::FEV(ev)->fetch, c->fetch);
    c->result = restest::FEV(ev)->result;
    restest::free_fetchevent(ev);
    c->delivered++;
}

class FetchTest : public ResolverTest {
   public:
    void (*saved)(fetchctx_t *, omu_boolean_t, omu_boolean_t) = nullptr;

    void SetUp() override {
        ResolverTest::SetUp();
        saved = fctx__try;
        ASSERT_NO_FATAL_FAILURE(make_resolver());
        freeze();
    }
    void TearDown() override {
        ResolverTest::TearDown();
        fctx__try = saved;
    }

    omu_result_t fetch(Caller &c, const char *n, dns_rdatatype_t type = dns_rdatatype_a,
                       unsigned int options = 0, const omu_sockaddr_t *client = nullptr,
                       dns_messageid_t id = 0, bool wantsig = false, omu_task_t *on = nullptr) {
        return dns_resolver_createfetch2(res, name(n), type, nullptr, nullptr, nullptr, client, id,
                                         options, on != nullptr ? on : task, caller_done, &c,
                                         &c.rdataset, wantsig ? &c.sigrdataset : nullptr, &c.fetch);
    }
    // Cancels the fetch, waits for its one event and destroys it.
    void finish(Caller &c) {
        dns_resolver_cancelfetch(c.fetch);
        ASSERT_TRUE(restest::wait_for([&] { return c.delivered.load() == 1; }));
        dns_resolver_destroyfetch(&c.fetch);
    }
    static omu_sockaddr_t client(unsigned int n) {
        omu_sockaddr_t sa;
        struct in_addr in;
        in.s_addr = htonl(0x7f000000u + n);
        omu_sockaddr_fromin(&sa, &in, 5300);
        return sa;
    }
    bool gone() {
        return restest::wait_for([&] { return dns_resolver_nrunning(res) == 0; });
    }
};

TEST_F(FetchTest, WhichFetchesShareAContext) {
    fctx__try = hold;
    struct {
        const char *name;
        dns_rdatatype_t type;
        unsigned int options;
        bool shared;
    } cases[] = {
        {"www.example.", dns_rdatatype_a, 0, true},
        {"WWW.Example.", dns_rdatatype_a, 0, true},
        {"www.example.", dns_rdatatype_aaaa, 0, false},
        {"www.example.", dns_rdatatype_a, DNS_FETCHOPT_NOVALIDATE, false},
        {"www.example.", dns_rdatatype_a, DNS_FETCHOPT_UNSHARED, false},
        {"ftp.example.", dns_rdatatype_a, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Caller first, second;
        ASSERT_EQ(fetch(first, "www.example."), OMU_R_SUCCESS);
        ASSERT_EQ(fetch(second, c.name, c.type, c.options), OMU_R_SUCCESS);
        EXPECT_EQ(first.fetch->priv == second.fetch->priv, c.shared);
        EXPECT_EQ(dns_resolver_nrunning(res), c.shared ? 1u : 2u);
        // Cancelling one leaves the other waiting on a shared context.
        dns_resolver_cancelfetch(first.fetch);
        dns_resolver_cancelfetch(first.fetch);
        ASSERT_TRUE(restest::wait_for([&] { return first.delivered.load() == 1; }));
        EXPECT_EQ(first.result.load(), OMU_R_CANCELED);
        EXPECT_EQ(second.delivered.load(), 0);
        dns_resolver_destroyfetch(&first.fetch);
        ASSERT_NO_FATAL_FAILURE(finish(second));
        EXPECT_EQ(first.delivered.load(), 1);
        EXPECT_EQ(second.delivered.load(), 1);
        EXPECT_TRUE(gone());
    }
}

TEST_F(FetchTest, ClientsPerQueryAndDuplicates) {
    fctx__try = hold;
    dns_resolver_setclientsperquery(res, 10, 100);
    // The events point at their client's address: it lives as long.
    omu_sockaddr_t clients[16];
    for (unsigned int i = 0; i < 16; i++) clients[i] = client(i + 1);
    Caller callers[14];
    for (unsigned int i = 0; i < 10; i++)
        ASSERT_EQ(fetch(callers[i], "pop.example.", dns_rdatatype_a, 0, &clients[i], 7),
                  OMU_R_SUCCESS);
    fetchctx_t *fctx = callers[0].fetch->priv;
    // The same client with the same id again; another id is a new query.
    omu_sockaddr_t again = client(3);
    EXPECT_EQ(fetch(callers[10], "pop.example.", dns_rdatatype_a, 0, &again, 7), DNS_R_DUPLICATE);
    EXPECT_EQ(callers[10].fetch, nullptr);
    // Ten wait: the eleventh client is dropped and the context is marked.
    omu_sockaddr_t eleventh = client(11);
    EXPECT_EQ(fetch(callers[10], "pop.example.", dns_rdatatype_a, 0, &eleventh, 1), DNS_R_DROP);
    EXPECT_TRUE(fctx->spilled);
    // A fetch without a client address still joins.
    ASSERT_EQ(fetch(callers[11], "pop.example."), OMU_R_SUCCESS);
    EXPECT_EQ(callers[11].fetch->priv, fctx);
    // Once spilled, a client is dropped while at least the floor (ten)
    // waits, and joins again below it.
    ASSERT_NO_FATAL_FAILURE(finish(callers[0]));
    EXPECT_EQ(fetch(callers[12], "pop.example.", dns_rdatatype_a, 0, &clients[12], 1), DNS_R_DROP);
    ASSERT_NO_FATAL_FAILURE(finish(callers[1]));
    ASSERT_EQ(fetch(callers[12], "pop.example.", dns_rdatatype_a, 0, &clients[12], 1),
              OMU_R_SUCCESS);
    EXPECT_EQ(callers[12].fetch->priv, fctx);
    ASSERT_NO_FATAL_FAILURE(finish(callers[12]));
    for (int i = 2; i < 10; i++) ASSERT_NO_FATAL_FAILURE(finish(callers[i]));
    ASSERT_NO_FATAL_FAILURE(finish(callers[11]));
    EXPECT_TRUE(gone());
    // A limit of 0 lets every client wait.
    dns_resolver_setclientsperquery(res, 0, 0);
    Caller many[12];
    for (unsigned int i = 0; i < 12; i++)
        ASSERT_EQ(fetch(many[i], "pop.example.", dns_rdatatype_a, 0, &clients[i], 9),
                  OMU_R_SUCCESS);
    for (auto &c : many) ASSERT_NO_FATAL_FAILURE(finish(c));
    EXPECT_TRUE(gone());
}

// The growth step that follows a spilled context's answer.
TEST_F(FetchTest, ClientsPerQueryGrowth) {
    struct {
        omu_uint32_t min, max, count;
        omu_uint32_t want;
        const char *line;  // logged, or null
    } cases[] = {
        {10, 100, 10, 15, "clients-per-query increased to 15"},
        {10, 12, 10, 12, "clients-per-query increased to 12"},
        {10, 0, 10, 15, "clients-per-query increased to 15"},
        {10, 100, 9, 10, nullptr},  // fewer than the limit waited
        {10, 10, 10, 10, nullptr},  // already at the ceiling
    };
    for (auto &c : cases) {
        dns_resolver_setclientsperquery(res, c.min, c.max);
        marklog();
        res__spill_grow(res, c.count);
        omu_uint32_t cur = 0;
        dns_resolver_getclientsperquery(res, &cur, nullptr, nullptr);
        EXPECT_EQ(cur, c.want) << c.count << "/" << c.max;
        std::string log = logged();
        if (c.line != nullptr)
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("clients-per-query"), std::string::npos) << log;
    }
}

// Each tick of the decay timer lowers the limit by one down to the floor,
// where the timer stops.
TEST_F(FetchTest, ClientsPerQueryDecay) {
    dns_resolver_setclientsperquery(res, 10, 100);
    res__spill_grow(res, 10);  // 15, the timer ticking
    ASSERT_EQ(omu__timer_gettype(res->spillattimer), omu_timertype_ticker);
    for (omu_uint32_t want : {14u, 13u, 12u, 11u, 10u}) {
        marklog();
        omu_event_t *tick =
            omu_event_allocate(mctx, res->spillattimer, OMU_TIMEREVENT_TICK,
                               res__spillattimer_countdown, res, sizeof(omu_timerevent_t));
        ASSERT_NE(tick, nullptr);
        res__spillattimer_countdown(task, tick);
        omu_uint32_t cur = 0;
        dns_resolver_getclientsperquery(res, &cur, nullptr, nullptr);
        EXPECT_EQ(cur, want);
        EXPECT_NE(logged().find("clients-per-query decreased to " + std::to_string(want)),
                  std::string::npos);
    }
    EXPECT_EQ(omu__timer_gettype(res->spillattimer), omu_timertype_inactive);
}

// Where a context starts: the deepest known cut, the cut above the name
// for a type kept at the parent, or the domain of a forward-only entry.
TEST_F(FetchTest, StartingZone) {
    fctx__try = hold;
    cacheadd("example.", "NS", {"ns.example."});
    omu_sockaddrlist_t addrs;
    OMU_LIST_INIT(addrs);
    omu_sockaddr_t fwd;
    disptest::loopback(AF_INET, &fwd, 5353);
    OMU_LIST_APPEND(addrs, &fwd, link);
    ASSERT_EQ(dns_fwdtable_add(view->fwdtable, name("fwd.test."), &addrs, dns_fwdpolicy_only),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_fwdtable_add(view->fwdtable, name("first.test."), &addrs, dns_fwdpolicy_first),
              OMU_R_SUCCESS);
    struct {
        const char *name;
        dns_rdatatype_t type;
        const char *domain;
        dns_fwdpolicy_t policy;
        bool nameservers;
    } cases[] = {
        {"www.example.", dns_rdatatype_a, "example.", dns_fwdpolicy_none, true},
        {"example.", dns_rdatatype_a, "example.", dns_fwdpolicy_none, true},
        {"example.", dns_rdatatype_ds, ".", dns_fwdpolicy_none, true},
        {".", dns_rdatatype_ns, ".", dns_fwdpolicy_none, true},
        {"a.fwd.test.", dns_rdatatype_a, "fwd.test.", dns_fwdpolicy_only, false},
        // The parent's entry decides for a DS fetch.
        {"sub.fwd.test.", dns_rdatatype_ds, "fwd.test.", dns_fwdpolicy_only, false},
        {"fwd.test.", dns_rdatatype_ds, ".", dns_fwdpolicy_none, true},
        {"a.first.test.", dns_rdatatype_a, ".", dns_fwdpolicy_first, true},
    };
    // A caller that knows the zone and its servers gives them.
    dns_rdataset_t ns;
    dns_rdataset_init(&ns);
    rbtdbtest::Name found;
    ASSERT_EQ(dns_db_find(cache, name("example."), nullptr, dns_rdatatype_ns, 0, 0, nullptr,
                          found.name, &ns, nullptr),
              OMU_R_SUCCESS);
    Caller given;
    ASSERT_EQ(dns_resolver_createfetch(res, name("deep.www.example."), dns_rdatatype_a,
                                       name("example."), &ns, nullptr, 0, task, caller_done, &given,
                                       &given.rdataset, nullptr, &given.fetch),
              OMU_R_SUCCESS);
    EXPECT_EQ(rbtdbtest::text(&given.fetch->priv->domain), "example.");
    EXPECT_EQ(rbtdbtest::records(&given.fetch->priv->nameservers),
              (std::vector<std::string>{"ns.example."}));
    dns_rdataset_disassociate(&ns);
    ASSERT_NO_FATAL_FAILURE(finish(given));
    EXPECT_TRUE(gone());

    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        Caller a;
        ASSERT_EQ(fetch(a, c.name, c.type), OMU_R_SUCCESS);
        fetchctx_t *fctx = a.fetch->priv;
        EXPECT_EQ(rbtdbtest::text(&fctx->domain), c.domain);
        EXPECT_EQ(fctx->fwdpolicy, c.policy);
        EXPECT_EQ(dns_rdataset_isassociated(&fctx->nameservers), c.nameservers);
        ASSERT_NO_FATAL_FAILURE(finish(a));
        EXPECT_TRUE(gone());
    }
}

// The context's one timer: the end of its life finishes it with "timed
// out" and counts a query timeout; an idle interval retries.
TEST_F(FetchTest, LifetimeAndRetryTimer) {
    // The start arms the lifetime timer and then asks: once asked, the
    // test may move the timer itself.
    static std::atomic<int> starts, retries;
    starts = 0;
    retries = 0;
    fctx__try = [](fetchctx_t *, omu_boolean_t retrying, omu_boolean_t) {
        if (retrying)
            retries++;
        else
            starts++;
    };
    omu_stats_t *stats = nullptr;
    ASSERT_EQ(omu_stats_create(mctx, &stats, dns_resstatscounter_max), OMU_R_SUCCESS);
    view->resstats = stats;  // the view's own setter refuses a frozen view
    Caller a;
    ASSERT_EQ(fetch(a, "slow.example."), OMU_R_SUCCESS);
    fetchctx_t *fctx = a.fetch->priv;
    ASSERT_TRUE(restest::wait_for([&] { return starts.load() == 1; }));
    // An idle interval of 1 ms before a life that is still far away.
    omu_interval_t idle;
    omu_interval_set(&idle, 0, 1000000);
    ASSERT_EQ(omu__timer_reset(fctx->timer, omu_timertype_once, &fctx->expires, &idle, false),
              OMU_R_SUCCESS);
    ASSERT_TRUE(restest::wait_for([&] { return retries.load() >= 1; }));
    EXPECT_EQ(a.delivered.load(), 0);
    // Now the end of its life.
    omu_time_t now;
    ASSERT_EQ(omu_time_now(&now), OMU_R_SUCCESS);
    omu_interval_t none;
    omu_interval_set(&none, 0, 0);
    ASSERT_EQ(omu__timer_reset(fctx->timer, omu_timertype_once, &now, &none, true), OMU_R_SUCCESS);
    ASSERT_TRUE(restest::wait_for([&] { return a.delivered.load() == 1; }));
    EXPECT_EQ(a.result.load(), OMU_R_TIMEDOUT);
    EXPECT_GE(fctx->timeouts, 1u);
    uint64_t counted = 0;
    omu_stats_dump(
        stats,
        [](omu_statscounter_t c, uint64_t v, void *arg) {
            if (c == dns_resstatscounter_querytimeout) *static_cast<uint64_t *>(arg) = v;
        },
        &counted, OMU_STATSDUMP_ALL);
    EXPECT_GE(counted, 2u);
    dns_resolver_destroyfetch(&a.fetch);
    EXPECT_TRUE(gone());
}

// Callers that want signatures go first, the others follow in arrival
// order.
TEST_F(FetchTest, SignatureWantersGoFirst) {
    fctx__try = hold;
    Caller a, b, c;
    ASSERT_EQ(fetch(a, "sig.example."), OMU_R_SUCCESS);
    ASSERT_EQ(fetch(b, "sig.example.", dns_rdatatype_a, 0, nullptr, 0, true), OMU_R_SUCCESS);
    ASSERT_EQ(fetch(c, "sig.example."), OMU_R_SUCCESS);
    fetchctx_t *fctx = a.fetch->priv;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    std::vector<dns_fetch_t *> order;
    LOCK(&bucket->lock);
    for (omu_event_t *e = OMU_LIST_HEAD(fctx->events); e != nullptr; e = OMU_LIST_NEXT(e, ev_link))
        order.push_back(restest::FEV(e)->fetch);
    UNLOCK(&bucket->lock);
    EXPECT_EQ(order, (std::vector<dns_fetch_t *>{b.fetch, a.fetch, c.fetch}));
    for (Caller *x : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(finish(*x));
}

// Without an address database a started context finds no server and ends
// at its first gathering; its summary names where it ended, and a done
// context takes no new fetch.
TEST_F(FetchTest, FinishedContextSummaryAndNoRejoin) {
    Caller a;
    ASSERT_EQ(fetch(a, "www.example."), OMU_R_SUCCESS);
    ASSERT_TRUE(restest::wait_for([&] { return a.delivered.load() == 1; }));
    EXPECT_EQ(a.result.load(), OMU_R_FAILURE);
    fetchctx_t *done = a.fetch->priv;
    EXPECT_EQ(done->state, fetchstate_done);
    Caller b;
    ASSERT_EQ(fetch(b, "www.example."), OMU_R_SUCCESS);
    EXPECT_NE(b.fetch->priv, done);
    ASSERT_TRUE(restest::wait_for([&] { return b.delivered.load() == 1; }));
    dns_resolver_destroyfetch(&b.fetch);

    marklog();
    for (bool dup : {false, false, true})
        dns_resolver_logfetch(a.fetch, log.lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER,
                              OMU_LOG_INFO, dup);
    std::string s = logged();
    const std::string head = "fetch completed at resolver_select.cc:";
    size_t first = s.find(head);
    ASSERT_NE(first, std::string::npos) << s;
    EXPECT_NE(s.find(head, first + 1), std::string::npos) << "duplicateok logs again";
    EXPECT_EQ(s.find(head, s.find(head, first + 1) + 1), std::string::npos) << s;
    EXPECT_NE(s.find(" for www.example/A in 0."), std::string::npos) << s;
    EXPECT_NE(s.find(": failure/success [domain:.,referral:0,restart:1,qrysent:0,"
                     "timeout:0,lame:0,neterr:0,badresp:0,adberr:0,findfail:0,valfail:0]"),
              std::string::npos)
        << s;
    dns_resolver_destroyfetch(&a.fetch);
    EXPECT_TRUE(gone());
}

// A context whose last fetch goes while it is still working shuts itself
// down and is freed.
TEST_F(FetchTest, LastFetchGoneEndsTheContext) {
    fctx__try = hold;
    Caller a;
    ASSERT_EQ(fetch(a, "www.example."), OMU_R_SUCCESS);
    ASSERT_TRUE(restest::wait_for([&] {
        fctxbucket_t *b = &res->buckets[a.fetch->priv->bucketnum];
        LOCK(&b->lock);
        bool active = a.fetch->priv->state == fetchstate_active;
        UNLOCK(&b->lock);
        return active;
    }));
    ASSERT_NO_FATAL_FAILURE(finish(a));
    EXPECT_TRUE(gone());
}

// A shutting-down context with work still out (a pending find, a query)
// stays until that work ends and hands it back through maybe_destroy.
TEST_F(FetchTest, PendingWorkHoldsTheContext) {
    fctx__try = hold;
    Caller a;
    ASSERT_EQ(fetch(a, "busy.example."), OMU_R_SUCCESS);
    fetchctx_t *fctx = a.fetch->priv;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    // Work can be pending only once the context has started: a start event
    // that finds a shutdown already requested ends the context at once.
    ASSERT_TRUE(restest::wait_for([&] {
        LOCK(&bucket->lock);
        bool started = fctx->state == fetchstate_active;
        UNLOCK(&bucket->lock);
        return started;
    }));
    bool cancel = true;
    LOCK(&bucket->lock);
    EXPECT_FALSE(fctx__maybe_destroy(fctx, &cancel));  // not shutting down: nothing happens
    EXPECT_FALSE(cancel);
    fctx->pending = 1;                        // a find whose event is still to come
    UNLOCK(&bucket->lock);
    ASSERT_NO_FATAL_FAILURE(finish(a));
    ASSERT_TRUE(restest::wait_for([&] {
        LOCK(&bucket->lock);
        bool down = (fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0;
        UNLOCK(&bucket->lock);
        return down;
    }));
    EXPECT_EQ(dns_resolver_nrunning(res), 1u);
    LOCK(&bucket->lock);
    EXPECT_FALSE(fctx__maybe_destroy(fctx, &cancel));  // still pending
    EXPECT_FALSE(cancel);                              // and no validators to cancel
    fctx->pending = 0;
    EXPECT_FALSE(fctx__maybe_destroy(fctx, &cancel));  // destroyed; the bucket is not exiting
    UNLOCK(&bucket->lock);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(dns_resolver_nrunning(res), 0u);
}

// A shutdown that comes before the start event: every waiting fetch is
// cancelled and nobody is asked.
TEST_F(FetchTest, ShutdownBeforeStart) {
    bool asked = false;
    static bool *askedp;
    askedp = &asked;
    fctx__try = [](fetchctx_t *, omu_boolean_t, omu_boolean_t) { *askedp = true; };
    dns_name_t *qname = name("early.example.");
    gate_peer::Gate gate;
    ASSERT_NO_FATAL_FAILURE(gate_bucket(gate, bucketof(qname)));
    Caller a, b;
    ASSERT_EQ(fetch(a, "early.example."), OMU_R_SUCCESS);
    ASSERT_EQ(fetch(b, "early.example."), OMU_R_SUCCESS);
    dns_resolver_shutdown(res);
    gate.release();
    ASSERT_TRUE(restest::wait_for([&] { return a.delivered + b.delivered == 2; }));
    EXPECT_EQ(a.result.load(), OMU_R_CANCELED);
    EXPECT_EQ(b.result.load(), OMU_R_CANCELED);
    EXPECT_FALSE(asked);
    dns_resolver_destroyfetch(&a.fetch);
    dns_resolver_destroyfetch(&b.fetch);
    EXPECT_TRUE(gone());
}

// Many fetches on several caller tasks, cancelled from another thread
// while their contexts end by themselves or by the resolver's shutdown:
// each fetch receives exactly one event.
TEST_F(FetchTest, ExactlyOneEventUnderRaces) {
    constexpr int kTasks = 4, kFetches = 240;
    omu_task_t *tasks[kTasks] = {};
    for (auto &t : tasks) ASSERT_EQ(omu_task_create(taskmgr, 0, &t), OMU_R_SUCCESS);
    for (bool holding : {false, true}) {
        SCOPED_TRACE(holding ? "contexts wait for shutdown" : "contexts end by themselves");
        fctx__try = holding ? hold : saved;
        std::vector<Caller> callers(kFetches);
        for (int i = 0; i < kFetches; i++) {
            char n[32];  // snprintf: g++ 12 warns falsely on a concatenation at -O3
            snprintf(n, sizeof(n), "n%d.example.", i % 12);
            ASSERT_EQ(fetch(callers[i], n, dns_rdatatype_a, 0, nullptr, 0, i % 5 == 0,
                            tasks[i % kTasks]),
                      OMU_R_SUCCESS);
        }
        std::thread canceller([&] {
            for (int i = 0; i < kFetches; i += 2) dns_resolver_cancelfetch(callers[i].fetch);
        });
        if (holding) dns_resolver_shutdown(res);
        canceller.join();
        ASSERT_TRUE(restest::wait_for([&] {
            for (auto &c : callers)
                if (c.delivered.load() == 0) return false;
            return true;
        }));
        for (auto &c : callers) {
            EXPECT_EQ(c.delivered.load(), 1);
            omu_result_t r = c.result.load();
            EXPECT_TRUE(r == OMU_R_CANCELED || (!holding && r == OMU_R_FAILURE))
                << omu_result_totext(r);
            dns_resolver_destroyfetch(&c.fetch);
        }
        EXPECT_TRUE(gone());
    }
    for (auto &t : tasks) omu_task_detach(&t);
}

}  // namespace
