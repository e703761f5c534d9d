// The server object: creation and destruction, the start event that brings
// the daemon up, the shutdown action that takes it down, the periodic
// timers, the reserved query-source dispatches and the reload protocol.
#include <omu/app.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/hash.h>
#include <omu/log.h>
#include <omu/string.h>
#include <omu/util.h>

#include <dns/masterdump.h>
#include <dns/rootns.h>
#include <dns/stats.h>
#include <dst/dst.h>

#include <tarnsrv/answermemo.h>
#include <tarnsrv/control.h>
#include <tarnsrv/client.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/statschannel.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>

#include "server_p.h"

namespace nsserver {

// Does not return: it logs the reason and then the exit notice, calls ns_os_shutdown and ends the
// process with status 1. Callers therefore go straight on to use what they were creating, with no
// error path of their own. Nothing here runs server_teardown or ns_server_destroy.
void fatal(const char *msg, omu_result_t result) {
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_CRITICAL,
                  "%s: %s", msg, omu_result_totext(result));
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_CRITICAL,
                  "exiting (due to fatal error)");
    ns_os_shutdown();
    exit(1);
}

// The level is checked first, so a message nobody will see costs no formatting. Text is cut to fit
// buf: a 3000-character message keeps its first 2047 characters and the terminating null.
void logit(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format a second time.
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, "%s", buf);
}

// Opens a new generation. Entries already listed carry the old number until
// ns_add_reserved_dispatch stamps them again, and the closing end_reserved_dispatches call tells
// by that which ones are still wanted.
void start_reserved_dispatches(ns_server_t *server) {
    REQUIRE(NS_SERVER_VALID(server));
    server->dispatchgen++;
}

// With all set, empties the list, as at shutdown. Otherwise it drops just the entries not stamped
// in the current generation: after a step from 4 to 5, one still marked 4 goes and one marked 5
// stays. The detach has no null check, because ns_add_reserved_dispatch links an entry only once
// its dispatch exists.
void end_reserved_dispatches(ns_server_t *server, omu_boolean_t all) {
    REQUIRE(NS_SERVER_VALID(server));
    ns_dispatch_t *dispatch = OMU_LIST_HEAD(server->dispatches);
    while (dispatch != nullptr) {
        // Read before the entry can be unlinked and its memory given back.
        ns_dispatch_t *next = OMU_LIST_NEXT(dispatch, link);
        if (all || dispatch->dispatchgen != server->dispatchgen) {
            OMU_LIST_UNLINK(server->dispatches, dispatch, link);
            dns_dispatch_detach(&dispatch->dispatch);
            omu_mem_put(server->mctx, dispatch, sizeof(*dispatch));
        }
        dispatch = next;
    }
}

}  // namespace nsserver

using namespace nsserver;

