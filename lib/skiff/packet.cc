// The lightweight-resolver packet header: rendering and parsing.
#include <skiff/packet.h>

#include "check_p.h"

// Room for the whole header is checked before the first put, so a short buffer is refused with
// nothing written. The put order is the wire order, and the parser below must read the same widths
// in the same order: 4+2+2+4+4+4+4+2+2 = 28 bytes.
skiff_result_t skiff_skiffpacket_renderheader(skiff_buffer_t *b, const skiff_skiffpacket_t *pkt) {
    SKIFF_CHECK(b != nullptr && b->magic == SKIFF_BUFFER_MAGIC);
    SKIFF_CHECK(pkt != nullptr);
    if (skiff_buffer_available(b) < SKIFF_PACKET_HEADERLEN) return SKIFF_R_UNEXPECTEDEND;
    skiff_buffer_putuint32(b, pkt->length);
    skiff_buffer_putuint16(b, pkt->version);
    skiff_buffer_putuint16(b, pkt->pktflags);
    skiff_buffer_putuint32(b, pkt->serial);
    skiff_buffer_putuint32(b, pkt->opcode);
    skiff_buffer_putuint32(b, pkt->result);
    skiff_buffer_putuint32(b, pkt->recvlength);
    skiff_buffer_putuint16(b, pkt->authtype);
    skiff_buffer_putuint16(b, pkt->authlength);
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_skiffpacket_parseheader(skiff_buffer_t *b, skiff_skiffpacket_t *pkt) {
    SKIFF_CHECK(b != nullptr && b->magic == SKIFF_BUFFER_MAGIC);
    SKIFF_CHECK(pkt != nullptr);
    // Taken before the first read, so the length field, which counts the header too, is compared
    // with a figure that also includes it.
    const uint32_t remaining = skiff_buffer_remaining(b);
    if (remaining < SKIFF_PACKET_HEADERLEN) return SKIFF_R_UNEXPECTEDEND;
    pkt->length = skiff_buffer_getuint32(b);
    // A refusal here leaves four bytes consumed and pkt->length set.
    if (pkt->length > remaining) return SKIFF_R_UNEXPECTEDEND;
    pkt->version = skiff_buffer_getuint16(b);
    pkt->pktflags = skiff_buffer_getuint16(b);
    pkt->serial = skiff_buffer_getuint32(b);
    pkt->opcode = skiff_buffer_getuint32(b);
    pkt->result = skiff_buffer_getuint32(b);
    pkt->recvlength = skiff_buffer_getuint32(b);
    pkt->authtype = skiff_buffer_getuint16(b);
    pkt->authlength = skiff_buffer_getuint16(b);
    return SKIFF_R_SUCCESS;
}
