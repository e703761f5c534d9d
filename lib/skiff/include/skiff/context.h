// A lightweight-resolver client context: the caller's allocation hooks, the
// resolver configuration, the request serial, the lazily opened UDP socket
// towards the server and the reply time-out.
#pragma once

#include <skiff/conf.h>
#include <skiff/protocol.h>
#include <skiff/result.h>

#include <cstddef>
#include <cstdint>

// Allocation hook: storage of `length` bytes, or null.
typedef void *(*skiff_malloc_t)(void *arg, size_t length);
// Release hook: `length` is the size that was allocated.
typedef void (*skiff_free_t)(void *arg, void *mem, size_t length);

// skiff_context_create flags: of these only "IPv4 wanted" and "IPv6 wanted"
// count; with exactly one of them, name servers of the other family are
// dropped while the resolver file is read.
inline constexpr unsigned SKIFF_CONTEXT_SERVERMODE = 0x1;  // ignored
inline constexpr unsigned SKIFF_CONTEXT_USEIPV4 = 0x2;
inline constexpr unsigned SKIFF_CONTEXT_USEIPV6 = 0x4;

inline constexpr unsigned SKIFF_CONTEXT_TIMEOUT = 120;  // seconds

// The server's UDP port (921); tests and unusual set-ups may change it
// before the first send.
extern uint16_t skiff_udp_port;

struct skiff_context {
    unsigned int timeout;   // seconds to wait for a reply; 120 from creation
    uint32_t serial;        // next request serial; starts at the creation time
    int sock;               // the connected UDP socket, -1 while none is open
    skiff_addr_t address;   // the server's address, set when the socket opens
    int use_ipv4;           // 1 when IPv4 name servers are taken from the resolver file
    int use_ipv6;           // 1 when IPv6 name servers are taken from the resolver file
    skiff_malloc_t malloc;  // allocation hook
    skiff_free_t free;      // release hook
    void *arg;              // passed to both hooks
    skiff_conf_t confdata;  // the resolver configuration
};

// The default hooks: the system allocator, with new storage filled with
// 0xE5 and released storage with 0xA9 so that stale reads show.
void *skiff_malloc(void *arg, size_t length);
void skiff_free(void *arg, void *mem, size_t length);

// Creates a context into *contextp (which must be null). Both hooks null
// select the default hooks; one alone is a broken precondition. Returns
// SKIFF_R_SUCCESS or SKIFF_R_NOMEMORY.
[[nodiscard]] skiff_result_t skiff_context_create(skiff_context_t **contextp, void *arg,
                                                  skiff_malloc_t malloc_function,
                                                  skiff_free_t free_function, unsigned int flags);

// Closes the socket, releases the context and sets *contextp null. The
// configuration's texts are not released: skiff_conf_clear first.
void skiff_context_destroy(skiff_context_t **contextp);

// Returns the serial and advances it by one (modulo 2^32).
uint32_t skiff_context_nextserial(skiff_context_t *ctx);
void skiff_context_initserial(skiff_context_t *ctx, uint32_t serial);

// Storage through the context's hooks; len is never 0.
void *skiff_context_allocmem(skiff_context_t *ctx, size_t len);
void skiff_context_freemem(skiff_context_t *ctx, void *mem, size_t len);

// The socket, or -1 before the first send.
int skiff_context_getsocket(skiff_context_t *ctx);

// Sends one datagram to the server, opening the socket first when needed.
// Returns SKIFF_R_SUCCESS or SKIFF_R_IOERROR.
[[nodiscard]] skiff_result_t skiff_context_send(skiff_context_t *ctx, const void *sendbase,
                                                int sendlen);

// Receives one datagram. Returns SKIFF_R_SUCCESS with its length in
// *recvd_len (when not null); SKIFF_R_IOERROR; SKIFF_R_TOOLARGE when it
// filled recvlen bytes; SKIFF_R_RETRY when it came from another sender.
[[nodiscard]] skiff_result_t skiff_context_recv(skiff_context_t *ctx, void *recvbase, int recvlen,
                                                int *recvd_len);

// Sends and waits for one reply from the server within one time-out for the
// whole call: datagrams from other senders are dropped without restarting
// the wait. Returns what sending or receiving returns, or SKIFF_R_TIMEOUT.
[[nodiscard]] skiff_result_t skiff_context_sendrecv(skiff_context_t *ctx, const void *sendbase,
                                                    int sendlen, void *recvbase, int recvlen,
                                                    int *recvd_len);
