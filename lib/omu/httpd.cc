// The HTTP server: accepting connections, reading one request head at a
// time, looking its path up in the URL table, and sending the reply header
// and the action's body; every handler runs on the server's one task.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "httpd_p.h"

namespace {

void httpd_accept(omu_task_t *task, omu_event_t *ev);
void httpd_recvdone(omu_task_t *task, omu_event_t *ev);
void httpd_senddone(omu_task_t *task, omu_event_t *ev);
void httpd_draindone(omu_task_t *task, omu_event_t *ev);
void httpd_draintimeout(omu_task_t *task, omu_event_t *ev);
void start_drain(omu_httpd_t *httpd);

constexpr char MSG404[] = "No such URL.";
constexpr char MSG500[] = "Internal server failure.";

omu_result_t render_404(const char *url, const char *querystring, void *arg, unsigned int *retcode,
                        const char **retmsg, const char **mimetype, omu_buffer_t *body,
                        omu_httpdfree_t *freecb, void **freecb_arg) {
    OMU_UNUSED(url);
    OMU_UNUSED(querystring);
    OMU_UNUSED(arg);
    *retcode = 404;
    *retmsg = "No such URL";
    *mimetype = "text/plain";
    omu__buffer_init(body, const_cast<char *>(MSG404), sizeof(MSG404) - 1);
    omu__buffer_add(body, sizeof(MSG404) - 1);
    *freecb = nullptr;
    *freecb_arg = nullptr;
    return OMU_R_SUCCESS;
}

omu_result_t render_500(const char *url, const char *querystring, void *arg, unsigned int *retcode,
                        const char **retmsg, const char **mimetype, omu_buffer_t *body,
                        omu_httpdfree_t *freecb, void **freecb_arg) {
    OMU_UNUSED(url);
    OMU_UNUSED(querystring);
    OMU_UNUSED(arg);
    *retcode = 500;
    *retmsg = "Internal server failure";
    *mimetype = "text/plain";
    omu__buffer_init(body, const_cast<char *>(MSG500), sizeof(MSG500) - 1);
    omu__buffer_add(body, sizeof(MSG500) - 1);
    *freecb = nullptr;
    *freecb_arg = nullptr;
    return OMU_R_SUCCESS;
}

// True when the server may be freed: shutting down, no connection left and
// no accept outstanding. Called with the lock held, by each party in the
// same critical section as its own change, so exactly one of them sees the
// moment it becomes true and frees the server.
bool destroyable(omu_httpdmgr_t *mgr) {
    return (mgr->flags & HTTPDMGR_FLAGSHUTTINGDOWN) != 0 && OMU_LIST_EMPTY(mgr->running) &&
           !mgr->accepting;
}

// Frees a server that destroyable() answered for; no lock held.
void httpdmgr_destroy(omu_httpdmgr_t *mgr) {
    omu__socket_detach(&mgr->sock);
    omu__task_detach(&mgr->task);
    mgr->timermgr = nullptr;
    omu_httpdurl_t *url = OMU_LIST_HEAD(mgr->urls);
    while (url != nullptr) {
        omu_httpdurl_t *next = OMU_LIST_NEXT(url, link);
        OMU_LIST_UNLINK(mgr->urls, url, link);
        omu_mem_free(mgr->mctx, url->url);
        url->magic = 0;
        omu_mem_put(mgr->mctx, url, sizeof(*url));
        url = next;
    }
    DESTROYLOCK(&mgr->lock);
    if (mgr->ondestroy != nullptr) mgr->ondestroy(mgr->cb_arg);
    mgr->magic = 0;
    omu_mem_t *mctx = mgr->mctx;
    mgr->~omu_httpdmgr_t();
    omu_mem_putanddetach(&mctx, mgr, sizeof(*mgr));
}

// Starts the accept of the server; the lock is held. A failure is reported:
// the server then takes no more connections, but can still be freed.
void start_accept(omu_httpdmgr_t *mgr) {
    omu_result_t result = omu__socket_accept(mgr->sock, mgr->task, httpd_accept, mgr);
    if (result == OMU_R_SUCCESS) {
        mgr->accepting = true;
    } else {
        UNEXPECTED_ERROR("omu_socket_accept() failed: %s", omu_result_totext(result));
    }
}

// Releases a connection's socket and memory; the server's lock is held.
void release_client(omu_httpd_t *httpd) {
    omu_httpdmgr_t *mgr = httpd->mgr;
    // Dropping the last reference also takes a pending expiry off the task.
    if (httpd->draintimer != nullptr) omu__timer_detach(&httpd->draintimer);
    omu__socket_detach(&httpd->sock);
    OMU_LIST_UNLINK(mgr->running, httpd, link);
    omu_mem_put(mgr->mctx, httpd->headerdata, httpd->headerlen);
    httpd->headerdata = nullptr;
    httpd->magic = 0;
    httpd->~omu_httpd_t();
    omu_mem_put(mgr->mctx, httpd, sizeof(*httpd));
}

void destroy_client(omu_httpd_t **httpdp) {
    omu_httpd_t *httpd = *httpdp;
    *httpdp = nullptr;
    omu_httpdmgr_t *mgr = httpd->mgr;
    LOCK(&mgr->lock);
    release_client(httpd);
    bool last = destroyable(mgr);
    UNLOCK(&mgr->lock);
    if (last) httpdmgr_destroy(mgr);
}

void reset_client(omu_httpd_t *httpd) {
    INSIST(httpd->state == HTTPD_STATE_RECV);
    INSIST(!OMU_LINK_LINKED(&httpd->headerbuffer, link));
    INSIST(!OMU_LINK_LINKED(&httpd->bodybuffer, link));
    httpd->recvbuf[0] = '\0';
    httpd->recvlen = 0;
    httpd->method = HTTPD_METHODNONE;
    httpd->url = nullptr;
    httpd->querystring = nullptr;
    httpd->protocol = nullptr;
    httpd->flags = 0;
    omu__buffer_clear(&httpd->headerbuffer);
    // The body's release callback may already have invalidated it.
    if (OMU_BUFFER_VALID(&httpd->bodybuffer)) omu__buffer_invalidate(&httpd->bodybuffer);
}

// Receives the next bytes of the connection: more of a request head, or
// (into the start of recvbuf, to be dropped) the rest of a request body or
// what a closing peer still sends. A body is read no further than its end,
// so that the next head starts a read of its own.
omu_result_t start_recv(omu_httpd_t *httpd) {
    omu_region_t r;
    omu_taskaction_t done = httpd_recvdone;
    r.base = reinterpret_cast<unsigned char *>(httpd->recvbuf);
    if (httpd->state == HTTPD_STATE_DRAIN) {
        r.length = HTTPD_RECVMAX;
        done = httpd_draindone;
    } else if (httpd->bodyleft > 0) {
        r.length = httpd->bodyleft < HTTPD_RECVMAX ? static_cast<unsigned int>(httpd->bodyleft)
                                                   : HTTPD_RECVMAX;
    } else {
        r.base += httpd->recvlen;
        r.length = HTTPD_RECVMAX - httpd->recvlen;
    }
    return omu__socket_recv(httpd->sock, &r, 1, httpd->mgr->task, done, httpd);
}

// Reads (more of) a request head. The receive is started under the lock and
// only while the server is not shutting down, so shutdown either sees it and
// cancels it or it is never started. A connection whose receive cannot be
// started is closed: no event would ever come for it, and it would keep
// the server from being freed.
void continue_recv(omu_httpd_t *httpd) {
    omu_httpdmgr_t *mgr = httpd->mgr;
    LOCK(&mgr->lock);
    bool ok = (mgr->flags & HTTPDMGR_FLAGSHUTTINGDOWN) == 0 && start_recv(httpd) == OMU_R_SUCCESS;
    bool last = false;
    if (!ok) {
        release_client(httpd);
        last = destroyable(mgr);
    }
    UNLOCK(&mgr->lock);
    if (last) httpdmgr_destroy(mgr);
}

// Hands the action's body memory back.
void release_body(omu_httpd_t *httpd) {
    if (httpd->freecb == nullptr) return;
    omu_httpdfree_t freecb = httpd->freecb;
    httpd->freecb = nullptr;
    freecb(httpd->bodybuffer.length > 0 ? &httpd->bodybuffer : nullptr, httpd->freecb_arg);
}

// A new connection on the accept handler; the lock is held.
void new_client(omu_httpdmgr_t *mgr, omu_socket_t **sockp) {
    void *mem = omu_mem_get(mgr->mctx, sizeof(omu_httpd_t));
    if (mem == nullptr) {
        omu__socket_detach(sockp);
        return;
    }
    omu_httpd_t *httpd = new (mem) omu_httpd_t{};
    httpd->magic = HTTPD_MAGIC;
    httpd->mgr = mgr;
    OMU_LINK_INIT(httpd, link);
    OMU_LIST_APPEND(mgr->running, httpd, link);
    httpd->state = HTTPD_STATE_RECV;
    httpd->sock = *sockp;
    *sockp = nullptr;
    omu__socket_setname(httpd->sock, "httpd", nullptr);
    httpd->flags = 0;

    httpd->headerdata = static_cast<unsigned char *>(omu_mem_get(mgr->mctx, HTTPD_HEADERSTEP));
    if (httpd->headerdata == nullptr) {
        OMU_LIST_UNLINK(mgr->running, httpd, link);
        omu__socket_detach(&httpd->sock);
        httpd->magic = 0;
        httpd->~omu_httpd_t();
        omu_mem_put(mgr->mctx, httpd, sizeof(*httpd));
        return;
    }
    httpd->headerlen = HTTPD_HEADERSTEP;
    omu__buffer_init(&httpd->headerbuffer, httpd->headerdata, httpd->headerlen);
    OMU_LIST_INIT(httpd->bufflist);
    omu__buffer_initnull(&httpd->bodybuffer);
    reset_client(httpd);

    // No event would ever come for a connection whose first receive did not
    // start: close it at once.
    if (start_recv(httpd) != OMU_R_SUCCESS) release_client(httpd);
}

void httpd_accept(omu_task_t *task, omu_event_t *ev) {
    OMU_UNUSED(task);
    omu_httpdmgr_t *mgr = static_cast<omu_httpdmgr_t *>(ev->ev_arg);
    omu_socket_newconnev_t *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
    INSIST(VALID_HTTPDMGR(mgr));
    omu_socket_t *newsock = nev->newsocket;
    nev->newsocket = nullptr;

    LOCK(&mgr->lock);
    mgr->accepting = false;
    if ((mgr->flags & HTTPDMGR_FLAGSHUTTINGDOWN) != 0 || nev->result == OMU_R_CANCELED) {
        // A connection that arrived while the server was stopping is not
        // served, but its socket must not be left behind.
        if (newsock != nullptr) omu__socket_detach(&newsock);
    } else {
        if (nev->result == OMU_R_SUCCESS && newsock != nullptr) {
            bool admit = true;
            if (mgr->client_ok != nullptr) {
                omu_sockaddr_t peer;
                admit = omu__socket_getpeername(newsock, &peer) == OMU_R_SUCCESS &&
                        mgr->client_ok(&peer, mgr->cb_arg);
            }
            if (admit) {
                new_client(mgr, &newsock);
            } else {
                omu__socket_detach(&newsock);
            }
        } else if (newsock != nullptr) {
            omu__socket_detach(&newsock);
        }
        start_accept(mgr);
    }
    bool last = destroyable(mgr);
    UNLOCK(&mgr->lock);
    omu_event_free(&ev);
    if (last) httpdmgr_destroy(mgr);
}

// Writes the pieces one after the other at the end of the header buffer,
// all of them or none, growing the header space as needed.
omu_result_t grow_headerspace(omu_httpd_t *httpd) {
    unsigned int newlen = httpd->headerlen + HTTPD_HEADERSTEP;
    if (newlen > HTTPD_HEADERMAX) return OMU_R_NOSPACE;
    omu_mem_t *mctx = httpd->mgr->mctx;
    void *newspace = omu_mem_get(mctx, newlen);
    if (newspace == nullptr) return OMU_R_NOMEMORY;
    omu_buffer_reinit(&httpd->headerbuffer, newspace, newlen);
    omu_mem_put(mctx, httpd->headerdata, httpd->headerlen);
    httpd->headerdata = static_cast<unsigned char *>(newspace);
    httpd->headerlen = newlen;
    return OMU_R_SUCCESS;
}

omu_result_t put_pieces(omu_httpd_t *httpd, std::initializer_list<std::string_view> pieces) {
    size_t need = 0;
    for (std::string_view p : pieces) need += p.size();
    while (omu_buffer_availablelength(&httpd->headerbuffer) < need) {
        omu_result_t result = grow_headerspace(httpd);
        if (result != OMU_R_SUCCESS) return result;
    }
    for (std::string_view p : pieces) {
        omu__buffer_putmem(&httpd->headerbuffer, reinterpret_cast<const unsigned char *>(p.data()),
                           static_cast<unsigned int>(p.size()));
    }
    return OMU_R_SUCCESS;
}

// The reply header in the order clients see it. False when a piece could
// not be written.
bool build_header(omu_httpd_t *httpd, const char *datebuf) {
    return omu_httpd_response(httpd) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Content-Type", httpd->mimetype) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Date", datebuf) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Expires", datebuf) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Last-Modified", datebuf) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Pragma: no-cache", nullptr) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Cache-Control: no-cache", nullptr) == OMU_R_SUCCESS &&
           omu_httpd_addheader(httpd, "Server: libomu", nullptr) == OMU_R_SUCCESS &&
           omu_httpd_addheaderuint(httpd, "Content-Length",
                                   static_cast<int>(omu_buffer_usedlength(&httpd->bodybuffer))) ==
               OMU_R_SUCCESS &&
           omu_httpd_endheaders(httpd) == OMU_R_SUCCESS;
}

