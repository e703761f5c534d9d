// Socket input and output: receives and sends of regions and buffer lists,
// tried at once by the caller and otherwise queued and served in order by
// the receive and send workers; completion events and IPv6 packet information.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/strerror.h>

#include "unix/errno2result.h"
#include "unix/socket_p.h"

namespace {

constexpr int MAXSCATTERGATHER_RECV = 8;
constexpr int MAXSCATTERGATHER_SEND = 8;
constexpr int NRETRIES = 10;
// Room for one IPv6 packet-information control item.
constexpr size_t CMSGBUF_SIZE = CMSG_SPACE(sizeof(struct in6_pktinfo));

// The outcome of one attempt.
enum doio_t { DOIO_SUCCESS, DOIO_SOFT, DOIO_HARD, DOIO_EOF };

bool soft_error(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == 0; }

omu__socket_t *S(omu_socket_t *s) {
    REQUIRE(VALID_SOCKET(s));
    return omu__socket_impl(s);
}

omu_socketevent_t *SEV(omu_event_t *ev) { return reinterpret_cast<omu_socketevent_t *>(ev); }

// Each control buffer the calls use lives on the caller's stack: UDP
// attempts run on several threads at once without the socket's lock, so a
// control buffer kept in the socket would be written by two receives at
// the same time. The socket's own buffers give the size.
struct cmsgbuf {
    alignas(struct cmsghdr) unsigned char data[CMSGBUF_SIZE];
};

void destroy_socketevent(omu_event_t *event) {
    omu_socketevent_t *ev = SEV(event);
    INSIST(OMU_LIST_EMPTY(ev->bufferlist));
    ev->destroy(event);
}

void prepare_event(omu__socket_t *sock, omu_socketevent_t *ev, omu_region_t *region) {
    ev->common.ev_sender = sock;
    ev->result = OMU_R_UNEXPECTED;
    OMU_LIST_INIT(ev->bufferlist);
    if (region != nullptr)
        ev->region = *region;
    else {
        ev->region.base = nullptr;
        ev->region.length = 0;
    }
    ev->n = 0;
    ev->offset = 0;
    ev->attributes = 0;
}

omu_socketevent_t *allocate_socketevent(omu__socket_t *sock, omu_eventtype_t type,
                                        omu_taskaction_t action, void *arg) {
    omu_event_t *event = omu_event_allocate(sock->manager->mctx, sock, type, action, arg,
                                            sizeof(omu_socketevent_t));
    if (event == nullptr) return nullptr;
    omu_socketevent_t *ev = SEV(event);
    memset(reinterpret_cast<unsigned char *>(ev) + sizeof(omu_event_t), 0,
           sizeof(omu_socketevent_t) - sizeof(omu_event_t));
    OMU_LINK_INIT(&ev->address, link);
    prepare_event(sock, ev, nullptr);
    ev->destroy = event->ev_destroy;
    event->ev_destroy = destroy_socketevent;
    return ev;
}

[[gnu::always_inline]] inline void socket_log(omu__socket_t *sock, const omu_sockaddr_t *address,
                                              int level, int msg, const char *text) {
    // Tested here, inline (the compiler kept a call of it otherwise): every
    // datagram read passes one of these lines, and the variable arguments'
    // set-up costs more than the test.
    if (!omu_log_wouldlog(omu_lctx, level)) return;
    omu__socket_log(sock, address, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET, level,
                    msg != 0 ? omu_msgcat : nullptr, MSGSET_SOCKET, msg, "%s", text);
}

}  // namespace

namespace {

// Posting a completion: the socket becomes the sender; a queued event is
// unlinked (the socket's lock is then held) and drops its task reference.
// With a batch, the task joins its ready queue at the batch's flush, with
// the others. Inline: every datagram's completion comes through here.
[[gnu::always_inline]] inline void postdone(omu__socket_t *sock, omu_eventlist_t *list,
                                            omu_socketevent_t **evp, omu_taskreadybatch *batch) {
    omu_socketevent_t *ev = *evp;
    *evp = nullptr;
    omu_task_t *task = static_cast<omu_task_t *>(ev->common.ev_sender);
    ev->common.ev_sender = sock;
    if (OMU_LINK_LINKED(&ev->common, ev_link)) OMU_LIST_UNLINK(*list, &ev->common, ev_link);
    omu_event_t *event = &ev->common;
    const bool attached = (ev->attributes & OMU_SOCKEVT_ATTACHED) != 0;
    if (batch == nullptr) {
        if (attached)
            omu__task_sendanddetach(&task, &event);
        else
            omu__task_send(task, &event);
    } else if (attached) {
        omu__task_sendanddetach_batched(&task, &event, batch);
    } else {
        omu__task_send_batched(task, &event, batch);
    }
}

}  // namespace

void omu__socket_postdone(omu__socket_t *sock, omu_eventlist_t *list, omu_socketevent_t **evp) {
    postdone(sock, list, evp, nullptr);
}

void omu__socket_postdone_batched(omu__socket_t *sock, omu_eventlist_t *list,
                                  omu_socketevent_t **evp, omu_taskreadybatch *batch) {
    postdone(sock, list, evp, batch);
}

namespace {

// Socket locked: a held send has gone. The count changes only under the
// lock, so no read-modify-write is needed; the release pairs with the
// receive path's unlocked read, which may then take the datagram that
// overwrites the held send's region.
inline void drop_held(omu__socket_t *sock) {
    sock->heldsends.store(sock->heldsends.load(std::memory_order_relaxed) - 1,
                          std::memory_order_release);
}

}  // namespace

void omu__socket_senddone(omu__socket_t *sock, omu_socketevent_t **evp) {
    omu_socketevent_t *ev = *evp;
    if ((ev->attributes & SOCKEVT_HELD) == 0) {
        omu__socket_postdone(sock, &sock->send_list, evp);
        return;
    }
    // Done for its caller when it was queued: nobody waits for an event.
    // Its result stays as the caller read it (a failure was logged).
    *evp = nullptr;
    OMU_LIST_UNLINK(sock->send_list, &ev->common, ev_link);
    ev->attributes &= ~SOCKEVT_HELD;
    drop_held(sock);
}

namespace {

// omu__socket_senddone for one of a batch's completions; inline in the
// batch's loop, once a datagram, as the receives' posting is.
[[gnu::always_inline]] inline void senddone_batched(omu__socket_t *sock, omu_socketevent_t **evp,
                                                    omu_taskreadybatch *batch) {
    omu_socketevent_t *ev = *evp;
    if ((ev->attributes & SOCKEVT_HELD) == 0) {
        postdone(sock, &sock->send_list, evp, batch);
        return;
    }
    *evp = nullptr;
    // A batch's write takes the run it sent off the queue at once.
    if (OMU_LINK_LINKED(&ev->common, ev_link))
        OMU_LIST_UNLINK(sock->send_list, &ev->common, ev_link);
    ev->attributes &= ~SOCKEVT_HELD;
    drop_held(sock);
}

}  // namespace

void omu__socket_senddone_batched(omu__socket_t *sock, omu_socketevent_t **evp,
                                  omu_taskreadybatch *batch) {
    senddone_batched(sock, evp, batch);
}

