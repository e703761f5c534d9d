// The lightweight-resolver service's insides, shared by its files: the
// manager object of one "skiff" statement, its listeners, the client
// managers and clients that serve a listener's socket, and the search list.
#pragma once

#include <dns/acl.h>
#include <dns/adb.h>
#include <dns/byaddr.h>
#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/view.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/util.h>
#include <omucfg/cfg.h>
#include <skiff/skiff.h>

#include <cstdarg>

// ---- Search list ----

#define NS_SKIFFSEARCHLIST_MAGIC OMU_MAGIC('S', 'K', 'S', 'L')
#define NS_SKIFFSEARCHLIST_VALID(l) OMU_MAGIC_VALID(l, NS_SKIFFSEARCHLIST_MAGIC)

struct ns_skiffsearchlist_t {
    unsigned int magic;          // NS_SKIFFSEARCHLIST_MAGIC
    omu_mutex_t lock;            // guards refs
    omu_mem_t *mctx;             // attached; the names come from it
    unsigned int refs;           // 1 after creation
    OMU_LIST(dns_name_t) names;  // absolute suffixes in configuration order, each owned
};

// One client's walk over the candidates of one asked name.
struct ns_skiffsearchctx_t {
    const dns_name_t *relname;   // the name as asked, not owned
    dns_name_t *searchname;      // suffix of the current candidate, or null
    unsigned int ndots;          // the threshold
    ns_skiffsearchlist_t *list;  // null when no search applies
    omu_boolean_t doneexact;     // the name made absolute has been offered
    omu_boolean_t exactfirst;    // it comes before the suffixes
};

[[nodiscard]] omu_result_t ns_skiffsearchlist_create(omu_mem_t *mctx, ns_skiffsearchlist_t **listp);
void ns_skiffsearchlist_attach(ns_skiffsearchlist_t *source, ns_skiffsearchlist_t **target);
void ns_skiffsearchlist_detach(ns_skiffsearchlist_t **listp);
[[nodiscard]] omu_result_t ns_skiffsearchlist_append(ns_skiffsearchlist_t *list,
                                                     const dns_name_t *name);
void ns_skiffsearchctx_init(ns_skiffsearchctx_t *sctx, ns_skiffsearchlist_t *list,
                            const dns_name_t *name, unsigned int ndots);
void ns_skiffsearchctx_first(ns_skiffsearchctx_t *sctx);
// Success, or "no more" when the candidates are exhausted.
[[nodiscard]] omu_result_t ns_skiffsearchctx_next(ns_skiffsearchctx_t *sctx);
// The current candidate into absname (a name with a dedicated buffer);
// the name layer's failure when it would be too long.
[[nodiscard]] omu_result_t ns_skiffsearchctx_current(ns_skiffsearchctx_t *sctx,
                                                     dns_name_t *absname);

// ---- Manager objects and listeners ----

#define NS_SKIFFD_MAGIC OMU_MAGIC('S', 'K', 'F', 'D')
#define NS_SKIFFD_VALID(s) OMU_MAGIC_VALID(s, NS_SKIFFD_MAGIC)
#define NS_SKIFFLISTENER_MAGIC OMU_MAGIC('S', 'K', 'F', 'L')
#define NS_SKIFFLISTENER_VALID(l) OMU_MAGIC_VALID(l, NS_SKIFFLISTENER_MAGIC)

struct ns_skiffdclientmgr_t;

// One "skiff" statement.
struct ns_skiffd_t {
    unsigned int magic;            // NS_SKIFFD_MAGIC once built
    omu_mutex_t lock;              // guards refs
    dns_view_t *view;              // the answering view, a strong reference
    ns_skiffsearchlist_t *search;  // the search list, or null
    unsigned int ndots;            // the search threshold, 1 by default
    omu_mem_t *mctx;               // attached; client managers allocate from it
    omu_boolean_t shutting_down;   // false
    unsigned int refs;             // 1 after creation
    // The view's "allow-query" list (view, then options, then the built-in
    // defaults), which every request's source must match; null: anyone.
    dns_acl_t *queryacl;
};