namespace {

// Every request counts several of the server's counters, its opcode and
// its query's type. Each thread keeps its own blocks of the server's three
// sets with the number of the sets they belong to: the server's sets are
// made and freed together, numbered from 1 as they are made, so blocks
// kept from a server gone are never taken for a later server's, even one
// made at the same address. The common count is then a check of that
// number and a plain store per counter, without the set's checks and the
// thread's slot and block looked up again on every call.
struct keptblock {
    // This number alone decides whether the pointers below may be used. keep_blocks stores all
    // three together and only when none is null, so the counting functions compare gen and then
    // index without a null check. The value ~0 differs both from the 0 of a server without live
    // sets and from the numbers handed out from 1.
    uint64_t gen;                       // the sets' number; ~0 = none
    std::atomic<omu_stat_t> *block;     // of nsstats
    std::atomic<omu_stat_t> *rdtype;    // of rcvquerystats
    std::atomic<omu_stat_t> *opcode;    // of opcodestats
};
thread_local constinit keptblock kept{~uint64_t(0), nullptr, nullptr, nullptr};
// Set when the thread has begun to end: its slot is passed on then, and
// with it the block, so nothing is kept from there on.
thread_local constinit bool keptended = false;

// Forgets the kept block at the thread's end. Made only after the thread
// has its slot, so that it is destroyed (the thread-locals go in the
// reverse order of their making) before the slot is given back.
struct keptguard {
    bool armed = false;  // set to make the guard
    ~keptguard() {
        // Thread-local destructors that run later may still count something. With gen back at ~0
        // such a count misses the fast path, and keptended stops keep_blocks from storing the
        // blocks again.
        kept = keptblock{~uint64_t(0), nullptr, nullptr, nullptr};
        keptended = true;
    }
};
thread_local keptguard guard;

// Shared by all servers of the process. The first server gets 1 and the next 2, so a thread that
// still holds blocks with gen 1 misses on the second server and looks its blocks up afresh.
std::atomic<uint64_t> nextstatsgen{1};

// A separate load and store, not an atomic add, so two threads bumping the same counter would lose
// counts. It is right only for a block that a single thread writes, which is why shared blocks
// must not be kept. The atomics let other threads read the counters meanwhile without a data race.
inline void bump(std::atomic<omu_stat_t> &c, omu_stat_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Keeps the thread's own blocks of the server's three sets for the next
// counts when the thread has them all (it counts in no shared block).
void keep_blocks(ns_server_t *server) {
    // A number of 0 marks a server whose sets are not made yet or are being released. The null
    // checks matter as well, since server_create assigns the number before it makes rcvquerystats
    // and opcodestats.
    if (server->nsstatsgen == 0 || keptended || server->nsstats == nullptr ||
        server->rcvquerystats == nullptr || server->opcodestats == nullptr)
        return;
    std::atomic<omu_stat_t> *block = omu_stats_ownblock(server->nsstats);
    std::atomic<omu_stat_t> *rdtype = dns_stats_ownblock(server->rcvquerystats);
    std::atomic<omu_stat_t> *opcode = dns_stats_ownblock(server->opcodestats);
    // It is all or nothing: one gen covers the three pointers, so a partly filled record would
    // pass the check and then be indexed through null. A thread that lacks one of the blocks keeps
    // none and goes through the general functions each time.
    if (block == nullptr || rdtype == nullptr || opcode == nullptr) return;
    guard.armed = true;
    // Overwrites whatever was kept for an earlier server, so a thread holds blocks for one server
    // at a time.
    kept = keptblock{server->nsstatsgen, block, rdtype, opcode};
}

// The server's set when it has one, keeping the thread's blocks.
omu_stats_t *server_set() {
    ns_server_t *server = ns_g_server;
    // With no server or no set the caller gets null and drops the count without an error, which
    // lets code count before the server exists.
    if (server == nullptr || server->nsstats == nullptr) return nullptr;
    keep_blocks(server);
    return server->nsstats;
}

// The type and opcode counts without kept blocks, out of line too.
[[gnu::noinline]] void rcvquery_general(dns_rdatatype_t type) {
    ns_server_t *server = ns_g_server;
    if (server == nullptr || server->rcvquerystats == nullptr) return;
    // Whether or not this succeeds, the present count is made once, by the set's own increment
    // below. Kept blocks serve just the counts that follow.
    keep_blocks(server);
    dns_rdatatypestats_increment(server->rcvquerystats, type);
}

[[gnu::noinline]] void opcode_general(dns_opcode_t code) {
    ns_server_t *server = ns_g_server;
    if (server == nullptr || server->opcodestats == nullptr) return;
    keep_blocks(server);
    dns_opcodestats_increment(server->opcodestats, code);
}

// The counts without a kept block of the server's set, out of line: the
// common case then keeps no frame. Later counts of the thread take the
// block kept here.
[[gnu::noinline]] void increment_general(dns_nsstatscounter_t counter) {
    omu_stats_t *set = server_set();
    if (set != nullptr) omu_stats_increment(set, static_cast<omu_statscounter_t>(counter));
}

[[gnu::noinline]] void increment2_general(dns_nsstatscounter_t a, dns_nsstatscounter_t b) {
    omu_stats_t *set = server_set();
    if (set != nullptr)
        omu_stats_increment2(set, static_cast<omu_statscounter_t>(a),
                             static_cast<omu_statscounter_t>(b));
}

// A request with zone counters counts in them too, out of line as well.
[[gnu::noinline]] void increment_zone_and_server(dns_nsstatscounter_t counter,
                                                 omu_stats_t *zonestats) {
    omu_stats_increment(zonestats, static_cast<omu_statscounter_t>(counter));
    // The null zone set sends this second call down the server path, so it cannot come back here.
    ns_stats_increment(counter, nullptr);
}

[[gnu::noinline]] void increment2_zone_and_server(dns_nsstatscounter_t a, dns_nsstatscounter_t b,
                                                  omu_stats_t *zonestats) {
    omu_stats_increment2(zonestats, static_cast<omu_statscounter_t>(a),
                         static_cast<omu_statscounter_t>(b));
    ns_stats_increment2(a, b, nullptr);
}

}  // namespace

void ns_stats_increment2(dns_nsstatscounter_t a, dns_nsstatscounter_t b, omu_stats_t *zonestats) {
    // Both values index the kept block directly further down, so a value out of range would write
    // past its end.
    REQUIRE(a < dns_nsstatscounter_max && b < dns_nsstatscounter_max);
    ns_answermemo_countns(a);
    ns_answermemo_countns(b);
    if (zonestats != nullptr) [[unlikely]] {
        // A repeat answered from the memo would not count in the zone's set.
        ns_answermemo_taint();
        increment2_zone_and_server(a, b, zonestats);
        return;
    }
    // ns_g_server is read on every call and its number compared with the thread's. A new server,
    // or one whose number was set to 0, thus turns the fast path off without any notice to the
    // threads.
    ns_server_t *server = ns_g_server;
    if (server != nullptr && server->nsstatsgen == kept.gen) [[likely]] {
        // One after the other: a and b may be the same counter.
        std::atomic<omu_stat_t> *block = kept.block;
        bump(block[a]);
        bump(block[b]);
        return;
    }
    increment2_general(a, b);
}

// Counts once for the server and, when zonestats is given, once more in the zone's set. The count
// is reported to the answer memo before the paths part, so that ns__stats_replay can repeat it for
// an answer given again.
void ns_stats_increment(dns_nsstatscounter_t counter, omu_stats_t *zonestats) {
    REQUIRE(counter < dns_nsstatscounter_max);
    ns_answermemo_countns(counter);
    if (zonestats != nullptr) [[unlikely]] {
        // Needed for the same reason as in ns_stats_increment2: a replay carries no zone set, so
        // the zone would miss the repeat.
        ns_answermemo_taint();
        increment_zone_and_server(counter, zonestats);
        return;
    }
    ns_server_t *server = ns_g_server;
    if (server != nullptr && server->nsstatsgen == kept.gen) [[likely]] {
        bump(kept.block[counter]);
        return;
    }
    increment_general(counter);
}

void ns_stats_rcvquery(dns_rdatatype_t type) {
    ns_answermemo_counttype(type);
    ns_server_t *server = ns_g_server;
    if (server != nullptr && server->nsstatsgen == kept.gen) [[likely]] {
        // Types are sparse, so the block is not indexed by the type itself.
        // dns_rdatatypestats_index gives the slot, and ns__stats_replay has to use the same
        // mapping to land on the same counter.
        bump(kept.rdtype[dns_rdatatypestats_index(type)]);
        return;
    }
    rcvquery_general(type);
}

void ns_stats_opcode(dns_opcode_t code) {
    // The code indexes the kept block directly, unlike the type in ns_stats_rcvquery, so it has to
    // be within the set's size.
    REQUIRE(code < DNS_OPCODESTATS_NCOUNTERS);
    ns_answermemo_countopcode(code);
    ns_server_t *server = ns_g_server;
    if (server != nullptr && server->nsstatsgen == kept.gen) [[likely]] {
        bump(kept.opcode[code]);
        return;
    }
    opcode_general(code);
}

// Repeats the recorded counts of one answer, times over. With two server counters, a type, an
// opcode and times = 3, the fast path makes four stores that each add 3, while the slow path makes
// three rounds of four single counts. The totals are the same, and times = 0 changes nothing.
void ns__stats_replay(const ns_answercounts *counts, unsigned int times) {
    ns_server_t *server = ns_g_server;
    if (server != nullptr && server->nsstatsgen == kept.gen) [[likely]] {
        // The thread's kept blocks, as each count would take them.
        for (unsigned int i = 0; i < counts->nns; i++) bump(kept.block[counts->ns[i]], times);
        // kNoType and kNoOpcode mark a record that holds no type or opcode. They must be tested
        // before use, as they are not valid indexes.
        if (counts->type != ns_answercounts::kNoType)
            bump(kept.rdtype[dns_rdatatypestats_index(counts->type)], times);
        if (counts->opcode != ns_answercounts::kNoOpcode) bump(kept.opcode[counts->opcode], times);
        return;
    }
    // Not recorded again by a request whose handler this thread runs.
    ns_answerrec *rec = ns__answerrec;
    ns__answerrec = nullptr;
    for (unsigned int t = 0; t < times; t++) {
        for (unsigned int i = 0; i < counts->nns; i++)
            ns_stats_increment(static_cast<dns_nsstatscounter_t>(counts->ns[i]));
        if (counts->type != ns_answercounts::kNoType) ns_stats_rcvquery(counts->type);
        if (counts->opcode != ns_answercounts::kNoOpcode)
            ns_stats_opcode(static_cast<dns_opcode_t>(counts->opcode));
    }
    ns__answerrec = rec;
}

// Makes sure a dispatch exists for a query source on a fixed port from 1 to 1023 and marks it as
// wanted in the current generation. Port 53 gets one; port 0 and port 1024 are passed over.
// Failure is logged as a warning and not returned, so loading goes on without that dispatch.
void ns_add_reserved_dispatch(ns_server_t *server, const omu_sockaddr_t *addr) {
    REQUIRE(NS_SERVER_VALID(server));
    REQUIRE(addr != nullptr);

    in_port_t port = omu_sockaddr_getport(addr);
    if (port == 0 || port >= 1024) return;

    for (ns_dispatch_t *d = OMU_LIST_HEAD(server->dispatches); d != nullptr;
         d = OMU_LIST_NEXT(d, link)) {
        // Both address and port must match. An entry already there is stamped and not opened
        // again, so a duplicate address in one load adds nothing and a reload keeps the existing
        // dispatch.
        if (omu_sockaddr_equal(&d->addr, addr)) {
            d->dispatchgen = server->dispatchgen;
            return;
        }
    }

    omu_result_t result = OMU_R_SUCCESS;
    auto *dispatch = static_cast<ns_dispatch_t *>(omu_mem_get(server->mctx, sizeof(ns_dispatch_t)));
    if (dispatch == nullptr) {
        result = OMU_R_NOMEMORY;
    } else {
        dispatch->addr = *addr;
        dispatch->dispatchgen = server->dispatchgen;
        dispatch->dispatch = nullptr;
        OMU_LINK_INIT(dispatch, link);

        unsigned int attrs = DNS_DISPATTR_UDP;
        switch (omu_sockaddr_pf(addr)) {
        case AF_INET:
            attrs |= DNS_DISPATTR_IPV4;
            break;
        case AF_INET6:
            attrs |= DNS_DISPATTR_IPV6;
            break;
        // Any other address family skips the dispatch call and falls through to the release and
        // the warning below.
        default:
            result = OMU_R_NOTIMPLEMENTED;
            break;
        }
        if (result == OMU_R_SUCCESS) {
            unsigned int mask =
                DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6;
            result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr,
                                         &dispatch->addr, 4096, 1000, 32768, 16411, 16433,
                                         attrs, mask, &dispatch->dispatch);
        }
        if (result == OMU_R_SUCCESS) {
            // Linked only now that the dispatch exists. Every failure path gives the memory back
            // instead, so the list holds complete entries only.
            OMU_LIST_PREPEND(server->dispatches, dispatch, link);
            return;
        }
        omu_mem_put(server->mctx, dispatch, sizeof(*dispatch));
    }

