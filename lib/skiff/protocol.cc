// The bodies of the lightweight-resolver operations: element parsers, and
// the render, parse and free functions of each request and response.
// Parsers read outside bytes: counts are weighed against the bytes present
// before anything is allocated for them, so a short packet announcing
// 65,535 elements costs nothing.
#include <skiff/context.h>
#include <skiff/protocol.h>

#include <cstring>

#include "check_p.h"

namespace {

// Least wire size of one element, for weighing counts.
constexpr uint32_t kMinString = 3;
// An empty data element is just its two-byte length, with no terminator.
constexpr uint32_t kMinData = 2;
// Four bytes of family and two of length, with no address bytes.
constexpr uint32_t kMinAddr = 6;

#define VALID_BUFFER(b) ((b) != nullptr && (b)->magic == SKIFF_BUFFER_MAGIC)

// Typed zeroed allocation through the context's hook.
template <typename T>
T *allocarray(skiff_context_t *ctx, size_t n) {
    // Zeroing is what lets a half-built record be released: its unset pointers read as null and
    // its unset counts as 0, and the release functions skip both.
    void *p = skiff_context_allocmem(ctx, n * sizeof(T));
    if (p != nullptr) memset(p, 0, n * sizeof(T));
    return static_cast<T *>(p);
}

template <typename T>
void freearray(skiff_context_t *ctx, T *&p, size_t n) {
    // The context is handed the size along with the pointer, so `n` must be the count the array
    // was allocated with. Clearing the caller's pointer, taken by reference, makes a second call
    // do nothing.
    if (p != nullptr) skiff_context_freemem(ctx, p, n * sizeof(T));
    p = nullptr;
}

// Writes a string element: length, bytes, terminator.
void putstring(skiff_buffer_t *b, const char *text, uint16_t len) {
    // The length leaves out the terminator, so a string takes 3 + len bytes: "ab" goes out as 00
    // 02 61 62 00. The sizes summed by the renderers rely on that 3.
    skiff_buffer_putuint16(b, len);
    skiff_buffer_putmem(b, text, len);
    skiff_buffer_putuint8(b, 0);
}

void putdata(skiff_buffer_t *b, const unsigned char *data, uint16_t len) {
    // Takes 2 + len bytes. The contents may hold zero bytes, since the length alone marks the end.
    skiff_buffer_putuint16(b, len);
    skiff_buffer_putmem(b, data, len);
}

void putaddr(skiff_buffer_t *b, const skiff_addr_t *addr) {
    // Takes 6 + length bytes. An address over the limit is a caller's mistake, so it stops the
    // program instead of returning an error.
    SKIFF_CHECK(addr->length <= SKIFF_ADDR_MAXLEN);
    skiff_buffer_putuint32(b, addr->family);
    skiff_buffer_putuint16(b, addr->length);
    skiff_buffer_putmem(b, addr->address, addr->length);
}

// Steps 2 to 5 of every renderer: storage of 28 + body bytes, the header
// filled and written. The body is computed in 64 bits by the callers; a
// packet past what a length field holds cannot be allocated.
skiff_result_t startpacket(skiff_context_t *ctx, uint64_t body, uint32_t opcode, bool response,
                           skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    // For a request naming "foo", body is 11 + 3 = 14 and total is 42.
    const uint64_t total = SKIFF_PACKET_HEADERLEN + body;
    // Tested while still in 64 bits. Once narrowed, an oversized total would wrap to a small
    // allocation that the puts could not fit in.
    if (total > UINT32_MAX) return SKIFF_R_NOMEMORY;
    void *mem = skiff_context_allocmem(ctx, static_cast<size_t>(total));
    if (mem == nullptr) return SKIFF_R_NOMEMORY;
    // After success the storage belongs to whoever holds `b`. No render function frees it, and its
    // size is b->length.
    skiff_buffer_init(b, mem, static_cast<unsigned int>(total));
    // The caller's packet record is changed here, not just read. The serial and recvlength are
    // sent as the caller set them, and so is the result of a response.
    pkt->length = static_cast<uint32_t>(total);
    pkt->version = 0;
    pkt->opcode = opcode;
    pkt->authtype = 0;
    pkt->authlength = 0;
    if (response) {
        pkt->pktflags |= SKIFF_PACKET_RESPONSE;
    } else {
        // Other flag bits survive in both branches. The cast is needed because ~ works on an int,
        // and the value has to come back to 16 bits.
        pkt->pktflags &= static_cast<uint16_t>(~SKIFF_PACKET_RESPONSE);
        pkt->result = 0;
    }
    skiff_result_t result = skiff_skiffpacket_renderheader(b, pkt);
    if (result != SKIFF_R_SUCCESS) {
        // Invalidating clears the buffer's base, so the free goes through the local `mem`. The
        // caller gets back a buffer that no longer points at freed storage.
        skiff_buffer_invalidate(b);
        skiff_context_freemem(ctx, mem, static_cast<size_t>(total));
    }
    return result;
}

// Step 7: the record's lengths and its contents agreed.
void endpacket(skiff_buffer_t *b) {
    // Ties the size computed before the puts to the bytes they wrote. If a field is added to a
    // renderer but not to its size, a put runs out of room; if the size is too large, this check
    // stops the program.
    SKIFF_CHECK(b->used == b->length);
}

void checkparse(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                const void *const *structp) {
    SKIFF_CHECK(ctx != nullptr);
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(pkt != nullptr);
    // The output pointer must start out null, so a parse cannot overwrite a record the caller
    // still has to free. Breaking this stops the program, while bad packet bytes return a result
    // code.
    SKIFF_CHECK(structp != nullptr && *structp == nullptr);
}

bool isresponse(const skiff_skiffpacket_t *pkt) {
    // The direction bit is the one header field the body parsers test. None of them compares
    // pkt->opcode, so choosing the right parser is the caller's job.
    return (pkt->pktflags & SKIFF_PACKET_RESPONSE) != 0;
}

// Whether the least number of bytes the announced elements take is
// present at all: the check that keeps a short packet from costing an
// allocation per announced element.
bool countfits(const skiff_buffer_t *b, uint64_t need) {
    // Passing is necessary but not sufficient: elements with contents need more than their least
    // size, and the element parsers still test their own bounds.
    return need <= skiff_buffer_remaining(b);
}

// Parses `n` strings into the text and length arrays.
skiff_result_t parsestrings(skiff_buffer_t *b, uint16_t n, char **texts, uint16_t *lens) {
    // Stops at the first bad element. Entries already set point into the packet buffer and own
    // nothing, so a failed parse has no strings to free one by one.
    for (uint16_t i = 0; i < n; i++) {
        skiff_result_t result = skiff_string_parse(b, &texts[i], &lens[i]);
        if (result != SKIFF_R_SUCCESS) return result;
    }
    return SKIFF_R_SUCCESS;
}

skiff_result_t parsedatas(skiff_buffer_t *b, uint16_t n, unsigned char **datas, uint16_t *lens) {
    // The arrays must hold `n` entries. With n at 0 they may be null, because the loop does not
    // touch them.
    for (uint16_t i = 0; i < n; i++) {
        skiff_result_t result = skiff_data_parse(b, &datas[i], &lens[i]);
        if (result != SKIFF_R_SUCCESS) return result;
    }
    return SKIFF_R_SUCCESS;
}

skiff_result_t trailing(const skiff_buffer_t *b) {
    // Measured against the bytes in the buffer, not against pkt->length. Bytes left after the last
    // element make the whole parse fail.
    return skiff_buffer_remaining(b) != 0 ? SKIFF_R_TRAILINGDATA : SKIFF_R_SUCCESS;
}

// Appends an address element to the tail of a list.
void appendaddr(skiff_addrlist_t *list, skiff_addr_t *addr) {
    // Adding at the tail keeps the list in wire order. The response parser depends on this, since
    // it links blank elements first and then fills them from head to tail.
    addr->link.prev = list->tail;
    addr->link.next = nullptr;
    if (list->tail != nullptr) {
        list->tail->link.next = addr;
    } else {
        list->head = addr;
    }
    list->tail = addr;
}

void freeaddrs(skiff_context_t *ctx, skiff_addrlist_t *list) {
    while (list->head != nullptr) {
        skiff_addr_t *addr = list->head;
        // The next element is read before this one is freed. The head moves on at each step, so
        // the list stays well formed throughout and ends with both ends null.
        list->head = addr->link.next;
        if (list->head != nullptr) list->head->link.prev = nullptr;
        addr->link.prev = addr->link.next = nullptr;
        skiff_context_freemem(ctx, addr, sizeof(*addr));
    }
    list->tail = nullptr;
}

void freebase(skiff_context_t *ctx, void *&base, size_t baselen) {
    // No parser sets `base`, so it is null after a parse. A block stored there later is released
    // along with the record, with baselen given as its size.
    if (base != nullptr) skiff_context_freemem(ctx, base, baselen);
    base = nullptr;
}

// The response records' own parts, shared by free and by failed parses.
void releasegabn(skiff_context_t *ctx, skiff_gabnresponse_t *resp) {
    // The counts give the array sizes, so they must not change between parse and free. The arrays
    // go but the alias texts do not, as those point into the packet buffer. The record itself goes
    // last because it holds the counts and pointers used by the lines before.
    freearray(ctx, resp->aliases, resp->naliases);
    freearray(ctx, resp->aliaslen, resp->naliases);
    freeaddrs(ctx, &resp->addrs);
    freebase(ctx, resp->base, resp->baselen);
    skiff_context_freemem(ctx, resp, sizeof(*resp));
}

void releasegnba(skiff_context_t *ctx, skiff_gnbaresponse_t *resp) {
    // Same order as releasegabn, without an address list. Arrays left null by a zero count or a
    // failed allocation are skipped.
    freearray(ctx, resp->aliases, resp->naliases);
    freearray(ctx, resp->aliaslen, resp->naliases);
    freebase(ctx, resp->base, resp->baselen);
    skiff_context_freemem(ctx, resp, sizeof(*resp));
}

void releasegrbn(skiff_context_t *ctx, skiff_grbnresponse_t *resp) {
    // The rdata and signature arrays have separate counts, so a parse that failed between the two
    // pairs is released correctly: the second pair is still null with a count of 0.
    freearray(ctx, resp->rdatas, resp->nrdatas);
    freearray(ctx, resp->rdatalen, resp->nrdatas);
    freearray(ctx, resp->sigs, resp->nsigs);
    freearray(ctx, resp->siglen, resp->nsigs);
    freebase(ctx, resp->base, resp->baselen);
    skiff_context_freemem(ctx, resp, sizeof(*resp));
}

// Free of a response record: the caller's pointer is cleared before the
// record's own release runs.
template <typename T>
void freeresponse(skiff_context_t *ctx, T **structp, void (*release)(skiff_context_t *, T *)) {
    SKIFF_CHECK(ctx != nullptr);
    SKIFF_CHECK(structp != nullptr && *structp != nullptr);
    // Freeing a null record is refused by the check above, so a second free through the same
    // pointer stops the program.
    T *resp = *structp;
    *structp = nullptr;
    release(ctx, resp);
}

template <typename T>
void freeplain(skiff_context_t *ctx, T **structp) {
    // For records whose one allocation is the struct itself. Their names and data point into the
    // packet buffer and are not freed here.
    SKIFF_CHECK(ctx != nullptr);
    SKIFF_CHECK(structp != nullptr && *structp != nullptr);
    T *rec = *structp;
    *structp = nullptr;
    skiff_context_freemem(ctx, rec, sizeof(*rec));
}

// The no-op body is the same both ways.
skiff_result_t noop_render(skiff_context_t *ctx, skiff_nooprequest_t *rec, bool response,
                           skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    SKIFF_CHECK(ctx != nullptr && rec != nullptr && pkt != nullptr && b != nullptr);
    // Null data is accepted when the length is 0.
    SKIFF_CHECK(rec->data != nullptr || rec->datalength == 0);
    // Two bytes of length plus the data: five data bytes make a body of 7 and a packet of 35.
    skiff_result_t result =
        startpacket(ctx, 2 + uint64_t{rec->datalength}, SKIFF_OPCODE_NOOP, response, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    putdata(b, rec->data, rec->datalength);
    endpacket(b);
    return SKIFF_R_SUCCESS;
}

skiff_result_t noop_parse(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                          bool response, skiff_nooprequest_t **structp) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    // A request given to the response parser, or the reverse, is refused before a body byte is
    // read.
    if (isresponse(pkt) != response) return SKIFF_R_FAILURE;
    skiff_nooprequest_t *rec = allocarray<skiff_nooprequest_t>(ctx, 1);
    if (rec == nullptr) return SKIFF_R_NOMEMORY;
    // rec->data is set to point into the packet buffer, so that buffer must outlive the record,
    // and freeing the struct is enough on failure.
    skiff_result_t result = skiff_data_parse(b, &rec->data, &rec->datalength);
    if (result == SKIFF_R_SUCCESS) result = trailing(b);
    if (result != SKIFF_R_SUCCESS) {
        skiff_context_freemem(ctx, rec, sizeof(*rec));
        return result;
    }
    *structp = rec;
    return SKIFF_R_SUCCESS;
}

// Sizes a response's pointer and length arrays for `n` elements. The count
// is set before the allocations so that the record's release frees
// whatever of them was obtained; no elements leave both arrays null.
template <typename T>
skiff_result_t allocelements(skiff_context_t *ctx, uint16_t n, uint16_t *count, T ***items,
                             uint16_t **lens) {
    // Returns with the count still 0 from the zeroed record, which matches the null arrays.
    if (n == 0) return SKIFF_R_SUCCESS;
    *count = n;
    *items = allocarray<T *>(ctx, n);
    *lens = allocarray<uint16_t>(ctx, n);
    // Both allocations are tried before either is tested. If one failed, the other stays in the
    // record, and the caller's error path must run the release function to free it.
    return (*items == nullptr || *lens == nullptr) ? SKIFF_R_NOMEMORY : SKIFF_R_SUCCESS;
}

// Request bodies carrying a name: the wire takes the text's own length, the
// packet is sized from namelen, so the two must agree.
uint16_t namelength(const char *name, uint16_t namelen) {
    SKIFF_CHECK(name != nullptr);
    // strlen needs a terminated name, and a zero byte inside the text would make the two lengths
    // differ. Either a wrong namelen or such a byte stops the program before storage is allocated.
    SKIFF_CHECK(strlen(name) == namelen);
    return namelen;
}

// A request carrying a name: flags, four bytes of the type's own fields
// (written by `putown`), then the name. Every such request is 11 bytes
// besides the name's text.
template <typename T, typename PutOwn>
skiff_result_t namedrequest_render(skiff_context_t *ctx, T *req, uint32_t opcode,
                                   skiff_skiffpacket_t *pkt, skiff_buffer_t *b, PutOwn putown) {
    SKIFF_CHECK(ctx != nullptr && req != nullptr && pkt != nullptr && b != nullptr);
    uint16_t n = namelength(req->name, req->namelen);
    // The 11 is 4 for flags, 4 for the type's own fields, 2 for the name's length and 1 for its
    // terminator. A nine-byte name gives a body of 20 and a packet of 48.
    skiff_result_t result = startpacket(ctx, 11 + uint64_t{n}, opcode, false, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    skiff_buffer_putuint32(b, req->flags);
    // `putown` must write exactly four bytes. Any other number breaks the size given to
    // startpacket, and a bounds check or endpacket stops the program.
    putown(b, req);
    putstring(b, req->name, n);
    endpacket(b);
    return SKIFF_R_SUCCESS;
}

// The parse of the same layout (`getown` reads the four bytes). The whole
// body is read and checked before the record is allocated, so a bad packet
// costs no allocation.
template <typename T, typename GetOwn>
skiff_result_t namedrequest_parse(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                                  T **structp, GetOwn getown) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    if (isresponse(pkt)) return SKIFF_R_FAILURE;
    // Covers the flags and the four bytes `getown` takes. The buffer's getters stop the program
    // when bytes are lacking, so a short packet has to be turned away before they are called.
    if (skiff_buffer_remaining(b) < 8) return SKIFF_R_UNEXPECTEDEND;
    // Built on the stack, so the error returns below have nothing to free.
    T fields{};
    fields.flags = skiff_buffer_getuint32(b);
    getown(b, &fields);
    // The name is not copied. The record handed out later points into the packet buffer, which
    // must be kept as long as the record is used.
    skiff_result_t result = skiff_string_parse(b, &fields.name, &fields.namelen);
    if (result != SKIFF_R_SUCCESS) return result;
    result = trailing(b);
    if (result != SKIFF_R_SUCCESS) return result;
    // By now the buffer has been read to its end. If this allocation fails, the caller's pointer
    // is still null but the read position has moved.
    T *req = allocarray<T>(ctx, 1);
    if (req == nullptr) return SKIFF_R_NOMEMORY;
    *req = fields;
    *structp = req;
    return SKIFF_R_SUCCESS;
}

}  // namespace