namespace {

void send_recvdone_event(omu__socket_t *sock, omu_socketevent_t **evp) {
    omu__socket_postdone(sock, &sock->recv_list, evp);
}
void send_senddone_event(omu__socket_t *sock, omu_socketevent_t **evp) {
    omu__socket_senddone(sock, evp);
}

// ---- One receive attempt ----
//
// The header set-up and the taking in of a read, for receives and sends
// alike, are made inline in the batch loops: called once a datagram, their
// frames (register saves, the return) cost about as much as their bodies.

[[gnu::always_inline]] inline unsigned int build_msghdr_recv(omu__socket_t *sock,
                                                             omu_socketevent_t *ev,
                                                             struct msghdr *msg, struct iovec *iov,
                                                             cmsgbuf *cbuf) {
    // Each field is set below, rather than the header cleared first: a
    // clearing of its size is a string store, slow to start, once a
    // datagram.
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    if (sock->type == omu_sockettype_udp) {
        // Cleared so that what the kernel leaves unwritten (it writes the
        // sender's address and gives its length) reads as no address. An
        // IPv4 or IPv6 socket's sender never takes more than an IPv6
        // address, and an address's bytes past its length are no part of
        // it, so only that much is cleared there: the whole structure,
        // sized for a path name, is five times as many stores a datagram.
        if (sock->pf == AF_INET || sock->pf == AF_INET6)
            memset(&ev->address.type, 0, sizeof(ev->address.type.sin6));
        else
            memset(&ev->address, 0, sizeof(ev->address));
        OMU_LINK_INIT(&ev->address, link);
        msg->msg_name = &ev->address.type.sa;
        msg->msg_namelen = sizeof(ev->address.type);
    } else {
        ev->address = sock->peer_address;
    }

    int iovcount = 0;
    unsigned int read_count = 0;
    omu_buffer_t *buffer = OMU_LIST_HEAD(ev->bufferlist);
    if (buffer != nullptr) {
        while (buffer != nullptr && omu_buffer_availablelength(buffer) == 0)
            buffer = OMU_LIST_NEXT(buffer, link);
        for (; buffer != nullptr; buffer = OMU_LIST_NEXT(buffer, link)) {
            unsigned int avail = omu_buffer_availablelength(buffer);
            if (avail == 0) continue;
            INSIST(iovcount < MAXSCATTERGATHER_RECV);
            iov[iovcount].iov_base = omu_buffer_used(buffer);
            iov[iovcount].iov_len = avail;
            read_count += avail;
            iovcount++;
        }
    } else {
        iov[0].iov_base = ev->region.base + ev->n;
        iov[0].iov_len = ev->region.length - ev->n;
        read_count = ev->region.length - ev->n;
        iovcount = 1;
    }
    msg->msg_iov = iov;
    msg->msg_iovlen = size_t(iovcount);
    if (sock->type == omu_sockettype_udp) {
        msg->msg_control = cbuf->data;
        msg->msg_controllen = sock->recvcmsgbuflen;
        INSIST(sock->recvcmsgbuflen <= sizeof(cbuf->data));
    }
    return read_count;
}

[[gnu::always_inline]] inline void process_cmsg(omu__socket_t *sock, struct msghdr *msg,
                                                omu_socketevent_t *ev) {
    // These bits describe the datagram that completes the receive: what an
    // earlier datagram of the same request left there (an empty one, which
    // completes nothing) is cleared, or an empty datagram sent to a
    // multicast group would mark the next unicast one as multicast.
    ev->attributes &= ~(OMU_SOCKEVT_TRUNCATED | OMU_SOCKEVT_CTL_TRUNCATED |
                        OMU_SOCKEVT_HAS_PKTINFO | OMU_SOCKEVT_MULTICAST_DEST);
    if ((msg->msg_flags & MSG_TRUNC) != 0) ev->attributes |= OMU_SOCKEVT_TRUNCATED;
    if ((msg->msg_flags & MSG_CTRUNC) != 0) ev->attributes |= OMU_SOCKEVT_CTL_TRUNCATED;
    if (msg->msg_controllen == 0 || msg->msg_control == nullptr) return;
    if (msg->msg_controllen < sizeof(struct cmsghdr)) return;

    for (struct cmsghdr *cmsgp = CMSG_FIRSTHDR(msg); cmsgp != nullptr;
         cmsgp = CMSG_NXTHDR(msg, cmsgp)) {
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(90), omu_msgcat, MSGSET_SOCKET, MSG_PROCESSCMSG,
                        "processing cmsg %p", static_cast<void *>(cmsgp));
        if (cmsgp->cmsg_level == IPPROTO_IPV6 && cmsgp->cmsg_type == IPV6_PKTINFO &&
            cmsgp->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            memcpy(&ev->pktinfo, CMSG_DATA(cmsgp), sizeof(struct in6_pktinfo));
            ev->attributes |= OMU_SOCKEVT_HAS_PKTINFO;
            omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(90), omu_msgcat, MSGSET_SOCKET, MSG_IFRECEIVED,
                            "interface received on ifindex %u", ev->pktinfo.ipi6_ifindex);
            if (ev->pktinfo.ipi6_addr.s6_addr[0] == 0xff)
                ev->attributes |= OMU_SOCKEVT_MULTICAST_DEST;
        }
    }
}

// Classifies a failed receive (error number e) of ev.
doio_t recv_failed(omu__socket_t *sock, omu_socketevent_t *ev, int recv_errno) {
    if (soft_error(recv_errno)) return DOIO_SOFT;
    if (omu_log_wouldlog(omu_lctx, OMU_LOG_DEBUG(60))) {
        char strbuf[OMU_STRERRORSIZE];
        omu__strerror(recv_errno, strbuf, sizeof(strbuf));
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(60), omu_msgcat, MSGSET_SOCKET, MSG_DOIORECV,
                        "doio_recv: recvmsg(%d) %d bytes, err %d/%s", sock->fd, -1, recv_errno,
                        strbuf);
    }
    bool connected = sock->connected;
    omu_result_t result;
    switch (recv_errno) {
    case ECONNREFUSED: result = OMU_R_CONNREFUSED; goto soft_unless_connected;
    case ENETUNREACH: result = OMU_R_NETUNREACH; goto soft_unless_connected;
    case EHOSTUNREACH: result = OMU_R_HOSTUNREACH; goto soft_unless_connected;
    case EHOSTDOWN: result = OMU_R_HOSTDOWN; goto soft_unless_connected;
    case EADDRNOTAVAIL: result = OMU_R_ADDRNOTAVAIL; goto soft_unless_connected;
    case EPROTO: result = OMU_R_HOSTUNREACH; goto soft_unless_connected;
    case EINVAL: result = OMU_R_HOSTUNREACH; goto soft_unless_connected;
    case ENOBUFS: result = OMU_R_NORESOURCES; break;
    default: result = omu__errno2result(recv_errno); break;
    }
    goto hard;
soft_unless_connected:
    if (!connected) return DOIO_SOFT;
hard:
    ev->result = result;
    omu__socket_inc_stats(sock->manager->stats, sock->statsindex[STATID_RECVFAIL]);
    return DOIO_HARD;
}

// Whether a datagram's sender, as a read left it in ev, is an IPv4 or IPv6
// address with port zero. Outside input: an address the kernel did not
// fill was cleared before the read, and a port is 0 in either byte order.
[[gnu::always_inline]] inline bool sender_port_zero(const omu_socketevent_t *ev) {
    int family = ev->address.type.sa.sa_family;
    return (family == AF_INET && ev->address.type.sin.sin_port == 0) ||
           (family == AF_INET6 && ev->address.type.sin6.sin6_port == 0);
}

// Takes in the cc bytes that one read put into ev (its header in msghdr,
// read_count the room it offered).
[[gnu::always_inline]] inline doio_t recv_taken(omu__socket_t *sock, omu_socketevent_t *ev,
                                                struct msghdr *msghdr, unsigned int read_count,
                                                size_t cc) {
    if (cc == 0 && sock->type != omu_sockettype_udp) return DOIO_EOF;

    if (sock->type == omu_sockettype_udp) {
        ev->address.length = msghdr->msg_namelen;
        if (sender_port_zero(ev)) {
            socket_log(sock, &ev->address, OMU_LOG_DEBUG(60), MSG_ZEROPORT,
                       "dropping source port zero packet");
            return DOIO_SOFT;
        }
        int maxudp = sock->manager->maxudp.load(std::memory_order_relaxed);
        if (maxudp != 0 && cc > size_t(maxudp)) return DOIO_SOFT;
    }

    socket_log(sock, &ev->address, OMU_LOG_DEBUG(60), MSG_PKTRECV, "packet received correctly");

    if (sock->type == omu_sockettype_udp) process_cmsg(sock, msghdr, ev);

    unsigned int count = static_cast<unsigned int>(cc);
    ev->n += count;
    omu_buffer_t *buffer = OMU_LIST_HEAD(ev->bufferlist);
    unsigned int left = count;
    while (buffer != nullptr && left > 0) {
        unsigned int avail = omu_buffer_availablelength(buffer);
        if (avail > 0) {
            unsigned int take = avail < left ? avail : left;
            omu_buffer_add(buffer, take);
            left -= take;
        }
        buffer = OMU_LIST_NEXT(buffer, link);
    }
    if (!OMU_LIST_EMPTY(ev->bufferlist)) INSIST(left == 0);

    if (count == read_count || ev->n >= ev->minimum) {
        ev->result = OMU_R_SUCCESS;
        return DOIO_SUCCESS;
    }
    return DOIO_SOFT;
}

