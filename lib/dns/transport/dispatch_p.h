// The insides of the dispatch manager, its dispatches, response entries,
// exclusive sockets and query-id table, shared by the dispatch files and
// their tests.
#pragma once

#include <dns/dispatch.h>
#include <dns/tcpmsg.h>
#include <omu/list.h>
#include <omu/mempool.h>
#include <omu/mutex.h>
#include <omu/random.h>

#include <atomic>
#include <cstdint>

typedef struct dns_qid dns_qid_t;
typedef struct dispsocket dispsocket_t;
typedef struct dispportentry dispportentry_t;

inline constexpr uint32_t DNS_DISPATCHMGR_MAGIC = OMU_MAGIC('D', 'M', 'g', 'r');
inline constexpr uint32_t DNS_DISPATCH_MAGIC = OMU_MAGIC('D', 'i', 's', 'p');
inline constexpr uint32_t DNS_DISPENTRY_MAGIC = OMU_MAGIC('D', 'r', 's', 'p');
inline constexpr uint32_t DNS_QID_MAGIC = OMU_MAGIC('Q', 'i', 'd', ' ');
inline constexpr uint32_t DISPSOCK_MAGIC = OMU_MAGIC('D', 's', 'o', 'c');
#define VALID_DISPATCHMGR(m) OMU_MAGIC_VALID(m, DNS_DISPATCHMGR_MAGIC)
#define VALID_DISPATCH(d) OMU_MAGIC_VALID(d, DNS_DISPATCH_MAGIC)
#define VALID_RESPONSE(e) OMU_MAGIC_VALID(e, DNS_DISPENTRY_MAGIC)
#define VALID_QID(q) OMU_MAGIC_VALID(q, DNS_QID_MAGIC)
#define VALID_DISPSOCK(s) OMU_MAGIC_VALID(s, DISPSOCK_MAGIC)

// Manager state bits.
inline constexpr unsigned int MGR_SHUTTINGDOWN = 0x1u;

// Limits.
inline constexpr unsigned int DNS_QID_MAXBUCKETS = 2097169;  // buckets below this
inline constexpr unsigned int DNS_QID_STRIPES = 64;          // locks of a shared table
inline constexpr unsigned int DISPATCH_MAXTASKS = 64;        // tasks of an exclusive dispatch
inline constexpr unsigned int DISPATCH_IDTRIES = 64;         // ids tried per registration
inline constexpr unsigned int DISPATCH_PORTTRIES = 64;       // ports tried per exclusive socket
inline constexpr unsigned int DISPATCH_SOCKQUOTA =
    3072;  // sockets before the oldest query is aborted
inline constexpr unsigned int DISPATCH_SOCKKEEP =
    2048;  // sockets up to which retired ones are kept
inline constexpr unsigned int DISPATCH_PORTTABLE = 1024;  // lists of an exclusive port table
inline constexpr unsigned int DISPATCH_UDPRANDOMTRIES = 1024;
inline constexpr unsigned int DISPATCH_KERNELTRIES = 65535;
inline constexpr unsigned int DISPATCH_HELDSOCKETS = 20;

// ---- Random numbers ----
// Ids and ports are drawn from the runtime's CSPRNG; no stream of our own
// is kept, so nothing is keyed once and nothing can be replayed.
inline uint16_t dispatch_random(void) {
    return omu_random_uint16();
}

// Unbiased in [0, upper_bound): a bound below 2 gives 0 without drawing;
// draws at or above 65536 mod upper_bound are kept (the ones below would
// make the low results more likely).
inline uint16_t dispatch_uniformrandom(uint16_t upper_bound) {
    if (upper_bound < 2) return 0;
    uint32_t min = upper_bound > 0x8000 ? 0x10000u - upper_bound : 0x10000u % upper_bound;
    for (;;) {
        uint32_t r = dispatch_random();
        if (r >= min) return static_cast<uint16_t>(r % upper_bound);
    }
}