// ---- Elements ----

skiff_result_t skiff_string_parse(skiff_buffer_t *b, char **c, uint16_t *len) {
    SKIFF_CHECK(VALID_BUFFER(b));
    if (skiff_buffer_remaining(b) < 2) return SKIFF_R_UNEXPECTEDEND;
    // A separate bounds test goes before each read below, because the getters and
    // skiff_buffer_forward stop the program when they overrun. Outside bytes must lead to a result
    // code instead.
    uint16_t n = skiff_buffer_getuint16(b);
    if (skiff_buffer_remaining(b) < n) return SKIFF_R_UNEXPECTEDEND;
    // The position is noted before the forward moves past the text. The result is a pointer into
    // the buffer, and the terminator on the wire lets it be used as a C string without copying.
    char *text = reinterpret_cast<char *>(b->base + b->current);
    skiff_buffer_forward(b, n);
    // The earlier test covered the text but not its terminator. 00 03 followed by "abc" and
    // nothing more ends here as SKIFF_R_UNEXPECTEDEND, while a nonzero byte in that place gives
    // SKIFF_R_FAILURE.
    if (skiff_buffer_remaining(b) < 1) return SKIFF_R_UNEXPECTEDEND;
    if (skiff_buffer_getuint8(b) != 0) return SKIFF_R_FAILURE;
    // Outputs are written once the whole element has been accepted, so a failure leaves them as
    // they were. Either may be null when the caller does not want it.
    if (c != nullptr) *c = text;
    if (len != nullptr) *len = n;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_data_parse(skiff_buffer_t *b, unsigned char **p, uint16_t *len) {
    SKIFF_CHECK(VALID_BUFFER(b));
    if (skiff_buffer_remaining(b) < 2) return SKIFF_R_UNEXPECTEDEND;
    uint16_t n = skiff_buffer_getuint16(b);
    // A length of 0 passes and yields a pointer to the spot just after the length field, so
    // emptiness has to be judged by the length, not by the pointer.
    if (skiff_buffer_remaining(b) < n) return SKIFF_R_UNEXPECTEDEND;
    unsigned char *data = b->base + b->current;
    skiff_buffer_forward(b, n);
    // The bytes stay in the packet buffer and are shared with it, as with strings.
    if (p != nullptr) *p = data;
    if (len != nullptr) *len = n;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_addr_parse(skiff_buffer_t *b, skiff_addr_t *addr) {
    SKIFF_CHECK(VALID_BUFFER(b));
    SKIFF_CHECK(addr != nullptr);
    if (skiff_buffer_remaining(b) < 6) return SKIFF_R_UNEXPECTEDEND;
    addr->family = skiff_buffer_getuint32(b);
    addr->length = skiff_buffer_getuint16(b);
    // Missing bytes are reported before an excessive length. An oversized address gives
    // SKIFF_R_UNEXPECTEDEND when cut short and SKIFF_R_FAILURE when present in full. Both tests
    // must come before the copy, which writes addr->length bytes into the record.
    if (skiff_buffer_remaining(b) < addr->length) return SKIFF_R_UNEXPECTEDEND;
    if (addr->length > SKIFF_ADDR_MAXLEN) return SKIFF_R_FAILURE;
    // Unlike strings and data, the address is copied, so it does not depend on the packet buffer
    // afterwards. The link fields are left alone, so an element already in a list can be filled in
    // place.
    skiff_buffer_getmem(b, addr->address, addr->length);
    return SKIFF_R_SUCCESS;
}

// ---- No-op ----

skiff_result_t skiff_nooprequest_render(skiff_context_t *ctx, skiff_nooprequest_t *req,
                                        skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    return noop_render(ctx, req, false, pkt, b);
}

skiff_result_t skiff_nooprequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                       skiff_skiffpacket_t *pkt, skiff_nooprequest_t **structp) {
    return noop_parse(ctx, b, pkt, false, structp);
}

void skiff_nooprequest_free(skiff_context_t *ctx, skiff_nooprequest_t **structp) {
    freeplain(ctx, structp);
}

skiff_result_t skiff_noopresponse_render(skiff_context_t *ctx, skiff_noopresponse_t *resp,
                                         skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    // The response record is passed without a cast, which works because both no-op names stand for
    // one type. Giving the response a field of its own would mean splitting the shared functions.
    return noop_render(ctx, resp, true, pkt, b);
}

skiff_result_t skiff_noopresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                        skiff_skiffpacket_t *pkt, skiff_noopresponse_t **structp) {
    return noop_parse(ctx, b, pkt, true, structp);
}