doio_t doio_recv(omu__socket_t *sock, omu_socketevent_t *ev) {
    struct msghdr msghdr;
    struct iovec iov[MAXSCATTERGATHER_RECV];
    cmsgbuf cbuf;
    unsigned int read_count = build_msghdr_recv(sock, ev, &msghdr, iov, &cbuf);

    ssize_t cc = recvmsg(sock->fd, &msghdr, 0);
    if (cc < 0) return recv_failed(sock, ev, errno);
    return recv_taken(sock, ev, &msghdr, read_count, size_t(cc));
}

// ---- One send attempt ----

[[gnu::always_inline]] inline unsigned int build_msghdr_send(omu__socket_t *sock,
                                                             omu_socketevent_t *ev,
                                                             struct msghdr *msg, struct iovec *iov,
                                                             cmsgbuf *cbuf) {
    // Field by field, as a receive's header is.
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    if (!sock->connected) {
        msg->msg_name = &ev->address.type.sa;
        msg->msg_namelen = ev->address.length;
    }

    int iovcount = 0;
    unsigned int write_count = 0;
    omu_buffer_t *buffer = OMU_LIST_HEAD(ev->bufferlist);
    if (buffer != nullptr) {
        unsigned int skip_count = ev->n;
        while (buffer != nullptr) {
            unsigned int used = omu_buffer_usedlength(buffer);
            if (skip_count < used) break;
            skip_count -= used;
            buffer = OMU_LIST_NEXT(buffer, link);
        }
        for (; buffer != nullptr; buffer = OMU_LIST_NEXT(buffer, link)) {
            unsigned int used = omu_buffer_usedlength(buffer);
            if (used <= skip_count) continue;
            INSIST(iovcount < MAXSCATTERGATHER_SEND);
            iov[iovcount].iov_base = omu_buffer_base(buffer) + skip_count;
            iov[iovcount].iov_len = used - skip_count;
            write_count += used - skip_count;
            skip_count = 0;
            iovcount++;
        }
        INSIST(skip_count == 0);
    } else {
        iov[0].iov_base = ev->region.base + ev->n;
        iov[0].iov_len = ev->region.length - ev->n;
        write_count = ev->region.length - ev->n;
        iovcount = 1;
    }
    msg->msg_iov = iov;
    msg->msg_iovlen = size_t(iovcount);

    if (sock->type == omu_sockettype_udp && (ev->attributes & OMU_SOCKEVT_HAS_PKTINFO) != 0) {
        omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_DEBUG(90), omu_msgcat, MSGSET_SOCKET, MSG_SENDTODATA,
                        "sendto pktinfo data, ifindex %u", ev->pktinfo.ipi6_ifindex);
        INSIST(CMSG_SPACE(sizeof(struct in6_pktinfo)) <= sock->sendcmsgbuflen);
        INSIST(sock->sendcmsgbuflen <= sizeof(cbuf->data));
        memset(cbuf->data, 0, sizeof(cbuf->data));
        msg->msg_control = cbuf->data;
        msg->msg_controllen = CMSG_SPACE(sizeof(struct in6_pktinfo));
        struct cmsghdr *cmsgp = CMSG_FIRSTHDR(msg);
        cmsgp->cmsg_level = IPPROTO_IPV6;
        cmsgp->cmsg_type = IPV6_PKTINFO;
        cmsgp->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
        memcpy(CMSG_DATA(cmsgp), &ev->pktinfo, sizeof(struct in6_pktinfo));
    }
    return write_count;
}

// Classifies a failed send (error number e) of ev.
doio_t send_failed(omu__socket_t *sock, omu_socketevent_t *ev, int send_errno) {
    if (soft_error(send_errno)) return DOIO_SOFT;
    omu_result_t result;
    switch (send_errno) {
    case ECONNREFUSED:
        if (!sock->connected) return DOIO_SOFT;
        result = OMU_R_CONNREFUSED;
        break;
    case EACCES: result = OMU_R_NOPERM; break;
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL: result = OMU_R_ADDRNOTAVAIL; break;
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case EPERM: result = OMU_R_HOSTUNREACH; break;
    case ENETUNREACH: result = OMU_R_NETUNREACH; break;
    case ENOBUFS: result = OMU_R_NORESOURCES; break;
    case EPIPE: result = OMU_R_NOTCONNECTED; break;
    case ECONNRESET: result = OMU_R_CONNECTIONRESET; break;
    default: {
        char addrbuf[OMU_SOCKADDR_TEXTSIZE];
        char strbuf[OMU_STRERRORSIZE];
        omu_sockaddr_format(&ev->address, addrbuf, sizeof(addrbuf));
        omu__strerror(send_errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("internal_send: %s: %s", addrbuf, strbuf);
        result = omu__errno2result(send_errno);
        break;
    }
    }
    omu__socket_inc_stats(sock->manager->stats, sock->statsindex[STATID_SENDFAIL]);
    if ((ev->attributes & SOCKEVT_HELD) != 0) {
        // Its caller was told "done" and may be reading the event's result:
        // the failure is reported here instead.
        omu__socket_log(sock, &ev->address, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                        OMU_LOG_WARNING, nullptr, 0, 0, "error sending held datagram: %s",
                        omu_result_totext(result));
        return DOIO_HARD;
    }
    ev->result = result;
    return DOIO_HARD;
}

// Takes in the cc bytes one write sent of ev's write_count (inline in the
// batch loop, once a datagram, as the receive's taking in is).
[[gnu::always_inline]] inline doio_t send_taken(omu__socket_t *sock, omu_socketevent_t *ev,
                                                unsigned int write_count, size_t cc) {
    if (cc == 0) {
        omu__socket_inc_stats(sock->manager->stats, sock->statsindex[STATID_SENDFAIL]);
        UNEXPECTED_ERROR("doio_send: send() %s 0",
                         omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, MSG_RETURNED, "returned"));
    }

    // A held send's event was completed for its caller when it was queued
    // and is not written again (a datagram goes out whole or not at all).
    if ((ev->attributes & SOCKEVT_HELD) != 0)
        return static_cast<unsigned int>(cc) == write_count ? DOIO_SUCCESS : DOIO_SOFT;
    ev->n += static_cast<unsigned int>(cc);
    if (static_cast<unsigned int>(cc) == write_count) {
        ev->result = OMU_R_SUCCESS;
        return DOIO_SUCCESS;
    }
    return DOIO_SOFT;
}

doio_t doio_send(omu__socket_t *sock, omu_socketevent_t *ev) {
    struct msghdr msghdr;
    struct iovec iov[MAXSCATTERGATHER_SEND];
    cmsgbuf cbuf;
    unsigned int write_count = build_msghdr_send(sock, ev, &msghdr, iov, &cbuf);

    ssize_t cc;
    int attempts = 0;
    int send_errno = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that closed a stream must give "socket is not
        // connected", not end a program that has not ignored SIGPIPE.
        cc = sendmsg(sock->fd, &msghdr, MSG_NOSIGNAL);
        if (cc >= 0) break;
        send_errno = errno;
        if (send_errno == EINTR && ++attempts < NRETRIES) continue;
        break;
    }
    if (cc < 0) return send_failed(sock, ev, send_errno);
    return send_taken(sock, ev, write_count, size_t(cc));
}

