// The client object: one request at a time on one listened address, its
// state machine, the response send paths (truncation, OPT, TSIG), error
// answers with their guards, and the services every request handler uses.
// Also the client manager that creates and recycles an address's clients.
#pragma once

#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/tcpmsg.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/netaddr.h>
#include <omu/quota.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/util.h>

#include <tarnsrv/answermemo.h>
#include <tarnsrv/query.h>
#include <tarnsrv/types.h>

inline constexpr uint32_t NS_CLIENT_MAGIC = OMU_MAGIC('N', 'S', 'C', 'c');
inline constexpr uint32_t NS_CLIENTMGR_MAGIC = OMU_MAGIC('N', 'S', 'C', 'm');
#define NS_CLIENT_VALID(c) OMU_MAGIC_VALID(c, NS_CLIENT_MAGIC)
#define NS_CLIENTMGR_VALID(m) OMU_MAGIC_VALID(m, NS_CLIENTMGR_MAGIC)

// Client attributes.
inline constexpr unsigned int NS_CLIENTATTR_TCP = 0x01u;          // accepts connections
inline constexpr unsigned int NS_CLIENTATTR_RA = 0x02u;           // recursion available
inline constexpr unsigned int NS_CLIENTATTR_PKTINFO = 0x04u;      // pktinfo is valid
inline constexpr unsigned int NS_CLIENTATTR_MULTICAST = 0x08u;    // sent to a multicast address
inline constexpr unsigned int NS_CLIENTATTR_WANTDNSSEC = 0x10u;   // the request has DO
inline constexpr unsigned int NS_CLIENTATTR_WANTNSID = 0x20u;     // the OPT asks for NSID

// Client states, ordered: a client only moves down through exit_check.
inline constexpr int NS_CLIENTSTATE_FREED = 0;     // to be freed (only a newstate)
inline constexpr int NS_CLIENTSTATE_INACTIVE = 1;  // on the inactive list
inline constexpr int NS_CLIENTSTATE_READY = 2;     // waiting for a datagram or a connection
inline constexpr int NS_CLIENTSTATE_READING = 3;   // TCP: connected, between requests
inline constexpr int NS_CLIENTSTATE_WORKING = 4;   // processing a request
inline constexpr int NS_CLIENTSTATE_MAX = 9;       // as newstate: no change wanted

// The client's start event.
inline constexpr omu_eventtype_t NS_EVENT_CLIENTCONTROL = 0x4E430001;

// Buffer sizes.
inline constexpr unsigned int NS_CLIENT_RECV_BUFSIZE = 4096;
inline constexpr unsigned int NS_CLIENT_SEND_BUFSIZE = 4096;
inline constexpr unsigned int NS_CLIENT_TCP_BUFSIZE = 65535 + 2;

// Seconds a TCP connection may wait for its next request.
inline constexpr unsigned int NS_CLIENT_TCP_IDLE = 30;

typedef OMU_LIST(ns_client_t) client_list_t;

