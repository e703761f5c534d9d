// The insides of the socket manager and of sockets, shared by the files of
// the socket layer: the descriptor table, control-pipe codes, statistics
// rows and the routines every socket file uses.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <omu/condition.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mutex.h>
#include <omu/socket.h>
#include <omu/stats.h>
#include <omu/task.h>
#include <omu/thread.h>

#include <atomic>
#include <cstdint>

#include "../lightlock_p.h"

// Control messages to the watcher: {descriptor, code, generation}, queued
// under the manager's control lock; the pipe only wakes the watcher.
constexpr int POKE_EXIT = -1;     // the watcher must exit (descriptor ignored)
constexpr int POKE_NOTHING = -2;  // never written: the pipe was empty
constexpr int POKE_READ = -3;     // watch for reading (also accepting)
constexpr int POKE_WRITE = -4;    // watch for writing (also connecting)
// Released: withdraw interest and close. No longer sent: a releasing
// socket withdraws and closes its descriptor itself (see closesocket).
constexpr int POKE_CLOSE = -5;
// Watch for reading once a short delay has passed. The accept worker asks
// for it when the process is out of descriptors: re-arming at once would
// make the watcher report the waiting connection again and again.
constexpr int POKE_READLATER = -6;

// Attribute of a send in send_list that is done for its caller
// (OMU_SOCKIO_HOLD): it posts no event and holds no task reference.
constexpr uint32_t SOCKEVT_HELD = 0x00010000u;

// Internal event type of the end of a delivered batch of UDP receives.
constexpr omu_eventtype_t SOCKEVT_INT_BATCHEND = OMU_EVENTCLASS_SOCKET + 258;
// Datagrams one multi-datagram read or write moves at most.
constexpr unsigned int SOCKET_IOBATCH = 64;
// Rounds of reading one batched read makes at most while every datagram is
// answered where it is read (or dropped) and the reads keep coming back
// full: then it returns, and the next read is an end of batch on the task
// that ran it (or, with nothing answered, reading is armed again), so that
// the worker's other tasks run.
constexpr unsigned int SOCKET_ANSWER_ROUNDS = 8;

// Descriptor slot states.
constexpr int FD_CLOSED = 0;         // not in use
constexpr int FD_MANAGED = 1;        // owned by the socket in fds
constexpr int FD_CLOSE_PENDING = 2;  // released, not yet closed (unused since closes are direct)

// Size of the descriptor-lock array; descriptor d uses lock d % FDLOCK_COUNT.
constexpr unsigned int FDLOCK_COUNT = 1024;
// Readiness records taken per wait.
constexpr int SOCKET_NEVENTS = 64;
// Descriptor slots when the caller asks for 0.
constexpr unsigned int SOCKET_MAXSOCKS_DEFAULT = 4096;
// New descriptors below this number are moved up.
constexpr int SOCKET_LOWFD = 20;
// Delay before a listener out of descriptors is watched again, and how many
// such delayed re-arms the watcher keeps at once.
constexpr int ACCEPT_RETRY_MS = 500;
constexpr int SOCKET_NDELAYED = 64;
// Control messages one half of the control queue holds: as many as the
// pipe once held. A poker that finds its half full waits until the watcher
// takes it, as it waited on a full pipe before.
constexpr unsigned int SOCKET_CTLQ_SIZE = 8192;

// Catalogue set and numbers of the socket messages.
constexpr int MSGSET_SOCKET = 17;
constexpr int MSG_WRITEFAILED = 1401;
constexpr int MSG_READFAILED = 1402;
constexpr int MSG_PROCESSCMSG = 1403;
constexpr int MSG_IFRECEIVED = 1404;
constexpr int MSG_SENDTODATA = 1405;
constexpr int MSG_DOIORECV = 1406;
constexpr int MSG_PKTRECV = 1407;
constexpr int MSG_DESTROYING = 1408;
constexpr int MSG_CREATED = 1409;
constexpr int MSG_ACCEPTLOCK = 1410;
constexpr int MSG_ACCEPTEDCXN = 1411;
constexpr int MSG_INTERNALRECV = 1412;
constexpr int MSG_INTERNALSEND = 1413;
constexpr int MSG_WATCHERMSG = 1414;
constexpr int MSG_SOCKETSREMAIN = 1415;
constexpr int MSG_PKTINFOPROVIDED = 1416;
constexpr int MSG_BOUND = 1417;
constexpr int MSG_TOOMANYFDS = 1419;
constexpr int MSG_ZEROPORT = 1420;
constexpr int MSG_FDWATCHPOKED = 1423;
// General-set texts used by the socket code.
constexpr int MSG_EXITING = 107;   // "watcher exiting"
constexpr int MSG_RETURNED = 109;  // "returned"

