// Sockets and the socket manager: UDP, TCP, unix-domain and descriptor-watch
// sockets whose receives, sends, accepts and connects are tried at once and,
// when they would block, completed later by events posted to tasks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

struct omu_socket;
typedef struct omu_socket omu_socket_t;
struct omu_socketmgr;
typedef struct omu_socketmgr omu_socketmgr_t;
// libxml2's text writer (xmlTextWriter), for the socket report.
struct _xmlTextWriter;

typedef enum {
    omu_sockettype_udp = 1,      // datagrams over IPv4 or IPv6
    omu_sockettype_tcp = 2,      // byte streams over IPv4 or IPv6
    omu_sockettype_unix = 3,     // unix-domain byte streams
    omu_sockettype_fdwatch = 4,  // a caller's descriptor, watched for readiness
} omu_sockettype_t;

// Event types of the socket class.
#define OMU_SOCKEVT_RECV_DONE (OMU_EVENTCLASS_SOCKET + 1)      // a receive completed
#define OMU_SOCKEVT_SEND_DONE (OMU_EVENTCLASS_SOCKET + 2)      // a send completed
#define OMU_SOCKEVT_NEW_CONN (OMU_EVENTCLASS_SOCKET + 3)       // an accept completed
#define OMU_SOCKEVT_CONNECTED (OMU_EVENTCLASS_SOCKET + 4)      // a connect completed
#define OMU_SOCKEVT_INT_READABLE (OMU_EVENTCLASS_SOCKET + 256)  // internal: readable
#define OMU_SOCKEVT_INT_WRITABLE (OMU_EVENTCLASS_SOCKET + 257)  // internal: writable

// Attribute bits of omu_socketevent_t.attributes.
#define OMU_SOCKEVT_ATTACHED 0x80000000u        // queued; holds a reference to its task
#define OMU_SOCKEVT_TRUNCATED 0x00800000u       // the datagram was longer than the space
#define OMU_SOCKEVT_CTL_TRUNCATED 0x00400000u   // the control data was truncated
#define OMU_SOCKEVT_HAS_PKTINFO 0x00100000u     // pktinfo is valid / is to be used
#define OMU_SOCKEVT_MULTICAST_DEST 0x00080000u  // the destination was a multicast address

// Request flags of omu__socket_recv2 and omu__socket_sendto2.
#define OMU_SOCKIO_IMMEDIATE 1  // complete inline: no post, "operation in progress" to wait
#define OMU_SOCKIO_NORETRY 2    // UDP sends: a send that would block is not queued
// UDP sends, with OMU_SOCKIO_IMMEDIATE: a send made while a batch is
// delivered is still held for the batch's write, and is done for the caller
// at once ("success", the event's result "success", no completion event).
// Until the write the region, and the event but for that result, stay the
// socket's: it reads no datagram while such a send waits, so the caller may
// reuse both once a receive of its own has completed after the send. A held
// send that then fails is counted and logged by the socket (its event is
// not written). A caller that goes away before its next receive completes
// cancels its sends: held ones leave the queue without an event.
#define OMU_SOCKIO_HOLD 4

// Bind option: set the address-reuse option when a specific port is bound.
#define OMU_SOCKET_BIND_REUSE 0x00000001u
// Bind option: set the port-sharing option (SO_REUSEPORT) when a specific
// port is bound, so that several sockets, each bound with this option, share
// one address and port; the kernel spreads the datagrams (or connections)
// arriving there over them by source. A server opens one such socket per
// worker and serves each from its own task. Combinable with
// OMU_SOCKET_BIND_REUSE.
#define OMU_SOCKET_BIND_REUSEPORT 0x00000002u

// The receive and send buffer size a UDP socket asks for when it is bound
// as a server binds (a specific port, with OMU_SOCKET_BIND_REUSE or
// OMU_SOCKET_BIND_REUSEPORT): bursts then wait in the kernel
// instead of being dropped. Where the kernel's limits are lower, the socket
// keeps the largest size it was given; omu_socket_getbuffersizes tells what
// the socket reports.
#define OMU_SOCKET_SERVER_BUFSIZE (4u * 1024u * 1024u)