    char addrbuf[64];
    omu_sockaddr_format(addr, addrbuf, sizeof(addrbuf));
    logit(OMU_LOG_WARNING, "unable to create dispatch for reserved port %s: %s", addrbuf,
          omu_result_totext(result));
}

// ---- Timers ----

static void interface_timer_tick(omu_task_t *task, omu_event_t *event) {
    // The server pointer is taken out of the event before the event is freed. The other timer
    // handlers keep to this order too.
    auto *server = static_cast<ns_server_t *>(event->ev_arg);
    INSIST(task == server->task);
    omu_event_free(&event);
    // The scan runs with the task manager's other tasks held off, as it may change interfaces they
    // use. Each successful beginexclusive needs its endexclusive, so an early return added between
    // the two would leave the other tasks stopped.
    RUNTIME_CHECK(omu_task_beginexclusive(server->task) == OMU_R_SUCCESS);
    scan_interfaces(server, OMU_FALSE);
    omu_task_endexclusive(server->task);
}

static void heartbeat_timer_tick(omu_task_t *task, omu_event_t *event) {
    auto *server = static_cast<ns_server_t *>(event->ev_arg);
    INSIST(task == server->task);
    omu_event_free(&event);
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link))
        dns_view_dialup(view);
}

// Stores the requests since the last tick divided by 1200, in whole numbers: 6000 new requests
// give 5, and 1199 give 0. The subtraction is unsigned, so it stays right when the counter wraps:
// from 4294967290 to 10 it yields 16. oldrequests is static and so belongs to the process, not to
// one server.
static void pps_timer_tick(omu_task_t *task, omu_event_t *event) {
    static unsigned int oldrequests = 0;
    OMU_UNUSED(task);
    omu_event_free(&event);
    unsigned int requests = ns_client_requests.load(std::memory_order_relaxed);
    dns_pps.store((requests - oldrequests) / 1200, std::memory_order_relaxed);
    oldrequests = requests;
}