// One request in progress.
struct ns_client {
    uint32_t magic;              // NS_CLIENT_MAGIC
    omu_mem_t *mctx;             // a pooled context of the manager, attached
    ns_clientmgr_t *manager;     // owning manager; none until first placed
    int state;                   // NS_CLIENTSTATE_*
    int newstate;                // the state asked for; NS_CLIENTSTATE_MAX: none
    int naccepts;                // outstanding accepts (0 or 1)
    int nreads;                  // outstanding TCP message reads (0 or 1)
    int nsends;                  // outstanding sends
    int nrecvs;                  // outstanding UDP receives (0 or 1)
    int nupdates;                // outstanding update events
    int nctls;                   // outstanding start events (0 or 1)
    int references;              // references held by request handlers
    bool needshutdown;           // shut the task down when inactive (client test)
    unsigned int attributes;     // NS_CLIENTATTR_*
    omu_task_t *task;            // the client's own task
    dns_view_t *view;            // the view of the current request
    bool viewlent;               // view is held by the worker, not by this client
    dns_dispatch_t *dispatch;    // UDP: the interface's dispatch
    omu_socket_t *udpsocket;     // UDP: the per-worker socket this client reads
    ns_answermemo_t *memo;       // UDP: that socket's answer memo, or none
    omu_socket_t *tcplistener;   // TCP: the interface's listening socket
    omu_socket_t *tcpsocket;     // TCP: the connection, while connected
    unsigned char *tcpbuf;       // TCP response buffer (pooled in the manager)
    dns_tcpmsg_t tcpmsg;         // reader of length-prefixed messages
    bool tcpmsg_valid;           // tcpmsg is initialised
    omu_timer_t *timer;          // the client's timer
    bool timerset;               // a timeout is armed
    dns_message_t *message;      // the request, reused; the response is rendered from it
    omu_socketevent_t *sendevent;  // preallocated send-completion event
    omu_socketevent_t *recvevent;  // preallocated UDP receive-completion event
    unsigned char *recvbuf;      // UDP receive buffer, NS_CLIENT_RECV_BUFSIZE bytes
    unsigned char *sendbuf;      // UDP send buffer, NS_CLIENT_SEND_BUFSIZE bytes
    dns_rdataset_t *opt;         // OPT record for the response (optset), or none
    // The response's OPT set, its list and the list's one record: the
    // client's own, made once and filled again by each request that
    // answers with one. The message renders the set it is lent and, at its
    // reset, only lets go of it.
    dns_rdataset_t optset;
    dns_rdatalist_t optlist;
    dns_rdata_t optrdata;
    uint16_t udpsize;            // largest UDP response; 512 without OPT
    uint16_t extflags;           // EDNS flags of the request
    int16_t ednsversion;         // EDNS version; -1 without OPT
    void (*next)(ns_client_t *client);              // called once when the request ends
    void (*shutdown)(void *arg, omu_result_t result);  // called on abort
    void *shutdown_arg;          // its argument
    ns_query_t query;            // query state
    omu_stdtime_t requesttime;   // when the request arrived
    omu_stdtime_t now;           // the request's current time
    dns_name_t signername;       // storage for the signer's name
    dns_name_t *signer;          // &signername when validly signed, else none
    bool mortal;                 // replaced: retire after the request
    omu_quota_t *tcpquota;       // place in the TCP-client quota
    omu_quota_t *recursionquota; // place in the recursive-client quota
    ns_interface_t *interface;   // reference to the interface
    omu_sockaddr_t peeraddr;     // peer address and port
    bool peeraddr_valid;         // peeraddr holds the current peer
    omu_netaddr_t destaddr;      // local address the request came to
    struct in6_pktinfo pktinfo;  // IPv6 packet information of the datagram
    omu_event_t ctlevent;        // embedded start event
    struct {
        omu_sockaddr_t addr;     // peer of the last FORMERR
        omu_stdtime_t time;      // when
        dns_messageid_t id;      // its request id
    } formerrcache;
    OMU_LINK(ns_client_t) link;  // membership in one of the manager's lists
    client_list_t *list;         // that list, or none
};

// The clients of one listened address.
struct ns_clientmgr {
    uint32_t magic;              // NS_CLIENTMGR_MAGIC
    omu_mem_t *mctx;             // the manager's memory (not attached)
    omu_taskmgr_t *taskmgr;      // for the clients' tasks
    omu_timermgr_t *timermgr;    // for the clients' timers
    omu_mutex_t lock;            // exiting, the lists, each client's list and link
    bool exiting;                // being destroyed; the last client frees it
    client_list_t active;        // placed on the interface
    client_list_t recursing;     // waiting for a fetch, oldest first
    client_list_t inactive;      // idle, kept for reuse
    unsigned int nextmctx;       // next pool slot
    omu_mem_t *mctxpool[100];    // pooled contexts named "client"
    // TCP response buffers kept for reuse (NS_CLIENT_TCP_BUFSIZE each),
    // so that a busy connection does not allocate per response.
    unsigned char *tcpbufpool[8];
    unsigned int ntcpbufs;       // entries of tcpbufpool in use
};

// A count every worker bumps on its hot path and something reads now and
// then: one cache line per shard, each thread bumping its own, so that the
// workers do not contend for one line; a read sums the shards (modulo
// 2^32, like a single counter).
class ns_shardedcount {
   public:
    void fetch_add(unsigned int n, std::memory_order order = std::memory_order_relaxed) {
        shards_[shard()].value.fetch_add(n, order);
    }
    unsigned int load(std::memory_order order = std::memory_order_relaxed) const {
        unsigned int sum = 0;
        for (const Shard &s : shards_) sum += s.value.load(order);
        return sum;
    }

   private:
    static constexpr unsigned int kShards = 32;
    struct alignas(64) Shard {
        std::atomic<unsigned int> value{0};
    };
    static unsigned int shard() {
        static std::atomic<unsigned int> next{0};
        thread_local unsigned int mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return mine;
    }
    Shard shards_[kShards];
};

