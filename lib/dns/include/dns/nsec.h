// NSEC records: building the NSEC record of a database node (with its
// windowed type bitmap), testing a type against an NSEC bitmap, and
// telling whether a zone's keys rule out NSEC3.
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/types.h>

// Size of the caller's working buffer of dns_nsec_buildrdata: the longest
// next name, the flat 65536-bit map and the gap that keeps the encoded
// windows from overtaking map bytes not yet read.
inline constexpr unsigned int DNS_NSEC_BUFFERSIZE = 255 + 8192 + 512;

// Builds into `buffer` (DNS_NSEC_BUFFERSIZE bytes, zeroed first) the NSEC
// rdata of `node` as seen in `version`: next name `target` (letter case
// kept) and the bitmap of the node's types plus RRSIG and NSEC. At a
// delegation point (NS without SOA) only the zone-cut-authoritative types
// stay. `rdata` (initialised, empty) points into `buffer` afterwards.
// Results: "success", or a failure of the rdataset iteration.
[[nodiscard]] omu_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version,
                                               dns_dbnode_t *node, const dns_name_t *target,
                                               unsigned char *buffer, dns_rdata_t *rdata);

// Builds the NSEC record of `node` pointing to `target` and stores it at
// `node` in `version` (open for writing) with TTL `ttl`, replacing the
// node's NSEC rdataset. Results: "success" (also when the same record is
// already there), or the failure of building or adding.
[[nodiscard]] omu_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version,
                                          dns_dbnode_t *node, const dns_name_t *target,
                                          dns_ttl_t ttl);

// Whether `type` is set in the bitmap of `nsec` (an NSEC rdata, required).
omu_boolean_t dns_nsec_typepresent(dns_rdata_t *nsec, dns_rdatatype_t type);

// Sets *answer (required) to whether the apex of the zone holds a DNSKEY
// of an algorithm that cannot be used with NSEC3 (RSAMD5, DSA, ECC,
// RSASHA1). Results: "success", or the failure of the origin lookup or
// of the DNSKEY lookup other than "not found".
[[nodiscard]] omu_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version,
                                             omu_boolean_t *answer);
