// The socket manager: descriptor table, readiness device, control pipe and
// the watcher thread that turns readiness into one internal event per
// report; making, freeing and destroying socket objects; socket logging.
#include "unix/socket_p.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>

#include "unix/errno2result.h"

// ---- Statistics rows ----

const omu_statscounter_t upd4statsindex[10] = {0, 5, 10, 16, 28, 22, -1, -1, 40, 46};
const omu_statscounter_t upd6statsindex[10] = {1, 6, 11, 17, 29, 23, -1, -1, 41, 47};
const omu_statscounter_t tcp4statsindex[10] = {2, 7, 12, 18, 30, 24, 37, 34, 42, 48};
const omu_statscounter_t tcp6statsindex[10] = {3, 8, 13, 19, 31, 25, 38, 35, 43, 49};
const omu_statscounter_t unixstatsindex[10] = {4, 9, 14, 20, 32, 26, 39, 36, 44, 50};
const omu_statscounter_t fdwatchstatsindex[10] = {-1, -1, 15, 21, 33, 27, -1, -1, 45, 51};

// ---- Method tables ----

const omu_socketmethods_t omu__socket_methods = {
    omu__socket_attach,      omu__socket_detach,     omu__socket_bind,
    omu__socket_sendto,      omu__socket_connect,    omu__socket_recv,
    omu__socket_cancel,      omu__socket_getsockname, omu__socket_gettype,
    omu__socket_ipv6only,    omu__socket_fdwatchpoke,
};

const omu_socketmgrmethods_t omu__socketmgr_methods = {
    omu__socketmgr_destroy,
    omu__socket_create,
    omu__socket_fdwatchcreate,
};

namespace {

bool soft_error(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == 0; }

omu__socketmgr_t *M(omu_socketmgr_t *m) {
    REQUIRE(VALID_MANAGER(m));
    return omu__socketmgr_impl(m);
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

const char *omu__socket_failed(void) {
    return omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed");
}

// ---- Logging ----

void omu__socket_log(omu__socket_t *sock, const omu_sockaddr_t *address,
                     omu_logcategory_t *category, omu_logmodule_t *module, int level,
                     omu_msgcat_t *msgcat, int msgset, int message, const char *fmt, ...) {
    if (!omu_log_wouldlog(omu_lctx, level)) return;

    char msgbuf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    va_end(ap);

    if (address == nullptr) {
        if (msgcat != nullptr)
            omu_log_iwrite(omu_lctx, category, module, level, msgcat, msgset, message,
                           "socket %p: %s", static_cast<void *>(sock), msgbuf);
        else
            omu_log_write(omu_lctx, category, module, level, "socket %p: %s",
                          static_cast<void *>(sock), msgbuf);
    } else {
        char peerbuf[OMU_SOCKADDR_TEXTSIZE];
        omu_sockaddr_format(address, peerbuf, sizeof(peerbuf));
        if (msgcat != nullptr)
            omu_log_iwrite(omu_lctx, category, module, level, msgcat, msgset, message,
                           "socket %p %s: %s", static_cast<void *>(sock), peerbuf, msgbuf);
        else
            omu_log_write(omu_lctx, category, module, level, "socket %p %s: %s",
                          static_cast<void *>(sock), peerbuf, msgbuf);
    }
}

void omu__socket_manager_log(omu__socketmgr_t *manager, omu_logcategory_t *category,
                             omu_logmodule_t *module, int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(omu_lctx, level)) return;

    char msgbuf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    va_end(ap);
    omu_log_write(omu_lctx, category, module, level, "sockmgr %p: %s",
                  static_cast<void *>(manager), msgbuf);
}

// ---- Small shared routines ----

omu_result_t omu__socket_make_nonblock(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    flags |= O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) == -1) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("fcntl(%d, F_SETFL, %d): %s", fd, flags, strbuf);
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

void omu__socket_inc_stats(omu_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(counter != -1);
    if (stats != nullptr) omu_stats_increment(stats, counter);
}

// ---- The readiness device ----
//
// The device is an epoll set. A socket descriptor is armed one-shot
// (EPOLLONESHOT): the kernel disarms it after one report, which is exactly
// what the watcher does after every report anyway (it dispatches every
// direction registered for the descriptor and withdraws them all), so a
// report costs no withdrawal call. `want_read`/`want_write` hold the
// interest as registered; `inset` tells whether the descriptor is in the
// set at all, so arming is EPOLL_CTL_ADD the first time and EPOLL_CTL_MOD
// afterwards; withdrawing the last direction outside a report is
// EPOLL_CTL_DEL. The control pipe's read end is registered level-triggered
// and is never disarmed. Interest changes run under the descriptor's lock.
// Every registration carries the descriptor's generation beside its number
// (`device_tag`): a report taken from the device before the descriptor was
// released is recognised as stale when it is processed, even when the
// number already belongs to a new socket.

