// What the daemon's unit tests and the fuzz targets that run its modules
// share about the runtime around the code they drive, with failures given
// back as results (or false) rather than test assertions, so that a test
// asserts on them and a fuzz target aborts: a free loopback port, a call
// run as an event of a task and waited for, the managers and limits the
// daemon sets up at start and its exit, and the pieces of a server made
// by hand (its object, the stand-in loopback interface listened on a
// port, a view with a TSIG key, a master zone).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dns/dispatch.h>
#include <dns/name.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/hash.h>
#include <omu/resource.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/server.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "free_port.h"
#include "server_p.h"


namespace srvtest {

// Runs fn as an event of task and waits for it; false when the event
// could not be made or did not run within 60 seconds.
inline bool call_on_task(omu_mem_t *mctx, omu_task_t *task, std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } call{std::move(fn), {}, {}, false};
    auto action = [](omu_task_t *, omu_event_t *event) {
        auto *c = static_cast<Call *>(event->ev_arg);
        omu_event_free(&event);
        c->fn();
        std::lock_guard<std::mutex> g(c->m);
        c->done = true;
        c->cv.notify_all();
    };
    omu_event_t *ev = omu_event_allocate(mctx, &call, 1, action, &call, sizeof(omu_event_t));
    if (ev == nullptr) return false;
    omu_task_send(task, &ev);
    std::unique_lock<std::mutex> lk(call.m);
    return call.cv.wait_for(lk, std::chrono::seconds(60), [&] { return call.done; });
}

// As the daemon's start makes them: ns_g_entropy reading /dev/urandom,
// then the task manager with `workers` threads, the timer and the socket
// managers, and the process's hash key that names and addresses are
// hashed with (a request or a zone's refresh may hash one at any time).
// Results: success or the first failure.
[[nodiscard]] inline omu_result_t start_managers(omu_mem_t *mctx, unsigned int workers) {
    omu_result_t result = omu_entropy_create(mctx, &ns_g_entropy);
    if (result == OMU_R_SUCCESS)
        result = omu_entropy_createfilesource(ns_g_entropy, "/dev/urandom");
    if (result == OMU_R_SUCCESS) result = omu_taskmgr_create(mctx, workers, 0, &ns_g_taskmgr);
    if (result == OMU_R_SUCCESS) result = omu_timermgr_create(mctx, &ns_g_timermgr);
    if (result == OMU_R_SUCCESS) result = omu_socketmgr_create(mctx, &ns_g_socketmgr);
    if (result == OMU_R_SUCCESS) result = omu_hash_create(mctx, ns_g_entropy, DNS_NAME_MAXWIRE);
    return result;
}

// The "default" limits of a configuration are those at start: records
// them as the daemon's entry does. Result: success, or the first limit
// that could not be read (the others are still recorded).
[[nodiscard]] inline omu_result_t record_start_limits() {
    struct {
        omu_resource_t resource;
        omu_resourcevalue_t *at_start;
    } const limits[] = {{omu_resource_stacksize, &ns_g_initstacksize},
                        {omu_resource_datasize, &ns_g_initdatasize},
                        {omu_resource_coresize, &ns_g_initcoresize},
                        {omu_resource_openfiles, &ns_g_initopenfiles}};
    omu_result_t first = OMU_R_SUCCESS;
    for (const auto &l : limits) {
        omu_resourcevalue_t v;
        omu_result_t result = omu_resource_getcurlimit(l.resource, &v);
        if (result == OMU_R_SUCCESS)
            *l.at_start = v;
        else if (first == OMU_R_SUCCESS)
            first = result;
    }
    return first;
}

// As at the daemon's exit, for ns_g_server made by server_create and
// prepared (when there is one): the server task's shutdown work, every
// task done (the views' shutdowns included) before the server object
// goes, then the socket and timer managers and the hash key. ns_g_entropy
// stays for the caller, who may have made more from it. False when the
// shutdown work did not run.
inline bool stop_server(omu_mem_t *mctx) {
    bool ran = true;
    if (ns_g_server != nullptr) {
        ran = call_on_task(mctx, ns_g_server->task, [] { nsserver::server_teardown(ns_g_server); });
        omu_task_detach(&ns_g_server->task);
    }
    omu_taskmgr_destroy(&ns_g_taskmgr);
    if (ns_g_server != nullptr) ns_server_destroy(&ns_g_server);
    omu_socketmgr_destroy(&ns_g_socketmgr);
    omu_timermgr_destroy(&ns_g_timermgr);
    omu_hash_destroy();
    return ran;
}

