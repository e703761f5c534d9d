// Socket connections: creating, re-opening and closing descriptors with the
// options every new socket wants, references, bind, listen, accept,
// connect, cancellation, and the small queries and settings.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>

#include "unix/errno2result.h"
#include "unix/socket_p.h"

namespace {

// Bounds the repeats of an interrupted socket() call: opensocket tests tries++ against 42, so a
// call that keeps returning EINTR is made 43 times at most before the error is handled.
constexpr int SOCKET_RETRIES = 42;
// Used by omu__socket_listen when its caller passes a backlog of zero.
constexpr unsigned int DEFAULT_BACKLOG = 128;
constexpr int UDP_RCVBUF_MIN = 32768;
constexpr uint32_t RCVBUF_TRUST = 255;  // sockets per look at the default

// Tells errors that mean "try again later" from real failures. Zero counts as one too, so a failed
// call that left no error code leads to another attempt and not to a failed request.
bool soft_error(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == 0; }

// The public functions start with this check and conversion from the public handle to the private
// socket, so a bad handle stops at the assertion before a lock or field is used.
omu__socket_t *S(omu_socket_t *s) {
    REQUIRE(VALID_SOCKET(s));
    return omu__socket_impl(s);
}

omu__socketmgr_t *M(omu_socketmgr_t *m) {
    REQUIRE(VALID_MANAGER(m));
    return omu__socketmgr_impl(m);
}

// The attribute lets the compiler check the arguments from the sixth on against the format in the
// fifth.
void sock_log(omu__socket_t *sock, const omu_sockaddr_t *address, int level, int msg,
              const char *fmt, ...) __attribute__((format(printf, 5, 6)));

void sock_log(omu__socket_t *sock, const omu_sockaddr_t *address, int level, int msg,
              const char *fmt, ...) {
    // Tested first so that debug messages cost no formatting when their level is switched off.
    if (!omu_log_wouldlog(omu_lctx, level)) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 2047 characters is cut, and the buffer stays terminated.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format a second time.
    omu__socket_log(sock, address, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, level,
                    omu_msgcat, MSGSET_SOCKET, msg, "%s", buf);
}

// Placement of a new descriptor: UDP descriptors below `reserved` and any
// below SOCKET_LOWFD move up; the step name then says so. Keeps errno of
// a failed move.
int place_fd(omu__socketmgr_t *manager, int fd, bool udp, const char *reserved_step,
             const char *low_step, const char **step) {
    // A failed descriptor passes through with errno untouched. The callers can therefore handle a
    // failed socket() or accept4() and a failed move with the same switch.
    if (fd < 0) return fd;
    uint32_t reserved = manager->reserved.load(std::memory_order_relaxed);
    int newfd;
    // The copies keep the close-on-exec flag the descriptor was made with.
    if (udp && reserved != 0 && unsigned(fd) < reserved) {
        // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above its argument. With
        // reserved at 1000, a UDP descriptor 30 becomes 1000 or the next free number above it,
        // while a TCP descriptor 30 is only held against SOCKET_LOWFD.
        newfd = fcntl(fd, F_DUPFD_CLOEXEC, int(reserved));
        *step = reserved_step;
    } else if (fd < SOCKET_LOWFD) {
        newfd = fcntl(fd, F_DUPFD_CLOEXEC, SOCKET_LOWFD);
        *step = low_step;
    } else {
        // No move was needed, so *step keeps the name the caller put there, such as "socket".
        return fd;
    }
    // The old descriptor is closed whether or not the copy succeeded, so it cannot leak. close()
    // may overwrite errno, hence the copy around it.
    int e = errno;
    (void)close(fd);
    errno = e;
    return newfd;
}

// Opens a descriptor for sock (`opensocket`) into sock->fd.
omu_result_t opensocket(omu__socketmgr_t *manager, omu__socket_t *sock) {
    // On success the descriptor is stored in sock->fd and counted as an open. On failure sock->fd
    // is left as it was, and entering the descriptor in the manager's table is the caller's step.
    int type = 0, protocol = 0;
    switch (sock->type) {
    case omu_sockettype_udp:
        type = SOCK_DGRAM;
        protocol = IPPROTO_UDP;
        break;
    case omu_sockettype_tcp:
        type = SOCK_STREAM;
        protocol = IPPROTO_TCP;
        break;
    case omu_sockettype_unix:
        type = SOCK_STREAM;
        protocol = 0;
        break;
    // Such sockets have no descriptor of their own making; create, open and close all refuse this
    // type beforehand.
    case omu_sockettype_fdwatch: INSIST(0); break;
    }

    // Non-blocking and closed on exec from the start: no fcntl round trips
    // for a socket made for every upstream question.
    type |= SOCK_NONBLOCK | SOCK_CLOEXEC;
    // Set at each opening, not just at creation, so a re-opened socket starts from the same value
    // as a new one.
    sock->recv_armfirst.store(sock->type == omu_sockettype_udp, std::memory_order_relaxed);
    int fd;
    int tries = 0;
    do {
        fd = socket(sock->pf, type, protocol);
    } while (fd < 0 && errno == EINTR && tries++ < SOCKET_RETRIES);

    // Names the step that failed for the messages below; place_fd replaces it when it tries a
    // move.
    const char *err = "socket";
    fd = place_fd(manager, fd, sock->type == omu_sockettype_udp,
                  "omu_socket_create: fcntl/reserved", "omu_socket_create: fcntl", &err);

    // The manager's tables are indexed by descriptor, so a number at or above maxsocks has no
    // slot. With maxsocks at 4096, descriptor 4095 is accepted and 4096 is closed and refused. The
    // test comes after place_fd because a move can raise the number.
    if (fd >= 0 && unsigned(fd) >= manager->maxsocks) {
        (void)close(fd);
        sock_log(sock, nullptr, OMU_LOG_ERROR, MSG_TOOMANYFDS,
                 "socket: file descriptor exceeds limit (%d/%u)", fd, manager->maxsocks);
        return OMU_R_NORESOURCES;
    }
    if (fd < 0) {
        // Saved at once, since formatting and logging may change errno.
        int e = errno;
        char strbuf[OMU_STRERRORSIZE];
        switch (e) {
        case EMFILE:
        case ENFILE:
            omu__strerror(e, strbuf, sizeof(strbuf));
            sock_log(sock, nullptr, OMU_LOG_ERROR, MSG_TOOMANYFDS, "%s: %s", err, strbuf);
            return OMU_R_NORESOURCES;
        // Reported to the caller without a log line, unlike running out of descriptors.
        case ENOBUFS: return OMU_R_NORESOURCES;
        case EPROTONOSUPPORT:
        case EPFNOSUPPORT:
        case EAFNOSUPPORT:
        // These four mean that the system cannot make a socket of this family and protocol. A
        // caller can take the result as "no IPv6 here", for example, and nothing is logged.
        case EINVAL: return OMU_R_FAMILYNOSUPPORT;
        default:
            omu__strerror(e, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("%s() %s: %s", err, omu__socket_failed(), strbuf);
            return OMU_R_UNEXPECTED;
        }
    }

    if (sock->type == omu_sockettype_udp) {
        char strbuf[OMU_STRERRORSIZE];
        if (sock->pf == AF_INET6) {
            if (sock->recvcmsgbuf == nullptr || sock->recvcmsgbuflen == 0)
                UNEXPECTED_ERROR("No buffer available to receive IPv6 destination");
            int on = 1;
            // Asks the kernel to attach the destination address and interface to each received
            // datagram as control data. If that fails the problem is logged and the socket is
            // still used.
            if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) < 0) {
                omu__strerror(errno, strbuf, sizeof(strbuf));
                UNEXPECTED_ERROR("setsockopt(%d, IPV6_RECVPKTINFO) %s: %s", fd,
                                 omu__socket_failed(), strbuf);
            }
#ifdef IPV6_USE_MIN_MTU
            // Where the platform has it; failures do not matter.
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_USE_MIN_MTU, &on, sizeof(on));
#endif
        }
        // The system's default receive buffer is the same for every new
        // socket: once one was seen large enough, the next RCVBUF_TRUST
        // are not asked (a socket per upstream question would otherwise
        // ask every time). Asking again now and then notices a default
        // lowered meanwhile.
        uint32_t trusted = manager->rcvbuf_trusted.load(std::memory_order_relaxed);
        // Takes one unit of trust without a lock. A failed exchange reloads trusted, so the loop
        // ends when this thread has taken a unit or when none is left. After a success trusted
        // still holds the value before the decrement: going from 1 to 0 leaves 1 here, and this
        // socket skips the query below.
        while (trusted != 0 && !manager->rcvbuf_trusted.compare_exchange_weak(
                                   trusted, trusted - 1, std::memory_order_relaxed)) {
        }
        int size = 0;
        socklen_t optlen = sizeof(size);
        // Reached with trusted at 0 when nothing is known yet or the trust is used up. A failed
        // query changes nothing, and the next socket asks again.
        if (trusted == 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &optlen) == 0) {
            if (size >= UDP_RCVBUF_MIN) {
                // The next 255 sockets skip the query, and the one after them asks again.
                manager->rcvbuf_trusted.store(RCVBUF_TRUST, std::memory_order_relaxed);
            } else {
                // A default that is too small never earns trust, so each new socket asks and is
                // raised separately. A failed raise is logged and the socket keeps its smaller
                // buffer.
                size = UDP_RCVBUF_MIN;
                if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == -1) {
                    omu__strerror(errno, strbuf, sizeof(strbuf));
                    UNEXPECTED_ERROR("setsockopt(%d, SO_RCVBUF, %d) %s: %s", fd,
                                     UDP_RCVBUF_MIN, omu__socket_failed(), strbuf);
                }
            }
        }
    }

    // Written last, once no failure can follow, so a socket never holds a descriptor that this
    // function has closed.
    sock->fd = fd;
    omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_OPEN]);
    return OMU_R_SUCCESS;
}

