// The entropy sources that read from the operating system: random devices
// and files of random data, the entropy daemon over a unix-domain stream
// socket, the wait for their descriptors, and the keyboard source.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/strerror.h>
#include <omu/time.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "entropy_p.h"
#include "unix/errno2result.h"

namespace {

// The daemon protocol's command byte: "send me N random bytes".
constexpr unsigned char USOCKET_CMD_READ = 0x01;

// Whether the next keyboard start is the first in the process.
bool first_kbd = true;

omu_result_t make_nonblock(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_NONBLOCK is added. The read and receive loops below depend on it: they stop on EAGAIN
    // where a blocking descriptor would hang.
    int flags = fcntl(fd, F_GETFL, 0);
    flags |= O_NONBLOCK;
    int ret = fcntl(fd, F_SETFL, flags);
    if (ret == -1) {
        char strbuf[128];
        omu__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("fcntl(%d, F_SETFL, %d): %s", fd, flags, strbuf);
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

// A source that has failed: closed, skipped from now on.
void fail_usocket(omu_entropysource_t *source) {
    omu_entropyusocketsource_t *us = &source->sources.usocket;
    close(us->handle);
    // The negative handle keeps the source out of the poll set in omu__entropy_waitforsources,
    // while the bad flag makes later reads return 0 and keeps omu__entropy_closesource from
    // closing the descriptor number again, which may by then belong to another file.
    us->handle = -1;
    us->status = omu_usocketsource_disconnected;
    source->bad = OMU_TRUE;
}

}  // namespace

void omu__entropy_closesource(omu_entropysource_t *source) {
    if (source->bad) {
        return;  // already closed when it failed
    }
    if (source->type == ENTROPY_SOURCETYPE_FILE) {
        (void)close(source->sources.file.handle);
        source->sources.file.handle = -1;
    } else if (source->type == ENTROPY_SOURCETYPE_USOCKET) {
        (void)close(source->sources.usocket.handle);
        source->sources.usocket.handle = -1;
    }
}

// Takes a wish in bits and returns the number of bits added to the pool, which may be fewer or
// more than asked. Running dry for the moment leaves the source usable. End of file or a real read
// error closes it for good, yet what was added before that still counts in the result.
unsigned int omu__entropy_getfromfilesource(omu_entropysource_t *source, uint32_t desired) {
    omu_entropy_t *ent = source->ent;
    unsigned char buf[RND_READ_MAX];
    int fd = source->sources.file.handle;
    unsigned int added = 0;

    if (source->bad) {
        return 0;
    }
    // Bits become whole bytes, rounded up: 100 bits give 12 plus 1, so 13 bytes, and the full 104
    // bits are then counted as added.
    desired = desired / 8 + (desired % 8 != 0 ? 1 : 0);
    while (desired > 0) {
        ssize_t n = read(fd, buf, OMU_MIN(desired, sizeof(buf)));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            goto err;
        }
        if (n == 0) {
            goto err;  // a file of random data is used once
        }
        omu__entropypool_adddata(ent, buf, unsigned(n), unsigned(n) * 8);
        added += unsigned(n) * 8;
        desired -= unsigned(OMU_MIN(size_t(n), size_t(desired)));
    }
    // The buffer held bytes that are now in the pool. explicit_bzero is used because a plain
    // memset of a dying local may be optimized away.
    explicit_bzero(buf, sizeof(buf));
    return added;

err:
    explicit_bzero(buf, sizeof(buf));
    (void)close(fd);
    source->sources.file.handle = -1;
    source->bad = OMU_TRUE;
    return added;
}

// Runs the daemon exchange as a state machine whose state lives in the source, not on the stack.
// Each round sends a command byte and a count byte, then reads a count byte and that many data
// bytes. Whenever the socket is not ready the method returns what it has so far, and the next call
// re-enters the switch at the step that was left open. Returns the bits added.
unsigned int omu__entropy_getfromusocketsource(omu_entropysource_t *source, uint32_t desired) {
    omu_entropy_t *ent = source->ent;
    omu_entropyusocketsource_t *us = &source->sources.usocket;
    unsigned char buf[RND_READ_MAX];
    unsigned int added = 0;
    int fd = us->handle;

    if (source->bad) {
        return 0;
    }
    desired = desired / 8 + (desired % 8 != 0 ? 1 : 0);
    while (desired > 0) {
        // The count travels in a single byte, so a larger wish is split over several rounds of the
        // loop.
        unsigned char sz_to_recv = (unsigned char)OMU_MIN(desired, RND_READ_MAX);
        ssize_t n = 0;

        switch (us->status) {
            case omu_usocketsource_connected:
            case omu_usocketsource_connecting: {
                // A connection still being set up is treated like a finished one: until it is
                // ready the send fails with EAGAIN, the state stays as it is, and a later call
                // tries again.
                buf[0] = USOCKET_CMD_READ;
                buf[1] = sz_to_recv;
                // MSG_NOSIGNAL: a daemon that went away must fail the source,
                // not kill the process with SIGPIPE.
                n = send(fd, buf, 2, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                        errno == ECONNRESET) {
                        goto out;
                    }
                    goto err;
                }
                // Only the command byte went out. The state records this, so that a later call
                // sends just the count and does not repeat the command, which the daemon would
                // take for the count.
                if (n == 1) {
                    us->status = omu_usocketsource_ndesired;
                    goto ndesired;
                }
                us->status = omu_usocketsource_wrote;
                goto wrote;
            }
            case omu_usocketsource_ndesired:
            ndesired:
                // On re-entry this count comes from the present call's wish, not the earlier one.
                // That is harmless, since the daemon has not yet seen any count for this request.
                n = send(fd, &sz_to_recv, 1, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                        errno == ECONNRESET) {
                        goto out;
                    }
                    goto err;
                }
                INSIST(n == 1);
                us->status = omu_usocketsource_wrote;
                [[fallthrough]];
            case omu_usocketsource_wrote:
            wrote : {
                // The daemon's count byte. It is waited for in steps of one
                // millisecond, but only ENTROPY_USOCKET_REPLY_RETRIES times: a
                // daemon that never answers must not hold this caller and the
                // entropy lock for ever. The request stays in flight (state
                // wrote) and a later poll takes up its reply.
                unsigned int tries = 0;
                for (;;) {
                    n = recv(fd, buf, 1, 0);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        if (++tries > ENTROPY_USOCKET_REPLY_RETRIES) {
                            goto out;
                        }
                        usleep(1000);
                        continue;
                    }
                    break;
                }
                if (n < 0) {
                    if (errno == EINTR) {
                        goto out;
                    }
                    goto err;
                }
                if (n == 0) {
                    goto err;  // the daemon closed the connection
                }
                us->status = omu_usocketsource_reading;
                us->sz_to_recv = buf[0];
                // The count comes from the peer and becomes the length of the next recv into buf,
                // so it must be checked against the buffer size first.
                if (us->sz_to_recv > RND_READ_MAX) {
                    goto err;
                }
                [[fallthrough]];
            }
            case omu_usocketsource_reading:
                if (us->sz_to_recv != 0U) {
                    // A stream socket may deliver less than asked for. The remainder stays in
                    // sz_to_recv and the state stays at reading, so the next round or the next
                    // call goes on from there.
                    n = recv(fd, buf, us->sz_to_recv, 0);
                    if (n < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                            goto out;
                        }
                        goto err;
                    }
                    if (n == 0) {
                        goto err;  // closed while reply bytes are expected
                    }
                } else {
                    n = 0;
                }
                break;
            default:
                goto err;
        }

        // With 20 bytes announced and 12 received, 8 remain and the state is kept. Once the rest
        // arrives the reply is complete, and the connection is ready for a new request.
        if (size_t(n) == us->sz_to_recv) {
            us->status = omu_usocketsource_connected;
        } else {
            us->sz_to_recv -= unsigned(n);
        }
        // Only a reply that announced zero bytes gets here with n at 0. The daemon has nothing to
        // give now, so leaving the loop avoids asking it again and again.
        if (n == 0) {
            goto out;
        }
        omu__entropypool_adddata(ent, buf, unsigned(n), unsigned(n) * 8);
        added += unsigned(n) * 8;
        // A reply to a request from an earlier call can be longer than this call's wish. Capping
        // the subtraction keeps the unsigned count from wrapping round to a huge value.
        desired -= unsigned(OMU_MIN(size_t(n), size_t(desired)));
    }

