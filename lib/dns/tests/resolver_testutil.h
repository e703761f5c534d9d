// What the resolver suites share: real task, timer and socket managers, a
// dispatch manager with one loopback UDP dispatch, a view of class IN with
// the built-in root hints and a cache database filled through the database
// interface, a resolver for it, events handed to the test thread, and a
// gate that holds a task busy so that what is queued behind it waits.
#pragma once

#include <dns/db.h>
#include <dns/lib.h>
#include <dns/rbtdb.h>
#include <dns/resolver.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/timer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../omu/tests/gate_peer.h"
#include "../../omu/tests/poll_peer.h"
#include "logfile_testutil.h"
#include "rbtdb_testutil.h"
#include "resolver/resolver_p.h"
#include "transport/dispatch_testutil.h"

// The resolver suites use the real zone, view and address-database code:
// none of the zone suites' stand-ins.
namespace restest {

// Waits (bounded) until pred holds; false when it never did.
inline bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
    return poll_peer::eventually(pred, std::chrono::seconds(seconds));
}

inline void spit(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
}

// One log for the whole process: a logging context registers the
// library's categories once, so it is made on first use and kept.
inline LogFile &shared_log() {
    static LogFile log;
    static omu_mem_t *logmctx = nullptr;
    if (log.lctx == nullptr) {
        EXPECT_EQ(omu_mem_create(0, 0, &logmctx), OMU_R_SUCCESS);
        log.open(logmctx, OMU_LOG_DEBUG(10), OMU_LOG_PRINTLEVEL);
    }
    return log;
}

// A memory context, the shared log read back from a mark, a scratch
// directory, names from text, and task and timer managers.
class BaseTest : public ::testing::Test {
   public:
    omu_mem_t *mctx = nullptr;
    LogFile &log = shared_log();
    long logmark = 0;
    std::string dir;
    dns_fixedname_t fixed[4];
    int nextfixed = 0;
    omu_mem_t *mgrmctx = nullptr;  // the managers', apart from what the tests count
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_NE(log.lctx, nullptr);
        dns_log_setcontext(log.lctx);
        logmark = logsize();
        char tmpl[] = "/tmp/restest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(omu_mem_create(0, 0, &mgrmctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mgrmctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mgrmctx, &timermgr), OMU_R_SUCCESS);
    }
    // Stops the managers (their threads are gone afterwards).
    void stop_managers() {
        if (taskmgr != nullptr) omu_taskmgr_destroy(&taskmgr);
        if (timermgr != nullptr) omu_timermgr_destroy(&timermgr);
        if (mgrmctx != nullptr) omu_mem_destroy(&mgrmctx);
    }
    void TearDown() override {
        stop_managers();
        dns_log_setcontext(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
        omu_mem_destroy(&mctx);
    }

    dns_name_t *name(const char *text) {
        dns_name_t *n = dns_fixedname_initname(&fixed[nextfixed++ % 4]);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
        return n;
    }
    std::string path(const std::string &file) { return dir + "/" + file; }

    // A primary zone of class IN at origin, from file in the scratch
    // directory.
    dns_zone_t *make_zone(const std::string &file, const char *origin) {
        dns_zone_t *zone = nullptr;
        EXPECT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        EXPECT_EQ(dns_zone_setorigin(zone, name(origin)), OMU_R_SUCCESS);
        EXPECT_EQ(dns_zone_setfile(zone, path(file).c_str()), OMU_R_SUCCESS);
        return zone;
    }

    // The log is read with pread on its descriptor, which leaves the
    // stream's position alone: task threads may be writing to it.
    long logsize() {
        fflush(log.stream);
        struct stat st {};
        if (fstat(fileno(log.stream), &st) != 0) return 0;
        return static_cast<long>(st.st_size);
    }
    std::string logged() {
        long end = logsize();
        std::string s(end > logmark ? end - logmark : 0, '\0');
        if (!s.empty()) {
            ssize_t n = pread(fileno(log.stream), s.data(), s.size(), logmark);
            s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        return s;
    }
    void marklog() { logmark = logsize(); }
};

// The library's process-wide state (the name hash, the key layer), set up
// once per test program and released at its end.
class LibEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { ASSERT_EQ(dns_lib_init(), OMU_R_SUCCESS); }
    void TearDown() override { dns_lib_shutdown(); }
};
inline ::testing::Environment *const lib_environment =
    ::testing::AddGlobalTestEnvironment(new LibEnvironment);

class ResolverTest : public BaseTest {
   public:
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    dns_dispatch_t *disp4 = nullptr;
    dns_view_t *view = nullptr;
    dns_db_t *cache = nullptr, *hints = nullptr;
    dns_resolver_t *res = nullptr;
    omu_task_t *task = nullptr;  // the test's own task, where events arrive
    disptest::Waiter w;
    unsigned int nbuckets = 4;