// Enters a created or re-opened socket's descriptor in the table.
void enter_table(omu__socketmgr_t *manager, omu__socket_t *sock, int fd) {
    // The table entry for a descriptor is guarded by the lock chosen from its number, not by the
    // socket's lock.
    omu_lockguard guard(omu__socket_fdlock(manager, fd));
    manager->fds[fd] = sock;
    manager->fdstate[fd] = FD_MANAGED;
    // Descriptor numbers are reused by the system. A want flag still set here would be left over
    // from an earlier socket with the same number and would be taken for this one's.
    INSIST(!manager->fdpollinfo[fd].want_read);
    INSIST(!manager->fdpollinfo[fd].want_write);
}

// Turns the expected connect failures into results. For other codes *mapped becomes false, and the
// callers then log the address and the code. ETIMEDOUT is among those;
// omu__socket_internal_connect gives it a result of its own.
omu_result_t map_connect_errno(int e, bool *mapped) {
    *mapped = true;
    switch (e) {
    case EACCES: return OMU_R_NOPERM;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return OMU_R_ADDRNOTAVAIL;
    case ECONNREFUSED: return OMU_R_CONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
    // A connect refused by local policy, such as a packet filter, is reported like a host that
    // cannot be reached.
    case EPERM: return OMU_R_HOSTUNREACH;
    case ENETUNREACH: return OMU_R_NETUNREACH;
    case ENOBUFS: return OMU_R_NORESOURCES;
    case EPIPE: return OMU_R_NOTCONNECTED;
    case ECONNRESET: return OMU_R_CONNECTIONRESET;
    default: *mapped = false; return OMU_R_UNEXPECTED;
    }
}

// Posts a new-connection or connect event to its requesting task, with the
// socket as sender, dropping the task reference the request held.
void post_and_detach(omu__socket_t *sock, omu_event_t *ev) {
    // While a request waits, ev_sender holds the requesting task with a reference, which is also
    // how cancel finds a task's requests. The task must be read out before the field is
    // overwritten with the socket.
    omu_task_t *task = static_cast<omu_task_t *>(ev->ev_sender);
    ev->ev_sender = sock;
    omu__task_sendanddetach(&task, &ev);
}

// The buffer size one direction of fd reports, or -1.
int reported_size(int fd, int option) {
    int size = 0;
    socklen_t len = sizeof(size);
    // On Linux the kernel doubles a requested size for its own bookkeeping and reports the doubled
    // value, so a request for 100000 bytes can read back as 200000.
    if (getsockopt(fd, SOL_SOCKET, option, &size, &len) < 0) return -1;
    return size;
}

// Grows one direction of fd towards OMU_SOCKET_SERVER_BUFSIZE. The forcing
// option passes the system limit when the process is privileged; otherwise
// the plain option is capped at that limit, and the kernel then keeps the
// largest size it allows. Either way what the socket reports afterwards is
// the outcome: failures here only leave a smaller buffer.
void grow_one(int fd, int option, int force_option) {
    int want = int(OMU_SOCKET_SERVER_BUFSIZE);
    // A buffer that is already large enough is left alone, which saves the setting calls and keeps
    // a larger system default.
    if (reported_size(fd, option) >= want) return;
    // Success of the call alone is not enough to stop here: the size is read back, and the plain
    // option is still tried if it fell short.
    if (setsockopt(fd, SOL_SOCKET, force_option, &want, sizeof(want)) == 0 &&
        reported_size(fd, option) >= want)
        return;
    (void)setsockopt(fd, SOL_SOCKET, option, &want, sizeof(want));
}

