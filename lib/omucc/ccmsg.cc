// The framed command-channel reader: the length stage, the body stage and
// the completion event sent to the owner's task.
#include <arpa/inet.h>
#include <omu/assertions.h>
#include <omucc/ccmsg.h>

namespace {

// Safe to repeat: the buffer is reset to a null base once its memory goes back, so a second call
// does nothing. The length handed back is the one recv_length allocated.
void free_buffer(omucc_ccmsg_t *ccmsg) {
    if (ccmsg->buffer.base != nullptr) {
        omu_mem_put(ccmsg->mctx, ccmsg->buffer.base, ccmsg->buffer.length);
        omu__buffer_init(&ccmsg->buffer, nullptr, 0);
    }
}

// Ends a read on every path after the length receive has started. It frees the socket event, so
// callers must return at once and touch neither ev nor the reader.
void complete(omucc_ccmsg_t *ccmsg, omu_event_t *ev) {
    omu_event_t *done = &ccmsg->event;
    omu_task_t *task = ccmsg->task;
    // Cleared before the send: once the event is out, the owner's action may call
    // omucc_ccmsg_readmessage, which requires a null task.
    ccmsg->task = nullptr;
    omu_event_free(&ev);
    omu__task_send(task, &done);
}

void recv_message(omu_task_t *task, omu_event_t *ev_in) {
    OMU_UNUSED(task);
    auto *ev = reinterpret_cast<omu_socketevent_t *>(ev_in);
    auto *ccmsg = static_cast<omucc_ccmsg_t *>(ev_in->ev_arg);
    INSIST(VALID_CCMSG(ccmsg));
    if (ev->result != OMU_R_SUCCESS) {
        ccmsg->result = ev->result;
    } else {
        ccmsg->result = OMU_R_SUCCESS;
        // The body was received straight into the buffer's memory, so only the used count has to
        // advance.
        omu__buffer_add(&ccmsg->buffer, ev->n);
        ccmsg->address = ev->address;
    }
    complete(ccmsg, ev_in);
}

void recv_length(omu_task_t *task, omu_event_t *ev_in) {
    auto *ev = reinterpret_cast<omu_socketevent_t *>(ev_in);
    auto *ccmsg = static_cast<omucc_ccmsg_t *>(ev_in->ev_arg);
    INSIST(VALID_CCMSG(ccmsg));
    if (ev->result != OMU_R_SUCCESS) {
        ccmsg->result = ev->result;
        complete(ccmsg, ev_in);
        return;
    }
    // The four bytes landed directly in size, in network order: 00 00 01 00 becomes 256. Both
    // checks below need the converted value and come before the allocation, so a refused length
    // takes no memory.
    ccmsg->size = ntohl(ccmsg->size);
    if (ccmsg->size == 0) {
        ccmsg->result = OMU_R_UNEXPECTEDEND;
        complete(ccmsg, ev_in);
        return;
    }
    // The limit itself is accepted: with maxsize 1024, a length of 1024 passes and 1025 ends in
    // OMU_R_RANGE.
    if (ccmsg->size > ccmsg->maxsize) {
        ccmsg->result = OMU_R_RANGE;
        complete(ccmsg, ev_in);
        return;
    }
    void *base = omu_mem_get(ccmsg->mctx, ccmsg->size);
    if (base == nullptr) {
        ccmsg->result = OMU_R_NOMEMORY;
        complete(ccmsg, ev_in);
        return;
    }
    // Recorded before the receive starts, so that if a later step fails the block is still freed
    // by the next omucc_ccmsg_readmessage or by omucc_ccmsg_invalidate.
    omu__buffer_init(&ccmsg->buffer, base, ccmsg->size);
    omu_region_t region = {static_cast<unsigned char *>(base), ccmsg->size};
    omu_result_t result = omu__socket_recv(ccmsg->sock, &region, 0, task, recv_message, ccmsg);
    if (result != OMU_R_SUCCESS) {
        ccmsg->result = result;
        complete(ccmsg, ev_in);
        return;
    }
    // Only the length event is finished here; task stays set until recv_message completes the
    // read.
    omu_event_free(&ev_in);
}

}  // namespace

void omucc_ccmsg_init(omu_mem_t *mctx, omu_socket_t *sock, omucc_ccmsg_t *ccmsg) {
    REQUIRE(mctx != nullptr);
    REQUIRE(sock != nullptr);
    REQUIRE(ccmsg != nullptr);
    ccmsg->magic = OMUCC_CCMSG_MAGIC;
    ccmsg->size = 0;
    omu__buffer_init(&ccmsg->buffer, nullptr, 0);
    // No 32-bit length can exceed this value, so the range check never fires until a limit is set.
    ccmsg->maxsize = 0xFFFFFFFFu;
    ccmsg->mctx = mctx;
    ccmsg->sock = sock;
    ccmsg->task = nullptr;
    ccmsg->action = nullptr;
    ccmsg->arg = nullptr;
    ccmsg->result = OMU_R_UNEXPECTED;
}

void omucc_ccmsg_setmaxsize(omucc_ccmsg_t *ccmsg, unsigned int maxsize) {
    REQUIRE(VALID_CCMSG(ccmsg));
    ccmsg->maxsize = maxsize;
}

omu_result_t omucc_ccmsg_readmessage(omucc_ccmsg_t *ccmsg, omu_task_t *task,
                                     omu_taskaction_t action, void *arg) {
    REQUIRE(VALID_CCMSG(ccmsg));
    REQUIRE(task != nullptr);
    REQUIRE(ccmsg->task == nullptr);
    free_buffer(ccmsg);
    ccmsg->task = task;
    ccmsg->action = action;
    ccmsg->arg = arg;
    ccmsg->result = OMU_R_UNEXPECTED;
    // The event is part of the reader, so the reader must outlive the delivery of its completion.
    OMU_EVENT_INIT(&ccmsg->event, sizeof(ccmsg->event), 0, nullptr, OMUCC_EVENT_CCMSG, action, arg,
                   ccmsg, nullptr, nullptr);
    omu_region_t region = {reinterpret_cast<unsigned char *>(&ccmsg->size), 4};
    omu_result_t result = omu__socket_recv(ccmsg->sock, &region, 0, task, recv_length, ccmsg);
    // No callback will run to clear task, so it is reset here to let the caller try again.
    if (result != OMU_R_SUCCESS) ccmsg->task = nullptr;
    return result;
}

void omucc_ccmsg_cancelread(omucc_ccmsg_t *ccmsg) {
    REQUIRE(VALID_CCMSG(ccmsg));
    omu__socket_cancel(ccmsg->sock, nullptr, OMU_SOCKET_CANCEL_RECV);
}

// Call this only when no read is pending: both receive callbacks assert the magic cleared here,
// and the body stage writes into the buffer freed here. The socket is left open.
void omucc_ccmsg_invalidate(omucc_ccmsg_t *ccmsg) {
    REQUIRE(VALID_CCMSG(ccmsg));
    ccmsg->magic = 0;
    free_buffer(ccmsg);
}
