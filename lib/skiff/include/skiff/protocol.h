// The bodies of the four lightweight-resolver operations (no-op, get
// addresses by name, get name by address, get rdata by name): their records
// in memory, and for each request and response a renderer, a parser and a
// free function. Parsers take outside bytes: every length is checked
// against the bytes present and a malformed packet gives a result code.
#pragma once

#include <skiff/buffer.h>
#include <skiff/packet.h>
#include <skiff/result.h>

#include <cstdint>

struct skiff_context;
typedef struct skiff_context skiff_context_t;

// Address families of address elements.
inline constexpr uint32_t SKIFF_ADDRTYPE_V4FAMILY = 1;
inline constexpr uint32_t SKIFF_ADDRTYPE_V6FAMILY = 2;
// Bits of a get-addresses request's addrtypes.
inline constexpr uint32_t SKIFF_ADDRTYPE_V4 = 0x00000001;
inline constexpr uint32_t SKIFF_ADDRTYPE_V6 = 0x00000002;
// The longest address an element carries.
inline constexpr uint16_t SKIFF_ADDR_MAXLEN = 16;

// One address: a family, a length and up to 16 bytes.
struct skiff_addr_t {
    uint32_t family;                           // 1 IPv4, 2 IPv6 (the codec carries any value)
    uint16_t length;                           // bytes of `address` in use, at most 16
    unsigned char address[SKIFF_ADDR_MAXLEN];  // the address, network order
    struct {
        skiff_addr_t *prev;  // previous on a skiff_addrlist_t, or null
        skiff_addr_t *next;  // next on a skiff_addrlist_t, or null
    } link;
};

// A doubly linked list of addresses in wire order.
struct skiff_addrlist_t {
    skiff_addr_t *head;  // first element, or null
    skiff_addr_t *tail;  // last element, or null
};

// No-op request and response: opaque data echoed back.
struct skiff_nooprequest_t {
    uint16_t datalength;  // bytes of data
    unsigned char *data;  // the data (into the packet when parsed)
};
typedef skiff_nooprequest_t skiff_noopresponse_t;

// Get addresses by name.
struct skiff_gabnrequest_t {
    uint32_t flags;      // request flags, carried unchanged
    uint32_t addrtypes;  // SKIFF_ADDRTYPE_V4 | SKIFF_ADDRTYPE_V6
    uint16_t namelen;    // length of name, without its terminator
    char *name;          // the name to look up
};
struct skiff_gabnresponse_t {
    uint32_t flags;          // response flags, carried unchanged
    uint16_t naliases;       // entries of aliases and aliaslen
    uint16_t naddrs;         // elements of addrs
    char *realname;          // the canonical name
    char **aliases;          // naliases alias texts; null when naliases is 0
    uint16_t realnamelen;    // length of realname
    uint16_t *aliaslen;      // naliases lengths; null when naliases is 0
    skiff_addrlist_t addrs;  // naddrs addresses in wire order
    void *base;              // packet storage this record owns, or null
    size_t baselen;          // its size in bytes
};

// Get name by address.
struct skiff_gnbarequest_t {
    uint32_t flags;     // request flags, carried unchanged
    skiff_addr_t addr;  // the address (copied from the packet)
};
struct skiff_gnbaresponse_t {
    uint32_t flags;        // response flags, carried unchanged
    uint16_t naliases;     // entries of aliases and aliaslen
    char *realname;        // the name found
    char **aliases;        // naliases texts; null when naliases is 0
    uint16_t realnamelen;  // length of realname
    uint16_t *aliaslen;    // naliases lengths; null when naliases is 0
    void *base;            // packet storage this record owns, or null
    size_t baselen;        // its size in bytes
};

// Get rdata by name.
struct skiff_grbnrequest_t {
    uint32_t flags;    // request flags, carried unchanged
    uint16_t rdclass;  // class asked for
    uint16_t rdtype;   // type asked for
    uint16_t namelen;  // length of name
    char *name;        // the owner name
};
struct skiff_grbnresponse_t {
    uint32_t flags;          // response flags, carried unchanged
    uint16_t rdclass;        // class of the records
    uint16_t rdtype;         // type of the records
    uint32_t ttl;            // time to live of the set
    uint16_t nrdatas;        // records
    uint16_t nsigs;          // signature records
    char *realname;          // owner name found
    uint16_t realnamelen;    // its length
    unsigned char **rdatas;  // nrdatas records in DNS wire form; null when 0
    uint16_t *rdatalen;      // their lengths; null when nrdatas is 0
    unsigned char **sigs;    // nsigs signatures in DNS wire form; null when 0
    uint16_t *siglen;        // their lengths; null when nsigs is 0
    void *base;              // packet storage this record owns, or null
    size_t baselen;          // its size in bytes
};

