// What the address-database suites share: a frozen view over a cache and
// root hints, a database with a settable clock, a stand-in resolver that
// records the fetches started and completes them on request, and a task
// that collects the find events.
#pragma once

#include <dns/adb.h>
#include <dns/db.h>
#include <dns/rbtdb.h>
#include <dns/result.h>
#include <dns/view.h>
#include <gtest/gtest.h>
#include <omu/hash.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../omu/tests/poll_peer.h"
#include "rbtdb_testutil.h"
#include "resolver/adb_p.h"

namespace adbtest {

using rbtdbtest::Name;
using rbtdbtest::Records;

inline bool waitfor(const std::function<bool()> &cond) {
    return poll_peer::eventually(cond);
}

// The database's clock in these suites.
inline std::atomic<omu_stdtime_t> clock_now{0};
inline void fake_clock(omu_stdtime_t *t) {
    *t = clock_now.load();
}

inline std::string nametext(const dns_name_t *name) {
    return rbtdbtest::text(name);
}

// One fetch handed to the stand-in resolver.
struct Fetch {
    std::string name;
    dns_rdatatype_t type;
    unsigned int options;
    bool at_zone;
    omu_task_t *task;
    omu_taskaction_t action;
    void *arg;
    dns_rdataset_t *rdataset;
    std::atomic<bool> canceled{false};
    std::atomic<bool> destroyed{false};
    bool completed = false;  // a completion was sent
};

// The stand-in resolver: fetches start (or fail when `fail` is set) and
// end only when the test completes them.
struct Resolver {
    std::mutex lock;
    std::vector<std::unique_ptr<Fetch>> fetches;
    bool fail = false;

    static omu_result_t create(void *arg, const dns_name_t *name, dns_rdatatype_t type,
                               const dns_name_t *domain, dns_rdataset_t *, unsigned int options,
                               omu_task_t *task, omu_taskaction_t action, void *cbarg,
                               dns_rdataset_t *rdataset, dns_fetch_t **fetchp) {
        auto *r = static_cast<Resolver *>(arg);
        std::lock_guard<std::mutex> g(r->lock);
        if (r->fail) return OMU_R_NOMEMORY;
        auto f = std::make_unique<Fetch>();
        f->name = nametext(name);
        f->type = type;
        f->options = options;
        f->at_zone = domain != nullptr;
        f->task = task;
        f->action = action;
        f->arg = cbarg;
        f->rdataset = rdataset;
        *fetchp = reinterpret_cast<dns_fetch_t *>(f.get());
        r->fetches.push_back(std::move(f));
        return OMU_R_SUCCESS;
    }
    static void cancel(void *, dns_fetch_t *fetch) {
        reinterpret_cast<Fetch *>(fetch)->canceled = true;
    }
    static void destroy(void *, dns_fetch_t **fetchp) {
        reinterpret_cast<Fetch *>(*fetchp)->destroyed = true;
        *fetchp = nullptr;
    }
    dns__adbfetcher hooks() { return {create, cancel, destroy, this}; }

    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return fetches.size();
    }
    // The fetches started so far, as "name/A" or "name/AAAA" texts.
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> v;
        for (auto &f : fetches)
            v.push_back(f->name + (f->type == dns_rdatatype_a ? "/A" : "/AAAA"));
        return v;
    }
    Fetch *find(const std::string &name, dns_rdatatype_t type) {
        std::lock_guard<std::mutex> g(lock);
        for (auto &f : fetches)
            if (f->name == name && f->type == type && !f->destroyed) return f.get();
        return nullptr;
    }
};

// Sends the completion of fetch f: result, the records (cloned into the
// fetch's rdataset; they must live until the database has run it) with
// their trust, and the owner of an alias answer.
inline void complete(omu_mem_t *mctx, Fetch *f, omu_result_t result, Records *records = nullptr,
                     dns_trust_t trust = dns_trust_answer, const char *foundname = nullptr) {
    omu_event_t *ev = omu_event_allocate(mctx, nullptr, DNS_EVENT_FETCHDONE, f->action, f->arg,
                                         sizeof(dns__adbfetchevent));
    ASSERT_NE(ev, nullptr);
    f->completed = true;
    auto *dev = reinterpret_cast<dns__adbfetchevent *>(ev);
    dev->fetch = reinterpret_cast<dns_fetch_t *>(f);
    dev->result = result;
    dev->qtype = f->type;
    dev->db = nullptr;
    dev->node = nullptr;
    dev->rdataset = f->rdataset;
    dev->sigrdataset = nullptr;
    dns_name_t *fn = dns_fixedname_initname(&dev->foundname);
    if (foundname != nullptr) {
        Name n(foundname);
        ASSERT_EQ(dns_name_copy(n.name, fn, nullptr), OMU_R_SUCCESS);
    }
    if (records != nullptr) {
        dns_rdataset_clone(&records->rdataset, f->rdataset);
        f->rdataset->trust = trust;
    }
    omu_task_send(f->task, &ev);
}