out:
    explicit_bzero(buf, sizeof(buf));
    return added;

err:
    explicit_bzero(buf, sizeof(buf));
    fail_usocket(source);
    return added;
}

// Blocks without a time limit until a descriptor is ready and returns how many are. The result is
// -1 when there is nothing to wait for, when memory runs out or when poll fails, which includes an
// interrupting signal.
int omu__entropy_waitforsources(omu_entropy_t *ent) {
    // poll() rather than select(): it takes any descriptor number the
    // process can have, where fd_set stops at FD_SETSIZE.
    if (ent->nsources == 0) {
        return -1;
    }
    // Sized for one entry per source. Sources without an open descriptor take no entry, so nfds
    // may end up smaller, but the block must be given back with this same size.
    size_t size = sizeof(struct pollfd) * ent->nsources;
    auto *fds = static_cast<struct pollfd *>(omu_mem_get(ent->mctx, size));
    if (fds == nullptr) {
        return -1;
    }
    nfds_t nfds = 0;
    for (omu_entropysource_t *s = OMU_LIST_HEAD(ent->sources); s != nullptr;
         s = OMU_LIST_NEXT(s, link)) {
        if (s->type == ENTROPY_SOURCETYPE_FILE) {
            if (s->sources.file.handle >= 0) {
                fds[nfds].fd = s->sources.file.handle;
                fds[nfds].events = POLLIN;
                nfds++;
            }
        } else if (s->type == ENTROPY_SOURCETYPE_USOCKET) {
            const omu_entropyusocketsource_t *us = &s->sources.usocket;
            if (us->handle < 0) {
                continue;
            }
            switch (us->status) {
                case omu_usocketsource_connecting:
                case omu_usocketsource_connected:
                case omu_usocketsource_ndesired:
                    // In these states the next step is a send, so the wait is for room to write; a
                    // connect in progress also reports its end as writable. The two states after
                    // them wait for the daemon's bytes instead.
                    fds[nfds].fd = us->handle;
                    fds[nfds].events = POLLOUT;
                    nfds++;
                    break;
                case omu_usocketsource_wrote:
                case omu_usocketsource_reading:
                    fds[nfds].fd = us->handle;
                    fds[nfds].events = POLLIN;
                    nfds++;
                    break;
                case omu_usocketsource_disconnected:
                    break;
            }
        }
    }
    int cc = -1;
    if (nfds > 0) {
        for (size_t i = 0; i < nfds; i++) {
            fds[i].revents = 0;
        }
        cc = poll(fds, nfds, -1);
    }
    omu_mem_put(ent->mctx, fds, size);
    return cc < 0 ? -1 : cc;
}