// ---- The query-id table ----
// Entries are filed by peer address, id and local port. A shared table
// (the manager's) is guarded by DNS_QID_STRIPES locks, bucket b under lock
// b mod DNS_QID_STRIPES, so that dispatches receiving on different workers
// rarely meet; a dispatch's own table (TCP) uses only lock 0.
struct dns_qid {
    uint32_t magic;                         // DNS_QID_MAGIC while valid
    unsigned int qid_nbuckets;              // below DNS_QID_MAXBUCKETS
    unsigned int qid_increment;             // step after a taken id; above qid_nbuckets
    unsigned int nlocks;                    // DNS_QID_STRIPES, or 1 for a dispatch's own
    omu_mutex_t *locks;                     // nlocks locks
    uint64_t hashkey[2];                    // keys the address hash; drawn at creation
    OMU_LIST(dns_dispentry_t) * qid_table;  // qid_nbuckets lists of entries
    OMU_LIST(dispsocket_t) * sock_table;    // qid_nbuckets lists of exclusive sockets, or null
};

static inline omu_mutex_t *qid_lock(dns_qid_t *qid, unsigned int bucket) {
    return &qid->locks[bucket % qid->nlocks];
}

// ---- The manager ----
struct dns_dispatchmgr {
    uint32_t magic;                 // DNS_DISPATCHMGR_MAGIC; cleared when freed
    omu_mem_t *mctx;                // attached
    dns_acl_t *blackhole;           // attached, or null
    omu_stats_t *stats;             // attached, or null
    omu_entropy_t *entropy;         // attached, or null (not used for ids or ports)
    omu_mutex_t lock;               // guards state and list
    unsigned int state;             // MGR_SHUTTINGDOWN
    OMU_LIST(dns_dispatch_t) list;  // every dispatch, in creation order
    // Things that keep the manager: one for its creator until
    // dns_dispatchmgr_destroy, one per dispatch until it is freed, one per
    // event and per entry out of the pools. The last release frees it, so
    // an event that comes back after the last dispatch still frees it.
    std::atomic<unsigned int> irefs;
    omu_mutex_t ports_lock;   // guards the port arrays
    dns_qid_t *qid;           // the shared table; null before the first setudp
    omu_mutex_t buffer_lock;  // guards buffers and the buffer pool
    unsigned int buffers;     // UDP buffers out
    unsigned int buffersize;  // bytes per UDP buffer (0 before setudp)
    unsigned int maxbuffers;  // most UDP buffers out at once
    // The pools each answer takes from and gives back to have locks of
    // their own, so that dispatches on different workers seldom meet: the
    // event and entry pools one each, the buffer pool the buffer lock.
    omu_mutex_t pool_lock;   // the lock of dpool and spool
    omu_mutex_t epool_lock;  // the lock of epool
    omu_mutex_t rpool_lock;  // the lock of rpool
    omu_mempool_t *epool;    // dns_dispatchevent_t, "dispmgr_epool"
    omu_mempool_t *rpool;    // dns_dispentry_t, "dispmgr_rpool"
    omu_mempool_t *dpool;    // dns_dispatch_t, "dispmgr_dpool"
    omu_mempool_t *bpool;    // UDP buffers, "dispmgr_bpool" (under buffer_lock)
    omu_mempool_t *spool;    // dispsocket_t, "dispmgr_spool"
    in_port_t *v4ports;      // usable IPv4 source ports, ascending, or null
    unsigned int nv4ports;
    in_port_t *v6ports;  // usable IPv6 source ports, ascending, or null
    unsigned int nv6ports;
};