// One listened address.
struct ns_skifflistener_t {
    unsigned int magic;                    // NS_SKIFFLISTENER_MAGIC
    omu_mutex_t lock;                      // guards refs, cmgrs and the start of receiving
    omu_mem_t *mctx;                       // attached
    omu_sockaddr_t address;                // the address and port listened on
    ns_skiffd_t *manager;                  // the statement that configured it, a reference
    omu_socket_t *sock;                    // the UDP socket, or null until bound
    unsigned int refs;                     // the list's, plus one per client manager
    OMU_LIST(ns_skiffdclientmgr_t) cmgrs;  // the client managers
    OMU_LINK(ns_skifflistener_t) link;     // on the global list or a load's new list
};

typedef OMU_LIST(ns_skifflistener_t) ns_skifflistenerlist_t;

[[nodiscard]] omu_result_t ns_skiffdmanager_create(omu_mem_t *mctx, const cfg_obj_t *config,
                                                   const cfg_obj_t *skiff, ns_skiffd_t **skiffdp);
void ns_skiffdmanager_attach(ns_skiffd_t *source, ns_skiffd_t **targetp);
void ns_skiffdmanager_detach(ns_skiffd_t **skiffdp);
void ns_skifflistener_attach(ns_skifflistener_t *source, ns_skifflistener_t **targetp);
void ns_skifflistener_detach(ns_skifflistener_t **listenerp);
void ns_skifflistener_linkcm(ns_skifflistener_t *listener, ns_skiffdclientmgr_t *cm);
void ns_skifflistener_unlinkcm(ns_skifflistener_t *listener, ns_skiffdclientmgr_t *cm);

void *ns__skiffd_memalloc(void *arg, size_t size);
void ns__skiffd_memfree(void *arg, void *mem, size_t size);

// ---- Address conversions ----

[[nodiscard]] omu_result_t skiffaddr_netaddr_fromskiffaddr(omu_netaddr_t *na,
                                                           const skiff_addr_t *la);
[[nodiscard]] omu_result_t skiffaddr_sockaddr_fromskiffaddr(omu_sockaddr_t *sa,
                                                            const skiff_addr_t *la, in_port_t port);
[[nodiscard]] omu_result_t skiffaddr_skiffaddr_fromnetaddr(skiff_addr_t *la,
                                                           const omu_netaddr_t *na);
[[nodiscard]] omu_result_t skiffaddr_skiffaddr_fromsockaddr(skiff_addr_t *la,
                                                            const omu_sockaddr_t *sa);

// ---- Client managers and clients ----

inline constexpr unsigned int NS_SKIFFDCLIENT_NCLIENTS = 2;  // clients per manager
inline constexpr unsigned int NS_SKIFFD_NCLIENTMGRS = 2;     // managers per listener
inline constexpr unsigned int NS_SKIFFD_BUFSIZE = 16384;     // a client's buffer
inline constexpr unsigned int NS_SKIFFD_MAXALIASES = 16;
inline constexpr unsigned int NS_SKIFFD_MAXADDRS = 64;

inline constexpr unsigned int NS_SKIFFDCLIENTMGR_FLAGRECVPENDING = 0x1;
inline constexpr unsigned int NS_SKIFFDCLIENTMGR_FLAGSHUTTINGDOWN = 0x2;

inline constexpr unsigned int NS_SKIFFDCLIENT_STATEIDLE = 1;
inline constexpr unsigned int NS_SKIFFDCLIENT_STATERECV = 2;
inline constexpr unsigned int NS_SKIFFDCLIENT_STATERECVDONE = 3;
inline constexpr unsigned int NS_SKIFFDCLIENT_STATESEND = 5;

struct ns_skiffdclient_t;

struct ns_skiffdclientmgr_t {
    ns_skifflistener_t *listener;         // a reference
    omu_mem_t *mctx;                      // the manager object's context
    omu_socket_t *sock;                   // the listener's socket, a reference
    dns_view_t *view;                     // the manager object's view (its reference)
    ns_skiffd_t *skiffd;                  // the manager object (the listener's reference)
    skiff_context_t *skiffctx;            // parsers and renderers allocate through it
    omu_task_t *task;                     // "skiffdclient"
    unsigned int flags;                   // NS_SKIFFDCLIENTMGR_FLAG*
    OMU_LINK(ns_skiffdclientmgr_t) link;  // on the listener's cmgrs
    OMU_LIST(ns_skiffdclient_t) idle;     // waiting for work
    OMU_LIST(ns_skiffdclient_t) running;  // receiving, processing or sending
};

