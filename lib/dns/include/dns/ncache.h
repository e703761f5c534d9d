// Negative-cache entries: the type-0 rdataset in which the cache keeps a
// negative answer together with its proof (the SOA, NSEC and NSEC3 sets of
// the authority section and their signatures, packed one set per record),
// the writer that renders an entry back into a message, and the packed
// rdatasets that hand the proof out one set at a time without copying.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>

// Name attribute the resolver sets on the owner names of a response's
// negative part; only rdatasets of such names go into an entry.
#ifndef DNS_NAMEATTR_NCACHE
#define DNS_NAMEATTR_NCACHE 0x0400U
#endif

// Writer option: leave out the sets of DNSSEC types (same bit as the
// rdataset writer's DNS_RDATASETTOWIRE_OMITDNSSEC).
#define DNS_NCACHETOWIRE_OMITDNSSEC 0x0001U

// Build limits of one entry.
#define DNS_NCACHE_BUFSIZE 4096U  // bytes of all packed sets together
#define DNS_NCACHE_MAXSETS 20U    // packed sets (records of the entry)

// Layout of one record of an entry (one packed set), big-endian:
//   owner name   1-255 bytes, uncompressed wire form, case as received
//   type         2 (RRSIG for a signature set)
//   trust        1 (dns_trust_t, 0-9)
//   count        2 (records, 0-65535)
//   records      count times: 2-byte length, then the record data
// An entry made from a response without proof holds one set: the root
// name, type 0, a trust, count 0 (six bytes).

// Builds the entry from the authority section of `message` and adds it to
// `node` of the cache database `cache` (no version, time `now`, no
// options). Only names with DNS_NAMEATTR_NCACHE and, of them, rdatasets
// with DNS_RDATASETATTR_NCACHE are looked at; of those, SOA, NSEC and
// NSEC3 sets and their RRSIG sets are kept. The entry's class is the
// cache's, its covered type `covers`, its TTL the smallest kept TTL capped
// at `maxttl`, its trust the lowest kept trust; NXDOMAIN responses set
// DNS_RDATASETATTR_NXDOMAIN, `optout` sets DNS_RDATASETATTR_OPTOUT. With
// nothing kept the entry is the no-proof set with TTL 0 and trust
// authauthority (AA set, no answers) or additional. `addedrdataset`, when
// given, is bound to what the cache holds afterwards. Nothing is
// allocated while building. Results: success; OMU_R_NOSPACE (more than
// DNS_NCACHE_MAXSETS sets or DNS_NCACHE_BUFSIZE bytes; nothing stored);
// the name walk's failures; the cache's answer (DNS_R_UNCHANGED included)
// unchanged.
[[nodiscard]] omu_result_t dns_ncache_addoptout(dns_message_t *message, dns_db_t *cache,
                                                dns_dbnode_t *node, dns_rdatatype_t covers,
                                                omu_stdtime_t now, dns_ttl_t maxttl,
                                                omu_boolean_t optout,
                                                dns_rdataset_t *addedrdataset);

// dns_ncache_addoptout with `optout` false.
[[nodiscard]] omu_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache,
                                          dns_dbnode_t *node, dns_rdatatype_t covers,
                                          omu_stdtime_t now, dns_ttl_t maxttl,
                                          dns_rdataset_t *addedrdataset);

// Renders every record of every set of the entry `rdataset` (type 0) into
// `target`: owner (compressed through `cctx`, 14-bit global pointers
// allowed), type, the entry's class and TTL, record data (compressed where
// the type allows). DNS_NCACHETOWIRE_OMITDNSSEC leaves out the sets of
// DNSSEC types. On success *countp is set to the number of records written
// (not added to). Results: success; OMU_R_NOSPACE; the name and record
// writers' failures; OMU_R_UNEXPECTEDEND for a malformed set. On any
// failure `target` and the compression table are as before and *countp
// is 0.
[[nodiscard]] omu_result_t dns_ncache_towire(dns_rdataset_t *rdataset, dns_compress_t *cctx,
                                             omu_buffer_t *target, unsigned int options,
                                             unsigned int *countp);

// Binds the unassociated `rdataset` to the packed set of owner `name` and
// type `type` (not RRSIG) of the entry `ncacherdataset` (names compared
// without regard to case). The packed rdataset has the entry's class and
// TTL, covered type 0, the set's trust, and refers into the entry's bytes:
// it is valid only while the entry is. Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, dns_name_t *name,
                                                  dns_rdatatype_t type, dns_rdataset_t *rdataset);

// As dns_ncache_getrdataset for the RRSIG set of owner `name` whose first
// signature covers `covers`; the packed rdataset has type RRSIG and
// covered type `covers`. Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_ncache_getsigrdataset(dns_rdataset_t *ncacherdataset,
                                                     dns_name_t *name, dns_rdatatype_t covers,
                                                     dns_rdataset_t *rdataset);

// For the record under the cursor of the entry `ncacherdataset` (stepped
// with dns_rdataset_first/next): `found` (initialised, no buffer needed)
// refers to the set's owner and the unassociated `rdataset` is bound to
// the packed set (covered type: that of its first signature for an RRSIG
// set, else 0). A malformed set leaves `rdataset` unassociated and
// `found` unchanged.
void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found,
                        dns_rdataset_t *rdataset);

// Trust of packed rdatasets: dns_rdataset_settrust on a packed rdataset
// changes that handle's trust only. The entry's bytes are shared by every
// thread that reads the cache without locks and are never written after
// they were stored; a raised trust that must outlive the handle is stored
// by the cache, which replaces the entry.
