// The blocking lookups of the lightweight-resolver library: each sends one
// request to the server of a client context and waits for its response.
// Everything of the library is reachable through this header.
#pragma once

#include <skiff/buffer.h>
#include <skiff/conf.h>
#include <skiff/context.h>
#include <skiff/net.h>
#include <skiff/packet.h>
#include <skiff/protocol.h>
#include <skiff/result.h>

#include <cstdint>

inline constexpr unsigned SKIFF_MAXNAMELEN = 1023;  // longest name a lookup sends
inline constexpr unsigned SKIFF_MAXRESENDS = 3;     // resends after replies that are not ours

// Each returns SKIFF_R_SUCCESS with a response in *structp (which must be
// null), owning the receive storage: release it with the matching free
// function. Otherwise: SKIFF_R_NOMEMORY; SKIFF_R_FAILURE for a name of
// 1024 characters or more (nothing sent) or an address over 16 bytes;
// SKIFF_R_IOERROR, SKIFF_R_TIMEOUT or SKIFF_R_TOOLARGE from the exchange
// (SKIFF_R_TIMEOUT also when every reply within the time-out, up to
// SKIFF_MAXRESENDS resends, answered another request); a parse error of the
// reply; or the server's non-zero result, with *structp left null.
[[nodiscard]] skiff_result_t skiff_getaddrsbyname(skiff_context_t *ctx, const char *name,
                                                  uint32_t addrtypes,
                                                  skiff_gabnresponse_t **structp);
[[nodiscard]] skiff_result_t skiff_getnamebyaddr(skiff_context_t *ctx, uint32_t addrtype,
                                                 uint16_t addrlen, const unsigned char *addr,
                                                 skiff_gnbaresponse_t **structp);
[[nodiscard]] skiff_result_t skiff_getrdatabyname(skiff_context_t *ctx, const char *name,
                                                  uint16_t rdclass, uint16_t rdtype, uint32_t flags,
                                                  skiff_grbnresponse_t **structp);