// The two directions are independent: failing to grow one does not stop the other from being
// tried.
void grow_buffers(int fd) {
    grow_one(fd, SO_RCVBUF, SO_RCVBUFFORCE);
    grow_one(fd, SO_SNDBUF, SO_SNDBUFFORCE);
}

}  // namespace

// ---- Creation, re-opening, closing ----

omu_result_t omu__socket_create(omu_socketmgr_t *m, int pf, omu_sockettype_t type,
                                omu_socket_t **socketp) {
    omu__socketmgr_t *manager = M(m);
    // The target must be empty, since overwriting a pointer would lose the reference it stands
    // for.
    REQUIRE(socketp != nullptr && *socketp == nullptr);
    REQUIRE(type != omu_sockettype_fdwatch);

    omu__socket_t *sock = nullptr;
    omu_result_t result = omu__socket_allocate(manager, type, &sock);
    if (result != OMU_R_SUCCESS) return result;

    // Picks the counter table before opensocket runs, because a successful opening is counted
    // through it, and so is the failure below. For UDP and TCP, a family other than AF_INET is
    // counted as IPv6.
    switch (type) {
    case omu_sockettype_udp: sock->statsindex = pf == AF_INET ? upd4statsindex : upd6statsindex; break;
    case omu_sockettype_tcp: sock->statsindex = pf == AF_INET ? tcp4statsindex : tcp6statsindex; break;
    case omu_sockettype_unix: sock->statsindex = unixstatsindex; break;
    default: INSIST(0);
    }
    sock->pf = pf;

    result = opensocket(manager, sock);
    if (result != OMU_R_SUCCESS) {
        omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_OPENFAIL]);
        // At this point the socket is in neither the table nor the manager's list, so it is freed
        // directly without the steps for destroying a live one.
        omu__socket_free(&sock);
        return result;
    }

    sock->common.methods = &omu__socket_methods;
    // The single reference belongs to the caller, who gives it back with omu__socket_detach.
    sock->references = 1;
    *socketp = &sock->common;

    enter_table(manager, sock, sock->fd);
    {
        // Taken after enter_table has released the descriptor's lock, so the two locks are not
        // nested here.
        omu_lockguard guard(&manager->lock);
        OMU_LIST_APPEND(manager->socklist, sock, link);
    }
    sock_log(sock, nullptr, OMU_LOG_DEBUG(20), MSG_CREATED, "created");
    return OMU_R_SUCCESS;
}

// Gives a socket emptied by omu__socket_close a new descriptor. Type, family, counter table and
// place in the manager's list all survived the close, so only the descriptor and its table entry
// are made anew.
omu_result_t omu__socket_open(omu_socket_t *s) {
    omu__socket_t *sock = S(s);
    omu__socketmgr_t *manager = sock->manager;

    LOCK(&sock->lock);
    // With one reference the caller is the sole owner, so no other holder can be using the socket
    // while its descriptor changes.
    REQUIRE(sock->references == 1);
    REQUIRE(sock->type != omu_sockettype_fdwatch);
    UNLOCK(&sock->lock);
    // The fd lock is not taken under the socket's lock.
    REQUIRE(sock->fd == -1);

    LOCK(&sock->lock);
    omu_result_t result = opensocket(manager, sock);
    // Copied under the lock, because the table entry is made after the lock is released.
    int fd = sock->fd;
    // Keeps the rule that a socket without a descriptor holds -1, which the check above demands if
    // opening is tried again.
    if (result != OMU_R_SUCCESS) sock->fd = -1;
    UNLOCK(&sock->lock);
    if (result != OMU_R_SUCCESS) return result;

    enter_table(manager, sock, fd);
    return OMU_R_SUCCESS;
}

// Gives up the descriptor but keeps the object and its reference, so that omu__socket_open can use
// it again. The caller must hold the only reference and have let all requests finish or cancelled
// them first.
omu_result_t omu__socket_close(omu_socket_t *s) {
    omu__socket_t *sock = S(s);
    omu__socketmgr_t *manager = sock->manager;

    LOCK(&sock->lock);
    REQUIRE(sock->references == 1);
    REQUIRE(sock->type != omu_sockettype_fdwatch);
    REQUIRE(sock->fd >= 0 && unsigned(sock->fd) < manager->maxsocks);
    // Nothing may be waiting or under way: an event still queued would refer to a descriptor that
    // is about to go, and its number may soon belong to another socket.
    INSIST(!sock->connecting);
    INSIST(!sock->pending_recv);
    INSIST(!sock->pending_send);
    INSIST(!sock->pending_accept);
    INSIST(!sock->pending_connect);
    INSIST(OMU_LIST_EMPTY(sock->recv_list));
    INSIST(OMU_LIST_EMPTY(sock->send_list));
    INSIST(OMU_LIST_EMPTY(sock->accept_list));
    INSIST(sock->connect_ev == nullptr);

    int fd = sock->fd;
    // Cleared under the lock, so that whoever takes the lock next finds no descriptor. The local
    // copy is what gets closed.
    sock->fd = -1;
    memset(sock->name, 0, sizeof(sock->name));
    sock->tag = nullptr;
    sock->listener = false;
    sock->connected = false;
    sock->connecting = false;
    sock->bound = false;
    // The binding is gone, so the answerer in use is dropped. The configured one in sock->answerer
    // stays, and the next bind decides again whether it applies.
    sock->answerable = false;
    sock->answer_fn = nullptr;
    sock->accept_nofds = false;
    omu_sockaddr_any(&sock->peer_address);
    UNLOCK(&sock->lock);

    // Called after the unlock, in line with the rule that a descriptor's lock is not taken under
    // the socket's lock.
    omu__socket_closesocket(manager, sock, fd);
    return OMU_R_SUCCESS;
}

// ---- References ----

void omu__socket_attach(omu_socket_t *s, omu_socket_t **socketp) {
    omu__socket_t *sock = S(s);
    REQUIRE(socketp != nullptr && *socketp == nullptr);
    LOCK(&sock->lock);
    // The caller must already hold a reference; that is what keeps the socket alive until the
    // count has gone up.
    sock->references++;
    UNLOCK(&sock->lock);
    *socketp = s;
}