// Cancel kinds, combined as bits.
#define OMU_SOCKET_CANCEL_RECV 0x00000001u
#define OMU_SOCKET_CANCEL_SEND 0x00000002u
#define OMU_SOCKET_CANCEL_ACCEPT 0x00000004u
#define OMU_SOCKET_CANCEL_CONNECT 0x00000008u
#define OMU_SOCKET_CANCEL_ALL 0x0000000fu

// Directions of descriptor-watch sockets.
#define OMU_FDWATCH_READ 0x00000001
#define OMU_FDWATCH_WRITE 0x00000002

// The socket statistics counters; the daemon names and prints them by these
// numbers, in a set of exactly omu_sockstatscounter_max counters.
enum {
    omu_sockstatscounter_udp4open = 0,
    omu_sockstatscounter_udp6open = 1,
    omu_sockstatscounter_tcp4open = 2,
    omu_sockstatscounter_tcp6open = 3,
    omu_sockstatscounter_unixopen = 4,
    omu_sockstatscounter_udp4openfail = 5,
    omu_sockstatscounter_udp6openfail = 6,
    omu_sockstatscounter_tcp4openfail = 7,
    omu_sockstatscounter_tcp6openfail = 8,
    omu_sockstatscounter_unixopenfail = 9,
    omu_sockstatscounter_udp4close = 10,
    omu_sockstatscounter_udp6close = 11,
    omu_sockstatscounter_tcp4close = 12,
    omu_sockstatscounter_tcp6close = 13,
    omu_sockstatscounter_unixclose = 14,
    omu_sockstatscounter_fdwatchclose = 15,
    omu_sockstatscounter_udp4bindfail = 16,
    omu_sockstatscounter_udp6bindfail = 17,
    omu_sockstatscounter_tcp4bindfail = 18,
    omu_sockstatscounter_tcp6bindfail = 19,
    omu_sockstatscounter_unixbindfail = 20,
    omu_sockstatscounter_fdwatchbindfail = 21,
    omu_sockstatscounter_udp4connect = 22,
    omu_sockstatscounter_udp6connect = 23,
    omu_sockstatscounter_tcp4connect = 24,
    omu_sockstatscounter_tcp6connect = 25,
    omu_sockstatscounter_unixconnect = 26,
    omu_sockstatscounter_fdwatchconnect = 27,
    omu_sockstatscounter_udp4connectfail = 28,
    omu_sockstatscounter_udp6connectfail = 29,
    omu_sockstatscounter_tcp4connectfail = 30,
    omu_sockstatscounter_tcp6connectfail = 31,
    omu_sockstatscounter_unixconnectfail = 32,
    omu_sockstatscounter_fdwatchconnectfail = 33,
    omu_sockstatscounter_tcp4accept = 34,
    omu_sockstatscounter_tcp6accept = 35,
    omu_sockstatscounter_unixaccept = 36,
    omu_sockstatscounter_tcp4acceptfail = 37,
    omu_sockstatscounter_tcp6acceptfail = 38,
    omu_sockstatscounter_unixacceptfail = 39,
    omu_sockstatscounter_udp4senderr = 40,
    omu_sockstatscounter_udp6senderr = 41,
    omu_sockstatscounter_tcp4senderr = 42,
    omu_sockstatscounter_tcp6senderr = 43,
    omu_sockstatscounter_unixsenderr = 44,
    omu_sockstatscounter_fdwatchsenderr = 45,
    omu_sockstatscounter_udp4recverr = 46,
    omu_sockstatscounter_udp6recverr = 47,
    omu_sockstatscounter_tcp4recverr = 48,
    omu_sockstatscounter_tcp6recverr = 49,
    omu_sockstatscounter_unixrecverr = 50,
    omu_sockstatscounter_fdwatchrecverr = 51,
    omu_sockstatscounter_max = 52,
};