struct ns_skiffdclient_t {
    omu_sockaddr_t address;      // sender of the current request
    struct in6_pktinfo pktinfo;  // its destination, when pktinfo_valid
    omu_boolean_t pktinfo_valid;
    ns_skiffdclientmgr_t *clientmgr;
    OMU_LINK(ns_skiffdclient_t) link;
    unsigned int state;
    void *arg;  // always null
    unsigned char buffer[NS_SKIFFD_BUFSIZE];
    uint32_t recvlength;
    skiff_skiffpacket_t pkt;   // the request's header, reused for the reply
    unsigned char *sendbuf;    // the reply being sent, or null
    uint32_t sendlength;       // its length
    size_t sendalloc;          // bytes allocated for sendbuf when it is not buffer
    omu_buffer_t recv_buffer;  // over buffer: the reply's name texts

    // get-addresses-by-name
    dns_adbfind_t *find;
    dns_adbfind_t *v4find;
    dns_adbfind_t *v6find;
    unsigned int find_wanted;
    dns_fixedname_t query_name;
    dns_fixedname_t target_name;
    ns_skiffsearchctx_t searchctx;
    skiff_gabnresponse_t gabn;

    // get-name-by-address
    skiff_gnbaresponse_t gnba;
    dns_byaddr_t *byaddr;
    unsigned int options;
    omu_netaddr_t na;

    // get-rdata-by-name
    skiff_grbnresponse_t grbn;
    dns_lookup_t *lookup;
    dns_rdatatype_t rdtype;

    char *aliases[NS_SKIFFD_MAXALIASES];
    uint16_t aliaslen[NS_SKIFFD_MAXALIASES];
    skiff_addr_t addrs[NS_SKIFFD_MAXADDRS];
};

[[nodiscard]] omu_result_t ns_skiffdclientmgr_create(ns_skifflistener_t *listener,
                                                     unsigned int nclients, omu_taskmgr_t *taskmgr);
[[nodiscard]] omu_result_t ns_skiffdclient_startrecv(ns_skiffdclientmgr_t *cm);
void ns_skiffdclient_stateidle(ns_skiffdclient_t *client);
[[nodiscard]] omu_result_t ns_skiffdclient_sendreply(ns_skiffdclient_t *client, omu_region_t *r);
void ns_skiffdclient_errorpktsend(ns_skiffdclient_t *client, uint32_t result);
void ns_skiffdclient_initialize(ns_skiffdclient_t *client, ns_skiffdclientmgr_t *cmgr);
// Sets the reply header fields of a full reply with `result`.
void ns_skiffdclient_setreply(ns_skiffdclient_t *client, uint32_t result);
// Hands a rendered reply (allocated through the context) to the socket;
// on failure the buffer goes back to the context and an error reply with
// result 5 is sent.
void ns_skiffdclient_sendrendered(ns_skiffdclient_t *client, skiff_buffer_t *b);

void ns_skiffdclient_processnoop(ns_skiffdclient_t *client, skiff_buffer_t *b);
void ns_skiffdclient_processgabn(ns_skiffdclient_t *client, skiff_buffer_t *b);
void ns_skiffdclient_processgnba(ns_skiffdclient_t *client, skiff_buffer_t *b);
void ns_skiffdclient_processgrbn(ns_skiffdclient_t *client, skiff_buffer_t *b);
// Cancels the address finds of a running client whose events are still due.
void ns_skiffdclient_cancelfinds(ns_skiffdclient_t *client);

void ns_skiffdclient_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes name as text without its final dot at the end of the client's
// recv_buffer; *textp and *lenp describe it.
[[nodiscard]] omu_result_t ns_skiffdclient_nametext(ns_skiffdclient_t *client,
                                                    const dns_name_t *name, char **textp,
                                                    uint16_t *lenp);