void omu__socket_detach(omu_socket_t **socketp) {
    REQUIRE(socketp != nullptr);
    omu__socket_t *sock = S(*socketp);
    LOCK(&sock->lock);
    REQUIRE(sock->references > 0);
    sock->references--;
    // Decided under the lock, so when two threads drop the last two references, from 2 to 1 to 0,
    // just one of them sees zero and destroys the socket.
    bool kill = sock->references == 0;
    UNLOCK(&sock->lock);
    // Must follow the unlock, since the lock is part of the object being destroyed.
    if (kill) omu__socket_destroy(&sock);
    *socketp = nullptr;
}

// ---- Bind and listen ----

omu_result_t omu__socket_bind(omu_socket_t *s, const omu_sockaddr_t *sockaddr,
                              unsigned int options) {
    omu__socket_t *sock = S(s);
    REQUIRE(sockaddr != nullptr);

    LOCK(&sock->lock);
    // A socket is bound once per descriptor; omu__socket_close resets the flag. A successful
    // connect sets it too, so binding has to come before connecting.
    INSIST(!sock->bound);

    // Caught before any option is set, so a wrong family leaves the socket untouched.
    if (sockaddr->type.sa.sa_family != sock->pf) {
        UNLOCK(&sock->lock);
        return OMU_R_FAMILYMISMATCH;
    }

    // Both reuse options apply to a specific port. With port 0 the kernel picks a free one, and
    // there is nothing to share. They have to be set before bind() to have an effect on it, and a
    // failure is logged while the bind is still tried.
    if (sock->pf != AF_UNIX && (options & OMU_SOCKET_BIND_REUSE) != 0 &&
        omu_sockaddr_getport(sockaddr) != 0) {
        int on = 1;
        if (setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
            UNEXPECTED_ERROR("setsockopt(%d) %s", sock->fd, omu__socket_failed());
    }

    if (sock->pf != AF_UNIX && (options & OMU_SOCKET_BIND_REUSEPORT) != 0 &&
        omu_sockaddr_getport(sockaddr) != 0) {
        int on = 1;
        // Lets several sockets bind the same address and port, with the kernel spreading incoming
        // traffic over them.
        if (setsockopt(sock->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0)
            UNEXPECTED_ERROR("setsockopt(%d) %s", sock->fd, omu__socket_failed());
    }

    if (bind(sock->fd, &sockaddr->type.sa, sockaddr->length) < 0) {
        // Saved before the counter and the unlock, either of which could change errno.
        int e = errno;
        omu__socket_inc_stats(sock->manager->stats, sock->statsindex[STATID_BINDFAIL]);
        UNLOCK(&sock->lock);
        switch (e) {
        case EACCES: return OMU_R_NOPERM;
        case EADDRNOTAVAIL: return OMU_R_ADDRNOTAVAIL;
        case EADDRINUSE: return OMU_R_ADDRINUSE;
        // bind() gives EINVAL for a socket that already has an address.
        case EINVAL: return OMU_R_BOUND;
        default: {
            char strbuf[OMU_STRERRORSIZE];
            omu__strerror(e, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("bind: %s", strbuf);
            return OMU_R_UNEXPECTED;
        }
        }
    }

    // A datagram socket bound the way a server binds its listening sockets
    // (a specific port, shared or reused) answers others: the default
    // buffers (a few hundred KiB) overflow in a burst and the kernel drops
    // what does not fit, so they grow (best effort) once bound. A client's
    // socket on a random port keeps the defaults and the calls.
    if (sock->type == omu_sockettype_udp && omu_sockaddr_getport(sockaddr) != 0 &&
        (options & (OMU_SOCKET_BIND_REUSE | OMU_SOCKET_BIND_REUSEPORT)) != 0)
        grow_buffers(sock->fd);

    // An IPv6 wildcard socket replies from each datagram's destination,
    // which its packet information gives, and a multicast-bound one takes
    // datagrams for the group: an answer made where a datagram is read goes
    // out without packet information, so only other sockets may answer
    // there. (An IPv4 wildcard socket's replies never carry a source
    // address either.)
    if (sock->type == omu_sockettype_udp) {
        // The family test comes first because the sin6 member has a meaning only for an IPv6
        // address.
        bool any6 = sock->pf == AF_INET6 &&
                    IN6_IS_ADDR_UNSPECIFIED(&sockaddr->type.sin6.sin6_addr);
        // A specific IPv4 or IPv6 address and the IPv4 wildcard are answerable; the IPv6 wildcard
        // and a multicast address are not.
        sock->answerable = (sock->pf == AF_INET || sock->pf == AF_INET6) && !any6 &&
                           !omu_sockaddr_ismulticast(sockaddr);
        // An answerer set before the bind takes effect here. One set later is checked against
        // answerable in omu__socket_setanswerer, so the order of the two calls does not matter.
        sock->answer_fn = sock->answerable ? sock->answerer : nullptr;
    }
    sock_log(sock, sockaddr, OMU_LOG_DEBUG(90), MSG_BOUND, "bound");
    // Set only after a successful bind(); listen and getsockname depend on it.
    sock->bound = true;
    UNLOCK(&sock->lock);
    return OMU_R_SUCCESS;
}

omu_result_t omu__socket_filter(omu_socket_t *s, const char *filter) {
    (void)S(s);
    (void)filter;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t omu__socket_listen(omu_socket_t *s, unsigned int backlog) {
    omu__socket_t *sock = S(s);
    LOCK(&sock->lock);
    // Needs a bound stream socket that is not listening yet. Breaking this is a caller's mistake
    // and stops the program, whereas a refusal by the system below is returned as a result.
    REQUIRE(!sock->listener);
    REQUIRE(sock->bound);
    REQUIRE(sock->type == omu_sockettype_tcp || sock->type == omu_sockettype_unix);

    if (backlog == 0) backlog = DEFAULT_BACKLOG;
    if (listen(sock->fd, int(backlog)) < 0) {
        int e = errno;
        UNLOCK(&sock->lock);
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(e, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("listen: %s", strbuf);
        return OMU_R_UNEXPECTED;
    }
    // Lets omu__socket_accept through, which requires this flag.
    sock->listener = true;
    UNLOCK(&sock->lock);
    return OMU_R_SUCCESS;
}

// ---- Accept ----

omu_result_t omu__socket_accept(omu_socket_t *s, omu_task_t *task, omu_taskaction_t action,
                                void *arg) {
    omu__socket_t *sock = S(s);
    omu__socketmgr_t *manager = sock->manager;
    REQUIRE(VALID_MANAGER(&manager->common));
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);

    LOCK(&sock->lock);
    REQUIRE(sock->listener);

    // The event is both the queued request and the later answer. It is cut to the size of a
    // new-connection event, whose common part links into accept_list.
    omu_socket_newconnev_t *dev = reinterpret_cast<omu_socket_newconnev_t *>(omu_event_allocate(
        manager->mctx, task, OMU_SOCKEVT_NEW_CONN, action, arg, sizeof(omu_socket_newconnev_t)));
    if (dev == nullptr) {
        UNLOCK(&sock->lock);
        return OMU_R_NOMEMORY;
    }
    dev->newsocket = nullptr;
    // Stands until the request is settled by omu__socket_internal_accept or by a cancel.
    dev->result = OMU_R_UNEXPECTED;
    memset(&dev->address, 0, sizeof(dev->address));
    OMU_LINK_INIT(&dev->address, link);

    omu__socket_t *nsock = nullptr;
    // The socket for the future connection is made now, so that lack of memory is reported to this
    // caller and not met later with a connection already accepted.
    omu_result_t result = omu__socket_allocate(manager, sock->type, &nsock);
    if (result != OMU_R_SUCCESS) {
        omu_event_t *ev = &dev->common;
        omu_event_free(&ev);
        UNLOCK(&sock->lock);
        return result;
    }

    omu_task_t *ntask = nullptr;
    // The queued request keeps the task alive. post_and_detach gives this reference up when the
    // event is sent.
    omu__task_attach(task, &ntask);
    dev->common.ev_sender = ntask;
    // This reference travels with the event: whoever receives a successful one owns the new
    // socket.
    nsock->references = 1;
    nsock->statsindex = sock->statsindex;
    nsock->common.methods = &omu__socket_methods;
    dev->newsocket = &nsock->common;

    // Looked at before the append. The first waiting request arms reading, and later ones rely on
    // that: with three queued, the first pokes, and the handler pokes again after serving each one
    // while others remain.
    bool do_poke = OMU_LIST_EMPTY(sock->accept_list);
    OMU_LIST_APPEND(sock->accept_list, &dev->common, ev_link);
    if (do_poke) omu__socket_select_poke(manager, sock->fd, POKE_READ);

    UNLOCK(&sock->lock);
    return OMU_R_SUCCESS;
}

// Runs when a listener is reported readable and settles at most one request, the oldest. Soft
// failures leave that request queued with its prepared socket and arm reading again; success and
// unexpected errors finish it with an event.
void omu__socket_internal_accept(omu_task_t *me, omu_event_t *ev) {
    (void)me;
    INSIST(ev->ev_type == OMU_SOCKEVT_INT_READABLE);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(VALID_SOCKET(&sock->common));
    omu__socketmgr_t *manager = sock->manager;

    LOCK(&sock->lock);
    sock_log(sock, nullptr, OMU_LOG_DEBUG(90), MSG_ACCEPTLOCK,
             "internal_accept called, locked socket");
    INSIST(VALID_MANAGER(&manager->common));
    INSIST(sock->listener);
    INSIST(sock->pending_accept);
    sock->pending_accept = false;

    // On true the handler returns without unlocking and must not touch the socket or its lock any
    // more.
    if (omu__socket_dropinflight(sock)) return;

    omu_event_t *head = OMU_LIST_HEAD(sock->accept_list);
    // The requests may have been cancelled between the readable report and this event. Reading is
    // not armed again, because the next accept call does that when it finds the list empty.
    if (head == nullptr) {
        UNLOCK(&sock->lock);
        return;
    }
    omu_socket_newconnev_t *dev = reinterpret_cast<omu_socket_newconnev_t *>(head);
    omu__socket_t *nsock = omu__socket_impl(dev->newsocket);

    memset(&nsock->peer_address.type, 0, sizeof(nsock->peer_address.type));
    // Goes in as the room available and comes back as the length of the peer's address, which is
    // checked below.
    socklen_t addrlen = sizeof(nsock->peer_address.type);
    // Non-blocking and close-on-exec from the accept itself: no fcntl round
    // trips per connection (a copy made by place_fd shares the status flag).
    int fd = accept4(sock->fd, &nsock->peer_address.type.sa, &addrlen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    const char *err = "accept";
    // The reserved range concerns UDP only, so the step name for it can be null here.
    fd = place_fd(manager, fd, false, nullptr, "accept/fcntl", &err);

    omu_result_t result = OMU_R_SUCCESS;
    bool later = false;
    if (fd < 0) {
        // Either accept4() or the move in place_fd may have failed; place_fd keeps the errno of
        // whichever it was.
        int e = errno;
        if (soft_error(e)) goto soft;
        switch (e) {
        case ENFILE:
        case EMFILE:
            // Out of descriptors: the waiting connection would be reported
            // again at once, so the listener is re-armed after a delay, and
            // only the first failure of such a run is logged.
            if (!sock->accept_nofds) {
                sock_log(sock, nullptr, OMU_LOG_ERROR, MSG_TOOMANYFDS,
                         "%s: too many open file descriptors", err);
                sock->accept_nofds = true;
            }
            later = true;
            goto soft;
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case ECONNABORTED:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case ECONNREFUSED:
        case EPROTO:
#ifdef ENONET
        case ENONET:
#endif
            // The connection went away before it was taken, or the system is short of something
            // for the moment. The request is not to blame and waits for the next connection.
            goto soft;
        default: {
            char strbuf[OMU_STRERRORSIZE];
            omu__strerror(e, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("internal_accept: %s() %s: %s", err, omu__socket_failed(), strbuf);
            result = OMU_R_UNEXPECTED;
            // The code below tells the outcomes apart by comparing with -1.
            fd = -1;
            break;
        }
        }
    } else {
        // An accepted connection ends a run without descriptors, so the next shortage is logged
        // again.
        sock->accept_nofds = false;
        if (addrlen == 0) {
            UNEXPECTED_ERROR("internal_accept(): accept() failed to return remote address");
            (void)close(fd);
            goto soft;
        } else if (nsock->peer_address.type.sa.sa_family != sock->pf) {
            UNEXPECTED_ERROR("internal_accept(): accept() returned peer address family %u "
                             "(expected %u)",
                             unsigned(nsock->peer_address.type.sa.sa_family), unsigned(sock->pf));
            (void)close(fd);
            goto soft;
        } else if (unsigned(fd) >= manager->maxsocks) {
            // As in opensocket, a descriptor beyond the table cannot be managed. The connection is
            // closed, and the request stays queued for another one.
            sock_log(sock, nullptr, OMU_LOG_ERROR, MSG_TOOMANYFDS,
                     "accept: file descriptor exceeds limit (%d/%u)", fd, manager->maxsocks);
            (void)close(fd);
            goto soft;
        }
        nsock->peer_address.length = addrlen;
        nsock->pf = sock->pf;
    }

    // From here the request is settled and belongs to this call alone, so the rest can be done
    // without the listener's lock.
    OMU_LIST_UNLINK(sock->accept_list, &dev->common, ev_link);
    if (!OMU_LIST_EMPTY(sock->accept_list)) omu__socket_select_poke(manager, sock->fd, POKE_READ);
    UNLOCK(&sock->lock);

    if (fd != -1) {
        {
            omu_lockguard guard(omu__socket_fdlock(manager, fd));
            manager->fds[fd] = nsock;
            manager->fdstate[fd] = FD_MANAGED;
        }
        {
            omu_lockguard guard(&manager->lock);
            OMU_LIST_APPEND(manager->socklist, nsock, link);
            // The new socket must be complete before its event is posted, because the receiver may
            // use or detach it at once.
            nsock->fd = fd;
            nsock->bound = true;
            nsock->connected = true;
            dev->address = nsock->peer_address;
        }
        sock_log(sock, &nsock->peer_address, OMU_LOG_DEBUG(20), MSG_ACCEPTEDCXN,
                 "accepted connection, new socket %p", static_cast<void *>(nsock));
        omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_ACCEPT]);
    } else {
        omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_ACCEPTFAIL]);
        // The socket was prepared with one reference for the receiver. No receiver will get it, so
        // the count goes to zero before it is freed, as cancel does too.
        nsock->references--;
        omu__socket_free(&nsock);
        dev->newsocket = nullptr;
    }

    dev->result = result;
    // Comes last: after this the event belongs to the receiving task.
    post_and_detach(sock, &dev->common);
    return;

soft:
    // After running out of descriptors the delayed poke avoids a busy loop over a connection that
    // stays readable. All soft outcomes count as accept failures, even a plain EAGAIN.
    omu__socket_select_poke(manager, sock->fd, later ? POKE_READLATER : POKE_READ);
    UNLOCK(&sock->lock);
    omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_ACCEPTFAIL]);
}