// The completion event of receives and sends (OMU_SOCKEVT_RECV_DONE,
// OMU_SOCKEVT_SEND_DONE). Posted with the socket as ev_sender; the receiver
// empties `bufferlist` and then frees the event with omu_event_free.
typedef struct omu_socketevent {
    struct omu_event common;      // the event header; ev_sender is the task while queued
    omu_result_t result;          // the outcome
    unsigned int minimum;         // receives: bytes after which the receive completes
    unsigned int n;               // bytes transferred so far
    unsigned int offset;          // 0; not used by the socket layer
    omu_region_t region;          // the caller's single buffer when no list is used
    omu_bufferlist_t bufferlist;  // the caller's buffers, taken over; empty with `region`
    omu_sockaddr_t address;       // receives: source (UDP) or peer; sends: destination
    omu_time_t timestamp;         // not set by the socket layer
    struct in6_pktinfo pktinfo;   // IPv6 destination (receives) or source (sends) and interface
    uint32_t attributes;          // OMU_SOCKEVT_* bits
    omu_eventdestructor_t destroy;  // the destructor the event was allocated with
} omu_socketevent_t;

// The new-connection event (OMU_SOCKEVT_NEW_CONN), listener as sender.
typedef struct omu_socket_newconnev {
    struct omu_event common;  // the event header
    omu_socket_t *newsocket;  // the accepted connection (receiver owns it); null on failure
    omu_result_t result;      // success, "unexpected error" or "operation canceled"
    omu_sockaddr_t address;   // the peer of the accepted connection
} omu_socket_newconnev_t;

// The connect event (OMU_SOCKEVT_CONNECTED), the connecting socket as sender.
typedef struct omu_socket_connev {
    struct omu_event common;  // the event header
    omu_result_t result;      // the outcome of the connect
} omu_socket_connev_t;

// A descriptor-watch callback: runs on the socket's task for one direction
// (OMU_FDWATCH_READ or OMU_FDWATCH_WRITE); non-zero asks for that direction
// to be watched again.
typedef int (*omu_sockfdwatch_t)(omu_task_t *task, omu_socket_t *socket, void *cbarg, int flags);

#define OMU_SOCKET_IMPMAGIC OMU_MAGIC('I', 'O', 'i', 'o')
#define OMU_SOCKET_MAGIC OMU_MAGIC('A', 's', 'c', 't')
#define OMU_SOCKETMGR_IMPMAGIC OMU_MAGIC('I', 'O', 'm', 'g')
#define OMU_SOCKETMGR_MAGIC OMU_MAGIC('A', 's', 'm', 'g')
#define OMU_SOCKET_VALID(s) ((s) != nullptr && (s)->impmagic == OMU_SOCKET_IMPMAGIC)
#define OMU_SOCKETMGR_VALID(m) ((m) != nullptr && (m)->impmagic == OMU_SOCKETMGR_IMPMAGIC)

// Operation tables, filled at creation; callers call the functions directly.
typedef struct omu_socketmethods {
    void (*attach)(omu_socket_t *socket, omu_socket_t **socketp);
    void (*detach)(omu_socket_t **socketp);
    omu_result_t (*bind)(omu_socket_t *sock, const omu_sockaddr_t *sockaddr, unsigned int options);
    omu_result_t (*sendto)(omu_socket_t *sock, omu_region_t *region, omu_task_t *task,
                           omu_taskaction_t action, void *arg, const omu_sockaddr_t *address,
                           const struct in6_pktinfo *pktinfo);
    omu_result_t (*connect)(omu_socket_t *sock, const omu_sockaddr_t *addr, omu_task_t *task,
                            omu_taskaction_t action, void *arg);
    omu_result_t (*recv)(omu_socket_t *sock, omu_region_t *region, unsigned int minimum,
                         omu_task_t *task, omu_taskaction_t action, void *arg);
    void (*cancel)(omu_socket_t *sock, omu_task_t *task, unsigned int how);
    omu_result_t (*getsockname)(omu_socket_t *sock, omu_sockaddr_t *addressp);
    omu_sockettype_t (*gettype)(omu_socket_t *sock);
    void (*ipv6only)(omu_socket_t *sock, omu_boolean_t yes);
    omu_result_t (*fdwatchpoke)(omu_socket_t *sock, int flags);
} omu_socketmethods_t;