// ---- Batches of datagrams (UDP sockets, the socket's lock held) ----
//
// The request queues run under the socket's lock, so the arrays of one
// batch live on the stack of the thread that holds it.

struct iobatch {
    struct mmsghdr mm[SOCKET_IOBATCH];
    struct iovec iov[SOCKET_IOBATCH][MAXSCATTERGATHER_RECV > MAXSCATTERGATHER_SEND
                                         ? MAXSCATTERGATHER_RECV
                                         : MAXSCATTERGATHER_SEND];
    cmsgbuf cbuf[SOCKET_IOBATCH];
    omu_socketevent_t *ev[SOCKET_IOBATCH];
    unsigned int count[SOCKET_IOBATCH];
    doio_t io[SOCKET_IOBATCH];
    unsigned char answered[SOCKET_IOBATCH];  // the datagrams answered in place, in order
    omu_socket_offer_t offer[SOCKET_IOBATCH];  // what the answerer is offered
    unsigned char offered[SOCKET_IOBATCH];     // the datagram of each offer
};
static_assert(SOCKET_IOBATCH <= 256, "answered datagrams are counted in bytes");

// Takes the first n events of a socket's queue off it at once: a batch
// completes its requests from the head of the queue, in order, and one
// relink of the head costs less than one unlink per request. ev[0..n-1]
// are the queue's first n events, in order.
void unlink_head_run(omu_eventlist_t *list, omu_socketevent_t *const *ev, int n) {
    INSIST(n > 0 && OMU_LIST_HEAD(*list) == &ev[0]->common);
    omu_event_t *rest = OMU_LIST_NEXT(&ev[n - 1]->common, ev_link);
    list->head = rest;
    if (rest == nullptr)
        list->tail = nullptr;
    else
        rest->ev_link.prev = nullptr;
    for (int i = 0; i < n; i++) OMU_LINK_INIT(&ev[i]->common, ev_link);
}

// The task an end of batch goes to, given the one chosen so far and the
// next completion of the batch, `ev`: the task of the latest completion,
// but not `me`, the task running this batch, while another task has one.
// The task manager runs the events posted to a running task in the same
// turn, ahead of the tasks already queued: an end of batch posted to `me`
// would run before the other receivers had handled their completions, and
// the next read or write would carry only `me`'s request.
omu_task_t *later_task(omu_task_t *sofar, omu_socketevent_t *ev, omu_task_t *me) {
    omu_task_t *task = static_cast<omu_task_t *>(ev->common.ev_sender);
    if (task == me && sofar != nullptr) return sofar;
    return task;
}

// Offers the datagrams of a batch just read, b->mm[0..k-1], to the
// socket's answerer, fn, in one call: only those that would complete their
// receives on their own, each read whole into the start of a single region.
// b->answered[0..] get the datagrams answered, in order (their answers were
// written over them, and count[i] then holds an answer's length); returns
// how many there are.
[[gnu::noinline]] unsigned int answer_batch(omu__socket_t *sock, omu_socket_answerer_t fn,
                                            iobatch *b, int k) {
    const int maxudp = sock->manager->maxudp.load(std::memory_order_relaxed);
    unsigned int n = 0;
    for (int i = 0; i < k; i++) {
        omu_socketevent_t *ev = b->ev[i];
        const struct msghdr *msg = &b->mm[i].msg_hdr;
        if (!OMU_LIST_EMPTY(ev->bufferlist) || ev->n != 0) continue;
        if ((msg->msg_flags & MSG_TRUNC) != 0) continue;
        const unsigned int length = b->mm[i].msg_len;
        if (maxudp != 0 && length > unsigned(maxudp)) continue;
        ev->address.length = msg->msg_namelen;
        const int family = ev->address.type.sa.sa_family;
        if ((family != AF_INET && family != AF_INET6) || sender_port_zero(ev)) continue;
        omu_socket_offer_t *o = &b->offer[n];
        o->data = ev->region.base;
        o->length = length;
        o->room = ev->region.length;
        o->from = &ev->address;
        o->answer = 0;
        b->offered[n++] = static_cast<unsigned char>(i);
    }
    if (n == 0) return 0;
    // Reading waits while a held send is queued (its region may be a queued
    // receive's), so the regions written here are no send's.
    INSIST(sock->heldsends.load(std::memory_order_relaxed) == 0);
    const unsigned int answered = fn(sock->answerer_arg, b->offer, n);
    INSIST(answered <= n);
    if (answered == 0) return 0;
    unsigned int nanswers = 0;
    for (unsigned int j = 0; j < n; j++) {
        const unsigned int answer = b->offer[j].answer;
        if (answer == 0) continue;
        INSIST(answer <= b->offer[j].room);
        // A datagram left to its receive keeps the room it was read with.
        b->count[b->offered[j]] = answer;
        b->answered[nanswers++] = b->offered[j];
    }
    INSIST(nanswers == answered);
    return nanswers;
}

// Sends the answers made in place by a batch's read, b->answered[0..n-1],
// each to its datagram's sender, without control data, in as few writes as
// the kernel takes. The read's headers are spent: the writes' are built in
// their place. A failure drops the answers not yet sent (they are
// datagrams; their senders ask again) and counts as a failed send.
[[gnu::noinline]] void send_answers(omu__socket_t *sock, iobatch *b, unsigned int n) {
    for (unsigned int j = 0; j < n; j++) {
        omu_socketevent_t *ev = b->ev[b->answered[j]];
        struct msghdr *msg = &b->mm[j].msg_hdr;
        // Field by field: a clearing of the header is a string store, slow
        // to start, once an answer.
        msg->msg_name = &ev->address.type.sa;
        msg->msg_namelen = ev->address.length;
        msg->msg_control = nullptr;
        msg->msg_controllen = 0;
        msg->msg_flags = 0;
        b->iov[j][0].iov_base = ev->region.base;
        b->iov[j][0].iov_len = b->count[b->answered[j]];
        msg->msg_iov = b->iov[j];
        msg->msg_iovlen = 1;
        b->mm[j].msg_len = 0;
    }
    unsigned int sent = 0;
    int attempts = 0;
    while (sent < n) {
        int k = sendmmsg(sock->fd, &b->mm[sent], n - sent, MSG_NOSIGNAL);
        if (k > 0) {
            // A short count: the next write goes on with the rest, or
            // reports what stopped this one.
            sent += unsigned(k);
            continue;
        }
        int e = k < 0 ? errno : 0;
        if (e == EINTR && ++attempts < NRETRIES) continue;
        omu__socket_inc_stats(sock->manager->stats, sock->statsindex[STATID_SENDFAIL]);
        if (omu_log_wouldlog(omu_lctx, OMU_LOG_DEBUG(60))) {
            char strbuf[OMU_STRERRORSIZE];
            omu__strerror(e, strbuf, sizeof(strbuf));
            omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(60), nullptr, 0, 0,
                            "sending answers: %u of %u dropped: %s", n - sent, n, strbuf);
        }
        return;
    }
}

