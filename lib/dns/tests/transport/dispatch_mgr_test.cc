// Tests of the dispatch manager: usable ports, UDP settings and their
// limits, the random numbers behind ids and ports (uniformity, the retry
// rule of 64 ids a step of the table's increment apart), and freeing.
#include <cmath>
#include <set>
#include <vector>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

// Pearson's statistic of observed counts against a uniform expectation.
double chi2(const std::vector<unsigned int> &counts, double total) {
    double expect = total / static_cast<double>(counts.size());
    double x = 0;
    for (unsigned int c : counts) x += (c - expect) * (c - expect) / expect;
    return x;
}

// An upper critical value of the χ² distribution with k degrees of freedom
// for p = 1e-9 (Wilson-Hilferty). The test makes eight such checks, so a
// bound at p = 0.0001 failed a sound generator about once in 1,250 runs,
// which a suite run many times over meets; a generator that is really
// skewed (a stuck bit, a byte that repeats) lands far above even this one.
double chi2_limit(double k) {
    double z = 6.0;
    double t = 1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k));
    return k * t * t * t;
}

TEST(DispatchMgr, FreshManagerOffersPorts1024To65535ForBothFamilies) {
    Env env;
    struct {
        int pf;
        in_port_t port;
        bool ok;
    } cases[] = {{AF_INET, 1023, false}, {AF_INET, 1024, true},   {AF_INET, 65535, true},
                 {AF_INET, 0, false},    {AF_INET6, 1023, false}, {AF_INET6, 1024, true},
                 {AF_INET6, 65535, true}};
    for (auto &c : cases) {
        omu_sockaddr_t sa;
        loopback(c.pf, &sa, c.port);
        EXPECT_EQ(dns__dispatch_portavailable(env.dmgr, nullptr, &sa) != 0, c.ok)
            << c.pf << " " << c.port;
    }
    EXPECT_EQ(dns_dispatchmgr_getblackportlist(env.dmgr), nullptr);
    dns_dispatchmgr_setblackportlist(env.dmgr, nullptr);
    EXPECT_EQ(dns_dispatchmgr_getblackportlist(env.dmgr), nullptr);
}

TEST(DispatchMgr, EmptyPortSetLeavesTheFamilyWithoutRandomPorts) {
    Env env;
    omu_portset_t *none = nullptr, *some = nullptr;
    ASSERT_EQ(omu_portset_create(env.mctx, &none), OMU_R_SUCCESS);
    ASSERT_EQ(omu_portset_create(env.mctx, &some), OMU_R_SUCCESS);
    omu_portset_addrange(some, 40000, 40009);
    ASSERT_EQ(dns_dispatchmgr_setavailports(env.dmgr, none, some), OMU_R_SUCCESS);
    EXPECT_EQ(env.dmgr->nv4ports, 0u);
    EXPECT_EQ(env.dmgr->v4ports, nullptr);
    ASSERT_EQ(env.dmgr->nv6ports, 10u);
    for (unsigned int i = 0; i < 10; i++) EXPECT_EQ(env.dmgr->v6ports[i], 40000 + i);

    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    dns_dispatch_t *disp = nullptr;
    EXPECT_EQ(dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &local, 4096, 10, 100, 17, 19,
                                  DNS_DISPATTR_IPV4, 0, &disp),
              OMU_R_ADDRNOTAVAIL);
    EXPECT_EQ(disp, nullptr);

    // An exclusive dispatch exists without ports, but each query fails.
    omu_sockaddr_t any;
    omu_sockaddr_any(&any);
    ASSERT_EQ(dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &any, 4096, 10, 100, 17, 19,
                                  DNS_DISPATTR_IPV4 | DNS_DISPATTR_EXCLUSIVE, 0, &disp),
              OMU_R_SUCCESS);
    omu_sockaddr_t dest;
    loopback(AF_INET, &dest, 53);
    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(dns_dispatch_addresponse2(disp, &dest, env.task, collect, &env.w, &id, &resp,
                                            env.sockmgr),
                  OMU_R_ADDRNOTAVAIL);
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_QUERYSOCKFAIL), 3u);
    dns_dispatch_detach(&disp);
    omu_portset_destroy(env.mctx, &none);
    omu_portset_destroy(env.mctx, &some);
}