namespace {

uint64_t device_tag(int fd, uint32_t gen) { return (uint64_t(gen) << 32) | uint32_t(fd); }
int tag_fd(uint64_t tag) { return int(uint32_t(tag)); }
uint32_t tag_gen(uint64_t tag) { return uint32_t(tag >> 32); }

// Makes the device's interest for fd exactly (r, w). Descriptor lock held.
omu_result_t device_set(omu__socketmgr_t *manager, int fd, bool r, bool w) {
    pollinfo_t *pi = &manager->fdpollinfo[fd];
    if (!r && !w) {
        if (pi->inset) {
            // A descriptor closed behind our back has already left the set.
            if (epoll_ctl(manager->devpoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0 &&
                errno != ENOENT && errno != EBADF)
                return omu__errno2result(errno);
            pi->inset = 0;
        }
        return OMU_R_SUCCESS;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = (r ? EPOLLIN : 0u) | (w ? EPOLLOUT : 0u) | EPOLLONESHOT;
    ev.data.u64 = device_tag(fd, manager->fdgen[fd].load(std::memory_order_relaxed));
    int op = pi->inset ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(manager->devpoll_fd, op, fd, &ev) < 0) {
        if (op == EPOLL_CTL_MOD && errno == ENOENT)
            op = EPOLL_CTL_ADD;
        else if (op == EPOLL_CTL_ADD && errno == EEXIST)
            op = EPOLL_CTL_MOD;
        else
            return omu__errno2result(errno);
        if (epoll_ctl(manager->devpoll_fd, op, fd, &ev) < 0) return omu__errno2result(errno);
    }
    pi->inset = 1;
    return OMU_R_SUCCESS;
}

// Adds one direction of interest (`watch_fd`) for the descriptor's owner of
// generation gen; nothing when the descriptor was released since.
omu_result_t watch_fd(omu__socketmgr_t *manager, int fd, int code, uint32_t gen) {
    omu_lockguard guard(omu__socket_fdlock(manager, fd));
    if (manager->fdstate[fd] != FD_MANAGED ||
        manager->fdgen[fd].load(std::memory_order_relaxed) != gen)
        return OMU_R_SUCCESS;
    pollinfo_t *pi = &manager->fdpollinfo[fd];
    bool r = pi->want_read || code == POKE_READ;
    bool w = pi->want_write || code == POKE_WRITE;
    omu_result_t result = device_set(manager, fd, r, w);
    if (result == OMU_R_SUCCESS) {
        if (code == POKE_READ)
            pi->want_read = 1;
        else
            pi->want_write = 1;
    }
    return result;
}

}  // namespace

void omu__socket_arm(omu__socketmgr_t *manager, omu__socket_t *sock, int fd, int code) {
    REQUIRE(code == POKE_READ || code == POKE_WRITE);
    if (fd < 0 || unsigned(fd) >= manager->maxsocks) return;
    omu_result_t result;
    {
        omu_lockguard guard(omu__socket_fdlock(manager, fd));
        // A descriptor released (or passed on to a new socket) meanwhile is
        // not this socket's to arm.
        if (manager->fdstate[fd] != FD_MANAGED || manager->fds[fd] != sock) return;
        pollinfo_t *pi = &manager->fdpollinfo[fd];
        bool r = pi->want_read || code == POKE_READ;
        bool w = pi->want_write || code == POKE_WRITE;
        result = device_set(manager, fd, r, w);
        if (result == OMU_R_SUCCESS) {
            if (code == POKE_READ)
                pi->want_read = 1;
            else
                pi->want_write = 1;
            return;
        }
    }
    omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_ERROR,
                  "failed to start watching FD (%d): %s", fd, omu_result_totext(result));
}

void omu__socket_leave_device(omu__socketmgr_t *manager, omu__socket_t *sock, int fd) {
    if (fd < 0 || unsigned(fd) >= manager->maxsocks) return;
    omu_lockguard guard(omu__socket_fdlock(manager, fd));
    if (manager->fdstate[fd] != FD_MANAGED || manager->fds[fd] != sock) return;
    pollinfo_t *pi = &manager->fdpollinfo[fd];
    if (!pi->inset || pi->want_read || pi->want_write) return;
    (void)epoll_ctl(manager->devpoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    pi->inset = 0;
}

namespace {

// Withdraws one direction (`unwatch_fd`), keeping the other.
omu_result_t unwatch_fd(omu__socketmgr_t *manager, int fd, int code) {
    omu_lockguard guard(omu__socket_fdlock(manager, fd));
    pollinfo_t *pi = &manager->fdpollinfo[fd];
    bool r = code == POKE_READ ? false : bool(pi->want_read);
    bool w = code == POKE_WRITE ? false : bool(pi->want_write);
    if (r == bool(pi->want_read) && w == bool(pi->want_write)) return OMU_R_SUCCESS;
    omu_result_t result = device_set(manager, fd, r, w);
    if (result == OMU_R_SUCCESS) {
        if (code == POKE_READ)
            pi->want_read = 0;
        else
            pi->want_write = 0;
    }
    return result;
}

// Registers the control pipe's read end, level-triggered.
omu_result_t watch_pipe(omu__socketmgr_t *manager) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = device_tag(manager->pipe_fds[0], 0);
    if (epoll_ctl(manager->devpoll_fd, EPOLL_CTL_ADD, manager->pipe_fds[0], &ev) < 0)
        return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

}  // namespace

void omu__socket_unwatch_all(omu__socketmgr_t *manager, int fd) {
    (void)unwatch_fd(manager, fd, POKE_READ);
    (void)unwatch_fd(manager, fd, POKE_WRITE);
}

// ---- The control queue and its wake-up pipe ----

namespace {

// Writes one wake-up byte to the pipe.
void ctl_wake(omu__socketmgr_t *manager) {
    const char token = 0;
    ssize_t cc;
    for (;;) {
        cc = write(manager->pipe_fds[1], &token, sizeof(token));
        if (cc >= 0) break;
        if (soft_error(errno)) continue;
        if (errno == ENOSR) {
            sleep(1);
            continue;
        }
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        FATAL_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_SOCKET, MSG_WRITEFAILED,
                                   "write() failed during watcher poke: %s"),
                    strbuf);
    }
    INSIST(cc == sizeof(token));
}

}  // namespace