// ---- Start and shutdown ----

void nsserver::server_prepare(ns_server_t *server) {
    omu_result_t result = dns_dispatchmgr_create(ns_g_mctx, ns_g_entropy, &ns_g_dispatchmgr);
    if (result != OMU_R_SUCCESS) fatal("creating dispatch manager", result);
    dns_dispatchmgr_setstats(ns_g_dispatchmgr, server->resolverstats);

    result = ns_interfacemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr,
                                    &server->interfacemgr);
    if (result != OMU_R_SUCCESS) fatal("creating interface manager", result);

    // The three timers start inactive and do not tick until something else sets their interval.
    result = omu_timer_create(ns_g_timermgr, omu_timertype_inactive, nullptr, nullptr,
                              server->task, interface_timer_tick, server,
                              &server->interface_timer);
    if (result != OMU_R_SUCCESS) fatal("creating interface timer", result);
    result = omu_timer_create(ns_g_timermgr, omu_timertype_inactive, nullptr, nullptr,
                              server->task, heartbeat_timer_tick, server,
                              &server->heartbeat_timer);
    if (result != OMU_R_SUCCESS) fatal("creating heartbeat timer", result);
    result = omu_timer_create(ns_g_timermgr, omu_timertype_inactive, nullptr, nullptr,
                              server->task, pps_timer_tick, server, &server->pps_timer);
    if (result != OMU_R_SUCCESS) fatal("creating pps timer", result);

    result = cfg_parser_create(ns_g_mctx, nullptr, &ns_g_parser);
    if (result != OMU_R_SUCCESS) fatal("creating default configuration parser", result);
}

