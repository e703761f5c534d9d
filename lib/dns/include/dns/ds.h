// The delegation-signer builder: the DS record of a DNSKEY, a SHA-1 or
// SHA-256 digest over the lower-cased owner name and the key's data.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/types.h>

// DS digest types that can be computed.
inline constexpr dns_dsdigest_t DNS_DSDIGEST_SHA1 = 1;    // 20-byte digest
inline constexpr dns_dsdigest_t DNS_DSDIGEST_SHA256 = 2;  // 32-byte digest

// Room for the largest DS data built: key tag, algorithm, digest type and
// a SHA-256 digest.
inline constexpr unsigned int DNS_DS_BUFFERSIZE = 4 + 32;

// True for the digest types dns_ds_buildrdata computes (1 and 2).
omu_boolean_t dns_ds_digest_supported(unsigned int digest_type);

// Builds into the caller's DNS_DS_BUFFERSIZE-byte buffer the DS data for
// the DNSKEY rdata `key` (at least 4 bytes) at `owner`; the initialised
// rdata then refers to the buffer. "success", "not implemented" for an
// unsupported digest type (buffer untouched), or the structure
// conversion's failure.
[[nodiscard]] omu_result_t dns_ds_buildrdata(dns_name_t *owner, dns_rdata_t *key,
                                             unsigned int digest_type, unsigned char *buffer,
                                             dns_rdata_t *rdata);