void omu__socket_select_poke(omu__socketmgr_t *manager, int fd, int code) {
    // The caller owns fd (or the message names no descriptor), so the
    // generation is stable while it reads it.
    uint32_t gen = code != POKE_EXIT && fd >= 0 && unsigned(fd) < manager->maxsocks
                       ? manager->fdgen[fd].load(std::memory_order_relaxed)
                       : 0;
    bool wake;
    {
        omu_lockguard guard(&manager->ctl_lock);
        while (manager->ctl_count == SOCKET_CTLQ_SIZE) {
            // Full: a wake-up is already written; the watcher takes the half.
            manager->ctl_waiters++;
            WAIT(&manager->ctl_room, &manager->ctl_lock);
            manager->ctl_waiters--;
        }
        manager->ctlq[manager->ctl_cur][manager->ctl_count++] = omu__ctlmsg_t{fd, code, gen};
        wake = !manager->ctl_woken;
        manager->ctl_woken = true;
    }
    if (wake) ctl_wake(manager);
}

namespace {

// Empties the pipe of wake-up bytes.
void ctl_drain_pipe(omu__socketmgr_t *manager) {
    char buf[256];
    for (;;) {
        ssize_t cc = read(manager->pipe_fds[0], buf, sizeof(buf));
        if (cc > 0) {
            if (size_t(cc) < sizeof(buf)) return;
            continue;
        }
        if (cc == 0 || soft_error(errno)) return;
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        FATAL_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_SOCKET, MSG_READFAILED,
                                   "read() failed during watcher poke: %s"),
                    strbuf);
    }
}

// ---- The watcher ----

void delay_read(omu__socketmgr_t *manager, int fd, uint32_t gen);

// Acts on one control message (`wakeup_socket`), watcher thread only. A
// message sent under an earlier generation of the descriptor came from an
// owner that has released it since, and is dropped.
void wakeup_socket(omu__socketmgr_t *manager, int fd, int code, uint32_t gen) {
    INSIST(fd >= 0 && unsigned(fd) < manager->maxsocks);

    if (code == POKE_READLATER) {
        delay_read(manager, fd, gen);
        return;
    }
    INSIST(code == POKE_READ || code == POKE_WRITE);
    omu_result_t result = watch_fd(manager, fd, code, gen);
    if (result != OMU_R_SUCCESS) {
        omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_ERROR,
                      "failed to start watching FD (%d): %s", fd, omu_result_totext(result));
    }
}

// Keeps a re-arm for later; with no free entry it is done at once.
void delay_read(omu__socketmgr_t *manager, int fd, uint32_t gen) {
    int64_t due = monotonic_ms() + ACCEPT_RETRY_MS;
    omu__delayedpoke_t *slot = nullptr;
    for (auto &d : manager->delayed) {
        if (d.fd == fd && d.gen == gen) return;  // already waiting
        if (d.fd == -1 && slot == nullptr) slot = &d;
    }
    if (slot == nullptr) {
        wakeup_socket(manager, fd, POKE_READ, gen);
        return;
    }
    slot->fd = fd;
    slot->gen = gen;
    slot->due_ms = due;
}

// Milliseconds until the earliest delayed re-arm, or -1 when none waits.
int delayed_timeout(omu__socketmgr_t *manager) {
    int64_t earliest = -1;
    for (const auto &d : manager->delayed)
        if (d.fd != -1 && (earliest == -1 || d.due_ms < earliest)) earliest = d.due_ms;
    if (earliest == -1) return -1;
    int64_t left = earliest - monotonic_ms();
    return left < 0 ? 0 : int(left);
}

void run_delayed(omu__socketmgr_t *manager) {
    int64_t now = -1;
    for (auto &d : manager->delayed) {
        if (d.fd == -1) continue;
        if (now == -1) now = monotonic_ms();
        if (d.due_ms > now) continue;
        int fd = d.fd;
        d.fd = -1;
        wakeup_socket(manager, fd, POKE_READ, d.gen);
    }
}

// Dispatching, with the descriptor's and the socket's locks held. Each
// embedded internal event is posted at most once at a time: a report that
// comes while it is still in flight (a second registration made by a
// stray or delayed re-arm) dispatches nothing, since the worker in flight
// re-arms the interest when requests remain.

bool readable_inflight(omu__socket_t *sock) { return sock->pending_recv || sock->pending_accept; }
bool writable_inflight(omu__socket_t *sock) { return sock->pending_send || sock->pending_connect; }

void dispatch_recv(omu__socket_t *sock) {
    // The end of a batch in flight reads for the socket itself.
    if (readable_inflight(sock) || sock->pending_batch) return;
    omu_task_t *sender;
    if (sock->type == omu_sockettype_fdwatch) {
        sender = sock->fdwatchtask;
    } else {
        omu_event_t *ev = OMU_LIST_HEAD(sock->recv_list);
        if (ev == nullptr) return;
        sender = static_cast<omu_task_t *>(ev->ev_sender);
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(50), nullptr, 0, 0, "dispatch_recv:  event %p -> task %p",
                        static_cast<void *>(ev), static_cast<void *>(sender));
    }
    sock->pending_recv = true;
    sock->references++;
    omu_event_t *iev = &sock->readable_ev;
    iev->ev_sender = sock;
    iev->ev_arg = sock;
    iev->ev_action = sock->type == omu_sockettype_fdwatch ? omu__socket_internal_fdwatch_read
                                                          : omu__socket_internal_recv;
    omu__task_send(sender, &iev);
}

