// The TCP message reader: reads one length-prefixed DNS message at a time
// from a connected stream socket and posts one completion event to the
// caller's task. Framing of outgoing messages is the sender's business.
#pragma once

#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/types.h>
#include <omu/util.h>

// The reader's completion event.
inline constexpr omu_eventtype_t DNS_EVENT_TCPMSG = 0x40007;

inline constexpr uint32_t DNS_TCPMSG_MAGIC = OMU_MAGIC('T', 'C', 'P', 'm');
#define VALID_TCPMSG(t) OMU_MAGIC_VALID(t, DNS_TCPMSG_MAGIC)

// Embedded in its owner; the owner reads the fields only while no read is
// outstanding or from the completion event's handler.
typedef struct dns_tcpmsg {
    uint32_t magic;           // DNS_TCPMSG_MAGIC while valid, 0 after invalidation
    uint16_t size;            // the length prefix of the message being read (host order)
    omu_buffer_t buffer;      // the body of the last message read; base null when none
    unsigned int maxsize;     // largest length prefix accepted (65535 at first)
    omu_mem_t *mctx;          // where bodies come from (not attached)
    omu_socket_t *sock;       // the connected socket (not attached)
    omu_task_t *task;         // the task of the read in progress; null when none
    omu_taskaction_t action;  // the caller's completion action
    void *arg;                // and its argument
    omu_event_t event;        // the completion event, reused for every read
    omu_result_t result;      // outcome of the last read; "unexpected error" until then
    omu_sockaddr_t address;   // the peer reported by the last receive
    omu_boolean_t outofstep;  // a prefix above maxsize left the stream unreadable
} dns_tcpmsg_t;

// Prepares a caller-supplied reader on a connected socket.
void dns_tcpmsg_init(omu_mem_t *mctx, omu_socket_t *sock, dns_tcpmsg_t *tcpmsg);
// The largest length prefix accepted (below 65536).
void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize);
// Starts reading one message; on success exactly one DNS_EVENT_TCPMSG
// event follows on `task`, on failure none. Results: success, the socket
// layer's failure to queue the receive, or "out of range" once a prefix
// above maxsize was seen (the stream is out of step; the owner closes it).
[[nodiscard]] omu_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, omu_task_t *task,
                                                  omu_taskaction_t action, void *arg);
// Cancels the reader's pending receives (of every task); an outstanding
// read then completes with "operation canceled".
void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg);
// Hands the body to the caller (copied into *buffer) without copying its
// bytes; the caller returns the memory to the reader's context with the
// buffer's length.
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, omu_buffer_t *buffer);
// Clears the magic and frees a body still held.
void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg);
