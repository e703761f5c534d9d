// Fuzz target of the lightweight-resolver packet parsers: the header, then
// the body parser its opcode and direction select. What parses is rendered
// again: the body must come out byte for byte as it came in (a parse that
// succeeds has consumed every byte), and it must parse back to the same
// record. Every run returns all the memory it took, with the sizes it took.
#include <skiff/skiff.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Blocks handed out and not yet returned, each with the length it was asked for. The run ends by
// checking that this map is empty.
struct Accounting {
    std::map<void *, size_t> live;
};

// The arg is the Accounting given to skiff_context_create. A failed malloc goes back as null and
// leaves no entry, so the map holds real blocks only.
void *fuzz_alloc(void *arg, size_t len) {
    void *p = malloc(len);
    if (p != nullptr) static_cast<Accounting *>(arg)->live[p] = len;
    return p;
}

// The lookup comes before free, so a pointer never handed out, one released twice or one released
// with another length fails the check. A block taken with 40 bytes must come back with 40. Null
// has no entry either and fails too.
void fuzz_release(void *arg, void *mem, size_t len) {
    auto &live = static_cast<Accounting *>(arg)->live;
    auto it = live.find(mem);
    FUZZ_CHECK(it != live.end() && it->second == len);
    live.erase(it);
    free(mem);
}

// The explicit length keeps NUL bytes, so binary data is compared whole.
std::string str(const void *p, size_t n) {
    return std::string(static_cast<const char *>(p), n);
}

// The length before each item keeps the boundaries visible: "ab", "c" gives "2:ab;1:c;" while "a",
// "bc" gives "1:a;2:bc;". An empty list gives an empty text.
template <typename T>
std::string items(uint16_t n, T *const *p, const uint16_t *len) {
    std::string out;
    for (uint16_t i = 0; i < n; i++) out += std::to_string(len[i]) + ":" + str(p[i], len[i]) + ";";
    return out;
}

// Only the first a.length bytes of the address enter the text; what lies after them does not count
// in the comparison.
std::string addr(const skiff_addr_t &a) {
    return std::to_string(a.family) + "/" + std::to_string(a.length) + "/" +
           str(a.address, a.length);
}

// One canonical text per record, for comparing a parse with its re-parse.
std::string canon(const skiff_nooprequest_t &r) {
    return str(r.data, r.datalength);
}
std::string canon(const skiff_gabnrequest_t &r) {
    return std::to_string(r.flags) + " " + std::to_string(r.addrtypes) + " " +
           str(r.name, r.namelen);
}
std::string canon(const skiff_gabnresponse_t &r) {
    std::string out = std::to_string(r.flags) + " " + str(r.realname, r.realnamelen) + " " +
                      items(r.naliases, r.aliases, r.aliaslen);
    // The list is walked by its links and not by naddrs, so a count that disagrees with the list
    // fails here.
    unsigned n = 0;
    for (const skiff_addr_t *a = r.addrs.head; a != nullptr; a = a->link.next, n++)
        out += addr(*a) + ";";
    FUZZ_CHECK(n == r.naddrs);
    return out;
}
std::string canon(const skiff_gnbarequest_t &r) {
    return std::to_string(r.flags) + " " + addr(r.addr);
}
std::string canon(const skiff_gnbaresponse_t &r) {
    return std::to_string(r.flags) + " " + str(r.realname, r.realnamelen) + " " +
           items(r.naliases, r.aliases, r.aliaslen);
}
std::string canon(const skiff_grbnrequest_t &r) {
    return std::to_string(r.flags) + " " + std::to_string(r.rdclass) + " " +
           std::to_string(r.rdtype) + " " + str(r.name, r.namelen);
}
std::string canon(const skiff_grbnresponse_t &r) {
    return std::to_string(r.flags) + " " + std::to_string(r.rdclass) + " " +
           std::to_string(r.rdtype) + " " + std::to_string(r.ttl) + " " +
           str(r.realname, r.realnamelen) + " " + items(r.nrdatas, r.rdatas, r.rdatalen) + "|" +
           items(r.nsigs, r.sigs, r.siglen);
}

// A request names its target by a text whose own length the renderer
// takes: one with a NUL inside cannot be rendered as it came.
bool renderable(const skiff_gabnrequest_t &r) {
    // A name of three bytes with a NUL in the middle has namelen 3 but strlen 1, so run skips its
    // rendering and only releases it.
    return strlen(r.name) == r.namelen;
}
bool renderable(const skiff_grbnrequest_t &r) {
    return strlen(r.name) == r.namelen;
}
bool renderable(const skiff_gnbarequest_t &r) {
    return r.addr.family != 0 && r.addr.length != 0;
}
// Overload resolution prefers the plain functions above for their exact types; every other record
// lands here and must always render.
template <typename T>
bool renderable(const T &) {
    return true;
}