void skiff_noopresponse_free(skiff_context_t *ctx, skiff_noopresponse_t **structp) {
    freeplain(ctx, structp);
}

// ---- Get addresses by name ----

skiff_result_t skiff_gabnrequest_render(skiff_context_t *ctx, skiff_gabnrequest_t *req,
                                        skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    return namedrequest_render(ctx, req, SKIFF_OPCODE_GETADDRSBYNAME, pkt, b,
                               [](skiff_buffer_t *out, const skiff_gabnrequest_t *r) {
                                   // The four own bytes of this request are one 32-bit field.
                                   skiff_buffer_putuint32(out, r->addrtypes);
                               });
}

skiff_result_t skiff_gabnrequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                       skiff_skiffpacket_t *pkt, skiff_gabnrequest_t **structp) {
    // Reads back the same 32 bits that the renderer's `putown` wrote. The two must change
    // together.
    return namedrequest_parse(ctx, b, pkt, structp, [](skiff_buffer_t *in, skiff_gabnrequest_t *r) {
        r->addrtypes = skiff_buffer_getuint32(in);
    });
}

void skiff_gabnrequest_free(skiff_context_t *ctx, skiff_gabnrequest_t **structp) {
    freeplain(ctx, structp);
}

skiff_result_t skiff_gabnresponse_render(skiff_context_t *ctx, skiff_gabnresponse_t *resp,
                                         skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    SKIFF_CHECK(ctx != nullptr && resp != nullptr && pkt != nullptr && b != nullptr);
    // An empty real name may be null, but an alias count above 0 needs both arrays.
    SKIFF_CHECK(resp->realname != nullptr || resp->realnamelen == 0);
    SKIFF_CHECK(resp->naliases == 0 || (resp->aliases != nullptr && resp->aliaslen != nullptr));
    // The 11 is 4 for flags, 2 for each of the two counts and 3 around the real name. With a
    // five-byte real name, one four-byte alias and one four-byte address, the body is 11 + 5 + 7 +
    // 10 = 33 and the packet 61.
    uint64_t body = 11 + uint64_t{resp->realnamelen};
    for (uint16_t i = 0; i < resp->naliases; i++) body += 3 + uint64_t{resp->aliaslen[i]};
    unsigned count = 0;
    for (const skiff_addr_t *a = resp->addrs.head; a != nullptr; a = a->link.next) {
        // putaddr makes the same check, but here it comes before storage has been allocated.
        SKIFF_CHECK(a->length <= SKIFF_ADDR_MAXLEN);
        body += 6 + uint64_t{a->length};
        count++;
    }
    // The wire carries naddrs while the elements come from walking the list. If they differed, the
    // receiver would look for the wrong number of addresses.
    SKIFF_CHECK(count == resp->naddrs);
    skiff_result_t result = startpacket(ctx, body, SKIFF_OPCODE_GETADDRSBYNAME, true, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    skiff_buffer_putuint32(b, resp->flags);
    skiff_buffer_putuint16(b, resp->naliases);
    skiff_buffer_putuint16(b, resp->naddrs);
    putstring(b, resp->realname, resp->realnamelen);
    for (uint16_t i = 0; i < resp->naliases; i++) putstring(b, resp->aliases[i], resp->aliaslen[i]);
    for (const skiff_addr_t *a = resp->addrs.head; a != nullptr; a = a->link.next) putaddr(b, a);
    endpacket(b);
    SKIFF_CHECK(b->used == pkt->length);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_gabnresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                        skiff_skiffpacket_t *pkt, skiff_gabnresponse_t **structp) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    if (!isresponse(pkt)) return SKIFF_R_FAILURE;
    // Flags and the two counts: 4 + 2 + 2.
    if (skiff_buffer_remaining(b) < 8) return SKIFF_R_UNEXPECTEDEND;
    uint32_t flags = skiff_buffer_getuint32(b);
    uint16_t naliases = skiff_buffer_getuint16(b);
    uint16_t naddrs = skiff_buffer_getuint16(b);
    // The least the rest can take: the real name, then the aliases and addresses. Two aliases and
    // one address need at least 3 + 6 + 6 = 15 bytes, and with 14 left the packet is refused
    // before an allocation.
    if (!countfits(b, kMinString + kMinString * uint64_t{naliases} + kMinAddr * uint64_t{naddrs}))
        return SKIFF_R_UNEXPECTEDEND;

    skiff_gabnresponse_t *resp = allocarray<skiff_gabnresponse_t>(ctx, 1);
    if (resp == nullptr) return SKIFF_R_NOMEMORY;
    resp->flags = flags;
    skiff_result_t result =
        allocelements(ctx, naliases, &resp->naliases, &resp->aliases, &resp->aliaslen);
    // Elements are linked in blank, and naddrs rises with each one, so the record matches its list
    // even when an allocation fails midway.
    for (uint16_t i = 0; result == SKIFF_R_SUCCESS && i < naddrs; i++) {
        skiff_addr_t *addr = allocarray<skiff_addr_t>(ctx, 1);
        if (addr == nullptr) {
            result = SKIFF_R_NOMEMORY;
        } else {
            appendaddr(&resp->addrs, addr);
            resp->naddrs++;
        }
    }
    // From here the reads follow the wire order: real name, aliases, addresses. Once `result`
    // holds an error, the later steps are skipped and control falls to the release below.
    if (result == SKIFF_R_SUCCESS)
        result = skiff_string_parse(b, &resp->realname, &resp->realnamelen);
    if (result == SKIFF_R_SUCCESS)
        result = parsestrings(b, naliases, resp->aliases, resp->aliaslen);
    for (skiff_addr_t *a = resp->addrs.head; result == SKIFF_R_SUCCESS && a != nullptr;
         a = a->link.next)
        result = skiff_addr_parse(b, a);
    if (result == SKIFF_R_SUCCESS) result = trailing(b);
    if (result != SKIFF_R_SUCCESS) {
        // Frees the record together with whatever arrays and addresses it had gathered. The
        // caller's pointer was not set, so it stays null.
        releasegabn(ctx, resp);
        return result;
    }
    *structp = resp;
    return SKIFF_R_SUCCESS;
}

