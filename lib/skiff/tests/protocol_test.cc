// The bodies of the four operations: pinned wire bytes, every request and
// response rendered and parsed back, the parsers' answers to short, wrong
// and over-long input, counts weighed before allocation, exhausted memory
// at every allocation, and the ownership of the receive storage.
#include <gtest/gtest.h>
#include <skiff/skiff.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Parses the header of a rendered packet and leaves b just past it.
skiff_skiffpacket_t reread(skiff_buffer_t *b) {
    skiff_skiffpacket_t pkt;
    EXPECT_EQ(skiff_skiffpacket_parseheader(b, &pkt), SKIFF_R_SUCCESS);
    return pkt;
}

// Renders with `render`, checks the header, and returns the packet bytes.
template <typename T>
std::vector<unsigned char> render(TrackedContext &t, T *rec,
                                  skiff_result_t (*fn)(skiff_context_t *, T *,
                                                       skiff_skiffpacket_t *, skiff_buffer_t *),
                                  skiff_skiffpacket_t *pkt) {
    // The renderer allocates the storage and hands it over in b, so it is released here, with the
    // size it was allocated with, after the bytes were copied out.
    skiff_buffer_t b;
    EXPECT_EQ(fn(t.ctx, rec, pkt, &b), SKIFF_R_SUCCESS);
    std::vector<unsigned char> out = bytesof(b);
    // A record must fill its storage exactly; a gap would mean that the size worked out for the
    // allocation and the fields written disagree.
    EXPECT_EQ(b.used, b.length);
    EXPECT_EQ(pkt->length, b.used);
    skiff_context_freemem(t.ctx, b.base, b.length);
    return out;
}

// 28 bytes of header, then flags 4, address types 4, name length 2, the letter and its terminator:
// 40. Numbers go out with the high byte first.
TEST(SkiffProtocol, OneLetterGetAddressesRequestIs40Bytes) {
    TrackedContext t;
    char name[] = "a";
    skiff_gabnrequest_t req = {0, SKIFF_ADDRTYPE_V4 | SKIFF_ADDRTYPE_V6, 1, name};
    skiff_skiffpacket_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.pktflags = SKIFF_PACKET_RESPONSE;  // a request renderer clears it
    pkt.serial = 0x01020304;
    pkt.result = 9;  // and puts 0 here
    pkt.recvlength = SKIFF_RECVLENGTH;
    std::vector<unsigned char> v = render(t, &req, skiff_gabnrequest_render, &pkt);
    // The 40 in the first word is the packet's total length, header included. The serial
    // 0x01020304 shows the byte order, and the stale result 9 has become 0.
    const std::vector<unsigned char> want = {0, 0, 0,    40, 0, 0, 0, 0, 1, 2,
                                             3, 4, 0,    1,  0, 1, 0, 0, 0, 0,  // length .. result
                                             0, 0, 0x40, 0,  0, 0, 0, 0,        // recvlength, auth
                                             0, 0, 0,    0,  0, 0, 0, 3,        // flags, addrtypes
                                             0, 1, 'a',  0};
    EXPECT_EQ(v, want);
    // The renderer corrects the caller's header struct too, not just the bytes.
    EXPECT_EQ(pkt.result, 0u);
    EXPECT_EQ(pkt.pktflags, 0u);
}