// The one T ties the three functions to the same record type. On entry b stands just after the
// header held in pkt, while data and size describe the whole packet, header included.
template <typename T>
void run(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt, const uint8_t *data,
         size_t size,
         skiff_result_t (*parse)(skiff_context_t *, skiff_buffer_t *, skiff_skiffpacket_t *, T **),
         skiff_result_t (*render)(skiff_context_t *, T *, skiff_skiffpacket_t *, skiff_buffer_t *),
         void (*release)(skiff_context_t *, T **)) {
    T *rec = nullptr;
    skiff_result_t result = parse(ctx, b, pkt, &rec);
    if (result != SKIFF_R_SUCCESS) {
        // A refused parse must leave no record, which is why this path returns without calling
        // release. Memory a parser kept by mistake shows up in the caller's final check.
        FUZZ_CHECK(rec == nullptr);
        FUZZ_CHECK(result == SKIFF_R_NOMEMORY || result == SKIFF_R_UNEXPECTEDEND ||
                   result == SKIFF_R_FAILURE || result == SKIFF_R_TRAILINGDATA);
        return;
    }
    FUZZ_CHECK(rec != nullptr);
    FUZZ_CHECK(b->current == b->used);
    if (renderable(*rec)) {
        // Rendering works on a copy of the header, so pkt keeps the parsed values for the
        // comparison below.
        skiff_skiffpacket_t out = *pkt;
        skiff_buffer_t rb;
        FUZZ_CHECK(render(ctx, rec, &out, &rb) == SKIFF_R_SUCCESS);
        // The first 28 bytes, the header, are left out of the comparison. The header has already
        // been parsed, so size is at least 28 and the subtraction cannot wrap: a 40-byte packet
        // compares 12 bytes. Testing the used length first keeps memcmp inside what was rendered.
        FUZZ_CHECK(rb.used == size && memcmp(rb.base + 28, data + 28, size - 28) == 0);
        FUZZ_CHECK(out.serial == pkt->serial && out.opcode == pkt->opcode);

        skiff_buffer_t pb;
        // The second buffer borrows the memory of rb: its capacity is rb.length, but just the
        // rb.used bytes written are offered to the parser.
        skiff_buffer_init(&pb, rb.base, rb.length);
        skiff_buffer_add(&pb, rb.used);
        skiff_skiffpacket_t again;
        FUZZ_CHECK(skiff_skiffpacket_parseheader(&pb, &again) == SKIFF_R_SUCCESS);
        FUZZ_CHECK(again.length == rb.used);
        T *back = nullptr;
        FUZZ_CHECK(parse(ctx, &pb, &again, &back) == SKIFF_R_SUCCESS);
        FUZZ_CHECK(canon(*back) == canon(*rec));
        // The re-parsed record goes before the bytes it was read from. The memory is returned with
        // rb.length, its capacity, because fuzz_release compares against the allocated size and
        // not the used one.
        release(ctx, &back);
        skiff_context_freemem(ctx, rb.base, rb.length);
    }
    release(ctx, &rec);
    FUZZ_CHECK(rec == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Declared before the context, which keeps its address for both callbacks, so it must outlive
    // the context.
    Accounting acct;
    skiff_context_t *ctx = nullptr;
    FUZZ_CHECK(skiff_context_create(&ctx, &acct, fuzz_alloc, fuzz_release, 0) == SKIFF_R_SUCCESS);
    // A copy of exactly the input's size, as the library reads it in place.
    std::vector<uint8_t> bytes(data, data + size);
    skiff_buffer_t b;
    skiff_buffer_init(&b, bytes.data(), static_cast<unsigned int>(size));
    skiff_buffer_add(&b, static_cast<unsigned int>(size));
    skiff_skiffpacket_t pkt;
    if (skiff_skiffpacket_parseheader(&b, &pkt) == SKIFF_R_SUCCESS) {
        FUZZ_CHECK(b.current == 28);
        // Opcode and direction together choose the record type; the same opcode has different
        // bodies for request and response.
        const bool response = (pkt.pktflags & SKIFF_PACKET_RESPONSE) != 0;
        const uint8_t *p = bytes.data();
        switch (pkt.opcode) {
            case SKIFF_OPCODE_NOOP:
                if (response)
                    run(ctx, &b, &pkt, p, size, skiff_noopresponse_parse, skiff_noopresponse_render,
                        skiff_noopresponse_free);
                else
                    run(ctx, &b, &pkt, p, size, skiff_nooprequest_parse, skiff_nooprequest_render,
                        skiff_nooprequest_free);
                break;
            case SKIFF_OPCODE_GETADDRSBYNAME:
                if (response)
                    run(ctx, &b, &pkt, p, size, skiff_gabnresponse_parse, skiff_gabnresponse_render,
                        skiff_gabnresponse_free);
                else
                    run(ctx, &b, &pkt, p, size, skiff_gabnrequest_parse, skiff_gabnrequest_render,
                        skiff_gabnrequest_free);
                break;
            case SKIFF_OPCODE_GETNAMEBYADDR:
                if (response)
                    run(ctx, &b, &pkt, p, size, skiff_gnbaresponse_parse, skiff_gnbaresponse_render,
                        skiff_gnbaresponse_free);
                else
                    run(ctx, &b, &pkt, p, size, skiff_gnbarequest_parse, skiff_gnbarequest_render,
                        skiff_gnbarequest_free);
                break;
            case SKIFF_OPCODE_GETRDATABYNAME:
                if (response)
                    run(ctx, &b, &pkt, p, size, skiff_grbnresponse_parse, skiff_grbnresponse_render,
                        skiff_grbnresponse_free);
                else
                    run(ctx, &b, &pkt, p, size, skiff_grbnrequest_parse, skiff_grbnrequest_render,
                        skiff_grbnrequest_free);
                break;
            // An opcode without a body parser ends after the header check.
            default:
                break;
        }
    }
    // The context must be gone before the map is checked, so that whatever it still held has been
    // returned.
    skiff_context_destroy(&ctx);
    FUZZ_CHECK(acct.live.empty());
    return 0;
}