    void SetUp() override {
        BaseTest::SetUp();
        ASSERT_EQ(omu_socketmgr_create2(mgrmctx, &sockmgr, 1024), OMU_R_SUCCESS);
        ASSERT_EQ(dns_dispatchmgr_create(mgrmctx, nullptr, &dmgr), OMU_R_SUCCESS);
        omu_sockaddr_t local;
        disptest::loopback(AF_INET, &local);
        ASSERT_EQ(dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local, 4096, 100, 100, 16411, 16433,
                                      DNS_DISPATTR_IPV4, 0, &disp4),
                  OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
        rbtdbtest::Name root(".");
        ASSERT_EQ(
            dns_rbtdb_create(mctx, root.name, dns_dbtype_cache, 1, 0, nullptr, nullptr, &cache),
            OMU_R_SUCCESS);
        ASSERT_EQ(dns_rootns_create(mctx, 1, nullptr, &hints), OMU_R_SUCCESS);
        dns_view_sethints(view, hints);
        dns_db_attach(cache, &view->cachedb);
    }

    // Makes the resolver (not frozen) for the view; `own` hands it to the
    // view as the view's resolver, so that view lookups and priming reach it.
    void make_resolver(bool own = true, unsigned int options = 0) {
        ASSERT_EQ(dns_resolver_create(view, taskmgr, nbuckets, sockmgr, timermgr, options, dmgr,
                                      disp4, nullptr, &res),
                  OMU_R_SUCCESS);
        if (own) view->resolver = res;
    }

    // Freezes view and resolver.
    void freeze() {
        dns_view_freeze(view);
        if (view->resolver != res) dns_resolver_freeze(res);
    }

    // Shuts the resolver down and waits for its shutdown event.
    void shutdown_resolver() {
        if (res == nullptr) return;
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, DNS_EVENT_VIEWRESSHUTDOWN,
                                             disptest::collect, &w, sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        dns_resolver_whenshutdown(res, task, &ev);
        dns_resolver_shutdown(res);
        omu_event_t *got = w.pop();
        ASSERT_NE(got, nullptr) << "no shutdown event";
        EXPECT_EQ(got->ev_type, DNS_EVENT_VIEWRESSHUTDOWN);
        EXPECT_EQ(got->ev_sender, res);
        omu_event_free(&got);
    }

    void TearDown() override {
        shutdown_resolver();
        if (res != nullptr && view->resolver != res) dns_resolver_detach(&res);
        res = nullptr;
        if (view != nullptr) dns_view_detach(&view);
        release_view_holders();
        if (cache != nullptr) dns_db_detach(&cache);
        if (hints != nullptr) dns_db_detach(&hints);
        if (task != nullptr) omu_task_detach(&task);
        if (disp4 != nullptr) dns_dispatch_detach(&disp4);
        // The dispatches' own tasks end with their manager.
        if (dmgr != nullptr) dns_dispatchmgr_destroy(&dmgr);
        if (sockmgr != nullptr) omu_socketmgr_destroy(&sockmgr);
        BaseTest::TearDown();
    }

    // Drops what still holds the view after the fixture's detach (zones'
    // weak references), so that it and its resolver go before the
    // managers do.
    virtual void release_view_holders() {}

    // Adds records to the cache at the given trust.
    void cacheadd(const char *owner, const char *type, const std::vector<std::string> &rdatas,
                  dns_ttl_t ttl = 3600, dns_trust_t trust = dns_trust_authanswer) {
        rbtdbtest::Records r(mctx, type, ttl, rdatas);
        r.rdataset.trust = trust;
        rbtdbtest::Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, n.name, true, &node), OMU_R_SUCCESS);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        EXPECT_EQ(dns_db_addrdataset(cache, node, nullptr, now, &r.rdataset, 0, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    }

    // Holds bucket i's task busy until the gate is released or destroyed.
    void gate_bucket(gate_peer::Gate &gate, unsigned int i) {
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, OMU_EVENTCLASS_APP + 1,
                                             gate_peer::Gate::action, &gate, sizeof(*ev));
        ASSERT_NE(ev, nullptr);
        omu_task_send(res->buckets[i].task, &ev);
        gate.wait_entered();
    }

    unsigned int bucketof(const dns_name_t *n) {
        return dns_name_fullhash(n, false) % res->nbuckets;
    }
};

// One fetch with the rdataset it fills.
struct Fetch {
    dns_fetch_t *fetch = nullptr;
    dns_rdataset_t rdataset;
    dns_rdataset_t sigrdataset;
    Fetch() {
        dns_rdataset_init(&rdataset);
        dns_rdataset_init(&sigrdataset);
    }
};

inline dns_fetchevent_t *FEV(omu_event_t *ev) {
    return reinterpret_cast<dns_fetchevent_t *>(ev);
}

// Frees a delivered fetch event as its receiver must.
inline void free_fetchevent(omu_event_t *ev) {
    dns_fetchevent_t *fev = FEV(ev);
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    if (dns_rdataset_isassociated(fev->rdataset)) dns_rdataset_disassociate(fev->rdataset);
    if (fev->sigrdataset != nullptr && dns_rdataset_isassociated(fev->sigrdataset))
        dns_rdataset_disassociate(fev->sigrdataset);
    omu_event_free(&ev);
}

}  // namespace restest
