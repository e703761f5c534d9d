// What the context shares with the blocking lookups: an exchange against a
// deadline fixed once for a whole call, so that resends share it.
#pragma once

#include <skiff/context.h>

// Milliseconds on the monotonic clock at which a wait of ctx->timeout
// seconds started now ends.
long long skiff__context_deadline(skiff_context_t *ctx);

// skiff_context_sendrecv against an absolute deadline.
skiff_result_t skiff__context_sendrecv(skiff_context_t *ctx, const void *sendbase, int sendlen,
                                       void *recvbase, int recvlen, int *recvd_len,
                                       long long deadline);

// skiff_context_recv; *wouldblock (when not null) tells a receive that
// found nothing from other I/O errors.
skiff_result_t skiff__context_recv(skiff_context_t *ctx, void *recvbase, int recvlen,
                                   int *recvd_len, bool *wouldblock);