void skiff_gabnresponse_free(skiff_context_t *ctx, skiff_gabnresponse_t **structp) {
    freeresponse(ctx, structp, releasegabn);
}

// ---- Get name by address ----

skiff_result_t skiff_gnbarequest_render(skiff_context_t *ctx, skiff_gnbarequest_t *req,
                                        skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    SKIFF_CHECK(ctx != nullptr && req != nullptr && pkt != nullptr && b != nullptr);
    // A zero family or an empty address is a caller's mistake and stops the program before storage
    // is allocated.
    SKIFF_CHECK(req->addr.family != 0);
    SKIFF_CHECK(req->addr.length != 0);
    SKIFF_CHECK(req->addr.length <= SKIFF_ADDR_MAXLEN);
    // The 10 is 4 for flags, 4 for the family and 2 for the address length. A 16-byte IPv6 address
    // gives a body of 26 and a packet of 54.
    skiff_result_t result = startpacket(ctx, 10 + uint64_t{req->addr.length},
                                        SKIFF_OPCODE_GETNAMEBYADDR, false, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    skiff_buffer_putuint32(b, req->flags);
    putaddr(b, &req->addr);
    endpacket(b);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_gnbarequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                       skiff_skiffpacket_t *pkt, skiff_gnbarequest_t **structp) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    if (isresponse(pkt)) return SKIFF_R_FAILURE;
    // Covers just the flags, since skiff_addr_parse tests its own bounds.
    if (skiff_buffer_remaining(b) < 4) return SKIFF_R_UNEXPECTEDEND;
    // Allocated before the address is read, because the address is copied straight into the
    // record. The failure path must therefore free it.
    skiff_gnbarequest_t *req = allocarray<skiff_gnbarequest_t>(ctx, 1);
    if (req == nullptr) return SKIFF_R_NOMEMORY;
    req->flags = skiff_buffer_getuint32(b);
    skiff_result_t result = skiff_addr_parse(b, &req->addr);
    if (result == SKIFF_R_SUCCESS) result = trailing(b);
    if (result != SKIFF_R_SUCCESS) {
        skiff_context_freemem(ctx, req, sizeof(*req));
        return result;
    }
    *structp = req;
    return SKIFF_R_SUCCESS;
}