// Takes the reply's buffers off whatever list holds them.
void unlink_reply(omu_bufferlist_t *list, omu_httpd_t *httpd) {
    if (OMU_LINK_LINKED(&httpd->headerbuffer, link))
        OMU_LIST_UNLINK(*list, &httpd->headerbuffer, link);
    if (OMU_LINK_LINKED(&httpd->bodybuffer, link)) OMU_LIST_UNLINK(*list, &httpd->bodybuffer, link);
}

void httpd_recvdone(omu_task_t *task, omu_event_t *ev) {
    OMU_UNUSED(task);
    omu_httpd_t *httpd = static_cast<omu_httpd_t *>(ev->ev_arg);
    omu_socketevent_t *sev = reinterpret_cast<omu_socketevent_t *>(ev);
    INSIST(VALID_HTTPD(httpd));
    INSIST(httpd->state == HTTPD_STATE_RECV);
    omu_result_t evresult = sev->result;
    unsigned int n = sev->n;
    omu_event_free(&ev);

    if (evresult != OMU_R_SUCCESS) {
        destroy_client(&httpd);
        return;
    }
    if (httpd->bodyleft > 0) {
        // The previous request's body: dropped, then the next head is read.
        INSIST(n <= httpd->bodyleft);
        httpd->bodyleft -= n;
        continue_recv(httpd);
        return;
    }
    omu_result_t result = omu__httpd_processrequest(httpd, n);
    if (result == OMU_R_NOTFOUND) {
        // The head does not fit: the connection ends without a reply.
        if (httpd->recvlen >= HTTPD_RECVMAX) {
            destroy_client(&httpd);
            return;
        }
        continue_recv(httpd);
        return;
    }
    if (result != OMU_R_SUCCESS) {
        destroy_client(&httpd);
        return;
    }

    omu_httpdmgr_t *mgr = httpd->mgr;
    httpd->state = HTTPD_STATE_SEND;
    omu__buffer_initnull(&httpd->bodybuffer);
    omu_time_t now;
    // A clock that cannot be read dates the reply at the epoch rather than
    // with stack garbage.
    if (omu_time_now(&now) != OMU_R_SUCCESS) omu_time_settoepoch(&now);
    char datebuf[32];
    omu_time_formathttptimestamp(&now, datebuf, sizeof(datebuf));

    // A body-release callback left from the previous reply of this
    // connection must not run a second time if an action forgets to set it.
    httpd->freecb = nullptr;
    httpd->freecb_arg = nullptr;
    // The table is read under the lock, so that a registration made while
    // the server already runs is seen whole; the action runs without it.
    omu_httpdaction_t action;
    void *arg = nullptr;
    {
        omu_lockguard guard(&mgr->lock);
        action = mgr->render_404;
        for (omu_httpdurl_t *u = OMU_LIST_HEAD(mgr->urls); u != nullptr;
             u = OMU_LIST_NEXT(u, link)) {
            if (strcmp(httpd->url, u->url) == 0) {
                action = u->action;
                arg = u->action_arg;
                break;
            }
        }
    }
    result = action(httpd->url, httpd->querystring, arg, &httpd->retcode, &httpd->retmsg,
                    &httpd->mimetype, &httpd->bodybuffer, &httpd->freecb, &httpd->freecb_arg);
    if (result != OMU_R_SUCCESS) {
        // A failed action may already have set its body and the callback
        // that releases it. The failure reply below takes over both fields,
        // so the action's body is released now: it will never be sent, and
        // its memory would otherwise be lost.
        release_body(httpd);
        omu__buffer_initnull(&httpd->bodybuffer);
        httpd->freecb_arg = nullptr;
        (void)mgr->render_500(httpd->url, httpd->querystring, nullptr, &httpd->retcode,
                              &httpd->retmsg, &httpd->mimetype, &httpd->bodybuffer, &httpd->freecb,
                              &httpd->freecb_arg);
    }

    // A reply whose header could not be built whole (it would need more than
    // the header space allows, or memory ran out) is not sent cut short: the
    // client could not tell it from a complete one. The connection is closed.
    bool ok = build_header(httpd, datebuf);
    if (ok) {
        OMU_LIST_APPEND(httpd->bufflist, &httpd->headerbuffer, link);
        if (omu_buffer_usedlength(&httpd->bodybuffer) > 0)
            OMU_LIST_APPEND(httpd->bufflist, &httpd->bodybuffer, link);
        // Started under the lock, and not once shutdown has begun, so that
        // shutdown cancels every send it does not prevent. A send that
        // cannot be started closes the connection: nothing would complete it.
        LOCK(&mgr->lock);
        ok = (mgr->flags & HTTPDMGR_FLAGSHUTTINGDOWN) == 0 &&
             omu__socket_sendv(httpd->sock, &httpd->bufflist, mgr->task, httpd_senddone, httpd) ==
                 OMU_R_SUCCESS;
        UNLOCK(&mgr->lock);
        if (!ok) unlink_reply(&httpd->bufflist, httpd);
    }
    if (!ok) {
        release_body(httpd);
        destroy_client(&httpd);
    }
}

