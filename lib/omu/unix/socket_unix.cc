// Unix-domain socket files (removing stale ones, setting the permissions of
// their directory) and descriptor-watch sockets: a caller's descriptor whose
// readiness the watcher reports by running a callback on a task.
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix/socket_p.h"

namespace {

// The path of a unix-domain address as a terminated text, also when it
// fills sun_path without a terminator.
struct unixpath {
    char text[sizeof(sockaddr_un::sun_path) + 1];
    explicit unixpath(const omu_sockaddr_t *sockaddr) {
        const char *p = sockaddr->type.sunix.sun_path;
        size_t len = strnlen(p, sizeof(sockaddr_un::sun_path));
        memcpy(text, p, len);
        text[len] = '\0';
    }
};

void unixlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void unixlog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, level, fmt, ap);
    va_end(ap);
}

bool socket_or_fifo(const struct stat &sb) {
    return S_ISSOCK(sb.st_mode) || S_ISFIFO(sb.st_mode);
}

// The body of both descriptor-watch workers.
void fdwatch_worker(omu_task_t *me, omu_event_t *ev, omu_eventtype_t evtype, int direction) {
    INSIST(ev->ev_type == evtype);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(sock != nullptr && VALID_SOCKET(&sock->common));
    const bool reading = direction == OMU_FDWATCH_READ;

    LOCK(&sock->lock);
    if (reading) {
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(60), omu_msgcat, MSGSET_SOCKET, 1412,
                        "internal_fdwatch_read: task %p got event %p", static_cast<void *>(me),
                        static_cast<void *>(ev));
        INSIST(sock->pending_recv);
    } else {
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(60), omu_msgcat, MSGSET_SOCKET, 1413,
                        "internal_fdwatch_write: task %p got event %p", static_cast<void *>(me),
                        static_cast<void *>(ev));
        INSIST(sock->pending_send);
    }
    UNLOCK(&sock->lock);

    // The callback runs without the lock; the pending flag keeps a second
    // report of this direction from being dispatched meanwhile.
    int more = sock->fdwatchcb(me, &sock->common, sock->fdwatcharg, direction);

    LOCK(&sock->lock);
    if (reading) {
        sock->pending_recv = false;
    } else {
        sock->pending_send = false;
    }
    if (omu__socket_dropinflight(sock)) return;
    if (more != 0)
        omu__socket_select_poke(sock->manager, sock->fd, reading ? POKE_READ : POKE_WRITE);
    UNLOCK(&sock->lock);
}

}  // namespace

void omu__socket_internal_fdwatch_read(omu_task_t *task, omu_event_t *event) {
    fdwatch_worker(task, event, OMU_SOCKEVT_INT_READABLE, OMU_FDWATCH_READ);
}

void omu__socket_internal_fdwatch_write(omu_task_t *task, omu_event_t *event) {
    fdwatch_worker(task, event, OMU_SOCKEVT_INT_WRITABLE, OMU_FDWATCH_WRITE);
}

omu_result_t omu__socket_fdwatchcreate(omu_socketmgr_t *manager0, int fd, int flags,
                                       omu_sockfdwatch_t callback, void *cbarg, omu_task_t *task,
                                       omu_socket_t **socketp) {
    REQUIRE(VALID_MANAGER(manager0));
    REQUIRE(socketp != nullptr && *socketp == nullptr);
    omu__socketmgr_t *manager = omu__socketmgr_impl(manager0);
    // The manager's tables have no slot for a descriptor outside them.
    REQUIRE(fd >= 0 && static_cast<unsigned int>(fd) < manager->maxsocks);
    REQUIRE(callback != nullptr);
    REQUIRE(task != nullptr);

    omu__socket_t *sock = nullptr;
    omu_result_t result = omu__socket_allocate(manager, omu_sockettype_fdwatch, &sock);
    if (result != OMU_R_SUCCESS) return result;

    sock->fd = fd;
    sock->fdwatcharg = cbarg;
    sock->fdwatchcb = callback;
    sock->fdwatchflags = flags;
    sock->fdwatchtask = task;
    sock->statsindex = fdwatchstatsindex;
    sock->common.methods = &omu__socket_methods;
    sock->references = 1;
    *socketp = &sock->common;

    omu__socket_manage(manager, sock, fd);

    if ((flags & OMU_FDWATCH_READ) != 0) omu__socket_select_poke(manager, fd, POKE_READ);
    if ((flags & OMU_FDWATCH_WRITE) != 0) omu__socket_select_poke(manager, fd, POKE_WRITE);

    omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_DEBUG(20),
                    omu_msgcat, MSGSET_SOCKET, 1409, "fdwatch-created");
    return OMU_R_SUCCESS;
}