// The start event, sent once the application runs. Preparation, configuration and zones follow in
// that order, and a failure in any of them is fatal here, whereas a failed reload is only logged
// and reported.
static void run_server(omu_task_t *task, omu_event_t *event) {
    auto *server = static_cast<ns_server_t *>(event->ev_arg);
    OMU_UNUSED(task);
    omu_event_free(&event);

    server_prepare(server);

    const char *conffile = ns_g_skiffdonly ? skiffd_g_conffile : ns_g_conffile;
    omu_result_t result = load_configuration(conffile, server, OMU_TRUE);
    if (result != OMU_R_SUCCESS) fatal("loading configuration", result);

    omu_hash_init();

    result = load_zones(server, OMU_FALSE);
    if (result != OMU_R_SUCCESS) fatal("loading zones", result);

    // Reached only after configuration and zones have both loaded, so start-up is not announced
    // for a server that then fails.
    ns_os_started();
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_NOTICE,
                  "running");
}

// Releases what server_prepare and the configuration set up, while the other tasks are held off.
// Pointers are checked for null first, because a server may be taken down before it was prepared.
// The object itself, its statistics sets and its file names stay until ns_server_destroy.
void nsserver::server_teardown(ns_server_t *server) {
    INSIST(NS_SERVER_VALID(server));

    RUNTIME_CHECK(omu_task_beginexclusive(server->task) == OMU_R_SUCCESS);
    logit(OMU_LOG_INFO, "shutting down%s", server->flushonshutdown ? ": flushing changes" : "");

    ns_statschannels_shutdown(server);
    if (server->controls != nullptr) ns_controls_shutdown(server->controls);

    end_reserved_dispatches(server, OMU_TRUE);
    cleanup_session_key(server, server->mctx);

    // The configuration object is released through its parser, so it has to go before the parser
    // does.
    if (ns_g_config != nullptr) cfg_obj_destroy(ns_g_parser, &ns_g_config);
    ns_g_defaults = nullptr;
    if (ns_g_parser != nullptr) cfg_parser_destroy(&ns_g_parser);

    dns_view_t *view;
    // The view is unlinked before its reference is dropped, and the head is read afresh each
    // round. ns_server_destroy insists that this list is empty.
    while ((view = OMU_LIST_HEAD(server->viewlist)) != nullptr) {
        OMU_LIST_UNLINK(server->viewlist, view, link);
        if (server->flushonshutdown)
            dns_view_flushanddetach(&view);
        else
            dns_view_detach(&view);
    }
    cachelist_release(&server->cachelist, server->mctx);

    if (server->interface_timer != nullptr) omu_timer_detach(&server->interface_timer);
    if (server->heartbeat_timer != nullptr) omu_timer_detach(&server->heartbeat_timer);
    if (server->pps_timer != nullptr) omu_timer_detach(&server->pps_timer);

    // The interface manager was created with the dispatch manager, so it is shut down and released
    // first.
    if (server->interfacemgr != nullptr) {
        ns_interfacemgr_shutdown(server->interfacemgr);
        ns_interfacemgr_detach(&server->interfacemgr);
    }
    if (ns_g_dispatchmgr != nullptr) dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
    // Only shut down here; the reference is dropped in ns_server_destroy.
    dns_zonemgr_shutdown(server->zonemgr);

    if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
    if (server->in_roothints != nullptr) dns_db_detach(&server->in_roothints);

    omu_task_endexclusive(server->task);
}

static void shutdown_server(omu_task_t *task, omu_event_t *event) {
    auto *server = static_cast<ns_server_t *>(event->ev_arg);
    OMU_UNUSED(task);
    // Teardown enters and leaves exclusive mode through server->task, so the task is detached
    // after it and not before.
    server_teardown(server);
    omu_task_detach(&server->task);
    omu_event_free(&event);
}