typedef struct omu_socketmgrmethods {
    void (*destroy)(omu_socketmgr_t **managerp);
    omu_result_t (*socketcreate)(omu_socketmgr_t *manager, int pf, omu_sockettype_t type,
                                 omu_socket_t **socketp);
    omu_result_t (*fdwatchcreate)(omu_socketmgr_t *manager, int fd, int flags,
                                  omu_sockfdwatch_t callback, void *cbarg, omu_task_t *task,
                                  omu_socket_t **socketp);
} omu_socketmgrmethods_t;

// Public heads; the rest of each object is private to the socket code.
struct omu_socket {
    uint32_t impmagic;                   // OMU_SOCKET_IMPMAGIC while valid
    uint32_t magic;                      // OMU_SOCKET_MAGIC while valid
    const omu_socketmethods_t *methods;  // the socket operation table
};
struct omu_socketmgr {
    uint32_t impmagic;                      // OMU_SOCKETMGR_IMPMAGIC while valid
    uint32_t magic;                         // OMU_SOCKETMGR_MAGIC while valid
    const omu_socketmgrmethods_t *methods;  // the manager operation table
};

// ---- Managers ----

// omu__socketmgr_create2 with maxsocks 0.
[[nodiscard]] omu_result_t omu__socketmgr_create(omu_mem_t *mctx, omu_socketmgr_t **managerp);
// A running manager with its watcher thread into *managerp (which must be
// null); maxsocks 0 means 4096 descriptor slots. "success", "out of
// memory", "unexpected error", a mutex-creation failure, or the result of
// opening or registering with the readiness device.
[[nodiscard]] omu_result_t omu__socketmgr_create2(omu_mem_t *mctx, omu_socketmgr_t **managerp,
                                                  unsigned int maxsocks);
// Waits until the manager has no sockets, stops the watcher, frees
// everything and clears *managerp. Not from a task that owns one of its
// sockets.
void omu__socketmgr_destroy(omu_socketmgr_t **managerp);
// Keeps UDP descriptors opened afterwards at or above `reserved` (0: off).
void omu__socketmgr_setreserved(omu_socketmgr_t *manager, uint32_t reserved);
// Datagrams received afterwards longer than maxudp bytes are dropped (0: no limit).
void omu___socketmgr_maxudp(omu_socketmgr_t *manager, int maxudp);
// Always "success"; *nsockp = the number of descriptor slots.
[[nodiscard]] omu_result_t omu__socketmgr_getmaxsockets(omu_socketmgr_t *manager,
                                                        unsigned int *nsockp);
// Attaches a set of exactly omu_sockstatscounter_max counters; only before
// the manager's first socket, and only once.
void omu__socketmgr_setstats(omu_socketmgr_t *manager, omu_stats_t *stats);
// Writes the "sockets" element of the statistics document at the writer's
// current position (the other socket-layer file defines it).
void omu_socketmgr_renderxml(omu_socketmgr_t *mgr, struct _xmlTextWriter *writer);

// ---- Sockets: descriptors, references, connections ----

// A new open socket (UDP, TCP or unix; pf AF_INET, AF_INET6 or AF_UNIX)
// with one reference into *socketp (which must be null). "success", "out of
// memory", "unexpected error", "not enough free resources" (out of
// descriptors), "address family not supported", or a mutex-creation failure.
[[nodiscard]] omu_result_t omu__socket_create(omu_socketmgr_t *manager, int pf,
                                              omu_sockettype_t type, omu_socket_t **socketp);
