// The TCP message reader: a 2-byte length prefix straight into the
// reader, then a body of exactly that many bytes, then one completion
// event to the caller's task.
#include <arpa/inet.h>
#include <dns/tcpmsg.h>
#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/util.h>

#include <cstring>

namespace {

void recv_length(omu_task_t *task, omu_event_t *ev_in);
void recv_message(omu_task_t *task, omu_event_t *ev_in);

// Clears task before the event is sent: a non-null task marks a read in progress, and
// dns_tcpmsg_readmessage requires it to be null, so the action may start the next read at once.
// The socket event is freed here and must not be used after this call.
void deliver(dns_tcpmsg_t *tcpmsg, omu_event_t *sev) {
    omu_event_t *ev = &tcpmsg->event;
    omu_task_t *task = tcpmsg->task;
    tcpmsg->task = nullptr;
    omu_event_free(&sev);
    omu_task_send(task, &ev);
}

void recv_length(omu_task_t *task, omu_event_t *ev_in) {
    (void)task;
    auto *sev = reinterpret_cast<omu_socketevent_t *>(ev_in);
    auto *tcpmsg = static_cast<dns_tcpmsg_t *>(ev_in->ev_arg);
    REQUIRE(VALID_TCPMSG(tcpmsg));
    tcpmsg->address = sev->address;

    if (sev->result != OMU_R_SUCCESS) {
        tcpmsg->result = sev->result;
        deliver(tcpmsg, ev_in);
        return;
    }
    // The prefix was received straight into size in network byte order; from here on it is in host
    // order. The bytes 01 2C become 300.
    tcpmsg->size = ntohs(tcpmsg->size);
    // An empty body can hold no DNS message, so a zero length ends the read as an error before an
    // allocation of zero bytes is tried.
    if (tcpmsg->size == 0) {
        tcpmsg->result = OMU_R_UNEXPECTEDEND;
        deliver(tcpmsg, ev_in);
        return;
    }
    if (tcpmsg->size > tcpmsg->maxsize) {
        // The body stays unread on the socket: nothing after it can be
        // framed any more, so no further read is started on this stream.
        tcpmsg->outofstep = true;
        tcpmsg->result = OMU_R_RANGE;
        deliver(tcpmsg, ev_in);
        return;
    }
    void *mem = omu_mem_get(tcpmsg->mctx, tcpmsg->size);
    if (mem == nullptr) {
        tcpmsg->result = OMU_R_NOMEMORY;
        deliver(tcpmsg, ev_in);
        return;
    }
    // The buffer records the memory before the receive starts, so free_body can release it even if
    // the receive fails.
    omu_buffer_init(&tcpmsg->buffer, mem, tcpmsg->size);
    omu_region_t region;
    region.base = static_cast<unsigned char *>(mem);
    region.length = tcpmsg->size;
    omu_result_t result =
        omu_socket_recv(tcpmsg->sock, &region, 0, tcpmsg->task, recv_message, tcpmsg);
    if (result != OMU_R_SUCCESS) {
        tcpmsg->result = result;
        deliver(tcpmsg, ev_in);
        return;
    }
    // The body's event will complete the read, so the length event ends here; the other exits free
    // it through deliver.
    omu_event_free(&ev_in);
}

void recv_message(omu_task_t *task, omu_event_t *ev_in) {
    (void)task;
    auto *sev = reinterpret_cast<omu_socketevent_t *>(ev_in);
    auto *tcpmsg = static_cast<dns_tcpmsg_t *>(ev_in->ev_arg);
    REQUIRE(VALID_TCPMSG(tcpmsg));
    tcpmsg->address = sev->address;
    if (sev->result != OMU_R_SUCCESS) {
        tcpmsg->result = sev->result;
    } else {
        tcpmsg->result = OMU_R_SUCCESS;
        // On a failed receive this is skipped and the used length stays 0.
        omu_buffer_add(&tcpmsg->buffer, sev->n);
    }
    deliver(tcpmsg, ev_in);
}

// Resets the buffer after the release, so a repeated call does nothing.
void free_body(dns_tcpmsg_t *tcpmsg) {
    if (tcpmsg->buffer.base != nullptr) {
        omu_mem_put(tcpmsg->mctx, tcpmsg->buffer.base, tcpmsg->buffer.length);
        omu_buffer_init(&tcpmsg->buffer, nullptr, 0);
    }
}

}  // namespace