// Fills the queued receives of a UDP socket with one multi-datagram read
// (after completing, one by one, any that a receive error ends). Each
// datagram completes its own request, oldest request first; a datagram
// that is dropped (source port zero, too long) leaves its request queued.
// A datagram the socket's answerer answers leaves its request queued too;
// the batch's answers go out together before anything reads again.
// When datagrams were delivered, *batchtaskp gets a reference to the task
// of the last one: the end of the batch is posted there, after them.
// *busyp tells whether the read filled a large batch (more likely wait).
// `me` is the task running this read (or null).
void udp_recv_batch(omu__socket_t *sock, omu_task_t *me, omu_task_t **batchtaskp, bool *busyp) {
    iobatch b;
    unsigned int rounds = 0;
    bool answers_sent = false;  // by a round of this call that completed nothing
    // Set for a round that follows one that completed nothing: the lock
    // has been held since, so the queue's head is still b.ev[0..n-1], and
    // the list is not walked again (a chain of loads, one an event). The
    // headers are built again: the answers' write took their place.
    bool intact = false;
    unsigned int n = 0;
    for (;;) {
        if (intact) {
            for (unsigned int i = 0; i < n; i++) {
                b.count[i] = build_msghdr_recv(sock, b.ev[i], &b.mm[i].msg_hdr, b.iov[i], &b.cbuf[i]);
                b.mm[i].msg_len = 0;
            }
        } else {
            n = 0;
            for (omu_event_t *e = OMU_LIST_HEAD(sock->recv_list);
                 e != nullptr && n < SOCKET_IOBATCH; e = OMU_LIST_NEXT(e, ev_link)) {
                b.ev[n] = SEV(e);
                b.count[n] =
                    build_msghdr_recv(sock, b.ev[n], &b.mm[n].msg_hdr, b.iov[n], &b.cbuf[n]);
                b.mm[n].msg_len = 0;
                n++;
            }
        }
        intact = false;
        if (n == 0) return;

        int k = recvmmsg(sock->fd, b.mm, n, 0, nullptr);
        if (k < 0) {
            if (recv_failed(sock, b.ev[0], errno) == DOIO_SOFT) return;
            send_recvdone_event(sock, &b.ev[0]);
            continue;
        }
        if (k == 0) return;
        *busyp = unsigned(k) >= SOCKET_IOBATCH / 2;

        int last = -1;
        int first_kept = k;  // the first request a dropped datagram leaves queued
        bool attached = true;  // every completed request holds its task's reference
        omu_task_t *batchtask = nullptr;
        // What datagram i, taken in, leaves to do: a completed request's
        // bookkeeping, or the place of the first request that stays.
        auto taken = [&](int i) __attribute__((always_inline)) {
            if (b.io[i] == DOIO_SOFT) {
                if (first_kept == k) first_kept = i;
                return;
            }
            last = i;
            attached = attached && (b.ev[i]->attributes & OMU_SOCKEVT_ATTACHED) != 0;
            batchtask = later_task(batchtask, b.ev[i], me);
        };
        // The lock is held throughout: the answerer cannot change meanwhile.
        // Without one (the usual case) each datagram's loop is as it was.
        omu_socket_answerer_t answerer = sock->answer_fn;
        unsigned int nanswers = 0;
        if (answerer == nullptr) {
            for (int i = 0; i < k; i++) {
                b.io[i] =
                    recv_taken(sock, b.ev[i], &b.mm[i].msg_hdr, b.count[i], b.mm[i].msg_len);
                taken(i);
            }
        } else {
            nanswers = answer_batch(sock, answerer, &b, k);
            unsigned int next = 0;  // the next of b.answered
            for (int i = 0; i < k; i++) {
                if (next < nanswers && b.answered[next] == i) {
                    // Its receive waits for another datagram, as a dropped
                    // one's does.
                    next++;
                    b.io[i] = DOIO_SOFT;
                } else {
                    b.io[i] =
                        recv_taken(sock, b.ev[i], &b.mm[i].msg_hdr, b.count[i], b.mm[i].msg_len);
                }
                taken(i);
            }
            // Out before the next read fills their regions again.
            if (nanswers != 0) send_answers(sock, &b, nanswers);
        }
        if (last < 0) {
            // Every datagram was answered or dropped: read again while
            // more wait, for a few rounds.
            answers_sent = answers_sent || nanswers != 0;
            const bool dry = unsigned(k) < n;
            if (!dry && ++rounds < SOCKET_ANSWER_ROUNDS) {
                intact = true;
                continue;
            }
            if (answers_sent && me != nullptr) {
                // The socket ran dry with answers just sent, or the rounds
                // are spent: as after a batch whose clients sent their
                // answers, the next read is an end of batch on this task,
                // once what is ready has run (the task's quantum bounds
                // the turn; the worker's other tasks run before the next),
                // rather than the device armed now. A peer that asks
                // again as soon as it has its answer is read then, and a
                // busy socket keeps reading, without a wake-up through the
                // watcher; an idle socket is armed by that read.
                omu__task_attach(me, batchtaskp);
                return;
            }
            // The caller arms reading (the receives are all still queued).
            return;
        }
        // The reference is taken before the task is handed the events: once
        // they are posted, it may run them and lose its last reference.
        omu__task_attach(batchtask, batchtaskp);
        // Usually every request up to the last completed one is done: they
        // leave the queue together (a dropped datagram's request stays, so
        // then each is unlinked as it is posted).
        if (first_kept > last) unlink_head_run(&sock->recv_list, b.ev, last + 1);
        // The receivers join their workers' queues together, before the
        // end of the batch is posted behind them.
        omu_taskreadybatch ready;
        if (first_kept > last && attached) {
            // The usual case, the completed requests all off the queue and
            // each holding its task's reference: posted through one call
            // of the task layer, which takes each task from its event's
            // sender and puts the socket there, as postdone does, instead
            // of one call each.
            omu_event_t *done[SOCKET_IOBATCH];
            for (int i = 0; i <= last; i++) {
                done[i] = &b.ev[i]->common;
                b.ev[i] = nullptr;
            }
            omu__task_sendanddetach_run(done, unsigned(last + 1), sock, &ready);
        } else {
            for (int i = 0; i <= last; i++)
                if (b.io[i] != DOIO_SOFT)
                    postdone(sock, &sock->recv_list, &b.ev[i], &ready);
        }
        omu__task_readybatch_flush(&ready);
        return;
    }
}

// Sends the queued sends of a UDP socket, as many per multi-datagram write
// as the queue holds (up to a batch), until the queue is empty or the
// socket would block. When lasttaskp is given, it gets a reference to the
// task the last completion went to, preferring one other than `me` (null
// when nothing completed).
void udp_send_batch(omu__socket_t *sock, omu_task_t **lasttaskp = nullptr,
                    omu_task_t *me = nullptr) {
    iobatch b;
    for (;;) {
        unsigned int n = 0;
        for (omu_event_t *e = OMU_LIST_HEAD(sock->send_list); e != nullptr && n < SOCKET_IOBATCH;
             e = OMU_LIST_NEXT(e, ev_link)) {
            b.ev[n] = SEV(e);
            b.count[n] = build_msghdr_send(sock, b.ev[n], &b.mm[n].msg_hdr, b.iov[n], &b.cbuf[n]);
            b.mm[n].msg_len = 0;
            n++;
        }
        if (n == 0) return;

        int k;
        int attempts = 0;
        for (;;) {
            k = sendmmsg(sock->fd, b.mm, n, MSG_NOSIGNAL);
            if (k >= 0 || errno != EINTR || ++attempts >= NRETRIES) break;
        }
        if (k < 0) {
            if (send_failed(sock, b.ev[0], errno) == DOIO_SOFT) return;
            send_senddone_event(sock, &b.ev[0]);
            continue;
        }
        if (k == 0) return;
        omu_task_t *last = nullptr;
        int sent = 0;
        while (sent < k &&
               send_taken(sock, b.ev[sent], b.count[sent], b.mm[sent].msg_len) != DOIO_SOFT) {
            // A datagram goes out whole or not at all. A held send posts
            // no completion: its caller has asked for its next datagram.
            if ((b.ev[sent]->attributes & SOCKEVT_HELD) == 0)
                last = later_task(last, b.ev[sent], me);
            sent++;
        }
        if (lasttaskp != nullptr && last != nullptr) {
            // Taken before the completions are posted: once they are, the
            // task may run them and lose its last reference.
            if (*lasttaskp != nullptr) omu__task_detach(lasttaskp);
            omu__task_attach(last, lasttaskp);
        }
        // The requests sent are the head of the queue, in order.
        if (sent > 0) unlink_head_run(&sock->send_list, b.ev, sent);
        omu_taskreadybatch ready;
        for (int i = 0; i < sent; i++)
            senddone_batched(sock, &b.ev[i], &ready);
        omu__task_readybatch_flush(&ready);
        if (sent < k) return;
        // A short count: the next write reports what stopped this one.
    }
}