// Opens a new descriptor for a socket closed by omu__socket_close (one
// reference only). "success" or the creation failures.
[[nodiscard]] omu_result_t omu__socket_open(omu_socket_t *sock);
// Closes the descriptor and clears the socket's state, keeping the object
// for omu__socket_open. Nothing may be pending. Always "success".
[[nodiscard]] omu_result_t omu__socket_close(omu_socket_t *sock);
// One more reference into *socketp (which must be null).
void omu__socket_attach(omu_socket_t *sock, omu_socket_t **socketp);
// Drops the reference in *socketp and clears it; the last one destroys the socket.
void omu__socket_detach(omu_socket_t **socketp);

// Binds the descriptor; options may hold OMU_SOCKET_BIND_REUSE and
// OMU_SOCKET_BIND_REUSEPORT. A UDP socket bound to a specific port with
// either grows its buffers towards OMU_SOCKET_SERVER_BUFSIZE. "success",
// "address family mismatch", "permission denied", "address not available",
// "address in use", "socket already bound" or "unexpected error".
[[nodiscard]] omu_result_t omu__socket_bind(omu_socket_t *sock, const omu_sockaddr_t *sockaddr,
                                            unsigned int options);
// Accept filters do not exist on this platform: always "not implemented".
[[nodiscard]] omu_result_t omu__socket_filter(omu_socket_t *sock, const char *filter);
// A bound TCP or unix socket listens (backlog 0 means 128). "success" or
// "unexpected error".
[[nodiscard]] omu_result_t omu__socket_listen(omu_socket_t *sock, unsigned int backlog);
// Queues an accept on a listening socket; an omu_socket_newconnev_t
// follows on `task`. "success", "out of memory", or the failures of making
// a socket object.
[[nodiscard]] omu_result_t omu__socket_accept(omu_socket_t *sock, omu_task_t *task,
                                              omu_taskaction_t action, void *arg);
// Starts a connect; an omu_socket_connev_t follows on `task`, also for most
// failures. "success", "invalid use of multicast address", "out of memory",
// or "unexpected error" (no event follows then).
[[nodiscard]] omu_result_t omu__socket_connect(omu_socket_t *sock, const omu_sockaddr_t *addr,
                                               omu_task_t *task, omu_taskaction_t action,
                                               void *arg);
// Connects a UDP socket to addr at once, posting no event (a UDP connect
// only records the peer and never waits). "success", "invalid use of
// multicast address", the mapped result of a refused connect (as the
// connect event would carry it), or "unexpected error".
[[nodiscard]] omu_result_t omu__socket_connectnow(omu_socket_t *sock, const omu_sockaddr_t *addr);
// Completes the pending requests of the kinds in `how` (OMU_SOCKET_CANCEL_*)
// made by `task` (null: by any task) with "operation canceled".
void omu__socket_cancel(omu_socket_t *sock, omu_task_t *task, unsigned int how);
// The local address: "success", "socket is not bound" or "unexpected error".
[[nodiscard]] omu_result_t omu__socket_getsockname(omu_socket_t *sock, omu_sockaddr_t *addressp);
// The peer address: "success" or "socket is not connected".
[[nodiscard]] omu_result_t omu__socket_getpeername(omu_socket_t *sock, omu_sockaddr_t *addressp);
// Ends the sending direction of a connected stream socket: what was sent
// still goes out, then the peer reads end of file, while this side can go
// on receiving. No send may be pending. "success", "socket is not
// connected" or "unexpected error".
[[nodiscard]] omu_result_t omu__socket_shutdownsend(omu_socket_t *sock);
omu_sockettype_t omu__socket_gettype(omu_socket_t *sock);
omu_boolean_t omu__socket_isbound(omu_socket_t *sock);
// Sets or clears IPV6_V6ONLY on an IPv6 socket; other families: nothing.
void omu__socket_ipv6only(omu_socket_t *sock, omu_boolean_t yes);
// The receive and send buffer sizes the socket's descriptor reports (the
// kernel's own accounting, which counts its bookkeeping too). "success",
// or "unexpected error" when the socket has no descriptor or the query fails.
[[nodiscard]] omu_result_t omu__socket_getbuffersizes(omu_socket_t *sock, unsigned int *rcvbufp,
                                                      unsigned int *sndbufp);