omu_result_t omu_entropy_createfilesource(omu_entropy_t *ent, const char *fname) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(fname != nullptr);

    // Held until return, which is why the source is added at the end through the variant that
    // expects the lock to be taken already.
    omu_lockguard guard(&ent->lock);

    struct stat sb;
    if (stat(fname, &sb) < 0) {
        return omu__errno2result(errno);
    }
    // The kind of file decides the path: sockets and FIFOs are reached by connect, everything else
    // is opened and read.
    bool is_usocket = S_ISSOCK(sb.st_mode) || S_ISFIFO(sb.st_mode);
    struct sockaddr_un sname;
    int fd;
    if (is_usocket) {
        // A path that does not fit the address's path field is refused
        // rather than cut: a shortened path names another file.
        std::memset(&sname, 0, sizeof(sname));
        if (std::strlen(fname) >= sizeof(sname.sun_path)) {
            return OMU_R_NOSPACE;
        }
        fd = socket(PF_UNIX, SOCK_STREAM, 0);
    } else {
        fd = open(fname, O_RDONLY | O_NONBLOCK, 0);
    }
    if (fd < 0) {
        return omu__errno2result(errno);
    }
    omu_result_t ret = make_nonblock(fd);
    if (ret != OMU_R_SUCCESS) {
        close(fd);
        return ret;
    }

    omu_usocketsource_status_t status = omu_usocketsource_connected;
    if (is_usocket) {
        sname.sun_family = AF_UNIX;
        std::strcpy(sname.sun_path, fname);  // length checked above
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sname), sizeof(sname)) < 0) {
            // The descriptor is already non-blocking, so connect may return before it is done.
            // That is no failure; the source starts out as connecting.
            if (errno != EINPROGRESS) {
                ret = omu__errno2result(errno);
                close(fd);
                return ret;
            }
            status = omu_usocketsource_connecting;
        }
    }

    auto *source =
        static_cast<omu_entropysource_t *>(omu_mem_get(ent->mctx, sizeof(omu_entropysource_t)));
    if (source == nullptr) {
        close(fd);
        return OMU_R_NOMEMORY;
    }
    std::memset(source, 0, sizeof(*source));
    source->magic = SOURCE_MAGIC;
    source->ent = ent;
    source->total = 0;
    source->bad = OMU_FALSE;
    // The memset left 0 here, which is a valid descriptor number; -1 marks the keyboard as not
    // open.
    source->kbd.fd = -1;
    OMU_LINK_INIT(source, link);
    if (is_usocket) {
        source->type = ENTROPY_SOURCETYPE_USOCKET;
        source->sources.usocket.handle = fd;
        source->sources.usocket.status = status;
        source->sources.usocket.sz_to_recv = 0;
    } else {
        source->type = ENTROPY_SOURCETYPE_FILE;
        source->sources.file.handle = fd;
    }
    omu__entropy_addsourcelocked(ent, source);
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------- keyboard

