// The three blocking lookups: one request to the server of a context, one
// response parsed into a record that owns the receive storage. Replies to
// other requests make the request go out again, a bounded number of times
// and all within the one time-out of the call.
#include <skiff/skiff.h>

#include <cstring>

#include "check_p.h"
#include "context_p.h"

namespace {

// What differs between the three calls: the request, rendered on demand,
// and the parser of the expected response.
struct exchange {
    // The renderer writes the opcode into the request itself; this copy is what a reply's opcode
    // is compared with.
    uint32_t opcode;
    skiff_result_t (*render)(skiff_context_t *ctx, void *req, skiff_skiffpacket_t *pkt,
                             skiff_buffer_t *b);
    // Borrowed: it points at a request on the caller's stack, which must stay alive until run
    // returns because each resend renders it again.
    void *req;
    skiff_result_t (*parse)(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                            void **structp);
};

// Sends the request until the matching response arrives, the deadline
// passes or the resends are spent; parses it into *structp, which then owns
// `recv`. Frees `recv` on every failure.
skiff_result_t run(skiff_context_t *ctx, const exchange &x, unsigned char *recv, void **structp) {
    // One serial covers all sends of the call, so a late answer to the first send still matches
    // after the request has gone out again.
    const uint32_t serial = skiff_context_nextserial(ctx);
    // Taken once, before the loop. Computing it per send would give each resend a fresh time-out
    // and let stray replies stretch the call.
    const long long deadline = skiff__context_deadline(ctx);
    skiff_result_t result = SKIFF_R_TIMEOUT;
    // The first send plus SKIFF_MAXRESENDS resends: with 3, sends runs from 0 to 3 and the request
    // goes out at most four times.
    for (unsigned sends = 0; sends <= SKIFF_MAXRESENDS; sends++) {
        skiff_skiffpacket_t pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.pktflags = 0;
        pkt.serial = serial;
        pkt.result = 0;
        pkt.recvlength = SKIFF_RECVLENGTH;

        skiff_buffer_t b;
        // Rendering allocates a new packet on each pass, since the previous one has been freed by
        // then. A failed render leaves no packet to free, so leaving the loop here releases only
        // recv.
        result = x.render(ctx, x.req, &pkt, &b);
        if (result != SKIFF_R_SUCCESS) break;
        int recvlen = 0;
        result = skiff__context_sendrecv(ctx, b.base, static_cast<int>(b.used), recv,
                                         static_cast<int>(SKIFF_RECVLENGTH), &recvlen, deadline);
        // Freed before the result is looked at, so a failed exchange does not leak the packet. The
        // size passed is b.length, the allocated size, not the b.used bytes that were sent.
        skiff_context_freemem(ctx, b.base, b.length);
        if (result != SKIFF_R_SUCCESS) break;

        skiff_buffer_t rb;
        skiff_buffer_init(&rb, recv, SKIFF_RECVLENGTH);
        // Only the bytes that arrived count as content. The header parser can then refuse a length
        // field larger than the datagram, instead of reading leftovers further along in recv.
        skiff_buffer_add(&rb, static_cast<unsigned int>(recvlen));
        skiff_skiffpacket_t reply;
        result = skiff_skiffpacket_parseheader(&rb, &reply);
        if (result != SKIFF_R_SUCCESS) break;
        // This comes before the result field is examined, so an error meant for another request
        // cannot end this call.
        if (reply.serial != serial || reply.opcode != x.opcode) {
            // A reply to some other request: ask again, unless this was
            // the last send allowed.
            result = SKIFF_R_TIMEOUT;
            // After the fourth send this leaves the loop with SKIFF_R_TIMEOUT already set, and
            // recv is freed below.
            continue;
        }
        // The server's code is handed on unchanged. It shares its numbers with local failures, so
        // a caller cannot tell from the value alone which side reported it. The body is not parsed
        // in this case.
        if (reply.result != SKIFF_R_SUCCESS) {
            result = reply.result;
            break;
        }
        // Parsing continues in rb just past the header. The record's texts will point into recv,
        // which is why success returns directly and skips the free below.
        result = x.parse(ctx, &rb, &reply, structp);
        if (result != SKIFF_R_SUCCESS) break;
        return SKIFF_R_SUCCESS;
    }
    skiff_context_freemem(ctx, recv, SKIFF_RECVLENGTH);
    return result;
}

// Copies a name into the call's own area; false when it is too long.
bool copyname(const char *name, char *area, uint16_t *len) {
    // Looks at 1024 bytes at most, so an overlong name is detected without searching for its end.
    size_t n = strnlen(name, SKIFF_MAXNAMELEN + 1);
    if (n > SKIFF_MAXNAMELEN) return false;
    // The extra byte is the terminator. A name of 1023 characters copies 1024 bytes and exactly
    // fills the caller's area.
    memcpy(area, name, n + 1);
    *len = static_cast<uint16_t>(n);
    return true;
}

// Gives a typed renderer the void pointer signature that exchange stores. Calling the renderer
// through a cast function pointer of another type would be undefined, so the cast is applied to
// the argument instead. Req must be the real type of what x.req points at.
template <typename Req, skiff_result_t (*Render)(skiff_context_t *, Req *, skiff_skiffpacket_t *,
                                                 skiff_buffer_t *)>
skiff_result_t renderas(skiff_context_t *ctx, void *req, skiff_skiffpacket_t *pkt,
                        skiff_buffer_t *b) {
    return Render(ctx, static_cast<Req *>(req), pkt, b);
}

// The parser's counterpart of renderas. A local typed pointer receives the record, because passing
// a void ** off as a Resp ** would access the pointer under the wrong type.
template <typename Resp, skiff_result_t (*Parse)(skiff_context_t *, skiff_buffer_t *,
                                                 skiff_skiffpacket_t *, Resp **)>
skiff_result_t parseas(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                       void **structp) {
    Resp *resp = nullptr;
    skiff_result_t result = Parse(ctx, b, pkt, &resp);
    if (result == SKIFF_R_SUCCESS) *structp = resp;
    return result;
}

}  // namespace