void dns_tcpmsg_init(omu_mem_t *mctx, omu_socket_t *sock, dns_tcpmsg_t *tcpmsg) {
    REQUIRE(mctx != nullptr);
    REQUIRE(sock != nullptr);
    REQUIRE(tcpmsg != nullptr);
    tcpmsg->magic = DNS_TCPMSG_MAGIC;
    tcpmsg->size = 0;
    omu_buffer_init(&tcpmsg->buffer, nullptr, 0);
    // The largest length a 2-byte prefix can express, so by default the size check refuses
    // nothing.
    tcpmsg->maxsize = 65535;
    tcpmsg->mctx = mctx;
    tcpmsg->sock = sock;
    tcpmsg->task = nullptr;
    tcpmsg->action = nullptr;
    tcpmsg->arg = nullptr;
    OMU_EVENT_INIT(&tcpmsg->event, sizeof(omu_event_t), 0, nullptr, DNS_EVENT_TCPMSG, nullptr,
                   nullptr, tcpmsg, nullptr, nullptr);
    tcpmsg->result = OMU_R_UNEXPECTED;
    memset(&tcpmsg->address, 0, sizeof(tcpmsg->address));
    tcpmsg->outofstep = false;
}

void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize) {
    REQUIRE(VALID_TCPMSG(tcpmsg));
    REQUIRE(maxsize < 65536);
    tcpmsg->maxsize = maxsize;
}

omu_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, omu_task_t *task, omu_taskaction_t action,
                                    void *arg) {
    REQUIRE(VALID_TCPMSG(tcpmsg));
    REQUIRE(task != nullptr);
    // One read at a time: the reader has a single embedded event, size field and body buffer.
    REQUIRE(tcpmsg->task == nullptr);
    if (tcpmsg->outofstep) return OMU_R_RANGE;

    // The previous body dies here; a caller that still wants it must have taken it with
    // dns_tcpmsg_keepbuffer.
    free_body(tcpmsg);
    tcpmsg->task = task;
    tcpmsg->action = action;
    tcpmsg->arg = arg;
    tcpmsg->result = OMU_R_UNEXPECTED;
    OMU_EVENT_INIT(&tcpmsg->event, sizeof(omu_event_t), 0, nullptr, DNS_EVENT_TCPMSG, action, arg,
                   tcpmsg, nullptr, nullptr);

    omu_region_t region;
    region.base = reinterpret_cast<unsigned char *>(&tcpmsg->size);
    region.length = 2;
    omu_result_t result = omu_socket_recv(tcpmsg->sock, &region, 0, task, recv_length, tcpmsg);
    // With no receive started no event will come, so the reader is made idle again.
    if (result != OMU_R_SUCCESS) tcpmsg->task = nullptr;
    return result;
}

void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg) {
    REQUIRE(VALID_TCPMSG(tcpmsg));
    omu_socket_cancel(tcpmsg->sock, nullptr, OMU_SOCKET_CANCEL_RECV);
}

// Passes ownership of the body to the caller: the reader forgets it, and neither the next read nor
// dns_tcpmsg_invalidate frees it.
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, omu_buffer_t *buffer) {
    REQUIRE(VALID_TCPMSG(tcpmsg));
    REQUIRE(buffer != nullptr);
    *buffer = tcpmsg->buffer;
    omu_buffer_init(&tcpmsg->buffer, nullptr, 0);
}

// No read may be pending: with the magic cleared, a late receive event would fail the REQUIRE in
// its handler.
void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg) {
    REQUIRE(VALID_TCPMSG(tcpmsg));
    tcpmsg->magic = 0;
    free_body(tcpmsg);
}