// ---- Connect ----

omu_result_t omu__socket_connect(omu_socket_t *s, const omu_sockaddr_t *addr, omu_task_t *task,
                                 omu_taskaction_t action, void *arg) {
    omu__socket_t *sock = S(s);
    REQUIRE(addr != nullptr);
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);
    omu__socketmgr_t *manager = sock->manager;
    REQUIRE(VALID_MANAGER(&manager->common));

    // Refused before an event exists, so no event follows this result.
    if (omu_sockaddr_ismulticast(addr)) return OMU_R_MULTICAST;

    LOCK(&sock->lock);
    REQUIRE(!sock->connecting);

    // Allocated before connect(), so that once a connection is started there is always an event to
    // report it with.
    omu_socket_connev_t *dev = reinterpret_cast<omu_socket_connev_t *>(omu_event_allocate(
        manager->mctx, sock, OMU_SOCKEVT_CONNECTED, action, arg, sizeof(omu_socket_connev_t)));
    if (dev == nullptr) {
        UNLOCK(&sock->lock);
        return OMU_R_NOMEMORY;
    }
    dev->result = OMU_R_UNEXPECTED;

    // Stored before the outcome is known: omu__socket_getpeername returns this copy, and a later
    // failure message names it.
    sock->peer_address = *addr;
    if (connect(sock->fd, &addr->type.sa, addr->length) < 0) {
        int e = errno;
        // For a datagram socket connect() only sets the peer, so EINPROGRESS is treated as success
        // and falls through to the connected case.
        if (!(e == EINPROGRESS && sock->type == omu_sockettype_udp)) {
            if (soft_error(e) || e == EINPROGRESS) {
                omu_task_t *ntask = nullptr;
                // Held for the time of waiting, as in omu__socket_accept. The paths that send the
                // event straight away use the caller's task and take no reference.
                omu__task_attach(task, &ntask);
                dev->common.ev_sender = ntask;
                sock->connecting = true;
                // Tested before connect_ev is set. The lock is held throughout, so a writable
                // report arriving at once cannot find the request half stored.
                if (sock->connect_ev == nullptr)
                    omu__socket_select_poke(manager, sock->fd, POKE_WRITE);
                sock->connect_ev = dev;
                UNLOCK(&sock->lock);
                return OMU_R_SUCCESS;
            }
            bool mapped;
            omu_result_t result = map_connect_errno(e, &mapped);
            sock->connected = false;
            if (mapped) {
                dev->result = result;
                omu_event_t *ev = &dev->common;
                // An expected failure reaches the caller through the event, and the function
                // itself returns success. Success here means that an event will come, not that the
                // connection stands.
                omu__task_send(task, &ev);
                UNLOCK(&sock->lock);
                omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CONNECTFAIL]);
                return OMU_R_SUCCESS;
            }
            char addrbuf[OMU_SOCKADDR_TEXTSIZE];
            char strbuf[OMU_STRERRORSIZE];
            omu_sockaddr_format(addr, addrbuf, sizeof(addrbuf));
            omu__strerror(e, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("connect(%s) %d/%s", addrbuf, e, strbuf);
            UNLOCK(&sock->lock);
            omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CONNECTFAIL]);
            omu_event_t *ev = &dev->common;
            // The error is returned directly, so the event is dropped and the action is never
            // called.
            omu_event_free(&ev);
            return OMU_R_UNEXPECTED;
        }
    }

    sock->connected = true;
    // connect() gives an unbound socket a local address, so getsockname may be used from now on.
    sock->bound = true;
    dev->result = OMU_R_SUCCESS;
    omu_event_t *ev = &dev->common;
    omu__task_send(task, &ev);
    UNLOCK(&sock->lock);
    omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CONNECT]);
    return OMU_R_SUCCESS;
}