// Sets up the request on the stack, lets run do the exchange, then ties the receive storage to the
// record. The other two lookups follow the same steps.
skiff_result_t skiff_getaddrsbyname(skiff_context_t *ctx, const char *name, uint32_t addrtypes,
                                    skiff_gabnresponse_t **structp) {
    SKIFF_CHECK(ctx != nullptr && name != nullptr);
    SKIFF_CHECK(addrtypes != 0);
    SKIFF_CHECK(structp != nullptr && *structp == nullptr);
    // Allocated before anything is sent. From here until run is called, each early return has to
    // free it; run then takes over that duty.
    auto *recv = static_cast<unsigned char *>(skiff_context_allocmem(ctx, SKIFF_RECVLENGTH));
    if (recv == nullptr) return SKIFF_R_NOMEMORY;
    char target[SKIFF_MAXNAMELEN + 1];
    skiff_gabnrequest_t req;
    memset(&req, 0, sizeof(req));
    if (!copyname(name, target, &req.namelen)) {
        skiff_context_freemem(ctx, recv, SKIFF_RECVLENGTH);
        return SKIFF_R_FAILURE;
    }
    req.flags = 0;
    req.addrtypes = addrtypes;
    req.name = target;
    const exchange x = {SKIFF_OPCODE_GETADDRSBYNAME,
                        renderas<skiff_gabnrequest_t, skiff_gabnrequest_render>, &req,
                        parseas<skiff_gabnresponse_t, skiff_gabnresponse_parse>};
    void *resp = nullptr;
    skiff_result_t result = run(ctx, x, recv, &resp);
    // No free here: run has already released recv on failure, and a second release would be a
    // double free.
    if (result != SKIFF_R_SUCCESS) return result;
    auto *gabn = static_cast<skiff_gabnresponse_t *>(resp);
    // From here the record owns recv, and skiff_gabnresponse_free releases both. The base must be
    // set on success, since the parser only pointed the texts into this storage and did not take
    // it over.
    gabn->base = recv;
    gabn->baselen = SKIFF_RECVLENGTH;
    *structp = gabn;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_getnamebyaddr(skiff_context_t *ctx, uint32_t addrtype, uint16_t addrlen,
                                   const unsigned char *addr, skiff_gnbaresponse_t **structp) {
    SKIFF_CHECK(ctx != nullptr && addr != nullptr);
    SKIFF_CHECK(addrtype != 0 && addrlen != 0);
    SKIFF_CHECK(structp != nullptr && *structp == nullptr);
    // The request's address field holds 16 bytes; a longer address would
    // be copied past it.
    if (addrlen > SKIFF_ADDR_MAXLEN) return SKIFF_R_FAILURE;
    // Allocated after the length check, so the refusal above has nothing to release.
    auto *recv = static_cast<unsigned char *>(skiff_context_allocmem(ctx, SKIFF_RECVLENGTH));
    if (recv == nullptr) return SKIFF_R_NOMEMORY;
    skiff_gnbarequest_t req;
    memset(&req, 0, sizeof(req));
    req.flags = 0;
    req.addr.family = addrtype;
    req.addr.length = addrlen;
    // addrlen is 1 to 16 here. For a 4-byte address the remaining 12 bytes stay zero from the
    // memset.
    memcpy(req.addr.address, addr, addrlen);
    const exchange x = {SKIFF_OPCODE_GETNAMEBYADDR,
                        renderas<skiff_gnbarequest_t, skiff_gnbarequest_render>, &req,
                        parseas<skiff_gnbaresponse_t, skiff_gnbaresponse_parse>};
    void *resp = nullptr;
    skiff_result_t result = run(ctx, x, recv, &resp);
    if (result != SKIFF_R_SUCCESS) return result;
    auto *gnba = static_cast<skiff_gnbaresponse_t *>(resp);
    gnba->base = recv;
    gnba->baselen = SKIFF_RECVLENGTH;
    *structp = gnba;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_getrdatabyname(skiff_context_t *ctx, const char *name, uint16_t rdclass,
                                    uint16_t rdtype, uint32_t flags,
                                    skiff_grbnresponse_t **structp) {
    // Unlike addrtypes in skiff_getaddrsbyname, rdclass, rdtype and flags are not checked here and
    // go into the request as given.
    SKIFF_CHECK(ctx != nullptr && name != nullptr);
    SKIFF_CHECK(structp != nullptr && *structp == nullptr);
    auto *recv = static_cast<unsigned char *>(skiff_context_allocmem(ctx, SKIFF_RECVLENGTH));
    if (recv == nullptr) return SKIFF_R_NOMEMORY;
    char target[SKIFF_MAXNAMELEN + 1];
    skiff_grbnrequest_t req;
    memset(&req, 0, sizeof(req));
    if (!copyname(name, target, &req.namelen)) {
        skiff_context_freemem(ctx, recv, SKIFF_RECVLENGTH);
        return SKIFF_R_FAILURE;
    }
    req.flags = flags;
    req.rdclass = rdclass;
    req.rdtype = rdtype;
    req.name = target;
    const exchange x = {SKIFF_OPCODE_GETRDATABYNAME,
                        renderas<skiff_grbnrequest_t, skiff_grbnrequest_render>, &req,
                        parseas<skiff_grbnresponse_t, skiff_grbnresponse_parse>};
    void *resp = nullptr;
    skiff_result_t result = run(ctx, x, recv, &resp);
    if (result != SKIFF_R_SUCCESS) return result;
    auto *grbn = static_cast<skiff_grbnresponse_t *>(resp);
    // The record and signature pointers in grbn refer to recv, so they stay valid only until
    // skiff_grbnresponse_free is called.
    grbn->base = recv;
    grbn->baselen = SKIFF_RECVLENGTH;
    *structp = grbn;
    return SKIFF_R_SUCCESS;
}