// A server object made by hand with what the client code reads: its
// quotas of TCP clients and recursions, the ACL environment, the counters
// of received query types and opcodes, an empty view list. Results:
// success or the first failure.
[[nodiscard]] inline omu_result_t init_server(ns_server_t *server, omu_mem_t *mctx, int tcpclients,
                                              int recursions) {
    server->magic = NS_SERVER_MAGIC;
    server->mctx = mctx;
    OMU_LIST_INIT(server->viewlist);
    omu_result_t result = omu_quota_init(&server->tcpquota, tcpclients);
    if (result == OMU_R_SUCCESS) result = omu_quota_init(&server->recursionquota, recursions);
    if (result == OMU_R_SUCCESS) result = dns_aclenv_init(mctx, &server->aclenv);
    if (result == OMU_R_SUCCESS) result = dns_rdatatypestats_create(mctx, &server->rcvquerystats);
    if (result == OMU_R_SUCCESS) result = dns_opcodestats_create(mctx, &server->opcodestats);
    return result;
}
// What init_server made.
inline void destroy_server(ns_server_t *server) {
    dns_aclenv_destroy(&server->aclenv);
    omu_quota_destroy(&server->tcpquota);
    omu_quota_destroy(&server->recursionquota);
    dns_stats_detach(&server->rcvquerystats);
    dns_stats_detach(&server->opcodestats);
}

// lo, 127.0.0.1/8, as the one interface the manager's scans find.
inline void fake_loopback(ns_interfacemgr_t *ifmgr, omu_interface_t *lo, ns_fakeinterfaces *fake) {
    std::strcpy(lo->name, "lo");
    lo->af = AF_INET;
    in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    omu_netaddr_fromin(&lo->address, &a);
    inet_pton(AF_INET, "255.0.0.0", &a);
    omu_netaddr_fromin(&lo->netmask, &a);
    *fake = {lo, 1, OMU_R_SUCCESS};
    ns_interfacemgr_setiterhook(ifmgr, fake);
}

// The manager listens on port on every IPv4 and IPv6 address its scans
// find. Results: success, "out of memory".
[[nodiscard]] inline omu_result_t listen_on_port(omu_mem_t *mctx, ns_interfacemgr_t *ifmgr,
                                                 in_port_t port) {
    ns_listenlist_t *l4 = nullptr, *l6 = nullptr;
    omu_result_t result = ns_listenlist_default(mctx, port, true, &l4);
    if (result == OMU_R_SUCCESS) result = ns_listenlist_default(mctx, port, false, &l6);
    if (result == OMU_R_SUCCESS) {
        ns_interfacemgr_setlistenon4(ifmgr, l4);
        ns_interfacemgr_setlistenon6(ifmgr, l6);
    }
    if (l4 != nullptr) ns_listenlist_detach(&l4);
    if (l6 != nullptr) ns_listenlist_detach(&l6);
    return result;
}

// The view "_default" of class IN, its keyring holding the HMAC-SHA256
// key keyname with the secret given, in *viewp (null before; set as soon
// as the view exists). Results: success or the first failure.
[[nodiscard]] inline omu_result_t make_keyed_view(omu_mem_t *mctx, const dns_name_t *keyname,
                                                  const char *secret, dns_view_t **viewp) {
    omu_result_t result = dns_view_create(mctx, 1, "_default", viewp);
    if (result != OMU_R_SUCCESS) return result;
    dns_tsig_keyring_t *ring = nullptr;
    result = dns_tsigkeyring_create(mctx, &ring);
    if (result != OMU_R_SUCCESS) return result;
    dns_view_setkeyring(*viewp, ring);
    dns_tsigkey_t *k = nullptr;
    result = dns_tsigkey_create(keyname, dns_tsig_hmacsha256_name,
                                reinterpret_cast<unsigned char *>(const_cast<char *>(secret)),
                                int(strlen(secret)), false, nullptr, 0, 0, mctx,
                                (*viewp)->statickeys, &k);
    if (result == OMU_R_SUCCESS) dns_tsigkey_detach(&k);
    return result;
}

// A master zone of class IN at origin from file, set in view (not yet
// added to it), in *zonep (null before; set as soon as the zone exists).
// Results: success or the first failure.
[[nodiscard]] inline omu_result_t make_master_zone(omu_mem_t *mctx, dns_view_t *view,
                                                   const dns_name_t *origin,
                                                   const std::string &file, dns_zone_t **zonep) {
    omu_result_t result = dns_zone_create(zonep, mctx);
    if (result != OMU_R_SUCCESS) return result;
    dns_zone_setclass(*zonep, 1);
    dns_zone_settype(*zonep, dns_zone_master);
    result = dns_zone_setorigin(*zonep, origin);
    if (result == OMU_R_SUCCESS) result = dns_zone_setfile(*zonep, file.c_str());
    if (result == OMU_R_SUCCESS) dns_zone_setview(*zonep, view);
    return result;
}

}  // namespace srvtest