// Keeps at most 15 characters of name, and tag, for reports.
void omu__socket_setname(omu_socket_t *sock, const char *name, void *tag);
// The socket's own name array, and its tag.
const char *omu__socket_getname(omu_socket_t *sock);
void *omu__socket_gettag(omu_socket_t *sock);

// ---- Input and output ----
// Every operation posts its completion event to `task` (socket as sender)
// unless noted; results are about the request, outcomes are in the event.
//
// UDP sockets batch their system calls: receives that wait are filled
// together by one multi-datagram read, each still completing as its own
// event with its own address, packet information and flags, oldest
// request first. While the completions of such a batch are being
// delivered, sends made on the socket are held and then go out together
// (one multi-datagram write) right after the batch's events, in the order
// they were made; their completion events follow in that order. Requests
// with OMU_SOCKIO_IMMEDIATE or OMU_SOCKIO_NORETRY are never held: they are
// tried at once, as always. Requests that have to wait are armed with the
// readiness device directly by the thread that queues them.

// Receives into region (minimum 0: the whole region; UDP: one datagram).
// "success" or "out of memory".
[[nodiscard]] omu_result_t omu__socket_recv(omu_socket_t *sock, omu_region_t *region,
                                            unsigned int minimum, omu_task_t *task,
                                            omu_taskaction_t action, void *arg);
// Receives into the available space of the buffers of buflist, which move
// into the event (buflist is left empty). "success" or "out of memory".
[[nodiscard]] omu_result_t omu__socket_recvv(omu_socket_t *sock, omu_bufferlist_t *buflist,
                                             unsigned int minimum, omu_task_t *task,
                                             omu_taskaction_t action, void *arg);
// Receives with the caller's event (of the receive-done type); flags may
// hold OMU_SOCKIO_IMMEDIATE. "success", or "operation in progress" when an
// immediate request has to wait.
[[nodiscard]] omu_result_t omu__socket_recv2(omu_socket_t *sock, omu_region_t *region,
                                             unsigned int minimum, omu_task_t *task,
                                             omu_socketevent_t *event, unsigned int flags);
// Sends region to the socket's peer. "success" or "out of memory".
[[nodiscard]] omu_result_t omu__socket_send(omu_socket_t *sock, omu_region_t *region,
                                            omu_task_t *task, omu_taskaction_t action, void *arg);
// Sends region to address (null: the peer), with IPv6 source information
// when pktinfo is given. "success" or "out of memory".
[[nodiscard]] omu_result_t omu__socket_sendto(omu_socket_t *sock, omu_region_t *region,
                                              omu_task_t *task, omu_taskaction_t action,
                                              void *arg, const omu_sockaddr_t *address,
                                              const struct in6_pktinfo *pktinfo);
// Sends the used parts of the buffers of buflist, which move into the event.
[[nodiscard]] omu_result_t omu__socket_sendv(omu_socket_t *sock, omu_bufferlist_t *buflist,
                                             omu_task_t *task, omu_taskaction_t action,
                                             void *arg);
[[nodiscard]] omu_result_t omu__socket_sendtov(omu_socket_t *sock, omu_bufferlist_t *buflist,
                                               omu_task_t *task, omu_taskaction_t action,
                                               void *arg, const omu_sockaddr_t *address,
                                               const struct in6_pktinfo *pktinfo);