void httpd_senddone(omu_task_t *task, omu_event_t *ev) {
    OMU_UNUSED(task);
    omu_httpd_t *httpd = static_cast<omu_httpd_t *>(ev->ev_arg);
    omu_socketevent_t *sev = reinterpret_cast<omu_socketevent_t *>(ev);
    INSIST(VALID_HTTPD(httpd));
    INSIST(httpd->state == HTTPD_STATE_SEND);
    // The body leaves the list before its release, which may invalidate it.
    unlink_reply(&sev->bufferlist, httpd);
    release_body(httpd);
    omu_result_t evresult = sev->result;
    omu_event_free(&ev);

    if (evresult != OMU_R_SUCCESS) {
        destroy_client(&httpd);
        return;
    }
    if ((httpd->flags & HTTPD_CLOSE) != 0) {
        start_drain(httpd);
        return;
    }
    httpd->state = HTTPD_STATE_RECV;
    // The request's body, when it has not all arrived yet, is skipped by the
    // next receives (reset leaves bodyleft alone).
    reset_client(httpd);
    continue_recv(httpd);
}

// A closing connection is not closed at once: closing a socket whose peer
// still sends (the rest of a request body, a pipelined request) or whose
// received bytes were not all read makes the kernel answer with a reset,
// and a reset throws away whatever of the reply the peer has not read yet.
// So the sending side is shut down after the reply (the peer reads all of
// it, then end of file), no request is read any more, and what still
// arrives is read and dropped until the peer closes too, for at most
// HTTPD_DRAINSECONDS and HTTPD_DRAINMAX bytes; then the connection closes.
void start_drain(omu_httpd_t *httpd) {
    omu_httpdmgr_t *mgr = httpd->mgr;
    httpd->state = HTTPD_STATE_DRAIN;
    httpd->drained = 0;
    httpd->bodyleft = 0;
    omu_interval_t interval;
    omu_interval_set(&interval, HTTPD_DRAINSECONDS, 0);
    if (omu__socket_shutdownsend(httpd->sock) != OMU_R_SUCCESS ||
        omu__timer_create(mgr->timermgr, omu_timertype_once, nullptr, &interval, mgr->task,
                          httpd_draintimeout, httpd, &httpd->draintimer) != OMU_R_SUCCESS) {
        destroy_client(&httpd);
        return;
    }
    continue_recv(httpd);
}