// Posts the end of a batch to *batchtaskp (whose reference it takes) and
// holds the socket's sends until then. Socket locked.
void start_batch(omu__socket_t *sock, omu_task_t **batchtaskp) {
    INSIST(!sock->pending_batch);
    sock->pending_batch = true;
    sock->holding_sends.store(true, std::memory_order_relaxed);
    sock->references++;
    omu_event_t *iev = &sock->batch_ev;
    iev->ev_sender = sock;
    iev->ev_arg = sock;
    iev->ev_action = omu__socket_internal_batchend;
    omu__task_sendanddetach(batchtaskp, &iev);
}

// What a worker's run on a UDP socket leaves to do with the device.
enum next_t { NEXT_NONE, NEXT_ARM, NEXT_BUSY };

// Reads the next batch for the queued receives of a UDP socket: NEXT_BUSY
// when a large batch was delivered, NEXT_ARM when nothing waits in the
// socket and reading has to be armed.
next_t udp_next_batch(omu__socket_t *sock, omu_task_t *me) {
    if (OMU_LIST_EMPTY(sock->recv_list) || sock->pending_recv) return NEXT_NONE;
    // A held send's region may be the buffer a queued receive names: the
    // write that empties the queue of held sends reads next.
    if (sock->heldsends.load(std::memory_order_relaxed) != 0) return NEXT_NONE;
    omu_task_t *batchtask = nullptr;
    bool busy = false;
    udp_recv_batch(sock, me, &batchtask, &busy);
    if (batchtask != nullptr) {
        start_batch(sock, &batchtask);
        return busy ? NEXT_BUSY : NEXT_NONE;
    }
    return OMU_LIST_EMPTY(sock->recv_list) ? NEXT_NONE : NEXT_ARM;
}

// Ends a worker's run on a UDP socket: arms what is still wanted (or takes
// a busy socket out of the device), then drops the worker's in-flight
// reference. The device calls are made without the socket's lock (see
// omu__socket_arm); the reference keeps the socket alive meanwhile.
// Socket locked on entry, unlocked on return.
void udp_worker_done(omu__socket_t *sock, next_t next, bool arm_write) {
    bool arm_read = next == NEXT_ARM;
    if (arm_read) sock->readarms++;
    bool leave = next == NEXT_BUSY && !arm_write && !sock->pending_send;
    if (arm_read || arm_write || leave) {
        int fd = sock->fd;
        UNLOCK(&sock->lock);
        if (arm_read) omu__socket_arm(sock->manager, sock, fd, POKE_READ);
        if (arm_write) omu__socket_arm(sock->manager, sock, fd, POKE_WRITE);
        if (leave) omu__socket_leave_device(sock->manager, sock, fd);
        LOCK(&sock->lock);
    }
    if (omu__socket_dropinflight(sock)) return;
    UNLOCK(&sock->lock);
}

// ---- Requests ----

// The receive and the send of a request: inline in the calls a UDP server
// makes for every request (a receive and a send into events it keeps),
// called from the others.
[[gnu::always_inline]] inline omu_result_t socket_recv_inline(omu__socket_t *sock,
                                                              omu_socketevent_t *ev,
                                                              omu_task_t *task,
                                                              unsigned int flags) {
    omu_result_t result = OMU_R_SUCCESS;
    bool have_lock = false;
    bool arm_udp = false;
    doio_t io;

    ev->common.ev_sender = task;

    if (sock->type == omu_sockettype_udp) {
        // While a batch is being delivered the end of the batch reads for
        // every receive queued meanwhile: one read for all of them instead
        // of one (mostly empty-handed) attempt per request.
        if ((flags & OMU_SOCKIO_IMMEDIATE) == 0 &&
            sock->holding_sends.load(std::memory_order_relaxed))
            io = DOIO_SOFT;
        else if (sock->heldsends.load(std::memory_order_acquire) != 0)
            io = DOIO_SOFT;  // the caller's own held send may still wait
        else if ((flags & OMU_SOCKIO_IMMEDIATE) == 0 &&
                 sock->recv_armfirst.load(std::memory_order_relaxed) &&
                 sock->recv_armfirst.exchange(false, std::memory_order_relaxed))
            io = DOIO_SOFT;  // nothing sent yet: the read could only be empty
        else
            io = doio_recv(sock, ev);
    } else {
        LOCK(&sock->lock);
        have_lock = true;
        io = OMU_LIST_EMPTY(sock->recv_list) ? doio_recv(sock, ev) : DOIO_SOFT;
    }

    switch (io) {
    case DOIO_SOFT: {
        omu_task_t *ntask = nullptr;
        omu__task_attach(task, &ntask);
        ev->attributes |= OMU_SOCKEVT_ATTACHED;
        if (!have_lock) {
            LOCK(&sock->lock);
            have_lock = true;
        }
        bool arm = OMU_LIST_EMPTY(sock->recv_list) && !sock->pending_recv;
        if (sock->type != omu_sockettype_udp) {
            if (arm) omu__socket_select_poke(sock->manager, sock->fd, POKE_READ);
        } else {
            // Armed directly, after the lock is released (below).
            arm_udp = arm && !sock->pending_batch;
        }
        OMU_LIST_APPEND(sock->recv_list, &ev->common, ev_link);
        // Tested here: every queued request would pay for the variable
        // arguments' set-up otherwise.
        if (omu_log_wouldlog(omu_lctx, OMU_LOG_DEBUG(50)))
            omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(50), nullptr, 0, 0, "socket_recv: event %p -> task %p",
                            static_cast<void *>(ev), static_cast<void *>(ntask));
        if ((flags & OMU_SOCKIO_IMMEDIATE) != 0) result = OMU_R_INPROGRESS;
        break;
    }
    case DOIO_EOF:
        ev->result = OMU_R_EOF;
        [[fallthrough]];
    case DOIO_HARD:
    case DOIO_SUCCESS:
        if ((flags & OMU_SOCKIO_IMMEDIATE) == 0) send_recvdone_event(sock, &ev);
        break;
    }

    if (have_lock) UNLOCK(&sock->lock);
    // The caller's reference keeps the socket alive for this.
    if (arm_udp) omu__socket_arm(sock->manager, sock, sock->fd, POKE_READ);
    return result;
}

[[gnu::noinline]] omu_result_t socket_recv(omu__socket_t *sock, omu_socketevent_t *ev,
                                           omu_task_t *task, unsigned int flags) {
    return socket_recv_inline(sock, ev, task, flags);
}

// The destination of a send (`set_dev_address`).
void set_dev_address(const omu_sockaddr_t *address, omu__socket_t *sock, omu_socketevent_t *ev) {
    if (sock->type == omu_sockettype_udp) {
        const omu_sockaddr_t *to = address != nullptr ? address : &sock->peer_address;
        // An IPv4 or IPv6 destination is copied as far as an IPv6 address
        // goes and no further (its bytes past its length are no part of it):
        // every response's send copies one, and the whole structure, sized
        // for a path name, is five times as long.
        if (to->length <= sizeof(to->type.sin6)) {
            memcpy(&ev->address.type, &to->type, sizeof(to->type.sin6));
            ev->address.length = to->length;
            OMU_LINK_INIT(&ev->address, link);
        } else {
            ev->address = *to;
        }
    } else if (sock->type == omu_sockettype_tcp) {
        INSIST(address == nullptr);
        ev->address = sock->peer_address;
    }
}

