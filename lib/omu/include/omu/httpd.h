// The small HTTP/1.0 and HTTP/1.1 server of the statistics channel: a table
// of exact URLs whose actions render reply bodies, served on one task over a
// listening socket that the caller has bound.
#pragma once

#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omu/types.h>

struct omu_httpdmgr;
typedef struct omu_httpdmgr omu_httpdmgr_t;
struct omu_httpd;
typedef struct omu_httpd omu_httpd_t;

// Admits (true) or refuses (false) a connection from the peer `address`.
typedef omu_boolean_t (*omu_httpdclientok_t)(const omu_sockaddr_t *address, void *cb_arg);
// Called once, when the server's memory is about to be freed.
typedef void (*omu_httpdondestroy_t)(void *cb_arg);
// Releases an action's body memory after its reply was sent or failed;
// `buffer` is the body buffer, or null when the body was empty.
typedef void (*omu_httpdfree_t)(omu_buffer_t *buffer, void *freecb_arg);
// Renders the reply to `url` (query string after "?", or null). It must set
// *retcode (three digits, 100-999), *retmsg, *mimetype, *freecb and
// *freecb_arg and point `body` at memory of its own (used length = body
// length) on every call. A failure result makes the server answer with its
// 500 reply instead.
typedef omu_result_t (*omu_httpdaction_t)(const char *url, const char *querystring, void *arg,
                                          unsigned int *retcode, const char **retmsg,
                                          const char **mimetype, omu_buffer_t *body,
                                          omu_httpdfree_t *freecb, void **freecb_arg);

// Makes `sock` (bound TCP) listen and starts serving it on `task`; client_ok
// (may be null) is asked about every new connection, ondestroy (may be null)
// is called when the server is freed, both with cb_arg. tmgr is stored only.
// *httpdp must be null. "success", "out of memory", a mutex-creation
// failure, or the failure of listening or of starting to accept.
[[nodiscard]] omu_result_t omu_httpdmgr_create(omu_mem_t *mctx, omu_socket_t *sock,
                                               omu_task_t *task, omu_httpdclientok_t client_ok,
                                               omu_httpdondestroy_t ondestroy, void *cb_arg,
                                               omu_timermgr_t *tmgr, omu_httpdmgr_t **httpdp);

// Registers `func` with `arg` for the exact path `url`; the first entry of a
// path wins. A null url replaces the 404 renderer (called with a null
// argument). Register before the first request (the table is locked all
// the same, so a late entry is seen whole). "success" or
// "out of memory".
[[nodiscard]] omu_result_t omu_httpdmgr_addurl(omu_httpdmgr_t *httpdmgr, const char *url,
                                               omu_httpdaction_t func, void *arg);

// Stops serving: every pending operation of the server is cancelled, and the
// server is freed (after ondestroy) once its connections and its accept have
// ended. Clears *httpdmgrp.
void omu_httpdmgr_shutdown(omu_httpdmgr_t **httpdmgrp);

// Pieces of a connection's reply header, each written whole at the end of
// its header buffer (growing it in steps of 1024 up to 10240 bytes) or not
// at all: "success", "ran out of space" (10240 bytes would not hold it) or
// "out of memory".
// The status line "<protocol> <retcode> <retmsg>\r\n".
[[nodiscard]] omu_result_t omu_httpd_response(omu_httpd_t *httpd);
// "name: val\r\n", or "name\r\n" when val is null.
[[nodiscard]] omu_result_t omu_httpd_addheader(omu_httpd_t *httpd, const char *name,
                                               const char *val);
// "name: <val in decimal>\r\n".
[[nodiscard]] omu_result_t omu_httpd_addheaderuint(omu_httpd_t *httpd, const char *name, int val);
// The empty line that ends the header.
[[nodiscard]] omu_result_t omu_httpd_endheaders(omu_httpd_t *httpd);