// Positions in a statistics row.
enum {
    STATID_OPEN = 0,
    STATID_OPENFAIL = 1,
    STATID_CLOSE = 2,
    STATID_BINDFAIL = 3,
    STATID_CONNECTFAIL = 4,
    STATID_CONNECT = 5,
    STATID_ACCEPTFAIL = 6,
    STATID_ACCEPT = 7,
    STATID_SENDFAIL = 8,
    STATID_RECVFAIL = 9,
};

// The counter numbers of each socket type, indexed by the positions above
// (-1 where the event cannot happen to that type).
extern const omu_statscounter_t upd4statsindex[10];
extern const omu_statscounter_t upd6statsindex[10];
extern const omu_statscounter_t tcp4statsindex[10];
extern const omu_statscounter_t tcp6statsindex[10];
extern const omu_statscounter_t unixstatsindex[10];
extern const omu_statscounter_t fdwatchstatsindex[10];

// The interest registered with the readiness device for one descriptor.
typedef struct pollinfo {
    unsigned int want_read : 1;   // watched for reading
    unsigned int want_write : 1;  // watched for writing
    unsigned int inset : 1;       // known to the device (added, maybe disarmed)
} pollinfo_t;

struct omu__socket;
typedef struct omu__socket omu__socket_t;

// A listener's re-arm waiting for its delay (watcher thread only).
typedef struct omu__delayedpoke {
    int fd;               // -1 when the entry is free
    uint32_t gen;         // the descriptor's generation when it was asked for
    int64_t due_ms;       // monotonic milliseconds at which to watch again
} omu__delayedpoke_t;

// One control message. `gen` is the descriptor's generation when it was
// sent: a message that outlives its descriptor's owner is dropped.
typedef struct omu__ctlmsg {
    int fd;
    int code;
    uint32_t gen;
} omu__ctlmsg_t;

typedef struct omu__socketmgr {
    omu_socketmgr_t common;         // public head
    omu_mem_t *mctx;                // attached as the last step of creation
    omu_mutex_t lock;               // socklist, the wait for the last socket, the report walk
    omu_mutex_t *fdlock;            // FDLOCK_COUNT descriptor locks
    omu_stats_t *stats;             // attached counter set, or null
    int devpoll_fd;                 // the readiness device (an epoll descriptor)
    int nevents;                    // capacity of events: SOCKET_NEVENTS
    struct epoll_event *events;     // records filled by each wait
    unsigned int maxsocks;          // descriptor slots; every managed descriptor is below
    int pipe_fds[2];                // control pipe: [0] read end (non-blocking), [1] write end
    omu__socket_t **fds;            // owner of each descriptor, or null
    int *fdstate;                   // FD_CLOSED, FD_MANAGED or FD_CLOSE_PENDING
    pollinfo_t *fdpollinfo;         // interest registered per descriptor
    OMU_LIST(omu__socket_t) socklist;  // every socket of the manager, in creation order
    std::atomic<uint32_t> reserved;    // low descriptors kept free of UDP sockets (0: none)
    omu_thread_t watcher;              // the watcher thread
    omu_condition_t shutdown_ok;       // signalled under lock when socklist becomes empty
    std::atomic<int32_t> maxudp;       // largest datagram received (0: no limit)
    // New UDP sockets whose receive buffer is taken to be the default
    // already seen to be large enough, without asking (see opensocket).
    std::atomic<uint32_t> rcvbuf_trusted;
    omu__delayedpoke_t delayed[SOCKET_NDELAYED];  // delayed re-arms (watcher only)
    // Generation of each descriptor slot, raised under the descriptor's
    // lock whenever the slot's descriptor is released. Every readiness
    // record and control message carries the generation it was made
    // under, so one that comes after the release is recognised as stale
    // and never reaches the number's next owner. Read without the lock by
    // the owner itself when it sends a control message.
    std::atomic<uint32_t> *fdgen;
    // The control queue: pokers append to ctlq[ctl_cur] under ctl_lock;
    // the watcher takes the whole half at once and switches ctl_cur. The
    // pipe is written only by the poker that finds ctl_woken clear, so a
    // burst of messages costs the watcher one wake-up.
    omu_mutex_t ctl_lock;
    omu_condition_t ctl_room;       // signalled when the watcher takes a half
    unsigned int ctl_cur;           // the half being filled
    unsigned int ctl_count;         // messages in it
    bool ctl_woken;                 // a wake-up is written and not yet answered
    unsigned int ctl_waiters;       // pokers waiting for room
    omu__ctlmsg_t ctlq[2][SOCKET_CTLQ_SIZE];
} omu__socketmgr_t;