[[gnu::always_inline]] inline omu_result_t socket_send_inline(
    omu__socket_t *sock, omu_socketevent_t *ev, omu_task_t *task, const omu_sockaddr_t *address,
    const struct in6_pktinfo *pktinfo, unsigned int flags) {
    omu_result_t result = OMU_R_SUCCESS;
    bool have_lock = false;
    bool arm_udp = false;
    doio_t io;

    ev->common.ev_sender = task;
    set_dev_address(address, sock, ev);
    if (pktinfo != nullptr) {
        ev->attributes |= OMU_SOCKEVT_HAS_PKTINFO;
        ev->pktinfo = *pktinfo;
        if (!omu_sockaddr_issitelocal(&ev->address) && !omu_sockaddr_islinklocal(&ev->address)) {
            omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(90), omu_msgcat, MSGSET_SOCKET, MSG_PKTINFOPROVIDED,
                            "pktinfo structure provided, ifindex %u (set to 0)",
                            pktinfo->ipi6_ifindex);
            ev->pktinfo.ipi6_ifindex = 0;
        }
    }

    if (sock->type == omu_sockettype_udp) {
        io = DOIO_SUCCESS;
        // After a send a reply may be waiting: receives try first again.
        if (sock->recv_armfirst.load(std::memory_order_relaxed))
            sock->recv_armfirst.store(false, std::memory_order_relaxed);
        bool holdable = (flags & OMU_SOCKIO_HOLD) != 0 ||
                        (flags & (OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_NORETRY)) == 0;
        if (holdable && sock->holding_sends.load(std::memory_order_relaxed)) {
            // A batch of receives is being delivered: the end of the batch
            // sends what its handlers queue with one write. Requests that
            // must complete (or fail) at once are not held, unless they
            // ask to be done when held.
            LOCK(&sock->lock);
            have_lock = true;
            if (sock->holding_sends.load(std::memory_order_relaxed)) io = DOIO_SOFT;
        }
        if (io == DOIO_SOFT && (flags & OMU_SOCKIO_HOLD) != 0) {
            // Done for the caller now; the batch's write sends it.
            ev->attributes |= SOCKEVT_HELD;
            ev->result = OMU_R_SUCCESS;
            sock->heldsends.store(sock->heldsends.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
            OMU_LIST_APPEND(sock->send_list, &ev->common, ev_link);
            UNLOCK(&sock->lock);
            return OMU_R_SUCCESS;
        }
        if (io != DOIO_SOFT) io = doio_send(sock, ev);
    } else {
        LOCK(&sock->lock);
        have_lock = true;
        io = OMU_LIST_EMPTY(sock->send_list) ? doio_send(sock, ev) : DOIO_SOFT;
    }

    if (io == DOIO_SOFT && (flags & OMU_SOCKIO_NORETRY) == 0) {
        omu_task_t *ntask = nullptr;
        omu__task_attach(task, &ntask);
        ev->attributes |= OMU_SOCKEVT_ATTACHED;
        if (!have_lock) {
            LOCK(&sock->lock);
            have_lock = true;
        }
        bool arm = OMU_LIST_EMPTY(sock->send_list) && !sock->pending_send;
        if (sock->type != omu_sockettype_udp) {
            if (arm) omu__socket_select_poke(sock->manager, sock->fd, POKE_WRITE);
        } else {
            arm_udp = arm && !sock->pending_batch;
        }
        OMU_LIST_APPEND(sock->send_list, &ev->common, ev_link);
        // Tested here: every queued request would pay for the variable
        // arguments' set-up otherwise.
        if (omu_log_wouldlog(omu_lctx, OMU_LOG_DEBUG(50)))
            omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                            OMU_LOG_DEBUG(50), nullptr, 0, 0, "socket_send: event %p -> task %p",
                            static_cast<void *>(ev), static_cast<void *>(ntask));
        if ((flags & OMU_SOCKIO_IMMEDIATE) != 0) result = OMU_R_INPROGRESS;
    } else {
        // Done, failed, or a no-retry send that would block: complete it
        // with the result it has.
        if ((flags & OMU_SOCKIO_IMMEDIATE) == 0) send_senddone_event(sock, &ev);
    }

    if (have_lock) UNLOCK(&sock->lock);
    if (arm_udp) omu__socket_arm(sock->manager, sock, sock->fd, POKE_WRITE);
    return result;
}

[[gnu::noinline]] omu_result_t socket_send(omu__socket_t *sock, omu_socketevent_t *ev,
                                           omu_task_t *task, const omu_sockaddr_t *address,
                                           const struct in6_pktinfo *pktinfo, unsigned int flags) {
    return socket_send_inline(sock, ev, task, address, pktinfo, flags);
}

unsigned int minimum_of(omu__socket_t *sock, unsigned int minimum, unsigned int space) {
    if (sock->type == omu_sockettype_udp) return 1;
    return minimum == 0 ? space : minimum;
}

}  // namespace

// ---- Public receive operations ----

omu_result_t omu__socket_recv(omu_socket_t *s, omu_region_t *region, unsigned int minimum,
                              omu_task_t *task, omu_taskaction_t action, void *arg) {
    omu__socket_t *sock = S(s);
    REQUIRE(action != nullptr);
    REQUIRE(region != nullptr);
    REQUIRE(VALID_MANAGER(&sock->manager->common));
    REQUIRE(sock->bound);

    omu_socketevent_t *ev = allocate_socketevent(sock, OMU_SOCKEVT_RECV_DONE, action, arg);
    if (ev == nullptr) return OMU_R_NOMEMORY;
    ev->region = *region;
    ev->minimum = minimum_of(sock, minimum, region->length);
    return socket_recv(sock, ev, task, 0);
}

omu_result_t omu__socket_recvv(omu_socket_t *s, omu_bufferlist_t *buflist, unsigned int minimum,
                               omu_task_t *task, omu_taskaction_t action, void *arg) {
    omu__socket_t *sock = S(s);
    REQUIRE(buflist != nullptr);
    REQUIRE(!OMU_LIST_EMPTY(*buflist));
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);
    REQUIRE(VALID_MANAGER(&sock->manager->common));
    REQUIRE(sock->bound);

    unsigned int iocount = omu_bufferlist_availablecount(buflist);
    REQUIRE(iocount > 0);

    omu_socketevent_t *ev = allocate_socketevent(sock, OMU_SOCKEVT_RECV_DONE, action, arg);
    if (ev == nullptr) return OMU_R_NOMEMORY;
    ev->minimum = minimum_of(sock, minimum, iocount);
    OMU_LIST_APPENDLIST(ev->bufferlist, *buflist, link);
    return socket_recv(sock, ev, task, 0);
}

omu_result_t omu__socket_recv2(omu_socket_t *s, omu_region_t *region, unsigned int minimum,
                               omu_task_t *task, omu_socketevent_t *event, unsigned int flags) {
    omu__socket_t *sock = omu__socket_impl(s);
    REQUIRE(region != nullptr);
    REQUIRE(event != nullptr);
    REQUIRE(event->common.ev_type == OMU_SOCKEVT_RECV_DONE);
    REQUIRE(VALID_MANAGER(&sock->manager->common));
    REQUIRE((flags & ~unsigned(OMU_SOCKIO_IMMEDIATE)) == 0);

    prepare_event(sock, event, region);
    event->minimum = minimum_of(sock, minimum, region->length);
    return socket_recv_inline(sock, event, task, flags);
}

// ---- Public send operations ----

omu_result_t omu__socket_send(omu_socket_t *s, omu_region_t *region, omu_task_t *task,
                              omu_taskaction_t action, void *arg) {
    return omu__socket_sendto(s, region, task, action, arg, nullptr, nullptr);
}

omu_result_t omu__socket_sendto(omu_socket_t *s, omu_region_t *region, omu_task_t *task,
                                omu_taskaction_t action, void *arg, const omu_sockaddr_t *address,
                                const struct in6_pktinfo *pktinfo) {
    omu__socket_t *sock = S(s);
    REQUIRE(region != nullptr);
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);
    REQUIRE(VALID_MANAGER(&sock->manager->common));
    REQUIRE(sock->bound);

    omu_socketevent_t *ev = allocate_socketevent(sock, OMU_SOCKEVT_SEND_DONE, action, arg);
    if (ev == nullptr) return OMU_R_NOMEMORY;
    ev->region = *region;
    return socket_send(sock, ev, task, address, pktinfo, 0);
}