// Connecting a datagram socket sends nothing and has its outcome at once, so this variant needs
// neither task nor event and returns the result itself.
omu_result_t omu__socket_connectnow(omu_socket_t *s, const omu_sockaddr_t *addr) {
    omu__socket_t *sock = S(s);
    REQUIRE(addr != nullptr);
    REQUIRE(sock->type == omu_sockettype_udp);
    omu__socketmgr_t *manager = sock->manager;
    REQUIRE(VALID_MANAGER(&manager->common));

    if (omu_sockaddr_ismulticast(addr)) return OMU_R_MULTICAST;

    LOCK(&sock->lock);
    REQUIRE(!sock->connecting);
    sock->peer_address = *addr;
    omu_result_t result = OMU_R_SUCCESS;
    // EINPROGRESS counts as connected, the same way omu__socket_connect treats it for UDP.
    if (connect(sock->fd, &addr->type.sa, addr->length) < 0 && errno != EINPROGRESS) {
        int e = errno;
        bool mapped;
        result = map_connect_errno(e, &mapped);
        sock->connected = false;
        if (!mapped) {
            char addrbuf[OMU_SOCKADDR_TEXTSIZE];
            char strbuf[OMU_STRERRORSIZE];
            omu_sockaddr_format(addr, addrbuf, sizeof(addrbuf));
            omu__strerror(e, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("connect(%s) %d/%s", addrbuf, e, strbuf);
        }
    } else {
        sock->connected = true;
        sock->bound = true;
    }
    UNLOCK(&sock->lock);
    omu__socket_inc_stats(manager->stats,
                          sock->statsindex[result == OMU_R_SUCCESS ? STATID_CONNECT
                                                                   : STATID_CONNECTFAIL]);
    return result;
}

// Runs when a socket with a connect under way is reported writable, reads the outcome from the
// kernel, and then finishes the request or waits for another report.
void omu__socket_internal_connect(omu_task_t *me, omu_event_t *ev) {
    (void)me;
    INSIST(ev->ev_type == OMU_SOCKEVT_INT_WRITABLE);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(VALID_SOCKET(&sock->common));
    omu__socketmgr_t *manager = sock->manager;

    LOCK(&sock->lock);
    INSIST(sock->pending_connect);
    sock->pending_connect = false;
    if (omu__socket_dropinflight(sock)) return;

    omu_socket_connev_t *dev = sock->connect_ev;
    // The connect was cancelled after its writable report had been sent on.
    if (dev == nullptr) {
        INSIST(!sock->connecting);
        // A send queued meanwhile waits for the same writable report.
        if (!OMU_LIST_EMPTY(sock->send_list)) omu__socket_select_poke(manager, sock->fd, POKE_WRITE);
        UNLOCK(&sock->lock);
        return;
    }
    INSIST(sock->connecting);
    sock->connecting = false;

    int cc = 0;
    socklen_t optlen = sizeof(cc);
    // SO_ERROR gives the outcome of the background connect and clears it, so it can be read just
    // once. If the query itself fails, its own error serves as the outcome.
    if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &cc, &optlen) < 0) cc = errno;

    omu_result_t result;
    if (cc == 0) {
        omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CONNECT]);
        result = OMU_R_SUCCESS;
        sock->connected = true;
        sock->bound = true;
    } else if (soft_error(cc) || cc == EINPROGRESS) {
        // Still not decided: the flag cleared above is set again, connect_ev stays in place, and
        // another writable report is asked for.
        sock->connecting = true;
        omu__socket_select_poke(manager, sock->fd, POKE_WRITE);
        UNLOCK(&sock->lock);
        return;
    } else {
        omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CONNECTFAIL]);
        bool mapped;
        result = map_connect_errno(cc, &mapped);
        // Known only here: a connect that ran in the background can end in a timeout, which is an
        // ordinary outcome and is not logged.
        if (!mapped && cc == ETIMEDOUT) {
            result = OMU_R_TIMEDOUT;
        } else if (!mapped) {
            char addrbuf[OMU_SOCKADDR_TEXTSIZE];
            char strbuf[OMU_STRERRORSIZE];
            omu_sockaddr_format(&sock->peer_address, addrbuf, sizeof(addrbuf));
            omu__strerror(cc, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("internal_connect: connect(%s) %s", addrbuf, strbuf);
            result = OMU_R_UNEXPECTED;
        }
    }

    sock->connect_ev = nullptr;
    // Sends queued while connecting were not dispatched: the writable
    // report went to the connect.
    if (!OMU_LIST_EMPTY(sock->send_list)) omu__socket_select_poke(manager, sock->fd, POKE_WRITE);
    UNLOCK(&sock->lock);
    // The event is no longer reachable through the socket, so it can be filled in and posted after
    // the unlock.
    dev->result = result;
    post_and_detach(sock, &dev->common);
}