struct omu__socket {
    omu_socket_t common;          // public head
    omu__socketmgr_t *manager;    // the owning manager
    omu__lightlock lock;          // every changing field below
    omu_sockettype_t type;        // udp, tcp, unix or fdwatch
    const omu_statscounter_t *statsindex;  // the type's statistics row, or null
    OMU_LINK(omu__socket_t) link;          // in the manager's socklist
    unsigned int references;      // owners plus one per internal event in flight
    int fd;                       // the descriptor, -1 when none
    int pf;                       // AF_INET, AF_INET6 or AF_UNIX
    char name[16];                // for reports; at most 15 characters
    void *tag;                    // stored with the name
    omu_eventlist_t send_list;    // queued omu_socketevent_t sends, oldest first
    omu_eventlist_t recv_list;    // queued omu_socketevent_t receives, oldest first
    omu_eventlist_t accept_list;  // queued omu_socket_newconnev_t accepts, oldest first
    omu_socket_connev_t *connect_ev;  // the pending connect, or null
    omu_event_t readable_ev;      // internal readable event, never freed
    omu_event_t writable_ev;      // internal writable event, never freed
    omu_sockaddr_t peer_address;  // connect target or accepted peer; wildcard after close
    // The seven state flags. `connected` and `bound` are read without the
    // lock by the UDP paths and by preconditions, hence atomic.
    bool pending_recv;            // a readable internal event is in flight
    bool pending_send;            // a writable internal event (send) is in flight
    bool pending_accept;          // a readable internal event (accept) is in flight
    bool listener;                // listening
    std::atomic<bool> connected;  // connected to peer_address
    bool connecting;              // a connect is pending in connect_ev
    std::atomic<bool> bound;      // bound (or connected, or accepted)
    // A run of accept failures for want of descriptors is under way: its
    // first failure was logged, and the listener is re-armed after a delay.
    bool accept_nofds;
    // The writable internal event is in flight for a connect. With
    // pending_recv/pending_accept (readable_ev) and pending_send
    // (writable_ev) it keeps each embedded event posted at most once.
    bool pending_connect;
    // The end-of-batch internal event (UDP): posted after the completions
    // of a batch of receives to the task they went to; it sends what the
    // handlers queued and reads the next batch. Never freed.
    omu_event_t batch_ev;
    bool pending_batch;           // batch_ev is in flight (holds a reference)
    // Sends made while a batch is delivered are queued for batch_ev instead
    // of being tried one by one. Read without the lock by the send path as
    // a hint, and checked again under the lock.
    std::atomic<bool> holding_sends;
    // Sends in send_list that are already done for their callers
    // (OMU_SOCKIO_HOLD): no datagram is read while one waits, for its
    // region may be the buffer the caller's next receive fills. Changed
    // under the lock; read without it by the receive path, which must not
    // take a datagram before a held send of its own caller has gone.
    std::atomic<unsigned int> heldsends;
    // A UDP socket just opened that has neither sent nor received: its first
    // receive arms the readiness device instead of trying a read first. A
    // query's socket starts its receive before the question goes out, when
    // that read could only come back empty: one system call per question.
    // Anything already queued is reported by the device as soon as it is
    // armed. Cleared by the first send and by the first receive.
    std::atomic<bool> recv_armfirst;
    // The answerer given for the socket (null: none) and its argument,
    // under the lock. `answerable`: bound by omu__socket_bind, and not to
    // the IPv6 wildcard or a multicast group, so that an answer sent
    // without packet information leaves from where the socket's other
    // replies would (see omu_socket_answerer_t). `answer_fn` is the answerer a
    // batched read calls: `answerer` on an answerable socket, else null,
    // kept so that the read tests one field.
    omu_socket_answerer_t answerer;
    void *answerer_arg;
    bool answerable;
    omu_socket_answerer_t answer_fn;
    // Times a worker's run on the UDP socket ended by arming reading, under
    // the lock (the tests read it with omu__socket_readarms).
    unsigned int readarms;
    void *recvcmsgbuf;            // control data of receives
    unsigned int recvcmsgbuflen;  // room for one IPv6 packet-information item
    void *sendcmsgbuf;            // control data of sends
    unsigned int sendcmsgbuflen;  // the same size
    // The storage both point into: part of the object, so that a socket is
    // one allocation (a query's socket is made and freed for every
    // upstream question, and each allocation takes the context's lock).
    alignas(struct cmsghdr) unsigned char cmsgspace[2][CMSG_SPACE(sizeof(struct in6_pktinfo))];
    void *fdwatcharg;             // descriptor-watch sockets: the callback's argument
    omu_sockfdwatch_t fdwatchcb;  // the callback
    int fdwatchflags;             // the flags given at creation
    omu_task_t *fdwatchtask;      // the task the callback runs on
};