// Each record is rendered, its header read back, the body parsed and the fields compared, with one
// context for all. The held() check at the end covers the records and packets of the four blocks
// together.
TEST(SkiffProtocol, EveryOperationRendersAndParsesBack) {
    TrackedContext t;
    char name[] = "www.example.";
    char real[] = "real.example.";
    char a1[] = "alias1.", a2[] = "an\0other";  // an alias may carry a NUL byte
    char *aliases[] = {a1, a2};
    // The length of the second alias comes from here and not from strlen, which would stop after
    // "an" and give 2.
    uint16_t aliaslen[] = {7, 8};
    unsigned char r1[] = {192, 0, 2, 1}, r2[] = {1, 2, 3}, s1[] = {9, 9};
    unsigned char *rdatas[] = {r1, r2};
    uint16_t rdatalen[] = {4, 3};
    unsigned char *sigs[] = {s1};
    uint16_t siglen[] = {2};
    skiff_skiffpacket_t pkt;

    // The renderers write into the header struct, so it is filled in again before each one. The
    // result is a parameter because a request renderer puts 0 there, while a response carries the
    // caller's value.
    auto fresh = [&](uint32_t result) {
        memset(&pkt, 0, sizeof(pkt));
        pkt.serial = 4242;
        pkt.result = result;
        pkt.recvlength = 1000;
        pkt.pktflags = 0x0100;  // carried as it is
    };
    auto header = [&](std::vector<unsigned char> &v, skiff_buffer_t *b, bool response,
                      uint32_t opcode, uint32_t result) {
        *b = over(v);
        skiff_skiffpacket_t got = reread(b);
        EXPECT_EQ(got.serial, 4242u);
        EXPECT_EQ(got.opcode, opcode);
        EXPECT_EQ(got.result, result);
        EXPECT_EQ(got.recvlength, 1000u);
        // A response sets bit 0x1 beside the caller's 0x0100; a request leaves it clear.
        EXPECT_EQ(got.pktflags, response ? 0x0101 : 0x0100);
        EXPECT_EQ(got.length, v.size());
        return got;
    };

    {  // no-op, both ways
        unsigned char data[] = {1, 2, 3, 0, 5};
        skiff_nooprequest_t req = {5, data};
        fresh(0);
        auto v = render(t, &req, skiff_nooprequest_render, &pkt);
        skiff_buffer_t b;
        auto got = header(v, &b, false, SKIFF_OPCODE_NOOP, 0);
        skiff_nooprequest_t *out = nullptr;
        ASSERT_EQ(skiff_nooprequest_parse(t.ctx, &b, &got, &out), SKIFF_R_SUCCESS);
        // Compared by length, as the data contains a zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out->data), out->datalength),
                  std::string(reinterpret_cast<char *>(data), 5));
        skiff_nooprequest_free(t.ctx, &out);
        EXPECT_EQ(out, nullptr);

        fresh(3);
        v = render(t, &req, skiff_noopresponse_render, &pkt);
        got = header(v, &b, true, SKIFF_OPCODE_NOOP, 3);
        skiff_noopresponse_t *resp = nullptr;
        ASSERT_EQ(skiff_noopresponse_parse(t.ctx, &b, &got, &resp), SKIFF_R_SUCCESS);
        EXPECT_EQ(resp->datalength, 5u);
        skiff_noopresponse_free(t.ctx, &resp);
    }
    {  // get addresses by name
        skiff_gabnrequest_t req = {0x11, 3, static_cast<uint16_t>(strlen(name)), name};
        fresh(0);
        auto v = render(t, &req, skiff_gabnrequest_render, &pkt);
        skiff_buffer_t b;
        auto got = header(v, &b, false, SKIFF_OPCODE_GETADDRSBYNAME, 0);
        skiff_gabnrequest_t *out = nullptr;
        ASSERT_EQ(skiff_gabnrequest_parse(t.ctx, &b, &got, &out), SKIFF_R_SUCCESS);
        EXPECT_EQ(out->flags, 0x11u);
        EXPECT_EQ(out->addrtypes, 3u);
        EXPECT_STREQ(out->name, name);
        EXPECT_EQ(out->namelen, strlen(name));
        skiff_gabnrequest_free(t.ctx, &out);

        // The list is linked by hand: next from the first, prev from the second, and the memset
        // leaves the outer links null. naddrs must agree with the list, or the renderer stops the
        // program.
        skiff_addr_t addrs[2];
        memset(addrs, 0, sizeof(addrs));
        addrs[0].family = 1;
        addrs[0].length = 4;
        memcpy(addrs[0].address, r1, 4);
        addrs[1].family = 2;
        addrs[1].length = 16;
        addrs[1].address[15] = 1;
        addrs[0].link.next = &addrs[1];
        addrs[1].link.prev = &addrs[0];
        skiff_gabnresponse_t resp;
        memset(&resp, 0, sizeof(resp));
        resp.flags = 0x22;
        resp.naliases = 2;
        resp.naddrs = 2;
        resp.realname = real;
        resp.realnamelen = static_cast<uint16_t>(strlen(real));
        resp.aliases = aliases;
        resp.aliaslen = aliaslen;
        resp.addrs = {&addrs[0], &addrs[1]};
        fresh(12);
        v = render(t, &resp, skiff_gabnresponse_render, &pkt);
        // The 11 is flags 4, two counts of 2 each, name length 2 and name terminator 1. An alias
        // costs 3 beside its text (length and terminator), an address 6 beside its bytes (family
        // 4, length 2).
        EXPECT_EQ(v.size(), 28u + 11 + 13 + (3 + 7) + (3 + 8) + (6 + 4) + (6 + 16));
        got = header(v, &b, true, SKIFF_OPCODE_GETADDRSBYNAME, 12);
        skiff_gabnresponse_t *back = nullptr;
        ASSERT_EQ(skiff_gabnresponse_parse(t.ctx, &b, &got, &back), SKIFF_R_SUCCESS);
        EXPECT_EQ(back->flags, 0x22u);
        EXPECT_STREQ(back->realname, real);
        ASSERT_EQ(back->naliases, 2u);
        // The explicit length keeps the bytes after the embedded zero in the comparison; a C
        // string comparison would stop there.
        EXPECT_EQ(std::string(back->aliases[1], back->aliaslen[1]), std::string(a2, 8));
        EXPECT_STREQ(back->aliases[0], a1);
        ASSERT_EQ(back->naddrs, 2u);
        // Order must survive: the IPv4 address first, then the IPv6 one, with the tail at the
        // second.
        const skiff_addr_t *x = back->addrs.head;
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->family, 1u);
        EXPECT_EQ(memcmp(x->address, r1, 4), 0);
        x = x->link.next;
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->family, 2u);
        EXPECT_EQ(x->length, 16u);
        EXPECT_EQ(x->address[15], 1);
        EXPECT_EQ(x->link.next, nullptr);
        EXPECT_EQ(back->addrs.tail, x);
        // Parsing does not make the record the owner of the packet storage. A caller who wants
        // that sets base and baselen afterwards.
        EXPECT_EQ(back->base, nullptr);
        skiff_gabnresponse_free(t.ctx, &back);
    }
    {  // get name by address
        skiff_gnbarequest_t req;
        memset(&req, 0, sizeof(req));
        req.flags = 5;
        req.addr.family = 2;
        req.addr.length = 16;
        // A different value in each position, so that a shifted or shortened copy shows.
        for (int i = 0; i < 16; i++) req.addr.address[i] = static_cast<unsigned char>(i);
        fresh(0);
        auto v = render(t, &req, skiff_gnbarequest_render, &pkt);
        // Flags 4, family 4 and length 2 make the 10, which puts the address at offset 38, the
        // offset used below.
        EXPECT_EQ(v.size(), 28u + 10 + 16);
        skiff_buffer_t b;
        auto got = header(v, &b, false, SKIFF_OPCODE_GETNAMEBYADDR, 0);
        skiff_gnbarequest_t *out = nullptr;
        ASSERT_EQ(skiff_gnbarequest_parse(t.ctx, &b, &got, &out), SKIFF_R_SUCCESS);
        EXPECT_EQ(out->flags, 5u);
        EXPECT_EQ(out->addr.family, 2u);
        EXPECT_EQ(memcmp(out->addr.address, req.addr.address, 16), 0);
        // The address is copied: the packet may go.
        EXPECT_NE(static_cast<void *>(out->addr.address), static_cast<void *>(v.data() + 38));
        skiff_gnbarequest_free(t.ctx, &out);

        skiff_gnbaresponse_t resp;
        memset(&resp, 0, sizeof(resp));
        resp.flags = 6;
        resp.naliases = 2;
        resp.realname = real;
        resp.realnamelen = static_cast<uint16_t>(strlen(real));
        resp.aliases = aliases;
        resp.aliaslen = aliaslen;
        fresh(0);
        v = render(t, &resp, skiff_gnbaresponse_render, &pkt);
        // As in the address response but without the address count: 4 + 2 + 2 + 1 is 9, and the
        // aliases add 3 + 7 and 3 + 8.
        EXPECT_EQ(v.size(), 28u + 9 + 13 + 10 + 11);
        got = header(v, &b, true, SKIFF_OPCODE_GETNAMEBYADDR, 0);
        skiff_gnbaresponse_t *back = nullptr;
        ASSERT_EQ(skiff_gnbaresponse_parse(t.ctx, &b, &got, &back), SKIFF_R_SUCCESS);
        EXPECT_STREQ(back->realname, real);
        ASSERT_EQ(back->naliases, 2u);
        EXPECT_STREQ(back->aliases[0], a1);
        EXPECT_EQ(back->aliaslen[1], 8u);
        skiff_gnbaresponse_free(t.ctx, &back);
    }
    {  // get rdata by name
        // The top flag bit is set, to show that it travels in the 32-bit field.
        skiff_grbnrequest_t req = {0x80000000u, 1, 46, static_cast<uint16_t>(strlen(name)), name};
        fresh(0);
        auto v = render(t, &req, skiff_grbnrequest_render, &pkt);
        skiff_buffer_t b;
        auto got = header(v, &b, false, SKIFF_OPCODE_GETRDATABYNAME, 0);
        skiff_grbnrequest_t *out = nullptr;
        ASSERT_EQ(skiff_grbnrequest_parse(t.ctx, &b, &got, &out), SKIFF_R_SUCCESS);
        EXPECT_EQ(out->flags, 0x80000000u);
        EXPECT_EQ(out->rdclass, 1u);
        EXPECT_EQ(out->rdtype, 46u);
        EXPECT_STREQ(out->name, name);
        skiff_grbnrequest_free(t.ctx, &out);

        skiff_grbnresponse_t resp;
        memset(&resp, 0, sizeof(resp));
        resp.flags = 1;
        resp.rdclass = 1;
        resp.rdtype = 1;
        resp.ttl = 3600;
        resp.nrdatas = 2;
        resp.nsigs = 1;
        resp.realname = real;
        resp.realnamelen = static_cast<uint16_t>(strlen(real));
        resp.rdatas = rdatas;
        resp.rdatalen = rdatalen;
        resp.sigs = sigs;
        resp.siglen = siglen;
        fresh(0);
        v = render(t, &resp, skiff_grbnresponse_render, &pkt);
        // Flags 4, class 2, type 2, time to live 4, two counts of 2, name length 2 and terminator
        // 1 make 19. Each record or signature then has a 2-byte length and no terminator: 2 + 4, 2
        // + 3 and 2 + 2.
        EXPECT_EQ(v.size(), 28u + 19 + 13 + 6 + 5 + 4);
        got = header(v, &b, true, SKIFF_OPCODE_GETRDATABYNAME, 0);
        skiff_grbnresponse_t *back = nullptr;
        ASSERT_EQ(skiff_grbnresponse_parse(t.ctx, &b, &got, &back), SKIFF_R_SUCCESS);
        EXPECT_EQ(back->ttl, 3600u);
        ASSERT_EQ(back->nrdatas, 2u);
        ASSERT_EQ(back->nsigs, 1u);
        EXPECT_EQ(memcmp(back->rdatas[0], r1, 4), 0);
        EXPECT_EQ(back->rdatalen[1], 3u);
        EXPECT_EQ(memcmp(back->sigs[0], s1, 2), 0);
        skiff_grbnresponse_free(t.ctx, &back);
    }
    EXPECT_EQ(t.held(), 0u);
}