void ns_server_create(omu_mem_t *mctx, ns_server_t **serverp) {
    nsserver::server_create(mctx, serverp, OMU_TRUE);
}

// Builds the server in full or ends the process. With hooks true, the start and shutdown actions
// are tied to the task and run by themselves. With hooks false, neither is registered, and
// server_prepare and server_teardown are left to the caller.
void nsserver::server_create(omu_mem_t *mctx, ns_server_t **serverp, omu_boolean_t hooks) {
    REQUIRE(serverp != nullptr && *serverp == nullptr);

    auto *server = static_cast<ns_server_t *>(omu_mem_get(mctx, sizeof(ns_server_t)));
    if (server == nullptr) fatal("allocating server object", OMU_R_NOMEMORY);
    // Zeroing also sets nsstatsgen to 0, which keeps threads from keeping blocks until the sets
    // are numbered.
    memset(server, 0, sizeof(*server));
    server->mctx = mctx;
    server->task = nullptr;

    RUNTIME_CHECK(omu_quota_init(&server->xfroutquota, 10) == OMU_R_SUCCESS);
    RUNTIME_CHECK(omu_quota_init(&server->tcpquota, 10) == OMU_R_SUCCESS);
    RUNTIME_CHECK(omu_quota_init(&server->recursionquota, 100) == OMU_R_SUCCESS);
    RUNTIME_CHECK(dns_aclenv_init(mctx, &server->aclenv) == OMU_R_SUCCESS);

    server->zonemgr = nullptr;
    server->interfacemgr = nullptr;
    OMU_LIST_INIT(server->viewlist);
    server->in_roothints = nullptr;
    server->blackholeacl = nullptr;
    omu_result_t result = dns_rootns_create(mctx, rdclass_in, nullptr, &server->in_roothints);
    if (result != OMU_R_SUCCESS) fatal("setting up root hints", result);

    if (omu_mutex_init(&server->reload_event_lock) != OMU_R_SUCCESS)
        fatal("initializing reload event lock", OMU_R_UNEXPECTED);
    // Allocated ahead of time, so asking for a reload later needs no memory. This one event is
    // used for every reload.
    server->reload_event = omu_event_allocate(ns_g_mctx, server, NS_EVENT_RELOAD, ns_server_reload,
                                              server, sizeof(omu_event_t));
    if (server->reload_event == nullptr) fatal("allocating reload event", OMU_R_NOMEMORY);

    // Comes before the TKEY context is made; ns_server_destroy goes the other way, context first
    // and library after.
    result = dst_lib_init2(ns_g_mctx, ns_g_entropy, ns_g_engine, OMU_ENTROPY_GOODONLY);
    if (result != OMU_R_SUCCESS) fatal("initializing DST", result);

    server->tkeyctx = nullptr;
    result = dns_tkeyctx_create(ns_g_mctx, ns_g_entropy, &server->tkeyctx);
    if (result != OMU_R_SUCCESS) fatal("creating TKEY context", result);

    result = omu_task_create(ns_g_taskmgr, 0, &server->task);
    if (result != OMU_R_SUCCESS) fatal("creating server task", result);
    omu_task_setname(server->task, "server", server);
    if (hooks) {
        result = omu_task_onshutdown(server->task, shutdown_server, server);
        if (result != OMU_R_SUCCESS) fatal("omu_task_onshutdown", result);
        result = omu_app_onrun(ns_g_mctx, server->task, run_server, server);
        if (result != OMU_R_SUCCESS) fatal("omu_app_onrun", result);
    }

    server->interface_timer = nullptr;
    server->heartbeat_timer = nullptr;
    server->pps_timer = nullptr;
    server->interface_interval = 0;
    server->heartbeat_interval = 0;

    result = dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr,
                                &server->zonemgr);
    if (result != OMU_R_SUCCESS) fatal("dns_zonemgr_create", result);

    // The default file names are heap copies and not literals, because ns_server_destroy frees
    // them through server->mctx. Whatever replaces one has to be allocated there too.
    server->statsfile = omu_mem_strdup(server->mctx, "tarnsrv.stats");
    if (server->statsfile == nullptr) fatal("omu_mem_strdup", OMU_R_NOMEMORY);

    result = omu_stats_create(server->mctx, &server->sockstats, 52);
    if (result != OMU_R_SUCCESS) fatal("omu_stats_create", result);
    omu_socketmgr_setstats(ns_g_socketmgr, server->sockstats);

    server->tarnkeysfile = omu_mem_strdup(server->mctx, "tarn.keys");
    if (server->tarnkeysfile == nullptr) fatal("omu_mem_strdup", OMU_R_NOMEMORY);
    server->dumpfile = omu_mem_strdup(server->mctx, "tarnsrv_dump.db");
    if (server->dumpfile == nullptr) fatal("omu_mem_strdup", OMU_R_NOMEMORY);
    server->recfile = omu_mem_strdup(server->mctx, "tarnsrv.recursing");
    if (server->recfile == nullptr) fatal("omu_mem_strdup", OMU_R_NOMEMORY);

    server->version_set = OMU_FALSE;
    server->version = nullptr;
    server->hostname_set = OMU_FALSE;
    server->hostname = nullptr;
    server->server_usehostname = OMU_FALSE;
    server->server_id = nullptr;

    result = omu_stats_create(server->mctx, &server->nsstats, dns_nsstatscounter_max);
    if (result != OMU_R_SUCCESS) fatal("dns_stats_create (server)", result);
    // Relaxed order is enough, since the number only has to be unique.
    server->nsstatsgen = nextstatsgen.fetch_add(1, std::memory_order_relaxed);
    result = dns_rdatatypestats_create(server->mctx, &server->rcvquerystats);
    if (result != OMU_R_SUCCESS) fatal("dns_stats_create (rcvquery)", result);
    result = dns_opcodestats_create(server->mctx, &server->opcodestats);
    if (result != OMU_R_SUCCESS) fatal("dns_stats_create (opcode)", result);
    result = omu_stats_create(server->mctx, &server->zonestats, 13);
    if (result != OMU_R_SUCCESS) fatal("dns_stats_create (zone)", result);
    result = omu_stats_create(server->mctx, &server->resolverstats, 30);
    if (result != OMU_R_SUCCESS) fatal("dns_stats_create (resolver)", result);

    server->flushonshutdown = OMU_FALSE;
    server->log_queries = OMU_FALSE;
    server->controls = nullptr;
    // Gets the server before magic is set and before the lists below are initialized, so the call
    // must not rely on either.
    result = ns_controls_create(server, &server->controls);
    if (result != OMU_R_SUCCESS) fatal("ns_controls_create", result);

    server->dispatchgen = 0;
    OMU_LIST_INIT(server->dispatches);
    OMU_LIST_INIT(server->statschannels);
    OMU_LIST_INIT(server->cachelist);
    server->sessionkey = nullptr;
    server->session_keyfile = nullptr;
    server->session_keyname = nullptr;
    server->session_keyalg = DST_ALG_UNKNOWN;
    server->session_keybits = 0;

    // Set last, so NS_SERVER_VALID does not hold for a half-built server.
    server->magic = NS_SERVER_MAGIC;
    *serverp = server;
}