#define VALID_MANAGER(m) OMU_SOCKETMGR_VALID(m)
#define VALID_SOCKET(s) OMU_SOCKET_VALID(s)

inline omu__socket_t *omu__socket_impl(omu_socket_t *sock) {
    return reinterpret_cast<omu__socket_t *>(sock);
}
inline omu__socketmgr_t *omu__socketmgr_impl(omu_socketmgr_t *manager) {
    return reinterpret_cast<omu__socketmgr_t *>(manager);
}
inline omu_mutex_t *omu__socket_fdlock(omu__socketmgr_t *manager, int fd) {
    return &manager->fdlock[static_cast<unsigned int>(fd) % FDLOCK_COUNT];
}

// The method tables every published socket and every manager points to.
extern const omu_socketmethods_t omu__socket_methods;
extern const omu_socketmgrmethods_t omu__socketmgr_methods;

// Queues one control message {fd, code} for the watcher, waking it when
// the queue was empty; a failure of the pipe is fatal.
void omu__socket_select_poke(omu__socketmgr_t *manager, int fd, int code);
// Arms one direction (POKE_READ or POKE_WRITE) of fd for sock directly with
// the readiness device, as the watcher would on that control message, but
// without a trip through the pipe. Only while the descriptor still belongs
// to sock; otherwise nothing. The socket's lock must not be held (the
// watcher takes the descriptor's lock before the socket's).
void omu__socket_arm(omu__socketmgr_t *manager, omu__socket_t *sock, int fd, int code);
// Takes fd out of the readiness device while it is watched for nothing
// (and still belongs to sock); the next arming adds it again. A descriptor
// in the set, even disarmed, runs the device's wake-up callback under the
// device's one lock for every datagram in or out, which a socket that is
// busy (and so seldom waits) should not pay. Socket lock not held.
void omu__socket_leave_device(omu__socketmgr_t *manager, omu__socket_t *sock, int fd);
// Releases a descriptor from the table: FD_CLOSED, the slot's generation
// raised and its interest withdrawn at once, then, except for a
// descriptor-watch socket (whose owner keeps the descriptor), closed.
// Counts a close.
void omu__socket_closesocket(omu__socketmgr_t *manager, omu__socket_t *sock, int fd);
// "success" or "unexpected error" (reported).
[[nodiscard]] omu_result_t omu__socket_make_nonblock(int fd);
// Test hook: the times a worker's run on UDP socket s ended by arming
// reading (a read found the socket empty, or answered nothing).
unsigned int omu__socket_readarms(omu_socket_t *s);
// Counts one event; counter must not be -1.
void omu__socket_inc_stats(omu_stats_t *stats, omu_statscounter_t counter);