omu_result_t omu__entropy_kbdstart(omu_entropysource_t *source, void *arg, omu_boolean_t blocking) {
    OMU_UNUSED(arg);
    // Typing means waiting for a person, so a caller that must not block is turned away before
    // anything is printed or opened.
    if (!blocking) {
        return OMU_R_NOENTROPY;
    }
    if (first_kbd) {
        if (source->warn_keyboard) {
            fprintf(stderr,
                    "You must use the keyboard to create entropy, since your system is lacking\n"
                    "/dev/random (or equivalent)\n\n");
        }
        // Cleared even if the warning was switched off, so only the very first start in the
        // process can print the long text.
        first_kbd = false;
    }
    fprintf(stderr, "start typing:\n");
    return omu_keyboard_open(&source->kbd);
}

omu_result_t omu__entropy_kbdget(omu_entropysource_t *source, void *arg, omu_boolean_t blocking) {
    OMU_UNUSED(arg);
    if (!blocking) {
        return OMU_R_NOTBLOCKING;
    }
    unsigned char c;
    omu_result_t result = omu_keyboard_getchar(&source->kbd, &c);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    omu_time_t t;
    RUNTIME_CHECK(omu_time_now(&t) == OMU_R_SUCCESS);
    // The sample pairs the moment of the key press, taken right after the read returns, with the
    // character itself. The nanosecond part varies even when the same key is struck repeatedly.
    result = omu_entropy_addcallbacksample(source, t.nanoseconds, c);
    if (result != OMU_R_SUCCESS) {
        fprintf(stderr, "\r\n");
        return result;
    }
    fprintf(stderr, ".");
    fflush(stderr);
    return result;
}

void omu__entropy_kbdstop(omu_entropysource_t *source, void *arg) {
    OMU_UNUSED(arg);
    // A cancelled keyboard gets no closing message, but it is still closed below.
    if (!omu_keyboard_canceled(&source->kbd)) {
        fprintf(stderr, "stop typing.\r\n");
    }
    (void)omu_keyboard_close(&source->kbd, 3);
}