// ---- A dispatch ----
struct dns_dispatch {
    uint32_t magic;          // DNS_DISPATCH_MAGIC; cleared when freed
    dns_dispatchmgr_t *mgr;  // not a reference (the manager's irefs counts us)
    int ntasks;              // DISPATCH_MAXTASKS when exclusive, else 1
    omu_task_t
        *task[DISPATCH_MAXTASKS];      // the first receives the shared socket and the destroy event
    omu_socket_t *socket;              // shared or TCP socket; null when exclusive
    omu_sockaddr_t local;              // the address asked for (zero for TCP)
    in_port_t localport;               // random port chosen for the shared socket, else 0
    std::atomic<unsigned int> maxrequests;  // most entries at once (raised under the lock)
    omu_event_t *ctlevent;             // the destroy event
    OMU_LINK(dns_dispatch_t) link;     // in the manager's list
    omu_mutex_t lock;                  // guards everything below
    omu_sockettype_t socktype;         // UDP or TCP
    unsigned int attributes;           // DNS_DISPATTR_*
    // Callers plus entries. Changed under the lock, except that a holder
    // of a reference may add one, or drop one that is not the last,
    // without it: every query attaches and detaches the resolver's
    // dispatch, and only the drop to zero (which starts the shutdown)
    // needs the lock.
    std::atomic<unsigned int> refcount;
    dns_dispatchevent_t *failsafe_ev;  // the shutdown notice
    // Set under the lock; read without it only by the early refusal of a
    // registration, which is checked again under the lock.
    std::atomic<bool> shutting_down;
    unsigned int shutdown_out : 1;
    unsigned int tcpmsg_valid : 1;
    unsigned int recv_pending : 1;
    omu_result_t shutdown_why;               // told in the failsafe event
    OMU_LIST(dispsocket_t) activesockets;    // exclusive sockets in use, oldest first
    OMU_LIST(dispsocket_t) inactivesockets;  // closed ones kept for reuse
    unsigned int nsockets;                   // exclusive socket objects in existence
    std::atomic<unsigned int> requests;      // entries registered (read early like shutting_down)
    unsigned int tcpbuffers;                 // TCP buffers out in events
    dns_tcpmsg_t tcpmsg;                     // TCP reader
    dns_qid_t *qid;                          // own table (TCP), or null
    OMU_LIST(dispportentry_t) * port_table;  // DISPATCH_PORTTABLE lists (exclusive)
    omu_mempool_t *portpool;                 // port entries, "disp_portpool" (exclusive)
};

// The question an answer must repeat: the query's first question with its
// name in wire form, lower-cased.
struct dispquestion {
    bool present = false;  // false: the query gave none, nothing is checked
    uint16_t qdcount = 0;  // the query's question count
    uint8_t opcode = 0;    // the query's opcode
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    uint16_t namelen = 0;  // bytes of name
    unsigned char name[255];
};

// ---- A response entry ----
struct dns_dispentry {
    uint32_t magic;                  // DNS_DISPENTRY_MAGIC
    dns_dispatch_t *disp;            // holds one reference
    dns_messageid_t id;              // the query id
    in_port_t port;                  // local port filed under
    unsigned int bucket;             // in the query-id table
    omu_sockaddr_t host;             // the peer
    omu_task_t *task;                // attached requester task
    omu_taskaction_t action;         // its action
    void *arg;                       // and argument
    omu_boolean_t item_out;          // an event is with the requester
    dispsocket_t *dispsocket;        // exclusive socket, or null
    omu_eventlist_t items;           // later responses (dns_dispatchevent_t), never delivered
    OMU_LINK(dns_dispentry_t) link;  // in its bucket
    dispquestion question;           // what the answer must ask
};

// ---- An exclusive socket ----
struct dispsocket {
    uint32_t magic;                // DISPSOCK_MAGIC; cleared when destroyed
    omu_socket_t *socket;          // open while active, closed while kept
    dns_dispatch_t *disp;          // its dispatch
    omu_sockaddr_t host;           // the peer, to which it is connected
    dispportentry_t *portentry;    // its local port, or null once released
    dns_dispentry_t *resp;         // the entry it serves, or null
    omu_task_t *task;              // attached; one of the dispatch's tasks
    OMU_LINK(dispsocket_t) link;   // in activesockets or inactivesockets
    unsigned int bucket;           // in the socket table
    OMU_LINK(dispsocket_t) blink;  // in that bucket
    bool recv_pending;             // a receive is queued (or its completion on the way)
};

struct dispportentry {
    in_port_t port;                  // the local port
    unsigned int refs;               // sockets of the dispatch bound to it
    OMU_LINK(dispportentry_t) link;  // in port_table[port % DISPATCH_PORTTABLE]
};

// ---- Shared between the dispatch files ----

