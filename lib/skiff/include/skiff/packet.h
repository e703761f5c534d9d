// The fixed 28-byte header that begins every lightweight-resolver packet,
// the operation codes and the header flag bits.
#pragma once

#include <skiff/buffer.h>
#include <skiff/result.h>

#include <cstdint>

inline constexpr uint32_t SKIFF_PACKET_HEADERLEN = 28;
inline constexpr uint16_t SKIFF_PACKET_RESPONSE = 0x0001;  // pktflags: this is a response
inline constexpr uint32_t SKIFF_RECVLENGTH = 16384;        // what the client says it can receive
inline constexpr uint16_t SKIFF_UDP_PORT = 921;            // default server port

// Operation codes; a response carries the opcode of its request.
inline constexpr uint32_t SKIFF_OPCODE_NOOP = 0x00000000;            // echo
inline constexpr uint32_t SKIFF_OPCODE_GETADDRSBYNAME = 0x00010001;  // name -> addresses
inline constexpr uint32_t SKIFF_OPCODE_GETNAMEBYADDR = 0x00010002;   // address -> names
inline constexpr uint32_t SKIFF_OPCODE_GETRDATABYNAME = 0x00010003;  // name -> records

// The decoded header, in wire order; every field big-endian on the wire.
struct skiff_skiffpacket_t {
    uint32_t length;      // whole packet length in bytes, this header included
    uint16_t version;     // protocol version, 0; nothing checks it
    uint16_t pktflags;    // SKIFF_PACKET_RESPONSE; other bits are carried as they are
    uint32_t serial;      // chosen by the requester, echoed in the response
    uint32_t opcode;      // one of SKIFF_OPCODE_*
    uint32_t result;      // a skiff_result_t in responses, 0 in requests
    uint32_t recvlength;  // the largest packet the requester can receive
    uint16_t authtype;    // 0
    uint16_t authlength;  // 0: no authentication data follows
};

// Appends the 28-byte header built from pkt at b's used position. Returns
// SKIFF_R_SUCCESS, or SKIFF_R_UNEXPECTEDEND (nothing written) when fewer
// than 28 bytes are free. pkt is not changed.
[[nodiscard]] skiff_result_t skiff_skiffpacket_renderheader(skiff_buffer_t *b,
                                                            const skiff_skiffpacket_t *pkt);

// Reads a 28-byte header at b's current position into pkt. Returns
// SKIFF_R_SUCCESS, or SKIFF_R_UNEXPECTEDEND when fewer than 28 bytes remain
// (nothing consumed) or when the header's length exceeds the bytes that
// remained (pkt->length set, 4 bytes consumed). Nothing else is checked.
[[nodiscard]] skiff_result_t skiff_skiffpacket_parseheader(skiff_buffer_t *b,
                                                           skiff_skiffpacket_t *pkt);