void dispatch_send(omu__socket_t *sock) {
    if (writable_inflight(sock)) return;
    omu_task_t *sender;
    if (sock->type == omu_sockettype_fdwatch) {
        sender = sock->fdwatchtask;
    } else {
        omu_event_t *ev = OMU_LIST_HEAD(sock->send_list);
        if (ev == nullptr) return;
        sender = static_cast<omu_task_t *>(ev->ev_sender);
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(50), nullptr, 0, 0, "dispatch_send:  event %p -> task %p",
                        static_cast<void *>(ev), static_cast<void *>(sender));
    }
    sock->pending_send = true;
    sock->references++;
    omu_event_t *iev = &sock->writable_ev;
    iev->ev_sender = sock;
    iev->ev_arg = sock;
    iev->ev_action = sock->type == omu_sockettype_fdwatch ? omu__socket_internal_fdwatch_write
                                                          : omu__socket_internal_send;
    omu__task_send(sender, &iev);
}

void dispatch_accept(omu__socket_t *sock) {
    if (readable_inflight(sock)) return;
    omu_event_t *ev = OMU_LIST_HEAD(sock->accept_list);
    if (ev == nullptr) return;
    sock->pending_accept = true;
    sock->references++;
    omu_event_t *iev = &sock->readable_ev;
    iev->ev_sender = sock;
    iev->ev_arg = sock;
    iev->ev_action = omu__socket_internal_accept;
    omu__task_send(static_cast<omu_task_t *>(ev->ev_sender), &iev);
}

void dispatch_connect(omu__socket_t *sock) {
    if (writable_inflight(sock)) return;
    INSIST(sock->connect_ev != nullptr);
    INSIST(sock->connecting);
    sock->pending_connect = true;
    sock->references++;
    omu_event_t *iev = &sock->writable_ev;
    iev->ev_sender = sock;
    iev->ev_arg = sock;
    iev->ev_action = omu__socket_internal_connect;
    omu__task_send(static_cast<omu_task_t *>(sock->connect_ev->common.ev_sender), &iev);
}

// One reported descriptor (`process_fd`). The directions dispatched are the
// ones registered; the one-shot report has already disarmed them all. A
// report of an earlier generation was taken before the descriptor was
// released: the interest it stood for is gone, and whatever the number's
// new owner registered is its own.
void process_fd(omu__socketmgr_t *manager, int fd, uint32_t gen) {
    omu_mutex_t *fdlock = omu__socket_fdlock(manager, fd);
    LOCK(fdlock);
    pollinfo_t *pi = &manager->fdpollinfo[fd];
    if (manager->fdstate[fd] != FD_MANAGED ||
        manager->fdgen[fd].load(std::memory_order_relaxed) != gen) {
        UNLOCK(fdlock);
        return;
    }
    bool readable = pi->want_read;
    bool writable = pi->want_write;
    omu__socket_t *sock = manager->fds[fd];
    if (sock != nullptr && (readable || writable)) {
        LOCK(&sock->lock);
        if (sock->references != 0) {
            if (readable) {
                if (sock->listener)
                    dispatch_accept(sock);
                else
                    dispatch_recv(sock);
            }
            if (writable) {
                if (sock->connecting)
                    dispatch_connect(sock);
                else
                    dispatch_send(sock);
            }
        }
        UNLOCK(&sock->lock);
    }
    pi->want_read = 0;
    pi->want_write = 0;
    UNLOCK(fdlock);
}

// Takes the whole control queue and acts on it (`process_ctlfd`); true
// when the exit message came (messages behind it are left). The pipe is
// emptied first: a poker that queues after the queue is taken finds no
// wake-up pending and writes a new one, so no message waits unseen.
bool process_ctlfd(omu__socketmgr_t *manager) {
    ctl_drain_pipe(manager);
    unsigned int half, count;
    {
        omu_lockguard guard(&manager->ctl_lock);
        half = manager->ctl_cur;
        count = manager->ctl_count;
        manager->ctl_cur = half ^ 1u;
        manager->ctl_count = 0;
        manager->ctl_woken = false;
        if (manager->ctl_waiters > 0) BROADCAST(&manager->ctl_room);
    }
    // The half taken is the watcher's until its next take: pokers fill
    // the other one meanwhile.
    const omu__ctlmsg_t *msgs = manager->ctlq[half];
    for (unsigned int i = 0; i < count; i++) {
        omu__socket_manager_log(manager, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                                OMU_LOG_DEBUG(60),
                                omu_msgcat_get(omu_msgcat, MSGSET_SOCKET, MSG_WATCHERMSG,
                                               "watcher got message %d for socket %d"),
                                msgs[i].code, msgs[i].fd);
        if (msgs[i].code == POKE_EXIT) return true;
        wakeup_socket(manager, msgs[i].fd, msgs[i].code, msgs[i].gen);
    }
    return false;
}

