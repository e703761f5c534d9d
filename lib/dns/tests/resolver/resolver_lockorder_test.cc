// The order in which the view, its resolver, the resolver's buckets and the
// address database take their locks. A fetch below a trust anchor starts a
// validator under its bucket's lock (the validator takes the view's lock
// for its weak reference); the address lookups for the root's servers find
// them only in the hints and start priming under the database's lock (the
// resolver's lock); the view's last detach shuts the resolver (bucket
// locks) and the database down. Were any of those shutdowns made under the
// view's lock, the locks would form a ring: ThreadSanitizer's lock-order
// check reports it from this run, and four threads each holding one of them
// would hang.
#include <dns/keytable.h>
#include <dst/dst.h>
#include <gtest/gtest.h>

#include <thread>

#include "resolver_scripted.h"
#include "resolver_testutil.h"

namespace {

using scripted::Query;
using scripted::Reply;

constexpr uint16_t T_NS = 2, T_A = 1, T_DNSKEY = 48;

// A signature over type `covers` by `signer`'s key 4711, valid for years;
// its signature bytes prove nothing, and the validator asks for the key
// before it finds that out.
scripted::RR RRSIG(const std::string &owner, uint16_t covers, const std::string &signer) {
    return scripted::rrsig(owner, covers, signer, 64);
}

class LockOrderTest : public restest::ResolverTest {
   public:
    scripted::Net net;
    // Whether the zone under the trust anchor answers for its key: when it
    // does not, the validator's key fetch waits until the shutdown.
    std::atomic<bool> keysilent{false};

