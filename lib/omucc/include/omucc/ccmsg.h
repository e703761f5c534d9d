// The framed reader of command-channel messages: a 4-byte big-endian
// length, then that many bytes, collected from a connected stream socket
// and handed to a task as one event.
#pragma once

#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/util.h>

// The completion event: event class 8, number 0.
#define OMUCC_EVENTCLASS OMU_EVENTCLASS(8)
#define OMUCC_EVENT_CCMSG (OMUCC_EVENTCLASS + 0)

inline constexpr uint32_t OMUCC_CCMSG_MAGIC = OMU_MAGIC('C', 'C', 'm', 's');
#define VALID_CCMSG(c) OMU_MAGIC_VALID(c, OMUCC_CCMSG_MAGIC)

typedef struct omucc_ccmsg {
    uint32_t magic;           // OMUCC_CCMSG_MAGIC while valid
    uint32_t size;            // the announced length, in host order once read
    omu_buffer_t buffer;      // the message bytes (from mctx); base null when none
    unsigned int maxsize;     // the largest accepted length
    omu_mem_t *mctx;          // memory of message buffers
    omu_socket_t *sock;       // the connected socket (not owned)
    omu_task_t *task;         // where the completion goes; non-null while reading
    omu_taskaction_t action;  // the completion's action
    void *arg;                // the completion's argument
    omu_event_t event;        // the completion event (sender: this reader)
    omu_result_t result;      // outcome of the last read
    omu_sockaddr_t address;   // the peer, with the message body
} omucc_ccmsg_t;

// Prepares a reader on sock; no read in progress, no limit.
void omucc_ccmsg_init(omu_mem_t *mctx, omu_socket_t *sock, omucc_ccmsg_t *ccmsg);
// Sets the limit checked when the next length arrives.
void omucc_ccmsg_setmaxsize(omucc_ccmsg_t *ccmsg, unsigned int maxsize);
// Starts reading one message (frees the previous one). The result of
// starting the receive; on failure no event follows. On completion
// `action` runs on `task` with the reader's event; `result` holds success,
// the socket's failure (end of file, "operation canceled"), "unexpected end
// of input" (length 0), "out of range" (above the limit) or "out of memory".
[[nodiscard]] omu_result_t omucc_ccmsg_readmessage(omucc_ccmsg_t *ccmsg, omu_task_t *task,
                                                   omu_taskaction_t action, void *arg);
// Cancels the pending receive; the read completes with "operation canceled".
void omucc_ccmsg_cancelread(omucc_ccmsg_t *ccmsg);
// Frees the message buffer and invalidates the reader.
void omucc_ccmsg_invalidate(omucc_ccmsg_t *ccmsg);