// One wait's records (`process_fds`); true when the exit message came.
bool process_fds(omu__socketmgr_t *manager, struct epoll_event *events, int nevents) {
    bool have_ctlmsg = false;
    if (nevents == manager->nevents) {
        omu__socket_manager_log(manager, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                                OMU_LOG_INFO, "maximum number of FD events (%d) received",
                                nevents);
    }
    for (int i = 0; i < nevents; i++) {
        int fd = tag_fd(events[i].data.u64);
        if (fd == manager->pipe_fds[0]) {
            have_ctlmsg = true;
            continue;
        }
        INSIST(fd >= 0 && unsigned(fd) < manager->maxsocks);
        process_fd(manager, fd, tag_gen(events[i].data.u64));
    }
    if (have_ctlmsg) return process_ctlfd(manager);
    return false;
}

omu_threadresult_t watcher(omu_threadarg_t arg) {
    omu__socketmgr_t *manager = static_cast<omu__socketmgr_t *>(arg);
    bool done = false;
    while (!done) {
        int cc;
        do {
            cc = epoll_wait(manager->devpoll_fd, manager->events, manager->nevents,
                            delayed_timeout(manager));
            if (cc < 0 && !soft_error(errno)) {
                char strbuf[OMU_STRERRORSIZE];
                omu__strerror(errno, strbuf, sizeof(strbuf));
                FATAL_ERROR("%s %s: %s", "ioctl(DP_POLL)", omu__socket_failed(), strbuf);
            }
        } while (cc < 0);
        run_delayed(manager);
        done = process_fds(manager, manager->events, cc);
    }
    omu__socket_manager_log(manager, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(90), "%s",
                            omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, MSG_EXITING,
                                           "watcher exiting"));
    return nullptr;
}

// Undoes the watcher's setup: the pipe's interest, the device, the arrays.
void cleanup_watcher(omu_mem_t *mctx, omu__socketmgr_t *manager) {
    if (epoll_ctl(manager->devpoll_fd, EPOLL_CTL_DEL, manager->pipe_fds[0], nullptr) < 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("epoll_ctl(DEL) %s: %s", omu__socket_failed(), strbuf);
    }
    (void)close(manager->devpoll_fd);
    omu_mem_put(mctx, manager->events, sizeof(struct epoll_event) * manager->nevents);
    manager->events = nullptr;
    omu_mem_put(mctx, manager->fdpollinfo, sizeof(pollinfo_t) * manager->maxsocks);
    manager->fdpollinfo = nullptr;
}