    void SetUp() override {
        ResolverTest::SetUp();
        ASSERT_TRUE(net.open(3)) << "no shared free port on 127.0.0.2-4";
        // The root: its own servers and a referral to "example.test.".
        net[0].handler = [](const Query &q) -> std::optional<Reply> {
            Reply r;
            if (q.name == "." && q.type == T_NS) {
                r.answer = {scripted::NS(".", "a.root.")};
                r.additional = {scripted::A("a.root.", "127.0.0.2")};
            } else if (q.name == "a.root.") {
                if (q.type == T_A) r.answer = {scripted::A("a.root.", "127.0.0.2")};
                if (r.answer.empty()) r.authority = {scripted::SOA(".", 300)};
            } else {
                r.aa = false;
                r.authority = {scripted::NS("example.test.", "ns.example.test.")};
                r.additional = {scripted::A("ns.example.test.", "127.0.0.3")};
            }
            return r;
        };
        // The zone below the anchor: a signed address, and no key (a
        // denial) unless told not to answer for it at all.
        net[1].handler = [this](const Query &q) -> std::optional<Reply> {
            Reply r;
            if (q.type == T_DNSKEY && keysilent) return std::nullopt;
            if (q.name == "www.example.test." && q.type == T_A)
                r.answer = {scripted::A("www.example.test.", "192.0.2.1"),
                            RRSIG("www.example.test.", T_A, "example.test.")};
            else if (q.name == "ns.example.test." && q.type == T_A)
                r.answer = {scripted::A("ns.example.test.", "127.0.0.3")};
            else
                r.authority = {scripted::SOA("example.test.", 300)};
            return r;
        };
        restest::spit(path("hints"), ". 3600000 NS a.root.\na.root. 3600000 A 127.0.0.2\n");
        dns_db_detach(&view->hints);
        dns_db_detach(&hints);
        ASSERT_EQ(dns_rootns_create(mctx, 1, path("hints").c_str(), &hints), OMU_R_SUCCESS);
        dns_view_sethints(view, hints);
        dns_view_setdstport(view, net.port);
        ASSERT_EQ(dns_view_initsecroots(view, mctx), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(anchor("example.test."));
        ASSERT_EQ(dns_view_createresolver(view, taskmgr, nbuckets, sockmgr, timermgr, 0, dmgr,
                                          disp4, nullptr),
                  OMU_R_SUCCESS);
        res = view->resolver;
        freeze();
        net.start();
    }
    void TearDown() override {
        // A test that did not get as far as the view's detach leaves it to
        // the fixture, which shuts the resolver down first.
        net.stop();
        ResolverTest::TearDown();
    }

    void anchor(const char *zone) {
        dns_keytable_t *anchors = nullptr;
        ASSERT_EQ(dns_view_getsecroots(view, &anchors), OMU_R_SUCCESS);
        dst_key_t *key = nullptr;
        EXPECT_EQ(dst_key_generate(name(zone), 8, 1024, 0, 257, 3, 1, mctx, &key),
                  OMU_R_SUCCESS);
        if (key != nullptr) {
            EXPECT_EQ(dns_keytable_add(anchors, false, &key), OMU_R_SUCCESS);
        }
        dns_keytable_detach(&anchors);
    }

    // Drops the view's last strong reference on a thread of its own and
    // waits for the resolver and the address database to report their
    // shutdown; `fetch`, when given, is the test's fetch that the shutdown
    // ends, collected and destroyed in between.
    void detach_view_elsewhere(restest::Fetch *fetch) {
        disptest::Waiter down;
        for (omu_eventtype_t type : {DNS_EVENT_VIEWRESSHUTDOWN, DNS_EVENT_VIEWADBSHUTDOWN}) {
            omu_event_t *ev = omu_event_allocate(mctx, nullptr, type, disptest::collect, &down,
                                                 sizeof(omu_event_t));
            ASSERT_NE(ev, nullptr);
            if (type == DNS_EVENT_VIEWRESSHUTDOWN)
                dns_resolver_whenshutdown(view->resolver, task, &ev);
            else
                dns_adb_whenshutdown(view->adb, task, &ev);
        }
        // The view frees its resolver: the fixture must not shut it down.
        res = nullptr;
        std::thread detacher([this] { dns_view_detach(&view); });
        if (fetch != nullptr) {
            omu_event_t *ev = w.pop(std::chrono::seconds(60));
            EXPECT_NE(ev, nullptr) << "the shutdown did not end the fetch";
            if (ev != nullptr) {
                EXPECT_EQ(restest::FEV(ev)->result, OMU_R_CANCELED)
                    << omu_result_totext(restest::FEV(ev)->result);
                restest::free_fetchevent(ev);
            }
            // Without its event the fetch is not destroyed: its context
            // would hold the resolver up, and the wait below reports that.
            if (ev != nullptr) dns_resolver_destroyfetch(&fetch->fetch);
        }
        detacher.join();
        EXPECT_EQ(view, nullptr);
        for (int i = 0; i < 2; i++) {
            omu_event_t *ev = down.pop(std::chrono::seconds(60));
            ASSERT_NE(ev, nullptr) << "shutdown " << i << " not reported";
            omu_event_free(&ev);
        }
    }

    omu_result_t start(restest::Fetch *f) {
        return dns_resolver_createfetch(res, name("www.example.test."), dns_rdatatype_a, nullptr,
                                        nullptr, nullptr, 0, task, disptest::collect, &w,
                                        &f->rdataset, nullptr, &f->fetch);
    }
};

// The validator's key fetch is still out when another thread drops the
// view: the shutdown cancels the fetch and everything is released.
TEST_F(LockOrderTest, ViewShutsDownWhileAValidatorWaitsForItsKey) {
    keysilent = true;
    restest::Fetch f;
    ASSERT_EQ(start(&f), OMU_R_SUCCESS);
    // The key query shows the validator exists (made under the bucket's
    // lock); the root's servers came from the hints, so priming was asked.
    EXPECT_TRUE(restest::wait_for([&] { return net[1].count("example.test.", T_DNSKEY) > 0; }))
        << "no validator asked for the key";
    EXPECT_TRUE(restest::wait_for([&] { return net[0].count(".", T_NS) > 0; }))
        << "the hints did not start priming";
    ASSERT_NO_FATAL_FAILURE(detach_view_elsewhere(&f));
}

// The validated fetch has ended (the zone has no key to match the anchor,
// so the answer fails validation) before the view goes.
TEST_F(LockOrderTest, ViewShutsDownAfterAFailedValidation) {
    restest::Fetch f;
    ASSERT_EQ(start(&f), OMU_R_SUCCESS);
    omu_event_t *ev = w.pop(std::chrono::seconds(60));
    ASSERT_NE(ev, nullptr) << "no fetch event";
    omu_result_t result = restest::FEV(ev)->result;
    restest::free_fetchevent(ev);
    dns_resolver_destroyfetch(&f.fetch);
    // Not an answer: the zone lies below the anchor and proves nothing.
    EXPECT_NE(result, OMU_R_SUCCESS);
    EXPECT_GT(net[1].count("example.test.", T_DNSKEY), 0u);
    // Priming runs beside the fetch, which may end before the root's
    // server has counted the priming query.
    EXPECT_TRUE(restest::wait_for([&] { return net[0].count(".", T_NS) > 0; }))
        << "the hints did not start priming";
    ASSERT_NO_FATAL_FAILURE(detach_view_elsewhere(nullptr));
}

}  // namespace