// Frees the object and clears the caller's pointer. It expects server_teardown to have emptied the
// view and cache lists, which is asserted further down.
void ns_server_destroy(ns_server_t **serverp) {
    REQUIRE(serverp != nullptr);
    ns_server_t *server = *serverp;
    REQUIRE(NS_SERVER_VALID(server));

    if (server->controls != nullptr) ns_controls_destroy(&server->controls);
    // No thread takes a kept block of the sets from here on.
    server->nsstatsgen = 0;
    // Kept numbers are 1 and up, or ~0 for none, so the 0 just stored matches no thread's blocks,
    // and keep_blocks refuses it as well.
    omu_stats_detach(&server->nsstats);
    dns_stats_detach(&server->rcvquerystats);
    dns_stats_detach(&server->opcodestats);
    omu_stats_detach(&server->zonestats);
    omu_stats_detach(&server->resolverstats);
    omu_stats_detach(&server->sockstats);

    omu_mem_free(server->mctx, server->statsfile);
    omu_mem_free(server->mctx, server->dumpfile);
    omu_mem_free(server->mctx, server->tarnkeysfile);
    omu_mem_free(server->mctx, server->recfile);
    if (server->version != nullptr) omu_mem_free(server->mctx, server->version);
    if (server->hostname != nullptr) omu_mem_free(server->mctx, server->hostname);
    if (server->server_id != nullptr) omu_mem_free(server->mctx, server->server_id);

    if (server->zonemgr != nullptr) dns_zonemgr_detach(&server->zonemgr);
    if (server->tkeyctx != nullptr) dns_tkeyctx_destroy(&server->tkeyctx);
    dst_lib_destroy();
    // The server holds the event only when no reload is queued or running, as ns_server_reload
    // puts it back at its end.
    omu_event_free(&server->reload_event);
    (void)omu_mutex_destroy(&server->reload_event_lock);

    INSIST(OMU_LIST_EMPTY(server->viewlist));
    INSIST(OMU_LIST_EMPTY(server->cachelist));

    dns_aclenv_destroy(&server->aclenv);
    omu_quota_destroy(&server->recursionquota);
    omu_quota_destroy(&server->tcpquota);
    omu_quota_destroy(&server->xfroutquota);

    server->magic = 0;
    omu_mem_put(server->mctx, server, sizeof(*server));
    *serverp = nullptr;
}