// Sets the watcher up (creation step 10).
omu_result_t setup_watcher(omu_mem_t *mctx, omu__socketmgr_t *manager) {
    manager->nevents = SOCKET_NEVENTS;
    manager->events = static_cast<struct epoll_event *>(
        omu_mem_get(mctx, sizeof(struct epoll_event) * manager->nevents));
    if (manager->events == nullptr) return OMU_R_NOMEMORY;
    manager->fdpollinfo =
        static_cast<pollinfo_t *>(omu_mem_get(mctx, sizeof(pollinfo_t) * manager->maxsocks));
    if (manager->fdpollinfo == nullptr) {
        omu_mem_put(mctx, manager->events, sizeof(struct epoll_event) * manager->nevents);
        manager->events = nullptr;
        return OMU_R_NOMEMORY;
    }
    memset(manager->fdpollinfo, 0, sizeof(pollinfo_t) * manager->maxsocks);

    manager->devpoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (manager->devpoll_fd == -1) {
        int e = errno;
        omu_result_t result = omu__errno2result(e);
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(e, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("open(/dev/poll) %s: %s", omu__socket_failed(), strbuf);
        omu_mem_put(mctx, manager->events, sizeof(struct epoll_event) * manager->nevents);
        omu_mem_put(mctx, manager->fdpollinfo, sizeof(pollinfo_t) * manager->maxsocks);
        manager->events = nullptr;
        manager->fdpollinfo = nullptr;
        return result;
    }
    omu_result_t result = watch_pipe(manager);
    if (result != OMU_R_SUCCESS) {
        (void)close(manager->devpoll_fd);
        omu_mem_put(mctx, manager->events, sizeof(struct epoll_event) * manager->nevents);
        omu_mem_put(mctx, manager->fdpollinfo, sizeof(pollinfo_t) * manager->maxsocks);
        manager->events = nullptr;
        manager->fdpollinfo = nullptr;
        return result;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// ---- Socket objects ----

omu_result_t omu__socket_allocate(omu__socketmgr_t *manager, omu_sockettype_t type,
                                  omu__socket_t **socketp) {
    omu_mem_t *mctx = manager->mctx;
    void *mem = omu_mem_get(mctx, sizeof(omu__socket_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    memset(mem, 0, sizeof(omu__socket_t));
    omu__socket_t *sock = new (mem) omu__socket_t;

    sock->common.impmagic = 0;
    sock->common.magic = 0;
    sock->common.methods = nullptr;
    sock->references = 0;
    sock->manager = manager;
    sock->type = type;
    sock->fd = -1;
    sock->statsindex = nullptr;
    OMU_LINK_INIT(sock, link);

    static_assert(sizeof(sock->cmsgspace[0]) >= CMSG_SPACE(sizeof(struct in6_pktinfo)));
    sock->recvcmsgbuflen = sizeof(sock->cmsgspace[0]);
    sock->recvcmsgbuf = sock->cmsgspace[0];
    sock->sendcmsgbuflen = sizeof(sock->cmsgspace[1]);
    sock->sendcmsgbuf = sock->cmsgspace[1];

    memset(sock->name, 0, sizeof(sock->name));
    sock->tag = nullptr;
    OMU_LIST_INIT(sock->recv_list);
    OMU_LIST_INIT(sock->send_list);
    OMU_LIST_INIT(sock->accept_list);
    sock->connect_ev = nullptr;
    sock->pending_recv = false;
    sock->pending_send = false;
    sock->pending_accept = false;
    sock->listener = false;
    sock->connected = false;
    sock->connecting = false;
    sock->bound = false;
    sock->accept_nofds = false;
    sock->pending_connect = false;
    omu_sockaddr_any(&sock->peer_address);

    omu_result_t result = omu_mutex_init(&sock->lock);
    if (result != OMU_R_SUCCESS) {
        sock->~omu__socket_t();
        omu_mem_put(mctx, mem, sizeof(omu__socket_t));
        return result;
    }

    OMU_EVENT_INIT(&sock->readable_ev, sizeof(omu_event_t), OMU_EVENTATTR_NOPURGE, nullptr,
                   OMU_SOCKEVT_INT_READABLE, nullptr, sock, sock, nullptr, nullptr);
    OMU_EVENT_INIT(&sock->writable_ev, sizeof(omu_event_t), OMU_EVENTATTR_NOPURGE, nullptr,
                   OMU_SOCKEVT_INT_WRITABLE, nullptr, sock, sock, nullptr, nullptr);
    OMU_EVENT_INIT(&sock->batch_ev, sizeof(omu_event_t), OMU_EVENTATTR_NOPURGE, nullptr,
                   SOCKEVT_INT_BATCHEND, nullptr, sock, sock, nullptr, nullptr);
    sock->pending_batch = false;
    sock->holding_sends = false;
    sock->heldsends = 0;
    sock->recv_armfirst = false;
    sock->readarms = 0;

    sock->common.magic = OMU_SOCKET_MAGIC;
    sock->common.impmagic = OMU_SOCKET_IMPMAGIC;
    *socketp = sock;
    return OMU_R_SUCCESS;
}

void omu__socket_free(omu__socket_t **socketp) {
    omu__socket_t *sock = *socketp;
    INSIST(sock->references == 0);
    INSIST(VALID_SOCKET(&sock->common));
    INSIST(!sock->connecting);
    INSIST(!sock->pending_recv);
    INSIST(!sock->pending_send);
    INSIST(!sock->pending_accept);
    INSIST(!sock->pending_connect);
    INSIST(!sock->pending_batch);
    INSIST(OMU_LIST_EMPTY(sock->recv_list));
    INSIST(OMU_LIST_EMPTY(sock->send_list));
    INSIST(OMU_LIST_EMPTY(sock->accept_list));
    INSIST(!OMU_LINK_LINKED(sock, link));

    omu_mem_t *mctx = sock->manager->mctx;
    sock->recvcmsgbuf = nullptr;
    sock->sendcmsgbuf = nullptr;
    sock->common.magic = 0;
    sock->common.impmagic = 0;
    DESTROYLOCK(&sock->lock);
    sock->~omu__socket_t();
    omu_mem_put(mctx, sock, sizeof(omu__socket_t));
    *socketp = nullptr;
}

// The release needs no trip through the watcher: under the descriptor's
// lock the interest leaves the device and the generation is raised, so a
// report the watcher took before (and has not processed yet) is stale by
// the time it gets the lock, and so is any control message the owner sent.
// Only then is the descriptor closed and its number free for reuse.
void omu__socket_closesocket(omu__socketmgr_t *manager, omu__socket_t *sock, int fd) {
    omu_sockettype_t type = sock->type;
    {
        omu_lockguard guard(omu__socket_fdlock(manager, fd));
        manager->fds[fd] = nullptr;
        manager->fdstate[fd] = FD_CLOSED;
        manager->fdgen[fd].store(manager->fdgen[fd].load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
        pollinfo_t *pi = &manager->fdpollinfo[fd];
        // A descriptor we close leaves the device with its close (no other
        // descriptor shares its file: a moved one's original is closed at
        // once), and the raised generation makes any report taken before
        // that stale: one system call fewer for every upstream question's
        // socket. A watched descriptor stays open, so it is taken out.
        if (pi->inset && type == omu_sockettype_fdwatch)
            (void)epoll_ctl(manager->devpoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        pi->inset = 0;
        pi->want_read = 0;
        pi->want_write = 0;
    }
    if (type != omu_sockettype_fdwatch) (void)close(fd);
    omu__socket_inc_stats(manager->stats, sock->statsindex[STATID_CLOSE]);
}

void omu__socket_manage(omu__socketmgr_t *manager, omu__socket_t *sock, int fd) {
    {
        omu_lockguard guard(omu__socket_fdlock(manager, fd));
        manager->fds[fd] = sock;
        manager->fdstate[fd] = FD_MANAGED;
    }
    omu_lockguard guard(&manager->lock);
    OMU_LIST_APPEND(manager->socklist, sock, link);
}

void omu__socket_destroy(omu__socket_t **socketp) {
    omu__socket_t *sock = *socketp;
    omu__socketmgr_t *manager = sock->manager;

    omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                    OMU_LOG_DEBUG(20), omu_msgcat, MSGSET_SOCKET, MSG_DESTROYING, "destroying");

    INSIST(OMU_LIST_EMPTY(sock->accept_list));
    INSIST(OMU_LIST_EMPTY(sock->recv_list));
    INSIST(OMU_LIST_EMPTY(sock->send_list));
    INSIST(sock->connect_ev == nullptr);
    REQUIRE(sock->fd == -1 || unsigned(sock->fd) < manager->maxsocks);

    if (sock->fd >= 0) {
        int fd = sock->fd;
        sock->fd = -1;
        omu__socket_closesocket(manager, sock, fd);
    }

    // The manager's lock is held until the object is freed: the manager's
    // destruction, woken by the signal, must not free the manager (and its
    // owner the memory context) while this socket still reads and returns
    // memory through them.
    omu_lockguard guard(&manager->lock);
    if (OMU_LINK_LINKED(sock, link)) OMU_LIST_UNLINK(manager->socklist, sock, link);
    if (OMU_LIST_EMPTY(manager->socklist)) SIGNAL(&manager->shutdown_ok);
    omu__socket_free(socketp);
}

// ---- Managers ----

omu_result_t omu__socketmgr_create(omu_mem_t *mctx, omu_socketmgr_t **managerp) {
    return omu__socketmgr_create2(mctx, managerp, 0);
}

omu_result_t omu__socketmgr_create2(omu_mem_t *mctx, omu_socketmgr_t **managerp,
                                    unsigned int maxsocks) {
    REQUIRE(managerp != nullptr && *managerp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(omu__socketmgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    memset(mem, 0, sizeof(omu__socketmgr_t));
    omu__socketmgr_t *manager = new (mem) omu__socketmgr_t;
    manager->maxsocks = maxsocks == 0 ? SOCKET_MAXSOCKS_DEFAULT : maxsocks;
    manager->reserved = 0;
    manager->maxudp = 0;
    manager->rcvbuf_trusted = 0;
    manager->devpoll_fd = -1;
    manager->pipe_fds[0] = manager->pipe_fds[1] = -1;
    for (auto &d : manager->delayed) d.fd = -1;

    bool lock_made = false, cond_made = false, pipe_made = false;
    bool ctl_lock_made = false, ctl_room_made = false;
    unsigned int locks_made = 0;
    omu_result_t result = OMU_R_SUCCESS;

    manager->fds = static_cast<omu__socket_t **>(
        omu_mem_get(mctx, sizeof(omu__socket_t *) * manager->maxsocks));
    manager->fdstate = static_cast<int *>(omu_mem_get(mctx, sizeof(int) * manager->maxsocks));
    manager->fdgen = static_cast<std::atomic<uint32_t> *>(
        omu_mem_get(mctx, sizeof(std::atomic<uint32_t>) * manager->maxsocks));
    if (manager->fds == nullptr || manager->fdstate == nullptr || manager->fdgen == nullptr) {
        result = OMU_R_NOMEMORY;
        goto unwind;
    }
    for (unsigned int i = 0; i < manager->maxsocks; i++)
        new (&manager->fdgen[i]) std::atomic<uint32_t>(0);

    manager->stats = nullptr;
    manager->common.methods = &omu__socketmgr_methods;
    manager->common.magic = OMU_SOCKETMGR_MAGIC;
    manager->common.impmagic = OMU_SOCKETMGR_IMPMAGIC;
    manager->mctx = nullptr;
    memset(manager->fds, 0, sizeof(omu__socket_t *) * manager->maxsocks);
    OMU_LIST_INIT(manager->socklist);

    result = omu_mutex_init(&manager->lock);
    if (result != OMU_R_SUCCESS) goto unwind;
    lock_made = true;

    manager->fdlock =
        static_cast<omu_mutex_t *>(omu_mem_get(mctx, sizeof(omu_mutex_t) * FDLOCK_COUNT));
    if (manager->fdlock == nullptr) {
        result = OMU_R_NOMEMORY;
        goto unwind;
    }
    for (locks_made = 0; locks_made < FDLOCK_COUNT; locks_made++) {
        result = omu_mutex_init(&manager->fdlock[locks_made]);
        if (result != OMU_R_SUCCESS) goto unwind;
    }

    if (omu_condition_init(&manager->shutdown_ok) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_condition_init() %s", omu__socket_failed());
        result = OMU_R_UNEXPECTED;
        goto unwind;
    }
    cond_made = true;

    result = omu_mutex_init(&manager->ctl_lock);
    if (result != OMU_R_SUCCESS) goto unwind;
    ctl_lock_made = true;
    if (omu_condition_init(&manager->ctl_room) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_condition_init() %s", omu__socket_failed());
        result = OMU_R_UNEXPECTED;
        goto unwind;
    }
    ctl_room_made = true;
    manager->ctl_cur = 0;
    manager->ctl_count = 0;
    manager->ctl_woken = false;
    manager->ctl_waiters = 0;

    if (pipe(manager->pipe_fds) != 0) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("pipe() %s: %s", omu__socket_failed(), strbuf);
        manager->pipe_fds[0] = manager->pipe_fds[1] = -1;
        result = OMU_R_UNEXPECTED;
        goto unwind;
    }
    pipe_made = true;
    RUNTIME_CHECK(omu__socket_make_nonblock(manager->pipe_fds[0]) == OMU_R_SUCCESS);

    // The watcher's allocations come from mctx, which is attached only at
    // the end: `manager->mctx` is set for them meanwhile and cleared again
    // on the way out of a failure.
    manager->mctx = mctx;
    result = setup_watcher(mctx, manager);
    if (result != OMU_R_SUCCESS) goto unwind;

    memset(manager->fdstate, 0, sizeof(int) * manager->maxsocks);

    if (omu_thread_create(watcher, manager, &manager->watcher) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_thread_create() %s", omu__socket_failed());
        cleanup_watcher(mctx, manager);
        result = OMU_R_UNEXPECTED;
        goto unwind;
    }

    manager->mctx = nullptr;
    omu_mem_attach(mctx, &manager->mctx);
    *managerp = &manager->common;
    return OMU_R_SUCCESS;

unwind:
    if (pipe_made) {
        (void)close(manager->pipe_fds[0]);
        (void)close(manager->pipe_fds[1]);
    }
    if (cond_made) (void)omu_condition_destroy(&manager->shutdown_ok);
    if (ctl_room_made) (void)omu_condition_destroy(&manager->ctl_room);
    if (ctl_lock_made) DESTROYLOCK(&manager->ctl_lock);
    if (manager->fdlock != nullptr) {
        while (locks_made > 0) DESTROYLOCK(&manager->fdlock[--locks_made]);
        omu_mem_put(mctx, manager->fdlock, sizeof(omu_mutex_t) * FDLOCK_COUNT);
    }
    if (lock_made) DESTROYLOCK(&manager->lock);
    if (manager->fdstate != nullptr) omu_mem_put(mctx, manager->fdstate, sizeof(int) * manager->maxsocks);
    if (manager->fdgen != nullptr)
        omu_mem_put(mctx, manager->fdgen, sizeof(std::atomic<uint32_t>) * manager->maxsocks);
    if (manager->fds != nullptr)
        omu_mem_put(mctx, manager->fds, sizeof(omu__socket_t *) * manager->maxsocks);
    manager->common.magic = 0;
    manager->common.impmagic = 0;
    manager->~omu__socketmgr_t();
    omu_mem_put(mctx, mem, sizeof(omu__socketmgr_t));
    return result;
}

void omu__socketmgr_destroy(omu_socketmgr_t **managerp) {
    REQUIRE(managerp != nullptr);
    omu__socketmgr_t *manager = M(*managerp);
    omu_mem_t *mctx = manager->mctx;

    LOCK(&manager->lock);
    while (!OMU_LIST_EMPTY(manager->socklist)) {
        omu__socket_manager_log(manager, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                                OMU_LOG_DEBUG(20), "%s",
                                omu_msgcat_get(omu_msgcat, MSGSET_SOCKET, MSG_SOCKETSREMAIN,
                                               "sockets exist"));
        WAIT(&manager->shutdown_ok, &manager->lock);
    }
    UNLOCK(&manager->lock);

    omu__socket_select_poke(manager, 0, POKE_EXIT);
    if (omu_thread_join(manager->watcher, nullptr) != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("omu_thread_join() %s", omu__socket_failed());

    cleanup_watcher(mctx, manager);
    (void)close(manager->pipe_fds[0]);
    (void)close(manager->pipe_fds[1]);
    RUNTIME_CHECK(omu_condition_destroy(&manager->shutdown_ok) == OMU_R_SUCCESS);
    RUNTIME_CHECK(omu_condition_destroy(&manager->ctl_room) == OMU_R_SUCCESS);
    DESTROYLOCK(&manager->ctl_lock);

    for (unsigned int i = 0; i < manager->maxsocks; i++)
        if (manager->fdstate[i] == FD_CLOSE_PENDING) (void)close(int(i));

    omu_mem_put(mctx, manager->fds, sizeof(omu__socket_t *) * manager->maxsocks);
    omu_mem_put(mctx, manager->fdstate, sizeof(int) * manager->maxsocks);
    omu_mem_put(mctx, manager->fdgen, sizeof(std::atomic<uint32_t>) * manager->maxsocks);
    if (manager->stats != nullptr) omu_stats_detach(&manager->stats);
    for (unsigned int i = 0; i < FDLOCK_COUNT; i++) DESTROYLOCK(&manager->fdlock[i]);
    omu_mem_put(mctx, manager->fdlock, sizeof(omu_mutex_t) * FDLOCK_COUNT);
    DESTROYLOCK(&manager->lock);
    manager->common.magic = 0;
    manager->common.impmagic = 0;
    manager->~omu__socketmgr_t();
    omu_mem_put(mctx, manager, sizeof(omu__socketmgr_t));
    omu_mem_detach(&mctx);
    *managerp = nullptr;
}

void omu__socketmgr_setreserved(omu_socketmgr_t *m, uint32_t reserved) {
    M(m)->reserved.store(reserved, std::memory_order_relaxed);
}

void omu___socketmgr_maxudp(omu_socketmgr_t *m, int maxudp) {
    M(m)->maxudp.store(maxudp, std::memory_order_relaxed);
}

omu_result_t omu__socketmgr_getmaxsockets(omu_socketmgr_t *m, unsigned int *nsockp) {
    omu__socketmgr_t *manager = M(m);
    REQUIRE(nsockp != nullptr);
    *nsockp = manager->maxsocks;
    return OMU_R_SUCCESS;
}

void omu__socketmgr_setstats(omu_socketmgr_t *m, omu_stats_t *stats) {
    omu__socketmgr_t *manager = M(m);
    omu_lockguard guard(&manager->lock);
    REQUIRE(OMU_LIST_EMPTY(manager->socklist));
    REQUIRE(manager->stats == nullptr);
    REQUIRE(omu_stats_ncounters(stats) == omu_sockstatscounter_max);
    omu_stats_attach(stats, &manager->stats);
}