TEST(DispatchMgr, SetudpFixesSizesOnceAndOnlyRaisesLimits) {
    Env env;
    ASSERT_EQ(dns_dispatchmgr_setudp(env.dmgr, 1024, 1, 100, 17, 19), OMU_R_SUCCESS);
    EXPECT_EQ(env.dmgr->maxbuffers, 8u);
    EXPECT_EQ(env.dmgr->buffersize, 1024u);
    EXPECT_EQ(omu_mempool_getmaxalloc(env.dmgr->spool), 100u);
    dns_qid_t *qid = env.dmgr->qid;
    EXPECT_EQ(qid->qid_nbuckets, 17u);

    struct {
        unsigned int buffersize, maxbuffers, maxrequests;
        unsigned int want_maxbuffers, want_spool;
    } steps[] = {
        {4096, 20, 10, 20, 4096},    // a later call raises the socket limit to 4096
        {4096, 10, 10, 20, 4096},    // smaller: nothing lowered
        {2048, 30, 8000, 30, 8000},  // a larger ask raises it further
        {512, 5, 100, 30, 8000},     // and nothing cuts it back to 4096
    };
    for (auto &s : steps) {
        ASSERT_EQ(
            dns_dispatchmgr_setudp(env.dmgr, s.buffersize, s.maxbuffers, s.maxrequests, 101, 103),
            OMU_R_SUCCESS);
        EXPECT_EQ(env.dmgr->maxbuffers, s.want_maxbuffers);
        EXPECT_EQ(omu_mempool_getmaxalloc(env.dmgr->bpool), s.want_maxbuffers);
        EXPECT_EQ(omu_mempool_getmaxalloc(env.dmgr->spool), s.want_spool);
        EXPECT_EQ(env.dmgr->buffersize, 1024u);
        EXPECT_EQ(env.dmgr->qid, qid);
        EXPECT_EQ(qid->qid_nbuckets, 17u);
    }
}

TEST(DispatchMgrDeath, SetudpPreconditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Env env;
    EXPECT_DEATH((void)dns_dispatchmgr_setudp(env.dmgr, 511, 1, 1, 17, 19), "buffersize");
    EXPECT_DEATH((void)dns_dispatchmgr_setudp(env.dmgr, 512, 0, 1, 17, 19), "maxbuffers");
    EXPECT_DEATH((void)dns_dispatchmgr_setudp(env.dmgr, 512, 1, 1, 17, 17), "increment");
    EXPECT_DEATH((void)dns_dispatchmgr_setudp(env.dmgr, 512, 1, 1, 2097169, 2097171), "buckets");
}

TEST(DispatchRandom, UniformOverSmallAndLargeBounds) {
    EXPECT_EQ(dispatch_uniformrandom(0), 0);
    EXPECT_EQ(dispatch_uniformrandom(1), 0);
    struct {
        uint16_t bound;
        unsigned int bins;
    } cases[] = {{2, 2}, {10, 10}, {1000, 1000}, {40000, 400}, {65535, 255}};
    for (auto &c : cases) {
        const unsigned int draws = 200000;
        std::vector<unsigned int> counts(c.bins, 0);
        for (unsigned int i = 0; i < draws; i++) {
            uint16_t v = dispatch_uniformrandom(c.bound);
            ASSERT_LT(v, c.bound);
            counts[static_cast<uint64_t>(v) * c.bins / c.bound]++;
        }
        // For bins that split the bound unevenly the expectation shifts by
        // under one value per bin: ignored at these sizes only for exact
        // divisions, so the uneven cases use bins that divide the bound.
        if (c.bound % c.bins != 0) continue;
        EXPECT_LT(chi2(counts, draws), chi2_limit(c.bins - 1)) << c.bound;
    }
}

TEST(DispatchRandom, SixteenBitDrawsAreUniformAndIndependent) {
    const unsigned int draws = 262144;
    std::vector<unsigned int> hi(256, 0), lo(256, 0), pairs(256, 0);
    uint16_t prev = dispatch_random();
    for (unsigned int i = 0; i < draws; i++) {
        uint16_t v = dispatch_random();
        hi[v >> 8]++;
        lo[v & 0xff]++;
        pairs[((prev >> 12) << 4) | (v >> 12)]++;  // successive draws
        prev = v;
    }
    EXPECT_LT(chi2(hi, draws), chi2_limit(255));
    EXPECT_LT(chi2(lo, draws), chi2_limit(255));
    EXPECT_LT(chi2(pairs, draws), chi2_limit(255));
}

// Fills every id to one peer and port except those the caller keeps free,
// with fake entries filed where real ones would be.
struct IdFiller {
    dns_qid_t *qid;
    std::vector<dns_dispentry_t> fakes;
    IdFiller(dns_qid_t *q, const omu_sockaddr_t &peer, in_port_t port,
             const std::function<bool(uint16_t)> &keepfree)
        : qid(q), fakes(65536) {
        for (unsigned int id = 0; id < 65536; id++) {
            dns_dispentry_t &e = fakes[id];
            e.magic = 0;
            e.id = static_cast<dns_messageid_t>(id);
            e.host = peer;
            e.port = port;
            e.disp = nullptr;
            e.bucket = dns__qid_hash(qid, &peer, e.id, port);
            OMU_LINK_INIT(&e, link);
            if (!keepfree(static_cast<uint16_t>(id)))
                OMU_LIST_APPEND(qid->qid_table[e.bucket], &e, link);
        }
    }
    ~IdFiller() {
        for (auto &e : fakes)
            if (OMU_LINK_LINKED(&e, link)) OMU_LIST_UNLINK(qid->qid_table[e.bucket], &e, link);
    }
};