void httpd_draindone(omu_task_t *task, omu_event_t *ev) {
    OMU_UNUSED(task);
    omu_httpd_t *httpd = static_cast<omu_httpd_t *>(ev->ev_arg);
    omu_socketevent_t *sev = reinterpret_cast<omu_socketevent_t *>(ev);
    INSIST(VALID_HTTPD(httpd));
    INSIST(httpd->state == HTTPD_STATE_DRAIN);
    omu_result_t evresult = sev->result;
    unsigned int n = sev->n;
    omu_event_free(&ev);

    // End of file, a failure, the drain timer's cancel or the byte bound
    // ends the drain.
    if (evresult != OMU_R_SUCCESS || n >= HTTPD_DRAINMAX - httpd->drained) {
        destroy_client(&httpd);
        return;
    }
    httpd->drained += n;
    continue_recv(httpd);
}

// The drain took too long: its receive is cancelled, and its event closes
// the connection. A connection always has a receive outstanding while
// draining, and its timer's event is taken off the task when it closes.
void httpd_draintimeout(omu_task_t *task, omu_event_t *ev) {
    omu_httpd_t *httpd = static_cast<omu_httpd_t *>(ev->ev_arg);
    omu_event_free(&ev);
    INSIST(VALID_HTTPD(httpd));
    INSIST(httpd->state == HTTPD_STATE_DRAIN);
    omu__socket_cancel(httpd->sock, task, OMU_SOCKET_CANCEL_RECV);
}

