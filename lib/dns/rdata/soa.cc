// SOA timer fields read and written in place at their fixed offsets from
// the end of the record data, and SOA data built from values.
#include <dns/rdata/generic/soa_6.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/list.h>

#include <cstring>

namespace {

// Offsets of the fields within the last 20 bytes.
constexpr unsigned int SERIAL = 0;
// Each field is a 32-bit number, so the offsets step by four and the last field, at 16, ends
// exactly at 20.
constexpr unsigned int REFRESH = 4;
constexpr unsigned int RETRY = 8;
constexpr unsigned int EXPIRE = 12;
constexpr unsigned int MINIMUM = 16;
constexpr unsigned int FIELDS = 20;

// Finds a field by counting back from the end, because the two names ahead of the numbers vary in
// length. With 60 bytes of data, REFRESH starts at 60 - 20 + 4 = 44. The pointer leads into the
// record's own bytes, so writing through it changes the record itself.
unsigned char *field(dns_rdata_t *rdata, unsigned int offset) {
    REQUIRE(rdata != nullptr);
    REQUIRE(rdata->type == dns_rdatatype_soa);
    REQUIRE(rdata->length >= FIELDS);
    REQUIRE(offset <= MINIMUM);
    return rdata->data + rdata->length - FIELDS + offset;
}

// Assembles the value byte by byte, most significant first, so neither host byte order nor
// alignment matters: 00 00 0E 10 gives 3600. The casts come before the shifts because a byte of
// 0x80 or more, promoted to int, would not fit when shifted by 24.
omu_uint32_t get(dns_rdata_t *rdata, unsigned int offset) {
    const unsigned char *p = field(rdata, offset);
    return (omu_uint32_t(p[0]) << 24) | (omu_uint32_t(p[1]) << 16) | (omu_uint32_t(p[2]) << 8) |
           omu_uint32_t(p[3]);
}

// The inverse of get: each cast keeps the low eight bits of the shifted value. The record's length
// never changes.
void set(dns_rdata_t *rdata, unsigned int offset, omu_uint32_t val) {
    unsigned char *p = field(rdata, offset);
    p[0] = static_cast<unsigned char>(val >> 24);
    p[1] = static_cast<unsigned char>(val >> 16);
    p[2] = static_cast<unsigned char>(val >> 8);
    p[3] = static_cast<unsigned char>(val);
}

}  // namespace

omu_uint32_t dns_soa_getserial(dns_rdata_t *rdata) {
    return get(rdata, SERIAL);
}
omu_uint32_t dns_soa_getrefresh(dns_rdata_t *rdata) {
    return get(rdata, REFRESH);
}
omu_uint32_t dns_soa_getretry(dns_rdata_t *rdata) {
    return get(rdata, RETRY);
}
omu_uint32_t dns_soa_getexpire(dns_rdata_t *rdata) {
    return get(rdata, EXPIRE);
}
omu_uint32_t dns_soa_getminimum(dns_rdata_t *rdata) {
    return get(rdata, MINIMUM);
}

void dns_soa_setserial(omu_uint32_t val, dns_rdata_t *rdata) {
    set(rdata, SERIAL, val);
}
void dns_soa_setrefresh(omu_uint32_t val, dns_rdata_t *rdata) {
    set(rdata, REFRESH, val);
}
void dns_soa_setretry(omu_uint32_t val, dns_rdata_t *rdata) {
    set(rdata, RETRY, val);
}
void dns_soa_setexpire(omu_uint32_t val, dns_rdata_t *rdata) {
    set(rdata, EXPIRE, val);
}
void dns_soa_setminimum(omu_uint32_t val, dns_rdata_t *rdata) {
    set(rdata, MINIMUM, val);
}

// Fills a temporary structure and has it encoded into the caller's buffer, which must hold
// DNS_SOA_BUFFERSIZE bytes, since all of them are cleared first, even when encoding then fails.
omu_result_t dns_soa_buildrdata(dns_name_t *origin, dns_name_t *contact, dns_rdataclass_t rdclass,
                                omu_uint32_t serial, omu_uint32_t refresh, omu_uint32_t retry,
                                omu_uint32_t expire, omu_uint32_t minimum, unsigned char *buffer,
                                dns_rdata_t *rdata) {
    REQUIRE(origin != nullptr);
    REQUIRE(contact != nullptr);
    REQUIRE(buffer != nullptr);

    std::memset(buffer, 0, DNS_SOA_BUFFERSIZE);
    omu_buffer_t b;
    omu_buffer_init(&b, buffer, DNS_SOA_BUFFERSIZE);

    dns_rdata_soa_t soa;
    soa.common.rdclass = rdclass;
    soa.common.rdtype = dns_rdatatype_soa;
    OMU_LINK_INIT(&soa.common, link);
    // The names below are clones that refer to the caller's name data, so the structure owns no
    // memory and needs no freeing on return.
    soa.mctx = nullptr;
    dns_name_init(&soa.origin, nullptr);
    dns_name_clone(origin, &soa.origin);
    dns_name_init(&soa.contact, nullptr);
    dns_name_clone(contact, &soa.contact);
    soa.serial = serial;
    soa.refresh = refresh;
    soa.retry = retry;
    soa.expire = expire;
    soa.minimum = minimum;

    return dns_rdata_fromstruct(rdata, rdclass, dns_rdatatype_soa, &soa, &b);
}
