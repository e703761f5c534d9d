// The insides of the HTTP server: the server, its URL entries and its
// connections, shared by httpd.cc and its tests.
#pragma once

#include <omu/buffer.h>
#include <omu/httpd.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/timer.h>
#include <omu/util.h>

inline constexpr uint32_t HTTPDMGR_MAGIC = OMU_MAGIC('H', 'p', 'd', 'm');
inline constexpr uint32_t HTTPD_MAGIC = OMU_MAGIC('H', 't', 'p', 'd');
inline constexpr uint32_t HTTPDURL_MAGIC = OMU_MAGIC('H', 'p', 'd', 'u');
#define VALID_HTTPDMGR(m) OMU_MAGIC_VALID(m, HTTPDMGR_MAGIC)
#define VALID_HTTPD(h) OMU_MAGIC_VALID(h, HTTPD_MAGIC)

// Receive space of a connection: at most HTTPD_RECVMAX bytes of a request
// head, so that a NUL always fits after them.
inline constexpr unsigned int HTTPD_RECVLEN = 1024;
inline constexpr unsigned int HTTPD_RECVMAX = HTTPD_RECVLEN - 1;
// Reply header space: starts at one step and grows by steps up to the limit.
inline constexpr unsigned int HTTPD_HEADERSTEP = 1024;
inline constexpr unsigned int HTTPD_HEADERMAX = 10240;
inline constexpr unsigned int HTTPD_BACKLOG = 128;

// Server flags.
inline constexpr unsigned int HTTPDMGR_FLAGSHUTTINGDOWN = 0x1u;
// Connection states.
inline constexpr unsigned int HTTPD_STATE_RECV = 1;
inline constexpr unsigned int HTTPD_STATE_SEND = 3;
// After the last reply of a connection that closes: the sending side is shut
// down and what the peer still sends is read and dropped until it closes
// too, so that the close cannot turn into a reset that would throw away the
// part of the reply the peer has not read yet.
inline constexpr unsigned int HTTPD_STATE_DRAIN = 4;
// How long, and for how many bytes, a closing connection is drained.
inline constexpr unsigned int HTTPD_DRAINSECONDS = 2;
inline constexpr uint32_t HTTPD_DRAINMAX = 1024 * 1024;
// Request methods.
inline constexpr unsigned int HTTPD_METHODNONE = 0;
inline constexpr unsigned int HTTPD_METHODGET = 1;
inline constexpr unsigned int HTTPD_METHODPOST = 2;
// Connection flags.
inline constexpr int HTTPD_CLOSE = 0x1;      // "Connection: close" seen, or a body
                                             // this server cannot frame
inline constexpr int HTTPD_FOUNDHOST = 0x2;  // a "Host: " header seen

typedef struct omu_httpdurl omu_httpdurl_t;

struct omu_httpdurl {
    uint32_t magic;                 // HTTPDURL_MAGIC
    char *url;                      // the server's own copy of the path
    omu_httpdaction_t action;       // renders the reply
    void *action_arg;               // passed to action
    OMU_LINK(omu_httpdurl_t) link;  // in the server's urls
};

struct omu_httpd {
    uint32_t magic;               // HTTPD_MAGIC
    omu_httpdmgr_t *mgr;          // the server
    OMU_LINK(omu_httpd_t) link;   // in the server's running list
    unsigned int state;           // HTTPD_STATE_RECV, _SEND or _DRAIN
    omu_socket_t *sock;           // the accepted connection (one reference held)
    char recvbuf[HTTPD_RECVLEN];  // the request head, NUL-terminated
    uint32_t recvlen;             // bytes of the current request received
    unsigned int method;          // HTTPD_METHOD*
    char *url;                    // into recvbuf, or null between requests
    char *querystring;            // into recvbuf, or null
    char *protocol;               // into recvbuf, or null
    int flags;                    // HTTPD_CLOSE, HTTPD_FOUNDHOST
    omu_bufferlist_t bufflist;    // the buffers handed to the socket for one reply
    unsigned char *headerdata;    // the header space
    unsigned int headerlen;       // its size
    omu_buffer_t headerbuffer;    // status line and headers, over headerdata
    const char *mimetype;         // set by the action
    unsigned int retcode;         // set by the action
    const char *retmsg;           // set by the action
    omu_buffer_t bodybuffer;      // over the action's memory
    omu_httpdfree_t freecb;       // releases the body memory, or null
    void *freecb_arg;             // passed to freecb
    // Request body bytes (its Content-Length) not yet received: they are
    // read and dropped before the next head, never parsed as one.
    uint64_t bodyleft;
    omu_timer_t *draintimer;  // ends the drain of a closing connection, or null
    uint32_t drained;         // bytes dropped while draining
};

struct omu_httpdmgr {
    uint32_t magic;                  // HTTPDMGR_MAGIC
    omu_mem_t *mctx;                 // attached
    omu_socket_t *sock;              // the listening socket, attached
    omu_task_t *task;                // runs every handler, attached
    omu_timermgr_t *timermgr;        // for the drain timers of closing connections
    omu_httpdclientok_t client_ok;   // admission check, or null
    omu_httpdondestroy_t ondestroy;  // called when freed, or null
    void *cb_arg;                    // argument of both
    unsigned int flags;              // HTTPDMGR_FLAGSHUTTINGDOWN
    OMU_LIST(omu_httpd_t) running;   // open connections
    omu_mutex_t lock;                // flags, running, urls, accepting, destruction
    OMU_LIST(omu_httpdurl_t) urls;   // in order of registration
    omu_httpdaction_t render_404;    // for paths without an entry
    omu_httpdaction_t render_500;    // for failed actions
    // An accept of the server is outstanding (started, its event not yet
    // handled). The server is freed only when none is, so that the event of
    // a cancelled accept never reaches freed memory, and so that a server
    // whose accept could not be restarted can still be freed at shutdown.
    bool accepting;
};

// The request parser, for the tests: adds `length` new bytes to recvlen and
// parses the head. "success", "not found" (head incomplete) or "out of
// range" (not a request this server takes, or one whose Content-Length is
// not one plain number). On success bodyleft holds the body bytes that did
// not arrive with the head.
[[nodiscard]] omu_result_t omu__httpd_processrequest(omu_httpd_t *httpd, unsigned int length);