// One parser over hand-made bytes; returns its result and frees a record.
skiff_result_t parsebody(TrackedContext &t, uint32_t opcode, bool response,
                         std::vector<unsigned char> v) {
    // v is a parameter by value, so the bytes stay in place until the record has been freed.
    skiff_buffer_t b = over(v);
    skiff_skiffpacket_t pkt;
    skiff_result_t r = skiff_skiffpacket_parseheader(&b, &pkt);
    if (r != SKIFF_R_SUCCESS) return r;
    // The parser is chosen by the caller's arguments, not by the header, so a test can hand a
    // parser a packet of the wrong direction.
    switch (opcode) {
        case SKIFF_OPCODE_NOOP:
            if (response) {
                skiff_noopresponse_t *rec = nullptr;
                r = skiff_noopresponse_parse(t.ctx, &b, &pkt, &rec);
                // A record is freed only if the parser handed one out, so the same helper serves
                // accepted and refused input.
                if (rec) skiff_noopresponse_free(t.ctx, &rec);
            } else {
                skiff_nooprequest_t *rec = nullptr;
                r = skiff_nooprequest_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_nooprequest_free(t.ctx, &rec);
            }
            break;
        case SKIFF_OPCODE_GETADDRSBYNAME:
            if (response) {
                skiff_gabnresponse_t *rec = nullptr;
                r = skiff_gabnresponse_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_gabnresponse_free(t.ctx, &rec);
            } else {
                skiff_gabnrequest_t *rec = nullptr;
                r = skiff_gabnrequest_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_gabnrequest_free(t.ctx, &rec);
            }
            break;
        case SKIFF_OPCODE_GETNAMEBYADDR:
            if (response) {
                skiff_gnbaresponse_t *rec = nullptr;
                r = skiff_gnbaresponse_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_gnbaresponse_free(t.ctx, &rec);
            } else {
                skiff_gnbarequest_t *rec = nullptr;
                r = skiff_gnbarequest_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_gnbarequest_free(t.ctx, &rec);
            }
            break;
        // Takes get-rdata-by-name, the last of the four opcodes the tests use.
        default:
            if (response) {
                skiff_grbnresponse_t *rec = nullptr;
                r = skiff_grbnresponse_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_grbnresponse_free(t.ctx, &rec);
            } else {
                skiff_grbnrequest_t *rec = nullptr;
                r = skiff_grbnrequest_parse(t.ctx, &b, &pkt, &rec);
                if (rec) skiff_grbnrequest_free(t.ctx, &rec);
            }
            break;
    }
    return r;
}

