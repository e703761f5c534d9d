// The interface manager: the daemon's network front. Matches the
// machine's addresses against the listen-on lists, keeps one interface per
// listened address (UDP sockets read by several clients per worker, a TCP
// listener with an accepting client), and rescans by generation.
#pragma once

#include <stdio.h>

#include <atomic>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <omu/interfaceiter.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/util.h>

#include <tarnsrv/answermemo.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/types.h>

inline constexpr uint32_t NS_INTERFACEMGR_MAGIC = OMU_MAGIC('I', 'F', 'M', 'G');
inline constexpr uint32_t NS_INTERFACE_MAGIC = OMU_MAGIC('I', ':', '-', ')');
#define NS_INTERFACEMGR_VALID(t) OMU_MAGIC_VALID(t, NS_INTERFACEMGR_MAGIC)
#define NS_INTERFACE_VALID(t) OMU_MAGIC_VALID(t, NS_INTERFACE_MAGIC)

// Interface flag: the IPv6 any-address socket serving every local IPv6
// address; each request's destination comes from the connection or the
// packet information.
inline constexpr unsigned int NS_INTERFACEFLAG_ANYADDR = 0x01u;

// One address-and-port pair the server listens on.
typedef struct ns_listenon {
    omu_sockaddr_t addr;          // address, port and scope
    OMU_LINK(struct ns_listenon) link;
} ns_listenon_t;

// One listened address.
// UDP clients that wait on each worker's socket of a listened address:
// while one answers, the others' receives are filled together. Read when
// an address is first listened on. Tests that need the datagrams of a
// socket answered strictly in order set 1.
extern std::atomic<unsigned int> ns__interface_udpclients;

// The last FORMERR sent from one UDP socket, for the error-loop guard.
typedef struct ns_formerrcache {
    omu_sockaddr_t addr;  // its peer
    omu_stdtime_t time;   // when
    uint16_t id;          // its request id
} ns_formerrcache_t;

struct ns_interface {
    uint32_t magic;              // NS_INTERFACE_MAGIC
    ns_interfacemgr_t *mgr;      // counted reference to the manager
    omu_mutex_t lock;            // guards references and ntcpcurrent
    int references;              // the manager's list holds one, each client one
    unsigned int generation;     // the last scan that found this address
    omu_sockaddr_t addr;         // local address and port
    omu_netaddr_t netaddr;       // addr's address, for the access lists of each request
    unsigned int flags;          // NS_INTERFACEFLAG_*
    char name[32];               // OS name of the interface, or "<any>"
    dns_dispatch_t *udpdispatch; // the no-listen UDP dispatch on addr; its socket is udpsockets[0]
    // One UDP socket per worker, all bound to addr with the shared-port
    // option; the clients of worker i (several) read udpsockets[i], each on
    // its own task. Responses to our own queries arriving on any of them
    // are imported into udpdispatch.
    omu_socket_t **udpsockets;
    unsigned int nudpsockets;    // entries of udpsockets
    // The FORMERR loop guard of each socket, shared by the clients that
    // read it (entry i for udpsockets[i]); under lock.
    ns_formerrcache_t *formerrcaches;
    // The answer memo of each socket (entry i for udpsockets[i]), its
    // answerer set on the socket; none on the wildcard address, whose
    // answers must leave from the address each datagram came to.
    ns_answermemo_t **answermemos;
    omu_socket_t *tcpsocket;     // the listening TCP socket, or none
    int ntcptarget;              // clients that should wait to accept: 1
    int ntcpcurrent;             // clients waiting to accept, under lock
    ns_clientmgr_t *clientmgr;   // the interface's client manager, or none after shutdown
    OMU_LINK(ns_interface_t) link;  // position in the manager's interfaces
};

// The interface manager; one per server.
struct ns_interfacemgr {
    uint32_t magic;                 // NS_INTERFACEMGR_MAGIC
    int references;                 // under lock
    omu_mutex_t lock;               // references, list swaps, dumprecursing's walk
    omu_mem_t *mctx;                // the manager, its interfaces and listenon entries
    omu_taskmgr_t *taskmgr;         // for the clients' tasks
    omu_socketmgr_t *socketmgr;     // for the TCP listeners and the per-worker UDP sockets
    dns_dispatchmgr_t *dispatchmgr; // the UDP dispatches come from here
    unsigned int generation;        // the current scan; starts at 1
    ns_listenlist_t *listenon4;     // IPv4 listen-on list
    ns_listenlist_t *listenon6;     // IPv6 listen-on list
    dns_aclenv_t aclenv;            // localhost, localnets
    OMU_LIST(ns_interface_t) interfaces;  // open interfaces, in creation order
    OMU_LIST(ns_listenon_t) listenon;     // address-and-port pairs we listen on
    // Test hook: when set, scans take their interface list from here
    // instead of the system's iterator (see ns_interfacemgr_setiterhook).
    struct ns_fakeinterfaces *fakeifs;
};

// A stand-in for the system's interface list, so that scans can be tested
// without changing the machine's addresses: the entries as the iterator
// would give them, or the failure its creation would give.
struct ns_fakeinterfaces {
    const omu_interface_t *entries;  // in iteration order
    unsigned int count;              // entries
    omu_result_t failure;            // success, or the iterator creation's failure
};

// Manager. Results: success, "out of memory", a lock failure.
[[nodiscard]] omu_result_t ns_interfacemgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                                  omu_socketmgr_t *socketmgr,
                                                  dns_dispatchmgr_t *dispatchmgr,
                                                  ns_interfacemgr_t **mgrp);
void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target);
void ns_interfacemgr_detach(ns_interfacemgr_t **targetp);
// Closes every interface (new generation, purge). Once, at server shutdown.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr);
// A full scan; only a successful one closes interfaces no longer found.
// Results: success, the iterator's creation failure, an ACL failure, or
// an iteration failure. Server task, exclusive mode.
omu_result_t ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose);
// The same with an extra list: addresses it covers get UDP-only interfaces
// ("additionally listening on ..."); locals and listenon stay as they are.
omu_result_t ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose);
// Swap the listen-on lists; effective at the next scan.
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
// The localhost/localnets environment of the last full scan.
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr);
// True when addr (address, port, scope) is one the server listens on.
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const omu_sockaddr_t *addr);
// Writes the recursing clients of every interface to f.
void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr);
// Test hook: scans read `fake` (or, with null, the system again).
void ns_interfacemgr_setiterhook(ns_interfacemgr_t *mgr, struct ns_fakeinterfaces *fake);

// Interfaces. Results of setup: success, "out of memory", "unexpected
// error", the dispatch's or the sockets' failures.
[[nodiscard]] omu_result_t ns_interface_setup(ns_interfacemgr_t *mgr, omu_sockaddr_t *addr,
                                              const char *name, ns_interface_t **ifpret,
                                              bool accept_tcp);
[[nodiscard]] omu_result_t ns_interface_create(ns_interfacemgr_t *mgr, omu_sockaddr_t *addr,
                                               const char *name, ns_interface_t **ifpret);
[[nodiscard]] omu_result_t ns_interface_listenudp(ns_interface_t *ifp);
[[nodiscard]] omu_result_t ns_interface_accepttcp(ns_interface_t *ifp);
// Destroys the client manager (if any) and clears it.
void ns_interface_shutdown(ns_interface_t *ifp);
void ns_interface_attach(ns_interface_t *source, ns_interface_t **target);
void ns_interface_detach(ns_interface_t **targetp);