// True when line begins with name, compared without regard to case.
bool header_is(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// Reads the framing of a request body from the header lines in [p, end):
// its Content-Length into *length (0 without one), and a Transfer-Encoding,
// which this server cannot frame, as the close flag. False for a
// Content-Length that is not one decimal number, that overflows, or that
// two lines give differently: the end of the request is then unknown.
bool body_framing(const char *p, const char *end, uint64_t *length, int *flags) {
    bool seen = false;
    *length = 0;
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (eol == nullptr) eol = end;
        std::string_view line(p, size_t(eol - p));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        p = eol + 1;
        if (header_is(line, "Transfer-Encoding:")) {
            *flags |= HTTPD_CLOSE;
            continue;
        }
        if (!header_is(line, "Content-Length:")) continue;
        line.remove_prefix(strlen("Content-Length:"));
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t digits = i;
        uint64_t value = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
            uint64_t d = uint64_t(line[i] - '0');
            if (value > (UINT64_MAX - d) / 10) return false;
            value = value * 10 + d;
        }
        if (i == digits) return false;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i != line.size() || (seen && value != *length)) return false;
        seen = true;
        *length = value;
    }
    return true;
}

}  // namespace

omu_result_t omu__httpd_processrequest(omu_httpd_t *httpd, unsigned int length) {
    REQUIRE(VALID_HTTPD(httpd));
    REQUIRE(length <= HTTPD_RECVMAX - httpd->recvlen);
    httpd->recvlen += length;
    char *buf = httpd->recvbuf;
    char *end = buf + httpd->recvlen;
    *end = '\0';

    // The head ends at its empty line; the searches stop at a NUL, so a
    // head with a NUL before its end never completes.
    char *crlf = strstr(buf, "\r\n\r\n");
    char *lf = strstr(buf, "\n\n");
    if (crlf == nullptr && lf == nullptr) return OMU_R_NOTFOUND;
    // Where the body (if any) begins: after the first empty line.
    char *headend = lf != nullptr && (crlf == nullptr || lf < crlf) ? lf + 2 : crlf + 4;

    char *p;
    if (strncmp(buf, "GET ", 4) == 0) {
        httpd->method = HTTPD_METHODGET;
        p = buf + 4;
    } else if (strncmp(buf, "POST ", 5) == 0) {
        httpd->method = HTTPD_METHODPOST;
        p = buf + 5;
    } else {
        return OMU_R_RANGE;
    }

    // The URL runs to a space, CR, LF or NUL; as the empty line lies in the
    // text, the scan stops before `end`.
    char *url = p;
    p += strcspn(p, " \r\n");
    *p = '\0';
    char *protocol = (p < end) ? p + 1 : end;

    if (strncmp(url, "http:/", 6) == 0 || strncmp(url, "https:/", 7) == 0) {
        char *s = strchr(url, '/');
        if (s == nullptr) return OMU_R_RANGE;
        s = strchr(s + 1, '/');
        if (s == nullptr) return OMU_R_RANGE;
        char *path = strchr(s + 1, '/');
        if (path == nullptr) {
            // No path: the URL's last character becomes the path "/".
            size_t len = strlen(url);
            url[len - 1] = '/';
            path = url + len - 1;
        }
        url = path;
    }

    char *q = strchr(url, '?');
    if (q != nullptr) {
        *q = '\0';
        httpd->querystring = q + 1;
    } else {
        httpd->querystring = nullptr;
    }

    char *pend = protocol + strcspn(protocol, "\r\n");
    *pend = '\0';
    if (strncmp(protocol, "HTTP/1.0", 8) != 0 && strncmp(protocol, "HTTP/1.1", 8) != 0)
        return OMU_R_RANGE;

    char *rest = (pend < end) ? pend + 1 : end;
    if (strstr(rest, "Connection: close") != nullptr) httpd->flags |= HTTPD_CLOSE;
    if (strstr(rest, "Host: ") != nullptr) httpd->flags |= HTTPD_FOUNDHOST;
    // The body's bytes are never taken for the next request head: those
    // not received with the head are skipped before the next one is read.
    uint64_t bodylength;
    if (!body_framing(rest < headend ? rest : headend, headend, &bodylength, &httpd->flags))
        return OMU_R_RANGE;
    uint64_t withhead = uint64_t(end - headend);
    httpd->bodyleft = bodylength > withhead ? bodylength - withhead : 0;

    httpd->url = url;
    httpd->protocol = protocol;
    if (strcmp(protocol, "HTTP/1.1") == 0 && (httpd->flags & HTTPD_FOUNDHOST) == 0)
        return OMU_R_RANGE;
    return OMU_R_SUCCESS;
}