omu_result_t omu__socket_fdwatchpoke(omu_socket_t *sock0, int flags) {
    REQUIRE(VALID_SOCKET(sock0));
    omu__socket_t *sock = omu__socket_impl(sock0);

    // A direction whose callback is in flight is re-armed by its worker
    // when the callback asks; poking it here would arm it twice.
    if ((flags & (OMU_FDWATCH_READ | OMU_FDWATCH_WRITE)) != 0) {
        LOCK(&sock->lock);
        if ((flags & OMU_FDWATCH_READ) != 0 && !sock->pending_recv)
            omu__socket_select_poke(sock->manager, sock->fd, POKE_READ);
        if ((flags & OMU_FDWATCH_WRITE) != 0 && !sock->pending_send)
            omu__socket_select_poke(sock->manager, sock->fd, POKE_WRITE);
        UNLOCK(&sock->lock);
    }
    omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, OMU_LOG_DEBUG(90),
                    omu_msgcat, MSGSET_SOCKET, 1423, "fdwatch-poked flags: %d", flags);
    return OMU_R_SUCCESS;
}

void omu__socket_cleanunix(const omu_sockaddr_t *sockaddr, omu_boolean_t active) {
    REQUIRE(sockaddr != nullptr);
    if (sockaddr->type.sa.sa_family != AF_UNIX) return;
    unixpath path(sockaddr);
    char strbuf[OMU_STRERRORSIZE];
    struct stat sb;

    if (active) {
        if (stat(path.text, &sb) < 0) {
            omu__strerror(errno, strbuf, sizeof(strbuf));
            unixlog(OMU_LOG_ERROR, "omu_socket_cleanunix: stat(%s): %s", path.text, strbuf);
            return;
        }
        if (!socket_or_fifo(sb)) {
            unixlog(OMU_LOG_ERROR, "omu_socket_cleanunix: %s: not a socket", path.text);
            return;
        }
        if (unlink(path.text) < 0) {
            omu__strerror(errno, strbuf, sizeof(strbuf));
            unixlog(OMU_LOG_ERROR, "omu_socket_cleanunix: unlink(%s): %s", path.text, strbuf);
        }
        return;
    }

    // Passive: the file goes only when nobody answers at it.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        omu__strerror(errno, strbuf, sizeof(strbuf));
        unixlog(OMU_LOG_WARNING, "omu_socket_cleanunix: socket(%s): %s", path.text, strbuf);
        return;
    }
    if (stat(path.text, &sb) < 0) {
        if (errno != ENOENT) {
            omu__strerror(errno, strbuf, sizeof(strbuf));
            unixlog(OMU_LOG_WARNING, "omu_socket_cleanunix: stat(%s): %s", path.text, strbuf);
        }
    } else if (!socket_or_fifo(sb)) {
        unixlog(OMU_LOG_WARNING, "omu_socket_cleanunix: %s: not a socket", path.text);
    } else if (connect(s, &sockaddr->type.sa, sizeof(struct sockaddr_un)) < 0) {
        int err = errno;
        if (err == ECONNREFUSED || err == ECONNRESET) {
            if (unlink(path.text) < 0) {
                omu__strerror(errno, strbuf, sizeof(strbuf));
                unixlog(OMU_LOG_WARNING, "omu_socket_cleanunix: unlink(%s): %s", path.text, strbuf);
            }
        } else {
            omu__strerror(err, strbuf, sizeof(strbuf));
            unixlog(OMU_LOG_WARNING, "omu_socket_cleanunix: connect(%s): %s", path.text, strbuf);
        }
    }
    close(s);
}

omu_result_t omu__socket_permunix(const omu_sockaddr_t *sockaddr, uint32_t perm, uint32_t owner,
                                  uint32_t group) {
    REQUIRE(sockaddr != nullptr);
    REQUIRE(sockaddr->type.sa.sa_family == AF_UNIX);
    REQUIRE(strnlen(sockaddr->type.sunix.sun_path, sizeof(sockaddr_un::sun_path)) <
            sizeof(sockaddr_un::sun_path));

    unixpath path(sockaddr);
    char *slash = strrchr(path.text, '/');
    if (slash == nullptr) {
        strcpy(path.text, ".");
    } else if (slash == path.text) {
        path.text[1] = '\0';
    } else {
        *slash = '\0';
    }

    omu_result_t result = OMU_R_SUCCESS;
    char strbuf[OMU_STRERRORSIZE];
    if (chmod(path.text, static_cast<mode_t>(perm)) < 0) {
        omu__strerror(errno, strbuf, sizeof(strbuf));
        unixlog(OMU_LOG_ERROR, "omu_socket_permunix: chmod(%s, %d): %s", path.text,
                static_cast<int>(perm), strbuf);
        result = OMU_R_FAILURE;
    }
    if (chown(path.text, static_cast<uid_t>(owner), static_cast<gid_t>(group)) < 0) {
        omu__strerror(errno, strbuf, sizeof(strbuf));
        unixlog(OMU_LOG_ERROR, "omu_socket_permunix: chown(%s, %d, %d): %s", path.text,
                static_cast<int>(owner), static_cast<int>(group), strbuf);
        result = OMU_R_FAILURE;
    }
    return result;
}
