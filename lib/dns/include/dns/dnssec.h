// DNSSEC signatures: key records to key objects, RRSIG records over record
// sets (made and checked in canonical form), self-signed key sets, the
// signing keys of a zone apex from the key directory, and SIG(0)
// signatures over whole messages.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>

// Most keys a zone-key search collects when the caller has no other bound.
#define DNS_MAXZONEKEYS 32

// ---- Key records ----

// Builds in *key (which must be null) a key object owned by `name`, of the
// record's class, from the data of a KEY or DNSKEY record (fatal for any
// other type). Results: those of dst_key_fromdns (success,
// DST_R_UNSUPPORTEDALG, DST_R_INVALIDPUBLICKEY, OMU_R_NOMEMORY, ...).
[[nodiscard]] omu_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                                   omu_mem_t *mctx, dst_key_t **key);

// ---- Record-set signatures ----

// Signs the record set `set` owned by `name` with the private zone key
// `key`, valid from *inception to *expire (seconds since 1970 modulo 2^32):
// the RRSIG rdata is appended to `buffer` and `sigrdata` (initialised,
// empty) refers to it. A wildcard owner gets one label less in the labels
// field. Results: success, DNS_R_INVALIDTIME (*inception not numerically
// below *expire), DNS_R_KEYUNAUTHORIZED (not a zone key), OMU_R_NOMORE
// (empty set), OMU_R_NOSPACE (buffer too small, or the key made a
// signature of the wrong size), OMU_R_NOMEMORY, the key layer's failure.
[[nodiscard]] omu_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set,
                                           dst_key_t *key, omu_stdtime_t *inception,
                                           omu_stdtime_t *expire, omu_mem_t *mctx,
                                           omu_buffer_t *buffer, dns_rdata_t *sigrdata);

// Checks the RRSIG `sigrdata` over the record set `set` owned by `name`
// with the public key `key`. With `ignoretime` the current time is not
// compared with the validity window (an expiry before the inception still
// fails). `wild`, when not null (a name with its own buffer), receives the
// wildcard name the set was synthesised from. Results: success,
// DNS_R_FROMWILDCARD (verified, but through a wildcard), DNS_R_SIGINVALID
// (type, window, signer position, labels field or signature wrong),
// DNS_R_SIGFUTURE, DNS_R_SIGEXPIRED, DNS_R_KEYUNAUTHORIZED, OMU_R_NOMORE
// (empty set), the rdata's conversion failure, OMU_R_NOMEMORY, the key
// layer's failure other than a plain mismatch.
[[nodiscard]] omu_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set,
                                              dst_key_t *key, omu_boolean_t ignoretime,
                                              omu_mem_t *mctx, const dns_rdata_t *sigrdata,
                                              dns_name_t *wild);

// The time checks of dns_dnssec_verify2 alone, for a signature already
// verified with ignoretime: success, DNS_R_SIGINVALID (no window),
// DNS_R_SIGFUTURE, DNS_R_SIGEXPIRED (neither when ignoretime), the
// rdata's conversion failure.
[[nodiscard]] omu_result_t dns_dnssec_checkwindow(const dns_rdata_t *sigrdata,
                                                  omu_boolean_t ignoretime);

// dns_dnssec_verify2 without `wild`; DNS_R_FROMWILDCARD is reported as
// success.
[[nodiscard]] omu_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set,
                                             dst_key_t *key, omu_boolean_t ignoretime,
                                             omu_mem_t *mctx, const dns_rdata_t *sigrdata);

// True when `rdata`, one record of the KEY or DNSKEY set `rdataset` owned
// by `name`, signs that set itself: some signature of `sigrdataset` with the
// record's algorithm and key tag verifies (not through a wildcard).
omu_boolean_t dns_dnssec_selfsigns(const dns_rdata_t *rdata, const dns_name_t *name,
                                   dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                   omu_boolean_t ignoretime, omu_mem_t *mctx);

// ---- Zone keys ----

// Fills keys[0 .. *nkeys-1] with at most `maxkeys` key objects for the zone
// keys of the DNSKEY set at `node` (the apex `name`) of version `ver` of
// `db`: the private key from `directory` (null: the working directory)
// when it is there and active by its timing metadata, else the public key.
// The caller frees every key returned. Results: success (at least one key),
// OMU_R_NOTFOUND (no zone key), the database's failure finding the DNSKEY
// set (unchanged), the key layer's failure building a key, a key file
// failure other than "file not found" and "permission denied" (no key is
// then returned), OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_dnssec_findzonekeys2(dns_db_t *db, dns_dbversion_t *ver,
                                                    dns_dbnode_t *node, const dns_name_t *name,
                                                    const char *directory, omu_mem_t *mctx,
                                                    unsigned int maxkeys, dst_key_t **keys,
                                                    unsigned int *nkeys);

// dns_dnssec_findzonekeys2 with key files relative to the working directory.
[[nodiscard]] omu_result_t dns_dnssec_findzonekeys(dns_db_t *db, dns_dbversion_t *ver,
                                                   dns_dbnode_t *node, const dns_name_t *name,
                                                   omu_mem_t *mctx, unsigned int maxkeys,
                                                   dst_key_t **keys, unsigned int *nkeys);

// ---- SIG(0) message signatures ----

// Signs the message being rendered (its buffer holds the header area and
// every section so far) with the private key `key`, valid from 300 seconds
// before now to 300 seconds after; a response (QR set) covers the request
// in msg->query as well, which must be present (fatal otherwise). On
// success msg->sig0 holds the SIG record set (class ANY, covered type 0,
// TTL 0) to be rendered at the end of the additional section. Results:
// success, OMU_R_NOMEMORY, OMU_R_NOSPACE, the key layer's failure; on
// failure msg->sig0 is left as it was.
[[nodiscard]] omu_result_t dns_dnssec_signmessage(dns_message_t *msg, dst_key_t *key);

// Checks the SIG(0) record of `msg`, parsed from the complete wire form in
// `source`, with the public key `key`. Sets msg->verify_attempted, and
// msg->verified_sig on success; a failure sets msg->sig0status to BADTIME,
// BADKEY or BADSIG as the check that failed. Results: success,
// DNS_R_UNEXPECTEDTSIG (a response without its request), DNS_R_SIGINVALID
// (labels not 0, expiry before inception, or signer not the key's owner),
// DNS_R_SIGFUTURE, DNS_R_SIGEXPIRED, the SIG rdata's conversion failure,
// the key layer's failure (DST_R_VERIFYFAILURE for a wrong signature).
[[nodiscard]] omu_result_t dns_dnssec_verifymessage(omu_buffer_t *source, dns_message_t *msg,
                                                    dst_key_t *key);

#include <dns/dnsseckeys.h>