TEST(DispatchIds, TakenIdsAreSteppedByTheIncrement64Times) {
    Env env;
    dns_dispatch_t *disp = env.getudp(AF_INET);
    ASSERT_NE(disp, nullptr);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5300);
    const unsigned int inc = 16433;  // odd: stepping by it visits every id
    // The place of every id on the cycle id, id+inc, id+2inc, ...
    std::vector<unsigned int> pos(65536);
    for (unsigned int k = 0, id = 0; k < 65536; k++, id = (id + inc) & 0xffff) pos[id] = k;

    struct {
        unsigned int every;  // free ids: every n-th place of the cycle
        bool may_fail;       // whether some draws must find no free id
    } cases[] = {{64, false}, {65, true}};
    for (auto &c : cases) {
        IdFiller fill(env.dmgr->qid, peer, disp->localport,
                      [&](uint16_t id) { return pos[id] % c.every == 0; });
        unsigned int failures = 0;
        for (int i = 0; i < 3000; i++) {
            dns_dispentry_t *resp = nullptr;
            dns_messageid_t id;
            omu_result_t r =
                dns_dispatch_addresponse(disp, &peer, env.task, collect, &env.w, &id, &resp);
            if (r == OMU_R_NOMORE) {
                failures++;
                continue;
            }
            ASSERT_EQ(r, OMU_R_SUCCESS);
            EXPECT_EQ(pos[id] % c.every, 0u);
            dns_dispatch_removeresponse(&resp, nullptr);
        }
        // With a free id at most 63 steps on from any start, no draw
        // fails; with gaps of 64 steps about one draw in 65 does.
        if (c.may_fail)
            EXPECT_GT(failures, 0u);
        else
            EXPECT_EQ(failures, 0u);
    }
    dns_dispatch_detach(&disp);
}

TEST(DispatchMgr, DestroyWaitsForTheLastDispatch) {
    Env env;
    dns_dispatch_t *disp = env.getudp(AF_INET);
    ASSERT_NE(disp, nullptr);
    dns_dispatchmgr_t *mgr = env.dmgr;
    dns_dispatchmgr_destroy(&env.dmgr);
    EXPECT_EQ(env.dmgr, nullptr);
    // Still usable by the dispatch that keeps it.
    EXPECT_EQ(mgr->magic, DNS_DISPATCHMGR_MAGIC);
    EXPECT_TRUE((mgr->state & MGR_SHUTTINGDOWN) != 0);
    dns_dispatch_detach(&disp);
    // The Env's context destroy fails unless the manager was freed.
}

}  // namespace

// Whether an answer repeats the question of the query an entry waits for.
// Without a question it still matches as FORMERR, and as the answer to an
// UPDATE, which may leave every section out; a query is never answered by
// a question-less reply that calls itself an UPDATE's.
TEST(DispatchQuestion, AnswersWithoutTheQuestion) {
    // flags word: QR, opcode, rcode; question "a." IN SOA
    auto message = [](uint8_t opcode, uint8_t rcode, bool question) {
        std::vector<unsigned char> m = {0x12, 0x34, uint8_t(0x80 | (opcode << 3)), rcode, 0,
                                        question ? uint8_t(1) : uint8_t(0), 0, 0, 0, 0, 0, 0};
        if (question) m.insert(m.end(), {1, 'a', 0, 0, 6, 0, 1});
        return m;
    };
    struct {
        uint8_t query_opcode, opcode, rcode;
        bool question, matches;
    } cases[] = {
        {0, 0, 0, true, true},    // a query's answer with the question
        {0, 0, 0, false, false},  // a query's NOERROR without it
        {0, 0, 1, false, true},   // FORMERR without it
        {0, 5, 0, false, false},  // a question-less "UPDATE" answer to a query
        {0, 5, 3, false, false},  // the same with NXDOMAIN
        {5, 0, 0, false, false},  // a question-less query answer to an UPDATE
        {5, 5, 0, false, true},   // an UPDATE answer without its zone section
        {5, 5, 5, false, true},   // REFUSED to an UPDATE, no zone section
        {5, 5, 0, true, true},    // an UPDATE answer with it
        {5, 0, 1, false, true},   // FORMERR to an UPDATE without it
        {4, 4, 0, false, false},  // a NOTIFY answer must repeat it
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.query_opcode) << ":" << int(c.opcode) << "/"
                                        << int(c.rcode) << "/" << c.question);
        auto query = message(c.query_opcode, 0, true);
        query[2] = uint8_t(c.query_opcode << 3);
        dispquestion q;
        ASSERT_EQ(dns__dispatch_readquestion(query.data(), unsigned(query.size()), &q),
                  OMU_R_SUCCESS);
        auto m = message(c.opcode, c.rcode, c.question);
        EXPECT_EQ(dns__dispatch_questionmatches(&q, m.data(), unsigned(m.size())), c.matches);
    }
}