// Runs once every event queued on task before it has run.
inline void drain(omu_mem_t *mctx, omu_task_t *task) {
    std::atomic<bool> done{false};
    omu_event_t *ev = omu_event_allocate(
        mctx, nullptr, 1,
        [](omu_task_t *, omu_event_t *e) {
            static_cast<std::atomic<bool> *>(e->ev_arg)->store(true);
            omu_event_free(&e);
        },
        &done, sizeof(omu_event_t));
    ASSERT_NE(ev, nullptr);
    omu_task_send(task, &ev);
    ASSERT_TRUE(waitfor([&] { return done.load(); }));
}

// The find events received, in order. Find records are reused, so the
// events of a destroyed find are forgotten; `count` is of all received.
struct Events {
    std::mutex lock;
    std::vector<std::pair<dns_adbfind_t *, omu_eventtype_t>> got;
    size_t total = 0;
    static void action(omu_task_t *, omu_event_t *ev) {
        auto *e = static_cast<Events *>(ev->ev_arg);
        auto *find = static_cast<dns_adbfind_t *>(ev->ev_sender);
        omu_eventtype_t type = ev->ev_type;
        omu_event_free(&ev);
        std::lock_guard<std::mutex> g(e->lock);
        e->got.emplace_back(find, type);
        e->total++;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return total;
    }
    void forget(dns_adbfind_t *find) {
        std::lock_guard<std::mutex> g(lock);
        std::erase_if(got, [&](auto &p) { return p.first == find; });
    }
    std::vector<omu_eventtype_t> types_for(dns_adbfind_t *find) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<omu_eventtype_t> v;
        for (auto &p : got)
            if (p.first == find) v.push_back(p.second);
        return v;
    }
};