// "socket %p: %s" or "socket %p %s: %s" (with an address) to omu_lctx;
// formatted only when `level` would be logged. msgcat may be null.
void omu__socket_log(omu__socket_t *sock, const omu_sockaddr_t *address,
                     omu_logcategory_t *category, omu_logmodule_t *module, int level,
                     omu_msgcat_t *msgcat, int msgset, int message, const char *fmt, ...)
    __attribute__((format(printf, 9, 10)));
// "sockmgr %p: %s" to omu_lctx.
void omu__socket_manager_log(omu__socketmgr_t *manager, omu_logcategory_t *category,
                             omu_logmodule_t *module, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A socket object without a descriptor, in no list, with no references and
// no method table. "success", "out of memory", "unexpected error" or a
// mutex-creation failure.
[[nodiscard]] omu_result_t omu__socket_allocate(omu__socketmgr_t *manager, omu_sockettype_t type,
                                                omu__socket_t **socketp);
// Frees an idle object that is in no list; clears *socketp.
void omu__socket_free(omu__socket_t **socketp);
// Destroys a socket whose last reference is gone; no lock may be held.
void omu__socket_destroy(omu__socket_t **socketp);

// Drops the reference that an internal event held, with the socket locked.
// True when it was the last: the socket is then unlocked and destroyed,
// and the caller must not touch it again.
inline bool omu__socket_dropinflight(omu__socket_t *sock) {
    INSIST(sock->references > 0);
    if (--sock->references > 0) return false;
    UNLOCK(&sock->lock);
    omu__socket_destroy(&sock);
    return true;
}

// Enters sock in the table for fd (state FD_MANAGED) under the descriptor's
// lock, then appends it to socklist under the manager's lock.
void omu__socket_manage(omu__socketmgr_t *manager, omu__socket_t *sock, int fd);
// Withdraws both directions of fd from the readiness device at once (the
// descriptor-watch release). Failures are ignored.
void omu__socket_unwatch_all(omu__socketmgr_t *manager, int fd);
// The catalogue text "failed".
const char *omu__socket_failed(void);

// Posts a receive or send completion (socket as sender), unlinking it from
// `list` (the socket's recv_list or send_list, lock held) when it is queued
// and dropping its task reference when it holds one; clears *evp.
void omu__socket_postdone(omu__socket_t *sock, omu_eventlist_t *list, omu_socketevent_t **evp);
// The same for one of several completions posted together: the task is
// queued when `batch` is flushed.
void omu__socket_postdone_batched(omu__socket_t *sock, omu_eventlist_t *list,
                                  omu_socketevent_t **evp, omu_taskreadybatch *batch);

// Ends a send taken off send_list (lock held): a held one leaves the queue
// (a failure was counted and logged when it happened; its event is not
// written but for its link), any other posts its completion as
// omu__socket_postdone does. Clears *evp.
void omu__socket_senddone(omu__socket_t *sock, omu_socketevent_t **evp);
// The same for one of a batch's completions (see omu__socket_postdone_batched).
void omu__socket_senddone_batched(omu__socket_t *sock, omu_socketevent_t **evp,
                                  omu_taskreadybatch *batch);

// The workers the watcher dispatches to.
void omu__socket_internal_recv(omu_task_t *task, omu_event_t *event);
void omu__socket_internal_send(omu_task_t *task, omu_event_t *event);
void omu__socket_internal_accept(omu_task_t *task, omu_event_t *event);
void omu__socket_internal_batchend(omu_task_t *task, omu_event_t *event);
void omu__socket_internal_connect(omu_task_t *task, omu_event_t *event);
// The descriptor-watch workers the watcher dispatches to (defined with the
// descriptor-watch sockets).
void omu__socket_internal_fdwatch_read(omu_task_t *task, omu_event_t *event);
void omu__socket_internal_fdwatch_write(omu_task_t *task, omu_event_t *event);
