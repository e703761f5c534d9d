// SOA record data without parsing its names: the five 32-bit timer fields
// (serial, refresh, retry, expire, minimum) read and overwritten in place
// at their fixed offsets from the end of the data, and SOA data built from
// values.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/types.h>

// Room for two names of the maximal 255 bytes and the five fields.
inline constexpr unsigned int DNS_SOA_BUFFERSIZE = 2 * 255 + 5 * 4;

// Each getter and setter requires an SOA rdata of at least 20 bytes
// (fatal otherwise); setters need the rdata's bytes to be writable.
omu_uint32_t dns_soa_getserial(dns_rdata_t *rdata);
omu_uint32_t dns_soa_getrefresh(dns_rdata_t *rdata);
omu_uint32_t dns_soa_getretry(dns_rdata_t *rdata);
omu_uint32_t dns_soa_getexpire(dns_rdata_t *rdata);
omu_uint32_t dns_soa_getminimum(dns_rdata_t *rdata);

void dns_soa_setserial(omu_uint32_t val, dns_rdata_t *rdata);
void dns_soa_setrefresh(omu_uint32_t val, dns_rdata_t *rdata);
void dns_soa_setretry(omu_uint32_t val, dns_rdata_t *rdata);
void dns_soa_setexpire(omu_uint32_t val, dns_rdata_t *rdata);
void dns_soa_setminimum(omu_uint32_t val, dns_rdata_t *rdata);

// Builds SOA data of class rdclass from the two names and five values into
// the caller's DNS_SOA_BUFFERSIZE-byte buffer (cleared first); the
// initialised rdata then refers to it. The structure conversion's result
// ("success", or its failure such as "ran out of space").
[[nodiscard]] omu_result_t dns_soa_buildrdata(dns_name_t *origin, dns_name_t *contact,
                                              dns_rdataclass_t rdclass, omu_uint32_t serial,
                                              omu_uint32_t refresh, omu_uint32_t retry,
                                              omu_uint32_t expire, omu_uint32_t minimum,
                                              unsigned char *buffer, dns_rdata_t *rdata);