omu_result_t omu__socket_sendv(omu_socket_t *s, omu_bufferlist_t *buflist, omu_task_t *task,
                               omu_taskaction_t action, void *arg) {
    return omu__socket_sendtov(s, buflist, task, action, arg, nullptr, nullptr);
}

omu_result_t omu__socket_sendtov(omu_socket_t *s, omu_bufferlist_t *buflist, omu_task_t *task,
                                 omu_taskaction_t action, void *arg,
                                 const omu_sockaddr_t *address,
                                 const struct in6_pktinfo *pktinfo) {
    omu__socket_t *sock = S(s);
    REQUIRE(buflist != nullptr);
    REQUIRE(!OMU_LIST_EMPTY(*buflist));
    REQUIRE(task != nullptr);
    REQUIRE(action != nullptr);
    REQUIRE(VALID_MANAGER(&sock->manager->common));

    unsigned int iocount = omu_bufferlist_usedcount(buflist);
    REQUIRE(iocount > 0);

    omu_socketevent_t *ev = allocate_socketevent(sock, OMU_SOCKEVT_SEND_DONE, action, arg);
    if (ev == nullptr) return OMU_R_NOMEMORY;
    OMU_LIST_APPENDLIST(ev->bufferlist, *buflist, link);
    return socket_send(sock, ev, task, address, pktinfo, 0);
}

omu_result_t omu__socket_sendto2(omu_socket_t *s, omu_region_t *region, omu_task_t *task,
                                 const omu_sockaddr_t *address,
                                 const struct in6_pktinfo *pktinfo, omu_socketevent_t *event,
                                 unsigned int flags) {
    omu__socket_t *sock = S(s);
    REQUIRE(region != nullptr);
    REQUIRE(event != nullptr);
    REQUIRE(event->common.ev_type == OMU_SOCKEVT_SEND_DONE);
    REQUIRE((flags & ~unsigned(OMU_SOCKIO_IMMEDIATE | OMU_SOCKIO_NORETRY | OMU_SOCKIO_HOLD)) ==
            0);
    if ((flags & (OMU_SOCKIO_NORETRY | OMU_SOCKIO_HOLD)) != 0)
        REQUIRE(sock->type == omu_sockettype_udp);
    if ((flags & OMU_SOCKIO_HOLD) != 0)
        REQUIRE((flags & OMU_SOCKIO_IMMEDIATE) != 0 && (flags & OMU_SOCKIO_NORETRY) == 0);
    REQUIRE(VALID_MANAGER(&sock->manager->common));

    prepare_event(sock, event, region);
    return socket_send_inline(sock, event, task, address, pktinfo, flags);
}

// ---- Workers ----

void omu__socket_internal_recv(omu_task_t *me, omu_event_t *ev) {
    INSIST(ev->ev_type == OMU_SOCKEVT_INT_READABLE);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(VALID_SOCKET(&sock->common));

    LOCK(&sock->lock);
    omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                    OMU_LOG_DEBUG(60), omu_msgcat, MSGSET_SOCKET, MSG_INTERNALRECV,
                    "internal_recv: task %p got event %p", static_cast<void *>(me),
                    static_cast<void *>(ev));
    INSIST(sock->pending_recv);
    sock->pending_recv = false;

    if (sock->type == omu_sockettype_udp) {
        if (sock->references == 1) {
            (void)omu__socket_dropinflight(sock);
            return;
        }
        udp_worker_done(sock, udp_next_batch(sock, me), false);
        return;
    }

    if (omu__socket_dropinflight(sock)) return;

    omu_event_t *head;
    while ((head = OMU_LIST_HEAD(sock->recv_list)) != nullptr) {
        omu_socketevent_t *dev = SEV(head);
        doio_t io = doio_recv(sock, dev);
        if (io == DOIO_SOFT) break;
        if (io == DOIO_EOF) {
            // The peer closed: every queued receive ends, oldest first.
            while ((head = OMU_LIST_HEAD(sock->recv_list)) != nullptr) {
                dev = SEV(head);
                dev->result = OMU_R_EOF;
                send_recvdone_event(sock, &dev);
            }
            break;
        }
        send_recvdone_event(sock, &dev);
    }

    if (!OMU_LIST_EMPTY(sock->recv_list))
        omu__socket_select_poke(sock->manager, sock->fd, POKE_READ);
    UNLOCK(&sock->lock);
}

void omu__socket_internal_send(omu_task_t *me, omu_event_t *ev) {
    INSIST(ev->ev_type == OMU_SOCKEVT_INT_WRITABLE);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(VALID_SOCKET(&sock->common));

    LOCK(&sock->lock);
    omu__socket_log(sock, nullptr, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_SOCKET,
                    OMU_LOG_DEBUG(60), omu_msgcat, MSGSET_SOCKET, MSG_INTERNALSEND,
                    "internal_send: task %p got event %p", static_cast<void *>(me),
                    static_cast<void *>(ev));
    INSIST(sock->pending_send);
    sock->pending_send = false;

    if (sock->type == omu_sockettype_udp) {
        if (sock->references == 1) {
            (void)omu__socket_dropinflight(sock);
            return;
        }
        bool held = sock->heldsends.load(std::memory_order_relaxed) != 0;
        udp_send_batch(sock);
        // Reading waited for held sends: once they are out, read for the
        // receives queued meanwhile (an end of batch in flight reads itself).
        next_t next = held && !sock->pending_batch ? udp_next_batch(sock, me) : NEXT_NONE;
        udp_worker_done(sock, next, !OMU_LIST_EMPTY(sock->send_list) || sock->connecting);
        return;
    }

    if (omu__socket_dropinflight(sock)) return;

    omu_event_t *head;
    while ((head = OMU_LIST_HEAD(sock->send_list)) != nullptr) {
        omu_socketevent_t *dev = SEV(head);
        doio_t io = doio_send(sock, dev);
        if (io == DOIO_SOFT) break;
        send_senddone_event(sock, &dev);
    }

    // A connect that was armed while this send was in flight found the
    // writable event taken; it is armed again here.
    if (!OMU_LIST_EMPTY(sock->send_list) || sock->connecting)
        omu__socket_select_poke(sock->manager, sock->fd, POKE_WRITE);
    UNLOCK(&sock->lock);
}

// The end of a batch of UDP receives, run on the task the batch's last
// completion went to, after it: the sends its handlers made go out
// together, and the receives they queued are filled by the next read.
void omu__socket_internal_batchend(omu_task_t *me, omu_event_t *ev) {
    INSIST(ev->ev_type == SOCKEVT_INT_BATCHEND);
    omu__socket_t *sock = static_cast<omu__socket_t *>(ev->ev_sender);
    INSIST(VALID_SOCKET(&sock->common));

    LOCK(&sock->lock);
    INSIST(sock->pending_batch);
    sock->pending_batch = false;
    sock->holding_sends.store(false, std::memory_order_relaxed);
    if (sock->references == 1) {
        (void)omu__socket_dropinflight(sock);
        return;
    }

    bool arm_write = false;
    omu_task_t *lasttask = nullptr;
    if (!OMU_LIST_EMPTY(sock->send_list) && !sock->pending_send) {
        udp_send_batch(sock, &lasttask, me);
        arm_write = !OMU_LIST_EMPTY(sock->send_list);
    }
    if (lasttask != nullptr && !sock->pending_recv && !arm_write) {
        // The batch's sends went out, and most of its receivers have not
        // asked for the next datagram yet: a server typically does so from
        // its send completion. Another end of batch goes after the last of
        // those completions, so that the receives they post are filled by
        // one read (and the answers to them leave in one write) instead of
        // one system call each. Receives already queued wait for it too:
        // read now, they would take a batch of their own, and the two
        // batches would then alternate (one datagram, then the rest) for as
        // long as the load lasts. It only follows a run that sent
        // something, so an idle socket ends the chain.
        start_batch(sock, &lasttask);
        udp_worker_done(sock, NEXT_NONE, false);
        return;
    }
    udp_worker_done(sock, udp_next_batch(sock, me), arm_write);
    if (lasttask != nullptr) omu__task_detach(&lasttask);
}