class AdbTest : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr, *adbmctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_task_t *task = nullptr;  // receives the find events
    dns_view_t *view = nullptr;
    dns_db_t *cache = nullptr, *hints = nullptr;
    omu_stats_t *resstats = nullptr;
    dns_adb_t *adb = nullptr;
    Resolver resolver;
    Events events;
    omu_stdtime_t t0 = 0;  // the clock at the start of each test

    static void SetUpTestSuite() {
        // Name and address hashing needs the process-wide hash context.
        static bool created = false;
        if (!created) {
            omu_mem_t *hmctx = nullptr;
            ASSERT_EQ(omu_mem_create(0, 0, &hmctx), OMU_R_SUCCESS);
            ASSERT_EQ(omu_hash_create(hmctx, nullptr, 255), OMU_R_SUCCESS);
            created = true;
        }
    }

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_mem_create(0, 0, &adbmctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mctx, 4, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mctx, &timermgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
        Name root(".");
        ASSERT_EQ(
            dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr, &cache),
            OMU_R_SUCCESS);
        ASSERT_EQ(
            dns_rbtdb_create(mctx, root.name, dns_dbtype_zone, 1, 0, nullptr, nullptr, &hints),
            OMU_R_SUCCESS);
        ASSERT_EQ(omu_stats_create(mctx, &resstats, 40), OMU_R_SUCCESS);
        omu_stdtime_get(&t0);
        clock_now = t0;
        dns_view_setresstats(view, resstats);
        dns_view_sethints(view, hints);
        dns_db_attach(cache, &view->cachedb);
        beforefreeze();
        dns_view_freeze(view);
        newadb();
    }

    // Suites that serve zones in the view add them here.
    virtual void beforefreeze() {}

    void newadb(bool with_resolver = true) {
        ASSERT_EQ(dns_adb_create(adbmctx, view, timermgr, taskmgr, &adb), OMU_R_SUCCESS);
        dns__adb_setclock(adb, fake_clock);
        if (with_resolver) {
            dns__adbfetcher h = resolver.hooks();
            dns__adb_setfetcher(adb, &h);
        }
    }

    // Shuts the database down, drops the test's reference and waits until
    // it has given its context back.
    // Fetches still running are canceled by the shutdown; they end as the
    // resolver ends them, with a canceled completion.
    void closeadb() {
        if (adb == nullptr) return;
        drain(mctx, adb->task);
        dns_adb_shutdown(adb);
        {
            std::lock_guard<std::mutex> g(resolver.lock);
            for (auto &f : resolver.fetches)
                if (!f->destroyed && !f->completed) complete(mctx, f.get(), OMU_R_CANCELED);
        }
        dns_adb_detach(&adb);
        EXPECT_TRUE(waitfor([&] { return omu_mem_references(adbmctx) == 1; }));
    }

    void TearDown() override {
        closeadb();
        if (view != nullptr) dns_view_detach(&view);
        if (cache != nullptr) dns_db_detach(&cache);
        if (hints != nullptr) dns_db_detach(&hints);
        if (resstats != nullptr) omu_stats_detach(&resstats);
        if (task != nullptr) omu_task_detach(&task);
        if (taskmgr != nullptr) omu_taskmgr_destroy(&taskmgr);
        if (timermgr != nullptr) omu_timermgr_destroy(&timermgr);
        if (adbmctx != nullptr) omu_mem_destroy(&adbmctx);
        if (mctx != nullptr) omu_mem_destroy(&mctx);
    }

    void add(dns_db_t *db, const char *owner, const char *type, dns_ttl_t ttl,
             const std::vector<std::string> &rdatas, dns_trust_t trust = dns_trust_authanswer) {
        Records r(mctx, type, ttl, rdatas);
        r.rdataset.trust = trust;
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(db, n.name, true, &node), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        if (!dns_db_iscache(db)) {
            ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        }
        EXPECT_EQ(dns_db_addrdataset(db, node, ver, t0, &r.rdataset, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(db, &node);
        if (ver != nullptr) dns_db_closeversion(db, &ver, true);
    }
    void cacheadd(const char *owner, const char *type, dns_ttl_t ttl,
                  const std::vector<std::string> &rdatas,
                  dns_trust_t trust = dns_trust_authanswer) {
        add(cache, owner, type, ttl, rdatas, trust);
    }

    // A find for name; the result in *result.
    dns_adbfind_t *find(const char *name, unsigned int options, omu_result_t *result = nullptr,
                        omu_stdtime_t now = 0, dns_name_t *target = nullptr,
                        const char *qname = "example.", dns_rdatatype_t qtype = dns_rdatatype_a,
                        dns_adb_t *db = nullptr) {
        Name n(name), q(qname);
        dns_adbfind_t *f = nullptr;
        omu_result_t r = dns_adb_createfind(db != nullptr ? db : adb, task, Events::action, &events,
                                            n.name, q.name, qtype, options, now, target, 53, &f);
        if (result != nullptr) *result = r;
        return f;
    }

    // Frees the find, first waiting for its event when one is to come.
    void done(dns_adbfind_t *&f) {
        if (f == nullptr) return;
        if ((f->options & DNS_ADBFIND_WANTEVENT) != 0) {
            dns_adbfind_t *x = f;
            EXPECT_TRUE(waitfor([&] { return !events.types_for(x).empty(); }));
        }
        destroy(f);
    }
    // The find's events are forgotten first: once freed, its record may
    // serve another find at once.
    void destroy(dns_adbfind_t *&f) {
        events.forget(f);
        dns_adb_destroyfind(&f);
    }

    static std::vector<std::string> addresses(dns_adbfind_t *f) {
        std::vector<std::string> v;
        for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(f->list); ai != nullptr;
             ai = OMU_LIST_NEXT(ai, publink)) {
            char buf[OMU_SOCKADDR_TEXTSIZE];
            omu_sockaddr_format(&ai->sockaddr, buf, sizeof(buf));
            v.push_back(buf);
        }
        return v;
    }

    // The live name record of name (any flags), looked at under its lock.
    template <class F>
    bool withname(const char *text, F f) {
        Name n(text);
        int b = static_cast<int>(dns_name_fullhash(n.name, false) % DNS_ADB_NBUCKETS);
        omu_lockguard g(&adb->namelocks[b]);
        for (dns_adbname_t *a = OMU_LIST_HEAD(adb->names[b]); a != nullptr;
             a = OMU_LIST_NEXT(a, plink))
            if (dns_name_equal(n.name, &a->name)) {
                f(a);
                return true;
            }
        return false;
    }
    bool hasname(const char *text) {
        return withname(text, [](dns_adbname_t *) {});
    }

    std::string dump() {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        dns_adb_dump(adb, f);
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    }

    uint64_t counter(int index) {
        struct Arg {
            int index;
            uint64_t value;
        } a{index, 0};
        omu_stats_dump(
            resstats,
            [](omu_statscounter_t c, uint64_t v, void *arg) {
                auto *x = static_cast<Arg *>(arg);
                if (c == x->index) x->value = v;
            },
            &a, 0);
        return a.value;
    }
};

}  // namespace adbtest
