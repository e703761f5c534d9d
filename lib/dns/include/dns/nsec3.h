// NSEC3: hashing names into NSEC3 owner names, building NSEC3 records of
// database nodes, the limits a zone's keys put on iterations, and the
// upkeep of a zone's NSEC3 chains through differences.
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/nsec3_50.h>
#include <dns/rdata/generic/nsec3param_51.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

// Largest hash length provided for; every caller's hash buffer holds this.
inline constexpr unsigned int NSEC3_MAX_HASH_LENGTH = 155;

// Size of the caller's working buffer of dns_nsec3_buildrdata: the fixed
// fields with the longest salt and hash, the flat 65536-bit map and the
// gap that keeps the encoded windows from overtaking it.
inline constexpr unsigned int DNS_NSEC3_BUFFERSIZE = 6 + 255 + 255 + 8192 + 512;

// Size of a buffer that holds any NSEC3PARAM rdata (5 fixed bytes and a
// 255-byte salt), and any NSEC3 chain record of the private type (one
// more byte).
inline constexpr unsigned int DNS_NSEC3PARAM_BUFFERSIZE = 5 + 255;

typedef struct dns_zone dns_zone_t;

// Flags of NSEC3 records and of chain parameters.
inline constexpr unsigned int DNS_NSEC3FLAG_OPTOUT = 0x01;   // records: Opt-Out (RFC 5155)
inline constexpr unsigned int DNS_NSEC3FLAG_NONSEC = 0x10;   // with REMOVE: no NSEC chain follows
inline constexpr unsigned int DNS_NSEC3FLAG_INITIAL = 0x20;  // set by update on a new NSEC3PARAM
inline constexpr unsigned int DNS_NSEC3FLAG_REMOVE = 0x40;   // the chain is being removed
inline constexpr unsigned int DNS_NSEC3FLAG_CREATE = 0x80;   // the chain is being built

// ---- Hashing and records ----

// Hashes `name` (letter case ignored) with the chain parameters and makes
// `result` the NSEC3 owner name: one upper-case base32hex label under
// `origin`. `rethash` (null, or 155 bytes) receives the raw hash and
// `hash_length` (may be null) its length. Results: "success", "bad
// algorithm" (DNS_R_BADALG) for a hash other than SHA-1 (nothing written
// to `result`), or a failure of making the name.
[[nodiscard]] omu_result_t dns_nsec3_hashname(dns_fixedname_t *result,
                                              unsigned char rethash[NSEC3_MAX_HASH_LENGTH],
                                              size_t *hash_length, const dns_name_t *name,
                                              const dns_name_t *origin, dns_hash_t hashalg,
                                              unsigned int iterations, const unsigned char *salt,
                                              size_t saltlength);

// Builds into `buffer` (DNS_NSEC3_BUFFERSIZE bytes, zeroed first) the
// NSEC3 rdata of `node` in `version` (null node: an empty type bitmap, for
// empty non-terminals) with the given parameters and raw next hash;
// `rdata` points into `buffer`. Results: "success", or a failure of the
// rdataset iteration.
[[nodiscard]] omu_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version,
                                                dns_dbnode_t *node, unsigned int hashalg,
                                                unsigned int flags, unsigned int iterations,
                                                const unsigned char *salt, size_t salt_length,
                                                const unsigned char *nexthash, size_t hash_length,
                                                unsigned char *buffer, dns_rdata_t *rdata);

// Whether `type` is set in the bitmap of `rdata` (an NSEC3 rdata, required).
omu_boolean_t dns_nsec3_typepresent(dns_rdata_t *rdata, dns_rdatatype_t type);

// 20 for SHA-1, 0 for any other algorithm.
unsigned int dns_nsec3_hashlength(dns_hash_t hash);

// True only for SHA-1.
omu_boolean_t dns_nsec3_supportedhash(dns_hash_t hash);

// Stores through `iterationsp` the largest iteration count the zone's
// smallest DNSKEY allows: 0 without DNSKEY, 150 up to 1024 bits, 500 up to
// 2048 bits, else 2500. Keys of algorithms the key layer does not know are
// skipped (they say nothing about the strength of the others). Results:
// "success", or a failure of the lookups or of reading a known key.
[[nodiscard]] omu_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version,
                                                   omu_mem_t *mctx, unsigned int *iterationsp);

// ---- Signing-state records (chain records of the private type) ----