// Logging in category "dispatch", module "dns/dispatch".
void dns__dispatch_mgrlog(dns_dispatchmgr_t *mgr, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dns__dispatch_log(dns_dispatch_t *disp, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dns__dispatch_requestlog(dns_dispatch_t *disp, dns_dispentry_t *resp, int level,
                              const char *fmt, ...) __attribute__((format(printf, 4, 5)));
omu_boolean_t dns__dispatch_wouldlog(int level);

// Counts a statistic when counters are attached.
void dns__dispatch_incstats(dns_dispatchmgr_t *mgr, omu_statscounter_t counter);

// Table operations (the caller holds the bucket's lock).
[[nodiscard]] omu_result_t dns__qid_allocate(dns_dispatchmgr_t *mgr, unsigned int buckets,
                                             unsigned int increment, dns_qid_t **qidp, bool shared);
void dns__qid_destroy(omu_mem_t *mctx, dns_qid_t **qidp);
unsigned int dns__qid_hash(dns_qid_t *qid, const omu_sockaddr_t *dest, dns_messageid_t id,
                           in_port_t port);
dns_dispentry_t *dns__qid_entrysearch(dns_qid_t *qid, const omu_sockaddr_t *dest,
                                      dns_messageid_t id, in_port_t port, unsigned int bucket);
dispsocket_t *dns__qid_socketsearch(dns_qid_t *qid, const omu_sockaddr_t *dest, in_port_t port,
                                    unsigned int bucket);

// Whether the port of the socket's bound address (or of addr) is usable.
omu_boolean_t dns__dispatch_portavailable(dns_dispatchmgr_t *mgr, omu_socket_t *sock,
                                          const omu_sockaddr_t *addr);
// A usable port of the family at random into *portp: "success" or
// "address not available" when the family has none.
[[nodiscard]] omu_result_t dns__dispatch_randomport(dns_dispatchmgr_t *mgr, int pf,
                                                    in_port_t *portp);

// UDP buffers of the manager.
void *dns__dispatch_allocbuffer(dns_dispatchmgr_t *mgr);
void dns__dispatch_freeudpbuffer(dns_dispatchmgr_t *mgr, void *buf, unsigned int len);
bool dns__dispatch_buffersout(dns_dispatchmgr_t *mgr);

// Manager references (irefs).
void dns__dispatchmgr_ref(dns_dispatchmgr_t *mgr);
void dns__dispatchmgr_unref(dns_dispatchmgr_t *mgr);

// Reads the first question of a wire message into *q: "success",
// "unexpected end of input" for a message cut short, "bad label type" or
// "bad compression pointer" style failures as OMU_R_FAILURE.
[[nodiscard]] omu_result_t dns__dispatch_readquestion(const unsigned char *msg, unsigned int len,
                                                      dispquestion *q);
// Whether a response (len bytes) answers the recorded question.
bool dns__dispatch_questionmatches(const dispquestion *q, const unsigned char *msg,
                                   unsigned int len);

// Exclusive sockets. A socket for a query to dest is opened first, without
// the dispatch's lock (the system calls of the 64 port picks would hold up
// every other query and answer of the dispatch), and then adopted under it.
// dns__dispsocket_open: a UDP socket bound to a random usable port of the
// dispatch's address and connected to dest, and that port: "success",
// "address not available" (no usable port), "address in use" or "failure"
// after 64 picks, or the socket layer's failure. The connect is done at
// once and posts no event.
[[nodiscard]] omu_result_t dns__dispsocket_open(dns_dispatch_t *disp, const omu_sockaddr_t *dest,
                                                omu_socketmgr_t *sockmgr, omu_socket_t **sockp,
                                                in_port_t *portp);
// Under the dispatch's lock: a socket object (a retired one, oldest first,
// or a new one) for the opened socket, which it takes over (*sockp cleared;
// on failure the socket is let go): "success", "out of memory" or "address
// in use".
[[nodiscard]] omu_result_t dns__dispsocket_adopt(dns_dispatch_t *disp, const omu_sockaddr_t *dest,
                                                 omu_socket_t **sockp, in_port_t port,
                                                 dispsocket_t **dsp);
// Retires an active socket (dispatch lock held): its socket is let go and
// the object kept for the next query, or destroyed when the dispatch has
// too many. With closep, a kept object's socket is handed to the caller
// (*closep must be null) to detach once it has released the dispatch's
// lock, so that the close does not hold up every other query and answer.
void dns__dispsocket_deactivate(dns_dispatch_t *disp, dispsocket_t *ds,
                                omu_socket_t **closep = nullptr);
// Destroys an object that is in neither list and clears *dsp (dispatch
// lock held).
void dns__dispsocket_destroy(dns_dispatch_t *disp, dispsocket_t **dsp);