// ---- Reload ----

void ns_server_reloadwanted(ns_server_t *server) {
    REQUIRE(NS_SERVER_VALID(server));
    RUNTIME_CHECK(omu_mutex_lock(&server->reload_event_lock) == OMU_R_SUCCESS);
    if (server->reload_event != nullptr) omu_task_send(server->task, &server->reload_event);
    RUNTIME_CHECK(omu_mutex_unlock(&server->reload_event_lock) == OMU_R_SUCCESS);
}

// Only records the choice. server_teardown reads it when it decides whether views are flushed as
// they are detached.
void ns_server_flushonshutdown(ns_server_t *server, omu_boolean_t flush) {
    REQUIRE(NS_SERVER_VALID(server));
    server->flushonshutdown = flush;
}

// Wraps a repeat load in one dispatch generation. Reserved dispatches that were not asked for
// again are dropped only when the load succeeds; after a failure they all stay, and the next
// successful reload clears out the stale ones.
static omu_result_t loadconfig(ns_server_t *server) {
    start_reserved_dispatches(server);
    const char *conffile = ns_g_skiffdonly ? skiffd_g_conffile : ns_g_conffile;
    omu_result_t result = load_configuration(conffile, server, OMU_FALSE);
    if (result == OMU_R_SUCCESS) {
        end_reserved_dispatches(server, OMU_FALSE);
        logit(OMU_LOG_INFO, "reloading configuration succeeded");
    } else {
        logit(OMU_LOG_ERROR, "reloading configuration failed: %s", omu_result_totext(result));
    }
    return result;
}

// Reloads the configuration and then all zones. If the configuration fails, the zones are not
// touched and that error is returned.
omu_result_t ns_server_reloadconfig(ns_server_t *server) {
    REQUIRE(NS_SERVER_VALID(server));
    omu_result_t result = loadconfig(server);
    if (result != OMU_R_SUCCESS) return result;
    result = load_zones(server, OMU_FALSE);
    if (result == OMU_R_SUCCESS)
        logit(OMU_LOG_INFO, "reloading zones succeeded");
    else
        logit(OMU_LOG_ERROR, "reloading zones failed: %s", omu_result_totext(result));
    return result;
}

// Differs from ns_server_reloadconfig in its second step, which loads new zones only.
omu_result_t ns_server_reconfig(ns_server_t *server) {
    REQUIRE(NS_SERVER_VALID(server));
    omu_result_t result = loadconfig(server);
    if (result != OMU_R_SUCCESS) return result;
    result = load_new_zones(server, OMU_FALSE);
    if (result == OMU_R_SUCCESS)
        logit(OMU_LOG_INFO, "any newly configured zones are now loaded");
    else
        logit(OMU_LOG_ERROR, "loading new zones failed: %s", omu_result_totext(result));
    return result;
}

// Runs on the server's task when the reload event arrives. The outcome is dropped, since it has
// been logged and there is no caller to tell.
void ns_server_reload(omu_task_t *task, omu_event_t *event) {
    auto *server = static_cast<ns_server_t *>(event->ev_arg);
    INSIST(task == server->task);
    logit(OMU_LOG_INFO, "received SIGHUP signal to reload zones");
    (void)ns_server_reloadconfig(server);
    RUNTIME_CHECK(omu_mutex_lock(&server->reload_event_lock) == OMU_R_SUCCESS);
    INSIST(server->reload_event == nullptr);
    // The event is put back and not freed, which makes the next reload request possible. Because
    // this happens after the reload, a request that comes in while it runs finds null and does
    // nothing.
    server->reload_event = event;
    RUNTIME_CHECK(omu_mutex_unlock(&server->reload_event_lock) == OMU_R_SUCCESS);
}

// Calls the internal loader directly. Unlike loadconfig, it neither starts a dispatch generation
// nor drops stale reserved dispatches, and it logs no outcome itself.
omu_result_t ns_server_loadconfiguration(const char *filename, ns_server_t *server,
                                         omu_boolean_t first_time) {
    return load_configuration(filename, server, first_time);
}

omu_result_t ns_server_loadzones(ns_server_t *server, omu_boolean_t stop) {
    return load_zones(server, stop);
}

omu_result_t ns_server_loadnewzones(ns_server_t *server, omu_boolean_t stop) {
    return load_new_zones(server, stop);
}