void skiff_gnbarequest_free(skiff_context_t *ctx, skiff_gnbarequest_t **structp) {
    freeplain(ctx, structp);
}

skiff_result_t skiff_gnbaresponse_render(skiff_context_t *ctx, skiff_gnbaresponse_t *resp,
                                         skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    SKIFF_CHECK(ctx != nullptr && resp != nullptr && pkt != nullptr && b != nullptr);
    SKIFF_CHECK(resp->realname != nullptr || resp->realnamelen == 0);
    SKIFF_CHECK(resp->naliases == 0 || (resp->aliases != nullptr && resp->aliaslen != nullptr));
    // The 9 is 4 for flags, 2 for the alias count and 3 around the real name. An eight-byte real
    // name with one three-byte alias gives 9 + 8 + 6 = 23, a packet of 51.
    uint64_t body = 9 + uint64_t{resp->realnamelen};
    for (uint16_t i = 0; i < resp->naliases; i++) body += 3 + uint64_t{resp->aliaslen[i]};
    skiff_result_t result = startpacket(ctx, body, SKIFF_OPCODE_GETNAMEBYADDR, true, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    skiff_buffer_putuint32(b, resp->flags);
    skiff_buffer_putuint16(b, resp->naliases);
    putstring(b, resp->realname, resp->realnamelen);
    for (uint16_t i = 0; i < resp->naliases; i++) putstring(b, resp->aliases[i], resp->aliaslen[i]);
    endpacket(b);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_gnbaresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                        skiff_skiffpacket_t *pkt, skiff_gnbaresponse_t **structp) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    if (!isresponse(pkt)) return SKIFF_R_FAILURE;
    // Flags and the alias count: 4 + 2.
    if (skiff_buffer_remaining(b) < 6) return SKIFF_R_UNEXPECTEDEND;
    uint32_t flags = skiff_buffer_getuint32(b);
    uint16_t naliases = skiff_buffer_getuint16(b);
    // Four announced aliases need at least 3 + 12 = 15 bytes.
    if (!countfits(b, kMinString + kMinString * uint64_t{naliases})) return SKIFF_R_UNEXPECTEDEND;

    skiff_gnbaresponse_t *resp = allocarray<skiff_gnbaresponse_t>(ctx, 1);
    if (resp == nullptr) return SKIFF_R_NOMEMORY;
    resp->flags = flags;
    skiff_result_t result =
        allocelements(ctx, naliases, &resp->naliases, &resp->aliases, &resp->aliaslen);
    if (result == SKIFF_R_SUCCESS)
        result = skiff_string_parse(b, &resp->realname, &resp->realnamelen);
    // Uses the count from the wire, which equals resp->naliases once allocelements has succeeded.
    if (result == SKIFF_R_SUCCESS)
        result = parsestrings(b, naliases, resp->aliases, resp->aliaslen);
    if (result == SKIFF_R_SUCCESS) result = trailing(b);
    if (result != SKIFF_R_SUCCESS) {
        releasegnba(ctx, resp);
        return result;
    }
    *structp = resp;
    return SKIFF_R_SUCCESS;
}