// Sends with the caller's event (of the send-done type); flags may hold
// OMU_SOCKIO_IMMEDIATE and, on UDP sockets, OMU_SOCKIO_NORETRY or
// OMU_SOCKIO_HOLD (with OMU_SOCKIO_IMMEDIATE). "success",
// or "operation in progress" when an immediate request has to wait.
[[nodiscard]] omu_result_t omu__socket_sendto2(omu_socket_t *sock, omu_region_t *region,
                                               omu_task_t *task, const omu_sockaddr_t *address,
                                               const struct in6_pktinfo *pktinfo,
                                               omu_socketevent_t *event, unsigned int flags);

// One datagram a batched read offers to a socket's answerer (see
// omu_socket_answerer_t).
typedef struct omu_socket_offer {
    unsigned char *data;         // the datagram's bytes, at the start of its region
    unsigned int length;         // the datagram's length
    unsigned int room;           // the region's room: an answer's most
    const omu_sockaddr_t *from;  // the sender (IPv4 or IPv6, port not zero)
    unsigned int answer;         // set by the answerer: the answer's length, 0 for none
} omu_socket_offer_t;

// A function that may answer datagrams where they are read. It is called by
// the thread reading a UDP socket, under the socket's lock, once for each
// batched read that has datagrams to offer, with `offers[0..n-1]` (n > 0) in
// the order they were read: each a datagram read into a queued receive's
// single region (nothing read into it before). To answer one, it writes the
// answer over the datagram (at most `room` bytes) and sets its `answer` to
// the answer's length (the socket layer has set it to 0): the answer goes to
// the sender with the batch's other answers in one write, and the receive
// stays queued for a later datagram, completing nothing. A datagram left
// with 0 completes its receive as usual. It returns how many it answered.
// It must not call into the socket layer, and it runs with the socket
// locked: keep it short.
//
// The answer leaves without packet information, so a socket whose replies
// need it never calls the answerer: an IPv6 socket bound to the wildcard
// (which learns each datagram's destination from its packet information and
// replies from there), a socket bound to a multicast group, and a socket not
// bound by omu__socket_bind. (An IPv4 socket bound to the wildcard does call
// it: its answers leave from the address the kernel picks, as its other
// replies, which carry no packet information either, do.) Datagrams that are
// truncated, that come from port zero or that are longer than the manager's
// largest datagram are not offered, nor are those read one at a time by a
// receive that is tried at once.
typedef unsigned int (*omu_socket_answerer_t)(void *arg, omu_socket_offer_t *offers,
                                              unsigned int n);
// Sets (or with fn null clears) a UDP socket's answerer. Once this returns, a
// cleared or replaced answerer is not called again, so its argument may go.
void omu__socket_setanswerer(omu_socket_t *sock, omu_socket_answerer_t fn, void *arg);

// ---- Descriptor-watch sockets and unix-domain socket files ----
// (defined by the descriptor-watch file of the socket layer)

// A descriptor-watch socket over the caller's fd (0..maxsocks-1), watched
// for the directions in flags; callback runs on task. "success" or the
// failures of making a socket object.
[[nodiscard]] omu_result_t omu__socket_fdwatchcreate(omu_socketmgr_t *manager, int fd, int flags,
                                                     omu_sockfdwatch_t callback, void *cbarg,
                                                     omu_task_t *task, omu_socket_t **socketp);
// Watch the directions in flags again. Always "success".
[[nodiscard]] omu_result_t omu__socket_fdwatchpoke(omu_socket_t *sock, int flags);
// Removes a stale unix-domain socket file at the address's path.
void omu__socket_cleanunix(const omu_sockaddr_t *sockaddr, omu_boolean_t active);
// Sets mode, owner and group of the directory holding the path: "success"
// or "failure".
[[nodiscard]] omu_result_t omu__socket_permunix(const omu_sockaddr_t *sockaddr, uint32_t perm,
                                                uint32_t owner, uint32_t group);