// What a worker keeps from one request to the next (the views it lends to
// its requests, the query's memos of additional lookups and of cached
// addresses) is let go of whenever it runs out of work:
// ns_client_setidlehook sets, once, the task manager's idle hook that does
// so; the query file's part of it is ns__query_releaseworker.
void ns_client_setidlehook();
void ns__query_releaseworker();

// Request events handled (UDP datagrams and TCP messages); approximate,
// sampled by the server's request-rate timer.
extern ns_shardedcount ns_client_requests;

// ---- Services for request handlers ----

// Renders the client's message as the response and sends it; the request
// ends when the send completes or fails.
void ns_client_send(ns_client_t *client);
// Sends the raw wire form of message with the request's id.
void ns_client_sendraw(ns_client_t *client, dns_message_t *message);
// Answers with the response code for result (guards: suspicious ports,
// FORMERR loop).
void ns_client_error(ns_client_t *client, omu_result_t result);
// Ends the current request without (further) sending.
void ns_client_next(ns_client_t *client, omu_result_t result);
// 0: no; 1: drop requests from this source port; 2: drop responses to it.
int ns_client_dropport(in_port_t port);
// Arms the client's one-shot timer; a failure is logged and ignored.
void ns_client_settimeout(ns_client_t *client, unsigned int seconds);
// Moves the client to its manager's recursing list.
void ns_client_recursing(ns_client_t *client);
// Cancels the fetch of the manager's oldest recursing client and moves
// that client back to the active list.
void ns_client_killoldestquery(ns_client_t *client);
// A replacement client on the same interface (the same UDP socket for a
// UDP client); this one becomes mortal. "success", the creation failures,
// or "shutting down" when the manager is being destroyed.
[[nodiscard]] omu_result_t ns_client_replace(ns_client_t *client);
// True when the client is being freed.
bool ns_client_shuttingdown(ns_client_t *client);
// References for handlers that keep the client across events; the last
// detach completes a pending state change.
void ns_client_attach(ns_client_t *source, ns_client_t **target);
void ns_client_detach(ns_client_t **clientp);
// Makes name the query's current name (under the manager lock).
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name);
// The peer's address and port.
omu_sockaddr_t *ns_client_getsockaddr(ns_client_t *client);
// Matches netaddr (none: the peer), signed by the request's signer,
// against acl in the server's environment; no acl means default_allow.
// Success, or the REFUSED response-code result.
[[nodiscard]] omu_result_t ns_client_checkaclsilent(ns_client_t *client, omu_netaddr_t *netaddr,
                                                    dns_acl_t *acl, bool default_allow);
// As ns_client_checkaclsilent for a socket address, logging "%s approved"
// (debug 3) or "%s denied" (at log_level) with opname.
[[nodiscard]] omu_result_t ns_client_checkacl(ns_client_t *client, omu_sockaddr_t *sockaddr,
                                              const char *opname, dns_acl_t *acl,
                                              bool default_allow, int log_level);
// "msg 'name/type/class'" into buf.
void ns_client_aclmsg(const char *msg, dns_name_t *name, dns_rdatatype_t type,
                      dns_rdataclass_t rdclass, char *buf, size_t len);
// The peer as log lines show it, or "@" and the client's address.
void ns_client_name(ns_client_t *client, char *buf, size_t size);
// "client PEER[: view NAME]: message", when the level is logged at all.
void ns_client_log(ns_client_t *client, omu_logcategory_t *category, omu_logmodule_t *module,
                   int level, const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void ns_client_logv(ns_client_t *client, omu_logcategory_t *category, omu_logmodule_t *module,
                    int level, const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
// Logs the request as text with reason (category "unmatched", debug 1).
void ns_client_dumpmessage(ns_client_t *client, const char *reason);
// Would a message from srcaddr to dstaddr (signed with mykey) be served
// by myview? Registered with every zone.
omu_boolean_t ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, omu_sockaddr_t *srcaddr,
                      omu_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg);

// ---- The client manager ----

// A manager with empty lists: "success", "out of memory" or a lock failure.
[[nodiscard]] omu_result_t ns_clientmgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                               omu_timermgr_t *timermgr,
                                               ns_clientmgr_t **managerp);
// Places n clients on the interface (UDP: client i reads the interface's
// i-th UDP socket, on that worker). Success when at least one was placed,
// else the first creation failure, or "shutting down" for a manager being
// destroyed.
[[nodiscard]] omu_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                                      ns_interface_t *ifp, bool tcp);
// Shuts every client down; the manager goes with its last client.
void ns_clientmgr_destroy(ns_clientmgr_t **managerp);
// One line per recursing client, oldest first.
void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager);