void skiff_gnbaresponse_free(skiff_context_t *ctx, skiff_gnbaresponse_t **structp) {
    freeresponse(ctx, structp, releasegnba);
}

// ---- Get rdata by name ----

skiff_result_t skiff_grbnrequest_render(skiff_context_t *ctx, skiff_grbnrequest_t *req,
                                        skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    return namedrequest_render(ctx, req, SKIFF_OPCODE_GETRDATABYNAME, pkt, b,
                               [](skiff_buffer_t *out, const skiff_grbnrequest_t *r) {
                                   // Two 16-bit fields fill the four bytes that
                                   // namedrequest_render sets aside.
                                   skiff_buffer_putuint16(out, r->rdclass);
                                   skiff_buffer_putuint16(out, r->rdtype);
                               });
}

skiff_result_t skiff_grbnrequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                       skiff_skiffpacket_t *pkt, skiff_grbnrequest_t **structp) {
    return namedrequest_parse(ctx, b, pkt, structp, [](skiff_buffer_t *in, skiff_grbnrequest_t *r) {
        // Class first, then type, as the renderer writes them. Swapping the two reads would still
        // parse but would exchange the values.
        r->rdclass = skiff_buffer_getuint16(in);
        r->rdtype = skiff_buffer_getuint16(in);
    });
}