// ---- Short forms ----
#define omu_socketmgr_create(m, mp) omu__socketmgr_create((m), (mp))
#define omu_socketmgr_create2(m, mp, n) omu__socketmgr_create2((m), (mp), (n))
#define omu_socketmgr_destroy(mp) omu__socketmgr_destroy((mp))
#define omu_socketmgr_setreserved(m, r) omu__socketmgr_setreserved((m), (r))
#define omu_socketmgr_maxudp(m, u) omu___socketmgr_maxudp((m), (u))
#define omu_socketmgr_getmaxsockets(m, np) omu__socketmgr_getmaxsockets((m), (np))
#define omu_socketmgr_setstats(m, s) omu__socketmgr_setstats((m), (s))
#define omu_socket_create(m, pf, t, sp) omu__socket_create((m), (pf), (t), (sp))
#define omu_socket_open(s) omu__socket_open((s))
#define omu_socket_close(s) omu__socket_close((s))
#define omu_socket_attach(s, sp) omu__socket_attach((s), (sp))
#define omu_socket_detach(sp) omu__socket_detach((sp))
#define omu_socket_bind(s, a, o) omu__socket_bind((s), (a), (o))
#define omu_socket_filter(s, f) omu__socket_filter((s), (f))
#define omu_socket_listen(s, b) omu__socket_listen((s), (b))
#define omu_socket_accept(s, t, a, g) omu__socket_accept((s), (t), (a), (g))
#define omu_socket_connect(s, a, t, c, g) omu__socket_connect((s), (a), (t), (c), (g))
#define omu_socket_cancel(s, t, h) omu__socket_cancel((s), (t), (h))
#define omu_socket_getsockname(s, a) omu__socket_getsockname((s), (a))
#define omu_socket_getpeername(s, a) omu__socket_getpeername((s), (a))
#define omu_socket_gettype(s) omu__socket_gettype((s))
#define omu_socket_isbound(s) omu__socket_isbound((s))
#define omu_socket_ipv6only(s, y) omu__socket_ipv6only((s), (y))
#define omu_socket_getbuffersizes(s, r, w) omu__socket_getbuffersizes((s), (r), (w))
#define omu_socket_setname(s, n, t) omu__socket_setname((s), (n), (t))
#define omu_socket_getname(s) omu__socket_getname((s))
#define omu_socket_gettag(s) omu__socket_gettag((s))
#define omu_socket_recv(s, r, m, t, a, g) omu__socket_recv((s), (r), (m), (t), (a), (g))
#define omu_socket_recvv(s, b, m, t, a, g) omu__socket_recvv((s), (b), (m), (t), (a), (g))
#define omu_socket_recv2(s, r, m, t, e, f) omu__socket_recv2((s), (r), (m), (t), (e), (f))
#define omu_socket_send(s, r, t, a, g) omu__socket_send((s), (r), (t), (a), (g))
#define omu_socket_sendto(s, r, t, a, g, d, p) omu__socket_sendto((s), (r), (t), (a), (g), (d), (p))
#define omu_socket_sendv(s, b, t, a, g) omu__socket_sendv((s), (b), (t), (a), (g))
#define omu_socket_sendtov(s, b, t, a, g, d, p) \
    omu__socket_sendtov((s), (b), (t), (a), (g), (d), (p))
#define omu_socket_sendto2(s, r, t, d, p, e, f) \
    omu__socket_sendto2((s), (r), (t), (d), (p), (e), (f))
#define omu_socket_setanswerer(s, f, a) omu__socket_setanswerer((s), (f), (a))
#define omu_socket_fdwatchcreate(m, fd, f, cb, a, t, sp) \
    omu__socket_fdwatchcreate((m), (fd), (f), (cb), (a), (t), (sp))
#define omu_socket_fdwatchpoke(s, f) omu__socket_fdwatchpoke((s), (f))
#define omu_socket_cleanunix(a, f) omu__socket_cleanunix((a), (f))
#define omu_socket_permunix(a, p, o, g) omu__socket_permunix((a), (p), (o), (g))