// ---- Cancel ----

void omu__socket_cancel(omu_socket_t *s, omu_task_t *task, unsigned int how) {
    omu__socket_t *sock = S(s);
    // The argument is a set of flags for the kinds of request to cancel. A null task matches the
    // requests of every task. Cancelled requests are not dropped silently: their events are still
    // delivered.
    if (how == 0) return;

    LOCK(&sock->lock);
    if ((how & OMU_SOCKET_CANCEL_RECV) != 0) {
        omu_event_t *ev = OMU_LIST_HEAD(sock->recv_list);
        while (ev != nullptr) {
            // Read before the event is finished, since finishing hands it over and its link can no
            // longer be followed.
            omu_event_t *next = OMU_LIST_NEXT(ev, ev_link);
            if (task == nullptr || ev->ev_sender == task) {
                omu_socketevent_t *dev = reinterpret_cast<omu_socketevent_t *>(ev);
                dev->result = OMU_R_CANCELED;
                omu__socket_postdone(sock, &sock->recv_list, &dev);
            }
            ev = next;
        }
    }
    if ((how & OMU_SOCKET_CANCEL_SEND) != 0) {
        // Noted before the loop, so that reading is armed again only when this cancel removed the
        // last held send, and not when there was none to begin with.
        bool held = sock->heldsends.load(std::memory_order_relaxed) != 0;
        omu_event_t *ev = OMU_LIST_HEAD(sock->send_list);
        while (ev != nullptr) {
            omu_event_t *next = OMU_LIST_NEXT(ev, ev_link);
            if (task == nullptr || ev->ev_sender == task) {
                omu_socketevent_t *dev = reinterpret_cast<omu_socketevent_t *>(ev);
                // A held send is done for its caller: its event keeps the
                // result the caller was given.
                if ((dev->attributes & SOCKEVT_HELD) == 0) dev->result = OMU_R_CANCELED;
                omu__socket_senddone(sock, &dev);
            }
            ev = next;
        }
        // Reading waited for the held sends; with the last of them gone
        // and no batch or readable event to read, it is armed again.
        if (held && sock->heldsends.load(std::memory_order_relaxed) == 0 &&
            !OMU_LIST_EMPTY(sock->recv_list) && !sock->pending_recv && !sock->pending_batch &&
            sock->fd >= 0)
            omu__socket_select_poke(sock->manager, sock->fd, POKE_READ);
    }
    if ((how & OMU_SOCKET_CANCEL_ACCEPT) != 0) {
        omu_event_t *ev = OMU_LIST_HEAD(sock->accept_list);
        while (ev != nullptr) {
            omu_event_t *next = OMU_LIST_NEXT(ev, ev_link);
            if (task == nullptr || ev->ev_sender == task) {
                omu_socket_newconnev_t *dev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
                OMU_LIST_UNLINK(sock->accept_list, ev, ev_link);
                omu__socket_t *nsock = omu__socket_impl(dev->newsocket);
                // The prepared socket was never handed out, so the reference made in
                // omu__socket_accept must be the only one. It is freed here, and the event goes
                // out without a socket.
                INSIST(nsock->references == 1);
                nsock->references--;
                omu__socket_free(&nsock);
                dev->newsocket = nullptr;
                dev->result = OMU_R_CANCELED;
                post_and_detach(sock, ev);
            }
            ev = next;
        }
    }
    if ((how & OMU_SOCKET_CANCEL_CONNECT) != 0 && sock->connect_ev != nullptr) {
        INSIST(sock->connecting);
        omu_event_t *ev = &sock->connect_ev->common;
        if (task == nullptr || ev->ev_sender == task) {
            sock->connecting = false;
            sock->connect_ev->result = OMU_R_CANCELED;
            // Ends the request but not the kernel's attempt, as the descriptor stays open. A
            // writable report that still arrives finds no connect_ev and is ignored by
            // omu__socket_internal_connect, apart from arming queued sends.
            sock->connect_ev = nullptr;
            post_and_detach(sock, ev);
        }
    }
    UNLOCK(&sock->lock);
}