// When `src` is an NSEC3 chain record of the private type (a 0 byte
// followed by exactly one NSEC3PARAM record), makes `target` (initialised,
// empty) the NSEC3PARAM rdata in `buf` (`buflen` bytes; 260 hold any) and
// returns true; else false.
omu_boolean_t dns_nsec3param_fromprivate(dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                         size_t buflen);

// Wraps the NSEC3PARAM rdata `src` into a chain record of type
// `privatetype` in `buf` (at least `src` length + 1 bytes, required):
// `target` (initialised, empty) gets src's class over a 0 byte and
// src's bytes.
void dns_nsec3param_toprivate(dns_rdata_t *src, dns_rdata_t *target, dns_rdatatype_t privatetype,
                              unsigned char *buf, size_t buflen);

// Sets *answer (required) to whether the zone has an active NSEC3 chain
// (an apex NSEC3PARAM with flags 0); with `complete` false a chain
// recorded as being built in the records of `type` counts too. Results:
// "success", or a failure of the lookups.
[[nodiscard]] omu_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version,
                                             omu_boolean_t complete, dns_rdatatype_t type,
                                             omu_boolean_t *answer);

// dns_nsec3_activex with type 0.
[[nodiscard]] omu_result_t dns_nsec3_active(dns_db_t *db, dns_dbversion_t *version,
                                            omu_boolean_t complete, omu_boolean_t *answer);

// ---- Chain upkeep ----
// All apply every single change to `version` (open for writing) at once
// and append it to `diff`; on a failure the changes already made stay and
// the caller abandons the version. Results: "success" or the database or
// difference failure.

// Adds or refreshes the NSEC3 record of `name` (which must have a node)
// in the chain `nsec3param`, and those of its new empty non-terminal
// ancestors. `unsecure`: `name` is a delegation without DS, which an
// Opt-Out chain leaves out.
[[nodiscard]] omu_result_t dns_nsec3_addnsec3(dns_db_t *db, dns_dbversion_t *version,
                                              const dns_name_t *name,
                                              const dns_rdata_nsec3param_t *nsec3param,
                                              dns_ttl_t nsecttl, omu_boolean_t unsecure,
                                              dns_diff_t *diff);

// dns_nsec3_addnsec3 for every complete chain (apex NSEC3PARAM, flags 0).
[[nodiscard]] omu_result_t dns_nsec3_addnsec3s(dns_db_t *db, dns_dbversion_t *version,
                                               const dns_name_t *name, dns_ttl_t nsecttl,
                                               omu_boolean_t unsecure, dns_diff_t *diff);

// The same, and for every chain recorded in the records of `type` that is
// not being removed.
[[nodiscard]] omu_result_t dns_nsec3_addnsec3sx(dns_db_t *db, dns_dbversion_t *version,
                                                const dns_name_t *name, dns_ttl_t nsecttl,
                                                omu_boolean_t unsecure, dns_rdatatype_t type,
                                                dns_diff_t *diff);

// Removes the NSEC3 record of `name` from the chain `nsec3param`, and
// those of ancestors that no longer need one. Success with no change when
// `name` has none.
[[nodiscard]] omu_result_t dns_nsec3_delnsec3(dns_db_t *db, dns_dbversion_t *version,
                                              const dns_name_t *name,
                                              const dns_rdata_nsec3param_t *nsec3param,
                                              dns_diff_t *diff);

// dns_nsec3_delnsec3sx with type 0.
[[nodiscard]] omu_result_t dns_nsec3_delnsec3s(dns_db_t *db, dns_dbversion_t *version,
                                               const dns_name_t *name, dns_diff_t *diff);

// Removes `name` from every complete chain and, with `type` not 0, from
// every chain recorded in the records of that type not being removed.
[[nodiscard]] omu_result_t dns_nsec3_delnsec3sx(dns_db_t *db, dns_dbversion_t *version,
                                                const dns_name_t *name, dns_rdatatype_t type,
                                                dns_diff_t *diff);

// Schedules the removal of every NSEC3 chain of `zone`: the apex
// NSEC3PARAM records go, and every chain is recorded with the removal and
// no-NSEC flags (0x50) in a chain record of the zone's private type.
[[nodiscard]] omu_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver,
                                                       dns_zone_t *zone, dns_diff_t *diff);

// The same with the zone's private type given directly (0: the zone keeps
// no signing-state records), for callers that hold no zone object.
[[nodiscard]] omu_result_t dns_nsec3param_deletechainsx(dns_db_t *db, dns_dbversion_t *ver,
                                                        dns_rdatatype_t privatetype,
                                                        dns_diff_t *diff);