void skiff_grbnrequest_free(skiff_context_t *ctx, skiff_grbnrequest_t **structp) {
    freeplain(ctx, structp);
}

skiff_result_t skiff_grbnresponse_render(skiff_context_t *ctx, skiff_grbnresponse_t *resp,
                                         skiff_skiffpacket_t *pkt, skiff_buffer_t *b) {
    SKIFF_CHECK(ctx != nullptr && resp != nullptr && pkt != nullptr && b != nullptr);
    SKIFF_CHECK(resp->realname != nullptr || resp->realnamelen == 0);
    SKIFF_CHECK(resp->nrdatas == 0 || (resp->rdatas != nullptr && resp->rdatalen != nullptr));
    SKIFF_CHECK(resp->nsigs == 0 || (resp->sigs != nullptr && resp->siglen != nullptr));
    // The 19 is 4 for flags, 2 + 2 for class and type, 4 for the ttl, 2 + 2 for the counts and 3
    // around the real name. A three-byte real name and two four-byte rdatas give 19 + 3 + 12 = 34,
    // a packet of 62.
    uint64_t body = 19 + uint64_t{resp->realnamelen};
    for (uint16_t i = 0; i < resp->nrdatas; i++) body += 2 + uint64_t{resp->rdatalen[i]};
    for (uint16_t i = 0; i < resp->nsigs; i++) body += 2 + uint64_t{resp->siglen[i]};
    skiff_result_t result = startpacket(ctx, body, SKIFF_OPCODE_GETRDATABYNAME, true, pkt, b);
    if (result != SKIFF_R_SUCCESS) return result;
    skiff_buffer_putuint32(b, resp->flags);
    skiff_buffer_putuint16(b, resp->rdclass);
    skiff_buffer_putuint16(b, resp->rdtype);
    skiff_buffer_putuint32(b, resp->ttl);
    skiff_buffer_putuint16(b, resp->nrdatas);
    skiff_buffer_putuint16(b, resp->nsigs);
    putstring(b, resp->realname, resp->realnamelen);
    // Rdatas come first and signatures after them with no marker between, so the receiver tells
    // them apart by the two counts alone.
    for (uint16_t i = 0; i < resp->nrdatas; i++) putdata(b, resp->rdatas[i], resp->rdatalen[i]);
    for (uint16_t i = 0; i < resp->nsigs; i++) putdata(b, resp->sigs[i], resp->siglen[i]);
    endpacket(b);
    SKIFF_CHECK(b->used == pkt->length);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_grbnresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                        skiff_skiffpacket_t *pkt, skiff_grbnresponse_t **structp) {
    checkparse(ctx, b, pkt, reinterpret_cast<const void *const *>(structp));
    if (!isresponse(pkt)) return SKIFF_R_FAILURE;
    // The fixed fields before the real name: 4 + 2 + 2 + 4 + 2 + 2.
    if (skiff_buffer_remaining(b) < 16) return SKIFF_R_UNEXPECTEDEND;
    uint32_t flags = skiff_buffer_getuint32(b);
    uint16_t rdclass = skiff_buffer_getuint16(b);
    uint16_t rdtype = skiff_buffer_getuint16(b);
    uint32_t ttl = skiff_buffer_getuint32(b);
    uint16_t nrdatas = skiff_buffer_getuint16(b);
    uint16_t nsigs = skiff_buffer_getuint16(b);
    // Rdatas and signatures have the same least size, so their counts are summed: three and one
    // need at least 3 + 2 * 4 = 11 bytes.
    if (!countfits(b, kMinString + kMinData * (uint64_t{nrdatas} + nsigs)))
        return SKIFF_R_UNEXPECTEDEND;

    skiff_grbnresponse_t *resp = allocarray<skiff_grbnresponse_t>(ctx, 1);
    if (resp == nullptr) return SKIFF_R_NOMEMORY;
    resp->flags = flags;
    resp->rdclass = rdclass;
    resp->rdtype = rdtype;
    resp->ttl = ttl;
    skiff_result_t result =
        allocelements(ctx, nrdatas, &resp->nrdatas, &resp->rdatas, &resp->rdatalen);
    // Skipped if the first pair failed, which leaves nsigs at 0 and its arrays null for
    // releasegrbn.
    if (result == SKIFF_R_SUCCESS)
        result = allocelements(ctx, nsigs, &resp->nsigs, &resp->sigs, &resp->siglen);
    if (result == SKIFF_R_SUCCESS)
        result = skiff_string_parse(b, &resp->realname, &resp->realnamelen);
    // Entries point into the packet buffer, so it has to be kept while the record is in use.
    if (result == SKIFF_R_SUCCESS) result = parsedatas(b, nrdatas, resp->rdatas, resp->rdatalen);
    if (result == SKIFF_R_SUCCESS) result = parsedatas(b, nsigs, resp->sigs, resp->siglen);
    if (result == SKIFF_R_SUCCESS) result = trailing(b);
    if (result != SKIFF_R_SUCCESS) {
        // Covers failures from the first array allocation to the trailing-bytes test, whichever of
        // the arrays exist by then.
        releasegrbn(ctx, resp);
        return result;
    }
    *structp = resp;
    return SKIFF_R_SUCCESS;
}

void skiff_grbnresponse_free(skiff_context_t *ctx, skiff_grbnresponse_t **structp) {
    freeresponse(ctx, structp, releasegrbn);
}