// Renderers (ctx, record, pkt, b): fill pkt's length, version, opcode, auth
// fields and direction bit (requests also result 0), allocate a whole packet
// through ctx's hook and describe it by b. Return SKIFF_R_SUCCESS (the
// caller frees b->base, b->length bytes, with skiff_context_freemem) or
// SKIFF_R_NOMEMORY. A record whose lengths disagree with its contents is a
// broken precondition.
//
// Parsers (ctx, b, pkt, structp): b just past the header, pkt the parsed
// header, *structp null. Return SKIFF_R_SUCCESS with a new record in
// *structp, whose texts and data point into b's storage; or
// SKIFF_R_NOMEMORY, SKIFF_R_UNEXPECTEDEND (a field runs past the bytes
// present), SKIFF_R_FAILURE (wrong direction, bad string terminator,
// address longer than 16 bytes) or SKIFF_R_TRAILINGDATA (bytes after the
// record), with nothing allocated and *structp null.
//
// Free functions set *structp null and release the record, its arrays, its
// address elements and the storage `base` when it is set.
[[nodiscard]] skiff_result_t skiff_nooprequest_render(skiff_context_t *ctx,
                                                      skiff_nooprequest_t *req,
                                                      skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_nooprequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                     skiff_skiffpacket_t *pkt,
                                                     skiff_nooprequest_t **structp);
void skiff_nooprequest_free(skiff_context_t *ctx, skiff_nooprequest_t **structp);

[[nodiscard]] skiff_result_t skiff_noopresponse_render(skiff_context_t *ctx,
                                                       skiff_noopresponse_t *resp,
                                                       skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_noopresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                      skiff_skiffpacket_t *pkt,
                                                      skiff_noopresponse_t **structp);
void skiff_noopresponse_free(skiff_context_t *ctx, skiff_noopresponse_t **structp);

[[nodiscard]] skiff_result_t skiff_gabnrequest_render(skiff_context_t *ctx,
                                                      skiff_gabnrequest_t *req,
                                                      skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_gabnrequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                     skiff_skiffpacket_t *pkt,
                                                     skiff_gabnrequest_t **structp);
void skiff_gabnrequest_free(skiff_context_t *ctx, skiff_gabnrequest_t **structp);

[[nodiscard]] skiff_result_t skiff_gabnresponse_render(skiff_context_t *ctx,
                                                       skiff_gabnresponse_t *resp,
                                                       skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_gabnresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                      skiff_skiffpacket_t *pkt,
                                                      skiff_gabnresponse_t **structp);
void skiff_gabnresponse_free(skiff_context_t *ctx, skiff_gabnresponse_t **structp);

[[nodiscard]] skiff_result_t skiff_gnbarequest_render(skiff_context_t *ctx,
                                                      skiff_gnbarequest_t *req,
                                                      skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_gnbarequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                     skiff_skiffpacket_t *pkt,
                                                     skiff_gnbarequest_t **structp);
void skiff_gnbarequest_free(skiff_context_t *ctx, skiff_gnbarequest_t **structp);

[[nodiscard]] skiff_result_t skiff_gnbaresponse_render(skiff_context_t *ctx,
                                                       skiff_gnbaresponse_t *resp,
                                                       skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_gnbaresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                      skiff_skiffpacket_t *pkt,
                                                      skiff_gnbaresponse_t **structp);
void skiff_gnbaresponse_free(skiff_context_t *ctx, skiff_gnbaresponse_t **structp);

[[nodiscard]] skiff_result_t skiff_grbnrequest_render(skiff_context_t *ctx,
                                                      skiff_grbnrequest_t *req,
                                                      skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_grbnrequest_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                     skiff_skiffpacket_t *pkt,
                                                     skiff_grbnrequest_t **structp);
void skiff_grbnrequest_free(skiff_context_t *ctx, skiff_grbnrequest_t **structp);

[[nodiscard]] skiff_result_t skiff_grbnresponse_render(skiff_context_t *ctx,
                                                       skiff_grbnresponse_t *resp,
                                                       skiff_skiffpacket_t *pkt, skiff_buffer_t *b);
[[nodiscard]] skiff_result_t skiff_grbnresponse_parse(skiff_context_t *ctx, skiff_buffer_t *b,
                                                      skiff_skiffpacket_t *pkt,
                                                      skiff_grbnresponse_t **structp);
void skiff_grbnresponse_free(skiff_context_t *ctx, skiff_grbnresponse_t **structp);

// Element parsers. A string is a 2-byte length n, n bytes and a 0x00 byte;
// data the same without the 0x00; an address a 4-byte family, a 2-byte
// length and that many bytes. Each returns SKIFF_R_SUCCESS,
// SKIFF_R_UNEXPECTEDEND or SKIFF_R_FAILURE (bad terminator; address longer
// than 16 bytes). The text and data outputs may be null.
[[nodiscard]] skiff_result_t skiff_string_parse(skiff_buffer_t *b, char **c, uint16_t *len);
[[nodiscard]] skiff_result_t skiff_data_parse(skiff_buffer_t *b, unsigned char **p, uint16_t *len);
[[nodiscard]] skiff_result_t skiff_addr_parse(skiff_buffer_t *b, skiff_addr_t *addr);