// Builds header + body with the header's length covering it all.
std::vector<unsigned char> packet(uint32_t opcode, bool response,
                                  const std::vector<unsigned char> &body) {
    std::vector<unsigned char> v = headerbytes(opcode, response);
    v.insert(v.end(), body.begin(), body.end());
    finish(v);
    return v;
}

// Joins runs of bytes, so that a body can be written field by field: cat({be32(0), be16(2)}) is 0
// 0 0 0 0 2.
std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<unsigned char> be32(uint32_t x) {
    std::vector<unsigned char> v;
    put32(v, x);
    return v;
}
std::vector<unsigned char> be16(uint16_t x) {
    std::vector<unsigned char> v;
    put16(v, x);
    return v;
}

// Three kinds of refusal are told apart: input that ends too early, bytes left over after a
// complete body, and a wrong value, such as a terminator that is not zero or an address longer
// than 16. For the first, {0, 9, 'a', 0} announces 9 characters with 2 bytes left. The success
// rows mark the near side: an address of length 0 is allowed, and so is a response without aliases
// or addresses.
TEST(SkiffProtocol, MalformedBodies) {
    const uint32_t NOOP = SKIFF_OPCODE_NOOP, GABN = SKIFF_OPCODE_GETADDRSBYNAME,
                   GNBA = SKIFF_OPCODE_GETNAMEBYADDR, GRBN = SKIFF_OPCODE_GETRDATABYNAME;
    // A whole string field: length 1 in two bytes, the letter, the terminator.
    const std::vector<unsigned char> name = {0, 1, 'a', 0};
    struct Case {
        const char *what;
        uint32_t opcode;
        bool response;
        std::vector<unsigned char> body;
        skiff_result_t want;
    } cases[] = {
        {"string terminator 0x41", GABN, false, cat({be32(0), be32(1), {0, 1, 'a', 0x41}}),
         SKIFF_R_FAILURE},
        {"string ends at the end without terminator", GABN, false,
         cat({be32(0), be32(1), {0, 1, 'a'}}), SKIFF_R_UNEXPECTEDEND},
        {"string length past the end", GABN, false, cat({be32(0), be32(1), {0, 9, 'a', 0}}),
         SKIFF_R_UNEXPECTEDEND},
        {"get-addresses request of 7 bytes",
         GABN,
         false,
         {0, 0, 0, 0, 0, 0, 1},
         SKIFF_R_UNEXPECTEDEND},
        {"byte after the name", GABN, false, cat({be32(0), be32(1), name, {7}}),
         SKIFF_R_TRAILINGDATA},
        {"address of length 17", GNBA, false,
         cat({be32(0), be32(2), be16(17), std::vector<unsigned char>(17, 1)}), SKIFF_R_FAILURE},
        {"address of length 0", GNBA, false, cat({be32(0), be32(1), be16(0)}), SKIFF_R_SUCCESS},
        {"address length past the end", GNBA, false, cat({be32(0), be32(1), be16(4), {1, 2}}),
         SKIFF_R_UNEXPECTEDEND},
        {"get-name request of 3 bytes", GNBA, false, {0, 0, 0}, SKIFF_R_UNEXPECTEDEND},
        {"no-op data past the end", NOOP, false, {0, 3, 1, 2}, SKIFF_R_UNEXPECTEDEND},
        {"no-op of one byte", NOOP, true, {0}, SKIFF_R_UNEXPECTEDEND},
        {"get-name response of 5 bytes", GNBA, true, {0, 0, 0, 0, 0}, SKIFF_R_UNEXPECTEDEND},
        {"get-rdata response of 15 bytes", GRBN, true, std::vector<unsigned char>(15, 0),
         SKIFF_R_UNEXPECTEDEND},
        {"get-rdata response, data past the end", GRBN, true,
         cat({be32(0), be16(1), be16(1), be32(0), be16(1), be16(0), name, {0, 5, 1}}),
         SKIFF_R_UNEXPECTEDEND},
        {"get-rdata response, byte after the signatures", GRBN, true,
         cat({be32(0), be16(1), be16(1), be32(0), be16(0), be16(1), name, {0, 1, 1, 9}}),
         SKIFF_R_TRAILINGDATA},
        {"get-addresses response, bad alias terminator", GABN, true,
         cat({be32(0), be16(1), be16(0), name, {0, 1, 'b', 1}}), SKIFF_R_FAILURE},
        {"get-addresses response, empty", GABN, true, cat({be32(0), be16(0), be16(0), name}),
         SKIFF_R_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TrackedContext t;
        // The header is valid and its length matches, so the answer comes from the body parser.
        EXPECT_EQ(parsebody(t, c.opcode, c.response, packet(c.opcode, c.response, c.body)), c.want);
        // Holds after failures, where the parser must have released its own work, and after
        // successes, which parsebody frees.
        EXPECT_EQ(t.held(), 0u);
    }
}

// Each parser refuses a packet of the other direction.
TEST(SkiffProtocol, WrongDirectionGivesFailure) {
    for (uint32_t opcode : {SKIFF_OPCODE_NOOP, SKIFF_OPCODE_GETADDRSBYNAME,
                            SKIFF_OPCODE_GETNAMEBYADDR, SKIFF_OPCODE_GETRDATABYNAME}) {
        for (bool response : {false, true}) {
            SCOPED_TRACE(std::to_string(opcode) + (response ? " response" : " request"));
            TrackedContext t;
            // A header whose direction bit is the other one.
            std::vector<unsigned char> v =
                packet(opcode, !response, std::vector<unsigned char>(40, 0));
            // Forty zero bytes are more than any of these bodies needs with zero counts and
            // lengths, so a parser that skipped the direction check would find bytes left over and
            // give a different result.
            EXPECT_EQ(parsebody(t, opcode, response, v), SKIFF_R_FAILURE);
        }
    }
}

// What decides trailing data is the bytes present, not the header's length.
TEST(SkiffProtocol, TrailingByteCountsEvenOutsideTheHeaderLength) {
    TrackedContext t;
    // The no-op announces one byte of data, 0x55, so header and body end at 31 bytes; the byte
    // added next is the 32nd and is still in the buffer.
    std::vector<unsigned char> v = packet(SKIFF_OPCODE_NOOP, false, {0, 1, 0x55});
    v.push_back(0);  // not counted by the header's length
    EXPECT_EQ(parsebody(t, SKIFF_OPCODE_NOOP, false, v), SKIFF_R_TRAILINGDATA);
}

TEST(SkiffProtocol, EmptyAddressResponseHasNullArrays) {
    TrackedContext t;
    // The last three zeros are an empty name: length 0 and its terminator.
    std::vector<unsigned char> v =
        packet(SKIFF_OPCODE_GETADDRSBYNAME, true, cat({be32(0), be16(0), be16(0), {0, 0, 0}}));
    skiff_buffer_t b = over(v);
    skiff_skiffpacket_t pkt;
    ASSERT_EQ(skiff_skiffpacket_parseheader(&b, &pkt), SKIFF_R_SUCCESS);
    skiff_gabnresponse_t *resp = nullptr;
    ASSERT_EQ(skiff_gabnresponse_parse(t.ctx, &b, &pkt, &resp), SKIFF_R_SUCCESS);
    // Zero counts leave the arrays null, so code that walks them must go by the counts. The name,
    // in contrast, is an empty string and not null.
    EXPECT_EQ(resp->aliases, nullptr);
    EXPECT_EQ(resp->aliaslen, nullptr);
    EXPECT_EQ(resp->addrs.head, nullptr);
    EXPECT_EQ(resp->addrs.tail, nullptr);
    EXPECT_EQ(resp->realnamelen, 0u);
    EXPECT_STREQ(resp->realname, "");
    skiff_gabnresponse_free(t.ctx, &resp);
}

// A short packet announcing many elements is refused before any element,
// array or record is allocated for them.
TEST(SkiffProtocol, CountsAreWeighedBeforeAllocation) {
    // 65535 addresses would need at least 65535 * 6 = 393210 bytes, while the 36-byte packet ends
    // right after the counts. In the case of two addresses 8 bytes remain after the empty name,
    // and 12 are needed.
    struct Case {
        const char *what;
        uint32_t opcode;
        std::vector<unsigned char> body;
    } cases[] = {
        {"65535 addresses in 36 bytes", SKIFF_OPCODE_GETADDRSBYNAME,
         cat({be32(0), be16(0), be16(65535)})},
        {"65535 aliases", SKIFF_OPCODE_GETADDRSBYNAME,
         cat({be32(0), be16(65535), be16(0), {0, 0, 0}})},
        {"two addresses in 9 bytes", SKIFF_OPCODE_GETADDRSBYNAME,
         cat({be32(0), be16(0), be16(2), {0, 0, 0}, std::vector<unsigned char>(8, 0)})},
        {"65535 name aliases", SKIFF_OPCODE_GETNAMEBYADDR, cat({be32(0), be16(65535), {0, 0, 0}})},
        {"65535 records and signatures", SKIFF_OPCODE_GETRDATABYNAME,
         cat({be32(0), be16(1), be16(1), be32(0), be16(65535), be16(65535), {0, 0, 0}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TrackedContext t;
        // Taken after the context is made, whose own allocation is counted too. The counter does
        // not go down on a release, so an array allocated and freed again would still show.
        size_t before = t.tracker.allocations;
        std::vector<unsigned char> v = packet(c.opcode, true, c.body);
        // Picks out the first case: its 8-byte body and the 28-byte header make the 36 its label
        // names.
        if (c.body.size() == 8) {
            EXPECT_EQ(v.size(), 36u);
        }
        EXPECT_EQ(parsebody(t, c.opcode, true, v), SKIFF_R_UNEXPECTEDEND);
        EXPECT_EQ(t.tracker.allocations, before);
    }
}

// Failing each allocation of a parse in turn gives "no memory" and leaves
// nothing allocated; the same for the renderers.
TEST(SkiffProtocol, ExhaustedMemoryAtEveryAllocation) {
    const std::vector<unsigned char> name = {0, 1, 'a', 0};
    // The bodies are valid, so memory is the one reason to fail. The response with one alias and
    // two addresses reaches the allocations for arrays and elements.
    struct Case {
        uint32_t opcode;
        bool response;
        std::vector<unsigned char> body;
    } cases[] = {
        {SKIFF_OPCODE_NOOP, false, {0, 1, 9}},
        {SKIFF_OPCODE_GETADDRSBYNAME, false, cat({be32(0), be32(1), name})},
        {SKIFF_OPCODE_GETADDRSBYNAME, true,
         cat({be32(0), be16(1), be16(2), name, name, be32(1), be16(1), {1}, be32(1), be16(0)})},
        {SKIFF_OPCODE_GETNAMEBYADDR, false, cat({be32(0), be32(1), be16(1), {1}})},
        {SKIFF_OPCODE_GETNAMEBYADDR, true, cat({be32(0), be16(2), name, name, name})},
        {SKIFF_OPCODE_GETRDATABYNAME, false, cat({be32(0), be16(1), be16(1), name})},
        {SKIFF_OPCODE_GETRDATABYNAME, true,
         cat({be32(0), be16(1), be16(1), be32(0), be16(1), be16(1), name, {0, 1, 1, 0, 0}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.opcode) + (c.response ? " response" : " request"));
        size_t needed;
        {
            // A first run without failure counts the allocations one parse makes; the inner scope
            // ends that context before the failing runs begin.
            TrackedContext t;
            size_t before = t.tracker.allocations;
            ASSERT_EQ(parsebody(t, c.opcode, c.response, packet(c.opcode, c.response, c.body)),
                      SKIFF_R_SUCCESS);
            needed = t.tracker.allocations - before;
        }
        // With 0 the loop below would run no case and the test would pass for nothing.
        ASSERT_GT(needed, 0u);
        for (size_t fail = 0; fail < needed; fail++) {
            TrackedContext t;
            // failat counts from the tracker's first allocation, so those made for the context are
            // added; fail = 0 hits the parser's first. A new context for each turn keeps that
            // offset right.
            t.tracker.failat = static_cast<long>(t.tracker.allocations + fail);
            EXPECT_EQ(parsebody(t, c.opcode, c.response, packet(c.opcode, c.response, c.body)),
                      SKIFF_R_NOMEMORY);
            // When a later allocation fails, the parser must have released the earlier ones that
            // succeeded.
            EXPECT_EQ(t.held(), 0u);
        }
    }

    TrackedContext t;
    // Fails the next allocation, which is the packet storage the renderer asks for.
    t.tracker.failat = static_cast<long>(t.tracker.allocations);
    char name2[] = "x";
    skiff_gabnrequest_t req = {0, 1, 1, name2};
    skiff_skiffpacket_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    skiff_buffer_t b;
    EXPECT_EQ(skiff_gabnrequest_render(t.ctx, &req, &pkt, &b), SKIFF_R_NOMEMORY);
    EXPECT_EQ(t.held(), 0u);
}

// A response handed its packet storage releases it, with the size given.
TEST(SkiffProtocol, FreeReleasesTheStorageItOwns) {
    TrackedContext t;
    std::vector<unsigned char> v =
        packet(SKIFF_OPCODE_GETNAMEBYADDR, true, cat({be32(0), be16(0), {0, 1, 'n', 0}}));
    // Larger than the packet, because the size passed on release must be that of the allocation
    // and not the packet's 38 bytes.
    const size_t baselen = 1000;
    auto *storage = static_cast<unsigned char *>(skiff_context_allocmem(t.ctx, baselen));
    memcpy(storage, v.data(), v.size());
    skiff_buffer_t b;
    skiff_buffer_init(&b, storage, static_cast<unsigned int>(baselen));
    // Marks just the packet as used. With the whole 1000 bytes used, the rest would count as
    // trailing data.
    skiff_buffer_add(&b, static_cast<unsigned int>(v.size()));
    skiff_skiffpacket_t pkt;
    ASSERT_EQ(skiff_skiffpacket_parseheader(&b, &pkt), SKIFF_R_SUCCESS);
    skiff_gnbaresponse_t *resp = nullptr;
    ASSERT_EQ(skiff_gnbaresponse_parse(t.ctx, &b, &pkt, &resp), SKIFF_R_SUCCESS);
    EXPECT_STREQ(resp->realname, "n");
    // From here the record owns the storage, and the test must not free it itself.
    resp->base = storage;
    resp->baselen = baselen;
    // The storage and the record. There are no aliases and so no arrays, and the name is not a
    // block of its own.
    EXPECT_EQ(t.held(), 2u);
    skiff_gnbaresponse_free(t.ctx, &resp);
    EXPECT_EQ(t.held(), 0u);
}

// Records whose lengths disagree with their contents are caller bugs.
TEST(SkiffProtocolDeathTest, InconsistentRecordsStopTheProgram) {
    // Each death statement runs in a new process that starts the test over, so ctx here survives
    // all three and is destroyed at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    skiff_context_t *ctx = nullptr;
    ASSERT_EQ(skiff_context_create(&ctx, nullptr, nullptr, nullptr, 0), SKIFF_R_SUCCESS);
    skiff_skiffpacket_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    skiff_buffer_t b;
    char name[] = "abc";
    skiff_gabnrequest_t req = {0, 1, 2, name};
    // namelen is 2 for a name of three characters. The pattern is a regular expression, so the
    // parentheses of strlen(name) are escaped.
    EXPECT_DEATH((void)skiff_gabnrequest_render(ctx, &req, &pkt, &b),
                 "check failed: strlen\\(name\\) == namelen");
    skiff_gabnresponse_t resp;
    memset(&resp, 0, sizeof(resp));
    // Announces one address while the list is empty, so the renderer counts 0.
    resp.naddrs = 1;
    EXPECT_DEATH((void)skiff_gabnresponse_render(ctx, &resp, &pkt, &b),
                 "check failed: count == resp->naddrs");
    skiff_gnbarequest_t gnba;
    memset(&gnba, 0, sizeof(gnba));
    // A length without a family: the memset left the family at 0.
    gnba.addr.length = 4;
    EXPECT_DEATH((void)skiff_gnbarequest_render(ctx, &gnba, &pkt, &b),
                 "check failed: req->addr.family != 0");
    skiff_context_destroy(&ctx);
}

}  // namespace