// ---- Queries and settings ----

omu_result_t omu__socket_getsockname(omu_socket_t *s, omu_sockaddr_t *addressp) {
    omu__socket_t *sock = S(s);
    REQUIRE(addressp != nullptr);

    omu__lightguard guard(&sock->lock);
    // Checked before the caller's address is cleared, so it stays unchanged on this result.
    if (!sock->bound) return OMU_R_NOTBOUND;
    memset(addressp, 0, sizeof(*addressp));
    OMU_LINK_INIT(addressp, link);
    socklen_t len = sizeof(addressp->type);
    if (getsockname(sock->fd, &addressp->type.sa, &len) < 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("getsockname: %s", strbuf);
        return OMU_R_UNEXPECTED;
    }
    // getsockname() has replaced the available room with the real length of the address.
    addressp->length = len;
    return OMU_R_SUCCESS;
}

omu_result_t omu__socket_getpeername(omu_socket_t *s, omu_sockaddr_t *addressp) {
    omu__socket_t *sock = S(s);
    REQUIRE(addressp != nullptr);
    omu__lightguard guard(&sock->lock);
    // Answers from the address stored at connect or accept time, without asking the kernel.
    if (!sock->connected) return OMU_R_NOTCONNECTED;
    *addressp = sock->peer_address;
    return OMU_R_SUCCESS;
}

omu_result_t omu__socket_shutdownsend(omu_socket_t *s) {
    omu__socket_t *sock = S(s);
    omu__lightguard guard(&sock->lock);
    // Datagram sockets have no sending half to close and get the same answer as an unconnected
    // stream.
    if (!sock->connected || sock->fd < 0 || sock->type == omu_sockettype_udp)
        return OMU_R_NOTCONNECTED;
    // The peer sees the end of the stream after the data already queued, while this side can go on
    // receiving.
    if (shutdown(sock->fd, SHUT_WR) < 0) return OMU_R_UNEXPECTED;
    return OMU_R_SUCCESS;
}

omu_sockettype_t omu__socket_gettype(omu_socket_t *s) { return S(s)->type; }

omu_boolean_t omu__socket_isbound(omu_socket_t *s) {
    omu__socket_t *sock = S(s);
    omu__lightguard guard(&sock->lock);
    return sock->bound ? OMU_TRUE : OMU_FALSE;
}

void omu__socket_ipv6only(omu_socket_t *s, omu_boolean_t yes) {
    omu__socket_t *sock = S(s);
    // Without effect on other families, so callers need not check. Linux refuses the option once
    // the socket is bound, so it belongs between creation and bind.
    if (sock->pf != AF_INET6) return;
    int onoff = yes ? 1 : 0;
    if (setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &onoff, sizeof(onoff)) < 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("setsockopt(%d, IPV6_V6ONLY) %s: %s", sock->fd, omu__socket_failed(),
                         strbuf);
    }
}

void omu__socket_setname(omu_socket_t *s, const char *name, void *tag) {
    omu__socket_t *sock = S(s);
    REQUIRE(name != nullptr);
    omu__lightguard guard(&sock->lock);
    memset(sock->name, 0, sizeof(sock->name));
    // Copies at most one byte less than the field holds. The clearing above supplies the
    // terminator, so a longer name is cut and still ends properly.
    strncpy(sock->name, name, sizeof(sock->name) - 1);
    sock->tag = tag;
}

void omu__socket_setanswerer(omu_socket_t *s, omu_socket_answerer_t fn, void *arg) {
    omu__socket_t *sock = S(s);
    REQUIRE(sock->type == omu_sockettype_udp);
    // Called only by a batched read, which holds the lock from before it
    // looks at the answerer until after its last call: once the lock is
    // given back here, the old answerer is out of reach.
    omu__lightguard guard(&sock->lock);
    // The configured answerer is kept even when the binding does not allow it; answer_fn is the
    // one in effect and stays null until the socket is answerable.
    sock->answerer = fn;
    sock->answerer_arg = fn != nullptr ? arg : nullptr;
    sock->answer_fn = sock->answerable ? fn : nullptr;
}

unsigned int omu__socket_readarms(omu_socket_t *s) {
    omu__socket_t *sock = S(s);
    omu__lightguard guard(&sock->lock);
    return sock->readarms;
}

// Returns the socket's own storage, not a copy: the pointer lasts no longer than the socket, and
// omu__socket_setname or omu__socket_close changes the text behind it.
const char *omu__socket_getname(omu_socket_t *s) { return omu__socket_impl(s)->name; }

void *omu__socket_gettag(omu_socket_t *s) { return omu__socket_impl(s)->tag; }

omu_result_t omu__socket_getbuffersizes(omu_socket_t *s, unsigned int *rcvbufp,
                                        unsigned int *sndbufp) {
    omu__socket_t *sock = S(s);
    REQUIRE(rcvbufp != nullptr && sndbufp != nullptr);
    omu__lightguard guard(&sock->lock);
    // A closed socket holds -1 and has no buffers to report.
    if (sock->fd < 0) return OMU_R_UNEXPECTED;
    int r = reported_size(sock->fd, SO_RCVBUF);
    int w = reported_size(sock->fd, SO_SNDBUF);
    // Both sizes must be known before either output is written, so the caller's values are
    // untouched on failure.
    if (r < 0 || w < 0) return OMU_R_UNEXPECTED;
    *rcvbufp = unsigned(r);
    *sndbufp = unsigned(w);
    return OMU_R_SUCCESS;
}