omu_result_t omu_httpdmgr_create(omu_mem_t *mctx, omu_socket_t *sock, omu_task_t *task,
                                 omu_httpdclientok_t client_ok, omu_httpdondestroy_t ondestroy,
                                 void *cb_arg, omu_timermgr_t *tmgr, omu_httpdmgr_t **httpdp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(sock != nullptr);
    REQUIRE(task != nullptr);
    REQUIRE(tmgr != nullptr);
    REQUIRE(httpdp != nullptr && *httpdp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(omu_httpdmgr_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_httpdmgr_t *mgr = new (mem) omu_httpdmgr_t{};
    omu_result_t result = omu_mutex_init(&mgr->lock);
    if (result != OMU_R_SUCCESS) {
        mgr->~omu_httpdmgr_t();
        omu_mem_put(mctx, mgr, sizeof(*mgr));
        return result;
    }
    mgr->mctx = nullptr;
    omu_mem_attach(mctx, &mgr->mctx);
    mgr->sock = nullptr;
    omu__socket_attach(sock, &mgr->sock);
    mgr->task = nullptr;
    omu__task_attach(task, &mgr->task);
    mgr->timermgr = tmgr;
    mgr->client_ok = client_ok;
    mgr->ondestroy = ondestroy;
    mgr->cb_arg = cb_arg;
    mgr->flags = 0;
    OMU_LIST_INIT(mgr->running);
    OMU_LIST_INIT(mgr->urls);
    mgr->accepting = false;
    // Everything a handler reads is in place before the first accept can
    // complete on the task.
    mgr->render_404 = render_404;
    mgr->render_500 = render_500;
    mgr->magic = HTTPDMGR_MAGIC;

    result = omu__socket_listen(sock, HTTPD_BACKLOG);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_socket_listen() failed: %s", omu_result_totext(result));
    } else {
        (void)omu__socket_filter(sock, "httpready");
        LOCK(&mgr->lock);
        result = omu__socket_accept(sock, mgr->task, httpd_accept, mgr);
        if (result == OMU_R_SUCCESS) mgr->accepting = true;
        UNLOCK(&mgr->lock);
    }
    if (result != OMU_R_SUCCESS) {
        mgr->magic = 0;
        omu__task_detach(&mgr->task);
        omu__socket_detach(&mgr->sock);
        DESTROYLOCK(&mgr->lock);
        omu_mem_t *ctx = mgr->mctx;
        mgr->~omu_httpdmgr_t();
        omu_mem_putanddetach(&ctx, mgr, sizeof(*mgr));
        return result;
    }
    *httpdp = mgr;
    return OMU_R_SUCCESS;
}

omu_result_t omu_httpdmgr_addurl(omu_httpdmgr_t *httpdmgr, const char *url, omu_httpdaction_t func,
                                 void *arg) {
    REQUIRE(VALID_HTTPDMGR(httpdmgr));
    REQUIRE(func != nullptr);
    if (url == nullptr) {
        omu_lockguard guard(&httpdmgr->lock);
        httpdmgr->render_404 = func;
        return OMU_R_SUCCESS;
    }
    void *mem = omu_mem_get(httpdmgr->mctx, sizeof(omu_httpdurl_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_httpdurl_t *item = new (mem) omu_httpdurl_t{};
    item->url = omu_mem_strdup(httpdmgr->mctx, url);
    if (item->url == nullptr) {
        item->~omu_httpdurl_t();
        omu_mem_put(httpdmgr->mctx, item, sizeof(*item));
        return OMU_R_NOMEMORY;
    }
    item->magic = HTTPDURL_MAGIC;
    item->action = func;
    item->action_arg = arg;
    OMU_LINK_INIT(item, link);
    // Registration should come before the first request, but the table is
    // changed under the lock all the same: requests already being served
    // read it on the server's task.
    omu_lockguard guard(&httpdmgr->lock);
    OMU_LIST_APPEND(httpdmgr->urls, item, link);
    return OMU_R_SUCCESS;
}

void omu_httpdmgr_shutdown(omu_httpdmgr_t **httpdmgrp) {
    REQUIRE(httpdmgrp != nullptr && VALID_HTTPDMGR(*httpdmgrp));
    omu_httpdmgr_t *mgr = *httpdmgrp;
    *httpdmgrp = nullptr;

    LOCK(&mgr->lock);
    mgr->flags |= HTTPDMGR_FLAGSHUTTINGDOWN;
    omu__socket_cancel(mgr->sock, mgr->task, OMU_SOCKET_CANCEL_ALL);
    for (omu_httpd_t *h = OMU_LIST_HEAD(mgr->running); h != nullptr; h = OMU_LIST_NEXT(h, link))
        omu__socket_cancel(h->sock, mgr->task, OMU_SOCKET_CANCEL_ALL);
    // With no connection and no accept outstanding (its restart had failed)
    // no handler is left to free the server: shutdown does it.
    bool last = destroyable(mgr);
    UNLOCK(&mgr->lock);
    if (last) httpdmgr_destroy(mgr);
}

omu_result_t omu_httpd_response(omu_httpd_t *httpd) {
    REQUIRE(VALID_HTTPD(httpd));
    REQUIRE(httpd->protocol != nullptr && httpd->retmsg != nullptr);
    char code[16];
    snprintf(code, sizeof(code), "%03u", httpd->retcode);
    return put_pieces(httpd, {httpd->protocol, " ", code, " ", httpd->retmsg, "\r\n"});
}

omu_result_t omu_httpd_addheader(omu_httpd_t *httpd, const char *name, const char *val) {
    REQUIRE(VALID_HTTPD(httpd));
    REQUIRE(name != nullptr);
    if (val == nullptr) return put_pieces(httpd, {name, "\r\n"});
    return put_pieces(httpd, {name, ": ", val, "\r\n"});
}

omu_result_t omu_httpd_addheaderuint(omu_httpd_t *httpd, const char *name, int val) {
    REQUIRE(VALID_HTTPD(httpd));
    REQUIRE(name != nullptr);
    char num[16];
    snprintf(num, sizeof(num), "%d", val);
    return put_pieces(httpd, {name, ": ", num, "\r\n"});
}

omu_result_t omu_httpd_endheaders(omu_httpd_t *httpd) {
    REQUIRE(VALID_HTTPD(httpd));
    return put_pieces(httpd, {"\r\n"});
}
